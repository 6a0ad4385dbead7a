/*
 * Represents a joined table and the names of its USING clause in the syntax tree. The join owns a
 * left and a right table reference and may own an ON condition and a USING list; the setters move
 * each node under the join, so parent links follow ownership. Copying, streaming, printing and
 * walking keep one order: left, right, ON, USING. Loading and saving depend on it, as the stream
 * does not label the children.
 */
#include "nxsqlJoinTableExp.h"

#include "nxllWideString.h"
#include "nxsqlCondExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlTableRef.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

// Takes the node under the parent, wherever it was made.
template <class T>
T* AdoptJoined(TnxSqlNode* parent, std::unique_ptr<T>& slot, std::unique_ptr<T> node) {
  // A null node skips the reparenting and simply empties the slot. Otherwise the previous occupant
  // is destroyed, and the returned pointer stays owned by the slot.
  if (node && node->Parent() != parent) node->Reparent(parent);
  slot = std::move(node);
  return slot.get();
}

}  // namespace

// -------------------------------------------------------------- USING

void TnxSqlUsingItem::Assign(const TnxSqlNode& source) {
  SetName(SourceAs<TnxSqlUsingItem>(source).GetName());
}

bool TnxSqlUsingItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlUsingItem>(other);
  return item && nxSqlSameName(GetName(), item->GetName());
}

void TnxSqlUsingItem::LoadFromStream(TnxSqlPSMReader& reader) { SetName(reader.ReadString()); }

void TnxSqlUsingItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
}

std::u16string TnxSqlUsingItem::GetSqlText() const {
  // Each name brings its own leading space, which sets it off from what is printed before it.
  return u" " + nxStringToWideString(GetName(), 0);
}

void TnxSqlUsingItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool) {
  callback(userData, this, data);
}

bool TnxSqlUsingList::Contains(std::string_view name) const {
  // Names are compared with nxSqlSameName, the same test Equals uses, so both agree on which names
  // match. An empty list contains nothing.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (nxSqlSameName(Item(i)->GetName(), name)) return true;
  return false;
}

// --------------------------------------------------------------- join

TnxSqlJoinTableExp::TnxSqlJoinTableExp(TnxSqlNode* parent) : TnxSqlLockNode(parent) {}

TnxSqlJoinTableExp::~TnxSqlJoinTableExp() { Clear(); }

void TnxSqlJoinTableExp::Clear() noexcept {
  // The children go in reverse of the order in which they are loaded, so the ON condition is
  // released while the table references it may name still exist.
  FUsing.reset();
  FOn.reset();
  FRight.reset();
  FLeft.reset();
}

TnxSqlTableRef* TnxSqlJoinTableExp::SetLeftTableRef(std::unique_ptr<TnxSqlTableRef> tableRef) {
  return AdoptJoined(this, FLeft, std::move(tableRef));
}

TnxSqlTableRef* TnxSqlJoinTableExp::SetRightTableRef(std::unique_ptr<TnxSqlTableRef> tableRef) {
  return AdoptJoined(this, FRight, std::move(tableRef));
}

TnxSqlCondExp* TnxSqlJoinTableExp::SetOnCondition(std::unique_ptr<TnxSqlCondExp> condition) {
  return AdoptJoined(this, FOn, std::move(condition));
}

TnxSqlUsingList* TnxSqlJoinTableExp::SetUsingList(std::unique_ptr<TnxSqlUsingList> list) {
  return AdoptJoined(this, FUsing, std::move(list));
}

void TnxSqlJoinTableExp::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlJoinTableExp>(source);
  // The old children are released before the new ones are cloned under this join, so slots that
  // are empty in the source do not keep earlier content.
  Clear();
  Kind = other.Kind;
  Natural = other.Natural;
  FLeft = CloneUnder(other.FLeft, this);
  FRight = CloneUnder(other.FRight, this);
  FOn = CloneUnder(other.FOn, this);
  FUsing = CloneUnder(other.FUsing, this);
}

bool TnxSqlJoinTableExp::Equals(const TnxSqlNode* other) const {
  const auto* join = OtherAs<TnxSqlJoinTableExp>(other);
  return join && join->Kind == Kind && join->Natural == Natural &&
         NodesEqual(FLeft.get(), join->FLeft.get()) &&
         NodesEqual(FRight.get(), join->FRight.get()) && NodesEqual(FOn.get(), join->FOn.get()) &&
         NodesEqual(FUsing.get(), join->FUsing.get());
}

void TnxSqlJoinTableExp::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  const int32_t kind = reader.ReadInteger();
  // The number is checked before the cast because GetSqlText later uses Kind as an array index; a
  // value outside the range would read beyond the five names.
  if (kind < nxSqlJoinCross || kind > nxSqlJoinFullOuter) TnxSqlPSMReader::RaiseIncompatible();
  Kind = TnxSqlJoinKind(kind);
  Natural = reader.ReadBoolean();
  // Both sides are mandatory and have no presence flag in the stream, unlike ON and USING, which
  // are read as optional.
  FLeft = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FRight = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FOn = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  FUsing = reader.ReadOptionalNodeOf<TnxSqlUsingList>(this);
}

void TnxSqlJoinTableExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  // A join without both sides is refused before anything is written, so no partial record of it
  // enters the stream.
  if (!FLeft || !FRight) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Natural);
  writer.WriteNode(*FLeft);
  writer.WriteNode(*FRight);
  writer.WriteOptionalNode(FOn.get());
  writer.WriteOptionalNode(FUsing.get());
}

std::u16string TnxSqlJoinTableExp::GetSqlText() const {
  // Indexed by Kind, so the entries must stay in the order of the enumeration. The cross join has
  // its own branch below and does not use the table.
  static const char16_t* const kKinds[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER",
                                           u" FULL OUTER"};
  std::u16string text = u" " + (FLeft ? FLeft->GetSqlText() : u"");
  if (Kind == nxSqlJoinCross) {
    text += u" CROSS JOIN ";
  } else {
    // A natural left outer join prints NATURAL LEFT OUTER JOIN between its sides. For a cross join
    // the Natural flag is not printed.
    if (Natural) text += u" NATURAL";
    text += kKinds[Kind];
    text += u" JOIN";
  }
  if (FRight) text += FRight->GetSqlText();
  if (FOn) text += u" ON" + FOn->GetSqlText();
  if (FUsing) text += u" USING (" + FUsing->GetSqlText() + u")";
  return text;
}

void TnxSqlJoinTableExp::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                   bool enterQueries) {
  // The join is reported before its children. enterQueries is handed on unchanged, leaving it to
  // the nodes below to act on it.
  callback(userData, this, data);
  if (FLeft) FLeft->EnumNodes(callback, userData, data, enterQueries);
  if (FRight) FRight->EnumNodes(callback, userData, data, enterQueries);
  if (FOn) FOn->EnumNodes(callback, userData, data, enterQueries);
  if (FUsing) FUsing->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlJoinTableExp::ReferencesTable(std::string_view tableName) {
  // The first side that names the table settles the answer. The USING list is not asked, as it
  // holds bare column names and no table names.
  return (FLeft && FLeft->ReferencesTable(tableName)) ||
         (FRight && FRight->ReferencesTable(tableName)) ||
         (FOn && FOn->ReferencesTable(tableName));
}

bool TnxSqlJoinTableExp::ReferencesColumn(std::string_view tableName,
                                          std::string_view columnName) {
  return (FLeft && FLeft->ReferencesColumn(tableName, columnName)) ||
         (FRight && FRight->ReferencesColumn(tableName, columnName)) ||
         (FOn && FOn->ReferencesColumn(tableName, columnName));
}

}  // namespace nx
