// The row builder's two join methods for a binary equi-join, beside its
// nested loop: the hash join reads the smaller (driving) table once into an
// in-memory hash table and looks up each row of the other; the merge join
// walks both tables in join-key order, group by group, each side through
// an index that has that order or through a sorted indirection table of
// join columns and record references. Both produce the inner matches and
// the null-extended rows of outer joins. The row builder decides whether
// they apply (nxsqlRowBuilderHashJoin.cpp, nxsqlRowBuilderMergeJoin.cpp);
// what is here runs them and answers the questions their choices ask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsdTypes.h"
#include "nxsqlRowRange.h"

namespace nx {

class TnxBaseKeyEngine;
class TnxDataDictionary;
class TnxFieldsDescriptor;
class TnxIndexDescriptor;
class TnxLocaleDescriptor;
class TnxSqlBlock;
class TnxSqlCondFactor;
class TnxSqlCondExp;
class TnxSqlCondTerm;
class TnxSqlContext;
class TnxSqlDatabaseProxy;
class TnxSqlFieldProxy;
class TnxSqlNode;
class TnxSqlPoolManager;
class TnxSqlRowBuilder;
class TnxSqlTableProxy;
struct TnxSqlAddressSpace;

// ----------------------------------------------------------------- common

// The trace lines of a join; nothing is written without a block.
class TnxSqlJoinTrace {
public:
  TnxSqlBlock* Block = nullptr;
  void Log(std::string_view text) const;
  void Verbose(std::string_view text) const;
  bool VerboseOn() const noexcept;
  // The closing lines of a join that ran: time since started (ms) and rows.
  void LogEnd(uint64_t startedMs, int64_t rowsWritten) const;
};

// A count as the trace shows it: thousands separated by ",".
std::string nxSqlJoinCountText(int64_t value);
// "name (alias)", or the name alone.
std::string nxSqlJoinTableName(const TnxSqlTableProxy& table);

// One side of a binary join: its table, its join columns in the order of
// the join factors, the single-table filters its rows must pass (views of
// factors owned by the condition or by OwnedFilters), and whether it is
// the preserved side of an outer join.
struct TnxSqlJoinSide {
  TnxSqlTableProxy* Table = nullptr;
  std::vector<TnxSqlFieldProxy*> Columns;
  std::vector<TnxSqlCondFactor*> Filters;
  TnxSqlFactorList OwnedFilters;
  bool Preserved = false;
};

// Where a join hands its rows (the current records of both tables form
// the row): true to go on, false to end the join.
using TnxSqlJoinRowSink = bool (*)(void* data);

// Which join methods a row builder may use: those its choices pick, or,
// for tests that run one query through each method, only one of them (its
// choices of size and index then do not decline it; what makes it unable
// to give the right rows still does).
enum class TnxSqlJoinMethods : uint8_t { Chosen, HashOnly, MergeOnly, StandardOnly };
TnxSqlJoinMethods nxSqlSetJoinMethods(TnxSqlJoinMethods methods) noexcept;
TnxSqlJoinMethods nxSqlJoinMethods() noexcept;
// Sets the methods for its lifetime.
class TnxSqlJoinMethodsScope {
public:
  explicit TnxSqlJoinMethodsScope(TnxSqlJoinMethods methods) noexcept
      : FPrevious(nxSqlSetJoinMethods(methods)) {}
  ~TnxSqlJoinMethodsScope() { nxSqlSetJoinMethods(FPrevious); }
  TnxSqlJoinMethodsScope(const TnxSqlJoinMethodsScope&) = delete;
  TnxSqlJoinMethodsScope& operator=(const TnxSqlJoinMethodsScope&) = delete;

private:
  TnxSqlJoinMethods FPrevious;
};

// Sorts the AND factors of a join condition's only term: an equality
// between a column of each table is a join factor (its columns appended to
// the sides' Columns); a comparison of one table's column with a value of
// no row is a filter of that side, allowed unless the side is preserved
// (outer-join kinds 1 and 3 preserve the first, 2 and 3 the second). Any
// other factor, or one whose questions raise, is traced and refuses the
// condition; so does a condition without a join factor.
bool nxSqlClassifyJoinFactors(TnxSqlCondTerm& term, TnxSqlContext* context, uint8_t outerJoinKind,
                              TnxSqlJoinSide& first, TnxSqlJoinSide& second,
                              std::vector<TnxSqlCondFactor*>& joinFactors,
                              const TnxSqlJoinTrace& trace);

// The filters the owning SELECT's WHERE gives the two sides of a join
// expression (only when Where has one term), appended to each side's
// filters; each side's OwnedFilters then holds copies of all its filters
// for the planner's questions.
void nxSqlJoinCollectFilters(TnxSqlRowBuilder& builder, bool ofJoinExpression,
                             TnxSqlCondExp* where, TnxSqlJoinSide (&sides)[2],
                             const std::vector<TnxSqlCondFactor*>& joinFactors);

// Every filter is true for the table's current row (three-valued: only
// "true" counts).
bool nxSqlJoinFiltersPass(const std::vector<TnxSqlCondFactor*>& filters, TnxSqlContext* context);

// Whether two join columns can be joined by hashing or by ordering with the
// result the equality test gives. Refused, with the reason as the trace
// says it: different field types; text whose locales or compare options
// differ; text compared with trailing blanks trimmed; floating-point
// values, which the equality test compares with a tolerance. Locale is the
// locale the equality uses (nil for none).
bool nxSqlJoinColumnsMatch(const TnxSqlFieldProxy& first, const TnxSqlFieldProxy& second,
                           const TnxLocaleDescriptor*& locale, std::string& reason);

// An index of the table whose first segments are the join columns in
// order, unfiltered, with a null behaviour that orders NULLs; with
// RequireOrder also ascending with NULLs first and text compared as the
// merge join's key compares it (case-sensitive in the column's locale, the
// whole value keyed). The last suitable one unless a unique one (exactly
// the join columns, no duplicates) ends the search; Activate makes it the
// active index. Empty when none.
std::string nxSqlFindExistingJoinIndex(TnxSqlTableProxy& table,
                                       const std::vector<TnxSqlFieldProxy*>& columns,
                                       bool& unique, bool requireOrder, bool activate,
                                       const TnxSqlJoinTrace& trace);

// ------------------------------------------------------------- hash join

// Why the estimated sizes let a hash join run, or why not.
enum class TnxSqlHashJoinSizes : uint8_t {
  Accepted,
  DriverTooLarge,  // 1000002 driving rows or more
  ProbeTooLarge,   // 2000002 probe rows or more
  RatioTooHigh,    // no driving rows, or probe / driving above 1000
};
TnxSqlHashJoinSizes nxSqlHashJoinCheckSizes(uint64_t drivingEstimate,
                                            uint64_t probeEstimate) noexcept;
// The trace line of a refusal (empty for Accepted).
std::string_view nxSqlHashJoinSizeText(TnxSqlHashJoinSizes verdict) noexcept;

// The largest of 1021, 4093, 16381 and 65479 not above the record count;
// 1021 below that.
uint32_t nxSqlHashJoinBucketCount(uint64_t records) noexcept;

// The memory a hash table over Records driving rows of RecordLength bytes
// and KeyCount join columns asks for, part by part.
struct TnxSqlHashJoinMemory {
  int64_t Buckets = 0;
  int64_t Nodes = 0;
  int64_t Keys = 0;
  int64_t Duplicates = 0;
  int64_t Total = 0;
};
TnxSqlHashJoinMemory nxSqlHashJoinMemoryNeed(uint64_t records, int32_t recordLength,
                                             int32_t keyCount) noexcept;
// A hash table of this size is always allowed, whatever the headroom.
inline constexpr int64_t nxSqlHashJoinMemoryFloor = int64_t(64) << 20;

// The address space the hash join's pools reserve and commit through; a
// test puts in one that fails (nil restores the system's). Answers the
// previous one.
const TnxSqlAddressSpace* nxSqlSetHashJoinAddressSpace(const TnxSqlAddressSpace* space) noexcept;

// Rows between two checks of the operation deadline in the hash join.
inline constexpr int64_t nxSqlHashJoinTimeoutCheckRows = 4096;

// One run of a hash join: the build over the driving table and the probe
// over the other. Rows go to the sink as the current records of both
// tables; a driving row is presented by pointing the driving table's
// record buffer at its stored copy.
class TnxSqlHashJoin {
public:
  TnxSqlHashJoin(TnxSqlContext* context, TnxSqlJoinSide& driving, TnxSqlJoinSide& probe,
                 std::vector<const TnxLocaleDescriptor*> locales, TnxSqlJoinRowSink sink,
                 void* sinkData, const TnxSqlJoinTrace& trace);
  ~TnxSqlHashJoin();
  TnxSqlHashJoin(const TnxSqlHashJoin&) = delete;
  TnxSqlHashJoin& operator=(const TnxSqlHashJoin&) = delete;

  // False, with nothing handed on, when the memory need exceeds the
  // headroom (at least the floor) or a pool runs dry during the build.
  // Errors (the deadline, the sink's) pass on after the cleanup.
  bool Execute(uint64_t drivingRecords, int64_t headroom);

  // Puts the key range of a side's filters on its table before it is
  // read (nothing when unset); the join removes it.
  std::function<void(TnxSqlJoinSide& side)> FilterRange;

  // The probe table's join range index: the lowest and highest key the
  // driving rows have in the column it starts with (Column, a position
  // in the sides' columns) bound the probe when that halves its rows.
  // Only for a probe side that is not preserved and has no filter range;
  // numbers and date-times only, whose order every index shares.
  std::string RangeIndex;
  int32_t RangeColumn = -1;

  int64_t RowsWritten() const noexcept { return FRowsWritten; }
  int64_t DrivingMatches() const noexcept { return FDrivingMatches; }
  int64_t ProbeMatches() const noexcept { return FProbeMatches; }
  const TnxSqlHashJoinMemory& Memory() const noexcept { return FMemory; }

private:
  struct TNode;
  struct TGroup;
  struct TDuplicate;
  class TTable;
  bool CheckMemory(uint64_t drivingRecords, int64_t headroom);
  bool Build();
  void Probe();
  bool Emit();
  uint32_t RowHash(std::vector<Variant>& keys);
  bool KeysEqual(const Variant* stored, const std::vector<Variant>& keys) const;
  void ReadKeys(const TnxSqlJoinSide& side, std::vector<Variant>& keys) const;
  bool PresentGroup(TGroup& group);
  void NoteRangeKey(const Variant& value);
  void NoteWholeRangeKey(int64_t value) noexcept;
  void ApplyJoinRange();
  // Keys of whole-number columns on both sides are read from the records
  // as integers: the same hashes, groups and matches as through Variants.
  bool WholeNumberKeys() const;
  // False when a key of the current row is NULL.
  bool ReadWholeKeys(const TnxSqlJoinSide& side);
  uint32_t WholeRowHash() const noexcept;
  // The group of the current row's keys among the node's, or nil.
  TGroup* FindGroup(TNode* node) const;
  uint8_t* StoreRow(uint32_t hash, bool nullKey, int64_t oneKey);
  // The one 32-bit key of a plain field of the side's scanned table, with no
  // filter on that side: read from the record the scan hands over
  // (0 driving, 1 probe).
  bool KeyReadInPlace(int side) const;
  bool HandProbeRow(TGroup* group, uint8_t* drivingBuffer);

  TnxSqlContext* FContext;
  TnxSqlJoinSide& FDriving;
  TnxSqlJoinSide& FProbe;
  std::vector<const TnxLocaleDescriptor*> FLocales;
  std::vector<uint32_t> FLocaleIds;
  std::vector<uint32_t> FCompareFlags;
  TnxSqlJoinRowSink FSink;
  void* FSinkData;
  TnxSqlJoinTrace FTrace;
  std::unique_ptr<TTable> FTable;
  std::vector<uint8_t> FHashBuffer;
  std::vector<Variant> FKeys;
  bool FWhole = false;
  // Where each side's whole-number key columns stand in its records.
  struct TWholeColumn {
    const TnxSqlFieldProxy* Field;
    const TnxFieldsDescriptor* Fields;
    TnxFieldType Type;
    int32_t Index;
    int32_t Offset;
    // A field of a derived class answers IsNull itself.
    bool Plain;
    // The null flag's byte in the record and its bit.
    size_t NullAt;
    uint8_t NullMask;
  };
  std::vector<TWholeColumn> FWholeColumns[2];
  // One whole-number key on each side (the usual join): read, hashed and
  // matched without the lists.
  bool FOneKey = false;
  static bool ReadOneKey(const TWholeColumn& column, int64_t& key);
  static uint32_t OneKeyHash(int64_t key) noexcept;
  TGroup* FindOneGroup(TNode* node, int64_t key) const;
  std::vector<int64_t> FWholeKeys;
  std::vector<uint8_t> FWholeNulls;
  // The lowest and highest whole-number key of the range column; none seen
  // while the lowest is above the highest.
  int64_t FWholeLow = INT64_MAX, FWholeHigh = INT64_MIN;
  Variant FRangeLow;
  Variant FRangeHigh;
  TnxSqlHashJoinMemory FMemory;
  int64_t FRowsWritten = 0;
  int64_t FDrivingMatches = 0;
  int64_t FProbeMatches = 0;
  int64_t FVisited = 0;
  bool FStopped = false;
};

// The index of the table that can bound it to a range of one join
// column: its first segment is that column, ascending, with NULLs
// ordered, unfiltered (the last such index, or the first unique one of a
// single segment). Empty when none; Column is the column's position.
std::string nxSqlFindJoinRangeIndex(TnxSqlTableProxy& table,
                                    const std::vector<TnxSqlFieldProxy*>& columns,
                                    int32_t& column, const TnxSqlJoinTrace& trace);

// ------------------------------------------------------------ merge join

// The record references of one group of a merge-join side: a growable
// array that grows by 512 entries and keeps its memory when cleared.
class TnxSqlRecPosList {
public:
  static constexpr int32_t GrowBy = 512;
  void Add(uint64_t refNr);
  void Clear() noexcept { FCount = 0; }
  int32_t Count() const noexcept { return FCount; }
  int32_t Capacity() const noexcept { return FCapacity; }
  uint64_t Item(int32_t index) const noexcept { return FItems[size_t(index)]; }

private:
  // The storage grows by doubling underneath the capacity's steps: a
  // group of a million positions costs no copy per 512 of them.
  std::vector<uint64_t> FItems;
  int32_t FCount = 0;
  int32_t FCapacity = 0;
};

// The key a merge-join side is ordered and compared by: one segment per
// column (field numbers of Table's layout) in order, ascending, NULLs
// first, text case-sensitive in the column's locale (the text-aware
// segment takes it from its field). A detached index of that name.
std::unique_ptr<TnxIndexDescriptor> nxSqlMergeKeyIndex(TnxSqlTableProxy& table,
                                                       const std::vector<int32_t>& columns,
                                                       std::string_view name);

// The comparison engine of a merge-join side: the merge key over a copy
// of the table's dictionary, built by the key engine registry. Any other
// index of the table's layout may stand for the merge key.
class TnxSqlMergeKey {
public:
  TnxSqlMergeKey(TnxSqlTableProxy& table, const std::vector<int32_t>& columns);
  TnxSqlMergeKey(TnxSqlTableProxy& table, const TnxIndexDescriptor& index);
  ~TnxSqlMergeKey();
  TnxSqlMergeKey(const TnxSqlMergeKey&) = delete;
  TnxSqlMergeKey& operator=(const TnxSqlMergeKey&) = delete;
  // <0, 0, >0 as record A's key orders before, with or after record B's.
  int32_t Compare(const uint8_t* a, const uint8_t* b) const;
  int32_t FieldCount() const noexcept { return FFieldCount; }
  TnxBaseKeyEngine& Engine() const noexcept { return *FEngine; }

private:
  // A key column whose bytes hold a whole number.
  struct TWholeColumn {
    TnxFieldType Type;
    int32_t Index;
    int32_t Offset;
  };
  std::unique_ptr<TnxDataDictionary> FDictionary;
  std::unique_ptr<TnxBaseKeyEngine> FEngine;
  int32_t FFieldCount;
  // Set when every key column is a whole number: two keys without a NULL
  // are compared by their numbers, as the key engine orders them.
  std::vector<TWholeColumn> FWhole;
  const TnxFieldsDescriptor* FFields = nullptr;
};

// An indirection table of a merge-join side: the join columns of the rows
// that pass the side's filters, and "recno", their record reference, in a
// private temporary table filled in one transaction (rolled back when a
// step raises) and then sorted by the merge key. Owner is the node the
// temporary table belongs to.
class TnxSqlIndirectionTable {
public:
  TnxSqlIndirectionTable(TnxSqlDatabaseProxy& proxy, TnxSqlNode* owner, TnxSqlJoinSide& side,
                         TnxSqlContext* context);
  ~TnxSqlIndirectionTable();
  TnxSqlIndirectionTable(const TnxSqlIndirectionTable&) = delete;
  TnxSqlIndirectionTable& operator=(const TnxSqlIndirectionTable&) = delete;
  // Copies and sorts; the rows copied. The table's records visited are
  // counted into Visited.
  int64_t Fill(int64_t& visited);
  TnxSqlTableProxy& Table() const noexcept { return *FTable; }
  // "recno" of the current record.
  uint64_t BaseRef() const;

private:
  TnxSqlDatabaseProxy& FProxy;
  TnxSqlJoinSide& FSide;
  TnxSqlContext* FContext;
  std::unique_ptr<TnxSqlTableProxy> FTable;
};

// A test seam: called before each indirection record is inserted (a
// throw fails the fill). Nil removes it; answers the previous one.
using TnxSqlIndirectionInsertHook = void (*)(int64_t row);
TnxSqlIndirectionInsertHook nxSqlSetIndirectionInsertHook(TnxSqlIndirectionInsertHook hook) noexcept;

// One run of a merge join over two prepared sides (kind: 0 inner, 1 left,
// 2 right, 3 full). A side either runs over its table in place (the
// active index has the merge order) or over an indirection table.
class TnxSqlMergeJoin {
public:
  TnxSqlMergeJoin(TnxSqlContext* context, TnxSqlDatabaseProxy& proxy, TnxSqlNode* owner,
                  TnxSqlJoinSide& first, TnxSqlJoinSide& second, uint8_t kind,
                  TnxSqlJoinRowSink sink, void* sinkData, const TnxSqlJoinTrace& trace);
  ~TnxSqlMergeJoin();
  TnxSqlMergeJoin(const TnxSqlMergeJoin&) = delete;
  TnxSqlMergeJoin& operator=(const TnxSqlMergeJoin&) = delete;

  // Brings a side into key order (Side 0 or 1): in place through a join
  // index when it has no filters and such an index exists, else through
  // an indirection table. Answers whether it runs in place.
  bool PrepareSide(int32_t side);
  // The walk itself.
  void Run();
  // As the hash join's: the range of a filtered side's filters, put on its
  // table before the indirection table is filled.
  std::function<void(TnxSqlJoinSide& side)> FilterRange;
  // Records read while preparing the sides.
  int64_t PrepareRead() const noexcept { return FPrepareRead; }
  int64_t RowsWritten() const noexcept { return FRowsWritten; }

private:
  struct TSide;
  bool CollectGroup(TSide& side);
  void MoveOn(TSide& side);
  int32_t CompareSides(bool& withNull);
  void SetProbe(TSide& from, TSide& to);
  bool EmitGroup(TSide& side, TSide& other);
  bool EmitPair(TSide& first, int32_t i, TSide& second, int32_t j);
  void Position(TSide& side, int32_t member);
  bool Emit();
  void CheckDeadline();

  TnxSqlContext* FContext;
  TnxSqlDatabaseProxy& FProxy;
  TnxSqlNode* FOwner;
  uint8_t FKind;
  TnxSqlJoinRowSink FSink;
  void* FSinkData;
  TnxSqlJoinTrace FTrace;
  std::unique_ptr<TSide> FSides[2];
  int64_t FPrepareRead = 0;
  int64_t FRowsWritten = 0;
  int64_t FPasses = 0;
  bool FStopped = false;
  // The key columns' bytes mean the same on both sides.
  bool FByteKeys = false;
};

// Rows between two checks of the operation deadline in the merge join (walk
// passes and copied records).
inline constexpr int64_t nxSqlMergeJoinTimeoutCheckRows = 1024;

}  // namespace nx
