// Sort engines: order a stream of record images by the key of one index in
// bounded memory. Runs that do not fit in memory go to a run store, which
// the caller supplies (the server keeps them in its private temporary
// tables; storage has one on the registered temporary storage).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxsdDataDictionary.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrFileSystem.h"
#include "nxsrTempStorage.h"
#include "nxsrTypes.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseSortEngineException, EnxServerException)

// Where a sort engine keeps its runs: sequences of fixed-length records
// read back in the order they were appended. One engine, one thread.
class TnxBaseSortRunStore {
public:
  virtual ~TnxBaseSortRunStore() = default;
  // A new empty run, named by a number of the store.
  virtual int32_t CreateRun() = 0;
  // 0, or the code of the failure (the record is then not in the run).
  virtual TnxResult Append(int32_t run, const void* record, uint32_t length) = 0;
  // Back to the first record; 0 or the failure's code. A run rewound
  // takes no more records.
  virtual TnxResult Rewind(int32_t run) = 0;
  // 0 and the next record, 8706 past the last one, or the failure's code.
  virtual TnxResult Next(int32_t run, void* record, uint32_t length) = 0;
  virtual void FreeRun(int32_t run) noexcept = 0;
};

// Runs in one private file of the registered temporary storage class, the
// records packed back to back into blocks of the storage's largest size
// (one system call per 64 KB); only the block a run is appending to or
// reading from is in memory, none for a run rewound and not yet read.
class TnxTempStorageSortRunStore final : public TnxBaseSortRunStore {
public:
  static constexpr uint8_t BlockSizeCode = 4;
  static constexpr uint32_t BlockSize = 4096u << BlockSizeCode;

  // Raises 12289 when no temporary storage class is registered, or the
  // storage's error when its file cannot be made.
  explicit TnxTempStorageSortRunStore(const std::string& folder,
                                      InxFileSystem& fs = nxFileSystem());
  ~TnxTempStorageSortRunStore() override;

  int32_t CreateRun() override;
  TnxResult Append(int32_t run, const void* record, uint32_t length) override;
  TnxResult Rewind(int32_t run) override;
  TnxResult Next(int32_t run, void* record, uint32_t length) override;
  void FreeRun(int32_t run) noexcept override;

private:
  struct TRun {
    bool InUse = false;
    std::vector<int32_t> Blocks;
    uint64_t Bytes = 0;
    // Reading: the byte position; the block in Buffer is Loaded (-1: none).
    bool Reading = false;
    uint64_t Position = 0;
    int64_t Loaded = -1;
    std::vector<uint8_t> Buffer;
  };
  TRun& RunOf(int32_t run);
  // Append and Next past the record within the block in memory, and their
  // errors: kept out of line, so that the common case stays short.
  [[gnu::noinline]] TnxResult AppendAcrossBlocks(int32_t run, const void* record,
                                                 uint32_t length);
  [[gnu::noinline]] TnxResult NextAcrossBlocks(int32_t run, void* record, uint32_t length);
  void ReleaseBlocks(TRun& run) noexcept;

  std::unique_ptr<TnxBaseTempStorage> FStorage;
  std::vector<TRun> FRuns;
};

class TnxBaseSortEngine : public TnxObject {
public:
  // Called per record by the loops; answers 1 to stop.
  using TCallback = int32_t (*)(void* userData, intptr_t value, const void* record, intptr_t,
                                intptr_t);

  // Sorts records of dictionary by the key of index; runs go to store,
  // which must outlive the engine.
  TnxBaseSortEngine(TnxBaseSortRunStore& store, const TnxIndexDescriptor& index,
                    const TnxDataDictionary& dictionary);
  ~TnxBaseSortEngine() override;

  // 0 and the next record in key order (copied when record is given); 8706
  // at the end; or a failure's code.
  virtual TnxResult GetNext(void* record) = 0;
  virtual TnxResult Put(const void* record) = 0;
  // Record is the address of a pointer: set, each record is copied where
  // it points; empty, it is pointed at the engine's copy (valid until the
  // next record). True when a record was delivered and no stop was asked.
  virtual bool ForEachRemaining(void** record, uint8_t* keyChanged, intptr_t value,
                                TCallback callback, void* userData) = 0;
  // The same over the records with the key of the next one.
  virtual bool ForEachInNextGroup(void** record, intptr_t value, TCallback callback,
                                  void* userData) = 0;
  // Lets the engine hold up to Bytes of records in memory, before the
  // first Put, where it would otherwise write runs; an engine may keep to
  // its own bound.
  virtual void SetMemoryBudget(size_t bytes) { (void)bytes; }

  int32_t RecordLength() const noexcept { return FRecordLength; }
  uint32_t SlotLength() const noexcept { return FSlotLength; }
  TnxBaseKeyEngine& KeyEngine() const noexcept { return *FKeyEngine; }

protected:
  TnxBaseSortRunStore& FStore;
  std::unique_ptr<TnxDataDictionary> FSortDictionary;
  std::unique_ptr<TnxDataDictionary> FRunDictionary;
  std::unique_ptr<TnxBaseKeyEngine> FKeyEngine;
  int32_t FRecordLength = 0;
  uint32_t FSlotLength = 0;
};

// The one sort-engine class of the process.
using TnxSortEngineClass = std::unique_ptr<TnxBaseSortEngine> (*)(
    TnxBaseSortRunStore& store, const TnxIndexDescriptor& index,
    const TnxDataDictionary& dictionary);

// Nil until a sort unit registers one.
TnxSortEngineClass nxSortEngineClass() noexcept;
// Registers cls when the slot is empty; true when cls is registered now.
bool nxInstallSortEngineClass(TnxSortEngineClass cls) noexcept;
// Empties the slot only when it still holds cls.
void nxUninstallSortEngineClass(TnxSortEngineClass cls) noexcept;

}  // namespace nx
