#include <atomic>
#include <barrier>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nxllSync.h"
#include "nxllSyncPortal.h"

namespace nx {
namespace {

// Counts the threads that have blocked in the portal (each thread once),
// so that a test can wait until a given number of them wait.
class BlockWatch {
public:
  explicit BlockWatch(TnxInternalReadWritePortal& portal) {
    portal.SetBlockHook([this](bool writer) {
      thread_local const BlockWatch* counted = nullptr;
      if (counted == this) return;
      counted = this;
      (writer ? Writers : Readers).fetch_add(1);
      Changed.fetch_add(1);
      Changed.notify_all();
    });
  }
  // Returns once at least the given numbers of threads have blocked.
  void WaitFor(int writers, int readers) {
    for (;;) {
      const int seen = Changed.load();
      if (Writers.load() >= writers && Readers.load() >= readers) return;
      Changed.wait(seen);
    }
  }

private:
  std::atomic<int> Writers{0};
  std::atomic<int> Readers{0};
  std::atomic<int> Changed{0};
};

// The portal is free again: another thread gets the write side at once and
// undisturbed.
void ExpectFree(TnxInternalReadWritePortal& portal) {
  bool undisturbed = false;
  std::thread([&] {
    undisturbed = portal.BeginWrite();
    portal.EndWrite();
  }).join();
  EXPECT_TRUE(undisturbed);
}

TEST(nxllSyncPortal, ThreadStatesKeepOneRecordPerThread) {
  TnxThreadStates states;
  TnxThreadState* a = states.Lookup(7);
  EXPECT_EQ(states.Lookup(7), a);
  TnxThreadState* b = states.Lookup(7 + 16);  // same bucket
  EXPECT_NE(a, b);
  states.Release(a);
  EXPECT_EQ(states.Lookup(7 + 32), a);  // a freed record is reused
  EXPECT_EQ(states.Lookup(7 + 16), b);
}

TEST(nxllSyncPortal, ManyThreadsInOneBucketGetTheirOwnRecords) {
  TnxThreadStates states;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<TnxThreadState*> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t id = 5 + 16 * static_cast<uint32_t>(t + 1);
      start.arrive_and_wait();
      for (int i = 0; i < 1000; ++i) {
        TnxThreadState* s = states.Lookup(id);
        ASSERT_EQ(s->ThreadID.load(), id);
        if (i % 2) states.Release(s);
      }
      got[t] = states.Lookup(id);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    for (int j = i + 1; j < kThreads; ++j) EXPECT_NE(got[i], got[j]);
}

TEST(nxllSyncPortal, ReadersShareThePortal) {
  TnxInternalReadWritePortal portal;
  constexpr int kReaders = 4;
  std::barrier inside(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      TnxPortalReadLock read(portal);
      inside.arrive_and_wait();  // all readers in at once, or a deadlock
    });
  }
  for (auto& t : threads) t.join();
  ExpectFree(portal);
}

TEST(nxllSyncPortal, NestedReadsGoOnWhileAWriterWaits) {
  TnxInternalReadWritePortal portal;
  BlockWatch watch(portal);
  std::atomic<bool> written{false};
  portal.BeginRead();
  std::thread writer([&] {
    EXPECT_TRUE(portal.BeginWrite());
    written = true;
    portal.EndWrite();
  });
  watch.WaitFor(1, 0);
  portal.BeginRead();  // nested: must not wait for the writer
  portal.EndRead();
  EXPECT_FALSE(written.load()) << "the outer read is still held";
  portal.EndRead();
  writer.join();
  EXPECT_TRUE(written.load());
  ExpectFree(portal);
}

TEST(nxllSyncPortal, WriterMayReadAndNestWrites) {
  TnxInternalReadWritePortal portal;
  BlockWatch watch(portal);
  EXPECT_TRUE(portal.BeginWrite());
  portal.BeginRead();
  EXPECT_TRUE(portal.BeginWrite());  // nested write
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    TnxPortalReadLock read(portal);
    readerIn = true;
  });
  watch.WaitFor(0, 1);  // the other thread cannot read meanwhile
  portal.EndWrite();
  portal.EndRead();
  EXPECT_FALSE(readerIn.load());
  portal.EndWrite();
  reader.join();
  EXPECT_TRUE(readerIn.load());
  ExpectFree(portal);
}

TEST(nxllSyncPortal, LoneUpgradeIsUndisturbed) {
  TnxInternalReadWritePortal portal;
  portal.BeginRead();
  EXPECT_TRUE(portal.BeginWrite());
  portal.EndWrite();
  portal.EndRead();
  ExpectFree(portal);
}

TEST(nxllSyncPortal, UpgradedReaderStillHoldsItsRead) {
  TnxInternalReadWritePortal portal;
  BlockWatch watch(portal);
  portal.BeginRead();
  EXPECT_TRUE(portal.BeginWrite());
  portal.EndWrite();
  // Still a reader: a writer has to wait for the EndRead.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    portal.BeginWrite();
    written = true;
    portal.EndWrite();
  });
  watch.WaitFor(1, 0);
  EXPECT_FALSE(written.load());
  portal.EndRead();
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(nxllSyncPortal, OfTwoConcurrentUpgradersExactlyOneIsDisturbed) {
  for (int round = 0; round < 50; ++round) {
    TnxInternalReadWritePortal portal;
    std::barrier bothReading(2);
    std::atomic<int> writersInside{0};
    bool answers[2] = {};
    bool overlapped = false;
    auto upgrader = [&](int i) {
      portal.BeginRead();
      bothReading.arrive_and_wait();
      answers[i] = portal.BeginWrite();
      if (++writersInside != 1) overlapped = true;
      --writersInside;
      portal.EndWrite();
      portal.EndRead();
    };
    std::thread a(upgrader, 0);
    std::thread b(upgrader, 1);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped);
    EXPECT_NE(answers[0], answers[1]) << "round " << round;
    ExpectFree(portal);
  }
}

TEST(nxllSyncPortal, SecondOfTwoQueuedWritersIsDisturbed) {
  TnxInternalReadWritePortal portal;
  BlockWatch watch(portal);
  portal.BeginRead();
  std::mutex answersLock;
  std::vector<bool> answers;
  auto writer = [&] {
    const bool undisturbed = portal.BeginWrite();
    {
      std::lock_guard<std::mutex> guard(answersLock);
      answers.push_back(undisturbed);
    }
    portal.EndWrite();
  };
  std::thread w1(writer);
  std::thread w2(writer);
  watch.WaitFor(2, 0);  // both asked before either was granted
  portal.EndRead();
  w1.join();
  w2.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0]);
  EXPECT_FALSE(answers[1]);
}

TEST(nxllSyncPortal, WaitingWriterBlocksNewReaders) {
  TnxInternalReadWritePortal portal;
  BlockWatch watch(portal);
  std::mutex orderLock;
  std::vector<char> order;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(c);
  };
  portal.BeginRead();  // the long read
  std::thread writer([&] {
    portal.BeginWrite();
    note('W');
    portal.EndWrite();
  });
  watch.WaitFor(1, 0);
  std::thread reader([&] {
    portal.BeginRead();
    note('R');
    portal.EndRead();
  });
  watch.WaitFor(1, 1);  // the new reader waits behind the writer
  portal.EndRead();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<char>{'W', 'R'}));
}

// Reader threads that enter and leave the portal in a loop until stopped,
// counting their entries.
class ReaderStream {
public:
  static constexpr int kThreads = 3;

  explicit ReaderStream(TnxInternalReadWritePortal& portal) {
    for (int t = 0; t < kThreads; ++t) {
      FThreads.emplace_back([this, &portal] {
        while (!FStop.load()) {
          TnxPortalReadLock read(portal);
          Entries.fetch_add(1);
        }
      });
    }
  }
  ~ReaderStream() { Stop(); }
  void WaitForEntries(int64_t count) const {
    while (Entries.load() < count) std::this_thread::yield();
  }
  void Stop() {
    FStop.store(true);
    for (auto& t : FThreads)
      if (t.joinable()) t.join();
  }

  std::atomic<int64_t> Entries{0};

private:
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

// A portal under a stream of readers, with hooks that tell when every
// reader of the stream and a given number of writers wait, and that give
// the readers a chance to overtake when the writer named in ChanceAfter
// ends. The thread that makes the scene is not counted.
class WriterQueueScene {
public:
  explicit WriterQueueScene(int writers)
      : FReadersBlocked(ReaderStream::kThreads), FWritersBlocked(writers) {
    Portal.SetBlockHook([this, maker = std::this_thread::get_id()](bool writer) {
      thread_local const WriterQueueScene* counted = nullptr;
      if (std::this_thread::get_id() == maker || counted == this) return;
      counted = this;
      (writer ? FWritersBlocked : FReadersBlocked).count_down();
    });
    // Runs after the ending writer has given its units back, before the
    // waiting writer is woken: where a writer's end lets readers go, they
    // are seen entering here. A bounded number of yields, not a deadline.
    Portal.SetLeaveHook([this] {
      if (std::this_thread::get_id() != ChanceAfter.load()) return;
      const int64_t before = Readers->Entries.load();
      for (int i = 0; i < 20000 && Readers->Entries.load() == before; ++i)
        std::this_thread::yield();
    });
    Readers.emplace(Portal);
    Readers->WaitForEntries(100);
  }

  // Once every stream reader has blocked, none is between the read event
  // and its unit: they all wait until a writer's end lets them go.
  void WaitUntilAllWait() {
    FWritersBlocked.wait();
    FReadersBlocked.wait();
  }
  // The readers go on once the last writer has gone.
  void ExpectReadersGoOnAfter(int64_t entries) {
    Readers->WaitForEntries(entries + 100);
    Readers->Stop();
    ExpectFree(Portal);
  }

  TnxInternalReadWritePortal Portal;
  std::atomic<std::thread::id> ChanceAfter;

private:
  std::latch FReadersBlocked;
  std::latch FWritersBlocked;

public:
  std::optional<ReaderStream> Readers;  // stopped before the portal goes
};

TEST(nxllSyncPortal, EndingWriterHandsThePortalToTheWaitingWriterBeforeNewReaders) {
  WriterQueueScene scene(1);
  TnxInternalReadWritePortal& portal = scene.Portal;
  scene.ChanceAfter = std::this_thread::get_id();

  ASSERT_TRUE(portal.BeginWrite());  // writer A gets in despite the stream
  int64_t entriesAtGrantOfB = -1;
  std::thread writerB([&] {
    EXPECT_TRUE(portal.BeginWrite());  // A was in before B asked
    entriesAtGrantOfB = scene.Readers->Entries.load();
    portal.EndWrite();
  });
  scene.WaitUntilAllWait();
  const int64_t entriesWhileBWaits = scene.Readers->Entries.load();
  portal.EndWrite();
  writerB.join();
  EXPECT_EQ(entriesAtGrantOfB, entriesWhileBWaits) << "readers overtook the waiting writer";
  scene.ExpectReadersGoOnAfter(entriesWhileBWaits);
}

// Two writers queue behind a long read. The reading thread nests further
// reads while they wait; when it leaves, both writers are served before any
// reader of the stream.
TEST(nxllSyncPortal, QueuedWritersAreAllServedBeforeNewReaders) {
  WriterQueueScene scene(2);
  TnxInternalReadWritePortal& portal = scene.Portal;

  portal.BeginRead();  // the long read
  std::mutex grantsLock;
  std::vector<int64_t> entriesAtGrant;
  auto writer = [&] {
    portal.BeginWrite();
    {
      std::lock_guard<std::mutex> guard(grantsLock);
      if (entriesAtGrant.empty()) scene.ChanceAfter = std::this_thread::get_id();
      entriesAtGrant.push_back(scene.Readers->Entries.load());
    }
    portal.EndWrite();
  };
  std::thread w1(writer);
  std::thread w2(writer);
  scene.WaitUntilAllWait();
  for (int i = 0; i < 3; ++i) {
    portal.BeginRead();  // nested: passes the waiting writers
    portal.EndRead();
  }
  {
    std::lock_guard<std::mutex> guard(grantsLock);
    EXPECT_TRUE(entriesAtGrant.empty()) << "the long read is still held";
  }
  const int64_t entriesWhileWaiting = scene.Readers->Entries.load();
  portal.EndRead();
  w1.join();
  w2.join();
  ASSERT_EQ(entriesAtGrant.size(), 2u);
  EXPECT_EQ(entriesAtGrant[0], entriesWhileWaiting);
  EXPECT_EQ(entriesAtGrant[1], entriesWhileWaiting) << "readers overtook the second writer";
  scene.ExpectReadersGoOnAfter(entriesWhileWaiting);
}

// Readers see a consistent pair and writers exclude one another, while the
// threads also nest reads and upgrade; also when the readers keep the
// portal alive (and leave without counting themselves out).
void MixedLoad(bool readersKeepItAlive);

TEST(nxllSyncPortal, MixedLoadKeepsWritesExclusive) {
  for (const bool readersKeepItAlive : {false, true}) {
    SCOPED_TRACE(readersKeepItAlive ? "readers keep it alive" : "plain");
    MixedLoad(readersKeepItAlive);
  }
}

void MixedLoad(bool readersKeepItAlive) {
  TnxInternalReadWritePortal portal(readersKeepItAlive);
  int64_t first = 0, second = 0;  // guarded only by the portal
  std::atomic<bool> torn{false};
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            TnxPortalWriteLock write(portal);
            ++first;
            ++second;
            break;
          }
          case 1: {
            TnxPortalReadLock read(portal);
            TnxPortalReadLock nested(portal);
            if (first != second) torn = true;
            break;
          }
          case 2: {
            TnxPortalReadLock read(portal);
            if (first != second) torn = true;
            TnxPortalWriteLock upgrade(portal);
            ++first;
            ++second;
            break;
          }
          default: {
            TnxPortalWriteLock write(portal);
            TnxPortalReadLock read(portal);
            ++first;
            ++second;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, kThreads * kRounds * 3 / 4);
  ExpectFree(portal);
}

TEST(nxllSyncPortal, EnsureAndBeginReadInstallsExactlyOnePortal) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<TnxInternalReadWritePortal*> slot{nullptr};
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::barrier allReading(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        TnxInternalReadWritePortal::EnsureAndBeginRead(slot);
        allReading.arrive_and_wait();  // all read the one portal together
        slot.load()->EndRead();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(slot.load(), nullptr);
    ExpectFree(*slot.load());
    delete slot.load();
  }
}

// The destructor waits for the last leaver to finish waking the others: a
// reader that has given its unit back but not yet set the write event must
// not find the portal gone. The leave hook holds the reader at exactly that
// point until the destroyer has either finished or is seen waiting.
TEST(nxllSyncPortal, DestructionWaitsForTheLastLeaverToFinish) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer leaves" : "reader leaves");
    struct {
      TnxInternalReadWritePortal* Portal = new TnxInternalReadWritePortal;
      std::atomic<bool> Draining{false};
      std::atomic<bool> Destroyed{false};
      std::thread Destroyer;
    } run;
    run.Portal->SetBlockHook([&run](bool) { run.Draining.store(true); });
    run.Portal->SetLeaveHook([&run] {
      // The hook itself goes with the portal: keep nothing of it.
      auto& r = run;
      r.Destroyer = std::thread([&r] {
        delete r.Portal;
        r.Destroyed.store(true);
      });
      while (!r.Draining.load() && !r.Destroyed.load()) std::this_thread::yield();
    });
    if (writer) {
      run.Portal->BeginWrite();
      run.Portal->EndWrite();
    } else {
      run.Portal->BeginRead();
      run.Portal->EndRead();
    }
    run.Destroyer.join();
    EXPECT_TRUE(run.Destroyed.load());
  }
}

}  // namespace
}  // namespace nx
