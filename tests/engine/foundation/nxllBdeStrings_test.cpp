/*
 * Checks the table of error codes and texts, the lookup from code to text, and the numbers behind
 * the named constants. The table is walked once for its order and its agreement with the lookup,
 * while the other tests fix chosen texts, the answer for unknown codes and chosen numbers.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "nxllBdeStrings.h"

namespace nx {

TEST(nxllBdeStrings, TableIsOrderedAndComplete) {
  const auto table = nxErrorCodeTexts();
  EXPECT_EQ(table.size(), 139u);
  // The allowed high bytes of a code. DBIERR_REENTERED, 8455, is 0x2107 and so belongs to 0x21.
  const std::set<int> categories = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                    0x29, 0x2A, 0x2B, 0x2C, 0x2E, 0x2F, 0x30, 0x33,
                                    0x3C};
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].Code);
    if (i > 0) {
      // Strictly rising, so a duplicate code fails as well as a misplaced one.
      EXPECT_LT(table[i - 1].Code, table[i].Code);
    }
    EXPECT_TRUE(categories.count(table[i].Code >> 8));
    // Stops the test on a null text, before the next line compares with it.
    ASSERT_NE(table[i].Text, nullptr);
    EXPECT_EQ(nxErrorCodeToText(table[i].Code), table[i].Text);
  }
}

// The wording is compared exactly, uneven punctuation and grammar included, so tidying a text in
// the table fails here.
TEST(nxllBdeStrings, TextsAreTheSystemsOwn) {
  const struct {
    TnxErrorCode Code;
    const char* Text;
  } cases[] = {
      {DBIERR_LOCKTIMEOUT, "Lock time out."},
      {DBIERR_NEEDEXCLACCESS, "Object cannot be opened for exclusive use."},
      {nxeNoHeaderAccessFactories,
       "A TnxServerEngine without file header access factories has been detected. "
       "Please add \"nxseAllEngines\" to your program's USES clause, and recompile."},
      {nxeSignalRaised, "A SIGNAL has be raised"},
      {DBIERR_HIGHERTABLELEVEL, "Higher table level required"},
      {DBIERR_INVALIDLANGDRV, "Invalid language Driver."},
      {DBIERR_REENTERED, "System has been illegally re-entered."},
      {nxeMessageUnrecognized, "Message is unrecognized."},
      {nxeUnexpectedException, "Unknown (unexpected exception object raised)"},
  };
  for (const auto& c : cases) EXPECT_EQ(nxErrorCodeToText(c.Code), c.Text) << c.Code;
}

TEST(nxllBdeStrings, UnknownCodesGiveTheUnknownText) {
  // Covers zero, a negative code, the largest value and gaps between known codes: 8707 lies
  // between DBIERR_EOF, 8706, and DBIERR_KEYORRECDELETED, 8708. nxeNoErrorCode is a named constant
  // but has no text of its own.
  for (TnxErrorCode code : {0, nxeNoErrorCode, 8707, 8454, 15523, -1, INT32_MAX})
    EXPECT_EQ(nxErrorCodeToText(code),
              "Unknown (server exception object has unknown error code)")
        << code;
}

// Guards the numbers themselves, since code may rely on the literal value, as the validation tests
// do with 15461 and 9473.
TEST(nxllBdeStrings, CodesUsedByValueHaveTheirNumbers) {
  const struct {
    TnxErrorCode Constant;
    TnxErrorCode Number;
  } cases[] = {
      {DBIERR_REENTERED, 8455},        {DBIERR_BOF, 8705},
      {DBIERR_EOF, 8706},              {DBIERR_KEYORRECDELETED, 8708},
      {DBIERR_NOMEMORY, 9473},         {DBIERR_INVALIDTABLENAME, 10039},
      {DBIERR_LOCKTIMEOUT, 10249},     {DBIERR_NEEDEXCLACCESS, 10253},
      {DBIERR_TABLEREADONLY, 10763},   {DBIERR_OSUNKNOWN, 11047},
      {DBIERR_SERVERVERSION, 12039},   {nxeTimeOut, 15461},
      {nxeIncompatibleStream, 15498},  {nxeUnknownSubEngine, 15503},
      {nxeNoErrorCode, 15520},         {nxeUnexpectedException, 15521},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Constant, c.Number);
}

}  // namespace nx
