// How a program uses the engine: start it with its SQL engine, open a
// database on a folder, make a table and fill it, then read rows back
// through a prepared query with a parameter, and close everything in order.
//
//   nxsql_example [FOLDER]
//
// FOLDER is made when missing (a table Flights there is replaced); without
// it the program works in a temporary folder and removes it. The exit
// status is 0 only when the rows read back are the ones expected.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "DB.h"
#include "Variant.h"
#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbQuery.h"
#include "nxsqlEngine.h"
#include "nxsqlRegistration.h"
#include "nxsrServerEngine.h"

namespace {

using namespace nx;

// The engine's class registries are filled once per process, before any
// engine object exists, and emptied after the last one has gone.
struct TEngineRegistries {
  TEngineRegistries() {
    nxAddSqlStartupSteps();  // adds the server's and the datasets' steps too
    nxEngineStartup();
  }
  ~TEngineRegistries() { nxEngineShutdown(); }
};

// A statement that answers no rows, run once.
void Run(TnxDatabase& database, const char* sql) {
  TnxQuery statement;
  statement.SetDatabase(&database);
  statement.SetSQLText(sql);
  statement.ExecSQL();
}

// The rows read. A failure raises an exception (EnxDatabaseError and the
// like); the objects made here then close themselves in reverse order.
std::vector<std::string> UseTheEngine(const std::string& folder) {
  TEngineRegistries registries;

  // The server engine keeps the tables' files; the SQL engine it is given
  // compiles and runs statements, so it is made first and outlives it.
  TnxComponentPtr<TnxSqlEngine> sqlEngine = nxCreateComponent<TnxSqlEngine>();
  TnxComponentPtr<TnxServerEngine> engine = nxCreateComponent<TnxServerEngine>();
  engine->SetMaxRAM(16);  // MB of block cache
  engine->SetSqlEngine(sqlEngine.get());

  // A session is one client of the engine; a database is a folder opened
  // in a session (exclusive: no other process may use it meanwhile).
  TnxComponentPtr<TnxSession> session = nxCreateComponent<TnxSession>();
  session->SetServerEngine(engine.get());
  session->Open();
  TnxComponentPtr<TnxDatabase> database = nxCreateComponent<TnxDatabase>();
  database->SetSession(session.get());
  database->SetAliasPath(folder);
  database->SetExclusive(true);
  database->Open();

  if (database->TableExists("Flights")) Run(*database, "DROP TABLE Flights");
  Run(*database, "CREATE TABLE Flights (Id INTEGER, Regist VARCHAR(7), Minutes INTEGER)");

  // One INSERT prepared once and run per row, the values as parameters
  // (nothing quoted into the text); the rows go in as one transaction.
  {
    TnxQuery insert;
    insert.SetDatabase(database.get());
    insert.SetSQLText("INSERT INTO Flights VALUES (:id, :regist, :minutes)");
    TParam& id = insert.Params().ParamByName("id");
    TParam& regist = insert.Params().ParamByName("regist");
    TParam& minutes = insert.Params().ParamByName("minutes");
    id.DataType = ftInteger;
    regist.DataType = ftString;  // 8-bit text, in the code page's bytes
    minutes.DataType = ftInteger;
    insert.Prepare();
    const struct { int32_t Id; const char* Regist; int32_t Minutes; } rows[] = {
        {1, "G-ABCD", 95}, {2, "G-WXYZ", 40}, {3, "D-EFGH", 130}, {4, "G-ABCD", 70}};
    database->StartTransaction();
    for (const auto& row : rows) {
      id.SetValue(Variant(row.Id));
      regist.SetValue(Variant(row.Regist));
      minutes.SetValue(Variant(row.Minutes));
      insert.ExecSQL();
    }
    database->Commit();
  }

  // A query with a parameter, prepared once and opened for each value. An
  // open query is a cursor over its result: First, Next, Eof, and the
  // current row's fields by name.
  std::vector<std::string> read;
  TnxQuery query;
  query.SetDatabase(database.get());
  query.SetSQLText(
      "SELECT Regist, Minutes FROM Flights WHERE Minutes >= :least ORDER BY Minutes DESC");
  TParam& least = query.Params().ParamByName("least");
  least.DataType = ftInteger;
  query.Prepare();
  for (int32_t value : {60, 100}) {
    least.SetValue(Variant(value));
    query.Open();
    for (query.First(); !query.Eof(); query.Next()) {
      read.push_back(std::to_string(value) + ": " + query.FieldByName("Regist").AsString() +
                     " " + query.FieldByName("Minutes").AsString());
      std::printf("%s\n", read.back().c_str());
    }
    query.Close();
  }

  // Closed in order, each before what it depends on: the statement, the
  // database, the session, the engine; the registries when this returns.
  query.Unprepare();
  database->Close();
  session->Close();
  engine->Close();
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc > 2) {
    std::fprintf(stderr, "usage: nxsql_example [FOLDER]\n");
    return 2;
  }
  const std::vector<std::string> expected = {"60: D-EFGH 130", "60: G-ABCD 95", "60: G-ABCD 70",
                                             "100: D-EFGH 130"};
  std::string folder = argc == 2 ? argv[1] : "";
  int status = 1;
  try {
    if (folder.empty()) {
      std::string pattern = (fs::temp_directory_path() / "nxsql_example.XXXXXX").string();
      if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), pattern);
      folder = pattern;
    } else {
      fs::create_directories(folder);
    }
    status = UseTheEngine(folder) == expected ? 0 : 1;
    if (status != 0) std::fprintf(stderr, "nxsql_example: not the rows expected\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nxsql_example: %s\n", e.what());
  }
  std::error_code ignored;
  if (argc < 2 && !folder.empty()) fs::remove_all(folder, ignored);
  return status;
}
