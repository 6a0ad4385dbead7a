// Index rebuild: the keys of every record are read and sorted first, so
// that a unique index over duplicates fails before anything changed; then
// the index is emptied and filled in key order. Emptying and filling are one
// transaction: a cancel or a failing write takes it all back and the old
// index stays whole. Its changed blocks are of the order of the sorted keys
// the rebuild holds anyway.
#include <algorithm>
#include <numeric>

#include "nxllBdeStrings.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr uint32_t kProgressStep = 10;

// The keys of the records as one buffer, key after key.
struct TKeys {
  TnxBaseKeyEngine& Engine;
  size_t Length;
  std::vector<uint8_t> Data;
  std::vector<TnxRefNr> RefNrs;
  uint8_t* Scratch;
  TnxResult Code = 0;
  uint32_t Read = 0;
  const uint8_t* Key(size_t i) const { return Data.data() + i * Length; }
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
    keys.Data.insert(keys.Data.end(), keys.Scratch, keys.Scratch + keys.Length);
    keys.RefNrs.push_back(refNr);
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
  TKeys keys{keyEngine, keyEngine.KeyLength(), {}, {}, scratch};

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
    std::vector<uint32_t> order(keys.RefNrs.size());
    if (result == 0) {
      std::iota(order.begin(), order.end(), 0u);
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int32_t c = keyEngine.CompareKeysFull(keys.Key(a), keys.Key(b));
        return c != 0 ? c < 0 : keys.RefNrs[a] < keys.RefNrs[b];
      });
      if (!index.AllowDups)
        for (size_t i = 1; i < order.size() && result == 0; ++i)
          if (keyEngine.CompareKeysFull(keys.Key(order[i - 1]), keys.Key(order[i])) == 0)
            result = index.BuildKeyViolation(nxkvInsert, keys.Key(order[i]),
                                             keys.RefNrs[order[i]]);
    }
    if (result == 0 && UpdateProgress(0, 0, 0)) result = DBIERR_UPDATEABORT;
    if (result == 0) index.EmptyIndex(cursor.StorageTransaction());
    uint32_t written = 0;
    for (size_t i = 0; i < order.size() && result == 0; ++i) {
      const uint32_t k = order[i];
      if (!index.InsertKey(cursor.StorageTransaction(), keys.Key(k), nullptr, keys.RefNrs[k])) {
        result = index.BuildKeyViolation(nxkvInsert, keys.Key(k), keys.RefNrs[k]);
        break;
      }
      ++written;
      FinalDone = written;
      if (written % kProgressStep == 0) {
        if (UpdateProgress(written, FinalSecond, 0)) result = DBIERR_UPDATEABORT;
        nxCheckOperationTimeout();
      }
    }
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
