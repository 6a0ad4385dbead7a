// Key ranges and the nested range scan on a real folder, against SQLite
// on the same seeded rows: each case's key relation (or filter factors) is
// built by hand from its WHERE text, and the rows the range list hands to
// its callback must be SQLite's rows for that WHERE.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Clock.h"
#include "Currency.h"
#include "HexFixture.h"
#include "ProxyTestSupport.h"
#include "SqlTestConds.h"
#include "SqlTestSupport.h"
#include "nxllException.h"
#include "nxsqlContext.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlRowRange.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

// ------------------------------------------------------------ the tables

// t(k int unique, i int, b byte, s text(20), r double, a BLOB) with ByK,
// ByI, ByIDesc (i descending), ByB, ByS, BySi (s ignoring case), ByBI
// (b, i) and ByBIDesc (b, i descending); texts under locale 0. Other tables: int columns, no index.
std::unique_ptr<TnxServerDataDict> RangeDictionary(bool withIndexes,
                                                   const std::vector<std::string>& intColumns) {
  auto d = TnxServerDataDict::Create();
  d->CreateLocaleDescriptor().SetLocale(0);
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  if (!withIndexes) {
    for (const std::string& name : intColumns) f.AddField(name, "", nxtInt32, 0, 0, false);
    d->CheckValid(true);
    return d;
  }
  f.AddField("k", "", nxtInt32, 0, 0, false);
  f.AddField("i", "", nxtInt32, 0, 0, false);
  f.AddField("b", "", nxtByte, 0, 0, false);
  f.AddField("s", "", nxtNullString, 20, 0, false);
  f.AddField("r", "", nxtDouble, 0, 0, false);
  f.AddField("a", "", nxtBlob, 0, 0, false);
  d->CreateBlobDescriptor();
  auto& indices = d->EnsureIndicesDescriptor();
  const auto index = [&](const char* name, uint8_t mode, std::vector<std::pair<int, bool>> keys,
                         bool ignoreCase = false) {
    auto& key = static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex(name, 0, mode, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor());
    for (const auto& [field, ascending] : keys) {
      if (field == 3) {
        auto& text = static_cast<TnxTextKeyFieldDescriptor&>(
            key.AddKeyField(field, &TnxTextKeyFieldDescriptor::ClassInfo()));
        text.SetIgnoreCase(ignoreCase);
        text.SetAscending(ascending);
      } else {
        key.AddKeyField(field).SetAscending(ascending);
      }
    }
  };
  index("ByK", nxIndexUnique, {{0, true}});
  index("ByI", nxIndexDuplicates, {{1, true}});
  index("ByIDesc", nxIndexDuplicates, {{1, false}});
  index("ByB", nxIndexDuplicates, {{2, true}});
  index("ByS", nxIndexDuplicates, {{3, true}});
  index("BySi", nxIndexDuplicates, {{3, true}}, true);
  index("ByBI", nxIndexDuplicates, {{2, true}, {1, true}});
  index("ByBIDesc", nxIndexDuplicates, {{2, true}, {1, false}});
  d->CheckValid(true);
  return d;
}

// A table of the folder and SQLite's of the same name and rows. Cells
// are SQL literals: NULL, integers, doubles, 'texts' or X'hex'.
class TRangeTwins {
public:
  TRangeTwins() { EXPECT_EQ(sqlite3_open(":memory:", &FDb), SQLITE_OK); }
  ~TRangeTwins() { sqlite3_close(FDb); }
  TRangeTwins(const TRangeTwins&) = delete;
  TRangeTwins& operator=(const TRangeTwins&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  // Each row of the query, its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(FDb, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::vector<std::string> rows;
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c) row += "|";
        const auto* text = sqlite3_column_text(statement, c);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  sqlite3* Db() const noexcept { return FDb; }

private:
  sqlite3* FDb = nullptr;
};

// ------------------------------------------------------ condition trees

// A statement whose condition reads columns of several tables, by
// qualifier or (unqualified) from the first table that has the column.
class TRangeTestStatement : public TnxTestQuietStatement<TnxSqlRootNode> {
  NX_SQL_NODE_CLASS(TRangeTestStatement, "TRangeTestStatement")
  using TnxTestQuietStatement::TnxTestQuietStatement;

  std::unique_ptr<TnxSqlCondExp> Cond;
  std::vector<std::pair<std::string, TnxSqlTableProxy*>> Tables;

  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override {
    for (const auto& [name, table] : Tables)
      if (tableName.empty() || nxSqlSameName(tableName, name))
        if (TnxSqlFieldProxy* field = table->FindField(columnName)) return field;
    return TnxSqlRootNode::ResolveColumn(context, inAggregate, tableName, columnName,
                                         positionText, fieldRef, level, isOuter, raiseIfMissing);
  }
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return Cond ? Cond->GetSqlText() : u""; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    callback(userData, this, data);
    if (Cond) Cond->EnumNodes(callback, userData, data, enterQueries);
  }
};

// A condition over tables; the tokens live with the tree. An empty text
// gives an empty term.
struct TRangeTree {
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TnxSqlBlock> Script;
  TRangeTestStatement* Statement = nullptr;
  std::unique_ptr<TnxSqlCondTerm> EmptyTerm;

  TnxSqlCondTerm& Term() const {
    return EmptyTerm ? *EmptyTerm : *Statement->Cond->GetTerm(0);
  }
  TnxSqlCondFactor* Factor(int32_t index) const { return Term().GetFactor(index); }
  // The operand of a bare-expression factor.
  TnxSqlSimpleExpression* Operand(int32_t index) const {
    return static_cast<TnxSqlCPSimple*>(Factor(index)->Predicate.get())->Left.get();
  }
};

TRangeTree BuildTree(const std::string& text,
                     std::vector<std::pair<std::string, TnxSqlTableProxy*>> tables) {
  TRangeTree tree;
  tree.Script = std::make_unique<TnxSqlBlock>(nullptr);
  auto statement = std::make_unique<TRangeTestStatement>(tree.Script.get());
  statement->Tables = std::move(tables);
  tree.Statement = statement.get();
  if (text.empty()) {
    tree.EmptyTerm = std::make_unique<TnxSqlCondTerm>(statement.get());
  } else {
    TScan scan = ScanSql(U16(text));
    if (!scan.Ok) throw std::runtime_error("the condition does not scan: " + text);
    tree.Tokens = std::move(scan.List);
    TConditionBuilder builder(*tree.Tokens);
    statement->Cond = builder.Condition(statement.get());
    if (!builder.AtEnd()) throw std::runtime_error("text after the condition: " + text);
  }
  tree.Script->AddStatement(std::move(statement));
  return tree;
}

// Copies of the term's factors, as a filter list.
std::unique_ptr<TnxSqlFactorList> CloneFactors(const TRangeTree& tree) {
  auto list = std::make_unique<TnxSqlFactorList>();
  for (int32_t f = 0; f < tree.Term().GetFactorCount(); ++f)
    list->emplace_back(
        static_cast<TnxSqlCondFactor*>(tree.Factor(f)->Clone(tree.Statement).release()));
  return list;
}

// ------------------------------------------------------- key relations

// One entry of a hand-made key relation: from a factor of the term (and a
// second one for the other bound), or an operator over operands of a
// values tree (IN: all of them as a list; else the first).
struct TEntrySpec {
  int32_t Factor = -1;
  int32_t Second = -1;
  const char* Column = nullptr;
  TnxSqlRelOp Op = nxSqlRelNone;
  const char* Values = nullptr;
};

// What a hand-made relation keeps alive: the values tree and the IN list.
struct TRelationParts {
  TRangeTree Values;
  std::unique_ptr<TnxSqlSimpleExpressionList> List;
};

// A relation over Index, without entries; Segments gets its segments.
std::unique_ptr<TnxSqlKeyRelation> IndexRelation(TnxSqlTableProxy& table, const std::string& index,
                                                 TnxSqlIndexSegmentInfoArray& segments) {
  auto relation = std::make_unique<TnxSqlKeyRelation>();
  relation->IndexName = index;
  uint8_t duplicates = 0;
  std::string constraint;
  bool unusable = false;
  table.GetIndexInfo(index, duplicates, constraint, segments, relation->SegmentCount, unusable);
  return relation;
}

std::unique_ptr<TnxSqlKeyRelation> MakeRelation(TnxSqlContext& context, TnxSqlTableProxy& table,
                                                const TRangeTree& tree, const std::string& index,
                                                const std::vector<TEntrySpec>& specs,
                                                TRelationParts& parts) {
  TnxSqlIndexSegmentInfoArray segments;
  auto relation = IndexRelation(table, index, segments);
  for (size_t n = 0; n < specs.size(); ++n) {
    const TEntrySpec& spec = specs[n];
    TnxSqlKeyRelEntry& entry = relation->AddEntry();
    if (spec.Factor >= 0) {
      TnxSqlCondFactor* factor = tree.Factor(spec.Factor);
      EXPECT_TRUE(factor->GetKeyRelation(&context, &table, true, entry.NullRelation, entry.Exact,
                                         entry.Value, entry.Operator, entry.Field));
      if (n == 0) relation->Source = factor;
      if (spec.Second >= 0) {
        TnxSqlCondFactor* second = tree.Factor(spec.Second);
        bool nullRelation = false;
        TnxSqlFieldProxy* field = nullptr;
        EXPECT_TRUE(second->GetKeyRelation(&context, &table, true, nullRelation,
                                           entry.SecondExact, entry.SecondValue,
                                           entry.SecondOperator, field));
        entry.SecondSource = second;
      }
    } else {
      parts.Values = BuildTree(spec.Values, {});
      entry.Operator = spec.Op;
      entry.Field = table.FindField(spec.Column);
      if (spec.Op == nxSqlRelIn) {
        parts.List = std::make_unique<TnxSqlSimpleExpressionList>(parts.Values.Statement);
        parts.List->SetOwnsItems(false);
        for (int32_t v = 0; v < parts.Values.Term().GetFactorCount(); ++v)
          parts.List->AddUnowned(parts.Values.Operand(v));
        entry.Value = parts.List.get();
      } else {
        entry.Value = parts.Values.Operand(0);
      }
    }
    EXPECT_NE(entry.Field, nullptr);
    EXPECT_LT(n, segments.size());
    if (n < segments.size()) {
      entry.SegmentAscending = segments[n].Ascending;
      entry.SegmentIgnoresCase = segments[n].IgnoreCase;
      EXPECT_EQ(&table.GetField(segments[n].FieldNumber), entry.Field) << index;
    }
    entry.IsTextField = entry.Field && nxSqlIsStringType(entry.Field->FieldType());
  }
  return relation;
}

// Runs the list; the callback's answers and rows are the test's.
void RunList(TnxSqlRowRangeList& list, TnxSqlContext& context, TnxSqlCondTerm* term,
             bool backward, std::function<bool()> onRow) {
  list.Run(&context, term, backward, &onRow,
           [](void* data) { return (*static_cast<std::function<bool()>*>(data))(); });
}

std::string Cell(TnxSqlTableProxy& table, const char* column) {
  Variant value;
  table.FindField(column)->GetValue(nullptr, value);
  return value.IsNull() ? "NULL" : VarToStr(value);
}

std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// ------------------------------------------------------------- fixture

// One folder and one SQLite database for the whole suite: t with 10k
// seeded rows; u(x, y) and w(z, g), small and without indexes.
class nxsqlRowRangeWorld : public ::testing::Test {
protected:
  struct TShared {
    TProxyWorld World;
    TRangeTwins Twins;
    std::unique_ptr<TnxSqlTableProxy> T, U, W;
    uint32_t Seed = 0;
  };

  static void SetUpTestSuite() {
    nxStartOperationTimeout(0, true);
    Shared = new TShared;
    TShared& s = *Shared;
    s.Seed = Seed();
    std::mt19937 random(s.Seed);
    const auto chance = [&](int percent) { return int(random() % 100) < percent; };
    EXPECT_EQ(s.World.Db->TableCreate(false, "t", "", *RangeDictionary(true, {}), 0, false), 0);
    s.T = s.World.Open("t");
    s.Twins.Exec("CREATE TABLE t (k INTEGER, i INTEGER, b INTEGER, s TEXT, r REAL, a BLOB)");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(s.Twins.Db(), "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    TnxSqlDatabaseProxy& database = s.World.Proxy();
    ASSERT_EQ(database.TryStartTransaction(false, false), 0);
    {
      TnxSqlBatchInsertGuard batch(*s.T);
      for (int32_t k = 0; k < 10000; ++k) {
        s.T->InitRecordBuffer();
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        const auto put = [&](int slot, const char* column, const Variant& value) {
          TnxSqlFieldProxy& field = *s.T->FindField(column);
          if (value.IsNull()) return field.SetNull();
          field.SetValue(value, 0, false);
          if (value.IsOrdinal())
            sqlite3_bind_int64(insert, slot, value.AsInt64());
          else if (value.IsFloat())
            sqlite3_bind_double(insert, slot, value.AsDouble());
          else
            sqlite3_bind_text(insert, slot, value.AsString().c_str(), -1, SQLITE_TRANSIENT);
        };
        put(1, "k", Variant(k));
        put(2, "i", chance(10) ? Variant::Null() : Variant(int32_t(random() % 101) - 50));
        put(3, "b", chance(10) ? Variant::Null() : Variant(int32_t(random() % 256)));
        std::string text;
        for (uint32_t n = 1 + random() % 5; n > 0; --n) text += "abcAB"[random() % 5];
        put(4, "s", chance(10) ? Variant::Null() : Variant(text));
        const double r = double(int(random() % 2001) - 1000) / 64;
        put(5, "r", chance(10) ? Variant::Null() : Variant(r));
        if (chance(50)) {
          const std::string bytes(1 + random() % 8, char(random() % 256));
          s.T->FindField("a")->SetValue(Variant::FromBytes(bytes.data(), bytes.size()), 0, false);
          sqlite3_bind_blob(insert, 6, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        }
        ASSERT_EQ(s.T->InsertRecord(false), 0);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      }
    }
    database.CommitTransaction();
    sqlite3_finalize(insert);
    std::vector<std::vector<int32_t>> uRows, wRows;
    for (int32_t x = 0; x < 30; ++x) uRows.push_back({x * 7 % 40, x % 13 - 6});
    uRows.push_back({20000, 3});  // no t row has k 20000
    for (int32_t z = 0; z < 8; ++z) wRows.push_back({z, z % 3});
    s.U = SmallTable(s, "u", {"x", "y"}, uRows);
    s.W = SmallTable(s, "w", {"z", "g"}, wRows);
  }
  static void TearDownTestSuite() {
    delete Shared;
    Shared = nullptr;
  }
  void SetUp() override { nxStartOperationTimeout(0, true); }

  // A small table of int columns and the same in SQLite.
  static std::unique_ptr<TnxSqlTableProxy> SmallTable(
      TShared& s, const std::string& name, const std::vector<std::string>& columns,
      const std::vector<std::vector<int32_t>>& rows) {
    EXPECT_EQ(s.World.Db->TableCreate(false, name, "", *RangeDictionary(false, columns), 0, false),
              0);
    auto table = s.World.Open(name);
    std::string create = "CREATE TABLE " + name + " (";
    for (size_t c = 0; c < columns.size(); ++c) create += (c ? ", " : "") + columns[c] + " INTEGER";
    s.Twins.Exec(create + ")");
    for (const auto& row : rows) {
      table->InitRecordBuffer();
      std::string insert = "INSERT INTO " + name + " VALUES (";
      for (size_t c = 0; c < columns.size(); ++c) {
        table->FindField(columns[c])->SetValue(Variant(row[c]), 0, false);
        insert += (c ? ", " : "") + std::to_string(row[c]);
      }
      EXPECT_EQ(table->InsertRecord(false), 0);
      s.Twins.Exec(insert + ")");
    }
    return table;
  }

  TnxSqlRowRange* AddRange(TnxSqlRowRangeList& list, TnxSqlTableProxy* table) {
    return list.Add(std::make_unique<TnxSqlRowRange>(table));
  }

  static inline TShared* Shared = nullptr;
  TRangeTwins& Twins = Shared->Twins;
  TnxSqlTableProxy* T = Shared->T.get();
  TnxSqlTableProxy* U = Shared->U.get();
  TnxSqlTableProxy* W = Shared->W.get();
  const uint32_t Seed_ = Shared->Seed;
  TnxSqlContext Context{nullptr, 0.0};
};

// ------------------------------------------------------ the differential

// Per case: the WHERE text SQLite runs; our term (the same unless given;
// "-" for none); the index and the entries of the key relation, or none
// with Filters (the term's factors become the range's filter list and
// the range picks its index, Chosen, itself).
struct TRangeCase {
  const char* Where;
  const char* Term;
  std::vector<const char*> Indexes;
  std::vector<TEntrySpec> Entries;
  const char* Chosen = nullptr;
};

const std::vector<TRangeCase>& RangeCases() {
  static const std::vector<TRangeCase> cases = {
      // Each operator, and both two-sided forms, on both segment orders.
      {"i = 7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i <= 7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i < 7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i > 7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i >= 7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i > -5 AND i <= 9", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"i >= -5 AND i < 9", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"i <= 9 AND i > -5", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"i < 9 AND i >= -5", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"i > 5 AND i < 6", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"k = 4321", nullptr, {"ByK"}, {{0}}},
      {"s >= 'b' AND s < 'c'", nullptr, {"ByS"}, {{0, 1}}},
      {"s = 'ab'", nullptr, {"ByS"}, {{0}}},
      // Equalities on leading segments with a range on the last.
      {"b = 7 AND i = 3", nullptr, {"ByBI", "ByBIDesc"}, {{0}, {1}}},
      {"b = 7 AND i >= -3 AND i < 20", nullptr, {"ByBI", "ByBIDesc"}, {{0}, {1, 2}}},
      {"b = 200 AND i > 0", nullptr, {"ByBI", "ByBIDesc"}, {{0}, {1}}},
      // IN lists: each distinct value once, NULL never, inexact values never.
      // (A NULL literal has no place in our IN list: those lists are built
      // here, with no factor left to filter the rows.)
      {"i IN (3, 1, 3, NULL)", "-", {"ByI", "ByIDesc"},
       {{-1, -1, "i", nxSqlRelIn, "3 AND 1 AND 3 AND NULL"}}},
      {"s IN ('ab', 'ab', 'c', NULL)", "-", {"ByS"},
       {{-1, -1, "s", nxSqlRelIn, "'ab' AND 'ab' AND 'c' AND NULL"}}},
      {"i IN (-7, 12, -7)", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"s IN ('ab', 'AB', 'Ab', 'c')", nullptr, {"ByS", "BySi"}, {{0}}},
      {"i IN (2.5, 4, 4.0, -3, 3000000000)", nullptr, {"ByI"}, {{0}}},
      {"b IN (7, 300, -1, 7.0)", nullptr, {"ByB"}, {{0}}},
      {"b = 7 AND i IN (5, -5, 5)", nullptr, {"ByBI"}, {{0}, {1}}},
      // Prefix ranges.
      {"s LIKE 'abc%'", nullptr, {"ByS"}, {{0}}},
      {"s LIKE 'B%'", nullptr, {"ByS"}, {{0}}},
      {"s LIKE 'ab%' AND s < 'abc'", nullptr, {"ByS"}, {{0}}},
      {"s LIKE 'Ba%'", "-", {"ByS"}, {{-1, -1, "s", nxSqlRelPrefix, "'Ba'"}}},
      // Bounds an integer segment cannot hold.
      {"b < 300", nullptr, {"ByB"}, {{0}}},
      {"b <= 300", nullptr, {"ByB"}, {{0}}},
      {"b > 300", nullptr, {"ByB"}, {{0}}},
      {"b > -5", nullptr, {"ByB"}, {{0}}},
      {"b < -5", nullptr, {"ByB"}, {{0}}},
      {"b = 300", nullptr, {"ByB"}, {{0}}},
      {"b > 254.5", nullptr, {"ByB"}, {{0}}},
      {"b > -5 AND b < 3", nullptr, {"ByB"}, {{0, 1}}},
      {"i > 2.7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i >= 2.7", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i < -2.5", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i <= -2.5", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i > 2.5 AND i < 6.5", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"i = 2.5", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i = 3000000000", nullptr, {"ByI"}, {{0}}},
      {"i < 3000000000", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"i > -3000000000 AND i < 2", nullptr, {"ByI", "ByIDesc"}, {{0, 1}}},
      {"b = 7 AND i > 2.5", nullptr, {"ByBI", "ByBIDesc"}, {{0}, {1}}},
      {"b = 7.5 AND i > 2", nullptr, {"ByBI"}, {{0}, {1}}},
      // NULL bounds: nothing, unless NULL is meant.
      {"i = NULL", nullptr, {"ByI"}, {{0}}},
      {"i > NULL", nullptr, {"ByI"}, {{0}}},
      {"i > 3 AND i < NULL", nullptr, {"ByI"}, {{0, 1}}},
      {"i IS NULL", nullptr, {"ByI", "ByIDesc"}, {{0}}},
      {"b = 9 AND i IS NULL", nullptr, {"ByBI"}, {{0}, {1}}},
      // An index chosen from filter factors.
      {"b = 7 AND i > 10", nullptr, {}, {}, "ByBI"},
      {"i > 10 AND b = 7 AND i <= 30", nullptr, {}, {}, "ByBI"},
      {"i > 2.7", nullptr, {}, {}, "ByI"},
      {"i >= -3 AND i < 5", nullptr, {}, {}, "ByI"},
      {"b < 300", nullptr, {}, {}, "ByB"},
      {"b > 300", nullptr, {}, {}, "ByB"},
      {"b = 7.5", nullptr, {}, {}, "ByB"},
      {"k = 77", nullptr, {}, {}, "ByK"},
      // None scores: a full scan that only the pre-filters restrict.
      {"r > 3.5", "-", {}, {}, ""},
  };
  return cases;
}

TEST_F(nxsqlRowRangeWorld, RangesGiveSqlitesRows) {
  SCOPED_TRACE("NX_SEED=" + std::to_string(Seed_));
  Twins.Exec("PRAGMA case_sensitive_like=ON");
  for (const TRangeCase& c : RangeCases()) {
    const std::string termText = !c.Term ? c.Where : std::string(c.Term) == "-" ? "" : c.Term;
    const auto expected = Sorted(Twins.Rows(std::string("SELECT k FROM t WHERE ") + c.Where));
    std::vector<const char*> indexes = c.Indexes;
    if (c.Chosen) indexes = {c.Chosen};
    for (const char* index : indexes) {
      SCOPED_TRACE(std::string(c.Where) + " on " + index);
      TRangeTree tree = BuildTree(termText, {{"t", T}});
      // The filter-factor case: the factors filter, the term has none.
      TRangeTree filterTree = BuildTree(c.Chosen ? c.Where : "", {{"t", T}});
      TRelationParts parts;
      TnxSqlRowRangeList list;
      TnxSqlRowRange* range = list.Add(std::make_unique<TnxSqlRowRange>(T));
      if (c.Chosen)
        range->SetFilterList(CloneFactors(filterTree));
      else
        range->KeyRelation = MakeRelation(Context, *T, tree, index, c.Entries, parts);
      for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "backward" : "forward");
        std::vector<std::string> rows;
        std::vector<std::string> order;
        RunList(list, Context, &tree.Term(), backward, [&] {
          rows.push_back(Cell(*T, "k"));
          order.push_back(Cell(*T, "i"));
          return true;
        });
        EXPECT_EQ(Sorted(rows), expected);
        if (c.Chosen) {
          EXPECT_EQ(T->ActiveIndexName(), c.Chosen);
        }
        EXPECT_EQ(range->FullScan(), c.Chosen && !*c.Chosen);
        for (int32_t f = 0; f < tree.Term().GetFactorCount(); ++f)
          EXPECT_EQ(tree.Factor(f)->FixedTruth(), 0) << f;
        EXPECT_EQ(Context.PreFilterFactors, nullptr);
        // One range per distinct IN value, in list order (reversed within
        // each range when scanning backward).
        if (std::string(c.Where) == "i IN (3, 1, 3, NULL)") {
          order.erase(std::unique(order.begin(), order.end()), order.end());
          EXPECT_EQ(order, (std::vector<std::string>{"3", "1"}));
        }
      }
    }
  }
}

// The cases above are the queries of the SQL fixture, for the runner of
// whole statements.
TEST_F(nxsqlRowRangeWorld, TheFixtureHoldsEveryCase) {
  std::ifstream in(nxtest::FixturePath("sql", "ranges.sql"));
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  for (const TRangeCase& c : RangeCases())
    EXPECT_NE(text.str().find(std::string("SELECT k FROM t WHERE ") + c.Where + ";"),
              std::string::npos)
        << c.Where;
}

// A filter factor whose relation cannot be worked out (its column is
// unknown) leaves the filters; the index comes from the others.
// An IN relation on a sub-query takes its keys from the query's rows:
// each value once, NULL never, a value the segment cannot hold never.
TEST_F(nxsqlRowRangeWorld, AnInSubqueryRelationScansOneRangePerValueOfItsRows) {
  SCOPED_TRACE("NX_SEED=" + std::to_string(Seed_));
  for (const char* query : {"SELECT y FROM u", "SELECT NULLIF(y, 3) FROM u",
                            "SELECT y + 0.5 FROM u", "SELECT x FROM u WHERE x > 99"}) {
    SCOPED_TRACE(query);
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(U16(query), tokens);
    ASSERT_EQ(script->StatementCount(), 1);
    script->Bind(&Shared->World.Proxy(), nullptr);
    auto* expression = dynamic_cast<TnxSqlTableExp*>(script->GetStatement(0));
    ASSERT_NE(expression, nullptr);
    TnxSqlSELECT* subquery = expression->SimpleSelect();
    ASSERT_NE(subquery, nullptr);

    auto relation = std::make_unique<TnxSqlKeyRelation>();
    relation->IndexName = "ByI";
    uint8_t duplicates = 0;
    std::string constraint;
    TnxSqlIndexSegmentInfoArray segments;
    bool filtered = false;
    T->GetIndexInfo("ByI", duplicates, constraint, segments, relation->SegmentCount, filtered);
    TnxSqlKeyRelEntry& entry = relation->AddEntry();
    entry.Operator = nxSqlRelIn;
    entry.Field = T->FindField("i");
    entry.Value = subquery;
    entry.SegmentAscending = true;
    TnxSqlRowRangeList list;
    AddRange(list, T)->KeyRelation = std::move(relation);
    TRangeTree empty = BuildTree("", {{"t", T}});
    std::vector<std::string> rows;
    RunList(list, Context, &empty.Term(), false, [&] {
      rows.push_back(Cell(*T, "k"));
      return true;
    });
    EXPECT_EQ(Sorted(rows), Sorted(Twins.Rows(std::string("SELECT k FROM t WHERE i IN (") +
                                              query + ")")));
  }
}

// A constant IN list keeps the keys its first whole run took: run again,
// over a segment of another type in turn (where other values fit), it
// gives that segment's rows each time.
TEST_F(nxsqlRowRangeWorld, AnInListRunAgainOverAnotherSegmentGivesThatSegmentsRows) {
  SCOPED_TRACE("NX_SEED=" + std::to_string(Seed_));
  // 300 and -1 fit the integer i, not the byte b; 7.0 is 7 for both.
  const char* const items = "7, 300, -1, 7.0, 300";
  TRangeTree operands = BuildTree("7 AND 300 AND -1 AND 7.0 AND 300", {});
  TnxSqlSimpleExpressionList values(operands.Statement);
  values.SetOwnsItems(false);
  for (int32_t v = 0; v < operands.Term().GetFactorCount(); ++v)
    values.AddUnowned(operands.Operand(v));
  TRangeTree empty = BuildTree("", {{"t", T}});
  for (const std::string column : {"i", "b", "i", "b"}) {
    SCOPED_TRACE(column);
    const std::string index = column == "i" ? "ByI" : "ByB";
    TnxSqlIndexSegmentInfoArray segments;
    auto relation = IndexRelation(*T, index, segments);
    ASSERT_FALSE(segments.empty());
    TnxSqlKeyRelEntry& entry = relation->AddEntry();
    entry.Operator = nxSqlRelIn;
    entry.Field = T->FindField(column);
    entry.Value = &values;
    entry.SegmentAscending = segments[0].Ascending;
    TnxSqlRowRangeList list;
    AddRange(list, T)->KeyRelation = std::move(relation);
    std::vector<std::string> rows;
    RunList(list, Context, &empty.Term(), false, [&] {
      rows.push_back(Cell(*T, "k"));
      return true;
    });
    EXPECT_EQ(Sorted(rows), Sorted(Twins.Rows("SELECT k FROM t WHERE " + column + " IN (" +
                                              items + ")")));
  }
}

TEST_F(nxsqlRowRangeWorld, AFilterThatRaisesLeavesTheIndexChoice) {
  TRangeTree tree = BuildTree("b = 7", {{"t", T}});
  TRangeTree filters = BuildTree("zz > 3 AND b = 7", {{"t", T}});
  TnxSqlRowRangeList list;
  TnxSqlRowRange* range = list.Add(std::make_unique<TnxSqlRowRange>(T));
  range->SetFilterList(CloneFactors(filters));
  std::vector<std::string> rows;
  RunList(list, Context, &tree.Term(), false, [&] {
    rows.push_back(Cell(*T, "k"));
    return true;
  });
  EXPECT_EQ(T->ActiveIndexName(), "ByB");
  ASSERT_EQ(range->FilterList()->size(), 1u);
  EXPECT_EQ(Sorted(rows), Sorted(Twins.Rows("SELECT k FROM t WHERE b = 7")));
}

// An equality range fixes its factor true while it runs: the factor is not
// evaluated per row, and a failure of the factor shows.
TEST_F(nxsqlRowRangeWorld, AnEqualityRangeFixesItsFactorWhileItRuns) {
  TRangeTree tree = BuildTree("b = 7", {{"t", T}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  list.Add(std::make_unique<TnxSqlRowRange>(T))->KeyRelation =
      MakeRelation(Context, *T, tree, "ByB", {{0}}, parts);
  std::vector<TnxSqlTruth> fixed;
  RunList(list, Context, &tree.Term(), false, [&] {
    fixed.push_back(tree.Factor(0)->FixedTruth());
    return true;
  });
  ASSERT_FALSE(fixed.empty());
  EXPECT_EQ(fixed.front(), nxSqlTruthTrue);
  EXPECT_EQ(tree.Factor(0)->FixedTruth(), 0);
  EXPECT_EQ(int64_t(fixed.size()), list.ReadCount());
}

// ------------------------------------------------------------- nesting

TEST_F(nxsqlRowRangeWorld, TwoAndThreeLevelsGiveTheJoinsRows) {
  struct TJoin {
    std::vector<std::string> Tables;  // innermost first
    const char* Where;
    const char* Select;
    std::vector<const char*> Columns;  // table.column of the output
  };
  const std::vector<TJoin> joins = {
      {{"t", "u"}, "t.i = u.y AND t.b < 100", "u.x, t.k", {"u.x", "t.k"}},
      {{"t", "u"}, "t.k = u.x AND u.y > 0", "u.x, t.k", {"u.x", "t.k"}},
      {{"t", "u", "w"}, "u.y = w.g AND t.k = u.x AND w.z > 2", "w.z, u.x, t.k",
       {"w.z", "u.x", "t.k"}},
      {{"t", "u", "w"}, "t.i = u.y AND u.x < w.z * 5 AND t.b > 200", "w.z, u.x, t.k",
       {"w.z", "u.x", "t.k"}},
  };
  std::map<std::string, TnxSqlTableProxy*> byName{{"t", T}, {"u", U}, {"w", W}};
  for (const TJoin& join : joins) {
    SCOPED_TRACE(join.Where);
    std::vector<std::pair<std::string, TnxSqlTableProxy*>> tables;
    for (const std::string& name : join.Tables) tables.emplace_back(name, byName[name]);
    TRangeTree tree = BuildTree(join.Where, tables);
    TRelationParts parts;
    TnxSqlRowRangeList list;
    // t's range from the term's second (or first) factor.
    const int32_t keyFactor = std::string(join.Where).starts_with("t.") ? 0 : 1;
    const bool byK = std::string(join.Where).find("t.k =") != std::string::npos;
    AddRange(list, T)->KeyRelation =
        MakeRelation(Context, *T, tree, byK ? "ByK" : "ByI", {{keyFactor}}, parts);
    for (size_t n = 1; n < join.Tables.size(); ++n) AddRange(list, byName[join.Tables[n]]);
    std::vector<std::string> rows;
    RunList(list, Context, &tree.Term(), false, [&] {
      std::string row;
      for (const char* column : join.Columns) {
        const std::string name(column);
        const size_t dot = name.find('.');
        row += (row.empty() ? "" : "|") +
               Cell(*byName[name.substr(0, dot)], name.substr(dot + 1).c_str());
      }
      rows.push_back(row);
      return true;
    });
    std::string from;
    for (const std::string& name : join.Tables) from += (from.empty() ? "" : ", ") + name;
    EXPECT_EQ(Sorted(rows), Sorted(Twins.Rows(std::string("SELECT ") + join.Select + " FROM " +
                                              from + " WHERE " + join.Where)));
    EXPECT_FALSE(rows.empty());
  }
}

// A factor false at an outer level ends that row there: the inner levels
// read nothing.
TEST_F(nxsqlRowRangeWorld, AFactorFalseAtAnOuterLevelNeverDescends) {
  TRangeTree tree = BuildTree("t.k = u.x AND u.y = w.g AND w.z > 100",
                              {{"t", T}, {"u", U}, {"w", W}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  AddRange(list, T)->KeyRelation = MakeRelation(Context, *T, tree, "ByK", {{0}}, parts);
  AddRange(list, U);
  AddRange(list, W);
  int calls = 0;
  RunList(list, Context, &tree.Term(), false, [&] { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(list.ReadCount(), 8);  // w's rows, nothing below
}

// Filter lists hold the one-table conditions the term leaves out: each
// level filters its own rows only, and the outer level's filters come back
// when an inner full scan ends.
TEST_F(nxsqlRowRangeWorld, EachLevelFiltersWithItsOwnPreFilters) {
  TRangeTree tree = BuildTree("t.k = u.x AND u.y = w.g", {{"t", T}, {"u", U}, {"w", W}});
  TRangeTree uFilters = BuildTree("u.y > -3", {{"u", U}});
  TRangeTree wFilters = BuildTree("w.z < 5", {{"w", W}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  AddRange(list, T)->KeyRelation = MakeRelation(Context, *T, tree, "ByK", {{0}}, parts);
  AddRange(list, U)->SetFilterList(CloneFactors(uFilters));
  AddRange(list, W)->SetFilterList(CloneFactors(wFilters));
  const TnxSqlFactorList outside;
  Context.PreFilterFactors = &outside;
  std::vector<std::string> rows;
  RunList(list, Context, &tree.Term(), false, [&] {
    rows.push_back(Cell(*W, "z") + "|" + Cell(*U, "x") + "|" + Cell(*T, "k"));
    return true;
  });
  EXPECT_EQ(Context.PreFilterFactors, &outside);
  Context.PreFilterFactors = nullptr;
  EXPECT_EQ(Sorted(rows), Sorted(Twins.Rows("SELECT w.z, u.x, t.k FROM t, u, w WHERE t.k = u.x "
                                            "AND u.y = w.g AND u.y > -3 AND w.z < 5")));
  EXPECT_FALSE(rows.empty());
}

// Outer join: each outer row without an inner row gives one row with the
// inner table's fields NULL; the inner table's filters do not drop rows.
TEST_F(nxsqlRowRangeWorld, AnOuterJoinGivesOneNullRowPerUnmatchedOuterRow) {
  TRangeTree tree = BuildTree("t.k = u.x AND t.b < 128", {{"t", T}, {"u", U}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  list.OuterJoin = true;
  TnxSqlRowRange* inner = AddRange(list, T);
  inner->KeyRelation = MakeRelation(Context, *T, tree, "ByK", {{0}}, parts);
  TnxSqlRowRange* outer = AddRange(list, U);
  outer->Preserved = true;
  outer->OuterPartner = T;
  std::vector<std::string> rows;
  RunList(list, Context, &tree.Term(), false, [&] {
    rows.push_back(Cell(*U, "x") + "|" + Cell(*T, "k"));
    return true;
  });
  EXPECT_EQ(Sorted(rows), Sorted(Twins.Rows("SELECT u.x, t.k FROM u LEFT JOIN t ON t.k = u.x "
                                            "AND t.b < 128")));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "20000|NULL"), rows.end());
}

// The callback's false answer ends every level at once.
TEST_F(nxsqlRowRangeWorld, AFalseCallbackStopsEveryLevel) {
  TRangeTree tree = BuildTree("t.i = u.y", {{"t", T}, {"u", U}, {"w", W}});
  TRelationParts parts;
  for (const bool outerJoin : {false, true}) {
    SCOPED_TRACE(outerJoin ? "outer join" : "inner join");
    TnxSqlRowRangeList list;
    list.OuterJoin = outerJoin;
    AddRange(list, T)->KeyRelation = MakeRelation(Context, *T, tree, "ByI", {{0}}, parts);
    AddRange(list, U);
    AddRange(list, W);
    int calls = 0;
    RunList(list, Context, &tree.Term(), false, [&] { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
    // Rows of w, u and t up to the third combination, no more.
    EXPECT_EQ(list.ReadCount(), 1 + 1 + 3);
  }
}

// An exception in the middle of a scan clears the fixed truths, resets the
// active index and gives the context its pre-filters back.
TEST_F(nxsqlRowRangeWorld, AnExceptionMidScanLeavesNothingBehind) {
  TRangeTree tree = BuildTree("t.b = 7 AND u.x > 0", {{"t", T}, {"u", U}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  AddRange(list, T)->KeyRelation = MakeRelation(Context, *T, tree, "ByB", {{0}}, parts);
  TRangeTree uFilters = BuildTree("u.y > -7", {{"u", U}});
  AddRange(list, U)->SetFilterList(CloneFactors(uFilters));
  int calls = 0;
  EXPECT_THROW(RunList(list, Context, &tree.Term(), false,
                       [&]() -> bool {
                         EXPECT_EQ(tree.Factor(0)->FixedTruth(), nxSqlTruthTrue);
                         EXPECT_EQ(T->ActiveIndexName(), "ByB");
                         if (++calls == 2) throw std::runtime_error("callback failed");
                         return true;
                       }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(tree.Factor(0)->FixedTruth(), 0);
  EXPECT_EQ(T->ActiveIndexName(), "");
  EXPECT_EQ(Context.PreFilterFactors, nullptr);
  // The table answers in full again.
  int all = 0;
  T->ScanRecords(&all, false, false, [](TnxSqlTableProxy&, void* n) {
    return ++*static_cast<int*>(n), true;
  });
  EXPECT_EQ(all, 10000);
}

// The deadline is checked every 1024 rows (when the counter's low ten bits
// are all set), on the injected clock; the counter starts just below such
// a row so that the check comes before the cursor's own.
TEST_F(nxsqlRowRangeWorld, TheDeadlineIsCheckedEvery1024Rows) {
  TManualClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  nxStartOperationTimeout(1000, true);
  TnxSqlRowRangeList list;
  list.Add(std::make_unique<TnxSqlRowRange>(T));
  list.ResetCounter(3 * 1024 + 1018);
  int64_t calls = 0;
  try {
    RunList(list, Context, nullptr, false, [&] {
      if (++calls == 1) clock.Advance(5000);
      return true;
    });
    ADD_FAILURE() << "the deadline passed unnoticed";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15461);
  }
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(previous);
  EXPECT_EQ(list.ReadCount(), 3 * 1024 + 1023);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(T->ActiveIndexName(), "");
}

TEST_F(nxsqlRowRangeWorld, TheRowCounterCrosses32Bits) {
  TRangeTree tree = BuildTree("i > 40", {{"t", T}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  list.Add(std::make_unique<TnxSqlRowRange>(T))->KeyRelation =
      MakeRelation(Context, *T, tree, "ByI", {{0}}, parts);
  const int64_t start = (int64_t(1) << 32) - 5;
  list.ResetCounter(start);
  int64_t calls = 0;
  RunList(list, Context, &tree.Term(), false, [&] { return ++calls, true; });
  EXPECT_GT(calls, 5);
  EXPECT_EQ(list.ReadCount(), start + calls);
  list.ResetCounter();
  EXPECT_EQ(list.ReadCount(), 0);
}

// ------------------------------------------------------------ the list

TEST_F(nxsqlRowRangeWorld, TheListKeepsItsRangesAndFindsDependencies) {
  TRangeTree tree = BuildTree("t.i = u.y AND u.x = w.z", {{"t", T}, {"u", U}, {"w", W}});
  TRelationParts parts;
  TnxSqlRowRangeList list;
  AddRange(list, W);
  TnxSqlRowRange* t = list.InsertFirst(std::make_unique<TnxSqlRowRange>(T));
  t->KeyRelation = MakeRelation(Context, *T, tree, "ByI", {{0}}, parts);
  t->EstimatedRecords = 12;
  t->Preserved = true;
  t->OuterPartner = U;
  list.OuterJoin = true;
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetRange(0), t);
  EXPECT_EQ(list.FindRangeUsing(&Context, U), 0);
  EXPECT_EQ(list.FindRangeUsing(&Context, W), -1);
  EXPECT_TRUE(list.HasRangeFrom(tree.Factor(0)));
  EXPECT_FALSE(list.HasRangeFrom(tree.Factor(1)));

  TnxSqlRowRangeList copy;
  copy.CopyFrom(list);
  ASSERT_EQ(copy.GetCount(), 2);
  EXPECT_TRUE(copy.OuterJoin);
  const TnxSqlRowRange* c = copy.GetRange(0);
  EXPECT_EQ(c->Table, T);
  EXPECT_EQ(c->EstimatedRecords, 12);
  EXPECT_TRUE(c->Preserved);
  EXPECT_EQ(c->OuterPartner, U);
  ASSERT_NE(c->KeyRelation, nullptr);
  EXPECT_NE(c->KeyRelation.get(), t->KeyRelation.get());
  EXPECT_EQ(c->KeyRelation->IndexName, "ByI");
  EXPECT_EQ(c->KeyRelation->GetEntry(0).Value, t->KeyRelation->GetEntry(0).Value);
  EXPECT_EQ(copy.GetRange(1)->KeyRelation, nullptr);

  std::unique_ptr<TnxSqlRowRange> taken = list.Delete(0);
  EXPECT_EQ(taken.get(), t);
  EXPECT_EQ(list.GetCount(), 1);
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(nxsqlRowRangeKeyFit, IntegerSegmentsPlaceEveryNumber) {
  struct TFitCase {
    TnxFieldType Type;
    Variant Value;
    TnxSqlKeyFit Fit;
    int64_t Integral;
  };
  const std::vector<TFitCase> cases = {
      {nxtByte, Variant(int32_t(300)), TnxSqlKeyFit::Above, 0},
      {nxtByte, Variant(int32_t(-1)), TnxSqlKeyFit::Below, 0},
      {nxtByte, Variant(int32_t(255)), TnxSqlKeyFit::Exact, 255},
      {nxtByte, Variant(254.5), TnxSqlKeyFit::Fraction, 254},
      {nxtByte, Variant(255.5), TnxSqlKeyFit::Above, 0},
      {nxtByte, Variant(-0.5), TnxSqlKeyFit::Below, 0},
      {nxtInt32, Variant(-2.5), TnxSqlKeyFit::Fraction, -3},
      {nxtInt32, Variant(3.0), TnxSqlKeyFit::Exact, 3},
      {nxtInt32, Variant(int64_t(3000000000)), TnxSqlKeyFit::Above, 0},
      {nxtInt8, Variant(int32_t(-129)), TnxSqlKeyFit::Below, 0},
      {nxtWord16, Variant(int32_t(65535)), TnxSqlKeyFit::Exact, 65535},
      {nxtWord32, Variant(int64_t(4294967296)), TnxSqlKeyFit::Above, 0},
      {nxtInt64, Variant::FromUInt64(uint64_t(1) << 63), TnxSqlKeyFit::Above, 0},
      {nxtInt64, Variant(9.3e18), TnxSqlKeyFit::Above, 0},
      {nxtInt64, Variant(-9.3e18), TnxSqlKeyFit::Below, 0},
      {nxtInt64, Variant(std::nan("")), TnxSqlKeyFit::Below, 0},
      {nxtInt32, Variant(Currency::FromRaw(25000)), TnxSqlKeyFit::Fraction, 2},
      {nxtInt32, Variant("12"), TnxSqlKeyFit::NotNumber, 0},
  };
  for (const TFitCase& c : cases) {
    SCOPED_TRACE(std::string(nxFieldTypeNames[c.Type]) + " " + VarToStr(c.Value));
    TnxSqlKeyFit fit = TnxSqlKeyFit::NotNumber;
    Variant integral;
    ASSERT_TRUE(nxSqlIntegerKeyFit(c.Type, c.Value, fit, integral));
    EXPECT_EQ(int(fit), int(c.Fit));
    if (fit == TnxSqlKeyFit::Exact || fit == TnxSqlKeyFit::Fraction) {
      EXPECT_EQ(integral.AsInt64(), c.Integral);
    }
  }
  TnxSqlKeyFit fit;
  Variant integral;
  EXPECT_FALSE(nxSqlIntegerKeyFit(nxtDouble, Variant(int32_t(1)), fit, integral));
  EXPECT_FALSE(nxSqlIntegerKeyFit(nxtNullString, Variant(int32_t(1)), fit, integral));
}

}  // namespace
}  // namespace nx::test
