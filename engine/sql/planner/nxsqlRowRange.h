// Key ranges and the nested range scan. A query block reads each of its
// tables through one TnxSqlRowRange: an index range made from the key
// relation the planner found in the WHERE condition (equalities on leading
// segments, a one- or two-sided range or a LIKE prefix on the last, or an
// IN list expanded into one equality range per distinct value), an index
// range chosen from the table's own filter factors, or a full scan.
//
// TnxSqlRowRangeList nests the ranges, position 0 innermost, and runs
// them: each factor of the condition term is evaluated at the outermost
// level at which all its tables stand on a row, so a failing factor
// prunes every inner scan; each combination that satisfies the whole term
// goes to the caller's callback, whose false answer ends the whole scan.
//
// Key bounds on integer segments never drop a qualifying row: a value the
// segment cannot hold exactly gives no rows for = and IN, and as a range
// bound moves inward to the first integer that qualifies or opens its side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxsqlCondExp.h"
#include "nxsqlTableProxy.h"

namespace nx {

class TnxSqlContext;
class TnxSqlRowRangeList;
class TnxSqlTableProxy;

// Factors of a range's filter list (owned).
using TnxSqlFactorList = std::vector<std::unique_ptr<TnxSqlCondFactor>>;

// Receives the lines of a plan trace.
using TnxSqlTraceSink = std::function<void(const std::string&)>;

// Called for each row combination: true to go on.
using TnxSqlRowRangeCallback = bool (*)(void* userData);

class TnxSqlRowRange : public TnxObject {
public:
  explicit TnxSqlRowRange(TnxSqlTableProxy* table) noexcept : Table(table) {}
  ~TnxSqlRowRange() override;

  // --- what the row builder keeps per table
  std::unique_ptr<TnxSqlKeyRelation> KeyRelation;
  // The relation the table has as a non-outermost member of some OR term.
  TnxSqlKeyRelation* InnerRelation = nullptr;
  int32_t RelationCount = 0;
  TnxSqlTableProxy* Table;
  // The other table of an outer join, and whether this one is preserved.
  TnxSqlTableProxy* OuterPartner = nullptr;
  bool Preserved = false;
  int32_t EstimatedRecords = 0;

  // Whether a scan reads through the key relation's index, which the
  // table still has: the filter list then goes unread.
  bool ScansByKey() const;
  // Frees the previous list with its factors; nil leaves none.
  void SetFilterList(std::unique_ptr<TnxSqlFactorList> list) noexcept;
  TnxSqlFactorList* FilterList() const noexcept { return FFilterList.get(); }

  // The key values of the last key-range scan, one per entry (a range
  // made from columns' bytes leaves them as they were).
  // The last scan read the whole table.
  bool FullScan() const noexcept { return FFullScan; }

  // What ApplyFilterRange did to the table.
  enum class TFilterRange : uint8_t { NoIndex, Applied, Empty };
  // Puts the key range of the best index the filter list serves on the
  // table (that index active); Empty when the filters hold for no row, the
  // table then left without range.
  // The trace, when given, hears each candidate index and the range set.
  TFilterRange ApplyFilterRange(TnxSqlContext* context, const TnxSqlTraceSink* trace = nullptr);
  // The chosen key's depth in the last ApplyFilterRange.
  int32_t FilterDepth() const noexcept { return FFilterDepth; }

private:
  friend class TnxSqlRowRangeList;
  // The bounds of one key range in index order.
  struct TKeyBounds;
  void Scan(TnxSqlRowRangeList& list, TnxSqlContext* context);
  // Scan's work, its pre-filters cleared and its failure not yet handled.
  void ScanTable(TnxSqlRowRangeList& list, TnxSqlContext* context);
  void ScanKeyRange(TnxSqlRowRangeList& list, TnxSqlContext* context,
                    const TnxSqlKeyRelation& relation, bool fixTruth);
  // Sets the relation's range on the table: false when no row can match.
  // Fixed and FixedSecond are the factors whose truth the range decides
  // (nil: none).
  bool SetKeyRange(TnxSqlContext* context, const TnxSqlKeyRelation& relation,
                   TnxSqlCondFactor*& fixed, TnxSqlCondFactor*& fixedSecond, bool& fixedTruth);
  // ScanKeyRange for a relation that equates integer key fields of this
  // table with values (a key looked up by parameter): false, nothing read,
  // when the relation is of another kind.
  bool ScanEqualValues(TnxSqlRowRangeList& list, TnxSqlContext* context,
                       const TnxSqlKeyRelation& relation, bool fixTruth);
  // ScanEqualValues would read the relation's rows.
  bool EqualValuesServe(const TnxSqlKeyRelation& relation) const;
  // ScanEqualValues's lookup, for a relation EqualValuesServe.
  void LookUpEqualValues(TnxSqlRowRangeList& list, TnxSqlContext* context,
                         const TnxSqlKeyRelation& relation, bool fixTruth);
  // The rows whose first Count key fields equal FLow's values; Numbers when
  // they are whole numbers of integer segments, whose key is then made from
  // their bytes where the table takes such a key.
  void ScanEqualLow(TnxSqlRowRangeList& list, int32_t count, bool numbers);
  void ScanInList(TnxSqlRowRangeList& list, TnxSqlContext* context,
                  const TnxSqlKeyRelation& relation);
  // Finds the columns of other tables the key relation equates with its
  // whole-number key fields of the same type (FKeyColumns), for a run;
  // notes whether the run's scans go by key.
  void PrepareKeyColumns(TnxSqlContext* context);
  // A relation over the best index the filter factors offer; nil when none
  // scores.
  std::unique_ptr<TnxSqlKeyRelation> ChooseIndex(TnxSqlContext* context,
                                                 const TnxSqlTraceSink* trace);
  void ScanRecords(TnxSqlRowRangeList& list);
  // The rows of one value of an IN list on the first key segment.
  // Fixable: a factor that holds for every row of a whole number's range.
  void ScanInValue(TnxSqlRowRangeList& list, const TnxSqlKeyRelEntry& entry, const Variant& value,
                   TnxSqlCondFactor* fixable);
  // The inner table of an outer join (its filters must not drop rows).
  bool IsOuterJoinInner(const TnxSqlRowRangeList& list) const noexcept;

  std::vector<Variant> FLow;
  std::vector<Variant> FHigh;
  // One per entry of the key relation when every entry equates its key
  // field with such a column: the key is then made from the columns'
  // bytes, no value read between. Empty otherwise.
  std::vector<TnxSqlFieldProxy*> FKeyColumns;
  // The relation's source factor is the one such a range decides.
  bool FKeyColumnsFixSource = false;
  // ScansByKey, asked once per run (by the index's name) instead of per
  // scan of an inner table.
  bool FScansByKey = false;
  // The shape of the last range SetKeyRange put on the table.
  int32_t FRangeLowCount = 0;
  int32_t FRangeHighCount = 0;
  bool FRangeLowInclusive = false;
  bool FRangeHighInclusive = false;
  int32_t FFilterDepth = 0;
  bool FFullScan = false;
  std::unique_ptr<TnxSqlFactorList> FFilterList;
};

class TnxSqlRowRangeList : public TnxObject {
public:
  // The owner (the row builder) is not owned.
  explicit TnxSqlRowRangeList(void* owner = nullptr) noexcept : FOwner(owner) {}
  ~TnxSqlRowRangeList() override;

  TnxSqlRowRange* Add(std::unique_ptr<TnxSqlRowRange> range);
  TnxSqlRowRange* InsertFirst(std::unique_ptr<TnxSqlRowRange> range);
  // Out of the list without freeing.
  std::unique_ptr<TnxSqlRowRange> Delete(int32_t index);
  void Clear() noexcept;
  int32_t GetCount() const noexcept { return int32_t(FRanges.size()); }
  TnxSqlRowRange* GetRange(int32_t index) const { return FRanges.at(size_t(index)).get(); }
  // Clears, then a range per source range with its table, key relation
  // (entries copied) and plain fields, and the outer-join flag. Filter
  // lists are attached per run and not copied.
  void CopyFrom(const TnxSqlRowRangeList& source);
  // Some range's key relation was made from the factor.
  bool HasRangeFrom(const TnxSqlCondFactor* factor) const noexcept;
  // The first range whose key values (first or second) read the table;
  // -1 when none.
  int32_t FindRangeUsing(TnxSqlContext* context, TnxSqlTableProxy* table) const;

  // Rows visited by the runs since the last reset (64 bits).
  int64_t ReadCount() const noexcept { return FReadCount; }
  // Starts counting again from Value.
  void ResetCounter(int64_t value = 0) noexcept { FReadCount = value; }

  // Outer-join mode: an outer row without a qualifying inner row still
  // gives one row, with the innermost table's fields NULL.
  bool OuterJoin = false;
  void* Owner() const noexcept { return FOwner; }

  // The nested scan from the outermost range inwards; Term (nil: every
  // combination) decides which combinations reach the callback. Backward
  // scans every range in descending index order. Exceptions propagate,
  // every fixed truth cleared and every active index of a key range
  // reset first.
  void Run(TnxSqlContext* context, TnxSqlCondTerm* term, bool backward, void* userData,
           TnxSqlRowRangeCallback callback);

  // Run for a list of one range that looks its rows up by a key relation
  // equating integer key fields with values, the table on the relation's
  // index already: the key's rows without the run's set-up (levels, key
  // columns, the index asked by name). False, nothing read, for a list or
  // a table of another kind.
  bool RunEqualValues(TnxSqlContext* context, TnxSqlCondTerm* term, void* userData,
                      TnxSqlRowRangeCallback callback);

  // Where the run's callback would only gather each row's record
  // reference (nil: it does more): a run of one range whose term holds
  // for every row of its key range appends the references there itself,
  // without reading the records, and counts them.
  void SetReferenceSink(std::vector<uint64_t>* references) noexcept {
    FReferenceSink = references;
    FReferencesGathered = 0;
  }
  int64_t ReferencesGathered() const noexcept { return FReferencesGathered; }

  // The level being scanned (a range position) while a run goes on.
  int32_t CurrentLevel() const noexcept { return FLevel; }
  // The callback is getting the null row of an outer join.
  bool NullRow() const noexcept { return FNullRow; }

private:
  friend class TnxSqlRowRange;
  // The run's context, term, direction and callback; not stopped.
  void StartRun(TnxSqlContext* context, TnxSqlCondTerm* term, bool backward, void* userData,
                TnxSqlRowRangeCallback callback) noexcept;
  void ScanLevel();
  static bool OnRecord(TnxSqlTableProxy& table, void* data);
  bool RecordStep();
  // The range's rows may go to the sink by reference alone (see
  // SetReferenceSink).
  bool GathersReferencesAlone() const noexcept;
  static bool OnReference(void* data, uint64_t refNr);

  std::vector<std::unique_ptr<TnxSqlRowRange>> FRanges;
  // The ranges' tables, for the term's levels: kept from run to run.
  std::vector<TnxSqlTableProxy*> FLevelTables;
  void* FOwner;
  int64_t FReadCount = 0;
  // The run in progress.
  TnxSqlContext* FContext = nullptr;
  TnxSqlCondTerm* FTerm = nullptr;
  bool FBackward = false;
  void* FUserData = nullptr;
  TnxSqlRowRangeCallback FCallback = nullptr;
  int32_t FLevel = 0;
  bool FRowProduced = false;
  bool FNullRow = false;
  bool FStop = false;
  std::vector<uint64_t>* FReferenceSink = nullptr;
  int64_t FReferencesGathered = 0;
};

// A key segment serves a relation with the operator: a text segment only
// when it ignores case and the relation is =, IN or a LIKE prefix (its
// order is the collation's, not the comparison's; the condition still
// filters the range's rows), or when it compares bytes and the relation
// is a LIKE prefix.
bool nxSqlSegmentServes(const TnxSqlIndexSegmentInfo& segment, TnxSqlRelOp op) noexcept;

// The trace's name of an index segment's NULL ordering.
const char* nxSqlNullBehaviourName(TnxNullBehaviour behaviour) noexcept;

// The key value (expression, IN list) reads the table.
bool nxSqlKeyValueReadsTable(TnxSqlContext* context, TnxSqlNode* value, TnxSqlTableProxy* table);

// Where an integer key value stands against the segment's type: a value
// other than a number is left to the key's own conversion.
enum class TnxSqlKeyFit : uint8_t { NotNumber, Exact, Fraction, Below, Above };
// Exact and Fraction give the value as the segment holds it (a fraction
// rounded toward minus infinity); Below and Above lie outside the type.
// True for the integer segment types.
bool nxSqlIntegerKeyFit(TnxFieldType segmentType, const Variant& value, TnxSqlKeyFit& fit,
                        Variant& integral);
// The values an integer segment type holds; false for other types.
bool nxSqlIntegerTypeRange(TnxFieldType segmentType, int64_t& low, int64_t& high) noexcept;

}  // namespace nx
