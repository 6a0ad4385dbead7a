// Folders and their transaction counter file.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxsrFileManagement.h"
#include "nxsrFileSystem.h"
#include "nxseJournalEngine.h"
#include "nxsrServerEngine.h"
#include "sys/stat.h"

namespace nx {

// Stored numbers are copied by memcpy between file bytes and uint64_t with no byte swapping, so
// the host must use the file's order; on a big-endian host a stored 1 would read as
// 72057594037927936.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint64_t kTableNumberOffset = 8;

// The extension comes without its dot, and at least one character must stand before the dot: with
// "abc", "t.abc" passes (5 > 4) but ".abc" does not (4 <= 4).
bool HasExtension(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() + 1) return false;
  const size_t dot = name.size() - extension.size() - 1;
  return name[dot] == '.' && nxSameFileName(name.substr(dot + 1), extension);
}

// Table files of the folder (regular files only).
template <class TVisit>
void ForEachTableFile(const std::string& path, std::string_view extension, TVisit visit) {
  InxFileSystem& fs = nxFileSystem();
  std::vector<std::string> names;
  // A failed listing ends the walk silently, so callers see the same as for a folder with no
  // tables.
  if (fs.ListFolder(path, names) < 0) return;
  for (const std::string& name : names) {
    if (!HasExtension(name, extension)) continue;
    TnxFileStat st;
    // Joined without a separator: path must already end in '/', as nxResolveDatabasePath leaves
    // it.
    const std::string file = path + name;
    if (fs.Stat(file, st) < 0 || !st.IsRegular()) continue;
    visit(file, st);
  }
}

// resolved and st are to be used only after a true result; an early false may leave st unfilled.
bool CounterFileExists(const std::string& path, std::string& resolved, TnxFileStat& st) {
  InxFileSystem& fs = nxFileSystem();
  return nxResolveFileName(fs, path + nxTransactionCounterFile, resolved) == 0 &&
         fs.Stat(resolved, st) == 0 && st.IsRegular();
}

}  // namespace

// Looks up no alias, it only normalises a path: " /data/db " becomes "/data/db/" if that is a
// directory. Links and ".." are resolved, so different spellings of one directory come out equal.
// An empty path or one starting with '#' means an in-memory folder and is returned as it is, with
// success.
TnxErrorCode nxResolveDatabasePath(std::string_view aliasOrPath, std::string& path) {
  while (!aliasOrPath.empty() && aliasOrPath.front() == ' ') aliasOrPath.remove_prefix(1);
  while (!aliasOrPath.empty() && aliasOrPath.back() == ' ') aliasOrPath.remove_suffix(1);
  path = std::string(aliasOrPath);
  if (path.empty() || path.front() == '#') return 0;
  char* real = ::realpath(path.c_str(), nullptr);
  struct stat st {};
  const bool isDir = real && ::stat(real, &st) == 0 && S_ISDIR(st.st_mode);
  // Copied before the free below, since realpath allocated this buffer for the caller to release.
  if (real) path = real;
  std::free(real);
  if (!isDir) {
    path.clear();
    return DBIERR_DIRNOTFOUND;
  }
  if (path.back() != '/') path += '/';
  return 0;
}

// ----------------------------------------------------------------- counter

uint64_t TnxServerTransactionMgr::ScanTableFiles(const std::string& path,
                                                 std::string_view tableExtension) {
  // The result is the first number above all those stored: tables holding 5, 9 and 7 give 10, and
  // a folder without readable tables gives 1.
  InxFileSystem& fs = nxFileSystem();
  uint64_t highest = 0;
  ForEachTableFile(path, tableExtension, [&](const std::string& file, const TnxFileStat&) {
    // O_NONBLOCK keeps the open from waiting if the name has become a FIFO since the stat.
    const int fd = fs.Open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return;
    uint8_t bytes[8];
    // A file shorter than 16 bytes gives a short read and does not count.
    if (nxReadFully(fs, fd, bytes, sizeof bytes, kTableNumberOffset) == sizeof bytes) {
      uint64_t value;
      std::memcpy(&value, bytes, sizeof value);
      // Past the top it is damage, counted as 0.
      if (value <= nxMaxTransactionNumber && value > highest) highest = value;
    }
    fs.Close(fd);
  });
  return highest + 1;
}

// The counter file is believed only if it holds exactly 8 bytes and no table was modified later
// than it by more than the slack. The empty file that OpenWritable leaves while a folder is open
// fails the size test.
bool TnxServerTransactionMgr::IsTrusted(const std::string& path, std::string_view tableExtension) {
  std::string resolved;
  TnxFileStat counter;
  if (!CounterFileExists(path, resolved, counter) || counter.Size != 8) return false;
  bool trusted = true;
  ForEachTableFile(path, tableExtension, [&](const std::string&, const TnxFileStat& st) {
    if (st.ModifiedNs > counter.ModifiedNs + nxCounterFileSlackNs) trusted = false;
  });
  return trusted;
}

// A false result, also after an exception, sends the caller to ScanTableFiles; counter may have
// been overwritten by then and must not be used.
bool TnxServerTransactionMgr::ReadCounter(TnxBaseFile& file, uint64_t& counter) {
  try {
    uint8_t bytes[8];
    if (file.ReadAt(sizeof bytes, bytes, 0) != sizeof bytes) return false;
    std::memcpy(&counter, bytes, sizeof counter);
    return counter != 0 && counter <= nxMaxTransactionNumber;
  } catch (...) {
    return false;
  }
}

// Tries the existing file first if it is believed, and otherwise, or if that open fails, creates
// one and scans. When both attempts fail, FFile is empty and the constructor falls back to
// read-only.
bool TnxServerTransactionMgr::OpenWritable(bool trusted) {
  const std::string name = FPath + nxTransactionCounterFile;
  auto attempt = [&](bool create) -> bool {
    try {
      FFile = TnxBaseFile::CreateForName(false, name, &FBufferManager);
      FFile->Open(nxamReadWrite, nxsmExclusive, create, true);
      // The old value has to be read before SetEndOfFile below discards it.
      if (create || !ReadCounter(*FFile, FCounter)) {
        FCounter = ScanTableFiles(FPath, FTableExtension);
        FSource = TnxCounterSource::Scan;
      } else {
        FSource = TnxCounterSource::CounterFile;
      }
      // Held empty: a crash while the folder is open leaves nothing that
      // would be trusted, and the next open scans.
      FFile->SetEndOfFile(0);
      FFile->Flush();
      return true;
    } catch (...) {
      FFile.reset();
      return false;
    }
  };
  if (trusted && attempt(false)) return true;
  return attempt(true);
}

// Returns null, meaning no journal, for in-memory and read-only folders or without a journal
// engine class. Transaction 42 gets the file "42.n$2" in the folder.
std::unique_ptr<TnxBaseJournalEngine> TnxServerTransactionMgr::CreateJournal(
    uint64_t transactionNumber) const {
  const TnxJournalEngineClass* cls = nxJournalEngineClass();
  if (FInMem || FReadOnly || !cls) return nullptr;
  std::unique_ptr<Tnx1xJournalEngine> journal =
      cls->Create(FPath + std::to_string(transactionNumber) + ".n$2", nxFileSystem());
  journal->SetFilePool(FJournalFiles);
  return journal;
}

// readOnly works both ways: the caller asks for read-only with it, and it comes back true if the
// counter file could not be taken for writing.
TnxServerTransactionMgr::TnxServerTransactionMgr(TnxBufferManager& bufferManager,
                                                 std::string path, bool inMem, bool& readOnly,
                                                 std::string_view tableExtension)
    : FBufferManager(bufferManager),
      FPath(std::move(path)),
      FTableExtension(tableExtension),
      FInMem(inMem) {
  if (!FInMem) {
    FJournalFiles = std::make_shared<TnxJournalFilePool>(nxFileSystem());
    // Must be judged before OpenWritable, which empties the file and so spoils both its size and
    // its time.
    const bool trusted = IsTrusted(FPath, FTableExtension);
    if (!readOnly && !OpenWritable(trusted)) readOnly = true;
    if (readOnly) {
      std::string resolved;
      TnxFileStat st;
      FSource = TnxCounterSource::Scan;
      if (CounterFileExists(FPath, resolved, st)) {
        // Not guarded: a holder without sharing refuses us (9221).
        FFile = TnxBaseFile::CreateForName(false, resolved, &FBufferManager);
        FFile->Open(nxamRead, nxsmShareRead, false, false);
        if (trusted && ReadCounter(*FFile, FCounter))
          FSource = TnxCounterSource::CounterFile;
        else
          FCounter = ScanTableFiles(FPath, FTableExtension);
      } else {
        FCounter = ScanTableFiles(FPath, FTableExtension);
      }
    }
  }
  FReadOnly = readOnly;
  // Close takes the number it stores from this same buffer manager, so the starting value has to
  // reach it here.
  FBufferManager.RaiseLSN(FCounter);
}

TnxServerTransactionMgr::~TnxServerTransactionMgr() { Close(); }

// May be called again, as the destructor does: once FFile is reset, nothing more is written.
void TnxServerTransactionMgr::Close() {
  if (FJournalFiles) FJournalFiles->Clear();
  if (!FFile) return;
  try {
    if (FFile->IsOpen() && !FReadOnly && !FInMem) {
      // Above every number the folder's tables may hold.
      const uint64_t next = FBufferManager.AllocateLSN();
      uint8_t bytes[8];
      std::memcpy(bytes, &next, sizeof bytes);
      // Puts back the 8 bytes that OpenWritable removed, which lets the next open skip the scan.
      FFile->WriteExactAt(sizeof bytes, bytes, 0);
      FFile->Flush();
    }
  } catch (...) {
    // The next open scans.
  }
  // A separate try, so that a failed write above still closes the file and nothing escapes into
  // the destructor.
  try {
    if (FFile->IsOpen()) FFile->Close();
  } catch (...) {
  }
  FFile.reset();
}

// ------------------------------------------------------------------ folder

void TnxFolderPin::Reset() noexcept {
  if (FFolder) FFolder->Unpin();
  FFolder = nullptr;
}

TnxServerFolder::TnxServerFolder(TnxServerEngine& engine, std::string path)
    : TnxLockedOptionsExtendableServerObject(nullptr),
      FEngine(engine),
      FPath(std::move(path)),
      FInMem(engine.HasOption(seoInMemOnly) || FPath.empty() || FPath.front() == '#'),
      FReadOnly(!FInMem && engine.HasOption(seoReadOnly)),
      FFailSafe(engine.HasOption(seoForceFailSafe)) {
  TnxBufferManager* manager = engine.BufferManager();
  if (!manager) engine.CheckStarted();
  // FReadOnly goes in by reference and may be switched on by the manager.
  FTransactionMgr = std::make_unique<TnxServerTransactionMgr>(*manager, FPath, FInMem, FReadOnly,
                                                              engine.TableExtension());
  ++engine.FolderCount;
}

TnxServerFolder::~TnxServerFolder() {
  // Tables go first, while the transaction manager still exists; its destruction then stores the
  // final counter.
  FreeTables();
  FTransactionMgr.reset();
  --FEngine.FolderCount;
}

// Appending keeps the list oldest first, the order ReplayKeptJournals relies on.
void TnxServerFolder::KeepJournal(const std::string& path, std::vector<std::string> tables) {
  std::lock_guard lock(FKeptJournalsMutex);
  FKeptJournals.push_back({path, std::move(tables)});
}

// Works on a copy, so FKeptJournalsMutex is free while a journal is recovered. With J1, J2 and J3
// kept and the table in J1 and J3, J3 is replayed, then J1. If J1 fails, its error is returned and
// J1 stays for another try, while J3 is already gone.
TnxResult TnxServerFolder::ReplayKeptJournals(const std::string& tableName) {
  std::lock_guard tableLock(FTablePadlock);
  std::vector<TKeptJournal> kept;
  {
    std::lock_guard lock(FKeptJournalsMutex);
    if (FKeptJournals.empty()) return 0;
    kept = FKeptJournals;
  }
  const TnxJournalEngineClass* journals = nxJournalEngineClass();
  if (!journals) return 0;
  // Old images go back newest first.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (std::none_of(it->Tables.begin(), it->Tables.end(),
                     [&](const std::string& t) { return nxSameFileName(t, tableName); }))
      continue;
    try {
      journals->RecoverJournal(it->Path);
    } catch (...) {
      return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
    }
    std::lock_guard lock(FKeptJournalsMutex);
    // Removed by path, not by position, because KeepJournal may have changed the list since the
    // copy.
    std::erase_if(FKeptJournals, [&](const TKeptJournal& j) { return j.Path == it->Path; });
  }
  return 0;
}

void TnxServerFolder::UnpinDatabase() {
  if (!FEngine.HasOption(seoCloseInactiveFolders)) {
    Unpin();
    return;
  }
  // The last pin and the test go under the engine's folder padlock, so that
  // no close pass frees the folder between them.
  TnxServerEngine& engine = FEngine;
  std::lock_guard lock(engine.FolderPadlock());
  Unpin();
  // This may destroy the folder, so no member is touched afterwards; that is why engine is a local
  // reference.
  engine.FreeFolder(this);
}

// The pointer comparison protects a different folder registered under the same path, and a folder
// still in use stays in the map.
void TnxServerEngine::FreeFolder(TnxServerFolder* folder) {
  std::lock_guard lock(FFolderPadlock);
  auto it = FFolders.find(folder->Path());
  if (it != FFolders.end() && it->second.get() == folder && folder->IsInactive())
    FFolders.erase(it);
}

}  // namespace nx
