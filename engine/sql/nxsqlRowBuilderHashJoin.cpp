// The hash join: the driving table's rows are read once into a hash table
// keyed by their join columns, the probe table is read once and each of its
// rows looks up its partners. Nodes, key groups and duplicates come from
// three pools reserved for the driving table's record count; the key
// values are Variants constructed in the pools, destroyed by the table's
// owner whatever way the run ends.
#include <algorithm>
#include <cstring>
#include <new>

#include "nxsqlFieldProxy.h"
#include "nxsqlPoolManager.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrThreadContext.h"

namespace nx {

// ------------------------------------------------------------- sizes

TnxSqlHashJoinSizes nxSqlHashJoinCheckSizes(uint64_t drivingEstimate,
                                            uint64_t probeEstimate) noexcept {
  // Up to 1000001 driving and 2000001 probe rows pass. The driver is tested first, so its verdict
  // is the one given when both are too large.
  if (drivingEstimate >= 1000002) return TnxSqlHashJoinSizes::DriverTooLarge;
  if (probeEstimate >= 2000002) return TnxSqlHashJoinSizes::ProbeTooLarge;
  // Zero is tested first because it would be the divisor. The division drops the remainder: 1000
  // driving rows accept 1000999 probe rows (quotient 1000) and refuse 1001000 (quotient 1001).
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
      // Accepted has no text, so an empty view means there is nothing to report.
      return {};
  }
}

// The steps run downwards, so the first one not above the record count wins: 5000 records get 4093
// buckets, 100000 get 65479. Smaller tables get 1021, never zero, which the modulo in Bucket
// relies on.
uint32_t nxSqlHashJoinBucketCount(uint64_t records) noexcept {
  constexpr uint32_t kSteps[] = {65479, 16381, 4093, 1021};
  for (uint32_t step : kSteps)
    if (records >= step) return step;
  return 1021;
}

// An estimate from fixed byte counts per entry, with keys and duplicates both reckoned for every
// record. For 1000 records of 100 bytes and 2 key columns: 4084 for buckets, 12000 for nodes,
// 144000 for keys and 104000 for duplicates, 264084 in total.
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

// Handed out by reference so that the setter can exchange the pointer in place; null stands for
// the system's address space.
const TnxSqlAddressSpace*& HashJoinAddressSpaceSlot() {
  static const TnxSqlAddressSpace* space = nullptr;
  return space;
}

const TnxSqlAddressSpace& HashJoinAddressSpace() {
  const TnxSqlAddressSpace* space = HashJoinAddressSpaceSlot();
  return space ? *space : nxSqlSystemAddressSpace();
}

// Rounds up to a multiple of Variant's alignment, so that what follows a header can hold Variants.
// With an alignment of 8, 20 becomes 24 and 24 stays 24.
constexpr size_t HashJoinAligned(size_t size) {
  return (size + alignof(Variant) - 1) / alignof(Variant) * alignof(Variant);
}

}  // namespace

// Answers the former override so that the caller can put it back. The slot is read when a table is
// constructed, so a change does not reach the pools of a join already running.
const TnxSqlAddressSpace* nxSqlSetHashJoinAddressSpace(const TnxSqlAddressSpace* space) noexcept {
  return std::exchange(HashJoinAddressSpaceSlot(), space);
}

// ------------------------------------------------------------- the table

// A node per distinct hash in a bucket; its key groups hold one key each.
struct TnxSqlHashJoin::TNode {
  TNode* Next;
  TGroup* Groups;
  // The whole hash, not the bucket number: different hashes share a bucket through the modulo, and
  // the chain walk tells them apart by this value.
  uint32_t Hash;
};

// The key values and the first record with them; further records with the
// same key are its duplicates. Keys and record follow the header.
struct TnxSqlHashJoin::TGroup {
  TGroup* Next;
  TDuplicate* Duplicates;
  // Set when a probe row finds the key. It covers the duplicates too, so a preserved driving table
  // presents them all or none in the last pass.
  bool Matched;
};

struct TnxSqlHashJoin::TDuplicate {
  TDuplicate* Next;
};

class TnxSqlHashJoin::TTable {
public:
  // Each pool is sized for the full record count, because the split is not known beforehand: all
  // keys may differ, or all may be the same. More rows than were announced can exhaust a pool,
  // which ends the build as a failure.
  TTable(uint64_t records, int32_t recordLength, int32_t keyCount)
      : FKeyCount(keyCount),
        FRecordLength(size_t(recordLength)),
        FBuckets(nxSqlHashJoinBucketCount(records), nullptr) {
    // Without records the pools stay null, and the New methods then answer null just as they do
    // for a full pool.
    if (records == 0) return;
    const int64_t count = int64_t(records);
    const TnxSqlAddressSpace& space = HashJoinAddressSpace();
    FNodes = std::make_unique<TnxSqlPoolManager>(int64_t(sizeof(TNode)), count, space);
    FGroups = std::make_unique<TnxSqlPoolManager>(
        int64_t(KeyOffset() + sizeof(Variant) * size_t(keyCount) + FRecordLength), count, space);
    FDuplicates = std::make_unique<TnxSqlPoolManager>(
        int64_t(HashJoinAligned(sizeof(TDuplicate)) + FRecordLength), count, space);
  }
  // The pools give back raw memory without running destructors, so the Variants are destroyed here
  // by hand. This body runs before the pool members go, so the chains are still readable.
  ~TTable() {
    for (TNode* node : FBuckets)
      for (; node; node = node->Next)
        for (TGroup* group = node->Groups; group; group = group->Next) {
          Variant* keys = Keys(*group);
          for (int32_t i = 0; i < FKeyCount; ++i) keys[i].~Variant();
        }
  }
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  // A group item is the header, padding up to Variant's alignment, the keys, then the record's
  // bytes. The constructor's item size must follow the same layout.
  static constexpr size_t KeyOffset() { return HashJoinAligned(sizeof(TGroup)); }
  Variant* Keys(TGroup& group) const {
    return std::launder(reinterpret_cast<Variant*>(reinterpret_cast<uint8_t*>(&group) + KeyOffset()));
  }
  uint8_t* Record(TGroup& group) const {
    return reinterpret_cast<uint8_t*>(&group) + KeyOffset() + sizeof(Variant) * size_t(FKeyCount);
  }
  static uint8_t* Record(TDuplicate& duplicate) {
    return reinterpret_cast<uint8_t*>(&duplicate) + HashJoinAligned(sizeof(TDuplicate));
  }
  // A reference to the bucket's head, so that Build can put a new node in front through it.
  TNode*& Bucket(uint32_t hash) { return FBuckets[hash % FBuckets.size()]; }
  const std::vector<TNode*>& Buckets() const noexcept { return FBuckets; }

  // The node is not linked here, unlike a group; the caller puts it into its bucket.
  TNode* NewNode(uint32_t hash) {
    void* item = FNodes ? FNodes->Alloc() : nullptr;
    if (!item) return nullptr;
    return new (item) TNode{nullptr, nullptr, hash};
  }
  // Linked into the node at once, its keys NULL, so that the destructor
  // finds it whatever happens next.
  TGroup* NewGroup(TNode& node) {
    void* item = FGroups ? FGroups->Alloc() : nullptr;
    if (!item) return nullptr;
    TGroup* group = new (item) TGroup{node.Groups, nullptr, false};
    Variant* keys = Keys(*group);
    for (int32_t i = 0; i < FKeyCount; ++i) new (&keys[i]) Variant();
    // Linked only once every key is constructed, since the destructor destroys all keys of each
    // group it reaches.
    node.Groups = group;
    return group;
  }
  TDuplicate* NewDuplicate(TGroup& group) {
    void* item = FDuplicates ? FDuplicates->Alloc() : nullptr;
    if (!item) return nullptr;
    TDuplicate* duplicate = new (item) TDuplicate{group.Duplicates};
    // Pushed in front, so duplicates come out latest first: rows read as 1, 2, 3 with one key are
    // presented as 1, 3, 2.
    group.Duplicates = duplicate;
    return duplicate;
  }
  size_t RecordLength() const noexcept { return FRecordLength; }

private:
  int32_t FKeyCount;
  size_t FRecordLength;
  std::vector<TNode*> FBuckets;
  std::unique_ptr<TnxSqlPoolManager> FNodes;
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
  // Locale ids and compare flags are kept in step with FLocales by index, one entry per join
  // column. The loop reads the member because the parameter has been moved from.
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
  // The larger of headroom and floor decides, so a small headroom alone does not refuse a join
  // that fits under the floor.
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

// False means the memory check or the build failed. The sink is called only from Probe, so no row
// has been delivered by then and another join can start afresh. A sink that stops early still
// gives true.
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
  FTable = std::make_unique<TTable>(drivingRecords, FDriving.Table->RecordLength(),
                                    int32_t(FDriving.Columns.size()));
  if (!Build()) return false;
  Probe();
  return true;
}

// Both scans pass the same scratch vector, overwritten for each row, so values that must last have
// to be copied out before the next row.
void TnxSqlHashJoin::ReadKeys(const TnxSqlJoinSide& side, std::vector<Variant>& keys) const {
  keys.resize(side.Columns.size());
  for (size_t i = 0; i < side.Columns.size(); ++i) side.Columns[i]->GetValue(nullptr, keys[i]);
}

// XOR ignores column order, and two columns with equal hashes cancel to 0, so different keys can
// share a hash; KeysEqual settles it. Hash and comparison must agree on the locale, or equal keys
// would land under different nodes.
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

// Stores each driving row that passes the filters, either as the first record of a new key group
// or as a duplicate of an existing one. The callback captures nothing, so its state travels
// through the data pointer.
bool TnxSqlHashJoin::Build() {
  struct TBuild {
    TnxSqlHashJoin& Join;
    bool Failed = false;
    int64_t Rows = 0;
  } build{*this};
  FDriving.Table->ScanRecords(&build, false, false, [](TnxSqlTableProxy& table, void* data) {
    TBuild& b = *static_cast<TBuild*>(data);
    TnxSqlHashJoin& join = b.Join;
    // Counted before the filters and across both scans, so the deadline is checked even when the
    // filters drop every row.
    if (++join.FVisited % nxSqlHashJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
    if (!nxSqlJoinFiltersPass(join.FDriving.Filters, join.FContext)) return true;
    ++b.Rows;
    join.ReadKeys(join.FDriving, join.FKeys);
    // Rows with NULL keys are stored as well: Probe does no lookup for a NULL key, but a preserved
    // driving table must still present them at the end.
    const uint32_t hash = join.RowHash(join.FKeys);
    TTable& t = *join.FTable;
    TNode*& head = t.Bucket(hash);
    TNode* node = head;
    while (node && node->Hash != hash) node = node->Next;
    if (!node) {
      node = t.NewNode(hash);
      // The assignment sets the flag and its negation is false, which ends the scan; Build then
      // answers false.
      if (!node) return !(b.Failed = true);
      node->Next = head;
      head = node;
    }
    TGroup* group = node->Groups;
    while (group && !join.KeysEqual(t.Keys(*group), join.FKeys)) group = group->Next;
    uint8_t* copy;
    if (group) {
      TDuplicate* duplicate = t.NewDuplicate(*group);
      if (!duplicate) return !(b.Failed = true);
      copy = TTable::Record(*duplicate);
    } else {
      group = t.NewGroup(*node);
      if (!group) return !(b.Failed = true);
      Variant* keys = t.Keys(*group);
      // Assigned over the NULL Variants that NewGroup constructed, not constructed again.
      for (size_t i = 0; i < join.FKeys.size(); ++i) keys[i] = join.FKeys[i];
      copy = t.Record(*group);
    }
    // The row's bytes are copied because the scan goes on to other records; PresentGroup later
    // shows this copy through the driving table.
    std::memcpy(copy, table.RecordBuffer(), t.RecordLength());
    return true;
  });
  FDriving.Table->ResetRange();
  FDrivingMatches = build.Rows;
  FTrace.Log("Rows matching filters on " + nxSqlJoinTableName(*FDriving.Table) + ":" +
             nxSqlJoinCountText(build.Rows));
  return !build.Failed;
}

// The row is counted before the sink is asked, so the one on which it stops is included. FStopped
// then keeps the last pass from starting.
bool TnxSqlHashJoin::Emit() {
  ++FRowsWritten;
  if (!FSink(FSinkData)) FStopped = true;
  return !FStopped;
}

// Presents the group's first record and then its duplicates against whatever the probe table shows
// at that moment: the current row, or end of file in the last pass.
bool TnxSqlHashJoin::PresentGroup(TGroup& group) {
  // The driving table shows each stored copy in turn; its own buffer
  // comes back also when the sink raises.
  struct TRestore {
    TnxSqlTableProxy& Table;
    uint8_t* Saved;
    ~TRestore() { Table.SetRecordBuffer(Saved); }
  } restore{*FDriving.Table, FDriving.Table->RecordBuffer()};
  FDriving.Table->SetRecordBuffer(FTable->Record(group));
  if (!Emit()) return false;
  for (TDuplicate* duplicate = group.Duplicates; duplicate; duplicate = duplicate->Next) {
    FDriving.Table->SetRecordBuffer(TTable::Record(*duplicate));
    if (!Emit()) return false;
  }
  return true;
}

// Joins while scanning the probe side, then adds the driving rows left over. With both sides
// preserved, driving keys 1, 1, 2, NULL and probe keys 1, 3 give two rows for 1, one for the
// unpartnered 3, and one each for 2 and NULL, five in all.
void TnxSqlHashJoin::Probe() {
  struct TProbe {
    TnxSqlHashJoin& Join;
    int64_t Rows = 0;
  } probe{*this};
  // With no driving rows and a probe side that is not preserved no row can result, so the scan is
  // skipped and the trace reports zero probe rows.
  if (FDrivingMatches > 0 || FProbe.Preserved) {
    FProbe.Table->ScanRecords(&probe, false, false, [](TnxSqlTableProxy&, void* data) {
      TProbe& p = *static_cast<TProbe*>(data);
      TnxSqlHashJoin& join = p.Join;
      if (++join.FVisited % nxSqlHashJoinTimeoutCheckRows == 0) nxCheckOperationTimeout();
      if (!nxSqlJoinFiltersPass(join.FProbe.Filters, join.FContext)) return true;
      ++p.Rows;
      join.ReadKeys(join.FProbe, join.FKeys);
      TGroup* group = nullptr;
      // A NULL in any key column matches nothing, not even a stored NULL, so the lookup is skipped
      // and the row is treated as unpartnered.
      if (std::none_of(join.FKeys.begin(), join.FKeys.end(),
                       [](const Variant& v) { return v.IsNull(); })) {
        const uint32_t hash = join.RowHash(join.FKeys);
        TNode* node = join.FTable->Bucket(hash);
        while (node && node->Hash != hash) node = node->Next;
        group = node ? node->Groups : nullptr;
        while (group && !join.KeysEqual(join.FTable->Keys(*group), join.FKeys))
          group = group->Next;
      }
      if (group) {
        // Equal keys alone set the mark, before the sink sees the row and whatever it answers.
        group->Matched = true;
        return join.PresentGroup(*group);
      }
      if (!join.FProbe.Preserved) return true;
      // At end of file the driving table stands for the missing partner, so the preserved probe
      // row goes out once without one.
      join.FDriving.Table->SetEof();
      return join.Emit();
    });
  }
  FProbeMatches = probe.Rows;
  FTrace.Log("Rows matching filters on " + nxSqlJoinTableName(*FProbe.Table) + ":" +
             nxSqlJoinCountText(probe.Rows));
  // Leftover driving rows are known only after the whole probe scan, and a sink that has stopped
  // must not be called again.
  if (!FDriving.Preserved || FStopped) return;
  FProbe.Table->SetEof();
  for (TNode* node : FTable->Buckets())
    for (; node; node = node->Next)
      for (TGroup* group = node->Groups; group; group = group->Next)
        if (!group->Matched && !PresentGroup(*group)) return;
}

}  // namespace nx
