// Value expressions: operators and their precedence, factors, field
// references, the built-in scalar functions, the literals, and the data
// types that CAST (and column definitions) name.
#include <iterator>
#include <limits>

#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlParser.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlValues.h"
#include "nxsqlsfCast.h"

namespace nx {

namespace {

using sqlparser_helpers::New;

}  // namespace

// SimpleExpression = Term { ( '+' | '-' | '||' ) Term }
bool TnxSQLParser::SimpleExpression(TnxSqlNode* parent,
                                    std::unique_ptr<TnxSqlSimpleExpression>& expression) {
  // Terms stay a flat list and are not nested: a - b || c gives a, b and c carrying plus, minus
  // and concat, so an Operator tells how its term joins what stands before it. The first term has
  // nothing before it and gets plus with no operator token. Products bind tighter because Term
  // consumes all of b * c before this loop looks for the next sign.
  return Seq([&] {
    return Act([&] { expression = New<TnxSqlSimpleExpression>(parent); }) &&
           Term(expression.get(), nxSqlAddOpPlus, nullptr) && Rep([&] {
             // Declared inside the repetition, so it starts at plus again for the next term. That
             // is why the tkPlus branch needs no action, and why a minus does not leak into a
             // later term. PreviousToken() must be taken as the argument of Term, before Term
             // reads on; when Building() is false a null token is passed instead.
             uint8_t op = nxSqlAddOpPlus;
             return Alt([&] { return Tok(tkPlus); },
                        [&] { return Tok(tkMinus) && Act([&] { op = nxSqlAddOpMinus; }); },
                        [&] { return Tok(tkConcat) && Act([&] { op = nxSqlAddOpConcat; }); }) &&
                    Term(expression.get(), op, Building() ? PreviousToken() : nullptr);
           });
  });
}

// SimpleExpressionList = SimpleExpression { ',' SimpleExpression }
bool TnxSQLParser::SimpleExpressionList(TnxSqlNode* parent,
                                        std::unique_ptr<TnxSqlSimpleExpressionList>& list) {
  // The list has to exist before the first item, since list.get() is handed to SimpleExpression as
  // the parent of the expressions read.
  return Act([&] { list = New<TnxSqlSimpleExpressionList>(parent); }) &&
         List(tkComma, [&] {
           // A fresh pointer for the item being read; ownership moves to the list once the whole
           // expression has matched, so a half-read expression is not added.
           std::unique_ptr<TnxSqlSimpleExpression> expression;
           return SimpleExpression(list.get(), expression) &&
                  Act([&] { list->Add(std::move(expression)); });
         });
}

// Term = Factor { ( '*' | '/' ) Factor }, added to its expression.
bool TnxSQLParser::Term(TnxSqlSimpleExpression* expression, uint8_t op, PTokenEntry opToken) {
  // The term is held locally and joins the expression in the last action, after its final factor.
  // A Term that fails halfway therefore leaves the expression's list of terms as it was.
  std::unique_ptr<TnxSqlTerm> term;
  return Act([&] {
           term = New<TnxSqlTerm>(expression);
           term->Operator = op;
           // May be null: SimpleExpression passes no token for the first term, nor while
           // Building() is false. Code that reads OperatorToken has to allow for that.
           term->OperatorToken = opToken;
         }) &&
         Factor(term.get(), nxSqlMulOpMultiply, nullptr) && Rep([&] {
           // Works like op in SimpleExpression: reset to multiply on each turn and changed only by
           // a slash. For a * b / c the factors carry multiply, multiply and divide, in source
           // order.
           uint8_t factorOp = nxSqlMulOpMultiply;
           return Alt([&] { return Tok(tkStar); },
                      [&] { return Tok(tkSlash) && Act([&] { factorOp = nxSqlMulOpDivide; }); }) &&
                  Factor(term.get(), factorOp, Building() ? PreviousToken() : nullptr);
         }) &&
         Act([&] { expression->AddTerm(std::move(term)); });
}

// Factor = [ '-' ] FactorPrimary, added to its term.
bool TnxSQLParser::Factor(TnxSqlTerm* term, uint8_t op, PTokenEntry opToken) {
  // The sign is read before FactorPrimary has created a node, so it waits here until there is a
  // factor to put it on. It belongs to one factor: -a * b negates a, not the product. In a - -b
  // the first minus is taken by SimpleExpression as the operator and the second one here as the
  // sign.
  bool negate = false;
  std::unique_ptr<TnxSqlFac> factor;
  return Seq([&] {
    return Opt([&] { return Tok(tkMinus) && Act([&] { negate = true; }); }) &&
           FactorPrimary(term, factor) && Act([&] {
             // FactorPrimary yields one of several factor classes, so sign, operator and token are
             // set here in one place, through the common base, for whichever alternative matched.
             // AddFactor comes last because it gives the pointer away.
             factor->Signed = negate;
             factor->Operator = op;
             factor->OperatorToken = opToken;
             term->AddFactor(std::move(factor));
           });
  });
}

// FactorPrimary = Literal | FieldRef | ScalarFunction | Aggregate
//               | ParenthesizedFactor | '?' | ':' ObjectName
bool TnxSQLParser::FactorPrimary(TnxSqlNode* parent, std::unique_ptr<TnxSqlFac>& factor) {
  // The alternatives are told apart by how they begin, and Literal comes first, which is why it
  // has a quick rejection test of its own. FieldRef also accepts an argument list, so a call such
  // as f(1) becomes a TnxSqlFacColumn; TnxSqlFacFunc is left for the functions that ScalarFunction
  // knows by keyword.
  return Alt(
      [&] {
        // The wrapper is created before its content because the content takes it as parent. It
        // reaches factor only when the literal has matched completely, so a failed attempt does
        // not leave a wrapper without a literal in the caller's hands. The next two alternatives
        // follow the same pattern.
        std::unique_ptr<TnxSqlFacLit> literalFactor;
        std::unique_ptr<TnxSqlLiteral> literal;
        return Act([&] { literalFactor = New<TnxSqlFacLit>(parent); }) &&
               Literal(literalFactor.get(), literal) && Act([&] {
                 literalFactor->SetLiteral(std::move(literal));
                 factor = std::move(literalFactor);
               });
      },
      [&] {
        std::unique_ptr<TnxSqlFacColumn> column;
        std::unique_ptr<TnxSqlFieldRef> fieldRef;
        return Act([&] { column = New<TnxSqlFacColumn>(parent); }) &&
               FieldRef(column.get(), fieldRef) && Act([&] {
                 column->SetFieldRef(std::move(fieldRef));
                 factor = std::move(column);
               });
      },
      [&] {
        std::unique_ptr<TnxSqlFacFunc> functionFactor;
        std::unique_ptr<TnxSqlSimpleFunc> function;
        return Act([&] { functionFactor = New<TnxSqlFacFunc>(parent); }) &&
               ScalarFunction(functionFactor.get(), function) && Act([&] {
                 functionFactor->SetFunc(std::move(function));
                 factor = std::move(functionFactor);
               });
      },
      [&] { return Aggregate(parent, factor); },
      [&] { return ParenthesizedFactor(parent, factor); },
      [&] { return Tok(tkQuestion) && Act([&] { factor = New<TnxSqlFacParm>(parent); }); },
      [&] {
        // A named parameter is recognised only to be refused: after the colon and the name have
        // matched, the action throws rather than building a factor. The form that yields a
        // parameter node is the question mark.
        PTokenEntry name = nullptr;
        return Tok(tkColon) && ObjectName(name) &&
               Act([] { throw Exception("Invalid factor"); });
      });
}

// FieldRef = ObjectName [ '.' ( ObjectName [ '.' ObjectName ] | '*' ) ] [ ArgumentList ]
// ArgumentList = '(' [ SimpleExpression { ',' SimpleExpression } ] ')'
bool TnxSQLParser::FieldRef(TnxSqlNode* parent, std::unique_ptr<TnxSqlFieldRef>& fieldRef) {
  // What a name means depends on how many follow it, so the tokens are collected by position first
  // and given their roles afterwards. After a.b.c the first is a database, after a.b a table, and
  // after a alone the field.
  PTokenEntry first = nullptr, second = nullptr, third = nullptr;
  bool allColumns = false;
  return ObjectName(first) && Opt([&] {
           return Tok(tkDot) &&
                  Alt(
                      [&] {
                        // A star is accepted directly after the first dot, but not after the
                        // second: once second has been read, only another ObjectName can follow a
                        // dot.
                        return ObjectName(second) &&
                               Opt([&] { return Tok(tkDot) && ObjectName(third); });
                      },
                      [&] { return Tok(tkStar) && Act([&] { allColumns = true; }); });
         }) &&
         Act([&] {
           // The node is made after the names but before the arguments, which need it as their
           // parent. The tests run from the longest form down: third implies second, so testing
           // second first would treat a.b.c as table a and field b and lose c.
           fieldRef = New<TnxSqlFieldRef>(parent);
           if (third) {
             fieldRef->SetDatabaseToken(first);
             fieldRef->SetTableToken(second);
             fieldRef->SetFieldToken(third);
           } else if (second) {
             fieldRef->SetTableToken(first);
             fieldRef->SetFieldToken(second);
           } else if (allColumns) {
             // For t.* the table is set together with AllColumns, and no field token is stored.
             // Readers have to look at AllColumns before they use the field token.
             fieldRef->SetTableToken(first);
             fieldRef->AllColumns = true;
           } else {
             fieldRef->SetFieldToken(first);
           }
         }) &&
         Opt([&] {
           // An empty list still makes a call: ERROR_MESSAGE(), f().
           return Tok(tkLParen) && Opt([&] {
                    // Arguments may follow a qualified name as well: x.f(1, 2) sets table x and
                    // field f and adds two arguments. MarkArgumentList is called after the closing
                    // parenthesis, whether or not there were arguments, and so separates f() from
                    // a plain f.
                    return List(tkComma, [&] {
                      std::unique_ptr<TnxSqlSimpleExpression> argument;
                      return SimpleExpression(fieldRef.get(), argument) &&
                             Act([&] { fieldRef->AddArgument(std::move(argument)); });
                    });
                  }) &&
                  Tok(tkRParen) && Act([&] { fieldRef->MarkArgumentList(); });
         });
}

// ( NULL | SimpleExpression )
bool TnxSQLParser::NullOrExpression(TnxSqlNode* parent,
                                    std::unique_ptr<TnxSqlSimpleExpression>& expression) {
  // A bare NULL leaves expression as it was, and the callers rely on that: CaseBody and CastBody
  // start with an empty pointer and leave the slot unfilled when it is still empty. NULL has to be
  // tried first, because SimpleExpression would accept it too, as a literal, and build a node for
  // it.
  return Alt([&] { return Tok(tkNULL); },
             [&] { return SimpleExpression(parent, expression); });
}

// [ USING ( CHARACTERS | OCTETS ) ]
bool TnxSQLParser::LengthUnits(bool& octets) {
  // octets is written for OCTETS alone, so the caller has to start it at false. USING CHARACTERS
  // and no clause at all then give the same result.
  return Opt([&] {
    return Tok(tkUSING) && Alt([&] { return Tok(tkCHARACTERS); },
                               [&] { return Tok(tkOCTETS) && Act([&] { octets = true; }); });
  });
}

// IntervalQualifier = YEAR | MONTH | DAY | HOUR | MINUTE | SECOND
bool TnxSQLParser::IntervalQualifier(uint8_t& field) {
  // The codes run from 1 for the coarsest unit to 6 for the finest. Zero is not used, which lets
  // Literal keep 0 as the mark for a missing TO part. If no keyword matches, field keeps its
  // value.
  return Alt([&] { return Tok(tkYEAR) && Act([&] { field = 1; }); },
             [&] { return Tok(tkMONTH) && Act([&] { field = 2; }); },
             [&] { return Tok(tkDAY) && Act([&] { field = 3; }); },
             [&] { return Tok(tkHOUR) && Act([&] { field = 4; }); },
             [&] { return Tok(tkMINUTE) && Act([&] { field = 5; }); },
             [&] { return Tok(tkSECOND) && Act([&] { field = 6; }); });
}

// ScalarFunction = CASE CaseBody | CAST CastBody | ... | TRIM '(' ... ')'
bool TnxSQLParser::ScalarFunction(TnxSqlNode* parent,
                                  std::unique_ptr<TnxSqlSimpleFunc>& function) {
  // Builds a function node of class T, remembered in function, and gives
  // the slots the expressions read into them.
  const auto arg = [&](size_t slot) {
    // Returns a rule instead of running it, hence the double call arg(0)(). The slot is captured
    // by value because the parameter is gone once arg returns, whereas function is captured by
    // reference so that the rule finds the node that make stores later. In a sequence make must
    // therefore stand before the first arg.
    return [this, &function, slot] {
      std::unique_ptr<TnxSqlSimpleExpression> expression;
      return SimpleExpression(function.get(), expression) &&
             Act([&] { function->SetArg(slot, std::move(expression)); });
    };
  };
  // The pointer parameter carries nothing but the type T; callers pass a null pointer cast to the
  // wanted class and it is not dereferenced. This lets T be deduced in an ordinary call to the
  // lambda.
  const auto make = [&]<class T>(T*) {
    return Act([&] { function = New<T>(parent); });
  };
  // Shared by the character length, POSITION and SUBSTRING rules. They open with different
  // keywords, so only one of them gets as far as LengthUnits for a given function. The flag is
  // stored on the node after the closing parenthesis.
  bool octets = false;
  return Alt(
      [&] { return Tok(tkCASE) && CaseBody(parent, function); },
      [&] { return Tok(tkCAST) && CastBody(parent, function); },
      [&] {
        // Both spellings give the same node. The static_cast at the end of the rule depends on the
        // make call in this same rule having put a TnxSqlsfCharLen into function; change the two
        // together.
        return Alt([&] { return Tok(tkCHARACTER_LENGTH); },
                   [&] { return Tok(tkCHAR_LENGTH); }) &&
               make((TnxSqlsfCharLen*)nullptr) && Tok(tkLParen) && arg(0)() &&
               LengthUnits(octets) && Tok(tkRParen) &&
               Act([&] { static_cast<TnxSqlsfCharLen&>(*function).SetOctets(octets); });
      },
      [&] {
        return Tok(tkOCTET_LENGTH) && make((TnxSqlsfOctetLen*)nullptr) && Tok(tkLParen) &&
               arg(0)() && Tok(tkRParen);
      },
      [&] {
        // COALESCE takes a list of open length, so its expressions are appended with AddArgument
        // instead of going into numbered slots through arg.
        return Tok(tkCOALESCE) && make((TnxSqlsfCoalesce*)nullptr) && Tok(tkLParen) &&
               List(tkComma,
                    [&] {
                      std::unique_ptr<TnxSqlSimpleExpression> expression;
                      return SimpleExpression(function.get(), expression) && Act([&] {
                               static_cast<TnxSqlsfCoalesce&>(*function).AddArgument(
                                   std::move(expression));
                             });
                    }) &&
               Tok(tkRParen);
      },
      [&] {
        // The unit precedes the operand in the text, EXTRACT(MONTH FROM d), and is held here until
        // the rule is complete; this example calls SetField(2) with d in slot 0.
        uint8_t field = 0;
        return Tok(tkEXTRACT) && make((TnxSqlsfExtract*)nullptr) && Tok(tkLParen) &&
               IntervalQualifier(field) && Tok(tkFROM) && arg(0)() && Tok(tkRParen) &&
               Act([&] { static_cast<TnxSqlsfExtract&>(*function).SetField(field); });
      },
      [&] {
        return Tok(tkNULLIF) && make((TnxSqlsfNullIf*)nullptr) && Tok(tkLParen) && arg(0)() &&
               Tok(tkComma) && arg(1)() && Tok(tkRParen);
      },
      [&] {
        // The operands are separated by the keyword IN. SimpleExpression has no such operator, so
        // the first operand ends there by itself. In POSITION(a IN b), a goes to slot 0 and b to
        // slot 1.
        return Tok(tkPOSITION) && make((TnxSqlsfPosition*)nullptr) && Tok(tkLParen) &&
               arg(0)() && Tok(tkIN) && arg(1)() && LengthUnits(octets) && Tok(tkRParen) &&
               Act([&] { static_cast<TnxSqlsfPosition&>(*function).SetOctets(octets); });
      },
      [&] {
        // SUBSTRING(s FROM 2 FOR 3) fills slots 0, 1 and 2 with s, 2 and 3. Without FOR the third
        // slot stays empty, which is how an open-ended substring is told from one with a length.
        return Tok(tkSUBSTRING) && make((TnxSqlsfSubString*)nullptr) && Tok(tkLParen) &&
               arg(0)() && Tok(tkFROM) && arg(1)() &&
               Opt([&] { return Tok(tkFOR) && arg(2)(); }) && LengthUnits(octets) &&
               Tok(tkRParen) &&
               Act([&] { static_cast<TnxSqlsfSubString&>(*function).SetOctets(octets); });
      },
      [&] { return Tok(tkSYSTEM_ROW) && make((TnxSqlsfSystemRow*)nullptr); },
      [&] {
        // Mode 0 covers both BOTH and no keyword, 1 is LEADING and 2 is TRAILING. The meaning of
        // slot 0 depends on FROM: TRIM(s) puts s itself there, while TRIM('x' FROM s) puts 'x' in
        // slot 0 and s in slot 1. TRIM(FROM s) fills slot 1 alone. Readers must check slot 1
        // before they interpret slot 0.
        int32_t mode = 0;
        return Tok(tkTRIM) && make((TnxSqlsfTrim*)nullptr) && Tok(tkLParen) && Opt([&] {
                 return Alt([&] { return Tok(tkLEADING) && Act([&] { mode = 1; }); },
                            [&] { return Tok(tkTRAILING) && Act([&] { mode = 2; }); },
                            [&] { return Tok(tkBOTH); });
               }) &&
               Opt([&] { return arg(0)(); }) && Opt([&] { return Tok(tkFROM) && arg(1)(); }) &&
               Tok(tkRParen) &&
               Act([&] { static_cast<TnxSqlsfTrim&>(*function).SetMode(mode); });
      });
}

// CaseBody = ( SimpleExpression SimpleWhenClauseList | WhenClauseList )
//            [ ELSE ( NULL | SimpleExpression ) ] END
// SimpleWhenClause = WHEN SimpleExpression THEN ( NULL | SimpleExpression )
bool TnxSQLParser::CaseBody(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function) {
  // Reads the WHEN clauses of the form that compares an operand. It casts function to
  // TnxSqlsfCase, so the node must have been created before this runs.
  const auto whenList = [&] {
    return OneOrMore([&] {
      std::unique_ptr<TnxSqlSimpleWhenClause> clause;
      std::unique_ptr<TnxSqlSimpleExpression> value, result;
      TnxSqlSimpleWhenClauseList* list = nullptr;
      return Tok(tkWHEN) && Act([&] {
               // The list belongs to the case node and is asked for again for every clause. It has
               // to be at hand before the clause is made, since it is the clause's parent.
               list = &static_cast<TnxSqlsfCase&>(*function).EnsureSimpleList();
               clause = New<TnxSqlSimpleWhenClause>(list);
             }) &&
             SimpleExpression(clause.get(), value) && Tok(tkTHEN) &&
             NullOrExpression(clause.get(), result) && Act([&] {
               // Slot 0 holds the value to compare and slot 1 the result. THEN NULL leaves result
               // empty, so slot 1 stays unfilled; a null result is known by the missing
               // expression.
               clause->SetArg(0, std::move(value));
               if (result) clause->SetArg(1, std::move(result));
               list->Add(std::move(clause));
             });
    });
  };
  // An expression directly after CASE selects the simple form, while CASE WHEN goes on to
  // SearchedCase. Both leave their node in function, so the ELSE part and END are read once for
  // the two of them.
  return Alt(
             [&] {
               std::unique_ptr<TnxSqlSimpleExpression> operand;
               return Act([&] { function = New<TnxSqlsfCase>(parent); }) &&
                      SimpleExpression(function.get(), operand) &&
                      Act([&] { function->SetArg(0, std::move(operand)); }) && whenList();
             },
             [&] { return SearchedCase(parent, function); }) &&
         Opt([&] {
           // The case node uses slot 0 for the operand of the simple form and slot 1 for the ELSE
           // value. ELSE NULL and a missing ELSE both leave slot 1 empty and so give the same
           // tree.
           std::unique_ptr<TnxSqlSimpleExpression> otherwise;
           return Tok(tkELSE) && NullOrExpression(function.get(), otherwise) && Act([&] {
                    if (otherwise) function->SetArg(1, std::move(otherwise));
                  });
         }) &&
         Tok(tkEND);
}

// CastBody = '(' ( NULL | SimpleExpression ) AS DataTypeSpec ')'
bool TnxSQLParser::CastBody(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function) {
  // A plain pointer to the node that function owns. It gives access to the members of TnxSqlsfCast
  // without a cast and stays valid while function keeps that node.
  TnxSqlsfCast* cast = nullptr;
  std::unique_ptr<TnxSqlSimpleExpression> operand;
  // DataTypeSpec fills this local description, and its values are copied to the node after the
  // closing parenthesis.
  TnxSqlDataType type;
  return Tok(tkLParen) && Act([&] {
           auto node = New<TnxSqlsfCast>(parent);
           cast = node.get();
           cast->CastToken = PreviousToken();
           function = std::move(node);
         }) &&
         NullOrExpression(cast, operand) && Tok(tkAS) && DataTypeSpec(cast, type) &&
         Tok(tkRParen) && Act([&] {
           // CAST(NULL AS ...) arrives here with an empty operand and leaves slot 0 unfilled.
           if (operand) cast->SetArg(0, std::move(operand));
           cast->TargetType = type.FieldType;
           cast->Size = type.Size;
           cast->Decimals = type.Decimals;
           cast->CodePage = type.CodePage;
           cast->LocaleId = type.Locale;
           // Character set and collation are token pointers that remain null when the clause was
           // not written, so they are tested before use. A numeric CODEPAGE travels separately in
           // CodePage; DataTypeSpec accepts either that or a character set name for one type.
           if (type.CharacterSet) cast->CodePageName.SetToken(type.CharacterSet);
           if (type.Collation) cast->LocaleName.SetToken(type.Collation);
           cast->CompareOptions = std::move(type.CompareFlags);
         });
}

// Literal = StringLiteral | IntegerLiteral | FloatLiteral | BooleanLiteral
//         | DateLiteral | TimeLiteral | TimestampLiteral | IntervalLiteral
//         | BlobLiteral | GuidLiteral | UnicodeLiteral | NULL
bool TnxSQLParser::Literal(TnxSqlNode* parent, std::unique_ptr<TnxSqlLiteral>& literal) {
  // Every factor tries a literal first; a name is no literal.
  static constexpr int32_t kStarts[] = {
      tkN,    tkStringLiteral, tkIntegerLiteral, tkFloatLiteral, tkTRUE,        tkFALSE,
      tkUNKNOWN, tkDATE,       tkTIME,           tkTIMESTAMP,    tkINTERVAL,    tkX,
      tkBinaryLiteral, tkGUID, tkU,              tkNULL};
  // A shortcut that must agree with the alternatives below: kStarts has to contain the first token
  // of every literal form. A new form whose opening token is not listed would be turned away here
  // without its rule being tried.
  if (CannotStart(kStarts, 3)) return false;
  // A literal of class T holding the string token just passed.
  const auto text = [&]<class T>(T*) {
    // PreviousToken() is read when this action runs, so text has to follow the token it is meant
    // to store with nothing read in between. The interval rule calls it before the qualifiers for
    // that reason.
    return Act([&] {
      auto node = New<T>(parent);
      node->AddToken(PreviousToken());
      literal = std::move(node);
    });
  };
  // One node class serves three truth values: TRUE and FALSE store a boolean, and UNKNOWN stores a
  // null Variant. Readers have to test for null before taking Value as a boolean.
  const auto boolean = [&](Variant value) {
    return Act([&] {
      auto node = New<TnxSqlBooleanLiteral>(parent);
      node->Value = value;
      literal = std::move(node);
    });
  };
  return Alt(
      // StringLiteral = [ N ] string-literal { [ N ] string-literal }
      [&] {
        // The node is created before any token is read because an N prefix is recorded before the
        // first string. Adjacent strings form one literal: N'ab' 'cd' gives a single node with two
        // tokens and National set. An N before any one piece marks the whole literal.
        TnxSqlStringLiteral* string = nullptr;
        return Act([&] {
                 auto node = New<TnxSqlStringLiteral>(parent);
                 string = node.get();
                 literal = std::move(node);
               }) &&
               OneOrMore([&] {
                 return Opt([&] {
                          return Tok(tkN) && Act([&] { string->National = true; });
                        }) &&
                        Tok(tkStringLiteral) && Act([&] { string->AddToken(PreviousToken()); });
               });
      },
      [&] {
        // No sign is handled here. In an expression, -5 becomes a literal with Value 5 inside a
        // factor whose Signed flag is set; SignedIntegerLiteral is the rule that puts the sign
        // into Value.
        return Tok(tkIntegerLiteral) && Act([&] {
                 auto node = New<TnxSqlIntegerLiteral>(parent);
                 node->Token = PreviousToken();
                 node->Value = PreviousTokenInt64();
                 literal = std::move(node);
               });
      },
      [&] { return Tok(tkFloatLiteral) && text((TnxSqlFloatLiteral*)nullptr); },
      [&] {
        return Alt([&] { return Tok(tkTRUE) && boolean(Variant(true)); },
                   [&] { return Tok(tkFALSE) && boolean(Variant(false)); },
                   [&] { return Tok(tkUNKNOWN) && boolean(Variant::Null()); });
      },
      [&] {
        // The keyword alone is not a literal: a string has to follow it. The token stored is the
        // string and not the keyword, as text runs after the second Tok. The TIME, TIMESTAMP and
        // GUID rules work the same way.
        return Tok(tkDATE) && Tok(tkStringLiteral) && text((TnxSqlDateLiteral*)nullptr);
      },
      [&] {
        return Tok(tkTIME) && Tok(tkStringLiteral) && text((TnxSqlTimeLiteral*)nullptr);
      },
      [&] {
        return Tok(tkTIMESTAMP) && Tok(tkStringLiteral) &&
               text((TnxSqlTimestampLiteral*)nullptr);
      },
      // IntervalLiteral = INTERVAL [ '+' | '-' ] string-literal IntervalQualifier
      //                   [ TO IntervalQualifier ]
      [&] {
        // The sign and the qualifiers are gathered here and put on the node at the end. INTERVAL
        // '1-2' YEAR TO MONTH gives StartQualifier 1 and EndQualifier 2; without TO, EndQualifier
        // stays 0.
        bool negative = false;
        uint8_t start = 0, end = 0;
        return Tok(tkINTERVAL) && Opt([&] {
                 return Alt([&] { return Tok(tkPlus); },
                            [&] { return Tok(tkMinus) && Act([&] { negative = true; }); });
               }) &&
               Tok(tkStringLiteral) && text((TnxSqlIntervalLiteral*)nullptr) &&
               IntervalQualifier(start) &&
               Opt([&] { return Tok(tkTO) && IntervalQualifier(end); }) && Act([&] {
                 auto& interval = static_cast<TnxSqlIntervalLiteral&>(*literal);
                 interval.Negative = negative;
                 interval.StartQualifier = start;
                 interval.EndQualifier = end;
               });
      },
      // BlobLiteral = X string-literal { string-literal } | binary-literal
      [&] {
        return Alt(
            [&] {
              // text creates the node with the first string, and the repetition appends the others
              // to it: X'01' 'FF' becomes one literal with two tokens. The cast in the repetition
              // depends on text having run first.
              return Tok(tkX) && Tok(tkStringLiteral) && text((TnxSqlBlobLiteral*)nullptr) &&
                     Rep([&] {
                       return Tok(tkStringLiteral) && Act([&] {
                                static_cast<TnxSqlBlobLiteral&>(*literal).AddToken(
                                    PreviousToken());
                              });
                     });
            },
            [&] { return Tok(tkBinaryLiteral) && text((TnxSqlBlobLiteral*)nullptr); });
      },
      [&] {
        return Tok(tkGUID) && Tok(tkStringLiteral) && text((TnxSqlGuidLiteral*)nullptr);
      },
      // UnicodeLiteral = U '&' string-literal { string-literal } [ UESCAPE string-literal ]
      [&] {
        // Still null until the first string arrives, which is when the node is created; further
        // strings are added to the same node. Since at least one string is required, the UESCAPE
        // action can use the pointer without testing it.
        TnxSqlUnicodeLiteral* unicode = nullptr;
        return Tok(tkU) && Tok(tkAmpersand) && OneOrMore([&] {
                 return Tok(tkStringLiteral) && Act([&] {
                          if (!unicode) {
                            auto node = New<TnxSqlUnicodeLiteral>(parent);
                            unicode = node.get();
                            literal = std::move(node);
                          }
                          unicode->AddToken(PreviousToken());
                        });
               }) &&
               Opt([&] {
                 return Tok(tkUESCAPE) && Tok(tkStringLiteral) &&
                        Act([&] { unicode->EscapeText = TokenTextW(PreviousToken()); });
               });
      },
      [&] { return Tok(tkNULL) && Act([&] { literal = New<TnxSqlNullLiteral>(parent); }); });
}

// SignedIntegerLiteral = [ '-' ] integer-literal
bool TnxSQLParser::SignedIntegerLiteral(TnxSqlNode* parent,
                                        std::unique_ptr<TnxSqlLiteral>& literal) {
  // Sign and digits are separate tokens. The node's Token refers to the digits only, so the sign
  // can be seen in Value but not in Token.
  bool negative = false;
  return Opt([&] { return Tok(tkMinus) && Act([&] { negative = true; }); }) &&
         Tok(tkIntegerLiteral) && Act([&] {
           auto node = New<TnxSqlIntegerLiteral>(parent);
           node->Token = PreviousToken();
           if (!negative) {
             node->Value = PreviousTokenInt64();
           } else {
             // The digits of the minimum do not fit as a positive value:
             // check them as the magnitude in 64 unsigned bits.
             const std::u16string digits = TokenTextW(PreviousToken());
             uint64_t magnitude = 0;
             // The limit is 9223372036854775808, one more than the largest int64_t and exactly the
             // magnitude of the smallest.
             constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
             for (char16_t c : digits) {
               // This is magnitude * 10 + digit > limit rearranged so that nothing can overflow.
               // With magnitude 922337203685477580, a next digit 8 gives (limit - 8) / 10 =
               // 922337203685477580, which is not exceeded, so the minimum is accepted. A digit 9
               // gives 922337203685477579, which is exceeded, and the error is thrown.
               if (magnitude > (limit - uint64_t(c - u'0')) / 10)
                 throw EnxSqlIntegerRangeError("Integer literal out of range" +
                                               TokenPositionText(PreviousToken()));
               magnitude = magnitude * 10 + uint64_t(c - u'0');
             }
             // A magnitude equal to the limit cannot be converted to a positive int64_t and then
             // negated, so the minimum is supplied directly. Smaller magnitudes fit and are
             // negated as usual.
             node->Value = magnitude == limit ? std::numeric_limits<int64_t>::min()
                                              : -int64_t(magnitude);
           }
           literal = std::move(node);
         });
}

// Accepts no sign, so the lengths, scales and code pages read through it cannot be negative. When
// there is no integer token, value is left alone and a default set earlier survives.
bool TnxSQLParser::Integer32(int32_t& value) {
  return Tok(tkIntegerLiteral) && Act([&] { value = PreviousTokenInteger(); });
}

// ---------------------------------------------------------------- data types

namespace {

using enum TnxSqlTypeLength;

// The one-word type names; the phrases (CHAR VARYING, NATIONAL CHARACTER,
// DOUBLE PRECISION, ... LARGE OBJECT) are read by the rule and land on
// these entries or on the table below.
constexpr TnxSqlTypeEntry kTypeEntries[] = {
    {tkTINYINT, nxtByte, 0, 0, None},
    {tkBYTE, nxtByte, 0, 0, None},
    {tkWORD, nxtWord16, 0, 0, None},
    {tkDWORD, nxtWord32, 0, 0, None},
    {tkSHORTINT, nxtInt8, 0, 0, None},
    {tkSMALLINT, nxtInt16, 0, 0, None},
    {tkINT, nxtInt32, 0, 0, None},
    {tkINTEGER, nxtInt32, 0, 0, None},
    {tkLARGEINT, nxtInt64, 0, 0, None},
    {tkBIGINT, nxtInt64, 0, 0, None},
    {tkAUTOINC, nxtAutoInc, 0, 0, AutoInc},
    {tkFLOAT, nxtSingle, 0, 0, Float},
    {tkREAL, nxtDouble, 0, 0, None},
    {tkEXTENDED, nxtExtended, 0, 0, None},
    {tkMONEY, nxtCurrency, 16, 4, None},
    {tkNUMERIC, nxtBCD, 16, 0, Precision},
    {tkDECIMAL, nxtBCD, 16, 0, Precision},
    {tkDEC, nxtBCD, 16, 0, Precision},
    {tkTEXT, nxtBlobMemo, 0, 0, Ignored},
    {tkCLOB, nxtBlobMemo, 0, 0, Ignored},
    {tkSHORTSTRING, nxtShortString, 1, 0, Optional},
    {tkCHAR, nxtNullString, 1, 1, Optional},
    {tkCHARACTER, nxtNullString, 1, 1, Optional},
    {tkVARCHAR, nxtNullString, 1, 0, Optional},
    {tkNULLSTRING, nxtNullString, 1, 0, Optional},
    {tkSINGLECHAR, nxtChar, 1, 1, None},
    {tkNCHAR, nxtWideString, 1, 1, Optional},
    {tkNVARCHAR, nxtWideString, 1, 0, Optional},
    {tkNTEXT, nxtBlobWideMemo, 0, 0, Ignored},
    {tkNCLOB, nxtBlobWideMemo, 0, 0, Ignored},
    {tkNSINGLECHAR, nxtWideChar, 1, 1, None},
    {tkDATE, nxtDate, 0, 0, None},
    {tkTIME, nxtTime, 0, 0, None},
    {tkDATETIME, nxtDateTime, 0, 0, None},
    {tkTIMESTAMP, nxtDateTime, 0, 0, None},
    {tkBOOL, nxtBoolean, 0, 0, None},
    {tkBOOLEAN, nxtBoolean, 0, 0, None},
    {tkBLOB, nxtBlob, 0, 0, Ignored},
    {tkIMAGE, nxtBlobGraphic, 0, 0, Ignored},
    {tkBYTEARRAY, nxtByteArray, 0, 0, Required},
    {tkRECREV, nxtRecRev, 0, 0, None},
    {tkGUID, nxtGuid, 0, 0, None},
};

// This entry and the four after it stay out of kTypeEntries because their first word alone is no
// type (DOUBLE, BINARY, NATIONAL) or names a different one (CHARACTER, NCHAR). nxSqlFindTypeEntry
// does not see them; DataTypeSpec uses them directly once the whole phrase is recognised.
constexpr TnxSqlTypeEntry kDouble{tkDOUBLE, nxtDouble, 0, 0, None};
constexpr TnxSqlTypeEntry kCharLob{tkCHARACTER, nxtBlobMemo, 0, 0, Ignored};
constexpr TnxSqlTypeEntry kNCharLob{tkNCHAR, nxtBlobWideMemo, 0, 0, Ignored};
constexpr TnxSqlTypeEntry kBinaryLob{tkBINARY, nxtBlob, 0, 0, Ignored};
// Holds the same values as the NCHAR row, so both spellings describe the same type. For these
// string types the 1 in Decimals is the fixed-length flag, not a scale.
constexpr TnxSqlTypeEntry kNChar{tkNATIONAL, nxtWideString, 1, 1, Optional};

}  // namespace

// Returns a pointer into a constant table, so the caller does not own it and it stays valid
// throughout the run. An unlisted kind gives null, but DataTypeSpec dereferences the result
// untested: a keyword passed to word or looked up there must have a row in kTypeEntries.
const TnxSqlTypeEntry* nxSqlFindTypeEntry(int32_t kind) noexcept {
  for (const TnxSqlTypeEntry& entry : kTypeEntries)
    if (entry.Kind == kind) return &entry;
  return nullptr;
}

// DataTypeSpec = NumericType | StringType | DateTimeType | BooleanType
//              | BlobType | RowVersionType
// Each type word (or phrase) picks its table entry, whose length kind says
// what may follow in parentheses; character types then take a character
// set, and all string types a collation.
bool TnxSQLParser::DataTypeSpec(TnxSqlNode* parent, TnxSqlDataType& type) {
  int32_t ignored = 0;
  // Runs after the defaults of the entry have been stored and overwrites just what the text
  // states. CHAR keeps Size 1, while CHAR(20) changes it to 20.
  const auto length = [&](TnxSqlTypeLength kind) {
    switch (kind) {
      case None:
        return true;
      case Optional:
        return Opt([&] { return Tok(tkLParen) && Integer32(type.Size) && Tok(tkRParen); });
      // A length after these types is accepted and dropped into ignored, so TEXT(100) and TEXT
      // give the same description.
      case Ignored:
        return Opt([&] { return Tok(tkLParen) && Integer32(ignored) && Tok(tkRParen); });
      // Without its parenthesised length such a type does not match at all; BYTEARRAY is the one
      // entry of this kind.
      case Required:
        return Tok(tkLParen) && Integer32(type.Size) && Tok(tkRParen);
      case Precision:
        // NUMERIC(10, 2) gives Size 10 and Decimals 2, NUMERIC(10) keeps Decimals 0, and NUMERIC
        // alone keeps the 16 and 0 of its entry.
        return Opt([&] {
          return Tok(tkLParen) && Integer32(type.Size) &&
                 Opt([&] { return Tok(tkComma) && Integer32(type.Decimals); }) &&
                 Tok(tkRParen);
        });
      case Float:
        // The number goes to Decimals and not to Size, and it does not alter the field type:
        // FLOAT(n) remains nxtSingle whatever n is.
        return Opt([&] { return Tok(tkLParen) && Integer32(type.Decimals) && Tok(tkRParen); });
      case AutoInc:
        // AUTOINC(100, 5) sets start 100 and step 5. Parts that are left out keep the values that
        // type already had on entry.
        return Opt([&] {
          return Tok(tkLParen) && Integer32(type.AutoIncStart) &&
                 Opt([&] { return Tok(tkComma) && Integer32(type.AutoIncStep); }) &&
                 Tok(tkRParen);
        });
    }
    return false;
  };
  // The entry's values, then its length part.
  const auto take = [&](const TnxSqlTypeEntry& entry) {
    // The defaults must go in first, because length may replace Size or Decimals right afterwards.
    // Reversed, the entry would wipe out the numbers the user wrote.
    return Act([&] {
             type.FieldType = entry.FieldType;
             type.Size = entry.Size;
             type.Decimals = entry.Decimals;
           }) &&
           length(entry.Length);
  };
  // Builds a rule for later use by Alt, so kind is captured by value; the parameter no longer
  // exists when the rule runs.
  const auto word = [&](int32_t kind) {
    return [&, kind] { return Tok(kind) && take(*nxSqlFindTypeEntry(kind)); };
  };
  // Expects the caller to have read the leading word already, as in CHARACTER LARGE OBJECT.
  const auto largeObject = [&](const TnxSqlTypeEntry& entry) {
    return Tok(tkLARGE) && Tok(tkOBJECT) && take(entry);
  };
  // CHAR, CHARACTER, NCHAR, NATIONAL CHAR(ACTER) [ VARYING ] [ (n) ]: the
  // varying form drops the fixed-length flag.
  const auto fixedOrVarying = [&](const TnxSqlTypeEntry& entry) {
    // Repeats the first half of take because VARYING stands between the type word and the length.
    // CHAR VARYING(30) starts with Size 1 and Decimals 1, then Decimals becomes 0 and Size 30, the
    // same result as VARCHAR(30).
    return Act([&] {
             type.FieldType = entry.FieldType;
             type.Size = entry.Size;
             type.Decimals = entry.Decimals;
           }) &&
           Opt([&] { return Tok(tkVARYING) && Act([&] { type.Decimals = 0; }); }) &&
           length(entry.Length);
  };
  const auto collation = [&] {
    return Opt([&] {
      return CollationClause(parent, type.Collation, type.Locale, type.CompareFlags);
    });
  };
  return Alt(
      // CharacterStringType [ CHARACTER SET string-literal | CODEPAGE integer-literal ]
      [&] {
        // The LARGE OBJECT phrases must come before the plain forms. Since the length is optional,
        // plain CHAR would already succeed on the first word of CHAR LARGE OBJECT and leave the
        // other two words unread.
        return Alt([&] { return Tok(tkCHARACTER) && largeObject(kCharLob); },
                   [&] { return Tok(tkCHAR) && largeObject(kCharLob); },
                   [&] { return Tok(tkCHAR) && fixedOrVarying(*nxSqlFindTypeEntry(tkCHAR)); },
                   [&] {
                     return Tok(tkCHARACTER) &&
                            fixedOrVarying(*nxSqlFindTypeEntry(tkCHARACTER));
                   },
                   word(tkTEXT), word(tkCLOB), word(tkSHORTSTRING), word(tkVARCHAR),
                   word(tkSINGLECHAR), word(tkNULLSTRING)) &&
               Opt([&] {
                 return Alt(
                     [&] {
                       // The token is kept, not its text, so a user of the type has to turn it
                       // into a name; a null pointer means the clause was absent.
                       return Tok(tkCHARACTER) && Tok(tkSET) && Tok(tkStringLiteral) &&
                              Act([&] { type.CharacterSet = PreviousToken(); });
                     },
                     [&] { return Tok(tkCODEPAGE) && Integer32(type.CodePage); });
               }) &&
               collation();
      },
      // NationalStringType
      [&] {
        // Large objects come first here too, for the reason given for CHAR. These wide types take
        // a collation but neither a CHARACTER SET nor a CODEPAGE clause.
        return Alt(
                   [&] {
                     return Tok(tkNATIONAL) &&
                            Alt([&] { return Tok(tkCHARACTER) && largeObject(kNCharLob); },
                                [&] {
                                  return Alt([&] { return Tok(tkCHARACTER); },
                                             [&] { return Tok(tkCHAR); }) &&
                                         fixedOrVarying(kNChar);
                                });
                   },
                   [&] { return Tok(tkNCHAR) && largeObject(kNCharLob); },
                   [&] { return Tok(tkNCHAR) && fixedOrVarying(*nxSqlFindTypeEntry(tkNCHAR)); },
                   word(tkNVARCHAR), word(tkNTEXT), word(tkNCLOB), word(tkNSINGLECHAR)) &&
               collation();
      },
      [&] { return Tok(tkDOUBLE) && Tok(tkPRECISION) && take(kDouble); },
      [&] { return Tok(tkBINARY) && largeObject(kBinaryLob); }, word(tkTINYINT), word(tkBYTE),
      word(tkWORD), word(tkDWORD), word(tkINT), word(tkINTEGER), word(tkSMALLINT),
      word(tkSHORTINT), word(tkLARGEINT), word(tkBIGINT), word(tkAUTOINC), word(tkFLOAT),
      word(tkREAL), word(tkEXTENDED), word(tkMONEY), word(tkNUMERIC), word(tkDECIMAL),
      word(tkDEC), word(tkDATE), word(tkTIME), word(tkDATETIME), word(tkTIMESTAMP),
      word(tkBOOL), word(tkBOOLEAN), word(tkBLOB), word(tkIMAGE), word(tkBYTEARRAY),
      word(tkRECREV), word(tkGUID));
}

}  // namespace nx
