// The pool manager: item size and granule, items up to the end of the
// range, and a reservation or commit that fails.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "nxsqlPoolManager.h"

namespace nx::test {
namespace {

TEST(nxsqlPoolManager, RaisesTheItemSizeToADivisorOfThePageMultiple) {
  struct TCase {
    int64_t Asked, Granule, ItemSize;
  };
  const TCase cases[] = {
      {5000, 8192, 8192}, {100, 4096, 128}, {1, 4096, 1},       {4096, 4096, 4096},
      {3000, 4096, 4096}, {4097, 8192, 8192}, {24, 4096, 32}, {12288, 12288, 12288},
  };
  for (const TCase& c : cases) {
    TnxSqlPoolManager pool(c.Asked, 10);
    EXPECT_EQ(pool.Granule(), c.Granule) << c.Asked;
    EXPECT_EQ(pool.ItemSize(), c.ItemSize) << c.Asked;
    EXPECT_TRUE(pool.HasRange());
  }
}

TEST(nxsqlPoolManager, HandsOutEveryItemOfTheRangeThenNil) {
  // 100 items of 128 bytes end inside the fourth granule.
  TnxSqlPoolManager pool(100, 100);
  std::set<uint8_t*> items;
  uint8_t* previous = nullptr;
  for (int i = 0; i < 100; ++i) {
    auto* item = static_cast<uint8_t*>(pool.Alloc());
    ASSERT_NE(item, nullptr) << i;
    if (previous) {
      EXPECT_EQ(item, previous + 128);
    }
    std::memset(item, i, 128);  // committed and writable
    items.insert(item);
    previous = item;
  }
  EXPECT_EQ(items.size(), 100u);
  EXPECT_EQ(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.Alloc(), nullptr);
  EXPECT_EQ(*(previous - 128), 98);
}

TEST(nxsqlPoolManager, NoRangeAnswersNil) {
  struct TCase {
    int64_t ItemSize, Count;
  };
  // No items, no size, and ranges past the address space or past 64 bits.
  const TCase cases[] = {{100, 0}, {0, 10}, {-5, 10}, {100, -1},
                         {4096, int64_t(1) << 40}, {int64_t(1) << 40, int64_t(1) << 40}};
  for (const TCase& c : cases) {
    TnxSqlPoolManager pool(c.ItemSize, c.Count);
    EXPECT_FALSE(pool.HasRange()) << c.ItemSize << " x " << c.Count;
    EXPECT_EQ(pool.Alloc(), nullptr);
  }
}

// An address space whose commit fails after a number of granules, over the
// system's own calls, counting what it is asked.
int gPoolManagerCommitsLeft = 0;
int gPoolManagerReleases = 0;
bool gPoolManagerReserveFails = false;

const TnxSqlAddressSpace& PoolManagerFailingSpace() {
  static const TnxSqlAddressSpace space{
      [](size_t bytes) -> void* {
        return gPoolManagerReserveFails ? nullptr : nxSqlSystemAddressSpace().Reserve(bytes);
      },
      [](void* address, size_t bytes) {
        return gPoolManagerCommitsLeft-- > 0 && nxSqlSystemAddressSpace().Commit(address, bytes);
      },
      [](void* address, size_t bytes) {
        ++gPoolManagerReleases;
        nxSqlSystemAddressSpace().Release(address, bytes);
      }};
  return space;
}

TEST(nxsqlPoolManager, AFailedReservationOrCommitAnswersNil) {
  gPoolManagerReleases = 0;
  gPoolManagerReserveFails = true;
  {
    TnxSqlPoolManager pool(64, 1000, PoolManagerFailingSpace());
    EXPECT_FALSE(pool.HasRange());
    EXPECT_EQ(pool.Alloc(), nullptr);
  }
  EXPECT_EQ(gPoolManagerReleases, 0);

  gPoolManagerReserveFails = false;
  gPoolManagerCommitsLeft = 1;
  {
    TnxSqlPoolManager pool(2048, 10, PoolManagerFailingSpace());
    EXPECT_NE(pool.Alloc(), nullptr);
    EXPECT_NE(pool.Alloc(), nullptr);
    EXPECT_EQ(pool.Alloc(), nullptr);  // the second granule is refused
    gPoolManagerCommitsLeft = 1;
    EXPECT_NE(pool.Alloc(), nullptr);  // and taken when it can be
  }
  EXPECT_EQ(gPoolManagerReleases, 1);
}

// An address space that records its reservation and each commit, and
// refuses any commit of more than one page while told to.
uint8_t* gSteppedBase = nullptr;
size_t gSteppedReserved = 0;
bool gSteppedOnePageOnly = false;
std::vector<std::pair<uint8_t*, size_t>> gSteppedCommits;

const TnxSqlAddressSpace& PoolManagerSteppedSpace() {
  static const TnxSqlAddressSpace space{
      [](size_t bytes) -> void* {
        gSteppedReserved = bytes;
        return gSteppedBase = static_cast<uint8_t*>(nxSqlSystemAddressSpace().Reserve(bytes));
      },
      [](void* address, size_t bytes) {
        gSteppedCommits.emplace_back(static_cast<uint8_t*>(address), bytes);
        if (gSteppedOnePageOnly && bytes > size_t(nxSqlPoolPageSize)) return false;
        return nxSqlSystemAddressSpace().Commit(address, bytes);
      },
      [](void* address, size_t bytes) { nxSqlSystemAddressSpace().Release(address, bytes); }};
  return space;
}

// A pool of many granules: every item is handed out and writable, each
// commit is whole granules inside the reservation, following the last
// one; where only single granules are granted, the pool still fills.
TEST(nxsqlPoolManager, CommitsStayInsideTheRangeAndFallBackToOneGranule) {
  for (const bool onePageOnly : {false, true}) {
    SCOPED_TRACE(onePageOnly);
    gSteppedOnePageOnly = onePageOnly;
    gSteppedCommits.clear();
    constexpr int kItems = 3001;  // of 64 bytes: the last granule partly used
    TnxSqlPoolManager pool(48, kItems, PoolManagerSteppedSpace());
    ASSERT_TRUE(pool.HasRange());
    for (int i = 0; i < kItems; ++i) {
      auto* item = static_cast<uint8_t*>(pool.Alloc());
      ASSERT_NE(item, nullptr) << i;
      std::memset(item, i & 0xFF, 48);
    }
    EXPECT_EQ(pool.Alloc(), nullptr);
    uint8_t* next = gSteppedBase;
    for (const auto& [address, bytes] : gSteppedCommits) {
      EXPECT_EQ(bytes % size_t(nxSqlPoolPageSize), 0u);
      EXPECT_GE(address, gSteppedBase);
      EXPECT_LE(address + bytes, gSteppedBase + gSteppedReserved);
      // A refused step is asked again as one granule at the same place.
      EXPECT_EQ(address, next);
      if (!onePageOnly || bytes == size_t(nxSqlPoolPageSize)) next = address + bytes;
    }
    EXPECT_EQ(next, gSteppedBase + gSteppedReserved);
  }
  gSteppedOnePageOnly = false;
}

// Takes every item of a pool, writing each whole: the first item, or nil
// when the pool hands out fewer than Count or more.
uint8_t* FillPool(TnxSqlPoolManager& pool, int64_t count) {
  uint8_t* first = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    auto* item = static_cast<uint8_t*>(pool.Alloc());
    if (!item) return nullptr;
    std::memset(item, int(i & 0xFF), size_t(pool.ItemSize()));
    if (!first) first = item;
  }
  return pool.Alloc() ? nullptr : first;
}

// A system range goes to the thread with its pool and serves the next pool
// that fits in it, whatever its item size: every item is writable (those
// past what the range had committed too) and the count still ends the
// pool. A larger pool, and one alive beside it, map ranges of their own;
// another address space is always asked.
TEST(nxsqlPoolManager, TheThreadKeepsARangeForItsNextPools) {
  uint8_t* kept = nullptr;
  {
    TnxSqlPoolManager pool(100, 2000);  // 63 granules, 4 of them committed
    kept = static_cast<uint8_t*>(pool.Alloc());
    ASSERT_NE(kept, nullptr);
    for (int i = 1; i < 100; ++i) std::memset(pool.Alloc(), i, 128);
  }
  struct TCase {
    int64_t ItemSize, Count;
    bool InKeptRange;
  };
  const TCase cases[] = {
      {5000, 20, true},    // granules of 8192, 18 past the committed part
      {64, 4000, true},    // the kept reservation exactly
      {100, 10, true},
      {64, 5000, false},   // larger than it
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ItemSize);
    TnxSqlPoolManager pool(c.ItemSize, c.Count);
    uint8_t* const first = FillPool(pool, c.Count);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first == kept, c.InKeptRange);
  }

  TnxSqlPoolManager a(100, 2000), b(100, 2000);
  auto* const x = static_cast<uint8_t*>(a.Alloc());
  auto* const y = static_cast<uint8_t*>(b.Alloc());
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(x + 2000 * 128 <= y || y + 2000 * 128 <= x);

  gSteppedBase = nullptr;
  TnxSqlPoolManager other(100, 10, PoolManagerSteppedSpace());
  EXPECT_NE(gSteppedBase, nullptr);
  EXPECT_EQ(other.Alloc(), gSteppedBase);
}

}  // namespace
}  // namespace nx::test
