#include "nxsrFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace nx {

bool TnxFileStat::IsRegular() const noexcept { return S_ISREG(Mode); }
bool TnxFileStat::IsFolder() const noexcept { return S_ISDIR(Mode); }

namespace {

int Result(int r) { return r < 0 ? -errno : r; }
int64_t Result64(ssize_t r) { return r < 0 ? -errno : r; }
// Growth past the process's file-size limit (ulimit -f) is answered as a
// full volume: to the engine both mean no room for the blocks.
int GrowthError(int error) { return error == EFBIG ? ENOSPC : error; }
int GrowthResult(int r) { return r < 0 ? -GrowthError(errno) : r; }
int64_t GrowthResult64(ssize_t r) { return r < 0 ? -GrowthError(errno) : r; }

// Left at its default, SIGXFSZ would end the process at the file-size
// limit instead of failing the write (EFBIG).
bool IgnoreFileSizeSignal() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGXFSZ, SIG_IGN);
  return true;
}

void FillStat(const struct stat& st, TnxFileStat& out) {
  out.Size = static_cast<uint64_t>(st.st_size);
  out.Mode = st.st_mode;
  out.AllocatedBytes = static_cast<uint64_t>(st.st_blocks) * 512u;
  out.ModifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::atomic<InxFileSystem*> gFileSystem{nullptr};

}  // namespace

int TnxPosixFileSystem::Open(const std::string& path, int flags, uint32_t mode) {
  return Result(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
}

int TnxPosixFileSystem::Close(int fd) {
  // After EINTR the descriptor is gone on Linux: never close it twice.
  const int r = ::close(fd);
  return r < 0 && errno != EINTR ? -errno : 0;
}

int64_t TnxPosixFileSystem::PRead(int fd, void* buffer, size_t count, uint64_t offset) {
  return Result64(::pread(fd, buffer, count, static_cast<off_t>(offset)));
}

int64_t TnxPosixFileSystem::PWrite(int fd, const void* buffer, size_t count, uint64_t offset) {
  return GrowthResult64(::pwrite(fd, buffer, count, static_cast<off_t>(offset)));
}

int64_t TnxPosixFileSystem::PWriteV(int fd, const iovec* iov, int count, uint64_t offset) {
  return GrowthResult64(::pwritev(fd, iov, count, static_cast<off_t>(offset)));
}

int TnxPosixFileSystem::FDataSync(int fd) { return Result(::fdatasync(fd)); }

int TnxPosixFileSystem::FStat(int fd, TnxFileStat& stat) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) return -errno;
  FillStat(st, stat);
  return 0;
}

int TnxPosixFileSystem::FTruncate(int fd, uint64_t size) {
  return GrowthResult(::ftruncate(fd, static_cast<off_t>(size)));
}

int TnxPosixFileSystem::FAllocate(int fd, uint64_t offset, uint64_t length) {
  // posix_fallocate answers the error instead of setting errno.
  const int r = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
  return r == EINVAL ? -EOPNOTSUPP : -GrowthError(r);
}

int TnxPosixFileSystem::PunchHole(int fd, uint64_t offset, uint64_t length) {
  return Result(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(offset), static_cast<off_t>(length)));
}

int TnxPosixFileSystem::Lock(int fd, int cmd, struct flock& lock) {
  int r;
  do r = ::fcntl(fd, cmd, &lock);
  while (r < 0 && errno == EINTR);
  return Result(r);
}

int TnxPosixFileSystem::WholeFileLock(int fd, int operation) {
  int r;
  do r = ::flock(fd, operation);
  while (r < 0 && errno == EINTR);
  return Result(r);
}

int TnxPosixFileSystem::Stat(const std::string& path, TnxFileStat& stat) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return -errno;
  FillStat(st, stat);
  return 0;
}

int TnxPosixFileSystem::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return -errno;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  return -error;
}

int TnxPosixFileSystem::Unlink(const std::string& path) { return Result(::unlink(path.c_str())); }

int TnxPosixFileSystem::Rename(const std::string& from, const std::string& to) {
  return Result(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

int TnxPosixFileSystem::SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int r = Result(::fsync(fd));
  ::close(fd);
  return r;
}

namespace {

// One thread for the folder syncs that run beside a file's sync: a request
// at a time; a caller that finds it busy syncs the folder itself. The
// waits have no deadline: they end when the device answers. The helper
// lives as long as the process (never joined: it only ever waits for the
// next request or for the device).
class TFolderSyncHelper {
public:
  static TFolderSyncHelper& Instance() {
    static TFolderSyncHelper* const helper = new TFolderSyncHelper;
    return *helper;
  }

  // Starts the sync of folder; false when the helper is taken (or is its
  // parent's: a forked child has no such thread).
  bool TryStart(TnxPosixFileSystem& fs, const std::string& folder) {
    std::lock_guard lock(FMutex);
    if (FTaken || ::getpid() != FProcess) return false;
    FTaken = FPending = true;
    FDone = false;
    FFileSystem = &fs;
    FFolder = folder;
    FChanged.notify_all();
    return true;
  }
  // The started sync's result; the helper is free again.
  int Wait() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FDone; });
    FTaken = false;
    return FResult;
  }

private:
  TFolderSyncHelper() : FThread([this] { Run(); }) {}
  void Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FChanged.wait(lock, [this] { return FPending; });
      FPending = false;
      const std::string folder = FFolder;
      TnxPosixFileSystem& fs = *FFileSystem;
      lock.unlock();
      const int r = fs.SyncFolder(folder);
      lock.lock();
      FResult = r;
      FDone = true;
      FChanged.notify_all();
    }
  }

  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FTaken = false, FPending = false, FDone = false;
  int FResult = 0;
  TnxPosixFileSystem* FFileSystem = nullptr;
  std::string FFolder;
  const pid_t FProcess = ::getpid();
  std::thread FThread;
};

}  // namespace

int TnxPosixFileSystem::FDataSyncWithFolder(int fd, const std::string& folder) {
  TFolderSyncHelper& helper = TFolderSyncHelper::Instance();
  if (!helper.TryStart(*this, folder)) return InxFileSystem::FDataSyncWithFolder(fd, folder);
  const int s = FDataSync(fd);
  const int r = helper.Wait();
  return r < 0 ? r : s;
}

int TnxPosixFileSystem::FileSystemType(const std::string& path, int64_t& type) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) < 0) return -errno;
  type = static_cast<int64_t>(st.f_type);
  return 0;
}

int TnxPosixFileSystem::StartWriteBack(int fd, uint64_t offset, uint64_t length) {
  return Result(::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                                  SYNC_FILE_RANGE_WRITE));
}

InxFileSystem& nxFileSystem() noexcept {
  static TnxPosixFileSystem posix;
  static const bool signalIgnored = IgnoreFileSizeSignal();
  (void)signalIgnored;
  InxFileSystem* fs = gFileSystem.load(std::memory_order_acquire);
  return fs ? *fs : posix;
}

InxFileSystem* nxSetFileSystem(InxFileSystem* fileSystem) noexcept {
  return gFileSystem.exchange(fileSystem, std::memory_order_acq_rel);
}

int64_t nxReadFully(InxFileSystem& fs, int fd, void* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const int64_t r = fs.PRead(fd, static_cast<char*>(buffer) + done, count - done, offset + done);
    if (r == -EINTR) continue;
    if (r < 0) return r;
    if (r == 0) break;  // end of file
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t nxWriteFully(InxFileSystem& fs, int fd, const void* buffer, size_t count,
                     uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const int64_t r =
        fs.PWrite(fd, static_cast<const char*>(buffer) + done, count - done, offset + done);
    if (r == -EINTR) continue;
    if (r < 0) return r;
    if (r == 0) return -EIO;  // no progress on a regular file: give up, never spin
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t nxWriteFullyV(InxFileSystem& fs, int fd, const iovec* iov, int count, uint64_t offset) {
  std::vector<iovec> rest(iov, iov + count);
  size_t first = 0;
  int64_t total = 0;
  while (first < rest.size()) {
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int n = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    const int64_t r = fs.PWriteV(fd, rest.data() + first, n, offset + total);
    if (r == -EINTR) continue;
    if (r < 0) return r;
    if (r == 0) return -EIO;  // no progress on a regular file: give up, never spin
    total += r;
    for (size_t left = static_cast<size_t>(r); left > 0;) {
      const size_t step = std::min(left, rest[first].iov_len);
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + step;
      rest[first].iov_len -= step;
      left -= step;
      if (rest[first].iov_len == 0) ++first;
    }
  }
  return total;
}

std::string nxOSErrorText(int error) {
  char buffer[256];
  // The GNU form answers a pointer that may or may not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace nx
