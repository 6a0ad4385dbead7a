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

#include "fuzz/SqlFuzzSupport.h"
#include "nxllBdeStrings.h"

namespace {

bool IsUnregisteredClass(const std::string& message) {
  static const std::string tail = " is not registered with the PSM streaming system";
  return message.rfind("Type ", 0) == 0 && message.size() >= tail.size() &&
         message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
}

// Both ways equal. A trigger cannot be compared (its Equals refuses with
// "Method not implemented:"): its bytes written back decide alone.
bool NodeStreamFuzzEqual(const nx::TnxSqlNode& a, const nx::TnxSqlNode& b) {
  try {
    return a.Equals(&b) && b.Equals(&a);
  } catch (const nx::Exception& e) {
    if (e.Message.find("Method not implemented:") == std::string::npos) throw;
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nxfuzz::StartSqlEngine();
  std::unique_ptr<nx::TnxSqlNode> tree;
  try {
    tree = nxfuzz::ReadTree(data, size);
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
  const std::vector<uint8_t> once = nxfuzz::WriteTree(*tree);
  const auto again = nxfuzz::ReadTree(once.data(), once.size());
  if (!NodeStreamFuzzEqual(*tree, *again)) std::abort();
  if (nxfuzz::WriteTree(*again) != once) std::abort();
  return 0;
}
