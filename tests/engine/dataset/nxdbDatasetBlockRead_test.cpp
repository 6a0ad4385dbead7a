/*
 * Compares block reads of a table dataset, where one engine call hands over many records, with a
 * plain scan of the same table. The fixture creates the table "Rows", Fill inserts records through
 * a dataset of its own, and the tests then open a TBlockTable on it and turn block reading on with
 * SetBlockReadSize. TBlockTable stands between dataset and engine: it lets each fill through and
 * notes its record count, or supplies bytes of the test instead. For time-outs a manual clock
 * replaces the engine's, and the filter handler moves it on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "engine/dataset/BatchTableDataset.h"
#include "nxllBdeStrings.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initialiser runs before main, so the environment is registered by the time the first test
// starts.
const auto* const kDatasetBlockReadEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

constexpr int32_t kRows = 10000;

// A table dataset whose blocks can be replaced by bytes of the test, and
// which tells the count of every block the engine filled.
class TBlockTable : public TTestTable {
public:
  using TTestTable::TTestTable;
  // While set, each fill yields exactly these bytes, however far the reader has got, and the
  // engine is not asked.
  std::optional<std::vector<uint8_t>> Fixture;
  // One entry per successful fill from the engine, in order; fills from Fixture are not noted.
  std::vector<int32_t> BlockCounts;

protected:
  TnxResult ReadBlock(TnxMemoryStream& stream) override {
    if (Fixture) {
      // The stream may still hold an earlier block, so it is emptied before the fixture is
      // written.
      stream.SetSize(0);
      stream.WriteBuffer(Fixture->data(), static_cast<int64_t>(Fixture->size()));
      return 0;
    }
    const TnxResult code = TTestTable::ReadBlock(stream);
    // The record count is the second 32-bit word of a block, so 8 bytes must be there before it is
    // copied out.
    if (code == 0 && stream.Size() >= 8) {
      int32_t count = 0;
      std::memcpy(&count, stream.Memory() + 4, sizeof count);
      BlockCounts.push_back(count);
    }
    return code;
  }
};

struct BlockReadTest : ::testing::Test {
  BlockReadTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = BatchDictionary();
    // EXPECT and not ASSERT: the fatal macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Rows", "", *dictionary, 0, false),
              0);
  }

  void Fill(int32_t count) {
    TBlockTable table(M.Database.get(), "Rows");
    table.Open();
    InsertRows(*table.EngineCursor(), 1, count);
  }

  // One record as both ways of reading show it. The comparison takes in all four members, so a row
  // read without a bookmark must get one before it is compared.
  struct TRow {
    int32_t Id;
    std::string Name;
    int32_t Qty;
    TBookmark Bookmark;
    bool operator==(const TRow&) const = default;
  };

  // The bookmark is fetched on request only, because a block read without gboBookmarks raises on
  // GetBookmark.
  TRow Current(TBlockTable& table, bool bookmarks) {
    return {table.FieldByName("Id").AsInteger(), table.FieldByName("Name").AsString(),
            table.FieldByName("Qty").AsInteger(), bookmarks ? table.GetBookmark() : TBookmark{}};
  }

  // Tables are locals of the test bodies, so they are gone before this member is destroyed.
  TDataModule M;
};

// Block reads in both orders, with and without bookmarks and BLOBs, in
// small and large blocks, show what a scan record by record shows.
TEST_F(BlockReadTest, BlocksShowWhatAScanRecordByRecordShows) {
  Fill(kRows);
  struct TCase {
    TnxRecordGetBatchExOptions Options;
    bool Flip;
    int32_t Size;
  };
  // Each order gets three of the cases. The sizes run from 1 byte, which must still give a record,
  // through 2000 bytes with many small blocks, to 512 KB.
  const TCase cases[] = {
      {gboBlobs | gboBookmarks, false, 512 * 1024}, {gboBlobs | gboBookmarks, true, 2000},
      {gboBookmarks, false, 2000},                  {gboBookmarks, true, 512 * 1024},
      {gboBlobs, false, 1},                         {0, true, 100000},
  };
  TBlockTable table(M.Database.get(), "Rows");
  for (const bool flip : {false, true}) {
    table.SetFlipOrder(flip);
    table.Open();
    // The reference is read anew for each order, since the sequence of the rows is compared as
    // well as their values.
    std::vector<TRow> expected;
    for (table.First(); !table.Eof(); table.Next()) expected.push_back(Current(table, true));
    ASSERT_EQ(expected.size(), size_t{kRows});
    EXPECT_EQ(expected.front().Id, flip ? kRows : 1);
    table.First();
    Variant firstKey;
    table.GetKeyAsVariant(firstKey);
    ASSERT_FALSE(firstKey.IsNull());

    for (const TCase& c : cases) {
      if (c.Flip != flip) continue;
      SCOPED_TRACE("options " + std::to_string(c.Options) + " size " + std::to_string(c.Size));
      const bool bookmarks = c.Options & gboBookmarks;
      // Options are set and the counts cleared before the size, because SetBlockReadSize fetches
      // the first block at once.
      table.SetBlockReadOptions(c.Options);
      table.BlockCounts.clear();
      table.SetBlockReadSize(c.Size);
      EXPECT_EQ(table.State(), dsBlockRead);
      EXPECT_TRUE(table.IsUniDirectional());
      EXPECT_TRUE(table.Bof());
      std::vector<TRow> rows;
      size_t memos = 0;
      for (; !table.Eof(); table.Next()) {
        // This stop keeps a read that misses its end from looping on and from indexing past the
        // end of expected.
        if (rows.size() == expected.size()) {
          ADD_FAILURE() << "more records than the table has";
          break;
        }
        TRow row = Current(table, bookmarks);
        if (bookmarks) {
          EXPECT_EQ(row.Bookmark, expected[rows.size()].Bookmark);
        }
        // A block without bookmarks leaves this member empty; filling in the expected one lets the
        // comparison after the loop judge Id, Name and Qty. With bookmarks it was compared just
        // above.
        row.Bookmark = expected[rows.size()].Bookmark;
        std::span<const uint8_t> memo;
        // The field number counts from 1, kMemoIndex from 0.
        const bool hasMemo = table.GetBlockReadBlob(kMemoIndex + 1, memo);
        if (c.Options & gboBlobs) {
          EXPECT_EQ(std::string(memo.begin(), memo.end()), MemoOf(row.Id)) << row.Id;
          memos += hasMemo;
        } else {
          EXPECT_FALSE(hasMemo);
        }
        rows.push_back(std::move(row));
      }
      EXPECT_EQ(rows, expected);
      if (c.Options & gboBlobs) {
        // One record in three has a memo, beginning with the first: (10000 + 2) / 3 = 3334.
        EXPECT_EQ(memos, size_t{(kRows + 2) / 3});
      }
      EXPECT_TRUE(table.Eof());
      // Unlike browsing, where the last record stays current at Eof, a block read has no current
      // record once it has passed the end.
      EXPECT_TRUE(table.IsEmpty()) << "no record after the end";
      // Many records per engine call; a size of one byte still gets one.
      ASSERT_FALSE(table.BlockCounts.empty());
      if (c.Size == 1) {
        EXPECT_EQ(table.BlockCounts.front(), 1);
      } else {
        // Allows up to 200 bytes a record: 2000 bytes must give more than 10 records, 100000 more
        // than 500.
        EXPECT_GT(table.BlockCounts.front(), c.Size / 200);
      }
      // The key as a variant comes from the block's bookmark too.
      table.First();
      if (bookmarks) {
        Variant key;
        table.GetKeyAsVariant(key);
        EXPECT_TRUE(VarSameValue(key, firstKey));
      } else {
        // GetBookmark and GetKeyAsVariant both need the bookmark in the block, so both must be
        // refused with the same code.
        for (const bool asVariant : {false, true}) {
          try {
            Variant key;
            if (asVariant)
              table.GetKeyAsVariant(key);
            else
              table.GetBookmark();
            ADD_FAILURE() << "a bookmark without gboBookmarks";
          } catch (const EnxDatabaseError& e) {
            EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
          }
        }
      }
      // First starts the blocks again.
      table.Next();
      table.First();
      EXPECT_EQ(Current(table, false).Id, expected.front().Id);
      EXPECT_THROW(table.Prior(), EDatabaseError);
      table.SetBlockReadSize(0);
      EXPECT_EQ(table.State(), dsBrowse);
    }
    table.Close();
  }
}

TEST_F(BlockReadTest, SizeZeroResyncsAndTheSizeSurvivesAReopen) {
  Fill(50);
  TBlockTable table(M.Database.get(), "Rows");
  table.Open();
  // The first record is current after this call, so four steps lead to Id 5.
  table.SetBlockReadSize(300);
  for (int i = 0; i < 4; ++i) table.Next();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 5);
  // Back to records: the ring shows records of the table again and moves
  // both ways.
  table.SetBlockReadSize(0);
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_FALSE(table.IsUniDirectional());
  ASSERT_FALSE(table.IsEmpty());
  // Filling a block takes the engine's cursor beyond the record shown, so the record found after
  // the switch need not be 5; any of the 50 will do.
  const int32_t id = table.FieldByName("Id").AsInteger();
  EXPECT_GE(id, 1);
  EXPECT_LE(id, 50);
  // The round trip needs a record with a successor: from the last one Next would stay and Prior
  // would go one back.
  table.Next();
  table.Prior();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), id);
  table.First();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);

  table.SetBlockReadSize(300);
  table.Close();
  EXPECT_EQ(table.State(), dsInactive);
  table.Open();
  EXPECT_EQ(table.State(), dsBlockRead);
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);
  int32_t count = 0;
  for (; !table.Eof(); table.Next()) ++count;
  EXPECT_EQ(count, 50);

  // Switched off while closed: the next open reads record by record.
  table.Close();
  table.SetBlockReadSize(0);
  table.Open();
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(table.BlockReadSize(), 0);
  table.Last();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 50);
  table.SetBlockReadSize(300);

  // An empty table: no record and Eof at once.
  table.Close();
  // The table is emptied while this dataset is closed, so the reopen starts its block read with
  // nothing to fetch.
  ASSERT_EQ(M.Database->EngineDatabase()->TableEmpty("Rows", ""), 0);
  table.Open();
  EXPECT_EQ(table.State(), dsBlockRead);
  EXPECT_TRUE(table.Eof());
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_TRUE(table.FieldByName("Id").IsNull());
}

TEST_F(BlockReadTest, CalculatedFieldsOfBlockRecords) {
  Fill(30);
  TBlockTable table(M.Database.get(), "Rows");
  for (const char* name : {"Id", "Qty"}) {
    // Id becomes an integer field and Qty a 16-bit one; the first letter of the name decides.
    auto field = CreateFieldOfType(name[0] == 'I' ? ftInteger : ftSmallint, 0);
    field->SetFieldName(name);
    table.AddField(std::move(field));
  }
  auto twice = std::make_unique<TIntegerField>();
  twice->SetFieldName("Twice");
  twice->SetFieldKind(fkCalculated);
  table.AddField(std::move(twice));
  // Runs on a record taken from a block, so Qty must already be readable there when the handler is
  // called.
  table.OnCalcFields = [](TDataSet& ds) {
    ds.FieldByName("Twice").SetAsInteger(ds.FieldByName("Qty").AsInteger() * 2);
  };
  table.SetBlockReadSize(200);
  table.Open();
  int32_t count = 0;
  for (; !table.Eof(); table.Next()) {
    const int32_t id = table.FieldByName("Id").AsInteger();
    EXPECT_EQ(table.FieldByName("Twice").AsInteger(), QtyOf(id) * 2) << id;
    ++count;
  }
  EXPECT_EQ(count, 30);
}

// Damaged blocks: every length, count and offset is checked before the
// first record is shown; the dataset then reads record by record again.
TEST_F(BlockReadTest, DamagedBlocksAreRefused) {
  Fill(5);
  TBlockTable table(M.Database.get(), "Rows");
  table.Open();
  // A real block of the five records, with bookmarks and BLOBs.
  TnxMemoryStream real;
  // The batch starts where the cursor stands, so it is put before the first record; 1 MB is ample
  // room for five.
  ASSERT_EQ(table.EngineCursor()->SetToBegin(), 0);
  ASSERT_EQ(table.EngineCursor()->RecordGetBatch(1 << 20, gboBlobs | gboBookmarks, real, -1, true),
            0);
  const std::vector<uint8_t> good(real.Memory(), real.Memory() + real.Size());
  // The fixed part of an entry: the record image with the bookmark behind it. BLOB data, led by
  // its own length word, follows.
  const int32_t length = table.RecordLength() + table.BookmarkSize();
  // 8 bytes of block header and the 4-byte length of the first entry come before the first record
  // image; the memo's slot in it holds a 64-bit offset.
  const size_t memoSlot = 12 + table.FieldsDescriptor()->Field(kMemoIndex).fdOffset();
  const auto put32 = [](std::vector<uint8_t>& bytes, size_t at, int32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  const auto put64 = [](std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  int32_t firstLength = 0;
  std::memcpy(&firstLength, good.data() + 8, sizeof firstLength);
  ASSERT_GT(firstLength, length) << "the first record has a memo";

  struct TCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
  };
  // Each case spoils one value of an otherwise good block. A count of 6 asks for an entry more
  // than the five there. The offset b.size() - 2 leaves 2 of the 4 bytes of the BLOB length inside
  // the block. firstLength - length also counts that length word, so a BLOB of this size ends 4
  // bytes past its entry.
  const TCase cases[] = {
      {"shorter than its header", [](auto& b) { b.resize(6); }},
      {"negative count", [&](auto& b) { put32(b, 4, -1); }},
      {"more entries than bytes", [&](auto& b) { put32(b, 4, 6); }},
      {"count past the end", [&](auto& b) { put32(b, 4, 0x7FFFFFFF); }},
      {"entry shorter than record and bookmark", [&](auto& b) { put32(b, 8, length - 1); }},
      {"negative entry length", [&](auto& b) { put32(b, 8, -5); }},
      {"entry past the end", [&](auto& b) { put32(b, 8, 0x7FFFFFF0); }},
      // The block ends with the length word of the read that hit the end.
      {"cut inside an entry", [&](auto& b) { b.resize(b.size() - 4 - 3); }},
      {"BLOB offset before its entry", [&](auto& b) { put64(b, memoSlot, 0); }},
      {"BLOB offset past the end", [&](auto& b) { put64(b, memoSlot, b.size() - 2); }},
      {"BLOB offset beyond 63 bits", [&](auto& b) { put64(b, memoSlot, ~uint64_t{0}); }},
      {"BLOB length past its entry",
       [&](auto& b) { put32(b, 12 + size_t(length), firstLength - length); }},
      {"BLOB length negative", [&](auto& b) { put32(b, 12 + size_t(length), -1); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> bytes = good;
    c.Damage(bytes);
    table.Fixture = bytes;
    try {
      // The refusal must come from this call, before a record of the block can be seen.
      table.SetBlockReadSize(4096);
      ADD_FAILURE() << "accepted";
    } catch (const EnxDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
    }
    table.Fixture.reset();
    EXPECT_EQ(table.BlockReadSize(), 0);
    EXPECT_EQ(table.State(), dsBrowse);
    EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);
  }
  // The undamaged bytes are read.
  table.Fixture = good;
  table.SetBlockReadSize(4096);
  std::vector<int32_t> ids;
  // A further fill would serve the same five records again, so the loop is bounded by their number
  // too.
  for (int i = 0; i < 5 && !table.Eof(); ++i, table.Next())
    ids.push_back(table.FieldByName("Id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// The manual clock goes in after the base has opened the database, and the destructor body puts
// the earlier one back before Clock itself is destroyed.
struct BlockReadClockTest : BlockReadTest {
  BlockReadClockTest() { Previous = nxSetEngineClock(&Clock); }
  ~BlockReadClockTest() override { nxSetEngineClock(Previous); }
  TManualClock Clock{1000};
  IClock* Previous = nullptr;
};

// A filtered block that times out after three records hands those three
// out and the read goes on after them; a time-out before the first record
// is repeated unless the handler cancels.
TEST_F(BlockReadClockTest, ATimedOutBlockGoesOn) {
  Fill(20);
  TBlockTable table(M.Database.get(), "Rows");
  table.SetFilterTimeout(50);
  table.SetFiltered(true);
  std::vector<int32_t> slow;  // ids that take 60 ms once
  table.SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
    const int32_t id = ds.FieldByName("Id").AsInteger();
    accept = id % 5 != 4;
    // An id is struck off before the clock moves, so the repeated look at the same record is quick
    // and the read gets on.
    if (const auto it = std::find(slow.begin(), slow.end(), id); it != slow.end()) {
      slow.erase(it);
      Clock.Advance(60);
    }
  });
  table.Open();
  // Set after the open, whose own reading would otherwise use up the slow id. The block then takes
  // 1, 2 and 3, and the 60 ms spent at 4 exceed the limit of 50.
  slow = {4};
  table.SetBlockReadSize(1 << 20);
  std::vector<int32_t> ids;
  for (; !table.Eof(); table.Next()) ids.push_back(table.FieldByName("Id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18, 20}));
  ASSERT_GE(table.BlockCounts.size(), 2u);
  EXPECT_EQ(table.BlockCounts.front(), 3);

  // Before the first record: asked, and the search goes on.
  table.SetBlockReadSize(0);
  table.SetFilterText("Id > 3");
  int asked = 0;
  table.OnServerFilterTimeout = [&](TnxDataset&, bool&) { ++asked; };
  // At 4 the block is still empty, so the handler is asked. At 9 it already holds 5 to 8, which
  // are handed out without asking.
  slow = {4, 9};
  ids.clear();
  table.SetBlockReadSize(1 << 20);
  for (; !table.Eof(); table.Next()) ids.push_back(table.FieldByName("Id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18, 20}));
  EXPECT_EQ(asked, 1) << "the time-out at 4 came before the first record";

  // A handler that cancels gets the time-out.
  table.OnServerFilterTimeout = [](TnxDataset&, bool& cancel) { cancel = true; };
  slow = {4};
  try {
    table.First();
    ADD_FAILURE() << "no time-out";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), nxeFilterTimeOut);
  }
}

}  // namespace
}  // namespace nx::test
