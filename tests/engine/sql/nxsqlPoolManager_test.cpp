// The pool manager: item size and granule, items up to the end of the
// range, a reservation or commit that fails, and the range a thread keeps
// for its next pool.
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

// Takes every item of the pool, writing each; the first item.
uint8_t* FillPool(TnxSqlPoolManager& pool, int64_t items, int64_t size) {
  uint8_t* first = nullptr;
  for (int64_t i = 0; i < items; ++i) {
    auto* item = static_cast<uint8_t*>(pool.Alloc());
    EXPECT_NE(item, nullptr) << i;
    if (!item) return first;
    if (first) {
      EXPECT_EQ(item, first + i * pool.ItemSize()) << i;
    } else {
      first = item;
    }
    std::memset(item, int(i & 0xFF), size_t(size));
  }
  EXPECT_EQ(pool.Alloc(), nullptr);
  return first;
}

// A pool that goes leaves its range to the thread's next pool on the
// system's address space that fits in it, whatever its item size; a larger
// pool, another address space or more than kKeptBytes committed leave the
// kept range where it is, and of two ranges the one with more committed
// stays.
TEST(nxsqlPoolManager, TheThreadKeepsARangeForItsNextPool) {
  uint8_t* kept = nullptr;
  {
    TnxSqlPoolManager pool(100, 3000);  // 128-byte items, 94 granules
    kept = FillPool(pool, 3000, 100);
  }
  ASSERT_NE(kept, nullptr);
  struct TCase {
    int64_t ItemSize, Count;
    bool Takes;
  };
  const TCase cases[] = {
      {100, 3000, true},    // the same pool again: every granule committed
      {3000, 50, true},     // 4096-byte items, the commits go on past the kept ones
      {24, 12000, true},    // 32-byte items, the whole range
      {100, 4000, false},   // more than the range holds
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ItemSize);
    TnxSqlPoolManager pool(c.ItemSize, c.Count);
    uint8_t* const first = FillPool(pool, c.Count, c.ItemSize);
    EXPECT_EQ(first == kept, c.Takes);
  }
  // The larger pool's range, with more committed, took the place of the
  // kept one.
  {
    TnxSqlPoolManager pool(100, 3000);
    kept = FillPool(pool, 3000, 100);
  }
  // Another address space neither takes the kept range nor leaves its own,
  // one that fits in it or one with more committed.
  for (const int64_t count : {3000, 5000}) {
    gSteppedCommits.clear();
    gSteppedBase = nullptr;
    TnxSqlPoolManager pool(100, count, PoolManagerSteppedSpace());
    EXPECT_EQ(FillPool(pool, count, 100), gSteppedBase);
    EXPECT_FALSE(gSteppedCommits.empty());
  }
  {
    // Nearly 18 MB committed: released when it goes.
    TnxSqlPoolManager pool(4096, 4500);
    for (int i = 0; i < 4500; ++i) ASSERT_NE(pool.Alloc(), nullptr);
  }
  {
    // Two ranges at once: the one with more committed is kept.
    TnxSqlPoolManager large(100, 3000);
    TnxSqlPoolManager small(100, 100);
    EXPECT_EQ(FillPool(large, 3000, 100), kept);
    EXPECT_NE(FillPool(small, 100, 100), kept);
  }
  TnxSqlPoolManager pool(100, 3000);
  EXPECT_EQ(FillPool(pool, 3000, 100), kept);
}

}  // namespace
}  // namespace nx::test
