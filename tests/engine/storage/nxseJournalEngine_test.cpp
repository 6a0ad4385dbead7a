#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <random>

#include "engine/storage/KilledCommits.h"
#include "engine/storage/StorageTestSupport.h"
#include "platform/TempFolder.h"
#include "nxllBdeStrings.h"
#include "nxseJournalEngine.h"

namespace nx {
namespace {

using namespace nxtest;

class TJournaledTransaction : public TnxBaseTransaction {
public:
  TJournaledTransaction(TnxBufferManager& bm, InxFileSystem& fs, const TnxJournalEngineClass& cls,
                        const std::string& folder = "/db", bool durable = true,
                        std::shared_ptr<TnxJournalFilePool> pool = nullptr)
      : TnxBaseTransaction(bm, false, nullptr) {
    auto journal = cls.Create(folder + "/" + std::to_string(TransactionNumber) + ".n$2", fs);
    journal->SetFilePool(std::move(pool));
    Journal = std::move(journal);
    Journal->SetDurable(durable);
  }
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// The record sum that journals of older builds carry under the seal mark
// "NXJS": their records must still be checked as they were written.
uint64_t OneLaneSum(uint64_t h, const uint8_t* p, size_t n) {
  constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kPrime;
    h ^= h >> 29;
  }
  for (; n > 0; ++p, --n) h = (h ^ *p) * kPrime;
  h ^= h >> 32;
  return h * kPrime;
}

const TnxJournalEngineClass& Rollback() { return nxClassOf<Tnx1xRollbackJournalEngine>(); }
const TnxJournalEngineClass& CommitJournal() { return nxClassOf<Tnx1xCommitJournalEngine>(); }

void SetValue(TnxBufferManager& bm, TnxBaseFile& file, TnxBaseTransaction& t, uint32_t n,
              uint32_t value) {
  TnxBlockGuard guard;
  guard.Image = bm.GetBlock(file, &t, guard.Record, true, n);
  Put32(guard.Image + 100, value);
}

uint32_t DiskValue(TStorageFixture& f, const std::string& name, uint32_t n) {
  const std::string block = f.DiskBlock(name, n);
  return block.size() == 4096 ? Get32(reinterpret_cast<const uint8_t*>(block.data()) + 100) : 0xDEAD;
}

class JournalTest : public ::testing::Test, public TStorageFixture {};

TEST_F(JournalTest, ThreeChangedBlocksGiveAHeaderAndThreeRecordsOfOldImages) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  std::string journal;
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (call.Call == TnxFsCall::Unlink && call.Path.find(".n$2") != std::string::npos)
      journal = *Disk.Contents(call.Path);
  };
  TJournaledTransaction t(*Manager, Fs, Rollback());
  for (uint32_t n : {2u, 5u, 6u}) SetValue(*Manager, file, t, n, 9);
  t.Commit();
  ASSERT_EQ(journal.size(), 12u + 3 * (268 + 4096));
  const auto* b = reinterpret_cast<const uint8_t*>(journal.data());
  EXPECT_EQ(journal.substr(0, 4), "NXJH");
  EXPECT_EQ(Get32(b + 4), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(b + 8), 2u);
  const uint8_t* r = b + 12 + (268 + 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r), 4), "NXJR");
  EXPECT_EQ(Get32(r + 4), 5u);
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(r[9], 0xFF);
  EXPECT_EQ(r[12], std::string("/db/t.nx1").size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 13), r[12]), "/db/t.nx1");
  EXPECT_EQ(Get32(r + 268 + 100), 0u) << "the old image";
  EXPECT_EQ(Get32(r + 268 + 20), 5u);
  std::vector<std::string> left;
  Disk.ListFolder("/db", left);
  EXPECT_EQ(left, std::vector<std::string>{"t.nx1"});
}

// A block the commit frees is not written, so its old image would restore
// only what the disk holds: the journal leaves it out, also when it was
// changed before it was freed.
TEST_F(JournalTest, ABlockTheCommitFreesIsLeftOutOfTheJournal) {
  for (const TnxJournalEngineClass* cls : {&Rollback(), &CommitJournal()}) {
    SCOPED_TRACE(std::string(cls->ClassName()));
    const std::string name = cls == &Rollback() ? "r.nx1" : "c.nx1";
    TnxBaseFile& file = MakeTable(name, 8);
    std::string journal;
    Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
      if (call.Call == TnxFsCall::Unlink && call.Path.find(".n$2") != std::string::npos)
        journal = *Disk.Contents(call.Path);
    };
    TJournaledTransaction t(*Manager, Fs, *cls);
    for (uint32_t n : {2u, 5u, 6u}) SetValue(*Manager, file, t, n, 9);
    Manager->DiscardBlockContent(file, 6, &t);
    Manager->DiscardBlockContent(file, 7, &t);
    t.Commit();
    ASSERT_EQ(journal.size(), 12u + 2 * (268 + 4096));
    const auto* b = reinterpret_cast<const uint8_t*>(journal.data());
    EXPECT_EQ(Get32(b + 12 + 4), 2u);
    EXPECT_EQ(Get32(b + 12 + (268 + 4096) + 4), 5u);
    EXPECT_EQ(DiskValue(*this, name, 5), 9u);
    for (uint32_t n : {6u, 7u}) {
      const std::string block = DiskBlock(name, n);
      ASSERT_EQ(block.size(), 4096u);
      EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(block.data()) + 20), n)
          << "a freed block keeps what the disk had";
    }
  }
}

// A finished journal's file serves the next commit: under its own name,
// cut to the new records, incomplete again after it, and deleted when the
// pool is cleared. A journal that wrote nothing gives its spare back.
TEST_F(JournalTest, AKeptJournalFileServesTheNextCommit) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  const auto pool = std::make_shared<TnxJournalFilePool>(Fs);
  std::vector<std::string> retired;
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    const auto read = [&](const std::string& path) { return Disk.Contents(path).value_or(""); };
    if (auto bytes = RetiredJournal(call, read)) retired.push_back(*bytes);
  };
  const auto journals = [&] {
    std::vector<std::string> names;
    Disk.ListFolder("/db", names);
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".n$2"); });
    return names;
  };
  std::string name;
  {
    TJournaledTransaction t(*Manager, Fs, Rollback(), "/db", true, pool);
    name = std::to_string(t.TransactionNumber) + ".n$2";
    for (uint32_t n : {2u, 5u, 6u}) SetValue(*Manager, file, t, n, 9);
    t.Commit();
  }
  ASSERT_EQ(journals(), std::vector<std::string>{name});
  const std::string kept = *Disk.Contents("/db/" + name);
  EXPECT_EQ(kept.size(), 12u + 3 * (268 + 4096));
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(kept.data()) + 4), 0u) << "incomplete again";
  { TJournaledTransaction unused(*Manager, Fs, Rollback(), "/db", true, pool); }
  Fs.ClearLog();
  {
    TJournaledTransaction t(*Manager, Fs, Rollback(), "/db", true, pool);
    SetValue(*Manager, file, t, 2, 10);
    t.Commit();
  }
  for (const TnxFsLogEntry& e : Fs.Log()) {
    EXPECT_FALSE(e.Call == TnxFsCall::Unlink || e.Call == TnxFsCall::Rename) << e.Path;
    EXPECT_FALSE(e.Call == TnxFsCall::Open && e.Path.ends_with(".n$2")) << "made anew";
    EXPECT_NE(e.Call, TnxFsCall::SyncFolder) << "the spare's name is durable already";
  }
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(retired[1].size(), 12u + 268 + 4096) << "the first commit's records cut off";
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(retired[1].data()) + 12 + 4), 2u);
  EXPECT_EQ(journals(), std::vector<std::string>{name});
  EXPECT_EQ(DiskValue(*this, "t.nx1", 2), 10u);
  pool->Clear();
  EXPECT_TRUE(journals().empty());
}

// A commit's journal is built under the buffer manager's padlock and
// written after it: another transaction's block read does not wait for
// the journal's disk writes. The harnesses below check what it writes.
TEST_F(JournalTest, OtherReadsGoOnWhileTheJournalIsWritten) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TnxBaseFile& other = MakeTable("u.nx1", 8);
  // Outside the hook: a read left waiting for the padlock ends after the
  // commit, and its future must not be waited for inside it.
  std::vector<std::future<uint32_t>> reads;
  int readsDuring = 0;
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (call.Call != TnxFsCall::Write || !call.Path.ends_with(".n$2")) return;
    reads.push_back(std::async(std::launch::async, [&] {
      TnxBlockGuard guard;
      guard.Image = Manager->GetBlock(other, nullptr, guard.Record, false, 3);
      return Get32(guard.Image + 4);
    }));
    // Bounded only against a hang: a read that waits for the padlock fails.
    if (reads.back().wait_for(std::chrono::seconds(60)) == std::future_status::ready) ++readsDuring;
  };
  TJournaledTransaction t(*Manager, Fs, Rollback());
  for (uint32_t n : {2u, 5u}) SetValue(*Manager, file, t, n, 9);
  t.Commit();
  Fs.OnMutation = nullptr;
  ASSERT_EQ(reads.size(), 1u) << "the records with the complete header";
  EXPECT_EQ(readsDuring, 1);
  for (auto& read : reads) EXPECT_EQ(read.get(), 3u);
  EXPECT_EQ(DiskValue(*this, "t.nx1", 5), 9u);
}

// The journal's name is made durable beside the sync of its records (the
// two need no order between them), not when it is created: still before
// any table byte, and the commit's folder syncs stay two (that one and the
// one after the journal goes). The sealed records carry the complete
// header in their one write and need one sync.
TEST_F(JournalTest, TheFolderSyncsBesideTheRecordsBeforeAnyTableWrite) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TJournaledTransaction t(*Manager, Fs, Rollback());
  for (uint32_t n : {2u, 5u}) SetValue(*Manager, file, t, n, 9);
  Fs.ClearLog();
  t.Commit();
  const std::vector<TnxFsLogEntry>& log = Fs.Log();
  auto first = [&](auto&& match) {
    for (size_t i = 0; i < log.size(); ++i)
      if (match(log[i])) return int64_t(i);
    return int64_t(-1);
  };
  auto journal = [](const TnxFsLogEntry& e) { return e.Path.find(".n$2") != std::string::npos; };
  const int64_t created = first([&](const TnxFsLogEntry& e) { return e.Call == TnxFsCall::Open && journal(e); });
  const int64_t records = first([&](const TnxFsLogEntry& e) { return e.Call == TnxFsCall::Write && journal(e); });
  const int64_t folder = first([](const TnxFsLogEntry& e) { return e.Call == TnxFsCall::SyncFolder; });
  const int64_t synced = first([&](const TnxFsLogEntry& e) { return e.Call == TnxFsCall::Sync && journal(e); });
  const int64_t table = first([](const TnxFsLogEntry& e) {
    return e.Call == TnxFsCall::Write && e.Path.find("t.nx1") != std::string::npos;
  });
  ASSERT_TRUE(created >= 0 && records >= 0 && folder >= 0 && synced >= 0 && table >= 0);
  EXPECT_LT(created, records);
  EXPECT_LT(records, folder) << "no folder sync at the journal's creation";
  EXPECT_EQ(std::abs(folder - synced), 1) << "the folder's and the records' syncs side by side";
  EXPECT_LT(std::max(folder, synced), table);
  int64_t folderSyncs = 0, syncs = 0, journalWrites = 0;
  for (const TnxFsLogEntry& e : log) {
    folderSyncs += e.Call == TnxFsCall::SyncFolder;
    syncs += e.Call == TnxFsCall::Sync;
    journalWrites += e.Call == TnxFsCall::Write && journal(e);
  }
  EXPECT_EQ(folderSyncs, 2);
  EXPECT_EQ(syncs, 2) << "the journal once, the table once";
  EXPECT_EQ(journalWrites, 1) << "the complete header goes with the records";
}

// Without syncs the order of the calls is all that protects the tables
// from a process that dies: the journal, whole and complete in one write,
// then the tables, then the journal goes.
TEST_F(JournalTest, ANonDurableJournalIsWrittenInOrderWithoutASync) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  TJournaledTransaction t(*Manager, Fs, Rollback(), "/db", false);
  for (uint32_t n : {2u, 5u}) SetValue(*Manager, file, t, n, 9);
  Fs.ClearLog();
  t.Commit();
  const std::vector<TnxFsLogEntry>& log = Fs.Log();
  auto journal = [](const TnxFsLogEntry& e) { return e.Path.find(".n$2") != std::string::npos; };
  auto table = [](const TnxFsLogEntry& e) { return e.Path.find("t.nx1") != std::string::npos; };
  int64_t records = -1, headerAlone = -1, firstTable = -1, lastTable = -1, unlinked = -1;
  for (size_t i = 0; i < log.size(); ++i) {
    const TnxFsLogEntry& e = log[i];
    const auto at = int64_t(i);
    EXPECT_NE(e.Call, TnxFsCall::SyncFolder) << "call " << i;
    EXPECT_FALSE(e.Call == TnxFsCall::Sync && journal(e)) << "call " << i;
    if (e.Call == TnxFsCall::Write && journal(e)) {
      if (e.Offset == 0 && e.Length == 12)
        headerAlone = at;
      else if (records < 0)
        records = at;
    }
    if (e.Call == TnxFsCall::Write && table(e)) {
      if (firstTable < 0) firstTable = at;
      lastTable = at;
    }
    if (e.Call == TnxFsCall::Unlink && journal(e)) unlinked = at;
  }
  ASSERT_TRUE(records >= 0 && firstTable >= 0 && unlinked >= 0);
  EXPECT_EQ(headerAlone, -1) << "the complete header goes with the records";
  EXPECT_LT(records, firstTable);
  EXPECT_LT(lastTable, unlinked);
  std::vector<std::string> left;
  Disk.ListFolder("/db", left);
  EXPECT_EQ(left, std::vector<std::string>{"t.nx1"});
}

// A record whose table name leaves no room for its seal: the journal is
// written unsealed, its complete header after the records' sync.
TEST_F(JournalTest, ANameWithoutRoomForTheSealKeepsTheHeaderWriteAndItsSync) {
  TnxBaseFile& file = MakeTable(std::string(235, 'n') + ".nx1", 8);
  TJournaledTransaction t(*Manager, Fs, Rollback());
  SetValue(*Manager, file, t, 2, 9);
  Fs.ClearLog();
  t.Commit();
  int64_t journalWrites = 0, journalSyncs = 0;
  for (const TnxFsLogEntry& e : Fs.Log())
    if (e.Path.ends_with(".n$2")) {
      journalWrites += e.Call == TnxFsCall::Write;
      journalSyncs += e.Call == TnxFsCall::Sync;
    }
  EXPECT_EQ(journalWrites, 2) << "the records, then the complete header";
  EXPECT_EQ(journalSyncs, 2);
}

// A sealed journal is applied whole; torn by a power cut (a page of it
// lost, cut short, a spare's older record among or after its own) it is
// dropped, since its one sync never returned and no table byte changed.
// Without seals (a journal synced before its header said complete) it is
// trusted as before.
TEST_F(JournalTest, ASealedJournalIsAppliedWholeAndDroppedTorn) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  // The journals as their commits wrote them: read at the first table write.
  auto commit = [&](uint32_t value) {
    TJournaledTransaction t(*Manager, Fs, Rollback());
    const std::string path = "/db/" + std::to_string(t.TransactionNumber) + ".n$2";
    std::string journal;
    Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
      if (journal.empty() && call.Call == TnxFsCall::Write && call.Path.ends_with("t.nx1"))
        journal = *Disk.Contents(path);
    };
    for (uint32_t n : {2u, 5u, 6u}) SetValue(*Manager, file, t, n, value);
    t.Commit();
    Fs.OnMutation = nullptr;
    return journal;
  };
  const std::string first = commit(9), second = commit(10);
  constexpr size_t kRecord = 268 + 4096;
  ASSERT_EQ(first.size(), 12 + 3 * kRecord);
  ASSERT_EQ(Get32(reinterpret_cast<const uint8_t*>(first.data()) + 4), 0xFFFFFFFFu);
  CloseFiles();
  const std::string table = *Disk.Contents("/db/t.nx1");
  auto unsealed = [&] {
    std::string j = first;
    for (size_t r = 0; r < 3; ++r) std::fill_n(j.begin() + 12 + r * kRecord + 244, 24, '\0');
    return j;
  };
  auto flipped = [&](size_t at, const std::string& from) {
    std::string j = from;
    j[at] = static_cast<char>(j[at] ^ 1);
    return j;
  };
  // As an older build sealed it: its mark, and each record's one-lane sum
  // of its header up to the sum and its image.
  auto olderSeal = [&] {
    std::string j = first;
    for (size_t r = 0; r < 3; ++r) {
      auto* record = reinterpret_cast<uint8_t*>(j.data() + 12 + r * kRecord);
      std::memcpy(record + 244, "NXJS", 4);
      const uint64_t sum = OneLaneSum(OneLaneSum(0, record, 260), record + 268, 4096);
      std::memcpy(record + 260, &sum, 8);
    }
    return j;
  };
  struct TCase {
    const char* Name;
    std::string Journal;
    bool Applied;
  } const cases[] = {
      {"whole", first, true},
      {"a byte of an image lost", flipped(12 + kRecord + 268 + 2000, first), false},
      {"a byte of a record header lost", flipped(12 + 2 * kRecord + 5, first), false},
      {"a byte of an image's last word lost", flipped(12 + kRecord + 268 + 4095, first), false},
      {"the last record missing", first.substr(0, 12 + 2 * kRecord), false},
      {"an older journal's record among them",
       first.substr(0, 12 + kRecord) + second.substr(12 + kRecord), false},
      {"an older journal's record after them", first + second.substr(12 + 2 * kRecord), false},
      {"unsealed", unsealed(), true},
      {"sealed by an older build", olderSeal(), true},
      {"sealed by an older build, a byte of an image lost",
       flipped(12 + kRecord + 268 + 2000, olderSeal()), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& [path, bytes] : {std::pair{std::string("/db/t.nx1"), table},
                                      std::pair{std::string("/db/40.n$2"), c.Journal}}) {
      const int fd = Disk.Open(path, O_CREAT | O_RDWR, 0644);
      Disk.FTruncate(fd, 0);
      Disk.PWrite(fd, bytes.data(), bytes.size(), 0);
      Disk.FDataSync(fd);
      Disk.Close(fd);
    }
    Rollback().RecoverJournals("alias", "/db", Disk);
    for (uint32_t n : {2u, 5u, 6u}) EXPECT_EQ(DiskValue(*this, "t.nx1", n), c.Applied ? 0u : 10u) << n;
    EXPECT_FALSE(Disk.Contents("/db/40.n$2").has_value());
  }
}

TEST_F(JournalTest, ACommitThatOnlyAppendsWritesTheHeaderAlone) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  std::string journal;
  Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
    if (call.Call == TnxFsCall::Unlink) journal = *Disk.Contents(call.Path);
  };
  TJournaledTransaction t(*Manager, Fs, Rollback());
  {
    TnxBlockGuard guard;
    guard.Image = Manager->NewBlock(file, &t, guard.Record, 8);
    Put32(guard.Image + 4, 8);
  }
  t.Commit();
  EXPECT_EQ(journal.size(), 12u) << "new blocks have no old image; block 0 is stamped after";
}

TEST_F(JournalTest, ManyRecordsAreGatheredIntoFewWritesAndAllComeBackAfterACrash) {
  // More than the 1 MB a write gathers, so the records span several.
  constexpr uint32_t kBlocks = 300;
  TnxBaseFile& file = MakeTable("t.nx1", kBlocks + 1);
  TJournaledTransaction t(*Manager, Fs, Rollback());
  for (uint32_t n = 1; n <= kBlocks; ++n) SetValue(*Manager, file, t, n, n + 1000);
  Fs.ClearLog();
  // The table is written and synced, but the journal cannot be deleted.
  Fs.AddFault({TnxFsCall::Unlink, ".n$2", 1, true, EIO, -1});
  EXPECT_THROW(t.Commit(), EnxBaseException);
  EXPECT_EQ(DiskValue(*this, "t.nx1", kBlocks), kBlocks + 1000);
  int64_t journalWrites = 0;
  for (const TnxFsLogEntry& e : Fs.Log())
    if (e.Call == TnxFsCall::Write && e.Path.find(".n$2") != std::string::npos) ++journalWrites;
  // Two gathered writes of records, then the complete header.
  EXPECT_EQ(journalWrites, 3);
  Fs.ClearFaults();
  CloseFiles();
  Disk.Crash();
  Rollback().RecoverJournals("alias", "/db", Disk);
  for (uint32_t n = 1; n <= kBlocks; ++n) ASSERT_EQ(DiskValue(*this, "t.nx1", n), 0u) << n;
  std::vector<std::string> left;
  Disk.ListFolder("/db", left);
  EXPECT_EQ(left, std::vector<std::string>{"t.nx1"});
}

// Each record's image is the block as its table file stores it (before the
// commit for an old image, after it for a new one), whether the journal
// writes it from the cache or from its own enciphered copy: two tables,
// one enciphered, changed in turn, a new block among them, over more than
// one gathered write.
TEST_F(JournalTest, EveryRecordHoldsTheStoredImageOfItsBlock) {
  constexpr uint32_t kBlocks = 150;
  struct TCase {
    const TnxJournalEngineClass* Class;
    bool Old, New;
  } cases[] = {{&Rollback(), true, false},
               {&CommitJournal(), false, true},
               {&nxClassOf<Tnx1xJournalEngine>(), true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Class->ClassName());
    const std::string a = std::string(c.Class->ClassName()) + "a.nx1",
                      b = std::string(c.Class->ClassName()) + "b.nx1";
    TnxBaseFile& plain = MakeTable(a, kBlocks + 1);
    TnxBaseFile& ciphered = MakeTable(b, kBlocks + 1);
    ciphered.EncryptionEngine =
        std::make_unique<TTestCipher>("x", nullptr, std::span<uint8_t>(), true, 0);
    auto changeAll = [&](uint32_t base, bool addBlock) {
      TJournaledTransaction t(*Manager, Fs, *c.Class);
      for (uint32_t n = 1; n <= kBlocks; ++n) {
        SetValue(*Manager, plain, t, n, base + n);
        SetValue(*Manager, ciphered, t, n, base + 500 + n);
        if (addBlock && n == kBlocks / 2) {
          TnxBlockGuard guard;
          guard.Image = Manager->NewBlock(plain, &t, guard.Record, kBlocks + 1);
          Put32(guard.Image + 4, kBlocks + 1);
        }
      }
      t.Commit();
    };
    changeAll(1000, false);
    auto stored = [&] {
      std::map<std::pair<std::string, uint32_t>, std::string> blocks;
      for (const std::string& name : {a, b})
        for (uint32_t n = 1; n <= kBlocks + 1; ++n) blocks[{"/db/" + name, n}] = DiskBlock(name, n);
      return blocks;
    };
    const auto before = stored();
    std::string journal;
    Fs.OnMutation = [&](int64_t, const TnxFsLogEntry& call) {
      if (call.Call == TnxFsCall::Unlink && call.Path.find(".n$2") != std::string::npos)
        journal = *Disk.Contents(call.Path);
    };
    changeAll(3000, true);
    Fs.OnMutation = nullptr;
    const auto after = stored();
    size_t pos = 12, olds = 0, news = 0;
    while (pos + 268 + 4096 <= journal.size()) {
      const auto* r = reinterpret_cast<const uint8_t*>(journal.data() + pos);
      ASSERT_EQ(journal.substr(pos, 4), "NXJR") << pos;
      const std::string name(reinterpret_cast<const char*>(r + 13), r[12]);
      const bool old = r[9] == 0xFF;
      (old ? olds : news) += 1;
      const auto& images = old ? before : after;
      const auto it = images.find({name, Get32(r + 4)});
      ASSERT_NE(it, images.end()) << name << " " << Get32(r + 4);
      EXPECT_EQ(journal.substr(pos + 268, 4096), it->second) << name << " " << Get32(r + 4);
      pos += 268 + 4096;
    }
    EXPECT_EQ(pos, journal.size());
    EXPECT_EQ(olds, c.Old ? 2 * kBlocks : 0) << "the new block has no old image";
    EXPECT_EQ(news, c.New ? 2 * kBlocks + 1 : 0);
    EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(after.at({"/db/" + a, kBlocks}).data()) + 100),
              3000 + kBlocks);
  }
}

// --- Recovery -------------------------------------------------------------

class RecoveryTest : public ::testing::Test, public TStorageFixture {
protected:
  // A journal file written by hand: header, then (name, block, kind, image
  // value) records of 4 KB blocks.
  struct Rec {
    std::string name;
    uint32_t block;
    uint8_t kind;
    uint32_t value;
  };
  void WriteJournal(const std::string& file, uint32_t complete, uint32_t mode, const std::vector<Rec>& records) {
    std::string data(12, '\0');
    std::memcpy(data.data(), "NXJH", 4);
    std::memcpy(data.data() + 4, &complete, 4);
    std::memcpy(data.data() + 8, &mode, 4);
    for (const Rec& r : records) {
      std::string rec(268 + 4096, '\0');
      std::memcpy(rec.data(), "NXJR", 4);
      std::memcpy(rec.data() + 4, &r.block, 4);
      rec[9] = static_cast<char>(r.kind);
      rec[12] = static_cast<char>(r.name.size());
      std::memcpy(rec.data() + 13, r.name.data(), r.name.size());
      std::memcpy(rec.data() + 268 + 4, &r.block, 4);
      std::memcpy(rec.data() + 268 + 100, &r.value, 4);
      data += rec;
    }
    const int fd = Disk.Open("/db/" + file, O_CREAT | O_RDWR, 0644);
    Disk.PWrite(fd, data.data(), data.size(), 0);
    Disk.FDataSync(fd);
    Disk.Close(fd);
    Disk.SyncFolder("/db");
  }
  bool Exists(const std::string& name) { return Disk.Contents("/db/" + name).has_value(); }
  TnxErrorCode Recover() {
    try {
      Rollback().RecoverJournals("alias", "/db", Disk);
      return 0;
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    }
  }
};

TEST_F(RecoveryTest, JournalsAreAppliedDroppedOrKeptAsTheyDeserve) {
  struct Case {
    const char* name;
    uint32_t complete, mode;
    std::vector<Rec> records;
    TnxErrorCode code;
    uint32_t block3;     // value at block 3 of t.nx1 afterwards
    bool journalStays;
  } const cases[] = {
      {"incomplete", 0, 2, {{"/db/t.nx1", 3, 0xFF, 7}}, 0, 0, false},
      {"rollback", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 7}}, 0, 7, false},
      {"commit", 0xFFFFFFFF, 1, {{"/db/t.nx1", 3, 0, 8}}, 0, 8, false},
      {"both, rolled back by the rollback class", 0xFFFFFFFF, 0,
       {{"/db/t.nx1", 3, 0xFF, 5}, {"/db/t.nx1", 3, 0, 6}}, 0, 5, false},
      {"windows path", 0xFFFFFFFF, 2, {{"C:\\db\\T.NX1", 3, 0xFF, 4}}, 0, 4, false},
      {"parent folder means a name in the folder", 0xFFFFFFFF, 2,
       {{"../x", 3, 0xFF, 4}, {"/db/t.nx1", 3, 0xFF, 9}}, DBIERR_FILEINUSE, 0, true},
      {"damaged kind", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 4}, {"/db/t.nx1", 4, 0x01, 4}},
       DBIERR_CANNOTOPENFILE, 0, true},
      {"name of dots", 0xFFFFFFFF, 2, {{"..", 3, 0xFF, 4}}, DBIERR_CANNOTOPENFILE, 0, true},
      {"missing table", 0xFFFFFFFF, 2, {{"/db/gone.nx1", 3, 0xFF, 4}}, DBIERR_FILEINUSE, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTable("t.nx1", 8, 1);
    WriteJournal("10.n$2", c.complete, c.mode, c.records);
    EXPECT_EQ(Recover(), c.code);
    EXPECT_EQ(DiskValue(*this, "t.nx1", 3), c.block3);
    EXPECT_EQ(Exists("10.n$2"), c.journalStays);
    if (Exists("10.n$2")) Disk.Unlink("/db/10.n$2");
  }
}

TEST_F(RecoveryTest, AForeignFileStaysAndAShortJournalIsRefused) {
  WriteTable("t.nx1", 8, 1);
  const int fd = Disk.Open("/db/notes.N$2", O_CREAT | O_RDWR, 0644);
  Disk.PWrite(fd, "hello, world", 12, 0);
  Disk.Close(fd);
  WriteJournal("11.n$2", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 7}});
  // A journal whose header never reached the disk: nothing was applied.
  Disk.Close(Disk.Open("/db/13.n$2", O_CREAT | O_RDWR, 0644));
  EXPECT_EQ(Recover(), 0);
  EXPECT_TRUE(Exists("notes.N$2"));
  EXPECT_FALSE(Exists("13.n$2"));
  EXPECT_EQ(DiskValue(*this, "t.nx1", 3), 7u);

  WriteJournal("12.n$2", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 6}});
  std::string cut = *Disk.Contents("/db/12.n$2");
  const int j = Disk.Open("/db/12.n$2", O_RDWR, 0);
  Disk.FTruncate(j, cut.size() - 10);
  Disk.Close(j);
  EXPECT_EQ(Recover(), DBIERR_READERR);
  EXPECT_EQ(DiskValue(*this, "t.nx1", 3), 7u) << "a damaged journal wrote something";
  EXPECT_TRUE(Exists("12.n$2"));
}

TEST_F(RecoveryTest, OldImagesGoBackNewestJournalFirst) {
  WriteTable("t.nx1", 8, 1);
  // Journal 20 (the earlier commit) saw 1; journal 21 saw 2 on top.
  WriteJournal("20.n$2", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 1}});
  WriteJournal("21.n$2", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 2}});
  EXPECT_EQ(Recover(), 0);
  EXPECT_EQ(DiskValue(*this, "t.nx1", 3), 1u);
}

// One journal by name: refused and kept while a table of it is open, the
// folder's other journals untouched; applied and deleted once it closed.
TEST_F(RecoveryTest, OneJournalWaitsForItsTablesToClose) {
  WriteTable("t.nx1", 8, 1);
  WriteJournal("30.n$2", 0xFFFFFFFF, 2, {{"/db/t.nx1", 3, 0xFF, 7}});
  WriteJournal("31.n$2", 0xFFFFFFFF, 2, {{"/db/t.nx1", 4, 0xFF, 8}});
  auto recoverOne = [&] {
    try {
      Rollback().RecoverJournal("/db/30.n$2", Disk);
      return TnxErrorCode(0);
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    }
  };
  TnxBaseFile& open = OpenTable("t.nx1");
  EXPECT_EQ(recoverOne(), DBIERR_FILEINUSE);
  EXPECT_TRUE(Exists("30.n$2"));
  Manager->ReleaseFile(open);
  open.Close();
  EXPECT_EQ(recoverOne(), 0);
  EXPECT_FALSE(Exists("30.n$2"));
  EXPECT_EQ(DiskValue(*this, "t.nx1", 3), 7u);
  EXPECT_EQ(DiskValue(*this, "t.nx1", 4), 0u);
  EXPECT_TRUE(Exists("31.n$2"));
}

TEST_F(RecoveryTest, AMissingFolderIsRefused) {
  try {
    Rollback().RecoverJournals("alias", "/nowhere", Disk);
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_DIRNOTFOUND);
  }
}

// --- Crash harness ----------------------------------------------------------

// Journaled commits over two tables: commit i sets blocks 2 and 3 of both
// to i and frees block 3 + i of a. Answers how many commits returned.
// With pooled, the commits share their journal files as a folder's do.
int RunWorkload(TStorageFixture& f, const TnxJournalEngineClass& cls, int commits, bool durable,
                bool pooled) {
  int done = 0;
  const auto pool = pooled ? std::make_shared<TnxJournalFilePool>(f.Fs) : nullptr;
  try {
    TnxBaseFile& a = f.OpenTable("a.nx1");
    TnxBaseFile& b = f.OpenTable("b.nx1");
    for (int i = 1; i <= commits; ++i) {
      TJournaledTransaction t(*f.Manager, f.Fs, cls, "/db", durable, pool);
      for (TnxBaseFile* file : {&a, &b})
        for (uint32_t n : {2u, 3u}) SetValue(*f.Manager, *file, t, n, uint32_t(i));
      // A block changed and freed: the commit neither writes nor journals it.
      SetValue(*f.Manager, a, t, 3 + uint32_t(i), uint32_t(i));
      f.Manager->DiscardBlockContent(a, 3 + uint32_t(i), &t);
      t.Commit();
      ++done;
    }
  } catch (const EnxBaseException&) {
    // The process died here.
  }
  return done;
}

struct THarnessResult {
  int points = 0;
  std::vector<std::string> failures;
};

enum class TEnd {
  PowerCut,         // durable journals; only what was synced survives
  PowerCutPartly,   // durable journals; a random part of the rest survives too
  ProcessDies,      // journals without syncs; every write made survives
};

// Ends the run at every mutating call (or, with ioError, fails that call
// once and ends it after the workload gave up), then recovers and checks
// that every commit that returned is whole, the one in flight whole or
// absent, and both tables alike.
THarnessResult RunHarness(const TnxJournalEngineClass& cls, TEnd end, uint64_t seed,
                          bool ioError = false, bool pooled = false) {
  const bool durable = end != TEnd::ProcessDies;
  constexpr int kCommits = 3;
  int64_t total;
  {
    TStorageFixture f;
    f.WriteTable("a.nx1", 8, 1);
    f.WriteTable("b.nx1", 8, 2);
    const int64_t before = f.Fs.MutationCount();
    RunWorkload(f, cls, kCommits, durable, pooled);
    total = f.Fs.MutationCount() - before;
  }
  THarnessResult result;
  for (int64_t k = 1; k <= total; ++k) {
    auto f = std::make_unique<TStorageFixture>();
    f->WriteTable("a.nx1", 8, 1);
    f->WriteTable("b.nx1", 8, 2);
    if (ioError)
      f->Fs.FailMutation(k);
    else
      f->Fs.DieAtMutation(k);
    const int committed = RunWorkload(*f, cls, kCommits, durable, pooled);
    // Tear down the engine (its calls fail: the process is gone), then the
    // power goes, or the system keeps what the process wrote.
    std::unique_ptr<TStorageFixture> dead = std::move(f);
    dead->CloseFiles();
    if (end != TEnd::ProcessDies)
      dead->Disk.Crash(end == TEnd::PowerCutPartly ? std::optional<uint64_t>(seed + k)
                                                   : std::nullopt);
    std::string why;
    try {
      cls.RecoverJournals("alias", "/db", dead->Disk);
    } catch (const EnxBaseException& e) {
      why = "recovery failed: " + e.RawMessage();
    }
    uint32_t seen = 0xFFFFFFFF;
    for (const char* table : {"a.nx1", "b.nx1"})
      for (uint32_t n : {2u, 3u}) {
        const std::string block = dead->DiskBlock(table, n);
        const auto* p = reinterpret_cast<const uint8_t*>(block.data());
        if (block.size() != 4096 || Get32(p + 4) != n) {
          why += std::string(" torn ") + table + " " + std::to_string(n);
          continue;
        }
        const uint32_t v = Get32(p + 100);
        if (seen == 0xFFFFFFFF) seen = v;
        if (v != seen) why += " tables differ";
      }
    if (seen != uint32_t(committed) && seen != uint32_t(committed + 1))
      why += " sees " + std::to_string(seen) + " after " + std::to_string(committed) + " commits";
    std::vector<std::string> left;
    dead->Disk.ListFolder("/db", left);
    // A journal whose header was lost is no journal any more: it stays,
    // ignored, like any foreign file; one of ours must not stay.
    for (const std::string& name : left)
      if (name.find(".n$2") != std::string::npos &&
          dead->Disk.Contents("/db/" + name)->substr(0, 4) == "NXJH")
        why += " journal left: " + name;
    if (!why.empty()) result.failures.push_back("crash at " + std::to_string(k) + ":" + why);
    ++result.points;
  }
  return result;
}

// Each harness runs with a journal file per commit and with the commits
// reusing their journal files.
const char* PoolName(bool pooled) { return pooled ? " (reused files)" : ""; }

TEST(CrashHarness, EveryCommitThatReturnedSurvivesACrashAtAnyCall) {
  for (const bool pooled : {false, true})
    for (const TnxJournalEngineClass* cls : {&Rollback(), &CommitJournal()}) {
      const THarnessResult r = RunHarness(*cls, TEnd::PowerCut, 0, false, pooled);
      EXPECT_GT(r.points, 20) << "the harness enumerated too few calls";
      for (const std::string& f : r.failures)
        ADD_FAILURE() << cls->ClassName() << PoolName(pooled) << ": " << f;
    }
}

TEST(CrashHarness, AProcessThatDiesAtAnyCallOfACommitWithoutSyncsLeavesWholeCommits) {
  for (const bool pooled : {false, true})
    for (const TnxJournalEngineClass* cls : {&Rollback(), &CommitJournal()}) {
      const THarnessResult r = RunHarness(*cls, TEnd::ProcessDies, 0, false, pooled);
      EXPECT_GT(r.points, 20) << "the harness enumerated too few calls";
      for (const std::string& f : r.failures)
        ADD_FAILURE() << cls->ClassName() << PoolName(pooled) << ": " << f;
    }
}

TEST(CrashHarness, AnIoErrorAtAnyCallLosesNoCommitThatReturned) {
  for (const bool pooled : {false, true})
    for (const TnxJournalEngineClass* cls : {&Rollback(), &CommitJournal()})
      for (const TEnd end : {TEnd::PowerCut, TEnd::ProcessDies}) {
        const THarnessResult r = RunHarness(*cls, end, 0, true, pooled);
        for (const std::string& f : r.failures)
          ADD_FAILURE() << cls->ClassName() << PoolName(pooled) << ": " << f;
      }
}

TEST(CrashHarness, AlsoWhenARandomPartOfTheUnsyncedWritesSurvives) {
  const uint64_t seed = std::getenv("NX_SEED") ? std::strtoull(std::getenv("NX_SEED"), nullptr, 10)
                                               : std::random_device{}();
  const int rounds = std::getenv("NX_LONG") ? 20 : 2;
  // Both classes: a sealed journal torn short would redo half a commit.
  for (int round = 0; round < rounds; ++round)
    for (const bool pooled : {false, true})
      for (const TnxJournalEngineClass* cls : {&Rollback(), &CommitJournal()}) {
        const THarnessResult r =
            RunHarness(*cls, TEnd::PowerCutPartly, seed + uint64_t(round) * 1000, false, pooled);
        for (const std::string& f : r.failures)
          ADD_FAILURE() << "seed " << seed << " " << cls->ClassName() << PoolName(pooled) << ": "
                        << f;
      }
}

// --- A real process killed in the middle -------------------------------------

// The child: journaled commits in a loop on real files until killed.
TEST(JournalChild, CommitsUntilKilled) {
  const char* spec = std::getenv("NX_TEST_JOURNAL_CHILD");
  if (!spec) GTEST_SKIP() << "run by the killed-process test only";
  nxtest::RunCommitsUntilKilled(spec, Rollback());
}

TEST(KilledProcess, RecoveryLeavesEveryCommitThatReturnedWhole) {
  nxtest::TTempFolder folder;
  for (int64_t stopAt : {3, 9, 16, 24, 31, 45}) {
    SCOPED_TRACE("killed at call " + std::to_string(stopAt));
    const int committed = nxtest::KillCommitsAt("JournalChild.CommitsUntilKilled",
                                                "NX_TEST_JOURNAL_CHILD", folder.Path, stopAt);
    ASSERT_GE(committed, 0);
    Rollback().RecoverJournals("alias", folder.Path);
    nxtest::ExpectWholeCommits(folder.Path, committed);
    // The child's sharing locks died with it.
    TnxDualWin32File again;
    again.FileName = folder / "a.nx1";
    again.Open(nxamReadWrite, nxsmExclusive, false, false);
    again.Close();
  }
}

}  // namespace
}  // namespace nx
