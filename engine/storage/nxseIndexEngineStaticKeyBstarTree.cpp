#include "nxseIndexEngineStaticKeyBstarTree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <forward_list>
#include <new>
#include <optional>
#include <random>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>

#include "nxllBdeStrings.h"
#include "nxsdKeyFieldEngineBase.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Deeper than any tree of 2^32 blocks whose nodes hold at least two
// entries.
constexpr size_t kMaxDepth = 40;
constexpr char kTreeSignature[] = "NXIH";

uint16_t DefaultStampRandom() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return uint16_t(generator());
}

std::atomic<TnxStaticKeyBstarTreeIndexEngine::TStampRandom> gStampRandom{&DefaultStampRandom};

int32_t TreeGetI32(const uint8_t* p) noexcept { return int32_t(nxGetU32(p)); }
int64_t TreeGetI64(const uint8_t* p) noexcept { return int64_t(nxGetU64(p)); }
void PutI32(uint8_t* p, int32_t v) noexcept { nxPutU32(p, uint32_t(v)); }

uint16_t First(const uint8_t* n) noexcept { return nxGetU16(n + nxbtFirst); }
uint16_t Count(const uint8_t* n) noexcept { return nxGetU16(n + nxbtCount); }
uint8_t Kind(const uint8_t* n) noexcept { return n[nxihKind]; }
int32_t Prev(const uint8_t* n) noexcept { return TreeGetI32(n + nxbtPrev); }
int32_t Next(const uint8_t* n) noexcept { return TreeGetI32(n + nxbtNext); }
uint32_t Number(const uint8_t* n) noexcept { return nxGetU32(n + 4); }
void SetFirst(uint8_t* n, uint32_t v) noexcept { nxPutU16(n + nxbtFirst, uint16_t(v)); }
void SetCount(uint8_t* n, uint32_t v) noexcept { nxPutU16(n + nxbtCount, uint16_t(v)); }
void SetPrev(uint8_t* n, int32_t v) noexcept { PutI32(n + nxbtPrev, v); }
void SetNext(uint8_t* n, int32_t v) noexcept { PutI32(n + nxbtNext, v); }

int32_t CompareRefs(int64_t a, int64_t b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }

// Whether a block of the transaction's changes is still an index block of
// Owner as a fetch checks it: the common format's check inline, the full
// one for any other.
[[gnu::always_inline]] inline bool IsChangedTreeNode(TnxBaseFile& file, const uint8_t* image,
                                                     uint32_t owner, uint32_t number) {
  if (!file.HeaderAccessFactory->PassesVerifyBlock(image, number, owner)) {
    try {
      file.HeaderAccessFactory->VerifyBlock(image, number, owner);
    } catch (const EnxBaseException&) {
      // Freed, or handed to another owner: the caller descends.
      return false;
    }
  }
  return std::memcmp(image, kTreeSignature, 4) == 0 && Number(image) == number;
}

// A node the transaction changed at its current level, writable again
// without the cache's padlock and checked as a fetch checks it (its stamp
// left to the caller that changes it), pinned in Record; nil, nothing
// pinned, when it is not among the transaction's changes or no longer an
// index block of Owner. Asked for every key an insert puts into the leaf
// of the one before.
inline uint8_t* ChangedTreeNode(TnxBaseFile& file, TnxBaseTransaction& transaction,
                                uint32_t owner, uint32_t number, TnxReleaseRecord& record) {
  uint8_t* image = TnxBufferManager::GetChangedBlock(file, transaction, number, record);
  if (image && !IsChangedTreeNode(file, image, owner, number)) record.Release(image);
  return image;
}

// The image of a block the transaction changed at its current level,
// found among its write hits as GetChangedBlock finds it but neither
// checked nor pinned again: the hit keeps it pinned until this thread
// changes another block, so the caller uses it before it changes anything
// else.
[[gnu::always_inline]] inline uint8_t* WriteHitImage(TnxBaseFile& file,
                                                     TnxBaseTransaction& transaction,
                                                     uint32_t number) {
  if (transaction.WriteHitCount == 0) return nullptr;
  const TnxBaseTransaction::TWriteHit* hit = nxFindWriteHit(file, transaction, number);
  return hit ? hit->Image : nullptr;
}

// The same checked as ChangedTreeNode checks it, for the leaf a delete in
// key order takes its entry from. Asked for every key of such a delete.
[[gnu::always_inline]] inline uint8_t* ChangedTreeLeaf(TnxBaseFile& file,
                                                       TnxBaseTransaction& transaction,
                                                       uint32_t owner, uint32_t number) {
  uint8_t* image = WriteHitImage(file, transaction, number);
  if (!image) return nullptr;
  // Readers' kept blocks count changes, as a fetch for writing does.
  file.NoteImageChange();
  return IsChangedTreeNode(file, image, owner, number) ? image : nullptr;
}

// A snapshot sees images of its own: nothing it fetched is kept between
// calls.
bool KeepsImages(const TnxBaseTransaction* transaction) noexcept {
  return !transaction || !transaction->IsSnapshot();
}

// The data block a walk or a lookup reads its records through: the path's
// own, pinned between calls, while no other walk on the path uses it (a
// walk the callback starts on the same path keeps its own).
class TPathRecords {
public:
  TPathRecords(TnxStaticKeyBstarTreeIndexPath& path, const TnxBaseTransaction* transaction) noexcept
      : FBusy(KeepsImages(transaction) && !path.RecordsBusy ? &path.RecordsBusy : nullptr),
        Kept(FBusy ? path.Records : FOwn) {
    if (FBusy) *FBusy = true;
  }
  ~TPathRecords() {
    if (FBusy) *FBusy = false;
  }
  TPathRecords(const TPathRecords&) = delete;
  TPathRecords& operator=(const TPathRecords&) = delete;

private:
  TnxKeptBlock FOwn;
  bool* FBusy;

public:
  TnxKeptBlock& Kept;
};

}  // namespace

// One operation: its header access (made on first use: a step from a
// known leaf needs none) and every block it fetched, held pinned until it
// ends (a block written to must not move while the operation allocates).
struct TnxStaticKeyBstarTreeIndexEngine::TOperation {
  TOperation(const TnxStaticKeyBstarTreeIndexEngine& engine, TnxBaseTransaction* transaction,
             bool write)
      : Engine(engine),
        Transaction(transaction),
        OwnerID(engine.IndicesEngine.GetOwnerID()),
        Write(write) {
    // Entries the transaction holds back go in before it reads or changes.
    const_cast<TnxStaticKeyBstarTreeIndexEngine&>(engine).WriteHeldFor(transaction);
  }
  // The header access, the guards beyond the inline ones, then those in
  // the reverse order of taking.
  ~TOperation() {
    FHeader.reset();
    FMore.clear();
    for (size_t i = FInline; i-- > 0;)
      std::launder(reinterpret_cast<TnxBlockGuard*>(FGuards[i]))->~TnxBlockGuard();
  }
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;

  // The file header is read only to find the index-header block (when the
  // indices engine does not know it yet): it is written when a block is
  // allocated or freed (the commit records itself in every touched file's
  // header anyway).
  TnxBaseIndexHeaderAccess& Head() {
    if (!FHeader)
      FHeader = const_cast<TnxStaticKeyBstarTreeIndexEngine&>(Engine).CreateHeaderAccess(
          Transaction, false, 0, 0, Write);
    return *FHeader;
  }

  bool HasHead() const noexcept { return FHeader != nullptr; }

  // The root: the one the caller knew (a read), else the header's.
  int32_t Root() { return KnownRoot != kNoRoot ? KnownRoot : Head().GetRoot(); }
  static constexpr int32_t kNoRoot = INT32_MIN;
  int32_t KnownRoot = kNoRoot;

  TnxBaseFileHeaderAccess& Blocks() {
    TnxBaseFileHeaderAccess& header = Head().FileHeader();
    header.MakeWritable(Transaction);
    return header;
  }

  // A changing operation fetches each block from the cache once: a block
  // it holds is answered again (made writable in place when asked for
  // writing), checked as a fetch checks it.
  uint8_t* Fetch(uint32_t number, bool forWrite) {
    const bool remember = Write && Transaction;
    if (remember)
      for (size_t i = 0; i < FHeldCount; ++i)
        if (FHeld[i].Number == number && FHeld[i].Guard) return Again(FHeld[i], forWrite);
    TnxBlockGuard& guard = Hold();
    uint8_t* image =
        nxGetIndexBlock(Transaction, Engine.BlockAccess, OwnerID, guard, number, forWrite);
    if (remember && FHeldCount < FHeld.size()) FHeld[FHeldCount++] = {number, &guard, forWrite};
    return image;
  }

  // A block this transaction changed at its current level, writable again
  // without the cache's padlock, checked as a fetch checks it and held (its
  // stamp left to the caller that changes it); nil, nothing held, when it
  // is not among the transaction's changes or no longer an index block of
  // this owner.
  uint8_t* FetchChanged(uint32_t number) {
    if (!Write || !Transaction) return nullptr;
    TnxReleaseRecord record;
    uint8_t* image =
        ChangedTreeNode(Engine.BlockAccess.File, *Transaction, OwnerID, number, record);
    if (!image) return nullptr;
    TnxBlockGuard& guard = Hold();
    guard.Image = image;
    guard.Record = record;
    if (FHeldCount < FHeld.size()) FHeld[FHeldCount++] = {number, &guard, true};
    return image;
  }

  // A freed block's image goes with its content: it is fetched anew if
  // asked for again.
  void Forget(uint32_t number) noexcept {
    for (size_t i = 0; i < FHeldCount; ++i)
      if (FHeld[i].Number == number) FHeld[i].Guard = nullptr;
  }

  const TnxStaticKeyBstarTreeIndexEngine& Engine;
  TnxBaseTransaction* const Transaction;
  const uint32_t OwnerID;
  const bool Write;
  // A guard that stays where it is until the operation ends: the first
  // few inside the operation, so that a short one allocates nothing.
  TnxBlockGuard& Hold() {
    if (FInline < kInlineGuards)
      return *::new (static_cast<void*>(FGuards[FInline++])) TnxBlockGuard;
    return FMore.emplace_front();
  }
  // The leaf a resynchronisation found the path in, checked and held.
  const uint8_t* ResyncedLeaf = nullptr;
  // The leaf of the entry the last search found and stayed on, held by the
  // operation or kept in the path (nil when the search moved off it).
  const uint8_t* FoundLeaf = nullptr;
  // A read search keeps its upper nodes here between calls (nil: held by
  // the operation only).
  TnxStaticKeyBstarTreeIndexPath* KeepUpperIn = nullptr;

  // One more leaf of a walk along the chain: a chain longer than the tree
  // has nodes loops (the count is read only for long walks: a step needs
  // no header).
  void Hop() {
    if (++FHops <= 64) return;
    if (FMaxHops < 0) FMaxHops = int64_t(std::max(Head().GetNodeCount(), 0)) + 1;
    if (FHops > FMaxHops) RaiseCorrupt();
  }

private:
  struct THeld {
    uint32_t Number;
    TnxBlockGuard* Guard;
    bool Writable;
  };

  uint8_t* Again(THeld& held, bool forWrite) {
    TnxBlockAccess& access = Engine.BlockAccess;
    TnxBlockGuard& guard = *held.Guard;
    if (forWrite && !held.Writable) {
      uint8_t* image =
          access.File.BufferManager->ModifyCachedBlock(access.File, held.Number, Transaction);
      if (!image) RaiseCorrupt();
      guard.Image = image;
      held.Writable = true;
    }
    uint8_t* image = guard.Image;
    access.File.HeaderAccessFactory->VerifyBlock(image, held.Number, OwnerID);
    if (std::memcmp(image, kTreeSignature, 4) != 0 || Number(image) != held.Number)
      throw EnxBaseIndexEngineException::CreateByCodeFmt(
          nxeNotAnIndexBlock, "Block just read from file is not a valid index block [%s, block %d]",
          access.GetFileName(), int32_t(held.Number));
    if (forWrite) nxPutU64(image + nxihStamp, nxGetU64(image + nxihStamp) + 1);
    return image;
  }

  std::array<THeld, 12> FHeld;
  size_t FHeldCount = 0;
  // Made as they are taken: most operations hold two or three blocks, and
  // every step makes an operation.
  static constexpr size_t kInlineGuards = 12;
  alignas(TnxBlockGuard) std::byte FGuards[kInlineGuards][sizeof(TnxBlockGuard)];
  size_t FInline = 0;
  // Not a deque: an empty one allocates, and every step makes an operation.
  std::forward_list<TnxBlockGuard> FMore;
  std::unique_ptr<TnxBaseIndexHeaderAccess> FHeader;
  int64_t FHops = 0, FMaxHops = -1;
};

// -------------------------------------------------------------------- path

void TnxStaticKeyBstarTreeIndexPath::Assign(const TnxPersistent* source) {
  TnxBaseIndexPath::Assign(source);
  const auto* path = source && typeid(*source) == typeid(*this)
                         ? static_cast<const TnxStaticKeyBstarTreeIndexPath*>(source)
                         : dynamic_cast<const TnxStaticKeyBstarTreeIndexPath*>(source);
  if (path) {
    Leaf = path->Leaf;
    Slot = path->Slot;
    Stamp = path->Stamp;
    TransNumber = path->TransNumber;
  }
}

void TnxStaticKeyBstarTreeIndexPath::TakePlaceHints(const TnxBaseIndexPath& source) {
  // Paths of one engine are of one class.
  const auto& path = static_cast<const TnxStaticKeyBstarTreeIndexPath&>(source);
  Leaf = path.Leaf;
  Slot = path.Slot;
  Stamp = path.Stamp;
  TransNumber = path.TransNumber;
}

void TnxStaticKeyBstarTreeIndexPath::Clear() {
  TnxBaseIndexPath::Clear();
  Pinned.Release();
  Leaf = 0;
  Slot = 0;
  Stamp = 0;
  TransNumber = 0;
}

// ------------------------------------------------------------------- sizes

TnxBstarTreeSizes TnxBstarTreeSizes::Compute(int64_t keyLength, bool refsInSeparators,
                                             bool refKey, int64_t usableBlockSize) {
  TnxBstarTreeSizes s;
  const int64_t keySize = keyLength > 32 ? (keyLength + 3) / 4 * 4 : keyLength;
  s.KeySize = uint32_t(keySize);
  s.RefsInSeparators = refsInSeparators;
  s.InternalKeySize = s.KeySize + (refsInSeparators ? 8 : 0);
  s.InternalEntrySize = s.InternalKeySize + 4;
  s.LeafEntrySize = s.KeySize + (refKey ? 0 : 8);
  if (usableBlockSize > 44) {
    s.MaxInternal = uint32_t((usableBlockSize - 44) / s.InternalEntrySize);
    s.MaxLeaf = s.LeafEntrySize ? uint32_t((usableBlockSize - 40) / s.LeafEntrySize) : 0;
  }
  return s;
}

int64_t TnxBstarTreeSizes::Required() const noexcept {
  return std::max<int64_t>(4 * int64_t(InternalEntrySize) + 44, 3 * int64_t(LeafEntrySize) + 40);
}

// ------------------------------------------------------------------ engine

TnxStaticKeyBstarTreeIndexEngine::TnxStaticKeyBstarTreeIndexEngine(
    TnxBaseIndicesEngine& indices, TnxIndexDescriptor& descriptor,
    std::unique_ptr<TnxBaseKeyEngine> keyEngine)
    : TnxBaseIndexEngine(indices, descriptor, std::move(keyEngine)) {
  SeesPending = true;
  FSizes = TnxBstarTreeSizes::Compute(KeyEngine->KeyLength(), AllowDups && !IsRefKey, IsRefKey,
                                      BlockAccess.GetUsableBlockSize());
  FPlain = KeyEngine->PlainOrder();
  FPartial = KeyEngine->PartialOrder();
  // A file whose blocks cannot hold the minimum tree is refused here, so
  // that no split ever runs short of room.
  if (FSizes.Required() > int64_t(BlockAccess.GetUsableBlockSize()))
    throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCodeFmt(
        nxeMaxKeySize, "Maximum key size has been exceeded. Index: #%d %s", IndexNumber,
        IndexName);
}

TnxStaticKeyBstarTreeIndexEngine::~TnxStaticKeyBstarTreeIndexEngine() = default;

void TnxStaticKeyBstarTreeIndexEngine::SetStampRandom(TStampRandom random) noexcept {
  gStampRandom = random ? random : &DefaultStampRandom;
}

void TnxStaticKeyBstarTreeIndexEngine::AdjustDescriptor(TnxIndexDescriptor& descriptor) {
  TnxBaseIndexEngine::AdjustDescriptor(descriptor);
  TnxBaseKeyDescriptor& key = descriptor.KeyDescriptor();
  const bool refKey = dynamic_cast<TnxRefKeyDescriptor*>(&key) != nullptr;
  uint8_t mode = descriptor.DuplicatesMode();
  if (mode == 1 && !key.MayContainNulls()) mode = 0;
  TnxFileDescriptor* file = descriptor.GetFileDescriptor();
  if (!file) return;
  const auto sizes = TnxBstarTreeSizes::Compute(key.GetKeyLength(), mode != 0 && !refKey, refKey, 0);
  for (uint8_t code = file->BlockSizeIndex(); code <= 4; ++code) {
    if (file->BlockSizeIndex() != code) file->SetBlockSizeIndex(code);
    if (file->GetUsableBlockSize() >= sizes.Required()) return;
  }
  throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCodeFmt(
      nxeMaxKeySize, "Maximum key size has been exceeded. Index: #%d %s",
      descriptor.IndexNumber(), descriptor.Name());
}

std::unique_ptr<TnxBaseIndexPath> TnxStaticKeyBstarTreeIndexEngine::CreateIndexPath() {
  return std::make_unique<TnxStaticKeyBstarTreeIndexPath>(this);
}

TnxStaticKeyBstarTreeIndexPath* TnxStaticKeyBstarTreeIndexEngine::OwnPath(
    TnxBaseIndexPath* path) const noexcept {
  if (!path || path->IndexEngine != this) return nullptr;
  // Asked on every step: the exact class (a final one) is quicker to
  // check than a cast through the hierarchy.
  if (typeid(*path) != typeid(TnxStaticKeyBstarTreeIndexPath)) return nullptr;
  return static_cast<TnxStaticKeyBstarTreeIndexPath*>(path);
}

void TnxStaticKeyBstarTreeIndexEngine::RaiseCorrupt() {
  throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCode(DBIERR_INDEXCORRUPT);
}

void TnxStaticKeyBstarTreeIndexEngine::CheckNode(const uint8_t* node, uint8_t kind) const {
  const uint8_t k = Kind(node);
  if ((k != nxihKindInternal && k != nxihKindLeaf) || (kind && k != kind)) RaiseCorrupt();
  if (k == nxihKindLeaf) {
    // A leaf is never its own neighbour.
    if (uint32_t(First(node)) + Count(node) > FSizes.MaxLeaf ||
        Next(node) == int32_t(Number(node)) || Prev(node) == int32_t(Number(node)))
      RaiseCorrupt();
  } else if (Count(node) == 0 || Count(node) > FSizes.MaxInternal) {
    RaiseCorrupt();
  }
}

int32_t TnxStaticKeyBstarTreeIndexEngine::Child(const uint8_t* node, uint32_t i) const noexcept {
  return TreeGetI32(node + nxbtData + i * FSizes.InternalEntrySize);
}

int64_t TnxStaticKeyBstarTreeIndexEngine::LeafRef(const uint8_t* node,
                                                  uint32_t slot) const noexcept {
  return TreeGetI64(LeafSlot(node, slot) + (IsRefKey ? 0 : FSizes.KeySize));
}

// Inline: read once for every entry a scan passes.
inline TnxRefNr TnxStaticKeyBstarTreeIndexEngine::EntryRefNr(
    const uint8_t* entry) const noexcept {
  return TnxRefNr(TreeGetI64(entry + (IsRefKey ? 0 : FSizes.KeySize)));
}

template <class TBody>
auto TnxStaticKeyBstarTreeIndexEngine::WithEntryCompare(const void* key, int64_t refNr,
                                                        bool withRefs, TBody&& body) const {
  auto refs = [this, refNr, withRefs](int32_t c, const uint8_t* entry) {
    return c == 0 && withRefs ? CompareRefs(refNr, TreeGetI64(entry + FSizes.KeySize)) : c;
  };
  switch (FPlain.Kind) {
    case nxpkInt32:
      return body([&](const uint8_t* entry) {
        return refs(nxComparePlainKeys<int32_t>(FPlain, key, entry), entry);
      });
    case nxpkUInt32:
      return body([&](const uint8_t* entry) {
        return refs(nxComparePlainKeys<uint32_t>(FPlain, key, entry), entry);
      });
    case nxpkInt64:
      return body([&](const uint8_t* entry) {
        return refs(nxComparePlainKeys<int64_t>(FPlain, key, entry), entry);
      });
    default:
      return body([&](const uint8_t* entry) { return CompareEntry(key, refNr, entry, withRefs); });
  }
}

template <class TBody>
auto TnxStaticKeyBstarTreeIndexEngine::WithSearchCompare(const void* key, int32_t fieldCount,
                                                         int32_t partialLength,
                                                         TBody&& body) const {
  if (fieldCount == 0 && partialLength == 0) return WithEntryCompare(key, 0, false, body);
  if (partialLength > 0 && FPartial.Field) {
    // The start of a one-field key (a LIKE prefix), as CompareKeys
    // compares it.
    return body([&](const uint8_t* entry) {
      const auto* a = static_cast<const uint8_t*>(key);
      if (FPartial.NullFlag) {
        const bool nullA = (a[0] & 1) != 0, nullB = (entry[0] & 1) != 0;
        if (nullA || nullB) return nullA == nullB ? 0 : nullA == FPartial.NullsLast ? 1 : -1;
      }
      return FPartial.Field->PartialCompareKeys(a + FPartial.Offset, entry + FPartial.Offset,
                                                partialLength);
    });
  }
  return body([&](const uint8_t* entry) {
    return KeyEngine->CompareKeys(key, entry, fieldCount, partialLength);
  });
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::SearchInternal(const uint8_t* node, const void* key,
                                                          int64_t refNr) const {
  return WithEntryCompare(key, refNr, FSizes.RefsInSeparators, [&](auto&& compare) {
    int32_t low = 0, high = int32_t(Count(node)) - 1;
    while (low <= high) {
      const int32_t mid = (low + high) / 2;
      const int32_t c = compare(Separator(node, uint32_t(mid)));
      if (c < 0)
        high = mid - 1;
      else if (c > 0)
        low = mid + 1;
      else
        return uint32_t(mid);
    }
    return uint32_t(low);
  });
}

bool TnxStaticKeyBstarTreeIndexEngine::SearchLeaf(const uint8_t* node, const void* key,
                                                  int64_t refNr, bool withRefs,
                                                  uint32_t& slot) const {
  return WithEntryCompare(key, refNr, withRefs, [&](auto&& compare) {
    int32_t low = First(node), high = int32_t(First(node)) + Count(node) - 1;
    while (low <= high) {
      const int32_t mid = (low + high) / 2;
      const int32_t c = compare(LeafSlot(node, uint32_t(mid)));
      if (c < 0) {
        high = mid - 1;
      } else if (c > 0) {
        low = mid + 1;
      } else {
        slot = uint32_t(mid);
        return true;
      }
    }
    slot = uint32_t(low);
    return false;
  });
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::Descend(TOperation& op, const void* key, int64_t refNr,
                                                   std::vector<TLevel>& levels,
                                                   const uint8_t*& leaf,
                                                   bool leafForWrite) const {
  int32_t number = op.Root();
  const uint32_t leafDepth = FLeafDepth.load(std::memory_order_relaxed);
  for (;;) {
    if (levels.size() > kMaxDepth || number < 0) RaiseCorrupt();
    const uint8_t* node =
        op.Fetch(uint32_t(number), leafForWrite && levels.size() == leafDepth);
    CheckNode(node, 0);
    if (Kind(node) == nxihKindLeaf) {
      if (levels.size() != leafDepth)
        FLeafDepth.store(uint32_t(levels.size()), std::memory_order_relaxed);
      leaf = node;
      return uint32_t(number);
    }
    const uint32_t slot = SearchInternal(node, key, refNr);
    levels.push_back({uint32_t(number), slot});
    number = Child(node, slot);
  }
}

int TnxStaticKeyBstarTreeIndexEngine::InsertIntoLastLeaf(TnxBaseTransaction& transaction,
                                                         const void* key, int64_t refNr,
                                                         TnxStaticKeyBstarTreeIndexPath* path) {
  const uint32_t hint = FLastLeaf.load(std::memory_order_relaxed);
  if (hint == 0) return -1;
  TnxBlockGuard guard;
  uint8_t* node =
      ChangedTreeNode(BlockAccess.File, transaction, IndicesEngine.GetOwnerID(), hint, guard.Record);
  guard.Image = node;
  if (!node || Kind(node) != nxihKindLeaf || node[nxbtIndexByte] != uint8_t(IndexNumber))
    return -1;
  const uint32_t f = First(node), n = Count(node);
  if (n == 0 || n >= FSizes.MaxLeaf || f + n > FSizes.MaxLeaf || Next(node) == int32_t(hint) ||
      Prev(node) == int32_t(hint))
    return -1;
  const bool withRefs = FSizes.RefsInSeparators;
  const bool atEnd = WithEntryCompare(key, refNr, withRefs, [&](auto&& compare) {
    return compare(LeafSlot(node, f + n - 1)) > 0;
  });
  if (atEnd && Next(node) != -1) return -1;
  // A key equal to the first entry may belong in the leaf before (equal
  // keys of a unique index with nulls): only a descent knows. A key past
  // the last entry is past the first as well.
  if (!atEnd && Prev(node) != -1 && CompareEntry(key, refNr, LeafSlot(node, f), withRefs) <= 0)
    return -1;
  // Taken for the change: the stamp rises as a fetch for writing raises it.
  nxPutU64(node + nxihStamp, nxGetU64(node + nxihStamp) + 1);
  uint32_t slot;
  // Keys coming in ascending order land past the last entry, compared
  // already: no search of the leaf.
  if (atEnd)
    slot = f + n;
  else if (SearchLeaf(node, key, refNr, withRefs, slot))
    return 0;
  // Equal keys without nulls: the slot lies inside the leaf or at an end
  // of the chain (see above), so the neighbours are the leaf's own.
  if (DupsOnlyWithNull && !KeyEngine->KeyHasNullField(key) &&
      ((slot > f && CompareWhole(key, LeafSlot(node, slot - 1)) == 0) ||
       (slot < f + n && CompareWhole(key, LeafSlot(node, slot)) == 0)))
    return 0;
  if (slot < FSizes.MaxLeaf && slot == f + n) {
    // Past the last entry with room behind it: nothing moves.
    WriteLeafEntry(node, slot, key, refNr);
    SetCount(node, n + 1);
    if (path) SetPathOnEntry(*path, node, slot, key, refNr);
  } else {
    InsertIntoLeaf(node, slot, key, refNr, path);
  }
  // The count can wait while no header is open.
  if (!DeferredKeys.Add(transaction)) WriteKeyCount(transaction, 1);
  return 1;
}

// Inline: every delete takes its entry out here.
[[gnu::always_inline]] inline bool TnxStaticKeyBstarTreeIndexEngine::RemoveLeafEntry(
    uint8_t* node, uint32_t s) const {
  const uint32_t f = First(node), n = Count(node), es = FSizes.LeafEntrySize;
  bool movedUp = false;
  if (s != f + n - 1) {
    if (s < f + n / 2) {
      std::memmove(LeafSlot(node, f + 1), LeafSlot(node, f), (s - f) * es);
      SetFirst(node, f + 1);
      movedUp = true;
    } else {
      std::memmove(LeafSlot(node, s), LeafSlot(node, s + 1), (f + n - 1 - s) * es);
    }
  }
  SetCount(node, n - 1);
  return movedUp;
}

// Equal by the plain order is equal words once neither key is null: the
// key's word and null flag are read once for the two to four entries a
// delete in key order compares.
template <uint32_t Width>
struct TnxStaticKeyBstarTreeIndexEngine::TKeyEquals {
  using TWord = std::conditional_t<Width == 8, uint64_t, uint32_t>;

  TKeyEquals(const TnxStaticKeyBstarTreeIndexEngine& engine, const void* key)
      : Engine(engine), Key(key) {
    if constexpr (Width != 0) {
      const auto* k = static_cast<const uint8_t*>(key);
      Offset = engine.FPlain.Offset;
      NullFlag = engine.FPlain.NullFlag;
      KeyNull = NullFlag && (k[0] & 1) != 0;
      std::memcpy(&Word, k + Offset, Width);
    }
  }
  // CompareWhole(key, entry) == 0.
  bool operator()(const uint8_t* entry) const {
    if constexpr (Width == 0) {
      return Engine.KeyEngine->CompareKeysFull(Key, entry) == 0;
    } else {
      if (NullFlag) {
        const bool nullEntry = (entry[0] & 1) != 0;
        if (KeyNull || nullEntry) return KeyNull == nullEntry;
      }
      TWord word;
      std::memcpy(&word, entry + Offset, Width);
      return word == Word;
    }
  }

  const TnxStaticKeyBstarTreeIndexEngine& Engine;
  const void* Key;
  uint32_t Offset = 0;
  bool NullFlag = false, KeyNull = false;
  TWord Word = 0;
};

// Inline: asked first by every delete in key order.
template <uint32_t Width>
[[gnu::always_inline]] inline bool TnxStaticKeyBstarTreeIndexEngine::AtDeleteSlot(
    const uint8_t* node, const TKeyEquals<Width>& equal, int64_t refNr, uint32_t& slot) const {
  const uint32_t f = First(node), n = Count(node);
  const uint32_t at = FLastDeleteSlot.load(std::memory_order_relaxed);
  if (at < f || at >= f + n) return false;
  const uint8_t* entry = LeafSlot(node, at);
  // The record's own reference first (a reference key is nothing else),
  // then the key.
  if (!IsRefKey && EntryRefNr(entry) != TnxRefNr(refNr)) return false;
  if (!equal(entry)) return false;
  // Without references in the separators an equal key next to it would
  // leave the choice to the search.
  if (!IsRefKey && !FSizes.RefsInSeparators &&
      ((at > f && equal(entry - FSizes.LeafEntrySize)) ||
       (at + 1 < f + n && equal(entry + FSizes.LeafEntrySize))))
    return false;
  slot = at;
  return true;
}

template <uint32_t Width>
[[gnu::always_inline]] inline bool TnxStaticKeyBstarTreeIndexEngine::DeleteFromLastLeaf(
    TnxBaseTransaction& transaction, const void* key, int64_t refNr,
    TnxStaticKeyBstarTreeIndexPath* path) {
  // A run the key did not extend goes out first.
  WriteRunFor(&transaction);
  const uint32_t hint = FLastDeleteLeaf.load(std::memory_order_relaxed);
  if (hint == 0) return false;
  uint8_t* node = ChangedTreeLeaf(BlockAccess.File, transaction, IndicesEngine.GetOwnerID(), hint);
  if (!node || Kind(node) != nxihKindLeaf || node[nxbtIndexByte] != uint8_t(IndexNumber))
    return false;
  const uint32_t f = First(node), n = Count(node);
  if (f + n > FSizes.MaxLeaf || n <= (FSizes.MaxLeaf + 1) / 2) return false;
  uint32_t slot;
  const bool atSlot = AtDeleteSlot<Width>(node, TKeyEquals<Width>(*this, key), refNr, slot);
  if (!atSlot && !SearchLeaf(node, key, refNr, FSizes.RefsInSeparators, slot)) return false;
  // The last entry bounds the leaf in the nodes above.
  if (slot == f + n - 1) return false;
  // A unique index finds the key alone: another record's entry is left to
  // the descent, which refuses it (the slot's check compared the reference
  // already).
  if (!atSlot && !FSizes.RefsInSeparators && !IsRefKey && LeafRef(node, slot) != refNr)
    return false;
  // The entry after the one deleted before: a run in key order begins.
  if (!path && atSlot && StartRun(transaction, node, hint, slot)) {
    if (!DeferredKeys.Add(transaction, -1)) WriteKeyCount(transaction, -1);
    return true;
  }
  if (path) SetPathOnDeleted(*path, key, refNr, hint, slot);
  NoteDeleteSlot(node, slot);
  // Taken for the change: the stamp rises as a fetch for writing raises it.
  nxPutU64(node + nxihStamp, nxGetU64(node + nxihStamp) + 1);
  const bool movedUp = RemoveLeafEntry(node, slot);
  if (path) {
    if (movedUp) path->Slot = int32_t(slot + 1);
    PutPathOnCrack(*path, node);
    SetPathOn(*path, node, uint32_t(path->Slot));
  }
  // The count can wait while no header is open (the leaf is not looked at
  // again: writing the count may push it out of the write hits).
  if (!DeferredKeys.Add(transaction, -1)) WriteKeyCount(transaction, -1);
  return true;
}

// Inline: asked for every key of a run after its first.
template <uint32_t Width>
[[gnu::always_inline]] inline bool TnxStaticKeyBstarTreeIndexEngine::ExtendRun(
    TnxBaseTransaction& transaction, const void* key, int64_t refNr) {
  // The image the run began in, still the transaction's at its level (a
  // level started or ended wrote the run), and changed by nothing since:
  // everything else that changes it writes the run first.
  const uint8_t* node = FRun.Image;
  if (WriteHitImage(BlockAccess.File, transaction, FRun.Leaf) != node) return false;
  const uint32_t f = FRun.First, n = FRun.Entries, gone = FRun.Count;
  const uint32_t at = FRun.From + gone;
  // As deleting it alone: more than half the leaf stays, and the last
  // entry, which bounds the leaf in the nodes above.
  if (n - gone <= (FSizes.MaxLeaf + 1) / 2 || at + 1 >= f + n) return false;
  const uint8_t* entry = LeafSlot(node, at);
  if (!IsRefKey && EntryRefNr(entry) != TnxRefNr(refNr)) return false;
  const TKeyEquals<Width> equal(*this, key);
  if (!equal(entry)) return false;
  // Its neighbours once the run is out: the entry before the run and the
  // one after this.
  if (!IsRefKey && !FSizes.RefsInSeparators &&
      ((FRun.From > f && equal(LeafSlot(node, FRun.From - 1))) ||
       equal(entry + FSizes.LeafEntrySize)))
    return false;
  FRun.Count = gone + 1;
  if (!DeferredKeys.Add(transaction, -1)) WriteKeyCount(transaction, -1);
  return true;
}

bool TnxStaticKeyBstarTreeIndexEngine::StartRun(TnxBaseTransaction& transaction,
                                                const uint8_t* node, uint32_t leaf,
                                                uint32_t slot) {
  TnxBaseTransaction* owner = FRun.Owner.load(std::memory_order_relaxed);
  if (owner != &transaction) {
    if (owner) return false;
    transaction.AddPending(FRun);
    FRun.Owner.store(&transaction, std::memory_order_relaxed);
  }
  FRun.Image = node;
  FRun.Leaf = leaf;
  FRun.First = First(node);
  FRun.Entries = Count(node);
  FRun.From = slot;
  FRun.Count = 1;
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::WriteRun() {
  TnxBaseTransaction* owner = FRun.Owner.load(std::memory_order_relaxed);
  const uint32_t count = FRun.Count;
  if (!owner || count == 0) return;
  // Taken off first: the fetch below comes back here through its
  // operation.
  FRun.Count = 0;
  try {
    std::optional<TOperation> op;
    // Each delete raises the stamp, as a fetch for writing does.
    uint64_t raise = count;
    uint8_t* node =
        ChangedTreeLeaf(BlockAccess.File, *owner, IndicesEngine.GetOwnerID(), FRun.Leaf);
    if (!node) {
      op.emplace(*this, owner, true);
      node = op->Fetch(FRun.Leaf, true);
      --raise;
    }
    CheckNode(node, nxihKindLeaf);
    if (First(node) != FRun.First || Count(node) != FRun.Entries) RaiseCorrupt();
    nxPutU64(node + nxihStamp, nxGetU64(node + nxihStamp) + raise);
    FLastDeleteSlot.store(RemoveLeafRun(node, FRun.From, count), std::memory_order_relaxed);
  } catch (...) {
    // Entries counted out of the index are still in it.
    owner->MarkCorrupt();
    throw;
  }
}

uint32_t TnxStaticKeyBstarTreeIndexEngine::RemoveLeafRun(uint8_t* node, uint32_t s,
                                                        uint32_t count) const {
  // One by one, each delete moves the shorter side over its entry: the d
  // entries before the run move up while d stays below half the entries
  // left, the rest of the deletes move those after it down. Every move
  // leaves a copy of the end entry it moved in the slot it gave up.
  const uint32_t f = First(node), n = Count(node), es = FSizes.LeafEntrySize;
  const uint32_t d = s - f;
  const uint32_t up = uint32_t(std::clamp<int64_t>(int64_t(n) - 2 * int64_t(d) - 1, 0, count));
  const uint32_t down = count - up;
  if (down > 0) {
    std::memmove(LeafSlot(node, s + up), LeafSlot(node, s + count), (f + n - s - count) * es);
    FillWithEntry(node, f + n - down, f + n - 1, f + n - 1);
  }
  if (up > 0 && d > 0) {
    std::memmove(LeafSlot(node, f + up), LeafSlot(node, f), d * es);
    FillWithEntry(node, f + 1, f + up, f);
  }
  SetFirst(node, f + up);
  SetCount(node, n - count);
  return s + up;
}

void TnxStaticKeyBstarTreeIndexEngine::FillWithEntry(uint8_t* node, uint32_t from, uint32_t to,
                                                     uint32_t source) const {
  // Copied from the copies already made, doubling.
  const uint32_t es = FSizes.LeafEntrySize;
  if (source < from) {
    for (uint32_t at = from; at < to;) {
      const uint32_t m = std::min(at - source, to - at);
      std::memcpy(LeafSlot(node, at), LeafSlot(node, source), m * es);
      at += m;
    }
  } else {
    for (uint32_t at = to; at > from;) {
      const uint32_t m = std::min(source + 1 - at, at - from);
      std::memcpy(LeafSlot(node, at - m), LeafSlot(node, at), m * es);
      at -= m;
    }
  }
}

TnxStaticKeyBstarTreeIndexEngine::TDeleteRun::~TDeleteRun() {
  if (TnxBaseTransaction* owner = Owner.load(std::memory_order_relaxed)) {
    owner->RemovePending(*this);
    // The engine writes its run before it goes; one lost leaves entries
    // counted out of the index in it.
    if (Count != 0) owner->MarkCorrupt();
  }
}

void TnxStaticKeyBstarTreeIndexEngine::TDeleteRun::WritePending(TnxBaseTransaction&) {
  // Off the transaction's list already.
  try {
    Engine.WriteRun();
  } catch (...) {
    Owner.store(nullptr, std::memory_order_relaxed);
    throw;
  }
  Owner.store(nullptr, std::memory_order_relaxed);
}

void TnxStaticKeyBstarTreeIndexEngine::TDeleteRun::DropPending(TnxBaseTransaction&) noexcept {
  Count = 0;
  Owner.store(nullptr, std::memory_order_relaxed);
}

void TnxStaticKeyBstarTreeIndexEngine::WriteDeferred() {
  WriteRun();
  TnxBaseIndexEngine::WriteDeferred();
}

void TnxStaticKeyBstarTreeIndexEngine::WriteDeferredFor(const TnxBaseTransaction* transaction) {
  // Whatever opens the header may read the nodes after it.
  WriteRunFor(transaction);
  TnxBaseIndexEngine::WriteDeferredFor(transaction);
}

// Flattened: the unit is large enough that the compiler would leave the
// slot check and the count's inline part as calls. The key's plain order
// picks the slot check's compare once.
[[gnu::flatten]] bool TnxStaticKeyBstarTreeIndexEngine::DeleteInKeyOrder(
    TnxBaseTransaction& transaction, const void* key, int64_t refNr,
    TnxStaticKeyBstarTreeIndexPath* path) {
  bool done;
  switch (FPlain.Kind) {
    case nxpkInt32:
    case nxpkUInt32: done = DeleteFromLastLeaf<4>(transaction, key, refNr, path); break;
    case nxpkInt64: done = DeleteFromLastLeaf<8>(transaction, key, refNr, path); break;
    default: done = DeleteFromLastLeaf<0>(transaction, key, refNr, path);
  }
  return done || DeleteByDescent(&transaction, key, path, refNr, true);
}

void TnxStaticKeyBstarTreeIndexEngine::WriteKeyCount(TnxBaseTransaction& transaction,
                                                     int32_t change) {
  TOperation op(*this, &transaction, true);
  op.Head().SetKeyCount(op.Head().GetKeyCount() + change);
}

bool TnxStaticKeyBstarTreeIndexEngine::HasEqualNeighbour(TOperation& op, uint32_t leafNumber,
                                                         const uint8_t* leaf, uint32_t slot,
                                                         const void* key) const {
  const uint32_t f = First(leaf), n = Count(leaf);
  if (slot > f) {
    if (CompareWhole(key, LeafSlot(leaf, slot - 1)) == 0) return true;
  } else if (const int32_t prev = Prev(leaf); prev != -1) {
    const uint8_t* p = op.Fetch(uint32_t(prev), false);
    CheckNode(p, nxihKindLeaf);
    if (Next(p) != int32_t(leafNumber) || Count(p) == 0) RaiseCorrupt();
    if (CompareWhole(key, LeafSlot(p, First(p) + Count(p) - 1u)) == 0) return true;
  }
  if (slot < f + n) return CompareWhole(key, LeafSlot(leaf, slot)) == 0;
  if (const int32_t next = Next(leaf); next != -1) {
    const uint8_t* x = op.Fetch(uint32_t(next), false);
    CheckNode(x, nxihKindLeaf);
    if (Prev(x) != int32_t(leafNumber) || Count(x) == 0) RaiseCorrupt();
    return CompareWhole(key, LeafSlot(x, First(x))) == 0;
  }
  return false;
}

uint8_t* TnxStaticKeyBstarTreeIndexEngine::NewNode(TOperation& op, uint8_t kind,
                                                   uint32_t& number) const {
  uint8_t* node = NewNode(op, op.Hold(), kind, number);
  op.Head().SetNodeCount(op.Head().GetNodeCount() + 1);
  return node;
}

uint8_t* TnxStaticKeyBstarTreeIndexEngine::NewNode(TOperation& op, TnxBlockGuard& guard,
                                                   uint8_t kind, uint32_t& number) const {
  guard.Image =
      op.Blocks().AllocateBlock(op.Transaction, op.OwnerID, guard.Record);
  uint8_t* node = guard.Image;
  number = Number(node);
  // A reused block keeps its old image: every byte is set.
  std::memset(node + nxihStamp, 0, BlockAccess.GetUsableBlockSize() - nxihStamp);
  std::memcpy(node, kTreeSignature, 4);
  const uint64_t transaction = op.Transaction ? op.Transaction->TransactionNumber : 0;
  nxPutU16(node + nxihStamp + 4, uint16_t(transaction));
  nxPutU16(node + nxihStamp + 6, gStampRandom.load()());
  SetPrev(node, -1);
  SetNext(node, -1);
  node[nxihKind] = kind;
  node[nxbtIndexByte] = uint8_t(IndexNumber);
  return node;
}

void TnxStaticKeyBstarTreeIndexEngine::FreeNode(TOperation& op, uint8_t* node) const {
  op.Forget(Number(node));
  op.Blocks().FreeBlock(op.Transaction, node);
  op.Head().SetNodeCount(op.Head().GetNodeCount() - 1);
}

void TnxStaticKeyBstarTreeIndexEngine::WriteLeafEntry(uint8_t* node, uint32_t slot,
                                                      const void* key, int64_t refNr) const {
  uint8_t* entry = LeafSlot(node, slot);
  const uint32_t length = KeyEngine->KeyLength();
  nxCopyShort(entry, key, length);
  if (FSizes.KeySize > length) std::memset(entry + length, 0, FSizes.KeySize - length);
  if (!IsRefKey) std::memcpy(entry + FSizes.KeySize, &refNr, 8);
}

void TnxStaticKeyBstarTreeIndexEngine::SetPathOn(TnxStaticKeyBstarTreeIndexPath& path,
                                                 const uint8_t* leaf, uint32_t slot) const {
  path.Leaf = int32_t(Number(leaf));
  path.Slot = int32_t(slot);
  path.Stamp = nxGetU64(leaf + nxihStamp);
  path.TransNumber = nxGetU64(leaf + 8);
}

// ------------------------------------------------------------------ insert

bool TnxStaticKeyBstarTreeIndexEngine::InsertKey(TnxBaseTransaction* transaction, const void* key,
                                                 TnxBaseIndexPath* path, TnxRefNr refNr) {
  TnxStaticKeyBstarTreeIndexPath* own = path ? OwnPath(path) : nullptr;
  if (transaction) {
    // Entries the transaction holds back go in first, as an operation
    // puts them.
    WriteHeldFor(transaction);
    if (const int taken = InsertIntoLastLeaf(*transaction, key, int64_t(refNr), own); taken >= 0)
      return taken != 0;
  }
  TOperation op(*this, transaction, true);
  return InsertFirst(op, key, int64_t(refNr), own, nullptr);
}

size_t TnxStaticKeyBstarTreeIndexEngine::InsertKeys(TnxBaseTransaction* transaction,
                                                    const uint8_t* keys, size_t stride,
                                                    const TnxRefNr* refs, size_t count) {
  const bool withRefs = FSizes.RefsInSeparators;
  size_t i = 0;
  while (i < count) {
    // One operation per leaf: its blocks stay pinned only while it fills.
    TOperation op(*this, transaction, true);
    TRunLeaf run;
    // Equal keys without nulls may sit in a neighbour leaf: no runs there.
    if (!InsertFirst(op, keys + i * stride, int64_t(refs[i]), nullptr,
                     DupsOnlyWithNull ? nullptr : &run))
      return i;
    ++i;
    int32_t added = 0;
    for (uint8_t* leaf = run.Leaf; leaf && i < count && Count(leaf) < FSizes.MaxLeaf; ++i, ++added) {
      const uint8_t* key = keys + i * stride;
      const int64_t refNr = int64_t(refs[i]);
      // Not above the last entry (an equal one is refused by the descent)
      // or beyond the bound: the next operation finds its leaf.
      if (CompareEntry(key, refNr, LeafSlot(leaf, First(leaf) + Count(leaf) - 1u), withRefs) <= 0)
        break;
      if (run.Bound && CompareEntry(key, refNr, run.Bound, withRefs) > 0) break;
      InsertIntoLeaf(leaf, First(leaf) + Count(leaf), key, refNr, nullptr);
    }
    if (added > 0) op.Head().SetKeyCount(op.Head().GetKeyCount() + added);
  }
  return count;
}

bool TnxStaticKeyBstarTreeIndexEngine::InsertFirst(TOperation& op, const void* key, int64_t refNr,
                                                   TnxStaticKeyBstarTreeIndexPath* own,
                                                   TRunLeaf* run) {
  if (op.Root() == -1) {
    uint32_t number;
    uint8_t* leaf = NewNode(op, nxihKindLeaf, number);
    const uint32_t slot = FSizes.MaxLeaf / 2;
    WriteLeafEntry(leaf, slot, key, refNr);
    SetFirst(leaf, slot);
    SetCount(leaf, 1);
    if (own) SetPathOnEntry(*own, leaf, slot, key, refNr);
    op.Head().SetRoot(int32_t(number));
    op.Head().SetKeyCount(1);
    return true;
  }
  if (!InsertEntry(op, key, refNr, own, run)) return false;
  op.Head().SetKeyCount(op.Head().GetKeyCount() + 1);
  return true;
}

bool TnxStaticKeyBstarTreeIndexEngine::InsertEntry(TOperation& op, const void* key, int64_t refNr,
                                                   TnxStaticKeyBstarTreeIndexPath* path,
                                                   TRunLeaf* run) const {
  // The descent's levels in memory this thread keeps: no allocation per key.
  thread_local std::vector<TLevel> levels;
  levels.clear();
  const uint8_t* found = nullptr;
  const uint32_t leafNumber = Descend(op, key, refNr, levels, found, true);
  uint32_t slot;
  if (SearchLeaf(found, key, refNr, FSizes.RefsInSeparators, slot)) return false;
  // Equal keys without nulls may end the leaf before, or start the next.
  if (DupsOnlyWithNull && !KeyEngine->KeyHasNullField(key) &&
      HasEqualNeighbour(op, leafNumber, found, slot, key))
    return false;
  const uint32_t M = FSizes.MaxLeaf;
  const int32_t nextNumber = Next(found);
  const bool full = Count(found) >= M;
  if (full && nextNumber != -1) {
    const uint8_t* next = op.Fetch(uint32_t(nextNumber), false);
    CheckNode(next, nxihKindLeaf);
    if (Prev(next) != int32_t(leafNumber)) RaiseCorrupt();
  }
  uint8_t* leaf = op.Fetch(leafNumber, true);
  if (!full) {
    InsertIntoLeaf(leaf, slot, key, refNr, path);
    FLastLeaf.store(leafNumber, std::memory_order_relaxed);
    if (run) {
      run->Leaf = leaf;
      // The separator at the first level whose slot is not its node's last
      // child bounds the leaf from above.
      for (size_t k = levels.size(); k-- > 0;) {
        const uint8_t* node = op.Fetch(levels[k].Node, false);
        if (levels[k].Slot < Count(node)) {
          run->Bound = Separator(node, levels[k].Slot);
          break;
        }
      }
    }
    return true;
  }
  // Split: a full leaf's window starts at 0. A key past the end of the
  // last leaf (keys coming in ascending order, as record references and
  // counters do) leaves the full leaf as it is and starts the new one with
  // that key at its first slot: halves would leave every leaf of such an
  // index half empty for good.
  const bool append = slot == M && nextNumber == -1;
  uint32_t split = append ? M : M / 2;
  if (!append && slot > split && (M & 1)) ++split;
  uint32_t rightNumber;
  uint8_t* right = NewNode(op, nxihKindLeaf, rightNumber);
  const uint32_t rightFirst = append ? 0 : split / 2;
  std::memcpy(LeafSlot(right, rightFirst), LeafSlot(leaf, split), (M - split) * FSizes.LeafEntrySize);
  SetFirst(right, rightFirst);
  SetCount(right, M - split);
  SetCount(leaf, split);
  SetNext(right, nextNumber);
  SetPrev(right, int32_t(leafNumber));
  SetNext(leaf, int32_t(rightNumber));
  if (nextNumber != -1) SetPrev(op.Fetch(uint32_t(nextNumber), true), int32_t(rightNumber));
  if (append) {
    WriteLeafEntry(right, 0, key, refNr);
    SetCount(right, 1);
    if (path) SetPathOnEntry(*path, right, 0, key, refNr);
    FLastLeaf.store(rightNumber, std::memory_order_relaxed);
  } else if (slot > split || (slot == split && split >= M - split)) {
    InsertIntoLeaf(right, slot - split + rightFirst, key, refNr, path);
    FLastLeaf.store(rightNumber, std::memory_order_relaxed);
  } else {
    InsertIntoLeaf(leaf, slot, key, refNr, path);
    FLastLeaf.store(leafNumber, std::memory_order_relaxed);
  }

  const uint32_t iks = FSizes.InternalKeySize, ies = FSizes.InternalEntrySize;
  std::vector<uint8_t> separator(LeafSlot(leaf, First(leaf) + Count(leaf) - 1u),
                                 LeafSlot(leaf, First(leaf) + Count(leaf) - 1u) + iks);
  uint32_t left = leafNumber, rightChild = rightNumber;
  std::vector<uint8_t> scratch;
  for (size_t k = levels.size(); k-- > 0;) {
    uint8_t* parent = op.Fetch(levels[k].Node, true);
    const uint32_t c = levels[k].Slot, n = Count(parent);
    if (n < FSizes.MaxInternal) {
      std::memmove(Separator(parent, c + 1), Separator(parent, c), (n - c) * ies);
      std::memcpy(Separator(parent, c), separator.data(), iks);
      PutI32(ChildAt(parent, c + 1), int32_t(rightChild));
      SetCount(parent, n + 1);
      return true;
    }
    // Child 0 and the n + 1 entries with the new one at c.
    scratch.assign(4 + (n + 1) * ies, 0);
    std::memcpy(scratch.data(), parent + nxbtData, 4 + c * ies);
    std::memcpy(scratch.data() + 4 + c * ies, separator.data(), iks);
    PutI32(scratch.data() + 4 + c * ies + iks, int32_t(rightChild));
    std::memcpy(scratch.data() + 4 + (c + 1) * ies, parent + nxbtData + 4 + c * ies, (n - c) * ies);
    const uint32_t half = FSizes.MaxInternal / 2;
    uint32_t newNumber;
    uint8_t* sibling = NewNode(op, nxihKindInternal, newNumber);
    std::memcpy(parent + nxbtData, scratch.data(), 4 + half * ies);
    SetCount(parent, half);
    std::memcpy(sibling + nxbtData, scratch.data() + 4 + half * ies + iks, 4 + (n - half) * ies);
    SetCount(sibling, n - half);
    std::memcpy(separator.data(), scratch.data() + 4 + half * ies, iks);
    left = levels[k].Node;
    rightChild = newNumber;
  }
  uint32_t rootNumber;
  uint8_t* root = NewNode(op, nxihKindInternal, rootNumber);
  PutI32(ChildAt(root, 0), int32_t(left));
  std::memcpy(Separator(root, 0), separator.data(), iks);
  PutI32(ChildAt(root, 1), int32_t(rightChild));
  SetCount(root, 1);
  op.Head().SetRoot(int32_t(rootNumber));
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::InsertIntoLeaf(uint8_t* leaf, uint32_t s, const void* key,
                                                      int64_t refNr,
                                                      TnxStaticKeyBstarTreeIndexPath* path) const {
  const uint32_t M = FSizes.MaxLeaf, es = FSizes.LeafEntrySize;
  const uint32_t f = First(leaf), n = Count(leaf);
  uint32_t dest;
  if (s <= f + n / 2) {
    if (f > 0) {
      std::memmove(LeafSlot(leaf, f - 1), LeafSlot(leaf, f), (s - f) * es);
      SetFirst(leaf, f - 1);
      dest = s - 1;
    } else {
      const uint32_t g = (M - n - 1) / 2;
      std::memmove(LeafSlot(leaf, s + g + 1), LeafSlot(leaf, s), (n - s) * es);
      std::memmove(LeafSlot(leaf, g), LeafSlot(leaf, 0), s * es);
      dest = s + g;
      SetFirst(leaf, g);
    }
  } else if (f + n >= M) {
    const uint32_t g = (M - n - 1) / 2;
    std::memmove(LeafSlot(leaf, g), LeafSlot(leaf, f), (s - f) * es);
    if (f - g != 1) std::memmove(LeafSlot(leaf, s + g - f + 1), LeafSlot(leaf, s), (M - s) * es);
    dest = s - (f - g);
    SetFirst(leaf, g);
  } else {
    // Past the last entry (keys coming in ascending order) nothing moves.
    if (s < f + n) std::memmove(LeafSlot(leaf, s + 1), LeafSlot(leaf, s), (f + n - s) * es);
    dest = s;
  }
  WriteLeafEntry(leaf, dest, key, refNr);
  SetCount(leaf, n + 1);
  if (path) SetPathOnEntry(*path, leaf, dest, key, refNr);
}

void TnxStaticKeyBstarTreeIndexEngine::SetPathOnEntry(TnxStaticKeyBstarTreeIndexPath& path,
                                                      const uint8_t* leaf, uint32_t slot,
                                                      const void* key, int64_t refNr) const {
  path.RefNr = TnxRefNr(refNr);
  KeyEngine->CopyKey(key, path.Key);
  path.KeyValid = true;
  path.Position = nxppOnRecord;
  path.Deleted = false;
  SetPathOn(path, leaf, slot);
}

// ------------------------------------------------------------------ delete

bool TnxStaticKeyBstarTreeIndexEngine::DeleteKey(TnxBaseTransaction* transaction, const void* key,
                                                 TnxBaseIndexPath* path, TnxRefNr refNr) {
  // A record's keys are deleted without a path, mostly with no entries
  // held back: straight on, without a frame here.
  if (path || !transaction || PendingOwner == transaction) [[unlikely]]
    return DeleteAnyKey(transaction, key, path, refNr);
  if (FRun.Owner.load(std::memory_order_relaxed) == transaction && FRun.Count != 0)
    return DeleteInRun(*transaction, key, int64_t(refNr));
  return DeleteInKeyOrder(*transaction, key, int64_t(refNr), nullptr);
}

bool TnxStaticKeyBstarTreeIndexEngine::DeleteInRun(TnxBaseTransaction& transaction,
                                                   const void* key, int64_t refNr) {
  bool counted;
  switch (FPlain.Kind) {
    case nxpkInt32:
    case nxpkUInt32: counted = ExtendRun<4>(transaction, key, refNr); break;
    case nxpkInt64: counted = ExtendRun<8>(transaction, key, refNr); break;
    default: counted = ExtendRun<0>(transaction, key, refNr);
  }
  return counted || DeleteInKeyOrder(transaction, key, refNr, nullptr);
}

bool TnxStaticKeyBstarTreeIndexEngine::DeleteAnyKey(TnxBaseTransaction* transaction,
                                                    const void* key, TnxBaseIndexPath* path,
                                                    TnxRefNr refNr) {
  TnxStaticKeyBstarTreeIndexPath* own = path ? OwnPath(path) : nullptr;
  if (!transaction) return DeleteByDescent(transaction, key, own, int64_t(refNr));
  // Entries the transaction holds back go first, as an operation takes
  // them.
  WriteHeldFor(transaction);
  return DeleteInKeyOrder(*transaction, key, int64_t(refNr), own);
}

bool TnxStaticKeyBstarTreeIndexEngine::DeleteByDescent(TnxBaseTransaction* transaction,
                                                       const void* key,
                                                       TnxStaticKeyBstarTreeIndexPath* own,
                                                       int64_t refNr, bool sweep) const {
  TOperation op(*this, transaction, true);
  if (op.Root() == -1) return false;
  // The descent's levels in memory this thread keeps: no allocation per key.
  thread_local std::vector<TLevel> levels;
  levels.clear();
  const uint8_t* leaf = nullptr;
  // Fetched for writing, so that the next delete finds it among the
  // transaction's changes.
  const uint32_t leafNumber = Descend(op, key, refNr, levels, leaf, true);
  uint32_t slot;
  if (!SearchLeaf(leaf, key, refNr, FSizes.RefsInSeparators, slot)) return false;
  // A unique index finds the key alone: it must be this record's entry.
  if (!FSizes.RefsInSeparators && !IsRefKey && LeafRef(leaf, slot) != refNr)
    return false;
  // In key order through the leaf of the delete before: a sweep.
  sweep = sweep && FLastDeleteLeaf.load(std::memory_order_relaxed) == leafNumber;
  FLastDeleteLeaf.store(leafNumber, std::memory_order_relaxed);
  if (own) SetPathOnDeleted(*own, key, refNr, leafNumber, slot);
  NoteDeleteSlot(leaf, slot);
  DeleteEntry(op, levels, levels.size(), leafNumber, slot, own, sweep);
  op.Head().SetKeyCount(op.Head().GetKeyCount() - 1);
  if (own && own->IsOnCrack()) SetPathOn(*own, op.Fetch(uint32_t(own->Leaf), false), uint32_t(own->Slot));
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::SetPathOnDeleted(TnxStaticKeyBstarTreeIndexPath& path,
                                                        const void* key, int64_t refNr,
                                                        uint32_t leafNumber, uint32_t slot) const {
  path.RefNr = TnxRefNr(refNr);
  KeyEngine->CopyKey(key, path.Key);
  path.KeyValid = true;
  path.Position = nxppOnRecord;
  path.Leaf = int32_t(leafNumber);
  path.Slot = int32_t(slot);
}

void TnxStaticKeyBstarTreeIndexEngine::NoteDeleteSlot(const uint8_t* leaf, uint32_t slot) const {
  // The entry after this one lies where the shorter side's move leaves it:
  // a delete in key order looks there first.
  const uint32_t f = First(leaf), n = Count(leaf);
  FLastDeleteSlot.store(slot < f + n / 2 ? slot + 1 : slot, std::memory_order_relaxed);
}

void TnxStaticKeyBstarTreeIndexEngine::PutPathOnCrack(TnxStaticKeyBstarTreeIndexPath& path,
                                                      const uint8_t* leaf) noexcept {
  const uint32_t f = First(leaf), n = Count(leaf);
  if (n > 0 && uint32_t(path.Slot) > f + n - 1) {
    path.Slot = int32_t(f + n - 1);
    path.Position = nxppCrackAfter;
  } else {
    path.Position = nxppCrackBefore;
  }
  path.Deleted = true;
}

void TnxStaticKeyBstarTreeIndexEngine::DeleteEntry(TOperation& op, const std::vector<TLevel>& levels,
                                                   size_t depth, uint32_t nodeNumber, uint32_t s,
                                                   TnxStaticKeyBstarTreeIndexPath* path,
                                                   bool sweep) const {
  uint8_t* node = op.Fetch(nodeNumber, true);
  const bool leaf = Kind(node) == nxihKindLeaf;
  const bool root = depth == 0;
  uint32_t f = First(node), n = Count(node);
  const bool pathHere = path && leaf && path->Leaf == int32_t(nodeNumber);
  if (leaf) {
    const bool wasLast = s == f + n - 1;
    if (RemoveLeafEntry(node, s)) {
      ++f;
      if (pathHere) path->Slot = int32_t(s + 1);
    }
    --n;
    if (n == 0 && root) {
      op.Head().SetRoot(-1);
      FreeNode(op, node);
      op.Head().SetNodeCount(0);
      if (path) path->SetToBegin();
      return;
    }
    if (!root && wasLast && n > 0) UpdateUpperBound(op, levels, depth, LeafSlot(node, f + n - 1));
    if (pathHere) PutPathOnCrack(*path, node);
  } else {
    const uint32_t ies = FSizes.InternalEntrySize;
    std::memmove(Separator(node, s), Separator(node, s + 1), (n - 1 - s) * ies);
    SetCount(node, --n);
    if (n == 0 && root) {
      const int32_t child = Child(node, 0);
      uint8_t* newRoot = op.Fetch(uint32_t(child), true);
      CheckNode(newRoot, 0);
      SetPrev(newRoot, -1);
      SetNext(newRoot, -1);
      op.Head().SetRoot(child);
      FreeNode(op, node);
      return;
    }
  }
  const uint32_t M = leaf ? FSizes.MaxLeaf : FSizes.MaxInternal;
  if (root || n >= (M + 1) / 2) return;
  Rebalance(op, levels, depth, node, path, sweep);
}

void TnxStaticKeyBstarTreeIndexEngine::UpdateUpperBound(TOperation& op,
                                                        const std::vector<TLevel>& levels,
                                                        size_t depth, const uint8_t* entry) const {
  const uint32_t iks = FSizes.InternalKeySize;
  const TLevel& up = levels[depth - 1];
  uint8_t* parent = op.Fetch(up.Node, true);
  if (up.Slot < Count(parent)) {
    std::memcpy(Separator(parent, up.Slot), entry, iks);
    return;
  }
  // The leaf ends its parent's subtree: the bound is held further up, at
  // the first ancestor where the path does not take the last child.
  for (size_t j = depth - 1; j-- > 0;) {
    const uint8_t* ancestor = op.Fetch(levels[j].Node, false);
    if (levels[j].Slot >= Count(ancestor)) continue;
    if (CompareWhole(Separator(ancestor, levels[j].Slot), entry) == 0)
      std::memcpy(Separator(op.Fetch(levels[j].Node, true), levels[j].Slot), entry, iks);
    return;
  }
}

void TnxStaticKeyBstarTreeIndexEngine::Rebalance(TOperation& op, const std::vector<TLevel>& levels,
                                                 size_t depth, uint8_t* node,
                                                 TnxStaticKeyBstarTreeIndexPath* path,
                                                 bool sweep) const {
  const TLevel& up = levels[depth - 1];
  uint8_t* parent = op.Fetch(up.Node, true);
  const uint32_t c = up.Slot;
  if (Count(parent) == 0) RaiseCorrupt();
  const bool fromRight = c == 0;
  const int32_t siblingNumber = Child(parent, fromRight ? 1 : c - 1);
  if (siblingNumber < 0) RaiseCorrupt();
  uint8_t* sibling = op.Fetch(uint32_t(siblingNumber), true);
  const bool leaf = Kind(node) == nxihKindLeaf;
  CheckNode(sibling, Kind(node));
  const uint32_t iks = FSizes.InternalKeySize, ies = FSizes.InternalEntrySize;
  const uint32_t M = leaf ? FSizes.MaxLeaf : FSizes.MaxInternal;
  uint32_t f = First(node), n = Count(node);
  const uint32_t sf = First(sibling), sn = Count(sibling);
  uint8_t* left = fromRight ? node : sibling;
  uint8_t* right = fromRight ? sibling : node;
  const uint32_t separatorSlot = fromRight ? c : c - 1;

  if (leaf) {
    const uint32_t es = FSizes.LeafEntrySize;
    // Moves the node's window to start at slot to.
    auto moveWindow = [&](uint8_t* target, uint32_t from, uint32_t count, uint32_t to) {
      std::memmove(LeafSlot(target, to), LeafSlot(target, from), count * es);
      SetFirst(target, to);
      if (path && path->Leaf == int32_t(Number(target)))
        path->Slot = int32_t(path->Slot) - int32_t(from) + int32_t(to);
    };
    // Shared out only while both halves keep half a leaf: the last leaf,
    // which may hold a single key, goes into a sibling just over half.
    if (sn > (M + 1) / 2 && (sn + n) / 2 >= M / 2) {
      uint32_t u = (sn + n) / 2 - n;
      // A sweep up the keys has left the sibling before for good: the node
      // takes all the sibling can spare, instead of coming back for half as
      // many each time, and next merges into it.
      if (sweep && !fromRight) u = std::max(u, sn - (M + 1) / 2);
      if (fromRight) {
        if (f + n + u > M) {
          moveWindow(node, f, n, (M - n - u) / 2);
          f = First(node);
        }
        std::memcpy(LeafSlot(node, f + n), LeafSlot(sibling, sf), u * es);
        SetCount(node, n + u);
        SetFirst(sibling, sf + u);
        SetCount(sibling, sn - u);
        std::memcpy(Separator(parent, c), LeafSlot(node, f + n + u - 1), iks);
      } else {
        if (f < u) {
          moveWindow(node, f, n, u);
          f = u;
        }
        std::memcpy(LeafSlot(node, f - u), LeafSlot(sibling, sf + sn - u), u * es);
        SetFirst(node, f - u);
        SetCount(node, n + u);
        SetCount(sibling, sn - u);
        std::memcpy(Separator(parent, c - 1), LeafSlot(sibling, sf + sn - u - 1), iks);
      }
      return;
    }
    const uint32_t ln = Count(left), rn = Count(right);
    if (ln + rn > M) return;
    uint32_t lf = First(left);
    if (lf + ln + rn > M) {
      moveWindow(left, lf, ln, (M - ln - rn) / 2);
      lf = First(left);
    }
    const uint32_t rf = First(right);
    std::memcpy(LeafSlot(left, lf + ln), LeafSlot(right, rf), rn * es);
    SetCount(left, ln + rn);
    // Deletes in key order go on where the node's entries went.
    if (FLastDeleteLeaf.load(std::memory_order_relaxed) == Number(right)) {
      const uint32_t at = FLastDeleteSlot.load(std::memory_order_relaxed);
      FLastDeleteLeaf.store(Number(left), std::memory_order_relaxed);
      FLastDeleteSlot.store(lf + ln + (at >= rf ? at - rf : 0), std::memory_order_relaxed);
    }
    if (path && path->Leaf == int32_t(Number(right))) {
      path->Leaf = int32_t(Number(left));
      path->Slot = int32_t(lf + ln) + path->Slot - int32_t(rf);
    }
    const int32_t after = Next(right);
    SetNext(left, after);
    if (after != -1) {
      uint8_t* next = op.Fetch(uint32_t(after), true);
      CheckNode(next, nxihKindLeaf);
      if (Prev(next) != int32_t(Number(right))) RaiseCorrupt();
      SetPrev(next, int32_t(Number(left)));
    }
    FreeNode(op, right);
    DeleteEntry(op, levels, depth - 1, up.Node, separatorSlot, path, sweep);
    return;
  }

  if (sn > (M + 1) / 2) {
    if (fromRight) {
      std::memcpy(Separator(node, n), Separator(parent, c), iks);
      PutI32(ChildAt(node, n + 1), Child(sibling, 0));
      SetCount(node, n + 1);
      std::memcpy(Separator(parent, c), Separator(sibling, 0), iks);
      std::memmove(sibling + nxbtData, sibling + nxbtData + ies, 4 + (sn - 1) * ies);
    } else {
      std::memmove(node + nxbtData + ies, node + nxbtData, 4 + n * ies);
      std::memcpy(Separator(node, 0), Separator(parent, c - 1), iks);
      PutI32(ChildAt(node, 0), Child(sibling, sn));
      SetCount(node, n + 1);
      std::memcpy(Separator(parent, c - 1), Separator(sibling, sn - 1), iks);
    }
    SetCount(sibling, sn - 1);
    return;
  }
  const uint32_t ln = Count(left), rn = Count(right);
  if (ln + rn + 1 > M) return;
  std::memcpy(Separator(left, ln), Separator(parent, separatorSlot), iks);
  std::memcpy(ChildAt(left, ln + 1), right + nxbtData, 4 + rn * ies);
  SetCount(left, ln + 1 + rn);
  FreeNode(op, right);
  DeleteEntry(op, levels, depth - 1, up.Node, separatorSlot, path, sweep);
}

// ------------------------------------------------------------------- empty

void TnxStaticKeyBstarTreeIndexEngine::EmptyIndex(TnxBaseTransaction* transaction) {
  TOperation op(*this, transaction, true);
  const int32_t root = op.Root();
  const int32_t nodeCount = op.Head().GetNodeCount();
  // Every node is found and checked before the first is freed: internal
  // nodes after their children.
  std::vector<uint32_t> order;
  if (root != -1) {
    std::unordered_set<uint32_t> seen;
    struct TItem {
      uint32_t Node;
      uint32_t Next;
    };
    std::vector<TItem> stack{{uint32_t(root), 0}};
    while (!stack.empty()) {
      TItem& top = stack.back();
      TnxBlockGuard guard;
      const uint8_t* node = nxGetIndexBlock(transaction, BlockAccess, op.OwnerID, guard,
                                            top.Node, false);
      CheckNode(node, 0);
      if (Kind(node) == nxihKindInternal && top.Next <= Count(node)) {
        const int32_t child = Child(node, top.Next++);
        if (child < 0 || stack.size() > kMaxDepth) RaiseCorrupt();
        stack.push_back({uint32_t(child), 0});
        continue;
      }
      if (!seen.insert(top.Node).second || seen.size() > size_t(std::max(nodeCount, 0)))
        RaiseCorrupt();
      order.push_back(top.Node);
      stack.pop_back();
    }
  }
  op.Head().SetRoot(-1);
  op.Head().SetNodeCount(0);
  op.Head().SetKeyCount(0);
  for (const uint32_t number : order) {
    TnxBlockGuard guard;
    uint8_t* node = nxGetIndexBlock(transaction, BlockAccess, op.OwnerID, guard, number, true);
    op.Blocks().FreeBlock(transaction, node);
  }
}

// -------------------------------------------------------------------- load

class TnxStaticKeyBstarTreeIndexEngine::TLoader final : public TnxBaseIndexLoader {
public:
  TLoader(const TnxStaticKeyBstarTreeIndexEngine& engine, TnxBaseTransaction* transaction,
          uint64_t count);
  bool Add(const void* key, TnxRefNr refNr) override;
  void Finish() override;

private:
  // One level's nodes, made left to right. The node made last stays held:
  // a leaf until the next one links back to it.
  struct TLevel {
    uint64_t Items = 0;  // entries (leaves) or children of the whole level
    uint64_t Nodes = 0;
    uint64_t Made = 0;
    uint32_t Target = 0;  // items of the node made last
    uint32_t Filled = 0;
    uint32_t Number = 0;
    uint8_t* Image = nullptr;
    std::array<TnxBlockGuard, 2> Guards;
    size_t Current = 0;
    std::vector<uint8_t> Bound;  // the upper bound of its last item
  };
  // Nodes of at most most (at least least) items, filled to nxbtLoadFill
  // where the count allows: a level of 1 is the root.
  static uint64_t NodesFor(uint64_t items, uint32_t most, uint32_t least);
  void Open(size_t level);
  void AddChild(size_t level, uint32_t child, const std::vector<uint8_t>& bound);
  void Close(size_t level);

  const TnxStaticKeyBstarTreeIndexEngine& E;
  TOperation FOp;
  const uint64_t FCount;
  uint64_t FAdded = 0;
  int64_t FMade = 0;
  int32_t FRoot = -1;
  std::deque<TLevel> FLevels;
  const uint8_t* FPrevious = nullptr;  // the entry added last, in its held leaf
};

TnxStaticKeyBstarTreeIndexEngine::TLoader::TLoader(const TnxStaticKeyBstarTreeIndexEngine& engine,
                                                   TnxBaseTransaction* transaction, uint64_t count)
    : E(engine), FOp(engine, transaction, true), FCount(count) {
  if (FOp.Head().GetRoot() != -1 || count > uint64_t(INT32_MAX))
    throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
  const TnxBstarTreeSizes& s = E.FSizes;
  for (uint64_t items = count; items > 0;) {
    TLevel& level = FLevels.emplace_back();
    const bool leaves = FLevels.size() == 1;
    level.Items = items;
    level.Nodes = leaves ? NodesFor(items, s.MaxLeaf, (s.MaxLeaf + 1) / 2)
                         : NodesFor(items, s.MaxInternal + 1, s.MaxInternal / 2 + 1);
    if (level.Nodes == 1) break;
    items = level.Nodes;
  }
}

uint64_t TnxStaticKeyBstarTreeIndexEngine::TLoader::NodesFor(uint64_t items, uint32_t most,
                                                             uint32_t least) {
  if (items <= most) return 1;
  const uint64_t fill = std::max<uint64_t>(least, uint64_t(most) * nxbtLoadFill / 100);
  uint64_t nodes = (items + fill - 1) / fill;
  while (nodes > 1 && items / nodes < least) --nodes;
  // least is at most half of most (as a split leaves them): both hold.
  while ((items + nodes - 1) / nodes > most) ++nodes;
  return nodes;
}

void TnxStaticKeyBstarTreeIndexEngine::TLoader::Open(size_t k) {
  TLevel& level = FLevels[k];
  if (level.Made >= level.Nodes) RaiseCorrupt();
  const bool leaf = k == 0;
  TnxBlockGuard& guard = level.Guards[level.Current ^ 1];
  uint32_t number;
  uint8_t* image = E.NewNode(FOp, guard, leaf ? nxihKindLeaf : nxihKindInternal, number);
  ++FMade;
  if (leaf && level.Image) {
    SetNext(level.Image, int32_t(number));
    SetPrev(image, int32_t(level.Number));
  }
  level.Guards[level.Current].Release();
  level.Current ^= 1;
  level.Image = image;
  level.Number = number;
  level.Filled = 0;
  // The items spread evenly over the level's nodes.
  level.Target = uint32_t(level.Items / level.Nodes +
                          (level.Made < level.Items % level.Nodes ? 1 : 0));
  ++level.Made;
  // A leaf's window in the middle: inserts at either end move nothing.
  if (leaf) SetFirst(image, (E.FSizes.MaxLeaf - level.Target) / 2);
}

bool TnxStaticKeyBstarTreeIndexEngine::TLoader::Add(const void* key, TnxRefNr refNr) {
  if (FAdded >= FCount) RaiseCorrupt();
  if (FPrevious) {
    const int32_t c = E.CompareWhole(key, FPrevious);
    if (c < 0) return false;
    if (c == 0 && (E.IsRefKey || E.RefusesEqualKey(key) ||
                   CompareRefs(int64_t(refNr), TreeGetI64(FPrevious + E.FSizes.KeySize)) <= 0))
      return false;
  }
  TLevel& level = FLevels[0];
  if (!level.Image || level.Filled == level.Target) Open(0);
  const uint32_t slot = First(level.Image) + level.Filled;
  E.WriteLeafEntry(level.Image, slot, key, int64_t(refNr));
  FPrevious = E.LeafSlot(level.Image, slot);
  ++FAdded;
  if (++level.Filled == level.Target) {
    level.Bound.assign(FPrevious, FPrevious + E.FSizes.InternalKeySize);
    Close(0);
  }
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::TLoader::AddChild(size_t k, uint32_t child,
                                                         const std::vector<uint8_t>& bound) {
  TLevel& level = FLevels[k];
  if (!level.Image || level.Filled == level.Target) Open(k);
  // The separator before a child is the bound of the child before it.
  if (level.Filled > 0)
    std::memcpy(E.Separator(level.Image, level.Filled - 1), level.Bound.data(), level.Bound.size());
  PutI32(E.ChildAt(level.Image, level.Filled), int32_t(child));
  level.Bound = bound;
  if (++level.Filled == level.Target) Close(k);
}

void TnxStaticKeyBstarTreeIndexEngine::TLoader::Close(size_t k) {
  TLevel& level = FLevels[k];
  SetCount(level.Image, k == 0 ? level.Target : level.Target - 1);
  if (k + 1 == FLevels.size())
    FRoot = int32_t(level.Number);
  else
    AddChild(k + 1, level.Number, level.Bound);
}

void TnxStaticKeyBstarTreeIndexEngine::TLoader::Finish() {
  if (FAdded != FCount || (FCount > 0 && FRoot == -1)) RaiseCorrupt();
  if (FCount == 0) return;
  TnxBaseIndexHeaderAccess& head = FOp.Head();
  head.SetNodeCount(int32_t(head.GetNodeCount() + FMade));
  head.SetKeyCount(int32_t(FCount));
  head.SetRoot(FRoot);
}

std::unique_ptr<TnxBaseIndexLoader> TnxStaticKeyBstarTreeIndexEngine::CreateLoader(
    TnxBaseTransaction* transaction, uint64_t count) {
  return std::make_unique<TLoader>(*this, transaction, count);
}

std::unique_ptr<TnxBaseBulkBuilder> TnxStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(
    TnxBaseTransaction* transaction) {
  return std::make_unique<TnxSortedIndexBulkBuilder>(transaction, *this);
}

int32_t TnxStaticKeyBstarTreeIndexEngine::GetKeyCount(TnxBaseTransaction* transaction) {
  TOperation op(*this, transaction, false);
  return op.Head().GetKeyCount();
}

void nxRegisterIndexEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxStaticKeyBstarTreeIndexEngine>(nxDefaultEngineName);
}

void nxUnregisterIndexEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxStaticKeyBstarTreeIndexEngine>();
}

}  // namespace nx

namespace nx {

// -------------------------------------------------------------- navigation

namespace {

bool Accepts(TnxBaseFilterEngine* filter, const void* key) {
  return filter == nullptr || !filter->GetActive() || filter->Evaluate(key);
}

bool IsActive(const TnxBaseFilterEngine* filter) { return filter && filter->GetActive(); }

bool Has(const TnxIndexRangeBound* bound) noexcept { return bound && bound->Present; }

uint8_t AnswerPassed(void*, void*, const uint8_t*, TnxRefNr) { return 1; }

// References a scan hands the record engine at a time.
constexpr size_t kScanRun = 32;

// Holds the transaction's current level in use: it cannot be committed or
// rolled back under a scan.
class TLevelInUse {
public:
  explicit TLevelInUse(TnxBaseTransaction* transaction) noexcept
      : FLevel(transaction ? transaction->CurrentLevel : nullptr) {
    if (FLevel) FLevel->BeginUse();
  }
  ~TLevelInUse() {
    if (FLevel) FLevel->EndUse();
  }
  TLevelInUse(const TLevelInUse&) = delete;
  TLevelInUse& operator=(const TLevelInUse&) = delete;

private:
  TnxBaseTransactionLevel* FLevel;
};

}  // namespace

TnxStaticKeyBstarTreeIndexPath& TnxStaticKeyBstarTreeIndexEngine::CheckedPath(
    TnxBaseIndexPath* path) const {
  TnxStaticKeyBstarTreeIndexPath* own = OwnPath(path);
  if (own == nullptr) throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  return *own;
}

TnxBaseRecordEngine& TnxStaticKeyBstarTreeIndexEngine::RecordsToIterate() const {
  TnxBaseRecordEngine* records = IndicesEngine.RecordEngine;
  if (records == nullptr)
    throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCodeMsg(
        DBIERR_NOTSUPPORTED, "Iterate requires a RecordEngine");
  return *records;
}

int32_t TnxStaticKeyBstarTreeIndexEngine::CompareSearch(const void* key, int64_t refNr,
                                                        const uint8_t* entry, bool withRefs,
                                                        int32_t fieldCount,
                                                        int32_t partialLength) const {
  if (fieldCount == 0 && partialLength == 0) return CompareEntry(key, refNr, entry, withRefs);
  return KeyEngine->CompareKeys(key, entry, fieldCount, partialLength);
}

namespace {

// A whole plain key against entries without references: its value read
// once, each entry one load and compare (answers as nxComparePlainKeys for a
// key that is not null).
template <class T>
struct TBstarPlainKeyCompare {
  TBstarPlainKeyCompare(const TnxPlainKeyOrder& order, const void* key) noexcept
      : Offset(order.Offset), NullFlag(order.NullFlag), AgainstNull(order.NullsLast ? -1 : 1) {
    std::memcpy(&Value, static_cast<const uint8_t*>(key) + Offset, sizeof(T));
  }
  int32_t operator()(const uint8_t* entry) const noexcept {
    if (NullFlag && (entry[0] & 1) != 0) return AgainstNull;
    T other;
    std::memcpy(&other, entry + Offset, sizeof(T));
    return Value < other ? -1 : Value > other ? 1 : 0;
  }
  // Where the key would stand among the entries low to high (ascending)
  // if their values rose evenly, when it lies strictly between the first
  // and the last (neither null); false otherwise.
  bool Guess(const uint8_t* first, const uint8_t* last, int32_t low, int32_t high,
             int32_t& at) const noexcept {
    if (NullFlag && ((first[0] | last[0]) & 1) != 0) return false;
    T a, b;
    std::memcpy(&a, first + Offset, sizeof(T));
    std::memcpy(&b, last + Offset, sizeof(T));
    if (!(a < Value && Value < b)) return false;
    // Rounded alike, the three stay in order: the share lies in [0, 1].
    const double span = double(b) - double(a);
    if (!(span > 0)) return false;
    at = low + int32_t((double(Value) - double(a)) / span * double(high - low));
    return true;
  }
  T Value;
  uint32_t Offset;
  bool NullFlag;
  int32_t AgainstNull;
};

}  // namespace

bool TnxStaticKeyBstarTreeIndexEngine::Locate(TOperation& op, const void* key, int64_t refNr,
                                              bool withRefs, int32_t fieldCount,
                                              int32_t partialLength, const uint8_t*& leaf,
                                              uint32_t& slot) const {
  const bool whole = fieldCount == 0 && partialLength == 0;
  if (whole && !withRefs && !(FPlain.NullFlag && (*static_cast<const uint8_t*>(key) & 1) != 0)) {
    switch (FPlain.Kind) {
      case nxpkInt32:
        return LocateBy(op, leaf, slot, TBstarPlainKeyCompare<int32_t>(FPlain, key));
      case nxpkUInt32:
        return LocateBy(op, leaf, slot, TBstarPlainKeyCompare<uint32_t>(FPlain, key));
      case nxpkInt64:
        return LocateBy(op, leaf, slot, TBstarPlainKeyCompare<int64_t>(FPlain, key));
      default:
        break;
    }
  }
  if (whole)
    return WithEntryCompare(key, refNr, withRefs, [&](auto&& compare) {
      return LocateBy(op, leaf, slot, compare);
    });
  return LocateBy(op, leaf, slot, [&](const uint8_t* entry) {
    return CompareSearch(key, refNr, entry, withRefs, fieldCount, partialLength);
  });
}

void TnxStaticKeyBstarTreeIndexEngine::LocateEdge(TOperation& op, const void* key, bool past,
                                                  int32_t fieldCount, int32_t partialLength,
                                                  const uint8_t*& leaf, uint32_t& slot) const {
  const int32_t equal = past ? 1 : -1;
  WithSearchCompare(key, fieldCount, partialLength, [&](auto&& compare) {
    LocateBy(op, leaf, slot, [&](const uint8_t* entry) {
      const int32_t c = compare(entry);
      return c != 0 ? c : equal;
    });
  });
}

template <class TCompare>
const uint8_t* TnxStaticKeyBstarTreeIndexEngine::KeptLeafAround(const TOperation& op,
                                                               TCompare& compare) const {
  const TnxStaticKeyBstarTreeIndexPath& path = *op.KeepUpperIn;
  if (path.LastLeafKept < 0) return nullptr;
  const TnxKeptBlock& kept =
      path.LastLeafKept > int32_t(TnxStaticKeyBstarTreeIndexPath::kKeptBelowRoot)
          ? path.Below
          : path.Upper[size_t(path.LastLeafKept)];
  const TnxReadOnlyBlock* block = kept.Guard.Record.Block;
  if (!block) return nullptr;
  const uint8_t* node = kept.Current(BlockAccess.File, op.Transaction, block->BlockNumber);
  if (!node || Kind(node) != nxihKindLeaf || Count(node) < 3) return nullptr;
  const uint32_t first = First(node);
  if (compare(LeafSlot(node, first)) <= 0 || compare(LeafSlot(node, first + Count(node) - 1)) >= 0)
    return nullptr;
  return node;
}

namespace {

// A probe's range whose eighths lie closer than this many bytes (four
// lines for the whole range) starts no further loads.
constexpr size_t kPrefetchEighth = 32;
// A node's entries searched from a guess when there are more than this
// many, and the steps out from the guess before the search halves.
constexpr int32_t kGuessFrom = 8;
constexpr int32_t kGuessSteps = 4;

}  // namespace

template <class TCompare>
bool TnxStaticKeyBstarTreeIndexEngine::LocateBy(TOperation& op, const uint8_t*& leaf,
                                                uint32_t& slot, TCompare&& compare) const {
  int32_t number = op.Root();
  const uint8_t* around = op.KeepUpperIn ? KeptLeafAround(op, compare) : nullptr;
  for (size_t depth = 0;; ++depth) {
    if (depth > kMaxDepth || number < 0) RaiseCorrupt();
    const uint8_t* node;
    // Which kept block of the path holds the node (-1: the operation).
    int32_t kept = -1;
    if (around) {
      node = around;
      kept = op.KeepUpperIn->LastLeafKept;
    } else if (op.KeepUpperIn && depth < TnxStaticKeyBstarTreeIndexPath::kKeptLevels) {
      kept = depth == 0 ? 0
                        : int32_t(1 + uint32_t(number) %
                                          TnxStaticKeyBstarTreeIndexPath::kKeptBelowRoot);
      node = FetchKept(op, op.KeepUpperIn->Upper[size_t(kept)], number);
    } else if (op.KeepUpperIn) {
      kept = int32_t(TnxStaticKeyBstarTreeIndexPath::kKeptBelowRoot) + 1;
      node = FetchKept(op, op.KeepUpperIn->Below, number);
    } else {
      node = op.Fetch(uint32_t(number), false);
      CheckNode(node, 0);
    }
    int32_t low, high;
    const bool isLeaf = Kind(node) == nxihKindLeaf;
    if (isLeaf && op.KeepUpperIn) op.KeepUpperIn->LastLeafKept = kept;
    if (isLeaf) {
      // Only damage leaves a leaf empty (the last entry takes its root
      // leaf along): the callers read an entry beside the slot found.
      if (Count(node) == 0) RaiseCorrupt();
      low = First(node), high = int32_t(First(node)) + Count(node) - 1;
    } else {
      low = 0, high = int32_t(Count(node)) - 1;
    }
    bool found = false;
    const uint8_t* const entries = isLeaf ? LeafSlot(node, 0) : Separator(node, 0);
    const size_t stride = isLeaf ? FSizes.LeafEntrySize : FSizes.InternalEntrySize;
    auto entryAt = [entries, stride](int32_t i) { return entries + size_t(uint32_t(i)) * stride; };
    // The entries the first three probes may take start loading together
    // here, and each probe starts those of the probe after the next (near
    // the eighths of its range; a neighbour shares the line or the next): a
    // step waits for part of a cache miss instead of a whole one. Not in the
    // root, which every search of the index passes and so finds loaded.
    const size_t prefetchFrom = depth == 0 ? SIZE_MAX : kPrefetchEighth;
    bool guessed = false;
    if constexpr (requires(int32_t at) { compare.Guess(node, node, low, high, at); }) {
      // Whole numbers of a unique index (an id, a counter) mostly rise
      // evenly through a node: the first probe goes where the key's value
      // would stand, a few more step out from there until its neighbours
      // bracket it, and the search ends inside the bracket. Distinct keys
      // leave one answer, whichever entries are probed.
      int32_t at;
      if (!AllowDups && high - low >= kGuessFrom &&
          compare.Guess(entryAt(low), entryAt(high), low, high, at)) {
        guessed = true;
        ++low, --high;
        at = std::clamp(at, low, high);
        const int32_t c = compare(entryAt(at));
        if (c == 0) {
          low = at;
          found = true;
        } else {
          const bool down = c < 0;
          if (down)
            high = at - 1;
          else
            low = at + 1;
          for (int32_t step = 1; step <= kGuessSteps && low <= high; step *= 2) {
            const int32_t probe = down ? std::max(low, at - step) : std::min(high, at + step);
            const int32_t d = compare(entryAt(probe));
            if (d == 0) {
              low = probe;
              found = true;
              break;
            }
            if (d < 0)
              high = probe - 1;
            else
              low = probe + 1;
            if ((d < 0) != down) break;
          }
        }
      }
    }
    if (low <= high && depth != 0 && !guessed) {
      const uint8_t* const from = entryAt(low);
      const size_t eighth = size_t(uint32_t(high - low) / 8) * stride;
      for (size_t k = 1; k < 8; ++k) __builtin_prefetch(from + k * eighth);
    }
    while (!found && low <= high) {
      const int32_t mid = (low + high) / 2;
      const uint8_t* entry = entryAt(mid);
      const size_t eighth = size_t(uint32_t(high - low) / 8) * stride;
      // Within a few lines the probes left find them loading already.
      if (eighth >= prefetchFrom) {
        const uint8_t* const from = entryAt(low);
        __builtin_prefetch(from + eighth);
        __builtin_prefetch(from + 3 * eighth);
        __builtin_prefetch(from + 5 * eighth);
        __builtin_prefetch(from + 7 * eighth);
      }
      const int32_t c = compare(entry);
      if (c < 0) {
        high = mid - 1;
      } else if (c > 0) {
        low = mid + 1;
      } else {
        low = mid;
        found = true;
        break;
      }
    }
    if (isLeaf) {
      leaf = node;
      slot = uint32_t(low);
      // A separator is an upper bound that may outlive its entry: an
      // entry equal by the compared part can open the next leaf.
      if (!found && slot == First(node) + Count(node) && Next(node) != -1) {
        const uint8_t* next = FetchLeaf(op, Next(node));
        if (compare(LeafSlot(next, First(next))) == 0) {
          leaf = next;
          slot = First(next);
          return true;
        }
      }
      return found;
    }
    number = Child(node, uint32_t(low));
  }
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::FetchKept(TOperation& op, TnxKeptBlock& kept,
                                                          int32_t number) const {
  if (const uint8_t* node = kept.Current(BlockAccess.File, op.Transaction, uint32_t(number)))
    return node;
  kept.Renew(BlockAccess.File, op.Transaction);
  const uint8_t* node =
      nxGetIndexBlock(op.Transaction, BlockAccess, op.OwnerID, kept.Guard, uint32_t(number), false);
  try {
    CheckNode(node, 0);
  } catch (...) {
    kept.Release();
    throw;
  }
  return node;
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::FetchLeaf(TOperation& op, int32_t number) const {
  if (number < 0) RaiseCorrupt();
  const uint8_t* leaf = op.Fetch(uint32_t(number), false);
  CheckNode(leaf, nxihKindLeaf);
  if (Count(leaf) == 0) RaiseCorrupt();
  return leaf;
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::FetchLeaf(TOperation& op, TnxBlockGuard& guard,
                                                          int32_t number) const {
  if (number < 0) RaiseCorrupt();
  const uint8_t* leaf =
      nxGetIndexBlock(op.Transaction, BlockAccess, op.OwnerID, guard, uint32_t(number), false);
  CheckNode(leaf, nxihKindLeaf);
  if (Count(leaf) == 0) RaiseCorrupt();
  return leaf;
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::ChainLeaf(TOperation& op, TnxBlockGuard& guard,
                                                          const uint8_t* leaf,
                                                          bool forwards) const {
  const int32_t from = int32_t(Number(leaf));
  const int32_t next = forwards ? Next(leaf) : Prev(leaf);
  if (next == -1) return nullptr;
  op.Hop();
  // The leaf left stays held until the next one is checked against it.
  TnxBlockGuard nextGuard;
  const uint8_t* node = FetchLeaf(op, nextGuard, next);
  if ((forwards ? Prev(node) : Next(node)) != from) RaiseCorrupt();
  // Entries rise along the chain: a link back to a leaf already passed (a
  // leaf linked to itself, two leaves linked to each other) breaks the
  // order at the hop that closes the loop, however the steps of a scan
  // are split into operations.
  const bool withRefs = FSizes.RefsInSeparators;
  auto below = [&](const uint8_t* a, uint32_t i, const uint8_t* b, uint32_t j) {
    return CompareEntry(LeafSlot(a, i), LeafRef(a, i), LeafSlot(b, j), withRefs) < 0;
  };
  const uint32_t first = First(node), last = first + Count(node) - 1u;
  const uint32_t edge = forwards ? First(leaf) + Count(leaf) - 1u : First(leaf);
  if ((Count(node) > 1 && !below(node, first, node, last)) ||
      !(forwards ? below(leaf, edge, node, first) : below(node, last, leaf, edge)))
    RaiseCorrupt();
  guard.Release();
  std::swap(guard.Image, nextGuard.Image);
  std::swap(guard.Record, nextGuard.Record);
  return node;
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::WindowStart(TOperation& op, TnxBlockGuard& guard,
                                                            const TnxStaticKeyBstarTreeIndexPath& path,
                                                            bool forwards, int64_t& slot) const {
  const uint8_t* leaf;
  if (path.IsOnCrack()) {
    leaf = FetchLeaf(op, guard, path.Leaf);
    slot = path.Slot;
  } else {
    leaf = EdgeLeaf(op, !forwards);
    if (leaf != nullptr) slot = forwards ? First(leaf) : int64_t(First(leaf)) + Count(leaf) - 1;
  }
  return leaf;
}

bool TnxStaticKeyBstarTreeIndexEngine::EnterRange(TOperation& op,
                                                  TnxStaticKeyBstarTreeIndexPath& path,
                                                  bool forwards,
                                                  const TnxIndexRangeBound* nearBound,
                                                  const TnxIndexRangeBound* farBound,
                                                  TnxStaticKeyBstarTreeIndexPath* far,
                                                  bool sameKeys) const {
  if (far && Has(farBound) && !FindBound(op, *farBound, !forwards, *far)) return false;
  if (Has(nearBound)) {
    if (!FindBound(op, *nearBound, forwards, path)) return false;
    // The search found the key itself (FoundLeaf): with both bounds that
    // key, the entry is inside the far one without comparing again.
    if (!(sameKeys && op.FoundLeaf) && Beyond(farBound, !forwards, path.Key)) return false;
    if (forwards) path.SetCrackBefore(); else path.SetCrackAfter();
  } else if (forwards) {
    path.SetToBegin();
  } else {
    path.SetToEnd();
  }
  return true;
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::EdgeLeaf(TOperation& op, bool last) const {
  int32_t number = op.Root();
  for (size_t depth = 0;; ++depth) {
    if (depth > kMaxDepth || number < 0) RaiseCorrupt();
    const uint8_t* node = op.Fetch(uint32_t(number), false);
    CheckNode(node, 0);
    if (Kind(node) == nxihKindLeaf) return Count(node) == 0 ? nullptr : node;
    number = Child(node, last ? Count(node) : 0);
  }
}

template <class TVisit>
bool TnxStaticKeyBstarTreeIndexEngine::Walk(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path,
                                            bool forwards, bool withDeadline,
                                            TVisit&& visit) const {
  if (forwards ? path.IsAtEnd() : path.IsAtBegin()) return false;
  auto toFar = [&] {
    if (forwards) path.SetToEnd(); else path.SetToBegin();
    return false;
  };
  // One leaf held at a time: a long walk must not pin the whole chain.
  TnxBlockGuard guard;
  const uint8_t* leaf;
  int64_t slot;
  bool takeCurrent = false;
  if (forwards ? path.IsAtBegin() : path.IsAtEnd()) {
    leaf = op.Root() == -1 ? nullptr : EdgeLeaf(op, !forwards);
    if (leaf == nullptr) return toFar();
    slot = forwards ? First(leaf) : int64_t(First(leaf)) + Count(leaf) - 1;
    takeCurrent = true;
  } else {
    leaf = op.ResyncedLeaf && Number(op.ResyncedLeaf) == uint32_t(path.Leaf)
               ? op.ResyncedLeaf
               : FetchLeaf(op, guard, path.Leaf);
    slot = path.Slot;
    const int64_t first = First(leaf), end = first + Count(leaf);
    const uint8_t stay = forwards ? nxppCrackBefore : nxppCrackAfter;
    if (slot < first || slot >= end) {
      // A crack at the window's edge: continue from the nearest entry.
      slot = std::clamp<int64_t>(slot, first, end - 1);
      takeCurrent = path.Position == stay && (forwards ? slot > path.Slot : slot < path.Slot);
    } else {
      takeCurrent = path.Position == stay;
    }
  }
  for (;;) {
    if (!takeCurrent) {
      if (forwards ? slot + 1 < int64_t(First(leaf)) + Count(leaf) : slot > int64_t(First(leaf))) {
        slot += forwards ? 1 : -1;
      } else {
        leaf = ChainLeaf(op, guard, leaf, forwards);
        if (leaf == nullptr) return toFar();
        slot = forwards ? First(leaf) : int64_t(First(leaf)) + Count(leaf) - 1;
        if (withDeadline) nxCheckOperationTimeout();
      }
    }
    takeCurrent = false;
    // A visit that takes the entries after this one too moves the slot on.
    uint32_t at = uint32_t(slot);
    if (!visit(leaf, at)) {
      SetPathOnEntry(path, leaf, at, LeafSlot(leaf, at), LeafRef(leaf, at));
      return true;
    }
    slot = at;
  }
}

bool TnxStaticKeyBstarTreeIndexEngine::Step(TOperation& op, TnxStaticKeyBstarTreeIndexPath& path,
                                            bool forwards, TnxBaseFilterEngine* keyFilter) const {
  return Walk(op, path, forwards, false, [&](const uint8_t* leaf, uint32_t slot) {
    return !Accepts(keyFilter, LeafSlot(leaf, slot));
  });
}

bool TnxStaticKeyBstarTreeIndexEngine::FindKey(TnxBaseTransaction* transaction, const void* key,
                                               TnxBaseFilterEngine* keyFilter, uint8_t mode,
                                               TnxBaseIndexPath* path, TnxRefNr refNr,
                                               int32_t fieldCount, int32_t partialLength) {
  if (mode > 10) throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  TOperation op(*this, transaction, false);
  UseKeptNodes(op, own);
  return Find(op, key, keyFilter, mode, own, refNr, fieldCount, partialLength);
}

void TnxStaticKeyBstarTreeIndexEngine::UseKeptNodes(TOperation& op,
                                                    TnxStaticKeyBstarTreeIndexPath& own) const {
  TnxBaseTransaction* const transaction = op.Transaction;
  // The root read by the path's last search for this transaction, while
  // nothing in the file changed since: no header access, no fetch of the
  // index header. A snapshot too: with no image changed its view of the
  // header is the one it read (only the images stay unkept for it).
  const uint64_t changes = BlockAccess.File.ImageChanges.load(std::memory_order_acquire);
  if (own.RootFor == nxTransactionKey(transaction) && own.RootChanges == changes) {
    op.KnownRoot = own.Root;
  } else {
    op.KnownRoot = op.Head().GetRoot();
    own.Root = op.KnownRoot;
    own.RootFor = nxTransactionKey(transaction);
    own.RootChanges = changes;
  }
  if (KeepsImages(transaction)) op.KeepUpperIn = &own;
}

bool TnxStaticKeyBstarTreeIndexEngine::Find(TOperation& op, const void* key,
                                            TnxBaseFilterEngine* keyFilter, uint8_t mode,
                                            TnxStaticKeyBstarTreeIndexPath& own, TnxRefNr refNr,
                                            int32_t fieldCount, int32_t partialLength) const {
  const bool toEnd = mode == 1 || mode == 2 || mode == 7 || mode == 8;
  const bool toBegin = mode == 4 || mode == 5 || mode == 9 || mode == 10;
  if (op.Root() == -1) {
    own.Clear();
    if (toEnd) own.SetToEnd();
    if (toBegin) own.SetToBegin();
    return toEnd || toBegin;
  }
  const bool withRefs =
      FSizes.RefsInSeparators && refNr != 0 && fieldCount == 0 && partialLength == 0;
  // A count that takes in every key field compares as the whole key.
  const bool whole = KeyEngine->CoversWholeKey(fieldCount, partialLength);
  const int32_t searchFields = whole ? 0 : fieldCount;
  const int32_t searchPartial = whole ? 0 : partialLength;
  own.Clear();
  op.FoundLeaf = nullptr;
  const uint8_t* leaf;
  uint32_t slot;
  const bool found =
      Locate(op, key, int64_t(refNr), withRefs, searchFields, searchPartial, leaf, slot);
  if (found) {
    SetPathOnEntry(own, leaf, slot, LeafSlot(leaf, slot), LeafRef(leaf, slot));
    op.FoundLeaf = leaf;
    // A whole key matches one entry of a unique index: stepping off it and
    // back (modes 0, 1, 3, 4) would end where it is, unless a key filter
    // rejects it.
    const bool single = whole && !AllowDups && !IsActive(keyFilter) && mode <= 4 && mode != 2;
    const bool adjust = mode == 2 || mode == 5 ||
                        (mode != 6 && mode != 7 && mode != 9 && !single &&
                         ((AllowDups && !withRefs) || fieldCount != 0 || partialLength != 0));
    if (adjust) {
      op.FoundLeaf = nullptr;
      const bool backwards = mode == 0 || mode == 1 || mode == 5;
      const bool forwards = mode == 2 || mode == 3 || mode == 4 || mode == 8 || mode == 10;
      if (backwards || forwards) {
        // To the edge of the equal run in one descent, not a step per equal
        // entry: a run of a million duplicates costs what one entry does.
        // An equal entry counts as below the key going forwards and above
        // it going backwards, so the search ends just past the run.
        LocateEdge(op, key, forwards, searchFields, searchPartial, leaf, slot);
        const uint32_t end = First(leaf) + Count(leaf);
        const uint32_t at = slot < end ? slot : end - 1;
        SetPathOnEntry(own, leaf, at, LeafSlot(leaf, at), LeafRef(leaf, at));
        // Forwards the path stands on the first entry past the run; backwards
        // on the last one before it (or at either end of the index).
        if (forwards && slot >= end) Step(op, own, true, nullptr);
        if (backwards && slot < end) Step(op, own, false, nullptr);
      }
      if (mode == 0 || mode == 1) Step(op, own, true, keyFilter);
      if (mode == 3 || mode == 4) Step(op, own, false, keyFilter);
    }
    return true;
  }
  const uint32_t end = First(leaf) + Count(leaf);
  const uint32_t at = slot < end ? slot : end - 1;
  SetPathOnEntry(own, leaf, at, LeafSlot(leaf, at), LeafRef(leaf, at));
  own.Position = slot < end ? nxppCrackBefore : nxppCrackAfter;
  if (toEnd) Step(op, own, true, keyFilter);
  if (toBegin) Step(op, own, false, keyFilter);
  return own.IsOnRecord();
}

bool TnxStaticKeyBstarTreeIndexEngine::FindBound(TOperation& op, const TnxIndexRangeBound& bound,
                                                 bool start,
                                                 TnxStaticKeyBstarTreeIndexPath& path) const {
  const uint8_t mode = start ? (bound.Exclusive ? 2 : 1) : (bound.Exclusive ? 5 : 4);
  return Find(op, bound.Key, nullptr, mode, path, 0, bound.FieldCount, bound.PartialLength) &&
         path.IsOnRecord();
}

bool TnxStaticKeyBstarTreeIndexEngine::SameKey(const TnxIndexRangeBound* a,
                                               const TnxIndexRangeBound* b) const {
  if (!(Has(a) && Has(b) && !a->Exclusive && !b->Exclusive && a->FieldCount == b->FieldCount &&
        a->PartialLength == b->PartialLength))
    return false;
  // An equality range hands the same key bytes for both ends (one key
  // copied): equal bytes compare equal under every key order.
  if (a->Key == b->Key || std::memcmp(a->Key, b->Key, KeyEngine->KeyLength()) == 0) return true;
  return KeyEngine->CompareKeys(a->Key, b->Key, a->FieldCount, a->PartialLength) == 0;
}

TnxStaticKeyBstarTreeIndexEngine::TEqualRun TnxStaticKeyBstarTreeIndexEngine::EnterEqualRun(
    TOperation& op, TnxStaticKeyBstarTreeIndexPath& path, bool forwards,
    const TnxIndexRangeBound& bound, const uint8_t*& leaf, TnxRefNr& last) const {
  const bool whole = KeyEngine->CoversWholeKey(bound.FieldCount, bound.PartialLength);
  const int32_t fields = whole ? 0 : bound.FieldCount;
  const int32_t partial = whole ? 0 : bound.PartialLength;
  auto enter = [&](auto&& compare) {
    uint32_t slot = 0;
    // Forwards the first entry not below the key, backwards the first
    // above it: the run lies just after (before) the slot.
    const int32_t onEqual = forwards ? -1 : 1;
    LocateBy(op, leaf, slot, [&](const uint8_t* entry) {
      const int32_t c = compare(entry);
      return c != 0 ? c : onEqual;
    });
    const uint32_t first = First(leaf), end = first + Count(leaf);
    if (Count(leaf) == 0 || (forwards ? slot >= end : slot <= first)) {
      // Beyond the last entry of the index (before its first): no run, and
      // no second search to say so.
      if (Count(leaf) != 0 && (forwards ? Next(leaf) : Prev(leaf)) == -1) return TEqualRun::Empty;
      return TEqualRun::Elsewhere;
    }
    const auto equal = [&](uint32_t at) { return compare(LeafSlot(leaf, at)) == 0; };
    const uint32_t nearSlot = forwards ? slot : slot - 1;
    if (!equal(nearSlot)) return TEqualRun::Empty;
    path.Clear();
    SetPathOnEntry(path, leaf, nearSlot, LeafSlot(leaf, nearSlot), LeafRef(leaf, nearSlot));
    if (forwards) path.SetCrackBefore(); else path.SetCrackAfter();
    const uint32_t edge = forwards ? end - 1 : first;
    if (equal(edge)) return TEqualRun::FarOpen;
    // The run's far entry: mostly the near one itself (a key of one
    // record), else by halving between the next and the leaf's edge, which
    // lies outside the run.
    int64_t in = nearSlot, out = edge;
    const int64_t next = forwards ? in + 1 : in - 1;
    if (next != out) {
      if (equal(uint32_t(next)))
        in = next;
      else
        out = next;
    }
    while (in - out > 1 || out - in > 1) {
      const int64_t mid = in + (out - in) / 2;
      if (equal(uint32_t(mid))) in = mid; else out = mid;
    }
    last = TnxRefNr(LeafRef(leaf, uint32_t(in)));
    return TEqualRun::Whole;
  };
  // A whole plain key that is not null: its value read once for every
  // entry compared.
  if (whole && !(FPlain.NullFlag && (*static_cast<const uint8_t*>(bound.Key) & 1) != 0)) {
    switch (FPlain.Kind) {
      case nxpkInt32: return enter(TBstarPlainKeyCompare<int32_t>(FPlain, bound.Key));
      case nxpkUInt32: return enter(TBstarPlainKeyCompare<uint32_t>(FPlain, bound.Key));
      case nxpkInt64: return enter(TBstarPlainKeyCompare<int64_t>(FPlain, bound.Key));
      default: break;
    }
  }
  return WithSearchCompare(bound.Key, fields, partial, enter);
}

bool TnxStaticKeyBstarTreeIndexEngine::Beyond(const TnxIndexRangeBound* bound, bool start,
                                              const void* key) const {
  if (!Has(bound)) return false;
  const int32_t c = KeyEngine->CompareKeys(bound->Key, key, bound->FieldCount, bound->PartialLength);
  return start ? c > 0 || (c == 0 && bound->Exclusive) : c < 0 || (c == 0 && bound->Exclusive);
}

bool TnxStaticKeyBstarTreeIndexEngine::Passes(TnxBaseTransaction* transaction, const uint8_t* leaf,
                                              uint32_t slot, TnxBaseFilterEngine* keyFilter,
                                              TnxBaseFilterEngine* recordFilter) const {
  if (!Accepts(keyFilter, LeafSlot(leaf, slot))) return false;
  if (!IsActive(recordFilter)) return true;
  return IndicesEngine.RecordEngine->ProcessRecord(transaction, nullptr, recordFilter, nullptr,
                                                   &AnswerPassed, nullptr,
                                                   TnxRefNr(LeafRef(leaf, slot))) == 1;
}

// ------------------------------------------------------------------ resync

bool TnxStaticKeyBstarTreeIndexEngine::FastResync(TOperation& op,
                                                  TnxStaticKeyBstarTreeIndexPath& path) const {
  if (path.Leaf <= 0 || !BlockAccess.IsValidBlockNumber(uint32_t(path.Leaf), op.Transaction))
    return false;
  // Fetched without the owner and signature checks: a leaf a merge freed
  // or another engine took since is a miss, not an error.
  const uint8_t* leaf = PinnedLeaf(op, path);
  if (!leaf) {
    path.Pinned.Release();
    TnxBlockGuard& guard = op.Hold();
    guard.Image = BlockAccess.GetBlock(op.Transaction, uint32_t(path.Leaf), guard.Record, false, 0);
    leaf = guard.Image;
  }
  const uint32_t owner = BlockAccess.File.HeaderAccessFactory->GetBlockOwnerID(leaf);
  if (std::memcmp(leaf, kTreeSignature, 4) != 0 || Number(leaf) != uint32_t(path.Leaf) ||
      Kind(leaf) != nxihKindLeaf || leaf[nxbtIndexByte] != uint8_t(IndexNumber) ||
      owner != op.OwnerID || Count(leaf) == 0 ||
      uint32_t(First(leaf)) + Count(leaf) > FSizes.MaxLeaf)
    return false;
  op.ResyncedLeaf = leaf;
  const uint32_t first = First(leaf), end = first + Count(leaf);
  const uint64_t stamp = nxGetU64(leaf + nxihStamp);
  const uint64_t transNumber = nxGetU64(leaf + 8);
  const bool unchanged = stamp == path.Stamp && transNumber == path.TransNumber;
  // A rolled back nested level can bring an equal stamp back over other
  // entries: the entry must still be the path's own.
  if (unchanged && uint32_t(path.Slot) >= first && uint32_t(path.Slot) < end &&
      LeafRef(leaf, uint32_t(path.Slot)) == int64_t(path.RefNr) &&
      (!path.KeyValid ||
       CompareWhole(path.Key, LeafSlot(leaf, uint32_t(path.Slot))) == 0))
    return true;
  if (!path.KeyValid) return false;
  // Otherwise only a leaf changed in place since (same creation half, a
  // higher change count) is searched; any leaf of the index is sound to
  // search, as its entries are neighbours in the index.
  if (!unchanged &&
      ((stamp >> 32) != (path.Stamp >> 32) || uint32_t(stamp) <= uint32_t(path.Stamp)))
    return false;
  const bool withRefs = FSizes.RefsInSeparators && path.RefNr != 0;
  uint32_t slot;
  bool found = SearchLeaf(leaf, path.Key, int64_t(path.RefNr), withRefs, slot);
  // A unique index finds by key alone: another record that took the key is
  // not this path's entry.
  if (found && LeafRef(leaf, slot) != int64_t(path.RefNr)) found = false;
  if (!found && (slot <= first || slot >= end)) return false;
  if (found) {
    const uint8_t position = path.Position;
    SetPathOnEntry(path, leaf, slot, LeafSlot(leaf, slot), LeafRef(leaf, slot));
    path.Position = position;
    return true;
  }
  const bool crackAfter = path.Position == nxppCrackAfter;
  SetPathOn(path, leaf, crackAfter ? slot - 1 : slot);
  if (!crackAfter) path.Position = nxppCrackBefore;
  path.Deleted = true;
  return true;
}

const uint8_t* TnxStaticKeyBstarTreeIndexEngine::PinnedLeaf(
    const TOperation& op, const TnxStaticKeyBstarTreeIndexPath& path) const {
  if (path.Leaf <= 0) return nullptr;
  return path.Pinned.Current(BlockAccess.File, op.Transaction, uint32_t(path.Leaf));
}

void TnxStaticKeyBstarTreeIndexEngine::PinLeaf(const TOperation& op,
                                               TnxStaticKeyBstarTreeIndexPath& path) const {
  if (!KeepsImages(op.Transaction) || !path.IsOnRecord() || path.Leaf <= 0) {
    path.Pinned.Release();
    return;
  }
  path.Pinned.Keep(BlockAccess, op.Transaction, uint32_t(path.Leaf), 0);
}

bool TnxStaticKeyBstarTreeIndexEngine::StepInPinnedLeaf(const TnxBaseTransaction* transaction,
                                                        TnxStaticKeyBstarTreeIndexPath& path,
                                                        bool forwards) const {
  if (!path.IsOnRecord() || !path.KeyValid || path.Leaf <= 0 ||
      path.SteppedAt != BlockAccess.File.ImageChanges.load(std::memory_order_acquire))
    return false;
  const uint8_t* leaf = path.Pinned.Current(BlockAccess.File, transaction, uint32_t(path.Leaf));
  if (!leaf) return false;
  // The image is as the last step left it, but the path may have been set
  // elsewhere since (a cursor repositions its path): it must still stand on
  // that step's entry, as the resync of an unchanged leaf would find it.
  const uint32_t first = First(leaf), end = first + Count(leaf);
  const uint32_t at = uint32_t(path.Slot);
  if (nxGetU64(leaf + nxihStamp) != path.Stamp || nxGetU64(leaf + 8) != path.TransNumber ||
      end > FSizes.MaxLeaf || at < first || at >= end ||
      LeafRef(leaf, at) != int64_t(path.RefNr) || CompareWhole(path.Key, LeafSlot(leaf, at)) != 0)
    return false;
  if (forwards ? at + 1 >= end : at == first) return false;
  const uint32_t slot = forwards ? at + 1 : at - 1;
  SetPathOnEntry(path, leaf, slot, LeafSlot(leaf, slot), LeafRef(leaf, slot));
  return true;
}

void TnxStaticKeyBstarTreeIndexEngine::Resync(TOperation& op,
                                              TnxStaticKeyBstarTreeIndexPath& path) const {
  if (!path.IsOnRecord() && !path.IsOnCrack()) return;
  if (!path.KeyValid && IndicesEngine.RecordEngine && path.RefNr != 0) {
    struct TRebuild {
      TnxBaseKeyEngine& Keys;
      TnxStaticKeyBstarTreeIndexPath& Path;
    } rebuild{*KeyEngine, path};
    try {
      IndicesEngine.RecordEngine->ProcessRecord(
          op.Transaction, nullptr, nullptr, &rebuild,
          [](void*, void* value, const uint8_t* record, TnxRefNr refNr) -> uint8_t {
            auto& r = *static_cast<TRebuild*>(value);
            const TnxResult result = r.Keys.BuildKey(record, r.Path.Key, true, refNr);
            if (result == 0)
              r.Path.KeyValid = true;
            else if (result != DBIERR_INVALIDPARAM)
              throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCode(result);
            return 0;
          },
          nullptr, path.RefNr);
    } catch (const EnxBaseException& e) {
      // A record that is gone leaves the key invalid.
      if (e.ErrorCode() != DBIERR_KEYORRECDELETED) throw;
    }
  }
  if (FastResync(op, path)) return;
  if (!path.KeyValid) {
    path.Clear();
    return;
  }
  if (op.Root() == -1) {
    path.SetToBegin();
    return;
  }
  const bool withRefs = FSizes.RefsInSeparators && path.RefNr != 0;
  const uint8_t* leaf;
  uint32_t slot;
  bool found = Locate(op, path.Key, int64_t(path.RefNr), withRefs, 0, 0, leaf, slot);
  if (found && LeafRef(leaf, slot) != int64_t(path.RefNr)) found = false;
  if (found) {
    SetPathOn(path, leaf, slot);
    return;
  }
  const uint32_t end = First(leaf) + Count(leaf);
  path.Deleted = true;
  if (slot < end) {
    SetPathOn(path, leaf, slot);
    path.Position = nxppCrackBefore;
  } else {
    SetPathOn(path, leaf, end - 1);
    path.Position = nxppCrackAfter;
  }
}

void TnxStaticKeyBstarTreeIndexEngine::ResyncPath(TnxBaseTransaction* transaction,
                                                  TnxBaseIndexPath* path) {
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  TOperation op(*this, transaction, false);
  Resync(op, own);
}

bool TnxStaticKeyBstarTreeIndexEngine::StepKey(TnxBaseTransaction* transaction,
                                               TnxBaseIndexPath* path, bool forward,
                                               TnxBaseFilterEngine* keyFilter) {
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  if (forward ? own.IsAtEnd() : own.IsAtBegin()) return false;
  // Entries the transaction holds back go in first, as an operation puts
  // them (their write moves the file's change count).
  WriteHeldFor(transaction);
  if (!IsActive(keyFilter) && StepInPinnedLeaf(transaction, own, forward)) return true;
  TOperation op(*this, transaction, false);
  const std::atomic<uint64_t>& changes = BlockAccess.File.ImageChanges;
  const uint64_t before = changes.load(std::memory_order_acquire);
  if (own.Position != nxppNone)
    Resync(op, own);
  else if (forward)
    own.SetToBegin();
  else
    own.SetToEnd();
  if (Step(op, own, forward, keyFilter)) {
    // The next step starts from this leaf without fetching it again.
    PinLeaf(op, own);
    // Pinned at the count the step began with: no image changed while it
    // ran, so the image kept is the one it checked and left the path on.
    own.SteppedAt = own.Pinned.Guard.Image && own.Pinned.Changes == before ? before : UINT64_MAX;
    return true;
  }
  own.Pinned.Release();
  if (forward)
    own.SetToEnd();
  else
    own.SetToBegin();
  return false;
}

bool TnxStaticKeyBstarTreeIndexEngine::NextKey(TnxBaseTransaction* transaction,
                                               TnxBaseIndexPath* path,
                                               TnxBaseFilterEngine* keyFilter) {
  return StepKey(transaction, path, true, keyFilter);
}

bool TnxStaticKeyBstarTreeIndexEngine::PriorKey(TnxBaseTransaction* transaction,
                                                TnxBaseIndexPath* path,
                                                TnxBaseFilterEngine* keyFilter) {
  return StepKey(transaction, path, false, keyFilter);
}

// ------------------------------------------------------------------- scans

void TnxStaticKeyBstarTreeIndexEngine::FindNextMatching(
    TnxBaseTransaction* transaction, TnxBaseIndexPath* path, TnxBaseFilterEngine* keyFilter,
    TnxBaseFilterEngine* recordFilter, const TnxIndexRangeBound* rangeStart,
    const TnxIndexRangeBound* rangeEnd, void* value, TnxRecordScanCallback callback,
    void* userData, TnxIndexKeyCallback keyCallback, void* keyUserData, uint8_t* recordBuffer) {
  Matching(transaction, path, true, keyFilter, recordFilter, rangeStart, rangeEnd, value, callback,
           userData, keyCallback, keyUserData, recordBuffer);
}

void TnxStaticKeyBstarTreeIndexEngine::FindNextPretested(
    TnxBaseTransaction* transaction, TnxBaseIndexPath* path, TnxBaseFilterEngine* keyFilter,
    TnxBaseFilterEngine* recordFilter, const TnxIndexRangeBound* rangeStart,
    const TnxIndexRangeBound* rangeEnd, void* value, TnxRecordScanCallback callback,
    void* userData, TnxRecordPretest* pretest) {
  Matching(transaction, path, true, keyFilter, recordFilter, rangeStart, rangeEnd, value, callback,
           userData, nullptr, nullptr, nullptr, pretest);
}

void TnxStaticKeyBstarTreeIndexEngine::FindPriorMatching(
    TnxBaseTransaction* transaction, TnxBaseIndexPath* path, TnxBaseFilterEngine* keyFilter,
    TnxBaseFilterEngine* recordFilter, const TnxIndexRangeBound* rangeStart,
    const TnxIndexRangeBound* rangeEnd, void* value, TnxRecordScanCallback callback,
    void* userData, TnxIndexKeyCallback keyCallback, void* keyUserData, uint8_t* recordBuffer) {
  Matching(transaction, path, false, keyFilter, recordFilter, rangeStart, rangeEnd, value,
           callback, userData, keyCallback, keyUserData, recordBuffer);
}

void TnxStaticKeyBstarTreeIndexEngine::Matching(
    TnxBaseTransaction* transaction, TnxBaseIndexPath* path, bool forwards,
    TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
    const TnxIndexRangeBound* rangeStart, const TnxIndexRangeBound* rangeEnd, void* value,
    TnxRecordScanCallback callback, void* userData, TnxIndexKeyCallback keyCallback,
    void* keyUserData, uint8_t* recordBuffer, TnxRecordPretest* pretest) {
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  TnxBaseRecordEngine* records = &RecordsToIterate();
  TLevelInUse inUse(transaction);
  TOperation op(*this, transaction, false);
  // A range is entered by search, as a key is found: the same kept nodes.
  if (Has(rangeStart) || Has(rangeEnd)) UseKeptNodes(op, own);
  auto toFar = [&] {
    if (forwards) own.SetToEnd(); else own.SetToBegin();
  };
  if (op.Root() == -1) return toFar();
  // The walk starts at the near bound and ends after the entry of the far
  // one.
  const TnxIndexRangeBound* nearBound = forwards ? rangeStart : rangeEnd;
  const TnxIndexRangeBound* farBound = forwards ? rangeEnd : rangeStart;
  const bool hasLast = Has(farBound);
  const bool sameKey = hasLast && SameKey(nearBound, farBound);
  // Both bounds one whole key of a unique index: the entry the near bound
  // finds is the range's only one, and its last; no search for the far one.
  const bool single = sameKey && !AllowDups &&
                      KeyEngine->CoversWholeKey(nearBound->FieldCount, nearBound->PartialLength);
  std::optional<TnxStaticKeyBstarTreeIndexPath> far;
  TnxRefNr last = 0;
  // The leaf the walk starts in, as the search left it.
  const uint8_t* startLeaf = nullptr;
  TEqualRun run = TEqualRun::Elsewhere;
  // Any other equality range: its run entered by one search, mostly ended
  // in the same leaf.
  if (sameKey && !single) run = EnterEqualRun(op, own, forwards, *nearBound, startLeaf, last);
  switch (run) {
    case TEqualRun::Empty: return toFar();
    case TEqualRun::Whole: break;
    case TEqualRun::FarOpen:
      far.emplace(this);
      if (!FindBound(op, *farBound, !forwards, *far)) return toFar();
      last = far->RefNr;
      break;
    case TEqualRun::Elsewhere:
      startLeaf = nullptr;
      if (!single) far.emplace(this);
      if (!EnterRange(op, own, forwards, nearBound, farBound, far ? &*far : nullptr, single))
        return toFar();
      last = single ? own.RefNr : far->RefNr;
      if (single) startLeaf = op.FoundLeaf;
      break;
  }
  // The walk starts on the entry the search found, in the leaf it holds.
  if (startLeaf && !op.Write) op.ResyncedLeaf = startLeaf;
  bool reachedLast = false;
  // Entries in key order mostly run through one data block: it is fetched
  // once for the run while nothing in the file changes, and kept in the
  // path for the next range.
  TPathRecords pathRecords(own, transaction);
  TnxKeptBlock& kept = pathRecords.Kept;
  // A forward walk whose entries all go to the callback hands the record
  // engine the leaf's references in runs, up to the range's last one.
  const bool inRuns = forwards && callback && !recordBuffer && !keyCallback && !IsActive(keyFilter);
  TnxRefNr runRefNrs[kScanRun];
  const bool stopped = Walk(op, own, forwards, true, [&](const uint8_t* leaf, uint32_t& slot) {
    if (inRuns) {
      const uint32_t end = First(leaf) + Count(leaf);
      size_t n = 0;
      if (hasLast) {
        do {
          const TnxRefNr refNr = EntryRefNr(LeafSlot(leaf, slot + uint32_t(n)));
          runRefNrs[n++] = refNr;
          reachedLast = refNr == last;
        } while (!reachedLast && n < kScanRun && slot + n < end);
      } else {
        // Without a far bound the run is the leaf's next entries, copied
        // by a count known before.
        n = std::min<size_t>(kScanRun, end - slot);
        const size_t size = FSizes.LeafEntrySize;
        const uint8_t* const refs = LeafSlot(leaf, slot) + (IsRefKey ? 0 : FSizes.KeySize);
        for (size_t i = 0; i < n; ++i) runRefNrs[i] = TnxRefNr(TreeGetI64(refs + i * size));
      }
      const size_t answered = records->ProcessRecordsKept(
          transaction, recordFilter, value, callback, userData, runRefNrs, n, kept, pretest);
      if (answered < n) {
        // Stopped by the callback before the range's last entry was taken.
        reachedLast = false;
        slot += uint32_t(answered);
        return false;
      }
      slot += uint32_t(n - 1);
      return !reachedLast;
    }
    const uint8_t* entry = LeafSlot(leaf, slot);
    const TnxRefNr refNr = EntryRefNr(entry);
    if (Accepts(keyFilter, entry)) {
      const uint8_t answer = keyCallback ? keyCallback(keyUserData, entry, refNr) : 0;
      if (answer == 2) return false;
      if (answer != 1 && callback) {
        if (recordBuffer) {
          records->ReadRecordKept(transaction, recordBuffer, refNr, kept);
          if (nxRecordPassesFilter(recordFilter, recordBuffer) &&
              callback(userData, value, recordBuffer, refNr) == 1)
            return false;
        } else if (records->ProcessRecordKept(transaction, recordFilter, value, callback,
                                              userData, refNr, kept) == 1) {
          return false;
        }
      }
    }
    reachedLast = hasLast && refNr == last;
    return !reachedLast;
  });
  if (!stopped || reachedLast) toFar();
}

void TnxStaticKeyBstarTreeIndexEngine::FindEqualKey(TnxBaseTransaction* transaction,
                                                    TnxBaseIndexPath* path,
                                                    const TnxIndexRangeBound& bound,
                                                    bool backward, void* value,
                                                    TnxRecordScanCallback callback,
                                                    void* userData) {
  if (bound.Exclusive || !KeyEngine->CoversWholeKey(bound.FieldCount, bound.PartialLength))
    return TnxBaseIndexEngine::FindEqualKey(transaction, path, bound, backward, value, callback,
                                            userData);
  if (!RefusesEqualKey(bound.Key)) {
    if (backward || !FindEqualRun(transaction, path, bound, value, callback, userData))
      TnxBaseIndexEngine::FindEqualKey(transaction, path, bound, backward, value, callback,
                                       userData);
    return;
  }
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  TnxBaseRecordEngine* records = &RecordsToIterate();
  TLevelInUse inUse(transaction);
  TOperation op(*this, transaction, false);
  UseKeptNodes(op, own);
  const uint8_t* leaf = nullptr;
  uint32_t slot = 0;
  if (op.Root() != -1 && Locate(op, bound.Key, 0, false, 0, 0, leaf, slot)) {
    // The path as the range walk has it: at the entry's crack while the
    // callback runs, on the entry when it stops there, else past the range.
    const TnxRefNr refNr = TnxRefNr(LeafRef(leaf, slot));
    SetPathOnEntry(own, leaf, slot, LeafSlot(leaf, slot), int64_t(refNr));
    if (backward)
      own.SetCrackAfter();
    else
      own.SetCrackBefore();
    // Keys asked for in order mostly find their records in the data block
    // of the one before: kept in the path as a range walk keeps it.
    TPathRecords kept(own, transaction);
    if (callback && records->ProcessRecordKept(transaction, nullptr, value, callback, userData,
                                               refNr, kept.Kept) == 1) {
      SetPathOnEntry(own, leaf, slot, LeafSlot(leaf, slot), int64_t(refNr));
      return;
    }
  }
  if (backward)
    own.SetToBegin();
  else
    own.SetToEnd();
}

bool TnxStaticKeyBstarTreeIndexEngine::HoldsEqualKey(TnxBaseTransaction* transaction,
                                                     TnxBaseIndexPath* path,
                                                     const TnxIndexRangeBound& bound) {
  if (bound.Exclusive || !KeyEngine->CoversWholeKey(bound.FieldCount, bound.PartialLength))
    return TnxBaseIndexEngine::HoldsEqualKey(transaction, path, bound);
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  bool held = false;
  bool elsewhere = false;
  {
    TLevelInUse inUse(transaction);
    TOperation op(*this, transaction, false);
    UseKeptNodes(op, own);
    if (op.Root() != -1) {
      const uint8_t* leaf = nullptr;
      if (RefusesEqualKey(bound.Key)) {
        uint32_t slot = 0;
        held = Locate(op, bound.Key, 0, false, 0, 0, leaf, slot);
      } else {
        TnxRefNr last = 0;
        const TEqualRun run = EnterEqualRun(op, own, true, bound, leaf, last);
        held = run == TEqualRun::Whole || run == TEqualRun::FarOpen;
        elsewhere = run == TEqualRun::Elsewhere;
      }
    }
  }
  // The run's start lies in another leaf than the search's: the walk
  // finds it.
  if (elsewhere) return TnxBaseIndexEngine::HoldsEqualKey(transaction, path, bound);
  own.SetToEnd();
  return held;
}

bool TnxStaticKeyBstarTreeIndexEngine::FindEqualRun(TnxBaseTransaction* transaction,
                                                    TnxBaseIndexPath* path,
                                                    const TnxIndexRangeBound& bound, void* value,
                                                    TnxRecordScanCallback callback,
                                                    void* userData) {
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  TnxBaseRecordEngine* records = &RecordsToIterate();
  TLevelInUse inUse(transaction);
  TOperation op(*this, transaction, false);
  UseKeptNodes(op, own);
  if (op.Root() == -1) {
    own.SetToEnd();
    return true;
  }
  const uint8_t* leaf = nullptr;
  TnxRefNr last = 0;
  switch (EnterEqualRun(op, own, true, bound, leaf, last)) {
    case TEqualRun::Empty:
      own.SetToEnd();
      return true;
    case TEqualRun::Whole: break;
    default: return false;
  }
  // The path as the range walk leaves it: at each entry's crack while the
  // callback runs, on the entry where it stops, else past the range.
  TPathRecords kept(own, transaction);
  const uint32_t end = First(leaf) + Count(leaf);
  for (uint32_t slot = uint32_t(own.Slot); slot < end; ++slot) {
    const TnxRefNr refNr = TnxRefNr(LeafRef(leaf, slot));
    SetPathOnEntry(own, leaf, slot, LeafSlot(leaf, slot), int64_t(refNr));
    own.SetCrackBefore();
    if (callback && records->ProcessRecordKept(transaction, nullptr, value, callback, userData,
                                               refNr, kept.Kept) == 1) {
      SetPathOnEntry(own, leaf, slot, LeafSlot(leaf, slot), int64_t(refNr));
      return true;
    }
    if (refNr == last) break;
  }
  own.SetToEnd();
  return true;
}

// ---------------------------------------------------------- record numbers

TnxResult TnxStaticKeyBstarTreeIndexEngine::GetRecordNumber(
    TnxBaseTransaction* transaction, TnxBaseIndexPath* path, bool fromEnd, uint32_t& number,
    TnxBaseFilterEngine* keyFilter, TnxBaseFilterEngine* recordFilter,
    const TnxIndexRangeBound* rangeStart, const TnxIndexRangeBound* rangeEnd) {
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  if (IsActive(recordFilter) && !IndicesEngine.RecordEngine)
    throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCodeMsg(
        DBIERR_NOTSUPPORTED, "RecNoGet requires a RecordEngine if a filter is active");
  number = 0;
  TOperation op(*this, transaction, false);
  Resync(op, own);
  if (const TnxResult error = own.GetPositionError()) return error;
  if (!own.KeyValid) return DBIERR_NOCURRREC;
  const bool forwards = !fromEnd;
  const TnxResult nearError = forwards ? DBIERR_BOF : DBIERR_EOF;
  const TnxResult farError = forwards ? DBIERR_EOF : DBIERR_BOF;
  const TnxIndexRangeBound* nearBound = forwards ? rangeStart : rangeEnd;
  const TnxIndexRangeBound* farBound = forwards ? rangeEnd : rangeStart;
  if (Beyond(nearBound, forwards, own.Key)) return nearError;
  if (Beyond(farBound, !forwards, own.Key)) return farError;
  TnxStaticKeyBstarTreeIndexPath walker(this);
  if (!EnterRange(op, walker, forwards, nearBound, nullptr, nullptr)) return farError;
  const uint32_t target = uint32_t(own.Leaf), targetSlot = uint32_t(own.Slot);
  if (IsActive(keyFilter) || IsActive(recordFilter)) {
    uint32_t counted = 0;
    bool met = false;
    Walk(op, walker, forwards, false, [&](const uint8_t* leaf, uint32_t slot) {
      if (Passes(transaction, leaf, slot, keyFilter, recordFilter)) ++counted;
      met = Number(leaf) == target && slot == targetSlot;
      return !met;
    });
    if (!met) return farError;
    number = counted;
    return 0;
  }
  // Without filters whole leaf windows count at once.
  TnxBlockGuard guard;
  int64_t slot = 0;
  const uint8_t* leaf = WindowStart(op, guard, walker, forwards, slot);
  uint64_t counted = 0;
  for (;;) {
    if (leaf == nullptr) return farError;
    if (Number(leaf) == target) {
      const int64_t here = forwards ? int64_t(targetSlot) - slot + 1 : slot - int64_t(targetSlot) + 1;
      if (here <= 0) return farError;
      counted += uint64_t(here);
      break;
    }
    const int64_t first = First(leaf), end = first + Count(leaf);
    counted += uint64_t(forwards ? end - slot : slot - first + 1);
    leaf = ChainLeaf(op, guard, leaf, forwards);
    if (leaf) slot = forwards ? First(leaf) : int64_t(First(leaf)) + Count(leaf) - 1;
  }
  number = uint32_t(std::min<uint64_t>(counted, UINT32_MAX));
  return 0;
}

TnxResult TnxStaticKeyBstarTreeIndexEngine::SetToRecordNumber(
    TnxBaseTransaction* transaction, uint32_t number, bool fromEnd, TnxBaseFilterEngine* keyFilter,
    TnxBaseFilterEngine* recordFilter, const TnxIndexRangeBound* rangeStart,
    const TnxIndexRangeBound* rangeEnd, TnxBaseIndexPath* path) {
  TnxStaticKeyBstarTreeIndexPath& own = CheckedPath(path);
  const bool forwards = !fromEnd;
  auto toFar = [&]() -> TnxResult {
    if (forwards) own.SetToEnd(); else own.SetToBegin();
    return forwards ? DBIERR_EOF : DBIERR_BOF;
  };
  if (number == 0) {
    if (forwards) own.SetToBegin(); else own.SetToEnd();
    return forwards ? DBIERR_BOF : DBIERR_EOF;
  }
  if (IsActive(recordFilter) && !IndicesEngine.RecordEngine)
    throw EnxStaticKeyBstarTreeIndexEngineException::CreateByCodeMsg(
        DBIERR_NOTSUPPORTED, "RecNoSet requires a RecordEngine if a filter is active");
  TOperation op(*this, transaction, false);
  if (op.Root() == -1) return toFar();
  const TnxIndexRangeBound* nearBound = forwards ? rangeStart : rangeEnd;
  const TnxIndexRangeBound* farBound = forwards ? rangeEnd : rangeStart;
  const bool hasLast = Has(farBound);
  TnxStaticKeyBstarTreeIndexPath far(this);
  if (!EnterRange(op, own, forwards, nearBound, farBound, &far)) return toFar();
  const uint32_t lastLeaf = uint32_t(far.Leaf), lastSlot = uint32_t(far.Slot);
  if (IsActive(keyFilter) || IsActive(recordFilter)) {
    uint32_t left = number;
    bool passedLast = false;
    const bool stopped = Walk(op, own, forwards, false, [&](const uint8_t* leaf, uint32_t slot) {
      if (Passes(transaction, leaf, slot, keyFilter, recordFilter) && --left == 0) return false;
      passedLast = hasLast && Number(leaf) == lastLeaf && slot == lastSlot;
      return !passedLast;
    });
    if (!stopped || passedLast) return toFar();
    return own.GetPositionError();
  }
  // Without filters whole leaf windows are skipped at once.
  TnxBlockGuard guard;
  int64_t slot = 0;
  const uint8_t* leaf = WindowStart(op, guard, own, forwards, slot);
  int64_t left = number;
  for (;;) {
    if (leaf == nullptr) return toFar();
    const int64_t first = First(leaf), end = first + Count(leaf);
    const int64_t here = forwards ? end - slot : slot - first + 1;
    const bool lastHere = hasLast && Number(leaf) == lastLeaf;
    if (left <= here) {
      const int64_t at = forwards ? slot + left - 1 : slot - (left - 1);
      if (lastHere && (forwards ? at > int64_t(lastSlot) : at < int64_t(lastSlot))) return toFar();
      SetPathOnEntry(own, leaf, uint32_t(at), LeafSlot(leaf, uint32_t(at)),
                     LeafRef(leaf, uint32_t(at)));
      return 0;
    }
    if (lastHere) return toFar();
    left -= here;
    leaf = ChainLeaf(op, guard, leaf, forwards);
    if (leaf) slot = forwards ? First(leaf) : int64_t(First(leaf)) + Count(leaf) - 1;
  }
}

// ------------------------------------------------------------------ counts

TnxResult TnxStaticKeyBstarTreeIndexEngine::CountKeysInRange(TnxBaseTransaction* transaction,
                                                             const TnxIndexRangeBound* rangeStart,
                                                             bool reversed, uint32_t& count,
                                                             const TnxIndexRangeBound* rangeEnd) {
  if (reversed) std::swap(rangeStart, rangeEnd);
  count = 0;
  TOperation op(*this, transaction, false);
  if (op.Root() == -1) return 0;
  TnxStaticKeyBstarTreeIndexPath s(this), e(this);
  if (Has(rangeStart)) {
    FindBound(op, *rangeStart, true, s);
  } else {
    s.SetToBegin();
    Step(op, s, true, nullptr);
  }
  if (Has(rangeEnd)) {
    FindBound(op, *rangeEnd, false, e);
  } else {
    e.SetToEnd();
    Step(op, e, false, nullptr);
  }
  if (!s.IsOnRecord() || !e.IsOnRecord()) return 0;
  int32_t order = CompareWhole(s.Key, e.Key);
  if (order == 0) order = CompareRefs(int64_t(s.RefNr), int64_t(e.RefNr));
  if (order > 0) return 0;
  if (s.Leaf == e.Leaf) {
    count = uint32_t(std::max(e.Slot - s.Slot + 1, 0));
    return 0;
  }
  // Two descents, level by level from the root: the node's first slot,
  // its entry count and the slot (child) taken.
  struct TStep {
    uint32_t Node, First, Count, Slot;
  };
  auto descent = [&](const TnxStaticKeyBstarTreeIndexPath& p) {
    std::vector<TStep> steps;
    int32_t number = op.Root();
    for (;;) {
      if (steps.size() > kMaxDepth || number < 0) RaiseCorrupt();
      const uint8_t* node = op.Fetch(uint32_t(number), false);
      CheckNode(node, 0);
      if (Kind(node) == nxihKindLeaf) break;
      const uint32_t slot = SearchInternal(node, p.Key, int64_t(p.RefNr));
      steps.push_back({uint32_t(number), 0, Count(node), slot});
      number = Child(node, slot);
    }
    const uint8_t* leaf = FetchLeaf(op, p.Leaf);
    steps.push_back({uint32_t(p.Leaf), First(leaf), Count(leaf), uint32_t(p.Slot)});
    return steps;
  };
  const std::vector<TStep> sd = descent(s), ed = descent(e);
  if (sd.size() != ed.size() || sd.size() < 2) RaiseCorrupt();
  const double d = double(sd.size() - 1);
  const double a = double(sd[0].Count) + 1;
  const double K = std::max(op.Head().GetKeyCount(), 0);
  const double N = op.Head().GetNodeCount();
  const double L = FSizes.MaxLeaf, I = FSizes.MaxInternal;
  // The fill of the leaves, from the counts in the header; a damaged
  // count must not make it 0, negative or not a number.
  auto quotient = [](double x, double y) {
    return y > 0 && std::isfinite(x) ? x / y : std::nan("");
  };
  double fill;
  if (sd.size() == 2) {
    fill = quotient(K, (N - 1) * L);
  } else if (sd.size() == 3) {
    fill = quotient(K, L * (N - a - 1));
  } else {
    double g = 0.5, f = a + 1, h = 0.5;
    for (int round = 0; round < 100; ++round) {
      f = a + 1;
      double e2 = a + 1;
      for (int level = 0; level < int(d) - 2; ++level) {
        f = g * (I + 1) * f;
        e2 += f;
      }
      const double base = quotient(N - e2, a);
      h = base > 0 ? std::pow(base, 1.0 / (d - 1)) / (I + 1) : std::nan("");
      if (!std::isfinite(h) || h <= 0) break;
      if (std::fabs(g - h) < 0.0001) break;
      g = h;
    }
    fill = quotient(K, h * f * L * (I + 1));
  }
  if (!(fill > 0) || !std::isfinite(fill)) fill = 1;
  fill = std::min(fill, 1.0);
  // Entries (keys of whole subtrees above the leaves) between the two
  // descents count inside, those before and after them outside. A child
  // of the root holds key count / root children keys, a leaf fill * L;
  // the levels between grow evenly from one to the other.
  const double perLeaf = fill * L;
  double growth = std::pow(quotient(K / a, perLeaf), 1.0 / std::max(d - 1, 1.0));
  if (!(growth >= 1) || !std::isfinite(growth)) growth = 1;
  double inside = 0, outside = 0, weight = 1;
  for (size_t level = sd.size(); level-- > 0;) {
    const TStep& x = sd[level];
    const TStep& y = ed[level];
    if (level + 1 == sd.size()) {
      inside += double(x.First + x.Count - x.Slot) + double(y.Slot + 1 - y.First);
      outside += double(x.Slot - x.First) + double(y.First + y.Count - y.Slot - 1);
      weight = perLeaf;
      continue;
    }
    if (x.Node == y.Node) {
      if (y.Slot > x.Slot) inside += weight * double(y.Slot - x.Slot - 1);
      outside += weight * double(x.Slot) + weight * double(x.Count - std::max(x.Slot, y.Slot));
    } else {
      inside += weight * double(x.Count - x.Slot) + weight * double(y.Slot);
      outside += weight * double(x.Slot) + weight * double(y.Count - y.Slot);
    }
    weight *= growth;
  }
  const double estimate = inside + outside > 0 ? inside * K / (inside + outside) : 0;
  count = std::isfinite(estimate) ? uint32_t(std::clamp(estimate, 0.0, K)) : 0;
  return 0;
}

}  // namespace nx
