/*
 * Passes a query's questions and orders on to its search condition and settles in one place what a
 * missing condition means. Without one, the truth tests pass the row, the other yes/no questions
 * answer false and the orders do nothing.
 */
#include "nxsqlConditionAccess.h"

namespace nx {

bool nxSqlConditionReferencesTable(TnxSqlCondExp* condition, std::string_view tableName) {
  return condition && condition->ReferencesTable(tableName);
}

bool nxSqlConditionReferencesColumn(TnxSqlCondExp* condition, std::string_view tableName,
                                    std::string_view columnName) {
  return condition && condition->ReferencesColumn(tableName, columnName);
}

bool nxSqlConditionDependsOnContext(TnxSqlCondExp* condition) {
  return condition && condition->DependsOnContext();
}

bool nxSqlConditionDependsOnTable(TnxSqlCondExp* condition, TnxSqlContext* context,
                                  TnxSqlTableProxy* table) {
  return condition && condition->DependsOnTable(context, table);
}

bool nxSqlConditionCanBeFilter(TnxSqlCondExp* condition) {
  return condition && condition->IsValidCheckCondition();
}

void nxSqlConditionPrepareFilter(TnxSqlCondExp* condition, TnxSqlContext* context) {
  if (condition) condition->PrepareFilter(context);
}

TnxSqlTruth nxSqlConditionTruth(TnxSqlCondExp* condition, TnxSqlContext* context) {
  return condition ? condition->EvaluateTruth(context) : nxSqlTruthTrue;
}

// BindRange runs only on a test the condition has filled in; after false the caller must evaluate
// the condition itself.
bool nxSqlConditionStoredNumberTest(TnxSqlCondExp* condition, TnxSqlContext* context,
                                    const TnxSqlTableProxy* table, TnxSqlStoredNumberTest& test) {
  if (!condition || !condition->GetStoredNumberTest(context, table, test)) return false;
  test.BindRange();
  return true;
}

// Without a condition the value is NULL, whereas nxSqlConditionTruth answers TRUE.
void nxSqlConditionValue(TnxSqlCondExp* condition, TnxSqlContext* context, Variant& value) {
  if (condition)
    condition->GetValue(context, value);
  else
    value = Variant::Null();
}

// True means one step was made and the caller should ask again; a missing condition ends that loop
// at once.
bool nxSqlConditionSimplify(TnxSqlCondExp* condition) {
  return condition && condition->Simplify();
}

void nxSqlConditionResetBinding(TnxSqlCondExp* condition) {
  if (condition) condition->ResetBinding();
}

void nxSqlConditionCheckBoolean(TnxSqlCondExp* condition, TnxSqlContext* context) {
  if (condition) condition->CheckResultType(context, nxtBoolean);
}

// Must precede nxSqlConditionTrueAtLevel, since levels start at 0. With tables {a, b}, a factor on
// both gets 0, on b alone 1, on neither 2.
void nxSqlConditionAssignLevels(TnxSqlCondExp* condition, TnxSqlContext* context,
                                const std::vector<TnxSqlTableProxy*>& tables) {
  if (condition) condition->AssignLevels(context, tables);
}

bool nxSqlConditionTrueAtLevel(TnxSqlCondExp* condition, TnxSqlContext* context,
                               int32_t level) {
  // Unknown fails here like FALSE. A term whose factors all lie below level counts as TRUE.
  return !condition || condition->EvaluateTruthFromLevel(level, context) == nxSqlTruthTrue;
}


}  // namespace nx
