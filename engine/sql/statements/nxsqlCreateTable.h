// CREATE TABLE: from column definitions, table constraints and LIKE items,
// or from a query (AS (query) WITH [NO] DATA). The statement checks the
// definitions and hands the table-creation worker of the database proxy
// its lists; the worker makes the table and its implicit indexes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlDDLBase.h"

namespace nx {

class TnxSqlCompareFlags;
class TnxSqlCondExp;
class TnxSqlNodeList;
class TnxSqlSELECT;
class TnxSqlTableProxy;

// A table constraint: CHECK, PRIMARY KEY, UNIQUE or FOREIGN KEY.
class TnxSqlTableConstraint : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlTableConstraint, "TnxSqlTableConstraint")
  explicit TnxSqlTableConstraint(TnxSqlNode* parent);
  ~TnxSqlTableConstraint() override;

  TnxSqlName ReferencedTable;
  TnxSqlName ConstraintName;
  bool PrimaryKey = false;
  bool Unique = false;
  int32_t OnUpdate = nxSqlActionRestrict;
  int32_t OnDelete = nxSqlActionRestrict;

  TnxSqlCondExp* CheckCondition() const noexcept { return FCheck.get(); }
  TnxSqlCondExp* SetCheckCondition(std::unique_ptr<TnxSqlCondExp> condition);
  void AddColumn(std::unique_ptr<TnxSqlColumn> column);
  void AddReferencedColumn(std::unique_ptr<TnxSqlColumn> column);
  int32_t ColumnCount() const noexcept { return int32_t(FColumns.size()); }
  TnxSqlColumn& GetColumn(int32_t index) const { return *FColumns.at(size_t(index)); }
  int32_t ReferencedColumnCount() const noexcept { return int32_t(FReferenced.size()); }
  TnxSqlColumn& GetReferencedColumn(int32_t index) const {
    return *FReferenced.at(size_t(index));
  }
  bool IsForeignKey() const noexcept { return !FCheck && !PrimaryKey && !Unique; }

  // Version 2 added the referenced columns and the actions.
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TnxSqlNode& source) override;
  // All fields but the name.
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The node and its CHECK condition.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  std::unique_ptr<TnxSqlCondExp> FCheck;
  std::vector<std::unique_ptr<TnxSqlColumn>> FColumns;
  std::vector<std::unique_ptr<TnxSqlColumn>> FReferenced;
};

class TnxSqlCREATETABLE : public TnxSqlCREATE {
  NX_SQL_NODE_CLASS(TnxSqlCREATETABLE, "TnxSqlCREATETABLE")
  explicit TnxSqlCREATETABLE(TnxSqlNode* parent);
  ~TnxSqlCREATETABLE() override;

  // DEFAULT LOCALE n / DEFAULT CODEPAGE n as given; names resolve on first
  // use.
  int32_t LocaleNumber = 0;
  int32_t CodePageNumber = 0;
  TnxSqlName Collation;
  TnxSqlName CharacterSet;
  TnxSqlName TableName;
  // An alias of another database, never a path.
  TnxSqlName DatabaseName;
  int32_t BlockSize = 4;
  bool WithNoData = false;
  int32_t InitialSize = 4;
  int32_t GrowSize = 1;
  TnxSqlWideName Description;
  TnxSqlName EncryptionEngine;
  // The table's pass phrase: in no SQL text and no message.
  TnxSqlName EncryptionPassword;
  TnxSqlName StorageEngine;

  TnxSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
  TnxSqlCompareFlags* SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags);
  void AddColumn(std::unique_ptr<TnxSqlTableElement> element);
  void AddConstraint(std::unique_ptr<TnxSqlTableConstraint> constraint);
  // The item takes the place after the column definitions added so far.
  void AddLikeTable(std::unique_ptr<TnxSqlCloneName> item);
  int32_t ColumnCount() const noexcept { return int32_t(FColumns.size()); }
  TnxSqlTableElement& GetColumn(int32_t index) const { return *FColumns.at(size_t(index)); }
  int32_t ConstraintCount() const noexcept { return int32_t(FConstraints.size()); }
  TnxSqlTableConstraint& GetConstraint(int32_t index) const {
    return *FConstraints.at(size_t(index));
  }
  int32_t LikeCount() const noexcept { return int32_t(FLikes.size()); }
  TnxSqlCloneName& GetLike(int32_t index) const { return *FLikes.at(size_t(index)); }
  // TnxSqlInsertItem names, or nil.
  TnxSqlNodeList* AsColumnNames() const noexcept { return FAsColumns.get(); }
  TnxSqlNodeList* SetAsColumnNames(std::unique_ptr<TnxSqlNodeList> list);
  TnxSqlSELECT* Query() const noexcept { return FQuery.get(); }
  TnxSqlSELECT* SetQuery(std::unique_ptr<TnxSqlSELECT> query);

  // The table's locale and code page ("Invalid collation name:%s",
  // "Invalid character set:%s").
  int32_t GetLocale() const;
  int32_t GetCodePage() const;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The node, then the query.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool initial, TnxSqlContext* context) override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unprepare() override;

private:
  void CreateFromQuery(TnxSqlContext* context, TnxSqlDatabaseProxy& target);
  void CreateFromColumns(TnxSqlContext* context, TnxSqlDatabaseProxy& target);

  std::unique_ptr<TnxSqlCompareFlags> FCompareFlags;
  std::vector<std::unique_ptr<TnxSqlTableElement>> FColumns;
  std::vector<std::unique_ptr<TnxSqlTableConstraint>> FConstraints;
  std::vector<std::unique_ptr<TnxSqlCloneName>> FLikes;
  std::unique_ptr<TnxSqlNodeList> FAsColumns;
  std::unique_ptr<TnxSqlSELECT> FQuery;
  bool FQueryPrepared = false;
  mutable int32_t FResolvedLocale = 0;
  mutable int32_t FResolvedCodePage = 0;
};

}  // namespace nx
