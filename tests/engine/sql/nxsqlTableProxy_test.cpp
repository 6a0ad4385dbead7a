// The table proxy on a real engine: key ranges and scans against the same
// rows in SQLite, navigation at the end and on deleted records, batches,
// a failed batch rolled back, and the last auto-increment value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlRecordHash.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx::test {
namespace {

class nxsqlTableProxyFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Fixture = ReadTsvFixture("people.tsv");
    ASSERT_FALSE(Fixture.Rows.empty());
    Table = World.Open("People");
    ASSERT_NE(Table, nullptr);
    ASSERT_NO_FATAL_FAILURE(LoadFixture(*Table, Fixture));
  }
  void TearDown() override { Table.reset(); }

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
  std::vector<Variant> Start, End;
  int32_t StartCount, EndCount;
  bool StartInclusive, EndInclusive;
  int32_t Partial;
  const char* Sql;  // ids in the index's order
};

Variant Int(int32_t v) { return Variant(v); }
Variant Text(const char* v) { return Variant(std::string(v)); }

TEST_F(nxsqlTableProxyFixture, RangesSelectWhatTheWhereClauseSelects) {
  TSqliteTable sqlite(Fixture);
  const std::string ab = " ORDER BY a, b";
  const std::string byName = " ORDER BY name COLLATE NOCASE, id";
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
    Table->SetActiveIndex(c.Index);
    Table->SetRange(c.Start, c.End, c.StartCount, c.EndCount, c.StartInclusive, c.EndInclusive,
                    c.Partial);
    const std::string order = std::string(c.Index) == "ByAB" ? ab : byName;
    const std::vector<int32_t> expected =
        sqlite.Ids("SELECT id FROM t WHERE " + std::string(c.Sql) + order);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(WalkIds(), expected);
    EXPECT_EQ(Table->GetRecordCount(), int32_t(expected.size()));
    EXPECT_EQ(Table->ResetRange(), 0);
  }
}

struct TScanned {
  std::vector<int32_t> Ids;
  std::vector<std::pair<int32_t, int32_t>> AB;
};

bool CollectRow(TnxSqlTableProxy& table, void* data) {
  auto& scanned = *static_cast<TScanned*>(data);
  scanned.Ids.push_back(IntOf(table, "Id"));
  scanned.AB.emplace_back(IntOf(table, "A"), IntOf(table, "B"));
  return true;
}

TEST_F(nxsqlTableProxyFixture, ScansVisitTheRowsInIndexOrderBothWays) {
  TSqliteTable sqlite(Fixture);
  Table->SetActiveIndex("ByAB");
  for (const bool ownBuffer : {false, true}) {
    SCOPED_TRACE(ownBuffer ? "own buffer" : "in place");
    uint8_t* const buffer = Table->RecordBuffer();
    TScanned forward, backward;
    ASSERT_EQ(Table->ResetRange(), 0);
    ASSERT_TRUE(Table->First());
    Table->GetCursor()->DoSetToBegin();
    Table->ScanRecords(&forward, false, ownBuffer, &CollectRow);
    EXPECT_TRUE(Table->Eof());
    EXPECT_EQ(Table->RecordBuffer(), buffer);
    EXPECT_EQ(forward.Ids, sqlite.Ids("SELECT id FROM t ORDER BY a, b"));
    EXPECT_TRUE(std::is_sorted(forward.AB.begin(), forward.AB.end()));
    Table->GetCursor()->DoSetToEnd();
    Table->ScanRecords(&backward, true, ownBuffer, &CollectRow);
    EXPECT_EQ(backward.Ids, sqlite.Ids("SELECT id FROM t ORDER BY a DESC, b DESC"));
  }
}

TEST_F(nxsqlTableProxyFixture, AScanStopsWhenTheVisitorSaysSoAndCarriesItsException) {
  Table->SetActiveIndex("ByAB");
  int visited = 0;
  const auto stopAtThree = [](TnxSqlTableProxy&, void* data) {
    return ++*static_cast<int*>(data) < 3;
  };
  Table->GetCursor()->DoSetToBegin();
  Table->ScanRecords(&visited, false, false, stopAtThree);
  EXPECT_EQ(visited, 3);
  const auto raise = [](TnxSqlTableProxy&, void*) -> bool { throw Exception("visitor failed"); };
  Table->GetCursor()->DoSetToBegin();
  uint8_t* const buffer = Table->RecordBuffer();
  EXPECT_THROW(Table->ScanRecords(nullptr, false, false, raise), Exception);
  EXPECT_EQ(Table->RecordBuffer(), buffer);
}

// ---------------------------------------------------------------- navigation

TEST_F(nxsqlTableProxyFixture, TheEndSetsTheFlagAndTheReferenceIsThenZero) {
  Table->SetActiveIndex("ByAB");
  Table->FindKey(Int(1));
  ASSERT_TRUE(Table->First());
  EXPECT_NE(Table->GetRecordRef(), 0u);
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
  EXPECT_LT(ids.size(), Fixture.Rows.size());
  EXPECT_THROW(Table->SetActiveIndex("NoSuchIndex"), EnxSqlDatabaseProxyException);
  try {
    Table->SetActiveIndex("NoSuchIndex");
  } catch (const EnxSqlDatabaseProxyException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Unable to set active index to \"NoSuchIndex\" on table \"People\". Reason: "),
              std::string::npos);
  }
  EXPECT_EQ(Table->ActiveIndexName(), "ByAB");
}

TEST_F(nxsqlTableProxyFixture, ARecordDeletedByAnotherSessionAnswers8708) {
  ASSERT_TRUE(Table->First());
  const uint64_t ref = Table->GetRecordRef();
  const int32_t id = IntOf(*Table, "Id");
  EXPECT_EQ(Table->GetRecordByID(nxltNoLock, ref), 0);
  EXPECT_EQ(IntOf(*Table, "Id"), id);
  TnxServerDatabase* other = World.Database();
  auto otherTable = World.Open("People", 1, other);
  ASSERT_TRUE(otherTable->First());
  ASSERT_EQ(otherTable->GetRecordRef(), ref);
  ASSERT_EQ(otherTable->DeleteRecord(), 0);
  EXPECT_EQ(Table->GetRecordByID(nxltNoLock, ref), 8708);
  EXPECT_EQ(Table->GetRecordByRef(ref), 8708);
}

TEST_F(nxsqlTableProxyFixture, ReadsByReferenceInsideATransactionComeStraightFromTheTable) {
  std::vector<std::pair<uint64_t, int32_t>> refs;
  for (bool more = Table->First(); more; more = Table->Next())
    refs.emplace_back(Table->GetRecordRef(), IntOf(*Table, "Id"));
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  for (const bool inTransaction : {false, true}) {
    if (inTransaction) proxy.StartTransaction({}, true, false);
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
      ASSERT_EQ(Table->GetRecordByRef(it->first), 0);
      EXPECT_EQ(IntOf(*Table, "Id"), it->second);
    }
    if (inTransaction) proxy.RollbackTransaction();
  }
}

TEST_F(nxsqlTableProxyFixture, TheRecordHashTakesAMemberAtItsEndAsReferenceZero) {
  auto other = World.Open("People");
  TnxNRecordHash hash;
  hash.AddTable(Table.get());
  hash.AddTable(other.get());
  ASSERT_TRUE(Table->First());
  other->SetEof();
  EXPECT_TRUE(hash.AddCurrentRow());
  EXPECT_FALSE(hash.AddCurrentRow());
  EXPECT_TRUE(hash.ContainsCurrentRow());
  ASSERT_TRUE(other->First());
  EXPECT_FALSE(hash.ContainsCurrentRow());
  EXPECT_TRUE(hash.AddCurrentRow());
}

// ------------------------------------------------------------------ batches

class nxsqlTableProxyBatch : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {
protected:
  TProxyWorld World;
};

TEST_P(nxsqlTableProxyBatch, EveryRowArrivesOnceInOrder) {
  const auto [rows, blobs] = GetParam();
  auto table = World.Open(blobs ? "People" : "Plain");
  {
    TnxSqlBatchInsertGuard batch(*table);
    EXPECT_EQ(table->HasBatchStream(), !blobs);
    for (int32_t i = 0; i < rows; ++i) {
      table->InitRecordBuffer();
      table->FindField("A")->SetValue(Variant(i), 0, false);
      table->FindField("B")->SetValue(Variant(-i), 0, false);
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
      if (expected % 7 == 0)
        EXPECT_TRUE(data.IsNull());
      else
        EXPECT_EQ(data.BytesRef().size(), size_t(expected % 7));
    }
  }
  EXPECT_EQ(expected, rows);
  Variant last;
  World.Proxy().GetLastAutoIncValue(last);
  EXPECT_EQ(last.AsInteger(), rows);
}

INSTANTIATE_TEST_SUITE_P(Sizes, nxsqlTableProxyBatch,
                         ::testing::Combine(::testing::Values(255, 256, 257, 513),
                                            ::testing::Bool()));

TEST(nxsqlTableProxyBatchFailure, AKeyViolationAtRow200LeavesNoRowAfterTheRollback) {
  TProxyWorld world;
  for (const char* name : {"Plain", "People"}) {
    SCOPED_TRACE(name);
    auto table = world.Open(name);
    TnxSqlDatabaseProxy& proxy = world.Proxy();
    ASSERT_EQ(proxy.TryStartTransaction(false, false), 0);
    try {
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
    EXPECT_FALSE(table->First());
  }
}

// --------------------------------------------------------- close requests

TEST(nxsqlTableProxyCloseRequest, TheTableAsksTheProxyToLetItsCursorGo) {
  TProxyWorld world;
  auto table = world.Open("Plain");
  TnxServerDatabase* other = world.Database();
  int asked = 0;
  table->SetCloseRequestHandler([](TnxSqlTableProxy&, void* d) { ++*static_cast<int*>(d); },
                                &asked);
  // Held on to: the delete is refused, the handler was asked on this thread.
  EXPECT_EQ(other->DoTableDelete("Plain", ""), 10031);
  EXPECT_GE(asked, 1);
  table->SetCloseRequestHandler(nullptr, nullptr);
  asked = 0;
  EXPECT_EQ(other->DoTableDelete("Plain", ""), 10031);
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
  EXPECT_TRUE(last.IsNull());
  const auto insert = [](TnxSqlTableProxy& table, int32_t a) {
    table.InitRecordBuffer();
    table.FindField("A")->SetValue(Variant(a), 0, false);
    table.FindField("B")->SetValue(Variant(0), 0, false);
    ASSERT_EQ(table.InsertRecord(false), 0);
  };
  insert(*mine, 1);    // id 1
  insert(*theirs, 2);  // id 2
  world.Proxy().GetLastAutoIncValue(last);
  EXPECT_EQ(last.AsInteger(), 1);
  {
    TnxSqlBatchInsertGuard batch(*mine);
    insert(*mine, 3);  // id 3
    insert(*mine, 4);  // id 4
  }
  insert(*theirs, 5);  // id 5
  world.Proxy().GetLastAutoIncValue(last);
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
