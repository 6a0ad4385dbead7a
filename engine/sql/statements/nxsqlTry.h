// TRY statements CATCH condition [statements] ... END, and SIGNAL.
//
// TRY runs its body in a routine scope of its own. A failure of the body
// (an std::exception, or a non-zero code) is offered to the CATCH phrases
// in order: the first whose condition is true handles it, running its
// statements when it has any; when none is true the failure goes on. The
// caught message stays in the context for ERROR_MESSAGE. A deadline or a
// cancelled session (15461) and a lack of memory (9473) are never offered:
// «CATCH TRUE» would keep a cancelled script running.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "nxsqlAssertion.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"

namespace nx {

// SIGNAL expression: raises EnxSqlSignalException 15507 with the value's
// text as its message.
class TnxSqlTHROW : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlTHROW, "TnxSqlTHROW")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlTHROW() override;

  std::unique_ptr<TnxSqlSimpleExpression> Expression;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The expression.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override;
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

// One CATCH phrase; its parent is the TRY.
class TnxSqlCatchBlock : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlCatchBlock, "TnxSqlCatchBlock")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlCatchBlock() override;

  std::unique_ptr<TnxSqlCondExp> Condition;
  // Nil: the phrase only handles the failure.
  std::unique_ptr<TnxSqlStatementBlock> Statements;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The condition, then the statements as an optional node.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "CATCH " condition " " statements.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

class TnxSqlTRY : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlTRY, "TnxSqlTRY")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlTRY() override;

  std::unique_ptr<TnxSqlStatementBlock> Body;
  std::vector<std::unique_ptr<TnxSqlCatchBlock>> Catches;

  // A new last CATCH phrase; its parts are made under it.
  TnxSqlCatchBlock& AddCatch();

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The body, the CATCH count, each phrase.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "TRY " body, each phrase, "END": the text parses back.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // Only that every CATCH condition is Boolean ("CATCH phrases must be
  // Boolean expressions"); the statements prepare when they run.
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

private:
  // The block's result in a routine scope of its own, popped on every path.
  TnxResult RunBlock(TnxSqlStatementBlock& block, TnxSqlContext* context, bool& live,
                     TnxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);
};

}  // namespace nx
