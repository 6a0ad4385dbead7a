// A stand-in SQL engine for the statement datasets: its statements record
// what they were given (kind, text, parameters), answer with a cursor on a
// table of the folder or with a row count, write the reply and its log,
// fill output parameters, and fail at a chosen stage with or without a
// message. Replies and messages can be replaced by crafted bytes.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nxllStreams.h"
#include "nxsrServerEngine.h"

namespace nx::test {

// The stages the statement can fail at.
enum class TSqlStage { None, Prepare, SetParams, Execute, GetParams };

struct TSqlScript {
  // A cursor on this table, or (empty) no cursor and RowsAffected.
  std::string Table = "Orders";
  int32_t RowsAffected = 0;
  // Whether a live result can be given when asked.
  bool CanBeLive = true;
  int32_t RowsRead = 0;
  std::vector<std::string> Log;
  TSqlStage FailAt = TSqlStage::None;
  TnxResult FailCode = 10241;
  // Written as the stage's message when set.
  std::optional<std::string> FailMessage;
  // Bytes written instead of the reply, or of the failing stage's message.
  std::optional<std::string> RawReply;
  std::optional<std::string> RawMessage;
  // What GetParams answers; without it the list comes back unchanged.
  std::optional<TnxSqlParamList> Outputs;
};

// What the statements were given.
struct TSqlCall {
  uint8_t Kind = 0;
  std::u16string Text;
  TnxSqlParamList Params;
  uint8_t CursorKind = 0;
};

inline void WriteInt32(TStream& stream, int32_t value) { stream.WriteBuffer(&value, 4); }

inline void WriteMessage(TStream& stream, const std::string& message) {
  WriteInt32(stream, static_cast<int32_t>(message.size()));
  stream.WriteBuffer(message.data(), static_cast<int64_t>(message.size()));
}

class TTestSqlEngine;

class TScriptedStatement final : public TnxServerStatement {
public:
  TScriptedStatement(TnxAbstractDatabase* database, int32_t timeout, TTestSqlEngine& engine)
      : TnxServerStatement(database, timeout), FEngine(engine) {}

protected:
  TnxResult DoPrepare(uint8_t kind, std::u16string_view text, TStream* messages) override;
  TnxResult DoExecute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                      TStream* messages) override;
  TnxResult DoSetParams(TnxSqlParamList& paramList, TStream* stream) override;
  TnxResult DoGetParams(TnxSqlParamList& paramList, TStream* stream) override;

private:
  TnxResult Fail(TSqlStage stage, TStream* messages);
  TTestSqlEngine& FEngine;
  TSqlCall FCall;
};

class TTestSqlEngine final : public TnxBaseSqlEngine {
public:
  const TnxComponentExceptionClass& GetExceptionClass() const override {
    return nxComponentExceptionClass<EnxStateComponentException>();
  }
  void CloseStatementLog() override {}
  TnxResult AllocStatement(TnxAbstractStatement*& statement, TnxAbstractDatabase* database,
                           int32_t timeout) override {
    statement = nxCreateServerObject<TScriptedStatement>(database, timeout, *this);
    ++Allocated;
    return 0;
  }

  TSqlScript Script;
  std::vector<TSqlCall> Calls;
  int Allocated = 0;
  int Prepares = 0;
};

inline TnxResult TScriptedStatement::Fail(TSqlStage stage, TStream* messages) {
  const TSqlScript& s = FEngine.Script;
  if (s.FailAt != stage) return 0;
  if (messages) {
    if (s.RawMessage)
      messages->WriteBuffer(s.RawMessage->data(), static_cast<int64_t>(s.RawMessage->size()));
    else if (s.FailMessage)
      WriteMessage(*messages, *s.FailMessage);
  }
  return s.FailCode;
}

inline TnxResult TScriptedStatement::DoPrepare(uint8_t kind, std::u16string_view text,
                                           TStream* messages) {
  ++FEngine.Prepares;
  FCall.Kind = kind;
  FCall.Text = std::u16string(text);
  return Fail(TSqlStage::Prepare, messages);
}

inline TnxResult TScriptedStatement::DoSetParams(TnxSqlParamList& paramList, TStream* stream) {
  FCall.Params = paramList;
  return Fail(TSqlStage::SetParams, stream);
}

inline TnxResult TScriptedStatement::DoExecute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                                           TStream* messages) {
  FCall.CursorKind = cursorKind;
  FEngine.Calls.push_back(FCall);
  if (const TnxResult code = Fail(TSqlStage::Execute, messages)) return code;
  const TSqlScript& s = FEngine.Script;
  if (!s.Table.empty()) {
    const TnxResult code = Database()->TableOpen(cursor, s.Table, "", nxomReadWrite, nxsmShared,
                                                 Timeout(), false);
    if (code != 0) return code;
  }
  // As the SQL engine's statement: the cursor's handle and dictionary
  // first, the stream left just after them for the in-process reader.
  WriteInt32(*messages, cursor ? 1 : 0);
  if (cursor) cursor->GetDataDictionary()->SaveToStream(*messages);
  const int64_t readOnFrom = messages->Seek(0, soFromCurrent);
  if (s.RawReply) {
    messages->WriteBuffer(s.RawReply->data(), static_cast<int64_t>(s.RawReply->size()));
  } else {
    if (cursor) {
      const uint8_t live = cursorKind == 2 && s.CanBeLive ? 1 : 0;
      messages->WriteBuffer(&live, 1);
      WriteInt32(*messages, 0);
    } else {
      WriteInt32(*messages, s.RowsAffected);
    }
    WriteInt32(*messages, s.RowsRead);
    WriteInt32(*messages, static_cast<int32_t>(s.Log.size()));
    for (const std::string& line : s.Log) WriteMessage(*messages, line);
  }
  messages->Seek(readOnFrom, soFromBeginning);
  return 0;
}

inline TnxResult TScriptedStatement::DoGetParams(TnxSqlParamList& paramList, TStream* stream) {
  if (const TnxResult code = Fail(TSqlStage::GetParams, stream)) return code;
  if (FEngine.Script.Outputs) paramList = *FEngine.Script.Outputs;
  return 0;
}

}  // namespace nx::test
