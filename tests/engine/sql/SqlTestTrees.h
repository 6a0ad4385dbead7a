// Trees for the SQL tests: a small builder of value expressions from SQL
// text (literals, parameters, signs, * / + - ||, parentheses), stand-in
// factors, and stand-in statements for scripts and blocks. Later SQL tests
// build on it until the grammar builds the real trees.
//
// Expression text: integers, floats, 'strings', N'strings', NULL, TRUE,
// FALSE, DATE '..', TIME '..', TIMESTAMP '..', INTERVAL [-]'n' unit, ?,
// [hex], ( expression ), and the identifiers "counted" and "constcounted"
// (stand-in factors whose value is 1 and which count their evaluations;
// the second is constant).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTokenizer.h"

namespace nx::test {

// How often the "counted" factors were evaluated (reset by each build).
inline int& CountedEvaluations() {
  // A static local of an inline function is one object for the whole program, so every test source
  // that includes this header shares the counter.
  static int count = 0;
  return count;
}

// The expression of a lone column reference under Parent.
inline std::unique_ptr<TnxSqlSimpleExpression> ColumnExpression(TnxSqlNode* parent,
                                                                const std::string& name) {
  // Each level is created with its owner as parent and then moved into it, so the tree is built
  // from the top down. AddTerm and AddFactor return a plain pointer to the node they took over,
  // which serves as the next parent. Only the field name is set; the reference has no table
  // qualifier.
  auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
  auto* term = expression->AddTerm(std::make_unique<TnxSqlTerm>(expression.get()));
  auto* factor = static_cast<TnxSqlFacColumn*>(
      term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
  auto ref = std::make_unique<TnxSqlFieldRef>(factor);
  ref->SetFieldName(name);
  factor->SetFieldRef(std::move(ref));
  return expression;
}

// A parenthesised expression as a factor: constant when the expression is.
class TnxTestFacExpr : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxTestFacExpr, "TnxTestFacExpr")
  using TnxSqlFac::TnxSqlFac;
  // Owned by this factor. Nearly every method reads it without a null test, so it must be set
  // before the factor is used and not after ClearChild.
  std::unique_ptr<TnxSqlSimpleExpression> Expr;

  // The inner expression is asked first, and its answer decides what Fold is told.
  void CheckConstant(TnxSqlContext* context) override { Fold(context, Expr->IsConstant(context)); }
  int32_t GetSize(TnxSqlContext* context) override { return Expr->GetSize(context); }
  int32_t GetDecimals(TnxSqlContext* context) override { return Expr->GetDecimals(context); }
  void ClearChild() override { Expr.reset(); }
  // This and the other fixed answers below do not look into Expr. That fits the trees
  // TExpressionBuilder makes, since it never puts a column or a subquery inside parentheses.
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return true; }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* c) override { return Expr->GetLocale(c); }
  std::string GetColumnName(bool) override { return "EXPR"; }
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext*, bool) override { return true; }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool DependsOnContext() override { return false; }

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override {
    Expr->GetValue(context, value);
  }
  TnxFieldType ChildFieldType(TnxSqlContext* c) override { return Expr->GetFieldType(c); }
  std::u16string ChildSqlText() const override { return u" (" + Expr->GetSqlText() + u")"; }
  const TnxSqlNode* Child() const override { return Expr.get(); }
  void LoadChild(TnxSqlPSMReader& reader) override {
    // The child is read with this factor as its parent, just as AssignChild does for a clone.
    Expr = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  }
  // The cast is unchecked, so the source must be of this class and must hold an expression. Clone
  // answers the base node type, hence the release and the cast back.
  void AssignChild(const TnxSqlFac& source) override {
    const auto& other = static_cast<const TnxTestFacExpr&>(source);
    Expr.reset(static_cast<TnxSqlSimpleExpression*>(other.Expr->Clone(this).release()));
  }
};

// The value 1 (nxtInt32), counted on every evaluation; constant only when
// asked.
class TnxTestFacCounted : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxTestFacCounted, "TnxTestFacCounted")
  using TnxSqlFac::TnxSqlFac;
  bool Constant = false;

  void CheckConstant(TnxSqlContext* context) override { Fold(context, Constant); }
  void ClearChild() override {}
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return true; }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext*) override { return nullptr; }
  std::string GetColumnName(bool) override { return "COUNTED"; }
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  // Answers false where the parenthesised factor answers true, so the counted value is reported as
  // depending on the row.
  bool IsRowIndependent(TnxSqlContext*, bool) override { return false; }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool DependsOnContext() override { return false; }

protected:
  // The counter rises only here, so a value that is kept and reused by the caller does not count
  // again. Tests can therefore tell a folded factor from one evaluated each time.
  void ChildValue(TnxSqlContext*, Variant& value) override {
    ++CountedEvaluations();
    value = Variant(int32_t(1));
  }
  TnxFieldType ChildFieldType(TnxSqlContext*) override { return nxtInt32; }
  std::u16string ChildSqlText() const override { return u" counted"; }
  const TnxSqlNode* Child() const override { return nullptr; }
  // Save and load are both empty and must stay matched: a byte written by one and not read by the
  // other would shift everything that follows in the stream.
  void SaveChild(TnxSqlPSMWriter&) const override {}
  void LoadChild(TnxSqlPSMReader&) override {}
  void AssignChild(const TnxSqlFac&) override {}
};

// A statement that holds one expression and runs an action.
class TnxTestExprStatement : public TnxTestQuietStatement<TnxSqlRootNode> {
  NX_SQL_NODE_CLASS(TnxTestExprStatement, "TnxTestExprStatement")
  using TnxTestQuietStatement::TnxTestQuietStatement;

  // Optional: copying, streaming and enumeration all accept a statement without an expression.
  std::unique_ptr<TnxSqlSimpleExpression> Expr;
  std::function<TnxResult(TnxSqlContext*, int32_t& rowsRead, int32_t& rowsAffected)> Action;
  bool DDL = false;
  std::u16string Text = u"TEST";

  bool IsDDL() const override { return DDL; }
  TnxResult Execute(TnxSqlContext* context, bool&, TnxAbstractCursor*&, int32_t& rowsRead,
                    int32_t& rowsAffected) override {
    // Without an action the statement answers 0 and leaves both row counts as the caller passed
    // them.
    return Action ? Action(context, rowsRead, rowsAffected) : 0;
  }
  void Assign(const TnxSqlNode& source) override {
    const auto& other = SourceAs<TnxTestExprStatement>(source);
    // The clone gets this statement as its parent. A source without an expression clears the one
    // held here.
    Expr.reset(other.Expr ? static_cast<TnxSqlSimpleExpression*>(other.Expr->Clone(this).release())
                          : nullptr);
    Action = other.Action;
    DDL = other.DDL;
    Text = other.Text;
  }
  // Compares the text and the expression only. DDL is left out, and so is Action, since two
  // std::function objects cannot be compared.
  bool Equals(const TnxSqlNode* other) const override {
    const auto* o = OtherAs<TnxTestExprStatement>(other);
    return o && o->Text == Text && NodesEqual(Expr.get(), o->Expr.get());
  }
  void LoadFromStream(TnxSqlPSMReader& reader) override {
    Expr = reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this);
  }
  // Only the expression is stored. A new statement read back keeps the default Text, DDL and
  // Action, so it equals its source only when the source kept the text "TEST".
  void SaveToStream(TnxSqlPSMWriter& writer) const override {
    writer.WriteOptionalNode(Expr.get());
  }
  std::u16string GetSqlText() const override { return Text; }
  // The statement reports itself before its expression, so a callback sees a parent before its
  // children.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    callback(userData, this, data);
    if (Expr) Expr->EnumNodes(callback, userData, data, enterQueries);
  }
};

// The parser's expression grammar over a token list.
class TExpressionBuilder {
public:
  // Keeps a reference, so the list must outlive the builder. The nodes also keep token pointers,
  // so the list has to outlive the finished tree as well.
  explicit TExpressionBuilder(const TTokenList& tokens) : FTokens(tokens) {}

  // Parses terms joined by +, - or ||, all at one level. Term takes the * and / chains first, so
  // "1 + 2 * 3" becomes two terms, the second with two factors. It stops at the first token it
  // cannot use and leaves it for the caller.
  std::unique_ptr<TnxSqlSimpleExpression> Expression(TnxSqlNode* parent) {
    auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
    // The operator belongs to the term on its right, so it is carried into the next round. The
    // first term gets plus and no token; in "1 - 2" the second term gets minus and the token of
    // the sign.
    uint8_t op = nxSqlAddOpPlus;
    PTokenEntry opToken = nullptr;
    for (;;) {
      auto term = std::make_unique<TnxSqlTerm>(expression.get());
      term->Operator = op;
      term->OperatorToken = opToken;
      Term(*term);
      expression->AddTerm(std::move(term));
      const int32_t kind = Kind();
      if (kind != tkPlus && kind != tkMinus && kind != tkConcat) break;
      op = kind == tkPlus ? nxSqlAddOpPlus : kind == tkMinus ? nxSqlAddOpMinus : nxSqlAddOpConcat;
      opToken = Take();
    }
    return expression;
  }

  // Expression does not complain about leftover text, so the caller has to ask here.
  bool AtEnd() const { return FPosition >= FTokens.Count() || Kind() == tkEof; }

private:
  // Looks ahead without moving. Past the last token it answers tkEof, so the callers need no range
  // test.
  int32_t Kind() const {
    return FPosition < FTokens.Count() ? FTokens.GetTokenKind(FPosition) : int32_t(tkEof);
  }
  // Does not check the range itself; the callers look at Kind first.
  PTokenEntry Take() { return FTokens.GetToken(FPosition++); }
  PTokenEntry Expect(int32_t kind) {
    if (Kind() != kind) throw std::runtime_error("test tree: unexpected token");
    return Take();
  }

  // The same carrying of operators as in Expression, one level down: the first factor gets
  // multiply and no token.
  void Term(TnxSqlTerm& term) {
    uint8_t op = nxSqlMulOpMultiply;
    PTokenEntry opToken = nullptr;
    for (;;) {
      std::unique_ptr<TnxSqlFac> factor = Factor(&term);
      factor->Operator = op;
      factor->OperatorToken = opToken;
      term.AddFactor(std::move(factor));
      if (Kind() != tkStar && Kind() != tkSlash) break;
      op = Kind() == tkStar ? nxSqlMulOpMultiply : nxSqlMulOpDivide;
      opToken = Take();
    }
  }

  // Accepts one optional minus, which is stored on the factor and not in the value, so "-5" is the
  // literal 5 with Signed set. A second minus falls through to Literal and throws.
  std::unique_ptr<TnxSqlFac> Factor(TnxSqlNode* parent) {
    bool sign = false;
    if (Kind() == tkMinus) {
      Take();
      sign = true;
    }
    std::unique_ptr<TnxSqlFac> factor;
    if (Kind() == tkQuestion) {
      Take();
      factor = std::make_unique<TnxSqlFacParm>(parent);
    } else if (Kind() == tkLParen) {
      Take();
      // The factor is created before its contents because it is the parent of the inner
      // expression. The recursion goes back to the top level, so any expression may stand in
      // parentheses.
      auto inner = std::make_unique<TnxTestFacExpr>(parent);
      inner->Expr = Expression(inner.get());
      Expect(tkRParen);
      factor = std::move(inner);
    } else if (Kind() == tkIdentifier) {
      const std::string name = TokenTextA(Take());
      auto counted = std::make_unique<TnxTestFacCounted>(parent);
      if (name != "counted" && name != "constcounted")
        throw std::runtime_error("test tree: unknown name");
      counted->Constant = name == "constcounted";
      factor = std::move(counted);
    } else {
      auto literal = std::make_unique<TnxSqlFacLit>(parent);
      literal->Literal = Literal(literal.get());
      factor = std::move(literal);
    }
    // Set after the branches so that it applies to every kind of factor, as in "-(1 + 2)".
    factor->Signed = sign;
    return factor;
  }

  // Serves DATE, TIME and TIMESTAMP: skips the keyword and then insists on a string, which becomes
  // the literal's only token.
  template <class T>
  std::unique_ptr<TnxSqlLiteral> Quoted(TnxSqlNode* parent) {
    Take();
    auto literal = std::make_unique<T>(parent);
    literal->AddToken(Expect(tkStringLiteral));
    return literal;
  }

  std::unique_ptr<TnxSqlLiteral> Literal(TnxSqlNode* parent) {
    switch (Kind()) {
      case tkIntegerLiteral: {
        auto literal = std::make_unique<TnxSqlIntegerLiteral>(parent);
        literal->Token = Take();
        literal->Value = TokenInt64Value(literal->Token);
        return literal;
      }
      case tkFloatLiteral: {
        auto literal = std::make_unique<TnxSqlFloatLiteral>(parent);
        literal->AddToken(Take());
        return literal;
      }
      case tkStringLiteral: {
        auto literal = std::make_unique<TnxSqlStringLiteral>(parent);
        literal->AddToken(Take());
        return literal;
      }
      case tkNULL:
        Take();
        return std::make_unique<TnxSqlNullLiteral>(parent);
      case tkTRUE:
      case tkFALSE: {
        auto literal = std::make_unique<TnxSqlBooleanLiteral>(parent);
        // Must come before Take, since afterwards Kind describes the next token.
        literal->Value = Variant(Kind() == tkTRUE);
        Take();
        return literal;
      }
      case tkBinaryLiteral: {
        auto literal = std::make_unique<TnxSqlBlobLiteral>(parent);
        literal->AddToken(Take());
        return literal;
      }
      case tkDATE: return Quoted<TnxSqlDateLiteral>(parent);
      case tkTIME: return Quoted<TnxSqlTimeLiteral>(parent);
      case tkTIMESTAMP: return Quoted<TnxSqlTimestampLiteral>(parent);
      case tkINTERVAL: {
        Take();
        auto literal = std::make_unique<TnxSqlIntervalLiteral>(parent);
        // This minus stands after INTERVAL and goes into the literal. A minus before the keyword
        // was already taken by Factor, so both can be set at once.
        if (Kind() == tkMinus) {
          Take();
          literal->Negative = true;
        }
        literal->AddToken(Expect(tkStringLiteral));
        const int32_t unit = Kind();
        Take();
        // The units YEAR to MINUTE map to 1 to 5 and the last branch gives 6, so INTERVAL '5' DAY
        // starts at 3. The end qualifier is not set here.
        literal->StartQualifier = unit == tkYEAR ? 1 : unit == tkMONTH ? 2 : unit == tkDAY ? 3
                                : unit == tkHOUR ? 4 : unit == tkMINUTE ? 5 : 6;
        return literal;
      }
      default:
        // Also reached at the end of the text, so "1 +" throws here.
        throw std::runtime_error("test tree: no factor here");
    }
  }

  const TTokenList& FTokens;
  int32_t FPosition = 0;
};

// A script of one expression statement; the tokens live with the tree.
struct TSqlTree {
  // Declared first and so destroyed last, because nodes in Script point into this list.
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TnxSqlBlock> Script;
  // Not owned; Script owns the statement. Moving a TSqlTree leaves the pointer valid, because the
  // statement itself stays where it is on the heap.
  TnxTestExprStatement* Statement = nullptr;

  TnxSqlSimpleExpression& Expr() const { return *Statement->Expr; }
};

// Scans the text, builds the expression under a new statement and hands that statement to a new
// script. Text that does not scan, does not parse or goes on after the expression throws
// std::runtime_error.
inline TSqlTree BuildExpression(std::string_view text) {
  // Reset before anything is built, so the count covers only this tree's evaluations.
  CountedEvaluations() = 0;
  TSqlTree tree;
  TScan scan = ScanSql(U16(text));
  if (!scan.Ok) throw std::runtime_error("test tree: the text does not scan");
  // Moving the pointer does not move the list, so the token pointers the builder stores stay valid
  // in the returned tree.
  tree.Tokens = std::move(scan.List);
  tree.Script = std::make_unique<TnxSqlBlock>(nullptr);
  auto statement = std::make_unique<TnxTestExprStatement>(tree.Script.get());
  TExpressionBuilder builder(*tree.Tokens);
  statement->Expr = builder.Expression(statement.get());
  if (!builder.AtEnd()) throw std::runtime_error("test tree: text after the expression");
  // Taken before the move, which leaves the local pointer empty.
  tree.Statement = statement.get();
  tree.Script->AddStatement(std::move(statement));
  return tree;
}

// The engine's classes and the test classes of this header registered for
// the life of the scope.
class TSqlTreeClassesScope : public TSqlNodeClassesScope {
public:
  // The base constructor has already run at this point, and the base destructor runs after the one
  // below, so the test classes are registered last and removed first.
  TSqlTreeClassesScope() {
    nxSqlRegisterNodeClass<TnxTestFacExpr>();
    nxSqlRegisterNodeClass<TnxTestExprStatement>();
  }
  ~TSqlTreeClassesScope() {
    nxSqlUnregisterNodeClass<TnxTestExprStatement>();
    nxSqlUnregisterNodeClass<TnxTestFacExpr>();
  }
};

// The message of what Action raises, "" when it passes.
inline std::string ErrorText(const std::function<void()>& action) {
  // Only exceptions derived from std::exception become text; anything else passes on to the
  // caller.
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace nx::test
