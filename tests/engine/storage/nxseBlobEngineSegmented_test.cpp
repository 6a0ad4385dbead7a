/*
 * These tests check a BLOB engine that stores each BLOB as items of a heap, the BLOB number being
 * the reference of its root item. The first byte of an item is a tag: up to 11 bytes sit in a
 * fixed short root, more fill a data root, and larger BLOBs turn the root into an index of links
 * to data or further index segments. The fixture reads the raw items and walks the tree, so the
 * tests compare both the bytes returned and the layout beneath them. Damage is patched into items
 * inside a transaction that is rolled back afterwards. The last tests run random operations
 * against a model and read old snapshots while versions change.
 */
#include "nxseBlobEngineSegmented.h"

#include <gtest/gtest.h>

#include "engine/storage/BlobTestSupport.h"

namespace {

using namespace nx;
using nxtest::CodeOf;
using nxtest::TServerLikeTransaction;

class SegmentedBlobs : public ::testing::Test, public nxtest::TBlobHarness {
protected:
  void SetUp() override {
    CreateBlobTable("G", "nx1xDefault");
    Engine = dynamic_cast<TnxSegmentedBlobEngine*>(Blobs.get());
    ASSERT_NE(Engine, nullptr);
    // The largest item the heap takes. A data segment spends one byte of it on the tag, so it
    // carries at most Largest - 1 bytes of the BLOB.
    Largest = Eng()->Heap().LargestItem();
  }
  TnxBlobNr NewBlob(TnxBaseTransaction* t, const std::string& bytes = {}) {
    TnxBlobNr blob = 0;
    Blobs->CreateBlob(t, blob);
    if (!bytes.empty()) Write(t, blob, 0, bytes);
    return blob;
  }
  // Copies the item out while the guard still holds its block; the pointer must not be used after
  // the guard is gone.
  std::string Item(TnxBaseTransaction* t, uint64_t ref) {
    TnxBlockGuard guard;
    uint16_t length = 0;
    const uint8_t* p = Eng()->Heap().GetItem(t, false, guard, length, ref);
    return std::string(reinterpret_cast<const char*>(p), length);
  }
  // Overwrites bytes in place and cannot change an item's length, so a test wanting another size
  // has to allocate a new item or truncate first.
  void PatchItem(TnxBaseTransaction* t, uint64_t ref, uint32_t offset, const std::string& bytes) {
    TnxBlockGuard guard;
    uint16_t length = 0;
    uint8_t* p = Eng()->Heap().GetItem(t, true, guard, length, ref);
    ASSERT_LE(offset + bytes.size(), length);
    std::memcpy(p + offset, bytes.data(), bytes.size());
  }
  // Links follow the tag byte, 12 bytes apiece: an 8-byte reference and a 4-byte end offset. A
  // 25-byte item gives two links; a trailing partial link is ignored here and caught by the
  // callers' modulo checks.
  static std::vector<TnxBlobSegmentLink> Links(const std::string& item) {
    std::vector<TnxBlobSegmentLink> links;
    for (size_t i = 1; i + 12 <= item.size(); i += 12)
      links.push_back({nxGetU64(reinterpret_cast<const uint8_t*>(item.data() + i)),
                       nxGetU32(reinterpret_cast<const uint8_t*>(item.data() + i + 8))});
    return links;
  }
  // The tree's invariants: tags, whole links, ascending ends inside the
  // parent's range, data covering their range; counts data segments and
  // levels.
  void Walk(TnxBaseTransaction* t, uint64_t ref, uint64_t start, uint64_t end, int depth,
            int& dataSegments, int& levels) {
    // Bounds the recursion, so a tree that points back into itself fails the test instead of
    // exhausting the stack.
    ASSERT_LE(depth, 64);
    levels = std::max(levels, depth);
    const std::string item = Item(t, ref);
    ASSERT_FALSE(item.empty());
    if (item[0] == nxsbtData) {
      ASSERT_EQ(item.size() - 1, end - start);
      ++dataSegments;
      return;
    }
    ASSERT_EQ(item[0], nxsbtIndex);
    ASSERT_EQ((item.size() - 1) % 12, 0u);
    uint64_t previous = start;
    for (const auto& link : Links(item)) {
      // An end equal to the previous one would mean an empty range, so the ends must rise
      // strictly.
      ASSERT_GT(link.End, previous);
      Walk(t, link.Ref, previous, link.End, depth + 1, dataSegments, levels);
      previous = link.End;
    }
    // The last child must reach the end its parent promised, or bytes of the range would have no
    // segment.
    ASSERT_EQ(previous, end);
  }
  void CheckTree(TnxBaseTransaction* t, TnxBlobNr blob, int* dataSegments = nullptr,
                 int* levels = nullptr) {
    const std::string root = Item(t, blob);
    // Even an empty root takes 13 bytes, the size of a tag and one link.
    ASSERT_GE(root.size(), 13u);
    const uint64_t length = Length(t, blob);
    int data = 0, depth = 0;
    // The tag must agree with the length: 0 for empty, 1 to 11 for short, 12 or more for a data
    // root. A short root is 13 bytes because it holds the tag, 11 data bytes and a length byte.
    switch (root[0]) {
      case nxsbtEmpty:
        ASSERT_EQ(length, 0u);
        break;
      case nxsbtShort:
        ASSERT_EQ(root.size(), 13u);
        ASSERT_TRUE(length >= 1 && length <= 11);
        break;
      case nxsbtData:
        ASSERT_GT(length, 11u);
        ASSERT_EQ(root.size(), length + 1);
        break;
      case nxsbtIndex: {
        ASSERT_EQ((root.size() - 1) % 12, 0u);
        uint64_t previous = 0;
        for (const auto& link : Links(root)) {
          ASSERT_GT(link.End, previous);
          // Segments directly below the root are level 1, so the root is not counted: root, index,
          // data gives 2 levels.
          Walk(t, link.Ref, previous, link.End, 1, data, depth);
          previous = link.End;
        }
        ASSERT_EQ(previous, length);
        break;
      }
      default:
        FAIL() << "root tag " << int(root[0]);
    }
    if (dataSegments) *dataSegments = data;
    if (levels) *levels = depth;
  }

  // The engine of the table as opened now.
  TnxSegmentedBlobEngine* Eng() { return dynamic_cast<TnxSegmentedBlobEngine*>(Blobs.get()); }
  TnxSegmentedBlobEngine* Engine = nullptr;
  uint32_t Largest = 0;
};

// Follows one BLOB as it grows and shrinks through the root forms, then looks at the roots of a
// file BLOB and a link.
TEST_F(SegmentedBlobs, SmallBlobsLiveInTheirRoot) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  const TnxBlobNr blob = NewBlob(&t);
  EXPECT_EQ(Item(&t, blob), std::string(13, '\0'));
  Write(&t, blob, 0, "abcde");
  // Tag 3, five data bytes, six zero bytes and the length 5 make 13. The literal is split after
  // \x03 because the letters a to e would otherwise be read as more hex digits.
  EXPECT_EQ(Item(&t, blob), std::string("\x03" "abcde\0\0\0\0\0\0\x05", 13));
  // Five bytes and seven more make 12, one too many for a short root, so the root becomes tag 4
  // followed by the bare data.
  Write(&t, blob, 5, "fghijkl");
  EXPECT_EQ(Item(&t, blob), "\x04" "abcdefghijkl");
  EXPECT_EQ(Length(&t, blob), 12u);
  Blobs->TruncateBlob(&t, blob, 0);
  Write(&t, blob, 0, std::string(100, 'x'));
  EXPECT_EQ(Item(&t, blob), "\x04" + std::string(100, 'x'));
  // Back at 11 bytes the root returns to the short form, with 0x0B as its length byte.
  Blobs->TruncateBlob(&t, blob, 11);
  EXPECT_EQ(Item(&t, blob), "\x03" + std::string(11, 'x') + "\x0B");
  Blobs->TruncateBlob(&t, blob, 0);
  EXPECT_EQ(Item(&t, blob)[0], nxsbtEmpty);
  EXPECT_EQ(Item(&t, blob).size(), 13u);
  TnxBlobNr file = 0, link = 0;
  Blobs->CreateFileBlob(&t, "a.txt", file);
  EXPECT_EQ(Item(&t, file), std::string("\x01" "a.txt\0\0\0\0\0\0\0", 13));
  Blobs->CreateBlobLink(&t, "Orders", link, 0x0000000500000007ull);
  // The linked number is stored low byte first and the table name follows without padding, so this
  // root has 1 + 8 + 6 = 15 bytes.
  EXPECT_EQ(Item(&t, link),
            std::string("\x02\x07\x00\x00\x00\x05\x00\x00\x00", 9) + "Orders");
}

TEST_F(SegmentedBlobs, ALargeBlobIsATwoLevelTreeUnderTheSameNumber) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  // Starting with a short root shows that growing replaces the root's content while the BLOB keeps
  // its number.
  const TnxBlobNr blob = NewBlob(&t, "seed");
  // Enough data segments that their links need index segments.
  const size_t size = size_t(Largest) * (Largest / 12 + 8);
  std::mt19937_64 random(3);
  const std::string bytes = nxtest::RandomBytes(random, size);
  Write(&t, blob, 0, bytes);
  EXPECT_EQ(Read(&t, blob), bytes);
  int data = 0, levels = 0;
  CheckTree(&t, blob, &data, &levels);
  EXPECT_EQ(levels, 2);
  const std::string root = Item(&t, blob);
  ASSERT_EQ(root[0], nxsbtIndex);
  const auto links = Links(root);
  EXPECT_EQ(links.back().End, size);
  const std::string index = Item(&t, links[0].Ref);
  ASSERT_EQ(index[0], nxsbtIndex);
  const auto children = Links(index);
  // Link ends are offsets within the whole BLOB, not within the child, so the last end in an index
  // segment equals the end of the link leading to it.
  EXPECT_EQ(children.back().End, links[0].End);
  const std::string first = Item(&t, children[0].Ref);
  EXPECT_EQ(first[0], nxsbtData);
  EXPECT_EQ(first.substr(1), bytes.substr(0, children[0].End));
  t.Commit();
  Eng()->EndTransaction(&t);
  Reopen();
  EXPECT_EQ(Read(nullptr, blob), bytes);
}

TEST_F(SegmentedBlobs, EdgeCases) {
  // The cases share this transaction, but each creates its own BLOBs, so they do not depend on one
  // another.
  TServerLikeTransaction t(*Manager, false, nullptr);
  const std::string big(size_t(Largest) * 3, 'b');
  struct TCase {
    const char* Name;
    std::function<std::string()> Run;
    std::string Expected;
  };
  const TCase cases[] = {
      {"reading at the length",
       [&] { return "[" + Read(&t, NewBlob(&t, big), big.size(), 10) + "]"; }, "[]"},
      {"writing past the length",
       [&] { return CodeOf([&] { Write(&t, NewBlob(&t, big), big.size() + 1, "x"); }); },
       "9998"},
      {"truncating past the length",
       [&] { return CodeOf([&] { Blobs->TruncateBlob(&t, NewBlob(&t, "abc"), 4); }); }, "10029"},
      {"an end past 2^32 - 1 changes nothing",
       [&] {
         // The end would be 3 + 0xFFFFFFFD = 2^32, one past the limit. The length 3 and the short
         // tag 3 in the result show that the refusal came before any change.
         const TnxBlobNr b = NewBlob(&t, "abc");
         return CodeOf([&] { Blobs->WriteBlob(&t, b, 3, 0xFFFFFFFDull, "x"); }) + " " +
                std::to_string(Length(&t, b)) + " " + std::to_string(int(Item(&t, b)[0]));
       },
       "15490 3 3"},
      {"appending grows the right-most data segment first",
       [&] {
         // Largest + 100 bytes need two data segments and leave room in the second, so two more
         // bytes must not add a third.
         const TnxBlobNr b = NewBlob(&t, std::string(Largest + 100, 'a'));
         int before = 0, after = 0;
         CheckTree(&t, b, &before);
         Write(&t, b, Length(&t, b), "zz");
         CheckTree(&t, b, &after);
         return std::to_string(before) + std::to_string(after) + Read(&t, b, Largest + 99, 3);
       },
       "22azz"},
      {"truncating a tree to 11 and to 0",
       [&] {
         const TnxBlobNr b = NewBlob(&t, big);
         Blobs->TruncateBlob(&t, b, 11);
         const std::string shortRoot = Item(&t, b);
         Blobs->TruncateBlob(&t, b, 0);
         // Tag 3 and length byte 11 come from the short root and tag 0 from the empty one, which
         // together read "3110".
         return std::to_string(int(shortRoot[0])) + std::to_string(int(shortRoot[12])) +
                std::to_string(int(Item(&t, b)[0]));
       },
       "3110"},
      {"FreeBlobIfEmpty",
       [&] {
         const TnxBlobNr full = NewBlob(&t, "x");
         const TnxBlobNr empty = NewBlob(&t);
         const bool a = Blobs->FreeBlobIfEmpty(&t, full);
         const bool b = Blobs->FreeBlobIfEmpty(&t, empty);
         // Without a transaction the answer is false too, and the BLOB stays.
         const bool c = Blobs->FreeBlobIfEmpty(nullptr, full);
         return std::to_string(a) + std::to_string(b) + std::to_string(c) +
                CodeOf([&] { Length(&t, empty); });
       },
       "010" + std::to_string(nxeSegmentDeleted)},
      {"DeleteBlob frees the tree",
       [&] {
         const TnxBlobNr b = NewBlob(&t, big + big);
         Blobs->DeleteBlob(&t, b);
         // Taken after the delete, so the count stays equal only if the second BLOB of the same
         // size fits into the space given back.
         const auto used = File().TransUsedBlockCount;
         // Everything freed is handed out again before the file grows.
         NewBlob(&t, big + big);
         return std::to_string(File().TransUsedBlockCount == used);
       },
       "1"},
  };
  for (const TCase& c : cases) {
    std::string got;
    // An unexpected exception is turned into text and compared like a result, so one failing case
    // does not stop the others.
    const std::string failure = nxtest::FailureOf([&] { got = c.Run(); });
    EXPECT_EQ(failure == "no error" ? got : failure, c.Expected) << c.Name;
  }
}

TEST_F(SegmentedBlobs, DamagedTreesAreRefusedWithoutHanging) {
  // Large enough that the root is an index, which most of the damage below relies on.
  const std::string big(size_t(Largest) * 3, 'b');
  struct TCase {
    const char* Name;
    std::function<void(TnxBaseTransaction*, TnxBlobNr)> Damage;
  };
  const TCase cases[] = {
      {"a short length of 200",
       [&](TnxBaseTransaction* t, TnxBlobNr b) {
         // A short root keeps its length in byte 12; 200 is far beyond the 11 bytes it can hold.
         Blobs->TruncateBlob(t, b, 5);
         PatchItem(t, b, 12, "\xC8");
       }},
      {"a root tag of 9", [&](TnxBaseTransaction* t, TnxBlobNr b) { PatchItem(t, b, 0, "\x09"); }},
      {"descending link ends",
       [&](TnxBaseTransaction* t, TnxBlobNr b) {
         // Copies the second link's end over the first's. The second range is then empty, which
         // already breaks the strictly rising order.
         const auto links = Links(Item(t, b));
         std::string end(4, '\0');
         nxPutU32(reinterpret_cast<uint8_t*>(end.data()), links[1].End);
         PatchItem(t, b, 1 + 8, end);
       }},
      {"an index segment pointing to itself",
       [&](TnxBaseTransaction* t, TnxBlobNr b) {
         // Truncating leaves a 13-byte root, exactly the size of the tag and single link written
         // at the end.
         Blobs->TruncateBlob(t, b, 0);
         // Root -> index -> the same index, over the same range.
         const std::string self(13, '\0');
         std::string index = self;
         index[0] = nxsbtIndex;
         TnxHeapPiece piece{index.data(), 13};
         // The item must exist before it can link to itself, so it is allocated with an empty link
         // and patched once its reference is known.
         const uint64_t ref = Eng()->Heap().AllocateItem(t, &piece, 1);
         std::string link(12, '\0');
         nxPutU64(reinterpret_cast<uint8_t*>(link.data()), ref);
         nxPutU32(reinterpret_cast<uint8_t*>(link.data()) + 8, 100);
         PatchItem(t, ref, 1, link);
         PatchItem(t, b, 0, "\x05" + link);
       }},
      {"an index segment of 20 bytes",
       [&](TnxBaseTransaction* t, TnxBlobNr b) {
         const auto links = Links(Item(t, b));
         // After the tag 19 bytes remain, which is one link and 7 bytes over.
         std::string index(20, '\0');
         index[0] = nxsbtIndex;
         TnxHeapPiece piece{index.data(), 20};
         const uint64_t ref = Eng()->Heap().AllocateItem(t, &piece, 1);
         std::string link(8, '\0');
         nxPutU64(reinterpret_cast<uint8_t*>(link.data()), ref);
         // Only the 8-byte reference is replaced, so the link keeps its valid end and the odd size
         // is the damage to be found.
         PatchItem(t, b, 1, link);
       }},
      {"a data segment shorter than its range",
       [&](TnxBaseTransaction* t, TnxBlobNr b) {
         const auto links = Links(Item(t, b));
         std::string end(4, '\0');
         // Moves the first boundary up by one, so the first range claims a byte more than its data
         // segment holds.
         nxPutU32(reinterpret_cast<uint8_t*>(end.data()), links[0].End + 1);
         PatchItem(t, b, 1 + 8, end);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerLikeTransaction t(*Manager, false, nullptr);
    TnxBlobNr blob = 0;
    ASSERT_EQ(nxtest::FailureOf([&] { blob = NewBlob(&t, big); }), "no error");
    ASSERT_EQ(nxtest::FailureOf([&] { c.Damage(&t, blob); }), "no error");
    const std::string bad = std::to_string(DBIERR_BLOBERROR);
    TMemoryStream stream;
    // A damaged root answers its result; damage below it raises.
    const std::string readCode = CodeOf([&] {
      // A returned code is thrown as an exception, so both ways of failing arrive as one
      // comparable code.
      const TnxResult r = Blobs->ReadBlob(&t, blob, 0, UINT32_MAX, stream, nullptr, nullptr);
      if (r != 0) throw EnxSegmentedBlobEngineException::CreateByCode(r);
    });
    EXPECT_EQ(readCode, bad) << c.Name;
    EXPECT_EQ(CodeOf([&] { Write(&t, blob, 1, "more"); }), bad) << c.Name;
    EXPECT_EQ(CodeOf([&] { Blobs->TruncateBlob(&t, blob, 1); }), bad) << c.Name;
    // Drops the damage together with the BLOB, so the next case starts from sound blocks.
    t.Rollback();
    Eng()->EndTransaction(&t);
  }
}

TEST_F(SegmentedBlobs, ModelRun) {
  const uint64_t seed = nxtest::TestSeed();
  // The sizes sit on both sides of each change of form: 11 and 12 for short and data roots,
  // Largest - 1 and Largest for a data root and an index, then one level and two levels below the
  // root.
  nxtest::RunBlobModel(*this, seed, nxtest::LongRun() ? 400 : 30,
                       {11, 12, Largest - 1, Largest, uint64_t(Largest) * 3,
                        uint64_t(Largest) * (Largest / 12 + 2)},
                       [&](TnxBaseTransaction* t, TnxBlobNr blob) { CheckTree(t, blob); });
}

std::string Version(uint32_t v, uint32_t largest) {
  // Length and letter both depend on v, so a mix of two versions is noticed. For v = 8 it is two
  // thirds of largest plus 8 bytes of 'i'; other versions pass largest and so switch between a
  // data root and a tree.
  return std::string(largest / 3 * (v % 7 + 1) + v, char('a' + v % 26));
}

TEST_F(SegmentedBlobs, SnapshotReadersSeeTheBytesOfTheirStart) {
  EXPECT_EQ(nxtest::RunSnapshotReaders(
                *this, [&](uint32_t v) { return Version(v, Largest); },
                [&](TnxBaseTransaction* t) { Blobs->EndTransaction(t); }),
            0);
}

}  // namespace
