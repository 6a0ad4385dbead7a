// Field converters over a ten-field numeric record: narrowing, widening,
// floating point to integer, to currency, to BCD, to Boolean and to text,
// mapped record by record through the converters chosen once up front.
// Reports records per second and heap allocations per record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "BenchAllocationCounter.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMapper.h"
#include "nxsrMappingRegistration.h"

namespace {

using namespace nx;

// One row describes one conversion: both descriptors and the data-loss action that FindConverter
// gets are built from it. Units and decimals are passed on as they stand, so a row must give those
// its types need, such as 10 and 2 for the BCD target.
struct TFieldPair {
  TnxFieldType Source;
  int32_t SourceUnits, SourceDecimals;
  TnxFieldType Target;
  int32_t TargetUnits, TargetDecimals;
  TnxDataLossAction Action;
};

// The ten fields of the record.
const TFieldPair kFields[] = {
    {nxtInt32, 0, 0, nxtInt16, 0, 0, dlaBestFit},          // narrowing
    {nxtInt16, 0, 0, nxtInt64, 0, 0, dlaFail},             // widening
    {nxtWord16, 0, 0, nxtInt32, 0, 0, dlaFail},            // widening, unsigned
    {nxtDouble, 0, 0, nxtInt32, 0, 0, dlaBestFit},         // float to integer
    {nxtDouble, 0, 0, nxtCurrency, 0, 4, dlaBestFit},      // to currency
    {nxtInt64, 0, 0, nxtCurrency, 0, 4, dlaFail},          // to currency, range checked
    {nxtCurrency, 0, 4, nxtBCD, 10, 2, dlaBestFit},        // to BCD
    {nxtInt32, 0, 0, nxtBoolean, 0, 0, dlaBestFit},        // to Boolean
    {nxtSingle, 0, 0, nxtDouble, 0, 0, dlaFail},           // float widening
    {nxtInt32, 0, 0, nxtNullString, 12, 0, dlaFail},       // to text
};
// Arrays and loops take their size from the table, but the benchmark fills the source fields by
// hand through o[0] to o[9]. A row added, moved or retyped needs its Put line changed to match.
constexpr size_t kFieldCount = std::size(kFields);

// Resolves every row of kFields once, so that the timed loop only calls ready converters. The
// descriptors and mappers stay owned here for as long as the converters are in use, and the
// mappers, declared later, are destroyed before the descriptors.
struct TRecordMapping {
  std::vector<std::unique_ptr<TnxFieldDescriptor>> Sources, Targets;
  std::vector<std::unique_ptr<TnxBaseFieldMapper>> Mappers;
  TnxFieldConverter Converters[kFieldCount];
  // Byte offsets in a packed record, with no padding between fields: a 4-byte field followed by a
  // 2-byte one puts the third at offset 6.
  int32_t SourceOffsets[kFieldCount], TargetOffsets[kFieldCount];
  int32_t SourceLength = 0, TargetLength = 0;

  TRecordMapping() {
    for (size_t i = 0; i < kFieldCount; ++i) {
      const TFieldPair& f = kFields[i];
      Sources.push_back(TnxFieldDescriptor::Create(nullptr, "S", "", f.Source, f.SourceUnits,
                                                   f.SourceDecimals, false));
      Targets.push_back(TnxFieldDescriptor::Create(nullptr, "T", "", f.Target, f.TargetUnits,
                                                   f.TargetDecimals, false));
      // The running length is the offset of the next field, so it has to be stored before this
      // field's own length is added.
      SourceOffsets[i] = SourceLength;
      TargetOffsets[i] = TargetLength;
      SourceLength += Sources.back()->fdLength();
      TargetLength += Targets.back()->fdLength();
      const TnxFieldMapperDescriptor descriptor("S", "T", f.Action);
      Mappers.push_back(TnxBaseFieldMapper::FindConverter(*Sources.back(), nullptr,
                                                          *Targets.back(), nullptr, &descriptor,
                                                          Converters[i]));
      // The timed loop calls every converter without a test, so a pair that has none must stop the
      // program here.
      if (!Converters[i]) std::abort();
    }
  }
};

template <class T>
void Put(uint8_t* record, int32_t offset, T value) {
  // Packed offsets need not be aligned for T, which rules out a plain typed store. T also sets how
  // many bytes are written, so it must be as wide as the field.
  std::memcpy(record + offset, &value, sizeof value);
}

void BM_MapNumericRecords1M(benchmark::State& state) {
  nxAddMappingStartupSteps();
  nxEngineStartup();
  {
    // The inner block destroys the mapping before nxEngineShutdown runs.
    const TRecordMapping mapping;
    constexpr size_t kRecords = 1000000;
    std::vector<uint8_t> sources(kRecords * mapping.SourceLength);
    std::vector<uint8_t> targets(kRecords * mapping.TargetLength);
    uint64_t x = 88172645463325252ull;  // xorshift: the same records every run
    for (size_t r = 0; r < kRecords; ++r) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      uint8_t* rec = sources.data() + r * mapping.SourceLength;
      const auto* o = mapping.SourceOffsets;
      // The full 32-bit range is used, so most of these values do not fit the Int16 target.
      Put<int32_t>(rec, o[0], static_cast<int32_t>(x));
      Put<int16_t>(rec, o[1], static_cast<int16_t>(x >> 8));
      Put<uint16_t>(rec, o[2], static_cast<uint16_t>(x >> 16));
      // Dividing by 7 gives fractions to drop, while the size stays below about 306.8 million,
      // well inside Int32.
      Put<double>(rec, o[3], static_cast<double>(static_cast<int32_t>(x >> 20)) / 7);
      Put<double>(rec, o[4], static_cast<double>(x % 100000000) / 100);
      Put<int64_t>(rec, o[5], static_cast<int64_t>(x % 1000000000000));
      // The raw integer carries four implied decimals: 123456789 stands for 12345.6789.
      Put<int64_t>(rec, o[6], static_cast<int64_t>(x % 10000000000));
      Put<int32_t>(rec, o[7], static_cast<int32_t>(x % 3));
      // Eighths up to 124.875 are exact in a float.
      Put<float>(rec, o[8], static_cast<float>(x % 1000) / 8);
      Put<int32_t>(rec, o[9], static_cast<int32_t>(x >> 32));
    }
    int64_t records = 0, failures = 0, allocations = 0;
    for (auto _ : state) {
      // Taken right around the conversions, so the setup of the buffers is not counted.
      const int64_t before = nxBenchAllocations();
      for (size_t r = 0; r < kRecords; ++r) {
        const uint8_t* in = sources.data() + r * mapping.SourceLength;
        uint8_t* out = targets.data() + r * mapping.TargetLength;
        for (size_t f = 0; f < kFieldCount; ++f)
          failures += mapping.Converters[f](in + mapping.SourceOffsets[f],
                                            out + mapping.TargetOffsets[f]) != 0;
      }
      allocations += nxBenchAllocations() - before;
      records += kRecords;
      benchmark::DoNotOptimize(targets.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(records);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(records),
                                                     benchmark::Counter::kIsRate);
    state.counters["allocs/record"] =
        static_cast<double>(allocations) / static_cast<double>(records ? records : 1);
    // A total over all iterations, not a rate: 5 failures a pass show as 50 after ten passes.
    state.counters["failed fields"] = static_cast<double>(failures);
  }
  nxEngineShutdown();
}
BENCHMARK(BM_MapNumericRecords1M)->Unit(benchmark::kMillisecond);

}  // namespace
