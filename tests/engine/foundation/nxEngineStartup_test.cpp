/*
 * Checks the order, the undoing and the failure handling of the engine's startup steps. Each test
 * step writes "+name" to a journal when it is registered and "-name" when it is undone, and two
 * flags make steps throw. The step list lasts as long as the process, so the fixture offers the
 * same steps before each test and relies on known ones being ignored; it also stops the engine
 * afterwards, because new steps are refused while it runs.
 */
#include "nxEngineStartup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxllSync.h"

namespace nx {
namespace {

// The step list is the process's: the steps of this program are added once,
// in an order that differs from their levels.
std::vector<std::string> journal;
// Both flags are read when a step runs, so a test can set them after the steps were added.
bool failRegister = false;
bool failUnregister = false;

void AddSteps() {
  auto step = [](TnxStartupLevel level, const std::string& name) {
    // The closures hold their own copy of the name because they outlive this call.
    nxAddEngineStartupStep(
        level, name,
        [name] {
          // Throws before writing, so a failed registration leaves no "+storage".
          if (failRegister && name == "storage") throw std::runtime_error("no storage");
          journal.push_back("+" + name);
        },
        [name] {
          // Writes before throwing, so the journal shows that the undo was tried.
          journal.push_back("-" + name);
          if (failUnregister && name != "dictionary") throw std::runtime_error(name);
        });
  };
  step(nxslStorage, "storage");
  step(nxslDictionary, "dictionary");
  step(nxslDictionary, "dictionary");  // added once
  step(nxslApp, "app");
  // Added last, yet it runs before storage: levels decide first, then the order of adding within a
  // level.
  step(nxslDictionary, "dictionary-extras");
}

class EngineStartup : public ::testing::Test {
protected:
  void SetUp() override {
    AddSteps();
    journal.clear();
    failRegister = failUnregister = false;
  }
  void TearDown() override {
    // Cleared first, so that the steps do not throw during this shutdown.
    failRegister = failUnregister = false;
    try {
      nxEngineShutdown();
    } catch (...) {
    }
  }
};

TEST_F(EngineStartup, StepsRunByLevelAndAreUndoneInReverse) {
  EXPECT_EQ(nxEngineStartupSteps(), (std::vector<std::string>{"foundation", "dictionary",
                                                              "dictionary-extras",
                                                              "storage", "app"}));
  nxEngineStartup();
  EXPECT_TRUE(nxEngineStarted());
  EXPECT_NE(nxEventPool(), nullptr) << "the foundation's step";
  nxEngineStartup();  // started already: nothing
  nxEngineShutdown();
  EXPECT_FALSE(nxEngineStarted());
  EXPECT_EQ(nxEventPool(), nullptr);
  EXPECT_EQ(journal, (std::vector<std::string>{"+dictionary", "+dictionary-extras", "+storage",
                                               "+app", "-app", "-storage",
                                               "-dictionary-extras", "-dictionary"}));
}

// Storage fails, so app is not reached and only the two finished steps are undone, in reverse. The
// caller gets the step's own exception.
TEST_F(EngineStartup, FailedRegistrationUndoesWhatRan) {
  failRegister = true;
  EXPECT_THROW(nxEngineStartup(), std::runtime_error);
  EXPECT_FALSE(nxEngineStarted());
  EXPECT_EQ(journal, (std::vector<std::string>{"+dictionary", "+dictionary-extras",
                                               "-dictionary-extras", "-dictionary"}));
}

TEST_F(EngineStartup, FailedUnregistrationDoesNotStopTheOthers) {
  nxEngineStartup();
  // Drops the startup entries, leaving just the undo steps to compare.
  journal.clear();
  failUnregister = true;
  try {
    nxEngineShutdown();
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "app") << "the first failure";
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"-app", "-storage", "-dictionary-extras",
                                               "-dictionary"}));
  EXPECT_FALSE(nxEngineStarted());
}

TEST_F(EngineStartup, NoNewStepWhileStarted) {
  nxEngineStartup();
  EXPECT_NO_THROW(AddSteps()) << "known steps are ignored";
  try {
    // The refused step must not enter the list: it would stay for the whole process and change the
    // names the first test expects.
    nxAddEngineStartupStep(nxslSql, "sql", nullptr, nullptr);
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTAPPLICABLE);
    EXPECT_EQ(e.KeyValue("Step"), "sql");
  }
}

}  // namespace
}  // namespace nx
