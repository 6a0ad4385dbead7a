/*
 * Creates SQL statements for server databases, keeps them in a linked list until they are unlinked
 * or the engine stops, and writes a log record around a statement's execution. The log has its own
 * session, database and cursor, opened on first use and then shared by later statements.
 * LogStatementStart posts a record and hands back its bookmark, which LogStatementEnd needs to
 * find that record again. The list and the log have separate locks, so slow log work does not hold
 * up linking.
 */
#include "nxsqlEngine.h"

#include <utility>

#include "nxllBdeStrings.h"
#include "nxsqlStatement.h"
#include "nxsrCursorWrapper.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr int32_t kLogTimeout = 10000;
constexpr int32_t kLogClientVersion = 206;
constexpr char kStmtLogTableName[] = "StmtLogTableName";
constexpr char kStmtLogPathName[] = "StmtLogPathName";
constexpr char kStmtLogging[] = "StmtLogging";

}  // namespace

// LogStatementStart and LogStatementEnd write these fields by name, so a field renamed here must
// be renamed there too.
std::unique_ptr<TnxDataDictionary> nxSqlNewStatementLogDictionary() {
  std::unique_ptr<TnxServerDataDict> d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("LogID", "", nxtAutoInc, 10, 0, true);
  f.AddField("Finished", "", nxtBoolean, 0, 0, true);
  f.AddField("StartTime", "", nxtDateTime, 0, 0, true);
  f.AddField("EndTime", "", nxtDateTime, 0, 0, false);
  f.AddField("AliasName", "", nxtWideString, 100, 0, true);
  f.AddField("UserName", "", nxtWideString, 100, 0, false);
  f.AddField("Timeout", "", nxtWord32, 10, 0, false);
  f.AddField("ErrorCode", "", nxtInt32, 0, 0, false);
  f.AddField("ErrorString", "", nxtBlobMemo, 0, 0, false);
  f.AddField("Query", "", nxtBlobMemo, 0, 0, false);
  d->CreateAutoIncDescriptor();
  d->CreateBlobDescriptor();
  d->CheckValid(true);
  return d;
}

TnxSqlEngine::TnxSqlEngine() = default;

TnxSqlEngine::~TnxSqlEngine() { CloseStatementLog(); }

// Setting the mode already in force is accepted even while active, because the comparison comes
// before the state check.
void TnxSqlEngine::SetDictionaryMode(TnxSqlPSMDictionaryMode mode) {
  if (mode == FDictionaryMode) return;
  CheckInactive();
  FDictionaryMode = mode;
}

void TnxSqlEngine::DefineSettings(TnxSettingsList& settings) const {
  TnxBaseSqlEngine::DefineSettings(settings);
  settings.push_back({Variant(StmtLogTableName), kStmtLogTableName, kStmtLogTableName, nxskText});
  settings.push_back({Variant(StmtLogPathName), kStmtLogPathName, kStmtLogPathName, nxskText});
  settings.push_back({Variant(StmtLogging), kStmtLogging, kStmtLogging, nxskOnOff});
}

void TnxSqlEngine::LoadSettings(const InxSettings& source) {
  TnxBaseSqlEngine::LoadSettings(source);
  StmtLogTableName = source.ReadString(kStmtLogTableName, StmtLogTableName);
  StmtLogPathName = source.ReadString(kStmtLogPathName, StmtLogPathName);
  StmtLogging = source.ReadBool(kStmtLogging, StmtLogging);
}

void TnxSqlEngine::SaveSettings(InxSettings& target) const {
  TnxBaseSqlEngine::SaveSettings(target);
  target.WriteString(kStmtLogTableName, StmtLogTableName);
  target.WriteString(kStmtLogPathName, StmtLogPathName);
  target.WriteBool(kStmtLogging, StmtLogging);
}

// The out parameter is cleared first, so a caller sees null when the database is rejected.
TnxResult TnxSqlEngine::AllocStatement(TnxAbstractStatement*& statement,
                                       TnxAbstractDatabase* database, int32_t timeout) {
  statement = nullptr;
  TnxServerDatabase* serverDatabase = database ? database->AsServerDatabase() : nullptr;
  if (!serverDatabase) return DBIERR_INVALIDHNDL;
  statement = nxCreateServerObject<TnxSqlStatement>(*this, *serverDatabase, timeout);
  return 0;
}

// ------------------------------------------------------------ statement list

void TnxSqlEngine::LinkStatement(TnxSqlStatement& statement) {
  // FNextStatement leads to the older neighbour and FPriorStatement to the newer one. After
  // linking A, B and C, FNewest is C, FOldest is A, C's next is B and A's prior is B.
  std::lock_guard lock(FListLock);
  statement.FEngine = this;
  statement.FPriorStatement = nullptr;
  statement.FNextStatement = FNewest;
  if (FNewest) FNewest->FPriorStatement = &statement;
  FNewest = &statement;
  if (!FOldest) FOldest = &statement;
}

bool TnxSqlEngine::UnlinkStatement(TnxSqlStatement& statement) noexcept {
  std::lock_guard lock(FListLock);
  // FEngine doubles as the membership mark, so a second call for the same statement returns false
  // and leaves the list alone.
  if (statement.FEngine != this) return false;
  // A missing neighbour means the statement was at that end, so the end pointer moves instead.
  // Taking B out of A, B, C sets C's next to A and A's prior to C.
  if (statement.FPriorStatement)
    statement.FPriorStatement->FNextStatement = statement.FNextStatement;
  else
    FNewest = statement.FNextStatement;
  if (statement.FNextStatement)
    statement.FNextStatement->FPriorStatement = statement.FPriorStatement;
  else
    FOldest = statement.FPriorStatement;
  statement.FPriorStatement = statement.FNextStatement = nullptr;
  statement.FEngine = nullptr;
  return true;
}

// The result is a snapshot of unowned pointers; the lock no longer protects them once this
// returns.
std::vector<TnxSqlStatement*> TnxSqlEngine::Statements() const {
  std::lock_guard lock(FListLock);
  std::vector<TnxSqlStatement*> list;
  for (TnxSqlStatement* s = FOldest; s; s = s->FPriorStatement) list.push_back(s);
  return list;
}

void TnxSqlEngine::DoStop() {
  CloseStatementLog();
  TnxBaseSqlEngine::DoStop();
  // One at a time, the list lock released before each is freed: freeing
  // reaches the database and its session.
  for (;;) {
    TnxSqlStatement* oldest = nullptr;
    {
      std::lock_guard lock(FListLock);
      oldest = FOldest;
    }
    if (!oldest) break;
    // Unlinking moves FOldest on, which is what lets the loop finish.
    UnlinkStatement(*oldest);
    nxFreeServerObject(oldest);
  }
}

// ------------------------------------------------------------ statement log

void TnxSqlEngine::CloseStatementLog() {
  std::lock_guard lock(FLogLock);
  CloseLogLocked();
}

// The caller holds FLogLock. The order is innermost first, since the cursor belongs to the
// database and the database to the session. Each pointer is nulled before its object is freed.
void TnxSqlEngine::CloseLogLocked() noexcept {
  FLogCursor.reset();
  nxFreeServerObject(std::exchange(FLogDatabase, nullptr));
  nxFreeServerObject(std::exchange(FLogSession, nullptr));
}

// The caller holds FLogLock. Each of the three levels is opened only if missing, so once all are
// open a call does no work. The session comes from the server of whichever statement gets here
// first.
bool TnxSqlEngine::OpenLogLocked(TnxSqlStatement& statement) {
  if (!FLogSession) {
    // Anything left from an earlier session must go before a new one is opened.
    FLogCursor.reset();
    nxFreeServerObject(std::exchange(FLogDatabase, nullptr));
    TnxBaseServerEngine* server = statement.ServerDatabase().ServerSession().GetServerEngine();
    if (!server) return false;
    TnxAbstractSession* session = nullptr;
    if (server->SessionOpenEx(session, "", "", "", kLogTimeout, kLogClientVersion) != 0)
      return false;
    FLogSession = session;
  }
  if (!FLogDatabase) {
    FLogCursor.reset();
    TnxAbstractDatabase* database = nullptr;
    if (FLogSession->DatabaseOpen(database, "Path", StmtLogPathName, nullptr, nxomReadWrite,
                                  nxsmShared, kLogTimeout) != 0)
      return false;
    FLogDatabase = database;
    // The table is looked for, and created if absent, only when the database has just been opened.
    bool exists = false;
    if (FLogDatabase->TableExists(StmtLogTableName, "", exists, false) != 0) return false;
    if (!exists &&
        FLogDatabase->TableCreate(false, StmtLogTableName, "", *nxSqlNewStatementLogDictionary(),
                                  0, false) != 0)
      return false;
  }
  if (!FLogCursor) {
    TnxAbstractCursor* cursor = nullptr;
    if (FLogDatabase->TableOpen(cursor, StmtLogTableName, "", nxomReadWrite, nxsmShared,
                                kLogTimeout, false) != 0)
      return false;
    FLogCursor = std::make_unique<TnxsdCursorWrapper>(cursor);
    // The size the cursor's own path asks for (that of the default index).
    auto* serverCursor = dynamic_cast<TnxServerBaseCursor*>(cursor);
    // Kept for LogStatementStart, which sizes its bookmark buffer by it.
    FBookmarkSize = serverCursor ? serverCursor->DoGetBookmarkSize()
                                 : cursor->GetDataDictionary()->GetBookmarkSize(0);
  }
  return true;
}

// StmtLogging is not tested here, so that decision lies with the caller. The lock is held from
// opening to reading the bookmark, because another thread moving the shared cursor in between
// would give the wrong record's position.
bool TnxSqlEngine::LogStatementStart(TnxSqlStatement& statement, std::vector<uint8_t>& bookmark) {
  bookmark.clear();
  // Without a folder there is no log to write.
  if (StmtLogPathName.empty()) return false;
  std::lock_guard lock(FLogLock);
  // Opening has its own handler because FLogCursor may still be null here, while the later handler
  // dereferences it.
  try {
    if (!OpenLogLocked(statement)) return false;
  } catch (const std::exception&) {
    return false;
  }
  try {
    TnxServerDatabase& database = statement.ServerDatabase();
    FLogCursor->Insert();
    FLogCursor->SetFieldAsVariant("AliasName", Variant(database.AliasName()));
    FLogCursor->SetFieldAsVariant("UserName", Variant(database.ServerSession().UserName()));
    FLogCursor->SetFieldAsVariant("Finished", Variant(false));
    FLogCursor->SetFieldAsVariant("StartTime", Variant::FromDateTime(Now()));
    FLogCursor->SetFieldAsVariant("Timeout", Variant(int64_t(nxGetRemainingTimeout())));
    FLogCursor->SetBlobFieldAsString("Query", statement.LoggedQueryText());
    FLogCursor->Post();
    // Read after Post, so that it marks the stored record. CheckError turns a failing code into an
    // exception, which leads to the handler below.
    bookmark.resize(size_t(FBookmarkSize));
    TnxsdCursorWrapper::CheckError(
        FLogCursor->GetCursor()->GetBookmark(bookmark.data(), FBookmarkSize));
    return true;
  } catch (const std::exception&) {
    // Drops a half-filled insert, so the next statement finds the shared cursor idle.
    if (FLogCursor->State() != TnxsdCursorWrapper::wsIdle) FLogCursor->Cancel();
    bookmark.clear();
    return false;
  }
}

void TnxSqlEngine::LogStatementEnd(const std::vector<uint8_t>& bookmark,
                                   std::string_view errorText, TnxResult code) {
  std::lock_guard lock(FLogLock);
  // An empty bookmark means the start was not logged; a null cursor means the log has been closed
  // since.
  if (!FLogCursor || bookmark.empty()) return;
  try {
    // Other statements may have moved the cursor since the start, so it is repositioned before the
    // edit. If the record can't be found, it is left unfinished.
    if (FLogCursor->GetCursor()->SetToBookmark(bookmark.data(), int32_t(bookmark.size())) != 0)
      return;
    FLogCursor->Edit();
    FLogCursor->SetFieldAsVariant("Finished", Variant(true));
    FLogCursor->SetFieldAsVariant("EndTime", Variant::FromDateTime(Now()));
    FLogCursor->SetFieldAsVariant("ErrorCode", Variant(int32_t(code)));
    FLogCursor->SetBlobFieldAsString("ErrorString", errorText);
    FLogCursor->Post();
  } catch (const std::exception&) {
    // As at the start, a pending edit must not stay on the shared cursor.
    if (FLogCursor->State() != TnxsdCursorWrapper::wsIdle) FLogCursor->Cancel();
  }
}

}  // namespace nx
