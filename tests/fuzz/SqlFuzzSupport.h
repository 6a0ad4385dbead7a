// What the SQL fuzz targets share: the engine started once, and node trees
// written to and read from bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxEngineStartup.h"
#include "nxllStreams.h"
#include "nxsqlNodeStream.h"
#include "nxsqlRegistration.h"

namespace nxfuzz {

inline void StartSqlEngine() {
  struct TStarted {
    TStarted() {
      nx::nxAddSqlStartupSteps();
      nx::nxEngineStartup();
    }
  };
  static TStarted started;
}

inline std::vector<uint8_t> WriteTree(const nx::TnxSqlNode& node) {
  nx::TnxMemoryStream stream;
  nx::TnxSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  const auto* p = stream.Memory();
  return std::vector<uint8_t>(p, p + stream.Size());
}

inline std::unique_ptr<nx::TnxSqlNode> ReadTree(const uint8_t* data, size_t size) {
  // A buffer of exactly the input's size, so reads past it are seen.
  std::vector<uint8_t> copy(data, data + size);
  nx::TnxStaticMemoryStream stream(static_cast<const void*>(copy.data()), int64_t(copy.size()));
  nx::TnxSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

}  // namespace nxfuzz
