// Cost of the category lookup on the full-text path and of the one-time build.
#include <benchmark/benchmark.h>

#include "nxllWideStringCategories.h"

namespace nx {
namespace {

// What the category separator asks for every code unit of indexed text.
void BM_CharInCategories(benchmark::State& state) {
  const TnxCharacterCategories separators{ccSeparatorSpace, ccSeparatorLine,
                                          ccSeparatorParagraph, ccPunctuationOther};
  nxLoadCharacterCategories();
  char16_t unit = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nxCharInCategories(unit, separators));
    unit = char16_t(unit * 31 + 7);
  }
}
BENCHMARK(BM_CharInCategories);

// The one-time build from the carried resource.
void BM_BuildTable(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        TnxCharacterCategoryTable::Build(nxCharacterCategoriesResource()));
}
BENCHMARK(BM_BuildTable);

}  // namespace
}  // namespace nx
