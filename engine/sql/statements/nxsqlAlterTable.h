// ALTER TABLE: one change of one table per statement. The table is opened
// exclusively and each change is a restructure of its own through the
// table proxy; drops, renames and recasts look for dependants first.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "nxsqlDDLBase.h"
#include "nxsqlTableProxy.h"

namespace nx {

class TnxSqlCompareFlags;
class TnxSqlLiteral;
class TnxSqlTableConstraint;
class TnxSqlTableProxy;

// What one ALTER TABLE statement does.
enum : int32_t {
  nxSqlAlterAddColumn = 0,
  nxSqlAlterColumn = 1,
  nxSqlAlterDropColumn = 2,
  nxSqlAlterAddConstraint = 3,
  nxSqlAlterDropConstraint = 4,
  nxSqlAlterColumnDescription = 5,
  nxSqlAlterTableDescription = 6,
  nxSqlAlterRenameTable = 7,
};

// IGNORE / RESTRICT after RENAME and CAST.
enum : int32_t {
  nxSqlDependencyNotGiven = 0,
  nxSqlDependencyIgnore = 1,
  nxSqlDependencyRestrict = 2,
};

// Under the stored-routine dictionary's lock: a trigger, function,
// procedure or view that uses the table (empty column) or the column fails
// "The table|column ... cannot be <verb>. It is referred to from the ...".
void nxSqlCheckStoredDependants(TnxSqlDatabaseProxy& database, std::string_view tableName,
                                std::string_view columnName, std::string_view verb);

// One foreign key of a detail table: its detail index and its master.
struct TnxSqlForeignKeyLink {
  std::string DetailIndex;
  std::string Master;
};
// The master a detail index name names: the text after the first "$"
// that follows the prefix and its number.
TnxSqlForeignKeyLink nxSqlForeignKeyLinkOf(const std::string& detailIndex);
// The foreign keys of a table, one per detail index.
std::vector<TnxSqlForeignKeyLink> nxSqlForeignKeyLinksOf(TnxSqlTableProxy& table);
// What an unlink took from the masters of a table. When it goes while an
// exception unwinds and the table is still there, the masters get their
// references back: a detail that keeps its key keeps its masters' actions.
class TnxSqlUnlinkedMasters {
public:
  TnxSqlUnlinkedMasters(TnxSqlDatabaseProxy& database, std::string tableName);
  ~TnxSqlUnlinkedMasters();
  TnxSqlUnlinkedMasters(const TnxSqlUnlinkedMasters&) = delete;
  TnxSqlUnlinkedMasters& operator=(const TnxSqlUnlinkedMasters&) = delete;
  void Add(const std::string& master, std::vector<TnxSqlTableProxy::TReferenceCopy> references);

private:
  TnxSqlDatabaseProxy& FDatabase;
  std::string FTableName;
  std::vector<std::pair<std::string, std::vector<TnxSqlTableProxy::TReferenceCopy>>> FTaken;
  int FUncaught = std::uncaught_exceptions();
};

// Takes foreign keys of Table (opened exclusively) away, masters first:
// every other master is opened exclusively before anything changes (the
// unable-to-open error names it), then each loses its reference to the
// table (kept in Taken); when the table stays, it loses its references
// and the detail indexes too.
void nxSqlUnlinkForeignKeys(TnxSqlDatabaseProxy& database, TnxSqlTableProxy& table,
                            std::span<const TnxSqlForeignKeyLink> links,
                            TnxSqlUnlinkedMasters& taken, bool tableStays);

class TnxSqlALTERTABLE : public TnxSqlALTER {
  NX_SQL_NODE_CLASS(TnxSqlALTERTABLE, "TnxSqlALTERTABLE")
  explicit TnxSqlALTERTABLE(TnxSqlNode* parent);
  ~TnxSqlALTERTABLE() override;

  bool AddNotNull = false;
  bool DropNotNull = false;
  int32_t Action = nxSqlAlterAddColumn;
  bool IfExists = false;
  TnxSqlWideName ColumnDescription;
  TnxSqlName ConstraintName;
  int32_t DefaultKind = 0;
  bool DropDefault = false;
  TnxSqlWideName TableDescription;
  TnxSqlName TableName;
  TnxSqlName DatabaseName;
  // Kept in copies and the stored form; no statement sets it.
  TnxSqlName SpareName;
  bool Cast = false;
  bool RenameColumn = false;
  // CAST: as given (CODEPAGE n, LOCALE n); names resolve on first use.
  int32_t CodePageNumber = 0;
  TnxSqlName Collation;
  TnxSqlName CharacterSet;
  int32_t LocaleNumber = 0;
  TnxFieldType NewType = nxtInt32;
  int32_t NewDecimals = 0;
  int32_t NewSize = 0;
  TnxSqlName NewName;
  int32_t DependencyMode = nxSqlDependencyNotGiven;

  TnxSqlColumn* Column() const noexcept { return FColumn.get(); }
  TnxSqlColumn* SetColumn(std::unique_ptr<TnxSqlColumn> column);
  TnxSqlLiteral* DefaultLiteral() const noexcept { return FDefaultLiteral.get(); }
  TnxSqlLiteral* SetDefaultLiteral(std::unique_ptr<TnxSqlLiteral> literal);
  TnxSqlTableElement* ColumnDefinition() const noexcept { return FColumnDefinition.get(); }
  TnxSqlTableElement* SetColumnDefinition(std::unique_ptr<TnxSqlTableElement> element);
  TnxSqlTableConstraint* Constraint() const noexcept { return FConstraint.get(); }
  TnxSqlTableConstraint* SetConstraint(std::unique_ptr<TnxSqlTableConstraint> constraint);
  TnxSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
  TnxSqlCompareFlags* SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags);

  // CAST's locale and code page ("Invalid collation name:%s", "Invalid
  // character set:%s"), as column definitions report them.
  int32_t GetLocale() const;
  int32_t GetCodePage() const;

  // Version 2 added the dependency mode, CAST and RENAME of a column.
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The node, the column, the default literal, the column definition, the
  // constraint.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool InvalidatesEarlierStatements() const override { return true; }
  void Unprepare() override {}

private:
  void AddColumnAction(TnxSqlContext* context, TnxSqlDatabaseProxy& database,
                       TnxSqlOpenedTable& table);
  void AlterColumnAction(TnxSqlContext* context, TnxSqlDatabaseProxy& database,
                         TnxSqlOpenedTable& table);
  void DropColumnAction(TnxSqlDatabaseProxy& database, TnxSqlOpenedTable& table);
  void AddConstraintAction(TnxSqlDatabaseProxy& database, TnxSqlOpenedTable& table);
  void DropConstraintAction(TnxSqlDatabaseProxy& database, TnxSqlOpenedTable& table);
  void AddForeignKeyAction(TnxSqlDatabaseProxy& database, TnxSqlTableProxy& table);
  TnxResult RenameTableAction(TnxSqlDatabaseProxy& database);
  // Word: "dropped", "renamed" or "recast".
  void CheckColumnDependants(TnxSqlDatabaseProxy& database, TnxSqlTableProxy& table,
                             const std::string& column, std::string_view word);
  void ReopenTable(TnxSqlDatabaseProxy& database, TnxSqlOpenedTable& table);

  std::unique_ptr<TnxSqlColumn> FColumn;
  std::unique_ptr<TnxSqlLiteral> FDefaultLiteral;
  std::unique_ptr<TnxSqlTableElement> FColumnDefinition;
  std::unique_ptr<TnxSqlTableConstraint> FConstraint;
  std::unique_ptr<TnxSqlCompareFlags> FCompareFlags;
  mutable int32_t FResolvedLocale = 0;
  mutable int32_t FResolvedCodePage = 0;
};

}  // namespace nx
