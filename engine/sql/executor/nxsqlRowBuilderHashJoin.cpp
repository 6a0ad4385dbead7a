// The hash join: the driving table's rows are read once into a hash table
// keyed by their join columns, the probe table is read once and each of its
// rows looks up its partners. Nodes (each with its first key group), the
// further key groups and duplicates come from three pools reserved for the
// driving table's record count; the key
// values are Variants constructed in the pools, destroyed by the table's
// owner whatever way the run ends.
#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllTypes.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlPoolManager.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsqlSelect.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrBufferManager.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

// ------------------------------------------------------------- sizes

TnxSqlHashJoinSizes nxSqlHashJoinCheckSizes(uint64_t drivingEstimate,
                                            uint64_t probeEstimate) noexcept {
  if (drivingEstimate >= 1000002) return TnxSqlHashJoinSizes::DriverTooLarge;
  if (probeEstimate >= 2000002) return TnxSqlHashJoinSizes::ProbeTooLarge;
  if (drivingEstimate == 0 || probeEstimate / drivingEstimate > 1000)
    return TnxSqlHashJoinSizes::RatioTooHigh;
  return TnxSqlHashJoinSizes::Accepted;
}

std::string_view nxSqlHashJoinSizeText(TnxSqlHashJoinSizes verdict) noexcept {
  switch (verdict) {
    case TnxSqlHashJoinSizes::DriverTooLarge:
      return "Driver table too small or too large for hash join";
    case TnxSqlHashJoinSizes::ProbeTooLarge:
      return "Secondary table too small or too large for hash join";
    case TnxSqlHashJoinSizes::RatioTooHigh:
      return "Driver/secondary table ratio too high for hash join";
    default:
      return {};
  }
}

uint32_t nxSqlHashJoinBucketCount(uint64_t records) noexcept {
  constexpr uint32_t kSteps[] = {65479, 16381, 4093, 1021};
  for (uint32_t step : kSteps)
    if (records >= step) return step;
  return 1021;
}

TnxSqlHashJoinMemory nxSqlHashJoinMemoryNeed(uint64_t records, int32_t recordLength,
                                             int32_t keyCount) noexcept {
  const int64_t n = int64_t(records);
  TnxSqlHashJoinMemory need;
  need.Buckets = int64_t(nxSqlHashJoinBucketCount(records)) * 4;
  need.Nodes = 12 * n;
  need.Keys = (int64_t(keyCount) * 16 + recordLength + 12) * n;
  need.Duplicates = (int64_t(recordLength) + 4) * n;
  need.Total = need.Buckets + need.Nodes + need.Keys + need.Duplicates;
  return need;
}

namespace {

const TnxSqlAddressSpace*& HashJoinAddressSpaceSlot() {
  static const TnxSqlAddressSpace* space = nullptr;
  return space;
}

const TnxSqlAddressSpace& HashJoinAddressSpace() {
  const TnxSqlAddressSpace* space = HashJoinAddressSpaceSlot();
  return space ? *space : nxSqlSystemAddressSpace();
}

constexpr size_t HashJoinAligned(size_t size) {
  return (size + alignof(Variant) - 1) / alignof(Variant) * alignof(Variant);
}

// A driving row's record into its stored copy: the usual record of up to
// 64 bytes by fixed moves that may overlap, without the library's call.
inline void CopyDrivingRecord(uint8_t* to, const uint8_t* from, size_t length) noexcept {
  if (length > 32 && length <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + length - 32, from + length - 32, 32);
  } else {
    nxCopyShort(to, from, length);
  }
}

// A whole number as a column of an integer type reads it.
Variant WholeVariant(int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX ? Variant(int32_t(value)) : Variant(value);
}

}  // namespace

const TnxSqlAddressSpace* nxSqlSetHashJoinAddressSpace(const TnxSqlAddressSpace* space) noexcept {
  return std::exchange(HashJoinAddressSpaceSlot(), space);
}

// ------------------------------------------------------------- the table

// A node per distinct hash in a bucket; its key groups hold one key each.
struct TnxSqlHashJoin::TNode {
  TNode* Next;
  TGroup* Groups;
  uint32_t Hash;
};

// The key values and the first record with them; further records with the
// same key are its duplicates. Keys and record follow the header.
struct TnxSqlHashJoin::TGroup {
  TGroup* Next;
  TDuplicate* Duplicates;
  bool Matched;
  // Whole-number keys only: a NULL among them, so that no row matches.
  bool NullKey;
};

struct TnxSqlHashJoin::TDuplicate {
  TDuplicate* Next;
};

class TnxSqlHashJoin::TTable {
public:
  // Whole: the keys are whole numbers, each in the room of a Variant.
  TTable(uint64_t records, int32_t recordLength, int32_t keyCount, bool whole)
      : FKeyCount(keyCount),
        FWhole(whole),
        FRecordLength(size_t(recordLength)),
        FBucketCount(nxSqlHashJoinBucketCount(records)) {
    TKeptBuckets::Take(FBuckets);
    FBuckets.assign(FBucketCount, nullptr);
    if (records == 0) return;
    const int64_t count = int64_t(records);
    const TnxSqlAddressSpace& space = HashJoinAddressSpace();
    const int64_t group = int64_t(KeyOffset() + sizeof(Variant) * size_t(keyCount) + FRecordLength);
    FFirsts = std::make_unique<TnxSqlPoolManager>(int64_t(GroupAfterNode()) + group, count, space);
    FGroups = std::make_unique<TnxSqlPoolManager>(group, count, space);
    FDuplicates = std::make_unique<TnxSqlPoolManager>(
        int64_t(HashJoinAligned(sizeof(TDuplicate)) + FRecordLength), count, space);
  }
  ~TTable() {
    if (!FWhole)
      for (TNode* node : FBuckets)
        for (; node; node = node->Next)
          for (TGroup* group = node->Groups; group; group = group->Next) {
            Variant* keys = Keys(*group);
            for (int32_t i = 0; i < FKeyCount; ++i) keys[i].~Variant();
          }
    // At most 65479 buckets: always small enough to keep.
    TKeptBuckets::Keep(FBuckets, sizeof(TNode*) << 16);
  }
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  static constexpr size_t KeyOffset() { return HashJoinAligned(sizeof(TGroup)); }
  Variant* Keys(TGroup& group) const {
    return std::launder(reinterpret_cast<Variant*>(reinterpret_cast<uint8_t*>(&group) + KeyOffset()));
  }
  int64_t* WholeKeys(TGroup& group) const {
    static_assert(sizeof(Variant) >= sizeof(int64_t) && alignof(Variant) >= alignof(int64_t));
    return reinterpret_cast<int64_t*>(reinterpret_cast<uint8_t*>(&group) + KeyOffset());
  }
  uint8_t* Record(TGroup& group) const {
    return reinterpret_cast<uint8_t*>(&group) + KeyOffset() + sizeof(Variant) * size_t(FKeyCount);
  }
  static uint8_t* Record(TDuplicate& duplicate) {
    return reinterpret_cast<uint8_t*>(&duplicate) + HashJoinAligned(sizeof(TDuplicate));
  }
  // A 32-bit remainder: the same bucket as the count's full width gives.
  TNode*& Bucket(uint32_t hash) { return FBuckets[hash % FBucketCount]; }
  // The node of a hash, or nil.
  TNode* FindNode(uint32_t hash) {
    TNode* node = Bucket(hash);
    while (node && node->Hash != hash) node = node->Next;
    return node;
  }
  const std::vector<TNode*>& Buckets() const noexcept { return FBuckets; }

  // A new hash always takes a group: the node and its first group come as
  // one item, the group behind the node. Nil when the pool is used up.
  TNode* NewNode(uint32_t hash, TNode* next, TGroup*& group) {
    uint8_t* item = FFirsts ? static_cast<uint8_t*>(FFirsts->Alloc()) : nullptr;
    if (!item) return nullptr;
    TNode* node = new (item) TNode{next, nullptr, hash};
    group = LinkGroup(*node, item + GroupAfterNode());
    return node;
  }
  TGroup* NewGroup(TNode& node) {
    void* item = FGroups ? FGroups->Alloc() : nullptr;
    return item ? LinkGroup(node, item) : nullptr;
  }
  TDuplicate* NewDuplicate(TGroup& group) {
    void* item = FDuplicates ? FDuplicates->Alloc() : nullptr;
    if (!item) return nullptr;
    TDuplicate* duplicate = new (item) TDuplicate{group.Duplicates};
    group.Duplicates = duplicate;
    return duplicate;
  }
  size_t RecordLength() const noexcept { return FRecordLength; }

private:
  static constexpr size_t GroupAfterNode() { return HashJoinAligned(sizeof(TNode)); }
  // The bucket array of the thread's last table while no table holds it:
  // a statement run again clears the pages it had instead of taking them
  // fresh from the allocator, as the pools' items do in their kept range.
  using TKeptBuckets = TnxThreadKeptRoom<TTable, std::vector<TNode*>>;
  // Linked into the node at once, its keys NULL, so that the destructor
  // finds it whatever happens next.
  TGroup* LinkGroup(TNode& node, void* item) {
    TGroup* group = new (item) TGroup{node.Groups, nullptr, false, false};
    if (!FWhole) {
      Variant* keys = Keys(*group);
      for (int32_t i = 0; i < FKeyCount; ++i) new (&keys[i]) Variant();
    }
    node.Groups = group;
    return group;
  }

  int32_t FKeyCount;
  bool FWhole;
  size_t FRecordLength;
  uint32_t FBucketCount;
  std::vector<TNode*> FBuckets;
  // Nodes each with their first group; the groups that join a node later.
  std::unique_ptr<TnxSqlPoolManager> FFirsts;
  std::unique_ptr<TnxSqlPoolManager> FGroups;
  std::unique_ptr<TnxSqlPoolManager> FDuplicates;
};

// ------------------------------------------------------------- the run

TnxSqlHashJoin::TnxSqlHashJoin(TnxSqlContext* context, TnxSqlJoinSide& driving,
                               TnxSqlJoinSide& probe,
                               std::vector<const TnxLocaleDescriptor*> locales,
                               TnxSqlJoinRowSink sink, void* sinkData,
                               const TnxSqlJoinTrace& trace)
    : FContext(context),
      FDriving(driving),
      FProbe(probe),
      FLocales(std::move(locales)),
      FSink(sink),
      FSinkData(sinkData),
      FTrace(trace) {
  for (const TnxLocaleDescriptor* locale : FLocales) {
    uint32_t id = 0, flags = 0;
    nxSqlComparisonLocale(locale, nullptr, id, flags);
    FLocaleIds.push_back(id);
    FCompareFlags.push_back(flags);
  }
}

TnxSqlHashJoin::~TnxSqlHashJoin() = default;

bool TnxSqlHashJoin::CheckMemory(uint64_t drivingRecords, int64_t headroom) {
  const int32_t recordLength = FDriving.Table->RecordLength();
  FMemory = nxSqlHashJoinMemoryNeed(drivingRecords, recordLength, int32_t(FDriving.Columns.size()));
  FTrace.Verbose("Calculating if enough memory is available for hash join");
  FTrace.Verbose("  Hash table memory requirement:" + nxSqlJoinCountText(FMemory.Buckets));
  FTrace.Verbose("  Hash table pool memory requirement:" + nxSqlJoinCountText(FMemory.Nodes));
  FTrace.Verbose("  Key entry pool memory requirement:" + nxSqlJoinCountText(FMemory.Keys));
  FTrace.Verbose("  Duplicate entry pool memory requirement:" +
                 nxSqlJoinCountText(FMemory.Duplicates));
  FTrace.Verbose("  ----------------------");
  FTrace.Verbose("  Total memory requirement:" + nxSqlJoinCountText(FMemory.Total));
  FTrace.Verbose("  Available scratch memory:" + nxSqlJoinCountText(headroom));
  int64_t available = headroom;
  if (available < nxSqlHashJoinMemoryFloor) {
    FTrace.Verbose("Always allow Hash joins with less than 64 megs ram use");
    available = nxSqlHashJoinMemoryFloor;
  }
  if (FMemory.Total > available) {
    FTrace.Log("Not enough memory is available to perform hash join");
    return false;
  }
  FTrace.Verbose("Enough memory is available to perform hash join");
  FTrace.Verbose("");
  return true;
}

bool TnxSqlHashJoin::Execute(uint64_t drivingRecords, int64_t headroom) {
  if (!CheckMemory(drivingRecords, headroom)) return false;
  // Both ranges and the table go on every path.
  struct TCleanup {
    TnxSqlHashJoin& Join;
    ~TCleanup() {
      Join.FDriving.Table->ResetRange();
      Join.FProbe.Table->ResetRange();
      Join.FTable.reset();
    }
  } cleanup{*this};
  FWhole = WholeNumberKeys();
  if (FWhole) {
    for (const TnxSqlJoinSide* side : {&FDriving, &FProbe}) {
      std::vector<TWholeColumn>& columns = FWholeColumns[side == &FDriving ? 0 : 1];
      columns.clear();
      for (const TnxSqlFieldProxy* field : side->Columns)
        columns.push_back({field, &field->OwnerTable().FieldsDescriptor(), field->FieldType(),
                           field->FieldIndex(), field->Offset(),
                           typeid(*field) == typeid(TnxSqlFieldProxy),
                           size_t(field->OwnerTable().FieldsDescriptor().GetNullFlagsOffset()) +
                               size_t(field->FieldIndex()) / 8,
                           uint8_t(1u << (field->FieldIndex() % 8))});
    }
    FWholeKeys.assign(FDriving.Columns.size(), 0);
    FWholeNulls.assign(FDriving.Columns.size(), 0);
  }
  FOneKey = FWhole && FDriving.Columns.size() == 1;
  FTable = std::make_unique<TTable>(drivingRecords, FDriving.Table->RecordLength(),
                                    int32_t(FDriving.Columns.size()), FWhole);
  if (!Build()) return false;
  Probe();
  return true;
}

void TnxSqlHashJoin::ReadKeys(const TnxSqlJoinSide& side, std::vector<Variant>& keys) const {
  keys.resize(side.Columns.size());
  for (size_t i = 0; i < side.Columns.size(); ++i) side.Columns[i]->GetValue(nullptr, keys[i]);
}

uint32_t TnxSqlHashJoin::RowHash(std::vector<Variant>& keys) {
  uint32_t hash = 0;
  for (size_t i = 0; i < keys.size(); ++i)
    hash ^= nxSqlHashVariant(keys[i], FLocales[i], &FHashBuffer);
  return hash;
}

bool TnxSqlHashJoin::KeysEqual(const Variant* stored, const std::vector<Variant>& keys) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (nxSqlCompareVariants(stored[i], keys[i], FLocaleIds[i], FCompareFlags[i]) != nxSqlEqual)
      return false;
  return true;
}

bool TnxSqlHashJoin::WholeNumberKeys() const {
  const auto whole = [](const TnxSqlJoinSide& side) {
    return std::all_of(side.Columns.begin(), side.Columns.end(), [](TnxSqlFieldProxy* field) {
      return nxSqlIsWholeNumberField(field->FieldType()) && !field->IsCalculated() &&
             !field->IsBlob();
    });
  };
  return !FDriving.Columns.empty() && FDriving.Columns.size() == FProbe.Columns.size() &&
         whole(FDriving) && whole(FProbe);
}

// Inline: read for every row of both sides.
inline bool TnxSqlHashJoin::ReadWholeKeys(const TnxSqlJoinSide& side) {
  const std::vector<TWholeColumn>& columns = FWholeColumns[&side == &FDriving ? 0 : 1];
  const size_t count = columns.size();
  const TWholeColumn* const column = columns.data();
  int64_t* const keys = FWholeKeys.data();
  uint8_t* const nulls = FWholeNulls.data();
  bool complete = true;
  for (size_t i = 0; i < count; ++i) {
    const TWholeColumn& c = column[i];
    const uint8_t* record = c.Field->OwnerTable().RecordBuffer();
    const bool isNull = c.Plain ? !record || c.Fields->TestNullFlag(c.Index, record)
                                : c.Field->IsNull();
    // A NULL hashes as 0 does.
    nulls[i] = isNull;
    if (isNull)
      keys[i] = 0;
    else if (c.Type == nxtInt32)
      keys[i] = nxLoadUnaligned<int32_t>(record + c.Offset);
    else
      keys[i] = nxSqlWholeNumberAt(c.Type, record + c.Offset);
    complete = complete && !isNull;
  }
  return complete;
}

inline uint32_t TnxSqlHashJoin::WholeRowHash() const noexcept {
  uint32_t hash = 0;
  // A key in the 32-bit range hashes to itself (as nxSqlHashWholeNumber
  // answers): the buckets, and so the order of unmatched rows, stay.
  for (int64_t key : FWholeKeys)
    hash ^= key >= INT32_MIN && key <= INT32_MAX ? uint32_t(int32_t(key))
                                                 : nxSqlHashWholeNumber(key);
  return hash;
}

inline TnxSqlHashJoin::TGroup* TnxSqlHashJoin::FindGroup(TNode* node) const {
  TGroup* group = node ? node->Groups : nullptr;
  if (!FWhole) {
    while (group && !KeysEqual(FTable->Keys(*group), FKeys)) group = group->Next;
    return group;
  }
  const size_t count = FWholeKeys.size();
  const int64_t* const keys = FWholeKeys.data();
  for (; group; group = group->Next) {
    if (group->NullKey) continue;
    const int64_t* const stored = FTable->WholeKeys(*group);
    size_t i = 0;
    while (i < count && stored[i] == keys[i]) ++i;
    if (i == count) return group;
  }
  return nullptr;
}

// False for a NULL, whose key is 0 (it hashes as 0 does).
inline bool TnxSqlHashJoin::ReadOneKey(const TWholeColumn& c, int64_t& key) {
  const uint8_t* record = c.Field->OwnerTable().RecordBuffer();
  if (c.Plain ? !record || c.Fields->TestNullFlag(c.Index, record) : c.Field->IsNull()) {
    key = 0;
    return false;
  }
  key = c.Type == nxtInt32 ? nxLoadUnaligned<int32_t>(record + c.Offset)
                           : nxSqlWholeNumberAt(c.Type, record + c.Offset);
  return true;
}

inline uint32_t TnxSqlHashJoin::OneKeyHash(int64_t key) noexcept {
  return key >= INT32_MIN && key <= INT32_MAX ? uint32_t(int32_t(key)) : nxSqlHashWholeNumber(key);
}

inline TnxSqlHashJoin::TGroup* TnxSqlHashJoin::FindOneGroup(TNode* node, int64_t key) const {
  for (TGroup* group = node ? node->Groups : nullptr; group; group = group->Next)
    if (!group->NullKey && *FTable->WholeKeys(*group) == key) return group;
  return nullptr;
}

inline void TnxSqlHashJoin::NoteWholeRangeKey(int64_t value) noexcept {
  FWholeLow = std::min(FWholeLow, value);
  FWholeHigh = std::max(FWholeHigh, value);
}

// Inline: every driving row. Where the row's copy goes: a new node with
// its first group, a new group of a node already there, or a duplicate of
// the group its key has; nil when a pool runs dry. In the scans' own frames.
[[gnu::always_inline]] inline uint8_t* TnxSqlHashJoin::StoreRow(uint32_t hash, bool nullKey,
                                                               int64_t oneKey) {
  TTable& t = *FTable;
  TNode*& head = t.Bucket(hash);
  TNode* node = head;
  while (node && node->Hash != hash) node = node->Next;
  // A NULL key matches nothing, not even another row's NULL: it always
  // takes a group of its own.
  TGroup* group = nullptr;
  if (!node) {
    node = t.NewNode(hash, head, group);
    if (!node) return nullptr;
    head = node;
  } else if (!nullKey) {
    group = FOneKey ? FindOneGroup(node, oneKey) : FindGroup(node);
    if (group) {
      TDuplicate* duplicate = t.NewDuplicate(*group);
      return duplicate ? TTable::Record(*duplicate) : nullptr;
    }
  }
  if (!group && !(group = t.NewGroup(*node))) return nullptr;
  if (FOneKey) {
    *t.WholeKeys(*group) = oneKey;
    group->NullKey = nullKey;
  } else if (FWhole) {
    if (FWholeKeys.size() == 1)
      *t.WholeKeys(*group) = FWholeKeys[0];
    else
      std::copy(FWholeKeys.begin(), FWholeKeys.end(), t.WholeKeys(*group));
    group->NullKey = nullKey;
  } else {
    Variant* keys = t.Keys(*group);
    for (size_t i = 0; i < FKeys.size(); ++i) keys[i] = FKeys[i];
  }
  return t.Record(*group);
}

bool TnxSqlHashJoin::KeyReadInPlace(int side) const {
  const TnxSqlJoinSide& s = side == 0 ? FDriving : FProbe;
  const TWholeColumn* const first = FOneKey ? &FWholeColumns[size_t(side)][0] : nullptr;
  return first && first->Plain && first->Type == nxtInt32 &&
         &first->Field->OwnerTable() == s.Table && s.Filters.empty();
}

bool TnxSqlHashJoin::Build() {
  struct TBuild {
    TnxSqlHashJoin& Join;
    bool Failed = false;
    int64_t Rows = 0;
  } build{*this};
  if (FilterRange && !FDriving.Filters.empty()) FilterRange(FDriving);
  // One 32-bit key of a plain field of the scanned table and no filter, the
  // usual join: the key is read from the record the scan hands over. Both
  // row functions go inline into the engine's own callback.
  const auto oneInt32 = [](TnxSqlTableProxy& table, void* data) __attribute__((always_inline)) {
    TBuild& b = *static_cast<TBuild*>(data);
    TnxSqlHashJoin& join = b.Join;
    if (++join.FVisited % nxSqlHashJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
    ++b.Rows;
    const uint8_t* const record = table.RecordBuffer();
    const TWholeColumn& c = join.FWholeColumns[0][0];
    const bool nullKey = (record[c.NullAt] & c.NullMask) != 0;
    // A NULL hashes as 0 does.
    const int32_t key = nullKey ? 0 : nxLoadUnaligned<int32_t>(record + c.Offset);
    if (join.RangeColumn == 0 && !nullKey) join.NoteWholeRangeKey(key);
    uint8_t* const copy = join.StoreRow(uint32_t(key), nullKey, key);
    if (!copy) return !(b.Failed = true);
    CopyDrivingRecord(copy, record, join.FTable->RecordLength());
    return true;
  };
  const auto anyKeys = [](TnxSqlTableProxy& table, void* data) __attribute__((always_inline)) {
    TBuild& b = *static_cast<TBuild*>(data);
    TnxSqlHashJoin& join = b.Join;
    if (++join.FVisited % nxSqlHashJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
    if (!join.FDriving.Filters.empty() && !nxSqlJoinFiltersPass(join.FDriving.Filters, join.FContext))
      return true;
    ++b.Rows;
    bool nullKey = false;
    uint32_t hash;
    int64_t oneKey = 0;
    if (join.FOneKey) {
      nullKey = !ReadOneKey(join.FWholeColumns[0][0], oneKey);
      if (join.RangeColumn == 0 && !nullKey) join.NoteWholeRangeKey(oneKey);
      hash = OneKeyHash(oneKey);
    } else if (join.FWhole) {
      nullKey = !join.ReadWholeKeys(join.FDriving);
      if (join.RangeColumn >= 0 && !join.FWholeNulls[size_t(join.RangeColumn)])
        join.NoteWholeRangeKey(join.FWholeKeys[size_t(join.RangeColumn)]);
      hash = join.WholeRowHash();
    } else {
      join.ReadKeys(join.FDriving, join.FKeys);
      if (join.RangeColumn >= 0) join.NoteRangeKey(join.FKeys[size_t(join.RangeColumn)]);
      hash = join.RowHash(join.FKeys);
    }
    uint8_t* const copy = join.StoreRow(hash, nullKey, oneKey);
    if (!copy) return !(b.Failed = true);
    CopyDrivingRecord(copy, table.RecordBuffer(), join.FTable->RecordLength());
    return true;
  };
  if (KeyReadInPlace(0))
    FDriving.Table->ScanRecordsWith(&build, oneInt32);
  else
    FDriving.Table->ScanRecordsWith(&build, anyKeys);
  FDriving.Table->ResetRange();
  if (FWholeLow <= FWholeHigh) {
    FRangeLow = WholeVariant(FWholeLow);
    FRangeHigh = WholeVariant(FWholeHigh);
  }
  FDrivingMatches = build.Rows;
  FTrace.Log("Rows matching filters on " + nxSqlJoinTableName(*FDriving.Table) + ":" +
             nxSqlJoinCountText(build.Rows));
  return !build.Failed;
}

void TnxSqlHashJoin::NoteRangeKey(const Variant& value) {
  if (value.IsNullOrEmpty()) return;
  if (FRangeLow.IsNullOrEmpty() || nxSqlCompareVariants(value, FRangeLow, 0, 0) == nxSqlLess)
    FRangeLow = value;
  if (FRangeHigh.IsNullOrEmpty() || nxSqlCompareVariants(value, FRangeHigh, 0, 0) == nxSqlGreater)
    FRangeHigh = value;
}

// The range pays when it leaves the probe at most half its rows (counted
// from the index, no record read); else the probe reads the whole table.
void TnxSqlHashJoin::ApplyJoinRange() {
  TnxSqlTableProxy& table = *FProbe.Table;
  TnxServerBaseCursor* cursor = table.GetCursor();
  uint32_t without = 0, with = 0;
  if (!cursor || cursor->DoGetRecordCount(2, without, true) != 0) return;
  FTrace.Verbose("Building range for second table");
  const std::string previous = table.ActiveIndexName();
  table.SetActiveIndex(RangeIndex);
  const Variant low[] = {FRangeLow}, high[] = {FRangeHigh};
  table.SetRange(low, high, 1, 1, true, true, 0);
  if (cursor->DoGetRecordCount(2, with, true) == 0 && uint64_t(without) >= 2 * uint64_t(with))
    return;
  FTrace.Verbose("Not applying join range (suboptimal)");
  FTrace.Verbose("- Estimated range count without range:" + nxSqlJoinCountText(without));
  FTrace.Verbose("- Estimated range count with range:" + nxSqlJoinCountText(with));
  table.ResetRange();
  table.SetActiveIndex(previous == nxSqlUnknownIndexName ? std::string_view() : previous);
}

// Inline: called for every row handed on.
inline bool TnxSqlHashJoin::Emit() {
  ++FRowsWritten;
  if (!FSink(FSinkData)) FStopped = true;
  return !FStopped;
}

// Inline: every matched probe row and every unmatched driving row. The
// driving table shows each stored copy in turn; Probe gives it its
// own buffer back.
inline bool TnxSqlHashJoin::PresentGroup(TGroup& group) {
  FDriving.Table->SetRecordBuffer(FTable->Record(group));
  if (!Emit()) return false;
  for (TDuplicate* duplicate = group.Duplicates; duplicate; duplicate = duplicate->Next) {
    FDriving.Table->SetRecordBuffer(TTable::Record(*duplicate));
    if (!Emit()) return false;
  }
  return true;
}

// Inline: every probe row. The rows of its group, or the row with the
// driving side null where the probe side is preserved.
inline bool TnxSqlHashJoin::HandProbeRow(TGroup* group, uint8_t* drivingBuffer) {
  if (group) {
    group->Matched = true;
    return PresentGroup(*group);
  }
  if (!FProbe.Preserved) return true;
  FDriving.Table->SetRecordBuffer(drivingBuffer);
  FDriving.Table->SetEof();
  return Emit();
}

void TnxSqlHashJoin::Probe() {
  // The driving table's own buffer, pointed at stored copies while their
  // rows are handed on, comes back for a null row and at the end, also
  // when the sink raises.
  const TnxSqlTableProxy::TBufferScope restore(*FDriving.Table, FDriving.Table->RecordBuffer());
  struct TProbe {
    TnxSqlHashJoin& Join;
    uint8_t* DrivingBuffer;
    int64_t Rows = 0;
  } probe{*this, restore.Own};
  if (FDrivingMatches > 0 || FProbe.Preserved) {
    if (FilterRange && !FProbe.Filters.empty()) FilterRange(FProbe);
    else if (!FProbe.Preserved && !RangeIndex.empty() && !FRangeLow.IsNullOrEmpty())
      ApplyJoinRange();
    // As the build's: one 32-bit key read from the record the scan hands
    // over, inline in the engine's callback.
    const auto oneInt32 = [](TnxSqlTableProxy& table, void* data) __attribute__((always_inline)) {
      TProbe& p = *static_cast<TProbe*>(data);
      TnxSqlHashJoin& join = p.Join;
      if (++join.FVisited % nxSqlHashJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
      ++p.Rows;
      const uint8_t* const record = table.RecordBuffer();
      const TWholeColumn& c = join.FWholeColumns[1][0];
      TGroup* group = nullptr;
      if ((record[c.NullAt] & c.NullMask) == 0) {
        const int32_t key = nxLoadUnaligned<int32_t>(record + c.Offset);
        group = join.FindOneGroup(join.FTable->FindNode(uint32_t(key)), key);
      }
      return join.HandProbeRow(group, p.DrivingBuffer);
    };
    const auto anyKeys = [](TnxSqlTableProxy&, void* data) __attribute__((always_inline)) {
      TProbe& p = *static_cast<TProbe*>(data);
      TnxSqlHashJoin& join = p.Join;
      if (++join.FVisited % nxSqlHashJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
      if (!join.FProbe.Filters.empty() && !nxSqlJoinFiltersPass(join.FProbe.Filters, join.FContext))
        return true;
      ++p.Rows;
      bool complete;
      uint32_t hash = 0;
      int64_t oneKey = 0;
      if (join.FOneKey) {
        complete = ReadOneKey(join.FWholeColumns[1][0], oneKey);
        hash = OneKeyHash(oneKey);
      } else if (join.FWhole) {
        complete = join.ReadWholeKeys(join.FProbe);
        if (complete) hash = join.WholeRowHash();
      } else {
        join.ReadKeys(join.FProbe, join.FKeys);
        complete = std::none_of(join.FKeys.begin(), join.FKeys.end(),
                                [](const Variant& v) { return v.IsNullOrEmpty(); });
        if (complete) hash = join.RowHash(join.FKeys);
      }
      TGroup* group = nullptr;
      if (complete) {
        TNode* node = join.FTable->FindNode(hash);
        group = join.FOneKey ? join.FindOneGroup(node, oneKey) : join.FindGroup(node);
      }
      return join.HandProbeRow(group, p.DrivingBuffer);
    };
    if (KeyReadInPlace(1))
      FProbe.Table->ScanRecordsWith(&probe, oneInt32);
    else
      FProbe.Table->ScanRecordsWith(&probe, anyKeys);
  }
  FProbeMatches = probe.Rows;
  FTrace.Log("Rows matching filters on " + nxSqlJoinTableName(*FProbe.Table) + ":" +
             nxSqlJoinCountText(probe.Rows));
  if (!FDriving.Preserved || FStopped) return;
  FProbe.Table->SetEof();
  for (TNode* node : FTable->Buckets())
    for (; node; node = node->Next)
      for (TGroup* group = node->Groups; group; group = group->Next)
        if (!group->Matched && !PresentGroup(*group)) return;
}

// ------------------------------------------------------- the row builder

namespace {

int64_t HashJoinHeadroom(TnxSqlDatabaseProxy* proxy) {
  TnxBufferManager* cache =
      proxy ? proxy->ServerDatabase().ServerSession().Engine().BufferManager() : nullptr;
  return cache ? cache->GetMemoryHeadroom() : 0;
}

}  // namespace

bool TnxSqlRowBuilder::TryHashJoin() {
  const TnxSqlJoinTrace trace{TraceSuppressed() ? nullptr : FBlock};
  trace.Verbose("");
  trace.Verbose("");
  trace.Verbose("Considering hash join");
  const TnxSqlJoinMethods methods = nxSqlJoinMethods();
  if (methods == TnxSqlJoinMethods::MergeOnly || methods == TnxSqlJoinMethods::StandardOnly) {
    trace.Verbose("Hash join switched off");
    return false;
  }
  const bool chosen = methods == TnxSqlJoinMethods::Chosen;
  if (!FCondition) {
    trace.Verbose("No join condition");
    return false;
  }
  auto* join = dynamic_cast<TnxSqlJoinTableExp*>(FJoinExpression);
  if (join && join->Natural) return false;
  if (TableCount() != 2) {
    trace.Verbose("Not a binary join");
    return false;
  }
  if (Table(0)->IsVirtualTable() || Table(1)->IsVirtualTable()) {
    trace.Verbose("One more table is a meta-table, cannot hash-join those");
    return false;
  }
  if (FCondition->GetTermCount() != 1) {
    trace.Verbose("More than one logical term in join condition");
    return false;
  }
  TnxSqlJoinSide sides[2];
  sides[0].Table = Table(0);
  sides[1].Table = Table(1);
  std::vector<TnxSqlCondFactor*> joinFactors;
  const auto run = [&]() -> bool {
    if (join && join->UsingList() && join->UsingList()->GetCount() > 0) {
      trace.Verbose("UsingList is not empty -> hash join not possible!");
      return false;
    }
    TnxSqlCondExp* where = FOwningSelect ? FOwningSelect->GetWhere() : nullptr;
    if (where) trace.Verbose("Outer filter expression: " + WideToAnsi(where->GetSqlText()));
    sides[0].Table->ResetRange();
    sides[1].Table->ResetRange();
    trace.Verbose("Simple join between " + nxSqlJoinTableName(*sides[0].Table) + " and " +
                  nxSqlJoinTableName(*sides[1].Table));
    for (const TnxSqlJoinSide& side : sides)
      trace.Verbose(nxSqlJoinTableName(*side.Table) + " - Rows in table:" +
                    nxSqlJoinCountText(side.Table->GetRecordCount()));
    std::vector<const TnxLocaleDescriptor*> locales;
    for (size_t i = 0; i < sides[0].Columns.size(); ++i) {
      const TnxLocaleDescriptor* locale = nullptr;
      std::string reason;
      if (!nxSqlJoinColumnsMatch(*sides[0].Columns[i], *sides[1].Columns[i], locale, reason)) {
        trace.Verbose(reason + " - can't use hash join");
        return false;
      }
      locales.push_back(locale);
    }
    trace.Verbose("Join attributes:");
    for (size_t i = 0; i < sides[0].Columns.size(); ++i)
      // Appended: g++ 12 at -O3 warns of a literal added to a temporary string.
      trace.Verbose(std::string(" ")
                        .append(sides[0].Columns[i]->GetName())
                        .append(" and ")
                        .append(sides[1].Columns[i]->GetName()));
    trace.Verbose("");
    nxSqlJoinCollectFilters(*this, FJoinExpression != nullptr, where, sides, joinFactors);
    TnxSqlRowRange& firstRange = Range(0);
    TnxSqlRowRange& secondRange = Range(1);
    EstimateRecords(firstRange, &sides[0].OwnedFilters);
    EstimateRecords(secondRange, &sides[1].OwnedFilters);
    const int32_t drivingIndex =
        CompareTables(firstRange, secondRange, &sides[0].OwnedFilters, &sides[1].OwnedFilters)
            ? 1
            : 0;
    TnxSqlJoinSide& driving = sides[drivingIndex];
    TnxSqlJoinSide& probe = sides[1 - drivingIndex];
    sides[0].Preserved =
        FOuterJoinKind == nxSqlOuterJoinLeft || FOuterJoinKind == nxSqlOuterJoinFull;
    sides[1].Preserved =
        FOuterJoinKind == nxSqlOuterJoinRight || FOuterJoinKind == nxSqlOuterJoinFull;
    const uint64_t drivingRecords = uint32_t(driving.Table->GetRecordCount());
    const uint64_t probeRecords = uint32_t(probe.Table->GetRecordCount());
    if (chosen) {
      bool unique = false;
      if (!driving.Preserved && probe.Filters.empty() &&
          !nxSqlFindExistingJoinIndex(*driving.Table, driving.Columns, unique, false, false, trace)
               .empty() &&
          unique && drivingRecords > 2 * probeRecords) {
        trace.Verbose("Inner table has a unique join index and is more than twice the size of outer table");
        return false;
      }
      if (!probe.Preserved && driving.Filters.empty() &&
          !nxSqlFindExistingJoinIndex(*probe.Table, probe.Columns, unique, false, false, trace)
               .empty() &&
          probeRecords > 4 * drivingRecords) {
        trace.Verbose("Inner table has a unique join index and is more than twice the size of outer table");
        return false;
      }
      const TnxSqlRowRange& drivingRange = drivingIndex == 0 ? firstRange : secondRange;
      const TnxSqlRowRange& probeRange = drivingIndex == 0 ? secondRange : firstRange;
      // A filtered driving side looks its few partners up through the probe's
      // join index instead of reading the whole probe table; unfiltered, the
      // rule above already decides.
      if (!probe.Preserved && !driving.Filters.empty() && probe.Filters.empty() &&
          probeRecords > 4 * uint64_t(std::max(drivingRange.EstimatedRecords, 0)) &&
          !nxSqlFindExistingJoinIndex(*probe.Table, probe.Columns, unique, false, false, trace)
               .empty()) {
        trace.Verbose("Outer table is filtered and inner table has a join index and is more than four times its estimated size");
        return false;
      }
      const TnxSqlHashJoinSizes verdict =
          nxSqlHashJoinCheckSizes(uint32_t(std::max(drivingRange.EstimatedRecords, 0)),
                                  uint32_t(std::max(probeRange.EstimatedRecords, 0)));
      if (verdict != TnxSqlHashJoinSizes::Accepted) {
        trace.Log(std::string(nxSqlHashJoinSizeText(verdict)));
        return false;
      }
    }
    trace.Log("");
    trace.Log("Hash join");
    trace.Log("Driving table:" + nxSqlJoinTableName(*driving.Table));
    const uint64_t started = uint64_t(nxEngineClock().NowMs());
    // Rows count as the standard join counts them: TOP and START apply
    // here, and no count of an earlier run is left over. Without an index
    // order the caller sorts and cuts.
    const int64_t rowLimit = RowLimit;
    if (OrderByPresent) RowLimit = -1;
    FOutputOrderState = 0;
    FRowsWritten = 0;
    FStop = false;
    const TnxSqlJoinRowSink counted = [](void* data) {
      TnxSqlRowBuilder& b = *static_cast<TnxSqlRowBuilder*>(data);
      if (b.FStop) return false;
      if (b.FCallback(b, b.FUserData)) {
        ++b.FRowsWritten;
        if (b.RowLimit >= 0 && b.FRowsWritten >= b.RowLimit + b.SkipCount) b.FStop = true;
      }
      return !b.FStop;
    };
    // Without a limit nothing stops the rows, and each one the output
    // sink takes as it stands counts as written.
    const TnxSqlJoinRowSink handedOn = [](void* data) {
      TnxSqlRowBuilder& b = *static_cast<TnxSqlRowBuilder*>(data);
      b.OutputSink->TakeRow(*b.OutputTable);
      ++b.FRowsWritten;
      return true;
    };
    // Without a limit either, each row is written as it comes (WriteRow
    // always counts its row).
    const TnxSqlJoinRowSink written = [](void* data) {
      TnxSqlRowBuilder& b = *static_cast<TnxSqlRowBuilder*>(data);
      b.WriteRow();
      ++b.FRowsWritten;
      return true;
    };
    TnxSqlJoinRowSink sink = counted;
    if (RowLimit < 0 && RowsGoToSinkUnfilled())
      sink = handedOn;
    else if (RowLimit < 0 && RowsGoToWriteRow())
      sink = written;
    TnxSqlHashJoin hash(FContext, driving, probe, std::move(locales), sink, this, trace);
    if (!probe.Preserved && probe.Filters.empty())
      hash.RangeIndex = nxSqlFindJoinRangeIndex(*probe.Table, probe.Columns, hash.RangeColumn, trace);
    hash.FilterRange = [this](TnxSqlJoinSide& side) {
      ApplyFilterRange(side.Table, side.OwnedFilters);
    };
    if (!hash.Execute(drivingRecords, HashJoinHeadroom(FDatabaseProxy))) {
      RowLimit = rowLimit;
      trace.Log("Hash join failed - most likely due to a low-memory condition");
      return false;
    }
    trace.LogEnd(started, hash.RowsWritten());
    return true;
  };
  if (!nxSqlClassifyJoinFactors(*FCondition->GetTerm(0), FContext, FOuterJoinKind, sides[0],
                                sides[1], joinFactors, trace) ||
      !run()) {
    trace.Verbose("Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  return true;
}

}  // namespace nx
