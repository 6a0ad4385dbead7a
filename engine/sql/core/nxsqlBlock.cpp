/*
 * Runs a parsed SQL script: an ordered list of statements with its parameters, log, options and
 * transaction rules. Bind declares the variables and prepares the statements, then Execute applies
 * options and the timeout, checks data definition against open transactions and runs the
 * statements in turn. Nested blocks and loop passes share RunStatements, which steps through the
 * context's innermost scope. Statement nodes reach parameter values by walking up to the script
 * that owns them. The proxy's explicit-transaction flag is the state shared by these paths, and it
 * decides who still has to roll back.
 */
#include "nxsqlBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Classes.h"
#include "DateTime.h"
#include "IcuCodePages.h"
#include "nxllBdeStrings.h"
#include "nxllComponent.h"
#include "nxllStreams.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMStatements.h"
#include "nxsrServerEngine.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

std::string Narrow(std::u16string_view text) { return WideToAnsi(text, 0); }

// Rolls back the explicit transaction while it is still flagged, clears
// the flag and keeps the exception in flight: a failed rollback must not
// hide the failure that caused it.
void EndExplicitTransactionAfterFailure(TnxSqlDatabaseProxy& proxy) noexcept {
  if (!proxy.InExplicitTransaction()) return;
  // Cleared before the rollback, so a second call during the same failure returns at once, even if
  // the rollback throws.
  proxy.SetInExplicitTransaction(false);
  try {
    proxy.RollbackTransaction();
  } catch (...) {
  }
}

bool IsClass(const TnxSqlNode& node, std::string_view name) { return node.ClassName() == name; }

// An option's value as written: a quoted token reads as the literal it is,
// 'it''s' as it's (the bare unquoted text would keep the doubled quote).
std::string OptionValue(PTokenEntry token) {
  const std::string text = TokenTextA(token);
  // Text without the same quote at both ends is returned unchanged. The length test keeps a lone
  // quote from counting as both its own opening and closing.
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
      text.back() != text.front())
    return text;
  const char quote = text.front();
  std::string value;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    value += text[i];
    // For 'it''s' the quote at index 3 is copied and the one at index 4 skipped, giving it's. The
    // bound i + 2 keeps the closing quote from being taken as the second half of a pair.
    if (text[i] == quote && i + 2 < text.size() && text[i + 1] == quote) ++i;
  }
  return value;
}

}  // namespace

// ------------------------------------------------------- root parameters

TnxSqlBlock* TnxSqlRootNode::GetOwnerBlock() const {
  // The walk starts at this node itself, so a node that is a block finds itself, and a nested one
  // finds the nearest block above it. A node not yet under a block gets nullptr, which the
  // parameter methods below must handle.
  for (TnxSqlNode* node = const_cast<TnxSqlRootNode*>(this); node; node = node->Parent())
    if (TnxSqlBlock* block = node->AsBlock()) return block;
  return nullptr;
}

int32_t TnxSqlRootNode::GetParamCount() const {
  const TnxSqlBlock* block = GetOwnerBlock();
  return block ? block->ParamCount() : 0;
}

void TnxSqlRootNode::CountParam() {
  if (TnxSqlBlock* block = GetOwnerBlock()) block->CountParam();
}

// Gives nullptr alike for no owning block, no values set yet and no entry at the index. The
// pointer leads into the block's own list, so it is good only while that entry lives.
const Variant* TnxSqlRootNode::GetParamValue(int32_t index) const {
  const TnxSqlBlock* block = GetOwnerBlock();
  const TnxVariantList* values = block ? block->ParamValues() : nullptr;
  const TVariantListEntry* entry = values ? values->GetEntry(index) : nullptr;
  return entry ? &entry->Value : nullptr;
}

const TnxLocaleDescriptor* TnxSqlRootNode::GetParamLocale(int32_t index) const {
  const TnxSqlBlock* block = GetOwnerBlock();
  const TnxVariantList* values = block ? block->ParamValues() : nullptr;
  // Values not set yet mean no locale, but once a list exists a failing lookup raises its code
  // instead of returning nullptr.
  if (!values) return nullptr;
  const TnxLocaleDescriptor* locale = nullptr;
  Variant value;
  if (const TnxResult code = values->GetValueAndLocale(index, locale, value))
    throw EnxSqlException::CreateByCode(code);
  return locale;
}

TnxFieldType TnxSqlRootNode::GetParamDataType(int32_t index) const {
  const TnxSqlBlock* block = GetOwnerBlock();
  const TnxVariantList* values = block ? block->ParamValues() : nullptr;
  // A type has no neutral answer, so unlike the value and the locale, a missing list raises here.
  if (!values) throw Exception("Parameter value not yet available");
  return values->GetDataType(index);
}

// ------------------------------------------------------- statement block

TnxSqlStatementBlock::~TnxSqlStatementBlock() { Clear(); }

// Takes ownership; a null statement is ignored. The parent is set to this block because parameter
// lookup and similar walks go up through Parent().
void TnxSqlStatementBlock::AddStatement(std::unique_ptr<TnxSqlRootNode> statement) {
  if (!statement) return;
  if (statement->Parent() != this) statement->Reparent(this);
  FStatements.push_back(std::move(statement));
}

void TnxSqlStatementBlock::Clear() noexcept {
  // Last first, as they were made.
  while (!FStatements.empty()) FStatements.pop_back();
}

void TnxSqlStatementBlock::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlStatementBlock>(source);
  // The old statements are destroyed before the copies are made, and each clone gets this block as
  // its parent.
  Clear();
  for (const auto& statement : other.FStatements)
    FStatements.emplace_back(static_cast<TnxSqlRootNode*>(statement->Clone(this).release()));
}

bool TnxSqlStatementBlock::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlStatementBlock>(other);
  if (!o || o->FStatements.size() != FStatements.size()) return false;
  // Order counts: the same statements in another sequence compare as different.
  for (size_t i = 0; i < FStatements.size(); ++i)
    if (!FStatements[i]->Equals(o->FStatements[i].get())) return false;
  return true;
}

void TnxSqlStatementBlock::Prepare(bool initial, TnxSqlContext* context) {
  for (const auto& statement : FStatements) {
    // Checked before each statement, so a long script can time out between two of them.
    nxCheckStartedOperationTimeout();
    statement->Prepare(initial, context);
  }
}

bool TnxSqlStatementBlock::ReferencesTable(std::string_view tableName) {
  for (const auto& statement : FStatements)
    if (statement->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlStatementBlock::ReferencesColumn(std::string_view tableName,
                                            std::string_view columnName) {
  for (const auto& statement : FStatements)
    if (statement->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

// Stops at the first statement that reports a change, so later ones may not have been tried yet. A
// caller must repeat the call until it returns false.
bool TnxSqlStatementBlock::Simplify() {
  for (const auto& statement : FStatements)
    if (statement->Simplify()) return true;
  return false;
}

void TnxSqlStatementBlock::Unprepare() {
  for (const auto& statement : FStatements) statement->Unprepare();
}

std::u16string TnxSqlStatementBlock::StatementsText(std::u16string_view separator) const {
  std::u16string text;
  for (const auto& statement : FStatements) {
    text += statement->GetSqlText();
    // The separator also follows the last statement: A and B with "; " give "A; B; ".
    text += separator;
  }
  return text;
}

std::u16string TnxSqlStatementBlock::GetSqlText() const { return StatementsText(u"; "); }

void TnxSqlStatementBlock::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                     bool enterQueries) {
  // The block is reported before its statements, so a callback sees parents ahead of their
  // children.
  callback(userData, this, data);
  for (const auto& statement : FStatements)
    statement->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlStatementBlock::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i) FStatements.push_back(reader.ReadNodeOf<TnxSqlRootNode>(this));
  // Read after the statements, in the order SaveToStream writes them; changing one side alone
  // would misread the stream.
  Atomic = reader.ReadBoolean();
}

void TnxSqlStatementBlock::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(int32_t(FStatements.size()));
  for (const auto& statement : FStatements) writer.WriteNode(*statement);
  writer.WriteBoolean(Atomic);
}

// The statements in the innermost scope, each at its own time when Stamp
// is set, until one fails or BREAK, CONTINUE or RETURN ends the scope.
inline TnxResult TnxSqlStatementBlock::RunStatements(TnxSqlContext* context, bool stamp,
                                                     bool& live, TnxAbstractCursor*& cursor,
                                                     int32_t& rowsRead, int32_t& rowsAffected) {
  TnxResult result = 0;
  // StepScope and GetScopePosition work on the scope the caller has opened, so the count must be
  // set before the first step.
  context->SetScopeStatementCount(int32_t(FStatements.size()));
  context->RowsAffected = 0;
  context->RowsRead = 0;
  while (context->StepScope()) {
    nxCheckOperationTimeout();
    // Zeroed for each statement, so the counts left at the end are those of the last one run, not
    // a sum over the block.
    rowsRead = 0;
    rowsAffected = 0;
    if (stamp) context->StampTime();
    result = FStatements[size_t(context->GetScopePosition())]->Execute(context, live, cursor,
                                                                        rowsRead, rowsAffected);
    // Published before the failure test, so the context holds the counts of a failing statement
    // too.
    context->RowsAffected = rowsAffected;
    context->RowsRead = rowsRead;
    if (result != 0) break;
  }
  return result;
}

namespace {

// A block (or a loop's pass) that began a transaction must end it itself.
[[noreturn]] void RaiseTransactionLeftOpen() {
  throw Exception(
      "A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled "
      "back");
}

}  // namespace

// Runs the block in a scope of its own, and in a transaction of its own when it is ATOMIC. A
// failure comes back either as a code or as an exception, and both ways roll back a transaction
// begun here if it is still flagged.
TnxResult TnxSqlStatementBlock::Execute(TnxSqlContext* context, bool& live,
                                        TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                        int32_t& rowsAffected) {
  cursor = nullptr;
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  // Asked before any scope is opened here, since afterwards the context would always have one.
  const bool outermost = !context->HasScope();
  // Remembered so that the check at the end blames the block only for a transaction that was not
  // open when it was entered.
  const bool hadTransaction = proxy && proxy->InExplicitTransaction();
  std::optional<TnxSqlScopeGuard> scope;
  if (outermost) scope.emplace(*context, nxSqlScopeRoutine);

  bool ownsTransaction = false;
  if (Atomic && proxy) {
    if (proxy->InExplicitTransaction())
      throw Exception(
          "Error on ATOMIC request. Explicit transaction already in progress - nested "
          "transactions are not supported");
    // Nested starts inside the block only count levels.
    if (const TnxResult code = proxy->TryStartTransaction(false, true)) return code;
    // The flag is set only once the start has succeeded. Statements inside that end the
    // transaction clear it, and the code after the run relies on that.
    proxy->SetInExplicitTransaction(true);
    ownsTransaction = true;
  }
  // A nested block opens its scope only after the transaction has started, so the early return and
  // the throw above happen without one.
  if (!outermost) scope.emplace(*context, nxSqlScopeBlock);

  TnxResult result = 0;
  try {
    result = RunStatements(context, !outermost, live, cursor, rowsRead, rowsAffected);
    // The scope closes before the commit or rollback, so the block's scope is gone when the
    // transaction ends.
    scope.reset();
    if (ownsTransaction) {
      // Cleared first: a commit that fails is rolled back below, once.
      ownsTransaction = false;
      if (result != 0 || !proxy->InExplicitTransaction()) {
        // A failing statement ended the transaction already (or ends it
        // now); committing would answer "no transaction" over its code.
        EndExplicitTransactionAfterFailure(*proxy);
      } else {
        try {
          proxy->CommitTransaction();
        } catch (...) {
          EndExplicitTransactionAfterFailure(*proxy);
          throw;
        }
        // Cleared only after a successful commit; while the commit can still fail, the flag must
        // stand or the rollback in the handler would do nothing.
        proxy->SetInExplicitTransaction(false);
      }
    }
  } catch (...) {
    scope.reset();
    // Ended once: a transaction already ended inside is not touched again.
    if (ownsTransaction) EndExplicitTransactionAfterFailure(*proxy);
    throw;
  }
  // Only nested blocks are held to this. With ATOMIC the flag is already cleared here, so the test
  // catches a transaction begun by a statement inside the block and left open.
  if (!outermost && !hadTransaction && proxy && proxy->InExplicitTransaction())
    RaiseTransactionLeftOpen();
  return result;
}

// Runs one pass of a loop's body. The loop learns through ended whether to stop; after an
// exception ended is not set.
TnxResult TnxSqlStatementBlock::ExecutePass(TnxSqlContext* context, bool& ended, bool& live,
                                            TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                            int32_t& rowsAffected) {
  cursor = nullptr;
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  const bool hadTransaction = proxy && proxy->InExplicitTransaction();
  TnxResult result;
  {
    // BREAK ends this scope as it would end the loop's, CONTINUE stops its
    // statements without ending it: one scope serves the pass and its
    // statements.
    TnxSqlScopeGuard scope(*context, nxSqlScopeLoop);
    result = RunStatements(context, true, live, cursor, rowsRead, rowsAffected);
    // Read while the scope is still open, because the guard closes it at the end of this inner
    // block.
    ended = context->IsScopeExiting();
  }
  if (!hadTransaction && proxy && proxy->InExplicitTransaction())
    RaiseTransactionLeftOpen();
  return result;
}

// ---------------------------------------------------------------- script

TnxSqlBlock::~TnxSqlBlock() = default;

void TnxSqlBlock::Bind(TnxSqlDatabaseProxy* proxy, const TnxLocaleDescriptor* locale) {
  // This context serves preparation only and dies with the call, so prepared statements must not
  // hold on to it.
  TnxSqlContext context(locale, Now());
  // Variables are known before any statement is prepared.
  context.DeclareSortedVariables(VariableLayout());
  SetDatabaseProxy(proxy);
  Prepare(true, &context);
}

const TnxSqlContext::TLayout& TnxSqlBlock::VariableLayout() {
  // Built on first use and then shared by later calls, so declarations added to the script
  // afterwards would not show up. The list is sorted before it is stored, as
  // DeclareSortedVariables expects.
  if (!FVariableLayout) {
    std::vector<TnxSqlContext::TDeclaration> declarations = nxSqlGatherDeclarations(*this);
    TnxSqlContext::SortDeclarations(declarations);
    FVariableLayout =
        declarations.empty()
            ? TnxSqlContext::NoVariables()
            : std::make_shared<const std::vector<TnxSqlContext::TDeclaration>>(
                  std::move(declarations));
  }
  return FVariableLayout;
}

std::u16string TnxSqlBlock::GetSqlText() const { return StatementsText(u";"); }

TnxSqlRootNode& TnxSqlBlock::OnlyStatement() const {
  // An empty script and one with two statements both raise, so the filter calls that come through
  // here work on exactly one.
  if (Statements().size() != 1) throw Exception("Stand-alone SQL statement expected");
  return *Statements()[0];
}

bool TnxSqlBlock::CanBeFilter() const {
  return Statements().size() == 1 && Statements()[0]->CanBeFilter();
}

void TnxSqlBlock::PrepareFilter(TnxSqlContext* context) {
  // Unlike evaluation this does not raise on an empty script; it does nothing. Callers are
  // expected to have asked CanBeFilter first.
  if (!Statements().empty()) Statements()[0]->PrepareFilter(context);
}

TnxSqlTruth TnxSqlBlock::EvaluateFilter(TnxSqlContext* context) {
  return OnlyStatement().EvaluateFilter(context);
}

void TnxSqlBlock::GetFilterValue(TnxSqlContext* context, Variant& value) {
  OnlyStatement().GetFilterValue(context, value);
}

// Unlike the plain block's version, this repeats each statement until it reports no further
// change, then goes on to the next. The result tells whether anything changed in the whole script.
bool TnxSqlBlock::Simplify() {
  bool changed = false;
  int32_t counter = 0;
  for (const auto& statement : Statements()) {
    // Statements that answer false here are left in their written form.
    if (!statement->DirectiveS()) continue;
    AddVerboseLogLine("");
    if (Logging()) AddVerboseLogLine("Simplifying: " + Narrow(statement->GetSqlText()) + ";");
    bool statementChanged = false;
    nxCheckStartedOperationTimeout();
    // Ends only when a pass changes nothing, so two rewrites that undo each other would loop until
    // the timeout check stops them.
    while (statement->Simplify()) {
      nxCheckStartedOperationTimeout();
      // Counts over the whole script: after two passes on the first statement, the next one's log
      // begins at loop 3.
      ++counter;
      statementChanged = true;
      if (Logging()) {
        AddVerboseLogLine("Simplification Loop " + std::to_string(counter));
        AddVerboseLogLine("New form:" + Narrow(statement->GetSqlText()) + ";");
        AddVerboseLogLine("");
      }
    }
    if (statementChanged) {
      changed = true;
    } else {
      AddVerboseLogLine("  no change");
      AddVerboseLogLine("");
    }
  }
  AddVerboseLogLine("");
  return changed;
}

// --- parameters

bool nxSqlUnpackParamEnvelope(const Variant& bytes, Variant& value, TnxFieldType& fieldType) {
  if (!bytes.IsByteArray()) return false;
  const std::vector<uint8_t>& data = bytes.BytesRef();
  // The marker's five characters follow two leading bytes, so 2 + 5 = 7 bytes are the least that
  // can be compared. Shorter data is not an envelope and leaves value and fieldType untouched.
  if (data.size() < 7 || std::memcmp(data.data() + 2, "nxenv", 5) != 0) return false;
  TnxStaticMemoryStream stream(static_cast<const void*>(data.data()), int64_t(data.size()));
  TnxReader reader(stream);
  reader.ReadString();  // the marker
  const int32_t type = reader.ReadInteger();
  // Checked before the cast, so a number outside the known field types raises instead of becoming
  // an invalid enum value.
  if (type < 0 || type > int32_t(nxtLastFieldType))
    throw EnxSqlException::CreateByCode(nxeIncompatibleStream);
  fieldType = TnxFieldType(type);
  if (fieldType != nxtShortString) {
    value = bytes;  // other enclosed types keep the envelope's bytes
    return true;
  }
  const int32_t length = reader.ReadInteger();
  if (length <= 0) {
    value = Variant();  // unassigned, not NULL
    return true;
  }
  // The length comes from the client: no allocation before the bytes are
  // known to be there.
  if (length > reader.BytesLeft()) throw EReadError(SReadError);
  std::string text(size_t(length), '\0');
  reader.Read(text.data(), length);
  value = Variant(std::move(text));
  return true;
}

void TnxSqlBlock::SetParam(int32_t index, Variant value, uint8_t,
                           const TnxLocaleDescriptor* locale, TnxFieldType fieldType) {
  if (FParamCount == 0) throw Exception("Error: Attempt to set parameter on non-parameterized query");
  if (index < 0 || index >= FParamCount)
    throw Exception(Format("Error: Parameter index %d is outside the query's %d parameters",
                           index, FParamCount));
  // Made with the first value and sized for all parameters, so the getters treat a missing list as
  // no values yet.
  if (!FParamValues) FParamValues = std::make_unique<TnxTypedVariantList>(FParamCount);
  // Only a BLOB's envelope needs a value of its own; any other is stored
  // as it came, without a copy in between.
  if (fieldType != nxtBlob) {
    FParamValues->SetTypedValue(index, std::move(value), 0, fieldType, locale);
    return;
  }
  // The copy stays as the value when the bytes are no envelope. It must also be a separate object,
  // because the unpacking writes to it while still reading the bytes of value.
  Variant stored = value;
  nxSqlUnpackParamEnvelope(value, stored, fieldType);
  // The type may have changed by now: an envelope around a short string is stored with that type,
  // plain bytes remain a BLOB.
  FParamValues->SetTypedValue(index, std::move(stored), 0, fieldType, locale);
}

// Overwrites an existing entry without building a new Variant. False means the caller must go
// through SetParam, which makes the list on first use and unpacks BLOB envelopes.
bool TnxSqlBlock::SetParamInPlace(int32_t index, uint8_t fieldType, uint16_t codePage,
                                  const void* data, size_t size) {
  if (index < 0 || index >= FParamCount || !FParamValues || (fieldType & 0x7F) == nxtBlob)
    return false;
  TVariantListEntry* const entry = FParamValues->GetEntry(index);
  if (!entry || !nxNativeToVariantInPlace(fieldType, codePage, data, size, entry->Value))
    return false;
  entry->Size = 0;
  entry->DataType = TnxFieldType(fieldType);
  // Drops the locale of an earlier SetParam, which would otherwise stay attached to the new value.
  entry->Locale = nullptr;
  return true;
}

void TnxSqlBlock::GetParam(int32_t index, Variant& value) const {
  if (FParamCount == 0 || !FParamValues)
    throw Exception("Error: Attempt to get parameter on non-parameterized query");
  if (const TnxResult code = FParamValues->GetValue(index, value))
    throw EnxSqlException::CreateByCode(code);
}

// --- log

void TnxSqlBlock::SetLogging(bool on) {
  // Switching on twice keeps the lines gathered so far. Switching off discards them, so they must
  // be fetched first.
  if (on == Logging()) return;
  if (!on) {
    FLogLines.reset();
    return;
  }
  FLogLines = std::make_unique<std::vector<std::string>>();
  char version[64];
  std::snprintf(version, sizeof version, "Engine version: %5.4f %s",
                double(nxVersionNumber) / 10000.0, nxVersionBuild);
  FLogLines->push_back(version);
}

void TnxSqlBlock::SetVerbose(bool on) {
  if (on == FVerbose) return;
  FVerbose = on;
  if (on) {
    // Verbose lines need a log to go to, so it is switched on as well. Turning verbose off again
    // leaves the log running.
    SetLogging(true);
    AddLogLine("Verbose=ON");
  }
}

void TnxSqlBlock::AddLogLine(std::string_view text) {
  if (!FLogLines) return;
  if (text.empty())
    FLogLines->push_back(" ");
  else
    FLogLines->push_back(std::string(size_t(FLogIndent) * 2, ' ') + std::string(text));
}

void TnxSqlBlock::AddVerboseLogLine(std::string_view text) {
  if (FVerbose) AddLogLine(text);
}

std::vector<std::string> TnxSqlBlock::LogLines() const {
  return FLogLines ? *FLogLines : std::vector<std::string>();
}

// Moves lines [from, to) up to stand before line at, keeping the order within both groups. With A
// B C D, from 2, to 4 and at 0 give C D A B. A target not above the range, an empty range or one
// past the end changes nothing.
void TnxSqlBlock::MoveLogLines(size_t from, size_t to, size_t at) {
  if (!FLogLines || at >= from || from >= to || to > FLogLines->size()) return;
  const auto begin = FLogLines->begin();
  std::rotate(begin + std::ptrdiff_t(at), begin + std::ptrdiff_t(from), begin + std::ptrdiff_t(to));
}

// --- options

void TnxSqlBlock::AddCustomSwitch(PTokenEntry owner, PTokenEntry option, PTokenEntry value) {
  FSwitches.push_back(TnxSqlCustomSwitch{owner, option, value});
}

TnxExtendableServerObject* TnxSqlBlock::FindOptionOwner(std::string_view name) const {
  if (!FOwningStatement) return nullptr;
  const auto is = [name](std::string_view text) {
    return TStringList::CompareOrdinal(name, text, false) == 0;
  };
  if (is("statement")) return FOwningStatement;
  // Only "statement" can be answered without a database; the other owners are reached through it.
  TnxAbstractDatabase* database = FOwningStatement->Database();
  if (!database) return nullptr;
  if (is("database")) return database;
  if (is("transcontext")) return database->TransContext();
  if (is("session")) return database->Session();
  return nullptr;
}

void TnxSqlBlock::ApplyOptions() {
  // Applied in written order. An unknown owner raises at its turn, and the options before it stay
  // applied.
  for (const TnxSqlCustomSwitch& option : FSwitches) {
    const std::string ownerName = TokenTextA(option.Owner);
    TnxExtendableServerObject* owner = FindOptionOwner(ownerName);
    if (!owner)
      throw EnxSqlException::CreateByCodeFmt(DBIERR_OBJNOTFOUND,
                                             "\"%s\" is not a valid option owner", ownerName);
    const std::string name = TokenTextA(option.Option);
    // An option without a value is removed from its owner, not set to an empty text.
    if (option.Value)
      owner->DoSetOption(name, OptionValue(option.Value));
    else
      owner->DoRemoveOption(name);
  }
}

// --- running

bool TnxSqlBlock::AutoCommitOnDDL() {
  if (!FOwningStatement) return false;
  // The text is judged again only when Refresh reports a change; otherwise the last answer stands.
  // A failed read or an empty text means off, "0" means off and "1" means on.
  if (FAutoCommitOnDdl.Refresh(*FOwningStatement, "AUTOCOMMITONDDL")) {
    const std::string& value = FAutoCommitOnDdl.Value;
    FAutoCommit = FAutoCommitOnDdl.Code == 0 && !value.empty() && value[0] != '0';
  }
  return FAutoCommit;
}

int32_t TnxSqlBlock::InitialNesting() const {
  const TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  // An open transaction counts as one level, however deeply it is nested.
  return proxy && proxy->TransContext().Transaction() ? 1 : 0;
}

TnxResult TnxSqlBlock::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                               int32_t& rowsAffected, int32_t& rowsRead) {
  if (!FSwitches.empty()) ApplyOptions();
  if (FTimeoutToken) {
    const int32_t timeout = TokenIntValue(FTimeoutToken);
    // A negative value starts no timeout, while 0 is passed on like any other number.
    if (timeout >= 0) nxStartOperationTimeout(uint32_t(timeout), true);
  }
  cursor = nullptr;
  context->RowsAffected = 0;
  context->RowsRead = 0;

  const auto nestingStep = [](const TnxSqlRootNode& statement) {
    if (IsClass(statement, "TnxSqlBeginTransaction")) return 1;
    if (IsClass(statement, "TnxSqlCommitTransaction") ||
        IsClass(statement, "TnxSqlRollbackTransaction"))
      return -1;
    return 0;
  };
  // Only data definition can be refused or committed here: a script
  // without any needs neither the transaction's state, nor each
  // statement's class, nor the option that commits before it.
  const auto& all = Statements();
  const bool anyDdl = std::any_of(all.begin(), all.end(),
                                  [](const auto& statement) { return statement->IsDDL(); });
  const bool autoCommit = anyDdl && AutoCommitOnDDL();
  if (!autoCommit && anyDdl) {
    // The whole script is checked before its first statement runs. From nesting 0, BEGIN
    // TRANSACTION makes it 1 and a following CREATE TABLE is refused; with COMMIT in between it is
    // 0 again and passes. The throw lies outside the try below, so a transaction already open is
    // left as it is.
    int32_t nesting = InitialNesting();
    for (const auto& statement : Statements()) {
      const int32_t step = nestingStep(*statement);
      nesting += step;
      if (step == 0 && statement->IsDDL() && nesting > 0)
        throw Exception("DDL statements cannot execute while a transaction is active");
    }
  }

  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  TnxResult result = 0;
  const TnxSqlRootNode* running = nullptr;
  try {
    // Counted afresh during the run, since with autocommit the check above was skipped.
    int32_t nesting = autoCommit ? InitialNesting() : 0;
    const auto& statements = Statements();
    for (size_t i = 0; i < statements.size(); ++i) {
      TnxSqlRootNode& statement = *statements[i];
      running = &statement;
      nxCheckOperationTimeout();
      bool restart = false;
      if (autoCommit) {
        const int32_t step = nestingStep(statement);
        nesting += step;
        if (step == 0 && statement.IsDDL() && nesting > 0 && proxy) {
          // Commits the work so far so that the data definition runs outside the transaction. The
          // nesting is not lowered, because a new transaction takes its place after the statement.
          proxy->CommitTransaction();
          restart = true;
        }
      }
      // Earlier statements may rest on what this one is about to change, so they give up their
      // preparation first, nearest one first: at i = 2, statement 1 and then 0.
      if (statement.InvalidatesEarlierStatements())
        for (size_t j = i; j-- > 0;) statements[j]->Unprepare();
      rowsRead = 0;
      rowsAffected = 0;
      int64_t started = 0;
      if (Logging()) {
        AddLogLine(std::string(62, '='));
        AddLogLine("Executing " + Narrow(statement.GetSqlText()) + ";");
        started = nxEngineClock().NowMs();
      }
      // Stamped for each statement, so a later one does not see the time at which the script
      // began.
      context->StampStatementTime();
      result = statement.Execute(context, live, cursor, rowsRead, rowsAffected);
      context->RowsAffected = rowsAffected;
      context->RowsRead = rowsRead;
      if (Logging()) {
        AddLogLine(Format("Rows read:%d Affected:%d", rowsRead, rowsAffected));
        AddLogLine(Format("Elapsed time (ms):%d", int32_t(nxEngineClock().NowMs() - started)));
      }
      if (result != 0) {
        // A statement failing inside the user's transaction ends it, as
        // one that raises does.
        if (proxy && nestingStep(statement) == 0) EndExplicitTransactionAfterFailure(*proxy);
        break;
      }
      // Reached only after success, as a failing statement has left the loop above. It replaces
      // the transaction committed ahead of the data definition.
      if (restart) proxy->TryStartTransaction(false, false);
    }
  } catch (...) {
    if (proxy) {
      proxy->FreeTemporaryTables();
      // A refused nested START TRANSACTION or COMMIT leaves the user's
      // transaction as it was.
      if (!running || nestingStep(*running) == 0) EndExplicitTransactionAfterFailure(*proxy);
    }
    throw;
  }
  return result;
}

}  // namespace nx
