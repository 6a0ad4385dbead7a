// Every call the storage layer makes to the operating system's file system
// goes through InxFileSystem, so that tests can put in a double that fails
// chosen calls or loses what was not synced when the "power" goes.
//
// Calls answer 0 (or a count, or a descriptor) on success and -errno on
// failure; they never throw and never leave errno as their result.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nx {

struct TnxFileStat {
  uint64_t Size = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
  uint64_t AllocatedBytes = 0;
  int64_t ModifiedNs = 0;  // modification time, ns since 1970 (0: unknown)
  bool IsRegular() const noexcept;
  bool IsFolder() const noexcept;
};

class InxFileSystem {
public:
  virtual ~InxFileSystem() = default;

  // open(2): a descriptor, or -errno. O_CLOEXEC is added by the caller.
  virtual int Open(const std::string& path, int flags, uint32_t mode) = 0;
  virtual int Close(int fd) = 0;
  // One transfer each; the caller loops over partial ones.
  virtual int64_t PRead(int fd, void* buffer, size_t count, uint64_t offset) = 0;
  virtual int64_t PWrite(int fd, const void* buffer, size_t count, uint64_t offset) = 0;
  virtual int64_t PWriteV(int fd, const iovec* iov, int count, uint64_t offset) = 0;
  virtual int FDataSync(int fd) = 0;
  virtual int FStat(int fd, TnxFileStat& stat) = 0;
  virtual int FTruncate(int fd, uint64_t size) = 0;
  // Reserves the bytes (posix_fallocate): -ENOSPC when the volume is full,
  // -EOPNOTSUPP where the file system cannot.
  virtual int FAllocate(int fd, uint64_t offset, uint64_t length) = 0;
  // Gives back the space of a range, keeping the length; -EOPNOTSUPP where
  // the file system cannot.
  virtual int PunchHole(int fd, uint64_t offset, uint64_t length) = 0;
  // Open-file-description locks: cmd is F_OFD_SETLK, F_OFD_SETLKW or
  // F_OFD_GETLK.
  virtual int Lock(int fd, int cmd, struct flock& lock) = 0;
  // flock(2) of the whole file (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB):
  // also held by a descriptor open only for reading.
  virtual int WholeFileLock(int fd, int operation) = 0;

  virtual int Stat(const std::string& path, TnxFileStat& stat) = 0;
  // The names in a folder, without "." and "..".
  virtual int ListFolder(const std::string& folder, std::vector<std::string>& names) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Never replaces an existing target: -EEXIST.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // fsync of the folder itself, making creations, renames and deletions in
  // it durable.
  virtual int SyncFolder(const std::string& folder) = 0;
  // FDataSync of fd and SyncFolder of folder, which need no order between
  // them: the first failure of the two, or 0. Here one after the other;
  // the operating system's runs them at once.
  virtual int FDataSyncWithFolder(int fd, const std::string& folder) {
    const int r = SyncFolder(folder);
    const int s = FDataSync(fd);
    return r < 0 ? r : s;
  }
  // statfs(2)'s f_type of the volume holding path.
  virtual int FileSystemType(const std::string& path, int64_t& type) = 0;
  // Starts writing a range of the file to the device without waiting for
  // it (sync_file_range): only a head start for a later FDataSync, which
  // alone makes anything durable. 0 or -errno; nothing to do by default.
  virtual int StartWriteBack(int fd, uint64_t offset, uint64_t length) {
    (void)fd;
    (void)offset;
    (void)length;
    return 0;
  }
};

// The operating system's own.
class TnxPosixFileSystem final : public InxFileSystem {
public:
  int Open(const std::string& path, int flags, uint32_t mode) override;
  int Close(int fd) override;
  int64_t PRead(int fd, void* buffer, size_t count, uint64_t offset) override;
  int64_t PWrite(int fd, const void* buffer, size_t count, uint64_t offset) override;
  int64_t PWriteV(int fd, const iovec* iov, int count, uint64_t offset) override;
  int FDataSync(int fd) override;
  int FStat(int fd, TnxFileStat& stat) override;
  int FTruncate(int fd, uint64_t size) override;
  int FAllocate(int fd, uint64_t offset, uint64_t length) override;
  int PunchHole(int fd, uint64_t offset, uint64_t length) override;
  int Lock(int fd, int cmd, struct flock& lock) override;
  int WholeFileLock(int fd, int operation) override;
  int Stat(const std::string& path, TnxFileStat& stat) override;
  int ListFolder(const std::string& folder, std::vector<std::string>& names) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int SyncFolder(const std::string& folder) override;
  // The folder's fsync on a helper thread while this one syncs the file
  // (one after the other when the helper is busy with another's).
  int FDataSyncWithFolder(int fd, const std::string& folder) override;
  int FileSystemType(const std::string& path, int64_t& type) override;
  int StartWriteBack(int fd, uint64_t offset, uint64_t length) override;
};

// The file system that new file objects use: the POSIX one unless a test
// put its own in (nil restores it). Answers the previous one; the caller
// keeps ownership.
InxFileSystem& nxFileSystem() noexcept;
InxFileSystem* nxSetFileSystem(InxFileSystem* fileSystem) noexcept;

// The whole of a transfer, looping over partial ones and EINTR: the bytes
// moved (fewer only at the end of the file for a read), or -errno.
int64_t nxReadFully(InxFileSystem& fs, int fd, void* buffer, size_t count, uint64_t offset);
int64_t nxWriteFully(InxFileSystem& fs, int fd, const void* buffer, size_t count,
                     uint64_t offset);
int64_t nxWriteFullyV(InxFileSystem& fs, int fd, const iovec* iov, int count, uint64_t offset);

// The system's text of an errno value.
std::string nxOSErrorText(int error);

}  // namespace nx
