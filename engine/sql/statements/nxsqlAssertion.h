// ASSERT TABLE a = TABLE b [IGNORE ORDER]: the two tables must have the
// same columns (names, types, sizes) and the same rows, in the same order
// unless IGNORE ORDER. The first difference fails the statement with an
// EnxSqlTestException that names it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"

namespace nx {

// Failures of script tests; raised without a code.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlTestException, EnxBaseException)
// The user error of SIGNAL (15507), its message the signalled text.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlSignalException, EnxBaseException)

class TnxSqlAssertion : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlAssertion, "TnxSqlAssertion")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlAssertion() override;

  // The token's unquoted text while there is a token, else the text.
  std::string GetFirstTableName() const { return FFirst.Get(); }
  std::string GetSecondTableName() const { return FSecond.Get(); }
  void SetFirstTableName(std::string_view name) { FFirst.Set(name); }
  void SetSecondTableName(std::string_view name) { FSecond.Set(name); }
  void SetFirstTableToken(PTokenEntry token) { FFirst.SetToken(token); }
  void SetSecondTableToken(PTokenEntry token) { FSecond.SetToken(token); }
  bool IgnoreOrder = false;

  void Assign(const TnxSqlNode& source) override;
  // Names equal ignoring case, the same flag.
  bool Equals(const TnxSqlNode* other) const override;
  // Text first name, text second name, byte IGNORE ORDER.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

private:
  TnxSqlName FFirst;
  TnxSqlName FSecond;
};

}  // namespace nx
