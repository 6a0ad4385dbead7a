/*
 * Checks a heap that stores byte items in data blocks and lists the blocks with room in a chain of
 * map blocks, found through a hint in the file header. The fixture builds a table, reserves a
 * header section for the hint and makes the engine over it. The tests store, read and free items
 * through small helpers, then compare the map, read raw from its blocks, with the free space the
 * data blocks report. An item's reference holds its block number in the high 32 bits and its
 * segment number in the low 16. After a commit the engine is told with EndTransaction before the
 * next transaction uses it.
 */
#include "nxseHeapEngineCached.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/storage/SubEngineTestSupport.h"
#include "nxseBlockHeapEngineNonfragmenting.h"

namespace {

using namespace nx;
using nxtest::CodeOf;
using nxtest::TServerLikeTransaction;

// Keeps the map hint at the start of a section of its own; data blocks
// are not linked.
class TTestHandler : public TnxHeapHeaderHandler {
public:
  explicit TTestHandler(uint32_t section) : Section(section) {}
  void LinkDataBlock(TnxBaseTransaction*, TnxBaseFileHeaderAccess&, uint8_t*) override {}
  void UnlinkDataBlock(TnxBaseTransaction*, TnxBaseFileHeaderAccess&, uint8_t*) override {}
  uint32_t GetMapHint(TnxBaseFileHeaderAccess& header) override {
    return nxGetU32(header.HeaderImage() + Section);
  }
  void SetMapHint(TnxBaseFileHeaderAccess& header, uint32_t block) override {
    nxPutU32(header.HeaderImage() + Section, block);
  }
  uint32_t Section;
};

class Heap : public ::testing::Test, public nxtest::TTableHarness {
protected:
  // The section's offset must be known and committed before Open, because the handler given to the
  // engine reads and writes the hint at that offset.
  void SetUp() override {
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    Descriptor.CreateBlockHeapDescriptor();
    auto dictionary = nxtest::NewServerDictionary();
    CreateTable("heap", *dictionary);
    TServerLikeTransaction t(*Manager, false, nullptr);
    Section = Access->OpenHeader(&t, true)->FindOrAddSection("HeapTest", 8, true, true);
    t.Commit();
    Open();
  }
  // The engine goes first, as it was made over Access, which Close ends; the registrations are
  // then undone in the reverse order of SetUp.
  void TearDown() override {
    Engine.reset();
    Close();
    nxUnregisterHeapEngines();
    nxUnregisterBlockHeapEngines();
  }
  void Open() {
    // The old engine is gone before the new one is made, so two never work on the same Access.
    Engine.reset();
    auto base = TnxBaseHeapEngine::CreateForDescriptor(&Descriptor, *Access,
                                                       std::make_unique<TTestHandler>(Section));
    // Ownership moves from the base pointer to the derived one. The cast is unchecked: it holds
    // only while the factory makes a TnxCachedHeapEngine for this descriptor.
    Engine.reset(static_cast<TnxCachedHeapEngine*>(base.release()));
  }
  // 0 means that there is no map block.
  uint32_t MapHint(TnxBaseTransaction* t) {
    return nxGetU32(Access->OpenHeader(t, false)->HeaderImage() + Section);
  }
  // (data block, free) entries of the map chain as the blocks hold them.
  std::vector<std::pair<uint32_t, uint16_t>> MapEntries(TnxBaseTransaction* t) {
    std::vector<std::pair<uint32_t, uint16_t>> entries;
    // Follows the next numbers at offset 16 until 0, so it needs an undamaged chain. Each image is
    // used only while its guard lives, which is why the next number is read before the round ends.
    for (uint32_t n = MapHint(t); n != 0;) {
      TnxBlockGuard guard;
      const uint8_t* image = Engine->FetchHeapBlock(t, n, nxHeapMapBlockSignature, guard, false);
      // The count is at offset 20 and entries of six bytes start at 22: the block number, then its
      // free bytes. Entry 1 thus has its block at 28 and its free bytes at 32.
      for (uint32_t e = 0; e < nxGetU16(image + 20); ++e)
        entries.push_back({nxGetU32(image + 22 + 6 * e), nxGetU16(image + 26 + 6 * e)});
      n = nxGetU32(image + 16);
    }
    return entries;
  }
  // Gives the item's reference, or 0 when the item is too big for any block.
  uint64_t Put(TnxBaseTransaction* t, const std::string& bytes) {
    TnxHeapPiece piece{bytes.data(), uint32_t(bytes.size())};
    return Engine->AllocateItem(t, &piece, 1);
  }
  // Copies the bytes out, since the pointer is into a block that the guard holds only until the
  // return.
  std::string Get(TnxBaseTransaction* t, uint64_t item) {
    TnxBlockGuard guard;
    uint16_t length = 0;
    const uint8_t* p = Engine->GetItem(t, false, guard, length, item);
    return std::string(reinterpret_cast<const char*>(p), length);
  }
  // GetItem is called for the block it leaves in the guard; the segment is then freed in that
  // image by the low 16 bits of the reference. The call goes to the block heap and not to the
  // engine, so the map has to follow by itself.
  void Free(TnxBaseTransaction* t, uint64_t item) {
    TnxBlockGuard guard;
    uint16_t length = 0;
    Engine->GetItem(t, true, guard, length, item);
    Engine->BlockHeap().FreeSegment(guard.Image, uint16_t(item));
  }
  uint32_t FreeOf(TnxBaseTransaction* t, uint32_t block) {
    TnxBlockGuard guard;
    return Engine->BlockHeap().GetFreeSpace(Engine->GetDataBlock(t, block, guard, false));
  }

  TnxBaseHeapDescriptor Descriptor{nullptr};
  // Offset of the hint in the header image, as FindOrAddSection returned it.
  uint32_t Section = 0;
  std::unique_ptr<TnxCachedHeapEngine> Engine;
};

TEST_F(Heap, TheFirstItemMakesOneDataBlockThatEntersTheMap) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint64_t item = Put(&t, std::string(100, 'a'));
  ASSERT_NE(item, 0u);
  const uint32_t block = uint32_t(item >> 32);
  // Segment numbers start at 1, so even the low half of a reference is not 0.
  EXPECT_EQ(uint32_t(item), 1u);
  const auto entries = MapEntries(&t);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, block);
  EXPECT_EQ(entries[0].second, FreeOf(&t, block));
  {
    // The map block: next 0, one entry (block, free), zeros after it.
    const uint32_t u = Access->GetUsableBlockSize();
    TnxBlockGuard guard;
    const uint8_t* map = Engine->FetchHeapBlock(&t, MapHint(&t), nxHeapMapBlockSignature, guard, false);
    // The vector starts at offset 16 of the block, so index 4 is the count at 20, index 6 the
    // block number at 22 and index 10 the free bytes at 26. The free bytes come to u - 138.
    std::vector<uint8_t> expected(u - 16, 0);
    expected[4] = 1;
    nxPutU32(expected.data() + 6, block);
    nxPutU16(expected.data() + 10, uint16_t(u - 16 - 4 - 104 - 2 - 12));
    EXPECT_EQ(std::vector<uint8_t>(map + 16, map + u), expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map), 4), "NXHM");
  }
  // The next item goes to the same block.
  const uint64_t second = Put(&t, "bcd");
  EXPECT_EQ(second >> 32, block);
  EXPECT_EQ(Get(&t, item), std::string(100, 'a'));
  EXPECT_EQ(Get(&t, second), "bcd");
  t.Commit();
  Engine->EndTransaction(&t);
  TServerLikeTransaction r(*Manager, false, nullptr);
  EXPECT_EQ(Get(&r, second), "bcd");
}

TEST_F(Heap, FreeingTheLastItemFreesTheBlockAndTheMap) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint64_t a = Put(&t, "first");
  const uint64_t b = Put(&t, "second");
  Free(&t, a);
  // The block still holds the second item, so it stays listed.
  EXPECT_EQ(MapEntries(&t).size(), 1u);
  Free(&t, b);
  EXPECT_TRUE(MapEntries(&t).empty());
  EXPECT_EQ(MapHint(&t), 0u);
  // The whole block is gone here, so the error is about the block; where a neighbour keeps the
  // block alive, a freed item gives nxeSegmentDeleted instead.
  EXPECT_EQ(CodeOf([&] { Get(&t, b); }), std::to_string(nxeNotAHeapBlock));
}

TEST_F(Heap, ABlockBelowFortyFreeBytesLeavesTheMapAndComesBack) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint16_t largest = Engine->LargestItem();
  // The two items together take all but 20 bytes of the largest item's size, which leaves the
  // block under 40 free bytes whatever the second segment costs.
  const uint64_t big = Put(&t, std::string(largest - 60, 'x'));
  const uint32_t block = uint32_t(big >> 32);
  const uint64_t filler = Put(&t, std::string(40, 'y'));
  ASSERT_EQ(filler >> 32, block);
  EXPECT_LT(FreeOf(&t, block), 40u);
  EXPECT_TRUE(MapEntries(&t).empty());
  Free(&t, filler);
  const auto entries = MapEntries(&t);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, block);
  // Too big for any block: nothing is allocated.
  EXPECT_EQ(Put(&t, std::string(largest + 1, 'z')), 0u);
}

TEST_F(Heap, PartialItemsAreGrantedInUnits) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  std::string bytes(30, 'p');
  TnxHeapPiece piece{bytes.data(), 30};
  uint16_t size = 0;
  const uint64_t item = Engine->AllocatePartialItem(&t, &piece, 1, 13, size, 1, 12, false);
  ASSERT_NE(item, 0u);
  // Sizes go up in steps of 12 from 1: 1 + 2 * 12 = 25 fits in the 30 bytes offered, 37 does not.
  EXPECT_EQ(size, 25);
  EXPECT_EQ(Get(&t, item), bytes.substr(0, 25));
  // Growing in a block with room keeps the reference.
  std::string more(60, 'q');
  // The piece without data stands for the 25 bytes the item already has; only the 60 after them
  // are new. All 85 are granted, as 85 = 1 + 7 * 12.
  TnxHeapPiece pieces[] = {{nullptr, 25}, {more.data(), 60}};
  const uint64_t near = Engine->AllocatePartialItemNear(&t, uint32_t(item >> 32), pieces, 2, 13,
                                                        size, 1, 12, false, uint16_t(item));
  EXPECT_EQ(near, item);
  EXPECT_EQ(size, 85);
  EXPECT_EQ(Get(&t, item), bytes.substr(0, 25) + more);
}

TEST_F(Heap, AnItemMovedByNearKeepsItsBytes) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint16_t largest = Engine->LargestItem();
  const uint64_t a = Put(&t, std::string(100, 'a'));
  // Leaves about 100 bytes in the block, too few for the 300 that the first item is to grow by, so
  // it has to move.
  const uint64_t b = Put(&t, std::string(largest - 200, 'b'));
  ASSERT_EQ(a >> 32, b >> 32);
  std::string tail(300, 't');
  TnxHeapPiece pieces[] = {{nullptr, 100}, {tail.data(), 300}};
  uint16_t size = 0;
  const uint64_t moved = Engine->AllocatePartialItemNear(&t, uint32_t(a >> 32), pieces, 2, 0,
                                                         size, 0, 1, true, uint16_t(a));
  ASSERT_NE(moved, 0u);
  EXPECT_NE(moved >> 32, a >> 32);
  EXPECT_EQ(Get(&t, moved), std::string(100, 'a') + tail);
  EXPECT_EQ(CodeOf([&] { Get(&t, a); }), std::to_string(nxeSegmentDeleted));
  EXPECT_EQ(Get(&t, b), std::string(largest - 200, 'b'));
}

// A level rolled back takes its map and data blocks with it; the cache
// must not name them afterwards.
TEST_F(Heap, ARolledBackLevelDoesNotLeaveTheCacheNamingItsBlocks) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint16_t largest = Engine->LargestItem();
  std::map<uint64_t, std::string> kept;
  // Nearly fills the first block, so the items of the rolled-back levels need blocks of their own.
  kept[Put(&t, std::string(largest - 100, '0'))] = std::string(largest - 100, '0');
  for (int round = 0; round < 4; ++round) {
    // New blocks with the most free space, then gone again.
    t.StartLevel();
    for (int i = 0; i < 2; ++i) ASSERT_NE(Put(&t, std::string(largest / 2, 'r')), 0u);
    t.Rollback();
    const std::string bytes(largest / 3, char('a' + round));
    // A cache that still named a rolled-back block would offer it here, as it had the room.
    const uint64_t item = Put(&t, bytes);
    ASSERT_NE(item, 0u);
    kept[item] = bytes;
  }
  for (const auto& [item, bytes] : kept) EXPECT_EQ(Get(&t, item), bytes);
  t.Commit();
  Engine->EndTransaction(&t);
  TServerLikeTransaction r(*Manager, false, nullptr);
  for (const auto& [item, bytes] : kept) EXPECT_EQ(Get(&r, item), bytes);
  uint32_t listed = 0;
  for (const auto& [block, free] : MapEntries(&r)) {
    EXPECT_EQ(free, FreeOf(&r, block));
    ++listed;
  }
  // An empty map would pass the loop above without comparing anything.
  EXPECT_GT(listed, 0u);
}

// A map that promises more than the block has: the entry is corrected and
// the item goes elsewhere.
TEST_F(Heap, ABlockThatRefusesTheSegmentCorrectsItsEntry) {
  uint32_t block;
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const uint64_t a = Put(&t, std::string(Engine->LargestItem() - 500, 'a'));
    block = uint32_t(a >> 32);
    const uint32_t map = MapHint(&t);
    TnxBlockGuard guard;
    uint8_t* image = Engine->FetchHeapBlock(&t, map, nxHeapMapBlockSignature, guard, true);
    // Overwrites the free bytes of the first entry. The block really has at most 500 left, so the
    // 2000-byte item below fits by the map but not in the block.
    nxPutU16(image + 26, 4000);
    guard.Release();
    t.Commit();
    Engine->EndTransaction(&t);
  }
  TServerLikeTransaction t(*Manager, false, nullptr);
  const uint64_t b = Put(&t, std::string(2000, 'b'));
  ASSERT_NE(b, 0u);
  EXPECT_NE(b >> 32, block);
  // Covers the corrected entry as well as that of the block the new item went to.
  for (const auto& [number, free] : MapEntries(&t)) EXPECT_EQ(free, FreeOf(&t, number));
}

TEST_F(Heap, DamagedMapsRaiseCodesWithoutHanging) {
  struct TCase {
    const char* Name;
    std::function<void(uint8_t* map, uint32_t mapNumber, uint32_t data)> Damage;
    std::string Code;
  } cases[] = {
      {"loop", [](uint8_t* m, uint32_t n, uint32_t) { nxPutU32(m + 16, n); }, "8962"},
      {"count past room", [](uint8_t* m, uint32_t, uint32_t) { nxPutU16(m + 20, 60000); }, "8962"},
      {"listed twice",
       [](uint8_t* m, uint32_t, uint32_t d) {
         // Raises the count to 2 and writes a second entry, at 28 and 32, for the data block that
         // the first one already names.
         nxPutU16(m + 20, 2);
         nxPutU32(m + 28, d);
         nxPutU16(m + 32, 100);
       },
       "8962"},
      {"next not a heap block", [](uint8_t* m, uint32_t, uint32_t) { nxPutU32(m + 16, 1); }, "15416"},
      {"next past the file", [](uint8_t* m, uint32_t, uint32_t) { nxPutU32(m + 16, 9999); }, "15409"},
  };
  for (const auto& c : cases) {
    // The damage is committed, so each case needs a new heap. The framework's own SetUp and
    // TearDown still pair up around the loop.
    TearDown();
    SetUp();
    uint64_t item;
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      item = Put(&t, "abc");
      TnxBlockGuard guard;
      const uint32_t map = MapHint(&t);
      uint8_t* image = Engine->FetchHeapBlock(&t, map, nxHeapMapBlockSignature, guard, true);
      c.Damage(image, map, uint32_t(item >> 32));
      guard.Release();
      t.Commit();
      Engine->EndTransaction(&t);
    }
    TServerLikeTransaction t(*Manager, false, nullptr);
    // Storing has to search the map and so meets the damage; reading goes straight to the block
    // named in the reference and still works.
    EXPECT_EQ(CodeOf([&] { Put(&t, "more"); }), c.Code) << c.Name;
    EXPECT_EQ(Get(&t, item), "abc") << c.Name;
  }
}

TEST_F(Heap, ADescriptorWithoutBlockHeapIsRefused) {
  TnxBaseHeapDescriptor bare(nullptr);
  EXPECT_EQ(CodeOf([&] { TnxBaseHeapEngine::AdjustDescriptor(bare); }), "10004");
  // SetUp gave this descriptor its block heap descriptor, the one thing the bare one lacks.
  EXPECT_EQ(CodeOf([&] { TnxBaseHeapEngine::AdjustDescriptor(Descriptor); }), "no error");
  EXPECT_EQ(CodeOf([&] {
              TnxBaseHeapEngine::CreateForDescriptor(&bare, *Access,
                                                     std::make_unique<TTestHandler>(Section));
            }),
            "10004");
}

}  // namespace
