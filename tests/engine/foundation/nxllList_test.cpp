/*
 * Checks the pointer lists, their sorted variants, the guards that share them between threads and
 * the fast string lists. The pointer list tests use small numbers as items and compare the whole
 * order after each change, along with capacity, generation and attached data. The guard tests
 * start threads together on a barrier and read the results after joining them. Locks are objects
 * whose scope holds the list, so a guard has to outlive the locks taken on it.
 */
#include <atomic>
#include <barrier>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SysUtils.h"
#include "platform/ExceptionText.h"
#include "nxllList.h"

namespace nx {
namespace {

// Items are compared and moved here but never followed, so a number can pose as a pointer. P(0) is
// a null item.
void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }
uintptr_t N(void* p) { return reinterpret_cast<uintptr_t>(p); }

template <class Action>
std::string ListError(Action&& action) {
  // Returns the error's text, so a check can compare the reported index as well as the fact that
  // it failed.
  return ExceptionText<EListError>(action);
}

// Copies the order out as numbers, so one comparison covers count and sequence and a failure
// prints readable values.
std::vector<uintptr_t> Items(const TnxBaseList& list) {
  std::vector<uintptr_t> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(N(list[i]));
  return out;
}

// Counts how often each instance is destroyed.
class TCounted : public TnxObject {
public:
  explicit TCounted(std::vector<int>& deaths, int id) : Deaths(deaths), Id(id) {}
  // A count rather than a flag, so destroying an object twice shows as 2. The vector is held by
  // reference and must outlive the list.
  ~TCounted() override { ++Deaths[Id]; }

private:
  std::vector<int>& Deaths;
  int Id;
};

TEST(nxllList, GrowthSteps) {
  // Up to 8 a list grows by 4, from 9 to 64 by 16, and above that by a quarter: 80 gives 100 and
  // 1000 gives 1250. The rows sit on the edges of these steps.
  struct Case {
    int32_t from, to;
  } cases[] = {{0, 4}, {4, 8}, {8, 12}, {9, 25}, {12, 28}, {64, 80}, {80, 100}, {1000, 1250}};
  for (const auto& c : cases) {
    TnxList list(c.from);
    EXPECT_EQ(list.Capacity(), c.from);
    list.Grow();
    EXPECT_EQ(list.Capacity(), c.to) << "from " << c.from;
  }
  TnxList list;
  for (int i = 0; i < 13; ++i) list.Add(P(i + 1));
  EXPECT_EQ(list.Capacity(), 28);  // 0 -> 4 -> 8 -> 12 -> 28
  EXPECT_EQ(Items(list).back(), 13u);
}

TEST(nxllList, IndexErrorsNameTheIndex) {
  TnxList list;
  // On an empty list Last answers null, whereas GetItem raises an error for a bad index.
  EXPECT_EQ(list.Last(), nullptr);
  list.Add(P(10));
  list.Add(P(20));
  EXPECT_EQ(list.Last(), P(20));
  EXPECT_EQ(ListError([&] { list.GetItem(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(ListError([&] { list.GetItem(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ListError([&] { list.Delete(2); }), "List index out of bounds (2)");
  // Insert accepts 0 to Count, one more than the other calls. With two items 2 would append, and 3
  // is the first index refused.
  EXPECT_EQ(ListError([&] { list.Insert(3, P(1)); }), "List index out of bounds (3)");
  EXPECT_EQ(ListError([&] { list.Insert(-1, P(1)); }), "List index out of bounds (-1)");
  // The capacity may not drop below the two items present, nor reach 134217728, which is 2 to the
  // power 27.
  EXPECT_EQ(ListError([&] { list.SetCapacity(1); }), "List capacity out of bounds (1)");
  EXPECT_EQ(ListError([&] { list.SetCapacity(134217728); }),
            "List capacity out of bounds (134217728)");
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{10, 20}));  // unchanged
  list.Insert(2, P(30));  // at Count appends
  list.Insert(0, P(5));
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{5, 10, 20, 30}));
}

TEST(nxllList, ChangesBumpTheGeneration) {
  TnxList list;
  int32_t g = list.Generation();
  // Compares with the value last seen and then remembers the new one, so each call covers just the
  // steps since the previous call.
  auto changed = [&] {
    const bool c = list.Generation() != g;
    g = list.Generation();
    return c;
  };
  list.Add(P(1));
  EXPECT_TRUE(changed());
  list.Insert(0, P(2));
  EXPECT_TRUE(changed());
  EXPECT_EQ(list.Remove(P(7)), -1);
  EXPECT_FALSE(changed());
  // P(2) was inserted in front, so P(1) is found at index 1. Remove answers that index, or -1 when
  // nothing matches.
  EXPECT_EQ(list.Remove(P(1)), 1);
  EXPECT_TRUE(changed());
  list.Clear();
  EXPECT_TRUE(changed());
  list.Clear();  // nothing to clear
  EXPECT_FALSE(changed());
  list.Sort([](void*, void*) { return 0; });  // empty: nothing happens
  EXPECT_FALSE(changed());
  list.Add(P(3));
  // The result is dropped on purpose: the call absorbs the Add, so that the next check sees the
  // Sort alone.
  changed();
  list.Sort([](void*, void*) { return 0; });  // a lone item swaps with itself
  EXPECT_TRUE(changed());
}

TEST(nxllList, ClearReturnsToTheInitialCapacity) {
  TnxList list(5);
  for (int i = 0; i < 40; ++i) list.Add(P(i));
  EXPECT_GT(list.Capacity(), 5);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 5);
  // A negative initial capacity counts as 0.
  TnxList negative(-3);
  EXPECT_EQ(negative.Capacity(), 0);
}

TEST(nxllList, OwnedDataObjectsDieWithTheirItems) {
  std::vector<int> deaths(4);
  {
    // The flags after the capacity switch on the data slots and the ownership of the objects in
    // them.
    TnxList list(0, true, true);
    for (int i = 0; i < 4; ++i) list.AddWithObject(P(i), new TCounted(deaths, i));
    list.Delete(1);
    EXPECT_EQ(deaths, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{0, 2, 3}));
    EXPECT_EQ(list.Remove(P(3)), 2);
    EXPECT_EQ(deaths, (std::vector<int>{0, 1, 0, 1}));
    list.Clear();
    EXPECT_EQ(deaths, (std::vector<int>{1, 1, 1, 1}));
    // Number 2 has already died once in Clear, so its count of 2 after the block shows that the
    // list's destructor freed this new object.
    list.AddWithObject(P(9), new TCounted(deaths, 2));
  }
  EXPECT_EQ(deaths, (std::vector<int>{1, 1, 2, 1}));  // freed with the list

  // Without UseData there is nothing to own.
  TnxList plain(0, false, true);
  // Ownership asked for without data slots is turned off, and data passed to such a list is
  // dropped.
  EXPECT_FALSE(plain.FreeDataObjects());
  plain.AddWithData(P(1), P(2));
  EXPECT_EQ(plain.GetData(0), nullptr);
}

TEST(nxllList, DataFollowsItsItem) {
  TnxList list(0, true);
  list.AddWithData(P(3), P(30));
  list.AddWithData(P(1), P(10));
  // Insert takes no data, so this item's slot is null. The null has to travel with item 2 through
  // the sort, just as 10 stays with item 1 and 30 with item 3.
  list.Insert(1, P(2));
  list.AddWithData(P(4), P(40));
  list.Sort([](void* a, void* b) { return N(a) < N(b) ? -1 : (N(a) > N(b) ? 1 : 0); });
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 2, 3, 4}));
  EXPECT_EQ(N(list.GetData(0)), 10u);
  EXPECT_EQ(list.GetData(1), nullptr);
  EXPECT_EQ(N(list.GetData(2)), 30u);
  list.Delete(0);
  EXPECT_EQ(list.GetData(0), nullptr);
  EXPECT_EQ(N(list.GetData(1)), 30u);
}

TEST(nxllList, SortOrdersAnyInputAndSurvivesABadComparison) {
  // A fixed seed gives the same input in each run.
  std::mt19937 random(7);
  for (int size : {2, 3, 17, 1000}) {
    TnxList list;
    std::vector<uintptr_t> expected;
    for (int i = 0; i < size; ++i) {
      // Values run from 1 to 50, so the list of 1000 is bound to hold many equal items.
      const uintptr_t v = random() % 50 + 1;
      list.Add(P(v));
      expected.push_back(v);
    }
    std::sort(expected.begin(), expected.end());
    list.Sort([](void* a, void* b) { return N(a) < N(b) ? -1 : (N(a) > N(b) ? 1 : 0); });
    EXPECT_EQ(Items(list), expected);
  }
  // A comparison that contradicts itself leaves the order undefined but
  // must not lead the sort out of the list.
  TnxList list;
  for (int i = 0; i < 200; ++i) list.Add(P(i + 1));
  // Even an item compared with itself counts as smaller, so a scan that waits for an equal item to
  // stop it would run on past the end.
  list.Sort([](void*, void*) { return -1; });
  list.Sort([](void*, void*) { return 1; });
  list.Sort([&](void*, void*) { return static_cast<int>(random() % 3) - 1; });
  EXPECT_EQ(list.Count(), 200);
}

TEST(nxllList, SortedFindGivesInsertionPoints) {
  TnxSortedList list;
  int32_t index = -1;
  EXPECT_FALSE(list.Find(P(4), index));
  EXPECT_EQ(index, 0);
  for (uintptr_t v : {5, 1, 3}) list.Add(P(v));
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 3, 5}));
  // With 1, 3, 5 in the list, a miss still sets the index to where the item would go: 4 gives 2,
  // and 6 gives 3, which is Count.
  struct Case {
    uintptr_t item;
    bool found;
    int32_t index;
  } cases[] = {{0, false, 0}, {1, true, 0}, {2, false, 1}, {3, true, 1},
               {4, false, 2}, {5, true, 2}, {6, false, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(list.Find(P(c.item), index), c.found) << c.item;
    EXPECT_EQ(index, c.index) << c.item;
    EXPECT_EQ(list.IndexOf(P(c.item)), c.found ? c.index : -1) << c.item;
  }
}

TEST(nxllList, SortedListRefusesDuplicates) {
  TnxSortedList list(0, true);
  list.AddWithData(P(2), P(20));
  list.AddWithData(P(1), P(10));
  const int32_t generation = list.Generation();
  // A duplicate is no error: the answer is the index of the item already there, and the new data
  // 99 is ignored.
  EXPECT_EQ(list.AddWithData(P(2), P(99)), 1);
  EXPECT_EQ(list.Add(P(1)), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Generation(), generation);
  EXPECT_EQ(N(list.GetData(1)), 20u);  // the first one keeps its data
}

class TReversed : public TnxSortedList {
public:
  int8_t Compare(void* a, void* b) const override {
    // Swapping the arguments reverses the order. Adding and searching must both go through this
    // override, or IndexOf would look on the wrong side.
    return TnxSortedList::Compare(b, a);
  }
};

TEST(nxllList, SortedListUsesTheDescendantsOrder) {
  TReversed list;
  for (uintptr_t v : {2, 9, 4}) list.Add(P(v));
  EXPECT_EQ(Items(list), (std::vector<uintptr_t>{9, 4, 2}));
  EXPECT_EQ(list.IndexOf(P(2)), 2);
}

TEST(nxllList, PortalGuardLetsReadersShare) {
  TnxListPortal guard(std::make_unique<TnxSortedList>());
  guard.Add(P(3));
  guard.Add(P(1));
  constexpr int kReaders = 3;
  // Each reader waits here while holding its lock. If the guard let in one reader at a time, the
  // barrier would never fill and the test would hang instead of failing.
  std::barrier inside(kReaders);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      TnxListReadLock<TnxSortedList> list(guard);
      inside.arrive_and_wait();  // every reader holds the list at once
      if (list->IndexOf(P(3)) == 1) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), kReaders);
  EXPECT_TRUE(guard.Remove(P(1)));
  EXPECT_FALSE(guard.Remove(P(1)));
}

TEST(nxllList, GuardsSerialiseWriters) {
  std::vector<std::unique_ptr<TnxListSyncAccess>> guards;
  guards.push_back(std::make_unique<TnxListPadlock>(std::make_unique<TnxList>()));
  guards.push_back(std::make_unique<TnxListPortal>(std::make_unique<TnxList>()));
  for (auto& guard : guards) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread has its own range of values, thread 1 for example 2001 to 4000, so no thread
        // can remove another's items.
        for (int i = 0; i < kPerThread; ++i) guard->Add(P(t * kPerThread + i + 1));
        for (int i = 0; i < kPerThread; i += 2) guard->Remove(P(t * kPerThread + i + 1));
      });
    }
    for (auto& t : threads) t.join();
    TnxListReadLock<TnxList> list(*guard);
    // Each thread adds 2000 and removes every second one, which leaves 4 * 1000 = 4000. A lost
    // update would change the count.
    EXPECT_EQ(list->Count(), kThreads * kPerThread / 2);
  }
}

// Destroying a portal guard waits for the readers still inside before the
// list goes: the list notes whether it died under a reader.
TEST(nxllList, PortalGuardKeepsItsListUntilTheReadersHaveLeft) {
  std::atomic<bool> reading{false};
  std::atomic<bool> freedUnderReader{false};
  std::atomic<bool> listFreed{false};
  std::atomic<bool> destroyerWaits{false};
  struct TWatchedList : TnxList {
    std::function<void()> OnFree;
    ~TWatchedList() override { OnFree(); }
  };
  auto list = std::make_unique<TWatchedList>();
  // Must be set before the guard takes the list, because the destructor calls it, and calling an
  // empty std::function throws.
  list->OnFree = [&] {
    if (reading.load()) freedUnderReader.store(true);
    listFreed.store(true);
  };
  auto* guard = new TnxListPortal(std::move(list));
  // Tells this thread that the destroyer has been blocked, so the reader is sure to leave while
  // the other side waits.
  guard->SetBlockHook([&](bool) { destroyerWaits.store(true); });
  guard->BeginRead();
  reading.store(true);
  std::thread destroyer([guard] { delete guard; });
  while (!destroyerWaits.load() && !listFreed.load()) std::this_thread::yield();
  // Cleared before EndRead, since the list may be freed as soon as the reader leaves. In the other
  // order a correct guard could be reported as freeing too early.
  reading.store(false);
  guard->EndRead();
  destroyer.join();
  EXPECT_TRUE(listFreed.load());
  EXPECT_FALSE(freedUnderReader.load());
}

TEST(nxllList, GuardOwnsItsListAndItsData) {
  std::vector<int> deaths(1);
  {
    TnxListPadlock guard(std::make_unique<TnxList>(0, true, true));
    // Declared after the guard, so the lock is released before the guard and its list are
    // destroyed.
    TnxListWriteLock<TnxList> list(guard);
    list->AddWithObject(P(1), new TCounted(deaths, 0));
  }
  EXPECT_EQ(deaths[0], 1);
}

TEST(nxllList, FastStringListsCompareOrdinally) {
  TnxFastStringListCS cs;
  for (const char* s : {"a", "B", "\xE9", "b"}) cs.Add(s);
  ASSERT_EQ(cs.Count(), 4);
  EXPECT_EQ(cs[0], "B");
  EXPECT_EQ(cs[1], "a");
  EXPECT_EQ(cs[2], "b");
  EXPECT_EQ(cs[3], "\xE9");  // bytes compare unsigned

  TnxFastStringListCS strict(dupError);
  strict.Add("x");
  EXPECT_EQ(ListError([&] { strict.Add("x"); }), "String list does not allow duplicates");
  strict.Add("X");  // case matters

  TnxFastStringListIC ic;
  // This list needs sorting switched on before the first Add; the case-sensitive list above came
  // out sorted without it.
  ic.SetSorted(true);
  for (const char* s : {"abc", "ABC", "ab", "[", "Z"}) ic.Add(s);
  // "[" sits between "Z" and "a" only when letters are folded to upper case.
  ASSERT_EQ(ic.Count(), 4);
  EXPECT_EQ(ic[0], "ab");
  EXPECT_EQ(ic[1], "abc");
  EXPECT_EQ(ic[2], "Z");
  EXPECT_EQ(ic[3], "[");
  EXPECT_EQ(ic.IndexOf("AbC"), 1);

  // Folding covers the ASCII letters alone: "\xE9" and "\xC9" stay different even when case is
  // ignored, and compare by byte value.
  struct Case {
    const char* a;
    const char* b;
    bool caseSensitive;
    int sign;
  } cases[] = {{"abc", "ABC", false, 0}, {"abc", "ABC", true, 1}, {"ab", "abc", false, -1},
               {"", "", true, 0},        {"\xE9", "\xC9", false, 1}};
  for (const auto& c : cases) {
    TnxFastStringList list;
    list.SetCaseSensitive(c.caseSensitive);
    const int r = list.CompareStrings(c.a, c.b);
    // Just the sign of the result is compared, so its size does not matter.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace nx
