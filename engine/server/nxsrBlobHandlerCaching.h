// The BLOB handler of newer clients: new BLOBs go into the table at once,
// but deletions of existing BLOBs and changes to their contents wait in a
// private cache table until the record that refers to them is posted, so
// that an abandoned edit leaves the table's BLOBs untouched.
//
// The cache table is a private temporary table on the owning cursor's
// database: its changes join the transaction of the operation that makes
// them, so a failed post leaves cache and table as they were.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsrBlobHandlerBase.h"

namespace nx {

class TnxDataDictionary;
class TnxServerTableCursor;

// States of a cache entry.
inline constexpr uint8_t nxbsCreated = 0;   // made by this cursor, no posted record yet
inline constexpr uint8_t nxbsDeleted = 1;   // deleted by this cursor; the table's BLOB intact
inline constexpr uint8_t nxbsModified = 2;  // changed content in the cache; the table's intact
// The cache table's row that keeps the last posted cache BLOB for the next
// copy, whose blocks it writes over instead of allocating and freeing a
// BLOB's worth each edit (its cached BLOB is null while an entry has it).
// Its key is no BLOB number of any table.
inline constexpr uint8_t nxbsSpare = 3;
inline constexpr TnxBlobNr nxCachingBlobSpareKey = ~TnxBlobNr(0);

class TnxCachingBlobHandler : public TnxBaseBlobHandler {
public:
  TnxCachingBlobHandler(TnxServerTableCursor* cursor, TnxFieldsDescriptor& fields,
                        TnxBaseBlobLinkHandler* linkHandler, TnxBaseBlobEngine& blobEngine);
  ~TnxCachingBlobHandler() override;

  // The dictionary every cache table is made from, built once per process:
  // "BlobNr" (int64), "BlobStateInfo" (byte), "CachedBlob" (BLOB),
  // "FieldNo" (int32) and the index "Default" on "BlobNr".
  static const TnxDataDictionary& EnsureCacheDictionary();

  TnxResult CreateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                       TnxBlobNr& blobNr) override;
  TnxResult CreateFileBlob(TnxBaseTransaction* transaction, int32_t fieldNo, TnxBlobNr& blobNr,
                           const std::string& fileName) override;
  TnxResult CreateBlobLink(TnxBaseTransaction* transaction, int32_t fieldNo, TnxBlobNr& blobNr,
                           TnxBlobNr linked, const std::string& tableName) override;
  TnxResult DeleteBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                       TnxBlobNr blobNr) override;
  // Freed is always false: a pending BLOB is dropped from the cache only.
  TnxResult FreeBlobIfEmpty(TnxBaseTransaction* transaction, int32_t fieldNo, bool& freed,
                            TnxBlobNr blobNr) override;
  TnxResult TruncateBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t newLength,
                         TnxBlobNr blobNr) override;
  TnxResult WriteBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t offset,
                      uint64_t count, const void* buffer, TnxBlobNr blobNr) override;
  // Stored: the table's BLOB, without this cursor's pending change.
  TnxResult GetBlobLength(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t& length,
                          TnxBlobNr blobNr, bool stored) override;
  TnxResult GetBlobLinkInfo(TnxBaseTransaction* transaction, int32_t fieldNo,
                            std::string& tableName, TnxBlobNr& linked,
                            TnxBlobNr blobNr) override;
  TnxResult ReadBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t offset,
                     uint64_t count, TStream& stream, TnxBlobNr blobNr, bool stored) override;
  TnxResult GetCachedBlobState(TnxBaseTransaction* transaction, int32_t fieldNo, bool& cached,
                               TnxBlobNr blobNr) override;
  TnxResult DeleteRecordBlobs(TnxBaseTransaction* transaction, const void* record) override;
  TnxResult PrepareInsertedRecordBlobs(TnxBaseTransaction* transaction, void* record) override;
  TnxResult PrepareModifiedRecordBlobs(TnxBaseTransaction* transaction, void* newRecord) override;
  TnxResult FinishModifiedRecordBlobs(TnxBaseTransaction* transaction, const void* oldRecord,
                                      const void* newRecord) override;
  bool HasCachedChanges() override;

private:
  struct TEntry {
    uint8_t State = 0;
    TnxBlobNr Cached = 0;  // 0: none
  };
  // False without a cache table; else the cache cursor stays on the entry.
  bool FindCacheEntry(TnxBlobNr blobNr, TEntry& entry);
  // The numbers given entries are forgotten once the cache holds none
  // outside a transaction, where no rollback can bring one back.
  void ForgetRemovedEntries();
  // The row of the key, the spare's included.
  bool FindCacheRow(TnxBlobNr key, TEntry& entry);
  // The row the cursor is on, rewritten with another cached BLOB (0: none):
  // a BLOB passes between rows without a key changing, so that the index
  // never runs empty and fills again.
  void SetCachedBlob(TnxBlobNr cached);
  void InsertCacheRow(int32_t fieldNo, uint8_t state, TnxBlobNr cached, TnxBlobNr key);
  // The spare BLOB taken for an entry in state 2 of BlobNr; false without
  // one.
  bool TakeSpare(int32_t fieldNo, TnxBlobNr blobNr, TnxBlobNr& cached);
  // A posted entry of BlobNr goes: its BLOB stays as the spare unless there
  // is one or it is too large to keep.
  void RetireCacheEntry(int32_t fieldNo, TnxBlobNr blobNr, uint32_t length);
  void EnsureCacheTable();
  // Raises the cache table's code.
  void AddCacheEntry(int32_t fieldNo, uint8_t state, TnxBlobNr cached, TnxBlobNr blobNr);
  // The entry FindCacheEntry found; raises its code (OrCode instead when
  // given).
  void RemoveCacheEntry(TnxResult orCode = 0);
  // The table BLOB's length.
  uint64_t StoredLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr);
  // The cache BLOB of a new entry of BlobNr in state 2: the spare, cut to
  // at most Length bytes, or a new one.
  TnxBlobNr NewCachedCopy(int32_t fieldNo, TnxBlobNr blobNr, uint64_t length);
  // Count bytes of the table's BLOB from Offset to the cached BLOB at the
  // same offset, with the bytes of a write (Offset, Count, Bytes) laid over
  // them on the way when given, so that each byte is written once.
  struct TOverlay {
    uint64_t Offset;
    uint64_t Count;
    const uint8_t* Bytes;
  };
  void CopyTableToCache(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                        uint64_t count, TnxBlobNr cached, const TOverlay* overlay = nullptr);
  // The cached BLOB written over the table's BLOB, which takes its length;
  // the length.
  uint32_t CopyCacheToTable(TnxBaseTransaction* transaction, TnxBlobNr cached, TnxBlobNr blobNr);
  // The field's BLOB number, 0 when null.
  TnxBlobNr BlobOf(int32_t field, const void* record) const;

  TnxServerTableCursor* FCursor;
  TnxBaseBlobEngine& FBlobEngine;
  TnxFieldsDescriptor& FFields;
  std::vector<int32_t> FBlobFields;
  // Cleared by the cache cursor when something else frees it first.
  TnxServerTableCursor* FCache = nullptr;
  std::vector<uint8_t> FCacheRecord;
  // Every BLOB number given an entry since the cache was last seen without
  // entries outside a transaction: a superset of the numbers with entries,
  // rollbacks included, so that a number outside it needs no lookup.
  std::unordered_set<TnxBlobNr> FEntryNrs;
  // An entry went since the cache was last seen without entries.
  bool FEntryRemoved = false;
  // The copies' bounded buffer, kept between copies.
  std::vector<uint8_t> FChunk;
};

}  // namespace nx
