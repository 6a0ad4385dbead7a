/*
 * Implements the parse-tree nodes for ORDER BY items, GROUP BY columns and the rows of a VALUES
 * list: copying, comparing, storing, rendering to SQL text and walking. An item holds its column,
 * flags or expression by unique_ptr and makes itself their parent. Rows and row lists keep a
 * running all-constant flag: each value is judged as it enters its row, each row as it enters the
 * list, and the flag only falls until the container is emptied. Loading must read fields in
 * exactly the order saving wrote them. The list of rows may also hold a table proxy, which it
 * deletes only when it is the owner.
 */
#include "nxsqlOrderItems.h"

#include "nxllWideString.h"
#include "nxsqlFac.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

// The leading space lets callers append the text straight after a keyword. Table t and column c
// give " t.c"; without a table the result is " c".
std::u16string ColumnText(const TnxSqlBaseColumn& column) {
  const std::string table = column.GetTableName();
  // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
  std::u16string text(u" ");
  if (!table.empty()) text.append(Wide(table)).append(u".");
  return text.append(Wide(column.GetColumnName()));
}

// A missing qualifier is compared like any other, so c and t.c count as different columns even if
// both would resolve to the same one.
bool SameColumn(const TnxSqlBaseColumn& a, const TnxSqlBaseColumn& b) {
  return nxSqlSameName(a.GetTableName(), b.GetTableName()) &&
         nxSqlSameName(a.GetColumnName(), b.GetColumnName());
}

void CopyColumn(TnxSqlBaseColumn& target, const TnxSqlBaseColumn& source) {
  target.SetTableName(source.GetTableName());
  target.SetColumnName(source.GetColumnName());
}

}  // namespace

// ------------------------------------------------------------ order column

void TnxSqlOrderColumn::Assign(const TnxSqlNode& source) {
  CopyColumn(*this, SourceAs<TnxSqlOrderColumn>(source));
}

bool TnxSqlOrderColumn::Equals(const TnxSqlNode* other) const {
  const auto* column = OtherAs<TnxSqlOrderColumn>(other);
  return column && SameColumn(*this, *column);
}

std::u16string TnxSqlOrderColumn::GetSqlText() const { return ColumnText(*this); }

// A column has no child nodes, so the walk ends here and the flag for entering queries is not
// needed.
void TnxSqlOrderColumn::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                  bool) {
  callback(userData, this, data);
}

// -------------------------------------------------------------- order item

TnxSqlOrderItem::~TnxSqlOrderItem() = default;

// Re-parents before taking ownership, and skips that when the column already hangs under this
// item. The previous column is destroyed; passing null leaves an item that orders by ColumnNumber.
void TnxSqlOrderItem::SetColumn(std::unique_ptr<TnxSqlOrderColumn> column) {
  if (column && column->Parent() != this) column->Reparent(this);
  Column = std::move(column);
}

void TnxSqlOrderItem::SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags) {
  if (flags && flags->Parent() != this) flags->Reparent(this);
  CompareFlags = std::move(flags);
}

void TnxSqlOrderItem::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlOrderItem>(source);
  Column.reset();
  // The clone is created with this item as its parent, so no SetColumn call is needed. A source
  // that orders by position leaves Column null.
  if (other.Column)
    Column.reset(static_cast<TnxSqlOrderColumn*>(other.Column->Clone(this).release()));
  ColumnNumber = other.ColumnNumber;
  Descending = other.Descending;
  IgnoreCase = other.IgnoreCase;
  CompareFlags.reset();
  if (other.CompareFlags)
    CompareFlags.reset(static_cast<TnxSqlCompareFlags*>(other.CompareFlags->Clone(this).release()));
  Locale = other.Locale;
  NullBehaviour = other.NullBehaviour;
}

// Collation takes no part, as in Assign, so a named collation does not make a copy differ from its
// source.
bool TnxSqlOrderItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlOrderItem>(other);
  return item && item->Descending == Descending && item->ColumnNumber == ColumnNumber &&
         NodesEqual(Column.get(), item->Column.get()) && item->IgnoreCase == IgnoreCase &&
         NodesEqual(CompareFlags.get(), item->CompareFlags.get()) && item->Locale == Locale &&
         item->NullBehaviour == NullBehaviour;
}

// Mirrors SaveToStream field by field; a change to one needs the same change in the other, or
// every later read is shifted.
void TnxSqlOrderItem::LoadFromStream(TnxSqlPSMReader& reader) {
  Column = reader.ReadNodeOf<TnxSqlOrderColumn>(this);
  Descending = reader.ReadBoolean();
  ColumnNumber = reader.ReadInteger();
  IgnoreCase = reader.ReadBoolean();
  CompareFlags = reader.ReadOptionalNodeOf<TnxSqlCompareFlags>(this);
  Locale = reader.ReadInteger();
  const int32_t nulls = reader.ReadInteger();
  // Checked before the cast because GetSqlText uses the value as an index into its five texts: 0
  // to 4 pass, 5 or -1 does not.
  if (nulls < nxnbNullsFirst || nulls > nxnbNullsOnly) TnxSqlPSMReader::RaiseIncompatible();
  NullBehaviour = TnxSqlNullBehaviour(nulls);
  Collation.Set(reader.ReadString());
}

void TnxSqlOrderItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Thrown before the first write, so a refused item leaves nothing half-written in the stream.
  if (!Column) throw Exception("An ORDER BY column position cannot be stored");
  writer.WriteNode(*Column);
  writer.WriteBoolean(Descending);
  writer.WriteInteger(ColumnNumber);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(Locale);
  writer.WriteInteger(NullBehaviour);
  writer.WriteString(Collation.Get());
}

// The parts are joined in a fixed order, each bringing its own leading space. With no column,
// ColumnNumber 2, Descending set and the rest at their defaults, the text is " 2 DESC NULLS
// FIRST".
std::u16string TnxSqlOrderItem::GetSqlText() const {
  // Indexed by TnxSqlNullBehaviour, so the order must follow the enum's values.
  static const char16_t* const kNulls[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND",
                                           u" NO NULLS", u" NULLS ONLY"};
  std::u16string text = Column ? Column->GetSqlText() : u" " + Wide(std::to_string(ColumnNumber));
  text += Descending ? u" DESC" : u" ASC";
  if (Locale != 0) text += u" LOCALE " + Wide(std::to_string(Locale));
  if (IgnoreCase) text += u" IGNORE CASE";
  if (CompareFlags) text += CompareFlags->GetSqlText();
  return text + kNulls[NullBehaviour];
}

// The item is reported before its column. The compare flags are not reported to the callback.
void TnxSqlOrderItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool enterQueries) {
  callback(userData, this, data);
  if (Column) Column->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------ group column

TnxSqlGroupColumn::~TnxSqlGroupColumn() = default;

void TnxSqlGroupColumn::SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags) {
  if (flags && flags->Parent() != this) flags->Reparent(this);
  CompareFlags = std::move(flags);
}

void TnxSqlGroupColumn::Assign(const TnxSqlNode& source) {
  CopyColumn(*this, SourceAs<TnxSqlGroupColumn>(source));
}

// Locale, flags and collation are not compared. This agrees with Assign, which copies none of
// them, so a copy still equals its source.
bool TnxSqlGroupColumn::Equals(const TnxSqlNode* other) const {
  const auto* column = OtherAs<TnxSqlGroupColumn>(other);
  return column && SameColumn(*this, *column);
}

// The base part comes first, as SaveToStream writes it; the flags are read with this column as
// their parent.
void TnxSqlGroupColumn::LoadFromStream(TnxSqlPSMReader& reader) {
  TnxSqlBaseColumn::LoadFromStream(reader);
  CompareFlags = reader.ReadOptionalNodeOf<TnxSqlCompareFlags>(this);
  Locale = reader.ReadInteger();
  Collation.Set(reader.ReadString());
}

void TnxSqlGroupColumn::SaveToStream(TnxSqlPSMWriter& writer) const {
  TnxSqlBaseColumn::SaveToStream(writer);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(Locale);
  writer.WriteString(Collation.Get());
}

std::u16string TnxSqlGroupColumn::GetSqlText() const { return ColumnText(*this); }

void TnxSqlGroupColumn::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                  bool) {
  callback(userData, this, data);
}

// Only the column name is compared, so "c" matches both t.c and u.c. "*" is true even for an empty
// list.
bool TnxSqlGroupColumnList::Contains(std::string_view name) const {
  if (name == "*") return true;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (nxSqlSameName(Item(i)->GetColumnName(), name)) return true;
  return false;
}

// -------------------------------------------------------------- value item

namespace {

// Callback for IsConstant; userData must point to a bool. It only ever sets the bool, so one
// parameter anywhere in the tree is enough, whatever nodes follow.
void NoteParameter(void* userData, TnxSqlNode* node, void*) {
  if (dynamic_cast<const TnxSqlFacParm*>(node)) *static_cast<bool*>(userData) = true;
}

}  // namespace

TnxSqlValueItem::~TnxSqlValueItem() = default;

void TnxSqlValueItem::SetExpression(std::unique_ptr<TnxSqlSimpleExpression> expression) {
  if (expression && expression->Parent() != this) expression->Reparent(this);
  Expression = std::move(expression);
}

bool TnxSqlValueItem::IsConstant() const {
  if (!Expression) return true;
  // A marker needs no row, but each statement's marker takes its own value.
  bool parameter = false;
  // The last argument makes the walk enter subqueries, so a parameter inside one counts too.
  Expression->EnumNodes(NoteParameter, &parameter, nullptr, true);
  return !parameter && Expression->IsRowIndependent(nullptr, false);
}

// DEFAULT and NULL have no type of their own, so asking for one is an error, while GetSize and
// GetDecimals answer 1 and 0 for them.
TnxFieldType TnxSqlValueItem::GetFieldType(TnxSqlContext* context) {
  if (!Expression) RaiseStatementError("undefined");
  return Expression->GetFieldType(context);
}

int32_t TnxSqlValueItem::GetSize(TnxSqlContext* context) {
  return Expression ? Expression->GetSize(context) : 1;
}

int32_t TnxSqlValueItem::GetDecimals(TnxSqlContext* context) {
  return Expression ? Expression->GetDecimals(context) : 0;
}

bool TnxSqlValueItem::ReferencesTable(std::string_view tableName) const {
  return Expression && Expression->ReferencesTable(tableName);
}

bool TnxSqlValueItem::ReferencesColumn(std::string_view tableName,
                                       std::string_view columnName) const {
  return Expression && Expression->ReferencesColumn(tableName, columnName);
}

void TnxSqlValueItem::ResetBinding() {
  if (Expression) Expression->ResetBinding();
}

void TnxSqlValueItem::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlValueItem>(source);
  Default = other.Default;
  Expression.reset();
  if (other.Expression)
    Expression.reset(static_cast<TnxSqlSimpleExpression*>(other.Expression->Clone(this).release()));
}

bool TnxSqlValueItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlValueItem>(other);
  return item && item->Default == Default && NodesEqual(Expression.get(), item->Expression.get());
}

void TnxSqlValueItem::LoadFromStream(TnxSqlPSMReader& reader) {
  Default = reader.ReadBoolean();
  Expression = reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this);
}

void TnxSqlValueItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Default);
  writer.WriteOptionalNode(Expression.get());
}

// Default is tested first and wins even if an expression is set. With neither, the value is NULL.
std::u16string TnxSqlValueItem::GetSqlText() const {
  if (Default) return u"DEFAULT ";
  if (Expression) return Expression->GetSqlText();
  return u"NULL ";
}

void TnxSqlValueItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool enterQueries) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, enterQueries);
}

// -------------------------------------------------------------- value list

TnxSqlNode* TnxSqlValueList::Add(std::unique_ptr<TnxSqlNode> node) {
  const auto* item = dynamic_cast<const TnxSqlValueItem*>(node.get());
  if (FAllConstant && (!item || !item->IsConstant())) FAllConstant = false;
  return TnxSqlNodeList::Add(std::move(node));
}

bool TnxSqlValueList::ReferencesTable(std::string_view tableName) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (Item(i)->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlValueList::ReferencesColumn(std::string_view tableName,
                                       std::string_view columnName) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (Item(i)->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

void TnxSqlValueList::ResetBindings() {
  for (int32_t i = 0; i < GetCount(); ++i) Item(i)->ResetBinding();
}

void TnxSqlValueList::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlValueList>(source);
  Clear();
  // Add can only lower the flag, so it must start at true for the clones to decide it afresh. A
  // row that once held a parameter would otherwise stay non-constant.
  FAllConstant = true;
  for (int32_t i = 0; i < other.GetCount(); ++i) Add(other.GetItem(i)->Clone(this));
}

void TnxSqlValueList::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  // Puts the flag back to the state of an empty row before the base class fills it.
  FAllConstant = true;
  TnxSqlNodeList::LoadFromStream(reader);
}

// Items keep their own trailing space: DEFAULT followed by NULL gives "(DEFAULT , NULL )". An
// empty row gives "()".
std::u16string TnxSqlValueList::GetSqlText() const {
  std::u16string text = u"(";
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i > 0) text += u", ";
    text += GetItem(i)->GetSqlText();
  }
  return text + u")";
}

// --------------------------------------------------------- value-list list

TnxSqlValueListList::~TnxSqlValueListList() { FreeOwnedProxy(); }

// Uses the flag the row has at this moment, so a row must be filled before it is added; values
// added to it later do not lower the list's flag.
TnxSqlNode* TnxSqlValueListList::Add(std::unique_ptr<TnxSqlNode> node) {
  const auto* row = dynamic_cast<const TnxSqlValueList*>(node.get());
  if (FAllConstant && (!row || !row->AllConstant())) FAllConstant = false;
  return TnxSqlNodeList::Add(std::move(node));
}

// Taking row 0 each time keeps the rows in order. Going through Add lets a non-constant row lower
// the target's flag. The two lists must be different objects, or the count would never reach zero.
void TnxSqlValueListList::MoveRows(TnxSqlValueListList& target, TnxSqlValueListList& source) {
  while (source.GetCount() > 0) {
    std::unique_ptr<TnxSqlNode> row = source.Extract(0);
    row->Reparent(&target);
    target.Add(std::move(row));
  }
  // The source is now empty, and an empty list counts as all-constant.
  source.FAllConstant = true;
}

// Asks the proxy for its owner, so a proxy owned elsewhere must still be alive when this runs, the
// destructor included. The pointer is cleared in either case, which makes a second call harmless.
void TnxSqlValueListList::FreeOwnedProxy() noexcept {
  if (FTableProxy && FTableProxy->OwnerNode() == this) delete FTableProxy;
  FTableProxy = nullptr;
}

void TnxSqlValueListList::SetTableProxy(TnxSqlTableProxy* proxy) {
  // Setting the same proxy again must do nothing: going on would delete an owned proxy and then
  // store the dead pointer.
  if (proxy == FTableProxy) return;
  FreeOwnedProxy();
  FTableProxy = proxy;
}

bool TnxSqlValueListList::ReferencesTable(std::string_view tableName) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (Row(i)->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlValueListList::ReferencesColumn(std::string_view tableName,
                                           std::string_view columnName) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (Row(i)->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

// The proxy pointer is dropped even when another node owns the proxy, so TableProxy() returns null
// afterwards.
void TnxSqlValueListList::ResetBindings() {
  for (int32_t i = 0; i < GetCount(); ++i) Row(i)->ResetBindings();
  FreeOwnedProxy();
}

// Rows are cloned through Add, which works out the all-constant flag again. The source's table
// proxy is not taken over.
void TnxSqlValueListList::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlValueListList>(source);
  Clear();
  FAllConstant = true;
  for (int32_t i = 0; i < other.GetCount(); ++i) Add(other.GetItem(i)->Clone(this));
}

void TnxSqlValueListList::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  FAllConstant = true;
  TnxSqlNodeList::LoadFromStream(reader);
}

// Two rows, NULL and DEFAULT, give "VALUES (NULL ),", a line break and "(DEFAULT )".
std::u16string TnxSqlValueListList::GetSqlText() const {
  std::u16string text = u"VALUES ";
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i > 0) text += u",\r\n";
    text += GetItem(i)->GetSqlText();
  }
  return text;
}

}  // namespace nx
