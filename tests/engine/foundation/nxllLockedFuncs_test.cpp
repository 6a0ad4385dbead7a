/*
 * Checks the atomic helpers and the lock-free stack built on one shared head. The first test pins
 * down which helpers answer the old value and which the new. The stack tests then follow nodes and
 * the head's sequence number through pushes, pops, chains and a wrap, and finish with many threads
 * working on the same head.
 */
#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nxllLockedFuncs.h"

namespace nx {
namespace {

TEST(nxllLockedFuncs, InterlockedOperationsAnswerOldOrNewValue) {
  std::atomic<int32_t> v{5};
  // The new value comes before the expected one, and the answer is the value found, whether or not
  // it was replaced.
  EXPECT_EQ(nxInterlockedCompareExchange(v, 9, 4), 5);  // no match
  EXPECT_EQ(v.load(), 5);
  EXPECT_EQ(nxInterlockedCompareExchange(v, 9, 5), 5);
  EXPECT_EQ(v.load(), 9);
  EXPECT_EQ(nxInterlockedIncrement(v), 10);
  EXPECT_EQ(nxInterlockedDecrement(v), 9);
  // Answers the value before the addition, so v is now 12 and the Add below gives 15.
  EXPECT_EQ(nxInterlockedExchangeAdd(v, 3), 9);
  EXPECT_EQ(nxInterlockedAdd(v, 3), 15);
  EXPECT_EQ(nxInterlockedSubtract(v, 20), -5);

  std::atomic<intptr_t> p{100};
  EXPECT_EQ(nxInterlockedAddPointer(p, -40), 60);

  int a = 0, b = 0;
  std::atomic<int*> ptr{&a};
  EXPECT_EQ(nxInterlockedCompareExchangePointer(ptr, &b, nullptr), &a);
  EXPECT_EQ(ptr.load(), &a);
  EXPECT_EQ(nxInterlockedCompareExchangePointer(ptr, &b, &a), &a);
  EXPECT_EQ(nxInterlockedExchangePointer(ptr, nullptr), &b);
  EXPECT_EQ(ptr.load(), nullptr);
}

struct alignas(8) Node {
  // Must stay the first member: the stack is handed plain void pointers and keeps its link at the
  // start of the node.
  void* Next = nullptr;
  int Value = 0;
};

TEST(nxllLockedFuncs, StackHeadPopPushAndSequence) {
  TnxAtomicStackHead head;
  nxAtomicStackInit(head);
  EXPECT_EQ(nxAtomicStackPop(head), nullptr);
  EXPECT_EQ(nxAtomicStackSequence(head), 0u);  // an empty pop writes nothing
  EXPECT_EQ(nxAtomicStackTakeAll(head), nullptr);
  EXPECT_EQ(nxAtomicStackSequence(head), 0u);

  Node n1, n2;
  nxAtomicStackPush(head, &n1);
  EXPECT_EQ(nxAtomicStackPop(head), &n1);
  // One push and one pop, each adding 1.
  EXPECT_EQ(nxAtomicStackSequence(head), 2u);
  EXPECT_TRUE(nxAtomicStackIsEmpty(head));

  nxAtomicStackPush(head, &n1);
  nxAtomicStackPush(head, &n2);
  EXPECT_EQ(n2.Next, &n1);
  EXPECT_EQ(nxAtomicStackPop(head), &n2);
  EXPECT_EQ(nxAtomicStackPop(head), &n1);
}

TEST(nxllLockedFuncs, StackHeadChainsAndTakeAll) {
  TnxAtomicStackHead head;
  Node bottom, c1, c2, c3;
  nxAtomicStackPush(head, &bottom);
  c1.Next = &c2;
  c2.Next = &c3;
  // The caller links the chain itself and passes both ends. The push ties the last node to the old
  // first one, which it also returns.
  EXPECT_EQ(nxAtomicStackPushChain(head, &c1, &c3), &bottom);
  EXPECT_EQ(c3.Next, &bottom);
  const uint32_t sequence = nxAtomicStackSequence(head);
  EXPECT_EQ(nxAtomicStackTakeAll(head), &c1);
  EXPECT_TRUE(nxAtomicStackIsEmpty(head));
  // The tag keeps growing, so an old {first, tag} pair can never match.
  EXPECT_NE(nxAtomicStackSequence(head), sequence);
}

TEST(nxllLockedFuncs, SequenceWrapsWithinItsBits) {
  TnxAtomicStackHead head;
  Node n;
  // Starts from the highest sequence number, so the push has to wrap to 0 without spilling into
  // the pointer packed beside it.
  head.Value.store(TnxAtomicStackHead::Pack(nullptr, TnxAtomicStackHead::kSequenceMask));
  nxAtomicStackPush(head, &n);
  EXPECT_EQ(nxAtomicStackSequence(head), 0u);
  EXPECT_EQ(nxAtomicStackPop(head), &n);
}

// Threads keep taking nodes off one shared head and putting them back; at
// the end every node is there exactly once.
TEST(nxllLockedFuncs, ManyThreadsLoseNoNode) {
  constexpr int kThreads = 8;
  constexpr int kNodes = 256;
  constexpr int kRounds = 20000;
  // Sized once and never resized, because the head stores the addresses of these nodes.
  std::vector<Node> nodes(kNodes);
  TnxAtomicStackHead head;
  for (int i = 0; i < kNodes; ++i) {
    nodes[i].Value = i;
    nxAtomicStackPush(head, &nodes[i]);
  }
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<void*> held;
      for (int r = 0; r < kRounds; ++r) {
        if (void* n = nxAtomicStackPop(head)) held.push_back(n);
        // Odd rounds put a node back and even rounds do so only above three, so a thread holds at
        // most 4 nodes and all 8 together at most 32 of the 256.
        if (held.size() > 3 || (r & 1)) {
          if (!held.empty()) {
            nxAtomicStackPush(head, held.back());
            held.pop_back();
          }
        }
      }
      // Hands back what is still held, or the final count would fall short.
      for (void* n : held) nxAtomicStackPush(head, n);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> seen;
  while (void* n = nxAtomicStackPop(head)) seen.push_back(static_cast<Node*>(n)->Value);
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kNodes));
  // Sorted values equal to 0 to 255 rule out both a lost node and one that appears twice.
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace nx
