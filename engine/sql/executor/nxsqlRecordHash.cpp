/*
 * Keeps a set of equal-width tuples of 64-bit record references, chained in buckets by hash. The
 * current-row calls gather one reference from each added table into a reused buffer and pass it to
 * the tuple calls. All tables must be added before the first row, since the first tuple kept fixes
 * the width. Nodes stay until the destructor frees them; growing relinks them without copying.
 */
#include "nxsqlRecordHash.h"

#include <bit>
#include <cstring>

#include "SysUtils.h"
#include "nxsqlTableProxy.h"

namespace nx {

// A tuple lives in the node's own allocation, behind it.
struct TnxNRecordHash::TNode {
  TNode* Next;
  uint64_t* Tuple() noexcept { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* Tuple() const noexcept { return reinterpret_cast<const uint64_t*>(this + 1); }
};
static_assert(sizeof(void*) <= sizeof(uint64_t) && alignof(uint64_t) >= alignof(void*));

namespace {

// TNode is private to the class, so the chain is walked through a look-alike link; this needs Next
// to stay the node's first member.
void FreeChain(void* first) noexcept {
  struct TLink {
    TLink* Next;
  };
  for (auto* node = static_cast<TLink*>(first); node;) {
    TLink* next = node->Next;
    ::operator delete(node);
    node = next;
  }
}

}  // namespace

TnxNRecordHash::TnxNRecordHash() : FBuckets(nxRecordHashPrimes[nxRecordHashStartIndex], nullptr) {}

TnxNRecordHash::~TnxNRecordHash() {
  for (TNode* chain : FBuckets) FreeChain(chain);
}

void TnxNRecordHash::AddTable(TnxSqlTableProxy* table) { FTables.push_back(table); }

// Folds each reference to 32 bits; the rotation makes order count: {1, 2} gives 2 ^ 2 = 0, {2, 1}
// gives 1 ^ 4 = 5.
uint32_t TnxNRecordHash::Hash(std::span<const uint64_t> tuple) noexcept {
  if (tuple.empty()) return 0;
  uint32_t h = uint32_t(tuple[0]) ^ uint32_t(tuple[0] >> 32);
  for (size_t i = 1; i < tuple.size(); ++i)
    h = (uint32_t(tuple[i]) ^ uint32_t(tuple[i] >> 32)) ^ std::rotl(h, 1);
  return h;
}

TnxNRecordHash::TNode* TnxNRecordHash::Find(std::span<const uint64_t> tuple,
                                            uint32_t bucket) const {
  // Nodes do not store their width, so callers must have checked the tuple's against FWidth.
  const size_t bytes = tuple.size_bytes();
  for (TNode* node = FBuckets[bucket]; node; node = node->Next)
    if (std::memcmp(node->Tuple(), tuple.data(), bytes) == 0) return node;
  return nullptr;
}

bool TnxNRecordHash::AddTuple(std::span<const uint64_t> tuple) {
  // Every tuple has the width of the first.
  if (FEntryCount == 0) FWidth = tuple.size();
  if (tuple.size() != FWidth) throw Exception("Record hash tuples differ in width");
  const uint32_t bucket = Hash(tuple) % BucketCount();
  if (Find(tuple, bucket)) return false;
  auto* node = static_cast<TNode*>(::operator new(sizeof(TNode) + tuple.size_bytes()));
  if (!tuple.empty()) std::memcpy(node->Tuple(), tuple.data(), tuple.size_bytes());
  node->Next = FBuckets[bucket];
  FBuckets[bucket] = node;
  ++FEntryCount;
  // Grows past an average of four per bucket: with 16843 buckets, at entry 67373.
  if (int64_t(BucketCount()) * 4 < FEntryCount) Grow();
  return true;
}

bool TnxNRecordHash::ContainsTuple(std::span<const uint64_t> tuple) const {
  // While the set is empty FWidth is 0, so a non-empty tuple is refused here unhashed.
  if (tuple.size() != FWidth) return false;
  return Find(tuple, Hash(tuple) % BucketCount()) != nullptr;
}

void TnxNRecordHash::CurrentTuple() {
  FTuple.resize(FTables.size());
  for (size_t i = 0; i < FTables.size(); ++i) FTuple[i] = FTables[i]->GetRecordRef();
}

bool TnxNRecordHash::AddCurrentRow() {
  CurrentTuple();
  return AddTuple(FTuple);
}

bool TnxNRecordHash::ContainsCurrentRow() {
  CurrentTuple();
  return ContainsTuple(FTuple);
}

void TnxNRecordHash::Grow() {
  constexpr int32_t last = int32_t(std::size(nxRecordHashPrimes)) - 1;
  uint64_t count;
  if (FSizeIndex < last) {
    count = nxRecordHashPrimes[++FSizeIndex];
  } else {
    // Beyond the table the count stays odd and no multiple of three: 2157587 leads to 4315175.
    count = 2 * uint64_t(BucketCount()) + 1;
    if (count % 3 == 0) count += 2;
  }
  std::vector<TNode*> buckets(count, nullptr);
  for (TNode* chain : FBuckets) {
    while (chain) {
      // Read first, as relinking overwrites Next.
      TNode* next = chain->Next;
      const uint32_t bucket =
          uint32_t(Hash({chain->Tuple(), FWidth}) % uint64_t(buckets.size()));
      chain->Next = buckets[bucket];
      buckets[bucket] = chain;
      chain = next;
    }
  }
  FBuckets.swap(buckets);
}

}  // namespace nx
