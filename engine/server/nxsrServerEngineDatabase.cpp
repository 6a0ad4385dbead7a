// Server databases: their life on a folder (share rules, journal recovery,
// options through the folder) and the database-level operations that need
// no table.
#include <algorithm>

#include "nxllBdeStrings.h"
#include "nxseJournalEngine.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// 10253 when the folder's databases (first opened first) refuse a new one.
TnxErrorCode CheckShareRules(const std::vector<TnxServerDatabase*>& databases, uint8_t openMode,
                             uint8_t shareMode) {
  // The first database on a folder has nothing to conflict with, and front() below needs a list
  // that is not empty.
  if (databases.empty()) return 0;
  // A checked exclusive database gets in only while the list is empty, so testing the first one
  // finds it. An exclusive request fails against whatever is already there.
  if (databases.front()->ShareMode() == nxsmExclusive || shareMode == nxsmExclusive)
    return DBIERR_NEEDEXCLACCESS;
  const bool writable = openMode != nxomReadOnly;
  for (const TnxServerDatabase* other : databases) {
    // A shared read-write request is refused beside a database that denies writers; the same
    // request opened read-only passes this test.
    if (shareMode == nxsmShared && writable && other->ShareMode() == nxsmSharedDenyWriters)
      return DBIERR_NEEDEXCLACCESS;
    // Kept as the rule stands: a reader that denies writers also refuses
    // to join read-only databases.
    if (shareMode == nxsmSharedDenyWriters &&
        ((writable && other->ShareMode() == nxsmSharedDenyWriters) ||
         other->OpenMode() == nxomReadOnly))
      return DBIERR_NEEDEXCLACCESS;
  }
  return 0;
}

}  // namespace

// Stores the settings and makes an empty mapper. The folder does not know the database until
// Construct links it.
TnxServerDatabase::TnxServerDatabase(TnxServerSession* session,
                                     TnxServerTransContext* transContext, std::string aliasName,
                                     TnxServerFolder& folder, int32_t timeout, uint8_t openMode,
                                     uint8_t shareMode, bool skipCheck)
    : TnxAbstractDatabase(session, transContext, timeout),
      FServerSession(*session),
      FAliasName(std::move(aliasName)),
      FFolder(folder),
      FOpenMode(openMode),
      FShareMode(shareMode),
      FSkipCheck(skipCheck),
      FMapper(std::make_shared<TnxTableMapper>()) {}

// Repeats the last steps of BeforeDestruction. A second run finds an empty mapper and FLinked
// false, and then leaves the folder alone.
TnxServerDatabase::~TnxServerDatabase() {
  // A count of one means no other database shares this mapper. Otherwise the tables stay for the
  // other holder.
  if (FMapper.use_count() == 1) FMapper->FreeTables();
  UnlinkFromFolder();
}

void TnxServerDatabase::BeforeDestruction() {
  // The link handler's cursors go first.
  FreeBlobLinkHandler();
  // Cursors and statements go before the folder may.
  TnxAbstractDatabase::BeforeDestruction();
  // Its temporary tables are in the folder's list.
  if (FMapper.use_count() == 1) FMapper->FreeTables();
  UnlinkFromFolder();
}

void TnxServerDatabase::Construct() {
  TnxAbstractDatabase::Construct();
  // The mark GetChangedTables compares with: a table whose last change lies above it counts as
  // changed since this database opened.
  if (TnxBufferManager* manager = FServerSession.Engine().BufferManager())
    FChangeBase = manager->GetLastLSN();
  LinkToFolder();
}

// The padlock covers both the check and the push_back, so two databases opening at once cannot
// both pass rules that admit only one of them.
void TnxServerDatabase::LinkToFolder() {
  std::lock_guard lock(FFolder.DatabasePadlock());
  if (!FSkipCheck)
    if (const TnxErrorCode code = CheckShareRules(FFolder.DatabaseList(), FOpenMode, FShareMode))
      RaiseCode(code);
  // The first database to link replays the journals for the whole folder. If the replay throws,
  // the flag stays false and the next database tries again.
  if (!FFolder.JournalsReplayed) {
    const TnxJournalEngineClass* journals = nxJournalEngineClass();
    if (!FFolder.InMem() && !FFolder.ReadOnly() && journals) {
      journals->RecoverJournals(FAliasName, FFolder.Path());
      // A replayed commit may have left table numbers above the counter
      // taken before it.
      if (TnxBufferManager* manager = FServerSession.Engine().BufferManager())
        manager->RaiseLSN(TnxServerTransactionMgr::ScanTableFiles(
            FFolder.Path(), FServerSession.Engine().TableExtension()));
    }
    FFolder.JournalsReplayed = true;
  }
  FFolder.DatabaseList().push_back(this);
  FFolder.Pin();
  // Set last: after a refused share check or a failed replay it is still false, and
  // UnlinkFromFolder has nothing to undo.
  FLinked = true;
}

void TnxServerDatabase::UnlinkFromFolder() noexcept {
  if (!FLinked) return;
  FLinked = false;
  {
    // This padlock belongs to the folder, so it is released before the unpin, after which the
    // folder may go.
    std::lock_guard lock(FFolder.DatabasePadlock());
    std::erase(FFolder.DatabaseList(), this);
  }
  try {
    FFolder.UnpinDatabase();
  } catch (...) {
    // The function is noexcept, so an exception that got past here would end the process.
    HandleException();
  }
}

// ------------------------------------------------------------------ options

TnxResult TnxServerDatabase::DoGetParentOption(std::string_view name, std::string& value) {
  // Only "not found" passes the question on to the inherited lookup; a value or another error from
  // the folder is final.
  const TnxResult code = FFolder.DoGetOption(name, value);
  if (code != DBIERR_OBJNOTFOUND) return code;
  return TnxAbstractDatabase::DoGetParentOption(name, value);
}

TnxResult TnxServerDatabase::DoGetParentOptions(TStringList& list) {
  if (const TnxResult code = FFolder.DoGetOwnOptions(list)) return code;
  TStringList contextLines;
  // The inherited options are read into a list of their own, so a failure here returns before
  // anything is merged.
  if (const TnxResult code = TnxAbstractDatabase::DoGetParentOptions(contextLines)) return code;
  MergeOptions(list, contextLines);
  return 0;
}

// -------------------------------------------------------- plain operations

TnxResult TnxServerDatabase::GetPath(std::string& path) {
  path.clear();
  return Guard(nxeaNone, 0, nxNoArgs, [&] {
    path = FFolder.Path();
    return TnxResult{0};
  });
}

TnxResult TnxServerDatabase::GetFreeSpace(int64_t& kiloBytes) {
  kiloBytes = 0;
  return Guard(nxeaNone, 0, nxNoArgs, [&] {
    uint64_t bytes = 0;
    if (FFolder.InMem() || !nxSystemInfo().FreeSpace(FFolder.Path(), bytes))
      return DBIERR_OSUNKNOWN;
    // Whole kilobytes, rounded down: 2047 bytes give 1, and 1023 give 0.
    kiloBytes = int64_t(bytes / 1024);
    return TnxResult{0};
  });
}

TnxResult TnxServerDatabase::DoStatementAlloc(TnxAbstractStatement*& statement,
                                              int32_t timeout) {
  statement = nullptr;
  TnxServerEngine& engine = FServerSession.Engine();
  TnxBaseSqlEngine* sql = engine.SqlEngine();
  if (!sql)
    std::rethrow_exception(engine.GetExceptionClass().CreateForCodeMessage(
        &engine, "An SQL Engine is required", DBIERR_NOTSUPPORTED));
  const TnxResult code = sql->AllocStatement(statement, this, timeout);
  // A failed allocation may have left a statement behind. It is freed and nulled, so the caller
  // gets either 0 with a statement or a code with none.
  if (code != 0) nxFreeServerObject(std::exchange(statement, nullptr));
  return code;
}

TnxResult TnxServerDatabase::StatementAlloc(TnxAbstractStatement*& statement, int32_t timeout) {
  statement = nullptr;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoStatementAlloc(statement, timeout); });
}

}  // namespace nx
