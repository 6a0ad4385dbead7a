/*
 * Holds an INSERT statement as a syntax tree node: the target name, optional column names, and as
 * source either DEFAULT VALUES, a query or value rows. The setters, copying and loading all place
 * the children under this node. Loading and saving must stay in step field by field, since the
 * stream carries no field names, and both stop after the flag when the row is all defaults.
 */
#include "nxsqlInsert.h"

#include "nxllWideString.h"
#include "nxsqlNodeStream.h"
#include "nxsqlOrderItems.h"
#include "nxsqlTableExp.h"

namespace nx {

namespace {

std::u16string Wide(std::string_view text) { return nxStringToWideString(text, 0); }

}  // namespace

TnxSqlINSERT::~TnxSqlINSERT() {
  // Unprepare still reaches into the query and the value rows, so it has to run before they are
  // released.
  if (FPrepared) Unprepare();
  // The rows and the query before the column names, as they were made.
  FValueRows.reset();
  FQuery.reset();
  FColumnNames.reset();
}

TnxSqlNodeList* TnxSqlINSERT::SetColumnNames(std::unique_ptr<TnxSqlNodeList> list) {
  return nxSqlAdoptNode(FColumnNames, std::move(list), this);
}

TnxSqlTableExp* TnxSqlINSERT::SetQuery(std::unique_ptr<TnxSqlTableExp> query) {
  return nxSqlAdoptNode(FQuery, std::move(query), this);
}

TnxSqlValueListList* TnxSqlINSERT::SetValueRows(std::unique_ptr<TnxSqlValueListList> rows) {
  return nxSqlAdoptNode(FValueRows, std::move(rows), this);
}

void TnxSqlINSERT::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlINSERT>(source);
  FDefaultValues = other.FDefaultValues;
  SetTableName(other.GetTableName());
  SetDatabaseName(other.GetDatabaseName());
  // Each child is cloned with this node as its parent, so the copy has a tree of its own.
  FColumnNames = nxSqlCloneNode(other.FColumnNames.get(), this);
  FQuery = nxSqlCloneNode(other.FQuery.get(), this);
  FValueRows = nxSqlCloneNode(other.FValueRows.get(), this);
}

bool TnxSqlINSERT::Equals(const TnxSqlNode* other) const {
  // A null pointer or a node of another type yields null here and compares as unequal.
  const auto* node = OtherAs<TnxSqlINSERT>(other);
  return node && node->FDefaultValues == FDefaultValues &&
         nxSqlSameName(node->GetTableName(), GetTableName()) &&
         nxSqlSameName(node->GetDatabaseName(), GetDatabaseName()) &&
         NodesEqual(FColumnNames.get(), node->FColumnNames.get()) &&
         NodesEqual(FQuery.get(), node->FQuery.get()) &&
         NodesEqual(FValueRows.get(), node->FValueRows.get());
}

void TnxSqlINSERT::LoadFromStream(TnxSqlPSMReader& reader) {
  // The children are dropped first because the DEFAULT VALUES case returns early; a node loaded a
  // second time would otherwise keep its old columns and rows.
  FColumnNames.reset();
  FQuery.reset();
  FValueRows.reset();
  // The database name is in the stream from version 2 on. In an older stream the first string is
  // already the table name, and the database stays empty.
  SetDatabaseName(reader.StreamVersion() >= 2 ? reader.ReadString() : std::string());
  SetTableName(reader.ReadString());
  FDefaultValues = reader.ReadBoolean();
  if (FDefaultValues) return;
  if (reader.ReadBoolean()) FColumnNames = reader.ReadNodeOf<TnxSqlNodeList>(this);
  FQuery = reader.ReadOptionalNodeOf<TnxSqlTableExp>(this);
  FValueRows = reader.ReadOptionalNodeOf<TnxSqlValueListList>(this);
}

void TnxSqlINSERT::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetTableName());
  writer.WriteBoolean(FDefaultValues);
  if (FDefaultValues) return;
  // The flag tells the loader whether a column list follows; it must be written even when there is
  // none, or the next read would start at the wrong place.
  writer.WriteBoolean(FColumnNames != nullptr);
  if (FColumnNames) writer.WriteNode(*FColumnNames);
  writer.WriteOptionalNode(FQuery.get());
  writer.WriteOptionalNode(FValueRows.get());
}

std::u16string TnxSqlINSERT::GetSqlText() const {
  std::u16string text = u"INSERT INTO ";
  const std::string database = GetDatabaseName();
  // The database is printed only when set: table T in database D with defaults gives INSERT INTO
  // D.T DEFAULT VALUES, and without a database the name is just T. Each form leaves a space after
  // the table name for the part that follows.
  if (!database.empty()) text += Wide(database) + u".";
  text += Wide(GetTableName()) + u" ";
  if (FDefaultValues) return text + u"DEFAULT VALUES ";
  if (FColumnNames) text += u"(" + FColumnNames->GetSqlText() + u") ";
  if (FValueRows) text += FValueRows->GetSqlText();
  if (FQuery) text += FQuery->GetSqlText();
  return text;
}

void TnxSqlINSERT::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  // The node reports itself before its children, so a callback sees the statement first, then
  // columns, query and rows.
  callback(userData, this, data);
  if (FColumnNames) FColumnNames->EnumNodes(callback, userData, data, enterQueries);
  if (FQuery) FQuery->EnumNodes(callback, userData, data, enterQueries);
  if (FValueRows) FValueRows->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlINSERT::Prepare(bool initial, TnxSqlContext*) {
  if (initial) return;
  RaiseNotImplemented("INSERT");
}

TnxResult TnxSqlINSERT::Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&, int32_t&,
                                int32_t& rowsAffected) {
  rowsAffected = 0;
  RaiseNotImplemented("INSERT");
}

bool TnxSqlINSERT::ReferencesTable(std::string_view tableName) {
  return nxSqlSameName(tableName, GetTableName()) ||
         (FValueRows && FValueRows->ReferencesTable(tableName));
}

bool TnxSqlINSERT::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return FValueRows && FValueRows->ReferencesColumn(tableName, columnName);
}

// Only a query can be simplified; an INSERT from value rows or defaults answers false.
bool TnxSqlINSERT::Simplify() { return FQuery && FQuery->Simplify(); }

void TnxSqlINSERT::Unprepare() {
  // Either source may be absent. A query is unprepared as a whole, while value rows only give up
  // their bindings and stay in the tree.
  if (FQuery) FQuery->Unprepare();
  if (FValueRows) FValueRows->ResetBindings();
  FPrepared = false;
}

}  // namespace nx
