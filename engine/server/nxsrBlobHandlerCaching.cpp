/*
 * Holds back a cursor's changes to stored BLOBs in a temporary cache table until the record is
 * posted. A row there gives a BLOB's number and state: created (its bytes are already in the
 * table), modified (the new bytes are in a cached copy) or deleted (the delete is pending). The
 * BLOB operations go to the engine or the cache by that state. For a modified record,
 * PrepareModifiedRecordBlobs must settle emptied BLOBs before FinishModifiedRecordBlobs carries
 * the rest to the engine. Row changes act on the row the cache cursor stands on, so each needs its
 * own lookup just before.
 */
#include "nxsrBlobHandlerCaching.h"

#include <algorithm>
#include <cstring>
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
// These numbers are the positions of the AddField calls in BuildCacheDictionary; the two must
// change together.
constexpr int32_t nxcfState = 1;
// Null in rows without a cached copy, which are the created and deleted ones and an emptied spare
// row.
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
  // The unique key allows one row per BLOB number, so a change of state by way of a new row has to
  // remove the old row first.
  static_cast<TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("Default", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(nxcfBlobNr);
  d->CreateBlobDescriptor();
  d->CheckValid(true);
  return d;
}

// The answer when a BLOB's entry is not in a state the operation can work with, such as a write to
// a BLOB whose delete is pending.
TnxResult BlobError() { return DBIERR_BLOBERROR; }

// The cursor API counts BLOB bytes in 32 bits.
uint32_t Narrow(uint64_t value) {
  // 4294967295 still passes; 4294967296 raises an error, where a bare cast would turn it into 0.
  if (value > std::numeric_limits<uint32_t>::max())
    throw EnxBaseException::CreateByCode(DBIERR_INVALIDPARAM);
  return uint32_t(value);
}

// Copies between the table and the cache go a bounded buffer at a time.
constexpr size_t nxCachingBlobChunk = 65536;
// A larger cache BLOB is freed after its post rather than kept as the spare:
// the spare stays in the cache table while the cursor lives.
constexpr uint32_t nxCachingBlobSpareMax = 4u << 20;

// The stream a BLOB read writes into for a copy: the bytes go on to Flush
// (offset, count, bytes), offsets counted on from Start, in pieces of at
// most the buffer's size; a piece that fills the buffer goes on without a
// stop there.
template <class TFlush>
class TnxCachingBlobCopyStream final : public TStream {
public:
  // Overlay (may be nil): bytes at offsets of their own that replace the
  // ones read there before they go on.
  TnxCachingBlobCopyStream(std::vector<uint8_t>& buffer, uint64_t start, TFlush& flush,
                           uint64_t overlayOffset = 0, uint64_t overlayCount = 0,
                           const uint8_t* overlay = nullptr)
      : FBuffer(buffer),
        FOffset(start),
        FFlush(flush),
        FOverlayOffset(overlayOffset),
        FOverlayEnd(overlayOffset + overlayCount),
        FOverlay(overlayCount > 0 ? overlay : nullptr) {
    // The vector belongs to the caller and keeps its memory from one copy to the next, so only one
    // copy stream may use it at a time.
    FBuffer.resize(nxCachingBlobChunk);
  }
  int64_t Read(void*, int64_t) override { return 0; }
  // Without an overlay, 150000 bytes written to an empty buffer go on as two direct pieces of
  // 65536, and the last 18928 wait in the buffer for more bytes or the closing Flush.
  int64_t Write(const void* buffer, int64_t count) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t left = count > 0 ? uint64_t(count) : 0;
    FTaken += left;
    while (left > 0) {
      // With an overlay even full pieces take the way through the buffer, since the replacing
      // bytes cannot be patched into the reader's const memory.
      if (FFill == 0 && left >= FBuffer.size() && !FOverlay) {
        FFlush(FOffset, uint32_t(FBuffer.size()), bytes);
        FOffset += FBuffer.size();
        bytes += FBuffer.size();
        left -= FBuffer.size();
        continue;
      }
      const size_t n = size_t(std::min<uint64_t>(left, FBuffer.size() - FFill));
      std::memcpy(FBuffer.data() + FFill, bytes, n);
      FFill += n;
      bytes += n;
      left -= n;
      if (FFill == FBuffer.size()) Flush();
    }
    return count;
  }
  // Only the question for the current position is answered. It counts the bytes taken since the
  // stream was made, so it starts at 0 whatever the start offset is.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (offset != 0 || origin != soFromCurrent)
      throw EnxBaseException::CreateByCode(DBIERR_NOTSUPPORTED);
    return int64_t(FTaken);
  }
  void SetSize(int64_t) override { throw EnxBaseException::CreateByCode(DBIERR_NOTSUPPORTED); }
  // What is left in the buffer goes on.
  void Flush() {
    // Nothing waits when the copy ended exactly on a full buffer, so the closing call is harmless
    // then.
    if (FFill == 0) return;
    // The part of the overlay that falls into this piece. For an overlay of 10000 bytes at 60000,
    // the piece at 0 takes its first 5536 bytes and the piece at 65536 takes the other 4464, from
    // overlay position 5536 on. If the two do not meet, from is not below to and nothing is
    // replaced.
    const uint64_t from = std::max(FOffset, FOverlayOffset);
    const uint64_t to = std::min<uint64_t>(FOffset + FFill, FOverlayEnd);
    if (FOverlay && from < to)
      std::memcpy(FBuffer.data() + (from - FOffset), FOverlay + (from - FOverlayOffset),
                  size_t(to - from));
    FFlush(FOffset, uint32_t(FFill), FBuffer.data());
    FOffset += FFill;
    FFill = 0;
  }

private:
  std::vector<uint8_t>& FBuffer;
  // The target offset of the first byte in the buffer, not of the next byte to arrive.
  uint64_t FOffset;
  TFlush& FFlush;
  const uint64_t FOverlayOffset;
  // One past the last replaced byte.
  const uint64_t FOverlayEnd;
  // Null also for an overlay of no bytes, which keeps the direct way in Write open.
  const uint8_t* const FOverlay;
  size_t FFill = 0;
  uint64_t FTaken = 0;
};

}  // namespace

// The one dictionary serves every caching handler of the process.
const TnxDataDictionary& TnxCachingBlobHandler::EnsureCacheDictionary() {
  // Built once, race-free; a failed build is tried again by the next call.
  static const std::unique_ptr<TnxDataDictionary> dictionary = BuildCacheDictionary();
  return *dictionary;
}

TnxCachingBlobHandler::TnxCachingBlobHandler(TnxServerTableCursor* cursor,
                                             TnxFieldsDescriptor& fields,
                                             TnxBaseBlobLinkHandler* linkHandler,
                                             TnxBaseBlobEngine& blobEngine)
    : TnxBaseBlobHandler(cursor, linkHandler),
      FCursor(cursor),
      FBlobEngine(blobEngine),
      FFields(fields) {
  // Building it here makes a faulty dictionary fail the construction and not the first BLOB
  // change. The cache table itself is not made yet.
  EnsureCacheDictionary();
  FFields.CollectBlobFields(&FBlobFields);
}

TnxCachingBlobHandler::~TnxCachingBlobHandler() {
  // FCache is cleared and the holder link withdrawn before the cursor is freed, so the cursor has
  // no pointer into this handler while it goes away.
  if (TnxServerTableCursor* cache = std::exchange(FCache, nullptr)) {
    cache->SetHolderLink(nullptr);
    nxFreeServerObject(cache);
  }
}

// ------------------------------------------------------------ cache table

void TnxCachingBlobHandler::EnsureCacheTable() {
  if (FCache) return;
  // Made on the first change, so a cursor that only reads BLOBs has no cache table.
  TnxServerTableCursor* cache = TnxServerTableCursor::CreateTemporary(
      &FCursor->ServerDatabase(), FCursor->Timeout(), EnsureCacheDictionary());
  FCache = cache;
  cache->SetHolderLink(&FCache);
  // FindCacheRow searches by BLOB number, which needs the cursor on index 0.
  if (const TnxResult code = cache->DoSwitchToIndex(std::nullopt, 0, false)) RaiseCode(code);
  // One record buffer serves all rows; each lookup or insert overwrites what the last one left
  // there.
  FCacheRecord.assign(size_t(cache->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()),
                      0);
}

// Asks the number set in memory first, so a BLOB without changes costs no table search. The spare
// row is never reported as an entry.
bool TnxCachingBlobHandler::FindCacheEntry(TnxBlobNr blobNr, TEntry& entry) {
  if (!FCache || blobNr == nxCachingBlobSpareKey) return false;
  // This has to come before the row lookup, because the check for remaining changes may move the
  // cache cursor to the spare row.
  if (FEntryRemoved && !FCursor->CurrentTransaction()) ForgetRemovedEntries();
  // A number in the set only means that a row may exist: RemoveCacheEntry leaves it there. The row
  // lookup decides.
  return FEntryNrs.contains(blobNr) && FindCacheRow(blobNr, entry);
}

// Numbers are not dropped one by one: the set is emptied once no row but the spare is left. The
// flag is cleared even if changes remain, so the rows are not counted again at each lookup but
// only after the next removal.
void TnxCachingBlobHandler::ForgetRemovedEntries() {
  FEntryRemoved = false;
  if (!HasCachedChanges()) FEntryNrs.clear();
}

// On success the cache cursor stands on the row and FCacheRecord holds it, which SetCachedBlob and
// RemoveCacheEntry rely on.
bool TnxCachingBlobHandler::FindCacheRow(TnxBlobNr key, TEntry& entry) {
  if (!FCache) return false;
  TnxFieldsDescriptor& fields = FCache->GetTableDescriptor()->FieldsDescriptor();
  uint8_t* record = FCacheRecord.data();
  fields.InitRecord(record);
  fields.WriteFieldData(nxcfBlobNr, record, &key);
  // The same buffer gives the key and takes the found record.
  const TnxResult code = FCache->DoRecordGetForKey(1, 0, true, true, record, record, false);
  if (code == DBIERR_RECNOTFOUND) return false;
  if (code != 0) RaiseCode(code);
  entry.State = *fields.GetFieldDataAddress(nxcfState, record);
  entry.Cached = fields.IsFieldNull(nxcfCached, record)
                     ? 0
                     : nxLoadUnaligned<TnxBlobNr>(fields.GetFieldDataAddress(nxcfCached, record));
  return true;
}

// Changes the row found by the last lookup. Only the number in the row changes; the BLOB it named
// stays in the cache table, which lets a cached BLOB move from one row to another.
void TnxCachingBlobHandler::SetCachedBlob(TnxBlobNr cached) {
  TnxFieldsDescriptor& fields = FCache->GetTableDescriptor()->FieldsDescriptor();
  uint8_t* record = FCacheRecord.data();
  if (cached == 0)
    fields.SetFieldNull(nxcfCached, record, true);
  else
    fields.WriteFieldData(nxcfCached, record, &cached);
  if (const TnxResult code = FCache->DoRecordModify(record, false)) RaiseCode(code);
}

bool TnxCachingBlobHandler::TakeSpare(int32_t fieldNo, TnxBlobNr blobNr, TnxBlobNr& cached) {
  TEntry spare;
  if (!FindCacheRow(nxCachingBlobSpareKey, spare) || spare.Cached == 0) return false;
  // The spare row gives up the BLOB before the new entry names it. Two rows must not own one
  // cached BLOB, since removing either would delete it for both. The emptied spare row stays for
  // later use.
  SetCachedBlob(0);
  AddCacheEntry(fieldNo, nxbsModified, spare.Cached, blobNr);
  cached = spare.Cached;
  return true;
}

// Ends an entry whose bytes have been posted. Its cached BLOB, of the given length, becomes the
// spare if it is small enough and the place is free; otherwise it goes with the row.
void TnxCachingBlobHandler::RetireCacheEntry(int32_t fieldNo, TnxBlobNr blobNr, uint32_t length) {
  TEntry spare, entry;
  const bool spareRow = FindCacheRow(nxCachingBlobSpareKey, spare);
  // The limit is 4194304 bytes, and a BLOB of exactly that length is still kept.
  const bool keep = length <= nxCachingBlobSpareMax && (!spareRow || spare.Cached == 0);
  // Looked up after the spare row, so that the cursor stands on the entry for the changes below.
  if (!FindCacheEntry(blobNr, entry)) RaiseCode(BlobError());
  if (!keep || entry.Cached == 0) {
    RemoveCacheEntry(BlobError());
    return;
  }
  // The entry goes without its BLOB, which the spare row takes.
  SetCachedBlob(0);
  RemoveCacheEntry(BlobError());
  if (!spareRow) {
    InsertCacheRow(fieldNo, nxbsSpare, entry.Cached, nxCachingBlobSpareKey);
    return;
  }
  // The removal left the cursor elsewhere, so the spare row is found again before it takes the
  // BLOB.
  if (!FindCacheRow(nxCachingBlobSpareKey, spare)) RaiseCode(BlobError());
  SetCachedBlob(entry.Cached);
}

void TnxCachingBlobHandler::AddCacheEntry(int32_t fieldNo, uint8_t state, TnxBlobNr cached,
                                          TnxBlobNr blobNr) {
  // An entry under the spare's key would be mistaken for the spare row, so that number is refused.
  if (blobNr == nxCachingBlobSpareKey) RaiseCode(BlobError());
  EnsureCacheTable();
  // Entered before the insert: if the insert raises, a surplus number costs one vain search,
  // whereas a row missing from the set would not be found.
  FEntryNrs.insert(blobNr);
  InsertCacheRow(fieldNo, state, cached, blobNr);
}

void TnxCachingBlobHandler::InsertCacheRow(int32_t fieldNo, uint8_t state, TnxBlobNr cached,
                                           TnxBlobNr key) {
  TnxFieldsDescriptor& fields = FCache->GetTableDescriptor()->FieldsDescriptor();
  uint8_t* record = FCacheRecord.data();
  fields.InitRecord(record);
  fields.WriteFieldData(nxcfBlobNr, record, &key);
  fields.WriteFieldData(nxcfState, record, &state);
  // A cached number of 0 is not written, so that FindCacheRow finds the field null and answers 0.
  if (cached != 0) fields.WriteFieldData(nxcfCached, record, &cached);
  fields.WriteFieldData(nxcfFieldNo, record, &fieldNo);
  if (const TnxResult code = FCache->DoRecordInsert(nxltNoLock, 0, record)) RaiseCode(code);
}

// Deletes the row found by the last lookup. A non-zero orCode is raised in place of the delete's
// own code; the steps of posting a record use this to answer with the BLOB error.
void TnxCachingBlobHandler::RemoveCacheEntry(TnxResult orCode) {
  FEntryRemoved = true;
  // The cache cursor's own handler deletes the entry's cached BLOB with it.
  if (const TnxResult code = FCache->DoRecordDelete()) RaiseCode(orCode ? orCode : code);
}

// Copies count bytes from offset of the table's BLOB to the same offsets of the cached one. Links
// are followed, so the cache receives the linked bytes themselves.
void TnxCachingBlobHandler::CopyTableToCache(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                             uint64_t offset, uint64_t count, TnxBlobNr cached,
                                             const TOverlay* overlay) {
  if (count == 0) return;
  auto flush = [&](uint64_t at, uint32_t n, const uint8_t* bytes) {
    if (const TnxResult code = FCache->DoBlobWrite(nxcfCached, cached, Narrow(at), n, bytes))
      RaiseCode(code);
  };
  TnxCachingBlobCopyStream chunks(FChunk, offset, flush, overlay ? overlay->Offset : 0,
                                  overlay ? overlay->Count : 0,
                                  overlay ? overlay->Bytes : nullptr);
  if (const TnxResult code = FBlobEngine.ReadBlob(transaction, blobNr, offset, count, chunks,
                                                  LinkReader(), this))
    RaiseCode(code);
  // Without this the last piece, shorter than the buffer, would be lost.
  chunks.Flush();
}

uint64_t TnxCachingBlobHandler::StoredLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr) {
  uint64_t length = 0;
  if (const TnxResult code = FBlobEngine.GetBlobLength(transaction, blobNr, length,
                                                       LinkLengthResolver(), this))
    RaiseCode(code);
  // Called only for its check: a BLOB too long for the cache raises here, before the callers make
  // a cached copy.
  Narrow(length);
  return length;
}

// Returns a cached BLOB that already has its modified entry. A reused spare may still hold old
// bytes below length, so the caller has to write over them or cut them off.
TnxBlobNr TnxCachingBlobHandler::NewCachedCopy(int32_t fieldNo, TnxBlobNr blobNr,
                                              uint64_t length) {
  EnsureCacheTable();
  TnxBlobNr cached = 0;
  if (TakeSpare(fieldNo, blobNr, cached)) {
    // Nothing of the spare's old bytes may show past what the copy writes.
    uint32_t spare = 0;
    TnxResult code = FCache->DoBlobGetLength(nxcfCached, cached, spare, false);
    // For a copy of 2000 bytes, a spare of 5000 is cut to 2000, while one of 1000 stays and grows
    // as the copy is written.
    if (code == 0 && spare > length)
      code = FCache->DoBlobTruncate(nxcfCached, cached, uint32_t(length));
    if (code != 0) RaiseCode(code);
    return cached;
  }
  // The BLOB is created before the row, which needs its number.
  if (const TnxResult code = FCache->DoBlobCreate(nxcfCached, cached)) RaiseCode(code);
  AddCacheEntry(fieldNo, nxbsModified, cached, blobNr);
  return cached;
}

// Writes the cached bytes over the table's BLOB from offset 0, then cuts off what was longer. If
// 70000 cached bytes replace 100000, pieces of 65536 and 4464 are written and the BLOB is
// truncated to 70000. The length returned lets RetireCacheEntry decide about the spare.
uint32_t TnxCachingBlobHandler::CopyCacheToTable(TnxBaseTransaction* transaction,
                                                 TnxBlobNr cached, TnxBlobNr blobNr) {
  uint32_t length = 0;
  if (const TnxResult code = FCache->DoBlobGetLength(nxcfCached, cached, length, false))
    RaiseCode(code);
  auto flush = [&](uint64_t at, uint32_t n, const uint8_t* bytes) {
    FBlobEngine.WriteBlob(transaction, blobNr, at, n, bytes);
  };
  TnxCachingBlobCopyStream chunks(FChunk, 0, flush);
  if (const TnxResult code = FCache->DoBlobRead(nxcfCached, cached, 0, length, chunks, false))
    RaiseCode(code);
  chunks.Flush();
  // A BLOB of the same length keeps its tree as it is.
  FBlobEngine.TruncateBlob(transaction, blobNr, length);
  return length;
}

bool TnxCachingBlobHandler::HasCachedChanges() {
  // With an empty number set no row but the spare can exist, so the table need not be asked.
  if (!FCache || FEntryNrs.empty()) return false;
  try {
    TnxNestedOperationGuard nested;
    uint32_t count = 0;
    // A failed count is taken as changes present.
    if (FCache->DoGetRecordCount(0, count, true) != 0) return true;
    TEntry spare;
    // The spare row is no change: two rows always include a real entry, and a single row counts
    // only if it is not the spare.
    return count > 1 || (count == 1 && !FindCacheRow(nxCachingBlobSpareKey, spare));
  } catch (...) {
    // Unknown: take the careful way (a write of its own).
    HandleException();
    return true;
  }
}

TnxBlobNr TnxCachingBlobHandler::BlobOf(int32_t field, const void* record) const {
  if (FFields.IsFieldNull(field, record)) return 0;
  // The field may lie at any address in the record, so the number is not read through a plain
  // pointer.
  return nxLoadUnaligned<TnxBlobNr>(FFields.GetFieldDataAddress(field, record));
}

// ------------------------------------------------------------ BLOB operations

TnxResult TnxCachingBlobHandler::CreateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                            TnxBlobNr& blobNr) {
  TnxNestedOperationGuard nested;
  // A new BLOB goes straight into the table, as its number has to come from the engine. The
  // created entry lets later writes go there too and a delete take effect at once.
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
    // Only a mark: the table keeps the BLOB until FinishModifiedRecordBlobs finds it gone from the
    // record.
    AddCacheEntry(fieldNo, nxbsDeleted, 0, blobNr);
    return 0;
  }
  switch (entry.State) {
    case nxbsCreated:
      FBlobEngine.DeleteBlob(transaction, blobNr);
      RemoveCacheEntry();
      return 0;
    case nxbsModified:
      // The cached copy goes with the row; the new row then marks the table's BLOB, which still
      // has its stored bytes.
      RemoveCacheEntry();
      AddCacheEntry(fieldNo, nxbsDeleted, 0, blobNr);
      return 0;
    // Already marked as deleted; a second delete is an error.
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
    // Checked first, so a length out of range raises before an entry is made.
    const uint32_t length = Narrow(newLength);
    const uint64_t stored = StoredLength(transaction, blobNr);
    const TnxBlobNr cached = NewCachedCopy(fieldNo, blobNr, stored);
    // Only bytes that survive the truncate are copied. With 3000 stored and a new length of 1000,
    // 1000 bytes are read; with a new length of 5000, all 3000 are, and the truncate below then
    // sets 5000.
    CopyTableToCache(transaction, blobNr, 0, std::min<uint64_t>(length, stored), cached);
    // Growing is the engine's business, as for a truncate in the table.
    uint32_t copied = 0;
    TnxResult code = FCache->DoBlobGetLength(nxcfCached, cached, copied, false);
    if (code == 0 && copied != length) code = FCache->DoBlobTruncate(nxcfCached, cached, length);
    return code;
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
    // Both are checked before the cached copy and its entry are made.
    const uint32_t position = Narrow(offset), length = Narrow(count);
    const uint64_t stored = StoredLength(transaction, blobNr);
    const TnxBlobNr cached = NewCachedCopy(fieldNo, blobNr, stored);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Nothing of the table's bytes stays, or the write starts past them
    // (which the engine refuses as it would in the table).
    if ((position == 0 && length >= stored) || position > stored)
      return FCache->DoBlobWrite(nxcfCached, cached, position, length, bytes);
    // The new bytes replace the stored ones on their way through the copy, so the overlapping part
    // is written to the cache once and not twice.
    const TOverlay overlay{position, length, bytes};
    CopyTableToCache(transaction, blobNr, 0, stored, cached, &overlay);
    if (uint64_t(position) + length <= stored) return 0;
    // The part of the write that the overlay has already placed. With 1000 bytes stored, a write
    // of 300 at 900 has its first 100 bytes in the copy, and the other 200 are appended at 1000.
    const uint32_t copied = uint32_t(stored - position);
    return FCache->DoBlobWrite(nxcfCached, cached, uint32_t(stored), length - copied,
                               bytes + copied);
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
  // Without an entry, or with a created one, the table has the current bytes. With stored set, the
  // cache is not even searched.
  if (stored || !FindCacheEntry(blobNr, entry) || entry.State == nxbsCreated)
    return FBlobEngine.GetBlobLength(transaction, blobNr, length, LinkLengthResolver(), this);
  if (entry.State != nxbsModified) return BlobError();
  uint32_t cachedLength = 0;
  const TnxResult code = FCache->DoBlobGetLength(nxcfCached, entry.Cached, cachedLength, false);
  // The caller's length is changed only on success.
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
  // A BLOB marked as deleted answers like one that is no link, with an empty table name and code
  // 0.
  if (entry.State == nxbsDeleted) return 0;
  // The cached copy is asked, with its own table's transaction. It was created as an ordinary BLOB
  // and holds the bytes themselves, so a link that has been written to no longer counts as one.
  return FCache->BlobHandler().GetBlobLinkInfo(FCache->StorageTransaction(), nxcfCached,
                                               tableName, linked, entry.Cached);
}

TnxResult TnxCachingBlobHandler::ReadBlob(TnxBaseTransaction* transaction, int32_t,
                                          uint64_t offset, uint64_t count, TStream& stream,
                                          TnxBlobNr blobNr, bool stored) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  if (stored || !FindCacheEntry(blobNr, entry) || entry.State == nxbsCreated)
    return FBlobEngine.ReadBlob(transaction, blobNr, offset, count, stream, LinkReader(), this);
  if (entry.State != nxbsModified) return BlobError();
  // Past the 32-bit range of the cursor API there is nothing to read.
  if (offset > std::numeric_limits<uint32_t>::max()) return 0;
  const uint32_t position = uint32_t(offset);
  // A count beyond 32 bits is clipped and not refused, so a caller may ask for more than the BLOB
  // holds.
  const uint32_t length = uint32_t(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  return FCache->DoBlobRead(nxcfCached, entry.Cached, position, length, stream, false);
}

TnxResult TnxCachingBlobHandler::GetCachedBlobState(TnxBaseTransaction*, int32_t, bool& cached,
                                                    TnxBlobNr blobNr) {
  TnxNestedOperationGuard nested;
  TEntry entry;
  // An entry in any state counts, a pending delete included.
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
      // Whatever its state, the BLOB itself is still in the table, as a pending delete has only
      // marked it. Dropping the entry and deleting once therefore suits all three states.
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
    // With no changes cached, empty BLOBs are not looked for either.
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
        // The entry goes whether or not the BLOB was freed: its bytes are in the table and the
        // inserted record takes it over.
        RemoveCacheEntry(BlobError());
      } else {
        // A modified or deleted entry belongs to a BLOB that was stored before, which a new record
        // cannot bring.
        return BlobError();
      }
      // The record must not keep the number of a BLOB that no longer exists.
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
        // If the BLOB was not empty its entry stays, because FinishModifiedRecordBlobs demands a
        // created entry for a number new to the record.
        if (freed) RemoveCacheEntry(BlobError());
      } else if (entry.State == nxbsModified) {
        // The cached copy decides, since the table's BLOB still has its old length.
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
      // For an emptied BLOB this null, together with the deleted entry, is what makes
      // FinishModifiedRecordBlobs delete it.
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
      // The field kept its BLOB, so at most its content changed. If the number goes from 7 to 12
      // instead, 7 must be marked as deleted and is deleted now, while 12 must be a created one
      // and only loses its entry.
      if (o == n) {
        if (!FindCacheEntry(o, entry)) continue;
        if (entry.State != nxbsModified) return BlobError();
        // The bytes reach the table before the entry is retired, since retiring may delete the
        // cached copy.
        RetireCacheEntry(field, o, CopyCacheToTable(transaction, entry.Cached, o));
        continue;
      }
      if (o != 0) {
        const bool found = FindCacheEntry(o, entry);
        // The field became null and nothing is pending, as when PrepareModifiedRecordBlobs has
        // already freed an empty BLOB that had no entry.
        if (n == 0 && !found) continue;
        // A BLOB that left the record without a pending delete, or with another state, is refused.
        if (!found || entry.State != nxbsDeleted) return BlobError();
        FBlobEngine.DeleteBlob(transaction, o);
        RemoveCacheEntry(BlobError());
      }
      if (n != 0) {
        if (!FindCacheEntry(n, entry) || entry.State != nxbsCreated) return BlobError();
        // The bytes were written to the table all along, so dropping the entry is all that posting
        // needs.
        RemoveCacheEntry(BlobError());
      }
    }
    return 0;
  });
}

}  // namespace nx
