// The record hash: its hash of a tuple, growth through the prime table and
// a seeded model test against a set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nxsqlRecordHash.h"

namespace nx::test {
namespace {

uint64_t RecordHashSeed() {
  if (const char* seed = std::getenv("NX_SEED")) return std::strtoull(seed, nullptr, 10);
  return std::random_device{}();
}

TEST(nxsqlRecordHash, HashFoldsEachReferenceAndRotatesTheSumSoFar) {
  struct TCase {
    std::vector<uint64_t> Tuple;
    uint32_t Hash;
  };
  const TCase cases[] = {
      {{0x0000000100000002ull}, 3u},
      {{0xFFFFFFFF00000000ull}, 0xFFFFFFFFu},
      {{1, 1}, 1u ^ 2u},  // (1) then 1 ^ rotl(1, 1)
      {{0x80000000ull, 0}, 1u},  // the top bit comes round to bit 0
      {{1, 2, 3}, 3u},  // 2 ^ rotl(1, 1) is 0, then 3 ^ rotl(0, 1)
  };
  for (const TCase& c : cases) EXPECT_EQ(TnxNRecordHash::Hash(c.Tuple), c.Hash);
}

TEST(nxsqlRecordHash, StartsAt16843BucketsAndGrowsPastFourEntriesPerBucket) {
  TnxNRecordHash hash;
  EXPECT_EQ(hash.BucketCount(), 16843u);
  const uint64_t limit = 4 * 16843;
  for (uint64_t i = 1; i <= limit; ++i) ASSERT_TRUE(hash.AddTuple(std::vector<uint64_t>{i, i * 7}));
  EXPECT_EQ(hash.BucketCount(), 16843u);
  EXPECT_TRUE(hash.AddTuple(std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(hash.BucketCount(), 33703u);
  EXPECT_EQ(hash.EntryCount(), int64_t(limit + 1));
  // Every tuple is still found after the move to the new buckets.
  for (uint64_t i = 1; i <= limit; i += 997)
    EXPECT_TRUE(hash.ContainsTuple(std::vector<uint64_t>{i, i * 7}));
  EXPECT_FALSE(hash.ContainsTuple(std::vector<uint64_t>{7, 7}));
}

TEST(nxsqlRecordHash, AgreesWithASetOnRandomTuples) {
  const uint64_t seed = RecordHashSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const int steps = std::getenv("NX_LONG") ? 2'000'000 : 150'000;
  TnxNRecordHash hash;
  std::set<std::vector<uint64_t>> model;
  // Few distinct values, 0 (a member at its end) among them, and
  // references whose halves cancel in the hash.
  const uint64_t values[] = {0, 1, 2, 0x100000001ull, 0x200000002ull, 0xFFFFFFFFull,
                             0xFFFFFFFF00000000ull, 42};
  for (int step = 0; step < steps; ++step) {
    std::vector<uint64_t> tuple(3);
    for (uint64_t& r : tuple)
      r = random() % 4 == 0 ? values[random() % std::size(values)] : random() % 5000;
    if (random() % 3 == 0) {
      ASSERT_EQ(hash.ContainsTuple(tuple), model.count(tuple) == 1) << "step " << step;
    } else {
      ASSERT_EQ(hash.AddTuple(tuple), model.insert(tuple).second) << "step " << step;
    }
  }
  EXPECT_EQ(hash.EntryCount(), int64_t(model.size()));
  EXPECT_GE(uint64_t(hash.BucketCount()) * 4, uint64_t(model.size()));
}

TEST(nxsqlRecordHash, TuplesOfAnotherWidthAreRefused) {
  TnxNRecordHash hash;
  EXPECT_TRUE(hash.AddTuple(std::vector<uint64_t>{1, 2}));
  EXPECT_ANY_THROW(hash.AddTuple(std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(hash.ContainsTuple(std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace nx::test
