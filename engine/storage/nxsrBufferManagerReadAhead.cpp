/*
 * Reads blocks ahead for files that are being scanned in block order. NoteRead spots consecutive
 * block numbers and queues the blocks after them; workers, or a caller waiting in Take, read the
 * queue from its front; Take hands over a finished image and removes its entry. FEntries owns the
 * entries while FQueue only points at those in state Queued, and FLock guards both but is released
 * during disk reads. Entries hold plain pointers to their file, so Forget must run before a file
 * goes away.
 */
#include "nxsrBufferManagerReadAhead.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <cstring>

#include "nxsrBlockPool.h"
#include "nxsrBufferManagerFile.h"

namespace nx {

TnxReadAhead::TnxReadAhead(uint32_t threads) : FThreadCount(std::max<uint32_t>(threads, 1)) {}

TnxReadAhead::~TnxReadAhead() {
  {
    std::lock_guard lock(FLock);
    // Set under the lock, so that a worker cannot test the flag, miss the notification and then
    // sleep through the join below.
    FStop = true;
  }
  FWork.notify_all();
  for (std::thread& thread : FThreads) thread.join();
  for (auto& [key, entry] : FEntries) nxFreeBlockBuffer(entry->SizeCode, entry->Buffer);
}

void TnxReadAhead::StartWorkers() {
  // Started with the first run worth reading ahead: most caches never see
  // an encrypted scan.
  FThreads.reserve(FThreadCount);
  try {
    while (FThreads.size() < FThreadCount) FThreads.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // Fewer workers, or none: the callers read for themselves.
  }
}

void TnxReadAhead::Work() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWork.wait(lock, [this] { return FStop || !FQueue.empty(); });
    if (FStop) return;
    ReadFirstQueued(lock);
  }
}

void TnxReadAhead::ReadFirstQueued(std::unique_lock<std::mutex>& lock) {
  // The reference outlives the unlock below: the map holds entries by pointer, so a rehash does
  // not move them, and Drop only marks an entry that is being read.
  TEntry& entry = *FQueue.front();
  FQueue.pop_front();
  entry.State = TState::Reading;
  TnxBaseFile& file = *entry.File;
  lock.unlock();
  uint8_t* buffer = nullptr;
  std::exception_ptr error;
  try {
    buffer = nxAllocBlockBuffer(file.BlockSizeCode);
    // Widened before the shift: with a shift of 12, block 1048576 starts at byte 4294967296, which
    // 32 bits cannot hold.
    file.ReadBlockAt(file.BlockSize(), buffer, uint64_t(entry.Block) << file.BlockShift());
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  entry.SizeCode = file.BlockSizeCode;
  entry.Buffer = buffer;
  entry.Error = error;
  entry.State = TState::Done;
  FReadAhead.fetch_add(1, std::memory_order_relaxed);
  if (entry.Stale) Erase(entry);
  // Take and Forget wait here for different conditions, so all are woken, also when a stale entry
  // was just erased.
  FDone.notify_all();
}

void TnxReadAhead::Erase(TEntry& entry) noexcept {
  nxFreeBlockBuffer(entry.SizeCode, entry.Buffer);
  FEntries.erase(TKey(entry.File, entry.Block));
  FCount.store(FEntries.size(), std::memory_order_relaxed);
}

void TnxReadAhead::Drop(TEntry& entry) noexcept {
  switch (entry.State) {
    case TState::Queued:
      FQueue.erase(std::find(FQueue.begin(), FQueue.end(), &entry));
      Erase(entry);
      break;
    case TState::Reading:
      // The entry keeps its key until its read ends, so NoteRead cannot queue the same block a
      // second time meanwhile.
      entry.Stale = true;
      break;
    case TState::Done:
      Erase(entry);
      break;
  }
}

bool TnxReadAhead::Take(TnxBaseFile& file, uint32_t n, uint8_t* image) {
  std::unique_lock lock(FLock);
  auto it = FEntries.find(TKey(&file, n));
  if (it == FEntries.end()) return false;
  TEntry& entry = *it->second;
  if (entry.Stale) return false;
  if (entry.State == TState::Queued) {
    // No worker has it yet: the caller is as quick, and waits for nobody.
    Drop(entry);
    return false;
  }
  // While a worker reads it, the caller reads blocks further on rather
  // than sleep.
  const TKey key(&file, n);
  for (;;) {
    // Looked up anew each round, since both ways of waiting below release FLock and the entry may
    // be erased meanwhile.
    it = FEntries.find(key);
    // Gone or stale: dropped while it was read (a change, or the file went).
    if (it == FEntries.end() || it->second->Stale) return false;
    if (it->second->State == TState::Done) break;
    if (!FQueue.empty())
      ReadFirstQueued(lock);
    else
      FDone.wait(lock);
  }
  TEntry& done = *it->second;
  // Taking the buffer out leaves Erase nothing to free, so the copy can be made after the lock is
  // released.
  uint8_t* buffer = std::exchange(done.Buffer, nullptr);
  const uint8_t sizeCode = done.SizeCode;
  const std::exception_ptr error = done.Error;
  Erase(done);
  lock.unlock();
  if (error) {
    nxFreeBlockBuffer(sizeCode, buffer);
    std::rethrow_exception(error);
  }
  std::memcpy(image, buffer, nxBlockSizeOfCode(sizeCode));
  nxFreeBlockBuffer(sizeCode, buffer);
  return true;
}

void TnxReadAhead::NoteRead(TnxBaseFile& file, uint32_t n, uint32_t limit,
                            const std::function<bool(uint32_t)>& cached) {
  std::unique_lock lock(FLock);
  TRun& run = FRuns[&file];
  if (run.Length > 0 && n == run.Last + 1) {
    ++run.Length;
  } else {
    // A new run: what was read ahead for the old one is not wanted.
    std::vector<TEntry*> old;
    // Collected first, because Drop can erase from FEntries and would invalidate the iterator of
    // this loop.
    for (auto& [key, entry] : FEntries)
      if (entry->File == &file && !entry->Stale) old.push_back(entry.get());
    for (TEntry* entry : old) Drop(*entry);
    run.Length = 1;
    run.Ahead = n + 1;
  }
  run.Last = n;
  // One block after another is not yet a scan.
  if (run.Length < 2) return;
  const uint32_t from = std::max(run.Ahead, n + 1);
  // With n = 10 and limit 1000 this is 75, so blocks 11 to 74 qualify; the next miss, 11, then
  // adds only block 75. The 64-bit sum cannot wrap near the highest block number.
  const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(n) + 1 + kWindow, limit));
  uint32_t queued = 0;
  try {
    for (uint32_t b = from; b < to && FEntries.size() < kMaxEntries; ++b) {
      // Moves only past blocks looked at: when kMaxEntries ends the loop, the next call resumes at
      // the same block.
      run.Ahead = b + 1;
      if (cached(b)) continue;
      const TKey key(&file, b);
      if (FEntries.count(key)) continue;
      auto entry = std::make_unique<TEntry>();
      entry->File = &file;
      entry->Block = b;
      TEntry* queuedEntry = entry.get();
      FEntries.emplace(key, std::move(entry));
      try {
        FQueue.push_back(queuedEntry);
      } catch (...) {
        // An entry in state Queued must be in FQueue, as Drop erases it there without checking
        // that it was found.
        FEntries.erase(key);
        throw;
      }
      ++queued;
    }
  } catch (const std::bad_alloc&) {
    // Reading ahead is a help, never a need.
  }
  FCount.store(FEntries.size(), std::memory_order_relaxed);
  if (!queued) return;
  // Still empty if no thread could be started earlier, so each call that queues blocks tries
  // again.
  if (FThreads.empty()) StartWorkers();
  lock.unlock();
  if (queued >= FThreadCount)
    FWork.notify_all();
  else
    for (uint32_t k = 0; k < queued; ++k) FWork.notify_one();
}

void TnxReadAhead::DoInvalidate(const TnxBaseFile* file, uint32_t n) noexcept {
  std::lock_guard lock(FLock);
  auto it = FEntries.find(TKey(file, n));
  if (it != FEntries.end() && !it->second->Stale) Drop(*it->second);
}

void TnxReadAhead::Forget(TnxBaseFile& file) noexcept {
  std::unique_lock lock(FLock);
  FRuns.erase(&file);
  if (FEntries.empty()) return;
  std::vector<TEntry*> entries;
  for (auto& [key, entry] : FEntries)
    if (entry->File == &file && !entry->Stale) entries.push_back(entry.get());
  for (TEntry* entry : entries) Drop(*entry);
  // A worker still reading uses the file's descriptor and cipher.
  FDone.wait(lock, [&] {
    return std::none_of(FEntries.begin(), FEntries.end(),
                        [&](const auto& e) { return e.second->File == &file; });
  });
}

}  // namespace nx
