/*
 * Checks the header block in which an index engine keeps the key length, key count, root and node
 * count of up to 256 indexes. The tests create a table from a dictionary, take the block's number
 * from a section of the file header and compare the block's raw bytes with the expected entries.
 * Keys go in through the engine and are committed before the bytes are read back. The later tests
 * drop an index, add one too many, move the block, and leave the section without a valid block
 * number.
 */
#include "nxseIndicesEngineSimple.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/storage/IndexTestSupport.h"

namespace nx {
namespace {

using namespace nxtest;

// Id and K (Int32); count unique indexes over K named I0, I1, ...
std::unique_ptr<TnxServerDataDict> ManyIndexDictionary(int32_t count) {
  auto d = NewServerDictionary();
  d->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
  d->FieldsDescriptor().AddField("S", "", nxtShortString, 20, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  // The new dictionary already has an index. With it gone, I0 is index 0, so the number in a name
  // is also its entry number.
  indices.RemoveIndex(0);
  for (int32_t i = 0; i < count; ++i) {
    auto& key = static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("I" + std::to_string(i), 0, 0, "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor());
    key.AddKeyField(1);
    // I1, I4 and so on also cover S, which makes their keys 26 bytes long instead of 5. An entry
    // that lands in its neighbour's place therefore shows.
    if (i % 3 == 1) key.AddKeyField(2);
  }
  return d;
}

class SimpleIndicesTest : public ::testing::Test, public TIndexHarness {
public:
  // The reference cast throws std::bad_cast if the harness made another engine class, so no test
  // goes on against a different layout.
  TnxSimpleIndicesEngine& Simple() { return dynamic_cast<TnxSimpleIndicesEngine&>(*Indices); }
  uint32_t SectionValue() {
    auto header = Access->OpenHeader(nullptr, false);
    return Get32(header->HeaderImage() + Simple().SectionOffset(0));
  }
  // Key length, key count, root and node count of entry i.
  std::string Entry(const std::vector<uint8_t>& b, uint32_t i) {
    // Four parallel arrays of 256 elements: 16-bit key lengths from 40, low byte first, then
    // 32-bit key counts from 552, roots from 1576 and node counts from 2600, ending at 3624. Entry
    // 2 is read at 44, 560, 1584 and 2608. The signed casts print a root of 0xFFFFFFFF as -1.
    return std::to_string(b[40 + 2 * i] | (b[41 + 2 * i] << 8)) + " " +
           std::to_string(int32_t(Get32(b.data() + 552 + 4 * i))) + " " +
           std::to_string(int32_t(Get32(b.data() + 1576 + 4 * i))) + " " +
           std::to_string(int32_t(Get32(b.data() + 2600 + 4 * i)));
  }
  void InsertKeys(int32_t index, int32_t count, int32_t first = 0) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    auto& engine = Indices->GetIndexEngine(index);
    std::vector<uint8_t> record(size_t(Dict->FieldsDescriptor().GetRecordLength()));
    std::vector<uint8_t> key(engine.KeyEngine->KeyLength());
    // A further batch must start where the last one ended to keep the values distinct: counts 3
    // and 2 with first 0 and 3 give values 0 to 4, references 1 to 5.
    for (int32_t k = first; k < first + count; ++k) {
      Dict->FieldsDescriptor().InitRecord(record.data());
      Dict->FieldsDescriptor().SetFieldValue(record.data(), 1, Variant(k));
      ASSERT_EQ(engine.KeyEngine->BuildKey(record.data(), key.data(), true, 0), 0);
      ASSERT_TRUE(engine.InsertKey(&t, key.data(), nullptr, TnxRefNr(k + 1)));
    }
    t.Commit();
  }
};

TEST_F(SimpleIndicesTest, TheSectionNamesTheHeaderBlockOfThreeIndexes) {
  CreateIndexed("H", ManyIndexDictionary(3));
  auto header = Access->OpenHeader(nullptr, false);
  const uint32_t offset = Simple().SectionOffset(0);
  EXPECT_EQ(Simple().SectionName(), "Indices");
  EXPECT_EQ(Simple().SectionOffset(2), offset);
  const uint32_t block = Get32(header->HeaderImage() + offset);
  header.reset();
  ASSERT_GT(block, 0u);
  const auto b = ReadBlock(nullptr, block);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "NXIH");
  EXPECT_EQ(Get32(b.data() + 4), block);
  // Made with index 0, fetched for writing for indexes 1 and 2.
  EXPECT_EQ(Get64(b.data() + 16), 2u);
  EXPECT_EQ(b[36], 0);
  EXPECT_EQ(Entry(b, 0), "5 0 -1 0");
  EXPECT_EQ(Entry(b, 1), "26 0 -1 0");  // flags, K, S(20)
  EXPECT_EQ(Entry(b, 2), "5 0 -1 0");
  // An unused entry is not all zero: its root is -1, the same as for an index without keys.
  for (uint32_t i = 3; i < 256; ++i) ASSERT_EQ(Entry(b, i), "0 0 -1 0") << i;
  for (size_t i = 3624; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t i = 24; i < 40; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(SimpleIndicesTest, DroppingAnIndexMovesTheLaterEntriesDown) {
  CreateIndexed("D", ManyIndexDictionary(3));
  InsertKeys(2, 3);
  const uint32_t block = SectionValue();
  const std::string third = Entry(ReadBlock(nullptr, block), 2);
  // Key length 5, three keys, root in block 3. The node count is not fixed here, only compared
  // after the move as part of the whole entry.
  EXPECT_EQ(third.substr(0, 6), "5 3 3 ");
  Dict->MakeWritable();
  // The dictionary loses the index first; DropIndex still gets the number it had, 1.
  Dict->IndicesDescriptor()->RemoveIndex(1);
  TServerLikeTransaction t(*Manager, false, nullptr);
  Indices->DropIndex(&t, 1);
  t.Commit();
  const auto b = ReadBlock(nullptr, block);
  EXPECT_EQ(Entry(b, 1), third);
  EXPECT_EQ(Entry(b, 2), "0 0 -1 0");
  EXPECT_EQ(Indices->GetIndexEngine(1).GetKeyCount(nullptr), 3);
  // The moved index keeps working under its new number.
  InsertKeys(0, 2);
  EXPECT_EQ(Entry(ReadBlock(nullptr, block), 0).substr(0, 4), "5 2 ");
}

TEST_F(SimpleIndicesTest, TheLastOf256IndexesDropsAndA257thIsRefused) {
  CreateIndexed("M", ManyIndexDictionary(256));
  InsertKeys(255, 1);
  const uint32_t block = SectionValue();
  EXPECT_EQ(Entry(ReadBlock(nullptr, block), 255).substr(0, 4), "5 1 ");
  Dict->MakeWritable();
  static_cast<TnxCompKeyDescriptor&>(Dict->IndicesDescriptor()
                                         ->AddIndex("Extra", 0, 0, "", &TnxCompKeyDescriptor::ClassInfo())
                                         .KeyDescriptor())
      .AddKeyField(1);
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(CodeOf([&] { Indices->AddIndex(&t, 256); }), "9487");
  // Highest number first, since removing 255 first would turn 256 into 255. The refused index has
  // no entry, so the engine drops only 255.
  Dict->IndicesDescriptor()->RemoveIndex(256);
  Dict->IndicesDescriptor()->RemoveIndex(255);
  Indices->DropIndex(&t, 255);
  t.Commit();
  EXPECT_EQ(Entry(ReadBlock(nullptr, block), 255), "0 0 -1 0");
  EXPECT_EQ(Entry(ReadBlock(nullptr, block), 254), "5 0 -1 0");
}

TEST_F(SimpleIndicesTest, AHeaderBlockThatMovedIsFoundThroughTheFileHeaderAgain) {
  CreateIndexed("V", ManyIndexDictionary(1));
  InsertKeys(0, 3);  // the engine now knows where its header block is
  const uint32_t offset = Simple().SectionOffset(0);
  const uint32_t old = SectionValue();
  uint32_t moved = 0;
  {
    // Copied to a new block, the section pointed there, the old one freed.
    TServerLikeTransaction t(*Manager, false, nullptr);
    auto header = Access->OpenHeader(&t, true);
    TnxBlockGuard from, to;
    from.Image = Access->GetBlock(&t, old, from.Record, true, Indices->GetOwnerID());
    to.Image = header->AllocateBlock(&t, Indices->GetOwnerID(), to.Record);
    moved = Get32(to.Image + 4);
    // Bytes 4 to 7 hold a block's own number. The copy skips them, so the new block keeps its
    // number and takes over all else.
    std::memcpy(to.Image, from.Image, 4);
    std::memcpy(to.Image + 8, from.Image + 8, File().UsableBlockSize - 8);
    Put32(header->HeaderImage() + offset, moved);
    header->FreeBlock(&t, from.Image);
    from.Release();
    to.Release();
    header.reset();
    t.Commit();
  }
  ASSERT_NE(moved, old);
  EXPECT_EQ(Indices->GetIndexEngine(0).GetKeyCount(nullptr), 3);
  InsertKeys(0, 2, 3);
  EXPECT_EQ(Entry(ReadBlock(nullptr, moved), 0).substr(0, 4), "5 5 ");
  EXPECT_EQ(Indices->GetIndexEngine(0).GetKeyCount(nullptr), 5);
}

TEST_F(SimpleIndicesTest, AMissingHeaderBlockIsRefusedOnOpen) {
  CreateIndexed("O", ManyIndexDictionary(1));
  auto header = Access->OpenHeader(nullptr, false);
  const uint32_t offset = Simple().SectionOffset(0);
  header.reset();
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    auto writable = Access->OpenHeader(&t, true);
    Put32(writable->HeaderImage() + offset, 0xFFFFFFFF);
    writable.reset();
    t.Commit();
  }
  // The running engine goes first, so the reopened one must find the block through the overwritten
  // section.
  Indices.reset();
  EXPECT_EQ(CodeOf([&] { ReopenIndexed("O"); }), "8961");
}

}  // namespace
}  // namespace nx
