// The SQL parser: recognises a token list with the grammar's start rule,
// then replays the recorded decisions to build the tree. Each rule of the
// grammar is one member function, written once with the construct helpers
// of TBaseParser, and serves both passes; the rules live in one unit per
// area: scripts and statements, value expressions (and data types),
// search conditions, queries, data manipulation.
//
// A rule's node arguments are the parent under construction and the slot
// that receives what the rule builds; while recognising both are unused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nxsdTypes.h"
#include "nxsqlBaseParser.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace nx {

class TnxSqlBlock;
class TnxSqlColumn;
class TnxSqlCREATETABLE;
class TnxSqlTableConstraint;
class TnxSqlTableElement;
class TnxSqlCompareFlags;
class TnxSqlCondExp;
class TnxSqlCondFactor;
class TnxSqlFac;
class TnxSqlFieldRef;
class TnxSqlGroupColumnList;
class TnxSqlLiteral;
class TnxSqlNode;
class TnxSqlNodeList;
class TnxSqlNonJoinTableExp;
class TnxSqlNonJoinTablePrimary;
class TnxSqlNonJoinTableTerm;
class TnxSqlOrderList;
class TnxSqlRootNode;
class TnxSqlSELECT;
class TnxSqlSelectionList;
class TnxSqlTableRefList;
class TnxSqlSimpleExpression;
class TnxSqlExecStatement;
class TnxSqlSimpleExpressionList;
class TnxSqlSimpleFunc;
class TnxSqlStatementBlock;
class TnxSqlTableExp;
class TnxSqlTableRef;
class TnxSqlTerm;
class TnxSqlINSERT;
class TnxSqlUpdateItem;
class TnxSqlUpdateList;
class TnxSqlValueItem;
class TnxSqlValueList;
class TnxSqlValueListList;
struct TnxSqlRoutineCharacteristics;

// What a data type names: CAST, column definitions, variables and routine
// parameters take it over. Before a type is read: size and decimals 0,
// AUTOINC start and step 1, the rest empty.
struct TnxSqlDataType {
  TnxSqlDataType();
  ~TnxSqlDataType();
  TnxSqlDataType(TnxSqlDataType&&) noexcept;
  TnxSqlDataType& operator=(TnxSqlDataType&&) noexcept;

  TnxFieldType FieldType = nxtInt32;
  int32_t Size = 0;
  // For character types the fixed-length flag: 1 fixed, 0 varying.
  int32_t Decimals = 0;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
  int32_t CodePage = 0;
  PTokenEntry CharacterSet = nullptr;
  PTokenEntry Collation = nullptr;
  int32_t Locale = 0;
  // Only with COLLATE or LOCALE.
  std::unique_ptr<TnxSqlCompareFlags> CompareFlags;
};

// A type keyword's entry in the type table: the field type, the size and
// decimals it gives without a length, and what the parentheses after it
// hold.
enum class TnxSqlTypeLength : uint8_t {
  None,       // no parentheses
  Optional,   // [ (n) ]: the size
  Ignored,    // [ (n) ]: accepted and dropped
  Required,   // (n): the size
  Precision,  // [ (p [, s]) ]: size and decimals
  Float,      // [ (n) ]: the decimals
  AutoInc,    // [ (start [, step]) ]
};
struct TnxSqlTypeEntry {
  int32_t Kind;  // the token that names the type
  TnxFieldType FieldType;
  int32_t Size;
  int32_t Decimals;
  TnxSqlTypeLength Length;
};
// The entry of a one-word type name, nil for another token.
const TnxSqlTypeEntry* nxSqlFindTypeEntry(int32_t kind) noexcept;

class TnxSQLParser : public TBaseParser {
public:
  // The list must be made without white space and comments, and must
  // outlive the tree: nodes keep pointers to its entries.
  explicit TnxSQLParser(const TTokenList* tokenList);
  ~TnxSQLParser() override;

  // True when the whole token list is a script. "Parse stack overflow"
  // (a text nested too deeply) gives false; the furthest failure and the
  // expected kinds recorded so far stay for the message.
  bool Recognize() override;
  // Only after Recognize answered true. Raises when the replay does not end
  // exactly at the end of the decisions and of the tokens, and with the
  // builders' messages ("Invalid factor", "Integer literal out of range",
  // ...); the partly built tree is freed.
  void BuildTree() override;
  std::u16string GetTokenName(int32_t kind) const override;

  // The script built; the caller owns it from here.
  std::unique_ptr<TnxSqlBlock> TakeBlock() noexcept;

  // Rule pieces every SQL grammar uses.
  bool Ident() { return TBaseParser::Ident(tkIdentifier, nxSqlFirstDirectiveKind, nxSqlLastKind); }
  // A keyword; a non-reserved one, which can also be a name, is never
  // named among the expected tokens of a syntax error.
  bool Tok(int32_t kind) {
    return kind >= nxSqlFirstNonReservedKind ? QuietTok(kind) : TBaseParser::Tok(kind);
  }
  // Kinds as each alternative's Tok tests them, first to last.
  bool CannotStart(std::span<const int32_t> kinds, int32_t frames) {
    return TBaseParser::CannotStart(kinds, frames, nxSqlFirstNonReservedKind);
  }

protected:
  // The start rule; it ends with the end token.
  virtual bool SqlScript();

  // Named rules whose outcome at a position is remembered: the query rules
  // that parenthesised queries and FROM items enter again at the same
  // token (without them the work doubles with every level).
  enum TRuleId : int32_t {
    rTableExp = 1,
    rNonJoinTableExp,
    rNonJoinTablePrimary,
    rTablePrimary,
    rSelect,
  };

  // --- names
  // ObjectName = Ident | quoted-name | quoted-temp-name
  bool ObjectName(PTokenEntry& token);
  // ObjectName [ '.' ObjectName ]: the qualifier is nil for one name.
  bool QualifiedName(PTokenEntry& qualifier, PTokenEntry& name);

  // --- scripts and statements (nxsqlParserScript)
  bool ScriptDirective();
  bool Switch(bool& on);
  bool DirectedStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool Statement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool StatementList(TnxSqlNode* parent, std::unique_ptr<TnxSqlStatementBlock>& block);
  bool BeginBlock(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool SingleStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlStatementBlock>& block);
  bool StartTransactionStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool CommitStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool RollbackStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool IfStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool Assertion(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool TryStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool SignalStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);

  // --- procedural statements (nxsqlParserPSM)
  bool DeclareStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool SetStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool WhileStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool RepeatStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool LeaveStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool IterateStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool LogStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool ReturnStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool CallStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool RoutineInvocation(TnxSqlNode* parent, std::unique_ptr<TnxSqlExecStatement>& call);
  bool RoutineArguments(TnxSqlExecStatement* call);

  // --- stored routines (nxsqlParserPSM)
  bool CreateFunction(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool CreateProcedure(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool RoutineBody(TnxSqlNode* parent, std::unique_ptr<TnxSqlStatementBlock>& block);
  bool RoutineCharacteristics(TnxSqlRoutineCharacteristics& traits);
  bool RoutineOptions(TnxSqlRoutineCharacteristics& traits, PTokenEntry& description);
  bool ExternalName();
  bool DropRoutine(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);

  // --- value expressions (nxsqlParserExpressions)
  bool SimpleExpression(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleExpression>& expression);
  bool SimpleExpressionList(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleExpressionList>& list);
  bool Term(TnxSqlSimpleExpression* expression, uint8_t op, PTokenEntry opToken);
  bool Factor(TnxSqlTerm* term, uint8_t op, PTokenEntry opToken);
  bool FactorPrimary(TnxSqlNode* parent, std::unique_ptr<TnxSqlFac>& factor);
  bool FieldRef(TnxSqlNode* parent, std::unique_ptr<TnxSqlFieldRef>& fieldRef);
  bool ScalarFunction(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function);
  bool CaseBody(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function);
  bool CastBody(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function);
  // ( NULL | SimpleExpression ): a leading NULL is the whole operand.
  bool NullOrExpression(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleExpression>& expression);
  // [ USING ( CHARACTERS | OCTETS ) ]
  bool LengthUnits(bool& octets);
  bool IntervalQualifier(uint8_t& field);
  bool Literal(TnxSqlNode* parent, std::unique_ptr<TnxSqlLiteral>& literal);
  // [ '-' ] integer-literal, in 64 bits down to its minimum.
  bool SignedIntegerLiteral(TnxSqlNode* parent, std::unique_ptr<TnxSqlLiteral>& literal);
  // An integer-literal read in 32 bits into value.
  bool Integer32(int32_t& value);
  bool DataTypeSpec(TnxSqlNode* parent, TnxSqlDataType& type);

  // --- search conditions (nxsqlParserConditions)
  bool CondExp(TnxSqlNode* parent, std::unique_ptr<TnxSqlCondExp>& condition);
  bool CondFactor(TnxSqlNode* parent, std::unique_ptr<TnxSqlCondFactor>& factor);
  bool CondPrimary(TnxSqlCondFactor* factor);
  bool PredicateTail(TnxSqlCondFactor* factor, std::unique_ptr<TnxSqlSimpleExpression>& left);
  bool ContainsPredicate(TnxSqlCondFactor* factor);
  // '(' ( CondExp | Select ) ')' as a factor.
  bool ParenthesizedFactor(TnxSqlNode* parent, std::unique_ptr<TnxSqlFac>& factor);
  bool Aggregate(TnxSqlNode* parent, std::unique_ptr<TnxSqlFac>& factor);
  // WhenClauseList of a searched CASE.
  bool SearchedCase(TnxSqlNode* parent, std::unique_ptr<TnxSqlSimpleFunc>& function);

  // --- queries (nxsqlParserQueries)
  // Enclosing is the table reference under construction that a trailing
  // correlation name belongs to, nil outside a FROM item.
  bool TableExp(TnxSqlNode* parent, TnxSqlTableRef* enclosing,
                std::unique_ptr<TnxSqlTableExp>& tableExp);
  bool Select(TnxSqlNode* parent, std::unique_ptr<TnxSqlSELECT>& select);
  bool AllOrDistinct(bool& all);
  bool JoinedTable(TnxSqlTableExp* tableExp, TnxSqlTableRef* enclosing);
  bool NestedTable(TnxSqlTableExp* tableExp, TnxSqlTableRef* enclosing);
  bool JoinClause(TnxSqlTableExp* tableExp);
  bool TablePrimary(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableRef>& tableRef);
  bool TableRef(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableRef>& tableRef);
  bool CorrelationName(TnxSqlTableRef* enclosing);
  bool NonJoinTableExp(TnxSqlNode* parent, std::unique_ptr<TnxSqlNonJoinTableExp>& nonJoin);
  bool NonJoinTableTerm(TnxSqlNode* parent, std::unique_ptr<TnxSqlNonJoinTableTerm>& term);
  bool NonJoinTablePrimary(TnxSqlNode* parent,
                           std::unique_ptr<TnxSqlNonJoinTablePrimary>& primary);
  bool SelectionList(TnxSqlNode* parent, std::unique_ptr<TnxSqlSelectionList>& list);
  bool FromList(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableRefList>& list);
  bool CollationClause(TnxSqlNode* parent, PTokenEntry& collation, int32_t& locale,
                       std::unique_ptr<TnxSqlCompareFlags>& flags);
  bool CompareFlags(TnxSqlCompareFlags* flags);
  bool OrderList(TnxSqlNode* parent, std::unique_ptr<TnxSqlOrderList>& list);
  bool GroupColumnList(TnxSqlNode* parent, std::unique_ptr<TnxSqlGroupColumnList>& list);
  bool ColumnNameList(TnxSqlNode* parent, std::unique_ptr<TnxSqlNodeList>& list);

  // --- data manipulation and passwords (nxsqlParserDML)
  bool InsertStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool ValuesClause(TnxSqlNode* parent, std::unique_ptr<TnxSqlValueListList>& rows);
  bool ValueList(TnxSqlNode* parent, std::unique_ptr<TnxSqlValueList>& row);
  bool ValueItem(TnxSqlNode* parent, std::unique_ptr<TnxSqlValueItem>& item);
  bool UpdateStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool UpdateList(TnxSqlNode* parent, std::unique_ptr<TnxSqlUpdateList>& list);
  bool UpdateItem(TnxSqlNode* parent, std::unique_ptr<TnxSqlUpdateItem>& item);
  bool DeleteStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool SetPasswords(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  // Moves the rows of a VALUES insert just built into the script's
  // previous statement when that inserts the same constant rows into the
  // same table; true when it did (the new statement is then dropped).
  static bool MergeInsert(TnxSqlNode* parent, TnxSqlINSERT& insert);

  // --- data definition (nxsqlParserDDL)
  bool CreateStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool CreateTable(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool TableOptions(TnxSqlCREATETABLE* node);
  bool TableElement(TnxSqlCREATETABLE* node);
  bool ColumnDefinition(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableElement>& element);
  bool TableConstraint(TnxSqlNode* parent, std::unique_ptr<TnxSqlTableConstraint>& constraint);
  bool ColumnName(TnxSqlNode* parent, std::unique_ptr<TnxSqlColumn>& column);
  bool DefaultValue(TnxSqlNode* parent, int32_t& kind, std::unique_ptr<TnxSqlLiteral>& literal);
  bool ReferentialAction(int32_t& action);
  bool ReferentialActions(int32_t& onUpdate, int32_t& onDelete);
  // --- schema changes (nxsqlParserSchema)
  bool AlterStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool DropStatement(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool IgnoreOrRestrict(int32_t& mode);
  bool IfExists(bool& ifExists);
  bool CreateIndex(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  // --- views and triggers (nxsqlParserDDL)
  bool CreateView(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);
  bool CreateTrigger(TnxSqlNode* parent, std::unique_ptr<TnxSqlRootNode>& statement);

  // A rule of the language that this build does not have: never matches.
  bool Unsupported() { return false; }

private:
  std::unique_ptr<TnxSqlBlock> FBlock;
};

// "Invalid token: error at line %d pos %d": where a failed scan stopped.
std::string nxSqlInvalidTokenText(const TTokenList& tokenList);
// "Syntax error at line %d pos %d: %s expected": the furthest failure of a
// failed recognition and the kinds expected there.
std::string nxSqlSyntaxErrorText(const TBaseParser& parser);

// Tokenizes, recognises and builds a script. Raises the scan's and the
// recogniser's messages (as Exception) and the builders'; on success the
// list the tree points into goes to TokenList.
std::unique_ptr<TnxSqlBlock> nxSqlParseScript(std::u16string_view text,
                                              std::unique_ptr<TTokenList>& tokenList);

// Makes the full grammar the one that parses stored conditions; undone by
// nxSqlRemoveSqlConditionGrammar.
bool nxSqlInstallSqlConditionGrammar();
void nxSqlRemoveSqlConditionGrammar();

// The parser files' node maker, taken in by a using-declaration in each
// file's anonymous namespace: a unity batch holds one definition.
namespace sqlparser_helpers {

template <class T>
std::unique_ptr<T> New(TnxSqlNode* parent) {
  return std::make_unique<T>(parent);
}

}  // namespace sqlparser_helpers

}  // namespace nx
