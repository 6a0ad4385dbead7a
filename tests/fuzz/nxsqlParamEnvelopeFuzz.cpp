// Fuzz target: the client's envelope around a BLOB parameter. The input is
// the parameter's bytes. Unpacking answers "no envelope", a value, or
// raises only "Stream read error", "Invalid property value" or 15498; the
// script's SetParam stores exactly what unpacking gave, and a short
// string it gave, wrapped again, unpacks to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/SqlFuzzSupport.h"
#include "nxllBdeStrings.h"
#include "nxsqlBlock.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s %s\n", what, detail.c_str());
  std::abort();
}

struct TUnpacked {
  bool Raised = false;
  bool Envelope = false;
  nx::Variant Value;
  nx::TnxFieldType Type = nx::nxtBlob;
};

// Only the reader's two errors and the incompatible-stream code may pass.
void CheckError(const std::exception& e) {
  if (const auto* base = dynamic_cast<const nx::EnxBaseException*>(&e))
    if (base->ErrorCode() == nx::nxeIncompatibleStream) return;
  const std::string_view text = e.what();
  if (text == "Stream read error" || text == "Invalid property value") return;
  Fail("unexpected error:", e.what());
}

TUnpacked Unpack(const nx::Variant& bytes) {
  TUnpacked result;
  try {
    result.Envelope = nx::nxSqlUnpackParamEnvelope(bytes, result.Value, result.Type);
  } catch (const std::exception& e) {
    CheckError(e);
    result.Raised = true;
  }
  return result;
}

nx::Variant Wrap(const std::string& text) {
  std::vector<uint8_t> bytes = {6, 5, 'n', 'x', 'e', 'n', 'v', 2, uint8_t(nx::nxtShortString), 4};
  const uint32_t length = uint32_t(text.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(length >> (8 * i)));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return nx::Variant::FromBytes(std::move(bytes));
}

bool SameValue(const nx::Variant& a, const nx::Variant& b) {
  if (a.VarType() != b.VarType()) return false;
  if (a.IsEmpty() || a.IsNull()) return true;
  if (a.IsByteArray()) return a.BytesRef() == b.BytesRef();
  return a.AsString() == b.AsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nxfuzz::StartSqlEngine();
  const nx::Variant bytes = nx::Variant::FromBytes(std::vector<uint8_t>(data, data + size));
  const TUnpacked unpacked = Unpack(bytes);

  if (unpacked.Envelope && unpacked.Type == nx::nxtShortString && !unpacked.Value.IsEmpty()) {
    if (!unpacked.Value.IsString()) Fail("short string not a string");
    const std::string text = unpacked.Value.AsString();
    if (text.empty() || text.size() > size) Fail("length beyond the input");
    const TUnpacked again = Unpack(Wrap(text));
    if (again.Raised || !again.Envelope || again.Type != nx::nxtShortString ||
        !SameValue(again.Value, unpacked.Value))
      Fail("wrapped again, unpacks to another value");
  }

  // The script stores what unpacking gave, or raises as it did.
  nx::TnxSqlBlock script(nullptr);
  script.CountParam();
  bool raised = false;
  nx::Variant stored;
  try {
    script.SetParam(0, bytes, 0, nullptr, nx::nxtBlob);
    script.GetParam(0, stored);
  } catch (const std::exception& e) {
    CheckError(e);
    raised = true;
  }
  if (raised != unpacked.Raised) Fail("SetParam and unpacking disagree on raising");
  if (!raised) {
    const nx::Variant& expected = unpacked.Envelope ? unpacked.Value : bytes;
    if (!SameValue(stored, expected)) Fail("SetParam stored another value");
  }
  return 0;
}
