/*
 * Moves BLOB and memo values between dataset fields and the engine cursor, a loaded block or a
 * batch append's memory stream. A record holds just a BLOB number; CreateBlobStream picks a stream
 * by the dataset's state, may lay the memo converter over it, and the engine stream looks the
 * number up in the active record buffer. Open streams form a doubly linked list in the dataset,
 * and the DoBefore steps refuse to run while it has entries. Closing a changed engine stream marks
 * its field modified, and FreeBlobFieldBuffers later frees the BLOBs of the fields so marked.
 */
#include "nxdbBlobStreams.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "IcuCodePages.h"

#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllWideString.h"
#include "nxdbMemoField.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

namespace {

constexpr int64_t kPositionLimit = nxMaxBlobPosition + 1;  // 2^31
constexpr int kMaxRefetches = 3;

// IsEngineBlobField relies on this list, so a type added here has its bytes in the record read as
// a BLOB number by GetBlobNr.
bool IsBlobEngineType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

// Answers that a record (or its BLOB) changed under the stream: worth a
// reread of the record before giving up.
bool IsRefetchCode(TnxResult code) noexcept {
  // The last test takes the whole range 0x2300 to 0x23FF, whatever the low byte is.
  return code == nxeBadBlockNumber || code == nxeNotAHeapBlock || code == nxeBadSegmentNumber ||
         code == nxeSegmentDeleted || (code >> 8) == 0x23;
}

// Ends of a read that are no failure.
bool IsQuietReadEnd(TnxResult code) noexcept {
  // Read answers these with the bytes gathered so far, a short count instead of an exception. Size
  // does not consult this list, so there the same codes raise.
  return code == DBIERR_KEYORRECDELETED || code == DBIERR_RECNOTFOUND ||
         code == DBIERR_INVALIDBLOBOFFSET;
}

// Keeps the thread's last error across work that may overwrite it.
class TLastErrorKeeper {
public:
  // Saved on construction and put back on destruction, so each way out of Refetch leaves the error
  // of the failed request in place, not one from the reread.
  TLastErrorKeeper() { EnxBaseException::GetThreadError(FCode, FMsg); }
  ~TLastErrorKeeper() { EnxBaseException::SetThreadError(FCode, FMsg); }
  TLastErrorKeeper(const TLastErrorKeeper&) = delete;
  TLastErrorKeeper& operator=(const TLastErrorKeeper&) = delete;

private:
  TnxErrorCode FCode = 0;
  std::string FMsg;
};

}  // namespace

// ================================================================ the base

TnxBaseBlobStream::TnxBaseBlobStream(TnxDataset& dataset, TField& field, TBlobStreamMode mode)
    : FDataset(&dataset), FField(&field), FFieldIndex(field.FieldNo() - 1), FMode(mode) {
  // New streams go to the tail. A memo stream's inner stream is built before it, so both stand in
  // the list, the inner one first.
  FPrior = dataset.FLastBlobStream;
  if (FPrior)
    FPrior->FNext = this;
  else
    dataset.FFirstBlobStream = this;
  dataset.FLastBlobStream = this;
}

TnxBaseBlobStream::~TnxBaseBlobStream() { Unlink(); }

void TnxBaseBlobStream::Unlink() noexcept {
  // A null dataset is the mark of a stream already out of the list. That makes Close,
  // DetachBlobStreams and the destructor free to come in any order.
  if (!FDataset) return;
  if (FPrior)
    FPrior->FNext = FNext;
  else
    FDataset->FFirstBlobStream = FNext;
  if (FNext)
    FNext->FPrior = FPrior;
  else
    FDataset->FLastBlobStream = FPrior;
  FPrior = FNext = nullptr;
  FDataset = nullptr;
}

void TnxBaseBlobStream::Close() {
  if (!FDataset) return;
  // The stream leaves its dataset also when its last work fails.
  struct TUnlink {
    TnxBaseBlobStream& Self;
    ~TUnlink() { Self.Unlink(); }
  } unlink{*this};
  // Runs before the unlinking because the DoClose of the engine stream still needs Dataset() to
  // send its event.
  DoClose();
}

void TnxBaseBlobStream::RaiseFieldCode(TnxErrorCode code) const {
  const TnxFieldNamedComponent name(*FField);
  throw EnxDatabaseError::CreateWithCode(&name, code);
}

void TnxBaseBlobStream::RaiseFieldRes(const char* text) const {
  const TnxFieldNamedComponent name(*FField);
  throw EnxDatabaseError::CreateWithMessage(&name, text);
}

// ========================================================= the engine BLOB

TnxBlobStream::TnxBlobStream(TnxDataset& dataset, TField& field, bool readCommitted,
                             TBlobStreamMode mode)
    : TnxBaseBlobStream(dataset, field, mode), FReadCommitted(readCommitted) {
  // A throw from this constructor still runs the base destructor, which takes the half-built
  // stream out of the dataset's list again.
  if (dataset.State() == dsFilter) RaiseFieldRes(rsnxNoFieldAccessWhileFiltering);
  if (mode != bmRead) {
    if (field.ReadOnly() || readCommitted) RaiseFieldRes(rsnxBlobFieldReadOnly);
    if (dataset.State() != dsEdit && dataset.State() != dsInsert)
      RaiseFieldRes(rsnxBlobDatasetNotEditing);
  }
  FBuffer = dataset.GetActiveRecordBuffer();
  // Without an active record a read stream is left unopened, and its Read and Size then answer 0.
  // A writer has nowhere to put a BLOB number, so it raises.
  if (!FBuffer) {
    if (mode != bmRead) RaiseFieldRes(rsnxNoFieldBufferAccess);
    return;
  }
  // Must be set before Truncate, since SetSize returns at once on an unopened stream. The cut to 0
  // also sets FModified, so a bmWrite stream closed without a single Write still reports a change.
  FOpened = true;
  if (mode == bmWrite) Truncate();
}

// Looked up anew for each request instead of being kept in the stream, because EnsureBlob and
// Refetch change the number in the buffer.
bool TnxBlobStream::BlobNr(TnxBlobNr& blobNr) const {
  bool none = true;
  Dataset()->GetBlobNr(FBuffer, Field(), none, blobNr);
  return !none;
}

bool TnxBlobStream::Refetch(TnxResult code) {
  // Writers are left out: their record buffer holds edits in progress, and its BLOB number must
  // not be replaced by the one in the table.
  if (Mode() != bmRead || !IsRefetchCode(code)) return false;
  TnxDataset& dataset = *Dataset();
  const TLastErrorKeeper keeper;
  // The reread goes to a buffer of its own. From it just the BLOB number is taken over; the other
  // fields in FBuffer stay as the dataset read them.
  std::vector<uint8_t> record(static_cast<size_t>(dataset.RecordLength()));
  const TnxResult reread = dataset.RereadRecord(FBuffer, record.data());
  if (reread == DBIERR_KEYORRECDELETED || reread == DBIERR_RECNOTFOUND) {
    // The record is gone, and its BLOB with it.
    dataset.FieldsDescriptor()->SetFieldNull(FieldIndex(), FBuffer, true);
    return true;
  }
  if (reread != 0) return false;
  TnxBlobNr old = 0;
  const bool hadBlob = BlobNr(old);
  bool none = true;
  TnxBlobNr now = 0;
  dataset.GetBlobNr(record.data(), Field(), none, now);
  if (none) now = 0;
  // The same number would make the repeated request fail the same way. A new number of 0 goes on
  // to SetBlobNr, which makes the field null, and the caller's next BlobNr then ends the request
  // as empty.
  if (hadBlob && now == old) return false;
  dataset.SetBlobNr(FBuffer, Field(), now);
  return true;
}

TnxResult TnxBlobStream::ReadChunk(TnxBlobNr blobNr, uint8_t* dest, uint32_t length,
                                   uint32_t& got) {
  // The engine writes straight into the caller's memory.
  TnxStaticMemoryStream target(dest, length);
  // The cast keeps the position whole because Read calls this only below 2^31. The count comes
  // from how far the target stream was filled, and Read ignores it when the code is not 0.
  const TnxResult code = Dataset()->EngineCursor()->BlobRead(
      FieldIndex(), blobNr, static_cast<uint32_t>(FPosition), length, target, FReadCommitted);
  got = static_cast<uint32_t>(target.Position());
  return code;
}

int64_t TnxBlobStream::Read(void* buffer, int64_t count) {
  if (!FOpened || !Dataset() || count <= 0) return 0;
  auto* dest = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  // A record that keeps changing under the stream is not chased for ever.
  int refetches = 0;
  while (done < count && FPosition < kPositionLimit) {
    TnxBlobNr blobNr = 0;
    if (!BlobNr(blobNr)) break;
    // Cut first to the position limit, then to the chunk size. At position 2^31 - 10 a request for
    // 100 bytes becomes 10; from the start, 1,200,000 bytes go as 524,288, 524,288 and 151,424.
    int64_t length = std::min(count - done, kPositionLimit - FPosition);
    if (ChunkSize > 0) length = std::min(length, ChunkSize);
    uint32_t got = 0;
    const TnxResult code = ReadChunk(blobNr, dest + done, static_cast<uint32_t>(length), got);
    if (code != 0) {
      if (IsQuietReadEnd(code)) break;
      // The counter allows three refetches for one Read call, not per chunk. Refetch is not even
      // tried once they are used up, and the failure is raised.
      if (refetches++ < kMaxRefetches && Refetch(code))
        continue;  // the same position, with the record's number now
      RaiseFieldCode(code);
    }
    FPosition += got;
    done += got;
    // Fewer bytes than asked for mean the BLOB ended, which saves one more engine call just to
    // learn that.
    if (got < length) break;
  }
  return done;
}

int64_t TnxBlobStream::Write(const void* buffer, int64_t count) {
  if (count < 1 || !FOpened || !Dataset() || Mode() == bmRead) return 0;
  // Tested before EnsureBlob, so a refused write neither creates a BLOB nor stores a part. At
  // position 2147483640 a count of 7 still passes, a count of 8 raises.
  if (FPosition + count > nxMaxBlobPosition) RaiseFieldCode(nxeBlobTooBig);
  TnxBlobNr blobNr = 0;
  Dataset()->EnsureBlob(FBuffer, Field(), blobNr);
  const auto* source = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t length = count - done;
    if (ChunkSize > 0) length = std::min(length, ChunkSize);
    if (const TnxResult code = Dataset()->EngineCursor()->BlobWrite(
            FieldIndex(), blobNr, static_cast<uint32_t>(FPosition),
            static_cast<uint32_t>(length), source + done))
      RaiseFieldCode(code);
    // A code of 0 counts as the whole chunk written; there is no short write here, which is why
    // the method returns count and not a smaller number.
    FPosition += length;
    done += length;
  }
  FModified = true;
  return count;
}

int64_t TnxBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  // From the end this asks the engine for the length and may raise. With 100 bytes stored, offset
  // -10 gives 90 and offset -101 gives -1, which is refused. A position past the end is accepted
  // here.
  const int64_t base = origin == soFromEnd ? Size() : origin == soFromCurrent ? FPosition : 0;
  int64_t position = 0;
  if (__builtin_add_overflow(base, offset, &position) || position < 0)
    RaiseFieldCode(DBIERR_INVALIDBLOBOFFSET);
  FPosition = position;
  return FPosition;
}

int64_t TnxBlobStream::Size() {
  if (!FOpened || !Dataset()) return 0;
  int refetches = 0;
  for (;;) {
    TnxBlobNr blobNr = 0;
    if (!BlobNr(blobNr)) return 0;
    uint32_t length = 0;
    const TnxResult code =
        Dataset()->EngineCursor()->BlobGetLength(FieldIndex(), blobNr, length, FReadCommitted);
    if (code == 0) return length;
    // When Refetch finds the record gone it makes the field null and answers true, so the next
    // round leaves through BlobNr with 0.
    if (refetches++ >= kMaxRefetches || !Refetch(code)) RaiseFieldCode(code);
  }
}

void TnxBlobStream::SetSize(int64_t newSize) {
  if (Mode() == bmRead) RaiseFieldCode(DBIERR_READONLYFLD);
  if (!FOpened || !Dataset()) return;
  // The stream's position stays where it was, even when it now lies past the new end. Range checks
  // are left to TruncateBlob.
  Dataset()->TruncateBlob(FBuffer, Field(), newSize);
  FModified = true;
}

void TnxBlobStream::DoClose() {
  // An unchanged stream must not mark the field: FreeBlobFieldBuffers takes Modified as the sign
  // that the field's BLOB is to be freed.
  if (!FOpened || !FModified) return;
  Field().Modified = true;
  Dataset()->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&Field()));
}

// ============================================================ block reads

TnxBlockModeBlobStream::TnxBlockModeBlobStream(TnxDataset& dataset, TField& field,
                                               TBlobStreamMode mode)
    : TnxBaseBlobStream(dataset, field, mode) {
  // Raised after the base constructor has linked the stream; the base destructor unlinks it during
  // the throw.
  if (mode != bmRead) throw EnxDatabaseError::CreateWithCode(nullptr, DBIERR_READONLYFLD);
  dataset.GetBlockReadBlob(field.FieldNo(), FData);
}

int64_t TnxBlockModeBlobStream::Read(void* buffer, int64_t count) {
  const int64_t size = Size();
  // Seek allows positions past the end, so this test also keeps size - FPosition from going
  // negative below.
  if (count <= 0 || FPosition >= size) return 0;
  const int64_t length = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(length));
  FPosition += length;
  return length;
}

int64_t TnxBlockModeBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case soFromBeginning: base = 0; break;
    case soFromCurrent: base = FPosition; break;
    case soFromEnd: base = Size(); break;
    // An origin outside the three known ones leaves the position alone.
    default: return FPosition;
  }
  int64_t position = 0;
  if (__builtin_add_overflow(base, offset, &position) || position < 0)
    RaiseFieldCode(DBIERR_INVALIDBLOBOFFSET);
  FPosition = position;
  return FPosition;
}

// ========================================================= batch appends

TnxBatchAppendBlobStream::TnxBatchAppendBlobStream(TnxDataset& dataset, TField& field,
                                                   TBlobStreamMode mode)
    : TnxBaseBlobStream(dataset, field, mode), FData(&dataset.BatchBlobStream(field.FieldNo())) {
  // The bytes and the position both belong to the dataset's stream for the field. Opening with
  // bmWrite drops the earlier value, the other modes keep it, and two streams open on one field
  // would move the same position.
  if (mode == bmWrite) FData->SetSize(0);
  FData->SetPosition(0);
}

TnxBatchAppendBlobStream::~TnxBatchAppendBlobStream() {
  // The dataset may have dropped the field's stream with the insert.
  if (Dataset()) FData->SetPosition(0);
}

int64_t TnxBatchAppendBlobStream::Write(const void* buffer, int64_t count) {
  if (Mode() == bmRead) return 0;
  return FData->Write(buffer, count);
}

// ================================================================ the memo

TnxMemoBlobStream::TnxMemoBlobStream(TnxDataset& dataset, TField& field,
                                     std::unique_ptr<TnxBaseBlobStream> inner,
                                     TBlobStreamMode mode)
    : TnxBaseBlobStream(dataset, field, mode), FInner(std::move(inner)) {
  const TnxFieldDescriptor& engineField = dataset.EngineField(field);
  FIsWide = engineField.FieldType() == nxtBlobWideMemo;
  // Only memos hold text: a binary BLOB keeps its bytes whatever the locale.
  if (engineField.FieldType() == nxtBlobMemo)
    FCodePage = const_cast<TnxFieldDescriptor&>(engineField).GetStorageCodePage();
  // Nothing to convert: the calls go straight to the inner stream, and FText stays null, which the
  // other methods take as the sign for this case.
  if (!FIsWide && FCodePage == 0) {
    FWork = FInner.get();
    return;
  }
  FText = std::make_unique<TMemoryStream>();
  FWork = FText.get();
  // The text starts empty, and the old value needs no reading because the inner stream was already
  // emptied when it was opened with bmWrite.
  if (mode == bmWrite) return;
  const std::vector<uint8_t> stored = nxReadBlobBytes(*FInner);
  const std::u16string wide =
      FIsWide ? nxUtf16FromBytes(stored)
              : nxStringToWideString(
                    {reinterpret_cast<const char*>(stored.data()), stored.size()}, FCodePage);
  // The whole text is converted at opening, so positions and sizes seen by the caller count bytes
  // of the process code page, not stored bytes. The three characters of "abc" stored as UTF-16
  // take 6 bytes but show a size of 3.
  const std::string text = nxWideStringToString(wide, CP_ACP);
  FText->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  FText->SetPosition(0);
}

TnxMemoBlobStream::~TnxMemoBlobStream() = default;

int64_t TnxMemoBlobStream::Write(const void* buffer, int64_t count) {
  if (Mode() == bmRead) return 0;
  const int64_t written = FWork->Write(buffer, count);
  if (written > 0) FModified = true;
  return written;
}

void TnxMemoBlobStream::SetSize(int64_t newSize) {
  if (Mode() == bmRead) RaiseFieldCode(DBIERR_READONLYFLD);
  FWork->SetSize(newSize);
  FModified = true;
}

void TnxMemoBlobStream::Truncate() {
  if (Mode() == bmRead) RaiseFieldCode(DBIERR_READONLYFLD);
  // Without conversion the inner stream holds the position too, so its own Truncate cuts at the
  // right place. With conversion the stored BLOB is left alone until DoClose.
  if (!FText) {
    FInner->Truncate();
  } else if (const int64_t position = FText->Position(); position < FText->Size()) {
    FText->SetSize(position);
  }
  FModified = true;
}

void TnxMemoBlobStream::DoClose() {
  if (FText && FModified) {
    const std::u16string wide = nxBytesToWideString(
        FText->Memory(), static_cast<size_t>(FText->Size()), CP_ACP);
    // Overwrites the stored value from its start. Truncate then cuts at the end of the new text;
    // without it a 10-byte value replaced by 6 bytes would keep its last 4.
    FInner->SetPosition(0);
    if (FIsWide) {
      FInner->WriteBuffer(wide.data(), static_cast<int64_t>(wide.size() * 2));
    } else {
      const std::string stored = nxWideStringToString(wide, FCodePage);
      FInner->WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
    }
    FInner->Truncate();
  }
  // Closed also when no text was written back, since the inner stream may have a change of its own
  // to report, such as the cut made on opening.
  FInner->Close();
}

// ================================================================ helpers

std::u16string nxUtf16FromBytes(std::span<const uint8_t> bytes) {
  // The division drops an odd last byte: 5 bytes give 2 characters. The bytes are copied without
  // any swapping.
  std::u16string text(bytes.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void nxCloseBlobStream(std::unique_ptr<TStream>& stream) {
  // If Close raises, the reset is skipped, but the caller's pointer still owns the stream and
  // frees it during unwinding.
  if (auto* blob = dynamic_cast<TnxBaseBlobStream*>(stream.get())) blob->Close();
  stream.reset();
}

namespace {

// The whole stream from its beginning, read straight into the result.
template <class TBytes>
TBytes ReadWhole(TStream& stream) {
  stream.SetPosition(0);
  // The size is just a first estimate. A read that ends early, for instance because the record was
  // deleted in between, leaves the loop, and the result is shortened to the bytes that arrived.
  const int64_t size = std::max<int64_t>(stream.Size(), 0);
  TBytes bytes(static_cast<size_t>(size), 0);
  int64_t done = 0;
  while (done < size) {
    const int64_t got = stream.Read(bytes.data() + done, size - done);
    if (got <= 0) break;
    done += got;
  }
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

}  // namespace

std::vector<uint8_t> nxReadBlobBytes(TStream& stream) {
  return ReadWhole<std::vector<uint8_t>>(stream);
}

std::string nxReadBlobText(TStream& stream) { return ReadWhole<std::string>(stream); }

// ================================================ the dataset's BLOB side

bool TnxDataset::IsEngineBlobField(const TField& field) const {
  const int32_t no = field.FieldNo();
  // Field numbers start at 1 and descriptor indexes at 0. Numbers below 1 or beyond the descriptor
  // are turned away before Field is asked.
  return FFieldsDescriptor && no > 0 && no <= FFieldsDescriptor->GetFieldCount() &&
         IsBlobEngineType(FFieldsDescriptor->Field(no - 1).FieldType());
}

TnxFieldDescriptor& TnxDataset::EngineField(const TField& field) const {
  return FFieldsDescriptor->Field(field.FieldNo() - 1);
}

void TnxDataset::GetBlobNr(TRecordBuffer record, const TField& field, bool& none,
                           TnxBlobNr& blobNr) const {
  const int32_t index = field.FieldNo() - 1;
  blobNr = 0;
  // The offset table has one entry ahead of the first field, hence index + 1. memcpy is used
  // because the number may lie at an unaligned address. Null and a stored 0 both count as no BLOB.
  if (!FFieldsDescriptor->IsFieldNull(index, record))
    std::memcpy(&blobNr, record + FFieldOffsets[static_cast<size_t>(index) + 1], sizeof blobNr);
  none = blobNr == 0;
}

void TnxDataset::SetBlobNr(TRecordBuffer record, const TField& field, TnxBlobNr blobNr) {
  const int32_t index = field.FieldNo() - 1;
  std::memcpy(record + FFieldOffsets[static_cast<size_t>(index) + 1], &blobNr, sizeof blobNr);
  // Number and null flag change together, so a number of 0 leaves the field null.
  FFieldsDescriptor->SetFieldNull(index, record, blobNr == 0);
}

void TnxDataset::EnsureBlob(TRecordBuffer record, const TField& field, TnxBlobNr& blobNr) {
  bool none = true;
  GetBlobNr(record, field, none, blobNr);
  if (!none) return;
  if (const TnxResult code = FEngineCursor->BlobCreate(field.FieldNo() - 1, blobNr))
    RaiseFieldCode(field, code);
  // The new number must reach the record at once, or the next chunk or Write would create a second
  // BLOB.
  SetBlobNr(record, field, blobNr);
}

void TnxDataset::FreeBlob(TRecordBuffer record, TField& field) {
  bool none = true;
  TnxBlobNr blobNr = 0;
  GetBlobNr(record, field, none, blobNr);
  if (none) return;
  const TnxResult code = FEngineCursor->BlobFree(field.FieldNo() - 1, blobNr);
  if (code == DBIERR_BLOBMODIFIED) {
    // The engine freed the empty BLOB: the field no longer names it.
    FFieldsDescriptor->SetFieldNull(field.FieldNo() - 1, record, true);
  } else if (code != 0) {
    RaiseFieldCode(field, code);
  }
}

void TnxDataset::TruncateBlob(TRecordBuffer record, const TField& field, int64_t length) {
  if (length < 0) RaiseFieldCode(field, DBIERR_INVALIDBLOBOFFSET);
  if (length > nxMaxBlobPosition) RaiseFieldCode(field, nxeBlobTooBig);
  bool none = true;
  TnxBlobNr blobNr = 0;
  GetBlobNr(record, field, none, blobNr);
  // Cutting a missing BLOB to 0 is already done, and none is created for it. Any larger length has
  // nothing to extend and is refused.
  if (none) {
    if (length > 0) RaiseFieldCode(field, DBIERR_INVALIDBLOBOFFSET);
    return;
  }
  if (const TnxResult code = FEngineCursor->BlobTruncate(field.FieldNo() - 1, blobNr,
                                                         static_cast<uint32_t>(length)))
    RaiseFieldCode(field, code);
}

TnxResult TnxDataset::RereadRecord(TRecordBuffer record, uint8_t* dest) {
  // Only a record read from the table has a bookmark: the stream's
  // record, not wherever the cursor stands now. A block record is a copy
  // without the buffer's trailer.
  if (State() == dsBlockRead || static_cast<TBookmarkFlag>(TrailerOf(record)[4]) != bfCurrent)
    return -1;
  // The cursor is about to leave its place, so the dataset is told first. The -1 above and any
  // failure below make Refetch give up and leave the first error standing.
  CursorPosChanged();
  if (const TnxResult code = FEngineCursor->SetToBookmark(SealedBookmark(record), BookmarkSize()))
    return code;
  return FEngineCursor->RecordGet(nxltNoLock, dest);
}

std::unique_ptr<TStream> TnxDataset::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  CheckActive();
  if (field.FieldKind() != fkData || !dynamic_cast<TBlobField*>(&field) ||
      !IsEngineBlobField(field))
    RaiseFieldCode(field, DBIERR_NOTABLOB);
  std::unique_ptr<TnxBaseBlobStream> stream;
  // A block read without gboBlobs falls through to the engine stream. In the old-value state the
  // third argument asks for the committed value, which also bars writing.
  if (State() == dsBlockRead && (BlockReadOptions() & gboBlobs))
    stream = std::make_unique<TnxBlockModeBlobStream>(*this, field, mode);
  else if (State() == dsInsert && InBatchAppend())
    stream = std::make_unique<TnxBatchAppendBlobStream>(*this, field, mode);
  else
    stream = std::make_unique<TnxBlobStream>(*this, field, State() == dsOldValue, mode);
  // The converter takes ownership of the stream chosen above, so the caller holds one object, and
  // closing it closes both.
  if (field.Transliterate)
    stream = std::make_unique<TnxMemoBlobStream>(*this, field, std::move(stream), mode);
  return stream;
}

void TnxDataset::CloseBlob(TField& field) {
  if (!FEngineCursor || !IsEngineBlobField(field)) return;
  if (TRecordBuffer record = GetActiveRecordBuffer()) FreeBlob(record, field);
}

bool TnxDataset::GetFieldValue(TField& field, Variant& value) {
  if (dynamic_cast<TnxKeyAsVariantField*>(&field)) {
    GetKeyAsVariant(value);
    return !value.IsNull();
  }
  if (field.Calculated() || !dynamic_cast<TBlobField*>(&field))
    return TDataSet::GetFieldValue(field, value);
  // False means the value is null. An empty BLOB or memo answers false as well, so callers cannot
  // tell empty from null here.
  if (!GetActiveRecordBuffer()) return false;
  if (auto* memo = dynamic_cast<TnxMemoField*>(&field)) {
    std::u16string text = memo->AsWideText();
    if (text.empty()) return false;
    value = Variant(std::move(text));
    return true;
  }
  std::unique_ptr<TStream> stream = CreateBlobStream(field, bmRead);
  if (field.DataType() == ftMemo || field.DataType() == ftFmtMemo) {
    std::string text = nxReadBlobText(*stream);
    nxCloseBlobStream(stream);
    if (text.empty()) return false;
    value = Variant(std::move(text));
    return true;
  }
  std::vector<uint8_t> bytes = nxReadBlobBytes(*stream);
  nxCloseBlobStream(stream);
  if (bytes.empty()) return false;
  value = Variant::FromBytes(std::move(bytes), 0);
  return true;
}

void TnxDataset::SetFieldValue(TField& field, const Variant& value) {
  // A BLOB field is always of a BLOB type and the key field a variant:
  // any other field is a plain value, without the class tests below.
  if (!IsBlobType(field.DataType()) && field.DataType() != ftVariant) {
    TDataSet::SetFieldValue(field, value);
    return;
  }
  // The key field is derived from the record, so an assignment is silently ignored.
  if (dynamic_cast<TnxKeyAsVariantField*>(&field)) return;
  if (field.Calculated() || !dynamic_cast<TBlobField*>(&field)) {
    TDataSet::SetFieldValue(field, value);
    return;
  }
  if (auto* memo = dynamic_cast<TnxMemoField*>(&field); memo && value.VarType() == varOleStr) {
    memo->SetAsWideText(value.WideRef());
    return;
  }
  // Clearing empties the BLOB; the engine frees an empty BLOB and makes
  // the field null when the record is posted.
  std::unique_ptr<TStream> stream = CreateBlobStream(field, bmWrite);
  // Nothing to write: opening with bmWrite has already cut the old value, and that alone marks the
  // field modified when the stream is closed.
  if (value.IsNullOrEmpty()) {
  } else if (value.IsByteArray()) {
    const auto& bytes = value.BytesRef();
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  } else {
    const std::string text = value.AsString();
    stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  nxCloseBlobStream(stream);
}

void TnxDataset::CheckNoBlobStreams() {
  if (FFirstBlobStream) RaiseRes(rsnxBlobStreamsOpen);
}

// Unlink moves the list's head on each round, so the loop ends. The streams live on with a null
// dataset, and the engine streams then read and write nothing.
void TnxDataset::DetachBlobStreams() noexcept {
  while (FFirstBlobStream) FFirstBlobStream->Unlink();
}

void TnxDataset::BindBlobFields(bool binding) {
  // FAllBlobFields gets each BLOB field, FBlobFields just those backed by an engine BLOB. Both are
  // emptied first, so binding twice adds no duplicates and unbinding leaves no stale pointers.
  FBlobFields.clear();
  FAllBlobFields.clear();
  if (!binding) return;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    auto* blob = dynamic_cast<TBlobField*>(&Fields(i));
    if (blob) FAllBlobFields.push_back(blob);
    if (!blob || !IsEngineBlobField(*blob)) continue;
    FBlobFields.push_back(blob);
    if (auto* memo = dynamic_cast<TnxMemoField*>(blob)) {
      TnxFieldDescriptor& engineField = EngineField(*memo);
      // A page of 0 tells the memo that there is no storage code page to translate from. Wide
      // memos and other engine types get 0 too.
      memo->Bind(engineField.FieldType() == nxtBlobWideMemo,
                 engineField.FieldType() == nxtBlobMemo ? engineField.GetStorageCodePage() : 0);
    }
  }
}

void TnxDataset::FreeBlobFieldBuffers() {
  std::exception_ptr failure;
  for (TBlobField* field : FBlobFields) {
    if (!field->Modified) continue;
    // Cleared before the freeing, so a field whose BLOB fails is not tried again. The loop goes on
    // to the other fields, and the first failure is raised at the end.
    field->Modified = false;
    try {
      CloseBlob(*field);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<TField> TnxDataset::CreateField(const TFieldDef& def) {
  // Memos alone get their own class; attributes that the inherited method would have set have to
  // be copied by hand below.
  if (def.DataType != ftMemo) return TDataSet::CreateField(def);
  auto field = std::make_unique<TnxMemoField>(def.Size);
  field->SetFieldName(def.Name);
  field->SetRequired(def.Required || HasFieldAttr(def.Attributes, faRequired));
  field->SetReadOnly(HasFieldAttr(def.Attributes, faReadonly));
  field->SetVisible(!HasFieldAttr(def.Attributes, faHiddenCol));
  return field;
}

// In this and the following DoBefore methods the check comes first, so an open stream stops the
// operation before the inherited step runs.
void TnxDataset::DoBeforeCancel() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeCancel();
}
void TnxDataset::DoBeforeClose() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeClose();
}
void TnxDataset::DoBeforeDelete() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeDelete();
}
void TnxDataset::DoBeforeEdit() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeEdit();
}
void TnxDataset::DoBeforeInsert() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeInsert();
}
// The positioning choice is made last, from the state at that moment. Free needs an insert outside
// a batch append and a cursor that places itself on the inserted record; any other post gets
// Needed.
void TnxDataset::DoBeforePost() {
  CheckNoBlobStreams();
  TDataSet::DoBeforePost();
  // Nothing runs between here and the positioning before the post.
  FInsertPositioning = State() == dsInsert && !InBatchAppend() && FEngineCursor &&
                               FEngineCursor->InsertPlacesCursor()
                           ? TInsertPositioning::Free
                           : TInsertPositioning::Needed;
}
void TnxDataset::DoBeforeRefresh() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeRefresh();
}
void TnxDataset::DoBeforeScroll() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeScroll();
}

}  // namespace nx
