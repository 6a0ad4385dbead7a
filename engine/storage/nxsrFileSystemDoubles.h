// Doubles of the file system for tests of the storage layer:
// - TnxFaultFileSystem wraps another one, logs every call and makes chosen
//   calls fail, come up short, or stop the "process" for good;
// - TnxPowerLossFileSystem keeps files and folders in memory, remembers what
//   was synced, and on Crash drops the rest (or keeps a seeded random part
//   of it, tearing multi-page writes).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nxsrFileSystem.h"

namespace nx {

enum class TnxFsCall {
  Open, Close, Read, Write, Sync, FileStat, Truncate, Allocate, PunchHole, Lock,
  PathStat, List, Unlink, Rename, SyncFolder, FileSystemType, WriteBack
};

const char* nxFsCallName(TnxFsCall call) noexcept;

// Writes, syncs, creations, truncations, reservations, unlinks, renames and
// folder syncs: the calls after which a crash can leave something different.
bool nxIsMutatingFsCall(TnxFsCall call, int openFlags = 0) noexcept;

struct TnxFsFault {
  TnxFsCall Call = TnxFsCall::Write;
  // Only calls whose path contains this (empty: any path).
  std::string PathPart;
  // The first matching call that fails (1 = the next one).
  int32_t Nth = 1;
  // Every matching call from the Nth on, not only the Nth.
  bool Repeat = false;
  // The errno the call answers; with ShortBytes >= 0 a write instead moves
  // only that many bytes and reports them.
  int Error = 5;  // EIO
  int64_t ShortBytes = -1;
};

struct TnxFsLogEntry {
  TnxFsCall Call;
  std::string Path;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  int64_t Result = 0;
};

class TnxFaultFileSystem final : public InxFileSystem {
public:
  explicit TnxFaultFileSystem(InxFileSystem& inner) : FInner(inner) {}

  void AddFault(const TnxFsFault& fault);
  void ClearFaults();
  // From the n-th mutating call on (1-based, counted from now), every call
  // fails with EIO without reaching the inner file system: the process died
  // there.
  void DieAtMutation(int64_t n);
  bool Dead() const;
  // The n-th mutating call from now (1-based) fails with EIO, once, without
  // reaching the inner file system; the calls after it go on.
  void FailMutation(int64_t n);
  int64_t MutationCount() const;
  std::vector<TnxFsLogEntry> Log() const;
  void ClearLog();
  // Called before each mutating call is made (with its 1-based number), on
  // the calling thread, outside the double's lock.
  std::function<void(int64_t number, const TnxFsLogEntry& call)> OnMutation;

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
  int FileSystemType(const std::string& path, int64_t& type) override;
  int StartWriteBack(int fd, uint64_t offset, uint64_t length) override;

private:
  struct TFaultState {
    TnxFsFault Fault;
    int32_t Seen = 0;
  };
  // Logs the call and decides its fate: nullopt = go on to the inner file
  // system; a value = answer it (a short write answers through shortBytes).
  std::optional<int64_t> Enter(TnxFsLogEntry& entry, bool mutating, int64_t* shortBytes = nullptr);
  void Finish(const TnxFsLogEntry& entry, int64_t result);
  std::string PathOf(int fd) const;

  InxFileSystem& FInner;
  mutable std::mutex FMutex;
  std::vector<TFaultState> FFaults;
  std::vector<TnxFsLogEntry> FLog;
  std::map<int, std::string> FPaths;
  int64_t FMutations = 0;
  int64_t FDieAt = 0;   // 0: never
  int64_t FFailAt = 0;  // 0: none
};

class TnxPowerLossFileSystem final : public InxFileSystem {
public:
  TnxPowerLossFileSystem();
  ~TnxPowerLossFileSystem() override;

  // Folders exist only once made; made durable at once. "/" always exists.
  void MakeFolder(const std::string& path);
  // The power goes: every descriptor is gone (later calls on it: EBADF),
  // every folder holds what its last sync left and every file what its
  // last fdatasync (or write through O_DSYNC) left. With a seed a random
  // part of the later writes survives too, each 4 KB page of a write on
  // its own.
  void Crash(std::optional<uint64_t> keepSeed = std::nullopt);
  // Bytes the volume may still take; growth past it fails with ENOSPC (a
  // write moves what fits). Negative: no limit.
  void SetSpaceLeft(int64_t bytes);
  void SetFileSystemType(int64_t type);
  // Test views of the current state; empty optional when there is no file.
  // A part of a file (Offset, at most Length bytes) spares a caller that
  // reads it block by block a copy of the whole file each time.
  std::optional<std::string> Contents(const std::string& path, size_t offset = 0,
                                      size_t length = std::string::npos) const;
  void SetMode(const std::string& path, uint32_t mode);
  int32_t OpenDescriptors() const;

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
  int FileSystemType(const std::string& path, int64_t& type) override;

private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

}  // namespace nx
