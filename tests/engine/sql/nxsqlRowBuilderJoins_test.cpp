// The parts of the hash and merge joins that answer on their own: the size
// limits and memory need of the hash table, the position list, the merge
// key's order, the indirection table and the search for a join index.
#include "nxsqlRowBuilderJoins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "Clock.h"
#include "ProxyTestSupport.h"
#include "SqlTestSupport.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlPoolManager.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

// ------------------------------------------------------------ hash sizes

TEST(nxsqlJoinHashSizes, TheLimitsOnTheEstimates) {
  using V = TnxSqlHashJoinSizes;
  struct TCase {
    uint64_t Driving, Probe;
    V Verdict;
  } const cases[] = {
      {1000001, 1000001, V::Accepted},       {1000002, 1000001, V::DriverTooLarge},
      {2000, 2000001, V::Accepted},          {2000, 2000002, V::ProbeTooLarge},
      {1000, 1000000, V::Accepted},          {1000, 1000999, V::Accepted},
      {1000, 1001000, V::RatioTooHigh},      {1, 1000, V::Accepted},
      {1, 1001, V::RatioTooHigh},            {0, 0, V::RatioTooHigh},
      {0, 5, V::RatioTooHigh},               {5, 0, V::Accepted},
      {1000002, 2000002, V::DriverTooLarge}, {3000, 1000, V::Accepted},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Driving) + " x " + std::to_string(c.Probe));
    EXPECT_EQ(nxSqlHashJoinCheckSizes(c.Driving, c.Probe), c.Verdict);
  }
  EXPECT_EQ(nxSqlHashJoinSizeText(V::RatioTooHigh),
            "Driver/secondary table ratio too high for hash join");
  EXPECT_EQ(nxSqlHashJoinSizeText(V::Accepted), "");
}

TEST(nxsqlJoinHashSizes, BucketCountsStepWithTheDrivingRows) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 1021},         {1020, 1021},   {1021, 1021},   {4092, 1021},  {4093, 4093},
      {16380, 4093},     {16381, 16381}, {65478, 16381}, {65479, 65479},
      {10000000, 65479},
  };
  for (const auto& [records, buckets] : cases)
    EXPECT_EQ(nxSqlHashJoinBucketCount(records), buckets) << records;
}

TEST(nxsqlJoinHashSizes, TheMemoryNeedPartByPartIn64Bits) {
  const TnxSqlHashJoinMemory small = nxSqlHashJoinMemoryNeed(1000, 100, 2);
  EXPECT_EQ(small.Buckets, 1021 * 4);
  EXPECT_EQ(small.Nodes, 12 * 1000);
  EXPECT_EQ(small.Keys, (2 * 16 + 100 + 12) * 1000);
  EXPECT_EQ(small.Duplicates, 104 * 1000);
  EXPECT_EQ(small.Total, small.Buckets + small.Nodes + small.Keys + small.Duplicates);
  // Beyond 32 bits without wrapping.
  const TnxSqlHashJoinMemory large = nxSqlHashJoinMemoryNeed(1000001, 60000, 4);
  EXPECT_EQ(large.Duplicates, int64_t(60004) * 1000001);
  EXPECT_GT(large.Total, int64_t(1) << 32);
}

// ---------------------------------------------------------- positions

TEST(nxsqlJoinRecPosList, GrowsBy512AndKeepsItsMemoryWhenCleared) {
  TnxSqlRecPosList list;
  EXPECT_EQ(list.Capacity(), 0);
  for (uint64_t i = 0; i < 1100; ++i) {
    list.Add((i << 32) | (i * 7));
    const int32_t expected = (int32_t(i) / 512 + 1) * 512;
    ASSERT_EQ(list.Capacity(), expected) << i;
  }
  ASSERT_EQ(list.Count(), 1100);
  for (int32_t i = 0; i < list.Count(); ++i)
    ASSERT_EQ(list.Item(i), (uint64_t(i) << 32) | (uint64_t(i) * 7));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 1536);
  list.Add(42);
  EXPECT_EQ(list.Item(0), 42u);
}

// ------------------------------------------------------ tables of a side

using TJoinValue = std::optional<int32_t>;
struct TJoinRow {
  TJoinValue K;
  std::optional<std::string> S;
};

struct TJoinTables : TProxyWorld {
  TJoinTables() { nxStartOperationTimeout(0, true); }
  ~TJoinTables() { nxSqlSetIndirectionInsertHook(nullptr); }

  // K int, S varchar(10) in the locale (0: none), with the indexes given
  // as (name, segment fields, null behaviour, ignore case).
  struct TIndex {
    std::string Name;
    std::vector<int32_t> Fields;
    TnxNullBehaviour Nulls = nbTop;
    bool IgnoreCase = false;
    bool Ascending = true;
    uint8_t Duplicates = nxIndexDuplicates;
  };
  void Create(const std::string& name, const std::vector<TJoinRow>& rows,
              const std::vector<TIndex>& indexes = {}, uint32_t locale = 0) {
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    f.AddField("K", "", nxtInt32, 0, 0, false);
    f.AddField("S", "", nxtNullString, 10, 0, false);
    if (locale) f.Field(1).CreateLocaleDescriptor().SetLocale(locale);
    for (const TIndex& index : indexes) {
      auto& key = static_cast<TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex(index.Name, 0, index.Duplicates, "", &TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor());
      for (int32_t field : index.Fields) {
        TnxKeyFieldDescriptor& segment =
            key.AddKeyField(field, field == 1 ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
        segment.SetNullBehaviour(index.Nulls);
        segment.SetAscending(index.Ascending);
        if (field == 1) static_cast<TnxTextKeyFieldDescriptor&>(segment).SetIgnoreCase(index.IgnoreCase);
      }
    }
    d->CheckValid(true);
    ASSERT_EQ(Db->TableCreate(false, name, "", *d, 0, false), 0);
    auto table = Open(name);
    for (const TJoinRow& row : rows) {
      table->InitRecordBuffer();
      table->GetField(0).SetValue(row.K ? Variant(*row.K) : Variant::Null(), 0, false);
      table->GetField(1).SetValue(row.S ? Variant(*row.S) : Variant::Null(), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }
  // A side over the table's K and S (or the fields given).
  TnxSqlJoinSide Side(TnxSqlTableProxy& table, std::vector<int32_t> fields = {0, 1}) {
    TnxSqlJoinSide side;
    side.Table = &table;
    for (int32_t field : fields) side.Columns.push_back(&table.GetField(field));
    return side;
  }
  static std::string Text(TnxSqlTableProxy& table, int32_t field) {
    Variant value;
    table.GetField(field).GetValue(nullptr, value);
    return value.IsNull() ? "NULL" : value.AsString();
  }
};

class nxsqlJoinSideTest : public ::testing::Test, protected TJoinTables {};

// The indirection table holds the join columns of each row in merge-key
// order (NULLs first, text case-sensitive), each with its row's reference.
TEST_F(nxsqlJoinSideTest, AnIndirectionTableIsSortedAndPointsBackAtItsRows) {
  Create("t", {{3, "b"}, {std::nullopt, "x"}, {1, "B"}, {3, "a"}, {1, std::nullopt}, {2, "a"}});
  auto table = Open("t");
  TnxSqlJoinSide side = Side(*table);
  TnxSqlIndirectionTable indirection(Proxy(), nullptr, side, nullptr);
  int64_t visited = 0;
  EXPECT_EQ(indirection.Fill(visited), 6);
  EXPECT_EQ(visited, 6);
  TnxSqlTableProxy& sorted = indirection.Table();
  EXPECT_EQ(sorted.GetFieldCount(), 3);
  EXPECT_EQ(sorted.GetField(2).GetName(), "recno");
  std::vector<std::string> keys, rows;
  for (bool more = sorted.First(); more; more = sorted.Next()) {
    keys.push_back(Text(sorted, 0) + "|" + Text(sorted, 1));
    const uint64_t refNr = indirection.BaseRef();
    ASSERT_EQ(table->GetRecordByRef(refNr), 0);
    rows.push_back(Text(*table, 0) + "|" + Text(*table, 1));
  }
  const std::vector<std::string> expected = {"NULL|x", "1|NULL", "1|B", "2|a", "3|a", "3|b"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(rows, expected);
}

// Filters keep rows out of the indirection table; the merge key of its
// layout compares as the sort ordered it.
TEST_F(nxsqlJoinSideTest, TheMergeKeyOrdersAsTheSortDid) {
  Create("t", {{5, "c"}, {std::nullopt, "a"}, {-2, "A"}, {5, "C"}, {0, "b"}, {-2, "a"}});
  auto table = Open("t");
  TnxSqlJoinSide side = Side(*table);
  TnxSqlIndirectionTable indirection(Proxy(), nullptr, side, nullptr);
  int64_t visited = 0;
  indirection.Fill(visited);
  TnxSqlTableProxy& sorted = indirection.Table();
  TnxSqlMergeKey key(sorted, {0, 1});
  std::vector<std::vector<uint8_t>> records;
  for (bool more = sorted.First(); more; more = sorted.Next())
    records.emplace_back(sorted.RecordBuffer(), sorted.RecordBuffer() + sorted.RecordLength());
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 0; i < records.size(); ++i)
    for (size_t j = 0; j < records.size(); ++j) {
      const int32_t order = key.Compare(records[i].data(), records[j].data());
      EXPECT_EQ(order < 0, i < j) << i << " " << j;
      EXPECT_EQ(order == 0, i == j) << i << " " << j;
    }
}

void FailOnThirdRow(int64_t row) {
  if (row == 2) throw EnxSqlException::CreateByCode(DBIERR_NOTSUPPORTED);
}

TEST_F(nxsqlJoinSideTest, AFailingInsertRollsTheIndirectionTableBack) {
  Create("t", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
  auto table = Open("t");
  TnxSqlJoinSide side = Side(*table);
  nxSqlSetIndirectionInsertHook(&FailOnThirdRow);
  {
    TnxSqlIndirectionTable indirection(Proxy(), nullptr, side, nullptr);
    int64_t visited = 0;
    EXPECT_THROW(indirection.Fill(visited), EnxSqlException);
    EXPECT_EQ(indirection.Table().GetRecordCount(), 0);
  }
  nxSqlSetIndirectionInsertHook(nullptr);
  // No transaction is left open: the next one fills.
  TnxSqlIndirectionTable again(Proxy(), nullptr, side, nullptr);
  int64_t visited = 0;
  EXPECT_EQ(again.Fill(visited), 4);
}

// A join index serves a merge side in place only with the merge key's
// order; the hash join's question (no order asked) takes more.
TEST_F(nxsqlJoinSideTest, AJoinIndexIsFoundOnlyWithTheOrderAsked) {
  struct TCase {
    const char* Name;
    TIndex Index;
    std::vector<int32_t> Columns;
    bool Ordered;  // found when the merge order is required
    bool Any;      // found without
    bool Unique;
  } const cases[] = {
      {"plain", {"i", {0, 1}}, {0, 1}, true, true, false},
      {"unique", {"i", {0, 1}, nbTop, false, true, nxIndexUnique}, {0, 1}, true, true, true},
      {"longer", {"i", {0, 1}, nbTop, false, true, nxIndexUnique}, {0}, true, true, false},
      {"other order", {"i", {1, 0}}, {0, 1}, false, false, false},
      {"nulls last", {"i", {0}, nbBottom}, {0}, false, true, false},
      {"nulls filtered", {"i", {0}, nbFilterNull}, {0}, false, false, false},
      {"descending", {"i", {0}, nbTop, false, false}, {0}, false, true, false},
      {"ignoring case", {"i", {1}, nbTop, true}, {1}, false, true, false},
      {"too short", {"i", {0}}, {0, 1}, false, false, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "t" + std::to_string(n++);
    Create(name, {{1, "a"}}, {c.Index});
    auto table = Open(name);
    std::vector<TnxSqlFieldProxy*> columns;
    for (int32_t field : c.Columns) columns.push_back(&table->GetField(field));
    bool unique = true;
    EXPECT_EQ(!nxSqlFindExistingJoinIndex(*table, columns, unique, true, false, {}).empty(),
              c.Ordered);
    EXPECT_EQ(!nxSqlFindExistingJoinIndex(*table, columns, unique, false, true, {}).empty(),
              c.Any);
    EXPECT_EQ(unique, c.Unique);
    if (c.Any) {
      EXPECT_EQ(table->ActiveIndexName(), "i");
    }
  }
}

// Hashing and ordering stand in for the equality test only where they
// answer as it does.
TEST_F(nxsqlJoinSideTest, JoinColumnsMatchOnlyWhenHashingAgreesWithEquality) {
  Create("a", {}, {}, 1033);
  Create("b", {}, {}, 1031);
  Create("c", {}, {});
  auto a = Open("a"), b = Open("b"), c = Open("c");
  const TnxLocaleDescriptor* locale = nullptr;
  std::string reason;
  EXPECT_TRUE(nxSqlJoinColumnsMatch(a->GetField(0), b->GetField(0), locale, reason));
  EXPECT_EQ(locale, nullptr);
  EXPECT_FALSE(nxSqlJoinColumnsMatch(a->GetField(0), b->GetField(1), locale, reason));
  EXPECT_EQ(reason, "Join attribute types don't match");
  EXPECT_FALSE(nxSqlJoinColumnsMatch(a->GetField(1), b->GetField(1), locale, reason));
  EXPECT_EQ(reason, "Join attribute locales don't match");
  EXPECT_TRUE(nxSqlJoinColumnsMatch(a->GetField(1), c->GetField(1), locale, reason));
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->GetLocale(), 1033u);
  EXPECT_TRUE(nxSqlJoinColumnsMatch(a->GetField(1), a->GetField(1), locale, reason));
}


// ------------------------------------------------------------ the runs

// Two tables joined on K; S names each row. The rows each method hands on,
// as "first S|second S" (NULL for a null-extended side).
struct TJoinRunRows {
  TJoinRunRows(TnxSqlTableProxy* first, TnxSqlTableProxy* second, int64_t limit = -1,
               std::function<void()> onFirstRow = {})
      : First(first), Second(second), Limit(limit), OnFirstRow(std::move(onFirstRow)) {}
  TnxSqlTableProxy* First;
  TnxSqlTableProxy* Second;
  std::vector<std::string> Rows;
  int64_t Limit = -1;
  // Runs before the first row is taken.
  std::function<void()> OnFirstRow;
  static bool Sink(void* data) {
    auto& r = *static_cast<TJoinRunRows*>(data);
    if (r.Rows.empty() && r.OnFirstRow) r.OnFirstRow();
    r.Rows.push_back(TJoinTables::Text(*r.First, 1) + "|" + TJoinTables::Text(*r.Second, 1));
    return r.Limit < 0 || int64_t(r.Rows.size()) < r.Limit;
  }
};

// What the join of kind Kind must give: equal non-null keys pair, and each
// preserved row without a partner appears once with NULL.
std::vector<std::string> JoinByBruteForce(const std::vector<TJoinRow>& a,
                                          const std::vector<TJoinRow>& b, uint8_t kind) {
  std::vector<std::string> rows;
  std::vector<bool> bMatched(b.size(), false);
  for (const TJoinRow& x : a) {
    bool matched = false;
    for (size_t j = 0; j < b.size(); ++j)
      if (x.K && b[j].K && *x.K == *b[j].K) {
        rows.push_back(*x.S + "|" + *b[j].S);
        matched = true;
        bMatched[j] = true;
      }
    if (!matched && (kind == 1 || kind == 3)) rows.push_back(*x.S + "|NULL");
  }
  for (size_t j = 0; j < b.size(); ++j)
    if (!bMatched[j] && (kind == 2 || kind == 3)) rows.push_back("NULL|" + *b[j].S);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<TJoinRow> RandomJoinRows(std::mt19937& random, const std::string& prefix, int count,
                                     int keys) {
  std::vector<TJoinRow> rows;
  for (int i = 0; i < count; ++i) {
    TJoinValue k;
    if (random() % 6 != 0) k = int32_t(random() % uint32_t(keys)) - 2;
    rows.push_back({k, prefix + std::to_string(i)});
  }
  return rows;
}

// Seeded tables with NULL keys and runs of equal keys: every kind of join,
// hashed with either table driving and merged with the sides in place or
// through indirection tables, gives the rows of the brute-force join.
TEST_F(nxsqlJoinSideTest, EveryMethodGivesTheRowsOfTheBruteForceJoin) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const int passes = std::getenv("NX_LONG") ? 40 : 4;
  for (int pass = 0; pass < passes; ++pass) {
    SCOPED_TRACE(pass);
    const int keys = 2 + int(random() % 8);
    const std::vector<TJoinRow> a = RandomJoinRows(random, "a", int(random() % 30), keys);
    const std::vector<TJoinRow> b = RandomJoinRows(random, "b", int(random() % 30), keys);
    const std::string an = "a" + std::to_string(pass), bn = "b" + std::to_string(pass);
    // Each table twice: with a join index on K (merged in place) and
    // without (merged through an indirection table).
    Create(an, a, {{"ak", {0}}});
    Create(bn, b, {{"bk", {0}}});
    Create(an + "p", a);
    Create(bn + "p", b);
    auto first = Open(an), second = Open(bn);
    std::unique_ptr<TnxSqlTableProxy> plain[2] = {Open(an + "p"), Open(bn + "p")};
    for (uint8_t kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(int(kind));
      const std::vector<std::string> expected = JoinByBruteForce(a, b, kind);
      for (bool firstDrives : {true, false}) {
        TnxSqlJoinSide x = Side(*first, {0}), y = Side(*second, {0});
        x.Preserved = kind == 1 || kind == 3;
        y.Preserved = kind == 2 || kind == 3;
        TJoinRunRows rows(first.get(), second.get());
        TnxSqlHashJoin hash(nullptr, firstDrives ? x : y, firstDrives ? y : x, {nullptr},
                            &TJoinRunRows::Sink, &rows, {});
        ASSERT_TRUE(hash.Execute(uint64_t(firstDrives ? a.size() : b.size()), 0));
        std::sort(rows.Rows.begin(), rows.Rows.end());
        EXPECT_EQ(rows.Rows, expected) << "hash, first drives: " << firstDrives;
        EXPECT_EQ(hash.RowsWritten(), int64_t(expected.size()));
      }
      for (int placement = 0; placement < 4; ++placement) {
        TnxSqlTableProxy& l = placement & 1 ? *plain[0] : *first;
        TnxSqlTableProxy& r = placement & 2 ? *plain[1] : *second;
        TnxSqlJoinSide x = Side(l, {0}), y = Side(r, {0});
        TJoinRunRows rows(&l, &r);
        TnxSqlMergeJoin merge(nullptr, Proxy(), nullptr, x, y, kind, &TJoinRunRows::Sink, &rows,
                              {});
        EXPECT_EQ(merge.PrepareSide(0), !(placement & 1));
        EXPECT_EQ(merge.PrepareSide(1), !(placement & 2));
        merge.Run();
        std::sort(rows.Rows.begin(), rows.Rows.end());
        EXPECT_EQ(rows.Rows, expected) << "merge, placement " << placement;
      }
    }
  }
}

// The system's reservation with commits that fail after the first few.
int gJoinCommitsLeft = 0;
const TnxSqlAddressSpace& FailingJoinAddressSpace() {
  static const TnxSqlAddressSpace space{
      nxSqlSystemAddressSpace().Reserve,
      [](void* address, size_t bytes) {
        return gJoinCommitsLeft-- > 0 && nxSqlSystemAddressSpace().Commit(address, bytes);
      },
      nxSqlSystemAddressSpace().Release};
  return space;
}

std::vector<TJoinRow> CountingJoinRows(const std::string& prefix, int count, int keyEvery) {
  std::vector<TJoinRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back({int32_t(i / keyEvery), prefix + std::to_string(i)});
  return rows;
}

// A hash table that cannot have its memory declines before any row goes
// out: a need above the headroom (below 64 MiB it is always allowed), or a
// pool whose memory runs out while the driving rows are read.
TEST_F(nxsqlJoinSideTest, AHashJoinWithoutMemoryDeclinesBeforeAnyRow) {
  Create("a", CountingJoinRows("a", 3000, 1));
  Create("b", CountingJoinRows("b", 20, 1));
  auto first = Open("a"), second = Open("b");
  const auto run = [&](uint64_t records, int64_t headroom, std::vector<std::string>& rows) {
    TnxSqlJoinSide x = Side(*first, {0}), y = Side(*second, {0});
    TJoinRunRows sink(first.get(), second.get());
    TnxSqlHashJoin hash(nullptr, x, y, {nullptr}, &TJoinRunRows::Sink, &sink, {});
    const bool ran = hash.Execute(records, headroom);
    rows = sink.Rows;
    return ran;
  };
  std::vector<std::string> rows;
  // 100000 records of this table ask for less than 64 MiB.
  EXPECT_LT(nxSqlHashJoinMemoryNeed(100000, first->RecordLength(), 1).Total,
            nxSqlHashJoinMemoryFloor);
  EXPECT_TRUE(run(100000, 0, rows));
  EXPECT_EQ(rows.size(), 20u);
  const int64_t need = nxSqlHashJoinMemoryNeed(1000000, first->RecordLength(), 1).Total;
  ASSERT_GT(need, nxSqlHashJoinMemoryFloor);
  EXPECT_FALSE(run(1000000, need - 1, rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(run(1000000, need, rows));
  EXPECT_EQ(rows.size(), 20u);
  // The pools commit a granule at a time: three tables' first granules,
  // then nothing.
  gJoinCommitsLeft = 3;
  const TnxSqlAddressSpace* previous = nxSqlSetHashJoinAddressSpace(&FailingJoinAddressSpace());
  EXPECT_FALSE(run(3000, 0, rows));
  nxSqlSetHashJoinAddressSpace(previous);
  EXPECT_TRUE(rows.empty());
}

// The deadline is checked every 4096 rows the hash join visits (build and
// probe together) and every 1024 passes of the merge walk; its error
// passes on, with the driving table's own buffer back in place.
TEST_F(nxsqlJoinSideTest, APassedDeadlineEndsTheProbeAndTheWalk) {
  Create("a", CountingJoinRows("a", 10, 10));
  Create("b", CountingJoinRows("b", 5000, 5000));
  Create("c", CountingJoinRows("c", 1500, 1), {{"ck", {0}}});
  Create("d", CountingJoinRows("d", 1500, 1), {{"dk", {0}}});
  auto a = Open("a"), b = Open("b"), c = Open("c"), d = Open("d");
  // The deadline passes once the first row is out: the build is done.
  TManualClock clock(1000);
  IClock* previousClock = nxSetEngineClock(&clock);
  nxStartOperationTimeout(100, true);
  {
    // All ten driving rows share key 0 with every probe row.
    TnxSqlJoinSide x = Side(*a, {0}), y = Side(*b, {0});
    TJoinRunRows sink(a.get(), b.get(), -1, [&] { clock.Advance(500); });
    TnxSqlHashJoin hash(nullptr, x, y, {nullptr}, &TJoinRunRows::Sink, &sink, {});
    uint8_t* const own = a->RecordBuffer();
    try {
      hash.Execute(10, 0);
      ADD_FAILURE() << "the probe went on past its deadline";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 15461);
    }
    // Raised in the probe: the build is done and not every row went out.
    EXPECT_GT(sink.Rows.size(), 0u);
    EXPECT_LT(sink.Rows.size(), 50000u);
    EXPECT_EQ(a->RecordBuffer(), own);
  }
  {
    TnxSqlJoinSide x = Side(*c, {0}), y = Side(*d, {0});
    nxStartOperationTimeout(100, true);
    TJoinRunRows sink(c.get(), d.get(), -1, [&] { clock.Advance(500); });
    TnxSqlMergeJoin merge(nullptr, Proxy(), nullptr, x, y, 0, &TJoinRunRows::Sink, &sink, {});
    ASSERT_TRUE(merge.PrepareSide(0));
    ASSERT_TRUE(merge.PrepareSide(1));
    try {
      merge.Run();
      ADD_FAILURE() << "the walk went on past its deadline";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 15461);
    }
    // The walk's own check, at its 1024th pass.
    EXPECT_EQ(sink.Rows.size(), 1023u);
  }
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(previousClock);
}

// A sink that says stop ends either join at once.
TEST_F(nxsqlJoinSideTest, ASinkThatStopsEndsTheJoin) {
  Create("a", CountingJoinRows("a", 50, 5));
  Create("b", CountingJoinRows("b", 50, 5));
  auto a = Open("a"), b = Open("b");
  for (uint8_t kind = 0; kind < 4; ++kind) {
    TnxSqlJoinSide x = Side(*a, {0}), y = Side(*b, {0});
    x.Preserved = kind == 1 || kind == 3;
    y.Preserved = kind == 2 || kind == 3;
    TJoinRunRows hashed(a.get(), b.get(), 7);
    TnxSqlHashJoin hash(nullptr, x, y, {nullptr}, &TJoinRunRows::Sink, &hashed, {});
    EXPECT_TRUE(hash.Execute(50, 0));
    EXPECT_EQ(hashed.Rows.size(), 7u);
    TJoinRunRows merged(a.get(), b.get(), 7);
    TnxSqlMergeJoin merge(nullptr, Proxy(), nullptr, x, y, kind, &TJoinRunRows::Sink, &merged, {});
    merge.PrepareSide(0);
    merge.PrepareSide(1);
    merge.Run();
    EXPECT_EQ(merged.Rows.size(), 7u);
  }
}

// The probe reads only the range of the driving keys through its join
// index when that range holds at most half its rows.
TEST_F(nxsqlJoinSideTest, TheProbeReadsTheDrivingKeysRangeWhenItPays) {
  Create("narrow", CountingJoinRows("n", 300, 1));
  Create("wide", {{0, "w0"}, {999, "w1"}});
  Create("p", CountingJoinRows("p", 1000, 1), {{"pk", {0}}});
  auto probeTable = Open("p");
  for (const auto& [driver, visited, rows] :
       {std::tuple{"narrow", 300, 300u}, std::tuple{"wide", 1000, 2u}}) {
    SCOPED_TRACE(driver);
    auto drivingTable = Open(driver);
    TnxSqlJoinSide x = Side(*drivingTable, {0}), y = Side(*probeTable, {0});
    TJoinRunRows sink(drivingTable.get(), probeTable.get());
    TnxSqlHashJoin hash(nullptr, x, y, {nullptr}, &TJoinRunRows::Sink, &sink, {});
    hash.RangeIndex = nxSqlFindJoinRangeIndex(*probeTable, y.Columns, hash.RangeColumn, {});
    ASSERT_EQ(hash.RangeIndex, "pk");
    EXPECT_EQ(hash.RangeColumn, 0);
    ASSERT_TRUE(hash.Execute(uint64_t(drivingTable->GetRecordCount()), 0));
    EXPECT_EQ(hash.ProbeMatches(), visited);
    EXPECT_EQ(sink.Rows.size(), rows);
    // The range goes with the join.
    EXPECT_EQ(probeTable->GetRecordCount(), 1000);
  }
}

}  // namespace
}  // namespace nx::test
