// The block cache's replacement policy: per tier a recently-used and a
// frequently-used list with target sizes, ghost lists of objects that left
// a tier, paced and bounded trimming, sizing from MaxRAM, the memory
// headroom and the statistics. All of it runs under the buffer manager's
// padlock.
#include <algorithm>

#include "nxllBdeStrings.h"
#include "nxllComponent.h"
#include "nxsrBlockPool.h"
#include "nxsrBufferManager.h"
#include "nxsrMemoryInfo.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr int64_t kTrimPaceMs = 1000;
constexpr int64_t kTrimBoundMs = 150;
// Images addressable at most (the cap of MaxRAM without a second tier).
constexpr int32_t kAddressableMB = 1536;

int32_t UnitsOf(uint8_t sizeCode) { return int32_t(1) << sizeCode; }

// Lists shorter than this (in images) keep strict recency order.
constexpr uint64_t kLazyMoveMinimum = 256;

int64_t ClockNow() { return nxEngineClock().NowMs(); }

}  // namespace

// ---------------------------------------------------------------------------
// Lists

void TnxBufferManager::Unlink(TnxBlockObject& b, uint8_t tier, bool ghost, uint8_t list) noexcept {
  TnxBlockObject*& head = ghost ? FGhostHead[tier][list] : FLiveHead[tier][list];
  TnxBlockObject*& tail = ghost ? FGhostTail[tier][list] : FLiveTail[tier][list];
  (b.TierPrev[tier] ? b.TierPrev[tier]->TierNext[tier] : head) = b.TierNext[tier];
  (b.TierNext[tier] ? b.TierNext[tier]->TierPrev[tier] : tail) = b.TierPrev[tier];
  b.TierPrev[tier] = b.TierNext[tier] = nullptr;
}

void TnxBufferManager::Append(TnxBlockObject& b, uint8_t tier, bool ghost, uint8_t list) noexcept {
  TnxBlockObject*& head = ghost ? FGhostHead[tier][list] : FLiveHead[tier][list];
  TnxBlockObject*& tail = ghost ? FGhostTail[tier][list] : FLiveTail[tier][list];
  b.TierNext[tier] = nullptr;
  b.TierPrev[tier] = tail;
  (tail ? tail->TierNext[tier] : head) = &b;
  tail = &b;
  if (!ghost) b.AppendedAt = ++FAppends;
}

void TnxBufferManager::ForgetPolicy(TnxBlockObject& b) noexcept {
  if (b.CurTier != nxTierOut) {
    Unlink(b, b.CurTier, false, b.CurList);
    FUsed[b.CurTier][b.CurList] -= UnitsOf(b.AccSizeCode);
  }
  for (uint8_t tier = 1; tier <= 2; ++tier) {
    if (b.GhostSet & (1u << tier)) {
      Unlink(b, tier, true, 0);
      FGhost[tier][0] -= UnitsOf(b.AccSizeCode);
    }
  }
  b.GhostSet = 0;
  b.CurTier = nxTierOut;
}

bool TnxBufferManager::OverTarget(uint8_t tier) const noexcept {
  return FUsed[tier][0] + FUsed[tier][1] > FTarget[tier][0] + FTarget[tier][1];
}

void TnxBufferManager::UpdateCacheState(TnxBlockObject& b, bool count) {
  const uint8_t oldTier = std::min(b.CurTier, nxTierMemory), oldList = b.CurList;
  const uint8_t newTier =
      b.CacheBlock ? std::min(b.CacheBlock->State, nxTierMemory) : nxTierOut;
  const uint8_t newList = b.Hits[newTier] == UINT32_MAX ? 1 : 0;
  if (newTier == oldTier && newList == oldList && newTier != nxTierOut &&
      FLiveTail[newTier][newList] == &b)
    return;
  // A hit on an image in the newest eighth of a long list counts but leaves
  // it in place: moving it to the tail would change no eviction before
  // most of the list has gone, and costs the cache misses of unlinking it
  // from two neighbours on every random fetch.
  if (count && newTier == nxTierMemory && newTier == oldTier && newList == oldList &&
      !(b.GhostSet & (1u << newTier))) {
    const uint64_t length = uint64_t(FUsed[newTier][newList]) >> b.AccSizeCode;
    if (length >= kLazyMoveMinimum && FAppends - b.AppendedAt < (length >> 3)) {
      if (b.Hits[oldTier] != UINT32_MAX) ++b.Hits[oldTier];
      ++FHits[oldTier][oldList];
      return;
    }
  }
  if (oldTier != nxTierOut) Unlink(b, oldTier, false, oldList);
  if (newTier != nxTierOut && (b.GhostSet & (1u << newTier))) {
    Unlink(b, newTier, true, 0);
    FGhost[newTier][0] -= UnitsOf(b.AccSizeCode);
    b.GhostSet &= ~(1u << newTier);
  }
  if (newTier != oldTier || newList != oldList) {
    if (oldTier != nxTierOut) FUsed[oldTier][oldList] -= UnitsOf(b.AccSizeCode);
    if (newTier != nxTierOut) {
      b.AccSizeCode = b.CacheBlock->SizeCode;
      FUsed[newTier][newList] += UnitsOf(b.AccSizeCode);
    }
  }
  if (count) {
    if (newTier > oldTier) {
      // The image came up: the recently-used target grows a little.
      const int32_t d = FTarget[newTier][1] / 500;
      if (FTarget[newTier][1] > d) {
        FTarget[newTier][1] -= d;
        FTarget[newTier][0] += d;
      }
    } else if (newTier < oldTier && newTier < nxTierMemory) {
      ++FEvictions[oldTier][oldList];
    }
    if (newTier == nxTierMemory) {
      if (b.Hits[oldTier] != UINT32_MAX) ++b.Hits[oldTier];
      ++FHits[oldTier][oldList];
    }
  }
  if (newTier < oldTier && b.Hits[oldTier] > 0 && !(b.GhostSet & (1u << oldTier))) {
    Append(b, oldTier, true, 0);
    FGhost[oldTier][0] += UnitsOf(b.AccSizeCode);
    b.GhostSet |= 1u << oldTier;
  }
  b.CurTier = newTier;
  b.CurList = newList;
  if (newTier != nxTierOut) {
    Append(b, newTier, false, newList);
  } else {
    b.TierNext[0] = b.TierPrev[0] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Eviction and trimming

bool TnxBufferManager::Demote(TnxBlockObject& b) {
  TnxCacheBlock* cache = b.CacheBlock.get();
  if (!cache || cache->State == nxTierOut) return false;
  // Never write decrypted images of an encrypted table to a file in the
  // clear.
  if (const TnxBaseFile* file = b.BlockFile(); !file || file->EncryptionEngine) return false;
  if (!cache->TempStorage || !cache->TempStorage->CanSwapOut(cache->SizeCode)) return false;
  b.Unpublish();
  try {
    cache->MoveOut();
  } catch (const EnxBaseException&) {
    // The image stays in memory; the fetch that trims must not fail for it.
    return false;
  }
  UpdateCacheState(b, true);
  return true;
}

int TnxReadOnlyBlock::TryEvict() {
  if (Queued) return 0;
  // Off the readers' path before the pins are counted: a reader pinning
  // after this finds no image and takes the padlock.
  Unpublish();
  if (PinCount.load(std::memory_order_seq_cst) > 0) return 0;
  BufferManager.FreeRetired(*this);
  if (!CacheBlock) return 0;
  const bool onDisk = !File.IsInMemory();
  if ((onDisk || New) && (CacheBlock->State == nxTierSecond ||
                          (CacheBlock->State == nxTierMemory && !BufferManager.HasSecondTier()))) {
    if (MustStay()) {
      BufferManager.DropCacheBlock(*this);
    } else {
      BufferManager.RemoveBlock(this);
    }
    return 1;
  }
  if (CacheBlock->State == nxTierOut) return 0;
  return BufferManager.Demote(*this) ? 1 : 0;
}

void TnxBufferManager::TrimTier(uint8_t tier, bool force) {
  // Most calls find the tier within its target: they read no clock.
  if (!OverTarget(tier)) return;
  const int64_t now = ClockNow();
  if (!force && FLastTrim[tier] != 0 && now <= FLastTrim[tier] + kTrimPaceMs) return;
  const int64_t start = now;
  do {
    FLastTrim[tier] = start;
    for (uint8_t list = 0; list < 2; ++list) {
      TnxBlockObject* b = FLiveHead[tier][list];
      while (b && FUsed[tier][list] > FTarget[tier][list]) {
        TnxBlockObject* next = b->TierNext[tier];
        if (b->Referenced.load(std::memory_order_relaxed)) {
          // Hit without the padlock since the last trim: the image goes to
          // the tail instead of out.
          b->Referenced.store(false, std::memory_order_relaxed);
          UpdateCacheState(*b, true);
          --FHits[tier][list];  // already in the published hits
          b = next;
          continue;
        }
        const int result = b->TryEvict();
        if (result == 1) {
          FLastTrim[tier] = 0;
          if ((!force && ClockNow() - start > kTrimBoundMs) || !OverTarget(tier)) return;
        } else if (result == 2) {
          FLastTrim[tier] = 0;
          if (!force) return;
          break;
        }
        b = next;
      }
    }
  } while (OverTarget(tier) && FLastTrim[tier] == 0);
}

void TnxBufferManager::TrimCache(bool force) {
  std::lock_guard lock(FPadlock);
  TrimCacheHeld(force);
}

void TnxBufferManager::TrimCacheHeld(bool force) {
  // Most calls (one per write fetch) find every tier within its target and
  // no ghost list too long: one look at the counters, not the trim's calls.
  bool due = false;
  for (uint8_t tier = nxTierSecond; tier <= nxTierMemory && !due; ++tier) {
    due = FUsed[tier][0] + FUsed[tier][1] > FTarget[tier][0] + FTarget[tier][1];
    for (uint8_t list = 0; list < 2 && !due; ++list)
      due = FGhostHead[tier][list] && FGhost[tier][list] > FTarget[tier][1 - list];
  }
  if (!due) return;
  for (uint8_t tier = nxTierMemory; tier >= nxTierSecond; --tier) {
    TrimTier(tier, force);
    // Ghosts beyond what the other list may grow to are forgotten.
    for (uint8_t list = 0; list < 2; ++list) {
      while (FGhostHead[tier][list] && FGhost[tier][list] > FTarget[tier][1 - list]) {
        TnxBlockObject& b = *FGhostHead[tier][list];
        Unlink(b, tier, true, list);
        FGhost[tier][list] -= UnitsOf(b.AccSizeCode);
        b.GhostSet &= ~(1u << tier);
        b.Hits[tier] = 0;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sizing

void TnxBufferManager::SetMaxRAM(int32_t megabytes) {
  std::lock_guard lock(FPadlock);
  // No second memory tier here: MaxRAM is what stays addressable.
  FMaxRAM = std::min(megabytes, kAddressableMB);
  TnxMemoryStatus status;
  if (nxMemoryInfo().GetStatus(status)) {
    const int64_t physicalMB = int64_t(status.TotalPhysical >> 20);
    FMaxRAM = int32_t(std::min<int64_t>(FMaxRAM, physicalMB * 8 / 10));
  }
  const int32_t addressable = std::max(0, std::min(FMaxRAM, kAddressableMB));
  // Images the cache trims are kept for its next blocks up to its limit.
  nxBlockPoolAdjustBudget((int64_t(addressable) - FPoolBudgetMB) << 20);
  FPoolBudgetMB = addressable;
  FTarget[nxTierMemory][0] = FTarget[nxTierMemory][1] = addressable << 7;
  FTarget[nxTierSecond][0] = FTarget[nxTierSecond][1] = 0;
  FHasSecondTier = false;
}

void TnxBufferManager::SetTempStorageSize(int64_t size) {
  std::lock_guard lock(FPadlock);
  // Cache blocks keep their storage: it changes only while none exists.
  if (FBlocksHead)
    throw EnxServerException::CreateByCodeMsg(
        DBIERR_NOTSUPPORTED, "The temporary storage cannot change while blocks are cached");
  FTempStorage.reset();
  const TnxTempStorageClass cls = nxTempStorageClass();
  if (size > 0 && cls) {
    try {
      FTempStorage = cls(FTempFolder, nxFileSystem());
    } catch (...) {
      FTempStorage = std::make_unique<TnxNullTempStorage>();
      throw;
    }
  } else {
    FTempStorage = std::make_unique<TnxNullTempStorage>();
  }
}

int64_t TnxBufferManager::GetMemoryHeadroom() {
  std::lock_guard lock(FPadlock);
  TnxMemoryStatus status;
  if (!nxMemoryInfo().GetStatus(status)) return 0;
  const int64_t t2 = int64_t(FTarget[2][0] + FTarget[2][1]) * 4096;
  const int64_t u2 = int64_t(FUsed[2][0] + FUsed[2][1]) * 4096;
  const int64_t t1 = int64_t(FTarget[1][0] + FTarget[1][1]) * 4096;
  const int64_t u1 = int64_t(FUsed[1][0] + FUsed[1][1]) * 4096;
  const int64_t byVirtual = std::max<int64_t>(0, int64_t(status.AvailableVirtual) + u2 - t2 - (256 << 20));
  const int64_t byPhysical =
      std::max<int64_t>(0, int64_t(status.AvailablePhysical) + u1 + u2 - t1 - t2 - (32 << 20));
  return std::min(byVirtual, byPhysical);
}

// ---------------------------------------------------------------------------
// Statistics

namespace {

// The lines of the statistics: name and whether only a second tier shows
// them. S stands for " Mapped " with a second tier, else " ".
struct TStatLine {
  const char* Prefix;
  bool Mapped;  // S goes after the prefix
  const char* Suffix;
  bool SecondTierOnly;
};

constexpr TStatLine kStatLines[] = {
    {"Block Cache Allocated Available(Recently / Frequently)", false, "", true},
    {"Block Cache Allocated Used (Recently / Frequently)", false, "", true},
    {"Block Cache Allocated Tracked (Recently / Frequently)", false, "", true},
    {"Block Cache", true, "Available (Recently / Frequently)", false},
    {"Block Cache", true, "Used (Recently / Frequently)", false},
    {"Block Cache", true, "Tracked (Recently / Frequently)", false},
    {"Block Cache Miss Recently Used", false, "", false},
    {"Block Cache Miss Frequently Used", false, "", false},
    {"Block Cache Hit Allocated Recently Used", false, "", true},
    {"Block Cache Hit Allocated Frequently Used", false, "", true},
    {"Block Cache Hit", true, "Recently Used", false},
    {"Block Cache Hit", true, "Frequently Used", false},
    {"Block Cache Eviction", true, "Recently Used", false},
    {"Block Cache Eviction", true, "Frequently Used", false},
    {"Block Cache Eviction Allocated Recently Used", false, "", true},
    {"Block Cache Eviction Allocated Frequently Used", false, "", true},
    {"Transaction Commit", false, "", false},
    {"Transaction Commit Nested", false, "", false},
    {"Transaction Rollback", false, "", false},
    {"Transaction Rollback Nested", false, "", false},
    {"Blocks Read", false, "", false},
    {"Blocks Written", false, "", false},
    {"Temporary Storage in use", false, "", false},
};

std::string Kilobytes(int64_t units) { return nxInt64ToGroupedStr(units * 4); }

std::string Split(const int32_t values[2]) {
  return Kilobytes(int64_t(values[0]) + values[1]) + " ( " + Kilobytes(values[0]) + " / " +
         Kilobytes(values[1]) + " ) kbyte";
}

}  // namespace

void TnxBufferManager::GetStatisticNames(TStringList& names) {
  std::lock_guard lock(FPadlock);
  const char* s = FHasSecondTier ? " Mapped " : " ";
  for (const TStatLine& line : kStatLines) {
    if (line.SecondTierOnly && !FHasSecondTier) continue;
    names.Add(line.Mapped ? std::string(line.Prefix) + s + line.Suffix : std::string(line.Prefix));
  }
}

void TnxBufferManager::GetStatisticValues(TStringList& values) {
  std::lock_guard lock(FPadlock);
  uint64_t publishedHits = 0;
  for (const TnxHitShard& shard : FPublishedHits)
    publishedHits += shard.Count.load(std::memory_order_relaxed);
  const std::string counters[] = {
      nxInt64ToGroupedStr(int64_t(FHits[0][0])),  nxInt64ToGroupedStr(int64_t(FHits[0][1])),
      nxInt64ToGroupedStr(int64_t(FHits[1][0])),  nxInt64ToGroupedStr(int64_t(FHits[1][1])),
      nxInt64ToGroupedStr(int64_t(FHits[2][0] + publishedHits)),
      nxInt64ToGroupedStr(int64_t(FHits[2][1])),
      nxInt64ToGroupedStr(int64_t(FEvictions[2][0])), nxInt64ToGroupedStr(int64_t(FEvictions[2][1])),
      nxInt64ToGroupedStr(int64_t(FEvictions[1][0])), nxInt64ToGroupedStr(int64_t(FEvictions[1][1])),
      nxInt64ToGroupedStr(int64_t(TransactionCounters[0])),
      nxInt64ToGroupedStr(int64_t(TransactionCounters[1])),
      nxInt64ToGroupedStr(int64_t(TransactionCounters[2])),
      nxInt64ToGroupedStr(int64_t(TransactionCounters[3])),
      nxInt64ToGroupedStr(int64_t(BlocksRead.load())),
      nxInt64ToGroupedStr(int64_t(BlocksWritten.load())),
  };
  const std::string sizes[] = {Split(FTarget[1]), Split(FUsed[1]), Split(FGhost[1]),
                               Split(FTarget[2]), Split(FUsed[2]), Split(FGhost[2])};
  for (size_t i = 0; i < std::size(kStatLines); ++i) {
    if (kStatLines[i].SecondTierOnly && !FHasSecondTier) continue;
    if (i < 6)
      values.Add(sizes[i]);
    else if (i < 22)
      values.Add(counters[i - 6]);
    else
      values.Add(nxInt64ToGroupedStr(int64_t(FTempStorage->GetInUse() / 1024)) + " kbyte");
  }
}

void TnxBufferManager::GetStatisticZeroValues(TStringList& values) {
  std::lock_guard lock(FPadlock);
  for (size_t i = 0; i < std::size(kStatLines); ++i) {
    if (kStatLines[i].SecondTierOnly && !FHasSecondTier) continue;
    values.Add(i < 6 ? "0 ( 0 / 0 ) kbyte" : i < 22 ? "0" : "0 kbyte");
  }
}

}  // namespace nx
