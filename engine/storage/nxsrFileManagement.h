// File helpers of the server and storage layers: deleting and renaming
// files, building paths, and finding a file whose name may differ in case
// (names in a database folder match without regard to case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nxsrFileSystem.h"

namespace nx {

// Folder + "/" + FileName; the separator only when Folder is not empty and
// does not end in one.
std::string nxBuildFilePath(std::string_view folder, std::string_view fileName);
std::string nxAppendExtension(std::string_view name, std::string_view extension);
// The folder part of a path with its trailing "/" ("" for a bare name).
std::string nxExtractFilePath(std::string_view path);
std::string nxExtractFileName(std::string_view path);

// Whether two names in a folder name the same file: equal without regard
// to case (simple Unicode case mapping of UTF-8 names).
bool nxSameFileName(std::string_view a, std::string_view b);

// The path of the file the name means: the exact name when it exists,
// else, component by component, the one name in each folder that matches
// without regard to case; from the first component that matches nothing
// the rest is kept as given. Answers 0, -ENOENT (resolved holds the best
// path for creating), -ENOTUNIQ when a component matches several names, or
// another -errno of listing a folder.
int nxResolveFileName(InxFileSystem& fs, const std::string& path, std::string& resolved);

// Delete and rename on the resolved names; the folder is synced after
// either. A failure raises EnxFileManagementException 15393 "DeleteFile
// ("%s")" or 15394 "RenameFile (from "%s" to "%s")". Rename never replaces
// an existing target, also not one that differs only in case, unless it is
// the source itself (a rename that only changes the case).
void nxDeleteFile(const std::string& fileName);
void nxRenameFile(const std::string& fromName, const std::string& toName);
void nxDeleteFile(InxFileSystem& fs, const std::string& fileName);
void nxRenameFile(InxFileSystem& fs, const std::string& fromName, const std::string& toName);

// The largest file size of the volume holding path: by file system, 4 GB - 2
// on FAT, 0 on CD file systems, else 2^63 - 1; capped by the process's
// file-size limit; 0 when the volume cannot be asked.
int64_t nxGetMaxFileSizeForPath(const std::string& path);
int64_t nxGetMaxFileSizeForPath(InxFileSystem& fs, const std::string& path);

}  // namespace nx
