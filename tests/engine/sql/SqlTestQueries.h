// Query trees from SQL text for the query tests, until the grammar builds
// them: a small reader of the SELECT subset the tests use.
//
//   SELECT [DISTINCT] [TOP n [PERCENT] [, m]] item {, item}
//     [INTO [db.]name] FROM ref {, ref} [WHERE condition]
//   item      = * | q.* | operand [[AS] name]
//   ref       = primary {join}
//   primary   = [db.]name [[AS] alias] [(name {, name})] | ( ref ) [[AS] alias]
//   join      = CROSS JOIN primary
//             | [NATURAL] [INNER | LEFT [OUTER] | RIGHT [OUTER] | FULL [OUTER]] JOIN primary
//               [ON condition]
//   condition = term {OR term};  term = factor {AND factor}
//   factor    = [NOT] operand [op operand]   (op one of = <> < <= > >=)
//             | [NOT] ( condition )
//   operand   = [q.]column | [-]integer | NULL | 'text'
//             | COUNT(*) | (COUNT | MIN | MAX) ( [ALL | DISTINCT] operand )
//
// Names keep their tokens, so messages carry positions as the parser's
// trees would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "SqlTestSupport.h"
#include "nxsqlAggregate.h"
#include "nxsqlBlock.h"
#include "nxsqlCP.h"
#include "nxsqlCondExp.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlLiterals.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableRef.h"
#include "nxsqlTokenizer.h"

namespace nx::test {

// Recursive descent over a scanned token list that builds query nodes directly, each grammar rule
// being a method that starts at FPosition and leaves it after the last token it used. Select
// drives the clauses in order and calls Selection, TableRef and Condition, which lead down to
// Operand, and parentheses lead back up to TableRef or Condition. Each node is created with its
// parent's raw pointer and then moved into that parent. Text outside the subset throws
// std::runtime_error or is left unread, so a caller must check AtEnd after Select. The nodes keep
// pointers to tokens, so the list must outlive the tree.
class TQueryReader {
public:
  explicit TQueryReader(const TTokenList& tokens) : FTokens(tokens) {}

  std::unique_ptr<TnxSqlSELECT> Select(TnxSqlNode* parent) {
    Expect("SELECT");
    auto select = std::make_unique<TnxSqlSELECT>(parent);
    if (Accept("DISTINCT")) select->SetDistinct(true);
    if (Accept("TOP")) {
      // The count comes first and the start second: TOP 5, 3 sets a top count of 5 and a top start
      // of 3. PERCENT can only stand between the two.
      select->SetTopCount(SignedInteger());
      if (Accept("PERCENT")) select->SetPercent(true);
      if (Kind() == tkComma) {
        Take();
        select->SetTopStart(SignedInteger());
      }
    }
    auto list = std::make_unique<TnxSqlSelectionList>(select.get());
    do {
      // Take returns the comma's token pointer, which is non-null, so the loop condition both
      // tests for a comma and steps over it. A trailing comma therefore leads to another Selection
      // call, which throws when it finds FROM.
      list->Add(Selection(list.get()));
    } while (Kind() == tkComma && Take());
    select->SetSelectionList(std::move(list));
    if (Accept("INTO")) {
      // Whether the first name is a database or a table is known only once the next token is seen,
      // so it is held until the dot has been looked for.
      PTokenEntry first = Name();
      if (Kind() == tkDot) {
        Take();
        select->SetIntoDatabaseToken(first);
        select->SetIntoTableToken(Name());
      } else {
        select->SetIntoTableToken(first);
      }
    }
    Expect("FROM");
    auto from = std::make_unique<TnxSqlTableRefList>(select.get());
    do {
      from->Add(TableRef(from.get()));
    } while (Kind() == tkComma && Take());
    select->SetTableRefList(std::move(from));
    if (Accept("WHERE")) select->SetWhere(Condition(select.get()));
    return select;
  }

  // The list may finish with a tkEof token or simply run out; both count as the end.
  bool AtEnd() const { return FPosition >= FTokens.Count() || Kind() == tkEof; }

  // AND binds tighter than OR because the inner loop gathers factors before the outer one looks
  // for OR. For a = 1 OR b = 2 AND c = 3 the result has two terms, the first with one factor and
  // the second with two. It stops at the first token that is neither word, which the caller must
  // deal with.
  std::unique_ptr<TnxSqlCondExp> Condition(TnxSqlNode* parent) {
    auto condition = std::make_unique<TnxSqlCondExp>(parent);
    do {
      auto term = std::make_unique<TnxSqlCondTerm>(condition.get());
      do {
        term->AddFactor(Factor(term.get()));
      } while (Accept("AND"));
      condition->AddTerm(std::move(term));
    } while (Accept("OR"));
    return condition;
  }

private:
  // Past the end this answers tkEof, so callers can look at the current kind without checking the
  // position first.
  int32_t Kind() const {
    return FPosition < FTokens.Count() ? FTokens.GetTokenKind(FPosition) : int32_t(tkEof);
  }
  // Upper-cased so that keywords match in any case. At the end it is empty, which matches no
  // keyword, so Accept fails there instead of reading past the list.
  std::string Word() const {
    if (AtEnd()) return "";
    std::string text = TokenTextA(FTokens.GetToken(FPosition));
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
  // There is no bounds check here, so look at Kind or Word before taking a token.
  PTokenEntry Take() { return FTokens.GetToken(FPosition++); }
  // Consumes the token only on a match; on false the position is unchanged, which lets callers try
  // one keyword after another.
  bool Accept(std::string_view word) {
    if (Word() != word) return false;
    Take();
    return true;
  }
  void Expect(std::string_view word) {
    if (!Accept(word)) throw std::runtime_error("test query: expected " + std::string(word));
  }
  static bool IsReservedWord(const std::string& word) {
    // These words can't be unquoted names. That is what ends an optional alias: in SELECT a FROM
    // t, FROM would otherwise be read as the alias of a. A new keyword that may follow a name or
    // an operand has to be added here too.
    static const char* const kWords[] = {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT",
                                         "AS", "INTO", "NULL", "DISTINCT", "TOP",
                                         "COUNT", "MIN", "MAX", "ALL", "CROSS", "JOIN",
                                         "INNER", "LEFT", "RIGHT", "FULL", "OUTER",
                                         "NATURAL", "ON"};
    for (const char* w : kWords)
      if (word == w) return true;
    return false;
  }
  bool AtName() const {
    const int32_t kind = Kind();
    // Quoted names pass before the reserved list is consulted, so a quoted word from that list can
    // still name a column or table.
    if (kind == tkQuotedName || kind == tkQuotedTempName) return true;
    // Words to which the tokenizer gives a reserved kind are still accepted as names here, unless
    // the list above holds them.
    return (kind == tkIdentifier || kind >= nxSqlFirstReservedKind) && !IsReservedWord(Word());
  }
  PTokenEntry Name() {
    if (!AtName()) throw std::runtime_error("test query: a name expected");
    return Take();
  }
  int32_t SignedInteger() {
    const bool negative = Kind() == tkMinus && Take();
    if (Kind() != tkIntegerLiteral) throw std::runtime_error("test query: an integer expected");
    const int32_t value = int32_t(TokenInt64Value(Take()));
    return negative ? -value : value;
  }

  std::unique_ptr<TnxSqlSelection> Selection(TnxSqlNode* parent) {
    auto selection = std::make_unique<TnxSqlSelection>(parent);
    if (Kind() == tkStar) {
      Take();
      // A bare star is a column reference with neither qualifier nor column token; q.* comes
      // through Operand and has only the qualifier.
      selection->SetExpression(ColumnOperand(selection.get(), nullptr, nullptr));
      return selection;
    }
    selection->SetExpression(Operand(selection.get()));
    // After AS a name is required and Name throws without one; without AS, an alias is read only
    // if a name follows.
    if (Accept("AS") || AtName()) {
      auto alias = std::make_unique<TnxSqlColumn>(selection.get());
      alias->SetColumnToken(Name());
      selection->SetColumnAlias(std::move(alias));
    }
    return selection;
  }

  // Joins associate to the left: the tree built so far becomes the left side of the next join. For
  // a JOIN b LEFT JOIN c the outer node is the left join, with a JOIN b on its left and c on its
  // right. The right side is read by Primary alone, so a join nested there needs parentheses.
  std::unique_ptr<TnxSqlTableRef> TableRef(TnxSqlNode* parent) {
    std::unique_ptr<TnxSqlTableRef> current = Primary(parent);
    for (;;) {
      TnxSqlJoinKind kind = nxSqlJoinInner;
      bool natural = false;
      // Join words are consumed before it is known that JOIN follows, so the position is saved to
      // give them back if it doesn't.
      const size_t start = size_t(FPosition);
      if (Accept("CROSS")) {
        kind = nxSqlJoinCross;
      } else {
        natural = Accept("NATURAL");
        if (Accept("LEFT")) kind = nxSqlJoinLeftOuter;
        else if (Accept("RIGHT")) kind = nxSqlJoinRightOuter;
        else if (Accept("FULL")) kind = nxSqlJoinFullOuter;
        else Accept("INNER");
        // OUTER is optional and is looked for only after LEFT, RIGHT or FULL. With none of the
        // join words present, kind stays inner, so a plain JOIN is an inner join.
        if (kind != nxSqlJoinInner) Accept("OUTER");
      }
      if (!Accept("JOIN")) {
        FPosition = int32_t(start);
        return current;
      }
      // A join is wrapped in three nodes, table reference, table expression and join, so that it
      // can stand wherever a plain table reference does, including as the left side of the next
      // join.
      auto outer = std::make_unique<TnxSqlTableRef>(parent);
      auto exp = std::make_unique<TnxSqlTableExp>(outer.get());
      auto join = std::make_unique<TnxSqlJoinTableExp>(exp.get());
      join->Kind = kind;
      join->Natural = natural;
      join->SetLeftTableRef(std::move(current));
      join->SetRightTableRef(Primary(join.get()));
      // ON is optional and its absence isn't reported. After CROSS JOIN it is not read at all, and
      // since it can't be an alias it stays unread and ReadQuery throws.
      if (kind != nxSqlJoinCross && Accept("ON"))
        join->SetOnCondition(Condition(join.get()));
      exp->SetJoin(std::move(join));
      outer->SetTableExp(std::move(exp));
      current = std::move(outer);
    }
  }

  std::unique_ptr<TnxSqlTableRef> Primary(TnxSqlNode* parent) {
    if (Kind() == tkLParen) {
      Take();
      std::unique_ptr<TnxSqlTableRef> inner = TableRef(parent);
      if (Kind() != tkRParen) throw std::runtime_error("test query: ) expected");
      Take();
      // The alias is set on the node returned for the parentheses, so in (a JOIN b) x it names the
      // whole join. No column list is read in this form.
      if (Accept("AS") || AtName()) inner->SetAliasToken(Name());
      return inner;
    }
    auto ref = std::make_unique<TnxSqlTableRef>(parent);
    PTokenEntry first = Name();
    if (Kind() == tkDot) {
      Take();
      ref->SetDatabaseToken(first);
      ref->SetTableToken(Name());
    } else {
      ref->SetTableToken(first);
    }
    // The alias comes before the column list, as in t AS x (a, b). The list can also follow the
    // table name directly.
    if (Accept("AS") || AtName()) ref->SetAliasToken(Name());
    if (Kind() == tkLParen) {
      Take();
      auto list = std::make_unique<TnxSqlNodeList>(ref.get());
      do {
        auto item = std::make_unique<TnxSqlInsertItem>(list.get());
        item->SetColumnToken(Name());
        list->Add(std::move(item));
      } while (Kind() == tkComma && Take());
      if (Kind() != tkRParen) throw std::runtime_error("test query: ) expected");
      Take();
      ref->SetColumnList(std::move(list));
    }
    return ref;
  }

  std::unique_ptr<TnxSqlCondFactor> Factor(TnxSqlNode* parent) {
    auto factor = std::make_unique<TnxSqlCondFactor>(parent);
    // The negation belongs to the factor, so NOT a = 1 negates the whole comparison. Only one NOT
    // is read; a second one reaches Operand and throws there.
    if (Accept("NOT")) factor->Negated = true;
    auto predicate = std::make_unique<TnxSqlCPSimple>(factor.get());
    if (Kind() == tkLParen) {
      Take();
      // A parenthesised condition is wrapped as an expression with one term and one factor,
      // because the predicate's left side takes an expression. No operator is looked for after the
      // closing parenthesis, so (a) = 1 leaves the equals sign unread.
      auto expression = std::make_unique<TnxSqlSimpleExpression>(predicate.get());
      auto term = std::make_unique<TnxSqlTerm>(expression.get());
      auto nested = std::make_unique<TnxSqlFacCond>(term.get());
      nested->SetCond(Condition(nested.get()));
      if (Kind() != tkRParen) throw std::runtime_error("test query: ) expected");
      Take();
      term->AddFactor(std::move(nested));
      expression->AddTerm(std::move(term));
      predicate->SetLeft(std::move(expression));
    } else {
      predicate->SetLeft(Operand(predicate.get()));
      const int32_t kind = Kind();
      // Operators are numbered 1 to 6 in the order =, <=, <, >, >=, <>, and 0 means that none
      // follows. For a >= 3 the operator is 5 and both sides are set; for a lone operand the right
      // side stays unset.
      const TnxSqlRelOp op = kind == tkEqual ? 1 : kind == tkLessEqual ? 2 : kind == tkLess ? 3
                           : kind == tkGreater ? 4 : kind == tkGreaterEqual ? 5
                           : kind == tkNotEqual ? 6 : 0;
      if (op != 0) {
        predicate->OperatorToken = Take();
        predicate->Operator = op;
        predicate->SetRight(Operand(predicate.get()));
      }
    }
    factor->SetPredicate(std::move(predicate));
    return factor;
  }

  // Puts a single factor into the term and expression that the callers need. The factor is made by
  // a callback because it needs the term as its parent, and the term exists only here. The
  // callback is a plain function pointer, so its lambda can't capture and gets its inputs through
  // data. It runs before Wrap returns, so data may point to a caller's local.
  static std::unique_ptr<TnxSqlSimpleExpression> Wrap(TnxSqlNode* parent,
                                                      std::unique_ptr<TnxSqlFac> (*make)(
                                                          TnxSqlNode*, void*),
                                                      void* data) {
    auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
    auto term = std::make_unique<TnxSqlTerm>(expression.get());
    term->AddFactor(make(term.get(), data));
    expression->AddTerm(std::move(term));
    return expression;
  }

  static std::unique_ptr<TnxSqlSimpleExpression> ColumnOperand(TnxSqlNode* parent,
                                                              PTokenEntry qualifier,
                                                              PTokenEntry column) {
    struct TNames {
      PTokenEntry Qualifier, Column;
    } names{qualifier, column};
    return Wrap(parent, [](TnxSqlNode* p, void* d) -> std::unique_ptr<TnxSqlFac> {
      auto& n = *static_cast<TNames*>(d);
      auto factor = std::make_unique<TnxSqlFacColumn>(p);
      auto ref = std::make_unique<TnxSqlFieldRef>(factor.get());
      // A null token means that this part was not written and is left unset: both null for *, no
      // column for q.*, no qualifier for a plain column.
      if (n.Qualifier) ref->SetTableToken(n.Qualifier);
      if (n.Column) ref->SetFieldToken(n.Column);
      factor->SetFieldRef(std::move(ref));
      return factor;
    }, &names);
  }

  std::unique_ptr<TnxSqlSimpleExpression> Operand(TnxSqlNode* parent) {
    if (Kind() == tkIntegerLiteral || Kind() == tkMinus) {
      const bool negative = Kind() == tkMinus && Take();
      PTokenEntry token = Take();
      struct TData {
        PTokenEntry Token;
        bool Negative;
      } data{token, negative};
      return Wrap(parent, [](TnxSqlNode* p, void* d) -> std::unique_ptr<TnxSqlFac> {
        auto& v = *static_cast<TData*>(d);
        auto factor = std::make_unique<TnxSqlFacLit>(p);
        auto literal = std::make_unique<TnxSqlIntegerLiteral>(factor.get());
        literal->Token = v.Token;
        // The literal keeps the value without its sign, and the minus goes to the factor: -5 gives
        // Value 5 with Signed true.
        literal->Value = TokenInt64Value(v.Token);
        factor->Literal = std::move(literal);
        factor->Signed = v.Negative;
        return factor;
      }, &data);
    }
    if (Accept("NULL"))
      return Wrap(parent, [](TnxSqlNode* p, void*) -> std::unique_ptr<TnxSqlFac> {
        auto factor = std::make_unique<TnxSqlFacLit>(p);
        factor->Literal = std::make_unique<TnxSqlNullLiteral>(factor.get());
        return factor;
      }, nullptr);
    if (Kind() == tkStringLiteral) {
      PTokenEntry token = Take();
      return Wrap(parent, [](TnxSqlNode* p, void* d) -> std::unique_ptr<TnxSqlFac> {
        auto factor = std::make_unique<TnxSqlFacLit>(p);
        auto literal = std::make_unique<TnxSqlStringLiteral>(factor.get());
        literal->AddToken(static_cast<PTokenEntry>(const_cast<const void*>(d)));
        factor->Literal = std::move(literal);
        return factor;
      }, const_cast<void*>(static_cast<const void*>(token)));
    }
    const std::string word = Word();
    // The parenthesis is looked for one token ahead, before anything is consumed. Without it the
    // word falls through to Name, which throws because these three words are in the reserved list.
    if ((word == "COUNT" || word == "MIN" || word == "MAX") &&
        FPosition + 1 < FTokens.Count() && FTokens.GetTokenKind(FPosition + 1) == tkLParen) {
      Take();
      Take();
      auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
      auto term = std::make_unique<TnxSqlTerm>(expression.get());
      auto factor = std::make_unique<TnxSqlFacAgg>(term.get());
      auto aggregate = std::make_unique<TnxSqlAggregate>(factor.get());
      aggregate->Kind = word == "COUNT" ? nxSqlAggCount : word == "MIN" ? nxSqlAggMin : nxSqlAggMax;
      // For a star the argument stays unset, which tells COUNT(*) from COUNT(a).
      if (Kind() == tkStar) {
        Take();
      } else {
        if (Accept("DISTINCT")) aggregate->Distinct = true;
        else Accept("ALL");
        aggregate->SetArgument(Operand(aggregate.get()));
      }
      if (Kind() != tkRParen) throw std::runtime_error("test query: ) expected");
      Take();
      factor->SetAggregate(std::move(aggregate));
      term->AddFactor(std::move(factor));
      expression->AddTerm(std::move(term));
      return expression;
    }
    PTokenEntry first = Name();
    if (Kind() == tkDot) {
      Take();
      if (Kind() == tkStar) {
        Take();
        return ColumnOperand(parent, first, nullptr);
      }
      return ColumnOperand(parent, first, Name());
    }
    return ColumnOperand(parent, nullptr, first);
  }

  const TTokenList& FTokens;
  int32_t FPosition = 0;
};

// A script holding one SELECT read from text; the tokens live with it.
struct TQueryTree {
  // Declared before Script so that it is destroyed after it: members go in reverse order, and the
  // script's nodes point into these tokens.
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TnxSqlBlock> Script;
  // Not owned: it points into Script, and stays valid when the struct is moved because the nodes
  // themselves don't move.
  TnxSqlSELECT* Select = nullptr;
};

inline TQueryTree ReadQuery(std::string_view text) {
  TQueryTree tree;
  TScan scan = ScanSql(U16(text));
  if (!scan.Ok) throw std::runtime_error("test query: the text does not scan");
  tree.Tokens = std::move(scan.List);
  tree.Script = std::make_unique<TnxSqlBlock>(nullptr);
  TQueryReader reader(*tree.Tokens);
  std::unique_ptr<TnxSqlSELECT> select = reader.Select(tree.Script.get());
  // The reader stops quietly at the first token it has no rule for, so this check is what turns
  // unsupported text into an error.
  if (!reader.AtEnd()) throw std::runtime_error("test query: text after the query");
  // The pointer is taken before the next line moves the SELECT into the script and leaves the
  // local empty.
  tree.Select = select.get();
  tree.Script->AddStatement(std::move(select));
  return tree;
}

// The same through the SQL parser: the statement is a table expression
// whose SELECT is taken.
inline TQueryTree ParseQuery(std::string_view text) {
  TQueryTree tree;
  tree.Script = nxSqlParseScript(U16(text), tree.Tokens);
  // A null script, a statement count other than one, another kind of statement, or an expression
  // without a simple SELECT all end in a null Select and the one exception below.
  auto* exp = tree.Script && tree.Script->StatementCount() == 1
                  ? dynamic_cast<TnxSqlTableExp*>(tree.Script->GetStatement(0))
                  : nullptr;
  tree.Select = exp ? exp->SimpleSelect() : nullptr;
  if (!tree.Select) throw std::runtime_error("test query: the parser built no plain SELECT");
  return tree;
}

}  // namespace nx::test
