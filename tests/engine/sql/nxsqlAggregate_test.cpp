// Aggregates over the rows of a real folder, against SQLite on the same
// rows; the answers where the two dialects differ; the node's types,
// names, texts and stored form.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "ProxyTestSupport.h"
#include "SqlTestNodes.h"
#include "SqlTestTrees.h"
#include "SqlTestSupport.h"
#include "nxsqlAggregate.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

// --------------------------------------------------------------- trees

// A query over one table proxy: answers its columns by name. An inner
// query hands the names its table lacks to its parent, as outer
// references.
class TAggTestQuery : public TnxTestQuietStatement<TnxSqlRootNode> {
  NX_SQL_NODE_CLASS(TAggTestQuery, "TAggTestQuery")
  using TnxTestQuietStatement::TnxTestQuietStatement;

  // Borrowed, and it must outlive the query. A query left without a table has no columns of its
  // own, so ResolveColumn sends each name straight to its parent.
  TnxSqlTableProxy* Table = nullptr;
  // Owned inner queries. Each is built with this query as its parent, which is the path
  // ResolveColumn climbs. EnumNodes walks them whatever enterQueries says and only hands the flag
  // down.
  std::vector<std::unique_ptr<TnxSqlNode>> Children;

  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override {
    // Only the column name is looked up; a table qualifier plays no part here. A column found at
    // this level leaves isOuter as the caller set it, so the caller has to start it at false.
    if (TnxSqlFieldProxy* field = Table ? Table->FindField(columnName) : nullptr) return field;
    if (!Parent()) return nullptr;
    // Set before the parent is asked, since the parent leaves the flag alone when it finds the
    // name in its own table. For a column x that only the outer table has, an inner query asked at
    // level 0 asks its parent at level 1 and comes back with isOuter true. A name that no table
    // has gives null, even with raiseIfMissing.
    isOuter = true;
    return Parent()->ResolveColumn(context, inAggregate, tableName, columnName, positionText,
                                   fieldRef, uint8_t(level + 1), isOuter, raiseIfMissing);
  }
  // The tests use this class only as a parent, a resolver of names and a root to walk from, so
  // copying does nothing and a query equals no other node, itself included.
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return u"QUERY"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    callback(userData, this, data);
    for (auto& child : Children) child->EnumNodes(callback, userData, data, enterQueries);
  }
};

// Name + Value as a two-term expression.
std::unique_ptr<TnxSqlSimpleExpression> ColumnPlus(TnxSqlNode* parent, const std::string& name,
                                                   int64_t value) {
  // Each node is made with its parent and then handed to it, from the top down: the factor must
  // exist before its literal, because the literal takes the factor as parent. ColumnPlus(p, "i",
  // 1) gives the tree of i + 1, an argument that is no plain column and so has to be evaluated as
  // an expression.
  auto expression = ColumnExpression(parent, name);
  TnxSqlTerm* term = expression->AddTerm(std::make_unique<TnxSqlTerm>(expression.get()));
  term->Operator = nxSqlAddOpPlus;
  auto* factor = static_cast<TnxSqlFacLit*>(term->AddFactor(std::make_unique<TnxSqlFacLit>(term)));
  auto literal = std::make_unique<TnxSqlIntegerLiteral>(factor);
  literal->Value = value;
  factor->SetLiteral(std::move(literal));
  return expression;
}

// KIND([DISTINCT] column), or KIND(*) without a column.
std::unique_ptr<TnxSqlAggregate> MakeAggregate(TnxSqlNode* parent, TnxSqlAggKind kind,
                                               bool distinct, const std::string& column) {
  // The argument is built under the aggregate, so a column in it is resolved by climbing from the
  // aggregate to the query around it. An empty column name leaves the argument null: that is
  // COUNT(*), and also the start for tests that set an argument of their own afterwards.
  auto aggregate = std::make_unique<TnxSqlAggregate>(parent);
  aggregate->Kind = kind;
  aggregate->Distinct = distinct;
  if (!column.empty()) aggregate->SetArgument(ColumnExpression(aggregate.get(), column));
  return aggregate;
}

// The scan passes one untyped pointer, so aggregate and context travel as a pair that lives on the
// stack of Accumulate for as long as the scan runs. The aggregate is expected to be prepared
// already.
bool AccumulateCallback(TnxSqlTableProxy&, void* data) {
  auto& [aggregate, context] = *static_cast<std::pair<TnxSqlAggregate*, TnxSqlContext*>*>(data);
  aggregate->AccumulateRow(context);
  return true;
}

// Every row of the table fed to the prepared aggregate; its value.
Variant Accumulate(TnxSqlTableProxy& table, TnxSqlAggregate& aggregate, TnxSqlContext& context) {
  // The counter is neither prepared nor reset here. A caller that wants a fresh value has to
  // prepare the aggregate first, or the rows are added to whatever it has gathered so far.
  std::pair<TnxSqlAggregate*, TnxSqlContext*> data{&aggregate, &context};
  table.ScanRecords(&data, false, false, &AccumulateCallback);
  Variant value;
  aggregate.GetValue(value);
  return value;
}

// The aggregate's value over the table's rows, read through the field and
// through the argument expression; both must agree.
Variant RunBothWays(TnxSqlTableProxy& table, TnxSqlAggregate& aggregate, TnxSqlContext& context) {
  // An argument has to be a plain column, since the first pass reads the field itself. COUNT(*)
  // has no argument and no field, so both of its passes are prepared with a null expression.
  if (TnxSqlSimpleExpression* argument = aggregate.Argument()) {
    TnxSqlFieldProxy* field = nullptr;
    EXPECT_TRUE(argument->IsPlainColumn(&context, field));
    aggregate.PrepareForField(field);
  } else {
    aggregate.PrepareForExpression(nullptr, &context);
  }
  const Variant byField = Accumulate(table, aggregate, context);
  // The counter is not released between the passes, so preparing again has to start it from
  // nothing. Were the first pass kept, a COUNT over 3 rows would answer 3 and then 6, and the
  // comparison below would fail.
  aggregate.PrepareForExpression(aggregate.Argument(), &context);
  const Variant byExpression = Accumulate(table, aggregate, context);
  aggregate.ReleaseCounter();
  // The types are compared as well as the values, so an integer by one way and an equal double by
  // the other is a failure. NULL is settled by IsNull on both sides and does not reach
  // VarSameValue.
  EXPECT_EQ(byField.VarType(), byExpression.VarType());
  EXPECT_TRUE(byField.IsNull() ? byExpression.IsNull() : VarSameValue(byField, byExpression))
      << VarToStr(byField) << " / " << VarToStr(byExpression);
  return byExpression;
}

// ------------------------------------------------------------- answers

// An answer as SQLite gives it, or as a fixture writes it.
struct TAnswer {
  // Says which one of I, D and T holds the answer; the others keep their defaults. ExpectAnswer
  // also takes from it the type the engine's value must have.
  enum { Null, Integer, Float, Text } Kind = Null;
  int64_t I = 0;
  double D = 0.0;
  std::string T;
};

// Each value is read by the accessor of its own storage class, so SQLite converts no number. The
// text is copied into T at once, because SQLite's pointer lasts only until the statement is
// stepped, reset or finalized. A BLOB would take the default branch and be read as text.
TAnswer SqliteAnswer(sqlite3_stmt* statement, int column) {
  TAnswer answer;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      answer.Kind = TAnswer::Integer;
      answer.I = sqlite3_column_int64(statement, column);
      break;
    case SQLITE_FLOAT:
      answer.Kind = TAnswer::Float;
      answer.D = sqlite3_column_double(statement, column);
      break;
    case SQLITE_NULL: break;
    default:
      answer.Kind = TAnswer::Text;
      answer.T = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  }
  return answer;
}

// NULL, an integer, a number with a point or exponent, or 'text' with \r
// and \n escapes.
TAnswer ParseAnswer(const std::string& text) {
  TAnswer answer;
  if (text == "NULL") return answer;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    answer.Kind = TAnswer::Text;
    // The bounds keep the closing quote out of the text. A backslash counts as an escape only when
    // another character stands between it and that quote, so 'a\rb' gives a, CR, b, while a lone
    // backslash just before the quote is kept as it is.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] == '\\' && i + 2 < text.size()) {
        const char next = text[++i];
        answer.T += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
      } else {
        answer.T += text[i];
      }
    }
  } else if (text.find_first_of(".e") != std::string::npos) {
    // The spelling picks the kind, and the kind is checked: 3 asks for an integer result, 3.0 or
    // 3e0 for a floating or currency one. A fixture must therefore write a whole-numbered double
    // with its point.
    answer.Kind = TAnswer::Float;
    answer.D = std::stod(text);
  } else {
    answer.Kind = TAnswer::Integer;
    answer.I = std::stoll(text);
  }
  return answer;
}

// Integers exactly and as integers; doubles to 1e-12 of their size or of
// Scale, the size of the terms behind them (the two engines may add in
// another order: a sum near zero of large terms differs by far more than
// 1e-12 of itself); texts as 8-bit strings.
void ExpectAnswer(const TAnswer& expected, const Variant& value, double scale = 0) {
  // The ASSERT macros leave this function only, not the test that called it, so after one wrong
  // answer the caller goes on to the next item.
  switch (expected.Kind) {
    case TAnswer::Null: EXPECT_TRUE(value.IsNull()) << VarToStr(value); break;
    case TAnswer::Integer:
      ASSERT_TRUE(value.IsOrdinal()) << VarToStr(value);
      EXPECT_EQ(value.AsInt64(), expected.I);
      break;
    case TAnswer::Float:
      // A currency is accepted where a float is expected because SQLite holds the currency columns
      // as REAL and can only answer with a double.
      ASSERT_TRUE(value.IsFloat() || value.VarType() == varCurrency) << VarToStr(value);
      // The 1.0 is a floor for answers near zero. An expected 0.25 without a scale may be off by
      // 1e-12, an expected 5000 by 5e-9; with a scale of 4e6 the allowance is 4e-6 even if the sum
      // itself is close to 0.
      EXPECT_NEAR(value.AsDouble(), expected.D,
                  1e-12 * std::max({1.0, std::fabs(expected.D), scale}));
      break;
    case TAnswer::Text:
      ASSERT_TRUE(value.IsString()) << VarToStr(value);
      EXPECT_EQ(value.AsString(), expected.T);
      break;
  }
}

// ------------------------------------------------------------- tables

// The column types of the fixtures and of the seeded table.
TnxFieldType FieldTypeOf(const std::string& type) {
  // Any name not listed, "text" included, becomes a string column.
  if (type == "int") return nxtInt32;
  if (type == "bigint") return nxtInt64;
  if (type == "byte") return nxtByte;
  if (type == "double") return nxtDouble;
  if (type == "currency") return nxtCurrency;
  if (type == "blob") return nxtBlob;
  if (type == "bcd") return nxtBCD;
  return nxtNullString;
}

// Columns by name and type; texts of 20 characters under locale 0.
std::unique_ptr<TnxServerDataDict> AggDictionary(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& types) {
  // Names and types run in parallel, so types needs at least as many entries as names. Fields are
  // added in the order given, the same order in which TTwins::Create writes SQLite's columns and
  // binds its values.
  auto d = TnxServerDataDict::Create();
  d->CreateLocaleDescriptor().SetLocale(0);
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  bool blobs = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const TnxFieldType type = FieldTypeOf(types[i]);
    // Currency and BCD columns keep 2 decimals.
    f.AddField(names[i], "", type, type == nxtNullString ? 20 : type == nxtBCD ? 12 : 0,
               type == nxtCurrency || type == nxtBCD ? 2 : 0, false);
    blobs = blobs || type == nxtBlob;
  }
  // One descriptor serves all the BLOB columns, so it is made after the loop, and only if the loop
  // met such a column.
  if (blobs) d->CreateBlobDescriptor();
  d->CheckValid(true);
  return d;
}

// "123.4567" as ten-thousandths, exactly.
Currency CurrencyOf(const std::string& text) {
  // Whole part and fraction are parsed apart, so no double comes between and no digit is rounded.
  // The fraction is padded or cut to four digits: "1.5" gives 1 * 10000 + 5000 = 15000, and a
  // fifth decimal is dropped.
  const size_t point = text.find('.');
  std::string digits = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  fraction.resize(4, '0');
  // The sign is read from the text because the parsed whole part can lose it: "-0.25" parses to 0
  // units, and only this flag turns the 2500 parts into -2500.
  const bool negative = !digits.empty() && digits[0] == '-';
  const int64_t units = std::stoll(digits);
  const int64_t parts = std::stoll(fraction);
  return Currency::FromRaw(units * 10000 + (negative ? -parts : parts));
}

// The variant's type decides later how the cell is bound in SQLite, so it has to follow the column
// type. A missing cell is NULL, which is not the same as an empty text. BLOB cells are taken byte
// for byte; only texts have their escapes replaced, and there a doubled backslash gives a single
// one.
Variant CellValue(const std::string& type, const TCell& cell) {
  if (!cell) return Variant::Null();
  if (type == "int" || type == "byte") return Variant(int32_t(std::stol(*cell)));
  if (type == "bigint") return Variant(int64_t(std::stoll(*cell)));
  if (type == "double") return Variant(std::stod(*cell));
  if (type == "currency") return Variant(CurrencyOf(*cell));
  if (type == "blob") return Variant::FromBytes(cell->data(), cell->size());
  std::string text;
  for (size_t i = 0; i < cell->size(); ++i) {
    if ((*cell)[i] == '\\' && i + 1 < cell->size()) {
      const char next = (*cell)[++i];
      text += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      text += (*cell)[i];
    }
  }
  return Variant(text);
}

// A table of the folder and SQLite's table of the same name and rows.
using TTwinTable = TSqlFixtureScript::TTable;

// Owns one in-memory SQLite database that lasts as long as the object, so the tables made within
// one test need different names. It is not copyable because the destructor closes the handle, and
// a copy would close it a second time.
class TTwins {
public:
  TTwins() { EXPECT_EQ(sqlite3_open(":memory:", &FDb), SQLITE_OK); }
  ~TTwins() { sqlite3_close(FDb); }
  TTwins(const TTwins&) = delete;
  TTwins& operator=(const TTwins&) = delete;

  std::unique_ptr<TnxSqlTableProxy> Create(TProxyWorld& world, const TTwinTable& table) {
    // EXPECT is used throughout this function, as the ASSERT macros can only return from functions
    // without a result.
    EXPECT_EQ(world.Db->TableCreate(false, table.Name, "",
                                    *AggDictionary(table.Names, table.Types), 0, false),
              0);
    auto proxy = world.Open(table.Name);
    EXPECT_NE(proxy, nullptr);
    std::string create = "CREATE TABLE " + table.Name + " (";
    std::string insert = "INSERT INTO " + table.Name + " VALUES (";
    for (size_t i = 0; i < table.Names.size(); ++i) {
      const std::string& type = table.Types[i];
      // Currency goes in as REAL, so SQLite's sums of it are floating and are compared with a
      // tolerance. The remaining integer types share INTEGER, whose 64 bits also hold the bigint
      // values exactly.
      create += (i ? ", " : "") + table.Names[i] +
                (type == "double" || type == "currency" ? " REAL"
                 : type == "text"                       ? " TEXT"
                 : type == "blob"                       ? " BLOB"
                                                        : " INTEGER");
      insert += i ? ", ?" : "?";
    }
    // The table has to exist before the INSERT is prepared, because SQLite looks up the names of a
    // statement while compiling it.
    Exec(create + ")");
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(FDb, (insert + ")").c_str(), -1, &statement, nullptr), SQLITE_OK);
    TnxSqlDatabaseProxy& database = world.Proxy();
    // All rows go in under one transaction. The block below ends the batch guard before the
    // commit, so the batch is closed while the transaction is still open.
    EXPECT_EQ(database.TryStartTransaction(false, false), 0);
    {
      TnxSqlBatchInsertGuard batch(*proxy);
      for (const TRow& row : table.Rows) {
        proxy->InitRecordBuffer();
        for (size_t i = 0; i < row.size(); ++i) {
          const Variant value = CellValue(table.Types[i], row[i]);
          // SQLite numbers its parameters from 1, the cells count from 0.
          const int slot = int(i) + 1;
          if (value.IsNull()) {
            // NULL is written on both sides explicitly. SQLite keeps its bindings from row to row,
            // so skipping the slot would insert the previous row's value there.
            proxy->FindField(table.Names[i])->SetNull();
            sqlite3_bind_null(statement, slot);
            continue;
          }
          proxy->FindField(table.Names[i])->SetValue(value, 0, false);
          // Both sides get their value from the same variant, so a mismatch later on cannot come
          // from parsing the cell twice. SQLITE_TRANSIENT makes SQLite copy texts and bytes; the
          // text needs it, because the string is a temporary that is gone once the bind call is
          // over.
          if (value.IsOrdinal())
            sqlite3_bind_int64(statement, slot, value.AsInt64());
          else if (value.IsFloat() || value.VarType() == varCurrency)
            sqlite3_bind_double(statement, slot, value.AsDouble());
          else if (value.IsByteArray())
            sqlite3_bind_blob(statement, slot, row[i]->data(), int(row[i]->size()),
                              SQLITE_TRANSIENT);
          else
            sqlite3_bind_text(statement, slot, value.AsString().c_str(), -1, SQLITE_TRANSIENT);
        }
        EXPECT_EQ(proxy->InsertRecord(false), 0);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        // A reset makes the statement ready to run again but does not clear its bindings. Each row
        // must therefore have a cell for every column: a short row would take its missing values
        // from the row before it.
        sqlite3_reset(statement);
      }
    }
    database.CommitTransaction();
    // Finalized here because sqlite3_close refuses to close a database that still has open
    // statements.
    sqlite3_finalize(statement);
    return proxy;
  }

  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // The one row of an aggregate query; nullopt when SQLite refuses it.
  std::optional<std::vector<TAnswer>> Row(const std::string& sql) {
    // Without GROUP BY an aggregate query gives exactly one row, even over an empty table, so a
    // single step is enough. An error while the row is computed, such as an integer SUM past 64
    // bits, shows as a step that does not give SQLITE_ROW. A query that cannot be compiled fails
    // the test at once.
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(FDb, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::optional<std::vector<TAnswer>> row;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      row.emplace();
      for (int c = 0; c < sqlite3_column_count(statement); ++c)
        row->push_back(SqliteAnswer(statement, c));
    }
    sqlite3_finalize(statement);
    return row;
  }

private:
  sqlite3* FDb = nullptr;
};

// One select-list item: KIND(*) or KIND([DISTINCT ]column).
struct TItem {
  TnxSqlAggKind Kind = nxSqlAggCount;
  bool Distinct = false;
  // Empty for the star, as MakeAggregate expects it.
  std::string Column;
};

// "COUNT(DISTINCT s)" splits at the bracket into the name COUNT and the inner text "DISTINCT s",
// which loses its 9-character prefix and leaves s. The name must match one of nxSqlAggKindName
// exactly, case included; an unknown one fails the test and leaves the default COUNT.
TItem ParseItem(const std::string& text) {
  TItem item;
  const size_t open = text.find('(');
  const std::string name = text.substr(0, open);
  bool known = false;
  for (TnxSqlAggKind k = 0; k <= nxSqlAggLast; ++k)
    if (nxSqlAggKindName(k) == name) {
      item.Kind = k;
      known = true;
    }
  EXPECT_TRUE(known) << text;
  std::string inner = text.substr(open + 1, text.size() - open - 2);
  if (inner.starts_with("DISTINCT ")) {
    item.Distinct = true;
    inner.erase(0, 9);
  }
  if (inner != "*") item.Column = inner;
  return item;
}

// The items of "SELECT a, b FROM t" (no commas inside an item).
std::vector<std::string> SelectItems(const std::string& query, std::string& table) {
  // The 7 is the length of "SELECT ", the 6 that of " FROM ". "SELECT MIN(a), MAX(a) FROM t" gives
  // the list "MIN(a), MAX(a)"; the loop cuts off "MIN(a)" and the rest is the last item. Whatever
  // follows FROM is taken as the table's name, so a query cannot have a WHERE or any other clause.
  const size_t from = query.find(" FROM ");
  table = query.substr(from + 6);
  std::vector<std::string> items;
  std::string list = query.substr(7, from - 7);
  for (size_t comma; (comma = list.find(", ")) != std::string::npos; list.erase(0, comma + 2))
    items.push_back(list.substr(0, comma));
  items.push_back(list);
  return items;
}

// Each test gets its own folder and its own SQLite database. Table proxies are locals of the
// tests, so they are gone before World is torn down.
class nxsqlAggregateWorld : public ::testing::Test {
protected:
  TProxyWorld World;
  TTwins Twins;
  TnxSqlContext Context{nullptr, 0.0};
};

// --------------------------------------------------------- differentials

// 10k seeded rows with NULLs and duplicates: the integer, byte, text,
// double and 64-bit columns, every aggregate SQLite also has.
TEST_F(nxsqlAggregateWorld, SeededRowsAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // Every random choice draws from the one generator in a fixed order, so the seed in the trace is
  // enough to rebuild the same table. Adding or moving a draw changes all the values after it.
  const auto chance = [&](int percent) { return int(random() % 100) < percent; };
  TTwinTable table{"t", {"k", "i", "b", "s", "r", "g"},
                   {"int", "int", "byte", "text", "double", "bigint"}, {}};
  for (int32_t k = 0; k < 10000; ++k) {
    TRow row{std::to_string(k)};
    // From -50 to 50: some 9000 filled cells share 101 values, so DISTINCT has much to drop, and
    // sums mix signs.
    row.push_back(chance(10) ? TCell() : std::to_string(int(random() % 101) - 50));
    row.push_back(chance(10) ? TCell() : std::to_string(random() % 256));
    if (chance(10)) {
      row.push_back(std::nullopt);
    } else {
      std::string text;
      // One to three characters out of seven give at most 7 + 49 + 343 = 399 different texts. They
      // include pairs that differ only in case or in a space, which both engines have to count and
      // order alike.
      for (uint32_t n = 1 + random() % 3; n > 0; --n) text += "abcABC "[random() % 7];
      row.push_back(text);
    }
    // Values from about -976.56 to 976.56, with signs that nearly cancel in the sum; that is why
    // the comparison needs a scale.
    row.push_back(chance(10) ? TCell()
                             : std::to_string(double(int(random() % 2000001) - 1000000) / 1024));
    // The values need more than 32 bits, up to about 2.2e12 on either side of zero. Even 10000 of
    // them stay near 2.2e16 in sum, far inside 64 bits, so SUM(g) cannot overflow in either
    // engine.
    row.push_back(chance(10) ? TCell()
                             : std::to_string(int64_t(random()) * 1000 - (int64_t(1) << 41)));
    table.Rows.push_back(std::move(row));
  }
  // The sum of the r column's sizes, and their count: the scale of its SUM
  // and AVG (the column is 1/1024ths, given as six-decimal texts).
  double rSizes = 0;
  int32_t rCount = 0;
  for (const TRow& row : table.Rows)
    if (row[4]) {
      rSizes += std::fabs(std::stod(*row[4]));
      ++rCount;
    }
  auto proxy = Twins.Create(World, table);
  TAggTestQuery query(nullptr);
  query.Table = proxy.get();
  std::vector<std::string> items = {"COUNT(*)"};
  for (const char* column : {"i", "b", "s", "r", "g"})
    for (const char* form : {"COUNT(%)", "COUNT(DISTINCT %)", "MIN(%)", "MAX(%)"}) {
      std::string item = form;
      item.replace(item.find('%'), 1, column);
      items.push_back(item);
    }
  // AVG is asked only of the double column: over an integer column it has an integer type here,
  // while SQLite's avg is always floating.
  for (const char* item : {"SUM(i)", "SUM(b)", "SUM(r)", "SUM(g)", "SUM(DISTINCT i)",
                           "SUM(DISTINCT r)", "AVG(r)", "AVG(DISTINCT r)"})
    items.push_back(item);
  // Kept after their own comparison so that the list below can run the same nodes again. They are
  // declared before the list, which only links them, and so outlive it.
  std::vector<std::unique_ptr<TnxSqlAggregate>> aggregates;
  std::vector<Variant> answers;
  for (const std::string& text : items) {
    SCOPED_TRACE(text);
    const TItem item = ParseItem(text);
    auto& aggregate = aggregates.emplace_back(
        MakeAggregate(&query, item.Kind, item.Distinct, item.Column));
    answers.push_back(RunBothWays(*proxy, *aggregate, Context));
    const auto theirs = Twins.Row("SELECT " + text + " FROM t");
    ASSERT_TRUE(theirs);
    // Only sums and averages of r need a scale. With some 9000 values averaging about 488 in size,
    // rSizes is near 4.4 million and SUM(r) may differ by about 4.4e-6; for AVG(r) the same
    // allowance is divided by the count. MIN, MAX and the counts add nothing up and stay at 0. The
    // DISTINCT forms use the size of all rows, which is at least that of the distinct ones.
    const bool ofR = text.find("(r)") != std::string::npos ||
                     text.find("(DISTINCT r)") != std::string::npos;
    const double scale = !ofR                        ? 0
                         : text.rfind("SUM", 0) == 0 ? rSizes
                         : text.rfind("AVG", 0) == 0 ? rSizes / std::max(rCount, 1)
                                                     : 0;
    ExpectAnswer(theirs->at(0), answers.back(), scale);
  }
  // All in one pass through a list, those of one column reading it once.
  TnxSqlAggregateList list(&query);
  // RunBothWays has released every counter, so each aggregate has to be prepared again before it
  // takes rows. COUNT(*) has no argument and takes the second branch.
  for (auto& aggregate : aggregates) {
    TnxSqlFieldProxy* field = nullptr;
    if (aggregate->Argument() && aggregate->Argument()->IsPlainColumn(&Context, field))
      aggregate->PrepareForField(field);
    else
      aggregate->PrepareForExpression(nullptr, &Context);
    list.Add(aggregate.get());
  }
  proxy->ScanRecords(&list, false, false, [](TnxSqlTableProxy&, void* data) {
    // No context is passed: the aggregates here read their fields directly or, for COUNT(*), just
    // count the row, so there is no expression to evaluate.
    static_cast<TnxSqlAggregateList*>(data)->AccumulateRow(nullptr);
    return true;
  });
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i]);
    Variant value;
    aggregates[i]->GetValue(value);
    // No tolerance here, unlike the comparison with SQLite: the engine is measured against its own
    // earlier answer over the same rows.
    EXPECT_TRUE(value.IsNull() ? answers[i].IsNull() : VarSameValue(value, answers[i]))
        << VarToStr(value) << " / " << VarToStr(answers[i]);
  }
}

// tests/fixtures/sql/aggregates.sql: small tables (NULLs, no rows, values
// beyond 2^53) against SQLite, and the answers where the dialects differ.
TEST_F(nxsqlAggregateWorld, FixtureAgreesWithSqliteOrItsAnswers) {
  const TSqlFixtureScript script = ReadSqlFixtureScript("aggregates.sql");
  std::map<std::string, std::unique_ptr<TnxSqlTableProxy>> proxies;
  for (const TTwinTable& table : script.Tables) proxies[table.Name] = Twins.Create(World, table);
  // Counts the queries that were carried out, for the check at the end.
  int compared = 0;
  // Runs one query item by item, each over its own scans. The expected text decides the check:
  // empty asks SQLite, "error " is followed by the exact message, and anything else lists the
  // answers, divided by " | ". A failed ASSERT leaves only this lambda, so the remaining queries
  // still run.
  const auto run = [&](const std::string& query, const std::string& expected) {
    SCOPED_TRACE(query);
    std::string tableName;
    const std::vector<std::string> items = SelectItems(query, tableName);
    ASSERT_TRUE(proxies.count(tableName)) << tableName;
    TnxSqlTableProxy& proxy = *proxies[tableName];
    TAggTestQuery owner(nullptr);
    owner.Table = &proxy;
    std::vector<Variant> values;
    std::string error;
    try {
      for (const std::string& text : items) {
        const TItem item = ParseItem(text);
        auto aggregate = MakeAggregate(&owner, item.Kind, item.Distinct, item.Column);
        values.push_back(RunBothWays(proxy, *aggregate, Context));
      }
    } catch (const std::exception& e) {
      // The first item to throw ends the query and leaves values shorter than items. That is why
      // the branches below that index values first assert that error is empty.
      error = e.what();
    }
    ++compared;
    if (expected.empty()) {
      ASSERT_EQ(error, "");
      const auto theirs = Twins.Row(query);
      ASSERT_TRUE(theirs);
      for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i]);
        ExpectAnswer(theirs->at(i), values[i]);
      }
    } else if (expected.starts_with("error ")) {
      EXPECT_EQ(error, expected.substr(6));
    } else {
      ASSERT_EQ(error, "");
      std::vector<std::string> answers;
      std::string rest = expected;
      // "3 | NULL | 'a'" is cut into "3" and "NULL" here, and the last part is added after the
      // loop. A text answer can therefore not contain the separator itself.
      for (size_t bar; (bar = rest.find(" | ")) != std::string::npos; rest.erase(0, bar + 3))
        answers.push_back(rest.substr(0, bar));
      answers.push_back(rest);
      ASSERT_EQ(answers.size(), items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i]);
        ExpectAnswer(ParseAnswer(answers[i]), values[i]);
      }
    }
  };
  for (const auto& [query, answer] : script.Queries) run(query, answer);
  // Fails if the script was read as empty or nearly so, where the loop would otherwise pass
  // without comparing anything.
  EXPECT_GT(compared, 20);
}

// MIN and MAX order texts as the column's locale does, the order of an
// index on the column.
TEST_F(nxsqlAggregateWorld, MinAndMaxOfTextFollowTheColumnsLocale) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("s", "", nxtNullString, 20, 0, false);
  // The locale is set on the column itself, not on the dictionary as AggDictionary does it, so MIN
  // and MAX have to take it from their field.
  f.Field(0).CreateLocaleDescriptor().SetLocale(1033);
  auto& key = static_cast<TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("ByS", 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  key.AddKeyField(0, &TnxTextKeyFieldDescriptor::ClassInfo());
  d->CheckValid(true);
  ASSERT_EQ(World.Db->TableCreate(false, "Words", "", *d, 0, false), 0);
  auto table = World.Open("Words");
  for (const char* word : {"b", "B", "_x", "a", "Zeta", "\xE9t\xE9", "ab"}) {
    table->InitRecordBuffer();
    table->FindField("s")->SetValue(Variant(word), 0, false);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  // A NULL among the texts: it must become neither the minimum nor the maximum, wherever the index
  // sorts it.
  table->InitRecordBuffer();
  table->FindField("s")->SetNull();
  ASSERT_EQ(table->InsertRecord(false), 0);
  // The first and last text in the index's order.
  table->SetActiveIndex("ByS");
  // The expected order is read from the index instead of being written out, so the test asks for
  // agreement between the aggregates and the index, not for one particular sorting of these words.
  std::vector<std::string> ordered;
  table->ScanRecords(&ordered, false, false, [](TnxSqlTableProxy& t, void* data) {
    Variant value;
    t.FindField("s")->GetValue(nullptr, value);
    if (!value.IsNull()) static_cast<std::vector<std::string>*>(data)->push_back(value.AsString());
    return true;
  });
  // Eight rows less the NULL one. It is an ASSERT because front() and back() below are undefined
  // on an empty vector.
  ASSERT_EQ(ordered.size(), 7u);
  // Code units would give "B" and "\xE9t\xE9".
  ASSERT_NE(ordered.front(), "B");
  TAggTestQuery query(nullptr);
  query.Table = table.get();
  for (auto [kind, expected] : {std::pair{nxSqlAggMin, ordered.front()},
                                std::pair{nxSqlAggMax, ordered.back()}}) {
    auto aggregate = MakeAggregate(&query, kind, false, "s");
    EXPECT_EQ(RunBothWays(*table, *aggregate, Context).AsString(), expected);
  }
}

// --------------------------------------------------------- the node

TEST_F(nxsqlAggregateWorld, TypesSizesDecimalsAndColumnNames) {
  // No rows are needed, since types, sizes and names come from the nodes and the columns alone.
  TTwinTable typed{"typed", {"i", "b", "g", "r", "c", "s", "d", "n"},
                   {"int", "byte", "bigint", "double", "currency", "text", "double", "bcd"}, {}};
  auto proxy = Twins.Create(World, typed);
  TAggTestQuery query(nullptr);
  query.Table = proxy.get();
  // Size -1: the argument's.
  struct TCase {
    TnxSqlAggKind Kind;
    const char* Column;
    TnxFieldType Type;
    int32_t Size;
    int32_t Decimals;
    const char* Name;
  };
  // SUM widens integers to 64 bits, while AVG keeps the type of its argument; MED and STD answer
  // doubles even for integers. SUM of the BCD column grows from size 12 to 18 so that the total
  // has room, and its AVG stays at the column's size. The column name of COUNT(*) has no star,
  // unlike its SQL text.
  const TCase cases[] = {
      {nxSqlAggCount, "", nxtInt64, 0, 0, "COUNT()"},
      {nxSqlAggCount, "s", nxtInt64, -1, 0, "COUNT(s)"},
      {nxSqlAggSum, "i", nxtInt64, -1, 0, "SUM(i)"},
      {nxSqlAggSum, "b", nxtInt64, -1, 0, "SUM(b)"},
      {nxSqlAggSum, "r", nxtDouble, -1, 0, "SUM(r)"},
      {nxSqlAggSum, "c", nxtCurrency, -1, 2, "SUM(c)"},
      {nxSqlAggAvg, "i", nxtInt32, -1, 0, "AVG(i)"},
      {nxSqlAggAvg, "c", nxtCurrency, -1, 2, "AVG(c)"},
      {nxSqlAggAvg, "r", nxtDouble, -1, 0, "AVG(r)"},
      {nxSqlAggMed, "i", nxtDouble, -1, 0, "MED(i)"},
      {nxSqlAggStd, "g", nxtDouble, -1, 0, "STD(g)"},
      {nxSqlAggStd, "r", nxtDouble, -1, 0, "STD(r)"},
      {nxSqlAggMin, "s", nxtNullString, -1, 0, "MIN(s)"},
      {nxSqlAggMax, "b", nxtByte, -1, 0, "MAX(b)"},
      {nxSqlAggList, "s", nxtNullString, 4096, 0, "LIST(s)"},
      {nxSqlAggCount, "c", nxtInt64, -1, 0, "COUNT(c)"},
      {nxSqlAggSum, "n", nxtBCD, 18, 2, "SUM(n)"},
      {nxSqlAggAvg, "n", nxtBCD, -1, 2, "AVG(n)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto aggregate = MakeAggregate(&query, c.Kind, false, c.Column);
    EXPECT_EQ(aggregate->GetFieldType(&Context), c.Type);
    // The argument is asked only where the table says -1. COUNT(*) has none, so its row must give
    // the size itself.
    EXPECT_EQ(aggregate->GetSize(&Context),
              c.Size >= 0 ? c.Size : aggregate->Argument()->GetSize(&Context));
    EXPECT_EQ(aggregate->GetDecimals(&Context), c.Decimals);
    EXPECT_EQ(aggregate->GetColumnName(false), c.Name);
  }
  auto distinct = MakeAggregate(&query, nxSqlAggCount, true, "s");
  EXPECT_EQ(distinct->GetColumnName(false), "COUNT(DISTINCT s)");
  // A SUM still without an argument already answers: a double with 2 decimals. Once it has one
  // that is more than a plain column, the column name shows EXPR in place of the expression's
  // text.
  auto expression = MakeAggregate(&query, nxSqlAggSum, false, "");
  EXPECT_EQ(expression->GetDecimals(&Context), 2);
  EXPECT_EQ(expression->GetFieldType(&Context), nxtDouble);
  expression->SetArgument(ColumnPlus(expression.get(), "i", 1));
  EXPECT_EQ(expression->GetColumnName(false), "SUM(EXPR)");

  // LIST wants a character argument.
  auto list = MakeAggregate(&query, nxSqlAggList, false, "i");
  try {
    // The wrong argument is accepted when it is set and refused only when the type is asked for.
    // ADD_FAILURE is reached only if nothing was thrown.
    list->GetFieldType(&Context);
    ADD_FAILURE() << "LIST of an integer typed";
  } catch (const EnxSqlException& e) {
    EXPECT_EQ(e.RawMessage(), "The LIST aggregate function expects an argument of character type");
  }

  // Arguments: SUM, AVG, MED and STD only of numbers.
  for (TnxSqlAggKind kind = 0; kind <= nxSqlAggLast; ++kind) {
    // The answer depends on the kind alone, so the node needs neither a parent nor an argument.
    TnxSqlAggregate aggregate(nullptr);
    aggregate.Kind = kind;
    const bool numeric = kind == nxSqlAggSum || kind == nxSqlAggAvg || kind == nxSqlAggMed ||
                         kind == nxSqlAggStd;
    // LIST accepts numbers here although its GetFieldType refuses them: the two checks are
    // separate, and this one turns types away only for the four numeric kinds.
    for (TnxFieldType type : {nxtByte, nxtInt64, nxtDouble, nxtCurrency, nxtBCD, nxtFmtBCD})
      EXPECT_TRUE(aggregate.AcceptsArgumentType(type)) << int(kind) << " " << int(type);
    for (TnxFieldType type : {nxtBoolean, nxtNullString, nxtDate, nxtBlob, nxtGuid})
      EXPECT_EQ(aggregate.AcceptsArgumentType(type), !numeric) << int(kind) << " " << int(type);
  }

  // Result types: numbers pass; otherwise the own type, or date with time.
  auto minText = MakeAggregate(&query, nxSqlAggMin, false, "s");
  EXPECT_NO_THROW(minText->CheckResultType(&Context, nxtInt32));
  EXPECT_NO_THROW(minText->CheckResultType(&Context, nxtNullString));
  EXPECT_THROW(minText->CheckResultType(&Context, nxtDate), Exception);
  // Column d of this table is a double, so a currency passes as a number and a Boolean is the
  // mismatch.
  auto maxDouble = MakeAggregate(&query, nxSqlAggMax, false, "d");
  EXPECT_NO_THROW(maxDouble->CheckResultType(&Context, nxtCurrency));
  try {
    maxDouble->CheckResultType(&Context, nxtBoolean);
    ADD_FAILURE() << "no mismatch";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Type mismatch");
  }
}

TEST_F(nxsqlAggregateWorld, DistinctOfABlobNamesItsType) {
  TTwinTable blobs{"blobs", {"a", "s"}, {"blob", "text"}, {{TCell("xy"), TCell("p")}}};
  auto proxy = Twins.Create(World, blobs);
  TAggTestQuery query(nullptr);
  query.Table = proxy.get();
  auto aggregate = MakeAggregate(&query, nxSqlAggCount, true, "a");
  TnxSqlFieldProxy* field = proxy->FindField("a");
  try {
    // The type is refused while preparing, before any row is read. The two ways of preparing word
    // it differently: by field the column is named bare, by expression the text of the argument is
    // put in quotes.
    aggregate->PrepareForField(field);
    ADD_FAILURE() << "prepared";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Error in statement: The column a has a data type (nxtBLOB), which is not "
                 "supported in DISTINCT operations");
  }
  try {
    aggregate->PrepareForExpression(aggregate->Argument(), &Context);
    ADD_FAILURE() << "prepared";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Error in statement: The expression \"a\" has a data type (nxtBLOB), which is "
                 "not supported in DISTINCT operations");
  }
  // A refused prepare leaves no counter behind, so the same node can be prepared again below once
  // DISTINCT is off.
  EXPECT_FALSE(aggregate->IsPrepared());
  // Without DISTINCT a BLOB counts.
  aggregate->Distinct = false;
  EXPECT_EQ(RunBothWays(*proxy, *aggregate, Context).AsInt64(), 1);
}

// Groups one after another: the count, the value and the DISTINCT set
// start again after ResetCounter.
TEST_F(nxsqlAggregateWorld, ResetStartsTheNextGroup) {
  // The repeated 1 tells a working reset from a broken one. Each group has the distinct values 1
  // and 2, so count 2 and sum 3. If the second group kept the totals it would show 4 and 6 with a
  // cleared set.
  TTwinTable rows{"g", {"x"}, {"int"}, {{TCell("1")}, {TCell("1")}, {TCell("2")}}};
  auto proxy = Twins.Create(World, rows);
  TAggTestQuery query(nullptr);
  query.Table = proxy.get();
  auto count = MakeAggregate(&query, nxSqlAggCount, true, "x");
  auto sum = MakeAggregate(&query, nxSqlAggSum, true, "x");
  // Held by pointer so that it can be freed further down, while the aggregates it links are still
  // in use.
  auto list = std::make_unique<TnxSqlAggregateList>(&query);
  count->AddToAggregateList(*list);
  sum->AddToAggregateList(*list);
  // Prepares both linked aggregates in one call. It has to come before the first feed; afterwards
  // ResetCounters alone is enough between groups.
  list->PrepareForArguments(&Context);
  const auto feed = [&] {
    proxy->ScanRecords(list.get(), false, false, [](TnxSqlTableProxy&, void* data) {
      static_cast<TnxSqlAggregateList*>(data)->AccumulateRow(nullptr);
      return true;
    });
  };
  for (int group = 0; group < 2; ++group) {
    SCOPED_TRACE(group);
    feed();
    Variant value;
    count->GetValue(value);
    EXPECT_EQ(value.AsInt64(), 2);
    sum->GetValue(value);
    EXPECT_EQ(value.AsInt64(), 3);
    list->ResetCounters();
  }
  // After a reset without new rows the sum is still prepared and answers NULL, as for an empty
  // group. That differs from the released state below, which gives a plain integer 0.
  Variant value;
  sum->GetValue(value);
  EXPECT_TRUE(value.IsNull());
  list->ReleaseCounters();
  // Unprepared: the integer 0.
  sum->GetValue(value);
  EXPECT_EQ(value.VarType(), varInteger);
  EXPECT_EQ(value.AsInteger(), 0);
  // The list holds links only: copies link the same aggregates, and
  // freeing lists frees none of them.
  TnxSqlAggregateList copy(&query);
  copy.Assign(*list);
  ASSERT_EQ(copy.GetCount(), 2);
  EXPECT_EQ(copy.GetAggregate(1), sum.get());
  // The list is freed while the copy still links the same nodes; the sum is then read to show that
  // it was left alone.
  list.reset();
  EXPECT_EQ(sum->Kind, nxSqlAggSum);
}

// An aggregate inside a sub-query over u whose argument reads t's column
// belongs to the outer query.
TEST_F(nxsqlAggregateWorld, OuterArgumentIsAColumnOfAnEnclosingQuery) {
  auto outerTable = Twins.Create(World, {"outer_t", {"x"}, {"int"}, {}});
  auto innerTable = Twins.Create(World, {"inner_u", {"y"}, {"int"}, {}});
  TAggTestQuery outer(nullptr);
  outer.Table = outerTable.get();
  // The outer query owns the inner one and is its parent, so a name that inner_u lacks climbs to
  // outer_t. Without that parent the lookup of x would end with null.
  auto* inner = static_cast<TAggTestQuery*>(
      outer.Children.emplace_back(std::make_unique<TAggTestQuery>(&outer)).get());
  inner->Table = innerTable.get();
  auto ofOuter = MakeAggregate(inner, nxSqlAggSum, false, "");
  // The outer column sits inside x + 1, so the aggregate has to look through the whole expression
  // and not only at a plain column. Resolving x passes the inner table and sets isOuter in the
  // query above; y is found at once, and COUNT(*) has nothing to resolve.
  ofOuter->SetArgument(ColumnPlus(ofOuter.get(), "x", 1));
  EXPECT_TRUE(ofOuter->HasOuterArgument(&Context));
  auto ofInner = MakeAggregate(inner, nxSqlAggSum, false, "y");
  EXPECT_FALSE(ofInner->HasOuterArgument(&Context));
  auto countStar = MakeAggregate(inner, nxSqlAggCount, false, "");
  EXPECT_FALSE(countStar->HasOuterArgument(&Context));
}

// The argument answers the tree's questions; COUNT(*) answers false, but
// true for the columns of a table.
TEST_F(nxsqlAggregateWorld, QuestionsGoToTheArgument) {
  auto proxy = Twins.Create(World, {"q", {"x"}, {"int"}, {}});
  TAggTestQuery query(nullptr);
  query.Table = proxy.get();
  auto sum = MakeAggregate(&query, nxSqlAggSum, false, "");
  auto argument = ColumnExpression(sum.get(), "x");
  // The reference gets its qualifier while the argument is still in this variable, since the
  // pointer is empty once it has been moved into the aggregate. ReferencesTable and
  // ReferencesColumn are then asked about q by name; the first is given "Q", so case must not
  // matter.
  static_cast<TnxSqlFacColumn*>(argument->GetTerm(0)->GetFactor(0))->FieldRef()->SetTableName("q");
  sum->SetArgument(std::move(argument));
  auto star = MakeAggregate(&query, nxSqlAggCount, false, "");
  EXPECT_TRUE(sum->ReferencesTable("Q"));
  EXPECT_FALSE(star->ReferencesTable("q"));
  EXPECT_TRUE(sum->ReferencesColumn("q", "x"));
  EXPECT_FALSE(sum->ReferencesColumn("q", "y"));
  EXPECT_TRUE(sum->DependsOnTable(&Context, proxy.get()));
  EXPECT_FALSE(star->DependsOnTable(&Context, proxy.get()));
  TStringList names;
  // The call gathers the names as well as answering: x is the one column of q in the argument. For
  // COUNT(*) only the answer is checked.
  EXPECT_TRUE(sum->CollectColumnsOfTable("q", names));
  EXPECT_EQ(names.Count(), 1);
  EXPECT_TRUE(star->CollectColumnsOfTable("q", names));
  EXPECT_FALSE(star->DependsOnContext());
  EXPECT_FALSE(star->Simplify());
  // The reference of an argument is inside the aggregate.
  auto* ref = static_cast<TnxSqlFacColumn*>(sum->Argument()->GetTerm(0)->GetFactor(0))->FieldRef();
  EXPECT_TRUE(ref->InAggregate());
}

// ------------------------------------------------------- texts, streams

class nxsqlAggregateNode : public ::testing::Test {
protected:
  TSqlNodeClassesScope Scope;
  TnxSqlContext Context{nullptr, 0.0};
};

TEST_F(nxsqlAggregateNode, TextsEqualityAndCopies) {
  // None of these trees has a parent or a table: texts, equality and copies work on the nodes
  // alone and resolve no column.
  auto star = MakeAggregate(nullptr, nxSqlAggCount, false, "");
  auto sum = MakeAggregate(nullptr, nxSqlAggSum, false, "x");
  auto sumDistinct = MakeAggregate(nullptr, nxSqlAggSum, true, "x");
  EXPECT_EQ(star->GetSqlText(), u" COUNT(*)");
  // The text spells out ALL where DISTINCT was not asked for, and starts with a blank.
  EXPECT_EQ(sum->GetSqlText(), u" SUM( ALL x)");
  EXPECT_EQ(sumDistinct->GetSqlText(), u" SUM( DISTINCT x)");
  // Each unequal pair differs in one respect: DISTINCT, the kind, the column, and an argument
  // against none.
  EXPECT_FALSE(sum->Equals(sumDistinct.get()));
  EXPECT_FALSE(sum->Equals(MakeAggregate(nullptr, nxSqlAggAvg, false, "x").get()));
  EXPECT_FALSE(sum->Equals(MakeAggregate(nullptr, nxSqlAggSum, false, "y").get()));
  EXPECT_FALSE(star->Equals(MakeAggregate(nullptr, nxSqlAggCount, false, "x").get()));
  EXPECT_TRUE(sum->Equals(MakeAggregate(nullptr, nxSqlAggSum, false, "x").get()));
  auto copy = sumDistinct->Clone(nullptr);
  EXPECT_TRUE(copy->Equals(sumDistinct.get()));
  EXPECT_EQ(copy->GetSqlText(), sumDistinct->GetSqlText());
  // Walks: the aggregate, then its argument's nodes.
  std::vector<std::string> visited;
  // The callback captures nothing, as it is passed as a plain function; the list it fills travels
  // as the user data. A node is reported before its children, and the order in the list is checked
  // too.
  sum->EnumNodes(
      [](void* list, TnxSqlNode* node, void*) {
        static_cast<std::vector<std::string>*>(list)->push_back(node->ClassName());
      },
      &visited, nullptr, false);
  EXPECT_EQ(visited, (std::vector<std::string>{"TnxSqlAggregate", "TnxSqlSimpleExpression",
                                               "TnxSqlTerm", "TnxSqlFacColumn",
                                               "TnxSqlFieldRef"}));
}

// COUNT(*) as a factor, and SUM(DISTINCT x): the stored bytes, read back
// equal; a kind beyond LIST and every cut stream are refused.
TEST_F(nxsqlAggregateNode, GoldenStreams) {
  TnxSqlFacAgg factor(nullptr);
  factor.SetAggregate(MakeAggregate(&factor, nxSqlAggCount, false, ""));
  auto sum = MakeAggregate(nullptr, nxSqlAggSum, true, "x");
  for (auto [node, file] : {std::pair<const TnxSqlNode*, const char*>{&factor, "aggregate_factor_count_star.hex"},
                            {sum.get(), "aggregate_sum_distinct_column.hex"}}) {
    SCOPED_TRACE(file);
    const TBytes bytes = WriteTree(*node);
    // The bytes are compared with a stored file, so a change to the layout fails here even if
    // writing and reading still agree with each other.
    EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", file)));
    const auto read = ReadTree(bytes);
    EXPECT_TRUE(read->Equals(node));
    // Every proper prefix is tried, from the empty stream to the one short of its last byte. The
    // full length is left out, as it has just been read successfully.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_THROW(ReadTree(TBytes(bytes.begin(), bytes.begin() + cut)), std::exception) << cut;
  }
  TBytes bytes = WriteTree(*sum);
  // The kind follows the class name.
  const size_t kind = 1 + 4 + 1 + std::string("TnxSqlAggregate").size();
  ASSERT_EQ(bytes[kind], nxSqlAggSum);
  // One past the last kind is the smallest value the reader has to refuse, so an off-by-one in its
  // range check would show.
  bytes[kind] = nxSqlAggLast + 1;
  try {
    ReadTree(bytes);
    ADD_FAILURE() << "read";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
}

// The factor reads the aggregate's current value and passes its type,
// name and questions on; it is never constant.
TEST_F(nxsqlAggregateNode, FactorReadsTheCurrentValue) {
  TnxSqlSimpleExpression expression(nullptr);
  TnxSqlTerm* term = expression.AddTerm(std::make_unique<TnxSqlTerm>(&expression));
  auto* factor = static_cast<TnxSqlFacAgg*>(term->AddFactor(std::make_unique<TnxSqlFacAgg>(term)));
  // The factor owns the aggregate; the returned pointer is only borrowed, to prepare it and feed
  // it rows from outside the expression.
  TnxSqlAggregate* count = factor->SetAggregate(MakeAggregate(factor, nxSqlAggCount, false, ""));
  count->PrepareForExpression(nullptr, &Context);
  // COUNT(*) reads no column, yet it must not count as constant: its value changes with each row,
  // as the loop below shows.
  EXPECT_FALSE(factor->IsConstant(&Context));
  EXPECT_TRUE(expression.IsAggregateExpression(true));
  EXPECT_TRUE(expression.ContainsAggregate(true));
  EXPECT_EQ(expression.GetFieldType(&Context), nxtInt64);
  EXPECT_EQ(expression.GetColumnName(false), "COUNT()");
  EXPECT_EQ(expression.GetSqlText(), u" COUNT(*)");
  for (int64_t rows = 1; rows <= 3; ++rows) {
    count->AccumulateRow(&Context);
    Variant value;
    // The expression is read while the count is still growing and has to give 1, 2 and 3: nothing
    // on the way down to the counter may keep an earlier value.
    expression.GetValue(&Context, value);
    EXPECT_EQ(value.AsInt64(), rows);
  }
  // The sign belongs to the factor and is applied when its value is read, so the 3 rows counted
  // come out as -3.
  factor->Signed = true;
  Variant negative;
  factor->GetValue(&Context, negative);
  EXPECT_EQ(negative.AsInt64(), -3);
}

// The accumulators' own rules, with no node around them.
TEST(nxsqlAggregateCounters, RulesOfEachAccumulator) {
  TAggCounterCount count;
  Variant value;
  // An accumulator answers only for what it gathers; asked for anything else it throws instead of
  // giving NULL.
  EXPECT_THROW(count.GetMin(value), Exception);
  // The count goes on past 2^32.
  struct TNearTheLimit : TAggCounterCount {
    // Starts the protected count at 2^32 - 1, which saves feeding four billion rows. AddRow takes
    // it to 2^32 and Add to 2^32 + 1, where a 32-bit count would have wrapped round to 1.
    TNearTheLimit() { FCount = 0xFFFFFFFF; }
  } nearTheLimit;
  nearTheLimit.AddRow();
  nearTheLimit.Add(Variant(int32_t(5)));
  EXPECT_EQ(nearTheLimit.Count(), (int64_t(1) << 32) + 1);
  TAggCounterSum sum;
  try {
    // A sum needs the value of each row, so the call that only counts rows is refused.
    sum.AddRow();
    ADD_FAILURE() << "added a row";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Should not get here");
  }
  // Integers exact past 2^53, and an overflow raised, not wrapped.
  sum.Add(Variant(int64_t(1) << 53));
  // 2^53 + 1 is the first whole number a double cannot hold, so a sum kept as a double would still
  // read 2^53 here.
  sum.Add(Variant(int32_t(1)));
  sum.GetSum(value);
  EXPECT_EQ(value.VarType(), varInt64);
  EXPECT_EQ(value.AsInt64(), (int64_t(1) << 53) + 1);
  // Brings the total from 2^53 + 1 to exactly the largest 64-bit integer. That still has to be
  // accepted; the 1 added next is the first step too far.
  sum.Add(Variant(std::numeric_limits<int64_t>::max() - (int64_t(1) << 53) - 1));
  EXPECT_THROW(sum.Add(Variant(int32_t(1))), EIntOverflow);
  TAggCounterSum money;
  money.Add(Variant(MaxCurrency));
  // One raw unit is 0.0001, the smallest amount that can push the total past the largest currency.
  EXPECT_THROW(money.Add(Variant(Currency::FromRaw(1))), EIntOverflow);
  // Currency exact, and beside integers.
  TAggCounterAvg avg;
  avg.Add(Variant(Currency::FromRaw(1)));
  avg.Add(Variant(Currency::FromRaw(2)));
  // Beside currencies the integer 1 counts as 10000 raw units, so the sum is 1 + 2 + 10000 =
  // 10003, or 1.0003. Divided by the 3 values that is 3334.33 raw units, of which 3334 remain.
  avg.Add(Variant(int32_t(1)));
  avg.GetSum(value);
  EXPECT_EQ(value.VarType(), varCurrency);
  EXPECT_EQ(value.AsCurrency().Value, 10003);
  avg.GetAvg(value);
  EXPECT_EQ(value.AsCurrency().Value, 3334);
  // A double among them makes the result a double.
  avg.Add(Variant(0.5));
  avg.GetSum(value);
  EXPECT_TRUE(value.IsFloat());
  EXPECT_DOUBLE_EQ(value.AsDouble(), 1.5003);
  avg.Reset();
  // With no values the average is NULL, but the truncated average is an integer and answers 0, so
  // its callers cannot tell an empty group from an average of 0.
  avg.GetAvg(value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(avg.GetTruncatedAvg(), 0);
  // The sum is -3 over 2 values, so -1.5, and it is cut towards zero to -1; rounding down would
  // give -2.
  for (int32_t v : {-1, -2}) avg.Add(Variant(v));
  EXPECT_EQ(avg.GetTruncatedAvg(), -1);
}

}  // namespace
}  // namespace nx::test
