/*
 * Evaluates "tested IN (values)" and "tested IN (sub-query)", each with an optional NOT, and tells
 * the planner when an index can serve the test. The predicate owns the tested expression and an
 * operand, and the operand answers membership in three-valued logic, with NOT already applied.
 * Evaluation returns a cached constant if there is one, binds on first use, then tries to compare
 * plain numbers and only after that fetches a Variant. Binding settles types, locale, trimming and
 * the number path for the rows that follow, so replacing either part drops the number path built
 * from them.
 */
#include "nxsqlCPIn.h"

#include "nxsqlColumns.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

}  // namespace

// ---------------------------------------------------------------- operand

void TnxSqlIn::LoadFromStream(TnxSqlPSMReader& reader) { Negated = reader.ReadBoolean(); }

// Both operands write this flag ahead of their own node, and their loading reads it first in the
// same way.
void TnxSqlIn::SaveToStream(TnxSqlPSMWriter& writer) const { writer.WriteBoolean(Negated); }

// The leading blank keeps IN or NOT apart from the tested expression's text, which is printed
// directly before it.
std::u16string TnxSqlIn::TextAround(std::u16string_view inner) const {
  return (Negated ? u" NOT IN (" : u" IN (") + std::u16string(inner) + u")";
}

// NOT swaps true and false but leaves unknown as it is: with Negated set, a found value gives
// false, a missing one true, and an undecided search stays unknown. A plain IN passes through
// unchanged.
TnxSqlTruth TnxSqlIn::Negate(TnxSqlTruth truth) const noexcept {
  if (!Negated || truth == nxSqlTruthUnknown) return truth;
  return truth == nxSqlTruthTrue ? nxSqlTruthFalse : nxSqlTruthTrue;
}

// ------------------------------------------------------------- value list

TnxSqlInSimple::TnxSqlInSimple(TnxSqlNode* parent)
    : TnxSqlIn(parent), List(std::make_unique<TnxSqlSimpleExpressionList>(this)) {}

TnxSqlInSimple::~TnxSqlInSimple() = default;

// The parent becomes the list, not this node, because the list owns its values. The value must not
// be null.
TnxSqlSimpleExpression* TnxSqlInSimple::AddValue(std::unique_ptr<TnxSqlSimpleExpression> value) {
  value->Reparent(List.get());
  return static_cast<TnxSqlSimpleExpression*>(List->Add(std::move(value)));
}

// The outputs get their neutral values first, so a refusal leaves nothing stale behind. A negated
// list is refused because its matches are the rows outside the listed keys. The value handed out
// is a borrowed pointer to the list, which this node still owns.
bool TnxSqlInSimple::GetKeyRelation(TnxSqlContext*, bool& nullRelation, TnxSqlNode*& value,
                                    TnxSqlRelOp& op) {
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  if (Negated) return false;
  value = List.get();
  op = nxSqlRelIn;
  return true;
}

// Fits the values to the type of the tested expression, which Bind passes in.
void TnxSqlInSimple::BindTo(TnxSqlContext* context, TnxFieldType type) {
  List->CheckResultType(context, type);
}

bool TnxSqlInSimple::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  return List->CollectColumnsOfTable(tableName, names);
}

// The first value's type stands for the whole list; an empty list has none to ask and reports
// Boolean.
TnxFieldType TnxSqlInSimple::GetFieldType(TnxSqlContext* context) {
  return List->GetCount() > 0 ? List->GetExpression(0)->GetFieldType(context) : nxtBoolean;
}

TnxSqlTruth TnxSqlInSimple::ContainsValue(TnxSqlContext* context, const Variant& value,
                                          const TnxLocaleDescriptor* locale, bool trim,
                                          bool valueIsLiteral) {
  return Negate(List->ContainsValue(context, value, locale, trim, valueIsLiteral));
}

bool TnxSqlInSimple::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return List->DependsOnTable(context, table);
}

bool TnxSqlInSimple::ReferencesTable(std::string_view tableName) {
  return List->ReferencesTable(tableName);
}

bool TnxSqlInSimple::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return List->ReferencesColumn(tableName, columnName);
}

bool TnxSqlInSimple::DependsOnContext() { return List->DependsOnContext(); }

bool TnxSqlInSimple::Simplify() { return List->Simplify(); }

// The remembered constancy goes together with the list's binding, so that it is worked out anew
// afterwards.
void TnxSqlInSimple::ResetBinding() {
  FConstancyKnown = false;
  List->ResetBinding();
}

// Judges the values alone; the tested expression is asked separately by TnxSqlCPIn::CheckConstant.
void TnxSqlInSimple::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = List->IsConstant(context);
}

// The old list is destroyed here, so pointers to it or its values, such as those from
// GetKeyRelation, end with this call.
void TnxSqlInSimple::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlInSimple>(source);
  Negated = other.Negated;
  List = CloneUnder(other.List, this);
}

bool TnxSqlInSimple::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlInSimple>(other);
  return o && o->Negated == Negated && TnxSqlNodeList::ListsEqual(List.get(), o->List.get());
}

void TnxSqlInSimple::LoadFromStream(TnxSqlPSMReader& reader) {
  TnxSqlIn::LoadFromStream(reader);
  List = reader.ReadNodeOf<TnxSqlSimpleExpressionList>(this);
}

void TnxSqlInSimple::SaveToStream(TnxSqlPSMWriter& writer) const {
  TnxSqlIn::SaveToStream(writer);
  writer.WriteNode(*List);
}

std::u16string TnxSqlInSimple::GetSqlText() const { return TextAround(List->GetSqlText()); }

void TnxSqlInSimple::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  List->EnumNodes(callback, userData, data, enterQueries);
}

// -------------------------------------------------------------- sub-query

TnxSqlInSub::~TnxSqlInSub() = default;

// Takes ownership and accepts null, yet most other methods dereference the sub-query, so one has
// to be set before they are used.
TnxSqlRootNode* TnxSqlInSub::SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery) {
  if (subquery) subquery->Reparent(this);
  Subquery = std::move(subquery);
  return Subquery.get();
}

// Callers receive a reference: a root node without the evaluation interface raises here and never
// reaches them as null.
InxSqlSubquery& TnxSqlInSub::Ops() {
  InxSqlSubquery* ops = FOps.Of(Subquery.get());
  if (!ops) RaiseNotImplemented("sub-query evaluation");
  return *ops;
}

// The sub-query is opened just to learn whether it is correlated, and is unprepared again before
// any answer is given. A correlated one is refused, since its values change with the outer row and
// form no fixed set of keys; a negated one is refused as in the value list.
bool TnxSqlInSub::GetKeyRelation(TnxSqlContext* context, bool& nullRelation, TnxSqlNode*& value,
                                 TnxSqlRelOp& op) {
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  InxSqlSubquery& subquery = Ops();
  bool offered = false;
  // No destructor undoes the opening, so the failing path has to unprepare by itself before it
  // passes the error on.
  try {
    subquery.OpenAsSubquery(context, false);
    offered = !Negated && !subquery.IsCorrelated(context);
  } catch (...) {
    Subquery->Unprepare();
    throw;
  }
  Subquery->Unprepare();
  if (!offered) return false;
  value = Subquery.get();
  op = nxSqlRelIn;
  return true;
}

// The tested type is not used: the sub-query's result keeps its own type, and binding means
// opening it.
void TnxSqlInSub::BindTo(TnxSqlContext* context, TnxFieldType) {
  Ops().OpenAsSubquery(context, false);
}

TnxFieldType TnxSqlInSub::GetFieldType(TnxSqlContext* context) {
  return Ops().GetResultFieldType(context);
}

// Of the comparison settings only trim reaches the sub-query; the locale and the literal flag are
// left aside.
TnxSqlTruth TnxSqlInSub::ContainsValue(TnxSqlContext* context, const Variant& value,
                                       const TnxLocaleDescriptor*, bool trim, bool) {
  return Negate(Ops().EvaluateIn(context, value, trim));
}

// False means that the sub-query cannot answer for a plain integer, and the caller must go on with
// a Variant. On success NOT is applied in place: for NOT IN, a 7 that is found turns from true
// into false.
bool TnxSqlInSub::ContainsInteger(TnxSqlContext* context, int64_t value, TnxSqlTruth& truth) {
  if (!Ops().EvaluateInInteger(context, value, truth)) return false;
  truth = Negate(truth);
  return true;
}

// Which tables a sub-query reads from outside is the SELECT's to answer.
bool TnxSqlInSub::DependsOnTable(TnxSqlContext*, TnxSqlTableProxy*) { return false; }

bool TnxSqlInSub::UsesOuterReference(TnxSqlContext* context) {
  return Ops().IsCorrelated(context);
}

// Tries the sub-query in a throwaway context: it is acceptable if it opens and is not correlated.
// A standard exception on the way counts as "not valid" and is not passed on.
bool TnxSqlInSub::IsValidCheckCondition() {
  TnxSqlContext context(nullptr, 0.0);
  bool valid = false;
  try {
    InxSqlSubquery& subquery = Ops();
    subquery.OpenAsSubquery(&context, false);
    valid = !subquery.IsCorrelated(&context);
  } catch (const std::exception&) {
    valid = false;
  }
  // Has to run while the local context still exists, because the sub-query was opened with its
  // address.
  Subquery->Unprepare();
  return valid;
}

bool TnxSqlInSub::ReferencesTable(std::string_view tableName) {
  return Subquery->ReferencesTable(tableName);
}

bool TnxSqlInSub::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Subquery->ReferencesColumn(tableName, columnName);
}

bool TnxSqlInSub::DependsOnContext() { return Subquery->DependsOnContext(); }

bool TnxSqlInSub::Simplify() { return Subquery->Simplify(); }

void TnxSqlInSub::ResetBinding() { Subquery->Unprepare(); }

// A sub-query is never treated as constant, so the predicate does not cache a result that depends
// on table rows. This fixed answer is also why ResetBinding has no constancy to forget.
void TnxSqlInSub::CheckConstant(TnxSqlContext*) {
  FConstancyKnown = true;
  FIsConstant = false;
}

void TnxSqlInSub::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlInSub>(source);
  Negated = other.Negated;
  Subquery = CloneUnder(other.Subquery, this);
}

bool TnxSqlInSub::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlInSub>(other);
  return o && o->Negated == Negated && NodesEqual(Subquery.get(), o->Subquery.get());
}

// Any root node can come out of the stream, but only a SELECT yields values to search, so other
// statements are rejected as incompatible.
void TnxSqlInSub::LoadFromStream(TnxSqlPSMReader& reader) {
  TnxSqlIn::LoadFromStream(reader);
  Subquery = reader.ReadNodeOf<TnxSqlRootNode>(this);
  if (!Subquery->IsSelectNode()) TnxSqlPSMReader::RaiseIncompatible();
}

void TnxSqlInSub::SaveToStream(TnxSqlPSMWriter& writer) const {
  TnxSqlIn::SaveToStream(writer);
  writer.WriteNode(*Subquery);
}

std::u16string TnxSqlInSub::GetSqlText() const { return TextAround(Subquery->GetSqlText()); }

// The flag enterQueries is handed on, not tested here: the sub-query's root node is called either
// way.
void TnxSqlInSub::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                            bool enterQueries) {
  callback(userData, this, data);
  Subquery->EnumNodes(callback, userData, data, enterQueries);
}

// -------------------------------------------------------------- predicate

TnxSqlCPIn::~TnxSqlCPIn() = default;

// The number path was built from the old expression, so it is dropped before that expression is
// destroyed. Null is accepted and leaves the predicate without a tested side.
TnxSqlSimpleExpression* TnxSqlCPIn::SetTested(std::unique_ptr<TnxSqlSimpleExpression> expression) {
  FNumTested.reset();
  FNumSubquery = nullptr;
  if (expression) expression->Reparent(this);
  Tested = std::move(expression);
  return Tested.get();
}

// FNumSubquery is a bare pointer into the old operand and would dangle if it outlived it, so it is
// cleared before the exchange.
TnxSqlIn* TnxSqlCPIn::SetOperand(std::unique_ptr<TnxSqlIn> operand) {
  FNumTested.reset();
  FNumSubquery = nullptr;
  if (operand) operand->Reparent(this);
  Operand = std::move(operand);
  return Operand.get();
}

// The two flags are set before Evaluate runs because Evaluate asks IsConstant first: it must find
// "known, not constant" and compute the value, not return an FCached that is still unset.
// FIsConstant turns true only once the result is stored, so an evaluation that throws leaves the
// predicate non-constant.
void TnxSqlCPIn::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  if (!Tested->IsConstant(context) || !Operand->IsConstant(context)) return;
  Evaluate(context, FCached);
  FIsConstant = true;
}

void TnxSqlCPIn::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPIn>(source);
  Clear();
  Tested = CloneUnder(other.Tested, this);
  Operand = CloneUnder(other.Operand, this);
}

bool TnxSqlCPIn::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPIn>(other);
  return o && NodesEqual(Tested.get(), o->Tested.get()) &&
         NodesEqual(Operand.get(), o->Operand.get());
}

// The operand comes first in the stream, although the SQL text prints the tested expression first;
// SaveToStream writes in this order too.
void TnxSqlCPIn::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  Operand = reader.ReadNodeOf<TnxSqlIn>(this);
  Tested = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
}

void TnxSqlCPIn::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Operand);
  writer.WriteNode(*Tested);
}

// A missing part prints as nothing, so a half-built predicate can still be shown.
std::u16string TnxSqlCPIn::GetSqlText() const {
  return (Tested ? Tested->GetSqlText() : u"") + (Operand ? Operand->GetSqlText() : u"");
}

void TnxSqlCPIn::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                           bool enterQueries) {
  callback(userData, this, data);
  if (Tested) Tested->EnumNodes(callback, userData, data, enterQueries);
  if (Operand) Operand->EnumNodes(callback, userData, data, enterQueries);
}

// Prepares both sides for repeated evaluation. The tested expression's type comes first, because
// the operand is checked against it and then bound to it. Both parts must be set.
void TnxSqlCPIn::Bind(TnxSqlContext* context) {
  const TnxFieldType type = Tested->GetFieldType(context);
  CheckComparisonTypes(Operand->GetFieldType(context), type, u"");
  Operand->BindTo(context, type);
  FLocale = Tested->GetLocale(context);
  FTrim = Tested->GetDecimals(context) != 0;
  FTestedIsLiteral = Tested->IsLiteral();
  // A new binding may end on the Variant path, so the number path of an earlier one must not
  // survive.
  FNumTested.reset();
  FNumSubquery = nullptr;
  auto* list = dynamic_cast<TnxSqlInSimple*>(Operand.get());
  // Leading blanks are removed by this predicate for value lists only; a sub-query gets the trim
  // flag and the text as it is.
  FTrimLeading = FTrim && list;
  // The lookup is prepared only for a value list and only with numbers in place enabled. If it
  // cannot be built, or BindNumeric yields nothing, FNumTested stays empty and rows are compared
  // as Variants.
  if (list && nxSqlNumbersInPlace() && list->List->PrepareIntegerLookup(context)) {
    FNumTested = Tested->BindNumeric(context);
  } else if (auto* sub = dynamic_cast<TnxSqlInSub*>(Operand.get());
             sub && nxSqlNumbersInPlace() && nxSqlIsIntegerType(type)) {
    // A whole number searched for in the sub-query's index, as a number.
    FNumTested = Tested->BindNumeric(context);
    // Set only together with FNumTested: NumericTruth takes a null FNumSubquery to mean that the
    // operand is a value list.
    if (FNumTested) FNumSubquery = sub;
  }
  // Comes last, so a step that throws leaves the predicate unbound and the next evaluation tries
  // again.
  FBound = true;
}

// Offers the predicate as a key search when the tested side is a key column of the table and the
// operand has values to look up. The column is settled first, since asking a sub-query operand
// means opening it.
bool TnxSqlCPIn::GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                                bool& nullRelation, bool&, TnxSqlNode*& value, TnxSqlRelOp& op,
                                TnxSqlFieldProxy*& field) {
  nullRelation = false;
  value = nullptr;
  op = nxSqlRelNone;
  field = nullptr;
  bool direct = false;
  // A padded text matches a list without the leading blanks its keys
  // keep: '  ab' lies outside the key range of 'ab', yet is IN ('ab'); and
  // a sub-query's padded values find no key. Such a column is scanned.
  if (!Tested->GetKeyColumn(context, table, field, direct, false, resolve) ||
      TestsPaddedText(context)) {
    // GetKeyColumn may have found a field before the padding test refused it, so it is taken back.
    field = nullptr;
    return false;
  }
  if (!Operand->GetKeyRelation(context, nullRelation, value, op)) return false;
  if (!FBound) Bind(context);
  return true;
}

// Holds only for a plain IN over a value list whose tested column carries this table's name as
// qualifier; NOT IN and sub-queries do not count.
bool TnxSqlCPIn::RestrictsColumnOfTable(std::string_view tableName) {
  std::string qualifier, column;
  return !Operand->Negated && dynamic_cast<TnxSqlInSimple*>(Operand.get()) &&
         Tested->GetColumnNames(qualifier, column) && nxSqlSameName(qualifier, tableName);
}

// The first answer is kept in a variable so that the operand's columns are collected even when the
// tested side returned false; a direct && would skip them.
bool TnxSqlCPIn::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  const bool tested = Tested->CollectColumnsOfTable(tableName, names);
  return Operand->CollectColumnsOfTable(tableName, names) && tested;
}

// Leaves both parts null. Binding, evaluation and the planner's questions dereference them, so new
// ones have to be set before any of those.
void TnxSqlCPIn::Clear() {
  FNumTested.reset();
  FNumSubquery = nullptr;
  Tested.reset();
  Operand.reset();
}

bool TnxSqlCPIn::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Tested->DependsOnTable(context, table) || Operand->DependsOnTable(context, table);
}

// Goes from the cheapest way to the dearest: cached constant, plain numbers, Variant. Each step
// relies on the one before having declined.
void TnxSqlCPIn::Evaluate(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FCached;
    return;
  }
  if (!FBound) Bind(context);
  if (TnxSqlTruth truth; NumericTruth(context, truth)) {
    value = nxSqlTruthToValue(truth);
    return;
  }
  Variant tested;
  Tested->GetValue(context, tested);
  // A null or empty tested value gives NULL without asking the operand, so NOT IN gives NULL here
  // as well.
  if (tested.IsNullOrEmpty()) {
    value = Variant::Null();
    return;
  }
  // A padded text is tested against a list without its blanks at both
  // ends: the leading ones go here, the trailing ones with the trim of each
  // comparison.
  if (FTrimLeading) nxSqlWithoutLeadingBlanks(tested, tested);
  value = nxSqlTruthToValue(
      Operand->ContainsValue(context, tested, FLocale, FTrim, FTestedIsLiteral));
}

// Answers without a Variant where it can; false means "not decided here", never "not in the list".
// The cast to a value list further down is sound because Bind sets FNumTested without FNumSubquery
// for lists only.
bool TnxSqlCPIn::NumericTruth(TnxSqlContext* context, TnxSqlTruth& truth) {
  if (!FNumTested || (FNumTested->Checked() && !FNumTested->Ready(context))) return false;
  if (FNumSubquery) {
    // NULL and fractions go the way of their Variants.
    TnxSqlNumber number;
    // A tested 3 is looked up as an integer, while 3.5 has IsFloat set and returns false, which
    // sends it to the Variant comparison.
    return FNumTested->Get(context, number) && !number.IsFloat &&
           FNumSubquery->ContainsInteger(context, number.I, truth);
  }
  // The list's binding may have been reset alone.
  auto& list = static_cast<TnxSqlInSimple&>(*Operand);
  if (!list.List->IntegerLookupReady()) return false;
  TnxSqlNumber number;
  // No number means NULL, and that is unknown for IN and NOT IN alike, so the question is settled
  // without a search.
  if (!FNumTested->Get(context, number)) {
    truth = nxSqlTruthUnknown;
    return true;
  }
  // Only whole numbers fit the list's integer lookup.
  if (!number.IsFloat) {
    truth = list.ContainsInteger(number.I);
    return true;
  }
  // A double is compared with each value, as its Variant would be.
  truth = Operand->ContainsValue(context, Variant(number.D), FLocale, FTrim, FTestedIsLiteral);
  return true;
}

// Saves turning a truth into a Variant and back when numbers decide. Constants and undecided rows
// are left to the base class.
TnxSqlTruth TnxSqlCPIn::EvaluateTruth(TnxSqlContext* context) {
  if (!IsConstant(context)) {
    if (!FBound) Bind(context);
    if (TnxSqlTruth truth; NumericTruth(context, truth)) return truth;
  }
  return TnxSqlCP::EvaluateTruth(context);
}

// The test shared by the index and filter questions below: a value list, a tested side that is a
// key column of the table, and values that do not depend on the row. The field found is not needed
// and is dropped; a sub-query fails at once.
bool TnxSqlCPIn::IsListOverColumnOf(TnxSqlContext* context, TnxSqlTableProxy* table,
                                    bool columnsAllowed) {
  auto* list = dynamic_cast<TnxSqlInSimple*>(Operand.get());
  TnxSqlFieldProxy* field = nullptr;
  bool direct = false;
  return list && Tested->GetKeyColumn(context, table, field, direct, false, false) &&
         list->List->IsRowIndependent(context, columnsAllowed);
}

// GetDecimals alone does not decide: a number with 2 decimals passes the first check but has no
// text type, so the answer is false. Only a text type with a nonzero value counts as padded.
bool TnxSqlCPIn::TestsPaddedText(TnxSqlContext* context) {
  if (Tested->GetDecimals(context) == 0) return false;
  const TnxFieldType type = Tested->GetFieldType(context);
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

// Columns are allowed among the values here, unlike in IsColumnFilter, but a padded text is
// refused because its keys keep their leading blanks.
bool TnxSqlCPIn::CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return IsListOverColumnOf(context, table, true) && !TestsPaddedText(context);
}

// A filter moved to a join partner's column would meet that column's
// values with their leading blanks: a padded text stays with its own.
bool TnxSqlCPIn::GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                                std::string& fieldName) {
  // The name is filled in by the last test only, so clearing it first keeps an old name from
  // surviving an earlier refusal.
  fieldName.clear();
  std::string qualifier;
  return IsListOverColumnOf(context, table, true) && !TestsPaddedText(context) &&
         Tested->GetColumnNames(qualifier, fieldName);
}

// Padded text is not excluded here, as it is for an index: a filter on the column's own values
// still goes through the trimming comparison.
bool TnxSqlCPIn::IsColumnFilter(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return IsListOverColumnOf(context, table, false);
}

bool TnxSqlCPIn::UsesOuterReference(TnxSqlContext* context) {
  return Tested->HasOuterReference(context) || Operand->UsesOuterReference(context);
}

bool TnxSqlCPIn::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Tested->IsRowIndependent(context, columnsAllowed);
}

bool TnxSqlCPIn::IsValidCheckCondition() { return Operand->IsValidCheckCondition(); }

bool TnxSqlCPIn::ReferencesTable(std::string_view tableName) {
  return Tested->ReferencesTable(tableName) || Operand->ReferencesTable(tableName);
}

bool TnxSqlCPIn::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Tested->ReferencesColumn(tableName, columnName) ||
         Operand->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCPIn::DependsOnContext() {
  return Tested->DependsOnContext() || Operand->DependsOnContext();
}

bool TnxSqlCPIn::IsCostly() { return Operand->IsCostly(); }

// Stops once the tested side has changed; the operand gets its turn in a later call, when the
// tested side has nothing left to simplify.
bool TnxSqlCPIn::Simplify() { return Tested->Simplify() || Operand->Simplify(); }

// The number path was bound from the tested expression, so it is released before that expression
// loses its binding.
void TnxSqlCPIn::ResetBinding() {
  TnxSqlCP::ResetBinding();
  FNumTested.reset();
  FNumSubquery = nullptr;
  Tested->ResetBinding();
  Operand->ResetBinding();
}

// Binds even if a binding exists, so the filter works with the context given here and not with one
// from an earlier run.
void TnxSqlCPIn::PrepareFilter(TnxSqlContext* context) {
  Tested->GetFieldType(context);
  Bind(context);
}

// Only the tested side can be moved to another column; the operand's values stay as they are.
bool TnxSqlCPIn::SetColumnName(std::string_view tableName, std::string_view columnName) {
  return Tested->SetColumnName(tableName, columnName);
}

}  // namespace nx
