// IF condition THEN ... { ELSEIF condition THEN ... } [ ELSE ... ] END IF:
// the first branch whose condition is true runs in a block scope of its
// own; unknown counts as not true; no branch chosen answers 0.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlNode.h"

namespace nx {

class TnxSqlElseIfBlock : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlElseIfBlock, "TnxSqlElseIfBlock")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlElseIfBlock() override;

  std::unique_ptr<TnxSqlCondExp> Condition;
  std::unique_ptr<TnxSqlStatementBlock> Block;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The condition, then the block.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // " ELSEIF " condition " THEN " block.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

class TnxSqlIfStatement : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlIfStatement, "TnxSqlIfStatement")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlIfStatement() override;

  std::unique_ptr<TnxSqlCondExp> Condition;
  std::unique_ptr<TnxSqlStatementBlock> ThenBlock;
  std::unique_ptr<TnxSqlStatementBlock> ElseBlock;
  // Empty until the first ELSEIF.
  std::vector<std::unique_ptr<TnxSqlElseIfBlock>> ElseIfs;

  // A new last ELSEIF of this statement; its condition and block are made
  // under it.
  TnxSqlElseIfBlock& AddElseIf();

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Condition, THEN (optional), ELSE (optional), the ELSEIF count and
  // each ELSEIF.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The node, condition, THEN, ELSE, then each ELSEIF's condition and
  // block.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // The THEN and ELSE blocks and every ELSEIF block.
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  // Condition, THEN and ELSE; true when one changed.
  bool Simplify() override;
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

private:
  // The block's result, run inside a block scope popped on every path.
  static TnxResult RunBranch(TnxSqlStatementBlock& block, TnxSqlContext* context, bool& live,
                             TnxAbstractCursor*& cursor, int32_t& rowsRead,
                             int32_t& rowsAffected);
};

}  // namespace nx
