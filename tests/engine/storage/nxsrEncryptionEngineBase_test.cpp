/*
 * Encryption engines are looked up by name and side, and a file passes its blocks through the
 * engine it was given. Two test engines with simple arithmetic in place of a cipher make both
 * visible: their overheads and class names tell which one was found, and the bytes on disk tell
 * which blocks went through. The registry is global, so the fixture fills it before each test and
 * frees it afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "nxllBdeStrings.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"

namespace nx {
namespace {

// Adds the low byte of the offset to every byte: enough to see which blocks
// passed through the engine and with which offset.
class TAddOffsetEngine : public TnxBaseEncryptionEngine {
  NX_ENCRYPTION_ENGINE_CLASS(TAddOffsetEngine, "TAddOffsetEngine")
  using TnxBaseEncryptionEngine::TnxBaseEncryptionEngine;

  // Depends on the size code so that a test can see the code arrive: code 2 gives 18.
  static int32_t GetBlockOverhead(uint8_t sizeCode) { return 16 + sizeCode; }
  static int32_t GetHeaderOverhead() { return 48; }

  void EncryptBlock(const uint8_t* source, uint8_t* dest, uint32_t offset,
                    uint32_t blockSize) override {
    // With blocks of 4096 bytes, offset >> 12 is the block number, so block 3 at offset 12288
    // turns 10 into 13. The sum wraps at 256, and decrypting undoes that too.
    for (uint32_t i = 0; i < blockSize; ++i) dest[i] = uint8_t(source[i] + (offset >> 12));
  }
  // Works in place on the buffer just read, while encrypting writes to a separate destination.
  void DecryptBlock(uint8_t* buffer, uint32_t blockSize, uint32_t offset) override {
    for (uint32_t i = 0; i < blockSize; ++i) buffer[i] = uint8_t(buffer[i] - (offset >> 12));
  }
};

// Shares the arithmetic and differs in its class name, by which a test tells the two apart.
class TOtherEngine : public TAddOffsetEngine {
  NX_ENCRYPTION_ENGINE_CLASS(TOtherEngine, "TOtherEngine")
  using TAddOffsetEngine::TAddOffsetEngine;
};

class EncryptionRegistry : public ::testing::Test {
protected:
  void SetUp() override {
    // Registered before "Alpha", so the sorted list below is not simply the order of registration.
    nxRegisterEncryptionEngine<TAddOffsetEngine>("zeta", nxEncryptionUserSide);
    nxRegisterEncryptionEngine<TOtherEngine>("Alpha", nxEncryptionUserSide);
    // The same class may be registered under a second name on the other side.
    nxRegisterEncryptionEngine<TAddOffsetEngine>("server", nxEncryptionServerSide);
  }
  void TearDown() override {
    // Engines are unregistered by class, not by name.
    TnxBaseEncryptionEngine::UnregisterEngine(nxClassOf<TAddOffsetEngine>());
    TnxBaseEncryptionEngine::UnregisterEngine(nxClassOf<TOtherEngine>());
    TnxBaseEncryptionEngine::FreeRegistries();
  }
};

TEST_F(EncryptionRegistry, NamesPerSideAfterAnEmptyFirstEntry) {
  TStringList names;
  TnxBaseEncryptionEngine::GetEngineNames(names, nxEncryptionUserSide);
  ASSERT_EQ(names.Count(), 3);
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], "Alpha");
  EXPECT_EQ(names[2], "zeta");
  // Uses the same list again: a count of 2 shows that the earlier names were cleared.
  TnxBaseEncryptionEngine::GetEngineNames(names, nxEncryptionServerSide);
  EXPECT_EQ(names.Count(), 2);
}

TEST_F(EncryptionRegistry, OverheadsAndEnginesByNameWithoutRegardToCase) {
  EXPECT_EQ(TnxBaseEncryptionEngine::GetHeaderOverheadByName("", 0), 0);
  EXPECT_EQ(TnxBaseEncryptionEngine::GetHeaderOverheadByName("ZETA", 0), 48);
  EXPECT_EQ(TnxBaseEncryptionEngine::GetBlockOverheadByName("zeta", 0, 2), 18);
  // Looked up in lower case although registered as "Alpha".
  auto engine = TnxBaseEncryptionEngine::CreateEngine("alpha", nullptr, {}, true, 0);
  EXPECT_EQ(engine->ClassName(), "TOtherEngine");
  EXPECT_EQ(engine->CheckKeyInList(nullptr), 0);
  try {
    // The test engines do not override ChangeKey, so this reaches the base class, which refuses
    // it.
    engine->ChangeKey({}, "new");
    FAIL();
  } catch (const EnxBaseEncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
  try {
    TnxBaseEncryptionEngine::GetBlockOverheadByName("server", nxEncryptionUserSide, 0);
    FAIL() << "a server-side name found on the user side";
  } catch (const EnxBaseEncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_EQ(e.RawMessage(), "Unknown encryption engine: \"server\"");
  }
}

TEST_F(EncryptionRegistry, BlocksButBlockZeroPassThroughTheEngineAndTheImageStaysPlain) {
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/db");
  TnxDualWin32File file(disk);
  file.FileName = "/db/t.nx1";
  file.EncryptionEngine = TnxBaseEncryptionEngine::CreateEngine("zeta", nullptr, {}, true, 0);
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  std::vector<uint8_t> image(4096, 10);
  file.WriteBlockAt(4096, image.data(), 0);
  // Writing block 3 right after block 0 leaves a gap on disk, so the comparison below starts at
  // byte 12288.
  file.WriteBlockAt(4096, image.data(), 3 * 4096);
  // The image belongs to the cache and is still in use after the write, so encryption has to go to
  // another buffer.
  EXPECT_EQ(image, std::vector<uint8_t>(4096, 10)) << "the cached image changed";
  const std::string disk0 = disk.Contents("/db/t.nx1")->substr(0, 4096);
  const std::string disk3 = disk.Contents("/db/t.nx1")->substr(3 * 4096);
  EXPECT_EQ(disk0, std::string(4096, 10));
  EXPECT_EQ(disk3, std::string(4096, 13));
  std::vector<uint8_t> read(4096);
  // Reading takes the 3 off again: the 13 on disk comes back as 10.
  file.ReadBlockAt(4096, read.data(), 3 * 4096);
  EXPECT_EQ(read, image);
  file.Close();
}

}  // namespace
}  // namespace nx
