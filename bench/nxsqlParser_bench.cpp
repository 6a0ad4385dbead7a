// Tokenizing a script of 200 statements, against SQLite's tokenizer
// (sqlite3_complete16, which scans the whole text for a complete
// statement) over the same UTF-16 text. Both count characters.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <memory>
#include <string>

#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace {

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
    text += statements[i % 5];
    text += ";\r\n";
  }
  return std::u16string(text.begin(), text.end());
}

void BM_QueryTokenize_nx(benchmark::State& state) {
  const std::u16string text = Script();
  nx::TnxSQLTokenizer tokenizer;
  for (auto _ : state) {
    std::unique_ptr<nx::TTokenList> list;
    if (!tokenizer.Tokenize(text.data(), text.size(), list, false))
      state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(list->Count());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_QueryTokenize_nx);

void BM_QueryTokenize_sqlite(benchmark::State& state) {
  const std::u16string text = Script();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_complete16(text.c_str()));
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_QueryTokenize_sqlite);

}  // namespace
