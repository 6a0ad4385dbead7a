// The machine figures the server engine sizes itself by, behind an
// interface that tests replace.
#ifndef NX_PLATFORM_SYSTEM_INFO_H
#define NX_PLATFORM_SYSTEM_INFO_H

#include <cstdint>
#include <string>

namespace nx {

class InxSystemInfo {
public:
  virtual ~InxSystemInfo() = default;
  // Bytes of physical memory; 0 when unknown.
  virtual uint64_t PhysicalMemory() = 0;
  // Bytes free to the caller on the volume holding Path; false when unknown.
  virtual bool FreeSpace(const std::string& path, uint64_t& bytes) = 0;
  // The largest file the volume holding Path takes; 0 when unknown.
  virtual int64_t MaxFileSize(const std::string& path) = 0;
  // The system's temporary folder: TMPDIR, else P_tmpdir.
  virtual std::string TempPath() = 0;
};

// sysconf, statvfs and pathconf.
class TnxPosixSystemInfo final : public InxSystemInfo {
public:
  uint64_t PhysicalMemory() override;
  bool FreeSpace(const std::string& path, uint64_t& bytes) override;
  int64_t MaxFileSize(const std::string& path) override;
  std::string TempPath() override;
};

InxSystemInfo& nxSystemInfo() noexcept;
// Tests put their own in (nil restores the system's); answers the previous.
InxSystemInfo* nxSetSystemInfo(InxSystemInfo* info) noexcept;

}  // namespace nx

#endif  // NX_PLATFORM_SYSTEM_INFO_H
