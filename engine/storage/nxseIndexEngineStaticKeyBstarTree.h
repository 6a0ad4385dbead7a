// The index engine "nx1xDefault": one index as a tree of fixed-size
// "NXIH" blocks in the index's file. Internal nodes (kind 1) hold child 0
// at 40, then entries of separator key and child from 44; leaves (kind 2)
// hold slots from 40, their entries in a window (first slot, count) that
// slides so an insert or delete moves only the shorter side. Leaves form a
// doubly linked chain in key order; internal nodes keep no links.
//
// Node header: "NXIH", own number, transaction number (8, the cache's),
// change stamp (16: 0 in the low half at creation, then the creating
// transaction's low 16 bits and a random 16-bit value; raised on every
// fetch for writing), previous (24), next (28), first slot (32), count
// (34), kind (36), index number's low byte (37).
//
// Everything read from a node is checked before use: a kind other than 1
// or 2, a count or window that does not fit, a descent deeper than any
// valid tree, or a chain that does not link back is 8965 "Corrupt index.".
// The index byte is not checked: dropping an index renumbers later ones
// without rewriting their nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nxseIndicesEngineSimple.h"
#include "nxsrBufferManager.h"
#include "nxsrIndexEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxStaticKeyBstarTreeIndexEngineException, EnxBaseIndexEngineException)

inline constexpr uint32_t nxbtPrev = 24;
inline constexpr uint32_t nxbtNext = 28;
inline constexpr uint32_t nxbtFirst = 32;
inline constexpr uint32_t nxbtCount = 34;
inline constexpr uint32_t nxbtIndexByte = 37;
inline constexpr uint32_t nxbtData = 40;
// How full a bulk load makes its nodes, in percent: room for later inserts
// without splits.
inline constexpr uint32_t nxbtLoadFill = 90;

class TnxStaticKeyBstarTreeIndexPath final : public TnxBaseIndexPath {
  NX_PERSISTENT_CLASS(TnxStaticKeyBstarTreeIndexPath, "TnxStaticKeyBstarTreeIndexPath")
  using TnxBaseIndexPath::TnxBaseIndexPath;

  void Assign(const TnxPersistent* source) override;
  void Clear() override;

protected:
  void TakePlaceHints(const TnxBaseIndexPath& source) override;

public:
  // The leaf and slot, and the leaf's change stamp and transaction number
  // when the path was last set.
  int32_t Leaf = 0;
  int32_t Slot = 0;
  uint64_t Stamp = 0;
  uint64_t TransNumber = 0;

  // Kept between calls, never copied: the leaf of the last step, pinned,
  // and the root last read, each valid for the transaction that fetched
  // it while the file's image changes stay at the count seen before.
  TnxKeptBlock Pinned;
  // The file's image change count when the last step pinned its leaf,
  // when nothing changed while that step ran (UINT64_MAX otherwise): while
  // the count stays there, the pinned image is the one that step checked.
  uint64_t SteppedAt = UINT64_MAX;
  // The upper nodes of the last searches, pinned the same way: the root and
  // up to eight nodes of the level below (by their number's last three
  // bits). A search that passes them again neither fetches nor checks them.
  static constexpr size_t kKeptLevels = 2;
  static constexpr uint32_t kKeptBelowRoot = 8;
  TnxKeptBlock Upper[1 + kKeptBelowRoot];
  // The node below them of the last search, pinned the same way.
  TnxKeptBlock Below;
  // Which of them holds the leaf the last search ended in (an index of
  // Upper, kKeptBelowRoot + 1 for Below, -1 none): a key that lies strictly
  // inside that leaf's entries (keys asked for in order) is searched there
  // alone, without a descent.
  int32_t LastLeafKept = -1;
  // The data block of the last record a range walk handed on, pinned the
  // same way: the next range of keys asked for in order mostly starts in
  // it. Busy while a walk uses it (a walk the callback starts on the same
  // path keeps its own).
  TnxKeptBlock Records;
  bool RecordsBusy = false;
  int32_t Root = -1;
  uint64_t RootFor = 0;  // nxTransactionKey of that transaction
  uint64_t RootChanges = UINT64_MAX;
};

// The fixed sizes of one index's nodes.
struct TnxBstarTreeSizes {
  uint32_t KeySize = 0;          // key length, above 32 rounded up to 4
  uint32_t InternalKeySize = 0;  // key size (+ 8 with references in separators)
  uint32_t InternalEntrySize = 0;
  uint32_t LeafEntrySize = 0;  // key size (+ 8 unless a reference key)
  uint32_t MaxInternal = 0;
  uint32_t MaxLeaf = 0;
  bool RefsInSeparators = false;

  static TnxBstarTreeSizes Compute(int64_t keyLength, bool refsInSeparators, bool refKey,
                                   int64_t usableBlockSize);
  // The usable block size four internal entries and three leaf entries
  // need.
  int64_t Required() const noexcept;
};

class TnxStaticKeyBstarTreeIndexEngine : public TnxBaseIndexEngine {
  NX_SUB_ENGINE_CLASS(TnxStaticKeyBstarTreeIndexEngine, "TnxStaticKeyBstarTreeIndexEngine")

  TnxStaticKeyBstarTreeIndexEngine(TnxBaseIndicesEngine& indices, TnxIndexDescriptor& descriptor,
                                   std::unique_ptr<TnxBaseKeyEngine> keyEngine);
  ~TnxStaticKeyBstarTreeIndexEngine() override;

  // The key descriptor prepared; the index file's block size raised until
  // a node holds four internal and three leaf entries (15494 beyond 64 KB).
  static void AdjustDescriptor(TnxIndexDescriptor& descriptor);

  std::unique_ptr<TnxBaseIndexPath> CreateIndexPath() override;
  // Keys sorted, then loaded bottom-up into an empty index.
  std::unique_ptr<TnxBaseBulkBuilder> CreateBulkBuilder(TnxBaseTransaction* transaction) override;
  // Bottom-up: leaves filled left to right to nxbtLoadFill (every node at
  // least half full), each upper level made from the last keys of the one
  // below, the header and root written last. 12289 unless the index is
  // empty; 8965 for more or fewer than count entries.
  std::unique_ptr<TnxBaseIndexLoader> CreateLoader(TnxBaseTransaction* transaction,
                                                   uint64_t count) override;
  // Frees every node; root -1, node and key counts 0.
  void EmptyIndex(TnxBaseTransaction* transaction) override;
  bool InsertKey(TnxBaseTransaction* transaction, const void* key, TnxBaseIndexPath* path,
                 TnxRefNr refNr) override;
  // Keys that follow each other within one leaf go in without a descent.
  size_t InsertKeys(TnxBaseTransaction* transaction, const uint8_t* keys, size_t stride,
                    const TnxRefNr* refs, size_t count) override;
  bool DeleteKey(TnxBaseTransaction* transaction, const void* key, TnxBaseIndexPath* path,
                 TnxRefNr refNr) override;
  int32_t GetKeyCount(TnxBaseTransaction* transaction) override;
  void WriteDeferred() override;
  void WriteDeferredFor(const TnxBaseTransaction* transaction) override;

  // References take part in a search only when separators carry them,
  // refNr is not 0 and the whole key is compared.
  bool FindKey(TnxBaseTransaction* transaction, const void* key, TnxBaseFilterEngine* keyFilter,
               uint8_t mode, TnxBaseIndexPath* path, TnxRefNr refNr, int32_t fieldCount,
               int32_t partialLength) override;
  bool NextKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
               TnxBaseFilterEngine* keyFilter) override;
  bool PriorKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                TnxBaseFilterEngine* keyFilter) override;
  // The same entry (by key and, in every index, its own reference), or,
  // when it is gone, the path deleted on the crack where it was. The leaf
  // the path remembers is looked at first; one that changed beyond an
  // insert or delete, was freed or now belongs to something else means a
  // search from the root.
  void ResyncPath(TnxBaseTransaction* transaction, TnxBaseIndexPath* path) override;
  void FindNextMatching(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                        TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                        const TnxIndexRangeBound* rangeStart, const TnxIndexRangeBound* rangeEnd,
                        void* value, TnxRecordScanCallback callback, void* userData,
                        TnxIndexKeyCallback keyCallback, void* keyUserData,
                        uint8_t* recordBuffer) override;
  void FindNextPretested(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                         TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                         const TnxIndexRangeBound* rangeStart, const TnxIndexRangeBound* rangeEnd,
                         void* value, TnxRecordScanCallback callback, void* userData,
                         TnxRecordPretest* pretest) override;
  void FindPriorMatching(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                         TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                         const TnxIndexRangeBound* rangeStart, const TnxIndexRangeBound* rangeEnd,
                         void* value, TnxRecordScanCallback callback, void* userData,
                         TnxIndexKeyCallback keyCallback, void* keyUserData,
                         uint8_t* recordBuffer) override;
  // A whole key that the index holds at most once is searched once, its
  // record read, no range walked; so is a run of equal keys forwards that
  // ends in the leaf it starts in.
  void FindEqualKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                    const TnxIndexRangeBound& bound, bool backward, void* value,
                    TnxRecordScanCallback callback, void* userData) override;
  // A whole key by the same single search.
  bool HoldsEqualKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                     const TnxIndexRangeBound& bound) override;
  TnxResult GetRecordNumber(TnxBaseTransaction* transaction, TnxBaseIndexPath* path, bool fromEnd,
                            uint32_t& number, TnxBaseFilterEngine* keyFilter,
                            TnxBaseFilterEngine* recordFilter, const TnxIndexRangeBound* rangeStart,
                            const TnxIndexRangeBound* rangeEnd) override;
  TnxResult SetToRecordNumber(TnxBaseTransaction* transaction, uint32_t number, bool fromEnd,
                              TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                              const TnxIndexRangeBound* rangeStart,
                              const TnxIndexRangeBound* rangeEnd, TnxBaseIndexPath* path) override;
  // Two or more leaves apart the count is estimated from the fill of the
  // tree, always within 0 .. the key count.
  TnxResult CountKeysInRange(TnxBaseTransaction* transaction, const TnxIndexRangeBound* rangeStart,
                             bool reversed, uint32_t& count,
                             const TnxIndexRangeBound* rangeEnd) override;

  const TnxBstarTreeSizes& Sizes() const noexcept { return FSizes; }

  // The random half of a new node's stamp (tests fix it).
  using TStampRandom = uint16_t (*)();
  static void SetStampRandom(TStampRandom random) noexcept;

private:
  struct TOperation;
  class TLoader;
  struct TLevel {
    uint32_t Node;
    uint32_t Slot;
  };

  TnxStaticKeyBstarTreeIndexPath* OwnPath(TnxBaseIndexPath* path) const noexcept;
  TnxStaticKeyBstarTreeIndexPath& CheckedPath(TnxBaseIndexPath* path) const;
  // The record engine a scan hands records from; raises without one.
  TnxBaseRecordEngine& RecordsToIterate() const;
  int32_t CompareSearch(const void* key, int64_t refNr, const uint8_t* entry, bool withRefs,
                        int32_t fieldCount, int32_t partialLength) const;
  // The leaf the key leads to and the slot of an equal entry met (true) or
  // of the insertion point.
  bool Locate(TOperation& op, const void* key, int64_t refNr, bool withRefs, int32_t fieldCount,
              int32_t partialLength, const uint8_t*& leaf, uint32_t& slot) const;
  // The slot just past (Past) or just before the entries equal to the key
  // by the compared part, references aside: never on an equal entry.
  void LocateEdge(TOperation& op, const void* key, bool past, int32_t fieldCount,
                  int32_t partialLength, const uint8_t*& leaf, uint32_t& slot) const;
  // The same with compare(entry) answering as the key against the entry.
  template <class TCompare>
  bool LocateBy(TOperation& op, const uint8_t*& leaf, uint32_t& slot, TCompare&& compare) const;
  // Node number of a search that keeps its nodes in the path: the one kept
  // in the given block when still current, else fetched, checked and kept.
  const uint8_t* FetchKept(TOperation& op, TnxKeptBlock& kept, int32_t number) const;
  // The leaf of the path's last search when still current and the key lies
  // strictly between its first and last entries (where any descent would
  // end); nil otherwise.
  template <class TCompare>
  const uint8_t* KeptLeafAround(const TOperation& op, TCompare& compare) const;
  const uint8_t* EdgeLeaf(TOperation& op, bool last) const;
  const uint8_t* FetchLeaf(TOperation& op, int32_t number) const;
  // The same held in guard (what it held before is released).
  const uint8_t* FetchLeaf(TOperation& op, TnxBlockGuard& guard, int32_t number) const;
  // The next (previous) leaf of the chain, checked and held in guard; nil
  // at the chain's end.
  const uint8_t* ChainLeaf(TOperation& op, TnxBlockGuard& guard, const uint8_t* leaf,
                           bool forwards) const;
  // Where a count over whole leaf windows starts: the path's crack, or the
  // first (last) entry of the index; nil for an empty one.
  const uint8_t* WindowStart(TOperation& op, TnxBlockGuard& guard,
                             const TnxStaticKeyBstarTreeIndexPath& path, bool forwards,
                             int64_t& slot) const;
  // The path before the range's first entry in the walk's direction, and
  // far (when given and there is a far bound) on its last; false when the
  // range holds nothing. SameKeys: the bounds are one whole key of a unique
  // index (an entry found equal to the near one is inside the far one).
  bool EnterRange(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path, bool forwards,
                  const TnxIndexRangeBound* nearBound, const TnxIndexRangeBound* farBound,
                  TnxStaticKeyBstarTreeIndexPath* far, bool sameKeys = false) const;
  // One entry on or back, filtered by keyFilter; at the end of the chain
  // the path goes to the end (beginning) and the answer is false.
  bool Step(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path, bool forwards,
            TnxBaseFilterEngine* keyFilter) const;
  // The entries from the path on (its own first when it is on the crack
  // that precedes it in that direction), leaf by leaf, each handed to
  // visit(leaf, slot) until it answers false: then the path is on that
  // entry and the answer is true. At the end of the chain the path goes to
  // the end (beginning): false. withDeadline checks the operation's
  // deadline on every move to another leaf.
  template <class TVisit>
  bool Walk(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path, bool forwards,
            bool withDeadline, TVisit&& visit) const;
  bool Find(TOperation& op, const void* key, TnxBaseFilterEngine* keyFilter, uint8_t mode,
            TnxStaticKeyBstarTreeIndexPath& path, TnxRefNr refNr, int32_t fieldCount,
            int32_t partialLength) const;
  // The path on the first (last) entry inside the bound: mode 1 or 2 (4
  // or 5); false when there is none.
  bool FindBound(TOperation& op, const TnxIndexRangeBound& bound, bool start,
                 TnxStaticKeyBstarTreeIndexPath& path) const;
  // Whether the entry's key lies beyond the bound: below a start, above an
  // end (equal counts when the bound is exclusive).
  bool Beyond(const TnxIndexRangeBound* bound, bool start, const void* key) const;
  // Both bounds present, inclusive, over the same fields and equal.
  bool SameKey(const TnxIndexRangeBound* a, const TnxIndexRangeBound* b) const;
  // How far one search entered an equality range.
  enum class TEqualRun : uint8_t {
    Empty,      // no entry equals the key
    Whole,      // path before the run, last on its far entry
    FarOpen,    // path before the run, which goes on past the leaf
    Elsewhere,  // the run's near end is not in the leaf searched: nothing set
  };
  // The path on the crack before the first entry (in the walk's direction)
  // equal to the bound's key, by one search to the run's edge; its far
  // entry read from the same leaf when the run ends there. Leaf: the leaf
  // of the path.
  TEqualRun EnterEqualRun(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path, bool forwards,
                          const TnxIndexRangeBound& bound, const uint8_t*& leaf,
                          TnxRefNr& last) const;
  // FindEqualKey forwards over a run of equal whole keys: false, with no
  // record read, when the run is not in one leaf.
  bool FindEqualRun(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                    const TnxIndexRangeBound& bound, void* value, TnxRecordScanCallback callback,
                    void* userData);
  // A read search starts from the root the path's last one read and keeps
  // its upper nodes in the path (not under a snapshot).
  void UseKeptNodes(TOperation& op, TnxStaticKeyBstarTreeIndexPath& own) const;
  bool FastResync(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path) const;
  // The path's pinned leaf when it is still the image a fetch would give
  // (nil otherwise); PinLeaf pins the path's leaf for the next call.
  const uint8_t* PinnedLeaf(const TOperation& op, const TnxStaticKeyBstarTreeIndexPath& path) const;
  void PinLeaf(const TOperation& op, TnxStaticKeyBstarTreeIndexPath& path) const;
  // A step to the next (previous) entry of the leaf the last step pinned,
  // without an operation or a resync, while nothing in the file changed
  // since that step and the path is still on the entry it left there;
  // false, nothing done, otherwise or when the entry lies in another leaf.
  bool StepInPinnedLeaf(const TnxBaseTransaction* transaction,
                        TnxStaticKeyBstarTreeIndexPath& path, bool forwards) const;
  void Resync(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path) const;
  // NextKey and PriorKey: one step from the path, which ends at the far
  // end when nothing is left.
  bool StepKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path, bool forward,
               TnxBaseFilterEngine* keyFilter);
  void Matching(TnxBaseTransaction* transaction, TnxBaseIndexPath* path, bool forwards,
                TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
                const TnxIndexRangeBound* rangeStart, const TnxIndexRangeBound* rangeEnd,
                void* value, TnxRecordScanCallback callback, void* userData,
                TnxIndexKeyCallback keyCallback, void* keyUserData, uint8_t* recordBuffer,
                TnxRecordPretest* pretest = nullptr);
  // Whether the entry passes the key filter and, through the record
  // engine, the record filter.
  bool Passes(TnxBaseTransaction* transaction, const uint8_t* leaf, uint32_t slot,
              TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter) const;
  [[noreturn]] static void RaiseCorrupt();
  void CheckNode(const uint8_t* node, uint8_t kind) const;

  uint8_t* LeafSlot(uint8_t* node, uint32_t slot) const noexcept {
    return node + nxbtData + slot * FSizes.LeafEntrySize;
  }
  const uint8_t* LeafSlot(const uint8_t* node, uint32_t slot) const noexcept {
    return node + nxbtData + slot * FSizes.LeafEntrySize;
  }
  uint8_t* Separator(uint8_t* node, uint32_t i) const noexcept {
    return node + nxbtData + 4 + i * FSizes.InternalEntrySize;
  }
  const uint8_t* Separator(const uint8_t* node, uint32_t i) const noexcept {
    return node + nxbtData + 4 + i * FSizes.InternalEntrySize;
  }
  uint8_t* ChildAt(uint8_t* node, uint32_t i) const noexcept {
    return node + nxbtData + i * FSizes.InternalEntrySize;
  }
  int32_t Child(const uint8_t* node, uint32_t i) const noexcept;
  int64_t LeafRef(const uint8_t* node, uint32_t slot) const noexcept;
  // The reference of a leaf entry, read in place.
  TnxRefNr EntryRefNr(const uint8_t* entry) const noexcept;
  // Whole keys: inline when the key engine's order is plain.
  int32_t CompareWhole(const void* key1, const void* key2) const {
    switch (FPlain.Kind) {
      case nxpkInt32: return nxComparePlainKeys<int32_t>(FPlain, key1, key2);
      case nxpkUInt32: return nxComparePlainKeys<uint32_t>(FPlain, key1, key2);
      case nxpkInt64: return nxComparePlainKeys<int64_t>(FPlain, key1, key2);
      default: return KeyEngine->CompareKeysFull(key1, key2);
    }
  }
  int32_t CompareEntry(const void* key, int64_t refNr, const uint8_t* entry, bool withRefs) const {
    int32_t c = CompareWhole(key, entry);
    if (c == 0 && withRefs) {
      int64_t other;
      std::memcpy(&other, entry + FSizes.KeySize, 8);
      c = refNr < other ? -1 : refNr > other ? 1 : 0;
    }
    return c;
  }
  // body(compare), compare(entry) answering as CompareEntry does: inline
  // for a plain order, so that a search loop makes no call per entry.
  template <class TBody>
  auto WithEntryCompare(const void* key, int64_t refNr, bool withRefs, TBody&& body) const;
  // The same answering as CompareSearch does without references.
  template <class TBody>
  auto WithSearchCompare(const void* key, int32_t fieldCount, int32_t partialLength,
                         TBody&& body) const;
  uint32_t SearchInternal(const uint8_t* node, const void* key, int64_t refNr) const;
  bool SearchLeaf(const uint8_t* node, const void* key, int64_t refNr, bool withRefs,
                  uint32_t& slot) const;

  // The leaf the key belongs in, with the internal nodes and child slots
  // passed; the leaf is fetched for reading, or for writing when asked
  // and the tree's height is as last seen (a node fetched for writing in
  // error is only written back unchanged).
  uint32_t Descend(TOperation& op, const void* key, int64_t refNr, std::vector<TLevel>& levels,
                   const uint8_t*& leaf, bool leafForWrite = false) const;
  // The key put into the leaf of the last insert without an operation or a
  // descent when this transaction changed that leaf at its current level,
  // it is still a leaf of this index, it has room, and the key falls where
  // a descent would put it (after its first entry and not after its last,
  // or beyond an end of the chain): 1, or 0 for an equal key refused; -1,
  // nothing changed, when the leaf does not take it.
  int InsertIntoLastLeaf(TnxBaseTransaction& transaction, const void* key, int64_t refNr,
                         TnxStaticKeyBstarTreeIndexPath* path);
  bool HasEqualNeighbour(TOperation& op, uint32_t leafNumber, const uint8_t* leaf, uint32_t slot,
                         const void* key) const;
  // The header's key count changed through an operation, where the count
  // cannot wait: out of line, so that the inserts and deletes into the
  // last leaf keep no operation's room on their stack.
  [[gnu::noinline]] void WriteKeyCount(TnxBaseTransaction& transaction, int32_t change);
  // The key's entry taken from the leaf of the last delete without an
  // operation or a descent when this transaction changed that leaf at its
  // current level, it is still a leaf of this index, and the removal
  // changes nothing above the leaf (the entry is not the leaf's last, and
  // more than half the leaf stays): true; false, nothing changed,
  // otherwise.
  // Width: the bytes of the key's word under a plain order (4 or 8), 0
  // for the key engine's compare.
  template <uint32_t Width>
  bool DeleteFromLastLeaf(TnxBaseTransaction& transaction, const void* key, int64_t refNr,
                          TnxStaticKeyBstarTreeIndexPath* path);
  // DeleteKey with a transaction and nothing held back: from the last
  // leaf, else by a descent. Out of line: large, and the way on for a key
  // the run did not take.
  [[gnu::noinline]] bool DeleteInKeyOrder(TnxBaseTransaction& transaction, const void* key,
                                         int64_t refNr, TnxStaticKeyBstarTreeIndexPath* path);
  // Whether a whole key equals an entry's (CompareWhole(key, entry) == 0).
  template <uint32_t Width>
  struct TKeyEquals;
  // Whether the leaf's entry at the last delete's next slot is the key's
  // (and, without references in the entries, the only one equal to it).
  template <uint32_t Width>
  bool AtDeleteSlot(const uint8_t* node, const TKeyEquals<Width>& equal, int64_t refNr,
                    uint32_t& slot) const;

  // Deletes in key order of one transaction from one leaf, without a
  // path: from the second on, each entry stays in the leaf, counted here,
  // until anything else the transaction does with the index (an operation
  // of it, a level started, the commit) takes them out, with one move on
  // each side and the bytes that deleting them one by one leaves. A
  // rollback of the level drops them with the leaf's changes.
  class TDeleteRun final : public InxTransactionPending {
  public:
    explicit TDeleteRun(TnxStaticKeyBstarTreeIndexEngine& engine) noexcept : Engine(engine) {}
    ~TDeleteRun();
    TDeleteRun(const TDeleteRun&) = delete;
    TDeleteRun& operator=(const TDeleteRun&) = delete;

    void WritePending(TnxBaseTransaction& transaction) override;
    void DropPending(TnxBaseTransaction& transaction) noexcept override;

    TnxStaticKeyBstarTreeIndexEngine& Engine;
    // Listed with this transaction's pending changes (the run may be empty).
    std::atomic<TnxBaseTransaction*> Owner{nullptr};
    // The leaf's image among the owner's write hits when the run began, and
    // its window then.
    const uint8_t* Image = nullptr;
    uint32_t Leaf = 0, First = 0, Entries = 0;
    // The entries from slot From on that are gone.
    uint32_t From = 0, Count = 0;
  };
  // The transaction's held-back entries (others' and the run) written
  // before it reads or changes the index.
  void WriteHeldFor(const TnxBaseTransaction* transaction) {
    WritePendingFor(transaction);
    WriteRunFor(transaction);
  }
  void WriteRunFor(const TnxBaseTransaction* transaction) {
    if (transaction && FRun.Owner.load(std::memory_order_relaxed) == transaction &&
        FRun.Count != 0) [[unlikely]]
      WriteRun();
  }
  // The run's entries out of its leaf (a failure leaves the owner unable
  // to commit).
  [[gnu::noinline]] void WriteRun();
  // The key's entry counted into the run when it is the one after it and
  // deleting it alone would take it from the leaf.
  template <uint32_t Width>
  bool ExtendRun(TnxBaseTransaction& transaction, const void* key, int64_t refNr);
  // DeleteKey while the transaction's run waits: into the run, else in key
  // order.
  bool DeleteInRun(TnxBaseTransaction& transaction, const void* key, int64_t refNr);
  // A run from the entry at slot; false when another transaction's run is
  // listed.
  bool StartRun(TnxBaseTransaction& transaction, const uint8_t* node, uint32_t leaf,
                uint32_t slot);
  // The count entries from slot s taken out as deleting them one by one in
  // key order does; answers the slot of the entry after them.
  uint32_t RemoveLeafRun(uint8_t* node, uint32_t s, uint32_t count) const;
  // Slots from .. to - 1 filled with copies of the entry at slot source,
  // which lies just before or just after them.
  void FillWithEntry(uint8_t* node, uint32_t from, uint32_t to, uint32_t source) const;
  uint8_t* NewNode(TOperation& op, uint8_t kind, uint32_t& number) const;
  // The same held in guard, the header's node count left alone.
  uint8_t* NewNode(TOperation& op, TnxBlockGuard& guard, uint8_t kind, uint32_t& number) const;
  void FreeNode(TOperation& op, uint8_t* node) const;
  void WriteLeafEntry(uint8_t* node, uint32_t slot, const void* key, int64_t refNr) const;
  void SetPathOn(TnxStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf, uint32_t slot) const;
  void SetPathOnEntry(TnxStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf, uint32_t slot,
                      const void* key, int64_t refNr) const;
  // The leaf an insert went into without a split, writable and held by
  // the operation, and its upper bound (nil for the last leaf): a later
  // key above the leaf's last entry and not above the bound belongs there.
  struct TRunLeaf {
    uint8_t* Leaf = nullptr;
    const uint8_t* Bound = nullptr;
  };
  bool InsertFirst(TOperation& op, const void* key, int64_t refNr,
                   TnxStaticKeyBstarTreeIndexPath* path, TRunLeaf* run);
  // Into the leaf a descent finds (a run needs the descent's levels for
  // its bound).
  bool InsertEntry(TOperation& op, const void* key, int64_t refNr,
                   TnxStaticKeyBstarTreeIndexPath* path, TRunLeaf* run = nullptr) const;
  void InsertIntoLeaf(uint8_t* leaf, uint32_t slot, const void* key, int64_t refNr,
                      TnxStaticKeyBstarTreeIndexPath* path) const;
  // DeleteKey with a path, without a transaction or with entries held
  // back.
  [[gnu::noinline]] bool DeleteAnyKey(TnxBaseTransaction* transaction, const void* key,
                                      TnxBaseIndexPath* path, TnxRefNr refNr);
  // Out of line: the delete from the last leaf saves no registers for it.
  // Sweep: a delete in key order, which may be one of a run up the keys.
  [[gnu::noinline]] bool DeleteByDescent(TnxBaseTransaction* transaction, const void* key,
                                         TnxStaticKeyBstarTreeIndexPath* own, int64_t refNr,
                                         bool sweep = false) const;
  void DeleteEntry(TOperation& op, const std::vector<TLevel>& levels, size_t depth,
                   uint32_t nodeNumber, uint32_t slot, TnxStaticKeyBstarTreeIndexPath* path,
                   bool sweep = false) const;
  // The path on the entry about to be deleted.
  void SetPathOnDeleted(TnxStaticKeyBstarTreeIndexPath& path, const void* key, int64_t refNr,
                        uint32_t leafNumber, uint32_t slot) const;
  // Where the next delete in key order looks first in that leaf.
  void NoteDeleteSlot(const uint8_t* leaf, uint32_t slot) const;
  // The leaf's entry at the slot taken out by moving the shorter side over
  // it (the last one moves nothing): true when the entries before it moved
  // up a slot.
  bool RemoveLeafEntry(uint8_t* node, uint32_t slot) const;
  // The path of an entry just taken out of the leaf on the crack it left.
  static void PutPathOnCrack(TnxStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf) noexcept;
  void UpdateUpperBound(TOperation& op, const std::vector<TLevel>& levels, size_t depth,
                        const uint8_t* entry) const;
  void Rebalance(TOperation& op, const std::vector<TLevel>& levels, size_t depth, uint8_t* node,
                 TnxStaticKeyBstarTreeIndexPath* path, bool sweep) const;

  TnxBstarTreeSizes FSizes;
  TnxPlainKeyOrder FPlain;
  TnxPartialKeyOrder FPartial;
  // Internal levels above the leaves at the last descent: a hint only.
  mutable std::atomic<uint32_t> FLeafDepth{0};
  // The leaf the last insert went into (0: none): a hint only, every use
  // checks it.
  mutable std::atomic<uint32_t> FLastLeaf{0};
  // The leaf the last delete took its entry from (0: none), the same kind
  // of hint: deletes in key order take their entries from one leaf.
  mutable std::atomic<uint32_t> FLastDeleteLeaf{0};
  // Where in that leaf the entry after the last one deleted lies now.
  mutable std::atomic<uint32_t> FLastDeleteSlot{0};
  TDeleteRun FRun{*this};
};

void nxRegisterIndexEngines();
void nxUnregisterIndexEngines() noexcept;

}  // namespace nx
