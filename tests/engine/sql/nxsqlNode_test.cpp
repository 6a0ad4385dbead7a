// The node framework: equality of nil nodes, ancestry, owner searches, the
// raisers' texts, statement roots and their nested roots, moves between
// statements, the lock node's padlock under racing threads, and its
// action that runs only while no use holds the node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SqlTestNodes.h"
#include "SqlTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, Clang through __has_feature. That test sits in an
// #if of its own because a preprocessor without __has_feature could not parse the call on the
// #elif line.
#define NX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef NX_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace nx::test {
namespace {

// Turns a raise into text that can be compared. The two bracketed answers are markers: an expected
// message never equals them, so a wrong exception type or a missing raise shows up as a readable
// mismatch. The coded type is caught first and gives its marker whatever its message says.
std::string RaisedText(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const EnxBaseException&) {
    return "<coded exception>";
  } catch (const Exception& e) {
    return e.Message;
  }
  return "<nothing raised>";
}

// The child is built with the parent's item list as its parent and then handed to that list, which
// owns it from there on. The reference stays good only as long as the list keeps the child.
TnxTestStatement& AddStatement(TnxTestStatement& parent) {
  auto child = std::make_unique<TnxTestStatement>(parent.Items.get());
  // Taken before the move, which leaves child empty.
  auto& ref = *child;
  parent.Items->Add(std::move(child));
  return ref;
}

class nxsqlNodeTree : public ::testing::Test {
protected:
  TSqlNodeClassesScope Classes;
};

TEST_F(nxsqlNodeTree, NilNodesAndListsCompare) {
  TnxSqlColumn column(nullptr);
  TnxSqlNodeList list(nullptr);
  EXPECT_TRUE(TnxSqlNode::NodesEqual(nullptr, nullptr));
  EXPECT_FALSE(TnxSqlNode::NodesEqual(&column, nullptr));
  EXPECT_FALSE(TnxSqlNode::NodesEqual(nullptr, &column));
  EXPECT_TRUE(TnxSqlNodeList::ListsEqual(nullptr, nullptr));
  EXPECT_FALSE(TnxSqlNodeList::ListsEqual(&list, nullptr));
  EXPECT_FALSE(TnxSqlNodeList::ListsEqual(nullptr, &list));
  TnxSqlNodeList other(nullptr);
  // Two distinct lists without items are equal; one item on one side is enough to part them.
  EXPECT_TRUE(TnxSqlNodeList::ListsEqual(&list, &other));
  other.Add(std::make_unique<TnxSqlColumn>(&other));
  EXPECT_FALSE(TnxSqlNodeList::ListsEqual(&list, &other));
  // A column and a list are never equal, whichever asks.
  EXPECT_FALSE(column.Equals(&list));
  EXPECT_FALSE(list.Equals(&column));
}

TEST_F(nxsqlNodeTree, ListsCompareItemsInOrderAndCopyUnderTheirCloneParent) {
  TnxTestStatement owner(nullptr);
  TnxSqlNodeList a(&owner), b(&owner);
  for (const char* name : {"x", "y"}) {
    auto column = std::make_unique<TnxSqlColumn>(&a);
    column->SetColumnName(name);
    a.Add(std::move(column));
  }
  // The same letters in upper case and reverse order, so position 0 compares x with Y.
  for (const char* name : {"Y", "X"}) {
    auto column = std::make_unique<TnxSqlColumn>(&b);
    column->SetColumnName(name);
    b.Add(std::move(column));
  }
  EXPECT_FALSE(a.Equals(&b));
  TnxSqlNodeList copy(&owner);
  copy.Assign(a);
  EXPECT_TRUE(copy.Equals(&a));
  // The copied item hangs under owner, the parent the copy was built with, and not under the copy
  // or under list a.
  EXPECT_EQ(copy.GetItem(0)->Parent(), &owner);
  EXPECT_EQ(copy.GetSqlText(), u" x,  y");
  EXPECT_EQ(copy.IndexOf(copy.GetItem(1)), 1);
  // IndexOf goes by identity: a's second item equals the copy's second item, as the comparison
  // above showed, and still is not found.
  EXPECT_EQ(copy.IndexOf(a.GetItem(1)), -1);
  copy.Insert(0, std::make_unique<TnxSqlColumn>(&copy));
  EXPECT_EQ(copy.GetCount(), 3);
  copy.Clear();
  EXPECT_EQ(copy.GetCount(), 0);
}

TEST_F(nxsqlNodeTree, ANodeIsNotItsOwnAncestor) {
  TnxTestStatement top(nullptr);
  TnxTestStatement& middle = AddStatement(top);
  TnxTestStatement& bottom = AddStatement(middle);
  // The chain is top, middle, bottom, each in the item list of the one before. The search begins
  // above the node it is given, so a node does not find itself, and nil has no ancestors.
  EXPECT_FALSE(top.IsAncestorOf(&top));
  EXPECT_TRUE(top.IsAncestorOf(&bottom));
  EXPECT_TRUE(middle.IsAncestorOf(&bottom));
  EXPECT_FALSE(bottom.IsAncestorOf(&middle));
  EXPECT_FALSE(top.IsAncestorOf(nullptr));
}

TEST_F(nxsqlNodeTree, TheOwnerSelectIsCachedOnlyOnceFound) {
  TnxTestStatement top(nullptr);
  auto column = std::make_unique<TnxSqlColumn>(top.Items.get());
  TnxSqlColumn& loose = *column;
  top.Items->Add(std::move(column));
  // Asked while no select encloses the column. If this nil were kept as an answer, the last check
  // of the test would fail.
  EXPECT_EQ(loose.GetOwnerSelect(), nullptr);

  auto select = std::make_unique<TnxTestSelect>(top.Items.get());
  TnxTestSelect& query = *select;
  top.Items->Add(std::move(select));
  auto inner = std::make_unique<TnxSqlColumn>(query.Items.get());
  TnxSqlColumn& inside = *inner;
  query.Items->Add(std::move(inner));
  EXPECT_EQ(inside.GetOwnerSelect(), &query);
  // A select counts as its own owner.
  EXPECT_EQ(query.GetOwnerSelect(), &query);

  // Moved out of the query, the column forgets it; the loose column, moved
  // in, finds it although it asked before.
  inside.Reparent(top.Items.get());
  EXPECT_EQ(inside.GetOwnerSelect(), nullptr);
  loose.Reparent(query.Items.get());
  EXPECT_EQ(loose.GetOwnerSelect(), &query);
}

TEST_F(nxsqlNodeTree, TheRaisersWordTheirErrors) {
  auto scan = ScanSql(u"x\n  \"Tab\" col");
  // Stops here on a failed scan, before its tokens are fetched.
  ASSERT_TRUE(scan.Ok);
  PTokenEntry tab = scan.List->GetToken(1);
  PTokenEntry col = scan.List->GetToken(2);
  TnxSqlColumn self(nullptr);
  TnxSqlNodeList other(nullptr);
  struct TCase {
    // Called only in the loop below, so what the lambdas capture by reference, and the scan that
    // holds the tokens, must live until the test ends.
    std::function<void()> Raise;
    // Compared whole, so doubled blanks before a position and the quotes around names count.
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {[] { TnxSqlNode::RaiseStatementError("boom"); }, "Error in statement: boom"},
      {[] { TnxSqlNode::RaiseUnknownColumn("c"); }, "Error in statement: Unknown column: c"},
      {[] { TnxSqlNode::RaiseUnknownQualifiedColumn("t", "c"); },
       "Error in statement: Unknown column: t.c"},
      {[&] { TnxSqlNode::RaiseUnknownColumnAt(col); },
       "Error in statement: Unknown column col at line 2, pos 9"},
      {[] { TnxSqlNode::RaiseUnresolvedIdentifier("\"T\"", "'c'", " here"); },
       "Error in statement: Unable to resolve the identifier \"T\".\"c\" here"},
      {[] { TnxSqlNode::RaiseUnresolvedIdentifier("", "c", ""); },
       "Error in statement: Unable to resolve the identifier \"c\""},
      {[] { TnxSqlNode::RaiseCannotOpenTable("Orders"); },
       "Error in statement: Unable to open table: \"Orders\""},
      {[&] { TnxSqlNode::RaiseCannotOpenTableAt(tab); },
       "Error in statement: Unable to open table \"Tab\"  at line 2, pos 3"},
      {[] { TnxSqlNode::RaiseInvalidColumnReference(""); },
       "Error in statement: Invalid column reference"},
      {[] { TnxSqlNode::RaiseInvalidColumnReference("x"); },
       "Error in statement: Invalid column reference:x"},
      {[] { TnxSqlNode::RaiseTypeMismatch(" (a <> b)"); },
       "Error in statement: Type mismatch (a <> b)"},
      {[] { TnxSqlNode::RaiseNotImplemented("Foo"); },
       "Error in statement: Method not implemented:Foo"},
      {[&] { self.RaiseNotCompatible(other); }, "TnxSqlNodeList not compatible with TnxSqlColumn"},
      {[&] { TnxSqlExprNode::RaiseOperandMismatch(col); },
       "Error in statement: Operator/operand mismatch  at line 2, pos 9"},
      {[] { TnxSqlExprNode::RaiseOperandMismatch(nullptr); },
       "Error in statement: Operator/operand mismatch"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RaisedText(cases[i].Raise), cases[i].Text);
  }
}

TEST_F(nxsqlNodeTree, AColumnRequestAtTheTopIsNilOrRaised) {
  TnxTestStatement top(nullptr);
  TnxSqlColumn& asker = static_cast<TnxSqlColumn&>(
      *top.Items->Add(std::make_unique<TnxSqlColumn>(top.Items.get())));
  bool isOuter = false;
  // With the last argument false an unresolved name gives nil; with true the same request raises.
  EXPECT_EQ(asker.ResolveColumn(nullptr, false, "t", "c", "", nullptr, 0, isOuter, false),
            nullptr);
  EXPECT_EQ(asker.ResolveColumn(nullptr, false, "", "c", "", nullptr, 0, isOuter, false),
            nullptr);
  // The position text brings its own leading blank. The qualified message adds one more before it,
  // hence two blanks in the first text and one in the second.
  EXPECT_EQ(RaisedText([&] {
              asker.ResolveColumn(nullptr, false, "t", "c", " at line 1, pos 2", nullptr, 0,
                                  isOuter, true);
            }),
            "No node could resolve the column t.c  at line 1, pos 2");
  EXPECT_EQ(RaisedText([&] {
              asker.ResolveColumn(nullptr, false, "", "c", " at line 1, pos 2", nullptr, 0,
                                  isOuter, true);
            }),
            "Unknown column c at line 1, pos 2");
}

TEST_F(nxsqlNodeTree, NestedRootsTakeTheProxyAndTheIAndBSwitchesButNotS) {
  TnxTestStatement top(nullptr);
  TnxTestStatement& middle = AddStatement(top);
  TnxTestStatement& bottom = AddStatement(middle);
  // Only the directly nested statement is listed: bottom is an entry of middle, not of top.
  EXPECT_EQ(top.ChildRootCount(), 1);
  EXPECT_EQ(top.ChildRoot(0), &middle);
  EXPECT_EQ(middle.ChildRoot(0), &bottom);
  EXPECT_TRUE(bottom.DirectiveI());
  EXPECT_TRUE(bottom.DirectiveS());
  EXPECT_FALSE(bottom.DirectiveB());

  // The cast pointer serves as a recognizable value to compare; dereferencing it as a proxy would
  // be undefined.
  auto* proxy = reinterpret_cast<TnxSqlDatabaseProxy*>(&top);  // a link only
  top.SetDatabaseProxy(proxy);
  top.SetDirectiveI(false);
  top.SetDirectiveB(true);
  top.SetDirectiveS(false);
  EXPECT_EQ(bottom.DatabaseProxy(), proxy);
  EXPECT_FALSE(bottom.DirectiveI());
  EXPECT_TRUE(bottom.DirectiveB());
  EXPECT_TRUE(middle.DirectiveS());
  EXPECT_FALSE(top.DirectiveS());

  // A nested statement stays listed until it is freed.
  top.Items->Clear();
  // Freeing middle took its entry out of top. The references middle and bottom are dead from here
  // on.
  EXPECT_EQ(top.ChildRootCount(), 0);
}

TEST_F(nxsqlNodeTree, AMovedStatementLeavesItsOldRootWhichMayGoFirst) {
  auto oldTop = std::make_unique<TnxTestStatement>(nullptr);
  TnxTestStatement newTop(nullptr);
  auto moved = std::make_unique<TnxTestStatement>(oldTop->Items.get());
  TnxTestStatement& nested = AddStatement(*moved);
  ASSERT_EQ(oldTop->ChildRootCount(), 1);

  // The parent link is changed first and ownership is passed to the new list afterwards; moved
  // still owns the statement in between.
  moved->Reparent(newTop.Items.get());
  TnxTestStatement& ref = *moved;
  newTop.Items->Add(std::move(moved));
  EXPECT_EQ(oldTop->ChildRootCount(), 0);
  ASSERT_EQ(newTop.ChildRootCount(), 1);
  EXPECT_EQ(newTop.ChildRoot(0), &ref);
  EXPECT_EQ(ref.Root(), &newTop);
  // A statement is the root of what lies under it, so nested keeps pointing at ref while only
  // ref's own root changed.
  EXPECT_EQ(nested.Root(), &ref);

  oldTop.reset();  // nothing of it is reached afterwards (ASan)
  // Set after the move and after the old root is gone: the value has to travel from newTop through
  // ref to nested.
  newTop.SetDatabaseProxy(reinterpret_cast<TnxSqlDatabaseProxy*>(&newTop));
  EXPECT_EQ(nested.DatabaseProxy(), reinterpret_cast<TnxSqlDatabaseProxy*>(&newTop));
}

TEST_F(nxsqlNodeTree, AMovedExpressionTakesTheNewRootDownToTheNestedStatements) {
  TnxTestStatement a(nullptr), b(nullptr);
  // A list (not a statement) in A holding a column and a nested statement.
  auto list = std::make_unique<TnxSqlNodeList>(a.Items.get());
  auto* column = list->Add(std::make_unique<TnxSqlColumn>(list.get()));
  auto* nested =
      static_cast<TnxTestStatement*>(list->Add(std::make_unique<TnxTestStatement>(list.get())));
  TnxTestStatement& deeper = AddStatement(*nested);
  // The nested statement is registered with a through the parent links alone; the list between
  // them has not been added to a's items.
  ASSERT_EQ(a.ChildRootCount(), 1);
  EXPECT_EQ(column->Root(), &a);

  list->Reparent(b.Items.get());
  EXPECT_EQ(list->Root(), &b);
  EXPECT_EQ(column->Root(), &b);
  EXPECT_EQ(nested->Root(), &b);
  // The new root stops at the first nested statement: deeper belongs to nested, which moved as a
  // whole.
  EXPECT_EQ(deeper.Root(), nested);
  EXPECT_EQ(a.ChildRootCount(), 0);
  ASSERT_EQ(b.ChildRootCount(), 1);
  EXPECT_EQ(b.ChildRoot(0), nested);
  b.Items->Add(std::move(list));

  // SetRoot alone moves a statement's entry too.
  TnxTestStatement c(nullptr);
  nested->SetRoot(&c);
  EXPECT_EQ(b.ChildRootCount(), 0);
  EXPECT_EQ(c.ChildRootCount(), 1);
  // Put back under b, which owns nested through the list. Locals go in reverse order, so c is
  // destroyed before b and must not remain the root.
  nested->SetRoot(&b);
  EXPECT_EQ(c.ChildRootCount(), 0);

  // Hanging a statement under its own descendant would close a loop in the parent links. It is
  // refused, and the root stays as it was.
  EXPECT_ANY_THROW(nested->Reparent(deeper.Items.get()));
  EXPECT_EQ(nested->Root(), &b);
}

TEST_F(nxsqlNodeTree, AFreedRootLeavesNoDanglingLinkInItsNestedStatements) {
  auto top = std::make_unique<TnxTestStatement>(nullptr);
  // A statement made under the top but owned elsewhere.
  TnxTestStatement loose(top->Items.get());
  // Being built under top's list is enough to be registered; the list does not own it.
  EXPECT_EQ(top->ChildRootCount(), 1);
  top.reset();
  // The dying root clears the link in the statements it still lists, so loose, destroyed later,
  // has no freed root to reach for.
  EXPECT_EQ(loose.Root(), nullptr);
}

#ifdef NX_ADDRESS_SANITIZER
// Freed nodes wait in the thread's spare blocks: poisoned, so that a use
// after the free is reported, yet found by a leak check run while the
// thread lives (a fuzzer checks after every input).
TEST_F(nxsqlNodeTree, SpareNodeBlocksArePoisonedAndNoLeak) {
  // Spare blocks belong to a thread, so the nodes are made, freed and checked inside one that is
  // still running when the leak check looks.
  std::thread([] {
    std::vector<std::unique_ptr<TnxTestVersion2>> nodes;
    // The addresses inverted: no pointer but the spare list's may reach
    // the freed nodes.
    std::vector<uintptr_t> freed;
    for (int i = 0; i < 10; ++i) {
      nodes.push_back(std::make_unique<TnxTestVersion2>(nullptr));
      // Stored with all bits flipped, so the leak check does not take the entry for a pointer to
      // the block; the same flip restores the address below.
      freed.push_back(~reinterpret_cast<uintptr_t>(nodes.back().get()));
    }
    for (auto& node : nodes) node.reset();
    for (uintptr_t node : freed)
      EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<const void*>(~node)));
    // Zero means that no leak was found.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  }).join();
}
#endif

TEST_F(nxsqlNodeTree, ThreadsRacingInstallOnePadlockAndCountEveryUse) {
  constexpr int kThreads = 8;
  constexpr int kUses = 200;
  // Only the first installation on a node can race, so each round starts with a fresh node.
  for (int round = 0; round < 20; ++round) {
    TnxTestStatement node(nullptr);
    ASSERT_EQ(node.Padlock(), nullptr);
    std::vector<TnxPadlock*> seen(kThreads);
    // A starting gate: every thread counts itself in and spins until all eight have arrived, so
    // that they reach EnsurePadlock as close together as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        node.EnsurePadlock();
        // Each thread writes only its own slot of a vector sized beforehand, so the writes need no
        // lock; the join below makes them visible here.
        seen[size_t(t)] = node.Padlock();
        for (int i = 0; i < kUses; ++i) node.BeginUse();
      });
    for (auto& thread : threads) thread.join();
    // 8 threads with 200 uses each make 1600; a lost increment would show as a smaller count.
    EXPECT_EQ(node.UseCount(), kThreads * kUses);
    ASSERT_NE(node.Padlock(), nullptr);
    for (TnxPadlock* padlock : seen) EXPECT_EQ(padlock, node.Padlock());
    // The uses are ended by the main thread although others began them: a use is a count, not tied
    // to its thread.
    for (int i = 0; i < kThreads * kUses; ++i) node.EndUse();
    EXPECT_EQ(node.UseCount(), 0);
  }
}

TEST_F(nxsqlNodeTree, AnActionRunsOnlyWhileNoUseHoldsTheNode) {
  TnxTestStatement node(nullptr);
  int runs = 0;
  const auto action = [&] { ++runs; };
  node.BeginUse();
  node.BeginUse();
  // Two uses are open. Ending one leaves a count of 1, which still refuses the action; only the
  // second EndUse brings it to 0.
  EXPECT_FALSE(node.RunIfUnused(action));
  node.EndUse();
  EXPECT_FALSE(node.RunIfUnused(action));
  EXPECT_EQ(runs, 0);
  node.EndUse();
  EXPECT_TRUE(node.RunIfUnused(action));
  EXPECT_EQ(runs, 1);
  // A use made by the action itself goes through and is counted out.
  EXPECT_TRUE(node.RunIfUnused([&] {
    // The bracket begins a use here and ends it when the lambda returns, which is why the count is
    // 1 inside and 0 afterwards.
    TnxSqlUseBracket use(node);
    EXPECT_EQ(node.UseCount(), 1);
  }));
  EXPECT_EQ(node.UseCount(), 0);
  // An action that raises leaves the node usable and free for the next.
  EXPECT_ANY_THROW(node.RunIfUnused([] { throw Exception("refused"); }));
  node.BeginUse();
  EXPECT_EQ(node.UseCount(), 1);
  node.EndUse();
  EXPECT_TRUE(node.RunIfUnused(action));
  // Only the two runs of action count: the bracketed lambda and the raising one do not touch runs.
  EXPECT_EQ(runs, 2);
}

TEST_F(nxsqlNodeTree, AnActionNeverRunsWhileAnotherThreadUsesTheNode) {
  constexpr int kUses = 20000;
  TnxTestStatement node(nullptr);
  std::atomic<int> inUse{0};
  std::atomic<bool> acting{false};
  std::atomic<bool> done{false};
  std::atomic<int> overlaps{0};
  // A plain int is enough, since the user thread never touches it.
  int actions = 0;
  std::thread user([&] {
    for (int i = 0; i < kUses; ++i) {
      // Opened before inUse goes up and closed after it comes down, so inUse is nonzero only
      // within a use.
      TnxSqlUseBracket use(node);
      inUse.fetch_add(1);
      // Each side raises its own mark before it looks at the other's, so an overlap can be caught
      // from either thread.
      if (acting.load()) overlaps.fetch_add(1);
      inUse.fetch_sub(1);
    }
    done.store(true);
  });
  while (!done.load())
    node.RunIfUnused([&] {
      acting.store(true);
      // Looking sixteen times keeps the action open longer and gives a wrongly admitted use more
      // chance to be seen.
      for (int k = 0; k < 16; ++k)
        if (inUse.load() != 0) overlaps.fetch_add(1);
      acting.store(false);
      ++actions;
    });
  user.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(node.UseCount(), 0);
  // With the user thread joined nothing holds the node, so this run must succeed. It also
  // guarantees the count of at least 1 below, even if every attempt in the loop was refused.
  EXPECT_TRUE(node.RunIfUnused([&] { ++actions; }));
  EXPECT_GE(actions, 1);
}

}  // namespace
}  // namespace nx::test
