/*
 * Pins down the on-disk file headers of versions 1 and 2 by comparing raw block images byte for
 * byte and by damaging single fields to see which error comes back. Some tests work on a detached
 * file object and an image in memory; others write images to the fixture's disk and go through
 * open, buffer manager and transaction. Changes to blocks follow one order: open the header for
 * writing, change blocks, let the header go, commit, and then read the disk. Fixed offsets, such
 * as 28 for the count of cached free numbers, tie the tests to the layout, so a layout change
 * touches numbers throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/StorageTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxseHeaderAccess.h"

namespace nx {
namespace {

using namespace nxtest;

// Ends a transaction by handing it to its own BufferManager, so a test needs nothing beyond a
// manager to commit block changes or to undo them.
class TTestTransaction : public TnxBaseTransaction {
public:
  using TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

using TImage = std::vector<uint8_t>;

// Goes through memcpy because header words may sit at odd offsets, such as 17 for the size of the
// encryption area or 261 for a section start. The bytes land in the machine's own order; the
// expected images assume the low byte first.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Expects code from f; answers the message.
std::string HeaderCodeOf(const std::function<void()>& f) {
  // Only EnxBaseException is turned into text, as code, space, message. An exception of another
  // type escapes and fails the test by itself.
  try {
    f();
  } catch (const EnxBaseException& e) {
    return std::to_string(e.ErrorCode()) + " " + e.GetRawMessage();
  }
  return "no error";
}

// Cuts at the first space, so "8961 Corrupt table/index header." gives "8961". "no error" gives
// "no", which can't equal a number, so EXPECT_CODE also fails when nothing is thrown.
std::string CodePart(const std::string& result) { return result.substr(0, result.find(' ')); }

// The expression runs once, inside a lambda that captures by reference, so it may use and change
// the test's locals. Commas in it must stand inside parentheses, or the preprocessor takes them as
// further macro arguments.
#define EXPECT_CODE(code, expr) EXPECT_EQ(CodePart(HeaderCodeOf([&] { expr; })), std::to_string(code))

class HeaderAccessTest : public ::testing::Test, public TStorageFixture {
protected:
  // Formats and engines are registered through calls that take no registry object, so the entries
  // outlive a single fixture. Each test gets a fresh fixture: the constructor registers both, and
  // the destructor takes them back in reverse order, leaving nothing for the next test to collide
  // with.
  HeaderAccessTest() {
    nxRegisterHeaderAccesses();
    nxRegisterEncryptionEngine<TTestCipher>("Cipher", nxEncryptionUserSide);
  }
  ~HeaderAccessTest() override {
    TnxBaseEncryptionEngine::UnregisterEngine(nxClassOf<TTestCipher>());
    nxUnregisterHeaderAccesses();
  }

  // A file object that is not opened, for the formats' own operations.
  std::unique_ptr<TnxDualWin32File> Detached(uint8_t code = 0, const std::string& engine = "") {
    auto file = std::make_unique<TnxDualWin32File>(Fs);
    // This path appears word for word in the messages that the block checks expect, so changing it
    // breaks those comparisons.
    file->FileName = "/db/x.nx1";
    file->BlockSizeCode = code;
    file->EncryptionEngineName = engine;
    return file;
  }

  // A new version-2 header made by the format, over an image of garbage.
  TImage NewHeader(uint8_t code = 0, const std::string& engine = "") {
    auto file = Detached(code, engine);
    // A byte the format forgot to write would remain 0xCC and show up in the comparisons; a zeroed
    // buffer would hide it.
    TImage image(file->BlockSize(), 0xCC);
    TnxBaseFileHeaderAccessFactory::CreateForNewFile("NX!2", image.data(), *file);
    return image;
  }

  void WriteFile(const std::string& name, const std::vector<TImage>& blocks) {
    // O_TRUNC matters where a test writes the same name twice: no tail of the earlier file is
    // left. The blocks are laid end to end, each with its own size, so the position in the vector
    // equals the block number only while all images have the file's block size.
    const int fd = Disk.Open("/db/" + name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    uint64_t at = 0;
    for (const TImage& b : blocks) {
      Disk.PWrite(fd, b.data(), b.size(), at);
      at += b.size();
    }
    Disk.Close(fd);
  }

  // A new, empty version-2 file of 4 KB blocks, committed.
  TnxBaseFile& Create(const std::string& name, const std::string& engine = "") {
    auto file = std::make_unique<TnxDualWin32File>(Fs);
    file->FileName = "/db/" + name;
    file->BufferManager = Manager.get();
    file->EncryptionEngineName = engine;
    file->Open(nxamReadWrite, nxsmExclusive, true, false);
    // The file object moves into Files before the header is made, and from here on the local
    // pointer is empty, hence Files.back() below. The reference returned stays valid when Files
    // grows, because the vector holds pointers and not the objects.
    Files.push_back(std::move(file));
    TTestTransaction t(*Manager, false, nullptr);
    Files.back()->InitNewHeader(&t, nullptr, "NX!2");
    t.Commit();
    return *Files.back();
  }
};

// ---------------------------------------------------------------------------
// New headers, byte for byte

TEST_F(HeaderAccessTest, ANewVersion2HeaderIsTheseBytes) {
  // Whatever is not set below must be zero, including the block number at 4 and the commit stamp
  // at 8. The engine name further down is written as two literals because the hex escape \x06
  // would otherwise swallow the C of "Cipher".
  TImage expected(4096, 0);
  std::memcpy(expected.data(), "NX!2", 4);
  Put32(&expected[20], 4092);        // 4096 - owner number
  Put32(&expected[24], 0xFFFFFFFF);  // no free-block map
  Put32(&expected[32], 1);           // block 0 in use
  Put32(&expected[36], 20706);
  Put16(&expected[256], 4091);  // sections end below the last usable byte
  EXPECT_EQ(NewHeader(), expected);

  // With the engine: its name, a 48-byte area below the sections, 16 bytes
  // off every block.
  std::memcpy(&expected[40], "\x06" "Cipher", 7);
  // The numbers hang together: 4096 - 4 for the owner - 16 for the engine gives 4076 usable bytes,
  // and 4076 - 1 - 48 gives 4027, where the encryption area starts and the sections end.
  Put16(&expected[17], 48);
  Put32(&expected[20], 4076);
  Put16(&expected[256], 4027);
  EXPECT_EQ(NewHeader(0, "Cipher"), expected);

  auto file = Detached(0, "Cipher");
  TImage image(4096);
  auto factory = TnxBaseFileHeaderAccessFactory::CreateForNewFile("NX!2", image.data(), *file);
  EXPECT_EQ(file->UsableBlockSize, 4076u);
  EXPECT_EQ(file->UsedBlockCount, 1u);
  // The area is a view into the image passed in and not a copy, which is why the pointers can be
  // compared.
  EXPECT_EQ(factory->EncryptionHeaderArea(image.data()).data(), image.data() + 4027);
  EXPECT_EQ(factory->EncryptionHeaderArea(image.data()).size(), 48u);
  EXPECT_EQ(factory->GetNextBlockNumber(image.data()), 1u);
}

TEST_F(HeaderAccessTest, NewHeadersKeepTheServersVersionAndCutLongNames) {
  // Size code 2 stands for blocks of 16384 bytes. A name field is a length byte plus 31
  // characters, so 72 + 32 ends at 104, where the cached free numbers begin; a longer name would
  // run over them. The cut shows in the file object as well as in the image.
  auto file = Detached(2);
  file->FileVersion = 20000;
  file->StreamEngineName = std::string(40, 's');
  TImage image(file->BlockSize());
  TnxBaseFileHeaderAccessFactory::CreateForNewFile("NX!2", image.data(), *file);
  EXPECT_EQ(Get32(&image[36]), 20000u);
  EXPECT_EQ(image[72], 31);
  EXPECT_EQ(file->StreamEngineName, std::string(31, 's'));
  EXPECT_EQ(image[16], 2);
  EXPECT_EQ(Get32(&image[20]), 16384u - 4);
}

TEST_F(HeaderAccessTest, Version1CreatesNoFilesAndOverheadsComeBySignature) {
  auto file = Detached();
  TImage image(4096);
  EXPECT_EQ(HeaderCodeOf([&] { TnxBaseFileHeaderAccessFactory::CreateForNewFile("NX!1", image.data(), *file); }),
            "12289 Can't create new files with v1 header");
  // The overhead of 4 is the owner number at the end of a version 2 block; version 1 blocks carry
  // none. Both signatures and engine names are matched without regard to case.
  EXPECT_EQ(TnxBaseFileHeaderAccessFactory::GetPerBlockOverheadForSignature("NX!2"), 4);
  EXPECT_EQ(TnxBaseFileHeaderAccessFactory::GetPerBlockOverheadForSignature("nx!1"), 0);
  EXPECT_CODE(nxeUnknownHeaderAccess, TnxBaseFileHeaderAccessFactory::GetPerBlockOverheadForSignature("NX!3"));
  EXPECT_EQ(TnxBaseEncryptionEngine::GetBlockOverheadByName("", 0, 0), 0);
  EXPECT_EQ(TnxBaseEncryptionEngine::GetBlockOverheadByName("cipher", 0, 0), 16);
}

TEST_F(HeaderAccessTest, DictionariesAreAdjustedByTheirHeaderSignature) {
  // The flag tells whether a file is about to be created. A dictionary without a signature passes,
  // "NX!1" is accepted only when the flag is false, and an unknown signature is refused even then.
  auto dictionary = TnxDataDictionary::Create();
  EXPECT_NO_THROW(TnxBaseFileHeaderAccessFactory::AdjustDictionaryForSignature(*dictionary, true));
  dictionary->SetHeaderSignature("NX!1");
  EXPECT_NO_THROW(TnxBaseFileHeaderAccessFactory::AdjustDictionaryForSignature(*dictionary, false));
  EXPECT_EQ(HeaderCodeOf([&] { TnxBaseFileHeaderAccessFactory::AdjustDictionaryForSignature(*dictionary, true); }),
            "12289 Can't create new files with v1 header");
  dictionary->SetHeaderSignature("NX!9");
  EXPECT_CODE(nxeUnknownHeaderAccess,
              TnxBaseFileHeaderAccessFactory::AdjustDictionaryForSignature(*dictionary, false));
}

// ---------------------------------------------------------------------------
// Sections

TEST_F(HeaderAccessTest, SectionsAreLaidDownFromTheTopAndFoundByName) {
  TImage image = NewHeader();
  auto file = Detached();
  // NewHeader filled in a file object of its own, so this one must be given its usable size by
  // hand: 4096 - 4.
  file->UsableBlockSize = 4092;
  uint8_t* h = image.data();
  // The word at 256 holds where the sections end, 4091. The first section starts at 4091 - 100 =
  // 3991, the next at 3991 - 20 = 3971. In the directory these starts read 97 0F and 83 0F, low
  // byte first.
  EXPECT_EQ(nxFindOrAddSection2x(*file, h, "Record", 100, false, true), 3991u);
  EXPECT_EQ(nxFindOrAddSection2x(*file, h, "Blob", 20, false, true), 3971u);
  // Directory: length, name, start; then the end byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 258), 17),
            std::string("\x06Record\x97\x0F\x04" "Blob\x83\x0F\x00", 17));
  // The last flag permits adding and the one before it permits meeting an existing section while
  // adding. So "blob" with both set finds the old section, while "Blob" with only the last set is
  // a duplicate. A found section must also have the size asked for: 21 against a stored 20 counts
  // as a corrupt header.
  EXPECT_EQ(nxFindOrAddSection2x(*file, h, "RECORD", 100, false, false), 3991u);
  EXPECT_EQ(nxFindOrAddSection2x(*file, h, "blob", 20, true, true), 3971u);
  EXPECT_EQ(HeaderCodeOf([&] { nxFindOrAddSection2x(*file, h, "Blob", 21, true, false); }),
            "8961 Corrupt table/index header.");
  EXPECT_CODE(DBIERR_NAMENOTUNIQUE, nxFindOrAddSection2x(*file, h, "Blob", 20, false, true));
  EXPECT_CODE(DBIERR_OBJNOTFOUND, nxFindOrAddSection2x(*file, h, "Stream", 20, false, false));
}

TEST_F(HeaderAccessTest, SectionsFillTheHeaderUpToItsLastByteAndNoFurther) {
  TImage image = NewHeader();
  auto file = Detached();
  file->UsableBlockSize = 4092;
  uint8_t* h = image.data();
  // Entries of 3-letter names take 6 bytes, and the end byte must stay
  // free below the sections.
  uint32_t lowest = 4091, end = 258;
  // Each round needs 255 bytes for the section, 6 for its entry and 1 for the end byte, with one
  // more to spare. A round shrinks the gap by 261, from 4091 - 258 = 3833 down to 179 after 14
  // rounds.
  for (int i = 0; lowest - end >= 255 + 6 + 1 + 1; ++i) {
    char name[4];
    std::snprintf(name, sizeof name, "S%02d", i % 100);
    lowest = nxFindOrAddSection2x(*file, h, name, 255, false, true);
    end += 6;
  }
  // A last section "Z" may use what its 4-byte entry and the end byte
  // leave.
  const uint32_t room = lowest - end - 5;
  // 179 bytes of gap less 4 for the entry of "Z" and 1 for the end byte leave 174. The assertion
  // stops the test if the layout changes, since the edge cases below would then no longer sit on
  // the edge.
  ASSERT_EQ(room, 174u);
  const TImage full = image;
  EXPECT_EQ(HeaderCodeOf([&] { nxFindOrAddSection2x(*file, h, "Z", room + 1, false, true); }),
            "9473 File header is full");
  EXPECT_EQ(image, full) << "a refused section leaves the header unchanged";
  EXPECT_EQ(nxFindOrAddSection2x(*file, h, "Z", room, false, true), end + 5);
  EXPECT_EQ(h[end + 4], 0) << "the end byte lies just below the new section";
  // Even a section of no bytes needs its directory entry, and the gap now holds just the end byte.
  EXPECT_CODE(DBIERR_NOMEMORY, nxFindOrAddSection2x(*file, h, "Y", 0, false, true));
}

// ---------------------------------------------------------------------------
// Reading headers

TEST_F(HeaderAccessTest, ReadingLoadsTheFileAndLargeBlocksAreReadWhole) {
  auto file = Detached(1);
  file->StreamEngineName = "Streams";
  TImage block0(8192);
  auto factory = TnxBaseFileHeaderAccessFactory::CreateForNewFile("NX!2", block0.data(), *file);
  file->UsableBlockSize = 8188;
  // A section above the first 4 KB, only found when the whole block is read.
  const uint32_t at = nxFindOrAddSection2x(*file, block0.data(), "High", 9, false, true);
  ASSERT_GT(at, 4096u);
  // A new header counts only block 0 as used; the count is raised to match the three blocks
  // written below.
  Put32(&block0[32], 3);
  WriteFile("big.nx1", {block0, TImage(8192), TImage(8192)});
  TnxBaseFile& f = OpenTable("big.nx1");
  EXPECT_EQ(f.BlockSizeCode, 1);
  EXPECT_EQ(f.UsableBlockSize, 8188u);
  EXPECT_EQ(f.UsedBlockCount, 3u);
  EXPECT_EQ(f.StreamEngineName, "Streams");
  EXPECT_EQ(f.FileVersion, 20706);
  EXPECT_EQ(std::string(f.HeaderSignature, 4), "NX!2");
  EXPECT_GT(f.MaxBlockCount, 3u);
  TnxBlockAccess access(f, 0, "big");
  auto header = access.OpenHeader(nullptr, false);
  EXPECT_EQ(header->FindOrAddSection("high", 9, true, false), at);
  // These calls go through a header opened without a transaction and for reading. Lookups work on
  // it, but adding a section is refused with a write error. The stamp reads 0 because the image
  // was written straight to disk and never committed.
  EXPECT_EQ(header->GetNextBlockNumber(), 3u);
  EXPECT_CODE(DBIERR_WRITEERR, header->FindOrAddSection("New", 9, false, true));
  EXPECT_EQ(access.GetFileLSN(nullptr), 0u);
}

// One row of the damage table: a label, the error code expected and a function that spoils a sound
// header image in place. The label also becomes part of the test's name, so labels must remain
// distinct once punctuation is replaced.
struct TDamage {
  const char* Name;
  TnxErrorCode Code;
  // Gets the image that the test has prepared, so the offsets rely on its layout: the "Ab" entry
  // takes 258 to 262 and "Cd" starts at 263. Writing 3700 at 266, for instance, makes "Cd" run
  // from 3700 up to 4081, which is 381 bytes and over the limit of 255.
  std::function<void(uint8_t*)> Apply;
};

// One fault each, on a header with two sections and two cached free
// numbers in a file of 4 blocks.
const TDamage kDamages[] = {
    {"unknown signature", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { std::memcpy(h, "NX!3", 4); }},
    {"size code 5", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { h[16] = 5; }},
    {"size code 255", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { h[16] = 255; }},
    {"usable size off by one", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 20, 4091); }},
    {"usable size of an unencrypted v1", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 20, 4096); }},
    {"next new block 0", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 32, 0); }},
    {"next new block past the maximum", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 32, 1048576); }},
    {"21 cached numbers", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 28, 21); }},
    {"a huge cached count", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 28, 0x80000000); }},
    {"cached number 0", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 104, 0); }},
    {"cached number not in use", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 104, 4); }},
    {"cached number twice", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 108, Get32(h + 104)); }},
    {"map head not in use", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 24, 9); }},
    {"map head block 0", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put32(h + 24, 0); }},
    {"engine name of 32", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { h[40] = 32; }},
    {"stream name of 255", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { h[72] = 255; }},
    {"section area past the block", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 256, 4092); }},
    {"section area of 65535", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 256, 65535); }},
    {"section area over the directory", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 256, 258); }},
    {"encryption area over the directory", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 17, 3900); }},
    {"encryption area larger than the block", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 17, 65535); }},
    {"encryption area under the sections", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 17, 8); }},
    {"section at the area end", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 261, 4091); }},
    {"sections overlapping", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 266, 4085); }},
    {"section over 255 bytes", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 266, 3700); }},
    {"entry of a 255 byte name", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { h[258] = 255; std::memset(h + 259, 'x', 255); }},
    {"entry running past the area", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { Put16(h + 256, 262); }},
    {"directory without an end", DBIERR_CANNOTOPENFILE, [](uint8_t* h) { std::memset(h + 258, 1, 4091 - 258); }},
    {"created by a newer engine", nxeNewerTableVersion, [](uint8_t* h) { Put32(h + 36, 20707); }},
    {"unknown encryption engine", nxeUnknownSubEngine, [](uint8_t* h) { std::memcpy(h + 40, "\x03" "abc", 4); }},
};

class DamagedHeaders : public HeaderAccessTest, public ::testing::WithParamInterface<TDamage> {};

// First proves that the undamaged image opens, so that the later failure can be put down to the
// single change made by the row and not to the setup.
TEST_P(DamagedHeaders, FailWithTheirCodeAndLeaveNoFactory) {
  TImage h = NewHeader();
  auto file = Detached();
  file->UsableBlockSize = 4092;
  // Entries at 258 (start at 261: 4081) and 263 (start at 266: 4071).
  nxFindOrAddSection2x(*file, h.data(), "Ab", 10, false, true);
  nxFindOrAddSection2x(*file, h.data(), "Cd", 10, false, true);
  Disk.SetFileSystemType(0x4d44);  // FAT: at most 1048575 blocks of 4 KB
  // Four blocks are in use, 0 to 3, and two free numbers are cached, 2 and 3. That makes 4 the
  // first number out of use, which the rows for unused numbers build on.
  Put32(&h[32], 4);
  Put32(&h[28], 2);
  Put32(&h[104], 2);
  Put32(&h[108], 3);
  WriteFile("bad.nx1", {h, TImage(4096), TImage(4096), TImage(4096)});
  // The clean header reads.
  ASSERT_NO_THROW(OpenTable("bad.nx1"));
  // The file is dropped from the manager, closed and forgotten before its name is rewritten and
  // opened again exclusively.
  Manager->ReleaseFile(*Files.back());
  Files.back()->Close();
  Files.pop_back();

  GetParam().Apply(h.data());
  WriteFile("bad.nx1", {h, TImage(4096), TImage(4096), TImage(4096)});
  // Opened by hand, so that file2 is still there to be examined after its header has been refused.
  auto file2 = std::make_unique<TnxDualWin32File>(Fs);
  file2->FileName = "/db/bad.nx1";
  file2->BufferManager = Manager.get();
  file2->Open(nxamReadWrite, nxsmExclusive, false, false);
  TnxReleaseRecord release;
  EXPECT_CODE(GetParam().Code, Manager->GetFileHeaderBlock(*file2, nullptr, release, false, nullptr))
      << GetParam().Name;
  // A refused header must leave no trace: no factory on the file object, and no cached block 0
  // that a later read could be served from.
  EXPECT_FALSE(file2->HeaderAccessFactory) << GetParam().Name;
  EXPECT_FALSE(Manager->IsCached(*file2, 0)) << GetParam().Name;
  file2->Close();
}

INSTANTIATE_TEST_SUITE_P(OneFaultEach, DamagedHeaders, ::testing::ValuesIn(kDamages),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "size
                           // code 5" becomes "size_code_5". The cast is needed because isalnum is
                           // undefined for negative char values.
                           std::string name;
                           for (const char* p = info.param.Name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST_F(HeaderAccessTest, AShortFileFailsToRead) {
  // The header promises blocks of 8192 bytes by its size code of 1, but the file ends after 4096.
  TImage h = NewHeader(1);
  h.resize(4096);
  WriteFile("short.nx1", {h});
  auto file = std::make_unique<TnxDualWin32File>(Fs);
  file->FileName = "/db/short.nx1";
  file->Open(nxamReadWrite, nxsmExclusive, false, false);
  EXPECT_THROW(file->ReadHeader(nullptr), EnxBaseException);
  EXPECT_FALSE(file->HeaderAccessFactory);
  file->Close();
}

// ---------------------------------------------------------------------------
// Block checks

TEST_F(HeaderAccessTest, BlockChecksOfVersion2) {
  auto file = Detached();
  file->UsableBlockSize = 4092;
  // Sets the upper limit for ordinary owners: 10 passes below and 11 is refused. The special
  // owners 0x7FFFFFFF and 0x7FFFFFFE lie above it and are tied to the signatures "FBMH" and
  // "CHOF".
  file->HighestValidOwner = 10;
  Tnx2xFileHeaderAccessFactory factory(*file);
  TImage b(4096);
  // Reuses the one buffer b and wipes it first, so a returned pointer is good only until the next
  // call. The number goes to offset 4 and the owner into the last four bytes.
  auto block = [&](const char* sig, uint32_t number, uint32_t owner) {
    std::fill(b.begin(), b.end(), 0);
    std::memcpy(b.data(), sig, 4);
    Put32(&b[4], number);
    Put32(&b[4092], owner);
    return b.data();
  };
  // VerifyBlock compares with what the caller expects, while VerifyLoadedBlock, further down,
  // knows only the block number and judges signature and owner against each other.
  EXPECT_NO_THROW(factory.VerifyBlock(block("NXDH", 5, 7), 5, 7));
  EXPECT_NO_THROW(factory.VerifyBlock(block("NXDH", 0, 7), 5, 0)) << "0 passes without an owner";
  EXPECT_EQ(HeaderCodeOf([&] { factory.VerifyBlock(block("NXDH", 0, 7), 5, 7); }),
            "8962 Block 5 is identified as block 0 in the block header in file \"/db/x.nx1\"");
  EXPECT_EQ(HeaderCodeOf([&] { factory.VerifyBlock(block("NXDH", 5, 8), 5, 7); }),
            "8962 Expected BlockOwnerID 7 but found 8 in file \"/db/x.nx1\" for block 5");
  EXPECT_EQ(factory.GetBlockOwnerID(block("NXDH", 5, 8)), 8u);

  EXPECT_NO_THROW(factory.VerifyLoadedBlock(block("NX!2", 0, 0), 0));
  EXPECT_NO_THROW(factory.VerifyLoadedBlock(block("FBMH", 3, 0x7FFFFFFF), 3));
  EXPECT_NO_THROW(factory.VerifyLoadedBlock(block("CHOF", 3, 0x7FFFFFFE), 3));
  EXPECT_NO_THROW(factory.VerifyLoadedBlock(block("NXIH", 3, 10), 3));
  EXPECT_EQ(HeaderCodeOf([&] { factory.VerifyLoadedBlock(block("NX!1", 0, 0), 0); }),
            "8962 Block 0 has not the correct signature");
  EXPECT_CODE(DBIERR_FILECORRUPT, factory.VerifyLoadedBlock(block("NXIH", 4, 10), 3));
  EXPECT_EQ(HeaderCodeOf([&] { factory.VerifyLoadedBlock(block("NXIH", 3, 0x7FFFFFFE), 3); }),
            "8962 Block 3 in file \"/db/x.nx1\" has the BlockOwnerID of a child header overflow "
            "block but has a signature of \"NXIH\"");
  EXPECT_EQ(HeaderCodeOf([&] { factory.VerifyLoadedBlock(block("NXIH", 3, 0x7FFFFFFF), 3); }),
            "8962 Block 3 in file \"/db/x.nx1\" has the BlockOwnerID of the free block map but "
            "has a signature of \"NXIH\"");
  EXPECT_EQ(HeaderCodeOf([&] { factory.VerifyLoadedBlock(block("NXIH", 3, 11), 3); }),
            "8962 Expected BlockOwnerID smaller or equal to 10 but found 11 in file \"/db/x.nx1\" "
            "for block 3. The header signature is \"NXIH\"");
  EXPECT_CODE(DBIERR_FILECORRUPT, factory.VerifyLoadedBlock(block("NXIH", 3, 0x80000000), 3));
}


// ---------------------------------------------------------------------------
// Allocating and freeing (version 2)

class AllocationTest : public HeaderAccessTest {
protected:
  // Blocks 1 .. count allocated to owner 5, committed.
  TnxBaseFile& FileWithBlocks(uint32_t count) {
    TnxBaseFile& file = Create("a.nx1");
    Access = std::make_unique<TnxBlockAccess>(file, 0, "a");
    TTestTransaction t(*Manager, false, nullptr);
    // The transaction is declared before the header, so on leaving the scope the header is
    // destroyed first. Where a test commits, it resets the header by hand beforehand.
    auto header = Access->OpenHeader(&t, true);
    for (uint32_t n = 1; n <= count; ++n) {
      TnxBlockGuard guard;
      // The call fills guard.Record and returns the image, and both belong in the same guard. A
      // new file uses only block 0, so the numbers come out as 1, 2, 3 and so on. The signature is
      // left zero by the allocation and is the caller's to write.
      guard.Image = header->AllocateBlock(&t, 5, guard.Record);
      EXPECT_EQ(Get32(guard.Image + 4), n);
      std::memcpy(guard.Image, "NXDH", 4);
    }
    header.reset();
    t.Commit();
    return file;
  }
  // Passes 5 as the expected owner, matching what FileWithBlocks assigns. Blocks taken through
  // Allocate belong to owner 6 by default and don't fit this helper.
  void Free(TnxBaseFileHeaderAccess& header, TnxBaseTransaction& t, uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Access->GetBlock(&t, n, guard.Record, true, 5);
    header.FreeBlock(&t, guard.Image);
  }
  uint32_t Allocate(TnxBaseFileHeaderAccess& header, TnxBaseTransaction& t, uint32_t owner = 6) {
    TnxBlockGuard guard;
    guard.Image = header.AllocateBlock(&t, owner, guard.Record);
    return Get32(guard.Image + 4);
  }
  // Lists the free numbers in stored order: the count at 28, then four bytes each from 104. The
  // last one is the next to be handed out.
  std::vector<uint32_t> Cached(const uint8_t* h) {
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < Get32(h + 28); ++i) numbers.push_back(Get32(h + 104 + 4 * i));
    return numbers;
  }
  std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> numbers;
    for (uint32_t n = from; n <= to; ++n) numbers.push_back(n);
    return numbers;
  }

  // Kept as a member because Free and the sub-header helpers use it after FileWithBlocks has
  // returned. A test that calls Create itself must set it first.
  std::unique_ptr<TnxBlockAccess> Access;
};

TEST_F(AllocationTest, ACreatedFileHoldsTheNewHeaderOnDisk) {
  Create("n.nx1");
  const std::string disk = DiskBlock("n.nx1", 0);
  ASSERT_EQ(disk.size(), 4096u);
  TImage expected = NewHeader();
  std::memcpy(expected.data() + 8, disk.data() + 8, 8);  // the commit's stamp
  EXPECT_EQ(TImage(disk.begin(), disk.end()), expected);
  EXPECT_NE(Get64(reinterpret_cast<const uint8_t*>(disk.data()) + 8), 0u);
}

TEST_F(AllocationTest, FreeingTwentyCachesThemAndTheTwentyFirstBecomesAMapOfFifteen) {
  TnxBaseFile& file = FileWithBlocks(21);
  {
    TTestTransaction t(*Manager, false, nullptr);
    auto header = Access->OpenHeader(&t, true);
    for (uint32_t n = 1; n <= 20; ++n) Free(*header, t, n);
    EXPECT_EQ(Cached(header->HeaderImage()), Range(1, 20));
    // The cache is full at 20, so block 21 turns into a map and takes over the upper 15 numbers, 6
    // to 20. Numbers 1 to 5 remain cached and the map head at 24 becomes 21.
    Free(*header, t, 21);
    EXPECT_EQ(Cached(header->HeaderImage()), Range(1, 5));
    EXPECT_EQ(Get32(header->HeaderImage() + 24), 21u);
    header.reset();
    t.Commit();
  }
  // The map block, byte for byte.
  TImage map(4096, 0);
  std::memcpy(map.data(), "FBMH", 4);
  Put32(&map[4], 21);
  Put32(&map[16], 0xFFFFFFFF);  // no next map
  // The capacity is what fits between the 28-byte map header and the owner number: (4092 - 28) / 4
  // = 1016 entries.
  Put32(&map[20], (4092 - 28) / 4);
  Put32(&map[24], 15);
  for (uint32_t i = 0; i < 15; ++i) Put32(&map[28 + 4 * i], 6 + i);
  Put32(&map[4092], 0x7FFFFFFF);
  const std::string disk = DiskBlock("a.nx1", 21);
  ASSERT_EQ(disk.size(), 4096u);
  // The commit stamp can't be foretold, so it is copied from the disk; every other byte is
  // compared.
  std::memcpy(map.data() + 8, disk.data() + 8, 8);
  EXPECT_EQ(TImage(disk.begin(), disk.end()), map);

  // Cached numbers go first, last in first out; then the map, which,
  // emptied, is itself handed out.
  TTestTransaction t(*Manager, false, nullptr);
  auto header = Access->OpenHeader(&t, true);
  for (uint32_t n = 5; n >= 1; --n) EXPECT_EQ(Allocate(*header, t), n);
  EXPECT_EQ(Allocate(*header, t), 21u);
  EXPECT_EQ(Cached(header->HeaderImage()), Range(6, 20));
  EXPECT_EQ(Get32(header->HeaderImage() + 24), 0xFFFFFFFFu);
  EXPECT_EQ(Allocate(*header, t), 20u);
  // 22 was the next new number after allocating 1 to 21, and it has not moved: all seven
  // allocations came out of the free numbers.
  EXPECT_EQ(Get32(header->HeaderImage() + 32), 22u) << "nothing new while free numbers last";
  (void)file;
}

TEST_F(AllocationTest, AMapOfThreeIsHandedOutItselfLeavingThreeCached) {
  FileWithBlocks(21);
  TTestTransaction t(*Manager, false, nullptr);
  auto header = Access->OpenHeader(&t, true);
  for (uint32_t n = 1; n <= 21; ++n) Free(*header, t, n);
  // Takes the cached numbers 5 down to 1, so the next allocation has to turn to the map.
  for (int i = 0; i < 5; ++i) Allocate(*header, t);
  {
    TnxBlockGuard guard;
    // A map block carries the special owner 0x7FFFFFFF, so that has to be the expected owner here
    // and not 5.
    guard.Image = Access->GetBlock(&t, 21, guard.Record, true, 0x7FFFFFFF);
    Put32(guard.Image + 24, 3);  // the map keeps 6, 7, 8
  }
  EXPECT_EQ(Allocate(*header, t), 21u);
  EXPECT_EQ(Cached(header->HeaderImage()), Range(6, 8));
  EXPECT_EQ(Allocate(*header, t), 8u);
}

TEST_F(AllocationTest, ABlockHandedOutIsZerosButForItsNumberAndOwner) {
  FileWithBlocks(3);
  TTestTransaction t(*Manager, false, nullptr);
  auto header = Access->OpenHeader(&t, true);
  {
    TnxBlockGuard guard;
    guard.Image = Access->GetBlock(&t, 2, guard.Record, true, 5);
    // Fills everything between the 16-byte block header and the owner number, so old content that
    // survives the round trip is sure to be seen.
    std::memset(guard.Image + 16, 0xAB, 4092 - 16);
    header->FreeBlock(&t, guard.Image);
  }
  TnxBlockGuard guard;
  // Block 2 is the only free number, so it comes straight back, now for owner 9.
  guard.Image = header->AllocateBlock(&t, 9, guard.Record);
  TImage expected(4096, 0);
  Put32(&expected[4], 2);
  Put32(&expected[4092], 9);
  std::memcpy(expected.data() + 8, guard.Image + 8, 8);
  EXPECT_EQ(TImage(guard.Image, guard.Image + 4096), expected);
}

TEST_F(AllocationTest, FreeingRefusesBlockZeroUnusedAndFreeBlocks) {
  FileWithBlocks(3);
  TTestTransaction t(*Manager, false, nullptr);
  auto header = Access->OpenHeader(&t, true);
  // An image of zeros carries block number 0, which is the header itself. Blocks 0 to 3 are in
  // use, so 4 is the first number past the count.
  TImage fake(4096, 0);
  EXPECT_CODE(DBIERR_FILECORRUPT, header->FreeBlock(&t, fake.data())) << "block 0";
  Put32(&fake[4], 4);
  EXPECT_CODE(DBIERR_FILECORRUPT, header->FreeBlock(&t, fake.data())) << "past the used count";
  // Number 3 is in use and not cached, so here the signature "DEAD" alone has to cause the
  // refusal.
  std::memcpy(fake.data(), "DEAD", 4);
  Put32(&fake[4], 3);
  EXPECT_CODE(DBIERR_FILECORRUPT, header->FreeBlock(&t, fake.data())) << "already free";
  Free(*header, t, 3);
  TnxBlockGuard guard;
  // An expected owner of 0 switches off the owner comparison, so the freed block can be fetched
  // again. The cache must then still hold 3 just once; a double entry would hand the same block to
  // two users.
  guard.Image = Access->GetBlock(&t, 3, guard.Record, true, 0);
  EXPECT_CODE(DBIERR_FILECORRUPT, header->FreeBlock(&t, guard.Image)) << "freed twice";
  EXPECT_EQ(Cached(header->HeaderImage()), std::vector<uint32_t>{3});
}

TEST_F(AllocationTest, AReadOnlyHeaderChangesNothing) {
  FileWithBlocks(1);
  TTestTransaction t(*Manager, false, nullptr);
  auto header = Access->OpenHeader(&t, false);
  TnxReleaseRecord release;
  EXPECT_CODE(DBIERR_WRITEERR, header->AllocateBlock(&t, 5, release));
  TImage block(4096, 0);
  Put32(&block[4], 1);
  EXPECT_CODE(DBIERR_WRITEERR, header->FreeBlock(&t, block.data()));
  // The same header object can be upgraded in place. Getting block 2 next also shows that the
  // refused calls used up no number.
  header->MakeWritable(&t);
  EXPECT_EQ(Allocate(*header, t), 2u);
}

TEST_F(AllocationTest, DamagedFreeStructuresAreRefusedNotFollowed) {
  FileWithBlocks(21);
  {
    TTestTransaction t(*Manager, false, nullptr);
    auto header = Access->OpenHeader(&t, true);
    for (uint32_t n = 1; n <= 21; ++n) Free(*header, t, n);
    header.reset();
    t.Commit();
  }
  // Works on the committed state: 1 to 5 cached and block 21 as a map of 6 to 20. Offset 104 + 16
  // is the fifth cached number, the next one due. Rows that damage the map also set the cached
  // count to 0, as the allocator would not look at the map otherwise.
  struct TCase {
    const char* Name;
    std::function<void(uint8_t* header, uint8_t* map)> Apply;
  };
  const TCase cases[] = {
      {"cached number past the used count", [](uint8_t* h, uint8_t*) { Put32(h + 104 + 16, 99); }},
      {"map entry past the used count", [](uint8_t* h, uint8_t* m) { Put32(h + 28, 0); Put32(m + 28 + 56, 99); }},
      {"map count over its capacity", [](uint8_t* h, uint8_t* m) { Put32(h + 28, 0); Put32(m + 24, 5000); }},
      {"map pointing at itself", [](uint8_t* h, uint8_t* m) { Put32(h + 28, 0); Put32(m + 16, 21); }},
      {"map not a map", [](uint8_t* h, uint8_t* m) { Put32(h + 28, 0); std::memcpy(m, "NXDH", 4); }},
      {"cached count over 20", [](uint8_t* h, uint8_t*) { Put32(h + 28, 21); }},
  };
  for (const TCase& c : cases) {
    TTestTransaction t(*Manager, false, nullptr);
    auto header = Access->OpenHeader(&t, true);
    {
      TnxBlockGuard map;
      map.Image = Access->GetBlock(&t, 21, map.Record, true, 0x7FFFFFFF);
      c.Apply(header->HeaderImage(), map.Image);
    }
    TnxReleaseRecord release;
    EXPECT_CODE(DBIERR_HEADERCORRUPT, header->AllocateBlock(&t, 5, release)) << c.Name;
    header.reset();
    // Undoes the damage, so each row starts from the same committed state.
    t.Rollback();
  }
}

// ---------------------------------------------------------------------------
// Sub-headers

class SubHeaderTest : public AllocationTest {
protected:
  // Opening for writing creates the owner's sub-header if there is none; opening for reading
  // doesn't. The access hangs below the file's own access, and only the block number leaves this
  // function.
  uint32_t OpenOwner(TnxBaseFile& file, uint32_t owner, TnxBaseTransaction* t, bool write) {
    TnxBlockAccess access(file, owner, "a", Access.get());
    return access.OpenHeader(t, write)->HeaderBlockNumber();
  }
  // A pair takes 8 bytes, the owner first and the number of its sub-header block at +4.
  std::vector<int32_t> Owners(const uint8_t* pairs, uint32_t count) {
    std::vector<int32_t> owners;
    for (uint32_t i = 0; i < count; ++i) owners.push_back(int32_t(Get32(pairs + 8 * i)));
    return owners;
  }
  std::vector<int32_t> Seq(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t n = from; n <= to; ++n) v.push_back(n);
    return v;
  }
};

TEST_F(SubHeaderTest, OwnersFillTheSectionThenAnOverflowBlockInOrder) {
  TnxBaseFile& file = Create("s.nx1");
  Access = std::make_unique<TnxBlockAccess>(file, 0, "s");
  std::map<uint32_t, uint32_t> blocks;
  {
    TTestTransaction t(*Manager, false, nullptr);
    for (uint32_t o = 1; o <= 41; ++o)
      if (o != 20) blocks[o] = OpenOwner(file, o, &t, true);
    auto header = Access->OpenHeader(&t, false);
    // The 253 bytes are 31 pairs of 8, then the number of the overflow block at 248, then the
    // count of pairs in byte 252.
    const uint8_t* section = header->HeaderImage() + header->FindOrAddSection("SubHeaders", 253, true, false);
    EXPECT_EQ(section[252], 31);
    // Of the 40 owners, 1 to 19 and 21 to 32 make 31 pairs and fill the section. The remaining
    // nine, 33 to 41, go to the overflow block, whose count is the word at 22.
    std::vector<int32_t> expected = Seq(1, 19);
    for (int32_t o : Seq(21, 32)) expected.push_back(o);
    EXPECT_EQ(Owners(section, 31), expected);
    const uint32_t overflow = Get32(section + 248);
    ASSERT_NE(overflow, 0u);
    TnxBlockGuard guard;
    guard.Image = Access->GetBlock(&t, overflow, guard.Record, false, 0x7FFFFFFE);
    EXPECT_EQ(Get16(guard.Image + 22), 9);
    EXPECT_EQ(Owners(guard.Image + 24, 9), Seq(33, 41));
    // Block and header are let go before OpenOwner changes them. The section pointer leads into
    // the header image, so it is worked out anew after reopening.
    guard.Release();
    header.reset();
    blocks[20] = OpenOwner(file, 20, &t, true);
    header = Access->OpenHeader(&t, false);
    section = header->HeaderImage() + header->FindOrAddSection("SubHeaders", 253, true, false);
    // Owner 20 goes in at its sorted place, and since the section is full its last pair, 32, moves
    // on.
    EXPECT_EQ(Owners(section, 31), Seq(1, 31));
    EXPECT_EQ(Get32(section + 248), overflow);
    guard.Image = Access->GetBlock(&t, overflow, guard.Record, false, 0x7FFFFFFE);
    EXPECT_EQ(Owners(guard.Image + 24, Get16(guard.Image + 22)), Seq(32, 41))
        << "owner 32 pushed to the front of the overflow block";
    guard.Release();
    header.reset();
    t.Commit();

    // The overflow block, byte for byte.
    TImage expectedBlock(4096, 0);
    std::memcpy(expectedBlock.data(), "CHOF", 4);
    Put32(&expectedBlock[4], overflow);
    // 4068 / 8 gives 508 whole pairs, with four bytes left over before the owner number.
    Put16(&expectedBlock[20], (4092 - 24) / 8);
    Put16(&expectedBlock[22], 10);
    for (int32_t o = 32; o <= 41; ++o) {
      Put32(&expectedBlock[24 + 8 * (o - 32)], o);
      Put32(&expectedBlock[28 + 8 * (o - 32)], blocks[o]);
    }
    Put32(&expectedBlock[4092], 0x7FFFFFFE);
    const std::string disk = DiskBlock("s.nx1", overflow);
    ASSERT_EQ(disk.size(), 4096u);
    std::memcpy(expectedBlock.data() + 8, disk.data() + 8, 8);
    EXPECT_EQ(TImage(disk.begin(), disk.end()), expectedBlock);
  }
  // Found again without a transaction, each its own "NX!2" block.
  for (uint32_t o = 1; o <= 41; ++o) {
    // Each sub-header is a block of its own with an empty section area, hence 4091 at 256, and it
    // names its owner in its last four bytes.
    TnxBlockAccess access(file, o, "s", Access.get());
    auto header = access.OpenHeader(nullptr, false);
    EXPECT_EQ(header->HeaderBlockNumber(), blocks[o]) << o;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header->HeaderImage()), 4), "NX!2");
    EXPECT_EQ(Get16(header->HeaderImage() + 256), 4091);
    EXPECT_EQ(Get32(header->HeaderImage() + 4092), o);
  }
  TnxBlockAccess stranger(file, 42, "s", Access.get());
  EXPECT_CODE(DBIERR_HEADERCORRUPT, stranger.OpenHeader(nullptr, false)) << "missing while reading";
}

TEST_F(SubHeaderTest, AnOwnerKeepsItsSectionsInItsSubHeader) {
  TnxBaseFile& file = Create("s.nx1");
  Access = std::make_unique<TnxBlockAccess>(file, 0, "s");
  TTestTransaction t(*Manager, false, nullptr);
  TnxBlockAccess owner(file, 3, "s", Access.get());
  auto header = owner.OpenHeader(&t, true);
  // The sections of an owner start afresh at 4091 in its own block, whatever block 0 holds.
  EXPECT_EQ(header->FindOrAddSection("Heap", 40, false, true), 4091u - 40);
  TnxBlockGuard guard;
  guard.Image = header->AllocateBlock(&t, 3, guard.Record);
  EXPECT_EQ(Get32(guard.Image + 4092), 3u);
  EXPECT_EQ(header->GetNextBlockNumber(), 3u) << "the sub-header and this block";
  // The key belongs to the file as a whole, so an access for an owner other than 0 may not change
  // it.
  EXPECT_CODE(DBIERR_NOTSUPPORTED, owner.ChangeEncryptionKey(&t, "k"));
}

TEST_F(SubHeaderTest, DamagedSubHeaderStructuresAre8961) {
  TnxBaseFile& file = Create("s.nx1");
  Access = std::make_unique<TnxBlockAccess>(file, 0, "s");
  uint32_t overflow = 0;
  {
    TTestTransaction t(*Manager, false, nullptr);
    // 35 owners fill the section with 1 to 31 and leave four pairs, 32 to 35, in the overflow
    // block.
    for (uint32_t o = 1; o <= 35; ++o) OpenOwner(file, o, &t, true);
    auto header = Access->OpenHeader(&t, false);
    overflow = Get32(header->HeaderImage() + header->FindOrAddSection("SubHeaders", 253, true, false) + 248);
    header.reset();
    t.Commit();
  }
  // Owner is the one looked up after the damage, chosen so that the search meets it: 3 is in the
  // section, 34 in the overflow block, and 40 lies past the last owner. The last row also writes 3
  // as the owner of the overflow block, so the owner number matches and the signature is what
  // gives it away.
  struct TCase {
    const char* Name;
    uint32_t Owner;
    std::function<void(uint8_t* section, uint8_t* overflow)> Apply;
  };
  const TCase cases[] = {
      {"32 pairs in the section", 3, [](uint8_t* s, uint8_t*) { s[252] = 32; }},
      {"pairs out of order", 3, [](uint8_t* s, uint8_t*) { Put32(s + 8, 7); }},
      {"sub-header not in use", 3, [](uint8_t* s, uint8_t*) { Put32(s + 8 * 2 + 4, 999); }},
      {"overflow at itself", 40, [](uint8_t*, uint8_t* o) { Put32(o + 16, Get32(o + 4)); Put32(o + 24 + 8 * 3, 50); }},
      {"empty overflow looping", 40, [](uint8_t*, uint8_t* o) { Put16(o + 22, 0); Put32(o + 16, Get32(o + 4)); }},
      {"overflow count over capacity", 34, [](uint8_t*, uint8_t* o) { Put16(o + 22, 600); }},
      {"overflow capacity wrong", 34, [](uint8_t*, uint8_t* o) { Put16(o + 20, 9); }},
      {"overflow block out of range", 34, [](uint8_t* s, uint8_t*) { Put32(s + 248, 5000); }},
      {"sub-header pointing at the overflow block", 3, [](uint8_t* s, uint8_t* o) { Put32(s + 8 * 2 + 4, Get32(o + 4)); Put32(o + 4092, 3); }},
  };
  for (const TCase& c : cases) {
    TTestTransaction t(*Manager, false, nullptr);
    {
      auto header = Access->OpenHeader(&t, true);
      TnxBlockGuard guard;
      guard.Image = Access->GetBlock(&t, overflow, guard.Record, true, 0x7FFFFFFE);
      c.Apply(header->HeaderImage() + header->FindOrAddSection("SubHeaders", 253, true, false),
              guard.Image);
    }
    TnxBlockAccess owner(file, c.Owner, "s", Access.get());
    // Reading inside the transaction: no sub-header is made.
    EXPECT_CODE(DBIERR_HEADERCORRUPT, owner.OpenHeader(&t, false)) << c.Name;
    // The damage was made within this transaction, so rolling back restores the structures for the
    // next row.
    t.Rollback();
  }
}

// ---------------------------------------------------------------------------
// Encryption key

TEST_F(AllocationTest, TheKeyChangesThroughTheFilesOwnHeaderOnly) {
  TnxBaseFile& plain = Create("p.nx1");
  TnxBlockAccess plainAccess(plain, 0, "p");
  TTestTransaction t(*Manager, false, nullptr);
  EXPECT_CODE(DBIERR_NOTSUPPORTED, plainAccess.ChangeEncryptionKey(&t, "k")) << "no engine";
  t.Rollback();
  TnxBaseFile& file = Create("e.nx1", "Cipher");
  ASSERT_TRUE(file.EncryptionEngine);
  EXPECT_EQ(file.UsableBlockSize, 4076u);
  TnxBlockAccess access(file, 0, "e");
  TTestTransaction t2(*Manager, false, nullptr);
  access.ChangeEncryptionKey(&t2, "newkey");
  auto header = access.OpenHeader(&t2, false);
  // The encryption area starts at 4076 - 1 - 48 = 4027, and with the test engine the new key can
  // be read there as plain text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header->HeaderImage()) + 4027, 6), "newkey");
}

// ---------------------------------------------------------------------------
// Version 1

// The fixture's sparse hex: "@block offset", then bytes.
std::vector<TImage> ReadV1Fixture() {
  // Without the variable the path is derived from this source file: three steps up from
  // tests/engine/storage lead to tests.
  const char* root = std::getenv("NX_SOURCE_DIR");
  const std::filesystem::path base =
      root ? std::filesystem::path(root) / "tests"
           : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(base / "fixtures" / "storage" / "v1_table.hex");
  EXPECT_TRUE(in) << "cannot open the fixture";
  std::vector<TImage> blocks;
  std::string line;
  while (std::getline(in, line)) {
    // Cuts off a remark after '#'. Without one, find answers npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string at;
    if (!(words >> at) || at[0] != '@') continue;
    const uint32_t block = std::stoul(at.substr(1));
    uint32_t offset;
    words >> offset;
    // Blocks and bytes that the fixture doesn't mention are zero. The block number and offset are
    // decimal and the bytes hexadecimal, and the bytes of a line have to end within the 4096 of
    // their block.
    if (blocks.size() <= block) blocks.resize(block + 1, TImage(4096, 0));
    std::string hex;
    while (words >> hex) blocks[block][offset++] = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  // If the fixture can't be opened, the result is empty; callers therefore assert the block count
  // before they index.
  return blocks;
}

TEST_F(AllocationTest, AVersion1FileAllocatesFromItsChainAndFindsItsFixedSections) {
  const std::vector<TImage> blocks = ReadV1Fixture();
  ASSERT_EQ(blocks.size(), 6u);
  WriteFile("v1.nx1", blocks);
  TnxBaseFile& file = OpenTable("v1.nx1");
  EXPECT_EQ(file.UsableBlockSize, 4096u);
  EXPECT_EQ(file.UsedBlockCount, 6u);
  TnxBlockAccess access(file, 0, "v1");
  EXPECT_EQ(access.GetFileLSN(nullptr), 7u);
  {
    auto header = access.OpenHeader(nullptr, false);
    // Version 1 has no section directory: "Record" and "AutoInc" are found at fixed places, and
    // other names are not supported.
    EXPECT_EQ(header->FindOrAddSection("record", 255, true, false), 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header->HeaderImage()) + 1536, 4), "IDX!");
    EXPECT_EQ(header->FindOrAddSection("AutoInc", 10, true, false), 768u);
    EXPECT_EQ(HeaderCodeOf([&] { header->FindOrAddSection("Heap", 10, true, false); }),
              "12289 Custom HeaderSections are not supported in a v1 header");
    EXPECT_CODE(DBIERR_WRITEERR, header->FindOrAddSection("Record", 255, true, true));
  }
  TTestTransaction t(*Manager, false, nullptr);
  EXPECT_CODE(DBIERR_NOTSUPPORTED, access.ChangeEncryptionKey(&t, "k"));
  auto header = access.OpenHeader(&t, true);
  TImage zeros(4096, 0);
  // The chain gives 4 and then 2. After that it is empty, so the next new number, 6, follows, as
  // blocks 0 to 5 are in use.
  for (uint32_t expected : {4u, 2u, 6u}) {
    TnxBlockGuard guard;
    guard.Image = header->AllocateBlock(&t, 0, guard.Record);
    EXPECT_EQ(Get32(guard.Image + 4), expected);
    TImage image(guard.Image, guard.Image + 4096);
    // Blanks the block number and the commit stamp, 4 + 8 bytes, which are the only ones allowed
    // to differ from zero. Version 1 has no owner number at the end.
    std::memset(&image[4], 0, 12);
    EXPECT_EQ(image, zeros) << "no old content in block " << expected;
  }
  EXPECT_EQ(Get32(header->HeaderImage() + 24), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(header->HeaderImage() + 28), 0u);
  EXPECT_EQ(Get32(header->HeaderImage() + 32), 7u);
  {
    TnxBlockGuard guard;
    guard.Image = access.GetBlock(&t, 3, guard.Record, true, 0);
    header->FreeBlock(&t, guard.Image);
    EXPECT_CODE(DBIERR_FILECORRUPT, header->FreeBlock(&t, guard.Image)) << "freed twice";
  }
  header.reset();
  t.Commit();
  // The freed block on disk: "DEAD", its number, the commit, the old head.
  const std::string disk = DiskBlock("v1.nx1", 3);
  ASSERT_EQ(disk.size(), 4096u);
  TImage dead(4096, 0);
  std::memcpy(dead.data(), "DEAD", 4);
  Put32(&dead[4], 3);
  std::memcpy(&dead[8], disk.data() + 8, 8);
  // In a version 1 chain each free block stores the earlier head at 16. The chain was empty
  // before, so that is the end mark, while block 0 now names 3 as its head with a count of 1.
  Put32(&dead[16], 0xFFFFFFFF);
  EXPECT_EQ(TImage(disk.begin(), disk.end()), dead);
  const std::string disk0 = DiskBlock("v1.nx1", 0);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(disk0.data()) + 24), 3u);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(disk0.data()) + 28), 1u);
}

TEST_F(HeaderAccessTest, DamagedVersion1ChainsAreRefused) {
  std::vector<TImage> blocks = ReadV1Fixture();
  ASSERT_EQ(blocks.size(), 6u);
  // The head at 24 still names a free block while the count now says there are none. The
  // contradiction must already be refused on reading the header, before anything is allocated.
  Put32(&blocks[0][28], 0);  // a head without a count
  WriteFile("v1.nx1", blocks);
  auto file = std::make_unique<TnxDualWin32File>(Fs);
  file->FileName = "/db/v1.nx1";
  file->Open(nxamReadWrite, nxsmExclusive, false, false);
  EXPECT_CODE(DBIERR_CANNOTOPENFILE, file->ReadHeader(nullptr));
  file->Close();
}

}  // namespace
}  // namespace nx
