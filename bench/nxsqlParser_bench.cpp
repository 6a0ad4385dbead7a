// Tokenizing a script of 200 statements, against SQLite's tokenizer
// (sqlite3_complete16, which scans the whole text for a complete
// statement) over the same UTF-16 text. Both count characters.
//
// Preparing queries: tokenize, recognise and build the tree of each text,
// against sqlite3_prepare_v2 and finalize of the same queries on the same
// schema (SQLite's prepare also resolves names and plans). Both count
// statements.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "nxsqlBlock.h"
#include "nxsqlParser.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace {

// Cycles through five statements, so each appears 40 times in the 200. Between them they cover
// quoted names, a doubled quote inside a string, an exponent number, both comment styles and #
// table names.
std::u16string Script() {
  static const char* const statements[] = {
      ("SELECT DISTINCT a.Name, b.Registration FROM \"Logbook1\" a INNER JOIN Logbook2 b "
       "ON a.ID = b.ID WHERE a.FlightDate >= '2020-01-01' AND b.Hours > 1.5 ORDER BY a.Name"),
      "INSERT INTO #tmp (Code, Remarks, Total) VALUES (42, 'it''s a note', 12.75e-1)",
      "UPDATE LOGBOOK6 SET Remarks = Remarks || ' (checked)' WHERE Code <> 7 -- audit\n",
      "DELETE FROM \"<#scratch>\" WHERE Kind IN (1, 2, 3) /* old rows */",
      "IF EXISTS (SELECT * FROM Logbook19 WHERE Id = 9) THEN SELECT COUNT(*) FROM PLogbook1; END IF",
  };
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // The divisor must equal the number of entries in the array above: a larger one reads past its
    // end, a smaller one leaves statements out.
    text += statements[i % 5];
    // The UPDATE text ends its -- comment with its own newline; without that, this semicolon would
    // be part of the comment and the statement would run into the next.
    text += ";\r\n";
  }
  // Widens char by char, which is right only while the texts stay plain ASCII.
  return std::u16string(text.begin(), text.end());
}

void BM_QueryTokenize_nx(benchmark::State& state) {
  const std::u16string text = Script();
  nx::TnxSQLTokenizer tokenizer;
  for (auto _ : state) {
    // A new list for each pass, so its allocation and release are timed, while the tokenizer is
    // reused.
    std::unique_ptr<nx::TTokenList> list;
    if (!tokenizer.Tokenize(text.data(), text.size(), list, false))
      state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(list->Count());
  }
  // The size is in UTF-16 units, the same count on both sides.
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_QueryTokenize_nx);

void BM_QueryTokenize_sqlite(benchmark::State& state) {
  const std::u16string text = Script();
  // Takes no length: it reads up to the terminating zero that c_str() supplies.
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_complete16(text.c_str()));
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_QueryTokenize_sqlite);

// The queries of both sides: the sync program's SELECTs (SQLite's without
// INTO, which it lacks), a three-table join with GROUP BY, HAVING and
// ORDER BY, and a 200-value IN list.
std::vector<std::string> PrepareTexts(bool sqlite) {
  const std::string into = sqlite ? "" : "INTO ##Temp\r\n";
  // SQLite accepts no # in an unquoted name, so its side reads a plain Temp table, which
  // BM_QueryPrepare_sqlite creates.
  const std::string temp = sqlite ? "Temp" : "##Temp";
  std::vector<std::string> texts = {
      "SELECT DISTINCT \"regist\"\r\nFROM \"LOGBOOK1\" \r\nWHERE \"Date\" >= ? AND "
      "\"from\" <>''\r\nORDER BY \"regist\" ASC",
      "SELECT * FROM " + temp,
      "SELECT DISTINCT LOGBOOK6.\"stu\",\"Last_Name\",\"First_Name\"\r\nFROM LOGBOOK6\r\n"
      "INNER JOIN LOGBOOK1\r\nON LOGBOOK6.STU=LOGBOOK1.STU\r\nWHERE LOGBOOK1.\"DATE\">=?\r\n"
      "ORDER BY LOGBOOK6.STU",
      "SELECT DISTINCT \"type\"\r\n" + into + "FROM \"LOGBOOK2\" \r\nWHERE \"CAT\"='SIM'\r\n"
      "ORDER BY \"type\" ASC",
      "SELECT l.\"regist\", s.\"Last_Name\", COUNT(*) AS n, SUM(l.\"Hours\") AS h\r\n"
      "FROM LOGBOOK1 l INNER JOIN LOGBOOK6 s ON l.STU = s.STU\r\n"
      "INNER JOIN LOGBOOK2 d ON d.\"type\" = l.\"regist\"\r\n"
      "WHERE l.\"Date\" >= ? AND d.\"CAT\" <> 'SIM'\r\n"
      "GROUP BY l.\"regist\", s.\"Last_Name\"\r\nHAVING COUNT(*) > 1\r\n"
      "ORDER BY h DESC, l.\"regist\"",
  };
  // Three more queries of one form, making eight with the five above; the IN list is the ninth.
  for (const char* column : {"from", "capt", "copilot"})
    texts.push_back(std::string("SELECT DISTINCT \"") + column + "\"\r\n" + into +
                    "FROM \"LOGBOOK1\" \r\nWHERE \"Date\" >= ? AND \"" + column +
                    "\" <>''\r\nORDER BY \"" + column + "\" ASC");
  std::string in = "SELECT \"regist\" FROM LOGBOOK1 WHERE \"Hours\" IN (";
  // The values run 0, 7, 14 up to 1393; the first gets no comma.
  for (int i = 0; i < 200; ++i) in += (i ? ", " : "") + std::to_string(i * 7);
  texts.push_back(in + ")");
  return texts;
}

void BM_QueryPrepare_nx(benchmark::State& state) {
  // Widened before the loop so that the conversion is not timed.
  std::vector<std::u16string> texts;
  for (const std::string& text : PrepareTexts(false))
    texts.emplace_back(text.begin(), text.end());
  int64_t statements = 0;
  for (auto _ : state) {
    for (const std::u16string& text : texts) {
      // Declared before the block and so destroyed after it: the tree never outlives its tokens.
      std::unique_ptr<nx::TTokenList> list;
      std::unique_ptr<nx::TnxSqlBlock> block = nx::nxSqlParseScript(text, list);
      benchmark::DoNotOptimize(block.get());
      ++statements;
    }
  }
  // Nine per iteration, counted as they are parsed.
  state.SetItemsProcessed(statements);
}
BENCHMARK(BM_QueryPrepare_nx);

void BM_QueryPrepare_sqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // SQLite resolves names while preparing, so every table and column used by PrepareTexts(true)
  // has to exist here; a query added there may need its columns added too.
  sqlite3_exec(db,
               "CREATE TABLE LOGBOOK1 (\"Date\" REAL, \"regist\" TEXT, \"from\" TEXT, "
               "\"capt\" TEXT, \"copilot\" TEXT, STU INTEGER, \"Hours\" REAL);"
               "CREATE TABLE LOGBOOK2 (\"type\" TEXT, \"CAT\" TEXT);"
               "CREATE TABLE LOGBOOK6 (\"stu\" INTEGER, \"Last_Name\" TEXT, \"First_Name\" TEXT);"
               "CREATE TABLE Temp (\"value\" TEXT);",
               nullptr, nullptr, nullptr);
  const std::vector<std::string> texts = PrepareTexts(true);
  int64_t statements = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      sqlite3_stmt* statement = nullptr;
      // The length is in bytes, and no tail is asked for because each text holds a single
      // statement.
      if (sqlite3_prepare_v2(db, text.c_str(), int(text.size()), &statement, nullptr) != SQLITE_OK)
        state.SkipWithError(sqlite3_errmsg(db));
      // After a failed prepare the pointer is null, which finalize accepts as a no-op.
      sqlite3_finalize(statement);
      ++statements;
    }
  }
  state.SetItemsProcessed(statements);
  // Closing succeeds only once every statement is finalized, as the loop does for each text.
  sqlite3_close(db);
}
BENCHMARK(BM_QueryPrepare_sqlite);

}  // namespace
