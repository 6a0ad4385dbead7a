/*
 * Copies, compares, streams, prints and visits the entries of ORDER BY and GROUP BY lists. Order
 * and group columns share the helpers below for their table and column names. An order item sorts
 * by its column node or, when it has none, by a position number. It owns its column and compare
 * flags, which become its children when handed over. Saving and loading mirror each other field by
 * field, so a change of order in one must be made in the other.
 */
#include "nxsqlOrderItems.h"

#include "nxllWideString.h"
#include "nxsqlNodeStream.h"

namespace nx {

namespace {

std::u16string Wide(std::string_view text) { return nxStringToWideString(text, 0); }

// The text starts with a space so that it can be appended straight after a keyword: table t and
// column a give " t.a", and a column without a table gives " a".
std::u16string ColumnText(const TnxSqlBaseColumn& column) {
  const std::string table = column.GetTableName();
  if (table.empty()) return u" " + Wide(column.GetColumnName());
  return u" " + Wide(table) + u"." + Wide(column.GetColumnName());
}

// Both parts must agree, so a and t.a count as different columns.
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

void TnxSqlOrderColumn::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                  bool) {
  callback(userData, this, data);
}

// -------------------------------------------------------------- order item

TnxSqlOrderItem::~TnxSqlOrderItem() = default;

void TnxSqlOrderItem::SetColumn(std::unique_ptr<TnxSqlOrderColumn> column) {
  // The parent is corrected before ownership moves, so a node built under another parent ends up
  // pointing at its real owner. Passing null just drops the current column.
  if (column && column->Parent() != this) column->Reparent(this);
  Column = std::move(column);
}

void TnxSqlOrderItem::SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags) {
  if (flags && flags->Parent() != this) flags->Reparent(this);
  CompareFlags = std::move(flags);
}

void TnxSqlOrderItem::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlOrderItem>(source);
  // Emptied first, so that a source sorting by position leaves no old column behind. The copy is
  // cloned with this item as its parent instead of sharing the source's node.
  Column.reset();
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

bool TnxSqlOrderItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlOrderItem>(other);
  // The position is compared as well as the column: ORDER BY 1 and ORDER BY 2 both have no column
  // node and differ only in ColumnNumber.
  return item && item->Descending == Descending && item->ColumnNumber == ColumnNumber &&
         NodesEqual(Column.get(), item->Column.get()) && item->IgnoreCase == IgnoreCase &&
         NodesEqual(CompareFlags.get(), item->CompareFlags.get()) && item->Locale == Locale &&
         item->NullBehaviour == NullBehaviour;
}

void TnxSqlOrderItem::LoadFromStream(TnxSqlPSMReader& reader) {
  Column = reader.ReadNodeOf<TnxSqlOrderColumn>(this);
  Descending = reader.ReadBoolean();
  ColumnNumber = reader.ReadInteger();
  IgnoreCase = reader.ReadBoolean();
  CompareFlags = reader.ReadOptionalNodeOf<TnxSqlCompareFlags>(this);
  Locale = reader.ReadInteger();
  const int32_t nulls = reader.ReadInteger();
  // Checked before the cast because GetSqlText uses the value as an index into its table of NULLS
  // texts.
  if (nulls < nxnbNullsFirst || nulls > nxnbNullsOnly) TnxSqlPSMReader::RaiseIncompatible();
  NullBehaviour = TnxSqlNullBehaviour(nulls);
  Collation.Set(reader.ReadString());
}

void TnxSqlOrderItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The column is written without a presence byte and the loader expects one every time, so an
  // item that has only a position is refused before anything is written.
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

std::u16string TnxSqlOrderItem::GetSqlText() const {
  // Indexed by NullBehaviour, so the order of the texts must follow the values of that type.
  static const char16_t* const kNulls[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND",
                                           u" NO NULLS", u" NULLS ONLY"};
  // An item without a column prints its position: ColumnNumber 2 with Descending set, no locale,
  // no flags and the first NULLS text gives " 2 DESC NULLS FIRST".
  std::u16string text = Column ? Column->GetSqlText() : u" " + Wide(std::to_string(ColumnNumber));
  text += Descending ? u" DESC" : u" ASC";
  if (Locale != 0) text += u" LOCALE " + Wide(std::to_string(Locale));
  if (IgnoreCase) text += u" IGNORE CASE";
  if (CompareFlags) text += CompareFlags->GetSqlText();
  return text + kNulls[NullBehaviour];
}

void TnxSqlOrderItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool enterQueries) {
  // The item is reported before its column, so a callback sees parents ahead of children.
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

bool TnxSqlGroupColumn::Equals(const TnxSqlNode* other) const {
  const auto* column = OtherAs<TnxSqlGroupColumn>(other);
  return column && SameColumn(*this, *column);
}

void TnxSqlGroupColumn::LoadFromStream(TnxSqlPSMReader& reader) {
  // The base class part comes first in the stream, followed by the flags, locale and collation of
  // the group column.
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

bool TnxSqlGroupColumnList::Contains(std::string_view name) const {
  // The star counts as contained even when the list is empty. Other names are matched against the
  // column name alone, so a group column t.a answers for a.
  if (name == "*") return true;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (nxSqlSameName(Item(i)->GetColumnName(), name)) return true;
  return false;
}

}  // namespace nx
