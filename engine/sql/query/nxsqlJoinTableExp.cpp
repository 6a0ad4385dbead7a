/*
 * Implements a join in a FROM clause: it opens both table references, works out the list of result
 * columns, and delivers the joined rows through a row builder. Bind opens the sides and fills
 * FColumns by the NATURAL, USING or ON rules; Materialize then calls BuildResult, which makes a
 * temporary table from FColumns and has RunBuilder fill it. A reader can instead take the rows
 * through TSource, which runs the same builder into a sink. Entry i of FColumns is field i of the
 * result table, and the lookups rely on that. Most entry points bind on first use, and DoUnprepare
 * drops everything derived from the sides while keeping the parsed tree.
 */
#include "nxsqlJoinTableExp.h"

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllWideString.h"
#include "nxsqlBlock.h"
#include "nxsqlCP.h"
#include "nxsqlCondExp.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFac.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRecordCopier.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"
#include "nxsqlValues.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

// Takes the node under the parent, wherever it was made.
template <class T>
T* AdoptJoined(TnxSqlNode* parent, std::unique_ptr<T>& slot, std::unique_ptr<T> node) {
  // A node already under this parent is left alone. A null node empties the slot. The slot keeps
  // ownership and the caller gets a plain pointer.
  if (node && node->Parent() != parent) node->Reparent(parent);
  slot = std::move(node);
  return slot.get();
}

// Callback for EnumNodes over an ON condition; nodes that are not column references pass through
// untouched.
void JoinUnbindFieldRef(void*, TnxSqlNode* node, void*) {
  if (auto* ref = node->AsFieldRef()) ref->Unbind();
}

// Node texts carry a leading blank (see TnxSqlUsingItem::GetSqlText), so they have to be trimmed
// before they are compared with names. Only plain spaces go.
std::string JoinTrimmedText(const TnxSqlNode& node) {
  std::string text = WideToAnsi(node.GetSqlText());
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A name a table column can carry: other characters become "_".
std::string JoinStorableName(const std::string& name) {
  // The period is among the kept characters, so a name like "items.id" made by BindOn survives,
  // while "a/b" becomes "a_b". Different names can become equal here; BuildResult numbers such
  // clashes.
  static constexpr std::string_view kKept = " @!#$%&()+-.[]^_{}~";
  std::string out = name;
  for (char& c : out) {
    // The cast keeps a byte above 127 from reaching isalnum as a negative number, which would be
    // undefined. Each such byte turns into its own "_".
    const auto u = static_cast<unsigned char>(c);
    const bool ascii = u < 128 && (std::isalnum(u) != 0);
    if (!ascii && kKept.find(c) == std::string_view::npos) c = '_';
  }
  return out;
}

// A lone column reference already bound to Field.
std::unique_ptr<TnxSqlSimpleExpression> JoinBoundColumn(TnxSqlNode* parent,
                                                        const std::string& table,
                                                        TnxSqlFieldProxy& field) {
  // Each node takes its parent in the constructor, so the chain is made from the top down and then
  // attached from the bottom up. Moving the unique_ptr does not move the node, so the parent
  // pointers stay right.
  auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<TnxSqlFacColumn>(term.get());
  auto ref = std::make_unique<TnxSqlFieldRef>(factor.get());
  ref->SetTableName(table);
  ref->SetFieldName(field.GetName());
  ref->SetField(&field);
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

// The reference's name in the join: its alias, else its table name.
std::string JoinSideName(const TnxSqlTableRef& ref) {
  std::string name = ref.GetAlias();
  return name.empty() ? ref.GetTableName() : name;
}

// Whether the expression holds a column reference Qualifier.Column.
bool JoinUsesQualified(TnxSqlNode& expression, const std::string& qualifier,
                       const std::string& column) {
  // The callback is a plain function without captures, so its arguments and its answer travel
  // through this struct.
  struct TLook {
    const std::string* Qualifier;
    const std::string* Column;
    bool Found = false;
  } look{&qualifier, &column};
  // The final false keeps the walk out of sub-queries, whose references belong to their own scope.
  expression.EnumNodes(
      [](void* data, TnxSqlNode* node, void*) {
        auto& l = *static_cast<TLook*>(data);
        if (auto* ref = node->AsFieldRef())
          if (nxSqlSameName(ref->GetTableName(), *l.Qualifier) &&
              nxSqlSameName(nxSqlStripQuotes(ref->GetFieldName()), *l.Column))
            l.Found = true;
      },
      &look, nullptr, false);
  return look.Found;
}

// Whether Field is one of Table's own field proxies.
bool JoinFieldOf(TnxSqlTableProxy& table, const TnxSqlFieldProxy* field) {
  // The index alone would also fit the field at the same position of another table, so the address
  // decides. A null field gives -1 and thus false.
  const int32_t index = field ? field->FieldIndex() : -1;
  return index >= 0 && index < table.GetFieldCount() && &table.GetField(index) == field;
}

}  // namespace

// -------------------------------------------------------------- USING

void TnxSqlUsingItem::Assign(const TnxSqlNode& source) {
  SetName(SourceAs<TnxSqlUsingItem>(source).GetName());
}

// Names are compared with nxSqlSameName, as in the column lookups, so two items are equal when
// they would find the same column.
bool TnxSqlUsingItem::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlUsingItem>(other);
  return item && nxSqlSameName(GetName(), item->GetName());
}

void TnxSqlUsingItem::LoadFromStream(TnxSqlPSMReader& reader) { SetName(reader.ReadString()); }

// The name is the whole stored form; LoadFromStream reads just this one string.
void TnxSqlUsingItem::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
}

std::u16string TnxSqlUsingItem::GetSqlText() const {
  // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
  return std::u16string(u" ").append(nxStringToWideString(GetName(), 0));
}

void TnxSqlUsingItem::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool) {
  // An item has no children, so it reports only itself and ignores the flag for entering queries.
  callback(userData, this, data);
}

// ResolveColumn and FindColumn ask this to refuse a qualified name for a column that USING has
// merged.
bool TnxSqlUsingList::Contains(std::string_view name) const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (nxSqlSameName(Item(i)->GetName(), name)) return true;
  return false;
}

// --------------------------------------------------------------- join

TnxSqlJoinTableExp::TnxSqlJoinTableExp(TnxSqlNode* parent) : TnxSqlLockNode(parent) {}

TnxSqlJoinTableExp::~TnxSqlJoinTableExp() {
  // DoUnprepare walks the ON condition and closes both sides, so it has to run before Clear frees
  // them.
  BeginDestruction();
  DoUnprepare();
  Clear();
}

void TnxSqlJoinTableExp::Clear() noexcept {
  // The conditions go before the table references, as their column references can point at fields
  // of the sides' tables.
  FGenerated.reset();
  FUsing.reset();
  FOn.reset();
  FRight.reset();
  FLeft.reset();
}

// This setter and the three below take ownership, free the node that was there before and return
// the new one as a plain pointer.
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
  // The old children are still needed here: unpreparing closes their tables. Clear may only
  // follow.
  DoUnprepare();
  Clear();
  Kind = other.Kind;
  Natural = other.Natural;
  // Only the parsed parts are cloned. Columns, opened tables and the result are not copied, so
  // this join binds anew on its next use.
  FLeft = CloneUnder(other.FLeft, this);
  FRight = CloneUnder(other.FRight, this);
  FOn = CloneUnder(other.FOn, this);
  FUsing = CloneUnder(other.FUsing, this);
}

bool TnxSqlJoinTableExp::Equals(const TnxSqlNode* other) const {
  // Compares what the statement says. Binding state and the generated condition do not count, so a
  // bound join can equal an unbound one.
  const auto* join = OtherAs<TnxSqlJoinTableExp>(other);
  return join && join->Kind == Kind && join->Natural == Natural &&
         NodesEqual(FLeft.get(), join->FLeft.get()) &&
         NodesEqual(FRight.get(), join->FRight.get()) && NodesEqual(FOn.get(), join->FOn.get()) &&
         NodesEqual(FUsing.get(), join->FUsing.get());
}

void TnxSqlJoinTableExp::LoadFromStream(TnxSqlPSMReader& reader) {
  DoUnprepare();
  Clear();
  const int32_t kind = reader.ReadInteger();
  // Checked before the cast, because GetSqlText uses Kind as an index into its array of names. The
  // test needs cross to stay the lowest kind and full outer the highest.
  if (kind < nxSqlJoinCross || kind > nxSqlJoinFullOuter) TnxSqlPSMReader::RaiseIncompatible();
  Kind = TnxSqlJoinKind(kind);
  Natural = reader.ReadBoolean();
  // The order must match SaveToStream: left, right, then the optional ON condition and USING list.
  FLeft = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FRight = reader.ReadNodeOf<TnxSqlTableRef>(this);
  FOn = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  FUsing = reader.ReadOptionalNodeOf<TnxSqlUsingList>(this);
}

void TnxSqlJoinTableExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  // LoadFromStream reads both sides as required nodes, so a join lacking one is refused before
  // anything is written.
  if (!FLeft || !FRight) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Natural);
  writer.WriteNode(*FLeft);
  writer.WriteNode(*FRight);
  writer.WriteOptionalNode(FOn.get());
  writer.WriteOptionalNode(FUsing.get());
}

std::u16string TnxSqlJoinTableExp::GetSqlText() const {
  // Indexed by Kind, so the entries must follow the order of TnxSqlJoinKind. A cross join is
  // written by its own branch and does not read the array.
  static const char16_t* const kKinds[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER",
                                           u" FULL OUTER"};
  // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
  std::u16string text(u" ");
  if (FLeft) text.append(FLeft->GetSqlText());
  if (Kind == nxSqlJoinCross) {
    text += u" CROSS JOIN ";
  } else {
    // NATURAL comes before the kind, as in "NATURAL LEFT OUTER JOIN". No blank follows JOIN or ON,
    // since the child's text is expected to begin with one.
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
  // The join reports itself first, then its children in source order. The generated condition and
  // the COALESCE expressions are not visited, so a walker sees only what the statement wrote.
  callback(userData, this, data);
  if (FLeft) FLeft->EnumNodes(callback, userData, data, enterQueries);
  if (FRight) FRight->EnumNodes(callback, userData, data, enterQueries);
  if (FOn) FOn->EnumNodes(callback, userData, data, enterQueries);
  if (FUsing) FUsing->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlJoinTableExp::ReferencesTable(std::string_view tableName) {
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

bool TnxSqlJoinTableExp::DependsOnContext() {
  // The generated condition only equates columns of the two sides, so the ON condition is the one
  // part to ask.
  return FOn && nxSqlConditionDependsOnContext(FOn.get());
}

bool TnxSqlJoinTableExp::UsesTemporaryTable() const {
  return (FLeft && FLeft->UsesTemporaryTable()) || (FRight && FRight->UsesTemporaryTable());
}

bool TnxSqlJoinTableExp::OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept {
  // Without the null test a null proxy would equal the empty FResult of a join that has no result
  // yet, and the answer would be true.
  return proxy && (proxy == FResult.Get() || (FLeft && FLeft->OwnsTableProxy(proxy)) ||
                   (FRight && FRight->OwnsTableProxy(proxy)));
}

bool TnxSqlJoinTableExp::Simplify() {
  // The first part that simplifies ends the round, because || stops there. A caller that wants
  // every part done has to call again until it gets false.
  return (FOn && nxSqlConditionSimplify(FOn.get())) ||
         (FLeft && FLeft->SimplifyDerivedTable()) || (FRight && FRight->SimplifyDerivedTable());
}

bool TnxSqlJoinTableExp::HasColumnOnBothSides(std::string_view name) const {
  // A natural join answers false because columns with the same name on both sides are merged into
  // one there.
  return !Natural && FLeft && FRight && FLeft->HasColumn(name) && FRight->HasColumn(name);
}

std::vector<std::string> TnxSqlJoinTableExp::ColumnNames() const {
  std::vector<std::string> names;
  for (const TColumn& column : FColumns) names.push_back(column.Name);
  return names;
}

TnxSqlSELECT* TnxSqlJoinTableExp::OwningSelect() const {
  // Climbs to the nearest enclosing SELECT. A join outside any SELECT gives nil, which the checks
  // on the selection list have to allow for.
  for (TnxSqlNode* node = Parent(); node; node = node->Parent())
    if (auto* select = dynamic_cast<TnxSqlSELECT*>(node)) return select;
  return nullptr;
}

// ---------------------------------------------------------------- binding

TnxSqlTableProxy* TnxSqlJoinTableExp::OpenSide(TnxSqlContext* context, TnxSqlTableRef& ref,
                                               TnxSqlTableProxyLink& link) {
  // The join itself is passed as owner, which the ownership test below compares with.
  TnxSqlTableProxy* const proxy = ref.OpenTable(context, this, nxSqlOpenReadOnly);
  if (!proxy) RaiseCannotOpenTable(ref.IsNamedTable() ? ref.GetTableName() : ref.GetReferenceName());
  // The link owns the proxy only when this join is its owner node; a proxy that belongs to another
  // node is merely borrowed. Only an owned proxy gets the close handler, so close requests for
  // borrowed ones do not come here.
  link.Set(proxy, proxy->OwnerNode() == this);
  if (link.Owned()) proxy->SetCloseRequestHandler(&CloseRequested, this);
  return proxy;
}

void TnxSqlJoinTableExp::Bind(TnxSqlContext* context) {
  TnxSqlUseBracket bracket(*this);
  // Cleared before any name is resolved. ResolveColumn sets it when a column is found outside the
  // join, which later forces a rebuild at every execution.
  FResolvedThroughParent = false;
  // NATURAL excludes ON and USING, and every other kind except a cross join needs one of the two.
  // These checks come first, so a bad statement fails before a table is opened.
  if (Natural && FOn) RaiseStatementError("ON clause on natural joins not allowed");
  if (Natural && FUsing) RaiseStatementError("USING clause on natural joins not allowed");
  if (!Natural && Kind != nxSqlJoinCross && !FOn && !FUsing)
    RaiseStatementError("ON or USING clause expected");
  if (!FLeft || !FRight) RaiseStatementError("A join needs two tables");
  // References left from an earlier bind may still point at fields of tables that have since been
  // replaced.
  if (FOn) FOn->EnumNodes(&JoinUnbindFieldRef, nullptr, nullptr, false);
  // While this is set, FindColumn answers nil instead of starting a second bind. The guard below
  // clears it on every way out, including an exception.
  FBinding = true;
  struct TBinding {
    bool& Flag;
    ~TBinding() { Flag = false; }
  } binding{FBinding};
  const std::string leftName = JoinSideName(*FLeft), rightName = JoinSideName(*FRight);
  // Two sides of the same name could not be told apart by a qualifier: "a JOIN a" is refused, "a
  // JOIN a AS b" passes. A right side without any name is let through.
  if (!rightName.empty() && nxSqlSameName(leftName, rightName))
    RaiseStatementError("Ambiguous table reference:" + rightName +
                        (FRight->GetAlias().empty() ? FRight->GetTableNamePositionText()
                                                    : FRight->GetAliasPositionText()));
  // Both tables must be open before the column list is made, since its entries point at their
  // fields.
  OpenSide(context, *FLeft, FLeftTable);
  OpenSide(context, *FRight, FRightTable);
  FColumns.clear();
  FGenerated.reset();
  if (Natural)
    BindNatural(context);
  else if (FUsing)
    BindUsing(context);
  else
    BindOn(context);
  // Set last, so that a first bind that throws leaves the join unbound and the next use tries
  // again.
  FBound = true;
}

// Gives the position of the first entry of that name, or -1. The Bind methods use it to detect
// names already taken.
int32_t TnxSqlJoinTableExp::FindColumnEntry(std::string_view name) const {
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (nxSqlSameName(FColumns[i].Name, name)) return int32_t(i);
  return -1;
}

void TnxSqlJoinTableExp::AddColumn(std::string name, TnxSqlFieldProxy* field) {
  TColumn column;
  column.Name = std::move(name);
  column.Field = field;
  FColumns.push_back(std::move(column));
}

void TnxSqlJoinTableExp::AddMergedPair(TnxSqlContext* context, TnxSqlFieldProxy& left,
                                       TnxSqlFieldProxy& right) {
  (void)context;
  // Made with the first pair. A natural join without a shared column never gets here, so
  // RunBuilder hands the builder no condition at all.
  if (!FGenerated) {
    FGenerated = std::make_unique<TnxSqlCondExp>(this);
    FGenerated->AddTerm(std::make_unique<TnxSqlCondTerm>(FGenerated.get()));
  }
  left.SetJoinColumn(true);
  right.SetJoinColumn(true);
  // All pairs become factors of one term and must hold together: USING (a, b) gives left.a =
  // right.a AND left.b = right.b.
  TnxSqlCondTerm* const term = FGenerated->GetTerm(0);
  auto factor = std::make_unique<TnxSqlCondFactor>(term);
  auto predicate = std::make_unique<TnxSqlCPSimple>(factor.get());
  predicate->SetLeft(JoinBoundColumn(predicate.get(), JoinSideName(*FLeft), left));
  predicate->Operator = nxSqlRelEqual;
  predicate->SetRight(JoinBoundColumn(predicate.get(), JoinSideName(*FRight), right));
  factor->SetPredicate(std::move(predicate));
  term->AddFactor(std::move(factor));

  // Left and Right are kept besides the chosen Field, so that ResultFieldFor can map either source
  // column to the one merged column.
  TColumn column;
  column.Name = left.GetName();
  column.Merged = true;
  column.Left = &left;
  column.Right = &right;
  if (Kind == nxSqlJoinRightOuter) {
    column.Field = &right;
  } else if (Kind == nxSqlJoinLeftOuter) {
    // The preserved side's value: the other side is NULL where unmatched.
    column.Field = &left;
  } else if (Kind == nxSqlJoinFullOuter) {
    // In a full outer join either side can be missing, so the value is a COALESCE of both, the
    // field with the wider type first. Field stays nil, which tells BuildResult and RunBuilder to
    // use the expression.
    const bool rightFirst = nxSqlWiderFieldIsSecond(left.FieldType(), right.FieldType());
    TnxSqlFieldProxy& first = rightFirst ? right : left;
    TnxSqlFieldProxy& second = rightFirst ? left : right;
    column.Expression = std::make_unique<TnxSqlSimpleExpression>(this);
    auto term2 = std::make_unique<TnxSqlTerm>(column.Expression.get());
    auto call = std::make_unique<TnxSqlFacFunc>(term2.get());
    auto coalesce = std::make_unique<TnxSqlsfCoalesce>(call.get());
    coalesce->AddArgument(JoinBoundColumn(coalesce.get(),
                                          JoinSideName(rightFirst ? *FRight : *FLeft), first));
    coalesce->AddArgument(JoinBoundColumn(coalesce.get(),
                                          JoinSideName(rightFirst ? *FLeft : *FRight), second));
    call->SetFunc(std::move(coalesce));
    term2->AddFactor(std::move(call));
    column.Expression->AddTerm(std::move(term2));
  } else {
    // Without an outer side both values are equal in every row that qualifies, so the choice rests
    // on the type alone.
    column.Field = nxSqlWiderFieldIsSecond(left.FieldType(), right.FieldType()) ? &right : &left;
  }
  FColumns.push_back(std::move(column));
}

void TnxSqlJoinTableExp::AppendRemaining(bool numberClashes) {
  TnxSqlTableProxy& left = *FLeftTable.Get();
  TnxSqlTableProxy& right = *FRightTable.Get();
  // Entries below this position are merged pairs. A right column that meets one of them is already
  // represented and is left out.
  const int32_t merged = int32_t(FColumns.size());
  for (int32_t i = 0; i < left.GetFieldCount(); ++i)
    if (FindColumnEntry(left.GetField(i).GetName()) < 0)
      AddColumn(left.GetField(i).GetName(), &left.GetField(i));
  for (int32_t i = 0; i < right.GetFieldCount(); ++i) {
    TnxSqlFieldProxy& field = right.GetField(i);
    const std::string name = field.GetName();
    const int32_t at = FindColumnEntry(name);
    if (at < 0) {
      // The right column clashes with a plain left column. If both tables have "note" outside the
      // USING list, the left one stays "note" and the right one becomes "note_2", or "note_3" if
      // that is taken as well.
      AddColumn(name, &field);
    } else if (at >= merged && numberClashes) {
      for (int32_t k = 2;; ++k) {
        const std::string numbered = name + "_" + std::to_string(k);
        if (FindColumnEntry(numbered) < 0) {
          AddColumn(numbered, &field);
          break;
        }
      }
    }
  }
}

void TnxSqlJoinTableExp::BindNatural(TnxSqlContext* context) {
  TnxSqlTableProxy& left = *FLeftTable.Get();
  TnxSqlTableProxy& right = *FRightTable.Get();
  // Merged columns follow the order of the left table. A left field without a partner is added
  // later by AppendRemaining.
  for (int32_t i = 0; i < left.GetFieldCount(); ++i) {
    TnxSqlFieldProxy& field = left.GetField(i);
    if (TnxSqlFieldProxy* other = right.FindField(field.GetName()))
      AddMergedPair(context, field, *other);
  }
  if (FGenerated) FGenerated->CheckResultType(context, nxtBoolean);
  // No numbering is needed: each name shared by both sides has just been merged.
  AppendRemaining(false);
}

void TnxSqlJoinTableExp::BindUsing(TnxSqlContext* context) {
  TnxSqlTableProxy& left = *FLeftTable.Get();
  TnxSqlTableProxy& right = *FRightTable.Get();
  TnxSqlSELECT* const select = OwningSelect();
  try {
    for (int32_t i = 0; i < FUsing->GetCount(); ++i) {
      // Quotes are taken off because the table's fields are looked up by their bare names.
      const std::string column = nxSqlStripQuotes(FUsing->Item(i)->GetName());
      // The column must exist on both sides; the error names the side that lacks it.
      TnxSqlFieldProxy* const leftField = left.FindField(column);
      if (!leftField) RaiseUnknownQualifiedColumn(JoinSideName(*FLeft), column);
      TnxSqlFieldProxy* const rightField = right.FindField(column);
      if (!rightField) RaiseUnknownQualifiedColumn(JoinSideName(*FRight), column);
      if (select) {
        // A merged column belongs to neither side alone, so "SELECT a.id FROM a JOIN b USING (id)"
        // is refused. Each selection is searched as a tree, so the reference is also found inside
        // a larger expression.
        for (const TnxSqlTableRef* side : {FLeft.get(), FRight.get()}) {
          const std::string name = JoinSideName(*side);
          TnxSqlSelectionList* const list = select->GetSelectionList();
          for (int32_t s = 0; list && s < list->GetCount(); ++s)
            if (JoinUsesQualified(*list->GetSelection(s), name, column))
              throw Exception("Qualified selection reference of field used in using clause "
                              "is not allowed (" + name + "." + column + ")!");
        }
        // Grouping items are compared by their whole trimmed text, in the form "table.column".
        if (TnxSqlNodeList* group = select->GetGroupBy())
          for (const TnxSqlTableRef* side : {FLeft.get(), FRight.get()})
            for (int32_t g = 0; g < group->GetCount(); ++g)
              if (nxSqlSameName(JoinTrimmedText(*group->GetItem(g)),
                                side->GetTableName() + "." + column))
                throw Exception("Qualified grouping reference of field used in using clause "
                                "is not allowed (" + side->GetTableName() + "." + column + ")!");
      }
      AddMergedPair(context, *leftField, *rightField);
      leftField->SetPartnerField(rightField);
      rightField->SetPartnerField(leftField);
    }
    if (FGenerated) FGenerated->CheckResultType(context, nxtBoolean);
  } catch (...) {
    // Pairs added before the failure are dropped, so no half-made column list or condition
    // remains, and the error goes on to the caller.
    FGenerated.reset();
    FColumns.clear();
    throw;
  }
  // Unlike NATURAL, USING can leave columns of the same name unmerged, and these need a number.
  AppendRemaining(true);
}

void TnxSqlJoinTableExp::BindOn(TnxSqlContext* context) {
  TnxSqlTableProxy& left = *FLeftTable.Get();
  TnxSqlTableProxy& right = *FRightTable.Get();
  // The left table comes first, so its columns keep their plain names and only right columns are
  // renamed.
  for (int32_t i = 0; i < left.GetFieldCount(); ++i)
    AddColumn(left.GetField(i).GetName(), &left.GetField(i));
  const std::string rightTable = FRight->GetTableName();
  for (int32_t i = 0; i < right.GetFieldCount(); ++i) {
    TnxSqlFieldProxy& field = right.GetField(i);
    std::string name = field.GetName();
    // If both sides have "id" and the right table is "items", its column becomes "items.id", and
    // "items.id_2" if that is taken too. A right side without a table name goes straight to
    // "id_2".
    if (FindColumnEntry(name) >= 0) {
      if (!rightTable.empty()) name = rightTable + "." + name;
      if (FindColumnEntry(name) >= 0)
        for (int32_t k = 2;; ++k)
          if (FindColumnEntry(name + "_" + std::to_string(k)) < 0) {
            name += "_" + std::to_string(k);
            break;
          }
    }
    AddColumn(name, &field);
  }
  // A cross join may have no ON condition, and then there is nothing to test.
  if (FOn && FOn->GetFieldType(context) != nxtBoolean)
    throw Exception(Format("An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
                           JoinTrimmedText(*FOn)));
}

// ------------------------------------------------------------- resolution

TnxSqlFieldProxy* TnxSqlJoinTableExp::ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                                    std::string_view tableName,
                                                    std::string_view columnName,
                                                    std::string_view positionText,
                                                    TnxSqlFieldRef* fieldRef, uint8_t level,
                                                    bool& isOuter, bool raiseIfMissing) {
  const std::string detail = std::string(columnName) + std::string(positionText);
  // Looks in the surrounding query. With no parent left, the name is unknown: this raises or gives
  // nil as the caller asked.
  const auto askParent = [&](bool raise) -> TnxSqlFieldProxy* {
    if (!Parent()) {
      if (!raise) return nullptr;
      if (tableName.empty()) RaiseUnknownColumn(detail);
      RaiseUnknownQualifiedColumn(tableName, detail);
    }
    TnxSqlFieldProxy* const field = Parent()->ResolveColumn(
        context, inAggregate, tableName, columnName, positionText, fieldRef, level, isOuter, raise);
    if (field) {
      // The rows now depend on a value from outside the join, so Materialize may not reuse them
      // even within the same run.
      FResolvedThroughParent = true;
      isOuter = true;
    }
    return field;
  };
  TnxSqlTableProxy* const left = FLeftTable.Get();
  TnxSqlTableProxy* const right = FRightTable.Get();
  // Before both sides are open, only the surrounding query can answer.
  if (!left || !right) return askParent(raiseIfMissing);
  // A merged column has no qualifier of its own. A natural join refuses every qualified name, a
  // USING join only those in its list.
  if (!tableName.empty() && (Natural || (FUsing && FUsing->Contains(columnName)))) {
    if (!raiseIfMissing) return nullptr;
    RaiseUnknownQualifiedColumn(tableName, detail);
  }
  if (tableName.empty()) {
    TnxSqlFieldProxy* const leftField = left->FindField(columnName);
    TnxSqlFieldProxy* const rightField = right->FindField(columnName);
    // Only an ON or cross join can be ambiguous here. With USING or NATURAL a name found on both
    // sides goes on to the next line, which answers with the right field.
    if (leftField && rightField && !FUsing && !Natural)
      throw Exception(Format("Ambiguous column reference: Field \"%s\" - member of (%s)",
                             std::string(columnName),
                             FLeft->GetTableName() + "(" + FLeft->GetAlias() + ") / " +
                                 FRight->GetTableName() + "(" + FRight->GetAlias() + ")"));
    if (rightField) return rightField;
    if (leftField) return leftField;
    return askParent(raiseIfMissing);
  }
  // The qualifier picks the side. Once a side knows the table the search ends there: if the column
  // is missing, only the surrounding query is asked, and that call raises whatever raiseIfMissing
  // says.
  for (TnxSqlTableRef* side : {FLeft.get(), FRight.get()}) {
    TnxSqlTableProxy* const table = side->FindTableProxy(context, this, tableName);
    if (!table) continue;
    if (table == left || table == right) {
      if (TnxSqlFieldProxy* field = table->FindField(columnName)) return field;
      return askParent(true);
    }
    // A table inside a derived side: its column in that side's result.
    if (TnxSqlFieldProxy* field = side->FindResultField(context, table->FindField(columnName)))
      return field;
    return askParent(true);
  }
  return askParent(true);
}

TnxSqlTableProxy* TnxSqlJoinTableExp::FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                                     std::string_view name) {
  // The left side is asked first, so a name that both sides know gives the left table. A join
  // lacking a side finds nothing.
  if (!FLeft || !FRight) return nullptr;
  if (TnxSqlTableProxy* table = FLeft->FindTableProxy(context, owner, name)) return table;
  return FRight->FindTableProxy(context, owner, name);
}

TnxSqlFieldProxy* TnxSqlJoinTableExp::ResultFieldFor(const TnxSqlFieldProxy* field) {
  TnxSqlTableProxy* const result = FResult.Get();
  if (!result || !field) return nullptr;
  // Maps a field of a side to the result by position. If entry 0 is the merged "id", both left.id
  // and right.id give field 0 of the result. Fields are matched by address, not by name.
  for (size_t i = 0; i < FColumns.size(); ++i) {
    const TColumn& column = FColumns[i];
    if (column.Field == field || (column.Merged && (column.Left == field || column.Right == field)))
      return &result->GetField(int32_t(i));
  }
  return nullptr;
}

TnxSqlFieldProxy* TnxSqlJoinTableExp::FindResultFieldFor(const TnxSqlFieldProxy* field,
                                                         TnxSqlContext* context) {
  if (!field) return nullptr;
  TnxSqlUseBracket bracket(*this);
  // Only the result's fields are asked: each build reuses the proxy.
  Materialize(false, context);
  if (TnxSqlFieldProxy* own = ResultFieldFor(field)) return own;
  // The field may lie deeper, inside a derived side. That side first maps it to a field of its own
  // result, which this join can then find among its columns. A nil from the side stays nil.
  for (TnxSqlTableRef* side : {FLeft.get(), FRight.get()})
    if (TnxSqlFieldProxy* mapped = ResultFieldFor(side->FindResultField(context, field)))
      return mapped;
  return nullptr;
}

bool TnxSqlJoinTableExp::IsCorrelated(TnxSqlContext* context) {
  TnxSqlUseBracket bracket(*this);
  // The flag is only known after binding, as resolving the ON condition is what sets it.
  if (!FBound) Bind(context);
  return FResolvedThroughParent;
}

bool TnxSqlJoinTableExp::ReferencesSystemTable() {
  // The walk covers the whole statement from its root, not just this join, so the answer is kept
  // until DoUnprepare clears it.
  if (FSystemTableKnown) return FUsesSystemTable;
  TnxSqlNode* top = this;
  while (top->Parent()) top = top->Parent();
  bool found = false;
  top->EnumNodes(
      [](void* userData, TnxSqlNode* node, void*) {
        // Sub-queries open their tables when first evaluated: an unopened
        // reference answers by its name.
        auto* ref = dynamic_cast<TnxSqlTableRef*>(node);
        if (!ref) return;
        TnxSqlTableProxy* const opened = ref->GetOpenProxy();
        // The && belongs to the second branch only: an opened table answers for itself, an
        // unopened one by its name.
        if (opened ? opened->IsVirtualTable()
                   : ref->IsNamedTable() && nxSqlIsSystemTableName(ref->GetTableName()))
          *static_cast<bool*>(userData) = true;
      },
      &found, nullptr, true);
  FUsesSystemTable = found;
  FSystemTableKnown = true;
  return found;
}

TnxSqlFieldProxy* TnxSqlJoinTableExp::FindColumn(TnxSqlContext* context,
                                                 std::string_view qualifier,
                                                 std::string_view columnName) {
  TnxSqlUseBracket bracket(*this);
  // The ON condition asking the query around while the join binds.
  if (FBinding) return nullptr;
  if (!FBound) Bind(context);
  if (!qualifier.empty()) {
    // A column merged by USING cannot be asked for under a table name.
    if (FUsing && FUsing->Contains(columnName)) return nullptr;
    TnxSqlFieldProxy* base = FLeft->FindColumn(context, qualifier, columnName);
    if (!base) base = FRight->FindColumn(context, qualifier, columnName);
    if (!base) return nullptr;
    // The answer must be a field of the result table, so the table is created if need be, without
    // filling it.
    Materialize(false, context);
    return ResultFieldFor(base);
  }
  // An unqualified name gives a field of the side's own table, left before right, unlike the
  // qualified case above, which answers with a result field.
  if (TnxSqlFieldProxy* field = FLeftTable.Get()->FindField(columnName)) return field;
  if (TnxSqlFieldProxy* field = FRightTable.Get()->FindField(columnName)) return field;
  RaiseUnknownColumn(columnName);
}

TnxSqlTableProxy* TnxSqlJoinTableExp::GetColumnsOfTable(TnxSqlContext* context,
                                                        std::string_view name,
                                                        std::vector<std::string>& names) {
  // Executes the join if its rows are not current, so the table returned is filled.
  TnxSqlTableProxy* const result = Materialize(true, context);
  for (TnxSqlTableRef* side : {FLeft.get(), FRight.get()}) {
    if (!nxSqlSameName(side->GetAlias(), name) && !nxSqlSameName(side->GetTableName(), name))
      continue;
    TnxSqlTableProxy& table = side == FLeft.get() ? *FLeftTable.Get() : *FRightTable.Get();
    for (size_t i = 0; i < FColumns.size(); ++i) {
      const TColumn& column = FColumns[i];
      // A merged column counts for both sides, so it is listed whichever of the two tables is
      // asked for.
      if (JoinFieldOf(table, column.Field) ||
          (column.Merged && (JoinFieldOf(table, column.Left) || JoinFieldOf(table, column.Right))))
        names.push_back(result->GetField(int32_t(i)).GetName());
    }
    return result;
  }
  // A table inside a derived join: its columns as this join lists them.
  for (TnxSqlTableRef* side : {FLeft.get(), FRight.get()}) {
    std::vector<std::string> inner;
    TnxSqlTableProxy* const innerResult = side->GetColumnsOfTable(context, name, inner);
    if (!innerResult) continue;
    // The inner names are translated through the fields, because this join may list the same
    // column under another name, such as "id_2".
    for (const std::string& innerName : inner)
      if (TnxSqlFieldProxy* field = ResultFieldFor(innerResult->FindField(innerName)))
        names.push_back(field->GetName());
    return result;
  }
  return nullptr;
}

bool TnxSqlJoinTableExp::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  TnxSqlUseBracket bracket(*this);
  // The generated condition exists only after binding, so the join is bound before either
  // condition is asked.
  if (!FBound) Bind(context);
  return (FGenerated && nxSqlConditionDependsOnTable(FGenerated.get(), context, table)) ||
         (FOn && nxSqlConditionDependsOnTable(FOn.get(), context, table));
}

// ---------------------------------------------------------- materialising

TnxSqlTableProxy* TnxSqlJoinTableExp::Materialize(bool execute, TnxSqlContext* context) {
  TnxSqlUseBracket bracket(*this);
  if (!FBound) Bind(context);
  const uint64_t run = context ? context->Run() : 0;
  // A call that needs only the layout takes any result there is. An executing call builds again if
  // the last build made no rows, belonged to another run, or used a column from outside. A second
  // executing call in the same run thus gets the table as it stands.
  const bool stale = execute && (!FBuiltByExecution || FResultRun != run || FResolvedThroughParent);
  if (!FResult.Get() || stale) {
    BuildResult(execute, context);
    FBuiltByExecution = execute;
    FResultRun = run;
  }
  return FResult.Get();
}

bool TnxSqlJoinTableExp::BuiltForRun(TnxSqlContext* context) const {
  const uint64_t run = context ? context->Run() : 0;
  // The counterpart of the stale test in Materialize; both must change together.
  return FResult.Get() && FBuiltByExecution && FResultRun == run && !FResolvedThroughParent;
}

void TnxSqlJoinTableExp::ReopenSides(TnxSqlContext* context) {
  // A side that came back as another table means the columns must be
  // worked out again.
  TnxSqlTableProxy* const oldLeft = FLeftTable.Get();
  // The old proxies are kept just for comparing addresses.
  TnxSqlTableProxy* const oldRight = FRightTable.Get();
  // Only derived tables are opened again, as their rows are computed; a named table stays open as
  // it is.
  if (FLeft->IsDerivedTable()) OpenSide(context, *FLeft, FLeftTable);
  if (FRight->IsDerivedTable()) OpenSide(context, *FRight, FRightTable);
  // FColumns and the generated condition hold pointers to fields of the old tables, so binding
  // again replaces both.
  if (FLeftTable.Get() != oldLeft || FRightTable.Get() != oldRight) Bind(context);
}

void TnxSqlJoinTableExp::BuildResult(bool execute, TnxSqlContext* context) {
  TnxSqlDatabaseProxy* const database = Root() ? Root()->DatabaseProxy() : nullptr;
  if (!database) throw Exception("No database for the query");
  // Has to come before FColumns is read, because it may bind again and replace the list.
  if (execute) ReopenSides(context);
  bool created = false;
  if (TnxSqlTableProxy* result = FResult.Get()) {
    // The table is emptied and kept, so field pointers that were handed out earlier stay valid.
    result->DeleteAllRecords();
  } else {
    TnxSqlFieldDefList defs;
    std::vector<std::string> used;
    for (TColumn& column : FColumns) {
      std::string name = JoinStorableName(column.Name);
      // Names that differed in FColumns can coincide once made storable: "a/b" and "a*b" both
      // become "a_b", and the second is stored as "a_b2".
      const auto taken = [&](const std::string& candidate) {
        for (const std::string& have : used)
          if (nxSqlSameName(have, candidate)) return true;
        return false;
      };
      if (taken(name))
        for (int32_t k = 2;; ++k)
          if (!taken(name + std::to_string(k))) {
            name += std::to_string(k);
            break;
          }
      used.push_back(name);
      TnxSqlFieldDef def;
      def.Name = name;
      // Only the merged column of a full outer join has no field; its type and size come from the
      // COALESCE expression.
      if (column.Field) {
        def.FieldType = column.Field->FieldType();
        def.Size = column.Field->GetUnits();
        def.Decimals = column.Field->GetDecimals();
        def.Locale = column.Field->GetLocaleDescriptor();
      } else {
        def.FieldType = column.Expression->GetFieldType(context);
        def.Size = column.Expression->GetSize(context);
        def.Decimals = column.Expression->GetDecimals(context);
      }
      defs.AddField(std::move(def));
    }
    // Fields are defined in the order of FColumns, which gives every column the same index in the
    // table.
    FResult.Set(database->CreateTemporaryTable(this, defs), true);
    created = true;
    for (size_t i = 0; i < FColumns.size(); ++i)
      if (FColumns[i].Merged) FResult.Get()->GetField(int32_t(i)).SetJoinColumn(true);
  }
  // Without execution the caller only wants the layout, and the table stays empty.
  if (!execute) return;
  try {
    RunBuilder(context, nullptr);
  } catch (...) {
    // A table made by this call is dropped, so the next use starts afresh. One that was there
    // before is kept, as others may hold pointers to its fields.
    if (created) FResult.Set(nullptr, false);
    throw;
  }
}

void TnxSqlJoinTableExp::CheckSelectionAmbiguity() {
  TnxSqlSELECT* const select = OwningSelect();
  // With NATURAL or USING the shared names are merged, so only other joins are checked.
  if (Natural || FUsing || !select || !select->GetSelectionList()) return;
  TnxSqlSelectionList& list = *select->GetSelectionList();
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const std::string text = JoinTrimmedText(*list.GetSelection(i));
    // The whole text of the selection is taken as a field name, so "id" is caught when both tables
    // have it, while "id + 1" matches no field. Both tables must be open.
    if (FLeftTable.Get()->FindField(text) && FRightTable.Get()->FindField(text))
      throw Exception(Format("Ambiguous column reference in selection list: Field \"%s\" in (%s)",
                             text, JoinTrimmedText(list)));
  }
}

void TnxSqlJoinTableExp::RunBuilder(TnxSqlContext* context, TnxSqlRowSink* sink, bool bare) {
  TnxSqlDatabaseProxy* const database = Root()->DatabaseProxy();
  TnxSqlTableProxy& result = *FResult.Get();
  CheckSelectionAmbiguity();
  TnxSqlSELECT* const select = OwningSelect();
  // The builder gets the generated condition if there is one, else the ON condition, which may be
  // nil for a cross join. Assigning it frees the builder of the previous run.
  FBuilder = std::make_unique<TnxSqlRowBuilder>(
      context, false, Root()->DirectiveB(), FGenerated ? FGenerated.get() : FOn.get(),
      Root()->GetOwnerBlock(), database, this, select);
  // Left goes in before right, the order in which the outer join codes below name the sides.
  FBuilder->AddTable(FLeftTable.Get());
  FBuilder->AddTable(FRightTable.Get());
  FBuilder->ResetOutput();
  // A bare run sets up no output columns: the sink reads the sides' fields itself. Otherwise plain
  // columns are mapped field to field and COALESCE columns are evaluated for each row.
  for (size_t i = 0; i < FColumns.size() && !bare; ++i) {
    TnxSqlFieldProxy& target = result.GetField(int32_t(i));
    if (FColumns[i].Field)
      FBuilder->AddFieldMapping(*FColumns[i].Field, target);
    else
      FBuilder->AddOutputExpression(FColumns[i].Expression.get(), &target);
  }
  FBuilder->OutputTable = &result;
  FBuilder->OutputSink = sink;
  // Cross and inner joins both map to none; they differ only in their condition.
  const uint8_t outer = Kind == nxSqlJoinLeftOuter    ? nxSqlOuterJoinLeft
                        : Kind == nxSqlJoinRightOuter ? nxSqlOuterJoinRight
                        : Kind == nxSqlJoinFullOuter  ? nxSqlOuterJoinFull
                                                      : nxSqlOuterJoinNone;
  int32_t rowsRead = 0;
  if (sink) {
    // Nothing is written: the reader's own build holds the transaction.
    FBuilder->BuildRows(context, Root()->DirectiveI(), rowsRead, nullptr, outer, nullptr);
    return;
  }
  // The transaction opens before the batch and commits only after the batch has ended. When the
  // builder throws, the batch is ended with true and Commit is not reached.
  TnxSqlBuildTransaction transaction(*database);
  result.BeginBatchInsert();
  try {
    FBuilder->BuildRows(context, Root()->DirectiveI(), rowsRead, nullptr, outer, nullptr);
  } catch (...) {
    result.EndBatchInsert(true);
    throw;
  }
  result.EndBatchInsert(false);
  transaction.Commit();
}

TnxSqlTableProxy* TnxSqlJoinTableExp::OpenUnbuilt(TnxSqlContext* context) {
  TnxSqlUseBracket bracket(*this);
  TnxSqlTableProxy* const result = Materialize(false, context);
  // RunBuilder, which normally makes this check, has not run, so an ambiguous selection is
  // reported here.
  if (result) CheckSelectionAmbiguity();
  return result;
}

TnxSqlRowSource* TnxSqlJoinTableExp::RowSource(TnxSqlContext* context,
                                               const TnxSqlTableProxy* reader) {
  TnxSqlUseBracket bracket(*this);
  TnxSqlTableProxy* const result = FResult.Get();
  // Nil sends the reader to the result table itself. That is so when the table belongs to someone
  // else, when its rows are already built for this run, or when the statement reads a system
  // table.
  if (!FBound || !result || result != reader || BuiltForRun(context) || ReferencesSystemTable())
    return nullptr;
  // One large object or auto-increment column is enough to rule out streaming for the whole join.
  for (int32_t i = 0; i < result->GetFieldCount(); ++i) {
    const TnxFieldType type = result->GetField(i).FieldType();
    if (nxSqlIsLargeObjectType(type) || type == nxtAutoInc) return nullptr;
  }
  // The source is a member of the join, so the pointer is valid only while the join lives.
  return &FSource;
}

void TnxSqlJoinTableExp::TSource::StreamRows(TnxSqlContext* context, TnxSqlRowSink& sink) {
  TnxSqlUseBracket bracket(FJoin);
  // Streaming goes around BuildResult's executing path, so derived sides have to be reopened here.
  // This may bind again, hence it comes before the builder is set up.
  FJoin.ReopenSides(context);
  // The builder maps its columns to fields of the result table, so the table must exist even
  // though no row is stored in it.
  if (!FJoin.FResult.Get()) FJoin.BuildResult(false, context);
  // When the sink reads the fields given by MadeFrom, the copy into the result's fields is
  // skipped.
  FJoin.RunBuilder(context, &sink, sink.ReadsMadeFrom(*this));
}

TnxSqlFieldProxy* TnxSqlJoinTableExp::TSource::MadeFrom(const TnxSqlFieldProxy& field) {
  TnxSqlTableProxy* const result = FJoin.FResult.Get();
  const int32_t index = field.FieldIndex();
  // Only a field of this join's own result can be traced back; its index then leads to the
  // FColumns entry.
  if (!result || !JoinFieldOf(*result, &field) || size_t(index) >= FJoin.FColumns.size())
    return nullptr;
  // Nil for a COALESCE column, which no single source field can stand for.
  TnxSqlFieldProxy* const made = FJoin.FColumns[size_t(index)].Field;
  // The result's copy of it is the same bytes only for the same layout.
  if (!made || made->RealType() != field.RealType() || made->FieldType() != field.FieldType() ||
      made->GetUnits() != field.GetUnits() || made->GetDecimals() != field.GetDecimals() ||
      made->GetDataLength() != field.GetDataLength() || made->CodePage() != field.CodePage() ||
      made->IsCalculated() || field.IsCalculated())
    return nullptr;
  return made;
}

void TnxSqlJoinTableExp::TSource::FillRows(TnxSqlContext* context) {
  // Does nothing when the rows are already built for this run.
  FJoin.Materialize(true, context);
}

void TnxSqlJoinTableExp::ExecuteToCursor(TnxSqlContext* context, TnxAbstractCursor*& cursor,
                                         int32_t& rowsRead) {
  (void)rowsRead;
  TnxSqlUseBracket bracket(*this);
  // Makes Materialize build again even within the same run, so the cursor handed out holds fresh
  // rows.
  FBuiltByExecution = false;
  TnxSqlTableProxy* const result = Materialize(true, context);
  // Has to precede the release of the result below: the cursor outlives the proxy and must not be
  // freed with it.
  result->SetCursorNotOwned(true);
  TnxServerBaseCursor* const handed = result->GetCursor();
  // The caller's old cursor is freed only once the build has succeeded; if Materialize throws, it
  // is left as it was.
  nxFreeServerObject(std::exchange(cursor, nullptr));
  // The table now belongs to the receiver of the cursor, so the join lets go of it and makes a new
  // one on its next use.
  FResult.Set(nullptr, false);
  FBuiltByExecution = false;
  cursor = handed;
}

// --------------------------------------------------------------- unbinding

void TnxSqlJoinTableExp::DoUnprepare() {
  // The columns, the builder and the generated condition refer to fields of the sides' tables, so
  // they go before those tables are closed.
  FColumns.clear();
  FBuilder.reset();
  FGenerated.reset();
  FResult.Set(nullptr, false);
  FBuiltByExecution = false;
  if (FOn) {
    // The ON condition is part of the statement and stays; only its bindings are undone, so that a
    // later Bind can resolve it against newly opened tables.
    FOn->EnumNodes(&JoinUnbindFieldRef, nullptr, nullptr, false);
    nxSqlConditionResetBinding(FOn.get());
  }
  if (FLeft) FLeft->CloseTable();
  if (FRight) FRight->CloseTable();
  FLeftTable.Set(nullptr, false);
  FRightTable.Set(nullptr, false);
  // Other tables may be opened next time, so the kept answer about system tables is dropped as
  // well.
  FSystemTableKnown = false;
  FBound = false;
}

void TnxSqlJoinTableExp::Unprepare() {
  TnxSqlUseBracket bracket(*this);
  DoUnprepare();
}

bool nxSqlJoinReadsSystemTable(const TnxSqlNode& owner) {
  // The cast is needed because the answer is cached in the join. A node that is not a join gives
  // false.
  TnxSqlJoinTableExp* join = const_cast<TnxSqlNode&>(owner).AsJoinTableExp();
  return join && join->ReferencesSystemTable();
}

void TnxSqlJoinTableExp::CloseRequested(TnxSqlTableProxy&, void* data) {
  auto* const join = static_cast<TnxSqlJoinTableExp*>(data);
  // Goes through RunIfUnused because tearing down directly would take the columns, builder and
  // tables away from a method of this join that is still running.
  join->RunIfUnused([join] { join->DoUnprepare(); });
}

}  // namespace nx
