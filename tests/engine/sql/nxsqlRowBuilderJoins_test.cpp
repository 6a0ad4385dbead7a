// The parts of the hash and merge joins that answer on their own: the size
// limits and memory need of the hash table, the position list, the merge
// key's order, the indirection table and the search for a join index.
#include "nxsqlRowBuilderJoins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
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

}  // namespace
}  // namespace nx::test
