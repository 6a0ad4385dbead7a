// The differential fixtures of queries over columns, read for the tests
// that run them here and in SQLite, and the columns of a query item as
// parameters of the test builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "ProxyTestSupport.h"

namespace nx::test {

// A differential fixture of queries over columns (tests/fixtures/sql/
// expressions.sql describes the form): its tables and queries.
struct TQueryFixture {
  struct TTable {
    std::string Name;
    std::vector<std::string> Names, Types;
    std::vector<TRow> Rows;
  };
  std::vector<TTable> Tables;
  std::vector<std::string> Queries;
};

inline TQueryFixture ReadQueryFixture(const std::string& name) {
  TQueryFixture fixture;
  std::ifstream in(nxtest::FixturePath("sql", name));
  EXPECT_TRUE(in);
  std::string line;
  TQueryFixture::TTable* table = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("--! table ")) {
      table = &fixture.Tables.emplace_back();
      table->Name = line.substr(10);
      std::getline(in, line);
      for (const std::string& column : SplitTabs(line)) {
        const size_t colon = column.find(':');
        table->Names.push_back(column.substr(0, colon));
        table->Types.push_back(column.substr(colon + 1));
      }
    } else if (table && !line.empty()) {
      auto& row = table->Rows.emplace_back();
      for (const std::string& cell : SplitTabs(line))
        row.push_back(cell == "\\N" ? std::nullopt : TCell(cell));
      EXPECT_EQ(row.size(), table->Names.size()) << line;
    } else if (line.empty()) {
      table = nullptr;
    } else if (!line.starts_with("--")) {
      EXPECT_TRUE(line.ends_with(";")) << line;
      fixture.Queries.push_back(line.substr(0, line.size() - 1));
    }
  }
  return fixture;
}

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

// The fixture's tables in a new in-memory SQLite database.
inline sqlite3* OpenQueryFixtureInSqlite(const TQueryFixture& fixture) {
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
  return db;
}

// A cell as this engine's value and the column's declared type.
inline Variant QueryFixtureValue(const std::string& type, const TCell& cell) {
  if (!cell) return Variant::Null();
  if (type == "int") return Variant(int32_t(std::stol(*cell)));
  if (type == "bigint") return Variant(int64_t(std::stoll(*cell)));
  if (type == "double") return Variant(std::stod(*cell));
  return Variant(*cell);
}

inline TnxFieldType QueryFixtureType(const std::string& type) {
  return type == "int" ? nxtInt32 : type == "bigint" ? nxtInt64
       : type == "double" ? nxtDouble : nxtNullString;
}

// The table a query reads ("SELECT items FROM table") and its select
// list's items: split at the commas outside parentheses and quotes.
inline const TQueryFixture::TTable* QueryItems(const TQueryFixture& fixture,
                                               const std::string& query,
                                               std::vector<std::string>& items) {
  items.clear();
  const size_t from = query.find(" FROM ");
  if (!query.starts_with("SELECT ") || from == std::string::npos) return nullptr;
  const std::string list = query.substr(7, from - 7);
  int depth = 0;
  bool quoted = false;
  std::string item;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (!quoted && depth == 0 && c == ',') {
      items.push_back(item);
      item.clear();
      if (i + 1 < list.size() && list[i + 1] == ' ') ++i;
      continue;
    }
    item += c;
  }
  items.push_back(item);
  const std::string tableName = query.substr(from + 6);
  for (const auto& table : fixture.Tables)
    if (table.Name == tableName) return &table;
  return nullptr;
}

}  // namespace nx::test
