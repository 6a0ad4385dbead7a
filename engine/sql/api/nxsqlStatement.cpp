#include "nxsqlStatement.h"

#include <atomic>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "Classes.h"
#include "DateTime.h"
#include "IcuCodePages.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxllStreams.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlEngine.h"
#include "nxsqlMemoryResult.h"
#include "nxsqlParser.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr uint8_t kActionPrepare = 36;
constexpr uint8_t kActionExecute = 37;
constexpr uint8_t kActionSetParams = 38;
constexpr uint8_t kActionGetParams = 39;
constexpr uint16_t kParamCodePage = 65001;
constexpr uint8_t kLiveMode = 2;

// Parameter kinds 0, 1 and 3 bring a value in; 2, 3 and 4 take one back.
bool IsInputKind(uint8_t kind) noexcept { return kind == 0 || kind == 1 || kind == 3; }
bool IsOutputKind(uint8_t kind) noexcept { return kind >= 2 && kind <= 4; }

// Result cursors travel as numbers, never as addresses; 0 means none.
// Each thread takes its numbers from a block of its own: one locked step
// per block, not per result.
int32_t NextCursorHandle() noexcept {
  constexpr uint32_t kBlock = 1024;
  static std::atomic<uint32_t> blocks{0};
  thread_local uint32_t next = 0, end = 0;
  if (next == end) {
    next = blocks.fetch_add(1) * kBlock;
    end = next + kBlock;
  }
  const uint32_t handle = next++;
  // The first block's first number, and again after a wrap.
  return handle != 0 ? int32_t(handle) : NextCursorHandle();
}

void WriteInt32(TStream& stream, int32_t value) { stream.WriteBuffer(&value, 4); }

void WriteMessage(TStream& stream, std::string_view message) {
  WriteInt32(stream, int32_t(message.size()));
  if (!message.empty()) stream.WriteBuffer(message.data(), int64_t(message.size()));
}

// A failed execution's reply: the message alone, in place of whatever the
// stream held.
void ReplaceWithMessage(TStream* stream, std::string_view message) {
  if (!stream) return;
  stream->Seek(0, soFromBeginning);
  stream->SetSize(0);
  WriteMessage(*stream, message);
}

std::string NarrowText(std::u16string_view text) { return WideToAnsi(text, 0); }

// What a reply tells the client: the origin marker gives way to the code's
// own text; key/value markers stay for the client to take apart.
std::string ReplyMessage(TnxErrorCode code, const std::string& raw) {
  if (raw.find(nxOriginMarker) == std::string::npos) return raw;
  return nxBuildErrorDisplayMessage(raw, nxErrorCodeToText(code));
}

void ParamsChangedBelow(TnxSqlRootNode& node) {
  node.ParamsChanged();
  for (int32_t i = 0; i < node.ChildRootCount(); ++i) ParamsChangedBelow(*node.ChildRoot(i));
}

// The text of the exception being handled when it is the SQL engine's
// plain statement error (no engine code of its own), else empty.
std::string PlainStatementError() {
  try {
    throw;
  } catch (const InxExceptionInfo&) {
    return {};
  } catch (const Exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The message of the exception being handled, for streams and logs.
std::string CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::u16string nxSqlMaskPasswords(std::u16string_view text) {
  std::unique_ptr<TTokenList> list;
  TnxSQLTokenizer tokenizer;
  try {
    if (!tokenizer.Tokenize(text.data(), text.size(), list, false) || !list)
      return std::u16string(text);
  } catch (const std::exception&) {
    return std::u16string(text);
  }
  std::u16string masked;
  size_t copied = 0;
  bool inPasswords = false;
  for (int32_t i = 0; i < list->Count(); ++i) {
    const int32_t kind = list->GetTokenKind(i);
    if (kind == tkPASSWORDS) {
      inPasswords = true;
    } else if (kind == tkSemicolon) {
      inPasswords = false;
    } else if (inPasswords && kind == tkStringLiteral) {
      const size_t start = size_t(list->GetTokenStart(i) - list->Text().data());
      const size_t end = size_t(list->GetTokenEnd(i) - list->Text().data());
      masked.append(list->Text(), copied, start - copied);
      masked += u"'***'";
      copied = end;
    }
  }
  masked.append(list->Text(), copied);
  return masked;
}

TnxSqlStatement::TnxSqlStatement(TnxSqlEngine& engine, TnxServerDatabase& database,
                                 int32_t timeout)
    : TnxServerStatement(&database, timeout), FEngine(&engine), FServerDatabase(database) {
  engine.LinkStatement(*this);
}

TnxSqlStatement::~TnxSqlStatement() {
  Unlink();
  FreeScript();
}

void TnxSqlStatement::Unlink() noexcept {
  if (TnxSqlEngine* engine = FEngine) engine->UnlinkStatement(*this);
}

void TnxSqlStatement::BeforeDestruction() {
  // Freed by its client, not by the engine as it stops: the script may
  // stay with the connection.
  const bool byClient = FEngine != nullptr;
  Unlink();
  if (byClient) ParkScript();
  FreeScript();
  // Temporary tables and secondary databases go with the statement; an
  // open explicit transaction stays with the connection.
  if (FDatabaseProxy) FDatabaseProxy->ResetConnectionState();
  TnxServerStatement::BeforeDestruction();
}

void TnxSqlStatement::Closing() {
  TnxServerStatement::Closing();
  if (FScript) FScript->CloseNotify();
  if (FProcedure) FProcedure->CloseNotify();
}

std::string TnxSqlStatement::LoggedQueryText() const {
  return NarrowText(nxSqlMaskPasswords(FQueryText));
}

void TnxSqlStatement::FreeScript() noexcept {
  FSpareContext.reset();
  FScript.reset();
  FTokenList.reset();
  FProcedure.reset();
}

// ------------------------------------------------------------------ prepare

namespace {

// The script's one statement when it is a lone query (no set operation),
// else nil.
TnxSqlSELECT* LoneQuery(TnxSqlBlock& script) {
  if (script.StatementCount() != 1) return nullptr;
  auto* query = dynamic_cast<TnxSqlTableExp*>(script.GetStatement(0));
  return query ? query->SimpleSelect() : nullptr;
}

bool SnapshotRunning(TnxSqlDatabaseProxy& proxy) {
  const TnxServerTransContextOwnedTransaction* transaction = proxy.TransContext().Transaction();
  return transaction && transaction->IsSnapshot();
}

}  // namespace

void TnxSqlStatement::ParkScript() noexcept {
  if (!FScript || FProcedure || !FDatabaseProxy || FDatabaseProxy->Closing() ||
      FScript->Logging() || FScript->CustomSwitchCount() != 0)
    return;
  try {
    // What it holds inside a transaction is the transaction's; a routine
    // stored or dropped since it was prepared may bind a name otherwise.
    if (FDatabaseProxy->TransContext().Transaction() ||
        FDatabaseProxy->RoutineChangeStamp() != FRoutineStamp)
      return;
    TnxSqlSELECT* select = LoneQuery(*FScript);
    if (!select) return;
    // Another connection's close request may unprepare it meanwhile.
    TnxSqlUseBracket use(*select);
    if (!select->ReadsOnlyStoredTables()) return;
    // Its result table serves any query of its columns meanwhile.
    select->PoolKeptResult();
  } catch (...) {
    return;
  }
  FScript->SetOwningStatement(nullptr);
  TnxSqlParkedScript parked(std::move(FQueryText), FScriptLocale, std::move(FTokenList),
                            std::move(FScript));
  parked.RoutineStamp = FRoutineStamp;
  FDatabaseProxy->ParkScript(std::move(parked));
}

bool TnxSqlStatement::TakeParkedScript(std::u16string_view text,
                                       const TnxLocaleDescriptor* locale) {
  TnxSqlParkedScript parked;
  if (!FDatabaseProxy->TakeParkedScript(text, locale, parked)) return false;
  // Let go when a table it read changed its structure (the close request
  // unprepared it) or a routine its names may mean came or went; a
  // snapshot's routines are those it began with.
  TnxSqlSELECT* select = LoneQuery(*parked.Script);
  if (!select || !select->StillBound() ||
      parked.RoutineStamp != FDatabaseProxy->RoutineChangeStamp() ||
      SnapshotRunning(*FDatabaseProxy))
    return false;
  FreeScript();
  FRoutineStamp = parked.RoutineStamp;
  FQueryText = std::move(parked.Text);
  FTokenList = std::move(parked.Tokens);
  FScript = std::move(parked.Script);
  FScriptLocale = locale;
  FScript->SetOwningStatement(this);
  // As freshly prepared: no parameter has a value.
  FScript->ForgetParams();
  if (FScript->ParamCount() > 0) ParamsChangedBelow(*FScript);
  return true;
}

void TnxSqlStatement::PrepareText(std::u16string_view text) {
  FreeScript();
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(text, tokens);
  // A text of no tokens is refused as the tokenizer refuses one.
  if (!tokens || tokens->Count() == 0 || (tokens->Count() == 1 && tokens->GetTokenKind(0) == tkEof))
    throw Exception("Invalid token: error at line 1 pos 1");
  FQueryText = std::u16string(text);
  script->SetOwningStatement(this);
  // Once: the script's own pass repeats each statement until it settles.
  script->Simplify();
  FTokenList = std::move(tokens);
  FScript = std::move(script);
}

void TnxSqlStatement::PrepareProcedure(std::u16string_view name) {
  FreeScript();
  FProcedureParams.reset();
  std::unique_ptr<TnxSqlRootNode> node =
      nxSqlLoadRoutine(*FDatabaseProxy, NarrowText(name), false);
  auto* procedure = dynamic_cast<TnxSqlCREATEPROC*>(node.get());
  if (!procedure) throw EConvertError("Invalid class typecast");
  node.release();
  FProcedure.reset(procedure);
  FProcedureParams = std::make_unique<TnxTypedVariantList>(procedure->GetParamCount());
}

TnxResult TnxSqlStatement::DoPrepare(uint8_t kind, std::u16string_view text,
                                     TStream* messageStream) {
  const TnxExtenderArg args[] = {int32_t(kind), text, static_cast<void*>(messageStream)};
  if (const TnxResult veto = NotifyExtenders(kActionPrepare, true, args)) return veto;
  try {
    TnxNestedOperationGuard nested;
    if (!FDatabaseProxy)
      FDatabaseProxy = &nxGetSqlDatabaseProxy(
          FServerDatabase, TnxSqlEngine::kLocale,
          FEngine ? FEngine->DictionaryMode() : dmPersistant);
    const TnxLocaleDescriptor* locale = FServerDatabase.ServerSession().GetDefaultLocale();
    bool parked = false;
    if (kind == 0) {
      parked = TakeParkedScript(text, locale);
      if (!parked) PrepareText(text);
    } else if (kind == 1) {
      PrepareProcedure(text);
    }
    if (FScript && !parked) {
      FRoutineStamp = FDatabaseProxy->RoutineChangeStamp();
      FScript->Bind(FDatabaseProxy, locale);
      FScriptLocale = locale;
    }
    if (FProcedure) FProcedure->SetDatabaseProxy(FDatabaseProxy);
  } catch (...) {
    const std::string message = CurrentMessage();
    const TnxResult code = HandleException();
    if (messageStream) WriteMessage(*messageStream, message);
    return code;
  }
  NotifyExtenders(kActionPrepare, false, args);
  return 0;
}

// --------------------------------------------------------------- parameters

TnxResult TnxSqlStatement::DoSetParams(TnxSqlParamList& paramList, TStream* stream) {
  const TnxExtenderArg args[] = {static_cast<void*>(&paramList), static_cast<void*>(stream)};
  if (const TnxResult veto = NotifyExtenders(kActionSetParams, true, args)) return veto;
  try {
    for (size_t i = 0; i < paramList.size(); ++i) {
      TnxSqlParamDesc& param = paramList[i];
      if (param.FieldType > nxtLastFieldType) RaiseCode(DBIERR_INVALIDPARAM);
      // A script's value set again is read into its slot in place: no
      // variant made, moved and freed per value.
      if (!FProcedure && FScript && IsInputKind(param.Kind) && !param.Data.empty() &&
          FScript->SetParamInPlace(int32_t(i), param.FieldType, kParamCodePage, param.Data.data(),
                                   param.Data.size())) {
        if (param.Name.empty()) param.Name = std::string(":").append(std::to_string(i + 1));
        continue;
      }
      Variant value = Variant::Null();
      if (IsInputKind(param.Kind) && !param.Data.empty()) {
        try {
          nxNativeToVariant(param.FieldType, kParamCodePage, 0, 0, param.Data.data(),
                            param.Data.size(), value);
        } catch (const EnxBaseException&) {
          throw;
        } catch (const std::exception&) {
          // Fewer bytes than the type holds.
          RaiseCode(DBIERR_INVALIDPARAM);
        }
      }
      if (FProcedure) {
        if (int32_t(i) >= FProcedureParams->Count()) RaiseCode(DBIERR_INVALIDPARAM);
        FProcedureParams->SetTypedValue(int32_t(i), std::move(value), 0,
                                        TnxFieldType(param.FieldType),
                                        nullptr);
        continue;
      }
      if (!FScript) continue;
      // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
      if (param.Name.empty()) param.Name = std::string(":").append(std::to_string(i + 1));
      if (FScript->ParamCount() > 0 && int32_t(i) >= FScript->ParamCount())
        RaiseCode(DBIERR_INVALIDPARAM);
      FScript->SetParam(int32_t(i), std::move(value), 0, nullptr, TnxFieldType(param.FieldType));
    }
    if (FScript && FScript->ParamCount() > 0) ParamsChangedBelow(*FScript);
  } catch (...) {
    return HandleException();
  }
  NotifyExtenders(kActionSetParams, false, args);
  return 0;
}

TnxResult TnxSqlStatement::DoGetParams(TnxSqlParamList& paramList, TStream* stream) {
  const TnxExtenderArg args[] = {static_cast<void*>(&paramList), static_cast<void*>(stream)};
  if (const TnxResult veto = NotifyExtenders(kActionGetParams, true, args)) return veto;
  try {
    for (size_t i = 0; i < paramList.size(); ++i) {
      TnxSqlParamDesc& param = paramList[i];
      if (!IsOutputKind(param.Kind)) continue;
      if (param.FieldType > nxtLastFieldType) RaiseCode(DBIERR_INVALIDPARAM);
      Variant value = Variant::Null();
      if (FProcedure) {
        if (const TnxResult code = FProcedureParams->GetValue(int32_t(i), value)) RaiseCode(code);
      } else if (FScript) {
        FScript->GetParam(int32_t(i), value);
      }
      param.Data.clear();
      if (!value.IsNullOrEmpty())
        nxVariantToNativeBytesFmt(FDatabaseProxy ? FDatabaseProxy->FormatSettings()
                                                 : TFormatSettings(),
                                  param.FieldType, kParamCodePage, param.Data, value, 0, 0);
    }
    if (stream) {
      TnxWriter writer(*stream);
      writer.WriteInteger(int32_t(paramList.size()));
      for (const TnxSqlParamDesc& param : paramList) {
        writer.WriteInteger(int32_t(param.FieldType));
        if (!IsOutputKind(param.Kind)) {
          writer.WriteInteger(int32_t(0));
          continue;
        }
        writer.WriteInteger(int32_t(param.Data.size()));
        if (!param.Data.empty()) {
          writer.WriteListBegin();
          writer.Write(param.Data.data(), int64_t(param.Data.size()));
          writer.WriteListEnd();
        }
      }
    }
  } catch (...) {
    return HandleException();
  }
  NotifyExtenders(kActionGetParams, false, args);
  return 0;
}

// ------------------------------------------------------------------ execute

namespace {

// 0 for an option no object sets or one that is no number.
int32_t OptionInteger(const TnxKeptOption& option) {
  if (option.Code != 0) return 0;
  try {
    return std::stoi(option.Value);
  } catch (const std::exception&) {
    return 0;
  }
}

// The context of one run: the statement's spare one restarted when it
// has the script's layout and no run of the statement holds it, else a
// new one; given back cleared when the run ends (before the statement's
// execution bracket closes, as a context dropped there would give its
// values' bytes back).
struct TRunContext {
  TRunContext(const TnxLocaleDescriptor* locale, const TnxSqlContext::TLayout* layout,
              std::unique_ptr<TnxSqlContext>& spare)
      : Spare(spare), Keep(layout != nullptr) {
    if (layout && spare && spare->HasLayout(*layout)) {
      Owned = std::move(spare);
      Owned->RestartNow(locale);
      return;
    }
    // A spare of another layout (the script freed and made again by a
    // nested run) is stale: dropped, so that this run's context is kept.
    if (layout) spare.reset();
    Owned = std::make_unique<TnxSqlContext>(locale);
    // Every DECLARE of the script, wherever it stands, before the first
    // statement: a DECLARE inside a loop does not reset its variable.
    if (layout) Owned->DeclareSortedVariables(*layout);
  }
  ~TRunContext() {
    // A procedure's run keeps none; a run nested in this one left its own.
    if (!Keep || Spare) return;
    Owned->EndCall();
    Spare = std::move(Owned);
  }
  TRunContext(const TRunContext&) = delete;
  TRunContext& operator=(const TRunContext&) = delete;
  std::unique_ptr<TnxSqlContext> Owned;
  std::unique_ptr<TnxSqlContext>& Spare;
  const bool Keep;
};

}  // namespace

TnxResult TnxSqlStatement::DoExecute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                                     TStream* messageStream) {
  cursor = nullptr;
  TnxSqlEngine* engine = FEngine;
  std::vector<uint8_t> logRecord;
  const bool logged = engine && engine->StmtLogging && engine->LogStatementStart(*this, logRecord);
  const TnxExtenderArg args[] = {static_cast<void*>(&cursor), int32_t(cursorKind),
                                 static_cast<void*>(messageStream)};
  TnxResult result = NotifyExtenders(kActionExecute, true, args);
  std::string message;
  if (result == 0) {
    result = RunScript(cursor, cursorKind, messageStream, message);
    if (result == 0) NotifyExtenders(kActionExecute, false, args);
  }
  // A vetoed execution completes its record too.
  if (logged) engine->LogStatementEnd(logRecord, message, result);
  return result;
}

TnxResult TnxSqlStatement::RunScript(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                                     TStream* stream, std::string& message) {
  try {
    TnxNestedOperationGuard nested;
    if (FPriorityOption.Refresh(*this, "PRIORITY_REDUCTION_TIMEOUT"))
      FPriorityAfter = OptionInteger(FPriorityOption);
    nxBeginStatementExecution(uint32_t(FPriorityAfter));
    struct TEndExecution {
      ~TEndExecution() { nxEndStatementExecution(); }
    } endExecution;
    if (!FScript && !FProcedure) return DBIERR_NOTAPPLICABLE;

    TRunContext run(FServerDatabase.ServerSession().GetDefaultLocale(),
                    FScript ? &FScript->VariableLayout() : nullptr, FSpareContext);
    TnxSqlContext& context = *run.Owned;
    bool live = cursorKind == kLiveMode;
    int32_t rowsAffected = 0;
    int32_t rowsRead = 0;
    TnxResult result = 0;
    try {
      if (FProcedure) {
        // The calls inside load their routines afresh.
        FProcedure->Unprepare();
        result = FProcedure->Run(&context, FProcedureParams.get(), live, cursor, rowsRead,
                                 rowsAffected);
      } else {
        // Nothing runs between the run's start and the script's first
        // statement: that one keeps the run's time.
        context.MarkRunFresh();
        result = FScript->Execute(&context, live, cursor, rowsAffected, rowsRead);
      }
    } catch (...) {
      if (FEngine && FEngine->IsLogging()) {
        const std::string text =
            FProcedure ? "Store procedure that failed:\r\n" + NarrowText(FProcedure->GetSqlText())
                       : "Query that failed:\r\n" + LoggedQueryText();
        FEngine->LogMessage(text, 0, 0xFFFFFFF, 0, 0, "default", 3);
      }
      throw;
    }
    if (result == 0 && stream) WriteReply(*stream, cursor, live, rowsAffected, rowsRead);
    if (result != 0) {
      // A code answered without an exception: the server's own text for it
      // (a referential-integrity violation names its reference), else the
      // code's text; the caller reads a message either way.
      TnxErrorCode threadCode = 0;
      std::string threadMessage;
      EnxBaseException::GetThreadError(threadCode, threadMessage);
      message = threadCode == TnxErrorCode(result) && !threadMessage.empty()
                    ? ReplyMessage(threadCode, threadMessage)
                    : nxErrorCodeToText(TnxErrorCode(result));
      ReplaceWithMessage(stream, message);
    }
    return result;
  } catch (...) {
    message = CurrentMessage();
    const TnxResult code = HandleException();
    TnxErrorCode threadCode = 0;
    std::string threadMessage;
    EnxBaseException::GetThreadError(threadCode, threadMessage);
    if (const std::string plain = PlainStatementError(); !plain.empty()) {
      // A statement's own error ("Error in statement: ...") reaches the
      // client as it was raised, not as a foreign exception's report.
      threadMessage = plain;
      EnxBaseException::SetThreadError(TnxErrorCode(code), plain);
    }
    if (!threadMessage.empty()) message = threadMessage;
    message = ReplyMessage(code, message);
    if (FScript) {
      const std::vector<std::string> lines = FScript->LogLines();
      if (!lines.empty()) {
        TStringList list;
        for (const std::string& line : lines) list.Add(line);
        message += nxErrorKeyValue("SqlLog", list.CommaText());
      }
    }
    ReplaceWithMessage(stream, message);
    return code;
  }
}

void TnxSqlStatement::WriteReply(TStream& stream, TnxAbstractCursor* cursor, bool live,
                                 int32_t rowsAffected, int32_t rowsRead) {
  const size_t count = FScript ? FScript->LogLineCount() : 0;
  int64_t readOnFrom = 0;
  if (!cursor) {
    // No cursor: the handle 0, the rows changed and read and the count of
    // log lines go out in one write (a statement run row by row pays for
    // each call into the stream).
    const int32_t words[4] = {0, rowsAffected, rowsRead, int32_t(count)};
    readOnFrom = stream.Seek(0, soFromCurrent) + 4;
    stream.WriteBuffer(words, sizeof words);
  } else {
    WriteInt32(stream, NextCursorHandle());
    auto* serverCursor = cursor->AsServerBaseCursor();
    // The held result's class is final: its type is tested, not searched.
    auto* rows = !serverCursor && typeid(*cursor) == typeid(TnxSqlMemoryResult)
                     ? static_cast<TnxSqlMemoryResult*>(cursor)
                     : nullptr;
    if (serverCursor) {
      serverCursor->DoSetToBegin();
      if (!live) serverCursor->SetReadOnly();
    } else if (rows) {
      rows->SetToBegin();
      if (!live) rows->SetReadOnly();
    }
    const int32_t clientVersion = FServerDatabase.ServerSession().GetClientVersion();
    if (rows && !rows->Materialized()) {
      // A held result's layout is frozen: written once for the runs that
      // share it.
      if (rows->Layout() == FReplyDictionary && clientVersion == FReplyVersion) {
        stream.WriteBuffer(FReplyDictionaryBytes.data(), int64_t(FReplyDictionaryBytes.size()));
      } else {
        const int64_t start = stream.Seek(0, soFromCurrent);
        rows->Layout()->SaveToStream(stream, clientVersion);
        // Kept from a reply in memory (a client's reply buffer); another
        // stream is written afresh each time.
        FReplyDictionary.reset();
        if (auto* memory = dynamic_cast<TnxCustomMemoryStream*>(&stream)) {
          const int64_t end = stream.Seek(0, soFromCurrent);
          FReplyDictionaryBytes.assign(reinterpret_cast<const char*>(memory->Memory()) + start,
                                       size_t(end - start));
          FReplyDictionary = rows->Layout();
          FReplyVersion = clientVersion;
        }
      }
    } else {
      cursor->GetDataDictionary()->SaveToStream(stream, clientVersion);
    }
    readOnFrom = stream.Seek(0, soFromCurrent);
    // The live flag, the index (for newer clients), the rows read and the
    // count of log lines in one write, as above.
    uint8_t tail[13];
    size_t length = 0;
    const auto put = [&](const void* value, size_t size) {
      std::memcpy(tail + length, value, size);
      length += size;
    };
    const uint8_t liveByte = live ? 1 : 0;
    put(&liveByte, 1);
    if (clientVersion >= nxOldClientVersionLimit) {
      int32_t indexNo = -1;
      const TnxResult code =
          serverCursor ? serverCursor->DoGetIndexID(indexNo) : DBIERR_NOTSUPPORTED;
      if (code != 0) indexNo = -1;
      put(&indexNo, 4);
    }
    const int32_t counts[2] = {rowsRead, int32_t(count)};
    put(counts, sizeof counts);
    stream.WriteBuffer(tail, int64_t(length));
  }
  if (count != 0)
    for (const std::string& line : FScript->LogLines()) WriteMessage(stream, line);
  if (FScript) FScript->ClearLogLines();
  stream.Seek(readOnFrom, soFromBeginning);
}

}  // namespace nx
