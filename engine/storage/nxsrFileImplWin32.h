// The operating-system files of the storage layer and the flush thread.
//
// TnxBaseWin32File keeps one descriptor (journals, the transaction counter
// file, file BLOBs); TnxDualWin32File keeps a write and a separate read
// descriptor and allows only positional I/O (every table file). Sharing
// modes are kept across processes by open-file-description locks (see
// nxAcquireFileSharing). The flush thread forces files written by commits
// without a journal to the disk shortly afterwards.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Clock.h"
#include "nxllSync.h"
#include "nxsrBufferManagerFile.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseWin32FileException, EnxBaseFileException)
NX_DECLARE_ENGINE_EXCEPTION(EnxDualWin32FileException, EnxBaseWin32FileException)

class TnxFlushThread;
// The queue and timers of a flush thread; shared by the thread and the
// files queued on it, so a thread left running after a stop keeps it.
struct TnxFlushQueueState;

// Takes the sharing locks of one open of fd: access 0 read, 1 write, 2
// both; share 0 none, 2 read, other read and write. Refused (-EBUSY) when
// the access meets another open's denial or a denial meets another open's
// access; the locks go with the descriptor.
int nxAcquireFileSharing(InxFileSystem& fs, int fd, uint8_t accessMode, uint8_t shareMode);

class TnxBaseWin32File : public TnxBaseFile {
public:
  explicit TnxBaseWin32File(InxFileSystem& fs = nxFileSystem());
  // Leaves the flush queue and waits for a flush of the file in progress.
  ~TnxBaseWin32File() override;

  void Close() override;
  bool IsOpen() const override;
  void Open(uint8_t accessMode, uint8_t shareMode, bool create, bool writeThrough) override;
  uint64_t GetSize() override;
  uint64_t GetPhysicalSize() override;
  uint32_t Read(uint32_t count, void* buffer) override;
  void ReadExact(uint32_t count, void* buffer) override;
  uint32_t ReadAt(uint32_t count, void* buffer, uint64_t offset) override;
  void ReadExactAt(uint32_t count, void* buffer, uint64_t offset) override;
  void WriteExact(uint32_t count, const void* buffer) override;
  void WriteExactAt(uint32_t count, const void* buffer, uint64_t offset) override;
  // WriteExactAt of the parts one after another, in one vectored write.
  void WriteExactAtV(const iovec* parts, int count, uint64_t offset);
  void SetEndOfFile(uint64_t size) override;
  void Flush() override;
  // Flush, and the folder's sync beside it (see SyncFolderOnCreate).
  void FlushWithFolder();
  // Creating a file syncs its folder before the file is used; without,
  // the owner syncs it before the name must survive a crash.
  bool SyncFolderOnCreate = true;
  // A file of a name nobody else uses (a commit's journal): Open creates it
  // under exactly that name, refuses one that exists, and takes no sharing
  // locks, as no other handle can reach it while it is written.
  bool PrivateNewFile = false;
  // Each run of consecutive blocks goes out in one vectored write; with
  // flushNow the file is flushed at once, else handed to the flush thread.
  void WriteQueuedBlocks(bool flushNow) override;
  void MarkCommitFailed(const EnxBaseException& e) override {
    MarkFailed(e);
    TnxBaseFile::MarkCommitFailed(e);
  }
  void CheckCommitFailure() const override { CheckWritable(); }

  // Raises the error of a failed open that is still stored (9221).
  virtual void Reopen();
  // Hands the file to the flush thread (nothing for a temporary or
  // in-memory file; flushed at once when no flush thread runs).
  void QueueForFlush();
  // Answers whether the file was queued.
  bool RemoveFromFlushQueue();
  // Marks the file failed: every later flush, write and Close raise e.
  void MarkFailed(const EnxBaseException& e);
  bool HasFailed() const;
  int32_t LastOpenError() const noexcept { return FLastOpenError; }

protected:
  // Opens the descriptors of an open: the one descriptor here.
  virtual void OpenHandles(const std::string& path, uint8_t accessMode, uint8_t shareMode,
                           bool create, bool writeThrough);
  virtual void CloseHandles();
  // Opens one descriptor with its sharing locks, creating or replacing the
  // file when create is set; raises 9221 (and stores the error) on failure.
  int CreateHandle(const std::string& path, uint8_t accessMode, bool create, bool writeThrough,
                   uint8_t shareMode);
  // Before I/O: the file must be open (else the stored open error as 9221,
  // or 15360); before a write also not failed.
  void CheckOpen() const;
  void CheckWritable() const;
  [[noreturn]] void RaiseReadError(int error) const;
  [[noreturn]] void RaiseWriteError(int error);
  // The outcome of a write of count bytes: raises unless all went.
  void CheckWrittenExactly(int64_t written, uint64_t count);
  [[noreturn]] void RaiseNotSupported(TnxErrorCode code, const char* format) const;
  int ReadHandle() const noexcept { return FReadHandle >= 0 ? FReadHandle : FHandle; }

  int FHandle = -1;
  int FReadHandle = -1;  // the dual file's read descriptor
  bool FInMemoryOpen = false;
  uint64_t FPosition = 0;

private:
  friend class TnxFlushThread;
  friend struct TnxFlushQueueState;
  // The flush of the flush thread: the failure stays on the file.
  void FlushFromThread() noexcept;
  // fdatasync of the write descriptor (with the folder's sync beside it
  // when asked); a failure is kept and raised.
  void SyncToDisk(bool withFolder = false);
  void CloseDescriptor(int& fd, bool& failed, int& error);

  TnxPadlock FPadlock;
  // Reset while the flush thread flushes the file.
  TnxEventHandle FFlushDone{true, true};
  int32_t FLastOpenError = 0;
  mutable std::mutex FFailureMutex;
  std::unique_ptr<EnxBaseException> FFailure;
  // Flush queue links, guarded by the queue's padlock.
  bool FQueued = false;
  TnxBaseWin32File* FQueuePrev = nullptr;
  TnxBaseWin32File* FQueueNext = nullptr;
  // The queue the file was last handed to (guarded by FOwnerMutex, which
  // is taken before a queue's padlock, never after).
  std::mutex FOwnerMutex;
  std::shared_ptr<TnxFlushQueueState> FQueueOwner;
};

class TnxDualWin32File : public TnxBaseWin32File {
public:
  using TnxBaseWin32File::TnxBaseWin32File;

  // Refused: only positional I/O (the system's "not supported").
  uint64_t GetSize() override;
  uint32_t Read(uint32_t count, void* buffer) override;
  void ReadExact(uint32_t count, void* buffer) override;
  void WriteExact(uint32_t count, const void* buffer) override;

protected:
  void OpenHandles(const std::string& path, uint8_t accessMode, uint8_t shareMode, bool create,
                   bool writeThrough) override;
};

// One thread per process: flushes the files handed to it 500 ms after the
// last hand-over and every 5000 ms, in the order they were queued. Stopping
// flushes what is still queued.
class TnxFlushThread {
public:
  static constexpr int64_t PeriodicIntervalMs = 5000;
  static constexpr int64_t OneShotDelayMs = 500;
  static constexpr int64_t StopWaitMs = 10000;

  // Starts the thread; timers and the stop wait run on clock.
  explicit TnxFlushThread(IClock& clock);
  // Stops the thread: waits up to 10 s of clock time for it to drain the
  // queue and end; a thread still busy then is left to finish on its own
  // (nothing it touches is freed).
  ~TnxFlushThread();
  TnxFlushThread(const TnxFlushThread&) = delete;
  TnxFlushThread& operator=(const TnxFlushThread&) = delete;

  void Queue(TnxBaseWin32File& file);
  bool Remove(TnxBaseWin32File& file);
  // Whether the last stop left its thread running (for tests).
  bool Detached() const noexcept { return FDetached; }

  // The process's flush thread (nil before the storage start-up and after
  // its shutdown); set answers the previous one.
  static TnxFlushThread* Current() noexcept;
  static TnxFlushThread* SetCurrent(TnxFlushThread* thread) noexcept;
  // Flush threads still running, detached ones included (for tests).
  static int32_t RunningThreads() noexcept;

private:
  std::shared_ptr<TnxFlushQueueState> F;
  bool FDetached = false;
};

// The storage start-up's part: the two file classes (when not set), the
// flush thread on the engine clock. Undone by nxStopFileLayer.
void nxStartFileLayer();
void nxStopFileLayer() noexcept;

}  // namespace nx
