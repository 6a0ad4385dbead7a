// Search conditions and predicates, and the factors that open one: a
// parenthesised condition or query, an aggregate, a searched CASE.
#include "nxsqlFac.h"
#include "nxsqlParser.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlSimpleFunc.h"

namespace nx {

bool TnxSQLParser::CondExp(TnxSqlNode*, std::unique_ptr<TnxSqlCondExp>&) {
  return Unsupported();
}

bool TnxSQLParser::ParenthesizedFactor(TnxSqlNode*, std::unique_ptr<TnxSqlFac>&) {
  return Unsupported();
}

bool TnxSQLParser::Aggregate(TnxSqlNode*, std::unique_ptr<TnxSqlFac>&) { return Unsupported(); }

bool TnxSQLParser::SearchedCase(TnxSqlNode*, std::unique_ptr<TnxSqlSimpleFunc>&) {
  return Unsupported();
}

}  // namespace nx
