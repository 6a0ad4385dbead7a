// The test programs' side of the server doubles: the engine started once
// per program.
#pragma once

#include <gtest/gtest.h>

#include "ServerDoubles.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxEngineStartup.h"
#include "nxsrServerRegistration.h"

namespace nx::test {

// The engine started with the server folder, once per test program.
class TServerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nxAddServerStartupSteps();
    nxEngineStartup();
  }
  void TearDown() override { nxEngineShutdown(); }
};

// An index over one field, keyed by the comparing key engine.
inline void AddFieldIndex(TnxBaseIndicesDescriptor& indices, std::string_view name,
                          uint8_t duplicatesMode, int32_t field) {
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex(name, 0, duplicatesMode, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(field);
}

}  // namespace nx::test
