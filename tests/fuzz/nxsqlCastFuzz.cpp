// Fuzz target: CAST of arbitrary text. Byte 0 picks the target type
// (0..30), byte 1 the size, byte 2 the decimals, byte 3 whether the text
// is 8-bit or UTF-16; the rest is the text. The cast yields a value or
// raises one of CAST's own errors or the value layer's conversion error;
// a sized string result is never longer than its size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SysUtils.h"
#include "fuzz/SqlFuzzSupport.h"
#include "nxsdFmtBcd.h"
#include "nxsqlsfCast.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s %s\n", what, detail.c_str());
  std::abort();
}

bool Allowed(std::string_view message) {
  for (std::string_view allowed :
       {"Error in statement: Invalid cast", "Range error while casting: ",
        "DECIMAL precision must be greater than scale", "Error in statement: Cast error: The string ",
        "Integer overflow", "Invalid floating point operation"})
    if (message.find(allowed) != std::string_view::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nxfuzz::StartSqlEngine();
  if (size < 4) return 0;
  nx::TnxSqlsfCast cast(nullptr);
  cast.TargetType = nx::TnxFieldType(data[0] % (nx::nxtLastFieldType + 1));
  cast.Size = data[1] % 40;
  cast.Decimals = data[2] % 10;
  nx::Variant text;
  if (data[3] & 1) {
    std::u16string wide;
    for (size_t i = 4; i + 1 < size; i += 2) wide += char16_t(data[i] | (data[i + 1] << 8));
    text = nx::Variant(std::move(wide));
  } else {
    text = nx::Variant(std::string(reinterpret_cast<const char*>(data + 4), size - 4));
  }
  try {
    const nx::Variant value = cast.Convert(text, nx::nxtWideString);
    if (nx::nxSqlIsStringType(cast.TargetType) && cast.Size > 0 && !value.IsNull() &&
        int32_t(value.AsWideString().size()) > cast.Size)
      Fail("string result longer than its size");
  } catch (const nx::EnxBcdOverflow&) {
  } catch (const nx::EConvertError&) {
  } catch (const std::exception& e) {
    if (!Allowed(e.what())) Fail("unexpected error", e.what());
  }
  return 0;
}
