// NX_LONG=1 asks the randomized, crash-point and stress tests for their long
// pass. One definition for every test file and support header, so that a
// unity batch that includes several of them sees it once.
#pragma once

#include <cstdlib>

namespace nxtest {

inline bool LongRun() { return std::getenv("NX_LONG") != nullptr; }

}  // namespace nxtest
