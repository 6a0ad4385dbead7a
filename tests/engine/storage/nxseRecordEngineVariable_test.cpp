/*
 * Tests the variable-length record engine through the base record engine interface, on real
 * tables. The fixture registers the engine kinds, builds a dictionary of three fields, creates a
 * table and opens the engine on it; tests then insert, update, delete and scan inside explicit
 * transactions. Results are checked at two levels: full record images read back through the
 * engine, and the bytes of items, chain links and free space map in the blocks. Engine errors are
 * compared as code strings taken by CodeOf. The engine must be released before its dictionary and
 * the table, so reopening and teardown keep that order.
 */
#include "nxseRecordEngineVariable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "engine/storage/SubEngineTestSupport.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeapEngineCached.h"
#include "nxseRecordCompressionEngineSmart.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using nxtest::CodeOf;
using nxtest::TServerLikeTransaction;

// NX_SEED is read as a decimal number, and text that does not start with one gives seed 0. Without
// the variable the seed is random, so the tests that use it put it in a SCOPED_TRACE and a failing
// run can be repeated.
uint64_t SeedFromEnvironment() {
  const char* text = std::getenv("NX_SEED");
  return text ? std::strtoull(text, nullptr, 10) : std::random_device{}();
}

// Id (Int32), Name (short string of 40), Note (null-terminated, 900).
struct TRow {
  int32_t Id = 0;
  std::string Name;
  std::string Note;
  // When set, Image skips Note altogether and the field keeps the null state InitRecord gave it.
  bool NoteNull = false;
  bool operator==(const TRow&) const = default;
};

class VariableRecords : public ::testing::Test, public nxtest::TTableHarness {
public:
  void SetUp() override {
    // No operation deadline: the scans check it.
    nxStartOperationTimeout(0, true);
    // TearDown unregisters in the reverse of this order. Both are also called by the damage test
    // between its cases, so the pair must stay repeatable within one test.
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    nxRegisterRecordCompressionEngines();
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseRecordEngine>();
    nxRegisterVariableRecordEngines();
  }
  void TearDown() override {
    // The engine was created from Dictionary and the table's Accesses, so it goes first; the table
    // is closed once neither is in use.
    Engine.reset();
    Dictionary.reset();
    Close();
    nxUnregisterVariableRecordEngines();
    TnxBaseSubEngine::UnregisterEngineKind<TnxBaseRecordEngine>();
    nxUnregisterRecordCompressionEngines();
    nxUnregisterHeapEngines();
    nxUnregisterBlockHeapEngines();
  }

  // Builds the three-field table and opens its engine. A null compression leaves out the
  // compression descriptor. The descriptor is adjusted before the table is created from it, so a
  // layout the engine refuses fails here and not on the first insert.
  void Make(const char* compression, int32_t noteLength = 900) {
    Dictionary = nxtest::NewServerDictionary();
    Dictionary->FieldsDescriptor().AddField("Name", "", nxtShortString, 40, 0, false);
    Dictionary->FieldsDescriptor().AddField("Note", "", nxtNullString, noteLength, 0, false);
    auto& record = static_cast<TnxHeapRecordDescriptor&>(
        Dictionary->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    record.SetRecordEngine("Variable");
    record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
    if (compression)
      record.CreateRecordCompressionDescriptor().SetRecordCompressionEngine(compression);
    TnxVariableRecordEngine::AdjustDescriptor(*Dictionary);
    CreateTable("var", *Dictionary);
    TServerLikeTransaction t(*Manager, false, nullptr);
    // A new table gets its engine inside a transaction that is then committed; Reopen passes no
    // transaction because the table already exists.
    Engine = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, Accesses, &t);
    t.Commit();
    // Length of the full, unpacked record. Buffers passed to the engine as record images have this
    // size, however short the stored item is.
    Length = Dictionary->FieldsDescriptor().GetRecordLength();
  }
  // Replaces engine and dictionary by ones read from the table. The old engine is dropped before
  // the assignment destroys the dictionary it was made from.
  void Reopen() {
    Engine.reset();
    Dictionary = OpenTable("var");
    Engine = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, Accesses, nullptr);
  }
  // The cast holds because the tables are made with the record engine name "Variable".
  TnxVariableRecordEngine& Variable() { return static_cast<TnxVariableRecordEngine&>(*Engine); }
  TnxFieldsDescriptor& Fields() { return Dictionary->FieldsDescriptor(); }

  // Builds the image the engine should return for a row, so tests can compare whole buffers.
  // InitRecord starts with null fields, and a field counts as set once its null flag is cleared.
  // Lengths are not checked here: Name may have at most 40 characters and Note at most the field's
  // fdLength.
  std::vector<uint8_t> Image(const TRow& row) {
    std::vector<uint8_t> image(Length);
    Fields().InitRecord(image.data());
    std::memcpy(image.data() + Fields().Field(0).fdOffset(), &row.Id, 4);
    Fields().SetFieldNull(0, image.data(), false);
    uint8_t* name = image.data() + Fields().Field(1).fdOffset();
    // A short string is a length byte followed by its characters, so "abc" is stored as 3, 'a',
    // 'b', 'c'.
    name[0] = uint8_t(row.Name.size());
    std::memcpy(name + 1, row.Name.data(), row.Name.size());
    Fields().SetFieldNull(1, image.data(), false);
    if (!row.NoteNull) {
      // No terminator is copied. A shorter note ends at the zero bytes already in the image, while
      // one that fills fdLength has no terminator at all, which some tests use to force raw
      // storage.
      std::memcpy(image.data() + Fields().Field(2).fdOffset(), row.Note.data(), row.Note.size());
      Fields().SetFieldNull(2, image.data(), false);
    }
    return image;
  }
  // Returns the reference the engine assigned. Its upper 32 bits are the block number, which is
  // why tests compare refNr >> 32 to see whether two records share a block.
  TnxRefNr Insert(TnxBaseTransaction* t, const TRow& row) {
    TnxRefNr refNr = 0;
    Engine->InsertRecord(t, refNr, Image(row).data());
    return refNr;
  }
  std::vector<uint8_t> Read(TnxBaseTransaction* t, TnxRefNr refNr) {
    std::vector<uint8_t> image(Length);
    Engine->ReadRecord(t, image.data(), refNr);
    return image;
  }
  // Gives the stored item itself, flag byte first, without following a forwarder. The pointer lies
  // in the block held by guard, so it must not be used after the guard is released or reused.
  uint8_t* Item(TnxBaseTransaction* t, TnxRefNr refNr, TnxBlockGuard& guard, uint16_t& length) {
    return Variable().Heap().GetItem(t, true, guard, length, refNr);
  }

  // Every record by the forward scan, the data blocks of the chain (each
  // once, the backward chain its mirror), the map against the blocks'
  // real free space, and the count.
  void Walk(TnxBaseTransaction* t, const std::map<TnxRefNr, std::vector<uint8_t>>& model) {
    std::map<TnxRefNr, std::vector<uint8_t>> seen;
    std::vector<uint8_t> image(Length);
    TnxRefNr refNr = 0;
    // Reference 0 both starts the scan and reports its end. A record met twice fails the emplace.
    // The ASSERT macros here leave Walk, not the calling test.
    for (Engine->GetNextRecord(t, refNr, image.data(), 0); refNr != 0;
         Engine->GetNextRecord(t, refNr, image.data(), refNr))
      ASSERT_TRUE(seen.emplace(refNr, image).second);
    ASSERT_EQ(seen, model);
    uint32_t count = 0;
    Engine->GetRecordCount(t, count);
    ASSERT_EQ(count, model.size());
    auto header = Access->OpenHeader(t, false);
    // The engine's own part of the table header: the first data block is at offset 4, the last at
    // 8 and the first map block at 12.
    const uint8_t* section = header->HeaderImage() + Variable().SectionOffset();
    std::vector<uint32_t> forward, backward;
    std::map<uint32_t, uint32_t> free;
    for (uint32_t n = nxGetU32(section + 4); n != 0;) {
      // The bound turns a looped chain into a failure instead of an endless loop.
      ASSERT_LT(forward.size(), 100000u);
      forward.push_back(n);
      TnxBlockGuard guard;
      uint8_t* block = Variable().Heap().GetDataBlock(t, n, guard, false);
      free[n] = Variable().Heap().BlockHeap().GetFreeSpace(block);
      // A data block keeps its next block at offset 16 and its prior block at offset 20; 0 ends
      // the chain either way.
      n = nxGetU32(block + 16);
    }
    for (uint32_t n = nxGetU32(section + 8); n != 0;) {
      ASSERT_LT(backward.size(), 100000u);
      backward.push_back(n);
      TnxBlockGuard guard;
      n = nxGetU32(Variable().Heap().GetDataBlock(t, n, guard, false) + 20);
    }
    // Walking from the last block gives the reverse order, so it is turned round before the two
    // lists are compared.
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, backward);
    // A set drops duplicates, so equal sizes prove that no block is linked twice.
    ASSERT_EQ(std::set<uint32_t>(forward.begin(), forward.end()).size(), forward.size());
    std::map<uint32_t, uint32_t> listed;
    auto& heap = static_cast<TnxCachedHeapEngine&>(Variable().Heap());
    for (uint32_t m = nxGetU32(section + 12); m != 0;) {
      TnxBlockGuard guard;
      const uint8_t* map = heap.FetchHeapBlock(t, m, nxHeapMapBlockSignature, guard, false);
      // A map block has its next link at offset 16, a 16-bit entry count at 20 and 6-byte entries
      // from 22: block number in 4 bytes, free bytes in 2. Entry 2 thus starts at 34 and its free
      // bytes are at 38.
      for (uint32_t e = 0; e < nxGetU16(map + 20); ++e)
        ASSERT_TRUE(listed.emplace(nxGetU32(map + 22 + 6 * e), nxGetU16(map + 26 + 6 * e)).second);
      m = nxGetU32(map + 16);
    }
    for (const auto& [block, bytes] : free) {
      // A block belongs in the map exactly when its free space reaches the threshold, and the
      // listed figure must then equal the real one, not merely come near it.
      if (bytes >= TnxCachedHeapEngine::ListingThreshold) {
        ASSERT_TRUE(listed.count(block)) << block;
        ASSERT_EQ(listed[block], bytes) << block;
      } else {
        ASSERT_FALSE(listed.count(block)) << block;
      }
    }
    // The loop above looks only at blocks in the chain. Comparing the counts also catches map
    // entries left behind for blocks that are no longer in it.
    ASSERT_EQ(listed.size(), size_t(std::count_if(free.begin(), free.end(), [](const auto& f) {
                return f.second >= TnxCachedHeapEngine::ListingThreshold;
              })));
  }

  // Declared before Engine so that, should the fixture be destroyed with both set, the engine is
  // destroyed first.
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBaseRecordEngine> Engine;
  uint32_t Length = 0;
};

// With no field values the item is a flag byte, the null bitmap 0xFF and padding. The last byte
// counts the padding including itself: seven zeros plus the count make 8, and 1 + 1 + 8 gives 10.
// That leaves room to overwrite the item with a 9-byte forwarder in place.
TEST_F(VariableRecords, AnAllNullRecordIsATenByteItem) {
  Make("Smart");
  TServerLikeTransaction t(*Manager, false, nullptr);
  std::vector<uint8_t> image(Length);
  Fields().InitRecord(image.data());
  TnxRefNr refNr = 0;
  Engine->InsertRecord(&t, refNr, image.data());
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = Item(&t, refNr, guard, length);
  const std::vector<uint8_t> golden = {8, 0xFF, 0, 0, 0, 0, 0, 0, 0, 8};
  EXPECT_EQ(std::vector<uint8_t>(item, item + length), golden);
  guard.Release();
  EXPECT_EQ(Read(&t, refNr), image);
}

// Bitmap 0xF8 has the low three bits cleared for the three set fields, while the unused bits stay
// 1. The compressed item has 1 + 1 + 4 + 4 + 2 = 12 bytes, long enough to need no padding.
TEST_F(VariableRecords, ItemsOfEachKindHaveTheirBytes) {
  Make("Smart");
  TServerLikeTransaction t(*Manager, false, nullptr);
  const TnxRefNr compressed = Insert(&t, {7, "abc", "x"});
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = Item(&t, compressed, guard, length);
  // Flags, bitmap, Id, "abc" with its length byte (4 of 41), "x" and 0.
  const std::vector<uint8_t> golden = {0, 0xF8, 7, 0, 0, 0, 3, 'a', 'b', 'c', 'x', 0};
  EXPECT_EQ(std::vector<uint8_t>(item, item + length), golden);
  guard.Release();
  // A note without its terminator cannot be compressed: stored raw.
  TRow unterminated{8, "n", std::string(size_t(Fields().Field(2).fdLength()), 'z')};
  const TnxRefNr raw = Insert(&t, unterminated);
  item = Item(&t, raw, guard, length);
  EXPECT_EQ(item[0], nxvrRaw);
  // A raw item is the flag byte followed by the whole record image.
  EXPECT_EQ(length, 1 + Length);
  guard.Release();
  EXPECT_EQ(Read(&t, raw), Image(unterminated));
}

// Uses a dictionary without added fields and without a compression descriptor, so it sets up the
// table itself instead of calling Make.
TEST_F(VariableRecords, ShortRecordsStoredRawArePadded) {
  Dictionary = nxtest::NewServerDictionary();
  auto& record = static_cast<TnxHeapRecordDescriptor&>(
      Dictionary->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record.SetRecordEngine("Variable");
  record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
  CreateTable("var", *Dictionary);
  TServerLikeTransaction t(*Manager, false, nullptr);
  Engine = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, Accesses, &t);
  Length = Fields().GetRecordLength();
  // Guards the premise: with Length below 9, flag byte and image make at most 9 bytes, so reaching
  // the expected 10 takes padding.
  ASSERT_LT(Length, 9u);
  std::vector<uint8_t> image(Length, 0x42);
  TnxRefNr refNr = 0;
  Engine->InsertRecord(&t, refNr, image.data());
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = Item(&t, refNr, guard, length);
  EXPECT_EQ(item[0], nxvrRaw | nxvrPadded);
  EXPECT_EQ(length, 10);
  guard.Release();
  // Equality shows that the padding is stripped again and does not leak into the record.
  EXPECT_EQ(Read(&t, refNr), image);
}

TEST_F(VariableRecords, AGrownRecordLeavesAForwarderAndComesHomeAgain) {
  Make("Smart");
  TServerLikeTransaction t(*Manager, false, nullptr);
  std::vector<TnxRefNr> refs;
  // Fill the first block.
  const std::string note(100, 's');
  // Inserts until a record lands in another block, then deletes that one. The first block is now
  // too full for any of its records to grow by several hundred bytes.
  for (int i = 0;; ++i) {
    const TnxRefNr refNr = Insert(&t, {i, "r" + std::to_string(i), note});
    if (!refs.empty() && refNr >> 32 != refs.front() >> 32) {
      Engine->DeleteRecord(&t, refNr);
      break;
    }
    refs.push_back(refNr);
  }
  const int count = int(refs.size());
  const TRow big{3, "big", std::string(800, 'B')};
  Engine->UpdateRecord(&t, Image(big).data(), nullptr, refs[3]);
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = Item(&t, refs[3], guard, length);
  // The home item becomes a forwarder: its flag byte and the 8-byte reference of the moved item, 9
  // bytes in all. The record keeps its original reference.
  ASSERT_EQ(item[0], nxvrForwarder);
  EXPECT_EQ(length, 9);
  TnxRefNr target;
  std::memcpy(&target, item + 1, 8);
  guard.Release();
  // Reading by the old reference follows the forwarder and gives the full new record.
  EXPECT_EQ(Read(&t, refs[3]), Image(big));
  // Through the moved item's own reference: refused.
  EXPECT_EQ(CodeOf([&] { Engine->UpdateRecord(&t, Image(big).data(), nullptr, target); }),
            "15412");
  EXPECT_EQ(CodeOf([&] { Engine->DeleteRecord(&t, target); }), "15412");
  // Scans meet it once, at its forwarder.
  std::map<TnxRefNr, std::vector<uint8_t>> model;
  for (int i = 0; i < count; ++i)
    model[refs[size_t(i)]] = i == 3 ? Image(big) : Image({i, "r" + std::to_string(i), note});
  Walk(&t, model);
  // Small again: back home, the moved item freed.
  const TRow small{3, "r3", "home"};
  std::vector<uint8_t> old(Length);
  // The old image must come from the moved item, although the update is addressed to the
  // forwarder.
  Engine->UpdateRecord(&t, Image(small).data(), old.data(), refs[3]);
  EXPECT_EQ(old, Image(big));
  item = Item(&t, refs[3], guard, length);
  // Flag byte 0 means an ordinary compressed item, so the forwarder has been replaced in place.
  EXPECT_EQ(item[0], 0);
  guard.Release();
  // Its block held nothing else and is gone.
  EXPECT_NE(CodeOf([&] { Read(&t, target); }), "no error");
  // Deleting a forwarded record frees both items.
  Engine->UpdateRecord(&t, Image(big).data(), nullptr, refs[5]);
  item = Item(&t, refs[5], guard, length);
  std::memcpy(&target, item + 1, 8);
  guard.Release();
  Engine->DeleteRecord(&t, refs[5]);
  EXPECT_NE(CodeOf([&] { Read(&t, target); }), "no error");
  EXPECT_EQ(CodeOf([&] { Read(&t, refs[5]); }), std::to_string(nxeSegmentDeleted));
}

TEST_F(VariableRecords, ARecordNoEmptyBlockHoldsIsRefusedBeforeAnythingChanges) {
  // Raw records of U - 40 .. U - 25 bytes pass the block size rule but
  // not into an empty block.
  Make("Smart", 4010);
  // These two checks pin the record into the narrow window the test needs: too large for an empty
  // block once the flag byte is added, yet within the block size rule. Changing the note length or
  // block size can break the premise.
  ASSERT_GT(1 + Length, Variable().Heap().LargestItem());
  ASSERT_LE(Length + 25, Access->GetUsableBlockSize());
  TServerLikeTransaction t(*Manager, false, nullptr);
  const TnxRefNr kept = Insert(&t, {1, "a", "b"});
  // A note without terminator is stored raw.
  const TRow raw{2, "c", std::string(size_t(Fields().Field(2).fdLength()), 'r')};
  EXPECT_EQ(CodeOf([&] { Insert(&t, raw); }), "15495");
  EXPECT_EQ(CodeOf([&] { Engine->UpdateRecord(&t, Image(raw).data(), nullptr, kept); }), "15495");
  // The refusals must not spoil the transaction: it stays free of a commit error, and the record
  // whose update was refused still has its old content.
  EXPECT_EQ(t.GetCommitError(), 0);
  EXPECT_EQ(Read(&t, kept), Image({1, "a", "b"}));
}

TEST_F(VariableRecords, ScansFiltersAndRecordNumbers) {
  Make("Smart");
  TServerLikeTransaction t(*Manager, false, nullptr);
  std::vector<TnxRefNr> refs;
  // Note lengths vary from 0 to 666 so that the records spread over several blocks: record 18 gets
  // 666 characters, record 19 gets 703 % 700 = 3.
  for (int i = 0; i < 30; ++i)
    refs.push_back(Insert(&t, {i, "n", std::string(size_t(i * 37 % 700), 'q')}));
  std::vector<TnxRefNr> order;
  TnxRefNr refNr = 0;
  // A null buffer asks for references only. The scan order need not be the insertion order, so the
  // positions below are taken from order and not from refs.
  for (Engine->GetNextRecord(&t, refNr, nullptr, 0); refNr != 0;
       Engine->GetNextRecord(&t, refNr, nullptr, refNr))
    order.push_back(refNr);
  ASSERT_EQ(std::set<TnxRefNr>(order.begin(), order.end()),
            std::set<TnxRefNr>(refs.begin(), refs.end()));
  // First and last record must lie in different blocks, otherwise the scans would never cross a
  // block boundary.
  ASSERT_GT(std::set<uint64_t>({order.front() >> 32, order.back() >> 32}).size(), 1u);
  Engine->GetPriorRecord(&t, refNr, nullptr, 0);
  EXPECT_EQ(refNr, order.back());
  Engine->GetNextRecord(&t, refNr, nullptr, order.back());
  EXPECT_EQ(refNr, 0u);
  uint32_t number = 0;
  // Record numbers start at 1. Index 10 is number 11 from the front and, with the flag set, 30 -
  // 10 = 20 from the back.
  EXPECT_EQ(Engine->GetRecordNumber(&t, nullptr, false, number, order[10]), 0);
  EXPECT_EQ(number, 11u);
  EXPECT_EQ(Engine->GetRecordNumber(&t, nullptr, true, number, order[10]), 0);
  EXPECT_EQ(number, 20u);
  EXPECT_EQ(Engine->GetRefNrByRecordNumber(&t, 11, false, nullptr, refNr), 0);
  EXPECT_EQ(refNr, order[10]);
  // With 30 records number 31 is past the end, which comes back as a result code and not as an
  // exception.
  EXPECT_EQ(Engine->GetRefNrByRecordNumber(&t, 31, false, nullptr, refNr), DBIERR_EOF);
  struct TFind {
    // A non-zero result ends the search. The second member of the pair counts the calls, which
    // shows how many records the engine visited. Id is read from the start of the record.
    static uint8_t Stop(void* user, void*, const uint8_t* record, TnxRefNr) {
      auto* self = static_cast<std::pair<int32_t, uint32_t>*>(user);
      int32_t id;
      std::memcpy(&id, record, 4);
      ++self->second;
      return id == self->first ? 1 : 0;
    }
  };
  const uint32_t at17 = uint32_t(std::find(order.begin(), order.end(), refs[17]) - order.begin());
  std::pair<int32_t, uint32_t> wanted{17, 0};
  TnxRecordVariable variable;
  Engine->FindFirstMatching(&t, refNr, nullptr, nullptr, &TFind::Stop, &wanted, variable);
  EXPECT_EQ(refNr, refs[17]);
  // Finding a record at index p takes p + 1 calls forwards and 30 - p backwards; at index 17 that
  // would be 18 and 13.
  EXPECT_EQ(wanted.second, at17 + 1);
  EXPECT_EQ(variable.Record, nullptr);
  wanted = {17, 0};
  Engine->FindLastMatching(&t, refNr, nullptr, nullptr, &TFind::Stop, &wanted, variable);
  EXPECT_EQ(refNr, refs[17]);
  EXPECT_EQ(wanted.second, 30 - at17);
  const uint8_t* pointer = nullptr;
  wanted = {4, 0};
  // The callback's own result is handed back: record 4 matches the wanted id, so it is 1.
  EXPECT_EQ(Engine->ProcessRecord(&t, &pointer, nullptr, nullptr, &TFind::Stop, &wanted, refs[4]), 1);
  EXPECT_EQ(CodeOf([&] { Engine->ForEachRecord(&t, nullptr, nullptr); }), "12289");
  // Clearing the low half keeps the block number but names no item in that block.
  EXPECT_EQ(CodeOf([&] { Read(&t, refs[0] & ~0xFFFFFFFFull); }), "15412");
}

TEST_F(VariableRecords, RawBlockScansReportMovedItemsAndSkipForwarders) {
  Make("Smart");
  TServerLikeTransaction t(*Manager, false, nullptr);
  std::vector<TnxRefNr> refs;
  for (int i = 0; i < 40; ++i) refs.push_back(Insert(&t, {i, "s", "tiny"}));
  Engine->UpdateRecord(&t, Image({5, "s", std::string(850, 'M')}).data(), nullptr, refs[5]);
  t.Commit();
  Engine->EndTransaction(&t);
  Reopen();
  // Engine and table are let go before the blocks are taken from the file with DiskBlock, and the
  // table is opened anew to have an engine for the raw scan.
  Engine.reset();
  Close();
  Reopen();
  struct TCollect {
    static uint8_t Add(void* user, void*, const uint8_t* record, TnxRefNr refNr) {
      int32_t id;
      std::memcpy(&id, record, 4);
      // A raw scan is expected to pass reference 0. Any other value is recorded as -1, which
      // cannot match the expected ids.
      static_cast<std::vector<int32_t>*>(user)->push_back(refNr == 0 ? id : -1);
      return 0;
    }
  };
  std::vector<int32_t> ids;
  std::set<uint32_t> blocks;
  // Block 0 is left out, and a short block marks the end of the file. The blocks are passed
  // whatever their kind, so those without records must contribute nothing.
  for (int i = 1; i < 40; ++i) {
    const std::string image = DiskBlock("var.nx1", uint32_t(i));
    if (image.size() < 4096) break;
    TnxRecordVariable variable;
    Engine->ScanRawBlock(reinterpret_cast<const uint8_t*>(image.data()), image.size(), uint32_t(i),
                         nullptr, &TCollect::Add, &ids, variable);
  }
  // Blocks do not come in id order, so the ids are sorted. A record reported twice or missed still
  // shows against the list 0 to 39.
  std::sort(ids.begin(), ids.end());
  std::vector<int32_t> expected(40);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ids, expected);
  const std::string first = DiskBlock("var.nx1", uint32_t(refs[0] >> 32));
  TnxRecordVariable variable;
  ids.clear();
  // The block number passed is one too high for this image. The scan must return 0 without calling
  // back.
  EXPECT_EQ(Engine->ScanRawBlock(reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                                 uint32_t(refs[0] >> 32) + 1, nullptr, &TCollect::Add, &ids,
                                 variable),
            0);
  EXPECT_TRUE(ids.empty());
}

// Damage written into the blocks: each read or scan gives its code, never
// hangs, never reads outside the block.
TEST_F(VariableRecords, DamagedItemsAndChainsGiveTheirCodes) {
  // A case alters blocks inside a transaction that is then committed; a later transaction meets
  // the damage, and Code is what it must raise.
  struct TCase {
    const char* Name;
    // (engine test, transaction, records) -> patches blocks
    std::function<void(VariableRecords&, TnxBaseTransaction*, const std::vector<TnxRefNr>&)> Damage;
    bool Scan;  // checked by a scan, else by reading record 0
    std::string Code;
  } cases[] = {
      {"forwarder to itself",
       [](VariableRecords& f, TnxBaseTransaction* t, const std::vector<TnxRefNr>& r) {
         TnxBlockGuard g;
         uint16_t l;
         uint8_t* item = f.Item(t, r[0], g, l);
         // The items here have 1 + 1 + 4 + 2 + 5 = 13 bytes, so the 9-byte forwarder fits over
         // them.
         item[0] = nxvrForwarder;
         std::memcpy(item + 1, &r[0], 8);
       },
       false, "8962"},
      {"two-hop forwarder",
       [](VariableRecords& f, TnxBaseTransaction* t, const std::vector<TnxRefNr>& r) {
         TnxBlockGuard g;
         uint16_t l;
         // Builds the path 0 to 1 to 2. Record 2 is marked as moved, as a proper target would be,
         // so the extra hop is the one thing wrong.
         for (int i = 0; i < 2; ++i) {
           uint8_t* item = f.Item(t, r[size_t(i)], g, l);
           item[0] = nxvrForwarder;
           std::memcpy(item + 1, &r[size_t(i) + 1], 8);
         }
         f.Item(t, r[2], g, l)[0] = nxvrMoved;
       },
       false, "8962"},
      {"looped data chain",
       [](VariableRecords& f, TnxBaseTransaction* t, const std::vector<TnxRefNr>& r) {
         TnxBlockGuard g;
         uint8_t* block = f.Variable().Heap().GetDataBlock(t, uint32_t(r[0] >> 32), g, true);
         // The block's next link now names the block itself.
         nxPutU32(block + 16, uint32_t(r[0] >> 32));
       },
       true, "8962"},
      {"directory entry past the block",
       [](VariableRecords& f, TnxBaseTransaction* t, const std::vector<TnxRefNr>& r) {
         TnxBlockGuard g;
         uint8_t* block = f.Variable().Heap().GetDataBlock(t, uint32_t(r[0] >> 32), g, true);
         const uint32_t u = f.Access->GetUsableBlockSize();
         // The directory lies at the end of the usable block. 0xFFF0 is 65520, far beyond the
         // block, so following this entry would read outside it.
         nxPutU16(block + u - 8, 0xFFF0);
       },
       false, "8962"},
      {"smart payload without terminator",
       [](VariableRecords& f, TnxBaseTransaction* t, const std::vector<TnxRefNr>& r) {
         TnxBlockGuard g;
         uint16_t l;
         uint8_t* item = f.Item(t, r[0], g, l);
         item[l - 1] = 'x';  // the note's terminator
       },
       false, "8962"},
      {"pad count past the payload",
       [](VariableRecords& f, TnxBaseTransaction* t, const std::vector<TnxRefNr>& r) {
         TnxBlockGuard g;
         uint16_t l;
         uint8_t* item = f.Item(t, r[2], g, l);
         item[0] = nxvrPadded;
         // The last byte is now taken as the pad count, and 200 exceeds the 13 bytes of the item.
         // Records 0 and 1 are deleted so that the scan reaches this item first.
         item[l - 1] = 200;
         f.Engine->DeleteRecord(t, r[0]);
         f.Engine->DeleteRecord(t, r[1]);
       },
       true, "8962"},
  };
  for (const auto& c : cases) {
    // Gives each case a fresh table. The first pass undoes the SetUp that gtest ran, and gtest's
    // own TearDown clears up after the last.
    TearDown();
    SetUp();
    Make("Smart");
    std::vector<TnxRefNr> refs;
    {
      TServerLikeTransaction t(*Manager, false, nullptr);
      for (int i = 0; i < 3; ++i) refs.push_back(Insert(&t, {i, "d", "note"}));
      c.Damage(*this, &t, refs);
      t.Commit();
      Engine->EndTransaction(&t);
    }
    TServerLikeTransaction t(*Manager, false, nullptr);
    const std::string code = CodeOf([&] {
      if (c.Scan) {
        TnxRefNr refNr = 0;
        std::vector<uint8_t> image(Length);
        // Ten steps are more than the three records need, so a scan has to leave the block and use
        // its next link, yet the loop is bounded even if no error comes.
        for (int i = 0; i < 10; ++i) Engine->GetNextRecord(&t, refNr, image.data(), refNr);
      } else {
        Read(&t, refs[0]);
      }
    });
    EXPECT_EQ(code, c.Code) << c.Name;
  }
}

// Inserts, growing and shrinking updates and deletes against a model, in
// nested levels of which some are rolled back, with commits between; then
// a reopen and a walk.
TEST_F(VariableRecords, ModelWithNestedRollbacksReopenAndWalk) {
  const uint64_t seed = SeedFromEnvironment();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int rounds = std::getenv("NX_LONG") ? 60 : 8;
  Make("Smart");
  std::map<TnxRefNr, std::vector<uint8_t>> model;
  int32_t nextId = 0;
  const auto row = [&](int32_t id) {
    // One note in four has 300 to 899 characters, the others 0 to 39, so updates often grow a
    // record past its space or shrink it again. At 899 a note still keeps its terminator.
    const size_t note = rng() % 4 == 0 ? 300 + rng() % 600 : rng() % 40;
    TRow r{id, "n" + std::to_string(id), std::string(note, char('a' + rng() % 26))};
    r.NoteNull = rng() % 10 == 0;
    if (r.NoteNull) r.Note.clear();
    return r;
  };
  for (int round = 0; round < rounds; ++round) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    // Level 0 works in the outer transaction. Levels 1 to 3 open one nested level each and close
    // it before the next starts, so they follow one another and do not stack.
    for (int level = 0; level < 4; ++level) {
      const bool nested = level > 0;
      const auto saved = model;
      if (nested) t.StartLevel();
      for (int step = 0; step < 40; ++step) {
        // Values 0 to 3 insert, 4 and 5 delete, 6 to 9 update. An empty model forces an insert,
        // which also keeps the modulo below from dividing by zero.
        const int op = int(rng() % 10);
        if (op < 4 || model.empty()) {
          const TRow r = row(nextId++);
          const TnxRefNr refNr = Insert(&t, r);
          ASSERT_NE(refNr, 0u);
          // The emplace fails if the engine hands out a reference that a live record still holds.
          ASSERT_TRUE(model.emplace(refNr, Image(r)).second);
        } else {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          if (op < 6) {
            Engine->DeleteRecord(&t, it->first);
            model.erase(it);
          } else {
            const TRow r = row(int32_t(rng() % 1000));
            std::vector<uint8_t> old(Length);
            Engine->UpdateRecord(&t, Image(r).data(), old.data(), it->first);
            ASSERT_EQ(old, it->second);
            it->second = Image(r);
          }
        }
      }
      if (nested && rng() % 2 == 0) {
        // The model returns to the copy taken before the level, so records inserted, changed or
        // deleted in it must be back in their former state in the table too.
        t.Rollback();
        model = saved;
      } else if (nested) {
        t.Commit();
      }
      // Reads the whole model after each level, so a wrong record is noticed close to the
      // operations that caused it.
      for (const auto& [refNr, image] : model) ASSERT_EQ(Read(&t, refNr), image);
    }
    t.Commit();
    Engine->EndTransaction(&t);
    if (HasFatalFailure()) return;
  }
  Reopen();
  TServerLikeTransaction t(*Manager, false, nullptr);
  Walk(&t, model);
}

// A segment and a data block freed and reused inside a level are intact
// after the level's rollback; a snapshot started before a commit reads the
// old record.
TEST_F(VariableRecords, RolledBackReuseAndSnapshotsKeepTheOldRecord) {
  Make("Smart");
  std::vector<TnxRefNr> refs;
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    refs.push_back(Insert(&t, {1, "alone", std::string(850, 'A')}));
    refs.push_back(Insert(&t, {2, "other", "x"}));
    t.Commit();
    Engine->EndTransaction(&t);
  }
  const auto first = Image({1, "alone", std::string(850, 'A')});
  // The second argument makes this a snapshot. It stays open while the writer below commits.
  TServerLikeTransaction snapshot(*Manager, true, nullptr);
  EXPECT_EQ(Read(&snapshot, refs[0]), first);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    t.StartLevel();
    Engine->DeleteRecord(&t, refs[0]);
    Engine->DeleteRecord(&t, refs[1]);
    // These records want the space the two deletions have just freed, so the rollback must restore
    // content that was overwritten and not merely unlinked.
    for (int i = 0; i < 5; ++i) Insert(&t, {10 + i, "reuse", std::string(800, 'R')});
    t.Rollback();
    // Still in the outer transaction, after the rollback of the level alone.
    EXPECT_EQ(Read(&t, refs[0]), first);
    Engine->UpdateRecord(&t, Image({1, "changed", "c"}).data(), nullptr, refs[0]);
    Insert(&t, {3, "new", "n"});
    t.Commit();
    Engine->EndTransaction(&t);
  }
  // The commit changed this record, but the snapshot must still see it as it was when the snapshot
  // began.
  EXPECT_EQ(Read(&snapshot, refs[0]), first);
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(Read(&t, refs[0]), Image({1, "changed", "c"}));
}

// Snapshot readers scan on other threads while one writer inserts, grows
// and deletes; every record read is whole (its note repeats the letter its
// name gives).
TEST_F(VariableRecords, SnapshotReadersScanBesideAWriter) {
  const uint64_t seed = SeedFromEnvironment();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  Make("Smart");
  std::atomic<bool> done{false};
  std::atomic<int> scans{0}, failures{0};
  const uint32_t noteOffset = Fields().Field(2).fdOffset();
  const uint32_t nameOffset = Fields().Field(1).fdOffset();
  auto reader = [&] {
    std::vector<uint8_t> image(Length);
    // SetUp made this call on the main thread; the readers make it again on their own.
    nxStartOperationTimeout(0, true);
    // Both readers add to scans, so four is their joint minimum. It keeps them running if the
    // writer finishes before they have scanned enough.
    while (!done || scans < 4) {
      try {
        TServerLikeTransaction s(*Manager, true, nullptr);
        TnxRefNr refNr = 0;
        for (Engine->GetNextRecord(&s, refNr, image.data(), 0); refNr != 0;
             Engine->GetNextRecord(&s, refNr, image.data(), refNr)) {
          // Skips the length byte to the single letter of the name. A note holding any other
          // letter would be a mix of two versions of the record.
          const char letter = char(image[nameOffset + 1]);
          const char* note = reinterpret_cast<const char*>(image.data() + noteOffset);
          // Notes here have at most 700 characters, so a whole record has a terminator within the
          // field.
          for (size_t i = 0; note[i] != 0; ++i)
            if (note[i] != letter) ++failures;
        }
        ++scans;
      } catch (const EnxBaseException&) {
        ++failures;
      }
    }
  };
  std::thread a(reader), b(reader);
  std::mt19937_64 rng(seed);
  std::vector<TnxRefNr> live;
  const int steps = std::getenv("NX_LONG") ? 3000 : 300;
  for (int i = 0; i < steps; ++i) {
    // One transaction per step, so the readers' snapshots keep starting between commits.
    TServerLikeTransaction t(*Manager, false, nullptr);
    const char letter = char('a' + rng() % 26);
    const TRow r{i, std::string(1, letter), std::string(rng() % 4 == 0 ? 700 : rng() % 30, letter)};
    // Once records exist, inserts, updates and deletes come about equally often: one third, then
    // half of the remaining two thirds for each of the others.
    if (live.empty() || rng() % 3 == 0) {
      live.push_back(Insert(&t, r));
    } else if (rng() % 2 == 0) {
      Engine->UpdateRecord(&t, Image(r).data(), nullptr, live[rng() % live.size()]);
    } else {
      const size_t k = rng() % live.size();
      Engine->DeleteRecord(&t, live[k]);
      live.erase(live.begin() + long(k));
    }
    t.Commit();
    Engine->EndTransaction(&t);
  }
  // The readers use locals of this test by reference, so they must be told to stop and be joined
  // before the counters are checked and the test returns.
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(scans, 4);
}

// Works on dictionaries alone, without a table. The descriptor is completed step by step: a plain
// record descriptor and a heap record descriptor without a heap both give 10004, and the added
// heap descriptor makes it acceptable.
TEST_F(VariableRecords, DescriptorsThatCannotHoldVariableRecordsAreRefused) {
  auto d = nxtest::NewServerDictionary();
  d->RecordDescriptor()->SetRecordEngine("Variable");
  EXPECT_EQ(CodeOf([&] { TnxVariableRecordEngine::AdjustDescriptor(*d); }), "10004");
  auto& record = static_cast<TnxHeapRecordDescriptor&>(
      d->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  EXPECT_EQ(CodeOf([&] { TnxVariableRecordEngine::AdjustDescriptor(*d); }), "10004");
  record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
  EXPECT_EQ(CodeOf([&] { TnxVariableRecordEngine::AdjustDescriptor(*d); }), "no error");
  // A field of 65500 bytes makes the record too large, with the same code that an oversized insert
  // gives.
  d->FieldsDescriptor().AddField("Big", "", nxtByteArray, 65500, 0, false);
  EXPECT_EQ(CodeOf([&] { TnxVariableRecordEngine::AdjustDescriptor(*d); }), "15495");
}

}  // namespace
