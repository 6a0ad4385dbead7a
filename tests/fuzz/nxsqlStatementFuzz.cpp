// libFuzzer target for whole statements: the bytes, read as 8-bit text,
// are prepared and executed by the SQL engine's statement over a scratch
// folder holding a small table "t" (a INT, s VARCHAR(20)), under a
// deadline. Every failure must come back as a result code with a message
// in the stream it belongs to; nothing may crash, leak or hang, and the
// statement and its result cursor are freed every time. A result is read
// to its end, every value of every row, and the prepared statement runs a
// second time, as a client's kept statement would.
//
// Each input runs in a session of its own on a folder made afresh, so
// that nothing one input creates (tables of the folder, "##" tables of the
// database, "#" tables of the connection, an open transaction) outlives
// it: a find replays alone, and the process does not grow with the run.
// The engine itself is a static, stopped by its destructor at exit.
//
//   nxsqlStatementFuzz -timeout=10 -dict=tests/fuzz/nxsqlStatementFuzz.dict corpus/
//
// With NX_FUZZ_PRINT set in the environment, each run's rows (or its
// failure's message) go to the standard output, so that two builds can be
// compared over one corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "SqlFuzzSupport.h"
#include "IcuCodePages.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"
#include "platform/TempFolder.h"

namespace {

using namespace nx;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The milliseconds one execution may take.
constexpr int32_t kDeadline = 2000;

struct TWorld {
  TWorld() {
    nxfuzz::StartSqlEngine();
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    // A folder no database uses any more goes, with its tables.
    Engine->Options = nxSeo(seoCloseInactiveFolders) | nxSeo(seoCloseInactiveTables);
    Engine->SetSqlEngine(Sql.get());
    Engine->ChangeState(nxssStarted);
  }

  nxtest::TTempFolder Folder;
  TnxComponentPtr<TnxSqlEngine> Sql = nxCreateComponent<TnxSqlEngine>();
  TnxComponentPtr<TnxServerEngine> Engine;
};

// One input's session, on a new folder under the world's with the table t.
class TRun {
public:
  explicit TRun(TWorld& world) : Path(world.Folder.Path + "/run") {
    std::error_code error;
    std::filesystem::remove_all(Path, error);
    if (!std::filesystem::create_directory(Path, error)) Fail("no folder");
    if (world.Engine->SessionOpen(Session, "fuzz", "", "fuzz", 0) != 0) Fail("no session");
    if (Session->DatabaseOpen(Db, "Path", Path, nullptr, nxomReadWrite, nxsmShared, 0) != 0)
      Fail("no database");
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("a", "", nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("s", "", nxtNullString, 20, 0, false);
    d->CheckValid(true);
    if (Db->TableCreate(false, "t", "", *d, 0, false) != 0) Fail("no table");
  }
  // The session takes its database, statements, transactions and
  // temporary tables with it.
  ~TRun() { nxFreeServerObject(Session); }

  std::string Path;
  TnxAbstractSession* Session = nullptr;
  TnxAbstractDatabase* Db = nullptr;
};

// A failing stage's stream: an int32 length and exactly that many bytes.
void CheckMessage(TnxMemoryStream& stream, int64_t from, const char* stage) {
  const int64_t size = stream.Size() - from;
  int32_t length = -1;
  if (size < 4) Fail(std::string(stage) + ": no message");
  std::memcpy(&length, stream.Memory() + from, 4);
  if (length < 0 || length != size - 4) Fail(std::string(stage) + ": bad message length");
}

const bool kPrint = std::getenv("NX_FUZZ_PRINT") != nullptr;

void Print(const std::string& line) {
  // Flushed at once: a buffered line would be written again by any child
  // process the engine starts.
  if (kPrint) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

// Rows past this many are not read: a cross join may make millions.
constexpr int32_t kMaxRows = 20000;

void ReadRows(TnxAbstractCursor& cursor) {
  TnxDataDictionary* dictionary = cursor.GetDataDictionary();
  if (!dictionary) Fail("a cursor without a dictionary");
  TnxFieldsDescriptor& descriptor = dictionary->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(descriptor.GetRecordLength()));
  if (cursor.SetToBegin() != 0) Fail("a result that cannot go to its start");
  const int32_t fields = descriptor.FieldCount();
  for (int32_t rows = 0; rows < kMaxRows; ++rows) {
    if (cursor.RecordGetNext(nxltNoLock, record.data()) != 0) break;
    std::string row;
    for (int32_t i = 0; i < fields; ++i) {
      Variant value;
      cursor.GetFieldValue(record.data(), i, value);
      if (kPrint) row += (i ? "|" : "") + (value.IsNull() ? std::string("NULL") : value.AsString());
    }
    Print("row " + row);
  }
}

void Run(TnxAbstractStatement& statement) {
  TnxMemoryStream reply;
  TnxAbstractCursor* cursor = nullptr;
  if (statement.Execute(cursor, 0, &reply) != 0) {
    if (cursor) Fail("a failed execution left a cursor");
    CheckMessage(reply, 0, "execute");
    Print("error " + std::string(reinterpret_cast<const char*>(reply.Memory()) + 4,
                                 size_t(reply.Size() - 4)));
    return;
  }
  if (cursor) ReadRows(*cursor);
  nxFreeServerObject(cursor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld world;
  const std::u16string text =
      AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  TRun run(world);
  TnxAbstractStatement* statement = nullptr;
  if (run.Db->StatementAlloc(statement, kDeadline) != 0 || !statement) Fail("no statement");
  TnxMemoryStream messages;
  if (statement->Prepare(0, text, &messages) != 0) {
    CheckMessage(messages, 0, "prepare");
    Print("prepare error " + std::string(reinterpret_cast<const char*>(messages.Memory()) + 4,
                                         size_t(messages.Size() - 4)));
  } else {
    Run(*statement);
    Print("again");
    Run(*statement);
  }
  nxFreeServerObject(statement);
  return 0;
}
