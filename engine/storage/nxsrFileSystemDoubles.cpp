#include "nxsrFileSystemDoubles.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace nx {

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// call added without a name here.
const char* nxFsCallName(TnxFsCall call) noexcept {
  switch (call) {
    case TnxFsCall::Open: return "open";
    case TnxFsCall::Close: return "close";
    case TnxFsCall::Read: return "read";
    case TnxFsCall::Write: return "write";
    case TnxFsCall::Sync: return "sync";
    case TnxFsCall::FileStat: return "fstat";
    case TnxFsCall::Truncate: return "truncate";
    case TnxFsCall::Allocate: return "allocate";
    case TnxFsCall::PunchHole: return "punch";
    case TnxFsCall::Lock: return "lock";
    case TnxFsCall::PathStat: return "stat";
    case TnxFsCall::List: return "list";
    case TnxFsCall::Unlink: return "unlink";
    case TnxFsCall::Rename: return "rename";
    case TnxFsCall::SyncFolder: return "syncfolder";
    case TnxFsCall::FileSystemType: return "fstype";
    case TnxFsCall::WriteBack: return "writeback";
  }
  return "?";
}

// Decides which calls take a mutation number and so can be hit by DieAtMutation and FailMutation.
// openFlags matters for Open alone. Locks, closes and write-back hints leave no lasting change and
// are not counted.
bool nxIsMutatingFsCall(TnxFsCall call, int openFlags) noexcept {
  switch (call) {
    case TnxFsCall::Open:
      // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; testing for any
      // common bit would count a plain open of a folder as a change.
      return (openFlags & (O_CREAT | O_TRUNC)) != 0 || (openFlags & O_TMPFILE) == O_TMPFILE;
    case TnxFsCall::Write:
    case TnxFsCall::Sync:
    case TnxFsCall::Truncate:
    case TnxFsCall::Allocate:
    case TnxFsCall::PunchHole:
    case TnxFsCall::Unlink:
    case TnxFsCall::Rename:
    case TnxFsCall::SyncFolder:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Fault double

void TnxFaultFileSystem::AddFault(const TnxFsFault& fault) {
  std::lock_guard lock(FMutex);
  // Seen starts at 0, so Nth counts matching calls from the moment the fault is added, not from
  // the start of the test.
  FFaults.push_back({fault, 0});
}

// Also brings a dead double back to life, since FDieAt is 0 again. The mutation count and the log
// stay as they are.
void TnxFaultFileSystem::ClearFaults() {
  std::lock_guard lock(FMutex);
  FFaults.clear();
  FDieAt = 0;
  FFailAt = 0;
}

// n counts from now: after 5 mutations, DieAtMutation(3) sets FDieAt to 8, so the 6th and 7th go
// through and the 8th fails, as does what follows. 0 or less cancels it.
void TnxFaultFileSystem::DieAtMutation(int64_t n) {
  std::lock_guard lock(FMutex);
  FDieAt = n > 0 ? FMutations + n : 0;
}

// Counts like DieAtMutation, but Enter compares for equality, so one mutation fails and the next
// goes through again.
void TnxFaultFileSystem::FailMutation(int64_t n) {
  std::lock_guard lock(FMutex);
  FFailAt = n > 0 ? FMutations + n : 0;
}

bool TnxFaultFileSystem::Dead() const {
  std::lock_guard lock(FMutex);
  // Enter stops counting once dead, so FMutations stays at FDieAt and this stays true until
  // ClearFaults or a new DieAtMutation.
  return FDieAt != 0 && FMutations >= FDieAt;
}

int64_t TnxFaultFileSystem::MutationCount() const {
  std::lock_guard lock(FMutex);
  return FMutations;
}

std::vector<TnxFsLogEntry> TnxFaultFileSystem::Log() const {
  std::lock_guard lock(FMutex);
  return FLog;
}

void TnxFaultFileSystem::ClearLog() {
  std::lock_guard lock(FMutex);
  FLog.clear();
}

// Takes no lock itself; the caller must hold FMutex. An unknown descriptor gives an empty path,
// which then matches only faults without a PathPart.
std::string TnxFaultFileSystem::PathOf(int fd) const {
  const auto it = FPaths.find(fd);
  return it == FPaths.end() ? std::string() : it->second;
}

// The gate in front of the inner call. A value means the call is refused, already logged, and must
// be returned without touching FInner or calling Finish; nullopt means go ahead and call Finish
// afterwards, so that the call is logged once either way.
std::optional<int64_t> TnxFaultFileSystem::Enter(TnxFsLogEntry& entry, bool mutating,
                                                 int64_t* shortBytes) {
  int64_t number = 0;
  {
    std::lock_guard lock(FMutex);
    const bool dead = FDieAt != 0 && FMutations >= FDieAt;
    // A refused mutation still uses up its number, unless the double was already dead. 0 stays the
    // mark of a call that is not counted.
    if (mutating && !dead) number = ++FMutations;
    // The second test of FDieAt catches the very mutation that has just reached it; the first one
    // refuses reads and everything else after that.
    if (dead || (FDieAt != 0 && FMutations >= FDieAt) || (number != 0 && number == FFailAt)) {
      entry.Result = -EIO;
      FLog.push_back(entry);
      return -EIO;
    }
    for (TFaultState& f : FFaults) {
      if (f.Fault.Call != entry.Call) continue;
      if (!f.Fault.PathPart.empty() && entry.Path.find(f.Fault.PathPart) == std::string::npos)
        continue;
      // Seen goes up for each match, whether or not the fault fires. With Nth 2 and no Repeat, the
      // first match passes, the second fires and the third passes; with Repeat the third fires
      // too. A fault that fires ends the loop, so faults added after it do not count this call.
      ++f.Seen;
      if (f.Seen < f.Fault.Nth || (f.Seen > f.Fault.Nth && !f.Fault.Repeat)) continue;
      // Only PWriteV passes shortBytes. A short write is no refusal: the call goes on with fewer
      // bytes and is logged by Finish with what was really moved.
      if (f.Fault.ShortBytes >= 0 && shortBytes) {
        *shortBytes = f.Fault.ShortBytes;
        break;
      }
      entry.Result = -f.Fault.Error;
      FLog.push_back(entry);
      return entry.Result;
    }
  }
  // Runs after the mutex is released, because the hook may call Log, Dead or MutationCount, which
  // lock it again. It sees a mutation that is about to reach the inner file system, not a refused
  // one.
  if (number != 0 && OnMutation) OnMutation(number, entry);
  return std::nullopt;
}

// Entries are added when a call ends, so with several threads the log is in order of completion.
void TnxFaultFileSystem::Finish(const TnxFsLogEntry& entry, int64_t result) {
  std::lock_guard lock(FMutex);
  FLog.push_back(entry);
  FLog.back().Result = result;
}

int TnxFaultFileSystem::Open(const std::string& path, int flags, uint32_t mode) {
  TnxFsLogEntry e{TnxFsCall::Open, path, 0, 0, 0};
  if (auto r = Enter(e, nxIsMutatingFsCall(TnxFsCall::Open, flags))) return static_cast<int>(*r);
  const int fd = FInner.Open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(FMutex);
    // Kept so that later calls, which get just a number, can be logged and matched by path.
    FPaths[fd] = path;
  }
  Finish(e, fd);
  return fd;
}

int TnxFaultFileSystem::Close(int fd) {
  TnxFsLogEntry e{TnxFsCall::Close, {}, 0, 0, 0};
  {
    std::lock_guard lock(FMutex);
    e.Path = PathOf(fd);
    // Forgotten before the inner close: once that returns, another thread's Open may get the same
    // number, and a later erase would remove its path.
    FPaths.erase(fd);
  }
  // A dead process's descriptors still go: the kernel closes them.
  const bool dead = Dead();
  const int r = FInner.Close(fd);
  Finish(e, dead ? -EIO : r);
  return dead ? -EIO : r;
}

// Holds FMutex just for the lookup. It must be free again before Enter, which locks it itself, as
// std::mutex cannot be locked twice by one thread.
#define NX_FAULT_PATH(fd) [&] { std::lock_guard lock(FMutex); return PathOf(fd); }()

int64_t TnxFaultFileSystem::PRead(int fd, void* buffer, size_t count, uint64_t offset) {
  TnxFsLogEntry e{TnxFsCall::Read, NX_FAULT_PATH(fd), offset, count, 0};
  if (auto r = Enter(e, false)) return *r;
  const int64_t r = FInner.PRead(fd, buffer, count, offset);
  Finish(e, r);
  return r;
}

// Goes through PWriteV, so both kinds of write share one log entry form, one mutation number and
// the short-write faults.
int64_t TnxFaultFileSystem::PWrite(int fd, const void* buffer, size_t count, uint64_t offset) {
  iovec iov{const_cast<void*>(buffer), count};
  return PWriteV(fd, &iov, 1, offset);
}

int64_t TnxFaultFileSystem::PWriteV(int fd, const iovec* iov, int count, uint64_t offset) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  TnxFsLogEntry e{TnxFsCall::Write, NX_FAULT_PATH(fd), offset, total, 0};
  // -1 means no short write was asked for; 0 is a real request to move nothing.
  int64_t shortBytes = -1;
  if (auto r = Enter(e, true, &shortBytes)) return *r;
  int64_t r;
  if (shortBytes >= 0) {
    // Move only the first shortBytes bytes.
    std::vector<iovec> part;
    uint64_t left = static_cast<uint64_t>(shortBytes);
    // Cuts the vector at the limit: with shortBytes 6 and buffers of 4 and 8 bytes, part gets 4
    // and then 2. If the limit exceeds the total, all buffers go through whole.
    for (int i = 0; i < count && left > 0; ++i) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, iov[i].iov_len));
      part.push_back({iov[i].iov_base, n});
      left -= n;
    }
    // A limit of 0 answers 0 without an inner call, as a write that made no progress.
    r = part.empty() ? 0 : FInner.PWriteV(fd, part.data(), static_cast<int>(part.size()), offset);
  } else {
    r = FInner.PWriteV(fd, iov, count, offset);
  }
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::FDataSync(int fd) {
  TnxFsLogEntry e{TnxFsCall::Sync, NX_FAULT_PATH(fd), 0, 0, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.FDataSync(fd);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::FStat(int fd, TnxFileStat& stat) {
  TnxFsLogEntry e{TnxFsCall::FileStat, NX_FAULT_PATH(fd), 0, 0, 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.FStat(fd, stat);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::FTruncate(int fd, uint64_t size) {
  // The new size is logged where other calls put their offset.
  TnxFsLogEntry e{TnxFsCall::Truncate, NX_FAULT_PATH(fd), size, 0, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.FTruncate(fd, size);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::FAllocate(int fd, uint64_t offset, uint64_t length) {
  TnxFsLogEntry e{TnxFsCall::Allocate, NX_FAULT_PATH(fd), offset, length, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.FAllocate(fd, offset, length);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::PunchHole(int fd, uint64_t offset, uint64_t length) {
  TnxFsLogEntry e{TnxFsCall::PunchHole, NX_FAULT_PATH(fd), offset, length, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.PunchHole(fd, offset, length);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::Lock(int fd, int cmd, struct flock& lock) {
  // The range is copied before the inner call, since F_OFD_GETLK overwrites the caller's lock with
  // the conflicting one.
  TnxFsLogEntry e{TnxFsCall::Lock, NX_FAULT_PATH(fd), static_cast<uint64_t>(lock.l_start),
                  static_cast<uint64_t>(lock.l_len), 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.Lock(fd, cmd, lock);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::WholeFileLock(int fd, int operation) {
  // Logged under the same call as range locks, so a fault on Lock can hit either kind; the zero
  // range does not tell them apart.
  TnxFsLogEntry e{TnxFsCall::Lock, NX_FAULT_PATH(fd), 0, 0, 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.WholeFileLock(fd, operation);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::StartWriteBack(int fd, uint64_t offset, uint64_t length) {
  TnxFsLogEntry e{TnxFsCall::WriteBack, NX_FAULT_PATH(fd), offset, length, 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.StartWriteBack(fd, offset, length);
  Finish(e, r);
  return r;
}

#undef NX_FAULT_PATH

int TnxFaultFileSystem::Stat(const std::string& path, TnxFileStat& stat) {
  TnxFsLogEntry e{TnxFsCall::PathStat, path, 0, 0, 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.Stat(path, stat);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  TnxFsLogEntry e{TnxFsCall::List, folder, 0, 0, 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.ListFolder(folder, names);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::Unlink(const std::string& path) {
  TnxFsLogEntry e{TnxFsCall::Unlink, path, 0, 0, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.Unlink(path);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // Both names are in the logged path, so a fault's PathPart may match the old or the new one.
  TnxFsLogEntry e{TnxFsCall::Rename, from + " -> " + to, 0, 0, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.Rename(from, to);
  if (r == 0) {
    // Descriptors open on the file log its new name.
    std::lock_guard lock(FMutex);
    for (auto& [fd, path] : FPaths)
      if (path == from) path = to;
  }
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::SyncFolder(const std::string& folder) {
  TnxFsLogEntry e{TnxFsCall::SyncFolder, folder, 0, 0, 0};
  if (auto r = Enter(e, true)) return static_cast<int>(*r);
  const int r = FInner.SyncFolder(folder);
  Finish(e, r);
  return r;
}

int TnxFaultFileSystem::FileSystemType(const std::string& path, int64_t& type) {
  TnxFsLogEntry e{TnxFsCall::FileSystemType, path, 0, 0, 0};
  if (auto r = Enter(e, false)) return static_cast<int>(*r);
  const int r = FInner.FileSystemType(path, type);
  Finish(e, r);
  return r;
}

// ---------------------------------------------------------------------------
// Power-loss double

namespace {

// The unit in which Crash keeps or loses parts of an unsynced write.
constexpr uint64_t kPage = 4096;

using TBytes = std::vector<uint8_t>;

// A change made since the file's last sync: a write, or a new length.
struct TPendingChange {
  bool IsResize = false;
  uint64_t Offset = 0;  // of a write; the new length of a resize
  TBytes Bytes;
  bool Forced = false;  // written through O_DSYNC: survives any crash
};

// Data is what open descriptors see and Durable what the last sync left. Replaying Pending in
// order onto Durable gives Data again; whatever changes Data must therefore add a pending change,
// or Crash could not reproduce it.
struct TInode {
  TBytes Data;
  TBytes Durable;
  std::vector<TPendingChange> Pending;
  uint32_t Mode = S_IFREG | 0644;
};

// Maps names to inode numbers. Creating, renaming and unlinking touch Entries; SyncFolder copies
// them to Durable, and Crash copies them back.
struct TFolder {
  std::map<std::string, int64_t> Entries;
  std::map<std::string, int64_t> Durable;
};

// Flags are those given to Open: the access mode decides which calls are refused with -EBADF, and
// O_DSYNC marks changes as Forced.
struct TDescriptor {
  int64_t Inode = 0;
  int Flags = 0;
};

struct TRangeLock {
  int64_t Inode;
  int Fd;
  int64_t Start;
  int64_t Length;  // 0: to the end
  short Type;
};

// Writing past the end fills the gap with zeros: 5 bytes at offset 20 of a 10-byte file make it 25
// long, with bytes 10 to 19 zero.
void ApplyWrite(TBytes& data, uint64_t offset, const uint8_t* bytes, size_t count) {
  if (data.size() < offset + count) data.resize(offset + count, 0);
  std::memcpy(data.data() + offset, bytes, count);
}

// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "b" gives "." and "b". A trailing slash
// leaves the name empty, which the callers answer with -ENOENT.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');
    name = path;
  } else if (slash == 0) {
    folder.assign(1, '/');
    name = path.substr(1);
  } else {
    folder.assign(path, 0, slash);
    name = path.substr(slash + 1);
  }
}

// The form used as key in Folders: no trailing slash, except for "/" itself, and "." for an empty
// name. Nothing else is resolved, so "./a" and "a" are different folders here.
std::string NormalFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder.empty() ? "." : folder;
}

// Ranges are half-open, so a lock of 10 bytes at 0 and one starting at 10 do not meet. Length 0
// reaches to the largest offset.
bool Overlap(const TRangeLock& l, int64_t start, int64_t length) {
  const int64_t lEnd = l.Length == 0 ? INT64_MAX : l.Start + l.Length;
  const int64_t end = length == 0 ? INT64_MAX : start + length;
  return l.Start < end && start < lEnd;
}

}  // namespace

// The whole state of the simulated volume. The helpers take no lock; their callers hold Mutex.
struct TnxPowerLossFileSystem::TImpl {
  mutable std::mutex Mutex;
  // Shared by range locks and whole-file locks; each waiter checks its own conflict again after
  // waking.
  std::condition_variable LockReleased;
  std::map<std::string, TFolder> Folders;
  std::map<int64_t, TInode> Inodes;
  std::map<int, TDescriptor> Fds;
  std::vector<TRangeLock> Locks;
  // flock(2) holders per inode: descriptor -> exclusive.
  std::map<int64_t, std::map<int, bool>> WholeLocks;
  int64_t NextInode = 1;
  // Numbers go up and are not reused, so a closed descriptor gives -EBADF instead of reaching a
  // file opened later.
  int NextFd = 3;
  // Bytes by which files may still grow; negative means no limit.
  int64_t SpaceLeft = -1;
  int64_t FsType = 0xEF53;  // ext4

  TFolder* FindFolder(const std::string& folder) {
    const auto it = Folders.find(NormalFolder(folder));
    return it == Folders.end() ? nullptr : &it->second;
  }
  TInode* FindPath(const std::string& path, int64_t* id = nullptr) {
    std::string folder, name;
    SplitPath(path, folder, name);
    TFolder* f = FindFolder(folder);
    if (!f) return nullptr;
    const auto it = f->Entries.find(name);
    if (it == f->Entries.end()) return nullptr;
    if (id) *id = it->second;
    // at() relies on each named inode existing, which DropUnreferenced ensures by keeping all
    // those that a folder still names.
    return &Inodes.at(it->second);
  }
  TDescriptor* FindFd(int fd) {
    const auto it = Fds.find(fd);
    return it == Fds.end() ? nullptr : &it->second;
  }
  // Bytes a change of size from oldSize to newSize takes from the volume.
  bool Fits(uint64_t oldSize, uint64_t newSize) const {
    return SpaceLeft < 0 || newSize <= oldSize ||
           newSize - oldSize <= static_cast<uint64_t>(SpaceLeft);
  }
  void Charge(uint64_t oldSize, uint64_t newSize) {
    if (SpaceLeft >= 0 && newSize > oldSize) SpaceLeft -= static_cast<int64_t>(newSize - oldSize);
  }
  // Growing needs a Fits check first: charging more than is left would turn SpaceLeft negative,
  // which means no limit. Open's truncation to 0 cannot grow and skips it.
  void Resize(TDescriptor& d, uint64_t size) {
    TInode& inode = Inodes.at(d.Inode);
    Charge(inode.Data.size(), size);
    inode.Data.resize(size, 0);
    inode.Pending.push_back({true, size, {}, (d.Flags & O_DSYNC) != 0});
  }
  // Removes inodes that no current name, durable name or open descriptor refers to. As on POSIX,
  // an unlinked file lives on until its last descriptor closes.
  void DropUnreferenced() {
    std::vector<int64_t> keep;
    // A name unlinked but not yet synced still comes back after a crash.
    for (const auto& [path, folder] : Folders) {
      for (const auto& [name, id] : folder.Entries) keep.push_back(id);
      for (const auto& [name, id] : folder.Durable) keep.push_back(id);
    }
    for (const auto& [fd, d] : Fds) keep.push_back(d.Inode);
    for (auto it = Inodes.begin(); it != Inodes.end();)
      it = std::find(keep.begin(), keep.end(), it->first) == keep.end() ? Inodes.erase(it)
                                                                           : std::next(it);
  }
};

TnxPowerLossFileSystem::TnxPowerLossFileSystem() : F(std::make_unique<TImpl>()) {
  F->Folders["/"];
  F->Folders["."];
}

TnxPowerLossFileSystem::~TnxPowerLossFileSystem() = default;

// The folder exists durably at once and needs no parent; making it again leaves its entries alone.
void TnxPowerLossFileSystem::MakeFolder(const std::string& path) {
  std::lock_guard lock(F->Mutex);
  F->Folders[NormalFolder(path)];
}

// Simulates losing power. Without a seed, only synced data and O_DSYNC writes survive; with one,
// each unsynced resize and each page of a write survives by a coin toss. The same seed after the
// same calls gives the same outcome, since inodes are visited in order of number. Names get no
// toss: those not synced are lost.
void TnxPowerLossFileSystem::Crash(std::optional<uint64_t> keepSeed) {
  std::lock_guard lock(F->Mutex);
  std::mt19937_64 random(keepSeed.value_or(0));
  // Descriptors go before DropUnreferenced runs, so that files kept alive by being open alone
  // vanish too. Threads waiting for a lock wake, find their descriptor gone and answer -EBADF.
  F->Fds.clear();
  F->Locks.clear();
  F->WholeLocks.clear();
  F->LockReleased.notify_all();
  for (auto& [path, folder] : F->Folders) folder.Entries = folder.Durable;
  F->DropUnreferenced();
  for (auto& [id, inode] : F->Inodes) {
    TBytes data = inode.Durable;
    for (const TPendingChange& change : inode.Pending) {
      if (change.IsResize) {
        if (change.Forced || (keepSeed && random() % 2)) data.resize(change.Offset, 0);
        continue;
      }
      // Each page of a write reaches the disk on its own.
      uint64_t pos = change.Offset;
      const uint64_t end = change.Offset + change.Bytes.size();
      while (pos < end) {
        // Splits at multiples of the page in the file, not in the write: 5000 bytes at offset 4000
        // become 4000 to 4096, 4096 to 8192 and 8192 to 9000. If just the last survives, the bytes
        // before it keep their old value, or are zero past the old end.
        const uint64_t pageEnd = std::min(end, (pos / kPage + 1) * kPage);
        if (change.Forced || (keepSeed && random() % 2))
          ApplyWrite(data, pos, change.Bytes.data() + (pos - change.Offset), pageEnd - pos);
        pos = pageEnd;
      }
    }
    // What survived is now on the disk, so a second crash with no changes in between alters
    // nothing.
    inode.Data = data;
    inode.Durable = std::move(data);
    inode.Pending.clear();
  }
}

void TnxPowerLossFileSystem::SetSpaceLeft(int64_t bytes) {
  std::lock_guard lock(F->Mutex);
  F->SpaceLeft = bytes;
}

void TnxPowerLossFileSystem::SetFileSystemType(int64_t type) {
  std::lock_guard lock(F->Mutex);
  F->FsType = type;
}

// Reads the current data, synced or not; call Crash first to see what would survive. The range is
// clipped: offset 8 and length 5 of a 10-byte file give 2 bytes. A missing file gives nullopt, an
// empty one an empty string.
std::optional<std::string> TnxPowerLossFileSystem::Contents(const std::string& path, size_t offset,
                                                          size_t length) const {
  std::lock_guard lock(F->Mutex);
  const TInode* inode = F->FindPath(path);
  if (!inode) return std::nullopt;
  const size_t begin = std::min(offset, inode->Data.size());
  const size_t end = begin + std::min(length, inode->Data.size() - begin);
  return std::string(inode->Data.begin() + static_cast<std::ptrdiff_t>(begin),
                     inode->Data.begin() + static_cast<std::ptrdiff_t>(end));
}

void TnxPowerLossFileSystem::SetMode(const std::string& path, uint32_t mode) {
  std::lock_guard lock(F->Mutex);
  // Takes effect at once and is no pending change, so a crash does not undo it. A path that names
  // no file is ignored.
  if (TInode* inode = F->FindPath(path)) inode->Mode = S_IFREG | (mode & 07777);
}

int32_t TnxPowerLossFileSystem::OpenDescriptors() const {
  std::lock_guard lock(F->Mutex);
  return static_cast<int32_t>(F->Fds.size());
}

int TnxPowerLossFileSystem::Open(const std::string& path, int flags, uint32_t mode) {
  std::lock_guard lock(F->Mutex);
  TDescriptor d{0, flags};
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    // With O_TMPFILE the path is the folder. The new inode gets no name, so it lasts as long as
    // its descriptor.
    if (!F->FindFolder(path)) return -ENOENT;
    d.Inode = F->NextInode++;
    F->Inodes[d.Inode].Mode = S_IFREG | (mode & 07777);
  } else {
    std::string folderName, name;
    SplitPath(path, folderName, name);
    TFolder* folder = F->FindFolder(folderName);
    if (!folder || name.empty()) return -ENOENT;
    if (F->Folders.count(NormalFolder(path))) return -EISDIR;
    const auto it = folder->Entries.find(name);
    if (it == folder->Entries.end()) {
      if (!(flags & O_CREAT)) return -ENOENT;
      d.Inode = F->NextInode++;
      F->Inodes[d.Inode].Mode = S_IFREG | (mode & 07777);
      // The name is in the current entries alone: without SyncFolder a crash loses the file, even
      // if its data was synced.
      folder->Entries[name] = d.Inode;
    } else {
      if ((flags & O_CREAT) && (flags & O_EXCL)) return -EEXIST;
      d.Inode = it->second;
    }
    // The truncation is pending like any other resize, so a crash may bring the old contents back.
    if (flags & O_TRUNC) F->Resize(d, 0);
  }
  const int fd = F->NextFd++;
  F->Fds[fd] = d;
  return fd;
}

// Drops the descriptor's locks and wakes waiters, but syncs nothing: pending changes stay with the
// inode.
int TnxPowerLossFileSystem::Close(int fd) {
  std::lock_guard lock(F->Mutex);
  if (!F->Fds.erase(fd)) return -EBADF;
  std::erase_if(F->Locks, [&](const TRangeLock& l) { return l.Fd == fd; });
  for (auto& [inode, holders] : F->WholeLocks) holders.erase(fd);
  F->LockReleased.notify_all();
  F->DropUnreferenced();
  return 0;
}

int64_t TnxPowerLossFileSystem::PRead(int fd, void* buffer, size_t count, uint64_t offset) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d || (d->Flags & O_ACCMODE) == O_WRONLY) return -EBADF;
  const TBytes& data = F->Inodes.at(d->Inode).Data;
  if (offset >= data.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, data.size() - offset));
  std::memcpy(buffer, data.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t TnxPowerLossFileSystem::PWrite(int fd, const void* buffer, size_t count, uint64_t offset) {
  iovec iov{const_cast<void*>(buffer), count};
  return PWriteV(fd, &iov, 1, offset);
}

int64_t TnxPowerLossFileSystem::PWriteV(int fd, const iovec* iov, int count, uint64_t offset) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d || (d->Flags & O_ACCMODE) == O_RDONLY) return -EBADF;
  TInode& inode = F->Inodes.at(d->Inode);
  // Gathered into one piece, so a vectored write is a single pending change and is cut as a whole
  // when space runs out.
  TBytes bytes;
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    bytes.insert(bytes.end(), p, p + iov[i].iov_len);
  }
  // A full volume takes what fits.
  const uint64_t size = inode.Data.size();
  if (!F->Fits(size, offset + bytes.size())) {
    // With a size of 100 and 50 bytes left, room is 150: 80 bytes at offset 100 are cut to 50, and
    // a write at 150 gets -ENOSPC. Overwriting inside the file needs no space and is not cut.
    const uint64_t room = size + static_cast<uint64_t>(F->SpaceLeft);
    if (offset >= room) return -ENOSPC;
    bytes.resize(static_cast<size_t>(room - offset));
  }
  if (bytes.empty()) return 0;
  F->Charge(size, std::max<uint64_t>(size, offset + bytes.size()));
  ApplyWrite(inode.Data, offset, bytes.data(), bytes.size());
  // Taken before the bytes are moved into Pending, which leaves the vector without them.
  const int64_t n = static_cast<int64_t>(bytes.size());
  inode.Pending.push_back({false, offset, std::move(bytes), (d->Flags & O_DSYNC) != 0});
  return n;
}

// Covers changes made through any descriptor of the inode, as Pending belongs to the file. The
// name is not included; that takes SyncFolder.
int TnxPowerLossFileSystem::FDataSync(int fd) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d) return -EBADF;
  TInode& inode = F->Inodes.at(d->Inode);
  inode.Durable = inode.Data;
  inode.Pending.clear();
  return 0;
}

int TnxPowerLossFileSystem::FStat(int fd, TnxFileStat& stat) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d) return -EBADF;
  const TInode& inode = F->Inodes.at(d->Inode);
  stat.Size = inode.Data.size();
  stat.Mode = inode.Mode;
  // Rounded up to whole 512-byte blocks: 1000 bytes count as 1024.
  stat.AllocatedBytes = (inode.Data.size() + 511) / 512 * 512;
  return 0;
}

int TnxPowerLossFileSystem::FTruncate(int fd, uint64_t size) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d || (d->Flags & O_ACCMODE) == O_RDONLY) return -EBADF;
  if (!F->Fits(F->Inodes.at(d->Inode).Data.size(), size)) return -ENOSPC;
  F->Resize(*d, size);
  return 0;
}

int TnxPowerLossFileSystem::FAllocate(int fd, uint64_t offset, uint64_t length) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d || (d->Flags & O_ACCMODE) == O_RDONLY) return -EBADF;
  const uint64_t size = F->Inodes.at(d->Inode).Data.size();
  // Never shrinks: a range inside the file changes nothing, while offset 50 and length 100 grow a
  // 100-byte file to 150. Unlike a write, it takes the whole range or fails.
  if (offset + length <= size) return 0;
  if (!F->Fits(size, offset + length)) return -ENOSPC;
  F->Resize(*d, offset + length);
  return 0;
}

// Overwrites the range with zeros, clipped to the end so that the length stays. It is pending as
// an ordinary write, so a crash may keep some of its pages and lose others.
int TnxPowerLossFileSystem::PunchHole(int fd, uint64_t offset, uint64_t length) {
  std::lock_guard lock(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d || (d->Flags & O_ACCMODE) == O_RDONLY) return -EBADF;
  TInode& inode = F->Inodes.at(d->Inode);
  if (offset >= inode.Data.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, inode.Data.size() - offset));
  const TBytes zeros(n, 0);
  ApplyWrite(inode.Data, offset, zeros.data(), n);
  inode.Pending.push_back({false, offset, zeros, (d->Flags & O_DSYNC) != 0});
  return 0;
}

int TnxPowerLossFileSystem::Lock(int fd, int cmd, struct flock& lock) {
  std::unique_lock guard(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d) return -EBADF;
  // Copied, because d dangles if the descriptor is closed while the wait below has released the
  // mutex.
  const int64_t inode = d->Inode;
  // Locks conflict when they overlap on the same inode, belong to different descriptors and at
  // least one is a write lock. A descriptor does not conflict with itself.
  auto conflict = [&]() -> const TRangeLock* {
    for (const TRangeLock& l : F->Locks)
      if (l.Inode == inode && l.Fd != fd && Overlap(l, lock.l_start, lock.l_len) &&
          (l.Type == F_WRLCK || lock.l_type == F_WRLCK))
        return &l;
    return nullptr;
  };
  if (cmd == F_OFD_GETLK) {
    if (const TRangeLock* l = conflict()) {
      lock.l_type = l->Type;
      lock.l_start = l->Start;
      lock.l_len = l->Length;
      // Open-file-description locks belong to no process, so the kernel reports -1 here as well.
      lock.l_pid = -1;
    } else {
      lock.l_type = F_UNLCK;
    }
    return 0;
  }
  if (cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW) return -EINVAL;
  // The sharing protocol locks whole single ranges: a new lock of the same
  // descriptor replaces its old one over that exact range.
  auto own = [&] {
    return std::find_if(F->Locks.begin(), F->Locks.end(), [&](const TRangeLock& l) {
      return l.Inode == inode && l.Fd == fd && l.Start == lock.l_start && l.Length == lock.l_len;
    });
  };
  if (lock.l_type == F_UNLCK) {
    // Removes a lock of exactly this range; unlocking a range that is not held that way still
    // answers 0.
    if (auto it = own(); it != F->Locks.end()) F->Locks.erase(it);
    F->LockReleased.notify_all();
    return 0;
  }
  // Checked again after each wake, since any release on the volume wakes all waiters and another
  // may have taken the range first.
  while (conflict()) {
    if (cmd == F_OFD_SETLK) return -EAGAIN;
    F->LockReleased.wait(guard);
    if (!F->FindFd(fd)) return -EBADF;
  }
  if (auto it = own(); it != F->Locks.end())
    it->Type = lock.l_type;
  else
    F->Locks.push_back({inode, fd, lock.l_start, lock.l_len, lock.l_type});
  return 0;
}

int TnxPowerLossFileSystem::WholeFileLock(int fd, int operation) {
  std::unique_lock guard(F->Mutex);
  TDescriptor* d = F->FindFd(fd);
  if (!d) return -EBADF;
  const int64_t inode = d->Inode;
  auto& holders = F->WholeLocks[inode];
  // The old hold goes before the new one is tried, as flock(2) does when converting: if LOCK_NB
  // then fails, the descriptor holds nothing.
  holders.erase(fd);
  F->LockReleased.notify_all();
  const int kind = operation & (LOCK_SH | LOCK_EX | LOCK_UN);
  if (kind == LOCK_UN) return 0;
  auto conflict = [&] {
    // Looks the holders up afresh instead of using the reference above, because Crash empties
    // WholeLocks during a wait.
    for (const auto& [holder, exclusive] : F->WholeLocks[inode])
      if (holder != fd && (exclusive || kind == LOCK_EX)) return true;
    return false;
  };
  while (conflict()) {
    if (operation & LOCK_NB) return -EWOULDBLOCK;
    F->LockReleased.wait(guard);
    if (!F->FindFd(fd)) return -EBADF;
  }
  F->WholeLocks[inode][fd] = kind == LOCK_EX;
  return 0;
}

int TnxPowerLossFileSystem::Stat(const std::string& path, TnxFileStat& stat) {
  std::lock_guard lock(F->Mutex);
  if (F->FindFolder(path) && F->Folders.count(NormalFolder(path))) {
    stat = {};
    stat.Mode = S_IFDIR | 0755;
    return 0;
  }
  const TInode* inode = F->FindPath(path);
  if (!inode) return -ENOENT;
  stat.Size = inode->Data.size();
  stat.Mode = inode->Mode;
  stat.AllocatedBytes = (inode->Data.size() + 511) / 512 * 512;
  return 0;
}

// Subfolders are keys of Folders, not entries of their parent, so they are added separately. For
// "/a" the prefix is "/a/": "/a/b" gives "b", while "/a/b/c" is left out for its further slash.
int TnxPowerLossFileSystem::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  std::lock_guard lock(F->Mutex);
  names.clear();
  const std::string normal = NormalFolder(folder);
  const TFolder* f = F->FindFolder(normal);
  if (!f) return -ENOENT;
  for (const auto& [name, id] : f->Entries) names.push_back(name);
  // Folders made inside it.
  const std::string prefix = normal == "/" ? "/" : normal + "/";
  for (const auto& [path, sub] : F->Folders)
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path.find('/', prefix.size()) == std::string::npos)
      names.push_back(path.substr(prefix.size()));
  return 0;
}

// The durable name remains until SyncFolder, so a crash before that restores the file.
int TnxPowerLossFileSystem::Unlink(const std::string& path) {
  std::lock_guard lock(F->Mutex);
  std::string folderName, name;
  SplitPath(path, folderName, name);
  TFolder* folder = F->FindFolder(folderName);
  if (!folder || !folder->Entries.erase(name)) return -ENOENT;
  F->DropUnreferenced();
  return 0;
}

int TnxPowerLossFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(F->Mutex);
  std::string fromFolder, fromName, toFolder, toName;
  SplitPath(from, fromFolder, fromName);
  SplitPath(to, toFolder, toName);
  TFolder* source = F->FindFolder(fromFolder);
  TFolder* target = F->FindFolder(toFolder);
  if (!source || !target || toName.empty()) return -ENOENT;
  const auto it = source->Entries.find(fromName);
  if (it == source->Entries.end()) return -ENOENT;
  // Checked before anything changes, so a failed rename leaves both folders as they were. Renaming
  // a file to its own name also ends here.
  if (target->Entries.count(toName)) return -EEXIST;
  const int64_t id = it->second;
  source->Entries.erase(it);
  // Between two folders each needs its own SyncFolder. If the old name was durable, a crash after
  // syncing just the target leaves both names, and after syncing just the source leaves neither.
  target->Entries[toName] = id;
  return 0;
}

int TnxPowerLossFileSystem::SyncFolder(const std::string& folder) {
  std::lock_guard lock(F->Mutex);
  TFolder* f = F->FindFolder(folder);
  if (!f) return -ENOENT;
  // Makes names durable, not contents: a new file whose data was never synced can come back empty.
  f->Durable = f->Entries;
  return 0;
}

int TnxPowerLossFileSystem::FileSystemType(const std::string& path, int64_t& type) {
  std::lock_guard lock(F->Mutex);
  (void)path;
  // The double is a single volume, so the path makes no difference and is not checked.
  type = F->FsType;
  return 0;
}

}  // namespace nx
