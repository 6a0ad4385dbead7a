/*
 * Checks how a thread reports failures, takes its name and priority, and is ended and freed by its
 * owner. Two helper threads do the work: one runs a callable handed in by the test, the other logs
 * its initialise, run and finalise steps in a journal the test owns. Semaphores hold a body at a
 * known point, so the outcome doesn't hang on scheduling. The last test starts no thread and sends
 * priorities through a stream.
 */
#include "nxllThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxllStreams.h"

namespace nx {
namespace {

// Journal entries written by the thread and read after WaitFor.
using Journal = std::vector<std::string>;

// Body has to be set before Start: calling an empty std::function throws std::bad_function_call
// instead of doing nothing.
class TBodyThread : public TnxThread {
public:
  std::function<void()> Body;
  Journal Seen;

protected:
  void DoExecute() override { Body(); }
  void HandleException(const Exception& e) override { Seen.push_back(e.Message); }
};

// A platform exception ends up in Seen and leaves FatalException null. std::runtime_error bypasses
// HandleException, so Seen stays empty and FatalException holds it.
TEST(nxllThread, BodyFailuresAreHandledOrKept) {
  const struct {
    const char* Name;
    std::function<void()> Body;
    Journal Handled;
    bool Fatal;
  } cases[] = {
      {"platform exception goes to HandleException",
       [] { throw EnxThread::CreateNoCodeMsg("body failed"); },
       {"RozizAZ: body failed [no error code]"},
       false},
      {"other objects are kept for the owner",
       [] { throw std::runtime_error("foreign"); },
       {},
       true},
      {"quiet body", [] {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto thread = TnxThread::Create<TBodyThread>(true, nxtpNormal);
    thread->Body = c.Body;
    std::thread::id ranOn;
    thread->OnTerminate = [&](TnxThread&) { ranOn = std::this_thread::get_id(); };
    thread->Start();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
    EXPECT_EQ(thread->Seen, c.Handled);
    EXPECT_EQ(thread->FatalException() != nullptr, c.Fatal);
    EXPECT_NE(ranOn, std::this_thread::get_id()) << "OnTerminate runs on the thread";
    // A default id means the handler never ran; without this check the inequality above would pass
    // for an untouched ranOn.
    EXPECT_NE(ranOn, std::thread::id());
  }
}

TEST(nxllThread, NameDefaultsToTheClassName) {
  TBodyThread unnamed;
  EXPECT_EQ(unnamed.Name(), "TBodyThread");
  auto named = TnxThread::Create<TBodyThread>(true, nxtpNormal);
  named->SetName("Flusher");
  named->Body = [] {};
  named->Start();
  EXPECT_EQ(named->Name(), "Flusher");
}

TEST(nxllThread, TerminateIsSeenByTheBodyAndTheDeleterWaits) {
  std::binary_semaphore running{0};
  std::atomic<bool> ended{false};
  {
    auto thread = TnxThread::Create<TBodyThread>(true, nxtpLowest);
    TBodyThread* raw = thread.get();
    // raw by value: it leaves scope before thread's deleter, which the body
    // outlives.
    raw->Body = [&, raw] {
      running.release();
      while (!raw->Terminated()) std::this_thread::yield();
      // The body's last act, so a true value after the scope shows that the deleter waited for the
      // body to finish.
      ended = true;
    };
    thread->Start();
    // Makes sure the body is already looping when the scope ends.
    running.acquire();
    EXPECT_EQ(thread->Priority(), nxtpLowest);
  }  // the deleter terminates and waits
  EXPECT_TRUE(ended);
}

TEST(nxllThread, FreeOnTerminateLetsTheThreadFreeItself) {
  struct TSelfFreeing : TBodyThread {
    std::latch* Gone = nullptr;
    ~TSelfFreeing() override { Gone->count_down(); }
  };
  std::latch gone(1);
  std::binary_semaphore go{0};
  auto thread = TnxThread::Create<TSelfFreeing>(true, nxtpNormal);
  thread->Gone = &gone;
  // Holds the body until ownership is handed over, so FreeOnTerminate meets a thread that is still
  // running.
  thread->Body = [&] { go.acquire(); };
  thread->Start();
  TnxThread::FreeOnTerminate(TnxThreadPtr<TnxThread>(thread.release()));
  go.release();
  gone.wait();

  // A thread that never ran is freed at once.
  std::latch freed(1);
  auto idle = TnxThread::Create<TSelfFreeing>(true, nxtpNormal);
  idle->Gone = &freed;
  TnxThread::FreeOnTerminate(TnxThreadPtr<TnxThread>(idle.release()));
  // try_wait doesn't block, so the destructor must have run before FreeOnTerminate returned.
  EXPECT_TRUE(freed.try_wait());
}

// Logs its steps and fails at those named in the failing set. The journal is borrowed and must
// outlive the thread.
class TStepThread : public TnxInitThread {
public:
  explicit TStepThread(Journal* journal, std::set<std::string> failing = {})
      : FJournal(journal), FFailing(std::move(failing)) {}

  const void* InitFailure = nullptr;
  std::binary_semaphore Go{0};

protected:
  void InitializeThread() override {
    Step("initialize");
    if (FFailing.count("initialize")) {
      try {
        throw EnxInitThread::CreateByCode(DBIERR_NOMEMORY);
      } catch (const std::exception& e) {
        // Keeps the address for comparison with the one the creator catches, which counts on the
        // std::exception part lying at the start of the object.
        InitFailure = &e;
        // A bare throw passes on the same object; throwing e would make a copy at another address.
        throw;
      }
    }
  }
  void RunThread() override {
    Go.acquire();
    Step("run");
  }
  void FinalizeThread() override { Step("finalize"); }
  void HandleException(const Exception& e) override { FJournal->push_back(e.Message); }

private:
  void Step(const std::string& what) {
    // Logged before the throw, so a failing step still shows in the journal.
    FJournal->push_back(what);
    if (what != "initialize" && FFailing.count(what))
      throw EnxInitThread::CreateNoCodeMsg(what + " failed");
  }

  Journal* FJournal;
  std::set<std::string> FFailing;
};

TEST(nxllThread, CreatorWaitsForInitialisation) {
  Journal journal;
  auto thread = TnxInitThread::Create<TStepThread>(nxtpNormal, &journal);
  // Only the initialisation can have run: RunThread waits for Go.
  EXPECT_EQ(journal, (Journal{"initialize"}));
  // Releasing Go hands the journal to the thread and WaitFor hands it back; reading it in between
  // would be a race.
  thread->Go.release();
  thread->WaitFor();
  EXPECT_EQ(journal, (Journal{"initialize", "run", "finalize"}));
}

TEST(nxllThread, InitialisationFailureReachesTheCreator) {
  Journal journal;
  const void* caughtAt = nullptr;
  const void* thrownAt = nullptr;
  try {
    struct TProbe : TStepThread {
      TProbe(Journal* j, const void** thrown) : TStepThread(j, {"initialize"}), Thrown(thrown) {}
      // Create throws without returning a pointer, so the destructor carries InitFailure out
      // before the thread object is gone.
      ~TProbe() override { *Thrown = InitFailure; }
      const void** Thrown;
    };
    auto thread = TnxInitThread::Create<TProbe>(nxtpNormal, &journal, &thrownAt);
    ADD_FAILURE() << "nothing raised";
  } catch (const EnxInitThread& e) {
    caughtAt = &e;
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOMEMORY);
  }
  EXPECT_EQ(caughtAt, thrownAt) << "the same exception object";
  EXPECT_EQ(journal, (Journal{"initialize"})) << "neither run nor finalize";
}

TEST(nxllThread, FailingBodyStillFinalizes) {
  Journal journal;
  auto thread = TnxInitThread::Create<TStepThread>(nxtpNormal, &journal,
                                                   std::set<std::string>{"run"});
  thread->Go.release();
  thread->WaitFor();
  // The message comes last: finalisation runs before the exception from RunThread gets to
  // HandleException.
  EXPECT_EQ(journal, (Journal{"initialize", "run", "finalize",
                              "RozizAZ: run failed [no error code]"}));
}

TEST(nxllThread, PrioritiesAreReadAndWrittenByName) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    // Names are matched without regard to case. The last two entries, an unknown name and 16, one
    // above time_critical's 15, are there to be refused.
    writer.WriteIdent("IDLE");
    writer.WriteIdent("time_critical");
    writer.WriteInteger(int32_t{7});
    nxWriteThreadPriority(writer, nxtpLowest);
    nxWriteThreadPriority(writer, 5);
    writer.WriteIdent("BOGUS");
    writer.WriteInteger(int32_t{16});
  }
  stream.SetPosition(0);
  TnxReader reader(stream);
  EXPECT_EQ(nxReadThreadPriority(reader), -15);
  EXPECT_EQ(nxReadThreadPriority(reader), 15);
  EXPECT_EQ(nxReadThreadPriority(reader), 7);
  // NextValue looks at the type without consuming the value. nxtpLowest went out as a name, 5 as a
  // small integer.
  EXPECT_EQ(reader.NextValue(), vaIdent);
  EXPECT_EQ(nxReadThreadPriority(reader), -2);
  EXPECT_EQ(reader.NextValue(), vaInt8);
  EXPECT_EQ(nxReadThreadPriority(reader), 5);
  EXPECT_THROW(nxReadThreadPriority(reader), EReadError);
  EXPECT_THROW(nxReadThreadPriority(reader), EReadError);

  std::string ident;
  EXPECT_TRUE(nxThreadPriorityToIdent(1, ident));
  EXPECT_EQ(ident, "ABOVE_NORMAL");
  EXPECT_FALSE(nxThreadPriorityToIdent(3, ident));
}

}  // namespace
}  // namespace nx
