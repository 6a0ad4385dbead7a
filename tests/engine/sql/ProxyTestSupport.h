// A started engine with a People table (the shared fixture's rows) reached
// through the SQL proxies, and the same rows in SQLite.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "nxllBdeStrings.h"
#include "engine/server/ServerSessionSupport.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRegistration.h"
#include "nxsqlTableProxy.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"

namespace nx::test {

// The engine's classes registered for one test (other files of the folder
// start and stop them per test too).
struct TSqlStartupScope {
  TSqlStartupScope() {
    nxAddSqlStartupSteps();
    nxEngineStartup();
  }
  ~TSqlStartupScope() { nxEngineShutdown(); }
  TSqlStartupScope(const TSqlStartupScope&) = delete;
  TSqlStartupScope& operator=(const TSqlStartupScope&) = delete;
};

using TCell = std::optional<std::string>;
using TRow = std::vector<TCell>;

// A fixture table: a header of "name:type" columns, tab-separated rows,
// "\N" for NULL, "\t", "\n" and "\\" inside values.
struct TTsvTable {
  std::vector<std::string> Names;
  std::vector<std::string> Types;
  std::vector<TRow> Rows;
};

inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts(1);
  for (char c : line) {
    if (c == '\t')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

inline TCell UnescapeCell(const std::string& text) {
  if (text == "\\N") return std::nullopt;
  std::string value;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      value += text[i];
      continue;
    }
    const char next = text[++i];
    value += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return value;
}

inline TTsvTable ReadTsvFixture(const std::string& name) {
  TTsvTable table;
  std::ifstream in(nxtest::FixturePath("sql", name));
  EXPECT_TRUE(in) << name;
  std::string line;
  if (!std::getline(in, line)) return table;
  for (const std::string& column : SplitTabs(line)) {
    const size_t colon = column.find(':');
    table.Names.push_back(column.substr(0, colon));
    table.Types.push_back(colon == std::string::npos ? "text" : column.substr(colon + 1));
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    TRow row;
    for (const std::string& cell : SplitTabs(line)) row.push_back(UnescapeCell(cell));
    EXPECT_EQ(row.size(), table.Names.size()) << line;
    table.Rows.push_back(std::move(row));
  }
  return table;
}

// A differential script of tests/fixtures/sql: tables, each a line
// "--! table NAME", a typed header (name:type, tab separated), rows (tab
// separated, \N for NULL) and an empty line; then queries, one per line
// ended by ";", each optionally followed by a line "--> " and the answer
// this engine gives where the dialects differ. Lines starting "--" are
// comments.
struct TSqlFixtureScript {
  struct TTable {
    std::string Name;
    std::vector<std::string> Names, Types;
    std::vector<TRow> Rows;
  };
  struct TQuery {
    std::string Text;  // without the ";"
    std::string Answer;  // after "--> ", empty without one
  };
  std::vector<TTable> Tables;
  std::vector<TQuery> Queries;
};

inline TSqlFixtureScript ReadSqlFixtureScript(const std::string& name) {
  TSqlFixtureScript script;
  std::ifstream in(nxtest::FixturePath("sql", name));
  EXPECT_TRUE(in) << name;
  std::string line;
  TSqlFixtureScript::TTable* table = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("--! table ")) {
      table = &script.Tables.emplace_back();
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
    } else if (line.starts_with("--> ")) {
      EXPECT_FALSE(script.Queries.empty()) << line;
      if (!script.Queries.empty()) script.Queries.back().Answer = line.substr(4);
    } else if (!line.starts_with("--")) {
      EXPECT_TRUE(line.ends_with(";")) << line;
      script.Queries.push_back({line.substr(0, line.size() - 1), ""});
    }
  }
  return script;
}

// Id (auto-increment), A, B, Name (20), Note (memo) and, with Blobs, Data
// (BLOB). "ByAB" is unique on (A, B); "ByName" allows duplicates and
// ignores case.
inline std::unique_ptr<TnxServerDataDict> SqlPeopleDictionary(bool blobs, int32_t nameLength = 20) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtAutoInc, 0, 0, false);
  f.AddField("A", "", nxtInt32, 0, 0, false);
  f.AddField("B", "", nxtInt32, 0, 0, false);
  f.AddField("Name", "", nxtNullString, nameLength, 0, false);
  if (blobs) {
    f.AddField("Note", "", nxtBlobMemo, 0, 0, false);
    f.AddField("Data", "", nxtBlob, 0, 0, false);
    d->CreateBlobDescriptor();
  }
  d->CreateAutoIncDescriptor();
  auto& indices = d->EnsureIndicesDescriptor();
  auto& ab = static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ByAB", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  ab.AddKeyField(1);
  ab.AddKeyField(2);
  auto& byName = static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ByName", 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  static_cast<TnxTextKeyFieldDescriptor&>(
      byName.AddKeyField(3, &TnxTextKeyFieldDescriptor::ClassInfo()))
      .SetIgnoreCase(true);
  d->CheckValid(true);
  return d;
}

// The least server statement: the owner of a script's options, whose
// parents are its database's; it runs nothing itself.
class TSqlOwningStatement final : public TnxServerStatement {
public:
  using TnxServerStatement::TnxServerStatement;

protected:
  TnxResult DoPrepare(uint8_t, std::u16string_view, TStream*) override {
    return DBIERR_NOTSUPPORTED;
  }
  TnxResult DoExecute(TnxAbstractCursor*& cursor, uint8_t, TStream*) override {
    cursor = nullptr;
    return DBIERR_NOTSUPPORTED;
  }
  TnxResult DoSetParams(TnxSqlParamList&, TStream*) override { return DBIERR_NOTSUPPORTED; }
  TnxResult DoGetParams(TnxSqlParamList&, TStream*) override { return DBIERR_NOTSUPPORTED; }
};

struct TServerObjectFree {
  void operator()(TnxAbstractServerObject* object) const noexcept { nxFreeServerObject(object); }
};
using TSqlOwningStatementPtr = std::unique_ptr<TSqlOwningStatement, TServerObjectFree>;

// Tables "People" (with BLOB columns) and "Plain" (without) on a fresh
// folder, and the first database's proxy.
struct TProxyWorld : TSqlStartupScope, TServerWorld {
  TProxyWorld() {
    Db = Database();
    EXPECT_EQ(Db->TableCreate(false, "People", "", *SqlPeopleDictionary(true), 0, false), 0);
    EXPECT_EQ(Db->TableCreate(false, "Plain", "", *SqlPeopleDictionary(false), 0, false), 0);
  }
  ~TProxyWorld() { Engine->ChangeState(nxssInactive); }

  TnxSqlDatabaseProxy& Proxy(TnxServerDatabase* database = nullptr) {
    return nxGetSqlDatabaseProxy(database ? *database : *Db, nxSqlDefaultLocale, dmPersistant);
  }
  // Read-write shared unless Mode says otherwise.
  std::unique_ptr<TnxSqlTableProxy> Open(const std::string& name, uint8_t mode = 1,
                                         TnxServerDatabase* database = nullptr) {
    return std::unique_ptr<TnxSqlTableProxy>(
        Proxy(database).OpenTable(nullptr, "", "", true, mode, "", name));
  }

  // A statement of the first database, freed before the world.
  TSqlOwningStatementPtr NewStatement() {
    return TSqlOwningStatementPtr(nxCreateServerObject<TSqlOwningStatement>(Db, 0));
  }

  TnxServerDatabase* Db = nullptr;
};

// One row of the fixture into the table's buffer, by column name.
inline void FillRow(TnxSqlTableProxy& table, const TTsvTable& fixture, const TRow& row) {
  table.InitRecordBuffer();
  for (size_t i = 0; i < fixture.Names.size(); ++i) {
    TnxSqlFieldProxy* field = table.FindField(fixture.Names[i]);
    ASSERT_NE(field, nullptr) << fixture.Names[i];
    if (!row[i]) {
      field->SetValue(Variant::Null(), 0, false);
    } else if (fixture.Types[i] == "int") {
      field->SetValue(Variant(int32_t(std::stoi(*row[i]))), 0, false);
    } else {
      field->SetValue(Variant(*row[i]), 0, false);
    }
  }
}

inline void LoadFixture(TnxSqlTableProxy& table, const TTsvTable& fixture) {
  for (const TRow& row : fixture.Rows) {
    FillRow(table, fixture, row);
    ASSERT_EQ(table.InsertRecord(false), 0);
  }
}

inline int32_t IntOf(TnxSqlTableProxy& table, const char* column) {
  Variant value;
  table.FindField(column)->GetValue(nullptr, value);
  return value.IsNull() ? -1 : value.AsInteger();
}

// An in-memory SQLite database with the fixture as table "t": the row's
// position (from 1) as id, then the fixture's columns.
class TSqliteTable {
public:
  explicit TSqliteTable(const TTsvTable& fixture) {
    EXPECT_EQ(sqlite3_open(":memory:", &FDb), SQLITE_OK);
    std::string create = "CREATE TABLE t(id INTEGER PRIMARY KEY";
    std::string insert = "INSERT INTO t VALUES(?";
    for (size_t i = 0; i < fixture.Names.size(); ++i) {
      create += ", " + fixture.Names[i] + (fixture.Types[i] == "int" ? " INTEGER" : " TEXT");
      insert += ", ?";
    }
    Exec(create + ")");
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(FDb, (insert + ")").c_str(), -1, &statement, nullptr),
              SQLITE_OK);
    int64_t id = 0;
    for (const TRow& row : fixture.Rows) {
      sqlite3_bind_int64(statement, 1, ++id);
      for (size_t i = 0; i < row.size(); ++i) {
        const int slot = int(i) + 2;
        if (!row[i])
          sqlite3_bind_null(statement, slot);
        else if (fixture.Types[i] == "int")
          sqlite3_bind_int64(statement, slot, std::stoll(*row[i]));
        else
          sqlite3_bind_text(statement, slot, row[i]->c_str(), int(row[i]->size()),
                            SQLITE_TRANSIENT);
      }
      EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
  }
  ~TSqliteTable() { sqlite3_close(FDb); }

  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // The first column of each row the query answers, as integers.
  std::vector<int32_t> Ids(const std::string& sql) {
    std::vector<int32_t> ids;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(FDb, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW)
      ids.push_back(int32_t(sqlite3_column_int64(statement, 0)));
    sqlite3_finalize(statement);
    return ids;
  }

private:
  sqlite3* FDb = nullptr;
};

}  // namespace nx::test
