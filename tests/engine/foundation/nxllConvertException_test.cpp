/*
 * Checks how exceptions turn into the error codes that an API returns. A conversion yields the
 * code, leaves code and text behind as the thread error, and writes one entry to a log if it is
 * given one. An engine exception created later from the code alone picks the text up again from
 * the thread error, which is how details survive a boundary that passes only numbers. nxGuardCall
 * wraps a callable in the same conversion. The thread error outlasts a test, so the fixture clears
 * it first, and several tests plant a stale value to prove that it gets overwritten.
 */
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nxllConvertException.h"
#include "nxllException.h"
#include "nxllStreams.h"

namespace nx {
namespace {

// The field order matters, as AddLogEntry fills the entry from a braced list.
struct TLogEntry {
  std::string Text;
  TnxErrorCode Code;
  std::string Category;
  int32_t Level;
  uint32_t Mask;
};

class TConvertRecordingLog : public InxLog {
public:
  void AddLogEntry(std::string_view text, TnxErrorCode code, std::string_view category,
                   int32_t level, uint32_t mask) override {
    Entries.push_back({std::string(text), code, std::string(category), level, mask});
  }
  std::vector<TLogEntry> Entries;
};

// GetThreadError delivers code and text together and leaves them in place, so the text can be read
// after the code and an exception can still be rebuilt from them.
std::string ThreadMessage() {
  TnxErrorCode code;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  return msg;
}

TnxErrorCode ThreadCode() {
  TnxErrorCode code;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  return code;
}

class nxllConvertException : public ::testing::Test {
protected:
  void SetUp() override { EnxBaseException::SetThreadError(0, ""); }
};

TEST_F(nxllConvertException, EngineExceptionRoundTripsThroughTheThreadError) {
  // The marker holds the place of the text that belongs to the code: "Table XYZ: " plus the marker
  // reads "Table XYZ: Object cannot be opened for exclusive use." in the finished message.
  const std::string raw = "Table XYZ: " + std::string(nxOriginMarker);
  const auto original = EnxBaseException::CreateByCodeMsg(
      DBIERR_NEEDEXCLACCESS, raw + nxErrorKeyValue("File", "xyz.nx1"));
  TConvertRecordingLog log;
  EXPECT_EQ(nxConvertException(original, &log), DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(ThreadCode(), DBIERR_NEEDEXCLACCESS);
  // The raw text is kept, with marker and key values, not the finished message. Rebuilding from
  // the finished one would add the prefix and code a second time.
  EXPECT_EQ(ThreadMessage(), raw + nxErrorKeyValue("File", "xyz.nx1"));
  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_EQ(log.Entries[0].Text, "Exception Cvt: " + original.Message);
  EXPECT_EQ(log.Entries[0].Code, DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(log.Entries[0].Category, "default");
  EXPECT_EQ(log.Entries[0].Level, 3);
  EXPECT_EQ(log.Entries[0].Mask, 0xFFFFFFFu);

  // Only the code is passed in; the table name and the file come from the thread error.
  const auto again = EnxBaseException::CreateByCode(DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(again.Message, original.Message);
  EXPECT_EQ(again.Message,
            "RozizAZ: Table XYZ: Object cannot be opened for exclusive use. [$280D/10253]");
  EXPECT_EQ(again.GetKeyValues(), original.GetKeyValues());
}

TEST_F(nxllConvertException, OSErrorKeepsItsNumberThroughTheRoundTrip) {
  // The code becomes DBIERR_OSUNKNOWN, which says nothing about the system's error 5. That number
  // and the action travel in the text and are read back from it below.
  const auto original = EnxBaseException::CreateForOSError(0, "opening x", 5);
  EXPECT_EQ(nxConvertException(original), DBIERR_OSUNKNOWN);
  const auto again = EnxBaseException::CreateByCode(DBIERR_OSUNKNOWN);
  EXPECT_EQ(again.Message, original.Message);
  EXPECT_EQ(again.OSError(), 5);
  EXPECT_EQ(again.KeyValue("Action"), "opening x");
}

TEST_F(nxllConvertException, ExceptionKinds) {
  const std::string eosMessage = "denied";
  // The exceptions are built while the thread error is still empty from SetUp, so the one made
  // from a code alone does not pick up any earlier text. Exceptions from outside the engine carry
  // their class and message along as key values; a thrown int has no message, so that value is
  // empty.
  const struct {
    const char* Name;
    TnxErrorCode Code;
    std::string Text;
    std::exception_ptr Raised;
  } cases[] = {
      {"engine, no code", nxeNoErrorCode,
       "RozizAZ: free text [no error code]",
       std::make_exception_ptr(EnxBaseException::CreateNoCodeMsg("free text"))},
      {"engine, code without message", DBIERR_EOF, "",
       std::make_exception_ptr(EnxBaseException::CreateByCode(DBIERR_EOF))},
      {"platform OS error", DBIERR_OSUNKNOWN,
       "denied" + nxErrorKeyValue("OSError", "13") +
           nxErrorKeyValue("Exception.Class", "EOSError") +
           nxErrorKeyValue("Exception.Message", "denied"),
       std::make_exception_ptr(EOSError("denied", 13))},
      {"platform exception", nxeUnexpectedException,
       "Unexpected exception object raised: [EConvertError] bad" +
           nxErrorKeyValue("Exception.Class", "EConvertError") +
           nxErrorKeyValue("Exception.Message", "bad"),
       std::make_exception_ptr(EConvertError("bad"))},
      {"standard exception", nxeUnexpectedException,
       "Unexpected exception object raised: [std::runtime_error] oops" +
           nxErrorKeyValue("Exception.Class", "std::runtime_error") +
           nxErrorKeyValue("Exception.Message", "oops"),
       std::make_exception_ptr(std::runtime_error("oops"))},
      {"not an exception class", nxeUnexpectedException,
       "Unexpected exception object raised: [int] " + nxErrorKeyValue("Exception.Class", "int") +
           nxErrorKeyValue("Exception.Message", ""),
       std::make_exception_ptr(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Makes a conversion that leaves the old text standing visible, above all in the row that
    // expects an empty text.
    EnxBaseException::SetThreadError(1, "stale");
    TConvertRecordingLog log;
    try {
      // nxConvertCurrentException takes no exception as an argument, so it has to be called from
      // inside a handler.
      std::rethrow_exception(c.Raised);
    } catch (...) {
      EXPECT_EQ(nxConvertCurrentException(&log), c.Code);
    }
    EXPECT_EQ(ThreadCode(), c.Code);
    EXPECT_EQ(ThreadMessage(), c.Text);
    ASSERT_EQ(log.Entries.size(), 1u);
    EXPECT_EQ(log.Entries[0].Code, c.Code);
  }
}

// Every way of running out of memory reaches the API as DBIERR_NOMEMORY with
// no text, whether converted directly or through the boundary guard.
TEST_F(nxllConvertException, OutOfMemoryGivesNoMemoryWithoutText) {
  // Each failure is stored as a function because it is raised twice, once for the direct
  // conversion and once inside the guard.
  const struct {
    const char* Name;
    std::function<void()> Raise;
  } cases[] = {
      {"standard library", [] { throw std::bad_alloc(); }},
      {"platform", [] { throw EOutOfMemory("Out of memory"); }},
      {"memory stream past its cap",
       [] {
         TnxMemoryStream stream;
         // One more than the cap, the smallest size that is refused.
         stream.SetSize(nxMemoryStreamMaxCapacity + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);

    EnxBaseException::SetThreadError(1, "stale");
    TConvertRecordingLog log;
    try {
      c.Raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
      EXPECT_EQ(nxConvertException(e, &log), DBIERR_NOMEMORY);
    }
    EXPECT_EQ(ThreadCode(), DBIERR_NOMEMORY);
    EXPECT_EQ(ThreadMessage(), "");
    ASSERT_EQ(log.Entries.size(), 1u);
    EXPECT_EQ(log.Entries[0].Code, DBIERR_NOMEMORY);

    // Planted again because the conversion above has already left DBIERR_NOMEMORY, which would
    // hide a guard that sets nothing.
    EnxBaseException::SetThreadError(1, "stale");
    EXPECT_EQ(nxGuardCall(c.Raise), DBIERR_NOMEMORY);
    EXPECT_EQ(ThreadCode(), DBIERR_NOMEMORY);
    EXPECT_EQ(ThreadMessage(), "");
  }
}

class TThrowingLog : public InxLog {
public:
  void AddLogEntry(std::string_view, TnxErrorCode, std::string_view, int32_t,
                   uint32_t) override {
    throw std::runtime_error("log is full");
  }
};

TEST_F(nxllConvertException, GuardCallReturnsCodes) {
  // A callable that returns nothing counts as success. One that returns a code has it passed
  // through, as in the next line, without any exception being involved.
  EXPECT_EQ(nxGuardCall([] {}), 0);
  EXPECT_EQ(nxGuardCall([] { return DBIERR_BOF; }), DBIERR_BOF);
  EXPECT_EQ(nxGuardCall([] { nxCheckErrorCode(DBIERR_LOCKTIMEOUT); }), DBIERR_LOCKTIMEOUT);
  EXPECT_EQ(ThreadCode(), DBIERR_LOCKTIMEOUT);
  EXPECT_EQ(nxGuardCall([] { throw "text"; }), nxeUnexpectedException);
  // Searching backwards from position 0 can match only at the very start, so this compares the
  // prefix and leaves the rest of the text open.
  EXPECT_EQ(ThreadMessage().rfind("Unexpected exception object raised: [char const*] ", 0), 0u);

  // A failing log does not change the answer.
  TThrowingLog log;
  // The log raises while the key violation is being converted. That second exception must neither
  // escape from the guard nor replace the code of the first.
  EXPECT_EQ(nxGuardCall([] { throw EnxBaseException::CreateByCode(DBIERR_KEYVIOL); }, &log),
            DBIERR_KEYVIOL);
}

TEST_F(nxllConvertException, OutsideAHandlerThereIsNothingToConvert) {
  // With no exception in flight the result is 0, and the thread error stays as SetUp left it.
  EXPECT_EQ(nxConvertCurrentException(), 0);
  EXPECT_EQ(ThreadCode(), 0);
}

}  // namespace
}  // namespace nx
