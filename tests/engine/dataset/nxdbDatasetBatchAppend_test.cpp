/*
 * Checks appending records in batches: between BeginBatchAppend and EndBatchAppend, posted records
 * and their memos collect in a memory stream and reach the table together when the batch is
 * flushed. Each fixture test starts with an empty table "Rows", writes through one cursor and
 * reads the result through another, so that only what has really arrived counts. The tests cover
 * when a flush happens, the exact bytes of the stream, a failed flush and its retry, and which
 * posts stay out of the batch. The last test needs no table and checks the length arithmetic of a
 * single batch entry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/dataset/BatchTableDataset.h"
#include "nxllBdeStrings.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kDatasetBatchAppendEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

// The test framework builds a new fixture for every test, so the database module and the table
// start afresh and no test sees another's rows.
struct BatchAppendTest : ::testing::Test {
  BatchAppendTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = BatchDictionary();
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Rows", "", *dictionary, 0, false),
              0);
  }

  // Appends one record; its memo goes through the batch BLOB stream.
  static void AppendRow(TTestTable& table, int32_t id, const std::string& memo) {
    table.Append();
    table.FieldByName("Id").SetAsInteger(id);
    table.FieldByName("Name").SetAsString(NameOf(id));
    table.FieldByName("Qty").SetAsInteger(QtyOf(id));
    // Must come between Append and Post, as the stream belongs to the record being added. For an
    // empty memo it is not asked for at all, which leaves the field null. The call counts fields
    // from 1, while kMemoIndex counts from 0.
    if (!memo.empty()) table.BatchBlobStream(kMemoIndex + 1).WriteBuffer(memo.data(), memo.size());
    table.Post();
  }

  // What another cursor sees: id → memo, read in blocks with BLOBs.
  std::map<int32_t, std::string> Contents() {
    TTestTable reader(M.Database.get(), "Rows");
    // Set before opening, so that the cursor reads in blocks from its first record on.
    reader.SetBlockReadSize(1 << 20);
    reader.Open();
    std::map<int32_t, std::string> rows;
    for (; !reader.Eof(); reader.Next()) {
      std::span<const uint8_t> memo;
      reader.GetBlockReadBlob(kMemoIndex + 1, memo);
      // emplace keeps the first entry when an id comes twice, which would hide a record inserted
      // two times; the returned flag brings it to light. The memo is copied before the cursor
      // moves on, and a null memo is entered as an empty string.
      const bool fresh =
          rows.emplace(reader.FieldByName("Id").AsInteger(), std::string(memo.begin(), memo.end()))
              .second;
      EXPECT_TRUE(fresh) << "twice: " << reader.FieldByName("Id").AsInteger();
      EXPECT_EQ(reader.FieldByName("Name").AsString(),
                NameOf(reader.FieldByName("Id").AsInteger()));
    }
    return rows;
  }

  // Both ends are included: Expected(1, 10) gives ten rows.
  static std::map<int32_t, std::string> Expected(int32_t from, int32_t to) {
    std::map<int32_t, std::string> rows;
    for (int32_t id = from; id <= to; ++id) rows[id] = MemoOf(id);
    return rows;
  }

  TDataModule M;
};

TEST_F(BatchAppendTest, NothingReachesTheTableBeforeTheFlush) {
  constexpr int32_t kRows = 10000;
  TTestTable table(M.Database.get(), "Rows");
  table.Open();
  TTestTable other(M.Database.get(), "Rows");
  other.Open();
  int posts = 0;
  table.AfterPost = [&](TDataSet& ds) {
    ++posts;
    EXPECT_EQ(ds.State(), dsBrowse);
  };
  // The threshold is 1 GB, far more than these rows take up, so no flush can happen before the
  // end.
  table.BeginBatchAppend(int64_t{1} << 30);
  table.BeginBatchAppend();  // nested: the outer threshold stays
  for (int32_t id = 1; id <= kRows; ++id) AppendRow(table, id, MemoOf(id));
  EXPECT_EQ(posts, kRows);
  // All records have been posted and AfterPost has run for each, yet the second cursor must still
  // count none.
  EXPECT_EQ(other.RecordCount(), 0);
  table.EndBatchAppend();
  EXPECT_EQ(other.RecordCount(), 0) << "only the outermost end flushes";
  table.EndBatchAppend();
  EXPECT_FALSE(table.InBatchAppend());
  EXPECT_EQ(table.BatchStream(), nullptr);
  EXPECT_EQ(other.RecordCount(), kRows);
  EXPECT_EQ(Contents(), Expected(1, kRows));

  // A small threshold flushes on the way; the end flushes the rest.
  table.BeginBatchAppend(4096);
  for (int32_t id = kRows + 1; id <= kRows + 200; ++id) AppendRow(table, id, MemoOf(id));
  const int32_t before = other.RecordCount();
  // The count must lie strictly between the two: above, because the threshold has already caused a
  // flush; below, because the last records are still waiting for the end.
  EXPECT_GT(before, kRows);
  EXPECT_LT(before, kRows + 200);
  table.EndBatchAppend();
  EXPECT_EQ(Contents(), Expected(1, kRows + 200));
}

// The append stream of two records, byte for byte: the memo's bytes after
// the first image, whose memo field holds their offset; the second
// record's memo, set to a BLOB number but without batch data, goes null.
TEST_F(BatchAppendTest, TheBatchStreamByteForByte) {
  TTestTable table(M.Database.get(), "Rows");
  table.Open();
  TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
  const int32_t length = table.RecordLength();
  // The handler runs inside Post, when the fields are already set, and writes straight into the
  // record buffer. It touches record 2 only, so record 1 keeps the memo it got through the stream.
  table.BeforePost = [&](TDataSet& ds) {
    if (ds.FieldByName("Id").AsInteger() != 2) return;
    const uint64_t blobNr = 77;
    fields.WriteFieldData(kMemoIndex, ds.ActiveBuffer(), &blobNr);
  };
  table.BeginBatchAppend();
  AppendRow(table, 1, "hello");
  AppendRow(table, 2, "");

  std::vector<uint8_t> expected;
  const auto add32 = [&](int32_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    expected.insert(expected.end(), bytes, bytes + 4);
  };
  // Builds the expected image with the table's own field descriptors. Without an offset the memo
  // stays as InitRecord left it.
  const auto addImage = [&](int32_t id, std::optional<uint64_t> memoAt) {
    std::vector<uint8_t> image(static_cast<size_t>(length));
    fields.InitRecord(image.data());
    fields.SetFieldValue(image.data(), 0, Variant(id));
    fields.SetFieldValue(image.data(), 1, Variant(NameOf(id)));
    fields.SetFieldValue(image.data(), 2, Variant(QtyOf(id)));
    if (memoAt) fields.WriteFieldData(kMemoIndex, image.data(), &*memoAt);
    expected.insert(expected.end(), image.begin(), image.end());
  };
  add32(0);
  add32(2);
  // An entry's length counts its image, the 4 bytes of the memo's length and the 5 bytes of
  // "hello", but not the 4 bytes of this number itself.
  add32(length + 4 + 5);
  // The offset counts from the start of the stream: 8 bytes for the two leading numbers, 4 for the
  // entry's length, then the image. It points at the memo's length, not at its first character.
  addImage(1, uint64_t(8 + 4 + length));
  add32(5);
  for (char c : std::string("hello")) expected.push_back(static_cast<uint8_t>(c));
  add32(length);
  addImage(2, std::nullopt);

  TnxMemoryStream* stream = table.BatchStream();
  ASSERT_NE(stream, nullptr);
  // Copied while the batch is still open, because a successful flush takes the stream away.
  const std::vector<uint8_t> actual(stream->Memory(), stream->Memory() + stream->Size());
  EXPECT_EQ(actual, expected);
  table.EndBatchAppend();
  EXPECT_EQ(Contents(), (std::map<int32_t, std::string>{{1, "hello"}, {2, ""}}));
}

// A flush that fails on the unique index raises, inserts nothing and keeps
// the batch as it was posted; once the conflict is gone one retry inserts
// every record once, memos included.
TEST_F(BatchAppendTest, AFailedFlushKeepsTheBatchForARetry) {
  TTestTable table(M.Database.get(), "Rows");
  table.Open();
  // Posted before the batch begins, so it is in the table at once and collides with id 7 of the
  // batch. Its empty memo tells it apart from the batch's own record 7.
  AppendRow(table, 7, "");
  table.BeginBatchAppend();
  for (int32_t id = 1; id <= 10; ++id) AppendRow(table, id, MemoOf(id));
  const std::vector<uint8_t> posted(table.BatchStream()->Memory(),
                                    table.BatchStream()->Memory() + table.BatchStream()->Size());
  try {
    table.EndBatchAppend();
    ADD_FAILURE() << "no key violation";
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_KEYVIOL);
  }
  // The failed end still leaves batch mode; only the stream with the records remains.
  EXPECT_FALSE(table.InBatchAppend());
  ASSERT_NE(table.BatchStream(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(table.BatchStream()->Memory(),
                                 table.BatchStream()->Memory() + table.BatchStream()->Size()),
            posted);
  // Ids 1 to 6 come before the conflict and must not be there either: a flush inserts all of its
  // records or none.
  EXPECT_EQ(Contents(), (std::map<int32_t, std::string>{{7, ""}}));

  table.First();
  ASSERT_EQ(table.FieldByName("Id").AsInteger(), 7);
  table.Delete();
  // The retry needs no new BeginBatchAppend, since FlushBatch works on the stream that was kept.
  table.FlushBatch();
  EXPECT_EQ(table.BatchStream(), nullptr);
  EXPECT_EQ(Contents(), Expected(1, 10));
}

TEST_F(BatchAppendTest, OnlyNewRecordsJoinTheBatch) {
  TTestTable table(M.Database.get(), "Rows");
  table.Open();
  try {
    table.PostToBatch();
    ADD_FAILURE() << "posted without a batch";
  } catch (const EnxDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("nxTable1: BeginBatchAppend was not called"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  // An end without a begin is refused, so unbalanced calls are noticed at once.
  EXPECT_THROW(table.EndBatchAppend(), EnxDatabaseError);
  AppendRow(table, 1, "");

  table.BeginBatchAppend();
  // An edit is posted to its record at once.
  table.First();
  table.Edit();
  table.FieldByName("Qty").SetAsInteger(99);
  table.Post();
  // PostAndEdit does nothing in batch mode.
  table.Edit();
  table.FieldByName("Qty").SetAsInteger(98);
  table.PostAndEdit();
  // The record is still being edited, so the 98 has not been posted; the Cancel that follows drops
  // it, and 99 is the value found at the end.
  EXPECT_EQ(table.State(), dsEdit);
  table.Cancel();
  // A BLOB written for a record that is cancelled goes with it.
  table.Append();
  table.FieldByName("Id").SetAsInteger(2);
  table.BatchBlobStream(kMemoIndex + 1).WriteBuffer("gone", 4);
  table.Cancel();
  AppendRow(table, 3, "");
  // A required field left null is refused before it joins the batch.
  table.Append();
  // The refused record stays in the dataset's buffer and has to be cancelled before the batch can
  // end.
  EXPECT_THROW(table.Post(), EDatabaseError);
  table.Cancel();
  table.EndBatchAppend();

  TTestTable other(M.Database.get(), "Rows");
  other.Open();
  EXPECT_EQ(other.FieldByName("Qty").AsInteger(), 99);
  EXPECT_EQ(Contents(), (std::map<int32_t, std::string>{{1, ""}, {3, ""}}));
}

TEST(BatchEntryLength, FitsASigned32BitLengthOrIsRefused) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  struct TCase {
    int32_t RecordLength;
    std::vector<int64_t> Sizes;
    TnxResult Code;
    int32_t Length;
  };
  // Each size above 0 adds itself and 4 bytes: 100 + 4 + 5 is 109, and a further 6 makes 119.
  // Sizes of 0 or less add nothing. With kMax - 104 the sum is exactly the limit, and one byte
  // more is refused. The last rows would pass if the sum were cut to 32 bits or overflowed 64.
  const TCase cases[] = {
      {100, {}, 0, 100},
      {100, {5}, 0, 109},
      {100, {0, 5, -3}, 0, 109},
      {100, {5, 6}, 0, 119},
      {100, {kMax - 104}, 0, int32_t(kMax)},
      {100, {kMax - 103}, nxeBlobTooBig, 0},
      {100, {kMax}, nxeBlobTooBig, 0},
      {100, {int64_t{3} << 31}, nxeBlobTooBig, 0},
      {100, {int64_t{3} << 30, int64_t{3} << 30}, nxeBlobTooBig, 0},
      {100, {std::numeric_limits<int64_t>::max(), 5}, nxeBlobTooBig, 0},
  };
  for (const TCase& c : cases) {
    // Starts at -1 to show that a refusal sets the length to 0 instead of leaving it alone.
    int32_t length = -1;
    EXPECT_EQ(nxBatchEntryLength(c.RecordLength, c.Sizes, length), c.Code);
    EXPECT_EQ(length, c.Length);
  }
}

}  // namespace
}  // namespace nx::test
