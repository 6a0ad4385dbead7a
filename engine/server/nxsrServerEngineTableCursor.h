// The server cursor on one open table: its position is a path in the
// active index (or in physical order without one), with a range of keys
// and the base cursor's filters; it reads under the table's transaction
// lock (or, shared and outside a transaction, the table's commit portal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTable.h"

namespace nx {

class TnxServerTableCursor : public TnxServerBaseCursor,
                             public TnxTableCursorLink,
                             public InxLockCursor,
                             public InxServerTableLockCursor {
public:
  // Made through nxCreateServerObject; it links into Table's cursors and
  // starts without index, at the beginning.
  TnxServerTableCursor(TnxServerDatabase* database, TnxServerBaseTable& table, bool cachedBlobs,
                       uint8_t shareMode, uint8_t openMode, int32_t timeout);
  ~TnxServerTableCursor() override;

  // A cursor, read-write and exclusive, on a new private temporary table
  // (kind 3) made from Dictionary; the table goes with its last cursor.
  // Raises the creation's code.
  static TnxServerTableCursor* CreateTemporary(TnxServerDatabase* database, int32_t timeout,
                                               const TnxDataDictionary& dictionary);

  using TnxServerBaseCursor::SetChangeCallback;

  // --- the abstract cursor
  TnxDataDictionary* GetDataDictionary() override;
  TnxBaseTableDescriptor* GetTableDescriptor() override;
  TnxResult GetTableName(std::string& name) override;

  // --- lock holder
  InxTransactionSession* GetLockSession() override;
  TnxResult LockTableExclusive() override;
  void FreeWithTable() noexcept override;

  // --- workers
  TnxResult GetRootTableName(std::string& name) override;
  uint8_t GetPositionState() override { return FPath ? FPath->Position : 0; }
  TnxResult AcquireTransactionLock(bool forWrite, bool noWait) override;
  void ReleaseReadAccess() override;
  TnxResult DoSetToBegin() override;
  TnxResult DoSetToEnd() override;
  TnxResult DoSetToCursor(TnxAbstractCursor* otherCursor) override;
  TnxResult DoFindRecord(TnxBaseFilterEngine* recordFilter, TnxBaseFilterEngine* keyFilter,
                         bool forward) override;
  int32_t DoGetBookmarkSize() override;
  TnxResult DoGetBookmark(void* buffer, int32_t bookmarkSize) override;
  TnxResult DoCompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t bookmarkSize,
                               int32_t& result) override;
  TnxResult DoSetToBookmark(const void* bookmark, int32_t bookmarkSize) override;
  TnxResult DoBookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                Variant& value) override;
  TnxResult DoGetRecNo(int32_t& recNo, uint8_t mode) override;
  TnxResult DoSetRecNo(int32_t recNo, uint8_t mode) override;
  TnxResult DoRecordGet(int32_t lockType, void* record) override;
  TnxResult DoRecordGetNext(int32_t lockType, void* record) override;
  TnxResult DoRecordGetPrior(int32_t lockType, void* record) override;
  TnxBaseKeyEngine* ActiveKeyEngine() override;
  TnxResult DoSwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                            bool posnOnRec) override;
  TnxResult DoGetIndexID(int32_t& indexNo) override;
  TnxResult DoSetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                       const void* keyData, bool keyIsBuilt) override;
  TnxResult DoRecordGetForKey(int32_t fieldCount, int32_t partialLength, bool firstSearch,
                              bool forward, void* record, const void* keyData,
                              bool keyIsBuilt) override;
  TnxResult DoRangeReset() override;
  TnxResult DoRangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsBuilt,
                       const void* startKey, bool startInclusive, int32_t endFieldCount,
                       int32_t endPartialLength, bool endKeyIsBuilt, const void* endKey,
                       bool endInclusive) override;
  TnxResult DoCompareKeys(const void* key1, const void* key2, bool key1IsBuilt, bool key2IsBuilt,
                          int32_t fieldCount, int32_t partialLength, int32_t& result) override;
  TnxResult GetTablePassword(std::string& password) override;
  TnxResult DoGetRecordCount(uint8_t mode, uint32_t& count, bool useIndexCount) override;
  // Only on a private temporary table that this cursor alone uses.
  TnxResult RenameField(int32_t fieldNo, std::string_view newName) override;

  // Reading an option asks the root table first; the cursor's own options
  // answer only when the table has none of that name (8712).
  TnxResult DoGetOption(std::string_view name, std::string& value) override;

  // The SQL engine's scan from the current position within range and
  // filters (without index: the whole table, the record callback only):
  // each key to KeyCallback, each record (read into Buffer when given) to
  // RecordCallback; a callback that stops leaves the cursor on its record,
  // otherwise the cursor ends at the end (beginning when Backward).
  // Raises the read access's failure.
  void ScanRecords(uint8_t* buffer, bool backward, TnxIndexKeyCallback keyCallback,
                   void* keyData, TnxRecordScanCallback recordCallback, void* recordData,
                   void* state);

  // -1 before the range, 0 inside, 1 after (0 without index).
  int32_t CheckKeyInRange(const void* key) const;
  // The record's key into the current-key buffer: 1 when the index leaves
  // the record out, else the range test.
  TnxResult CheckRecordInRange(const void* record, bool& outside, TnxRefNr refNr);

  TnxServerBaseTable& Table() const noexcept { return FTable; }
  TnxServerRootTable& RootTable() const noexcept { return FTable.RootTable(); }
  TnxBaseIndexEngine* IndexEngine() const noexcept { return FIndexEngine; }
  TnxBaseIndexPath& Path() const noexcept { return *FPath; }
  uint8_t* RecordBuffer() const noexcept { return FRecordBuffer.get(); }
  bool Shared() const noexcept { return FShared; }
  uint8_t ShareMode() const noexcept { return FShareMode; }
  // The storage's view of the context's running transaction (nil: none).
  TnxBaseTransaction* StorageTransaction() const;

  struct TRangeSide {
    uint8_t* Key = nullptr;
    int32_t FieldCount = 0;
    int32_t PartialLength = 0;
    bool Exclusive = false;
    bool Set = false;
  };
  const TRangeSide& RangeStart() const noexcept { return FStart; }
  const TRangeSide& RangeEnd() const noexcept { return FEnd; }

protected:
  void Construct() override;
  void BeforeDestruction() override;

private:
  // Read access for one worker: taken in the constructor (Code tells how
  // it went), given back when it goes.
  class TReadAccess {
  public:
    explicit TReadAccess(TnxServerTableCursor& cursor)
        : FCursor(cursor), Code(cursor.AcquireTransactionLock(false, false)) {}
    ~TReadAccess() { Release(); }
    void Release() noexcept {
      if (Code == 0 && !FReleased) FCursor.ReleaseReadAccess();
      FReleased = true;
    }
    TnxResult Reacquire() {
      Code = FCursor.AcquireTransactionLock(false, false);
      FReleased = Code != 0;
      return Code;
    }

  private:
    TnxServerTableCursor& FCursor;

  public:
    TnxResult Code;

  private:
    bool FReleased = false;
  };

  TnxBaseRecordEngine& RecordEngine() const;
  // The key filter / record filter when active, else nil.
  TnxBaseFilterEngine* ActiveKeyFilter() const;
  TnxBaseFilterEngine* ActiveRecordFilter() const;
  // Key data as a key (copied) or a record image (built) into Key.
  TnxResult LoadKey(const void* keyData, bool keyIsBuilt, uint8_t* key);
  // 9986 for a field count or partial length the active key cannot have.
  TnxResult CheckKeyExtent(int32_t fieldCount, int32_t partialLength) const;
  bool KeyBeforeStart(const void* key) const;
  bool KeyAfterEnd(const void* key) const;
  void AdjustToRange();
  void FillBounds(TnxIndexRangeBound& start, TnxIndexRangeBound& end) const;
  // The step of next (forward) or prior: range, filters, record locks.
  TnxResult Step(bool forward, int32_t lockType, void* record);
  // One entry on, the record read into Buffer; 8706/8705 at the end.
  TnxResult StepOnce(bool forward, uint8_t* buffer);
  // The path's record is gone: it stands deleted where it was.
  void MarkPathDeleted() noexcept;
  // With an index the path re-found; 8708 when its record went meanwhile.
  TnxResult ResyncCurrent();
  // The record lock for LockType on RefNr; Granted tells whether this
  // call took it.
  TnxResult LockRecord(TnxRefNr refNr, bool noWait, bool& newlyGranted);
  void FreeKeys() noexcept;
  // The transaction link of this level chain on the table, nil when none.
  TnxServerTransactionLevelTableLink* FindLink(TnxServerTransaction& transaction) const;
  TnxResult WaitForLink(TnxServerTransactionLevelTableLink& link, bool noWait);
  TnxResult CountByScan(uint8_t mode, uint32_t& count);

  TnxServerBaseTable& FTable;
  std::unique_ptr<uint8_t[]> FRecordBuffer;
  uint8_t FShareMode;
  bool FShared;
  TnxBaseIndexEngine* FIndexEngine = nullptr;
  std::unique_ptr<TnxBaseIndexPath> FPath;
  uint8_t* FCurrentKey = nullptr;
  TRangeSide FStart;
  TRangeSide FEnd;
  // How often this thread entered the commit portal for reading.
  int32_t FPortalReads = 0;
  bool FLinked = false;
};

}  // namespace nx
