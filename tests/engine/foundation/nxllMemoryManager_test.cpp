#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nxllMemoryManager.h"

namespace nx {
namespace {

class InxProbe : public virtual IInterface {
public:
  virtual int Answer() const = 0;
};

class InxOther : public virtual IInterface {};

// Counts its destructions in a counter that outlives it.
class TProbe : public TnxInterfacedObject, public InxProbe {
public:
  TProbe(std::atomic<int>& destroyed, bool ownerHeld = false)
      : TnxInterfacedObject(ownerHeld), Destroyed(destroyed) {}
  ~TProbe() override { ++Destroyed; }
  int Answer() const override { return 42; }
  int OwnerReleasedCalls = 0;

protected:
  void OwnerReleased() noexcept override { ++OwnerReleasedCalls; }

private:
  std::atomic<int>& Destroyed;
};

TEST(nxllMemoryManager, LastReleaseDestroysOnce) {
  std::atomic<int> destroyed{0};
  auto* probe = new TProbe(destroyed);
  EXPECT_EQ(probe->AddRef(), 1);
  EXPECT_EQ(probe->AddRef(), 2);
  EXPECT_EQ(probe->Release(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(probe->Release(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(nxllMemoryManager, OwnerHeldObjectOutlivesItsReferences) {
  std::atomic<int> destroyed{0};
  auto* probe = new TProbe(destroyed, true);
  {
    RefPtr<InxProbe> ref(probe);
    EXPECT_EQ(ref->Answer(), 42);
  }
  EXPECT_EQ(probe->RefCount(), 0);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_TRUE(probe->OwnerHeld());
  TnxInterfacedObject::ReleaseObject(probe);
  EXPECT_EQ(destroyed.load(), 1);
  TnxInterfacedObject::ReleaseObject(nullptr);  // does nothing
}

TEST(nxllMemoryManager, ReleaseObjectWaitsForRemainingReferences) {
  std::atomic<int> destroyed{0};
  auto* probe = new TProbe(destroyed, true);
  RefPtr<InxProbe> ref(probe);
  TnxInterfacedObject::ReleaseObject(probe);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(probe->OwnerReleasedCalls, 1);
  EXPECT_FALSE(probe->OwnerHeld());
  ref.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(nxllMemoryManager, RefPtrCopiesMovesAndQueries) {
  std::atomic<int> destroyed{0};
  RefPtr<TProbe> a = nxMakeRef<TProbe>(destroyed);
  EXPECT_EQ(a->RefCount(), 1);
  RefPtr<TProbe> b = a;
  EXPECT_EQ(a->RefCount(), 2);
  RefPtr<InxProbe> c = std::move(b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(a->RefCount(), 2);
  RefPtr<InxProbe> probe = nxSupports<InxProbe>(a.get());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Answer(), 42);
  EXPECT_FALSE(nxSupports<InxOther>(a.get()));
  a.reset();
  c.reset();
  EXPECT_EQ(destroyed.load(), 0);
  probe = nullptr;
  EXPECT_EQ(destroyed.load(), 1);
}

// Many threads take and drop references at once, and for an owner-held
// object the owner gives it up meanwhile; the object dies exactly once,
// after the last one.
TEST(nxllMemoryManager, ConcurrentReferencesDestroyExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (bool ownerHeld : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> destroyed{0};
      auto* probe = new TProbe(destroyed, ownerHeld);
      for (int t = 0; t < kThreads; ++t) probe->AddRef();
      const int parties = kThreads + (ownerHeld ? 1 : 0);
      std::barrier start(parties);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          for (int i = 0; i < 50; ++i) RefPtr<InxProbe> extra(probe);
          probe->Release();  // this thread's own reference
        });
      }
      if (ownerHeld) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          TnxInterfacedObject::ReleaseObject(probe);
        });
      }
      for (auto& t : threads) t.join();
      ASSERT_EQ(destroyed.load(), 1)
          << "owner-held " << ownerHeld << ", round " << round;
    }
  }
}

std::atomic<TnxInterfacedObject*> gOwnerGivesUp{nullptr};

void GiveUpInReleaseWindow(TnxInterfacedObject*) {
  if (auto* object = gOwnerGivesUp.exchange(nullptr))
    TnxInterfacedObject::ReleaseObject(object);
}

// The last interface reference is dropped while the object is owner-held,
// and the owner gives the object up right after that decrement. The owner's
// ReleaseObject destroys it; the releasing thread must not touch it again.
TEST(nxllMemoryManager, OwnerReleaseInsideLastReleaseDestroysOnce) {
  std::atomic<int> destroyed{0};
  auto* probe = new TProbe(destroyed, true);
  probe->AddRef();
  gOwnerGivesUp = probe;
  auto previous = nxSetReleaseHook(&GiveUpInReleaseWindow);
  EXPECT_EQ(probe->Release(), 0);
  nxSetReleaseHook(previous);
  EXPECT_EQ(gOwnerGivesUp.load(), nullptr) << "the hook did not run";
  EXPECT_EQ(destroyed.load(), 1);
}

std::atomic<int> gLifetimeErrors{0};
std::atomic<int32_t> gLastCount{0};

void CountLifetimeError(const char* message, const TnxInterfacedObject*,
                        int32_t refCount) {
  EXPECT_STREQ(message, "Invalid pointer operation");
  ++gLifetimeErrors;
  gLastCount = refCount;
}

TEST(nxllMemoryManager, DestroyingAReferencedObjectIsReported) {
  gLifetimeErrors = 0;  // the test may run repeatedly
  auto previous = nxSetLifetimeErrorHandler(&CountLifetimeError);
  std::atomic<int> destroyed{0};
  auto* probe = new TProbe(destroyed, true);
  probe->AddRef();
  delete probe;  // an owner that ignores the reference still held
  EXPECT_EQ(gLifetimeErrors.load(), 1);
  EXPECT_EQ(gLastCount.load(), 1);
  auto* clean = new TProbe(destroyed, true);
  delete clean;
  EXPECT_EQ(gLifetimeErrors.load(), 1);
  nxSetLifetimeErrorHandler(previous);
}

struct TRoomTag;
struct TOtherRoomTag;
using TRoom = TnxThreadKeptRoom<TRoomTag, std::vector<int64_t>>;

std::vector<int64_t> RoomOf(size_t capacity) {
  std::vector<int64_t> room;
  room.reserve(capacity);
  room.assign(3, 7);
  return room;
}

TEST(nxllMemoryManager, ThreadKeepsTheLargestRoomWithinItsBound) {
  // Empty at first: nothing to take.
  std::vector<int64_t> first;
  TRoom::Take(first);
  EXPECT_EQ(first.capacity(), 0u);

  std::vector<int64_t> medium = RoomOf(100);
  const int64_t* const mediumRoom = medium.data();
  TRoom::Keep(medium, 100 * sizeof(int64_t));  // exactly the bound
  EXPECT_EQ(medium.capacity(), 0u);
  // A smaller room, and one past the bound, leave the kept one.
  std::vector<int64_t> small = RoomOf(10);
  TRoom::Keep(small, 1 << 20);
  EXPECT_EQ(small.capacity(), 10u);
  std::vector<int64_t> large = RoomOf(1000);
  TRoom::Keep(large, 999 * sizeof(int64_t));
  EXPECT_EQ(large.capacity(), 1000u);
  // A vector with a room of its own takes nothing.
  TRoom::Take(small);
  EXPECT_EQ(small.capacity(), 10u);
  // Another tag's room and another thread's are their own.
  std::vector<int64_t> other;
  TnxThreadKeptRoom<TOtherRoomTag, std::vector<int64_t>>::Take(other);
  EXPECT_EQ(other.capacity(), 0u);
  std::thread([] {
    std::vector<int64_t> elsewhere;
    TRoom::Take(elsewhere);
    EXPECT_EQ(elsewhere.capacity(), 0u);
  }).join();

  std::vector<int64_t> taken;
  TRoom::Take(taken);
  EXPECT_EQ(taken.data(), mediumRoom);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.capacity(), 100u);
  // Taken once: the next vector grows its own.
  std::vector<int64_t> after;
  TRoom::Take(after);
  EXPECT_EQ(after.capacity(), 0u);

  // A larger room replaces the kept one, which goes to the giver.
  TRoom::Keep(taken, 1 << 20);
  std::vector<int64_t> larger = RoomOf(500);
  TRoom::Keep(larger, 1 << 20);
  EXPECT_EQ(larger.data(), mediumRoom);
  EXPECT_TRUE(larger.empty());
  TRoom::Take(after);
  EXPECT_EQ(after.capacity(), 500u);
}

}  // namespace
}  // namespace nx
