/*
 * Collects column definitions and turns them into temporary server tables. The list keeps the
 * definitions in the order they were added, next to a sorted name list that serves lookups and
 * refuses duplicates. Both table makers build a dictionary from the definitions, have it checked
 * and open a temporary cursor on it; the sort table also gets a composite key and honours required
 * columns. The key segment type decodes comparison flags and grades how special a segment's
 * comparison is.
 */
#include "nxsqlFieldDefList.h"

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlProxies.h"
#include "nxsqlTableProxy.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

bool nxSqlIsLargeObjectType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

void nxSqlRaiseLargeObjectOrdering(std::string_view columnName) {
  throw EnxSqlTableProxyException::CreateNoCodeFmt(
      "Columns of large object type are not allowed in contexts where ordering is required: %s.",
      std::string(columnName));
}

// ------------------------------------------------------------ definitions

TnxSqlFieldDefList::TnxSqlFieldDefList() {
  // Names differing only in case count as the same, and a second one raises. Because this list is
  // sorted, an index into it is not a column number; the column order is that of FDefs.
  FNames.SetCaseSensitive(false);
  FNames.SetSorted(true);
  FNames.SetDuplicates(dupError);
}

TnxSqlFieldDefList::~TnxSqlFieldDefList() = default;

bool TnxSqlFieldDefList::HasField(std::string_view name) const {
  int32_t index = 0;
  return FNames.Find(name, index);
}

TnxSqlFieldDef& TnxSqlFieldDefList::AddField(TnxSqlFieldDef def) {
  // A string column without a size gets 255, while one given as 40 keeps 40. Other types keep a
  // size of 0.
  if (def.Size == 0 &&
      (def.FieldType == nxtShortString || def.FieldType == nxtNullString ||
       def.FieldType == nxtWideString))
    def.Size = 255;
  // The name goes in first: a duplicate raises here, before FDefs grows, so both lists keep the
  // same columns. It also has to be read before def is moved from.
  FNames.Add(def.Name);
  FDefs.push_back(std::make_unique<TnxSqlFieldDef>(std::move(def)));
  return *FDefs.back();
}

TnxSqlFieldDef& TnxSqlFieldDefList::AddField(std::string_view name, TnxFieldType type,
                                             int32_t size, int32_t decimals) {
  TnxSqlFieldDef def;
  def.Name = name;
  def.FieldType = type;
  def.Size = size;
  def.Decimals = decimals;
  return AddField(std::move(def));
}

TnxSqlFieldDef& TnxSqlFieldDefList::AddFieldEx(TnxSqlFieldDef def, bool extra) {
  def.Extra = extra;
  return AddField(std::move(def));
}

void TnxSqlFieldDefList::SetRequired(std::string_view name) {
  // The search walks FDefs because a position found in the sorted FNames would point at the wrong
  // definition. An unknown name raises instead of being ignored.
  for (const auto& def : FDefs)
    if (SameFieldName(def->Name, name)) {
      def->Required = true;
      return;
    }
  throw Exception(Format("Column not found:\"%s\"", std::string(name)));
}

// ------------------------------------------------------------ key segments

TnxIndexFieldDef::TnxIndexFieldDef(int32_t fieldNumber, bool ascending, bool ignoreCase,
                                   bool ignoreKanaType, bool ignoreNonSpace, bool ignoreSymbols,
                                   bool ignoreWidth, uint32_t localeId, bool useStringSort,
                                   TnxNullBehaviour nullBehaviour)
    : FieldNumber(fieldNumber),
      Ascending(ascending),
      IgnoreCase(ignoreCase),
      IgnoreKanaType(ignoreKanaType),
      IgnoreNonSpace(ignoreNonSpace),
      IgnoreSymbols(ignoreSymbols),
      IgnoreWidth(ignoreWidth),
      LocaleId(localeId),
      UseStringSort(useStringSort),
      NullBehaviour(nullBehaviour) {}

TnxIndexFieldDef TnxIndexFieldDef::CreateFromFlags(int32_t fieldNumber,
                                                   TnxNullBehaviour nullBehaviour,
                                                   uint32_t localeId, bool ignoreCase,
                                                   bool ascending, uint32_t compareFlags) {
  // Case comes from its own parameter and is not read from compareFlags; the flags supply the
  // kana, non-space, symbol, width and string sort settings.
  return TnxIndexFieldDef(fieldNumber, ascending, ignoreCase,
                          (compareFlags & nxNormIgnoreKanaType) != 0,
                          (compareFlags & nxNormIgnoreNonSpace) != 0,
                          (compareFlags & nxNormIgnoreSymbols) != 0,
                          (compareFlags & nxNormIgnoreWidth) != 0, localeId,
                          (compareFlags & nxSortStringSort) != 0, nullBehaviour);
}

int32_t TnxIndexFieldDef::GetKeyFieldKind() const noexcept {
  // Locales 0 and 2048 need no special handling by themselves: with IgnoreCase they give 1,
  // without it 0. Any other locale, or any one of the listed settings, gives 2, and IgnoreCase
  // then makes no difference.
  if ((LocaleId != 0 && LocaleId != 2048) || IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols ||
      IgnoreWidth || UseStringSort)
    return 2;
  return IgnoreCase ? 1 : 0;
}

// ----------------------------------------------------------- table makers

namespace {

std::unique_ptr<TnxServerDataDict> DictionaryFromDefs(const TnxSqlFieldDefList& defs,
                                                      bool copyRequired) {
  auto dictionary = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  bool blobs = false;
  bool autoInc = false;
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TnxSqlFieldDef& def = defs.GetFieldDef(i);
    // Fields are added in list order, so a column's position in the definitions is its field
    // number. Required reaches the dictionary only when copyRequired is set.
    TnxFieldDescriptor& field = fields.AddField(def.Name, "", def.FieldType, def.Size,
                                                def.Decimals, copyRequired && def.Required);
    if (def.Locale) field.CreateLocaleDescriptor().Assign(*def.Locale);
    field.SetHidden(def.Hidden);
    blobs = blobs || nxSqlIsLargeObjectType(def.FieldType);
    autoInc = autoInc || def.FieldType == nxtAutoInc;
  }
  // The BLOB and auto-increment descriptors belong to the whole table, so each is made once after
  // the loop, however many columns call for it.
  if (blobs) dictionary->CreateBlobDescriptor();
  if (autoInc) dictionary->CreateAutoIncDescriptor();
  return dictionary;
}

TnxSqlTableProxy* PrivateTemporaryTable(TnxSqlDatabaseProxy& proxy, TnxSqlNode* owner,
                                        TnxServerDataDict& dictionary) {
  // The check runs before the cursor is made, so a dictionary that fails it creates no table. The
  // caller still owns the dictionary.
  dictionary.CheckValid(true);
  TnxServerTableCursor* cursor =
      TnxServerTableCursor::CreateTemporary(&proxy.ServerDatabase(), 0, dictionary);
  auto* table = new TnxSqlTableProxy(owner, "", "", cursor, &proxy);
  table->SetTemporaryTable(true);
  return table;
}

}  // namespace

TnxSqlTableProxy* TnxSqlDatabaseProxy::CreateTemporaryTable(TnxSqlNode* owner,
                                                            const TnxSqlFieldDefList& defs) {
  // The false drops the Required marks, so a column marked as required in the definitions is not
  // required in this table.
  auto dictionary = DictionaryFromDefs(defs, false);
  dictionary->RemoveIndicesDescriptor();
  return PrivateTemporaryTable(*this, owner, *dictionary);
}

TnxSqlTableProxy* TnxSqlDatabaseProxy::CreateSortTable(TnxSqlNode* owner,
                                                       const TnxSqlFieldDefList& defs,
                                                       std::span<const int32_t> segmentFields,
                                                       std::string_view indexName) {
  auto dictionary = DictionaryFromDefs(defs, true);
  auto& key = static_cast<TnxCompKeyDescriptor&>(
      dictionary->EnsureIndicesDescriptor()
          .AddIndex(indexName, 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  // The order of segmentFields is the order of the key: {2, 0} sorts by field 2 and uses field 0
  // to break ties. The index allows duplicates, so rows with equal keys are all kept.
  for (const int32_t field : segmentFields) key.AddKeyField(field);
  return PrivateTemporaryTable(*this, owner, *dictionary);
}

}  // namespace nx
