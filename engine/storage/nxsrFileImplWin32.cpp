#include "nxsrFileImplWin32.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "nxllBdeStrings.h"
#include "nxsrBlockPool.h"
#include "nxsrBufferManager.h"
#include "nxsrFileManagement.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr char kOpenFailed[] = "INTERNAL: File could not be opened [%s, error %d, %s]";
constexpr char kCloseFailed[] = "INTERNAL: File could not be closed [%s, error %d, %s]";
constexpr char kReadFailed[] = "INTERNAL: Error when reading from file [%s, error %d, %s]";
constexpr char kReadExactFailed[] =
    "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
constexpr char kWriteFailed[] = "INTERNAL: Error when writing to file [%s, error %d, %s]";
constexpr char kWriteExactFailed[] =
    "INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]";
constexpr char kEndOfFileFailed[] = "INTERNAL: Error when setting end-of-file [%s, error %d, %s]";
constexpr char kFlushFailed[] = "INTERNAL: Error when flushing file [%s, error %d, %s]";

// ---------------------------------------------------------------------------
// Sharing locks. This layout is a protocol between processes: every open of
// a file holds a shared lock on the bytes of its access and of its denials,
// far past any block a file can hold; a new open, under the gate (an
// exclusive flock of the whole file, which a descriptor open only for
// reading can take too), refuses when its access meets a held denial or a
// denial meets a held access. Shared byte locks need read access, so every
// descriptor is opened readable.

constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;
enum TShareByte : off_t { sbAccessRead = 0, sbAccessWrite = 1, sbDenyRead = 2, sbDenyWrite = 3 };

int LockByte(InxFileSystem& fs, int fd, int cmd, short type, TShareByte byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + byte;
  lock.l_len = 1;
  return fs.Lock(fd, cmd, lock);
}

// 1 when another open holds the byte, 0 when none, or -errno.
int ByteHeld(InxFileSystem& fs, int fd, TShareByte byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + byte;
  lock.l_len = 1;
  const int r = fs.Lock(fd, F_OFD_GETLK, lock);
  return r < 0 ? r : lock.l_type != F_UNLCK ? 1 : 0;
}

}  // namespace

int nxAcquireFileSharing(InxFileSystem& fs, int fd, uint8_t accessMode, uint8_t shareMode) {
  const bool reads = accessMode != nxamWrite;
  const bool writes = accessMode != nxamRead;
  const bool deniesRead = shareMode == nxsmExclusive;
  const bool deniesWrite = shareMode == nxsmExclusive || shareMode == nxsmShareRead;

  if (const int r = fs.WholeFileLock(fd, LOCK_EX); r < 0) return r;
  int result = 0;
  const std::pair<bool, TShareByte> checks[] = {{reads, sbDenyRead},
                                                {writes, sbDenyWrite},
                                                {deniesRead, sbAccessRead},
                                                {deniesWrite, sbAccessWrite}};
  for (const auto& [wanted, byte] : checks) {
    if (!wanted) continue;
    const int held = ByteHeld(fs, fd, byte);
    if (held != 0) {
      result = held > 0 ? -EBUSY : held;
      break;
    }
  }
  const std::pair<bool, TShareByte> takes[] = {{reads, sbAccessRead},
                                               {writes, sbAccessWrite},
                                               {deniesRead, sbDenyRead},
                                               {deniesWrite, sbDenyWrite}};
  for (const auto& [wanted, byte] : takes)
    if (result == 0 && wanted) result = LockByte(fs, fd, F_OFD_SETLK, F_RDLCK, byte);
  fs.WholeFileLock(fd, LOCK_UN);
  return result;
}

// ---------------------------------------------------------------------------
// Flush queue

namespace {

std::atomic<int32_t> gRunningFlushThreads{0};
std::atomic<TnxFlushThread*> gCurrentFlushThread{nullptr};

}  // namespace

struct TnxFlushQueueState {
  explicit TnxFlushQueueState(IClock& clock) : Clock(clock) {}

  IClock& Clock;
  std::mutex Mutex;  // the queue padlock
  std::condition_variable Cond;
  bool Terminated = false;
  bool Ended = false;
  // Moves when a timer is set, so that a waiting thread takes up the new
  // deadline.
  uint64_t Generation = 0;
  bool OneShotArmed = false;
  int64_t OneShotDue = 0;
  TnxBaseWin32File* Head = nullptr;
  TnxBaseWin32File* Tail = nullptr;

  void Append(TnxBaseWin32File& f) {
    f.FQueuePrev = Tail;
    f.FQueueNext = nullptr;
    (Tail ? Tail->FQueueNext : Head) = &f;
    Tail = &f;
    f.FQueued = true;
  }
  void Unlink(TnxBaseWin32File& f) {
    (f.FQueuePrev ? f.FQueuePrev->FQueueNext : Head) = f.FQueueNext;
    (f.FQueueNext ? f.FQueueNext->FQueuePrev : Tail) = f.FQueuePrev;
    f.FQueuePrev = f.FQueueNext = nullptr;
    f.FQueued = false;
  }

  void Run() {
    std::unique_lock lock(Mutex);
    int64_t periodicDue = Clock.NowMs() + TnxFlushThread::PeriodicIntervalMs;
    for (;;) {
      if (!Terminated) {
        const uint64_t generation = Generation;
        const int64_t due = OneShotArmed ? std::min(periodicDue, OneShotDue) : periodicDue;
        Clock.WaitUntil(lock, Cond, due,
                        [&] { return Terminated || Generation != generation; });
        const int64_t now = Clock.NowMs();
        bool fire = Terminated || now >= periodicDue;
        if (OneShotArmed && now >= OneShotDue) {
          OneShotArmed = false;
          fire = true;
        }
        if (!fire) continue;
      }
      // Lock order: the queue's padlock, then the file's.
      while (TnxBaseWin32File* f = Head) {
        {
          std::lock_guard fileLock(f->FPadlock);
          Unlink(*f);
          f->FFlushDone.ResetEvent();
        }
        lock.unlock();
        f->FlushFromThread();
        lock.lock();
      }
      if (Terminated) break;
      periodicDue = Clock.NowMs() + TnxFlushThread::PeriodicIntervalMs;
    }
    Ended = true;
    Cond.notify_all();
  }
};

TnxFlushThread::TnxFlushThread(IClock& clock) : F(std::make_shared<TnxFlushQueueState>(clock)) {
  ++gRunningFlushThreads;
  try {
    std::thread([state = F] {
      state->Run();
      --gRunningFlushThreads;
    }).detach();
  } catch (...) {
    --gRunningFlushThreads;
    throw;
  }
}

TnxFlushThread::~TnxFlushThread() {
  std::unique_lock lock(F->Mutex);
  F->Terminated = true;
  F->Cond.notify_all();
  const bool ended = F->Clock.WaitUntil(lock, F->Cond, F->Clock.NowMs() + StopWaitMs,
                                        [&] { return F->Ended; });
  // The thread holds the state itself: a thread still flushing keeps it.
  FDetached = !ended;
}

void TnxFlushThread::Queue(TnxBaseWin32File& file) {
  {
    std::lock_guard owner(file.FOwnerMutex);
    if (file.FQueueOwner != F) {
      if (file.FQueueOwner) {
        std::lock_guard old(file.FQueueOwner->Mutex);
        if (file.FQueued) file.FQueueOwner->Unlink(file);
      }
      file.FQueueOwner = F;
    }
  }
  std::lock_guard lock(F->Mutex);
  if (!file.FQueued) F->Append(file);
  // A burst of commits is flushed once, 500 ms after its last. Only a new
  // timer wakes the thread: one already armed is due no later than this
  // one, and the thread waits again when it finds it moved (a wake-up per
  // commit cost a writer a tenth of its time).
  const bool armed = F->OneShotArmed;
  F->OneShotArmed = true;
  F->OneShotDue = F->Clock.NowMs() + OneShotDelayMs;
  if (armed) return;
  ++F->Generation;
  F->Cond.notify_all();
}

bool TnxFlushThread::Remove(TnxBaseWin32File& file) { return file.RemoveFromFlushQueue(); }

TnxFlushThread* TnxFlushThread::Current() noexcept { return gCurrentFlushThread.load(); }

TnxFlushThread* TnxFlushThread::SetCurrent(TnxFlushThread* thread) noexcept {
  return gCurrentFlushThread.exchange(thread);
}

int32_t TnxFlushThread::RunningThreads() noexcept { return gRunningFlushThreads.load(); }

// ---------------------------------------------------------------------------
// TnxBaseWin32File

TnxBaseWin32File::TnxBaseWin32File(InxFileSystem& fs) : TnxBaseFile(fs) {}

TnxBaseWin32File::~TnxBaseWin32File() {
  RemoveFromFlushQueue();
  std::lock_guard lock(FPadlock);
  FFlushDone.WaitFor(nxInfinite);
  // The owner closes the file first; a file still open is closed quietly.
  CloseHandles();
}

bool TnxBaseWin32File::IsOpen() const { return FInMemoryOpen || FHandle >= 0; }

void TnxBaseWin32File::Open(uint8_t accessMode, uint8_t shareMode, bool create,
                            bool writeThrough) {
  std::lock_guard lock(FPadlock);
  if (FileName.empty() || IsOpen()) RaiseInvalidData();
  FLastOpenError = 0;
  if (!IsInMemory()) {
    std::string path = FileName;
    const int r = PrivateNewFile ? -ENOENT : nxResolveFileName(FileSystem(), FileName, path);
    if (r < 0 && r != -ENOENT) {
      FLastOpenError = -r;
      throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_FILEINUSE, kOpenFailed, FileName,
                                                       -r, nxOSErrorText(-r));
    }
    // A file nobody may write opens for reading.
    TnxFileStat st;
    if (!create && r == 0 && FileSystem().Stat(path, st) == 0 && (st.Mode & 0222) == 0)
      accessMode = nxamRead;
    OpenHandles(path, accessMode, shareMode, create, writeThrough);
    FileName = path;
    Folder = nxExtractFilePath(path);
  } else {
    FInMemoryOpen = true;
  }
  AccessMode = accessMode;
  ShareMode = shareMode;
  WriteThrough = writeThrough;
  FPosition = 0;
  ClearCommitFailure();
  std::lock_guard failure(FFailureMutex);
  FFailure.reset();
}

void TnxBaseWin32File::OpenHandles(const std::string& path, uint8_t accessMode,
                                   uint8_t shareMode, bool create, bool writeThrough) {
  FHandle = CreateHandle(path, accessMode, create, writeThrough, shareMode);
}

int TnxBaseWin32File::CreateHandle(const std::string& path, uint8_t accessMode, bool create,
                                   bool writeThrough, uint8_t shareMode) {
  InxFileSystem& fs = FileSystem();
  // O_NONBLOCK: a FIFO named like a table must not hang the open.
  // Writing descriptors are readable too: the sharing locks need it.
  int flags = O_CLOEXEC | O_NONBLOCK | (accessMode == nxamRead ? O_RDONLY : O_RDWR);
  if (writeThrough && accessMode != nxamRead) flags |= O_DSYNC;
  bool created = false;
  int fd;
  if (PrivateNewFile) {
    fd = fs.Open(path, flags | O_CREAT | O_EXCL, 0666);
  } else if (create) {
    fd = fs.Open(path, flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    // Never O_TRUNC: that would empty a file another process holds. It is
    // emptied below once the sharing locks are ours.
    if (fd == -EEXIST) fd = fs.Open(path, flags, 0);
  } else {
    fd = fs.Open(path, flags, 0);
  }
  int error = fd < 0 ? -fd : 0;
  if (!error && PrivateNewFile) {
    if (SyncFolderOnCreate) error = -fs.SyncFolder(nxExtractFilePath(path));
    if (error) fs.Close(fd);
  } else if (!error) {
    TnxFileStat st;
    if (const int r = fs.FStat(fd, st); r < 0)
      error = -r;
    else if (!st.IsRegular())
      error = st.IsFolder() ? EISDIR : EINVAL;
    if (!error) error = -nxAcquireFileSharing(fs, fd, accessMode, shareMode);
    if (!error && create && !created) error = -fs.FTruncate(fd, 0);
    // The new name must survive a crash before the file is used.
    if (!error && created && SyncFolderOnCreate) error = -fs.SyncFolder(nxExtractFilePath(path));
    if (error) fs.Close(fd);
  }
  if (error) {
    FLastOpenError = error;
    throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_FILEINUSE, kOpenFailed, path, error,
                                                     nxOSErrorText(error));
  }
  return fd;
}

void TnxBaseWin32File::CloseDescriptor(int& fd, bool& failed, int& error) {
  if (fd < 0) return;
  const int r = FileSystem().Close(fd);
  fd = -1;
  if (r < 0 && !failed) {
    failed = true;
    error = -r;
  }
}

void TnxBaseWin32File::CloseHandles() {
  bool failed = false;
  int error = 0;
  CloseDescriptor(FReadHandle, failed, error);
  CloseDescriptor(FHandle, failed, error);
  FInMemoryOpen = false;
}

void TnxBaseWin32File::Close() {
  // Workers reading ahead use the descriptor.
  if (BufferManager) BufferManager->ForgetReadAhead(*this);
  const bool queued = RemoveFromFlushQueue();
  std::lock_guard lock(FPadlock);
  FFlushDone.WaitFor(nxInfinite);
  if (FLastOpenError != 0) {
    FLastOpenError = 0;
    return;
  }
  if (FileName.empty() || !IsOpen()) RaiseInvalidData();
  if (FInMemoryOpen) {
    FInMemoryOpen = false;
    return;
  }
  // What a commit handed to the flush thread still reaches the disk.
  if (queued && !HasFailed()) {
    try {
      Flush();
    } catch (const EnxBaseException&) {
      // Kept as the file's failure, raised below.
    }
  }
  std::unique_ptr<EnxBaseException> failure;
  {
    std::lock_guard f(FFailureMutex);
    failure = std::move(FFailure);
  }
  bool failed = false;
  int error = 0;
  CloseDescriptor(FReadHandle, failed, error);
  CloseDescriptor(FHandle, failed, error);
  if (failure)
    throw EnxBaseWin32FileException::CreateByCodeMsg(failure->ErrorCode(), failure->RawMessage());
  if (failed)
    throw EnxBaseWin32FileException::CreateByCodeFmt(nxeFileCloseFailed, kCloseFailed, FileName,
                                                     error, nxOSErrorText(error));
}

void TnxBaseWin32File::Reopen() {
  // The descriptors stay open: closing them would drop the sharing locks
  // and an error only they would report.
  if (FLastOpenError != 0)
    throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_FILEINUSE, kOpenFailed, FileName,
                                                     FLastOpenError,
                                                     nxOSErrorText(FLastOpenError));
}

void TnxBaseWin32File::CheckOpen() const {
  if (!FileName.empty() && IsOpen()) return;
  if (FLastOpenError != 0)
    throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_FILEINUSE, kOpenFailed, FileName,
                                                     FLastOpenError,
                                                     nxOSErrorText(FLastOpenError));
  RaiseInvalidData();
}

void TnxBaseWin32File::CheckWritable() const {
  CheckOpen();
  std::lock_guard lock(FFailureMutex);
  if (FFailure)
    throw EnxBaseWin32FileException::CreateByCodeMsg(FFailure->ErrorCode(),
                                                     FFailure->RawMessage());
}

void TnxBaseWin32File::MarkFailed(const EnxBaseException& e) {
  std::lock_guard lock(FFailureMutex);
  if (!FFailure)
    FFailure.reset(new EnxBaseWin32FileException(
        EnxBaseWin32FileException::CreateByCodeMsg(e.ErrorCode(), e.RawMessage())));
}

bool TnxBaseWin32File::HasFailed() const {
  std::lock_guard lock(FFailureMutex);
  return FFailure != nullptr;
}

void TnxBaseWin32File::RaiseReadError(int error) const {
  throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_READERR, kReadFailed, FileName, error,
                                                   nxOSErrorText(error));
}

void TnxBaseWin32File::RaiseWriteError(int error) {
  throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_WRITEERR, kWriteFailed, FileName,
                                                   error, nxOSErrorText(error));
}

void TnxBaseWin32File::RaiseNotSupported(TnxErrorCode code, const char* format) const {
  throw EnxDualWin32FileException::CreateByCodeFmt(code, format, FileName, EOPNOTSUPP,
                                                   nxOSErrorText(EOPNOTSUPP));
}

uint64_t TnxBaseWin32File::GetSize() {
  FPosition = GetPhysicalSize();
  return FPosition;
}

uint64_t TnxBaseWin32File::GetPhysicalSize() {
  CheckOpen();
  if (FInMemoryOpen) return 0;
  TnxFileStat st;
  if (const int r = FileSystem().FStat(FHandle, st); r < 0) RaiseReadError(-r);
  return st.Size;
}

uint32_t TnxBaseWin32File::Read(uint32_t count, void* buffer) {
  const uint32_t n = ReadAt(count, buffer, FPosition);
  FPosition += n;
  return n;
}

void TnxBaseWin32File::ReadExact(uint32_t count, void* buffer) {
  ReadExactAt(count, buffer, FPosition);
  FPosition += count;
}

uint32_t TnxBaseWin32File::ReadAt(uint32_t count, void* buffer, uint64_t offset) {
  CheckOpen();
  if (FInMemoryOpen) {
    std::memset(buffer, 0, count);
    return count;
  }
  const int64_t r = nxReadFully(FileSystem(), ReadHandle(), buffer, count, offset);
  if (r < 0) RaiseReadError(static_cast<int>(-r));
  return static_cast<uint32_t>(r);
}

void TnxBaseWin32File::ReadExactAt(uint32_t count, void* buffer, uint64_t offset) {
  if (ReadAt(count, buffer, offset) < count)
    throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_READERR, kReadExactFailed, FileName,
                                                     count);
}

void TnxBaseWin32File::WriteExact(uint32_t count, const void* buffer) {
  WriteExactAt(count, buffer, FPosition);
  FPosition += count;
}

void TnxBaseWin32File::WriteExactAt(uint32_t count, const void* buffer, uint64_t offset) {
  CheckWritable();
  if (FInMemoryOpen) return;
  CheckWrittenExactly(nxWriteFully(FileSystem(), FHandle, buffer, count, offset), count);
}

void TnxBaseWin32File::WriteExactAtV(const iovec* parts, int count, uint64_t offset) {
  CheckWritable();
  if (FInMemoryOpen) return;
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
  CheckWrittenExactly(nxWriteFullyV(FileSystem(), FHandle, parts, count, offset), bytes);
}

void TnxBaseWin32File::CheckWrittenExactly(int64_t written, uint64_t count) {
  if (written < 0) RaiseWriteError(static_cast<int>(-written));
  if (uint64_t(written) < count)
    throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_WRITEERR, kWriteExactFailed,
                                                     FileName, count);
}

void TnxBaseWin32File::SetEndOfFile(uint64_t size) {
  CheckWritable();
  if (FInMemoryOpen) return;
  InxFileSystem& fs = FileSystem();
  TnxFileStat st;
  int r = fs.FStat(FHandle, st);
  if (r == 0 && size > st.Size) {
    // Reserve, so that a full volume fails now and not halfway through
    // the blocks written next.
    r = fs.FAllocate(FHandle, st.Size, size - st.Size);
    if (r == -EOPNOTSUPP) r = fs.FTruncate(FHandle, size);
  } else if (r == 0 && size < st.Size) {
    r = fs.FTruncate(FHandle, size);
  }
  if (r < 0)
    throw EnxBaseWin32FileException::CreateByCodeFmt(DBIERR_WRITEERR, kEndOfFileFailed, FileName,
                                                     -r, nxOSErrorText(-r));
}

void TnxBaseWin32File::WriteQueuedBlocks(bool flushNow) {
  CheckWritable();
  TnxBufferManager* bm = BufferManager;
  if (FInMemoryOpen || IsInMemory()) {
    std::unique_lock<TnxBufferManager> lock;
    if (bm) lock = std::unique_lock(*bm);
    for (TnxReadOnlyBlock* block : WriteList) block->Queued = false;
    WriteList.clear();
    return;
  }
  const uint32_t size = BlockSize();
  // A large commit is written in runs of at most this many bytes, and the
  // device starts on each while the next is copied: the sync that follows
  // waits for less. Only for a sync this thread makes right after: a sync
  // left to the flush thread starts the device there, and a write that is
  // never synced needs no start; either way starting it here would cost the
  // writer the device's time for nobody waiting.
  constexpr uint64_t kWriteBackBytes = uint64_t(1) << 20;
  const bool syncsHere = flushNow || (!IsTemporary() && !TnxFlushThread::Current());
  const size_t runLimit = std::max<size_t>(1, kWriteBackBytes / size);
  std::vector<iovec> run;
  std::vector<std::unique_ptr<TnxScratchBlock>> scratch;
  uint64_t runStart = 0;
  uint64_t pendingFrom = UINT64_MAX, pendingTo = 0, pendingBytes = 0;
  auto writeRun = [&] {
    if (run.empty()) return;
    const uint64_t from = runStart << BlockShift();
    const int64_t r = nxWriteFullyV(FileSystem(), FHandle, run.data(), static_cast<int>(run.size()),
                                    from);
    if (r < 0) RaiseWriteError(static_cast<int>(-r));
    run.clear();
    scratch.clear();
    pendingFrom = std::min(pendingFrom, from);
    pendingTo = std::max(pendingTo, from + uint64_t(r));
    pendingBytes += uint64_t(r);
    if (syncsHere && pendingBytes >= kWriteBackBytes) {
      // A hint only: a failure shows at the sync.
      FileSystem().StartWriteBack(FHandle, pendingFrom, pendingTo - pendingFrom);
      pendingFrom = UINT64_MAX;
      pendingTo = pendingBytes = 0;
    }
  };
  uint64_t last = UINT64_MAX;
  for (TnxReadOnlyBlock* block : WriteList) {
    if (block->BlockNumber == last) continue;  // queued twice
    uint8_t* image = nullptr;
    {
      std::lock_guard lock(*bm);
      if (block->CacheBlock) {
        if (block->CacheBlock->State != nxTierMemory) {
          block->CacheBlock->MakeAddressable();
          bm->UpdateCacheState(*block, true);
        }
        image = block->CacheBlock->Image;
      }
    }
    // A block without image (freed, never written) keeps what the disk has.
    if (!image) {
      writeRun();
      last = UINT64_MAX;
      continue;
    }
    bm->BlocksWritten.fetch_add(1, std::memory_order_relaxed);
    // A damaged image never reaches the disk.
    if (HeaderAccessFactory) HeaderAccessFactory->VerifyLoadedBlock(image, block->BlockNumber);
    if (last == UINT64_MAX || block->BlockNumber != last + 1 || run.size() >= runLimit) {
      writeRun();
      runStart = block->BlockNumber;
    }
    const uint64_t offset = uint64_t(block->BlockNumber) << BlockShift();
    if (EncryptionEngine && offset != 0) {
      scratch.push_back(std::make_unique<TnxScratchBlock>(BlockSizeCode));
      EncryptionEngine->EncryptBlock(image, scratch.back()->Data(), static_cast<uint32_t>(offset), size);
      image = scratch.back()->Data();
    }
    run.push_back({image, size});
    last = block->BlockNumber;
  }
  writeRun();
  {
    // Eviction reads the flag under the padlock; a commit may write its
    // blocks outside it.
    std::lock_guard lock(*bm);
    for (TnxReadOnlyBlock* block : WriteList) block->Queued = false;
  }
  WriteList.clear();
  if (flushNow)
    Flush();
  else
    QueueForFlush();
}

void TnxBaseWin32File::Flush() {
  std::lock_guard lock(FPadlock);
  SyncToDisk();
}

void TnxBaseWin32File::FlushWithFolder() {
  std::lock_guard lock(FPadlock);
  SyncToDisk(true);
}

void TnxBaseWin32File::SyncToDisk(bool withFolder) {
  CheckWritable();
  if (FInMemoryOpen) return;
  const int r = withFolder ? FileSystem().FDataSyncWithFolder(FHandle, nxExtractFilePath(FileName))
                           : FileSystem().FDataSync(FHandle);
  if (r < 0) {
    // After a failed fdatasync the kernel may call the pages clean, and the
    // next one succeeds: only the failure kept here tells the truth.
    const auto e = EnxBaseWin32FileException::CreateByCodeFmt(
        DBIERR_WRITEERR, kFlushFailed, FileName, -r, nxOSErrorText(-r));
    MarkFailed(e);
    throw e;
  }
}

void TnxBaseWin32File::FlushFromThread() noexcept {
  // Outside the file's padlock: Close holds it while it waits for this.
  try {
    if (FHandle >= 0 && !HasFailed()) SyncToDisk();
  } catch (...) {
    // Kept on the file; its next write, flush or close raises it.
  }
  FFlushDone.SetEvent();
}

void TnxBaseWin32File::QueueForFlush() {
  if (IsInMemory() || IsTemporary()) return;
  if (TnxFlushThread* thread = TnxFlushThread::Current())
    thread->Queue(*this);
  else
    Flush();
}

bool TnxBaseWin32File::RemoveFromFlushQueue() {
  std::shared_ptr<TnxFlushQueueState> owner;
  {
    std::lock_guard lock(FOwnerMutex);
    owner = FQueueOwner;
  }
  if (!owner) return false;
  std::lock_guard lock(owner->Mutex);
  if (!FQueued) return false;
  owner->Unlink(*this);
  return true;
}

// ---------------------------------------------------------------------------
// TnxDualWin32File

void TnxDualWin32File::OpenHandles(const std::string& path, uint8_t accessMode,
                                   uint8_t shareMode, bool create, bool writeThrough) {
  // Its own read descriptor must get in.
  if (shareMode == nxsmExclusive) shareMode = nxsmShareRead;
  FHandle = CreateHandle(path, accessMode == nxamRead ? nxamRead : nxamWrite, create,
                         writeThrough, shareMode);
  try {
    FReadHandle = CreateHandle(path, nxamRead, false, writeThrough, nxsmShareAll);
  } catch (...) {
    FileSystem().Close(FHandle);
    FHandle = -1;
    throw;
  }
}

uint64_t TnxDualWin32File::GetSize() {
  CheckOpen();
  RaiseNotSupported(DBIERR_WRITEERR, kEndOfFileFailed);
}

uint32_t TnxDualWin32File::Read(uint32_t count, void* buffer) {
  (void)count, (void)buffer;
  CheckOpen();
  RaiseNotSupported(DBIERR_READERR, kReadFailed);
}

void TnxDualWin32File::ReadExact(uint32_t count, void* buffer) {
  (void)count, (void)buffer;
  CheckOpen();
  RaiseNotSupported(DBIERR_READERR, kReadFailed);
}

void TnxDualWin32File::WriteExact(uint32_t count, const void* buffer) {
  (void)count, (void)buffer;
  CheckOpen();
  RaiseNotSupported(DBIERR_WRITEERR, kWriteFailed);
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

template <class T>
std::unique_ptr<TnxBaseFile> MakeFile() {
  return std::make_unique<T>();
}

TnxBaseFile::TFactory gSetDefault = nullptr;
TnxBaseFile::TFactory gSetDual = nullptr;
std::unique_ptr<TnxFlushThread> gFlushThread;

}  // namespace

void nxStartFileLayer() {
  TnxBaseFile::TFactory none = nullptr;
  if (TnxBaseFile::DefaultFileClass.compare_exchange_strong(none, &MakeFile<TnxBaseWin32File>))
    gSetDefault = &MakeFile<TnxBaseWin32File>;
  none = nullptr;
  if (TnxBaseFile::DualFileClass.compare_exchange_strong(none, &MakeFile<TnxDualWin32File>))
    gSetDual = &MakeFile<TnxDualWin32File>;
  gFlushThread = std::make_unique<TnxFlushThread>(nxEngineClock());
  TnxFlushThread::SetCurrent(gFlushThread.get());
}

void nxStopFileLayer() noexcept {
  TnxFlushThread::SetCurrent(nullptr);
  gFlushThread.reset();
  // Only what the start-up set is taken back.
  if (gSetDefault) TnxBaseFile::DefaultFileClass.compare_exchange_strong(gSetDefault, nullptr);
  if (gSetDual) TnxBaseFile::DualFileClass.compare_exchange_strong(gSetDual, nullptr);
  gSetDefault = gSetDual = nullptr;
}

}  // namespace nx
