#include "nxsrBufferManagerReadAhead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/storage/StorageTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxseEncryptionEngineBlowfishRC4.h"
#include "nxseHeaderAccess.h"

namespace nx {
namespace {

using namespace nxtest;

constexpr uint32_t kReadAheadOwner = 5;
constexpr uint32_t kReadAheadBlocks = 200;
// The part of each block the test fills: the whole payload but the block's
// own header.
constexpr size_t kPatternFrom = 64;
constexpr size_t kPatternTo = 4064;

TnxErrorCode ReadAheadCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// What block n holds in its generation: every byte depends on both, so a
// wrong block, an old one or a half-decrypted one shows.
std::string ReadAheadPattern(uint32_t n, uint32_t generation) {
  std::string bytes(kPatternTo - kPatternFrom, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char(n * 131 + k * 7 + generation * 29);
  return bytes;
}

// Waits for an event that needs no time of its own (worker threads that
// have been handed work); fails rather than hangs when it never comes.
void ReadAheadWaitFor(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the workers never read ahead";
    std::this_thread::yield();
  }
}

class ReadAheadTest : public ::testing::Test, public TStorageFixture {
protected:
  ReadAheadTest() {
    nxRegisterHeaderAccesses();
    nxRegisterEncryptionEngines();
  }
  ~ReadAheadTest() override {
    CloseFiles();
    Manager.reset();
    nxUnregisterEncryptionEngines();
    TnxBaseEncryptionEngine::FreeRegistries();
    nxUnregisterHeaderAccesses();
  }

  static std::unique_ptr<TStringList> Keys() {
    auto keys = std::make_unique<TStringList>();
    keys->Add("read ahead");
    return keys;
  }

  // A new encrypted file of kReadAheadBlocks blocks in generation 0,
  // committed, then closed.
  void Create() {
    TnxBaseFile& f = Add(true);
    TServerLikeTransaction t(*Manager, false, nullptr);
    f.InitNewHeader(&t, Keys().get(), "NX!2");
    TnxBlockAccess access(f, 0, "r");
    auto header = access.OpenHeader(&t, true);
    for (uint32_t n = 1; n <= kReadAheadBlocks; ++n) {
      TnxBlockGuard guard;
      guard.Image = header->AllocateBlock(&t, kReadAheadOwner, guard.Record);
      const std::string bytes = ReadAheadPattern(n, 0);
      std::memcpy(guard.Image + kPatternFrom, bytes.data(), bytes.size());
    }
    header.reset();
    t.Commit();
    CloseFiles();
  }

  // The file opened again by a new cache with threads read-ahead workers:
  // nothing of it cached.
  TnxBaseFile& Reopen(uint32_t threads) {
    CloseFiles();
    Manager = std::make_unique<TnxBufferManager>("/tmp");
    Manager->SetReadAheadThreads(threads);
    TnxBaseFile& f = Add(false);
    TnxReleaseRecord release;
    uint8_t* header = Manager->GetFileHeaderBlock(f, nullptr, release, false, Keys().get());
    release.Release(header);
    return f;
  }

  // The pattern part of block n as a reader sees it (number and owner
  // checked).
  std::string Block(TnxBaseFile& f, uint32_t n) {
    TnxBlockAccess access(f, 0, "r");
    TnxBlockGuard guard;
    guard.Image = access.GetBlock(nullptr, n, guard.Record, false, kReadAheadOwner);
    return std::string(reinterpret_cast<const char*>(guard.Image) + kPatternFrom,
                       kPatternTo - kPatternFrom);
  }

  // Once blocks 1 and 2 are read, the window after them.
  void ReadFirstTwoAndWaitForTheWindow(TnxBaseFile& f) {
    EXPECT_EQ(Block(f, 1), ReadAheadPattern(1, 0));
    EXPECT_EQ(Block(f, 2), ReadAheadPattern(2, 0));
    ReadAheadWaitFor([&] { return Manager->BlocksReadAhead() >= TnxReadAhead::kWindow; });
  }

  void PatchDisk(uint32_t n, const std::string& bytes) {
    const int fd = Disk.Open("/db/r.nx1", O_RDWR, 0644);
    Disk.PWrite(fd, bytes.data(), bytes.size(), uint64_t(n) * 4096);
    Disk.FDataSync(fd);
    Disk.Close(fd);
  }

private:
  TnxBaseFile& Add(bool create) {
    auto file = std::make_unique<TnxDualWin32File>(Fs);
    file->FileName = "/db/r.nx1";
    file->BufferManager = Manager.get();
    if (create) file->EncryptionEngineName = "nx1xDefault";
    file->Open(nxamReadWrite, nxsmExclusive, create, false);
    Files.push_back(std::move(file));
    return *Files.back();
  }
};

TEST_F(ReadAheadTest, AScanReadsTheSameBytesWithAndWithoutWorkers) {
  Create();
  for (uint32_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    TnxBaseFile& f = Reopen(threads);
    const uint64_t reads = Manager->BlocksRead.load();
    if (threads > 0) ReadFirstTwoAndWaitForTheWindow(f);
    for (uint32_t n = 1; n <= kReadAheadBlocks; ++n)
      ASSERT_EQ(Block(f, n), ReadAheadPattern(n, 0)) << n;
    // Every block counts once, read by the caller or taken from a worker.
    EXPECT_EQ(Manager->BlocksRead.load() - reads, kReadAheadBlocks);
    if (threads == 0)
      EXPECT_EQ(Manager->BlocksReadAhead(), 0u);
    else
      EXPECT_GE(Manager->BlocksReadAhead(), TnxReadAhead::kWindow);
    // A second pass finds them cached.
    for (uint32_t n = kReadAheadBlocks; n >= 1; --n) ASSERT_EQ(Block(f, n), ReadAheadPattern(n, 0));
    EXPECT_EQ(Manager->BlocksRead.load() - reads, kReadAheadBlocks);
  }
}

TEST_F(ReadAheadTest, BlocksAWriterChangesDuringTheScanAreReadAsCommitted) {
  Create();
  TnxBaseFile& f = Reopen(2);
  ReadFirstTwoAndWaitForTheWindow(f);
  {
    // Block 20 changed in place (its read takes what was read ahead),
    // block 30 written whole without a read: both were read ahead.
    TServerLikeTransaction t(*Manager, false, nullptr);
    TnxBlockAccess access(f, 0, "r");
    {
      TnxBlockGuard guard;
      guard.Image = access.GetBlock(&t, 20, guard.Record, true, kReadAheadOwner);
      const std::string bytes = ReadAheadPattern(20, 1);
      std::memcpy(guard.Image + kPatternFrom, bytes.data(), bytes.size());
    }
    {
      // Block 2 (cached) lends its frame: owner, trailer.
      std::string model;
      {
        TnxBlockGuard read;
        read.Image = Manager->GetBlock(f, nullptr, read.Record, false, 2);
        model.assign(reinterpret_cast<const char*>(read.Image), f.BlockSize());
      }
      TnxBlockGuard guard;
      guard.Image = Manager->NewBlock(f, &t, guard.Record, 30);
      std::memcpy(guard.Image, model.data(), 8);
      std::memcpy(guard.Image + 16, model.data() + 16, model.size() - 16);
      Put32(guard.Image + 4, 30);
      const std::string bytes = ReadAheadPattern(30, 1);
      std::memcpy(guard.Image + kPatternFrom, bytes.data(), bytes.size());
    }
    t.Commit();
  }
  for (uint32_t n = 3; n <= kReadAheadBlocks; ++n)
    ASSERT_EQ(Block(f, n), ReadAheadPattern(n, n == 20 || n == 30 ? 1 : 0)) << n;
  // From the disk again, read ahead as before.
  TnxBaseFile& again = Reopen(2);
  ReadFirstTwoAndWaitForTheWindow(again);
  for (uint32_t n = 3; n <= kReadAheadBlocks; ++n)
    ASSERT_EQ(Block(again, n), ReadAheadPattern(n, n == 20 || n == 30 ? 1 : 0)) << n;
}

TEST_F(ReadAheadTest, ADamagedBlockFailsOnlyForTheReaderThatAsksForIt) {
  Create();
  std::string damaged = DiskBlock("r.nx1", 40);
  damaged[1000] ^= 0x20;
  PatchDisk(40, damaged);
  TnxBaseFile& f = Reopen(2);
  ReadFirstTwoAndWaitForTheWindow(f);
  for (uint32_t n = 3; n < 40; ++n) ASSERT_EQ(Block(f, n), ReadAheadPattern(n, 0)) << n;
  EXPECT_EQ(ReadAheadCodeOf([&] { Block(f, 40); }), DBIERR_FILECORRUPT);
  EXPECT_EQ(ReadAheadCodeOf([&] { Block(f, 40); }), DBIERR_FILECORRUPT);
  for (uint32_t n = 41; n <= kReadAheadBlocks; ++n)
    ASSERT_EQ(Block(f, n), ReadAheadPattern(n, 0)) << n;
  // A block past the file's end read ahead fails the same way, for its
  // reader only.
  EXPECT_NE(ReadAheadCodeOf([&] { Block(f, kReadAheadBlocks + 1); }), 0);
}

TEST_F(ReadAheadTest, AChangedBlockIsNeverTakenFromWhatWasReadBefore) {
  Create();
  TnxBaseFile& f = Reopen(0);
  TnxReadAhead ahead(2);
  const auto nothingCached = [](uint32_t) { return false; };
  ahead.NoteRead(f, 1, kReadAheadBlocks + 1, nothingCached);
  EXPECT_EQ(ahead.BlocksReadAhead(), 0u) << "one block is no run";
  ahead.NoteRead(f, 2, kReadAheadBlocks + 1, nothingCached);
  ReadAheadWaitFor([&] { return ahead.BlocksReadAhead() >= TnxReadAhead::kWindow; });
  // Block 10 changes on disk after it was read ahead: what the cache does
  // before it writes a block drops what was read of it.
  PatchDisk(10, DiskBlock("r.nx1", 11));
  ahead.Invalidate(f, 10);
  std::vector<uint8_t> image(4096);
  EXPECT_FALSE(ahead.Take(f, 10, image.data()));
  ASSERT_TRUE(ahead.Take(f, 12, image.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + kPatternFrom,
                        kPatternTo - kPatternFrom),
            ReadAheadPattern(12, 0));
  EXPECT_FALSE(ahead.Take(f, 12, image.data())) << "taken once";
  EXPECT_FALSE(ahead.Take(f, 150, image.data())) << "beyond the window";
  // A file that goes takes what was read of it along.
  ahead.Forget(f);
  EXPECT_FALSE(ahead.Take(f, 13, image.data()));
  // A jump starts a new run: nothing is read ahead until it continues.
  const uint64_t before = ahead.BlocksReadAhead();
  ahead.NoteRead(f, 100, kReadAheadBlocks + 1, nothingCached);
  ahead.NoteRead(f, 101, kReadAheadBlocks + 1, [](uint32_t n) { return n % 2 == 0; });
  ReadAheadWaitFor([&] { return ahead.BlocksReadAhead() >= before + TnxReadAhead::kWindow / 2; });
  EXPECT_FALSE(ahead.Take(f, 102, image.data())) << "cached blocks are not read ahead";
  ASSERT_TRUE(ahead.Take(f, 103, image.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + kPatternFrom,
                        kPatternTo - kPatternFrom),
            ReadAheadPattern(103, 0));
}

}  // namespace
}  // namespace nx
