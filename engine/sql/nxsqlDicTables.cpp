/*
 * Serves system tables whose rows are computed on demand until something needs them stored. While
 * the table is virtual, First and Next drive MoveFirst and MoveNext, and a field read goes through
 * GetRowValue to ComputeValue for the current row. Materialise walks the same rows once into the
 * table's own temporary cursor and sets FMaterialised, after which navigation, counting and index
 * calls go to the base table proxy.
 */
#include "nxsqlDicTables.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Classes.h"
#include "SysUtils.h"
#include "nxllUtils.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlPSMDictionary.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// The own table of a system table: its cursor gives the columns their
// layout, and later holds the materialised rows.
TnxServerBaseCursor* DicScratchCursor(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy,
                                      std::span<const TnxSqlDicColumn> columns) {
  TnxSqlFieldDefList defs;
  for (const TnxSqlDicColumn& column : columns)
    defs.AddField(column.Name, column.Type, column.Size);
  std::unique_ptr<TnxSqlTableProxy> scratch(proxy.CreateTemporaryTable(owner, defs));
  // The scratch proxy is destroyed when this function returns, so it has to give up the cursor
  // first; the cursor goes on to the table under construction.
  scratch->SetCursorNotOwned(true);
  return scratch->GetCursor();
}

}  // namespace

// ------------------------------------------------------------ field

TnxSqlDicField::TnxSqlDicField(TnxSqlDicTable& table, int32_t valueIndex)
    : TnxSqlFieldProxy(table, valueIndex), FDicOwner(table) {
  SetCalculated(true);
}

bool TnxSqlDicField::IsNull() const {
  return FDicOwner.Materialised() ? TnxSqlFieldProxy::IsNull() : false;
}

void TnxSqlDicField::GetValue(const InxSqlGroupingKeyView* groupingRow, Variant& value) const {
  // A grouped row that carries a key is read through the base class even while the table is
  // virtual, since a computed value would belong to the current source row and not to the group.
  if (FDicOwner.Materialised() || (groupingRow && groupingRow->HasGroupingKey())) {
    TnxSqlFieldProxy::GetValue(groupingRow, value);
    return;
  }
  GetRowValue(value);
}

void TnxSqlDicField::GetRowValue(Variant& value) const {
  // Null is set first, so the null row, and a column that ComputeValue leaves untouched, both read
  // as Null.
  value = Variant::Null();
  if (!FDicOwner.NullRow()) FDicOwner.ComputeValue(FieldIndex(), value);
}

// ------------------------------------------------------------ table

TnxSqlDicTable::TnxSqlDicTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy,
                               std::string_view name, std::span<const TnxSqlDicColumn> columns)
    : TnxSqlTableProxy(owner, "", name, DicScratchCursor(owner, proxy, columns), &proxy) {
  SetTemporaryTable(true);
  // Dictionary fields replace whatever the base constructor put in the list. Field i must match
  // column i, because FieldIndex is what ComputeValue gets, and Materialise casts each field to
  // TnxSqlDicField without a check.
  FieldList().Clear();
  for (int32_t i = 0; i < int32_t(columns.size()); ++i)
    FieldList().Add(new TnxSqlDicField(*this, i));
  proxy.BeginDictionaryCache();
  // Remembers that the cache call went through, so that the destructor pairs it with
  // EndDictionaryCache.
  FCacheOpen = true;
  FAlias = proxy.ServerDatabase().AliasName();
  TStringList names;
  // A failed listing is not an error here: FTableNames stays empty and DictionaryAt then gives
  // null for each position. Names with $SQL$ anywhere in them are left out, so positions count
  // only the names kept.
  if (proxy.ServerDatabase().DoGetTableNames(names) == 0)
    for (int32_t i = 0; i < names.Count(); ++i)
      if (names[i].find("$SQL$") == std::string::npos) FTableNames.push_back(names[i]);
}

TnxSqlDicTable::~TnxSqlDicTable() {
  // The cache is ended only while the proxy is still there and its database is not closed.
  if (FCacheOpen && DatabaseProxy() && !DatabaseClosed()) DatabaseProxy()->EndDictionaryCache();
}

TnxDataDictionary* TnxSqlDicTable::DictionaryAt(int32_t position) {
  // With three names kept, positions 0 to 2 are looked up, while -1 and 3 give null.
  if (position < 0 || position >= int32_t(FTableNames.size())) return nullptr;
  return DatabaseProxy()->GetCachedDictionary(FTableNames[size_t(position)]);
}

int32_t TnxSqlDicTable::GetIndexCount() {
  return FMaterialised ? TnxSqlTableProxy::GetIndexCount() : 0;
}

void TnxSqlDicTable::AddIndex(std::string_view name, std::span<const std::string> columnNames,
                              uint8_t duplicatesMode, bool primaryKey, bool ignoreCase) {
  // An index needs stored rows, so asking for one ends the virtual state.
  if (!FMaterialised) Materialise();
  TnxSqlTableProxy::AddIndex(name, columnNames, duplicatesMode, primaryKey, ignoreCase);
}

bool TnxSqlDicTable::First() {
  if (FMaterialised) return TnxSqlTableProxy::First();
  // Restarting a virtual walk also undoes an earlier SetEof, which would otherwise keep the fields
  // at Null.
  FNullRow = false;
  FRowCounter = 0;
  return MoveFirst();
}

bool TnxSqlDicTable::Next() {
  if (FMaterialised) return TnxSqlTableProxy::Next();
  if (!MoveNext()) return false;
  ++FRowCounter;
  return true;
}

uint64_t TnxSqlDicTable::GetRecordRef() {
  // While virtual, the reference is the row's zero-based position in the walk: 0 after First, 2
  // after two successful calls of Next. A failed Next leaves it unchanged.
  return FMaterialised ? TnxSqlTableProxy::GetRecordRef() : FRowCounter;
}

TnxResult TnxSqlDicTable::GetRecordByID(int32_t, uint64_t) {
  throw Exception("GetRecordByID is not supported on virtual meta-tables");
}

int32_t TnxSqlDicTable::GetRecordCount() {
  if (FMaterialised) return TnxSqlTableProxy::GetRecordCount();
  int32_t count = 0;
  // Counting a virtual table runs through all its rows, so the caller loses its current position
  // and must call First again before reading.
  for (bool more = First(); more; more = Next()) ++count;
  return count;
}

int32_t TnxSqlDicTable::GetIndicesForField(TnxSqlFieldProxy& field, bool textMatch,
                                           bool nullsSearched, bool skipCaseSensitiveText,
                                           TnxSqlStringArray& names) {
  names.clear();
  if (!FMaterialised) return 0;
  return TnxSqlTableProxy::GetIndicesForField(field, textMatch, nullsSearched,
                                              skipCaseSensitiveText, names);
}

TnxSqlTableProxy& TnxSqlDicTable::ScanRecords(void* userData, bool backward, bool useOwnBuffer,
                                              TnxSqlScanCallback callback) {
  // Refused before materialising, so a backward scan fails without copying any rows.
  if (backward) throw EnxSqlTableProxyException::CreateByCode(12289);
  if (!FMaterialised) Materialise();
  return TnxSqlTableProxy::ScanRecords(userData, backward, useOwnBuffer, callback);
}

void TnxSqlDicTable::SetEof() {
  if (FMaterialised) TnxSqlTableProxy::SetEof();
  // From here GetRowValue answers Null without calling ComputeValue, until a virtual First clears
  // the flag.
  FNullRow = true;
}

void TnxSqlDicTable::SetActiveIndex(std::string_view name) {
  if (FMaterialised) TnxSqlTableProxy::SetActiveIndex(name);
}

void TnxSqlDicTable::SetCloseRequestHandler(TnxSqlTableProxyCallback callback, void* data) {
  TnxSqlTableProxy::SetCloseRequestHandler(callback, data);
}

void TnxSqlDicTable::Materialise() {
  if (FMaterialised) return;
  TnxSqlDatabaseProxy& proxy = *DatabaseProxy();
  proxy.StartTransaction({}, true, false);
  try {
    // FMaterialised must still be false in this loop: First and Next would otherwise walk the
    // table being filled instead of the computed rows.
    for (bool more = First(); more; more = Next()) {
      InitRecordBuffer();
      for (int32_t i = 0; i < GetFieldCount(); ++i) {
        Variant value;
        static_cast<TnxSqlDicField&>(GetFieldNoCheck(i)).GetRowValue(value);
        GetFieldNoCheck(i).SetValue(value, 1, false);
      }
      InsertRecord(false);
    }
    proxy.CommitTransaction();
  } catch (...) {
    // A failure while cleaning up is swallowed so that the caller sees the error that stopped the
    // copy. FMaterialised stays false, so the table remains virtual and a later call starts the
    // copy again.
    try {
      proxy.RollbackTransaction();
      DeleteAllRecords();
    } catch (...) {
    }
    throw;
  }
  FMaterialised = true;
}

// ------------------------------------------------------------ texts

std::string nxSqlDicFloatText(double value) {
  char buffer[64];
  // Fifteen significant digits are printed and then trimmed: 1500 gives 1.50000000000000E+03 and
  // ends as 1.5E3, 0.001 ends as 1E-3, and zero ends as 0E0.
  std::snprintf(buffer, sizeof buffer, "%.14E", value);
  std::string text = buffer;
  const size_t e = text.find('E');
  // Infinities and NaN print without an E and are returned as they are.
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
  if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  if (!exponent.empty() && exponent[0] == '+') exponent.erase(0, 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  // The minus sign is taken off before the leading zeros are stripped, as it would hide them: -03
  // becomes 3 and the sign is put back in the result.
  if (negative) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "E" + (negative ? "-" : "") + exponent;
}

std::string_view nxSqlDicSqlTypeName(TnxFieldType type, int32_t decimals) {
  if (size_t(type) >= nxFieldTypeSqlNames.size()) return {};
  const TnxFieldTypeSqlNames& names = nxFieldTypeSqlNames[size_t(type)];
  // The three string types use the second name when decimals is 0 and the first name for any other
  // value; other types use the first name whatever decimals holds. A type beyond the name table
  // gives an empty view.
  const bool varying =
      (type == nxtShortString || type == nxtNullString || type == nxtWideString) && decimals == 0;
  return varying ? names.SqlName2 : names.SqlName1;
}

}  // namespace nx
