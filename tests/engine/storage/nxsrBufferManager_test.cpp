/*
 * Tests fetch cached file blocks through the buffer manager and then ask it what it holds: which
 * blocks are cached, how many units a list uses, what its target is and how often the disk was
 * read. GetBlock pins a block through a release record, and a guard drops that pin when its scope
 * ends. Pins decide what a trim may evict and must be gone before ReleaseFile. The storage fixture
 * provides the manager, the file system that takes faults, the memory figures and the clock. Trims
 * are paced by that clock, so tests move it by hand to let another one run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "nxllBdeStrings.h"
#include "nxsrBufferManager.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrMemoryInfo.h"
#include "nxsrThreadContext.h"
#include "engine/storage/StorageTestSupport.h"

namespace nx {
namespace {

// Each test gets its own fixture object, and the tests rely on fresh state: one expects a limit of
// 10 at its start although others set it to 1 or 4000.
class BufferManagerTest : public ::testing::Test, public nxtest::TStorageFixture {};

using nxtest::Get32;
using nxtest::Put32;

TEST_F(BufferManagerTest, TheIndexFindsBlocksAcrossEveryLevelAndReleaseFileEmptiesIt) {
  TnxDualWin32File file(Fs);
  OpenInMemory(file);
  // The numbers reach into each byte of the 32-bit block number: 255 fills the lowest, 256 carries
  // into the second, 65536 into the third, 16777216 into the fourth, and the last value has every
  // bit set.
  const uint32_t numbers[] = {0, 1, 255, 256, 65536, 16777216, 4294967295u};
  for (uint32_t n : numbers) {
    // Declared inside the loop so that the pin ends with the pass; ReleaseFile below expects no
    // pinned block.
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
    EXPECT_EQ(guard.Image, nxSharedZeroBlock()) << "a new block reads the zero block";
  }
  for (uint32_t n : numbers) EXPECT_TRUE(Manager->IsCached(file, n)) << n;
  // 257 and 65537 differ from cached numbers in the lowest byte alone, so a lookup that compared
  // only the upper bytes would wrongly find them.
  EXPECT_FALSE(Manager->IsCached(file, 257));
  EXPECT_FALSE(Manager->IsCached(file, 65537));
  Manager->ReleaseFile(file);
  for (uint32_t n : numbers) EXPECT_FALSE(Manager->IsCached(file, n)) << n;
  // New blocks of an in-memory file come from the zero block, so none of the seven fetches counts
  // as a read.
  EXPECT_EQ(Manager->BlocksRead.load(), 0u);
  file.Close();
}

TEST_F(BufferManagerTest, BlocksAreReadOnceAndAgainAfterReleaseFile) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  // Making the table already loads its header, so reads are counted from here and not from zero.
  const uint64_t afterHeader = Manager->BlocksRead.load();
  for (int i = 0; i < 3; ++i) {
    TnxBlockGuard guard;
    // The first pass reads the block, the other two find it in the cache, which makes one read for
    // three fetches.
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 5);
    // The test tables carry the block's own number at offset 20, so an image of the wrong block is
    // noticed.
    EXPECT_EQ(Get32(guard.Image + 20), 5u);
  }
  EXPECT_EQ(Manager->BlocksRead.load(), afterHeader + 1);
  // Dropping the file's blocks forces the next fetch of block 5 back to the disk, the second read
  // since the baseline.
  Manager->ReleaseFile(file);
  TnxBlockGuard guard;
  guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 5);
  EXPECT_EQ(Manager->BlocksRead.load(), afterHeader + 2);
}

TEST_F(BufferManagerTest, AFailedLoadLeavesNoImageAndTheNextFetchReadsAgain) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  // Added after the table is made, so that it hits the read of block 3 and not the header's. It
  // fires once: the second fetch below succeeds.
  Fs.AddFault({TnxFsCall::Read, "t.nx1", 1, false, EIO, -1});
  // A bare record instead of a guard lets the test check that the failed fetch left no pin in it.
  TnxReleaseRecord release;
  try {
    Manager->GetBlock(file, nullptr, release, false, 3);
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_READERR);
  }
  EXPECT_EQ(release.Block, nullptr);
  EXPECT_EQ(Manager->UsedUnits(2, 0), 1) << "only the header block is accounted";
  TnxBlockGuard guard;
  // A failed block must not stay in the index as if it were loaded, or this fetch would return an
  // image that was never filled.
  guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 3);
  EXPECT_EQ(Get32(guard.Image + 20), 3u);
  // A block past the end of a damaged file is a read error, not a crash.
  TnxReleaseRecord past;
  EXPECT_THROW(Manager->GetBlock(file, nullptr, past, false, 4000000000u), EnxBaseException);
}

TEST_F(BufferManagerTest, AFailedBlockCheckReleasesTheBlock) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  // Fetching through the block access adds a check that the manager's own fetch leaves to it: the
  // number in the block's header has to match the number asked for.
  TnxBlockAccess access(file, 0, "t");
  struct Case {
    uint32_t asked;
    bool fails;
  } const cases[] = {{3, false}, {4, false}};
  for (const Case& c : cases) {
    TnxBlockGuard guard;
    guard.Image = access.GetBlock(nullptr, c.asked, guard.Record, false, 7);
    EXPECT_EQ(Get32(guard.Image + 4), c.asked);
  }
  // Damage block 6: it claims to be block 9.
  uint8_t nine[4];
  Put32(nine, 9);
  const int fd = Disk.Open("/db/t.nx1", O_RDWR, 0);
  // This goes straight to the disk, beneath the cache, and takes effect because block 6 has not
  // been fetched yet. 6 * 4096 + 4 = 24580 is where its header keeps the block number.
  Disk.PWrite(fd, nine, 4, 6 * 4096 + 4);
  Disk.Close(fd);
  TnxReleaseRecord release;
  try {
    access.GetBlock(nullptr, 6, release, false, 0);
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_FILECORRUPT);
    EXPECT_EQ(e.RawMessage(), "Block 6 is identified as block 9 in the block header in file \"/db/t.nx1\"");
  }
  // The block was loaded and pinned before the check failed, so the error path has to drop the
  // pin; the caller gets no image to release.
  EXPECT_EQ(release.Block, nullptr);
  Manager->ReleaseFile(file);  // asserts that nothing is left pinned
  // The table has 8 blocks, numbered 0 to 7. Number 8 is past the end, and 0 is the file header,
  // which is not accepted as an ordinary block.
  EXPECT_TRUE(access.IsValidBlockNumber(7, nullptr));
  EXPECT_FALSE(access.IsValidBlockNumber(8, nullptr));
  EXPECT_FALSE(access.IsValidBlockNumber(0, nullptr));
}

TEST_F(BufferManagerTest, AnUnknownHeaderAndANewerVersionAreRefused) {
  const int fd = Disk.Open("/db/bad.nx1", O_CREAT | O_RDWR, 0644);
  std::vector<uint8_t> block(4096, 0);
  // The signature is the first four bytes of block 0; these four match no known format.
  std::memcpy(block.data(), "XYZ!", 4);
  Disk.PWrite(fd, block.data(), 4096, 0);
  Disk.Close(fd);
  TnxDualWin32File file(Fs);
  file.FileName = "/db/bad.nx1";
  file.BufferManager = Manager.get();
  // Opening does not look at the content. The format is judged when the header block is fetched,
  // which is why only that call stands in the try block.
  file.Open(nxamReadWrite, nxsmExclusive, false, false);
  TnxReleaseRecord release;
  try {
    Manager->GetFileHeaderBlock(file, nullptr, release, false, nullptr);
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_CANNOTOPENFILE);
    EXPECT_EQ(e.RawMessage(),
              "\"/db/bad.nx1\" is not a RozizAZ formatted file, or its file header is corrupt");
  }
  // The refused header must leave the cache, or a later fetch could find it there without the
  // check.
  EXPECT_FALSE(Manager->IsCached(file, 0));
  file.Close();
}

TEST_F(BufferManagerTest, SizingFollowsMaxRamAndPhysicalMemory) {
  EXPECT_EQ(Manager->GetMaxRAM(), 10);
  // A unit is 4 KB: 10 MB make 2560 units, split evenly into 1280 for each of the two lists.
  EXPECT_EQ(Manager->TargetUnits(2, 0), 1280);
  EXPECT_EQ(Manager->TargetUnits(2, 1), 1280);
  EXPECT_FALSE(Manager->HasSecondTier());
  Memory.Status.TotalPhysical = uint64_t(2048) << 20;
  Manager->SetMaxRAM(4000);
  // The 4000 MB asked for are cut down by physical memory. 2048 MB allow 1536 and 1000 MB allow
  // 800, so the cap is not one fixed percentage.
  EXPECT_EQ(Manager->GetMaxRAM(), 1536);
  Memory.Status.TotalPhysical = uint64_t(1000) << 20;
  Manager->SetMaxRAM(4000);
  EXPECT_EQ(Manager->GetMaxRAM(), 800);
  // 800 MB are 204800 units of 4 KB, and half of them is 800 << 7 = 102400.
  EXPECT_EQ(Manager->TargetUnits(2, 0), 800 << 7);
}

TEST_F(BufferManagerTest, EveryLoadMovesAFiveHundredthOfTheFrequentTarget) {
  TnxBaseFile& file = MakeTable("t.nx1", 8);
  // The header's load moved 1280 div 500 = 2 units already.
  EXPECT_EQ(Manager->TargetUnits(2, 1), 1278);
  EXPECT_EQ(Manager->TargetUnits(2, 0), 1282);
  TnxBlockGuard guard;
  guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 1);
  // 1278 div 500 is again 2, so the frequent target falls to 1276 and the recent one rises to
  // 1284. Their sum stays at 2560.
  EXPECT_EQ(Manager->TargetUnits(2, 1), 1276);
  EXPECT_EQ(Manager->TargetUnits(2, 0), 1284);
  EXPECT_EQ(Manager->UsedUnits(2, 1), 0) << "hits never saturate: the frequent list stays empty";
}

TEST_F(BufferManagerTest, TrimmingEvictsTheLeastRecentlyUsedAndWalksPastPinnedBlocks) {
  Manager->SetMaxRAM(1);  // 128 units in each list
  TnxBaseFile& file = MakeTable("t.nx1", 400);
  TnxBlockGuard pinned;
  // Block 1 stays pinned for the whole test. As the oldest block it would be the first to go, so
  // each trim has to step over it.
  pinned.Image = Manager->GetBlock(file, nullptr, pinned.Record, false, 1);
  for (uint32_t n = 2; n < 400; ++n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
    Clock.Advance(1001);  // let every fetch trim
  }
  // The limit is the sum of both targets, 256 units, and not the list's own share: while the
  // frequent list is empty, the recent one may use its room.
  EXPECT_LE(Manager->UsedUnits(2, 0), Manager->TargetUnits(2, 0) + Manager->TargetUnits(2, 1))
      << "the tier is kept within its total target";
  EXPECT_TRUE(Manager->IsCached(file, 1)) << "a pinned block was evicted";
  EXPECT_EQ(Get32(pinned.Image + 20), 1u);
  // With block 1 pinned, block 2 is the oldest one that a trim can take.
  EXPECT_FALSE(Manager->IsCached(file, 2));
  EXPECT_TRUE(Manager->IsCached(file, 399));
}

TEST_F(BufferManagerTest, AHitNearTheTailStaysCountedAndAnOldHitOutlivesTheTrim) {
  TnxBaseFile& file = MakeTable("t.nx1", 600);
  auto fetch = [&](uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
    EXPECT_EQ(Get32(guard.Image + 20), n);
  };
  // 599 blocks fit into the default 2560 units, so nothing is evicted yet and the list runs from
  // 1, the oldest, to 599.
  for (uint32_t n = 1; n < 600; ++n) fetch(n);
  auto hits = [&] {
    TStringList values;
    Manager->GetStatisticValues(values);
    return std::stoi(values[5]);
  };
  const int before = hits();
  fetch(1);    // the oldest: goes to the tail
  fetch(590);  // among the newest: left in place
  EXPECT_EQ(hits(), before + 2) << "a hit left in place is still a hit";
  // The limit drops to 256 units. The order is now 2 to 599 followed by 1, so about 345 to 599 and
  // block 1 survive, while 2 and 300 fall out.
  Manager->SetMaxRAM(1);
  Manager->TrimCache(true);
  EXPECT_TRUE(Manager->IsCached(file, 1)) << "the old block's hit did not make it recent";
  EXPECT_FALSE(Manager->IsCached(file, 2));
  EXPECT_FALSE(Manager->IsCached(file, 300)) << "the trim keeps the newest 256 units";
  EXPECT_TRUE(Manager->IsCached(file, 590));
  EXPECT_TRUE(Manager->IsCached(file, 599));
}

TEST_F(BufferManagerTest, AFruitlessTrimWaitsASecondUnlessForced) {
  Manager->SetMaxRAM(1);
  TnxBaseFile& file = MakeTable("t.nx1", 400);
  {
    // Everything pinned: the trims find nothing to release.
    std::vector<std::unique_ptr<TnxBlockGuard>> pinned;
    for (uint32_t n = 1; n < 300; ++n) {
      // Guards are allocated one by one so that a record keeps its address while the vector grows.
      pinned.push_back(std::make_unique<TnxBlockGuard>());
      pinned.back()->Image = Manager->GetBlock(file, nullptr, pinned.back()->Record, false, n);
    }
  }
  const int32_t target = Manager->TargetUnits(2, 0) + Manager->TargetUnits(2, 1);
  TnxBlockGuard guard;
  // The pins ended with the scope above, so blocks could be evicted now. The clock has not moved
  // since the last fruitless trim, however, and this fetch does not try again.
  guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 350);
  EXPECT_GT(Manager->UsedUnits(2, 0), target) << "trimmed again within the second";
  Clock.Advance(1001);
  // The record is used again by the next fetch, so the pin on block 350 has to be dropped first.
  guard.Release();
  guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, 351);
  EXPECT_LE(Manager->UsedUnits(2, 0), target);
}

TEST_F(BufferManagerTest, AForcedTrimIgnoresThePace) {
  Manager->SetMaxRAM(1);
  TnxBaseFile& file = MakeTable("t.nx1", 400);
  {
    std::vector<std::unique_ptr<TnxBlockGuard>> pinned;
    for (uint32_t n = 1; n < 300; ++n) {
      pinned.push_back(std::make_unique<TnxBlockGuard>());
      pinned.back()->Image = Manager->GetBlock(file, nullptr, pinned.back()->Record, false, n);
    }
  }
  // All pins are gone and the clock stands still, so only the forced call can bring the list back
  // under its target.
  Manager->TrimCache(true);
  EXPECT_LE(Manager->UsedUnits(2, 0), Manager->TargetUnits(2, 0) + Manager->TargetUnits(2, 1));
}

TEST_F(BufferManagerTest, BlocksOfAnInMemoryFileStayWithTheNullStorage) {
  Manager->SetMaxRAM(1);
  TnxDualWin32File file(Fs);
  file.FileName = "/db/mem.nx1";
  // Set before Open, which then creates nothing on disk.
  file.OpenFlags = nxofInMemory;
  file.BufferManager = Manager.get();
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  // Without writes (they come with transactions) an in-memory block has
  // no image to keep; it is forgotten when trimmed.
  for (uint32_t n = 1; n < 300; ++n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(file, nullptr, guard.Record, false, n);
  }
  Manager->TrimCache(true);
  // The cached blocks are given up while the file is still open, since they refer to it.
  Manager->ReleaseFile(file);
  file.Close();
}

TEST_F(BufferManagerTest, StatisticsAreSixteenLinesWithoutASecondTier) {
  TStringList names, values, zeros;
  Manager->GetStatisticNames(names);
  Manager->GetStatisticValues(values);
  Manager->GetStatisticZeroValues(zeros);
  const std::vector<std::string> expected = {
      "Block Cache Available (Recently / Frequently)",
      "Block Cache Used (Recently / Frequently)",
      "Block Cache Tracked (Recently / Frequently)",
      "Block Cache Miss Recently Used",
      "Block Cache Miss Frequently Used",
      "Block Cache Hit Recently Used",
      "Block Cache Hit Frequently Used",
      "Block Cache Eviction Recently Used",
      "Block Cache Eviction Frequently Used",
      "Transaction Commit",
      "Transaction Commit Nested",
      "Transaction Rollback",
      "Transaction Rollback Nested",
      "Blocks Read",
      "Blocks Written",
      "Temporary Storage in use"};
  ASSERT_EQ(names.Count(), 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(names[i], expected[i]);
  ASSERT_EQ(values.Count(), 16);
  // 2560 units of 4 KB are 10,240 kbyte, and each list's 1280 units are 5,120.
  EXPECT_EQ(values[0], "10,240 ( 5,120 / 5,120 ) kbyte");
  EXPECT_EQ(values[1], "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(values[15], "0 kbyte");
  ASSERT_EQ(zeros.Count(), 16);
  // The zero values use the same layout as the live ones, so a line looks alike before and after
  // counting starts.
  EXPECT_EQ(zeros[0], "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(zeros[3], "0");
  EXPECT_EQ(zeros[15], "0 kbyte");
}

TEST_F(BufferManagerTest, HeadroomFromAvailableMemory) {
  // In MB, virtual memory leaves 1024 - 10 - 256 = 758 and physical memory 512 - 10 - 32 = 470, so
  // the physical side decides.
  Memory.Status.AvailableVirtual = uint64_t(1) << 30;
  Memory.Status.AvailablePhysical = uint64_t(512) << 20;
  // Targets 10 MB, nothing used: min(1 GB - 10 MB - 256 MB, 512 MB - 10 MB - 32 MB).
  EXPECT_EQ(Manager->GetMemoryHeadroom(), int64_t(470) << 20);
  // The physical side now comes to 0 - 10 - 32 = -42 MB, which is answered as 0 and not as a
  // negative headroom.
  Memory.Status.AvailablePhysical = 0;
  EXPECT_EQ(Manager->GetMemoryHeadroom(), 0);
}

TEST_F(BufferManagerTest, EightThreadsFetchAndReleaseInASmallCache) {
  Manager->SetMaxRAM(1);  // 256 units for 3 x 300 blocks: trimming all the time
  // The last argument marks a table's blocks with 1, 2 or 3 at offset 16, so that a block of the
  // wrong file is noticed as well as a wrong number.
  TnxBaseFile* files[3] = {&MakeTable("a.nx1", 300, 1), &MakeTable("b.nx1", 300, 2),
                           &MakeTable("c.nx1", 300, 3)};
  // The seed is printed on failure, and setting it again repeats the same requests, though not the
  // same interleaving of threads.
  const uint64_t seed = std::getenv("NX_SEED") ? std::strtoull(std::getenv("NX_SEED"), nullptr, 10)
                                               : std::random_device{}();
  const int steps = std::getenv("NX_LONG") ? 200000 : 5000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The generator is not meant for shared use, so each thread has its own, and seed + t gives
      // them different sequences.
      std::mt19937_64 random(seed + t);
      for (int i = 0; i < steps; ++i) {
        const int f = int(random() % 3);
        const uint32_t n = 1 + uint32_t(random() % 299);
        TnxBlockGuard guard;
        guard.Image = Manager->GetBlock(*files[f], nullptr, guard.Record, false, n);
        // Read while the block is pinned: if another thread's trim evicted or reused the image,
        // one of the two words would not match.
        if (Get32(guard.Image + 16) != uint32_t(f + 1) || Get32(guard.Image + 20) != n) ++failures;
        // Moving the clock past a second now and then lets trims that found nothing run again.
        if (i % 64 == 0) Clock.Advance(1001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << "seed " << seed;
}

}  // namespace
}  // namespace nx
