#include "nxseTempStorageChunked.h"

#include <unistd.h>

#include <atomic>

#include "nxsrBlockPool.h"

namespace nx {

namespace {

// Names of files made without O_TMPFILE: one number per storage.
std::atomic<uint64_t> gNextFileNumber{1};

// Planted names are skipped, not followed; past this many the folder is
// taken as hostile.
constexpr int32_t kMaxNameAttempts = 100;

constexpr uint32_t SlotsOfCode(uint8_t sizeCode) noexcept {
  return TnxChunkedTempStorage::UnitsPerChunk >> sizeCode;
}

constexpr uint8_t StepOfCode(uint8_t sizeCode) noexcept {
  return static_cast<uint8_t>(1u << sizeCode);
}

bool IsInUse(const TnxChunkInfo& chunk, uint8_t unit) noexcept {
  return (chunk.InUseMap[unit >> 5] >> (unit & 31)) & 1u;
}

void SetInUse(TnxChunkInfo& chunk, uint8_t unit, bool inUse) noexcept {
  const uint32_t bit = 1u << (unit & 31);
  if (inUse)
    chunk.InUseMap[unit >> 5] |= bit;
  else
    chunk.InUseMap[unit >> 5] &= ~bit;
}

uint64_t OffsetOf(int32_t number) noexcept {
  return static_cast<uint64_t>(number) * TnxChunkedTempStorage::UnitSize;
}

}  // namespace

TnxChunkedTempStorage::TnxChunkedTempStorage(const std::string& folder, InxFileSystem& fs)
    : FFileSystem(fs) {
  OpenFile(folder);
}

TnxChunkedTempStorage::~TnxChunkedTempStorage() {
  if (FHandle >= 0) FFileSystem.Close(FHandle);
}

std::unique_ptr<TnxBaseTempStorage> TnxChunkedTempStorage::CreateInstance(
    const std::string& folder, InxFileSystem& fs) {
  return std::make_unique<TnxChunkedTempStorage>(folder, fs);
}

void TnxChunkedTempStorage::OpenFile(const std::string& folder) {
  std::string path = folder.empty() ? std::string(".") : folder;
  if (path.back() != '/') path += '/';

  int fd = FFileSystem.Open(path, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd == -EOPNOTSUPP || fd == -EISDIR || fd == -EINVAL) {
    // No unnamed files here: a fresh name that nobody else can have made,
    // gone from the folder before the first image is written. An existing
    // name may be a link planted by someone else, so it is never opened.
    for (int32_t attempt = 0;; ++attempt) {
      const std::string name = path + "RozizAZ_TemporaryStorage_" + std::to_string(::getpid()) +
                               "_" + std::to_string(gNextFileNumber.fetch_add(1)) + ".tmp";
      fd = FFileSystem.Open(name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
      if (fd == -EEXIST && attempt + 1 < kMaxNameAttempts) continue;
      if (fd < 0) break;
      if (const int r = FFileSystem.Unlink(name); r < 0) {
        FFileSystem.Close(fd);
        RaiseOSError(-r);
      }
      break;
    }
  }
  if (fd < 0) RaiseOSError(-fd);
  FHandle = fd;
}

bool TnxChunkedTempStorage::CanSwapOut(uint8_t sizeCode) {
  return sizeCode <= nxMaxBlockSizeCode;
}

int32_t TnxChunkedTempStorage::Validate(int32_t number, uint8_t sizeCode, uint8_t& unit) const {
  const int32_t index = number >> 8;
  unit = static_cast<uint8_t>(number & 0xFF);
  if (number < 0 || index >= ChunkCount() || FChunks[index].SizeCode != sizeCode ||
      !IsInUse(FChunks[index], unit))
    throw EnxChunkedTempStorageException::CreateByCode(nxeTempStorageBadBlock);
  return index;
}

void TnxChunkedTempStorage::ReadImage(int32_t number, uint8_t sizeCode, uint8_t* buffer) {
  const uint32_t size = nxBlockSizeOfCode(sizeCode);
  const int64_t r = nxReadFully(FFileSystem, FHandle, buffer, size, OffsetOf(number));
  if (r < 0) RaiseOSError(static_cast<int>(-r));
  // The file never ends inside a chunk: a short read means it was cut
  // behind the storage's back.
  if (r != size) RaiseOSError(EIO);
}

void TnxChunkedTempStorage::ReadAndFree(int32_t number, uint8_t sizeCode, uint8_t* buffer) {
  uint8_t unit;
  const int32_t index = Validate(number, sizeCode, unit);
  ReadImage(number, sizeCode, buffer);
  Release(index, unit);
}

void TnxChunkedTempStorage::ReadCopy(int32_t number, uint8_t sizeCode, uint8_t* buffer) {
  uint8_t unit;
  Validate(number, sizeCode, unit);
  ReadImage(number, sizeCode, buffer);
}

void TnxChunkedTempStorage::Free(int32_t number, uint8_t sizeCode) {
  uint8_t unit;
  const int32_t index = Validate(number, sizeCode, unit);
  Release(index, unit);
}

int32_t TnxChunkedTempStorage::Write(const uint8_t* buffer, uint8_t sizeCode) {
  if (sizeCode > nxMaxBlockSizeCode)
    throw EnxChunkedTempStorageException::CreateByCode(DBIERR_INVALIDPARAM);
  int32_t index = FHeads[sizeCode];
  // A chunk from the empty list or a new one is set up for the size code
  // only once the image is in it, so a failed write leaves it empty.
  const bool fresh = index < 0;
  if (fresh) {
    index = FEmptyHead;
    if (index < 0) index = AppendChunk();
  }
  const uint8_t unit = fresh ? 0 : FChunks[index].FreeSlots[FChunks[index].Used];
  const int32_t number = index << 8 | unit;
  const uint32_t size = nxBlockSizeOfCode(sizeCode);
  const int64_t r = nxWriteFully(FFileSystem, FHandle, buffer, size, OffsetOf(number));
  if (r != size) {
    if (fresh) DropTrailingEmptyChunks();
    RaiseOSError(r < 0 ? static_cast<int>(-r) : EIO);
  }

  TnxChunkInfo& chunk = FChunks[index];
  if (fresh) {
    Unlink(FEmptyHead, index);
    chunk.SizeCode = sizeCode;
    chunk.Used = 0;
    const uint8_t step = StepOfCode(sizeCode);
    for (uint32_t i = 0; i < SlotsOfCode(sizeCode); ++i)
      chunk.FreeSlots[i] = static_cast<uint8_t>(i * step);
    chunk.InUseMap.fill(0);
    Link(FHeads[sizeCode], index);
  }
  SetInUse(chunk, unit, true);
  if (++chunk.Used == SlotsOfCode(sizeCode)) Unlink(FHeads[sizeCode], index);
  FInUse += size;
  return number;
}

void TnxChunkedTempStorage::Release(int32_t index, uint8_t unit) noexcept {
  TnxChunkInfo& chunk = FChunks[index];
  const uint8_t sizeCode = chunk.SizeCode;
  FInUse -= nxBlockSizeOfCode(sizeCode);
  SetInUse(chunk, unit, false);
  --chunk.Used;
  if (chunk.Used == 0) {
    // Never full before: a chunk has at least 16 slots.
    Unlink(FHeads[sizeCode], index);
    Link(FEmptyHead, index);
    DropTrailingEmptyChunks();
    if (FSparse && index < ChunkCount() &&
        FFileSystem.PunchHole(FHandle, index * ChunkSize, ChunkSize) == -EOPNOTSUPP)
      FSparse = false;
    // Another failure only keeps the space taken until the chunk is reused.
    return;
  }
  chunk.FreeSlots[chunk.Used] = unit;
  if (chunk.Used + 1u == SlotsOfCode(sizeCode)) Link(FHeads[sizeCode], index);
}

int32_t TnxChunkedTempStorage::AppendChunk() {
  if (ChunkCount() >= FMaxChunks)
    throw EnxChunkedTempStorageException::CreateByCode(nxeTempStorageFull);
  FChunks.emplace_back();
  if (const int r = FFileSystem.FTruncate(FHandle, FChunks.size() * ChunkSize); r < 0) {
    FChunks.pop_back();
    RaiseOSError(-r);
  }
  const int32_t index = ChunkCount() - 1;
  Link(FEmptyHead, index);
  return index;
}

void TnxChunkedTempStorage::DropTrailingEmptyChunks() noexcept {
  int32_t count = ChunkCount();
  while (count > 0 && FChunks[count - 1].Used == 0) --count;
  if (count == ChunkCount()) return;
  // When the file cannot be cut the chunks stay, empty and ready for reuse,
  // so the file length still matches the chunks; the slot is free either way.
  if (FFileSystem.FTruncate(FHandle, count * ChunkSize) < 0) return;
  for (int32_t index = ChunkCount() - 1; index >= count; --index) Unlink(FEmptyHead, index);
  FChunks.resize(count);
}

void TnxChunkedTempStorage::Link(int32_t& head, int32_t index) noexcept {
  TnxChunkInfo& chunk = FChunks[index];
  chunk.Prev = -1;
  chunk.Next = head;
  if (head >= 0) FChunks[head].Prev = index;
  head = index;
}

void TnxChunkedTempStorage::Unlink(int32_t& head, int32_t index) noexcept {
  TnxChunkInfo& chunk = FChunks[index];
  if (chunk.Prev >= 0)
    FChunks[chunk.Prev].Next = chunk.Next;
  else
    head = chunk.Next;
  if (chunk.Next >= 0) FChunks[chunk.Next].Prev = chunk.Prev;
  chunk.Prev = chunk.Next = -1;
}

void TnxChunkedTempStorage::RaiseOSError(int error) const {
  throw EnxBaseException::CreateForOSError(0, ActionText, error);
}

}  // namespace nx
