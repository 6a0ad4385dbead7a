// The temporary storage that keeps images in one private file, allocated in
// 1 MB chunks, each chunk serving one block size.
//
// A temporary number is the chunk index shifted left by 8, OR the slot's
// first 4 KB unit in the chunk; the image lies at number * 4096. Chunks are
// reused before the file grows and only trailing empty chunks shrink it, so
// a stored image never moves. The file is made with O_TMPFILE (or created
// under a fresh name and unlinked at once): no other process can reach it,
// and it is gone when the storage closes it or the process dies.
//
// No lock of its own: the block cache calls it only under its padlock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxsrTempStorage.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxChunkedTempStorageException, EnxBaseTempStorageException)

// One 1 MB chunk of the file.
struct TnxChunkInfo {
  uint8_t SizeCode = 0;
  uint16_t Used = 0;
  // From position Used upwards: the free slots, each as its first unit.
  std::array<uint8_t, 256> FreeSlots{};
  // One bit per 4 KB unit, set for the first unit of every occupied slot.
  std::array<uint32_t, 8> InUseMap{};
  // Links in the list the chunk is on: its size code's (some slots free),
  // the empty list (nothing used) or none (full).
  int32_t Prev = -1;
  int32_t Next = -1;
};
using TnxChunkInfos = std::vector<TnxChunkInfo>;

class TnxChunkedTempStorage : public TnxBaseTempStorage {
public:
  static constexpr uint64_t ChunkSize = 1048576;
  static constexpr uint32_t UnitSize = 4096;
  static constexpr uint32_t UnitsPerChunk = 256;
  // Chunk indexes below this keep every temporary number a positive int32.
  static constexpr int32_t MaxChunks = 1 << 23;
  // The action named by every operating-system error of the storage.
  static constexpr const char* ActionText = "Temporary Storage Manager";

  // Makes the file in folder; raises the operating-system error when that
  // fails.
  explicit TnxChunkedTempStorage(const std::string& folder, InxFileSystem& fs = nxFileSystem());
  // Closes the file, which the system then removes.
  ~TnxChunkedTempStorage() override;

  // The registered class's way of making one.
  static std::unique_ptr<TnxBaseTempStorage> CreateInstance(const std::string& folder,
                                                            InxFileSystem& fs);

  uint64_t GetSize() override { return FChunks.size() * ChunkSize; }
  uint64_t GetInUse() override { return FInUse; }
  // Any valid size code.
  bool CanSwapOut(uint8_t sizeCode) override;
  // A number that is not stored with that size code raises 15496; a failed
  // read keeps the slot.
  void ReadAndFree(int32_t number, uint8_t sizeCode, uint8_t* buffer) override;
  void ReadCopy(int32_t number, uint8_t sizeCode, uint8_t* buffer) override;
  void Free(int32_t number, uint8_t sizeCode) override;
  // A failed write takes no slot; a storage whose numbers are used up
  // raises 15497.
  int32_t Write(const uint8_t* buffer, uint8_t sizeCode) override;

  // Whether emptied chunks still give their disk space back.
  bool IsSparse() const noexcept { return FSparse; }
  int32_t ChunkCount() const noexcept { return static_cast<int32_t>(FChunks.size()); }

protected:
  int Handle() const noexcept { return FHandle; }

  // The most chunks the file may have; tests lower it.
  int32_t FMaxChunks = MaxChunks;

private:
  void OpenFile(const std::string& folder);
  // The chunk index of a stored image of the size code, and its unit.
  int32_t Validate(int32_t number, uint8_t sizeCode, uint8_t& unit) const;
  void ReadImage(int32_t number, uint8_t sizeCode, uint8_t* buffer);
  void Release(int32_t index, uint8_t unit) noexcept;
  // A new empty chunk at the end, the file grown to hold it.
  int32_t AppendChunk();
  // Drops the empty chunks at the end when the file can be cut to match.
  void DropTrailingEmptyChunks() noexcept;
  void Link(int32_t& head, int32_t index) noexcept;
  void Unlink(int32_t& head, int32_t index) noexcept;
  [[noreturn]] void RaiseOSError(int error) const;

  InxFileSystem& FFileSystem;
  TnxChunkInfos FChunks;
  std::array<int32_t, 5> FHeads{-1, -1, -1, -1, -1};
  int32_t FEmptyHead = -1;
  int FHandle = -1;
  uint64_t FInUse = 0;
  bool FSparse = true;
};

}  // namespace nx
