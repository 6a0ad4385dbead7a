#include "nxseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "engine/storage/IndexTestSupport.h"
#include "nxseJournalEngine.h"
#include "nxseTempStorageChunked.h"

namespace nx {
namespace {

using namespace nxtest;

constexpr int32_t kNull = INT32_MIN;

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

  // One step; grow leans to inserts, else to deletes.
  void Step(TnxBaseTransaction* t, bool grow) {
    MaxTempInUse = std::max(MaxTempInUse, H.Manager->GetTempStorage().GetInUse());
    // The cache trims at most once a second.
    H.Clock.Advance(1001);
    const int roll = int(Rng() % 100);
    auto& tree = H.Tree();
    if (roll < (grow ? 65 : 30) || Model.empty()) {
      const int32_t k = RandomK();
      const int64_t ref = int64_t(Rng() % uint64_t(RefRange)) + 1;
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
    std::vector<std::pair<const std::vector<uint8_t>*, int64_t>> expected;
    for (const auto& [k, ref] : Model) expected.push_back({&KeyOf(k), ref});
    auto& engine = *H.Tree().KeyEngine;
    std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      const int32_t c = engine.CompareKeysFull(a.first->data(), b.first->data());
      return c != 0 ? c < 0 : a.second < b.second;
    });
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(std::memcmp(entries[i].Key.data(), expected[i].first->data(), engine.KeyLength()), 0)
          << "entry " << i;
      ASSERT_EQ(entries[i].Ref, expected[i].second) << "entry " << i;
    }
    ASSERT_NO_FATAL_FAILURE(Navigate(t, expected));
  }

  using TExpected = std::vector<std::pair<const std::vector<uint8_t>*, int64_t>>;

  // Where the path is: index into expected, -1 at the beginning, size at
  // the end, -2 anywhere else.
  static int64_t Where(const TnxStaticKeyBstarTreeIndexPath& path, const TExpected& e,
                       uint16_t keyLength) {
    if (path.IsAtBegin()) return -1;
    if (path.IsAtEnd()) return int64_t(e.size());
    if (!path.IsOnRecord()) return -2;
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].second == int64_t(path.RefNr) &&
          std::memcmp(e[i].first->data(), path.Key, keyLength) == 0)
        return int64_t(i);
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
  std::set<std::pair<int32_t, int64_t>> Model;
  std::map<int32_t, std::vector<uint8_t>> Keys;
  int32_t MaxDepth = 0;
  uint64_t MaxTempInUse = 0;
};

class BstarTreeModelTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(BstarTreeModelTest, RandomChangesKeepTheTreeEqualToTheModel) {
  const uint64_t base = TestSeed(20261213);
  const int seeds = LongRun() ? 6 : 1;
  for (int s = 0; s < seeds; ++s) {
    const uint64_t seed = base + uint64_t(s) * 7919 + GetParam();
    SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
    TIndexHarness h;
    h.CreateIndexed("M", WideKeyDictionary({GetParam()}));
    ASSERT_EQ(h.Tree().Sizes().KeySize, 776u);  // 773 rounded up
    ASSERT_EQ(h.Tree().Sizes().MaxLeaf, 5u);
    ASSERT_EQ(h.Tree().Sizes().MaxInternal, 5u);
    TModelRun run(h, GetParam(), seed);
    ASSERT_NO_FATAL_FAILURE(run.Run(LongRun() ? 900 : 260, 1));
    // Four levels: root, two internal levels, leaves.
    EXPECT_GE(run.MaxDepth, 3);
  }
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

}  // namespace
}  // namespace nx

namespace nx {
namespace {

using namespace nxtest;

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

TEST_F(BstarTreeTest, UniqueIgnoringNullsRefusesAnEqualKeyEndingTheLeafBefore) {
  CreateIndexed("U", WideKeyDictionary({1}));
  // 1..6: the sixth splits the leaf after 3, so the separator is (3, ref 1).
  for (int32_t k = 1; k <= 6; ++k) ASSERT_TRUE(Insert(k, 1));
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
  for (int32_t k = 1; k <= 6; ++k) ASSERT_TRUE(Insert(k, 100 + k));
  const uint32_t root = uint32_t(Root());
  const auto r = ReadBlock(nullptr, root);
  // A new internal root: count 1, kind 1, first 0, no links.
  EXPECT_EQ(Hex(r.data() + 24, 16), "FF FF FF FF FF FF FF FF 00 00 01 00 01 00 00 00");
  const uint32_t left = Get32(r.data() + 40), right = Get32(r.data() + 44 + 776);
  EXPECT_EQ(Hex(r.data() + 44, 776), Hex(Key(3).data(), 773) + " 00 00 00");
  const auto l = ReadBlock(nullptr, left), n = ReadBlock(nullptr, right);
  // The old leaf keeps 1..3 from slot 0 (split 3: the slot was above 2
  // and five is odd); the new one holds 4, 5 and 6 from slot 1.
  uint8_t lh[16], nh[16];
  Put32(lh, 0xFFFFFFFF), Put32(lh + 4, right), Put32(lh + 8, 3 << 16), Put32(lh + 12, 2);
  Put32(nh, left), Put32(nh + 4, 0xFFFFFFFF), Put32(nh + 8, 1 | (3 << 16)), Put32(nh + 12, 2);
  EXPECT_EQ(Hex(l.data() + 24, 16), Hex(lh, 16));
  EXPECT_EQ(Hex(n.data() + 24, 16), Hex(nh, 16));
  EXPECT_EQ(Get64(n.data() + 40 + 1 * 784 + 776), 104u);
  EXPECT_EQ(Get64(n.data() + 40 + 3 * 784 + 776), 106u);
  EXPECT_EQ(Refs(), (std::vector<int64_t>{101, 102, 103, 104, 105, 106}));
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
};

TEST_F(BstarTreeDamageTest, DamagedNodesAreCorruptIndexNotACrash) {
  struct TCase {
    const char* What;
    std::function<void(BstarTreeDamageTest&)> Damage;
    int32_t Key;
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
         while (h.ReadBlock(nullptr, n)[34] < 5) {
           TServerLikeTransaction t(*h.Manager, false, nullptr);
           static int32_t odd = 1;
           h.Tree().InsertKey(&t, h.Key(odd).data(), nullptr, 500);
           odd += 2;
           t.Commit();
         }
       },
       -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Build();
    c.Damage(*this);
    EXPECT_EQ(InsertCode(c.Key), "8965");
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
