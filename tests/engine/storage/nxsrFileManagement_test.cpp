/*
 * Tests how file names are built, matched without case, resolved, renamed and deleted, and which
 * largest file size a path reports. Rename and delete accept a name that differs from the stored
 * one only by case. Some tests work on real files in a temporary folder; those on durability and
 * file system types pass in a simulated disk. File system calls return negative errno values,
 * while failed renames and deletes throw.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "nxllBdeStrings.h"
#include "nxsrFileManagement.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrTypes.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using nxtest::TTempFolder;

TEST(FileManagement, BuildFilePathInsertsOneSeparator) {
  EXPECT_EQ(nxBuildFilePath("/data/", "t.nx1"), "/data/t.nx1");
  EXPECT_EQ(nxBuildFilePath("/data", "t.nx1"), "/data/t.nx1");
  EXPECT_EQ(nxBuildFilePath("", "t.nx1"), "t.nx1");
  EXPECT_EQ(nxAppendExtension("LOGBOOK1", "nx1"), "LOGBOOK1.nx1");
}

TEST(FileManagement, NamesMatchWithoutRegardToCase) {
  EXPECT_TRUE(nxSameFileName("Logbook1.NX1", "LOGBOOK1.nx1"));
  // The two spellings of Ü differ in their UTF-8 bytes, so folding only A to Z would fail here.
  EXPECT_TRUE(nxSameFileName("Übung.nx1", "üBUNG.NX1"));
  EXPECT_FALSE(nxSameFileName("Logbook1.nx1", "Logbook11.nx1"));
}

TEST(FileManagement, ResolvingFindsTheTrueNameAndRefusesAmbiguity) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "Logbook1.nx1", "x");
  nxtest::WriteFile(folder / "a.nx1", "1");
  // Both names must exist side by side, so the temporary folder has to lie on a case-sensitive
  // file system; elsewhere this write would replace the content of a.nx1 and no ambiguity could
  // arise.
  nxtest::WriteFile(folder / "A.nx1", "2");
  InxFileSystem& fs = nxFileSystem();
  std::string resolved;
  EXPECT_EQ(nxResolveFileName(fs, folder / "LOGBOOK1.NX1", resolved), 0);
  EXPECT_EQ(resolved, folder / "Logbook1.nx1");
  EXPECT_EQ(nxResolveFileName(fs, folder / "a.nx1", resolved), 0) << "the exact name wins";
  EXPECT_EQ(resolved, folder / "a.nx1");
  EXPECT_EQ(nxResolveFileName(fs, folder / "a.NX1", resolved), -ENOTUNIQ);
  EXPECT_EQ(nxResolveFileName(fs, folder / "New.nx1", resolved), -ENOENT);
  // A missing file still yields the requested path, so a caller about to create it has a name to
  // use.
  EXPECT_EQ(resolved, folder / "New.nx1");
}

TEST(FileManagement, RenameRefusesACaseVariantTargetButChangesCaseOnly) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "one.nx1", "1");
  nxtest::WriteFile(folder / "Two.nx1", "2");
  try {
    nxRenameFile(folder / "one.nx1", folder / "TWO.nx1");
    FAIL() << "renamed onto an existing file";
  } catch (const EnxFileManagementException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeFileRenameFailed);
    EXPECT_NE(e.RawMessage().find("RenameFile (from \"" + folder / "one.nx1"), std::string::npos)
        << e.RawMessage();
  }
  EXPECT_EQ(nxtest::ReadFile(folder / "Two.nx1"), "2");

  // Without case the target matches an existing file, but that file is the source itself, so the
  // check that refused TWO.nx1 must let this pass.
  nxRenameFile(folder / "ONE.NX1", folder / "One.nx1");
  EXPECT_TRUE(nxtest::FileExists(folder / "One.nx1"));
  EXPECT_FALSE(nxtest::FileExists(folder / "one.nx1"));
  nxRenameFile(folder / "One.nx1", folder / "three.nx1");
  EXPECT_EQ(nxtest::ReadFile(folder / "three.nx1"), "1");
}

TEST(FileManagement, DeleteFindsTheTrueNameAndReportsAMissingFile) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "Logbook1.nx1", "x");
  nxDeleteFile(folder / "LOGBOOK1.nx1");
  EXPECT_FALSE(nxtest::FileExists(folder / "Logbook1.nx1"));
  try {
    nxDeleteFile(folder / "gone.nx1");
    FAIL();
  } catch (const EnxFileManagementException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeFileDeleteFailed);
    EXPECT_EQ(e.OSError(), ENOENT);
    EXPECT_NE(e.RawMessage().find("DeleteFile (\"" + folder / "gone.nx1" + "\")"),
              std::string::npos);
  }
}

TEST(FileManagement, RenameAndDeleteAreDurableOnceTheyReturn) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  for (const char* name : {"/db/a.nx1", "/db/b.nx1"}) {
    const int fd = disk.Open(name, O_CREAT | O_RDWR, 0644);
    disk.FDataSync(fd);
    disk.Close(fd);
  }
  disk.SyncFolder("/db");
  nxRenameFile(disk, "/db/A.NX1", "/db/c.nx1");
  nxDeleteFile(disk, "/db/b.nx1");
  // The test syncs nothing after the two calls, so they must have synced the folder themselves;
  // otherwise the crash would bring back b.nx1 from the sync above.
  disk.Crash();
  std::vector<std::string> names;
  disk.ListFolder("/db", names);
  EXPECT_EQ(names, std::vector<std::string>{"c.nx1"});
}

TEST(FileManagement, LargestFileSizeByFileSystemNotByTheWriteLimit) {
  TnxPowerLossFileSystem disk;
  struct Case {
    int64_t type;
    int64_t max;
  } const cases[] = {{0x4d44, 4294967294}, {0x9660, 0}, {0xEF53, INT64_MAX}, {0x58465342, INT64_MAX}};
  for (const Case& c : cases) {
    disk.SetFileSystemType(c.type);
    EXPECT_EQ(nxGetMaxFileSizeForPath(disk, "/"), c.max) << std::hex << c.type;
  }

  TnxFaultFileSystem failing(disk);
  failing.AddFault({TnxFsCall::FileSystemType, "", 1, false, EIO, -1});
  EXPECT_EQ(nxGetMaxFileSizeForPath(failing, "/"), 0);

  // The process's file-size limit bounds writing, not what may be read:
  // the largest size stays the file system's, and a write past the limit
  // fails as on a full volume instead of ending the process.
  TTempFolder folder;
  InxFileSystem& posix = nxFileSystem();
  const int fd = posix.Open(folder.Path + "/big", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit drops, to 65536 bytes. The hard limit stays, because an unprivileged
  // process could not raise it again for the restore below.
  lowered.rlim_cur = 1 << 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  EXPECT_EQ(nxGetMaxFileSizeForPath(disk, "/"), INT64_MAX);
  const char byte = 1;
  // The write starts at offset 65536, exactly at the limit, so not one byte fits. The allocation
  // and the truncation ask for 131072 bytes, twice the limit.
  const int64_t written = posix.PWrite(fd, &byte, 1, 1 << 16);
  const int allocated = posix.FAllocate(fd, 0, 1 << 17);
  const int truncated = posix.FTruncate(fd, 1 << 17);
  // The results are checked only once the limit is back, so that test output going to a file is
  // not bound by it.
  setrlimit(RLIMIT_FSIZE, &saved);
  posix.Close(fd);
  EXPECT_EQ(written, -ENOSPC);
  EXPECT_EQ(allocated, -ENOSPC);
  EXPECT_EQ(truncated, -ENOSPC);
}

}  // namespace
}  // namespace nx
