/*
 * Runs the USB transfer functions against a shell script named adb that is placed first on the
 * PATH, so no phone is needed. The test picks the script's behaviour through environment
 * variables, and the script logs each argument in brackets. The tests then compare return values,
 * that log and the files left on disk. Because the environment belongs to the whole process, the
 * fixture sets it before each test and restores it afterwards.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "DISQLite3.h"
#include "UsbTransfer.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using nxtest::FileExists;
using nxtest::ReadFile;
using nxtest::WriteFile;

// Logs its arguments, then plays the phone that FAKE_ADB_PHONE names.
const char* const kFakeAdb = R"(#!/bin/sh
{ for a in "$@"; do printf '[%s]' "$a"; done; printf '\n'; } >> "$FAKE_ADB_LOG"
phone=$FAKE_ADB_PHONE
[ "$phone" = hang ] && exec sleep 30
case "$1" in
  start-server) [ "$phone" = noserver ] && exit 1 ;;
  get-serialno)
    case "$phone" in
      unknown) echo unknown ;;
      missing) echo "error: no devices/emulators found" >&2; exit 1 ;;
      silent) ;;
      *) echo R58M12345AB ;;
    esac ;;
  pull)
    case "$phone" in
      pullfail) echo "adb: error: failed to stat remote object" >&2; exit 1 ;;
      pullpartial) printf partial > "$3/tarvekpro.db"; exit 1 ;;
      pullclaims) exit 0 ;;
    esac
    cat "$FAKE_ADB_PHONE_DB" > "$3/tarvekpro.db" ;;
  push)
    [ "$phone" = pushfail ] && { echo "adb: error: failed to copy" >&2; exit 1; }
    [ "$phone" = pushslow ] && sleep 0.3
    cat "$2" > "$FAKE_ADB_PUSHED" ;;
esac
exit 0
)";

const std::string kRemote = "data/data/Tarvek.TarvekPro/files/tarvekpro.db";

// A failed ASSERT returns from this function only, so the caller carries on after a failed
// statement. The message is copied because sqlite3_free releases the original before it is used.
void Sql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// A database of 200 rows of table T, each text starting with `tag`.
void MakeDatabase(const std::string& path, const std::string& tag) {
  // Without this, CREATE TABLE would fail on an existing database, and the plain text that SetUp
  // puts in phone.db would be refused as not a database.
  unlink(path.c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The page size only takes effect before the first table is created. Each number is padded to
  // 200 digits, so row 7 with tag "old" is "old", 199 zeros and a 7. 200 such rows exceed 40000
  // bytes, which is some 40 pages and far more than a one-page cache holds.
  Sql(db, "PRAGMA page_size=1024; CREATE TABLE T(x TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
          "INSERT INTO T SELECT printf('" + tag + "%0200d', i) FROM n;");
  sqlite3_close(db);
}

// Leaves beside a database the journal of a transaction that never ended,
// as a run that crashed while it wrote the phone database does.
void LeaveHotJournal(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string journal = path + "-journal";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // A one-page cache makes SQLite write the journal and the file at once.
  Sql(db, "PRAGMA cache_size=1; BEGIN; UPDATE T SET x=upper(x) || x;");
  ASSERT_TRUE(fs::exists(journal));
  // The copy has to be taken while the transaction is open, since ROLLBACK deletes the journal.
  fs::copy_file(journal, journal + ".kept");
  Sql(db, "ROLLBACK;");
  sqlite3_close(db);
  // Put back only after the connection is closed, so the next open finds a journal with no owner
  // and plays it back into whatever database then has this name.
  fs::rename(journal + ".kept", journal);
}

class UsbTransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(Bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(DataFolder.c_str(), 0755), 0);
    WriteFile(Bin + "/adb", kFakeAdb, 0755);
    WriteFile(Dir / "phone.db", "phone database bytes");
    const char* old = getenv("PATH");
    OldPath = old ? old : "";
    // The old PATH stays behind the fake folder because the script itself needs cat and sleep.
    setenv("PATH", (Bin + ":" + OldPath).c_str(), 1);
    setenv("FAKE_ADB_LOG", Log.c_str(), 1);
    setenv("FAKE_ADB_PHONE_DB", (Dir / "phone.db").c_str(), 1);
    setenv("FAKE_ADB_PUSHED", Pushed.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", OldPath.c_str(), 1);
    for (const char* v : {"FAKE_ADB_LOG", "FAKE_ADB_PHONE_DB", "FAKE_ADB_PUSHED", "FAKE_ADB_PHONE"})
      unsetenv(v);
  }

  // Also deletes the log, which the script only appends to, so a later read shows just the calls
  // made since this one.
  void Phone(const std::string& behaviour) {
    setenv("FAKE_ADB_PHONE", behaviour.c_str(), 1);
    unlink(Log.c_str());
  }

  // An earlier run's copy, dated well in the past.
  void OldLocalCopy() {
    WriteFile(Local, "old copy");
    // Set after the write, which would otherwise renew the time. A date this old differs from that
    // of any fresh copy, however coarse the file system's timestamps are.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Local.c_str(), times, 0), 0);
  }

  TUsbContext Context() {
    TUsbContext ctx{DataFolder, Runner, Clock};
    ctx.ServerTimeLimitMs = ctx.SerialTimeLimitMs = ctx.TransferTimeLimitMs = 10000;
    return ctx;
  }

  // Must stay ahead of the paths below, whose initialisers use it; members are initialised in
  // order of declaration.
  nxtest::TTempFolder Dir{"usb"};
  std::string Bin = Dir / "bin";
  // Every character a shell would act on, to show that none is used.
  std::string DataFolder = Dir / "Tarvek Pro \"q\" 'a' $(touch pwned) `touch pwned2`; x";
  std::string Local = DataFolder + "/tarvekpro.db";
  std::string Log = Dir / "adb.log";
  std::string Pushed = Dir / "pushed.db";
  std::string OldPath;
  TPosixProcessRunner Runner;
  TManualClock Clock;
};

TEST_F(UsbTransferTest, CheckForDevice) {
  struct TCase {
    const char* Phone;
    bool Expected;
  };
  const TCase cases[] = {
      {"serial", true},     // a device answered with its serial number
      {"unknown", false},   // old adb: no device or not authorised
      {"missing", false},   // non-zero exit, nothing on stdout
      {"silent", false},    // exit 0 with empty output
      {"noserver", false},  // the server could not be started
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Phone);
    Phone(c.Phone);
    // The clock keeps a running total over all cases, so each one is measured by difference.
    const int64_t slept = Clock.SleptMs();
    EXPECT_EQ(CheckForDevice(Context()), c.Expected);
    // Both commands are expected even for "noserver". There the script still prints a serial
    // number and exits 0, so the false result has to come from the failed start-server.
    EXPECT_EQ(ReadFile(Log), "[start-server]\n[get-serialno]\n");
    EXPECT_EQ(Clock.SleptMs() - slept, 500);
  }
  Phone("serial");
  ASSERT_TRUE(CheckForDevice(Context()));
  EXPECT_EQ(ReadFile(DataFolder + "/sn.txt"), "R58M12345AB\n") << "overwritten, not appended";
  EXPECT_FALSE(FileExists("pwned"));
  EXPECT_FALSE(FileExists("pwned2"));
}

TEST_F(UsbTransferTest, GetFileFromAndroid) {
  struct TCase {
    const char* Name;
    const char* Phone;
    bool OldCopy;
    bool Expected;
    const char* LocalAfter;  // nullptr: no file
  };
  // Success takes both an exit code of 0 and a changed file: "pullpartial" changes the file but
  // exits 1, "pullclaims" exits 0 but changes nothing.
  const TCase cases[] = {
      {"first fetch", "serial", false, true, "phone database bytes"},
      {"replaces an earlier copy", "serial", true, true, "phone database bytes"},
      {"pull fails, earlier copy stays unused", "pullfail", true, false, "old copy"},
      {"pull fails with nothing there", "pullfail", false, false, nullptr},
      {"failed pull that left a partial file", "pullpartial", true, false, "partial"},
      {"exit 0 but the file did not change", "pullclaims", true, false, "old copy"},
      {"exit 0 but no file", "pullclaims", false, false, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(Local.c_str());
    if (c.OldCopy) OldLocalCopy();
    Phone(c.Phone);
    EXPECT_EQ(GetFileFromAndroid(Context()), c.Expected);
    EXPECT_EQ(ReadFile(Log), "[pull][" + kRemote + "][" + DataFolder + "]\n");
    if (c.LocalAfter) {
      EXPECT_EQ(ReadFile(Local), c.LocalAfter);
    } else {
      EXPECT_FALSE(FileExists(Local));
    }
  }
}

TEST_F(UsbTransferTest, TheFetchedDatabaseIsNotRolledBackWithTheOldFilesJournal) {
  MakeDatabase(Local, "old");
  LeaveHotJournal(Local);
  MakeDatabase(Dir / "phone.db", "new");
  Phone("serial");
  ASSERT_TRUE(GetFileFromAndroid(Context()));

  TDISQLite3Database db;
  db.SetDatabaseName(Local);
  db.Open();
  TDISQLite3UniDirQuery q(&db);
  // Both databases have 200 rows, so the count alone could not tell them apart; the sum counts the
  // rows that carry the new tag.
  q.Open("SELECT COUNT(*), SUM(x LIKE 'new%') FROM T");
  EXPECT_EQ(q.Fields(0).AsInteger(), 200);
  EXPECT_EQ(q.Fields(1).AsInteger(), 200) << "rows of the old file came back";
}

TEST_F(UsbTransferTest, SendFileToAndroid) {
  WriteFile(Local, "updated phone database");
  Phone("serial");
  EXPECT_TRUE(SendFileToAndroid(Context()));
  // The script ignores the destination when it stores the pushed bytes, so only the log checks it.
  EXPECT_EQ(ReadFile(Log), "[push][" + Local + "][data/data/Tarvek.TarvekPro/files/]\n");
  EXPECT_EQ(ReadFile(Pushed), "updated phone database");
  Phone("pushfail");
  EXPECT_FALSE(SendFileToAndroid(Context())) << "a push that fails inside adb is a failure";
}

// Ctrl-C or SIGTERM during the return: the phone still gets the whole
// file rather than a part of it.
TEST_F(UsbTransferTest, AnInterruptDoesNotBreakThePushOff) {
  WriteFile(Local, "updated phone database");
  Phone("pushslow");
  TUsbContext ctx = Context();
  // Reports an interrupt from the very start. The script sleeps 0.3 s before it writes, so a push
  // cut short in that time would leave no pushed file.
  ctx.Interrupted = [] { return true; };
  EXPECT_TRUE(SendFileToAndroid(ctx));
  EXPECT_EQ(ReadFile(Pushed), "updated phone database");
}

TEST_F(UsbTransferTest, AHangingAdbIsKilledAtItsTimeLimit) {
  Phone("hang");
  TUsbContext ctx = Context();
  // The script would sleep for 30 s whatever the command. It uses exec, so the sleep takes over
  // the shell's process and a kill reaches it directly.
  ctx.ServerTimeLimitMs = ctx.SerialTimeLimitMs = ctx.TransferTimeLimitMs = 50;
  WriteFile(Local, "x");
  EXPECT_FALSE(CheckForDevice(ctx));
  EXPECT_FALSE(GetFileFromAndroid(ctx));
  EXPECT_FALSE(SendFileToAndroid(ctx));
}

TEST_F(UsbTransferTest, AdbMissingFromThePath) {
  setenv("PATH", (Dir / "empty").c_str(), 1);
  // With a local file present, a failed send cannot be put down to having nothing to send.
  WriteFile(Local, "x");
  EXPECT_FALSE(CheckForDevice(Context()));
  EXPECT_FALSE(GetFileFromAndroid(Context()));
  EXPECT_FALSE(SendFileToAndroid(Context()));
}

}  // namespace
}  // namespace nx
