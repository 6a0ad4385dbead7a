/*
 * Answers the machine's memory, disk and temporary-folder figures from POSIX calls, and keeps an
 * atomic pointer that lets another provider stand in for the built-in one.
 */
#include "SystemInfo.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nx {

uint64_t TnxPosixSystemInfo::PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the unsigned product would turn into a huge size.
  if (pages <= 0 || pageSize <= 0) return 0;
  return uint64_t(pages) * uint64_t(pageSize);
}

bool TnxPosixSystemInfo::FreeSpace(const std::string& path, uint64_t& bytes) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return false;
  bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
  return true;
}

int64_t TnxPosixSystemInfo::MaxFileSize(const std::string& path) {
  const long bits = pathconf(path.c_str(), _PC_FILESIZEBITS);
  if (bits <= 0) return 0;
  // The bits hold the size as a signed number.
  if (bits >= 64) return INT64_MAX;
  // With 32 bits this gives 2^31 - 1 = 2147483647.
  return (int64_t(1) << (bits - 1)) - 1;
}

std::string TnxPosixSystemInfo::TempPath() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return P_tmpdir;
}

namespace {
std::atomic<InxSystemInfo*> gSystemInfo{nullptr};
}

InxSystemInfo& nxSystemInfo() noexcept {
  static TnxPosixSystemInfo system;
  // The pointer is not owned or deleted here, so a replacement must outlive its use.
  InxSystemInfo* info = gSystemInfo.load();
  return info ? *info : system;
}

InxSystemInfo* nxSetSystemInfo(InxSystemInfo* info) noexcept { return gSystemInfo.exchange(info); }

}  // namespace nx
