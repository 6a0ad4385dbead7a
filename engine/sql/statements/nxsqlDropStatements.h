// DROP TABLE and DROP INDEX: each opens its table exclusively; DROP TABLE
// refuses while a stored object or another table depends on the table.
#pragma once

#include <cstdint>
#include <string>

#include "nxsqlDDLBase.h"

namespace nx {

class TnxSqlDROPTABLE : public TnxSqlDROP {
  NX_SQL_NODE_CLASS(TnxSqlDROPTABLE, "TnxSqlDROPTABLE")
  using TnxSqlDROP::TnxSqlDROP;

  bool IfExists = false;
  TnxSqlName TableName;
  // Not in the stored form.
  TnxSqlName DatabaseName;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Table name, IF EXISTS.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool InvalidatesEarlierStatements() const override { return true; }
  void Unprepare() override {}
};

class TnxSqlDROPINDEX : public TnxSqlDROP {
  NX_SQL_NODE_CLASS(TnxSqlDROPINDEX, "TnxSqlDROPINDEX")
  using TnxSqlDROP::TnxSqlDROP;

  bool IfExists = false;
  TnxSqlName IndexName;
  TnxSqlName TableName;
  TnxSqlName DatabaseName;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Database, index and table names, IF EXISTS.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  void Unprepare() override {}
};

}  // namespace nx
