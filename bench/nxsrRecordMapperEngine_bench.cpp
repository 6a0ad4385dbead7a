// The record mapper engine over a ten-field record: numbers widened and
// narrowed, an 8-bit text in code page 1252 into a wide string, a date
// into a date-time, and an unmapped field filled with its default.
// Reports records per second. The SQLite-side restructure comparison is
// not part of this program yet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nxEngineStartup.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrMappingRegistration.h"
#include "nxsrRecordMapperEngine.h"

namespace {

using namespace nx;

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
  nxAddMappingStartupSteps();
  nxEngineStartup();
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
  nxEngineShutdown();
}
BENCHMARK(BM_RecordMapperEngine);

}  // namespace
