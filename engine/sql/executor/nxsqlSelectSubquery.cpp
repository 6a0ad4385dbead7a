// The SELECT as a sub-query: what EXISTS, IN, ANY/ALL, MATCH and the
// scalar sub-query factor ask of it. The questions read the cached result
// (built once per statement run unless the query must be evaluated
// again) and its first visible column; IN and MATCH probe an indexed copy.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllException.h"
#include "nxsqlCP.h"
#include "nxsqlCPIn.h"
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRowRange.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

int32_t VisibleColumnCount(TnxSqlTableProxy& table) {
  int32_t count = 0;
  for (int32_t i = 0; i < table.GetFieldCount(); ++i)
    if (!table.GetField(i).IsHidden()) ++count;
  return count;
}

std::string ValueText(const Variant& value) {
  return value.IsNullOrEmpty() ? std::string("<null>") : value.AsString();
}

// Row value op x as the comparison x op' row value reads it.
bool Holds(TnxSqlRelOp op, const Variant& x, const Variant& rowValue) {
  return nxSqlCompareValues(op, x, rowValue, nullptr, nullptr, false, false, true);
}

}  // namespace

TnxSqlTableProxy* TnxSqlSELECT::SubqueryRows(TnxSqlContext* context, bool limited,
                                            int32_t& column) {
  EnsureBound(context);
  if (!GetIntoTableName().empty()) throw Exception("\"INTO\" cannot be used in this context");
  TnxSqlTableProxy* result = EnsureResult(context, true, limited);
  // A probe of the indexed copy may have left a range on it.
  if (FResultProbed) result->ResetRange();
  column = -1;
  for (int32_t i = 0; i < result->GetFieldCount() && column < 0; ++i)
    if (!result->GetField(i).IsHidden()) column = i;
  if (column < 0) throw Exception("Query has no result columns.");
  return result;
}

namespace {

// 0 other, 1 number, 2 text: a key of one kind finds values of that kind.
int SubqueryValueKind(const Variant& value) {
  if (value.IsNumeric()) return 1;
  if (value.IsString()) return 2;
  return 0;
}

int SubqueryFieldKind(TnxFieldType type) {
  switch (type) {
    case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16: case nxtInt32:
    case nxtInt64: case nxtAutoInc: case nxtSingle: case nxtDouble: case nxtExtended:
    case nxtCurrency: case nxtBCD: case nxtFmtBCD:
      return 1;
    case nxtChar: case nxtWideChar: case nxtShortString: case nxtNullString: case nxtWideString:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

bool TnxSqlSELECT::ProbeResult(const Variant& value, int32_t column, bool countAll,
                               int32_t& count) {
  count = 0;
  if (!FResultProbed || column != 0) return false;
  TnxSqlFieldProxy& field = FResult->GetField(column);
  const int kind = SubqueryFieldKind(field.FieldType());
  if (kind == 0 || kind != SubqueryValueKind(value)) return false;
  // Whole numbers on both sides compare as integers: no key, no range.
  if (nxSqlIsIntegerType(field.FieldType()) && value.IsOrdinal() &&
      value.VarType() != varUInt64) {
    if (!FProbeNumbersRead) {
      FProbeNumbers.clear();
      FResult->ResetRange();
      Variant rowValue;
      for (bool more = FResult->First(); more; more = FResult->Next()) {
        field.GetValue(nullptr, rowValue);
        if (!rowValue.IsNullOrEmpty()) FProbeNumbers.push_back(rowValue.AsInt64());
      }
      std::sort(FProbeNumbers.begin(), FProbeNumbers.end());
      FProbeNumbersRead = true;
    }
    const auto [from, to] =
        std::equal_range(FProbeNumbers.begin(), FProbeNumbers.end(), value.AsInt64());
    count = countAll ? int32_t(to - from) : from != to ? 1 : 0;
    return true;
  }
  // The key holds the value converted to the column's type, and text keys
  // may ignore case: the rows in the key's range are compared exactly.
  FResult->FindKey(value);
  Variant rowValue;
  for (bool more = FResult->First(); more; more = FResult->Next()) {
    field.GetValue(nullptr, rowValue);
    if (nxSqlCompareValues(nxSqlRelEqual, value, rowValue, nullptr, nullptr, false, false,
                           true) &&
        (++count, !countAll))
      break;
  }
  FResult->ResetRange();
  return true;
}

TnxSqlFieldProxy* TnxSqlSELECT::GetResultFieldForColumn(TnxSqlContext* context,
                                                        const TnxSqlFieldProxy* field) {
  if (!field) return nullptr;
  // The result an enclosing query already reads, else one without rows.
  TnxSqlTableProxy* const result = FResult ? FResult.get() : OpenAsTable(context, false);
  TnxSqlUseBracket use(*this);
  const int32_t count = std::min(Columns().GetCount(), result->GetFieldCount());
  for (int32_t i = 0; i < count; ++i) {
    auto* expression = nxSqlAsSimpleExpression(Columns().GetItem(i).Node());
    TnxSqlFieldProxy* source = nullptr;
    if (expression && expression->IsPlainColumn(context, source) && source == field)
      return &result->GetField(i);
  }
  return nullptr;
}

void TnxSqlSELECT::OpenAsSubquery(TnxSqlContext* context, bool multiColumn) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  if (!multiColumn && FSelectionList && FSelectionList->GetCount() != 1)
    RaiseStatementError("Single-column sub-query expected");
}

TnxFieldType TnxSqlSELECT::GetResultFieldType(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  return GetFieldType(context);
}

const TnxLocaleDescriptor* TnxSqlSELECT::GetResultLocale(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  if (Columns().GetCount() == 0) return nullptr;
  auto* expression = nxSqlAsSimpleExpression(Columns().GetItem(0).Node());
  return expression ? expression->GetLocale(context) : nullptr;
}

bool TnxSqlSELECT::IsCorrelated(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  return FCorrelated;
}

bool TnxSqlSELECT::EvaluateExists(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  return SubqueryRows(context, true, column)->First();
}

void TnxSqlSELECT::GetScalarValue(TnxSqlContext* context, Variant& value) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  TnxSqlTableProxy* result = SubqueryRows(context, true, column);
  if (!result->First()) {
    value = Variant::Null();
    return;
  }
  TnxSqlFieldProxy& field = result->GetField(column);
  field.GetValue(nullptr, value);
  if (result->Next()) {
    Variant second;
    field.GetValue(nullptr, second);
    throw Exception("Scalar sub-query expected:\"" + WideToAnsi(GetSqlText()) +
                    "\". First two row values in sub-query result were: (" + ValueText(value) +
                    "),(" + ValueText(second) + ")");
  }
  if (VisibleColumnCount(*result) > 1)
    throw Exception("Single-value query expected:\"" + WideToAnsi(GetSqlText()) + "\"");
}

// ALL: false as soon as some row fails, else NULL when some value was
// NULL, else true. ANY: true as soon as some row holds, else NULL when
// some value was NULL, else false. The order of the rows does not change
// the answer.
void TnxSqlSELECT::EvaluateAll(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                               const Variant& value) {
  result = EvaluateQuantified(context, op, value, false);
}

void TnxSqlSELECT::EvaluateAny(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                               const Variant& value) {
  result = EvaluateQuantified(context, op, value, true);
}

Variant TnxSqlSELECT::EvaluateQuantified(TnxSqlContext* context, TnxSqlRelOp op,
                                         const Variant& value, bool any) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  TnxSqlTableProxy* rows = SubqueryRows(context, false, column);
  bool sawNull = false;
  Variant rowValue;
  for (bool more = rows->First(); more; more = rows->Next()) {
    rows->GetField(column).GetValue(nullptr, rowValue);
    if (rowValue.IsNullOrEmpty()) sawNull = true;
    else if (Holds(op, value, rowValue) == any) return Variant(any);
  }
  return sawNull ? Variant::Null() : Variant(!any);
}

bool TnxSqlSELECT::EvaluateInInteger(TnxSqlContext* context, int64_t value, TnxSqlTruth& truth) {
  if (FResult && FResultExecuted && FResultRun == context->Run()) return false;
  // Asked per outer row: a run that found no search, or made its last,
  // answers at once.
  if (FKeyProbeRun == context->Run() && (!FKeyProbeTable || FKeyProbes >= kKeyProbesPerRun))
    return false;
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  return (!FSelectionList || FSelectionList->GetCount() == 1) &&
         ProbeKeyIn(context, value, truth);
}

TnxSqlTruth TnxSqlSELECT::EvaluateIn(TnxSqlContext* context, const Variant& value, bool trim) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  if (FSelectionList && FSelectionList->GetCount() != 1)
    throw Exception("Error in IN clause: Single-column query expected");
  if (value.IsNullOrEmpty()) return nxSqlTruthUnknown;
  // A result this run built answers; else, for a few values, the index.
  if (!(FResult && FResultExecuted && FResultRun == context->Run()))
    if (TnxSqlTruth truth = nxSqlTruthUnknown; ProbeKeyIn(context, value, truth)) return truth;
  int32_t column = 0;
  TnxSqlTableProxy* rows = SubqueryRows(context, false, column);
  if (VisibleColumnCount(*rows) != 1)
    throw Exception("Error in IN clause: Single-column query expected");
  TnxSqlFieldProxy& field = rows->GetField(column);
  const bool trimRows = trim || InRowsLoseTrailingBlanks(field);
  if (int32_t found = 0; !trimRows && ProbeResult(value, column, false, found))
    return found > 0 ? nxSqlTruthTrue : FResultHasNull ? nxSqlTruthUnknown : nxSqlTruthFalse;
  bool sawNull = false;
  Variant rowValue;
  for (bool more = rows->First(); more; more = rows->Next()) {
    field.GetValue(nullptr, rowValue);
    if (rowValue.IsNullOrEmpty()) {
      sawNull = true;
      continue;
    }
    if (nxSqlCompareValues(nxSqlRelEqual, value, rowValue, nullptr, nullptr, trim, trimRows,
                           true))
      return nxSqlTruthTrue;
  }
  return sawNull ? nxSqlTruthUnknown : nxSqlTruthFalse;
}

bool TnxSqlSELECT::InRowsLoseTrailingBlanks(const TnxSqlFieldProxy& field) {
  return field.FieldType() == nxtNullString && field.GetDecimals() != 0;
}

bool TnxSqlSELECT::MatchValue(TnxSqlContext* context, const Variant& value, bool unique) {
  TnxSqlUseBracket use(*this);
  if (value.IsNullOrEmpty()) return true;
  int32_t column = 0;
  TnxSqlTableProxy* rows = SubqueryRows(context, false, column);
  int32_t matches = 0;
  if (!ProbeResult(value, column, true, matches)) {
    Variant rowValue;
    for (bool more = rows->First(); more; more = rows->Next()) {
      rows->GetField(column).GetValue(nullptr, rowValue);
      if (nxSqlCompareValues(nxSqlRelEqual, value, rowValue, nullptr, nullptr, false, false,
                             true))
        ++matches;
    }
  }
  return unique ? matches == 1 : matches > 0;
}

// UNIQUE: no two rows without NULL are equal.
bool TnxSqlSELECT::EvaluateUnique(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  return !SubqueryRows(context, false, column)->HasDuplicateRows(true);
}

}  // namespace nx

// ------------------------------------------------------------ rewrites

namespace nx {

namespace {

std::string SubqueryRewriteRefName(const TnxSqlTableRef& ref) {
  const std::string alias = ref.GetAlias();
  return alias.empty() ? ref.GetTableName() : alias;
}

// Every OR term of Where holds a comparison that no NULL of the table's
// columns passes.
bool SubqueryRewriteRejectsNulls(TnxSqlCondExp* where, std::string_view name) {
  if (!where || where->GetTermCount() == 0 || name.empty()) return false;
  for (int32_t t = 0; t < where->GetTermCount(); ++t) {
    TnxSqlCondTerm* const term = where->GetTerm(t);
    bool rejects = false;
    for (int32_t f = 0; f < term->GetFactorCount() && !rejects; ++f)
      rejects = term->GetFactor(f)->RejectsNullsOf(name);
    if (!rejects) return false;
  }
  return true;
}

// The null-supplying side is read as the WHERE names it: a join merging
// columns (NATURAL, USING) could hand the preserved side's value to such
// a name, so it keeps its outer join.
std::string SubqueryRewriteSideName(const TnxSqlJoinTableExp& join, const TnxSqlTableRef* side) {
  if (!side || join.Natural || join.UsingList()) return "";
  return SubqueryRewriteRefName(*side);
}

// A query that reads one table and only takes its rows whole: the sub-query
// an IN or EXISTS can be turned into a join or an IN over.
bool SubqueryRewriteBareQuery(const TnxSqlSELECT& query) {
  const TnxSqlTableRefList* from = query.GetTableRefList();
  if (!from || from->GetCount() != 1 || !from->GetTableRef(0)->IsNamedTable()) return false;
  if (query.GetGroupBy() || query.GetHaving() || query.GetTopCount() != -1 ||
      query.GetTopStart() != -1 || !query.GetIntoTableName().empty())
    return false;
  const TnxSqlSelectionList* list = query.GetSelectionList();
  for (int32_t i = 0; list && i < list->GetCount(); ++i)
    if (TnxSqlSimpleExpression* e = list->GetSelection(i)->GetExpression();
        e && e->ContainsAggregate(false))
      return false;
  return true;
}

// A new SELECT over the table (a copy of From) that gives one column of
// its rows (all of them, as *, when Column is empty).
std::unique_ptr<TnxSqlSELECT> SubqueryRewriteColumnQuery(TnxSqlNode* parent,
                                                         const TnxSqlTableRef& from,
                                                         std::string_view qualifier,
                                                         std::string_view column,
                                                         TnxSqlDatabaseProxy* proxy) {
  auto query = std::make_unique<TnxSqlSELECT>(parent);
  auto list = std::make_unique<TnxSqlSelectionList>(query.get());
  auto item = std::make_unique<TnxSqlSelection>(list.get());
  item->SetExpression(nxSqlColumnExpression(item.get(), qualifier, column));
  list->Add(std::move(item));
  query->SetSelectionList(std::move(list));
  TnxSqlTableRefList* const refs = query->GetTableRefList();
  refs->Add(from.Clone(refs));
  if (proxy) query->SetDatabaseProxy(proxy);
  return query;
}

// The distinct values of one column of the table.
std::unique_ptr<TnxSqlSELECT> SubqueryRewriteDistinctColumn(TnxSqlNode* parent,
                                                            const TnxSqlTableRef& from,
                                                            std::string_view qualifier,
                                                            std::string_view column,
                                                            TnxSqlDatabaseProxy* proxy) {
  std::unique_ptr<TnxSqlSELECT> query =
      SubqueryRewriteColumnQuery(parent, from, qualifier, column, proxy);
  query->SetDistinct(true);
  query->SetDistinctByWeakIndex(true);
  return query;
}

// Makes Ref a derived table whose query Make builds under the node that
// holds it.
template <class TMake>
void SubqueryRewriteDerive(TnxSqlTableRef& ref, TnxSqlDatabaseProxy* proxy, TMake make) {
  auto exp = std::make_unique<TnxSqlTableExp>(&ref);
  auto nonJoin = std::make_unique<TnxSqlNonJoinTableExp>(exp.get());
  auto nonJoinTerm = std::make_unique<TnxSqlNonJoinTableTerm>(nonJoin.get());
  auto primary = std::make_unique<TnxSqlNonJoinTablePrimary>(nonJoinTerm.get());
  primary->SetSelect(make(primary.get()));
  nonJoinTerm->SetPrimary(std::move(primary));
  nonJoin->SetTerm(std::move(nonJoinTerm));
  exp->SetNonJoin(std::move(nonJoin));
  if (proxy) exp->SetDatabaseProxy(proxy);
  ref.SetTableExp(std::move(exp));
}

// SELECT * FROM the table (a copy of From) under the name Name.
std::unique_ptr<TnxSqlSELECT> SubqueryRewriteWholeTable(TnxSqlNode* parent,
                                                        const TnxSqlTableRef& from,
                                                        std::string_view name,
                                                        TnxSqlDatabaseProxy* proxy) {
  std::unique_ptr<TnxSqlSELECT> query = SubqueryRewriteColumnQuery(parent, from, "", "", proxy);
  query->GetTableRefList()->GetTableRef(0)->SetAlias(name);
  return query;
}

// A plain "=" between two lone columns of which exactly one carries the
// qualifier Name.
bool SubqueryRewriteLinksName(const TnxSqlCondFactor& factor, std::string_view name) {
  auto* equality = dynamic_cast<TnxSqlCPSimple*>(factor.Predicate.get());
  if (!equality || equality->Operator != nxSqlRelEqual || equality->Clause || !equality->Left ||
      !equality->Right)
    return false;
  std::string lq, lc, rq, rc;
  if (!equality->Left->GetColumnNames(lq, lc) || !equality->Right->GetColumnNames(rq, rc) ||
      lc.empty() || rc.empty())
    return false;
  return nxSqlSameName(lq, name) != nxSqlSameName(rq, name);
}

// Left = Right over two lone columns, made under its factor.
std::unique_ptr<TnxSqlCPSimple> SubqueryRewriteEquality(TnxSqlCondFactor* factor,
                                                        std::string_view leftQualifier,
                                                        std::string_view leftColumn,
                                                        std::string_view rightQualifier,
                                                        std::string_view rightColumn) {
  auto comparison = std::make_unique<TnxSqlCPSimple>(factor);
  comparison->Operator = nxSqlRelEqual;
  comparison->SetLeft(nxSqlColumnExpression(comparison.get(), leftQualifier, leftColumn));
  comparison->SetRight(nxSqlColumnExpression(comparison.get(), rightQualifier, rightColumn));
  return comparison;
}

struct TSubqueryRewriteNameScan {
  TnxSqlNode* Skip;
  std::string Name;
  bool Found = false;
};

bool SubqueryRewriteUnder(TnxSqlNode* node, const TnxSqlNode* ancestor) {
  for (; node; node = node->Parent())
    if (node == ancestor) return true;
  return false;
}

void SubqueryRewriteScanName(void* userData, TnxSqlNode* node, void*) {
  auto& scan = *static_cast<TSubqueryRewriteNameScan*>(userData);
  auto* ref = node->AsFieldRef();
  if (!ref || scan.Found || !ref->GetTableName().empty() ||
      !nxSqlSameName(ref->GetFieldName(), scan.Name) || SubqueryRewriteUnder(node, scan.Skip))
    return;
  scan.Found = true;
}

}  // namespace

// A LEFT or RIGHT join whose null-supplying rows the WHERE refuses anyway
// is an inner join; a FULL join loses the side whose missing rows it
// refuses.
bool TnxSqlSELECT::ReduceOuterJoins() {
  if (!FWhere) return false;
  for (int32_t i = 0; i < FTableRefList->GetCount(); ++i) {
    TnxSqlTableRef& item = *FTableRefList->GetTableRef(i);
    // Behind an alias the join's tables are out of the WHERE's sight.
    if (!item.GetAlias().empty()) continue;
    TnxSqlJoinTableExp* join = nullptr;
    if (item.GetDerivedOuterJoin(join)) {
      const TnxSqlTableRef* side =
          join->Kind == nxSqlJoinLeftOuter ? join->RightTableRef() : join->LeftTableRef();
      if (SubqueryRewriteRejectsNulls(FWhere.get(), SubqueryRewriteSideName(*join, side))) {
        join->Kind = nxSqlJoinInner;
        return true;
      }
    } else if (item.GetDerivedFullJoin(join)) {
      if (SubqueryRewriteRejectsNulls(FWhere.get(),
                                      SubqueryRewriteSideName(*join, join->LeftTableRef()))) {
        join->Kind = nxSqlJoinLeftOuter;
        return true;
      }
      if (SubqueryRewriteRejectsNulls(FWhere.get(),
                                      SubqueryRewriteSideName(*join, join->RightTableRef()))) {
        join->Kind = nxSqlJoinRightOuter;
        return true;
      }
    }
  }
  return false;
}

// x IN (SELECT u.c FROM u) in a query over one aliased table whose result
// columns are all that table's: a join with the distinct values of u.c.
// Each row meets at most one equal value, so no row is repeated; a NULL x
// or c fails "=" as it leaves IN unknown, which the AND-only WHERE
// refuses alike.
bool TnxSqlSELECT::FlattenInSubquery() {
  if (!FWhere || FWhere->GetTermCount() != 1 || FTableRefList->GetCount() != 1 ||
      !FSelectionList || FSelectionList->GetCount() == 0)
    return false;
  TnxSqlTableRef& item = *FTableRefList->GetTableRef(0);
  const std::string alias = item.GetAlias();
  if (alias.empty()) return false;
  const std::string prefix = alias + ".";
  for (int32_t i = 0; i < FSelectionList->GetCount(); ++i) {
    const std::string text = std::string(Trim(WideToAnsi(FSelectionList->GetSelection(i)->GetSqlText())));
    if (text.size() < prefix.size() || !nxSqlSameName(text.substr(0, prefix.size()), prefix))
      return false;
  }
  TnxSqlCondTerm* const term = FWhere->GetTerm(0);
  for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
    TnxSqlCondFactor* const factor = term->GetFactor(f);
    auto* in = dynamic_cast<TnxSqlCPIn*>(factor->Predicate.get());
    auto* operand = in ? dynamic_cast<TnxSqlInSub*>(in->Operand.get()) : nullptr;
    // NOT IN holds only when every value differs: no join gives that.
    if (factor->Negated || !operand || operand->Negated || !in->Tested) continue;
    auto* subquery = dynamic_cast<TnxSqlSELECT*>(operand->Subquery.get());
    std::string outerQualifier, outerColumn;
    if (!subquery || !in->Tested->GetColumnNames(outerQualifier, outerColumn)) continue;
    // Unqualified inside a nested query, the column may be an outer one.
    if (outerQualifier.empty() ? IsNestedInStatement() : !nxSqlSameName(outerQualifier, alias))
      continue;
    if (!SubqueryRewriteBareQuery(*subquery) || subquery->GetWhere() ||
        !subquery->GetSelectionList() || subquery->GetSelectionList()->GetCount() != 1)
      continue;
    TnxSqlSelection& selected = *subquery->GetSelectionList()->GetSelection(0);
    std::string innerQualifier, innerColumn;
    if (selected.IsStar() || !selected.GetExpression() ||
        !selected.GetExpression()->GetColumnNames(innerQualifier, innerColumn) ||
        innerColumn.empty())
      continue;
    // Unqualified, the column may be the outer row's (the table need not
    // have it), which no join can stand for; before binding only the
    // qualifier tells.
    const TnxSqlTableRef& inner = *subquery->GetTableRefList()->GetTableRef(0);
    if (!nxSqlSameName(innerQualifier, SubqueryRewriteRefName(inner))) continue;
    // The new table's column must not capture a name this query leaves
    // unqualified.
    TSubqueryRewriteNameScan scan{factor, innerColumn};
    EnumNodes(&SubqueryRewriteScanName, &scan, nullptr, true);
    if (scan.Found) continue;

    const std::string flattened =
        "flattened_in_table_" + std::to_string(FTableRefList->GetCount());
    auto ref = std::make_unique<TnxSqlTableRef>(FTableRefList.get());
    ref->SetAlias(flattened);
    SubqueryRewriteDerive(*ref, DatabaseProxy(), [&](TnxSqlNode* parent) {
      return SubqueryRewriteDistinctColumn(parent, inner, innerQualifier, innerColumn,
                                           DatabaseProxy());
    });
    FTableRefList->Add(std::move(ref));
    // The IN predicate (and its sub-query) goes with the replacement.
    factor->SetPredicate(
        SubqueryRewriteEquality(factor, flattened, innerColumn, alias, outerColumn));
    return true;
  }
  return false;
}

// EXISTS (SELECT ... FROM u WHERE u.k = t.c) in a query over the one table
// t: t.c IN (SELECT DISTINCT u.k FROM u). A NULL t.c finds no row either
// way (and the AND-only WHERE refuses unknown as it refuses false).
bool TnxSqlSELECT::ExistsToIn() {
  if (!FWhere || FWhere->GetTermCount() != 1 || FTableRefList->GetCount() != 1) return false;
  const TnxSqlTableRef& outerTable = *FTableRefList->GetTableRef(0);
  if (!outerTable.IsNamedTable()) return false;
  const std::string outerName = SubqueryRewriteRefName(outerTable);
  TnxSqlCondTerm* const term = FWhere->GetTerm(0);
  for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
    TnxSqlCondFactor* const factor = term->GetFactor(f);
    TnxSqlCPExists* exists = factor->Predicate ? factor->Predicate->AsExists() : nullptr;
    TnxSqlSELECT* subquery = exists && exists->Subquery ? exists->Subquery->AsSelect() : nullptr;
    if (factor->Negated || !subquery || !SubqueryRewriteBareQuery(*subquery)) continue;
    const TnxSqlTableRef& inner = *subquery->GetTableRefList()->GetTableRef(0);
    TnxSqlCondExp* const where = subquery->GetWhere();
    if (!inner.GetDatabaseName().empty() || !where || where->GetTermCount() != 1 ||
        where->GetTerm(0)->GetFactorCount() != 1)
      continue;
    TnxSqlCondFactor* const link = where->GetTerm(0)->GetFactor(0);
    auto* equality = dynamic_cast<TnxSqlCPSimple*>(link->Predicate.get());
    if (link->Negated || !equality || equality->Operator != nxSqlRelEqual || equality->Clause ||
        !equality->Left || !equality->Right)
      continue;
    const std::string innerName = SubqueryRewriteRefName(inner);
    if (nxSqlSameName(innerName, outerName)) continue;
    std::string lq, lc, rq, rc;
    if (!equality->Left->GetColumnNames(lq, lc) || !equality->Right->GetColumnNames(rq, rc))
      continue;
    std::string innerColumn, outerColumn;
    if (nxSqlSameName(lq, innerName) && nxSqlSameName(rq, outerName)) {
      innerColumn = lc;
      outerColumn = rc;
    } else if (nxSqlSameName(rq, innerName) && nxSqlSameName(lq, outerName)) {
      innerColumn = rc;
      outerColumn = lc;
    } else {
      continue;
    }
    auto replacement = std::make_unique<TnxSqlCondFactor>(term);
    auto in = std::make_unique<TnxSqlCPIn>(replacement.get());
    in->SetTested(nxSqlColumnExpression(in.get(), outerName, outerColumn));
    auto operand = std::make_unique<TnxSqlInSub>(in.get());
    std::unique_ptr<TnxSqlSELECT> values =
        SubqueryRewriteDistinctColumn(operand.get(), inner, innerName, innerColumn,
                                      DatabaseProxy());
    operand->SetSubquery(std::move(values));
    in->SetOperand(std::move(operand));
    replacement->SetPredicate(std::move(in));
    // The EXISTS factor, its query with it, is dropped here and now.
    term->RemoveFactor(factor);
    term->AddFactor(std::move(replacement));
    return true;
  }
  return false;
}

// A nested query over the table its enclosing query reads, linked to it by
// an equality: its table becomes «(SELECT * FROM t AS n) AS n», a name
// scope of its own, so that only the name n reaches the table inside and
// t names the enclosing query's. The columns are the table's, each under
// the name it had, so every reference the query makes finds the same
// value.
bool TnxSqlSELECT::DeriveCorrelatedTable() {
  if (!FWhere || FWhere->GetTermCount() != 1 || FTableRefList->GetCount() != 1 ||
      !IsNestedInStatement() || dynamic_cast<TnxSqlCPExists*>(Parent()))
    return false;
  TnxSqlTableRef& item = *FTableRefList->GetTableRef(0);
  // A column list renames the columns; a view is the view's own query.
  if (!item.IsNamedTable() || !item.GetDatabaseName().empty() || item.GetColumnList() ||
      item.IsView())
    return false;
  const std::string table = item.GetTableName();
  TnxSqlCondTerm* const term = FWhere->GetTerm(0);
  bool linked = false;
  for (int32_t f = 0; f < term->GetFactorCount() && !linked; ++f)
    linked = SubqueryRewriteLinksName(*term->GetFactor(f), table);
  if (!linked) return false;
  const std::string name = SubqueryRewriteRefName(item);
  SubqueryRewriteDerive(item, DatabaseProxy(), [&](TnxSqlNode* parent) {
    return SubqueryRewriteWholeTable(parent, item, name, DatabaseProxy());
  });
  item.SetAlias(name);
  item.SetTableName("");
  return true;
}

// ------------------------------------------------------- IN by key search

TnxSqlTableProxy* TnxSqlSELECT::KeyProbeTable(TnxSqlContext* context) {
  if (FKeyProbeRun == context->Run()) return FKeyProbeTable;
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  FKeyProbeRun = context->Run();
  FKeyProbeTable = nullptr;
  FKeyProbes = 0;
  FKeyProbeNull = -1;
  FKeyProbeIndex.clear();
  // Evaluated again within the run (a loop's body may change its table):
  // the NULL found once would not hold.
  if (FWhere || !SubqueryRewriteBareQuery(*this) || MustReEvaluate(context) ||
      !FSelectionList || FSelectionList->GetCount() != 1 || FTableList.GetCount() != 1 ||
      FTableRefList->GetTableRef(0)->IsView())
    return nullptr;
  TnxSqlTableProxy* const table = FTableList.GetItem(0).TableProxy();
  auto* expression = FSelectionList->GetSelection(0)->GetExpression();
  TnxSqlFieldProxy* column = nullptr;
  if (!table || typeid(*table) != typeid(TnxSqlTableProxy) || !expression ||
      !expression->IsPlainColumn(context, column) || !column || &column->OwnerTable() != table ||
      column->FieldType() != column->RealType() || !nxSqlIsIntegerType(column->RealType()))
    return nullptr;
  TnxSqlStringArray names;
  if (table->GetIndicesForField(*column, false, true, false, names) == 0) return nullptr;
  FKeyProbeIndex = names[0];
  FKeyProbeColumn = column;
  FKeyProbeTable = table;
  return table;
}

namespace {

bool StopAtFirstRow(TnxSqlTableProxy&, void* found) {
  *static_cast<bool*>(found) = true;
  return false;
}

}  // namespace

bool TnxSqlSELECT::ProbeKeyIn(TnxSqlContext* context, const Variant& value, TnxSqlTruth& truth) {
  if (!value.IsOrdinal() || value.VarType() == varUInt64) return false;
  return ProbeKeyIn(context, value.AsInt64(), truth);
}

bool TnxSqlSELECT::ProbeKeyIn(TnxSqlContext* context, int64_t value, TnxSqlTruth& truth) {
  TnxSqlTableProxy* const table = KeyProbeTable(context);
  // Past that many values the result, built once, answers each for less.
  if (!table || FKeyProbes >= kKeyProbesPerRun) return false;
  // The caller's bracket holds the query in use.
  int64_t low = 0, high = 0;
  if (!nxSqlIntegerTypeRange(FKeyProbeColumn->FieldType(), low, high)) return false;
  table->SetActiveIndex(FKeyProbeIndex);
  bool found = false;
  // A value the column's type cannot hold is in no row.
  if (value >= low && value <= high) {
    uint8_t image[sizeof value];
    std::memcpy(image, &value, sizeof value);
    static_assert(std::endian::native == std::endian::little);
    const uint8_t* const images[1] = {image};
    // The index alone tells, where no filter asks for the rows.
    if (!table->HoldsEqualImages(images, found) &&
        !table->ScanEqualImages(images, &found, false, &StopAtFirstRow)) {
      // No key from the bytes on this index: the result answers this run.
      FKeyProbeTable = nullptr;
      return false;
    }
    // The search leaves its key's range: a result built later reads all.
    table->ResetRange();
  }
  ++FKeyProbes;
  if (!found && FKeyProbeNull < 0) {
    // Not found, the answer is unknown when the column holds a NULL.
    table->FindKey(Variant::Null());
    FKeyProbeNull = table->First() ? 1 : 0;
    table->ResetRange();
  }
  truth = found ? nxSqlTruthTrue : FKeyProbeNull > 0 ? nxSqlTruthUnknown : nxSqlTruthFalse;
  return true;
}

}  // namespace nx
