/*
 * Packs many record images with their bookmarks and BLOBs into one stream, and takes such streams
 * apart again. For block reads, nxFillBlockReadStream pulls records from a source, builds each
 * entry in a buffer, replaces BLOB numbers in the image by stream offsets and patches the header
 * last; nxReadBlockReadStream checks that layout while it lists the entries. For appends,
 * TnxAppendStreamWriter takes Add calls and needs Finish at the end, because the count stays 0
 * until then. TnxAppendStreamReader needs a successful Check before Record or GetBlobs, which use
 * its offsets without testing them again.
 */
#include "nxsrRecordBatchStreams.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "nxllConvertException.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsrBlobEngineBase.h"

namespace nx {

static_assert(std::endian::native == std::endian::little,
              "batch streams are written from little-endian memory");

namespace {

// A block stream's capacity is only a first reservation: a huge Size must
// not commit that much memory before a record is read.
constexpr int64_t nxMaxBatchPreallocation = int64_t(16) << 20;

// Leaves the position right after the word, so a caller that goes on appending seeks to the end
// first.
void WriteInt32At(TStream& stream, int64_t offset, int32_t value) {
  stream.Seek(offset, soFromBeginning);
  stream.WriteBuffer(&value, sizeof value);
}

bool IsBlobNull(const TnxBatchLayout& layout, int32_t field, const void* record) {
  return layout.Fields->IsFieldNull(field, record);
}

// The slot holds a BLOB number in an image fresh from the source and a stream offset once the
// entry is packed. It need not be aligned, hence the unaligned loads and stores at its users.
uint8_t* BlobSlot(const TnxBatchLayout& layout, int32_t field, void* record) {
  return layout.Fields->GetFieldDataAddress(field, record);
}

const uint8_t* BlobSlot(const TnxBatchLayout& layout, int32_t field, const void* record) {
  return layout.Fields->GetFieldDataAddress(field, record);
}

// The whole of Stream in memory: its own when it is a memory stream.
uint8_t* StreamMemory(TStream& stream, int64_t& size, std::vector<uint8_t>& copy) {
  size = stream.Size();
  if (auto* custom = dynamic_cast<TnxCustomMemoryStream*>(&stream)) return custom->Memory();
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) return memory->Memory();
  // Any other stream is read from its start into Copy, and the pointer returned belongs to Copy. A
  // negative size counts as empty here; callers refuse anything below the 8 header bytes.
  copy.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  stream.Seek(0, soFromBeginning);
  if (!copy.empty()) stream.ReadBuffer(copy.data(), size);
  return copy.data();
}

int32_t LoadInt32(const uint8_t* memory, int64_t offset) {
  return nxLoadUnaligned<int32_t>(memory + offset);
}

TnxResult BadStream() {
  return EnxBaseException::ReturnThreadError(nxeIncompatibleStream, "");
}

TnxResult BadBlobOffset() {
  return EnxBaseException::ReturnThreadError(DBIERR_INVALIDBLOBHANDLE, "");
}

// A BLOB part at Offset must lie inside [From, End): its length word and
// its bytes. 10030 for the offset, 15498 for the length.
TnxResult CheckBlobPart(const uint8_t* memory, int64_t offset, int64_t from, int64_t end,
                        int32_t& length) {
  if (offset < from || offset > end - 4) return BadBlobOffset();
  length = LoadInt32(memory, offset);
  // Length is compared with the room left instead of being added to Offset, so no sum can
  // overflow. With Offset 112 and End 130 the word takes 112 to 115 and Length may be at most 14.
  if (length < 0 || length > end - offset - 4) return BadStream();
  return 0;
}

}  // namespace

// Keeps the address of the descriptor, which must therefore outlive the layout.
TnxBatchLayout::TnxBatchLayout(const TnxFieldsDescriptor& fields, int32_t recordLength,
                               int32_t bookmarkSize)
    : Fields(&fields), RecordLength(recordLength), BookmarkSize(bookmarkSize) {
  fields.CollectBlobFields(&BlobFields);
}

// ------------------------------------------------------------ block reads

TnxBlockReadResult nxFillBlockReadStream(TStream& stream, int32_t size,
                                         TnxRecordGetBatchExOptions options, int32_t limit,
                                         const TnxBatchLayout& layout,
                                         InxBlockReadSource& source) {
  if (limit < 1) limit = nxBatchNoLimit;
  const bool bookmarks = (options & gboBookmarks) != 0;
  // Without BLOBs every entry has the fixed length, and the slots in the images keep the BLOB
  // numbers the source put there.
  const bool blobs = (options & gboBlobs) != 0 && !layout.BlobFields.empty();
  const int32_t bookmarkSize = bookmarks ? layout.BookmarkSize : 0;

  stream.SetSize(0);
  stream.Seek(0, soFromBeginning);
  if (auto* memory = dynamic_cast<TnxMemoryStream*>(&stream)) {
    const int64_t capacity = size == nxBatchNoLimit ? nxBatchDefaultCapacity : size;
    if (capacity > 0) memory->SetCapacity(std::min(capacity, nxMaxBatchPreallocation));
  }
  const int32_t header[2] = {0, 0};
  stream.WriteBuffer(header, sizeof header);

  TnxBlockReadResult answer;
  std::vector<uint8_t> entry;
  // Size is tested before an entry, not after, so the last one may run past it. With 100-byte
  // records alone and a Size of 300 the stream grows 8, 112, 216, 320 and stops after three
  // entries. A Size of 8 or less gives the header alone.
  while (answer.Result == 0 && stream.Size() < int64_t{size} && answer.Count < limit) {
    const int64_t entryStart = stream.Size();
    const int32_t fixedLength = layout.RecordLength + bookmarkSize;
    stream.WriteBuffer(&fixedLength, sizeof fixedLength);
    entry.assign(static_cast<size_t>(fixedLength), 0);
    TnxResult code;
    // An exception while the entry is built becomes a code like any other failure, so the entries
    // already written survive and the header is still filled in.
    try {
      code = source.ReadRecord(entry.data());
      if (code == 0 && bookmarks)
        code = source.GetBookmark(entry.data() + layout.RecordLength, bookmarkSize);
      for (size_t i = 0; code == 0 && blobs && i < layout.BlobFields.size(); ++i) {
        const int32_t field = layout.BlobFields[i];
        uint8_t* record = entry.data();
        if (IsBlobNull(layout, field, record)) continue;
        const auto blobNr = nxLoadUnaligned<TnxBlobNr>(BlobSlot(layout, field, record));
        uint64_t length = 0;
        code = source.GetBlobLength(field, blobNr, length);
        if (code != 0) break;
        if (length == 0) {
          layout.Fields->SetFieldNull(field, record, true);
          continue;
        }
        // The first test bounds the length by itself, so the sum in the second cannot wrap around.
        // The second keeps the whole entry within its signed 32-bit length word, even when several
        // BLOBs fit one by one.
        if (length > uint64_t(std::numeric_limits<int32_t>::max() - 4) ||
            entry.size() + 4 + length > uint64_t(std::numeric_limits<int32_t>::max())) {
          code = EnxBaseException::ReturnThreadError(nxeBlobTooBig, rsnxBlobTooBig);
          break;
        }
        const size_t partStart = entry.size();
        entry.resize(partStart + 4 + length);
        nxStoreUnaligned(entry.data() + partStart, int32_t(length));
        // Writes straight into the entry's own buffer, which must not be resized until ReadBlob
        // has returned.
        TnxStaticMemoryStream into(entry.data() + partStart + 4, int64_t(length));
        code = source.ReadBlob(field, blobNr, length, into);
        // A source that answers 0 but delivers fewer bytes would leave zeros at the end of the
        // part; this turns it into a read error.
        if (code == 0 && uint64_t(into.Position()) != length)
          code = EnxBaseException::ReturnThreadError(DBIERR_READERR, "");
        if (code != 0) break;
        // The record lives in the entry buffer, which may have moved.
        nxStoreUnaligned(BlobSlot(layout, field, entry.data()),
                         uint64_t(entryStart + 4 + int64_t(partStart)));
      }
    } catch (...) {
      code = nxConvertCurrentException();
    }
    if (code != 0) {
      answer.Result = code;
      break;  // the entry stays cut off after its length word
    }
    // The length word went out with the fixed length before the record was read; only an entry
    // that gained BLOB parts needs it corrected.
    if (entry.size() != size_t(fixedLength)) {
      WriteInt32At(stream, entryStart, int32_t(entry.size()));
      stream.Seek(0, soFromEnd);
    }
    stream.WriteBuffer(entry.data(), int64_t(entry.size()));
    ++answer.Count;
  }
  // Both words are known only now. Count leaves out an entry that was cut off, so a reader going
  // by Count never reaches its lone length word.
  WriteInt32At(stream, 0, answer.Result);
  WriteInt32At(stream, 4, answer.Count);
  stream.Seek(0, soFromEnd);
  return answer;
}

// Walks the entries by their length words. The code returned tells whether the stream is well
// formed, while Result is the code stored in it by the batch. After a failure Entries may still
// hold those accepted before the bad one.
TnxResult nxReadBlockReadStream(TStream& stream, TnxRecordGetBatchExOptions options,
                                const TnxBatchLayout& layout, TnxResult& result,
                                std::vector<TnxBlockReadEntry>& entries) {
  entries.clear();
  result = 0;
  std::vector<uint8_t> copy;
  int64_t size = 0;
  const uint8_t* memory = StreamMemory(stream, size, copy);
  if (size < 8) return BadStream();
  result = LoadInt32(memory, 0);
  const int32_t count = LoadInt32(memory, 4);
  // Each entry takes at least its 4-byte length word, so 20 bytes can hold no more than 3 entries.
  // This refuses an absurd count before the loop.
  if (count < 0 || count > (size - 8) / 4) return BadStream();
  const int64_t fixedLength =
      int64_t{layout.RecordLength} + ((options & gboBookmarks) ? layout.BookmarkSize : 0);
  int64_t offset = 8;
  for (int32_t i = 0; i < count; ++i) {
    if (offset > size - 4) return BadStream();
    const int32_t length = LoadInt32(memory, offset);
    const int64_t from = offset + 4;
    // The image and bookmark must fit before the image is looked at, since the null flags and BLOB
    // slots are read from it next.
    if (length < fixedLength || length > size - from) return BadStream();
    const int64_t end = from + length;
    TnxBlockReadEntry entry;
    entry.Record = {memory + from, size_t(layout.RecordLength)};
    if (options & gboBookmarks)
      entry.Bookmark = {memory + from + layout.RecordLength, size_t(layout.BookmarkSize)};
    if (options & gboBlobs) {
      for (const int32_t field : layout.BlobFields) {
        if (IsBlobNull(layout, field, entry.Record.data())) continue;
        const auto part = nxLoadUnaligned<uint64_t>(BlobSlot(layout, field, entry.Record.data()));
        if (part > uint64_t(std::numeric_limits<int64_t>::max())) return BadBlobOffset();
        int32_t blobLength = 0;
        // Parts may start only behind the image and the bookmark, and must end within this entry,
        // so an offset into a neighbouring entry is refused.
        if (const TnxResult code =
                CheckBlobPart(memory, int64_t(part), from + fixedLength, end, blobLength))
          return code;
        entry.Blobs.push_back({field, {memory + part + 4, size_t(blobLength)}});
      }
    }
    entries.push_back(std::move(entry));
    offset = end;
  }
  return 0;
}

// ---------------------------------------------------------- append streams

TnxAppendStreamWriter::TnxAppendStreamWriter(TStream& stream, const TnxBatchLayout& layout)
    : FStream(stream),
      FLayout(layout),
      // Only the exact class: its members are then called without dispatch.
      FMemory(typeid(stream) == typeid(TnxMemoryStream) ? static_cast<TnxMemoryStream*>(&stream)
                                                        : nullptr) {
  FStream.SetSize(0);
  FStream.Seek(0, soFromBeginning);
  const int32_t header[2] = {0, 0};
  FStream.WriteBuffer(header, sizeof header);
}

// Appends one entry at the end of the stream. Slots of non-null BLOB fields are rewritten in a
// copy, so the caller's record stays unchanged.
void TnxAppendStreamWriter::Add(const void* record, std::span<const TnxBatchBlobPart> blobs) {
  if (FMemory && FLayout.BlobFields.empty()) {
    // Every row of a SELECT filling a table comes here: one size change
    // and one copy straight into the stream's memory. Its growth doubles
    // the reservation and never moves the contents, so this stays linear.
    TnxMemoryStream& memory = *FMemory;
    const int64_t entryStart = memory.TnxMemoryStream::Size();
    const int32_t length = FLayout.RecordLength;
    memory.TnxMemoryStream::SetSize(entryStart + 4 + length);
    uint8_t* const entry = memory.Memory() + entryStart;
    nxStoreUnaligned(entry, length);
    std::memcpy(entry + 4, record, size_t(length));
    // Callers take the position as the next entry's start.
    memory.TnxMemoryStream::Seek(0, soFromEnd);
    ++FCount;
    return;
  }
  // The end of the stream is the entry's start, from which the BLOB offsets below are counted.
  const int64_t entryStart = FStream.Seek(0, soFromEnd);
  if (FLayout.BlobFields.empty()) {
    // The image alone: written as it stands.
    const int32_t length = FLayout.RecordLength;
    FStream.WriteBuffer(&length, sizeof length);
    FStream.WriteBuffer(record, length);
    ++FCount;
    return;
  }
  std::vector<uint8_t> entry(static_cast<const uint8_t*>(record),
                             static_cast<const uint8_t*>(record) + FLayout.RecordLength);
  for (const int32_t field : FLayout.BlobFields) {
    if (IsBlobNull(FLayout, field, entry.data())) continue;
    std::span<const uint8_t> data;
    // The last part given for a field wins, and parts for null or unknown fields are ignored. A
    // non-null field without a part gets a length of 0.
    for (const TnxBatchBlobPart& part : blobs)
      if (part.FieldNo == field) data = part.Data;
    const size_t partStart = entry.size();
    entry.resize(partStart + 4 + data.size());
    nxStoreUnaligned(entry.data() + partStart, int32_t(data.size()));
    if (!data.empty()) std::memcpy(entry.data() + partStart + 4, data.data(), data.size());
    nxStoreUnaligned(BlobSlot(FLayout, field, entry.data()),
                     uint64_t(entryStart + 4 + int64_t(partStart)));
  }
  const auto length = int32_t(entry.size());
  FStream.WriteBuffer(&length, sizeof length);
  FStream.WriteBuffer(entry.data(), int64_t(entry.size()));
  ++FCount;
}

// May be followed by further Add calls, as the position returns to the end, but then it must be
// called again to store the new count.
void TnxAppendStreamWriter::Finish() {
  WriteInt32At(FStream, 4, FCount);
  FStream.Seek(0, soFromEnd);
}

// Takes the memory address and size once, so the stream must stay alive and unresized while the
// reader is used. The layout is kept by reference and must outlive the reader too.
TnxAppendStreamReader::TnxAppendStreamReader(TStream& stream, const TnxBatchLayout& layout)
    : FLayout(layout) {
  FMemory = StreamMemory(stream, FSize, FCopy);
}

// Offsets are gathered in a local list and kept only when the whole stream passes, so after a
// failure Count is 0 and no entry can be handed out.
TnxResult TnxAppendStreamReader::Check() {
  FEntries.clear();
  if (FSize < 8) return BadStream();
  const int32_t count = LoadInt32(FMemory, 4);
  if (count < 0 || count > (FSize - 8) / 4) return BadStream();
  int64_t offset = 8;
  std::vector<int64_t> entries;
  entries.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    if (offset > FSize - 4) return BadStream();
    const int32_t length = LoadInt32(FMemory, offset);
    const int64_t from = offset + 4;
    if (length < FLayout.RecordLength || length > FSize - from) return BadStream();
    const int64_t end = from + length;
    const uint8_t* record = FMemory + from;
    for (const int32_t field : FLayout.BlobFields) {
      if (IsBlobNull(FLayout, field, record)) continue;
      // Only the low half is the offset. A part inside the image would be
      // overwritten while the image is changed in place.
      const int64_t part = nxLoadUnaligned<uint32_t>(BlobSlot(FLayout, field, record));
      int32_t blobLength = 0;
      if (const TnxResult code =
              CheckBlobPart(FMemory, part, from + FLayout.RecordLength, end, blobLength))
        return code;
    }
    entries.push_back(from);
    offset = end;
  }
  FEntries = std::move(entries);
  return 0;
}

// Reads the null flags and offsets from the image as it is now, so call it before the image is
// changed in place. The spans point into the reader's memory; nothing is copied.
void TnxAppendStreamReader::GetBlobs(int32_t index, std::vector<TnxBatchBlobPart>& blobs) const {
  blobs.clear();
  const uint8_t* record = Record(index);
  for (const int32_t field : FLayout.BlobFields) {
    if (IsBlobNull(FLayout, field, record)) continue;
    const int64_t part = nxLoadUnaligned<uint32_t>(BlobSlot(FLayout, field, record));
    const int32_t length = LoadInt32(FMemory, part);
    blobs.push_back({field, {FMemory + part + 4, size_t(length)}});
  }
}

}  // namespace nx
