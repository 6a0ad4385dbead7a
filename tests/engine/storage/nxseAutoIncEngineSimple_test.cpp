/*
 * These tests create a real table on the harness's disk and drive the counter engine that keeps
 * the last issued number in the header section "AutoInc". The section starts at the initial value
 * minus the step, so a call can simply add the step and return the sum. Values are taken and set
 * inside transactions, while a read with a null transaction sees what has been committed. The
 * tests follow that number through reopening, rollback, the upper end of 32 bits, refused steps,
 * and missing or wrongly sized sections.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxseAutoIncEngineSimple.h"
#include "nxseHeaderAccess.h"

namespace nx {
namespace {

using namespace nxtest;

std::unique_ptr<TnxServerDataDict> PlainDictionary() {
  auto d = NewServerDictionary();
  d->CreateAutoIncDescriptor();
  return d;
}

std::unique_ptr<TnxServerDataDict> AdvancedDictionary(int32_t initial, int32_t step) {
  auto d = NewServerDictionary();
  // Passing the advanced class's info makes the dictionary create that descriptor type; the
  // static_cast relies on it.
  auto& adv = static_cast<TnxAdvAutoIncDescriptor&>(
      d->CreateAutoIncDescriptor(&TnxAdvAutoIncDescriptor::ClassInfo()));
  adv.SetInitialValue(initial);
  adv.SetStep(step);
  return d;
}

class AutoIncTest : public ::testing::Test, public TTableHarness {
protected:
  void CreateTable(TnxServerDataDict& d) { TTableHarness::CreateTable("T", d); }
  void Reopen() { Loaded = OpenTable("T"); }

  // One committed call.
  uint32_t Next() {
    // The commit comes after the value is taken, so a call that throws leaves this function
    // without committing.
    TServerLikeTransaction t(*Manager, false, nullptr);
    const uint32_t value = AutoInc->NextValue(&t);
    t.Commit();
    return value;
  }
  // Writes the stored value directly, which lets a test start just below the upper limit.
  void SetLast(uint32_t value) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    AutoInc->SetLastValue(&t, value);
    t.Commit();
  }

  std::unique_ptr<TnxServerDataDict> Loaded;
};

TEST_F(AutoIncTest, ANewSectionHoldsInitialMinusStepOnDisk) {
  auto d = AdvancedDictionary(100, 10);
  CreateTable(*d);
  ASSERT_NE(dynamic_cast<TnxSimpleAutoIncEngine*>(AutoInc.get()), nullptr);
  std::string block0 = DiskBlock("T.nx1", 0);
  ASSERT_EQ(block0.size(), 4096u);
  auto* image = reinterpret_cast<uint8_t*>(block0.data());
  // The offset is looked up in a copy of block 0 as it lies on disk, so the 90 (100 - 10) below
  // was really written out and is not merely held in memory.
  const uint32_t offset = nxFindOrAddSection2x(*Files.back(), image, "AutoInc", 4, true, false);
  EXPECT_EQ(Get32(image + offset), 90u);
  EXPECT_EQ(AutoInc->GetLastValue(nullptr), 90u);
}

TEST_F(AutoIncTest, ValuesFollowTheDescriptorAndSurviveAReopen) {
  auto plain = PlainDictionary();
  CreateTable(*plain);
  EXPECT_EQ(Next(), 1u);
  EXPECT_EQ(Next(), 2u);
  EXPECT_EQ(Next(), 3u);
  Reopen();
  EXPECT_EQ(AutoInc->GetLastValue(nullptr), 3u);
  EXPECT_EQ(Next(), 4u);

  // Creating "T" again starts over with a new counter: 90 is stored, so the first value is 90 + 10
  // = 100.
  auto adv = AdvancedDictionary(100, 10);
  CreateTable(*adv);
  EXPECT_EQ(Next(), 100u);
  EXPECT_EQ(Next(), 110u);
  Reopen();
  EXPECT_EQ(Next(), 120u);
}

TEST_F(AutoIncTest, NextValueFromEveryStoredValue) {
  constexpr uint32_t kMax = UINT32_MAX;
  struct TCase {
    int32_t Initial;
    int32_t Step;
    std::optional<uint32_t> Stored;  // none: as created
    std::optional<uint32_t> Next;    // none: 9731
  };
  // The value stored at creation acts as a marker that may wrap: 0/1 stores 2^32 - 1 and 3/5
  // stores 2^32 - 2, and adding the step wraps to 0 and 3. From any other stored value a sum past
  // 2^32 - 1 is refused, as in 0x80000001 + 0x7FFFFFFF = 2^32.
  const std::vector<TCase> cases = {
      {1, 1, {}, 1},
      {0, 1, {}, 0},  // an initial value below the step
      {0, 1, 0, 1},
      {3, 5, {}, 3},
      {100, 10, {}, 100},
      {100, 10, 100, 110},
      {1, 1, 50, 51},
      {1, 1, kMax - 1, kMax},
      {1, 1, kMax, {}},
      {0, 1, kMax - 1, {}},  // would store the marker: 0 a second time
      {1, 10, kMax - 10, kMax},
      {1, 10, kMax - 9, {}},  // past 2^32 - 1
      {1, 0x7FFFFFFF, 0x80000001, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Initial) + "/" + std::to_string(c.Step) + "/" +
                 (c.Stored ? std::to_string(*c.Stored) : "new"));
    auto d = AdvancedDictionary(c.Initial, c.Step);
    CreateTable(*d);
    if (c.Stored) SetLast(*c.Stored);
    // Read before the attempt, to show that a refused call leaves the stored value alone.
    const uint32_t before = AutoInc->GetLastValue(nullptr);
    if (c.Next) {
      EXPECT_EQ(Next(), *c.Next);
      EXPECT_EQ(AutoInc->GetLastValue(nullptr), *c.Next);
    } else {
      EXPECT_EQ(FailureOf([&] { Next(); }), "9731 Maximum AutoInc value has been reached");
      EXPECT_EQ(AutoInc->GetLastValue(nullptr), before);
    }
  }
}

TEST_F(AutoIncTest, ARolledBackInsertTakesItsValueBack) {
  auto d = PlainDictionary();
  CreateTable(*d);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    EXPECT_EQ(AutoInc->NextValue(&t), 1u);
    // A nested level rolled back gives its value back to the level above.
    t.StartLevel();
    EXPECT_EQ(AutoInc->NextValue(&t), 2u);
    t.Rollback();
    EXPECT_EQ(AutoInc->GetLastValue(&t), 1u);
    EXPECT_EQ(AutoInc->GetLastValue(nullptr), 0u);  // nothing committed yet
    // The first rollback undid the nested level; this one ends the outer level and takes back
    // value 1.
    t.Rollback();
  }
  EXPECT_EQ(AutoInc->GetLastValue(nullptr), 0u);
  EXPECT_EQ(Next(), 1u);
  Reopen();
  EXPECT_EQ(Next(), 2u);
}

TEST_F(AutoIncTest, AStepBelowOneIsRefused) {
  for (int32_t step : {0, -3}) {
    auto d = AdvancedDictionary(5, step);
    EXPECT_EQ(CodeOf([&] { TnxBaseAutoIncEngine::PrepareDictionary(*d); }), "10004");
    EXPECT_EQ(CodeOf([&] { TTableHarness::CreateTable("Bad", *d); }), "10004");
    // The step is refused before the table's file exists, so no half-made table remains.
    EXPECT_FALSE(Disk.Contents("/db/Bad.nx1").has_value());
  }
  // A counter whose descriptor says so hands out nothing.
  auto good = AdvancedDictionary(5, 1);
  CreateTable(*good);
  // Issues 5, so the section holds 5 when the second engine reads it below.
  Next();
  auto bad = AdvancedDictionary(5, 0);
  // This engine shares the good table's file but has a descriptor with step 0. Its refusal
  // therefore comes from NextValue itself, and the stored 5 stays readable.
  TnxSimpleAutoIncEngine engine(bad->AutoIncDescriptor(), nullptr, Accesses);
  TServerLikeTransaction t(*Manager, false, nullptr);
  EXPECT_EQ(CodeOf([&] { engine.NextValue(&t); }), "10004");
  EXPECT_EQ(engine.GetLastValue(&t), 5u);
}

TEST_F(AutoIncTest, OpeningAFileWithoutTheSectionFails) {
  auto without = NewServerDictionary();
  CreateTable(*without);
  // A dictionary without a descriptor gets no counter engine and its file no section. Opening with
  // a descriptor then fails instead of adding the section.
  EXPECT_EQ(AutoInc, nullptr);
  auto d = PlainDictionary();
  EXPECT_EQ(CodeOf([&] { TnxBaseAutoIncEngine::CreateForDictionary(*d, Accesses, nullptr); }),
            "8712");
}

TEST_F(AutoIncTest, ASectionOfAnotherSizeFails) {
  auto without = NewServerDictionary();
  CreateTable(*without);
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    // Adds the section with 8 bytes where the counter uses 4; the name is found, but the size does
    // not match.
    Access->OpenHeader(&t, true)->FindOrAddSection("AutoInc", 8, false, true);
    t.Commit();
  }
  auto d = PlainDictionary();
  EXPECT_EQ(CodeOf([&] { TnxBaseAutoIncEngine::CreateForDictionary(*d, Accesses, nullptr); }),
            "8961");
}

}  // namespace
}  // namespace nx
