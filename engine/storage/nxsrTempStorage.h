// Where the block cache writes images it keeps but cannot hold in memory.
//
// A storage hands out slots for whole blocks of one size code (4 KB << code,
// codes 0..4) and names every stored image by a 32-bit temporary number.
// Storages have no lock of their own: the block cache calls them only under
// its padlock, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nxllMemoryManager.h"
#include "nxsrFileSystem.h"
#include "nxsrTypes.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTempStorageException, EnxServerException)

class TnxBaseTempStorage : public TnxObject {
public:
  // Bytes allocated for images, and bytes that stored images occupy.
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetInUse() = 0;
  // Whether images of that size code may be written out at all.
  virtual bool CanSwapOut(uint8_t sizeCode) = 0;
  // Reads the whole image of number into buffer and gives its slot back.
  virtual void ReadAndFree(int32_t number, uint8_t sizeCode, uint8_t* buffer) = 0;
  // Reads the whole image of number into buffer; the slot stays taken.
  virtual void ReadCopy(int32_t number, uint8_t sizeCode, uint8_t* buffer) = 0;
  virtual void Free(int32_t number, uint8_t sizeCode) = 0;
  // Stores a whole image of the size code and answers its number.
  virtual int32_t Write(const uint8_t* buffer, uint8_t sizeCode) = 0;
};

// The storage of a cache that may not write images out: it holds nothing,
// and reading, freeing and writing are refused (12289).
class TnxNullTempStorage final : public TnxBaseTempStorage {
public:
  uint64_t GetSize() override { return 0; }
  uint64_t GetInUse() override { return 0; }
  bool CanSwapOut(uint8_t) override { return false; }
  void ReadAndFree(int32_t number, uint8_t sizeCode, uint8_t* buffer) override;
  void ReadCopy(int32_t number, uint8_t sizeCode, uint8_t* buffer) override;
  void Free(int32_t number, uint8_t sizeCode) override;
  int32_t Write(const uint8_t* buffer, uint8_t sizeCode) override;
};

// The one storage class of the process: makes a storage keeping its file
// in folder, with every file-system call through fs.
using TnxTempStorageClass = std::unique_ptr<TnxBaseTempStorage> (*)(const std::string& folder,
                                                                      InxFileSystem& fs);

// The registered class; nil until a storage unit registers one.
TnxTempStorageClass nxTempStorageClass() noexcept;
// Registers cls when the slot is empty; true when cls is registered now
// (also when it already was).
bool nxInstallTempStorageClass(TnxTempStorageClass cls) noexcept;
// Empties the slot only when it still holds cls.
void nxUninstallTempStorageClass(TnxTempStorageClass cls) noexcept;

}  // namespace nx
