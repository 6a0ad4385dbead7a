// Key building and key comparison by key-field type: the inner loops of
// every B*-tree search, insert and sort. Each benchmark reports the heap
// allocations per operation ("allocs"); a comparison, locale text
// included, takes none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BenchAllocationCounter.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdKeyEngineComp.h"

namespace {

using namespace nx;

// Measures building a key and comparing two keys or two records, once for each row of a case
// table. The benchmark argument is the row number; TBench turns the row into a dictionary with one
// field and one key, a key engine, two records and their built keys. TAllocations then brackets
// the timed loop and reports the allocation count when it goes out of scope. It must therefore be
// created after the setup and any warm-up call.
struct TCase {
  const char* Label;
  TnxFieldType Type;
  int32_t Units;
  // With 0 the field gets no locale descriptor.
  uint32_t Locale;
  bool IgnoreCase;
  int32_t OverrideChars;
};

// The key's one field and what two records hold in it.
const TCase kCases[] = {
    {"Int32", nxtInt32, 0, 0, false, 0},
    {"Double", nxtDouble, 0, 0, false, 0},
    {"ShortString", nxtShortString, 30, 0, false, 0},
    {"ShortStringLocaleNoCase", nxtShortString, 30, 1033, true, 0},
    {"NullStringLocaleNoCase", nxtNullString, 30, 1033, true, 0},
    {"WideStringNoCase", nxtWideString, 30, 0, true, 0},
    {"ShortStringCut", nxtShortString, 30, 1033, true, 10},
};

void Register() {
  // The static initializer runs the registrations once per process, however many TBench objects
  // are made.
  static const bool done = [] {
    nxRegisterDictionary();
    nxRegisterFilterClasses();
    return true;
  }();
  (void)done;
}

class TBench {
public:
  explicit TBench(const TCase& c) : Dict(TnxDataDictionary::Create()) {
    Register();
    TnxFieldsDescriptor& fields = Dict->FieldsDescriptor();
    // The field and its locale are complete before the engine is created and before a record is
    // laid out from the descriptors.
    TnxFieldDescriptor& field = fields.AddField("F", "", c.Type, c.Units, 0, false);
    if (c.Locale) field.CreateLocaleDescriptor().SetLocale(c.Locale);
    TnxIndexDescriptor& index = Dict->EnsureIndicesDescriptor().AddIndex("K", 0, 0, "");
    auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
    // Ignoring case needs the text key field class; the cast two lines down relies on the same
    // condition having chosen it here.
    TnxKeyFieldDescriptor& keyField =
        key.AddKeyField(0, c.IgnoreCase ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
    if (c.IgnoreCase) static_cast<TnxTextKeyFieldDescriptor&>(keyField).SetIgnoreCase(true);
    // For the row with 10, the values begin "Flight log" and "flight LOG", which differ in case
    // only; the digits that tell the records apart come later.
    keyField.SetOverrideLengthChars(c.OverrideChars);
    Engine = TnxBaseKeyEngine::CreateForDescriptor(key);
    const int32_t fieldIndex = fields.GetFieldIndexByName("F");
    A = Record(fields, fieldIndex, c.Type, 1);
    B = Record(fields, fieldIndex, c.Type, 2);
    // The buffers take their size from the engine, so it has to exist before the keys are built.
    KeyA.resize(Engine->KeyLength());
    KeyB.resize(Engine->KeyLength());
    Engine->BuildKey(A.data(), KeyA.data(), true, 0);
    Engine->BuildKey(B.data(), KeyB.data(), true, 0);
  }

  static std::vector<uint8_t> Record(TnxFieldsDescriptor& fields, int32_t index, TnxFieldType type,
                                     int which) {
    // The buffer is initialized as an empty record before the one field is set in it.
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    Variant value;
    // Record 1 gets 1001 or 1001.25 and record 2 gets 1002 or 1002.25. The texts differ in case
    // and in the last digit; their 25 characters fit the 30 units of the field.
    switch (type) {
      case nxtInt32: value = Variant(int32_t(1000 + which)); break;
      case nxtDouble: value = Variant(1000.25 + which); break;
      case nxtWideString:
        value = Variant(std::u16string(which == 1 ? u"Flight logbook entry 0001"
                                                  : u"flight LOGBOOK entry 0002"));
        break;
      default:
        value = Variant(which == 1 ? "Flight logbook entry 0001" : "flight LOGBOOK entry 0002");
    }
    fields.SetFieldValue(record.data(), index, value);
    return record;
  }

  // Declared before Engine and so destroyed after it; the engine was created from a key descriptor
  // that belongs to this dictionary.
  std::unique_ptr<TnxDataDictionary> Dict;
  std::unique_ptr<TnxBaseKeyEngine> Engine;
  std::vector<uint8_t> A, B, KeyA, KeyB;
};

// Allocations per iteration of the timed loop.
class TAllocations {
public:
  explicit TAllocations(benchmark::State& state) : FState(state), FStart(nxBenchAllocations()) {}
  // Runs before the TBench declared ahead of it is destroyed. The iteration count is raised to at
  // least 1 to avoid a division by zero; 3000 allocations in 1000 iterations give 3.
  ~TAllocations() {
    const auto n = static_cast<double>(nxBenchAllocations() - FStart);
    FState.counters["allocs"] =
        benchmark::Counter(n / static_cast<double>(std::max<int64_t>(FState.iterations(), 1)));
  }

private:
  benchmark::State& FState;
  uint64_t FStart;
};

void BM_CompareKeys(benchmark::State& state) {
  const TCase& c = kCases[state.range(0)];
  TBench b(c);
  state.SetLabel(c.Label);
  b.Engine->CompareKeysFull(b.KeyA.data(), b.KeyB.data());  // first use per thread
  TAllocations allocations(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(b.Engine->CompareKeysFull(b.KeyA.data(), b.KeyB.data()));
  state.SetItemsProcessed(state.iterations());
}
// Both ends of the range are inclusive, so the seven rows run as 0 to 6, and a row added to the
// table is picked up here.
BENCHMARK(BM_CompareKeys)->DenseRange(0, std::size(kCases) - 1);

void BM_CompareRecordKeys(benchmark::State& state) {
  const TCase& c = kCases[state.range(0)];
  TBench b(c);
  state.SetLabel(c.Label);
  // Called once before counting starts, so that one-time setup on first use stays out of the
  // figures.
  b.Engine->CompareRecordKeys(b.A.data(), b.B.data());
  TAllocations allocations(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(b.Engine->CompareRecordKeys(b.A.data(), b.B.data()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareRecordKeys)->DenseRange(0, std::size(kCases) - 1);

void BM_BuildKey(benchmark::State& state) {
  const TCase& c = kCases[state.range(0)];
  TBench b(c);
  state.SetLabel(c.Label);
  // No warm-up call is needed here, as the TBench constructor has already built two keys with this
  // engine.
  TAllocations allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Engine->BuildKey(b.A.data(), b.KeyA.data(), false, 0));
    // Makes the compiler treat the key bytes as read, so the writes to KeyA cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildKey)->DenseRange(0, std::size(kCases) - 1);

}  // namespace
