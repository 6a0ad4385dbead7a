/*
 * Checks how EnxDatabaseError builds its message from a component, a code and a text, and how it
 * works with the error that EnxBaseException keeps for the current thread. The component's name
 * goes in front and the code, in hex and decimal, behind. A form given only a code takes its text
 * from the thread error when the codes match, or else from the standard text of that code. The
 * thread error is shared state, so the fixture empties it around each test.
 */
#include "nxdbBase.h"

#include <gtest/gtest.h>

#include <string>

#include "nxllBdeStrings.h"
#include "nxllConvertException.h"

namespace nx {
namespace {

// Supplies the two names an error message can ask for. The class name defaults to TnxTable and
// shows up only when the display name is empty.
struct TStubComponent : InxNamedComponent {
  TStubComponent(std::string name, std::string cls = "TnxTable")
      : Name(std::move(name)), Class(std::move(cls)) {}
  std::string GetDisplayName() const override { return Name; }
  std::string GetClassName() const override { return Class; }
  std::string Name;
  std::string Class;
};

// Makes the marker a std::string, so that + with a literal on either side compiles.
std::string Org() { return std::string(nxOriginMarker); }

class EnxDatabaseErrorTest : public ::testing::Test {
protected:
  // An error left over from an earlier test could lend its text to a message with the same code,
  // so it is emptied before and after.
  void SetUp() override { EnxBaseException::SetThreadError(0, {}); }
  void TearDown() override { EnxBaseException::SetThreadError(0, {}); }

  static void ExpectThreadErrorEmpty() {
    // The start values differ from the expected ones, so a call that left its arguments untouched
    // would fail the checks.
    TnxErrorCode code = -1;
    std::string msg = "x";
    EnxBaseException::GetThreadError(code, msg);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(msg, "");
  }

  TStubComponent Table{"nxTable1"};
};

TEST_F(EnxDatabaseErrorTest, FourMessageForms) {
  struct TCase {
    const char* Name;
    EnxDatabaseError Error;
    const char* Expected;
  };
  // The suffix shows one code twice: 10241 is $2801 in hex. Without a code it reads [no error
  // code], and the RozizAZ prefix comes only with the component forms.
  const TCase cases[] = {
      {"component and code", EnxDatabaseError::CreateWithCode(&Table, DBIERR_LOCKED),
       "RozizAZ: nxTable1: Record locked by another user. [$2801/10241]"},
      {"component, no code", EnxDatabaseError::CreateWithMessage(&Table, "Table is busy"),
       "RozizAZ: nxTable1: Table is busy [no error code]"},
      {"component, fmt", EnxDatabaseError::CreateFmtWithCode(&Table, 10024, "No %s here", "T1"),
       "RozizAZ: nxTable1: No T1 here [$2728/10024]"},
      {"code, no component", EnxDatabaseError::CreateByCode(DBIERR_LOCKED),
       "Record locked by another user. [$2801/10241]"},
      {"code and message",
       EnxDatabaseError::CreateMessageCode(10502, "RecRev fields are read-only"),
       "RecRev fields are read-only [$2906/10502]"},
      {"neither", EnxDatabaseError::CreateMessage("Something failed"),
       "Something failed [no error code]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Error.Message, c.Expected);
    EXPECT_STREQ(c.Error.what(), c.Expected);
  }
  // A database error is the platform's database error.
  try {
    throw EnxDatabaseError::CreateByCode(DBIERR_LOCKED);
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.ClassName(), "EnxDatabaseError");
  }
}

TEST_F(EnxDatabaseErrorTest, OriginMarkerAndFullStopRule) {
  struct TCase {
    std::string Raw;
    TnxErrorCode Code;
    std::string Display;
  };
  const std::string unknown = rsnxUnknownErrorCode;  // has no full stop
  // The marker is replaced by the text of the code. The text of code 10039 already ends in a full
  // stop and gets no second one, while the text for an unknown code such as 15599 gains one, even
  // in the middle of a message.
  const TCase cases[] = {
      {"", DBIERR_LOCKED, "Record locked by another user."},
      {"   ", DBIERR_LOCKED, "Record locked by another user."},
      {"  plain text  ", DBIERR_LOCKED, "plain text"},
      {Org() + " Child name separators.", 10039, "Invalid table name. Child name separators."},
      {"In T1: " + Org(), 10039, "In T1: Invalid table name."},
      {"In T1: " + Org() + " (again)", 15599, "In T1: " + unknown + ". (again)"},
      {Org(), 15599, unknown + "."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Raw);
    const auto e = EnxDatabaseError::CreateMessageCode(c.Code, c.Raw);
    EXPECT_EQ(e.GetDisplayMessage(), c.Display);
    EXPECT_EQ(e.Message, Format("%s [$%x/%d]", c.Display, c.Code, c.Code));
  }
}

TEST_F(EnxDatabaseErrorTest, KeyValuesLeaveTheMessageAndSetOSError) {
  // Both pairs are cut from the text and kept in the order given, and OSError is also parsed as a
  // number.
  const auto e = EnxDatabaseError::CreateWithMessageCode(
      &Table, DBIERR_OSUNKNOWN,
      "Open failed" + nxErrorKeyValue("OSError", "5") + nxErrorKeyValue("Path", "/data"));
  EXPECT_EQ(e.RawMessage(), "Open failed");
  EXPECT_TRUE(e.HasRawMessage());
  EXPECT_EQ(e.OSError(), 5);
  EXPECT_EQ(e.GetOSError(), 5);
  EXPECT_EQ(e.GetKeyValues(), (std::vector<std::string>{"OSError=5", "Path=/data"}));
  EXPECT_EQ(e.Message.find('\xFE'), std::string::npos);
  EXPECT_EQ(e.Message, "RozizAZ: nxTable1: Open failed [$2B27/11047]");

  // 64 bits kept; the interface answers the low 32.
  const auto wide = EnxDatabaseError::CreateMessage("x" + nxErrorKeyValue("OSError", "8589934597"));
  // 8589934597 is 2^33 + 5, so its low 32 bits are 5.
  EXPECT_EQ(wide.OSError(), 8589934597LL);
  EXPECT_EQ(wide.GetOSError(), 5);
  // A value that is not a number counts as 0 and does not throw.
  EXPECT_EQ(EnxDatabaseError::CreateMessage(nxErrorKeyValue("OSError", "five")).OSError(), 0);

  // The code-only form shows the display text, never the raw markers.
  const auto coded = EnxDatabaseError::CreateMessageCode(
      10039, Org() + " Bad" + nxErrorKeyValue("OSError", "2"));
  EXPECT_EQ(coded.Message, "Invalid table name. Bad [$2737/10039]");
  EXPECT_EQ(coded.OSError(), 2);
}

TEST_F(EnxDatabaseErrorTest, ComponentNames) {
  // An empty name falls back to the class name. A name that is present is used whole, and its
  // class, here TDateField, does not appear.
  const TStubComponent unnamed("");
  const TStubComponent field("nxTable1 (FieldName: DATE)", "TDateField");
  EXPECT_EQ(EnxDatabaseError::CreateWithCode(&unnamed, DBIERR_LOCKED).Message,
            "RozizAZ: <unnamed TnxTable instance>: Record locked by another user. [$2801/10241]");
  EXPECT_EQ(EnxDatabaseError::CreateWithMessage(nullptr, "Gone").Message,
            "RozizAZ: <nil pointer>: Gone [no error code]");
  EXPECT_EQ(EnxDatabaseError::CreateWithMessage(&field, "Bad date").Message,
            "RozizAZ: nxTable1 (FieldName: DATE): Bad date [no error code]");
}

TEST_F(EnxDatabaseErrorTest, MatchingLastErrorIsUsedThenEmptied) {
  EnxBaseException::SetThreadError(DBIERR_LOCKED, "Record 7 is locked by session 3");
  // The codes match, so the more exact thread text replaces the standard one and also becomes the
  // raw message.
  const auto e = EnxDatabaseError::CreateWithCode(&Table, DBIERR_LOCKED);
  EXPECT_EQ(e.Message, "RozizAZ: nxTable1: Record 7 is locked by session 3 [$2801/10241]");
  EXPECT_EQ(e.RawMessage(), "Record 7 is locked by session 3");
  ExpectThreadErrorEmpty();

  EnxBaseException::SetThreadError(DBIERR_LOCKED, "Record 8 is locked");
  EXPECT_EQ(EnxDatabaseError::CreateByCode(DBIERR_LOCKED).Message,
            "Record 8 is locked [$2801/10241]");
  ExpectThreadErrorEmpty();

  // Another code's message is not borrowed, and is forgotten all the same.
  EnxBaseException::SetThreadError(DBIERR_FILELOCKED, "Table T1 is locked");
  const auto other = EnxDatabaseError::CreateWithCode(&Table, DBIERR_LOCKED);
  EXPECT_EQ(other.Message, "RozizAZ: nxTable1: Record locked by another user. [$2801/10241]");
  EXPECT_FALSE(other.HasRawMessage());
  ExpectThreadErrorEmpty();

  // Every form forgets it.
  EnxBaseException::SetThreadError(DBIERR_LOCKED, "stale");
  (void)EnxDatabaseError::CreateMessage("x");
  ExpectThreadErrorEmpty();
}

TEST_F(EnxDatabaseErrorTest, CodeAndDetailsSurviveTheApiBoundary) {
  // nxGuardCall turns the exception into its code and leaves the text and key values in the thread
  // error, where CreateByCode finds them again because the code matches.
  const TnxResult result = nxGuardCall([&] {
    throw EnxDatabaseError::CreateWithMessageCode(
        &Table, DBIERR_LOCKED, "Record 7 locked" + nxErrorKeyValue("Table", "T1"));
  });
  EXPECT_EQ(result, DBIERR_LOCKED);
  const auto again = EnxBaseException::CreateByCode(result);
  EXPECT_EQ(again.RawMessage(), "Record 7 locked");
  EXPECT_EQ(again.KeyValue("Table"), "T1");

  // Without a code the boundary reports the exception that had none.
  EXPECT_EQ(nxGuardCall([] { throw EnxDatabaseError::CreateMessage("no code"); }),
            nxeNoErrorCode);
}

}  // namespace
}  // namespace nx
