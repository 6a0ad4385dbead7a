// Column definitions from which the SQL layer makes its tables, and the
// key segments of the indexes it adds. The database proxy's table makers
// (nxsqlDatabaseProxy.h) turn a definition list into a data dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdTypes.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlNode;

// DEFAULT kinds of a column definition.
enum : int32_t {
  nxSqlDefaultNone = 0,
  nxSqlDefaultConstant = 1,
  nxSqlDefaultEmpty = 2,
  nxSqlDefaultCurrentDate = 3,
  nxSqlDefaultCurrentTime = 4,
  nxSqlDefaultCurrentTimestamp = 5,
  nxSqlDefaultAutoGuid = 6,
  nxSqlDefaultCurrentUser = 7,
};

struct TnxSqlFieldDef {
  std::string Name;
  std::string Description;
  TnxFieldType FieldType = nxtInt32;
  int32_t Size = 0;
  int32_t Decimals = 0;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
  bool Required = false;
  int32_t DefaultKind = nxSqlDefaultNone;
  Variant DefaultValue;
  bool Hidden = false;
  // Not owned: the column's or the statement's.
  const TnxLocaleDescriptor* Locale = nullptr;
  bool Extra = false;
  // Not owned: kept for the statements that evaluate it.
  TnxSqlNode* DefaultExpression = nullptr;
};

class TnxSqlFieldDefList : public TnxObject {
public:
  TnxSqlFieldDefList();
  ~TnxSqlFieldDefList() override;

  int32_t GetCount() const noexcept { return int32_t(FDefs.size()); }
  // Out of range raises the list's bound error.
  TnxSqlFieldDef& GetFieldDef(int32_t index) const { return *FDefs.at(size_t(index)); }
  bool HasField(std::string_view name) const;
  // A repeated name (ignoring case) raises the name index's duplicate
  // error. A size of 0 for 8-bit and wide strings becomes 255.
  TnxSqlFieldDef& AddField(TnxSqlFieldDef def);
  TnxSqlFieldDef& AddField(std::string_view name, TnxFieldType type, int32_t size = 0,
                           int32_t decimals = 0);
  TnxSqlFieldDef& AddFieldEx(TnxSqlFieldDef def, bool extra);
  // Room for Count definitions in all, made at once.
  void Reserve(int32_t count);
  // Exception "Column not found:"%s"".
  void SetRequired(std::string_view name);
  // UNION, EXCEPT, INTERSECT: each column takes the type both columns
  // promote to, the larger size and decimals; Exception for types that do
  // not meet. Columns beyond the shorter list are left alone.
  void UnifyWith(const TnxSqlFieldDefList& other);

private:
  std::vector<std::unique_ptr<TnxSqlFieldDef>> FDefs;
  // The names with ASCII letters folded: a result of n columns checks
  // each name in constant time, where a sorted list moved n names per add.
  std::unordered_set<std::string> FNames;
};

// Windows CompareString flags a segment's options come from.
inline constexpr uint32_t nxNormIgnoreNonSpace = 0x2;
inline constexpr uint32_t nxNormIgnoreSymbols = 0x4;
inline constexpr uint32_t nxSortStringSort = 0x1000;
inline constexpr uint32_t nxNormIgnoreKanaType = 0x10000;
inline constexpr uint32_t nxNormIgnoreWidth = 0x20000;

// One key segment of a constraint or CREATE INDEX index.
class TnxIndexFieldDef {
public:
  TnxIndexFieldDef(int32_t fieldNumber, bool ascending, bool ignoreCase, bool ignoreKanaType,
                   bool ignoreNonSpace, bool ignoreSymbols, bool ignoreWidth, uint32_t localeId,
                   bool useStringSort, TnxNullBehaviour nullBehaviour);
  static TnxIndexFieldDef CreateFromFlags(int32_t fieldNumber, TnxNullBehaviour nullBehaviour,
                                          uint32_t localeId, bool ignoreCase, bool ascending,
                                          uint32_t compareFlags);
  // 2: a text key with its own locale; 1: a text key; 0: a plain key field.
  int32_t GetKeyFieldKind() const noexcept;

  int32_t FieldNumber;
  bool Ascending;
  bool IgnoreCase;
  bool IgnoreKanaType;
  bool IgnoreNonSpace;
  bool IgnoreSymbols;
  bool IgnoreWidth;
  uint32_t LocaleId;
  bool UseStringSort;
  TnxNullBehaviour NullBehaviour;
};

class TnxSqlForeignKeyConstraint;

// Kind 3 makes a temporary table, as a name with one leading "#" does.
inline constexpr int32_t nxSqlTableKindTemporary = 3;

// Index definition kinds of CREATE TABLE's flat list: kind, primary-key
// flag, constraint name position, then (field number, descending) pairs
// ending with -1.
enum : int32_t {
  nxSqlIndexDefUnique = 0,
  nxSqlIndexDefDuplicates = 1,
  nxSqlIndexDefUniqueIgnoreNulls = 2,
};

// What CREATE TABLE hands the database proxy.
struct TnxSqlCreateTableArgs {
  std::string TableName;
  int32_t TableKind = 0;
  uint32_t LocaleId = 0;
  uint32_t CodePage = 0;
  bool UseStringSort = false;
  bool IgnoreKanaType = false;
  bool IgnoreWidth = false;
  bool IgnoreNonSpace = false;
  bool IgnoreSymbols = false;
  std::vector<std::string> ConstraintNames;
  // "name@condition"; an empty name gets one.
  std::vector<std::string> Checks;
  std::string Password;
  std::vector<const TnxSqlForeignKeyConstraint*> ForeignKeys;
  std::string EncryptionEngine;
  std::string RecordEngine;
  std::string Description;
  int32_t GrowSize = 0;
  int32_t InitialSize = 0;
  uint8_t BlockSizeIndex = 0;
  std::vector<int32_t> IndexDefs;
  const TnxSqlFieldDefList* Columns = nullptr;
};

class TnxSqlDatabaseProxy;
// A name for a new table: no path (10039), a temporary name not in use nor
// reserved, a persistent name not in use (13060).
void nxSqlCheckNewTableName(TnxSqlDatabaseProxy& proxy, const std::string& name, bool temporary,
                            std::string_view password);

// A connection's private "#" table takes no part in a foreign key: the
// other side could not open it (12289).
void nxSqlCheckForeignKeyTables(bool privateDetail, std::string_view master);

// The description of every index the SQL engine makes for a constraint.
inline constexpr std::string_view nxSqlGeneratedKeyText = "SQL generated key";
// The start of a foreign key's detail index name; a number, "$" and the
// master's name follow.
inline constexpr std::string_view nxSqlForeignKeyDetailIndexPrefix =
    "$SQL$FOREIGNKEY$DETAIL$INDEX#";

// Large objects cannot be ordered: not key segments, not sorted on.
bool nxSqlIsLargeObjectType(TnxFieldType type) noexcept;
class TnxFieldDescriptor;
// The field's default descriptor for kinds 2 to 7; nothing for others.
void nxSqlSetDefaultKind(TnxFieldDescriptor& field, int32_t kind);
// EnxSqlTableProxyException "Columns of large object type are not allowed
// in contexts where ordering is required: %s."
[[noreturn]] void nxSqlRaiseLargeObjectOrdering(std::string_view columnName);

}  // namespace nx
