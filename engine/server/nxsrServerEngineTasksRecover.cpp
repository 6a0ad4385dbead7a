// Recovery of a damaged table from the raw blocks of its files.
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

uint32_t BlockTotal(TnxServerTableCursor& source) {
  uint64_t total = 0;
  TnxServerRootTable& root = source.RootTable();
  for (int32_t i = 0; i < root.FileCount(); ++i) {
    try {
      total += root.File(i).GetBlockCountOnDisk();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

}  // namespace

struct TnxServerRecoverTaskInfo::TScan {
  TnxServerRecoverTaskInfo& Task;
  TnxResult Code = 0;
};

TnxServerRecoverTaskInfo::TnxServerRecoverTaskInfo(TnxServerTableCursor& source,
                                                   TnxServerTableCursor& target,
                                                   TnxServerTableCursor& failed,
                                                   TnxServerDatabase* database)
    : TnxServerTaskInfo(source.Session(), nxtpNormal, BlockTotal(source)),
      FSource(&source),
      FTarget(&target),
      FFailed(&failed),
      FDatabase(database),
      FRecord(source.Table().AllocRecordBuffer()) {}

TnxServerRecoverTaskInfo::~TnxServerRecoverTaskInfo() {
  WaitForEnd();
  FreeParts();
}

void TnxServerRecoverTaskInfo::FreeParts() noexcept {
  nxFreeServerObject(std::exchange(FFailed, nullptr));
  nxFreeServerObject(std::exchange(FTarget, nullptr));
  nxFreeServerObject(std::exchange(FSource, nullptr));
  nxFreeServerObject(std::exchange(FDatabase, nullptr));
}

TnxResult TnxServerRecoverTaskInfo::InsertInto(TnxServerTableCursor& cursor, uint8_t* record) {
  // A BLOB of a damaged table is copied only when it reads whole; else
  // the field is left empty.
  TnxServerBaseTable& table = cursor.Table();
  TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
  for (const int32_t field : table.BlobFields()) {
    if (fields.IsFieldNull(field, record)) continue;
    TnxBlobNr source = 0;
    std::memcpy(&source, fields.GetFieldDataAddress(field, record), sizeof source);
    TnxBlobNr copy = 0;
    if (source == 0 || cursor.BlobCopyFrom(*FSource, field, source, field, -1, copy) != 0) {
      fields.SetFieldNull(field, record, true);
      continue;
    }
    fields.WriteFieldData(field, record, &copy);
  }
  return cursor.DoRecordInsert(nxltNoLock, 0, record);
}

TnxResult TnxServerRecoverTaskInfo::Place(const uint8_t* record) {
  const size_t length = size_t(FSource->Table().RecordLength());
  std::memcpy(FRecord.get(), record, length);
  if (InsertInto(*FTarget, FRecord.get()) == 0) {
    ++FRecovered;
    return 0;
  }
  std::memcpy(FRecord.get(), record, length);
  return InsertInto(*FFailed, FRecord.get());
}

TnxResult TnxServerRecoverTaskInfo::DoExecute() {
  nxStartOperationTimeout(nxRecoveryDeadlineMs, true);
  TnxServerTableCursor& source = *FSource;
  // The table's own streams go along, those that read.
  nxCopyTableStreams(source, *FTarget, true);
  TnxServerTransContext& context = FTarget->TransContext();
  if (const TnxResult code = context.DoTransactionStart(false, false, true, false)) return code;
  TnxResult result = FTarget->AcquireWriteLock();
  if (result == 0) result = FFailed->AcquireWriteLock();
  uint32_t blocksRead = 0, blocksWritten = 0;
  bool walked = false;
  try {
    TnxServerRootTable& root = source.RootTable();
    TnxBaseRecordEngine& engine = *source.Table().RecordEngine();
    const uint32_t owner = engine.GetOwnerID();
    for (int32_t i = 0; i < root.FileCount() && result == 0; ++i) {
      TnxBaseFile& file = root.File(i);
      if (!file.HeaderAccessFactory) continue;
      walked = true;
      file.ScanBlocks([&](uint32_t number, const uint8_t* image) -> uint8_t {
        ++blocksRead;
        if (number == 0) return 0;
        if (!image) {
          ++FFailedBlocks;
        } else if (file.HeaderAccessFactory->GetBlockOwnerID(image) == owner) {
          TnxRecordVariable variable;
          struct TState {
            TnxServerRecoverTaskInfo& Task;
            TnxResult Code = 0;
            uint32_t Records = 0;
          } state{*this};
          try {
            engine.ScanRawBlock(
                image, file.BlockSize(), number, nullptr,
                [](void* data, void*, const uint8_t* record, TnxRefNr) -> uint8_t {
                  auto& s = *static_cast<TState*>(data);
                  s.Code = s.Task.Place(record);
                  ++s.Records;
                  return s.Code != 0 ? 1 : 0;
                },
                &state, variable);
          } catch (...) {
            nxConvertCurrentException();
            ++FFailedBlocks;
          }
          if (state.Code != 0) {
            result = state.Code;
            return 1;
          }
          if (state.Records > 0) ++blocksWritten;
        }
        if (UpdateProgress(blocksRead, blocksWritten, 0)) {
          result = DBIERR_UPDATEABORT;
          return 1;
        }
        nxCheckOperationTimeout();
        return 0;
      });
    }
    if (result == 0 && !walked) result = nxeRecoveryFailed;
    FinalDone = blocksRead;
    FinalSecond = blocksWritten;
    if (result == 0) result = context.DoCommit();
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    try {
      if (context.Transaction()) context.DoRollback();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  FreeParts();
  return result;
}

}  // namespace nx
