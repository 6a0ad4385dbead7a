/*
 * Exercises temporary storage that keeps block images in one nameless file, divided into 1 MB
 * chunks of 256 units of 4 KB. A chunk serves one image size at a time, and an image's number is
 * its chunk times 256 plus its first unit. The tests use a real scratch folder through a file
 * system double that logs calls and injects faults. Stamped images show whether a slot still holds
 * what was written. The tests cover numbering, reuse and shrinking, including a random run against
 * a model, then how the file is created and removed, and what remains intact when file calls fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "nxsrBlockPool.h"
#include "nxsrFileSystemDoubles.h"
#include "nxseTempStorageChunked.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

constexpr uint64_t MB = TnxChunkedTempStorage::ChunkSize;

// Opens up the descriptor, for looking at a file that has no name, and the chunk limit, so a test
// can run out of numbers after 512 writes.
class TTestStorage : public TnxChunkedTempStorage {
public:
  using TnxChunkedTempStorage::TnxChunkedTempStorage;
  using TnxChunkedTempStorage::Handle;
  void SetMaxChunks(int32_t count) { FMaxChunks = count; }
};

// An image whose every 8 bytes carry its stamp and their position.
std::vector<uint8_t> Image(uint8_t sizeCode, uint32_t stamp) {
  std::vector<uint8_t> image(nxBlockSizeOfCode(sizeCode));
  for (size_t i = 0; i < image.size(); i += 8) {
    // Position plus one keeps the word nonzero even for stamp 0, so an image can't be mistaken for
    // a hole, which reads as zeros. Stamp 10 at byte 8 gives 0x0000000A00000009.
    const uint64_t word = (uint64_t(stamp) << 32) | (i + 1);
    std::memcpy(image.data() + i, &word, 8);
  }
  return image;
}

struct TChunkFailure {
  bool Raised = false;
  TnxErrorCode Code = 0;
  int32_t OSError = 0;
  std::string Message;
};

// Raised tells a missing exception from one whose code is 0. Other exception types pass through
// and fail the test.
TChunkFailure ChunkFailureOf(const std::function<void()>& action) {
  TChunkFailure f;
  try {
    action();
  } catch (const EnxBaseException& e) {
    f = {true, e.ErrorCode(), e.OSError(), e.Message};
  }
  return f;
}

// A scratch folder on the real file system, reached through the fault
// double.
class TFolderFixture : public ::testing::Test {
protected:
  // Declaration order matters: FFs is built on FPosix. A storage held by a derived fixture is
  // destroyed before these members, so its folder and file system outlive it.
  TnxPosixFileSystem FPosix;
  TnxFaultFileSystem FFs{FPosix};
  nxtest::TTempFolder FFolder{"nxtempstorage"};
};

class ChunkedTempStorage : public TFolderFixture {
protected:
  std::unique_ptr<TTestStorage> FStorage = std::make_unique<TTestStorage>(FFolder.Path, FFs);

  int32_t Write(uint8_t sizeCode, uint32_t stamp) {
    const auto image = Image(sizeCode, stamp);
    return FStorage->Write(image.data(), sizeCode);
  }
  // Whether number holds the image of stamp; ReadCopy keeps it stored.
  bool Holds(int32_t number, uint8_t sizeCode, uint32_t stamp) {
    std::vector<uint8_t> buffer(nxBlockSizeOfCode(sizeCode));
    FStorage->ReadCopy(number, sizeCode, buffer.data());
    return buffer == Image(sizeCode, stamp);
  }
  struct stat FileStat() {
    struct stat st {};
    EXPECT_EQ(::fstat(FStorage->Handle(), &st), 0);
    return st;
  }
  // The size the storage reports is the file's length.
  void ExpectSize(uint64_t bytes) {
    EXPECT_EQ(FStorage->GetSize(), bytes);
    EXPECT_EQ(uint64_t(FileStat().st_size), bytes);
  }
};

TEST_F(ChunkedTempStorage, NumbersFollowChunksAndSlots) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Codes;
    std::vector<int32_t> Numbers;
  };
  // A slot of size code c covers 2^c units, so 64 KB slots lie 16 apart. In the third case the 16
  // KB image takes chunk 0, the 4 KB one has to open chunk 1 at 256, and the later writes return
  // to the chunk of their size.
  const std::vector<TCase> cases = {
      {"4 KB, 4 KB, then 64 KB opens a chunk", {0, 0, 4}, {0, 1, 256}},
      {"8 KB slots step by two units", {1, 1, 1}, {0, 2, 4}},
      {"a second size shares no chunk", {2, 0, 2, 0}, {0, 256, 4, 257}},
      {"sixteen 64 KB fill a chunk", std::vector<uint8_t>(17, 4),
       {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FStorage = std::make_unique<TTestStorage>(FFolder.Path, FFs);
    for (size_t i = 0; i < c.Codes.size(); ++i)
      EXPECT_EQ(Write(c.Codes[i], uint32_t(i)), c.Numbers[i]) << "write " << i;
    for (size_t i = 0; i < c.Codes.size(); ++i)
      EXPECT_TRUE(Holds(c.Numbers[i], c.Codes[i], uint32_t(i))) << "image " << i;
    uint64_t inUse = 0;
    for (uint8_t code : c.Codes) inUse += nxBlockSizeOfCode(code);
    EXPECT_EQ(FStorage->GetInUse(), inUse);
    // The last number lies in the highest chunk in each of these cases: 257 / 256 + 1 gives two
    // chunks.
    ExpectSize(uint64_t(c.Numbers.back() / 256 + 1) * MB);
  }
}

TEST_F(ChunkedTempStorage, The257th4KbImageOpensTheSecondChunk) {
  for (int32_t i = 0; i < 256; ++i) ASSERT_EQ(Write(0, i), i);
  ExpectSize(MB);
  EXPECT_EQ(Write(0, 256), 256);
  ExpectSize(2 * MB);
  for (int32_t i = 0; i <= 256; i += 37) EXPECT_TRUE(Holds(i, 0, i));
}

TEST_F(ChunkedTempStorage, ReadAndFreeGivesTheImageAndTheSlotBack) {
  Write(0, 10);
  const int32_t n = Write(0, 11);
  std::vector<uint8_t> buffer(4096);
  FStorage->ReadAndFree(n, 0, buffer.data());
  EXPECT_EQ(buffer, Image(0, 11));
  EXPECT_EQ(FStorage->GetInUse(), 4096u);
  EXPECT_EQ(Write(0, 12), n) << "the freed slot is taken again";
  EXPECT_TRUE(Holds(n, 0, 12));
  EXPECT_TRUE(Holds(n, 0, 12)) << "a copy keeps the image";
}

TEST_F(ChunkedTempStorage, NumbersNotStoredWithThatSizeGive15496) {
  for (int32_t i = 0; i < 257; ++i) Write(0, i);  // chunks 0 and 1 (one image)
  Write(1, 1000);                                 // chunk 2, number 512
  FStorage->Free(5, 0);
  FStorage->Free(256, 0);  // chunk 1 emptied, chunk 2 keeps it
  FStorage->Free(512, 1);  // chunks 1 and 2 dropped
  ASSERT_EQ(FStorage->ChunkCount(), 1);
  // Slot 5 is free but lies in a 4 KB chunk, so the 8 KB image needs a chunk of its own.
  Write(1, 1001);  // chunk 1 again, number 256, for 8 KB
  struct TCase {
    const char* Name;
    int32_t Number;
    uint8_t SizeCode;
  };
  // Chunk 0 holds 4 KB images with slot 5 free, chunk 1 one 8 KB image in units 256 and 257, and
  // nothing lies beyond. Number 257 is inside that image but not its start.
  const TCase cases[] = {
      {"freed", 5, 0},
      {"in a dropped chunk", 512, 1},
      {"past every chunk", 3 * 256, 0},
      {"wrong size code", 6, 1},
      {"in a chunk of another size", 256, 0},
      {"not the first unit of a slot", 257, 1},
      {"negative", -1, 0},
      {"the most negative", INT32_MIN, 0},
      {"no such size code", 6, 5},
  };
  const uint64_t inUse = FStorage->GetInUse();
  // Sized for the largest code, so even a read that was wrongly accepted would fit.
  std::vector<uint8_t> buffer(nxBlockSizeOfCode(nxMaxBlockSizeCode));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::function<void()> calls[] = {
        [&] { FStorage->ReadCopy(c.Number, c.SizeCode, buffer.data()); },
        [&] { FStorage->ReadAndFree(c.Number, c.SizeCode, buffer.data()); },
        [&] { FStorage->Free(c.Number, c.SizeCode); },
    };
    for (const auto& call : calls) {
      const TChunkFailure f = ChunkFailureOf(call);
      EXPECT_TRUE(f.Raised);
      EXPECT_EQ(f.Code, nxeTempStorageBadBlock);
      EXPECT_NE(f.Message.find("Temporary Storage: Invalid block number"), std::string::npos)
          << f.Message;
    }
  }
  // The refused frees must leave the count alone and the neighbouring images readable.
  EXPECT_EQ(FStorage->GetInUse(), inUse);
  EXPECT_TRUE(Holds(6, 0, 6));
  EXPECT_TRUE(Holds(256, 1, 1001));
}

TEST_F(ChunkedTempStorage, EmptyingTheLastChunkShrinksTheFile) {
  for (int32_t i = 0; i < 3 * 256; ++i) Write(0, i);
  ExpectSize(3 * MB);
  for (int32_t i = 2 * 256; i < 3 * 256; ++i) FStorage->Free(i, 0);
  ExpectSize(2 * MB);
  EXPECT_EQ(FStorage->GetInUse(), 2 * MB);
  // Chunks 0 and 1 are full, so this image starts chunk 2 again at 512.
  EXPECT_EQ(Write(0, 9999), 2 * 256) << "the file grows again for the next chunk";
  ExpectSize(3 * MB);
}

TEST_F(ChunkedTempStorage, EmptyingAMiddleChunkKeepsTheLengthAndFreesItsBlocks) {
  for (int32_t i = 0; i < 3 * 256; ++i) Write(0, i);
  FFs.ClearLog();
  const uint64_t allocatedBefore = uint64_t(FileStat().st_blocks) * 512;
  // A chunk with a used one behind it can't be cut off, since a number fixes its image's place in
  // the file. Its space goes back through one hole from 1 MB to 2 MB, punched when its last image
  // is freed and not slot by slot.
  for (int32_t i = 256; i < 2 * 256; ++i) FStorage->Free(i, 0);
  ExpectSize(3 * MB);
  EXPECT_EQ(FStorage->GetInUse(), 2 * MB);

  int32_t punches = 0;
  for (const TnxFsLogEntry& e : FFs.Log()) {
    if (e.Call != TnxFsCall::PunchHole) continue;
    ++punches;
    EXPECT_EQ(e.Offset, MB);
    EXPECT_EQ(e.Length, MB);
  }
  EXPECT_EQ(punches, 1);
  // The skip ends the test, so the checks below run only where a hole frees space.
  if (!FStorage->IsSparse()) GTEST_SKIP() << "this file system keeps the space of a hole";
  EXPECT_LE(uint64_t(FileStat().st_blocks) * 512, allocatedBefore - MB);
  // Numbers 255 and 512 are the images on either side of the hole.
  EXPECT_TRUE(Holds(255, 0, 255));
  EXPECT_TRUE(Holds(512, 0, 512));

  // The last chunk emptied now takes the empty middle one with it.
  for (int32_t i = 2 * 256; i < 3 * 256; ++i) FStorage->Free(i, 0);
  ExpectSize(MB);
}

TEST_F(ChunkedTempStorage, AFullChunkThatGetsASlotBackIsUsedFirst) {
  for (int32_t i = 0; i < 256; ++i) Write(0, i);
  EXPECT_EQ(Write(0, 256), 256);  // chunk 1 has free slots now
  // Chunk 1 has free slots too, but the slot regained in chunk 0 goes first; after it, writing
  // continues at 257.
  FStorage->Free(17, 0);
  EXPECT_EQ(Write(0, 1017), 17);
  EXPECT_EQ(Write(0, 257), 257);
  EXPECT_TRUE(Holds(17, 0, 1017));

  // The same for 64 KB slots, where the slot is a run of 16 units.
  for (int32_t i = 0; i < 16; ++i) Write(4, 2000 + i);  // chunk 2, full
  EXPECT_EQ(Write(4, 3000), 3 * 256);
  // Unit 48 is the fourth 64 KB slot of chunk 2. Number 560 is handed out before chunk 3's second
  // slot, 784.
  FStorage->Free(2 * 256 + 48, 4);
  EXPECT_EQ(Write(4, 3001), 2 * 256 + 48);
}

TEST_F(ChunkedTempStorage, AnEmptiedChunkServesAnotherSize) {
  for (int32_t i = 0; i < 256; ++i) Write(0, i);
  Write(0, 256);
  for (int32_t i = 0; i < 256; ++i) FStorage->Free(i, 0);
  ExpectSize(2 * MB);  // chunk 0 is not at the end
  // A chunk is tied to a size only while it holds images. Chunk 0 is empty, so it changes from 4
  // KB slots to 32 KB slots, 8 units apart.
  EXPECT_EQ(Write(3, 1), 0) << "the empty chunk before a new one";
  EXPECT_EQ(Write(3, 2), 8);
  EXPECT_TRUE(Holds(0, 3, 1));
  // Number 1 was a 4 KB slot before the change and now lies inside a 32 KB image.
  EXPECT_EQ(ChunkFailureOf([&] { FStorage->Free(1, 0); }).Code, nxeTempStorageBadBlock);
  ExpectSize(2 * MB);
}

// Random writes, reads and frees of every size against a model; every
// image is checked when it comes back, and the file always matches the
// chunks. NX_SEED picks the seed, NX_LONG=1 runs longer.
TEST_F(ChunkedTempStorage, RandomUseMatchesAModel) {
  const char* seedText = std::getenv("NX_SEED");
  // Without NX_SEED the seed differs from run to run. The trace prints it with a failure, so the
  // run can be repeated.
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  const bool longRun = std::getenv("NX_LONG") != nullptr;
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  struct TStored {
    uint8_t SizeCode;
    uint32_t Stamp;
  };
  std::map<int32_t, TStored> model;
  uint64_t inUse = 0;
  uint32_t stamp = 0;
  const int32_t steps = longRun ? 200000 : 6000;
  std::vector<uint8_t> buffer(nxBlockSizeOfCode(nxMaxBlockSizeCode));
  for (int32_t step = 0; step < steps; ++step) {
    // Phases that mostly grow and mostly shrink, so chunks fill and empty.
    const bool growing = (step / 1000) % 2 == 0;
    // While growing, 60 in 100 steps write and 30 remove an image, by ReadAndFree (60 to 79) or
    // Free (90 to 99). While shrinking, 25 write and 65 remove. Picks 80 to 89 only read. An empty
    // model writes whatever the pick, which also keeps the modulo by its size from dividing by
    // zero.
    const uint32_t pick = random() % 100;
    if (model.empty() || pick < (growing ? 60u : 25u)) {
      const auto code = uint8_t(random() % 5);
      const int32_t n = Write(code, ++stamp);
      ASSERT_EQ(model.count(n), 0u) << "number handed out twice: " << n;
      model[n] = {code, stamp};
      inUse += nxBlockSizeOfCode(code);
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      // A copy, not a reference, so n and stored stay usable after the erase below.
      const auto [n, stored] = *it;
      if (pick < 80) {
        FStorage->ReadAndFree(n, stored.SizeCode, buffer.data());
        ASSERT_EQ(std::memcmp(buffer.data(), Image(stored.SizeCode, stored.Stamp).data(),
                              nxBlockSizeOfCode(stored.SizeCode)),
                  0)
            << "number " << n;
        model.erase(it);
        inUse -= nxBlockSizeOfCode(stored.SizeCode);
      } else if (pick < 90) {
        ASSERT_TRUE(Holds(n, stored.SizeCode, stored.Stamp)) << "number " << n;
      } else {
        FStorage->Free(n, stored.SizeCode);
        model.erase(it);
        inUse -= nxBlockSizeOfCode(stored.SizeCode);
      }
    }
    ASSERT_EQ(FStorage->GetInUse(), inUse);
    // The map is ordered, so its last key lies in the highest chunk in use. Empty chunks below
    // that one still count, and an empty model gives -1 and so no chunks.
    const int32_t highest = model.empty() ? -1 : model.rbegin()->first / 256;
    ASSERT_EQ(FStorage->ChunkCount(), highest + 1) << "only trailing empty chunks go";
    if (step % 97 == 0) {
      ASSERT_EQ(uint64_t(FileStat().st_size), FStorage->GetSize());
    }
  }
  for (const auto& [n, stored] : model) FStorage->Free(n, stored.SizeCode);
  EXPECT_EQ(FStorage->GetInUse(), 0u);
  ExpectSize(0);
}

// --- the file -----------------------------------------------------------------

std::string OldStyleName(uint64_t number) {
  // Has to match the storage's own naming, because tests plant files and search the log by it.
  return "RozizAZ_TemporaryStorage_" + std::to_string(::getpid()) + "_" +
         std::to_string(number) + ".tmp";
}

// The number in the name the storage created, 0 for none.
uint64_t CreatedNumber(const TnxFaultFileSystem& fs) {
  const std::string prefix = "RozizAZ_TemporaryStorage_" + std::to_string(::getpid()) + "_";
  uint64_t number = 0;
  for (const TnxFsLogEntry& e : fs.Log()) {
    // Failed attempts at taken names are skipped, and the last match wins. An unnamed file is
    // opened by its folder's path, so it doesn't match and leaves 0.
    if (e.Call != TnxFsCall::Open || e.Result < 0) continue;
    const size_t at = e.Path.find(prefix);
    if (at != std::string::npos) number = std::stoull(e.Path.substr(at + prefix.size()));
  }
  return number;
}

// The iteration order is unspecified, so callers look only at emptiness or count.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

class ChunkedTempStorageFile : public TFolderFixture {
protected:
  // Unnamed files refused once, as on file systems without them; the log
  // starts afresh.
  void RefuseUnnamed() {
    FFs.ClearFaults();
    // This hits the attempt at an unnamed file, after which the storage falls back to creating a
    // named one and unlinking it.
    FFs.AddFault({TnxFsCall::Open, "", 1, false, EOPNOTSUPP});
    FFs.ClearLog();
  }
};

TEST_F(ChunkedTempStorageFile, LeavesNoNameInTheFolderAndIsPrivate) {
  // Both ways of getting a nameless file must end alike: mode 0600, link count 0 and close-on-exec
  // set.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "O_TMPFILE" : "created and unlinked");
    FFs.ClearFaults();
    if (!unnamed) RefuseUnnamed();
    FFs.ClearLog();
    TTestStorage storage(FFolder.Path, FFs);
    const auto image = Image(2, 7);
    EXPECT_EQ(storage.Write(image.data(), 2), 0);
    EXPECT_TRUE(Names(FFolder.Path).empty());
    struct stat st {};
    ASSERT_EQ(::fstat(storage.Handle(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "no name reaches the file";
    EXPECT_NE(::fcntl(storage.Handle(), F_GETFD) & FD_CLOEXEC, 0);
    if (!unnamed) {
      const uint64_t number = CreatedNumber(FFs);
      ASSERT_NE(number, 0u);
      bool unlinked = false;
      for (const TnxFsLogEntry& e : FFs.Log())
        if (e.Call == TnxFsCall::Unlink && e.Result == 0)
          unlinked = e.Path == FFolder.Path + "/" + OldStyleName(number);
      EXPECT_TRUE(unlinked);
    }
  }
}

TEST_F(ChunkedTempStorageFile, AFolderGetsOneSeparator) {
  for (const std::string& folder : {FFolder.Path, FFolder.Path + "/"}) {
    RefuseUnnamed();
    TTestStorage storage(folder, FFs);
    const std::vector<TnxFsLogEntry> log = FFs.Log();
    // The first open is the refused unnamed one, with the folder as its path; the second is the
    // named file. Both must show a single slash whether or not the folder was given with one.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].Path, FFolder.Path + "/") << "the unnamed file in the folder";
    EXPECT_EQ(log[1].Path, FFolder.Path + "/" + OldStyleName(CreatedNumber(FFs)));
  }
  // No folder is the current one, not the root.
  FFs.ClearFaults();
  FFs.ClearLog();
  TTestStorage storage("", FFs);
  EXPECT_EQ(FFs.Log().at(0).Path, "./");
}

TEST_F(ChunkedTempStorageFile, APlantedFileOrLinkOfTheNameIsLeftAlone) {
  // Learn the next number, then plant a file and a link at the two after.
  RefuseUnnamed();
  // Numbers run on from one storage to the next within the process, so the probe's number tells
  // which names come next.
  uint64_t number;
  { TTestStorage probe(FFolder.Path, FFs); number = CreatedNumber(FFs); }
  ASSERT_NE(number, 0u);

  nxtest::TTempFolder elsewhere("nxtempvictim");
  const std::string victim = elsewhere / "victim";
  nxtest::WriteFile(victim, "someone else's data");
  const std::string planted = FFolder / OldStyleName(number + 1);
  const std::string link = FFolder / OldStyleName(number + 2);
  nxtest::WriteFile(planted, "planted");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  RefuseUnnamed();
  {
    TTestStorage storage(FFolder.Path, FFs);
    // The first two names are taken by the file and the link, so the third try succeeds.
    EXPECT_EQ(CreatedNumber(FFs), number + 3);
    // 300 images reach into a second chunk, so the file is written, grown and cut. A planted file
    // opened by mistake would show it.
    for (int32_t i = 0; i < 300; ++i) {
      const auto image = Image(0, i);
      storage.Write(image.data(), 0);
    }
    for (int32_t i = 0; i < 300; ++i) storage.Free(i, 0);
  }
  EXPECT_EQ(nxtest::ReadFile(planted), "planted");
  EXPECT_EQ(nxtest::ReadFile(victim), "someone else's data");
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), victim);
  EXPECT_EQ(Names(FFolder.Path).size(), 2u);

  // A folder full of planted names is refused, never followed.
  for (uint64_t n = number + 4; n < number + 4 + 100; ++n)
    ASSERT_EQ(::symlink(victim.c_str(), (FFolder / OldStyleName(n)).c_str()), 0);
  // Links now hold the storage's next 100 names, so it must give up within 100 tries, and the
  // error is the EEXIST of the last taken name.
  RefuseUnnamed();
  const TChunkFailure f = ChunkFailureOf([&] { TTestStorage storage(FFolder.Path, FFs); });
  EXPECT_TRUE(f.Raised);
  EXPECT_EQ(f.OSError, EEXIST);
  EXPECT_EQ(nxtest::ReadFile(victim), "someone else's data");
}

TEST_F(ChunkedTempStorageFile, TheFileGoesWithTheStorage) {
  int fd;
  {
    TTestStorage storage(FFolder.Path, FFs);
    fd = storage.Handle();
    const auto image = Image(4, 1);
    storage.Write(image.data(), 4);
  }
  bool closed = false;
  for (const TnxFsLogEntry& e : FFs.Log()) closed |= e.Call == TnxFsCall::Close && e.Result == 0;
  EXPECT_TRUE(closed);
  // The system hands closed descriptor numbers out again, so nothing may open a file between the
  // storage's end and this check.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

// --- failures -------------------------------------------------------------------

TEST_F(ChunkedTempStorageFile, FailedCreationRaisesTheOperatingSystemError) {
  struct TCase {
    const char* Name;
    std::vector<TnxFsFault> Faults;
    int Error;
  };
  // EACCES on the unnamed file is final, while EISDIR and EINVAL lead on to a named file, where
  // the second fault strikes. In the third case the file is already open when its unlink fails, so
  // it has to be closed again.
  const std::vector<TCase> cases = {
      {"unnamed file refused", {{TnxFsCall::Open, "", 1, false, EACCES}}, EACCES},
      {"named file refused",
       {{TnxFsCall::Open, "", 1, false, EISDIR}, {TnxFsCall::Open, "RozizAZ", 1, false, ENOSPC}},
       ENOSPC},
      {"unlink refused",
       {{TnxFsCall::Open, "", 1, false, EINVAL}, {TnxFsCall::Unlink, "", 1, false, EPERM}},
       EPERM},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FFs.ClearFaults();
    for (const TnxFsFault& fault : c.Faults) FFs.AddFault(fault);
    FFs.ClearLog();
    const TChunkFailure f = ChunkFailureOf([&] { TTestStorage storage(FFolder.Path, FFs); });
    EXPECT_TRUE(f.Raised);
    EXPECT_EQ(f.OSError, c.Error);
    EXPECT_NE(f.Message.find("Temporary Storage Manager"), std::string::npos) << f.Message;
    int32_t opened = 0, closed = 0;
    for (const TnxFsLogEntry& e : FFs.Log()) {
      // Refused opens yield no descriptor and don't count: the first two cases compare 0 with 0,
      // the third 1 with 1.
      opened += e.Call == TnxFsCall::Open && e.Result >= 0;
      closed += e.Call == TnxFsCall::Close;
    }
    EXPECT_EQ(opened, closed) << "no descriptor left open";
  }
}

TEST_F(ChunkedTempStorage, AFailedWriteTakesNoSlot) {
  struct TCase {
    const char* Name;
    int32_t Before;  // 4 KB images written first
    TnxFsFault Fault;
    int32_t ChunksAfter;
  };
  // A new chunk needs a truncate to grow the file and a write for the image, and either can fail.
  // Both failures must take back the chunk and the length: with 256 images stored, one chunk and 1
  // MB remain.
  const TCase cases[] = {
      {"into a new chunk", 0, {TnxFsCall::Write, "", 1, false, EIO}, 0},
      {"into a chunk in use", 3, {TnxFsCall::Write, "", 1, false, ENOSPC}, 1},
      {"growing the file", 256, {TnxFsCall::Truncate, "", 1, false, EFBIG}, 1},
      {"into a new chunk after a full one", 256, {TnxFsCall::Write, "", 1, false, EIO}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FFs.ClearFaults();
    FStorage = std::make_unique<TTestStorage>(FFolder.Path, FFs);
    for (int32_t i = 0; i < c.Before; ++i) Write(0, i);
    // Added after the first images so that it strikes the write under test. It fires once, so the
    // retry below goes through and shows that the slot wasn't used up.
    FFs.AddFault(c.Fault);
    const TChunkFailure f = ChunkFailureOf([&] { Write(0, 5000); });
    EXPECT_TRUE(f.Raised);
    EXPECT_EQ(f.OSError, c.Fault.Error);
    EXPECT_NE(f.Message.find("Temporary Storage Manager"), std::string::npos) << f.Message;
    EXPECT_EQ(FStorage->GetInUse(), uint64_t(c.Before) * 4096);
    EXPECT_EQ(FStorage->ChunkCount(), c.ChunksAfter);
    ExpectSize(uint64_t(c.ChunksAfter) * MB);
    EXPECT_EQ(Write(0, 5001), c.Before) << "the slot is still the next one";
    EXPECT_TRUE(Holds(c.Before, 0, 5001));
  }
}

TEST_F(ChunkedTempStorage, AFailedReadKeepsTheImage) {
  const int32_t n = Write(3, 42);
  std::vector<uint8_t> buffer(nxBlockSizeOfCode(3));
  FFs.AddFault({TnxFsCall::Read, "", 1, false, EIO});
  // The slot may be given up only after the image has been read, so the same call works when
  // repeated.
  const TChunkFailure f = ChunkFailureOf([&] { FStorage->ReadAndFree(n, 3, buffer.data()); });
  EXPECT_TRUE(f.Raised);
  EXPECT_EQ(f.OSError, EIO);
  EXPECT_NE(f.Message.find("Temporary Storage Manager"), std::string::npos) << f.Message;
  EXPECT_EQ(FStorage->GetInUse(), nxBlockSizeOfCode(3));
  FStorage->ReadAndFree(n, 3, buffer.data());
  EXPECT_EQ(buffer, Image(3, 42));
  EXPECT_EQ(FStorage->GetInUse(), 0u);
}

TEST_F(ChunkedTempStorage, AFileCutShortIsAReadError) {
  const int32_t n = Write(0, 1);
  // Reading past the end of a file returns no bytes and no system error, so the storage itself has
  // to turn the short read into EIO.
  ASSERT_EQ(::ftruncate(FStorage->Handle(), 0), 0);
  std::vector<uint8_t> buffer(4096);
  const TChunkFailure f = ChunkFailureOf([&] { FStorage->ReadCopy(n, 0, buffer.data()); });
  EXPECT_TRUE(f.Raised);
  EXPECT_EQ(f.OSError, EIO);
}

TEST_F(ChunkedTempStorage, AFileThatCannotBeCutKeepsItsEmptyChunksForReuse) {
  for (int32_t i = 0; i < 257; ++i) Write(0, i);
  FFs.AddFault({TnxFsCall::Truncate, "", 1, false, EIO});
  // The failed cut isn't raised to the caller. Chunk 1 stays as an empty chunk at the end of the
  // file, and freeing number 256 a second time is refused as usual.
  FStorage->Free(256, 0);  // the slot is free even though the file stays
  EXPECT_EQ(FStorage->GetInUse(), 256 * 4096u);
  EXPECT_EQ(FStorage->ChunkCount(), 2);
  ExpectSize(2 * MB);
  EXPECT_EQ(ChunkFailureOf([&] { FStorage->Free(256, 0); }).Code, nxeTempStorageBadBlock);
  EXPECT_EQ(Write(1, 1), 256) << "the kept chunk, not a third one";
  ExpectSize(2 * MB);
  FStorage->Free(256, 1);
  ExpectSize(MB);  // cut at the next chance
}

TEST_F(ChunkedTempStorage, WithoutHolesEmptiedChunksKeepTheirSpace) {
  FFs.AddFault({TnxFsCall::PunchHole, "", 1, true, EOPNOTSUPP});
  for (int32_t i = 0; i < 3 * 16; ++i) Write(4, i);
  for (int32_t i = 0; i < 16; ++i) FStorage->Free(i * 16, 4);
  EXPECT_FALSE(FStorage->IsSparse());
  // Empties chunk 1 (numbers 256 to 496) after the refusal. The storage must remember that holes
  // don't work and make no second attempt.
  for (int32_t i = 16; i < 32; ++i) FStorage->Free(256 + (i - 16) * 16, 4);
  int32_t punches = 0;
  for (const TnxFsLogEntry& e : FFs.Log()) punches += e.Call == TnxFsCall::PunchHole;
  EXPECT_EQ(punches, 1) << "not asked again";
  ExpectSize(3 * MB);
  // Stamp 32 is the first image of chunk 2, whose 16 images keep the file at 3 MB.
  EXPECT_TRUE(Holds(512, 4, 32));
}

TEST_F(ChunkedTempStorage, WhenTheNumbersRunOutWritesGive15497) {
  // 512 images of 4 KB fill both chunks. The next write fails without adding a chunk, and one
  // freed slot is enough for writing to go on.
  FStorage->SetMaxChunks(2);
  for (int32_t i = 0; i < 2 * 256; ++i) Write(0, i);
  const TChunkFailure f = ChunkFailureOf([&] { Write(0, 9999); });
  EXPECT_EQ(f.Code, nxeTempStorageFull);
  EXPECT_EQ(FStorage->ChunkCount(), 2);
  FStorage->Free(300, 0);
  EXPECT_EQ(Write(0, 9999), 300);
}

TEST_F(ChunkedTempStorage, SizeCodesOutsideTheTableAreRefused) {
  EXPECT_TRUE(FStorage->CanSwapOut(0));
  EXPECT_TRUE(FStorage->CanSwapOut(4));
  EXPECT_FALSE(FStorage->CanSwapOut(5));
  std::vector<uint8_t> image(4096);
  // The buffer holds just 4 KB, so the code has to be refused before an image is read from it, and
  // no chunk may be opened.
  EXPECT_EQ(ChunkFailureOf([&] { FStorage->Write(image.data(), 5); }).Code, DBIERR_INVALIDPARAM);
  EXPECT_EQ(FStorage->ChunkCount(), 0);
}

}  // namespace
}  // namespace nx
