// The memory figures the block cache sizes itself by, behind an interface
// that tests replace.
#pragma once

#include <cstdint>

namespace nx {

struct TnxMemoryStatus {
  uint64_t TotalPhysical = 0;
  uint64_t AvailablePhysical = 0;
  uint64_t AvailableVirtual = 0;
};

class InxMemoryInfo {
public:
  virtual ~InxMemoryInfo() = default;
  // False when the figures cannot be had.
  virtual bool GetStatus(TnxMemoryStatus& status) = 0;
};

// sysinfo and /proc/meminfo's MemAvailable for physical memory; the
// address-space limit (RLIMIT_AS, else the 47-bit user space) less VmSize
// for virtual memory.
class TnxSystemMemoryInfo final : public InxMemoryInfo {
public:
  bool GetStatus(TnxMemoryStatus& status) override;
};

InxMemoryInfo& nxMemoryInfo() noexcept;
// Tests put their own in (nil restores the system's); answers the previous.
InxMemoryInfo* nxSetMemoryInfo(InxMemoryInfo* info) noexcept;

}  // namespace nx
