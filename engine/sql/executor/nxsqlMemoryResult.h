// A small SELECT result handed to the client as rows in memory: no table is
// made, filled, committed and emptied for each run. The cursor reads its
// rows forward and back, counts them and takes bookmarks itself; anything
// else a result table does (an index, a filter, a range, a lock, a clone, a
// BLOB or stream call, a change of the layout) first turns it into a
// private temporary table holding the same rows, read-only, positioned
// where the cursor stood, and from then on every call goes to that table.
// Bookmarks taken before the change still place the table's cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxsdServerEngine.h"

namespace nx {

class TnxServerDatabase;
class TnxServerTableCursor;

// Whether small results are held in memory (on unless turned off): off,
// every result is a table as it is made, for tests of that path.
bool nxSqlHoldsSmallResults() noexcept;
void nxSqlSetHoldSmallResults(bool hold) noexcept;

// An empty row buffer with the room a small result freed on this thread
// left behind (a prepared lookup's rows come and go at every run), else a
// new one.
std::vector<uint8_t> nxSqlSpareResultRows() noexcept;

class TnxSqlMemoryResult final : public TnxAbstractCursor {
public:
  // Rows: Count record images of Dictionary's record length, back to back.
  TnxSqlMemoryResult(TnxServerDatabase& database, int32_t timeout,
                     std::shared_ptr<const TnxDataDictionary> dictionary,
                     std::vector<uint8_t> rows, uint32_t count);
  ~TnxSqlMemoryResult() override;

  // One result's memory is kept by the thread that frees it for the next
  // it makes, as its row buffer is (nxSqlSpareResultRows).
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  // The rows as a table cursor of the caller's own (made now if need be);
  // this cursor is left without rows, for the caller to free. Raises the
  // table's creation failure.
  TnxServerTableCursor* TakeTableCursor();
  bool Materialized() const noexcept { return FTable != nullptr; }
  // The table made from the rows refuses writes, as a statement's result
  // read by a client does.
  void SetReadOnly() noexcept { FReadOnly = true; }
  // The rows' layout, shared and frozen.
  const std::shared_ptr<const TnxDataDictionary>& Layout() const noexcept { return FDictionary; }

  TnxDataDictionary* GetDataDictionary() override;
  TnxBaseTableDescriptor* GetTableDescriptor() override;
  TnxResult GetTableName(std::string& name) override;
  TnxResult SetToBegin() override;
  TnxResult SetToCursor(TnxAbstractCursor* otherCursor) override;
  TnxResult SetToEnd() override;
  TnxResult FindRecord(const TnxBaseFilterDescriptor* recordFilter,
                       const TnxBaseFilterDescriptor* keyFilter, bool forward) override;
  TnxResult GetBookmark(void* buffer, int32_t bookmarkSize) override;
  TnxResult CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t bookmarkSize,
                             int32_t& result) override;
  TnxResult SetToBookmark(const void* bookmark, int32_t bookmarkSize) override;
  TnxResult BookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                              Variant& value) override;
  TnxResult CheckRecNoSupport() override;
  TnxResult GetRecNo(int32_t& recNo, uint8_t mode) override;
  TnxResult SetRecNo(int32_t recNo, uint8_t mode) override;
  TnxResult RecordGet(int32_t lockType, void* record) override;
  TnxResult RecordGetNext(int32_t lockType, void* record) override;
  TnxResult RecordGetPrior(int32_t lockType, void* record) override;
  TnxResult RecordGetWithBookmark(int32_t step, int32_t lockType, void* record, void* bookmark,
                                  int32_t bookmarkSize, TnxResult& bookmarkCode) override;
  TnxResult RecordGetWithUnsealedBookmark(int32_t step, int32_t lockType, void* record,
                                          void* bookmark, int32_t bookmarkSize,
                                          TnxResult& bookmarkCode) override;
  TnxResult RecordInsert(int32_t lockType, void* record) override;
  TnxResult RecordModify(void* record, bool releaseLock) override;
  TnxResult RecordDelete(void* record) override;
  TnxResult RecordIsLocked(int32_t lockType, bool& isLocked) override;
  TnxResult RecordRelLock(bool allLocks) override;
  TnxResult GetAutoIncValue(uint32_t& value) override;
  TnxResult SetAutoIncValue(uint32_t value) override;
  TnxResult AddFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                      TnxFilterHandle& filter) override;
  TnxResult SetFilterTimeout(int32_t milliseconds) override;
  TnxResult ActivateFilter(TnxFilterHandle filter) override;
  TnxResult DeactivateFilter(TnxFilterHandle filter) override;
  TnxResult RemoveFilter(TnxFilterHandle filter) override;
  TnxResult SwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                          bool posnOnRec) override;
  TnxResult GetIndexID(int32_t& indexNo) override;
  TnxResult SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                     bool keyIsBuilt, const void* key) override;
  TnxResult RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsBuilt,
                            const void* key, void* record, bool forward, bool first) override;
  TnxResult RangeReset() override;
  TnxResult RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startKeyIsBuilt,
                     const void* startKey, bool startInclusive, int32_t endFieldCount,
                     int32_t endPartialLength, bool endKeyIsBuilt, const void* endKey,
                     bool endInclusive) override;
  TnxResult CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsBuilt,
                        const void* key1, bool key2IsBuilt, const void* key2,
                        int32_t& result) override;
  TnxResult AddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                         TnxFilterHandle& filter) override;
  TnxResult ActivateKeyFilter(TnxFilterHandle filter) override;
  TnxResult DeactivateKeyFilter(TnxFilterHandle filter) override;
  TnxResult RemoveKeyFilter(TnxFilterHandle filter) override;
  TnxResult RecordGetBatch(int32_t blockSize, TnxRecordGetBatchExOptions options, TStream& stream,
                           int32_t limit, bool forward) override;
  TnxResult RecordInsertBatch(TStream& stream) override;
  TnxResult CopyRecords(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                        int32_t limit) override;
  TnxResult CopyRecordsEx(TnxAbstractCursor* targetCursor, uint8_t blobMode, int32_t limit,
                          bool validate) override;
  TnxResult DeleteRecords() override;
  TnxResult BlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) override;
  TnxResult BlobCreateFile(int32_t fieldNo, std::string_view fileName,
                           TnxBlobNr& blobNr) override;
  TnxResult BlobDelete(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult BlobFree(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult BlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                     TStream& stream, bool readOrigin) override;
  TnxResult BlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                      const void* data) override;
  TnxResult BlobTruncate(int32_t fieldNo, TnxBlobNr blobNr, uint32_t newLength) override;
  TnxResult BlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                          bool readOrigin) override;
  TnxResult BlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) override;
  TnxResult TableStreamGetNames(TStringList& strings) override;
  TnxResult TableStreamWrite(std::string_view name, TStream& stream) override;
  TnxResult TableStreamRead(std::string_view name, TStream& stream) override;
  TnxResult TableStreamDelete(std::string_view name) override;
  TnxResult TableIsLocked(uint8_t lockType, bool& isLocked) override;
  TnxResult TableLockAcquire(uint8_t lockType) override;
  TnxResult TableLockRelease(uint8_t lockType, bool allLocks) override;
  TnxResult Clone(uint8_t openMode, TnxAbstractCursor*& cursor) override;
  TnxResult ChangePassword(std::string_view newPassword) override;
  TnxResult GetRecordCount(uint32_t& count, bool useIndexCount) override;
  TnxResult GetRecordCountAsync(TnxAbstractTaskInfo*& taskInfo) override;
  TnxResult GetRecordCountEx(uint8_t mode, uint32_t& count, bool useIndexCount) override;
  TnxResult GetRecordCountAsyncEx(uint8_t mode, TnxAbstractTaskInfo*& taskInfo) override;

protected:
  void BeforeDestruction() override;
  // No caller of VerifyObject takes one: it is no table cursor and locks
  // no table (its table, once made, is a cursor of its own).
  bool FoundByVerifyObject() const noexcept override { return false; }

private:
  const uint8_t* Row(int64_t row) const noexcept {
    return FRows.data() + size_t(row) * size_t(FRecordLength);
  }
  // A step back (below 0), none or forward over the rows in memory.
  TnxResult Step(int32_t step, void* record);
  // The same step, by the table once there is one or a lock is asked.
  TnxResult Read(int32_t step, int32_t lockType, void* record);
  TnxResult ReadWithBookmark(int32_t step, int32_t lockType, void* record, void* bookmark,
                             int32_t bookmarkSize, TnxResult& bookmarkCode, bool sealed);
  TnxResult WriteBookmark(void* buffer, int32_t bookmarkSize, bool sealed) const;
  // The row a bookmark of this cursor names (-1 before the first, Count
  // after the last), or a bookmark code.
  TnxResult BookmarkRow(const void* bookmark, int32_t bookmarkSize, int64_t& row) const;
  // The table, made and positioned on first use; nil with Code set when it
  // cannot be made.
  TnxServerTableCursor* Table(TnxResult& code) noexcept;
  void Materialize();
  // A bookmark of this cursor as the table's bookmark of the same row.
  const void* TableBookmark(const void* bookmark, int32_t bookmarkSize) const;

  TnxServerDatabase& FServerDatabase;
  std::shared_ptr<const TnxDataDictionary> FDictionary;
  std::vector<uint8_t> FRows;
  int64_t FCount;
  int32_t FRecordLength;
  // -1 before the first row, Count after the last.
  int64_t FPosition = -1;
  // The rows' table once made, and each row's bookmark in it.
  TnxServerTableCursor* FTable = nullptr;
  std::vector<uint8_t> FTableBookmarks;
  int32_t FTableBookmarkSize = 0;
  bool FReadOnly = false;
};

}  // namespace nx
