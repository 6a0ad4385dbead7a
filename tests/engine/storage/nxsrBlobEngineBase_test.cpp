/*
 * Tests BLOBs through the engine interface: those whose bytes lie in a file beside the table,
 * those that link to another table, and large ones written while the process dies. Both suites
 * with parameters run once for each of two engine names and expect the same results from both. The
 * file tests put the harness's file system and a file class into process-wide hooks and take them
 * out again afterwards. The crash test first counts the mutating calls of one complete write, then
 * repeats the write on a fresh harness for each crash point, recovers the journals, reopens the
 * table and reads the BLOB back. The last test checks how engine names are looked up.
 */
#include "nxsrBlobEngineBase.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "engine/storage/BlobTestSupport.h"
#include "nxseJournalEngine.h"
#include "nxsrFileImplWin32.h"

namespace {

using namespace nx;
using nxtest::CodeOf;
using nxtest::TServerLikeTransaction;

// File BLOBs of both engines read files beside the table through the file
// layer, on the test's file system.
class FileBlobs : public ::testing::TestWithParam<const char*>, public nxtest::TBlobHarness {
protected:
  void SetUp() override {
    // Both hooks are process-wide, so the previous values are kept for TearDown.
    FPrevious = nxSetFileSystem(&Fs);
    FPreviousClass = TnxBaseFile::DefaultFileClass.exchange(
        [] { return std::unique_ptr<TnxBaseFile>(new TnxBaseWin32File()); });
    CreateBlobTable("T", GetParam());
    Content = nxtest::RandomBytes(Random, 200000);
    WriteFile("/db/ext.bin", Content);
  }
  void TearDown() override {
    // Must happen here: Fs is part of the fixture and goes away after TearDown, which would leave
    // the process with a dangling file system pointer.
    TnxBaseFile::DefaultFileClass.store(FPreviousClass);
    nxSetFileSystem(FPrevious);
  }
  void WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = Disk.Open(path, O_CREAT | O_RDWR, 0644);
    Disk.PWrite(fd, bytes.data(), bytes.size(), 0);
    Disk.Close(fd);
  }
  // Commits in a transaction of its own, because the callers go on to read the BLOB with a null
  // transaction.
  TnxBlobNr FileBlob(const std::string& name) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    TnxBlobNr blob = 0;
    Blobs->CreateFileBlob(&t, name, blob);
    t.Commit();
    return blob;
  }
  // The stream's bytes are copied to out whatever the result, so a failed read replaces the old
  // contents too. The two null arguments are the link resolver and its data, which a file BLOB
  // does not need.
  TnxResult ReadInto(TnxBlobNr blob, uint64_t offset, uint64_t count, std::string& out) {
    TMemoryStream stream;
    const TnxResult result = Blobs->ReadBlob(nullptr, blob, offset, count, stream, nullptr, nullptr);
    out.assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    return result;
  }

  std::mt19937_64 Random{7};
  std::string Content;
  InxFileSystem* FPrevious = nullptr;
  TnxBaseFile::TFactory FPreviousClass = nullptr;
};

TEST_P(FileBlobs, AFileBesideTheTableReadsAtOffsetsUpToItsEnd) {
  const TnxBlobNr blob = FileBlob("ext.bin");
  std::string name;
  EXPECT_TRUE(Blobs->GetFileBlobName(nullptr, blob, name));
  EXPECT_EQ(name, "ext.bin");
  uint64_t length = 0;
  EXPECT_EQ(Blobs->GetBlobLength(nullptr, blob, length, nullptr, nullptr), 0);
  EXPECT_EQ(length, Content.size());
  // With 200000 bytes in the file, 70000 + 131072 = 201072 passes the end and yields 130000 bytes,
  // and 199990 yields the last 10. Starting exactly at the end or beyond it gives no bytes, and
  // still result 0.
  struct {
    uint64_t Offset, Count;
  } cases[] = {{0, 10}, {70000, 131072}, {199990, 100}, {200000, 5}, {300000, 5}};
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(ReadInto(blob, c.Offset, c.Count, got), 0);
    // The comparison guards substr, which throws when the position is beyond the size, as 300000
    // is.
    EXPECT_EQ(got, c.Offset < Content.size() ? Content.substr(c.Offset, c.Count) : "")
        << c.Offset;
  }
  // A huge count reads to the end without a buffer of that size.
  std::string got;
  EXPECT_EQ(ReadInto(blob, 5, uint64_t(1) << 40, got), 0);
  EXPECT_EQ(got, Content.substr(5));
  // Backslashes are separators.
  Disk.MakeFolder("/db/sub");
  WriteFile("/db/sub/inner.txt", "inner");
  EXPECT_EQ(ReadInto(FileBlob("sub\\inner.txt"), 0, 100, got), 0);
  EXPECT_EQ(got, "inner");
}

TEST_P(FileBlobs, MissingFilesAndReadErrorsAreResults) {
  std::string got;
  uint64_t length = 0;
  // Creating a BLOB for a file that does not exist succeeds; the error first appears when its
  // bytes or length are asked for.
  const TnxBlobNr missing = FileBlob("none.bin");
  EXPECT_EQ(ReadInto(missing, 0, 10, got), nxeFileBlobOpen);
  EXPECT_EQ(Blobs->GetBlobLength(nullptr, missing, length, nullptr, nullptr), nxeFileBlobOpen);
  const TnxBlobNr blob = FileBlob("ext.bin");
  TnxFsFault fault;
  // Only reads fail, so the file still opens and the code tells a read error from an open error.
  fault.Call = TnxFsCall::Read;
  fault.PathPart = "ext.bin";
  Fs.AddFault(fault);
  EXPECT_EQ(ReadInto(blob, 0, 10, got), nxeFileBlobRead);
  Fs.ClearFaults();
}

TEST_P(FileBlobs, NamesLeavingTheFolderAreRefused) {
  // The first three names below lead from /db to this existing file, so their refusal cannot come
  // from a file that is merely missing.
  Disk.MakeFolder("/etc");
  WriteFile("/etc/secret", "secret");
  // The names cover both separators, drives with and without a root, network paths and the empty
  // name. "sub/../../x" goes down one level and up two, so it ends above the folder.
  for (const char* name : {"/etc/secret", "../etc/secret", "..\\etc\\secret", "sub/../../x",
                           "C:\\x", "c:x", "\\\\server\\share\\x", "//server/x", ""}) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    TnxBlobNr blob = 0;
    EXPECT_EQ(CodeOf([&] { Blobs->CreateFileBlob(&t, name, blob); }),
              std::to_string(nxeFileBlobOpen))
        << name;
  }
}

TEST_P(FileBlobs, FileBlobsAndLinksRefuseWritesAndTruncations) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  TnxBlobNr file = 0, link = 0;
  Blobs->CreateFileBlob(&t, "ext.bin", file);
  // The number needs 33 bits; cut to 32 it would come back as 0x23456789. The target table "Other"
  // is not created here, as the link only stores its name and number.
  Blobs->CreateBlobLink(&t, "Other", link, 0x123456789ull);
  std::string table;
  TnxBlobNr linked = 0;
  EXPECT_TRUE(Blobs->GetBlobLinkInfo(&t, link, table, linked));
  EXPECT_EQ(table, "Other");
  EXPECT_EQ(linked, 0x123456789ull);
  EXPECT_FALSE(Blobs->GetBlobLinkInfo(&t, file, table, linked));
  for (TnxBlobNr blob : {file, link}) {
    EXPECT_EQ(CodeOf([&] { Blobs->WriteBlob(&t, blob, 0, 3, "abc"); }),
              std::to_string(DBIERR_READONLYFLD));
    EXPECT_EQ(CodeOf([&] { Blobs->TruncateBlob(&t, blob, 1); }),
              std::to_string(DBIERR_READONLYFLD));
  }
  // The link is unchanged and reads through the caller's resolvers.
  EXPECT_TRUE(Blobs->GetBlobLinkInfo(&t, link, table, linked));
  EXPECT_EQ(linked, 0x123456789ull);
  struct TResolved {
    std::string Table;
    TnxBlobNr Linked = 0;
  } resolved;
  uint64_t length = 0;
  // The resolver is a lambda without captures, so what it saw travels back through the data
  // pointer. The length it sets, 42, must reach the caller.
  EXPECT_EQ(Blobs->GetBlobLength(
                &t, link, length,
                [](void* data, const std::string& name, uint64_t& out, TnxBlobNr number) {
                  static_cast<TResolved*>(data)->Table = name;
                  static_cast<TResolved*>(data)->Linked = number;
                  out = 42;
                  return TnxResult(0);
                },
                &resolved),
            0);
  EXPECT_EQ(length, 42u);
  EXPECT_EQ(resolved.Table, "Other");
  TMemoryStream stream;
  // Offset 3 and count 4 must arrive at the resolver unchanged, which it shows by writing "3/4".
  // Its result 7 must come back as ReadBlob's own.
  EXPECT_EQ(Blobs->ReadBlob(&t, link, 3, 4, stream,
                            [](void*, const std::string&, uint64_t offset, TStream& s,
                               uint64_t count, TnxBlobNr) {
                              const std::string text = std::to_string(offset) + "/" +
                                                       std::to_string(count);
                              s.WriteBuffer(text.data(), int64_t(text.size()));
                              return TnxResult(7);
                            },
                            nullptr),
            7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())),
            "3/4");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, FileBlobs, ::testing::Values("nx1xSimple", "nx1xDefault"));

// ------------------------------------------------------------ crashes

class TJournaledTransaction : public TnxBaseTransaction {
public:
  TJournaledTransaction(TnxBufferManager& bm, InxFileSystem& fs)
      : TnxBaseTransaction(bm, false, nullptr) {
    // The journal is named after the next LSN: with a last LSN of 41 it is /db/42.n$2. It lies in
    // the folder that the crash test later hands to RecoverJournals.
    Journal = nxClassOf<Tnx1xRollbackJournalEngine>().Create(
        "/db/" + std::to_string(bm.GetLastLSN() + 1) + ".n$2", fs);
  }
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

class BlobCrash : public ::testing::TestWithParam<const char*> {};

std::string FiveMegabytes() {
  std::mt19937_64 random(5);
  return nxtest::RandomBytes(random, 5 << 20);
}

// An empty BLOB, durable on the disk, in a table opened again.
TnxBlobNr MakeDurableBlob(nxtest::TBlobHarness& h, const char* engine) {
  h.CreateBlobTable("C", engine);
  TnxBlobNr blob = 0;
  {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    h.Blobs->CreateBlob(&t, blob);
    t.Commit();
    h.Blobs->EndTransaction(&t);
  }
  h.Blobs.reset();
  h.Close();
  // Syncing the file keeps its contents through a later Crash, and syncing the folder keeps its
  // directory entry. Otherwise a crash could take the table itself, not just the write under test.
  const int fd = h.Disk.Open("/db/C.nx1", O_RDWR, 0644);
  h.Disk.FDataSync(fd);
  h.Disk.Close(fd);
  h.Disk.SyncFolder("/db");
  h.Reopen();
  return blob;
}

// False does not prove that nothing was stored: an exception after the commit took effect also
// ends up here.
bool WriteInOneTransaction(nxtest::TBlobHarness& h, TnxBlobNr blob, const std::string& bytes) {
  try {
    TJournaledTransaction t(*h.Manager, h.Fs);
    h.Write(&t, blob, 0, bytes);
    t.Commit();
    h.Blobs->EndTransaction(&t);
    return true;
  } catch (const EnxBaseException&) {
    return false;  // the process died here
  }
}

TEST_P(BlobCrash, AFiveMegabyteBlobIsWholeOrAbsentAfterRecovery) {
  const std::string bytes = FiveMegabytes();
  int64_t total;
  {
    nxtest::TBlobHarness h;
    const TnxBlobNr blob = MakeDurableBlob(h, GetParam());
    // Only the difference counts, since setting up the table may have made mutating calls as well.
    const int64_t before = h.Fs.MutationCount();
    ASSERT_TRUE(WriteInOneTransaction(h, blob, bytes));
    total = h.Fs.MutationCount() - before;
  }
  ASSERT_GT(total, 3);
  const uint64_t seed = nxtest::TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Crash points: the first and last calls, a few seeded ones, and after
  // the commit returned.
  std::vector<int64_t> points = {1, total, total + 1};
  // The remainder lies in 0 to total - 1, so adding 1 gives a call from 1 to total. With total =
  // 10, that is 1 to 10, while the fixed point 11 lies past the last call.
  for (int i = 0; i < (nxtest::LongRun() ? 40 : 3); ++i) points.push_back(1 + int64_t(random() % uint64_t(total)));
  int whole = 0, absent = 0;
  for (int keepPart = 0; keepPart < 2; ++keepPart)
    for (const int64_t k : points) {
      SCOPED_TRACE("crash at call " + std::to_string(k) + (keepPart ? ", part kept" : ""));
      nxtest::TBlobHarness h;
      const TnxBlobNr blob = MakeDurableBlob(h, GetParam());
      h.Fs.DieAtMutation(k);
      const bool committed = WriteInOneTransaction(h, blob, bytes);
      h.Blobs.reset();
      h.Close();
      // Deriving the seed from NX_SEED and k lets a failing crash be repeated exactly.
      h.Disk.Crash(keepPart ? std::optional<uint64_t>(seed + uint64_t(k)) : std::nullopt);
      // Zero disarms the crash point, so that reopening can use the file system again.
      h.Fs.DieAtMutation(0);
      // Has to come before Reopen, so that the table is opened only after an unfinished
      // transaction has been rolled back from its journal.
      nxClassOf<Tnx1xRollbackJournalEngine>().RecoverJournals("alias", "/db", h.Disk);
      ASSERT_EQ(CodeOf([&] { h.Reopen(); }), "no error");
      const std::string found = h.Read(nullptr, blob);
      // The BLOB was made durable while empty, so empty means the write left no trace. That is
      // allowed only if the commit did not return; the other branch accepts whole contents in
      // either case.
      if (found.empty()) {
        EXPECT_FALSE(committed);
        ++absent;
      } else {
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of
        // bytes.
        EXPECT_TRUE(found == bytes) << found.size();
        ++whole;
      }
    }
  // Both outcomes must occur, or the loop would have tested only one side: dying at the first call
  // gives an absent BLOB, and the point after the last call a whole one.
  EXPECT_GT(whole, 0);
  EXPECT_GT(absent, 0);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, BlobCrash, ::testing::Values("nx1xSimple", "nx1xDefault"));

TEST(BlobEngineKind, NamesAreFoundWithoutRegardToCaseAndUnknownOnesRefused) {
  nxtest::TBlobHarness h;
  auto d = nxtest::NewServerDictionary();
  // SetBlobEngine accepts an unknown name; PrepareDictionary is what refuses it.
  d->CreateBlobDescriptor().SetBlobEngine("NoSuchEngine");
  EXPECT_EQ(CodeOf([&] { TnxBaseBlobEngine::PrepareDictionary(*d); }),
            std::to_string(nxeUnknownSubEngine));
  d->BlobDescriptor()->SetBlobEngine("NX1XSIMPLE");
  EXPECT_EQ(CodeOf([&] { TnxBaseBlobEngine::PrepareDictionary(*d); }), "no error");
}

}  // namespace
