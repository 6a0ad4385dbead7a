// The SQL engine's statement: prepares SQL text into a script bound to the
// database's SQL proxy, takes parameters, executes in a context as new for each run and
// answers through the byte streams the clients read: the prepare error
// stream, the execute reply and the output-parameter stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlBlock.h"
#include "nxsrServerEngine.h"

namespace nx {

class TnxSqlCREATEPROC;
class TnxSqlContext;
class TnxSqlEngine;
class TnxSqlDatabaseProxy;
class TnxTypedVariantList;
class TTokenList;

// The text with every string literal of a PASSWORDS clause written as
// '***'; a text that does not tokenise comes back unchanged.
std::u16string nxSqlMaskPasswords(std::u16string_view text);

class TnxSqlStatement : public TnxServerStatement {
public:
  // Links itself as the engine's newest statement.
  TnxSqlStatement(TnxSqlEngine& engine, TnxServerDatabase& database, int32_t timeout);
  ~TnxSqlStatement() override;

  TnxServerDatabase& ServerDatabase() const noexcept { return FServerDatabase; }
  // Nil until prepared from text.
  TnxSqlBlock* Script() const noexcept { return FScript.get(); }
  // Nil unless a stored procedure was prepared by name.
  TnxSqlCREATEPROC* Procedure() const noexcept { return FProcedure.get(); }
  const std::u16string& QueryText() const noexcept { return FQueryText; }
  // The query as the logs show it: 8-bit, passwords masked.
  std::string LoggedQueryText() const;
  // Nil once the engine let go of the statement.
  TnxSqlEngine* Engine() const noexcept { return FEngine; }

  void Closing() override;
  void BeforeDestruction() override;

protected:
  TnxResult DoPrepare(uint8_t kind, std::u16string_view text, TStream* messageStream) override;
  TnxResult DoExecute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                      TStream* messageStream) override;
  TnxResult DoSetParams(TnxSqlParamList& paramList, TStream* stream) override;
  TnxResult DoGetParams(TnxSqlParamList& paramList, TStream* stream) override;

private:
  friend class TnxSqlEngine;
  void FreeScript() noexcept;
  // A lone query over stored tables goes to the connection's parked
  // scripts, bound, for the next statement of the same text.
  void ParkScript() noexcept;
  // The script parked for the text, taken as if just prepared; false when
  // there is none.
  bool TakeParkedScript(std::u16string_view text, const TnxLocaleDescriptor* locale);
  void PrepareText(std::u16string_view text);
  void PrepareProcedure(std::u16string_view name);
  // Message receives the failure's text.
  TnxResult RunScript(TnxAbstractCursor*& cursor, uint8_t cursorKind, TStream* stream,
                      std::string& message);
  void WriteReply(TStream& stream, TnxAbstractCursor* cursor, bool live, int32_t rowsAffected,
                  int32_t rowsRead);
  void Unlink() noexcept;

  TnxSqlEngine* FEngine;
  TnxSqlStatement* FNextStatement = nullptr;   // older
  TnxSqlStatement* FPriorStatement = nullptr;  // newer
  TnxServerDatabase& FServerDatabase;
  std::unique_ptr<TTokenList> FTokenList;
  std::unique_ptr<TnxSqlBlock> FScript;
  std::unique_ptr<TnxSqlCREATEPROC> FProcedure;
  // One entry per parameter of the procedure.
  std::unique_ptr<TnxTypedVariantList> FProcedureParams;
  std::u16string FQueryText;
  // The session's default locale the script was bound with, and the
  // connection's routine changes when it was first prepared.
  const TnxLocaleDescriptor* FScriptLocale = nullptr;
  uint64_t FRoutineStamp = 0;
  TnxSqlDatabaseProxy* FDatabaseProxy = nullptr;
  TnxKeptOption FPriorityOption;
  int32_t FPriorityAfter = 0;
  // The script's context between runs, restarted for the next run (a run
  // nested in a run of this statement makes its own).
  std::unique_ptr<TnxSqlContext> FSpareContext;
  // The last held result's layout as its reply wrote it, for the next run
  // with the same layout.
  std::shared_ptr<const TnxDataDictionary> FReplyDictionary;
  int32_t FReplyVersion = 0;
  std::string FReplyDictionaryBytes;
};

}  // namespace nx
