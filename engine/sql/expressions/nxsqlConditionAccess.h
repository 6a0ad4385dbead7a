// What queries ask of their search conditions (WHERE, HAVING, ON), in one
// place: the SELECT and the row builder call these, not the condition
// classes directly.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxsqlNode.h"

#include "nxsqlCondExp.h"

namespace nx {

class TnxSqlContext;
class TnxSqlTableProxy;

bool nxSqlConditionReferencesTable(TnxSqlCondExp* condition, std::string_view tableName);
bool nxSqlConditionReferencesColumn(TnxSqlCondExp* condition, std::string_view tableName,
                                    std::string_view columnName);
bool nxSqlConditionDependsOnContext(TnxSqlCondExp* condition);
bool nxSqlConditionDependsOnTable(TnxSqlCondExp* condition, TnxSqlContext* context,
                                  TnxSqlTableProxy* table);
bool nxSqlConditionCanBeFilter(TnxSqlCondExp* condition);
void nxSqlConditionPrepareFilter(TnxSqlCondExp* condition, TnxSqlContext* context);
TnxSqlTruth nxSqlConditionTruth(TnxSqlCondExp* condition, TnxSqlContext* context);
// TnxSqlCondExp::GetStoredNumberTest; false without a condition.
bool nxSqlConditionStoredNumberTest(TnxSqlCondExp* condition, TnxSqlContext* context,
                                    const TnxSqlTableProxy* table, TnxSqlStoredNumberTest& test);
void nxSqlConditionValue(TnxSqlCondExp* condition, TnxSqlContext* context, Variant& value);
bool nxSqlConditionSimplify(TnxSqlCondExp* condition);
void nxSqlConditionResetBinding(TnxSqlCondExp* condition);
// A type mismatch unless the condition delivers a Boolean.
void nxSqlConditionCheckBoolean(TnxSqlCondExp* condition, TnxSqlContext* context);
// Every factor's level: the lowest position of Tables whose table it reads.
void nxSqlConditionAssignLevels(TnxSqlCondExp* condition, TnxSqlContext* context,
                                const std::vector<TnxSqlTableProxy*>& tables);
// In each term only the factors at or above Level count; the first that
// is not true decides the term; true as soon as one term is true.
bool nxSqlConditionTrueAtLevel(TnxSqlCondExp* condition, TnxSqlContext* context, int32_t level);

}  // namespace nx
