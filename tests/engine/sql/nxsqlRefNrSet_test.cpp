// Record-reference sets: bucket order, removal inside a bucket, and a seeded
// model test of Add, AddAll, Remove and Clear against a standard set.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "LongRun.h"
#include "SqlTestSupport.h"
#include "nxsqlRefNrSet.h"

namespace nx::test {
namespace {

// Collects the set's references in walk order, so callers can compare the order as well as the
// contents. ForEach hands its second argument back to the callback as data, which here is the
// vector.
std::vector<uint64_t> RefNrSetItems(const TnxSqlRefNrSet& set) {
  std::vector<uint64_t> items;
  set.ForEach(
      &items,
      [](void*, void* data, uint32_t low, uint32_t high) {
        // The callback gets a reference as two 32-bit halves; high must be widened before the
        // shift, or its bits would be lost.
        static_cast<std::vector<uint64_t>*>(data)->push_back((uint64_t(high) << 32) | low);
        return true;
      },
      nullptr);
  return items;
}

// Adds in list order, which matters: of two references in one bucket, the one listed later is
// walked first. A repeated reference counts once.
std::unique_ptr<TnxSqlRefNrSet> RefNrSetOf(std::initializer_list<uint64_t> refs) {
  auto set = std::make_unique<TnxSqlRefNrSet>();
  for (uint64_t ref : refs) set->Add(ref);
  return set;
}

// References that differ by a multiple of this count share a bucket, which is how the tests below
// force collisions.
constexpr uint64_t kRefNrBuckets = nxRefNrSetBuckets;

TEST(nxsqlRefNrSet, WalksBucketByBucketEachFromItsNewestEntry) {
  // 2^32 lies in bucket 144; b + 5 and then 5 share bucket 5.
  auto set = RefNrSetOf({1ull << 32, kRefNrBuckets + 5, 5, 3, 5, 200});
  // Six references went in, but the second 5 is a duplicate and adds no entry.
  EXPECT_EQ(set->Count(), 5);
  EXPECT_EQ(TnxSqlRefNrSet::BucketOf(0, 1), 144u);
  EXPECT_EQ(RefNrSetItems(*set),
            (std::vector<uint64_t>{3, 5, kRefNrBuckets + 5, 1ull << 32, 200}));
}

TEST(nxsqlRefNrSet, ReferencesDifferingInTheHighHalfAreKeptApart) {
  auto set = RefNrSetOf({7, (1ull << 32) | 7, (2ull << 32) | 7});
  EXPECT_EQ(set->Count(), 3);
  EXPECT_TRUE(set->Contains(7, 1));
  // The two-argument form takes the low half first, then the high half.
  EXPECT_FALSE(set->Contains(7, 3));
  EXPECT_FALSE(set->Contains(uint64_t(8)));
}

TEST(nxsqlRefNrSet, RemovesNeighboursInOneBucketAndKeepsTheOthersInOrder) {
  // One bucket, newest first: 4b, 3b, 2b, 1b, 0b (b = bucket count).
  auto set = std::make_unique<TnxSqlRefNrSet>();
  for (uint64_t i = 0; i < 5; ++i) set->Add(9 + i * kRefNrBuckets);
  const uint64_t b = kRefNrBuckets;
  // Takes out the bucket's first two entries in a row and then one between two others, so both the
  // bucket's head and an inner link have to be mended.
  auto drop = RefNrSetOf({9 + 4 * b, 9 + 3 * b, 9 + 1 * b});
  set->Remove(*drop, true);
  EXPECT_EQ(RefNrSetItems(*set), (std::vector<uint64_t>{9 + 2 * b, 9}));
  EXPECT_EQ(set->Count(), 2);

  auto keep = RefNrSetOf({9, 12});
  // With false the test is reversed: entries missing from the argument go. 9 + 2b is dropped, 9
  // stays, and 12 is not added although keep holds it.
  set->Remove(*keep, false);
  EXPECT_EQ(RefNrSetItems(*set), (std::vector<uint64_t>{9}));
}

TEST(nxsqlRefNrSet, ASetCombinedWithItselfAndAWalkThatStops) {
  auto set = RefNrSetOf({1, 2, 3});
  set->AddAll(*set);
  // Every entry is contained in the set itself, so removing the ones not contained takes nothing.
  set->Remove(*set, false);
  EXPECT_EQ(set->Count(), 3);
  int seen = 0;
  // The callback returns true at the first entry (1 < 2) and false at the second, which ends the
  // walk and makes ForEach return false.
  EXPECT_FALSE(set->ForEach(
      &seen, [](void*, void* data, uint32_t, uint32_t) { return ++*static_cast<int*>(data) < 2; },
      nullptr));
  EXPECT_EQ(seen, 2);
  // Here the set being emptied is also the one consulted for membership.
  set->Remove(*set, true);
  EXPECT_EQ(set->Count(), 0);
  EXPECT_TRUE(RefNrSetItems(*set).empty());
}

// Small references collide often in few buckets; high halves and multiples
// of the bucket count put several in one bucket.
uint64_t RefNrSetRandomRef(std::mt19937& random) {
  const uint64_t small = random() % 64;
  switch (random() % 4) {
    case 0: return small;
    // Lands in buckets 0 to 2 only, with up to 64 different references in each.
    case 1: return small * kRefNrBuckets + random() % 3;
    case 2: return (uint64_t(random() % 4) << 32) | small;
    default: return (uint64_t(random()) << 32) | random();
  }
}

TEST(nxsqlRefNrSet, AgreesWithAStandardSet) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const int steps = nxtest::LongRun() ? 2'000'000 : 100'000;
  auto set = std::make_unique<TnxSqlRefNrSet>();
  auto other = std::make_unique<TnxSqlRefNrSet>();
  std::unordered_set<uint64_t> model, otherModel;
  for (int step = 0; step < steps; ++step) {
    const uint32_t action = random() % 100;
    if (action < 55) {
      const uint64_t ref = RefNrSetRandomRef(random);
      set->Add(ref);
      model.insert(ref);
    } else if (action < 75) {
      const uint64_t ref = RefNrSetRandomRef(random);
      other->Add(ref);
      otherModel.insert(ref);
    } else if (action < 80) {
      set->AddAll(*other);
      model.insert(otherModel.begin(), otherModel.end());
    } else if (action < 90) {
      const bool removeContained = random() % 2 == 0;
      set->Remove(*other, removeContained);
      // Mirrors Remove: a reference goes when its presence in the other model equals the flag.
      // With false, one that is absent gives false == false and is erased.
      std::erase_if(model, [&](uint64_t ref) {
        return (otherModel.count(ref) == 1) == removeContained;
      });
    } else if (action < 92) {
      set->Clear();
      model.clear();
    } else if (action < 94) {
      other->Clear();
      otherModel.clear();
    } else {
      const uint64_t ref = RefNrSetRandomRef(random);
      ASSERT_EQ(set->Contains(ref), model.count(ref) == 1) << "step " << step;
    }
    // Checked after each step, so a wrong count is reported at the step that caused it.
    ASSERT_EQ(set->Count(), int64_t(model.size())) << "step " << step;
  }
  const std::vector<uint64_t> items = RefNrSetItems(*set);
  EXPECT_EQ(std::unordered_set<uint64_t>(items.begin(), items.end()), model);
  // The comparison above folds duplicates; the size shows a reference walked twice.
  EXPECT_EQ(items.size(), model.size());
  // Compares buckets only, so entries sharing a bucket may come in any order.
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](uint64_t a, uint64_t b) {
    return a % kRefNrBuckets < b % kRefNrBuckets;
  }));
}

TEST(nxsqlRefNrSet, PoolTakesBlocksOf1024AndClearDropsThem) {
  TnxSqlRefNrPool pool;
  EXPECT_EQ(pool.BlockCount(), 0);
  auto* first = static_cast<unsigned char*>(pool.NewEntry());
  // Starts at 1 because the first slot is already taken; the loop uses up the block, and the next
  // NewEntry has to open a second one.
  for (int i = 1; i < nxRefNrPoolSlots; ++i)
    EXPECT_EQ(pool.NewEntry(), first + i * nxRefNrSlotSize);
  EXPECT_EQ(pool.BlockCount(), 1);
  pool.NewEntry();
  EXPECT_EQ(pool.BlockCount(), 2);
  pool.Reset();
  EXPECT_EQ(pool.BlockCount(), 0);

  auto set = std::make_unique<TnxSqlRefNrSet>();
  for (uint64_t ref = 0; ref < 3000; ++ref) set->Add(ref);
  set->Clear();
  EXPECT_EQ(set->Count(), 0);
  // Clear must empty the buckets along with the pool: a bucket still pointing at a dropped entry
  // would show up here or in the walk after the next Add.
  EXPECT_FALSE(set->Contains(uint64_t(5)));
  set->Add(5);
  EXPECT_EQ(RefNrSetItems(*set), (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace nx::test
