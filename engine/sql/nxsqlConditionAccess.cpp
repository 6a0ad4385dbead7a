/*
 * Answers what a query asks of its search conditions in a build where the condition classes are
 * absent. A null condition counts as true, so a query that carries none is not restricted, while
 * asking for the truth of a real condition, or for a condition's value, raises a not-implemented
 * error. The reference, dependency and simplify questions answer false.
 */
#include "nxsqlConditionAccess.h"

#include "nxsqlSelect.h"

namespace nx {

#if NX_SQL_HAS_CONDITIONS
#error "condition operations to be connected"
#else

bool nxSqlConditionReferencesTable(TnxSqlCondExp*, std::string_view) { return false; }
bool nxSqlConditionReferencesColumn(TnxSqlCondExp*, std::string_view, std::string_view) {
  return false;
}
bool nxSqlConditionDependsOnContext(TnxSqlCondExp*) { return false; }
bool nxSqlConditionDependsOnTable(TnxSqlCondExp*, TnxSqlContext*, TnxSqlTableProxy*) {
  return false;
}
bool nxSqlConditionCanBeFilter(TnxSqlCondExp*) { return false; }
void nxSqlConditionPrepareFilter(TnxSqlCondExp*, TnxSqlContext*) {}
TnxSqlTruth nxSqlConditionTruth(TnxSqlCondExp* condition, TnxSqlContext*) {
  if (condition) TnxSqlNode::RaiseNotImplemented("search conditions");
  return nxSqlTruthTrue;
}
void nxSqlConditionValue(TnxSqlCondExp*, TnxSqlContext*, Variant& value) {
  TnxSqlNode::RaiseNotImplemented("search conditions");
  value = Variant::Null();
}
bool nxSqlConditionSimplify(TnxSqlCondExp*) { return false; }
void nxSqlConditionResetBinding(TnxSqlCondExp*) {}
void nxSqlConditionCheckBoolean(TnxSqlCondExp*, TnxSqlContext*) {}
void nxSqlConditionAssignLevels(TnxSqlCondExp*, TnxSqlContext*,
                                std::span<TnxSqlTableProxy* const>, TnxSqlRowLevels& levels) {
  levels.Terms.clear();
}
bool nxSqlConditionTrueAtLevel(TnxSqlCondExp* condition, TnxSqlContext* context,
                               const TnxSqlRowLevels&, int32_t) {
  // The level plays no part here: a null condition is true at each level, and a non-null one
  // raises inside the truth call before any comparison.
  return nxSqlConditionTruth(condition, context) == nxSqlTruthTrue;
}

#endif

#if __has_include("nxsqlAggregate.h")
#error "aggregates to be connected"
#else
void nxSqlMarkAggregates(TnxSqlSELECT&) {}
#endif

}  // namespace nx
