// The in-process server built on the engine API: the server statement frame
// and the alias handlers (the server engine keeps its aliases in one).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nxllComponent.h"
#include "nxllSync.h"
#include "nxllUtils.h"
#include "nxllSyncPortal.h"
#include "nxsdServerEngine.h"
#include "nxsrBufferManager.h"
#include "nxsrBufferManagerFile.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrTypes.h"
#include "SystemInfo.h"

namespace nx {

// ------------------------------------------------------------ statements

// Turns the four public statement operations into the SQL engine's
// workers: each starts the deadline from the statement's Timeout and runs
// its worker inside the session lock. A refused entry (8455, 9990) is the
// answer; the workers answer codes themselves.
class TnxServerStatement : public TnxAbstractStatement {
public:
  TnxServerStatement(TnxAbstractDatabase* database, int32_t timeout)
      : TnxAbstractStatement(database, timeout) {}

  TnxResult Prepare(uint8_t kind, std::u16string_view text, TStream* messageStream) override;
  // A failed execution frees the cursor it returned.
  TnxResult Execute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                    TStream* messageStream) override;
  TnxResult SetParams(TnxSqlParamList& paramList, TStream* stream) override;
  TnxResult GetParams(TnxSqlParamList& paramList, TStream* stream) override;

protected:
  virtual TnxResult DoPrepare(uint8_t kind, std::u16string_view text,
                              TStream* messageStream) = 0;
  virtual TnxResult DoExecute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                              TStream* messageStream) = 0;
  virtual TnxResult DoSetParams(TnxSqlParamList& paramList, TStream* stream) = 0;
  virtual TnxResult DoGetParams(TnxSqlParamList& paramList, TStream* stream) = 0;

private:
  // Those of the session's open transaction, after each execution.
  void ReleaseKeptBlocks() noexcept;
};

// ---------------------------------------------------------------- aliases

// The setting that holds the aliases: "name=path" entries joined by ";".
inline constexpr char nxAliasesSetting[] = "Aliases";

// Names and paths of aliases; the operations answer result codes. Names
// compare without regard to case. A name or path holding ";", CR or LF (or
// a name holding "=") could not be saved in the setting: 9986.
class TnxBaseAliasHandler : public TnxComponent {
public:
  TnxBaseAliasHandler();
  ~TnxBaseAliasHandler() override;

  // "Aliases", empty by default.
  void DefineSettings(TnxSettingsList& settings) const override;
  // Adds each entry of the setting; refused entries are skipped.
  void LoadSettings(const InxSettings& source) override;
  void SaveSettings(InxSettings& target) const override;
  // After the inherited block: the integer 1, then a list of name and path
  // strings, the last alias in sorted order first. Another version raises
  // 15498.
  void ReadFromStream(TnxReader& reader) override;
  void WriteToStream(TnxWriter& writer) const override;

  virtual TnxResult Clear() = 0;
  // 10009 for a name already there.
  virtual TnxResult Add(std::string_view name, std::string_view path) = 0;
  // 10014 for an unknown name.
  virtual TnxResult Delete(std::string_view name) = 0;
  // The path is NewPath when given, else the current one; a different
  // NewName renames. 10014 for an unknown name, 10009 when NewName is
  // another alias's (which stays as it is).
  virtual TnxResult Modify(std::string_view name, std::optional<std::string_view> newName,
                           std::optional<std::string_view> newPath) = 0;
  // Appends every alias in sorted order.
  virtual TnxResult GetAliasNames(TnxAliasDescriptorList& list) const = 0;
  virtual TnxResult GetPath(std::string_view name, std::string& path) const = 0;

  // The value SaveSettings writes.
  std::string SettingsValue() const;
  // 0, or 9986 when Text could not travel through the setting.
  static TnxErrorCode CheckStorable(std::string_view text, bool isName) noexcept;

protected:
  // Lookups and enumeration read, changes write.
  TnxInternalReadWritePortal& ListGuard() const noexcept { return FListGuard; }

private:
  mutable TnxInternalReadWritePortal FListGuard;
};

// Aliases kept in memory: a sorted, case-insensitive list.
class TnxSimpleAliasHandler : public TnxBaseAliasHandler {
public:
  TnxSimpleAliasHandler();
  ~TnxSimpleAliasHandler() override;

  TnxResult Clear() override;
  TnxResult Add(std::string_view name, std::string_view path) override;
  TnxResult Delete(std::string_view name) override;
  TnxResult Modify(std::string_view name, std::optional<std::string_view> newName,
                   std::optional<std::string_view> newPath) override;
  TnxResult GetAliasNames(TnxAliasDescriptorList& list) const override;
  TnxResult GetPath(std::string_view name, std::string& path) const override;

private:
  struct TnxAliasItem {
    std::string Path;
  };
  TnxResult DoAdd(std::string_view name, std::string_view path);
  TnxResult DoDelete(std::string_view name);
  void FreeItems() noexcept;

  TStringList FList;
};

// ------------------------------------------------------------ SQL engine

// What the server needs of an SQL engine component; the server links no SQL
// code.
class TnxBaseSqlEngine : public TnxStateComponent {
public:
  virtual void CloseStatementLog() = 0;
  virtual TnxResult AllocStatement(TnxAbstractStatement*& statement, TnxAbstractDatabase* database,
                                   int32_t timeout) = 0;
};

// ----------------------------------------------------------- engine component

enum TnxServerEngineOption : uint8_t {
  seoReadOnly,
  seoForceFailSafe,
  seoCloseInactiveFolders,
  seoCloseInactiveTables,
  seoInMemOnly,
  seoIsSecure
};
// One bit per option, bit number = ordinal.
using TnxServerEngineOptions = uint8_t;
constexpr TnxServerEngineOptions nxSeo(TnxServerEngineOption o) noexcept {
  return TnxServerEngineOptions(1u << o);
}
// "seoReadOnly" ...; the ordinal of an identifier, or -1.
std::string_view nxServerEngineOptionName(TnxServerEngineOption option) noexcept;
int nxServerEngineOptionFromName(std::string_view name) noexcept;

inline constexpr char nxDefaultServerName[] = "RozizAZ";
// Setting kinds beside the component's text and on/off.
inline constexpr uint8_t nxskInteger = 1;
inline constexpr uint8_t nxskSet = 7;
inline constexpr char nxDefaultTableExtension[] = "nx1";

// What activation gives the block cache.
struct TnxServerEngineSizing {
  std::string TempFolder;
  int32_t CacheMB = 0;
  int64_t TempStoreMB = 0;
};
// MaxRAM below 1: half the physical memory. TempStoreSize below 0: 0 when
// the volume's free space is unknown, else the least of ten times the
// cache, the free space and the largest file, each in units of 3 MB.
TnxServerEngineSizing nxServerEngineSizing(int32_t maxRAM, std::string_view tempStorePath,
                                           int32_t tempStoreSize, InxSystemInfo& info);

class TnxServerFolder;
class TnxServerRootTable;
class TnxDataDictionary;

// A folder pinned by the caller; frees nothing.
class TnxFolderPin {
public:
  TnxFolderPin() = default;
  explicit TnxFolderPin(TnxServerFolder* folder) noexcept : FFolder(folder) {}
  ~TnxFolderPin() { Reset(); }
  TnxFolderPin(TnxFolderPin&& other) noexcept : FFolder(std::exchange(other.FFolder, nullptr)) {}
  TnxFolderPin& operator=(TnxFolderPin&& other) noexcept {
    if (this != &other) {
      Reset();
      FFolder = std::exchange(other.FFolder, nullptr);
    }
    return *this;
  }
  TnxServerFolder* Get() const noexcept { return FFolder; }
  TnxServerFolder* operator->() const noexcept { return FFolder; }
  void Reset() noexcept;

private:
  TnxServerFolder* FFolder = nullptr;
};

NX_DECLARE_COMPONENT_EXCEPTION(EnxServerEngineException, EnxStateComponentException)

// Lock order, outermost first: the engine's folder padlock, a folder's
// database padlock, a folder's table padlock, a table's cursor padlock, a
// root table's lock padlock.
class TnxServerEngine : public TnxBaseServerEngine {
  NX_COMPONENT_EXCEPTION(EnxServerEngineException)

  TnxServerEngine();
  ~TnxServerEngine() override;
  void BeforeDestruction() override;

  TnxServerEngine* AsServerEngine() noexcept override { return this; }

  TnxResult GetServerGUID(TnxGuid& guid) override;
  TnxResult SessionOpenEx(TnxAbstractSession*& session, std::string_view userName,
                          std::string_view password, std::string_view clientName,
                          int32_t timeout, int32_t clientVersion) override;
  bool DependsOn(TnxStateComponent* other) override;
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;
  void GetInfoNames(TStringList& list) const override;
  void GetInfoValues(TStringList& list) const override;
  void DefineSettings(TnxSettingsList& settings) const override;
  // Options come as "OptionsCount" and "Options1".. with full identifiers;
  // an unknown journal engine class or option is skipped.
  void LoadSettings(const InxSettings& source) override;
  // Keys of an earlier, longer option list are emptied.
  void SaveSettings(InxSettings& target) const override;
  // After the inherited block: the integer 1, ServerName, MaxRAM,
  // TempStoreSize, TempStorePath, the journal engine class name and the
  // list of option identifiers. Another version raises 15498.
  void ReadFromStream(TnxReader& reader) override;
  void WriteToStream(TnxWriter& writer) const override;

  int32_t MaxRAM() const noexcept { return FMaxRAM; }
  void SetMaxRAM(int32_t value);
  const std::string& TempStorePath() const noexcept { return FTempStorePath; }
  void SetTempStorePath(std::string_view value);
  int32_t TempStoreSize() const noexcept { return FTempStoreSize; }
  void SetTempStoreSize(int32_t value);
  const std::string& TableExtension() const noexcept { return FTableExtension; }
  // 10042 unless an identifier (a leading "$" allowed).
  void SetTableExtension(std::string_view value);
  TnxBaseAliasHandler* AliasHandler() const noexcept { return FAliasHandler.get(); }
  TnxBaseSqlEngine* SqlEngine() const noexcept { return FSqlEngine; }
  void SetSqlEngine(TnxBaseSqlEngine* engine);
  std::string ServerName;
  TnxServerEngineOptions Options = 0;
  bool HasOption(TnxServerEngineOption o) const noexcept { return (Options & nxSeo(o)) != 0; }

  // Only between activation and deactivation.
  TnxBufferManager* BufferManager() const noexcept { return FBufferManager.get(); }
  const TnxServerEngineSizing& Sizing() const noexcept { return FSizing; }

  // Frees every folder nobody uses; the last failure's code, or 0.
  TnxResult CloseInactiveFolders();
  // Each folder, last to first, frees its unused root tables; the first
  // failure stops the walk and is answered.
  TnxResult CloseInactiveTables();
  TnxPadlock& FolderPadlock() noexcept { return FFolderPadlock; }
  // Nil when none. Paths are compared exactly.
  TnxServerFolder* FindFolder(const std::string& path) const;
  // The folder of a canonical path, found or made, pinned while the folder
  // padlock is held. Raises the folder's failure (9221 for a counter file
  // another process holds).
  TnxFolderPin AcquireFolder(const std::string& path);
  int32_t FolderListCount() const;
  // Every folder object, those left behind for a thread still inside a
  // session included.
  std::atomic<int32_t> FolderCount{0};
  std::atomic<int32_t> TableCount{0};

protected:
  void DoActivate() override;
  void DoDeactivate() override;
  // Raises 15502 after it left folders behind (see FreeFolders).
  void DoStop() override;
  void HandedFreesEnded() noexcept override;
  virtual TnxResult DoSessionOpen(TnxAbstractSession*& session, std::string_view userName,
                                  std::string_view password, std::string_view clientName,
                                  int32_t timeout, int32_t clientVersion);

private:
  friend class TnxServerFolder;
  void FreeFolder(TnxServerFolder* folder);
  // Newest first; before the buffer manager goes, on every way out (with
  // WithBufferManager, the buffer manager after them). While a session
  // delete handed to a thread still inside has not ended (one a stop gave
  // up on, or this thread's from inside a session call) they are left
  // behind instead, logged, and freed as the last such delete ends: that
  // thread still works in them. True when they were left behind.
  bool FreeFolders(bool withBufferManager = false) noexcept;
  // Frees what was left behind, under the folder padlock.
  void FreeLeftBehind() noexcept;

  std::unique_ptr<TnxBufferManager> FBufferManager;
  TnxGuid FServerGUID{};
  int32_t FMaxRAM = -1;
  std::string FTempStorePath;
  int32_t FTempStoreSize = -1;
  TnxComponentPtr<TnxBaseAliasHandler> FAliasHandler;
  TnxBaseSqlEngine* FSqlEngine = nullptr;
  std::string FTableExtension = nxDefaultTableExtension;
  TnxServerEngineSizing FSizing;
  mutable TnxPadlock FFolderPadlock;
  std::map<std::string, std::unique_ptr<TnxServerFolder>> FFolders;
  // Under the folder padlock; the buffer manager goes after the folders.
  struct TLeftBehind {
    std::unique_ptr<TnxBufferManager> BufferManager;
    std::vector<std::unique_ptr<TnxServerFolder>> Folders;
  };
  std::unique_ptr<TLeftBehind> FLeftBehind;
};

// ------------------------------------------------------ transaction counter

inline constexpr char nxTransactionCounterFile[] = "nxTrans.cfg";
// A transaction number past this is damage: counting on from it could
// overflow.
inline constexpr uint64_t nxMaxTransactionNumber = uint64_t(1) << 62;
// A table file modified this long after the counter file makes the scan
// decide (a packed file time plus 1000).
inline constexpr int64_t nxCounterFileSlackNs = int64_t(31 * 60 + 16) * 1000000000;

// Where the folder's counter came from.
enum class TnxCounterSource : uint8_t { InMemory, CounterFile, Scan };

// Keeps a folder's transaction counter in "nxTrans.cfg" and holds that file
// for the folder's life: without sharing when writable (so another process
// cannot write the folder), sharing reads when read-only. While held the
// file is empty, so that a crash leaves nothing trusted; the close writes
// the engine's next number and syncs it.
class TnxJournalFilePool;

class TnxServerTransactionMgr {
public:
  // Path ends in "/". ReadOnly may turn true when the file cannot be opened
  // for writing. Raises the file error (9221 when another process holds the
  // file).
  TnxServerTransactionMgr(TnxBufferManager& bufferManager, std::string path, bool inMem,
                          bool& readOnly, std::string_view tableExtension);
  ~TnxServerTransactionMgr();
  TnxServerTransactionMgr(const TnxServerTransactionMgr&) = delete;
  TnxServerTransactionMgr& operator=(const TnxServerTransactionMgr&) = delete;

  uint64_t Counter() const noexcept { return FCounter; }
  TnxCounterSource Source() const noexcept { return FSource; }
  bool HoldsFile() const noexcept { return FFile && FFile->IsOpen(); }
  // Writes the counter file and lets it go.
  void Close();
  // The journal of a commit, of the process's journal class, in
  // the file Path + the number + ".n$2"; nil for an in-memory or read-only
  // folder or without a journal class.
  std::unique_ptr<TnxBaseJournalEngine> CreateJournal(uint64_t transactionNumber) const;

  // The largest transaction number of the folder's table files + 1.
  static uint64_t ScanTableFiles(const std::string& path, std::string_view tableExtension);
  // Exists, 8 bytes long, no table file modified well after it.
  static bool IsTrusted(const std::string& path, std::string_view tableExtension);

private:
  bool OpenWritable(bool trusted);
  static bool ReadCounter(TnxBaseFile& file, uint64_t& counter);

  TnxBufferManager& FBufferManager;
  std::string FPath;
  std::string FTableExtension;
  bool FInMem;
  bool FReadOnly = false;
  uint64_t FCounter = 1;
  TnxCounterSource FSource = TnxCounterSource::InMemory;
  std::unique_ptr<TnxBaseFile> FFile;
  // Shared with the journals of commits in flight.
  std::shared_ptr<TnxJournalFilePool> FJournalFiles;
};

// ------------------------------------------------------------------ folders

// The canonical form of a database path: blanks trimmed; empty or starting
// with "#" kept (an in-memory folder); otherwise the real path of an
// existing directory (symlinks and ".." resolved) ending in "/". 10018 for
// a directory that does not exist.
TnxErrorCode nxResolveDatabasePath(std::string_view aliasOrPath, std::string& path);

class TnxServerDatabase;

// The shared object of one database path. Made and freed by the engine
// under its folder padlock. Its options are those of every database on it.
class TnxServerFolder : public TnxLockedOptionsExtendableServerObject {
public:
  TnxServerFolder(TnxServerEngine& engine, std::string path);
  ~TnxServerFolder() override;
  TnxBaseServerEngine* GetServerEngine() const override { return &FEngine; }
  TnxServerFolder(const TnxServerFolder&) = delete;
  TnxServerFolder& operator=(const TnxServerFolder&) = delete;

  TnxServerEngine& Engine() const noexcept { return FEngine; }
  const std::string& Path() const noexcept { return FPath; }
  bool InMem() const noexcept { return FInMem; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  bool FailSafe() const noexcept { return FFailSafe; }
  TnxServerTransactionMgr& TransactionMgr() noexcept { return *FTransactionMgr; }
  TnxPadlock& DatabasePadlock() noexcept { return FDatabasePadlock; }
  void LockTableList() { FTablePadlock.Lock(); }
  TnxPadlock& TablePadlock() noexcept { return FTablePadlock; }
  void UnlockTableList() { FTablePadlock.Unlock(); }

  // Holders keep the folder from a close-inactive pass: a database opening
  // on it (from lookup until linked) and each linked database.
  void Pin() noexcept { ++FPins; }
  void Unpin() noexcept { --FPins; }
  int32_t Pins() const noexcept { return FPins.load(); }
  // Nobody holds it and every open table agrees to close (the last table
  // first; see TnxServerRootTable::CanClose, expecting no reference).
  bool IsInactive(bool force = false, bool askCursors = true);
  // Frees every open table that nothing uses (not forced, the pass's own
  // reference expected).
  TnxResult CloseInactiveTables();

  // The open-table list: root tables by file base name, without regard to
  // case, under the table padlock (the table operations take it).
  void AddTable(const std::string& name, TnxServerRootTable& table);
  void RemoveTable(const std::string& name, const TnxServerRootTable& table) noexcept;
  TnxServerRootTable* FindTable(std::string_view name);
  int32_t TableListCount();
  // A new root table of the kind with its files, made in a private
  // transaction (committed on success); nil and the code on failure. A
  // read-only folder refuses kinds 0 and 1 (10501), an in-memory one kind
  // 0 (12289). Without a name the table is unnamed.
  TnxResult CreateRootTable(const std::string* name, std::string_view password,
                            const TnxDataDictionary& dictionary, uint8_t kind,
                            TnxServerRootTable*& table);
  // The root table of a file table, opened without transaction; freed
  // again on failure.
  TnxResult OpenRootTable(const std::string& name, const TStringList* passwords, uint8_t access,
                          uint8_t share, TnxServerRootTable*& table);
  // Every open table freed, newest name last first (the folder's end).
  void FreeTables() noexcept;

  // --- table operations on the folder's files and open-table list; each
  // answers a code (exceptions converted). Passwords: candidates, may be nil.
  // Lock order: the table padlock, then a database's mapper lock.
  // Folder + name + "." + extension; 10039 for a name or extension that
  // could leave the folder.
  std::string TableFileName(std::string_view name, std::string_view extension) const;
  TnxResult TableCreate(bool overwrite, const std::string& tableName, std::string_view password,
                        const TnxDataDictionary& dictionary, uint8_t tableKind);
  TnxResult TableDelete(const std::string& tableName, const TStringList* passwords);
  TnxResult TableEmpty(const std::string& tableName, const TStringList* passwords);
  TnxResult TableRename(const std::string& oldName, const std::string& newName,
                        const TStringList* passwords);
  // 0 when the table exists, 8712 when not; a trailing "." + the table
  // extension is ignored.
  TnxResult TableExists(std::string_view name);
  // An open table's dictionary without password check, else the file's
  // (passwords checked); Password, when given, the key in use.
  TnxResult LoadDictionary(const std::string& name, const TStringList* passwords,
                           TnxDataDictionary& dictionary, std::string* password);
  // Open and on-disk tables, sorted without regard to case; kinds 2 and 3
  // left out.
  TnxResult GetTableNames(TStringList& strings);
  // Base, else Base + 1, 2, ... : the first name no table has.
  TnxResult UniqueTableName(const std::string& base, std::string& name);

  // The databases on the folder, first opened first; under the database
  // padlock.
  std::vector<TnxServerDatabase*>& DatabaseList() noexcept { return FDatabases; }
  // Set once the folder's journals were replayed (by its first database).
  bool JournalsReplayed = false;
  // The journal a failed commit of these root tables kept: their files
  // refuse every read until the tables close, and the journal is applied
  // when one of them opens again.
  void KeepJournal(const std::string& path, std::vector<std::string> tables);
  // Applies the kept journals naming tableName, newest first, under the
  // table padlock. One that cannot be applied yet (another of its tables
  // still open) stays, and its error is answered.
  TnxResult ReplayKeptJournals(const std::string& tableName);
  // A database's pin given back; with close-inactive-folders the folder is
  // freed when nothing holds it any more (it may be gone on return).
  void UnpinDatabase();

private:
  std::vector<TnxServerDatabase*> FDatabases;
  std::unique_ptr<struct TnxFolderTableList> FTables;
  TnxServerEngine& FEngine;
  std::string FPath;
  bool FInMem;
  bool FReadOnly;
  bool FFailSafe;
  std::unique_ptr<TnxServerTransactionMgr> FTransactionMgr;
  TnxPadlock FDatabasePadlock;
  TnxPadlock FTablePadlock;
  std::atomic<int32_t> FPins{0};
  struct TKeptJournal {
    std::string Path;
    std::vector<std::string> Tables;
  };
  std::mutex FKeptJournalsMutex;
  std::vector<TKeptJournal> FKeptJournals;
};

// ------------------------------------------------ transactions and table locks

class TnxServerRootTable;
class TnxServerTransaction;

// Link states.
inline constexpr uint8_t nxlsWaiting = 0;
inline constexpr uint8_t nxlsUpgradePending = 1;
inline constexpr uint8_t nxlsGranted = 2;
inline constexpr uint8_t nxlsFailed = 3;

// TryGrant's answers.
inline constexpr uint8_t nxgrGrant = 0;
inline constexpr uint8_t nxgrWait = 1;
inline constexpr uint8_t nxgrFail = 2;

// A level's transaction lock on a table: shared for reading, exclusive for
// writing; made by the cursor that needs it and owned by its level.
class TnxServerTransactionLevelTableLink {
public:
  // Grants, queues or fails at once (see State).
  TnxServerTransactionLevelTableLink(TnxBaseTransactionLevel& level,
                                     TnxLockFailureReason* failureReason,
                                     TnxServerTransactionLevelTableLink* convertFrom,
                                     bool exclusive, TnxServerRootTable& table);
  TnxServerTransactionLevelTableLink(const TnxServerTransactionLevelTableLink&) = delete;
  TnxServerTransactionLevelTableLink& operator=(const TnxServerTransactionLevelTableLink&) = delete;

  uint8_t State() const noexcept { return FState.load(); }
  // Waits up to timeoutMs (nxInfinite: no limit) on the engine clock while
  // the link waits. 0 granted; 10249 at the deadline (the link released);
  // 10254 for a conflict with the own session; 10255 otherwise.
  TnxResult WaitForGrant(uint32_t timeoutMs);
  InxTransactionSession* OwningSession() const noexcept;

  // Changed, once the link is in its table's lists, only under the table's
  // lock padlock: another session's grant reads the owner through it.
  TnxBaseTransactionLevel* Level;
  TnxServerRootTable& Table;
  const bool Exclusive;
  bool Snapshot = false;
  // Set by the cursor when it changed the table under this lock: the
  // commit then holds the table's commit lock through the flush.
  bool Changed = false;
  TnxServerTransactionLevelTableLink* ConvertFrom;
  TnxServerTransactionLevelTableLink* ConvertTo = nullptr;
  TnxLockFailureReason* FailureReason;
  // Taken over by an upgrade: out of the table's lists, kept by its level.
  bool Replaced = false;

private:
  friend class TnxServerRootTable;
  void SetState(uint8_t state);

  // Woken while still waiting: the head of the queue, told that the lock
  // came free, takes it itself unless a running session took it first.
  void Poke();

  std::atomic<uint8_t> FState{nxlsWaiting};
  std::atomic<bool> FPoked{false};
  std::atomic<bool> FBlocked{false};  // asleep in WaitForGrant
  TnxLockFailureReason* FAnswer;  // the request's list, for its answer
  std::mutex FEventMutex;
  std::condition_variable FEvent;
};

using TnxTableLinkPtr = std::unique_ptr<TnxServerTransactionLevelTableLink>;

// An in-memory change made under a transaction level that the storage's
// rollback cannot take back itself (a table's indexes): Undo runs when that
// level rolls back or the outermost commit fails; the object goes when the
// change is committed or undone.
class TnxTransactionUndo {
public:
  virtual ~TnxTransactionUndo() = default;
  virtual void Undo() noexcept = 0;
};

// A server transaction: its levels join tables through lock links.
class TnxServerTransaction : public TnxBaseTransaction {
public:
  TnxServerTransaction(TnxBufferManager& bufferManager, bool snapshot,
                       InxTransactionSession* session);
  ~TnxServerTransaction() override;

  // A nested level folds into its parent with its locks; the outermost
  // releases the locks of unchanged tables first, commits and flushes
  // under the changed tables' commit locks, then releases those.
  void Commit() override;
  void Rollback() override;
  // 8455 while the current level is in use, the commit error, else Commit.
  TnxResult CheckedCommit();
  // The lock of the current level on a table (see the link).
  TnxServerTransactionLevelTableLink& AddLink(TnxServerRootTable& table, bool exclusive,
                                              TnxLockFailureReason* failureReason,
                                              TnxServerTransactionLevelTableLink* convertFrom);
  // The links of a level (the base makes its first level in its own
  // constructor, so the lists are kept here, by depth).
  std::vector<TnxTableLinkPtr>& LevelLinks(const TnxBaseTransactionLevel& level);
  // No level left: the owner frees it.
  bool Finished() const noexcept { return FFinished; }
  // Moves whenever a level gets a link, lets go of its links or hands
  // them to its parent: a lock found granted in the levels stays so while
  // this stays (another session's grant of an upgrade only replaces a link
  // by a granted one of the same level), and so does the set of links.
  uint64_t LinkChanges() const noexcept { return FLinkChanges; }
  // Kept by the current level; a nested commit hands it to the parent.
  void AddUndo(std::unique_ptr<TnxTransactionUndo> undo);

  // Its outermost commit keeps a journal (so does one that changed a table
  // of a force-fail-safe folder).
  bool FailSafe = false;

private:
  // Releases the level's links; a table it leaves that no outer level
  // writes is no longer bound to this transaction.
  void ReleaseLevel(TnxBaseTransactionLevel& level);
  // Whether the link still reaches its table (so may be released there).
  static bool Reaches(const TnxServerTransactionLevelTableLink& link) noexcept;
  // A granted write link of this transaction on Table in Level or outside it.
  bool HoldsExclusive(const TnxBaseTransactionLevel* level, const TnxServerRootTable& table);
  // The table (and its nested tables) forget this transaction: the binding
  // of its lock container and what its engines keep of it.
  void EndTable(TnxServerTransactionLevelTableLink& link);
  // The journal of the outermost commit, from the folder of the changed
  // tables (one in each when they lie in several: a journal is replayed by
  // the folder it lies in), durable when the transaction or a folder is
  // fail-safe.
  std::unique_ptr<TnxBaseJournalEngine> JournalForCommit(
      const std::vector<TnxServerTransactionLevelTableLink*>& changed) const;
  // A journal the failed commit kept goes to the folder of the changed
  // tables (Only's, when given), to be applied when one of them opens again.
  static void KeepFailedJournal(TnxServerFolder* only, const std::string& path,
                                const std::vector<TnxServerTransactionLevelTableLink*>& changed) noexcept;
  // The level's undos run newest first, then go.
  void UndoLevel(const TnxBaseTransactionLevel& level) noexcept;
  bool FFinished = false;
  uint64_t FLinkChanges = 0;
  // The outermost level's links, and the nested levels' from level 1 on.
  std::vector<TnxTableLinkPtr> FOuterLinks;
  std::vector<std::vector<TnxTableLinkPtr>> FInnerLinks;
  std::vector<std::vector<std::unique_ptr<TnxTransactionUndo>>> FLevelUndos;
};

// ------------------------------------------------------ transaction contexts

class TnxLocaleDescriptor;
class TnxServerSession;
class TnxServerTransContext;

// The transaction a context runs. Going, it clears the context's reference
// to it under the context's padlock.
class TnxServerTransContextOwnedTransaction final : public TnxServerTransaction {
public:
  TnxServerTransContextOwnedTransaction(TnxServerTransContext& context,
                                        TnxBufferManager& bufferManager, bool snapshot,
                                        InxTransactionSession* session, bool failSafe);
  ~TnxServerTransContextOwnedTransaction() override;

  // Each statement outside a transaction starts and frees one, and it is
  // too large for malloc's per-thread caches: the thread keeps the last
  // one's memory for the next.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  TnxServerTransContext& Context;
};

// A cursor whose table TransactionStartWith locks at once (the server's
// table cursor).
class InxServerTableLockCursor {
public:
  // The exclusive transaction lock of the cursor's table, in the current
  // level of its context's transaction.
  virtual TnxResult LockTableExclusive() = 0;

protected:
  ~InxServerTableLockCursor() = default;
};

// Holds at most one running transaction, which nests in levels. The public
// operations run their workers inside the session lock; the SQL layer
// calls the workers directly.
class TnxServerTransContext : public TnxAbstractTransContext {
public:
  TnxServerTransContext(TnxAbstractSession* session, int32_t timeout);
  ~TnxServerTransContext() override;

  TnxServerTransContext* AsServerTransContext() noexcept override { return this; }

  TnxResult TransactionStart(bool failSafe, bool snapshot) override;
  TnxResult TransactionStartWith(bool failSafe, bool snapshot,
                                 std::span<TnxAbstractCursor* const> cursors) override;
  TnxResult TransactionCommit() override;
  TnxResult TransactionRollback() override;
  TnxResult MarkTransactionCorrupt() override;
  TnxResult GetTransactionLevel(int32_t& level) override;
  TnxResult RollbackAll() override;
  // Under the padlock: closed, rolled back, and a transaction still left
  // marked failed.
  TnxResult Close() override;

  // Implicit transactions (the statements' own) ignore FailSafeDefault.
  TnxResult DoTransactionStart(bool failSafe, bool snapshot, bool implicit, bool freezeNesting);
  // Each cursor must be a table cursor of this context (9990); a failure
  // rolls the new level back.
  TnxResult DoTransactionStartWith(bool failSafe, bool snapshot,
                                   std::span<TnxAbstractCursor* const> cursors);
  TnxResult DoCommit();
  TnxResult DoRollback();
  TnxResult DoRollbackAll();

  // Nil without a running transaction. Inline: every cursor call asks.
  TnxServerTransContextOwnedTransaction* Transaction() const noexcept {
    return FTransaction.load(std::memory_order_acquire);
  }
  TnxPadlock& Padlock() const noexcept { return FPadlock; }
  // Applied to the transactions that are not implicit.
  std::atomic<bool> FailSafeDefault{false};

private:
  friend class TnxServerTransContextOwnedTransaction;
  // A transaction whose last level ended is freed.
  void FreeIfFinished() noexcept;
  TnxBufferManager& BufferManager() const;
  // The innermost level committed or rolled back between the notifications
  // of Action.
  TnxResult EndLevel(uint8_t action, void (TnxServerTransaction::*end)());

  mutable TnxPadlock FPadlock;
  // Written under the padlock; read without it, as every cursor call asks.
  std::atomic<TnxServerTransContextOwnedTransaction*> FTransaction{nullptr};
};

// ----------------------------------------------------------------- sessions

// Candidate table passwords; wiped when cleared or freed.
class TnxPasswordList : public TStringList {
public:
  TnxPasswordList() = default;
  ~TnxPasswordList() override;
  void Clear() override;
};

class TnxServerSession : public TnxAbstractSession {
public:
  TnxServerSession(TnxServerEngine* engine, std::string_view userName, std::string_view password,
                   std::string_view clientName, int32_t timeout, int32_t clientVersion);
  // Wipes the passwords.
  ~TnxServerSession() override;

  TnxServerSession* AsServerSession() noexcept override { return this; }

  int32_t GetClientVersion() const override { return FClientVersion; }
  TnxResult AliasAdd(std::string_view alias, std::string_view path) override;
  TnxResult AliasDelete(std::string_view alias) override;
  TnxResult AliasModify(std::string_view alias, std::optional<std::string_view> newName,
                        std::optional<std::string_view> newPath) override;
  TnxResult GetAliasNames(TnxAliasDescriptorList& list) override;
  TnxResult GetAliasPath(std::string_view alias, std::string& path) override;
  TnxResult PasswordAdd(std::string_view password) override;
  TnxResult PasswordRemove(std::string_view password) override;
  TnxResult PasswordRemoveAll() override;
  TnxResult CloseInactiveFolders() override;
  TnxResult CloseInactiveTables() override;
  // Runs without the session lock: the folder list and each folder's
  // database list have padlocks of their own.
  TnxResult DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                         std::string_view aliasOrPath, TnxAbstractTransContext* transContext,
                         uint8_t openMode, uint8_t shareMode, int32_t timeout) override;
  TnxResult TransContextOpen(TnxAbstractTransContext*& transContext, int32_t timeout) override;
  TnxResult GetRegisteredClassNames(uint8_t kind, TStringList& strings) override;

  // 9986 for an empty password, 10009 for one already there (compared
  // exactly).
  TnxResult DoPasswordAdd(std::string_view password);
  // 9986 for an empty password, 8712 when absent.
  TnxResult DoPasswordRemove(std::string_view password);
  TnxResult DoPasswordRemoveAll();
  // The given password alone, else a copy of all the session's.
  void GetPasswords(std::string_view given, TnxPasswordList& list) const;
  int32_t PasswordCount() const noexcept { return int32_t(FPasswords.size()); }
  // The locale of string literals from the option "SQL_DEFAULT_LOCALE",
  // built once; nil when the option is missing or not positive.
  TnxLocaleDescriptor* GetDefaultLocale();
  // A database on a folder already found (the folder stays pinned by the
  // caller until this returns). SkipCheck leaves out the share rules.
  TnxResult DoDatabaseOpen(TnxAbstractDatabase*& database, std::string_view aliasName,
                           TnxAbstractTransContext* transContext, TnxServerFolder& folder,
                           uint8_t openMode, uint8_t shareMode, bool skipCheck, int32_t timeout);

  TnxServerEngine& Engine() const noexcept { return FEngine; }
  // What a lock conflict asks of the session.
  InxTransactionSession& TransactionSession() noexcept { return FInfoSource; }

private:
  class TInfoSource : public InxTransactionSession {
  public:
    explicit TInfoSource(TnxServerSession& session) : FSession(session) {}
    void GetSessionInfo(TStringList& lines) override { FSession.GetSessionInfo(lines); }

  private:
    TnxServerSession& FSession;
  };
  // 12289 without an alias handler, else Work's answer, between the
  // notifications of Action.
  template <class TArgs, class TWork>
  TnxResult AliasOperation(uint8_t action, TArgs&& args, TWork&& work);

  TnxServerEngine& FEngine;
  int32_t FClientVersion;
  std::vector<std::string> FPasswords;
  std::unique_ptr<TnxLocaleDescriptor> FDefaultLocale;
  bool FDefaultLocaleBuilt = false;
  TInfoSource FInfoSource{*this};
};

// ---------------------------------------------------------------- databases

// A database on one folder.
class TnxServerRootTable;
class TnxServerTableCursor;
class TnxServerBaseTable;
class TnxBaseBlobLinkHandler;
class TnxServerTaskInfo;

// Orders names as a folder matches them: without regard to case.
struct TnxTableNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// A database's temporary ("##") tables by name, without regard to case;
// the tables are freed with the mapper.
class TnxTableMapper {
public:
  TnxTableMapper() = default;
  ~TnxTableMapper();
  TnxTableMapper(const TnxTableMapper&) = delete;
  TnxTableMapper& operator=(const TnxTableMapper&) = delete;
  bool Contains(std::string_view name);
  TnxServerRootTable* Find(std::string_view name);
  // Every mapped table freed, the newest name first.
  void FreeTables() noexcept;

  using TMap = std::map<std::string, TnxServerRootTable*, TnxTableNameLess>;
  using TIterator = TMap::iterator;
  TnxPadlock Padlock;
  TMap Tables;
};

class TnxServerDatabase : public TnxAbstractDatabase {
public:
  // TransContext nil: a context of its own. SkipCheck leaves out the share
  // rules (a database of the server's own tasks).
  TnxServerDatabase(TnxServerSession* session, TnxServerTransContext* transContext,
                    std::string aliasName, TnxServerFolder& folder, int32_t timeout,
                    uint8_t openMode, uint8_t shareMode, bool skipCheck);
  ~TnxServerDatabase() override;

  TnxServerDatabase* AsServerDatabase() noexcept override { return this; }
  void BeforeDestruction() override;

  // The folder's option first; only when it has none, the context chain's.
  TnxResult DoGetParentOption(std::string_view name, std::string& value) override;
  // The folder's own options merged with the context's own.
  TnxResult DoGetParentOptions(TStringList& list) override;

  TnxResult TableCreate(bool overwrite, std::string_view tableName, std::string_view password,
                        const TnxDataDictionary& dictionary, uint8_t tableKind,
                        bool allowDollarPrefix) override;
  TnxResult TablePack(std::string_view tableName, std::string_view password,
                      TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult TableCopy(std::string_view tableName, std::string_view password,
                      TnxAbstractDatabase* targetDatabase, TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult IndexRebuild(std::string_view tableName, std::string_view password,
                         std::string_view indexName, int32_t indexNo,
                         TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult TableRestructure(std::string_view tableName, std::string_view password,
                             const TnxDataDictionary* newDictionary,
                             const TnxTableMapperDescriptor* mapperDescriptor,
                             TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult IndexAdd(std::string_view tableName, std::string_view password,
                     const TnxIndexDescriptor& indexDescriptor, bool makeDefault) override;
  TnxResult IndexDrop(std::string_view tableName, std::string_view password,
                      std::string_view indexName, int32_t indexNo) override;
  TnxResult TableRename(std::string_view oldName, std::string_view newName,
                        std::string_view password) override;
  TnxResult TableRecover(std::string_view tableName, std::string_view password,
                         TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult TableDelete(std::string_view tableName, std::string_view password) override;
  TnxResult TableEmpty(std::string_view tableName, std::string_view password) override;
  TnxResult TableChangePassword(std::string_view tableName, std::string_view password,
                                std::string_view newPassword) override;
  TnxResult TableExists(std::string_view tableName, std::string_view password, bool& exists,
                        bool allowDollarPrefix) override;
  TnxResult GetDataDictionary(std::string_view tableName, std::string_view password,
                              TnxDataDictionary& dictionary) override;
  TnxResult GetTableNames(TStringList& strings) override;
  TnxResult TableGetAutoIncValue(std::string_view tableName, std::string_view password,
                                 uint32_t& value) override;
  TnxResult GetChangedTables(TStringList& strings) override;
  TnxResult TableOpen(TnxAbstractCursor*& cursor, std::string_view tableName,
                      std::string_view password, uint8_t openMode, uint8_t shareMode,
                      int32_t timeout, bool allowDollarPrefix) override;
  TnxResult StatementAlloc(TnxAbstractStatement*& statement, int32_t timeout) override;
  // 12289 "An SQL Engine is required" without an SQL engine.
  TnxResult DoStatementAlloc(TnxAbstractStatement*& statement, int32_t timeout);
  // The free kilobytes of the folder's volume; 11047 when unknown.
  TnxResult GetFreeSpace(int64_t& kiloBytes) override;
  TnxResult GetPath(std::string& path) override;

  // Out of the folder's list; the folder may be freed (see UnpinDatabase),
  // which takes the engine's folder padlock: never called with a folder's
  // padlock held.
  void UnlinkFromFolder() noexcept;

  // The workers behind the public table operations (the SQL layer calls
  // them directly); each answers a code. They take the folder's table
  // padlock before the mapper's lock.
  TnxResult DoTableCreate(bool overwrite, const std::string& tableName, std::string_view password,
                          const TnxDataDictionary& dictionary, uint8_t tableKind);
  TnxResult DoTableDelete(const std::string& tableName, std::string_view password);
  TnxResult DoTableEmpty(const std::string& tableName, std::string_view password);
  // 0 when the table (or nested table after ":") exists, 8712 when not.
  TnxResult DoTableExists(const std::string& tableName, std::string_view password);
  TnxResult DoGetDataDictionary(const std::string& tableName, std::string_view password,
                                TnxDataDictionary& dictionary);
  TnxResult DoGetTableNames(TStringList& strings);
  TnxResult DoTableRename(const std::string& oldName, const std::string& newName,
                          std::string_view password);
  // A table cursor on the table of the name under the share rules of the
  // cursors already open on it (unless SkipShareCheck): 10501 for a
  // writable request on a read-only database, 10253 for a share conflict,
  // 10763 for a writable request on a read-only table.
  TnxResult DoTableOpen(TnxAbstractCursor*& cursor, const std::string& tableName,
                        std::string_view password, uint8_t openMode, uint8_t shareMode,
                        bool skipShareCheck, int32_t timeout);
  // The table of a name ("Root:Child:..."): a temporary table of this
  // database, one open in the folder, or the file opened now (it stays in
  // the folder's list). 10024 when there is none.
  TnxResult FindTable(TnxServerBaseTable*& table, const std::string& tableName,
                      std::string_view password);
  // Each table's dictionary in name order to Callback; an answer of 1 ends
  // the walk. A worker's failure raises.
  using TDictionaryCallback = std::function<uint8_t(const TnxDataDictionary&, void* item)>;
  uint8_t ForEachTableDictionary(void* item, const TDictionaryCallback& callback);
  // The database's "##" tables by name.
  TnxTableMapper& TableMapper() const noexcept { return *FMapper; }
  // A task's database sees the temporary tables of the one it works for;
  // the last database that holds the mapper frees them.
  void ShareTableMapper(const TnxServerDatabase& other) { FMapper = other.FMapper; }
  // The restructure's worker: the task is made, not started (a task thread
  // runs it, or the caller on its own thread). 9986 for a nested name.
  TnxResult DoTableRestructure(const std::string& tableName, std::string_view password,
                               const TnxDataDictionary& newDictionary,
                               const TnxTableMapperDescriptor& mapperDescriptor,
                               TnxServerTaskInfo*& taskInfo);
  // Reads BLOBs that this database's BLOB fields link to in other tables;
  // made on first use, freed before the database's cursors.
  TnxBaseBlobLinkHandler* BlobLinkHandler();
  // The connection's private temporary tables ("#" names) live with the
  // layer that made them; it lends the cursor that owns one by name, and a
  // reference to such a table opens a clone of it.
  using TPrivateTableFinder = std::function<TnxAbstractCursor*(std::string_view name)>;
  void SetPrivateTableFinder(TPrivateTableFinder finder) { FPrivateTableFinder = std::move(finder); }
  // Nil when there is no such table (or nothing lends them).
  TnxAbstractCursor* FindPrivateTable(std::string_view name) const {
    return FPrivateTableFinder ? FPrivateTableFinder(name) : nullptr;
  }

  TnxServerSession& ServerSession() const noexcept { return FServerSession; }
  const std::string& AliasName() const noexcept { return FAliasName; }
  TnxServerFolder& Folder() const noexcept { return FFolder; }
  uint8_t OpenMode() const noexcept { return FOpenMode; }
  uint8_t ShareMode() const noexcept { return FShareMode; }
  // The engine's last transaction number when the database was opened.
  uint64_t ChangeBase() const noexcept { return FChangeBase; }
  // The auto-increment value the last insert through one of the
  // database's cursors took (0 before any), as the SQL layer reads it.
  int32_t LastAutoIncValue() const noexcept { return FLastAutoIncValue; }
  void SetLastAutoIncValue(int32_t value) noexcept { FLastAutoIncValue = value; }

protected:
  // The abstract database's links, then the folder's: the share rules, the
  // folder's journals replayed once, the database listed and the folder
  // pinned, all under the folder's database padlock.
  void Construct() override;

private:
  void LinkToFolder();
  // Delete and empty: 10501 on a read-only database, the extenders' before
  // call, then a mapped table (passwords verified, closable now) to
  // MappedWork, any other to FolderWork; the after call on success.
  using TMappedWork = std::function<TnxResult(TnxTableMapper::TIterator mapped)>;
  using TFolderWork = std::function<TnxResult(const TStringList& passwords)>;
  TnxResult MappedOrFolderWork(uint8_t action, const std::string& tableName,
                               std::string_view password, const TMappedWork& mappedWork,
                               const TFolderWork& folderWork);
  // Index add and drop: 10501 on a read-only database, the extenders
  // before, the table opened exclusively for Change, the extenders after.
  TnxResult IndexChange(uint8_t action, std::string_view tableName, std::string_view password,
                        const std::function<TnxResult(TnxServerTableCursor&)>& change);

  TnxServerSession& FServerSession;
  std::string FAliasName;
  TnxServerFolder& FFolder;
  uint8_t FOpenMode;
  uint8_t FShareMode;
  bool FSkipCheck;
  bool FLinked = false;
  uint64_t FChangeBase = 0;
  int32_t FLastAutoIncValue = 0;
  std::shared_ptr<TnxTableMapper> FMapper;
  void FreeBlobLinkHandler() noexcept;
  std::mutex FBlobLinkPadlock;
  TnxBaseBlobLinkHandler* FBlobLinkHandler = nullptr;
  TPrivateTableFinder FPrivateTableFinder;
};

}  // namespace nx

// Last: the tables stand on the folder and transaction classes above.
#include "nxsrServerEngineTable.h"
