// The test programs' side of the server doubles: the engine started once
// per program.
#pragma once

#include <gtest/gtest.h>

#include "ServerDoubles.h"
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

}  // namespace nx::test
