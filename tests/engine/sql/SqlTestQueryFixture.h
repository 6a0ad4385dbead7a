// The differential fixtures of queries over columns (tests/fixtures/sql/
// *.sql, read by ReadSqlFixtureScript): the same tables in SQLite, and a
// run that asks both engines each select-list item of each query row by
// row. Queries here are "SELECT item, item FROM table;" (no ", " inside an
// item); types int, bigint, double, text.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HexFixture.h"
#include "ProxyTestSupport.h"

namespace nx::test {

// Column names of Columns in Text become "?", in the order met; quoted
// texts are left alone.
inline std::string ColumnsAsParameters(const std::string& text,
                                       const std::vector<std::string>& columns,
                                       std::vector<size_t>& order) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      out += text.substr(i, end + 1 - i);
      i = end + 1;
    } else if (std::isalpha(uint8_t(c)) || c == '_') {
      size_t end = i;
      while (end < text.size() && (std::isalnum(uint8_t(text[end])) || text[end] == '_')) ++end;
      const std::string word = text.substr(i, end - i);
      const auto at = std::find(columns.begin(), columns.end(), word);
      if (at == columns.end()) {
        out += word;
      } else {
        out += '?';
        order.push_back(size_t(at - columns.begin()));
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// A fixture cell as this engine's value and type.
inline Variant FixtureValue(const std::string& type, const TCell& cell) {
  if (!cell) return Variant::Null();
  if (type == "int") return Variant(int32_t(std::stol(*cell)));
  if (type == "bigint") return Variant(int64_t(std::stoll(*cell)));
  if (type == "double") return Variant(std::stod(*cell));
  return Variant(*cell);
}

inline TnxFieldType FixtureType(const std::string& type) {
  return type == "int" ? nxtInt32 : type == "bigint" ? nxtInt64
       : type == "double" ? nxtDouble : nxtNullString;
}

// One value of ours: the item's text with its columns as parameters, and
// the parameters' values and types in order.
using TFixtureEvaluator = std::function<Variant(
    const std::string& ours, const std::vector<std::pair<Variant, TnxFieldType>>& params)>;
// Checks our value against SQLite's column of the current row.
using TFixtureChecker = std::function<void(sqlite3_stmt* statement, int column, const Variant&)>;

// Runs every query of the fixture in SQLite and item by item in ours;
// answers the number of values compared.
inline int CompareQueryFixture(const std::string& fileName, const TFixtureEvaluator& evaluate,
                               const TFixtureChecker& check) {
  const TSqlFixtureScript fixture = ReadSqlFixtureScript(fileName);
  EXPECT_FALSE(fixture.Queries.empty());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  const auto sqliteType = [](const std::string& type) {
    return type == "double" ? "REAL" : type == "text" ? "TEXT" : "INTEGER";
  };
  for (const auto& table : fixture.Tables) {
    std::string create = "CREATE TABLE " + table.Name + " (";
    for (size_t i = 0; i < table.Names.size(); ++i)
      create += (i ? ", " : "") + table.Names[i] + " " + sqliteType(table.Types[i]);
    exec(create + ")");
    for (const auto& row : table.Rows) {
      std::string insert = "INSERT INTO " + table.Name + " VALUES (";
      for (size_t i = 0; i < row.size(); ++i) {
        insert += i ? ", " : "";
        insert += !row[i] ? "NULL" : table.Types[i] == "text" ? "'" + *row[i] + "'" : *row[i];
      }
      exec(insert + ")");
    }
  }
  int compared = 0;
  for (const auto& entry : fixture.Queries) {
    const std::string& query = entry.Text;
    SCOPED_TRACE(query);
    const size_t from = query.find(" FROM ");
    EXPECT_TRUE(query.starts_with("SELECT ") && from != std::string::npos);
    if (from == std::string::npos) continue;
    const std::string tableName = query.substr(from + 6);
    const auto table = std::find_if(fixture.Tables.begin(), fixture.Tables.end(),
                                    [&](const auto& t) { return t.Name == tableName; });
    EXPECT_NE(table, fixture.Tables.end());
    if (table == fixture.Tables.end()) continue;
    std::vector<std::string> items;
    std::string list = query.substr(7, from - 7);
    for (size_t comma; (comma = list.find(", ")) != std::string::npos; list.erase(0, comma + 2))
      items.push_back(list.substr(0, comma));
    items.push_back(list);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, (query + " ORDER BY rowid").c_str(), -1, &statement, nullptr),
              SQLITE_OK);
    if (!statement) continue;
    for (const auto& row : table->Rows) {
      EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
      for (size_t column = 0; column < items.size(); ++column) {
        std::vector<size_t> order;
        const std::string ours = ColumnsAsParameters(items[column], table->Names, order);
        SCOPED_TRACE(items[column] + " in row " + std::to_string(&row - table->Rows.data()));
        std::vector<std::pair<Variant, TnxFieldType>> params;
        for (size_t p : order)
          params.emplace_back(FixtureValue(table->Types[p], row[p]), FixtureType(table->Types[p]));
        Variant value;
        // Every answer compares: a fixture keeps out what the dialects do
        // differently.
        try {
          value = evaluate(ours, params);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          continue;
        }
        ++compared;
        check(statement, int(column), value);
      }
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return compared;
}

}  // namespace nx::test
