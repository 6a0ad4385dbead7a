/*
 * These tests check a BLOB engine that stores each BLOB as a chain of blocks, the BLOB number
 * being the number of the first block. Every block of a chain but the last is full, and the first
 * block's header carries the total length and the kind. The fixture follows the next fields itself
 * and compares the chain with what the engine reports. Exact header bytes, limits, reuse of freed
 * blocks and damaged chains are tested first, then random operations against a model and readers
 * of old snapshots.
 */
#include "nxseBlobEngineSimple.h"

#include <gtest/gtest.h>

#include "engine/storage/BlobTestSupport.h"

namespace {

using namespace nx;
using nxtest::CodeOf;
using nxtest::TServerLikeTransaction;

class SimpleBlobs : public ::testing::Test, public nxtest::TBlobHarness {
protected:
  void SetUp() override {
    CreateBlobTable("S", "nx1xSimple");
    Engine = dynamic_cast<TnxSimpleBlobEngine*>(Blobs.get());
    ASSERT_NE(Engine, nullptr);
    // Data bytes per block: the usable size less a 27-byte header. Tests place their limits
    // relative to this value, so they do not depend on one block size.
    Per = Eng()->DataPerBlock();
  }
  TnxBlobNr NewBlob(TnxBaseTransaction* t, const std::string& bytes = {}) {
    TnxBlobNr blob = 0;
    Blobs->CreateBlob(t, blob);
    if (!bytes.empty()) Write(t, blob, 0, bytes);
    return blob;
  }
  // The chain's blocks as (number, data bytes, next).
  struct TBlock {
    uint32_t Number;
    uint16_t Data;
    int32_t Next;
  };
  std::vector<TBlock> Chain(TnxBaseTransaction* t, TnxBlobNr blob) {
    std::vector<TBlock> chain;
    // A next of -1 ends the chain. The cap of 10000 blocks makes the walk stop even if damage has
    // turned the chain into a loop.
    for (int32_t n = int32_t(blob); n != -1 && chain.size() < 10000;) {
      // Declared inside the loop, so each block is let go before the next one is fetched.
      TnxBlockGuard guard;
      const uint8_t* image = Eng()->GetBlobBlock(t, uint32_t(n), false, guard);
      chain.push_back({uint32_t(n), nxGetU16(image + nxbbDataBytes),
                       int32_t(nxGetU32(image + nxbbNext))});
      n = chain.back().Next;
    }
    return chain;
  }
  // Every block but the last full, the data adding up to the length.
  void CheckChain(TnxBaseTransaction* t, TnxBlobNr blob) {
    const auto chain = Chain(t, blob);
    uint64_t sum = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
      // The last block is exempt: it may be partly filled, or empty when the BLOB is.
      if (i + 1 < chain.size()) {
        ASSERT_EQ(chain[i].Data, Per) << "block " << i;
      }
      sum += chain[i].Data;
    }
    ASSERT_EQ(sum, Length(t, blob));
  }
  // Patches the block in the transaction.
  void Patch(TnxBaseTransaction* t, uint32_t block, uint32_t offset, const void* bytes,
             size_t count) {
    TnxReleaseRecord release;
    uint8_t* image = Access->GetBlock(t, block, release, true, 0);
    // Goes through the file access rather than the BLOB engine, so values can be written that the
    // engine would not produce.
    std::memcpy(image + offset, bytes, count);
    release.Release(image);
  }

  // The engine of the table as opened now.
  TnxSimpleBlobEngine* Eng() { return dynamic_cast<TnxSimpleBlobEngine*>(Blobs.get()); }
  TnxSimpleBlobEngine* Engine = nullptr;
  uint32_t Per = 0;
};

TEST_F(SimpleBlobs, FirstBlocksOfTheThreeKindsAreTheseBytes) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const TnxBlobNr data = NewBlob(&t, "hello");
  TnxBlobNr file = 0, link = 0;
  Blobs->CreateFileBlob(&t, "a.txt", file);
  Blobs->CreateBlobLink(&t, "Orders", link, 0x0000000500000007ull);
  auto block = [&](TnxBlobNr n) {
    TnxBlockGuard guard;
    const uint8_t* image = Eng()->GetBlobBlock(&t, n, false, guard);
    return std::string(reinterpret_cast<const char*>(image), 48);
  };
  // Builds the expected 27 bytes: signature 4, block number 4, transaction number 8, kind 1, next
  // 4, length 4 and data count 2. Next is -1 because these BLOBs fit one block.
  auto header = [](uint32_t number, uint8_t kind, uint32_t length, uint16_t data) {
    std::string h = "NXBH";
    h.append(reinterpret_cast<const char*>(&number), 4);
    h.append(8, '?');  // transaction number
    h += char(kind);
    h += std::string("\xFF\xFF\xFF\xFF", 4);
    h.append(reinterpret_cast<const char*>(&length), 4);
    h.append(reinterpret_cast<const char*>(&data), 2);
    return h;
  };
  // The transaction number differs between runs, so its 8 bytes at offset 8 are replaced by
  // question marks on both sides.
  auto masked = [](std::string image) { return image.replace(8, 8, 8, '?'); };
  EXPECT_EQ(masked(block(data)).substr(0, 32),
            header(uint32_t(data), 0, 5, 5) + "hello");
  // The name follows the header with a 2-byte count, ending at 27 + 2 + 5 = 34. The length field
  // holds 6 for the five-letter name, and the data count stays 0.
  EXPECT_EQ(masked(block(file)).substr(0, 34),
            header(uint32_t(file), 1, 6, 0) + std::string("\x05\x00", 2) + "a.txt");
  // A link holds a 4-byte name length, the name and the 8-byte linked number: 4 + 6 + 8 = 18, the
  // length in the header, and 27 + 18 = 45 bytes in all.
  EXPECT_EQ(masked(block(link)).substr(0, 45),
            header(uint32_t(link), 2, 18, 0) + std::string("\x06\x00\x00\x00", 4) + "Orders" +
                std::string("\x07\x00\x00\x00\x05\x00\x00\x00", 8));
  // The number is a plain block number, so its upper half is empty.
  EXPECT_EQ(data >> 32, 0u);
}

TEST_F(SimpleBlobs, EdgeCases) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  // Exactly one block of data; the cases around it test the step to a second block.
  const std::string full(Per, 'f');
  struct TCase {
    const char* Name;
    std::function<std::string()> Run;
    std::string Expected;
  };
  const TCase cases[] = {
      {"a new BLOB is empty",
       [&] {
         const TnxBlobNr b = NewBlob(&t);
         return std::to_string(Length(&t, b)) + " " + std::to_string(Chain(&t, b)[0].Data) +
                " [" + Read(&t, b) + "]";
       },
       "0 0 []"},
      {"reading at the length",
       [&] { return "[" + Read(&t, NewBlob(&t, "abc"), 3, 10) + "]"; }, "[]"},
      {"writing past the length",
       [&] { return CodeOf([&] { Write(&t, NewBlob(&t, "abc"), 4, "x"); }); }, "9998"},
      {"truncating past the length",
       [&] { return CodeOf([&] { Blobs->TruncateBlob(&t, NewBlob(&t, "abc"), 4); }); }, "10029"},
      {"usable - 27 bytes fill one block",
       [&] { return std::to_string(Chain(&t, NewBlob(&t, full)).size()); }, "1"},
      {"one byte more adds a block",
       [&] {
         const auto chain = Chain(&t, NewBlob(&t, full + "x"));
         return std::to_string(chain.size()) + " " + std::to_string(chain[1].Data);
       },
       "2 1"},
      {"appending after a full block starts a new one",
       [&] {
         // The full first block must stay as it is. Reading 5 bytes from the last 'f' gives just
         // "fyz", since a read stops at the length.
         const TnxBlobNr b = NewBlob(&t, full);
         Write(&t, b, Per, "yz");
         const auto chain = Chain(&t, b);
         return std::to_string(chain.size()) + " " + std::to_string(chain[0].Data) + " " +
                std::to_string(chain[1].Data) + " " + Read(&t, b, Per - 1, 5);
       },
       "2 " + std::to_string(Per) + " 2 fyz"},
      {"overwriting the middle of a full block",
       [&] {
         // An overwrite inside the BLOB must neither lengthen it nor disturb the bytes beside it,
         // hence the 'f' on either side.
         const TnxBlobNr b = NewBlob(&t, full + full);
         Write(&t, b, 10, "MID");
         return std::to_string(Length(&t, b) == 2 * Per) + Read(&t, b, 9, 5);
       },
       "1fMIDf"},
      {"truncating to 0 frees the rest of the chain",
       [&] {
         // The first block stays although no data is left, because its number is the BLOB's
         // number.
         const TnxBlobNr b = NewBlob(&t, full + full + "x");
         Blobs->TruncateBlob(&t, b, 0);
         const auto chain = Chain(&t, b);
         return std::to_string(chain.size()) + " " + std::to_string(chain[0].Data) + " " +
                std::to_string(Length(&t, b));
       },
       "1 0 0"},
      {"FreeBlobIfEmpty",
       [&] {
         const TnxBlobNr full1 = NewBlob(&t, "x");
         const TnxBlobNr empty = NewBlob(&t);
         const bool a = Blobs->FreeBlobIfEmpty(&t, full1);
         const bool b = Blobs->FreeBlobIfEmpty(&t, empty);
         // The freed block is the next one handed out.
         return std::to_string(a) + std::to_string(b) + std::to_string(NewBlob(&t) == empty);
       },
       "011"},
      {"DeleteBlob returns every block",
       [&] {
         // Two full blocks and one more byte make three blocks, and three new empty BLOBs take one
         // apiece. Both lists are sorted because the order of reuse does not matter here.
         const TnxBlobNr b = NewBlob(&t, full + full + "x");
         std::vector<uint32_t> blocks;
         for (const auto& block : Chain(&t, b)) blocks.push_back(block.Number);
         Blobs->DeleteBlob(&t, b);
         std::vector<uint32_t> again;
         for (int i = 0; i < 3; ++i) again.push_back(uint32_t(NewBlob(&t)));
         std::sort(blocks.begin(), blocks.end());
         std::sort(again.begin(), again.end());
         return std::to_string(blocks == again);
       },
       "1"},
      {"an end past 2^31 - 1",
       [&] {
         // 3 + 0x7FFFFFFF passes the limit by 3. The second end is 2^64 - 13, which signed
         // arithmetic would turn negative and so make look small. Neither attempt may change the
         // length of 3.
         const TnxBlobNr b = NewBlob(&t, "abc");
         return CodeOf([&] { Blobs->WriteBlob(&t, b, 3, 0x7FFFFFFFull, "x"); }) + " " +
                CodeOf([&] { Blobs->WriteBlob(&t, b, 3, 0xFFFFFFFFFFFFFFF0ull, "x"); }) + " " +
                std::to_string(Length(&t, b));
       },
       "15490 15490 3"},
      {"a number with high bits", [&] { return CodeOf([&] { Length(&t, (1ull << 32) | 1); }); },
       "10030"},
      {"number 0", [&] { return CodeOf([&] { Length(&t, 0); }); }, "10030"},
      {"a block past the file", [&] { return CodeOf([&] { Length(&t, 1000000); }); }, "15409"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Run(), c.Expected) << c.Name;
}

TEST_F(SimpleBlobs, DamagedChainsAreRefusedWithoutHanging) {
  const std::string full(Per, 'f');
  struct TCase {
    const char* Name;
    std::function<void(TnxBaseTransaction*, const std::vector<TBlock>&)> Damage;
    std::string Expected;
  };
  const int32_t selfLoop = -2;
  (void)selfLoop;
  const TCase cases[] = {
      {"a looped chain",
       [&](TnxBaseTransaction* t, const std::vector<TBlock>& chain) {
         const uint32_t first = chain[0].Number;
         // Sends the third block back to the first. The huge length patched next keeps a reader
         // wanting more data, so the loop has to be detected.
         Patch(t, chain[2].Number, nxbbNext, &first, 4);
         // The length claims more than the loop holds once.
         const uint32_t length = 0x7FFFFFF0;
         Patch(t, first, nxbbLength, &length, 4);
       },
       "11896"},
      {"data bytes 65535",
       [&](TnxBaseTransaction* t, const std::vector<TBlock>& chain) {
         // More than any block can hold; trusting it would read past the end of the block.
         const uint16_t data = 65535;
         Patch(t, chain[1].Number, nxbbDataBytes, &data, 2);
       },
       "11896"},
      {"a next that is no block",
       [&](TnxBaseTransaction* t, const std::vector<TBlock>& chain) {
         const int32_t next = 999999;
         Patch(t, chain[0].Number, nxbbNext, &next, 4);
       },
       "15409"},
      {"a chain ending early",
       [&](TnxBaseTransaction* t, const std::vector<TBlock>& chain) {
         // The second block now ends the chain, leaving 2 * Per bytes where the header promises 3
         // * Per + 1.
         const int32_t next = -1;
         Patch(t, chain[1].Number, nxbbNext, &next, 4);
       },
       "11896"},
      {"a kind of 7",
       [&](TnxBaseTransaction* t, const std::vector<TBlock>& chain) {
         const uint8_t kind = 7;
         Patch(t, chain[0].Number, nxbbKind, &kind, 1);
       },
       "11896"},
      {"a file name past the block",
       [&](TnxBaseTransaction* t, const std::vector<TBlock>& chain) {
         // Turned into a file BLOB, the first data bytes are read as the name's length, here far
         // beyond the block.
         const uint8_t kind = 1;
         const uint16_t length = 65535;
         Patch(t, chain[0].Number, nxbbKind, &kind, 1);
         Patch(t, chain[0].Number, nxbbData, &length, 2);
       },
       "11896"},
  };
  for (const TCase& c : cases) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    // Four blocks, three of them full, so the damage can sit in the first, the middle or the
    // third. The chain is collected before it is damaged.
    const TnxBlobNr blob = NewBlob(&t, full + full + full + "x");
    c.Damage(&t, Chain(&t, blob));
    TMemoryStream stream;
    const auto read = [&] {
      const TnxResult r = Blobs->ReadBlob(&t, blob, 0, UINT32_MAX, stream, nullptr, nullptr);
      // ReadBlob may return a code instead of throwing; raising it lets one comparison cover both.
      if (r != 0) throw EnxSimpleBlobEngineException::CreateByCode(r);
    };
    EXPECT_EQ(CodeOf(read), c.Expected) << c.Name;
    // The offset lies in the fourth block, so the write has to pass through the damaged part to
    // reach it.
    EXPECT_EQ(CodeOf([&] { Write(&t, blob, 3 * Per, "more"); }), c.Expected) << c.Name;
    EXPECT_EQ(CodeOf([&] { Blobs->TruncateBlob(&t, blob, 1); }), c.Expected) << c.Name;
    const std::string del = CodeOf([&] { Blobs->DeleteBlob(&t, blob); });
    // A delete may refuse or finish, but must not hang or fail with some other code.
    EXPECT_TRUE(del == c.Expected || del == "no error") << c.Name << " " << del;
    // Undoes the patches and the BLOB, so the cases stay independent.
    t.Rollback();
  }
}

TEST_F(SimpleBlobs, ModelRun) {
  const uint64_t seed = nxtest::TestSeed();
  // The sizes surround the limit of one block, where appending changes from filling a block to
  // adding one.
  nxtest::RunBlobModel(*this, seed, nxtest::LongRun() ? 2000 : 300,
                       {11, Per - 1, Per, Per + 1, 3 * Per},
                       [&](TnxBaseTransaction* t, TnxBlobNr blob) { CheckChain(t, blob); });
}

// SimpleBlobVersion v of the BLOB: its length and bytes both follow v.
std::string SimpleBlobVersion(uint32_t v, uint32_t per) {
  // For v = 6 this is about per + 6 bytes of 'g', so a reader that mixes two versions sees a wrong
  // length or a wrong letter. The lengths run from less than one block to several.
  return std::string(per / 2 * (v % 5 + 1) + v, char('a' + v % 26));
}

TEST_F(SimpleBlobs, SnapshotReadersSeeTheBytesOfTheirStart) {
  // The first function supplies the content for a version number, the second tells the engine that
  // a transaction is over.
  EXPECT_EQ(nxtest::RunSnapshotReaders(
                *this, [&](uint32_t v) { return SimpleBlobVersion(v, Per); },
                [&](TnxBaseTransaction* t) { Blobs->EndTransaction(t); }),
            0);
}

}  // namespace
