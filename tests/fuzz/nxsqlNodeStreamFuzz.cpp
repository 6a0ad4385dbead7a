// Fuzz target: node-tree streams over every registered node class. Any
// input either reads into a tree that writes back, reads again equal and
// writes the same bytes, or fails with 15498 or the unregistered-class
// error; nothing else, and nothing read outside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nxEngineStartup.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRegistration.h"

namespace {

struct TStarted {
  TStarted() {
    nx::nxAddSqlStartupSteps();
    nx::nxEngineStartup();
  }
};

std::vector<uint8_t> Write(const nx::TnxSqlNode& node) {
  nx::TnxMemoryStream stream;
  nx::TnxSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  const auto* p = stream.Memory();
  return std::vector<uint8_t>(p, p + stream.Size());
}

std::unique_ptr<nx::TnxSqlNode> Read(const uint8_t* data, size_t size) {
  // A buffer of exactly the input's size, so reads past it are seen.
  std::vector<uint8_t> copy(data, data + size);
  nx::TnxStaticMemoryStream stream(static_cast<const void*>(copy.data()), int64_t(copy.size()));
  nx::TnxSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

bool IsUnregisteredClass(const std::string& message) {
  static const std::string tail = " is not registered with the PSM streaming system";
  return message.rfind("Type ", 0) == 0 && message.size() >= tail.size() &&
         message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TStarted started;
  std::unique_ptr<nx::TnxSqlNode> tree;
  try {
    tree = Read(data, size);
  } catch (const nx::EnxBaseException& e) {
    if (e.ErrorCode() != nx::nxeIncompatibleStream) {
      std::fprintf(stderr, "unexpected code %d\n", e.ErrorCode());
      std::abort();
    }
    return 0;
  } catch (const nx::Exception& e) {
    if (!IsUnregisteredClass(e.Message)) {
      std::fprintf(stderr, "unexpected error %s\n", e.Message.c_str());
      std::abort();
    }
    return 0;
  }
  const std::vector<uint8_t> once = Write(*tree);
  const auto again = Read(once.data(), once.size());
  if (!again->Equals(tree.get()) || !tree->Equals(again.get())) std::abort();
  if (Write(*again) != once) std::abort();
  return 0;
}
