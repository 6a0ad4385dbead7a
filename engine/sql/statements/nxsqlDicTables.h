// The read-only "#" system tables: metadata of the current database
// answered through the ordinary table-proxy interface. Rows are computed
// one at a time; an unrestricted scan copies them once into the proxy's
// own temporary table, which then serves every further read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxsdTypes.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlTableProxy.h"

namespace nx {

class TnxDataDictionary;
class TnxSqlDatabaseProxy;
class TnxSqlDicTable;

// One column of a system table as declared.
struct TnxSqlDicColumn {
  std::string_view Name;
  TnxFieldType Type;
  int32_t Size;
};

// One registry entry: the upper-case name, the description and the maker.
struct TnxSqlDicTableEntry {
  std::string_view Name;
  std::string_view Description;
  TnxSqlDicTable* (*Create)(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy);
};
// The 22 entries in their fixed order.
std::span<const TnxSqlDicTableEntry> nxSqlDicTableRegistry() noexcept;

class TnxSqlDicField : public TnxSqlFieldProxy {
public:
  TnxSqlDicField(TnxSqlDicTable& table, int32_t valueIndex);
  bool IsNull() const override;
  std::string GetDescription() const override { return {}; }
  void GetValue(const InxSqlGroupingKeyView* groupingRow, Variant& value) const override;
  // The column's value for the owner's current row.
  virtual void GetRowValue(Variant& value) const;

private:
  TnxSqlDicTable& FDicOwner;
};

class TnxSqlDicTable : public TnxSqlTableProxy {
public:
  ~TnxSqlDicTable() override;

  int32_t GetIndexCount() override;
  void AddIndex(std::string_view name, std::span<const std::string> columnNames,
                uint8_t duplicatesMode, bool primaryKey, bool ignoreCase) override;
  bool First() override;
  uint64_t GetRecordRef() override;
  TnxResult GetRecordByID(int32_t lockType, uint64_t refNr) override;
  int32_t GetRecordCount() override;
  int32_t GetIndicesForField(TnxSqlFieldProxy& field, bool textMatch, bool nullsSearched,
                             bool skipCaseSensitiveText, TnxSqlStringArray& names) override;
  TnxSqlTableProxy& ScanRecords(void* userData, bool backward, bool useOwnBuffer,
                                TnxSqlScanCallback callback) override;
  bool Next() override;
  void SetEof() override;
  void SetActiveIndex(std::string_view name) override;
  void SetCloseRequestHandler(TnxSqlTableProxyCallback callback, void* data) override;
  // A SELECT whose WHERE holds TABLE_NAME = 'literal' on this reference
  // (UPPER or LOWER of the column too) lets the table-based families read
  // only that table's dictionary.
  void PrepareForCondition(TnxSqlNode* select) override;

  bool Materialised() const noexcept { return FMaterialised; }
  bool NullRow() const noexcept { return FNullRow; }
  // The current row's value of the column at ValueIndex.
  virtual void ComputeValue(int32_t valueIndex, Variant& value) = 0;

  // The database's tables without the routine dictionary's.
  const std::vector<std::string>& TableNames() const noexcept { return FTableNames; }
  // The positions in TableNames a scan walks: all of them, or under a
  // restriction the restricting table's alone (none when it is absent).
  const std::vector<int32_t>& WorkingList() const noexcept { return FWorking; }
  // The restricting names found by PrepareForCondition (empty: none).
  const std::vector<std::string>& RestrictingNames() const noexcept { return FRestrictNames; }
  // Nil when the dictionary of the table at Position cannot be read.
  TnxDataDictionary* DictionaryAt(int32_t position);
  const std::string& DatabaseAlias() const noexcept { return FAlias; }
  // Copies every row into the own table inside one transaction; the flag
  // is set only once the commit went through.
  void Materialise();

protected:
  TnxSqlDicTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name,
                 std::span<const TnxSqlDicColumn> columns);
  // Positions on the first or the next computed row; false past the end.
  virtual bool MoveFirst() = 0;
  virtual bool MoveNext() = 0;

private:
  // The working list for the restriction as it stands.
  void ApplyTableFilter();

  bool FMaterialised = false;
  bool FNullRow = false;
  bool FCacheOpen = false;
  uint64_t FRowCounter = 0;
  std::vector<std::string> FTableNames;
  std::vector<int32_t> FWorking;
  std::vector<std::string> FRestrictNames;
  std::string FAlias;
};

// The maker installed into the database proxy's system-table slot.
TnxSqlTableProxy* nxSqlMakeSystemTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy,
                                       std::string_view upperName);
void nxSqlInstallSystemTables();
void nxSqlRemoveSystemTables() noexcept;

// Exponent text with 15 significant digits and no redundant zeros, sign
// or point before the exponent (150 gives "1.5E2").
std::string nxSqlDicFloatText(double value);
// The SQL type name of a field: the varying form for the three string
// types when Decimals is 0.
std::string_view nxSqlDicSqlTypeName(TnxFieldType type, int32_t decimals);

}  // namespace nx
