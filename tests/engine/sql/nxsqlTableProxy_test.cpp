// The table proxy on a real engine: key ranges and scans against the same
// rows in SQLite, navigation at the end and on deleted records, batches,
// a failed batch rolled back, and the last auto-increment value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlRecordHash.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx::test {
namespace {

// Runs the table proxy on real engine tables and checks it against something worked out apart from
// it: SQLite over the same fixture rows, or values computed from the loop counter. Tests open a
// proxy through TProxyWorld, fill rows in the record buffer and insert them, then read back by
// walking from First through Next, often with a second proxy. An index has to be active before a
// range or key is set on it, and ranges then limit walks, counts and scans alike. Batches end when
// their guard leaves its scope, so reading back comes after that block.
class nxsqlTableProxyFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // An empty fixture would make the engine and SQLite agree on nothing at all, so the rows are
    // required before any comparison runs.
    Fixture = ReadTsvFixture("people.tsv");
    ASSERT_FALSE(Fixture.Rows.empty());
    Table = World.Open("People");
    ASSERT_NE(Table, nullptr);
    // LoadFixture reports through fatal assertions, and those return only from the function they
    // stand in. The wrapper turns such a failure into one of SetUp, so no test runs on a
    // half-filled table.
    ASSERT_NO_FATAL_FAILURE(LoadFixture(*Table, Fixture));
  }
  // Closes the table while World is still there. The member order, World before Table, would
  // destroy them in the same order.
  void TearDown() override { Table.reset(); }

  // Starts from First, so the position before the call does not matter, while the active index and
  // the range decide which ids come and in what order. The cursor is left at the end.
  std::vector<int32_t> WalkIds() {
    std::vector<int32_t> ids;
    for (bool more = Table->First(); more; more = Table->Next()) ids.push_back(IntOf(*Table, "Id"));
    return ids;
  }

  TProxyWorld World;
  TTsvTable Fixture;
  std::unique_ptr<TnxSqlTableProxy> Table;
};

// ------------------------------------------------------------ differential

struct TRangeCase {
  const char* Label;
  const char* Index;
  // One value per key segment. A Variant with nothing in it leaves that side open, which is not
  // the same as Variant::Null(), a key that matches the rows without a value.
  std::vector<Variant> Start, End;
  // How many of the values count as whole segments. The partial prefix case passes a value with a
  // count of 0, so it serves only as the text to begin with.
  int32_t StartCount, EndCount;
  bool StartInclusive, EndInclusive;
  // Length of the leading part of a text segment to compare, 0 for none: with "al" and 2 the range
  // holds the names that start with those two letters.
  int32_t Partial;
  const char* Sql;  // ids in the index's order
};

Variant Int(int32_t v) { return Variant(v); }
Variant Text(const char* v) { return Variant(std::string(v)); }

// Each case sets one range and walks it, and the ids must equal those of the matching WHERE
// clause, in the same order. The record count has to follow the range as well.
TEST_F(nxsqlTableProxyFixture, RangesSelectWhatTheWhereClauseSelects) {
  TSqliteTable sqlite(Fixture);
  const std::string ab = " ORDER BY a, b";
  // ByName allows duplicates, so equal names need a second sort term to give SQLite one definite
  // order; ByAB is unique and needs none.
  const std::string byName = " ORDER BY name COLLATE NOCASE, id";
  // Bounds on two segments compare as a whole key, not field by field. For the exclusive range
  // from (2, 3) to (4, 3), the row (2, 4) is inside, (2, 3) is outside, each row with a = 3 is
  // inside whatever its b, (4, 2) is inside and (4, 3) is outside. The longer clauses spell this
  // out for SQLite.
  const TRangeCase cases[] = {
      {"one segment", "ByAB", {Int(3)}, {Int(3)}, 1, 1, true, true, 0, "a = 3"},
      {"inclusive", "ByAB", {Int(2)}, {Int(4)}, 1, 1, true, true, 0, "a BETWEEN 2 AND 4"},
      {"exclusive start", "ByAB", {Int(2)}, {Int(4)}, 1, 1, false, true, 0, "a > 2 AND a <= 4"},
      {"exclusive end", "ByAB", {Int(2)}, {Int(4)}, 1, 1, true, false, 0, "a >= 2 AND a < 4"},
      {"two segments", "ByAB", {Int(3), Int(2)}, {Int(3), Int(5)}, 2, 2, true, true, 0,
       "a = 3 AND b BETWEEN 2 AND 5"},
      {"two segments exclusive", "ByAB", {Int(2), Int(3)}, {Int(4), Int(3)}, 2, 2, false, false,
       0, "(a > 2 OR (a = 2 AND b > 3)) AND (a < 4 OR (a = 4 AND b < 3))"},
      {"one and two segments", "ByAB", {Int(2)}, {Int(5), Int(1)}, 1, 2, true, true, 0,
       "a >= 2 AND (a < 5 OR (a = 5 AND b <= 1))"},
      {"empty start is open", "ByAB", {Variant()}, {Int(2)}, 1, 1, true, true, 0, "a <= 2"},
      {"empty end is open", "ByAB", {Int(5)}, {Variant()}, 1, 1, true, true, 0, "a >= 5"},
      {"both open", "ByAB", {Variant()}, {Variant()}, 1, 1, true, true, 0, "1 = 1"},
      {"text ignoring case", "ByName", {Text("bob")}, {Text("BOB")}, 1, 1, true, true, 0,
       "name = 'bob' COLLATE NOCASE"},
      {"text between", "ByName", {Text("b")}, {Text("d")}, 1, 1, true, false, 0,
       "name >= 'b' COLLATE NOCASE AND name < 'd' COLLATE NOCASE"},
      {"partial prefix", "ByName", {Text("al")}, {Text("al")}, 0, 0, true, true, 2,
       "name LIKE 'al%'"},
      {"null", "ByName", {Variant::Null()}, {Variant::Null()}, 1, 1, true, true, 0,
       "name IS NULL"},
  };
  for (const TRangeCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // Comes before the range, because the values are read against the key segments of the active
    // index: numbers for ByAB, a text for ByName.
    Table->SetActiveIndex(c.Index);
    Table->SetRange(c.Start, c.End, c.StartCount, c.EndCount, c.StartInclusive, c.EndInclusive,
                    c.Partial);
    // Made a std::string so that the characters are compared; == on two char pointers would
    // compare addresses.
    const std::string order = std::string(c.Index) == "ByAB" ? ab : byName;
    const std::vector<int32_t> expected =
        sqlite.Ids("SELECT id FROM t WHERE " + std::string(c.Sql) + order);
    // A case that selects no row would pass with a range that is broken in the same direction, so
    // each has to match something.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(WalkIds(), expected);
    EXPECT_EQ(Table->GetRecordCount(), int32_t(expected.size()));
    // Takes the range off again, and the 0 shows that the engine accepted it. The next case may
    // use another index and must not start from these bounds.
    EXPECT_EQ(Table->ResetRange(), 0);
  }
}

// FindKey is judged by the range it leaves behind, not by what it returns: the walk afterwards
// must give every row whose first key field equals the value, even where the index has a second
// field.
TEST_F(nxsqlTableProxyFixture, FindKeySelectsWhatTheEqualityOnTheFirstKeyFieldSelects) {
  TSqliteTable sqlite(Fixture);
  const std::string ab = " ORDER BY a, b";
  const std::string byName = " ORDER BY name COLLATE NOCASE, id";
  struct TCase {
    const char* Label;
    const char* Index;
    Variant Key;
    const char* Sql;  // ids in the index's order; none for no row
  };
  // The value is converted to the type of the key field: a 64-bit 2 and the text "5" both have to
  // work on the 32-bit A. An empty Variant sets no bound, so it gives the whole table.
  const TCase cases[] = {
      {"first of two fields", "ByAB", Int(3), "a = 3"},
      {"a wider number", "ByAB", Variant(int64_t(2)), "a = 2"},
      {"a text converted", "ByAB", Text("5"), "a = 5"},
      {"no such key", "ByAB", Int(99), "a = 99"},
      {"text ignoring case", "ByName", Text("BOB"), "name = 'bob' COLLATE NOCASE"},
      {"null", "ByName", Variant::Null(), "name IS NULL"},
      {"empty is open", "ByAB", Variant(), "1 = 1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    Table->SetActiveIndex(c.Index);
    Table->FindKey(c.Key);
    const std::string order = std::string(c.Index) == "ByAB" ? ab : byName;
    const std::vector<int32_t> expected =
        sqlite.Ids("SELECT id FROM t WHERE " + std::string(c.Sql) + order);
    // Compares two truth values, so it fails both when an ordinary key finds nothing in SQLite and
    // when 99, the key meant to be absent, turns up in the fixture.
    EXPECT_EQ(expected.empty(), std::string(c.Label) == "no such key");
    EXPECT_EQ(WalkIds(), expected);
    EXPECT_EQ(Table->GetRecordCount(), int32_t(expected.size()));
    EXPECT_EQ(Table->ResetRange(), 0);
  }
  // A value the key field cannot hold is refused before any range is set.
  Table->SetActiveIndex("ByAB");
  EXPECT_ANY_THROW(Table->FindKey(Text("not a number")));
}

// What a scan showed, in the order it was shown. Pairs compare by first and then by second, the
// same order as the index on A and B, so a sorted check on AB needs no help from SQLite.
struct TScanned {
  std::vector<int32_t> Ids;
  std::vector<std::pair<int32_t, int32_t>> AB;
};

// The data pointer must be the TScanned handed to the scan, since it is cast back without a check.
// Returning true asks for the next row.
bool CollectRow(TnxSqlTableProxy& table, void* data) {
  auto& scanned = *static_cast<TScanned*>(data);
  scanned.Ids.push_back(IntOf(table, "Id"));
  scanned.AB.emplace_back(IntOf(table, "A"), IntOf(table, "B"));
  return true;
}

// ScanRecords goes on from where the cursor stands, so the test places it at the matching end
// before each direction. Both buffer modes must give the same rows.
TEST_F(nxsqlTableProxyFixture, ScansVisitTheRowsInIndexOrderBothWays) {
  TSqliteTable sqlite(Fixture);
  Table->SetActiveIndex("ByAB");
  for (const bool ownBuffer : {false, true}) {
    SCOPED_TRACE(ownBuffer ? "own buffer" : "in place");
    uint8_t* const buffer = Table->RecordBuffer();
    TScanned forward, backward;
    ASSERT_EQ(Table->ResetRange(), 0);
    ASSERT_TRUE(Table->First());
    // First has moved onto the first row. Going back to the beginning puts the cursor ahead of it,
    // so that the scan includes that row.
    Table->GetCursor()->DoSetToBegin();
    Table->ScanRecords(&forward, false, ownBuffer, &CollectRow);
    EXPECT_TRUE(Table->Eof());
    // Compares addresses, not contents: whatever memory the rows were shown from, the proxy must
    // point at its earlier buffer again once the scan is over.
    EXPECT_EQ(Table->RecordBuffer(), buffer);
    EXPECT_EQ(forward.Ids, sqlite.Ids("SELECT id FROM t ORDER BY a, b"));
    EXPECT_TRUE(std::is_sorted(forward.AB.begin(), forward.AB.end()));
    Table->GetCursor()->DoSetToEnd();
    Table->ScanRecords(&backward, true, ownBuffer, &CollectRow);
    // Backwards means the whole key reversed, so both columns are descending; reversing only a
    // would leave the rows within one a in the wrong order.
    EXPECT_EQ(backward.Ids, sqlite.Ids("SELECT id FROM t ORDER BY a DESC, b DESC"));
  }
}

TEST_F(nxsqlTableProxyFixture, AScanWithAFixedVisitorSeesWhatScanRecordsShows) {
  // The engine calls the visitor itself: the same rows in the same order,
  // each the current one with its reference, over a whole table, a range
  // and a scan pretest (which the proxy's own scan applies).
  struct TSeen {
    std::vector<int32_t> Ids;
    std::vector<uint64_t> Refs;
  };
  // Records the reference while the row is current, so the two kinds of scan can be compared by
  // record and not only by field value.
  const auto collect = [](TnxSqlTableProxy& table, void* data) {
    auto& seen = *static_cast<TSeen*>(data);
    seen.Ids.push_back(IntOf(table, "Id"));
    seen.Refs.push_back(table.GetRecordRef());
    return true;
  };
  // A true result refuses the record. Id is the first field, so its four bytes open the record
  // image, and memcpy reads them whatever their alignment. Id 7 has its lowest bit set and is
  // refused; id 8 is kept.
  const auto oddIdsRefused = [](void*, const uint8_t* record) {
    int32_t id = 0;
    std::memcpy(&id, record, sizeof id);
    return (id & 1) != 0;
  };
  Table->SetActiveIndex("ByAB");
  uint8_t* const buffer = Table->RecordBuffer();
  for (const int pass : {0, 1, 2}) {
    SCOPED_TRACE(pass);
    // Does more than drop the range of the pass before: the scan below starts with no positioning
    // of its own, although the last pass left the cursor at the end.
    ASSERT_EQ(Table->ResetRange(), 0);
    if (pass == 1) Table->SetRange({{Int(2)}}, {{Int(4)}}, 1, 1, true, true, 0);
    // Set anew on each pass, with null for none. The plus turns the captureless lambda into a
    // plain function pointer, which the conditional can give alongside nullptr.
    Table->SetScanPretest(pass == 2 ? +oddIdsRefused : nullptr);
    TSeen expected, seen;
    Table->ScanRecords(&expected, false, false, collect);
    // Called while the cursor still stands at the end from the scan above, and yet it must see
    // every row: this kind of scan finds its own start.
    Table->ScanRecordsWith(&seen, collect);
    EXPECT_TRUE(Table->Eof());
    EXPECT_EQ(Table->RecordBuffer(), buffer);
    EXPECT_EQ(Table->GetRecordRef(), 0u);
    ASSERT_FALSE(expected.Ids.empty());
    if (pass == 2) {
      // Checked on the first list by itself, because two scans that both ignored the pretest would
      // still agree with each other.
      for (const int32_t id : expected.Ids) EXPECT_EQ(id % 2, 0) << id;
    }
    EXPECT_EQ(seen.Ids, expected.Ids);
    EXPECT_EQ(seen.Refs, expected.Refs);
    // Zero is the reference at the end of the table. Equal lists made of zeros would pass the
    // comparison above, so a visited row must never show it.
    EXPECT_EQ(std::count(seen.Refs.begin(), seen.Refs.end(), 0u), 0);
  }
  Table->SetScanPretest(nullptr);
}

TEST_F(nxsqlTableProxyFixture, AScanStopsWhenTheVisitorSaysSoAndCarriesItsException) {
  Table->SetActiveIndex("ByAB");
  int visited = 0;
  // The counter is raised before it is compared: the calls return 1 < 3, 2 < 3 and then 3 < 3,
  // which is false. The row that ends the scan has therefore been visited, which makes three.
  const auto stopAtThree = [](TnxSqlTableProxy&, void* data) {
    return ++*static_cast<int*>(data) < 3;
  };
  Table->GetCursor()->DoSetToBegin();
  Table->ScanRecords(&visited, false, false, stopAtThree);
  EXPECT_EQ(visited, 3);
  visited = 0;
  Table->ScanRecordsWith(&visited, stopAtThree);
  EXPECT_EQ(visited, 3);
  // The body only throws, so the return type has to be written out; it would otherwise be deduced
  // as void and not fit the visitor's type.
  const auto raise = [](TnxSqlTableProxy&, void*) -> bool { throw Exception("visitor failed"); };
  Table->GetCursor()->DoSetToBegin();
  uint8_t* const buffer = Table->RecordBuffer();
  EXPECT_THROW(Table->ScanRecords(nullptr, false, false, raise), Exception);
  // The scan must give the buffer back on the way out of an exception too, or later field reads
  // would go to the wrong memory.
  EXPECT_EQ(Table->RecordBuffer(), buffer);
  EXPECT_THROW(Table->ScanRecordsWith(nullptr, raise), Exception);
  EXPECT_EQ(Table->RecordBuffer(), buffer);
  // A scan broken off by an exception has not run to the end, so the flag must not say that it
  // has.
  EXPECT_FALSE(Table->Eof());
}

// ---------------------------------------------------------------- navigation

TEST_F(nxsqlTableProxyFixture, TheEndSetsTheFlagAndTheReferenceIsThenZero) {
  Table->SetActiveIndex("ByAB");
  // Narrows the table to the rows with a = 1, so the end reached below is the end of the range and
  // not of the whole table.
  Table->FindKey(Int(1));
  ASSERT_TRUE(Table->First());
  EXPECT_NE(Table->GetRecordRef(), 0u);
  // Nothing to do per row: the call that finds no further row returns false, and that same call
  // has to set the end flag.
  while (Table->Next()) {
  }
  EXPECT_TRUE(Table->Eof());
  EXPECT_EQ(Table->GetRecordRef(), 0u);
  Table->SetEof();
  EXPECT_TRUE(Table->FindField("A")->IsNull());
}

TEST_F(nxsqlTableProxyFixture, SettingTheActiveNameAgainLeavesTheCursorAlone) {
  Table->SetActiveIndex("ByAB");
  Table->FindKey(Int(3));
  Table->SetActiveIndex("ByAB");  // the range stays
  const std::vector<int32_t> ids = WalkIds();
  // Fewer rows than the fixture holds means the range on a = 3 is still in force. Had the second
  // call switched the index anew, the walk could have returned them all.
  EXPECT_LT(ids.size(), Fixture.Rows.size());
  EXPECT_THROW(Table->SetActiveIndex("NoSuchIndex"), EnxSqlDatabaseProxyException);
  // Raised a second time to look at the text. The check before it has already made sure that the
  // call throws, so this block cannot pass by going quietly through.
  try {
    Table->SetActiveIndex("NoSuchIndex");
  } catch (const EnxSqlDatabaseProxyException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Unable to set active index to \"NoSuchIndex\" on table \"People\". Reason: "),
              std::string::npos);
  }
  // A refused switch must leave the earlier index active.
  EXPECT_EQ(Table->ActiveIndexName(), "ByAB");
}

TEST_F(nxsqlTableProxyFixture, ARecordDeletedByAnotherSessionAnswers8708) {
  ASSERT_TRUE(Table->First());
  const uint64_t ref = Table->GetRecordRef();
  const int32_t id = IntOf(*Table, "Id");
  // The same call before the delete, as a control: it succeeds and shows the same row, so the code
  // further down can only come from the delete.
  EXPECT_EQ(Table->GetRecordByID(nxltNoLock, ref), 0);
  EXPECT_EQ(IntOf(*Table, "Id"), id);
  TnxServerDatabase* other = World.Database();
  auto otherTable = World.Open("People", 1, other);
  ASSERT_TRUE(otherTable->First());
  // Both sessions must stand on the same record, otherwise the delete would hit another row and
  // the reference would stay valid.
  ASSERT_EQ(otherTable->GetRecordRef(), ref);
  ASSERT_EQ(otherTable->DeleteRecord(), 0);
  // A missing record is reported through the return value and not by an exception, for both ways
  // of reading by reference.
  EXPECT_EQ(Table->GetRecordByID(nxltNoLock, ref), 8708);
  EXPECT_EQ(Table->GetRecordByRef(ref), 8708);
}

TEST_F(nxsqlTableProxyFixture, ReadsByReferenceInsideATransactionComeStraightFromTheTable) {
  std::vector<std::pair<uint64_t, int32_t>> refs;
  for (bool more = Table->First(); more; more = Table->Next())
    refs.emplace_back(Table->GetRecordRef(), IntOf(*Table, "Id"));
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  // The same reads run first without and then with a transaction, and must find the same rows.
  for (const bool inTransaction : {false, true}) {
    if (inTransaction) proxy.StartTransaction({}, true, false);
    // Goes backwards through the references, so that a read which merely stepped on to the next
    // record would give the wrong id.
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
      ASSERT_EQ(Table->GetRecordByRef(it->first), 0);
      EXPECT_EQ(IntOf(*Table, "Id"), it->second);
    }
    if (inTransaction) proxy.RollbackTransaction();
  }
}

// An entry in the hash is the combination of the current references of its tables. With the second
// table at its end the entry is (r, 0); once that table stands on a row it is (r, s), which is a
// new entry although the first table has not moved.
TEST_F(nxsqlTableProxyFixture, TheRecordHashTakesAMemberAtItsEndAsReferenceZero) {
  auto other = World.Open("People");
  TnxNRecordHash hash;
  hash.AddTable(Table.get());
  hash.AddTable(other.get());
  ASSERT_TRUE(Table->First());
  other->SetEof();
  EXPECT_TRUE(hash.AddCurrentRow());
  // Adding returns false when the combination is already there, which is how a repeated row is
  // recognised.
  EXPECT_FALSE(hash.AddCurrentRow());
  EXPECT_TRUE(hash.ContainsCurrentRow());
  ASSERT_TRUE(other->First());
  EXPECT_FALSE(hash.ContainsCurrentRow());
  EXPECT_TRUE(hash.AddCurrentRow());
}

// ------------------------------------------------------------------ batches

class nxsqlTableProxyBatch : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {
protected:
  // Made anew for each parameter pair, so the tables are empty and the counter starts at 1, which
  // the checks on Id rely on.
  TProxyWorld World;
};

// Inserts the rows under a batch guard and reads them with another proxy. A is the loop counter
// and Id is one more, so a lost, doubled or misplaced row breaks the sequence at the first place
// it shows.
TEST_P(nxsqlTableProxyBatch, EveryRowArrivesOnceInOrder) {
  const auto [rows, blobs] = GetParam();
  auto table = World.Open(blobs ? "People" : "Plain");
  {
    // The guard's scope is the batch. Rows still waiting are written when it ends, so the block
    // has to close before the reader opens.
    TnxSqlBatchInsertGuard batch(*table);
    // Only the table without BLOBs gathers its rows. With BLOBs nothing may wait, which is why the
    // bound inside the loop is 0 there.
    EXPECT_EQ(table->HasBatchStream(), !blobs);
    for (int32_t i = 0; i < rows; ++i) {
      table->InitRecordBuffer();
      table->FindField("A")->SetValue(Variant(i), 0, false);
      table->FindField("B")->SetValue(Variant(-i), 0, false);
      // Lengths run from 0 to 6 and repeat, so neighbouring rows differ in size and a BLOB stored
      // with the wrong row is noticed.
      if (blobs) table->FindField("Data")->SetValue(Variant(std::string(size_t(i % 7), 'x')), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
      // At most a batch's worth waits; the 257th flushes the first 256.
      EXPECT_LE(table->BatchRecordCount(), blobs ? 0 : nxSqlBatchRecords);
    }
  }
  EXPECT_FALSE(table->InBatchMode());
  auto reader = World.Open(blobs ? "People" : "Plain");
  int32_t expected = 0;
  for (bool more = reader->First(); more; more = reader->Next(), ++expected) {
    EXPECT_EQ(IntOf(*reader, "Id"), expected + 1);
    EXPECT_EQ(IntOf(*reader, "A"), expected);
    if (blobs) {
      Variant data;
      reader->FindField("Data")->GetValue(nullptr, data);
      // A string of length 0 reads back as null. That concerns rows 0, 7, 14 and so on; row 9, for
      // example, has to hold 9 % 7 = 2 bytes.
      if (expected % 7 == 0)
        EXPECT_TRUE(data.IsNull());
      else
        EXPECT_EQ(data.BytesRef().size(), size_t(expected % 7));
    }
  }
  EXPECT_EQ(expected, rows);
  Variant last;
  World.Proxy().GetLastAutoIncValue(last);
  // Ids start at 1 and have no gaps, so the last value equals the number of rows. It must include
  // those written when the guard ended: with 257 rows it is 257, not 256.
  EXPECT_EQ(last.AsInteger(), rows);
}

// The sizes sit around the batch limit of 256: one short of full, exactly full, one over, and two
// full batches with one row left. Each runs with and without BLOBs, which gives eight runs.
INSTANTIATE_TEST_SUITE_P(Sizes, nxsqlTableProxyBatch,
                         ::testing::Combine(::testing::Values(255, 256, 257, 513),
                                            ::testing::Bool()));

// Row 200 gets A = 5 and B = 0, the key that row 5 already has in the unique index on A and B. The
// transaction starts before the batch, so the rollback covers whatever was written before the
// failure.
TEST(nxsqlTableProxyBatchFailure, AKeyViolationAtRow200LeavesNoRowAfterTheRollback) {
  TProxyWorld world;
  for (const char* name : {"Plain", "People"}) {
    SCOPED_TRACE(name);
    auto table = world.Open(name);
    TnxSqlDatabaseProxy& proxy = world.Proxy();
    ASSERT_EQ(proxy.TryStartTransaction(false, false), 0);
    try {
      // Stands inside the try block, so unwinding destroys the guard before the handler runs. The
      // table must then be out of batch mode although the batch failed.
      TnxSqlBatchInsertGuard batch(*table);
      for (int32_t i = 0; i < 300; ++i) {
        table->InitRecordBuffer();
        table->FindField("A")->SetValue(Variant(i == 200 ? 5 : i), 0, false);
        table->FindField("B")->SetValue(Variant(0), 0, false);
        table->InsertRecord(false);
      }
      ADD_FAILURE() << "no key violation";
    } catch (const EnxSqlDatabaseProxyException& e) {
      EXPECT_EQ(e.ErrorCode(), 9729);
    }
    EXPECT_FALSE(table->InBatchMode());
    proxy.RollbackTransaction();
    // First finds nothing, so the rows ahead of the violation are gone as well, whether they had
    // waited in a batch or been written one by one.
    EXPECT_FALSE(table->First());
  }
}

// A table with no counter and no BLOBs: A, B, unique on B.
void CreateKeyedTable(TProxyWorld& world, const std::string& name = "Keyed") {
  // A comes first and B second, so B is field number 1, the number the key below is given. The
  // descriptor is asked for as a composite key by its class info, which is what makes the cast
  // valid.
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("A", "", nxtInt32, 0, 0, false);
  f.AddField("B", "", nxtInt32, 0, 0, false);
  static_cast<TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("ByB", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(1);
  d->CheckValid(true);
  // A fatal assertion here leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(world.Db->TableCreate(false, name, "", *d, 0, false), 0);
}

// A batch into a table without a counter or BLOBs gathers its rows as
// images: every row arrives once, in order, across batch boundaries; a key
// met twice fails the insert with the key violation, and the rollback
// leaves no row.
TEST(nxsqlTableProxyBatchImages, RowsArriveOnceInOrderAndAKeyViolationFailsTheBatch) {
  TProxyWorld world;
  // The plain sizes lie around the batch limit of 256. In the last two cases B repeats row 5's
  // value once far away, at row 200, and once in the very next row.
  const struct {
    int32_t Rows;
    int32_t Repeated;  // the row whose B repeats row 5's, -1 for none
  } cases[] = {{255, -1}, {256, -1}, {257, -1}, {513, -1}, {300, 200}, {300, 6}};
  int32_t made = 0;
  for (const auto& c : cases) {
    const std::string name = "Keyed" + std::to_string(++made);
    SCOPED_TRACE(name + " " + std::to_string(c.Rows) + " " + std::to_string(c.Repeated));
    ASSERT_NO_FATAL_FAILURE(CreateKeyedTable(world, name));
    auto table = world.Open(name);
    TnxSqlDatabaseProxy& proxy = world.Proxy();
    ASSERT_EQ(proxy.TryStartTransaction(false, false), 0);
    try {
      TnxSqlBatchInsertGuard batch(*table);
      EXPECT_TRUE(table->HasBatchStream());
      for (int32_t i = 0; i < c.Rows; ++i) {
        table->InitRecordBuffer();
        table->FindField("A")->SetValue(Variant(i), 0, false);
        // Row 5 holds B = -5, so giving the repeated row -5 as well makes the two collide in the
        // unique index. A has no index and may take any value.
        table->FindField("B")->SetValue(Variant(i == c.Repeated ? -5 : -i), 0, false);
        ASSERT_EQ(table->InsertRecord(false), 0);
        EXPECT_LE(table->BatchRecordCount(), nxSqlBatchRecords);
      }
    } catch (const EnxSqlDatabaseProxyException& e) {
      // An exception in a case without a repeated row is itself a failure: Repeated is then -1,
      // and the message is printed to tell why.
      EXPECT_GE(c.Repeated, 0) << e.what();
      EXPECT_EQ(e.ErrorCode(), 9729);
    }
    EXPECT_FALSE(table->InBatchMode());
    if (c.Repeated >= 0) {
      proxy.RollbackTransaction();
      EXPECT_FALSE(world.Open(name)->First());
      continue;
    }
    // Ends the transaction before the rows are counted, so the reader sees them as committed.
    proxy.CommitTransaction();
    auto reader = world.Open(name);
    int32_t seen = 0;
    for (bool more = reader->First(); more; more = reader->Next(), ++seen) {
      ASSERT_EQ(IntOf(*reader, "A"), seen);
      ASSERT_EQ(IntOf(*reader, "B"), -seen);
    }
    EXPECT_EQ(seen, c.Rows);
  }
}

// Record images in one call: rows a batch still holds go first, then the
// images in their order, once each and found through the index; the row
// in the record buffer is left as it was. The table without a counter or
// BLOBs takes them straight, the others record by record.
TEST(nxsqlTableProxyImages, ImagesFollowTheBatchInOrderThroughTheIndex) {
  TProxyWorld world;
  const struct {
    const char* Kind;
    const char* Index;  // on B = -A, or on (A, B)
    bool Descending;
  } kinds[] = {{"Keyed", "ByB", true}, {"Plain", "ByAB", false}, {"People", "ByAB", false}};
  int32_t made = 0;
  for (const auto& t : kinds) {
    // With 3, rows are still waiting in the batch when the images arrive and have to be written
    // ahead of them; with 0 the images come first.
    for (const int32_t batched : {0, 3}) {
      // One image is the smallest call, and 700 is more than two full batches of 256.
      for (const int32_t count : {1, 700}) {
        // A fresh table each time: the records stand in the order they went in.
        const std::string name = t.Kind + std::to_string(++made);
        SCOPED_TRACE(name + " " + std::to_string(batched) + " " + std::to_string(count));
        if (name.starts_with("Keyed"))
          ASSERT_NO_FATAL_FAILURE(CreateKeyedTable(world, name));
        else
          ASSERT_EQ(world.Db->TableCreate(false, name, "",
                                          *SqlPeopleDictionary(name.starts_with("People")), 0,
                                          false),
                    0);
        auto table = world.Open(name);
        // The images lie back to back without gaps, so this length is also the distance from one
        // to the next.
        const size_t length = size_t(table->RecordLength());
        // Clears the buffer before setting the two fields, so nothing of the row before is copied
        // into the next image.
        const auto fill = [&](int32_t a) {
          table->InitRecordBuffer();
          table->FindField("A")->SetValue(Variant(a), 0, false);
          table->FindField("B")->SetValue(Variant(-a), 0, false);
        };
        std::vector<uint8_t> images;
        {
          TnxSqlBatchInsertGuard batch(*table);
          for (int32_t a = 0; a < batched; ++a) {
            fill(a);
            ASSERT_EQ(table->InsertRecord(false), 0);
          }
          // Goes on counting where the batch stopped: with 3 batched and 700 images, A runs from 0
          // to 702. Had the images overtaken the batch, the first record read back would hold 3
          // and not 0.
          for (int32_t a = batched; a < batched + count; ++a) {
            fill(a);
            images.insert(images.end(), table->RecordBuffer(), table->RecordBuffer() + length);
          }
          // A row that belongs to neither group. It shows whether the call writes over the buffer,
          // and the walks would meet A = -1 if the buffer's row were inserted by mistake.
          fill(-1);
          const std::vector<uint8_t> current(table->RecordBuffer(),
                                             table->RecordBuffer() + length);
          table->InsertRecordImages(images.data(), size_t(count));
          // Compares the bytes and not the address, since the call might use the same buffer and
          // leave another row in it.
          EXPECT_EQ(std::vector<uint8_t>(table->RecordBuffer(), table->RecordBuffer() + length),
                    current);
        }
        const int32_t rows = batched + count;
        auto reader = world.Open(name);
        int32_t seen = 0;
        for (bool more = reader->First(); more; more = reader->Next(), ++seen) {
          ASSERT_EQ(IntOf(*reader, "A"), seen);
          ASSERT_EQ(IntOf(*reader, "B"), -seen);
        }
        EXPECT_EQ(seen, rows);
        // The first walk follows the records as stored. This one goes through the index, so a
        // record written without its key, or under a wrong one, is found too.
        reader->SetActiveIndex(t.Index);
        seen = 0;
        // ByB sorts B upwards, and B is -A, so A comes downwards: of 703 rows the first has B =
        // -702 and therefore A = 702. The index on A and B gives A upwards.
        for (bool more = reader->First(); more; more = reader->Next(), ++seen)
          ASSERT_EQ(IntOf(*reader, "A"), t.Descending ? rows - 1 - seen : seen);
        EXPECT_EQ(seen, rows);
      }
    }
  }
}

// A key met twice among the images fails the call; the rollback leaves
// none of them.
TEST(nxsqlTableProxyImages, AKeyViolationAmongTheImagesLeavesNoRowAfterTheRollback) {
  TProxyWorld world;
  ASSERT_NO_FATAL_FAILURE(CreateKeyedTable(world));
  for (const char* name : {"Keyed", "Plain", "People"}) {
    SCOPED_TRACE(name);
    auto table = world.Open(name);
    const size_t length = size_t(table->RecordLength());
    std::vector<uint8_t> images;
    // The third image repeats the first. With A always 0 this collides in either unique index, on
    // B alone as 1 and on A and B as (0, 1).
    for (const int32_t b : {1, 2, 1}) {
      table->InitRecordBuffer();
      table->FindField("A")->SetValue(Variant(0), 0, false);
      table->FindField("B")->SetValue(Variant(b), 0, false);
      images.insert(images.end(), table->RecordBuffer(), table->RecordBuffer() + length);
    }
    TnxSqlDatabaseProxy& proxy = world.Proxy();
    ASSERT_EQ(proxy.TryStartTransaction(false, false), 0);
    try {
      table->InsertRecordImages(images.data(), 3);
      ADD_FAILURE() << "no key violation";
    } catch (const EnxSqlDatabaseProxyException& e) {
      EXPECT_EQ(e.ErrorCode(), 9729);
    }
    proxy.RollbackTransaction();
    // The first two images had good keys, and they must be gone as well.
    EXPECT_FALSE(table->First());
  }
}

// --------------------------------------------------------- close requests

TEST(nxsqlTableProxyCloseRequest, TheTableAsksTheProxyToLetItsCursorGo) {
  TProxyWorld world;
  auto table = world.Open("Plain");
  TnxServerDatabase* other = world.Database();
  int asked = 0;
  // The handler counts the requests and keeps the cursor, so the other session's delete still
  // meets an open table.
  table->SetCloseRequestHandler([](TnxSqlTableProxy&, void* d) { ++*static_cast<int*>(d); },
                                &asked);
  // Held on to: the delete is refused, the handler was asked on this thread.
  EXPECT_EQ(other->DoTableDelete("Plain", ""), 10031);
  // At least one, since the engine is free to ask more than once before it gives up.
  EXPECT_GE(asked, 1);
  table->SetCloseRequestHandler(nullptr, nullptr);
  asked = 0;
  EXPECT_EQ(other->DoTableDelete("Plain", ""), 10031);
  // Without a handler the delete is refused just the same, and the counter shows that the old
  // handler is no longer called.
  EXPECT_EQ(asked, 0);
  // A handler that lets the cursor go lets the delete through.
  table->SetCloseRequestHandler([](TnxSqlTableProxy& t, void*) { t.ReleaseCursor(); }, nullptr);
  EXPECT_EQ(other->DoTableDelete("Plain", ""), 0);
  EXPECT_EQ(table->GetCursor(), nullptr);
  EXPECT_FALSE(world.Proxy().TableExists("Plain", ""));
}

// ----------------------------------------------------------- last autoinc

TEST(nxsqlTableProxyAutoInc, TheLastValueIsThisConnectionsOwnWhileAnotherSessionInserts) {
  TProxyWorld world;
  TnxServerDatabase* other = world.Database();
  auto mine = world.Open("Plain");
  auto theirs = world.Open("Plain", 1, other);
  Variant last;
  world.Proxy().GetLastAutoIncValue(last);
  // Before the first insert of this connection there is no last value, and that is told as null
  // and not as 0.
  EXPECT_TRUE(last.IsNull());
  // Returns nothing, because a fatal assertion can only stand in a function without a result.
  const auto insert = [](TnxSqlTableProxy& table, int32_t a) {
    table.InitRecordBuffer();
    table.FindField("A")->SetValue(Variant(a), 0, false);
    table.FindField("B")->SetValue(Variant(0), 0, false);
    ASSERT_EQ(table.InsertRecord(false), 0);
  };
  insert(*mine, 1);    // id 1
  insert(*theirs, 2);  // id 2
  world.Proxy().GetLastAutoIncValue(last);
  // The other session has drawn id 2 from the same counter in the meantime, but the last value
  // belongs to the connection and stays 1.
  EXPECT_EQ(last.AsInteger(), 1);
  {
    TnxSqlBatchInsertGuard batch(*mine);
    insert(*mine, 3);  // id 3
    insert(*mine, 4);  // id 4
  }
  insert(*theirs, 5);  // id 5
  world.Proxy().GetLastAutoIncValue(last);
  // After the batch it is the id of its last row, not the first and not the 5 the other session
  // has drawn since.
  EXPECT_EQ(last.AsInteger(), 4);
  world.Proxy(other).GetLastAutoIncValue(last);
  EXPECT_EQ(last.AsInteger(), 5);
  // A given value uses no counter and leaves the last value alone.
  mine->InitRecordBuffer();
  mine->FindField("Id")->SetValue(Variant(90), 0, false);
  mine->FindField("A")->SetValue(Variant(90), 0, false);
  mine->FindField("B")->SetValue(Variant(0), 0, false);
  ASSERT_EQ(mine->InsertRecord(false), 0);
  world.Proxy().GetLastAutoIncValue(last);
  EXPECT_EQ(last.AsInteger(), 4);
}

}  // namespace
}  // namespace nx::test

// ----------------------------------------------------------------- indexes

namespace nx::test {
namespace {

// The code an engine exception carries, 0 when the call did not raise it.
template <class TCall>
int32_t TableCode(TCall&& call) {
  // Only the table proxy's exception is turned into a code. One of another kind passes through and
  // fails the calling test.
  try {
    call();
  } catch (const EnxSqlTableProxyException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// The text of a plain exception, empty when nothing was raised. Engine exceptions are caught first
// and give a fixed text, so a test that expects a plain message cannot be met by an engine error.
template <class TCall>
std::string PlainMessage(TCall&& call) {
  try {
    call();
  } catch (const EnxBaseException&) {
    return "engine exception";
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// Adds the next segment to a key; the order of the calls is the order of the segments. A text
// field needs the text descriptor class, and only that one has a case setting, so ignoreCase has
// no effect without text.
TnxKeyFieldDescriptor& KeyField(TnxCompKeyDescriptor& key, int32_t field, bool text,
                                bool ignoreCase = false, TnxNullBehaviour nulls = nbTop) {
  TnxKeyFieldDescriptor& keyField =
      key.AddKeyField(field, text ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
  if (text) static_cast<TnxTextKeyFieldDescriptor&>(keyField).SetIgnoreCase(ignoreCase);
  keyField.SetNullBehaviour(nulls);
  return keyField;
}

// Adds an index that allows duplicates and returns its key, still without segments, for the caller
// to fill. The reference points into the dictionary and must not be used longer than it.
TnxCompKeyDescriptor& CompIndex(TnxMainIndicesDescriptor& indices, const char* name) {
  return static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex(name, 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
}

// Id, A, B, Name (20) under the table locale 1033; the sequential access
// index, then composite indexes (the first, "A_B", the default) that suit a search on A,
// B or Name in some ways and not in others.
std::unique_ptr<TnxServerDataDict> IndexedDictionary() {
  // Fields are numbered as they are added: Id 0, A 1, B 2, Name 3. The key fields below use these
  // numbers, so a field put in between would shift them all.
  auto d = TnxServerDataDict::Create();
  d->CreateLocaleDescriptor().SetLocale(1033);
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtAutoInc, 0, 0, false);
  f.AddField("A", "", nxtInt32, 0, 0, false);
  f.AddField("B", "", nxtInt32, 0, 0, false);
  f.AddField("Name", "", nxtNullString, 20, 0, false);
  d->CreateAutoIncDescriptor();
  // The server's dictionary starts with the sequential access index.
  auto& indices = d->EnsureIndicesDescriptor();
  // The index at number 0 is there already, so "A_B" becomes number 1, and setting the default
  // index at the end depends on that.
  EXPECT_EQ(indices.Index(0).Name(), nxSqlSequentialAccessIndexName);
  TnxCompKeyDescriptor& ab = CompIndex(indices, "A_B");
  KeyField(ab, 1, false);
  KeyField(ab, 2, false);
  TnxCompKeyDescriptor& ba = CompIndex(indices, "B_A");
  KeyField(ba, 2, false);
  KeyField(ba, 1, false);
  // The null behaviour decides which rows get a key at all: nbFilterNull leaves out those where A
  // is null, and nbFilterNonNull, in the next index, those where it is not.
  KeyField(CompIndex(indices, "A_NoNulls"), 1, false, false, nbFilterNull);
  KeyField(CompIndex(indices, "A_OnlyNulls"), 1, false, false, nbFilterNonNull);
  // The filter sits on the second segment, yet it matters to a search on A: a row with A = 3 and B
  // null has no key here and would be missed.
  TnxCompKeyDescriptor& abNoNulls = CompIndex(indices, "A_B_NoNulls");
  KeyField(abNoNulls, 1, false);
  KeyField(abNoNulls, 2, false, false, nbFilterNull);
  KeyField(CompIndex(indices, "Name_CI"), 3, true, true);
  KeyField(CompIndex(indices, "Name_CS"), 3, true, false);
  // Gives this segment a locale of its own, different from the table's 1033, so it differs from
  // "Name_CI" in nothing else.
  KeyField(CompIndex(indices, "Name_DE"), 3, true, true).CreateLocaleDescriptor().SetLocale(1031);
  indices.SetDefaultIndex(1);
  d->CheckValid(true);
  return d;
}

// Sets up two tables: People with the fixture rows and their order to compare, and Indexed with no
// rows, whose many indexes serve the questions about descriptors.
class nxsqlTableProxyIndexes : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(World.Db->TableCreate(false, "Indexed", "", *IndexedDictionary(), 0, false), 0);
    Fixture = ReadTsvFixture("people.tsv");
    People = World.Open("People");
    ASSERT_NE(People, nullptr);
    ASSERT_NO_FATAL_FAILURE(LoadFixture(*People, Fixture));
  }
  void TearDown() override { People.reset(); }

  std::vector<std::string> IndexNames(TnxSqlTableProxy& table) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < table.GetIndexCount(); ++i) {
      std::string name;
      table.GetIndexName(i, name);
      names.push_back(name);
    }
    return names;
  }
  std::vector<int32_t> WalkIds(TnxSqlTableProxy& table) {
    std::vector<int32_t> ids;
    for (bool more = table.First(); more; more = table.Next()) ids.push_back(IntOf(table, "Id"));
    return ids;
  }

  TProxyWorld World;
  TTsvTable Fixture;
  std::unique_ptr<TnxSqlTableProxy> People;
};

TEST_F(nxsqlTableProxyIndexes, IndexesAreFoundByNumberAndByNameInAnyCase) {
  EXPECT_EQ(IndexNames(*People),
            (std::vector<std::string>{"Sequential Access Index", "ByAB", "ByName"}));
  struct TCase {
    int32_t Number;
    const char* Name;
  };
  // A number out of range on either side gives a fixed name and raises nothing. The name starts as
  // "stale", so a call that leaves its output alone is noticed.
  const TCase byNumber[] = {{1, "ByAB"}, {2, "ByName"}, {3, "$$$UnKnOwN$$$"},
                            {-1, "$$$UnKnOwN$$$"}};
  for (const TCase& c : byNumber) {
    std::string name = "stale";
    People->GetIndexName(c.Number, name);
    EXPECT_EQ(name, c.Name) << c.Number;
  }
  // Names match whole and in any case: "byab" finds 1, while "ByA", only the start of a name,
  // gives -1. So does the empty name here, although activating it selects the default index.
  const TCase byName[] = {{0, "sequential access index"}, {1, "byab"}, {2, "BYNAME"},
                          {-1, "ByA"}, {-1, ""}, {-1, "NoSuchIndex"}};
  for (const TCase& c : byName) EXPECT_EQ(People->GetIndexNumber(c.Name), c.Number) << c.Name;
}

TEST_F(nxsqlTableProxyIndexes, InfoDescribesTheKeyAndRefusesAMissingIndex) {
  auto indexed = World.Open("Indexed");
  struct TCase {
    TnxSqlTableProxy* Table;
    const char* Name;
    uint8_t Mode;
    std::vector<int32_t> Fields;
    std::vector<bool> Text, IgnoreCase;
    std::vector<TnxNullBehaviour> Nulls;
  };
  const TCase cases[] = {
      {People.get(), "byab", nxIndexUnique, {1, 2}, {false, false}, {false, false}, {nbTop, nbTop}},
      {People.get(), "ByName", nxIndexDuplicates, {3}, {true}, {true}, {nbTop}},
      {indexed.get(), "Sequential Access Index", nxIndexUnique, {}, {}, {}, {}},
      {indexed.get(), "A_B_NoNulls", nxIndexDuplicates, {1, 2}, {false, false}, {false, false},
       {nbTop, nbFilterNull}},
      {indexed.get(), "Name_CS", nxIndexDuplicates, {3}, {true}, {false}, {nbTop}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The outputs start with values that are wrong for every case, so each must really be written.
    // The array starts with 5 segments and must shrink to the count, down to none for the
    // sequential access index.
    uint8_t mode = 99;
    std::string constraint = "stale";
    TnxSqlIndexSegmentInfoArray segments(5);
    int32_t count = -1;
    bool filtered = true;
    c.Table->GetIndexInfo(c.Name, mode, constraint, segments, count, filtered);
    EXPECT_EQ(mode, c.Mode);
    EXPECT_EQ(constraint, "");
    EXPECT_FALSE(filtered);
    // Fatal, because the loop below reads the expected lists by the position in the returned
    // array.
    ASSERT_EQ(count, int32_t(c.Fields.size()));
    ASSERT_EQ(segments.size(), c.Fields.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].FieldNumber, c.Fields[i]);
      EXPECT_EQ(segments[i].IsTextKey, c.Text[i]);
      EXPECT_EQ(segments[i].IgnoreCase, c.IgnoreCase[i]);
      EXPECT_EQ(segments[i].NullBehaviour, c.Nulls[i]);
      EXPECT_TRUE(segments[i].Ascending);
    }
  }
  // The locale a text segment compares in: the table's, or its own.
  TnxSqlIndexSegmentInfoArray segments;
  uint8_t mode;
  std::string constraint;
  int32_t count;
  bool filtered;
  indexed->GetIndexInfo("Name_DE", mode, constraint, segments, count, filtered);
  ASSERT_EQ(count, 1);
  ASSERT_NE(segments[0].LocaleDescriptor, nullptr);
  EXPECT_EQ(segments[0].LocaleDescriptor->GetLocale(), 1031u);
  EXPECT_EQ(TableCode([&] {
              People->GetIndexInfo("NoSuchIndex", mode, constraint, segments, count, filtered);
            }),
            9997);
}

TEST_F(nxsqlTableProxyIndexes, AFieldInSeveralIndexesGetsThoseThatServeTheSearch) {
  auto indexed = World.Open("Indexed");
  struct TCase {
    const char* Column;
    bool TextMatch, NullsSearched, SkipCaseSensitive;
    std::vector<std::string> Expected;
  };
  // A search on A can use "A_B", where A leads, but not "B_A". "A_OnlyNulls" joins when nulls are
  // searched, as it holds just those rows. A text match on Name leaves only "Name_CI": "Name_CS"
  // tells case apart and "Name_DE" compares in another locale.
  const TCase cases[] = {
      // Any index with a segment that leaves out nulls misses rows.
      {"A", false, false, false, {"A_B"}},
      {"A", false, true, false, {"A_B", "A_OnlyNulls"}},
      {"A", true, false, false, {}},  // not text
      {"B", false, false, false, {"B_A"}},
      {"Name", false, false, false, {"Name_CI", "Name_CS", "Name_DE"}},
      {"Name", false, false, true, {"Name_CI", "Name_DE"}},
      {"Name", true, false, false, {"Name_CI"}},  // ignores case, in the column's locale
      {"Name", true, true, true, {"Name_CI"}},
      {"Id", false, false, false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Column) + (c.TextMatch ? " text" : "") +
                 (c.NullsSearched ? " nulls" : "") + (c.SkipCaseSensitive ? " skip-cs" : ""));
    // Found names are added behind what the array holds, while the returned number counts only the
    // new ones; "kept" must stay in front.
    TnxSqlStringArray names{"kept"};
    const int32_t found = indexed->GetIndicesForField(*indexed->FindField(c.Column), c.TextMatch,
                                                      c.NullsSearched, c.SkipCaseSensitive, names);
    EXPECT_EQ(found, int32_t(c.Expected.size()));
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.Expected.begin(), c.Expected.end());
    EXPECT_EQ(names, expected);
  }
}

TEST_F(nxsqlTableProxyIndexes, AnEmptyNameSelectsTheDefaultIndex) {
  auto indexed = World.Open("Indexed");
  People->SetActiveIndex("");
  EXPECT_EQ(People->GetActiveIndexNumber(), 0);
  indexed->SetActiveIndex("");
  EXPECT_EQ(indexed->GetActiveIndexNumber(), 1);
  // Indexed reports a primary key, its dictionary having made index number 1 the default. People,
  // whose default is number 0, reports none.
  EXPECT_FALSE(People->HasPrimaryKey());
  EXPECT_TRUE(indexed->HasPrimaryKey());
}

TEST_F(nxsqlTableProxyIndexes, AnIndexAddedToATableWithRowsOrdersThem) {
  TSqliteTable sqlite(Fixture);
  const std::string columns[] = {"B", "A", "Note"};  // the memo stays out of the key
  // The memo is dropped from the key without an error, which leaves two segments, B and A. They
  // can be unique because A and B together already are.
  People->AddIndex("ByBA", columns, nxIndexUnique, false, false);
  EXPECT_EQ(IndexNames(*People), (std::vector<std::string>{"Sequential Access Index", "ByAB",
                                                            "ByName", "ByBA"}));
  TnxSqlIndexSegmentInfoArray segments;
  uint8_t mode;
  std::string constraint;
  int32_t count;
  bool filtered;
  People->GetIndexInfo("ByBA", mode, constraint, segments, count, filtered);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(segments[0].FieldNumber, 2);
  EXPECT_EQ(segments[1].FieldNumber, 1);
  People->SetActiveIndex("ByBA");
  EXPECT_EQ(WalkIds(*People), sqlite.Ids("SELECT id FROM t ORDER BY b, a"));

  // The same name again: the old index goes first, and activating the
  // name switches to the new one although the name is the active one.
  const std::string byA[] = {"A"};
  People->AddIndex("ByBA", byA, nxIndexDuplicates, false, false);
  // Still four: the new index took the old one's place under the name and was not added beside it.
  EXPECT_EQ(People->GetIndexCount(), 4);
  People->SetActiveIndex("ByBA");
  EXPECT_EQ(People->GetActiveIndexNumber(), 3);
  EXPECT_EQ(WalkIds(*People), sqlite.Ids("SELECT id FROM t ORDER BY a, id"));

  // Large objects alone: a key without segment, which the table refuses;
  // nothing is added and nothing raised.
  const std::string blobs[] = {"Note", "Data"};
  EXPECT_NO_THROW(People->AddIndex("ByNote", blobs, nxIndexDuplicates, false, false));
  EXPECT_EQ(People->GetIndexNumber("ByNote"), -1);
  EXPECT_EQ(People->GetIndexCount(), 4);
}

TEST_F(nxsqlTableProxyIndexes, DuplicatesUnderAUniqueIndexRaiseAndAddNothing) {
  struct TCase {
    uint8_t Mode;
    bool IgnoreCase;
    std::vector<std::optional<std::string>> Names;
    int32_t Code;
  };
  // Under nxIndexUnique two nulls collide, while nxIndexUniqueUnlessNull lets any number of them
  // in and still checks the values. "x" and "X" are the same key only when case is ignored.
  const TCase cases[] = {
      {nxIndexUnique, false, {std::nullopt, std::nullopt, "x"}, 9729},
      {nxIndexUniqueUnlessNull, false, {std::nullopt, std::nullopt, "x"}, 0},
      {nxIndexUniqueUnlessNull, true, {"x", "X", std::nullopt}, 9729},
      {nxIndexUniqueUnlessNull, false, {"x", "X", std::nullopt}, 0},
      {nxIndexDuplicates, false, {"x", "x"}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Mode) * 10 + int(c.IgnoreCase));
    auto plain = World.Open("Plain");
    // A case that fails keeps its table, and so its rows, for the next one; they have to go before
    // new names are tried.
    plain->DeleteAllRecords();
    int32_t a = 0;
    for (const auto& name : c.Names) {
      plain->InitRecordBuffer();
      // B is not set, so the rising A alone keeps the rows apart in the unique index on A and B.
      plain->FindField("A")->SetValue(Variant(++a), 0, false);
      plain->FindField("Name")->SetValue(name ? Variant(*name) : Variant::Null(), 0, false);
      ASSERT_EQ(plain->InsertRecord(false), 0);
    }
    const std::string columns[] = {"Name"};
    EXPECT_EQ(TableCode([&] { plain->AddIndex("Probe", columns, c.Mode, false, c.IgnoreCase); }),
              c.Code);
    EXPECT_EQ(plain->GetIndexNumber("Probe") >= 0, c.Code == 0);
    EXPECT_EQ(plain->GetIndexCount(), c.Code == 0 ? 4 : 3);
    if (c.Code == 0) {
      plain->SetActiveIndex("Probe");
      EXPECT_EQ(int32_t(WalkIds(*plain).size()), a);  // every row has its key
      plain->SetActiveIndex("ByAB");
      const std::string byAB[] = {"A", "B"};  // the name is taken by the next case's table
      EXPECT_NO_THROW(plain->AddIndex("Probe", byAB, nxIndexDuplicates, false, false));
    }
    // The proxy has to go before the delete, which an open table would refuse. Creating the table
    // anew brings it back to its own three indexes for the next case.
    plain.reset();
    if (c.Code == 0) {
      ASSERT_EQ(World.Db->DoTableDelete("Plain", ""), 0);
      ASSERT_EQ(World.Db->TableCreate(false, "Plain", "", *SqlPeopleDictionary(false), 0, false),
                0);
    }
  }
}

TEST_F(nxsqlTableProxyIndexes, ThePrimaryKeyAndTheColumnsAreChecked) {
  auto indexed = World.Open("Indexed");
  const std::string columns[] = {"A"};
  EXPECT_EQ(PlainMessage([&] { indexed->AddIndex("Pk", columns, 0, true, false); }),
            "Table Indexed already has a primary key");
  // One good column does not help: the unknown one refuses the whole index, and the count below
  // shows that nothing was added.
  const std::string unknown[] = {"A", "Nope"};
  EXPECT_EQ(PlainMessage([&] { People->AddIndex("X", unknown, 2, false, false); }),
            "Error in AddIndex list. Unknown column:Nope");
  EXPECT_EQ(People->GetIndexCount(), 3);
  EXPECT_EQ(indexed->GetIndexNumber("Pk"), -1);
  // The sequential access index is no primary key.
  const std::string name[] = {"Name"};
  People->AddIndex("Pk", name, nxIndexDuplicates, true, false);
  EXPECT_EQ(People->GetIndexNumber("Pk"), 3);
}

TEST_F(nxsqlTableProxyIndexes, AKeyTooWideForThePageAddsNothingAndRaisesNothing) {
  TnxDataDictionary* dictionary = People->GetCursor()->GetDataDictionary();
  // Read from the table itself, so the widths follow its page size. If 4000 bytes were usable, the
  // loop would stop at 976: 4 * (976 + 12) + 44 is 3996 and fits, while 980 gives 4012.
  const int32_t usable = dictionary->FilesDescriptor().File(0).GetUsableBlockSize();
  // Duplicates allowed, one text segment with a null flag: the key is the
  // text's bytes and one flag byte, rounded up to 4; it fits while
  // 4 * (key + 12) + 44 is below the usable size.
  int32_t fitting = 36;
  while (4 * (fitting + 4 + 12) + 44 < usable) fitting += 4;
  auto d = TnxServerDataDict::Create();
  // The stored length is one more than the declared one, and the null flag adds another byte:
  // fitting - 2 gives a key of exactly fitting. The second field, at fitting + 2, gives fitting +
  // 4, the first width that no longer fits.
  d->FieldsDescriptor().AddField("Fits", "", nxtNullString, fitting - 2, 0, false);
  d->FieldsDescriptor().AddField("TooWide", "", nxtNullString, fitting + 2, 0, false);
  d->CheckValid(true);
  ASSERT_EQ(d->FieldsDescriptor().Field(0).fdLength(), fitting - 1);
  ASSERT_EQ(World.Db->TableCreate(false, "Wide", "", *d, 0, false), 0);
  auto wide = World.Open("Wide");
  const std::string fits[] = {"Fits"}, tooWide[] = {"TooWide"};
  EXPECT_NO_THROW(wide->AddIndex("ByTooWide", tooWide, nxIndexDuplicates, false, false));
  EXPECT_EQ(wide->GetIndexNumber("ByTooWide"), -1);
  wide->AddIndex("ByFits", fits, nxIndexDuplicates, false, false);
  // Number 1, right behind the sequential access index, so the refused index has left no gap.
  EXPECT_EQ(wide->GetIndexNumber("ByFits"), 1);
}

// ------------------------------------------------------ replacing a cursor

TEST_F(nxsqlTableProxyIndexes, AReplacedCursorComesWithItsIndexAndStartsAfresh) {
  TSqliteTable sqlite(Fixture);
  ASSERT_EQ(World.Db->TableCreate(false, "People2", "", *SqlPeopleDictionary(true), 0, false), 0);
  {
    auto people2 = World.Open("People2");
    // Inserted out of order, so that the walk further down can tell the index order, 10, 20, 30,
    // from the order of the records.
    for (int32_t a : {30, 10, 20}) {
      people2->InitRecordBuffer();
      people2->FindField("A")->SetValue(Variant(a), 0, false);
      people2->FindField("B")->SetValue(Variant(a + 1), 0, false);
      ASSERT_EQ(people2->InsertRecord(false), 0);
    }
  }
  int asked = 0;
  // Set on the proxy before its cursor is replaced, to see whether the handler still answers for
  // the table that comes with the new one.
  People->SetCloseRequestHandler([](TnxSqlTableProxy&, void* d) { ++*static_cast<int*>(d); },
                                 &asked);
  People->SetActiveIndex("ByName");
  People->FindKey(Variant(std::string("bob")));

  // The other's index is taken over, its range and position are not.
  auto other = World.Open("People2");
  other->SetActiveIndex("ByAB");
  other->FindKey(Variant(20));
  ASSERT_TRUE(other->First());
  // The call takes ownership, hence release. People gives up its own index and its range on "bob"
  // and goes on with the other's cursor.
  People->ReplaceCursorFrom(other.release());
  EXPECT_EQ(People->ActiveIndexName(), "ByAB");
  EXPECT_EQ(People->GetActiveIndexNumber(), 1);
  std::vector<int32_t> as, bs;
  for (bool more = People->First(); more; more = People->Next()) {
    as.push_back(IntOf(*People, "A"));
    bs.push_back(IntOf(*People, "B"));
  }
  // All three rows, although the other proxy had been narrowed to 20 and stood on that row.
  EXPECT_EQ(as, (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(bs, (std::vector<int32_t>{11, 21, 31}));

  // The close request now comes from the new table; the old cursor went
  // with the other proxy, so nothing holds "People" any more.
  TnxServerDatabase* elsewhere = World.Database();
  EXPECT_EQ(elsewhere->DoTableDelete("People2", ""), 10031);
  EXPECT_GE(asked, 1);
  EXPECT_EQ(elsewhere->DoTableDelete("People", ""), 0);

  // No index chosen on the other: the default index.
  ASSERT_EQ(World.Db->TableCreate(false, "People", "", *SqlPeopleDictionary(true), 0, false), 0);
  auto fresh = World.Open("People");
  People->ReplaceCursorFrom(fresh.release());
  // Neither the index chosen earlier on this proxy nor a name from the other is left, so the
  // default at number 0 applies.
  EXPECT_EQ(People->GetActiveIndexNumber(), 0);
  EXPECT_FALSE(People->First());
}

// The range's keys follow the record: after a cursor of a longer record is
// taken over, a range keys on the whole of a long name.
TEST_F(nxsqlTableProxyIndexes, ARangeAfterACursorOfALongerRecordKeysOnTheWholeValue) {
  const std::vector<Variant> from{Variant(std::string("b"))}, to{Variant(std::string("d"))};
  People->SetActiveIndex("ByName");
  // Sets and walks a range while the record is still the short one, so that the key space of the
  // range has been used at that size before the longer record arrives.
  People->SetRange(from, to, 1, 1, true, false, 0);
  EXPECT_FALSE(WalkIds(*People).empty());

  ASSERT_EQ(World.Db->TableCreate(false, "Wide", "", *SqlPeopleDictionary(true, 200), 0, false),
            0);
  // The four names share these 150 characters and differ only in the one after them. A key cut to
  // a shorter length would make them equal, and the range from 2 to 3 would no longer pick two
  // rows.
  const std::string stem(150, 'x');
  auto wide = World.Open("Wide");
  for (int32_t a : {1, 2, 3, 4}) {
    wide->InitRecordBuffer();
    wide->FindField("A")->SetValue(Variant(a), 0, false);
    wide->FindField("B")->SetValue(Variant(a), 0, false);
    wide->FindField("Name")->SetValue(Variant(stem + char('0' + a)), 0, false);
    ASSERT_EQ(wide->InsertRecord(false), 0);
  }
  People->ReplaceCursorFrom(wide.release());
  People->SetActiveIndex("ByName");
  const std::vector<Variant> low{Variant(stem + '2')}, high{Variant(stem + '3')};
  People->SetRange(low, high, 1, 1, true, true, 0);
  std::vector<int32_t> as;
  for (bool more = People->First(); more; more = People->Next()) as.push_back(IntOf(*People, "A"));
  EXPECT_EQ(as, (std::vector<int32_t>{2, 3}));
}

TEST_F(nxsqlTableProxyIndexes, ACursorOfOtherColumnsIsRefusedAndNothingChanges) {
  auto wrong = World.Open("Plain");
  People->SetActiveIndex("ByAB");
  // Passes the pointer without release, because a refused cursor stays with its owner; the next
  // check finds it still in place. Plain lacks the BLOB columns of People, so the fields do not
  // match.
  EXPECT_EQ(TableCode([&] { People->ReplaceCursorFrom(wrong.get()); }), 10003);
  EXPECT_NE(wrong->GetCursor(), nullptr);
  EXPECT_EQ(int32_t(WalkIds(*People).size()), int32_t(Fixture.Rows.size()));
}

// ------------------------------------------------------------- key scans

struct TKeys {
  std::vector<uint64_t> Refs;
  // The largest value stands for no limit, as no scan here gathers so many references.
  size_t StopAfter = SIZE_MAX;
};

// Adds first and compares afterwards, so with a limit of 3 the sizes 1 and 2 go on and the third
// key is kept and ends the scan. The set parameter belongs to the callback's type and is not used.
bool CollectKey(void* data, TnxSqlRefNrSet*, uint64_t refNr) {
  auto& keys = *static_cast<TKeys*>(data);
  keys.Refs.push_back(refNr);
  return keys.Refs.size() < keys.StopAfter;
}

TEST_F(nxsqlTableProxyIndexes, KeyScansVisitTheIndexInKeyOrderWithinTheRange) {
  TSqliteTable sqlite(Fixture);
  const std::string byName = " ORDER BY name COLLATE NOCASE, id";
  struct TCase {
    const char* Label;
    const char* Index;
    std::optional<Variant> Key;
    size_t StopAfter;
    std::string Sql;
  };
  const TCase cases[] = {
      {"whole index", "ByName", std::nullopt, SIZE_MAX, "SELECT id FROM t" + byName},
      {"one key", "ByName", Variant(std::string("BOB")), SIZE_MAX,
       "SELECT id FROM t WHERE name = 'bob' COLLATE NOCASE" + byName},
      {"stopped", "ByName", std::nullopt, 3, "SELECT id FROM t" + byName + " LIMIT 3"},
      {"two segments", "ByAB", std::nullopt, SIZE_MAX, "SELECT id FROM t ORDER BY a, b"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // Switches the index before the key or the reset, since both work on the active one.
    People->SetActiveIndex(c.Index);
    if (c.Key)
      People->FindKey(*c.Key);
    else
      ASSERT_EQ(People->ResetRange(), 0);
    // A key scan goes on from the cursor's position, so it is put at the beginning of the index,
    // or of the range when a key was given.
    ASSERT_EQ(People->GetCursor()->DoSetToBegin(), 0);
    TKeys keys;
    keys.StopAfter = c.StopAfter;
    People->ScanIndexKeys(nullptr, &CollectKey, &keys);
    std::vector<int32_t> ids;
    for (uint64_t refNr : keys.Refs) {
      // The scan hands out references and no records. The rows are fetched once it is over, so
      // that reading them cannot move the cursor while it runs.
      ASSERT_EQ(People->GetRecordByRef(refNr), 0);
      ids.push_back(IntOf(*People, "Id"));
    }
    EXPECT_EQ(ids, sqlite.Ids(c.Sql));
  }
  // The visitor's exception comes through; without an index nothing is
  // visited.
  const auto raise = [](void*, TnxSqlRefNrSet*, uint64_t) -> bool {
    throw Exception("visitor failed");
  };
  ASSERT_EQ(People->GetCursor()->DoSetToBegin(), 0);
  EXPECT_THROW(People->ScanIndexKeys(nullptr, raise, nullptr), Exception);
  // Takes the index away from the cursor directly, leaving nothing whose keys could be visited;
  // the scan must then simply return.
  People->GetCursor()->DoSwitchToIndex(std::nullopt, -1, false);
  TKeys none;
  People->ScanIndexKeys(nullptr, &CollectKey, &none);
  EXPECT_TRUE(none.Refs.empty());
}

}  // namespace
}  // namespace nx::test
