/*
 * Exercises index choice, ranges, key editing, Locate and Lookup, and master/detail links of a
 * table dataset against a six-record table, then checks the two functions that build token and
 * reference keys. The fixture creates and fills the table anew for each of its tests; the tests
 * open further table objects on it and compare the record numbers they read, in order, with
 * expected lists. AfterScroll handlers raise one counter in the fixture, so a test can prove that
 * a call did not move. The key-building tests need no table: they hand the functions exactly sized
 * buffers and inspect the bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/TableDataset.h"
#include "nxdbIndexDataset.h"
#include "nxdbTable.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initializer of a namespace-scope variable runs before the tests start, which is what gets
// the environment registered in time.
const auto* const kIndexDatasetEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

// Id must stay equal to the array position plus one: the Locate test fetches the expected remark
// as kIndexRows[Found - 1].
struct TRow {
  int32_t Id;
  int32_t Day;  // 0: no date
  const char* Regist;
  const char* Dep;
  const char* Remark;
  const char* Test;
  int32_t Dur;
};

// Two records on day 1, one on 2, two on 3 and one without a date; "ABC"
// twice, "abc" once.
const TRow kIndexRows[] = {
    {1, 1, "ABC", "EGLL", "first", "IR", 60},    {2, 1, "XYZ", "KJFK", "Second", "IR", 90},
    {3, 2, "ABC", "EGLL", "third", "PPL", 30},   {4, 3, "abc", "LFPG", "FOURTH", "IR", 45},
    {5, 3, "DEF", "EGLL", "fifth", "IR", 60},    {6, 0, "NODATE", "EDDF", "sixth", "CPL", 10},
};

// The constructor runs before each test body, so edits or a dropped range in one test never reach
// the next.
struct IndexDatasetTest : ::testing::Test {
  IndexDatasetTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = LogbookDictionary();
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "LOGBOOK1", "", *dictionary, 0,
                                                        false),
              0);
    // A local table does the filling and is gone when the constructor ends. It has no AfterScroll
    // handler, so Scrolls is still 0 when the test body begins.
    TnxTable filler;
    filler.SetDatabase(M.Database.get());
    filler.SetTableName("LOGBOOK1");
    filler.Open();
    for (const TRow& row : kIndexRows) {
      filler.Append();
      filler.FieldByName("Id").SetAsInteger(row.Id);
      // Record 6 skips this assignment, and its DATE stays Null. Null sorts before every date,
      // which is why 6 leads each expected list ordered by DATE.
      if (row.Day) filler.FieldByName("DATE").SetValue(Day(row.Day));
      filler.FieldByName("Regist").SetAsString(row.Regist);
      filler.FieldByName("DEP").SetAsString(row.Dep);
      filler.FieldByName("Remark").SetAsString(row.Remark);
      filler.FieldByName("TEST").SetAsString(row.Test);
      filler.FieldByName("DUR").SetAsInteger(row.Dur);
      filler.Post();
    }
  }

  // Returns an open table owned by the caller. The name given here is what error texts are
  // searched for, and the different spelling of the table name shows that its case does not
  // matter. The handler holds a pointer to the fixture, so the table must not outlive it; a local
  // of the test body does not.
  std::unique_ptr<TnxTable> Open(std::string_view indexName) {
    auto table = std::make_unique<TnxTable>();
    table->SetName("nxTable1");
    table->SetDatabase(M.Database.get());
    table->SetTableName("Logbook1");
    table->SetIndexName(indexName);
    table->AfterScroll = [this](TDataSet&) { ++Scrolls; };
    table->Open();
    return table;
  }

  TDataModule M;
  // Shared by all tables made by Open, so a test compares it with a copy taken just before the
  // call in question.
  int Scrolls = 0;
};

// ---------------------------------------------------------- index choice

TEST_F(IndexDatasetTest, IndexesAreChosenByNameFieldsOrDefault) {
  auto table = Open("regist");
  EXPECT_EQ(table->IndexName(), "Regist") << "the table's spelling";
  EXPECT_EQ(table->IndexFieldCount(), 1);
  EXPECT_TRUE(table->GetIsIndexField(table->FieldByName("Regist")));
  EXPECT_FALSE(table->GetIsIndexField(table->FieldByName("DATE")));

  // Choosing by fields empties IndexName and choosing by name replaces the fields; ActiveIndexName
  // tells which index is in use either way. Within day 3, DEP decides: 5 (EGLL) comes before 4
  // (LFPG).
  table->SetIndexFieldNames("DATE;DEP");
  EXPECT_EQ(table->ActiveIndexName(), "DateDep");
  EXPECT_EQ(table->IndexFieldNames(), "DATE;DEP");
  EXPECT_EQ(table->IndexName(), "");
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{6, 1, 2, 3, 5, 4}));

  table->SetIndexName("");
  EXPECT_EQ(table->ActiveIndexName(), "Sequential Access Index");
  EXPECT_EQ(table->IndexName(), "");
  EXPECT_TRUE(table->KeyIsBuilt());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  // An unknown name names the component and changes nothing.
  table->First();
  // Moves to record 2, away from the first one, so that a failed switch which reset the position
  // would be noticed.
  table->Next();
  const EnxDatabaseError e = CatchDatabaseError([&] { table->SetIndexName("Nope"); });
  EXPECT_EQ(e.ErrorCode(), DBIERR_NOSUCHINDEX);
  EXPECT_NE(std::string(e.what()).find("nxTable1"), std::string::npos) << e.what();
  EXPECT_EQ(table->ActiveIndexName(), "Sequential Access Index");
  EXPECT_EQ(Id(*table), 2);

  // Unknown at open: the open fails and leaves nothing open.
  table->Close();
  // On a closed table the unknown name is accepted without an error; it is looked up only when the
  // table opens.
  table->SetIndexName("Nope");
  EXPECT_EQ(CatchDatabaseError([&] { table->Open(); }).ErrorCode(), DBIERR_NOSUCHINDEX);
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(M.Live(nxokCursor), 0);
}

TEST_F(IndexDatasetTest, IndexDefinitionsDescribeTheTable) {
  TnxTable table;
  table.SetDatabase(M.Database.get());
  table.SetTableName("LOGBOOK1");
  // Reads the definitions without opening the table, and the cursor count confirms that nothing
  // stays open afterwards.
  table.UpdateIndexDefs();
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(M.Live(nxokCursor), 0);
  const TIndexDefs& defs = table.IndexDefs();
  // ASSERT rather than EXPECT, because the loop below indexes cases by the table's own count and a
  // seventh definition would read past the array.
  ASSERT_EQ(defs.Count(), 6);
  struct TCase {
    const char* Name;
    const char* Fields;
    const char* CaseIns;
    TIndexOptions Options;
  };
  const TCase cases[] = {
      {"Sequential Access Index", "", "", IndexOpt(ixUnique) | IndexOpt(ixPrimary)},
      {"Date", "DATE", "", 0},
      {"Regist", "Regist", "", 0},
      {"DateDep", "DATE;DEP", "", 0},
      {"RemarkCI", "Remark", "Remark", IndexOpt(ixCaseInsensitive)},
      {"DateTestDur", "DATE;TEST;DUR", "", 0},
  };
  for (int32_t i = 0; i < defs.Count(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(defs.Items(i).Name, c.Name);
    EXPECT_EQ(defs.Items(i).Fields, c.Fields);
    EXPECT_EQ(defs.Items(i).CaseInsFields, c.CaseIns);
    EXPECT_EQ(defs.Items(i).Options, c.Options);
  }
}

// ---------------------------------------------------------------- ranges

TEST_F(IndexDatasetTest, RangesLimitTheRecordsAndApplyOnlyWhenChanged) {
  auto table = Open("Regist");
  table->SetRange({Variant("ABC")}, {Variant("ABC")});
  EXPECT_TRUE(table->RangeApplied());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 3})) << "case-sensitive: not \"abc\"";

  // The same range again: no move.
  table->First();
  table->Next();
  const int scrolls = Scrolls;
  table->SetRange({Variant("ABC")}, {Variant("ABC")});
  EXPECT_EQ(Id(*table), 3);
  EXPECT_EQ(Scrolls, scrolls);

  // Cancelled, the record stays; the same keys then apply again.
  table->CancelRange();
  EXPECT_FALSE(table->RangeApplied());
  EXPECT_EQ(Id(*table), 3);
  EXPECT_EQ(Ids(*table).size(), 6u);
  // Moves off the range first, so that standing on record 1 afterwards can only come from applying
  // it again, although the keys equal those of the cancelled range.
  table->Last();
  table->SetRange({Variant("ABC")}, {Variant("ABC")});
  EXPECT_EQ(Id(*table), 1) << "applied and on the first record";
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 3}));

  // Open ends: no start values.
  table->SetRange({}, {Variant("ABC")});
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{1, 3}));

  // Flipped, the bounds come in the flipped order.
  table->SetFlipOrder(true);
  // With the order flipped the start bound is the higher key. Record 4 is missing from the result
  // because "abc" sorts outside "ABC" to "DEF".
  table->SetRange({Variant("DEF")}, {Variant("ABC")});
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{5, 3, 1}));
  table->SetFlipOrder(false);

  // An index switch keeps the record and drops the range.
  table->SetRange({Variant("ABC")}, {Variant("ABC")});
  // The range starts on record 1 and this step goes to 3, a record that is not first in either
  // index, so keeping it is distinguishable from a reset.
  table->Next();
  table->SetIndexName("Date");
  EXPECT_FALSE(table->RangeApplied());
  EXPECT_EQ(Id(*table), 3);
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{6, 1, 2, 3, 4, 5}));
}

TEST_F(IndexDatasetTest, KeysAreEditedThroughTheIndexFields) {
  auto table = Open("Date");
  // From here until Post or Cancel, field assignments go to the range's start key and not to the
  // current record.
  table->SetRangeStart();
  EXPECT_EQ(table->State(), dsSetKey);
  try {
    table->FieldByName("Regist").SetAsString("ABC");
    // Reached only when no exception came. It records a failure without throwing, so the handler
    // below does not swallow it.
    ADD_FAILURE() << "a field outside the index took a key value";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'Regist' is not indexed and cannot be modified");
  }
  table->FieldByName("DATE").SetValue(Day(2));
  table->Post();
  EXPECT_EQ(table->State(), dsBrowse);

  // Cancel puts the key back as it was before the edit.
  table->EditKey(TnxIndexDataSet::kRangeStart, false);
  EXPECT_EQ(table->FieldByName("DATE").AsDateTime(), TDateTime(kDay0 + 2));
  table->FieldByName("DATE").SetValue(Day(3));
  table->Cancel();
  table->SetRangeEnd();
  table->FieldByName("DATE").SetValue(Day(2));
  table->Post();
  // Post only stored the keys; the range takes effect here. Start and end are both day 2, giving
  // record 3. Had Cancel left day 3 in the start key, the range would run from 3 to 2 and record 3
  // would be missing.
  EXPECT_TRUE(table->ApplyRange());
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{3}));
  EXPECT_FALSE(table->ApplyRange()) << "nothing changed";

  // Exclusive bounds by SetKeyValues.
  const std::vector<Variant> from{Day(1)}, to{Day(3)};
  // The exclusive start leaves out day 1 itself, records 1 and 2, while the inclusive end keeps
  // day 3. Record 6 has no date and lies before the start.
  table->SetKeyValues(TnxIndexDataSet::kRangeStart, from, nxkfExclusive);
  table->SetKeyValues(TnxIndexDataSet::kRangeEnd, to, 0);
  table->ApplyRangeFirst();
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{3, 4, 5}));
  const std::vector<Variant> two{Day(1), Variant("x")};
  try {
    table->SetKeyValues(TnxIndexDataSet::kRangeStart, two, 0);
    ADD_FAILURE() << "more values than index fields";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field index out of range");
  }
  // A rejected call must not leave the dataset in key-editing state.
  EXPECT_EQ(table->State(), dsBrowse);
}

// ---------------------------------------------------------------- locate

TEST_F(IndexDatasetTest, LocateSearchesTheBestWayAndPositionsOnlyOnAHit) {
  // LocateCursor says whether the search is expected to create a second cursor on another index.
  // That happens when the active index does not fit the fields but another one does; with no
  // fitting index the search filters the records instead.
  struct TCase {
    const char* What;
    const char* Index;
    const char* Fields;
    std::vector<Variant> Values;
    TLocateOptions Options;
    int32_t Found;  // 0: not found
    bool LocateCursor;
  };
  // Two results need the data at hand: an empty text searched in a date field matches the missing
  // date of record 6, and "abc" ignoring case finds record 1, because "ABC" comes first in the
  // Regist order.
  const TCase cases[] = {
      {"own cursor", "Date", "DATE", {Day(2)}, 0, 3, false},
      {"own cursor, a miss", "Date", "DATE", {Day(9)}, 0, 0, false},
      {"own cursor, an empty text on a date", "Date", "DATE", {Variant("")}, 0, 6, false},
      {"own cursor, partial key", "Regist", "Regist", {Variant("XY")}, loPartialKey, 2, false},
      {"locate cursor", "Regist", "DATE;DEP", {Day(3), Variant("EGLL")}, 0, 5, true},
      {"locate cursor, a miss", "Regist", "DATE;DEP", {Day(3), Variant("KJFK")}, 0, 0, true},
      {"locate cursor, date, text and integer", "Regist", "DATE;TEST;DUR",
       {Day(1), Variant("IR"), Variant(int32_t{90})}, 0, 2, true},
      {"own cursor, date, text and integer", "DateTestDur", "DATE;TEST;DUR",
       {Day(3), Variant("IR"), Variant(int32_t{60})}, 0, 5, false},
      {"locate cursor ignoring case", "Date", "Remark", {Variant("fourth")}, loCaseInsensitive,
       4, true},
      {"filter: no index ignores case", "Regist", "Regist", {Variant("abc")}, loCaseInsensitive,
       1, false},
      {"filter, a miss", "Regist", "Regist", {Variant("abd")}, loCaseInsensitive, 0, false},
      {"filter: no index", "Date", "DEP;Regist", {Variant("LFPG"), Variant("abc")}, 0, 4, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A new table for each case, since a locate cursor kept from an earlier case would falsify the
    // check for one.
    auto table = Open(c.Index);
    table->Last();
    const int32_t before = Id(*table);
    const int scrolls = Scrolls;
    EXPECT_EQ(table->Locate(c.Fields, VarArrayOf(c.Values), c.Options), c.Found != 0);
    EXPECT_EQ(table->LocateCursor() != nullptr, c.LocateCursor);
    if (c.Found) {
      EXPECT_EQ(Id(*table), c.Found);
      EXPECT_EQ(table->FieldByName("Remark").AsString(), kIndexRows[c.Found - 1].Remark);
      // One scroll is expected even when the hit is already current: in DateTestDur order the last
      // record is 5, which is also the one searched for.
      EXPECT_EQ(Scrolls, scrolls + 1);
      // Its bookmark leads back to it from elsewhere.
      const TBookmark mark = table->GetBookmark();
      table->First();
      table->GotoBookmark(mark);
      EXPECT_EQ(Id(*table), c.Found);
      // The dataset's own cursor stands there.
      table->Next();
      // On the last record Next only sets Eof and stays put, so a Prior would then move one record
      // too far.
      if (!table->Eof()) table->Prior();
      EXPECT_EQ(Id(*table), c.Found);
    } else {
      EXPECT_EQ(Id(*table), before);
      EXPECT_EQ(Scrolls, scrolls) << "a miss does not scroll";
      // Prior from the last record must reach a different one. If the search had left the cursor
      // behind the end, Prior would return to the same record.
      table->Prior();
      EXPECT_NE(Id(*table), before) << "the cursor is back on the record";
    }
  }
}

TEST_F(IndexDatasetTest, LocateUnderARangeSearchesInsideItByFilter) {
  auto table = Open("Regist");
  table->SetRange({Variant("ABC")}, {Variant("ABC")});
  // Day 3 with EGLL is record 5, registered "DEF" and so outside the range; day 2 with EGLL is
  // record 3, inside it.
  const std::vector<Variant> outside{Day(3), Variant("EGLL")}, inside{Day(2), Variant("EGLL")};
  EXPECT_FALSE(table->Locate("DATE;DEP", VarArrayOf(outside), 0));
  EXPECT_TRUE(table->Locate("DATE;DEP", VarArrayOf(inside), 0));
  EXPECT_EQ(Id(*table), 3);
  EXPECT_EQ(table->LocateCursor(), nullptr);

  // Made for one request, the locate cursor serves it again and goes with
  // the next range change.
  table->CancelRange();
  EXPECT_TRUE(table->Locate("DATE;DEP", VarArrayOf(outside), 0));
  TnxAbstractCursor* locate = table->LocateCursor();
  ASSERT_NE(locate, nullptr);
  EXPECT_TRUE(table->Locate("DATE;DEP", VarArrayOf(inside), 0));
  // The same pointer shows that the cursor was reused for new values on the same fields, not made
  // again.
  EXPECT_EQ(table->LocateCursor(), locate);
  EXPECT_EQ(Id(*table), 3);
  table->SetRange({Variant("ABC")}, {Variant("ABC")});
  EXPECT_EQ(table->LocateCursor(), nullptr);

  // Lookup reads without moving.
  table->Last();
  // Lookup respects the range as Locate does: "third" is in record 3, inside it, while "FOURTH"
  // belongs to record 4 and yields Null.
  EXPECT_EQ(table->Lookup("Remark", {Variant("third")}, "DEP").AsString(), "EGLL");
  EXPECT_TRUE(table->Lookup("Remark", {Variant("FOURTH")}, "DEP").IsNull()) << "out of range";
  EXPECT_EQ(Id(*table), 3);
}

// ---------------------------------------------------------- master/detail

TEST_F(IndexDatasetTest, ADetailFollowsItsMastersRecord) {
  auto master = Open("Date");
  // Locals are destroyed in reverse order, so the detail goes before the source and the master it
  // is linked to.
  TDataSource source;
  source.SetDataSet(master.get());
  auto detail = std::make_unique<TnxTable>();
  detail->SetName("nxDetail");
  detail->SetDatabase(M.Database.get());
  detail->SetTableName("LOGBOOK1");
  detail->SetIndexName("Regist");
  detail->SetMasterSource(&source);
  detail->SetMasterFields("Regist");
  detail->Open();
  EXPECT_EQ(detail->GetDataSource(), &source);

  master->First();  // 6, "NODATE"
  // The detail is never moved by hand: the master's Regist value becomes its range on the Regist
  // index.
  EXPECT_EQ(Ids(*detail), (std::vector<int32_t>{6}));
  master->Next();  // 1, "ABC"
  EXPECT_EQ(Ids(*detail), (std::vector<int32_t>{1, 3}));

  // A new detail record takes the master's value.
  detail->Append();
  EXPECT_EQ(detail->FieldByName("Regist").AsString(), "ABC");
  // Discards the new record; posted, it would be a seventh and break the count at the end of the
  // test.
  detail->Cancel();

  // Switching the detail's index keeps it following its master.
  detail->SetIndexFieldNames("Regist");
  master->Next();  // 2, "XYZ"
  EXPECT_EQ(Ids(*detail), (std::vector<int32_t>{2}));

  // A master that follows its own detail would go round in circles.
  TDataSource detailSource;
  detailSource.SetDataSet(detail.get());
  try {
    master->SetMasterSource(&detailSource);
    ADD_FAILURE() << "a circular link";
  } catch (const EnxDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Circular data link with data source"), std::string::npos)
        << e.what();
  }
  // The refused assignment leaves the master with no source, not with the circular one.
  EXPECT_EQ(master->MasterSource(), nullptr);

  // Closing the master leaves the detail without its range.
  master->Close();
  EXPECT_FALSE(detail->RangeApplied());
  EXPECT_EQ(Ids(*detail).size(), 6u);
  detail->Close();
}

// ------------------------------------------------------------ built keys

TEST_F(IndexDatasetTest, RefNrKeysRangeTheSequentialIndex) {
  auto table = Open("");
  ASSERT_TRUE(table->KeyIsBuilt());
  table->First();
  table->Next();
  Variant key;
  table->GetKeyAsVariant(key);
  ASSERT_FALSE(key.IsNullOrEmpty());
  const int64_t refNr = key.AsInt64();
  // The same reference is given once as an integer and once as text, and both bounds must lead to
  // the same record.
  table->SetRange({Variant(refNr)}, {Variant(std::to_string(refNr))});
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{2}));
  table->SetRange({Variant(refNr)}, {});
  // With an open end the range runs to the last record. References grow in the order of insertion,
  // so records 2 to 6 follow.
  EXPECT_EQ(Ids(*table), (std::vector<int32_t>{2, 3, 4, 5, 6}));
}

// An exact heap block, so that a byte written past it is reported.
struct TExactKey {
  explicit TExactKey(size_t size) : Size(size), Data(new uint8_t[size]) {
    // The fill makes bytes that a function did not touch recognizable afterwards.
    std::memset(Data.get(), 0xEE, size);
  }
  std::span<uint8_t> Span() { return {Data.get(), Size}; }
  uint16_t Count() const {
    uint16_t count = 0;
    std::memcpy(&count, Data.get(), sizeof count);
    return count;
  }
  // Valid only after a count has been written. The bare fill would read as 0xEEEE, 61166 units,
  // and the copy would run far past the block, so the test calls this only for a positive result.
  std::u16string Text() const {
    std::u16string text(Count(), u'\0');
    std::memcpy(text.data(), Data.get() + 2, text.size() * 2);
    return text;
  }
  size_t Size;
  std::unique_ptr<uint8_t[]> Data;
};

TEST(BuiltKeys, TokenKeysStayInsideTheKey) {
  const std::u16string long25(25, u'w');
  std::u16string split(19, u'a');
  // The pair takes units 20 and 21, so a plain cut at 20 would keep half a character. The expected
  // token therefore ends after the 19 letters.
  split += u"\U0001F600tail";
  struct TCase {
    const char* What;
    Variant Value;
    bool Location;
    std::u16string Token;
  };
  const TCase cases[] = {
      {"25 characters", Variant(long25), false, std::u16string(20, u'w')},
      {"25 characters, with location", Variant(long25), true, std::u16string(20, u'w')},
      {"a split surrogate pair", Variant(split), false, std::u16string(19, u'a')},
      {"an 8-bit text", Variant("Caf\xE9"), false, u"Caf\u00E9"},
      {"an integer", Variant(int32_t{42}), true, u"42"},
      {"Null", Variant::Null(), false, u""},
      {"nothing", Variant(), false, u""},
      {"an empty text", Variant(""), false, u""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The key of a 20-character token index: count, units, location.
    TExactKey key(2 * 20 + (c.Location ? 6 : 2));
    const Variant values[] = {c.Value};
    const int32_t units = nxSetTokenKey(key.Span(), 20, values);
    EXPECT_EQ(units, static_cast<int32_t>(c.Token.size()));
    if (units > 0) {
      EXPECT_EQ(key.Text(), c.Token);
    }
    if (c.Location) {
      EXPECT_EQ(key.Data[key.Size - 1], 0xEE) << "the location is left alone";
    }
  }
  TExactKey key(42);
  const Variant two[] = {Variant("a"), Variant("b")};
  try {
    nxSetTokenKey(key.Span(), 20, two);
    ADD_FAILURE() << "two tokens";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Invalid value for field '<Token>'");
  }
  // No values at all count as an empty token, just like Null or an empty text, and are not an
  // error.
  EXPECT_EQ(nxSetTokenKey(key.Span(), 20, {}), 0);
}

TEST(BuiltKeys, RefNrKeysTakeOneReference) {
  struct TCase {
    Variant Value;
    bool HasKey;
    int64_t RefNr;
    bool Raises;
  };
  // The first value needs more than 32 bits, so a key cut to 32 bits would come back as 0. Zero,
  // empty and Null values give no key, text may have blanks around the number, and trailing
  // letters raise an error.
  const TCase cases[] = {
      {Variant(int64_t{1} << 40), true, int64_t{1} << 40, false},
      {Variant(" 123 "), true, 123, false},
      {Variant(u"77"), true, 77, false},
      {Variant(int64_t{0}), false, 0, false},
      {Variant(""), false, 0, false},
      {Variant::Null(), false, 0, false},
      {Variant(), false, 0, false},
      {Variant("12x"), false, 0, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(i);
    TExactKey key(8);
    // Replaces the 0xEE fill, so that the value read back is 0 in the cases where no key is made.
    std::memset(key.Data.get(), 0, 8);
    const Variant values[] = {c.Value};
    if (c.Raises) {
      EXPECT_THROW(nxSetRefNrKey(key.Span(), values), EDatabaseError);
      continue;
    }
    EXPECT_EQ(nxSetRefNrKey(key.Span(), values), c.HasKey);
    int64_t refNr = -1;
    std::memcpy(&refNr, key.Data.get(), 8);
    EXPECT_EQ(refNr, c.RefNr);
  }
  TExactKey key(8);
  const Variant two[] = {Variant(int64_t{1}), Variant(int64_t{2})};
  try {
    nxSetRefNrKey(key.Span(), two);
    ADD_FAILURE() << "two references";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Invalid value for field '<RefNr>'");
  }
}

}  // namespace
}  // namespace nx::test
