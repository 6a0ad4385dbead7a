// The system tables themselves and their registry.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "DateTime.h"
#include "IcuCodePages.h"

#include "Classes.h"
#include "nxllUtils.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlCondExp.h"
#include "nxsqlDicTables.h"
#include "nxsqlNodeStream.h"
#include "nxsqlFunctionResolver.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlTriggers.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// The number is stored as unsigned 32 bits. A value that needs more keeps its low 32 bits, so
// 4294967296 would become 0.
Variant DicWordValue(int64_t value) { return Variant::FromLongWord(uint32_t(value)); }
// The limit counts chars of the narrow text. Its default of 128 matches the width of most name
// columns; callers with another width pass their own, such as 256 for descriptions or 260 for
// paths.
Variant DicTextValue(std::string_view text, size_t limit = 128) {
  return Variant(std::string(text.substr(0, limit)));
}
// Indexed by an index's duplicates mode, so the order of the texts must follow the numbering of
// the modes.
const std::string_view kDicDuplicatesModes[] = {"NO", "NO (NULLS IGNORED)", "YES"};
// Indexed by a key segment's null behaviour, in that numbering's order.
const std::string_view kDicNullBehaviours[] = {"NULLS AT TOP", "NULLS AT BOTTOM",
                                               "NULLS AS ASCEND", "FILTER NULLS",
                                               "FILTER NON-NULLS"};

// The locale columns of a table or field, from Column 0 on: LCID, its
// name, storage code page, its name, then the five options.
void DicLocaleValue(TnxLocaleDescriptor* locale, int32_t column, Variant& value) {
  // These four have an answer even without a locale: 0 for the numbers and "<Default>" for the
  // names.
  switch (column) {
    case 0: value = DicWordValue(locale ? locale->GetLocale() : 0); return;
    case 1: value = locale ? Variant(nxLocaleToName(locale->GetLocale()).substr(0, 128)) : DicTextValue("<Default>"); return;
    case 2: value = DicWordValue(locale ? locale->GetStorageCodePage() : 0); return;
    case 3: value = locale ? Variant(nxCodePageToName(locale->GetStorageCodePage()).substr(0, 128)) : DicTextValue("<Default>"); return;
    default: break;
  }
  // Without a locale the options are left as the caller passed them in. Numbers 4 and 5 have no
  // meaning here: #TABLES and #FIELDS have two unrelated columns at that place, which is why the
  // options start at 6.
  if (!locale) return;
  switch (column) {
    case 6: value = Variant(locale->IgnoreKanaType()); return;
    case 7: value = Variant(locale->IgnoreNonSpace()); return;
    case 8: value = Variant(locale->IgnoreSymbols()); return;
    case 9: value = Variant(locale->IgnoreWidth()); return;
    case 10: value = Variant(locale->StringSort()); return;
    default: return;
  }
}

// A system table over a list of rows counted up front.
class TDicListTable : public TnxSqlDicTable {
protected:
  using TnxSqlDicTable::TnxSqlDicTable;
  // Asked again at each move, so it must match the data that ComputeValue indexes with FPos.
  virtual int32_t RowCount() = 0;
  bool MoveFirst() override {
    FPos = 0;
    return FPos < RowCount();
  }
  bool MoveNext() override {
    // Once past the end FPos stays equal to RowCount, and repeated calls keep answering false.
    // With one row, MoveFirst answers true at 0, the next call moves to 1 and answers false, and
    // later calls leave it at 1.
    if (FPos >= RowCount()) return false;
    ++FPos;
    return FPos < RowCount();
  }
  int32_t FPos = 0;
};

// A system table walking the working table list: Count items per table
// (a table whose dictionary is nil gives none unless the family says
// otherwise). FTable counts in the working list; TablePosition is the
// table's place in the full one.
class TDicTableWalker : public TnxSqlDicTable {
protected:
  using TnxSqlDicTable::TnxSqlDicTable;
  // Seek calls this for the current table at every step, not once per table. Several families
  // rebuild their row list inside it and read that list in ComputeValue, so an override must give
  // the same result when called again, and its list must belong to the table it was last asked
  // about.
  virtual int32_t ItemCount(TnxDataDictionary* dictionary) = 0;
  bool MoveFirst() override {
    FTable = 0;
    FItem = 0;
    return Seek();
  }
  bool MoveNext() override {
    // After the last table FTable equals the list size, and further calls stop here without
    // touching FItem.
    if (FTable >= int32_t(WorkingList().size())) return false;
    ++FItem;
    return Seek();
  }
  bool Seek() {
    // Moves to the next existing item, passing over tables that have none. With three tables of 2,
    // 0 and 1 items, the stops as (table, item) are (0,0), (0,1) and (2,0), and then the walk
    // ends.
    while (FTable < int32_t(WorkingList().size())) {
      FDictionary = DictionaryAt(TablePosition());
      if (FItem < ItemCount(FDictionary)) return true;
      ++FTable;
      FItem = 0;
    }
    // Past the end there is no current table, so no dictionary may be left behind.
    FDictionary = nullptr;
    return false;
  }
  // Valid only while FTable is inside the working list, that is, after a move that answered true.
  int32_t TablePosition() const { return WorkingList()[size_t(FTable)]; }
  const std::string& TableName() const { return TableNames()[size_t(TablePosition())]; }
  int32_t FTable = 0;
  int32_t FItem = 0;
  TnxDataDictionary* FDictionary = nullptr;
};

// ------------------------------------------------------------ #META, #DUMMY

constexpr TnxSqlDicColumn kMetaColumns[] = {{"METATABLE_INDEX", nxtWord32, 4},
                                            {"METATABLE_NAME", nxtWideString, 128},
                                            {"METATABLE_DESCRIPTION", nxtWideString, 256}};
// Lists the registry itself, its own entry included. Row numbers are registry positions, so row 0
// is "#META" with the description "This table".
class TnxSqlDicTableMeta : public TDicListTable {
public:
  TnxSqlDicTableMeta(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicListTable(owner, proxy, "#META", kMetaColumns) {}
  int32_t RowCount() override { return int32_t(nxSqlDicTableRegistry().size()); }
  void ComputeValue(int32_t column, Variant& value) override {
    const TnxSqlDicTableEntry& entry = nxSqlDicTableRegistry()[size_t(FPos)];
    if (column == 0) value = DicWordValue(FPos);
    else if (column == 1) value = DicTextValue(entry.Name);
    else value = DicTextValue(entry.Description, 256);
  }
};

constexpr TnxSqlDicColumn kNullColumns[] = {{"#DUMMY", nxtBoolean, 1}};
class TnxSqlDicTableNull : public TDicListTable {
public:
  TnxSqlDicTableNull(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicListTable(owner, proxy, "#DUMMY", kNullColumns) {}
  // A constant single row, independent of any table in the database.
  int32_t RowCount() override { return 1; }
  void ComputeValue(int32_t, Variant& value) override { value = Variant::Null(); }
};

// ------------------------------------------------------------ #TABLES

constexpr TnxSqlDicColumn kTableColumns[] = {
    {"TABLE_INDEX", nxtWord32, 4},         {"TABLE_NAME", nxtWideString, 128},
    {"RECORD_LENGTH", nxtWord32, 4},       {"FILES", nxtWord32, 4},
    {"COLUMNS", nxtWord32, 4},             {"INDICES", nxtWord32, 4},
    {"ENCRYPTION_ENGINE", nxtWideString, 128}, {"STREAM_ENGINE", nxtWideString, 128},
    {"AUTOINC_ENGINE", nxtWideString, 128},    {"RECORD_ENGINE", nxtWideString, 128},
    {"INDEX_ENGINE", nxtWideString, 128},      {"TABLE_DESCRIPTION", nxtWideString, 128},
    {"TABLE_SCHEMA", nxtWideString, 128},      {"TABLE_TYPE", nxtWideString, 20},
    {"IS_INSERTABLE_INTO", nxtWideString, 5},  {"COMMIT_ACTION", nxtWideString, 10},
    {"BLOCK_SIZE", nxtWord32, 4},          {"INITIAL_SIZE", nxtWord32, 4},
    {"GROW_SIZE", nxtWord32, 4},           {"DEFAULT_LOCALE", nxtWord32, 4},
    {"DEFAULT_COLLATION", nxtWideString, 128}, {"DEFAULT_CODEPAGE", nxtWord32, 4},
    {"DEFAULT_CHARACTERSET", nxtWideString, 128}, {"AUTOINC_STARTING_VALUE", nxtWord32, 4},
    {"AUTOINC_INCREMENT_VALUE", nxtWord32, 4}, {"IGNORE_KANA_TYPE", nxtBoolean, 1},
    {"IGNORE_NONSPACE", nxtBoolean, 1},    {"IGNORE_SYMBOLS", nxtBoolean, 1},
    {"IGNORE_WIDTH", nxtBoolean, 1},       {"USE_STRING_SORT", nxtBoolean, 1}};

// Examples: "Orders" is a base table, "#T" and "##T" are local temporary, "###T" is global
// temporary. The bare name "###" counts as local, since the global form needs at least one
// character after the three signs.
std::string_view DicTableType(std::string_view name) {
  if (name.empty() || name[0] != '#') return "BASE TABLE";
  if (name.size() > 3 && name.substr(0, 3) == "###") return "GLOBAL TEMPORARY";
  return "LOCAL TEMPORARY";
}

class TnxSqlDicTableTables : public TDicTableWalker {
public:
  TnxSqlDicTableTables(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#TABLES", kTableColumns) {}
  // A table without a dictionary still gets its row. That is why ComputeValue answers the first
  // two columns before it looks at FDictionary.
  int32_t ItemCount(TnxDataDictionary*) override { return 1; }
  void ComputeValue(int32_t column, Variant& value) override {
    const std::string& name = TableName();
    if (column == 0) { value = DicWordValue(TablePosition()); return; }
    // Passes the name's own length as the limit, so this column does not cut the name at 128 as
    // the other families do.
    if (column == 1) { value = DicTextValue(name, name.size()); return; }
    TnxDataDictionary* d = FDictionary;
    // Without a dictionary the remaining columns keep the value passed in.
    if (!d) return;
    TnxFilesDescriptor& files = d->FilesDescriptor();
    // Description, block size and the two sizes come from the first file; without files those
    // columns stay unset.
    TnxFileDescriptor* file0 = files.FileCount() > 0 ? &files.File(0) : nullptr;
    // The case numbers are positions in kTableColumns. Inserting a column there means renumbering
    // the cases and the offset of 19 in the default branch.
    switch (column) {
      case 2: value = DicWordValue(d->FieldsDescriptor().GetRecordLength()); break;
      case 3: value = DicWordValue(files.FileCount()); break;
      case 4: value = DicWordValue(d->FieldsDescriptor().GetFieldCount()); break;
      case 5: value = DicWordValue(d->IndicesDescriptor() ? d->IndicesDescriptor()->IndexCount() : 0); break;
      case 6: value = DicTextValue(d->EncryptionEngine()); break;
      case 11: if (file0) value = DicTextValue(file0->Description()); break;
      case 12: value = DicTextValue(DatabaseAlias()); break;
      case 13: value = DicTextValue(DicTableType(name)); break;
      case 14: value = DicTextValue("YES"); break;
      case 15: if (!name.empty() && name[0] == '#') value = DicTextValue("PRESERVE"); break;
      case 16: if (file0) value = DicWordValue(file0->GetBlockSizeBytes()); break;
      // The size is counted in blocks and shown in bytes: 16 blocks of 4096 bytes give 65536. The
      // product is formed in 64 bits and only then reduced to the column's 32.
      case 17: if (file0) value = DicWordValue(int64_t(file0->InitialSize()) * file0->GetBlockSizeBytes()); break;
      case 18: if (file0) value = DicWordValue(int64_t(file0->GrowSize()) * file0->GetBlockSizeBytes()); break;
      // A table without a stream descriptor is reported under the default engine's name; the index
      // engine in case 10 is handled the same way.
      case 7: value = DicTextValue(d->StreamDescriptor() ? d->StreamDescriptor()->StreamEngine() : "nx1xDefault"); break;
      case 8: if (d->AutoIncDescriptor()) value = DicTextValue(d->AutoIncDescriptor()->AutoIncEngine()); break;
      case 9: {
        const std::string engine = d->RecordDescriptor() ? d->RecordDescriptor()->RecordEngine() : "nx1xDefault";
        // The default record engine is shown as "Static", whether the descriptor is absent or
        // names that engine itself.
        value = DicTextValue(engine == "nx1xDefault" ? "Static" : engine);
        break;
      }
      case 10: value = DicTextValue(d->IndicesDescriptor() ? d->IndicesDescriptor()->IndicesEngine() : "nx1xDefault"); break;
      case 23:
      case 24:
        // No auto-increment descriptor leaves both columns unset. A plain one shows 1 for start
        // and for step, and only the advanced kind has values of its own.
        if (TnxBaseAutoIncDescriptor* autoInc = d->AutoIncDescriptor()) {
          const auto* adv = dynamic_cast<TnxAdvAutoIncDescriptor*>(autoInc);
          value = Variant::FromLongWord(uint32_t(!adv ? 1 : column == 23 ? adv->InitialValue() : adv->Step()));
        }
        break;
      // Column 19 becomes 0 and column 22 becomes 3, the locale and code page pairs; columns 25 to
      // 29 become 6 to 10, the options. Columns 23 and 24 were handled above.
      default: DicLocaleValue(d->OwnLocaleDescriptor(), column - 19, value); break;
    }
  }
};

// ------------------------------------------------------------ #FIELDS

constexpr TnxSqlDicColumn kFieldColumns[] = {
    {"TABLE_INDEX", nxtWord32, 4},        {"TABLE_NAME", nxtWideString, 128},
    {"FIELD_INDEX", nxtWord32, 4},        {"FIELD_NAME", nxtWideString, 128},
    {"FIELD_TYPE_SQL", nxtWideString, 64}, {"FIELD_TYPE_ZAVAZ", nxtWideString, 64},
    {"FIELD_LENGTH", nxtWord32, 4},       {"FIELD_UNITS", nxtWord32, 4},
    {"FIELD_DECIMALS", nxtWord32, 4},     {"FIELD_OFFSET", nxtWord32, 4},
    {"FIELD_REQUIRED", nxtBoolean, 1},    {"FIELD_DESC", nxtWideString, 128},
    {"FIELD_HASDEFAULT", nxtBoolean, 1},  {"FIELD_LOCALE", nxtWord32, 4},
    {"FIELD_COLLATION", nxtWideString, 128}, {"FIELD_CODEPAGE", nxtWord32, 4},
    {"FIELD_CHARACTERSET", nxtWideString, 128}, {"FIELD_DATABASEALIAS", nxtWideString, 128},
    {"FIELD_DEFAULTVALUE", nxtWideString, 128}, {"IGNORE_KANA_TYPE", nxtBoolean, 1},
    {"IGNORE_NONSPACE", nxtBoolean, 1},   {"IGNORE_SYMBOLS", nxtBoolean, 1},
    {"IGNORE_WIDTH", nxtBoolean, 1},      {"USE_STRING_SORT", nxtBoolean, 1},
    {"LOCALE_DEFINED_AT", nxtWideString, 6}};

// Pads with zeros on the left: 7 gives "07", and 5 with width 3 gives "005". A longer number is
// printed whole, and 16 chars hold any 32-bit int.
std::string DicTwoDigits(int value, int width = 2) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

// Apostrophes inside the text are doubled as SQL literals require, so O'Neil becomes 'O''Neil'.
std::u16string DicQuoted(const std::u16string& text) {
  std::u16string quoted = u"'";
  for (const char16_t c : text) {
    if (c == u'\'') quoted += u'\'';
    quoted += c;
  }
  return quoted + u"'";
}

// A field's default as SQL text; Null without one.
void DicDefaultText(TnxFieldDescriptor& field, Variant& value) {
  TnxDictionaryItem* item = field.DefaultValueDescriptor();
  if (!item) return;
  const TnxFieldType type = field.FieldType();
  // Constants are handled first because their text depends on the field type. The other
  // descriptors below are mostly told apart by their class alone.
  if (auto* constant = dynamic_cast<TnxConstDefaultValueDescriptor*>(item)) {
    Variant v;
    constant->GetValueAsVariant(v);
    // A null or empty constant shows no text, although FIELD_HASDEFAULT is still true, since that
    // column tests only whether a descriptor exists.
    if (v.IsNullOrEmpty()) return;
    switch (type) {
      case nxtBoolean: value = DicTextValue(v.AsBoolean() ? "TRUE" : "FALSE"); return;
      case nxtChar: case nxtWideChar: case nxtShortString: case nxtNullString: case nxtWideString:
        // The text is quoted before it is cut, so the limit of 128 includes the quotes and the
        // doubled apostrophes.
        value = Variant(DicQuoted(v.AsWideString()).substr(0, 128));
        return;
      case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16: case nxtInt32:
      case nxtAutoInc: case nxtRecRev: case nxtInt64:
        // One 64-bit conversion serves all integer types, as it has room for the unsigned 32-bit
        // ones as well as the signed.
        value = DicTextValue(std::to_string(v.AsInt64()));
        return;
      case nxtSingle: case nxtDouble: case nxtExtended: case nxtCurrency: case nxtBCD: case nxtFmtBCD:
        value = DicTextValue(nxSqlDicFloatText(v.AsDouble()));
        return;
      case nxtDate: case nxtTime: case nxtDateTime: {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
        // Both halves are decoded for all three types, and each type then uses the parts it needs.
        // Only TIME carries milliseconds: 9:05:03 and 40 ms gives TIME'09:05:03.040'.
        DecodeDate(v.AsDateTime(), y, mo, d);
        DecodeTime(v.AsDateTime(), h, mi, se, ms);
        const std::string date = DicTwoDigits(y, 4) + "-" + DicTwoDigits(mo) + "-" + DicTwoDigits(d);
        const std::string time = DicTwoDigits(h) + ":" + DicTwoDigits(mi) + ":" + DicTwoDigits(se);
        if (type == nxtDate) value = DicTextValue("DATE'" + date + "'");
        else if (type == nxtTime) value = DicTextValue("TIME'" + time + "." + DicTwoDigits(ms, 3) + "'");
        else value = DicTextValue("TIMESTAMP'" + date + " " + time + "'");
        return;
      }
      case nxtGuid: {
        const TnxDynByteArray& bytes = constant->Value();
        // The copy below takes exactly 16 bytes, so a shorter constant leaves the value unset.
        if (bytes.size() < 16) return;
        uint8_t guid[16];
        std::memcpy(guid, bytes.data(), 16);
        value = DicTextValue("GUID'" + nxGuidBytesToText(guid) + "'");
        return;
      }
      // Types without a literal form of their own are shown as plain text, without quotes.
      default: value = Variant(v.AsWideString().substr(0, 128)); return;
    }
  }
  // One descriptor class stands for three keywords and the field type picks among them; with any
  // other field type the value stays unset.
  if (dynamic_cast<TnxCurrentDateTimeDefaultValueDescriptor*>(item)) {
    if (type == nxtDate) value = DicTextValue("CURRENT_DATE");
    else if (type == nxtTime) value = DicTextValue("CURRENT_TIME");
    else if (type == nxtDateTime) value = DicTextValue("CURRENT_TIMESTAMP");
  } else if (dynamic_cast<TnxAutoGuidDefaultValueDescriptor*>(item)) {
    value = DicTextValue("NEWGUID");
  } else if (dynamic_cast<TnxEmptyDefaultValueDescriptor*>(item)) {
    value = DicTextValue("EMPTY");
  } else if (dynamic_cast<TnxCurrentUserDefaultValueDescriptor*>(item)) {
    value = DicTextValue("CURRENT_USER");
  } else {
    // A descriptor of a class not listed here is still reported, so that it can be told from a
    // field without a default.
    value = DicTextValue("<Unknown>");
  }
}

class TnxSqlDicTableFields : public TDicTableWalker {
public:
  TnxSqlDicTableFields(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#FIELDS", kFieldColumns) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    // Giving 0 for a missing dictionary keeps the walker from stopping on such a table, which lets
    // ComputeValue use FDictionary without a test.
    return d ? d->FieldsDescriptor().GetFieldCount() : 0;
  }
  void ComputeValue(int32_t column, Variant& value) override {
    TnxFieldDescriptor& f = FDictionary->FieldsDescriptor().Field(FItem);
    switch (column) {
      case 0: value = DicWordValue(TablePosition()); break;
      case 1: value = DicTextValue(TableName()); break;
      case 2: value = DicWordValue(FItem); break;
      case 3: value = DicTextValue(f.Name()); break;
      case 4: value = DicTextValue(nxSqlDicSqlTypeName(f.FieldType(), f.fdDecPl())); break;
      // The field type's number is the index into the name table.
      case 5: value = DicTextValue(nxFieldTypeSqlNames[size_t(f.FieldType())].Identifier); break;
      case 6: value = DicWordValue(f.fdLength()); break;
      case 7: value = DicWordValue(f.fdUnits()); break;
      case 8: value = DicWordValue(f.fdDecPl()); break;
      case 9: value = DicWordValue(f.fdOffset()); break;
      case 10: value = Variant(f.fdRequired()); break;
      case 11: value = DicTextValue(f.Description()); break;
      case 12: value = Variant(f.DefaultValueDescriptor() != nullptr); break;
      case 17: value = DicTextValue(DatabaseAlias()); break;
      case 18: DicDefaultText(f, value); break;
      // Tells whether the field has a locale descriptor of its own. "TABLE" is also the answer
      // when neither the field nor the table sets one.
      case 24: value = DicTextValue(f.OwnLocaleDescriptor() ? "COLUMN" : "TABLE"); break;
      // These columns use GetLocaleDescriptor, not the field's own descriptor that the case above
      // tests. Column 13 maps to 0, and columns 19 to 23 map to the options 6 to 10.
      default: DicLocaleValue(f.GetLocaleDescriptor(), column - 13, value); break;
    }
  }
};

// ------------------------------------------------------------ #INDICES

constexpr TnxSqlDicColumn kIndexColumns[] = {
    {"TABLE_INDEX", nxtWord32, 4},          {"TABLE_NAME", nxtWideString, 128},
    {"INDEX_INDEX", nxtWord32, 4},          {"INDEX_NAME", nxtWideString, 128},
    {"INDEX_ALLOWSDUPS", nxtWideString, 20}, {"INDEX_FILENUMBER", nxtWord32, 4},
    {"INDEX_ENGINE", nxtWideString, 128},   {"INDEX_KEYDESCRIPTOR", nxtWideString, 128},
    {"INDEX_DATABASEALIAS", nxtWideString, 128}, {"INDEX_ISDEFAULT", nxtBoolean, 1},
    {"CONSTRAINT_NAME", nxtWideString, 128}};

// Serves both #INDICES and #INDEXES; the two differ only in the name passed in.
class TnxSqlDicTableIndices : public TDicTableWalker {
public:
  TnxSqlDicTableIndices(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name)
      : TDicTableWalker(owner, proxy, name, kIndexColumns) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    // A table without an indices descriptor has no rows, so ComputeValue may dereference the
    // descriptor directly.
    return d && d->IndicesDescriptor() ? d->IndicesDescriptor()->IndexCount() : 0;
  }
  void ComputeValue(int32_t column, Variant& value) override {
    TnxMainIndicesDescriptor& indices = *FDictionary->IndicesDescriptor();
    const TnxIndexDescriptor& index = indices.Index(FItem);
    switch (column) {
      case 0: value = DicWordValue(TablePosition()); break;
      case 1: value = DicTextValue(TableName()); break;
      case 2: value = DicWordValue(FItem); break;
      case 3: value = DicTextValue(index.Name()); break;
      // Modes above 2 are held at the last text, "YES", so that the lookup stays inside the array.
      case 4: value = DicTextValue(kDicDuplicatesModes[std::min<uint8_t>(index.DuplicatesMode(), 2)]); break;
      case 5: value = DicWordValue(index.FileNumber()); break;
      case 6: value = DicTextValue(index.IndexEngine()); break;
      case 7: value = DicTextValue(index.KeyDescriptor().ClassName()); break;
      case 8: value = DicTextValue(DatabaseAlias()); break;
      case 9: value = Variant(indices.DefaultIndex() == FItem); break;
      case 10: value = DicTextValue(index.ConstraintName()); break;
      default: break;
    }
  }
};

// ------------------------------------------------------------ #INDEXFIELDS

constexpr TnxSqlDicColumn kIndexFieldColumns[] = {
    {"TABLE_INDEX", nxtWord32, 4},         {"TABLE_NAME", nxtWideString, 128},
    {"INDEX_INDEX", nxtWord32, 4},         {"INDEX_NAME", nxtWideString, 128},
    {"SEGMENT_INDEX", nxtWord32, 4},       {"SEGMENT_FIELD", nxtWideString, 128},
    {"SEGMENT_ASCENDING", nxtBoolean, 1},  {"SEGMENT_NULLBEHAVIOR", nxtWideString, 24},
    {"SEGMENT_IGNORECASE", nxtBoolean, 1}, {"LOCALE", nxtWord32, 4},
    {"COLLATION", nxtWideString, 128},     {"IGNORE_KANA_TYPE", nxtBoolean, 1},
    {"IGNORE_NONSPACE", nxtBoolean, 1},    {"IGNORE_SYMBOLS", nxtBoolean, 1},
    {"IGNORE_WIDTH", nxtBoolean, 1},       {"USE_STRING_SORT", nxtBoolean, 1},
    {"LOCALE_DEFINED_AT", nxtWideString, 12}};

// Indexes without a composite key have no segments to show.
class TnxSqlDicTableIndexFields : public TDicTableWalker {
public:
  TnxSqlDicTableIndexFields(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#INDEXFIELDS", kIndexFieldColumns) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    // The list is emptied before the early return, so that no segments of the previous table
    // remain.
    FSegments.clear();
    if (!d || !d->IndicesDescriptor()) return 0;
    const TnxMainIndicesDescriptor& indices = *d->IndicesDescriptor();
    // Flattens indexes and their segments into one row list. If index 0 has two segments, index 1
    // has no composite key and index 2 has one segment, the rows are (0,0), (0,1) and (2,0).
    for (int32_t i = 0; i < indices.IndexCount(); ++i)
      if (auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&indices.Index(i).KeyDescriptor()))
        for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) FSegments.push_back({i, k});
    return int32_t(FSegments.size());
  }
  void ComputeValue(int32_t column, Variant& value) override {
    // The listed pair can be trusted for the static_cast below, because only indexes whose key
    // passed the dynamic_cast in ItemCount are in FSegments.
    const auto [indexNumber, segment] = FSegments[size_t(FItem)];
    const TnxIndexDescriptor& index = FDictionary->IndicesDescriptor()->Index(indexNumber);
    TnxKeyFieldDescriptor& key =
        static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor()).GetKeyField(segment);
    // Null for a segment that is not a text key; such a segment reports IgnoreCase as false.
    auto* text = dynamic_cast<TnxTextKeyFieldDescriptor*>(&key);
    TnxLocaleDescriptor* locale = key.GetLocaleDescriptor();
    TnxFieldsDescriptor& fields = FDictionary->FieldsDescriptor();
    switch (column) {
      case 0: value = DicWordValue(TablePosition()); return;
      case 1: value = DicTextValue(TableName()); return;
      case 2: value = DicWordValue(indexNumber); return;
      case 3: value = DicTextValue(index.Name()); return;
      case 4: value = DicWordValue(segment); return;
      case 5:
        // A field number outside the table's fields leaves the name unset instead of reading past
        // the list.
        if (key.FieldNumber() >= 0 && key.FieldNumber() < fields.GetFieldCount())
          value = DicTextValue(fields.Field(key.FieldNumber()).Name());
        return;
      case 6: value = Variant(key.Ascending()); return;
      // Held at 4, the last of the five texts.
      case 7: value = DicTextValue(kDicNullBehaviours[std::min<size_t>(key.NullBehaviour(), 4)]); return;
      case 8: value = Variant(text ? text->IgnoreCase() : false); return;
      // Handled here and not in DicLocaleValue, because a segment without a locale shows nothing,
      // where that function would give 0 or "<Default>".
      case 9: if (locale) value = DicWordValue(locale->GetLocale()); return;
      case 10: if (locale) value = Variant(nxLocaleToName(locale->GetLocale()).substr(0, 128)); return;
      case 16:
        // The segment counts as the source only if the descriptor in use is the very one it owns;
        // a locale from anywhere else reads "OTHER".
        if (locale)
          value = DicTextValue(text && text->OwnLocaleDescriptor() == locale ? "INDEXSEGMENT" : "OTHER");
        return;
      // An offset of 5 brings columns 11 to 15 onto the options 6 to 10.
      default: DicLocaleValue(locale, column - 5, value); return;
    }
  }

private:
  std::vector<std::pair<int32_t, int32_t>> FSegments;
};

// ------------------------------------------------------------ #FILES

constexpr TnxSqlDicColumn kFileColumns[] = {
    {"TABLE_INDEX", nxtWord32, 4}, {"TABLE_NAME", nxtWideString, 128},
    {"FILE_INDEX", nxtWord32, 4},  {"FILE_EXTENSION", nxtWideString, 3},
    {"FILE_BLOCKSIZE", nxtWord32, 4}};

class TnxSqlDicTableFiles : public TDicTableWalker {
public:
  // The engine's table extension is read once here and kept for all rows.
  TnxSqlDicTableFiles(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#FILES", kFileColumns),
        FExtension(proxy.ServerSession().Engine().TableExtension()) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    return d ? d->FilesDescriptor().FileCount() : 0;
  }
  void ComputeValue(int32_t column, Variant& value) override {
    const TnxFileDescriptor& file = FDictionary->FilesDescriptor().File(FItem);
    switch (column) {
      case 0: value = DicWordValue(TablePosition()); break;
      case 1: value = DicTextValue(TableName()); break;
      case 2: value = DicWordValue(FItem); break;
      // File 0 is the main file and shows the engine's table extension. Further files show their
      // own, and both are cut to the 3 characters of the column.
      case 3: value = DicTextValue(FItem == 0 ? FExtension : file.Extension(), 3); break;
      case 4: value = DicWordValue(file.GetBlockSizeBytes()); break;
      default: break;
    }
  }

private:
  std::string FExtension;
};

// ------------------------------------------------------------ constraints

// The referential-integrity descriptors among a table's custom ones.
std::vector<TnxRefIntegrityDescriptor*> DicRefIntegrity(TnxDataDictionary* d) {
  // The pointers returned belong to the dictionary and are good only as long as it is. A nil
  // dictionary gives an empty list.
  std::vector<TnxRefIntegrityDescriptor*> found;
  if (!d) return found;
  TnxCustomDescsDescriptor& customs = d->CustomDescsDescriptor();
  for (int32_t i = 0; i < customs.CustomDescriptorCount(); ++i)
    if (auto* ri = dynamic_cast<TnxRefIntegrityDescriptor*>(&customs.CustomDescriptor(i)))
      found.push_back(ri);
  return found;
}

// The last column is the default branch of ComputeValue, so a column added here needs a case of
// its own there.
constexpr TnxSqlDicColumn kCheckColumns[] = {
    {"CHECK_CONSTRAINT_NAME", nxtWideString, 128},
    {"CHECK_CONSTRAINT_TABLE_NAME", nxtWideString, 128},
    {"CHECK_CONSTRAINT_CHECK_CLAUSE", nxtBlobWideMemo, 0},
    {"CHECK_CONSTRAINT_DATABASEALIAS", nxtWideString, 128}};
class TnxSqlDicTableChecks : public TDicTableWalker {
public:
  TnxSqlDicTableChecks(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#CHECK_CONSTRAINTS", kCheckColumns) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    // Rebuilt at each step of the walk. Only the SQL checks are kept, so FItem counts within
    // FChecks and not within the descriptor's full list of validations.
    FChecks.clear();
    // Field validations of another class, or none, leave the cast null and the table without rows.
    auto* validations = d ? dynamic_cast<TnxFieldValidationsDescriptor*>(
                                d->FieldsDescriptor().ValidationsDescriptor())
                          : nullptr;
    if (validations)
      for (int32_t i = 0; i < validations->ValidationCount(); ++i)
        if (auto* check = dynamic_cast<TnxSqlCheckValidationDescriptor*>(&validations->Validation(i)))
          FChecks.push_back(check);
    return int32_t(FChecks.size());
  }
  void ComputeValue(int32_t column, Variant& value) override {
    const TnxSqlCheckValidationDescriptor& check = *FChecks[size_t(FItem)];
    switch (column) {
      case 0: value = DicTextValue(check.Name()); return;
      case 1: value = DicTextValue(TableName()); return;
      case 2: {
        const std::u16string& text = check.Constraint();
        // Trims the clause at both ends. For two spaces, "A > 0" and a line feed, first is 2 and
        // last is 6, so 5 characters are taken.
        const size_t first = text.find_first_not_of(u" \t\r\n");
        const size_t last = text.find_last_not_of(u" \t\r\n");
        // A clause of blanks alone must be caught here, because substr throws when its start lies
        // past the end.
        value = Variant(first == std::u16string::npos ? std::u16string()
                                                      : text.substr(first, last - first + 1));
        return;
      }
      default: value = DicTextValue(DatabaseAlias()); return;
    }
  }

private:
  std::vector<TnxSqlCheckValidationDescriptor*> FChecks;
};

constexpr TnxSqlDicColumn kReferenceColumns[] = {{"REFERENCING_TABLE", nxtWideString, 128},
                                                 {"REFERENCE_COUNT", nxtInt32, 4},
                                                 {"TABLE_SCHEMA", nxtWideString, 128}};
// One row per referential-integrity descriptor with the number of its references. The foreign key
// tables below list those references one by one.
class TnxSqlDicTableReferences : public TDicTableWalker {
public:
  TnxSqlDicTableReferences(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#REFERENCES", kReferenceColumns) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    FFound = DicRefIntegrity(d);
    return int32_t(FFound.size());
  }
  void ComputeValue(int32_t column, Variant& value) override {
    if (column == 0) value = DicTextValue(TableName());
    else if (column == 1) value = Variant(FFound[size_t(FItem)]->ReferenceCount());
    else value = DicTextValue(DatabaseAlias());
  }

private:
  std::vector<TnxRefIntegrityDescriptor*> FFound;
};

constexpr TnxSqlDicColumn kForeignKeyColumns[] = {
    {"FK_CONSTRAINT_TABLE_NAME", nxtWideString, 128},
    {"FK_CONSTRAINT_NAME", nxtWideString, 128},
    {"FK_CONSTRAINT_REFERENCES_TABLE_NAME", nxtWideString, 128},
    {"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", nxtWideString, 128},
    {"FK_CONSTRAINT_UPDATE_RULE", nxtWideString, 128},
    {"FK_CONSTRAINT_DELETE_RULE", nxtWideString, 128}};

// The first rule of the reference among one kind of action; empty without.
std::string_view DicRule(const TnxReferenceDescriptor& reference, bool modify) {
  // Actions of the other kind are passed over, and the first match wins. With a cascading delete
  // followed by a clearing modify, asking for modify gives "SET NULL" and asking for delete gives
  // "CASCADE".
  for (int32_t i = 0; i < reference.ActionCount(); ++i) {
    TnxBaseActionDescriptor* action = &reference.Action(i);
    if (modify) {
      if (dynamic_cast<TnxCascadeModifyActionDescriptor*>(action)) return "CASCADE";
      if (dynamic_cast<TnxClearModifyActionDescriptor*>(action)) return "SET NULL";
      if (dynamic_cast<TnxSetDefaultModifyActionDescriptor*>(action)) return "SET DEFAULT";
      if (dynamic_cast<TnxBlockModifyActionDescriptor*>(action)) return "RESTRICT";
    } else {
      if (dynamic_cast<TnxCascadeDeleteActionDescriptor*>(action)) return "CASCADE";
      if (dynamic_cast<TnxClearDeleteActionDescriptor*>(action)) return "SET NULL";
      if (dynamic_cast<TnxSetDefaultDeleteActionDescriptor*>(action)) return "SET DEFAULT";
      if (dynamic_cast<TnxBlockDeleteActionDescriptor*>(action)) return "RESTRICT";
    }
  }
  return {};
}

std::string_view DicIndexLabel(const TnxIndexDescriptor& index) {
  // The constraint name is preferred; an index created without one is known by its own name.
  return index.ConstraintName().empty() ? std::string_view(index.Name())
                                        : std::string_view(index.ConstraintName());
}

// One row per reference of a master table that has a rule.
class TnxSqlDicTableForeignKeys : public TDicTableWalker {
public:
  TnxSqlDicTableForeignKeys(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicTableWalker(owner, proxy, "#FOREIGNKEY_CONSTRAINTS", kForeignKeyColumns) {}
  // Kept apart from CollectKeys so that the column tables can count differently and still collect
  // the same keys.
  int32_t ItemCount(TnxDataDictionary* d) override { return CollectKeys(d); }
  void ComputeValue(int32_t column, Variant& value) override {
    KeyValue(*FKeys[size_t(FItem)], column, value);
  }

protected:
  // Lets the derived table pass its own name and column set while sharing the key collection and
  // lookups.
  TnxSqlDicTableForeignKeys(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name,
                            std::span<const TnxSqlDicColumn> columns)
      : TDicTableWalker(owner, proxy, name, columns) {}
  int32_t CollectKeys(TnxDataDictionary* d) {
    // A reference with a rule for modify or for delete is enough to be listed; one with neither is
    // skipped. The pointers lead into the current table's dictionary and are collected anew for
    // each step.
    FKeys.clear();
    for (TnxRefIntegrityDescriptor* ri : DicRefIntegrity(d))
      for (int32_t i = 0; i < ri->ReferenceCount(); ++i)
        if (!DicRule(ri->Reference(i), true).empty() || !DicRule(ri->Reference(i), false).empty())
          FKeys.push_back(&ri->Reference(i));
    return int32_t(FKeys.size());
  }
  static std::string DetailName(const TnxReferenceDescriptor& reference) {
    // Empty when the reference targets something other than a table cursor.
    auto* target = dynamic_cast<TnxTableTargetCursorDescriptor*>(&reference.TargetCursor());
    return target ? target->TableName() : std::string();
  }
  void KeyValue(const TnxReferenceDescriptor& reference, int32_t column, Variant& value) {
    // The reference is stored with the master, the table being walked, while the row is told from
    // the detail's side. Column 0 therefore names the target table and column 2 the walked one.
    auto* target = dynamic_cast<TnxTableTargetCursorDescriptor*>(&reference.TargetCursor());
    const std::string detail = target ? target->TableName() : std::string();
    switch (column) {
      case 0: value = DicTextValue(detail); return;
      case 1:
        // The key's name is that of the detail table's index used by the reference; it stays unset
        // when that index cannot be found.
        if (const TnxIndexDescriptor* index = DetailIndex(reference, detail))
          value = DicTextValue(DicIndexLabel(*index));
        return;
      case 2: value = DicTextValue(TableName()); return;
      case 3:
        if (const TnxIndexDescriptor* index = MasterIndex(reference))
          value = DicTextValue(DicIndexLabel(*index));
        return;
      default: {
        // Column 4 asks for the modify rule and column 5 for the delete rule. A key listed because
        // of one of them leaves the other unset.
        const std::string_view rule = DicRule(reference, column == 4);
        if (!rule.empty()) value = DicTextValue(rule);
        return;
      }
    }
  }

  const TnxIndexDescriptor* DetailIndex(const TnxReferenceDescriptor& reference,
                                        const std::string& detail) {
    if (detail.empty()) return nullptr;
    // The detail is another table, so its indexes come from the database's dictionary cache and
    // not from FDictionary.
    TnxDataDictionary* d = DatabaseProxy()->GetCachedDictionary(detail);
    if (!d || !d->IndicesDescriptor()) return nullptr;
    return d->IndicesDescriptor()->GetIndexByName(reference.TargetIndex());
  }
  // The first unique composite index of the master over exactly the
  // reference's field sources.
  const TnxIndexDescriptor* MasterIndex(const TnxReferenceDescriptor& reference) {
    if (!FDictionary->IndicesDescriptor()) return nullptr;
    const TnxMainIndicesDescriptor& indices = *FDictionary->IndicesDescriptor();
    for (int32_t i = 0; i < indices.IndexCount(); ++i) {
      const TnxIndexDescriptor& index = indices.Index(i);
      auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index.KeyDescriptor());
      // An index that allows duplicates cannot identify a master row. The field count is compared
      // here as well, so that the loop below may use one position for both lists.
      if (index.DuplicatesMode() == nxIndexDuplicates || !key ||
          key->GetKeyFieldCount() != reference.SourceCount())
        continue;
      bool same = true;
      // The order counts: sources on fields 2 and 5 match an index over 2 and 5, but not one over
      // 5 and 2. A source that is not a field never matches.
      for (int32_t k = 0; same && k < key->GetKeyFieldCount(); ++k) {
        auto* source = dynamic_cast<TnxFieldSourceDescriptor*>(&reference.Source(k));
        same = source && source->FieldNumber() == key->GetKeyField(k).FieldNumber();
      }
      if (same) return &index;
    }
    return nullptr;
  }

  // Refilled by CollectKeys for the table the walker stands on.
  std::vector<TnxReferenceDescriptor*> FKeys;
};

// One row per column of each foreign key; keys without columns give none.
class TnxSqlDicTableForeignKeysColumns : public TnxSqlDicTableForeignKeys {
public:
  // The flag picks the column set for the base class before the member FReferencing exists, so the
  // parameter is used there and not the member.
  TnxSqlDicTableForeignKeysColumns(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy,
                                   std::string_view name, bool referencing)
      : TnxSqlDicTableForeignKeys(owner, proxy, name,
                                  referencing ? kReferencingColumns : kReferencedColumns),
        FReferencing(referencing) {}
  int32_t ItemCount(TnxDataDictionary* d) override {
    FRows.clear();
    // Fills FKeys, which the loop then expands into one row per column. A first key over A and B
    // and a second over C give the positions and names (0,A), (1,B) and (0,C).
    CollectKeys(d);
    for (TnxReferenceDescriptor* reference : FKeys) {
      const std::vector<std::string> columns = LoadConstraintColumns(*reference);
      for (size_t i = 0; i < columns.size(); ++i)
        FRows.push_back({reference, int32_t(i), columns[i]});
    }
    return int32_t(FRows.size());
  }
  void ComputeValue(int32_t column, Variant& value) override {
    const TRow& row = FRows[size_t(FItem)];
    // The first two columns mean the same as in #FOREIGNKEY_CONSTRAINTS, so the base class answers
    // them.
    if (column < 2) KeyValue(*row.Reference, column, value);
    else if (column == 2) value = Variant(row.Position);
    else value = DicTextValue(row.Name);
  }

private:
  // The name is copied into the row, so later reads need no second lookup in a dictionary.
  struct TRow {
    TnxReferenceDescriptor* Reference;
    int32_t Position;
    std::string Name;
  };
  std::vector<std::string> LoadConstraintColumns(const TnxReferenceDescriptor& reference) {
    std::vector<std::string> names;
    // The referencing columns are the segments of the detail table's index, with names from the
    // detail's dictionary. The other branch names the master's fields from FDictionary.
    if (FReferencing) {
      const std::string detail = DetailName(reference);
      const TnxIndexDescriptor* index = DetailIndex(reference, detail);
      auto* key = index ? dynamic_cast<TnxCompKeyDescriptor*>(&index->KeyDescriptor()) : nullptr;
      // Without a composite detail index no names are returned, and the key disappears from this
      // table.
      if (!key) return names;
      // The dictionary is known to exist at this point, since DetailIndex found the index through
      // it.
      TnxFieldsDescriptor& fields = DatabaseProxy()->GetCachedDictionary(detail)->FieldsDescriptor();
      for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
        const int32_t number = key->GetKeyField(k).FieldNumber();
        // An invalid field number gives an empty name and not a missing entry, so the positions of
        // the later columns stay right.
        names.push_back(number >= 0 && number < fields.GetFieldCount() ? fields.Field(number).Name()
                                                                       : std::string());
      }
      return names;
    }
    TnxFieldsDescriptor& fields = FDictionary->FieldsDescriptor();
    for (int32_t i = 0; i < reference.SourceCount(); ++i) {
      auto* source = dynamic_cast<TnxFieldSourceDescriptor*>(&reference.Source(i));
      // A source that is not a field gets -1, which fails the range test below and so yields an
      // empty name.
      const int32_t number = source ? source->FieldNumber() : -1;
      names.push_back(number >= 0 && number < fields.GetFieldCount() ? fields.Field(number).Name()
                                                                     : std::string());
    }
    return names;
  }

  static constexpr TnxSqlDicColumn kReferencingColumns[] = {
      {"FK_CONSTRAINT_TABLE_NAME", nxtWideString, 128},
      {"FK_CONSTRAINT_NAME", nxtWideString, 128},
      {"FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX", nxtInt32, 0},
      {"FK_CONSTRAINT_REFERENCING_COLUMNS_NAME", nxtWideString, 128}};
  static constexpr TnxSqlDicColumn kReferencedColumns[] = {
      {"FK_CONSTRAINT_TABLE_NAME", nxtWideString, 128},
      {"FK_CONSTRAINT_NAME", nxtWideString, 128},
      {"FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX", nxtInt32, 0},
      {"FK_CONSTRAINT_REFERENCED_COLUMNS_NAME", nxtWideString, 128}};
  bool FReferencing;
  std::vector<TRow> FRows;
};

// ------------------------------------------------------------ lists

constexpr TnxSqlDicColumn kSchemaColumns[] = {{"SCHEMA_NAME", nxtWideString, 128},
                                              {"SCHEMA_PATH", nxtWideString, 260}};
class TnxSqlDicTableSchemas : public TDicListTable {
public:
  TnxSqlDicTableSchemas(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy)
      : TDicListTable(owner, proxy, "#SCHEMAS", kSchemaColumns) {
    // The aliases are read once, when the table is created, and MoveFirst does not refresh them.
    // An error code gives an empty table and no exception.
    if (proxy.ServerSession().GetAliasNames(FAliases) != 0) FAliases.clear();
  }
  int32_t RowCount() override { return int32_t(FAliases.size()); }
  void ComputeValue(int32_t column, Variant& value) override {
    const TnxAliasDescriptor& alias = FAliases[size_t(FPos)];
    // The path has its own limit of 260, the width of SCHEMA_PATH.
    value = column == 0 ? DicTextValue(alias.Alias) : DicTextValue(alias.Path, 260);
  }

private:
  TnxAliasDescriptorList FAliases;
};

// Locales and code pages: a number and a name per entry of a system list.
class TDicNumberedList : public TDicListTable {
public:
  TDicNumberedList(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name,
                   std::span<const TnxSqlDicColumn> columns, const TStringList& list)
      : TDicListTable(owner, proxy, name, columns), FList(list) {}
  int32_t RowCount() override { return FList.Count(); }
  void ComputeValue(int32_t column, Variant& value) override {
    // The number comes from nxListItemNumber for the same list position as the name.
    value = column == 0 ? DicWordValue(nxListItemNumber(FList, FPos)) : DicTextValue(FList[FPos]);
  }

private:
  // A reference and not a copy, so the list must outlive the table.
  const TStringList& FList;
};
constexpr TnxSqlDicColumn kCollationColumns[] = {{"COLLATION_ID", nxtWord32, 4},
                                                 {"COLLATION_NAME", nxtWideString, 128}};
constexpr TnxSqlDicColumn kCodePageColumns[] = {{"CODEPAGE_ID", nxtWord32, 4},
                                                {"CODEPAGE_NAME", nxtWideString, 128}};

// ------------------------------------------------------------ routines

// #FUNCTIONS, #PROCEDURES, #VIEWS: the names the routine dictionary lists,
// taken anew by every First; texts read under the dictionary's lock.
class TDicRoutineTable : public TDicListTable {
public:
  TDicRoutineTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name,
                   std::span<const TnxSqlDicColumn> columns, TnxSqlPSMKind kind)
      : TDicListTable(owner, proxy, name, columns), FKind(kind) {}
  int32_t RowCount() override { return int32_t(FNames.size()); }
  bool MoveFirst() override {
    // Cleared before the dictionary is looked up, so that a database without one gives an empty
    // table and not the names of an earlier pass.
    FNames.clear();
    if (TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(*DatabaseProxy())) {
      TnxSqlPSMLock lock(dictionary);
      FNames = dictionary->GetNames(FKind);
    }
    // Must come last, because the base class tests the new row count.
    return TDicListTable::MoveFirst();
  }
  void ComputeValue(int32_t column, Variant& value) override {
    // FNames was copied under a lock that has since been released, so the routine of this row may
    // have been dropped by the time its texts are read.
    const std::string& name = FNames[size_t(FPos)];
    switch (column) {
      case 0: value = DicWordValue(FPos); return;
      case 1: value = DicTextValue(name); return;
      // Only #VIEWS reaches this case directly, and #TRIGGERS forwards to it; #FUNCTIONS and
      // #PROCEDURES end at column 3.
      case 4: value = DicTextValue(DatabaseAlias()); return;
      default: break;
    }
    std::u16string description, source;
    bool found = false;
    if (TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(*DatabaseProxy())) {
      TnxSqlPSMLock lock(dictionary);
      found = dictionary->GetInfo(FKind, name, description, source);
    }
    // For a routine that is gone the description is an empty text, while the source is left unset.
    if (column == 2) value = Variant(description.substr(0, 128));
    else if (found) value = Variant(source);
  }

protected:
  const std::string& RowName() const { return FNames[size_t(FPos)]; }

private:
  TnxSqlPSMKind FKind;
  std::vector<std::string> FNames;
};
// #TRIGGERS: a row per stored trigger, its details from the trigger's
// stored tree, loaded once per row.
class TDicTriggerTable : public TDicRoutineTable {
public:
  TDicTriggerTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name,
                   std::span<const TnxSqlDicColumn> columns)
      : TDicRoutineTable(owner, proxy, name, columns, TnxSqlPSMKind::Trigger) {}
  bool MoveFirst() override {
    // The names are about to be read again and a position may then mean another trigger, so the
    // tree held for the old position has to go.
    FTrigger.reset();
    FTriggerPos = -1;
    return TDicRoutineTable::MoveFirst();
  }
  void ComputeValue(int32_t column, Variant& value) override {
    const std::string& name = RowName();
    // These columns are answered without loading the trigger's stored tree.
    switch (column) {
      case 0:
      case 1:
      case 4: TDicRoutineTable::ComputeValue(column, value); return;
      case 12: value = DicTextValue("ROW"); return;
      case 2:
      case 3:
      case 5: {
        std::u16string description, source;
        std::string target;
        bool found = false;
        if (TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(*DatabaseProxy())) {
          TnxSqlPSMLock lock(dictionary);
          // The extra argument also fetches the trigger's target, which the routine table does not
          // ask for.
          found = dictionary->GetInfo(TnxSqlPSMKind::Trigger, name, description, source, &target);
        }
        if (column == 2) value = DicTextValue(target);
        else if (column == 3) value = Variant(description.substr(0, 128));
        else if (found) value = Variant(source);
        return;
      }
      default: break;
    }
    // From column 6 on the parsed tree is needed. It may be null, so each case below tests it.
    const TnxSqlCREATETRIGGER* trigger = Trigger(name);
    // Removes the spaces at both ends of generated SQL text; other white space is kept.
    const auto trimmed = [](std::u16string text) {
      while (!text.empty() && text.front() == u' ') text.erase(0, 1);
      while (!text.empty() && text.back() == u' ') text.pop_back();
      return Variant(std::move(text));
    };
    switch (column) {
      case 6:
        if (trigger && trigger->WhenCondition())
          value = trimmed(trigger->WhenCondition()->GetSqlText());
        return;
      case 7:
        if (trigger && trigger->UpdateColumns())
          value = trimmed(trigger->UpdateColumns()->GetSqlText());
        return;
      case 8:
        // Any timing other than "after" reads as BEFORE, and a missing trigger gives an empty
        // text.
        value = DicTextValue(!trigger ? "" : trigger->Timing == nxSqlTriggerAfter ? "AFTER" : "BEFORE");
        return;
      case 9: {
        // Events is a set of bits, so one trigger may list several. Each word brings its own
        // trailing space: insert with delete gives "INSERT DELETE ".
        std::string events;
        if (trigger && (trigger->Events & nxSqlTriggerInsert)) events += "INSERT ";
        if (trigger && (trigger->Events & nxSqlTriggerUpdate)) events += "UPDATE ";
        if (trigger && (trigger->Events & nxSqlTriggerDelete)) events += "DELETE ";
        value = DicTextValue(events);
        return;
      }
      case 10: value = DicTextValue(trigger ? trigger->NewName.Get() : ""); return;
      case 11: value = DicTextValue(trigger ? trigger->OldName.Get() : ""); return;
      default: return;
    }
  }

private:
  // The row's trigger tree; nil when the trigger went meanwhile.
  const TnxSqlCREATETRIGGER* Trigger(const std::string& name) {
    // All columns of a row share one load. A failed load is remembered too, as a null tree for
    // this position.
    if (FTriggerPos == FPos) return FTrigger.get();
    FTrigger.reset();
    // Set before loading, so that a missing trigger is not searched for again by the row's other
    // columns.
    FTriggerPos = FPos;
    TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(*DatabaseProxy());
    if (!dictionary) return nullptr;
    // The test for existence and the load run under one lock, which stays held until the tree has
    // been read.
    TnxSqlPSMLock lock(dictionary);
    if (!dictionary->TriggerExists(name)) return nullptr;
    std::unique_ptr<TnxMemoryStream> stream = dictionary->Load(TnxSqlPSMKind::Trigger, name);
    TnxSqlPSMReader reader(*stream);
    FTrigger = reader.ReadNodeOf<TnxSqlCREATETRIGGER>(nullptr);
    // The reader works on the stream, so the stream is handed back only after the whole node has
    // been built.
    dictionary->FreeStream(TnxSqlPSMKind::Trigger, std::move(stream));
    return FTrigger.get();
  }

  std::unique_ptr<TnxSqlCREATETRIGGER> FTrigger;
  int32_t FTriggerPos = -1;
};

// #PROCEDURE_ARGUMENTS and #FUNCTION_ARGUMENTS: a row per parameter of
// each routine of the kind, a function's result row (argument -1) first.
// One routine's node is held at a time, loaded through the database's
// resolver hub.
class TDicArgumentTable : public TnxSqlDicTable {
public:
  TDicArgumentTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy, std::string_view name,
                    std::span<const TnxSqlDicColumn> columns, TnxSqlPSMKind kind)
      : TnxSqlDicTable(owner, proxy, name, columns), FKind(kind) {}

  void ComputeValue(int32_t column, Variant& value) override {
    // Past the last row every column stays Null.
    if (!FRoutine) return;
    switch (column) {
      // Numbers are positions in the full name list, so skipped procedures leave gaps. If the
      // first procedure has no parameters and the second has two, the rows are (1,0) and (1,1).
      case 0: value = DicWordValue(FRoutinePos); return;
      case 1: value = DicTextValue(FNames[size_t(FRoutinePos)]); return;
      default: break;
    }
    // Only a function's result row has a negative argument; from here on FArgument is a valid
    // parameter index.
    if (FArgument < 0) {
      ResultValue(column, value);
      return;
    }
    const TnxSqlParmDef& param = *Param(FArgument);
    switch (column) {
      case 2: value = DicWordValue(FArgument); return;
      case 3: value = DicTextValue(param.Name); return;
      case 4: value = DicTextValue(nxSqlDicSqlTypeName(param.FieldType, param.Decimals)); return;
      case 5: {
        static constexpr std::string_view kModes[] = {"IN", "OUT", "INOUT"};
        // A mode beyond the three known ones leaves the column unset.
        if (param.Mode < std::size(kModes)) value = DicTextValue(kModes[param.Mode]);
        return;
      }
      case 6: value = DicWordValue(param.Size); return;
      case 7: value = DicWordValue(param.Decimals); return;
      default: return;
    }
  }

protected:
  bool MoveFirst() override {
    FNames.clear();
    if (TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(*DatabaseProxy())) {
      TnxSqlPSMLock lock(dictionary);
      FNames = dictionary->GetNames(FKind);
    }
    // LoadNextRoutine advances before it loads, so starting at -1 makes it begin with name 0.
    FRoutinePos = -1;
    return LoadNextRoutine();
  }
  bool MoveNext() override {
    // No routine held means the walk is over, or has not begun, and the answer stays false.
    if (!FRoutine) return false;
    // For a function with two parameters FArgument runs through -1, 0 and 1; at 2 the next routine
    // is loaded.
    if (++FArgument < ParamCount()) return true;
    return LoadNextRoutine();
  }

private:
  bool IsFunctionTable() const { return FKind == TnxSqlPSMKind::Function; }
  int32_t ParamCount() const {
    return IsFunctionTable() ? int32_t(Function().Params.size()) : Procedure().GetParamCount();
  }
  const TnxSqlParmDef* Param(int32_t index) const {
    return IsFunctionTable() ? Function().GetParam(index) : Procedure().GetParam(index);
  }
  // The unchecked casts here and in Procedure rest on LoadRoutine, which returns a node of the
  // kind this table lists.
  TnxSqlCREATEFUNC& Function() const { return static_cast<TnxSqlCREATEFUNC&>(*FRoutine); }
  const TnxSqlCREATEPROC& Procedure() const {
    return static_cast<const TnxSqlCREATEPROC&>(*FRoutine);
  }

  // Frees the held routine and loads the next one with a row: a function
  // always, a procedure when it has parameters.
  bool LoadNextRoutine() {
    // Frees the old node before the next is loaded. When no further routine is found FRoutine
    // stays null, which MoveNext and ComputeValue take as the end.
    FRoutine.reset();
    while (++FRoutinePos < int32_t(FNames.size())) {
      FRoutine = LoadRoutine(FNames[size_t(FRoutinePos)]);
      FArgument = IsFunctionTable() ? -1 : 0;
      // For a function -1 is below any count, so even one without parameters gets its result row.
      // A procedure starts at 0, which fails when it has none.
      if (FArgument < ParamCount()) return true;
      FRoutine.reset();
    }
    return false;
  }
  // The hub looks for a procedure first: a function whose name a
  // procedure also holds is read from its own row instead.
  std::unique_ptr<TnxSqlRootNode> LoadRoutine(const std::string& name) {
    TnxSqlDatabaseProxy& proxy = *DatabaseProxy();
    std::unique_ptr<TnxSqlRootNode> node =
        proxy.DatabaseHub() ? proxy.DatabaseHub()->LoadRoutine(proxy, AnsiToWide(name, 0), false)
                            : nxSqlLoadRoutine(proxy, name, false);
    // The node's class is tested, because the name alone does not tell a function from a
    // procedure.
    const bool expected = IsFunctionTable() ? dynamic_cast<TnxSqlCREATEFUNC*>(node.get()) != nullptr
                                            : dynamic_cast<TnxSqlCREATEPROC*>(node.get()) != nullptr;
    if (expected) return node;
    TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(proxy);
    // Reading by kind and name under the dictionary's lock bypasses the hub and so reaches the
    // routine of the wanted kind.
    TnxSqlPSMLock lock(dictionary);
    if (IsFunctionTable()) return dictionary->ReadRoutine<TnxSqlCREATEFUNC>(FKind, name);
    return dictionary->ReadRoutine<TnxSqlCREATEPROC>(FKind, name);
  }

  // The function's result row.
  void ResultValue(int32_t column, Variant& value) {
    TnxSqlCREATEFUNC& function = Function();
    // Index and name, columns 2 and 3, are left unset for the result, so this row is recognised by
    // the kind "RESULT".
    switch (column) {
      case 4:
        // Tested before ResultKind, so a function that returns a table shows "<TABLE>" whatever
        // its result kind says.
        if (function.ReturnsTable()) value = DicTextValue("<TABLE>");
        else if (function.ResultKind == nxSqlResultDeclared)
          value = DicTextValue(nxSqlDicSqlTypeName(function.ResultType, function.ResultDecimals));
        else if (function.ResultKind == nxSqlResultOfArgument0)
          value = DicTextValue("<as first argument>");
        else if (function.ResultKind == nxSqlResultOfArgument1)
          value = DicTextValue("<as second argument>");
        else if (function.ResultKind == 6)  // a table
          value = DicTextValue("<TABLE>");
        else value = DicTextValue("<Unknown>");
        return;
      case 5: value = DicTextValue("RESULT"); return;
      case 6: value = DicWordValue(function.ResultSize()); return;
      case 7: value = DicWordValue(function.ResultDecimals); return;
      default: return;
    }
  }

  TnxSqlPSMKind FKind;
  std::vector<std::string> FNames;
  int32_t FRoutinePos = -1;
  int32_t FArgument = 0;
  std::unique_ptr<TnxSqlRootNode> FRoutine;
};

// The positions here are the case numbers in TDicTriggerTable::ComputeValue. The first two and the
// fifth are answered by TDicRoutineTable, so index, name and alias must keep those places.
constexpr TnxSqlDicColumn kTriggerColumns[] = {
    {"TRIGGER_INDEX", nxtWord32, 4},
    {"TRIGGER_NAME", nxtWideString, 128},
    {"TRIGGER_TARGET", nxtWideString, 128},
    {"TRIGGER_DESCRIPTION", nxtWideString, 128},
    {"TRIGGER_DATABASEALIAS", nxtWideString, 128},
    {"TRIGGER_SOURCE", nxtBlobWideMemo, 0},
    {"TRIGGER_CONDITION", nxtWideString, 0},
    {"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", nxtWideString, 0},
    {"TRIGGER_TIMING", nxtWideString, 128},
    {"TRIGGER_EVENTS", nxtWideString, 128},
    {"TRIGGER_NEW_REF", nxtWideString, 128},
    {"TRIGGER_OLD_REF", nxtWideString, 128},
    {"TRIGGER_FOR_EACH", nxtWideString, 128}};

constexpr TnxSqlDicColumn kFunctionColumns[] = {
    {"FUNCTION_INDEX", nxtWord32, 4}, {"FUNCTION_NAME", nxtWideString, 128},
    {"FUNCTION_DESCRIPTION", nxtWideString, 128}, {"FUNCTION_SOURCE", nxtBlobWideMemo, 0}};
constexpr TnxSqlDicColumn kProcedureColumns[] = {
    {"PROCEDURE_INDEX", nxtWord32, 4}, {"PROCEDURE_NAME", nxtWideString, 128},
    {"PROCEDURE_DESCRIPTION", nxtWideString, 128}, {"PROCEDURE_SOURCE", nxtBlobWideMemo, 0}};
// Has the same layout as kFunctionArgumentColumns, which is what allows one class to serve both
// tables. A change to one must be made to the other.
constexpr TnxSqlDicColumn kProcedureArgumentColumns[] = {
    {"PROCEDURE_INDEX", nxtWord32, 4},           {"PROCEDURE_NAME", nxtWideString, 128},
    {"PROCEDURE_ARGUMENT_INDEX", nxtWord32, 4},  {"PROCEDURE_ARGUMENT_NAME", nxtWideString, 128},
    {"PROCEDURE_ARGUMENT_TYPE", nxtWideString, 128}, {"PROCEDURE_ARGUMENT_KIND", nxtWideString, 128},
    {"PROCEDURE_ARGUMENT_UNITS", nxtWord32, 4},  {"PROCEDURE_ARGUMENT_DECIMALS", nxtWord32, 4}};
constexpr TnxSqlDicColumn kFunctionArgumentColumns[] = {
    {"FUNCTION_INDEX", nxtWord32, 4},           {"FUNCTION_NAME", nxtWideString, 128},
    {"FUNCTION_ARGUMENT_INDEX", nxtWord32, 4},  {"FUNCTION_ARGUMENT_NAME", nxtWideString, 128},
    {"FUNCTION_ARGUMENT_TYPE", nxtWideString, 128}, {"FUNCTION_ARGUMENT_KIND", nxtWideString, 128},
    {"FUNCTION_ARGUMENT_UNITS", nxtWord32, 4},  {"FUNCTION_ARGUMENT_DECIMALS", nxtWord32, 4}};
// The schema must stay at position 4, where TDicRoutineTable answers with the database alias.
constexpr TnxSqlDicColumn kViewColumns[] = {
    {"VIEW_INDEX", nxtWord32, 4}, {"VIEW_NAME", nxtWideString, 128},
    {"VIEW_DESCRIPTION", nxtWideString, 128}, {"VIEW_SOURCE", nxtBlobWideMemo, 0},
    {"TABLE_SCHEMA", nxtWideString, 128}};

// ------------------------------------------------------------ registry

template <class T>
TnxSqlDicTable* DicMake(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  // Fits classes whose constructor needs just the owner and the proxy. Those that also take a
  // name, a column set or a kind have their own makers below. The new table is returned as a plain
  // pointer, for the caller to own.
  return new T(owner, proxy);
}
TnxSqlDicTable* DicMakeIndices(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TnxSqlDicTableIndices(owner, proxy, "#INDICES");
}
TnxSqlDicTable* DicMakeIndexes(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TnxSqlDicTableIndices(owner, proxy, "#INDEXES");
}
TnxSqlDicTable* DicMakeCollations(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  // The table keeps a reference to the system list and does not copy it.
  return new TDicNumberedList(owner, proxy, "#COLLATIONS", kCollationColumns, nxGetLocaleList());
}
TnxSqlDicTable* DicMakeCodePages(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TDicNumberedList(owner, proxy, "#CODEPAGES", kCodePageColumns, nxGetCodePageList());
}
TnxSqlDicTable* DicMakeFunctions(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TDicRoutineTable(owner, proxy, "#FUNCTIONS", kFunctionColumns, TnxSqlPSMKind::Function);
}
TnxSqlDicTable* DicMakeProcedures(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TDicRoutineTable(owner, proxy, "#PROCEDURES", kProcedureColumns, TnxSqlPSMKind::Procedure);
}
TnxSqlDicTable* DicMakeTriggers(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  // No kind is passed, as the trigger table sets it itself.
  return new TDicTriggerTable(owner, proxy, "#TRIGGERS", kTriggerColumns);
}
TnxSqlDicTable* DicMakeViews(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TDicRoutineTable(owner, proxy, "#VIEWS", kViewColumns, TnxSqlPSMKind::View);
}

TnxSqlDicTable* DicMakeProcedureArgs(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TDicArgumentTable(owner, proxy, "#PROCEDURE_ARGUMENTS", kProcedureArgumentColumns,
                               TnxSqlPSMKind::Procedure);
}
TnxSqlDicTable* DicMakeFunctionArgs(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TDicArgumentTable(owner, proxy, "#FUNCTION_ARGUMENTS", kFunctionArgumentColumns,
                               TnxSqlPSMKind::Function);
}

TnxSqlDicTable* DicMakeReferencing(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  // The flag selects the detail table's columns; false in the next maker selects the master's.
  return new TnxSqlDicTableForeignKeysColumns(
      owner, proxy, "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", true);
}
TnxSqlDicTable* DicMakeReferenced(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy) {
  return new TnxSqlDicTableForeignKeysColumns(
      owner, proxy, "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", false);
}

// The order is visible to users: #META lists the entries in this sequence and numbers them by
// position, so a new entry in the middle shifts the numbers after it.
constexpr TnxSqlDicTableEntry kDicRegistry[] = {
    {"#META", "This table", &DicMake<TnxSqlDicTableMeta>},
    {"#TABLES", "Base tables", &DicMake<TnxSqlDicTableTables>},
    {"#FIELDS", "Fields", &DicMake<TnxSqlDicTableFields>},
    {"#INDICES", "Indices", &DicMakeIndices},
    {"#INDEXES", "Indexes", &DicMakeIndexes},
    {"#INDEXFIELDS", "Index segments", &DicMake<TnxSqlDicTableIndexFields>},
    {"#FILES", "Physical files", &DicMake<TnxSqlDicTableFiles>},
    {"#DUMMY", "Virtual test table with NULL as only row/column", &DicMake<TnxSqlDicTableNull>},
    {"#FUNCTIONS", "User-defined functions", &DicMakeFunctions},
    {"#PROCEDURES", "Stored procedures", &DicMakeProcedures},
    {"#PROCEDURE_ARGUMENTS", "Stored procedure arguments", &DicMakeProcedureArgs},
    {"#TRIGGERS", "Triggers", &DicMakeTriggers},
    {"#VIEWS", "Views", &DicMakeViews},
    {"#COLLATIONS", "Supported collations", &DicMakeCollations},
    {"#CODEPAGES", "Supported code pages", &DicMakeCodePages},
    {"#CHECK_CONSTRAINTS", "Check constraints", &DicMake<TnxSqlDicTableChecks>},
    {"#REFERENCES", "Referential constraints", &DicMake<TnxSqlDicTableReferences>},
    {"#FUNCTION_ARGUMENTS", "Stored function arguments", &DicMakeFunctionArgs},
    {"#SCHEMAS", "Known database aliases", &DicMake<TnxSqlDicTableSchemas>},
    {"#FOREIGNKEY_CONSTRAINTS", "Foreign Key Constraints", &DicMake<TnxSqlDicTableForeignKeys>},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
     "Foreign Key Constraints Referencing Columns", &DicMakeReferencing},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", "Foreign Key Constraints Referenced Columns",
     &DicMakeReferenced},
};
// Fails the build when an entry is added or removed without changing this count as well.
static_assert(std::size(kDicRegistry) == 22);

}  // namespace

// The span refers to a constant array of static lifetime, so callers may keep it.
std::span<const TnxSqlDicTableEntry> nxSqlDicTableRegistry() noexcept { return kDicRegistry; }

TnxSqlTableProxy* nxSqlMakeSystemTable(TnxSqlNode* owner, TnxSqlDatabaseProxy& proxy,
                                       std::string_view upperName) {
  // The comparison is exact and the names here are in capitals, so the caller must pass the name
  // in upper case: "#tables" would find nothing. An unknown name gives nullptr and not an error.
  for (const TnxSqlDicTableEntry& entry : kDicRegistry)
    if (entry.Name == upperName) return entry.Create ? entry.Create(owner, proxy) : nullptr;
  return nullptr;
}

// Registers the lookup above as the maker of system tables; nxSqlRemoveSystemTables passes the
// same function to take it out again.
void nxSqlInstallSystemTables() { nxSqlInstallSystemTableMaker(&nxSqlMakeSystemTable); }
void nxSqlRemoveSystemTables() noexcept { nxSqlRemoveSystemTableMaker(&nxSqlMakeSystemTable); }

}  // namespace nx
