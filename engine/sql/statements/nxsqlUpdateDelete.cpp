/*
 * Carries out UPDATE and DELETE in two phases: it gathers the references of the qualifying rows,
 * then changes the rows one by one by reference. The shared base opens and checks the target
 * table, opens the transaction, builds the row list and commits; UPDATE and DELETE supply the
 * change of the rows, and UPDATE also binds and checks its SET items. Execute prepares on demand,
 * and DoUnprepare takes back the table, the bindings and the row builder together. FPrepared, the
 * target table proxy and the column list have to stay in step. The table may ask the statement to
 * let go through a close request, which is honoured while the statement is not in use.
 */
#include "nxsqlUpdateDelete.h"

#include <mutex>
#include <utility>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxllMemoryManager.h"
#include "nxllWideString.h"
#include "nxsdServerEngine.h"
#include "nxsqlCondExp.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlInsert.h"
#include "nxsqlOrderItems.h"
#include "nxsqlTableExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

std::u16string RefText(const TnxSqlTableRef* tableRef) {
  return tableRef ? tableRef->GetSqlText() : std::u16string();
}

std::u16string WhereText(const TnxSqlCondExp* condition) {
  return condition ? u" WHERE " + condition->GetSqlText() : std::u16string();
}

// EnumNodes callback that makes field references forget their field, so that they do not point
// into a table about to be closed. Nodes of other kinds are passed over.
void UnbindUpdateFieldRef(void*, TnxSqlNode* node, void*) {
  if (auto* ref = node->AsFieldRef()) ref->Unbind();
}

// The column's value in a new row: its default, NULL without one.
void DefaultValueOf(TnxSqlTableProxy& table, TnxSqlFieldProxy& field, Variant& value) {
  // The default is worked out in a scratch row put in place of the table's record buffer. The
  // buffer may hold the row an UPDATE is changing, and initializing it there would wipe that row's
  // values.
  std::vector<uint8_t> scratch(size_t(table.RecordLength()));
  uint8_t* const row = table.SetRecordBuffer(scratch.data());
  // The old buffer has to go back on both paths: scratch ends with this function, and the table
  // would be left pointing into freed memory.
  try {
    table.InitRecordBuffer();
    table.ApplyInsertDefaults();
    field.GetValue(nullptr, value);
  } catch (...) {
    table.SetRecordBuffer(row);
    throw;
  }
  table.SetRecordBuffer(row);
}

}  // namespace

// ------------------------------------------------------------- SET item

TnxSqlUpdateItem::~TnxSqlUpdateItem() = default;

TnxSqlSimpleExpression* TnxSqlUpdateItem::SetExpression(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  return nxSqlAdoptNode(FExpression, std::move(expression), this);
}

// Enters the column in the list of the statement at the root of the tree; under another kind of
// root it does nothing. PrepareTarget relies on one entry per item, in item order.
void TnxSqlUpdateItem::DefineColumn() {
  if (auto* owner = dynamic_cast<TnxSqlColumnListOwner*>(Root()))
    owner->Columns().Add(GetColumnName(), this, ColumnToken());
}

void TnxSqlUpdateItem::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlUpdateItem>(source);
  SetColumnName(other.GetColumnName());
  FDefault = other.FDefault;
  FExpression = nxSqlCloneNode(other.FExpression.get(), this);
}

bool TnxSqlUpdateItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlUpdateItem>(other);
  return item && nxSqlSameName(GetColumnName(), item->GetColumnName()) &&
         item->FDefault == FDefault && NodesEqual(FExpression.get(), item->FExpression.get());
}

// Name, DEFAULT flag, optional expression, in the order SaveToStream writes them. The token of the
// column name is not part of the stream.
void TnxSqlUpdateItem::LoadFromStream(TnxSqlPSMReader& reader) {
  SetColumnName(reader.ReadString());
  FDefault = reader.ReadBoolean();
  FExpression = reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this);
}

void TnxSqlUpdateItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetColumnName());
  writer.WriteBoolean(FDefault);
  writer.WriteOptionalNode(FExpression.get());
}

// An item has three forms: DEFAULT, an expression, or neither, which means NULL. A column Qty with
// neither prints as "Qty = NULL ", and ChangeRow stores NULL for it.
std::u16string TnxSqlUpdateItem::GetSqlText() const {
  std::u16string text = Wide(GetColumnName()) + u" = ";
  if (FDefault) return text + u"DEFAULT ";
  if (FExpression) return text + FExpression->GetSqlText();
  return text + u"NULL ";
}

void TnxSqlUpdateItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (FExpression) FExpression->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------ UPDATE and DELETE

TnxSqlRowChangeStatement::TnxSqlRowChangeStatement(TnxSqlNode* parent)
    : TnxSqlColumnListOwner(parent) {}

// Tears down in order of dependence: the row builder was given a raw pointer to the condition, and
// the condition's field references may be bound to the table of FTableRef. The DoUnprepare call
// names its class because the derived parts no longer exist here.
TnxSqlRowChangeStatement::~TnxSqlRowChangeStatement() {
  BeginDestruction();
  if (FPrepared) TnxSqlRowChangeStatement::DoUnprepare();
  FRowBuilder.reset();
  FCondition.reset();
  FTableRef.reset();
}

TnxSqlTableRef* TnxSqlRowChangeStatement::SetTableRef(std::unique_ptr<TnxSqlTableRef> tableRef) {
  return nxSqlAdoptNode(FTableRef, std::move(tableRef), this);
}

TnxSqlCondExp* TnxSqlRowChangeStatement::SetCondition(std::unique_ptr<TnxSqlCondExp> condition) {
  return nxSqlAdoptNode(FCondition, std::move(condition), this);
}

// Looks in the target table first, for an unqualified name or one qualified by the table's name or
// alias. A name not found there goes on to the base class, which also deals with raising. Before
// DoPrepare has set the target, the first step is skipped.
TnxSqlFieldProxy* TnxSqlRowChangeStatement::ResolveColumn(
    TnxSqlContext* context, bool inAggregate, std::string_view tableName,
    std::string_view columnName, std::string_view positionText, TnxSqlFieldRef* fieldRef,
    uint8_t level, bool& isOuter, bool raiseIfMissing) {
  TnxSqlTableProxy* const table = TargetTableProxy();
  if (table && FTableRef &&
      (tableName.empty() || FTableRef->MatchesTableName(tableName) ||
       nxSqlSameName(FTableRef->GetAlias(), tableName)))
    if (TnxSqlFieldProxy* field = table->FindField(columnName)) return field;
  return TnxSqlColumnListOwner::ResolveColumn(context, inAggregate, tableName, columnName,
                                              positionText, fieldRef, level, isOuter,
                                              raiseIfMissing);
}

// The initial pass does nothing; the table is opened on a later call, or by Execute when that
// finds the statement unprepared.
void TnxSqlRowChangeStatement::Prepare(bool initial, TnxSqlContext* context) {
  if (initial) return;
  TnxSqlUseBracket bracket(*this);
  DoPrepare(context);
}

// Starts from an unprepared state, so it can be repeated. FPrepared is set last: if a step on the
// way raises, the next Execute prepares again from the start.
void TnxSqlRowChangeStatement::DoPrepare(TnxSqlContext* context) {
  DoUnprepare();
  // Without a table reference there is no name to report, so the error carries a placeholder.
  if (!FTableRef) RaiseCannotOpenTable("UNNAMED");
  TnxSqlTableProxy* const table = FTableRef->OpenTable(context, FTableRef.get(), 1);
  if (!table) RaiseCannotOpenTable(FTableRef->GetReferenceName());
  // Rows changed in a computed table would be lost while reported.
  if (FTableRef->IsView() || table->IsVirtualTable() || table->ValuesReadOnly()) {
    // Closed before the raise, as the statement has not yet taken the table as its target.
    FTableRef->CloseTable();
    throw EnxSqlTableProxyException::CreateByCode(DBIERR_TABLEREADONLY);
  }
  // Has to come before PrepareTarget and the check of the condition, since ResolveColumn finds the
  // target's columns through this proxy.
  SetTargetTableProxy(table);
  // The table gets this object as an untyped pointer, and CloseRequested casts it back to the same
  // class. DoUnprepare withdraws the handler.
  table->SetCloseRequestHandler(&CloseRequested, this);
  PrepareTarget(context, *table);
  nxSqlConditionCheckBoolean(FCondition.get(), context);
  FPrepared = true;
}

namespace {

// The references of one run, in the room the thread kept from its last run
// (up to 8 MB), given back when the run ends.
struct TKeptReferencesTag;
using TKeptReferences = TnxKeptVector<TKeptReferencesTag, uint64_t, size_t(8) << 20>;

}  // namespace

// Returns 0, or the code of the step that failed. The use bracket covers the whole run, so a close
// request arriving meanwhile does not take the table away.
TnxResult TnxSqlRowChangeStatement::Execute(TnxSqlContext* context, bool& live,
                                            TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                            int32_t& rowsAffected) {
  TnxSqlUseBracket bracket(*this);
  // The outputs are reset before anything can fail, and the result of the statement before is
  // freed here.
  rowsAffected = 0;
  live = false;
  nxFreeServerObject(std::exchange(cursor, nullptr));
  // Needed on a first run without Prepare, and after a close request has unprepared the statement
  // between two runs.
  if (!FPrepared) DoPrepare(context);
  TnxSqlTableProxy& table = *TargetTableProxy();
  TnxSqlStatementTransaction transaction(*DatabaseProxy());
  // A failed start returns before a row is read or changed.
  if (const TnxResult code = transaction.Start(table)) return code;
  // UPDATE checks its assignments here, so a wrong one is reported even when no row qualifies.
  BeforeRows(context);

  // Phase 1: the references of the qualifying rows, on the last run's plan
  // where it serves (a key found, over the same table).
  TnxSqlBlock* const block = GetOwnerBlock();
  // The kept builder is used again if its plan allows it, the block is not logging, and it was
  // made for this same condition and this one table. Otherwise a new builder makes its plan from
  // the beginning.
  if (FRowBuilder && FRowBuilder->PlanServesFurtherRuns() && !(block && block->Logging()) &&
      FRowBuilder->Condition() == FCondition.get() && FRowBuilder->TableCount() == 1 &&
      FRowBuilder->Table(0) == &table) {
    FRowBuilder->ResetForNextRun();
  } else {
    FRowBuilder = std::make_unique<TnxSqlRowBuilder>(context, false, DirectiveB(),
                                                     FCondition.get(), block, DatabaseProxy(),
                                                     nullptr, nullptr);
    FRowBuilder->AddTable(&table);
    // A full-text search finds its rows through the index; it has no value
    // row by row.
    if (FCondition) FRowBuilder->ContainsPredicate = FCondition->GetContainsPredicate();
    FRowBuilder->ResetOutput();
  }
  FRowBuilder->OutputTable = nullptr;
  // The limit of 8 << 20 is 8388608 bytes, which is room for 1048576 references of 8 bytes each.
  TKeptReferences references;
  // Gathers all references before the first change, so that changed rows cannot qualify anew. With
  // SET a = a + 1 WHERE a < 10, a row with a = 5 ends at 6; changing rows during the search could
  // meet it again under its new value.
  FRowBuilder->BuildRows(context, DirectiveI(), rowsRead, &references.Items, nxSqlOuterJoinNone,
                         &TnxSqlRowBuilder::CollectReference);

  // Phase 2: each row again, locked, and changed.
  table.SetActiveIndex("");
  int32_t changed = 0;
  // Stops at the first row that fails. If the third of five rows fails, changed is 2, the
  // transaction is marked failed, and rowsAffected keeps the 0 set above.
  if (const TnxResult result = ChangeRows(context, table, references.Items, changed)) {
    transaction.Fail();
    return result;
  }
  transaction.Commit();
  // Reported after the commit, so the caller does not see a count for changes that were not kept.
  rowsAffected = changed;
  return 0;
}

bool TnxSqlRowChangeStatement::ReferencesTable(std::string_view tableName) {
  return (FTableRef && FTableRef->MatchesTableName(tableName)) ||
         (FCondition && FCondition->ReferencesTable(tableName));
}

bool TnxSqlRowChangeStatement::ReferencesColumn(std::string_view tableName,
                                                std::string_view columnName) {
  return (FTableRef && FTableRef->ReferencesColumn(tableName, columnName)) ||
         (FCondition && FCondition->ReferencesColumn(tableName, columnName));
}

bool TnxSqlRowChangeStatement::Simplify() { return FCondition && FCondition->Simplify(); }

void TnxSqlRowChangeStatement::Unprepare() {
  TnxSqlUseBracket bracket(*this);
  DoUnprepare();
}

// Undoes DoPrepare and also works on a statement that is not prepared, as DoPrepare itself calls
// it first. UPDATE clears its SET items and then comes here.
void TnxSqlRowChangeStatement::DoUnprepare() {
  // The handler is withdrawn first, while the proxy is still known, so that closing the table
  // below cannot call back into this statement.
  if (TnxSqlTableProxy* table = TargetTableProxy()) table->SetCloseRequestHandler(nullptr, nullptr);
  SetTargetTableProxy(nullptr);
  if (FTableRef) FTableRef->CloseTable();
  if (FCondition) FCondition->EnumNodes(&UnbindUpdateFieldRef, nullptr, nullptr, false);
  nxSqlConditionResetBinding(FCondition.get());
  // The builder refers to the table just closed, so its plan serves further runs only within one
  // preparation.
  FRowBuilder.reset();
  // PrepareTarget matches columns to items by position; entries left over would shift them.
  Columns().Clear();
  FPrepared = false;
}

// Lets go of the table unless a use bracket is open, and returns what RunIfUnused reports.
bool TnxSqlRowChangeStatement::CloseRequest() {
  return RunIfUnused([this] { DoUnprepare(); });
}

void TnxSqlRowChangeStatement::CloseRequested(TnxSqlTableProxy&, void* data) {
  static_cast<TnxSqlRowChangeStatement*>(data)->CloseRequest();
}

// Copies the parts of the statement alone. The target, the plan and the prepared state are not
// taken over, as they belong to the source's own open table.
void TnxSqlRowChangeStatement::AssignBase(const TnxSqlRowChangeStatement& source) {
  FTableRef = nxSqlCloneNode(source.FTableRef.get(), this);
  FCondition = nxSqlCloneNode(source.FCondition.get(), this);
}

bool TnxSqlRowChangeStatement::EqualsBase(const TnxSqlRowChangeStatement& other) const {
  return NodesEqual(FTableRef.get(), other.FTableRef.get()) &&
         NodesEqual(FCondition.get(), other.FCondition.get());
}

// ----------------------------------------------------------------- DELETE

bool TnxSqlDELETE::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  // Unqualified columns of the condition are the target's.
  if (FTableRef) QualifyFieldRefs(FTableRef->GetTableName());
  return TnxSqlRowChangeStatement::ReferencesColumn(tableName, columnName);
}

void TnxSqlDELETE::Assign(const TnxSqlNode& source) {
  AssignBase(SourceAs<TnxSqlDELETE>(source));
}

bool TnxSqlDELETE::Equals(const TnxSqlNode* other) const {
  const auto* node = OtherAs<TnxSqlDELETE>(other);
  return node && EqualsBase(*node);
}

void TnxSqlDELETE::LoadFromStream(TnxSqlPSMReader& reader) {
  // The old condition goes before the first read, so a read that raises does not leave it beside a
  // new table reference.
  FCondition.reset();
  FTableRef = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FCondition = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
}

void TnxSqlDELETE::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*FTableRef);
  writer.WriteOptionalNode(FCondition.get());
}

std::u16string TnxSqlDELETE::GetSqlText() const {
  return u"DELETE FROM " + RefText(FTableRef.get()) + u" " + WhereText(FCondition.get());
}

void TnxSqlDELETE::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  callback(userData, this, data);
  if (FTableRef) FTableRef->EnumNodes(callback, userData, data, enterQueries);
  if (FCondition) FCondition->EnumNodes(callback, userData, data, enterQueries);
}

// Deletes in the order the references were gathered and returns the code of the first row that
// fails; changed then counts the rows deleted before it.
TnxResult TnxSqlDELETE::ChangeRows(TnxSqlContext*, TnxSqlTableProxy& table,
                                   std::span<const uint64_t> references, int32_t& changed) {
  // The timeout test sees changed before it is raised, so it is one behind: it falls after rows 2,
  // 102, 202 and so on. A single-row DELETE does not reach it.
  for (const uint64_t refNr : references) {
    if (const TnxResult result = table.DeleteRecordByRef(refNr)) return result;
    // After the second row deleted and every hundredth after it.
    if (changed % 100 == 1) nxCheckOperationTimeout();
    ++changed;
  }
  return 0;
}

// ----------------------------------------------------------------- UPDATE

TnxSqlUPDATE::~TnxSqlUPDATE() {
  // The bindings of the SET items have to be released while FUpdateList still exists. DoUnprepare
  // leaves FPrepared false, so the base destructor does not repeat it.
  BeginDestruction();
  if (FPrepared) DoUnprepare();
  FUpdateList.reset();
}

// The values are checked against their columns at each run, under the
// assignment rule in force then (a literal checked here by the column's
// type would refuse what NONSTRICTASSIGNMENT allows).
void TnxSqlUPDATE::PrepareTarget(TnxSqlContext*, TnxSqlTableProxy& table) {
  if (!FUpdateList) return;
  // References in the expressions are released first, so that they bind to the table opened now.
  FUpdateList->EnumNodes(&UnbindUpdateFieldRef, nullptr, nullptr, false);
  for (int32_t i = 0; i < FUpdateList->GetCount(); ++i) {
    TnxSqlUpdateItem& item = *FUpdateList->Item(i);
    item.DefineColumn();
    TnxSqlFieldProxy* const field = table.FindField(item.GetColumnName());
    if (!field) {
      // With a token the error can point at the column in the statement's text. An item filled by
      // LoadFromStream or Assign is given just the name, and then the table and column names are
      // reported.
      if (item.ColumnToken()) RaiseUnknownColumnAt(item.ColumnToken());
      RaiseUnknownQualifiedColumn(FTableRef->GetReferenceName(), item.GetColumnName());
    }
    item.SetFieldProxy(field);
    // Position i in the column list is the column of item i, because DoUnprepare emptied the list
    // and DefineColumn has added one entry per round.
    Columns().GetItem(i).SetFieldProxy(field);
  }
}

// Needs the field proxies set by PrepareTarget. DEFAULT and NULL items have no expression and are
// passed over.
void TnxSqlUPDATE::BeforeRows(TnxSqlContext* context) {
  if (!FUpdateList) return;
  // The option is read at each run, so a change of it takes effect without preparing again.
  // Nothing but the value "1" turns the rule off; a missing option means strict.
  const bool nonStrict = [this] {
    std::string value;
    return DatabaseProxy()->GetOption("NONSTRICTASSIGNMENT", value) && value == "1";
  }();
  for (int32_t i = 0; i < FUpdateList->GetCount(); ++i) {
    TnxSqlUpdateItem& item = *FUpdateList->Item(i);
    if (item.Expression())
      nxSqlCheckAssignment(context, *item.Expression(), *item.FieldProxy(), nonStrict);
  }
}

// Works in two passes: all new values are computed from the row as it was, then all are stored.
// With a = 1 and b = 2, SET a = b, b = a gives a = 2 and b = 1; storing each value at once would
// give 2 and 2.
TnxResult TnxSqlUPDATE::ChangeRow(TnxSqlContext* context, TnxSqlTableProxy& table,
                                  uint64_t refNr) {
  // By reference: the row is neither looked up in an index nor the cursor
  // placed on it, before or after the change.
  if (const TnxResult code = table.GetRecordForChange(refNr)) return code;
  const int32_t count = FUpdateList ? FUpdateList->GetCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    TnxSqlUpdateItem& item = *FUpdateList->Item(i);
    TnxSqlSimpleExpression* const expression = item.Expression();
    // A number read in place, as GetValue would read it, goes into an
    // integer column without a Variant (as an INSERT's values do).
    item.NewInPlace = expression && expression->NumberInPlace(context, item.NewNumber, item.NewIsNull);
    if (item.NewInPlace) continue;
    // The items keep their values from row to row, so the last row's value is cleared; an item
    // with neither expression nor DEFAULT depends on this to become NULL.
    item.NewValue = Variant();
    if (expression)
      expression->GetValue(context, item.NewValue);
    else if (item.Default())
      DefaultValueOf(table, *item.FieldProxy(), item.NewValue);
  }
  // Storing starts here, after the last expression has read the old row.
  for (int32_t i = 0; i < count; ++i) {
    TnxSqlUpdateItem& item = *FUpdateList->Item(i);
    TnxSqlFieldProxy& field = *item.FieldProxy();
    if (item.NewInPlace) {
      // A whole number such as 7 is stored directly if the column accepts it. A fraction such as
      // 7.5, or a whole number that StoreWholeNumber refuses, takes the general way through a
      // Variant.
      if (item.NewIsNull)
        field.SetNull();
      else if (item.NewNumber.IsFloat || !field.StoreWholeNumber(item.NewNumber.I))
        field.SetValue(nxSqlNumberVariant(item.NewNumber), 0, true);
      continue;
    }
    // An empty Variant comes from an item without expression or DEFAULT and is stored as NULL,
    // like a NULL result.
    if (item.NewValue.IsNull() || item.NewValue.IsEmpty())
      item.FieldProxy()->SetNull();
    else
      item.FieldProxy()->SetValue(item.NewValue, 0, true);
  }
  return table.ModifyRecordByRef(refNr);
}

// Returns the code of the first row that fails, with changed counting the rows before it. For 300
// references the timeout is checked at i = 0, 128 and 256; with none, the loop does not run and
// the result is 0.
TnxResult TnxSqlUPDATE::ChangeRows(TnxSqlContext* context, TnxSqlTableProxy& table,
                                   std::span<const uint64_t> references, int32_t& changed) {
  for (size_t i = 0; i < references.size(); ++i) {
    // Before the first row and every 128th.
    if (i % 128 == 0) nxCheckOperationTimeout();
    if (const TnxResult result = ChangeRow(context, table, references[i])) return result;
    ++changed;
  }
  return 0;
}

TnxSqlUpdateList* TnxSqlUPDATE::SetUpdateList(std::unique_ptr<TnxSqlUpdateList> list) {
  return nxSqlAdoptNode(FUpdateList, std::move(list), this);
}

void TnxSqlUPDATE::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlUPDATE>(source);
  AssignBase(other);
  FUpdateList = nxSqlCloneNode(other.FUpdateList.get(), this);
}

bool TnxSqlUPDATE::Equals(const TnxSqlNode* other) const {
  const auto* node = OtherAs<TnxSqlUPDATE>(other);
  return node && EqualsBase(*node) && NodesEqual(FUpdateList.get(), node->FUpdateList.get());
}

// Table, SET list, optional condition: the order of SaveToStream. Both old parts are dropped
// before reading, so a failed read does not mix two statements.
void TnxSqlUPDATE::LoadFromStream(TnxSqlPSMReader& reader) {
  FCondition.reset();
  FUpdateList.reset();
  FTableRef = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FUpdateList = reader.ReadNodeOf<TnxSqlUpdateList>(this);
  FCondition = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
}

// The table reference and the SET list are required and have to be present; the condition may be
// missing.
void TnxSqlUPDATE::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*FTableRef);
  writer.WriteNode(*FUpdateList);
  writer.WriteOptionalNode(FCondition.get());
}

std::u16string TnxSqlUPDATE::GetSqlText() const {
  return u"UPDATE " + RefText(FTableRef.get()) + u" SET " +
         (FUpdateList ? FUpdateList->GetSqlText() : std::u16string()) +
         WhereText(FCondition.get());
}

void TnxSqlUPDATE::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  callback(userData, this, data);
  if (FTableRef) FTableRef->EnumNodes(callback, userData, data, enterQueries);
  if (FUpdateList) FUpdateList->EnumNodes(callback, userData, data, enterQueries);
  if (FCondition) FCondition->EnumNodes(callback, userData, data, enterQueries);
}

// Beyond the target and the condition, the expressions on the right of the SET items may name a
// table too, for instance in a subquery.
bool TnxSqlUPDATE::ReferencesTable(std::string_view tableName) {
  if (TnxSqlRowChangeStatement::ReferencesTable(tableName)) return true;
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression())
        if (e->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlUPDATE::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (TnxSqlRowChangeStatement::ReferencesColumn(tableName, columnName)) return true;
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression())
        if (e->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

// Stops at the first part that answers true, the condition coming before the SET expressions.
bool TnxSqlUPDATE::Simplify() {
  if (TnxSqlRowChangeStatement::Simplify()) return true;
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression())
        if (e->Simplify()) return true;
  return false;
}

// The items let go of their fields before the base method closes the table those fields belong to.
// The base call comes last and also clears the prepared state.
void TnxSqlUPDATE::DoUnprepare() {
  if (FUpdateList) {
    FUpdateList->EnumNodes(&UnbindUpdateFieldRef, nullptr, nullptr, false);
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i) {
      TnxSqlUpdateItem& item = *FUpdateList->Item(i);
      item.SetFieldProxy(nullptr);
      if (TnxSqlSimpleExpression* e = item.Expression()) e->ResetBinding();
    }
  }
  TnxSqlRowChangeStatement::DoUnprepare();
}

}  // namespace nx
