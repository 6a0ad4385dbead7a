/*
 * Implements the syntax tree nodes of UPDATE and DELETE and of a single SET assignment. A common
 * base holds the table reference and the condition and answers questions about them; UPDATE adds
 * its list of assignments to each answer, and DELETE first qualifies its column references.
 * Statements own their parts, and copies are cloned under the new parent. Text, stream and node
 * enumeration all go through the parts in the same order: table, assignments, condition. Saving
 * and loading must keep that order alike, since the reader takes the parts in the sequence in
 * which they were written.
 */
#include "nxsqlUpdateDelete.h"

#include "nxllWideString.h"
#include "nxsqlCondExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableRef.h"

namespace nx {

namespace {

std::u16string Wide(std::string_view text) { return nxStringToWideString(text, 0); }

std::u16string RefText(const TnxSqlTableRef* tableRef) {
  return tableRef ? tableRef->GetSqlText() : std::u16string();
}

// The leading space belongs to the clause, so a statement without a condition gets nothing
// appended.
std::u16string WhereText(const TnxSqlCondExp* condition) {
  return condition ? u" WHERE " + condition->GetSqlText() : std::u16string();
}

}  // namespace

// ------------------------------------------------------------- SET item

TnxSqlUpdateItem::~TnxSqlUpdateItem() = default;

// The item takes over ownership of the expression; the returned pointer does not own it.
TnxSqlSimpleExpression* TnxSqlUpdateItem::SetExpression(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  return nxSqlAdoptNode(FExpression, std::move(expression), this);
}

// Registers the column with the root of the tree this item hangs in. Under a root that keeps no
// column list it does nothing, so the item must already be attached when this is called.
void TnxSqlUpdateItem::DefineColumn() {
  if (auto* owner = dynamic_cast<TnxSqlColumnListOwner*>(Root()))
    owner->Columns().Add(GetColumnName(), this, ColumnToken());
}

// The expression is cloned with this item as its parent, so the copy doesn't depend on the
// lifetime of the source.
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

// Reads name, DEFAULT flag and optional expression in the order SaveToStream writes them; a change
// to one method needs the same change in the other.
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

// The DEFAULT flag wins over an expression, and an item with neither is written as NULL. For a
// column A the three results are "A = DEFAULT ", "A = " with the expression's text, and "A = NULL
// ".
std::u16string TnxSqlUpdateItem::GetSqlText() const {
  std::u16string text = Wide(GetColumnName()) + u" = ";
  if (FDefault) return text + u"DEFAULT ";
  if (FExpression) return text + FExpression->GetSqlText();
  return text + u"NULL ";
}

// Calls back for the node itself before its children, as the statements below do too.
void TnxSqlUpdateItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (FExpression) FExpression->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------ UPDATE and DELETE

TnxSqlRowChangeStatement::TnxSqlRowChangeStatement(TnxSqlNode* parent)
    : TnxSqlColumnListOwner(parent) {}

// The explicit resets fix the teardown order whatever the order of the member declarations. For an
// UPDATE the assignment list goes first, since the derived destructor runs before this one; then
// come row builder, condition and table reference.
TnxSqlRowChangeStatement::~TnxSqlRowChangeStatement() {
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

void TnxSqlRowChangeStatement::Prepare(bool initial, TnxSqlContext*) {
  if (initial) return;
  RaiseNotImplemented(StatementName());
}

TnxResult TnxSqlRowChangeStatement::Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&,
                                            int32_t&, int32_t& rowsAffected) {
  rowsAffected = 0;
  RaiseNotImplemented(StatementName());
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

// Drops what preparation attached, the condition's binding and the row builder, but keeps the
// syntax tree itself.
void TnxSqlRowChangeStatement::Unprepare() {
  if (FCondition) FCondition->ResetBinding();
  FRowBuilder.reset();
  FPrepared = false;
}

// Clones only the two syntax parts, each with this statement as its parent. The row builder and
// the prepared flag are not part of the copy.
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
  // Has to come after the qualification, which changes the column references in the tree; the
  // condition is then asked with its references already tied to the target table.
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
  // The old condition is dropped before anything is read, so if reading the table reference
  // throws, no condition of the former statement is left.
  FCondition.reset();
  FTableRef = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FCondition = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
}

// Needs a table reference, which is dereferenced without a test; only the condition may be absent.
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

// ----------------------------------------------------------------- UPDATE

TnxSqlUPDATE::~TnxSqlUPDATE() { FUpdateList.reset(); }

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

// Table reference and assignment list are mandatory in the stream, the condition is optional. Both
// old parts are released first, so a read that throws half-way leaves no mix of old and new ones.
void TnxSqlUPDATE::LoadFromStream(TnxSqlPSMReader& reader) {
  FCondition.reset();
  FUpdateList.reset();
  FTableRef = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FUpdateList = reader.ReadNodeOf<TnxSqlUpdateList>(this);
  FCondition = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
}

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

// Besides table and condition, the right-hand sides count, as an assigned expression can name
// tables of its own. Items without an expression, such as DEFAULT ones, are passed over.
bool TnxSqlUPDATE::ReferencesTable(std::string_view tableName) {
  if (TnxSqlRowChangeStatement::ReferencesTable(tableName)) return true;
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression())
        if (e->ReferencesTable(tableName)) return true;
  return false;
}

// The loop asks only the assigned expressions; the names of the columns being set are not compared
// here.
bool TnxSqlUPDATE::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (TnxSqlRowChangeStatement::ReferencesColumn(tableName, columnName)) return true;
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression())
        if (e->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

// Stops at the first part that reports true, so one call may leave later expressions untouched. A
// false result means that the condition and each assigned expression were tried and none reported
// true.
bool TnxSqlUPDATE::Simplify() {
  if (TnxSqlRowChangeStatement::Simplify()) return true;
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression())
        if (e->Simplify()) return true;
  return false;
}

// Resets the bindings of the assigned expressions, which the base doesn't know, before it handles
// the rest.
void TnxSqlUPDATE::Unprepare() {
  if (FUpdateList)
    for (int32_t i = 0; i < FUpdateList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FUpdateList->Item(i)->Expression()) e->ResetBinding();
  TnxSqlRowChangeStatement::Unprepare();
}

}  // namespace nx
