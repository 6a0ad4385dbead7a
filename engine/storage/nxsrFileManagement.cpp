/*
 * Builds and splits paths, finds files whose names differ only in case, and deletes or renames
 * them under the names found. Delete and rename first pass each name through nxResolveFileName,
 * which walks the path and asks FindInFolder for a component that has no exact match; candidates
 * are compared by nxSameFileName. Results travel as 0 or a negative errno, and only delete and
 * rename turn a negative one into an exception.
 */
#include "nxsrFileManagement.h"


#include <cerrno>
#include <vector>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxllBdeStrings.h"
#include "nxsrTypes.h"

namespace nx {

std::string nxBuildFilePath(std::string_view folder, std::string_view fileName) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += fileName;
  return path;
}

std::string nxAppendExtension(std::string_view name, std::string_view extension) {
  std::string result(name);
  result += '.';
  result += extension;
  return result;
}

std::string nxExtractFilePath(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string nxExtractFileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

bool IsAscii(std::string_view s) {
  // Plain char may be signed, so without the cast bytes from 0x80 up would compare as negative and
  // pass for ASCII.
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The one name of the folder that matches name without regard to case.
int FindInFolder(InxFileSystem& fs, const std::string& folder, const std::string& name,
                 std::string& found) {
  std::vector<std::string> names;
  if (const int r = fs.ListFolder(folder.empty() ? "." : folder, names); r < 0) return r;
  int matches = 0;
  // The scan goes on after a case variant is found: a later entry may be the exact name, or a
  // second variant that makes the answer -ENOTUNIQ. Use found only when the result is 0.
  for (const std::string& candidate : names) {
    if (candidate == name) {  // the exact name wins over case variants
      found = candidate;
      return 0;
    }
    if (nxSameFileName(candidate, name)) {
      found = candidate;
      ++matches;
    }
  }
  return matches == 1 ? 0 : matches == 0 ? -ENOENT : -ENOTUNIQ;
}

}  // namespace

bool nxSameFileName(std::string_view a, std::string_view b) {
  // Comparing lengths first is valid only for ASCII; changing the case of other letters can change
  // their number of UTF-8 bytes.
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
  }
  return WideUpperCase(Utf8ToWide(a)) == WideUpperCase(Utf8ToWide(b));
}

int nxResolveFileName(InxFileSystem& fs, const std::string& path, std::string& resolved) {
  TnxFileStat st;
  if (fs.Stat(path, st) == 0) {
    resolved = path;
    return 0;
  }
  // Rebuild it component by component from the root (or the current
  // folder for a relative name).
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty components are dropped: "/db//T.x" gives "db" and "T.x".
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  resolved.clear();
  if (!path.empty() && path[0] == '/') resolved.push_back('/');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string candidate = nxBuildFilePath(resolved, parts[i]);
    // "." and ".." are taken as they stand, since ListFolder leaves them out and a search would
    // not find them.
    if (parts[i] == "." || parts[i] == ".." || fs.Stat(candidate, st) == 0) {
      resolved = candidate;
      continue;
    }
    std::string found;
    const int r = FindInFolder(fs, resolved, parts[i], found);
    if (r == -ENOENT || r == -ENOTDIR) {
      // With only "/db" on disk, "/DB/New/T.x" becomes "/db/New/T.x": the folders found keep their
      // real case, the rest its given case.
      for (size_t j = i; j < parts.size(); ++j) resolved = nxBuildFilePath(resolved, parts[j]);
      return -ENOENT;
    }
    if (r < 0) {
      resolved = path;
      return r;
    }
    resolved = nxBuildFilePath(resolved, found);
  }
  // Listing a name does not prove it can be opened: a dangling symbolic link is listed, yet Stat
  // fails and the answer is -ENOENT.
  return fs.Stat(resolved, st) == 0 ? 0 : -ENOENT;
}

void nxDeleteFile(const std::string& fileName) { nxDeleteFile(nxFileSystem(), fileName); }

void nxRenameFile(const std::string& fromName, const std::string& toName) {
  nxRenameFile(nxFileSystem(), fromName, toName);
}

void nxDeleteFile(InxFileSystem& fs, const std::string& fileName) {
  std::string path;
  int r = nxResolveFileName(fs, fileName, path);
  if (r == 0) r = fs.Unlink(path);
  // A failed sync raises too, although the name is already removed by then.
  if (r == 0) r = fs.SyncFolder(nxExtractFilePath(path));
  if (r < 0)
    throw EnxFileManagementException::CreateForOSError(
        nxeFileDeleteFailed, Format("DeleteFile (\"%s\")", fileName), -r);
}

void nxRenameFile(InxFileSystem& fs, const std::string& fromName, const std::string& toName) {
  std::string from, to;
  int r = nxResolveFileName(fs, fromName, from);
  if (r == 0) {
    r = nxResolveFileName(fs, toName, to);
    // A case variant of the target counts as the target, unless it is the
    // source itself: then only the case changes.
    if (r == 0 && to != from) {
      r = -EEXIST;
    } else if (r == 0 || r == -ENOENT) {
      // Resolving may have put the existing file's case into the last component, so the caller's
      // spelling is put back. Renaming "/db/t.x" to "/db/T.X" first resolves both to "/db/t.x";
      // this line restores "/db/T.X".
      to = nxBuildFilePath(nxExtractFilePath(to), nxExtractFileName(toName));
      // An unchanged name skips Rename, which would refuse it because the target exists.
      r = to == from ? 0 : fs.Rename(from, to);
      if (r == 0) r = fs.SyncFolder(nxExtractFilePath(to));
      // A move between folders changes two directories, and syncing one does not cover the other.
      if (r == 0 && nxExtractFilePath(from) != nxExtractFilePath(to))
        r = fs.SyncFolder(nxExtractFilePath(from));
    }
  }
  if (r < 0)
    throw EnxFileManagementException::CreateForOSError(
        nxeFileRenameFailed, Format("RenameFile (from \"%s\" to \"%s\")", fromName, toName), -r);
}

int64_t nxGetMaxFileSizeForPath(const std::string& path) {
  return nxGetMaxFileSizeForPath(nxFileSystem(), path);
}

int64_t nxGetMaxFileSizeForPath(InxFileSystem& fs, const std::string& path) {
  constexpr int64_t kMsdosMagic = 0x4d44;    // FAT of every width
  constexpr int64_t kIso9660Magic = 0x9660;  // CD file systems
  int64_t type = 0;
  // A volume that cannot be asked gives 0, the same answer as a CD file system.
  if (fs.FileSystemType(path.empty() ? "." : path, type) < 0) return 0;
  int64_t max = INT64_MAX;
  if (type == kMsdosMagic)
    max = 4294967294;
  else if (type == kIso9660Magic)
    max = 0;
  // The process's file-size limit (ulimit -f) bounds writing, not what
  // may be read: a larger table opens, and a write at the limit fails as
  // on a full volume (the file layer answers it so).
  return max;
}

}  // namespace nx
