// Search conditions and predicates, and the factors that open one: a
// parenthesised condition or query, an aggregate, a searched CASE.
#include "nxsqlAggregate.h"
#include "nxsqlCP.h"
#include "nxsqlCPContains.h"
#include "nxsqlCPIn.h"
#include "nxsqlCPLike.h"
#include "nxsqlCondExp.h"
#include "nxsqlFac.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlTableExp.h"

namespace nx {

namespace {

using sqlparser_helpers::New;

// The node moved under its new parent (the one that takes it over).
template <class T>
std::unique_ptr<T> Under(TnxSqlNode* parent, std::unique_ptr<T> node) {
  // A null node passes through untouched, and a node already under this parent is not reparented.
  // The node is taken by value, so the caller's pointer is empty as soon as the call is made.
  if (node && node->Parent() != parent) node->Reparent(parent);
  return node;
}

}  // namespace

// CondExp = CondTerm { OR CondTerm }
// CondTerm = CondFactor { AND CondFactor }
bool TnxSQLParser::CondExp(TnxSqlNode* parent, std::unique_ptr<TnxSqlCondExp>& condition) {
  // The two nested lists give AND its tighter binding. For a = 1 OR b = 2 AND c = 3 the outer list
  // adds two terms: the first holds one factor, the second holds two. The condition is created
  // before its first term because the terms need it as their parent, so after a failure the caller
  // may be left with an unfinished condition and must go by the return value.
  return Seq([&] {
    return Act([&] { condition = New<TnxSqlCondExp>(parent); }) && [&] {
      // One variable serves all the terms: the Act at the start of an item gives it a new node,
      // and AddTerm empties it again at the end.
      std::unique_ptr<TnxSqlCondTerm> term;
      return List(tkOR, [&] {
        return Act([&] { term = New<TnxSqlCondTerm>(condition.get()); }) &&
               List(tkAND, [&] {
                 // Declared inside the item, so the factor after an AND starts from an empty
                 // pointer.
                 std::unique_ptr<TnxSqlCondFactor> factor;
                 return CondFactor(term.get(), factor) &&
                        Act([&] { term->AddFactor(std::move(factor)); });
               }) &&
               Act([&] { condition->AddTerm(std::move(term)); });
      });
    }();
  });
}

// CondFactor = [ NOT ] CondPrimary
bool TnxSQLParser::CondFactor(TnxSqlNode* parent, std::unique_ptr<TnxSqlCondFactor>& factor) {
  // The factor exists before NOT is looked for, since the flag is stored on it. This NOT covers
  // the whole predicate and is kept apart from one inside a tail: NOT x NOT IN (1) sets Negated on
  // the factor and also on the IN operand.
  return Act([&] { factor = New<TnxSqlCondFactor>(parent); }) &&
         Opt([&] { return Tok(tkNOT) && Act([&] { factor->Negated = true; }); }) &&
         CondPrimary(factor.get());
}

// CondPrimary = ExistsPredicate | UniquePredicate | ContainsPredicate
//             | SimpleExpression [ ComparisonTail | [ NOT ] BetweenTail
//               | [ NOT ] LikeTail | [ NOT ] InTail | MatchTail | IsTail ]
bool TnxSQLParser::CondPrimary(TnxSqlCondFactor* factor) {
  // Generic because the predicates have different types. A predicate is handed to the factor as
  // the last step of its alternative, so one that fails part way leaves the factor without it.
  const auto set = [&](auto predicate) { factor->SetPredicate(std::move(predicate)); };
  return Alt(
      // ExistsPredicate = EXISTS '(' Select ')'
      [&] {
        std::unique_ptr<TnxSqlCPExists> exists;
        // The query is parsed with the predicate as its parent while both are still locals.
        // Declared second, it is destroyed first if the match fails, so it does not outlive the
        // node it points to. The other rules declare their locals in the same parent-first order.
        std::unique_ptr<TnxSqlSELECT> select;
        return Tok(tkEXISTS) && Act([&] { exists = New<TnxSqlCPExists>(factor); }) &&
               Tok(tkLParen) && Select(exists.get(), select) && Tok(tkRParen) && Act([&] {
                 exists->SetSubquery(std::move(select));
                 set(std::move(exists));
               });
      },
      // UniquePredicate = UNIQUE '(' TableExp ')'
      [&] {
        std::unique_ptr<TnxSqlCPUnique> unique;
        std::unique_ptr<TnxSqlTableExp> query;
        return Tok(tkUNIQUE) && Act([&] { unique = New<TnxSqlCPUnique>(factor); }) &&
               Tok(tkLParen) && TableExp(unique.get(), nullptr, query) && Tok(tkRParen) &&
               Act([&] {
                 unique->SetSubquery(std::move(query));
                 set(std::move(unique));
               });
      },
      [&] { return ContainsPredicate(factor); },
      [&] {
        // The operand has to be parsed before it is known which predicate it belongs to, so it
        // starts out under the factor and is moved under the predicate later. If no tail follows,
        // the expression alone becomes the predicate.
        std::unique_ptr<TnxSqlSimpleExpression> left;
        return SimpleExpression(factor, left) &&
               Alt([&] { return PredicateTail(factor, left); },
                   [&] {
                     return Act([&] {
                       // A simple predicate with only a left side stands for a bare expression.
                       // Its Operator is not set here, so code that walks the tree must expect a
                       // TnxSqlCPSimple with no right side and no clause.
                       auto simple = New<TnxSqlCPSimple>(factor);
                       simple->SetLeft(Under(simple.get(), std::move(left)));
                       set(std::move(simple));
                     });
                   });
      });
}

// The tails that take the expression before them as their left operand.
bool TnxSQLParser::PredicateTail(TnxSqlCondFactor* factor,
                                 std::unique_ptr<TnxSqlSimpleExpression>& left) {
  // Tried after every operand of a condition and every select item.
  static constexpr int32_t kStarts[] = {
      tkEqual, tkLessEqual, tkLess, tkGreater, tkGreaterEqual, tkNotEqual, tkPercent,
      tkPercentPercent, tkNOT, tkBETWEEN, tkNOT, tkLIKE, tkNOT, tkIN, tkMATCH, tkIS};
  // Returns early, with the left operand untouched, when the coming tokens cannot open a tail. A
  // new tail needs its opening tokens in this table as well as an alternative below, or it would
  // be turned away here.
  if (CannotStart(kStarts, 2)) return false;
  const auto set = [&](auto predicate) { factor->SetPredicate(std::move(predicate)); };
  // Shared by the alternatives. For x NOT LIKE y the BETWEEN alternative reads NOT and sets this
  // before it fails on its keyword; the LIKE alternative then reads the same NOT again, so the
  // value still fits.
  bool negated = false;
  const auto notWord = [&] {
    return Opt([&] { return Tok(tkNOT) && Act([&] { negated = true; }); });
  };
  // An alternative moves the left operand away only after its own keyword or operator has matched.
  // One that fails earlier leaves the operand for the next, so the move must not be put ahead of
  // the keyword.
  return Alt(
      // ComparisonTail = CompOp ( AllOrAnyClause | SimpleExpression )
      [&] {
        std::unique_ptr<TnxSqlCPSimple> comparison;
        TnxSqlRelOp op = nxSqlRelNone;
        // The inner lambda copies kind and code because they are parameters of this call and are
        // gone by the time Alt runs it. It may refer to op, which lives in the enclosing
        // alternative. For a >= b, op ends up as 5.
        const auto compOp = [&](int32_t kind, TnxSqlRelOp code) {
          return [&, kind, code] { return Tok(kind) && Act([&] { op = code; }); };
        };
        return Alt(compOp(tkEqual, 1), compOp(tkLessEqual, 2), compOp(tkLess, 3),
                   compOp(tkGreater, 4), compOp(tkGreaterEqual, 5), compOp(tkNotEqual, 6),
                   compOp(tkPercent, 7), compOp(tkPercentPercent, 8)) &&
               Act([&] {
                 comparison = New<TnxSqlCPSimple>(factor);
                 comparison->Operator = op;
                 // Must be read before the right side is parsed, while the operator is still the
                 // last token taken. The position is used in the error message below.
                 comparison->OperatorToken = PreviousToken();
                 comparison->SetLeft(Under(comparison.get(), std::move(left)));
               }) &&
               Alt(
                   // AllOrAnyClause = ( ALL | ANY | SOME ) '(' Select ')'
                   [&] {
                     std::unique_ptr<TnxSqlAllOrAnyClause> clause;
                     std::unique_ptr<TnxSqlSELECT> select;
                     return Act([&] {
                              // The clause hangs under the comparison, not under the factor,
                              // because it takes the place of the right operand.
                              clause = New<TnxSqlAllOrAnyClause>(comparison.get());
                            }) &&
                            Alt([&] { return Tok(tkALL) && Act([&] { clause->All = true; }); },
                                [&] { return Tok(tkANY); }, [&] { return Tok(tkSOME); }) &&
                            Tok(tkLParen) && Select(clause.get(), select) && Tok(tkRParen) &&
                            Act([&] {
                              clause->SetSubquery(std::move(select));
                              comparison->SetClause(std::move(clause));
                            });
                   },
                   [&] {
                     std::unique_ptr<TnxSqlSimpleExpression> right;
                     return SimpleExpression(comparison.get(), right) && Act([&] {
                              // A literal NULL on the right, as in a = NULL, is reported with an
                              // exception instead of a failed match, so the user gets the
                              // operator's position and a hint. Only the right operand is tested
                              // here.
                              if (right->IsNullLiteral())
                                throw Exception(
                                    "Comparing against literal NULL is not allowed (" +
                                    TokenPositionText(comparison->OperatorToken) +
                                    "). Use an IS NULL test instead");
                              comparison->SetRight(std::move(right));
                            });
                   }) &&
               Act([&] { set(std::move(comparison)); });
      },
      // BetweenTail = BETWEEN SimpleExpression AND SimpleExpression
      [&] {
        std::unique_ptr<TnxSqlCPBetween> between;
        std::unique_ptr<TnxSqlSimpleExpression> low, high;
        // The AND between the bounds is taken here, before the AND list of CondExp can see it. In
        // a BETWEEN 1 AND 5 AND b = 2 the first AND separates the bounds 1 and 5, and the second
        // starts a new factor.
        return notWord() && Tok(tkBETWEEN) && Act([&] {
                 between = New<TnxSqlCPBetween>(factor);
                 between->Negated = negated;
                 between->SetTested(Under(between.get(), std::move(left)));
               }) &&
               SimpleExpression(between.get(), low) && Tok(tkAND) &&
               SimpleExpression(between.get(), high) && Act([&] {
                 between->SetLow(std::move(low));
                 between->SetHigh(std::move(high));
                 set(std::move(between));
               });
      },
      // LikeTail = LIKE SimpleExpression [ ESCAPE SimpleExpression ] [ IGNORE CASE ]
      [&] {
        std::unique_ptr<TnxSqlCPLike> like;
        std::unique_ptr<TnxSqlSimpleExpression> pattern, escape;
        return notWord() && Tok(tkLIKE) && Act([&] {
                 like = New<TnxSqlCPLike>(factor);
                 like->Negated = negated;
                 like->SetTested(Under(like.get(), std::move(left)));
               }) &&
               SimpleExpression(like.get(), pattern) &&
               Act([&] { like->SetPattern(std::move(pattern)); }) && Opt([&] {
                 return Tok(tkESCAPE) && SimpleExpression(like.get(), escape) &&
                        Act([&] { like->SetEscape(std::move(escape)); });
               }) &&
               Opt([&] {
                 return Tok(tkIGNORE) && Tok(tkCASE) && Act([&] { like->IgnoreCase = true; });
               }) &&
               Act([&] { set(std::move(like)); });
      },
      // InTail = IN '(' ( Select | SimpleExpressionList ) ')'
      [&] {
        // Negation is stored on the operand, not on the TnxSqlCPIn node as BETWEEN and LIKE do
        // with theirs. x NOT IN (1, 2) gives a TnxSqlInSimple with two values and Negated set.
        std::unique_ptr<TnxSqlCPIn> in;
        return notWord() && Tok(tkIN) && Act([&] {
                 in = New<TnxSqlCPIn>(factor);
                 in->SetTested(Under(in.get(), std::move(left)));
               }) &&
               Tok(tkLParen) &&
               Alt(
                   [&] {
                     // The query form is tried first. Its operand node is a local that reaches the
                     // predicate only once the query is complete, so a failed try is dropped and
                     // the value list starts with a node of its own.
                     std::unique_ptr<TnxSqlInSub> sub;
                     std::unique_ptr<TnxSqlSELECT> select;
                     return Act([&] { sub = New<TnxSqlInSub>(in.get()); }) &&
                            Select(sub.get(), select) && Act([&] {
                              sub->SetSubquery(std::move(select));
                              sub->Negated = negated;
                              in->SetOperand(std::move(sub));
                            });
                   },
                   [&] {
                     std::unique_ptr<TnxSqlInSimple> list;
                     return Act([&] { list = New<TnxSqlInSimple>(in.get()); }) &&
                            List(tkComma,
                                 [&] {
                                   // A fresh pointer for each value. AddValue takes them in the
                                   // order written.
                                   std::unique_ptr<TnxSqlSimpleExpression> value;
                                   return SimpleExpression(list.get(), value) &&
                                          Act([&] { list->AddValue(std::move(value)); });
                                 }) &&
                            Act([&] {
                              list->Negated = negated;
                              in->SetOperand(std::move(list));
                            });
                   }) &&
               Tok(tkRParen) && Act([&] { set(std::move(in)); });
      },
      // MatchTail = MATCH [ UNIQUE ] [ PARTIAL | FULL | SIMPLE ] '(' Select ')'
      [&] {
        // This tail takes no NOT of its own. A negated match is written with NOT before the
        // operand, which CondFactor stores on the factor.
        std::unique_ptr<TnxSqlCPMatch> match;
        std::unique_ptr<TnxSqlSELECT> select;
        return Tok(tkMATCH) && Act([&] {
                 match = New<TnxSqlCPMatch>(factor);
                 match->SetTested(Under(match.get(), std::move(left)));
               }) &&
               Opt([&] { return Tok(tkUNIQUE) && Act([&] { match->Unique = true; }); }) &&
               Opt([&] {
                 return Alt(
                     [&] {
                       return Tok(tkPARTIAL) && Act([&] { match->Kind = nxSqlMatchPartial; });
                     },
                     [&] { return Tok(tkFULL) && Act([&] { match->Kind = nxSqlMatchFull; }); },
                     [&] { return Tok(tkSIMPLE); });
               }) &&
               Tok(tkLParen) && Select(match.get(), select) && Tok(tkRParen) && Act([&] {
                 match->SetSubquery(std::move(select));
                 set(std::move(match));
               });
      },
      // IsTail = IS [ NOT ] ( NULL | TRUE | FALSE | UNKNOWN )
      [&] {
        // Starts as the NULL test, which is why the NULL alternative below needs no action. Here
        // NOT comes after the keyword: x IS NOT FALSE gives nxSqlIsFalse with Negated set.
        int32_t kind = nxSqlIsNull;
        return Tok(tkIS) && notWord() &&
               Alt([&] { return Tok(tkNULL); },
                   [&] { return Tok(tkTRUE) && Act([&] { kind = nxSqlIsTrue; }); },
                   [&] { return Tok(tkFALSE) && Act([&] { kind = nxSqlIsFalse; }); },
                   [&] { return Tok(tkUNKNOWN) && Act([&] { kind = nxSqlIsUnknown; }); }) &&
               Act([&] {
                 // The node is built only after the whole tail has matched, so a failure after IS
                 // leaves the left operand in place.
                 auto is = New<TnxSqlCPIs>(factor);
                 is->Kind = kind;
                 is->Negated = negated;
                 is->SetTested(Under(is.get(), std::move(left)));
                 set(std::move(is));
               });
      });
}

// ContainsPredicate = CONTAINS '(' ObjectName ',' FullTextCondition ')'
// FullTextCondition = FullTextSearchTerm { OR FullTextSearchTerm }
// FullTextSearchTerm = FullTextSearchFactor { AND FullTextSearchFactor }
// FullTextSearchFactor = [ NOT ] SimpleExpression
bool TnxSQLParser::ContainsPredicate(TnxSqlCondFactor* factor) {
  // The column comes as a name token inside the parentheses, so this predicate has no left operand
  // and is not one of the tails. The search condition has the same two levels as CondExp: 'a' OR
  // 'b' AND NOT 'c' gives two terms, the second with two factors, the last of them negated.
  std::unique_ptr<TnxSqlCPContains> contains;
  PTokenEntry name = nullptr;
  return Tok(tkCONTAINS) && Tok(tkLParen) && ObjectName(name) && Act([&] {
           contains = New<TnxSqlCPContains>(factor);
           contains->SetNameToken(name);
         }) &&
         Tok(tkComma) && List(tkOR, [&] {
           std::unique_ptr<TnxSqlFullTextSearchTerm> term;
           return Act([&] { term = New<TnxSqlFullTextSearchTerm>(contains.get()); }) &&
                  List(tkAND,
                                     [&] {
                                       std::unique_ptr<TnxSqlFullTextSearchFactor> search;
                                       std::unique_ptr<TnxSqlSimpleExpression> expression;
                                       return Act([&] {
                                                // The factor is created before the optional NOT and
                                                // the expression, because the flag is stored on it
                                                // and the expression needs it as parent.
                                                search = New<TnxSqlFullTextSearchFactor>(
                                                    term.get());
                                              }) &&
                                              Opt([&] {
                                                return Tok(tkNOT) &&
                                                       Act([&] { search->Negated = true; });
                                              }) &&
                                              SimpleExpression(search.get(), expression) &&
                                              Act([&] {
                                                search->SetExpression(std::move(expression));
                                                term->AddFactor(std::move(search));
                                              });
                                     }) &&
                  Act([&] { contains->AddTerm(std::move(term)); });
         }) &&
         Tok(tkRParen) && Act([&] { factor->SetPredicate(std::move(contains)); });
}

// ParenthesizedFactor = '(' ( CondExp | Select ) ')'
bool TnxSQLParser::ParenthesizedFactor(TnxSqlNode* parent, std::unique_ptr<TnxSqlFac>& factor) {
  // The condition is tried before the query, and it also covers plain arithmetic. (a + b) becomes
  // a TnxSqlFacCond around a condition with one term and one factor, whose predicate has only a
  // left side. The result is stored before the closing parenthesis is checked, so the caller must
  // rely on the return value, not on the pointer.
  return Tok(tkLParen) &&
         Alt(
             [&] {
               std::unique_ptr<TnxSqlFacCond> wrapper;
               std::unique_ptr<TnxSqlCondExp> condition;
               return Act([&] { wrapper = New<TnxSqlFacCond>(parent); }) &&
                      CondExp(wrapper.get(), condition) && Act([&] {
                        wrapper->SetCond(std::move(condition));
                        factor = std::move(wrapper);
                      });
             },
             [&] {
               std::unique_ptr<TnxSqlFacSub> wrapper;
               std::unique_ptr<TnxSqlSELECT> select;
               return Act([&] { wrapper = New<TnxSqlFacSub>(parent); }) &&
                      Select(wrapper.get(), select) && Act([&] {
                        wrapper->SetSubquery(std::move(select));
                        factor = std::move(wrapper);
                      });
             }) &&
         Tok(tkRParen);
}

// Aggregate = COUNT '(' ( '*' | [ ALL | DISTINCT ] SimpleExpression ) ')'
//           | ( MIN | MAX | SUM | AVG | MED | STD | LIST ) '(' [ ALL | DISTINCT ]
//             SimpleExpression ')'
bool TnxSQLParser::Aggregate(TnxSqlNode* parent, std::unique_ptr<TnxSqlFac>& factor) {
  std::unique_ptr<TnxSqlFacAgg> aggregateFactor;
  std::unique_ptr<TnxSqlAggregate> aggregate;
  // Creates both nodes, the wrapper first because it is the aggregate's parent. It must run before
  // argument, which writes to the aggregate.
  const auto start = [&](TnxSqlAggKind kind) {
    return Act([&, kind] {
      aggregateFactor = New<TnxSqlFacAgg>(parent);
      aggregate = New<TnxSqlAggregate>(aggregateFactor.get());
      aggregate->Kind = kind;
    });
  };
  const auto argument = [&] {
    std::unique_ptr<TnxSqlSimpleExpression> expression;
    return Opt([&] {
             // ALL is accepted and leaves no trace; only DISTINCT is recorded.
             return Alt([&] { return Tok(tkALL); },
                        [&] { return Tok(tkDISTINCT) && Act([&] { aggregate->Distinct = true; }); });
           }) &&
           SimpleExpression(aggregate.get(), expression) && Act([&] {
             // COUNT's argument is not looked into.
             if (aggregate->Kind != nxSqlAggCount && expression->ContainsAggregate(true))
               throw Exception("Aggregate functions may not be nested");
             aggregate->SetArgument(std::move(expression));
           });
  };
  const auto kind = [&](int32_t word, TnxSqlAggKind code) {
    return [&, word, code] { return Tok(word) && start(code); };
  };
  return Alt(
             [&] {
               // COUNT has its own alternative because only it accepts a star. COUNT(*) skips
               // argument, so its aggregate gets no argument set, and later code must allow for
               // that.
               return Tok(tkCOUNT) && start(nxSqlAggCount) && Tok(tkLParen) &&
                      Alt([&] { return Tok(tkStar); }, argument) && Tok(tkRParen);
             },
             [&] {
               return Alt(kind(tkMIN, nxSqlAggMin), kind(tkMAX, nxSqlAggMax),
                          kind(tkSUM, nxSqlAggSum), kind(tkAVG, nxSqlAggAvg),
                          kind(tkMED, nxSqlAggMed), kind(tkSTD, nxSqlAggStd),
                          kind(tkLIST, nxSqlAggList)) &&
                      Tok(tkLParen) && argument() && Tok(tkRParen);
             }) &&
         Act([&] {
           // Ownership is joined up only after the closing parenthesis, so a failed match leaves
           // the caller's factor as it was.
           aggregateFactor->SetAggregate(std::move(aggregate));
           factor = std::move(aggregateFactor);
         });
}

// WhenClauseList = WhenClause { WhenClause }
// WhenClause = WHEN CondExp THEN ( NULL | SimpleExpression )
bool TnxSQLParser::SearchedCase(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function) {
  // A plain pointer to a list reached through the case node. The node is handed to the caller
  // before the clauses are parsed, but moving the unique_ptr does not move the node itself, so the
  // pointer stays usable while function keeps it.
  TnxSqlWhenClauseList* list = nullptr;
  return Act([&] {
           auto node = New<TnxSqlsfCase>(parent);
           list = &node->EnsureSearchedList();
           function = std::move(node);
         }) &&
         OneOrMore([&] {
           std::unique_ptr<TnxSqlWhenClause> clause;
           std::unique_ptr<TnxSqlCondExp> condition;
           std::unique_ptr<TnxSqlSimpleExpression> result;
           return Tok(tkWHEN) && Act([&] { clause = New<TnxSqlWhenClause>(list); }) &&
                  CondExp(clause.get(), condition) && Tok(tkTHEN) &&
                  NullOrExpression(clause.get(), result) && Act([&] {
                    clause->SetCond(std::move(condition));
                    // A result written as NULL may leave this pointer empty, and then SetResult is
                    // not called. Code that reads a clause must be ready for one without a result.
                    if (result) clause->SetResult(std::move(result));
                    list->Add(std::move(clause));
                  });
         });
}

}  // namespace nx
