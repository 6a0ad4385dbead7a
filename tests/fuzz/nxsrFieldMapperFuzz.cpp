// libFuzzer target for the field converters: the input picks a registered
// cell (source and target type), the two fields' units, decimals and code
// pages, the data-loss action, and gives the source field's bytes. The
// source lies in a heap block of exactly its length and the target between
// guard bytes, so ASan sees any read outside the source and the guards any
// write outside the target. A converter answers 0, 1 or 10002 and raises
// nothing (every code page offered is a known one); a refused value writes
// nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nxEngineStartup.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMapper.h"
#include "nxsrMappingRegistration.h"

namespace {

using namespace nx;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// 0: no locale; the others store in these code pages.
constexpr uint16_t kCodePages[] = {0, 1252, 1251, 1250, 932, 936, 949, 950, 65001, 1257};
// Locales for dates and texts: US, German, Japanese, Russian.
constexpr uint32_t kLocales[] = {1033, 1031, 1041, 1049};

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardSize = 8;

// Reads the input a byte at a time; past its end, zeros.
struct TInput {
  const uint8_t* Data;
  size_t Size;
  uint8_t Next() noexcept {
    if (Size == 0) return 0;
    --Size;
    return *Data++;
  }
};

std::unique_ptr<TnxFieldDescriptor> MakeField(TnxFieldType type, TInput& in) {
  const int32_t units = static_cast<int32_t>(in.Next()) | (in.Next() & 1) << 8;
  const int32_t decimals = in.Next() % 8;
  auto field = TnxFieldDescriptor::Create(nullptr, "F", "", type, units, decimals, false);
  const uint8_t locale = in.Next();
  const uint16_t codePage = kCodePages[locale % std::size(kCodePages)];
  if (codePage != 0 || (locale & 0x80)) {
    TnxLocaleDescriptor& descriptor = field->CreateLocaleDescriptor();
    descriptor.SetLocale(kLocales[(locale >> 4) % std::size(kLocales)]);
    if (codePage != 0) descriptor.SetOverrideStorageCodePage(codePage);
  }
  return field;
}

struct TStarted {
  TStarted() {
    nxAddMappingStartupSteps();
    nxEngineStartup();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TStarted started;
  TInput in{data, size};
  const auto rows = nxFieldMapperRegistrations();
  const TnxFieldMapperRegistration& row = rows[in.Next() % rows.size()];
  const TnxFieldType targetType = row.Targets[in.Next() % row.Targets.size()];
  const auto source = MakeField(row.Source, in);
  const auto target = MakeField(targetType, in);
  const uint8_t action = in.Next() % 4;
  const TnxFieldMapperDescriptor descriptor(
      "F", "F", action == 3 ? dlaFail : static_cast<TnxDataLossAction>(action));
  const bool bestFit = action == dlaBestFit;

  TnxFieldConverter converter;
  const auto mapper = TnxBaseFieldMapper::FindConverter(*source, nullptr, *target, nullptr,
                                                        action == 3 ? nullptr : &descriptor,
                                                        converter);
  if (!converter) return 0;

  const size_t sourceLength = static_cast<size_t>(source->fdLength());
  const size_t targetLength = static_cast<size_t>(target->fdLength());
  std::unique_ptr<uint8_t[]> sourceBytes(new uint8_t[sourceLength ? sourceLength : 1]);
  for (size_t i = 0; i < sourceLength; ++i) sourceBytes[i] = in.Next();
  std::vector<uint8_t> frame(targetLength + 2 * kGuardSize, kGuard);
  uint8_t* const targetBytes = frame.data() + kGuardSize;

  const TnxErrorCode code = converter(sourceBytes.get(), targetBytes);
  for (size_t i = 0; i < kGuardSize; ++i)
    if (frame[i] != kGuard || frame[kGuardSize + targetLength + i] != kGuard)
      Fail("a converter wrote outside its target");
  if (code != 0 && code != nxFieldConvertNoValue && code != DBIERR_INVALIDFLDXFORM)
    Fail("a converter answered an unexpected code");
  if (code == DBIERR_INVALIDFLDXFORM && bestFit) Fail("a best-fit converter refused a value");
  if (code != 0)
    for (size_t i = 0; i < targetLength; ++i)
      if (targetBytes[i] != kGuard) Fail("a refused value wrote bytes");
  return 0;
}
