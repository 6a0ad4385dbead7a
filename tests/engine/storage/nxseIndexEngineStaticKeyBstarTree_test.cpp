#include "nxseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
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
  for (int32_t f = 2; f <= 4; ++f) d.FieldsDescriptor().SetFieldValue(record.data(), f, Variant("p"));
  return record;
}

// ---------------------------------------------------------------- the model

// Random inserts (duplicates included) and deletes (hits and misses)
// against a set of (key, reference), the tree checked after every step.
class TModelRun {
public:
  TModelRun(TIndexHarness& h, uint8_t mode, uint64_t seed) : H(h), Mode(mode), Rng(seed) {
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
