// Index rebuild: the keys of every record are read and sorted first, so
// that a unique index over duplicates fails before anything changed; then
// the index is emptied and loaded in key order. Emptying and filling are one
// transaction: a cancel or a failing write takes it all back and the old
// index stays whole. Its changed blocks are of the order of the sorted keys
// the rebuild holds anyway.
#include "nxllBdeStrings.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr uint32_t kProgressStep = 10;

// The keys of the records.
struct TKeys {
  TnxBaseKeyEngine& Engine;
  TnxIndexKeyBatch Batch;
  uint8_t* Scratch;
  TnxResult Code = 0;
  uint32_t Read = 0;
};

uint8_t CollectKey(void* userData, void*, const uint8_t* record, TnxRefNr refNr) {
  auto& keys = *static_cast<TKeys*>(userData);
  try {
    ++keys.Read;
    const TnxResult built = keys.Engine.BuildKey(record, keys.Scratch, false, refNr);
    if (built == nxKeyFiltered) return 0;
    if (built != 0) {
      keys.Code = built;
      return 1;
    }
    keys.Batch.Add(keys.Scratch, refNr);
    if (keys.Read % 1024 == 0) nxCheckOperationTimeout();
  } catch (...) {
    keys.Code = nxConvertCurrentException();
    return 1;
  }
  return 0;
}

}  // namespace

TnxBaseServerRebuildIndexTaskInfo::TnxBaseServerRebuildIndexTaskInfo(TnxServerTableCursor& cursor,
                                                                     int32_t indexNo)
    : TnxServerTaskInfo(cursor.Session(), nxtpNormal,
                        [&] {
                          uint32_t count = 0;
                          cursor.DoGetRecordCount(0, count, false);
                          return count;
                        }()),
      FCursor(&cursor),
      FIndexNo(indexNo) {}

TnxResult TnxBaseServerRebuildIndexTaskInfo::DoExecute() {
  TnxServerTableCursor& cursor = *FCursor;
  TnxBaseIndicesEngine* indices = cursor.Table().IndicesEngine();
  if (!indices || FIndexNo < 0 || FIndexNo >= indices->IndexEngineCount())
    return DBIERR_NOSUCHINDEX;
  TnxBaseIndexEngine& index = indices->GetIndexEngine(FIndexNo);
  TnxBaseKeyEngine& keyEngine = *index.KeyEngine;
  TnxServerTransContext& context = cursor.TransContext();

  if (const TnxResult code = cursor.DoSwitchToIndex(std::nullopt, -1, false)) return code;
  uint8_t* scratch = keyEngine.AllocKey();
  struct TFreeKey {
    TnxBaseKeyEngine& Engine;
    uint8_t*& Key;
    ~TFreeKey() { Engine.FreeKey(Key); }
  } freeKey{keyEngine, scratch};
  TKeys keys{keyEngine, TnxIndexKeyBatch(index), scratch};
  keys.Batch.Reserve(Total());

  // Implicit, or nested in the caller's transaction: a failure takes back
  // the rebuild alone.
  if (const TnxResult code = context.DoTransactionStart(true, false, true, false)) return code;
  bool levelOpen = true;
  TnxResult result = 0;
  try {
    result = cursor.AcquireWriteLock();
    // Every key, in key order; a unique index refuses equal neighbours
    // while the old index is still whole.
    if (result == 0) {
      cursor.DoSetToBegin();
      cursor.ScanRecords(nullptr, false, nullptr, nullptr, CollectKey, &keys, nullptr);
      result = keys.Code;
    }
    const TnxIndexKeyBatch& batch = keys.Batch;
    if (result == 0) {
      keys.Batch.Sort();
      if (const size_t at = batch.FirstRefused(); at < batch.Size())
        result = index.BuildKeyViolation(nxkvInsert, batch.Key(at), batch.RefNr(at));
    }
    if (result == 0 && UpdateProgress(0, 0, 0)) result = DBIERR_UPDATEABORT;
    std::unique_ptr<TnxBaseIndexLoader> loader;
    if (result == 0) {
      index.EmptyIndex(cursor.StorageTransaction());
      loader = index.CreateLoader(cursor.StorageTransaction(), batch.Size());
    }
    uint32_t written = 0;
    for (size_t i = 0; i < batch.Size() && result == 0; ++i) {
      if (!loader->Add(batch.Key(i), batch.RefNr(i))) {
        result = index.BuildKeyViolation(nxkvInsert, batch.Key(i), batch.RefNr(i));
        break;
      }
      ++written;
      FinalDone = written;
      if (written % kProgressStep == 0) {
        if (UpdateProgress(written, FinalSecond, 0)) result = DBIERR_UPDATEABORT;
        nxCheckOperationTimeout();
      }
    }
    // The loader lets go of its blocks before the level ends.
    if (result == 0 && loader) loader->Finish();
    loader.reset();
    if (result == 0 && levelOpen) {
      levelOpen = false;
      result = context.DoCommit();
      if (result == 0) FinalSecond = written;
    }
  } catch (...) {
    result = cursor.HandleException();
  }
  if (result != 0 && levelOpen) {
    try {
      context.DoRollback();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  return result;
}

// ------------------------------------------------------------ the database's

TnxServerRebuildIndexTaskInfo::TnxServerRebuildIndexTaskInfo(TnxServerTableCursor& cursor,
                                                             int32_t indexNo,
                                                             TnxServerDatabase* database)
    : TnxBaseServerRebuildIndexTaskInfo(cursor, indexNo), FDatabase(database) {}

TnxServerRebuildIndexTaskInfo::~TnxServerRebuildIndexTaskInfo() {
  WaitForEnd();
  FreeParts();
}

void TnxServerRebuildIndexTaskInfo::FreeParts() noexcept {
  nxFreeServerObject(std::exchange(FCursor, nullptr));
  nxFreeServerObject(std::exchange(FDatabase, nullptr));
}

TnxResult TnxServerRebuildIndexTaskInfo::DoExecute() {
  TnxResult result;
  try {
    result = TnxBaseServerRebuildIndexTaskInfo::DoExecute();
  } catch (...) {
    result = HandleException();
  }
  FreeParts();
  return result;
}

}  // namespace nx
