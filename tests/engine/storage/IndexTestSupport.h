// Indexed tables for the index tests: a table file made and reopened like
// the sub-engine harness does, with its indices engine, and a checker that
// walks a B*-tree block by block and compares it with the entries a model
// expects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LongRun.h"
#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxseIndexEngineStaticKeyBstarTree.h"
#include "nxseIndicesEngineSimple.h"
#include "nxsrIndexEngineBase.h"

namespace nxtest {

// The seed of a randomized test: NX_SEED, else the given one.
inline uint64_t TestSeed(uint64_t fallback) {
  const char* env = std::getenv("NX_SEED");
  // Without NX_SEED the fallback is used. A set value is parsed as decimal, so text that does not
  // start with a number gives seed 0, not the fallback.
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

class TIndexHarness : public TTableHarness {
public:
  TIndexHarness() {
    // The engine kind is registered before the engines; the destructor undoes these steps in
    // reverse.
    nx::TnxBaseSubEngine::RegisterEngineKind<nx::TnxBaseIndicesEngine>();
    nx::nxRegisterIndicesEngines();
    nx::nxRegisterIndexEngines();
    nx::nxCreateSharedBookmarkHandler();
  }
  ~TIndexHarness() {
    // Closing has to happen here because the base destructor runs only after this body, when the
    // index engine classes are already unregistered.
    CloseIndexed();
    nx::nxFreeSharedBookmarkHandler();
    nx::nxUnregisterIndexEngines();
    nx::nxUnregisterIndicesEngines();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseIndicesEngine>();
  }

  void CloseIndexed() {
    // The indices engine goes first, since it was built over the table's accesses and the
    // dictionary's descriptor; the dictionary goes last.
    Indices.reset();
    Close();
    Dict.reset();
  }

  // The table made in one transaction, its indices in a second; with
  // records the indices reach the table's record engine.
  void CreateIndexed(const std::string& name, std::unique_ptr<nx::TnxServerDataDict> dictionary,
                     bool withRecords = false) {
    CloseIndexed();
    Dict = std::move(dictionary);
    CreateTable(name, *Dict);
    TServerLikeTransaction t(*Manager, false, nullptr);
    Indices = nx::TnxBaseIndicesEngine::CreateForDictionary(
        Dict->IndicesDescriptor(), Accesses, &t, withRecords ? Records.get() : nullptr);
    t.Commit();
  }

  void ReopenIndexed(const std::string& name) {
    // The old engine is dropped before the table is opened again, and the old dictionary lives
    // until the new one replaces it. The new engine gets no record engine, even if the table was
    // created with records.
    Indices.reset();
    auto dictionary = OpenTable(name);
    Dict = std::move(dictionary);
    Indices = nx::TnxBaseIndicesEngine::CreateForDictionary(Dict->IndicesDescriptor(), Accesses,
                                                            nullptr, nullptr);
  }

  nx::TnxStaticKeyBstarTreeIndexEngine& Tree(int32_t i = 0) {
    // The cast is to a reference, so an index of another engine class throws std::bad_cast.
    return dynamic_cast<nx::TnxStaticKeyBstarTreeIndexEngine&>(Indices->GetIndexEngine(i));
  }

  std::vector<uint8_t> ReadBlock(nx::TnxBaseTransaction* t, uint32_t n) {
    nx::TnxBlockGuard g;
    g.Image = Access->GetBlock(t, n, g.Record, false, 0);
    // The bytes are copied because the guard ends with this call; callers can keep the vector
    // across further block reads.
    return std::vector<uint8_t>(g.Image, g.Image + File().UsableBlockSize);
  }

  // Declared before Indices so that the engine, destroyed first, never outlives the descriptor it
  // was built from.
  std::unique_ptr<nx::TnxServerDataDict> Dict;
  std::unique_ptr<nx::TnxBaseIndicesEngine> Indices;
};

struct TTreeEntry {
  // Holds the whole leaf entry, not just the key bytes, because Compare may read the reference
  // that follows the key.
  std::vector<uint8_t> Key;
  int64_t Ref;
};

// Walks the tree of one index and checks it; the entries in tree order
// come back. Internal links are not kept, so only the leaf chain is
// followed both ways.
class TTreeChecker {
public:
  TTreeChecker(TIndexHarness& h, nx::TnxBaseTransaction* t, int32_t index)
      : H(h), T(t), E(h.Tree(index)), S(E.Sizes()) {}

  // Empty string when sound, else what is wrong.
  std::string Check(std::vector<TTreeEntry>& entries) {
    entries.clear();
    auto header = E.CreateHeaderAccess(T, false, 0, 0, false);
    const int32_t root = header->GetRoot();
    const int32_t nodes = header->GetNodeCount();
    const int32_t keys = header->GetKeyCount();
    Seen.clear();
    Leaves.clear();
    LeafDepth = -1;
    // A root of -1 means an empty tree, so both counts in the header must be 0.
    if (root == -1) {
      if (nodes != 0) return "empty tree with nodes";
      return keys == 0 ? "" : "empty tree with keys " + std::to_string(keys);
    }
    // The root starts at depth 0 without bounds and is exempt from the minimum fill.
    std::string error = Walk(uint32_t(root), 0, nullptr, nullptr, true, entries);
    if (!error.empty()) return error;
    if (int32_t(Seen.size()) != nodes)
      return "node count " + std::to_string(nodes) + " walked " + std::to_string(Seen.size());
    if (int32_t(entries.size()) != keys)
      return "key count " + std::to_string(keys) + " walked " + std::to_string(entries.size());
    // The chain both ways.
    for (size_t i = 0; i < Leaves.size(); ++i) {
      // Leaves holds the block numbers from left to right as the walk met them. With 7, 4, 9,
      // block 4 must link back to 7 and on to 9, while 7 has no previous and 9 no next leaf (-1).
      const auto block = H.ReadBlock(T, Leaves[i]);
      const int32_t prev = Int(block, nx::nxbtPrev), next = Int(block, nx::nxbtNext);
      if (prev != (i == 0 ? -1 : int32_t(Leaves[i - 1])) ||
          next != (i + 1 == Leaves.size() ? -1 : int32_t(Leaves[i + 1])))
        return "leaf chain broken at " + std::to_string(Leaves[i]);
    }
    return "";
  }

  // Is -1 before a check and for an empty tree, and 0 when the root is itself a leaf.
  int32_t Depth() const { return LeafDepth; }

private:
  static int32_t Int(const std::vector<uint8_t>& b, size_t at) { return int32_t(Get32(b.data() + at)); }
  static uint16_t Word(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
  }
  int Compare(const uint8_t* a, const uint8_t* b, bool refs) const {
    // The reference, a signed 64-bit number right after the key, only breaks ties between equal
    // keys. Without refs equal keys compare as 0, which the strict order tests reject.
    int c = E.KeyEngine->CompareKeysFull(a, b);
    if (c == 0 && refs) {
      const int64_t ra = int64_t(Get64(a + S.KeySize)), rb = int64_t(Get64(b + S.KeySize));
      c = ra < rb ? -1 : ra > rb;
    }
    return c;
  }

  // low < every entry <= high (separators, with references when kept).
  std::string Walk(uint32_t number, int32_t depth, const uint8_t* low, const uint8_t* high,
                   bool root, std::vector<TTreeEntry>& entries) {
    // Inserting before descending turns a cycle of links into an error instead of endless
    // recursion; the set's size later serves as the node count.
    if (!Seen.insert(number).second) return "node reached twice: " + std::to_string(number);
    // This copy must live until the recursion returns, as the children receive pointers into it as
    // their bounds.
    const auto b = H.ReadBlock(T, number);
    if (std::memcmp(b.data(), "NXIH", 4) != 0 || Get32(b.data() + 4) != number)
      return "not a node: " + std::to_string(number);
    const uint8_t kind = b[36];
    const uint32_t first = Word(b, nx::nxbtFirst), n = Word(b, nx::nxbtCount);
    const std::string at = " in node " + std::to_string(number);
    if (kind == nx::nxihKindLeaf) {
      if (LeafDepth == -1) LeafDepth = depth;
      if (LeafDepth != depth) return "leaves at two depths" + at;
      // Entries need not begin at slot 0. With MaxLeaf 10 and first 4, six entries fit and seven
      // do not.
      if (first + n > S.MaxLeaf) return "window past the block" + at;
      // The last leaf fills from one key on when keys come in ascending.
      if (!root && n < S.MaxLeaf / 2 && Int(b, nx::nxbtNext) != -1) return "leaf underfull" + at;
      // Reached by a root or last leaf, which the fill test lets through; an empty tree has no
      // root leaf at all.
      if (n == 0) return "empty leaf" + at;
      Leaves.push_back(number);
      for (uint32_t i = first; i < first + n; ++i) {
        const uint8_t* e = b.data() + 40 + i * S.LeafEntrySize;
        const bool refs = S.RefsInSeparators;
        if (i > first && Compare(e - S.LeafEntrySize, e, refs) >= 0) return "leaf order" + at;
        // An entry equal to a separator belongs to the child on its left: with separator 20, key
        // 20 is in the left child and 21 in the right.
        if (low && Compare(low, e, refs) >= 0) return "below its lower bound" + at;
        if (high && Compare(e, high, refs) > 0) return "above its separator" + at;
        // This matters for the first entry of a leaf, which is compared with the last entry of the
        // leaf before it.
        if (!entries.empty() && Compare(entries.back().Key.data(), e, refs) >= 0)
          return "chain order" + at;
        TTreeEntry entry;
        entry.Key.assign(e, e + S.LeafEntrySize);
        // With a reference key the key itself is the reference, so it is read from the start of
        // the entry.
        entry.Ref = E.IsRefKey ? int64_t(Get64(e)) : int64_t(Get64(e + S.KeySize));
        entries.push_back(std::move(entry));
      }
      return "";
    }
    if (kind != nx::nxihKindInternal) return "kind " + std::to_string(kind) + at;
    if (n == 0 || n > S.MaxInternal) return "internal count" + at;
    // MaxInternal 7 gives 8 / 2 - 1 = 3 separators; MaxInternal 2 would give 0 and is raised to 1.
    const uint32_t minimum = std::max<uint32_t>(1, (S.MaxInternal + 1) / 2 - 1);
    if (!root && n < minimum) return "internal underfull" + at;
    // A node with n separators has n + 1 children, each link standing 4 bytes before its
    // separator. For n = 2 the children cover (low, s0], (s0, s1] and (s1, high], the outer bounds
    // coming from the parent.
    for (uint32_t i = 0; i <= n; ++i) {
      const uint8_t* sepLow = i == 0 ? low : b.data() + 44 + (i - 1) * S.InternalEntrySize;
      const uint8_t* sepHigh = i == n ? high : b.data() + 44 + i * S.InternalEntrySize;
      if (i > 0 && i < n && Compare(sepLow, sepHigh, S.RefsInSeparators) >= 0)
        return "separator order" + at;
      const int32_t child = Int(b, 40 + i * S.InternalEntrySize);
      std::string error = Walk(uint32_t(child), depth + 1, sepLow, sepHigh, false, entries);
      if (!error.empty()) return error;
    }
    return "";
  }

  TIndexHarness& H;
  nx::TnxBaseTransaction* T;
  nx::TnxStaticKeyBstarTreeIndexEngine& E;
  const nx::TnxBstarTreeSizes& S;
  std::set<uint32_t> Seen;
  std::vector<uint32_t> Leaves;
  int32_t LeafDepth = -1;
};

// The references of the index's entries in tree order (the tree checked).
inline std::vector<int64_t> TreeRefs(TIndexHarness& h, nx::TnxBaseTransaction* t = nullptr,
                                     int32_t index = 0) {
  TTreeChecker checker(h, t, index);
  std::vector<TTreeEntry> entries;
  // A failed expectation does not stop the test, so after an error the references collected up to
  // that point are still returned.
  EXPECT_EQ(checker.Check(entries), "");
  std::vector<int64_t> refs;
  for (const auto& e : entries) refs.push_back(e.Ref);
  return refs;
}

}  // namespace nxtest
