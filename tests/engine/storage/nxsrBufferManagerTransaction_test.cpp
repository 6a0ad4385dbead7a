#include <gtest/gtest.h>

#include "engine/storage/StorageTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxseTempStorageChunked.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

namespace nx {
namespace {

using namespace nxtest;

using TTestTransaction = TServerLikeTransaction;

// Records what a commit journals.
class TRecordingJournal : public TnxBaseJournalEngine {
public:
  explicit TRecordingJournal(std::vector<std::string>& log) : Log(log) {}
  ~TRecordingJournal() override { Log.push_back(Kept ? "kept" : "deleted"); }
  void BeginJournal(TnxBaseTransaction&) override { Log.push_back("begin"); }
  void JournalBlock(TnxReadOnlyBlock& block) override {
    Log.push_back("block " + std::to_string(block.BlockNumber));
  }
  void EndJournal() override { Log.push_back("end"); }
  void Keep() override { Kept = true; }

  std::vector<std::string>& Log;
  bool Kept = false;
};

class TransactionTest : public ::testing::Test, public TStorageFixture {
protected:
  // Writes value at offset 100 of block n in the transaction.
  void Change(TnxBaseFile& file, TnxBaseTransaction& t, uint32_t n, uint32_t value) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, &t, guard.Record, true, n);
    Put32(guard.Image + 100, value);
  }
  uint32_t Read(TnxBaseFile& file, TnxBaseTransaction* t, uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, t, guard.Record, false, n);
    return Get32(guard.Image + 100);
  }
  // Commits 600 new blocks (8 to 607) in one transaction: the writes,
  // write-backs and syncs that follow, in blocks.
  std::vector<std::string> CommitSixHundredBlocks(TnxBaseFile& file) {
    TTestTransaction t(*Manager, false, nullptr);
    for (uint32_t n = 8; n < 608; ++n) {
      TnxBlockGuard guard;
      guard.Image = Manager->NewBlock(file, &t, guard.Record, n);
      Put32(guard.Image + 4, n);
      Put32(guard.Image + 100, n);
    }
    Fs.ClearLog();
    t.Commit();
    return FileCalls();
  }
  std::vector<std::string> FileCalls() {
    std::vector<std::string> calls;
    for (const TnxFsLogEntry& e : Fs.Log()) {
      const std::string range =
          std::to_string(e.Offset / 4096) + "+" + std::to_string(e.Length / 4096);
      if (e.Call == TnxFsCall::Write) calls.push_back("write " + range);
      if (e.Call == TnxFsCall::WriteBack) calls.push_back("writeback " + range);
      if (e.Call == TnxFsCall::Sync) calls.push_back("sync");
    }
    return calls;
  }
  // Adds block 20, which the file must grow for, and commits on a full
  // volume: the prepare fails.
  void FailGrowingCommit(TnxBaseFile& file, TTestTransaction& t) {
    {
      TnxBlockGuard guard;
      guard.Image = Manager->NewBlock(file, &t, guard.Record, 20);
      Put32(guard.Image + 4, 20);
    }
    Disk.SetSpaceLeft(0);
    EXPECT_THROW(t.Commit(), EnxBaseException);
    Disk.SetSpaceLeft(-1);
  }
};

TEST_F(TransactionTest, OthersSeeTheCommittedImageUntilTheCommit) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TTestTransaction writer(*Manager, false, nullptr);
  Change(file, writer, 5, 42);
  EXPECT_EQ(Read(file, &writer, 5), 42u);
  EXPECT_EQ(Read(file, nullptr, 5), 0u);
  writer.Commit();
  EXPECT_EQ(Read(file, nullptr, 5), 42u);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(DiskBlock("t.nx1", 5).data()) + 100), 42u);
  // Every touched file records the commit at offset 8 of its header and of
  // the changed block.
  EXPECT_EQ(Get64(reinterpret_cast<const uint8_t*>(DiskBlock("t.nx1", 0).data()) + 8),
            writer.TransactionNumber);
  EXPECT_EQ(Get64(reinterpret_cast<const uint8_t*>(DiskBlock("t.nx1", 5).data()) + 8),
            writer.TransactionNumber);
}

TEST_F(TransactionTest, LevelsFoldOnCommitAndRollBackOnTheirOwn) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TTestTransaction t(*Manager, false, nullptr);
  Change(file, t, 3, 1);
  t.StartLevel();
  Change(file, t, 3, 2);
  EXPECT_EQ(t.CurrentLevel->VersionCount, 1);
  EXPECT_EQ(Read(file, &t, 3), 2u);
  t.Rollback();  // level 2 only
  EXPECT_EQ(Read(file, &t, 3), 1u);

  t.StartLevel();
  Change(file, t, 3, 3);
  Change(file, t, 4, 4);
  t.Commit();  // folds into level 1
  EXPECT_FALSE(t.IsNested());
  EXPECT_EQ(t.CurrentLevel->VersionCount, 2) << "one version per block left";
  EXPECT_EQ(Read(file, &t, 3), 3u);
  EXPECT_EQ(Read(file, nullptr, 4), 0u);
  t.Commit();
  EXPECT_EQ(Read(file, nullptr, 3), 3u);
  EXPECT_EQ(Read(file, nullptr, 4), 4u);
  TStringList names, values;
  Manager->GetStatisticNames(names);
  Manager->GetStatisticValues(values);
  EXPECT_EQ(values[names.IndexOf("Transaction Commit")], "1");
  EXPECT_EQ(values[names.IndexOf("Transaction Commit Nested")], "1");
  EXPECT_EQ(values[names.IndexOf("Transaction Rollback Nested")], "1");
}

TEST_F(TransactionTest, FrozenNestingCountsInsteadOfStartingLevels) {
  TTestTransaction t(*Manager, false, nullptr);
  t.FreezeNesting();
  TnxBaseTransactionLevel& level = t.StartLevel();
  EXPECT_EQ(&level, t.CurrentLevel);
  EXPECT_EQ(level.ExtraNesting, 1);
  EXPECT_TRUE(t.IsNested());
  t.EndLevel();
  EXPECT_EQ(level.ExtraNesting, 0);
  EXPECT_EQ(&level, t.CurrentLevel);
  EXPECT_FALSE(t.IsNested());
}

TEST_F(TransactionTest, CommitErrorsFollowTheLevelFlags) {
  TTestTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(t.GetCommitError(), 0);
  t.StartLevel();
  t.CurrentLevel->MarkDeadlocked();
  EXPECT_EQ(t.GetCommitError(), DBIERR_DEADLOCK);
  t.MarkCorrupt();
  t.Rollback();
  EXPECT_EQ(t.GetCommitError(), 0) << "the outer level was not marked";
  t.MarkFailed();
  EXPECT_EQ(t.GetCommitError(), nxeTransactionCorrupt);
}

TEST_F(TransactionTest, RolledBackNewBlocksLeaveTheCacheButNotTheDisk) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TTestTransaction t(*Manager, false, nullptr);
  {
    TnxBlockGuard guard;
    guard.Image = Manager->NewBlock(file, &t, guard.Record, 8);
    EXPECT_EQ(Get32(guard.Image + 100), 0u);
    Put32(guard.Image + 4, 8);
  }
  Change(file, t, 2, 7);
  t.Rollback();
  EXPECT_FALSE(Manager->IsCached(file, 8));
  EXPECT_EQ(Read(file, nullptr, 2), 0u);
  EXPECT_EQ(Disk.Contents("/db/t.nx1")->size(), 8u * 4096);
  EXPECT_TRUE(file.OwningTransaction == nullptr);
}

TEST_F(TransactionTest, BlocksAreWrittenInBlockOrderAfterGrowingTheFileOnce) {
  TnxBaseFile& file = MakeTable("t.nx1", 10);
  file.GrowSize = 8;
  Fs.ClearLog();
  TTestTransaction t(*Manager, false, nullptr);
  for (uint32_t n : {7u, 3u}) Change(file, t, n, n);
  {
    TnxBlockGuard guard;
    guard.Image = Manager->NewBlock(file, &t, guard.Record, 10);
    Put32(guard.Image + 4, 10);
  }
  t.Commit();
  std::vector<std::string> calls;
  for (const TnxFsLogEntry& e : Fs.Log()) {
    if (e.Call == TnxFsCall::Write) calls.push_back("write " + std::to_string(e.Offset / 4096));
    if (e.Call == TnxFsCall::Allocate) calls.push_back("grow " + std::to_string((e.Offset + e.Length) / 4096));
    if (e.Call == TnxFsCall::Sync) calls.push_back("sync");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"grow 16", "write 10", "write 3", "write 7", "write 0", "sync"}));
}

// New blocks follow the file's end: a block past it with a gap before it
// (a damaged block count) fails the commit before the file grows or any
// block is written.
TEST_F(TransactionTest, ANewBlockPastAGapFailsTheCommitWithoutGrowing) {
  TnxBaseFile& file = MakeTable("t.nx1", 10);
  Fs.ClearLog();
  TTestTransaction t(*Manager, false, nullptr);
  Change(file, t, 3, 3);
  for (const uint32_t n : {10u, 12u}) {
    TnxBlockGuard guard;
    guard.Image = Manager->NewBlock(file, &t, guard.Record, n);
    Put32(guard.Image + 4, n);
  }
  try {
    t.Commit();
    ADD_FAILURE() << "the commit went through";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_CANNOTOPENFILE);
  }
  for (const TnxFsLogEntry& e : Fs.Log())
    EXPECT_TRUE(e.Call != TnxFsCall::Write && e.Call != TnxFsCall::Allocate &&
                e.Call != TnxFsCall::Truncate)
        << nxFsCallName(e.Call);
}

TEST_F(TransactionTest, ARunOfConsecutiveBlocksIsOneWrite) {
  TnxBaseFile& file = MakeTable("t.nx1", 10);
  Fs.ClearLog();
  TTestTransaction t(*Manager, false, nullptr);
  for (uint32_t n : {5u, 4u, 6u}) Change(file, t, n, n);
  t.Commit();
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (const TnxFsLogEntry& e : Fs.Log())
    if (e.Call == TnxFsCall::Write) writes.push_back({e.Offset / 4096, e.Length / 4096});
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 3}, {0, 1}}));
}

// A block handed out again (NewBlock on a block with content): the image
// starts cleared but for the stamp, nothing is read or copied, and the
// image it replaces comes back on rollback.
TEST_F(TransactionTest, ABlockHandedOutAgainStartsClearedAndRollsBackToWhatItHeld) {
  enum class Held { Committed, LowerLevel, SameLevel };
  for (const Held held : {Held::Committed, Held::LowerLevel, Held::SameLevel}) {
    SCOPED_TRACE(static_cast<int>(held));
    TnxBaseFile& file = MakeTable("t" + std::to_string(static_cast<int>(held)) + ".nx1", 8);
    {
      TTestTransaction setup(*Manager, false, nullptr);
      Change(file, setup, 5, 42);
      setup.Commit();
    }
    TTestTransaction t(*Manager, false, nullptr);
    if (held != Held::Committed) Change(file, t, 5, 7);
    if (held == Held::LowerLevel) t.StartLevel();
    Fs.ClearLog();
    {
      TnxBlockGuard guard;
      guard.Image = Manager->NewBlock(file, &t, guard.Record, 5);
      EXPECT_EQ(Get64(guard.Image + 8), t.TransactionNumber);
      EXPECT_EQ(Get32(guard.Image + 4), 0u);
      EXPECT_EQ(Get32(guard.Image + 100), 0u);
      Put32(guard.Image + 4, 5);
      Put32(guard.Image + 100, 9);
    }
    for (const TnxFsLogEntry& e : Fs.Log()) EXPECT_NE(e.Call, TnxFsCall::Read);
    EXPECT_EQ(Read(file, &t, 5), 9u);
    EXPECT_EQ(Read(file, nullptr, 5), 42u);
    if (held == Held::LowerLevel) {
      t.Rollback();  // the inner level only
      EXPECT_EQ(Read(file, &t, 5), 7u);
    }
    t.Rollback();
    EXPECT_EQ(Read(file, nullptr, 5), 42u);
  }
}

TEST_F(TransactionTest, ALargeCommitIsWrittenInRunsThatTheDeviceStartsOnEarly) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  // 600 new blocks: runs of at most 1 MB (256 blocks).
  EXPECT_EQ(CommitSixHundredBlocks(file),
            (std::vector<std::string>{"write 8+256", "writeback 8+256", "write 264+256",
                                      "writeback 264+256", "write 520+88", "write 0+1", "sync"}));
  for (uint32_t n : {8u, 263u, 264u, 607u}) EXPECT_EQ(Read(file, nullptr, n), n);
}

TEST_F(TransactionTest, ALargeCommitLeftToTheFlushThreadStartsNoWriteBack) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  {
    TnxFlushThread thread(Clock);
    TnxFlushThread* const previous = TnxFlushThread::SetCurrent(&thread);
    // The same runs; the device is started by the flush thread's sync.
    EXPECT_EQ(CommitSixHundredBlocks(file),
              (std::vector<std::string>{"write 8+256", "write 264+256", "write 520+88",
                                        "write 0+1"}));
    TnxFlushThread::SetCurrent(previous);
    // Stopping flushes what is queued.
  }
  EXPECT_EQ(FileCalls(), (std::vector<std::string>{"write 8+256", "write 264+256",
                                                    "write 520+88", "write 0+1", "sync"}));
  for (uint32_t n : {8u, 263u, 264u, 607u}) EXPECT_EQ(Read(file, nullptr, n), n);
}

TEST_F(TransactionTest, AnInMemoryFileCommitsWithoutIo) {
  TnxDualWin32File file(Fs);
  OpenInMemory(file);
  Fs.ClearLog();
  TTestTransaction t(*Manager, false, nullptr);
  Change(file, t, 1, 11);
  t.Commit();
  EXPECT_EQ(Read(file, nullptr, 1), 11u);
  EXPECT_TRUE(Fs.Log().empty());
  Manager->ReleaseFile(file);
  file.Close();
}

// A change without undo images gives a block's committed image to its
// version instead of a copy: committed, the file reads as changed and the
// next transaction keeps its copies again; rolled back at the top level,
// the file is lost and every fetch fails. Where it does not apply (a
// nested level, a file with snapshots or on disk, a block a reader holds)
// the copy is made and a rollback brings that image back.
TEST_F(TransactionTest, AChangeWithoutUndoImagesCommitsOrLosesTheFile) {
  enum TKind { kMemory, kMemorySnapshots, kDisk };
  struct TCase {
    const char* Name;
    TKind Kind;
    bool Nested;  // asked in a nested level, rolled back before the top
    bool Held;    // a reader holds block 1's committed image meanwhile
    bool Lost;    // after the rollback
  };
  const TCase cases[] = {
      {"in memory", kMemory, false, false, true},
      {"a reader holding a block", kMemory, false, true, true},
      {"a nested level", kMemory, true, false, false},
      {"in memory with snapshots", kMemorySnapshots, false, false, false},
      {"on disk", kDisk, false, false, false},
  };
  int tables = 0;
  for (const TCase& c : cases) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (commit ? ", committed" : ", rolled back"));
      TnxDualWin32File memory(Fs);
      if (c.Kind != kDisk) {
        OpenInMemory(memory);
        if (c.Kind == kMemorySnapshots) memory.OpenFlags |= nxofInMemorySnapshots;
      }
      TnxBaseFile& file =
          c.Kind == kDisk ? MakeTable("t" + std::to_string(++tables) + ".nx1", 8) : memory;
      {
        TTestTransaction t(*Manager, false, nullptr);
        Change(file, t, 1, 11);
        Change(file, t, 2, 12);
        t.Commit();
      }
      TnxBlockGuard reader;
      if (c.Held) reader.Image = Manager->GetBlock(file, nullptr, reader.Record, false, 1);
      {
        TTestTransaction t(*Manager, false, nullptr);
        if (c.Nested) t.StartLevel();
        Manager->ChangeWithoutUndo(file, t);
        Change(file, t, 1, 21);
        Change(file, t, 2, 22);
        EXPECT_EQ(Read(file, &t, 1), 21u);
        EXPECT_EQ(Read(file, &t, 2), 22u);
        if (c.Held) {
          EXPECT_EQ(Get32(reader.Image + 100), 11u);
        }
        if (c.Kind == kMemory && !c.Nested) {
          // Block 2's committed image moved: another reader is refused,
          // never served zeros.
          TnxBlockGuard other;
          try {
            other.Image = Manager->GetBlock(file, nullptr, other.Record, false, 2);
            ADD_FAILURE() << "a moved image was served";
          } catch (const EnxBaseException& e) {
            EXPECT_EQ(e.ErrorCode(), DBIERR_FILECORRUPT);
          }
        }
        if (commit) {
          if (c.Nested) t.Commit();
          t.Commit();
        } else {
          if (c.Nested) {
            t.Rollback();
            EXPECT_EQ(Read(file, &t, 1), 11u);
          }
          t.Rollback();
        }
      }
      reader.Release();
      EXPECT_EQ(file.CommitFailed(), !commit && c.Lost);
      if (commit) {
        EXPECT_EQ(Read(file, nullptr, 1), 21u);
        EXPECT_EQ(Read(file, nullptr, 2), 22u);
        // The next transaction copies again.
        TTestTransaction t(*Manager, false, nullptr);
        Change(file, t, 2, 32);
        t.Rollback();
        EXPECT_EQ(Read(file, nullptr, 2), 22u);
      } else if (c.Lost) {
        for (const bool forWrite : {false, true}) {
          TTestTransaction t(*Manager, false, nullptr);
          TnxBlockGuard guard;
          try {
            guard.Image = Manager->GetBlock(file, &t, guard.Record, forWrite, 1);
            ADD_FAILURE() << "a lost file served block 1";
          } catch (const EnxBaseException& e) {
            EXPECT_EQ(e.ErrorCode(), DBIERR_FILECORRUPT);
          }
        }
      } else {
        EXPECT_EQ(Read(file, nullptr, 1), 11u);
        EXPECT_EQ(Read(file, nullptr, 2), 12u);
      }
      if (c.Kind != kDisk) {
        Manager->ReleaseFile(memory);
        memory.Close();
      }
    }
  }
}

// A fail-safe commit of in-memory files only (temporary tables) has nothing
// on disk to protect: no journal is begun, no file call made. One table
// file among them brings the journal back.
TEST_F(TransactionTest, AJournalIsBegunOnlyWhenTheCommitWritesToDisk) {
  TnxDualWin32File memory(Fs);
  OpenInMemory(memory);
  TnxBaseFile& table = MakeTable("t.nx1", 8);
  for (const bool withTable : {false, true}) {
    SCOPED_TRACE(withTable ? "with a table" : "in memory only");
    std::vector<std::string> log;
    Fs.ClearLog();
    const int64_t before = Fs.MutationCount();
    {
      TTestTransaction t(*Manager, false, nullptr);
      t.Journal = std::make_unique<TRecordingJournal>(log);
      Change(memory, t, 1, 11);
      if (withTable) Change(table, t, 2, 12);
      t.Commit();
    }
    EXPECT_EQ(Read(memory, nullptr, 1), 11u);
    if (withTable) {
      EXPECT_EQ(log, (std::vector<std::string>{"begin", "block 2", "end", "deleted"}));
      EXPECT_EQ(Read(table, nullptr, 2), 12u);
    } else {
      EXPECT_EQ(log, std::vector<std::string>{"deleted"});
      EXPECT_TRUE(Fs.Log().empty());
      EXPECT_EQ(Fs.MutationCount(), before);
    }
  }
  Manager->ReleaseFile(memory);
  memory.Close();
}

TEST_F(TransactionTest, AJournalIsWrittenBeforeTheTableAndDeletedAfter) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  std::vector<std::string> log;
  TTestTransaction t(*Manager, false, nullptr);
  t.Journal = std::make_unique<TRecordingJournal>(log);
  Change(file, t, 2, 1);
  Change(file, t, 6, 1);
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (call.Call == TnxFsCall::Write) log.push_back("table write");
  };
  t.Commit();
  Fs.OnMutation = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"begin", "block 2", "block 6", "end", "table write",
                                           "table write", "table write", "deleted"}));
}

struct CommitFault {
  const char* name;
  std::vector<TnxFsFault> faults;
};

class CommitFaults : public TransactionTest, public ::testing::WithParamInterface<CommitFault> {};

TEST_P(CommitFaults, TheCallerGetsTheErrorTheJournalStaysAndTheFileRefusesTheNextCommit) {
  const CommitFault& c = GetParam();
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  std::vector<std::string> log;
  TTestTransaction t(*Manager, false, nullptr);
  t.Journal = std::make_unique<TRecordingJournal>(log);
  Change(file, t, 2, 1);
  for (const TnxFsFault& f : c.faults) Fs.AddFault(f);
  EXPECT_THROW(t.Commit(), EnxBaseException) << c.name;
  EXPECT_EQ(log.back(), "kept");
  Fs.ClearFaults();
  TTestTransaction next(*Manager, false, nullptr);
  try {
    Change(file, next, 3, 1);
    next.Commit();
    FAIL() << "a failed file took another commit";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_WRITEERR);
  }
  next.Rollback();
}

// The files the commit wrote before the failing one, the failing one and
// those it never reached all stop serving blocks, to every kind of reader
// and writer, cache hit or not; a file outside the commit reads on. A new
// open reads what the disk holds.
TEST_P(CommitFaults, EveryFileOfTheFailedCommitRefusesEveryReaderUntilOpenedAgain) {
  const CommitFault& c = GetParam();
  TnxBaseFile& before = MakeTable("s.nx1", 8);
  TnxBaseFile& failing = MakeTable("t.nx1", 8);
  TnxBaseFile& after = MakeTable("u.nx1", 8);
  TnxBaseFile& outside = MakeTable("v.nx1", 8);
  TTestTransaction snapshot(*Manager, true, nullptr);
  EXPECT_EQ(Read(failing, &snapshot, 2), 0u);
  TTestTransaction reader(*Manager, false, nullptr);
  std::vector<std::string> log;
  TTestTransaction t(*Manager, false, nullptr);
  t.Journal = std::make_unique<TRecordingJournal>(log);
  Change(before, t, 2, 7);
  Change(failing, t, 2, 7);
  Change(after, t, 2, 7);
  for (const TnxFsFault& f : c.faults) Fs.AddFault(f);
  EXPECT_THROW(t.Commit(), EnxBaseException);
  Fs.ClearFaults();
  auto codeOf = [](auto&& call) {
    try {
      call();
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    }
    return TnxErrorCode(0);
  };
  for (TnxBaseFile* file : {&before, &failing, &after}) {
    SCOPED_TRACE(file->FileName);
    EXPECT_EQ(codeOf([&] { Read(*file, nullptr, 2); }), DBIERR_WRITEERR);
    EXPECT_EQ(codeOf([&] { Read(*file, &reader, 2); }), DBIERR_WRITEERR);
    EXPECT_EQ(codeOf([&] { Read(*file, &snapshot, 2); }), DBIERR_WRITEERR);
    EXPECT_EQ(codeOf([&] { Read(*file, nullptr, 5); }), DBIERR_WRITEERR);  // not cached
    EXPECT_EQ(codeOf([&] { Change(*file, reader, 2, 8); }), DBIERR_WRITEERR);
    EXPECT_EQ(codeOf([&] {
                TnxReleaseRecord release;
                Manager->NewBlock(*file, &reader, release, 9);
              }),
              DBIERR_WRITEERR);
    EXPECT_EQ(codeOf([&] { file->ScanBlocks([](uint32_t, const uint8_t*) { return uint8_t(0); }); }),
              DBIERR_WRITEERR);
    // Nothing of it waits to be written: its blocks may leave the cache.
    EXPECT_TRUE(file->WriteList.empty());
  }
  EXPECT_EQ(Read(outside, &reader, 2), 0u);
  reader.Rollback();
  // Closing raises the failure once; the next open reads the disk.
  Manager->ReleaseFile(failing);
  EXPECT_EQ(codeOf([&] { failing.Close(); }), DBIERR_WRITEERR);
  failing.Open(nxamReadWrite, nxsmExclusive, false, false);
  EXPECT_EQ(Read(failing, nullptr, 2),
            Get32(reinterpret_cast<const uint8_t*>(DiskBlock("t.nx1", 2).data()) + 100));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommitFaults,
                         ::testing::Values(
                             CommitFault{"WriteError", {{TnxFsCall::Write, "t.nx1", 1, true, EIO, -1}}},
                             CommitFault{"ShortWriteThenError",
                                         {{TnxFsCall::Write, "t.nx1", 1, false, 0, 100},
                                          {TnxFsCall::Write, "t.nx1", 2, true, EIO, -1}}},
                             CommitFault{"SyncError", {{TnxFsCall::Sync, "t.nx1", 1, true, EIO, -1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransactionTest, AFailingPrepareDropsTheQueuedBlocksAndReadsShowTheDisk) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TTestTransaction t(*Manager, false, nullptr);
  Change(file, t, 2, 9);
  FailGrowingCommit(file, t);
  EXPECT_FALSE(Manager->IsCached(file, 2));
  EXPECT_EQ(Read(file, nullptr, 2), 0u);
}

// A block kept pinned between reads is used again only while nothing that
// could change its image happened in its file.
TEST_F(TransactionTest, AKeptBlockIsCurrentUntilItsFileChanges) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TnxBaseFile& other = MakeTable("o.nx1", 8);
  TnxBlockAccess access(file, 0, "t");
  struct TCase {
    const char* Name;
    std::function<void(TTestTransaction& mine)> Between;
    bool Current;
  };
  const TCase cases[] = {
      {"nothing", [](TTestTransaction&) {}, true},
      {"a read of another block", [&](TTestTransaction&) { Read(file, nullptr, 3); }, true},
      {"a commit to another file", [&](TTestTransaction&) {
         TTestTransaction t(*Manager, false, nullptr);
         Change(other, t, 5, 1);
         t.Commit();
       }, true},
      {"another transaction's change, rolled back", [&](TTestTransaction&) {
         TTestTransaction t(*Manager, false, nullptr);
         Change(file, t, 6, 1);
         t.Rollback();
       }, false},
      {"a commit of the block", [&](TTestTransaction&) {
         TTestTransaction t(*Manager, false, nullptr);
         Change(file, t, 5, 7);
         t.Commit();
       }, false},
      {"a change in the reader's own transaction", [&](TTestTransaction& mine) {
         Change(file, mine, 5, 8);
       }, false},
  };
  for (const TCase& c : cases) {
    TTestTransaction mine(*Manager, false, nullptr);
    TnxKeptBlock kept;
    const uint8_t* image = kept.Keep(access, &mine, 5, 0);
    ASSERT_NE(image, nullptr) << c.Name;
    EXPECT_EQ(kept.Current(file, &mine, 5), image) << c.Name;
    EXPECT_EQ(kept.Current(file, &mine, 4), nullptr) << c.Name;
    EXPECT_EQ(kept.Current(other, &mine, 5), nullptr) << c.Name;
    EXPECT_EQ(kept.Current(file, nullptr, 5), nullptr) << c.Name;
    c.Between(mine);
    EXPECT_EQ(kept.Current(file, &mine, 5) != nullptr, c.Current) << c.Name;
    // Whatever happened, keeping it again answers what a fetch answers.
    const uint32_t seen = Get32(kept.Keep(access, &mine, 5, 0) + 100);
    kept.Release();
    EXPECT_EQ(seen, Read(file, &mine, 5)) << c.Name;
    mine.Rollback();
  }
  TTestTransaction snapshot(*Manager, true, nullptr);
  TnxKeptBlock kept;
  kept.Keep(access, &snapshot, 5, 0);
  EXPECT_EQ(kept.Current(file, &snapshot, 5), nullptr) << "a snapshot keeps nothing";
}

// A kept pin goes when the transaction it was kept for ends (or when the
// session's statement does), though its keeper (a cursor of a session gone
// idle) lives on: held, it would keep every image that other sessions'
// commits retire from the block.
TEST_F(TransactionTest, AKeptBlockIsUnpinnedWhenItsTransactionEnds) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TnxBlockAccess access(file, 0, "t");
  const auto pins = [&] {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 5);
    return guard.Record.Block->PinCount.load() - 1;
  };
  TnxKeptBlock kept;
  const TnxReadOnlyBlock* block = nullptr;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    {
      TTestTransaction reader(*Manager, false, nullptr);
      ASSERT_NE(kept.Keep(access, &reader, 5, 0), nullptr);
      block = kept.Guard.Record.Block;
      EXPECT_EQ(pins(), 1u);
      commit ? reader.Commit() : reader.Rollback();
    }
    EXPECT_EQ(kept.Guard.Image, nullptr);
    for (uint32_t i = 0; i < 20; ++i) {
      TTestTransaction writer(*Manager, false, nullptr);
      Change(file, writer, 5, i);
      writer.Commit();
    }
    EXPECT_TRUE(block->Retired.empty());
    EXPECT_EQ(pins(), 0u);
  }
  // Kept blocks that go before their transaction leave its list.
  TTestTransaction reader(*Manager, false, nullptr);
  {
    TnxKeptBlock first, second;
    first.Keep(access, &reader, 5, 0);
    second.Keep(access, &reader, 4, 0);
    kept.Keep(access, &reader, 5, 0);
    EXPECT_EQ(pins(), 2u);
  }
  EXPECT_EQ(pins(), 1u);
  // Let go while the transaction goes on (between its statements), kept
  // again by the next read.
  reader.ReleaseKeptBlocks();
  EXPECT_EQ(pins(), 0u);
  EXPECT_EQ(kept.Current(file, &reader, 5), nullptr);
  EXPECT_NE(kept.Keep(access, &reader, 5, 0), nullptr);
  EXPECT_EQ(pins(), 1u);
  reader.Commit();

  // Outside a transaction a pin is let go with the lone-read scope it was
  // kept in (an inner scope's with the inner), and kept across calls only
  // where no scope lasts.
  TnxKeptBlock outer;
  {
    TnxLoneReadScope scope;
    ASSERT_NE(kept.Keep(access, nullptr, 5, 0), nullptr);
    {
      TnxLoneReadScope inner;
      ASSERT_NE(outer.Keep(access, nullptr, 4, 0), nullptr);
      EXPECT_EQ(kept.Current(file, nullptr, 5), kept.Guard.Image) << "kept across the scopes";
    }
    EXPECT_EQ(outer.Guard.Image, nullptr);
    EXPECT_EQ(pins(), 1u);
  }
  EXPECT_EQ(pins(), 0u);
  EXPECT_EQ(kept.Current(file, nullptr, 5), nullptr);
  ASSERT_NE(kept.Keep(access, nullptr, 5, 0), nullptr);
  EXPECT_EQ(pins(), 1u);
}

// A block changed again at the same level goes straight to the version
// its first change made; whatever could move that version in between (a
// level started, folded or rolled back, the content discarded) sends the
// next change down the full path into the right version. Readers outside
// see none of it, and no pin outlives the transaction's levels.
TEST_F(TransactionTest, ABlockChangedAgainLandsInTheVersionOfTheCurrentLevel) {
  TnxBaseFile& file = MakeTable("t.nx1", 40);
  const auto pins = [&](uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
    return guard.Record.Block->PinCount.load() - 1;
  };
  struct TCase {
    const char* Name;
    std::function<void(TTestTransaction& t)> Run;
    uint32_t Seen;       // by the transaction at the end of Run
    uint32_t Committed;  // after its top level commits
  };
  const TCase cases[] = {
      {"twice at one level", [&](TTestTransaction& t) {
         Change(file, t, 5, 1);
         Change(file, t, 5, 2);
       }, 2, 2},
      {"a level started and rolled back", [&](TTestTransaction& t) {
         Change(file, t, 5, 1);
         Change(file, t, 5, 1);
         t.StartLevel();
         Change(file, t, 5, 2);
         EXPECT_EQ(Read(file, &t, 5), 2u);
         t.Rollback();
       }, 1, 1},
      {"a level folded, then changed again", [&](TTestTransaction& t) {
         Change(file, t, 5, 1);
         t.StartLevel();
         Change(file, t, 5, 2);
         Change(file, t, 5, 3);
         t.Commit();
         Change(file, t, 5, 4);
         t.StartLevel();
         Change(file, t, 5, 5);
         t.Rollback();
       }, 4, 4},
      {"the content discarded", [&](TTestTransaction& t) {
         Change(file, t, 5, 1);
         Manager->DiscardBlockContent(file, 5, &t);
         EXPECT_EQ(Read(file, &t, 5), 0u);
         // Written again whole, as a block handed out again is.
         TnxBlockGuard guard;
         guard.Image = Manager->GetBlock(file, &t, guard.Record, true, 5);
         EXPECT_EQ(Get32(guard.Image + 20), 0u);
         Put32(guard.Image + 4, 5);
         Put32(guard.Image + 100, 6);
       }, 6, 6},
      {"more blocks than the transaction keeps", [&](TTestTransaction& t) {
         for (uint32_t round = 0; round < 3; ++round)
           for (uint32_t n = 1; n < 40; ++n) Change(file, t, n, 100 * round + n);
         for (uint32_t n = 1; n < 40; ++n) EXPECT_EQ(Read(file, &t, n), 200 + n);
         Change(file, t, 5, 7);
       }, 7, 7},
  };
  for (const bool commit : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (commit ? ", committed" : ", rolled back"));
      const uint32_t before = Read(file, nullptr, 5);
      TTestTransaction t(*Manager, false, nullptr);
      c.Run(t);
      EXPECT_EQ(Read(file, &t, 5), c.Seen);
      EXPECT_EQ(Read(file, nullptr, 5), before);
      if (commit)
        t.Commit();
      else
        t.Rollback();
      EXPECT_EQ(Read(file, nullptr, 5), commit ? c.Committed : before);
      for (uint32_t n = 1; n < 40; ++n) EXPECT_EQ(pins(n), 0u) << "block " << n;
    }
  }
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(DiskBlock("t.nx1", 5).data()) + 100), 7u);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(DiskBlock("t.nx1", 9).data()) + 100), 209u);
}

// A file released inside a transaction takes the blocks it keeps changing
// with it: nothing stays pinned.
TEST_F(TransactionTest, AFileReleasedInsideATransactionLeavesNoPinBehind) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TTestTransaction t(*Manager, false, nullptr);
  Change(file, t, 5, 1);
  Change(file, t, 5, 2);
  Manager->ReleaseFile(file);
  EXPECT_FALSE(Manager->IsCached(file, 5));
  EXPECT_EQ(t.WriteHitCount, 0u);
}

// A failed commit drops its queued blocks from the cache; one a reader
// still holds pinned keeps its image for that reader until it lets go.
TEST_F(TransactionTest, AFailingPrepareLeavesAPinnedImageToItsReader) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  {
    TTestTransaction t(*Manager, false, nullptr);
    Change(file, t, 2, 5);
    t.Commit();
  }
  TnxBlockGuard reader;
  reader.Image = Manager->GetBlock(file, nullptr, reader.Record, false, 2);
  TTestTransaction t(*Manager, false, nullptr);
  Change(file, t, 2, 9);
  FailGrowingCommit(file, t);
  EXPECT_EQ(Get32(reader.Image + 100), 5u);
  EXPECT_EQ(Read(file, nullptr, 2), 5u) << "the next fetch reads the disk";
  reader.Release();
  EXPECT_EQ(Read(file, nullptr, 2), 5u);
}

TEST_F(TransactionTest, ASnapshotKeepsReadingTheImageItFirstSaw) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TTestTransaction snapshot(*Manager, true, nullptr);
  EXPECT_EQ(Read(file, &snapshot, 5), 0u);
  TTestTransaction writer(*Manager, false, nullptr);
  Change(file, writer, 5, 42);
  writer.Commit();
  EXPECT_EQ(Read(file, &snapshot, 5), 0u) << "the snapshot saw the commit";
  EXPECT_EQ(Read(file, nullptr, 5), 42u);
  TTestTransaction later(*Manager, true, nullptr);
  EXPECT_EQ(Read(file, &later, 5), 42u);
  EXPECT_NE(snapshot.SnapshotNumber, later.SnapshotNumber);
}

// The header block, read again and again as each record count is, shows
// every reader the image it may see, before and after another
// transaction's commit, and its transaction number is counted.
TEST_F(TransactionTest, TheHeaderBlockIsTheImageEachReaderMaySeeAcrossACommit) {
  WriteTable("t.nx1", 8, 0);
  // Last written by a transaction numbered past any this manager made.
  uint8_t number[8] = {};
  number[0] = 0x09;
  number[1] = 0x03;  // 777
  const int fd = Disk.Open("/db/t.nx1", O_RDWR, 0);
  Disk.PWrite(fd, number, 8, 8);
  Disk.Close(fd);
  TnxBaseFile& file = OpenTable("t.nx1");
  EXPECT_GE(Manager->GetLastLSN(), 777u);
  const auto header = [&](TnxBaseTransaction* t) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetFileHeaderBlock(file, t, guard.Record, false, nullptr);
    return Get32(guard.Image + 100);
  };
  TTestTransaction before(*Manager, true, nullptr);
  EXPECT_EQ(header(&before), 0u);
  TTestTransaction writer(*Manager, false, nullptr);
  {
    TnxBlockGuard guard;
    guard.Image = Manager->GetFileHeaderBlock(file, &writer, guard.Record, true, nullptr);
    Put32(guard.Image + 100, 42);
  }
  struct TCase {
    const char* Reader;
    TnxBaseTransaction* Transaction;
    uint32_t Seen;
  };
  const TCase open[] = {{"the writer", &writer, 42}, {"no transaction", nullptr, 0},
                        {"the earlier snapshot", &before, 0}};
  // Twice each: the second read takes what the first one left cached.
  for (int round = 0; round < 2; ++round)
    for (const TCase& c : open) EXPECT_EQ(header(c.Transaction), c.Seen) << c.Reader;
  writer.Commit();
  EXPECT_GT(writer.TransactionNumber, 777u);
  EXPECT_GE(Manager->GetLastLSN(), writer.TransactionNumber);
  TTestTransaction reader(*Manager, false, nullptr);
  const TCase done[] = {{"no transaction", nullptr, 42},
                        {"the earlier snapshot", &before, 0},
                        {"a later transaction", &reader, 42}};
  for (int round = 0; round < 2; ++round)
    for (const TCase& c : done) EXPECT_EQ(header(c.Transaction), c.Seen) << c.Reader;
}

TEST_F(TransactionTest, ASnapshotThatReadOneFileSeesTheOtherAsOfBeforeACommitOfBoth) {
  TnxBaseFile& a = MakeTable("a.nx1", 8);
  TnxBaseFile& b = MakeTable("b.nx1", 8);
  TTestTransaction snapshot(*Manager, true, nullptr);
  EXPECT_EQ(Read(a, &snapshot, 3), 0u);
  TTestTransaction writer(*Manager, false, nullptr);
  Change(a, writer, 3, 7);
  Change(b, writer, 3, 7);
  writer.Commit();
  EXPECT_EQ(Read(b, &snapshot, 3), 0u) << "file B as of after the commit";
  EXPECT_EQ(Read(a, &snapshot, 3), 0u);
}

TEST_F(TransactionTest, ASnapshotSeesOnlyTheBlocksThatExistedWhenItFirstReadTheFile) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TnxBlockAccess access(file, 0, "t");
  TTestTransaction snapshot(*Manager, true, nullptr);
  Read(file, &snapshot, 1);
  TTestTransaction writer(*Manager, false, nullptr);
  {
    TnxBlockGuard header;
    header.Image = Manager->GetBlock(file, &writer, header.Record, true, 0);
    Put32(header.Image + 32, 9);
    TnxBlockGuard block;
    block.Image = Manager->NewBlock(file, &writer, block.Record, 8);
    Put32(block.Image + 4, 8);
  }
  writer.Commit();
  EXPECT_EQ(file.UsedBlockCount, 9u);
  EXPECT_TRUE(access.IsValidBlockNumber(8, nullptr));
  EXPECT_FALSE(access.IsValidBlockNumber(8, &snapshot));
  EXPECT_TRUE(access.IsValidBlockNumber(7, &snapshot));
}

TEST_F(TransactionTest, AReaderHoldingTheOldImageKeepsItThroughACommit) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TnxBlockGuard reader;
  reader.Image = Manager->GetBlock(file, nullptr, reader.Record, false, 5);
  TTestTransaction writer(*Manager, false, nullptr);
  Change(file, writer, 5, 42);
  writer.Commit();
  EXPECT_EQ(Get32(reader.Image + 100), 0u);
  EXPECT_EQ(Get32(reader.Image + 20), 5u);
  reader.Release();
  EXPECT_EQ(Read(file, nullptr, 5), 42u);
}

TEST_F(TransactionTest, SnapshotReadersOnOtherThreadsAlwaysSeeBothFilesAlike) {
  TnxBaseFile& a = MakeTable("a.nx1", 8);
  TnxBaseFile& b = MakeTable("b.nx1", 8);
  const int commits = std::getenv("NX_LONG") ? 2000 : 150;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        TTestTransaction snapshot(*Manager, true, nullptr);
        const uint32_t first = Read(a, &snapshot, 4);
        std::this_thread::yield();
        if (Read(b, &snapshot, 4) != first) ++mismatches;
        ++reads;
      }
    });
  }
  for (int i = 1; i <= commits; ++i) {
    TTestTransaction writer(*Manager, false, nullptr);
    Change(a, writer, 4, uint32_t(i));
    Change(b, writer, 4, uint32_t(i));
    writer.Commit();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(Read(a, nullptr, 4), uint32_t(commits));
}

TEST_F(TransactionTest, UnderCachePressureVersionsAndInMemoryBlocksGoOutAndComeBackIntact) {
  nxInstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  Manager->SetTempStorageSize(64 << 20);
  Manager->SetMaxRAM(1);  // 256 units for 600 images
  TnxDualWin32File file(Fs);
  file.FileName = "/db/mem.nx1";
  file.OpenFlags = nxofInMemory;
  file.BufferManager = Manager.get();
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  {
    TTestTransaction t(*Manager, false, nullptr);
    for (uint32_t n = 1; n <= 600; ++n) {
      Change(file, t, n, n * 3);
      Clock.Advance(1001);
    }
    EXPECT_GT(Manager->GetTempStorage().GetInUse(), 0u) << "nothing went out";
    for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(Read(file, &t, n), n * 3) << n;
    t.Commit();
  }
  for (uint32_t n = 1; n <= 600; ++n) {
    ASSERT_EQ(Read(file, nullptr, n), n * 3) << n;
    Clock.Advance(1001);
  }
  Manager->ReleaseFile(file);
  EXPECT_EQ(Manager->GetTempStorage().GetInUse(), 0u);
  file.Close();
  nxUninstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
}

class TXorEngine : public TnxBaseEncryptionEngine {
  NX_ENCRYPTION_ENGINE_CLASS(TXorEngine, "TXorEngine")
  using TnxBaseEncryptionEngine::TnxBaseEncryptionEngine;
  void EncryptBlock(const uint8_t* source, uint8_t* dest, uint32_t, uint32_t size) override {
    for (uint32_t i = 0; i < size; ++i) dest[i] = source[i] ^ 0x5A;
  }
  void DecryptBlock(uint8_t* buffer, uint32_t size, uint32_t) override {
    for (uint32_t i = 0; i < size; ++i) buffer[i] ^= 0x5A;
  }
};

TEST_F(TransactionTest, ImagesOfAnEncryptedTableNeverGoToTemporaryStorage) {
  nxInstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  Manager->SetTempStorageSize(64 << 20);
  Manager->SetMaxRAM(1);
  TnxDualWin32File file(Fs);
  file.FileName = "/db/mem.nx1";
  file.OpenFlags = nxofInMemory;
  file.BufferManager = Manager.get();
  file.EncryptionEngine = std::make_unique<TXorEngine>("x", nullptr, std::span<uint8_t>(), true, 0);
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  {
    TTestTransaction t(*Manager, false, nullptr);
    for (uint32_t n = 1; n <= 400; ++n) {
      Change(file, t, n, n);
      Clock.Advance(1001);
    }
    t.Commit();
  }
  Manager->TrimCache(true);
  EXPECT_EQ(Manager->GetTempStorage().GetInUse(), 0u) << "decrypted images went to a file";
  EXPECT_GT(Manager->UsedUnits(2, 0), Manager->TargetUnits(2, 0) + Manager->TargetUnits(2, 1));
  Manager->ReleaseFile(file);
  file.Close();
  nxUninstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
}

// Readers fetch without the padlock while a writer commits and the cache
// trims all the time: every image a reader gets is whole (its two copies of
// the commit number agree, its block number is right), stays as it was
// while pinned, and never goes back to an older commit.
TEST_F(TransactionTest, ReadersWithoutThePadlockSeeWholeStableImagesWhileAWriterCommits) {
  Manager->SetMaxRAM(1);  // 256 units for 300 blocks: every fetch may trim
  constexpr uint32_t kBlocks = 300;
  TnxBaseFile& file = MakeTable("t.nx1", kBlocks);
  const uint64_t seed = std::getenv("NX_SEED") ? std::strtoull(std::getenv("NX_SEED"), nullptr, 10)
                                               : std::random_device{}();
  const bool longRun = std::getenv("NX_LONG") != nullptr;
  const int commits = longRun ? 4000 : 300;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(seed * 31 + uint64_t(r));
      std::vector<uint32_t> seen(kBlocks, 0);
      while (writing.load()) {
        const uint32_t n = 1 + uint32_t(random() % (kBlocks - 1));
        TnxBlockGuard guard;
        guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
        const uint32_t value = Get32(guard.Image + 100);
        if (Get32(guard.Image + 20) != n || Get32(guard.Image + 104) != value || value < seen[n])
          ++failures;
        seen[n] = value;
        // A second block fetched meanwhile (and maybe a trim) leaves the
        // pinned image alone.
        TnxBlockGuard other;
        other.Image = Manager->GetBlock(file, nullptr, other.Record, false, 1 + (n % (kBlocks - 1)));
        if (Get32(guard.Image + 100) != value || Get32(guard.Image + 104) != value) ++failures;
        if (random() % 64 == 0) Clock.Advance(1001);
      }
    });
  }
  std::mt19937_64 random(seed);
  std::vector<uint32_t> model(kBlocks, 0);
  for (int c = 1; c <= commits; ++c) {
    TTestTransaction writer(*Manager, false, nullptr);
    for (int i = 0; i < 8; ++i) {
      const uint32_t n = 1 + uint32_t(random() % (kBlocks - 1));
      TnxBlockGuard guard;
      guard.Image = Manager->GetBlock(file, &writer, guard.Record, true, n);
      Put32(guard.Image + 100, uint32_t(c));
      Put32(guard.Image + 104, uint32_t(c));
      model[n] = uint32_t(c);
    }
    writer.Commit();
    if (c % 16 == 0) Clock.Advance(1001);
  }
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << "seed " << seed;
  for (uint32_t n = 1; n < kBlocks; ++n) ASSERT_EQ(Read(file, nullptr, n), model[n]) << "block " << n;
}

}  // namespace
}  // namespace nx
