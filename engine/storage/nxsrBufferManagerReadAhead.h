// Read-ahead of encrypted files: when a file's committed blocks are read
// from disk in block order, the blocks after them are read and decrypted
// on a few worker threads the buffer manager owns, and a later miss takes
// the plain image instead of reading and decrypting it on the caller's
// thread. Only the caller's own reads are seen: a block read ahead that
// nobody asks for is never counted, never checked, and an error met while
// reading it ahead (a short read, a damaged block) is raised to the reader
// that asks for that block, as its own read would have.
//
// What the disk holds of a block changes only when a transaction commits
// it, and a transaction makes the block writable in the cache first: that
// drops what was read ahead of it. Blocks in the cache are not read ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nx {

class TnxBaseFile;

class TnxReadAhead {
public:
  // Blocks read ahead of the last in-order miss of a file, at most.
  static constexpr uint32_t kWindow = 64;
  // Blocks read ahead over all files, at most.
  static constexpr size_t kMaxEntries = 512;

  explicit TnxReadAhead(uint32_t threads);
  // Stops the workers (reads in progress end first) and frees what they
  // read.
  ~TnxReadAhead();
  TnxReadAhead(const TnxReadAhead&) = delete;
  TnxReadAhead& operator=(const TnxReadAhead&) = delete;

  // The calls below come under the buffer manager's padlock.

  // Block n of file as read ahead, copied into image (a whole block):
  // true. The error its read met is raised. False when it was not read
  // ahead, is stale, or no worker has started on it yet: the caller reads
  // it itself. While a worker reads it, the caller reads the blocks queued
  // after it, and waits only when none is left.
  bool Take(TnxBaseFile& file, uint32_t n, uint8_t* image);
  // The caller has block n of file from disk (read or taken): when that
  // continues a run of in-order misses, blocks after it below limit that
  // cached(number) does not claim are queued for the workers.
  void NoteRead(TnxBaseFile& file, uint32_t n, uint32_t limit,
                const std::function<bool(uint32_t)>& cached);
  // Block n of file is about to change: what was read ahead of it goes.
  void Invalidate(TnxBaseFile& file, uint32_t n) noexcept {
    if (FCount.load(std::memory_order_relaxed) != 0) DoInvalidate(&file, n);
  }
  // Everything of file goes; returns once no worker reads it any more (a
  // file being released or closed).
  void Forget(TnxBaseFile& file) noexcept;

  // For tests: blocks read ahead so far by the workers.
  uint64_t BlocksReadAhead() const noexcept { return FReadAhead.load(std::memory_order_relaxed); }

private:
  enum class TState : uint8_t { Queued, Reading, Done };
  struct TEntry {
    TnxBaseFile* File = nullptr;
    uint32_t Block = 0;
    TState State = TState::Queued;
    // Dropped by the worker when its read ends.
    bool Stale = false;
    uint8_t SizeCode = 0;
    uint8_t* Buffer = nullptr;
    std::exception_ptr Error;
  };
  struct TRun {
    uint32_t Last = 0;
    uint32_t Length = 0;
    uint32_t Ahead = 0;  // the first block not queued yet
  };
  struct TKeyHash {
    size_t operator()(const std::pair<const TnxBaseFile*, uint32_t>& k) const noexcept {
      return std::hash<const void*>()(k.first) ^ (size_t(k.second) * 0x9E3779B97F4A7C15ull);
    }
  };
  using TKey = std::pair<const TnxBaseFile*, uint32_t>;

  void Work();
  // Under FLock, which it leaves while it reads: the first queued block
  // read and decrypted.
  void ReadFirstQueued(std::unique_lock<std::mutex>& lock);
  void StartWorkers();
  void DoInvalidate(const TnxBaseFile* file, uint32_t n) noexcept;
  // Under FLock: the entry leaves the map (and the queue when queued);
  // a read in progress is left to its worker.
  void Drop(TEntry& entry) noexcept;
  void Erase(TEntry& entry) noexcept;

  uint32_t FThreadCount;
  std::mutex FLock;
  std::condition_variable FWork;
  std::condition_variable FDone;
  bool FStop = false;
  std::vector<std::thread> FThreads;
  std::unordered_map<TKey, std::unique_ptr<TEntry>, TKeyHash> FEntries;
  std::deque<TEntry*> FQueue;
  std::unordered_map<const TnxBaseFile*, TRun> FRuns;
  std::atomic<size_t> FCount{0};
  std::atomic<uint64_t> FReadAhead{0};
};

}  // namespace nx
