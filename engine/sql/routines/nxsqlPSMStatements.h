// The procedural statements of scripts and routine bodies: DECLARE, SET,
// the WHILE and REPEAT loops, LEAVE (break), ITERATE (continue) and
// LOGMESSAGE. They run inside the context's scopes: a loop pushes a loop
// scope around each pass, and LEAVE and ITERATE end the scopes up to the
// innermost loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlNode.h"
#include "nxsqlParmDef.h"
#include "nxsqlSelect.h"

namespace nx {

class TnxSqlSimpleExpression;

// The variable that holds a function's result.
inline constexpr std::string_view nxSqlResultVariable = "$$RESULT$$";

// SET's value kinds.
inline constexpr int32_t nxSqlSetNull = 0;
inline constexpr int32_t nxSqlSetDefault = 1;
inline constexpr int32_t nxSqlSetExpression = 2;

class TnxSqlDECLAREStatement : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlDECLAREStatement, "TnxSqlDECLAREStatement")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlDECLAREStatement() override;
  TnxSqlDECLAREStatement* AsDeclareStatement() noexcept override { return this; }

  // Every variable is INOUT (mode 2); each has its own copy of the
  // default literal, parented to this node.
  std::vector<std::unique_ptr<TnxSqlParmDef>> Variables;

  // A variable of the given type; Default (when set) is copied under this
  // node.
  TnxSqlParmDef& AddVariable(std::string_view name, const TnxSqlParmDef& type,
                             const TnxSqlLiteral* defaultLiteral);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Count; per variable name, type, decimals, size, character set,
  // collation, locale, code page, default kind, optional literal.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "DECLARE " and the names.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  // The variables exist before the script runs: nothing to do.
  TnxResult Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
};

// The variables DECLAREd anywhere below Root (queries not entered, nor the
// bodies of routines created below Root), in source order, a name declared
// again ignored. The declarations belong to the tree.
std::vector<TnxSqlContext::TDeclaration> nxSqlGatherDeclarations(TnxSqlNode& root);

class TnxSqlSETStatement : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlSETStatement, "TnxSqlSETStatement")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlSETStatement() override;

  // Written qualifier.name: a column of a trigger's row.
  bool ColumnTarget = false;
  std::string TargetName;
  std::string Qualifier;
  int32_t ValueKind = nxSqlSetNull;
  // Only for the expression kind.
  std::unique_ptr<TnxSqlCondExp> Value;
  // Where the name stands, for messages (not stored).
  PTokenEntry NameToken = nullptr;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Target, kind, optional value, the column-target flag, qualifier.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "SET [q.]name = value", NULL and DEFAULT written as such.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

private:
  // A TIME value into a TIMESTAMP variable is refused.
  void CheckTimeAssignment(TnxSqlContext* context, int32_t index);
  TnxSqlFieldProxy* ResolveTargetColumn(TnxSqlContext* context);
  // The target variable's index in the context, -1 when it has none;
  // found by name once per layout.
  int32_t TargetIndex(TnxSqlContext* context);
  // The value of the expression kind; after a first evaluation straight
  // from the expression under the condition layers, which only pass it on.
  void ExpressionValue(TnxSqlContext* context, Variant& value);
  void ForgetPassedValue() noexcept {
    FValuePassTried = false;
    FPassedValue = nullptr;
  }

  TnxSqlContext::TVariableSlot FTargetSlot;
  bool FValuePassTried = false;
  TnxSqlSimpleExpression* FPassedValue = nullptr;
};

// The base of the loops: a procedural block whose own statement list stays
// empty; the loop keeps its body apart.
class TnxPSMSqlStatementBlock : public TnxSqlStatementBlock {
public:
  using TnxSqlStatementBlock::TnxSqlStatementBlock;
  ~TnxPSMSqlStatementBlock() override;

  std::unique_ptr<TnxSqlCondExp> Condition;
  std::unique_ptr<TnxSqlStatementBlock> Body;

  bool IsProceduralBlock() const override { return true; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The condition, then the body (REPEAT too).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unprepare() override;

protected:
  // One pass of the body in a loop scope popped on every path; Ended
  // tells that LEAVE or RETURN ended the loop. The cursor of the pass
  // before is freed first.
  TnxResult RunPass(TnxSqlContext* context, bool firstPass, bool& ended, bool& live,
                    TnxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);
};

class TnxSqlWHILE : public TnxPSMSqlStatementBlock {
  NX_SQL_NODE_CLASS(TnxSqlWHILE, "TnxSqlWHILE")
  using TnxPSMSqlStatementBlock::TnxPSMSqlStatementBlock;
  ~TnxSqlWHILE() override;

  std::u16string GetSqlText() const override;
  bool Simplify() override;
  // While the condition is true (unknown is not): a pass; the last pass's
  // result, 0 when none ran.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

class TnxSqlREPEAT : public TnxPSMSqlStatementBlock {
  NX_SQL_NODE_CLASS(TnxSqlREPEAT, "TnxSqlREPEAT")
  using TnxPSMSqlStatementBlock::TnxPSMSqlStatementBlock;
  ~TnxSqlREPEAT() override;

  std::u16string GetSqlText() const override;
  bool Simplify() override;
  // A pass, until the condition is true after one.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

// LEAVE and ITERATE: no fields, nothing stored.
class TnxSqlLoopExitStatement : public TnxSqlRootNode {
public:
  using TnxSqlRootNode::TnxSqlRootNode;
  void Assign(const TnxSqlNode&) override {}
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
};

class TnxSqlBreakStatement : public TnxSqlLoopExitStatement {
  NX_SQL_NODE_CLASS(TnxSqlBreakStatement, "TnxSqlBreakStatement")
  using TnxSqlLoopExitStatement::TnxSqlLoopExitStatement;
  ~TnxSqlBreakStatement() override;
  bool Equals(const TnxSqlNode* other) const override;
  std::u16string GetSqlText() const override { return u"BREAK"; }
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

class TnxSqlContinueStatement : public TnxSqlLoopExitStatement {
  NX_SQL_NODE_CLASS(TnxSqlContinueStatement, "TnxSqlContinueStatement")
  using TnxSqlLoopExitStatement::TnxSqlLoopExitStatement;
  ~TnxSqlContinueStatement() override;
  bool Equals(const TnxSqlNode* other) const override;
  std::u16string GetSqlText() const override { return u"CONTINUE"; }
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

class TnxSqlLogStatement : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlLogStatement, "TnxSqlLogStatement")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlLogStatement() override;

  std::vector<std::unique_ptr<TnxSqlSimpleExpression>> Arguments;

  // Moves the argument under this node.
  void AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument);

  void Assign(const TnxSqlNode& source) override;
  // Not comparable: raises.
  bool Equals(const TnxSqlNode* other) const override;
  // Count, then each argument as a node.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "LOG(" arguments ")".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override { return false; }
  void Unprepare() override;
  // With the owning script's log on: one line of the values, NULL as
  // <null>, separated by ", ". With it off nothing is evaluated.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

// RETURN [ value | query ]: a function's result, or the cursor of its
// query; ends the routine. Statements of scripts are prepared, and a
// RETURN refuses that: it stands only in stored routine bodies.
class TnxSqlRETURN : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlRETURN, "TnxSqlRETURN")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlRETURN() override;

  std::unique_ptr<TnxSqlSELECT> Query;
  std::unique_ptr<TnxSqlCondExp> Expression;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Kind 0 and the expression, 1 and the query, or 2.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // "Method not implemented:TnxSqlRETURN.Bind".
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override { return false; }
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

}  // namespace nx
