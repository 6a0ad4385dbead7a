// Batch append of the cursor dataset: posted inserts collect in one append
// stream that one engine call inserts.
#include <algorithm>
#include <limits>

#include "nxdbDataset.h"
#include "nxllBdeStrings.h"
#include "nxsdValidationEngine.h"

namespace nx {

namespace {

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

void WriteInt32(TStream& stream, int32_t value) { stream.WriteBuffer(&value, sizeof value); }

}  // namespace

TnxResult nxBatchEntryLength(int32_t recordLength, std::span<const int64_t> blobSizes,
                             int32_t& length) {
  length = 0;
  int64_t total = recordLength;
  for (const int64_t size : blobSizes) {
    if (size <= 0) continue;
    // Each step stays far inside 64 bits: one part is refused before the
    // next one is added.
    if (size > kMaxInt32) return nxeBlobTooBig;
    total += 4 + size;
    if (total > kMaxInt32) return nxeBlobTooBig;
  }
  length = static_cast<int32_t>(total);
  return 0;
}

void TnxDataset::BeginBatchAppend(int64_t flushThreshold) {
  if (FBatchNesting == 0) FBatchThreshold = std::max<int64_t>(flushThreshold, 0);
  ++FBatchNesting;
}

void TnxDataset::EndBatchAppend() {
  if (FBatchNesting < 1) RaiseRes(rsnxBatchAppendNotStarted);
  if (--FBatchNesting == 0) {
    FlushBatch();
    FSpareBatchStream.reset();
  }
}

void TnxDataset::Post() {
  // Only a new record joins the batch: an edit is posted to its record.
  if (InBatchAppend() && State() == dsInsert) {
    PostToBatch();
    return;
  }
  const TInsertedReadGuard insertedRead(*this);
  TDataSet::Post();
}

TnxMemoryStream& TnxDataset::BatchBlobStream(int32_t fieldNo) {
  CheckActive();
  if (fieldNo < 1 || fieldNo > FFieldsDescriptor->GetFieldCount()) RaiseCode(DBIERR_OUTOFRANGE);
  if (FBatchBlobs.size() <= size_t(fieldNo))
    FBatchBlobs.resize(size_t(FFieldsDescriptor->GetFieldCount()) + 1);
  auto& stream = FBatchBlobs[size_t(fieldNo)];
  if (!stream) stream = std::make_unique<TnxMemoryStream>();
  return *stream;
}

void TnxDataset::PostToBatch() {
  CheckBiDirectional();
  CheckActive();
  if (FBatchNesting < 1) RaiseRes(rsnxBatchAppendNotStarted);
  UpdateRecord();
  DoBeforePost();
  TDataSet::InternalPost();
  TRecordBuffer record = ActiveBuffer();
  RunRecordChecks([&] {
    if (FValidations) FValidations->ValidateRecord(nullptr, record);
  });
  if (!FBatchLayout)
    FBatchLayout = std::make_unique<TnxBatchLayout>(*FFieldsDescriptor, FRecordLength);
  const std::vector<int32_t>& blobFields = FBatchLayout->BlobFields;

  // Sizes first: a record that cannot be written leaves the batch as it was.
  std::vector<int64_t> sizes(blobFields.size());
  for (size_t i = 0; i < blobFields.size(); ++i) {
    const auto no = size_t(blobFields[i]) + 1;
    if (no < FBatchBlobs.size() && FBatchBlobs[no]) sizes[i] = FBatchBlobs[no]->Size();
  }
  int32_t length = 0;
  CheckCode(nxBatchEntryLength(FRecordLength, sizes, length));
  // BLOB offsets in an append stream are read as 32 bits.
  if (FBatchStream && FBatchStream->Size() + 4 + length > kMaxInt32) FlushBatch();
  int32_t count = 0;
  if (!FBatchStream) {
    FBatchStream = FSpareBatchStream ? std::move(FSpareBatchStream)
                                     : std::make_unique<TnxMemoryStream>(FBatchThreshold);
    WriteInt32(*FBatchStream, 0);
    WriteInt32(*FBatchStream, 0);
  } else {
    FBatchStream->Seek(4, soFromBeginning);
    FBatchStream->ReadBuffer(&count, sizeof count);
  }
  TnxMemoryStream& stream = *FBatchStream;
  const int64_t entryStart = stream.Seek(0, soFromEnd);
  try {
    WriteInt32(stream, length);
    const int64_t image = stream.Position();
    stream.WriteBuffer(record, FRecordLength);
    for (size_t i = 0; i < blobFields.size(); ++i) {
      const int32_t field = blobFields[i];
      if (sizes[i] <= 0) {
        // A BLOB number left in the image would be read as an offset.
        FFieldsDescriptor->SetFieldNull(field, stream.Memory() + image, true);
        continue;
      }
      const auto offset = static_cast<uint64_t>(stream.Position());
      TnxMemoryStream& data = *FBatchBlobs[size_t(field) + 1];
      WriteInt32(stream, static_cast<int32_t>(sizes[i]));
      stream.WriteBuffer(data.Memory(), sizes[i]);
      FFieldsDescriptor->WriteFieldData(field, stream.Memory() + image, &offset);
    }
    stream.Seek(4, soFromBeginning);
    WriteInt32(stream, count + 1);
    stream.Seek(0, soFromEnd);
  } catch (...) {
    stream.SetSize(entryStart);
    throw;
  }
  SetState(dsBrowse);
  DoAfterPost();
  if (FBatchStream && FBatchStream->Size() > FBatchThreshold) FlushBatch();
}

// The engine rewrites the images it inserts (BLOB numbers, defaults,
// auto-increment values): it gets a copy, so that a failed flush keeps the
// records as they were posted.
void TnxDataset::FlushBatch() {
  CheckBiDirectional();
  if (!FBatchStream) return;
  CheckActive();
  const int64_t size = FBatchStream->Size();
  FBatchCopy.assign(FBatchStream->Memory(), FBatchStream->Memory() + size);
  TnxStaticMemoryStream copy(FBatchCopy.data(), size);
  CheckCode(FEngineCursor->RecordInsertBatch(copy));
  FBatchStream->SetSize(0);
  FSpareBatchStream = std::move(FBatchStream);
}

void TnxDataset::DiscardBatch() noexcept {
  FBatchStream.reset();
  FSpareBatchStream.reset();
  FBatchBlobs.clear();
  FBatchLayout.reset();
  FBatchCopy = {};
}

}  // namespace nx
