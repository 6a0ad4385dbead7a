#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LongRun.h"
#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxseRecordEngineStatic.h"

namespace nx {
namespace {

using namespace nxtest;

using TRecord = std::vector<uint8_t>;

uint64_t StaticSeedOf(uint64_t fallback) {
  const char* env = std::getenv("NX_SEED");
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}
using nxtest::LongRun;

// A dictionary whose records are exactly length bytes (a multiple of 4:
// an Int32, a byte array and the null flags).
std::unique_ptr<TnxServerDataDict> DictionaryWithRecordLength(int32_t length) {
  auto d = NewServerDictionary();
  d->FieldsDescriptor().AddField("Raw", "", nxtByteArray, length - 8, 0, false);
  EXPECT_EQ(d->FieldsDescriptor().GetRecordLength(), length);
  return d;
}

// Accepts records whose first byte is odd.
class TOddFilter : public TnxBaseFilterEngine {
public:
  TOddFilter() : TnxBaseFilterEngine(nullptr, nullptr) { SetActive(true); }
  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override { return nullptr; }
  bool Evaluate(const void* record) override {
    return (*static_cast<const uint8_t*>(record) & 1) != 0;
  }
};

// Collects what a scan hands over.
struct TCollected {
  std::vector<TnxRefNr> RefNrs;
  std::vector<TRecord> Records;
  uint32_t Length = 0;
  TnxRefNr StopAt = 0;

  static uint8_t Callback(void* userData, void* value, const uint8_t* record, TnxRefNr refNr) {
    auto& self = *static_cast<TCollected*>(userData);
    EXPECT_EQ(value, &self);
    self.RefNrs.push_back(refNr);
    self.Records.emplace_back(record, record + self.Length);
    return refNr == self.StopAt && refNr != 0 ? 1 : 0;
  }
};

class StaticRecordTest : public ::testing::Test, public TTableHarness {
protected:
  void MakeTable(int32_t recordLength, const std::string& name = "R") {
    Name = name;
    Dictionary = DictionaryWithRecordLength(recordLength);
    CreateTable(name, *Dictionary);
    Length = Records->GetRecordLength();
  }
  void Reopen() { Dictionary = OpenTable(Name); }
  TnxStaticRecordEngine& Engine() { return dynamic_cast<TnxStaticRecordEngine&>(*Records); }

  TRecord Make(uint32_t value) const {
    TRecord r(Length);
    for (uint32_t i = 0; i < Length; ++i) r[i] = uint8_t(value * 31 + i * 7 + (value >> 8));
    return r;
  }
  TnxRefNr Insert(TnxBaseTransaction* t, const TRecord& r) {
    TnxRefNr refNr = 0;
    Records->InsertRecord(t, refNr, r.data());
    return refNr;
  }
  TnxRefNr InsertCommitted(const TRecord& r) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const TnxRefNr refNr = Insert(&t, r);
    t.Commit();
    return refNr;
  }
  void DeleteCommitted(TnxRefNr refNr) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    Records->DeleteRecord(&t, refNr);
    t.Commit();
  }
  TRecord Read(TnxRefNr refNr, TnxBaseTransaction* t = nullptr) {
    TRecord r(Length);
    Records->ReadRecord(t, r.data(), refNr);
    return r;
  }
  uint32_t Count(TnxBaseTransaction* t = nullptr) {
    uint32_t count = 0;
    Records->GetRecordCount(t, count);
    return count;
  }
  std::vector<TnxRefNr> Walk(TnxBaseTransaction* t, bool backwards) {
    std::vector<TnxRefNr> refs;
    TnxRefNr at = 0;
    TRecord buffer(Length);
    do {
      if (backwards)
        Records->GetPriorRecord(t, at, buffer.data(), at);
      else
        Records->GetNextRecord(t, at, buffer.data(), at);
      if (at) refs.push_back(at);
    } while (at && refs.size() < 100000);
    return refs;
  }
  uint32_t Section(uint32_t field) {
    auto header = Access->OpenHeader(nullptr, false);
    return Get32(header->HeaderImage() + Engine().SectionOffset() + field);
  }
  std::string Block(uint32_t n) {
    TnxBlockGuard g;
    g.Image = Access->GetBlock(nullptr, n, g.Record, false, 0);
    return std::string(reinterpret_cast<const char*>(g.Image), File().UsableBlockSize);
  }
  void PatchU32(uint32_t block, uint32_t offset, uint32_t value) {
    Close();
    PatchDisk(Name, uint64_t(block) * File0BlockSize + offset, &value, 4);
  }
  void PatchU16(uint32_t block, uint32_t offset, uint16_t value) {
    Close();
    PatchDisk(Name, uint64_t(block) * File0BlockSize + offset, &value, 2);
  }

  std::string Name;
  std::unique_ptr<TnxServerDataDict> Dictionary;
  uint32_t Length = 0;
  uint32_t File0BlockSize = 4096;
};

// ------------------------------------------------------------ geometry

TEST(StaticSlotGeometry, SlotsFollowFromTheUsableSizeAndTheRecordLength) {
  struct TCase {
    uint32_t Usable, Length;
    TnxStaticSlotGeometry Expected;
  };
  const std::vector<TCase> cases = {
      {4092, 100, {40, 5, 100, 92}},        // 101 rounded down to 100
      {4092, 97, {41, 6, 98, 74}},          // 98 keeps its low bit 1
      {4092, 40, {101, 13, 40, 52}},
      {4092, 4059, {1, 1, 4059, 33}},       // the largest record of a 4 KB block
      {8188, 4060, {2, 1, 4064, 60}},       // 4077 rounded down to 4064
      {65532, 65499, {1, 1, 65499, 33}},
      {4092, 8, {499, 63, 8, 100}},
      {4092, 1, {984, 123, 4, 156}},        // a free slot's link still fits
      {4092, 4060, {}},                      // too long for the block
      {65532, 65500, {}},
      {65532, 70000, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Usable) + "/" + std::to_string(c.Length));
    const auto g = TnxStaticSlotGeometry::Compute(c.Usable, c.Length);
    EXPECT_EQ(g, c.Expected);
    if (g.SlotsPerBlock == 0) continue;
    EXPECT_GE(g.SlotSize, std::max(c.Length, 4u));
    EXPECT_EQ(g.FirstSlotOffset + uint32_t(g.SlotSize) * g.SlotsPerBlock, c.Usable);
    EXPECT_GE(g.FirstSlotOffset, 32u + g.BitmapBytes);
  }
}

// ------------------------------------------------------------ golden bytes

// The block that held the second of three inserted records, after its
// deletion, for a table of geometries: the Part's 4092/100 row (one block),
// the largest record of a 4 KB block (one slot a block) and a record that
// needs 8 KB blocks (two slots a block).
TEST_F(StaticRecordTest, DataBlocksAfterInsertsAndDeletesAreTheseBytes) {
  // A slot: a record (Make(v)), or a free slot's link over what the
  // slot held before (Make(Held)).
  struct TSlot {
    bool Live;
    uint32_t Value;
    uint32_t Held = 0;
  };
  struct TCase {
    int32_t Length;
    uint8_t SizeCode;
    TnxStaticSlotGeometry Geometry;
    std::vector<TSlot> Slots;  // the rest of the block's slots were never used
    uint16_t FirstFree, InUse;
    uint8_t Bitmap;
    int NextOf, PriorOf, FreeNextOf;  // blocks of the inserted records (-1: none)
    uint32_t FreeSlots;
  };
  const std::vector<TCase> cases = {
      {100, 0, {40, 5, 100, 92}, {{true, 1}, {false, 4, 2}, {true, 3}}, 2, 2, 0x05, -1, -1, -1, 38},
      {4056, 0, {1, 1, 4056, 36}, {{false, 0, 2}}, 1, 0, 0x00, 2, 0, -1, 1},
      {4060, 1, {2, 1, 4064, 60}, {{true, 1}, {false, 0, 2}}, 2, 1, 0x01, 2, -1, 2, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("record length " + std::to_string(c.Length));
    MakeTable(c.Length, "G" + std::to_string(c.Length));
    ASSERT_EQ(File().BlockSizeCode, c.SizeCode);
    const auto& g = Engine().Geometry();
    ASSERT_EQ(g, c.Geometry);
    std::vector<TnxRefNr> refs;
    for (uint32_t v = 1; v <= 3; ++v) refs.push_back(InsertCommitted(Make(v)));
    DeleteCommitted(refs[1]);
    const auto blockOf = [&](int i) { return i < 0 ? 0u : nxRefNrBlock(refs[size_t(i)]); };
    const uint32_t number = blockOf(1);
    std::string expected(File().UsableBlockSize, '\0');
    auto* e = reinterpret_cast<uint8_t*>(expected.data());
    std::memcpy(e, "NXDH", 4);
    Put32(e + 4, number);
    Put32(e + nxdbNext, blockOf(c.NextOf));
    Put32(e + nxdbPrior, blockOf(c.PriorOf));
    Put32(e + nxdbFreeNext, blockOf(c.FreeNextOf));
    e[nxdbFirstFree] = uint8_t(c.FirstFree);
    e[nxdbInUse] = uint8_t(c.InUse);
    e[nxdbBitmap] = c.Bitmap;
    const uint32_t n = g.SlotsPerBlock;
    for (uint32_t k = 1; k <= n; ++k) {
      uint8_t* slot = e + g.FirstSlotOffset + (k - 1) * g.SlotSize;
      if (k > c.Slots.size()) {
        Put32(slot, k < n ? k + 1 : 0);
      } else if (c.Slots[k - 1].Live) {
        std::memcpy(slot, Make(c.Slots[k - 1].Value).data(), Length);
      } else {
        std::memcpy(slot, Make(c.Slots[k - 1].Held).data(), Length);
        Put32(slot, c.Slots[k - 1].Value);
      }
    }
    std::string actual = Block(number);
    actual.replace(8, 8, 8, '\0');  // the transaction number
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(Section(nxrsRecordCount), 2u);
    EXPECT_EQ(Section(nxrsFirstBlock), blockOf(0));
    EXPECT_EQ(Section(nxrsLastBlock), blockOf(2));
    EXPECT_EQ(Section(nxrsFreeSlots), c.FreeSlots);
    EXPECT_EQ(Section(nxrsFreeChain), number);
  }
}

TEST_F(StaticRecordTest, AnEmptyTableHasAZeroedSectionAndNoBlocks) {
  MakeTable(100);
  for (uint32_t field = 0; field < nxrsSectionSize; field += 4) EXPECT_EQ(Section(field), 0u);
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(Walk(nullptr, false).empty());
  EXPECT_TRUE(Walk(nullptr, true).empty());
  EXPECT_EQ(Engine().GetOwnerID(), Dictionary->RecordDescriptor()->ItemID());
}

// ------------------------------------------------------------ behaviour

TEST_F(StaticRecordTest, AFullTableGrowsAtTheEndAndAFreedSlotIsUsedFirst) {
  MakeTable(4056);  // one slot per block
  const TnxRefNr a = InsertCommitted(Make(1));
  const TnxRefNr b = InsertCommitted(Make(2));
  EXPECT_NE(nxRefNrBlock(a), nxRefNrBlock(b));
  EXPECT_EQ(Section(nxrsLastBlock), nxRefNrBlock(b));
  DeleteCommitted(a);
  // The empty block stays in both chains; the next insert takes it.
  EXPECT_EQ(Walk(nullptr, false), std::vector<TnxRefNr>{b});
  EXPECT_EQ(Section(nxrsFirstBlock), nxRefNrBlock(a));
  EXPECT_EQ(InsertCommitted(Make(3)), a);
  EXPECT_EQ(Read(a), Make(3));
  EXPECT_EQ(Walk(nullptr, false), (std::vector<TnxRefNr>{a, b}));
  EXPECT_EQ(Walk(nullptr, true), (std::vector<TnxRefNr>{b, a}));
}

// The count and the chain ends come from the header section as the
// reading transaction sees it: its own changes, the committed state, or
// its snapshot's, whatever other transactions did in between.
TEST_F(StaticRecordTest, CountAndChainEndsAreTheReadersOwnAfterOtherTransactions) {
  MakeTable(2000);  // two slots per block: the writers add and empty blocks
  std::vector<TnxRefNr> committed;
  for (uint32_t v = 1; v <= 3; ++v) committed.push_back(InsertCommitted(Make(v)));
  TServerLikeTransaction before(*Manager, true, nullptr);
  TServerLikeTransaction writer(*Manager, false, nullptr);
  std::vector<TnxRefNr> added;
  for (uint32_t v = 4; v <= 8; ++v) added.push_back(Insert(&writer, Make(v)));
  Records->DeleteRecord(&writer, committed[0]);
  std::vector<TnxRefNr> writerSees(committed.begin() + 1, committed.end());
  writerSees.insert(writerSees.end(), added.begin(), added.end());
  std::vector<TnxRefNr> writerBack(writerSees.rbegin(), writerSees.rend());
  std::vector<TnxRefNr> committedBack(committed.rbegin(), committed.rend());

  struct TCase {
    const char* Reader;
    TnxBaseTransaction* Transaction;
    uint32_t Count;
    std::vector<TnxRefNr> Forward, Backward;
  };
  const TCase open[] = {
      {"the writer", &writer, 7, writerSees, writerBack},
      {"no transaction", nullptr, 3, committed, committedBack},
      {"the earlier snapshot", &before, 3, committed, committedBack},
  };
  for (const TCase& c : open) {
    SCOPED_TRACE(c.Reader);
    EXPECT_EQ(Count(c.Transaction), c.Count);
    EXPECT_EQ(Walk(c.Transaction, false), c.Forward);
    EXPECT_EQ(Walk(c.Transaction, true), c.Backward);
  }
  writer.Commit();
  TServerLikeTransaction after(*Manager, true, nullptr);
  const TCase done[] = {
      {"no transaction", nullptr, 7, writerSees, writerBack},
      {"the earlier snapshot", &before, 3, committed, committedBack},
      {"a later snapshot", &after, 7, writerSees, writerBack},
  };
  for (const TCase& c : done) {
    SCOPED_TRACE(std::string(c.Reader) + " after the commit");
    EXPECT_EQ(Count(c.Transaction), c.Count);
    EXPECT_EQ(Walk(c.Transaction, false), c.Forward);
    EXPECT_EQ(Walk(c.Transaction, true), c.Backward);
  }
  // Everything deleted, then rolled back: the section is the committed one.
  {
    TServerLikeTransaction eraser(*Manager, false, nullptr);
    for (const TnxRefNr refNr : writerSees) Records->DeleteRecord(&eraser, refNr);
    EXPECT_EQ(Count(&eraser), 0u);
    EXPECT_TRUE(Walk(&eraser, false).empty());
    EXPECT_EQ(Count(), 7u);
    eraser.Rollback();
  }
  EXPECT_EQ(Count(), 7u);
  EXPECT_EQ(Walk(nullptr, true), writerBack);
}

TEST_F(StaticRecordTest, ABatchInsertLeavesWhatInsertsOneByOneLeave) {
  // Holes in the first blocks, then more records than they and a new block
  // hold: the batch takes the free chain in order and grows at the end.
  struct TResult {
    std::vector<TnxRefNr> RefNrs;
    std::vector<std::string> Blocks;
    std::vector<uint32_t> Sections;
  };
  auto run = [&](const std::string& name, bool batch) {
    MakeTable(100, name);  // 40 slots per block
    std::vector<TnxRefNr> refs;
    for (uint32_t v = 1; v <= 70; ++v) refs.push_back(InsertCommitted(Make(v)));
    for (uint32_t k : {3u, 4u, 17u, 39u, 45u, 69u}) DeleteCommitted(refs[k]);
    TResult result;
    result.RefNrs.resize(100);
    std::vector<uint8_t> records;
    for (uint32_t v = 0; v < 100; ++v) {
      const TRecord r = Make(1000 + v);
      records.insert(records.end(), r.begin(), r.end());
    }
    TServerLikeTransaction t(*Manager, false, nullptr);
    if (batch)
      Records->InsertRecords(&t, records.data(), Length, 100, result.RefNrs.data());
    else
      for (uint32_t v = 0; v < 100; ++v)
        Records->InsertRecord(&t, result.RefNrs[v], records.data() + v * Length);
    t.Commit();
    for (uint32_t n = 1; n <= Section(nxrsLastBlock); ++n) {
      std::string image = Block(n);
      image.replace(8, 8, 8, '\0');  // the committing transaction's number
      result.Blocks.push_back(image);
    }
    for (uint32_t field : {nxrsFirstBlock, nxrsLastBlock, nxrsFreeChain, nxrsRecordCount,
                           nxrsFreeSlots})
      result.Sections.push_back(Section(field));
    for (uint32_t v = 0; v < 100; ++v) EXPECT_EQ(Read(result.RefNrs[v]), Make(1000 + v)) << v;
    return result;
  };
  const TResult one = run("One", false);
  const TResult batch = run("Batch", true);
  EXPECT_EQ(batch.RefNrs, one.RefNrs);
  EXPECT_EQ(batch.Sections, one.Sections);
  ASSERT_EQ(batch.Blocks.size(), one.Blocks.size());
  for (size_t n = 0; n < one.Blocks.size(); ++n) EXPECT_EQ(batch.Blocks[n], one.Blocks[n]) << n + 1;
  EXPECT_EQ(one.Sections[3], 164u);
}

// The slots a batch copies into a new block as one run are not cleared
// first: after a rolled-back batch has left its images behind in the
// cache's spare buffers, the next batch's blocks still hold exactly what
// inserts one by one (each block cleared whole) leave.
TEST_F(StaticRecordTest, ABatchAfterARollbackLeavesNothingOfTheDiscardedImages) {
  const auto run = [&](const std::string& name, bool batch) {
    MakeTable(100, name);  // 40 slots per block, a slot per record
    std::vector<TnxRefNr> refs(100);
    {
      const std::vector<uint8_t> stale(size_t(100) * Length, 0xA5);
      TServerLikeTransaction t(*Manager, false, nullptr);
      Records->InsertRecords(&t, stale.data(), Length, 100, refs.data());
      t.Rollback();
    }
    std::vector<uint8_t> records;
    for (uint32_t v = 0; v < 45; ++v) {
      const TRecord r = Make(2000 + v);
      records.insert(records.end(), r.begin(), r.end());
    }
    TServerLikeTransaction t(*Manager, false, nullptr);
    if (batch)
      Records->InsertRecords(&t, records.data(), Length, 45, refs.data());
    else
      for (uint32_t v = 0; v < 45; ++v)
        Records->InsertRecord(&t, refs[v], records.data() + v * Length);
    t.Commit();
    std::vector<std::string> blocks;
    for (uint32_t n = 1; n <= Section(nxrsLastBlock); ++n) {
      std::string image = Block(n);
      image.replace(8, 8, 8, '\0');  // the committing transaction's number
      blocks.push_back(image);
    }
    for (uint32_t v = 0; v < 45; ++v) EXPECT_EQ(Read(refs[v]), Make(2000 + v)) << v;
    return blocks;
  };
  const std::vector<std::string> one = run("OneAfter", false);
  const std::vector<std::string> batch = run("BatchAfter", true);
  ASSERT_EQ(batch.size(), one.size());
  for (size_t n = 0; n < one.size(); ++n) EXPECT_EQ(batch[n], one[n]) << n + 1;
}

TEST_F(StaticRecordTest, ABatchIntoNewBlocksFillsThemFromTheFirstSlot) {
  // New blocks only: each takes records from slot 1 on, in order, and a
  // block left with room keeps the list of its free slots after them.
  struct TCase {
    int32_t Length;
    uint32_t Count;  // records in one batch; blocks of n = 40 or 2 slots
  };
  const TCase cases[] = {{100, 1}, {100, 39}, {100, 40}, {100, 41}, {100, 83}, {2000, 5}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.Length) + ", " + std::to_string(c.Count) +
                 " records");
    MakeTable(c.Length, "N" + std::to_string(c.Length) + "_" + std::to_string(c.Count));
    const auto& g = Engine().Geometry();
    const uint32_t n = g.SlotsPerBlock;
    std::vector<uint8_t> records;
    for (uint32_t v = 0; v < c.Count; ++v) {
      const TRecord r = Make(v);
      records.insert(records.end(), r.begin(), r.end());
    }
    std::vector<TnxRefNr> refs(c.Count);
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      Records->InsertRecords(&t, records.data(), Length, c.Count, refs.data());
      t.Commit();
    }
    std::vector<uint32_t> blocks;
    for (uint32_t v = 0; v < c.Count; ++v) {
      ASSERT_EQ(nxRefNrPosition(refs[v]), v % n + 1) << v;
      if (v % n == 0) blocks.push_back(nxRefNrBlock(refs[v]));
      ASSERT_EQ(nxRefNrBlock(refs[v]), blocks.back()) << v;
    }
    const uint32_t last = c.Count - uint32_t(blocks.size() - 1) * n;
    for (size_t b = 0; b < blocks.size(); ++b) {
      SCOPED_TRACE("block " + std::to_string(b + 1));
      const uint32_t filled = b + 1 < blocks.size() ? n : last;
      std::string expected(File().UsableBlockSize, '\0');
      auto* e = reinterpret_cast<uint8_t*>(expected.data());
      std::memcpy(e, "NXDH", 4);
      Put32(e + 4, blocks[b]);
      Put32(e + nxdbNext, b + 1 < blocks.size() ? blocks[b + 1] : 0);
      Put32(e + nxdbPrior, b > 0 ? blocks[b - 1] : 0);
      nxPutU16(e + nxdbFirstFree, uint16_t(filled < n ? filled + 1 : 0));
      nxPutU16(e + nxdbInUse, uint16_t(filled));
      for (uint32_t k = 1; k <= n; ++k) {
        uint8_t* slot = e + g.FirstSlotOffset + (k - 1) * g.SlotSize;
        if (k <= filled) {
          e[nxdbBitmap + (k - 1) / 8] |= uint8_t(1u << ((k - 1) % 8));
          std::memcpy(slot, Make(uint32_t(b) * n + k - 1).data(), Length);
        } else {
          Put32(slot, k < n ? k + 1 : 0);
        }
      }
      std::string actual = Block(blocks[b]);
      actual.replace(8, 8, 8, '\0');  // the transaction number
      EXPECT_EQ(actual, expected);
    }
    EXPECT_EQ(Section(nxrsRecordCount), c.Count);
    EXPECT_EQ(Section(nxrsFirstBlock), blocks.front());
    EXPECT_EQ(Section(nxrsLastBlock), blocks.back());
    EXPECT_EQ(Section(nxrsFreeSlots), n - last);
    EXPECT_EQ(Section(nxrsFreeChain), last < n ? blocks.back() : 0u);
    // The next insert takes the first free slot the list gives.
    const TnxRefNr next = InsertCommitted(Make(9999));
    EXPECT_EQ(nxRefNrBlock(next), last < n ? blocks.back() : Section(nxrsLastBlock));
    EXPECT_EQ(nxRefNrPosition(next), last < n ? last + 1 : 1u);
    EXPECT_EQ(Read(next), Make(9999));
    EXPECT_EQ(Count(), c.Count + 1);
  }
}

TEST_F(StaticRecordTest, ReferencesAreCheckedInOrder) {
  MakeTable(100);
  const TnxRefNr a = InsertCommitted(Make(1));
  const uint32_t block = nxRefNrBlock(a);
  const uint32_t beyond = File().UsedBlockCount;
  struct TCase {
    TnxRefNr RefNr;
    std::string Code;
  };
  const std::vector<TCase> cases = {
      {nxMakeRefNr(beyond, 0), "15409"},  // the block before the slot
      {nxMakeRefNr(0, 1), "15409"},
      {nxMakeRefNr(block, 0), "15412"},
      {nxMakeRefNr(block, 41), "15412"},
      {nxMakeRefNr(block, 2), "8708"},
      {a, "no error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.RefNr));
    TRecord r(Length);
    EXPECT_EQ(CodeOf([&] { Records->ReadRecord(nullptr, r.data(), c.RefNr); }), c.Code);
    EXPECT_EQ(CodeOf([&] { Records->ProcessRecord(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, c.RefNr); }),
              c.Code);
    TServerLikeTransaction t(*Manager, false, nullptr);
    EXPECT_EQ(CodeOf([&] { Records->UpdateRecord(&t, r.data(), nullptr, c.RefNr); }), c.Code);
    if (c.RefNr != a) {
      EXPECT_EQ(CodeOf([&] { Records->DeleteRecord(&t, c.RefNr); }), c.Code);
      TnxRefNr next = 0;
      if (c.Code != "8708") {
        EXPECT_EQ(CodeOf([&] { Records->GetNextRecord(&t, next, nullptr, c.RefNr); }), c.Code);
      }
    }
    t.Rollback();
  }
  EXPECT_EQ(FailureOf([&] { Read(nxMakeRefNr(block, 0)); }),
            "15412 Number is not a valid RozizAZ record reference number [/db/R.nx1, ref " +
                std::to_string(nxMakeRefNr(block, 0)) + "]");
  EXPECT_EQ(FailureOf([&] { Read(nxMakeRefNr(beyond, 1)); }),
            "15409 Block number is either < 0, or >= number of blocks in file [/db/R.nx1, block " +
                std::to_string(beyond) + "]");
  // A block of the table that is no data block.
  EXPECT_EQ(CodeOf([&] { Read(nxMakeRefNr(Section(nxrsFirstBlock) - 1, 1)); }), "8962");
  EXPECT_EQ(Read(a), Make(1));
}

// A block the transaction already changed, at its current level or at
// the level below, answers every reference as a first fetch does: the same
// checks in the same order, its own version read and changed, and each
// level's rollback takes its changes back.
TEST_F(StaticRecordTest, ABlockTheTransactionChangedAnswersAsAFetchDoes) {
  MakeTable(100);
  const TnxRefNr a = InsertCommitted(Make(1));
  const TnxRefNr b = InsertCommitted(Make(2));
  const TnxRefNr c = InsertCommitted(Make(3));
  const uint32_t block = nxRefNrBlock(a);
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested level" : "one level");
    TServerLikeTransaction t(*Manager, false, nullptr);
    Records->UpdateRecord(&t, Make(11).data(), nullptr, a);
    if (nested) {
      t.StartLevel();
      EXPECT_EQ(Read(a, &t), Make(11));
    }
    Records->DeleteRecord(&t, b);
    struct TCase {
      TnxRefNr RefNr;
      std::string Code;
    };
    const std::vector<TCase> cases = {
        {nxMakeRefNr(File().UsedBlockCount, 1), "15409"},
        {nxMakeRefNr(block, 0), "15412"},
        {nxMakeRefNr(block, 41), "15412"},
        {b, "8708"},
        {nxMakeRefNr(block, 4), "8708"},
    };
    for (const TCase& k : cases) {
      SCOPED_TRACE(std::to_string(k.RefNr));
      TRecord r = Make(9);
      EXPECT_EQ(CodeOf([&] { Records->ReadRecord(&t, r.data(), k.RefNr); }), k.Code);
      TnxKeptBlock kept;
      EXPECT_EQ(CodeOf([&] { Records->ReadRecordKept(&t, r.data(), k.RefNr, kept); }), k.Code);
      EXPECT_EQ(CodeOf([&] { Records->UpdateRecord(&t, r.data(), nullptr, k.RefNr); }), k.Code);
      EXPECT_EQ(CodeOf([&] { Records->DeleteRecord(&t, k.RefNr); }), k.Code);
    }
    EXPECT_EQ(Read(a, &t), Make(11));
    // A kept read sees each change made in the block since it kept it.
    TnxKeptBlock kept;
    TRecord seen(Length);
    Records->ReadRecordKept(&t, seen.data(), c, kept);
    EXPECT_EQ(seen, Make(3));
    TRecord old(Length);
    Records->UpdateRecord(&t, Make(13).data(), old.data(), c);
    EXPECT_EQ(old, Make(3));
    EXPECT_EQ(Read(c, &t), Make(13));
    Records->ReadRecordKept(&t, seen.data(), c, kept);
    EXPECT_EQ(seen, Make(13));
    Records->ReadRecordKept(&t, seen.data(), a, kept);
    EXPECT_EQ(seen, Make(11));
    kept.Release();
    Records->DeleteRecord(&t, a);
    EXPECT_EQ(Count(&t), 1u);
    EXPECT_EQ(Walk(&t, false), (std::vector<TnxRefNr>{c}));
    if (nested) {
      t.Rollback();  // the level only
      EXPECT_EQ(Read(a, &t), Make(11));
      EXPECT_EQ(Read(b, &t), Make(2));
      EXPECT_EQ(Read(c, &t), Make(3));
      EXPECT_EQ(Count(&t), 3u);
    }
    t.Rollback();
    EXPECT_EQ(Walk(nullptr, false), (std::vector<TnxRefNr>{a, b, c}));
    EXPECT_EQ(Read(a), Make(1));
    EXPECT_EQ(Read(c), Make(3));
  }
}

// Reads, updates and deletes in a block the transaction changed at its
// level use the image its write hit keeps pinned: after each, refused ones
// too, the block holds the pins it held before, also after a delete that
// put the full block into the free chain (the header fetched meanwhile),
// and none once the transaction ends.
TEST_F(StaticRecordTest, ChangesInABlockAmongTheWriteHitsLeaveItsPinsAsTheyWere) {
  MakeTable(1000);
  const uint32_t n = Engine().Geometry().SlotsPerBlock;
  ASSERT_GE(n, 4u);
  std::vector<TnxRefNr> refs;
  for (uint32_t k = 0; k < n; ++k) refs.push_back(InsertCommitted(Make(k)));
  const uint32_t block = nxRefNrBlock(refs[0]);
  ASSERT_EQ(nxRefNrBlock(refs[n - 1]), block);
  ASSERT_EQ(Section(nxrsFreeChain), 0u);
  const auto pins = [&] {
    TnxBlockGuard g;
    g.Image = Access->GetBlock(nullptr, block, g.Record, false, 0);
    return g.Record.Block->PinCount.load() - 1;
  };
  TServerLikeTransaction t(*Manager, false, nullptr);
  Records->UpdateRecord(&t, Make(100).data(), nullptr, refs[0]);
  const int32_t held = pins();
  EXPECT_GT(held, 0);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"read", [&] { EXPECT_EQ(Read(refs[0], &t), Make(100)); }},
      {"kept read",
       [&] {
         TnxKeptBlock kept;
         TRecord r(Length);
         Records->ReadRecordKept(&t, r.data(), refs[0], kept);
         EXPECT_EQ(r, Make(100));
       }},
      {"update", [&] { Records->UpdateRecord(&t, Make(101).data(), nullptr, refs[1]); }},
      {"delete from the full block", [&] { Records->DeleteRecord(&t, refs[2]); }},
      {"delete", [&] { Records->DeleteRecord(&t, refs[3]); }},
      {"read of a deleted record",
       [&] { EXPECT_EQ(CodeOf([&] { Read(refs[2], &t); }), "8708"); }},
      {"delete of a deleted record",
       [&] { EXPECT_EQ(CodeOf([&] { Records->DeleteRecord(&t, refs[3]); }), "8708"); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    EXPECT_EQ(pins(), held);
  }
  EXPECT_EQ(Count(&t), n - 2);
  t.Commit();
  EXPECT_EQ(pins(), 0);
  EXPECT_EQ(Section(nxrsFreeChain), block);
  EXPECT_EQ(Section(nxrsRecordCount), n - 2);
  EXPECT_EQ(Read(refs[0]), Make(100));
  EXPECT_EQ(Read(refs[1]), Make(101));
  std::vector<TnxRefNr> left = refs;
  left.erase(left.begin() + 2, left.begin() + 4);
  EXPECT_EQ(Walk(nullptr, false), left);
}

TEST_F(StaticRecordTest, StepsFromTheEndsAndPastThemEndAtZero) {
  MakeTable(100);
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 0; v < 90; ++v) refs.push_back(InsertCommitted(Make(v)));  // three blocks
  TnxRefNr at = 1;
  TRecord r(Length);
  Records->GetNextRecord(nullptr, at, r.data(), refs.back());
  EXPECT_EQ(at, 0u);
  Records->GetPriorRecord(nullptr, at, r.data(), refs.front());
  EXPECT_EQ(at, 0u);
  Records->GetNextRecord(nullptr, at, r.data(), refs[39]);  // across a block
  EXPECT_EQ(at, refs[40]);
  EXPECT_EQ(r, Make(40));
  Records->GetPriorRecord(nullptr, at, nullptr, refs[40]);
  EXPECT_EQ(at, refs[39]);
  EXPECT_EQ(Walk(nullptr, false), refs);
}

// A reader that keeps its last record's block steps on from it as a plain
// step does: across blocks and gaps, both ways, and when records go or
// come in the kept block between its steps.
TEST_F(StaticRecordTest, AKeptStepMeetsWhatAPlainStepMeets) {
  MakeTable(100);
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 0; v < 90; ++v) refs.push_back(InsertCommitted(Make(v)));  // three blocks
  // Gaps at a block's first and last slots, at the chain's ends and inside.
  for (size_t i : {0, 5, 6, 39, 40, 89}) DeleteCommitted(refs[i]);
  const auto keptWalk = [&](bool backwards, TnxKeptBlock& kept) {
    TnxChainScan scan;
    std::vector<TnxRefNr> met;
    TnxRefNr at = 0;
    TRecord r(Length);
    do {
      Records->StepRecordKept(nullptr, at, r.data(), at, backwards, &scan, kept);
      if (at) {
        met.push_back(at);
        EXPECT_EQ(r, Read(at));
      }
    } while (at && met.size() < 1000);
    return met;
  };
  for (bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    TnxKeptBlock kept;
    EXPECT_EQ(keptWalk(backwards, kept), Walk(nullptr, backwards));
  }

  TnxKeptBlock kept;
  TnxRefNr at = 0;
  TRecord r(Length);
  const auto step = [&](bool backwards) {
    Records->StepRecordKept(nullptr, at, r.data(), at, backwards, nullptr, kept);
    return at;
  };
  EXPECT_EQ(step(false), refs[1]);
  EXPECT_EQ(step(false), refs[2]);
  DeleteCommitted(refs[3]);
  EXPECT_EQ(step(false), refs[4]);
  DeleteCommitted(refs[2]);
  EXPECT_EQ(step(true), refs[1]);
  InsertCommitted(Make(500));  // into a freed slot
  const std::vector<TnxRefNr> expected = Walk(nullptr, false);
  const auto from = std::find(expected.begin(), expected.end(), refs[1]);
  ASSERT_NE(from, expected.end());
  EXPECT_EQ(step(false), *(from + 1));
  EXPECT_EQ(r, Read(at));
  // A slot past the block's last from the kept block is refused as the
  // walk refuses it.
  EXPECT_EQ(CodeOf([&] {
              Records->StepRecordKept(nullptr, at, r.data(), nxMakeRefNr(nxRefNrBlock(at), 41),
                                      false, nullptr, kept);
            }),
            "15412");
}

// A cursor's steps, its block kept between them and its chain scan given,
// meet the records plain steps meet, in both directions and with or
// without a buffer: within a block, over gaps, from a block's last record,
// across blocks and over a block left empty.
TEST_F(StaticRecordTest, KeptStepsMeetWhatPlainStepsMeet) {
  MakeTable(100);
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 0; v < 120; ++v) refs.push_back(InsertCommitted(Make(v)));  // three blocks
  std::vector<bool> gone(refs.size());
  for (const uint32_t v : {0u, 5u, 6u, 38u, 81u, 119u}) gone[v] = true;
  for (uint32_t v = 40; v < 80; ++v) gone[v] = true;  // the middle block
  std::vector<TnxRefNr> live;
  for (size_t v = 0; v < refs.size(); ++v) {
    if (gone[v])
      DeleteCommitted(refs[v]);
    else
      live.push_back(refs[v]);
  }
  TServerLikeTransaction t(*Manager, false, nullptr);
  for (const bool backwards : {false, true}) {
    std::vector<TnxRefNr> expected = live;
    if (backwards) std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(Walk(&t, backwards), expected);
    for (const bool copy : {true, false}) {
      SCOPED_TRACE(std::string(backwards ? "backwards" : "forwards") + (copy ? ", copied" : ""));
      TnxKeptBlock kept;
      TnxChainScan scan;
      std::vector<TnxRefNr> got;
      TnxRefNr at = 0;
      TRecord r(Length);
      do {
        Records->StepRecordKept(&t, at, copy ? r.data() : nullptr, at, backwards, &scan, kept);
        if (at == 0) break;
        got.push_back(at);
        if (copy) {
          EXPECT_EQ(r, Read(at, &t));
        }
      } while (got.size() <= refs.size());
      kept.Release();
      EXPECT_EQ(got, expected);
    }
  }
  t.Commit();
}

TEST_F(StaticRecordTest, ScansHandOverPassingRecordsInPlaceOrCopied) {
  MakeTable(100);
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 0; v < 50; ++v) refs.push_back(InsertCommitted(Make(v)));
  TOddFilter odd;
  TCollected got;
  got.Length = Length;
  TnxRecordVariable variable;
  TnxRefNr found = 1;
  Records->FindFirstMatching(nullptr, found, &odd, &got, &TCollected::Callback, &got, variable);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(variable.Record, nullptr);  // the pointer does not outlive the scan
  std::vector<TnxRefNr> passing;
  for (uint32_t v = 0; v < 50; ++v)
    if (Make(v)[0] & 1) passing.push_back(refs[v]);
  EXPECT_EQ(got.RefNrs, passing);
  // Backwards, copied, stopping where the callback says.
  got = TCollected{};
  got.Length = Length;
  got.StopAt = passing[passing.size() - 3];
  TRecord buffer(Length);
  variable.Buffer = buffer.data();
  Records->FindLastMatching(nullptr, found, &odd, &got, &TCollected::Callback, &got, variable);
  EXPECT_EQ(found, got.StopAt);
  EXPECT_EQ(got.RefNrs.size(), 3u);
  EXPECT_EQ(buffer, Read(got.StopAt));
  // Without a callback the first passing record ends the scan.
  Records->FindFirstMatching(nullptr, found, &odd, nullptr, nullptr, nullptr, variable);
  EXPECT_EQ(found, passing.front());
  // ProcessRecord points at the record for the callback's time only.
  const uint8_t* pointer = reinterpret_cast<const uint8_t*>(1);
  got = TCollected{};
  got.Length = Length;
  got.StopAt = refs[3];
  EXPECT_EQ(Records->ProcessRecord(nullptr, &pointer, nullptr, &got, &TCollected::Callback, &got,
                                   refs[3]),
            1);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(got.Records, std::vector<TRecord>{Make(3)});
  // Make(0) starts with an even byte: it fails the filter.
  EXPECT_EQ(Records->ProcessRecord(nullptr, nullptr, &odd, &got, &TCollected::Callback, &got,
                                   refs[0]),
            0);
  EXPECT_EQ(got.Records.size(), 1u);
}

// A run's pretest lets the records it refuses go by while it has leave,
// one each; records the filter refuses take none, and without leave every
// record is handed over; a record handed over is marked passed exactly when
// it was tested. Values 0..29 at offset 0, every seventh null.
TEST_F(StaticRecordTest, ARunsPretestLetsTheRecordsItRefusesGoByWhileItHasLeave) {
  MakeTable(100);
  const auto make = [&](int32_t v) {
    TRecord r = Make(uint32_t(v));
    std::memcpy(r.data(), &v, 4);
    r[4] = v % 7 == 3 ? 0x04 : 0x00;
    return r;
  };
  std::vector<TnxRefNr> refs;
  for (int32_t v = 0; v < 30; ++v) refs.push_back(InsertCommitted(make(v)));
  ASSERT_EQ(nxRefNrBlock(refs[0]), nxRefNrBlock(refs[29]));
  struct TCase {
    int64_t Low, High;
    bool Inside;
    uint32_t Leave;
    bool Odd;     // the odd-first-byte filter too
    bool Snapshot;
  };
  const TCase cases[] = {
      {10, 19, true, 100, false, false},  {10, 19, false, 100, false, false},
      {10, 19, true, 3, false, false},    {10, 19, true, 0, false, false},
      {10, 19, true, 100, true, false},   {-5, 2147483648, true, 100, false, false},
      {40, 39, true, 100, false, false},  {10, 19, false, 5, false, true},
      {40, 39, false, 100, false, false}, {INT64_MIN, 12, false, 100, false, false},
      {12, INT64_MAX, false, 100, false, false},
      {INT64_MIN, INT64_MAX, false, 100, false, false},
      {0, 0, false, 100, false, false},   {29, 29, false, 100, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Low) + ".." + std::to_string(c.High) +
                 (c.Inside ? " inside" : " outside") + ", leave " + std::to_string(c.Leave) +
                 (c.Odd ? ", odd filter" : "") + (c.Snapshot ? ", snapshot" : ""));
    TnxRecordPretest pretest;
    pretest.Offset = 0;
    pretest.NullByte = 4;
    pretest.NullMask = 0x04;
    pretest.SetRange(c.Low, c.High, c.Inside);
    pretest.Left = c.Leave;
    TOddFilter odd;
    std::optional<TServerLikeTransaction> snapshot;
    if (c.Snapshot) snapshot.emplace(*Manager, true, nullptr);
    struct TMarked {
      TCollected Got;
      TnxRecordPretest* Pretest;
      std::vector<bool> Passed;
      static uint8_t Callback(void* userData, void*, const uint8_t* record, TnxRefNr refNr) {
        auto& self = *static_cast<TMarked*>(userData);
        self.Passed.push_back(self.Pretest->Passed);
        return TCollected::Callback(&self.Got, &self.Got, record, refNr);
      }
    } marked{{}, &pretest, {}};
    marked.Got.Length = Length;
    TnxKeptBlock kept;
    EXPECT_EQ(Records->ProcessRecordsKept(snapshot ? &*snapshot : nullptr, c.Odd ? &odd : nullptr,
                                          &marked.Got, &TMarked::Callback, &marked, refs.data(),
                                          refs.size(), kept, &pretest),
              refs.size());
    kept.Release();
    std::vector<TnxRefNr> expected;
    std::vector<bool> expectedPassed;
    uint32_t leave = c.Leave;
    for (int32_t v = 0; v < 30; ++v) {
      if (c.Odd && !(make(v)[0] & 1)) continue;
      const bool passes = v % 7 != 3 && (v >= c.Low && v <= c.High) == c.Inside;
      if (!passes && leave > 0) {
        --leave;
        continue;
      }
      expected.push_back(refs[size_t(v)]);
      expectedPassed.push_back(leave > 0);
    }
    EXPECT_EQ(marked.Got.RefNrs, expected);
    EXPECT_EQ(marked.Passed, expectedPassed);
    EXPECT_EQ(pretest.Left, leave);
  }
  // A callback that stops the run answers its record's position.
  TnxRecordPretest pretest;
  pretest.NullByte = 4;
  pretest.NullMask = 0x04;
  pretest.SetRange(20, 29, true);
  pretest.Left = 100;
  TCollected got;
  got.Length = Length;
  got.StopAt = refs[22];
  TnxKeptBlock kept;
  EXPECT_EQ(Records->ProcessRecordsKept(nullptr, nullptr, &got, &TCollected::Callback, &got,
                                        refs.data(), refs.size(), kept, &pretest),
            22u);
  EXPECT_EQ(got.RefNrs, (std::vector<TnxRefNr>{refs[20], refs[21], refs[22]}));
  EXPECT_EQ(pretest.Left, 80u);
}

// A refused run ends at a reference of another block, whose records are
// tested in their own block (in the first block their slots hold refused
// values), and at a reference to slot 0 or past the block's last slot,
// which is refused as a bad reference instead of read.
TEST_F(StaticRecordTest, ARefusedRunEndsAtAnotherBlockOrASlotOutsideItsBlock) {
  MakeTable(100);
  const auto make = [&](int32_t v) {
    TRecord r = Make(uint32_t(v));
    std::memcpy(r.data(), &v, 4);
    r[4] = 0x00;
    return r;
  };
  std::vector<TnxRefNr> refs{InsertCommitted(make(0))};
  const uint32_t block = nxRefNrBlock(refs[0]);
  while (nxRefNrBlock(refs.back()) == block) {
    ASSERT_LT(refs.size(), 100000u);
    refs.push_back(InsertCommitted(make(int32_t(refs.size()))));
  }
  const uint32_t slots = uint32_t(refs.size() - 1);
  ASSERT_EQ(nxRefNrPosition(refs[slots - 1]), slots);
  for (int k = 0; k < 3; ++k) refs.push_back(InsertCommitted(make(int32_t(refs.size()))));
  const auto run = [&](const std::vector<TnxRefNr>& list, int64_t low, int64_t high,
                       TCollected& got) {
    TnxRecordPretest pretest;
    pretest.NullByte = 4;
    pretest.NullMask = 0x04;
    pretest.SetRange(low, high, true);
    pretest.Left = 1000000;
    got.Length = Length;
    TnxKeptBlock kept;
    const size_t done = Records->ProcessRecordsKept(nullptr, nullptr, &got, &TCollected::Callback,
                                                    &got, list.data(), list.size(), kept, &pretest);
    kept.Release();
    EXPECT_EQ(pretest.Left, 1000000 - (list.size() - got.RefNrs.size()));
    return done;
  };
  // Everything refused but the second block's last two.
  const int32_t last = int32_t(refs.size()) - 1;
  TCollected got;
  EXPECT_EQ(run(refs, last - 1, last, got), refs.size());
  EXPECT_EQ(got.RefNrs, (std::vector<TnxRefNr>{refs[size_t(last) - 1], refs[size_t(last)]}));
  // A block's first reference after the next block's records.
  got = TCollected{};
  const std::vector<TnxRefNr> back{refs[slots], refs[slots + 1], refs[0], refs[1]};
  EXPECT_EQ(run(back, 0, 0, got), back.size());
  EXPECT_EQ(got.RefNrs, std::vector<TnxRefNr>{refs[0]});
  for (const uint32_t slot : {0u, slots + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(slot);
    const std::vector<TnxRefNr> bad{refs[0], refs[1], nxMakeRefNr(block, slot), refs[2]};
    got = TCollected{};
    int32_t code = 0;
    try {
      run(bad, 100000, 100000, got);
    } catch (const EnxBaseException& e) {
      code = e.GetErrorCode();
    }
    EXPECT_EQ(code, nxeBadRefNr);
    EXPECT_TRUE(got.RefNrs.empty());
  }
}

// A run of references in one block is read from the block fetched for its
// first record: a callback that changes the block, in the scan's
// transaction or by another's commit, has the records after it read from
// the change; one that deletes its own record has the rest handed over.
TEST_F(StaticRecordTest, ARunInOneBlockIsReadAgainAfterACallbackChangedIt) {
  MakeTable(100);
  enum TChange { NextInTheScan, NextByACommit, OwnDeletedInTheScan };
  for (const TChange change : {NextInTheScan, NextByACommit, OwnDeletedInTheScan}) {
    SCOPED_TRACE(int(change));
    std::vector<TnxRefNr> refs;
    for (uint32_t v = 0; v < 30; ++v) refs.push_back(InsertCommitted(Make(v)));
    ASSERT_EQ(nxRefNrBlock(refs[0]), nxRefNrBlock(refs[9]));
    std::optional<TServerLikeTransaction> scanning;
    if (change != NextByACommit) scanning.emplace(*Manager, false, nullptr);
    TnxBaseTransaction* const t = scanning ? &*scanning : nullptr;
    TCollected got;
    got.Length = Length;
    struct TChanging {
      TCollected& Got;
      std::function<void(size_t)> After;
      static uint8_t Callback(void* userData, void* value, const uint8_t* record, TnxRefNr refNr) {
        auto& self = *static_cast<TChanging*>(userData);
        const uint8_t answer = TCollected::Callback(&self.Got, value, record, refNr);
        self.After(self.Got.RefNrs.size() - 1);
        return answer;
      }
    } changing{got, [&](size_t i) {
      if (i % 2 != 0) return;
      if (change == OwnDeletedInTheScan) return Records->DeleteRecord(t, refs[i]);
      if (i + 1 == refs.size()) return;
      const TRecord next = Make(uint32_t(1000 + i + 1));
      if (t) return Records->UpdateRecord(t, next.data(), nullptr, refs[i + 1]);
      TServerLikeTransaction other(*Manager, false, nullptr);
      Records->UpdateRecord(&other, next.data(), nullptr, refs[i + 1]);
      other.Commit();
    }};
    TnxKeptBlock kept;
    EXPECT_EQ(Records->ProcessRecordsKept(t, nullptr, &got, &TChanging::Callback, &changing,
                                          refs.data(), refs.size(), kept),
              refs.size());
    kept.Release();
    EXPECT_EQ(got.RefNrs, refs);
    for (size_t i = 0; i < refs.size(); ++i)
      EXPECT_EQ(got.Records[i], Make(uint32_t(change != OwnDeletedInTheScan && i % 2 == 1
                                                  ? 1000 + i
                                                  : i)))
          << i;
  }
}

TEST_F(StaticRecordTest, ForEachRecordChangesInPlaceAndStopsWithTheCallbacksCode) {
  MakeTable(100);
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 0; v < 45; ++v) refs.push_back(InsertCommitted(Make(v)));
  struct TState {
    int Seen = 0;
    int FailAt = -1;
  } state;
  const auto bump = [](void* userData, uint8_t* record) -> TnxResult {
    auto& s = *static_cast<TState*>(userData);
    if (s.Seen++ == s.FailAt) return 10001;
    record[0] ^= 0xFF;
    return 0;
  };
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    Records->ForEachRecord(&t, bump, &state);
    t.Commit();
  }
  EXPECT_EQ(state.Seen, 45);
  for (uint32_t v = 0; v < 45; ++v) EXPECT_EQ(Read(refs[v])[0], uint8_t(Make(v)[0] ^ 0xFF));
  state = TState{0, 41};
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(CodeOf([&] { Records->ForEachRecord(&t, bump, &state); }), "10001");
  // Those before stay changed in the transaction.
  EXPECT_EQ(Read(refs[40], &t)[0], Make(40)[0]);
  EXPECT_EQ(Read(refs[41], &t)[0], uint8_t(Make(41)[0] ^ 0xFF));
  t.Rollback();
}

// Deletes from blocks that stay in the free-block chain leave the header's
// record count and free slots for the transaction's next use of the header;
// a delete that puts a full block into the chain writes the header at once.
// Whatever comes next (a count, a nested level, its rollback or commit, an
// insert, the engine closing) finds the counts of every delete, and the
// committed file is the one that deletes each reading the count after it
// leave.
TEST_F(StaticRecordTest, DeletesWaitingForTheHeaderLeaveTheFileAsDeletesThatWroteIt) {
  struct TResult {
    std::vector<uint32_t> Sections;
    std::vector<std::string> Blocks;
    std::vector<uint32_t> Counts;
    bool operator==(const TResult&) const = default;
  };
  enum TWay { CountAfterEachDelete, CountsWait, EngineClosesBeforeTheCommit };
  const auto run = [&](TWay way) {
    MakeTable(100, "R" + std::to_string(int(way)));  // 40 slots a block
    std::vector<TnxRefNr> refs;
    {
      TServerLikeTransaction fill(*Manager, false, nullptr);
      for (uint32_t v = 0; v < 90; ++v) refs.push_back(Insert(&fill, Make(v)));
      fill.Commit();
    }
    TResult result;
    TServerLikeTransaction t(*Manager, false, nullptr);
    const auto remove = [&](size_t i) {
      Records->DeleteRecord(&t, refs[i]);
      if (way == CountAfterEachDelete) result.Counts.push_back(Count(&t));
    };
    remove(85);  // the last block, not full
    remove(3);   // the first block was full: into the free-block chain
    remove(4);
    result.Counts.push_back(Count(&t));
    result.Counts.push_back(Count());
    t.StartLevel();
    remove(40);
    remove(41);
    remove(86);
    result.Counts.push_back(Count(&t));
    t.Rollback();  // the level only
    result.Counts.push_back(Count(&t));
    t.StartLevel();
    remove(87);
    remove(50);
    t.Commit();  // the level only
    remove(88);
    result.Counts.push_back(Count(&t));
    Insert(&t, Make(100));
    remove(89);
    remove(5);
    if (way == EngineClosesBeforeTheCommit) {
      Records.reset();
      Records = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, Accesses, nullptr);
    }
    t.Commit();
    result.Counts.push_back(Count());
    for (uint32_t field = 0; field < nxrsSectionSize; field += 4)
      result.Sections.push_back(Section(field));
    for (uint32_t n = 1; n <= Section(nxrsLastBlock); ++n) {
      std::string image = Block(n);
      image.replace(8, 8, 8, '\0');  // the transaction number
      result.Blocks.push_back(image);
    }
    return result;
  };
  TResult written = run(CountAfterEachDelete);
  // The counts asked between the deletes, left out to compare.
  const std::vector<uint32_t>& all = written.Counts;
  written.Counts = {all[3], all[4], all[8], all[9], all[13], all[16]};
  EXPECT_EQ(written.Counts, (std::vector<uint32_t>{87, 90, 84, 87, 84, 83}));
  EXPECT_EQ(written.Sections[nxrsRecordCount / 4], 83u);
  EXPECT_EQ(written.Sections[nxrsFreeSlots / 4], 3 * 40 - 83u);
  for (const TWay way : {CountsWait, EngineClosesBeforeTheCommit}) {
    SCOPED_TRACE(way == CountsWait ? "the counts wait" : "the engine closes first");
    EXPECT_EQ(run(way), written);
  }
}

TEST_F(StaticRecordTest, ASlotFreedAndReusedInALevelIsIntactAfterItsRollback) {
  MakeTable(100);
  const TnxRefNr a = InsertCommitted(Make(1));
  const TnxRefNr b = InsertCommitted(Make(2));
  TServerLikeTransaction t(*Manager, false, nullptr);
  t.StartLevel();
  Records->DeleteRecord(&t, a);
  EXPECT_EQ(Insert(&t, Make(3)), a);
  EXPECT_EQ(Read(a, &t), Make(3));
  t.Rollback();  // the level only
  EXPECT_EQ(Read(a, &t), Make(1));
  EXPECT_EQ(Count(&t), 2u);
  EXPECT_EQ(Walk(&t, false), (std::vector<TnxRefNr>{a, b}));
  EXPECT_EQ(Insert(&t, Make(4)), nxMakeRefNr(nxRefNrBlock(a), 3));
  t.Commit();
  EXPECT_EQ(Count(), 3u);
}

// Inserts one after another go into the block the transaction changed
// last; one in a nested level changes that block again in the level only,
// so the level's rollback takes the record back and leaves the outer
// level's inserts.
TEST_F(StaticRecordTest, AnInsertInALevelLeavesTheOuterLevelsBlockAsItWas) {
  MakeTable(100);
  TServerLikeTransaction t(*Manager, false, nullptr);
  const TnxRefNr a = Insert(&t, Make(1));
  const TnxRefNr b = Insert(&t, Make(2));
  EXPECT_EQ(b, nxMakeRefNr(nxRefNrBlock(a), 2));
  t.StartLevel();
  const TnxRefNr c = Insert(&t, Make(3));
  EXPECT_EQ(c, nxMakeRefNr(nxRefNrBlock(a), 3));
  EXPECT_EQ(Insert(&t, Make(4)), nxMakeRefNr(nxRefNrBlock(a), 4));
  t.Rollback();  // the level only
  EXPECT_EQ(Count(&t), 2u);
  EXPECT_EQ(Walk(&t, false), (std::vector<TnxRefNr>{a, b}));
  EXPECT_EQ(Insert(&t, Make(5)), c);
  t.Commit();
  EXPECT_EQ(Count(), 3u);
  EXPECT_EQ(Read(c), Make(5));
}

TEST_F(StaticRecordTest, AnEarlierSnapshotStillReadsTheOldRecordAfterACommit) {
  MakeTable(100);
  const TnxRefNr a = InsertCommitted(Make(1));
  TServerLikeTransaction snapshot(*Manager, true, nullptr);
  EXPECT_EQ(Read(a, &snapshot), Make(1));
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    Records->UpdateRecord(&t, Make(2).data(), nullptr, a);
    Insert(&t, Make(3));
    t.Commit();
  }
  EXPECT_EQ(Read(a, &snapshot), Make(1));
  EXPECT_EQ(Count(&snapshot), 1u);
  EXPECT_EQ(Walk(&snapshot, false), std::vector<TnxRefNr>{a});
  EXPECT_EQ(Read(a), Make(2));
  EXPECT_EQ(Count(), 2u);
}

// Long scans check the operation's deadline at the 2nd, 1002nd, ...
// record they visit and at every move to another block.
TEST_F(StaticRecordTest, ScansCheckTheDeadlineAtTheSecondRecordAndAtEveryBlock) {
  MakeTable(100);
  const TnxRefNr first = InsertCommitted(Make(1));
  TnxRecordVariable variable;
  TnxRefNr found = 0;
  const auto never = [](void*, void*, const uint8_t*, TnxRefNr) -> uint8_t { return 0; };
  const auto scan = [&] {
    return CodeOf([&] {
      Records->FindFirstMatching(nullptr, found, nullptr, nullptr, never, nullptr, variable);
    });
  };
  nxStartOperationTimeout(1000);
  Clock.Advance(2000);
  EXPECT_EQ(scan(), "no error");  // one record, one block: no check
  nxStartOperationTimeout(0);
  InsertCommitted(Make(2));
  nxStartOperationTimeout(1000);
  Clock.Advance(2000);
  EXPECT_EQ(scan(), "15461");
  // Reads of one record never check.
  EXPECT_EQ(Read(first), Make(1));
  nxStartOperationTimeout(0);
  MakeTable(100, "T2");
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 1; v <= 41; ++v) refs.push_back(InsertCommitted(Make(v)));
  for (uint32_t i = 1; i < 40; ++i) DeleteCommitted(refs[i]);
  ASSERT_EQ(Count(), 2u);  // slot 1 and the second block's first
  nxStartOperationTimeout(1000);
  Clock.Advance(2000);
  EXPECT_EQ(scan(), "15461");  // the move to the second block
  nxStartOperationTimeout(0);
}

// ------------------------------------------------------------ the model

// Seeded inserts, updates and deletes in nested levels, committed and
// rolled back, with reopens, against a map of what must be there; every
// few steps the count, both scans, the record numbers (with and without a
// filter) and the reads are compared.
class StaticRecordModel : public StaticRecordTest {
protected:
  using TModel = std::map<TnxRefNr, TRecord>;

  void Verify(TnxBaseTransaction* t, const TModel& model, std::mt19937_64& rng) {
    ASSERT_EQ(Count(t), model.size());
    const std::vector<TnxRefNr> forward = Walk(t, false);
    std::vector<TnxRefNr> backward = Walk(t, true);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, backward);
    ASSERT_EQ(std::set<TnxRefNr>(forward.begin(), forward.end()).size(), forward.size());
    ASSERT_EQ(forward.size(), model.size());
    for (TnxRefNr refNr : forward) {
      const auto it = model.find(refNr);
      ASSERT_NE(it, model.end()) << refNr;
      ASSERT_EQ(Read(refNr, t), it->second);
    }
    TCollected all;
    all.Length = Length;
    TnxRecordVariable variable;
    TnxRefNr found = 0;
    Records->FindFirstMatching(t, found, nullptr, &all, &TCollected::Callback, &all, variable);
    ASSERT_EQ(all.RefNrs, forward);
    TOddFilter odd;
    std::vector<TnxRefNr> passing;
    for (TnxRefNr refNr : forward)
      if (model.at(refNr)[0] & 1) passing.push_back(refNr);
    // Record numbers of a sample of positions, both ways, with and without
    // the filter.
    for (int probe = 0; probe < 6 && !forward.empty(); ++probe) {
      const size_t i = rng() % forward.size();
      uint32_t number = 0;
      ASSERT_EQ(Records->GetRecordNumber(t, nullptr, false, number, forward[i]), 0);
      ASSERT_EQ(number, i + 1);
      ASSERT_EQ(Records->GetRecordNumber(t, nullptr, true, number, forward[i]), 0);
      ASSERT_EQ(number, forward.size() - i);
      TnxRefNr refNr = 0;
      ASSERT_EQ(Records->GetRefNrByRecordNumber(t, uint32_t(i + 1), false, nullptr, refNr), 0);
      ASSERT_EQ(refNr, forward[i]);
      ASSERT_EQ(Records->GetRefNrByRecordNumber(t, uint32_t(forward.size() - i), true, nullptr,
                                                refNr),
                0);
      ASSERT_EQ(refNr, forward[i]);
      const auto at = std::find(passing.begin(), passing.end(), forward[i]);
      if (at == passing.end()) {
        ASSERT_EQ(Records->GetRecordNumber(t, &odd, false, number, forward[i]), DBIERR_NOCURRREC);
        ASSERT_EQ(Records->GetRecordNumber(t, &odd, true, number, forward[i]), DBIERR_NOCURRREC);
      } else {
        const size_t k = size_t(at - passing.begin());
        ASSERT_EQ(Records->GetRecordNumber(t, &odd, false, number, forward[i]), 0);
        ASSERT_EQ(number, k + 1);
        ASSERT_EQ(Records->GetRecordNumber(t, &odd, true, number, forward[i]), 0);
        ASSERT_EQ(number, passing.size() - k);
        ASSERT_EQ(Records->GetRefNrByRecordNumber(t, uint32_t(k + 1), false, &odd, refNr), 0);
        ASSERT_EQ(refNr, forward[i]);
        ASSERT_EQ(Records->GetRefNrByRecordNumber(t, uint32_t(passing.size() - k), true, &odd,
                                                  refNr),
                  0);
        ASSERT_EQ(refNr, forward[i]);
      }
    }
    TnxRefNr refNr = 1;
    ASSERT_EQ(Records->GetRefNrByRecordNumber(t, uint32_t(forward.size() + 1), false, nullptr,
                                              refNr),
              DBIERR_EOF);
    ASSERT_EQ(refNr, 0u);
    ASSERT_EQ(Records->GetRefNrByRecordNumber(t, uint32_t(passing.size() + 1), true, &odd, refNr),
              DBIERR_EOF);
    ASSERT_EQ(Records->GetRefNrByRecordNumber(t, 0, false, nullptr, refNr), DBIERR_EOF);
  }
};

TEST_F(StaticRecordModel, MatchesAMapThroughLevelsRollbacksAndReopens) {
  const uint64_t seed = StaticSeedOf(20261213);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  MakeTable(100);  // 40 slots a block: several blocks soon
  const int steps = LongRun() ? 20000 : 1500;
  // [0] committed, [1] the transaction's top level, then one per nested
  // level.
  std::vector<TModel> levels{TModel{}};
  std::unique_ptr<TServerLikeTransaction> t;
  uint32_t next = 1;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = unsigned(rng() % 100);
    if (!t) {
      t = std::make_unique<TServerLikeTransaction>(*Manager, false, nullptr);
      levels.push_back(levels.back());
    }
    TModel& model = levels.back();
    if (op < 45 || model.empty()) {
      const TRecord r = Make(next++);
      const TnxRefNr refNr = Insert(t.get(), r);
      ASSERT_EQ(model.count(refNr), 0u);
      model[refNr] = r;
    } else if (op < 60) {
      auto it = std::next(model.begin(), long(rng() % model.size()));
      const TRecord r = Make(next++);
      TRecord old(Length);
      Records->UpdateRecord(t.get(), r.data(), old.data(), it->first);
      ASSERT_EQ(old, it->second);
      it->second = r;
    } else if (op < 82) {
      auto it = std::next(model.begin(), long(rng() % model.size()));
      Records->DeleteRecord(t.get(), it->first);
      const TnxRefNr gone = it->first;
      model.erase(it);
      ASSERT_EQ(CodeOf([&] { Read(gone, t.get()); }), "8708");
    } else if (op < 87 && levels.size() < 5) {
      t->StartLevel();
      levels.push_back(levels.back());
    } else if (op < 94) {
      t->Commit();
      TModel done = std::move(levels.back());
      levels.pop_back();
      levels.back() = std::move(done);
      if (levels.size() == 1) t.reset();
    } else if (op < 98) {
      t->Rollback();
      levels.pop_back();
      if (levels.size() == 1) t.reset();
    } else if (levels.size() == 2) {
      t->Commit();
      levels[0] = std::move(levels[1]);
      levels.pop_back();
      t.reset();
      Reopen();
    }
    if (step % 50 == 0 || step == steps - 1) Verify(t.get(), levels.back(), rng);
    if (HasFatalFailure()) return;
  }
  while (t && levels.size() > 1) {
    t->Commit();
    TModel done = std::move(levels.back());
    levels.pop_back();
    levels.back() = std::move(done);
  }
  t.reset();
  Reopen();
  Verify(nullptr, levels.back(), rng);
}

// ------------------------------------------------------------ damaged files

TEST_F(StaticRecordTest, ALoopedDataChainEndsTheScansWith8962) {
  MakeTable(4056);  // one record a block
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 1; v <= 3; ++v) refs.push_back(InsertCommitted(Make(v)));
  const uint32_t a = nxRefNrBlock(refs[0]), c = nxRefNrBlock(refs[2]);
  // A loop whose back links agree.
  PatchU32(c, nxdbNext, a);
  PatchU32(a, nxdbPrior, c);
  Reopen();
  TnxRecordVariable variable;
  TnxRefNr found = 0;
  const auto never = [](void*, void*, const uint8_t*, TnxRefNr) -> uint8_t { return 0; };
  EXPECT_EQ(CodeOf([&] {
              Records->FindFirstMatching(nullptr, found, nullptr, nullptr, never, nullptr, variable);
            }),
            "8962");
  EXPECT_EQ(CodeOf([&] {
              Records->FindLastMatching(nullptr, found, nullptr, nullptr, never, nullptr, variable);
            }),
            "8962");
  uint32_t number = 0;
  EXPECT_EQ(CodeOf([&] { Records->GetRecordNumber(nullptr, nullptr, false, number, refs[0]); }),
            "no error");  // met in the first block
  EXPECT_EQ(CodeOf([&] {
              Records->GetRecordNumber(nullptr, nullptr, false, number, nxMakeRefNr(c + 1, 1));
            }),
            "15409");
  TnxRefNr refNr = 0;
  EXPECT_EQ(CodeOf([&] { Records->GetRefNrByRecordNumber(nullptr, 1000, false, nullptr, refNr); }),
            "8962");
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(CodeOf([&] {
              Records->ForEachRecord(
                  &t, [](void*, uint8_t*) -> TnxResult { return 0; }, nullptr);
            }),
            "8962");
}

TEST_F(StaticRecordTest, ABrokenBackLinkIsCaughtAtTheMove) {
  MakeTable(4056);
  std::vector<TnxRefNr> refs;
  for (uint32_t v = 1; v <= 3; ++v) refs.push_back(InsertCommitted(Make(v)));
  PatchU32(nxRefNrBlock(refs[1]), nxdbPrior, nxRefNrBlock(refs[2]));
  Reopen();
  TnxRefNr at = 0;
  EXPECT_EQ(CodeOf([&] { Records->GetNextRecord(nullptr, at, nullptr, refs[0]); }), "8962");
  EXPECT_EQ(CodeOf([&] { Records->GetPriorRecord(nullptr, at, nullptr, refs[2]); }), "no error");
}

// Damaged free-slot lists are refused before the insert writes anything:
// the records there stay, the count too.
TEST_F(StaticRecordTest, ADamagedFreeSlotListNeverOverwritesARecord) {
  struct TCase {
    std::string What;
    uint32_t Offset;  // in the block; 0 for the deleted slot's link
    uint32_t Value;
    bool Wide;
  };
  const std::vector<TCase> cases = {
      {"first free slot on a live slot", nxdbFirstFree, 1, false},
      {"first free slot past the block's slots", nxdbFirstFree, 41, false},
      {"no free slot in a block of the free chain", nxdbFirstFree, 0, false},
      {"a free slot's link past the block's slots", 0, 41, true},
      {"all slots in use in a block of the free chain", nxdbInUse, 40, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    MakeTable(100);
    std::vector<TnxRefNr> refs;
    for (uint32_t v = 1; v <= 3; ++v) refs.push_back(InsertCommitted(Make(v)));
    DeleteCommitted(refs[1]);
    const uint32_t block = nxRefNrBlock(refs[0]);
    const auto& g = Engine().Geometry();
    const uint32_t at = c.Offset ? c.Offset : g.FirstSlotOffset + g.SlotSize;
    if (c.Wide)
      PatchU32(block, at, c.Value);
    else
      PatchU16(block, at, uint16_t(c.Value));
    Reopen();
    TServerLikeTransaction t(*Manager, false, nullptr);
    EXPECT_EQ(CodeOf([&] { Insert(&t, Make(9)); }), "8962");
    EXPECT_EQ(CodeOf([&] {
                const TRecord r = Make(9);
                std::vector<uint8_t> two(r.begin(), r.end());
                two.insert(two.end(), r.begin(), r.end());
                TnxRefNr refNrs[2];
                Records->InsertRecords(&t, two.data(), Length, 2, refNrs);
              }),
              "8962")
        << "in a batch";
    EXPECT_EQ(Read(refs[0], &t), Make(1));
    EXPECT_EQ(Read(refs[2], &t), Make(3));
    EXPECT_EQ(Count(&t), 2u);
    t.Rollback();
  }
}

TEST_F(StaticRecordTest, ABlockWithoutItsSignatureIsNoDataBlock) {
  MakeTable(100);
  const TnxRefNr a = InsertCommitted(Make(1));
  PatchU32(nxRefNrBlock(a), 0, 0x48445858);  // "XXDH"
  Reopen();
  EXPECT_EQ(FailureOf([&] { Read(a); }),
            "15413 Block just read from file is not a valid data block [/db/R.nx1, block " +
                std::to_string(nxRefNrBlock(a)) + "]");
  EXPECT_EQ(CodeOf([&] { Walk(nullptr, false); }), "15413");
}

TEST_F(StaticRecordTest, ARecordTheBlocksCannotHoldIsRefusedOnOpening) {
  MakeTable(100);
  // The dictionary of an open table is not prepared again: the engine
  // checks the record against the file's block itself.
  for (int32_t length : {4060, 70000, 65536 + 100}) {
    SCOPED_TRACE(length);
    auto big = DictionaryWithRecordLength(length);
    EXPECT_EQ(FailureOf([&] { TnxBaseRecordEngine::CreateForDictionary(*big, Accesses, nullptr); }),
              "15495 Maximum record size has been exceeded");
  }
  auto big = DictionaryWithRecordLength(70000);
  EXPECT_EQ(CodeOf([&] { big->CheckValid(false); }), "15495");
  auto fits = DictionaryWithRecordLength(65496);
  fits->CheckValid(false);
  EXPECT_EQ(fits->FilesDescriptor().File(0).BlockSizeIndex(), 4);
}

// ------------------------------------------------------------ threads

// Commit v inserts record v and sets the first record's second byte to
// v: a snapshot must see records 1..k, count k and that byte k.
TEST_F(StaticRecordTest, SnapshotReadersScanTheRecordsOfTheirStart) {
  MakeTable(100);
  const auto commitVersion = [&](uint32_t v) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    TRecord r(Length, 0);
    Put32(r.data() + 4, v);
    TnxRefNr refNr = 0;
    Records->InsertRecord(&t, refNr, r.data());
    if (v > 1) {
      TnxRefNr first = 0;
      TRecord head(Length);
      Records->GetNextRecord(&t, first, head.data(), 0);
      Put32(head.data() + 8, v);
      Records->UpdateRecord(&t, head.data(), nullptr, first);
    }
    t.Commit();
  };
  commitVersion(1);
  const int versions = LongRun() ? 2000 : 150;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      nxStartOperationTimeout(0);
      while (!done.load()) {
        TServerLikeTransaction snapshot(*Manager, true, nullptr);
        uint32_t count = 0;
        Records->GetRecordCount(&snapshot, count);
        std::this_thread::yield();
        struct TSeen {
          std::vector<uint32_t> Values;
          uint32_t Latest = 0;
        } seen;
        TnxRecordVariable variable;
        TnxRefNr found = 0;
        Records->FindFirstMatching(
            &snapshot, found, nullptr, nullptr,
            [](void* userData, void*, const uint8_t* record, TnxRefNr) -> uint8_t {
              auto& s = *static_cast<TSeen*>(userData);
              s.Values.push_back(Get32(record + 4));
              if (s.Values.size() == 1) s.Latest = Get32(record + 8);
              return 0;
            },
            &seen, variable);
        std::vector<uint32_t> expected(count);
        for (uint32_t i = 0; i < count; ++i) expected[i] = i + 1;
        if (seen.Values != expected || (count > 1 && seen.Latest != count)) ++mismatches;
        ++reads;
      }
    });
  for (int v = 2; v <= versions; ++v) commitVersion(uint32_t(v));
  const int seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(Count(), uint32_t(versions));
}

// ------------------------------------------------------------ crashes

constexpr uint32_t kCrashRecords = 600;  // two blocks of 8-byte records

// Records over two blocks, a stream and a counter value.
void RecordCrashWorkload(TTableHarness& h, TnxBaseTransaction& t) {
  for (uint32_t v = 1; v <= kCrashRecords; ++v) {
    uint8_t record[8] = {};
    Put32(record, v);
    TnxRefNr refNr = 0;
    h.Records->InsertRecord(&t, refNr, record);
  }
  TMemoryStream stream;
  stream.WriteBuffer("records", 7);
  h.Stream->WriteStream(&t, "data", stream);
  h.AutoInc->NextValue(&t);
}

TEST(RecordCrash, RecordsAStreamAndACounterInOneJournaledTransactionAreAllOrNone) {
  int all = 0, none = 0;
  ForEveryCrashPoint(RecordCrashWorkload, [&](TTableHarness& h, bool committed) {
    uint32_t count = 0;
    h.Records->GetRecordCount(nullptr, count);
    TMemoryStream stream;
    const TnxErrorCode found = h.Stream->ReadStream(nullptr, "data", stream);
    const uint32_t last = h.AutoInc->GetLastValue(nullptr);
    // The records themselves, in order.
    std::vector<uint32_t> values;
    TnxRecordVariable variable;
    TnxRefNr at = 0;
    h.Records->FindFirstMatching(
        nullptr, at, nullptr, nullptr,
        [](void* userData, void*, const uint8_t* record, TnxRefNr) -> uint8_t {
          static_cast<std::vector<uint32_t>*>(userData)->push_back(Get32(record));
          return 0;
        },
        &values, variable);
    if (count != 0) {
      ++all;
      EXPECT_EQ(count, kCrashRecords);
      ASSERT_EQ(values.size(), kCrashRecords);
      for (uint32_t i = 0; i < kCrashRecords; ++i) EXPECT_EQ(values[i], i + 1);
      EXPECT_EQ(found, 0);
      EXPECT_EQ(last, 1u);
    } else {
      ++none;
      EXPECT_FALSE(committed);
      EXPECT_TRUE(values.empty());
      EXPECT_EQ(found, DBIERR_OBJNOTFOUND);
      EXPECT_EQ(last, 0u);
    }
  });
  EXPECT_GT(all, 0);
  EXPECT_GT(none, 0);
}

// ------------------------------------------------------------ version 1

// A "NX!1" file keeps its sections at fixed places in block 0 and its
// blocks carry no owner.
TEST_F(StaticRecordTest, AVersion1FileKeepsItsSectionsAtTheirFixedPlaces) {
  Name = "V1";
  Dictionary = DictionaryWithRecordLength(100);
  Dictionary->CreateAutoIncDescriptor();
  CreateVersion1Table("V1", *Dictionary);
  Length = Records->GetRecordLength();
  std::vector<TnxRefNr> refs;
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    for (uint32_t v = 1; v <= 50; ++v) refs.push_back(Insert(&t, Make(v)));
    TMemoryStream stream;
    stream.WriteBuffer("old file", 8);
    EXPECT_EQ(Stream->WriteStream(&t, "notes", stream), 0);
    EXPECT_EQ(AutoInc->NextValue(&t), 1u);
    EXPECT_EQ(AutoInc->NextValue(&t), 2u);
    t.Commit();
  }
  Reopen();
  EXPECT_TRUE(Engine().IsOldHeader());
  EXPECT_EQ(Engine().GetOwnerID(), 0u);
  EXPECT_EQ(Engine().SectionOffset(), 1024u);
  EXPECT_EQ(dynamic_cast<TnxSimpleStreamEngine&>(*Stream).SectionOffset(), 512u);
  EXPECT_EQ(Engine().Geometry(), (TnxStaticSlotGeometry{40, 5, 100, 96}));
  EXPECT_EQ(Walk(nullptr, false), refs);
  for (uint32_t v = 1; v <= 50; ++v) EXPECT_EQ(Read(refs[v - 1]), Make(v));
  TMemoryStream stream;
  ASSERT_EQ(Stream->ReadStream(nullptr, "notes", stream), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())),
            "old file");
  EXPECT_EQ(AutoInc->GetLastValue(nullptr), 2u);
  Close();
  // Block 0 on the disk: the stream section at 512, the counter at 768,
  // the records at 1024.
  const std::string block0 = DiskBlock("V1.nx1", 0);
  const auto* h = reinterpret_cast<const uint8_t*>(block0.data());
  EXPECT_EQ(std::string(block0.data(), 4), "NX!1");
  EXPECT_NE(Get32(h + 512), 0u);  // "DICT"
  EXPECT_NE(Get32(h + 516), 0u);  // the stream map
  EXPECT_EQ(Get32(h + 768), 2u);
  EXPECT_EQ(Get32(h + 1024 + nxrsRecordCount), 50u);
  EXPECT_EQ(Get32(h + 1024 + nxrsFirstBlock), nxRefNrBlock(refs.front()));
  EXPECT_EQ(Get32(h + 1024 + nxrsLastBlock), nxRefNrBlock(refs.back()));
  EXPECT_EQ(Get32(h + 1024 + nxrsFreeSlots), 30u);
}

}  // namespace
}  // namespace nx
