#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nxsrBlockPool.h"

namespace nx {
namespace {

constexpr int64_t kMB = int64_t(1) << 20;
constexpr uint8_t kCode = 4;  // 64 KB blocks: few calls for many megabytes
constexpr int64_t kSize = int64_t(4096) << kCode;

// Adds to the pool's budget for one test and takes it away again.
class TBudget {
public:
  explicit TBudget(int64_t bytes) : FBytes(bytes) { nxBlockPoolAdjustBudget(bytes); }
  ~TBudget() { Drop(); }
  void Drop() {
    nxBlockPoolAdjustBudget(-FBytes);
    FBytes = 0;
  }

private:
  int64_t FBytes;
};

std::vector<uint8_t*> Alloc(int64_t bytes) {
  std::vector<uint8_t*> blocks;
  for (int64_t i = 0; i < bytes / kSize; ++i) {
    blocks.push_back(nxAllocBlockBuffer(kCode));
    std::memset(blocks.back(), 0xA5, size_t(kSize));
  }
  return blocks;
}

void FreeAll(std::vector<uint8_t*>& blocks) {
  for (uint8_t* b : blocks) nxFreeBlockBuffer(kCode, b);
  blocks.clear();
}

// The pool is the process's: tests that ran before (in any order) may have
// left idle blocks behind, and a budget counts on top of them.
int64_t BlockPoolIdleBefore() { return nxBlockPoolStats().IdleBytes; }

TEST(BlockPool, IdleBlocksWithinTheCachesBudgetKeepTheirPages) {
  const TBudget budget(BlockPoolIdleBefore() + 128 * kMB);
  std::vector<uint8_t*> blocks = Alloc(96 * kMB);
  const TnxBlockPoolStats before = nxBlockPoolStats();
  FreeAll(blocks);
  const TnxBlockPoolStats after = nxBlockPoolStats();
  EXPECT_EQ(after.ReleaseCalls, before.ReleaseCalls);
  EXPECT_EQ(after.BareBytes, before.BareBytes);
  EXPECT_EQ(after.IdleBytes, before.IdleBytes + 96 * kMB);
  // The next blocks are the idle ones, last freed first.
  uint8_t* again = nxAllocBlockBuffer(kCode);
  EXPECT_EQ(nxBlockPoolStats().IdleBytes, after.IdleBytes - kSize);
  nxFreeBlockBuffer(kCode, again);
}

TEST(BlockPool, IdleBlocksBeyondTheBudgetGoBackInBatches) {
  // No cache here: the floor of 64 MB is what stays.
  ASSERT_EQ(nxBlockPoolStats().Budget, 0);
  std::vector<uint8_t*> blocks = Alloc(128 * kMB);
  const TnxBlockPoolStats before = nxBlockPoolStats();
  FreeAll(blocks);
  const TnxBlockPoolStats after = nxBlockPoolStats();
  EXPECT_LE(after.IdleBytes, 64 * kMB);
  const int64_t released = after.BareBytes - before.BareBytes;
  EXPECT_GE(released, 128 * kMB - 64 * kMB);
  // Blocks freed one by one went back a batch at a time, neighbours in one call.
  EXPECT_GT(after.ReleaseCalls, before.ReleaseCalls);
  EXPECT_LE(after.ReleaseCalls - before.ReleaseCalls, uint64_t(released / kSize / 16));

  // Blocks that kept their pages come first; those without come back as zeros.
  std::vector<uint8_t*> present;
  uint8_t* bare = nullptr;
  for (;;) {
    const TnxBlockPoolStats now = nxBlockPoolStats();
    uint8_t* p = nxAllocBlockBuffer(kCode);
    if (nxBlockPoolStats().BareBytes < now.BareBytes) {
      // No present block of this size is left behind it (idle blocks of
      // other sizes may remain).
      uint8_t* next = nxAllocBlockBuffer(kCode);
      EXPECT_GE(nxBlockPoolStats().IdleBytes, now.IdleBytes)
          << "a bare block came before a present one";
      nxFreeBlockBuffer(kCode, next);
      bare = p;
      break;
    }
    present.push_back(p);
  }
  for (int64_t i = 0; i < kSize; i += 4096) ASSERT_EQ(bare[i], 0) << i;
  bare[kSize - 1] = 7;
  EXPECT_EQ(bare[kSize - 1], 7);
  nxFreeBlockBuffer(kCode, bare);
  FreeAll(present);
}

TEST(BlockPool, SmallBlocksFreedBeyondTheBudgetReleaseLargeIdleOnesInOneBatch) {
  std::vector<uint8_t*> large = Alloc(96 * kMB);
  std::vector<uint8_t*> small;
  for (int i = 0; i < 2048; ++i) small.push_back(nxAllocBlockBuffer(0));
  // Taken once the blocks are held: they may have been idle ones.
  const int64_t idleBefore = BlockPoolIdleBefore();
  const TBudget budget(idleBefore + 100 * kMB);
  FreeAll(large);
  const TnxBlockPoolStats before = nxBlockPoolStats();
  for (uint8_t* b : small) nxFreeBlockBuffer(0, b);
  ASSERT_LE(before.IdleBytes, idleBefore + 100 * kMB);
  const TnxBlockPoolStats after = nxBlockPoolStats();
  EXPECT_LE(after.IdleBytes, idleBefore + 100 * kMB);
  EXPECT_GT(after.ReleaseCalls, before.ReleaseCalls);
  EXPECT_LE(after.ReleaseCalls - before.ReleaseCalls, 64u) << "a call per small block freed";
}

TEST(BlockPool, ACacheThatGoesTakesItsIdleBlocksAlong) {
  TBudget budget(BlockPoolIdleBefore() + 192 * kMB);
  std::vector<uint8_t*> blocks = Alloc(128 * kMB);
  FreeAll(blocks);
  ASSERT_GE(nxBlockPoolStats().IdleBytes, 128 * kMB);
  const uint64_t calls = nxBlockPoolStats().ReleaseCalls;
  budget.Drop();
  const TnxBlockPoolStats after = nxBlockPoolStats();
  EXPECT_LE(after.IdleBytes, 64 * kMB);
  EXPECT_GT(after.ReleaseCalls, calls);
}

// Blocks are never handed out twice and keep what was written into them
// while held, whatever the order of allocation and release across sizes.
TEST(BlockPool, RandomTrafficNeverSharesABlock) {
  const char* env = std::getenv("NX_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 20261213;
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  const int steps = std::getenv("NX_LONG") ? 200000 : 20000;
  std::mt19937_64 rng(seed);
  struct THeld {
    uint8_t Code;
    uint8_t Tag;
  };
  std::map<uint8_t*, THeld> held;
  const auto free = [&](std::map<uint8_t*, THeld>::iterator it) {
    const size_t size = nxBlockSizeOfCode(it->second.Code);
    ASSERT_EQ(it->first[0], it->second.Tag);
    ASSERT_EQ(it->first[size / 2], it->second.Tag);
    ASSERT_EQ(it->first[size - 1], it->second.Tag);
    nxFreeBlockBuffer(it->second.Code, it->first);
    held.erase(it);
  };
  for (int step = 0; step < steps; ++step) {
    if (held.empty() || (rng() % 100 < 55 && held.size() < 3000)) {
      const uint8_t code = uint8_t(rng() % (nxMaxBlockSizeCode + 1));
      const size_t size = nxBlockSizeOfCode(code);
      uint8_t* p = nxAllocBlockBuffer(code);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
      auto next = held.lower_bound(p);
      if (next != held.end()) {
        ASSERT_GE(next->first, p + size) << "overlaps a held block";
      }
      if (next != held.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + nxBlockSizeOfCode(prev->second.Code), p) << "overlaps";
      }
      const uint8_t tag = uint8_t(step);
      p[0] = p[size / 2] = p[size - 1] = tag;
      held.emplace(p, THeld{code, tag});
    } else {
      auto it = held.begin();
      std::advance(it, ptrdiff_t(rng() % held.size()));
      free(it);
    }
  }
  while (!held.empty()) free(held.begin());
}

}  // namespace
}  // namespace nx
