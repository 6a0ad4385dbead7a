// A test file's global environment in a program that holds a whole
// folder's test files: it is set up only when a test of that file is
// selected to run, and once per environment type however many selected
// files ask for it. So `--gtest_filter` on one file's suites sets up that
// file's world alone, as when each file was a program of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace nxtest {

inline bool AnySelectedTestIn(const char* file) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (!suite.should_run()) continue;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (test.should_run() && std::strcmp(test.file(), file) == 0) return true;
    }
  }
  return false;
}

template <class TEnvironment>
class TUnitEnvironment : public ::testing::Environment {
public:
  explicit TUnitEnvironment(const char* file) : File(file) {}

  void SetUp() override {
    if (Active() || !AnySelectedTestIn(File)) return;
    Active() = true;
    Inner = std::make_unique<TEnvironment>();
    Inner->SetUp();
  }
  void TearDown() override {
    if (!Inner) return;
    Inner->TearDown();
    Inner.reset();
    Active() = false;
  }

private:
  static bool& Active() {
    static bool active = false;
    return active;
  }

  const char* File;
  std::unique_ptr<TEnvironment> Inner;
};

// Use as: const auto* const kBlobEngineEnvironment = nxtest::AddUnitEnvironment<T>(__FILE__);
// named after the unit: the unity build compiles several test files of a
// folder as one translation unit.
template <class TEnvironment>
::testing::Environment* AddUnitEnvironment(const char* file) {
  return ::testing::AddGlobalTestEnvironment(new TUnitEnvironment<TEnvironment>(file));
}

}  // namespace nxtest
