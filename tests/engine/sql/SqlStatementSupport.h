// A started server engine with the SQL engine installed and the People
// table of the shared fixture; statements prepared and run through the
// engine API, and the rows of a result cursor as text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "IcuCodePages.h"
#include "ProxyTestSupport.h"
#include "nxllStreams.h"
#include "nxsqlBlock.h"
#include "nxsqlEngine.h"
#include "nxsqlStatement.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx::test {

inline std::string Bytes(TnxMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
}

inline std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// A started server engine with the SQL engine installed, and the People
// table of the shared fixture.
class TSqlEngineWorld : public ::testing::Test {
protected:
  TSqlEngineWorld() {
    World.Engine->ChangeState(nxssInactive);
    World.Engine->SetSqlEngine(Sql.get());
    World.Engine->ChangeState(nxssStarted);
    Db = World.Database();
    EXPECT_EQ(Db->TableCreate(false, "People", "", *SqlPeopleDictionary(true), 0, false), 0);
  }
  ~TSqlEngineWorld() override {
    World.Engine->ChangeState(nxssInactive);
    World.Engine->SetSqlEngine(nullptr);
  }

  TnxAbstractStatement* Alloc() {
    TnxAbstractStatement* statement = nullptr;
    EXPECT_EQ(Db->StatementAlloc(statement, 0), 0);
    return statement;
  }
  // Prepares Text on a new statement; the statement, or nil when prepare
  // failed (Messages then holds the error stream).
  TnxAbstractStatement* Prepared(std::u16string_view text) {
    TnxAbstractStatement* statement = Alloc();
    Messages.Clear();
    if (statement->Prepare(0, text, &Messages) != 0) {
      nxFreeServerObject(statement);
      return nullptr;
    }
    return statement;
  }
  // The text of Text as it runs after the rewrite passes, from the log of
  // its prepare ("New form:" lines); empty when no pass changed anything.
  std::string RewrittenForm(std::u16string_view text) {
    TnxAbstractStatement* statement = Prepared(u"#L+ #V+ " + std::u16string(text));
    EXPECT_NE(statement, nullptr);
    if (!statement) return {};
    std::string form;
    for (const std::string& line : dynamic_cast<TnxSqlStatement&>(*statement).Script()->LogLines())
      if (line.starts_with("New form:")) form = line.substr(9, line.size() - 10);
    nxFreeServerObject(statement);
    return form;
  }
  TnxResult Execute(TnxAbstractStatement* statement) {
    Reply.Clear();
    TnxAbstractCursor* cursor = nullptr;
    const TnxResult code = statement->Execute(cursor, 0, &Reply);
    nxFreeServerObject(cursor);
    return code;
  }

  // What a statement that answers no rows gives: its code, the counts of
  // its reply, or the failing stage's text.
  struct TSqlRun {
    TnxResult Code = 0;
    int32_t Affected = -1;
    int32_t Read = -1;
    std::string Message;
  };
  TSqlRun RunCounted(std::u16string_view text) {
    TSqlRun run;
    TnxAbstractStatement* statement = Prepared(text);
    if (!statement) {
      run.Code = -1;
      run.Message = Bytes(Messages).substr(4);
      return run;
    }
    run.Code = Execute(statement);
    const std::string bytes = Bytes(Reply);
    if (run.Code != 0) {
      run.Message = bytes.size() > 4 ? bytes.substr(4) : std::string();
    } else if (bytes.size() >= 12) {
      std::memcpy(&run.Affected, bytes.data() + 4, 4);
      std::memcpy(&run.Read, bytes.data() + 8, 4);
    }
    nxFreeServerObject(statement);
    return run;
  }

  // Prepares and runs Text on a statement of Database (another session's
  // as well), expecting both to succeed.
  static void RunOn(TnxServerDatabase& database, std::u16string_view text) {
    TnxAbstractStatement* statement = nullptr;
    ASSERT_EQ(database.StatementAlloc(statement, 0), 0);
    TnxMemoryStream messages, reply;
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Prepare(0, text, &messages), 0) << Bytes(messages);
    EXPECT_EQ(statement->Execute(cursor, 0, &reply), 0) << Bytes(reply);
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
  }

  // Adds rows (A, B, Name) to People.
  void Fill(const std::vector<std::tuple<int32_t, int32_t, std::string>>& rows) {
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(
        proxy.OpenTable(nullptr, "", "", true, 1, "", "People"));
    for (const auto& [a, b, name] : rows) {
      table->InitRecordBuffer();
      table->FindField("A")->SetValue(Variant(a), 0, false);
      table->FindField("B")->SetValue(Variant(b), 0, false);
      table->FindField("Name")->SetValue(Variant(name), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }

  // Each row of the cursor from its start: the values as text joined by
  // "|", NULL as "NULL"; hidden columns left out when asked.
  static std::vector<std::string> Rows(TnxAbstractCursor& cursor, bool visibleOnly = false) {
    std::vector<std::string> rows;
    EXPECT_EQ(cursor.SetToBegin(), 0);
    TnxFieldsDescriptor& descriptor = cursor.GetDataDictionary()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(descriptor.GetRecordLength()));
    const int32_t fields = descriptor.FieldCount();
    while (cursor.RecordGetNext(nxltNoLock, record.data()) == 0) {
      std::string row;
      bool first = true;
      for (int32_t i = 0; i < fields; ++i) {
        if (visibleOnly && descriptor.Field(i).Hidden()) continue;
        Variant value;
        cursor.GetFieldValue(record.data(), i, value);
        row += (first ? "" : "|") + (value.IsNull() ? std::string("NULL") : value.AsString());
        first = false;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Runs Text on a new statement: the result rows, or "error: " and the
  // failing stage's message as the only row; "no cursor" when there is
  // none.
  std::vector<std::string> Query(std::u16string_view text, bool visibleOnly = false) {
    TnxAbstractStatement* statement = Prepared(text);
    if (!statement) return {"error: " + Bytes(Messages).substr(4)};
    Reply.Clear();
    TnxAbstractCursor* cursor = nullptr;
    std::vector<std::string> rows;
    if (const TnxResult code = statement->Execute(cursor, 0, &Reply)) {
      const std::string bytes = Bytes(Reply);
      rows = {"error: " + (bytes.size() > 4 ? bytes.substr(4) : "code " + std::to_string(code))};
    }
    else if (!cursor)
      rows = {"no cursor"};
    else
      rows = Rows(*cursor, visibleOnly);
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return rows;
  }

  // Runs a prepared statement once more: its result rows, "no cursor"
  // when there is none.
  std::vector<std::string> RunPrepared(TnxAbstractStatement* statement) {
    TnxAbstractCursor* cursor = nullptr;
    Reply.Clear();
    EXPECT_EQ(statement->Execute(cursor, 0, &Reply), 0);
    std::vector<std::string> rows = cursor ? Rows(*cursor) : std::vector<std::string>{"no cursor"};
    nxFreeServerObject(cursor);
    return rows;
  }

  // One statement prepared once and run Runs times; Between(i) runs before
  // run i > 0. Each run's rows, sorted.
  template <class TBetween>
  std::vector<std::vector<std::string>> RunPreparedTimes(std::u16string_view text, int runs,
                                                         TBetween between) {
    std::vector<std::vector<std::string>> answers;
    TnxAbstractStatement* statement = Prepared(text);
    EXPECT_NE(statement, nullptr) << Bytes(Messages);
    if (!statement) return answers;
    for (int i = 0; i < runs; ++i) {
      if (i > 0) between(i);
      std::vector<std::string> rows = RunPrepared(statement);
      std::sort(rows.begin(), rows.end());
      answers.push_back(std::move(rows));
    }
    nxFreeServerObject(statement);
    return answers;
  }

  // Two sessions, a thread each, each allocating Runs statements and
  // preparing and running Text on every one; statement i is freed unless
  // Keep(i) (the engine frees the kept ones). The failures of each thread.
  std::vector<int> RunOnTwoThreads(int runs, std::u16string_view text,
                                   bool (*keep)(int) = nullptr) {
    std::vector<TnxServerDatabase*> databases = {World.Database(), World.Database()};
    std::vector<int> failures(2, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < databases.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < runs; ++i) {
          TnxAbstractStatement* statement = nullptr;
          if (databases[t]->StatementAlloc(statement, 0) != 0) {
            ++failures[t];
            continue;
          }
          TnxMemoryStream messages, reply;
          TnxAbstractCursor* cursor = nullptr;
          if (statement->Prepare(0, text, &messages) != 0 ||
              statement->Execute(cursor, 0, &reply) != 0)
            ++failures[t];
          nxFreeServerObject(cursor);
          if (!keep || !keep(i)) nxFreeServerObject(statement);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return failures;
  }

  // Text fails with Message somewhere in its error row.
  void ExpectRefused(std::u16string_view text, const std::string& message) {
    SCOPED_TRACE(message);
    const std::vector<std::string> rows = Query(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with("error: ")) << rows[0];
    EXPECT_NE(rows[0].find(message), std::string::npos) << rows[0];
  }

  TSqlStartupScope Startup;
  TServerWorld World;
  TnxComponentPtr<TnxSqlEngine> Sql = nxCreateComponent<TnxSqlEngine>();
  TnxServerDatabase* Db = nullptr;
  TnxMemoryStream Messages;
  TnxMemoryStream Reply;
};

// The same rows, each text in a CHAR(8), an NCHAR(8) and a VARCHAR(8)
// column, in a table without index (Plain) and in one with an index on
// each column (Keyed): 1 'abc', 2 '  abc', 3 'abc  ', 4 '  abc  ', 5 '',
// 6 '   ', 7 'abcd', 8 ' ab c', 9 NULL. A CHAR value is stored without its
// trailing blanks and read padded to its width.
class TSqlPaddedTables : public TSqlEngineWorld {
protected:
  void SetUp() override {
    for (const char* table : {"Plain", "Keyed"}) {
      const std::string name = table;
      Ran("CREATE TABLE " + name + " (id INT, c CHAR(8), n NCHAR(8), v VARCHAR(8))");
      const char* const texts[] = {"'abc'",  "'  abc'", "'abc  '", "'  abc  '", "''",
                                   "'   '", "'abcd'",  "' ab c'", "NULL"};
      for (size_t i = 0; i < std::size(texts); ++i) {
        const std::string text = texts[i];
        Ran("INSERT INTO " + name + " VALUES (" + std::to_string(i + 1) + ", " + text + ", " +
            text + ", " + text + ")");
      }
    }
    for (const char* column : {"c", "n", "v"})
      Ran(std::string("CREATE INDEX k") + column + " ON Keyed (" + column + ")");
  }

  void Ran(const std::string& text) {
    const TSqlRun run = RunCounted(AnsiToWide(text));
    EXPECT_EQ(run.Code, 0) << text << ": " << run.Message;
  }

  // The ids of the rows that Condition selects from Table, in order.
  std::string Ids(const std::string& table, const std::string& condition) {
    std::vector<std::string> rows =
        Query(AnsiToWide("SELECT id FROM " + table + " WHERE " + condition));
    std::sort(rows.begin(), rows.end());
    std::string ids;
    for (const std::string& row : rows) ids += (ids.empty() ? "" : ",") + row;
    return ids;
  }

  // Whether the plan of the query over Keyed reads a range of one of its
  // indexes (the plan trace goes into the reply).
  bool ReadsAnIndex(const std::string& condition) {
    TnxAbstractStatement* statement =
        Prepared(AnsiToWide("#L+ #V+ SELECT id FROM Keyed WHERE " + condition));
    EXPECT_NE(statement, nullptr) << condition;
    if (!statement) return false;
    EXPECT_EQ(Execute(statement), 0) << condition;
    nxFreeServerObject(statement);
    return Bytes(Reply).find("Index name:k") != std::string::npos;
  }
};

}  // namespace nx::test
