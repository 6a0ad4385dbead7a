// Block reads of the cursor dataset: Next hands out the records of a block
// that one engine call filled, in place in the block stream.
#include <algorithm>

#include "nxdbDataset.h"
#include "nxllBdeStrings.h"

namespace nx {

namespace {

// A block of fewer bytes than its header would never hold a record.
constexpr int32_t kMinBlockSize = 9;

}  // namespace

void TnxDataset::SetBlockReadSize(int32_t value) {
  if (value < 0) value = 0;
  FBlockReadRequest = value;
  SetUniDirectional(value > 0);
  if (!Active()) return;
  const bool changed = value != BlockReadSize();
  TDataSet::SetBlockReadSize(value);
  ResetBlockRead();
  if (changed && value == 0) Resync(0);
}

void TnxDataset::ApplyPendingBlockRead() {
  if (FBlockReadRequest <= 0) return;
  // The size kept from before a close counts as not applied.
  TDataSet::SetBlockReadSize(0);
  SetBlockReadSize(FBlockReadRequest);
}

void TnxDataset::EndBlockRead() noexcept {
  FBlockStream.reset();
  FBlockEntries.clear();
  FBlockIndex = 0;
  FBlockEnd = false;
}

void TnxDataset::ResetBlockRead() {
  EndBlockRead();
  if (State() != dsBlockRead) return;
  try {
    ActivateBuffers();
    if (!FReadsSuppressed)
      CheckCode(FFlipOrder ? FEngineCursor->SetToEnd() : FEngineCursor->SetToBegin());
    BlockReadNext();
    FBOF = true;
  } catch (...) {
    ClearBuffers();
    EndBlockRead();
    // The dataset goes back to reading record by record; the block's
    // failure is the one passed on.
    try {
      SetBlockReadSize(0);
      First();
    } catch (...) {
    }
    throw;
  }
}

TnxResult TnxDataset::ReadBlock(TnxMemoryStream& stream) {
  return FEngineCursor->RecordGetBatch(std::max(BlockReadSize(), kMinBlockSize),
                                       FBlockReadOptions, stream, -1, !FFlipOrder);
}

// The whole block is checked before its first record is shown: nothing is
// read past its end, and a BLOB offset points inside its own entry.
void TnxDataset::LoadBlock() {
  FBlockEntries.clear();
  FBlockIndex = 0;
  if (!FBlockStream)
    FBlockStream = std::make_unique<TnxMemoryStream>(BlockReadSize());
  else
    FBlockStream->SetSize(0);
  CheckCode(RepeatOnFilterTimeout([&] { return ReadBlock(*FBlockStream); }));
  const TnxBatchLayout layout(*FFieldsDescriptor, FRecordLength, BookmarkSize());
  TnxResult result = 0;
  if (nxReadBlockReadStream(*FBlockStream, FBlockReadOptions, layout, result, FBlockEntries) != 0) {
    FBlockEntries.clear();
    RaiseCode(nxeIncompatibleStream);
  }
  if (FFlipOrder) {
    if (result == DBIERR_BOF)
      result = DBIERR_EOF;
    else if (result == DBIERR_EOF)
      result = DBIERR_BOF;
  }
  // An empty block that did not end the table would show no record and
  // never move on: it ends the read as well.
  if (result == DBIERR_EOF || FBlockEntries.empty()) {
    FBlockEnd = true;
    return;
  }
  if (result != 0 && result != nxeFilterTimeOut) {
    FBlockEntries.clear();
    RaiseCode(result);
  }
}

void TnxDataset::BlockReadNext() {
  FBOF = false;
  if (FBlockIndex < static_cast<int32_t>(FBlockEntries.size())) {
    ++FBlockIndex;
  } else {
    if (FReadsSuppressed || FBlockEnd) {
      FBlockIndex = 0;
      ClearBuffers();
      return;
    }
    LoadBlock();
    if (FBlockEntries.empty()) {
      ClearBuffers();
      return;
    }
    FBlockIndex = 1;
  }
  if (HasCalcFields()) {
    FBlockCalc = true;
    struct TCalcDone {
      bool& Flag;
      ~TCalcDone() { Flag = false; }
    } done{FBlockCalc};
    GetCalcFields(TempBuffer());
  }
  DataEvent(deDataSetScroll, 0);
}

bool TnxDataset::GetBlockReadBlob(int32_t fieldNo, std::span<const uint8_t>& data) const {
  data = {};
  if (State() != dsBlockRead || FBlockIndex <= 0 || !(FBlockReadOptions & gboBlobs)) return false;
  for (const TnxBatchBlobPart& part : FBlockEntries[size_t(FBlockIndex - 1)].Blobs)
    if (part.FieldNo == fieldNo - 1) {
      data = part.Data;
      return !data.empty();
    }
  return false;
}

TBookmark TnxDataset::GetBookmark() const {
  if (State() != dsBlockRead) return TDataSet::GetBookmark();
  if (!(FBlockReadOptions & gboBookmarks))
    const_cast<TnxDataset*>(this)->RaiseCode(DBIERR_NOTSUPPORTED);
  const TRecordBuffer record = IsEmpty() ? nullptr : BlockRecord();
  if (!record || BookmarkSize() <= 0) return {};
  return TBookmark(record + FRecordLength, record + FRecordLength + BookmarkSize());
}

}  // namespace nx
