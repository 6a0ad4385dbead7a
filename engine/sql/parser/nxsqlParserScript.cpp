// The top of the grammar: the script with its directives, the statement
// choice, BEGIN ... END blocks and the transaction statements.
#include "nxsqlBlock.h"
#include "nxsqlParser.h"
#include "nxsqlIfStatement.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlTableExp.h"
#include "nxsqlTransaction.h"
#include "nxsqlTry.h"

namespace nx {

// SqlScript = { DirectiveL | DirectiveT | DirectiveOpt | DirectiveV }
//             [ DirectedStatement ] { ';' [ DirectedStatement ] } [ ';' ] end-of-input
bool TnxSQLParser::SqlScript() {
  // The root block is created first because directives and statements alike are stored in it.
  // Directives are read before the first statement only; after it just the per-statement ones are
  // accepted. Matching end-of-input at the close makes the script fail when unparsed text remains.
  return Seq([&] {
    return Act([&] { FBlock = std::make_unique<TnxSqlBlock>(nullptr); }) &&
           Rep([&] { return ScriptDirective(); }) && List(tkSemicolon, [&] {
             // A place between semicolons may be empty. The statement is added inside the optional
             // part, so COMMIT;;ROLLBACK puts two statements in the block and not three.
             return Opt([&] {
               std::unique_ptr<TnxSqlRootNode> statement;
               return DirectedStatement(FBlock.get(), statement) &&
                      Act([&] { FBlock->AddStatement(std::move(statement)); });
             });
           }) &&
           Opt([&] { return Tok(tkSemicolon); }) && Tok(tkEof);
  });
}

// DirectiveL = #L Switch | DirectiveT = #T integer-literal
// | DirectiveOpt = #OPT '::' Ident '::' Ident [ '=' string-literal ] | DirectiveV = #V Switch
bool TnxSQLParser::ScriptDirective() {
  // Shared by the #L and #V alternatives. Switch assigns it before the following Act reads it, so
  // the starting value is not used.
  bool on = false;
  PTokenEntry owner = nullptr, option = nullptr, value = nullptr;
  return Alt(
      [&] {
        return Tok(tkDirL) && Switch(on) && Act([&] { FBlock->SetLogging(on); });
      },
      [&] {
        // The literal is handed over as a token, without being converted to a number here.
        return Tok(tkDirT) && Tok(tkIntegerLiteral) &&
               Act([&] { FBlock->SetTimeoutToken(PreviousToken()); });
      },
      [&] {
        // PreviousToken changes with every token matched, so owner and option must each be saved
        // directly after their Ident, before the next Tok moves on.
        return Tok(tkDirOPT) && Tok(tkColonColon) && Ident() &&
               Act([&] { owner = PreviousToken(); }) && Tok(tkColonColon) && Ident() &&
               Act([&] { option = PreviousToken(); }) && Opt([&] {
                 // Without the '=' part value remains null, and AddCustomSwitch receives that
                 // null. For #OPT::a::b='x' it receives the tokens a, b and 'x'.
                 return Tok(tkEqual) && Tok(tkStringLiteral) &&
                        Act([&] { value = PreviousToken(); });
               }) &&
               Act([&] { FBlock->AddCustomSwitch(owner, option, value); });
      },
      [&] {
        return Tok(tkDirV) && Switch(on) && Act([&] { FBlock->SetVerbose(on); });
      });
}

// Switch = '+' | '-'
bool TnxSQLParser::Switch(bool& on) {
  // Fails when neither sign follows, so a directive that uses it cannot be written without one.
  return Alt([&] { return Tok(tkPlus) && Act([&] { on = true; }); },
             [&] { return Tok(tkMinus) && Act([&] { on = false; }); });
}

// DirectedStatement = { #B Switch | #I Switch | #S Switch } Statement
bool TnxSQLParser::DirectedStatement(TnxSqlNode* parent,
                                     std::unique_ptr<TnxSqlRootNode>& statement) {
  bool directiveI = true, directiveS = true, directiveB = false;
  return Rep([&] {
           return Alt([&] { return Tok(tkDirB) && Switch(directiveB); },
                      [&] { return Tok(tkDirI) && Switch(directiveI); },
                      [&] { return Tok(tkDirS) && Switch(directiveS); });
         }) &&
         Statement(parent, statement) && Act([&] {
           // The switches are read before the statement exists, so they are applied afterwards,
           // and only if the matched rule left a node to carry them.
           if (!statement) return;
           statement->SetDirectiveI(directiveI);
           statement->SetDirectiveS(directiveS);
           statement->SetDirectiveB(directiveB);
         });
}

// The 26 statement alternatives, in the order that decides between them.
// Those whose rules this build lacks never match.
bool TnxSQLParser::Statement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  // An alternative that fails gives way to the next, so a new rule that can start with the same
  // words as an existing one has to be placed with care. BeginBlock and the control statements
  // lead back here through StatementList, which is how statements nest.
  return Seq([&] {
    return Alt([&] { return InsertStatement(parent, statement); },
               [&] { return UpdateStatement(parent, statement); },
               [&] { return DeleteStatement(parent, statement); },
               [&] { return LogStatement(parent, statement); },
               [&] { return CreateStatement(parent, statement); },
               [&] { return DropStatement(parent, statement); },
               [&] { return AlterStatement(parent, statement); },
               [&] { return Assertion(parent, statement); },
               [&] {
                 // The query rule returns its own node type, so it is read into a local of that
                 // type and then moved into the general statement pointer. The routine call below
                 // needs the same step.
                 std::unique_ptr<TnxSqlTableExp> query;
                 return TableExp(parent, nullptr, query) &&
                        Act([&] { statement = std::move(query); });
               },
               [&] { return ReturnStatement(parent, statement); },
               [&] { return DeclareStatement(parent, statement); },
               [&] { return SetStatement(parent, statement); },
               [&] { return LeaveStatement(parent, statement); },
               [&] { return IterateStatement(parent, statement); },
               [&] { return IfStatement(parent, statement); },
               [&] { return WhileStatement(parent, statement); },
               [&] { return RepeatStatement(parent, statement); },
               [&] { return CallStatement(parent, statement); },
               [&] {
                 std::unique_ptr<TnxSqlExecStatement> call;
                 return RoutineInvocation(parent, call) &&
                        Act([&] { statement = std::move(call); });
               },
               [&] { return StartTransactionStatement(parent, statement); },
               [&] { return CommitStatement(parent, statement); },
               [&] { return RollbackStatement(parent, statement); },
               [&] { return TryStatement(parent, statement); },
               [&] { return SignalStatement(parent, statement); },
               [&] { return SetPasswords(parent, statement); },
               [&] { return BeginBlock(parent, statement); });
  });
}

// StatementList = Statement { ';' Statement } ';'
bool TnxSQLParser::StatementList(TnxSqlNode* parent,
                                 std::unique_ptr<TnxSqlStatementBlock>& block) {
  // A fresh block is made on every call, so callers may pass in a pointer they have already moved
  // from and use one local for several lists. At least one statement is required, and the list
  // needs its closing semicolon: COMMIT; matches and COMMIT alone does not. The list must
  // therefore give back a last semicolon that no statement follows.
  return Act([&] { block = std::make_unique<TnxSqlStatementBlock>(parent); }) &&
         List(tkSemicolon,
              [&] {
                std::unique_ptr<TnxSqlRootNode> statement;
                return Statement(block.get(), statement) &&
                       Act([&] { block->AddStatement(std::move(statement)); });
              }) &&
         Tok(tkSemicolon);
}

// BlockStatement = BEGIN [ [ NOT ] ATOMIC ] StatementList END
bool TnxSQLParser::BeginBlock(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  // Stays false both for NOT ATOMIC and when nothing is written, so the tree does not tell these
  // two apart.
  bool atomic = false;
  std::unique_ptr<TnxSqlStatementBlock> block;
  return Tok(tkBEGIN) && Opt([&] {
           return Alt([&] { return Tok(tkNOT) && Tok(tkATOMIC); },
                      [&] { return Tok(tkATOMIC) && Act([&] { atomic = true; }); });
         }) &&
         StatementList(parent, block) && Tok(tkEND) && Act([&] {
           // StatementList creates the block, so the flag read earlier can be stored only now.
           block->Atomic = atomic;
           statement = std::move(block);
         });
}

// SingleStatement = Statement, as a block of its own.
bool TnxSQLParser::SingleStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlStatementBlock>& block) {
  // The lambda is called on the spot by the trailing parentheses, which allows a local to be
  // declared within the && chain. No semicolon is consumed, unlike in StatementList, but the
  // result has the same type, so callers can treat one statement like a list.
  return Act([&] { block = std::make_unique<TnxSqlStatementBlock>(parent); }) && [&] {
    std::unique_ptr<TnxSqlRootNode> statement;
    return Statement(block.get(), statement) &&
           Act([&] { block->AddStatement(std::move(statement)); });
  }();
}

// StartTransactionStatement = START TRANSACTION [ SERIALIZABLE | SNAPSHOT ]
bool TnxSQLParser::StartTransactionStatement(TnxSqlNode* parent,
                                             std::unique_ptr<TnxSqlRootNode>& statement) {
  // SERIALIZABLE is accepted without effect on the node: it gives Snapshot false, just as plain
  // START TRANSACTION does.
  bool snapshot = false;
  return Tok(tkSTART) && Tok(tkTRANSACTION) && Opt([&] {
           return Alt([&] { return Tok(tkSERIALIZABLE); },
                      [&] { return Tok(tkSNAPSHOT) && Act([&] { snapshot = true; }); });
         }) &&
         Act([&] {
           auto node = std::make_unique<TnxSqlBeginTransaction>(parent);
           node->Snapshot = snapshot;
           statement = std::move(node);
         });
}

// CommitStatement = COMMIT [ WORK ]
bool TnxSQLParser::CommitStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  // WORK is a filler word; COMMIT and COMMIT WORK give the same node.
  return Tok(tkCOMMIT) && Opt([&] { return Tok(tkWORK); }) &&
         Act([&] { statement = std::make_unique<TnxSqlCommitTransaction>(parent); });
}

// RollbackStatement = ROLLBACK [ WORK ]
bool TnxSQLParser::RollbackStatement(TnxSqlNode* parent,
                                     std::unique_ptr<TnxSqlRootNode>& statement) {
  return Tok(tkROLLBACK) && Opt([&] { return Tok(tkWORK); }) &&
         Act([&] { statement = std::make_unique<TnxSqlRollbackTransaction>(parent); });
}

}  // namespace nx

namespace nx {

// IfStatement = IF CondExp THEN StatementList { ELSEIF CondExp THEN
// StatementList } [ ELSE StatementList ] END IF
bool TnxSQLParser::IfStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  // The parts are made under their owners while the tree is built (the
  // owners are nil while the text is only recognised).
  std::unique_ptr<TnxSqlIfStatement> node;
  // The condition and block are reused for every branch. Each is moved to its owner before the
  // next branch is read, so no branch sees the parts of another.
  std::unique_ptr<TnxSqlCondExp> condition;
  std::unique_ptr<TnxSqlStatementBlock> block;
  // Points at an entry owned by node. It is used only until the next AddElseIf, when it is set
  // again.
  TnxSqlElseIfBlock* elseIf = nullptr;
  // The node has to be there before the condition is read, as it becomes the parent of both the
  // condition and the THEN block.
  return Tok(tkIF) && Act([&] { node = std::make_unique<TnxSqlIfStatement>(parent); }) &&
         CondExp(node.get(), condition) && Tok(tkTHEN) && StatementList(node.get(), block) &&
         Act([&] {
           node->Condition = std::move(condition);
           node->ThenBlock = std::move(block);
         }) &&
         Rep([&] {
           return Seq([&] {
             // The entry is added before its condition is parsed, for the same reason of
             // parentage. ELSEIF is a single token: ELSE IF opens a nested statement instead,
             // which needs its own END IF and semicolon, as in IF a THEN COMMIT; ELSE IF b THEN
             // ROLLBACK; END IF; END IF.
             return Tok(tkELSEIF) && Act([&] { elseIf = &node->AddElseIf(); }) &&
                    CondExp(elseIf, condition) && Tok(tkTHEN) && StatementList(elseIf, block) &&
                    Act([&] {
                      elseIf->Condition = std::move(condition);
                      elseIf->Block = std::move(block);
                    });
           });
         }) &&
         Opt([&] {
           return Seq([&] {
             // Comes after all ELSEIF branches and at most once. Without it ElseBlock is not
             // assigned.
             return Tok(tkELSE) && StatementList(node.get(), block) &&
                    Act([&] { node->ElseBlock = std::move(block); });
           });
         }) &&
         Tok(tkEND) && Tok(tkIF) && Act([&] { statement = std::move(node); });
}

}  // namespace nx

namespace nx {

// Assertion = ASSERT TABLE ObjectName '=' TABLE ObjectName [ IGNORE ORDER ]
bool TnxSQLParser::Assertion(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  // Both tables are given by a single name; a database prefix is not accepted.
  PTokenEntry first = nullptr, second = nullptr;
  bool ignoreOrder = false;
  return Tok(tkASSERT) && Tok(tkTABLE) && ObjectName(first) && Tok(tkEqual) && Tok(tkTABLE) &&
         ObjectName(second) && Opt([&] {
           return Tok(tkIGNORE) && Tok(tkORDER) && Act([&] { ignoreOrder = true; });
         }) &&
         Act([&] {
           // The node can be created last because nothing parsed here needs a parent; only tokens
           // and a flag were collected.
           auto node = std::make_unique<TnxSqlAssertion>(parent);
           node->SetFirstTableToken(first);
           node->SetSecondTableToken(second);
           node->IgnoreOrder = ignoreOrder;
           statement = std::move(node);
         });
}

// TryStatement = TRY StatementList CATCH CondExp [ StatementList ]
//                { CATCH CondExp [ StatementList ] } END
bool TnxSQLParser::TryStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlTRY> node;
  std::unique_ptr<TnxSqlStatementBlock> block;
  std::unique_ptr<TnxSqlCondExp> condition;
  // The catch entry now being filled. It belongs to the node and is replaced at each CATCH.
  TnxSqlCatchBlock* phrase = nullptr;
  const auto catchPhrase = [&] {
    return Seq([&] {
      // The condition is stored before the optional list is tried, so a CATCH without statements
      // is still complete; its Statements member is then left unassigned. In TRY COMMIT; CATCH a
      // CATCH b ROLLBACK; END the first entry has a condition only, the second has both.
      return Tok(tkCATCH) && Act([&] { phrase = &node->AddCatch(); }) &&
             CondExp(phrase, condition) &&
             Act([&] { phrase->Condition = std::move(condition); }) && Opt([&] {
               return StatementList(phrase, block) &&
                      Act([&] { phrase->Statements = std::move(block); });
             });
    });
  };
  // The separate call in front of the repetition makes one CATCH mandatory, with further ones
  // optional. The body is moved to the node before that, which frees block for the catch phrases.
  return Tok(tkTRY) && Act([&] { node = std::make_unique<TnxSqlTRY>(parent); }) &&
         StatementList(node.get(), block) && Act([&] { node->Body = std::move(block); }) &&
         catchPhrase() && Rep([&] { return catchPhrase(); }) && Tok(tkEND) &&
         Act([&] { statement = std::move(node); });
}

// SignalStatement = SIGNAL SimpleExpression
bool TnxSQLParser::SignalStatement(TnxSqlNode* parent,
                                   std::unique_ptr<TnxSqlRootNode>& statement) {
  std::unique_ptr<TnxSqlTHROW> node;
  std::unique_ptr<TnxSqlSimpleExpression> expression;
  // The expression is parsed with the new node as its parent, so the node comes first and takes
  // ownership of the finished expression afterwards.
  return Tok(tkSIGNAL) && Act([&] { node = std::make_unique<TnxSqlTHROW>(parent); }) &&
         SimpleExpression(node.get(), expression) && Act([&] {
           node->Expression = std::move(expression);
           statement = std::move(node);
         });
}

}  // namespace nx
