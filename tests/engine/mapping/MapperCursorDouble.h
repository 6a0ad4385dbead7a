// A cursor over an in-memory table for the mapper engine tests: a real
// dictionary, BLOBs in a map, an auto-increment counter, and switches that
// make one operation fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Streams.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsrFieldMapper.h"

namespace nx::test {

// Stands in for a table cursor by keeping BLOBs in a map and the auto-increment value in a plain
// field, while field layout comes from a real dictionary. A test sets up fields through Fields(),
// builds a record with NewRecord() and stores BLOBs with AddBlob(), whose numbers the overrides
// then look up. Counters and the last copy mode record what the mapper did. A nonzero Fail field
// makes its operation return that code before any data is touched.
class TMemoryCursor : public InxFieldMapperCursor {
public:
  TMemoryCursor() : Dictionary(TnxDataDictionary::Create()) {}

  TnxFieldsDescriptor& Fields() const { return Dictionary->FieldsDescriptor(); }
  std::vector<uint8_t> NewRecord() const {
    std::vector<uint8_t> r(size_t(Fields().GetRecordLength()));
    Fields().InitRecord(r.data());
    return r;
  }
  TnxBlobNr AddBlob(std::vector<uint8_t> bytes) {
    Blobs[NextBlob] = std::move(bytes);
    // Numbers only count up, so deleting a BLOB does not free its number for the next one.
    return NextBlob++;
  }

  TnxBaseTableDescriptor& GetTableDescriptor() override { return *Dictionary; }
  TnxResult DoBlobGetLength(int32_t, TnxBlobNr blobNr, int64_t& length) override {
    if (FailGetLength) return FailGetLength;
    auto it = Blobs.find(blobNr);
    if (it == Blobs.end()) return DBIERR_INVALIDBLOBHANDLE;
    length = int64_t(it->second.size());
    return 0;
  }
  TnxResult DoBlobRead(int32_t, TnxBlobNr blobNr, int64_t position, int64_t length,
                       TStream& stream) override {
    if (FailRead) return FailRead;
    auto it = Blobs.find(blobNr);
    if (it == Blobs.end()) return DBIERR_INVALIDBLOBHANDLE;
    const int64_t size = int64_t(it->second.size());
    if (position > size) return 0;
    // Clips a read that runs past the end: 10 stored bytes, position 8 and length 5 give 2 bytes,
    // and ReadBytes grows by 2, not 5.
    const int64_t n = std::min(length, size - position);
    ReadBytes += n;
    stream.WriteBuffer(it->second.data() + position, n);
    return 0;
  }
  TnxResult DoBlobCreate(int32_t, TnxBlobNr& blobNr) override {
    blobNr = AddBlob({});
    return 0;
  }
  TnxResult DoBlobWrite(int32_t, TnxBlobNr blobNr, int64_t position, int64_t length,
                        const void* data) override {
    if (FailWrite) return FailWrite;
    auto it = Blobs.find(blobNr);
    if (it == Blobs.end()) return DBIERR_INVALIDBLOBHANDLE;
    // Grows but never shrinks, and zero-fills any gap: writing 2 bytes at position 6 into a 4-byte
    // BLOB makes it 8 long, with bytes 4 and 5 zero.
    if (int64_t(it->second.size()) < position + length) it->second.resize(size_t(position + length));
    if (length > 0) std::memcpy(it->second.data() + position, data, size_t(length));
    return 0;
  }
  TnxResult DoBlobDelete(int32_t, TnxBlobNr blobNr) override {
    return Blobs.erase(blobNr) ? 0 : DBIERR_INVALIDBLOBHANDLE;
  }
  TnxResult BlobCopyFrom(InxFieldMapperCursor& source, int32_t sourceFieldNo,
                         TnxBlobNr sourceBlobNr, int32_t, int32_t mode,
                         TnxBlobNr& newBlobNr) override {
    LastCopyMode = mode;
    // The cast is unchecked, so the source must also be a TMemoryCursor. Its FailRead applies
    // here, not this cursor's.
    auto& other = static_cast<TMemoryCursor&>(source);
    if (other.FailRead) return other.FailRead;
    (void)sourceFieldNo;
    auto it = other.Blobs.find(sourceBlobNr);
    if (it == other.Blobs.end()) return DBIERR_INVALIDBLOBHANDLE;
    // Copies the bytes under a new number from this cursor, leaving ReadBytes unchanged on both
    // sides.
    newBlobNr = AddBlob(it->second);
    return 0;
  }
  TnxResult DoGetAutoIncValue(uint32_t& value) override {
    value = AutoInc;
    return 0;
  }
  TnxResult SetAutoIncValueUnlocked(uint32_t value) override {
    if (FailAutoIncWrite) return FailAutoIncWrite;
    AutoInc = value;
    // Counts successful writes only, even when the value stays the same.
    ++AutoIncWrites;
    return 0;
  }

  std::unique_ptr<TnxDataDictionary> Dictionary;
  std::map<TnxBlobNr, std::vector<uint8_t>> Blobs;
  TnxBlobNr NextBlob = 1;
  uint32_t AutoInc = 0;
  int32_t AutoIncWrites = 0;
  int64_t ReadBytes = 0;
  int32_t LastCopyMode = 0;
  // Each code stays in force until the test sets it back to 0.
  TnxResult FailGetLength = 0, FailRead = 0, FailWrite = 0, FailAutoIncWrite = 0;
};

}  // namespace nx::test
