// Views: CREATE VIEW stores its own node tree in the routine dictionary's
// view table, DROP VIEW deletes it when nothing depends on it, and
// nxSqlOpenView turns a stored view into the table a FROM item reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlDDLBase.h"

namespace nx {

class TnxSqlBlock;
class TnxSqlContext;
class TnxSqlDatabaseProxy;
class TnxSqlNodeList;
class TnxSqlTableExp;
class TnxSqlTableProxy;
class TnxSqlTableRef;

class TnxSqlCREATEVIEW : public TnxSqlCREATE {
  NX_SQL_NODE_CLASS(TnxSqlCREATEVIEW, "TnxSqlCREATEVIEW")
  explicit TnxSqlCREATEVIEW(TnxSqlNode* parent);
  ~TnxSqlCREATEVIEW() override;

  // The statement as written, from CREATE through the token after the
  // query; not part of the stored form.
  std::string SourceText;
  TnxSqlName ViewName;
  TnxSqlName DatabaseName;
  TnxSqlWideName Description;

  // CREATE VIEW v (a, b): TnxSqlInsertItem names, or nil.
  TnxSqlNodeList* ColumnNames() const noexcept { return FColumnNames.get(); }
  TnxSqlNodeList* SetColumnNames(std::unique_ptr<TnxSqlNodeList> list);
  TnxSqlTableExp* Query() const noexcept { return FQuery.get(); }
  TnxSqlTableExp* SetQuery(std::unique_ptr<TnxSqlTableExp> query);

  // Names, column names and query; description and source text stay.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // View name, database name, column names (optional), query,
  // description.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "VIEW " name ["(" columns ")"] " AS " query.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }
  void Prepare(bool, TnxSqlContext*) override {}
  // Refuses a table of the name, a query on a temporary table and
  // parameter markers; then stores the view.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;

private:
  std::unique_ptr<TnxSqlNodeList> FColumnNames;
  std::unique_ptr<TnxSqlTableExp> FQuery;
};

class TnxSqlDROPVIEW : public TnxSqlDROP {
  NX_SQL_NODE_CLASS(TnxSqlDROPVIEW, "TnxSqlDROPVIEW")
  using TnxSqlDROP::TnxSqlDROP;

  bool IfExists = false;
  TnxSqlName ViewName;
  TnxSqlName DatabaseName;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // View name, database name, IF EXISTS.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "DROP VIEW " name [" IF EXISTS"].
  std::u16string GetSqlText() const override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  void Unprepare() override {}
};

// Writes the node into a new row of the view table under the dictionary's
// lock. A node that fails to write stores nothing.
void nxSqlStoreView(TnxSqlDatabaseProxy& database, std::string_view viewName,
                    std::u16string_view description, const TnxSqlNode& node,
                    std::u16string_view sourceText);

// The stored view of the name as a table for the reference (its owner),
// read afresh and run under the calling script; nil when no view has the
// name. Each opening counts one level of nesting on this thread.
TnxSqlTableProxy* nxSqlOpenView(TnxSqlTableRef& tableRef, TnxSqlBlock* callingBlock,
                                TnxSqlContext* context, std::string_view viewName,
                                TnxSqlDatabaseProxy& database);

}  // namespace nx
