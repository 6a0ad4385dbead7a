// The SQL engine component: the server engine's source of statements. It
// keeps the statements it made (freeing the survivors when it stops),
// chooses the stored-routine dictionary mode of their database proxies and
// can record every executed statement in a log table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlDatabaseProxy.h"
#include "nxsrServerEngine.h"

namespace nx {

class TnxSqlStatement;
class TnxsdCursorWrapper;

// The statement log's table: a default dictionary with its fields.
std::unique_ptr<TnxDataDictionary> nxSqlNewStatementLogDictionary();

class TnxSqlEngine : public TnxBaseSqlEngine {
  NX_COMPONENT_EXCEPTION(EnxStateComponentException)

  TnxSqlEngine();
  ~TnxSqlEngine() override;

  // The locale handed to the database proxies (the system default).
  static constexpr uint32_t kLocale = 2048;

  TnxSqlPSMDictionaryMode DictionaryMode() const noexcept { return FDictionaryMode; }
  // Only while inactive.
  void SetDictionaryMode(TnxSqlPSMDictionaryMode mode);

  bool StmtLogging = false;
  std::string StmtLogTableName = "QueryLog";
  // The folder of the log's database; empty opens no log.
  std::string StmtLogPathName;

  void DefineSettings(TnxSettingsList& settings) const override;
  void LoadSettings(const InxSettings& source) override;
  void SaveSettings(InxSettings& target) const override;

  void CloseStatementLog() override;
  // 9990 unless Database is a server database.
  TnxResult AllocStatement(TnxAbstractStatement*& statement, TnxAbstractDatabase* database,
                           int32_t timeout) override;

  // A log record for the statement's execution: true with the record's
  // bookmark, false when none could be written (the statement runs all
  // the same).
  bool LogStatementStart(TnxSqlStatement& statement, std::vector<uint8_t>& bookmark);
  // Completes the record; failures are swallowed.
  void LogStatementEnd(const std::vector<uint8_t>& bookmark, std::string_view errorText,
                       TnxResult code);

  // The statements still allocated, oldest first.
  std::vector<TnxSqlStatement*> Statements() const;

protected:
  // Closes the log and frees the statements left, oldest first.
  void DoStop() override;

private:
  friend class TnxSqlStatement;
  // A new statement becomes the newest.
  void LinkStatement(TnxSqlStatement& statement);
  // False when the statement was no longer listed.
  bool UnlinkStatement(TnxSqlStatement& statement) noexcept;
  void CloseLogLocked() noexcept;
  bool OpenLogLocked(TnxSqlStatement& statement);

  TnxSqlPSMDictionaryMode FDictionaryMode = dmPersistant;

  // Guards the statement list; nothing else is taken while it is held.
  mutable std::mutex FListLock;
  TnxSqlStatement* FOldest = nullptr;
  TnxSqlStatement* FNewest = nullptr;

  // Guards the statement log; taken while no other lock of this engine is
  // held (it opens sessions, databases and tables).
  std::mutex FLogLock;
  TnxAbstractSession* FLogSession = nullptr;
  TnxAbstractDatabase* FLogDatabase = nullptr;
  std::unique_ptr<TnxsdCursorWrapper> FLogCursor;
  int32_t FBookmarkSize = 0;
};

}  // namespace nx
