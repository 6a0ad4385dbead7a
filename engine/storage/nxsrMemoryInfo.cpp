/*
 * Reports the physical and virtual memory still available, read afresh from sysinfo, /proc and the
 * address-space limit on each request. Callers get the reporter through one process-wide atomic
 * pointer; while that is null, a built-in system reporter answers.
 */
#include "nxsrMemoryInfo.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace nx {

namespace {

std::atomic<InxMemoryInfo*> gMemoryInfo{nullptr};

// A "Key:  value kB" line of a /proc file, in bytes; false when missing.
bool ReadProcValue(const char* path, const char* key, uint64_t& bytes) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char line[256];
  const size_t keyLength = std::strlen(key);
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb;
    // The colon must follow at once, so a longer name that merely starts with the key does not
    // match.
    if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':' &&
        std::sscanf(line + keyLength + 1, "%llu", &kb) == 1) {
      bytes = kb * 1024;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

bool TnxSystemMemoryInfo::GetStatus(TnxMemoryStatus& status) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return false;
  status.TotalPhysical = uint64_t(info.totalram) * info.mem_unit;
  if (!ReadProcValue("/proc/meminfo", "MemAvailable", status.AvailablePhysical))
    status.AvailablePhysical = uint64_t(info.freeram + info.bufferram) * info.mem_unit;
  uint64_t limit = uint64_t(1) << 47;
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && as.rlim_cur < limit)
    limit = as.rlim_cur;
  // Stays 0 when VmSize cannot be read; the whole limit then counts as available.
  uint64_t used = 0;
  ReadProcValue("/proc/self/status", "VmSize", used);
  status.AvailableVirtual = limit > used ? limit - used : 0;
  return true;
}

InxMemoryInfo& nxMemoryInfo() noexcept {
  static TnxSystemMemoryInfo system;
  InxMemoryInfo* info = gMemoryInfo.load(std::memory_order_acquire);
  return info ? *info : system;
}

// Returns the reporter replaced, or null; passing null brings the built-in one back. Nothing is
// freed here, so ownership stays outside.
InxMemoryInfo* nxSetMemoryInfo(InxMemoryInfo* info) noexcept {
  return gMemoryInfo.exchange(info, std::memory_order_acq_rel);
}

}  // namespace nx
