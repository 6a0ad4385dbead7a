// Where the block cache writes images it keeps but cannot hold in memory.
#pragma once

#include <cstdint>
#include <string>

#include "nxllMemoryManager.h"
#include "nxsrTypes.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTempStorageException, EnxServerException)

class TnxBaseTempStorage : public TnxObject {
public:
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetInUse() = 0;
  virtual bool CanSwapOut(uint8_t sizeCode) = 0;
  virtual void ReadAndFree(int32_t number, uint8_t sizeCode, uint8_t* buffer) = 0;
  virtual void ReadCopy(int32_t number, uint8_t sizeCode, uint8_t* buffer) = 0;
  virtual void Free(int32_t number, uint8_t sizeCode) = 0;
  virtual int32_t Write(const uint8_t* buffer, uint8_t sizeCode) = 0;
};

}  // namespace nx
