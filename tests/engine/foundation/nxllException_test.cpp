/*
 * Checks how the engine's exceptions build their texts and carry their details. A factory takes an
 * error code, a raw message or both; a marker in the raw message gives way to the code's own text,
 * key=value blocks are cut out into a list, and Message adds a prefix and the code. Some factories
 * also read an error kept per thread, which is why the fixture clears it before each test. Later
 * tests cover operating system errors, component names, derived classes and access through
 * std::exception.
 */
#include <cerrno>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nxllException.h"

namespace nx {
namespace {

// A std::string, so that literals can be joined to it with + in the test messages.
const std::string Marker(nxOriginMarker);

// Each test starts with an empty last error on its thread.
class nxllException : public ::testing::Test {
protected:
  // CreateByCode picks up a message stored for the same code, so one left behind by an earlier
  // test on this thread could change the texts expected here.
  void SetUp() override { EnxBaseException::SetThreadError(0, ""); }
};

TEST_F(nxllException, CreateByCodeShowsTheCodesText) {
  const auto e = EnxBaseException::CreateByCode(DBIERR_LOCKTIMEOUT);
  // The brackets hold the code twice, in hex and in decimal: $2809 is 10249.
  EXPECT_EQ(e.Message, "RozizAZ: Lock time out. [$2809/10249]");
  EXPECT_STREQ(e.what(), "RozizAZ: Lock time out. [$2809/10249]");
  EXPECT_EQ(e.ErrorCode(), 10249);
  EXPECT_FALSE(e.HasRawMessage());
  // The code's text shows in Message but does not count as a raw message, which stays empty.
  EXPECT_EQ(e.RawMessage(), "");
  EXPECT_EQ(e.GetDisplayMessage(), "Lock time out.");
}

TEST_F(nxllException, MessageForms) {
  // The code's text lands where the marker stands. The formatted message after it has no marker,
  // so the code's text is left out and just the number follows.
  EXPECT_EQ(EnxBaseException::CreateByCodeMsg(DBIERR_NEEDEXCLACCESS, "Table XYZ: " + Marker)
                .Message,
            "RozizAZ: Table XYZ: Object cannot be opened for exclusive use. [$280D/10253]");
  EXPECT_EQ(EnxBaseException::CreateByCodeFmt(DBIERR_NOSUCHTABLE, "Table %s in %d", "T", 3)
                .Message,
            "RozizAZ: Table T in 3 [$2728/10024]");
  const auto noCode = EnxBaseException::CreateNoCodeMsg("Something broke");
  EXPECT_EQ(noCode.Message, "RozizAZ: Something broke [no error code]");
  EXPECT_EQ(noCode.ErrorCode(), 0);
  EXPECT_TRUE(noCode.HasRawMessage());
  // Here %x gives upper-case digits, 255 as FF, where printf would write ff.
  EXPECT_EQ(EnxBaseException::CreateNoCodeFmt("%s=%x", "v", 255).Message,
            "RozizAZ: v=FF [no error code]");
  // A blank message still counts as given, and shows the code's text.
  const auto blank = EnxBaseException::CreateByCodeMsg(DBIERR_EOF, "  ");
  EXPECT_TRUE(blank.HasRawMessage());
  EXPECT_EQ(blank.Message, "RozizAZ: At end of table. [$2202/8706]");
}

TEST_F(nxllException, DisplayMessagePlacesTheCodesText) {
  // The display form has neither prefix nor code number. Blanks and control characters are trimmed
  // from both ends, so "\r\n  plain text \x01" gives "plain text", while bytes above 0x7F stay. A
  // message with nothing left after trimming falls back to the code's text.
  const struct {
    TnxErrorCode Code;
    std::string Raw;
    std::string Want;
  } cases[] = {
      {DBIERR_NEEDEXCLACCESS, "Table XYZ: " + Marker,
       "Table XYZ: Object cannot be opened for exclusive use."},
      {nxeSignalRaised, "In proc: " + Marker + " (late)",
       "In proc: A SIGNAL has be raised. (late)"},
      {DBIERR_LOCKTIMEOUT, Marker + " on T", "Lock time out. on T"},
      {DBIERR_LOCKTIMEOUT, " \t\r\n", "Lock time out."},
      {DBIERR_LOCKTIMEOUT, "\r\n  plain text \x01", "plain text"},
      {DBIERR_LOCKTIMEOUT, "\xE9t\xE9", "\xE9t\xE9"},
      {0, "", "Unknown (server exception object has unknown error code)"},
      {0, "x " + Marker, "x Unknown (server exception object has unknown error code)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EnxBaseException::CreateByCodeMsg(c.Code, c.Raw).GetDisplayMessage(), c.Want)
        << c.Raw;
}

TEST_F(nxllException, KeyValuesAreTakenOutOfTheMessage) {
  // The key=value block is part of the message string itself; the factory has to cut it out,
  // leaving "Cannot open" as the raw text.
  const auto e = EnxBaseException::CreateByCodeMsg(
      DBIERR_CANNOTOPENFILE, "Cannot open" + nxErrorKeyValue("File", "a.nx1"));
  EXPECT_EQ(e.RawMessage(), "Cannot open");
  EXPECT_EQ(e.GetKeyValues(), std::vector<std::string>{"File=a.nx1"});
  // Keys are found without regard to case: stored as "File", asked for as "file".
  EXPECT_EQ(e.KeyValue("file"), "a.nx1");

  // Row one: the later "k" replaces the value of "K" but keeps its first spelling and place, so
  // K=2 comes before L, and L's value keeps its second "=". A block with an empty key or value
  // vanishes without an entry. A start marker with no end takes the rest of the message, and
  // yields an entry if that rest holds a key and a value. An end marker on its own is ordinary
  // text.
  const struct {
    std::string Msg;
    std::string Raw;
    std::vector<std::string> Lines;
  } cases[] = {
      {"a" + nxErrorKeyValue("K", "1") + "b" + nxErrorKeyValue("L", "x=y") + "c" +
           nxErrorKeyValue("k", "2"),
       "abc", {"K=2", "L=x=y"}},
      {"a" + nxErrorKeyValue("", "1") + nxErrorKeyValue("K", "") + "b", "ab", {}},
      {"a" + std::string(nxKeyValueStart) + "nothing", "a", {}},
      {"a" + std::string(nxKeyValueStart) + "Open=end", "a", {"Open=end"}},
      {"no markers" + std::string(nxKeyValueEnd), "no markers" + std::string(nxKeyValueEnd),
       {}},
  };
  for (const auto& c : cases) {
    const auto ex = EnxBaseException::CreateByCodeMsg(DBIERR_INVALIDPARAM, c.Msg);
    EXPECT_EQ(ex.RawMessage(), c.Raw);
    EXPECT_EQ(ex.GetKeyValues(), c.Lines) << c.Raw;
  }
}

TEST_F(nxllException, OSErrorKeyFillsOSError) {
  // The "OSError" key also feeds the numeric OSError(): "13" reads as 13, and "x1", which is no
  // number, as 0.
  EXPECT_EQ(EnxBaseException::CreateByCodeMsg(1, nxErrorKeyValue("OSError", "13")).OSError(),
            13);
  EXPECT_EQ(EnxBaseException::CreateByCodeMsg(1, nxErrorKeyValue("OSError", "x1")).OSError(),
            0);
}

TEST_F(nxllException, CreateByCodeTakesTheThreadsMessageOnce) {
  // The stored message goes through the same steps as one passed in: the marker is filled and the
  // Table block is cut out.
  EnxBaseException::SetThreadError(DBIERR_NEEDEXCLACCESS,
                                   "In use: " + Marker + nxErrorKeyValue("Table", "T1"));
  const auto first = EnxBaseException::CreateByCode(DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(first.Message,
            "RozizAZ: In use: Object cannot be opened for exclusive use. [$280D/10253]");
  EXPECT_EQ(first.KeyValue("Table"), "T1");

  TnxErrorCode code;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  // Taking the message empties the text but keeps the code, so a second CreateByCode with this
  // code finds nothing to take.
  EXPECT_EQ(code, DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(msg, "");
  EXPECT_FALSE(EnxBaseException::CreateByCode(DBIERR_NEEDEXCLACCESS).HasRawMessage());

  // Another code does not take the message, but still clears it.
  EnxBaseException::SetThreadError(DBIERR_EOF, "message for EOF");
  EXPECT_EQ(EnxBaseException::CreateByCode(DBIERR_BOF).Message,
            "RozizAZ: At beginning of table. [$2201/8705]");
  EnxBaseException::GetThreadError(code, msg);
  EXPECT_EQ(code, DBIERR_EOF);
  EXPECT_EQ(msg, "");
}

TEST_F(nxllException, ThreadErrorIsPerThread) {
  // Stores the error and hands the code back, so a caller can set and return it in one statement.
  EXPECT_EQ(EnxBaseException::ReturnThreadError(DBIERR_LOCKTIMEOUT, "main"), 10249);
  // Neither start value is what a fresh thread reports, so the 0 and "" checked below must have
  // been written by GetThreadError.
  TnxErrorCode otherCode = -1;
  std::string otherMsg = "unset";
  // The other thread reads first and sets its own error afterwards; the main thread's error must
  // survive that. The join comes before the checks because the lambda writes to this test's
  // locals.
  std::thread([&] {
    EnxBaseException::GetThreadError(otherCode, otherMsg);
    EnxBaseException::SetThreadError(DBIERR_EOF, "other");
  }).join();
  EXPECT_EQ(otherCode, 0);
  EXPECT_EQ(otherMsg, "");
  TnxErrorCode code;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  EXPECT_EQ(code, DBIERR_LOCKTIMEOUT);
  EXPECT_EQ(msg, "main");
}

// Made on its thread before the thread's error state, so destroyed after
// it: what an engine torn down by a thread_local or, at exit, by a static
// destructor does with the error state.
struct TLateRaiser {
  ~TLateRaiser() {
    // An unarmed instance has null pointers below, so it must leave before using them.
    if (!Armed) return;
    // The exception has to be caught in here: a destructor is noexcept by default, and one that
    // escaped would end the program.
    try {
      throw EnxBaseException::CreateByCode(DBIERR_INVALIDHNDL);
    } catch (const EnxBaseException& e) {
      *Code = e.ErrorCode();
    }
    EnxBaseException::SetThreadError(DBIERR_EOF, std::string(100, 'x'));
    std::string msg;
    TnxErrorCode code = 0;
    EnxBaseException::GetThreadError(code, msg);
    *Message = msg;
  }
  bool Armed = false;
  // Both pointers lead to locals of the test, which outlive this object because the test joins the
  // thread.
  TnxErrorCode* Code = nullptr;
  std::string* Message = nullptr;
};

TEST_F(nxllException, ThreadErrorOutlivesTheThreadsOtherDestructors) {
  TnxErrorCode code = 0;
  std::string message;
  std::thread([&] {
    // Has to stay ahead of the first use of the error state. Objects local to a thread are
    // destroyed in reverse order of construction, so moving this below SetThreadError would no
    // longer test the late case.
    thread_local TLateRaiser late;
    late.Armed = true;
    late.Code = &code;
    late.Message = &message;
    // A long message: its characters live on the heap.
    EnxBaseException::SetThreadError(DBIERR_LOCKTIMEOUT, std::string(100, 'm'));
    try {
      throw EnxBaseException::CreateByCode(DBIERR_LOCKTIMEOUT);
    } catch (const EnxBaseException&) {
    }
  }).join();
  // Written by the destructor during the thread's exit; the join above makes the results ready to
  // read.
  EXPECT_EQ(code, DBIERR_INVALIDHNDL);
  EXPECT_EQ(message, std::string(100, 'x'));
}

TEST_F(nxllException, OSErrorForms) {
  // A code of 0 asks for the general DBIERR_OSUNKNOWN, while a code that is given, such as
  // DBIERR_READERR below, is kept. The last argument is the operating system's error number.
  const auto e = EnxBaseException::CreateForOSError(0, "opening x", 5);
  EXPECT_EQ(e.ErrorCode(), DBIERR_OSUNKNOWN);
  EXPECT_EQ(e.OSError(), 5);
  // The system's wording differs between platforms, so the expected text is built from
  // SysErrorMessage.
  const std::string tail = SysErrorMessage(5) + " ($5/5)";
  EXPECT_EQ(e.RawMessage(), "Operating system error in opening x: " + tail);
  EXPECT_EQ(e.GetKeyValues(), (std::vector<std::string>{"OSError=5", "Action=opening x"}));

  // An empty action drops the " in ..." part. The number is again in hex and decimal, 13 as $D.
  EXPECT_EQ(EnxBaseException::CreateForOSError(DBIERR_READERR, "", 13).RawMessage(),
            "Operating system error: " + SysErrorMessage(13) + " ($D/13)");
  EXPECT_EQ(EnxBaseException::CreateForOSError(DBIERR_READERR, "", 13).ErrorCode(),
            DBIERR_READERR);
  // With an OS error of 0 there is no system text to quote, so another sentence is used.
  EXPECT_EQ(EnxBaseException::CreateForOSError(0, "closing y", 0).RawMessage(),
            "A call to an OS function failed in closing y");
  const auto none = EnxBaseException::CreateForOSError(0, "", 0);
  EXPECT_EQ(none.RawMessage(), "A call to an OS function failed.");
  // OSError is listed even when it is 0, but an empty action leaves no Action entry.
  EXPECT_EQ(none.GetKeyValues(), std::vector<std::string>{"OSError=0"});

  // Without a third argument the factory reads errno, so it is set directly before the call, where
  // nothing else can change it.
  errno = ENOENT;
  EXPECT_EQ(EnxBaseException::CreateForOSError(0, "reading").OSError(), ENOENT);
  errno = EACCES;
  const auto fmt = EnxBaseException::CreateForOSErrorFmt(0, "renaming %s", "a.nx1");
  EXPECT_EQ(fmt.OSError(), EACCES);
  EXPECT_EQ(fmt.KeyValue("Action"), "renaming a.nx1");
}

TEST_F(nxllException, DetailsInsideAnOSErrorActionJoinTheList) {
  // The File block sits inside the action text. It is lifted out and comes first in the list, and
  // both the sentence and the Action entry keep the bare "opening".
  const auto e = EnxBaseException::CreateForOSError(
      0, "opening" + nxErrorKeyValue("File", "a.nx1"), 2);
  EXPECT_EQ(e.RawMessage(), "Operating system error in opening: " + SysErrorMessage(2) +
                                " ($2/2)");
  EXPECT_EQ(e.GetKeyValues(),
            (std::vector<std::string>{"File=a.nx1", "OSError=2", "Action=opening"}));
}

TEST_F(nxllException, CheckErrorCode) {
  // Zero passes through as the result; the code tried next raises.
  EXPECT_EQ(nxCheckErrorCode(0), 0);
  try {
    nxCheckErrorCode(DBIERR_TABLEREADONLY);
    // Reached only when the call returns instead of throwing.
    FAIL() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_TABLEREADONLY);
    EXPECT_EQ(e.Message, "RozizAZ: Table is read only. [$2A0B/10763]");
  }
}

TEST_F(nxllException, ExceptionsCopyAndNeverThrowOnDestruction) {
  // Checked at compile time: an exception that threw from its destructor during unwinding would
  // end the program.
  static_assert(std::is_nothrow_destructible_v<EnxBaseException>);
  static_assert(std::is_nothrow_destructible_v<EnxStateComponentException>);
  const auto e = EnxBaseException::CreateByCodeMsg(1, "m" + nxErrorKeyValue("K", "v"));
  const EnxBaseException copy = e;
  EXPECT_EQ(copy.Message, e.Message);
  EXPECT_EQ(copy.GetKeyValues(), e.GetKeyValues());
}

// The least a component must offer: two fixed names, so that each naming case can be set up by
// hand.
class TTestComponent : public InxNamedComponent {
public:
  TTestComponent(std::string displayName, std::string className)
      : FDisplayName(std::move(displayName)), FClassName(std::move(className)) {}
  std::string GetDisplayName() const override { return FDisplayName; }
  std::string GetClassName() const override { return FClassName; }

private:
  std::string FDisplayName, FClassName;
};

TEST_F(nxllException, ComponentNames) {
  const TTestComponent unnamed("", "TnxTable");
  const TTestComponent named("Logbook1", "TnxTable");
  // GetComponentName is called on an instance, so one is made first. A null component is allowed
  // and gets a placeholder; an empty display name falls back to the class name.
  const auto e = EnxComponentException::CreateForComponentMsg(nullptr, "x");
  EXPECT_EQ(e.GetComponentName(nullptr), "<nil pointer>");
  EXPECT_EQ(e.GetComponentName(&unnamed), "<unnamed TnxTable instance>");
  EXPECT_EQ(e.GetComponentName(&named), "Logbook1");
  EXPECT_EQ(e.Message, "RozizAZ: <nil pointer>: x [no error code]");
}

TEST_F(nxllException, ComponentMessagesLeaveTheThreadErrorAlone) {
  const TTestComponent unnamed("", "TnxTable");
  const TTestComponent named("Logbook1", "TnxTable");
  EXPECT_EQ(EnxComponentException::CreateForComponentFmt(&unnamed, "bad %d", 7).Message,
            "RozizAZ: <unnamed TnxTable instance>: bad 7 [no error code]");
  EXPECT_EQ(EnxComponentException::CreateForComponentCode(&named, DBIERR_LOCKTIMEOUT).Message,
            "RozizAZ: Logbook1: Lock time out. [$2809/10249]");
  // The marker is filled after the component's name has its place in front, hence the doubled "At
  // At end". In this factory the message comes before the code.
  EXPECT_EQ(
      EnxComponentException::CreateForComponentCodeMsg(&named, "At " + Marker, DBIERR_EOF)
          .Message,
      "RozizAZ: Logbook1: At At end of table. [$2202/8706]");

  EnxBaseException::SetThreadError(DBIERR_LOCKTIMEOUT, "Waited on T1");
  // The stored message is used here too when the codes match, but unlike CreateByCode this factory
  // leaves it in place, as the last check shows.
  const auto e = EnxStateComponentException::CreateForComponentCode(&named, DBIERR_LOCKTIMEOUT);
  EXPECT_EQ(e.Message, "RozizAZ: Logbook1: Waited on T1 [$2809/10249]");
  TnxErrorCode code;
  std::string msg;
  EnxBaseException::GetThreadError(code, msg);
  EXPECT_EQ(msg, "Waited on T1");
}

// The second argument is the base class: the object is caught as EnxThread further down, yet
// reports its own class name.
NX_DECLARE_ENGINE_EXCEPTION(EnxTestException, EnxThread)

// A descendant with texts of its own: the factories must reach them.
class EnxOwnTextsException : public EnxBaseException {
protected:
  EnxOwnTextsException() = default;

public:
  const char* ClassName() const noexcept override { return "EnxOwnTextsException"; }
  // The factories must be made for this class. Inherited ones would build the base class, and a
  // virtual call from the base constructor would not reach the override below.
  NX_ENGINE_EXCEPTION_FACTORIES(EnxOwnTextsException)
  std::string GetErrorCodeText(TnxErrorCode code) const override {
    // Codes other than 42 keep the base class's text.
    return code == 42 ? "The answer" : EnxBaseException::GetErrorCodeText(code);
  }
};

TEST_F(nxllException, DescendantsKeepTheirClassAndTexts) {
  // Got is a std::string so that EXPECT_EQ compares characters and not two pointers.
  const struct {
    std::string Got;
    const char* Want;
  } names[] = {
      {EnxRegisterableComponentException::CreateByCode(1).ClassName(),
       "EnxRegisterableComponentException"},
      {EnxLoggableComponentException::CreateByCode(1).ClassName(),
       "EnxLoggableComponentException"},
      {EnxStateComponentException::CreateByCode(1).ClassName(), "EnxStateComponentException"},
      {EnxBaseLogException::CreateByCode(1).ClassName(), "EnxBaseLogException"},
      {EnxThread::CreateByCode(1).ClassName(), "EnxThread"},
      {EnxInitThread::CreateByCode(1).ClassName(), "EnxInitThread"},
      {EnxBaseRegisterableEngineException::CreateByCode(1).ClassName(),
       "EnxBaseRegisterableEngineException"},
      {EnxBaseRegisterableDescriptorException::CreateByCode(1).ClassName(),
       "EnxBaseRegisterableDescriptorException"},
  };
  for (const auto& n : names) EXPECT_EQ(n.Got, n.Want);
  // Handlers for the base classes rely on these relations to catch the derived exceptions.
  static_assert(std::is_base_of_v<EnxRegisterableComponentException, EnxBaseLogException>);
  static_assert(std::is_base_of_v<EnxLoggableComponentException, EnxStateComponentException>);

  try {
    // The factory returns the derived type by value. If it returned an EnxThread, the throw would
    // lose the class name checked below.
    throw EnxTestException::CreateByCodeFmt(DBIERR_EOF, "%s", "x");
  } catch (const EnxThread& e) {
    EXPECT_STREQ(e.ClassName(), "EnxTestException");
    EXPECT_EQ(e.ErrorCode(), DBIERR_EOF);
  }
  EXPECT_EQ(EnxOwnTextsException::CreateByCode(42).Message, "RozizAZ: The answer [$2A/42]");
  // "The answer" has no full stop of its own. The display form adds one when it fills the marker,
  // while Message above shows the text as it is.
  EXPECT_EQ(EnxOwnTextsException::CreateByCodeMsg(42, "Q: " + Marker).GetDisplayMessage(),
            "Q: The answer.");
}

TEST_F(nxllException, InfoInterfaceIsReachableFromAStdException) {
  const auto e = EnxBaseException::CreateByCodeMsg(DBIERR_KEYVIOL,
                                                   "dup" + nxErrorKeyValue("Index", "I1"));
  const std::exception& base = e;
  // A handler that knows just std::exception can get at the details by a cast across to the
  // interface.
  const auto* info = dynamic_cast<const InxExceptionInfo*>(&base);
  // ASSERT rather than EXPECT, because the lines below would follow a null pointer.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetErrorCode(), DBIERR_KEYVIOL);
  EXPECT_EQ(info->GetRawMessage(), "dup");
  EXPECT_EQ(info->GetDisplayMessage(), "dup");
  EXPECT_TRUE(info->HasRawMessage());
  EXPECT_EQ(info->GetOSError(), 0);
  EXPECT_EQ(info->GetKeyValues(), std::vector<std::string>{"Index=I1"});
}

}  // namespace
}  // namespace nx
