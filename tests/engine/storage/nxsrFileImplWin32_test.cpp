/*
 * File objects are driven here against the real file system and against two doubles, one that
 * forgets unsynced data at a crash and one that logs calls and injects faults. The tests cover who
 * may share a file, how opening treats names, what positional and sequential access do, and what
 * survives a crash or a failed sync. A failed flush stays with its file until it is closed. Files
 * can also be handed to a flush thread, which syncs them after 500 ms of quiet on a clock that the
 * test moves; this thread must be withdrawn as the current one before it is destroyed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "nxllBdeStrings.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"
#include "engine/storage/ChildProcess.h"
#include "platform/TempFolder.h"


namespace nx {
namespace {

using nxtest::TTempFolder;

// Answers an unopened file, so that a test can still set flags before Open. The file keeps using
// the file system passed in, which therefore has to outlive it.
template <class T = TnxBaseWin32File>
std::unique_ptr<T> MakeFile(const std::string& path, InxFileSystem& fs = nxFileSystem()) {
  auto file = std::make_unique<T>(fs);
  file->FileName = path;
  return file;
}

// Runs f and answers the code of the engine exception it raised (0: none)
// and its message.
template <class F>
TnxErrorCode FileCodeOf(F&& f, std::string* message = nullptr) {
  // Exceptions of other types pass through and fail the test. The message is left untouched when
  // nothing was raised.
  try {
    f();
    return 0;
  } catch (const EnxBaseException& e) {
    if (message) *message = e.RawMessage();
    return e.ErrorCode();
  }
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

size_t CountCalls(const TnxFaultFileSystem& fs, TnxFsCall call) {
  size_t n = 0;
  // The comparison yields 0 or 1, so the sum is the number of matching calls.
  for (const TnxFsLogEntry& e : fs.Log()) n += e.Call == call;
  return n;
}

// Polls (in real time) until done() holds; false after ten seconds.
template <class F>
bool Eventually(F&& done) {
  // The flush thread works on its own after the test clock has moved, so its effect has to be
  // awaited in real time.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// --- Sharing --------------------------------------------------------------

struct SharingCase {
  const char* name;
  // Access and share modes as passed to Open; the dual flags choose the file class, and admitted
  // tells whether the second open succeeds while the first is held.
  uint8_t firstAccess, firstShare;
  bool firstDual;
  uint8_t secondAccess, secondShare;
  bool secondDual;
  bool admitted;
};

class Sharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(Sharing, FollowsTheRuleBothWays) {
  const SharingCase& c = GetParam();
  TTempFolder folder;
  const std::string path = folder / "t.nx1";
  nxtest::WriteFile(path, "data");
  // The file is returned only after Open succeeded; if Open raises, it is destroyed on the way out
  // and cannot disturb the later opens.
  auto open = [&](bool dual, uint8_t access, uint8_t share) -> std::unique_ptr<TnxBaseWin32File> {
    auto f = dual ? std::unique_ptr<TnxBaseWin32File>(MakeFile<TnxDualWin32File>(path))
                  : MakeFile(path);
    f->Open(access, share, false, false);
    return f;
  };
  auto first = open(c.firstDual, c.firstAccess, c.firstShare);
  std::string message;
  // Stays null when the second open is refused, which the cleanup below relies on.
  std::unique_ptr<TnxBaseWin32File> second;
  const TnxErrorCode code =
      FileCodeOf([&] { second = open(c.secondDual, c.secondAccess, c.secondShare); }, &message);
  if (c.admitted) {
    EXPECT_EQ(code, 0) << message;
  } else {
    EXPECT_EQ(code, DBIERR_FILEINUSE);
    EXPECT_TRUE(Contains(message, "Device or resource busy")) << message;
  }
  if (second) second->Close();
  first->Close();
  // Once the first is closed, anything gets in.
  open(c.secondDual, c.secondAccess, c.secondShare)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sharing,
    ::testing::Values(
        SharingCase{"ExclusiveKeepsReadersOut", nxamReadWrite, nxsmExclusive, false, nxamRead, nxsmShareAll, false, false},
        SharingCase{"ReaderKeepsExclusiveOut", nxamRead, nxsmShareAll, false, nxamReadWrite, nxsmExclusive, false, false},
        SharingCase{"ShareReadAdmitsReader", nxamReadWrite, nxsmShareRead, false, nxamRead, nxsmShareAll, false, true},
        SharingCase{"ShareReadKeepsWriterOut", nxamReadWrite, nxsmShareRead, false, nxamWrite, nxsmShareAll, false, false},
        SharingCase{"ReaderDenyingWriteKeepsWriterOut", nxamRead, nxsmShareRead, false, nxamReadWrite, nxsmShareAll, false, false},
        SharingCase{"TwoSharingReadersWriters", nxamReadWrite, nxsmShareAll, false, nxamReadWrite, nxsmShareAll, false, true},
        SharingCase{"DualFileBesideAReader", nxamReadWrite, nxsmExclusive, true, nxamRead, nxsmShareAll, false, true},
        SharingCase{"DualFileKeepsASecondDualOut", nxamReadWrite, nxsmExclusive, true, nxamReadWrite, nxsmExclusive, true, false},
        SharingCase{"ReaderDenyingWriteKeepsDualOut", nxamRead, nxsmShareRead, false, nxamReadWrite, nxsmShareAll, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the cross-process test: holds a file open as the
// environment says until its standard input ends (or it is killed).
TEST(SharingHolder, Child) {
  // In a normal run the variable is not set and the test is skipped; HolderProcess sets it for the
  // child it starts.
  const char* spec = std::getenv("NX_TEST_HOLD_FILE");
  if (!spec) GTEST_SKIP() << "run by the cross-process test only";
  const std::string s(spec);
  const bool dual = s[0] == 'd';
  // The variable reads "d:path" for a dual file or "x:path" for a plain one, so the path starts at
  // the third character.
  const std::string path = s.substr(2);
  auto file = dual ? std::unique_ptr<TnxBaseWin32File>(MakeFile<TnxDualWin32File>(path))
                   : MakeFile(path);
  file->Open(nxamReadWrite, nxsmExclusive, false, false);
  // Printed only after Open has returned, because the parent takes it as the sign that the file is
  // held.
  std::fputs("ready\n", stdout);
  // Output to a pipe is buffered, and without the flush the parent would wait for a line still
  // inside this process.
  std::fflush(stdout);
  char c;
  // Blocks while the parent keeps the pipe open; the file object stays alive and holds the file
  // until then.
  while (read(0, &c, 1) > 0) {
  }
}

// A child holding the file as the environment says, until it is killed.
class HolderProcess {
public:
  HolderProcess(bool dual, const std::string& path)
      : Child("SharingHolder.Child",
              std::string("NX_TEST_HOLD_FILE=") + (dual ? "d:" : "x:") + path) {
    // Waiting here means that a test can try its own opens right after construction without racing
    // the child.
    EXPECT_TRUE(Child.ReadUntil("ready\n")) << Child.Output;
  }
  void Kill() { Child.Kill(); }

private:
  nxtest::TChildProcess Child;
};

TEST(SharingAcrossProcesses, AnExclusiveHolderKeepsOthersOutUntilItDies) {
  TTempFolder folder;
  const std::string path = folder / "t.nx1";
  nxtest::WriteFile(path, "held data");
  HolderProcess holder(false, path);

  std::string message;
  EXPECT_EQ(FileCodeOf([&] { MakeFile(path)->Open(nxamRead, nxsmShareAll, false, false); }, &message),
            DBIERR_FILEINUSE);
  EXPECT_TRUE(Contains(message, "error 16")) << message;
  // Creating empties an existing file, so the sharing check has to come first; the content check
  // below would notice an early truncation.
  EXPECT_EQ(FileCodeOf([&] { MakeFile(path)->Open(nxamReadWrite, nxsmExclusive, true, false); }),
            DBIERR_FILEINUSE)
      << "create over a held file";
  EXPECT_EQ(nxtest::ReadFile(path), "held data") << "the refused create emptied the file";

  // The child gets no chance to close the file, so the hold has to end with the process itself.
  holder.Kill();
  auto file = MakeFile(path);
  file->Open(nxamReadWrite, nxsmExclusive, false, false);
  file->Close();
}

TEST(SharingAcrossProcesses, ADualFileAdmitsReadersOnly) {
  TTempFolder folder;
  const std::string path = folder / "t.nx1";
  nxtest::WriteFile(path, "data");
  HolderProcess holder(true, path);
  auto reader = MakeFile(path);
  reader->Open(nxamRead, nxsmShareAll, false, false);
  char buffer[4];
  // Reading as well as opening has to work beside the holder, which would not be so if it had
  // locked the content against readers.
  reader->ReadExactAt(4, buffer, 0);
  EXPECT_EQ(std::string(buffer, 4), "data");
  reader->Close();
  // The reader is closed by now, so this refusal comes from the dual file held by the child.
  EXPECT_EQ(FileCodeOf([&] { MakeFile<TnxDualWin32File>(path)->Open(nxamReadWrite, nxsmExclusive, false, false); }),
            DBIERR_FILEINUSE);
}

// --- Opening --------------------------------------------------------------

TEST(Win32File, AWrongCaseOpensTheTrueNameAndCreateReusesACaseVariant) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "Logbook1.nx1", "old");
  auto file = MakeFile(folder / "LOGBOOK1.NX1");
  file->Open(nxamReadWrite, nxsmExclusive, false, false);
  // FileName is replaced by the name found on disk, so later messages and lookups use the true
  // spelling.
  EXPECT_EQ(file->FileName, folder / "Logbook1.nx1");
  EXPECT_EQ(file->Folder, folder.Path + "/");
  file->Close();

  // Creating looks for a variant in another case as well. Without that, a case-sensitive volume
  // would end up with two files for one table name.
  auto created = MakeFile(folder / "logbook1.NX1");
  created->Open(nxamReadWrite, nxsmExclusive, true, false);
  EXPECT_EQ(created->FileName, folder / "Logbook1.nx1");
  EXPECT_EQ(created->GetSize(), 0u) << "create replaces the content";
  created->Close();
  EXPECT_FALSE(nxtest::FileExists(folder / "logbook1.NX1"));
}

TEST(Win32File, AnAmbiguousNameAFolderAndAFifoAreRefused) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "a.nx1", "1");
  // Differs from the first only in case, so "a.NX1" matches both and neither exactly, and the open
  // refuses to choose.
  nxtest::WriteFile(folder / "A.nx1", "2");
  ASSERT_EQ(mkdir((folder / "dir.nx1").c_str(), 0755), 0);
  // A FIFO has no offsets to read blocks from, so it is refused like a folder.
  ASSERT_EQ(mkfifo((folder / "pipe.nx1").c_str(), 0644), 0);
  for (const char* name : {"a.NX1", "dir.nx1", "pipe.nx1", "missing.nx1"}) {
    auto file = MakeFile(folder / name);
    std::string message;
    EXPECT_EQ(FileCodeOf([&] { file->Open(nxamReadWrite, nxsmExclusive, false, false); }, &message),
              DBIERR_FILEINUSE)
        << name;
    EXPECT_TRUE(Contains(message, "INTERNAL: File could not be opened [")) << message;
    EXPECT_FALSE(file->IsOpen());
  }
}

TEST(Win32File, AFailedOpenIsRaisedByTheNextOperationAndClearedByClose) {
  TTempFolder folder;
  auto file = MakeFile(folder / "missing.nx1");
  EXPECT_EQ(FileCodeOf([&] { file->Open(nxamRead, nxsmShareAll, false, false); }), DBIERR_FILEINUSE);
  // The system's error number is kept on the file and reported again by the next operation.
  EXPECT_EQ(file->LastOpenError(), ENOENT);
  char b;
  std::string message;
  // Without the kept error, this read would complain about a file that is not open and hide the
  // real cause, error 2.
  EXPECT_EQ(FileCodeOf([&] { file->ReadAt(1, &b, 0); }, &message), DBIERR_FILEINUSE);
  EXPECT_TRUE(Contains(message, "error 2,")) << message;
  file->Close();
  EXPECT_EQ(file->LastOpenError(), 0);
  // After Close the old error is gone, and the file counts as one that was never opened.
  EXPECT_EQ(FileCodeOf([&] { file->ReadAt(1, &b, 0); }), nxeFileInvalidData);
  // Without a file name there is nothing to try, and the answer is a different code from that of a
  // failed open.
  auto nameless = std::make_unique<TnxBaseWin32File>();
  EXPECT_EQ(FileCodeOf([&] { nameless->Open(nxamRead, nxsmShareAll, false, false); }),
            nxeFileInvalidData);
}

TEST(Win32File, AReadOnlyFileOpensForReadingAndRefusesWrites) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "ro.nx1", "abcd", 0444);
  auto file = MakeFile(folder / "ro.nx1");
  file->Open(nxamReadWrite, nxsmShareAll, false, false);
  // Read-write access was asked for; the open falls back to reading and records that in
  // AccessMode, where callers can see it.
  EXPECT_EQ(file->AccessMode, nxamRead);
  char buffer[4];
  file->ReadExactAt(4, buffer, 0);
  std::string message;
  EXPECT_EQ(FileCodeOf([&] { file->WriteExactAt(4, "wxyz", 0); }, &message), DBIERR_WRITEERR);
  EXPECT_TRUE(Contains(message, "INTERNAL: Error when writing to file [")) << message;
  file->Close();
  EXPECT_EQ(nxtest::ReadFile(folder / "ro.nx1"), "abcd");
}

// A dual file has no current position to rely on, so the calls that use one raise "Operation not
// supported" and only those that take an offset work.
TEST(Win32File, TheDualFileRefusesIoAtTheCurrentPosition) {
  TTempFolder folder;
  nxtest::WriteFile(folder / "t.nx1", "abcd");
  auto file = MakeFile<TnxDualWin32File>(folder / "t.nx1");
  file->Open(nxamReadWrite, nxsmExclusive, false, false);
  char buffer[4];
  struct Case {
    const char* name;
    std::function<void()> call;
    TnxErrorCode code;
    const char* text;
  } const cases[] = {
      {"GetSize", [&] { file->GetSize(); }, DBIERR_WRITEERR, "setting end-of-file"},
      {"Read", [&] { file->Read(4, buffer); }, DBIERR_READERR, "reading from file"},
      {"ReadExact", [&] { file->ReadExact(4, buffer); }, DBIERR_READERR, "reading from file"},
      {"WriteExact", [&] { file->WriteExact(4, buffer); }, DBIERR_WRITEERR, "writing to file"},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(FileCodeOf(c.call, &message), c.code) << c.name;
    EXPECT_TRUE(Contains(message, c.text)) << message;
    EXPECT_TRUE(Contains(message, "Operation not supported")) << message;
  }
  // Writing two bytes at offset 1 turns "abcd" into "aXYd" and leaves the length at 4.
  file->WriteExactAt(2, "XY", 1);
  file->ReadExactAt(4, buffer, 0);
  EXPECT_EQ(std::string(buffer, 4), "aXYd");
  EXPECT_EQ(file->GetPhysicalSize(), 4u);
  std::string message;
  // Bytes 2 to 5 are asked for but the file ends after 3. A partial read is an error for the exact
  // call, reported with the count asked for.
  EXPECT_EQ(FileCodeOf([&] { file->ReadExactAt(4, buffer, 2); }, &message), DBIERR_READERR);
  EXPECT_EQ(message, "INTERNAL: Could not read exact number of bytes from file [" + folder / "t.nx1" +
                         ", 4 bytes]");
  file->Close();
}

TEST(Win32File, AnInMemoryFileDoesNoIo) {
  TnxPowerLossFileSystem disk;
  TnxFaultFileSystem fs(disk);
  auto file = MakeFile<TnxDualWin32File>("/db/mem.nx1", fs);
  // Has to be set before Open, which otherwise would go to the file system; the folder does not
  // even exist there.
  file->OpenFlags = nxofInMemory;
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  EXPECT_TRUE(file->IsOpen());
  uint8_t block[4096] = {1};
  file->WriteBlockAt(4096, block, 4096);
  file->SetEndOfFile(1 << 20);
  file->Flush();
  file->QueueForFlush();
  // The write above was dropped, so the read fills the buffer with zeros and the 1 in its first
  // byte disappears.
  file->ReadExactAt(4096, block, 4096);
  EXPECT_EQ(block[0], 0);
  file->Close();
  // The log is empty, so even open, sync and close made no call.
  EXPECT_TRUE(fs.Log().empty());
}

TEST(Win32File, ASequentialFileReadsAndWritesAtItsPosition) {
  TTempFolder folder;
  auto file = MakeFile(folder / "j.n$2");
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  file->WriteExact(3, "abc");
  // Continues where the first write ended: 3 + 2 bytes give the size of 5 checked next.
  file->WriteExact(2, "de");
  EXPECT_EQ(file->GetSize(), 5u);
  char buffer[5];
  // Reads at a given offset, here the start, although the position is at the end after the writes.
  file->ReadExactAt(2, buffer, 0);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  file->Close();
  auto again = MakeFile(folder / "j.n$2");
  again->Open(nxamRead, nxsmShareAll, false, false);
  again->ReadExact(5, buffer);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  // At the end of the file a plain Read answers 0 bytes and raises nothing.
  EXPECT_EQ(again->Read(5, buffer), 0u);
  again->Close();
}

// --- Durability and failures -----------------------------------------------

TEST(Win32File, OnlyWhatWasSyncedSurvivesACrash) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  auto file = MakeFile<TnxDualWin32File>("/db/t.nx1", disk);
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  file->WriteExactAt(4, "sync", 0);
  file->Flush();
  file->WriteExactAt(4, "lost", 4);
  // Returns the disk to what was synced: the name and the first four bytes remain, the second
  // write is lost.
  disk.Crash();
  EXPECT_EQ(disk.Contents("/db/t.nx1"), std::optional<std::string>("sync"))
      << "the create is durable once Open returns; unsynced writes are gone";
}

// A file made without its folder's sync is not there after a crash until
// FlushWithFolder, which makes both the name and the data durable; its
// failure (of either sync) stays on the file as a flush's does.
TEST(Win32File, ACreationSyncedLaterWithItsFolder) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  TnxFaultFileSystem fs(disk);
  auto file = MakeFile<TnxDualWin32File>("/db/j.n$2", fs);
  // Read by Open when it creates the file, so it has to be set before.
  file->SyncFolderOnCreate = false;
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  EXPECT_EQ(CountCalls(fs, TnxFsCall::SyncFolder), 0u);
  file->WriteExactAt(4, "data", 0);
  // One call makes two syncs, the folder's for the name and the file's for the data, as the counts
  // below show.
  file->FlushWithFolder();
  EXPECT_EQ(CountCalls(fs, TnxFsCall::SyncFolder), 1u);
  EXPECT_EQ(CountCalls(fs, TnxFsCall::Sync), 1u);
  file->WriteExactAt(4, "lost", 4);
  file->Close();
  disk.Crash();
  EXPECT_EQ(disk.Contents("/db/j.n$2"), std::optional<std::string>("data"));

  auto unsynced = MakeFile<TnxDualWin32File>("/db/k.n$2", disk);
  unsynced->SyncFolderOnCreate = false;
  unsynced->Open(nxamReadWrite, nxsmExclusive, true, false);
  unsynced->WriteExactAt(4, "data", 0);
  // A plain flush covers the data alone. The name was never made durable, so after the crash the
  // synced data cannot be reached.
  unsynced->Flush();
  unsynced->Close();
  disk.Crash();
  EXPECT_EQ(disk.Contents("/db/k.n$2"), std::nullopt) << "the folder never synced";

  // Both halves are tried in turn, since a failure of either means that the file might be missing
  // or incomplete after a crash.
  for (const TnxFsCall failing : {TnxFsCall::SyncFolder, TnxFsCall::Sync}) {
    SCOPED_TRACE(nxFsCallName(failing));
    TnxFaultFileSystem faulty(disk);
    auto f = MakeFile<TnxDualWin32File>("/db/f.n$2", faulty);
    f->SyncFolderOnCreate = false;
    f->Open(nxamReadWrite, nxsmExclusive, true, false);
    f->WriteExactAt(4, "data", 0);
    // Added after the open and the write, so that it meets the sync made by FlushWithFolder.
    faulty.AddFault({failing, "", 1, false, EIO, -1});
    EXPECT_EQ(FileCodeOf([&] { f->FlushWithFolder(); }), DBIERR_WRITEERR);
    // The fault fires once and a real sync would succeed now; the error comes from the file's
    // memory of the first failure.
    EXPECT_EQ(FileCodeOf([&] { f->Flush(); }), DBIERR_WRITEERR) << "kept on the file";
    EXPECT_EQ(FileCodeOf([&] { f->Close(); }), DBIERR_WRITEERR);
  }
}

// The operating system's: the folder's sync runs on a helper thread beside
// the file's, several callers at once included (one gets the helper, the
// others sync the folder themselves); each answers its own first failure.
TEST(PosixFileSystem, FileAndFolderSyncsAnswerTheirOwnResults) {
  TTempFolder folder;
  TnxPosixFileSystem fs;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    const int fd = fs.Open(folder / ("f" + std::to_string(i)), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs.PWrite(fd, "data", 4, 0), 4);
    fds.push_back(fd);
  }
  // Success is 0 and failure a negative error number: a missing folder gives ENOENT and a bad
  // descriptor EBADF, whichever half it came from.
  EXPECT_EQ(fs.FDataSyncWithFolder(fds[0], folder.Path), 0);
  EXPECT_EQ(fs.FDataSyncWithFolder(fds[0], folder / "missing"), -ENOENT);
  EXPECT_EQ(fs.FDataSyncWithFolder(-1, folder.Path), -EBADF);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Good and bad folders are mixed among the threads: in round 0, threads 0 and 3 ask for
        // the missing one and 1 and 2 do not. A result handed to the wrong caller would be
        // counted.
        const bool bad = (round + t) % 3 == 0;
        const int r = fs.FDataSyncWithFolder(fds[size_t(t)], bad ? folder / "missing" : folder.Path);
        if (r != (bad ? -ENOENT : 0)) ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Closed only after the threads are joined, since they use the descriptors until then.
  for (const int fd : fds) fs.Close(fd);
}

TEST(Win32File, AFailedFlushStaysOnTheFile) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  TnxFaultFileSystem fs(disk);
  auto file = MakeFile<TnxDualWin32File>("/db/t.nx1", fs);
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  file->WriteExactAt(4, "data", 0);
  // The first sync fails with error 5. Dirty pages may already be dropped by then, so a later
  // success would prove nothing about this data.
  fs.AddFault({TnxFsCall::Sync, "t.nx1", 1, false, EIO, -1});
  std::string first;
  EXPECT_EQ(FileCodeOf([&] { file->Flush(); }, &first), DBIERR_WRITEERR);
  EXPECT_EQ(first, "INTERNAL: Error when flushing file [/db/t.nx1, error 5, Input/output error]");
  // The double now answers success, as Linux does after a failed
  // fdatasync; the file must not.
  for (auto call : std::vector<std::function<void()>>{[&] { file->Flush(); },
                                                      [&] { file->WriteExactAt(4, "more", 4); },
                                                      [&] { file->SetEndOfFile(8192); }}) {
    std::string message;
    EXPECT_EQ(FileCodeOf(call, &message), DBIERR_WRITEERR);
    EXPECT_EQ(message, first);
  }
  // The second Flush did not reach the file system: the count is still that of the failed sync.
  EXPECT_EQ(CountCalls(fs, TnxFsCall::Sync), 1u);
  std::string message;
  // Close reports the failure once more and yet closes, so a caller that gets this exception must
  // not close again.
  EXPECT_EQ(FileCodeOf([&] { file->Close(); }, &message), DBIERR_WRITEERR);
  EXPECT_EQ(message, first);
  EXPECT_FALSE(file->IsOpen());
}

TEST(Win32File, ShortWritesAreCompletedAndAFullVolumeFailsAtGrowth) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  TnxFaultFileSystem fs(disk);
  auto file = MakeFile<TnxDualWin32File>("/db/t.nx1", fs);
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  // No error but a limit: the first write call accepts 1000 bytes only.
  fs.AddFault({TnxFsCall::Write, "t.nx1", 1, false, 0, 1000});
  std::vector<uint8_t> block(4096, 0xAB);
  file->WriteBlockAt(4096, block.data(), 4096);
  // The second call writes the remaining 3096 bytes, so the caller never sees the short write.
  EXPECT_EQ(CountCalls(fs, TnxFsCall::Write), 2u);
  EXPECT_EQ(disk.Contents("/db/t.nx1")->substr(4096), std::string(4096, '\xAB'));

  // The file is 8192 bytes long and 4096 more are allowed. Growing to 16384 needs 8192 and fails;
  // growing to 12288 needs exactly what is left.
  disk.SetSpaceLeft(4096);
  std::string message;
  EXPECT_EQ(FileCodeOf([&] { file->SetEndOfFile(4 * 4096); }, &message), DBIERR_WRITEERR);
  EXPECT_EQ(message, "INTERNAL: Error when setting end-of-file [/db/t.nx1, error 28, No space left on device]");
  // Unlike a failed flush, a failure for lack of space is not kept on the file, so a smaller
  // request still succeeds.
  file->SetEndOfFile(3 * 4096);
  EXPECT_EQ(file->GetPhysicalSize(), 3u * 4096);
  file->Close();
}

TEST(Win32File, ScanBlocksReadsEveryBlockOnDisk) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  auto file = MakeFile<TnxDualWin32File>("/db/t.nx1", disk);
  file->Open(nxamReadWrite, nxsmExclusive, true, false);
  std::vector<uint8_t> block(4096);
  for (uint8_t n = 0; n < 3; ++n) {
    block[0] = n;
    file->WriteBlockAt(4096, block.data(), uint64_t(n) << 12);
  }
  std::vector<int> seen;
  file->ScanBlocks([&](uint32_t number, const uint8_t* image) -> uint8_t {
    // Combines the image's first byte with the block number: 0 for block 0 and 11 for block 1. A
    // null image, recorded as -1, would fail the comparison.
    seen.push_back(image ? image[0] * 10 + int(number) : -1);
    // A nonzero answer ends the scan, so block 2, which would add 22, is not visited.
    return number == 1 ? 1 : 0;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 11}));
  // Stopping the scan early does not change the count; all three blocks are on disk.
  EXPECT_EQ(file->GetBlockCountOnDisk(), 3u);
  file->Close();
}

// --- Flush thread -----------------------------------------------------------

class FlushThreadTest : public ::testing::Test {
protected:
  // Fs wraps Disk, so Disk is declared first: calls are logged and faulted by one and stored by
  // the other.
  FlushThreadTest() : Fs(Disk) { Disk.MakeFolder("/db"); }
  ~FlushThreadTest() override {
    // Withdrawn before it is destroyed, so that no file can queue itself with a thread that is
    // gone.
    TnxFlushThread::SetCurrent(nullptr);
    Thread.reset();
  }
  // The thread uses the test clock, so a queued file waits until a test moves the time.
  void Start() {
    Thread = std::make_unique<TnxFlushThread>(Clock);
    TnxFlushThread::SetCurrent(Thread.get());
  }
  std::unique_ptr<TnxDualWin32File> OpenFile(const std::string& path) {
    auto file = MakeFile<TnxDualWin32File>(path, Fs);
    file->Open(nxamReadWrite, nxsmExclusive, true, false);
    return file;
  }
  size_t Syncs() const { return CountCalls(Fs, TnxFsCall::Sync); }

  TnxPowerLossFileSystem Disk;
  TnxFaultFileSystem Fs;
  // Starts at 1000 ms, the base for the times in the tests below.
  TWaitableClock Clock{1000};
  std::unique_ptr<TnxFlushThread> Thread;
};

TEST_F(FlushThreadTest, ABurstOfHandOversIsFlushedOnce500MsAfterTheLast) {
  Start();
  auto file = OpenFile("/db/t.nx1");
  // Hand-overs happen at 1000, 1040 and so on up to 1360, and each restarts the wait. The loop
  // leaves the clock at 1400.
  for (int i = 0; i < 10; ++i) {
    file->WriteExactAt(1, "x", i);
    file->QueueForFlush();
    Clock.Advance(40);
  }
  // The last hand-over was at 1360.
  Clock.Advance(1859 - Clock.NowMs());
  // At 1859 only 499 ms have passed since the last hand-over; counted from the first one, the
  // flush would have come long ago.
  EXPECT_EQ(Syncs(), 0u);
  // 1860 is 1360 + 500, the moment the flush is due.
  Clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return Syncs() == 1; }));
  Clock.Advance(4000);
  // Nothing was written since the flush, so closing has no reason to sync again.
  file->Close();
  EXPECT_EQ(Syncs(), 1u) << "flushed again without a hand-over";
}

TEST_F(FlushThreadTest, AFileQueuedAndThenClosedIsFlushedByClose) {
  Start();
  auto file = OpenFile("/db/t.nx1");
  file->WriteExactAt(4, "data", 0);
  file->QueueForFlush();
  // The clock has not moved since the hand-over, so the thread is not due and the sync counted
  // next is made by Close.
  file->Close();
  EXPECT_EQ(Syncs(), 1u);
  Disk.Crash();
  EXPECT_EQ(Disk.Contents("/db/t.nx1"), std::optional<std::string>("data"));
  // Long past the due time, and then through the thread's end, the closed file must not be synced
  // a second time: Close took it out of the queue.
  Clock.Advance(10000);
  Thread.reset();
  EXPECT_EQ(Syncs(), 1u);
}

TEST_F(FlushThreadTest, StoppingFlushesWhatIsStillQueued) {
  Start();
  auto a = OpenFile("/db/a.nx1");
  auto b = OpenFile("/db/b.nx1");
  a->WriteExactAt(1, "a", 0);
  b->WriteExactAt(1, "b", 0);
  a->QueueForFlush();
  b->QueueForFlush();
  TnxFlushThread::SetCurrent(nullptr);
  // Destroying the thread flushes both files without waiting for the 500 ms, since the clock
  // stands still. The files have to be open at this point.
  Thread.reset();
  EXPECT_EQ(Syncs(), 2u);
  Disk.Crash();
  EXPECT_EQ(Disk.Contents("/db/a.nx1"), std::optional<std::string>("a"));
  EXPECT_EQ(Disk.Contents("/db/b.nx1"), std::optional<std::string>("b"));
}

TEST_F(FlushThreadTest, AFailedFlushOfTheThreadStaysOnTheFile) {
  Start();
  auto file = OpenFile("/db/t.nx1");
  Fs.AddFault({TnxFsCall::Sync, "t.nx1", 1, false, EIO, -1});
  file->WriteExactAt(1, "x", 0);
  file->QueueForFlush();
  Clock.Advance(500);
  // The failure happens on the thread, where no caller could catch it, so it is kept on the file
  // and met by the next write and by Close.
  EXPECT_TRUE(Eventually([&] { return file->HasFailed(); }));
  EXPECT_EQ(FileCodeOf([&] { file->WriteExactAt(1, "y", 1); }), DBIERR_WRITEERR);
  EXPECT_EQ(FileCodeOf([&] { file->Close(); }), DBIERR_WRITEERR);
}

TEST_F(FlushThreadTest, AStopWaitsTenSecondsForABlockedFlushThenLeavesTheThread) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    // Only syncs are held up; the test's own open and write pass through the same hook and must
    // not block.
    if (call.Call != TnxFsCall::Sync) return;
    // Set before the wait, so that the test knows the thread is inside the sync before it tries to
    // stop it.
    blocked = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  Start();
  auto file = OpenFile("/db/t.nx1");
  file->WriteExactAt(1, "x", 0);
  file->QueueForFlush();
  Clock.Advance(500);
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));

  TnxFlushThread::SetCurrent(nullptr);
  std::atomic<bool> stopped{false};
  // Ownership leaves the fixture because the deletion blocks and has to run on another thread; the
  // fixture's destructor then finds nothing left to delete.
  TnxFlushThread* thread = Thread.release();
  std::thread stopper([&] {
    delete thread;
    stopped = true;
  });
  // The stopper must already be waiting on the clock, or the advance would happen before its ten
  // seconds began.
  Clock.AwaitWaiters(1);
  Clock.Advance(9999);
  EXPECT_FALSE(stopped) << "stopped before 10 s";
  // Completes the ten seconds: the destructor gives up waiting and returns although the sync is
  // still blocked.
  Clock.Advance(1);
  stopper.join();
  // The flush thread outlives its object and still counts as running.
  EXPECT_EQ(TnxFlushThread::RunningThreads(), 1);

  {
    std::lock_guard lock(m);
    // Changed under the mutex, so that the waiting sync cannot miss it between its test of the
    // flag and its sleep.
    release = true;
  }
  cv.notify_all();
  // The hook uses this test's mutex, condition variable and flags, and the thread uses the file,
  // so it has to end before they go out of scope.
  EXPECT_TRUE(Eventually([] { return TnxFlushThread::RunningThreads() == 0; }));
  file->Close();
  Disk.Crash();
  EXPECT_EQ(Disk.Contents("/db/t.nx1"), std::optional<std::string>("x"));
}

}  // namespace
}  // namespace nx
