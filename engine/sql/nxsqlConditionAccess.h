// What queries ask of their search conditions (WHERE, HAVING, ON), in one
// place: the SELECT and the row builder call these, not the condition
// classes directly.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxsqlNode.h"

#if __has_include("nxsqlCondExp.h")
#include "nxsqlCondExp.h"
#define NX_SQL_HAS_CONDITIONS 1
#else
namespace nx {
// Conditions are not built into this tree yet: a query carries none.
class TnxSqlCondExp : public TnxSqlNode {
public:
  using TnxSqlNode::TnxSqlNode;
};
}  // namespace nx
#define NX_SQL_HAS_CONDITIONS 0
#endif

namespace nx {

class TnxSqlContext;
class TnxSqlSELECT;
class TnxSqlTableProxy;

// The level of every factor: the lowest position of the row builder's
// table list whose table the factor reads (the count when none), by OR
// term.
struct TnxSqlRowLevels {
  std::vector<std::vector<int32_t>> Terms;
};

bool nxSqlConditionReferencesTable(TnxSqlCondExp* condition, std::string_view tableName);
bool nxSqlConditionReferencesColumn(TnxSqlCondExp* condition, std::string_view tableName,
                                    std::string_view columnName);
bool nxSqlConditionDependsOnContext(TnxSqlCondExp* condition);
bool nxSqlConditionDependsOnTable(TnxSqlCondExp* condition, TnxSqlContext* context,
                                  TnxSqlTableProxy* table);
bool nxSqlConditionCanBeFilter(TnxSqlCondExp* condition);
void nxSqlConditionPrepareFilter(TnxSqlCondExp* condition, TnxSqlContext* context);
TnxSqlTruth nxSqlConditionTruth(TnxSqlCondExp* condition, TnxSqlContext* context);
void nxSqlConditionValue(TnxSqlCondExp* condition, TnxSqlContext* context, Variant& value);
bool nxSqlConditionSimplify(TnxSqlCondExp* condition);
void nxSqlConditionResetBinding(TnxSqlCondExp* condition);
// A type mismatch unless the condition delivers a Boolean.
void nxSqlConditionCheckBoolean(TnxSqlCondExp* condition, TnxSqlContext* context);
void nxSqlConditionAssignLevels(TnxSqlCondExp* condition, TnxSqlContext* context,
                                std::span<TnxSqlTableProxy* const> tables,
                                TnxSqlRowLevels& levels);
// In each term only the factors at or above Level count; the first that
// is not true decides the term; true as soon as one term is true.
bool nxSqlConditionTrueAtLevel(TnxSqlCondExp* condition, TnxSqlContext* context,
                               const TnxSqlRowLevels& levels, int32_t level);
// Every aggregate of the select list binds itself to the SELECT.
void nxSqlMarkAggregates(TnxSqlSELECT& select);

}  // namespace nx
