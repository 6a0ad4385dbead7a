/*
 * Drives the component base class through its state changes, links, notifications, streaming,
 * settings and cross-thread freeing, and checks the outcome against exact expected values. In most
 * tests a TStepComponent appends each step it runs to a Journal, so a comparison of two vectors
 * proves both which steps ran and in what order. Steps fail by name through its Failing set, which
 * shows how a failure is undone, reported or stored. Components hold the journal by reference, so
 * it has to be declared before them: a component destroyed while it is still up runs its stop and
 * deactivate steps on the way out. Class registrations, format settings and the clock are shared
 * beyond one test, so a test that changes them puts them back.
 */
#include "nxllComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "FormatSettings.h"
#include "IniFiles.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"

namespace nx {
namespace {

using Journal = std::vector<std::string>;

// Indexes the table by the enum value, so the order of the names has to follow the enum and t has
// to lie between 0 and 5.
const char* TransitionName(TnxStateTransition t) {
  static const char* const names[] = {"none", "activate", "deactivate", "start", "stop",
                                      "invalid"};
  return names[t];
}

// A state component that writes its steps (and, when asked, its transition
// and state events) into a journal shared by the components of a test, and
// fails the steps it is told to fail.
class TStepComponent : public TnxStateComponent {
public:
  // The journal must outlive the component. The event handlers may capture this because they
  // belong to the same object.
  TStepComponent(std::string name, Journal& journal, bool recordEvents = false)
      : FJournal(journal) {
    SetName(name);
    if (recordEvents) {
      // Reads the transition at the moment of the event, so the return to nxstNone after a step is
      // journalled as "T:none".
      OnStateTransChanged = [this](TnxStateComponent& c) {
        FJournal.push_back(std::string("T:") + TransitionName(c.Transition()));
      };
      OnStateChanged = [this](TnxStateComponent& c) {
        FJournal.push_back("S:" + nxStateComponentStateName(c.State()));
      };
    }
  }

  // Holds the names "activate", "deactivate", "start" and "stop". It is looked up on each step, so
  // a test can change it between two state changes.
  std::set<std::string> Failing;
  // When set, a failing step raises an engine exception with this code.
  TnxErrorCode FailCode = 0;
  // Direct dependencies only, not owned. In the fixture below A lists just B, yet opening A brings
  // C up first.
  std::vector<TnxStateComponent*> Dependencies;
  // Returned by HasUptime, so a test can switch the uptime information on after the component
  // exists.
  bool Uptime = false;

  bool DependsOn(TnxStateComponent* other) override {
    return std::find(Dependencies.begin(), Dependencies.end(), other) != Dependencies.end();
  }
  bool HasUptime() const override { return Uptime; }

protected:
  void DoActivate() override { Step("activate"); }
  void DoDeactivate() override { Step("deactivate"); }
  void DoStart() override { Step("start"); }
  void DoStop() override { Step("stop"); }

private:
  // The entry is written before the failure is raised, so a failing step still shows in the
  // journal, marked with "!": with "start" in Failing, component c leaves "c.start!".
  void Step(const std::string& what) {
    FJournal.push_back(Name() + "." + what + (Failing.count(what) ? "!" : ""));
    if (!Failing.count(what)) return;
    // With a code the caller gets a plain EnxBaseException. Without one, RaiseFmt raises an error
    // that the tests catch as EnxStateComponentException, with the component's name in its
    // message.
    if (FailCode) throw EnxBaseException::CreateByCode(FailCode);
    RaiseFmt("%s failed", what);
  }

  Journal& FJournal;
};

// Vetoes every state change of the components it is linked to.
class TVetoComponent : public TnxComponent {
public:
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override {
    // The base class handles the notification first, so the veto adds to its behaviour and does
    // not replace it.
    TnxComponent::LinkedNotification(sender, kind, data);
    // Only the announcement of a state change is refused. Other kinds pass, so linking and freeing
    // this component work as usual.
    if (kind == nxcnStateChanging) throw EnxAbortStateChange("no");
  }
};

// Keeps what arrives through LogMessage. Lines and exceptions sent through the other two methods
// are dropped, so the size of Entries counts messages only.
class TRecordingLog : public TnxBaseLog {
public:
  struct TEntry {
    std::string Msg;
    TnxErrorCode Code;
    uint32_t Mask;
    std::string Category;
    int32_t Level;
  };
  std::vector<TEntry> Entries;

  void LogMessage(std::string_view msg, TnxErrorCode code, uint32_t mask, int32_t,
                  int32_t, std::string_view category, int32_t level) override {
    // The views are copied into strings because the text behind them need not outlive the call.
    Entries.push_back({std::string(msg), code, mask, std::string(category), level});
  }
  void LogLines(const TStringList&, uint32_t, int32_t, int32_t, std::string_view,
                int32_t) override {}
  void LogException(const std::exception&, uint32_t, int32_t, int32_t, std::string_view,
                    int32_t) override {}
};

TEST(nxllComponent, VersionAndGroupedNumbers) {
  EXPECT_EQ(TnxComponent::Version(), "2.0706 Release (D11)");

  // The lowest int64_t is included because its magnitude, 9,223,372,036,854,775,808, does not fit
  // into an int64_t, so a conversion that simply negates the value would overflow.
  const struct {
    int64_t Value;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1234567, "-1,234,567"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(nxInt64ToGroupedStr(c.Value), c.Text) << c.Value;

  // FormatSettings() hands out the shared settings themselves. They are copied here and put back
  // below, otherwise later tests would format with '.' as the separator.
  const TFormatSettings saved = FormatSettings();
  FormatSettings().ThousandSeparator = '.';
  EXPECT_EQ(nxInt64ToGroupedStr(1234567), "1.234.567");
  FormatSettings() = saved;
}

TEST(nxllComponent, StateTablesAndNames) {
  // Going up from Inactive stops at Stopped first; Unsupported is never left.
  EXPECT_EQ(nxStateComponentNextState[nxssInactive][nxssStarted], nxssStopped);
  EXPECT_EQ(nxStateComponentNextState[nxssStarted][nxssInactive], nxssStopped);
  EXPECT_EQ(nxStateComponentNextState[nxssUnsupported][nxssStarted], nxssUnsupported);
  // The transition table describes a single step between neighbouring states. Inactive to Started
  // takes two steps, so the direct pair is nxstInvalid.
  EXPECT_EQ(nxStateComponentTransition[nxssStopped][nxssInactive], nxstDeactivate);
  EXPECT_EQ(nxStateComponentTransition[nxssInactive][nxssStarted], nxstInvalid);
  EXPECT_EQ(nxStateComponentStateName(nxssStopped), "Stopped");
  // A value without a state name gives an empty text.
  EXPECT_EQ(nxStateComponentStateName(static_cast<TnxStateComponentState>(7)), "");
}

// One ChangeState from a start state toward a target, with steps that fail:
// the steps and events in order, the state reached and what reaches the
// caller.
TEST(nxllComponent, ChangeStateSequences) {
  // An undo runs the opposite step but fires no state event. In the failing start row, "c.start!"
  // is followed by "c.stop" and "T:none" without an "S:" entry, since Started was never reached;
  // the component then goes on from Stopped to Inactive. On the way down a failing step is not
  // undone: the state moves on and the failure is only stored.
  const struct {
    const char* Name;
    TnxStateComponentState From;
    TnxStateComponentState Target;
    std::set<std::string> Failing;
    // For a step that succeeds the order is fixed: transition event, step, state event, then the
    // transition's return to none.
    Journal Expected;
    TnxStateComponentState Final;
    const char* Raised;  // part of the message, nil when nothing is raised
    // True in the rows where a step that takes the component down fails, be it a regular stop or
    // the undo of a failed start. A failing start or activate alone does not set it.
    bool ShutdownError;
  } cases[] = {
      {"up",
       nxssInactive,
       nxssStarted,
       {},
       {"T:activate", "c.activate", "S:Stopped", "T:none", "T:start", "c.start",
        "S:Started", "T:none"},
       nxssStarted,
       nullptr,
       false},
      {"down",
       nxssStarted,
       nxssInactive,
       {},
       {"T:stop", "c.stop", "S:Stopped", "T:none", "T:deactivate", "c.deactivate",
        "S:Inactive", "T:none"},
       nxssInactive,
       nullptr,
       false},
      {"failing start is undone and the component goes down",
       nxssInactive,
       nxssStarted,
       {"start"},
       {"T:activate", "c.activate", "S:Stopped", "T:none", "T:start", "c.start!", "c.stop",
        "T:none", "T:deactivate", "c.deactivate", "S:Inactive", "T:none"},
       nxssInactive,
       "start failed",
       false},
      {"failing activate is undone",
       nxssInactive,
       nxssStarted,
       {"activate"},
       {"T:activate", "c.activate!", "c.deactivate", "T:none"},
       nxssInactive,
       "activate failed",
       false},
      {"failing undo keeps the first failure",
       nxssStopped,
       nxssStarted,
       {"start", "stop"},
       {"T:start", "c.start!", "c.stop!", "T:none", "T:deactivate", "c.deactivate",
        "S:Inactive", "T:none"},
       nxssInactive,
       "start failed",
       true},
      {"failing steps on the way down do not stop it",
       nxssStarted,
       nxssInactive,
       {"stop", "deactivate"},
       {"T:stop", "c.stop!", "S:Stopped", "T:none", "T:deactivate", "c.deactivate!",
        "S:Inactive", "T:none"},
       nxssInactive,
       nullptr,
       true},
      {"stop only",
       nxssStarted,
       nxssStopped,
       {},
       {"T:stop", "c.stop", "S:Stopped", "T:none"},
       nxssStopped,
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Journal journal;
    auto component = nxCreateComponent<TStepComponent>("c", journal);
    // The start state is reached before any step is told to fail and before the events are hooked
    // up. Clearing the journal afterwards leaves only the change under test in it.
    component->ChangeState(c.From);
    journal.clear();
    component->Failing = c.Failing;
    component->OnStateTransChanged = [&](TnxStateComponent& s) {
      journal.push_back(std::string("T:") + TransitionName(s.Transition()));
    };
    component->OnStateChanged = [&](TnxStateComponent& s) {
      journal.push_back("S:" + nxStateComponentStateName(s.State()));
    };
    if (c.Raised) {
      try {
        component->ChangeState(c.Target);
        ADD_FAILURE() << "nothing raised";
      } catch (const EnxStateComponentException& e) {
        // Only a part is compared, because the full message also carries the component's name and
        // the error code.
        EXPECT_NE(e.Message.find(c.Raised), std::string::npos) << e.Message;
      }
    } else {
      component->ChangeState(c.Target);
    }
    EXPECT_EQ(journal, c.Expected);
    EXPECT_EQ(component->State(), c.Final);
    // The transition has to be back at none after a failed change as well, not just after a
    // successful one.
    EXPECT_EQ(component->Transition(), nxstNone);
    EXPECT_EQ(component->LastShutdownError() != nullptr, c.ShutdownError);
    // The component is destroyed at the end of this pass, which runs the remaining steps if it is
    // still up. With Failing empty, none of them can raise there.
    component->Failing.clear();
  }
}

TEST(nxllComponent, ShutdownErrorCarriesTheFailure) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("Engine", journal);
  component->Open();
  component->Failing = {"deactivate"};
  // Close returns normally although deactivate fails: going down always ends in the target state,
  // and the failure is kept in LastShutdownError.
  component->Close();
  EXPECT_EQ(component->State(), nxssInactive);
  ASSERT_TRUE(component->LastShutdownError());
  try {
    // The stored error is an exception pointer, so it has to be rethrown before its type and
    // message can be examined.
    std::rethrow_exception(component->LastShutdownError());
  } catch (const EnxStateComponentException& e) {
    EXPECT_EQ(e.Message, "RozizAZ: Engine: deactivate failed [no error code]");
  }
  // The next change starts with a clean slate.
  component->Failing.clear();
  component->Open();
  EXPECT_FALSE(component->LastShutdownError());
}

TEST(nxllComponent, DisabledComponentRefusesToGoUpButGoesDown) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("Db", journal);
  component->Open();
  // Disabling a started component takes it all the way down to Inactive, not just to Stopped.
  component->SetEnabled(false);
  EXPECT_EQ(component->State(), nxssInactive) << "switching off deactivates";
  journal.clear();
  try {
    component->Open();
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxStateComponentException& e) {
    EXPECT_EQ(e.Message, "RozizAZ: Db: The Component is disabled. [no error code]");
  }
  // The refusal comes before the first step, so nothing is journalled. The front() call is
  // evaluated only when the check fails, that is when the journal has an entry.
  EXPECT_TRUE(journal.empty()) << journal.front();
  EXPECT_EQ(component->State(), nxssInactive);
}

TEST(nxllComponent, VetoEndsTheChangeQuietly) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("c", journal, true);
  auto veto = nxCreateComponent<TVetoComponent>();
  component->LinkComponent(veto.get());
  // EnxAbortStateChange ends the change without reaching the caller, unlike a failing step. A
  // caller therefore has to look at State() to learn whether Open worked.
  EXPECT_NO_THROW(component->Open());
  EXPECT_EQ(component->State(), nxssInactive);
  // The transition is announced before the linked components are asked and withdrawn after the
  // veto. No step runs in between, so there is nothing to undo.
  EXPECT_EQ(journal, (Journal{"T:activate", "T:none"}));
}

TEST(nxllComponent, UnsupportedIsNeverLeft) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("c", journal);
  component->ChangeState(nxssUnsupported);
  EXPECT_EQ(component->State(), nxssUnsupported);
  component->Open();
  component->Close();
  EXPECT_EQ(component->State(), nxssUnsupported);
  // The journal records steps only here, so an empty one shows that neither entering Unsupported
  // nor the Open and Close after it ran a step.
  EXPECT_TRUE(journal.empty());
}

TEST(nxllComponent, FailureIsLoggedWithItsCode) {
  Journal journal;
  auto log = nxCreateComponent<TRecordingLog>();
  auto component = nxCreateComponent<TStepComponent>("Srv", journal);
  component->SetEventLog(log.get());
  component->Failing = {"activate"};
  component->FailCode = DBIERR_NEEDEXCLACCESS;

  // The exception reaches the caller whether or not logging is on. The failed Open leaves the
  // component Inactive, so the second Open below runs into the same failing step again.
  EXPECT_THROW(component->Open(), EnxBaseException);
  EXPECT_TRUE(log->Entries.empty()) << "EventLogEnabled is off";

  component->SetEventLogEnabled(true);
  try {
    component->Open();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NEEDEXCLACCESS);
  }
  // One failure gives one entry; the undo that follows adds none. The assertion stops the test
  // here, as Entries[0] is read next.
  ASSERT_EQ(log->Entries.size(), 1u);
  const auto& entry = log->Entries[0];
  // The text names the single step that failed, Inactive to Stopped, although Open was heading for
  // Started. The code is shown in hexadecimal and decimal: $280D is 10253.
  EXPECT_EQ(entry.Msg,
            "Error while changing state (Inactive -> Stopped): EnxBaseException: "
            "RozizAZ: Object cannot be opened for exclusive use. [$280D/10253]");
  EXPECT_EQ(entry.Code, DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(entry.Mask, 0xFFFFFFFu);
  EXPECT_EQ(entry.Category, "default");
  EXPECT_EQ(entry.Level, 3);

  // A log that goes is forgotten by the component that used it.
  log.reset();
  EXPECT_EQ(component->EventLog(), nullptr);
  // Logging is off because the log is gone; EventLogEnabled itself was not switched off.
  EXPECT_FALSE(component->IsLogging());
}

// A depends on B, B depends on C; A-B and B-C are linked.
class nxllComponentDependencies : public ::testing::Test {
protected:
  // A and C are not linked directly, so whatever passes between them in the tests below has to go
  // through B.
  void SetUp() override {
    A->Dependencies = {B.get()};
    B->Dependencies = {C.get()};
    A->LinkComponent(B.get());
    B->LinkComponent(C.get());
  }
  void TearDown() override { journal.clear(); }

  // Declared first so that it is destroyed last: the components refer to it and may still write to
  // it while they are being destroyed.
  Journal journal;
  TnxComponentPtr<TStepComponent> A = nxCreateComponent<TStepComponent>("A", journal);
  TnxComponentPtr<TStepComponent> B = nxCreateComponent<TStepComponent>("B", journal);
  TnxComponentPtr<TStepComponent> C = nxCreateComponent<TStepComponent>("C", journal);
};

TEST_F(nxllComponentDependencies, UpRunsWhatItDependsOnFirst) {
  A->Open();
  // The chain rises in two rounds. All three reach Stopped before the first one starts, and in
  // each round the component that depends on nothing goes first.
  EXPECT_EQ(journal, (Journal{"C.activate", "B.activate", "A.activate", "C.start",
                              "B.start", "A.start"}));
  for (auto* c : {A.get(), B.get(), C.get()}) EXPECT_EQ(c->State(), nxssStarted);
}

TEST_F(nxllComponentDependencies, DownRunsItsDependantsFirst) {
  A->Open();
  journal.clear();
  C->Close();
  // The mirror image of going up: every dependant has stopped before C stops, and all three are
  // Stopped before the first deactivate runs.
  EXPECT_EQ(journal, (Journal{"A.stop", "B.stop", "C.stop", "A.deactivate",
                              "B.deactivate", "C.deactivate"}));
  for (auto* c : {A.get(), B.get(), C.get()}) EXPECT_EQ(c->State(), nxssInactive);
}

TEST_F(nxllComponentDependencies, StoppingTheMiddleTakesItsDependantDown) {
  A->Open();
  journal.clear();
  // Going down spreads to dependants only, and only as far as the target. A stops before B and is
  // not deactivated, while C, which B depends on, stays Started.
  B->ChangeState(nxssStopped);
  EXPECT_EQ(journal, (Journal{"A.stop", "B.stop"}));
  EXPECT_EQ(A->State(), nxssStopped);
  EXPECT_EQ(B->State(), nxssStopped);
  EXPECT_EQ(C->State(), nxssStarted);
}

TEST_F(nxllComponentDependencies, ADependencyThatFailsFailsTheDependant) {
  // C activates and then fails to start. By then B and A have been activated as well, so the
  // states checked below show that they are taken back down too.
  C->Failing = {"start"};
  EXPECT_THROW(A->Open(), EnxStateComponentException);
  for (auto* c : {A.get(), B.get(), C.get()}) EXPECT_EQ(c->State(), nxssInactive);
}

TEST_F(nxllComponentDependencies, FreeingAStartedComponentTakesItDownAndUnlinksIt) {
  A->Open();
  journal.clear();
  // Freeing takes the same path as Close. The dependants go down while C still exists, so A and B
  // are never left up on top of a freed component.
  C.reset();
  EXPECT_EQ(journal, (Journal{"A.stop", "B.stop", "C.stop", "A.deactivate",
                              "B.deactivate", "C.deactivate"}));
  // C has been removed from B's list by being freed, so no dangling pointer stays behind. The link
  // to A is untouched.
  EXPECT_EQ(B->LinkedComponents(), (std::vector<TnxComponent*>{A.get()}));
}

TEST(nxllComponent, LinksAndBroadcast) {
  Journal journal;
  auto a = nxCreateComponent<TStepComponent>("a", journal);
  auto b = nxCreateComponent<TStepComponent>("b", journal);
  auto c = nxCreateComponent<TStepComponent>("c", journal);
  a->LinkComponent(b.get());
  // Linking to null or to the component itself is accepted and has no effect, so callers need no
  // check of their own.
  a->LinkComponent(nullptr);
  a->LinkComponent(a.get());
  b->LinkComponent(c.get());
  // The link was made from a's side only; it holds in both directions.
  EXPECT_TRUE(b->IsLinkedTo(a.get()));
  EXPECT_FALSE(a->IsLinkedTo(a.get()));

  // A broadcast reaches everything linked, directly or not, once.
  TnxList reached;
  // The list collects the components already reached, which keeps a broadcast from going round in
  // circles. The sender enters itself first, so the count is 3: a, then b, then c by way of b.
  reached.Add(a.get());
  a->NotifyLinkedComponents(nxcnBroadcast, &reached);
  EXPECT_EQ(reached.Count(), 3);
  EXPECT_GE(reached.IndexOf(c.get()), 0);

  // Removing the link from one side removes it from both.
  a->UnlinkComponent(b.get());
  EXPECT_FALSE(a->IsLinkedTo(b.get()));
  EXPECT_FALSE(b->IsLinkedTo(a.get()));
  a->UnlinkComponent(nullptr);
}

TEST(nxllComponent, ExceptionsNameTheComponent) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("", journal);
  try {
    // Without a Name the message falls back on a placeholder with the class name, so the error can
    // still be traced to a kind of component.
    component->RaiseErrorCode(DBIERR_LOCKTIMEOUT);
  } catch (const EnxStateComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_LOCKTIMEOUT);
    EXPECT_EQ(e.Message, "RozizAZ: <unnamed TStepComponent instance>: Lock time out. [$2809/10249]");
  }
  EXPECT_EQ(component->DisplayName(), "TStepComponent");
  component->SetName("Tbl");
  // Code 0 means no error. The component itself is returned, which allows calls to be chained.
  EXPECT_EQ(component->CheckErrorCode(0), component.get());
  try {
    // The component is Inactive, so the first two checks have to pass. The message compared below
    // proves that the exception came from CheckStarted.
    component->CheckInactive();
    component->CheckInactiveOrStopped();
    component->CheckStarted();
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxStateComponentException& e) {
    EXPECT_EQ(e.Message,
              "RozizAZ: Tbl: This component must be started when performing this "
              "operation. [no error code]");
  }
  component->Open();
  EXPECT_NO_THROW(component->CheckStarted());
  try {
    component->CheckInactiveOrStopped();
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxStateComponentException& e) {
    EXPECT_NE(e.Message.find("This component must be inactive or stopped when performing "
                             "this operation."),
              std::string::npos);
  }
  EXPECT_THROW(component->CheckInactive(), EnxStateComponentException);

  // A display name counts as stored only when it differs from Name, and case is ignored in that
  // comparison: "tbl" equals "Tbl".
  component->SetDisplayName("tbl");
  EXPECT_FALSE(component->IsDisplayNameStored()) << "differs from Name only in case";
  component->SetDisplayName("Customers");
  EXPECT_TRUE(component->IsDisplayNameStored());
  EXPECT_EQ(component->DisplayName(), "Customers");
}

TEST(nxllComponent, StreamBlocksRoundTripAndRefuseOtherVersions) {
  Journal journal;
  TnxMemoryStream stream;
  {
    auto source = nxCreateComponent<TStepComponent>("Engine", journal);
    source->SetEventLogEnabled(true);
    // Started at the time of writing, so the stream records an active component. Reading it back
    // only sets PendingActive; the steps run when ApplyPendingActive is called.
    source->Open();
    TnxWriter writer(stream);
    source->WriteToStream(writer);
  }
  // Writing leaves the position behind the data, so the stream has to be rewound before it is
  // read.
  stream.SetPosition(0);
  auto target = nxCreateComponent<TStepComponent>("", journal);
  {
    TnxReader reader(stream);
    target->ReadFromStream(reader);
  }
  EXPECT_EQ(target->Name(), "Engine");
  EXPECT_TRUE(target->GetEventLogEnabled());
  EXPECT_TRUE(target->PendingActive());
  EXPECT_EQ(target->State(), nxssInactive) << "applied later";
  target->ApplyPendingActive();
  EXPECT_EQ(target->State(), nxssStarted);
  EXPECT_FALSE(target->PendingActive());

  TnxMemoryStream other;
  {
    TnxWriter writer(other);
    // A block opens with its version number. Version 2 is not accepted, and the reader reports
    // nxeIncompatibleStream instead of trying to interpret what follows.
    writer.WriteInteger(int32_t{2});
    writer.WriteString("x");
  }
  other.SetPosition(0);
  TnxReader reader(other);
  try {
    target->ReadFromStream(reader);
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxStateComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
}

TEST(nxllComponent, SettingsRoundTrip) {
  Journal journal;
  // No such file is needed, as saving and loading go through the same ini object.
  TMemIniFile ini("/nonexistent/h9-settings.ini");
  TnxIniSettings settings(ini, "Engine");
  auto source = nxCreateComponent<TStepComponent>("Engine", journal);
  TnxSettingsList defined;
  source->DefineSettings(defined);
  ASSERT_EQ(defined.size(), 2u);
  EXPECT_EQ(defined[0].Name, "Active");
  EXPECT_EQ(defined[1].Name, "EventLogEnabled");
  EXPECT_EQ(defined[1].Kind, nxskOnOff);

  source->Open();
  source->SaveSettings(settings);
  auto target = nxCreateComponent<TStepComponent>("Engine2", journal);
  // The section comes from the settings object, not from the component's name, so "Engine2"
  // receives what "Engine" saved. As with a stream, the active state is only noted as pending.
  target->LoadSettings(settings);
  EXPECT_TRUE(target->PendingActive());
  EXPECT_FALSE(target->GetEventLogEnabled());
}

TEST(nxllComponent, ActiveRuntimeFollowsTheOutcome) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("c", journal);
  component->Failing = {"activate"};
  // A failed activation is reported to the caller, and the property falls back to false instead of
  // keeping the requested value.
  EXPECT_THROW(component->SetActiveRuntime(true), EnxStateComponentException);
  EXPECT_FALSE(component->ActiveRuntime());

  // While loading the value is only stored; the end of loading applies it.
  component->Failing.clear();
  component->BeginLoading();
  component->SetActiveRuntime(true);
  EXPECT_EQ(component->State(), nxssInactive);
  component->EndLoading();
  EXPECT_EQ(component->State(), nxssStarted);
  EXPECT_TRUE(component->ActiveRuntime());
}

TEST(nxllComponent, UptimeInfo) {
  Journal journal;
  TDateTime now = 45000.25;
  // The clock reads the local variable by reference, so changing now moves the time. The function
  // has to be removed again before now goes out of scope, which the last line of the test does.
  SetNowFunction([&] { return now; });
  auto component = nxCreateComponent<TStepComponent>("c", journal);
  EXPECT_FALSE(component->HasInfo());
  component->Uptime = true;
  EXPECT_TRUE(component->HasInfo());

  TStringList values;
  component->GetInfoValues(values);
  EXPECT_EQ(values[0], "") << "not started";

  component->Open();
  EXPECT_EQ(component->StartedAt(), 45000.25);
  // A TDateTime counts days. One day plus 7200 + 180 + 4 = 7384 seconds divided by 86400 gives the
  // "1.02:03:04" expected below.
  now += 1 + (2 * 3600 + 3 * 60 + 4) / 86400.0;
  values.Clear();
  component->GetInfoValues(values);
  EXPECT_EQ(values[0], "1.02:03:04");
  TStringList names;
  component->GetInfoNames(names);
  EXPECT_EQ(names[0], "Uptime");

  component->Close();
  // Zero stands for not started.
  EXPECT_EQ(component->StartedAt(), 0);
  SetNowFunction(nullptr);
}

// A settings class found through the component's class chain.
class TBaseStepSettings : public TnxPersistent {
  // Registers under the name of TnxStateComponent plus "Settings", which differs from the C++
  // class name. The lookup goes by this text.
  NX_PERSISTENT_CLASS(TBaseStepSettings, "TnxStateComponentSettings")
};

TEST(nxllComponent, SettingsClassIsFoundUpTheClassChain) {
  Journal journal;
  auto component = nxCreateComponent<TStepComponent>("c", journal);
  EXPECT_FALSE(component->HasSettingsClass());
  nxRegisterClass<TBaseStepSettings>();
  // There is no settings class for TStepComponent itself, so the search moves up to its base class
  // TnxStateComponent and finds the class registered under that name.
  EXPECT_EQ(component->FindClassWithSuffix("Settings"), &nxClassOf<TBaseStepSettings>());
  EXPECT_TRUE(component->HasSettingsClass());
  // The registration would otherwise outlast this test and be found by others.
  nxUnregisterClass<TBaseStepSettings>();
  EXPECT_FALSE(component->HasSettingsClass());
}

TEST(nxllComponent, RegisterableComponentClassesAreUnique) {
  TnxRegisterableComponent::RegisterClass<TStepComponent>();
  // Class names are compared without regard to case.
  EXPECT_TRUE(TnxRegisterableComponent::IsClassRegistered("tstepcomponent"));
  try {
    TnxRegisterableComponent::RegisterClass<TStepComponent>();
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxStateComponentException& e) {
    // RawMessage is the text alone, without the prefix and the error code that Message adds.
    EXPECT_EQ(e.RawMessage(), "The class \"TStepComponent\" is already registered");
  }
  TnxRegisterableComponent::UnregisterClass<TStepComponent>();
  EXPECT_FALSE(TnxRegisterableComponent::IsClassRegistered("TStepComponent"));
}

TEST(nxllComponent, PersistentRefusesAssignment) {
  TBaseStepSettings a, b;
  // The -1 shows that references are not counted. The owner alone decides the lifetime, so these
  // objects can live on the stack.
  EXPECT_EQ(a.AddRef(), -1);
  EXPECT_EQ(a.Release(), -1);
  EXPECT_EQ(a.ClassName(), "TnxStateComponentSettings");
  try {
    a.Assign(&b);
    ADD_FAILURE() << "nothing raised";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message,
              "Cannot assign a TnxStateComponentSettings to a TnxStateComponentSettings");
  }
  EXPECT_THROW(a.Assign(nullptr), EConvertError);
}


// ------------------------------------------------------------ notifications

constexpr TnxComponentNotification kPing = 100;
// A kind of its own, so that receiving a pong does not set off another round.
constexpr TnxComponentNotification kPong = 101;

// On a ping, waits until the partner's ping has arrived too, then tells its
// own linked components (a pong).
class TPingComponent : public TnxComponent {
public:
  explicit TPingComponent(std::atomic<int>& arrived) : FArrived(arrived) {}
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override {
    TnxComponent::LinkedNotification(sender, kind, data);
    if (kind == kPong) ++Pongs;
    if (kind != kPing) return;
    // Counting up before waiting turns this into a meeting point: neither thread goes on until
    // both are inside a notification.
    ++FArrived;
    while (FArrived.load() < 2) std::this_thread::yield();
    // Sent while both threads are still inside their ping. If a component's link list stayed
    // locked during delivery, each thread would wait here for the other and the test would hang.
    NotifyLinkedComponents(kPong, nullptr);
  }
  // Atomic because the pong is delivered on a thread other than the test's own.
  std::atomic<int> Pongs{0};

private:
  std::atomic<int>& FArrived;
};

// Two linked components notifying each other from two threads, each
// passing the notification on from inside it: neither waits for the
// other's link list.
TEST(nxllComponent, LinkedComponentsNotifyEachOtherFromTwoThreads) {
  std::atomic<int> arrived{0};
  TnxComponentPtr<TPingComponent> a = nxCreateComponent<TPingComponent>(arrived);
  TnxComponentPtr<TPingComponent> b = nxCreateComponent<TPingComponent>(arrived);
  a->LinkComponent(b.get());
  std::thread first([&] { a->NotifyLinkedComponents(kPing, nullptr); });
  std::thread second([&] { b->NotifyLinkedComponents(kPing, nullptr); });
  first.join();
  second.join();
  // Thread one pings b, and b answers with a pong to a; thread two does the same the other way
  // round. Each component therefore counts exactly one.
  EXPECT_EQ(a->Pongs.load(), 1);
  EXPECT_EQ(b->Pongs.load(), 1);
}

// Freed on one thread while another's notification is inside it: the
// object goes only once the call has returned, and gets no call after.
class TSlowReceiver : public TnxComponent {
public:
  TSlowReceiver(std::atomic<bool>& entered, std::atomic<bool>& release,
                std::atomic<bool>& inside, std::atomic<bool>& freedInside)
      : FEntered(entered), FRelease(release), FInside(inside), FFreedInside(freedInside) {}
  // Detects a free that came too early. Waiting for the call has to be over before this body
  // starts, because the members of the derived class are gone by the time a base destructor runs.
  ~TSlowReceiver() override {
    if (FInside.load()) FFreedInside = true;
  }
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override {
    TnxComponent::LinkedNotification(sender, kind, data);
    if (kind != kPing) return;
    // Set before FEntered, so once the test sees entered as true, inside is already true as well.
    FInside = true;
    FEntered = true;
    while (!FRelease.load()) std::this_thread::yield();
    // Room for the free on the other thread to run ahead, were it not held.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    FInside = false;
  }

private:
  // The flags belong to the test, so they can still be read after the receiver is gone.
  std::atomic<bool>& FEntered;
  std::atomic<bool>& FRelease;
  std::atomic<bool>& FInside;
  std::atomic<bool>& FFreedInside;
};

TEST(nxllComponent, AReceiverFreedDuringANotificationOutlivesTheCall) {
  std::atomic<bool> entered{false}, release{false}, inside{false}, freedInside{false};
  TnxComponentPtr<TnxComponent> sender = nxCreateComponent<TnxComponent>();
  TnxComponentPtr<TSlowReceiver> receiver =
      nxCreateComponent<TSlowReceiver>(entered, release, inside, freedInside);
  sender->LinkComponent(receiver.get());
  std::thread notifier([&] { sender->NotifyLinkedComponents(kPing, nullptr); });
  while (!entered.load()) std::this_thread::yield();
  // Lets the receiver go on and frees it at once, so the free overlaps with the notification that
  // is still running.
  std::thread freer([&] {
    release = true;
    receiver.reset();
  });
  freer.join();
  notifier.join();
  // Read after both joins, when neither thread can change it any more.
  EXPECT_FALSE(freedInside.load());
  EXPECT_TRUE(sender->LinkedComponents().empty());
}

}  // namespace
}  // namespace nx
