// The table proxy's sorted and derived tables: sorting, DISTINCT, UNIQUE,
// TOP/START, renamed copies and the sort table.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "IcuCollation.h"
#include "nxllConvertException.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsrDataDictionary.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRecordCopier.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// Types a sort leaves out of its key when large objects are allowed.
bool IsOutsideKey(TnxFieldType type) noexcept {
  return nxSqlIsLargeObjectType(type) || type == nxtByteArray;
}

bool IndexIsTextKeyType(TnxFieldType type) noexcept {
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

// Ends a started transaction: committed by Commit, rolled back when the
// copy raises.
class TCopyGuard {
public:
  explicit TCopyGuard(TnxSqlDatabaseProxy& proxy) : FProxy(proxy) {}
  ~TCopyGuard() {
    if (FOpen) FProxy.RollbackTransaction();
  }
  TCopyGuard(const TCopyGuard&) = delete;
  TCopyGuard& operator=(const TCopyGuard&) = delete;
  void Commit() {
    FOpen = false;
    FProxy.CommitTransaction();
  }

private:
  TnxSqlDatabaseProxy& FProxy;
  bool FOpen = true;
};

// A snapshot transaction of its own for one copy.
class TCopyTransaction : public TCopyGuard {
public:
  explicit TCopyTransaction(TnxSqlDatabaseProxy& proxy) : TCopyGuard(Started(proxy)) {}

private:
  static TnxSqlDatabaseProxy& Started(TnxSqlDatabaseProxy& proxy) {
    proxy.StartTransaction({}, true, false);
    return proxy;
  }
};

// A copier from every column of Source to the same column of Target.
std::unique_ptr<TnxSqlRecordCopier> CopierOverAll(TnxSqlTableProxy& source,
                                                  TnxSqlTableProxy& target, bool forceValueCopy,
                                                  uint8_t blobReferenceMode) {
  auto copier = std::make_unique<TnxSqlRecordCopier>(forceValueCopy, blobReferenceMode);
  for (int32_t i = 0; i < source.GetFieldCount(); ++i)
    copier->AddField(source.GetField(i), target.GetField(i));
  return copier;
}

void CopyCurrent(TnxSqlRecordCopier& copier, TnxSqlTableProxy& target) {
  target.InitRecordBuffer();
  copier.CopyRecord();
  target.InsertRecord(false);
}

// Neighbours compared as the sort ordered them: under each column's locale,
// ignoring case when the sort did; two NULLs are equal.
class TRowComparer {
public:
  TRowComparer(TnxSqlTableProxy& table, bool caseSensitive) : FTable(table) {
    for (int32_t i = 0; i < table.GetFieldCount(); ++i)
      FLocales.push_back(table.GetField(i).GetLocaleId());
    FFlags = caseSensitive ? 0 : NORM_IGNORECASE;
  }
  void Read(std::vector<Variant>& row, bool withOutsideKey) const {
    row.resize(size_t(FTable.GetFieldCount()));
    for (int32_t i = 0; i < FTable.GetFieldCount(); ++i) {
      TnxSqlFieldProxy& field = FTable.GetField(i);
      if (withOutsideKey || !IsOutsideKey(field.FieldType()))
        field.GetValue(nullptr, row[size_t(i)]);
    }
  }
  bool Equal(const std::vector<Variant>& a, const std::vector<Variant>& b, int32_t column) const {
    return nxSqlCompareVariantsNullsEqual(a[size_t(column)], b[size_t(column)],
                                          FLocales[size_t(column)], FFlags) == nxSqlEqual;
  }
  // Columns of the key (Outside false) or outside it.
  bool EqualColumns(const std::vector<Variant>& a, const std::vector<Variant>& b,
                    bool outside) const {
    for (int32_t i = 0; i < FTable.GetFieldCount(); ++i)
      if (IsOutsideKey(FTable.GetField(i).FieldType()) == outside && !Equal(a, b, i))
        return false;
    return true;
  }

private:
  TnxSqlTableProxy& FTable;
  std::vector<uint32_t> FLocales;
  uint32_t FFlags;
};

// A row as bytes that differ exactly where the case-sensitive compare
// tells rows apart: whole numbers, and texts of printable ASCII without
// padding, which neither a code page nor a collation folds together. A
// table with any other column has no such rows; a text outside that range
// makes its row one the Variants must compare.
class TPlainRowKey {
public:
  TPlainRowKey(TnxSqlTableProxy& table, bool enabled) : FEnabled(enabled) {
    for (int32_t i = 0; i < table.GetFieldCount() && FEnabled; ++i) {
      const TnxSqlFieldProxy& field = table.GetField(i);
      const TnxFieldType type = field.FieldType();
      const bool text = (type == nxtShortString || type == nxtNullString) &&
                        field.GetDecimals() <= 0 && !field.IsCalculated();
      FEnabled = text || (nxSqlIsWholeNumberField(type) && !field.IsCalculated());
      FColumns.push_back({type, field.FieldIndex(), size_t(field.Offset()),
                          size_t(std::max(field.GetDataLength(), 0))});
    }
  }
  bool Enabled() const noexcept { return FEnabled; }
  // The current row's key; false for a row that is not plain.
  bool Key(const TnxSqlTableProxy& table, std::string& key) const {
    key.clear();
    const uint8_t* const record = table.RecordBuffer();
    const TnxFieldsDescriptor& fields = table.FieldsDescriptor();
    for (const TColumn& column : FColumns) {
      if (fields.TestNullFlag(column.Index, record)) {
        key += '\x01';
        continue;
      }
      const uint8_t* const p = record + column.Offset;
      if (nxSqlIsWholeNumberField(column.Type)) {
        nxSqlAppendWholeNumberKey(key, nxSqlWholeNumberAt(column.Type, p));
        continue;
      }
      const std::string_view text = nxSqlStoredNarrowText(column.Type, p, column.Size);
      if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return false;
      nxSqlAppendTextKey(key, text);
    }
    return true;
  }

private:
  struct TColumn {
    TnxFieldType Type;
    int32_t Index;
    size_t Offset;
    size_t Size;
  };
  bool FEnabled;
  std::vector<TColumn> FColumns;
};

}  // namespace

std::unique_ptr<TnxSqlFieldDefList> TnxSqlTableProxy::GetFieldDefList() {
  auto defs = std::make_unique<TnxSqlFieldDefList>();
  for (int32_t i = 0; i < GetFieldCount(); ++i) {
    TnxSqlFieldProxy& field = GetField(i);
    TnxSqlFieldDef def;
    def.Name = field.GetName();
    def.Description = field.GetDescription();
    def.Hidden = field.IsHidden();
    def.Locale = field.GetLocaleDescriptor();
    def.FieldType = field.FieldType();
    def.Size = field.GetUnits();
    def.Decimals = field.GetDecimals();
    defs->AddField(std::move(def));
  }
  return defs;
}

std::unique_ptr<TnxIndexDescriptor> TnxSqlTableProxy::BuildIndexOnAllFields(
    TnxSqlTableProxy& table, void*, bool allowLargeObjects, bool caseSensitive) {
  auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0,
                                                  "IndexOnAllFields");
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
    TnxSqlFieldProxy& field = table.GetField(i);
    const TnxFieldType type = field.FieldType();
    if (IsOutsideKey(type)) {
      if (allowLargeObjects) continue;
      nxSqlRaiseLargeObjectOrdering(field.GetName());
    }
    if (IndexIsTextKeyType(type)) {
      static_cast<TnxTextKeyFieldDescriptor&>(
          key.AddKeyField(i, &TnxTextKeyFieldDescriptor::ClassInfo()))
          .SetIgnoreCase(!caseSensitive);
    } else {
      key.AddKeyField(i);
    }
    key.GetKeyField(key.GetKeyFieldCount() - 1).SetNullBehaviour(nbTop);
  }
  return index;
}

TnxResult TnxSqlTableProxy::SortRecords(TnxSqlIndexFactory factory, void* factoryData,
                                        bool caseSensitive, bool allowLargeObjects) {
  std::unique_ptr<TnxIndexDescriptor> index =
      factory(*this, factoryData, allowLargeObjects, caseSensitive);
  if (!index) return 0;
  if (!FTableCursor) return DBIERR_NOTSUPPORTED;
  if (IsTemporaryTable()) {
    index->SetDuplicatesMode(nxIndexDuplicates);
    // The index leaves the table sorted without moving a record. When it
    // cannot be added (a key too wide) the records are reloaded instead:
    // callers rely on the order.
    try {
      if (FTableCursor->AddIndex(*index, false) == 0) {
        SetActiveIndex(index->Name());
        return 0;
      }
    } catch (const EnxBaseException&) {
    }
  }
  try {
    return FTableCursor->LoadSorted(*index);
  } catch (const std::exception& e) {
    return nxConvertException(e);
  }
}

TnxSqlTableProxy* TnxSqlTableProxy::CopyToSortTable(TnxSqlNode* owner) {
  // A key holds at most 64 segments; later orderable columns are not keyed.
  constexpr size_t kMaxSegments = 64;
  std::vector<int32_t> segments;
  for (int32_t i = 0; i < GetFieldCount() && segments.size() < kMaxSegments; ++i)
    if (!nxSqlIsLargeObjectType(GetField(i).FieldType())) segments.push_back(i);
  const std::unique_ptr<TnxSqlFieldDefList> defs = GetFieldDefList();
  std::unique_ptr<TnxSqlTableProxy> target(
      FDatabaseProxy->CreateSortTable(owner, *defs, segments, "#SORTINDEX"));
  // Record by record rather than the cursors' bulk copy, which wants a
  // write lock that a private temporary table does not give; same layout:
  // one move per record.
  const auto copier = CopierOverAll(*this, *target, false, 0);
  TCopyTransaction transaction(*FDatabaseProxy);
  {
    TnxSqlBatchInsertGuard batch(*target);
    for (bool more = First(); more; more = Next()) CopyCurrent(*copier, *target);
  }
  transaction.Commit();
  target->SetActiveIndex("#SORTINDEX");
  return target.release();
}

TnxSqlTableProxy* TnxSqlTableProxy::CopyDistinct(TnxSqlNode* owner, bool alreadySorted,
                                                 uint8_t blobReferenceMode,
                                                 bool allowLargeObjects, bool forceValueCopy,
                                                 bool caseSensitive) {
  if (!alreadySorted)
    if (const TnxResult code =
            SortRecords(&BuildIndexOnAllFields, nullptr, caseSensitive, allowLargeObjects))
      throw EnxSqlTableProxyException::CreateByCode(code);
  const std::unique_ptr<TnxSqlFieldDefList> defs = GetFieldDefList();
  std::unique_ptr<TnxSqlTableProxy> target(FDatabaseProxy->CreateTemporaryTable(owner, *defs));
  struct TState {
    TState(TnxSqlTableProxy* target, std::unique_ptr<TnxSqlRecordCopier> copier,
           TRowComparer comparer, TPlainRowKey plain)
        : Target(target),
          Copier(std::move(copier)),
          Comparer(std::move(comparer)),
          Plain(std::move(plain)) {}
    TnxSqlTableProxy* Target;
    std::unique_ptr<TnxSqlRecordCopier> Copier;
    TRowComparer Comparer;
    // Neighbours that are both plain compare by their keys; Previous then
    // holds the Variants of the last row only when PreviousRead, and its
    // record bytes stay at hand to read them when a row that is not plain
    // follows.
    TPlainRowKey Plain;
    std::string PreviousKey, CurrentKey;
    bool PreviousPlain = false;
    bool PreviousRead = false;
    std::vector<uint8_t> PreviousRecord, Scratch;
    bool OutsideKey = false;
    bool First = true;
    std::vector<Variant> Previous, Current;
    // The distinct rows of the current run of equal keys.
    std::vector<std::vector<Variant>> Run;
  } state(target.get(), CopierOverAll(*this, *target, forceValueCopy, blobReferenceMode),
          TRowComparer(*this, caseSensitive), TPlainRowKey(*this, caseSensitive));
  for (int32_t i = 0; i < GetFieldCount(); ++i)
    state.OutsideKey = state.OutsideKey || IsOutsideKey(GetField(i).FieldType());
  TCopyTransaction transaction(*FDatabaseProxy);
  {
    TnxSqlBatchInsertGuard batch(*target);
    ScanRecords(&state, false, false, [](TnxSqlTableProxy& table, void* data) {
      auto& s = *static_cast<TState*>(data);
      const size_t length = size_t(table.RecordLength());
      const bool plain = s.Plain.Enabled() && s.Plain.Key(table, s.CurrentKey);
      bool sameKey;
      bool read = true;
      if (plain && s.PreviousPlain && !s.First) {
        sameKey = s.CurrentKey == s.PreviousKey;
        read = false;
      } else {
        if (!s.First && !s.PreviousRead) {
          // The last row's Variants from its bytes, put back for the read.
          uint8_t* const buffer = table.RecordBuffer();
          s.Scratch.assign(buffer, buffer + length);
          std::memcpy(buffer, s.PreviousRecord.data(), length);
          s.Comparer.Read(s.Previous, s.OutsideKey);
          std::memcpy(buffer, s.Scratch.data(), length);
        }
        s.Comparer.Read(s.Current, s.OutsideKey);
        sameKey = !s.First && s.Comparer.EqualColumns(s.Previous, s.Current, false);
      }
      bool copy = !sameKey;
      if (sameKey && s.OutsideKey)
        copy = std::none_of(s.Run.begin(), s.Run.end(), [&](const std::vector<Variant>& row) {
          return s.Comparer.EqualColumns(row, s.Current, true);
        });
      if (!sameKey) s.Run.clear();
      if (copy) {
        CopyCurrent(*s.Copier, *s.Target);
        if (s.OutsideKey) s.Run.push_back(s.Current);
      }
      s.First = false;
      if (read) std::swap(s.Previous, s.Current);
      s.PreviousRead = read;
      s.PreviousPlain = plain;
      if (s.Plain.Enabled()) {
        std::swap(s.PreviousKey, s.CurrentKey);
        s.PreviousRecord.assign(table.RecordBuffer(), table.RecordBuffer() + length);
      }
      return true;
    });
  }
  transaction.Commit();
  return target.release();
}

bool TnxSqlTableProxy::HasDuplicateRows(bool caseSensitive) {
  if (const TnxResult code = SortRecords(&BuildIndexOnAllFields, nullptr, caseSensitive, false))
    throw EnxSqlTableProxyException::CreateByCode(code);
  const TRowComparer comparer(*this, caseSensitive);
  std::vector<Variant> previous, current;
  bool havePrevious = false;
  const auto anyNull = [](const std::vector<Variant>& row) {
    return std::any_of(row.begin(), row.end(), [](const Variant& v) { return v.IsNull(); });
  };
  for (bool more = First(); more; more = Next()) {
    comparer.Read(current, true);
    if (havePrevious && !anyNull(previous) && !anyNull(current) &&
        comparer.EqualColumns(previous, current, false))
      return true;
    std::swap(previous, current);
    havePrevious = true;
  }
  return false;
}

TnxSqlTableProxy* TnxSqlTableProxy::CopyRowRange(TnxSqlNode* owner, int64_t count, int64_t skip,
                                                 bool forceValueCopy,
                                                 uint8_t blobReferenceMode) {
  const std::unique_ptr<TnxSqlFieldDefList> defs = GetFieldDefList();
  std::unique_ptr<TnxSqlTableProxy> target(FDatabaseProxy->CreateTemporaryTable(owner, *defs));
  const auto copier = CopierOverAll(*this, *target, forceValueCopy, blobReferenceMode);
  if (count > 0) {
    TCopyTransaction transaction(*FDatabaseProxy);
    bool positioned = First();
    for (int64_t passed = 0; positioned && passed < skip; ++passed) positioned = Next();
    for (int64_t copied = 0; positioned && copied < count; ++copied) {
      CopyCurrent(*copier, *target);
      positioned = Next();
    }
    transaction.Commit();
  }
  return target.release();
}

TnxSqlTableProxy* TnxSqlTableProxy::CopyWithColumnNames(std::span<const std::string> names,
                                                        uint8_t blobReferenceMode) {
  std::unique_ptr<TnxSqlFieldDefList> defs = GetFieldDefList();
  auto renamed = std::make_unique<TnxSqlFieldDefList>();
  for (int32_t i = 0; i < defs->GetCount(); ++i) {
    TnxSqlFieldDef def = defs->GetFieldDef(i);
    if (size_t(i) < names.size()) def.Name = names[size_t(i)];
    renamed->AddField(std::move(def));
  }
  std::unique_ptr<TnxSqlTableProxy> target(
      FDatabaseProxy->CreateTemporaryTable(FOwnerNode, *renamed));
  const auto copier = CopierOverAll(*this, *target, false, blobReferenceMode);
  TCopyTransaction transaction(*FDatabaseProxy);
  for (bool more = First(); more; more = Next()) CopyCurrent(*copier, *target);
  transaction.Commit();
  return target.release();
}

std::unique_ptr<TnxServerDataDict> TnxSqlTableProxy::NewTableDictionary(
    const std::string& newTableName, std::span<const std::string> columnNames,
    bool stripConstraints) {
  TnxDataDictionary* source = FCursor->GetDataDictionary();
  if (!source) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  auto dictionary = TnxServerDataDict::Create();
  dictionary->Assign(*source);
  if (stripConstraints) {
    dictionary->RemoveIndicesDescriptor();
    TnxCustomDescsDescriptor& custom = dictionary->CustomDescsDescriptor();
    for (int32_t i = custom.IndexOfCustomDescriptor(nxRefIntegrityDescriptorName); i >= 0;
         i = custom.IndexOfCustomDescriptor(nxRefIntegrityDescriptorName))
      custom.RemoveCustomDescriptor(i);
    if (newTableName.empty() || newTableName[0] != '#') {
      TnxMainIndicesDescriptor& indices = dictionary->EnsureIndicesDescriptor();
      indices.AddIndex(nxSequentialAccessIndexName, 0, nxIndexUnique, nxSequentialAccessIndexName,
                       &TnxRefKeyDescriptor::ClassInfo());
      indices.SetDefaultIndex(0);
    }
  }
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    if (size_t(i) < columnNames.size()) fields.Field(i).SetName(columnNames[size_t(i)]);
    fields.Field(i).SetDescription("");
  }
  dictionary->CheckValid(true);
  return dictionary;
}

std::unique_ptr<TnxSqlTableProxy> TnxSqlTableProxy::CreateNewTable(
    TnxSqlDatabaseProxy& target, const std::string& newTableName,
    const TnxServerDataDict& dictionary, bool open) {
  const bool temporary = nxIsLocalTempTableName(newTableName);
  if (temporary) {
    target.RegisterTemporaryTable(
        newTableName,
        TnxServerTableCursor::CreateTemporary(&target.ServerDatabase(), 0, dictionary));
  } else if (const TnxResult code = target.ServerDatabase().DoTableCreate(
                 false, newTableName, "", dictionary, 0)) {
    throw EnxSqlDatabaseProxyException::CreateByCode(code);
  }
  if (!open) return nullptr;
  std::unique_ptr<TnxSqlTableProxy> table(
      temporary ? target.OpenTemporaryTable(nullptr, newTableName)
                : target.OpenTable(nullptr, "", "", false, 2, "", newTableName));
  if (!table)
    throw Exception("Internal error: Unable to open newly created table \"" + newTableName +
                    "\"");
  return table;
}

void TnxSqlTableProxy::CopyToNewTable(std::string_view databaseName,
                                      const std::string& newTableName, bool copyRecords,
                                      std::span<const std::string> columnNames,
                                      bool stripConstraints, bool dropExisting,
                                      const std::function<void(TnxSqlTableProxy&)>& insertImages) {
  TnxSqlDatabaseProxy& target = *FDatabaseProxy->GetDatabaseProxy(databaseName);
  const bool temporary = nxIsLocalTempTableName(newTableName);
  const std::unique_ptr<TnxServerDataDict> dictionary =
      NewTableDictionary(newTableName, columnNames, stripConstraints);

  if (dropExisting) target.DropTable(newTableName);
  nxSqlCheckNewTableName(target, newTableName, temporary, "");
  std::unique_ptr<TnxSqlTableProxy> table =
      CreateNewTable(target, newTableName, *dictionary, copyRecords);
  if (!copyRecords) return;
  // Write-locks the new table: a snapshot may write private temporary
  // tables only.
  TnxSqlTableProxy* locked[] = {table.get()};
  target.StartTransaction(locked, true, false);
  TCopyGuard guard(target);
  // BLOBs go by value: the new table is no temporary result.
  const auto copier = CopierOverAll(*this, *table, false, 1);
  bool blobs = false;
  for (int32_t i = 0; i < GetFieldCount(); ++i) blobs = blobs || GetField(i).IsBlob();
  if (insertImages && !blobs && copier->MovesWholeRecords()) {
    insertImages(*table);
  } else if (blobs) {
    for (bool more = First(); more; more = Next()) CopyCurrent(*copier, *table);
  } else {
    // Without BLOBs the rows, read straight from the scan, are gathered as
    // images of the new table and go in together some hundred kilobytes
    // at a time.
    struct TCopy {
      TnxSqlRecordCopier* Copier;
      TnxSqlTableProxy* Target;
      size_t Length;
      size_t Part;
      std::vector<uint8_t> Images;
      void Flush() {
        Target->InsertRecordImages(Images.data(), Images.size() / Length);
        Images.clear();
      }
    } copy{copier.get(), table.get(), size_t(table->RecordLength()), 0, {}};
    copy.Part = std::max<size_t>((size_t(256) << 10) / std::max<size_t>(copy.Length, 1), 1);
    ScanRecords(&copy, false, false, [](TnxSqlTableProxy& source, void* data) {
      auto& c = *static_cast<TCopy*>(data);
      // Where the copy would move the whole record (known from the first
      // row on), the scanned image is the new table's image as it stands.
      const uint8_t* image = source.RecordBuffer();
      if (!c.Copier->UsesBlockMove()) {
        c.Target->InitRecordBuffer();
        c.Copier->CopyRecord();
        image = c.Target->RecordBuffer();
      }
      c.Images.insert(c.Images.end(), image, image + c.Length);
      if (c.Images.size() >= c.Part * c.Length) c.Flush();
      return true;
    });
    if (!copy.Images.empty()) copy.Flush();
  }
  guard.Commit();
}

bool TnxSqlTableProxy::FillNewTable(std::string_view databaseName,
                                    const std::string& newTableName,
                                    std::span<const std::string> columnNames,
                                    const std::function<void(TnxSqlTableProxy&)>& fill) {
  TnxSqlDatabaseProxy& target = *FDatabaseProxy->GetDatabaseProxy(databaseName);
  std::unique_ptr<TnxServerDataDict> dictionary;
  try {
    dictionary = NewTableDictionary(newTableName, columnNames, true);
    nxSqlCheckNewTableName(target, newTableName, nxIsLocalTempTableName(newTableName), "");
  } catch (...) {
    return false;
  }
  std::unique_ptr<TnxSqlTableProxy> table =
      CreateNewTable(target, newTableName, *dictionary, true);
  try {
    TnxSqlTableProxy* locked[] = {table.get()};
    target.StartTransaction(locked, true, false);
    TCopyGuard guard(target);
    {
      TnxSqlBatchInsertGuard batch(*table);
      fill(*table);
    }
    guard.Commit();
  } catch (...) {
    // Closed and rolled back first: a table in use cannot go.
    table.reset();
    target.DropTable(newTableName);
    throw;
  }
  return true;
}

// --------------------------------------------- adding and dropping indexes

namespace {

TnxMainIndicesDescriptor* IndicesOf(TnxServerBaseCursor& cursor) {
  TnxBaseTableDescriptor* table = cursor.GetTableDescriptor();
  return table ? table->IndicesDescriptor() : nullptr;
}

}  // namespace

std::string TnxSqlTableProxy::GetPrimaryKeyIndexName() {
  const TnxMainIndicesDescriptor* indices = IndicesOf(*FCursor);
  if (!indices || indices->DefaultIndex() < 0) return {};
  return indices->Index(indices->DefaultIndex()).Name();
}

void TnxSqlTableProxy::AddConstraintIndex(const std::string& indexName, uint8_t duplicatesMode,
                                          bool primaryKey,
                                          std::span<const TnxIndexFieldDef> segments,
                                          const std::string& constraintName) {
  if (!FTableCursor) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  TnxDataDictionary* dictionary = FCursor->GetDataDictionary();
  if (dictionary && !constraintName.empty() && dictionary->FindConstraint(constraintName))
    throw Exception(Format("Constraint name already in use: \"%s\"", constraintName));
  if (primaryKey && HasPrimaryKey())
    throw Exception(Format("Table %s already has a primary key", FTableName));
  auto index =
      TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0, indexName);
  index->SetDuplicatesMode(duplicatesMode);
  index->SetDescription(nxSqlGeneratedKeyText);
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (const TnxIndexFieldDef& def : segments) {
    if (def.FieldNumber >= 0 && def.FieldNumber < GetFieldCount() &&
        nxSqlIsLargeObjectType(GetField(def.FieldNumber).FieldType()))
      nxSqlRaiseLargeObjectOrdering(GetField(def.FieldNumber).GetName());
    const int32_t kind = def.GetKeyFieldKind();
    TnxKeyFieldDescriptor* segment = nullptr;
    if (kind == 0) {
      segment = &key.AddKeyField(def.FieldNumber);
    } else if (kind == 1) {
      auto& text = static_cast<TnxTextKeyFieldDescriptor&>(
          key.AddKeyField(def.FieldNumber, &TnxTextKeyFieldDescriptor::ClassInfo()));
      text.SetIgnoreCase(def.IgnoreCase);
      segment = &text;
    } else {
      auto& text = static_cast<TnxExtTextKeyFieldDescriptor&>(
          key.AddKeyField(def.FieldNumber, &TnxExtTextKeyFieldDescriptor::ClassInfo()));
      text.SetIgnoreCase(def.IgnoreCase);
      if ((def.LocaleId != 0 && def.LocaleId != 2048) || def.IgnoreKanaType ||
          def.IgnoreNonSpace || def.IgnoreSymbols || def.IgnoreWidth || def.UseStringSort) {
        TnxLocaleDescriptor& locale = text.CreateLocaleDescriptor();
        locale.SetLocale(def.LocaleId);
        locale.SetIgnoreKanaType(def.IgnoreKanaType);
        locale.SetIgnoreNonSpace(def.IgnoreNonSpace);
        locale.SetIgnoreSymbols(def.IgnoreSymbols);
        locale.SetIgnoreWidth(def.IgnoreWidth);
        locale.SetStringSort(def.UseStringSort);
      }
      segment = &text;
    }
    segment->SetAscending(def.Ascending);
    segment->SetNullBehaviour(def.NullBehaviour);
  }
  index->SetConstraintName(constraintName);
  if (!IndexFitsPageSize(*index))
    throw EnxSqlProxyException::CreateNoCodeMsg(
        "Failed to add index. The key definition is too wide to fit in the current table page "
        "size");
  // The cursor fills the index itself and takes it back when a key repeats.
  if (const TnxResult code = FTableCursor->AddIndex(*index, primaryKey))
    throw EnxSqlTableProxyException::CreateByCode(code);
  FKeyFieldsKnown = false;
}

bool TnxSqlTableProxy::AddIndexDescriptor(TnxIndexDescriptor& index) {
  if (!FTableCursor) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  if (!IndexFitsPageSize(index)) return false;
  const TnxMainIndicesDescriptor* indices = IndicesOf(*FCursor);
  if (!indices || !indices->GetIndexByName(index.Name()))
    if (const TnxResult code = FTableCursor->AddIndex(index, true))
      throw EnxSqlTableProxyException::CreateByCode(code);
  SetActiveIndex(index.Name());
  return true;
}

void TnxSqlTableProxy::DropIndex(std::string_view name) {
  if (!FTableCursor) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  if (const TnxResult code = FTableCursor->DropIndex(name, -1))
    throw EnxSqlTableProxyException::CreateByCode(code);
  FKeyFieldsKnown = false;
}

// ---------------------------------------------------------- extra indexes

namespace {

inline constexpr std::string_view kRecordRefColumn = "$$REC#";

// An index of the table already serves the columns: it starts with the
// first two of them (the first alone for one column), or it is unique on
// the first column alone.
bool IndexServes(const TnxBaseTableDescriptor& table, std::span<const int32_t> fields) {
  const TnxMainIndicesDescriptor* indices = table.IndicesDescriptor();
  if (!indices || fields.empty()) return false;
  const size_t prefix = std::min<size_t>(2, fields.size());
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    const TnxIndexDescriptor& index = indices->Index(i);
    const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(&index.KeyDescriptor());
    if (!key) continue;
    const auto segment = [&](size_t k) { return key->GetKeyField(int32_t(k)).FieldNumber(); };
    if (size_t(key->GetKeyFieldCount()) >= prefix) {
      bool starts = true;
      for (size_t k = 0; k < prefix && starts; ++k) starts = segment(k) == fields[k];
      if (starts) return true;
    }
    if (index.DuplicatesMode() != nxIndexDuplicates && key->GetKeyFieldCount() == 1 &&
        segment(0) == fields[0])
      return true;
  }
  return false;
}

// The byte size of a whole-number column read as it stands (its order the
// numbers' order), negative for an unsigned one; 0 for any other column.
int32_t WholeNumberSize(const TnxSqlFieldProxy& field) noexcept {
  int32_t size = 0;
  switch (field.RealType()) {
    case nxtByte: size = -1; break;
    case nxtInt8: size = 1; break;
    case nxtWord16: size = -2; break;
    case nxtInt16: size = 2; break;
    case nxtWord32: size = -4; break;
    case nxtInt32: size = 4; break;
    case nxtInt64: size = 8; break;
    default: return 0;
  }
  return field.FieldType() == field.RealType() && field.GetDataLength() == std::abs(size) ? size
                                                                                          : 0;
}

int64_t WholeNumberAt(const uint8_t* data, int32_t size) noexcept {
  switch (size) {
    case -1: return data[0];
    case 1: return int8_t(data[0]);
    case -2: { uint16_t v; std::memcpy(&v, data, 2); return v; }
    case 2: { int16_t v; std::memcpy(&v, data, 2); return v; }
    case -4: { uint32_t v; std::memcpy(&v, data, 4); return v; }
    case 4: { int32_t v; std::memcpy(&v, data, 4); return v; }
    default: { int64_t v; std::memcpy(&v, data, 8); return v; }
  }
}

}  // namespace

TnxSqlTableProxy* TnxSqlTableProxy::FindExtraIndex(std::string_view name) const noexcept {
  for (const auto& [extraName, table] : FExtraIndices)
    if (SameFieldName(extraName, name)) return table.get();
  return nullptr;
}

void TnxSqlTableProxy::FreeExtraIndices() noexcept {
  if (FActiveExtraIndex) FActiveIndexName = nxSqlUnknownIndexName;
  FActiveExtraIndex = nullptr;
  for (auto& entry : FExtraIndices) entry.second->SetOwnerNode(nullptr);
  FExtraIndices.clear();
}

bool TnxSqlTableProxy::FreeStaleExtraIndices(uint64_t run) {
  if (run != 0 && run == FExtraCheckedRun) return false;
  FExtraCheckedRun = run;
  if (FExtraIndices.empty()) return false;
  if (!FExtraForOneRun && FTableCursor) {
    // Without one for a run, every index had its counts.
    uint64_t rollbacks = 0;
    for (const auto& entry : FExtraIndices)
      rollbacks += entry.second->FTableCursor->RootTable().Rollbacks();
    if (FTableCursor->RootTable().ImageChanges() == FExtraBaseChanges &&
        rollbacks == FExtraOwnRollbacks)
      return false;
  }
  FreeExtraIndices();
  return true;
}

bool TnxSqlTableProxy::CreateExtraIndex(const std::string& name,
                                        std::span<const std::string> columns) {
  const TnxMainIndicesDescriptor* indices = FCursor->GetTableDescriptor()->IndicesDescriptor();
  if (FindExtraIndex(name) || (indices && indices->GetIndexByName(name)))
    throw Exception(Format("An index named %s already exists on this table", name));
  if (columns.empty() || columns.size() >= 4) return false;
  std::vector<int32_t> fields;
  for (const std::string& column : columns) {
    TnxSqlFieldProxy* field = FindField(column);
    if (!field) throw Exception("Error in AddIndex list. Unknown column:" + column);
    fields.push_back(field->FieldIndex());
  }
  if (IndexServes(*FCursor->GetTableDescriptor(), fields)) return false;
  // Counted before the scan: a change during it only costs a build later.
  const uint64_t baseChanges = FTableCursor ? FTableCursor->RootTable().ImageChanges() : 0;

  TnxSqlFieldDefList defs;
  for (const int32_t f : fields) {
    TnxSqlFieldProxy& field = GetField(f);
    TnxSqlFieldDef def;
    def.Name = field.GetName();
    def.FieldType = field.FieldType();
    def.Size = field.GetUnits();
    def.Decimals = field.GetDecimals();
    def.Locale = field.GetLocaleDescriptor();
    defs.AddField(std::move(def));
  }
  defs.AddField(kRecordRefColumn, nxtInt64, 8);
  // The index comes with the table (a result table without indexes takes
  // none later); large objects stay out of its key.
  std::vector<int32_t> segments;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!IsOutsideKey(defs.GetFieldDef(int32_t(i)).FieldType)) segments.push_back(int32_t(i));
  std::unique_ptr<TnxSqlTableProxy> extra(
      FDatabaseProxy->CreateSortTable(nullptr, defs, segments, name));
  TnxSqlRecordCopier copier(false, 0);
  for (size_t i = 0; i < fields.size(); ++i)
    copier.AddField(GetField(fields[i]), extra->GetField(int32_t(i)));
  // Rows keyed by one whole number go in in its order (equal ones in the
  // scan's, as their references then rise), a part at a time: the index
  // grows at its end instead of by a search per key.
  struct TSorted {
    int32_t Size = 0;
    size_t Length = 0;
    // While every key of a part is a number its rows are kept as key and
    // reference only, their images made in key order from Blank (the
    // image InitRecordBuffer gives, both columns not null).
    bool Ordered = true;
    std::vector<uint8_t> Blank;
    size_t KeyAt = 0;
    size_t RefAt = 0;
    // The key and the base record of each row, in the scan's order.
    std::vector<std::pair<int64_t, uint64_t>> Keys;
    std::vector<uint8_t> Images;
    // The whole index's keys in order, while it is one part without NULLs.
    size_t Parts = 0;
    bool Probing = true;
    TExtraKeys Probe;
    std::vector<std::pair<int64_t, uint64_t>> Spare;
    // As the copier and the reference's write make it: the key's low bytes
    // are the column's.
    void Image(uint8_t* to, int64_t key, uint64_t refNr) const {
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(to, Blank.data(), Length);
      std::memcpy(to + KeyAt, &key, size_t(std::abs(Size)));
      std::memcpy(to + RefAt, &refNr, sizeof refNr);
    }
    // A NULL came: the part's rows so far as images, in the scan's order.
    void Unorder() {
      Images.resize(Keys.size() * Length);
      for (size_t i = 0; i < Keys.size(); ++i)
        Image(Images.data() + i * Length, Keys[i].first, Keys[i].second);
      Ordered = false;
    }
    // By key, equal keys in the order they came: the order a stable sort
    // gives, by digits of the key's distance from the least one, a pass
    // per digit that varies.
    void SortKeys() {
      constexpr uint32_t kDigitBits = 11;
      constexpr size_t kDigits = size_t(1) << kDigitBits;
      const auto [low, high] = std::minmax_element(
          Keys.begin(), Keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      const uint64_t least = uint64_t(low->first);
      const uint64_t span = uint64_t(high->first) - least;
      Spare.resize(Keys.size());
      std::vector<uint32_t> counts(kDigits);
      for (uint32_t shift = 0; shift < 64 && (span >> shift) != 0; shift += kDigitBits) {
        std::fill(counts.begin(), counts.end(), 0);
        const auto digit = [&](const std::pair<int64_t, uint64_t>& k) {
          return size_t(((uint64_t(k.first) - least) >> shift) & (kDigits - 1));
        };
        for (const auto& k : Keys) ++counts[digit(k)];
        uint32_t at = 0;
        for (uint32_t& c : counts) at += std::exchange(c, at);
        for (const auto& k : Keys) Spare[counts[digit(k)]++] = k;
        Keys.swap(Spare);
      }
    }
    void Flush(TnxSqlTableProxy& extra) {
      const size_t count = Keys.size();
      if (count == 0) return;
      Probing = Probing && Ordered && Parts++ == 0;
      if (!Probing) Probe = {};
      if (Ordered) {
        SortKeys();
        Spare = {};
        // Written whole below: no zeros first.
        std::unique_ptr<uint8_t[]> inOrder(new uint8_t[count * Length]);
        for (size_t i = 0; i < count; ++i)
          Image(inOrder.get() + i * Length, Keys[i].first, Keys[i].second);
        extra.InsertRecordImages(inOrder.get(), count);
        if (Probing) Probe.Entries.swap(Keys);
      } else {
        extra.InsertRecordImages(Images.data(), count);
      }
      Images.clear();
      Keys.clear();
      Ordered = true;
    }
  } sorted;
  static constexpr size_t kSortedPart = size_t(1) << 20;
  // The key read from the base record's column: the copier's bytes when
  // both columns are the same plain whole number.
  TnxSqlFieldProxy* const keyColumn = &GetField(fields[0]);
  if (fields.size() == 1 && !keyColumn->IsCalculated() &&
      WholeNumberSize(*keyColumn) == WholeNumberSize(extra->GetField(0)))
    sorted.Size = WholeNumberSize(extra->GetField(0));
  if (sorted.Size != 0) {
    TnxSqlFieldProxy& key = extra->GetField(0);
    TnxSqlFieldProxy& ref = extra->GetField(int32_t(fields.size()));
    extra->InitRecordBuffer();
    uint8_t* const blank = extra->RecordBuffer();
    extra->FieldsDescriptor().ClearNullFlag(key.FieldIndex(), blank);
    extra->FieldsDescriptor().ClearNullFlag(ref.FieldIndex(), blank);
    sorted.Length = size_t(extra->RecordLength());
    sorted.Blank.assign(blank, blank + sorted.Length);
    sorted.KeyAt = size_t(key.GetDataPointer() - blank);
    sorted.RefAt = size_t(ref.GetDataPointer() - blank);
  }
  struct TState {
    TnxSqlTableProxy* Extra;
    TnxSqlRecordCopier* Copier;
    int32_t RefColumn;
    TSorted* Sorted;
    const TnxSqlFieldProxy* KeyColumn;
  } state{extra.get(), &copier, int32_t(fields.size()), sorted.Size != 0 ? &sorted : nullptr,
          keyColumn};
  // The base table itself is scanned, whichever index is active.
  TnxSqlTableProxy* const active = std::exchange(FActiveExtraIndex, nullptr);
  try {
    TCopyTransaction transaction(*FDatabaseProxy);
    if (state.Sorted) {
      // The base's record count sizes the part's list at once (a hint
      // only: the scan takes what it finds).
      uint32_t expected = 0;
      TnxBaseTransaction* storage = FTableCursor ? FTableCursor->StorageTransaction() : nullptr;
      if (FRecordEngine && storage) {
        try {
          FRecordEngine->GetRecordCount(storage, expected);
        } catch (const EnxBaseException&) {
          expected = 0;
        }
      }
      sorted.Keys.reserve(std::min<size_t>(expected, kSortedPart));
    }
    {
      TnxSqlBatchInsertGuard batch(*extra);
      ScanRecords(&state, false, false, [](TnxSqlTableProxy& base, void* data) {
        auto& s = *static_cast<TState*>(data);
        const int64_t refNr = int64_t(base.GetRecordRef());
        if (s.Sorted && s.Sorted->Ordered) {
          TSorted& sorted = *s.Sorted;
          if (!s.KeyColumn->IsNull()) {
            sorted.Keys.emplace_back(WholeNumberAt(s.KeyColumn->GetDataPointer(), sorted.Size),
                                     uint64_t(refNr));
            if (sorted.Keys.size() == kSortedPart) sorted.Flush(*s.Extra);
            return true;
          }
          // A NULL's place among the numbers is the index's to say.
          sorted.Unorder();
        }
        s.Extra->InitRecordBuffer();
        s.Copier->CopyRecord();
        // The reference column is a plain Int64: its bytes and null flag
        // written as SetValue writes them, without a Variant between.
        TnxSqlFieldProxy& ref = s.Extra->GetField(s.RefColumn);
        std::memcpy(ref.GetDataPointer(), &refNr, sizeof refNr);
        s.Extra->FieldsDescriptor().ClearNullFlag(ref.FieldIndex(), s.Extra->RecordBuffer());
        if (!s.Sorted) {
          s.Extra->InsertRecord(false);
          return true;
        }
        TSorted& sorted = *s.Sorted;
        const uint8_t* record = s.Extra->RecordBuffer();
        sorted.Keys.emplace_back(0, uint64_t(refNr));
        sorted.Images.insert(sorted.Images.end(), record, record + sorted.Length);
        if (sorted.Keys.size() == kSortedPart) sorted.Flush(*s.Extra);
        return true;
      });
      sorted.Flush(*extra);
    }
    transaction.Commit();
  } catch (...) {
    FActiveExtraIndex = active;
    throw;
  }
  FActiveExtraIndex = active;

  extra->SetActiveIndex(name);
  extra->SetOwnerNode(FOwnerNode);
  // Kept where FindKey would take the key from the column's bytes: the
  // same key then, so the same run.
  if (sorted.Size != 0 && sorted.Probing && extra->EqualKeyEngine(1) &&
      extra->KeyFields().size() == 1 && extra->KeyFields()[0] == 0) {
    sorted.Probe.Size = sorted.Size;
    extra->FExtraKeys = std::make_unique<TExtraKeys>(std::move(sorted.Probe));
  }
  // The first of a set takes the table's count; a later one keeps it, as
  // the older rows the set may hold were read at it.
  if (FExtraIndices.empty()) {
    FExtraBaseChanges = baseChanges;
    FExtraOwnRollbacks = 0;
    FExtraForOneRun = false;
  }
  const TnxBaseTransaction* const transaction = FCursor->CurrentTransaction();
  if (!FTableCursor || !extra->FTableCursor || (transaction && transaction->IsSnapshot()))
    FExtraForOneRun = true;
  else
    FExtraOwnRollbacks += extra->FTableCursor->RootTable().Rollbacks();
  FExtraIndices.emplace_back(name, std::move(extra));
  return true;
}

bool TnxSqlTableProxy::StoreExtraKey(const Variant& value, int64_t& key) {
  if (value.IsEmpty() || value.IsNull()) return false;
  // The value stored as FindKey and BuildKey store it, conversions and
  // their errors alike.
  InitRecordBuffer();
  TnxSqlFieldProxy& field = GetField(0);
  field.SetValue(value, 1, false);
  if (field.IsNull()) return false;
  key = WholeNumberAt(field.GetDataPointer(), FExtraKeys->Size);
  return true;
}

void TnxSqlTableProxy::ProbeExtraKey(int64_t key) {
  TExtraKeys& keys = *FExtraKeys;
  const std::vector<std::pair<int64_t, uint64_t>>& k = keys.Entries;
  // Keys asked in rising order (an outer table read in key order) mostly
  // start just after the last run: two compares instead of a search.
  size_t first = keys.End;
  if (!(first < k.size() && k[first].first >= key && (first == 0 || k[first - 1].first < key)))
    first = size_t(std::lower_bound(k.begin(), k.end(), key,
                                    [](const auto& entry, int64_t v) { return entry.first < v; }) -
                   k.begin());
  // The run's end by a compare per entry, each of which the scan reads.
  size_t end = first;
  while (end < k.size() && k[end].first == key) ++end;
  keys.First = first;
  keys.End = end;
  keys.Probed = true;
}

bool TnxSqlTableProxy::ProbeExtraKeys(const Variant& value) {
  int64_t key = 0;
  if (!StoreExtraKey(value, key)) return false;
  ProbeExtraKey(key);
  return true;
}

bool TnxSqlTableProxy::ProbeExtraRange(const Variant& start, const Variant& end) {
  int64_t low = 0, high = 0;
  if (!StoreExtraKey(start, low)) return false;
  if (&end != &start && (!StoreExtraKey(end, high) || high != low)) return false;
  ProbeExtraKey(low);
  return true;
}

bool TnxSqlTableProxy::VisitThroughExtraIndex(uint64_t refNr, void* userData,
                                              TnxSqlScanCallback callback) {
  const TnxResult code = GetRecordByRef(refNr);
  // A record deleted since the index was built is no longer there.
  if (code == DBIERR_KEYORRECDELETED) return true;
  if (code != 0) RaiseTable(code);
  FScanRefNr = refNr;
  struct TClear {
    uint64_t& RefNr;
    ~TClear() { RefNr = 0; }
  } clear{FScanRefNr};
  return callback(*this, userData);
}

void TnxSqlTableProxy::ScanThroughExtraIndex(void* userData, bool backward,
                                             TnxSqlScanCallback callback) {
  TnxSqlTableProxy& extra = *FActiveExtraIndex;
  if (extra.FExtraKeys && extra.FExtraKeys->Probed) {
    // The run as FindKey left it, equal keys in the index's order.
    const TExtraKeys& keys = *extra.FExtraKeys;
    const std::span<const std::pair<int64_t, uint64_t>> run(keys.Entries.data() + keys.First,
                                                            keys.End - keys.First);
    extra.FEof = false;
    for (size_t i = 0; i < run.size(); ++i)
      if (!VisitThroughExtraIndex(run[backward ? run.size() - 1 - i : i].second, userData,
                                  callback))
        break;
    extra.FEof = true;
    return;
  }
  struct TState {
    TnxSqlTableProxy* Base;
    void* UserData;
    TnxSqlScanCallback Callback;
    int32_t RefColumn;
  } state{this, userData, callback, extra.GetFieldCount() - 1};
  extra.ScanRecords(&state, backward, false, [](TnxSqlTableProxy& index, void* data) {
    auto& s = *static_cast<TState*>(data);
    const TnxSqlFieldProxy& column = index.GetField(s.RefColumn);
    uint64_t refNr = 0;
    // The reference as its Int64 column holds it.
    if (column.IsNull()) {
      Variant ref;
      column.GetValue(nullptr, ref);
      refNr = uint64_t(ref.AsInt64());
    } else {
      std::memcpy(&refNr, column.GetDataPointer(), sizeof refNr);
    }
    return s.Base->VisitThroughExtraIndex(refNr, s.UserData, s.Callback);
  });
}

}  // namespace nx
