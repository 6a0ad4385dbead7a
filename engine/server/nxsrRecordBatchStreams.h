// The two streams that carry many records across the cursor API in one
// call, little-endian and byte-exact:
//
// Block-read stream (filled by RecordGetBatch): Result (int32, the code
// that ended the batch), Count (int32), then Count entries, each an
// EntryLength (int32) and that many bytes: the record image, the bookmark
// (gboBookmarks), then with gboBlobs for each non-null BLOB field of at
// least one byte, in field order, BlobLength (int32) and the bytes; such a
// field's 8 bytes in the image hold the stream offset of its BlobLength
// word. An entry that failed is cut off right after its EntryLength word.
//
// Append stream (read by RecordInsertBatch): an ignored int32, Count
// (int32), then Count entries of EntryLength (int32) and that many bytes,
// which begin with the record image; a non-null BLOB field's 8 bytes hold
// the stream offset (low 32 bits) of a BlobLength (int32) and the bytes,
// inside the entry. A BlobLength of 0 stores the field null.
//
// Both readers check every count, length and offset against the bytes
// there before they use it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Streams.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdServerEngine.h"

namespace nx {

class TnxMemoryStream;

// A Limit below 1 means this many entries.
inline constexpr int32_t nxBatchNoLimit = 0x7FFFFFFF;
// The capacity a block stream gets for a Size of nxBatchNoLimit.
inline constexpr int64_t nxBatchDefaultCapacity = 524288;

// Where a record image keeps its BLOB fields.
struct TnxBatchLayout {
  // Collects the BLOB fields of Fields; BookmarkSize only for block reads.
  TnxBatchLayout(const TnxFieldsDescriptor& fields, int32_t recordLength,
                 int32_t bookmarkSize = 0);
  const TnxFieldsDescriptor* Fields;
  int32_t RecordLength;
  int32_t BookmarkSize;
  std::vector<int32_t> BlobFields;
};

// What a block read asks of the cursor; every answer is a code.
class InxBlockReadSource {
public:
  // The next (or prior) record into Record, without lock, with the
  // cursor's range and filters.
  virtual TnxResult ReadRecord(void* record) = 0;
  virtual TnxResult GetBookmark(void* bookmark, int32_t size) = 0;
  virtual TnxResult GetBlobLength(int32_t fieldNo, TnxBlobNr blobNr, uint64_t& length) = 0;
  // The whole BLOB (Count bytes) to Stream.
  virtual TnxResult ReadBlob(int32_t fieldNo, TnxBlobNr blobNr, uint64_t count,
                             TStream& stream) = 0;

protected:
  ~InxBlockReadSource() = default;
};

struct TnxBlockReadResult {
  TnxResult Result = 0;  // what offset 0 holds
  int32_t Count = 0;
  // The answer of RecordGetBatch: 0, or a filter time-out before the first
  // record.
  TnxResult CallResult() const noexcept {
    return Result == nxeFilterTimeOut && Count == 0 ? Result : 0;
  }
};

// Empties Stream and fills it while no code ended the batch, the stream is
// smaller than Size and fewer than Limit entries were written. An empty
// BLOB is delivered null; a BLOB whose length or bytes cannot be read, or
// is longer than a signed 32-bit length (15490), ends the batch with the
// code and that entry cut off (a value shown empty would be lost when the
// image is posted back).
TnxBlockReadResult nxFillBlockReadStream(TStream& stream, int32_t size,
                                         TnxRecordGetBatchExOptions options, int32_t limit,
                                         const TnxBatchLayout& layout,
                                         InxBlockReadSource& source);

// One BLOB part of an entry.
struct TnxBatchBlobPart {
  int32_t FieldNo;
  std::span<const uint8_t> Data;
};

// One entry of a block-read stream.
struct TnxBlockReadEntry {
  std::span<const uint8_t> Record;
  std::span<const uint8_t> Bookmark;  // empty without gboBookmarks
  std::vector<TnxBatchBlobPart> Blobs;
};

// Reads a whole block-read stream. 15498 for a count or an entry that does
// not fit; 10030 for a BLOB offset or length outside its entry.
TnxResult nxReadBlockReadStream(TStream& stream, TnxRecordGetBatchExOptions options,
                                const TnxBatchLayout& layout, TnxResult& result,
                                std::vector<TnxBlockReadEntry>& entries);

// Writes an append stream entry by entry; Finish writes the count.
class TnxAppendStreamWriter {
public:
  // Empties Stream and writes the header.
  TnxAppendStreamWriter(TStream& stream, const TnxBatchLayout& layout);
  // Record is an image of the layout's length; every BLOB field not null
  // in it gets a part: its bytes in Blobs, else an empty one.
  void Add(const void* record, std::span<const TnxBatchBlobPart> blobs = {});
  void Finish();
  int32_t Count() const noexcept { return FCount; }

private:
  TStream& FStream;
  const TnxBatchLayout& FLayout;
  // The stream when it is a plain memory stream, else null.
  TnxMemoryStream* FMemory;
  int32_t FCount = 0;
};

// An append stream checked as a whole before the first entry is handed
// out. The record images are changed in place when the stream is a memory
// stream (else in a private copy).
class TnxAppendStreamReader {
public:
  TnxAppendStreamReader(TStream& stream, const TnxBatchLayout& layout);

  // 0, or 15498 for a count, an entry length or a BLOB length that does
  // not fit, 10030 for a BLOB offset outside its entry.
  TnxResult Check();
  int32_t Count() const noexcept { return int32_t(FEntries.size()); }

  // Entry I's record image (writable) and its BLOB parts; a part of
  // length 0 is listed with empty data.
  uint8_t* Record(int32_t index) const noexcept { return FMemory + FEntries[size_t(index)]; }
  void GetBlobs(int32_t index, std::vector<TnxBatchBlobPart>& blobs) const;

private:
  const TnxBatchLayout& FLayout;
  uint8_t* FMemory = nullptr;
  int64_t FSize = 0;
  std::vector<uint8_t> FCopy;
  std::vector<int64_t> FEntries;  // offsets of the record images
};

}  // namespace nx
