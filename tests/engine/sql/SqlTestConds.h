// Search conditions for the SQL tests: a small builder of condition trees
// from SQL text, until the grammar builds the real ones.
//
// Condition text: OR, AND, NOT over predicates: expr [op expr], expr [NOT]
// BETWEEN expr AND expr, expr IS [NOT] NULL | TRUE | FALSE | UNKNOWN, expr
// [NOT] LIKE expr [ESCAPE expr] [IGNORE CASE], expr [NOT] IN (expr, ...),
// CONTAINS(name, [NOT] expr AND ... OR ...); name(expr, ...) calls.
// Expressions: integers, floats, 'strings', NULL, TRUE, FALSE, DATE '..',
// TIMESTAMP '..', ?, names and qualified names (columns, variables, host
// fields), "counted" (the counting stand-in of SqlTestTrees.h), signs,
// * / + - ||, CAST(expr AS type), and ( condition ) as a condition
// factor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SqlTestTrees.h"
#include "nxsqlCondExp.h"
#include "nxsqlCP.h"
#include "nxsqlCPContains.h"
#include "nxsqlCPIn.h"
#include "nxsqlCPLike.h"
#include "nxsqlFieldRef.h"
#include "nxsqlTableProxy.h"
#include "nxsqlsfCast.h"

namespace nx::test {

// A statement holding one condition; resolves columns of Table (named
// TableName, or unqualified) and of OtherTable (named OtherTableName) when
// it has them.
class TnxTestCondStatement : public TnxTestQuietStatement<TnxSqlRootNode> {
  NX_SQL_NODE_CLASS(TnxTestCondStatement, "TnxTestCondStatement")
  using TnxTestQuietStatement::TnxTestQuietStatement;

  // Owns the condition tree, whose root gets this statement as its parent. Null until a builder
  // fills it, so the methods below allow for that.
  std::unique_ptr<TnxSqlCondExp> Cond;
  // Not owned. A test sets it after the build and keeps the table alive while columns are
  // resolved; while null, lookups skip it.
  TnxSqlTableProxy* Table = nullptr;
  std::string TableName;
  // A second table, reached only by its qualifier.
  TnxSqlTableProxy* OtherTable = nullptr;
  std::string OtherTableName;

  // Tries Table, then OtherTable, then the inherited lookup. A table whose name matches but that
  // lacks the column does not end the search. A hit here returns without writing isOuter, so it
  // keeps the caller's value.
  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override {
    // An unqualified column looks in Table whatever TableName holds; the name counts only for a
    // qualified one.
    if (Table && (tableName.empty() || nxSqlSameName(tableName, TableName)))
      if (TnxSqlFieldProxy* field = Table->FindField(columnName)) return field;
    // The test for an empty qualifier keeps a bare column name out of OtherTable, so a column that
    // both tables have resolves to Table's unless it is qualified.
    if (OtherTable && !tableName.empty() && nxSqlSameName(tableName, OtherTableName))
      if (TnxSqlFieldProxy* field = OtherTable->FindField(columnName)) return field;
    return TnxSqlRootNode::ResolveColumn(context, inAggregate, tableName, columnName,
                                         positionText, fieldRef, level, isOuter, raiseIfMissing);
  }
  // Copies the condition only. Clone gets this statement as the parent, so the copy hangs under
  // its new owner; the table pointers and names of the target stay as they were.
  void Assign(const TnxSqlNode& source) override {
    const auto& other = SourceAs<TnxTestCondStatement>(source);
    Cond.reset(other.Cond ? static_cast<TnxSqlCondExp*>(other.Cond->Clone(this).release())
                          : nullptr);
  }
  // Compares the conditions alone: two statements over different tables are equal when their
  // conditions are.
  bool Equals(const TnxSqlNode* other) const override {
    const auto* o = OtherAs<TnxTestCondStatement>(other);
    return o && NodesEqual(Cond.get(), o->Cond.get());
  }
  std::u16string GetSqlText() const override { return Cond ? Cond->GetSqlText() : u""; }
  // Reports the statement before its condition, so a callback sees the parent first.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    callback(userData, this, data);
    if (Cond) Cond->EnumNodes(callback, userData, data, enterQueries);
  }
};

// The condition grammar over a token list.
class TConditionBuilder {
public:
  // Keeps a reference, so the list must outlive the builder. The nodes store token pointers from
  // it too, so it must also outlive the tree.
  explicit TConditionBuilder(const TTokenList& tokens) : FTokens(tokens) {}

  // OR binds loosest: each pass of the outer loop makes one OR branch, each pass of the inner loop
  // one AND factor. "a = 1 OR b = 2 AND c = 3" gives two terms, the second with two factors. It
  // stops without an error at the first token it cannot use, which lets Operand call it for a
  // parenthesised condition; an outermost caller must check AtEnd.
  std::unique_ptr<TnxSqlCondExp> Condition(TnxSqlNode* parent) {
    auto cond = std::make_unique<TnxSqlCondExp>(parent);
    for (;;) {
      auto term = std::make_unique<TnxSqlCondTerm>(cond.get());
      for (;;) {
        term->AddFactor(Factor(term.get()));
        if (Kind() != tkAND) break;
        Take();
      }
      cond->AddTerm(std::move(term));
      if (Kind() != tkOR) break;
      Take();
    }
    return cond;
  }

  bool AtEnd() const { return Kind() == tkEof; }

private:
  // Reads as tkEof past the end of the list, so looking one token ahead from the last token needs
  // no check by the caller.
  int32_t Kind(int32_t ahead = 0) const {
    const int32_t at = FPosition + ahead;
    return at < FTokens.Count() ? FTokens.GetTokenKind(at) : int32_t(tkEof);
  }
  // Moves on without looking at the kind; Expect is the checked form. Conditions such as "Kind()
  // == tkComma && Take()" use the returned pointer as true, to consume the token only when it
  // matches.
  PTokenEntry Take() { return FTokens.GetToken(FPosition++); }
  // Non-reserved words stand where identifiers do.
  static bool IsName(int32_t kind) { return kind == tkIdentifier || kind >= nxSqlFirstDirectiveKind; }
  PTokenEntry Expect(int32_t kind) {
    if (Kind() != kind) throw std::runtime_error("test condition: unexpected token");
    return Take();
  }

  // Takes the NOT that stands before a whole predicate. A NOT after the tested expression, as in
  // "a NOT LIKE b", is left to Predicate and lands on another node.
  std::unique_ptr<TnxSqlCondFactor> Factor(TnxSqlNode* parent) {
    auto factor = std::make_unique<TnxSqlCondFactor>(parent);
    if (Kind() == tkNOT) {
      Take();
      factor->Negated = true;
    }
    factor->SetPredicate(Predicate(factor.get()));
    return factor;
  }

  // Which predicate class is needed shows only after the first expression, so that expression is
  // built under the predicate's parent and moved later. CONTAINS is the exception, since its
  // keyword comes first.
  std::unique_ptr<TnxSqlCP> Predicate(TnxSqlNode* parent) {
    if (Kind() == tkCONTAINS) return Contains(parent);
    auto left = std::make_unique<TnxSqlSimpleExpression>(parent);
    Expression(*left);
    const int32_t kind = Kind();
    if (kind == tkBETWEEN || (kind == tkNOT && Kind(1) == tkBETWEEN)) {
      auto between = std::make_unique<TnxSqlCPBetween>(parent);
      // The comma operator consumes the current token in both cases: BETWEEN itself, or the NOT,
      // after which the second Take consumes BETWEEN.
      if (Take(), kind == tkNOT) {
        between->Negated = true;
        Take();
      }
      between->SetTested(Adopt(std::move(left), between.get()));
      between->SetLow(NewExpression(between.get()));
      // Consumes the AND between the bounds here, so Condition does not see it. In "a BETWEEN 1
      // AND 5 AND b = 2" the first AND parts the bounds and the second starts a new factor.
      Expect(tkAND);
      between->SetHigh(NewExpression(between.get()));
      return between;
    }
    if (kind == tkLIKE || kind == tkIN ||
        (kind == tkNOT && (Kind(1) == tkLIKE || Kind(1) == tkIN)))
      return LikeOrIn(std::move(left), parent);
    if (kind == tkIS) {
      Take();
      auto is = std::make_unique<TnxSqlCPIs>(parent);
      if (Kind() == tkNOT) {
        Take();
        is->Negated = true;
      }
      // The kind must be read before Take, which moves on to the next token.
      const int32_t what = Kind();
      Take();
      is->Kind = what == tkNULL ? nxSqlIsNull : what == tkTRUE ? nxSqlIsTrue
               : what == tkFALSE ? nxSqlIsFalse : nxSqlIsUnknown;
      is->SetTested(Adopt(std::move(left), is.get()));
      return is;
    }
    auto simple = std::make_unique<TnxSqlCPSimple>(parent);
    simple->SetLeft(Adopt(std::move(left), simple.get()));
    const TnxSqlRelOp op = kind == tkEqual ? nxSqlRelEqual : kind == tkLessEqual ? nxSqlRelLessEqual
                         : kind == tkLess ? nxSqlRelLess : kind == tkGreater ? nxSqlRelGreater
                         : kind == tkGreaterEqual ? nxSqlRelGreaterEqual
                         : kind == tkNotEqual ? nxSqlRelNotEqual : nxSqlRelNone;
    // With no relational operator the predicate keeps just its left side. A parenthesised
    // condition standing as a factor takes this path, as does a lone column or function call.
    if (op != nxSqlRelNone) {
      simple->OperatorToken = Take();
      simple->Operator = op;
      simple->SetRight(NewExpression(simple.get()));
    }
    return simple;
  }

  // tested [NOT] LIKE pattern [ESCAPE escape] [IGNORE CASE], tested [NOT]
  // IN (value, ...).
  std::unique_ptr<TnxSqlCP> LikeOrIn(std::unique_ptr<TnxSqlSimpleExpression> tested,
                                     TnxSqlNode* parent) {
    // The NOT is read before it is known which predicate follows, and its place differs: LIKE
    // keeps it on the predicate, IN on the value list.
    const bool negated = Kind() == tkNOT;
    if (negated) Take();
    const bool isIn = Kind() == tkIN;
    Take();
    if (isIn) {
      auto in = std::make_unique<TnxSqlCPIn>(parent);
      in->SetTested(std::move(tested));
      auto list = std::make_unique<TnxSqlInSimple>(in.get());
      list->Negated = negated;
      Expect(tkLParen);
      do {
        // Values hang under the inner List node, not under the operand. The loop reads a value
        // before it looks for a comma, so at least one is required.
        list->AddValue(NewExpression(list->List.get()));
      } while (Kind() == tkComma && Take());
      Expect(tkRParen);
      in->SetOperand(std::move(list));
      return in;
    }
    auto like = std::make_unique<TnxSqlCPLike>(parent);
    like->Negated = negated;
    like->SetTested(std::move(tested));
    like->SetPattern(NewExpression(like.get()));
    // ESCAPE is looked for before IGNORE CASE and only in that order. Written the other way round,
    // ESCAPE is left over and the AtEnd check of the caller throws.
    if (Kind() == tkESCAPE && Take()) like->SetEscape(NewExpression(like.get()));
    // Expect throws when CASE does not follow, so IGNORE alone never passes silently.
    if (Kind() == tkIGNORE && Take() && Expect(tkCASE)) like->IgnoreCase = true;
    return like;
  }

  // CONTAINS(name, [NOT] expr AND ... OR ...).
  std::unique_ptr<TnxSqlCP> Contains(TnxSqlNode* parent) {
    auto contains = std::make_unique<TnxSqlCPContains>(parent);
    Take();
    Expect(tkLParen);
    contains->SetNameToken(Expect(tkIdentifier));
    Expect(tkComma);
    // AND and OR inside the parentheses build search terms and factors of their own, apart from
    // those of Condition. "CONTAINS(a, 'x' AND NOT 'y' OR 'z')" gives two terms: the first holds
    // 'x' and a negated 'y', the second 'z'.
    do {
      auto term = std::make_unique<TnxSqlFullTextSearchTerm>(contains.get());
      do {
        auto factor = std::make_unique<TnxSqlFullTextSearchFactor>(term.get());
        if (Kind() == tkNOT && Take()) factor->Negated = true;
        factor->SetExpression(NewExpression(factor.get()));
        term->AddFactor(std::move(factor));
      } while (Kind() == tkAND && Take());
      contains->AddTerm(std::move(term));
    } while (Kind() == tkOR && Take());
    Expect(tkRParen);
    return contains;
  }

  // The builder makes the first expression before its predicate.
  static std::unique_ptr<TnxSqlSimpleExpression> Adopt(
      std::unique_ptr<TnxSqlSimpleExpression> expression, TnxSqlNode* parent) {
    // Without this the expression would still name the predicate's parent as its own, skipping the
    // predicate in the parent chain.
    expression->Reparent(parent);
    return expression;
  }

  std::unique_ptr<TnxSqlSimpleExpression> NewExpression(TnxSqlNode* parent) {
    auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
    Expression(*expression);
    return expression;
  }

  // Each term carries the operator on its left; the first has plus and no token. "a - b || c"
  // becomes three terms with plus, minus and concat, all on one level in text order.
  void Expression(TnxSqlSimpleExpression& expression) {
    uint8_t op = nxSqlAddOpPlus;
    PTokenEntry opToken = nullptr;
    for (;;) {
      auto term = std::make_unique<TnxSqlTerm>(&expression);
      term->Operator = op;
      term->OperatorToken = opToken;
      Term(*term);
      expression.AddTerm(std::move(term));
      const int32_t kind = Kind();
      if (kind != tkPlus && kind != tkMinus && kind != tkConcat) break;
      op = kind == tkPlus ? nxSqlAddOpPlus : kind == tkMinus ? nxSqlAddOpMinus : nxSqlAddOpConcat;
      opToken = Take();
    }
  }

  // Works like Expression one level down: the first factor carries multiply with a null token. As
  // Expression calls this for each term, * and / bind tighter than +, - and ||.
  void Term(TnxSqlTerm& term) {
    uint8_t op = nxSqlMulOpMultiply;
    PTokenEntry opToken = nullptr;
    for (;;) {
      std::unique_ptr<TnxSqlFac> factor = Operand(&term);
      factor->Operator = op;
      factor->OperatorToken = opToken;
      term.AddFactor(std::move(factor));
      if (Kind() != tkStar && Kind() != tkSlash) break;
      op = Kind() == tkStar ? nxSqlMulOpMultiply : nxSqlMulOpDivide;
      opToken = Take();
    }
  }

  // Takes at most one leading minus and stores it on the factor, so "-a * b" signs a alone. In "1
  // - -2" Expression consumes the first minus and this method the second.
  std::unique_ptr<TnxSqlFac> Operand(TnxSqlNode* parent) {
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
      // Parentheses always hold a full condition, even around arithmetic. In "(a + b) * 2" the
      // first factor is a condition with a single predicate, a + b, that has no operator.
      auto cond = std::make_unique<TnxSqlFacCond>(parent);
      cond->SetCond(Condition(cond.get()));
      Expect(tkRParen);
      factor = std::move(cond);
    } else if (TokenTextA(FTokens.GetToken(FPosition)) == "CAST") {
      factor = Cast(parent);
    } else if (IsName(Kind()) && TokenTextA(FTokens.GetToken(FPosition)) == "counted") {
      Take();
      factor = std::make_unique<TnxTestFacCounted>(parent);
    } else if (IsName(Kind())) {
      auto column = std::make_unique<TnxSqlFacColumn>(parent);
      auto ref = std::make_unique<TnxSqlFieldRef>(column.get());
      PTokenEntry name = Take();
      // Only the token after the first name tells whether that name was a table or a column, so it
      // is held until the dot has been looked for.
      if (Kind() == tkDot) {
        Take();
        ref->SetTableToken(name);
        if (!IsName(Kind())) throw std::runtime_error("test condition: no column name");
        name = Take();
      }
      ref->SetFieldToken(name);
      // name(argument, ...): a function call.
      if (Kind() == tkLParen && Take()) {
        do {
          ref->AddArgument(NewExpression(ref.get()));
        } while (Kind() == tkComma && Take());
        Expect(tkRParen);
      }
      column->SetFieldRef(std::move(ref));
      factor = std::move(column);
    } else {
      auto literal = std::make_unique<TnxSqlFacLit>(parent);
      literal->SetLiteral(Literal(literal.get()));
      factor = std::move(literal);
    }
    factor->Signed = sign;
    return factor;
  }

  // CAST(expr AS type), type one of a few names, DOUBLE PRECISION and
  // DECIMAL(precision, scale).
  std::unique_ptr<TnxSqlFac> Cast(TnxSqlNode* parent) {
    Take();
    Expect(tkLParen);
    auto function = std::make_unique<TnxSqlFacFunc>(parent);
    // The cast sits inside a function factor, so it can carry a sign and an operator like other
    // factors.
    auto cast = std::make_unique<TnxSqlsfCast>(function.get());
    cast->SetArg(0, NewExpression(cast.get()));
    if (TokenTextA(Take()) != "AS") throw std::runtime_error("test condition: AS expected");
    const std::string type = TokenTextA(Take());
    // FLOAT gives nxtSingle, while REAL and DOUBLE both give nxtDouble. The spelling is compared
    // exactly as TokenTextA returns it.
    const struct {
      const char* Name;
      TnxFieldType Type;
    } types[] = {{"BYTE", nxtByte},    {"SHORTINT", nxtInt8}, {"WORD", nxtWord16},
                 {"SMALLINT", nxtInt16}, {"DWORD", nxtWord32}, {"INTEGER", nxtInt32},
                 {"BIGINT", nxtInt64},  {"FLOAT", nxtSingle}, {"REAL", nxtDouble},
                 {"DOUBLE", nxtDouble}, {"DECIMAL", nxtBCD}};
    const auto known = std::find_if(std::begin(types), std::end(types),
                                    [&](const auto& t) { return type == t.Name; });
    if (known == std::end(types)) throw std::runtime_error("test condition: no type " + type);
    cast->TargetType = known->Type;
    if (type == "DOUBLE") Take();  // PRECISION
    // Both numbers are required: DECIMAL(10, 2) sets Size to 10 and Decimals to 2. The other types
    // leave the two fields untouched.
    if (type == "DECIMAL") {
      Expect(tkLParen);
      cast->Size = int32_t(TokenInt64Value(Take()));
      Expect(tkComma);
      cast->Decimals = int32_t(TokenInt64Value(Take()));
      Expect(tkRParen);
    }
    Expect(tkRParen);
    function->SetFunc(std::move(cast));
    return function;
  }

  std::unique_ptr<TnxSqlLiteral> Literal(TnxSqlNode* parent) {
    switch (Kind()) {
      case tkIntegerLiteral: {
        auto literal = std::make_unique<TnxSqlIntegerLiteral>(parent);
        literal->Token = Take();
        // Integers are converted at once; float, string, date and timestamp literals only record
        // their token here.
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
        // Must precede Take: afterwards Kind would describe the token behind the literal, and TRUE
        // would be stored as false.
        literal->Value = Variant(Kind() == tkTRUE);
        Take();
        return literal;
      }
      case tkDATE: {
        Take();
        auto literal = std::make_unique<TnxSqlDateLiteral>(parent);
        // The node receives the quoted string, not the keyword; a keyword without a string after
        // it throws.
        literal->AddToken(Expect(tkStringLiteral));
        return literal;
      }
      case tkTIMESTAMP: {
        Take();
        auto literal = std::make_unique<TnxSqlTimestampLiteral>(parent);
        literal->AddToken(Expect(tkStringLiteral));
        return literal;
      }
      // Whatever Operand could not recognise ends here, such as a missing right-hand side or an
      // empty argument list.
      default:
        throw std::runtime_error("test condition: no operand here");
    }
  }

  const TTokenList& FTokens;
  int32_t FPosition = 0;
};

// A script of one condition statement; the tokens live with the tree.
struct TCondTree {
  // Declared before Script so that it is destroyed after it: the nodes hold pointers to these
  // tokens. Keep this order.
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TnxSqlBlock> Script;
  // Points into Script, which owns the statement; valid as long as the tree is.
  TnxTestCondStatement* Statement = nullptr;

  TnxSqlCondExp& Cond() const { return *Statement->Cond; }
};

inline TCondTree BuildCondition(std::string_view text) {
  // Restarts the shared counter, so a test counts evaluations from its latest build. Building a
  // second condition discards the count of the first.
  CountedEvaluations() = 0;
  TCondTree tree;
  TScan scan = ScanSql(U16(text));
  if (!scan.Ok) throw std::runtime_error("test condition: the text does not scan");
  tree.Tokens = std::move(scan.List);
  tree.Script = std::make_unique<TnxSqlBlock>(nullptr);
  auto statement = std::make_unique<TnxTestCondStatement>(tree.Script.get());
  // The list lives on the heap, so returning the tree by value moves only the owning pointer and
  // the tokens keep their addresses.
  TConditionBuilder builder(*tree.Tokens);
  statement->Cond = builder.Condition(statement.get());
  if (!builder.AtEnd()) throw std::runtime_error("test condition: text after the condition");
  // The pointer has to be taken before the move on the next line, which leaves the local one null.
  tree.Statement = statement.get();
  tree.Script->AddStatement(std::move(statement));
  return tree;
}

// Conditions from text under any parent; the token lists live with the
// maker.
class TConditionMaker {
public:
  // The returned condition points into a list kept by this maker, so the maker must outlive it.
  // Unlike BuildCondition, this leaves the evaluation counter alone.
  std::unique_ptr<TnxSqlCondExp> operator()(TnxSqlNode* parent, const std::string& text) {
    TScan scan = ScanSql(U16(text));
    if (!scan.Ok) throw std::runtime_error("test condition: the text does not scan");
    FTokens.push_back(std::move(scan.List));
    TConditionBuilder builder(*FTokens.back());
    auto cond = builder.Condition(parent);
    if (!builder.AtEnd()) throw std::runtime_error("test condition: text after the condition");
    return cond;
  }

private:
  // Holding the lists by pointer keeps them in place when the vector grows, so conditions made
  // earlier stay valid.
  std::vector<std::unique_ptr<TTokenList>> FTokens;
};

// The condition's text without the leading blank.
inline std::string CondText(const TnxSqlCondExp& cond) {
  std::string text = WideToAnsi(cond.GetSqlText(), 0);
  return text.starts_with(" ") ? text.substr(1) : text;
}

// Simplify until nothing changes (bounded, so a rewrite that never ends
// fails instead of hanging).
inline int SimplifyFully(TnxSqlCondExp& cond) {
  // Counts the calls that changed something: 0 means the condition was already settled. Up to 200
  // changes are accepted and the 201st throws.
  int steps = 0;
  while (cond.Simplify())
    if (++steps > 200) throw std::runtime_error("Simplify does not settle");
  return steps;
}

// The engine's classes and the test classes of the condition trees.
class TSqlCondClassesScope : public TSqlTreeClassesScope {
public:
  // The base constructor has registered its classes by now, and the destructor below removes this
  // class before the base undoes its own work.
  TSqlCondClassesScope() { nxSqlRegisterNodeClass<TnxTestCondStatement>(); }
  ~TSqlCondClassesScope() { nxSqlUnregisterNodeClass<TnxTestCondStatement>(); }
};

}  // namespace nx::test
