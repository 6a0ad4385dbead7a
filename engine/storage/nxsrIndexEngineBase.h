// The index kinds: the indices engine, one per table, owns one index engine
// per index and keeps every index in step with the records; an index
// engine stores the keys of one index and moves index paths over them. A
// path is a position inside one index (what a cursor holds) and can be
// saved as a bookmark. Bulk builders add the keys of many records.
//
// Readers on other threads (shared and snapshot cursors) use the writer's
// engines: what a read needs lives in its path and in the operation, never
// in the engine. Changes run under the table's write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxllComponent.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrBookmarkHandler.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrSubEngineBase.h"

namespace nx {

class TnxBaseRecordEngine;
class TnxBaseIndexEngine;
class TnxBaseIndicesEngine;
class InxTransactionPending;

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseIndicesEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseIndexEngineException, EnxBaseSubEngineException)

// Key-violation operations.
enum TnxKeyViolationOperation : int32_t {
  nxkvInsert = 0,
  nxkvDelete = 1,
  nxkvModifyDelete = 2,
  nxkvModifyInsert = 3,
};

// Access to the stored header of one index (root, counts) for one
// operation; it opens the file header for writing only when it marks the
// file dirty, so readers and snapshots never write.
class TnxBaseIndexHeaderAccess : public TnxObject {
public:
  TnxBaseIndexHeaderAccess(TnxBaseTransaction* transaction, int32_t partialLength,
                           int32_t fieldCount, bool markIndexDirty, bool markFileDirty,
                           TnxBaseIndexEngine& indexEngine);
  ~TnxBaseIndexHeaderAccess() override;

  virtual int32_t GetRoot() = 0;
  virtual void SetRoot(int32_t block) = 0;
  virtual int32_t GetNodeCount() = 0;
  virtual void SetNodeCount(int32_t count) = 0;
  virtual int32_t GetKeyCount() = 0;
  virtual void SetKeyCount(int32_t count) = 0;
  virtual int64_t GetHeaderTransactionNumber() = 0;

  // The header of the index's file, opened on first use.
  TnxBaseFileHeaderAccess& FileHeader();

  TnxBaseTransaction* const Transaction;
  TnxBaseIndexEngine& IndexEngine;
  const uint32_t OwnerID;
  const int32_t FieldCount;
  const int32_t PartialLength;
  const bool MarkIndexDirty;
  const bool MarkFileDirty;

private:
  std::unique_ptr<TnxBaseFileHeaderAccess> FFileHeader;
};

// One end of a key range as a cursor passes it; absent when Present is 0
// (or no bound is given at all).
struct TnxIndexRangeBound {
  const void* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  uint8_t Exclusive = 0;  // 0: the bound key belongs to the range
  uint8_t Present = 0;
};

// Asked with each key a scan accepts: 1 skips the entry, 2 ends the scan
// on it, anything else goes on to the record.
using TnxIndexKeyCallback = uint8_t (*)(void* userData, const void* key, TnxRefNr refNr);

// A position inside one index (or, without an index engine, a reference
// only).
class TnxBaseIndexPath : public TnxPersistent {
  NX_PERSISTENT_CLASS(TnxBaseIndexPath, "TnxBaseIndexPath")
  // Nil engine: the shared bookmark handler, no key.
  explicit TnxBaseIndexPath(TnxBaseIndexEngine* engine);
  ~TnxBaseIndexPath() override;
  TnxBaseIndexPath(const TnxBaseIndexPath&) = delete;
  TnxBaseIndexPath& operator=(const TnxBaseIndexPath&) = delete;

  // From a path of the same engine; any other source raises the assign
  // error.
  void Assign(const TnxPersistent* source) override;
  virtual void Clear();
  void SetToEnd();
  void SetToBegin();
  void SetCrackBefore();
  void SetCrackAfter();
  void MarkDeleted();
  // The key built from the record with filters ignored; no record (9986)
  // leaves the key invalid; other failures are returned.
  TnxResult SetToRecord(const void* record, TnxRefNr refNr);
  // This path (of Source's engine) as SetToRecord would leave Source:
  // Source's place hints taken over, its key bytes under a key that cannot
  // be built. Source is left as it was, so that the two can trade places.
  TnxResult SetToRecordFor(const TnxBaseIndexPath& source, const void* record, TnxRefNr refNr);
  bool IsOnRecord() const noexcept { return Position == nxppOnRecord; }
  bool IsOnCrack() const noexcept {
    return Position == nxppCrackBefore || Position == nxppCrackAfter;
  }
  bool IsAtEnd() const noexcept { return Position == nxppEOF; }
  bool IsAtBegin() const noexcept { return Position == nxppBOF; }
  bool IsDeleted() const noexcept { return Deleted; }
  TnxResult GetPositionError() const noexcept;
  // 9986 when the buffer is shorter than the bookmark.
  // Sealed false: see TnxBookmarkHandler::WriteBookmark.
  TnxResult GetBookmark(void* buffer, int32_t size, bool sealed = true) const;
  TnxResult CheckBookmark(const void* bookmark, int32_t size) const;
  TnxResult CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                             int32_t size) const;
  TnxResult SetToBookmark(const void* bookmark, int32_t size);
  TnxResult BookmarkToVariant(const void* bookmark, int32_t size, Variant& value) const;
  int32_t GetBookmarkSize() const noexcept { return BookmarkHandler.GetBookmarkSize(); }
  // A path of the same class on the same engine at the same place.
  std::unique_ptr<TnxBaseIndexPath> Clone() const;

  TnxBaseIndexEngine* const IndexEngine;
  TnxBookmarkHandler& BookmarkHandler;
  TnxRefNr RefNr = 0;
  bool KeyValid = false;
  uint8_t* Key = nullptr;
  uint8_t Position = nxppNone;
  bool Deleted = false;

protected:
  TnxBaseKeyEngine* KeyEngine() const noexcept;
  // What a path of an index class keeps beyond these fields that
  // SetToRecord leaves standing (its last leaf), from a path of its class.
  virtual void TakePlaceHints(const TnxBaseIndexPath&) {}
};

// The key count of an index: keys one transaction inserted or deleted
// without opening the index header.
class TnxDeferredKeyCount final : public TnxDeferredCount {
public:
  explicit TnxDeferredKeyCount(TnxBaseIndexEngine& engine) noexcept : Engine(engine) {}
  bool Add(TnxBaseTransaction& transaction, int32_t change = 1) {
    return TnxDeferredCount::Add(transaction, change);
  }

protected:
  void WriteChange(TnxBaseTransaction& owner, uint32_t change) override;

private:
  TnxBaseIndexEngine& Engine;
};

// Stores the keys of one index.
class TnxBaseIndexEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseIndexEngine, TnxIndexDescriptor, TnxBaseIndicesEngine&,
                                   TnxIndexDescriptor&, std::unique_ptr<TnxBaseKeyEngine>>;
  using TException = EnxBaseIndexEngineException;
  static constexpr std::string_view KindWord = "index";

  TnxBaseIndexEngine(TnxBaseIndicesEngine& indices, TnxIndexDescriptor& descriptor,
                     std::unique_ptr<TnxBaseKeyEngine> keyEngine);
  ~TnxBaseIndexEngine() override;

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // The key engine class prepares the key descriptor.
  static void AdjustDescriptor(TnxIndexDescriptor& descriptor);
  // The class named by the descriptor's index engine, then its
  // adjustment.
  static void PrepareDescriptorByName(TnxIndexDescriptor& descriptor);

  virtual std::unique_ptr<TnxBaseIndexPath> CreateIndexPath() = 0;
  // Writes what the engine holds back for the transaction first.
  std::unique_ptr<TnxBaseIndexHeaderAccess> CreateHeaderAccess(TnxBaseTransaction* transaction,
                                                               bool markFileDirty,
                                                               int32_t fieldCount,
                                                               int32_t partialLength,
                                                               bool markIndexDirty);
  // Builder of the framework: key by key through InsertKey.
  virtual std::unique_ptr<class TnxBaseBulkBuilder> CreateBulkBuilder(TnxBaseTransaction* transaction);
  // Fills the index, which must be empty, with count entries given in key
  // order. The framework's loader inserts them one by one.
  virtual std::unique_ptr<class TnxBaseIndexLoader> CreateLoader(TnxBaseTransaction* transaction,
                                                                 uint64_t count);
  // Whether an entry already there with an equal key refuses this one.
  bool RefusesEqualKey(const void* key) const;

  virtual void EmptyIndex(TnxBaseTransaction* transaction) = 0;
  // False when refused (a duplicate): nothing changed.
  virtual bool InsertKey(TnxBaseTransaction* transaction, const void* key, TnxBaseIndexPath* path,
                         TnxRefNr refNr) = 0;
  // Count keys, Stride bytes apart, with their references, without a
  // path: how many went in before the first refused one (the rest are not
  // tried). Key by key through InsertKey unless the engine knows better.
  virtual size_t InsertKeys(TnxBaseTransaction* transaction, const uint8_t* keys, size_t stride,
                            const TnxRefNr* refs, size_t count);
  // False when the entry is not there.
  virtual bool DeleteKey(TnxBaseTransaction* transaction, const void* key, TnxBaseIndexPath* path,
                         TnxRefNr refNr) = 0;
  virtual int32_t GetKeyCount(TnxBaseTransaction* transaction) = 0;
  // Writes what the engine holds back (the key count, and changes of its
  // own): for whichever transaction before the index goes or the indices
  // change, for the transaction the header is opened for.
  virtual void WriteDeferred() { DeferredKeys.Write(); }
  virtual void WriteDeferredFor(const TnxBaseTransaction* transaction) {
    DeferredKeys.WriteFor(transaction);
  }

  // Positions path by key in one of the search modes 0..10; field count
  // and partial length compare a prefix of the key.
  virtual bool FindKey(TnxBaseTransaction* transaction, const void* key,
                       TnxBaseFilterEngine* keyFilter, uint8_t mode, TnxBaseIndexPath* path,
                       TnxRefNr refNr, int32_t fieldCount, int32_t partialLength) = 0;
  // One entry on (back), the path resynchronised first; false at the end
  // (beginning), where the path then is.
  virtual bool NextKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                       TnxBaseFilterEngine* keyFilter) = 0;
  virtual bool PriorKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                        TnxBaseFilterEngine* keyFilter) = 0;
  // Finds the path's entry again after the index changed, or the crack
  // where it was.
  virtual void ResyncPath(TnxBaseTransaction* transaction, TnxBaseIndexPath* path) = 0;
  // Walks the range forwards (backwards) from its start (end): each entry
  // the key filter accepts goes to the key callback, then its record,
  // when the record filter accepts it, to the record callback (read into
  // recordBuffer when given). A callback that stops leaves the path on
  // its entry; otherwise the path ends at the end (beginning). The
  // transaction's level cannot end while a scan runs.
  virtual void FindNextMatching(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                                TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                                const TnxIndexRangeBound* rangeStart,
                                const TnxIndexRangeBound* rangeEnd, void* value,
                                TnxRecordScanCallback callback, void* userData,
                                TnxIndexKeyCallback keyCallback, void* keyUserData,
                                uint8_t* recordBuffer) = 0;
  virtual void FindPriorMatching(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                                 TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                                 const TnxIndexRangeBound* rangeStart,
                                 const TnxIndexRangeBound* rangeEnd, void* value,
                                 TnxRecordScanCallback callback, void* userData,
                                 TnxIndexKeyCallback keyCallback, void* keyUserData,
                                 uint8_t* recordBuffer) = 0;
  // FindNextMatching without key callback or record buffer, whose scan may
  // test each record with Pretest before the callback (TnxRecordPretest).
  virtual void FindNextPretested(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                                 TnxBaseFilterEngine* keyFilter,
                                 TnxBaseFilterEngine* recordFilter,
                                 const TnxIndexRangeBound* rangeStart,
                                 const TnxIndexRangeBound* rangeEnd, void* value,
                                 TnxRecordScanCallback callback, void* userData,
                                 TnxRecordPretest* pretest) {
    (void)pretest;
    FindNextMatching(transaction, path, keyFilter, recordFilter, rangeStart, rangeEnd, value,
                     callback, userData, nullptr, nullptr, nullptr);
  }
  // FindNextMatching (FindPriorMatching when Backward) over the range of
  // one inclusive key at both ends, without filters or key callback, each
  // record where the engine holds it. An engine may find the one entry of
  // a whole key of an index without duplicates by a single search.
  virtual void FindEqualKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                            const TnxIndexRangeBound& bound, bool backward, void* value,
                            TnxRecordScanCallback callback, void* userData);
  // Whether the range of FindEqualKey holds an entry, no record read; the
  // path is left past the range.
  virtual bool HoldsEqualKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                             const TnxIndexRangeBound& bound);
  // The 1-based position of the path's entry among the entries of the
  // range the filters accept, counted from the start or the end; the
  // path's position error, 8709, or 8705/8706 outside the range.
  virtual TnxResult GetRecordNumber(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                                    bool fromEnd, uint32_t& number,
                                    TnxBaseFilterEngine* keyFilter,
                                    TnxBaseFilterEngine* recordFilter,
                                    const TnxIndexRangeBound* rangeStart,
                                    const TnxIndexRangeBound* rangeEnd) = 0;
  // The path on the entry at that position; the path's position error
  // (8705 for 0 from the start, 8706 past the last).
  virtual TnxResult SetToRecordNumber(TnxBaseTransaction* transaction, uint32_t number,
                                      bool fromEnd, TnxBaseFilterEngine* keyFilter,
                                      TnxBaseFilterEngine* recordFilter,
                                      const TnxIndexRangeBound* rangeStart,
                                      const TnxIndexRangeBound* rangeEnd,
                                      TnxBaseIndexPath* path) = 0;
  // The keys in the range: exact inside one leaf, else an estimate.
  virtual TnxResult CountKeysInRange(TnxBaseTransaction* transaction,
                                     const TnxIndexRangeBound* rangeStart, bool reversed,
                                     uint32_t& count, const TnxIndexRangeBound* rangeEnd) = 0;

  // Leaves 9729 and its message as the thread's last error; answers 9729.
  TnxResult BuildKeyViolation(TnxKeyViolationOperation operation, const void* key,
                              TnxRefNr refNr) const;

private:
  void WriteHeldPending();

public:
  // Entries one transaction holds back in memory for this index (gathered
  // full-text postings): an operation of that transaction on the index
  // writes them first, which takes them off. Only an engine whose every
  // operation begins so says SeesPending.
  void HoldPending(InxTransactionPending* pending, TnxBaseTransaction* owner) noexcept {
    PendingChanges = pending;
    PendingOwner = owner;
  }
  void WritePendingFor(const TnxBaseTransaction* transaction) {
    if (PendingOwner && PendingOwner == transaction) [[unlikely]]
      WriteHeldPending();
  }
  bool SeesPending = false;
  InxTransactionPending* PendingChanges = nullptr;
  TnxBaseTransaction* PendingOwner = nullptr;
  // An insert that did not open the header counts its key here.
  TnxDeferredKeyCount DeferredKeys{*this};

  TnxBaseIndicesEngine& IndicesEngine;
  std::unique_ptr<TnxBaseKeyEngine> KeyEngine;
  std::unique_ptr<TnxBookmarkHandler> BookmarkHandler;
  TnxBlockAccess& BlockAccess;
  int32_t IndexNumber;
  const std::string IndexName;
  bool AllowDups;
  bool DupsOnlyWithNull;
  bool IsRefKey;
};

using TnxIndexEngines = std::vector<std::unique_ptr<TnxBaseIndexEngine>>;

// Fills an empty index from entries in key order. Until Finish the index
// is not whole: a loader given up must be followed by a rollback.
class TnxBaseIndexLoader {
public:
  virtual ~TnxBaseIndexLoader() = default;
  // False when refused (out of order, or an equal key the index does not
  // allow): nothing added.
  virtual bool Add(const void* key, TnxRefNr refNr) = 0;
  virtual void Finish() = 0;
};

// The keys of many records and their references, sorted as the index
// orders its entries (key, then reference).
class TnxIndexKeyBatch {
public:
  explicit TnxIndexKeyBatch(TnxBaseIndexEngine& engine);
  void Reserve(size_t count);
  void Add(const void* key, TnxRefNr refNr);
  // Keys that came in order (records written in key order) are only
  // checked.
  void Sort();
  void Clear() noexcept;
  size_t Size() const noexcept { return FEntries.size(); }
  size_t Bytes() const noexcept { return FKeys.size() + FEntries.size() * sizeof(TEntry); }
  // What an entry adds to Bytes beside its key.
  static constexpr size_t EntryBytes() noexcept { return sizeof(TEntry); }
  // The i-th entry (in key order once sorted).
  const uint8_t* Key(size_t i) const noexcept { return FKeys.data() + FEntries[i].Key; }
  TnxRefNr RefNr(size_t i) const noexcept { return TnxRefNr(FEntries[i].RefNr); }
  // The first sorted entry that an equal key before it refuses, or Size().
  size_t FirstRefused() const;
  // The sorted entries into an empty index; false at a refusal (the
  // loader's), with at its entry.
  bool LoadInto(TnxBaseTransaction* transaction, size_t& at) const;

  TnxBaseIndexEngine& Engine;

private:
  struct TEntry {
    int64_t RefNr;
    size_t Key;
  };
  std::vector<uint8_t> FKeys;
  std::vector<TEntry> FEntries;
};

// Adds the keys of many records.
class TnxBaseBulkBuilder : public TnxObject {
public:
  virtual TnxResult AddRecord(TnxRefNr refNr, const void* record,
                              TnxBaseTransaction* transaction) = 0;
  virtual TnxResult Finish(TnxBaseTransaction* transaction) = 0;
  // About how many records will come: room for them may be made at once.
  virtual void ExpectRecords(uint64_t count) { (void)count; }
};

// One builder per index, run in index order up to the first failure.
class TnxBulkBuilderHub : public TnxBaseBulkBuilder {
public:
  explicit TnxBulkBuilderHub(std::vector<std::unique_ptr<TnxBaseBulkBuilder>> builders)
      : Builders(std::move(builders)) {}
  TnxResult AddRecord(TnxRefNr refNr, const void* record, TnxBaseTransaction* transaction) override;
  TnxResult Finish(TnxBaseTransaction* transaction) override;
  void ExpectRecords(uint64_t count) override;
  std::vector<std::unique_ptr<TnxBaseBulkBuilder>> Builders;
};

// Key by key through InsertKey; a refusal marks the transaction corrupt.
class TnxDefaultIndexBulkBuilder : public TnxBaseBulkBuilder {
public:
  TnxDefaultIndexBulkBuilder(TnxBaseTransaction* transaction, TnxBaseIndexEngine& engine);
  ~TnxDefaultIndexBulkBuilder() override;
  TnxResult AddRecord(TnxRefNr refNr, const void* record, TnxBaseTransaction* transaction) override;
  TnxResult Finish(TnxBaseTransaction* transaction) override;

  TnxBaseIndexEngine& IndexEngine;
  TnxBaseKeyEngine& KeyEngine;

protected:
  uint8_t* FKey;
};

// Collects the keys, then sorts them and refuses equal ones a batch at a
// time (a batch is bounded in memory): into an empty index a batch is
// loaded in key order, into one that holds keys it is inserted. A refusal
// marks the transaction corrupt, as the framework's builder does.
class TnxSortedIndexBulkBuilder : public TnxDefaultIndexBulkBuilder {
public:
  static constexpr size_t BatchBytes = size_t(128) << 20;
  TnxSortedIndexBulkBuilder(TnxBaseTransaction* transaction, TnxBaseIndexEngine& engine,
                            size_t batchBytes = BatchBytes);
  TnxResult AddRecord(TnxRefNr refNr, const void* record, TnxBaseTransaction* transaction) override;
  TnxResult Finish(TnxBaseTransaction* transaction) override;
  // The batch's room made for the records, up to a batch: grown by
  // doubling instead, a large one is copied and its pages faulted in anew
  // at each step.
  void ExpectRecords(uint64_t count) override;

private:
  TnxResult Flush(TnxBaseTransaction* transaction);
  TnxResult Refuse(TnxBaseTransaction* transaction, size_t at);

  TnxIndexKeyBatch FBatch;
  const size_t FBatchBytes;
};

// The indexes of one table.
class TnxBaseIndicesEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseIndicesEngine, TnxBaseIndicesDescriptor,
                                   TnxBaseIndicesDescriptor&, TnxBaseTransaction*,
                                   TnxBaseRecordEngine*, const TnxBlockAccessList&>;
  using TException = EnxBaseIndicesEngineException;
  static constexpr std::string_view KindWord = "indices";

  TnxBaseIndicesEngine(TnxBaseIndicesDescriptor& descriptor, TnxBaseRecordEngine* recordEngine,
                       const TnxBlockAccessList& accesses);
  ~TnxBaseIndicesEngine() override;

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // The dictionary's indices descriptor, when there is one, prepared by
  // its engine class.
  static void PrepareDictionary(TnxBaseTableDescriptor& table);
  // Every index descriptor prepared by its index engine class.
  static void AdjustDescriptor(TnxBaseIndicesDescriptor& descriptor);
  static void PrepareDescriptorByName(TnxBaseIndicesDescriptor& descriptor);

  // The engine named by the indices descriptor; a transaction means the
  // files are being created. Nil without an indices descriptor.
  static std::unique_ptr<TnxBaseIndicesEngine> CreateForDictionary(
      TnxBaseIndicesDescriptor* descriptor, const TnxBlockAccessList& accesses,
      TnxBaseTransaction* transaction, TnxBaseRecordEngine* recordEngine);

  virtual void CreateIndexStorage(TnxBaseTransaction* transaction, int32_t indexNumber);
  virtual void DropIndexStorage(TnxBaseTransaction* transaction, int32_t indexNumber);
  // The engine's own view of an index's storage, as UnloadLastIndex and
  // ReloadIndex change the engines in memory.
  virtual void IndexStorageUnloaded(int32_t indexNumber);
  virtual void IndexStorageReloaded(int32_t indexNumber);
  virtual std::unique_ptr<TnxBaseIndexHeaderAccess> CreateHeaderAccessObject(
      TnxBaseTransaction* transaction, int32_t partialLength, int32_t fieldCount,
      bool markIndexDirty, bool markFileDirty, TnxBaseIndexEngine& engine) = 0;
  // Nil without indexes.
  virtual std::unique_ptr<TnxBaseBulkBuilder> CreateBulkBuilder(TnxBaseTransaction* transaction);

  TnxBaseIndexEngine& GetIndexEngine(int32_t number) const;
  int32_t IndexEngineCount() const noexcept { return int32_t(FIndexEngines.size()); }
  int32_t BlockAccessCount() const noexcept { return int32_t(FBlockAccesses.size()); }
  TnxBlockAccess& BlockAccess(int32_t fileNumber) const;

  // The record's keys in every index; on a refusal (9729) or failure the
  // keys already added are taken out again.
  TnxResult InsertRecordKeys(TnxBaseTransaction* transaction, const void* record,
                             TnxBaseIndexPath* path, TnxRefNr refNr);
  // The keys of Count records (Records[i] stored as Refs[i]) in every
  // index, index by index. A refusal (9729) or failure leaves the keys
  // already added: the caller's transaction can only be rolled back.
  TnxResult InsertRecordsKeys(TnxBaseTransaction* transaction, const uint8_t* const* records,
                              const TnxRefNr* refs, size_t count);
  TnxResult DeleteRecordKeys(TnxBaseTransaction* transaction, const void* record,
                             TnxBaseIndexPath* path, TnxRefNr refNr);
  TnxResult UpdateRecordKeys(TnxBaseTransaction* transaction, const void* oldRecord,
                             TnxBaseIndexPath* path, const void* newRecord, TnxRefNr newRefNr,
                             TnxRefNr oldRefNr);
  // The descriptor already holds the new index as its last one (15425
  // otherwise).
  // What every index holds back (its deferred key count into its header):
  // before the indexes change in number or place, and before the engine
  // goes.
  void WriteDeferredKeyCounts();
  void AddIndex(TnxBaseTransaction* transaction, int32_t number);
  // The descriptor already lost the index (15425 otherwise).
  void DropIndex(TnxBaseTransaction* transaction, int32_t number);
  // In memory only, after a rollback took the storage back: the last index
  // engine goes (the descriptor lost it already), or the engine of the
  // descriptor's index Number is made again at Number. 15425 otherwise.
  void UnloadLastIndex();
  void ReloadIndex(int32_t number);

  TnxBaseIndicesDescriptor& Descriptor;
  TnxBaseRecordEngine* const RecordEngine;

protected:
  // The framework's part of creation: one index engine per index.
  void CreateIndexEngines();
  std::unique_ptr<TnxBaseIndexEngine> CreateIndexEngine(TnxIndexDescriptor& descriptor);

private:
  struct TScratch {
    uint8_t* KeyA = nullptr;
    uint8_t* KeyB = nullptr;
    bool OldBuilt = false;
    bool NewBuilt = false;
    int32_t Changed = 0;
  };
  void AllocScratch();
  void FreeScratch() noexcept;
  // Index numbers and bookmark handlers from From on follow the list.
  void RenumberFrom(size_t from);
  [[noreturn]] static void RaiseBadIndexNumber(int32_t number);

  TnxBlockAccessList FBlockAccesses;
  TnxIndexEngines FIndexEngines;
  std::vector<TScratch> FScratch;
};

}  // namespace nx
