/*
 * Presents database metadata as tables whose rows are computed on demand until they are copied
 * into real storage. While a table is virtual, First and Next drive the subclass's MoveFirst and
 * MoveNext, and each field asks its owner's ComputeValue for the current row. Materialise runs
 * that same loop once, stores the rows and sets FMaterialised, after which reading goes to the
 * inherited TnxSqlTableProxy code. PrepareForCondition records table names found in a WHERE
 * clause, and the next First turns them into the working list of positions. Two free functions
 * format floating-point values and pick SQL type names.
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
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFac.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlSelect.h"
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
  // The scratch proxy is destroyed on return, so it must give up the cursor first; the caller
  // receives a cursor that has to outlive it.
  scratch->SetCursorNotOwned(true);
  return scratch->GetCursor();
}

// The reference of an operand that is one unsigned column factor.
TnxSqlFieldRef* DicFilterLoneRef(TnxSqlSimpleExpression* operand) {
  if (!operand || operand->TermCount() != 1) return nullptr;
  auto* factor = dynamic_cast<TnxSqlFacColumn*>(operand->GetTerm(0)->Single());
  return factor && !factor->Signed ? factor->FieldRef() : nullptr;
}

// Whether Operand is Column itself, or UPPER or LOWER of it, as the bound
// condition resolved it (a variable or another table's column is not).
bool DicFilterNamesColumn(TnxSqlSimpleExpression* operand, const TnxSqlFieldProxy& column) {
  TnxSqlFieldRef* ref = DicFilterLoneRef(operand);
  // One function level is unwrapped: UPPER(TABLE_NAME) continues with the inner reference, while
  // UPPER(LOWER(TABLE_NAME)) fails the argument count test below.
  if (ref && ref->GetArgCount() == 1) {
    const std::string function = ref->GetFieldName();
    if (!nxSqlSameName(function, "UPPER") && !nxSqlSameName(function, "LOWER")) return false;
    ref = DicFilterLoneRef(ref->GetArgument(0));
  }
  if (!ref || ref->GetArgCount() != 0 || !ref->IsResolved() || ref->IsVariable() ||
      ref->GetFunction() || ref->HostFieldIndex() != -1)
    return false;
  // Compares field identity, not names, so a TABLE_NAME column of another table reference in the
  // same query does not match.
  return ref->GetField(nullptr, false) == &column;
}

// The text of an operand that is one string literal.
bool DicFilterLiteralText(TnxSqlSimpleExpression* operand, std::string& text) {
  if (!operand || operand->TermCount() != 1) return false;
  auto* factor = dynamic_cast<TnxSqlFacLit*>(operand->GetTerm(0)->Single());
  if (!factor || !dynamic_cast<TnxSqlStringLiteral*>(factor->Literal.get())) return false;
  Variant value;
  factor->Literal->GetValue(nullptr, value);
  if (!value.IsString()) return false;
  text = value.AsString();
  // '=' ignores trailing blanks; the list must keep every table it can match.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return true;
}

}  // namespace

// ------------------------------------------------------------ field

TnxSqlDicField::TnxSqlDicField(TnxSqlDicTable& table, int32_t valueIndex)
    : TnxSqlFieldProxy(table, valueIndex), FDicOwner(table) {
  SetCalculated(true);
}

// Computed rows have no stored null state to consult, so the inherited test applies only after
// materialising.
bool TnxSqlDicField::IsNull() const {
  return FDicOwner.Materialised() ? TnxSqlFieldProxy::IsNull() : false;
}

void TnxSqlDicField::GetValue(const InxSqlGroupingKeyView* groupingRow, Variant& value) const {
  // A grouping row that carries a key supplies the value itself, even while the table is still
  // virtual; only otherwise is the current row computed.
  if (FDicOwner.Materialised() || (groupingRow && groupingRow->HasGroupingKey())) {
    TnxSqlFieldProxy::GetValue(groupingRow, value);
    return;
  }
  GetRowValue(value);
}

void TnxSqlDicField::GetRowValue(Variant& value) const {
  // Null is preset so that a ComputeValue that leaves the value untouched, or a null row that
  // skips the call, yields Null.
  value = Variant::Null();
  if (!FDicOwner.NullRow()) FDicOwner.ComputeValue(FieldIndex(), value);
}

// ------------------------------------------------------------ table

TnxSqlDicTable::TnxSqlDicTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy,
                               std::string_view name, std::span<const TnxSqlDicColumn> columns)
    : TnxSqlTableProxy(owner, "", name, DicScratchCursor(owner, proxy, columns), &proxy) {
  SetTemporaryTable(true);
  // The inherited fields are replaced by computing ones in declaration order. The index given to
  // each field is what ComputeValue later receives, and Materialise's static_cast relies on every
  // field here being a TnxSqlDicField.
  FieldList().Clear();
  for (int32_t i = 0; i < int32_t(columns.size()); ++i)
    FieldList().Add(new TnxSqlDicField(*this, i));
  // Opened once per table object and balanced by EndDictionaryCache in the destructor;
  // DictionaryAt reads through this cache.
  proxy.BeginDictionaryCache();
  FCacheOpen = true;
  FAlias = proxy.ServerDatabase().AliasName();
  TStringList names;
  // A nonzero result leaves the name list empty, so construction still succeeds.
  if (proxy.ServerDatabase().DoGetTableNames(names) == 0)
    for (int32_t i = 0; i < names.Count(); ++i)
      if (names[i].find("$SQL$") == std::string::npos) FTableNames.push_back(names[i]);
  ApplyTableFilter();
}

TnxSqlDicTable::~TnxSqlDicTable() {
  if (FCacheOpen && DatabaseProxy() && !DatabaseClosed()) DatabaseProxy()->EndDictionaryCache();
}

TnxDataDictionary* TnxSqlDicTable::DictionaryAt(int32_t position) {
  if (position < 0 || position >= int32_t(FTableNames.size())) return nullptr;
  return DatabaseProxy()->GetCachedDictionary(FTableNames[size_t(position)]);
}

int32_t TnxSqlDicTable::GetIndexCount() {
  return FMaterialised ? TnxSqlTableProxy::GetIndexCount() : 0;
}

void TnxSqlDicTable::AddIndex(std::string_view name, std::span<const std::string> columnNames,
                              uint8_t duplicatesMode, bool primaryKey, bool ignoreCase) {
  // An index needs stored rows, so the copy is made first.
  if (!FMaterialised) Materialise();
  TnxSqlTableProxy::AddIndex(name, columnNames, duplicatesMode, primaryKey, ignoreCase);
}

void TnxSqlDicTable::PrepareForCondition(TnxSqlNode* select) {
  // Names from an earlier condition must not narrow this one, so the list is emptied before any
  // early return.
  FRestrictNames.clear();
  auto* query = dynamic_cast<TnxSqlSELECT*>(select);
  TnxSqlCondExp* where = query ? query->GetWhere() : nullptr;
  const TnxSqlFieldProxy* column = FindField("TABLE_NAME");
  // Under OR any table may qualify.
  if (!where || !column || where->GetTermCount() != 1) return;
  // The factors of the single term are joined by AND, so one matching equality is enough to narrow
  // the scan. Skipping an unsuitable factor only leaves the scan wider.
  for (const auto& factor : where->GetTerm(0)->Factors()) {
    auto* compare = dynamic_cast<TnxSqlCPSimple*>(factor->Predicate.get());
    if (factor->Negated || !compare || compare->Operator != nxSqlRelEqual || compare->Clause)
      continue;
    std::string name;
    // Either operand order is accepted: TABLE_NAME = 'X' as well as 'X' = TABLE_NAME.
    const bool found =
        (DicFilterNamesColumn(compare->Left.get(), *column) &&
         DicFilterLiteralText(compare->Right.get(), name)) ||
        (DicFilterNamesColumn(compare->Right.get(), *column) &&
         DicFilterLiteralText(compare->Left.get(), name));
    if (!found) continue;
    // Repeats count once, because ApplyTableFilter narrows only for exactly one name: 'A' given
    // twice still narrows, 'A' together with 'B' does not.
    const bool known = std::any_of(FRestrictNames.begin(), FRestrictNames.end(),
                                   [&](const std::string& n) { return nxSqlSameName(n, name); });
    if (!known) FRestrictNames.push_back(name);
  }
}

void TnxSqlDicTable::ApplyTableFilter() {
  FWorking.clear();
  // Several names, or a pattern character, are left to the condition,
  // which then sees every table.
  if (FRestrictNames.size() == 1 && FRestrictNames[0].find('%') == std::string::npos) {
    // With tables A, B, C and the restriction B, the working list becomes {1}; without a match it
    // stays empty and does not fall back to all tables.
    for (size_t i = 0; i < FTableNames.size(); ++i)
      if (nxSqlSameName(FTableNames[i], FRestrictNames[0])) FWorking.push_back(int32_t(i));
    return;
  }
  for (size_t i = 0; i < FTableNames.size(); ++i) FWorking.push_back(int32_t(i));
}

bool TnxSqlDicTable::First() {
  if (FMaterialised) return TnxSqlTableProxy::First();
  // The constructor built the list before any condition was known, so it is rebuilt at each start
  // of a scan.
  ApplyTableFilter();
  FNullRow = false;
  FRowCounter = 0;
  return MoveFirst();
}

bool TnxSqlDicTable::Next() {
  if (FMaterialised) return TnxSqlTableProxy::Next();
  if (!MoveNext()) return false;
  // Advances only on success: the first row has number 0, the second 1, and a failed Next keeps
  // the last number.
  ++FRowCounter;
  return true;
}

uint64_t TnxSqlDicTable::GetRecordRef() {
  // For computed rows the reference is just the ordinal within the current scan, and First
  // restarts it at 0.
  return FMaterialised ? TnxSqlTableProxy::GetRecordRef() : FRowCounter;
}

TnxResult TnxSqlDicTable::GetRecordByID(int32_t, uint64_t) {
  throw Exception("GetRecordByID is not supported on virtual meta-tables");
}

int32_t TnxSqlDicTable::GetRecordCount() {
  if (FMaterialised) return TnxSqlTableProxy::GetRecordCount();
  int32_t count = 0;
  // Counting walks the table itself, so the previous position is lost and First is needed before
  // reading again.
  for (bool more = First(); more; more = Next()) ++count;
  return count;
}

int32_t TnxSqlDicTable::GetIndicesForField(TnxSqlFieldProxy& field, bool textMatch,
                                           bool nullsSearched, bool skipCaseSensitiveText,
                                           TnxSqlStringArray& names) {
  // Cleared before the early return, so a virtual table reports no usable index and leaves no
  // stale names.
  names.clear();
  if (!FMaterialised) return 0;
  return TnxSqlTableProxy::GetIndicesForField(field, textMatch, nullsSearched,
                                              skipCaseSensitiveText, names);
}

TnxSqlTableProxy& TnxSqlDicTable::ScanRecords(void* userData, bool backward, bool useOwnBuffer,
                                              TnxSqlScanCallback callback) {
  if (backward) throw EnxSqlTableProxyException::CreateByCode(12289);
  if (!FMaterialised && !FRestrictNames.empty()) {
    // Computed on the fly: the copy would hold only the restricted rows.
    for (bool more = First(); more; more = Next())
      if (!callback(*this, userData)) break;
    return *this;
  }
  if (!FMaterialised) Materialise();
  return TnxSqlTableProxy::ScanRecords(userData, backward, useOwnBuffer, callback);
}

void TnxSqlDicTable::SetEof() {
  if (FMaterialised) TnxSqlTableProxy::SetEof();
  // Until First clears the flag, computed fields yield Null without calling ComputeValue.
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
    // FMaterialised is still false here, so First and Next compute rows instead of reading the
    // table being filled.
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
    // A failure during cleanup is swallowed so that the rethrow below still reports the original
    // error.
    try {
      proxy.RollbackTransaction();
      DeleteAllRecords();
    } catch (...) {
    }
    throw;
  }
  // Set last, because the loop above depends on computed mode and a failed copy must leave the
  // table computing its rows.
  FMaterialised = true;
}

// ------------------------------------------------------------ texts

std::string nxSqlDicFloatText(double value) {
  char buffer[64];
  // One digit before the point and 14 after it: 150 prints as 1.50000000000000E+02, which the
  // steps below cut to mantissa 1.5 and exponent 2.
  std::snprintf(buffer, sizeof buffer, "%.14E", value);
  std::string text = buffer;
  const size_t e = text.find('E');
  // Infinity and NaN print without an E and are returned as they are.
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
  if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  if (!exponent.empty() && exponent[0] == '+') exponent.erase(0, 1);
  // The minus sign is set aside so the leading zeros behind it can be stripped: 0.001 has exponent
  // -03 and ends as 1E-3. The last digit always stays, so 1 gives 1E0.
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (negative) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "E" + (negative ? "-" : "") + exponent;
}

std::string_view nxSqlDicSqlTypeName(TnxFieldType type, int32_t decimals) {
  // A type beyond the name table gives an empty name instead of reading past its end.
  if (size_t(type) >= nxFieldTypeSqlNames.size()) return {};
  const TnxFieldTypeSqlNames& names = nxFieldTypeSqlNames[size_t(type)];
  const bool varying =
      (type == nxtShortString || type == nxtNullString || type == nxtWideString) && decimals == 0;
  return varying ? names.SqlName2 : names.SqlName1;
}

}  // namespace nx
