// Queries: table expressions with joins and set operations, SELECT and its
// clauses, FROM items, and the sort and collation options of GROUP BY,
// ORDER BY and index definitions.
#include "nxsqlCondExp.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableRef.h"
#include "nxsqlColumns.h"
#include "nxsqlOrderItems.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

using sqlparser_helpers::New;

}  // namespace

// TableExp = ( TablePrimary JoinClause { JoinClause } [ CorrelationName ]
//            | NonJoinTableExp | '(' TableExp ')' [ CorrelationName ] )
//            { ( UNION | EXCEPT ) [ ALL | DISTINCT ] NonJoinTableTerm }
bool TnxSQLParser::TableExp(TnxSqlNode* parent, TnxSqlTableRef* enclosing,
                            std::unique_ptr<TnxSqlTableExp>& tableExp) {
  return Rule(rTableExp, [&] {
    // The node is made before any alternative runs because all three use it as parent or fill it.
    // The three can all start with '(' and so are told apart by what follows: "(SELECT ...) JOIN
    // t" is a joined table, "(SELECT ...)" a non-join expression, and "(a JOIN b)" or "(SELECT ...
    // UNION SELECT ...)" fails the first two and ends in NestedTable.
    return Act([&] { tableExp = New<TnxSqlTableExp>(parent); }) &&
           Alt([&] { return JoinedTable(tableExp.get(), enclosing); },
               [&] {
                 std::unique_ptr<TnxSqlNonJoinTableExp> nonJoin;
                 return NonJoinTableExp(tableExp.get(), nonJoin) &&
                        Act([&] { tableExp->SetNonJoin(std::move(nonJoin)); });
               },
               [&] { return NestedTable(tableExp.get(), enclosing); }) &&
           Rep([&] {
             // Declared inside the repetition so that both flags start false for each operator.
             // "q1 UNION ALL q2 EXCEPT q3" adds q2 with except false and all true, then q3 with
             // except true and all false. The operand is a NonJoinTableTerm, which takes in its
             // own INTERSECT chain, so INTERSECT binds tighter than UNION and EXCEPT.
             bool except = false, all = false;
             std::unique_ptr<TnxSqlNonJoinTableTerm> term;
             return Alt([&] { return Tok(tkUNION); },
                        [&] { return Tok(tkEXCEPT) && Act([&] { except = true; }); }) &&
                    AllOrDistinct(all) && NonJoinTableTerm(tableExp.get(), term) &&
                    Act([&] { tableExp->AddSetOperation(std::move(term), except, all); });
           });
  });
}

// [ ALL | DISTINCT ]: true for ALL.
bool TnxSQLParser::AllOrDistinct(bool& all) {
  // DISTINCT and no word at all both leave the argument untouched, so the caller must set it to
  // false beforehand.
  return Opt([&] {
    return Alt([&] { return Tok(tkALL) && Act([&] { all = true; }); },
               [&] { return Tok(tkDISTINCT); });
  });
}

// TablePrimary JoinClause { JoinClause } [ CorrelationName ], into the
// table expression. The chain is left-deep: before each further clause the
// join so far moves into a new table expression inside a new table
// reference, which becomes the left side of the next join.
bool TnxSQLParser::JoinedTable(TnxSqlTableExp* tableExp, TnxSqlTableRef* enclosing) {
  // Doubles as the marker for the first join: it holds the leading table until the first clause
  // moves it out, and is null for all later clauses.
  std::unique_ptr<TnxSqlTableRef> first;
  // At least one clause is required. A lone table fails here, which lets TableExp and FromList go
  // on to their other alternatives. An alias straight after the last table, as in "a JOIN b x", is
  // taken by TableRef for b; the alias at the end of the chain is reached when something such as
  // an ON condition stands between.
  return TablePrimary(tableExp, first) && OneOrMore([&] {
           // The new join must be in place before JoinClause runs, since that method writes the
           // kind, right side and condition to whatever join the table expression holds at that
           // moment.
           return Act([&] {
                    auto join = New<TnxSqlJoinTableExp>(tableExp);
                    // For "a JOIN b JOIN c" the first pass puts a on the left of join 1, and
                    // JoinClause adds b. In the second pass first is null, so join 1 is wrapped
                    // and becomes the left side of join 2, whose right side is c. The result reads
                    // as (a JOIN b) JOIN c.
                    if (first) {
                      // TablePrimary created the reference with the table expression as its
                      // parent, so the parent has to follow when ownership moves to the join.
                      first->Reparent(join.get());
                      join->SetLeftTableRef(std::move(first));
                    } else {
                      auto left = New<TnxSqlTableRef>(join.get());
                      auto wrapped = New<TnxSqlTableExp>(left.get());
                      // The previous join is taken out of the table expression before the new one
                      // is installed below, so it has a single owner throughout. Its parent is
                      // changed to the wrapper that will own it.
                      std::unique_ptr<TnxSqlJoinTableExp> previous = tableExp->TakeJoin();
                      previous->Reparent(wrapped.get());
                      wrapped->SetJoin(std::move(previous));
                      left->SetTableExp(std::move(wrapped));
                      join->SetLeftTableRef(std::move(left));
                    }
                    tableExp->SetJoin(std::move(join));
                  }) &&
                  JoinClause(tableExp);
         }) &&
         Opt([&] { return CorrelationName(enclosing); });
}

// '(' TableExp ')' [ CorrelationName ], into the table expression.
bool TnxSQLParser::NestedTable(TnxSqlTableExp* tableExp, TnxSqlTableRef* enclosing) {
  // The enclosing reference is handed down unchanged, so an alias found at the end of the inner
  // expression and one after this closing parenthesis go to the same table reference, the outer
  // one being set last.
  std::unique_ptr<TnxSqlTableExp> nested;
  return Tok(tkLParen) && TableExp(tableExp, enclosing, nested) && Tok(tkRParen) &&
         Act([&] { tableExp->SetNested(std::move(nested)); }) &&
         Opt([&] { return CorrelationName(enclosing); });
}

// JoinClause = CROSS JOIN TablePrimary
//            | [ NATURAL ] [ INNER | LEFT [ OUTER ] | RIGHT [ OUTER ] | FULL [ OUTER ] ]
//              JOIN TablePrimary [ ON CondExp | USING '(' UsingList ')' ]
// On the table expression's current join.
bool TnxSQLParser::JoinClause(TnxSqlTableExp* tableExp) {
  // Nil while recognising: there is no tree yet.
  const auto join = [&] { return tableExp ? tableExp->Join() : nullptr; };
  // Shared by both forms of the clause. A parenthesised join on the right gets a table expression
  // of its own inside TablePrimary, so the current join is still the same one when the right side
  // is attached.
  const auto right = [&] {
    std::unique_ptr<TnxSqlTableRef> primary;
    return TablePrimary(join(), primary) &&
           Act([&] { join()->SetRightTableRef(std::move(primary)); });
  };
  // Builds the parser for one join word. The word and code are captured by value because the
  // returned lambda outlives the parameters; the rest is captured by reference and stays alive in
  // JoinClause. OUTER is tried for LEFT, RIGHT and FULL but not for INNER, so "INNER OUTER JOIN"
  // is rejected when JOIN is expected.
  const auto kind = [&](int32_t word, TnxSqlJoinKind code) {
    return [&, word, code] {
      return Tok(word) && Act([&] { join()->Kind = code; }) &&
             (code == nxSqlJoinInner || Opt([&] { return Tok(tkOUTER); }));
    };
  };
  return Alt(
      [&] {
        // A cross join ends after its right table: this branch has no ON or USING, so neither word
        // is accepted after it.
        return Tok(tkCROSS) && Tok(tkJOIN) && Act([&] { join()->Kind = nxSqlJoinCross; }) &&
               right();
      },
      [&] {
        return Opt([&] { return Tok(tkNATURAL) && Act([&] { join()->Natural = true; }); }) &&
               Opt([&] {
                 // With no kind word, as in plain "a JOIN b", Kind keeps the value the join node
                 // was created with.
                 return Alt(kind(tkINNER, nxSqlJoinInner), kind(tkLEFT, nxSqlJoinLeftOuter),
                            kind(tkRIGHT, nxSqlJoinRightOuter),
                            kind(tkFULL, nxSqlJoinFullOuter));
               }) &&
               Tok(tkJOIN) && right() && Opt([&] {
                 // One of ON and USING at most, and the join may have neither. Both come after the
                 // right table, so the join already has both sides when the condition is built.
                 return Alt(
                     [&] {
                       std::unique_ptr<TnxSqlCondExp> on;
                       return Tok(tkON) && CondExp(join(), on) &&
                              Act([&] { join()->SetOnCondition(std::move(on)); });
                     },
                     [&] {
                       std::unique_ptr<TnxSqlUsingList> list;
                       // The list is created after the opening parenthesis and before the first
                       // name, because the items take it as their parent. It is handed to the join
                       // once the closing parenthesis has matched.
                       return Tok(tkUSING) && Tok(tkLParen) &&
                              Act([&] { list = New<TnxSqlUsingList>(join()); }) &&
                              List(tkComma,
                                   [&] {
                                     PTokenEntry name = nullptr;
                                     return ObjectName(name) && Act([&] {
                                              auto item = New<TnxSqlUsingItem>(list.get());
                                              item->SetNameToken(name);
                                              list->Add(std::move(item));
                                            });
                                   }) &&
                              Tok(tkRParen) &&
                              Act([&] { join()->SetUsingList(std::move(list)); });
                     });
               });
      });
}

// TablePrimary = TableRef | '(' TableExp ')' [ CorrelationName ]
bool TnxSQLParser::TablePrimary(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableRef>& tableRef) {
  return Rule(rTablePrimary, [&] {
    // The first token separates the two: TableRef starts with a name or TABLE, the nested form
    // with '('.
    return Alt([&] { return TableRef(parent, tableRef); },
               [&] {
                 std::unique_ptr<TnxSqlTableExp> nested;
                 // The reference is made before the inner expression because it serves there both
                 // as parent and as the target for an alias. An alias after the closing
                 // parenthesis is set later on the same reference and so replaces one set inside.
                 return Tok(tkLParen) && Act([&] { tableRef = New<TnxSqlTableRef>(parent); }) &&
                        TableExp(tableRef.get(), tableRef.get(), nested) && Tok(tkRParen) &&
                        Act([&] { tableRef->SetTableExp(std::move(nested)); }) &&
                        Opt([&] { return CorrelationName(tableRef.get()); });
               });
  });
}

// TableRef = ObjectName [ '.' ObjectName ] [ CorrelationName ]
//          | TABLE '(' ObjectName '(' SimpleExpression { ',' SimpleExpression } ')' ')'
//            CorrelationName
bool TnxSQLParser::TableRef(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableRef>& tableRef) {
  return Alt(
      [&] {
        // QualifiedName fills table for both forms and database only when there is a dot: "db.t"
        // gives database db and table t, while "t" leaves database null and the reference without
        // a database token.
        PTokenEntry database = nullptr, table = nullptr;
        return QualifiedName(database, table) && Act([&] {
                 tableRef = New<TnxSqlTableRef>(parent);
                 tableRef->SetTableToken(table);
                 if (database) tableRef->SetDatabaseToken(database);
               }) &&
               Opt([&] { return CorrelationName(tableRef.get()); });
      },
      [&] {
        PTokenEntry function = nullptr;
        // The alias is mandatory in this form: CorrelationName at the end is not wrapped in Opt,
        // so "TABLE(f(1)) t" matches and "TABLE(f(1))" does not. The reference is created as soon
        // as the function name is known, since the arguments need it as their parent.
        return Tok(tkTABLE) && Tok(tkLParen) && ObjectName(function) && Act([&] {
                 tableRef = New<TnxSqlTableRef>(parent);
                 tableRef->SetFunctionToken(function);
               }) &&
               Tok(tkLParen) && List(tkComma,
                                     [&] {
                                       std::unique_ptr<TnxSqlSimpleExpression> argument;
                                       return SimpleExpression(tableRef.get(), argument) &&
                                              Act([&] {
                                                tableRef->AddArgument(std::move(argument));
                                              });
                                     }) &&
               Tok(tkRParen) && Tok(tkRParen) && CorrelationName(tableRef.get());
      });
}

// CorrelationName = [ AS ] ObjectName: the alias of the enclosing table
// reference. A join or a parenthesised query outside every FROM item has
// none to take it.
bool TnxSQLParser::CorrelationName(TnxSqlTableRef* enclosing) {
  PTokenEntry alias = nullptr;
  // The alias does not need AS, so any object name standing here is taken as one. Callers that can
  // do without an alias wrap this call in Opt.
  return Opt([&] { return Tok(tkAS); }) && ObjectName(alias) && Act([&] {
           // The check sits inside Act because enclosing is also null while recognising, when
           // callers pass the pointer of a reference not yet built. The error can therefore arise
           // only while the tree is being built, after the text itself has matched.
           if (!enclosing) throw EConvertError("Invalid class typecast");
           enclosing->SetAliasToken(alias);
         });
}

// NonJoinTableExp = NonJoinTableTerm
bool TnxSQLParser::NonJoinTableExp(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlNonJoinTableExp>& nonJoin) {
  return Rule(rNonJoinTableExp, [&] {
    // UNION and EXCEPT are not handled at this level; they belong to TableExp. What this node
    // holds is one term with its INTERSECT operands.
    std::unique_ptr<TnxSqlNonJoinTableTerm> term;
    return Act([&] { nonJoin = New<TnxSqlNonJoinTableExp>(parent); }) &&
           NonJoinTableTerm(nonJoin.get(), term) &&
           Act([&] { nonJoin->SetTerm(std::move(term)); });
  });
}

// NonJoinTableTerm = NonJoinTablePrimary { INTERSECT [ ALL | DISTINCT ] NonJoinTablePrimary }
bool TnxSQLParser::NonJoinTableTerm(TnxSqlNode* parent,
                                    std::unique_ptr<TnxSqlNonJoinTableTerm>& term) {
  std::unique_ptr<TnxSqlNonJoinTablePrimary> primary;
  // The chain is kept flat: "q1 INTERSECT q2 INTERSECT ALL q3" makes q1 the primary and adds q2
  // with all false, then q3 with all true, in the order written.
  return Act([&] { term = New<TnxSqlNonJoinTableTerm>(parent); }) &&
         NonJoinTablePrimary(term.get(), primary) &&
         Act([&] { term->SetPrimary(std::move(primary)); }) && Rep([&] {
           // Reset for each operator, so an ALL on one INTERSECT does not carry over to the next.
           bool all = false;
           std::unique_ptr<TnxSqlNonJoinTablePrimary> operand;
           return Tok(tkINTERSECT) && AllOrDistinct(all) &&
                  NonJoinTablePrimary(term.get(), operand) &&
                  Act([&] { term->AddIntersect(std::move(operand), all); });
         });
}

// NonJoinTablePrimary = Select | '(' NonJoinTableExp ')' | TABLE '(' RoutineInvocation ')'
bool TnxSQLParser::NonJoinTablePrimary(TnxSqlNode* parent,
                                       std::unique_ptr<TnxSqlNonJoinTablePrimary>& primary) {
  return Rule(rNonJoinTablePrimary, [&] {
    // The node comes first because all three alternatives use it as parent. They begin with
    // SELECT, '(' and TABLE respectively, so the first token decides.
    return Act([&] { primary = New<TnxSqlNonJoinTablePrimary>(parent); }) &&
           Alt(
               [&] {
                 std::unique_ptr<TnxSqlSELECT> select;
                 return Select(primary.get(), select) &&
                        Act([&] { primary->SetSelect(std::move(select)); });
               },
               [&] {
                 // The inner rule has no UNION or EXCEPT, so "(SELECT ... UNION SELECT ...)" fails
                 // at the closing parenthesis here and has to be matched by a rule that nests a
                 // whole TableExp.
                 std::unique_ptr<TnxSqlNonJoinTableExp> nested;
                 return Tok(tkLParen) && NonJoinTableExp(primary.get(), nested) &&
                        Tok(tkRParen) && Act([&] { primary->SetNested(std::move(nested)); });
               },
               [&] {
                 std::unique_ptr<TnxSqlExecStatement> call;
                 return Tok(tkTABLE) && Tok(tkLParen) && RoutineInvocation(primary.get(), call) &&
                        Tok(tkRParen) && Act([&] { primary->SetRoutineCall(std::move(call)); });
               });
  });
}

// Select = SELECT [ ALL | DISTINCT ] [ TOP integer-literal [ PERCENT ]
//          [ ',' integer-literal ] ] SelectionList [ INTO ObjectName [ '.' ObjectName ] ]
//          FROM FromList [ WHERE CondExp ] [ GROUP BY GroupColumnList ]
//          [ HAVING CondExp ] [ ORDER BY OrderList ]
bool TnxSQLParser::Select(TnxSqlNode* parent, std::unique_ptr<TnxSqlSELECT>& select) {
  return Rule(rSelect, [&] {
    // A plain pointer to the node owned by select, used as parent by the clauses below. It stays
    // null while recognising, so it may be dereferenced only inside Act.
    TnxSqlSELECT* node = nullptr;
    bool all = false;
    int32_t top = 0, start = 0;
    PTokenEntry intoDatabase = nullptr, intoTable = nullptr;
    std::unique_ptr<TnxSqlSelectionList> selections;
    std::unique_ptr<TnxSqlTableRefList> from;
    std::unique_ptr<TnxSqlCondExp> where, having;
    std::unique_ptr<TnxSqlGroupColumnList> groupBy;
    std::unique_ptr<TnxSqlOrderList> orderBy;
    return Tok(tkSELECT) && Act([&] {
             select = New<TnxSqlSELECT>(parent);
             node = select.get();
           }) &&
           Opt([&] {
             return Alt([&] { return Tok(tkALL) && Act([&] { all = true; }); },
                        [&] { return Tok(tkDISTINCT) && Act([&] { node->SetDistinct(true); }); });
           }) &&
           Opt([&] {
             // "TOP 10 PERCENT, 20" sets the count to 10, the percent flag, and the start to 20.
             // PERCENT belongs to the count and must come before the comma; without the comma part
             // no start is set.
             return Tok(tkTOP) && Integer32(top) && Act([&] { node->SetTopCount(top); }) &&
                    Opt([&] { return Tok(tkPERCENT) && Act([&] { node->SetPercent(true); }); }) &&
                    Opt([&] {
                      return Tok(tkComma) && Integer32(start) &&
                             Act([&] { node->SetTopStart(start); });
                    });
           }) &&
           SelectionList(node, selections) &&
           Act([&] { node->SetSelectionList(std::move(selections)); }) && Opt([&] {
             // INTO is accepted only between the selection list and FROM. As with table names, the
             // database token is set only for a two-part name.
             return Tok(tkINTO) && QualifiedName(intoDatabase, intoTable) && Act([&] {
                      node->SetIntoTableToken(intoTable);
                      if (intoDatabase) node->SetIntoDatabaseToken(intoDatabase);
                    });
           }) &&
           Tok(tkFROM) && FromList(node, from) &&
           Act([&] {
             // The list has to be in the node before CheckTableCount is called on it. Both steps
             // come before WHERE and the later clauses are built.
             node->SetTableRefList(std::move(from));
             node->CheckTableCount();
           }) &&
           Opt([&] {
             // A short condition's recognition is kept by its token kinds.
             thread_local TReplayCache whereConditions;
             // The flag is on exactly while the condition's nodes are built, so code reached from
             // CondExp can tell it is inside this SELECT's WHERE. HAVING is built without it. The
             // cache is one object per thread, so a SELECT nested in the condition uses the same
             // one while the outer call is still running.
             return Tok(tkWHERE) && Act([&] { node->SetBuildingWhere(true); }) &&
                    Replayed(whereConditions, [&] { return CondExp(node, where); }) && Act([&] {
                      node->SetBuildingWhere(false);
                      node->SetWhere(std::move(where));
                    });
           }) &&
           Opt([&] {
             return Tok(tkGROUP) && Tok(tkBY) && GroupColumnList(node, groupBy) &&
                    Act([&] { node->SetGroupBy(std::move(groupBy)); });
           }) &&
           Opt([&] {
             // Each of the closing clauses is optional by itself, so HAVING is accepted without
             // GROUP BY. Their order is fixed, however: a HAVING after ORDER BY is not matched.
             return Tok(tkHAVING) && CondExp(node, having) &&
                    Act([&] { node->SetHaving(std::move(having)); });
           }) &&
           Opt([&] {
             return Tok(tkORDER) && Tok(tkBY) && OrderList(node, orderBy) &&
                    Act([&] { node->SetOrderBy(std::move(orderBy)); });
           });
  });
}

// SelectionList = Selection { ',' Selection }
// Selection = '*' | CondExp [ ColumnAlias ]; ColumnAlias = [ AS ] Column
bool TnxSQLParser::SelectionList(TnxSqlNode* parent,
                                 std::unique_ptr<TnxSqlSelectionList>& list) {
  return Act([&] { list = New<TnxSqlSelectionList>(parent); }) && List(tkComma, [&] {
           std::unique_ptr<TnxSqlSelection> selection;
           std::unique_ptr<TnxSqlSimpleExpression> expression;
           std::unique_ptr<TnxSqlTerm> term;
           // Closes up the chain from the inside out: factor into term, term into expression,
           // expression into selection. The moves leave term and expression empty, so it can run
           // once per item, which holds because '*' and a condition are alternatives.
           const auto wrap = [&](std::unique_ptr<TnxSqlFac> factor) {
             term->AddFactor(std::move(factor));
             expression->AddTerm(std::move(term));
             selection->SetExpression(std::move(expression));
           };
           // The nodes are created from the outside in, because each constructor needs its parent,
           // and are joined later in the opposite order by wrap.
           return Act([&] {
                    selection = New<TnxSqlSelection>(list.get());
                    expression = New<TnxSqlSimpleExpression>(selection.get());
                    term = New<TnxSqlTerm>(expression.get());
                  }) &&
                  Alt(
                      [&] {
                        // A '*' is stored as a column factor whose field reference gets no name
                        // here. This branch reads no alias, so "* x" does not match.
                        return Tok(tkStar) && Act([&] {
                                 auto column = New<TnxSqlFacColumn>(term.get());
                                 column->SetFieldRef(New<TnxSqlFieldRef>(column.get()));
                                 wrap(std::move(column));
                               });
                      },
                      [&] {
                        std::unique_ptr<TnxSqlFacCond> wrapper;
                        std::unique_ptr<TnxSqlCondExp> condition;
                        PTokenEntry alias = nullptr;
                        // An item is recognised as a whole condition: a
                        // short one is done again from the kinds of its
                        // tokens and the one after it.
                        thread_local TReplayCache itemConditions;
                        // Even a plain column goes through a condition wrapper: "a" ends up as a
                        // condition inside a TnxSqlFacCond, inside a term, inside the expression.
                        return Act([&] { wrapper = New<TnxSqlFacCond>(term.get()); }) &&
                               Replayed(itemConditions,
                                        [&] { return CondExp(wrapper.get(), condition); }) &&
                               Act([&] {
                                 // The condition must go in first, since wrap moves the wrapper
                                 // away.
                                 wrapper->SetCond(std::move(condition));
                                 wrap(std::move(wrapper));
                               }) &&
                               Opt([&] {
                                 // AS may be left out, so "a b" selects a under the alias b. The
                                 // selection is still held by the local pointer at this point and
                                 // joins the list after the alias is read.
                                 return Opt([&] { return Tok(tkAS); }) && ObjectName(alias) &&
                                        Act([&] {
                                          auto column = New<TnxSqlColumn>(selection.get());
                                          column->SetColumnToken(alias);
                                          selection->SetColumnAlias(std::move(column));
                                        });
                               });
                      }) &&
                  Act([&] { list->Add(std::move(selection)); });
         });
}

// FromList = FromItem { ',' FromItem }
// FromItem = ( JoinedOrNestedTable | TableRef ) [ '(' ColumnNameList ')' ]
// JoinedOrNestedTable = TablePrimary JoinClause { JoinClause } [ CorrelationName ]
//                     | '(' TableExp ')' [ CorrelationName ]
bool TnxSQLParser::FromList(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableRefList>& list) {
  return Act([&] { list = New<TnxSqlTableRefList>(parent); }) && List(tkComma, [&] {
           std::unique_ptr<TnxSqlTableRef> item;
           std::unique_ptr<TnxSqlNodeList> columns;
           return Alt(
                      [&] {
                        // Joins and nested queries are tried before TableRef, which would
                        // otherwise match the first table of "a JOIN b" and stop at JOIN. For a
                        // plain name both fail, and TableRef then puts a new reference in item. In
                        // the first case item is also the enclosing reference, so an alias after
                        // the whole join names the FROM item.
                        std::unique_ptr<TnxSqlTableExp> tableExp;
                        return Act([&] {
                                 item = New<TnxSqlTableRef>(list.get());
                                 tableExp = New<TnxSqlTableExp>(item.get());
                               }) &&
                               Alt([&] { return JoinedTable(tableExp.get(), item.get()); },
                                   [&] { return NestedTable(tableExp.get(), item.get()); }) &&
                               Act([&] { item->SetTableExp(std::move(tableExp)); });
                      },
                      [&] { return TableRef(list.get(), item); }) &&
                  Opt([&] {
                    // The column names may follow any kind of FROM item and come after its alias,
                    // as in "(SELECT ...) t (a, b)".
                    return Tok(tkLParen) && ColumnNameList(item.get(), columns) &&
                           Tok(tkRParen) && Act([&] { item->SetColumnList(std::move(columns)); });
                  }) &&
                  Act([&] { list->Add(std::move(item)); });
         });
}

// OrderList = OrderItem { ',' OrderItem }
// OrderItem = ( OrderColumn | integer-literal ) SortOptions
// OrderColumn = ObjectName [ '.' ObjectName ]
// SortOptions = CollationClause { IGNORE CASE } [ ASC | DESC ]
//               [ NULLS ( FIRST | LAST | ONLY ) | NO NULLS ]
bool TnxSQLParser::OrderList(TnxSqlNode* parent, std::unique_ptr<TnxSqlOrderList>& list) {
  return Act([&] { list = std::make_unique<TnxSqlOrderList>(parent); }) && List(tkComma, [&] {
           std::unique_ptr<TnxSqlOrderItem> item;
           // These start afresh for each item, so a collation or locale given for one does not
           // reach the next.
           PTokenEntry qualifier = nullptr, name = nullptr;
           int32_t position = 0, locale = 0;
           PTokenEntry collation = nullptr;
           std::unique_ptr<TnxSqlCompareFlags> flags;
           return Act([&] { item = std::make_unique<TnxSqlOrderItem>(list.get()); }) &&
                  Alt(
                      [&] {
                        return QualifiedName(qualifier, name) && Act([&] {
                                 auto column = std::make_unique<TnxSqlOrderColumn>(item.get());
                                 column->SetColumnToken(name);
                                 if (qualifier) column->SetTableToken(qualifier);
                                 item->SetColumn(std::move(column));
                               });
                      },
                      [&] {
                        // A number sets ColumnNumber and leaves the item without a column node:
                        // "ORDER BY 2 DESC" gives ColumnNumber 2 and Descending true.
                        return Integer32(position) &&
                               Act([&] { item->ColumnNumber = position; });
                      }) &&
                  Opt([&] { return CollationClause(item.get(), collation, locale, flags); }) &&
                  Rep([&] {
                    // CASE is not among the words CompareFlags accepts after IGNORE, so it is read
                    // here, with or without a collation. The order matters: "IGNORE WIDTH IGNORE
                    // CASE" after a COLLATE matches, while the reverse does not. Repeating it just
                    // sets the same flag again.
                    return Tok(tkIGNORE) && Tok(tkCASE) && Act([&] { item->IgnoreCase = true; });
                  }) &&
                  Opt([&] {
                    // ASC changes nothing; the item keeps the Descending value it was created
                    // with.
                    return Alt([&] { return Tok(tkASC); },
                               [&] { return Tok(tkDESC) && Act([&] { item->Descending = true; }); });
                  }) &&
                  Opt([&] {
                    // Starting from nulls first means FIRST needs no action of its own. The value
                    // reaches the item only if the clause is present; otherwise the item's initial
                    // NullBehaviour stands.
                    TnxSqlNullBehaviour nulls = nxnbNullsFirst;
                    return Alt(
                               [&] {
                                 return Tok(tkNULLS) &&
                                        Alt([&] { return Tok(tkFIRST); },
                                            [&] {
                                              return Tok(tkLAST) &&
                                                     Act([&] { nulls = nxnbNullsLast; });
                                            },
                                            [&] {
                                              return Tok(tkONLY) &&
                                                     Act([&] { nulls = nxnbNullsOnly; });
                                            });
                               },
                               [&] {
                                 return Tok(tkNO) && Tok(tkNULLS) &&
                                        Act([&] { nulls = nxnbNoNulls; });
                               }) &&
                           Act([&] { item->NullBehaviour = nulls; });
                  }) &&
                  Act([&] {
                    // Copied whether or not there was a collation clause: without one the locale
                    // is 0, the collation token stays unset and the flags pointer is null. Adding
                    // to the list comes last because it empties item.
                    item->Locale = locale;
                    if (collation) item->Collation.SetToken(collation);
                    item->SetCompareFlags(std::move(flags));
                    list->Add(std::move(item));
                  });
         });
}

// GroupColumnList = GroupColumn { ',' GroupColumn }
// GroupColumn = ObjectName [ '.' ObjectName ] CollationClause
bool TnxSQLParser::GroupColumnList(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlGroupColumnList>& list) {
  return Act([&] { list = std::make_unique<TnxSqlGroupColumnList>(parent); }) &&
         List(tkComma, [&] {
           std::unique_ptr<TnxSqlGroupColumn> column;
           PTokenEntry qualifier = nullptr, name = nullptr, collation = nullptr;
           int32_t locale = 0;
           std::unique_ptr<TnxSqlCompareFlags> flags;
           // Unlike ORDER BY, grouping accepts names only, not column positions. The node is
           // therefore created once the name has matched, and before CollationClause, which needs
           // it as parent for the flags.
           return QualifiedName(qualifier, name) && Act([&] {
                    column = std::make_unique<TnxSqlGroupColumn>(list.get());
                    column->SetColumnToken(name);
                    if (qualifier) column->SetTableToken(qualifier);
                  }) &&
                  Opt([&] { return CollationClause(column.get(), collation, locale, flags); }) &&
                  Act([&] {
                    // Same rule as for order items: 0 and null flags stand for a column with no
                    // collation clause.
                    column->Locale = locale;
                    if (collation) column->Collation.SetToken(collation);
                    column->SetCompareFlags(std::move(flags));
                    list->Add(std::move(column));
                  });
         });
}

// ColumnNameList = InsertItem { ',' InsertItem }
bool TnxSQLParser::ColumnNameList(TnxSqlNode* parent, std::unique_ptr<TnxSqlNodeList>& list) {
  return Act([&] { list = std::make_unique<TnxSqlNodeList>(parent); }) && List(tkComma, [&] {
           PTokenEntry name = nullptr;
           return ObjectName(name) && Act([&] {
                    // The names are stored in the node type used for insert items, with just the
                    // column token set.
                    auto item = std::make_unique<TnxSqlInsertItem>(list.get());
                    item->SetColumnToken(name);
                    list->Add(std::move(item));
                  });
         });
}

// CollationClause = [ ( COLLATE string-literal | LOCALE integer-literal ) CompareFlags ]
// (the caller makes it optional)
bool TnxSQLParser::CollationClause(TnxSqlNode* parent, PTokenEntry& collation, int32_t& locale,
                                   std::unique_ptr<TnxSqlCompareFlags>& flags) {
  // COLLATE and LOCALE exclude each other, so at most one of collation and locale changes and the
  // other keeps the caller's initial value. The flags object is created only after one of them has
  // matched; a caller whose optional clause is absent keeps a null pointer, while one with no
  // IGNORE words still gets an object.
  return Alt(
             [&] {
               // PreviousToken must be read directly after the literal has matched, before another
               // token is consumed, or it would return a different token.
               return Tok(tkCOLLATE) && Tok(tkStringLiteral) &&
                      Act([&] { collation = PreviousToken(); });
             },
             [&] { return Tok(tkLOCALE) && Integer32(locale); }) &&
         Act([&] { flags = std::make_unique<TnxSqlCompareFlags>(parent); }) &&
         CompareFlags(flags.get());
}

// CompareFlags = { IGNORE ( KANA TYPE | NONSPACE | SYMBOLS | WIDTH ) } [ USE STRING SORT ]
bool TnxSQLParser::CompareFlags(TnxSqlCompareFlags* flags) {
  // The IGNORE options may come in any order and may repeat, but USE STRING SORT has to follow
  // them. "IGNORE WIDTH IGNORE KANA TYPE USE STRING SORT" sets IgnoreWidth, IgnoreKanaType and
  // UseStringSort. Matching nothing is also a success and leaves the flags as created.
  return Rep([&] {
           return Tok(tkIGNORE) &&
                  Alt([&] {
                        return Tok(tkKANA) && Tok(tkTYPE) &&
                               Act([&] { flags->IgnoreKanaType = true; });
                      },
                      [&] {
                        return Tok(tkNONSPACE) && Act([&] { flags->IgnoreNonSpace = true; });
                      },
                      [&] {
                        return Tok(tkSYMBOLS) && Act([&] { flags->IgnoreSymbols = true; });
                      },
                      [&] { return Tok(tkWIDTH) && Act([&] { flags->IgnoreWidth = true; }); });
         }) &&
         Opt([&] {
           return Tok(tkUSE) && Tok(tkSTRING) && Tok(tkSORT) &&
                  Act([&] { flags->UseStringSort = true; });
         });
}

}  // namespace nx
