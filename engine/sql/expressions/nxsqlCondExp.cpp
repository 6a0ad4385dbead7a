/*
 * Holds a SQL condition as an OR of terms, each term an AND of factors, each factor one predicate
 * with an optional NOT; a condition can also stand as an operand inside an expression. Truth is
 * three-valued, and evaluation tries fixed truths and cached constants before it computes
 * anything. Simplify stops after one rewrite and answers true, working on nodes that own their
 * children and point back at their parent. Changes raise one process-wide count, by which a
 * condition knows whether its sole-factor shortcut and its plan of shared factors still hold. At
 * the end stands the list of key relation entries with its tests on equalities and bounds.
 */
#include "nxsqlCondExp.h"

#include <atomic>
#include <stdexcept>

#include "nxsqlColumns.h"
#include "nxsqlContext.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlNodeStream.h"
#include "nxsqlValues.h"

namespace nx {

// Counts the changes to conditions' terms, factors, predicates, fixed
// truths and levels made through their methods, in every condition of the
// process: a factored condition whose count is unchanged since its plan
// was made checks per row only what a caller may set directly (a factor's
// NOT, level and predicate).
constinit std::atomic<uint64_t> gnxSqlConditionChanges{0};

namespace {

template <class T>
std::unique_ptr<T> CloneAs(const T& node, TnxSqlNode* parent) {
  // The cast is unchecked: it relies on Clone answering an object of the node's own class.
  // Ownership goes from the base pointer to the typed one without a gap in which an exception
  // could lose the node.
  return std::unique_ptr<T>(static_cast<T*>(node.Clone(parent).release()));
}

// Code that changes terms, factors, predicates, levels or fixed truths must call this, or a
// condition goes on using a cached factor pointer or plan. Relaxed order is enough for a bare
// count, as no other data is published through it.
void ConditionChanged() noexcept {
  gnxSqlConditionChanges.fetch_add(1, std::memory_order_relaxed);
}

// Maps a fixed truth to TRUE or FALSE. Zero means "not fixed" and would come out as FALSE, so the
// callers test for it first.
TnxSqlTruth FixedAnswer(TnxSqlTruth fixed) {
  return fixed == nxSqlTruthTrue ? nxSqlTruthTrue : nxSqlTruthFalse;
}

// The AND of truths so far with one more; FALSE stays.
TnxSqlTruth AndTruth(TnxSqlTruth a, TnxSqlTruth b) {
  // FALSE is tested before UNKNOWN because FALSE AND UNKNOWN is FALSE; with the two tests swapped
  // it would come out as UNKNOWN.
  if (a == nxSqlTruthFalse || b == nxSqlTruthFalse) return nxSqlTruthFalse;
  if (a == nxSqlTruthUnknown || b == nxSqlTruthUnknown) return nxSqlTruthUnknown;
  return nxSqlTruthTrue;
}

// The condition of a bare predicate made of one lone unsigned
// parenthesised condition, else nil.
TnxSqlCondExp* BareParenthesised(TnxSqlCP* predicate) {
  // Walks down through the layers a parenthesis makes: bare predicate, expression of one term,
  // term of one factor, condition operand. For (A OR B) it answers the condition A OR B, which
  // stays owned by the predicate, so replacing the predicate frees it.
  if (!predicate || !predicate->IsBareExpression()) return nullptr;
  TnxSqlCPSimple* simple = predicate->AsSimple();
  if (!simple || !simple->Left || simple->Left->TermCount() != 1) return nullptr;
  TnxSqlFac* factor = simple->Left->GetTerm(0)->Single();
  TnxSqlFacCond* cond = factor ? factor->AsFacCond() : nullptr;
  // A sign makes the parenthesis an arithmetic value, so it cannot be dropped or merged with the
  // condition around it.
  if (!cond || cond->Signed || !cond->Cond) return nullptr;
  return cond->Cond.get();
}

// A new lone column reference Table.Column.
std::unique_ptr<TnxSqlSimpleExpression> ColumnExpression(TnxSqlNode* parent,
                                                         const std::string& table,
                                                         const std::string& column) {
  // Each node is made with the raw pointer of its parent and only then moved into it. That holds
  // because the parents live on the heap: moving their unique_ptr does not change their address.
  auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<TnxSqlFacColumn>(term.get());
  auto ref = std::make_unique<TnxSqlFieldRef>(factor.get());
  ref->SetTableName(table);
  ref->SetFieldName(column);
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

// A text literal that ends in a blank. A comparison drops those blanks
// when the column it meets does (CHAR-like columns), so c = 'abc  ' finds
// 'abc'; v = 'abc  ' derived through v = c would decide by v's column
// instead, which is unknown until binding: no relation is derived from it.
bool IsLiteralEndingInBlank(TnxSqlSimpleExpression& expression) {
  // Only a lone literal counts. An expression of several terms or factors, or any other kind of
  // operand, answers false and may be used in a derived relation.
  TnxSqlFac* const factor =
      expression.TermCount() == 1 ? expression.GetTerm(0)->Single() : nullptr;
  auto* const literal = dynamic_cast<TnxSqlFacLit*>(factor);
  auto* const text =
      literal ? dynamic_cast<TnxSqlStringLiteral*>(literal->Literal.get()) : nullptr;
  if (!text) return false;
  Variant value;
  try {
    text->GetValue(nullptr, value);
  } catch (const std::exception&) {
    return true;  // its error is raised where it is compared
  }
  Variant trimmed;
  return nxSqlWithoutTrailingBlanks(value, trimmed);
}

}  // namespace

// ---------------------------------------------------------------- factor

TnxSqlCondFactor::~TnxSqlCondFactor() = default;

// Frees the predicate held before, so pointers into it end here. The new one should have been made
// with this factor as its parent, since it is not re-parented. The cached constancy belonged to
// the old predicate and is dropped with it.
TnxSqlCP* TnxSqlCondFactor::SetPredicate(std::unique_ptr<TnxSqlCP> predicate) {
  Predicate = std::move(predicate);
  FConstancyKnown = false;
  ConditionChanged();
  return Predicate.get();
}

// Tries the cheapest answer first: the fixed truth, then the constant found by CheckConstant, then
// the predicate itself.
TnxSqlTruth TnxSqlCondFactor::FixedOrConstantTruth(TnxSqlContext* context) {
  if (FFixedTruth != 0) return FixedAnswer(FFixedTruth);
  if (IsConstant(context)) {
    // FCachedTruth already has the NOT in it, so it is answered as it stands. The line below is
    // reached only without NOT, which is why it passes false.
    if (Predicate->IsTruthValued(context) || Negated) return FCachedTruth;
    return nxSqlValueToTruth(FCachedValue, false);
  }
  const TnxSqlTruth truth = Predicate->EvaluateTruth(context);
  // NOT turns TRUE and FALSE round but leaves UNKNOWN as it is: NOT (NULL > 1) is still UNKNOWN.
  return truth == nxSqlTruthUnknown ? truth : nxSqlBoolToTruth(truth == nxSqlTruthTrue, Negated);
}

// A factor may be a plain value rather than a test: a lone 5 answers 5, not a truth. With NOT, or
// with a predicate that yields a truth, the answer is the truth turned into a value.
void TnxSqlCondFactor::GetValue(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    if (Negated || Predicate->IsTruthValued(context)) value = nxSqlTruthToValue(FCachedTruth);
    else value = FCachedValue;
    return;
  }
  if (Negated) {
    value = nxSqlTruthToValue(GetTruthValue(context));
    return;
  }
  Predicate->Evaluate(context, value);
}

bool TnxSqlCondFactor::IsTruthValued(TnxSqlContext* context) {
  return Negated || Predicate->IsTruthValued(context);
}

void TnxSqlCondFactor::CheckResultType(TnxSqlContext* context, TnxFieldType required) {
  if (Negated) {
    if (required != nxtBoolean) RaiseTypeMismatch("");
    return;
  }
  Predicate->CheckResultType(context, required);
}

// Sets the fixed truth, or clears it with 0. The factor's own field must be written before the
// term is asked, because RecomputeFixedTruth reads it from every factor.
void TnxSqlCondFactor::SetFixed(TnxSqlTruth truth) {
  FFixedTruth = truth;
  ConditionChanged();
  // Fixed and cleared per key range of a join's inner table: the term
  // class is final, its type compared without a cast through the tree.
  TnxSqlNode* parent = Parent();
  if (parent && typeid(*parent) == typeid(TnxSqlCondTerm))
    static_cast<TnxSqlCondTerm*>(parent)->RecomputeFixedTruth();
}

void TnxSqlCondFactor::SetFixedTrue() { SetFixed(nxSqlTruthTrue); }
void TnxSqlCondFactor::SetFixedFalse() { SetFixed(nxSqlTruthFalse); }
void TnxSqlCondFactor::ClearFixedTruth() { SetFixed(0); }

// Evaluates a predicate that does not depend on the row once and keeps the answer as the fixed
// truth. UNKNOWN is not kept, as a fixed truth can only stand for TRUE or FALSE; such a factor is
// evaluated each time. A truth already fixed is left alone.
void TnxSqlCondFactor::Prepare(TnxSqlContext* context) {
  if (FFixedTruth != 0 || !Predicate->IsRowIndependent(context, false)) return;
  const TnxSqlTruth truth = GetTruthValue(context);
  if (truth != nxSqlTruthUnknown) SetFixed(truth);
}

// Describes the factor as field, operator and value for a key of the table, as the predicate finds
// it, then rejects values that cannot serve and applies the NOT.
bool TnxSqlCondFactor::GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table,
                                      bool resolve, bool& nullRelation, bool& exact,
                                      TnxSqlNode*& value, TnxSqlRelOp& op,
                                      TnxSqlFieldProxy*& field) {
  if (!Predicate->GetKeyRelation(context, table, resolve, nullRelation, exact, value, op, field))
    return false;
  // The value must be known before a row of the table is read. In t.a = t.b + 1 the right side
  // changes with each row of t, so it cannot be used to search t.
  bool readsTable = false;
  if (auto* expression = nxSqlAsSimpleExpression(value))
    readsTable = expression->DependsOnTable(context, table);
  else if (auto* list = dynamic_cast<TnxSqlSimpleExpressionList*>(value))
    readsTable = list->DependsOnTable(context, table);
  if (readsTable) {
    // The predicate has already filled these outputs, so they are cleared for a caller that reads
    // them after false. nullRelation and exact keep what the predicate gave them.
    value = nullptr;
    field = nullptr;
    op = nxSqlRelNone;
    return false;
  }
  // NOT is carried into the operator, so NOT a < 5 is reported as a >= 5.
  if (Negated) op = nxSqlNegateRelOp(op);
  return true;
}

bool TnxSqlCondFactor::GetJoinColumns(TnxSqlContext* context, TnxSqlTableProxy* table,
                                      bool resolve, TnxSqlFieldProxy*& field,
                                      TnxSqlFieldProxy*& otherField,
                                      TnxSqlTableProxy* otherTable) {
  return Predicate->GetJoinColumns(context, table, resolve, field, otherField, otherTable);
}

// An exception from the predicate counts as "no filter field" and goes no further; the name is
// cleared because it may have been written before the error.
bool TnxSqlCondFactor::GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                                      std::string& fieldName) {
  try {
    return Predicate->GetFilterField(context, table, fieldName);
  } catch (const std::exception&) {
    fieldName.clear();
    return false;
  }
}

bool TnxSqlCondFactor::SetColumnName(std::string_view tableName, std::string_view columnName) {
  return Predicate->SetColumnName(tableName, columnName);
}

bool TnxSqlCondFactor::IsColumnFilter(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Predicate->IsColumnFilter(context, table);
}

bool TnxSqlCondFactor::RejectsNullsOf(std::string_view tableName) {
  return Predicate->RejectsNullsOf(tableName);
}

// Under NOT the equality no longer has to hold for the row, so a negated factor never qualifies.
bool TnxSqlCondFactor::IsSelfCorrelatedEquality(std::string_view tableName) {
  return !Negated && Predicate->IsSelfCorrelatedEquality(tableName);
}

bool TnxSqlCondFactor::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Predicate->DependsOnTable(context, table);
}

bool TnxSqlCondFactor::ReferencesTable(std::string_view tableName) {
  return Predicate->ReferencesTable(tableName);
}

bool TnxSqlCondFactor::ReferencesColumn(std::string_view tableName,
                                        std::string_view columnName) {
  return Predicate->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCondFactor::DependsOnContext() { return Predicate->DependsOnContext(); }

bool TnxSqlCondFactor::UsesOuterReference(TnxSqlContext* context) {
  return Predicate->UsesOuterReference(context);
}

bool TnxSqlCondFactor::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Predicate->IsRowIndependent(context, columnsAllowed);
}

bool TnxSqlCondFactor::IsValidCheckCondition() { return Predicate->IsValidCheckCondition(); }

bool TnxSqlCondFactor::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  return Predicate->CollectColumnsOfTable(tableName, names);
}

const TnxLocaleDescriptor* TnxSqlCondFactor::GetLocale(TnxSqlContext* context) {
  return Predicate->GetLocale(context);
}

std::string TnxSqlCondFactor::GetColumnName(bool qualify) {
  return Predicate->GetColumnName(qualify);
}

// Drops what was learned from the bound context, here and in the predicate below; the next
// question about constancy runs CheckConstant again. The predicate itself stays.
void TnxSqlCondFactor::ResetBinding() {
  FConstancyKnown = false;
  ConditionChanged();
  FIsConstant = false;
  Predicate->ResetBinding();
}

void TnxSqlCondFactor::PrepareFilter(TnxSqlContext* context) { Predicate->PrepareFilter(context); }

// Does one rewrite and answers true, or answers false when there is nothing to do. The count is
// raised before anything is tried, and once more after a rewrite made here.
bool TnxSqlCondFactor::Simplify() {
  ConditionChanged();
  // (single factor) becomes that factor, its NOT combined with ours.
  if (TnxSqlCondExp* inner = BareParenthesised(Predicate.get())) {
    if (inner->GetTermCount() == 1 && inner->GetTerm(0)->GetFactorCount() == 1) {
      TnxSqlCondFactor* innerFactor = inner->GetTerm(0)->GetFactor(0);
      // Read before the predicate is replaced: innerFactor lives inside the old predicate and is
      // gone once the new one is assigned.
      const bool innerNegated = innerFactor->Negated;
      // Moved up, not copied: a copy at each level of nested queries
      // copies every level below it.
      std::unique_ptr<TnxSqlCP> replacement = std::move(innerFactor->Predicate);
      // The parent pointer still names innerFactor, which the next line destroys, so it is turned
      // to this factor first.
      replacement->Reparent(this);
      Predicate = std::move(replacement);
      // Two NOTs cancel and one stays. For NOT (NOT a = 1) both flags are true and the result is
      // false, giving a = 1; for NOT (a = 1) the result is true.
      Negated = Negated != innerNegated;
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
  }
  if (Predicate->Simplify()) return true;
  if (Negated) {
    TnxSqlCPSimple* simple = Predicate->AsSimple();
    // Not with the NULL literal: x = NULL asks whether x is NULL, and its
    // negation is not x <> NULL.
    if (simple && simple->Operator != nxSqlRelNone && !simple->Clause &&
        !(simple->Right && simple->Right->IsNullLiteral())) {
      simple->Operator = nxSqlNegateRelOp(simple->Operator);
      // The token names the old operator: once NOT a = 5 has become a <> 5 it would contradict the
      // Operator field.
      simple->OperatorToken = nullptr;
      Negated = false;
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
  }
  return false;
}

// Settles whether the factor is constant and, if so, computes it once. The flags are first set to
// "known, not constant", so an exception during evaluation leaves a factor that is evaluated
// normally.
void TnxSqlCondFactor::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  if (!Predicate->IsConstant(context)) {
    // Asking for constancy has a side effect here: an IS predicate that is not constant is told to
    // enter its field null mode.
    if (TnxSqlCPIs* is = Predicate->AsIs()) is->EnterFieldNullMode(context);
    return;
  }
  // One of two caches is filled: the truth with the NOT applied, or the raw value of a predicate
  // that is no test. Readers must choose by the same condition, as FixedOrConstantTruth and
  // GetValue do.
  if (Negated || Predicate->IsTruthValued(context)) {
    Variant value;
    Predicate->Evaluate(context, value);
    FCachedTruth = nxSqlValueToTruth(value, Negated);
  } else {
    Predicate->Evaluate(context, FCachedValue);
  }
  FIsConstant = true;
}

bool TnxSqlCondFactor::IsAggregateExpression(bool strict) {
  return !Negated && Predicate->IsAggregateExpression(strict);
}

int32_t TnxSqlCondFactor::GetDecimals(TnxSqlContext* context) {
  return Predicate->GetDecimals(context);
}

int32_t TnxSqlCondFactor::GetSize(TnxSqlContext* context) {
  return Negated ? 1 : Predicate->GetSize(context);
}

TnxFieldType TnxSqlCondFactor::GetFieldType(TnxSqlContext* context) {
  return Negated ? nxtBoolean : Predicate->GetFieldType(context);
}

// Copies the predicate, the NOT and PrecededOr. Level and fixed truth are not taken over, so the
// copy keeps its own, and its constancy is worked out anew.
void TnxSqlCondFactor::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCondFactor>(source);
  Predicate = other.Predicate ? CloneAs(*other.Predicate, this) : nullptr;
  Negated = other.Negated;
  PrecededOr = other.PrecededOr;
  FConstancyKnown = false;
  ConditionChanged();
}

// Compares only the NOT and the predicate. Level, fixed truth and PrecededOr are left out, so code
// that needs them equal, such as RenewSharedPlan, has to compare them itself.
bool TnxSqlCondFactor::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCondFactor>(other);
  return o && o->Negated == Negated && NodesEqual(Predicate.get(), o->Predicate.get());
}

// Reads the NOT as an integer and then the predicate, in the order SaveToStream writes them. Any
// number but 0 or 1 means the stream does not fit and is refused.
void TnxSqlCondFactor::LoadFromStream(TnxSqlPSMReader& reader) {
  const int32_t negated = reader.ReadInteger();
  if (negated != 0 && negated != 1) TnxSqlPSMReader::RaiseIncompatible();
  Negated = negated == 1;
  Predicate = reader.ReadNodeOf<TnxSqlCP>(this);
  FConstancyKnown = false;
  ConditionChanged();
}

void TnxSqlCondFactor::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Negated ? 1 : 0);
  // A predicate must be present here, unlike in GetSqlText and EnumNodes, which accept a factor
  // without one.
  writer.WriteNode(*Predicate);
}

std::u16string TnxSqlCondFactor::GetSqlText() const {
  return (Negated ? u" NOT" : u"") + (Predicate ? Predicate->GetSqlText() : u"");
}

void TnxSqlCondFactor::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (Predicate) Predicate->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------------ term

TnxSqlCondTerm::~TnxSqlCondTerm() = default;

// Takes ownership and appends. The pointer answered stays good while the term keeps the factor,
// however the list grows, because the list holds pointers and not the factors themselves.
TnxSqlCondFactor* TnxSqlCondTerm::AddFactor(std::unique_ptr<TnxSqlCondFactor> factor) {
  FFactors.push_back(std::move(factor));
  FConstancyKnown = false;
  ConditionChanged();
  return FFactors.back().get();
}

// Valid positions run from 0 to the count, the last one appending. The raw pointer is taken first
// because the move empties the unique_ptr.
TnxSqlCondFactor* TnxSqlCondTerm::InsertFactor(int32_t index,
                                               std::unique_ptr<TnxSqlCondFactor> factor) {
  if (index < 0 || index > GetFactorCount()) throw Exception("Index out of range");
  TnxSqlCondFactor* result = factor.get();
  FFactors.insert(FFactors.begin() + index, std::move(factor));
  FConstancyKnown = false;
  ConditionChanged();
  return result;
}

// Finds the factor by address, not by Equals, and hands its ownership to the caller. The factor
// still names this term as its parent, so it needs re-parenting before it is used elsewhere. A
// factor that is not in the term raises an exception.
std::unique_ptr<TnxSqlCondFactor> TnxSqlCondTerm::RemoveFactor(TnxSqlCondFactor* factor) {
  for (auto it = FFactors.begin(); it != FFactors.end(); ++it) {
    if (it->get() != factor) continue;
    std::unique_ptr<TnxSqlCondFactor> removed = std::move(*it);
    FFactors.erase(it);
    FConstancyKnown = false;
    ConditionChanged();
    return removed;
  }
  throw Exception("Factor not found");
}

void TnxSqlCondTerm::Clear() noexcept {
  FFactors.clear();
  FConstancyKnown = false;
  ConditionChanged();
}

// ANDs the factors in their order and stops at the first FALSE. UNKNOWN does not stop the loop,
// since a later FALSE still decides. A term without factors is TRUE.
TnxSqlTruth TnxSqlCondTerm::EvaluateTruth(TnxSqlContext* context) {
  if (FFixedTruth != 0) return FixedAnswer(FFixedTruth);
  if (IsConstant(context)) return FCachedTruth;
  TnxSqlTruth result = nxSqlTruthTrue;
  for (const auto& factor : FFactors) {
    result = AndTruth(result, factor->GetTruthValue(context));
    if (result == nxSqlTruthFalse) break;
  }
  return result;
}

// Tests only the factors at or above the level; the ones below count as passed, and with none left
// the answer is TRUE. The term's fixed truth and constant are not used, as they speak for all
// factors together.
TnxSqlTruth TnxSqlCondTerm::EvaluateTruthFromLevel(int32_t level, TnxSqlContext* context) {
  TnxSqlTruth result = nxSqlTruthTrue;
  for (const auto& factor : FFactors) {
    if (factor->Level < level) continue;
    result = AndTruth(result, factor->GetTruthValue(context));
    if (result == nxSqlTruthFalse) break;
  }
  return result;
}

void TnxSqlCondTerm::GetValue(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = IsTruthValued(context) ? nxSqlTruthToValue(FCachedTruth) : FCachedValue;
    return;
  }
  if (FFactors.size() == 1) {
    FFactors[0]->GetValue(context, value);
    return;
  }
  value = nxSqlTruthToValue(EvaluateTruth(context));
}

// A term of exactly one factor passes that factor's nature on, so a plain value stays a value. Two
// or more factors, or none, always give a truth.
bool TnxSqlCondTerm::IsTruthValued(TnxSqlContext* context) {
  return FFactors.size() != 1 || FFactors[0]->IsTruthValued(context);
}

// A lone factor is checked against the required type itself. Several factors form an AND, so only
// boolean may be required, and each later factor must also fit the type of the first.
void TnxSqlCondTerm::CheckResultType(TnxSqlContext* context, TnxFieldType required) {
  if (FFactors.size() == 1) {
    FFactors[0]->CheckResultType(context, required);
    return;
  }
  if (required != nxtBoolean) RaiseTypeMismatch("");
  if (FFactors.empty()) return;
  const TnxFieldType first = FFactors[0]->GetFieldType(context);
  for (size_t i = 1; i < FFactors.size(); ++i) FFactors[i]->CheckResultType(context, first);
}

// A factor's level is the lowest index among the tables it reads. With tables A, B, C the factor
// B.x = C.y is set to 2, then to 1, and stays 1, because the loop runs downwards. A factor reading
// none of them gets the table count, here 3.
void TnxSqlCondTerm::AssignLevels(TnxSqlContext* context,
                                  const std::vector<TnxSqlTableProxy*>& tables) {
  ConditionChanged();
  for (const auto& factor : FFactors) {
    factor->Level = int32_t(tables.size());
    for (size_t i = tables.size(); i-- > 0;)
      if (factor->DependsOnTable(context, tables[i])) factor->Level = int32_t(i);
  }
}

// The term is fixed only when every factor is fixed to the same truth. A mixture, or one unfixed
// factor, leaves 0, and EvaluateTruth goes through the factors.
void TnxSqlCondTerm::RecomputeFixedTruth() {
  FFixedTruth = 0;
  if (FFactors.empty()) return;
  const TnxSqlTruth first = FFactors[0]->FixedTruth();
  for (const auto& factor : FFactors)
    if (factor->FixedTruth() == 0 || factor->FixedTruth() != first) return;
  FFixedTruth = first;
}

TnxSqlCondExp* TnxSqlCondTerm::FilteringOwner() const {
  auto* owner = dynamic_cast<TnxSqlCondExp*>(Parent());
  return owner && owner->FiltersRows() ? owner : nullptr;
}

// Adds the relations that follow through equal columns: t.a = s.b AND s.b > 5 also gives t.a > 5.
// It runs in three steps: collect the relations per column, derive new ones, then build factors
// from them. The owning condition must filter rows.
bool TnxSqlCondTerm::DeriveImpliedRelations() {
  // A lone factor implies nothing new: even a column = column one only
  // links its two columns to each other.
  if (FFactors.size() < 2 || FFactors.size() > MaxComparedFactors) return false;
  TnxSqlCondExp* owner = FilteringOwner();
  if (!owner) return false;

  struct TRelation {
    TnxSqlRelOp Op;
    int32_t Other;                     // -1: the other side is Expression
    TnxSqlSimpleExpression* Expression;  // not owned
    bool Derived;
  };
  struct TRelEntry {
    std::string Table;
    std::string Column;
    std::vector<TRelation> Relations;
  };
  // One entry per distinct column. Relations refer to other entries by index because the vector
  // may move its elements as it grows.
  std::vector<TRelEntry> entries;
  const auto entryOf = [&](const std::string& table, const std::string& column) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (nxSqlSameName(entries[i].Table, table) && nxSqlSameName(entries[i].Column, column))
        return int32_t(i);
    entries.push_back({table, column, {}});
    return int32_t(entries.size() - 1);
  };

  // A negated factor, or one comparing with the NULL literal, says nothing
  // about values.
  for (const auto& factor : FFactors) {
    TnxSqlCPSimple* simple = factor->SimplePredicate();
    if (factor->Negated || !simple || simple->Clause || !simple->Right) continue;
    // A range test on the enumeration: it relies on the plain comparison operators standing
    // together from equal to greater-or-equal.
    if (simple->Operator < nxSqlRelEqual || simple->Operator > nxSqlRelGreaterEqual) continue;
    if (simple->Right->IsNullLiteral() || simple->Left->IsNullLiteral()) continue;
    std::string lt, lc, rt, rc;
    const bool leftColumn = simple->Left->GetColumnNames(lt, lc);
    const bool rightColumn = simple->Right->GetColumnNames(rt, rc);
    // With the column on the right the operator is turned round, so 5 < a is stored as a > 5. A
    // relation between two columns is stored once from each side.
    const TnxSqlRelOp converse = nxSqlConverseRelOp(simple->Operator);
    if (leftColumn && rightColumn) {
      const int32_t l = entryOf(lt, lc);
      const int32_t r = entryOf(rt, rc);
      // A column compared with itself links it to nothing new.
      if (l == r) continue;
      entries[size_t(l)].Relations.push_back({simple->Operator, r, nullptr, false});
      entries[size_t(r)].Relations.push_back({converse, l, nullptr, false});
    } else if (leftColumn) {
      entries[size_t(entryOf(lt, lc))].Relations.push_back(
          {simple->Operator, -1, simple->Right.get(), false});
    } else if (rightColumn) {
      entries[size_t(entryOf(rt, rc))].Relations.push_back(
          {converse, -1, simple->Left.get(), false});
    }
  }

  bool derived = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // For t.a = s.b AND s.b > 5, t.a holds {= s.b} and s.b holds {= t.a, > 5}. Following t.a's
    // equality skips the link back to t.a and copies > 5. When s.b is visited, t.a's > 5 is
    // already present there. Counting down from the starting size leaves out relations added to
    // this entry during its own pass.
    for (size_t k = entries[i].Relations.size(); k-- > 0;) {
      // A copy, not a reference: the push_back below may move the storage of this very list.
      const TRelation equality = entries[i].Relations[k];
      if (equality.Op != nxSqlRelEqual || equality.Other < 0) continue;
      const size_t j = size_t(equality.Other);
      const size_t count = entries[j].Relations.size();
      for (size_t m = 0; m < count; ++m) {
        const TRelation relation = entries[j].Relations[m];
        if (relation.Other == int32_t(i)) continue;
        if (relation.Other < 0 && IsLiteralEndingInBlank(*relation.Expression)) continue;
        bool present = false;
        for (const TRelation& have : entries[i].Relations)
          if (have.Op == relation.Op && have.Other == relation.Other &&
              TnxSqlNode::NodesEqual(have.Expression, relation.Expression))
            present = true;
        if (present) continue;
        entries[i].Relations.push_back({relation.Op, relation.Other, relation.Expression, true});
        derived = true;
      }
    }
  }
  if (!derived) return false;

  // The owner's policy can exclude tables from derivation. For a relation between two columns both
  // tables are asked, and one refusal is enough to skip it.
  InxSqlDerivationPolicy* policy = owner->DerivationPolicy();
  const auto refused = [&](const std::string& table) {
    return policy && policy->RefusesDerivation(table);
  };
  bool added = false;
  for (const TRelEntry& entry : entries) {
    for (const TRelation& relation : entry.Relations) {
      if (!relation.Derived) continue;
      if (refused(entry.Table)) continue;
      if (relation.Other >= 0 && refused(entries[size_t(relation.Other)].Table)) continue;
      // The new nodes are built from the factor down, each with its parent, and the value
      // expression is cloned because the original belongs to another factor.
      auto factor = std::make_unique<TnxSqlCondFactor>(this);
      auto predicate = std::make_unique<TnxSqlCPSimple>(factor.get());
      predicate->SetLeft(ColumnExpression(predicate.get(), entry.Table, entry.Column));
      predicate->Operator = relation.Op;
      if (relation.Other >= 0) {
        const TRelEntry& other = entries[size_t(relation.Other)];
        predicate->SetRight(ColumnExpression(predicate.get(), other.Table, other.Column));
      } else {
        predicate->SetRight(CloneAs(*relation.Expression, predicate.get()));
      }
      factor->SetPredicate(std::move(predicate));
      // The list may already hold this factor, for instance one written twice in different ways or
      // built just before. Only a factor that was really added makes the answer true, which keeps
      // repeated simplification from going on without end.
      bool duplicate = false;
      for (const auto& have : FFactors)
        if (have->Equals(factor.get())) duplicate = true;
      if (duplicate) continue;
      AddFactor(std::move(factor));
      added = true;
    }
  }
  return added;
}

// Compares every pair, so it is skipped above MaxComparedFactors. The later of two equal factors
// goes: A AND B AND A becomes A AND B. One factor is removed per call.
bool TnxSqlCondTerm::RemoveDuplicateFactor() {
  if (FFactors.size() > MaxComparedFactors) return false;
  for (size_t i = 0; i < FFactors.size(); ++i) {
    for (size_t k = FFactors.size(); k-- > i + 1;) {
      if (!FFactors[i]->Equals(FFactors[k].get())) continue;
      FFactors.erase(FFactors.begin() + std::ptrdiff_t(k));
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
  }
  return false;
}

// The order of attempts is: duplicates, then the factors from the mark on, then derived relations,
// then the factors before the mark. Each success returns at once with true.
bool TnxSqlCondTerm::Simplify() {
  ConditionChanged();
  if (RemoveDuplicateFactor()) return true;
  const size_t start =
      FSimplifyMark.Start(FFactors.size(), [&](size_t k) { return FFactors[k].get(); });
  for (size_t i = start; i < FFactors.size(); ++i) {
    TnxSqlCondFactor& factor = *FFactors[i];
    // Remembers the factor being worked on, so that a call after a rewrite goes on here instead of
    // asking the earlier factors again.
    FSimplifyMark.Set(i, 0, &factor);
    TnxSqlCPBetween* between = factor.Predicate ? factor.Predicate->AsBetween() : nullptr;
    // Both NOTs or neither: the plain range, split into its two bounds.
    if (between && between->Negated == factor.Negated && between->CanSplit()) {
      // x BETWEEN 1 AND 9 becomes x >= 1 AND x <= 9. This factor is reused for the upper bound and
      // a new one for the lower bound is inserted before it. The operands are cloned because
      // SetPredicate below frees the BETWEEN that owns them.
      auto low = std::make_unique<TnxSqlCondFactor>(this);
      auto lowTest = std::make_unique<TnxSqlCPSimple>(low.get());
      lowTest->SetLeft(CloneAs(*between->Tested, lowTest.get()));
      lowTest->Operator = nxSqlRelGreaterEqual;
      lowTest->SetRight(CloneAs(*between->Low, lowTest.get()));
      low->SetPredicate(std::move(lowTest));
      auto highTest = std::make_unique<TnxSqlCPSimple>(&factor);
      highTest->SetLeft(CloneAs(*between->Tested, highTest.get()));
      highTest->Operator = nxSqlRelLessEqual;
      highTest->SetRight(CloneAs(*between->High, highTest.get()));
      factor.SetPredicate(std::move(highTest));
      factor.Negated = false;
      InsertFactor(int32_t(i), std::move(low));
      // The lower bound now stands at this index, so the mark has to name it instead of the factor
      // that moved up one place.
      FSimplifyMark.Set(i, 0, FFactors[i].get());
      return true;
    }
    TnxSqlCondExp* inner = factor.Negated ? nullptr : BareParenthesised(factor.Predicate.get());
    if (inner && inner->GetTermCount() == 1) {
      // (A AND B) AND C is A AND B AND C: the inner factors move up.
      TnxSqlCondTerm* innerTerm = inner->GetTerm(0);
      // An empty inner term has no first factor to take the place of the parenthesis.
      if (innerTerm->FFactors.empty()) {
        FSimplifyMark.Clear();
        return false;
      }
      // The list is taken out and re-parented before the parenthesis is replaced, because that
      // assignment destroys the inner condition together with its term.
      TnxSqlChildList<TnxSqlCondFactor> moved = std::move(innerTerm->FFactors);
      for (auto& each : moved) each->Reparent(this);
      // The factor in place goes (with the emptied parenthesis), the first
      // moved one takes its place.
      FFactors[i] = std::move(moved[0]);
      FSimplifyMark.Set(i, 0, FFactors[i].get());
      // The first moved factor fills the gap and the others go to the end, so (A AND B) AND C is
      // stored as A AND C AND B. The truth is the same, but the order of testing differs.
      for (size_t k = 1; k < moved.size(); ++k) AddFactor(std::move(moved[k]));
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
    if (factor.Simplify()) {
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
  }
  FSimplifyMark.Clear();
  if (DeriveImpliedRelations()) return true;
  // Only the factors before the mark are left: those after it were just
  // asked, and asking a nested query twice per level costs 2^depth.
  for (size_t i = 0; i < start && i < FFactors.size(); ++i)
    if (FFactors[i]->Simplify()) {
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
  return false;
}

bool TnxSqlCondTerm::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  for (const auto& factor : FFactors)
    if (factor->DependsOnTable(context, table)) return true;
  return false;
}

bool TnxSqlCondTerm::ReferencesTable(std::string_view tableName) {
  for (const auto& factor : FFactors)
    if (factor->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlCondTerm::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  for (const auto& factor : FFactors)
    if (factor->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlCondTerm::DependsOnContext() {
  for (const auto& factor : FFactors)
    if (factor->DependsOnContext()) return true;
  return false;
}

bool TnxSqlCondTerm::UsesOuterReference(TnxSqlContext* context) {
  for (const auto& factor : FFactors)
    if (factor->UsesOuterReference(context)) return true;
  return false;
}

bool TnxSqlCondTerm::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  for (const auto& factor : FFactors)
    if (!factor->IsRowIndependent(context, columnsAllowed)) return false;
  return true;
}

bool TnxSqlCondTerm::IsValidCheckCondition() {
  for (const auto& factor : FFactors)
    if (!factor->IsValidCheckCondition()) return false;
  return true;
}

bool TnxSqlCondTerm::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  // There is no early return: every factor must add its names even after one has answered false.
  bool all = true;
  for (const auto& factor : FFactors)
    if (!factor->CollectColumnsOfTable(tableName, names)) all = false;
  return all;
}

const TnxLocaleDescriptor* TnxSqlCondTerm::GetLocale(TnxSqlContext* context) {
  return FFactors.size() == 1 ? FFactors[0]->GetLocale(context) : nullptr;
}

std::string TnxSqlCondTerm::GetColumnName(bool qualify) {
  return FFactors.size() == 1 ? FFactors[0]->GetColumnName(qualify) : "COND";
}

void TnxSqlCondTerm::ResetBinding() {
  FConstancyKnown = false;
  ConditionChanged();
  FIsConstant = false;
  for (const auto& factor : FFactors) factor->ResetBinding();
}

void TnxSqlCondTerm::PrepareFilter(TnxSqlContext* context) {
  for (const auto& factor : FFactors) factor->PrepareFilter(context);
}

// Constant only when each factor is; one constant FALSE beside a factor that reads columns does
// not fold the term. A term without factors is constant and TRUE.
void TnxSqlCondTerm::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  for (const auto& factor : FFactors)
    if (!factor->IsConstant(context)) return;
  // Both calls ask IsConstant again. The flags set above already say "known, not constant", so the
  // factors are really evaluated instead of an unfilled cache being read.
  if (IsTruthValued(context)) FCachedTruth = EvaluateTruth(context);
  else GetValue(context, FCachedValue);
  FIsConstant = true;
}

bool TnxSqlCondTerm::IsAggregateExpression(bool strict) {
  return FFactors.size() == 1 && FFactors[0]->IsAggregateExpression(strict);
}

int32_t TnxSqlCondTerm::GetDecimals(TnxSqlContext* context) {
  return FFactors.size() == 1 ? FFactors[0]->GetDecimals(context) : 0;
}

int32_t TnxSqlCondTerm::GetSize(TnxSqlContext* context) {
  return FFactors.size() == 1 ? FFactors[0]->GetSize(context) : 1;
}

// A lone factor gives its own type. With several the result is boolean; their types are asked only
// for what the calls do, such as raising an error, and the answers are dropped.
TnxFieldType TnxSqlCondTerm::GetFieldType(TnxSqlContext* context) {
  if (FFactors.size() == 1) return FFactors[0]->GetFieldType(context);
  for (const auto& factor : FFactors) factor->GetFieldType(context);
  return nxtBoolean;
}

void TnxSqlCondTerm::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCondTerm>(source);
  // The copies are built aside and swapped in at the end, so an exception while cloning leaves the
  // old factors whole, and the source may even lie inside this term.
  TnxSqlChildList<TnxSqlCondFactor> copies;
  for (const auto& factor : other.FFactors) copies.push_back(CloneAs(*factor, this));
  FFactors = std::move(copies);
  FConstancyKnown = false;
  ConditionChanged();
}

// Compares position by position, so A AND B does not equal B AND A.
bool TnxSqlCondTerm::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCondTerm>(other);
  if (!o || o->FFactors.size() != FFactors.size()) return false;
  for (size_t i = 0; i < FFactors.size(); ++i)
    if (!FFactors[i]->Equals(o->FFactors[i].get())) return false;
  return true;
}

void TnxSqlCondTerm::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) AddFactor(reader.ReadNodeOf<TnxSqlCondFactor>(this));
}

void TnxSqlCondTerm::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(int32_t(FFactors.size()));
  for (const auto& factor : FFactors) writer.WriteNode(*factor);
}

std::u16string TnxSqlCondTerm::GetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < FFactors.size(); ++i) {
    if (i > 0) text += u" AND";
    text += FFactors[i]->GetSqlText();
  }
  return text;
}

void TnxSqlCondTerm::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  for (const auto& factor : FFactors) factor->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------- condition

TnxSqlCondExp::~TnxSqlCondExp() = default;

TnxSqlCondTerm* TnxSqlCondExp::AddTerm(std::unique_ptr<TnxSqlCondTerm> term) {
  FTerms.push_back(std::move(term));
  FConstancyKnown = false;
  ConditionChanged();
  return FTerms.back().get();
}

// The plan goes first because it holds raw pointers to factors that the next line frees.
void TnxSqlCondExp::Clear() noexcept {
  FSharedPlan.reset();
  FTerms.clear();
  FConstancyKnown = false;
  ConditionChanged();
}

// Every level: no factor lies below it.
constexpr int32_t AllLevels = INT32_MIN;

// Writes the condition down as a flat list. A term gives a stamp without a factor that carries its
// factor count in Level, followed by one stamp per factor: A AND B OR C gives the five stamps 2,
// A, B, 1, C.
void TnxSqlCondExp::StampFactors(std::vector<TFactorStamp>& stamps) const {
  stamps.clear();
  for (const auto& term : FTerms) {
    // The term itself stands between its factors, so moved factors count.
    stamps.push_back({nullptr, nullptr, int32_t(term->FFactors.size()), 0, false});
    for (const auto& f : term->FFactors)
      stamps.push_back({f.get(), f->Predicate.get(), f->Level, f->FixedTruth(), f->Negated});
  }
}

// Compares addresses only and never follows a stored pointer, so it can be used even when factors
// of the old plan have been freed.
bool TnxSqlCondExp::StampsMatch(const std::vector<TFactorStamp>& stamps) const noexcept {
  // StampFactors' walk, compared as it goes: nothing is built per row. A
  // term's stamp is the only one without a factor.
  const TFactorStamp* s = stamps.data();
  const TFactorStamp* const end = s + stamps.size();
  for (const auto& term : FTerms) {
    const auto& factors = term->FFactors;
    // A term needs its own stamp and one per factor, so more stamps than factors must remain. This
    // test comes first because it also keeps s from being read past the end.
    if (size_t(end - s) <= factors.size() || s->Factor || s->Level != int32_t(factors.size()))
      return false;
    ++s;
    for (const auto& f : factors) {
      if (s->Factor != f.get() || s->Predicate != f->Predicate.get() || s->Level != f->Level ||
          s->Fixed != f->FixedTruth() || s->Negated != f->Negated)
        return false;
      ++s;
    }
  }
  // Stamps left over mean that terms have been removed from the end.
  return s == end;
}

// Follows the stored factor pointers, so it may run only when the count shows that nothing was
// removed or replaced. The fixed truth is not compared because SetFixed raises the count.
inline bool TnxSqlCondExp::DirectFieldsMatch(const std::vector<TFactorStamp>& stamps) noexcept {
  for (const TFactorStamp& s : stamps) {
    const TnxSqlCondFactor* f = s.Factor;
    if (f->Negated != s.Negated || f->Level != s.Level || f->Predicate.get() != s.Predicate)
      return false;
  }
  return true;
}

inline const TnxSqlCondExp::TSharedPlan& TnxSqlCondExp::SharedPlan() {
  // No change counted since: only a direct write to a shared factor or to
  // one of its copies can have made the plan wrong. A factor tested in its
  // own term reads its fields as they are now.
  const uint64_t changes = gnxSqlConditionChanges.load(std::memory_order_relaxed);
  // The order matters: the count is compared before the stamps are followed. A direct write to a
  // factor's NOT, level or predicate leaves the count unchanged and is caught by the second test.
  if (FSharedPlan && FSharedPlan->Changes == changes &&
      DirectFieldsMatch(FSharedPlan->SharedStamps)) [[likely]]
    return *FSharedPlan;
  return RenewSharedPlan(changes);
}

// Called when the count has moved or a field was written directly. The count covers every
// condition of the process, so this condition's own stamps are compared first; if they match, the
// plan is kept and only its count is brought up to date.
const TnxSqlCondExp::TSharedPlan& TnxSqlCondExp::RenewSharedPlan(uint64_t changes) {
  if (FSharedPlan) {
    if (StampsMatch(FSharedPlan->Stamps)) {
      FSharedPlan->Changes = changes;
      return *FSharedPlan;
    }
  }
  StampFactors(FStampScratch);
  auto plan = std::make_unique<TSharedPlan>();
  plan->Changes = changes;
  plan->Stamps = FStampScratch;
  plan->Own.resize(FTerms.size());
  std::vector<std::vector<bool>> shared(FTerms.size());
  for (size_t t = 0; t < FTerms.size(); ++t) shared[t].assign(FTerms[t]->FFactors.size(), false);
  // Looks for factors of the first term that have an equal in every other term. For A AND B OR A
  // AND C, A is shared and the own lists are {B} and {C}, so evaluation works as A AND (B OR C)
  // and tests A once.
  if (FTerms.size() > 1) {
    for (size_t i = 0; i < FTerms[0]->FFactors.size(); ++i) {
      const TnxSqlCondFactor& first = *FTerms[0]->FFactors[i];
      std::vector<size_t> matches{i};
      for (size_t t = 1; t < FTerms.size(); ++t) {
        const auto& factors = FTerms[t]->FFactors;
        size_t k = 0;
        // Same text, same level and fixed truth: one test answers for all.
        while (k < factors.size() &&
               (shared[t][k] || factors[k]->Level != first.Level ||
                factors[k]->FixedTruth() != first.FixedTruth() || !factors[k]->Equals(&first)))
          ++k;
        if (k == factors.size()) break;
        matches.push_back(k);
      }
      if (matches.size() != FTerms.size()) continue;
      // Marked only after a partner was found in every term, so a failed search leaves no marks. A
      // marked factor cannot serve twice: a factor repeated in the first term needs a partner of
      // its own elsewhere.
      for (size_t t = 0; t < FTerms.size(); ++t) shared[t][matches[t]] = true;
      (first.PrecededOr ? plan->Leading : plan->Trailing).push_back(FTerms[0]->FFactors[i].get());
      plan->Shared = true;
    }
  }
  for (size_t t = 0; t < FTerms.size(); ++t)
    for (size_t k = 0; k < FTerms[t]->FFactors.size(); ++k) {
      TnxSqlCondFactor* f = FTerms[t]->FFactors[k].get();
      // What is not shared stays with its term. Every copy of a shared factor is stamped, not only
      // the one that is tested, because a direct write to any copy would make the sharing wrong.
      if (!shared[t][k]) {
        plan->Own[t].push_back(f);
        continue;
      }
      plan->SharedStamps.push_back(
          {f, f->Predicate.get(), f->Level, f->FixedTruth(), f->Negated});
    }
  FSharedPlan = std::move(plan);
  return *FSharedPlan;
}

namespace {

// The AND of a plan's list from a level on. An empty list, or one whose factors all lie below the
// level, is TRUE.
TnxSqlTruth AndOfFactors(const std::vector<TnxSqlCondFactor*>& factors, int32_t level,
                         TnxSqlContext* context) {
  TnxSqlTruth result = nxSqlTruthTrue;
  for (TnxSqlCondFactor* factor : factors) {
    if (factor->Level < level) continue;
    result = AndTruth(result, factor->GetTruthValue(context));
    if (result == nxSqlTruthFalse) break;
  }
  return result;
}

}  // namespace

// Sends a condition down the shortest path: the cached constant, one factor, one term, or the list
// of terms. The one-factor path must answer just what the term's own loop would.
TnxSqlTruth TnxSqlCondExp::EvaluateTerms(int32_t level, TnxSqlContext* context) {
  if (IsConstant(context)) return FCachedTruth;
  if (FTerms.size() == 1 && FTerms[0]->FFactors.size() == 1) {
    // One predicate, as most conditions are: the term's answer without its
    // loop.
    TnxSqlCondTerm& term = *FTerms[0];
    TnxSqlCondFactor& factor = *term.FFactors[0];
    // A factor below the level counts as passed. The term's fixed truth need not be asked here,
    // since the factor's own answer takes its fixed truth into account.
    if (level != AllLevels)
      return factor.Level < level ? nxSqlTruthTrue : factor.GetTruthValue(context);
    if (term.FFixedTruth != 0) return FixedAnswer(term.FFixedTruth);
    if (term.IsConstant(context)) return term.FCachedTruth;
    return factor.GetTruthValue(context);
  }
  // One term, a conjunction: its own answer, as the list of one term
  // would give it.
  if (FTerms.size() == 1)
    return level == AllLevels ? FTerms[0]->EvaluateTruth(context)
                              : FTerms[0]->EvaluateTruthFromLevel(level, context);
  return EvaluateTermList(level, context);
}

// ORs the terms. A condition without terms is UNKNOWN, whereas a term without factors is TRUE.
TnxSqlTruth TnxSqlCondExp::EvaluateTermList(int32_t level, TnxSqlContext* context) {
  if (FTerms.empty()) return nxSqlTruthUnknown;
  const TSharedPlan* plan = FTerms.size() > 1 ? &SharedPlan() : nullptr;
  if (plan && plan->Shared) {
    // Computes Leading AND (own1 OR own2 ...) AND Trailing, stopping as soon as FALSE is certain.
    // In A OR A AND B the first own list is empty and so TRUE, which leaves A alone to decide.
    TnxSqlTruth result = AndOfFactors(plan->Leading, level, context);
    if (result == nxSqlTruthFalse) return result;
    TnxSqlTruth any = nxSqlTruthFalse;
    for (const auto& own : plan->Own) {
      const TnxSqlTruth truth = AndOfFactors(own, level, context);
      if (truth == nxSqlTruthTrue) {
        any = truth;
        break;
      }
      // UNKNOWN is remembered but the search goes on, because a later term that is TRUE still
      // makes the OR TRUE.
      if (truth == nxSqlTruthUnknown) any = truth;
    }
    result = AndTruth(result, any);
    if (result == nxSqlTruthFalse) return result;
    return AndTruth(result, AndOfFactors(plan->Trailing, level, context));
  }
  TnxSqlTruth result = nxSqlTruthFalse;
  for (const auto& term : FTerms) {
    const TnxSqlTruth truth = level == AllLevels ? term->EvaluateTruth(context)
                                                 : term->EvaluateTruthFromLevel(level, context);
    if (truth == nxSqlTruthTrue) return nxSqlTruthTrue;
    if (truth == nxSqlTruthUnknown) result = nxSqlTruthUnknown;
  }
  return result;
}

// The usual path per row: while the count stands still, a condition of one varying factor goes
// straight to it through FSole. FSole may be nil, which means "evaluate in full", not "not yet
// looked for".
TnxSqlTruth TnxSqlCondExp::EvaluateTruth(TnxSqlContext* context) {
  if (FSoleChanges == gnxSqlConditionChanges.load(std::memory_order_relaxed)) [[likely]]
    return FSole ? FSole->GetTruthValue(context) : EvaluateTerms(AllLevels, context);
  return EvaluateTruthFindingSole(context);
}

TnxSqlTruth TnxSqlCondExp::EvaluateTruthFindingSole(TnxSqlContext* context) {
  // Counted before the evaluation: a change during it asks again.
  const uint64_t changes = gnxSqlConditionChanges.load(std::memory_order_relaxed);
  const TnxSqlTruth truth = EvaluateTerms(AllLevels, context);
  // Asked after the evaluation because that settles the constancy flags SoleFactor needs; before
  // it they may still be unknown and no factor would be found.
  FSole = SoleFactor();
  FSoleChanges = changes;
  return truth;
}

// Answers the factor only when the term is neither fixed nor constant and both constancy answers
// are already known. The pointer is not owned and is good only while the count stays the same.
TnxSqlCondFactor* TnxSqlCondExp::SoleFactor() const noexcept {
  // EvaluateTerms' one-predicate case, past the checks that hold until a
  // change is counted.
  if (!FConstancyKnown || FIsConstant || FTerms.size() != 1) return nullptr;
  const TnxSqlCondTerm& term = *FTerms[0];
  if (term.FFactors.size() != 1 || term.FFixedTruth != 0 || !term.FConstancyKnown ||
      term.FIsConstant)
    return nullptr;
  return term.FFactors[0].get();
}

// Lets a condition of a single varying predicate be described as a stored number test. Anything
// that EvaluateTerms would answer without reaching the predicate gives false.
bool TnxSqlCondExp::GetStoredNumberTest(TnxSqlContext* context, const TnxSqlTableProxy* table,
                                        TnxSqlStoredNumberTest& test) {
  // The one-predicate path of EvaluateTerms at all levels, down to a
  // row-dependent factor.
  if (IsConstant(context) || FTerms.size() != 1 || FTerms[0]->FFactors.size() != 1) return false;
  TnxSqlCondTerm& term = *FTerms[0];
  TnxSqlCondFactor& factor = *term.FFactors[0];
  if (term.FFixedTruth != 0 || term.IsConstant(context)) return false;
  if (factor.FixedTruth() != 0 || factor.IsConstant(context) || !factor.Predicate) return false;
  if (!factor.Predicate->GetStoredNumberTest(context, table, test)) return false;
  // The predicate knows nothing of the NOT around it, so the NOT is handed on separately.
  test.Negated = factor.Negated;
  return true;
}

TnxSqlTruth TnxSqlCondExp::EvaluateTruthFromLevel(int32_t level, TnxSqlContext* context) {
  return EvaluateTerms(level, context);
}

void TnxSqlCondExp::GetValue(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = IsTruthValued(context) ? nxSqlTruthToValue(FCachedTruth) : FCachedValue;
    return;
  }
  if (FTerms.size() == 1) {
    FTerms[0]->GetValue(context, value);
    return;
  }
  value = nxSqlTruthToValue(EvaluateTruth(context));
}

bool TnxSqlCondExp::IsTruthValued(TnxSqlContext* context) {
  return FTerms.size() != 1 || FTerms[0]->IsTruthValued(context);
}

// With several terms GetFieldType answers boolean or raises, so anything but boolean is refused
// here.
void TnxSqlCondExp::CheckResultType(TnxSqlContext* context, TnxFieldType required) {
  if (FTerms.size() == 1) {
    FTerms[0]->CheckResultType(context, required);
    return;
  }
  if (required != GetFieldType(context)) RaiseTypeMismatch("");
}

bool TnxSqlCondExp::RemoveDuplicateTerm() {
  for (size_t i = 0; i < FTerms.size(); ++i) {
    for (size_t k = FTerms.size(); k-- > i + 1;) {
      if (!FTerms[i]->Equals(FTerms[k].get())) continue;
      FTerms.erase(FTerms.begin() + std::ptrdiff_t(k));
      FConstancyKnown = false;
      ConditionChanged();
      return true;
    }
  }
  return false;
}

// Removes duplicates and needless parentheses, lets the terms simplify themselves, multiplies out
// an OR inside an AND, and drops covered terms. The plan goes first, as it points at factors that
// may be freed.
bool TnxSqlCondExp::Simplify() {
  FSharedPlan.reset();
  ConditionChanged();
  // Multiplying out can double the terms with each parenthesis: (A OR B) AND (C OR D) gives four
  // terms. Past the limit the condition is left as it is.
  if (GetTermCount() > MaxSimplifiedTerms) return false;
  if (RemoveDuplicateTerm()) return true;
  FConstancyKnown = false;
  ConditionChanged();
  size_t found = FTerms.size();
  size_t foundFactor = 0;
  std::unique_ptr<TnxSqlCondExp> inner;
  for (size_t t = 0; t < FTerms.size() && !inner; ++t) {
    TnxSqlCondTerm& term = *FTerms[t];
    // The whole term is one parenthesis holding a single conjunction: (A AND B) OR C becomes A AND
    // B OR C.
    if (term.GetFactorCount() == 1 && !term.GetFactor(0)->Negated) {
      TnxSqlCondExp* only = BareParenthesised(term.GetFactor(0)->Predicate.get());
      if (only && only->GetTermCount() == 1) {
        // Its factors move up in place of the parenthesis.
        TnxSqlChildList<TnxSqlCondFactor> moved = std::move(only->FTerms[0]->FFactors);
        for (auto& each : moved) each->Reparent(&term);
        term.FFactors = std::move(moved);
        term.FConstancyKnown = false;
        ConditionChanged();
        return true;
      }
    }
    if (term.Simplify()) return true;
    for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
      TnxSqlCondFactor* factor = term.GetFactor(f);
      if (factor->Negated) continue;
      TnxSqlCondExp* candidate = BareParenthesised(factor->Predicate.get());
      if (!candidate) continue;
      bool costly = false;
      for (const auto& innerTerm : candidate->Terms())
        for (const auto& innerFactor : innerTerm->Factors())
          if (innerFactor->Predicate->IsCostly()) costly = true;
      // A parenthesis is not multiplied out when a predicate directly among its factors reports
      // itself as costly.
      if (costly) continue;
      // A copy is kept because the parenthesis belongs to the term that is replaced below. Setting
      // inner also ends the outer loop, so one parenthesis is handled per call.
      inner = CloneAs(*candidate, this);
      found = t;
      foundFactor = size_t(f);
      break;
    }
  }
  if (inner) {
    // (A OR B) AND D is A AND D OR B AND D.
    TnxSqlCondTerm& term = *FTerms[found];
    for (const auto& innerTerm : inner->Terms()) {
      // X AND (A OR B) AND Y gives the terms A, X, Y and B, X, Y. X stood before the parenthesis
      // and is marked PrecededOr; the shared plan then tests X first, A or B next and Y last, in
      // the order written.
      std::unique_ptr<TnxSqlCondTerm> copy = CloneAs(*innerTerm, this);
      for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
        if (size_t(f) == foundFactor) continue;
        TnxSqlCondFactor* added = copy->AddFactor(CloneAs(*term.GetFactor(f), copy.get()));
        if (size_t(f) < foundFactor) added->PrecededOr = true;
      }
      FTerms.push_back(std::move(copy));
    }
    // The old term goes last because its factors are cloned in the loop above. The new terms were
    // appended behind it, so found still points at it.
    FTerms.erase(FTerms.begin() + std::ptrdiff_t(found));
    return true;
  }
  // Every term was asked above (a second round would cost 2^depth in
  // nested queries), and nothing changed since the duplicates were sought.
  // A OR A AND B is A.
  for (size_t j = 0; j < FTerms.size(); ++j) {
    for (size_t i = 0; i < FTerms.size(); ++i) {
      // Only a longer term can be covered by a shorter one; equal terms were removed as
      // duplicates. For A OR A AND B, every factor of the first is found in the second, so the
      // second goes.
      if (i == j || FTerms[i]->GetFactorCount() <= FTerms[j]->GetFactorCount()) continue;
      bool covered = true;
      for (const auto& needed : FTerms[j]->Factors()) {
        bool has = false;
        for (const auto& factor : FTerms[i]->Factors())
          if (factor->Equals(needed.get())) has = true;
        if (!has) covered = false;
      }
      if (!covered) continue;
      FTerms.erase(FTerms.begin() + std::ptrdiff_t(i));
      return true;
    }
  }
  return false;
}

bool TnxSqlCondExp::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  for (const auto& term : FTerms)
    if (term->DependsOnTable(context, table)) return true;
  return false;
}

bool TnxSqlCondExp::ReferencesTable(std::string_view tableName) {
  for (const auto& term : FTerms)
    if (term->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlCondExp::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  for (const auto& term : FTerms)
    if (term->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlCondExp::DependsOnContext() {
  for (const auto& term : FTerms)
    if (term->DependsOnContext()) return true;
  return false;
}

bool TnxSqlCondExp::IsValidCheckCondition() {
  for (const auto& term : FTerms)
    if (!term->IsValidCheckCondition()) return false;
  return true;
}

bool TnxSqlCondExp::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  for (const auto& term : FTerms)
    if (!term->IsRowIndependent(context, columnsAllowed)) return false;
  return true;
}

bool TnxSqlCondExp::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  // Each term is asked even after one has answered false, so the names are collected from all of
  // them.
  bool all = true;
  for (const auto& term : FTerms)
    if (!term->CollectColumnsOfTable(tableName, names)) all = false;
  return all;
}

void TnxSqlCondExp::ResetBinding() {
  FSharedPlan.reset();
  FConstancyKnown = false;
  ConditionChanged();
  FIsConstant = false;
  for (const auto& term : FTerms) term->ResetBinding();
}

void TnxSqlCondExp::PrepareFilter(TnxSqlContext* context) {
  for (const auto& term : FTerms) term->PrepareFilter(context);
}

void TnxSqlCondExp::AssignLevels(TnxSqlContext* context,
                                 const std::vector<TnxSqlTableProxy*>& tables) {
  for (const auto& term : FTerms) term->AssignLevels(context, tables);
}

const TnxLocaleDescriptor* TnxSqlCondExp::GetLocale(TnxSqlContext* context) {
  return FTerms.size() == 1 ? FTerms[0]->GetLocale(context) : nullptr;
}

std::string TnxSqlCondExp::GetColumnName(bool qualify) {
  return FTerms.size() == 1 ? FTerms[0]->GetColumnName(qualify) : "COND";
}

bool TnxSqlCondExp::UsesOuterReference(TnxSqlContext* context) {
  return FTerms.size() == 1 && FTerms[0]->UsesOuterReference(context);
}

// Looks for an equality between the given column and another column, on either side, and answers
// the other's name without its table. For table t and column id, s.ref = t.id gives ref. The name
// is empty when nothing is found.
bool TnxSqlCondExp::FindColumnEquality(std::string_view tableName,
                                       std::string_view varColumnName,
                                       std::string& otherColumnName) {
  otherColumnName.clear();
  // With OR an equality in one term need not hold for the row, so only a condition of one term is
  // searched.
  if (FTerms.size() != 1) return false;
  for (const auto& factor : FTerms[0]->Factors()) {
    TnxSqlCPSimple* simple = factor->SimplePredicate();
    if (factor->Negated || !simple || simple->Operator != nxSqlRelEqual || simple->Clause ||
        !simple->Right)
      continue;
    std::string lt, lc, rt, rc;
    if (!simple->Left->GetColumnNames(lt, lc) || !simple->Right->GetColumnNames(rt, rc))
      continue;
    if (nxSqlSameName(lt, tableName) && nxSqlSameName(lc, varColumnName)) {
      otherColumnName = rc;
      return true;
    }
    if (nxSqlSameName(rt, tableName) && nxSqlSameName(rc, varColumnName)) {
      otherColumnName = lc;
      return true;
    }
  }
  return false;
}

bool TnxSqlCondExp::FindInSubqueryLink(std::string_view alias, TnxSqlCondFactor*& factor,
                                       TnxSqlInSubqueryLink& link) {
  factor = nullptr;
  link = {};
  if (FTerms.size() != 1) return false;
  for (const auto& candidate : FTerms[0]->Factors()) {
    if (candidate->Negated || !candidate->Predicate->GetInSubqueryLink(alias, link)) continue;
    factor = candidate.get();
    return true;
  }
  // A predicate that answered false may have written into the link, so it is emptied again.
  link = {};
  return false;
}

// Answers the condition's CONTAINS predicate, or nil when there is none. It must stand alone:
// joined by OR or AND with anything else, or under NOT, it raises an exception, so at most one is
// ever found.
TnxSqlCP* TnxSqlCondExp::GetContainsPredicate() {
  TnxSqlCP* found = nullptr;
  for (const auto& term : FTerms) {
    for (const auto& factor : term->Factors()) {
      if (!factor->Predicate->IsContains()) continue;
      if (FTerms.size() > 1)
        throw Exception(
            "Combining separate CONTAINS phrases with OR in a single table expression is not "
            "currently supported");
      if (term->GetFactorCount() > 1)
        throw Exception(
            "Combining separate CONTAINS clauses with AND in a single table expression is not "
            "currently supported");
      // The full-text scan runs the search as written: NOT would be lost.
      if (factor->Negated) throw Exception("CONTAINS cannot be called in this context");
      found = factor->Predicate.get();
    }
  }
  return found;
}

// Answers the expression behind a condition that is nothing but a value, so that it can be read
// without the layers around it. A constant at any layer gives nil, because its value is already
// cached there.
TnxSqlSimpleExpression* TnxSqlCondExp::BareValue(TnxSqlContext* context) {
  if (IsConstant(context) || FTerms.size() != 1) return nullptr;
  TnxSqlCondTerm* term = FTerms[0].get();
  if (term->IsConstant(context) || term->GetFactorCount() != 1) return nullptr;
  TnxSqlCondFactor* factor = term->GetFactor(0);
  if (factor->IsConstant(context) || factor->Negated || !factor->Predicate ||
      !factor->Predicate->IsBareExpression())
    return nullptr;
  TnxSqlCPSimple* simple = factor->SimplePredicate();
  if (!simple || simple->IsConstant(context)) return nullptr;
  return simple->Left.get();
}

// Works as the term's check does, one layer up. A condition without terms counts as constant with
// the truth UNKNOWN.
void TnxSqlCondExp::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  for (const auto& term : FTerms)
    if (!term->IsConstant(context)) return;
  if (IsTruthValued(context)) FCachedTruth = EvaluateTruth(context);
  else GetValue(context, FCachedValue);
  FIsConstant = true;
}

bool TnxSqlCondExp::IsAggregateExpression(bool strict) {
  return FTerms.size() == 1 && FTerms[0]->IsAggregateExpression(strict);
}

int32_t TnxSqlCondExp::GetDecimals(TnxSqlContext* context) {
  return FTerms.size() == 1 ? FTerms[0]->GetDecimals(context) : 0;
}

int32_t TnxSqlCondExp::GetSize(TnxSqlContext* context) {
  return FTerms.size() == 1 ? FTerms[0]->GetSize(context) : 1;
}

// A single term gives its own type, which need not be boolean. With OR every term must be boolean,
// or a type mismatch is raised.
TnxFieldType TnxSqlCondExp::GetFieldType(TnxSqlContext* context) {
  if (FTerms.size() == 1) return FTerms[0]->GetFieldType(context);
  for (const auto& term : FTerms)
    if (term->GetFieldType(context) != nxtBoolean) RaiseTypeMismatch("");
  return nxtBoolean;
}

void TnxSqlCondExp::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCondExp>(source);
  // Cloned before the old terms are dropped, so a failed copy changes nothing. The plan has to go
  // before the terms it points into are replaced.
  TnxSqlChildList<TnxSqlCondTerm> copies;
  for (const auto& term : other.FTerms) copies.push_back(CloneAs(*term, this));
  FSharedPlan.reset();
  FTerms = std::move(copies);
  FConstancyKnown = false;
  ConditionChanged();
}

bool TnxSqlCondExp::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCondExp>(other);
  if (!o || o->FTerms.size() != FTerms.size()) return false;
  for (size_t i = 0; i < FTerms.size(); ++i)
    if (!FTerms[i]->Equals(o->FTerms[i].get())) return false;
  return true;
}

void TnxSqlCondExp::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) AddTerm(reader.ReadNodeOf<TnxSqlCondTerm>(this));
}

void TnxSqlCondExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(int32_t(FTerms.size()));
  for (const auto& term : FTerms) writer.WriteNode(*term);
}

std::u16string TnxSqlCondExp::GetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < FTerms.size(); ++i) {
    if (i > 0) text += u" OR";
    text += FTerms[i]->GetSqlText();
  }
  return text;
}

void TnxSqlCondExp::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                              bool enterQueries) {
  callback(userData, this, data);
  for (const auto& term : FTerms) term->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------- condition as operand

TnxSqlFacCond::~TnxSqlFacCond() = default;

// The known type and constancy came from the old condition, so both are forgotten along with it.
// The new condition should already have this operand as its parent.
TnxSqlCondExp* TnxSqlFacCond::SetCond(std::unique_ptr<TnxSqlCondExp> cond) {
  Cond = std::move(cond);
  FConstancyKnown = false;
  ConditionChanged();
  FTypeKnown = false;
  return Cond.get();
}

// Judges by shape alone and needs no context, unlike BareValue of the condition, which also
// refuses constants.
TnxSqlSimpleExpression* TnxSqlFacCond::BareExpression() const {
  if (!Cond || Cond->GetTermCount() != 1 || Cond->GetTerm(0)->GetFactorCount() != 1)
    return nullptr;
  TnxSqlCondFactor* factor = Cond->GetTerm(0)->GetFactor(0);
  if (factor->Negated || !factor->Predicate || !factor->Predicate->IsBareExpression())
    return nullptr;
  TnxSqlCPSimple* simple = factor->SimplePredicate();
  return simple ? simple->Left.get() : nullptr;
}

// The operand is constant exactly when its condition is; Fold gets that answer and does the rest.
void TnxSqlFacCond::CheckConstant(TnxSqlContext* context) {
  Fold(context, Cond->IsConstant(context));
}

bool TnxSqlFacCond::IsAggregateExpression(bool strict) {
  return Cond->IsAggregateExpression(strict);
}

int32_t TnxSqlFacCond::GetSize(TnxSqlContext* context) { return Cond->GetSize(context); }

int32_t TnxSqlFacCond::GetDecimals(TnxSqlContext* context) { return Cond->GetDecimals(context); }

// Afterwards only methods that test Cond, such as BareExpression and ChildSqlText, may be used
// until a new condition is set; the others go through the pointer unchecked.
void TnxSqlFacCond::ClearChild() { Cond.reset(); }

void TnxSqlFacCond::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  Cond->CheckResultType(context, expected);
}

bool TnxSqlFacCond::Simplify() { return Cond->Simplify(); }

bool TnxSqlFacCond::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  return Cond->CollectColumnsOfTable(tableName, names);
}

bool TnxSqlFacCond::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Cond->DependsOnTable(context, table);
}

const TnxLocaleDescriptor* TnxSqlFacCond::GetLocale(TnxSqlContext* context) {
  return Cond->GetLocale(context);
}

std::string TnxSqlFacCond::GetColumnName(bool qualify) { return Cond->GetColumnName(qualify); }

bool TnxSqlFacCond::HasCorrelatedSubquery(TnxSqlContext* context) {
  return Cond->UsesOuterReference(context);
}

bool TnxSqlFacCond::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Cond->IsRowIndependent(context, columnsAllowed);
}

bool TnxSqlFacCond::ReferencesTable(std::string_view tableName) {
  return Cond->ReferencesTable(tableName);
}

bool TnxSqlFacCond::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Cond->ReferencesColumn(tableName, columnName);
}

bool TnxSqlFacCond::DependsOnContext() { return Cond->DependsOnContext(); }

// The condition below is reset first, then the operand's own state in the base class; leaving out
// either would keep answers from the old binding.
void TnxSqlFacCond::ResetBinding() {
  Cond->ResetBinding();
  TnxSqlFac::ResetBinding();
}

std::u16string TnxSqlFacCond::GetSqlText() const { return TnxSqlFac::GetSqlText(); }

void TnxSqlFacCond::ChildValue(TnxSqlContext* context, Variant& value) {
  Cond->GetValue(context, value);
}

TnxFieldType TnxSqlFacCond::ChildFieldType(TnxSqlContext* context) {
  return Cond->GetFieldType(context);
}

std::u16string TnxSqlFacCond::ChildSqlText() const {
  // The parentheses are always written, because without them an OR inside would bind differently
  // in the text around it.
  return u" (" + (Cond ? Cond->GetSqlText() : u"") + u")";
}

const TnxSqlNode* TnxSqlFacCond::Child() const { return Cond.get(); }

void TnxSqlFacCond::LoadChild(TnxSqlPSMReader& reader) {
  Cond = reader.ReadNodeOf<TnxSqlCondExp>(this);
}

void TnxSqlFacCond::AssignChild(const TnxSqlFac& source) {
  // Unchecked cast: the source has to be a condition operand as well.
  const auto& other = static_cast<const TnxSqlFacCond&>(source);
  Cond = other.Cond ? CloneAs(*other.Cond, this) : nullptr;
}

// --------------------------------------------------------- key relations

TnxSqlKeyRelEntry& TnxSqlKeyRelation::AddEntry() {
  // Entries keep the order in which they are added; the tests below on the last entry and on the
  // leading equalities depend on it.
  FEntries.emplace_back();
  return FEntries.back();
}

TnxSqlKeyRelEntry& TnxSqlKeyRelation::GetEntry(int32_t index) {
  if (index < 0 || index >= GetEntryCount()) throw Exception("Index out of range");
  return FEntries[size_t(index)];
}

const TnxSqlKeyRelEntry& TnxSqlKeyRelation::GetEntry(int32_t index) const {
  if (index < 0 || index >= GetEntryCount()) throw Exception("Index out of range");
  return FEntries[size_t(index)];
}

// IN counts as an equality, since it too ties the column to given values rather than to a range.
// An empty list answers false.
bool TnxSqlKeyRelation::LastEntryIsEquality() const noexcept {
  if (FEntries.empty()) return false;
  const TnxSqlRelOp op = FEntries.back().Operator;
  return op == nxSqlRelEqual || op == nxSqlRelIn;
}

// Closed means that no bound can be added: the column is held by an equality, or its range already
// has a second operator, as in a >= 1 AND a <= 9.
bool TnxSqlKeyRelation::LastEntryIsClosed() const noexcept {
  return LastEntryIsEquality() ||
         (!FEntries.empty() && FEntries.back().SecondOperator != nxSqlRelNone);
}

// Counts up to the first entry that is neither = nor IN. For the operators =, IN, >, = the answer
// is 2; the last equality does not count because a range stands before it.
int32_t TnxSqlKeyRelation::CountLeadingEqualities() const noexcept {
  int32_t count = 0;
  for (const TnxSqlKeyRelEntry& entry : FEntries) {
    if (entry.Operator != nxSqlRelEqual && entry.Operator != nxSqlRelIn) break;
    ++count;
  }
  return count;
}

}  // namespace nx
