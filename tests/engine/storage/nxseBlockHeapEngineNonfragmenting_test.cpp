/*
 * These tests run a heap that packs numbered segments into one block of plain memory. Segments
 * grow up from the data start, each with a 2-byte length before its bytes, while the directory
 * grows down from the block's end and maps numbers to offsets. Freed space is first just counted
 * as reclaimable; a compaction later closes the gaps and makes the freed numbers available again.
 * Fixed sequences are compared word by word with images, damaged blocks must raise an error, and
 * random steps are checked against a map of the live segments. No file or transaction is involved:
 * the engine is made with a null first argument and works on the fixture's vector.
 */
#include "nxseBlockHeapEngineNonfragmenting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "nxsrBufferManagerHeader.h"

namespace {

using namespace nx;

uint16_t W16(const std::vector<uint8_t>& b, uint32_t offset) { return nxGetU16(b.data() + offset); }
void P16(std::vector<uint8_t>& b, uint32_t offset, uint16_t v) { nxPutU16(b.data() + offset, v); }

// Returns 0 when nothing is thrown, so a call that wrongly succeeds shows up as a code mismatch.
int32_t BlockHeapCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

struct TReport {
  uint16_t Live = 0, FreeArea = 0, Reclaimable = 0;
  int Calls = 0;
};

// Holds one engine, its block and the latest space report. Make must run before the other helpers.
class BlockHeap : public ::testing::Test {
protected:
  void Make(uint16_t h, uint32_t u) {
    Engine = std::make_unique<TnxNonfragmentingBlockHeapEngine>(nullptr, h, u);
    // Set before InitBlock, so reports made from the start of the block's life have a receiver.
    Engine->FreeSpaceCallback = [this](uint8_t*, uint16_t live, uint16_t freeArea, uint16_t rec) {
      Last = {live, freeArea, rec, Last.Calls + 1};
    };
    // Zeroed first, which lets a test compare the complete image byte for byte.
    Block.assign(u, 0);
    Engine->InitBlock(Block.data());
  }
  // Gives 0 when the segment does not fit, which cannot be mistaken for a segment because numbers
  // start at 1.
  uint16_t Alloc(uint16_t size, uint8_t fill) {
    uint16_t k = 0;
    uint8_t* p = Engine->AllocSegment(Block.data(), size, k);
    if (!p) return 0;
    std::memset(p, fill, size);
    return k;
  }

  std::unique_ptr<TnxNonfragmentingBlockHeapEngine> Engine;
  std::vector<uint8_t> Block;
  TReport Last;
};

// U = 128, H = 16: D = 20, the largest segment 96. Each step's words were
// worked out by hand from the layout rules.
TEST_F(BlockHeap, EdgeSequenceGivesTheExpectedImages) {
  Make(16, 128);
  // The directory's fixed words are the count at 126, the free-slot head at 124 and the
  // reclaimable bytes at 122. Entry k lies at 122 - 2k, and the word below the last entry holds
  // the free area's offset. In the empty block that word is 120; the free area at 20 offers 96
  // bytes, 22 up to 118, keeping 118 for the next directory word.
  EXPECT_EQ(Engine->GetLargestSegment(), 96);
  EXPECT_EQ(W16(Block, 120), 20);
  EXPECT_EQ(W16(Block, 20), 96);

  // Length word and data take 12 bytes, so the free area moves from 20 to 32 and its word from 120
  // to 118. Its size becomes 116 - 34 = 82.
  EXPECT_EQ(Alloc(10, 0x11), 1);
  EXPECT_EQ(W16(Block, 126), 1);
  EXPECT_EQ(W16(Block, 120), 20);
  EXPECT_EQ(W16(Block, 118), 32);
  EXPECT_EQ(W16(Block, 32), 82);
  // Even without data the length word rounds up to 4 bytes, moving the free area from 32 to 36.
  EXPECT_EQ(Alloc(0, 0), 2);  // a segment of size 0 has a number
  EXPECT_EQ(W16(Block, 116), 36);
  EXPECT_EQ(W16(Block, 36), 76);
  EXPECT_EQ(Alloc(100, 0), 0);
  EXPECT_EQ(Alloc(70, 0x33), 3);
  EXPECT_EQ(W16(Block, 114), 108);
  EXPECT_EQ(W16(Block, 108), 2);
  // The entry changes from 32 to 33: the offset stays and the low bit marks it deleted. Its 4
  // bytes are added to the reclaimable count.
  Engine->FreeSegment(Block.data(), 2);
  EXPECT_EQ(W16(Block, 118), 33);
  EXPECT_EQ(W16(Block, 122), 4);
  // Before a compaction a freed number is not reused.
  EXPECT_EQ(Alloc(2, 0x44), 4);
  // A free-area word of 0 means that none is left; the new segment ends exactly where the
  // directory begins.
  EXPECT_EQ(W16(Block, 112), 0);
  EXPECT_EQ(Last.Live, 3);
  EXPECT_EQ(Last.FreeArea, 0);
  // 4 reclaimable bytes: compacted, still no room.
  EXPECT_EQ(Alloc(1, 0), 0);
  // Segment 3 has moved down from 36 to 32 and segment 4 from 108 to 104, closing the gap. Slot 2
  // is now free: its entry holds 2, meaning no further free slot, and the head at 124 names it.
  EXPECT_EQ(W16(Block, 32), 70);
  EXPECT_EQ(W16(Block, 116), 32);
  EXPECT_EQ(W16(Block, 114), 104);
  EXPECT_EQ(W16(Block, 118), 2);
  EXPECT_EQ(W16(Block, 124), 2);
  uint16_t length;
  // Once compaction has released the slot, its number counts as bad and no longer as deleted.
  EXPECT_EQ(BlockHeapCodeOf([&] { Engine->GetSegment(Block.data(), 2, length); }), nxeBadSegmentNumber);
  Engine->FreeSegment(Block.data(), 3);
  // After a compaction the lowest free number comes first.
  EXPECT_EQ(Alloc(20, 0x22), 2);

  // Everything not set below is expected to be zero, so the engine must also clear what the moved
  // and freed segments left behind. The word at 16 is the count of live segments.
  std::vector<uint8_t> expected(128, 0);
  P16(expected, 16, 3);
  P16(expected, 20, 10);
  std::memset(expected.data() + 22, 0x11, 10);
  P16(expected, 32, 2);
  std::memset(expected.data() + 34, 0x44, 2);
  P16(expected, 36, 20);
  std::memset(expected.data() + 38, 0x22, 20);
  P16(expected, 60, 48);
  P16(expected, 112, 60);
  P16(expected, 114, 32);
  P16(expected, 116, 2);
  P16(expected, 118, 36);
  P16(expected, 120, 20);
  P16(expected, 124, 3);
  P16(expected, 126, 4);
  EXPECT_EQ(Block, expected);
  EXPECT_EQ(Engine->GetFreeSpace(Block.data()), 48u);
}

TEST_F(BlockHeap, LargestSegmentFitsAFreshBlockAndOneMoreDoesNot) {
  Make(16, 4096);
  // The 32 bytes are the data start at 20 plus 12: three fixed words, one entry, the free-area
  // word and the segment's length word.
  EXPECT_EQ(Engine->GetLargestSegment(), 4096 - 32);
  EXPECT_EQ(Alloc(4096 - 31, 0), 0);
  EXPECT_EQ(Alloc(4096 - 32, 0x5A), 1);
  uint16_t length = 0;
  EXPECT_NE(Engine->GetSegment(Block.data(), 1, length), nullptr);
  EXPECT_EQ(length, 4096 - 32);
  // The block is full to the point that even an empty segment, which needs 4 bytes, finds no
  // place.
  EXPECT_EQ(Alloc(0, 0), 0);
}

TEST_F(BlockHeap, FreeingTheHighestNumbersAndCompactingShortensTheDirectory) {
  Make(24, 256);
  for (int i = 0; i < 5; ++i) Alloc(8, uint8_t(i));
  Engine->FreeSegment(Block.data(), 5);
  Engine->FreeSegment(Block.data(), 4);
  // Frees a number below the live 3, so its slot has to survive the compaction, while 4 and 5 can
  // be dropped from the end of the directory.
  Engine->FreeSegment(Block.data(), 2);
  // Only a compaction can hold this.
  uint16_t free = uint16_t(Engine->GetFreeSpace(Block.data()));
  EXPECT_NE(Alloc(free, 7), 0);
  // Highest live number is 3: the new segment took slot 2, and the directory no longer counts 4
  // and 5.
  EXPECT_EQ(W16(Block, 254), 3);
}

TEST_F(BlockHeap, OnlySixReclaimableBytesReportNoFreeSpace) {
  Make(16, 64);
  // D = 20, largest 32: a 30-byte and a 0-byte segment leave no free area.
  EXPECT_EQ(Alloc(24, 1), 1);
  EXPECT_EQ(Alloc(0, 0), 2);
  uint16_t length;
  Engine->GetSegment(Block.data(), 2, length);
  Engine->FreeSegment(Block.data(), 2);
  EXPECT_EQ(W16(Block, 64 - 6), 4);
  // Freed segments give back multiples of 4, so the 6 is written by hand. With no free area beside
  // it, that amount still counts as no space.
  P16(Block, 64 - 6, 6);
  EXPECT_EQ(Engine->GetFreeSpace(Block.data()), 0u);
}

TEST_F(BlockHeap, ResizeKeepsTheBytesAndTheNumber) {
  Make(24, 512);
  const uint16_t a = Alloc(10, 0xA1);
  const uint16_t b = Alloc(10, 0xB2);
  // a has a neighbour: it moves to the free area.
  uint8_t* p = Engine->ResizeSegment(Block.data(), a, 40);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0xA1);
  // b is last before the free area: it grows in place.
  uint8_t* q = Engine->ResizeSegment(Block.data(), b, 30);
  ASSERT_NE(q, nullptr);
  uint16_t length;
  // The number leads to the same place after growing, with the new length.
  EXPECT_EQ(Engine->GetSegment(Block.data(), b, length), q);
  EXPECT_EQ(length, 30);
  // Shrinking gives the tail back as reclaimable.
  ASSERT_NE(Engine->ResizeSegment(Block.data(), a, 2), nullptr);
  EXPECT_GT(Last.Reclaimable, 0);
  // A size larger than the whole block is answered with null, not with an exception.
  EXPECT_EQ(Engine->ResizeSegment(Block.data(), a, 600), nullptr);
}

TEST_F(BlockHeap, BadNumbersAreRefused) {
  Make(24, 512);
  Alloc(4, 1);
  Alloc(4, 2);
  Engine->FreeSegment(Block.data(), 2);
  uint16_t length;
  uint8_t* b = Block.data();
  // The cases run in order on one block, and nothing here compacts it. Number 2 therefore remains
  // deleted, which gives another code than a number outside the directory.
  struct TCase {
    const char* Name;
    std::function<void()> F;
    int32_t Code;
  } cases[] = {
      {"zero", [&] { Engine->GetSegment(b, 0, length); }, nxeBadSegmentNumber},
      {"past count", [&] { Engine->GetSegment(b, 3, length); }, nxeBadSegmentNumber},
      {"deleted", [&] { Engine->GetSegment(b, 2, length); }, nxeSegmentDeleted},
      {"freed twice", [&] { Engine->FreeSegment(b, 2); }, nxeSegmentDeleted},
      {"resize deleted", [&] { Engine->ResizeSegment(b, 2, 1); }, nxeSegmentDeleted},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockHeapCodeOf(c.F), c.Code) << c.Name;
}

TEST_F(BlockHeap, DamagedBlocksRaiseFileCorrupt) {
  const uint32_t u = 512;
  // With u = 512 and two segments, the first segment starts at 28, its entry is at u - 8 and the
  // free-area word at u - 12. Each case breaks one of these words or a fixed one at the end.
  struct TCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
  } cases[] = {
      {"count past the segments", [](auto& b) { P16(b, u - 2, 300); }},
      {"entry past the block", [](auto& b) { P16(b, u - 8, 600); }},
      {"entry into the header", [](auto& b) { P16(b, u - 8, 4); }},
      {"length past the directory", [](auto& b) { P16(b, 28, 2000); }},
      {"free area size wrong", [](auto& b) { P16(b, W16(b, u - 12), 3); }},
      {"free-slot head out of range", [](auto& b) { P16(b, u - 4, 9); }},
      {"free-slot head live", [](auto& b) { P16(b, u - 4, 1); }},
      {"reclaimable too big", [](auto& b) { P16(b, u - 6, 60000); }},
  };
  for (const auto& c : cases) {
    // A fresh block for each case, so one kind of damage cannot hide another.
    Make(24, u);
    Alloc(10, 1);
    Alloc(10, 2);
    c.Damage(Block);
    uint8_t* b = Block.data();
    uint16_t length, k;
    uint32_t n = 0;
    // Reading, allocating and walking look at different words, so not each of them needs to notice
    // a given damage. The 400 bytes would fit the undamaged block, which makes a plain lack of
    // room no excuse.
    const int32_t codes[] = {
        BlockHeapCodeOf([&] { Engine->GetSegment(b, 1, length); }),
        BlockHeapCodeOf([&] { Engine->AllocSegment(b, 400, k); }),
        BlockHeapCodeOf([&] {
          n = 0;
          while (Engine->NextSegment(b, n, length)) {
          }
        }),
    };
    // At least one of the three must report corruption, and none may fail with another code.
    bool any = false;
    for (int32_t code : codes) {
      EXPECT_TRUE(code == 0 || code == DBIERR_FILECORRUPT) << c.Name << " " << code;
      any = any || code == DBIERR_FILECORRUPT;
    }
    EXPECT_TRUE(any) << c.Name;
  }
}

// Random allocate, resize and free against a model of the live segments;
// the layout is checked after every step.
class BlockHeapModel : public BlockHeap {
protected:
  void Check(const std::map<uint16_t, std::vector<uint8_t>>& model) {
    const uint32_t u = uint32_t(Block.size());
    const uint32_t d = Engine->DataStart();
    const uint32_t count = W16(Block, u - 2);
    // Position of the free-area word, just below the last entry; segments and free area must end
    // at or before it.
    const uint32_t word = u - 8 - 2 * count;
    ASSERT_GE(word, d);
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::set<uint32_t> freeSlots;
    for (uint32_t k = 1; k <= count; ++k) {
      const uint16_t e = W16(Block, u - 6 - 2 * k);
      // The low two bits of an entry tell its state: 0 is a live segment's offset, 2 a free slot
      // whose upper bits name the next one, and 1 a deleted segment awaiting compaction.
      if ((e & 3) == 0) {
        ASSERT_TRUE(model.count(uint16_t(k))) << k;
        ASSERT_EQ(e % 4, 0);
        spans.push_back({e, e + 2 + W16(Block, e)});
      } else if ((e & 3) == 2) {
        freeSlots.insert(k);
      } else {
        ASSERT_EQ(e & 3, 1);
        ASSERT_FALSE(model.count(uint16_t(k)));
      }
    }
    ASSERT_EQ(spans.size(), model.size());
    const uint16_t f = W16(Block, word);
    // The free area is treated as one more span reaching up to the directory, so the overlap check
    // covers it too.
    if (f != 0) spans.push_back({f, word});
    // Sorted by start, it is enough to compare neighbours. Gaps are allowed, since deleted
    // segments leave them until a compaction.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 0; i < spans.size(); ++i) {
      ASSERT_GE(spans[i].first, d);
      ASSERT_LE(spans[i].second, word);
      if (i > 0) {
        ASSERT_LE(spans[i - 1].second, spans[i].first);
      }
    }
    // The free-slot list holds exactly the free slots.
    std::set<uint32_t> listed;
    // Shifting by 2 removes the state bits and leaves the next slot number. A failed insert means
    // that the list has come back to a slot, which also stops an endless walk.
    for (uint32_t k = W16(Block, u - 4); k != 0; k = W16(Block, u - 6 - 2 * k) >> 2)
      ASSERT_TRUE(listed.insert(k).second && freeSlots.count(k));
    ASSERT_EQ(listed, freeSlots);
    ASSERT_EQ(W16(Block, d - 4), model.size());
    uint32_t walked = 0, n = 0;
    uint16_t length;
    while (uint8_t* p = Engine->NextSegment(Block.data(), n, length)) {
      // NextSegment leaves the segment's number in n, which finds the expected bytes in the model.
      const auto& bytes = model.at(uint16_t(n));
      ASSERT_EQ(std::vector<uint8_t>(p, p + length), bytes);
      ++walked;
    }
    ASSERT_EQ(walked, model.size());
    ASSERT_EQ(Last.FreeArea + Last.Reclaimable, Engine->GetFreeSpace(Block.data()));
  }

  // Bytes the live segments need after a compaction, with their
  // directory; a request within the rest minus a small margin must fit.
  uint32_t Used(const std::map<uint16_t, std::vector<uint8_t>>& model) const {
    uint32_t used = 0;
    // Adding 5 and clearing two bits rounds the data plus its length word up to 4: size 10 gives
    // 12, size 0 gives 4.
    for (const auto& [k, bytes] : model) used += (uint32_t(bytes.size()) + 5) & ~3u;
    return used + 2 * (W16(Block, uint32_t(Block.size()) - 2) + 1u);
  }
};

TEST_F(BlockHeapModel, RandomStepsKeepTheLayoutSound) {
  const char* seedText = std::getenv("NX_SEED");
  // A seed from the environment repeats a failed run; the trace below prints the one in use.
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  const int rounds = std::getenv("NX_LONG") ? 200 : 12;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t u = (round % 3 == 0) ? 4096 : (round % 3 == 1 ? 1024 : 8188);
    Make(uint16_t(16 + 8 * (round % 2)), u);
    const uint32_t capacity = u - Engine->DataStart() - 12;
    std::map<uint16_t, std::vector<uint8_t>> model;
    for (int step = 0; step < 1500; ++step) {
      const int op = int(rng() % 10);
      // One size in eight may reach half the capacity, which fills the block quickly and forces
      // compactions; the others stay small.
      const uint16_t size =
          uint16_t(rng() % 8 == 0 ? rng() % (capacity / 2) : rng() % std::min<uint32_t>(200, capacity));
      if (op < 4 || model.empty()) {
        // The margin of 24 bytes keeps the estimate on the cautious side. Within it the allocation
        // must succeed; beyond it either outcome is accepted.
        const bool fits = Used(model) + ((size + 5u) & ~3u) + 24 <= capacity;
        uint16_t k = 0;
        uint8_t* p = Engine->AllocSegment(Block.data(), size, k);
        if (fits) {
          ASSERT_NE(p, nullptr) << "step " << step;
        }
        if (p) {
          // A number handed out while its segment is still live would overwrite data.
          ASSERT_FALSE(model.count(k));
          std::vector<uint8_t> bytes(size);
          for (auto& x : bytes) x = uint8_t(rng());
          if (size) std::memcpy(p, bytes.data(), size);
          model[k] = bytes;
        }
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        // Copied because erasing the map entry makes the iterator unusable.
        const uint16_t k = it->first;
        if (op < 7) {
          Engine->FreeSegment(Block.data(), k);
          model.erase(it);
        } else {
          std::vector<uint8_t>& bytes = it->second;
          const uint32_t grow = (size + 5u) & ~3u;
          const uint32_t had = (uint32_t(bytes.size()) + 5) & ~3u;
          // The segment's old space is taken off before the new is added, since a resize may reuse
          // it.
          const bool fits = Used(model) - had + grow + 24 <= capacity;
          uint8_t* p = Engine->ResizeSegment(Block.data(), k, size);
          if (fits) {
          ASSERT_NE(p, nullptr) << "step " << step;
        }
          if (p) {
            const size_t keep = std::min<size_t>(bytes.size(), size);
            // Bytes up to the smaller of the two sizes must survive. If the resize is refused, the
            // model stays as it was and Check confirms that the segment did too.
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.begin() + keep, p));
            bytes.resize(size);
            for (size_t i = keep; i < size; ++i) bytes[i] = uint8_t(rng());
            if (size) std::memcpy(p, bytes.data(), size);
          }
        }
      }
      Check(model);
      // A failed assertion inside Check leaves just that function, so the test has to stop here
      // itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(BlockHeapRegistry, TheDefaultNameMakesTheEngine) {
  // Engines are created by name through a registry, so registration must come first; it is undone
  // at the end to leave the registry as other tests expect it.
  nxRegisterBlockHeapEngines();
  TnxBaseBlockHeapDescriptor descriptor(nullptr);
  auto engine = TnxBaseBlockHeapEngine::CreateForDescriptor(&descriptor, 4092, 24);
  ASSERT_NE(engine, nullptr);
  // A header of 24 puts the data start at 28, and the same 12 bytes of overhead come off as in the
  // other tests.
  EXPECT_EQ(engine->GetLargestSegment(), 4092 - 28 - 12);
  EXPECT_EQ(TnxBaseBlockHeapEngine::CreateForDescriptor(nullptr, 4092, 24), nullptr);
  nxUnregisterBlockHeapEngines();
}

}  // namespace
