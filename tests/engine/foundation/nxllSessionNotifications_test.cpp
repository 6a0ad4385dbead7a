/*
 * Checks the list of notifiers that are called when a session stops. Registering takes a reference
 * and returns a handle; the reference is given back by unregistering with that handle, by
 * NotifyAndClear or by destroying the list. The test notifiers write their names into a journal,
 * so that calls can be counted and ordered. Stale or altered handles must change nothing, and
 * several threads may register and unregister at once.
 */
#include "nxllSessionNotifications.h"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "nxllMemoryManager.h"

namespace nx {
namespace {

// Records the call before it may throw, so a failing notifier still appears in the journal. The
// journal is held by plain pointer and must outlive the notifier.
class TNotifier : public TnxInterfacedObject, public InxSessionNotifier {
public:
  TNotifier(std::vector<std::string>* journal, std::string name, bool fails = false)
      : FJournal(journal), FName(std::move(name)), FFails(fails) {}
  void SessionStopped() override {
    FJournal->push_back(FName);
    if (FFails) throw std::runtime_error("notifier failed");
  }

private:
  std::vector<std::string>* FJournal;
  std::string FName;
  bool FFails;
};

TEST(nxllSessionNotifications, EveryNotifierIsCalledOnceWhenTheSessionStops) {
  std::vector<std::string> journal;
  auto a = nxMakeRef<TNotifier>(&journal, "a");
  auto b = nxMakeRef<TNotifier>(&journal, "b", true);
  auto c = nxMakeRef<TNotifier>(&journal, "c");
  TnxSessionNotifications notifications;
  notifications.RegisterNotifier(a.get());
  notifications.RegisterNotifier(b.get());
  const TnxSessionNotifierHandle handleC = notifications.RegisterNotifier(c.get());
  EXPECT_EQ(a->RefCount(), 2) << "the registration holds a reference";

  notifications.UnregisterNotifier(handleC);
  EXPECT_EQ(c->RefCount(), 1);
  // b throws here, and the exception must not leave NotifyAndClear.
  notifications.NotifyAndClear();
  EXPECT_EQ(journal, (std::vector<std::string>{"a", "b"})) << "b's failure stops nobody";
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(notifications.Count(), 0);

  notifications.NotifyAndClear();
  EXPECT_EQ(journal.size(), 2u) << "once only";
}

TEST(nxllSessionNotifications, HandlesThatNameNoLiveRegistrationAreIgnored) {
  std::vector<std::string> journal;
  auto notifier = nxMakeRef<TNotifier>(&journal, "n");
  // A manual clock makes the tick stored in the handle predictable.
  TManualClock clock(0x12345678);
  TnxSessionNotifications notifications(nullptr, &clock);
  TnxSessionNotifications other;

  // A null notifier gives a null handle and adds no entry; the counts of 1 below depend on that.
  EXPECT_TRUE(notifications.RegisterNotifier(nullptr).IsNull());
  const TnxSessionNotifierHandle handle = notifications.RegisterNotifier(notifier.get());
  EXPECT_EQ(handle.TickCount, 0x12345678u);
  EXPECT_EQ(handle.Check, handle.Owner ^ handle.Item ^ handle.TickCount);

  TnxSessionNotifierHandle badCheck = handle;
  badCheck.Check ^= 1;
  // This copy and the next get a recomputed Check, so the checksum alone cannot reject them; the
  // tick or the item has to be compared as well.
  TnxSessionNotifierHandle otherTick = handle;
  otherTick.TickCount += 1;
  otherTick.Check = otherTick.Owner ^ otherTick.Item ^ otherTick.TickCount;
  TnxSessionNotifierHandle otherItem = handle;
  otherItem.Item += 1;
  otherItem.Check = otherItem.Owner ^ otherItem.Item ^ otherItem.TickCount;
  for (const auto& bad : {badCheck, otherTick, otherItem, TnxSessionNotifierHandle{}}) {
    notifications.UnregisterNotifier(bad);
    // A valid handle given to a different list must not remove the entry from this one.
    other.UnregisterNotifier(handle);
    EXPECT_EQ(notifications.Count(), 1);
  }

  notifications.UnregisterNotifier(handle);
  EXPECT_EQ(notifications.Count(), 0);
  // The same handle again, or after a new registration took the slot.
  notifications.RegisterNotifier(notifier.get());
  // The test never advances the clock, so both registrations carry the same tick, and the old
  // handle must still not match the new entry.
  notifications.UnregisterNotifier(handle);
  EXPECT_EQ(notifications.Count(), 1);
}

TEST(nxllSessionNotifications, DestructionNotifiesAndCountsGoToTheController) {
  std::vector<std::string> journal;
  auto controller = nxMakeRef<TnxInterfacedObject>();
  auto notifier = nxMakeRef<TNotifier>(&journal, "n");
  {
    TnxSessionNotifications notifications(controller.get());
    // With a controller, a reference to the list is counted on the controller, hence 2. Leaving
    // the block releases this reference first and then destroys the list, which notifies.
    RefPtr<InxSessionNotifications> asInterface(&notifications);
    EXPECT_EQ(controller->RefCount(), 2);
    asInterface->RegisterNotifier(notifier.get());
  }
  EXPECT_EQ(controller->RefCount(), 1);
  EXPECT_EQ(journal, (std::vector<std::string>{"n"}));
  EXPECT_EQ(notifier->RefCount(), 1);
}

TEST(nxllSessionNotifications, ThreadsRegisterAndUnregisterTogether) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::string> journal;
  auto notifier = nxMakeRef<TNotifier>(&journal, "n");
  TnxSessionNotifications notifications;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const auto handle = notifications.RegisterNotifier(notifier.get());
        // Odd rounds take their entry out again, so each thread leaves 100 of 200 and four threads
        // leave 400. The notifier then has 401 references, one of them the test's own.
        if (i % 2) notifications.UnregisterNotifier(handle);
      }
    });
  }
  // The joins must come before NotifyAndClear, since the notifiers append to a journal without a
  // lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(notifications.Count(), kThreads * kEach / 2);
  EXPECT_EQ(notifier->RefCount(), 1 + kThreads * kEach / 2);
  notifications.NotifyAndClear();
  EXPECT_EQ(journal.size(), static_cast<size_t>(kThreads * kEach / 2));
}

}  // namespace
}  // namespace nx
