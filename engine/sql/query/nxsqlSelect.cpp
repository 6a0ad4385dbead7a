/*
 * Implements the SELECT node of the SQL syntax tree and the items of its select list: the clauses
 * they own, how these are copied, compared, stored and written back as text, and how names in them
 * are bound to tables. Prepare runs pending rewrites, checks TOP and calls Bind, which collects
 * the table entries from the FROM items, opens the tables, expands stars and then defines the
 * result columns. Column lookups try this query's own tables first and then go up through the
 * parent nodes, which is how correlated references are found. Flags such as FBound, FTypeKnown and
 * FSimplified say which derived state still holds, so code that changes clauses or tables has to
 * reset the ones it makes stale.
 */
#include "nxsqlSelect.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllWideString.h"
#include "nxsqlAggregate.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

// Strips plain spaces only. The list writers put their own separator before each item, so item
// texts " a" and " b" come out as " a, b" without doubled spaces.
std::u16string TrimmedLeft(std::u16string text) {
  while (!text.empty() && text.front() == u' ') text.erase(0, 1);
  return text;
}

// Rewrite passes of a SELECT bound on its own.
constexpr int32_t kMaxSimplifyPasses = 256;

// Result column names are identifiers of at most this many characters.
constexpr size_t kMaxColumnName = 128;

// The cast relies on Clone giving back a node of the same class as its source. A null clause stays
// null, so callers copy optional clauses without testing them first.
template <class T>
std::unique_ptr<T> CloneAs(const std::unique_ptr<T>& node, TnxSqlNode* parent) {
  if (!node) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release()));
}

// Every owned child goes through here so that its parent pointer matches the node that owns it;
// the lookups and scope tests walk those pointers. The node held before is destroyed by the
// assignment, and the pointer returned does not own anything and is null when a null node was
// passed.
template <class T>
T* Adopt(std::unique_ptr<T>& slot, std::unique_ptr<T> node, TnxSqlNode* parent) {
  if (node && node->Parent() != parent) node->Reparent(parent);
  slot = std::move(node);
  return slot.get();
}

// An aggregate of the select list (not of a sub-query) binds itself to
// its SELECT.
// A nested query's reference to a column this grouped query does not
// group: it reaches the statement rather than reading as an unknown name.
class ESelectUngroupedOuterColumn : public Exception {
public:
  using Exception::Exception;
};

// A FROM item's reference to the item itself or to a sibling: out of
// scope, and said so rather than read as an unknown name.
class ESelectColumnOutOfScope : public Exception {
public:
  using Exception::Exception;
};

// The FROM list names Qualifier as one of its items, or an unaliased
// table inside one.
bool FromListNames(const TnxSqlTableRefList& list, std::string_view qualifier) {
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TnxSqlTableRef* const item = list.GetTableRef(i);
    const std::string alias = item->GetAlias();
    // An alias hides the table name: for t AS x the qualifier x matches and t does not. Without an
    // alias, only an item that is a named table can match.
    if (alias.empty() ? item->IsNamedTable() && nxSqlSameName(item->GetTableName(), qualifier)
                      : nxSqlSameName(alias, qualifier))
      return true;
  }
  return false;
}

// Callback for EnumNodes with the SELECT as its user data. Finding an aggregate below the select
// list is not enough, since it may belong to a sub-query; nxSqlAggregateSelect decides whose it
// is.
void MarkSelect(void* userData, TnxSqlNode* node, void*) {
  auto* select = static_cast<TnxSqlSELECT*>(userData);
  if (auto* aggregate = node->AsAggregate();
      aggregate && nxSqlAggregateSelect(*aggregate) == select)
    select->SetHasAggregates(true);
}

// The reference lies in the argument of an aggregate of Select (an
// outer aggregate inside a sub-query).
bool SelectInOwnAggregate(TnxSqlNode* ref, TnxSqlSELECT& select);

// A FROM item of the SELECT goes by the name (its alias, else its table
// name).
bool SelectFromKnows(const TnxSqlSELECT& select, std::string_view name) {
  const TnxSqlTableRefList* list = select.GetTableRefList();
  for (int32_t i = 0; list && i < list->GetCount(); ++i) {
    const TnxSqlTableRef& ref = *list->GetTableRef(i);
    const std::string alias = ref.GetAlias();
    if (alias.empty() ? nxSqlSameName(ref.GetTableName(), name) : nxSqlSameName(alias, name))
      return true;
  }
  return false;
}

// Gathers what an aggregate's argument refers to. All starts true and is cleared by the first
// column that is not clearly the outer query's, while Any covers an argument with no columns at
// all, for which All would stay true. For outer o and inner i, SUM(o.x) ends with both true, and
// SUM(o.x + i.y) ends with All false.
struct TOuterAggregateScan {
  TnxSqlSELECT* Own;
  TnxSqlSELECT* Outer;
  bool Any = false;
  bool All = true;
};

void ScanOuterAggregateColumn(void* userData, TnxSqlNode* node, void*) {
  auto* ref = node->AsFieldRef();
  if (!ref) return;
  auto& scan = *static_cast<TOuterAggregateScan*>(userData);
  const std::string qualifier = ref->GetTableName();
  // An unqualified name counts against the outer query, because it could belong to the inner one.
  // A qualifier known to both queries is taken as the inner one's.
  if (qualifier.empty() || SelectFromKnows(*scan.Own, qualifier) ||
      !SelectFromKnows(*scan.Outer, qualifier))
    scan.All = false;
  else
    scan.Any = true;
}

// Drops the link from a reference to its field, so that the next use looks the name up again
// instead of reading a table that has been closed.
void UnbindFieldRef(void*, TnxSqlNode* node, void*) {
  if (auto* ref = node->AsFieldRef()) ref->Unbind();
}

}  // namespace

// Builds the full chain of expression, term, factor and field reference for one column. The nodes
// are created from the top down because each constructor takes its parent, then handed over from
// the bottom up; moving a unique_ptr leaves the node where it is, so the parent pointers stay
// valid.
std::unique_ptr<TnxSqlSimpleExpression> nxSqlColumnExpression(TnxSqlNode* parent,
                                                              std::string_view qualifier,
                                                              std::string_view columnName) {
  auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<TnxSqlFacColumn>(term.get());
  auto ref = std::make_unique<TnxSqlFieldRef>(factor.get());
  ref->SetTableName(qualifier);
  ref->SetFieldName(columnName);
  ref->ColumnOnly = true;
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

namespace {

// The SQL name of a type DISTINCT cannot compare; nil for the others.
const char* DistinctRefusedTypeName(TnxFieldType type) {
  // Callers must test the pointer and not the text: an empty string still means refused, only
  // without an SQL name to show. Types that come after nxtFmtBCD in the enumeration are refused by
  // default, so the position of a new type there matters.
  switch (type) {
    case nxtInterval: return "";
    case nxtBlob: return "BINARY LARGE OBJECT";
    case nxtBlobMemo: return "CHARACTER LARGE OBJECT";
    case nxtBlobGraphic: return "IMAGE";
    case nxtByteArray: return "BYTEARRAY";
    case nxtRecRev: return "RECREV";
    case nxtBlobWideMemo: return "NATIONAL CHARACTER LARGE OBJECT";
    default: return type > nxtFmtBCD ? "" : nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------- selection

TnxSqlSelection::~TnxSqlSelection() = default;

TnxSqlSimpleExpression* TnxSqlSelection::SetExpression(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  return Adopt(FExpression, std::move(expression), this);
}

TnxSqlColumn* TnxSqlSelection::SetColumnAlias(std::unique_ptr<TnxSqlColumn> alias) {
  return Adopt(FAlias, std::move(alias), this);
}

// Gives the reference only when the whole expression is one unsigned column. An expression such as
// a + b has two terms, a * b has two factors and -a carries a sign, so all three give null. The
// expression keeps ownership of the result.
TnxSqlFieldRef* TnxSqlSelection::GetLoneFieldRef() const {
  if (!FExpression || FExpression->TermCount() != 1) return nullptr;
  TnxSqlTerm* const term = FExpression->GetTerm(0);
  if (term->FactorCount() != 1) return nullptr;
  TnxSqlFacColumn* column = term->GetFactor(0)->AsFacColumn();
  if (!column || column->Signed) return nullptr;
  return column->FieldRef();
}

// A star is held as a lone reference with an empty field name and no arguments. Both * and t.*
// pass this test; they differ only in the reference's table name.
bool TnxSqlSelection::IsStar() const {
  TnxSqlFieldRef* const ref = GetLoneFieldRef();
  return ref && ref->GetFieldName().empty() && ref->GetArgCount() == 0;
}

// The alias wins over a name made from the expression. The result can be empty or equal to another
// column's name; DefineColumn is what makes it unique.
std::string TnxSqlSelection::GetResultName() const {
  std::string name;
  if (FAlias) {
    name = FAlias->GetColumnName();
  } else if (FExpression) {
    name = nxSqlMakeFieldName(FExpression->GetColumnName(false));
  }
  if (name.size() > kMaxColumnName) name.resize(kMaxColumnName);
  return name;
}

namespace {

// Climbs from the reference to the nearest aggregate and decides there, without looking at
// aggregates further out. A null reference, or one with no aggregate above it, gives false.
bool SelectInOwnAggregate(TnxSqlNode* ref, TnxSqlSELECT& select) {
  for (TnxSqlNode* up = ref ? ref->Parent() : nullptr; up; up = up->Parent())
    if (auto* aggregate = up->AsAggregate())
      return nxSqlAggregateSelect(*aggregate) == &select;
  return false;
}

}  // namespace

// Decides which query computes an aggregate. It is the query the aggregate is written in, unless
// its argument names columns of the enclosing query alone: in SELECT (SELECT SUM(o.x) FROM i) FROM
// o the sum belongs to the outer query. Without an argument there is nothing to judge by, so the
// aggregate stays where it is written.
TnxSqlSELECT* nxSqlAggregateSelect(TnxSqlAggregate& aggregate) {
  TnxSqlNode* const owner = aggregate.GetOwnerSelect();
  TnxSqlSELECT* const own = owner ? owner->AsSelect() : nullptr;
  if (!own || !aggregate.Argument()) return own;
  TnxSqlSELECT* outer = nullptr;
  // Stops at the nearest enclosing SELECT, so an aggregate moves out by one level at most.
  for (TnxSqlNode* up = own->Parent(); up && !outer; up = up->Parent()) outer = up->AsSelect();
  // Only the select list and HAVING see the enclosing query's aggregates.
  const bool listOrHaving =
      outer && ((outer->GetSelectionList() && outer->GetSelectionList()->IsAncestorOf(own)) ||
                (outer->GetHaving() && outer->GetHaving()->IsAncestorOf(own)));
  if (!listOrHaving) return own;
  TOuterAggregateScan scan{own, outer};
  // The final false keeps the scan out of queries nested in the argument, so their columns have no
  // say in who owns the aggregate.
  aggregate.Argument()->EnumNodes(&ScanOuterAggregateColumn, &scan, nullptr, false);
  return scan.Any && scan.All ? outer : own;
}

// Adds one column to a list that already has some, collecting the names in use first. When a whole
// list is defined, the overload with a shared set avoids gathering them again for every column.
void TnxSqlSelection::DefineColumn() {
  auto* select = dynamic_cast<TnxSqlSELECT*>(GetOwnerSelect());
  if (!select) return;
  TnxSqlNameSet names;
  for (int32_t i = 0; i < select->Columns().GetCount(); ++i)
    names.Add(select->Columns().GetItem(i).GetName());
  DefineColumn(names);
}

// Makes the result name unique within the set and registers the column. Three columns called a
// become a, a_2 and a_3; if a column named a_2 is already there, that number is passed over.
void TnxSqlSelection::DefineColumn(TnxSqlNameSet& names) {
  TnxSqlNode* const owner = GetOwnerSelect();
  TnxSqlSELECT* select = owner ? owner->AsSelect() : nullptr;
  if (!select) return;
  const std::string base = GetResultName();
  std::string name = base;
  if (names.Contains(name)) {
    // Held by reference, so the number to try next is remembered per base name. Long lists of
    // equal names then do not probe again from 2 each time.
    int32_t& next = names.NextSuffix(base);
    for (int32_t n = std::max(next, 2);; ++n) {
      // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
      const std::string suffix = std::string("_").append(std::to_string(n));
      // The base is shortened, not the suffix, to keep the name within the limit: a base of 128
      // characters with the suffix _2 keeps its first 126.
      name = base.substr(0, std::min(base.size(), kMaxColumnName - suffix.size())) + suffix;
      if (!names.Contains(name)) {
        next = n + 1;
        break;
      }
    }
  }
  names.Add(name);
  // The column gets a plain pointer to the expression, which this item goes on owning. Once an
  // item is replaced or removed, the columns have to be defined again before they are used.
  select->Columns().Add(name, FExpression.get(), FAlias ? FAlias->ColumnToken() : nullptr);
}

void TnxSqlSelection::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlSelection>(source);
  FExpression = CloneAs(other.FExpression, this);
  FAlias = CloneAs(other.FAlias, this);
}

bool TnxSqlSelection::Equals(const TnxSqlNode* other) const {
  const auto* item = OtherAs<TnxSqlSelection>(other);
  return item && NodesEqual(FExpression.get(), item->FExpression.get()) &&
         NodesEqual(FAlias.get(), item->FAlias.get());
}

// An item without an expression answers as a boolean of size 0 with no decimals, so these three
// getters can be called on an item still being built.
TnxFieldType TnxSqlSelection::GetFieldType(TnxSqlContext* context) {
  return FExpression ? FExpression->GetFieldType(context) : nxtBoolean;
}

int32_t TnxSqlSelection::GetSize(TnxSqlContext* context) {
  return FExpression ? FExpression->GetSize(context) : 0;
}

int32_t TnxSqlSelection::GetDecimals(TnxSqlContext* context) {
  return FExpression ? FExpression->GetDecimals(context) : 0;
}

// Reads in the order SaveToStream writes: the expression, which must be present, then the optional
// alias.
void TnxSqlSelection::LoadFromStream(TnxSqlPSMReader& reader) {
  FExpression = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  FAlias = reader.ReadOptionalNodeOf<TnxSqlColumn>(this);
}

void TnxSqlSelection::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Refused here because loading reads the expression as a required node; an item stored without
  // one could not be read back.
  if (!FExpression) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteNode(*FExpression);
  writer.WriteOptionalNode(FAlias.get());
}

// Writes the item with a leading space, as the other nodes do, and the list writer trims it. The
// cases are tried in order: a bare star, a condition wrapper that can be dropped, then the
// expression's own text.
std::u16string TnxSqlSelection::GetSqlText() const {
  // The parser reads every item as a condition and wraps it in a condition
  // factor; written back without the wrapper's parentheses, the text reads
  // as the same tree again.
  const TnxSqlTerm* term =
      FExpression && FExpression->TermCount() == 1 ? FExpression->GetTerm(0) : nullptr;
  const auto* wrapper = term && term->FactorCount() == 1
                            ? std::as_const(*term->GetFactor(0)).AsFacCond()
                            : nullptr;
  std::u16string text;
  // Only the unqualified star is written directly; t.* goes on to the branches below so that its
  // table name is kept. A wrapper with a sign also keeps its full form, since dropping it would
  // lose the sign.
  if (IsStar() && GetLoneFieldRef()->GetTableName().empty())
    text = u" *";
  else if (wrapper && !wrapper->Signed && wrapper->Cond)
    text = wrapper->Cond->GetSqlText();
  else if (FExpression)
    text = FExpression->GetSqlText();
  if (FAlias) text += u" AS" + FAlias->GetSqlText();
  return text;
}

void TnxSqlSelection::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool enterQueries) {
  callback(userData, this, data);
  if (FExpression) FExpression->EnumNodes(callback, userData, data, enterQueries);
  if (FAlias) FAlias->EnumNodes(callback, userData, data, enterQueries);
}

// Hands the item over to the caller. Ignoring the result destroys the item together with its
// expression, which is how ExpandWildcards disposes of a star.
std::unique_ptr<TnxSqlSelection> TnxSqlSelectionList::Remove(int32_t index) {
  return std::unique_ptr<TnxSqlSelection>(static_cast<TnxSqlSelection*>(Extract(index).release()));
}

// Simplify is called on the left of the || on purpose: with changed first, the items after the
// first changed one would be skipped in this pass.
bool TnxSqlSelectionList::Simplify() {
  bool changed = false;
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TnxSqlSimpleExpression* expression = GetSelection(i)->GetExpression())
      changed = expression->Simplify() || changed;
  return changed;
}

std::u16string TnxSqlSelectionList::GetSqlText() const {
  std::u16string text;
  for (int32_t i = 0; i < GetCount(); ++i) {
    text += i == 0 ? u" " : u", ";
    text += TrimmedLeft(GetItem(i)->GetSqlText());
  }
  return text;
}

std::u16string TnxSqlTableRefList::GetSqlText() const {
  std::u16string text;
  for (int32_t i = 0; i < GetCount(); ++i) {
    text += i == 0 ? u" " : u", ";
    text += TrimmedLeft(GetItem(i)->GetSqlText());
  }
  return text;
}

// ------------------------------------------------------------------- SELECT

TnxSqlSELECT::TnxSqlSELECT(TnxSqlNode* parent)
    : TnxSqlColumnListOwner(parent), FTableRefList(std::make_unique<TnxSqlTableRefList>(this)) {
  // The index is searched by name in ResolveQualified and has to lead to a single table entry, so
  // it is kept sorted and a repeated name is an error.
  FNameIndex.SetSorted(true);
  FNameIndex.SetDuplicates(dupError);
}

// The kept result and the tables go before the clauses, because the table entries point at FROM
// items that ClearClauses destroys. Unbinding is left out, as the nodes are about to go anyway,
// and no exception may leave a destructor.
TnxSqlSELECT::~TnxSqlSELECT() {
  BeginDestruction();
  try {
    FreeKeptResult();
    DoUnprepare(false);
  } catch (...) {
    // Freeing goes on regardless.
  }
  ClearClauses();
}

// Leaves even the FROM list null, although most methods use it without a test. Code that clears a
// node it means to keep has to install a new list, as Assign and LoadFromStream do.
void TnxSqlSELECT::ClearClauses() noexcept {
  FSimplified = false;
  FSelectionList.reset();
  FGroupBy.reset();
  FWhere.reset();
  FHaving.reset();
  FOrderBy.reset();
  FTableRefList.reset();
}

// Like the other clause setters this clears FSimplified, or Simplify would return at once and
// leave the new clause unrewritten.
TnxSqlSelectionList* TnxSqlSELECT::SetSelectionList(std::unique_ptr<TnxSqlSelectionList> list) {
  FSimplified = false;
  return Adopt(FSelectionList, std::move(list), this);
}

TnxSqlTableRefList* TnxSqlSELECT::SetTableRefList(std::unique_ptr<TnxSqlTableRefList> list) {
  // The FROM list is never left null here, because binding, writing and enumerating use it without
  // checking; an empty list stands in.
  if (!list) list = std::make_unique<TnxSqlTableRefList>(this);
  FSimplified = false;
  return Adopt(FTableRefList, std::move(list), this);
}

// Has to run after every path that installs a WHERE or HAVING, which is why the two setters,
// Assign and LoadFromStream all call it. Both conditions are marked each time, so calling it again
// does no harm.
void TnxSqlSELECT::MarkFilteringConditions() noexcept {
  if (FWhere) FWhere->SetFiltersRows(true);
  if (FHaving) FHaving->SetFiltersRows(true);
}

TnxSqlCondExp* TnxSqlSELECT::SetWhere(std::unique_ptr<TnxSqlCondExp> condition) {
  FSimplified = false;
  Adopt(FWhere, std::move(condition), this);
  MarkFilteringConditions();
  return FWhere.get();
}

TnxSqlCondExp* TnxSqlSELECT::SetHaving(std::unique_ptr<TnxSqlCondExp> condition) {
  FSimplified = false;
  Adopt(FHaving, std::move(condition), this);
  MarkFilteringConditions();
  return FHaving.get();
}

TnxSqlNodeList* TnxSqlSELECT::SetGroupBy(std::unique_ptr<TnxSqlNodeList> list) {
  FSimplified = false;
  return Adopt(FGroupBy, std::move(list), this);
}

TnxSqlNodeList* TnxSqlSELECT::SetOrderBy(std::unique_ptr<TnxSqlNodeList> list) {
  FSimplified = false;
  return Adopt(FOrderBy, std::move(list), this);
}

// Walks the ancestors for an enclosing query or for a statement that can lend its columns. The
// answer decides whether Bind leaves the condition references bound and whether a qualified name
// may be looked up further out.
bool TnxSqlSELECT::IsNestedInStatement() const {
  for (TnxSqlNode* node = Parent(); node; node = node->Parent()) {
    if (node->IsSelectNode()) return true;
    // The class object's name: ClassName() would make a string per node.
    const std::string_view name = node->NodeClass().ClassName();
    if (name == "TnxSqlUPDATE" || name == "TnxSqlDELETE" || name == "TnxSqlINSERT" ||
        name == "TnxSqlCREATETRIGGER")
      return true;
  }
  return false;
}

// Gives a name like "orders (o)" for a table with an alias. If neither part shows anything, the
// address in hexadecimal is used, which tells apart proxies that exist at the same time.
std::string TnxSqlSELECT::TableTraceName(const TnxSqlTableProxy& table) {
  std::string name = table.TableName();
  if (!table.Alias().empty()) name += " (" + table.Alias() + ")";
  if (Trim(name).empty()) name = Format("#INTERNAL_%x", uint64_t(uintptr_t(&table)));
  return name;
}

// A locale of 0 means no preference. If a has one, it is compared with b and becomes the effective
// locale when they agree or b is null; otherwise b decides and there is no conflict. The effective
// result is null on a conflict and also when neither side names a locale, so callers must look at
// the return value to tell these apart.
bool TnxSqlSELECT::LocalesCompatible(const TnxLocaleDescriptor* a, const TnxLocaleDescriptor* b,
                                     const TnxLocaleDescriptor*& effective) {
  effective = nullptr;
  bool compatible = true;
  const TnxLocaleDescriptor* chosen = b;
  if (a && a->GetLocale() != 0) {
    compatible = !b || a->IsEqual(*b);
    chosen = a;
  }
  if (compatible && chosen && chosen->GetLocale() != 0) effective = chosen;
  return compatible;
}

// Splits at the first separator only: "db.tab.x" split at a dot gives DB before and TAB.X after.
// Without a separator the whole text lands in after and before is empty. Only the letters a to z
// are raised; other bytes are kept as they are.
void TnxSqlSELECT::SplitUpper(char ch, std::string_view text, std::string& after,
                              std::string& before) {
  const auto upper = [](std::string_view part) {
    std::string result(part);
    for (char& c : result)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
  };
  const size_t at = text.find(ch);
  before = at == std::string_view::npos ? std::string() : upper(text.substr(0, at));
  after = upper(at == std::string_view::npos ? text : text.substr(at + 1));
}

// ------------------------------------------------------------ node slots

void TnxSqlSELECT::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlSELECT>(source);
  // Must come before ClearClauses: the table entries and bound references still point into the
  // clauses about to be destroyed.
  Unprepare();
  ClearClauses();
  FDistinct = other.FDistinct;
  FTopCount = other.FTopCount;
  FTopStart = other.FTopStart;
  FPercent = other.FPercent;
  FSelectionList = CloneAs(other.FSelectionList, this);
  FTableRefList = CloneAs(other.FTableRefList, this);
  if (!FTableRefList) FTableRefList = std::make_unique<TnxSqlTableRefList>(this);
  FWhere = CloneAs(other.FWhere, this);
  FGroupBy = CloneAs(other.FGroupBy, this);
  FHaving = CloneAs(other.FHaving, this);
  FOrderBy = CloneAs(other.FOrderBy, this);
  SetIntoTableName(other.GetIntoTableName());
  SetIntoDatabaseName(other.GetIntoDatabaseName());
  MarkFilteringConditions();
}

bool TnxSqlSELECT::Equals(const TnxSqlNode* other) const {
  const auto* select = OtherAs<TnxSqlSELECT>(other);
  return select && FDistinct == select->FDistinct &&
         nxSqlSameName(GetIntoTableName(), select->GetIntoTableName()) &&
         nxSqlSameName(GetIntoDatabaseName(), select->GetIntoDatabaseName()) &&
         NodesEqual(FSelectionList.get(), select->FSelectionList.get()) &&
         NodesEqual(FTableRefList.get(), select->FTableRefList.get()) &&
         NodesEqual(FWhere.get(), select->FWhere.get()) &&
         NodesEqual(FGroupBy.get(), select->FGroupBy.get()) &&
         NodesEqual(FHaving.get(), select->FHaving.get()) &&
         NodesEqual(FOrderBy.get(), select->FOrderBy.get());
}

// Reads the fields in exactly the order SaveToStream writes them. Nothing in the sequence read
// here names a field, so a change in one method needs the same change in the other, and a version
// test for older streams.
void TnxSqlSELECT::LoadFromStream(TnxSqlPSMReader& reader) {
  Unprepare();
  ClearClauses();
  FDistinct = reader.ReadBoolean();
  FTopCount = reader.ReadInteger();
  FTopStart = reader.ReadInteger();
  // A TOP count of -1 means no TOP clause. Streams before version 2 use 0 for that, so it is
  // translated; from version 2 on, 0 is a real TOP 0.
  if (reader.StreamVersion() < 2 && FTopCount == 0) FTopCount = -1;
  FPercent = reader.ReadBoolean();
  FSelectionList = reader.ReadOptionalNodeOf<TnxSqlSelectionList>(this);
  SetIntoTableName(reader.ReadString());
  SetIntoDatabaseName(reader.ReadString());
  FTableRefList = reader.ReadNodeOf<TnxSqlTableRefList>(this);
  // A query without tables cannot come from the parser: a damaged store.
  if (FTableRefList->GetCount() == 0) TnxSqlPSMReader::RaiseIncompatible();
  FWhere = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  FGroupBy = reader.ReadOptionalNodeOf<TnxSqlNodeList>(this);
  FHaving = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  FOrderBy = reader.ReadOptionalNodeOf<TnxSqlNodeList>(this);
  MarkFilteringConditions();
  // Rewriting waits until Prepare, where the root nodes can be asked whether it is allowed.
  FSimplifyPending = true;
  FSimplified = false;
}

// The TOP values are written as they are held, with -1 for absent, so that TOP 0 and no TOP stay
// different when read back.
void TnxSqlSELECT::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(FDistinct);
  writer.WriteInteger(FTopCount);
  writer.WriteInteger(FTopStart);
  writer.WriteBoolean(FPercent);
  writer.WriteOptionalNode(FSelectionList.get());
  writer.WriteString(GetIntoTableName());
  writer.WriteString(GetIntoDatabaseName());
  writer.WriteNode(*FTableRefList);
  writer.WriteOptionalNode(FWhere.get());
  writer.WriteOptionalNode(FGroupBy.get());
  writer.WriteOptionalNode(FHaving.get());
  writer.WriteOptionalNode(FOrderBy.get());
}

// Rebuilds the statement from the clauses in their syntactic order. A TOP count of 10 with a start
// of 5 is written as TOP 10, 5, and with the percent flag as TOP 10 PERCENT, 5.
std::u16string TnxSqlSELECT::GetSqlText() const {
  std::u16string text = u"SELECT";
  if (FDistinct) text += u" DISTINCT";
  if (FTopCount >= 0) text += u" TOP " + Wide(std::to_string(FTopCount));
  if (FPercent) text += u" PERCENT";
  if (FTopStart != -1) text += u", " + Wide(std::to_string(FTopStart));
  std::u16string list = FSelectionList ? FSelectionList->GetSqlText() : u"";
  // A query whose list is missing or blank is written with a star, since the text needs something
  // between SELECT and FROM.
  if (Trim(WideToAnsi(list)).empty()) list = u" *";
  text += list;
  const std::string into = GetIntoTableName();
  if (!into.empty()) {
    text += u" INTO ";
    const std::string database = GetIntoDatabaseName();
    if (!database.empty()) text += Wide(database) + u".";
    text += Wide(into);
  }
  text += u" FROM" + FTableRefList->GetSqlText();
  if (FWhere) text += u" WHERE" + FWhere->GetSqlText();
  if (FGroupBy) text += u" GROUP BY" + FGroupBy->GetSqlText();
  if (FHaving) text += u" HAVING" + FHaving->GetSqlText();
  if (FOrderBy) text += u" ORDER BY " + FOrderBy->GetSqlText();
  return text;
}

void TnxSqlSELECT::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  // Without enterQueries the whole query is passed over, this node included. An enumeration of a
  // condition therefore stops at its sub-queries, and code that wants this query's own nodes only
  // has to enumerate the clauses one by one.
  if (!enterQueries) return;
  callback(userData, this, data);
  if (FSelectionList) FSelectionList->EnumNodes(callback, userData, data, enterQueries);
  FTableRefList->EnumNodes(callback, userData, data, enterQueries);
  if (FWhere) FWhere->EnumNodes(callback, userData, data, enterQueries);
  if (FGroupBy) FGroupBy->EnumNodes(callback, userData, data, enterQueries);
  if (FHaving) FHaving->EnumNodes(callback, userData, data, enterQueries);
  if (FOrderBy) FOrderBy->EnumNodes(callback, userData, data, enterQueries);
}

// GetFieldType is called for its side effect: it fills the size and decimals together with the
// type.
int32_t TnxSqlSELECT::GetDecimals(TnxSqlContext* context) {
  GetFieldType(context);
  return FDecimals;
}

int32_t TnxSqlSELECT::GetSize(TnxSqlContext* context) {
  GetFieldType(context);
  return FSize;
}

// Used as a value, a query has the type of its first result column. That column exists only after
// binding, so the query is bound first; the answer is then kept until FTypeKnown is reset. A first
// column without a node counts as a 32-bit integer of size 4.
TnxFieldType TnxSqlSELECT::GetFieldType(TnxSqlContext* context) {
  if (!FTypeKnown) {
    EnsureBound(context);
    if (Columns().GetCount() == 0) RaiseStatementError("The query has no result columns");
    TnxSqlNode* const node = Columns().GetItem(0).Node();
    FType = node ? node->GetFieldType(context) : nxtInt32;
    FSize = node ? node->GetSize(context) : 4;
    FDecimals = node ? node->GetDecimals(context) : 0;
    FTypeKnown = true;
  }
  return FType;
}

// When the query reads plain tables only, its binding survives new parameter values, and just the
// cached type and the result are dropped.
void TnxSqlSELECT::ParamsChanged() {
  // Another session's close request must not unprepare the query meanwhile.
  TnxSqlUseBracket use(*this);
  TnxSqlColumnListOwner::ParamsChanged();
  FTypeKnown = false;
  // A derived table's or function's rows take their columns' types and
  // sizes from the values: bound to the last ones, this query lets go of
  // them (before their own query frees them, next) and is bound again.
  for (int32_t i = 0; i < FTableList.GetCount(); ++i)
    if (FTableList.GetItem(i).IsResult()) {
      // One call lets go of all tables and empties the list being walked, so the loop has to end
      // here.
      DoUnprepare(true);
      break;
    }
  FResult.reset();
  FResultExecuted = false;
}

bool TnxSqlSELECT::ReferencesTable(std::string_view tableName) {
  // An alias hides the name from the query's column references, not from
  // a FROM item that reads the table itself (t AS t, or a derived table).
  if (FTableRefList->HasAlias(tableName)) return FTableRefList->ReferencesTable(tableName);
  // The table that INTO creates counts as referenced too.
  if (nxSqlSameName(GetIntoTableName(), tableName)) return true;
  if (FSelectionList)
    for (int32_t i = 0; i < FSelectionList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FSelectionList->GetSelection(i)->GetExpression())
        if (e->ReferencesTable(tableName)) return true;
  if (FTableRefList->ReferencesTable(tableName)) return true;
  return nxSqlConditionReferencesTable(FWhere.get(), tableName) ||
         nxSqlConditionReferencesTable(FHaving.get(), tableName);
}

bool TnxSqlSELECT::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (FSelectionList)
    for (int32_t i = 0; i < FSelectionList->GetCount(); ++i)
      if (TnxSqlSimpleExpression* e = FSelectionList->GetSelection(i)->GetExpression())
        if (e->ReferencesColumn(tableName, columnName)) return true;
  if (FTableRefList->ReferencesColumn(tableName, columnName)) return true;
  return nxSqlConditionReferencesColumn(FWhere.get(), tableName, columnName) ||
         nxSqlConditionReferencesColumn(FHaving.get(), tableName, columnName);
}

// Looks at the select list first and at the WHERE only if that found nothing. The answer is
// cached, and both Bind and a full unprepare discard it because it depends on what the names are
// bound to.
bool TnxSqlSELECT::DependsOnContext() {
  if (!FDependsOnContextKnown) {
    bool depends = false;
    if (FSelectionList)
      for (int32_t i = 0; i < FSelectionList->GetCount() && !depends; ++i)
        if (TnxSqlSimpleExpression* e = FSelectionList->GetSelection(i)->GetExpression())
          depends = e->DependsOnContext();
    if (!depends) depends = nxSqlConditionDependsOnContext(FWhere.get());
    FDependsOnContext = depends;
    FDependsOnContextKnown = true;
  }
  return FDependsOnContext;
}

bool TnxSqlSELECT::CanBeFilter() const { return nxSqlConditionCanBeFilter(FWhere.get()); }

void TnxSqlSELECT::PrepareFilter(TnxSqlContext* context) {
  if (FWhere) nxSqlConditionPrepareFilter(FWhere.get(), context);
}

// Without a WHERE there is no truth value to give, so this throws, whereas PrepareFilter quietly
// does nothing. GetFilterValue follows the same rule.
TnxSqlTruth TnxSqlSELECT::EvaluateFilter(TnxSqlContext* context) {
  if (!FWhere) throw Exception("No WHERE clause in SQL expression");
  return nxSqlConditionTruth(FWhere.get(), context);
}

void TnxSqlSELECT::GetFilterValue(TnxSqlContext* context, Variant& value) {
  if (!FWhere) throw Exception("No WHERE clause in SQL expression");
  nxSqlConditionValue(FWhere.get(), context, value);
}

// Execute: nxsqlSelectExecute.cpp.

bool TnxSqlSELECT::Simplify() {
  // Cleared before the early return, so that a query already simplified is not put through the
  // pending step of Prepare again.
  FSimplifyPending = false;
  if (FSimplified) return false;
  // Its passes run here to the end, so an enclosing query's next passes
  // find it done: restarting from the top after each change of each
  // nested query costs the square of the nesting depth.
  bool changed = false;
  // FSimplified is set only after a pass that changes nothing. If the limit is reached first it
  // stays false, and a later call carries on from there; the return value tells the enclosing
  // query whether its own parts changed.
  for (int32_t pass = 0; pass < kMaxSimplifyPasses; ++pass) {
    if (!SimplifyOnce()) {
      FSimplified = true;
      return changed;
    }
    changed = true;
    // Rewriting a large query can take long, so the operation's time limit is checked between
    // passes.
    nxCheckStartedOperationTimeout();
  }
  return changed;
}

// Returns true at the first change, which makes Simplify start another pass. The four query
// rewrites at the end thus work only on parts that have nothing left to simplify themselves.
bool TnxSqlSELECT::SimplifyOnce() {
  // Only the first part that changes is rewritten in one pass.
  if ((FSelectionList && FSelectionList->Simplify()) || FTableRefList->Simplify(*this) ||
      nxSqlConditionSimplify(FWhere.get()) || nxSqlConditionSimplify(FHaving.get()))
    return true;
  // The query rewrites (nxsqlSelectSubquery.cpp), when the parts had none.
  return ReduceOuterJoins() || FlattenInSubquery() || ExistsToIn() || DeriveCorrelatedTable();
}

// ------------------------------------------------------------------ binding

void TnxSqlSELECT::EnsureBound(TnxSqlContext* context) {
  // The entry point for callers that need columns or types but do not know whether the query was
  // prepared. Once bound, it costs one test.
  if (!FBound) Prepare(false, context);
}

// Does the pending rewrites before binding, since they may replace the nodes that binding would
// link to tables.
void TnxSqlSELECT::Prepare(bool, TnxSqlContext* context) {
  if (FSimplifyPending) {
    // Rewrites only under the statement's #S (the outermost root's: a
    // nested query keeps its own switch on); the select list's wrapping
    // is undone in any case.
    bool simplify = DirectiveS();
    // Climbs through the enclosing roots; a single one with the switch off is enough to turn the
    // rewrites off.
    for (const TnxSqlRootNode* root = Root(); root && simplify; root = root->Root())
      simplify = root->DirectiveS();
    if (simplify) {
      // Passes until nothing changes, as a script's binding repeats them;
      // a bound keeps a rewrite that undid itself from going on forever.
      for (int32_t pass = 0; pass < kMaxSimplifyPasses && Simplify(); ++pass) {
      }
    } else {
      FSimplifyPending = false;
      if (FSelectionList) FSelectionList->Simplify();
    }
  }
  // -1 stands for an absent TOP or start value. TOP 0 is accepted, while the start counts from 1,
  // so TOP 10, 0 is refused.
  if (FTopCount != -1) {
    if (FTopCount < 0) throw Exception("TOP must specify a value >= 0");
    if (FTopStart != -1 && FTopStart < 1)
      throw Exception("The optional start value on TOP must be 1 or greater");
  }
  // CloseRequest acts only on a query that is not in use, so the bracket keeps a close request
  // from taking tables away halfway through Bind.
  TnxSqlUseBracket bracket(*this);
  Bind(context);
}

// The limit is inclusive: a query naming exactly nxSqlMaxQueryTables tables passes. Bind calls
// this before the FROM items are prepared, so a query that is too large fails before its tables
// are opened.
void TnxSqlSELECT::CheckTableCount() const {
  const int32_t count = FTableRefList ? FTableRefList->CountTables() : 0;
  if (count > nxSqlMaxQueryTables)
    RaiseStatementError(Format("A query block may read at most %d tables; this one names %d",
                               nxSqlMaxQueryTables, count));
}

// Discards the previous binding and builds a new one. The steps depend on each other: stars need
// open tables to list their fields, result columns need the expanded list, and the DISTINCT check
// needs the columns.
void TnxSqlSELECT::Bind(TnxSqlContext* context) {
  // Only an outermost query drops its old condition references here. Sub-queries are not entered,
  // because EnumNodes with false passes over them.
  if (!IsNestedInStatement()) {
    if (FWhere) FWhere->EnumNodes(&UnbindFieldRef, nullptr, nullptr, false);
    if (FHaving) FHaving->EnumNodes(&UnbindFieldRef, nullptr, nullptr, false);
  }
  // The builder's plan names the tables closed next.
  FRowBuilder.reset();
  FReadsOnlyItsTables = -1;
  FLoneReadOverflowed = false;
  FKeptLookup = false;
  FTableRefList->CloseTables();
  FTableList.Clear();
  FNameIndex.Clear();
  FResultDefsFixed = false;
  // Stays false until the steps below have succeeded, so an exception on the way leaves a query
  // that the next EnsureBound binds from the start.
  FBound = false;
  FTypeKnown = false;
  FDependsOnContextKnown = false;
  CheckTableCount();
  // The FROM items enter their tables into this query's table list, which the loops below then
  // walk.
  for (int32_t i = 0; i < FTableRefList->GetCount(); ++i)
    FTableRefList->GetTableRef(i)->PrepareForSelect(context, *this);
  // The same table twice without a correlation name.
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) {
    // Compares each unaliased table with the later ones: FROM t, t is refused, while FROM t, t AS
    // x passes because one of the two has a name of its own. Results of derived tables are left
    // out of the comparison.
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    if (entry.IsResult() || !entry.TableRef() || !entry.TableRef()->GetAlias().empty())
      continue;
    for (int32_t j = i + 1; j < FTableList.GetCount(); ++j) {
      TnxInternalTableRef& later = FTableList.GetItem(j);
      if (later.IsResult() || !later.TableRef() || !later.TableRef()->GetAlias().empty())
        continue;
      if (nxSqlSameName(entry.Name(), later.Name()))
        throw Exception("Ambiguous table reference: " + later.Name());
    }
  }
  nxCheckStartedOperationTimeout();
  OpenTables(context);
  ExpandWildcards(context);
  nxSqlConditionCheckBoolean(FWhere.get(), context);
  nxSqlConditionCheckBoolean(FHaving.get(), context);
  nxCheckStartedOperationTimeout();
  // Rebuilt only after the stars are expanded, because columns point at select list expressions
  // and expansion removes some of those items.
  Columns().Clear();
  if (FSelectionList) {
    // One set for the whole list, so that each column sees the names given before it.
    TnxSqlNameSet names;
    Columns().Reserve(size_t(FSelectionList->GetCount()));
    for (int32_t i = 0; i < FSelectionList->GetCount(); ++i) {
      // Checks the time limit once per 1024 items, first at index 1023, which keeps the cost low
      // for ordinary lists.
      if (i % 1024 == 1023) nxCheckStartedOperationTimeout();
      FSelectionList->GetSelection(i)->DefineColumn(names);
    }
  }
  // Worked out afresh, since a rewrite or a new list may have removed the aggregates found last
  // time.
  FHasAggregates = false;
  // Sub-queries too: an outer aggregate inside one is this query's.
  if (FSelectionList) FSelectionList->EnumNodes(&MarkSelect, this, nullptr, true);
  if (FDistinct) CheckDistinctTypes(context);
  // Set before the tables look at the WHERE: DependsOnTable binds a query that is not marked as
  // bound, so a call back into it from there would start binding again.
  FBound = true;
  // The bound WHERE tells the tables that can use it which rows qualify.
  for (int32_t i = 0; FWhere && i < FTableList.GetCount(); ++i) {
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    if (!entry.IsResult() && entry.TableProxy()) entry.TableProxy()->PrepareForCondition(this);
  }
}

void TnxSqlSELECT::OpenTables(TnxSqlContext* context) {
  // A live result lets rows be changed through the query, so its tables are opened for writing as
  // well.
  const uint8_t mode = FLiveRequested ? nxSqlOpenReadWrite : nxSqlOpenReadOnly;
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) {
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    // Derived tables are opened by GetTableProxy when their columns or rows are first needed.
    if (entry.IsResult()) continue;
    TnxSqlTableProxy* const proxy = entry.TableRef()->OpenTable(context, this, mode);
    if (!proxy) RaiseCannotOpenTable(entry.Name());
    // Opened for the SELECT: the entry frees it.
    entry.SetTableProxy(proxy, proxy->OwnerNode() == this);
    // When the table is asked to close, CloseRequested receives this pointer and releases the
    // whole query, not just the one table.
    proxy->SetCloseRequestHandler(&CloseRequested, this);
  }
}

// Returns the open table of an entry, opening it when needed. It can return null when the table
// cannot be opened, so callers test the result before using it.
TnxSqlTableProxy* TnxSqlSELECT::GetTableProxy(TnxSqlContext* context, int32_t index) {
  TnxInternalTableRef& entry = FTableList.GetItem(index);
  if (entry.IsResult() && entry.TableRef() && context) {
    // A derived table answers for this run: a prepared query run again
    // sees what changed in between.
    TnxSqlUseBracket bracket(*this);
    TnxSqlTableProxy* const proxy = entry.TableRef()->OpenTable(context, this, nxSqlOpenReadOnly);
    // The entry is told not to own this proxy, and it is replaced only when the derived table
    // hands out a different one.
    if (proxy != entry.TableProxy()) entry.SetTableProxy(proxy, false);
  }
  // Covers entries that still have no proxy. The ownership rule is the same as in OpenTables: the
  // entry frees the proxy only if it was opened for this query.
  if (!entry.TableProxy() && entry.TableRef()) {
    TnxSqlUseBracket bracket(*this);
    TnxSqlTableProxy* const proxy = entry.TableRef()->OpenTable(
        context, this, FLiveRequested ? nxSqlOpenReadWrite : nxSqlOpenReadOnly);
    if (proxy) {
      entry.SetTableProxy(proxy, proxy->OwnerNode() == this);
      proxy->SetCloseRequestHandler(&CloseRequested, this);
    }
  }
  return entry.TableProxy();
}

int32_t TnxSqlSELECT::FindQualifiedEntry(TnxSqlContext* context, std::string_view qualifier,
                                         std::vector<std::string>& joined) {
  // A table name first, then an alias.
  for (int32_t e = 0; e < FTableList.GetCount(); ++e)
    if (nxSqlSameName(FTableList.GetItem(e).Name(), qualifier)) return e;
  for (int32_t e = 0; e < FTableList.GetCount(); ++e) {
    TnxInternalTableRef& entry = FTableList.GetItem(e);
    const std::string alias = entry.TableRef() ? entry.TableRef()->GetAlias() : "";
    if (!alias.empty() && nxSqlSameName(alias, qualifier)) return e;
  }
  // The last resort is a table inside a joined or derived item. Here joined receives the names of
  // the columns that stem from it, so that t.* over a join of t and u yields the columns of t
  // alone.
  for (int32_t e = 0; e < FTableList.GetCount(); ++e) {
    TnxInternalTableRef& entry = FTableList.GetItem(e);
    if (entry.IsResult() && entry.TableRef() &&
        entry.TableRef()->GetColumnsOfTable(context, qualifier, joined))
      return e;
  }
  return -1;
}

// Replaces each star in the select list by one item per column. FSingleStar remains true only if
// the list is nothing but one star over a single table entry, or if there is no list at all.
void TnxSqlSELECT::ExpandWildcards(TnxSqlContext* context) {
  FSingleStar = true;
  if (!FSelectionList) return;
  if (FSelectionList->GetCount() > 1) FSingleStar = false;
  TnxSqlBlock* const block = GetOwnerBlock();
  const bool verbose = block && block->Verbose();
  if (verbose) block->AddVerboseLogLine("* ExpandWildcards");
  // Runs from the end because a star may turn into many items; the positions still to be visited
  // lie before it and do not move.
  for (int32_t i = FSelectionList->GetCount() - 1; i >= 0; --i) {
    TnxSqlSelection* const item = FSelectionList->GetSelection(i);
    if (!item->IsStar()) {
      FSingleStar = false;
      continue;
    }
    TnxSqlFieldRef* const star = item->GetLoneFieldRef();
    const std::string qualifier = star->GetTableName();
    // The entries whose columns replace the star; for a table inside a
    // joined table, only the columns that stem from it.
    std::vector<int32_t> entries;
    std::vector<std::string> joinedNames;
    // A bare star takes the columns of all table entries, in the order of the table list.
    if (qualifier.empty()) {
      for (int32_t e = 0; e < FTableList.GetCount(); ++e) entries.push_back(e);
    } else {
      const int32_t found = FindQualifiedEntry(context, qualifier, joinedNames);
      if (found < 0) throw Exception("Unable to resolve table or alias " + qualifier + ".");
      entries.push_back(found);
      if (FTableList.GetCount() > 1) FSingleStar = false;
    }
    if (FTableList.GetCount() > 1 && qualifier.empty()) FSingleStar = false;
    // The new items are all built before the star is taken out, so a table that fails to open
    // raises its error while the list is still as it was for this item.
    std::vector<std::unique_ptr<TnxSqlSelection>> expanded;
    for (int32_t e : entries) {
      TnxInternalTableRef& entry = FTableList.GetItem(e);
      TnxSqlTableProxy* const proxy = GetTableProxy(context, e);
      if (!proxy) RaiseCannotOpenTable(entry.Name());
      const std::string alias = entry.TableRef() ? entry.TableRef()->GetAlias() : "";
      // The new references are qualified by the alias if there is one, so equal column names from
      // two tables do not become ambiguous.
      const std::string name = alias.empty() ? entry.Name() : alias;
      // A filled list means the star named a table inside a join, and then the field loop below is
      // skipped so that its neighbours' columns stay out.
      std::vector<std::string> columns = joinedNames;
      // A query's result keeps its ORDER BY columns hidden.
      if (columns.empty())
        for (int32_t f = 0; f < proxy->GetFieldCount(); ++f)
          if (!entry.IsResult() || !proxy->GetField(f).IsHidden())
            columns.push_back(proxy->GetField(f).GetName());
      for (const std::string& column : columns) {
        auto selection = std::make_unique<TnxSqlSelection>(FSelectionList.get());
        selection->SetExpression(nxSqlColumnExpression(selection.get(), name, column));
        expanded.push_back(std::move(selection));
      }
    }
    // The new items take the star's place in order. For a, *, b with a table of columns c and d,
    // index 1 is removed, c goes in at 1 and d at 2, which gives a, c, d, b.
    FSelectionList->Remove(i);
    for (size_t k = 0; k < expanded.size(); ++k)
      FSelectionList->Insert(i + int32_t(k), std::move(expanded[k]));
  }
  if (verbose) block->AddVerboseLogLine("Expanded to :\r" + WideToAnsi(GetSqlText()));
}

// DISTINCT has to compare values, so the first result column of a type that cannot be compared
// raises an error. The position in the message comes from the column or, failing that, from its
// field reference.
void TnxSqlSELECT::CheckDistinctTypes(TnxSqlContext* context) {
  for (int32_t i = 0; i < Columns().GetCount(); ++i) {
    TnxColumn& column = Columns().GetItem(i);
    TnxSqlNode* const node = column.Node();
    if (!node) continue;
    const char* const typeName = DistinctRefusedTypeName(node->GetFieldType(context));
    if (!typeName) continue;
    std::string position = column.GetPositionText();
    if (position.empty())
      if (TnxSqlFieldRef* ref = column.GetFieldRef()) position = ref->GetPositionText();
    RaiseStatementError(Format(
        "The column %s%s has a data type (%s), which is not supported in DISTINCT operations",
        column.GetName(), position, std::string(typeName)));
  }
}

// The conditions can only be matched against a table once their names are bound, so an unbound
// query is bound first. The bracket keeps it from being closed between the two steps.
bool TnxSqlSELECT::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  TnxSqlUseBracket bracket(*this);
  if (!FBound) Bind(context);
  return nxSqlConditionDependsOnTable(FWhere.get(), context, table) ||
         nxSqlConditionDependsOnTable(FHaving.get(), context, table);
}

// ---------------------------------------------------------------- unbinding

void TnxSqlSELECT::DoUnprepare(bool unbind) {
  // Results and the row builder go first because they read from the tables, then the tables are
  // closed, and only then are the entries that describe them cleared.
  FResultDefsFixed = false;
  FResult.reset();
  FResultExecuted = false;
  FRowBuilder.reset();
  FReadsOnlyItsTables = -1;
  FLoneReadOverflowed = false;
  FKeptLookup = false;
  if (FTableRefList) FTableRefList->CloseTables();
  FTableList.Clear();
  FNameIndex.Clear();
  // Without unbind the nodes keep their old references and FBound stays as it was. That suits the
  // destructor, after which nobody reads them.
  if (!unbind) return;
  if (FWhere) FWhere->EnumNodes(&UnbindFieldRef, nullptr, nullptr, false);
  if (FHaving) FHaving->EnumNodes(&UnbindFieldRef, nullptr, nullptr, false);
  nxSqlConditionResetBinding(FWhere.get());
  nxSqlConditionResetBinding(FHaving.get());
  // The select list is unbound through the result columns, which point at its expressions. The
  // columns themselves stay in place until the next Bind clears them.
  for (int32_t i = 0; i < Columns().GetCount(); ++i)
    if (TnxSqlNode* node = Columns().GetItem(i).Node())
      if (auto* expression = nxSqlAsSimpleExpression(node)) {
        expression->EnumNodes(&UnbindFieldRef, nullptr, nullptr, false);
        expression->ResetBinding();
      }
  FTypeKnown = false;
  FDependsOnContextKnown = false;
  FBound = false;
}

// Marks the query as in use while it releases its tables, so a close request set off by that does
// not start a second release.
void TnxSqlSELECT::Unprepare() {
  TnxSqlUseBracket bracket(*this);
  DoUnprepare();
}

// A query that is in use keeps its tables; the release runs only when nobody holds it.
bool TnxSqlSELECT::CloseRequest() {
  return RunIfUnused([this] { DoUnprepare(); });
}

// The handler registered for each opened table; data is the SELECT that registered it. Whether the
// request could be met is not passed on.
void TnxSqlSELECT::CloseRequested(TnxSqlTableProxy&, void* data) {
  static_cast<TnxSqlSELECT*>(data)->CloseRequest();
}

// ---------------------------------------------------------- column lookups

TnxSqlFieldProxy* TnxSqlSELECT::AskParent(TnxSqlContext* context, bool inAggregate,
                                          std::string_view qualifier,
                                          std::string_view columnName,
                                          std::string_view positionText,
                                          TnxSqlFieldRef* fieldRef, uint8_t level,
                                          bool& isOuter, bool raiseIfMissing) {
  if (!Parent()) return nullptr;
  try {
    bool outer = false;
    // The parent may be any kind of node, so the question climbs until some node can answer. A
    // separate outer flag is used so that the caller's isOuter changes only when a field is found.
    TnxSqlFieldProxy* const field =
        Parent()->ResolveColumn(context, inAggregate, qualifier, columnName, positionText,
                                fieldRef, level, outer, raiseIfMissing);
    if (field) {
      isOuter = true;
      FCorrelated = true;
    }
    return field;
  } catch (const ESelectUngroupedOuterColumn&) {
    throw;
  } catch (const ESelectColumnOutOfScope&) {
    throw;
  } catch (const std::exception&) {
    // Any other error further up counts as not found. The query that was asked first then words
    // the error for its own reference, while the two exceptions above go through because they
    // explain more.
    return nullptr;
  }
}

// Entry point for a name in this query or in one nested inside it. References from within the FROM
// list are handled apart; all others are split by whether they carry a qualifier.
TnxSqlFieldProxy* TnxSqlSELECT::ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                              std::string_view tableName,
                                              std::string_view columnName,
                                              std::string_view positionText,
                                              TnxSqlFieldRef* fieldRef, uint8_t level,
                                              bool& isOuter, bool raiseIfMissing) {
  // A FROM item sees neither itself nor its siblings, only the queries
  // around this one. Looking here would also open, while this query is
  // still being bound, the very item that asks.
  if (fieldRef && FTableRefList && FTableRefList->IsAncestorOf(fieldRef)) {
    // Asks without raising, so that the more exact messages below can be chosen when the outer
    // queries do not know the name either.
    TnxSqlFieldProxy* const field = AskParent(context, inAggregate, tableName, columnName,
                                              positionText, fieldRef, level, isOuter, false);
    if (field) return field;
    const std::string detail = std::string(tableName) + "." + std::string(columnName) +
                               std::string(positionText);
    // The name exists but is out of reach, so this raises even when raiseIfMissing is false.
    if (!tableName.empty() && FromListNames(*FTableRefList, tableName)) {
      // The raising helper is called only for its wording. Its text is thrown again as the class
      // that AskParent lets through, or the message would be lost as a plain "not found" in the
      // nested query.
      try {
        RaiseInvalidColumnReference(detail);
      } catch (const Exception& e) {
        throw ESelectColumnOutOfScope(e.what());
      }
    }
    if (!raiseIfMissing) return nullptr;
    if (tableName.empty()) RaiseUnknownColumn(std::string(columnName) + std::string(positionText));
    RaiseInvalidColumnReference(detail);
  }
  if (!tableName.empty())
    return ResolveQualified(context, tableName, columnName, positionText, fieldRef, level,
                            isOuter, raiseIfMissing);
  return ResolveUnqualified(context, inAggregate, columnName, positionText, fieldRef, level,
                            isOuter, raiseIfMissing);
}

// Looks for the qualifier in a fixed order: unaliased tables by name, the name index, tables
// inside the FROM items, and last the enclosing queries. Once the qualifier is found here, a
// missing column is an error of this query and is not looked up further out.
TnxSqlFieldProxy* TnxSqlSELECT::ResolveQualified(TnxSqlContext* context,
                                                 std::string_view qualifier,
                                                 std::string_view columnName,
                                                 std::string_view positionText,
                                                 TnxSqlFieldRef* fieldRef, uint8_t level,
                                                 bool& isOuter, bool raiseIfMissing) {
  const std::string detail =
      std::string(columnName) + std::string(positionText);
  TnxSqlTableProxy* proxy = nullptr;
  int32_t index = -1;
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) {
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    if (entry.TableRef() && entry.TableRef()->GetAlias().empty() &&
        nxSqlSameName(entry.Name(), qualifier)) {
      index = i;
      break;
    }
  }
  if (index >= 0) {
    // A reference inside one FROM item sees only that item's table.
    TnxSqlTableRef* const own = FTableList.GetItem(index).TableRef();
    for (int32_t i = 0; fieldRef && i < FTableRefList->GetCount(); ++i) {
      TnxSqlTableRef* const item = FTableRefList->GetTableRef(i);
      if (item != own && item->IsAncestorOf(fieldRef)) {
        if (raiseIfMissing) RaiseUnknownQualifiedColumn(qualifier, detail);
        return nullptr;
      }
    }
    proxy = GetTableProxy(context, index);
  } else {
    int32_t position = -1;
    if (FNameIndex.Find(qualifier, position)) {
      // The index keeps the entry's position in the table list in its object slot, as a number
      // cast to a pointer, not as a real object.
      index = int32_t(intptr_t(FNameIndex.Objects(position)));
      proxy = GetTableProxy(context, index);
      if (!proxy) {
        if (raiseIfMissing)
          RaiseInvalidColumnReference(std::string(qualifier) + "." + detail);
        return nullptr;
      }
    } else {
      TnxSqlFieldProxy* field = nullptr;
      // FResolving stops the search from entering itself, should looking into the FROM items lead
      // back to this query with a name it does not know. It is reset on the exception path too, or
      // later lookups would skip this search for good.
      if (!FResolving && level <= 1) {
        FResolving = true;
        try {
          field = FTableRefList->FindColumn(context, qualifier, columnName);
        } catch (...) {
          FResolving = false;
          throw;
        }
        FResolving = false;
        if (!field && IsNestedInStatement())
          field = AskParent(context, false, qualifier, columnName, positionText, fieldRef, 1,
                            isOuter, false);
      }
      if (!field && raiseIfMissing)
        RaiseInvalidColumnReference(std::string(qualifier) + "." + detail);
      return field;
    }
  }
  TnxSqlFieldProxy* const field = proxy ? proxy->FindField(columnName) : nullptr;
  if (!field) {
    if (raiseIfMissing) RaiseUnknownQualifiedColumn(qualifier, detail);
    return nullptr;
  }
  // WHERE reads the rows before they are grouped: any column serves it;
  // so does this query's aggregate inside a sub-query.
  if (FGroupBy && level == 1 && !(fieldRef && FWhere && FWhere->IsAncestorOf(fieldRef)) &&
      !SelectInOwnAggregate(fieldRef, *this)) {
    // Applies to references coming up from a nested query. In SELECT a, (SELECT MAX(x) FROM u
    // WHERE u.k = t.b) FROM t GROUP BY a, the column t.b has no single value per group, so the
    // lookup throws whatever raiseIfMissing says. A star in the grouping list admits every column.
    bool grouped = false;
    for (int32_t i = 0; i < FGroupBy->GetCount() && !grouped; ++i)
      if (auto* column = dynamic_cast<TnxSqlBaseColumn*>(FGroupBy->GetItem(i)))
        grouped = column->GetColumnName() == "*" ||
                  nxSqlSameName(column->GetColumnName(), columnName);
    if (!grouped)
      throw ESelectUngroupedOuterColumn(
          Format("Correlated column referenced must appear in the grouping list:%s.%s %s",
                             qualifier, columnName, positionText));
  }
  return field;
}

TnxSqlFieldProxy* TnxSqlSELECT::ResolveUnqualified(TnxSqlContext* context, bool inAggregate,
                                                   std::string_view columnName,
                                                   std::string_view positionText,
                                                   TnxSqlFieldRef* fieldRef, uint8_t level,
                                                   bool& isOuter, bool raiseIfMissing) {
  // Searches all tables instead of stopping at the first hit, since a second one makes the name
  // ambiguous. A name found here hides the same name in enclosing queries.
  TnxSqlFieldProxy* match = nullptr;
  std::string matchTable;
  for (int32_t i = 0; i < FTableList.GetCount(); ++i) {
    TnxInternalTableRef& entry = FTableList.GetItem(i);
    TnxSqlTableProxy* const proxy = entry.TableProxy();
    // Tables not yet open are passed over and not opened from here, unlike in the qualified
    // lookup.
    if (!proxy) continue;
    TnxSqlFieldProxy* const field = proxy->FindField(columnName);
    if (!field) continue;
    const std::string alias = entry.TableRef() ? entry.TableRef()->GetAlias() : "";
    const std::string name = alias.empty() ? entry.Name() : alias;
    if (match)
      throw Exception(Format("Ambiguous column reference:\"%s\" - member of %s and %s %s",
                             columnName, name, matchTable, positionText));
    match = field;
    matchTable = name;
  }
  if (match) return match;
  // A join that has the column on both sides is reported before the parent is asked; otherwise the
  // name could silently bind to an outer query's column.
  for (int32_t i = 0; i < FTableRefList->GetCount(); ++i)
    if (FTableRefList->GetTableRef(i)->DerivedJoinHasColumnOnBothSides(columnName))
      throw Exception(Format("Ambiguous column reference:\"%s\" %s", columnName, positionText));
  match = AskParent(context, inAggregate, "", columnName, positionText, fieldRef, level, isOuter,
                    raiseIfMissing);
  if (!match && raiseIfMissing) RaiseUnknownColumn(std::string(columnName) + std::string(positionText));
  return match;
}

}  // namespace nx
