// The SQL engine's view of one open table or intermediate result: a server
// cursor, a record buffer laid out like the table's record image, and the
// columns as field proxies.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdServerEngine.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlProxies.h"

namespace nx {

class TnxBaseRecordEngine;
class TnxBaseKeyEngine;
class TnxCompKeyEngine;
class TnxFieldsDescriptor;
class TnxMemoryStream;
class TnxServerBaseCursor;
class TnxServerTableCursor;
class TnxTableCursorLink;
class TnxAppendStreamWriter;
struct TnxBatchLayout;
struct TnxRecordPretest;
class TnxSqlDatabaseProxy;
class TnxSqlFieldProxy;
class TnxSqlNode;
class TnxSqlRefNrSet;
class TnxSqlTableProxy;
class TnxSqlFieldDefList;
class TnxIndexDescriptor;
class TnxIndexFieldDef;
class TnxLocaleDescriptor;
class TnxDataDictionary;
class TnxServerDataDict;
class TnxSqlForeignKeyConstraint;
class TnxItemClass;

// The active index name before any was chosen, and while a cursor is
// being replaced.
inline constexpr std::string_view nxSqlUnknownIndexName = "$$$UnKnOwN$$$";
inline constexpr std::string_view nxSqlMustMatchNoIndexName = "MustMatchNoIndex";
// Records a batch holds before it goes to the server.
inline constexpr int32_t nxSqlBatchRecords = 256;

// A scan's visitor: true to go on. Records read without own buffer are the
// cursor's images, valid only during the call.
using TnxSqlScanCallback = bool (*)(TnxSqlTableProxy& table, void* userData);
// Asked of a scanned record's bytes before it becomes the current row:
// true lets the row go by without the scan's callback.
using TnxSqlScanPretest = bool (*)(void* userData, const uint8_t* record);
// Makes the index a sort orders a table by (nil: nothing to sort by).
using TnxSqlIndexFactory = std::unique_ptr<TnxIndexDescriptor> (*)(TnxSqlTableProxy& table,
                                                                   void* data,
                                                                   bool allowLargeObjects,
                                                                   bool caseSensitive);
// Called with the proxy as it goes (destroy notifications), and when the
// table wants the proxy's cursor gone (close requests; on the requesting
// thread, under the table's cursor padlock).
using TnxSqlTableProxyCallback = void (*)(TnxSqlTableProxy& table, void* data);
// An index key scan's visitor, given each entry's record reference: true
// to go on.
using TnxSqlIndexKeyCallback = bool (*)(void* data, TnxSqlRefNrSet* set, uint64_t refNr);
// A reference scan's visitor: true to go on.
using TnxSqlReferenceCallback = bool (*)(void* data, uint64_t refNr);

// One key segment of an index as the planner sees it.
struct TnxSqlIndexSegmentInfo {
  int32_t FieldNumber = 0;
  bool IgnoreCase = false;
  bool Ascending = true;
  bool IsTextKey = false;
  // 8-bit text of a single-byte code page compared byte by byte (no
  // collation): the keys of one text prefix lie together.
  bool ByteOrdered = false;
  TnxNullBehaviour NullBehaviour = nbTop;
  TnxLocaleDescriptor* LocaleDescriptor = nullptr;
};
using TnxSqlIndexSegmentInfoArray = std::vector<TnxSqlIndexSegmentInfo>;
using TnxSqlStringArray = std::vector<std::string>;

// The default index of tables without a key of their own.
inline constexpr std::string_view nxSqlSequentialAccessIndexName = "Sequential Access Index";

class TnxSqlTableProxy : public TnxObject {
public:
  // The cursor is owned from now on. Every field is null in the buffer.
  TnxSqlTableProxy(TnxSqlNode* owner, std::string_view alias, std::string_view tableName,
                   TnxServerBaseCursor* cursor, TnxSqlDatabaseProxy* databaseProxy);
  ~TnxSqlTableProxy() override;

  // --- virtual operations
  virtual int32_t GetIndexCount();
  virtual TnxServerBaseCursor* GetCursor() const noexcept { return FCursor; }
  virtual void PrepareForCondition(TnxSqlNode* select) { (void)select; }
  // Columns of BLOB and byte-array types are left out of the key. Raises
  // Exception "Table %s already has a primary key" and "Error in AddIndex
  // list. Unknown column:%s"; a key too wide for the table's pages, or one
  // the table refuses, adds nothing and raises nothing; duplicates under a
  // unique index raise EnxSqlTableProxyException 9729 and add nothing.
  virtual void AddIndex(std::string_view name, std::span<const std::string> columnNames,
                        uint8_t duplicatesMode, bool primaryKey, bool ignoreCase);
  virtual bool First();
  virtual uint64_t GetRecordRef();
  // Ignoring case; -1 when there is none.
  virtual int32_t GetIndexNumber(std::string_view name);
  // Segments only for a composite key. EnxSqlTableProxyException 9997 for
  // a name that is no index of the table.
  virtual void GetIndexInfo(std::string_view name, uint8_t& duplicatesMode,
                            std::string& constraintName, TnxSqlIndexSegmentInfoArray& segments,
                            int32_t& segmentCount, bool& filtered);
  virtual TnxResult GetRecordByID(int32_t lockType, uint64_t refNr);
  virtual int32_t GetRecordCount();
  // Segments of the active index (0 without one).
  virtual int32_t GetKeyFieldCount();
  // The indexes that can serve a search on the column, in index order,
  // appended to Names; answers their number.
  virtual int32_t GetIndicesForField(TnxSqlFieldProxy& field, bool textMatch, bool nullsSearched,
                                     bool skipCaseSensitiveText, TnxSqlStringArray& names);
  virtual TnxSqlTableProxy& ScanRecords(void* userData, bool backward, bool useOwnBuffer,
                                        TnxSqlScanCallback callback);
  // ScanRecords forward without own buffer, for a callback without
  // captures: on a plain table's own records the engine calls it (each
  // record made the current one first) without the proxy's call between.
  template <class TCallback>
  TnxSqlTableProxy& ScanRecordsWith(void* userData, TCallback callback);
  // The test the next scans of the table's own records put before their
  // callback, with the scan's user data (nil: none). A scan that reads
  // otherwise (an extra index, a derived table) calls back for every row.
  // The record engine may also refuse rows by RecordPretest before the
  // call (TnxRecordPretest: its owner counts those it let go by).
  void SetScanPretest(TnxSqlScanPretest pretest,
                      TnxRecordPretest* recordPretest = nullptr) noexcept {
    FScanPretest = pretest;
    FScanRecordPretest = recordPretest;
  }
  virtual bool Next();
  virtual void SetEof();
  virtual void SetActiveIndex(std::string_view name);
  // Counts are the values given per bound; PartialLength above 0 adds the
  // segment that holds a LIKE prefix.
  virtual void SetRange(std::span<const Variant> startValues, std::span<const Variant> endValues,
                        int32_t startCount, int32_t endCount, bool startInclusive,
                        bool endInclusive, int32_t partialLength);
  // The range of the rows whose leading key fields equal the columns
  // given (of other tables, each of its key field's own fixed-size type):
  // their bytes go into the key as they stand. False, no range set, when
  // one of them is NULL: no row matches. Not for an extra index.
  bool SetEqualRange(std::span<TnxSqlFieldProxy* const> columns);
  // SetEqualRange, then ScanRecords without own buffer: on a plain table
  // whose key is built from the columns' bytes, the range and its scan are
  // one call of the cursor (a whole key of a unique index is one search).
  // False, nothing scanned, when one of the columns is NULL.
  bool ScanEqualRange(std::span<TnxSqlFieldProxy* const> columns, void* userData, bool backward,
                      TnxSqlScanCallback callback);
  // The same for a key given as the images of its leading fields (each
  // as its field holds it); false, nothing scanned, when the table's key
  // is not built so: the caller sets the range by values.
  bool ScanEqualImages(std::span<const uint8_t* const> images, void* userData, bool backward,
                       TnxSqlScanCallback callback);
  // Whether ScanEqualImages would find a row, told from the index alone;
  // false, nothing asked, when only a scan can tell. The table is left
  // past the range, as after the scan.
  bool HoldsEqualImages(std::span<const uint8_t* const> images, bool& held);
  // "$$$UnKnOwN$$$" beyond the last index.
  virtual void GetIndexName(int32_t number, std::string& name);
  virtual void SetCloseRequestHandler(TnxSqlTableProxyCallback callback, void* data);
  virtual int32_t AddDestroyNotification(TnxSqlTableProxyCallback callback, void* data);
  virtual void RemoveDestroyNotification(TnxSqlTableProxyCallback callback);
  // Only the registration of that callback with that data: several links
  // share one callback.
  void RemoveDestroyNotification(TnxSqlTableProxyCallback callback, void* data);

  // --- object
  TnxSqlTableProxy* Clone(TnxSqlNode* owner);
  void ReleaseCursor() noexcept;
  // Takes Other's cursor, gives it this proxy's and frees Other; then the
  // index that was active on Other is activated afresh (the default index
  // when none was chosen): position and range start anew. Both must have
  // the same columns (else EnxSqlTableProxyException 10003, nothing
  // changed).
  void ReplaceCursorFrom(TnxSqlTableProxy* other);

  // --- fields and buffer
  int32_t GetFieldCount() const noexcept;
  // ERangeError "Field Index out of range (%d)".
  TnxSqlFieldProxy& GetField(int32_t index) const;
  TnxSqlFieldProxy& GetFieldNoCheck(int32_t index) const noexcept;
  TnxSqlFieldProxy* FindField(std::string_view name) const;
  TnxSqlFieldProxy& GetFirstVisibleField() const;
  int32_t GetVisibleFieldCount() const;
  TnxSQLFieldList& FieldList() noexcept { return FFieldList; }
  void InitRecordBuffer();
  uint8_t* RecordBuffer() const noexcept { return FCurrent; }
  // Answers the previous buffer.
  uint8_t* SetRecordBuffer(uint8_t* buffer) noexcept { return std::exchange(FCurrent, buffer); }
  // Buffer as the record buffer for a scope; the table's own back however
  // the scope ends.
  struct TBufferScope {
    TBufferScope(TnxSqlTableProxy& table, uint8_t* buffer) noexcept
        : Table(table), Own(table.SetRecordBuffer(buffer)) {}
    ~TBufferScope() { Table.SetRecordBuffer(Own); }
    TBufferScope(const TBufferScope&) = delete;
    TBufferScope& operator=(const TBufferScope&) = delete;
    TnxSqlTableProxy& Table;
    uint8_t* Own;
  };
  void ApplyInsertDefaults();
  int32_t RecordLength() const noexcept { return FRecordLength; }
  TnxFieldsDescriptor& FieldsDescriptor() const noexcept { return *FFieldsDescriptor; }
  bool IsNonStrictAssignment();
  int32_t GetActiveIndexNumber();
  bool IsPositionedAtEnd();
  // The shared sorted names of a table cursor's columns (nil for other
  // cursors): name and field index.
  const std::vector<std::pair<std::string, int32_t>>* GetSharedFieldNameIndex();

  // --- navigation and ranges
  TnxResult GetRecordByRef(uint64_t refNr);
  // The record into the buffer, the cursor left where it stands (inside
  // the cursor's transaction; outside it as GetRecordByRef).
  TnxResult ReadRecordByRef(uint64_t refNr);
  void FindKey(const Variant& value);
  TnxResult ResetRange();
  // Forward over the active index's keys within range and key filters, no
  // record read; nothing without an active index.
  void ScanIndexKeys(TnxSqlRefNrSet* set, TnxSqlIndexKeyCallback callback, void* data);
  // The record references of the rows in the active index's range, in its
  // order (or backward), without a record read: Callback with each, true
  // to go on. False, nothing scanned, where a record would be read or
  // tested (no index, an extra index, a record filter or scan pretest, a
  // table of another kind).
  bool ScanRangeReferences(bool backward, TnxSqlReferenceCallback callback, void* data);

  // --- indexes
  // A default index other than the sequential access index.
  bool HasPrimaryKey();
  // Whether an index of that key fits the pages of the table's first file.
  bool IndexFitsPageSize(TnxIndexDescriptor& index);

  // --- writing records
  TnxResult InsertRecord(bool noRaise);
  TnxResult InsertRecordAsIs();
  // Count record images of the table's record length, one after another,
  // inserted in order after the rows a batch holds, each as InsertRecord
  // would; the images may be changed, the record buffer is left as it was.
  // Raises as InsertRecord does.
  void InsertRecordImages(uint8_t* images, size_t count);
  // The images go straight into the table's own cursor (no counter to
  // read back, no BLOBs).
  bool ImagesInsertFits() const noexcept;
  bool HasBlobFields() const noexcept { return FHasBlobFields; }
  TnxResult ModifyRecord();
  // GetRecordByID with a write lock, then ModifyRecord, on the record by
  // reference: the cursor is not placed on it (where the cursor is the
  // table's own).
  TnxResult GetRecordForChange(uint64_t refNr);
  TnxResult ModifyRecordByRef(uint64_t refNr);
  TnxResult DeleteRecord();
  // The record by reference, the cursor left where it stands; its values
  // are not read into the row.
  TnxResult DeleteRecordByRef(uint64_t refNr);
  void DeleteAllRecords();
  void BeginBatchInsert();
  void FlushBatch();
  void EndBatchInsert(bool discard);
  bool InBatchMode() const noexcept { return FBatchMode; }
  // Where the next image of a batch that gathers images goes, while it has
  // room (nil otherwise): a row built there goes in by TakeBuiltImage
  // instead of being copied from the record buffer.
  uint8_t* NextBatchImage() noexcept {
    return FBatchImages && FBatchCount < nxSqlBatchRecords
               ? FBatchImageRows.data() + size_t(FBatchCount) * size_t(FRecordLength)
               : nullptr;
  }
  void TakeBuiltImage() noexcept {
    ++FBatchCount;
    FEof = false;
  }
  int32_t BatchRecordCount() const noexcept { return FBatchCount; }
  // A batch of images that has not gone to the table yet: its rows copied
  // to Rows (Count of them) and dropped from the batch, true; false when
  // the batch holds no images or has written some already.
  bool TakeHeldImages(std::vector<uint8_t>& rows, uint32_t& count);
  // The batch gathers its rows (as a stream, or as images for the table's
  // own cursor): false for a table that inserts record by record.
  bool HasBatchStream() const noexcept { return FBatchStream != nullptr || FBatchImages; }

  // --- sorted and derived tables (nxsqlTableProxyIndexes.cpp). The
  // copies run in a snapshot transaction of their own; a table they made
  // is freed when a later step raises.

  // The columns as the field proxies present them (autoinc as nxtWord32),
  // without defaults.
  std::unique_ptr<TnxSqlFieldDefList> GetFieldDefList();
  // "IndexOnAllFields": every column in order, nulls first; text columns
  // ignore case unless CaseSensitive. Large objects are left out when
  // allowed, else refused.
  static std::unique_ptr<TnxIndexDescriptor> BuildIndexOnAllFields(TnxSqlTableProxy& table,
                                                                   void* data,
                                                                   bool allowLargeObjects,
                                                                   bool caseSensitive);
  // A temporary table gets the factory's index (duplicates allowed) and
  // leaves it active; any other table is reloaded in the index's order.
  TnxResult SortRecords(TnxSqlIndexFactory factory, void* factoryData, bool caseSensitive,
                        bool allowLargeObjects);
  TnxSqlTableProxy* CopyToSortTable(TnxSqlNode* owner);
  TnxSqlTableProxy* CopyDistinct(TnxSqlNode* owner, bool alreadySorted,
                                 uint8_t blobReferenceMode, bool allowLargeObjects,
                                 bool forceValueCopy, bool caseSensitive);
  // The UNIQUE predicate's answer: two rows without NULL that are equal.
  bool HasDuplicateRows(bool caseSensitive);
  // TOP Count START AT Skip + 1.
  TnxSqlTableProxy* CopyRowRange(TnxSqlNode* owner, int64_t count, int64_t skip,
                                 bool forceValueCopy, uint8_t blobReferenceMode);
  TnxSqlTableProxy* CopyWithColumnNames(std::span<const std::string> names,
                                        uint8_t blobReferenceMode);
  // SELECT ... INTO: a table of this one's layout in the named database,
  // replacing one of that name; the given names rename the first columns.
  // StripConstraints drops indexes and references (a persistent or "##"
  // table then gets the sequential index). Without DropExisting a table of
  // the name is refused (13060), never replaced. InsertImages (when given)
  // puts this table's rows into the new table as the record images they
  // are, in this table's order; it is used where the copy would move whole
  // records, instead of reading them back from this table.
  void CopyToNewTable(std::string_view databaseName, const std::string& newTableName,
                      bool copyRecords, std::span<const std::string> columnNames,
                      bool stripConstraints, bool dropExisting = true,
                      const std::function<void(TnxSqlTableProxy&)>& insertImages = {});
  // CREATE TABLE ... AS whose rows are made as they go: a table of this
  // one's columns (this one only lends them), named and stripped as
  // CopyToNewTable does, that Fill fills by inserting into the table it
  // is given (by batches, in one transaction). A fill that raises takes
  // the new table away again. False, with nothing made, where the name or
  // the columns would be refused: the caller then copies the usual way,
  // which raises that error where it always did, after the query ran.
  bool FillNewTable(std::string_view databaseName, const std::string& newTableName,
                    std::span<const std::string> columnNames,
                    const std::function<void(TnxSqlTableProxy&)>& fill);

  // --- adding and dropping dictionary indexes (nxsqlTableProxyIndexes.cpp)

  // Empty without a default index.
  std::string GetPrimaryKeyIndexName();
  // A constraint's index, filled at once; a key too wide, a constraint
  // name in use, a second primary key or a repeated key (9729) raise and
  // leave no index.
  void AddConstraintIndex(const std::string& indexName, uint8_t duplicatesMode, bool primaryKey,
                          std::span<const TnxIndexFieldDef> segments,
                          const std::string& constraintName);
  // False when the key does not fit; an index of the name is only
  // activated; else it is added as default index and activated.
  bool AddIndexDescriptor(TnxIndexDescriptor& index);
  void DropIndex(std::string_view name);

  // --- schema changes (nxsqlTableProxySchema.cpp). Each edits a copy of
  // the dictionary and restructures the table to it on the calling thread;
  // the proxy has no cursor afterwards (the statement reopens the table).
  // A value the new layout cannot hold fails the change, the table as it
  // was; the answer is the restructure's code.

  // Fields of a new column, as a column definition gives them.
  struct TColumnSpec {
    std::string Name;
    TnxFieldType FieldType = nxtInt32;
    bool Required = false;
    int32_t Decimals = 0;
    int32_t Size = 0;
    std::string Description;
    const TnxLocaleDescriptor* Locale = nullptr;
    int32_t DefaultKind = 0;
    Variant DefaultValue;
    int32_t AutoIncStart = 1;
    int32_t AutoIncStep = 1;
  };
  TnxResult AddColumn(const TColumnSpec& column);
  TnxResult DropColumn(std::string_view name);
  TnxResult RenameColumn(std::string_view oldName, std::string_view newName);
  // The column takes the type, size and decimals; its locale descriptor is
  // replaced by a copy of Locale (none when nil).
  TnxResult AlterColumnType(std::string_view name, TnxFieldType type,
                            const TnxLocaleDescriptor* locale, int32_t units, int32_t decimals);
  // 0 without restructure when the flag is unchanged.
  TnxResult SetColumnRequired(std::string_view name, bool required);
  // Each named column becomes NOT NULL; one restructure, none when all are.
  TnxResult SetColumnsRequired(std::span<const std::string> names);
  // 0 without restructure when there is no default.
  TnxResult DropColumnDefault(std::string_view name);
  TnxResult SetColumnDefaultValue(std::string_view name, const Variant& value);
  // Kinds 2 to 7 of column definitions.
  TnxResult SetColumnDefaultKind(std::string_view name, int32_t kind);
  TnxResult SetColumnDescription(std::string_view name, std::string_view description);
  TnxResult SetTableDescription(std::string_view description);
  // The named index (index 0 when there is none of the name) becomes the
  // default index. Raises a failed restructure.
  void SetPrimaryKeyIndex(std::string_view name);
  // A record CHECK named Name ("$SQL$DEFAULTCHECK" when empty); a name in
  // use fails before anything is restructured. Raises a failed restructure.
  void AddCheckConstraint(std::string_view name, std::string_view condition);
  // The last CHECK of the name is removed: true; none: false, no change.
  bool DropCheckConstraint(std::string_view name);

  // --- foreign keys (nxsqlTableProxyRefInt.cpp). The detail holds a
  // reference to its master with a target-required action; the master one
  // back to the detail (through the detail index) with the modify and
  // delete actions of the rule codes.

  // On this (detail) table, opened exclusively: the reference, a detail
  // index "$SQL$FOREIGNKEY$DETAIL$INDEX#n$master" and the master's side.
  // Names, keys and rows without a master fail before anything changes;
  // the master is opened exclusively first; a failure after it changed
  // takes its new reference away again.
  void AddForeignKey(TnxSqlForeignKeyConstraint& constraint);
  // The master side on this table: a reference to DetailTable through
  // DetailIndex whose sources are the master columns (the given ones, else
  // those of the first unique key of as many columns). Raises.
  void AddMasterReference(const std::string& detailTable, const std::string& detailIndex,
                          int32_t updateRule, int32_t deleteRule, bool columnsGiven,
                          std::span<const std::string> columns);
  // The same on a dictionary of the table TableName, without restructure.
  static void AddSelfReference(TnxDataDictionary& dictionary, const std::string& tableName,
                               const std::string& detailIndex, int32_t updateRule,
                               int32_t deleteRule, bool columnsGiven,
                               std::span<const std::string> columns);
  // One reference to take away: to TargetTable, through TargetIndex when
  // given (a master's reference to its detail), else with the leading key
  // fields of this table's DetailIndex as sources (a detail's reference).
  struct TReferenceMatch {
    std::string TargetTable;
    std::string TargetIndex;
    std::string DetailIndex;
  };
  // A reference as it was, to be put back.
  struct TReferenceCopy {
    std::string TargetTable;
    std::string TargetIndex;
    std::vector<std::pair<int32_t, bool>> Sources;
    std::vector<std::pair<const TnxItemClass*, bool>> Actions;
  };
  // The first reference of each match goes, and the index DropIndexName
  // (none when empty) with them, in one restructure; none when nothing
  // matched (false). Removed, when given, receives what went. Raises a
  // failed restructure.
  bool DropForeignKeys(std::span<const TReferenceMatch> matches, std::string_view dropIndexName,
                       std::vector<TReferenceCopy>* removed = nullptr);
  // Puts references taken away back, in one restructure. Raises.
  void RestoreReferences(std::span<const TReferenceCopy> references);
  // A reference of this table with a target-required action to the table,
  // or a CHECK condition naming it.
  bool ReferencesTable(std::string_view tableName);
  // A reference with a target-required action whose target key holds the
  // column, or a CHECK condition naming table.column.
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  // A CHECK condition of this table naming the table (empty column) or
  // table.column.
  bool CheckConstraintsReference(std::string_view tableName, std::string_view columnName);
  // Any reference of this table to the table, on either side of a key.
  bool LinkedToTable(std::string_view tableName);
  // The first table (this one included) whose reference targets the named
  // index of this table. "Index descriptor for index \"%s\" not found".
  bool FindTableReferencingIndex(std::string_view indexName, std::string& tableName);

  // --- extra indexes (nxsqlTableProxyIndexes.cpp): a temporary table of
  // key columns and "$$REC#" (the base record's reference), through which
  // scans and ranges run once its name is the active index.

  // False (nothing built) for four or more columns, or when an index
  // already serves them; Exception when an index of the name exists.
  bool CreateExtraIndex(const std::string& name, std::span<const std::string> columns);
  void FreeExtraIndices() noexcept;
  // The extra indexes hold the rows of the moment they were built: they
  // serve a later run only while neither the table nor their own storage
  // has changed since (a write, commit or rollback on their files). Asked
  // once per run, so that the passes of a correlated sub-query share one
  // answer; stale ones are freed (true), for the plan to build anew.
  bool FreeStaleExtraIndices(uint64_t run);
  int32_t ExtraIndexCount() const noexcept { return int32_t(FExtraIndices.size()); }
  // Nil when no extra index has the name (any case).
  TnxSqlTableProxy* FindExtraIndex(std::string_view name) const noexcept;
  TnxSqlTableProxy* ActiveExtraIndex() const noexcept { return FActiveExtraIndex; }
  // The cursor stands on the named index, switched there by SetActiveIndex
  // with no change of indexes heard since: asking its number by name again
  // would find it.
  bool OnIndex(std::string_view name) const noexcept {
    return FExtraIndices.empty() && !FActiveExtraIndex && FKeyFieldsKnown &&
           name == FActiveIndexName;
  }

  // --- plain fields
  const std::string& TableName() const noexcept { return FTableName; }
  const std::string& Alias() const noexcept { return FAlias; }
  void SetAlias(std::string_view alias) { FAlias = alias; }
  TnxSqlDatabaseProxy* DatabaseProxy() const noexcept { return FDatabaseProxy; }
  TnxSqlNode* OwnerNode() const noexcept { return FOwnerNode; }
  void SetOwnerNode(TnxSqlNode* node) noexcept { FOwnerNode = node; }
  const std::string& ActiveIndexName() const noexcept { return FActiveIndexName; }
  bool Eof() const noexcept { return FEof; }
  void ClearEof() noexcept { FEof = false; }
  bool IsTemporaryTable() const noexcept { return FTemporaryTable; }
  void SetTemporaryTable(bool value) noexcept { FTemporaryTable = value; }
  bool CursorNotOwned() const noexcept { return FCursorNotOwned; }
  void SetCursorNotOwned(bool value) noexcept { FCursorNotOwned = value; }
  // Lets go of the cursor for good: another owner frees it, and this proxy
  // touches it no more, not even when it goes.
  void ForgetCursor();
  // ForgetCursor for a cursor already freed elsewhere: not even its table
  // is asked to drop the close-request handler.
  void ForgetFreedCursor() noexcept;
  bool IsVirtualTable() const noexcept { return FVirtualTable; }
  void SetVirtualTable(bool value) noexcept { FVirtualTable = value; }
  bool ValuesReadOnly() const noexcept { return FValuesReadOnly; }
  void SetValuesReadOnly(bool value) noexcept { FValuesReadOnly = value; }
  // The table cursor (nil for other cursors).
  TnxServerTableCursor* TableCursor() const noexcept { return FTableCursor; }
  // The database proxy closed: the server freed the cursor.
  bool DatabaseClosed() const noexcept { return FDatabaseClosed; }
  void DatabaseProxyClosing() noexcept;
  // Where the database proxy lists this proxy (its to set).
  size_t DatabaseProxySlot() const noexcept { return FDatabaseProxySlot; }
  void SetDatabaseProxySlot(size_t slot) noexcept { FDatabaseProxySlot = slot; }

private:
  // Each reference of the active index's keys within range and key filters,
  // no record read; the table cursor's index engine is there.
  void ScanKeyReferences(bool backward, TnxSqlReferenceCallback callback, void* data);
  struct TNotification {
    TnxSqlTableProxyCallback Callback;
    void* Data;
  };
  static void CloseRequested(TnxTableCursorLink& link, void* context);
  void BindCursor(TnxServerBaseCursor* cursor);
  void BuildKey(std::span<const Variant> values, int32_t used, uint8_t*& key);
  // The field numbers of the active index's segments.
  const std::vector<int32_t>& KeyFields();
  void AppendToBatch();
  // The current record's image into the batch of images, which has room.
  void TakeBatchImage() noexcept;
  TnxResult InsertWithFlags(uint8_t flags);
  // The dictionary of a new table of this one's columns, as CopyToNewTable
  // makes it (refused where it is not valid).
  std::unique_ptr<TnxServerDataDict> NewTableDictionary(const std::string& newTableName,
                                                        std::span<const std::string> columnNames,
                                                        bool stripConstraints);
  // Makes the table (its name checked already), opened when Open.
  static std::unique_ptr<TnxSqlTableProxy> CreateNewTable(TnxSqlDatabaseProxy& target,
                                                          const std::string& newTableName,
                                                          const TnxServerDataDict& dictionary,
                                                          bool open);
  // The autoinc column is null or 0: the insert gives it its value.
  bool AutoIncToBeAssigned(const uint8_t* record) const;
  // The record's autoinc value becomes the last one, when it was assigned.
  void UpdateAutoInc(bool assigned, const uint8_t* record);
  TnxMainIndicesDescriptor* Indices() const;
  // The cached key fields describe another index from now on.
  void IndexesChanged() noexcept;
  [[noreturn]] void RaiseDatabase(TnxResult code) const;
  [[noreturn]] void RaiseTable(TnxResult code) const;
  // The equality key of SetEqualRange into FEqualKey from the columns'
  // bytes, over Count leading fields of the active index.
  enum class TEqualKey { Built, Null, NotBuilt };
  static constexpr int32_t kEqualKeyFields = 8;
  TEqualKey BuildEqualKey(std::span<TnxSqlFieldProxy* const> columns, int32_t& count);
  // The active key engine when it builds a key of Count leading fields
  // from their images (FEqualKey then sized for it), else nil.
  TnxCompKeyEngine* EqualKeyEngine(int32_t count);
  // FEqualKey from the images of the active index's leading fields; false
  // when this table's key is not built so.
  bool BuildImagesKey(std::span<const uint8_t* const> images);
  // FEqualKey over Count fields: its range and scan in one cursor call.
  void ScanEqualKey(int32_t count, void* userData, bool backward, TnxSqlScanCallback callback);
  struct TScan;
  static uint8_t OnScanRecord(void* data, void*, const uint8_t* record, uint64_t refNr);
  using TEngineScanCallback = uint8_t (*)(void* data, void*, const uint8_t* record,
                                          uint64_t refNr);
  // The cursor's scan with the engine's own callback, as ScanRecords runs
  // it, Failure raised after it; false, nothing scanned, where ScanRecords
  // reads otherwise (a derived class, an extra index, a scan pretest, no
  // table cursor).
  bool ScanEngineRecords(void* data, TEngineScanCallback callback,
                         const std::exception_ptr& failure);
  // The current record and scan reference as they were before a scan.
  struct TScanRestore {
    TnxSqlTableProxy& Self;
    uint8_t* Saved;
    ~TScanRestore();
  };

  TnxServerBaseCursor* FCursor = nullptr;
  TnxServerTableCursor* FTableCursor = nullptr;
  TnxBaseRecordEngine* FRecordEngine = nullptr;
  std::string FTableName;
  std::string FAlias;
  // SetRange's start key, then its end key, each a record long.
  std::vector<uint8_t> FRangeKeys;
  // The built key of SetEqualRange (the key engine's length).
  std::vector<uint8_t> FEqualKey;
  std::vector<uint8_t> FRecord;
  uint8_t* FCurrent = nullptr;
  TnxSqlDatabaseProxy* FDatabaseProxy;
  std::string FActiveIndexName{nxSqlUnknownIndexName};
  bool FTemporaryTable = false;
  bool FCursorNotOwned = false;
  int32_t FRecordLength = 0;
  bool FEof = false;
  TnxSqlNode* FOwnerNode;
  bool FVirtualTable = false;
  bool FValuesReadOnly = false;
  bool FBatchMode = false;
  int32_t FBatchCount = 0;
  std::unique_ptr<TnxMemoryStream> FBatchStream;
  std::unique_ptr<TnxBatchLayout> FBatchLayout;
  std::unique_ptr<TnxAppendStreamWriter> FBatchWriter;
  // Stream offsets of the images whose autoinc the flush assigns.
  std::vector<int64_t> FBatchAssigned;
  // The batch's rows as images one after another instead of the stream:
  // for the table's own cursor with no counter and no BLOBs.
  bool FBatchImages = false;
  // Set once a batch of images has written to the table.
  bool FBatchFlushed = false;
  std::vector<uint8_t> FBatchImageRows;
  // The record a scan stands on, while its callback runs.
  uint64_t FScanRefNr = 0;
  TnxSqlScanPretest FScanPretest = nullptr;
  TnxRecordPretest* FScanRecordPretest = nullptr;
  std::vector<TNotification> FDestroyNotifications;
  std::optional<std::string> FNonStrictAssignment;
  TnxSQLFieldList FFieldList{*this};
  TnxFieldsDescriptor* FFieldsDescriptor = nullptr;
  int32_t FAutoIncField = -1;
  bool FHasBlobFields = false;
  TnxSqlTableProxyCallback FCloseRequest = nullptr;
  void* FCloseRequestData = nullptr;
  std::atomic<bool> FDatabaseClosed{false};
  size_t FDatabaseProxySlot = 0;
  std::vector<int32_t> FKeyFields;
  bool FKeyFieldsKnown = false;
  // EqualKeyEngine's last answer, for the active key engine and count it
  // was asked for: kept while the key fields stay known.
  TnxBaseKeyEngine* FEqualKeysOf = nullptr;
  int32_t FEqualKeysCount = 0;
  TnxCompKeyEngine* FEqualKeys = nullptr;
  // Extra indexes, by name in creation order, and the one scans and ranges
  // run through.
  std::vector<std::pair<std::string, std::unique_ptr<TnxSqlTableProxy>>> FExtraIndices;
  TnxSqlTableProxy* FActiveExtraIndex = nullptr;
  // What the extra indexes stand on: the table's change count read before
  // the first of them was built, and the sum of their own tables' rollback
  // counts after each was (their rows are written in the statement's
  // transaction, and go with its rollback). One built without counts to go
  // by, or inside a snapshot (older rows than the counts stand for),
  // serves its own run only.
  uint64_t FExtraBaseChanges = 0;
  uint64_t FExtraOwnRollbacks = 0;
  uint64_t FExtraCheckedRun = 0;
  bool FExtraForOneRun = false;
  void ScanThroughExtraIndex(void* userData, bool backward, TnxSqlScanCallback callback);
  // The base record of RefNr to the callback, as a scan through an extra
  // index hands it; false when the callback stops.
  bool VisitThroughExtraIndex(uint64_t refNr, void* userData, TnxSqlScanCallback callback);
  // In an extra index's own proxy, when it is keyed by one whole-number
  // column without NULLs: its keys in the index's order with the base
  // records' references. FindKey's run of one key is found among them and
  // scanned without the extra table's range and records.
  struct TExtraKeys {
    // Key and base reference.
    std::vector<std::pair<int64_t, uint64_t>> Entries;
    // The key column's width, negative when unsigned.
    int32_t Size = 0;
    // FindKey's run [First, End) stands instead of the cursor's range
    // until a range is set on the cursor.
    bool Probed = false;
    size_t First = 0;
    size_t End = 0;
  };
  std::unique_ptr<TExtraKeys> FExtraKeys;
  // FindKey's run among the extra keys; false (nothing set) for a value
  // that is no key there: empty, NULL, or NULL once stored.
  bool ProbeExtraKeys(const Variant& value);
  // The same for a range from Start to End, both included, when both are
  // that one key.
  bool ProbeExtraRange(const Variant& start, const Variant& end);
  // Value stored in the key column as a range's key is; false when it is
  // no number there.
  bool StoreExtraKey(const Variant& value, int64_t& key);
  void ProbeExtraKey(int64_t key);
  // The cursor's range takes over from FindKey's run.
  void CursorRangeChanging() noexcept {
    if (FExtraKeys) FExtraKeys->Probed = false;
  }
};

// The restructure every schema change goes through: Edit changes a copy
// of the table's dictionary (false: nothing to change, no restructure,
// answer 0); the fields keep their names. The proxy has no cursor after a
// restructure. Answers the restructure's code.
TnxResult nxSqlRestructureTable(TnxSqlTableProxy& table,
                                const std::function<bool(TnxDataDictionary&)>& edit);

// The foreign-key and CHECK tests of DROP and RENAME (TnxSqlReferenceTests),
// installed with the SQL engine's registration.
void nxSqlInstallTableReferenceTests();
void nxSqlRemoveTableReferenceTests() noexcept;

// Ends a batch when it leaves scope: flushed normally, discarded while an
// exception unwinds.
class TnxSqlBatchInsertGuard {
public:
  explicit TnxSqlBatchInsertGuard(TnxSqlTableProxy& table) : FTable(table) {
    FTable.BeginBatchInsert();
  }
  ~TnxSqlBatchInsertGuard() noexcept(false);
  TnxSqlBatchInsertGuard(const TnxSqlBatchInsertGuard&) = delete;
  TnxSqlBatchInsertGuard& operator=(const TnxSqlBatchInsertGuard&) = delete;

private:
  TnxSqlTableProxy& FTable;
  int FUncaught = std::uncaught_exceptions();
};

template <class TCallback>
TnxSqlTableProxy& TnxSqlTableProxy::ScanRecordsWith(void* userData, TCallback callback) {
  static_assert(std::is_empty_v<TCallback>, "the engine's callback makes its own");
  struct TRun {
    TnxSqlTableProxy& Table;
    void* UserData;
    std::exception_ptr Failure;
  } run{*this, userData, nullptr};
  const TEngineScanCallback onRecord = [](void* data, void*, const uint8_t* record,
                                          uint64_t refNr) -> uint8_t {
    TRun& r = *static_cast<TRun*>(data);
    r.Table.FCurrent = const_cast<uint8_t*>(record);
    r.Table.FScanRefNr = refNr;
    try {
      return TCallback{}(r.Table, r.UserData) ? 0 : 1;
    } catch (...) {
      // Carried past the engine's scan and raised again afterwards.
      r.Failure = std::current_exception();
      return 1;
    }
  };
  if (!ScanEngineRecords(&run, onRecord, run.Failure))
    return ScanRecords(userData, false, false, callback);
  return *this;
}

}  // namespace nx
