// Argument expressions for the scalar-function tests: the shared builder's
// expressions from text, N'..' making a lone string literal national; the
// token lists live with the maker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SqlTestTrees.h"
#include "nxsqlFac.h"
#include "nxsqlLiterals.h"
#include "nxsqlSimpleExpression.h"

namespace nx::test {

class TExpressionMaker {
public:
  // Nil for an empty text.
  std::unique_ptr<TnxSqlSimpleExpression> operator()(TnxSqlNode* parent, const std::string& text) {
    if (text.empty()) return nullptr;
    const bool national = text.rfind("N'", 0) == 0;
    TScan scan = ScanSql(U16(national ? text.substr(1) : text));
    FTokens.push_back(std::move(scan.List));
    TExpressionBuilder builder(*FTokens.back());
    auto expression = builder.Expression(parent);
    if (national)
      static_cast<TnxSqlStringLiteral&>(
          *static_cast<TnxSqlFacLit*>(expression->GetTerm(0)->GetFactor(0))->Literal)
          .National = true;
    return expression;
  }

private:
  std::vector<std::unique_ptr<TTokenList>> FTokens;
};

}  // namespace nx::test
