// Aggregates without GROUP BY: the COUNT(*) shortcut over one table, and
// the aggregates computed while the row builder runs. Either way one row
// results (none when HAVING is not true).
#include <memory>
#include <string>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllException.h"
#include "nxsqlAggregate.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

// The aggregates of the select list and HAVING that belong to this query
// (not those of a nested query).
struct TCollectData {
  TnxSqlSELECT* Select;
  TnxSqlAggregateList* List;
};

void CollectAggregate(void* userData, TnxSqlNode* node, void*) {
  auto* data = static_cast<TCollectData*>(userData);
  if (auto* aggregate = dynamic_cast<TnxSqlAggregate*>(node);
      aggregate && node->GetOwnerSelect() == data->Select)
    data->List->Add(aggregate);
}

// Frees the accumulators on every way out.
class TCountersGuard {
public:
  explicit TCountersGuard(TnxSqlAggregateList& list) : FList(list) {}
  ~TCountersGuard() { FList.ReleaseCounters(); }
  TCountersGuard(const TCountersGuard&) = delete;
  TCountersGuard& operator=(const TCountersGuard&) = delete;

private:
  TnxSqlAggregateList& FList;
};

// Sets the flag and never clears it, so the caller has to start it at false, as HasAggregate does.
void FindAggregate(void* userData, TnxSqlNode* node, void*) {
  if (dynamic_cast<TnxSqlAggregate*>(node)) *static_cast<bool*>(userData) = true;
}

bool HasAggregate(TnxSqlSimpleExpression& expression) {
  bool found = false;
  expression.EnumNodes(&FindAggregate, &found, nullptr, false);
  return found;
}

struct TOwnColumnData {
  TnxSqlContext* Context;
  bool Found;
};

void FindOwnColumn(void* userData, TnxSqlNode* node, void*) {
  auto* data = static_cast<TOwnColumnData*>(userData);
  auto* column = dynamic_cast<TnxSqlFacColumn*>(node);
  // Starts as null and must come back set: a column factor that resolves to no field does not
  // count as a column of this query.
  TnxSqlFieldProxy* field = nullptr;
  if (column && column->IsPlainColumn(data->Context, field) && field &&
      !column->IsOuterReference(data->Context))
    data->Found = true;
}

// A column of this query's tables (not an outer one, not a variable).
bool HasOwnColumn(TnxSqlSimpleExpression& expression, TnxSqlContext* context) {
  TOwnColumnData data{context, false};
  expression.EnumNodes(&FindOwnColumn, &data, nullptr, false);
  return data.Found;
}

// userData must point to exactly the pair type that nxSqlBuildScalarAggregateResult passes to
// BuildRows, since the cast is unchecked. Each row the builder delivers is added to the aggregates
// and none is stored.
bool AccumulateCallback(TnxSqlRowBuilder&, void* userData) {
  auto* data = static_cast<std::pair<TnxSqlAggregateList*, TnxSqlContext*>*>(userData);
  data->first->AccumulateRow(data->second);
  return true;
}

// The select list is a lone COUNT(*).
bool IsLoneCountAll(TnxSqlSELECT& select) {
  // Each test rules out a form the table's row count cannot answer. COUNT(*) + 1 fails on the
  // number of terms, a signed COUNT(*) on Signed, and COUNT(x) on Argument(), because it has to
  // look at the values of x.
  TnxSqlSelectionList* list = select.GetSelectionList();
  if (!list || list->GetCount() != 1 || select.Columns().GetCount() != 1) return false;
  TnxSqlSimpleExpression* expression = list->GetSelection(0)->GetExpression();
  if (!expression || expression->TermCount() != 1 ||
      expression->GetTerm(0)->FactorCount() != 1)
    return false;
  auto* factor = dynamic_cast<TnxSqlFacAgg*>(expression->GetTerm(0)->GetFactor(0));
  return factor && !factor->Signed && factor->Aggregate &&
         factor->Aggregate->Kind == nxSqlAggCount && !factor->Aggregate->Argument();
}

// Column i is written to field i, so the result table must have its fields in the order of the
// select's columns. By now the aggregates must hold their final values, because the expressions
// read them here.
void WriteResultRow(TnxSqlSELECT& select, TnxSqlContext* context, TnxSqlTableProxy& result) {
  result.InitRecordBuffer();
  Variant value;
  for (int32_t i = 0; i < select.Columns().GetCount(); ++i) {
    auto* expression = dynamic_cast<TnxSqlSimpleExpression*>(select.Columns().GetItem(i).Node());
    if (expression) expression->GetValue(context, value);
    else value = Variant::Null();
    result.GetField(i).SetValue(value, 0, true);
  }
  if (const TnxResult code = result.InsertRecord(false))
    throw EnxBaseException::CreateByCode(code);
}

}  // namespace

// The statement is checked first, so a bad column or argument type throws before the result table
// and the transaction exist. After that either the shortcut or the row builder supplies the
// values, and both ways end in Commit and then TOP.
std::unique_ptr<TnxSqlTableProxy> nxSqlBuildScalarAggregateResult(TnxSqlSELECT& select,
                                                                  TnxSqlContext* context,
                                                                  int32_t& rowsRead) {
  TnxSqlDatabaseProxy* proxy = select.DatabaseProxy();
  if (!proxy) throw Exception("No database for the query");
  select.SetLiveRequested(false);
  TnxColumnList& columns = select.Columns();

  // Bare columns have no value for the single row.
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = dynamic_cast<TnxSqlSimpleExpression*>(columns.GetItem(i).Node());
    // SELECT COUNT(*), Name fails here, since many rows could supply Name. SELECT COUNT(*), 1
    // passes, because a constant has the same value for the single row.
    if (expression && !HasAggregate(*expression) && HasOwnColumn(*expression, context))
      throw Exception("Error in statement: Column references must either be in aggregate "
                      "functions or grouped on: \"" +
                      std::string(Trim(WideToAnsi(expression->GetSqlText()))) + "\"");
  }

  TnxSqlAggregateList aggregates(nullptr);
  TCollectData collect{&select, &aggregates};
  if (TnxSqlSelectionList* list = select.GetSelectionList())
    list->EnumNodes(&CollectAggregate, &collect, nullptr, false);
  if (TnxSqlCondExp* having = select.GetHaving())
    having->EnumNodes(&CollectAggregate, &collect, nullptr, false);
  for (int32_t i = 0; i < aggregates.GetCount(); ++i) {
    TnxSqlAggregate* aggregate = aggregates.GetAggregate(i);
    // COUNT(*) has no argument, so there is no type to check.
    if (aggregate->Argument() &&
        !aggregate->AcceptsArgumentType(aggregate->Argument()->GetFieldType(context)))
      throw Exception("The " + std::string(nxSqlAggKindName(aggregate->Kind)) +
                      " aggregate function requires a numeric expression as its argument.");
  }

  std::unique_ptr<TnxSqlTableProxy> result = nxSqlCreateResultTable(select, context);
  // Declared after aggregates and therefore destroyed before it, so the list still exists when its
  // counters are released.
  TCountersGuard guard(aggregates);
  TnxSqlCondExp* where = select.GetWhere();
  TnxSqlCondExp* having = select.GetHaving();
  TnxSqlBuildTransaction transaction(*proxy);

  // A WHERE would drop rows that the record count includes, HAVING could drop the result row, and
  // several tables would need the count of their join. This path visits no rows, so rowsRead stays
  // as it was.
  if (!where && !having && select.TableList().GetCount() == 1 && IsLoneCountAll(select)) {
    // The table knows its row count (ranges and filters included).
    TnxSqlTableProxy* table = select.GetTableProxy(context, 0);
    result->InitRecordBuffer();
    result->GetField(0).SetValue(Variant(int64_t(table->GetRecordCount())), 0, true);
    if (const TnxResult code = result->InsertRecord(false))
      throw EnxBaseException::CreateByCode(code);
    transaction.Commit();
    nxSqlApplyTop(select, *result);
    return result;
  }

  // Runs before the first AccumulateRow, and also when no row will follow, because HAVING and the
  // select list read the aggregates in either case.
  aggregates.PrepareForArguments(context);
  // A constant WHERE that is not true leaves the aggregates over no rows.
  if (!(where && where->IsConstant(context) && where->EvaluateTruth(context) != nxSqlTruthTrue)) {
    // With WHERE 1 = 0 this block is skipped, and so it is for a constant WHERE that yields NULL.
    // The result row is still written below, from aggregates that saw no rows.
    TnxSqlRowBuilder builder(context, false, select.DirectiveB(), where, select.GetOwnerBlock(),
                             proxy, nullptr, &select);
    for (int32_t i = 0; i < select.TableList().GetCount(); ++i)
      builder.AddTable(select.GetTableProxy(context, i));
    builder.ResetOutput();
    std::pair<TnxSqlAggregateList*, TnxSqlContext*> data{&aggregates, context};
    builder.BuildRows(context, select.DirectiveI(), rowsRead, &data, nxSqlOuterJoinNone,
                      &AccumulateCallback);
  }
  // HAVING can only be judged once all rows are accumulated, as its own aggregates are in the same
  // list. Both false and unknown leave the result empty.
  if (!having || having->EvaluateTruth(context) == nxSqlTruthTrue)
    WriteResultRow(select, context, *result);
  transaction.Commit();
  nxSqlApplyTop(select, *result);
  return result;
}

}  // namespace nx
