// The procedural statements of scripts and routine bodies.
#include <functional>

#include "nxsqlColumns.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableRef.h"
#include "nxsqlTokenList.h"

namespace nx {

// DeclareStatement = DECLARE Ident { ',' Ident } DataTypeSpec [ DEFAULT DefaultValue ]
bool TnxSQLParser::DeclareStatement(TnxSqlNode* parent,
                                    std::unique_ptr<TnxSqlRootNode>& statement) {
  // The names come before the type and default they share, so they are collected first and turned
  // into variables at the end. DECLARE a, b followed by a type and DEFAULT 1 collects a and b,
  // then adds two variables with the same type and the same literal.
  std::unique_ptr<TnxSqlDECLAREStatement> node;
  std::vector<PTokenEntry> names;
  TnxSqlDataType type;
  // Stays in force when there is no DEFAULT clause, so such variables get the null default.
  int32_t kind = nxSqlDefaultNull;
  std::unique_ptr<TnxSqlLiteral> literal;
  // PreviousToken is the identifier only directly after Ident has matched, so the token is saved
  // before anything else is consumed.
  const auto name = [&] { return Ident() && Act([&] { names.push_back(PreviousToken()); }); };
  return Tok(tkDECLARE) && Act([&] {
           node = std::make_unique<TnxSqlDECLAREStatement>(parent);
           names.clear();
         }) &&
         name() && Rep([&] { return Seq([&] { return Tok(tkComma) && name(); }); }) &&
         DataTypeSpec(node.get(), type) &&
         Opt([&] { return Tok(tkDEFAULT) && DefaultValue(node.get(), kind, literal); }) &&
         Act([&] {
           TnxSqlParmDef declared;
           declared.FieldType = type.FieldType;
           declared.Size = type.Size;
           declared.Decimals = type.Decimals;
           declared.CodePage = type.CodePage;
           declared.Locale = type.Locale;
           // The character set and collation are optional parts of the type. A null token leaves
           // the name in the definition as it was constructed.
           if (type.CharacterSet) declared.CharSetName = TokenUnquotedTextA(type.CharacterSet);
           if (type.Collation) declared.CollationName = TokenUnquotedTextA(type.Collation);
           declared.DefaultKind = kind;
           // One literal serves all names, so it is lent as a plain pointer and stays owned by
           // this rule. Any other kind of default passes null.
           for (PTokenEntry token : names)
             node->AddVariable(TokenUnquotedTextA(token), declared,
                               kind == nxSqlDefaultLiteral ? literal.get() : nullptr);
           statement = std::move(node);
         });
}

// SetStatement = SET ObjectName [ '.' ObjectName ] '=' ( NULL | DEFAULT | CondExp )
bool TnxSQLParser::SetStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlSETStatement> node;
  PTokenEntry qualifier = nullptr, name = nullptr;
  std::unique_ptr<TnxSqlCondExp> value;
  return Tok(tkSET) && Act([&] { node = std::make_unique<TnxSqlSETStatement>(parent); }) &&
         QualifiedName(qualifier, name) && Act([&] {
           // The token is kept beside the unquoted name. SET t.a gives the qualifier t and the
           // name a and marks a column target, while SET a has no qualifier and leaves the column
           // fields alone.
           node->NameToken = name;
           node->TargetName = TokenUnquotedTextA(name);
           if (qualifier) {
             node->ColumnTarget = true;
             node->Qualifier = TokenUnquotedTextA(qualifier);
           }
         }) &&
         Tok(tkEqual) &&
         Alt([&] { return Tok(tkNULL) && Act([&] { node->ValueKind = nxSqlSetNull; }); },
             [&] { return Tok(tkDEFAULT) && Act([&] { node->ValueKind = nxSqlSetDefault; }); },
             [&] {
               // Tried after NULL and DEFAULT, so those keywords get their own value kinds and
               // leave Value unset. Only this branch fills Value.
               return CondExp(node.get(), value) && Act([&] {
                        node->ValueKind = nxSqlSetExpression;
                        node->Value = std::move(value);
                      });
             }) &&
         Act([&] { statement = std::move(node); });
}

// WhileStatement = WHILE CondExp DO StatementList END WHILE
bool TnxSQLParser::WhileStatement(TnxSqlNode* parent,
                                  std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlWHILE> node;
  std::unique_ptr<TnxSqlCondExp> condition;
  std::unique_ptr<TnxSqlStatementBlock> body;
  // The node is made right after the keyword because the condition and the body take it as their
  // parent. Until the closing END WHILE has matched they are held in locals.
  return Tok(tkWHILE) && Act([&] { node = std::make_unique<TnxSqlWHILE>(parent); }) &&
         CondExp(node.get(), condition) && Tok(tkDO) && StatementList(node.get(), body) &&
         Tok(tkEND) && Tok(tkWHILE) && Act([&] {
           // Ownership is joined up only here, and the finished node goes to the caller last
           // because it is empty after the move.
           node->Condition = std::move(condition);
           node->Body = std::move(body);
           statement = std::move(node);
         });
}

// RepeatStatement = REPEAT StatementList UNTIL CondExp END REPEAT
bool TnxSQLParser::RepeatStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlREPEAT> node;
  std::unique_ptr<TnxSqlCondExp> condition;
  std::unique_ptr<TnxSqlStatementBlock> body;
  // The body is parsed ahead of the condition, the reverse of WHILE, and UNTIL separates the two.
  return Tok(tkREPEAT) && Act([&] { node = std::make_unique<TnxSqlREPEAT>(parent); }) &&
         StatementList(node.get(), body) && Tok(tkUNTIL) && CondExp(node.get(), condition) &&
         Tok(tkEND) && Tok(tkREPEAT) && Act([&] {
           node->Condition = std::move(condition);
           node->Body = std::move(body);
           statement = std::move(node);
         });
}

// LeaveStatement = LEAVE
bool TnxSQLParser::LeaveStatement(TnxSqlNode* parent,
                                  std::unique_ptr<TnxSqlRootNode>& statement) {
  // The statement has no operands, so the keyword alone produces the complete node.
  return Tok(tkLEAVE) &&
         Act([&] { statement = std::make_unique<TnxSqlBreakStatement>(parent); });
}

// IterateStatement = ITERATE
bool TnxSQLParser::IterateStatement(TnxSqlNode* parent,
                                    std::unique_ptr<TnxSqlRootNode>& statement) {
  return Tok(tkITERATE) &&
         Act([&] { statement = std::make_unique<TnxSqlContinueStatement>(parent); });
}

// LogStatement = LOGMESSAGE '(' SimpleExpression { ',' SimpleExpression } ')'
bool TnxSQLParser::LogStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlLogStatement> node;
  std::unique_ptr<TnxSqlSimpleExpression> argument;
  // The local argument is moved into the node after each match, which leaves it empty for the next
  // one. At least one argument is required, so LOGMESSAGE() does not match.
  const auto oneArgument = [&] {
    return SimpleExpression(node.get(), argument) &&
           Act([&] { node->AddArgument(std::move(argument)); });
  };
  return Tok(tkLOGMESSAGE) && Act([&] { node = std::make_unique<TnxSqlLogStatement>(parent); }) &&
         Tok(tkLParen) && oneArgument() &&
         Rep([&] { return Seq([&] { return Tok(tkComma) && oneArgument(); }); }) &&
         Tok(tkRParen) && Act([&] { statement = std::move(node); });
}

// ReturnStatement = RETURN [ CondExp | ReturnQuery ]
// ReturnQuery = '(' ReturnQuery ')' | TableExp
// The condition is tried first: «RETURN (SELECT a FROM t)» returns a value.
// A query is returned as SELECT * FROM (the query).
bool TnxSQLParser::ReturnStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlRETURN> node;
  std::unique_ptr<TnxSqlCondExp> value;
  std::unique_ptr<TnxSqlSELECT> select;
  std::unique_ptr<TnxSqlTableRefList> refs;
  std::unique_ptr<TnxSqlTableRef> ref;
  std::unique_ptr<TnxSqlTableExp> query;
  // A std::function is used because the rule calls itself, which a lambda held in an auto variable
  // cannot do by name. Each level takes one pair of parentheses, so ((query)) goes two levels down
  // before TableExp runs, and the parentheses leave no nodes in the tree.
  std::function<bool()> returnQuery = [&] {
    return Alt([&] { return Tok(tkLParen) && returnQuery() && Tok(tkRParen); },
               [&] { return TableExp(ref.get(), ref.get(), query); });
  };
  // Builds the selection list that stands for the star: list, selection, expression, term, factor
  // and an unnamed field reference. It needs select to be still in place, since that is the parent
  // of the list.
  const auto starSelection = [&] {
    auto list = std::make_unique<TnxSqlSelectionList>(select.get());
    auto selection = std::make_unique<TnxSqlSelection>(list.get());
    auto expression = std::make_unique<TnxSqlSimpleExpression>(selection.get());
    auto term = std::make_unique<TnxSqlTerm>(expression.get());
    auto column = std::make_unique<TnxSqlFacColumn>(term.get());
    column->SetFieldRef(std::make_unique<TnxSqlFieldRef>(column.get()));
    // Parts are attached from the innermost outwards, because each local is empty once it has been
    // moved. The parent pointers given at construction stay valid, as moving a unique_ptr does not
    // move the node.
    term->AddFactor(std::move(column));
    expression->AddTerm(std::move(term));
    selection->SetExpression(std::move(expression));
    list->Add(std::move(selection));
    return list;
  };
  // Everything after the keyword is optional, so a bare RETURN yields a node to which neither a
  // value nor a query has been attached.
  return Tok(tkRETURN) && Act([&] { node = std::make_unique<TnxSqlRETURN>(parent); }) &&
         Opt([&] {
           return Alt(
               [&] {
                 return CondExp(node.get(), value) &&
                        Act([&] { node->Expression = std::move(value); });
               },
               [&] {
                 return Act([&] {
                          // The wrapper is created before the query is parsed, since TableExp is
                          // given ref as its parent. The order runs from the outside in, each node
                          // needing the pointer of the one before.
                          select = std::make_unique<TnxSqlSELECT>(node.get());
                          refs = std::make_unique<TnxSqlTableRefList>(select.get());
                          ref = std::make_unique<TnxSqlTableRef>(refs.get());
                        }) &&
                        returnQuery() && Act([&] {
                          // The query goes into the reference and the reference into the list. The
                          // selection list must be built before select is moved into the node,
                          // because starSelection reads select.
                          ref->SetTableExp(std::move(query));
                          refs->Add(std::move(ref));
                          select->SetSelectionList(starSelection());
                          select->SetTableRefList(std::move(refs));
                          node->Query = std::move(select);
                        });
               });
         }) &&
         Act([&] { statement = std::move(node); });
}

}  // namespace nx
