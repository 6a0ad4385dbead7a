// Inner loops of key comparison and text conversion.
#include <benchmark/benchmark.h>

#include "Icu.h"
#include "nxllUtils.h"
#include "nxllWideString.h"

namespace {

// Times comparison of short and wide strings, then conversion between wide text and a code page.
// The inputs are built before the loop, so an iteration is one call. Where a benchmark takes an
// argument, it is the comparison flags or the code page.
void BM_CompareShortStrings(benchmark::State& state) {
  // The leading byte 30 is the length: 29 x's and one letter. The strings differ in the last
  // character alone, so the comparison cannot decide earlier.
  const std::string a = std::string(1, 30) + std::string(29, 'x') + "a";
  const std::string b = std::string(1, 30) + std::string(29, 'x') + "b";
  for (auto _ : state)
    benchmark::DoNotOptimize(nx::nxCompareShortStrings(a.data(), b.data(), 40));
}
BENCHMARK(BM_CompareShortStrings);

void BM_CompareStringWide(benchmark::State& state) {
  const std::u16string a = u"Flight logbook entry 0001";
  const std::u16string b = u"flight logbook entry 0002";
  const auto flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(nx::CompareStringWide(1033, flags, a, b));
}
BENCHMARK(BM_CompareStringWide)->Arg(0)->Arg(nx::NORM_IGNORECASE)->Arg(nx::SORT_STRINGSORT);

void BM_StringToWide(benchmark::State& state) {
  const auto cp = static_cast<uint32_t>(state.range(0));
  // Encoded once with the code page under test, so the loop decodes bytes of that same code page.
  const std::string text =
      nx::nxWideStringToString(u"Flugbuch \u00DCbersicht \u65E5\u672C 0123456789", cp);
  for (auto _ : state) benchmark::DoNotOptimize(nx::nxStringToWideString(text, cp));
}
BENCHMARK(BM_StringToWide)->Arg(1252)->Arg(932)->Arg(65001);

void BM_WideToString(benchmark::State& state) {
  const auto cp = static_cast<uint32_t>(state.range(0));
  const std::u16string text = u"Flugbuch \u00DCbersicht 0123456789";
  for (auto _ : state) benchmark::DoNotOptimize(nx::nxWideStringToString(text, cp));
}
BENCHMARK(BM_WideToString)->Arg(1252)->Arg(932)->Arg(65001);

}  // namespace
