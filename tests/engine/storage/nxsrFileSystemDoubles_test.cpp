/*
 * Checks two test doubles: a simulated disk that loses unsynced changes when its power fails, and
 * a wrapper around a file system that makes chosen calls fail. On the disk, file data and folder
 * entries become durable separately, so a test syncs both before it counts on a file to survive.
 * Crash without an argument drops what was not synced; with a seed it may keep a part.
 */
#include <gtest/gtest.h>

#include <sys/file.h>

#include <set>

#include "nxsrFileSystemDoubles.h"

namespace nx {
namespace {

// The caller owns the returned descriptor. sync makes only the data durable; the name needs a
// SyncFolder of its own. The checks are EXPECT because ASSERT works only in functions that return
// void.
int Create(InxFileSystem& fs, const std::string& path, const std::string& data, bool sync) {
  const int fd = fs.Open(path, O_CREAT | O_RDWR, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fs.PWrite(fd, data.data(), data.size(), 0), int64_t(data.size()));
  if (sync) {
    EXPECT_EQ(fs.FDataSync(fd), 0);
  }
  return fd;
}

std::vector<std::string> Names(InxFileSystem& fs, const std::string& folder) {
  std::vector<std::string> names;
  fs.ListFolder(folder, names);
  return names;
}

TEST(PowerLossFileSystem, AfterACrashTheFolderIsWhatItsLastSyncSaid) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  disk.Close(Create(disk, "/db/kept", "k", true));
  disk.Close(Create(disk, "/db/renamed", "r", true));
  disk.Close(Create(disk, "/db/deleted", "d", true));
  disk.SyncFolder("/db");
  disk.Close(Create(disk, "/db/new", "n", true));  // synced data, folder not
  EXPECT_EQ(disk.Rename("/db/renamed", "/db/moved"), 0);
  EXPECT_EQ(disk.Unlink("/db/deleted"), 0);
  disk.Crash();
  EXPECT_EQ(Names(disk, "/db"), (std::vector<std::string>{"deleted", "kept", "renamed"}));
  EXPECT_EQ(disk.Contents("/db/deleted"), std::optional<std::string>("d"));
}

TEST(PowerLossFileSystem, UnsyncedWritesAndResizesAreGone) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  const int fd = Create(disk, "/db/t", "synced", true);
  disk.SyncFolder("/db");
  disk.PWrite(fd, "XX", 2, 0);
  disk.FTruncate(fd, 100);
  disk.Crash();
  EXPECT_EQ(disk.Contents("/db/t"), std::optional<std::string>("synced"));
  char b;
  EXPECT_EQ(disk.PRead(fd, &b, 1, 0), -EBADF) << "descriptors die with the power";
}

TEST(PowerLossFileSystem, WritesThroughODsyncSurviveAndOlderOnesDoNotOverwriteThem) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  disk.Close(Create(disk, "/db/t", "0000", true));
  disk.SyncFolder("/db");
  const int plain = disk.Open("/db/t", O_RDWR, 0);
  const int dsync = disk.Open("/db/t", O_RDWR | O_DSYNC, 0);
  disk.PWrite(plain, "aa", 2, 0);
  disk.PWrite(dsync, "bb", 2, 0);
  // The seed may keep the unsynced "aa" too, but it was written before "bb", which O_DSYNC made
  // durable at once, so it must not be replayed over it.
  disk.Crash(1);
  EXPECT_EQ(disk.Contents("/db/t")->substr(0, 2), "bb");
}

TEST(PowerLossFileSystem, AKeptPartTearsMultiPageWritesByPage) {
  // Over many seeds every mix of the two pages turns up, and nothing else.
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    TnxPowerLossFileSystem disk;
    disk.MakeFolder("/db");
    const int fd = Create(disk, "/db/t", std::string(8192, '0'), true);
    disk.SyncFolder("/db");
    const std::string write(8192, '1');
    disk.PWrite(fd, write.data(), write.size(), 0);
    disk.Crash(seed);
    const std::string data = *disk.Contents("/db/t");
    ASSERT_EQ(data.size(), 8192u);
    // The samples are the first and last byte of each 4096-byte page: "0011" means that only the
    // second page arrived, while a value such as "0100" would show a tear inside a page.
    seen.insert(std::string{data[0], data[4095], data[4096], data[8191]});
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0000", "0011", "1100", "1111"}));
}

TEST(PowerLossFileSystem, SpaceRunsOutAndLocksFollowTheirDescriptors) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  const int a = Create(disk, "/db/t", "", true);
  const int b = disk.Open("/db/t", O_RDWR, 0);
  disk.SetSpaceLeft(10);
  EXPECT_EQ(disk.PWrite(a, "0123456789AB", 12, 0), 10);
  EXPECT_EQ(disk.FAllocate(a, 0, 11), -ENOSPC);
  EXPECT_EQ(disk.WholeFileLock(a, LOCK_EX), 0);
  EXPECT_EQ(disk.WholeFileLock(b, LOCK_EX | LOCK_NB), -EWOULDBLOCK);
  // Zeroing sets l_whence to SEEK_SET and l_pid to 0, which the F_OFD commands demand.
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_start = 5;
  l.l_len = 1;
  EXPECT_EQ(disk.Lock(a, F_OFD_SETLK, l), 0);
  l.l_type = F_WRLCK;
  EXPECT_EQ(disk.Lock(b, F_OFD_SETLK, l), -EAGAIN);
  EXPECT_EQ(disk.Lock(b, F_OFD_GETLK, l), 0);
  EXPECT_EQ(l.l_type, F_RDLCK);
  disk.Close(a);
  EXPECT_EQ(disk.WholeFileLock(b, LOCK_EX | LOCK_NB), 0);
  // F_OFD_GETLK has overwritten l with the read lock that stood in the way, so the type must be
  // set again before b asks for its write lock.
  l.l_type = F_WRLCK;
  EXPECT_EQ(disk.Lock(b, F_OFD_SETLK, l), 0);
  disk.Close(b);
}

TEST(FaultFileSystem, FaultsHitTheNthMatchingCallAndDeathStopsEverything) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  TnxFaultFileSystem fs(disk);
  fs.AddFault({TnxFsCall::Write, "/db/b", 2, false, ENOSPC, -1});
  const int a = fs.Open("/db/a", O_CREAT | O_RDWR, 0644);
  const int b = fs.Open("/db/b", O_CREAT | O_RDWR, 0644);
  EXPECT_EQ(fs.PWrite(a, "x", 1, 0), 1);
  EXPECT_EQ(fs.PWrite(b, "x", 1, 0), 1);
  EXPECT_EQ(fs.PWrite(b, "x", 1, 1), -ENOSPC);
  EXPECT_EQ(fs.PWrite(b, "x", 1, 2), 1);
  // Two opens and four writes make six: the write that failed with ENOSPC counts as well.
  EXPECT_EQ(fs.MutationCount(), 6);

  std::vector<int64_t> numbers;
  fs.OnMutation = [&](int64_t n, const TnxFsLogEntry&) { numbers.push_back(n); };
  // The 2 counts from here: the sync of a is the first and goes through as number 7, the sync of b
  // is the second and fails. That fatal call is not passed to OnMutation, and afterwards even
  // reads fail.
  fs.DieAtMutation(2);
  EXPECT_EQ(fs.FDataSync(a), 0);
  EXPECT_EQ(fs.FDataSync(b), -EIO);
  EXPECT_TRUE(fs.Dead());
  char c;
  EXPECT_EQ(fs.PRead(a, &c, 1, 0), -EIO);
  EXPECT_EQ(numbers, std::vector<int64_t>{7});
  const auto log = fs.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].Call, TnxFsCall::Open);
  EXPECT_EQ(log[0].Path, "/db/a");
  EXPECT_EQ(log[4].Result, -ENOSPC);
}

}  // namespace
}  // namespace nx
