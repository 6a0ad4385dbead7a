// A test file's global environment in a program that holds a whole
// folder's test files. An environment is set up just before the first test
// of its file runs and torn down before a test of a file that needs another
// one (or none), so only one file's world exists at a time: two files'
// environments may register the same classes or own the same global state.
// Consecutive files asking for the same environment type share one set-up.
// So `--gtest_filter` on one file's suites sets up that file's world alone,
// as when each file was a program of its own, and a run of the whole
// program meets each file's tests in the world they were written for.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <memory>
#include <string>

namespace nxtest {

class TUnitEnvironmentSwitch : public ::testing::EmptyTestEventListener {
public:
  using TFactory = std::unique_ptr<::testing::Environment> (*)();

  static TUnitEnvironmentSwitch& Instance() {
    static TUnitEnvironmentSwitch* instance = [] {
      auto* created = new TUnitEnvironmentSwitch;
      // The listener list owns it from here on.
      ::testing::UnitTest::GetInstance()->listeners().Append(created);
      return created;
    }();
    return *instance;
  }

  void Register(const char* file, TFactory factory) { Factories[file] = factory; }

  // A suite's own SetUpTestSuite must already meet its file's world.
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    for (int i = 0; i < suite.total_test_count(); ++i) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(i);
      if (!test.should_run()) continue;
      SwitchFor(test.file());
      return;
    }
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    SwitchFor(test.file());
    if (Failed) ADD_FAILURE() << "the global environment of " << test.file() << " failed to set up";
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override { Switch(nullptr); }

private:
  void SwitchFor(const char* file) {
    const auto found = Factories.find(file);
    const TFactory wanted = found == Factories.end() ? nullptr : found->second;
    if (wanted != ActiveFactory) Switch(wanted);
  }

  void Switch(TFactory wanted) {
    if (Active) {
      try {
        Active->TearDown();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "global environment tear-down threw: " << e.what();
      }
      Active.reset();
    }
    ActiveFactory = wanted;
    Failed = false;
    if (wanted == nullptr) return;
    try {
      Active = wanted();
      Active->SetUp();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "global environment set-up threw: " << e.what();
    }
    // No test has run yet, so any failure recorded is the set-up's. A
    // half-built world is not torn down, only destroyed.
    if (::testing::Test::HasFailure()) {
      Failed = true;
      Active.reset();
    }
  }

  std::map<std::string, TFactory> Factories;
  TFactory ActiveFactory = nullptr;
  std::unique_ptr<::testing::Environment> Active;
  bool Failed = false;
};

template <class TEnvironment>
std::unique_ptr<::testing::Environment> MakeUnitEnvironment() {
  return std::make_unique<TEnvironment>();
}

// Use as: const auto* const kBlobEngineEnvironment = nxtest::AddUnitEnvironment<T>(__FILE__);
// named after the unit: the unity build compiles several test files of a
// folder as one translation unit.
template <class TEnvironment>
const TUnitEnvironmentSwitch* AddUnitEnvironment(const char* file) {
  TUnitEnvironmentSwitch& environments = TUnitEnvironmentSwitch::Instance();
  environments.Register(file, &MakeUnitEnvironment<TEnvironment>);
  return &environments;
}

}  // namespace nxtest
