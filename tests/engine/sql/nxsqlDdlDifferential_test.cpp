// Data definition against SQLite: each script of tests/fixtures/sql/ddl/
// and tests/fixtures/sql/fk/ runs line by line in both engines (SQLite
// enforcing foreign keys); the same statements must fail and the compared
// queries must answer the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "SqlStatementSupport.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"

namespace nx::test {
namespace {

// One line of a script: a statement, or (Query) a query to compare; the
// SQLite spelling when the two differ.
struct TDdlLine {
  std::string Ours;
  std::string Theirs;
  bool Query = false;
  int Number = 0;
};

std::vector<TDdlLine> ReadDdlScript(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<TDdlLine> lines;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty() || text.starts_with("--")) continue;
    TDdlLine line;
    line.Number = number;
    if (text.starts_with("= ")) {
      line.Query = true;
      text = text.substr(2);
    }
    const size_t marker = text.find(" -- sqlite: ");
    line.Ours = text.substr(0, marker);
    line.Theirs = marker == std::string::npos ? line.Ours : text.substr(marker + 12);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> SqliteRows(sqlite3* db, const std::string& sql, bool& failed) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  failed = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK;
  if (failed) return rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row += (i ? "|" : "") + (text ? std::string(text) : std::string("NULL"));
    }
    rows.push_back(row);
  }
  failed = step != SQLITE_DONE;
  sqlite3_finalize(statement);
  return rows;
}

class nxsqlDdlDifferential : public TSqlEngineWorld,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(nxsqlDdlDifferential, SameStatementsFailSameRowsRemain) {
  const std::vector<TDdlLine> lines =
      ReadDdlScript(nxtest::FixturePath("sql", GetParam()));
  ASSERT_FALSE(lines.empty());
  if (GetParam() == "ddl/checks.sql") {
    // The SQL engine's start-up installs CHECK evaluation: without it every
    // CHECK fails with 12289 and the script below would prove nothing.
    ASSERT_EQ(RunCounted(u"CREATE TABLE probe (a INT CHECK (a > 0))").Code, 0);
    const TSqlRun probe = RunCounted(u"INSERT INTO probe (a) VALUES (1)");
    ASSERT_NE(probe.Code, DBIERR_NOTSUPPORTED) << "CHECK evaluation is not installed";
    ASSERT_EQ(probe.Code, 0) << probe.Message;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), SQLITE_OK);
  int failures = 0, compared = 0;
  for (const TDdlLine& line : lines) {
    SCOPED_TRACE("line " + std::to_string(line.Number) + ": " + line.Ours);
    const std::u16string ours = nxStringToWideString(line.Ours, 0);
    if (line.Query) {
      std::vector<std::string> mine = Query(ours);
      bool failed = false;
      std::vector<std::string> theirs = SqliteRows(db, line.Theirs, failed);
      ASSERT_FALSE(failed) << sqlite3_errmsg(db);
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs);
      compared += int(theirs.size());
      continue;
    }
    const TSqlRun run = RunCounted(ours);
    const bool theirsFailed =
        sqlite3_exec(db, line.Theirs.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK;
    EXPECT_EQ(run.Code != 0, theirsFailed)
        << "ours: " << run.Code << " " << run.Message << "; sqlite: " << sqlite3_errmsg(db);
    failures += theirsFailed ? 1 : 0;
  }
  // The script exercises both outcomes.
  EXPECT_GT(failures, 0);
  EXPECT_GT(compared, 0);
  sqlite3_close(db);
}

INSTANTIATE_TEST_SUITE_P(Scripts, nxsqlDdlDifferential,
                         ::testing::Values("ddl/constraints.sql", "ddl/checks.sql",
                                           "ddl/schema_changes.sql", "fk/actions.sql",
                                           "fk/keys.sql"));

}  // namespace
}  // namespace nx::test
