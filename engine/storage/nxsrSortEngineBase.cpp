/*
 * Holds the temporary-storage run store, the common setup of sort engines and the process-wide
 * slot for the sort engine class. A run is created, filled by Append, turned to reading by Rewind,
 * read by Next and given back by FreeRun; the Reading flag keeps the two phases apart. Append and
 * Next handle records inside the block in memory themselves and pass block crossings and errors to
 * their AcrossBlocks partners. There, storage exceptions become result codes.
 */
#include "nxsrSortEngineBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "nxllBdeStrings.h"

namespace nx {

namespace {

std::atomic<TnxSortEngineClass>& SortEngineClassSlot() noexcept {
  // A function-local static is constructed on first use, so a unit that registers its class during
  // static initialization finds the slot ready.
  static std::atomic<TnxSortEngineClass> slot{nullptr};
  return slot;
}

}  // namespace

// ------------------------------------------------------------ run store

TnxTempStorageSortRunStore::TnxTempStorageSortRunStore(const std::string& folder,
                                                       InxFileSystem& fs) {
  const TnxTempStorageClass cls = nxTempStorageClass();
  if (cls == nullptr) throw EnxBaseSortEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
  FStorage = cls(folder, fs);
}

// The blocks are freed here, while FStorage still exists; members are destroyed only after this
// body.
TnxTempStorageSortRunStore::~TnxTempStorageSortRunStore() {
  for (auto& run : FRuns) ReleaseBlocks(run);
}

TnxTempStorageSortRunStore::TRun& TnxTempStorageSortRunStore::RunOf(int32_t run) {
  if (run < 0 || size_t(run) >= FRuns.size() || !FRuns[size_t(run)].InUse)
    throw EnxBaseSortEngineException::CreateByCode(DBIERR_INVALIDHNDL);
  return FRuns[size_t(run)];
}

// Errors are swallowed block by block, so one failed Free does not keep the remaining blocks from
// being tried, and nothing escapes this noexcept function.
void TnxTempStorageSortRunStore::ReleaseBlocks(TRun& run) noexcept {
  for (int32_t number : run.Blocks) {
    try {
      FStorage->Free(number, BlockSizeCode);
    } catch (...) {
      // The file goes with the storage anyway.
    }
  }
  run.Blocks.clear();
}

int32_t TnxTempStorageSortRunStore::CreateRun() {
  // The lowest free slot is reused: with runs 0, 1 and 2 in use and 1 freed, the next run is 1
  // again. A number kept after FreeRun may therefore name a different run.
  size_t index = 0;
  while (index < FRuns.size() && FRuns[index].InUse) ++index;
  if (index == FRuns.size()) FRuns.emplace_back();
  TRun& run = FRuns[index];
  run = TRun{};
  run.InUse = true;
  run.Buffer.assign(BlockSize, 0);
  return static_cast<int32_t>(index);
}

TnxResult TnxTempStorageSortRunStore::Append(int32_t number, const void* record, uint32_t length) {
  // Most records fit in the block being filled, which then stays in
  // memory.
  if (number >= 0 && size_t(number) < FRuns.size()) {
    TRun& run = FRuns[size_t(number)];
    const uint32_t start = uint32_t(run.Bytes % BlockSize);
    // The comparison is strict because a record that exactly fills the block must also write it
    // out. With start at 65000 there are 536 bytes left: a record of 535 is copied here, one of
    // 536 goes to AppendAcrossBlocks.
    if (run.InUse && !run.Reading && length < BlockSize - start) {
      std::memcpy(run.Buffer.data() + start, record, length);
      run.Bytes += length;
      return 0;
    }
  }
  return AppendAcrossBlocks(number, record, length);
}

TnxResult TnxTempStorageSortRunStore::AppendAcrossBlocks(int32_t number, const void* record,
                                                         uint32_t length) {
  try {
    TRun& run = RunOf(number);
    if (run.Reading) return DBIERR_NOTSUPPORTED;
    const auto* source = static_cast<const uint8_t*>(record);
    const uint32_t start = uint32_t(run.Bytes % BlockSize);
    // A failed block write leaves the run as it was before this record:
    // the run's bytes in the buffer are overwritten only when a block
    // write before the last one went through.
    const uint64_t startBytes = run.Bytes;
    const size_t startBlocks = run.Blocks.size();
    // The copy is needed only when the record completes two or more blocks. With start at 60000,
    // the first 5536 bytes complete one block; a length of 71072 leaves 65536 more, so a second
    // write could fail after the old bytes were overwritten. At 71071 only one write happens, and
    // the old bytes are still in the buffer if it fails. The subtraction does not wrap, since
    // Append has already taken any record shorter than the space left.
    const std::vector<uint8_t> startBuffer =
        length - (BlockSize - start) >= BlockSize ? run.Buffer : std::vector<uint8_t>{};
    try {
      uint32_t done = 0;
      while (done < length) {
        const uint32_t at = uint32_t(run.Bytes % BlockSize);
        const uint32_t n = std::min(length - done, BlockSize - at);
        std::memcpy(run.Buffer.data() + at, source + done, n);
        done += n;
        run.Bytes += n;
        if (run.Bytes % BlockSize == 0)
          run.Blocks.push_back(FStorage->Write(run.Buffer.data(), BlockSizeCode));
      }
    } catch (...) {
      // Only blocks written for this record are given back; earlier ones hold records already
      // accepted.
      for (size_t i = startBlocks; i < run.Blocks.size(); ++i) {
        try {
          FStorage->Free(run.Blocks[i], BlockSizeCode);
        } catch (...) {
        }
      }
      run.Blocks.resize(startBlocks);
      run.Bytes = startBytes;
      if (!startBuffer.empty()) run.Buffer = startBuffer;
      throw;
    }
    return 0;
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
}

TnxResult TnxTempStorageSortRunStore::Rewind(int32_t number) {
  try {
    TRun& run = RunOf(number);
    if (!run.Reading) {
      // The partial last block stays in memory until the first read of it
      // would need it: it goes out now so that the buffer can be reused.
      if (run.Bytes % BlockSize != 0) {
        // The whole block is written, though only part of it belongs to the run. Next checks
        // against Bytes, so the rest is never handed out.
        run.Blocks.push_back(FStorage->Write(run.Buffer.data(), BlockSizeCode));
      }
      // Set only after the last block is written, so a failed write leaves the run in its
      // appending state. A later Rewind skips this branch and just starts reading again.
      run.Reading = true;
      // Until the run is read: a sort holds many runs written, reads few.
      run.Buffer = {};
    }
    run.Position = 0;
    // Forces the next read to load its block, as the buffer may be empty or hold a later one.
    run.Loaded = -1;
    return 0;
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
}

TnxResult TnxTempStorageSortRunStore::Next(int32_t number, void* record, uint32_t length) {
  // Most records lie whole in the block already read; a block is loaded
  // only for a run in use and reading.
  if (number >= 0 && size_t(number) < FRuns.size()) {
    TRun& run = FRuns[size_t(number)];
    const uint32_t start = uint32_t(run.Position % BlockSize);
    // Loaded is -1 for runs that are free, being written or just rewound, which matches no block,
    // so this test also stands in for the InUse and Reading checks. At a block boundary Position
    // already counts as the next block, which sends the read to NextAcrossBlocks.
    if (run.Loaded == int64_t(run.Position / BlockSize) && length <= BlockSize - start &&
        run.Position + length <= run.Bytes) {
      std::memcpy(record, run.Buffer.data() + start, length);
      run.Position += length;
      return 0;
    }
  }
  return NextAcrossBlocks(number, record, length);
}

TnxResult TnxTempStorageSortRunStore::NextAcrossBlocks(int32_t number, void* record,
                                                       uint32_t length) {
  try {
    TRun& run = RunOf(number);
    if (!run.Reading) return DBIERR_NOTSUPPORTED;
    // Checked before anything is copied, so the end of the run leaves the caller's record
    // untouched.
    if (run.Position + length > run.Bytes) return DBIERR_EOF;
    auto* target = static_cast<uint8_t*>(record);
    if (run.Buffer.empty()) run.Buffer.assign(BlockSize, 0);
    uint32_t done = 0;
    while (done < length) {
      const int64_t block = int64_t(run.Position / BlockSize);
      if (run.Loaded != block) {
        // Cleared before the read because a failed one may leave the buffer partly overwritten; it
        // must not pass for the old block afterwards.
        run.Loaded = -1;
        FStorage->ReadCopy(run.Blocks[size_t(block)], BlockSizeCode, run.Buffer.data());
        run.Loaded = block;
      }
      const uint32_t at = uint32_t(run.Position % BlockSize);
      const uint32_t n = std::min(length - done, BlockSize - at);
      std::memcpy(target + done, run.Buffer.data() + at, n);
      done += n;
      run.Position += n;
    }
    return 0;
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
}

void TnxTempStorageSortRunStore::FreeRun(int32_t number) noexcept {
  if (number < 0 || size_t(number) >= FRuns.size() || !FRuns[size_t(number)].InUse) return;
  TRun& run = FRuns[size_t(number)];
  ReleaseBlocks(run);
  // Resetting the slot clears InUse for CreateRun to find and sets Loaded to -1, which keeps Next
  // off its short path.
  run = TRun{};
}

// ---------------------------------------------------------- sort engine

TnxBaseSortEngine::TnxBaseSortEngine(TnxBaseSortRunStore& store, const TnxIndexDescriptor& index,
                                     const TnxDataDictionary& dictionary)
    : FStore(store) {
  FSortDictionary = TnxDataDictionary::Create(&dictionary.ClassType());
  FSortDictionary->Assign(&dictionary);
  FSortDictionary->RemoveIndicesDescriptor();
  FRunDictionary = TnxDataDictionary::Create(&dictionary.ClassType());
  // Copied between removing the indices and adding the sort index, so the run dictionary has no
  // index and the sort dictionary has exactly one, at position 0. Moving this line changes what
  // runs are described by.
  FRunDictionary->Assign(FSortDictionary.get());
  FSortDictionary->EnsureIndicesDescriptor().AddIndexFrom(index);
  FRecordLength = dictionary.FieldsDescriptor().GetRecordLength();
  // Rounds up to a multiple of 16: a record of 100 bytes gets a slot of 112, and one of 112 stays
  // at 112.
  FSlotLength = (uint32_t(FRecordLength) + 15) & ~uint32_t(15);
  // The key descriptor belongs to the engine's own dictionary, which is declared before FKeyEngine
  // and so outlives it.
  FKeyEngine = TnxBaseKeyEngine::CreateForDescriptor(
      FSortDictionary->IndicesDescriptor()->Index(0).KeyDescriptor());
}

TnxBaseSortEngine::~TnxBaseSortEngine() = default;

TnxSortEngineClass nxSortEngineClass() noexcept { return SortEngineClassSlot().load(); }

bool nxInstallSortEngineClass(TnxSortEngineClass cls) noexcept {
  TnxSortEngineClass expected = nullptr;
  // A failed exchange puts the registered class into expected, so installing the same class twice
  // still answers true, while a different one is refused and the slot keeps its class.
  return SortEngineClassSlot().compare_exchange_strong(expected, cls) || expected == cls;
}

void nxUninstallSortEngineClass(TnxSortEngineClass cls) noexcept {
  TnxSortEngineClass expected = cls;
  // The exchange does nothing when another class holds the slot, so a unit cannot remove a
  // registration that is not its own.
  SortEngineClassSlot().compare_exchange_strong(expected, nullptr);
}

}  // namespace nx
