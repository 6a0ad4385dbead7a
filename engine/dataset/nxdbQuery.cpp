/*
 * Runs SQL statements for a dataset, from the text with named parameters to the cursor, row
 * counts, log and output values that come back. A change of a query's SQL is scanned outside
 * comments and literals, each marker becomes "?", and the parameter list is rebuilt to match.
 * Opening or executing binds master fields, encodes the parameters, and uses the prepared
 * statement if there is one or a single direct call if not. The reply is then read in a fixed
 * order from one shared stream position. Parameters can also be saved to and loaded from the class
 * library's value format.
 */
#include "nxdbQuery.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "DBCommon.h"
#include "Extended.h"
#include "IcuCodePages.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

// Integers and doubles are copied between memory and the streams as raw bytes, which matches the
// little-endian format only on such a machine.
static_assert(std::endian::native == std::endian::little);

namespace {

// Parameter values travel UTF-8 encoded.
constexpr uint16_t kParamCodePage = 65001;
constexpr int kMaxQuoteNesting = 5;

// Reads the little-endian fields of a reply or message stream; every read
// is checked against the bytes there.
class TReplyReader {
public:
  explicit TReplyReader(TStream& stream) : FStream(stream) {}
  // Counts from the current position, so it shrinks as fields are read.
  int64_t Left() { return FStream.Size() - FStream.Seek(0, soFromCurrent); }
  bool TryInt32(int32_t& value) {
    if (Left() < 4) return false;
    FStream.ReadBuffer(&value, 4);
    return true;
  }
  bool TryByte(uint8_t& value) {
    if (Left() < 1) return false;
    FStream.ReadBuffer(&value, 1);
    return true;
  }
  bool TryBytes(int32_t count, std::string& bytes) {
    // The negative test comes first, because the cast to size_t below would turn -1 into a huge
    // size.
    if (count < 0 || Left() < count) return false;
    bytes.resize(static_cast<size_t>(count));
    if (count > 0) FStream.ReadBuffer(bytes.data(), count);
    return true;
  }

private:
  TStream& FStream;
};

// Ends an unquoted parameter name: ":id)" names "id". A dot is not in the list, so ":a.b" is one
// name.
bool IsParamDelimiter(char16_t c) {
  switch (c) {
    case u'\t': case u'\n': case u'\r': case u' ': case u'(': case u')': case u'*':
    case u'+': case u',': case u'-': case u'/': case u';': case u'<': case u'=': case u'>':
      return true;
    default:
      return false;
  }
}

bool IsOutputKind(TParamType type) {
  return type == ptOutput || type == ptInputOutput || type == ptResult;
}

// The class library's names of its field types, by ordinal.
constexpr std::array<std::string_view, FieldTypeCount> kFieldTypeNames = {
    "ftUnknown",  "ftString",     "ftSmallint",    "ftInteger",      "ftWord",
    "ftBoolean",  "ftFloat",      "ftCurrency",    "ftBCD",          "ftDate",
    "ftTime",     "ftDateTime",   "ftBytes",       "ftVarBytes",     "ftAutoInc",
    "ftBlob",     "ftMemo",       "ftGraphic",     "ftFmtMemo",      "ftParadoxOle",
    "ftDBaseOle", "ftTypedBinary", "ftCursor",     "ftFixedChar",    "ftWideString",
    "ftLargeint", "ftADT",        "ftArray",       "ftReference",    "ftDataSet",
    "ftOraBlob",  "ftOraClob",    "ftVariant",     "ftInterface",    "ftIDispatch",
    "ftGuid",     "ftTimeStamp",  "ftFMTBcd",      "ftFixedWideChar", "ftWideMemo",
    "ftOraTimeStamp", "ftOraInterval"};
constexpr std::array<std::string_view, 5> kParamTypeNames = {"ptUnknown", "ptInput", "ptOutput",
                                                             "ptInputOutput", "ptResult"};

// The position found is used as the enum's ordinal, so the tables must keep the order of their
// enums. An unknown name gives -1, which ReadParamData refuses.
template <size_t N>
int FindName(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (SameFieldName(names[i], name)) return static_cast<int>(i);
  return -1;
}

// A property name of the class library's value format: a length byte and
// the bytes.
void WritePropName(TnxWriter& writer, std::string_view name) {
  // One byte holds the length, so a name may have at most 255 bytes.
  const auto length = static_cast<uint8_t>(name.size());
  writer.Write(&length, 1);
  writer.Write(name.data(), length);
}

std::string ReadPropName(TnxReader& reader) {
  uint8_t length = 0;
  reader.Read(&length, 1);
  std::string name(length, '\0');
  if (length) reader.Read(name.data(), length);
  return name;
}

// Writes a type tag and then the value, in the forms that ReadVariantValue takes back. Cases that
// call WriteValue put the tag themselves and must follow it with exactly the bytes the reader
// expects.
void WriteVariantValue(TnxWriter& writer, const Variant& value) {
  switch (value.VarType()) {
    case varEmpty: writer.WriteValue(vaNil); break;
    case varNull: writer.WriteValue(vaNull); break;
    case varString: writer.WriteString(value.AsString()); break;
    case varOleStr: writer.WriteWideString(value.AsWideString()); break;
    case varBoolean: writer.WriteBoolean(value.AsBoolean()); break;
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
      writer.WriteInteger(value.AsInteger());
      break;
    // The unsigned 32-bit type goes here and not with the integers above, since a value such as
    // 4294967295 does not fit a signed 32-bit integer.
    case varLongWord: case varInt64: case varUInt64:
      writer.WriteValue(vaInt64);
      {
        const int64_t v = value.AsInt64();
        writer.Write(&v, 8);
      }
      break;
    case varCurrency: {
      writer.WriteValue(vaCurrency);
      // The raw scaled integer is stored, so no digit is lost through floating point.
      const int64_t raw = value.AsCurrency().Value;
      writer.Write(&raw, 8);
      break;
    }
    case varDate: {
      writer.WriteValue(vaDate);
      const double d = value.AsDouble();
      writer.Write(&d, 8);
      break;
    }
    case varSingle: case varDouble: {
      writer.WriteValue(vaExtended);
      uint8_t bytes[ExtendedSize];
      DoubleToExtended(value.AsDouble(), bytes);
      writer.Write(bytes, ExtendedSize);
      break;
    }
    default:
      if (value.IsByteArray()) {
        writer.WriteValue(vaBinary);
        const auto& bytes = value.BytesRef();
        const auto length = static_cast<int32_t>(bytes.size());
        writer.Write(&length, 4);
        writer.Write(bytes.data(), length);
      } else {
        // BCD and the rest keep their text.
        writer.WriteString(value.AsString());
      }
  }
}

Variant ReadVariantValue(TnxReader& reader) {
  // NextValue only looks at the tag. The typed readers such as ReadInteger consume it themselves,
  // while cases that read raw bytes must take it with ReadValue first, or the tag would be read as
  // data.
  switch (reader.NextValue()) {
    case vaNil: reader.ReadValue(); return Variant();
    case vaNull: reader.ReadValue(); return Variant::Null();
    case vaInt8: case vaInt16: case vaInt32: return Variant(reader.ReadInteger());
    case vaInt64: return Variant(reader.ReadInt64());
    case vaTrue: case vaFalse: return Variant(reader.ReadBoolean());
    case vaString: case vaLString: return Variant(reader.ReadString());
    case vaWString: case vaUTF8String: return Variant(std::u16string(reader.ReadWideString()));
    case vaExtended: {
      reader.ReadValue();
      uint8_t bytes[ExtendedSize];
      reader.Read(bytes, ExtendedSize);
      return Variant(ExtendedToDouble(bytes));
    }
    case vaCurrency: {
      reader.ReadValue();
      int64_t raw = 0;
      reader.Read(&raw, 8);
      return Variant(Currency::FromRaw(raw));
    }
    case vaDate: {
      reader.ReadValue();
      double d = 0;
      reader.Read(&d, 8);
      return Variant::FromDateTime(d);
    }
    case vaBinary: {
      reader.ReadValue();
      int32_t length = 0;
      reader.Read(&length, 4);
      // Checked before the vector is allocated, so a damaged length can neither ask for a huge
      // buffer nor read past the end.
      if (length < 0 || length > reader.BytesLeft()) throw EReadError(SReadError);
      std::vector<uint8_t> bytes(static_cast<size_t>(length));
      if (length) reader.Read(bytes.data(), length);
      return Variant::FromBytes(std::move(bytes));
    }
    default:
      throw EReadError(SInvalidPropertyValue);
  }
}

}  // namespace

// ------------------------------------------------------------- scanning

void nxScanSqlText(std::u16string_view text,
                   const std::function<size_t(size_t position)>& onChar) {
  // Calls onChar for the characters outside comments and quoted text, and moves on by the count it
  // returns. An unclosed comment or literal runs to the end of the text.
  const size_t n = text.size();
  // Reads as a null character past the end, so looking one character ahead needs no test of its
  // own.
  auto at = [&](size_t i) -> char16_t { return i < n ? text[i] : u'\0'; };
  size_t p = 0;
  while (p < n) {
    const char16_t c = text[p];
    if ((c == u'-' && at(p + 1) == u'-') || (c == u'/' && at(p + 1) == u'/')) {
      // The line break that ends the comment is left in place and reaches onChar like other text.
      p += 2;
      while (p < n && text[p] != u'\r' && text[p] != u'\n') ++p;
    } else if (c == u'/' && at(p + 1) == u'*') {
      int depth = 1;
      p += 2;
      while (p < n && depth > 0) {
        if (text[p] == u'/' && at(p + 1) == u'*') {
          ++depth;
          p += 2;
        } else if (text[p] == u'*' && at(p + 1) == u'/') {
          --depth;
          p += 2;
        } else {
          ++p;
        }
      }
    } else if (c == u'\'' || c == u'"') {
      // Quotes of the other kind open nested literals; the deepest level
      // takes no further one, so a sixth quote is text.
      char16_t open[kMaxQuoteNesting];
      int depth = 0;
      open[depth++] = c;
      ++p;
      while (p < n && depth > 0) {
        const char16_t q = text[p++];
        if (q != u'\'' && q != u'"') continue;
        // A quote equal to the innermost open one closes it, another kind opens a level: 'a"b"c'
        // goes 1, 2, 1, 0. A doubled quote, as in 'it''s', closes the literal and at once opens a
        // new one, so its text stays hidden from onChar.
        if (q == open[depth - 1])
          --depth;
        else if (depth < kMaxQuoteNesting)
          open[depth++] = q;
      }
    } else {
      const size_t taken = onChar(p);
      // A callback that returns 0 still moves one character, or the loop would never end.
      p += taken > 0 ? taken : 1;
    }
  }
}

void TnxQuery::ParseParams(std::u16string_view text, bool createParams, TParams* params,
                           std::u16string& processed) {
  // Copies the text in pieces. `copied` marks the end of what is already in the result, so
  // ordinary characters need no work until a marker turns up.
  processed.clear();
  processed.reserve(text.size());
  size_t copied = 0;
  const size_t n = text.size();
  nxScanSqlText(text, [&](size_t p) -> size_t {
    if (text[p] != u':') return 1;
    // A double colon is taken as a pair and stays in the text, so its second colon cannot start a
    // parameter.
    if (p + 1 < n && text[p + 1] == u':') return 2;
    size_t end;
    std::u16string_view name;
    if (p + 1 < n && text[p + 1] == u'"') {
      // A quoted name may contain delimiters: :"my id" names "my id". Without a closing quote the
      // rest of the text is the name.
      const size_t close = text.find(u'"', p + 2);
      if (close == std::u16string_view::npos) {
        name = text.substr(p + 2);
        end = n;
      } else {
        name = text.substr(p + 2, close - p - 2);
        end = close + 1;
      }
    } else {
      // The search for a delimiter starts after the first character of the name; the minimum keeps
      // the end inside the text when the colon is its last character.
      end = std::min(p + 2, n);
      while (end < n && !IsParamDelimiter(text[end])) ++end;
      name = text.substr(p + 1, end - p - 1);
    }
    // In "a=:x or b=:y" the first colon is at 2 and its name ends at 4: "a=" and "?" are appended,
    // and copying resumes at 4. The result is "a=? or b=?".
    processed.append(text.substr(copied, p - copied));
    processed += u'?';
    copied = end;
    // Called for each marker, repeated names included, because a "?" is matched to its parameter
    // by position alone.
    if (createParams && params) params->CreateParam(ftUnknown, WideToAnsi(name), ptUnknown);
    return end - p;
  });
  processed.append(text.substr(std::min(copied, n)));
}

std::u16string nxNumberSqlMarkers(std::u16string_view sql) {
  std::u16string result;
  size_t copied = 0;
  int32_t number = 0;
  nxScanSqlText(sql, [&](size_t p) -> size_t {
    if (sql[p] != u'?') return 1;
    result.append(sql.substr(copied, p - copied));
    // Numbering starts at 1 and follows the order of the text, so the n-th "?" becomes ":Pn".
    const std::string marker = ":P" + std::to_string(++number);
    result.append(marker.begin(), marker.end());
    copied = p + 1;
    return 1;
  });
  result.append(sql.substr(copied));
  return result;
}

// ------------------------------------------------------------ data link

void TnxStatementDataSetDataLink::ActiveChanged() {
  // A change in the master's state reruns an open statement with the master's current values.
  if (FDataSet.Active()) FDataSet.RefreshParams();
}

void TnxStatementDataSetDataLink::RecordChanged(TField* field) {
  // Only a call without a field reruns the statement; a change reported for a single field does
  // not.
  if (!field && FDataSet.Active()) FDataSet.RefreshParams();
}

void TnxStatementDataSetDataLink::CheckBrowseMode() {
  if (FDataSet.Active()) FDataSet.CheckBrowseMode();
}

TDataSet* TnxStatementDataSetDataLink::GetDetailDataSet() const { return &FDataSet; }

// ---------------------------------------------------------- statement dataset

TnxStatementDataSet::TnxStatementDataSet()
    : FDataLink(std::make_unique<TnxStatementDataSetDataLink>(*this)) {}

TnxStatementDataSet::~TnxStatementDataSet() {
  // An exception leaving a destructor would end the program, so a failing Close is swallowed. The
  // cursor goes before the statement it came from, and the link to the data source last.
  try {
    Close();
  } catch (...) {
  }
  FStatement.reset();
  FDataLink->SetDataSource(nullptr);
}

void TnxStatementDataSet::SetDataSource(TDataSource* value) {
  // A source that already depends on this dataset would make each refresh the other without end.
  if (value && value->IsLinkedTo(this)) RaiseRes(Format(rsnxCircularDataLinkWith, value->Name()));
  FDataLink->SetDataSource(value);
}

void TnxStatementDataSet::SetRequestLive(bool value) {
  // The comparison comes first, so setting the same value again is allowed on an open dataset.
  if (value == FRequestLive) return;
  CheckInactive();
  FRequestLive = value;
}

void TnxStatementDataSet::ResetExecutionState() {
  // -1 stands for no count reported, as opposed to a statement that touched 0 rows.
  FRowsAffected = -1;
  FRowsRead = 0;
  FLive = false;
}

void TnxStatementDataSet::Prepare() {
  // A second call does nothing, so the statement stays prepared until something frees FStatement.
  if (FStatement) return;
  CursorComponent().Open();
  ResetExecutionState();
  std::u16string text;
  const uint8_t kind = GetStatementText(text);
  if (text.empty()) RaiseRes(rsnxNoSQLStatement);
  TnxAbstractStatement* raw = nullptr;
  CheckCode(Database()->EngineDatabase()->StatementAlloc(raw, GetEffectiveTimeout()));
  // Owns the statement during preparation. If that fails it is freed here and FStatement stays
  // empty, so a later execution takes the direct path.
  TnxServerObjectPtr<TnxAbstractStatement> statement(raw);
  TnxMemoryStream messages;
  StageCheck(statement->Prepare(kind, text, &messages), rsnxQueryPrepareFailed, &messages);
  FStatement = std::move(statement);
}

void TnxStatementDataSet::Unprepare() {
  FStatement.reset();
  // The cursor component is closed only when no open cursor needs it and it is not in the middle
  // of a change of state itself.
  if (!Active() && CursorComponent().Transition() == nxstNone) CursorComponent().Close();
}

void TnxStatementDataSet::ExecSQL() {
  CheckInactive();
  // Any cursor the statement returned is released at once; the row counts, log and output
  // parameters remain.
  Execute().reset();
}

void TnxStatementDataSet::CheckDatasetInactive() {
  CheckInactive();
  FStatement.reset();
}

void TnxStatementDataSet::CloseFromCursorComponent() {
  TnxDataset::CloseFromCursorComponent();
  // A statement prepared before the execution outlives the close and can be run again.
  if (!FWasPrepared) FStatement.reset();
}

void TnxStatementDataSet::CloseCursor() {
  // The error is held back so that the statement is released first, and is then thrown on to the
  // caller.
  std::exception_ptr failure;
  try {
    TnxDataset::CloseCursor();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!FWasPrepared) FStatement.reset();
  if (failure) std::rethrow_exception(failure);
}

bool TnxStatementDataSet::GetCanModify() const {
  // FLive is set only if a live result was requested and the engine's reply confirmed it.
  if (!Active() || !FLive || FReadOnly) return false;
  TnxDatabase* database = CursorComponent().Database();
  return !database || !database->ReadOnly();
}

TnxServerObjectPtr<TnxAbstractCursor> TnxStatementDataSet::OpenEngineCursor() {
  return Execute();
}

TnxServerObjectPtr<TnxAbstractCursor> TnxStatementDataSet::Execute() {
  // Recorded before the run, because CloseCursor decides by it whether the statement is kept.
  FWasPrepared = FStatement != nullptr;
  try {
    return DoExecute();
  } catch (const std::exception& e) {
    // A failed run may not have delivered a log in its reply. The exception's key values are then
    // searched for "SqlLog=...", and the part after the first "=" becomes the log.
    if (FStatementLog.Count() == 0) {
      if (const auto* info = dynamic_cast<const InxExceptionInfo*>(&e)) {
        for (const std::string& line : info->GetKeyValues()) {
          const size_t eq = line.find('=');
          if (eq != std::string::npos && SameFieldName(line.substr(0, eq), "SqlLog")) {
            FStatementLog.SetCommaText(line.substr(eq + 1));
            break;
          }
        }
      }
    }
    throw;
  }
}

void TnxStatementDataSet::BindMasterFields() {
  if (!FDataLink->Active()) return;
  TDataSet* master = FDataLink->DataSet();
  if (!master) return;
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    TParam& param = FParams.Items(i);
    // A bound parameter has a value of its own, which the master's field of the same name must not
    // replace.
    if (param.Bound) continue;
    if (TField* field = master->FindField(param.Name)) {
      param.AssignField(*field);
      // Left unbound on purpose: otherwise the test above would skip it next time and the detail
      // would keep the first master record's value.
      param.Bound = false;
    }
  }
}

TnxServerObjectPtr<TnxAbstractCursor> TnxStatementDataSet::DoExecute() {
  BindMasterFields();
  TnxSqlParamList list;
  TnxMemoryStream setMessages;
  // Parameters are encoded before either path is chosen. A prepared statement takes them now,
  // while the direct call below receives the list along with the text.
  if (FParams.Count() > 0) {
    BuildParamList(list);
    if (FStatement)
      StageCheck(FStatement->SetParams(list, &setMessages), rsnxQuerySetParamsFailed,
                 &setMessages);
  }
  const uint8_t cursorKind = FRequestLive ? 2 : 0;
  TnxMemoryStream reply;
  std::unique_ptr<TnxMemoryStream> outputs;
  // The stream exists only if some parameter returns a value, and later steps test the pointer to
  // see whether outputs are wanted.
  for (int32_t i = 0; i < FParams.Count() && !outputs; ++i)
    if (IsOutputKind(FParams.Items(i).ParamType)) outputs = std::make_unique<TnxMemoryStream>();
  FStatementLog.Clear();

  TnxAbstractCursor* raw = nullptr;
  TnxResult executeCode = 0;
  // A prepared statement has only its execution left to do; without one, allocating, preparing,
  // setting parameters and executing happen in one engine call.
  if (FStatement) {
    executeCode = FStatement->Execute(raw, cursorKind, &reply);
  } else {
    std::u16string text;
    const uint8_t kind = GetStatementText(text);
    if (text.empty()) RaiseRes(rsnxNoSQLStatement);
    CursorComponent().Open();
    ResetExecutionState();
    TnxMemoryStream prepareMessages;
    uint8_t stage = 0;
    const TnxResult code = Database()->EngineDatabase()->StatementExecDirect(
        GetEffectiveTimeout(), kind, text, &prepareMessages, list, &setMessages, raw, cursorKind,
        &reply, outputs.get(), stage);
    // The engine frees a failed execution's cursor; whatever came back is
    // held from here on.
    TnxServerObjectPtr<TnxAbstractCursor> guard(std::exchange(raw, nullptr));
    // The stage tells how far the call got, and so which stream may hold the message. After
    // nxesParamsSet the execution itself failed; that code goes on to the check shared with the
    // prepared path, which reads the reply.
    if (code != 0) {
      switch (stage) {
        case nxesAllocated: StageCheck(code, rsnxQueryPrepareFailed, &prepareMessages); break;
        case nxesPrepared: StageCheck(code, rsnxQuerySetParamsFailed, &setMessages); break;
        case nxesParamsSet: executeCode = code; break;
        case nxesExecuted:
          if (outputs) StageCheck(code, rsnxQueryGetParamsFailed, outputs.get());
          RaiseCode(code);
        default: RaiseCode(code);
      }
    }
    // Released only to be wrapped again below, where both paths meet.
    raw = guard.release();
  }
  TnxServerObjectPtr<TnxAbstractCursor> cursor(raw);
  StageCheck(executeCode, rsnxQueryExecFailed, &reply);

  FLive = false;
  // The statement leaves the reply where an in-process reader goes on:
  // past the cursor's handle and dictionary, or past the handle.
  TReplyReader reader(reply);
  // With a cursor the reply has a live byte and, for client versions from the limit on, a 32-bit
  // index number; without one it has the 32-bit count of affected rows. The index number must be
  // read even though it is not used, or the tail would start 4 bytes early.
  if (cursor) {
    uint8_t live = 0;
    if (!reader.TryByte(live)) RaiseCode(nxeIncompatibleStream);
    const TnxAbstractSession* session = cursor->Database()->Session();
    int32_t indexNo = 0;
    if (session && session->GetClientVersion() >= nxOldClientVersionLimit &&
        !reader.TryInt32(indexNo))
      RaiseCode(nxeIncompatibleStream);
    if (FRequestLive) FLive = live != 0;
  } else {
    if (!reader.TryInt32(FRowsAffected)) RaiseCode(nxeIncompatibleStream);
  }
  // Starts a new reader on the same stream, so it continues exactly where the reads above stopped.
  ReadReplyTail(reply);

  if (outputs) {
    if (FStatement) {
      // Emptied first, so that a message from GetParams is found at the start of the stream.
      outputs->SetSize(0);
      StageCheck(FStatement->GetParams(list, outputs.get()), rsnxQueryGetParamsFailed,
                 outputs.get());
    }
    ReadOutputParams(list);
  }
  return cursor;
}

void TnxStatementDataSet::ReadReplyTail(TStream& reply) {
  TReplyReader reader(reply);
  int32_t rowsRead = 0;
  int32_t lines = 0;
  // The tail is the number of rows read, the number of log lines, and then each line as a 32-bit
  // length and its bytes. A missing piece raises an error, while a line of length 0 is skipped and
  // not added to the log.
  if (!reader.TryInt32(rowsRead) || !reader.TryInt32(lines)) RaiseCode(nxeIncompatibleStream);
  FRowsRead = rowsRead;
  std::string line;
  for (int32_t i = 0; i < lines; ++i) {
    int32_t length = 0;
    if (!reader.TryInt32(length)) RaiseCode(nxeIncompatibleStream);
    if (length <= 0) continue;
    if (!reader.TryBytes(length, line)) RaiseCode(nxeIncompatibleStream);
    FStatementLog.Add(line);
  }
}

void TnxStatementDataSet::StageCheck(TnxResult code, const char* format, TStream* messages) {
  // Returns only for code 0; any other code raises, with the engine's message if the stream holds
  // a complete one and with the bare code if not.
  if (code == 0) return;
  std::string message;
  if (messages) {
    // The engine has just written to the stream, so its position must go back to the start before
    // the length is read.
    messages->Seek(0, soFromBeginning);
    TReplyReader reader(*messages);
    int32_t length = 0;
    // A length past the bytes there counts as no message.
    if (reader.TryInt32(length) && length > 0 && !reader.TryBytes(length, message))
      message.clear();
  }
  if (message.empty()) RaiseCode(code);
  RaiseCodeFmt(code, format, "\r\n", message);
}

// Makes one entry for each parameter in the same order, which ReadOutputParams later relies on to
// match values by index.
void TnxStatementDataSet::BuildParamList(TnxSqlParamList& list) {
  list.clear();
  list.reserve(static_cast<size_t>(FParams.Count()));
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    const TParam& param = FParams.Items(i);
    TnxSqlParamDesc& desc = list.emplace_back();
    desc.Name = param.Name;
    desc.Kind = static_cast<uint8_t>(param.ParamType);
    int32_t size;
    switch (param.DataType) {
      case ftWideString:
        // Measured in UTF-16 units and not bytes: "abc" gives 3.
        size = param.IsNull() ? 0 : static_cast<int32_t>(param.Value().AsWideString().size());
        break;
      case ftLargeint: size = 8; break;
      case ftGuid: size = 16; break;
      default: size = param.GetDataSize();
    }
    TnxFieldType engineType{};
    int32_t length = 0;
    const bool known = TnxBaseVclFieldMapper::GetParamInfo(param.DataType, size, engineType, length);
    desc.FieldType = static_cast<uint8_t>(engineType);
    // Null is sent as an entry with empty Data. It is passed over before the type check, so a null
    // parameter of an unknown type is accepted.
    if (param.IsNull()) continue;
    // Without a converter the type would read as nxtBoolean: refuse.
    if (!known) RaiseCode(DBIERR_INVALIDPARAM);
    const Variant& value = param.Value();
    switch (engineType) {
      case nxtBlob:
      case nxtBlobGraphic:
        if (value.IsByteArray()) {
          const auto& bytes = value.BytesRef();
          // The size comes from the array's bounds, so 0 to 9 gives 10 bytes, and is capped below
          // at the bytes really held.
          const auto count = static_cast<size_t>(value.HighBound() - value.LowBound() + 1);
          desc.Data.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(
                                                             std::min(count, bytes.size())));
        } else {
          const std::string raw = value.AsString();
          // Text is cut to the parameter's data size; the inner maximum keeps a negative size from
          // becoming a huge unsigned one.
          const auto count =
              std::min(raw.size(), static_cast<size_t>(std::max(param.GetDataSize(), 0)));
          desc.Data.assign(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(count));
        }
        break;
      case nxtBCD:
        nxVariantToNativeBytes(nxtBCD, kParamCodePage, desc.Data, value, 4, 16);
        break;
      default:
        nxVariantToNativeBytes(desc.FieldType, kParamCodePage, desc.Data, value, 0, 0);
    }
  }
}

void TnxStatementDataSet::ReadOutputParams(const TnxSqlParamList& list) {
  // Count and kinds are compared for the whole list before the first value is stored, so a
  // mismatch leaves the parameters as they were.
  if (static_cast<int32_t>(list.size()) != FParams.Count()) RaiseCode(DBIERR_INVALIDPARAM);
  for (int32_t i = 0; i < FParams.Count(); ++i)
    if (list[static_cast<size_t>(i)].Kind != static_cast<uint8_t>(FParams.Items(i).ParamType))
      RaiseCode(DBIERR_INVALIDPARAM);
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    TParam& param = FParams.Items(i);
    if (!IsOutputKind(param.ParamType)) continue;
    const TnxSqlParamDesc& desc = list[static_cast<size_t>(i)];
    // Empty Data means null here, as it does on the way in.
    if (desc.Data.empty()) {
      param.Clear();
      continue;
    }
    Variant value;
    nxNativeToVariant(desc.FieldType, kParamCodePage, 0, 0, desc.Data.data(), desc.Data.size(),
                      value);
    param.SetValue(value);
  }
}

void TnxStatementDataSet::RefreshParams() {
  if (!Active()) return;
  DisableControls();
  // Its destructor enables the controls again even if Close or Open throws.
  struct TEnable {
    TDataSet& Self;
    ~TEnable() { Self.EnableControls(); }
  } enable{*this};
  TDataSet* master = FDataLink->DataSet();
  // A master in key entry holds search values and not a record, so the detail keeps its present
  // rows.
  if (FDataLink->Active() && master && master->State() != dsSetKey) {
    Close();
    Open();
  }
}

void TnxStatementDataSet::PSSetParams(const TParams& params) {
  // An empty list keeps the present parameters. The dataset is closed either way, so the next open
  // runs the statement anew.
  if (params.Count() > 0) FParams.Assign(params);
  Close();
  PSReset();
}

bool TnxStatementDataSet::ParamDataStored(const TnxStatementDataSet* ancestor) const {
  // With an ancestor, parameters are stored only where they differ from it; without one, as soon
  // as there are any.
  if (ancestor) return !FParams.IsEqual(ancestor->FParams);
  return FParams.Count() > 0;
}

void TnxStatementDataSet::WriteParamData(TnxWriter& writer) const {
  // Each parameter is a list of named properties, and a final list end closes the collection. Size
  // is left out when 0 and Value when null; the reader's fresh parameter then keeps its defaults.
  writer.WriteValue(vaCollection);
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    const TParam& param = FParams.Items(i);
    writer.WriteListBegin();
    WritePropName(writer, "DataType");
    writer.WriteIdent(kFieldTypeNames[param.DataType]);
    WritePropName(writer, "Name");
    writer.WriteString(param.Name);
    WritePropName(writer, "ParamType");
    writer.WriteIdent(kParamTypeNames[param.ParamType]);
    if (param.Size != 0) {
      WritePropName(writer, "Size");
      writer.WriteInteger(param.Size);
    }
    if (!param.IsNull()) {
      WritePropName(writer, "Value");
      WriteVariantValue(writer, param.Value());
    }
    writer.WriteListEnd();
  }
  writer.WriteListEnd();
}

void TnxStatementDataSet::ReadParamData(TnxReader& reader) {
  if (reader.ReadValue() != vaCollection) throw EReadError(SInvalidPropertyValue);
  // Filled apart from FParams and assigned only after the closing list end, so a damaged stream
  // leaves the present parameters unchanged.
  TParams params;
  while (!reader.EndOfList()) {
    // An item may carry its order first.
    if (const TValueType t = reader.NextValue(); t == vaInt8 || t == vaInt16 || t == vaInt32)
      reader.ReadInteger();
    reader.ReadListBegin();
    TParam& param = params.CreateParam(ftUnknown, "", ptUnknown);
    while (!reader.EndOfList()) {
      const std::string prop = ReadPropName(reader);
      if (SameFieldName(prop, "DataType")) {
        const int type = FindName(kFieldTypeNames, reader.ReadIdent());
        if (type < 0) throw EReadError(SInvalidPropertyValue);
        param.DataType = static_cast<TFieldType>(type);
      } else if (SameFieldName(prop, "Name")) {
        param.Name = reader.ReadString();
      } else if (SameFieldName(prop, "ParamType")) {
        const int type = FindName(kParamTypeNames, reader.ReadIdent());
        if (type < 0) throw EReadError(SInvalidPropertyValue);
        param.ParamType = static_cast<TParamType>(type);
      } else if (SameFieldName(prop, "Size")) {
        param.Size = reader.ReadInteger();
      } else if (SameFieldName(prop, "Value")) {
        const Variant value = ReadVariantValue(reader);
        if (value.IsNullOrEmpty())
          param.Clear();
        else
          param.SetValue(value);
      } else {
        // A property of another name is passed over with its value, so the reader stays at the
        // start of the next name.
        reader.SkipValue();
      }
    }
    reader.ReadListEnd();
  }
  reader.ReadListEnd();
  FParams = params;
}

// ------------------------------------------------------------------ query

TnxQuery::TnxQuery() {
  // Any change to the lines goes through SqlChanged, which keeps the processed text and the
  // parameters in step with them.
  FSQL.OnChange = [this](TStringList&) { SqlChanged(); };
}

void TnxQuery::SetSQL(const TStringList& value) {
  // The same text changes nothing, so a prepared statement and an open cursor survive the
  // assignment.
  if (FSQL.Text() == value.Text()) return;
  CursorComponent().Close();
  Unprepare();
  FSQL.Assign(value);
}

void TnxQuery::SetSQLText(std::string_view text) {
  TStringList lines;
  lines.SetText(text);
  SetSQL(lines);
}

void TnxQuery::EndLoading() {
  if (!FLoading) return;
  FLoading = false;
  Loaded();
}

void TnxQuery::SqlChanged() {
  const std::u16string text = AnsiToWide(FSQL.Text());
  if (FLoading) {
    // While loading, only the processed text is made; rebuilding the list here could replace
    // parameters that are being loaded too.
    ParseParams(text, false, nullptr, FProcessedText);
  } else {
    Close();
    CursorComponent().Close();
    Unprepare();
    if (FParamCheck) {
      TParams fresh;
      ParseParams(text, true, &fresh, FProcessedText);
      // Values already set are carried from the old list into the new one before it takes over, so
      // editing the SQL need not lose them.
      fresh.AssignValues(Params());
      Params() = fresh;
    } else {
      // Without the check the text goes to the engine as written, colons included, and the
      // parameter list is left alone.
      FProcessedText = text;
    }
    DataEvent(dePropertyChange, 0);
  }
  // The statement ends at the first null character, whichever branch produced the text.
  if (const size_t zero = FProcessedText.find(u'\0'); zero != std::u16string::npos)
    FProcessedText.resize(zero);
}

uint8_t TnxQuery::GetStatementText(std::u16string& text) {
  text = FProcessedText;
  return 0;
}

std::string TnxQuery::PSGetTableName() { return GetTableNameFromSQL(FSQL.Text()); }

std::unique_ptr<TIndexDef> TnxQuery::PSGetDefaultOrder() {
  // An order found through the inherited answer wins; only without one is it derived from the
  // ORDER BY of the SQL text.
  if (auto order = TnxStatementDataSet::PSGetDefaultOrder()) return order;
  return GetIndexForOrderBy(FSQL.Text(), *this);
}

void TnxQuery::PSSetCommandText(std::string_view text) {
  // Empty text is ignored, so the present statement stays.
  if (!text.empty()) SetSQLText(text);
}

// ---------------------------------------------------------- registration

void nxRegisterDatasetClasses() { nxRegisterClass<TnxQuery>(); }

void nxUnregisterDatasetClasses() noexcept { nxUnregisterClass<TnxQuery>(); }

}  // namespace nx
