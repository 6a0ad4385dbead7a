// Fuzz target: table mapper descriptor streams (with their record mapper
// and field mapping blocks). Any input either reads into a tree that
// writes back and reads again to the same bytes, or fails with 15498 or
// 15499; nothing else, and nothing read outside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nxEngineStartup.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsdDataDictionaryItem.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrMappingRegistration.h"

namespace {

struct TStarted {
  TStarted() {
    nx::nxAddMappingStartupSteps();
    nx::nxEngineStartup();
  }
};

std::vector<uint8_t> Write(const nx::TnxBaseTableMapperDescriptor& d) {
  nx::TnxMemoryStream stream;
  {
    nx::TnxWriter writer(stream);
    d.WriteToWriter(writer, nx::nxDictionaryTargetCurrent);
    writer.FlushBuffer();
  }
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(p, p + stream.Size());
}

std::unique_ptr<nx::TnxBaseTableMapperDescriptor> Read(const uint8_t* data, size_t size) {
  nx::TnxMemoryStream stream;
  stream.WriteBuffer(data, int64_t(size));
  stream.SetPosition(0);
  nx::TnxReader reader(stream);
  return nx::TnxBaseTableMapperDescriptor::CreateFromReader(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TStarted started;
  std::unique_ptr<nx::TnxBaseTableMapperDescriptor> tree;
  try {
    tree = Read(data, size);
  } catch (const nx::EnxBaseException& e) {
    if (e.ErrorCode() != nx::nxeIncompatibleStream && e.ErrorCode() != nx::nxeUnsupportedDescriptor) {
      std::fprintf(stderr, "unexpected code %d\n", e.ErrorCode());
      std::abort();
    }
    return 0;
  }
  const std::vector<uint8_t> once = Write(*tree);
  const std::vector<uint8_t> twice = Write(*Read(once.data(), once.size()));
  if (once != twice) std::abort();
  return 0;
}
