#include "nxseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "engine/storage/IndexTestSupport.h"
#include "nxseJournalEngine.h"
#include "nxseTempStorageChunked.h"

namespace nx {
namespace {

using namespace nxtest;

constexpr int32_t kNull = INT32_MIN;

// Asks a function.
class TFunctionFilter : public TnxBaseFilterEngine {
public:
  explicit TFunctionFilter(std::function<bool(const void*)> f)
      : TnxBaseFilterEngine(nullptr, nullptr), F(std::move(f)) {
    SetActive(true);
  }
  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override { return nullptr; }
  bool Evaluate(const void* value) override { return F(value); }
  std::function<bool(const void*)> F;
};

// Half of all keys, by their first bytes.
bool KeyParity(const void* key) {
  const auto* k = static_cast<const uint8_t*>(key);
  return ((k[1] ^ k[2] ^ k[3] ^ k[4]) & 1) == 0;
}

// Id, K (Int32, may be null) and three ShortString(255) pads: keys over
// (K, P1, P2, P3) are 776 bytes, five to a 4 KB node.
std::unique_ptr<TnxServerDataDict> WideKeyDictionary(const std::vector<uint8_t>& modes) {
  auto d = NewServerDictionary();
  d->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
  for (const char* pad : {"P1", "P2", "P3"})
    d->FieldsDescriptor().AddField(pad, "", nxtShortString, 255, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  // Without the sequential access index: the wide ones are 0, 1, ...
  indices.RemoveIndex(0);
  for (size_t i = 0; i < modes.size(); ++i) {
    auto& key = static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("I" + std::to_string(i), 0, modes[i], "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor());
    for (int32_t f = 1; f <= 4; ++f) key.AddKeyField(f);
  }
  return d;
}

std::vector<uint8_t> RecordOf(TnxServerDataDict& d, int32_t k) {
  std::vector<uint8_t> record(size_t(d.FieldsDescriptor().GetRecordLength()));
  d.FieldsDescriptor().InitRecord(record.data());
  if (k != kNull) d.FieldsDescriptor().SetFieldValue(record.data(), 1, Variant(k));
  for (int32_t f = 2; f < d.FieldsDescriptor().FieldCount(); ++f)
    d.FieldsDescriptor().SetFieldValue(record.data(), f, Variant("p"));
  return record;
}

// One index over K (Int32) with the mode; five-byte keys.
std::unique_ptr<TnxServerDataDict> IntKeyDictionary(uint8_t mode) {
  auto d = NewServerDictionary();
  d->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  indices.RemoveIndex(0);
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("N", 0, mode, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
      .AddKeyField(1);
  return d;
}

// ---------------------------------------------------------------- the model

// Random inserts (duplicates included) and deletes (hits and misses)
// against a set of (key, reference), the tree checked after every step.
class TModelRun {
public:
  TModelRun(TIndexHarness& h, uint8_t mode, uint64_t seed)
      : H(h), Mode(mode), Rng(seed), NavRng(seed ^ 0x5bd1e995u) {
    if (mode == 0) {
      KRange = 8000, RefRange = 1 << 20;
    } else if (mode == 1) {
      KRange = 3000, RefRange = 1000, NullPercent = 15;
    } else {
      KRange = 600, RefRange = 9, NullPercent = 5;
    }
  }

  const std::vector<uint8_t>& KeyOf(int32_t k) {
    auto it = Keys.find(k);
    if (it != Keys.end()) return it->second;
    auto& engine = *H.Tree().KeyEngine;
    std::vector<uint8_t> key(engine.KeyLength());
    EXPECT_EQ(engine.BuildKey(RecordOf(*H.Dict, k).data(), key.data(), false, 0), 0);
    return Keys[k] = key;
  }

  bool Allowed(int32_t k, int64_t ref) const {
    if (Model.count({k, ref})) return false;
    if (Mode == 2 || (Mode == 1 && k == kNull)) return true;
    auto it = Model.lower_bound({k, INT64_MIN});
    return it == Model.end() || it->first != k;
  }

  int32_t RandomK() {
    if (NullPercent && int(Rng() % 100) < NullPercent) return kNull;
    return int32_t(Rng() % uint64_t(KRange));
  }
  // An insert's key: with AscendingPercent, often one above every key so far.
  int32_t InsertK() {
    if (AscendingPercent && int(Rng() % 100) < AscendingPercent) return ++LastAscending;
    return RandomK();
  }

  // The next insert of a run: a key next to the last one (or the same,
  // its reference next to the last), up or down as the run goes.
  void NextInRun(int32_t& k, int64_t& ref) {
    const int32_t step = int32_t(Rng() % 3);
    k = LastK == kNull ? kNull : std::clamp(LastK + (RunUp ? step : -step), 0, KRange - 1);
    const int64_t refStep = 1 + int64_t(Rng() % 3);
    ref = std::clamp(LastRef + (RunUp ? refStep : -refStep), int64_t(1), RefRange);
  }

  // One step; grow leans to inserts, else to deletes.
  void Step(TnxBaseTransaction* t, bool grow) {
    MaxTempInUse = std::max(MaxTempInUse, H.Manager->GetTempStorage().GetInUse());
    // The cache trims at most once a second.
    H.Clock.Advance(1001);
    const int roll = int(Rng() % 100);
    auto& tree = H.Tree();
    if (roll < (grow ? 65 : 30) || Model.empty()) {
      int32_t k;
      int64_t ref;
      if (Runs && Rng() % 4 != 0) {
        NextInRun(k, ref);
      } else {
        k = InsertK();
        ref = int64_t(Rng() % uint64_t(RefRange)) + 1;
        if (Runs) RunUp = Rng() % 2 != 0;
      }
      LastK = k, LastRef = ref;
      const bool expected = Allowed(k, ref);
      ASSERT_EQ(tree.InsertKey(t, KeyOf(k).data(), nullptr, TnxRefNr(ref)), expected)
          << "insert " << k << "/" << ref;
      if (expected) Model.insert({k, ref});
    } else if (roll < 90) {
      auto it = Model.begin();
      std::advance(it, long(Rng() % Model.size()));
      const auto entry = *it;
      ASSERT_TRUE(tree.DeleteKey(t, KeyOf(entry.first).data(), nullptr, TnxRefNr(entry.second)))
          << "delete " << entry.first << "/" << entry.second;
      Model.erase(entry);
    } else {
      const int32_t k = RandomK();
      const int64_t ref = int64_t(Rng() % uint64_t(RefRange)) + 1;
      const bool present = Model.count({k, ref}) != 0;
      ASSERT_EQ(tree.DeleteKey(t, KeyOf(k).data(), nullptr, TnxRefNr(ref)), present)
          << "delete " << k << "/" << ref;
      Model.erase({k, ref});
    }
  }

  void Check(TnxBaseTransaction* t) {
    TTreeChecker checker(H, t, 0);
    std::vector<TTreeEntry> entries;
    const std::string error = checker.Check(entries);
    ASSERT_EQ(error, "");
    MaxDepth = std::max(MaxDepth, checker.Depth());
    const auto expected = Expected();
    auto& engine = *H.Tree().KeyEngine;
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(std::memcmp(entries[i].Key.data(), expected[i].first->data(), engine.KeyLength()), 0)
          << "entry " << i;
      ASSERT_EQ(entries[i].Ref, expected[i].second) << "entry " << i;
    }
    PositionsOf = nullptr;
    ASSERT_NO_FATAL_FAILURE(Navigate(t, expected));
    ASSERT_NO_FATAL_FAILURE(RecordNumbers(t, expected));
    PositionsOf = nullptr;
  }

  using TExpected = std::vector<std::pair<const std::vector<uint8_t>*, int64_t>>;

  // The model's entries in the tree's order.
  TExpected Expected() {
    TExpected expected;
    for (const auto& [k, ref] : Model) expected.push_back({&KeyOf(k), ref});
    auto& engine = *H.Tree().KeyEngine;
    std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      const int32_t c = engine.CompareKeysFull(a.first->data(), b.first->data());
      return c != 0 ? c < 0 : a.second < b.second;
    });
    return expected;
  }

  // Where the path is: index into expected, -1 at the beginning, size at
  // the end, -2 anywhere else.
  // Looked up by reference: a scan of e per position made the long runs'
  // traversals quadratic.
  int64_t Where(const TnxStaticKeyBstarTreeIndexPath& path, const TExpected& e,
                uint16_t keyLength) {
    if (path.IsAtBegin()) return -1;
    if (path.IsAtEnd()) return int64_t(e.size());
    if (!path.IsOnRecord()) return -2;
    if (PositionsOf != &e) {
      PositionsByRef.clear();
      for (size_t i = 0; i < e.size(); ++i) PositionsByRef.emplace(e[i].second, i);
      PositionsOf = &e;
    }
    const auto [from, to] = PositionsByRef.equal_range(int64_t(path.RefNr));
    for (auto it = from; it != to; ++it)
      if (std::memcmp(e[it->second].first->data(), path.Key, keyLength) == 0)
        return int64_t(it->second);
    return -3;
  }

  // FindKey in random modes at random keys, with the neighbours reached by
  // NextKey and PriorKey; now and then whole traversals both ways.
  void Navigate(TnxBaseTransaction* t, const TExpected& e) {
    auto& tree = H.Tree();
    auto& engine = *tree.KeyEngine;
    const uint16_t length = engine.KeyLength();
    auto base = tree.CreateIndexPath();
    auto& path = static_cast<TnxStaticKeyBstarTreeIndexPath&>(*base);
    const int64_t n = int64_t(e.size());
    if (NavRng() % 16 == 0) {
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(tree.NextKey(t, &path, nullptr)) << i;
        ASSERT_EQ(Where(path, e, length), i);
      }
      ASSERT_FALSE(tree.NextKey(t, &path, nullptr));
      ASSERT_TRUE(path.IsAtEnd());
      for (int64_t i = n - 1; i >= 0; --i) {
        ASSERT_TRUE(tree.PriorKey(t, &path, nullptr)) << i;
        ASSERT_EQ(Where(path, e, length), i);
      }
      ASSERT_FALSE(tree.PriorKey(t, &path, nullptr));
      ASSERT_TRUE(path.IsAtBegin());
    }
    static const int32_t prefixes[][2] = {{0, 0}, {1, 0}, {1, 1}};
    for (int round = 0; round < 4; ++round) {
      const uint8_t mode = uint8_t(NavRng() % 11);
      const auto& prefix = prefixes[NavRng() % 3];
      const int32_t fc = prefix[0], pl = prefix[1];
      const bool fromModel = n > 0 && NavRng() % 2 == 0;
      const int32_t k = fromModel ? std::next(Model.begin(), long(NavRng() % Model.size()))->first
                                  : RandomK();
      const int64_t ref = (Mode != 0 && NavRng() % 2) ? int64_t(NavRng() % uint64_t(RefRange)) + 1 : 0;
      const bool withRefs = tree.Sizes().RefsInSeparators && ref != 0 && fc == 0 && pl == 0;
      const auto& key = KeyOf(k);
      auto cmp = [&](int64_t i, bool refs) {
        int32_t c = fc == 0 && pl == 0 ? engine.CompareKeysFull(key.data(), e[size_t(i)].first->data())
                                       : engine.CompareKeys(key.data(), e[size_t(i)].first->data(), fc, pl);
        if (c == 0 && refs) c = ref < e[size_t(i)].second ? -1 : ref > e[size_t(i)].second ? 1 : 0;
        return c;
      };
      int64_t lower = 0;
      while (lower < n && cmp(lower, withRefs) > 0) ++lower;
      int64_t upper = lower;
      while (upper < n && cmp(upper, withRefs) == 0) ++upper;
      // Adjusting steps over equal keys, references aside.
      int64_t lowerKey = lower, upperKey = upper;
      while (lowerKey > 0 && cmp(lowerKey - 1, false) == 0) --lowerKey;
      while (upperKey < n && cmp(upperKey, false) == 0) ++upperKey;
      const bool adjust = mode == 2 || mode == 5 ||
                          (mode != 6 && mode != 7 && mode != 9 &&
                           ((Mode != 0 && !withRefs) || fc != 0 || pl != 0));
      SCOPED_TRACE("mode " + std::to_string(mode) + " key " + std::to_string(k) + " ref " +
                   std::to_string(ref) + " fc " + std::to_string(fc) + " pl " + std::to_string(pl) +
                   " lower " + std::to_string(lower) + " upper " + std::to_string(upper));
      const bool result = tree.FindKey(t, key.data(), nullptr, mode, &path, TnxRefNr(ref), fc, pl);
      const int64_t at = Where(path, e, length);
      if (n == 0) {
        const bool toEnd = mode == 1 || mode == 2 || mode == 7 || mode == 8;
        const bool toBegin = mode == 4 || mode == 5 || mode == 9 || mode == 10;
        ASSERT_EQ(result, toEnd || toBegin);
        if (toEnd) {
          ASSERT_TRUE(path.IsAtEnd());
        }
        if (toBegin) {
          ASSERT_TRUE(path.IsAtBegin());
        }
        continue;
      }
      int64_t expect = -2;
      bool anyEqual = false;
      bool expectResult;
      if (upper > lower) {
        expectResult = true;
        switch (mode) {
          case 0: case 1: adjust ? expect = lower : anyEqual = true; break;
          case 2: expect = upperKey; break;
          case 3: case 4: adjust ? expect = upper - 1 : anyEqual = true; break;
          case 5: expect = lowerKey - 1; break;
          case 8: case 10: adjust ? expect = upper : anyEqual = true; break;
          default: anyEqual = true;
        }
      } else {
        switch (mode) {
          case 1: case 2: case 7: case 8: expect = lower; break;
          case 4: case 5: case 9: case 10: expect = lower - 1; break;
          default: break;
        }
        expectResult = expect >= 0 && expect < n;
      }
      ASSERT_EQ(result, expectResult);
      if (anyEqual) {
        ASSERT_GE(at, lower);
        ASSERT_LT(at, upper);
      } else if (expect != -2) {
        ASSERT_EQ(at, expect);
      } else {
        // On the crack at the insertion point.
        ASSERT_TRUE(path.IsOnCrack());
        if (NavRng() % 2) {
          const bool moved = tree.NextKey(t, &path, nullptr);
          ASSERT_EQ(moved, lower < n);
          ASSERT_EQ(Where(path, e, length), lower);
        } else {
          const bool moved = tree.PriorKey(t, &path, nullptr);
          ASSERT_EQ(moved, lower > 0);
          ASSERT_EQ(Where(path, e, length), lower - 1);
        }
        continue;
      }
      if (at >= 0 && at < n) {
        if (NavRng() % 2) {
          ASSERT_EQ(tree.NextKey(t, &path, nullptr), at + 1 < n);
          ASSERT_EQ(Where(path, e, length), at + 1);
        } else {
          ASSERT_EQ(tree.PriorKey(t, &path, nullptr), at > 0);
          ASSERT_EQ(Where(path, e, length), at - 1);
        }
      }
    }
  }

  // Record numbers both ways at a few positions (now and then at every
  // one), over the index or a range between two of its keys, with and
  // without a key filter; the path on a number gives that number back.
  void RecordNumbers(TnxBaseTransaction* t, const TExpected& e) {
    auto& tree = H.Tree();
    auto& engine = *tree.KeyEngine;
    const uint16_t length = engine.KeyLength();
    const int64_t n = int64_t(e.size());
    auto base = tree.CreateIndexPath();
    auto& path = static_cast<TnxStaticKeyBstarTreeIndexPath&>(*base);
    TnxIndexRangeBound start, end;
    if (n > 0 && NavRng() % 2) {
      int64_t i = int64_t(NavRng() % uint64_t(n)), j = int64_t(NavRng() % uint64_t(n));
      if (i > j) std::swap(i, j);
      start = {e[size_t(i)].first->data(), 0, 0, uint8_t(NavRng() % 2), 1};
      end = {e[size_t(j)].first->data(), 0, 0, uint8_t(NavRng() % 2), 1};
      if (NavRng() % 4 == 0) start.FieldCount = end.FieldCount = 1;
    }
    TFunctionFilter parity(&KeyParity);
    TnxBaseFilterEngine* filter = NavRng() % 2 ? &parity : nullptr;
    auto cmp = [&](const TnxIndexRangeBound& b, int64_t i) {
      return engine.CompareKeys(b.Key, e[size_t(i)].first->data(), b.FieldCount, b.PartialLength);
    };
    auto beforeStart = [&](int64_t i) {
      return start.Present && (cmp(start, i) > 0 || (cmp(start, i) == 0 && start.Exclusive));
    };
    auto afterEnd = [&](int64_t i) {
      return end.Present && (cmp(end, i) < 0 || (cmp(end, i) == 0 && end.Exclusive));
    };
    std::vector<int64_t> in;
    for (int64_t i = 0; i < n; ++i)
      if (!beforeStart(i) && !afterEnd(i) && (!filter || KeyParity(e[size_t(i)].first->data())))
        in.push_back(i);
    const int64_t m = int64_t(in.size());
    SCOPED_TRACE("record numbers: range " + std::to_string(start.Present) + ", filter " +
                 std::to_string(filter != nullptr) + ", " + std::to_string(m) + " of " +
                 std::to_string(n));
    const bool all = NavRng() % 64 == 0;
    for (int round = 0; round < (all ? m : std::min<int64_t>(m, 3)); ++round) {
      const int64_t k = all ? round : int64_t(NavRng() % uint64_t(m));
      const bool fromEnd = NavRng() % 2;
      const uint32_t number = uint32_t(fromEnd ? m - k : k + 1);
      ASSERT_EQ(tree.SetToRecordNumber(t, number, fromEnd, filter, nullptr, &start, &end, &path), 0)
          << number;
      ASSERT_EQ(Where(path, e, length), in[size_t(k)]) << number;
      uint32_t back = 0;
      ASSERT_EQ(tree.GetRecordNumber(t, &path, fromEnd, back, filter, nullptr, &start, &end), 0);
      ASSERT_EQ(back, number);
      ASSERT_EQ(tree.GetRecordNumber(t, &path, !fromEnd, back, filter, nullptr, &start, &end), 0);
      ASSERT_EQ(back, uint32_t(m + 1) - number);
    }
    // Past either end of the range.
    for (const bool fromEnd : {false, true}) {
      ASSERT_EQ(tree.SetToRecordNumber(t, uint32_t(m + 1), fromEnd, filter, nullptr, &start, &end,
                                       &path),
                fromEnd ? DBIERR_BOF : DBIERR_EOF);
      ASSERT_TRUE(fromEnd ? path.IsAtBegin() : path.IsAtEnd());
      ASSERT_EQ(tree.SetToRecordNumber(t, 0, fromEnd, filter, nullptr, &start, &end, &path),
                fromEnd ? DBIERR_EOF : DBIERR_BOF);
    }
    // An entry outside the range has no number in it.
    if (n > 0) {
      const int64_t i = int64_t(NavRng() % uint64_t(n));
      ASSERT_EQ(tree.SetToRecordNumber(t, uint32_t(i + 1), false, nullptr, nullptr, nullptr,
                                       nullptr, &path),
                0);
      ASSERT_EQ(Where(path, e, length), i);
      uint32_t number = 0;
      const TnxResult expected = beforeStart(i) ? DBIERR_BOF : afterEnd(i) ? DBIERR_EOF : 0;
      const TnxResult r = tree.GetRecordNumber(t, &path, false, number, filter, nullptr, &start, &end);
      if (expected != 0) {
        ASSERT_EQ(r, expected);
      }
    }
  }

  // Grows the tree to about target entries, then shrinks it to nothing;
  // every few steps a nested level is rolled back or kept, and now and
  // then (with commits) the transaction commits.
  void Run(int target, int checkEvery, bool commits = true) {
    TServerLikeTransaction t(*H.Manager, false, nullptr);
    bool grow = true;
    int steps = 0;
    while (grow || !Model.empty()) {
      if (grow && int(Model.size()) >= target) grow = false;
      const bool nested = Rng() % 8 == 0;
      std::set<std::pair<int32_t, int64_t>> saved;
      if (nested) {
        saved = Model;
        t.StartLevel();
      }
      const int burst = 1 + int(Rng() % 12);
      for (int i = 0; i < burst && (grow || !Model.empty()); ++i) {
        ASSERT_NO_FATAL_FAILURE(Step(&t, grow));
        if (++steps % checkEvery == 0) {
          ASSERT_NO_FATAL_FAILURE(Check(&t));
        }
      }
      if (nested) {
        if (Rng() % 2) {
          t.Rollback();
          Model = saved;
        } else {
          t.Commit();
        }
        ASSERT_NO_FATAL_FAILURE(Check(&t));
      }
      if (commits && Rng() % 16 == 0) {
        t.Commit();
        ASSERT_NO_FATAL_FAILURE(Check(nullptr));
      }
    }
    t.Commit();
    ASSERT_NO_FATAL_FAILURE(Check(nullptr));
  }

  TIndexHarness& H;
  const uint8_t Mode;
  std::mt19937_64 Rng;
  // Navigation draws its own numbers: the changes stay those of the seed.
  std::mt19937_64 NavRng;
  int32_t KRange = 0;
  int64_t RefRange = 0;
  int NullPercent = 0;
  int AscendingPercent = 0;
  int32_t LastAscending = 1 << 20;  // above the random keys
  std::set<std::pair<int32_t, int64_t>> Model;
  // Inserts come in runs (most of them next to the one before).
  bool Runs = false;
  bool RunUp = true;
  int32_t LastK = 0;
  int64_t LastRef = 1;
  std::map<int32_t, std::vector<uint8_t>> Keys;
  int32_t MaxDepth = 0;
  uint64_t MaxTempInUse = 0;
  // Where's index of the expected entries it was last asked about.
  const TExpected* PositionsOf = nullptr;
  std::unordered_multimap<int64_t, size_t> PositionsByRef;
};

class BstarTreeModelTest : public ::testing::TestWithParam<uint8_t> {};

// A whole check of a deep wide-key tree walks and navigates every entry: the
// long run checks after every change, the CI-sized one after every third
// (a damaged tree stays damaged, so the next check still sees it).
int WideCheckEvery() { return LongRun() ? 1 : 3; }

// body(harness, seed) for each seed of the run (one, six when long).
template <class TBody>
void ForEachModelSeed(uint64_t firstSeed, uint8_t mode, TBody&& body) {
  const uint64_t base = TestSeed(firstSeed);
  const int seeds = LongRun() ? 6 : 1;
  for (int s = 0; s < seeds; ++s) {
    const uint64_t seed = base + uint64_t(s) * 7919 + mode;
    SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
    TIndexHarness h;
    ASSERT_NO_FATAL_FAILURE(body(h, seed));
  }
}

TEST_P(BstarTreeModelTest, RandomChangesKeepTheTreeEqualToTheModel) {
  ForEachModelSeed(20261213, GetParam(), [&](TIndexHarness& h, uint64_t seed) {
    h.CreateIndexed("M", WideKeyDictionary({GetParam()}));
    ASSERT_EQ(h.Tree().Sizes().KeySize, 776u);  // 773 rounded up
    ASSERT_EQ(h.Tree().Sizes().MaxLeaf, 5u);
    ASSERT_EQ(h.Tree().Sizes().MaxInternal, 5u);
    TModelRun run(h, GetParam(), seed);
    ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 900 : 260, WideCheckEvery()));
    // Four levels: root, two internal levels, leaves.
    EXPECT_GE(run.MaxDepth, 3);
  });
}

// Keys mostly above every key so far (as counters and record references
// come) with random ones and deletes between them: the last leaf fills from
// a single key and gives entries back when deletes empty it.
TEST_P(BstarTreeModelTest, AscendingKeysKeepTheTreeEqualToTheModel) {
  ForEachModelSeed(20261215, GetParam(), [&](TIndexHarness& h, uint64_t seed) {
    h.CreateIndexed("A", WideKeyDictionary({GetParam()}));
    ASSERT_EQ(h.Tree().Sizes().MaxLeaf, 5u);
    TModelRun run(h, GetParam(), seed);
    run.AscendingPercent = 80;
    ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 900 : 260, WideCheckEvery()));
    EXPECT_GE(run.MaxDepth, 3);
  });
}

// One Int32 key field: the searches compare it inline, a count of one
// field is the whole key (a unique index then finds its entry without
// stepping to the neighbours), and the entries fill several leaves.
TEST_P(BstarTreeModelTest, APlainIntegerKeyKeepsTheTreeEqualToTheModel) {
  ForEachModelSeed(20261214, GetParam(), [&](TIndexHarness& h, uint64_t seed) {
    h.CreateIndexed("P", IntKeyDictionary(GetParam()));
    ASSERT_EQ(h.Tree().KeyEngine->PlainOrder().Kind, nxpkInt32);
    TModelRun run(h, GetParam(), seed);
    ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 1500 : 800, LongRun() ? 10 : 20));
    EXPECT_GE(run.MaxDepth, 1);
  });
}

// Runs of inserts, each key next to the last (up or down, equal keys with
// their references in order), mostly go into the leaf the insert before
// went into, found without a descent: the tree stays the model's through
// splits, merges that free that leaf, rolled-back levels and commits.
TEST_P(BstarTreeModelTest, InsertRunsKeepTheTreeEqualToTheModel) {
  ForEachModelSeed(20261215, GetParam(), [&](TIndexHarness& h, uint64_t seed) {
    h.CreateIndexed("R", WideKeyDictionary({GetParam()}));
    TModelRun run(h, GetParam(), seed);
    run.Runs = true;
    ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 900 : 260, LongRun() ? 4 : WideCheckEvery()));
    EXPECT_GE(run.MaxDepth, 3);
  });
  ForEachModelSeed(20261216, GetParam(), [&](TIndexHarness& h, uint64_t seed) {
    h.CreateIndexed("S", IntKeyDictionary(GetParam()));
    TModelRun run(h, GetParam(), seed);
    run.Runs = true;
    ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 1500 : 800, LongRun() ? 10 : 20));
  });
}

TEST_P(BstarTreeModelTest, WrittenBlocksMovedOutMidOperationComeBackIntact) {
  const uint64_t seed = TestSeed(4242) + GetParam();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TIndexHarness h;
  nxInstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  h.Manager->SetTempStorageSize(64 << 20);
  h.Manager->SetMaxRAM(1);  // 256 images of 4 KB
  h.CreateIndexed("M", WideKeyDictionary({GetParam()}));
  TModelRun run(h, GetParam(), seed);
  ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 2500 : 1100, 97, false));
  EXPECT_GT(run.MaxTempInUse, 0u);
  h.CloseIndexed();
  nxUninstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
}

INSTANTIATE_TEST_SUITE_P(Modes, BstarTreeModelTest, ::testing::Values(0, 1, 2));

// ---------------------------------------------------------------- bulk load

// count entries: distinct keys (mode 0), a quarter of them null keys
// (mode 1), each key three times with other references (mode 2).
void FillModel(TModelRun& run, uint8_t mode, int count) {
  for (int i = 0; int(run.Model.size()) < count; ++i) {
    int32_t k = i * 2;
    if (mode == 1 && i % 4 == 0) k = kNull;
    if (mode == 2) k = i / 3 * 2;
    run.Model.insert({k, int64_t(i) + 1});
  }
}

class BstarTreeLoadTest : public ::testing::TestWithParam<uint8_t> {};

// Five entries to a node: nothing, one entry, one full leaf, one leaf and
// one more, then two, three and four levels.
TEST_P(BstarTreeLoadTest, ALoadedTreeIsSoundNavigatesAndTakesChanges) {
  const uint8_t mode = GetParam();
  const uint64_t seed = TestSeed(20261213) + mode;
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  const int big = LongRun() ? 3000 : 400;
  for (const int count : {0, 1, 5, 6, 7, 26, 27, 137, big}) {
    SCOPED_TRACE("count " + std::to_string(count));
    TIndexHarness h;
    h.CreateIndexed("L", WideKeyDictionary({mode}));
    TModelRun run(h, mode, seed + uint64_t(count));
    FillModel(run, mode, count);
    {
      TServerLikeTransaction t(*h.Manager, false, nullptr);
      auto loader = h.Tree().CreateLoader(&t, run.Model.size());
      for (const auto& [key, ref] : run.Expected())
        ASSERT_TRUE(loader->Add(key->data(), TnxRefNr(ref))) << ref;
      loader->Finish();
      loader.reset();
      ASSERT_NO_FATAL_FAILURE(run.Check(&t));
      t.Commit();
    }
    ASSERT_NO_FATAL_FAILURE(run.Check(nullptr));
    if (count == big) {
      EXPECT_GE(run.MaxDepth, 3);
    }
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    for (int i = 0; i < 200; ++i) {
      ASSERT_NO_FATAL_FAILURE(run.Step(&t, (i / 50) % 2 == 0));
      if (i % 7 == 0) {
        ASSERT_NO_FATAL_FAILURE(run.Check(&t));
      }
    }
    t.Commit();
    ASSERT_NO_FATAL_FAILURE(run.Check(nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BstarTreeLoadTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace nx

namespace nx {
namespace {

using namespace nxtest;


std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

class BstarTreeTest : public ::testing::Test, public TIndexHarness {
public:
  BstarTreeTest() { TnxStaticKeyBstarTreeIndexEngine::SetStampRandom([]() -> uint16_t { return 0xBEEF; }); }
  ~BstarTreeTest() { TnxStaticKeyBstarTreeIndexEngine::SetStampRandom(nullptr); }

  std::vector<uint8_t> Key(int32_t k, int32_t index = 0) {
    auto& engine = *Tree(index).KeyEngine;
    std::vector<uint8_t> key(engine.KeyLength());
    EXPECT_EQ(engine.BuildKey(RecordOf(*Dict, k).data(), key.data(), true, 0), 0);
    return key;
  }
  bool Insert(int32_t k, int64_t ref, int32_t index = 0) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const bool done = Tree(index).InsertKey(&t, Key(k, index).data(), nullptr, TnxRefNr(ref));
    t.Commit();
    return done;
  }
  bool Delete(int32_t k, int64_t ref, int32_t index = 0) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const bool done = Tree(index).DeleteKey(&t, Key(k, index).data(), nullptr, TnxRefNr(ref));
    t.Commit();
    return done;
  }
  std::string CheckTree(TnxBaseTransaction* t = nullptr, int32_t index = 0) {
    TTreeChecker checker(*this, t, index);
    std::vector<TTreeEntry> entries;
    return checker.Check(entries);
  }
  std::vector<int64_t> Refs(int32_t index = 0) { return TreeRefs(*this, nullptr, index); }
  int32_t Root(int32_t index = 0) {
    return Tree(index).CreateHeaderAccess(nullptr, false, 0, 0, false)->GetRoot();
  }
  // After the first split of a tree of wide keys (5 to a leaf): the root's
  // header and its separator key checked, its two leaves (left, right).
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> FirstSplitLeaves(int32_t separator) {
    const auto r = ReadBlock(nullptr, uint32_t(Root()));
    // A new internal root: count 1, kind 1, first 0, no links.
    EXPECT_EQ(Hex(r.data() + 24, 16), "FF FF FF FF FF FF FF FF 00 00 01 00 01 00 00 00");
    EXPECT_EQ(Hex(r.data() + 44, 776), Hex(Key(separator).data(), 773) + " 00 00 00");
    return {ReadBlock(nullptr, Get32(r.data() + 40)), ReadBlock(nullptr, Get32(r.data() + 44 + 776))};
  }
  // A leaf's links, window and kind as they should be (bytes 24-39).
  static std::string LeafHeader(int32_t prev, int32_t next, uint32_t first, uint32_t count) {
    uint8_t h[16];
    Put32(h, uint32_t(prev)), Put32(h + 4, uint32_t(next)), Put32(h + 8, first | (count << 16));
    Put32(h + 12, 2);
    return Hex(h, 16);
  }
  // Changes bytes of a block in a committed transaction.
  void Patch(uint32_t block, uint32_t at, const std::vector<uint8_t>& bytes) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    TnxBlockGuard g;
    g.Image = Access->GetBlock(&t, block, g.Record, true, 0);
    std::memcpy(g.Image + at, bytes.data(), bytes.size());
    g.Release();
    t.Commit();
  }
};

TEST_F(BstarTreeTest, RefusalsFollowTheDuplicatesMode) {
  struct TCase {
    uint8_t Mode;
    int32_t K1;
    int64_t Ref1;
    int32_t K2;
    int64_t Ref2;
    bool Second;
  } cases[] = {
      {0, 5, 1, 5, 2, false},         {0, 5, 1, 5, 1, false},         {0, kNull, 1, kNull, 2, false},
      {1, 5, 1, 5, 2, false},         {1, kNull, 1, kNull, 2, true},  {1, kNull, 1, kNull, 1, false},
      {2, 5, 1, 5, 2, true},          {2, 5, 1, 5, 1, false},         {2, kNull, 3, kNull, 3, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.Mode) + " " + std::to_string(c.K2) + "/" +
                 std::to_string(c.Ref2));
    CreateIndexed("R", IntKeyDictionary(c.Mode));
    ASSERT_TRUE(Insert(c.K1, c.Ref1));
    EXPECT_EQ(Insert(c.K2, c.Ref2), c.Second);
    EXPECT_EQ(Tree().GetKeyCount(nullptr), c.Second ? 2 : 1);
    EXPECT_EQ(CheckTree(), "");
  }
}

// Keys given together: runs that follow each other within a leaf go in
// without a descent, bounded by the leaf's separator; a refusal stops the
// run and says how many went in.
TEST_F(BstarTreeTest, InsertKeysPutsEachRunInItsLeafAndStopsAtARefusal) {
  const uint64_t seed = TestSeed(61);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::vector<int32_t> shuffled(60);
  for (int32_t i = 0; i < 60; ++i) shuffled[size_t(i)] = i + 1;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(uint32_t(seed)));
  const auto range = [](int32_t from, int32_t to, int32_t step) {
    std::vector<int32_t> v;
    for (int32_t k = from; step > 0 ? k <= to : k >= to; k += step) v.push_back(k);
    return v;
  };
  struct TCase {
    const char* Name;
    uint8_t Mode;
    std::vector<int32_t> Before;  // inserted one by one first
    std::vector<int32_t> Keys;
    size_t Done;
  };
  const TCase cases[] = {
      {"ascending into an empty tree", 0, {}, range(1, 40, 1), 40},
      {"between existing keys", 0, range(10, 200, 10), range(1, 205, 2), 103},
      {"descending", 0, {}, range(40, 1, -1), 40},
      {"shuffled", 0, {}, shuffled, 60},
      {"an existing key stops the run", 0, {15}, range(11, 20, 1), 4},
      {"a repeated key stops the run", 0, {}, {1, 2, 3, 3, 4}, 3},
      {"equal keys with their own references", 2, {7}, {7, 7, 7, 8}, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateIndexed("B", WideKeyDictionary({c.Mode}));
    ASSERT_EQ(Tree().Sizes().MaxLeaf, 5u);
    std::vector<std::pair<int32_t, int64_t>> model;
    for (int32_t k : c.Before) {
      ASSERT_TRUE(Insert(k, 1000 + k));
      model.push_back({k, 1000 + k});
    }
    const size_t length = Tree().KeyEngine->KeyLength();
    std::vector<uint8_t> keys;
    std::vector<TnxRefNr> refs;
    for (int32_t k : c.Keys) {
      const auto key = Key(k);
      keys.insert(keys.end(), key.begin(), key.end());
      refs.push_back(TnxRefNr(2000 + refs.size()));
    }
    TServerLikeTransaction t(*Manager, false, nullptr);
    EXPECT_EQ(Tree().InsertKeys(&t, keys.data(), length, refs.data(), refs.size()), c.Done);
    t.Commit();
    for (size_t i = 0; i < c.Done; ++i) model.push_back({c.Keys[i], int64_t(refs[i])});
    std::sort(model.begin(), model.end());
    std::vector<int64_t> expected;
    for (const auto& entry : model) expected.push_back(entry.second);
    EXPECT_EQ(CheckTree(), "");
    EXPECT_EQ(Refs(), expected);
    EXPECT_EQ(Tree().GetKeyCount(nullptr), int32_t(model.size()));
  }
}

// The search edges: a unique index of 10, 20, 30 and an index of 20, 20,
// 20 with references 5, 7, 9. Expected: the reference the path is on,
// 0 at a crack, -1 at the beginning, -2 at the end.
TEST_F(BstarTreeTest, FindKeyEdges) {
  struct TCase {
    uint8_t IndexMode;
    uint8_t Mode;
    int32_t K;
    int64_t Ref;
    bool Result;
    int64_t Expect;
  } cases[] = {
      {0, 1, 20, 0, true, 2},  {0, 2, 20, 0, true, 3},   {0, 4, 25, 0, true, 2},
      {0, 5, 10, 0, true, -1}, {0, 0, 25, 0, false, 0},  {0, 3, 30, 0, true, 3},
      {0, 2, 30, 0, true, -2}, {0, 9, 5, 0, false, -1},  {0, 7, 35, 0, false, -2},
      {2, 0, 20, 0, true, 5},  {2, 3, 20, 0, true, 9},   {2, 0, 20, 7, true, 7},
      {2, 6, 20, 9, true, 9},  {2, 2, 20, 0, true, -2},  {2, 5, 20, 0, true, -1},
      {2, 0, 20, 8, false, 0}, {2, 1, 20, 8, true, 9},   {2, 4, 20, 8, true, 7},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("index mode " + std::to_string(c.IndexMode) + ", mode " + std::to_string(c.Mode) +
                 ", " + std::to_string(c.K) + "/" + std::to_string(c.Ref));
    CreateIndexed("F", IntKeyDictionary(c.IndexMode));
    if (c.IndexMode == 0) {
      for (int32_t k : {10, 20, 30}) ASSERT_TRUE(Insert(k, k / 10));
    } else {
      for (int64_t ref : {5, 7, 9}) ASSERT_TRUE(Insert(20, ref));
    }
    auto path = Tree().CreateIndexPath();
    EXPECT_EQ(Tree().FindKey(nullptr, Key(c.K).data(), nullptr, c.Mode, path.get(),
                             TnxRefNr(c.Ref), 0, 0),
              c.Result);
    const int64_t at = path->IsAtBegin() ? -1
                       : path->IsAtEnd() ? -2
                       : path->IsOnCrack() ? 0
                                           : int64_t(path->RefNr);
    EXPECT_EQ(at, c.Expect);
  }
}

// A run of equal keys over many leaves: each mode that steps over the run
// ends where the steps would, whether other keys flank the run or not.
// Expected as in FindKeyEdges.
TEST_F(BstarTreeTest, FindKeyPassesALongRunOfEqualKeys) {
  for (const bool flanked : {true, false}) {
    SCOPED_TRACE(flanked ? "flanked" : "alone");
    CreateIndexed(flanked ? "R" : "A", IntKeyDictionary(2));
    if (flanked) {
      for (int64_t ref : {1, 2, 3}) ASSERT_TRUE(Insert(10, ref));
    }
    for (int64_t ref = 1000; ref < 4000; ++ref) ASSERT_TRUE(Insert(20, ref));
    if (flanked) {
      for (int64_t ref : {5, 6, 7}) ASSERT_TRUE(Insert(30, ref));
    }
    ASSERT_EQ(CheckTree(), "");
    const struct {
      uint8_t Mode;
      int64_t Flanked, Alone;
    } cases[] = {{0, 1000, 1000}, {1, 1000, 1000}, {2, 5, -2},
                 {3, 3999, 3999}, {4, 3999, 3999}, {5, 3, -1}};
    for (const auto& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.Mode));
      for (const auto& [fields, partial] : {std::pair{0, 0}, std::pair{1, 0}}) {
        auto path = Tree().CreateIndexPath();
        EXPECT_TRUE(Tree().FindKey(nullptr, Key(20).data(), nullptr, c.Mode, path.get(), 0,
                                   fields, partial) ||
                    ((c.Mode == 2 || c.Mode == 5) && !flanked));
        const int64_t at = path->IsAtBegin() ? -1
                           : path->IsAtEnd() ? -2
                           : path->IsOnCrack() ? 0
                                               : int64_t(path->RefNr);
        EXPECT_EQ(at, flanked ? c.Flanked : c.Alone) << "fields " << fields;
      }
    }
  }
}

// Searches through one path keep the leaf they ended in and search it
// alone when the next key lies inside it: keys asked for in order (up,
// down, skipping some), present, absent and at leaf edges, every mode,
// whole and by the first field, over a unique index and over runs of
// equal keys that cross leaves, in a tree of two levels (its leaves kept
// with the upper nodes) and one of wide keys four levels deep, with
// changes between some searches, end where a search through a fresh path
// ends.
TEST_F(BstarTreeTest, SearchesInKeyOrderThroughOnePathEndWhereAFreshPathDoes) {
  const struct {
    const char* Name;
    bool Wide;
    uint8_t IndexMode;
    int32_t Entries;
  } trees[] = {
      {"Q", false, 0, 900}, {"D", false, 2, 900}, {"W", true, 0, 240}, {"V", true, 2, 240}};
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.Name);
    CreateIndexed(tree.Name, tree.Wide ? WideKeyDictionary({tree.IndexMode})
                                       : IntKeyDictionary(tree.IndexMode));
    const bool unique = tree.IndexMode == 0;
    // Unique: every third key; duplicates: runs of seven equal keys.
    for (int32_t i = 0; i < tree.Entries; ++i)
      ASSERT_TRUE(unique ? Insert(i * 3, i + 1) : Insert(i / 7 * 2, i + 1));
    ASSERT_EQ(CheckTree(), "");
    const int32_t top = unique ? tree.Entries * 3 : tree.Entries / 7 * 2;
    auto at = [](const TnxBaseIndexPath& path) {
      return path.IsAtBegin() ? -1
             : path.IsAtEnd() ? -2
             : path.IsOnCrack() ? 0
                                : int64_t(path.RefNr);
    };
    // Every key both ways by the whole key; by the first field skipping.
    const struct {
      const char* Name;
      int32_t From, Step, Fields;
    } orders[] = {{"up", -2, 1, 0},
                  {"down", top + 2, -1, 0},
                  {"up by 5", -1, 5, 0},
                  {"up by 5", -1, 5, 1},
                  {"down by 11", top + 3, -11, 1}};
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(order.Name) + ", fields " + std::to_string(order.Fields));
      const int32_t fields = order.Fields;
      for (const uint8_t mode : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10}) {
        auto kept = Tree().CreateIndexPath();
        int32_t searches = 0;
        for (int32_t k = order.From; k >= -3 && k <= top + 3; k += order.Step) {
          // Now and then a key goes and comes back: the leaf kept from
          // the search before has changed since.
          if (++searches % 97 == 0 && unique && k >= 0 && k % 3 == 0 && k < top) {
            ASSERT_TRUE(Delete(k, k / 3 + 1));
            ASSERT_TRUE(Insert(k, k / 3 + 1));
          }
          auto fresh = Tree().CreateIndexPath();
          const auto key = Key(k);
          const bool expected =
              Tree().FindKey(nullptr, key.data(), nullptr, mode, fresh.get(), 0, fields, 0);
          const bool found =
              Tree().FindKey(nullptr, key.data(), nullptr, mode, kept.get(), 0, fields, 0);
          ASSERT_EQ(found, expected) << "key " << k << ", mode " << int(mode) << ", fields "
                                     << fields;
          ASSERT_EQ(at(*kept), at(*fresh)) << "key " << k << ", mode " << int(mode)
                                           << ", fields " << fields;
          // A crack is told apart by where the next step goes.
          if (at(*fresh) == 0) {
            ASSERT_EQ(Tree().NextKey(nullptr, kept.get(), nullptr),
                      Tree().NextKey(nullptr, fresh.get(), nullptr));
            ASSERT_EQ(at(*kept), at(*fresh)) << "after the crack of key " << k;
          }
        }
      }
    }
    EXPECT_EQ(CheckTree(), "");
  }
}

// A search by a whole key from the start stops on the first entry not
// below it, from the end on the last not above it, at every place of a
// two-level tree: below every key, in each gap, on each entry (the leaves'
// first and last among them) and past the last; in a unique index and in
// one of runs of equal keys.
TEST_F(BstarTreeTest, ASearchStopsOnTheNearestEntryAtEveryPlaceOfTheTree) {
  for (const uint8_t mode : {nxIndexUnique, nxIndexDuplicates}) {
    SCOPED_TRACE(int(mode));
    CreateIndexed(mode == nxIndexUnique ? "F" : "G", IntKeyDictionary(mode));
    // Each key's references in ascending order, as its entries lie.
    std::map<int32_t, std::vector<int64_t>> model;
    for (int32_t i = 0; i < 1500; ++i) {
      const int32_t k = mode == nxIndexUnique ? i * 4 : i / 5 * 4;
      ASSERT_TRUE(Insert(k, i + 1));
      model[k].push_back(i + 1);
    }
    ASSERT_EQ(CheckTree(), "");
    auto path = Tree().CreateIndexPath();
    const int32_t top = model.rbegin()->first;
    for (int32_t k = -2; k <= top + 2; ++k) {
      const auto key = Key(k);
      const auto up = model.lower_bound(k);
      ASSERT_EQ(Tree().FindKey(nullptr, key.data(), nullptr, 1, path.get(), 0, 0, 0),
                up != model.end())
          << "key " << k;
      if (up != model.end()) {
        ASSERT_EQ(int64_t(path->RefNr), up->second.front()) << "key " << k;
      }
      const auto down = model.upper_bound(k);
      ASSERT_EQ(Tree().FindKey(nullptr, key.data(), nullptr, 4, path.get(), 0, 0, 0),
                down != model.begin())
          << "key " << k;
      if (down != model.begin()) {
        ASSERT_EQ(int64_t(path->RefNr), std::prev(down)->second.back()) << "key " << k;
      }
    }
  }
}

// A path whose entry went away ends on the crack where it was; a unique
// index's key taken by another record is not the path's entry.
TEST_F(BstarTreeTest, ResyncAfterDeleteAndKeyReuse) {
  CreateIndexed("Z", IntKeyDictionary(0));
  for (int32_t k = 1; k <= 40; ++k) ASSERT_TRUE(Insert(k * 10, k));
  auto path = Tree().CreateIndexPath();
  ASSERT_TRUE(Tree().FindKey(nullptr, Key(200).data(), nullptr, 0, path.get(), 0, 0, 0));
  ASSERT_TRUE(Delete(200, 20));
  Tree().ResyncPath(nullptr, path.get());
  EXPECT_TRUE(path->IsOnCrack());
  EXPECT_TRUE(path->IsDeleted());
  ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->RefNr, 21u);

  ASSERT_TRUE(Tree().FindKey(nullptr, Key(300).data(), nullptr, 0, path.get(), 0, 0, 0));
  ASSERT_TRUE(Delete(300, 30));
  ASSERT_TRUE(Insert(300, 99));
  Tree().ResyncPath(nullptr, path.get());
  EXPECT_TRUE(path->IsDeleted());
  EXPECT_EQ(path->RefNr, 30u);
  ASSERT_TRUE(Tree().PriorKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->RefNr, 29u);
  EXPECT_EQ(Refs().size(), 39u);
}

// A path keeps the upper nodes of its last search pinned between calls: a
// root that split or went, and changes its own transaction made since, must
// be seen by the next search through the same path.
TEST_F(BstarTreeTest, APathReusedAcrossChangesFindsWhatTheTreeHoldsNow) {
  CreateIndexed("U", IntKeyDictionary(0));
  auto path = Tree().CreateIndexPath();
  auto finds = [&](TnxBaseTransaction* t, int32_t k) {
    return Tree().FindKey(t, Key(k).data(), nullptr, 0, path.get(), 0, 0, 0);
  };
  std::set<int32_t> held;
  const int32_t roots = Root();
  // A snapshot's searches through one path see its tree across commits that
  // split the root under it; the next snapshot sees the new tree.
  {
    ASSERT_TRUE(Insert(1, 2));
    TServerLikeTransaction snapshot(*Manager, true, nullptr);
    for (int32_t round = 0; round < 3; ++round) {
      ASSERT_TRUE(finds(&snapshot, 1));
      ASSERT_EQ(path->RefNr, TnxRefNr(2));
      ASSERT_TRUE(finds(&snapshot, 1)) << "again, nothing changed";
      for (int32_t k = 0; k < 400; ++k) ASSERT_TRUE(Insert(10000 + round * 400 + k, 7));
      ASSERT_FALSE(finds(&snapshot, 10000 + round * 400)) << round;
    }
    ASSERT_NE(Root(), roots);
    snapshot.Commit();
    TServerLikeTransaction next(*Manager, true, nullptr);
    ASSERT_TRUE(finds(&next, 10000));
    ASSERT_TRUE(finds(&next, 1));
    next.Commit();
    for (int32_t k = 0; k < 1200; ++k) ASSERT_TRUE(Delete(10000 + k, 7));
    ASSERT_TRUE(Delete(1, 2));
  }
  // Growing: the root leaf splits, then the new root takes more children.
  for (int32_t k = 0; k < 3000; ++k) {
    const int32_t key = (k * 7919) % 3000 * 2;
    ASSERT_TRUE(Insert(key, key + 1));
    held.insert(key);
    if (k % 97 != 0) continue;
    for (int32_t probe : {key, *held.begin(), *held.rbegin()}) {
      ASSERT_TRUE(finds(nullptr, probe)) << probe;
      ASSERT_EQ(path->RefNr, TnxRefNr(probe + 1));
    }
    ASSERT_FALSE(finds(nullptr, key + 1));
  }
  ASSERT_NE(Root(), roots);
  // The transaction's own inserts and deletes, between its searches.
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = 1; k < 600; k += 2) {
      ASSERT_TRUE(finds(&t, k - 1));
      ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k + 1)));
      ASSERT_TRUE(finds(&t, k));
      ASSERT_TRUE(Tree().DeleteKey(&t, Key(k - 1).data(), nullptr, TnxRefNr(k)));
      ASSERT_FALSE(finds(&t, k - 1));
    }
    t.Rollback();
  }
  // Shrinking back to one leaf: the kept nodes are freed blocks now.
  for (int32_t key : held) {
    if (key % 200 == 0) continue;
    ASSERT_TRUE(Delete(key, key + 1));
    if (key % 101 == 1) {
      ASSERT_FALSE(finds(nullptr, key));
    }
  }
  for (int32_t key = 0; key < 6000; key += 200) {
    ASSERT_TRUE(finds(nullptr, key)) << key;
    ASSERT_EQ(path->RefNr, TnxRefNr(key + 1));
  }
  EXPECT_EQ(CheckTree(), "");
}

TEST_F(BstarTreeTest, UniqueIgnoringNullsRefusesAnEqualKeyEndingTheLeafBefore) {
  CreateIndexed("U", WideKeyDictionary({1}));
  // 2..6, then 1 splits the leaf after 3, so the separator is (3, ref 1).
  for (int32_t k = 2; k <= 6; ++k) ASSERT_TRUE(Insert(k, 1));
  ASSERT_TRUE(Insert(1, 1));
  ASSERT_EQ(Refs().size(), 6u);
  // (3, 2) sorts after the separator: the search lands in the next leaf.
  EXPECT_FALSE(Insert(3, 2));
  EXPECT_FALSE(Insert(4, 0));  // the first key of the next leaf, seen from the leaf before
  EXPECT_FALSE(Insert(6, 9));
  EXPECT_TRUE(Insert(kNull, 5));
  EXPECT_TRUE(Insert(kNull, 2));
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 8);
  EXPECT_EQ(CheckTree(), "");
  // Deleting finds the entry of the reference, not the first equal key.
  EXPECT_FALSE(Delete(kNull, 3));
  EXPECT_TRUE(Delete(kNull, 5));
  EXPECT_EQ(Refs(), (std::vector<int64_t>{2, 1, 1, 1, 1, 1, 1}));
}

// Ascending keys in one transaction go into the last leaf without a
// search of it; a key equal to the last one is still refused or placed by
// its reference as the mode says, before or after the last entry.
TEST_F(BstarTreeTest, KeysAtTheEndOfTheLastLeafFollowTheDuplicatesMode) {
  struct TCase {
    int32_t K;
    int64_t Ref;
    bool Taken[3];  // by mode 0, 1, 2
  } cases[] = {
      {40, 40, {false, false, false}},  // the last entry again
      {40, 41, {false, false, true}},   // after it by its reference
      {40, 39, {false, false, true}},   // before it by its reference
      {41, 100, {true, true, true}},
      {41, 100, {false, false, false}},
      {41, 101, {false, false, true}},
  };
  for (uint8_t mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    CreateIndexed("E", WideKeyDictionary({mode}));
    TServerLikeTransaction t(*Manager, false, nullptr);
    std::vector<int64_t> expected;
    for (int32_t k = 1; k <= 40; ++k) {
      ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k)));
      expected.push_back(k);
    }
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.K) + "/" + std::to_string(c.Ref));
      EXPECT_EQ(Tree().InsertKey(&t, Key(c.K).data(), nullptr, TnxRefNr(c.Ref)), c.Taken[mode]);
    }
    if (mode == 2) {
      expected.insert(expected.end() - 1, 39);
      expected.insert(expected.end(), {41, 100, 101});
    } else {
      expected.push_back(100);
    }
    EXPECT_EQ(TreeRefs(*this, &t), expected);
    EXPECT_EQ(Tree().GetKeyCount(&t), int32_t(expected.size()));
    t.Commit();
    EXPECT_EQ(CheckTree(), "");
    EXPECT_EQ(Refs(), expected);
  }
}

// A path given to an insert into the leaf of the last insert stands on the
// new entry, whether it went past the leaf's last entry or between two (the
// keys are five bytes: one leaf holds them all).
TEST_F(BstarTreeTest, AnInsertIntoTheLastLeafPutsItsPathOnTheNewEntry) {
  CreateIndexed("P", IntKeyDictionary(0));
  TServerLikeTransaction t(*Manager, false, nullptr);
  for (int32_t k = 2; k <= 80; k += 2)
    ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k)));
  struct TCase {
    int32_t K;
    int64_t Before, After;  // the references either side, 0 for none
  } cases[] = {
      {82, 80, 0},   // past the last entry
      {41, 40, 42},  // between two
      {3, 2, 4},     // after the first
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.K);
    auto path = Tree().CreateIndexPath();
    ASSERT_TRUE(Tree().InsertKey(&t, Key(c.K).data(), path.get(), TnxRefNr(c.K)));
    EXPECT_TRUE(path->IsOnRecord());
    EXPECT_EQ(path->RefNr, TnxRefNr(c.K));
    auto back = Tree().CreateIndexPath();
    back->Assign(path.get());
    ASSERT_TRUE(Tree().PriorKey(&t, back.get(), nullptr));
    EXPECT_EQ(back->RefNr, TnxRefNr(c.Before));
    EXPECT_EQ(Tree().NextKey(&t, path.get(), nullptr), c.After != 0);
    if (c.After != 0) {
      EXPECT_EQ(path->RefNr, TnxRefNr(c.After));
    }
  }
  EXPECT_EQ(Tree().GetKeyCount(&t), 43);
  t.Commit();
  EXPECT_EQ(CheckTree(), "");
}

// Keys inserted into the leaf the last insert went into are counted in
// memory: the count is exact wherever it is read, follows the levels of the
// transaction and reaches the header before the commit.
TEST_F(BstarTreeTest, TheKeyCountFollowsTheTransactionsLevels) {
  struct TCase {
    const char* Name;
    // After keys 1..40 at the top level of t.
    std::function<void(BstarTreeTest&, TServerLikeTransaction&)> Then;
    int32_t Committed;
  };
  const auto insert = [](BstarTreeTest& f, TServerLikeTransaction& t, int32_t from, int32_t to) {
    for (int32_t k = from; k <= to; ++k)
      ASSERT_TRUE(f.Tree().InsertKey(&t, f.Key(k).data(), nullptr, TnxRefNr(k))) << k;
  };
  const TCase cases[] = {
      {"committed as it is", [](BstarTreeTest&, TServerLikeTransaction&) {}, 40},
      {"a nested level rolled back",
       [&](BstarTreeTest& f, TServerLikeTransaction& t) {
         t.StartLevel();
         insert(f, t, 41, 60);
         EXPECT_EQ(f.Tree().GetKeyCount(&t), 60);
         t.Rollback();
         EXPECT_EQ(f.Tree().GetKeyCount(&t), 40);
         insert(f, t, 61, 65);
       },
       45},
      {"a nested level rolled back unread",
       [&](BstarTreeTest& f, TServerLikeTransaction& t) {
         t.StartLevel();
         insert(f, t, 41, 60);
         t.Rollback();
       },
       40},
      {"a nested level committed, then one rolled back inside another",
       [&](BstarTreeTest& f, TServerLikeTransaction& t) {
         t.StartLevel();
         insert(f, t, 41, 50);
         t.StartLevel();
         insert(f, t, 51, 70);
         t.Rollback();
         insert(f, t, 71, 75);
         t.Commit();
         insert(f, t, 76, 80);
       },
       60},
      {"refused keys between counted ones",
       [&](BstarTreeTest& f, TServerLikeTransaction& t) {
         EXPECT_FALSE(f.Tree().InsertKey(&t, f.Key(40).data(), nullptr, TnxRefNr(99)));
         insert(f, t, 41, 45);
         EXPECT_FALSE(f.Tree().InsertKey(&t, f.Key(45).data(), nullptr, TnxRefNr(98)));
       },
       45},
      {"read by a header access, then more",
       [&](BstarTreeTest& f, TServerLikeTransaction& t) {
         EXPECT_EQ(f.CheckTree(&t), "");
         insert(f, t, 41, 50);
         EXPECT_EQ(f.CheckTree(&t), "");
       },
       50},
      {"deletes after inserts",
       [&](BstarTreeTest& f, TServerLikeTransaction& t) {
         for (int32_t k = 1; k <= 5; ++k)
           ASSERT_TRUE(f.Tree().DeleteKey(&t, f.Key(k).data(), nullptr, TnxRefNr(k)));
         insert(f, t, 41, 50);
       },
       45},
      {"the indices engine made again before the commit",
       [&](BstarTreeTest& f, TServerLikeTransaction&) {
         f.Indices.reset();
         f.Indices = TnxBaseIndicesEngine::CreateForDictionary(f.Dict->IndicesDescriptor(),
                                                               f.Accesses, nullptr, nullptr);
       },
       40},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateIndexed("C", IntKeyDictionary(0));
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      insert(*this, t, 1, 40);
      c.Then(*this, t);
      EXPECT_EQ(Tree().GetKeyCount(&t), c.Committed);
      EXPECT_EQ(CheckTree(&t), "");
      EXPECT_EQ(t.GetCommitError(), 0);
      t.Commit();
    }
    EXPECT_EQ(Tree().GetKeyCount(nullptr), c.Committed);
    EXPECT_EQ(CheckTree(), "");
  }
  // A top-level rollback leaves the index as committed.
  CreateIndexed("R", IntKeyDictionary(0));
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    insert(*this, t, 1, 40);
    t.Rollback();
  }
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 0);
  EXPECT_EQ(Root(), -1);
  ASSERT_TRUE(Insert(1, 1));
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 1);
}

// Deletes of one transaction, in whatever order, across levels, refused or
// mixed with inserts: the tree, its count and its entries stay as the model
// says, inside the transaction and once committed.
TEST_F(BstarTreeTest, DeletesInOneTransactionKeepTheTreeItsCountAndItsEntries) {
  using TModel = std::set<int32_t>;
  struct TCase {
    const char* Name;
    // After keys 1..2000 (reference = key) committed.
    std::function<void(BstarTreeTest&, TServerLikeTransaction&, TModel&)> Then;
  };
  const auto remove = [](BstarTreeTest& f, TServerLikeTransaction& t, TModel& model,
                         int32_t from, int32_t to) {
    for (int32_t k = from; from <= to ? k <= to : k >= to; k += from <= to ? 1 : -1) {
      ASSERT_TRUE(f.Tree().DeleteKey(&t, f.Key(k).data(), nullptr, TnxRefNr(k))) << k;
      model.erase(k);
    }
  };
  const TCase cases[] = {
      {"ascending runs",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 399);
         remove(f, t, m, 1000, 1099);
       }},
      {"descending", [&](auto& f, auto& t, auto& m) { remove(f, t, m, 900, 300); }},
      {"leaves emptied and merged", [&](auto& f, auto& t, auto& m) { remove(f, t, m, 1, 1500); }},
      // Each leaf of the range takes what the kept one before it can spare,
      // then merges into it.
      {"a long range up the keys after kept ones",
       [&](auto& f, auto& t, auto& m) { remove(f, t, m, 300, 1900); }},
      // Leaves thinned down the keys (no sweep), then a sweep through them,
      // which meets leaves at or just over half.
      {"a range up the keys through leaves thinned to half",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         for (int32_t k = 1999; k > 1000; k -= 2) remove(f, t, m, k, k);
         for (int32_t k = 1000; k < 2000; ++k)
           if (m.count(k)) remove(f, t, m, k, k);
       }},
      {"two ranges up the keys in turns",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         for (int32_t k = 200; k < 700; k += 50) {
           remove(f, t, m, k, k + 49);
           remove(f, t, m, k + 1000, k + 1049);
         }
       }},
      {"a nested level rolled back",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 200);
         t.StartLevel();
         TModel inner = m;
         remove(f, t, inner, 201, 400);
         EXPECT_EQ(f.Tree().GetKeyCount(&t), int32_t(inner.size()));
         t.Rollback();
         EXPECT_EQ(f.Tree().GetKeyCount(&t), int32_t(m.size()));
         remove(f, t, m, 401, 450);
         remove(f, t, m, 201, 220);
       }},
      {"a nested level committed, then one rolled back inside another",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         t.StartLevel();
         remove(f, t, m, 100, 150);
         t.StartLevel();
         TModel inner = m;
         remove(f, t, inner, 151, 300);
         t.Rollback();
         remove(f, t, m, 151, 160);
         t.Commit();
         remove(f, t, m, 161, 170);
       }},
      {"refused deletes between counted ones",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 150);
         EXPECT_FALSE(f.Tree().DeleteKey(&t, f.Key(151).data(), nullptr, TnxRefNr(9999)));
         EXPECT_FALSE(f.Tree().DeleteKey(&t, f.Key(120).data(), nullptr, TnxRefNr(120)));
         EXPECT_FALSE(f.Tree().DeleteKey(&t, f.Key(5000).data(), nullptr, TnxRefNr(5000)));
         remove(f, t, m, 151, 200);
       }},
      {"inserts between deletes",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 200);
         ASSERT_TRUE(f.Tree().InsertKey(&t, f.Key(150).data(), nullptr, TnxRefNr(150)));
         m.insert(150);
         remove(f, t, m, 201, 250);
         remove(f, t, m, 150, 150);
         remove(f, t, m, 251, 260);
       }},
      // A run's entries wait in its leaf: whatever reads the index after
      // them finds them gone.
      {"reads in the middle of a run",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         auto path = f.Tree().CreateIndexPath();
         ASSERT_TRUE(f.Tree().FindKey(&t, f.Key(99).data(), nullptr, 0, path.get(), 0, 0, 0));
         remove(f, t, m, 100, 150);
         EXPECT_FALSE(f.Tree().FindKey(&t, f.Key(120).data(), nullptr, 0,
                                       f.Tree().CreateIndexPath().get(), 0, 0, 0));
         remove(f, t, m, 151, 170);
         ASSERT_TRUE(f.Tree().NextKey(&t, path.get(), nullptr));
         EXPECT_EQ(path->RefNr, 171u);
         remove(f, t, m, 171, 190);
         EXPECT_EQ(f.Tree().GetKeyCount(&t), int32_t(m.size()));
         EXPECT_EQ(f.CheckTree(&t), "");
         remove(f, t, m, 191, 200);
         ASSERT_TRUE(f.Tree().PriorKey(&t, path.get(), nullptr));
         EXPECT_EQ(path->RefNr, 99u);
       }},
      {"a deleted key inserted again, and deletes with a path, in a run",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 150);
         ASSERT_TRUE(f.Tree().InsertKey(&t, f.Key(149).data(), nullptr, TnxRefNr(149)));
         m.insert(149);
         remove(f, t, m, 151, 160);
         auto path = f.Tree().CreateIndexPath();
         ASSERT_TRUE(f.Tree().DeleteKey(&t, f.Key(161).data(), path.get(), TnxRefNr(161)));
         m.erase(161);
         remove(f, t, m, 162, 170);
         ASSERT_TRUE(f.Tree().NextKey(&t, path.get(), nullptr));
         EXPECT_EQ(path->RefNr, 171u);
       }},
      {"the indices engine made again in the middle of a run",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 150);
         f.Indices.reset();
         f.Indices = TnxBaseIndicesEngine::CreateForDictionary(f.Dict->IndicesDescriptor(),
                                                               f.Accesses, nullptr, nullptr);
         EXPECT_EQ(f.Tree().GetKeyCount(&t), int32_t(m.size()));
         remove(f, t, m, 151, 200);
       }},
      {"a level started in the middle of a run, and the run inside it committed",
       [&](BstarTreeTest& f, TServerLikeTransaction& t, TModel& m) {
         remove(f, t, m, 100, 150);
         t.StartLevel();
         remove(f, t, m, 151, 250);
         t.Commit();
         remove(f, t, m, 251, 300);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateIndexed("E", IntKeyDictionary(0));
    TModel model;
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (int32_t k = 1; k <= 2000; ++k) {
        ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k)));
        model.insert(k);
      }
      t.Commit();
    }
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      c.Then(*this, t, model);
      EXPECT_EQ(Tree().GetKeyCount(&t), int32_t(model.size()));
      EXPECT_EQ(CheckTree(&t), "");
      EXPECT_EQ(t.GetCommitError(), 0);
      t.Commit();
    }
    EXPECT_EQ(Tree().GetKeyCount(nullptr), int32_t(model.size()));
    EXPECT_EQ(CheckTree(), "");
    EXPECT_EQ(Refs(), std::vector<int64_t>(model.begin(), model.end()));
  }
}

// Runs of equal keys (eight records to a key): each delete must take the
// entry of its own reference, wherever the one before left its neighbours.
TEST_F(BstarTreeTest, DeletesAmongEqualKeysTakeTheEntryOfTheirReference) {
  struct TCase {
    const char* Name;
    int32_t From, To;  // references deleted, one by one, in this order
  };
  const TCase cases[] = {
      {"ascending across keys and leaves", 100, 700},
      {"descending", 900, 300},
      {"every other one", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateIndexed("Q", IntKeyDictionary(2));
    std::set<int32_t> model;
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (int32_t r = 1; r <= 2000; ++r) {
        ASSERT_TRUE(Tree().InsertKey(&t, Key(r / 8).data(), nullptr, TnxRefNr(r)));
        model.insert(r);
      }
      t.Commit();
    }
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      std::vector<int32_t> order;
      if (c.From == 0) {
        for (int32_t r = 200; r <= 800; r += 2) order.push_back(r);
      } else {
        for (int32_t r = c.From; c.From <= c.To ? r <= c.To : r >= c.To; r += c.From <= c.To ? 1 : -1)
          order.push_back(r);
      }
      for (const int32_t r : order) {
        // The same key under a reference it does not hold is refused.
        if (r % 50 == 0) {
          EXPECT_FALSE(Tree().DeleteKey(&t, Key(r / 8).data(), nullptr, TnxRefNr(r + 5000))) << r;
        }
        ASSERT_TRUE(Tree().DeleteKey(&t, Key(r / 8).data(), nullptr, TnxRefNr(r))) << r;
        model.erase(r);
        EXPECT_FALSE(Tree().DeleteKey(&t, Key(r / 8).data(), nullptr, TnxRefNr(r))) << r;
      }
      EXPECT_EQ(Tree().GetKeyCount(&t), int32_t(model.size()));
      EXPECT_EQ(CheckTree(&t), "");
      t.Commit();
    }
    EXPECT_EQ(CheckTree(), "");
    EXPECT_EQ(Refs(), std::vector<int64_t>(model.begin(), model.end()));
  }
}

// Deletes in key order in one transaction take most entries from the leaf
// of the delete before; each in a transaction of its own descends from the
// root. Both leave the same nodes (stamps aside), the same counts, and
// every delete's path between the same neighbours, for every kind of key
// the leaf's slot check compares: a 32-bit word, null keys among others,
// equal keys told apart by their references, the reference itself, and a
// wide key the key engine compares. Quiet runs (nothing read between the
// deletes, none with a path) are taken out of their leaves together: the
// entries before the run moving up, then those after it moving down.
TEST_F(BstarTreeTest, DeletesFromTheLastLeafLeaveWhatDescentsLeave) {
  struct TKind {
    std::function<std::unique_ptr<TnxServerDataDict>()> Dictionary;
    // The key field of record r (1 to 2000, its reference r); none for
    // the sequential access index, whose key is the reference.
    std::function<int32_t(int32_t)> KeyOf;
  };
  const TKind unique{[] { return IntKeyDictionary(0); }, [](int32_t r) { return r; }};
  const TKind nulls{[] { return IntKeyDictionary(1); },
                    [](int32_t r) { return r <= 500 ? kNull : r; }};
  const TKind equal{[] { return IntKeyDictionary(2); }, [](int32_t r) { return r / 8; }};
  const TKind references{[] { return NewServerDictionary(); }, nullptr};
  const TKind wide{[] { return WideKeyDictionary({0}); }, [](int32_t r) { return r; }};
  struct TCase {
    const char* Name;
    const TKind& Kind;
    std::vector<std::pair<int32_t, int32_t>> Runs;  // records deleted, in this order
    bool Quiet = false;
  };
  // The second leaf holds records 312 to 622 (311 to a leaf): a run from
  // 412 moves the 100 before it up for 110 deletes, then the rest down.
  const TCase cases[] = {
      {"the chain's first leaf emptied", unique, {{1, 400}}},
      {"the chain's last leaves emptied", unique, {{1601, 2000}}},
      {"the last leaf from its end", unique, {{2000, 1700}}},
      {"runs inside leaves and across them", unique, {{300, 420}, {1000, 1099}, {1500, 1450}}},
      {"null keys, then the keys after them", nulls, {{300, 700}, {1500, 1450}}},
      {"equal keys", equal, {{300, 420}, {1000, 1099}, {1500, 1450}}},
      {"references", references, {{1, 400}, {1000, 1099}, {2000, 1900}}},
      {"wide keys", wide, {{300, 340}, {1500, 1480}}},
      {"quiet: both sides of one leaf move", unique, {{412, 640}}, true},
      {"quiet: from a leaf's first entry, and to the end of the chain", unique,
       {{312, 500}, {1700, 2000}, {1, 5}}, true},
      {"quiet: null keys", nulls, {{300, 700}, {1200, 1250}}, true},
      {"quiet: equal keys", equal, {{412, 640}, {1000, 1099}}, true},
      {"quiet: references", references, {{1, 400}, {1000, 1300}}, true},
      {"quiet: wide keys", wide, {{300, 340}, {1500, 1480}}, true},
  };
  struct TOutcome {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Nodes;  // past the stamp
    int32_t Keys = 0, NodeCount = 0;
    std::vector<std::pair<int64_t, int64_t>> Neighbours;  // 0: none
  };
  const auto nodesOf = [&](TOutcome& out) {
    std::vector<uint32_t> todo;
    if (Root() != -1) todo.push_back(uint32_t(Root()));
    while (!todo.empty()) {
      const uint32_t number = todo.back();
      todo.pop_back();
      const auto block = ReadBlock(nullptr, number);
      out.Nodes.emplace_back(number, std::vector<uint8_t>(block.begin() + nxbtPrev, block.end()));
      if (block[nxihKind] != nxihKindInternal) continue;
      const uint32_t count = block[nxbtCount] | (block[nxbtCount + 1] << 8);
      for (uint32_t i = 0; i <= count; ++i)
        todo.push_back(Get32(block.data() + nxbtData + i * Tree().Sizes().InternalEntrySize));
    }
  };
  const auto run = [&](const TCase& c, bool oneTransaction) {
    CreateIndexed("S", c.Kind.Dictionary());
    const auto keyOf = [&](int32_t r) {
      if (c.Kind.KeyOf) return Key(c.Kind.KeyOf(r));
      std::vector<uint8_t> key(8);
      const int64_t ref = r;
      std::memcpy(key.data(), &ref, 8);
      return key;
    };
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (int32_t r = 1; r <= 2000; ++r)
        EXPECT_TRUE(Tree().InsertKey(&t, keyOf(r).data(), nullptr, TnxRefNr(r)));
      t.Commit();
    }
    TOutcome out;
    std::optional<TServerLikeTransaction> t;
    for (const auto& [from, to] : c.Runs) {
      const int32_t step = from <= to ? 1 : -1;
      for (int32_t r = from; r != to + step; r += step) {
        if (!t) t.emplace(*Manager, false, nullptr);
        if (c.Quiet) {
          EXPECT_TRUE(Tree().DeleteKey(&*t, keyOf(r).data(), nullptr, TnxRefNr(r))) << r;
          if (!oneTransaction) {
            t->Commit();
            t.reset();
          }
          continue;
        }
        auto path = Tree().CreateIndexPath();
        EXPECT_TRUE(Tree().DeleteKey(&*t, keyOf(r).data(), path.get(), TnxRefNr(r))) << r;
        auto back = Tree().CreateIndexPath();
        back->Assign(path.get());
        const int64_t prior = Tree().PriorKey(&*t, back.get(), nullptr) ? int64_t(back->RefNr) : 0;
        const int64_t next = Tree().NextKey(&*t, path.get(), nullptr) ? int64_t(path->RefNr) : 0;
        out.Neighbours.emplace_back(prior, next);
        // Without a path, as a record's keys go: the next record's entry.
        if (r != to && r % 7 == 0) {
          r += step;
          EXPECT_TRUE(Tree().DeleteKey(&*t, keyOf(r).data(), nullptr, TnxRefNr(r))) << r;
        }
        if (!oneTransaction) {
          t->Commit();
          t.reset();
        }
      }
    }
    if (t) t->Commit();
    EXPECT_EQ(CheckTree(), "");
    out.Keys = Tree().GetKeyCount(nullptr);
    out.NodeCount = Tree().CreateHeaderAccess(nullptr, false, 0, 0, false)->GetNodeCount();
    nodesOf(out);
    return out;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome together = run(c, true);
    const TOutcome apart = run(c, false);
    int32_t deleted = 0;
    for (const auto& [from, to] : c.Runs) deleted += std::abs(to - from) + 1;
    EXPECT_EQ(together.Keys, 2000 - deleted);
    EXPECT_EQ(together.Keys, apart.Keys);
    EXPECT_EQ(together.NodeCount, apart.NodeCount);
    EXPECT_EQ(together.Nodes, apart.Nodes);
    EXPECT_EQ(together.Neighbours, apart.Neighbours);
  }
}

// A delete in key order checks the entry the delete before left next by
// its reference and its whole key: the right reference under another key
// is refused there too, nulls and a zero told apart, and the tree keeps
// the entry.
TEST_F(BstarTreeTest, TheNextEntryUnderAnotherKeyIsNotDeleted) {
  // Records 1 to 300 with null keys (first in the index), then 301 with 0,
  // 302 with 1, and so on; the reference is the record.
  const auto keyOf = [](int32_t r) { return r <= 300 ? kNull : r - 301; };
  struct TCase {
    const char* Name;
    int32_t Before;  // deleted first, after the one before it: its next entry is Record's
    int32_t Record;
    int32_t WrongKey;
  };
  const TCase cases[] = {
      {"zero for a null", 299, 300, 0},
      {"null for a zero", 300, 301, kNull},
      {"another number", 303, 304, 7},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CreateIndexed("W", IntKeyDictionary(1));
    std::vector<int64_t> model;
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (int32_t r = 1; r <= 600; ++r) {
        ASSERT_TRUE(Tree().InsertKey(&t, Key(keyOf(r)).data(), nullptr, TnxRefNr(r)));
        if (r < c.Before - 1 || r > c.Record) model.push_back(r);
      }
      t.Commit();
    }
    TServerLikeTransaction t(*Manager, false, nullptr);
    // The second delete finds the leaf among the transaction's changes.
    for (const int32_t r : {c.Before - 1, c.Before})
      ASSERT_TRUE(Tree().DeleteKey(&t, Key(keyOf(r)).data(), nullptr, TnxRefNr(r)));
    EXPECT_FALSE(Tree().DeleteKey(&t, Key(c.WrongKey).data(), nullptr, TnxRefNr(c.Record)));
    EXPECT_EQ(Tree().GetKeyCount(&t), 598);
    EXPECT_TRUE(Tree().DeleteKey(&t, Key(keyOf(c.Record)).data(), nullptr, TnxRefNr(c.Record)));
    t.Commit();
    EXPECT_EQ(CheckTree(), "");
    EXPECT_EQ(Refs(), model);
  }
}

TEST_F(BstarTreeTest, AUniqueIndexDeletesOnlyTheEntryOfTheGivenReference) {
  CreateIndexed("D", IntKeyDictionary(0));
  ASSERT_TRUE(Insert(5, 10));
  EXPECT_FALSE(Delete(5, 11));
  EXPECT_TRUE(Delete(5, 10));
  EXPECT_EQ(Root(), -1);
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 0);
  EXPECT_EQ(Tree().CreateHeaderAccess(nullptr, false, 0, 0, false)->GetNodeCount(), 0);
}

TEST_F(BstarTreeTest, GoldenRootLeaf) {
  CreateIndexed("G", IntKeyDictionary(0));
  const auto& sizes = Tree().Sizes();
  EXPECT_EQ(sizes.KeySize, 5u);
  EXPECT_EQ(sizes.LeafEntrySize, 13u);
  EXPECT_EQ(sizes.MaxLeaf, (4092u - 40) / 13);
  EXPECT_EQ(sizes.MaxInternal, (4092u - 44) / 9);
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint64_t number = t.TransactionNumber;
  ASSERT_TRUE(Tree().InsertKey(&t, Key(7).data(), nullptr, 42));
  t.Commit();
  const uint32_t root = uint32_t(Root());
  const auto b = ReadBlock(nullptr, root);
  uint8_t expected[40] = {'N', 'X', 'I', 'H'};
  Put32(expected + 4, root);
  std::memcpy(expected + 8, &number, 8);
  expected[20] = uint8_t(number), expected[21] = uint8_t(number >> 8);
  expected[22] = 0xEF, expected[23] = 0xBE;
  std::memset(expected + 24, 0xFF, 8);
  expected[32] = 155;  // the middle slot of 311
  expected[34] = 1;
  expected[36] = 2;
  EXPECT_EQ(Hex(b.data(), 40), Hex(expected, 40));
  const uint8_t* entry = b.data() + 40 + 155 * 13;
  EXPECT_EQ(Hex(entry, 5), Hex(Key(7).data(), 5));
  EXPECT_EQ(Hex(entry + 5, 8), "2A 00 00 00 00 00 00 00");
  // Every other content byte is 0.
  EXPECT_EQ(std::count(b.begin() + 40, b.end(), 0), ptrdiff_t(b.size() - 40 - 13 + std::count(entry, entry + 13, 0)));
}

TEST_F(BstarTreeTest, GoldenFirstSplit) {
  CreateIndexed("S", WideKeyDictionary({0}));
  for (int32_t k = 2; k <= 6; ++k) ASSERT_TRUE(Insert(k, 100 + k));
  ASSERT_TRUE(Insert(1, 101));
  const auto [l, n] = FirstSplitLeaves(3);
  const int32_t left = int32_t(Get32(l.data() + 4)), right = int32_t(Get32(n.data() + 4));
  // Split 2 (the slot was 0): the old leaf keeps 2 and 3, re-centred at
  // slot 1 for the 1 before them; the new one holds 4, 5 and 6 from slot 1.
  EXPECT_EQ(Hex(l.data() + 24, 16), LeafHeader(-1, right, 1, 3));
  EXPECT_EQ(Hex(n.data() + 24, 16), LeafHeader(left, -1, 1, 3));
  EXPECT_EQ(Get64(l.data() + 40 + 1 * 784 + 776), 101u);
  EXPECT_EQ(Get64(n.data() + 40 + 1 * 784 + 776), 104u);
  EXPECT_EQ(Get64(n.data() + 40 + 3 * 784 + 776), 106u);
  EXPECT_EQ(Refs(), (std::vector<int64_t>{101, 102, 103, 104, 105, 106}));
}

TEST_F(BstarTreeTest, GoldenAppendSplit) {
  CreateIndexed("S", WideKeyDictionary({0}));
  for (int32_t k = 1; k <= 6; ++k) ASSERT_TRUE(Insert(k, 100 + k));
  const auto [l, n] = FirstSplitLeaves(5);
  const int32_t left = int32_t(Get32(l.data() + 4)), right = int32_t(Get32(n.data() + 4));
  // 6 goes past the end of the last leaf: the full leaf keeps 1..5 from
  // slot 0 and the new one starts with 6 at slot 0.
  EXPECT_EQ(Hex(l.data() + 24, 16), LeafHeader(-1, right, 0, 5));
  EXPECT_EQ(Hex(n.data() + 24, 16), LeafHeader(left, -1, 0, 1));
  EXPECT_EQ(Get64(l.data() + 40 + 4 * 784 + 776), 105u);
  EXPECT_EQ(Get64(n.data() + 40 + 776), 106u);
  EXPECT_EQ(Refs(), (std::vector<int64_t>{101, 102, 103, 104, 105, 106}));
  // Ascending keys fill every leaf but the last; deleting from that one
  // takes entries back from the full leaf before it, then merges.
  for (int32_t k = 7; k <= 23; ++k) ASSERT_TRUE(Insert(k, 100 + k));
  EXPECT_EQ(Tree().CreateHeaderAccess(nullptr, false, 0, 0, false)->GetNodeCount(), 6);
  EXPECT_EQ(CheckTree(), "");
  for (int32_t k = 23; k >= 21; --k) ASSERT_TRUE(Delete(k, 100 + k));
  EXPECT_EQ(CheckTree(), "");
  EXPECT_EQ(Tree().CreateHeaderAccess(nullptr, false, 0, 0, false)->GetNodeCount(), 5);
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 20);
}

// The last leaf may hold a single key (ascending keys leave the leaf before
// it full). Emptied while that leaf is just over half full, the two leaves
// become one: shared out, each would keep a quarter of a leaf.
TEST_F(BstarTreeTest, EmptyingTheLastLeafBesideALeafJustOverHalfLeavesNoLeafUnderHalf) {
  CreateIndexed("S", IntKeyDictionary(0));
  const int32_t M = int32_t(Tree().Sizes().MaxLeaf);
  ASSERT_GE(M, 16);
  for (int32_t k = 1; k <= M + 1; ++k) ASSERT_TRUE(Insert(k, k));
  const int32_t kept = (M + 1) / 2 + 1;
  for (int32_t k = 1; k <= M - kept; ++k) ASSERT_TRUE(Delete(k, k));
  ASSERT_EQ(CheckTree(), "");
  ASSERT_TRUE(Delete(M + 1, M + 1));
  EXPECT_EQ(CheckTree(), "");
  EXPECT_EQ(Tree().GetKeyCount(nullptr), kept);
  std::vector<int64_t> refs;
  for (int32_t k = M - kept + 1; k <= M; ++k) refs.push_back(k);
  EXPECT_EQ(Refs(), refs);
}

TEST(BstarTreeSizes, KeysAbove32BytesRoundUpToFour) {
  struct TCase {
    int64_t Length;
    uint32_t Size;
  } cases[] = {{5, 5}, {30, 30}, {32, 32}, {33, 36}, {36, 36}, {773, 776}};
  for (const TCase& c : cases)
    EXPECT_EQ(TnxBstarTreeSizes::Compute(c.Length, false, false, 4092).KeySize, c.Size) << c.Length;
  const auto dups = TnxBstarTreeSizes::Compute(4, true, false, 4092);
  EXPECT_EQ(dups.LeafEntrySize, 12u);
  EXPECT_EQ(dups.InternalEntrySize, 16u);
  EXPECT_EQ(dups.MaxLeaf, (4092u - 40) / 12);
  const auto ref = TnxBstarTreeSizes::Compute(8, false, true, 4092);
  EXPECT_EQ(ref.LeafEntrySize, 8u);
}

class BstarTreeSizingTest : public ::testing::Test, public TIndexHarness {};

TEST_F(BstarTreeSizingTest, ALongKeyRaisesTheBlockSizeUpTo64KB) {
  struct TCase {
    int32_t Units;
    std::string Outcome;
  } cases[] = {
      {700, "code 0"},
      {1100, "code 1"},  // four internal entries need more than 4092 bytes
      {16000, "code 4"},
      {17000, "15494 Maximum key size has been exceeded. Index: #0 Big"},
  };
  for (const TCase& c : cases) {
    auto d = NewServerDictionary();
    d->FieldsDescriptor().AddField("S", "", nxtNullString, c.Units, 0, false);
    auto& indices = d->EnsureIndicesDescriptor();
    indices.RemoveIndex(0);
    static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("Big", 0, 2, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
        .AddKeyField(1);
    std::string outcome = FailureOf([&] { d->CheckValid(true); });
    if (outcome == "no error")
      outcome = "code " + std::to_string(d->FilesDescriptor().File(0).BlockSizeIndex());
    EXPECT_EQ(outcome, c.Outcome) << c.Units;
  }
}

TEST_F(BstarTreeTest, AChangedKeyLengthIsRefusedOnOpen) {
  CreateIndexed("L", IntKeyDictionary(0));
  ASSERT_TRUE(Insert(1, 1));
  auto header = Access->OpenHeader(nullptr, false);
  const auto& indices = dynamic_cast<TnxSimpleIndicesEngine&>(*Indices);
  const uint32_t block = Get32(header->HeaderImage() + indices.SectionOffset(0));
  header.reset();
  Patch(block, nxihKeyLengths, {6, 0});
  Indices.reset();
  EXPECT_EQ(CodeOf([&] { ReopenIndexed("L"); }), "8961");
  Patch(block, nxihKeyLengths, {5, 0});
  EXPECT_EQ(CodeOf([&] { ReopenIndexed("L"); }), "no error");
  EXPECT_EQ(Refs(), (std::vector<int64_t>{1}));
}

// ---------------------------------------------------------------- damage

class BstarTreeDamageTest : public BstarTreeTest {
public:
  // 40 entries over five-entry leaves: a root, internal nodes and leaves.
  void Build() {
    CreateIndexed("X", WideKeyDictionary({0}));
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = 0; k < 40; ++k) ASSERT_TRUE(Tree().InsertKey(&t, Key(k * 2).data(), nullptr, TnxRefNr(k)));
    t.Commit();
    ASSERT_EQ(CheckTree(), "");
  }
  uint32_t FirstChild(uint32_t node) { return Get32(ReadBlock(nullptr, node).data() + 40); }
  std::string InsertCode(int32_t k) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    return CodeOf([&] { Tree().InsertKey(&t, Key(k).data(), nullptr, 999); });
  }
  std::string SearchCode(int32_t k) {
    auto path = Tree().CreateIndexPath();
    return CodeOf([&] { Tree().FindKey(nullptr, Key(k).data(), nullptr, 0, path.get(), 0, 0, 0); });
  }
};

TEST_F(BstarTreeDamageTest, DamagedNodesAreCorruptIndexNotACrash) {
  struct TCase {
    const char* What;
    std::function<void(BstarTreeDamageTest&)> Damage;
    int32_t Key;
    // The damage met by a search for the key (not found), not an insert.
    bool Search = false;
  };
  const std::vector<TCase> cases = {
      {"kind 3", [](BstarTreeDamageTest& h) { h.Patch(uint32_t(h.Root()), 36, {3}); }, 1},
      {"internal count above the maximum",
       [](BstarTreeDamageTest& h) { h.Patch(uint32_t(h.Root()), 34, {6, 0}); }, 1},
      {"leaf window past the block",
       [](BstarTreeDamageTest& h) {
         uint32_t n = uint32_t(h.Root());
         while (h.ReadBlock(nullptr, n)[36] == 1) n = h.FirstChild(n);
         h.Patch(n, 32, {3, 0});
       },
       1},
      {"child pointing back at the root",
       [](BstarTreeDamageTest& h) {
         std::vector<uint8_t> root(4);
         Put32(root.data(), uint32_t(h.Root()));
         h.Patch(h.FirstChild(uint32_t(h.Root())), 40, root);
       },
       1},
      {"a next leaf not pointing back",
       [](BstarTreeDamageTest& h) {
         uint32_t n = uint32_t(h.Root());
         while (h.ReadBlock(nullptr, n)[36] == 1) n = h.FirstChild(n);
         // The first leaf is full after a split or not: make it full and
         // break the back link of the one after it.
         const auto leaf = h.ReadBlock(nullptr, n);
         const uint32_t next = Get32(leaf.data() + 28);
         h.Patch(next, 24, {0x7F, 0, 0, 0});
         // Odd keys from the smallest land in the first leaf, whichever run
         // of the test this is.
         for (int32_t odd = 1; odd < 80 && h.ReadBlock(nullptr, n)[34] < 5;) {
           TServerLikeTransaction t(*h.Manager, false, nullptr);
           h.Tree().InsertKey(&t, h.Key(odd).data(), nullptr, 500);
           odd += 2;
           t.Commit();
         }
       },
       -1},
      {"an empty leaf",
       [](BstarTreeDamageTest& h) {
         uint32_t n = uint32_t(h.Root());
         while (h.ReadBlock(nullptr, n)[36] == 1) n = h.FirstChild(n);
         h.Patch(n, 32, {0, 0, 0, 0});
       },
       1, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Build();
    c.Damage(*this);
    EXPECT_EQ(c.Search ? SearchCode(c.Key) : InsertCode(c.Key), "8965");
  }
}

TEST_F(BstarTreeDamageTest, EmptyingRefusesMoreNodesThanTheHeaderCounts) {
  Build();
  TServerLikeTransaction t(*Manager, false, nullptr);
  Tree().CreateHeaderAccess(&t, true, 0, 0, true)->SetNodeCount(3);
  EXPECT_EQ(CodeOf([&] { Tree().EmptyIndex(&t); }), "8965");
  t.Rollback();
  TServerLikeTransaction u(*Manager, false, nullptr);
  Tree().EmptyIndex(&u);
  EXPECT_EQ(Tree().GetKeyCount(&u), 0);
  u.Commit();
  EXPECT_EQ(Root(), -1);
  EXPECT_TRUE(Insert(3, 3));
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 1);
}

TEST_F(BstarTreeDamageTest, ABadBlockNumberOrAForeignBlockHasItsFetchCode) {
  Build();
  std::vector<uint8_t> bad(4);
  Put32(bad.data(), 900000);
  Patch(uint32_t(Root()), 40, bad);
  EXPECT_EQ(InsertCode(1), "15409");
  Build();
  Patch(FirstChild(uint32_t(Root())), 0, {'N', 'X', 'S', 'H'});
  EXPECT_EQ(InsertCode(1), "15424");
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

using namespace nxtest;

std::vector<uint8_t> WideKey(TIndexHarness& h, int32_t k) {
  auto& engine = *h.Tree().KeyEngine;
  std::vector<uint8_t> key(engine.KeyLength());
  EXPECT_EQ(engine.BuildKey(RecordOf(*h.Dict, k).data(), key.data(), true, 0), 0);
  return key;
}

// A wide-key table (five entries a node) holding keys 0, 2, .. 38 (ref =
// key), durable on the disk, opened.
void MakeDurableTree(TIndexHarness& h) {
  h.CreateIndexed("C", WideKeyDictionary({0}));
  TServerLikeTransaction t(*h.Manager, false, nullptr);
  for (int32_t k = 0; k < 40; k += 2)
    ASSERT_TRUE(h.Tree().InsertKey(&t, WideKey(h, k).data(), nullptr, TnxRefNr(k)));
  t.Commit();
  h.CloseIndexed();
  const int fd = h.Disk.Open("/db/C.nx1", O_RDWR, 0644);
  h.Disk.FDataSync(fd);
  h.Disk.Close(fd);
  h.Disk.SyncFolder("/db");
  h.ReopenIndexed("C");
}

std::vector<int64_t> Evens() {
  std::vector<int64_t> refs;
  for (int64_t k = 0; k < 40; k += 2) refs.push_back(k);
  return refs;
}

// A transaction with a rollback journal in "/db".
class TIndexJournaledTransaction : public TnxBaseTransaction {
public:
  TIndexJournaledTransaction(TnxBufferManager& bm, InxFileSystem& fs)
      : TnxBaseTransaction(bm, false, nullptr) {
    Journal = nxClassOf<Tnx1xRollbackJournalEngine>().Create(
        "/db/" + std::to_string(bm.GetLastLSN() + 1) + ".n$2", fs);
  }
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// Odd keys 1 .. 19 in (splits), evens 20 .. 38 out (merges).
bool RunTreeCrashWorkload(TIndexHarness& h) {
  try {
    TIndexJournaledTransaction t(*h.Manager, h.Fs);
    for (int32_t k = 1; k < 20; k += 2) h.Tree().InsertKey(&t, WideKey(h, k).data(), nullptr, TnxRefNr(k));
    for (int32_t k = 20; k < 40; k += 2) h.Tree().DeleteKey(&t, WideKey(h, k).data(), nullptr, TnxRefNr(k));
    t.Commit();
    return true;
  } catch (const EnxBaseException&) {
    return false;  // the process died here
  }
}

std::vector<int64_t> AfterWorkload() {
  std::vector<int64_t> refs;
  for (int64_t k = 0; k < 20; ++k) refs.push_back(k);
  return refs;
}

TEST(BstarTreeCrash, AJournaledCommitReopensToExactlyTheOldOrTheNewTree) {
  int64_t total;
  {
    TIndexHarness h;
    MakeDurableTree(h);
    const int64_t before = h.Fs.MutationCount();
    ASSERT_TRUE(RunTreeCrashWorkload(h));
    total = h.Fs.MutationCount() - before;
    EXPECT_EQ(TreeRefs(h), AfterWorkload());
  }
  const uint64_t seed = TestSeed(20261213);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  int all = 0, none = 0;
  for (int keepPart = 0; keepPart < 2; ++keepPart)
    for (int64_t k = 1; k <= total + 1; ++k) {
      SCOPED_TRACE("crash at call " + std::to_string(k) + (keepPart ? ", part kept" : ""));
      TIndexHarness h;
      MakeDurableTree(h);
      h.Fs.DieAtMutation(k);
      const bool committed = RunTreeCrashWorkload(h);
      h.CloseIndexed();
      h.Disk.Crash(keepPart ? std::optional<uint64_t>(seed + uint64_t(k)) : std::nullopt);
      h.Fs.DieAtMutation(0);
      nxClassOf<Tnx1xRollbackJournalEngine>().RecoverJournals("alias", "/db", h.Disk);
      ASSERT_EQ(CodeOf([&] { h.ReopenIndexed("C"); }), "no error");
      const auto refs = TreeRefs(h);
      if (refs == AfterWorkload()) {
        ++all;
      } else {
        EXPECT_FALSE(committed);
        EXPECT_EQ(refs, Evens());
        ++none;
      }
    }
  EXPECT_GT(all, 0);
  EXPECT_GT(none, 0);
}

TEST(BstarTreeFaults, AReadErrorMidChangeMarksTheTransactionAndARollbackRestoresTheTree) {
  TIndexHarness h;
  MakeDurableTree(h);
  int failed = 0;
  for (int32_t nth = 1; nth < 200; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth));
    h.ReopenIndexed("C");  // an empty cache: every node is read again
    h.Fs.AddFault({TnxFsCall::Read, "C.nx1", nth});
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    const std::string outcome = FailureOf([&] {
      for (int32_t k = 1; k < 30; k += 2)
        ASSERT_EQ(h.Indices->InsertRecordKeys(&t, RecordOf(*h.Dict, k).data(), nullptr, TnxRefNr(k)), 0);
    });
    h.Fs.ClearFaults();
    if (outcome == "no error") {
      t.Rollback();
      break;
    }
    ++failed;
    EXPECT_NE(t.GetCommitError(), 0);
    t.Rollback();
    EXPECT_EQ(TreeRefs(h), Evens());
  }
  EXPECT_GT(failed, 2);
}

TEST(BstarTreeThreads, SnapshotReadersSeeSoundTreesWhileAWriterSplitsAndMerges) {
  TIndexHarness h;
  h.CreateIndexed("T", WideKeyDictionary({2}));
  const uint64_t seed = TestSeed(77);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::set<std::pair<int32_t, int64_t>> model;
  std::vector<size_t> committedSizes{0};
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, failures{0};
  std::mutex sizesLock;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        TServerLikeTransaction snapshot(*h.Manager, true, nullptr);
        TTreeChecker checker(h, &snapshot, 0);
        std::vector<TTreeEntry> entries;
        const std::string error = checker.Check(entries);
        bool known;
        {
          std::lock_guard lock(sizesLock);
          known = std::find(committedSizes.begin(), committedSizes.end(), entries.size()) !=
                  committedSizes.end();
        }
        if (!error.empty() || !known) ++failures;
        ++reads;
      }
    });
  const int rounds = LongRun() ? 300 : 40;
  for (int round = 0; round < rounds; ++round) {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    const bool grow = (round / 10) % 2 == 0;
    for (int i = 0; i < 12; ++i) {
      if (grow || model.empty() || rng() % 4 == 0) {
        const int32_t k = int32_t(rng() % 200);
        const int64_t ref = int64_t(rng() % 3) + 1;
        if (h.Tree().InsertKey(&t, WideKey(h, k).data(), nullptr, TnxRefNr(ref))) model.insert({k, ref});
      } else {
        auto it = model.begin();
        std::advance(it, long(rng() % model.size()));
        ASSERT_TRUE(h.Tree().DeleteKey(&t, WideKey(h, it->first).data(), nullptr, TnxRefNr(it->second)));
        model.erase(it);
      }
    }
    {
      std::lock_guard lock(sizesLock);
      committedSizes.push_back(model.size());
    }
    t.Commit();
  }
  const int seen = reads.load();
  while (reads.load() < seen + 4) std::this_thread::yield();
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(TreeRefs(h).size(), model.size());
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

using namespace nxtest;

TEST(BstarTreeReferenceKey, TheSequentialAccessIndexKeepsReferencesInOrder) {
  TIndexHarness h;
  h.CreateIndexed("Q", NewServerDictionary());
  ASSERT_TRUE(h.Tree().IsRefKey);
  EXPECT_EQ(h.Tree().Sizes().LeafEntrySize, 8u);
  std::vector<uint8_t> record(size_t(h.Dict->FieldsDescriptor().GetRecordLength()));
  h.Dict->FieldsDescriptor().InitRecord(record.data());
  std::mt19937_64 rng(TestSeed(5));
  std::set<int64_t> model;
  TServerLikeTransaction t(*h.Manager, false, nullptr);
  for (int i = 0; i < 3000; ++i) {
    const int64_t ref = int64_t(rng() % 100000) + 1;
    const TnxResult r = h.Indices->InsertRecordKeys(&t, record.data(), nullptr, TnxRefNr(ref));
    ASSERT_EQ(r, model.insert(ref).second ? 0 : DBIERR_KEYVIOL);
  }
  for (auto it = model.begin(); it != model.end();) {
    if (rng() % 3) {
      ++it;
      continue;
    }
    ASSERT_EQ(h.Indices->DeleteRecordKeys(&t, record.data(), nullptr, TnxRefNr(*it)), 0);
    it = model.erase(it);
  }
  t.Commit();
  EXPECT_EQ(TreeRefs(h), std::vector<int64_t>(model.begin(), model.end()));
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

using namespace nxtest;

// ------------------------------------------------------- scans and numbers

// Records with K = 10, 20, .. 10 * count in a table with a unique index
// over K; a record's reference is kept by its K.
class BstarTreeScanTest : public BstarTreeTest {
public:
  void Build(int32_t count = 1000) {
    CreateIndexed("S", IntKeyDictionary(0), true);
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t i = 1; i <= count; ++i) ASSERT_NO_FATAL_FAILURE(InsertKeyed(t, i * 10));
    t.Commit();
  }
  // A record of key K with its index keys, its reference to *refNr.
  void InsertKeyed(TServerLikeTransaction& t, int32_t k, TnxRefNr* refNr = nullptr) {
    const auto record = RecordOf(*Dict, k);
    TnxRefNr ref = 0;
    Records->InsertRecord(&t, ref, record.data());
    ASSERT_EQ(Indices->InsertRecordKeys(&t, record.data(), nullptr, ref), 0);
    KOf[ref] = k;
    if (refNr) *refNr = ref;
  }
  int32_t KOfRecord(const uint8_t* record) {
    Variant v;
    Dict->FieldsDescriptor().GetFieldValue(record, 1, v);
    return v.AsInteger();
  }
  TnxIndexRangeBound Bound(const std::vector<uint8_t>& key, bool exclusive) {
    return {key.data(), 0, 0, uint8_t(exclusive), 1};
  }

  // What a scan handed over, and where it stops.
  struct TScan {
    BstarTreeScanTest* Test;
    std::vector<int32_t> Keys;     // K of each record handed over
    std::vector<TnxRefNr> Refs;    // ... and its reference
    int32_t StopAtRecord = -1;     // the record callback answers 1 there
    TnxRefNr StopAtRef = 0;        // ... and at this reference
    int32_t SkipKeyEvery = 0;      // the key callback answers 1 for multiples
    int32_t StopAtKey = -1;        // ... and 2 there
    std::function<void()> OnRecord;

    static uint8_t Record(void* userData, void* value, const uint8_t* record, TnxRefNr refNr) {
      auto& self = *static_cast<TScan*>(userData);
      EXPECT_EQ(value, &self);
      const int32_t k = self.Test->KOfRecord(record);
      EXPECT_EQ(self.Test->KOf[refNr], k);
      self.Keys.push_back(k);
      self.Refs.push_back(refNr);
      if (self.OnRecord) self.OnRecord();
      return k == self.StopAtRecord || refNr == self.StopAtRef ? 1 : 0;
    }
    static uint8_t Key(void* userData, const void*, TnxRefNr refNr) {
      auto& self = *static_cast<TScan*>(userData);
      const int32_t k = self.Test->KOf[refNr];
      if (k == self.StopAtKey) return 2;
      return self.SkipKeyEvery && k % self.SkipKeyEvery == 0 ? 1 : 0;
    }
  };

  std::vector<int32_t> Scan(bool forwards, const TnxIndexRangeBound* start,
                            const TnxIndexRangeBound* end, TScan& scan,
                            TnxBaseIndexPath& path, TnxBaseFilterEngine* recordFilter = nullptr,
                            bool withBuffer = false, TnxBaseTransaction* t = nullptr) {
    scan.Test = this;
    std::vector<uint8_t> buffer(size_t(Dict->FieldsDescriptor().GetRecordLength()));
    const bool keyCallback = scan.SkipKeyEvery || scan.StopAtKey >= 0;
    auto call = forwards ? &TnxBaseIndexEngine::FindNextMatching : &TnxBaseIndexEngine::FindPriorMatching;
    (Tree().*call)(t, &path, nullptr, recordFilter, start, end, &scan, &TScan::Record, &scan,
                   keyCallback ? &TScan::Key : nullptr, &scan, withBuffer ? buffer.data() : nullptr);
    return scan.Keys;
  }

  std::map<TnxRefNr, int32_t> KOf;
};

std::vector<int32_t> Tens(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t k = from; from <= to ? k <= to : k >= to; k += from <= to ? 10 : -10) v.push_back(k);
  return v;
}

TEST_F(BstarTreeScanTest, ScanBoundsBothWays) {
  Build();
  struct TCase {
    int32_t Start;  // -1: none
    bool StartExclusive;
    int32_t End;
    bool EndExclusive;
    int32_t From, To;  // expected K range forwards; From > To: empty
  } cases[] = {
      {-1, false, -1, false, 10, 10000},  {100, false, 200, false, 100, 200},
      {100, true, 200, true, 110, 190},   {105, false, 195, false, 110, 190},
      {105, true, 195, true, 110, 190},   {200, false, 100, false, 1, 0},
      {200, false, 200, true, 1, 0},      {200, true, 200, false, 1, 0},
      {200, false, 200, false, 200, 200}, {-1, false, 30, true, 10, 20},
      {10000, false, -1, false, 10000, 10000}, {10000, true, -1, false, 1, 0},
      {-1, false, 5, false, 1, 0},        {3000, false, 99999, false, 3000, 10000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Start) + (c.StartExclusive ? "(" : "[") + " .. " +
                 std::to_string(c.End) + (c.EndExclusive ? ")" : "]"));
    const auto startKey = Key(c.Start), endKey = Key(c.End);
    const auto start = Bound(startKey, c.StartExclusive), end = Bound(endKey, c.EndExclusive);
    const TnxIndexRangeBound* s = c.Start >= 0 ? &start : nullptr;
    const TnxIndexRangeBound* e = c.End >= 0 ? &end : nullptr;
    const auto expected = c.From <= c.To ? Tens(c.From, c.To) : std::vector<int32_t>{};
    auto path = Tree().CreateIndexPath();
    TScan forwards;
    EXPECT_EQ(Scan(true, s, e, forwards, *path), expected);
    EXPECT_TRUE(path->IsAtEnd());
    TScan backwards;
    EXPECT_EQ(Scan(false, s, e, backwards, *path),
              std::vector<int32_t>(expected.rbegin(), expected.rend()));
    EXPECT_TRUE(path->IsAtBegin());
    uint32_t count = 0;
    ASSERT_EQ(Tree().CountKeysInRange(nullptr, s, false, count, e), 0);
    EXPECT_NEAR(double(count), double(expected.size()), 0.15 * double(expected.size()) + 3);
    ASSERT_EQ(Tree().CountKeysInRange(nullptr, e, true, count, s), 0);
    EXPECT_NEAR(double(count), double(expected.size()), 0.15 * double(expected.size()) + 3);
  }
}

// Both bounds one key of the unique index: its record or none, both ways,
// at every place of the tree (leaf edges among them), inside the
// transaction that changed the leaves, and through one path whose tree
// grew since its last scan.
TEST_F(BstarTreeScanTest, AnEqualityRangeOfAUniqueKeyGivesItsOneRecordOrNone) {
  Build();
  auto path = Tree().CreateIndexPath();
  const auto scanBothWays = [&](int32_t k, const std::vector<int32_t>& expected,
                                TnxBaseTransaction* t = nullptr) {
    SCOPED_TRACE(k);
    const auto startKey = Key(k), endKey = Key(k);
    const auto start = Bound(startKey, false), end = Bound(endKey, false);
    TScan forwards;
    EXPECT_EQ(Scan(true, &start, &end, forwards, *path, nullptr, false, t), expected);
    EXPECT_TRUE(path->IsAtEnd());
    TScan backwards;
    EXPECT_EQ(Scan(false, &start, &end, backwards, *path, nullptr, true, t), expected);
    EXPECT_TRUE(path->IsAtBegin());
  };
  for (int32_t k = 0; k <= 10010; k += 5)
    scanBothWays(k, k % 10 == 0 && k >= 10 && k <= 10000 ? std::vector<int32_t>{k}
                                                          : std::vector<int32_t>{});
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = 5; k <= 20005; k += 10) {
      ASSERT_NO_FATAL_FAILURE(InsertKeyed(t, k));
      // The leaf just changed, seen by its own transaction.
      if (k % 1000 == 5) scanBothWays(k, {k}, &t);
    }
    t.Commit();
  }
  for (int32_t k : {5, 10, 5005, 10000, 10005, 15005, 20005}) scanBothWays(k, {k});
  for (int32_t k : {0, 10010, 20010}) scanBothWays(k, {});
}

// A whole key through FindEqualKey gives what its equality range gives,
// both ways, at every place of the tree: its records, and the path left
// where the range walk leaves it (past the range, or on the record where
// the callback stops); an index with duplicates walks the run.
// HoldsEqualKey tells whether the range has an entry.
TEST_F(BstarTreeScanTest, AnEqualKeyGivesWhatItsEqualityRangeGives) {
  for (const uint8_t mode : {nxIndexUnique, nxIndexDuplicates}) {
    SCOPED_TRACE(int(mode));
    KOf.clear();
    CreateIndexed("E", IntKeyDictionary(mode), true);
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (int32_t i = 1; i <= 600; ++i)
        for (int32_t copy = 0; copy < (mode == nxIndexDuplicates && i % 3 == 0 ? 3 : 1); ++copy)
          ASSERT_NO_FATAL_FAILURE(InsertKeyed(t, i * 10));
      t.Commit();
    }
    auto rangePath = Tree().CreateIndexPath();
    auto keyPath = Tree().CreateIndexPath();
    for (int32_t k = 0; k <= 6010; k += 5)
      for (const bool forwards : {true, false})
        for (const int32_t stopAt : {-1, k}) {
          SCOPED_TRACE(std::to_string(k) + (forwards ? " forwards" : " backwards") +
                       (stopAt < 0 ? "" : " stopping"));
          const auto key = Key(k);
          const TnxIndexRangeBound bound = Bound(key, false);
          TScan byRange;
          byRange.StopAtRecord = stopAt;
          const std::vector<int32_t> expected = Scan(forwards, &bound, &bound, byRange, *rangePath);
          TScan byKey;
          byKey.Test = this;
          byKey.StopAtRecord = stopAt;
          Tree().FindEqualKey(nullptr, keyPath.get(), bound, !forwards, &byKey, &TScan::Record,
                              &byKey);
          EXPECT_EQ(byKey.Keys, expected);
          if (forwards && stopAt < 0) {
            // Told from the index alone, the path left past the range.
            auto heldPath = Tree().CreateIndexPath();
            EXPECT_EQ(Tree().HoldsEqualKey(nullptr, heldPath.get(), bound), !expected.empty());
            EXPECT_TRUE(heldPath->IsAtEnd());
            // The walk every engine has, which the search falls back on.
            EXPECT_EQ(Tree().TnxBaseIndexEngine::HoldsEqualKey(nullptr, heldPath.get(), bound),
                      !expected.empty());
            EXPECT_TRUE(heldPath->IsAtEnd());
          }
          ASSERT_EQ(keyPath->Position, rangePath->Position);
          EXPECT_EQ(keyPath->RefNr, rangePath->RefNr);
          if (keyPath->IsOnRecord()) {
            // Stepping on from there goes where it goes from the range's place.
            const bool more = Tree().NextKey(nullptr, keyPath.get(), nullptr);
            EXPECT_EQ(Tree().NextKey(nullptr, rangePath.get(), nullptr), more);
            if (more) {
              EXPECT_EQ(KOf[keyPath->RefNr], KOf[rangePath->RefNr]);
            }
          }
        }
  }
}

// Keys of a unique index spread unevenly (a dense run, clusters, wide
// gaps, both ends of the type) through several levels: each is found by its
// equal key with its record and each value beside it finds none, through
// one path asked in key order both ways. A record changed or deleted
// between two lookups through that path is seen as it is now.
TEST_F(BstarTreeScanTest, UnevenlySpreadUniqueKeysAreEachFoundByTheirEqualKey) {
  CreateIndexed("U", IntKeyDictionary(nxIndexUnique), true);
  std::set<int32_t> keys = {INT32_MIN + 1, INT32_MIN + 2, -1000000007, -5, 0,
                            1000000007,    INT32_MAX - 1, INT32_MAX};
  for (int32_t i = 1; i <= 700; ++i) keys.insert(i);
  for (int32_t i = 1; i <= 300; ++i) keys.insert(i * i * 97);
  for (int32_t i = 0; i < 40; ++i) keys.insert(2000000000 + i * 3);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (const int32_t k : keys) ASSERT_NO_FATAL_FAILURE(InsertKeyed(t, k));
    t.Commit();
  }
  std::vector<int32_t> asked;
  for (const int32_t k : keys)
    for (const int64_t near : {int64_t(k) - 1, int64_t(k), int64_t(k) + 1})
      if (near > INT32_MIN && near <= INT32_MAX) asked.push_back(int32_t(near));
  auto path = Tree().CreateIndexPath();
  const auto lookUp = [&](int32_t k, bool forwards) {
    const auto key = Key(k);
    TScan scan;
    scan.Test = this;
    Tree().FindEqualKey(nullptr, path.get(), Bound(key, false), !forwards, &scan, &TScan::Record,
                        &scan);
    return scan.Keys;
  };
  for (const bool forwards : {true, false}) {
    if (!forwards) std::reverse(asked.begin(), asked.end());
    for (const int32_t k : asked) {
      SCOPED_TRACE(std::to_string(k) + (forwards ? " forwards" : " backwards"));
      EXPECT_EQ(lookUp(k, forwards),
                keys.count(k) ? std::vector<int32_t>{k} : std::vector<int32_t>{});
    }
  }
  // Records 3 and 5 share a data block with 4, whose block the path kept.
  TnxRefNr ref3 = 0, ref5 = 0;
  for (const auto& [ref, k] : KOf) {
    if (k == 3) ref3 = ref;
    if (k == 5) ref5 = ref;
  }
  ASSERT_EQ(nxRefNrBlock(ref3), nxRefNrBlock(ref5));
  ASSERT_EQ(lookUp(4, true), std::vector<int32_t>{4});
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    Records->DeleteRecord(&t, ref5);
    const auto record = RecordOf(*Dict, 33);
    std::vector<uint8_t> old(record.size());
    Records->UpdateRecord(&t, record.data(), old.data(), ref3);
    t.Commit();
  }
  KOf[ref3] = 33;
  TScan scan;
  scan.Test = this;
  const auto key3 = Key(3);
  Tree().FindEqualKey(nullptr, path.get(), Bound(key3, false), false, &scan, &TScan::Record, &scan);
  EXPECT_EQ(scan.Keys, std::vector<int32_t>{33});
  const auto key5 = Key(5);
  EXPECT_THROW(Tree().FindEqualKey(nullptr, path.get(), Bound(key5, false), false, &scan,
                                   &TScan::Record, &scan),
               EnxBaseException);
}

// Both bounds one key of an index with duplicates: the key's whole run in
// reference order (backwards reversed), whether the bounds share their
// bytes or not, as a range of two other keys around it gives it; runs of
// one entry to hundreds, at leaf edges and across leaves; a callback that
// stops leaves the path on its entry, from where a step goes on along the
// run.
TEST_F(BstarTreeScanTest, AnEqualityRangeOfDuplicateKeysGivesTheirWholeRun) {
  CreateIndexed("D", IntKeyDictionary(nxIndexDuplicates), true);
  std::map<int32_t, std::vector<TnxRefNr>> runs;
  {
    // Round by round, each key takes one more copy while its run lasts:
    // the references of one run are spread.
    const auto copies = [](int32_t i) { return i == 150 ? 700 : i % 7 == 0 ? 0 : 1 + i * 5 % 9; };
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t round = 0; round < 700; ++round)
      for (int32_t i = 1; i <= 300; ++i) {
        if (round >= copies(i)) continue;
        TnxRefNr refNr = 0;
        ASSERT_NO_FATAL_FAILURE(InsertKeyed(t, i * 10, &refNr));
        runs[i * 10].push_back(refNr);
      }
    t.Commit();
  }
  ASSERT_EQ(CheckTree(), "");
  auto path = Tree().CreateIndexPath();
  auto around = Tree().CreateIndexPath();
  for (int32_t k = 0; k <= 3010; k += 5) {
    std::vector<TnxRefNr> run = runs.count(k) ? runs[k] : std::vector<TnxRefNr>{};
    std::sort(run.begin(), run.end());
    const auto key = Key(k), same = Key(k), below = Key(k - 5), above = Key(k + 5);
    const TnxIndexRangeBound bound = Bound(key, false), other = Bound(same, false);
    const TnxIndexRangeBound low = Bound(below, true), high = Bound(above, true);
    for (const bool forwards : {true, false}) {
      SCOPED_TRACE(std::to_string(k) + (forwards ? " forwards" : " backwards"));
      const std::vector<TnxRefNr> expected =
          forwards ? run : std::vector<TnxRefNr>(run.rbegin(), run.rend());
      TScan shared, apart, wider;
      Scan(forwards, &bound, &bound, shared, *path);
      EXPECT_EQ(shared.Refs, expected);
      EXPECT_TRUE(forwards ? path->IsAtEnd() : path->IsAtBegin());
      Scan(forwards, &bound, &other, apart, *path);
      EXPECT_EQ(apart.Refs, expected);
      Scan(forwards, &low, &high, wider, *around);
      EXPECT_EQ(wider.Refs, expected);
      if (expected.empty()) continue;
      // Stopped on an entry inside the run, the last one among them.
      for (const size_t at : {size_t(0), expected.size() / 2, expected.size() - 1}) {
        TScan stopping;
        stopping.StopAtRef = expected[at];
        Scan(forwards, &bound, &bound, stopping, *path);
        EXPECT_EQ(stopping.Refs, std::vector<TnxRefNr>(expected.begin(),
                                                       expected.begin() + std::ptrdiff_t(at) + 1));
        ASSERT_TRUE(path->IsOnRecord());
        EXPECT_EQ(path->RefNr, expected[at]);
        if (at + 1 < expected.size()) {
          ASSERT_TRUE(forwards ? Tree().NextKey(nullptr, path.get(), nullptr)
                               : Tree().PriorKey(nullptr, path.get(), nullptr));
          EXPECT_EQ(path->RefNr, expected[at + 1]);
        }
      }
    }
  }
}

TEST_F(BstarTreeScanTest, CallbacksStopOrSkipAndFiltersChoose) {
  Build(100);
  auto path = Tree().CreateIndexPath();
  {
    TScan scan;
    scan.StopAtKey = 150;
    EXPECT_EQ(Scan(true, nullptr, nullptr, scan, *path), Tens(10, 140));
    ASSERT_TRUE(path->IsOnRecord());
    EXPECT_EQ(KOf[path->RefNr], 150);
    // The path stays there: the next key is the following one.
    ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr));
    EXPECT_EQ(KOf[path->RefNr], 160);
  }
  {
    TScan scan;
    scan.SkipKeyEvery = 20;
    scan.StopAtRecord = 90;
    EXPECT_EQ(Scan(false, nullptr, nullptr, scan, *path), Tens(990, 90).size() ? [] {
      std::vector<int32_t> v;
      for (int32_t k = 990; k >= 90; k -= 20) v.push_back(k);
      return v;
    }() : std::vector<int32_t>{});
    EXPECT_EQ(KOf[path->RefNr], 90);
  }
  for (const bool withBuffer : {false, true}) {
    SCOPED_TRACE(withBuffer ? "read into a buffer" : "where the record engine holds it");
    TFunctionFilter thirds([this](const void* record) {
      return KOfRecord(static_cast<const uint8_t*>(record)) % 30 == 0;
    });
    TScan scan;
    std::vector<int32_t> expected;
    for (int32_t k = 30; k <= 1000; k += 30) expected.push_back(k);
    EXPECT_EQ(Scan(true, nullptr, nullptr, scan, *path, &thirds, withBuffer), expected);
  }
}

// A forward scan hands the record engine its references in runs: the
// record whose callback stops it, at any place in a run or a leaf and on
// the range's last entry too, is the last handed over, the path stands on
// it and the next key follows it.
TEST_F(BstarTreeScanTest, ARecordCallbackStopsTheScanOnItsRecord) {
  Build();
  for (int32_t stop = 10; stop <= 10000; stop += 10) {
    const int32_t start = stop - 10 * ((stop / 10 - 1) % 70);
    const int32_t end = stop / 10 % 3 == 0 ? stop : stop / 10 % 3 == 1 ? stop + 100 : -1;
    SCOPED_TRACE(std::to_string(start) + " .. " + std::to_string(end) + ", stop at " +
                 std::to_string(stop));
    const auto startKey = Key(start), endKey = Key(end);
    const auto startBound = Bound(startKey, false), endBound = Bound(endKey, false);
    auto path = Tree().CreateIndexPath();
    TScan scan;
    scan.StopAtRecord = stop;
    ASSERT_EQ(Scan(true, &startBound, end >= 0 ? &endBound : nullptr, scan, *path),
              Tens(start, stop));
    ASSERT_TRUE(path->IsOnRecord());
    ASSERT_EQ(KOf[path->RefNr], stop);
    const bool next = Tree().NextKey(nullptr, path.get(), nullptr);
    ASSERT_EQ(next, stop < 10000);
    if (!next) continue;
    ASSERT_EQ(KOf[path->RefNr], stop + 10);
  }
}

// A path that knows only its record gets its key from the record engine;
// without the record it has no place.
TEST_F(BstarTreeScanTest, APathWithoutKeyIsFoundByItsRecord) {
  Build(100);
  auto path = Tree().CreateIndexPath();
  ASSERT_TRUE(Tree().FindKey(nullptr, Key(500).data(), nullptr, 0, path.get(), 0, 0, 0));
  path->KeyValid = false;
  std::memset(path->Key, 0, Tree().KeyEngine->KeyLength());
  // The leaf changed: the path must be searched for by its key.
  ASSERT_TRUE(Insert(495, 5000));
  ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(KOf[path->RefNr], 510);
  ASSERT_TRUE(Tree().FindKey(nullptr, Key(600).data(), nullptr, 0, path.get(), 0, 0, 0));
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    ASSERT_EQ(Indices->DeleteRecordKeys(&t, RecordOf(*Dict, 600).data(), nullptr, path->RefNr), 0);
    Records->DeleteRecord(&t, path->RefNr);
    t.Commit();
  }
  path->KeyValid = false;
  Tree().ResyncPath(nullptr, path.get());
  EXPECT_FALSE(path->IsOnRecord());
  EXPECT_FALSE(path->IsOnCrack());
}

TEST_F(BstarTreeScanTest, ScansNeedARecordEngineAndHoldTheLevel) {
  CreateIndexed("N", IntKeyDictionary(0));
  auto path = Tree().CreateIndexPath();
  TScan scan;
  EXPECT_EQ(FailureOf([&] { Scan(true, nullptr, nullptr, scan, *path); }),
            "12289 Iterate requires a RecordEngine");
  TFunctionFilter none([](const void*) { return false; });
  uint32_t number = 0;
  EXPECT_EQ(FailureOf([&] {
              Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, &none, nullptr, nullptr);
            }),
            "12289 RecNoGet requires a RecordEngine if a filter is active");
  EXPECT_EQ(FailureOf([&] {
              Tree().SetToRecordNumber(nullptr, 1, false, nullptr, &none, nullptr, nullptr, path.get());
            }),
            "12289 RecNoSet requires a RecordEngine if a filter is active");

  path.reset();
  Build(20);
  path = Tree().CreateIndexPath();
  TServerLikeTransaction t(*Manager, false, nullptr);
  TScan held;
  int inUse = 0;
  held.OnRecord = [&] { inUse += t.IsCurrentLevelInUse(); };
  EXPECT_EQ(Scan(true, nullptr, nullptr, held, *path, nullptr, false, &t).size(), 20u);
  EXPECT_EQ(inUse, 20);
  EXPECT_FALSE(t.IsCurrentLevelInUse());
  // A scan that fails lets the level go too.
  TScan failing;
  failing.OnRecord = [] { throw EnxBaseIndexEngineException::CreateByCode(DBIERR_NOTSUPPORTED); };
  EXPECT_EQ(CodeOf([&] { Scan(true, nullptr, nullptr, failing, *path, nullptr, false, &t); }), "12289");
  EXPECT_FALSE(t.IsCurrentLevelInUse());
  t.Commit();
}

TEST_F(BstarTreeScanTest, APassedDeadlineEndsTheScanAtTheNextLeaf) {
  Build();  // four leaves
  nxStartOperationTimeout(1000, true);
  auto path = Tree().CreateIndexPath();
  TScan scan;
  scan.OnRecord = [&] {
    if (scan.Keys.size() == 5) Clock.Advance(2000);
  };
  const std::string failure = CodeOf([&] { Scan(true, nullptr, nullptr, scan, *path); });
  nxStartOperationTimeout(0, true);
  EXPECT_EQ(failure, "15461");
  // The first leaf was finished, nothing of the next handed over.
  const size_t firstLeaf = scan.Keys.size();
  EXPECT_GT(firstLeaf, 5u);
  EXPECT_LT(firstLeaf, 1000u);
  EXPECT_EQ(scan.Keys, Tens(10, int32_t(firstLeaf) * 10));
}

// The edges of record numbers: third entry, first after a start bound,
// 0 and one past the last.
TEST_F(BstarTreeTest, RecordNumberEdges) {
  CreateIndexed("E", IntKeyDictionary(0));
  for (int32_t k = 10; k <= 50; k += 10) ASSERT_TRUE(Insert(k, k / 10));
  auto path = Tree().CreateIndexPath();
  uint32_t number = 0;
  ASSERT_TRUE(Tree().FindKey(nullptr, Key(30).data(), nullptr, 0, path.get(), 0, 0, 0));
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), true, number, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(number, 3u);
  const auto k20 = Key(20), k40 = Key(40);
  const TnxIndexRangeBound after20{k20.data(), 0, 0, 1, 1}, to40{k40.data(), 0, 0, 0, 1};
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, nullptr, &after20, &to40), 0);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), true, number, nullptr, nullptr, &after20, &to40), 0);
  EXPECT_EQ(number, 2u);
  ASSERT_TRUE(Tree().FindKey(nullptr, Key(20).data(), nullptr, 0, path.get(), 0, 0, 0));
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, nullptr, &after20, &to40), DBIERR_BOF);
  ASSERT_TRUE(Tree().FindKey(nullptr, Key(50).data(), nullptr, 0, path.get(), 0, 0, 0));
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, nullptr, &after20, &to40), DBIERR_EOF);
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, path.get()), DBIERR_BOF);
  EXPECT_TRUE(path->IsAtBegin());
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 6, false, nullptr, nullptr, nullptr, nullptr, path.get()), DBIERR_EOF);
  EXPECT_TRUE(path->IsAtEnd());
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 2, false, nullptr, nullptr, &after20, &to40, path.get()), 0);
  EXPECT_EQ(path->RefNr, 4u);
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 3, false, nullptr, nullptr, &after20, &to40, path.get()), DBIERR_EOF);
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 2, true, nullptr, nullptr, &after20, &to40, path.get()), 0);
  EXPECT_EQ(path->RefNr, 3u);
  // A path at either end, or nowhere, has its position error.
  path->SetToEnd();
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, nullptr, nullptr, nullptr), DBIERR_EOF);
  path->Clear();
  EXPECT_EQ(Tree().GetRecordNumber(nullptr, path.get(), false, number, nullptr, nullptr, nullptr, nullptr), DBIERR_NOCURRREC);
  // An empty index.
  path.reset();
  CreateIndexed("V", IntKeyDictionary(0));
  auto empty = Tree().CreateIndexPath();
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 1, false, nullptr, nullptr, nullptr, nullptr, empty.get()), DBIERR_EOF);
  EXPECT_EQ(Tree().SetToRecordNumber(nullptr, 1, true, nullptr, nullptr, nullptr, nullptr, empty.get()), DBIERR_BOF);
  uint32_t count = 9;
  EXPECT_EQ(Tree().CountKeysInRange(nullptr, nullptr, false, count, nullptr), 0);
  EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------- loading

TEST_F(BstarTreeTest, TheLoaderRefusesWhatWouldBreakTheOrderOrTheMode) {
  struct TCase {
    uint8_t Mode;
    int32_t K1;
    int64_t R1;
    int32_t K2;
    int64_t R2;
    bool Taken;
  };
  const TCase cases[] = {
      {0, 10, 1, 20, 2, true},        {0, 20, 1, 10, 2, false},
      {0, 10, 1, 10, 2, false},       {1, kNull, 1, kNull, 2, true},
      {1, 10, 1, 10, 2, false},       {2, 10, 1, 10, 2, true},
      {2, 10, 2, 10, 1, false},       {2, 10, 1, 10, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.Mode) + " " + std::to_string(c.K2) + "/" +
                 std::to_string(c.R2));
    CreateIndexed("R", IntKeyDictionary(c.Mode));
    TServerLikeTransaction t(*Manager, false, nullptr);
    auto loader = Tree().CreateLoader(&t, 2);
    ASSERT_TRUE(loader->Add(Key(c.K1).data(), TnxRefNr(c.R1)));
    EXPECT_EQ(loader->Add(Key(c.K2).data(), TnxRefNr(c.R2)), c.Taken);
    if (!c.Taken) {
      // One entry short of the count announced.
      EXPECT_EQ(CodeOf([&] { loader->Finish(); }), "8965");
      loader.reset();
      t.Rollback();
      EXPECT_EQ(Refs(), std::vector<int64_t>{});
      continue;
    }
    loader->Finish();
    loader.reset();
    t.Commit();
    EXPECT_EQ(Refs(), (std::vector<int64_t>{c.R1, c.R2}));
  }
}

TEST_F(BstarTreeTest, TheLoaderTakesOnlyAnEmptyIndexAndTheCountItWasGiven) {
  CreateIndexed("C", IntKeyDictionary(0));
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    auto loader = Tree().CreateLoader(&t, 1);
    ASSERT_TRUE(loader->Add(Key(10).data(), 1));
    EXPECT_EQ(CodeOf([&] { loader->Add(Key(20).data(), 2); }), "8965");
    loader->Finish();
    loader.reset();
    t.Commit();
  }
  EXPECT_EQ(Refs(), std::vector<int64_t>{1});
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(CodeOf([&] { Tree().CreateLoader(&t, 1); }), "12289");
}

// A batch refuses the equal keys an insert would refuse (the later
// reference), before anything is written; what it takes loads in order.
TEST_F(BstarTreeTest, AKeyBatchRefusesTheEqualKeysTheModeRefuses) {
  struct TCase {
    uint8_t Mode;
    std::vector<int32_t> Ks;  // references 1, 2, ...
    int64_t Refused;          // 0: none
    std::vector<int64_t> Loaded;
  };
  const TCase cases[] = {
      {0, {30, 10, 20}, 0, {2, 3, 1}},
      {0, {20, 10, 20}, 3, {}},
      {1, {kNull, 5, kNull}, 0, {}},
      {1, {5, kNull, 5}, 3, {}},
      {2, {5, 5, 1}, 0, {3, 1, 2}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.Mode) + ", refused " + std::to_string(c.Refused));
    CreateIndexed("K", IntKeyDictionary(c.Mode));
    TnxIndexKeyBatch batch(Tree());
    for (size_t i = 0; i < c.Ks.size(); ++i) batch.Add(Key(c.Ks[i]).data(), TnxRefNr(i + 1));
    batch.Sort();
    const size_t at = batch.FirstRefused();
    EXPECT_EQ(at < batch.Size() ? int64_t(batch.RefNr(at)) : 0, c.Refused);
    if (c.Refused || c.Loaded.empty()) continue;
    TServerLikeTransaction t(*Manager, false, nullptr);
    size_t failed = 0;
    ASSERT_TRUE(batch.LoadInto(&t, failed));
    t.Commit();
    EXPECT_EQ(Refs(), c.Loaded);
  }
}

// A text key over names in random order, case and accents mixed.
std::unique_ptr<TnxServerDataDict> NameDictionary(const std::vector<uint8_t>& modes) {
  auto d = NewServerDictionary();
  d->FieldsDescriptor().AddField("Name", "", nxtShortString, 24, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  indices.RemoveIndex(0);
  for (size_t i = 0; i < modes.size(); ++i)
    static_cast<TnxCompKeyDescriptor&>(indices
                                           .AddIndex("N" + std::to_string(i), 0, modes[i], "",
                                                     &TnxCompKeyDescriptor::ClassInfo())
                                           .KeyDescriptor())
        .AddKeyField(1);
  return d;
}

std::vector<std::vector<uint8_t>> NameRecords(TnxServerDataDict& d, int count, uint64_t seed,
                                              bool repeats) {
  static const char* const kParts[] = {"ab", "Ab", "b", "\xE9t\xE9", "ete", "Z", "zz", " ", "0"};
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> records;
  std::set<std::string> used;
  while (int(records.size()) < count) {
    std::string name;
    for (int p = 0, n = 1 + int(rng() % 4); p < n; ++p) name += kParts[rng() % std::size(kParts)];
    if (!repeats) name += std::to_string(records.size());
    std::vector<uint8_t> record(size_t(d.FieldsDescriptor().GetRecordLength()));
    d.FieldsDescriptor().InitRecord(record.data());
    d.FieldsDescriptor().SetFieldValue(record.data(), 1, Variant(name));
    records.push_back(std::move(record));
  }
  return records;
}

// Index 0 by inserts, index 1 by the bulk builder: the same entries in the
// same order. Batches of a few hundred bytes load the first and insert the
// others; the records told in advance (none, fewer, as many, far more)
// change nothing.
TEST_F(BstarTreeTest, TheBulkBuilderMakesTheTreeInsertsMake) {
  struct TCase {
    size_t Batch;
    uint64_t Expected;
  };
  const TCase cases[] = {{TnxSortedIndexBulkBuilder::BatchBytes, 0},
                         {TnxSortedIndexBulkBuilder::BatchBytes, 700},
                         {TnxSortedIndexBulkBuilder::BatchBytes, 100000},
                         {300, 0},
                         {300, 10},
                         {300, 100000}};
  for (const auto& [batch, expected] : cases) {
    SCOPED_TRACE("batch " + std::to_string(batch) + ", expected " + std::to_string(expected));
    CreateIndexed("B", NameDictionary({2, 2}), true);
    const auto records = NameRecords(*Dict, 700, TestSeed(77), true);
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      TnxSortedIndexBulkBuilder builder(&t, Tree(1), batch);
      builder.ExpectRecords(expected);
      std::vector<uint8_t> key(Tree(0).KeyEngine->KeyLength());
      for (const auto& record : records) {
        TnxRefNr refNr = 0;
        Records->InsertRecord(&t, refNr, record.data());
        ASSERT_EQ(Tree(0).KeyEngine->BuildKey(record.data(), key.data(), false, refNr), 0);
        ASSERT_TRUE(Tree(0).InsertKey(&t, key.data(), nullptr, refNr));
        ASSERT_EQ(builder.AddRecord(refNr, record.data(), &t), 0);
      }
      ASSERT_EQ(builder.Finish(&t), 0);
      t.Commit();
    }
    std::vector<TTreeEntry> inserted, loaded;
    ASSERT_EQ(TTreeChecker(*this, nullptr, 0).Check(inserted), "");
    ASSERT_EQ(TTreeChecker(*this, nullptr, 1).Check(loaded), "");
    ASSERT_EQ(inserted.size(), records.size());
    ASSERT_EQ(loaded.size(), inserted.size());
    for (size_t i = 0; i < loaded.size(); ++i) {
      ASSERT_EQ(loaded[i].Key, inserted[i].Key) << i;
      ASSERT_EQ(loaded[i].Ref, inserted[i].Ref) << i;
    }
  }
}

// A unique index over an equal pair refuses it (9729) whether the pair
// meets in one batch or across two; the transaction can only roll back.
TEST_F(BstarTreeTest, TheBulkBuilderRefusesEqualKeysOfAUniqueIndex) {
  for (const size_t batch : {TnxSortedIndexBulkBuilder::BatchBytes, size_t(300)}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    CreateIndexed("U", NameDictionary({0}), true);
    auto records = NameRecords(*Dict, 60, TestSeed(78), false);
    records.push_back(records.front());
    TServerLikeTransaction t(*Manager, false, nullptr);
    TnxSortedIndexBulkBuilder builder(&t, Tree(), batch);
    TnxResult result = 0;
    for (size_t i = 0; i < records.size() && result == 0; ++i)
      result = builder.AddRecord(TnxRefNr(i + 1), records[i].data(), &t);
    if (result == 0) result = builder.Finish(&t);
    EXPECT_EQ(result, DBIERR_KEYVIOL);
    EXPECT_NE(t.GetCommitError(), 0);
    t.Rollback();
    EXPECT_EQ(Refs(), std::vector<int64_t>{});
  }
}

// ---------------------------------------------------------------- counts

TEST_F(BstarTreeTest, CountInsideOneLeafIsExact) {
  CreateIndexed("O", IntKeyDictionary(0));
  for (int32_t k = 10; k <= 500; k += 10) ASSERT_TRUE(Insert(k, k));
  struct TCase {
    int32_t Start;
    bool StartExclusive;
    int32_t End;
    bool EndExclusive;
    uint32_t Count;
  } cases[] = {
      {100, false, 200, false, 11}, {100, true, 200, false, 10}, {100, true, 200, true, 9},
      {105, false, 195, false, 9},  {200, false, 200, false, 1},  {200, true, 200, false, 0},
      {300, false, 200, false, 0},  {-1, false, -1, false, 50},   {-1, false, 30, false, 3},
      {490, false, -1, false, 2},   {501, false, -1, false, 0},
  };
  for (const TCase& c : cases) {
    const auto startKey = Key(c.Start), endKey = Key(c.End);
    const TnxIndexRangeBound start{startKey.data(), 0, 0, uint8_t(c.StartExclusive), 1};
    const TnxIndexRangeBound end{endKey.data(), 0, 0, uint8_t(c.EndExclusive), 1};
    uint32_t count = 99;
    ASSERT_EQ(Tree().CountKeysInRange(nullptr, c.Start >= 0 ? &start : nullptr, false, count,
                                      c.End >= 0 ? &end : nullptr),
              0);
    EXPECT_EQ(count, c.Count) << c.Start << " .. " << c.End;
  }
}

class BstarTreeCountTest : public BstarTreeTest {
public:
  // Wide keys (five to a node) in a seeded random order: four levels. An
  // order that leaves the nodes less full makes a fifth level, on which
  // the estimate's even growth from the root to the leaves does not hold:
  // such an order is drawn again.
  void Build(int32_t count) {
    std::mt19937 random(uint32_t(TestSeed(31)));
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 50) << "no order made a tree of four levels";
      CreateIndexed("W" + std::to_string(attempt), WideKeyDictionary({0}));
      std::vector<int32_t> keys;
      for (int32_t k = 0; k < count; ++k) keys.push_back(k);
      std::shuffle(keys.begin(), keys.end(), random);
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (const int32_t k : keys) ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k + 1)));
      t.Commit();
      TTreeChecker checker(*this, nullptr, 0);
      std::vector<TTreeEntry> entries;
      ASSERT_EQ(checker.Check(entries), "");
      if (checker.Depth() == 3) return;
    }
  }
  uint32_t Count(int32_t from, int32_t to) {
    const auto a = Key(from), b = Key(to);
    const TnxIndexRangeBound start{a.data(), 0, 0, 0, 1}, end{b.data(), 0, 0, 0, 1};
    uint32_t count = 0;
    EXPECT_EQ(Tree().CountKeysInRange(nullptr, &start, false, count, &end), 0);
    return count;
  }
};

TEST_F(BstarTreeCountTest, AnEstimateAcrossLeavesIsCloseOnAUniformTree) {
  ASSERT_NO_FATAL_FAILURE(Build(400));
  std::mt19937 rng(uint32_t(TestSeed(32)));
  // A random order fills each node between two thirds and whole, and the
  // estimate sees only the average fill: one short range may be off by
  // nearly its own size (92 for 47 keys in one of 900 trees), while forty
  // ranges together stay within a quarter of their sum (0.15 the worst of
  // 150 trees) unless the estimate leans one way.
  double exactSum = 0, offSum = 0;
  for (int round = 0; round < 40; ++round) {
    int32_t a = int32_t(rng() % 400), b = int32_t(rng() % 400);
    if (a > b) std::swap(a, b);
    const double exact = b - a + 1;
    const double count = Count(a, b);
    // Within the range's size, and three leaves' worth for short ones.
    EXPECT_NEAR(count, exact, exact + 15) << a << " .. " << b;
    exactSum += exact;
    offSum += std::fabs(count - exact);
  }
  EXPECT_LE(offSum, 0.25 * exactSum);
  EXPECT_NEAR(double(Count(0, 399)), 400, 100);
}

TEST_F(BstarTreeCountTest, DamagedHeaderCountsAnswerPromptlyWithinTheKeyCount) {
  ASSERT_NO_FATAL_FAILURE(Build(400));
  struct TCase {
    int32_t Nodes, Keys;
  } cases[] = {{0, 400}, {-7, 400}, {1, 400}, {INT32_MAX, 400}, {200, -5}, {200, INT32_MAX}, {5, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Nodes) + " nodes, " + std::to_string(c.Keys) + " keys");
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      auto header = Tree().CreateHeaderAccess(&t, true, 0, 0, true);
      header->SetNodeCount(c.Nodes);
      header->SetKeyCount(c.Keys);
      header.reset();
      t.Commit();
    }
    const uint32_t count = Count(10, 300);
    EXPECT_LE(int64_t(count), std::max<int64_t>(c.Keys, 0));
  }
}

// ---------------------------------------------------------------- resync

class BstarTreeResyncTest : public BstarTreeTest {
public:
  std::vector<uint32_t> Leaves() {
    std::vector<uint32_t> leaves;
    TTreeChecker checker(*this, nullptr, 0);
    std::vector<TTreeEntry> entries;
    EXPECT_EQ(checker.Check(entries), "");
    uint32_t n = uint32_t(Root());
    while (ReadBlock(nullptr, n)[36] == 1) n = Get32(ReadBlock(nullptr, n).data() + 40);
    for (int32_t x = int32_t(n); x != -1; x = int32_t(Get32(ReadBlock(nullptr, uint32_t(x)).data() + 28)))
      leaves.push_back(uint32_t(x));
    return leaves;
  }
  std::unique_ptr<TnxBaseIndexPath> On(int32_t k) {
    auto path = Tree().CreateIndexPath();
    EXPECT_TRUE(Tree().FindKey(nullptr, Key(k).data(), nullptr, 0, path.get(), 0, 0, 0));
    return path;
  }
  static TnxStaticKeyBstarTreeIndexPath& Own(std::unique_ptr<TnxBaseIndexPath>& p) {
    return static_cast<TnxStaticKeyBstarTreeIndexPath&>(*p);
  }
  int32_t LeafOf(int32_t k) {
    auto path = On(k);
    return Own(path).Leaf;
  }
};

TEST_F(BstarTreeResyncTest, AnInsertBeforeTheEntryIsFoundInTheSameLeaf) {
  CreateIndexed("A", IntKeyDictionary(0));
  for (int32_t k = 1; k <= 400; ++k) ASSERT_TRUE(Insert(k * 10, k));
  ASSERT_GE(Leaves().size(), 2u);
  auto path = On(500);
  const int32_t leaf = Own(path).Leaf;
  ASSERT_TRUE(Insert(495, 9999));
  // A search from the root would fail now.
  Patch(uint32_t(Root()), 36, {3});
  Tree().ResyncPath(nullptr, path.get());
  EXPECT_EQ(Own(path).Leaf, leaf);
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_FALSE(path->IsDeleted());
  EXPECT_EQ(path->RefNr, 50u);
  ASSERT_TRUE(Tree().PriorKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->RefNr, 9999u);
  ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr));
  ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->RefNr, 51u);
}

// A path put on another record keeps its last leaf as the place a resync
// looks first.
TEST_F(BstarTreeResyncTest, APathPutOnANeighbourRecordIsFoundInItsLastLeaf) {
  CreateIndexed("H", IntKeyDictionary(0));
  for (int32_t k = 1; k <= 400; ++k) ASSERT_TRUE(Insert(k * 10, k));
  auto path = On(500);
  const int32_t leaf = Own(path).Leaf;
  ASSERT_EQ(LeafOf(510), leaf);
  ASSERT_EQ(path->SetToRecord(RecordOf(*Dict, 510).data(), 51), 0);
  // A search from the root would fail now.
  Patch(uint32_t(Root()), 36, {3});
  Tree().ResyncPath(nullptr, path.get());
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->RefNr, 51u);
  EXPECT_EQ(Own(path).Leaf, leaf);
  ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->RefNr, 52u);
}

// Deletes in key order after the first take their entries from its leaf
// without reading a node above it.
TEST_F(BstarTreeResyncTest, DeletesInKeyOrderReadNoNodeAboveTheirLeaf) {
  CreateIndexed("K", IntKeyDictionary(0));
  for (int32_t k = 1; k <= 2000; ++k) ASSERT_TRUE(Insert(k, k));
  // A run of keys inside one leaf, followed in it by more.
  int32_t first = 500;
  while (LeafOf(first) != LeafOf(first + 30)) ++first;
  const uint32_t root = uint32_t(Root());
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    ASSERT_TRUE(Tree().DeleteKey(&t, Key(first).data(), nullptr, TnxRefNr(first)));
    const auto setRootKind = [&](uint8_t kind) {
      TnxBlockGuard g;
      g.Image = Access->GetBlock(&t, root, g.Record, true, 0);
      g.Image[36] = kind;
      g.Release();
    };
    setRootKind(3);
    for (int32_t k = first + 1; k <= first + 20; ++k)
      ASSERT_TRUE(Tree().DeleteKey(&t, Key(k).data(), nullptr, TnxRefNr(k))) << k;
    setRootKind(1);
    t.Commit();
  }
  EXPECT_EQ(Tree().GetKeyCount(nullptr), 2000 - 21);
  EXPECT_EQ(CheckTree(), "");
  std::vector<int64_t> expected;
  for (int32_t k = 1; k <= 2000; ++k)
    if (k < first || k > first + 20) expected.push_back(k);
  EXPECT_EQ(Refs(), expected);
}

// A run whose leaf the transaction's later changes pushed out of its write
// hits is taken out through a fetch of the leaf; a rollback drops a run
// with the leaf's changes.
TEST_F(BstarTreeResyncTest, ARunIsTakenOutOfALeafNoLongerAmongTheWriteHits) {
  CreateIndexed("H", IntKeyDictionary(0));
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = 1; k <= 12000; ++k)
      ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k)));
    t.Commit();
  }
  // A leaf with two more nodes in its set of write hits (block numbers 16
  // apart), and a run of 60 keys inside it.
  const auto leaves = Leaves();
  const std::set<uint32_t> nodes(leaves.begin(), leaves.end());
  uint32_t leaf = 0;
  for (const uint32_t n : leaves)
    if (nodes.count(n + 16) && nodes.count(n + 32)) leaf = n;
  ASSERT_NE(leaf, 0u);
  int32_t first = 1;
  while (LeafOf(first) != int32_t(leaf) || LeafOf(first + 60) != int32_t(leaf)) ++first;
  std::vector<int64_t> committed = Refs(), expected;
  for (const int64_t r : committed)
    if (r < first || r > first + 60) expected.push_back(r);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = first; k <= first + 30; ++k)
      ASSERT_TRUE(Tree().DeleteKey(&t, Key(k).data(), nullptr, TnxRefNr(k))) << k;
    for (const uint32_t other : {leaf + 16, leaf + 32}) {
      TnxBlockGuard g;
      g.Image = Access->GetBlock(&t, other, g.Record, true, 0);
    }
    for (const auto& hit : t.WriteHits) ASSERT_FALSE(hit.Block && hit.Number == leaf);
    for (int32_t k = first + 31; k <= first + 60; ++k)
      ASSERT_TRUE(Tree().DeleteKey(&t, Key(k).data(), nullptr, TnxRefNr(k))) << k;
    EXPECT_EQ(t.GetCommitError(), 0);
    t.Commit();
  }
  EXPECT_EQ(CheckTree(), "");
  EXPECT_EQ(Refs(), expected);
  EXPECT_EQ(Tree().GetKeyCount(nullptr), int32_t(expected.size()));
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = first + 100; k <= first + 150; ++k)
      ASSERT_TRUE(Tree().DeleteKey(&t, Key(k).data(), nullptr, TnxRefNr(k))) << k;
    t.Rollback();
  }
  EXPECT_EQ(CheckTree(), "");
  EXPECT_EQ(Refs(), expected);
  EXPECT_EQ(Tree().GetKeyCount(nullptr), int32_t(expected.size()));
}

TEST_F(BstarTreeResyncTest, ASplitOrAMergeMovesTheEntryToAnotherLeaf) {
  CreateIndexed("B", WideKeyDictionary({0}));
  for (int32_t k = 0; k < 40; k += 2) ASSERT_TRUE(Insert(k, k + 1000));
  // Split: odd keys pour into the leaf of 20 until it moved.
  auto path = On(20);
  const int32_t before = Own(path).Leaf;
  for (int32_t k = 13; k < 20 && Own(path).Leaf == before; k += 2) {
    ASSERT_TRUE(Insert(k, k + 1000));
    Tree().ResyncPath(nullptr, path.get());
    ASSERT_TRUE(path->IsOnRecord());
    ASSERT_EQ(path->RefNr, 1020u);
  }
  // Merge: the leaves around it empty out until its leaf is freed.
  const auto leaves = Leaves();
  int32_t leaf = Own(path).Leaf;
  std::vector<int32_t> gone;
  for (int32_t k = 0; k < 40; ++k) {
    if (k == 20 || !Delete(k, k + 1000)) continue;
    gone.push_back(k);
    Tree().ResyncPath(nullptr, path.get());
    ASSERT_TRUE(path->IsOnRecord()) << k;
    ASSERT_EQ(path->RefNr, 1020u) << k;
    if (Own(path).Leaf != leaf) break;
  }
  EXPECT_NE(Own(path).Leaf, leaf);
  EXPECT_EQ(CheckTree(), "");
  ASSERT_TRUE(Tree().NextKey(nullptr, path.get(), nullptr) || path->IsAtEnd());
}

// A leaf freed by a merge and taken by another index of the file is a miss
// for the fast check, not a foreign block.
TEST_F(BstarTreeResyncTest, AFreedLeafTakenByAnotherIndexIsAMiss) {
  CreateIndexed("R", WideKeyDictionary({0, 0}));
  for (int32_t k = 0; k < 30; k += 2) ASSERT_TRUE(Insert(k, k + 1000));
  auto path = On(26);
  const uint32_t leaf = uint32_t(Own(path).Leaf);
  // Empty the tree from the right until that leaf is freed.
  for (int32_t k = 28; k >= 0 && Leaves().back() == leaf; k -= 2) {
    if (k != 26) {
      ASSERT_TRUE(Delete(k, k + 1000));
    }
  }
  ASSERT_NE(Leaves().back(), leaf);
  // The other index takes freed blocks until it has that one.
  bool taken = false;
  for (int32_t k = 0; k < 60 && !taken; ++k) {
    ASSERT_TRUE(Insert(k, k, 1));
    const auto b = ReadBlock(nullptr, leaf);
    taken = std::memcmp(b.data(), "NXIH", 4) == 0 && b[37] == 1;
  }
  ASSERT_TRUE(taken);
  EXPECT_EQ(FailureOf([&] { Tree().ResyncPath(nullptr, path.get()); }), "no error");
  EXPECT_EQ(path->RefNr, 1026u);
  EXPECT_NE(Own(path).Leaf, int32_t(leaf));
  ASSERT_FALSE(Tree().NextKey(nullptr, path.get(), nullptr));
  EXPECT_TRUE(path->IsAtEnd());
}

// A nested level rolled back brings the leaf's stamp back; the same stamp
// over other entries must not leave the path on a wrong one.
TEST_F(BstarTreeResyncTest, AnEqualStampOverOtherEntriesIsSearched) {
  CreateIndexed("C", IntKeyDictionary(0));
  for (int32_t k = 10; k <= 100; k += 10) ASSERT_TRUE(Insert(k, k));
  TServerLikeTransaction t(*Manager, false, nullptr);
  auto path = Tree().CreateIndexPath();
  t.StartLevel();
  ASSERT_TRUE(Tree().InsertKey(&t, Key(55).data(), nullptr, 55));
  ASSERT_TRUE(Tree().FindKey(&t, Key(60).data(), nullptr, 0, path.get(), 0, 0, 0));
  t.Rollback();
  t.StartLevel();
  ASSERT_TRUE(Tree().InsertKey(&t, Key(5).data(), nullptr, 5));
  Tree().ResyncPath(&t, path.get());
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->RefNr, 60u);
  ASSERT_TRUE(Tree().NextKey(&t, path.get(), nullptr));
  EXPECT_EQ(path->RefNr, 70u);
  t.Rollback();
  t.Rollback();
}

// A path keeps its last leaf pinned between steps: every change committed,
// made or rolled back since is still seen by the next step.
TEST_F(BstarTreeResyncTest, StepsFromAKeptLeafSeeEveryChangeSince) {
  CreateIndexed("K", IntKeyDictionary(0));
  for (int32_t k = 1; k <= 400; ++k) ASSERT_TRUE(Insert(k * 10, k * 10));
  ASSERT_GE(Leaves().size(), 2u);
  auto path = On(500);
  auto next = [&](TnxBaseTransaction* t) {
    return Tree().NextKey(t, path.get(), nullptr) ? int64_t(path->RefNr) : -1;
  };
  auto prior = [&](TnxBaseTransaction* t) {
    return Tree().PriorKey(t, path.get(), nullptr) ? int64_t(path->RefNr) : -1;
  };
  EXPECT_EQ(next(nullptr), 510);
  ASSERT_TRUE(Insert(515, 515));
  EXPECT_EQ(next(nullptr), 515);
  ASSERT_TRUE(Delete(520, 520));
  EXPECT_EQ(next(nullptr), 530);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    ASSERT_TRUE(Tree().InsertKey(&t, Key(535).data(), nullptr, 535));
    EXPECT_EQ(next(&t), 535);
    // Outside the transaction the entry is not there.
    EXPECT_EQ(next(nullptr), 540);
    EXPECT_EQ(prior(&t), 535);
    t.StartLevel();
    ASSERT_TRUE(Tree().DeleteKey(&t, Key(530).data(), nullptr, 530));
    EXPECT_EQ(prior(&t), 515);
    t.Rollback();
    EXPECT_EQ(next(&t), 530);
    t.Rollback();
  }
  EXPECT_EQ(next(nullptr), 540);
  EXPECT_EQ(prior(nullptr), 530);
  // Across the end of a leaf and back.
  const uint32_t leaf = uint32_t(Own(path).Leaf);
  int64_t previous = 530;
  while (uint32_t(Own(path).Leaf) == leaf) {
    const int64_t ref = next(nullptr);
    ASSERT_GT(ref, previous);
    previous = ref;
  }
  EXPECT_EQ(prior(nullptr), previous - 10);
  EXPECT_EQ(CheckTree(), "");
}

// Between two steps in one leaf with nothing changed, the path may be set
// elsewhere: the next step goes from where it was set, as a path set so
// without any step before it does.
TEST_F(BstarTreeResyncTest, APathSetBetweenStepsInItsLeafStepsFromWhereItWasSet) {
  CreateIndexed("P", IntKeyDictionary(0));
  for (int32_t k = 1; k <= 400; ++k) ASSERT_TRUE(Insert(k * 10, k * 10));
  ASSERT_EQ(LeafOf(500), LeafOf(560));
  struct TCase {
    const char* Name;
    std::function<void(TnxBaseIndexPath&)> Set;
  };
  const auto onRecord = [&](int32_t k, TnxRefNr refNr) {
    return [this, k, refNr](TnxBaseIndexPath& p) {
      ASSERT_EQ(p.SetToRecord(RecordOf(*Dict, k).data(), refNr), 0);
    };
  };
  const std::vector<TCase> cases = {
      {"another record", onRecord(540, 540)},
      {"its record under another key", onRecord(545, 520)},
      {"a key that is not there", onRecord(535, 535)},
      {"the crack before its entry", [](TnxBaseIndexPath& p) { p.SetCrackBefore(); }},
      {"the crack after its entry", [](TnxBaseIndexPath& p) { p.SetCrackAfter(); }},
      {"a copy of a path on another entry", [&](TnxBaseIndexPath& p) { p.Assign(On(550).get()); }},
      {"the end", [](TnxBaseIndexPath& p) { p.SetToEnd(); }},
  };
  const auto step = [&](TnxBaseIndexPath& p, bool forwards) {
    const bool found = forwards ? Tree().NextKey(nullptr, &p, nullptr)
                                : Tree().PriorKey(nullptr, &p, nullptr);
    return found ? int64_t(p.RefNr) : -1;
  };
  for (const TCase& c : cases) {
    for (const bool forwards : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (forwards ? " forwards" : " backwards"));
      auto walked = On(500);
      ASSERT_EQ(step(*walked, true), 510);
      ASSERT_EQ(step(*walked, true), 520);
      c.Set(*walked);
      auto fresh = On(520);
      c.Set(*fresh);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(step(*walked, forwards), step(*fresh, forwards)) << i;
    }
  }
  EXPECT_EQ(CheckTree(), "");
}

// A leaf made in a transaction and pinned by a path outlives the
// transaction's rollback; the path then finds the tree as committed.
TEST_F(BstarTreeResyncTest, ARolledBackNewLeafAPathKeepsIsLeftSound) {
  CreateIndexed("N", IntKeyDictionary(0));
  auto path = Tree().CreateIndexPath();
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (int32_t k = 1; k <= 800; ++k)
      ASSERT_TRUE(Tree().InsertKey(&t, Key(k).data(), nullptr, TnxRefNr(k)));
    ASSERT_TRUE(Tree().FindKey(&t, Key(700).data(), nullptr, 0, path.get(), 0, 0, 0));
    ASSERT_TRUE(Tree().NextKey(&t, path.get(), nullptr));
    EXPECT_EQ(path->RefNr, 701u);
    t.Rollback();
  }
  EXPECT_FALSE(Tree().NextKey(nullptr, path.get(), nullptr));
  EXPECT_TRUE(path->IsAtEnd());
  for (int32_t k = 1; k <= 5; ++k) ASSERT_TRUE(Insert(k, k));
  path->Clear();
  std::vector<int64_t> seen;
  while (Tree().NextKey(nullptr, path.get(), nullptr)) seen.push_back(int64_t(path->RefNr));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(CheckTree(), "");
}

// Searches through one path follow the root as the tree grows and shrinks.
TEST_F(BstarTreeResyncTest, SearchesThroughOnePathFollowTheRoot) {
  CreateIndexed("S", IntKeyDictionary(0));
  auto path = Tree().CreateIndexPath();
  EXPECT_FALSE(Tree().FindKey(nullptr, Key(1).data(), nullptr, 0, path.get(), 0, 0, 0));
  std::set<int32_t> roots;
  for (int32_t k = 1; k <= 3000; ++k) {
    ASSERT_TRUE(Insert(k, k));
    if (k % 97 != 0) continue;
    roots.insert(Root());
    for (const int32_t probe : {1, k / 2, k}) {
      ASSERT_TRUE(Tree().FindKey(nullptr, Key(probe).data(), nullptr, 0, path.get(), 0, 0, 0));
      ASSERT_EQ(path->RefNr, TnxRefNr(probe));
    }
    ASSERT_FALSE(Tree().FindKey(nullptr, Key(k + 1).data(), nullptr, 0, path.get(), 0, 0, 0) &&
                 path->IsOnRecord());
  }
  EXPECT_GE(roots.size(), 2u);
  for (int32_t k = 1; k <= 3000; ++k) ASSERT_TRUE(Delete(k, k));
  EXPECT_FALSE(Tree().FindKey(nullptr, Key(5).data(), nullptr, 0, path.get(), 0, 0, 0));
}

// A snapshot reader walks the index over and over while a writer adds and
// removes odd keys between the even ones, committing each change: every
// walk meets every even key, in order, whatever the writer did.
TEST(BstarTreeThreads, APathIsResynchronisedAndSteppedWhileAWriterCommits) {
  TIndexHarness h;
  h.CreateIndexed("P", WideKeyDictionary({0}));
  auto key = [&](int32_t k) {
    auto& engine = *h.Tree().KeyEngine;
    std::vector<uint8_t> b(engine.KeyLength());
    EXPECT_EQ(engine.BuildKey(RecordOf(*h.Dict, k).data(), b.data(), true, 0), 0);
    return b;
  };
  constexpr int32_t kKeys = 120;
  std::vector<std::vector<uint8_t>> keys;
  for (int32_t k = 0; k < kKeys; ++k) keys.push_back(key(k));
  {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    for (int32_t k = 0; k < kKeys; k += 2) ASSERT_TRUE(h.Tree().InsertKey(&t, keys[size_t(k)].data(), nullptr, TnxRefNr(k + 1)));
    t.Commit();
  }
  const uint64_t seed = TestSeed(91);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::atomic<int> walks{0}, failures{0};
  std::atomic<bool> done{false};
  std::latch started(2);
  std::thread reader([&] {
    nxStartOperationTimeout(0);
    started.arrive_and_wait();
    auto path = h.Tree().CreateIndexPath();
    while (!done.load() || walks.load() < 3) {
      int64_t previous = 0;
      int32_t evens = 0;
      path->Clear();
      for (;;) {
        TServerLikeTransaction snapshot(*h.Manager, true, nullptr);
        if (!h.Tree().NextKey(&snapshot, path.get(), nullptr)) break;
        const int64_t ref = int64_t(path->RefNr);
        if (ref <= previous) ++failures;
        if ((ref - 1) % 2 == 0) {
          if (ref - 1 != 2 * evens) ++failures;
          ++evens;
        }
        previous = ref;
      }
      if (evens != kKeys / 2) ++failures;
      ++walks;
    }
  });
  started.arrive_and_wait();
  std::mt19937_64 rng(seed);
  std::set<int32_t> odd;
  const int rounds = LongRun() ? 2000 : 300;
  for (int round = 0; round < rounds || walks.load() < 2; ++round) {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    for (int i = 0; i < 4; ++i) {
      const int32_t k = int32_t(rng() % (kKeys / 2)) * 2 + 1;
      if (odd.count(k)) {
        ASSERT_TRUE(h.Tree().DeleteKey(&t, keys[size_t(k)].data(), nullptr, TnxRefNr(k + 1)));
        odd.erase(k);
      } else if (k < kKeys) {
        ASSERT_TRUE(h.Tree().InsertKey(&t, keys[size_t(k)].data(), nullptr, TnxRefNr(k + 1)));
        odd.insert(k);
      }
    }
    t.Commit();
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(walks.load(), 3);
}

}  // namespace
}  // namespace nx
