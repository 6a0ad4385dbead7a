// Whole queries against SQLite: a fixture's tables in both engines, each
// query's rows compared as multisets.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SqlStatementSupport.h"
#include "SqlTestSupport.h"

namespace nx::test {

using TRows = std::vector<std::string>;

// Both engines' doubles go through this, so they are compared at six significant digits and
// rounding noise past them cannot fail a query: 0.1 + 0.2 gives "0.3".
inline std::string DoubleText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The field type, not the variant, picks the format. A double 3.0 prints "3", as SQLite's integer
// 3 does, but a double 1000000 prints "1e+06" and no longer matches an integer.
inline std::string OurText(const Variant& value, TnxFieldType type) {
  if (value.IsNull()) return "NULL";
  if (type == nxtDouble || type == nxtSingle || type == nxtExtended)
    return DoubleText(value.AsDouble());
  return value.AsString();
}

// CompareFixture drives the rest: LoadFixture fills both engines, then Ours and Theirs turn each
// query into rows of values joined by "|". A query that fails to prepare becomes one error row.
// The two engines' prefixes differ, so a query refused by both still counts as a mismatch.
class TSqlDifferentialWorld : public TSqlEngineWorld {
protected:
  // The fixture table in this engine.
  void CreateTable(const TSqlFixtureScript::TTable& table) {
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    for (size_t i = 0; i < table.Names.size(); ++i) {
      const std::string& type = table.Types[i];
      // "int!": an integer that may not be NULL; "int16", "int64": of
      // those widths.
      if (type == "int" || type == "int!")
        f.AddField(table.Names[i], "", nxtInt32, 0, 0, type == "int!");
      else if (type == "int16" || type == "int64")
        f.AddField(table.Names[i], "", type == "int16" ? nxtInt16 : nxtInt64, 0, 0, false);
      else if (type == "double")
        f.AddField(table.Names[i], "", nxtDouble, 0, 0, false);
      else
        f.AddField(table.Names[i], "", nxtNullString, 20, 0, false);
    }
    d->CheckValid(true);
    // A failed ASSERT leaves only this method; LoadFixture goes on and notices it through
    // HasFailure.
    ASSERT_EQ(Db->TableCreate(false, table.Name, "", *d, 0, false), 0);
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> target(
        proxy.OpenTable(nullptr, "", "", true, 1, "", table.Name));
    for (const TRow& row : table.Rows) {
      target->InitRecordBuffer();
      for (size_t i = 0; i < row.size(); ++i) {
        Variant value = Variant::Null();
        if (row[i]) {
          const std::string& type = table.Types[i];
          // "int64" has to be tested before the "int" prefix, which it also matches: 5000000000
          // would not survive the 32-bit conversion there. "int", "int!" and "int16" share that
          // branch.
          value = type == "int64"            ? Variant(int64_t(std::stoll(*row[i])))
                  : type.starts_with("int") ? Variant(int32_t(std::stol(*row[i])))
                  : type == "double" ? Variant(std::stod(*row[i]))
                                     : Variant(*row[i]);
        }
        target->FindField(table.Names[i])->SetValue(value, 0, false);
      }
      ASSERT_EQ(target->InsertRecord(false), 0);
    }
  }

  TRows Ours(const std::string& text) {
    TnxAbstractStatement* statement = Prepared(AnsiToWide(text));
    // The message text starts after the first four bytes of the stream.
    if (!statement) return {"error: " + Bytes(Messages).substr(4)};
    TnxAbstractCursor* cursor = nullptr;
    Reply.Clear();
    TRows rows;
    if (statement->Execute(cursor, 0, &Reply) != 0) {
      // A failed run replaces the rows by its message; a run without a cursor leaves them empty.
      rows = {"error: " + Bytes(Reply).substr(4)};
    } else if (cursor) {
      TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
      std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
      cursor->SetToBegin();
      while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
        std::string line;
        for (int32_t i = 0; i < fields.FieldCount(); ++i) {
          Variant value;
          cursor->GetFieldValue(record.data(), i, value);
          line += (i ? "|" : "") + OurText(value, fields.Field(i).FieldType());
        }
        rows.push_back(line);
      }
    }
    // Success and failure both arrive here, and the cursor is released before the statement that
    // gave it.
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return rows;
  }

  // The fixture's tables in both engines; the SQLite database, nil after
  // a failure.
  sqlite3* LoadFixture(const TSqlFixtureScript& fixture) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const auto& table : fixture.Tables) {
      CreateTable(table);
      std::string create = "CREATE TABLE " + table.Name + " (";
      // Every integer width becomes INTEGER, and the NOT NULL of "int!" is kept in this engine
      // only.
      for (size_t i = 0; i < table.Names.size(); ++i)
        create += (i ? ", " : "") + table.Names[i] +
                  (table.Types[i].starts_with("int") ? " INTEGER"
                   : table.Types[i] == "double" ? " REAL"
                                                : " TEXT");
      EXPECT_EQ(sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      for (const TRow& row : table.Rows) {
        // Values of types int, double and text holding 7, null and abc give "VALUES (7, NULL,
        // 'abc')".
        std::string insert = "INSERT INTO " + table.Name + " VALUES (";
        for (size_t i = 0; i < row.size(); ++i)
          insert += std::string(i ? ", " : "") +
                    (!row[i] ? "NULL" : table.Types[i] == "text" ? "'" + *row[i] + "'" : *row[i]);
        EXPECT_EQ(sqlite3_exec(db, (insert + ")").c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
      }
    }
    // This sees any failure the test has recorded so far, those inside CreateTable included. The
    // database is closed here because the caller gets only nil.
    if (::testing::Test::HasFailure()) {
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  }

  // Every query of the fixture gives the same rows in both engines;
  // AfterLoad may add to our tables what does not change their rows, and
  // OurPrefix goes before each query's text in this engine (directives).
  void CompareFixture(const TSqlFixtureScript& fixture,
                      const std::function<void()>& afterLoad = nullptr,
                      const std::string& ourPrefix = "") {
    ASSERT_FALSE(fixture.Queries.empty());
    sqlite3* db = LoadFixture(fixture);
    ASSERT_NE(db, nullptr);
    if (afterLoad) afterLoad();
    size_t rowsCompared = 0;
    for (const auto& query : fixture.Queries) {
      SCOPED_TRACE(query.Text);
      TRows ours = Ours(ourPrefix + query.Text);
      TRows theirs = Theirs(db, query.Text);
      // Sorting removes row order but keeps duplicates, so a row returned twice by one engine and
      // once by the other is a mismatch. The order an ORDER BY asks for is not checked.
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs);
      rowsCompared += theirs.size();
    }
    // Guards against queries that agree only because they select nothing: ten queries need at
    // least eleven SQLite rows in total.
    EXPECT_GT(rowsCompared, fixture.Queries.size());
    sqlite3_close(db);
  }

  static TRows Theirs(sqlite3* db, const std::string& text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return {std::string("sqlite error: ") + sqlite3_errmsg(db)};
    TRows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        line += i ? "|" : "";
        // SQLite types each value, not each column, so the format is chosen anew for every row.
        switch (sqlite3_column_type(statement, i)) {
          case SQLITE_NULL: line += "NULL"; break;
          case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(statement, i)); break;
          case SQLITE_FLOAT: line += DoubleText(sqlite3_column_double(statement, i)); break;
          default: line += reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        }
      }
      rows.push_back(line);
    }
    // sqlite3_close refuses a connection that still has unfinalized statements, so each one ends
    // here.
    sqlite3_finalize(statement);
    return rows;
  }
};

}  // namespace nx::test
