/*
 * Checks how a transaction manager chooses its starting counter from a folder's nxTrans.cfg or
 * from the numbers in its tables, what it leaves in that file on closing, how folder paths resolve
 * and which processes may share a folder. The tests write tables with a known number, open a
 * TnxServerTransactionMgr on a buffer manager and compare counter, next LSN and file. The crash
 * test installs a file system for the whole process and has to take it out again. The sharing test
 * starts FolderHolder.Child as a second process and waits for its ready line before competing for
 * the folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "../../platform/TempFolder.h"
#include "../storage/ChildProcess.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrServerEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineFolderEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Copies the value in the machine's own byte order, as Value8 reads it; on a little-endian machine
// 500 becomes F4 01 and six zero bytes.
std::string Bytes8(uint64_t value) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &value, 8);
  return s;
}

uint64_t Value8(const std::string& s) {
  uint64_t value = 0;
  if (s.size() >= 8) std::memcpy(&value, s.data(), 8);
  return value;
}

// A table file whose block 0 carries Number at offset 8.
std::string TableBytes(uint64_t number) { return std::string(8, 'T') + Bytes8(number); }

void SetAge(const std::string& path, int64_t secondsAgo) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Turns a refusal into its code so that success and failure fit one table; 0 means nothing was
// thrown. Exceptions of other types pass through.
TnxErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// File and After belong together: the "=" check dereferences File, so a row may use it only when
// it also gives the file's bytes.
struct TCounterCase {
  const char* Name;
  std::optional<std::string> File;  // the counter file's bytes, none: missing
  bool TableNewer;                  // the table written long after the file
  bool ReadOnly;
  TnxCounterSource Source;
  uint64_t Counter;
  // Counter file after close: none when missing, "=" when as before, else
  // 8 bytes above every table.
  const char* After;
};

// A scan must give 42, one above the 41 in Orders.NX1. The upper-case extension has to match
// "nx1", while damaged.nx1 and other.dat must not raise the result; counting the latter would give
// 9001.
TEST(TransactionCounterFile, SourceAndFileLeftByCase) {
  const uint64_t kTable = 41;
  const TCounterCase cases[] = {
      {"missing", std::nullopt, false, false, TnxCounterSource::Scan, 42, "8"},
      {"trusted", Bytes8(500), false, false, TnxCounterSource::CounterFile, 500, "8"},
      {"nine bytes", Bytes8(500) + "x", false, false, TnxCounterSource::Scan, 42, "8"},
      {"empty", std::string(), false, false, TnxCounterSource::Scan, 42, "8"},
      {"table newer", Bytes8(500), true, false, TnxCounterSource::Scan, 42, "8"},
      {"top of range", Bytes8(UINT64_MAX), false, false, TnxCounterSource::Scan, 42, "8"},
      {"read-only with file", Bytes8(500), false, true, TnxCounterSource::CounterFile, 500, "="},
      {"read-only without file", std::nullopt, false, true, TnxCounterSource::Scan, 42, nullptr},
  };
  for (const TCounterCase& c : cases) {
    SCOPED_TRACE(c.Name);
    nxtest::TTempFolder temp;
    const std::string path = temp.Path + "/";
    nxtest::WriteFile(temp / "Orders.NX1", TableBytes(kTable));
    nxtest::WriteFile(temp / "damaged.nx1", TableBytes(UINT64_MAX));  // counted as 0
    nxtest::WriteFile(temp / "other.dat", TableBytes(9000));          // not a table
    if (c.File) nxtest::WriteFile(temp / "nxTrans.cfg", *c.File);
    if (c.TableNewer) SetAge(temp / "nxTrans.cfg", 3600);
    TnxBufferManager manager(temp.Path);
    bool readOnly = c.ReadOnly;
    {
      // The braces end the manager's life before the file is checked below, because the 8 bytes
      // are expected only once its destructor has run.
      TnxServerTransactionMgr mgr(manager, path, false, readOnly, "nx1");
      EXPECT_EQ(mgr.Source(), c.Source);
      EXPECT_EQ(mgr.Counter(), c.Counter);
      EXPECT_EQ(readOnly, c.ReadOnly);
      EXPECT_GT(manager.AllocateLSN(), kTable);
      // Held without a trusted value.
      if (!c.ReadOnly) {
        // An empty file while the folder is held means that a crash now leaves something the next
        // open rejects in favour of a scan, as the "empty" row shows.
        EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg").size(), 0u);
      }
    }
    if (!c.After) {
      EXPECT_FALSE(nxtest::FileExists(temp / "nxTrans.cfg"));
    } else if (std::string(c.After) == "=") {
      EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg"), *c.File);
    } else {
      const std::string after = nxtest::ReadFile(temp / "nxTrans.cfg");
      ASSERT_EQ(after.size(), 8u);
      EXPECT_GT(Value8(after), std::max<uint64_t>(c.Counter, kTable));
    }
  }
}

TEST(TransactionCounterFile, InMemoryFoldersHaveNoFile) {
  TnxBufferManager manager("/tmp");
  for (const char* path : {"#x", ""}) {
    bool readOnly = false;
    TnxServerTransactionMgr mgr(manager, path, true, readOnly, "nx1");
    EXPECT_EQ(mgr.Source(), TnxCounterSource::InMemory);
    EXPECT_EQ(mgr.Counter(), 1u);
    EXPECT_FALSE(mgr.HoldsFile());
  }
}

TEST(DatabasePaths, CanonicalFormsAndErrors) {
  nxtest::TTempFolder temp;
  std::filesystem::create_directory(temp / "db");
  std::filesystem::create_directory_symlink(temp / "db", temp / "link");
  std::string clean;
  ASSERT_EQ(nxResolveDatabasePath(temp / "db", clean), 0);
  ASSERT_EQ(clean.back(), '/');
  const std::string cwd = std::filesystem::current_path();
  // The relative forms need this working directory. It belongs to the whole process, so it is put
  // back at the end; the loop uses EXPECT, so a mismatch still gets there.
  std::filesystem::current_path(temp.Path);
  struct TCase {
    std::string In;
    TnxErrorCode Code;
    std::string Out;
  };
  // Blanks around a path are dropped, and blanks alone succeed with an empty result. "DB" must not
  // match "db", so the test needs a case-sensitive file system.
  const TCase cases[] = {
      {" " + temp / "db" + "/ ", 0, clean},
      {temp / "db", 0, clean},
      {"db", 0, clean},
      {"./link/../db", 0, clean},
      {temp / "link", 0, clean},
      {temp / "DB", DBIERR_DIRNOTFOUND, ""},
      {temp / "missing", DBIERR_DIRNOTFOUND, ""},
      {"#mem", 0, "#mem"},
      {"  ", 0, ""},
  };
  for (const TCase& c : cases) {
    // The "?" shows that the output is written on failure too: an error must leave it empty.
    std::string out = "?";
    EXPECT_EQ(nxResolveDatabasePath(c.In, out), c.Code) << c.In;
    EXPECT_EQ(out, c.Out) << c.In;
  }
  std::filesystem::current_path(cwd);
}

// A crash (unsynced writes lost) at every mutating file call of a folder's
// life: open, tables written by committed transactions, close.
TEST(TransactionCounterFile, CrashAtEveryStepNeverGoesBelowTheTables) {
  // Each round moves the cut one mutating call further, and the loop ends with the first round
  // that gets through its close alive.
  int64_t dieAt = 1;
  for (;; ++dieAt) {
    SCOPED_TRACE(dieAt);
    TnxPowerLossFileSystem disk;
    disk.MakeFolder("/db");
    // Syncs only after a full write and ignores failures, which are expected once the device is
    // dead. The setup passes the bare disk, so its calls do not count towards dieAt.
    auto writeTable = [](InxFileSystem& fs, uint64_t number) {
      const std::string bytes = TableBytes(number);
      const int fd = fs.Open("/db/t.nx1", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
      if (fd < 0) return;
      if (fs.PWrite(fd, bytes.data(), bytes.size(), 0) == int64_t(bytes.size())) fs.FDataSync(fd);
      fs.Close(fd);
    };
    writeTable(disk, 41);
    {
      const int fd = disk.Open("/db/nxTrans.cfg", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
      const std::string bytes = Bytes8(50);
      disk.PWrite(fd, bytes.data(), 8, 0);
      disk.FDataSync(fd);
      disk.Close(fd);
    }
    disk.SyncFolder("/db");
    TnxFaultFileSystem faulty(disk);
    faulty.DieAtMutation(dieAt);
    // The manager takes no file system argument, so the faulty one is installed globally. It stays
    // until the block below has destroyed the manager, since closing has steps to cut as well.
    nxSetFileSystem(&faulty);
    {
      TnxBufferManager manager("/tmp");
      try {
        bool readOnly = false;
        TnxServerTransactionMgr mgr(manager, "/db/", false, readOnly, "nx1");
        for (int i = 0; i < 3; ++i) writeTable(faulty, manager.AllocateLSN());
      } catch (const EnxBaseException&) {
      }
    }
    const bool died = faulty.Dead();
    nxSetFileSystem(&disk);
    disk.Crash();
    uint64_t highest = 0;
    {
      const int fd = disk.Open("/db/t.nx1", O_RDONLY | O_CLOEXEC, 0);
      std::string bytes(16, '\0');
      ASSERT_EQ(disk.PRead(fd, bytes.data(), 16, 0), 16);
      disk.Close(fd);
      highest = Value8(bytes.substr(8));
    }
    {
      TnxBufferManager manager("/tmp");
      bool readOnly = false;
      TnxServerTransactionMgr mgr(manager, "/db/", false, readOnly, "nx1");
      // Wherever the cut fell, the first LSN after reopening must exceed the number that survived
      // in the table, whether the counter file or a scan supplied it.
      EXPECT_GT(manager.AllocateLSN(), highest);
      EXPECT_FALSE(readOnly);
    }
    // The doubles are locals of this round, so the global pointer must be reset before they are
    // destroyed.
    nxSetFileSystem(nullptr);
    if (!died) break;
  }
  EXPECT_GT(dieAt, 6);  // open, three tables and close were all cut
}

// ---------------------------------------------------------- second process

// Holds a folder (opened read-only when the mode says "r") until its
// standard input ends.
TEST(FolderHolder, Child) {
  const char* spec = std::getenv("NX_TEST_HOLD_FOLDER");
  if (!spec) GTEST_SKIP() << "run by the cross-process tests only";
  const std::string s(spec);
  TnxBufferManager manager("/tmp");
  // The value looks like "r:/path/": the mode is character 0 and the path starts at index 2.
  bool readOnly = s[0] == 'r';
  TnxServerTransactionMgr mgr(manager, s.substr(2), false, readOnly, "nx1");
  std::fputs(readOnly ? "ready-ro\n" : "ready-rw\n", stdout);
  // The parent waits for this line, so it must not stay in the buffer of a piped stdout. It is
  // printed after the folder has been taken.
  std::fflush(stdout);
  char c;
  // End of input or a read error ends the loop, and the manager then closes the folder on leaving
  // scope.
  while (read(0, &c, 1) > 0) {
  }
}

// The constructor waits for "ready-", the part both modes print, so a test can compete for the
// folder as soon as the object exists.
class TFolderHolder {
public:
  TFolderHolder(bool readOnly, const std::string& path)
      : Child("FolderHolder.Child",
              std::string("NX_TEST_HOLD_FOLDER=") + (readOnly ? "r" : "w") + ":" + path) {
    EXPECT_TRUE(Child.ReadUntil("ready-")) << Child.Output;
  }
  void Kill() { Child.Kill(); }

private:
  nxtest::TChildProcess Child;
};

struct TSharingCase {
  const char* Name;
  bool HolderReadOnly;
  bool OurReadOnly;
  TnxErrorCode Code;
  bool WeEndReadOnly;
};

// A writable holder refuses the second process, even a reader. A read-only holder lets it in, but
// turns a request for writing into a read-only one.
TEST(FolderAcrossProcesses, SharingOfTheCounterFile) {
  const TSharingCase cases[] = {
      {"both writable", false, false, DBIERR_FILEINUSE, false},
      {"we read-only, holder writable", false, true, DBIERR_FILEINUSE, true},
      {"holder read-only", true, false, 0, true},
      {"both read-only", true, true, 0, true},
  };
  for (const TSharingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    nxtest::TTempFolder temp;
    const std::string path = temp.Path + "/";
    nxtest::WriteFile(temp / "t.nx1", TableBytes(41));
    nxtest::WriteFile(temp / "nxTrans.cfg", Bytes8(77));
    TFolderHolder holder(c.HolderReadOnly, path);
    // Read after the child is ready, because a writable holder has emptied the file by then;
    // comparing with the 77 written above would fail.
    const std::string held = nxtest::ReadFile(temp / "nxTrans.cfg");
    TnxBufferManager manager(temp.Path);
    bool readOnly = c.OurReadOnly;
    // A pointer, because the constructor may throw and the test then goes on without a manager.
    std::unique_ptr<TnxServerTransactionMgr> mgr;
    EXPECT_EQ(CodeOf([&] {
                mgr = std::make_unique<TnxServerTransactionMgr>(manager, path, false, readOnly,
                                                                "nx1");
              }),
              c.Code);
    // A refused newcomer leaves the holder's file as it was.
    EXPECT_EQ(nxtest::ReadFile(temp / "nxTrans.cfg"), held);
    if (mgr) {
      EXPECT_EQ(readOnly, c.WeEndReadOnly);
      EXPECT_EQ(mgr->Counter(), 77u);
    }
    mgr.reset();
    holder.Kill();
    // Holder gone: the folder opens for writing.
    readOnly = false;
    TnxServerTransactionMgr after(manager, path, false, readOnly, "nx1");
    EXPECT_FALSE(readOnly);
    EXPECT_TRUE(after.HoldsFile());
  }
}

}  // namespace
}  // namespace nx::test
