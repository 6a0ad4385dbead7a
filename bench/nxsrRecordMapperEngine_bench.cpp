// The record mapper engine over a ten-field record: numbers widened and
// narrowed, an 8-bit text in code page 1252 into a wide string, a date
// into a date-time, and an unmapped field filled with its default.
// Reports records per second.
//
// A restructure of a million rows (int32 key, 20-character text, int32,
// double) into a new layout (int64, wide string, double, currency): ours
// scans the source table file and maps each record into a new target
// file in one journaled, synced transaction; SQLite runs CREATE TABLE ...
// AS SELECT CAST(...) on the same rows with journal_mode=DELETE and
// synchronous=FULL. Same cache memory (256 MB each).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "RecordBenchSupport.h"

#include "nxEngineStartup.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrMappingRegistration.h"
#include "nxsrRecordMapperEngine.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using namespace nxbench;

// The engine with every folder up to mapping, started once for the
// program.
void StartEngine() {
  RunOnce([] {
    nxAddMappingStartupSteps();
    nxEngineStartup();
  });
  nxStartOperationTimeout(0);
}

// A cursor that is only a layout: no BLOBs, a counter in memory.
class TLayoutCursor : public InxFieldMapperCursor {
public:
  TLayoutCursor() : Dictionary(TnxDataDictionary::Create()) {}
  TnxBaseTableDescriptor& GetTableDescriptor() override { return *Dictionary; }
  TnxResult DoBlobGetLength(int32_t, TnxBlobNr, int64_t&) override { return 12289; }
  TnxResult DoBlobRead(int32_t, TnxBlobNr, int64_t, int64_t, TStream&) override { return 12289; }
  TnxResult DoBlobCreate(int32_t, TnxBlobNr&) override { return 12289; }
  TnxResult DoBlobWrite(int32_t, TnxBlobNr, int64_t, int64_t, const void*) override {
    return 12289;
  }
  TnxResult DoBlobDelete(int32_t, TnxBlobNr) override { return 12289; }
  TnxResult BlobCopyFrom(InxFieldMapperCursor&, int32_t, TnxBlobNr, int32_t, int32_t,
                         TnxBlobNr&) override {
    return 12289;
  }
  TnxResult DoGetAutoIncValue(uint32_t& value) override {
    value = AutoInc;
    return 0;
  }
  TnxResult SetAutoIncValueUnlocked(uint32_t value) override {
    AutoInc = value;
    return 0;
  }
  TnxFieldsDescriptor& Fields() { return Dictionary->FieldsDescriptor(); }
  std::unique_ptr<TnxDataDictionary> Dictionary;
  uint32_t AutoInc = 0;
};

void BM_RecordMapperEngine(benchmark::State& state) {
  StartEngine();
  {
    TLayoutCursor source, target;
    TnxFieldsDescriptor& s = source.Fields();
    TnxFieldsDescriptor& t = target.Fields();
    s.AddField("A", "", nxtInt32, 0, 0, false);
    s.AddField("B", "", nxtInt16, 0, 0, false);
    s.AddField("C", "", nxtDouble, 0, 0, false);
    s.AddField("D", "", nxtCurrency, 0, 0, false);
    auto& text = s.AddField("E", "", nxtNullString, 20, 0, false);
    text.CreateLocaleDescriptor().SetLocale(1033);
    text.OwnLocaleDescriptor()->SetOverrideStorageCodePage(1252);
    s.AddField("F", "", nxtDate, 0, 0, false);
    s.AddField("G", "", nxtInt32, 0, 0, false);
    s.AddField("H", "", nxtBoolean, 0, 0, false);
    s.AddField("I", "", nxtWord16, 0, 0, false);
    t.AddField("A", "", nxtInt64, 0, 0, false);
    t.AddField("B", "", nxtInt32, 0, 0, false);
    t.AddField("C", "", nxtSingle, 0, 0, false);
    t.AddField("D", "", nxtDouble, 0, 0, false);
    t.AddField("E", "", nxtWideString, 20, 0, false);
    t.AddField("F", "", nxtDateTime, 0, 0, false);
    t.AddField("G", "", nxtDouble, 0, 0, false);
    t.AddField("H", "", nxtInt8, 0, 0, false);
    t.AddField("I", "", nxtInt32, 0, 0, false);
    auto& added = t.AddField("J", "", nxtInt32, 0, 0, false);
    static_cast<TnxConstDefaultValueDescriptor&>(
        added.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
        .SetValueFromVariant(Variant(int32_t(7)));

    std::vector<uint8_t> in(size_t(s.GetRecordLength()));
    s.InitRecord(in.data());
    const int32_t a = 123456, g = -5, day = 738000;
    const int16_t b = -77;
    const double c = 3.25;
    const int64_t d = 1234500;
    const uint8_t h = 1;
    const uint16_t i = 65000;
    char e[21] = "Caf\xE9 cr\xE8me br\xFBl\xE9";
    s.WriteFieldData(0, in.data(), &a);
    s.WriteFieldData(1, in.data(), &b);
    s.WriteFieldData(2, in.data(), &c);
    s.WriteFieldData(3, in.data(), &d);
    s.WriteFieldData(4, in.data(), e);
    s.WriteFieldData(5, in.data(), &day);
    s.WriteFieldData(6, in.data(), &g);
    s.WriteFieldData(7, in.data(), &h);
    s.WriteFieldData(8, in.data(), &i);

    TnxRecordMapperDescriptor descriptor;
    descriptor.MapMatchingNames(s, t, dlaBestFit);
    auto engine = TnxBaseRecordMapperEngine::CreateForDescriptor(descriptor, &source, &target);
    engine->BeginMapping();
    std::vector<uint8_t> out(size_t(t.GetRecordLength()));
    for (auto _ : state) {
      t.InitRecord(out.data());
      if (engine->MapRecord(in.data(), out.data()) != 0) state.SkipWithError("mapping failed");
      benchmark::DoNotOptimize(out.data());
    }
    engine->EndMapping();
    state.SetItemsProcessed(state.iterations());
  }
}
BENCHMARK(BM_RecordMapperEngine);

// ------------------------------------------------------------ restructure

// The table's record engine as its dictionary names it (static records).
std::unique_ptr<TnxBaseRecordEngine> DictionaryEngine(TnxServerDataDict& dictionary,
                                                      const TnxBlockAccessList& accesses,
                                                      TnxBaseTransaction* t) {
  return TnxBaseRecordEngine::CreateForDictionary(dictionary, accesses, t);
}

// A cursor over the layout of a table file for the mapper engine: the
// restructured rows have no BLOBs and no counter.
class TTableLayoutCursor : public TLayoutCursor {
public:
  explicit TTableLayoutCursor(TnxDataDictionary& layout) { Dictionary->InitFromTable(layout); }
};

// What the scan callback carries: the engine, the target and the
// restructure's transaction.
struct TRestructureRun {
  TnxBaseRecordMapperEngine* Mapper;
  TnxFieldsDescriptor* Target;
  TnxBaseRecordEngine* Records;
  TnxBaseTransaction* Transaction;
  std::vector<uint8_t> Out;
  uint64_t Rows = 0;
  bool Failed = false;
};

uint8_t RestructureRow(void* userData, void*, const uint8_t* record, TnxRefNr) {
  auto& run = *static_cast<TRestructureRun*>(userData);
  run.Target->InitRecord(run.Out.data());
  if (run.Mapper->MapRecord(record, run.Out.data()) != 0) {
    run.Failed = true;
    return 1;
  }
  TnxRefNr refNr = 0;
  run.Records->InsertRecord(run.Transaction, refNr, run.Out.data());
  ++run.Rows;
  return 0;
}

void BM_BuildRestructured1M_nx(benchmark::State& state) {
  StartEngine();
  TNxRowTable source(20, DictionaryEngine);
  source.Fill(FixedRowOf, nullptr);
  auto layout = TnxServerDataDict::Create();
  TnxFieldsDescriptor& t = layout->FieldsDescriptor();
  t.AddField("Key", "", nxtInt64, 0, 0, false);
  t.AddField("Text", "", nxtWideString, 20, 0, false);
  t.AddField("Qty", "", nxtDouble, 0, 0, false);
  t.AddField("Price", "", nxtCurrency, 0, 0, false);
  TTableLayoutCursor sourceCursor(*source.Dictionary), targetCursor(*layout);
  TnxRecordMapperDescriptor descriptor;
  descriptor.MapMatchingNames(sourceCursor.Fields(), targetCursor.Fields(), dlaFail);
  int run = 0;
  for (auto _ : state) {
    const std::string path = source.Folder.Path + "/t" + std::to_string(++run) + ".nx1";
    {
      TNxTableFile target(*source.Manager, path, *layout, DictionaryEngine);
      auto mapper =
          TnxBaseRecordMapperEngine::CreateForDescriptor(descriptor, &sourceCursor, &targetCursor);
      TBenchTransaction transaction(*source.Manager, false, nullptr);
      transaction.Journal = std::make_unique<Tnx1xRollbackJournalEngine>(
          source.Folder.Path + "/" + std::to_string(transaction.TransactionNumber) + ".n$2");
      TRestructureRun work{mapper.get(), &t, target.Engine.get(), &transaction,
                           std::vector<uint8_t>(size_t(t.GetRecordLength()))};
      mapper->BeginMapping();
      TnxRecordVariable variable;
      TnxRefNr found = 0;
      source.Engine->FindFirstMatching(&transaction, found, nullptr, nullptr, RestructureRow,
                                       &work, variable);
      mapper->EndMapping();
      transaction.Commit();
      target.Engine->EndTransaction(&transaction);
      if (work.Failed || work.Rows != kRecordRows) state.SkipWithError("rows not restructured");
      state.PauseTiming();
    }
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}
BENCHMARK(BM_BuildRestructured1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildRestructured1M_sqlite(benchmark::State& state) {
  TSqliteRowTable table("DELETE", "FULL");
  table.Fill(FixedRowOf);
  for (auto _ : state) {
    table.Exec(
        "CREATE TABLE t2 AS SELECT CAST(k AS INTEGER) AS k, CAST(name AS TEXT) AS name, "
        "CAST(qty AS REAL) AS qty, CAST(price AS NUMERIC) AS price FROM t");
    state.PauseTiming();
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(table.Db, "SELECT count(*) FROM t2", -1, &count, nullptr);
    if (sqlite3_step(count) != SQLITE_ROW || sqlite3_column_int64(count, 0) != kRecordRows)
      state.SkipWithError("rows not restructured");
    sqlite3_finalize(count);
    table.Exec("DROP TABLE t2");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}
BENCHMARK(BM_BuildRestructured1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
