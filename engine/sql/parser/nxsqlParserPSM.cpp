// The procedural statements of scripts and routine bodies.
#include <functional>

#include "nxsqlColumns.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlPSMRoutines.h"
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
  // The pieces are collected in locals, and statement is assigned in the last action, so a
  // declaration that breaks off midway does not reach the caller.
  std::unique_ptr<TnxSqlDECLAREStatement> node;
  std::vector<PTokenEntry> names;
  TnxSqlDataType type;
  // Stays at this value when there is no DEFAULT clause, so a variable declared without one has
  // null as its default.
  int32_t kind = nxSqlDefaultNull;
  std::unique_ptr<TnxSqlLiteral> literal;
  // Keeps the tokens for now, because the type comes after all the names and no variable can be
  // added until it is known.
  const auto name = [&] { return Ident() && Act([&] { names.push_back(PreviousToken()); }); };
  return Tok(tkDECLARE) && Act([&] {
           // Created ahead of the names since DataTypeSpec and DefaultValue take the node as
           // parent. Clearing names in the same action makes the list start empty.
           node = std::make_unique<TnxSqlDECLAREStatement>(parent);
           names.clear();
         }) &&
         name() && Rep([&] { return Seq([&] { return Tok(tkComma) && name(); }); }) &&
         DataTypeSpec(node.get(), type) &&
         Opt([&] { return Tok(tkDEFAULT) && DefaultValue(node.get(), kind, literal); }) &&
         Act([&] {
           // One definition serves every name in the statement. DECLARE a, b CHAR(5) builds it
           // once and calls AddVariable twice, with the same type, size and default for a and b.
           TnxSqlParmDef declared;
           declared.FieldType = type.FieldType;
           declared.Size = type.Size;
           declared.Decimals = type.Decimals;
           declared.CodePage = type.CodePage;
           declared.Locale = type.Locale;
           // The two clauses arrive as tokens, null when they were not written. Their text is
           // taken without the quotes, and without a clause the member keeps its initial value.
           if (type.CharacterSet) declared.CharSetName = TokenUnquotedTextA(type.CharacterSet);
           if (type.Collation) declared.CollationName = TokenUnquotedTextA(type.Collation);
           declared.DefaultKind = kind;
           // The literal is lent, not given: each call gets the same raw pointer, and the object
           // is destroyed when this method returns. AddVariable must therefore take what it needs
           // during the call. For a default of any other kind the pointer passed is null.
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
  // The node exists before the value is read because CondExp needs it as parent. The three forms
  // of value exclude each other and are told apart afterwards by ValueKind.
  return Tok(tkSET) && Act([&] { node = std::make_unique<TnxSqlSETStatement>(parent); }) &&
         QualifiedName(qualifier, name) && Act([&] {
           // The token is kept beside the unquoted text. For SET x = 1 the target is x with no
           // qualifier; SET r.c = 1 gives target c, qualifier r and ColumnTarget true. Qualifier
           // has meaning only when ColumnTarget is set.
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
               // Comes last, because a bare NULL is also a valid expression and would otherwise be
               // stored as one. Value is filled only in this case, so readers have to check
               // ValueKind before using it.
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
  // Loop statements have their own closing pair, END WHILE, and StatementList has to stop in front
  // of END for it to match. The condition and body are given the node as parent while they are
  // read, but are attached to it only when the closing pair has been seen.
  return Tok(tkWHILE) && Act([&] { node = std::make_unique<TnxSqlWHILE>(parent); }) &&
         CondExp(node.get(), condition) && Tok(tkDO) && StatementList(node.get(), body) &&
         Tok(tkEND) && Tok(tkWHILE) && Act([&] {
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
  // The body is read before the condition, the reverse of WhileStatement, as UNTIL follows the
  // statements. Both loops end up with the same two members, Condition and Body, so the order of
  // evaluation is conveyed by the node class alone.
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
  // No label is read, so the node names no target; its parent is all it has to show which loop it
  // belongs to. IterateStatement is built alike.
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
  // The node and one argument pointer serve the whole list. Moving the argument into the node
  // empties the pointer again, so it can be reused for the next one.
  std::unique_ptr<TnxSqlLogStatement> node;
  std::unique_ptr<TnxSqlSimpleExpression> argument;
  const auto oneArgument = [&] {
    return SimpleExpression(node.get(), argument) &&
           Act([&] { node->AddArgument(std::move(argument)); });
  };
  // The node is made before the parenthesis because oneArgument passes it as parent. One argument
  // is mandatory; further ones need a comma, and each comma must be followed by an expression.
  return Tok(tkLOGMESSAGE) && Act([&] { node = std::make_unique<TnxSqlLogStatement>(parent); }) &&
         Tok(tkLParen) && oneArgument() &&
         Rep([&] { return Seq([&] { return Tok(tkComma) && oneArgument(); }); }) &&
         Tok(tkRParen) && Act([&] { statement = std::move(node); });
}

// CallStatement = CALL ObjectName [ '.' ObjectName ] '(' SimpleExpression { ',' SimpleExpression } ')'
bool TnxSQLParser::CallStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlExecStatement> node;
  PTokenEntry database = nullptr, name = nullptr;
  // The name is read first and the node created from it; RoutineArguments then needs that node to
  // add to. FunctionCall is not touched here, whereas RoutineInvocation sets it, and that is how
  // the two uses of TnxSqlExecStatement differ.
  return Tok(tkCALL) && QualifiedName(database, name) && Act([&] {
           node = std::make_unique<TnxSqlExecStatement>(parent);
           node->RoutineName.SetToken(name);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         RoutineArguments(node.get()) && Act([&] { statement = std::move(node); });
}

// RoutineInvocation = ObjectName '(' SimpleExpression { ',' SimpleExpression } ')'
bool TnxSQLParser::RoutineInvocation(TnxSqlNode* parent,
                                     std::unique_ptr<TnxSqlExecStatement>& call) {
  // Takes a single name with no database in front, unlike CallStatement.
  PTokenEntry name = nullptr;
  return ObjectName(name) && Act([&] {
           // The caller's pointer is filled before the arguments have been read. When
           // RoutineArguments then fails, call may already hold an incomplete node, so callers
           // have to go by the return value and not by whether the pointer is set.
           call = std::make_unique<TnxSqlExecStatement>(parent);
           call->RoutineName.SetToken(name);
           call->FunctionCall = true;
         }) &&
         RoutineArguments(call.get());
}

// '(' SimpleExpression { ',' SimpleExpression } ')'
bool TnxSQLParser::RoutineArguments(TnxSqlExecStatement* call) {
  // Adds to a node owned by the caller, shared by CallStatement and RoutineInvocation. An empty
  // pair of parentheses does not match here, in contrast to the argument list of FieldRef, which
  // accepts f().
  std::unique_ptr<TnxSqlSimpleExpression> argument;
  const auto oneArgument = [&] {
    return SimpleExpression(call, argument) &&
           Act([&] { call->AddArgument(std::move(argument)); });
  };
  return Tok(tkLParen) && oneArgument() &&
         Rep([&] { return Seq([&] { return Tok(tkComma) && oneArgument(); }); }) &&
         Tok(tkRParen);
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
  // cannot do by name. For ((SELECT ...)) it goes down two levels and lets TableExp fill query at
  // the innermost one; the parentheses leave no node. It reads ref when it runs, so ref must have
  // been created by then.
  std::function<bool()> returnQuery = [&] {
    return Alt([&] { return Tok(tkLParen) && returnQuery() && Tok(tkRParen); },
               [&] { return TableExp(ref.get(), ref.get(), query); });
  };
  // Builds the star selection from the outside in, each node getting the one around it as parent,
  // and then hands the nodes over from the inside out. Moving a unique_ptr does not move the
  // object, so the parent pointers stay correct. It needs select to be alive and still owned here.
  const auto starSelection = [&] {
    auto list = std::make_unique<TnxSqlSelectionList>(select.get());
    auto selection = std::make_unique<TnxSqlSelection>(list.get());
    auto expression = std::make_unique<TnxSqlSimpleExpression>(selection.get());
    auto term = std::make_unique<TnxSqlTerm>(expression.get());
    auto column = std::make_unique<TnxSqlFacColumn>(term.get());
    // This reference is left without any name and without AllColumns, and so stands for the plain
    // star. FieldRef sets AllColumns for the qualified form t.*, together with a table.
    column->SetFieldRef(std::make_unique<TnxSqlFieldRef>(column.get()));
    term->AddFactor(std::move(column));
    expression->AddTerm(std::move(term));
    selection->SetExpression(std::move(expression));
    list->Add(std::move(selection));
    return list;
  };
  // A RETURN with nothing after it is valid and leaves both Expression and Query empty. Otherwise
  // one of the two is filled, depending on which alternative matched.
  return Tok(tkRETURN) && Act([&] { node = std::make_unique<TnxSqlRETURN>(parent); }) &&
         Opt([&] {
           return Alt(
               [&] {
                 return CondExp(node.get(), value) &&
                        Act([&] { node->Expression = std::move(value); });
               },
               [&] {
                 return Act([&] {
                          // The three nodes are created from the outside in because each takes the
                          // previous one as parent, and they must exist before returnQuery passes
                          // ref to TableExp.
                          select = std::make_unique<TnxSqlSELECT>(node.get());
                          refs = std::make_unique<TnxSqlTableRefList>(select.get());
                          ref = std::make_unique<TnxSqlTableRef>(refs.get());
                        }) &&
                        returnQuery() && Act([&] {
                          // Each object has to be completed before it is moved on: the query goes
                          // into ref before ref goes into refs, and starSelection uses select as a
                          // parent before select is given to the RETURN node. Moving any of them
                          // earlier would leave a null pointer for the next step.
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

// ------------------------------------------------------------------ routines

namespace nx {

namespace {

// A data type as AddParam and SetResultType want it, with the character set and collation as text
// where TnxSqlDataType has tokens.
struct TPsmParamType {
  TnxFieldType FieldType;
  int32_t Size, Decimals, Locale, CodePage;
  std::string Collation, CharSet;
};

TPsmParamType PsmParamType(const TnxSqlDataType& type) {
  // The values are matched to the members by position, so their order must follow the struct
  // exactly. Locale comes before CodePage; both are int32_t, so swapping them would still compile
  // and quietly exchange the two. A clause that was not written becomes an empty string.
  return {type.FieldType,
          type.Size,
          type.Decimals,
          type.Locale,
          type.CodePage,
          type.Collation ? TokenUnquotedTextA(type.Collation) : std::string(),
          type.CharacterSet ? TokenUnquotedTextA(type.CharacterSet) : std::string()};
}

}  // namespace

// RoutineCharacteristics = { LanguageClause | DeterministicClause | SqlDataAccess
//   | NullCallClause }; a characteristic given twice keeps the last.
bool TnxSQLParser::RoutineCharacteristics(TnxSqlRoutineCharacteristics& traits) {
  // Captures field by reference, which reaches through to the member of traits, and value by copy.
  // It returns the result of Act so that it can close a chain of tokens, and so a member changes
  // only after its whole phrase was read.
  const auto set = [&](uint8_t& field, uint8_t value) {
    return Act([&field, value] { field = value; });
  };
  // The clauses may come in any order or be missing altogether, in which case traits keeps the
  // values it came with. The four data access phrases write the same member, as do the two null
  // call phrases, so within each group a later clause replaces an earlier one.
  return Rep([&] {
    return Alt(
        [&] {
          return Tok(tkLANGUAGE) &&
                 Alt([&] { return Tok(tkSQL) && set(traits.Language, nxSqlLanguageSql); },
                     [&] { return Tok(tkCLR) && set(traits.Language, nxSqlLanguageClr); });
        },
        [&] {
          // NOT is noted here and not written to traits at once, because it counts only if
          // DETERMINISTIC follows. The local starts at true again for each attempt.
          bool deterministic = true;
          return Opt([&] { return Tok(tkNOT) && Act([&] { deterministic = false; }); }) &&
                 Tok(tkDETERMINISTIC) && Act([&] { traits.Deterministic = deterministic; });
        },
        [&] { return Tok(tkNO) && Tok(tkSQL) && set(traits.DataAccess, nxSqlNoSql); },
        [&] { return Tok(tkCONTAINS) && Tok(tkSQL) && set(traits.DataAccess, nxSqlContainsSql); },
        [&] {
          return Tok(tkREADS) && Tok(tkSQL) && Tok(tkDATA) &&
                 set(traits.DataAccess, nxSqlReadsSqlData);
        },
        [&] {
          return Tok(tkMODIFIES) && Tok(tkSQL) && Tok(tkDATA) &&
                 set(traits.DataAccess, nxSqlModifiesSqlData);
        },
        [&] {
          // In a function heading RETURNS can occur twice: CreateFunction reads the one in front
          // of the result type, and this clause begins with the same word. It is recognised by the
          // full sequence NULL ON NULL INPUT.
          return Tok(tkRETURNS) && Tok(tkNULL) && Tok(tkON) && Tok(tkNULL) && Tok(tkINPUT) &&
                 set(traits.NullCall, nxSqlReturnsNullOnNullInput);
        },
        [&] {
          return Tok(tkCALLED) && Tok(tkON) && Tok(tkNULL) && Tok(tkINPUT) &&
                 set(traits.NullCall, nxSqlCalledOnNullInput);
        });
  });
}

// RoutineCharacteristics [ DESCRIPTION string-literal ] [ AS ]: what both
// routine definitions have between their heading and their body.
bool TnxSQLParser::RoutineOptions(TnxSqlRoutineCharacteristics& traits,
                                  PTokenEntry& description) {
  // The order is fixed: a characteristic written after DESCRIPTION is not picked up. description
  // is written only when the clause is present, so callers start it at null and test it before
  // use.
  return RoutineCharacteristics(traits) && Opt([&] {
           return Tok(tkDESCRIPTION) && Tok(tkStringLiteral) &&
                  Act([&] { description = PreviousToken(); });
         }) &&
         Opt([&] { return Tok(tkAS); });
}

// EXTERNAL [ NAME ObjectName [ '.' ObjectName [ '.' ObjectName ] ] ]: read, not kept.
bool TnxSQLParser::ExternalName() {
  // One variable takes all the parts in turn, each overwriting the one before, since none of them
  // is used afterwards.
  PTokenEntry name = nullptr;
  return Tok(tkEXTERNAL) && Opt([&] {
           return Tok(tkNAME) && ObjectName(name) && Opt([&] {
                    return Tok(tkDot) && ObjectName(name) &&
                           Opt([&] { return Tok(tkDot) && ObjectName(name); });
                  });
         });
}

// RoutineBody = BeginBlock | SingleStatement
bool TnxSQLParser::RoutineBody(TnxSqlNode* parent, std::unique_ptr<TnxSqlStatementBlock>& block) {
  // BeginBlock delivers its result as a general root node, while routine bodies are held as
  // TnxSqlStatementBlock. The static_cast is unchecked and depends on BeginBlock producing that
  // class. release() gives up ownership just as reset takes it over, so the block has one owner.
  std::unique_ptr<TnxSqlRootNode> statement;
  return Alt(
      [&] {
        return BeginBlock(parent, statement) && Act([&] {
                 block.reset(static_cast<TnxSqlStatementBlock*>(statement.release()));
               });
      },
      [&] { return SingleStatement(parent, block); });
}

// CreateFunction = FUNCTION ObjectName [ '.' ObjectName ]
//   '(' [ ObjectName [ AS ] DataTypeSpec { ',' ObjectName [ AS ] DataTypeSpec } ] ')'
//   RETURNS ( DataTypeSpec | TABLE ) RoutineOptions
//   ( BeginBlock | RETURN ( FunctionQuery | CondExp ) | ExternalName )
// FunctionQuery = '(' FunctionQuery ')' | Select
// The definition text runs from CREATE through the END of a BEGIN body,
// else through the token after the body.
bool TnxSQLParser::CreateFunction(TnxSqlNode* parent,
                                  std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlCREATEFUNC> node;
  // Positions in the token sequence that mark off the definition text. createAt is set before
  // anything is read, and endAt by whichever form of body matched; GetTextRange needs both.
  int32_t createAt = 0, endAt = 0;
  PTokenEntry database = nullptr, name = nullptr, description = nullptr;
  TnxSqlRoutineCharacteristics traits;
  std::unique_ptr<TnxSqlSELECT> query;
  std::unique_ptr<TnxSqlCondExp> value;
  // Reads one parameter and adds it to the node, so the parameters end up in the order written.
  // The syntax has no default value, which is why a null literal and nxSqlDefaultNull are passed.
  // A new type local for each parameter keeps a length or collation from carrying over to the
  // next.
  const auto param = [&] {
    PTokenEntry paramName = nullptr;
    TnxSqlDataType type;
    return ObjectName(paramName) && Opt([&] { return Tok(tkAS); }) &&
           DataTypeSpec(node.get(), type) && Act([&] {
             const TPsmParamType t = PsmParamType(type);
             node->AddParam(TokenUnquotedTextA(paramName), t.FieldType, nullptr,
                            nxSqlDefaultNull, t.Locale, t.Collation, t.CodePage, t.CharSet,
                            t.Size, t.Decimals);
           });
  };
  // Recursive in the same way as returnQuery in ReturnStatement, with Select instead of TableExp
  // at the innermost level.
  std::function<bool()> functionQuery = [&] {
    return Alt([&] { return Tok(tkLParen) && functionQuery() && Tok(tkRParen); },
               [&] { return Select(node.get(), query); });
  };
  // The cursor stands on FUNCTION at this moment, so one position back is CREATE. The action has
  // to remain the first step: after any token has been read, the same expression would point past
  // CREATE.
  return Act([&] { createAt = TokenCursor() - 1; }) && Tok(tkFUNCTION) &&
         QualifiedName(database, name) && Act([&] {
           node = std::make_unique<TnxSqlCREATEFUNC>(parent);
           node->FunctionName.SetToken(name);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Tok(tkLParen) && Opt([&] { return List(tkComma, param); }) && Tok(tkRParen) &&
         Tok(tkRETURNS) &&
         Alt(
             [&] {
               // TABLE is not among the words DataTypeSpec knows, so a table function falls
               // through to the next alternative, which sets a flag and leaves the result type
               // unset.
               TnxSqlDataType type;
               return DataTypeSpec(node.get(), type) && Act([&] {
                        const TPsmParamType t = PsmParamType(type);
                        node->SetResultType(t.FieldType, t.Size, t.Decimals, t.Locale,
                                            t.Collation, t.CodePage, t.CharSet);
                      });
             },
             [&] { return Tok(tkTABLE) && Act([&] { node->ReturnsTableDeclared = true; }); }) &&
         RoutineOptions(traits, description) && Act([&] {
           // The options are collected in locals and stored together here. With no characteristic
           // written, the node receives the initial values of traits.
           node->Characteristics = traits;
           if (description) node->Description.SetToken(description);
         }) &&
         Alt(
             [&] {
               std::unique_ptr<TnxSqlRootNode> block;
               return BeginBlock(node.get(), block) && Act([&] {
                        // The same unchecked conversion as in RoutineBody; it must change with it
                        // if BeginBlock ever gives another class.
                        node->Body.reset(static_cast<TnxSqlStatementBlock*>(block.release()));
                        // The cursor has moved past END, so one back makes END the last token of
                        // the text. The other two bodies use the cursor itself as their end.
                        endAt = TokenCursor() - 1;
                      });
             },
             [&] {
               return Tok(tkRETURN) &&
                      Alt([&] {
                            // The query is tried before the condition, the opposite of
                            // ReturnStatement: RETURN (SELECT a FROM t) as the whole body is
                            // stored in ReturnQuery here, but becomes a value inside a block.
                            return functionQuery() &&
                                   Act([&] { node->ReturnQuery = std::move(query); });
                          },
                          [&] {
                            return CondExp(node.get(), value) &&
                                   Act([&] { node->ReturnExpression = std::move(value); });
                          }) &&
                      Act([&] { endAt = TokenCursor(); });
             },
             [&] { return ExternalName() && Act([&] { endAt = TokenCursor(); }); }) &&
         Act([&] {
           // Runs for all three kinds of body. An EXTERNAL function thus still yields a statement,
           // with Source filled but Body, ReturnQuery and ReturnExpression empty.
           node->Source = GetTextRange(createAt, endAt);
           statement = std::move(node);
         });
}

// CreateProcedure = PROCEDURE ObjectName [ '.' ObjectName ]
//   '(' ParameterMode ObjectName DataTypeSpec { ',' ParameterMode ObjectName DataTypeSpec } ')'
//   RoutineOptions ( RoutineBody | ExternalName )
// ParameterMode = [ IN | OUT | INOUT ]
// An EXTERNAL procedure gives no statement.
bool TnxSQLParser::CreateProcedure(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlCREATEPROC> node;
  int32_t createAt = 0;
  PTokenEntry database = nullptr, name = nullptr, description = nullptr;
  TnxSqlRoutineCharacteristics traits;
  // Differs from the parameter rule of CreateFunction in two ways: a mode may come first, and no
  // AS is accepted between name and type.
  const auto param = [&] {
    // IN is the mode when no keyword is given. It is set anew for each parameter, so in (OUT a
    // INT, b INT) the second one is IN again.
    uint8_t mode = nxSqlParmIn;
    PTokenEntry paramName = nullptr;
    TnxSqlDataType type;
    return Opt([&] {
             return Alt([&] { return Tok(tkIN) && Act([&] { mode = nxSqlParmIn; }); },
                        [&] { return Tok(tkOUT) && Act([&] { mode = nxSqlParmOut; }); },
                        [&] { return Tok(tkINOUT) && Act([&] { mode = nxSqlParmInOut; }); });
           }) &&
           ObjectName(paramName) && DataTypeSpec(node.get(), type) && Act([&] {
             const TPsmParamType t = PsmParamType(type);
             node->AddParam(TokenUnquotedTextA(paramName), t.FieldType, nullptr,
                            nxSqlDefaultNull, t.Locale, t.Collation, t.CodePage, t.CharSet,
                            t.Size, t.Decimals, mode);
           });
  };
  // Marks CREATE as in CreateFunction: the cursor is on PROCEDURE, so the token before it starts
  // the text, and this must happen before anything is read.
  return Act([&] { createAt = TokenCursor() - 1; }) && Tok(tkPROCEDURE) &&
         QualifiedName(database, name) && Act([&] {
           node = std::make_unique<TnxSqlCREATEPROC>(parent);
           node->ProcedureName.SetToken(name);
           if (database) node->DatabaseName.SetToken(database);
         }) &&
         Tok(tkLParen) && List(tkComma, param) && Tok(tkRParen) &&
         RoutineOptions(traits, description) && Act([&] {
           node->Characteristics = traits;
           if (description) node->Description.SetToken(description);
         }) &&
         Alt(
             [&] {
               std::unique_ptr<TnxSqlStatementBlock> body;
               return RoutineBody(node.get(), body) && Act([&] {
                        node->Body = std::move(body);
                        // The text runs through the token after the body for a BEGIN block too,
                        // where CreateFunction stops at END. The range must be taken in this
                        // action, while the cursor still stands directly behind the body.
                        node->Source = GetTextRange(createAt, TokenCursor());
                        // This is the one place where statement is set. With an EXTERNAL body the
                        // method returns true but statement is not assigned and the node is
                        // discarded, so a caller has to be ready for success without a statement.
                        statement = std::move(node);
                      });
             },
             [&] { return ExternalName(); });
}

// DropRoutine = ( ROUTINE | PROCEDURE | FUNCTION ) IfExists ObjectName [ '.' ObjectName ]
//   [ RESTRICT ] [ NORESTRICT ]
bool TnxSQLParser::DropRoutine(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  uint8_t kind = nxSqlDropRoutine;
  // Restrict is the default, so RESTRICT merely confirms it. If both words are written, NORESTRICT
  // wins, as it is read second and overwrites the flag; in the reverse order the trailing RESTRICT
  // is left unread.
  bool ifExists = false, restrict = true;
  PTokenEntry database = nullptr, name = nullptr;
  return Alt([&] { return Tok(tkROUTINE) && Act([&] { kind = nxSqlDropRoutine; }); },
             [&] { return Tok(tkPROCEDURE) && Act([&] { kind = nxSqlDropProcedure; }); },
             [&] { return Tok(tkFUNCTION) && Act([&] { kind = nxSqlDropFunction; }); }) &&
         IfExists(ifExists) && QualifiedName(database, name) &&
         Opt([&] { return Tok(tkRESTRICT) && Act([&] { restrict = true; }); }) &&
         Opt([&] { return Tok(tkNORESTRICT) && Act([&] { restrict = false; }); }) && Act([&] {
           // No rule called here needs this node as a parent, so it can be created at the very end
           // from the collected values. Kind records which keyword was used, and the database name
           // is set only when the routine name was qualified.
           auto node = std::make_unique<TnxSqlDROPROUTINE>(parent);
           node->Kind = kind;
           node->IfExists = ifExists;
           node->Restrict = restrict;
           node->RoutineName.SetToken(name);
           if (database) node->DatabaseName.SetToken(database);
           statement = std::move(node);
         });
}

}  // namespace nx
