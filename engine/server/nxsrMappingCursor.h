// A server cursor that presents a source cursor through a field mapping:
// callers see records laid out by the handler's presented dictionary, while
// every operation runs on the source cursor in the source's layout. The
// SQL engine presents live (updatable) results this way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nxsdFilterEngineBase.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrBookmarkHandler.h"
#include "nxsrIndexEngineBase.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxMappingFilterEngine, EnxBaseFilterEngineException)

class TnxServerMappingCursor;

// Which presented field is which source field, and how records cross
// between the two layouts. Holds the presented dictionary.
class TnxBaseMappingHandler : public TnxObject {
public:
  // Takes Dictionary over; it is also the presented table descriptor.
  explicit TnxBaseMappingHandler(std::unique_ptr<TnxDataDictionary> dictionary);
  ~TnxBaseMappingHandler() override;

  // Told the cursor once it is made; the base keeps it for descendants
  // (their errors go through its exception handling).
  virtual void AttachCursor(TnxServerMappingCursor* cursor);
  TnxServerMappingCursor* MappingCursor() const noexcept { return FMappingCursor; }
  // Presented field number -> source field number; -1 for none.
  virtual int32_t ExternalToInternal(int32_t fieldNo) = 0;
  // Source field number -> presented field number; -1 for none.
  virtual int32_t InternalToExternal(int32_t fieldNo) = 0;
  // The presented values over the source record; a code ends the caller's
  // operation.
  virtual TnxResult CopyToInternal(const void* presented, void* source) = 0;
  virtual TnxResult CopyToExternal(const void* source, void* presented) = 0;

  TnxDataDictionary* DataDictionary() const noexcept { return FDataDictionary.get(); }
  TnxBaseTableDescriptor* TableDescriptor() const noexcept;

private:
  std::unique_ptr<TnxDataDictionary> FDataDictionary;
  TnxServerMappingCursor* FMappingCursor = nullptr;
};

// Sits in the source cursor's record filter and judges each source record
// by a filter on presented fields: the mapping cursor's own record filter,
// or the filter of one search.
class TnxMappingFilterEngine : public TnxBaseFilterEngine {
  NX_PERSISTENT_CLASS(TnxMappingFilterEngine, "TnxMappingFilterEngine")

  // Filter nil: the cursor's record filter as it stands at each test.
  explicit TnxMappingFilterEngine(TnxServerMappingCursor& cursor,
                                  TnxBaseFilterEngine* filter = nullptr);

  // While the filter exists and is active.
  bool GetActive() const override;
  // Not clonable: nil.
  TnxFilterEngineRef Clone(InxFieldsSource* fieldsSource) const override;
  // Raises 12289: nothing describes it.
  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override;
  // Without an active filter every record passes. A record that cannot be
  // presented raises with the handler's code.
  bool Evaluate(const void* record) override;

private:
  TnxBaseFilterEngine* Filter() const noexcept;

  TnxServerMappingCursor& FCursor;
  TnxBaseFilterEngine* FFilter;
  std::vector<uint8_t> FBuffer;
};

class TnxServerMappingCursor : public TnxServerBaseCursor {
public:
  // Source goes with the mapping cursor unless it is not owned.
  struct TSourceFree {
    bool Owned = true;
    void operator()(TnxServerBaseCursor* cursor) const noexcept {
      if (Owned) nxFreeServerObject(cursor);
    }
  };
  using TSourceRef = std::unique_ptr<TnxServerBaseCursor, TSourceFree>;

  // A mapping cursor over Source, owning Handler and (unless SourceOwned
  // is false) Source, also when the making fails. Without an active index
  // on the source one is chosen; an active index with a key field the
  // handler does not present is refused (12289).
  static TnxServerMappingCursor* Create(TnxServerBaseCursor* source,
                                        std::unique_ptr<TnxBaseMappingHandler> handler,
                                        bool sourceOwned = true);
  // Use Create; public for nxCreateServerObject.
  TnxServerMappingCursor(TSourceRef&& source, std::unique_ptr<TnxBaseMappingHandler>&& handler);
  ~TnxServerMappingCursor() override;

  TnxServerBaseCursor& Source() const noexcept { return *FSource; }
  TnxBaseMappingHandler& Handler() const noexcept { return *FHandler; }

  // --- the abstract cursor
  TnxDataDictionary* GetDataDictionary() override;
  TnxBaseTableDescriptor* GetTableDescriptor() override;
  TnxResult GetTableName(std::string& name) override;
  // Counting in the background is not offered: 12289.
  TnxResult GetRecordCountAsyncEx(uint8_t mode, TnxAbstractTaskInfo*& taskInfo) override;

  // Stored under the cursor's padlock.
  void SetChangeCallback(TnxCursorChangeCallback callback, void* data);
  // The source's scan; every record reaches RecordCallback in the
  // presented layout (in Buffer when given). Raises like the source's.
  void ScanRecords(uint8_t* buffer, bool backward, TnxIndexKeyCallback keyCallback,
                   void* keyData, TnxRecordScanCallback recordCallback, void* recordData,
                   void* state);

  // --- workers
  TnxResult GetRootTableName(std::string& name) override;
  uint8_t GetPositionState() override;
  TnxResult AcquireTransactionLock(bool forWrite, bool noWait) override;
  void ReleaseReadAccess() override;
  TnxResult CheckWriteAllowed() override;
  TnxResult DoSetToBegin() override;
  TnxResult DoSetToCursor(TnxAbstractCursor* otherCursor) override;
  TnxResult DoSetToEnd() override;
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
  TnxResult DoRecordInsert(int32_t lockType, uint8_t insertFlags, void* record) override;
  TnxResult DoRecordModify(void* record, bool releaseLock) override;
  TnxResult DoRecordDelete() override;
  TnxResult DoRecordDeleteInto(void* record) override;
  TnxResult DoRecordIsLocked(int32_t lockType, bool& isLocked) override;
  TnxResult DoRecordRelLock(bool allLocks) override;
  TnxResult DoGetAutoIncValue(uint32_t& value) override;
  TnxResult DoSetAutoIncValue(uint32_t value) override;
  TnxResult SetAutoIncValueUnlocked(uint32_t value) override;
  TnxBaseKeyEngine* ActiveKeyEngine() override { return FKeyEngine.get(); }
  // The source's key filters cannot be reached through this cursor: 12289.
  TnxResult DoAddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                           TnxFilterHandle& filter) override;
  // Only to no index (-1); anything else 12289.
  TnxResult DoSwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                            bool posnOnRec) override;
  // 0 with the presented index, -1 without.
  TnxResult DoGetIndexID(int32_t& indexNo) override;
  // Nothing to reset: the cursor takes no ranges.
  TnxResult DoRangeReset() override { return 0; }
  TnxResult DoDeleteRecords() override;
  TnxResult DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) override;
  TnxResult DoBlobCreateFile(int32_t fieldNo, std::string_view fileName,
                             TnxBlobNr& blobNr) override;
  TnxResult DoBlobDelete(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult DoBlobFree(int32_t fieldNo, TnxBlobNr blobNr) override;
  TnxResult DoBlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                       TStream& stream, bool readOrigin) override;
  TnxResult DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                        const void* data) override;
  TnxResult DoBlobTruncate(int32_t fieldNo, TnxBlobNr blobNr, uint32_t newLength) override;
  TnxResult DoBlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                            bool readOrigin) override;
  TnxResult DoBlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) override;
  TnxResult DoTableStreamGetNames(TStringList& strings) override;
  TnxResult DoTableStreamWrite(std::string_view name, TStream& stream) override;
  TnxResult DoTableStreamRead(std::string_view name, TStream& stream) override;
  TnxResult DoTableStreamDelete(std::string_view name) override;
  TnxResult DoTableIsLocked(uint8_t lockType, bool& isLocked) override;
  TnxResult DoTableLockAcquire(uint8_t lockType) override;
  TnxResult DoTableLockRelease(uint8_t lockType, bool allLocks) override;
  TnxResult DoChangePassword(std::string_view newPassword) override;
  TnxResult GetTablePassword(std::string& password) override;
  TnxResult DoGetRecordCount(uint8_t mode, uint32_t& count, bool useIndexCount) override;

  // The presented index's key engine and bookmark handler (nil without).
  TnxBookmarkHandler* BookmarkHandler() const noexcept { return FBookmarkHandler.get(); }

protected:
  void Construct() override;
  void BeforeDestruction() override;

private:
  friend class TnxMappingFilterEngine;

  // Chooses and activates an index on a source that has none; -1 when no
  // index suits.
  int32_t ChooseSourceIndex();
  bool KeyFullyPresented(const TnxIndexDescriptor& index);
  // The presented dictionary's one index, its key engine and bookmark
  // handler, for the source's active index.
  void PresentIndex(int32_t sourceIndex);
  void DropPresentedIndex();
  // Presented -> source field number; 9986 for a field the source lacks.
  TnxResult SourceField(int32_t fieldNo, int32_t& sourceFieldNo);
  // The source-layout buffer, presented into Record when given.
  TnxResult Present(TnxResult code, void* record);
  TnxResult CheckWritable() const noexcept { return ReadOnly() ? ReadOnlyCode() : 0; }

  TnxPadlock FPadlock;
  TSourceRef FSource;
  std::unique_ptr<TnxBaseMappingHandler> FHandler;
  std::vector<uint8_t> FSourceBuffer;
  std::vector<uint8_t> FPresentedBuffer;
  int32_t FSourceIndex = -1;
  int32_t FPresentedIndex = -1;
  std::unique_ptr<TnxBaseKeyEngine> FKeyEngine;
  std::unique_ptr<TnxBookmarkHandler> FBookmarkHandler;
  std::vector<uint8_t> FBookmarkBuffer;
  TnxFilterHandle FSourceFilter = nullptr;
};

}  // namespace nx
