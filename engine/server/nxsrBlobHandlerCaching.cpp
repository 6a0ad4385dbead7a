#include "nxsrBlobHandlerCaching.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "nxllBdeStrings.h"
#include "nxllTypes.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Fields of the cache table.
constexpr int32_t nxcfBlobNr = 0;
constexpr int32_t nxcfState = 1;
constexpr int32_t nxcfCached = 2;
constexpr int32_t nxcfFieldNo = 3;

std::unique_ptr<TnxDataDictionary> BuildCacheDictionary() {
  auto d = TnxDataDictionary::Create();
  // "Default" must be index 0.
  d->RemoveIndicesDescriptor();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("BlobNr", "", nxtInt64, 0, 0, true);
  fields.AddField("BlobStateInfo", "", nxtByte, 0, 0, true);
  fields.AddField("CachedBlob", "", nxtBlob, 0, 0, false);
  fields.AddField("FieldNo", "", nxtInt32, 0, 0, true);
  static_cast<TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("Default", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(nxcfBlobNr);
  d->CreateBlobDescriptor();
  d->CheckValid(true);
  return d;
}

TnxResult BlobError() { return DBIERR_BLOBERROR; }

// The cursor API counts BLOB bytes in 32 bits.
uint32_t Narrow(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max())
    throw EnxBaseException::CreateByCode(DBIERR_INVALIDPARAM);
  return uint32_t(value);
}

}  // namespace

const TnxDataDictionary& TnxCachingBlobHandler::EnsureCacheDictionary() {
  // Built once, race-free; a failed build is tried again by the next call.
  static const std::unique_ptr<TnxDataDictionary> dictionary = BuildCacheDictionary();
  return *dictionary;
}

TnxCachingBlobHandler::TnxCachingBlobHandler(TnxServerTableCursor* cursor,
                                             TnxFieldsDescriptor& fields,
                                             TnxBaseBlobLinkHandler* linkHandler,
                                             TnxBaseBlobEngine& blobEngine)
    : TnxBaseBlobHandler(cursor),
      FCursor(cursor),
      FBlobEngine(blobEngine),
      FLinkHandler(linkHandler),
      FFields(fields) {
  EnsureCacheDictionary();
  FFields.CollectBlobFields(&FBlobFields);
}

TnxCachingBlobHandler::~TnxCachingBlobHandler() {
  if (TnxServerTableCursor* cache = std::exchange(FCache, nullptr)) {
    cache->SetHolderLink(nullptr);
    nxFreeServerObject(cache);
  }
}

// ------------------------------------------------------------ cache table

void TnxCachingBlobHandler::EnsureCacheTable() {
  if (FCache) return;
  TnxServerTableCursor* cache = TnxServerTableCursor::CreateTemporary(
      &FCursor->ServerDatabase(), FCursor->Timeout(), EnsureCacheDictionary());
  FCache = cache;
  cache->SetHolderLink(&FCache);
  if (const TnxResult code = cache->DoSwitchToIndex(std::nullopt, 0, false)) RaiseCode(code);
  FCacheRecord.assign(size_t(cache->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()),
                      0);
}

bool TnxCachingBlobHandler::FindCacheEntry(TnxBlobNr blobNr, TEntry& entry) {
  if (!FCache) return false;
  TnxFieldsDescriptor& fields = FCache->GetTableDescriptor()->FieldsDescriptor();
  uint8_t* record = FCacheRecord.data();
  fields.InitRecord(record);
  fields.WriteFieldData(nxcfBlobNr, record, &blobNr);
  const TnxResult code = FCache->DoRecordGetForKey(1, 0, true, true, record, record, false);
  if (code == DBIERR_RECNOTFOUND) return false;
  if (code != 0) RaiseCode(code);
  entry.State = *fields.GetFieldDataAddress(nxcfState, record);
  entry.Cached = fields.IsFieldNull(nxcfCached, record)
                     ? 0
                     : nxLoadUnaligned<TnxBlobNr>(fields.GetFieldDataAddress(nxcfCached, record));
  return true;
}

void TnxCachingBlobHandler::AddCacheEntry(int32_t fieldNo, uint8_t state, TnxBlobNr cached,
                                          TnxBlobNr blobNr) {
  EnsureCacheTable();
  TnxFieldsDescriptor& fields = FCache->GetTableDescriptor()->FieldsDescriptor();
  uint8_t* record = FCacheRecord.data();
  fields.InitRecord(record);
  fields.WriteFieldData(nxcfBlobNr, record, &blobNr);
  fields.WriteFieldData(nxcfState, record, &state);
  if (cached != 0) fields.WriteFieldData(nxcfCached, record, &cached);
  fields.WriteFieldData(nxcfFieldNo, record, &fieldNo);
  if (const TnxResult code = FCache->DoRecordInsert(nxltNoLock, 0, record)) RaiseCode(code);
}

void TnxCachingBlobHandler::RemoveCacheEntry(TnxResult orCode) {
  // The cache cursor's own handler deletes the entry's cached BLOB with it.
  if (const TnxResult code = FCache->DoRecordDelete()) RaiseCode(orCode ? orCode : code);
}

TnxBlobNr TnxCachingBlobHandler::CopyIntoCache(int32_t fieldNo, TnxBlobNr blobNr, int64_t count) {
  EnsureCacheTable();
  const int32_t cap = count < 0 || count > std::numeric_limits<int32_t>::max() ? -1 : int32_t(count);
  TnxBlobNr cached = 0;
  if (const TnxResult code = FCache->BlobCopyFrom(*FCursor, fieldNo, blobNr, nxcfCached, cap, cached))
    RaiseCode(code);
  return cached;
}

bool TnxCachingBlobHandler::HasCachedChanges() {
  if (!FCache) return false;
  try {
    TnxNestedOperationGuard nested;
    uint32_t count = 0;
    if (FCache->DoGetRecordCount(0, count, true) != 0) return true;
    return count > 0;
  } catch (...) {
    // Unknown: take the careful way (a write of its own).
    HandleException();
    return true;
  }
}

TnxBlobNr TnxCachingBlobHandler::BlobOf(int32_t field, const void* record) const {
  if (FFields.IsFieldNull(field, record)) return 0;
  return nxLoadUnaligned<TnxBlobNr>(FFields.GetFieldDataAddress(field, record));
}

TnxBlobLinkLengthResolver TnxCachingBlobHandler::LengthResolver() const noexcept {
  return FLinkHandler ? &TnxBaseBlobLinkHandler::LengthThrough : nullptr;
}

TnxBlobLinkReader TnxCachingBlobHandler::Reader() const noexcept {
  return FLinkHandler ? &TnxBaseBlobLinkHandler::ReadThrough : nullptr;
}

// ------------------------------------------------------------ BLOB operations

TnxResult TnxCachingBlobHandler::CreateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                            TnxBlobNr& blobNr) {
  TnxNestedOperationGuard nested;
  FBlobEngine.CreateBlob(transaction, blobNr);
  AddCacheEntry(fieldNo, nxbsCreated, 0, blobNr);
  return 0;
}

TnxResult TnxCachingBlobHandler::CreateFileBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                                TnxBlobNr& blobNr, const std::string& fileName) {
  TnxNestedOperationGuard nested;
  FBlobEngine.CreateFileBlob(transaction, fileName, blobNr);
  AddCacheEntry(fieldNo, nxbsCreated, 0, blobNr);
  return 0;
}

TnxResult TnxCachingBlobHandler::CreateBlobLink(TnxBaseTransaction* transaction, int32_t fieldNo,
                                                TnxBlobNr& blobNr, TnxBlobNr linked,
                                                const std::string& tableName) {
  TnxNestedOperationGuard nested;
  FBlobEngine.CreateBlobLink(transaction, tableName, blobNr, linked);
  AddCacheEntry(fieldNo, nxbsCreated, 0, blobNr);
  return 0;
}

TnxResult TnxCachingBlobHandler::DeleteBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                            TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  if (!FindCacheEntry(blobNr, entry)) {
    AddCacheEntry(fieldNo, nxbsDeleted, 0, blobNr);
    return 0;
  }
  switch (entry.State) {
    case nxbsCreated:
      FBlobEngine.DeleteBlob(transaction, blobNr);
      RemoveCacheEntry();
      return 0;
    case nxbsModified:
      RemoveCacheEntry();
      AddCacheEntry(fieldNo, nxbsDeleted, 0, blobNr);
      return 0;
    default:
      return BlobError();
  }
}

TnxResult TnxCachingBlobHandler::FreeBlobIfEmpty(TnxBaseTransaction* transaction, int32_t,
                                                 bool& freed, TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  freed = false;
  TEntry entry;
  if (!FindCacheEntry(blobNr, entry)) return 0;
  if (entry.State == nxbsCreated) FBlobEngine.DeleteBlob(transaction, blobNr);
  RemoveCacheEntry();
  return 0;
}

TnxResult TnxCachingBlobHandler::TruncateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                              uint64_t newLength, TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  if (!FindCacheEntry(blobNr, entry)) {
    const uint32_t length = Narrow(newLength);
    const TnxBlobNr cached = CopyIntoCache(fieldNo, blobNr, length);
    AddCacheEntry(fieldNo, nxbsModified, cached, blobNr);
    // Growing is the engine's business, as for a truncate in the table.
    uint32_t copied = 0;
    if (const TnxResult code = FCache->DoBlobGetLength(nxcfCached, cached, copied, false))
      return code;
    if (copied != length) return FCache->DoBlobTruncate(nxcfCached, cached, length);
    return 0;
  }
  switch (entry.State) {
    case nxbsCreated:
      FBlobEngine.TruncateBlob(transaction, blobNr, newLength);
      return 0;
    case nxbsModified:
      return FCache->DoBlobTruncate(nxcfCached, entry.Cached, Narrow(newLength));
    default:
      return BlobError();
  }
}

TnxResult TnxCachingBlobHandler::WriteBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                           uint64_t offset, uint64_t count, const void* buffer,
                                           TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  if (!FindCacheEntry(blobNr, entry)) {
    const uint32_t position = Narrow(offset), length = Narrow(count);
    const TnxBlobNr cached = CopyIntoCache(fieldNo, blobNr, -1);
    AddCacheEntry(fieldNo, nxbsModified, cached, blobNr);
    return FCache->DoBlobWrite(nxcfCached, cached, position, length, buffer);
  }
  switch (entry.State) {
    case nxbsCreated:
      FBlobEngine.WriteBlob(transaction, blobNr, offset, count, buffer);
      return 0;
    case nxbsModified:
      return FCache->DoBlobWrite(nxcfCached, entry.Cached, Narrow(offset), Narrow(count), buffer);
    default:
      return BlobError();
  }
}

TnxResult TnxCachingBlobHandler::GetBlobLength(TnxBaseTransaction* transaction, int32_t,
                                               uint64_t& length, TnxBlobNr blobNr, bool stored) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  if (stored || !FindCacheEntry(blobNr, entry) || entry.State == nxbsCreated)
    return FBlobEngine.GetBlobLength(transaction, blobNr, length, LengthResolver(), FLinkHandler);
  if (entry.State != nxbsModified) return BlobError();
  uint32_t cachedLength = 0;
  const TnxResult code = FCache->DoBlobGetLength(nxcfCached, entry.Cached, cachedLength, false);
  if (code == 0) length = cachedLength;
  return code;
}

TnxResult TnxCachingBlobHandler::GetBlobLinkInfo(TnxBaseTransaction* transaction, int32_t,
                                                 std::string& tableName, TnxBlobNr& linked,
                                                 TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  tableName.clear();
  TEntry entry;
  if (!FindCacheEntry(blobNr, entry) || entry.State == nxbsCreated) {
    FBlobEngine.GetBlobLinkInfo(transaction, blobNr, tableName, linked);
    return 0;
  }
  if (entry.State == nxbsDeleted) return 0;
  return FCache->BlobHandler().GetBlobLinkInfo(FCache->StorageTransaction(), nxcfCached,
                                               tableName, linked, entry.Cached);
}

TnxResult TnxCachingBlobHandler::ReadBlob(TnxBaseTransaction* transaction, int32_t,
                                          uint64_t offset, uint64_t count, TStream& stream,
                                          TnxBlobNr blobNr, bool stored) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  if (stored || !FindCacheEntry(blobNr, entry) || entry.State == nxbsCreated)
    return FBlobEngine.ReadBlob(transaction, blobNr, offset, count, stream, Reader(),
                                FLinkHandler);
  if (entry.State != nxbsModified) return BlobError();
  // Past the 32-bit range of the cursor API there is nothing to read.
  if (offset > std::numeric_limits<uint32_t>::max()) return 0;
  const uint32_t position = uint32_t(offset);
  const uint32_t length = uint32_t(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  return FCache->DoBlobRead(nxcfCached, entry.Cached, position, length, stream, false);
}

TnxResult TnxCachingBlobHandler::GetCachedBlobState(TnxBaseTransaction*, int32_t, bool& cached,
                                                    TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  cached = FindCacheEntry(blobNr, entry);
  return 0;
}

// ------------------------------------------------------------ record operations

TnxResult TnxCachingBlobHandler::DeleteRecordBlobs(TnxBaseTransaction* transaction,
                                                   const void* record) {
  TnxNestedOperationGuard nested;
  return RecordOperation(transaction, [&]() -> TnxResult {
    for (const int32_t field : FBlobFields) {
      const TnxBlobNr blobNr = BlobOf(field, record);
      if (blobNr == 0) continue;
      TEntry entry;
      if (FindCacheEntry(blobNr, entry)) RemoveCacheEntry();
      FBlobEngine.DeleteBlob(transaction, blobNr);
    }
    return 0;
  });
}

TnxResult TnxCachingBlobHandler::PrepareInsertedRecordBlobs(TnxBaseTransaction* transaction,
                                                            void* record) {
  TnxNestedOperationGuard nested;
  return RecordOperation(transaction, [&]() -> TnxResult {
    if (!HasCachedChanges()) return 0;
    for (const int32_t field : FBlobFields) {
      const TnxBlobNr blobNr = BlobOf(field, record);
      if (blobNr == 0) continue;
      TEntry entry;
      bool freed;
      if (!FindCacheEntry(blobNr, entry)) {
        freed = FBlobEngine.FreeBlobIfEmpty(transaction, blobNr);
      } else if (entry.State == nxbsCreated) {
        freed = FBlobEngine.FreeBlobIfEmpty(transaction, blobNr);
        RemoveCacheEntry(BlobError());
      } else {
        return BlobError();
      }
      if (freed) FFields.SetFieldNull(field, record, true);
    }
    return 0;
  });
}

TnxResult TnxCachingBlobHandler::PrepareModifiedRecordBlobs(TnxBaseTransaction* transaction,
                                                            void* newRecord) {
  TnxNestedOperationGuard nested;
  return RecordOperation(transaction, [&]() -> TnxResult {
    if (!HasCachedChanges()) return 0;
    for (const int32_t field : FBlobFields) {
      const TnxBlobNr blobNr = BlobOf(field, newRecord);
      if (blobNr == 0) continue;
      TEntry entry;
      bool freed = false;
      if (!FindCacheEntry(blobNr, entry)) {
        freed = FBlobEngine.FreeBlobIfEmpty(transaction, blobNr);
      } else if (entry.State == nxbsCreated) {
        freed = FBlobEngine.FreeBlobIfEmpty(transaction, blobNr);
        if (freed) RemoveCacheEntry(BlobError());
      } else if (entry.State == nxbsModified) {
        uint32_t length = 0;
        if (const TnxResult code = FCache->DoBlobGetLength(nxcfCached, entry.Cached, length, false))
          return code;
        if (length == 0) {
          // Emptied: posting it deletes the table's BLOB.
          RemoveCacheEntry(BlobError());
          AddCacheEntry(field, nxbsDeleted, 0, blobNr);
          freed = true;
        }
      } else {
        return BlobError();
      }
      if (freed) FFields.SetFieldNull(field, newRecord, true);
    }
    return 0;
  });
}

TnxResult TnxCachingBlobHandler::FinishModifiedRecordBlobs(TnxBaseTransaction* transaction,
                                                           const void* oldRecord,
                                                           const void* newRecord) {
  TnxNestedOperationGuard nested;
  return RecordOperation(transaction, [&]() -> TnxResult {
    if (!HasCachedChanges()) return 0;
    for (const int32_t field : FBlobFields) {
      const TnxBlobNr o = BlobOf(field, oldRecord);
      const TnxBlobNr n = BlobOf(field, newRecord);
      TEntry entry;
      if (o == 0 && n == 0) continue;
      if (o == n) {
        if (!FindCacheEntry(o, entry)) continue;
        if (entry.State != nxbsModified) return BlobError();
        if (const TnxResult code =
                FCursor->BlobAppendFrom(*FCache, nxcfCached, -1, o, field, entry.Cached))
          return code;
        // The copy moved the cache cursor: find the entry again.
        if (!FindCacheEntry(o, entry)) return BlobError();
        RemoveCacheEntry(BlobError());
        continue;
      }
      if (o != 0) {
        const bool found = FindCacheEntry(o, entry);
        if (n == 0 && !found) continue;
        if (!found || entry.State != nxbsDeleted) return BlobError();
        FBlobEngine.DeleteBlob(transaction, o);
        RemoveCacheEntry(BlobError());
      }
      if (n != 0) {
        if (!FindCacheEntry(n, entry) || entry.State != nxbsCreated) return BlobError();
        RemoveCacheEntry(BlobError());
      }
    }
    return 0;
  });
}

}  // namespace nx
