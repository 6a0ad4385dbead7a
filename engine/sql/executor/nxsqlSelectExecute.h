// SELECT execution on the plain path: the result table filled by the row
// builder inside a transaction, then made distinct, ordered, cut to TOP
// and numbered; INTO copies or hands over the result.
#pragma once

#include <cstdint>
#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nxllMemoryManager.h"
#include "nxllTypes.h"
#include "nxsdTypes.h"

namespace nx {

class TnxIndexDescriptor;
class TnxSqlAggregateList;
class TnxSqlDatabaseProxy;
class TnxSqlFieldProxy;
class TnxSqlContext;
class TnxSqlRowBuilder;
class TnxSqlSELECT;
class TnxSqlTableProxy;

// The plain transaction of one builder run; rolled back unless committed.
class TnxSqlBuildTransaction {
public:
  explicit TnxSqlBuildTransaction(TnxSqlDatabaseProxy& proxy);
  ~TnxSqlBuildTransaction();
  TnxSqlBuildTransaction(const TnxSqlBuildTransaction&) = delete;
  TnxSqlBuildTransaction& operator=(const TnxSqlBuildTransaction&) = delete;
  void Commit();

private:
  TnxSqlDatabaseProxy& FProxy;
  bool FOpen = true;
};

// Open addressing over numbered entries: each slot holds an entry's hash
// beside its number, so that a probe passing other entries reads no entry
// and growing reads none either. At most half the slots are used.
//
// The slots lie at one end of a room and grow into its other end, the
// room taking a new one only when both no longer fit. The room goes back
// to the thread (up to kKeptBytes) for the next slots: a statement run
// again fills the room it had instead of getting new memory at each
// growth, which the allocator would hand out as fresh pages or not as its
// thresholds happened to fall, and the run's time with it.
class TnxSqlHashSlots {
public:
  static constexpr uint32_t npos = UINT32_MAX;
  static constexpr size_t kKeptBytes = size_t(16) << 20;

  TnxSqlHashSlots() = default;
  ~TnxSqlHashSlots();
  TnxSqlHashSlots(TnxSqlHashSlots&& other) noexcept { Swap(other); }
  TnxSqlHashSlots& operator=(TnxSqlHashSlots&& other) noexcept {
    Swap(other);
    return *this;
  }
  // The slot of the entry of this hash that Same (given an entry's number)
  // accepts, or the empty slot where such an entry would go.
  template <class TSame>
  size_t Find(uint32_t hash, TSame same) const {
    const size_t mask = FCount - 1;
    const uint64_t* const slots = FSlots;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint64_t held = slots[slot];
      if (held == 0) return slot;
      if (uint32_t(held >> 32) == hash && same(uint32_t(held) - 1)) return slot;
    }
  }
  // The number held in Slot, npos for an empty one.
  uint32_t At(size_t slot) const noexcept { return uint32_t(FSlots[slot]) - 1; }
  // Slots or room the slots have: for a test.
  size_t Count() const noexcept { return FCount; }
  size_t RoomCount() const noexcept { return FRoomCount; }
  bool Empty() const noexcept { return FCount == 0; }
  // The first slots, before any Find.
  void Start() {
    if (FCount == 0) Resize(1024);
  }
  // Entry Number of this hash into the empty slot Find gave; Count entries
  // are then held. The slots grow past half full, which moves them.
  void Put(size_t slot, uint32_t hash, uint32_t number, size_t count) {
    FSlots[slot] = (uint64_t(hash) << 32) | (uint64_t(number) + 1);
    if (count * 2 > FCount) Resize(FCount * 2);
  }

private:
  // Zeroed memory from the allocator: large blocks come zeroed already
  // from the system, with no pass to clear them.
  struct TFree {
    void operator()(uint64_t* room) const noexcept;
  };
  using TRoom = std::unique_ptr<uint64_t[], TFree>;
  void Resize(size_t count);
  void Swap(TnxSqlHashSlots& other) noexcept {
    std::swap(FSlots, other.FSlots);
    std::swap(FCount, other.FCount);
    std::swap(FRoom, other.FRoom);
    std::swap(FRoomCount, other.FRoomCount);
    std::swap(FFront, other.FFront);
    std::swap(FBack, other.FBack);
  }

  // Hash in the high half, number plus one in the low; 0 empty. Count
  // slots at the front or the back of the room.
  uint64_t* FSlots = nullptr;
  size_t FCount = 0;
  TRoom FRoom;
  size_t FRoomCount = 0;
  // The room's slots before Front and from Back on may hold old entries;
  // those between are still zero as they came.
  size_t FFront = 0;
  size_t FBack = 0;
};

// Byte strings kept one after another in one buffer and found through open
// addressing: no allocation per string. Each has its number, 0 up, in the
// order they came.
class TnxSqlByteStrings {
public:
  static constexpr uint32_t npos = TnxSqlHashSlots::npos;
  // Bytes of each buffer a thread keeps between sets, at most.
  static constexpr size_t kKeptBytes = size_t(8) << 20;

  // The buffers the thread kept from its last strings, emptied.
  TnxSqlByteStrings();
  // The buffers go back to the thread for the next strings.
  ~TnxSqlByteStrings();
  TnxSqlByteStrings(TnxSqlByteStrings&&) noexcept = default;
  TnxSqlByteStrings& operator=(TnxSqlByteStrings&&) noexcept = default;
  // The string's number and whether it was added now; a string not there
  // and not allowed in answers npos.
  std::pair<uint32_t, bool> Insert(std::string_view bytes, bool allowAdd = true);
  uint32_t Find(std::string_view bytes) const;
  // The bytes of every string kept.
  size_t Size() const noexcept { return FBuffer.size(); }
  size_t Count() const noexcept { return FEntries.size(); }
  // String Number, which must be kept.
  std::string_view At(size_t number) const noexcept {
    const TEntry& entry = FEntries[number];
    return std::string_view(FBuffer.data() + entry.Offset, entry.Length);
  }

private:
  struct TEntry {
    size_t Offset;
    size_t Length;
  };
  // The slot that holds the string, or the empty slot where it would go.
  size_t Slot(std::string_view bytes, uint32_t hash) const;
  // The thread's largest buffers so far while no strings hold them.
  using TKeptBuffer = TnxThreadKeptRoom<TnxSqlByteStrings, std::vector<char>>;
  using TKeptEntries = TnxThreadKeptRoom<TnxSqlByteStrings, std::vector<TEntry>>;

  std::vector<char> FBuffer;
  std::vector<TEntry> FEntries;
  TnxSqlHashSlots FSlots;
};

// Records of a table seen so far, byte for byte: a record the same as one
// seen is the same row, so a distinct pass to come may drop it early. Rows
// that differ in bytes yet compare equal are left to that pass.
class TnxSqlSeenRecords {
public:
  // Record bytes remembered at most; past it every record counts as new.
  static constexpr size_t kBudget = size_t(32) << 20;

  // Nil where records are not plain values (large objects hold references,
  // an auto-increment column is numbered on insert).
  static std::unique_ptr<TnxSqlSeenRecords> TryCreate(TnxSqlTableProxy& table);
  // Record bytes a thread keeps between sets, at most: see Grow.
  static constexpr size_t kKeptBytes = kBudget / 2;

  // Records of RecordLength bytes, at most Budget bytes of them remembered.
  explicit TnxSqlSeenRecords(size_t recordLength, size_t budget = kBudget)
      : FRecordLength(recordLength), FBudget(budget) {}
  // The records' room goes back to the thread for the next set.
  ~TnxSqlSeenRecords();
  TnxSqlSeenRecords(const TnxSqlSeenRecords&) = delete;
  TnxSqlSeenRecords& operator=(const TnxSqlSeenRecords&) = delete;
  // True when the record of the table's buffer was not seen before. Not
  // while appended records wait for Index.
  bool Add(const uint8_t* record);
  // Every record added so far is remembered: a record Add found new
  // differs from all the others.
  bool Complete() const { return !FOverflowed; }
  // The record kept as it is, without looking for it among the others
  // (it may repeat one of them): false, with nothing kept, when the budget
  // has no room for it.
  bool Append(const uint8_t* record) {
    if (!HasRoom()) return false;
    Keep(record);
    ++FCount;
    return true;
  }
  // The records appended since the last Index that repeat one before them
  // dropped, the first of each kept where it was, and the rest remembered
  // as Add would have them.
  void Index();
  // The records remembered, in the order they were added.
  size_t Count() const noexcept { return FCount; }
  const uint8_t* Record(size_t number) const noexcept {
    return FRecords.get() + number * FRecordLength;
  }
  size_t RecordLength() const noexcept { return FRecordLength; }
  // The records remembered from number From on into Table, in their
  // order, through copies: the set keeps its bytes. Table's records are of
  // this set's length.
  void InsertInto(TnxSqlTableProxy& table, size_t from) const;
  // The records put in Order's order (number I becomes the record that
  // was number Order[I]), those it leaves out dropped. The set answers no
  // lookup afterwards: its slots go. Order is used up.
  void Arrange(std::vector<uint32_t>& order);
  // The records from number From on into Table straight from the set's
  // room: for a set no longer looked up, as the table's insert may change
  // the images it is given.
  void InsertInPlace(TnxSqlTableProxy& table, size_t from = 0);

private:
  size_t FRecordLength;
  size_t FBudget;
  // Room for Record after the others, past the budget or not.
  bool HasRoom() const noexcept { return (FCount + 1) * FRecordLength <= FBudget; }
  // Record copied after the others (the room checked).
  void Keep(const uint8_t* record) {
    const size_t used = FCount * FRecordLength;
    if (used + FRecordLength > FCapacity) Grow();
    nxCopyShort(FRecords.get() + used, record, FRecordLength);
  }
  // Room for more records, the ones there copied over; the first room is
  // the thread's kept one when that is large enough.
  void Grow();

  // The records one after another, each of the same length: no offsets.
  // Room for Capacity bytes, not cleared: only those copied in are read.
  std::unique_ptr<uint8_t[]> FRecords;
  size_t FCapacity = 0;
  size_t FCount = 0;
  // The first records, those the slots hold.
  size_t FIndexed = 0;
  TnxSqlHashSlots FSlots;
  bool FOverflowed = false;
};

// Whether every one of the N bytes is printable ASCII, 0x20 to 0x7E.
bool nxSqlIsPrintableAscii(const uint8_t* p, size_t n) noexcept;
// The same for the bytes before the first zero byte among the N (all N
// when none is zero).
bool nxSqlIsPrintableAsciiToZero(const uint8_t* p, size_t n) noexcept;

// Whether rows that differ byte for byte are also rows the distinct copy
// tells apart. Whole numbers compare as their bytes; a text does too while
// it holds printable ASCII only, which neither the code page nor any
// collation folds together under the copy's case-sensitive compare, and is
// not padded. Any other type, or a text outside that range, leaves the
// copy to decide.
class TnxSqlPlainRows {
public:
  explicit TnxSqlPlainRows(TnxSqlTableProxy& table);
  bool Plain() const noexcept { return FPlain; }
  // Looks at the texts of Record, a record of the table, in place: stored
  // bytes that are printable ASCII read as the same characters in every
  // code page the check allows (see above).
  void Check(const uint8_t* record);
  // The same for Count records, Stride bytes apart.
  void Check(const uint8_t* records, size_t stride, size_t count);

private:
  struct TText {
    TnxFieldType Type;
    // The byte and bit of the text's null flag.
    size_t NullByte;
    uint8_t NullBit;
    size_t Offset;
    size_t Size;
  };
  // Whether the text of Record is null or plain.
  static bool TextPlain(const TText& text, const uint8_t* record) noexcept;
  // The same for a text of Type (a wide one for any other).
  template <TnxFieldType Type>
  static bool TextPlainAs(const TText& text, const uint8_t* record) noexcept;
  // The same for Count records, Stride bytes apart: whether every one is.
  template <TnxFieldType Type>
  static bool TextPlainDown(const TText& text, const uint8_t* records, size_t stride,
                            size_t count) noexcept;

  std::vector<TText> FTexts;
  bool FPlain = true;
};

// The WHERE is constant and not true: no row can pass.
bool nxSqlWhereNeverTrue(TnxSqlSELECT& select, TnxSqlContext* context);
// A row builder over the query's tables and WHERE, without outputs.
std::unique_ptr<TnxSqlRowBuilder> nxSqlQueryRowBuilder(TnxSqlSELECT& select,
                                                       TnxSqlContext* context);
// An ORDER BY column outside the select list: the query's field it names
// and the hidden result column that carries it for the sort.
struct TnxSqlHiddenOrderColumn {
  std::string Name;
  TnxSqlFieldProxy* Field = nullptr;
};
// The name of the hidden result column of ORDER BY item Index.
inline std::string nxSqlHiddenOrderColumnName(int32_t index) {
  return "ORDER$" + std::to_string(index + 1);
}
// The ORDER BY columns that no result column shows, each resolved as a
// column of the query's tables; a DISTINCT query refuses them.
std::vector<TnxSqlHiddenOrderColumn> nxSqlHiddenOrderColumns(TnxSqlSELECT& select,
                                                             TnxSqlContext* context);
// An empty temporary table of the SELECT's result columns, then the hidden
// columns (when given). With EmptyInFill a kept table may still hold its
// last rows: the caller empties it through the SELECT's EmptyTakenResult
// inside the transaction that fills it.
std::unique_ptr<TnxSqlTableProxy> nxSqlCreateResultTable(
    TnxSqlSELECT& select, TnxSqlContext* context,
    const std::vector<TnxSqlHiddenOrderColumn>* hidden = nullptr, bool emptyInFill = false);
// A result's rows as the images it was filled with, in its order: the
// held rows of a DISTINCT query that went in as they stand, so that a copy
// of the result need not read them back.
struct TnxSqlResultImages {
  std::unique_ptr<TnxSqlSeenRecords> Records;
  // Inserts the images into Table, a table of the result's layout (once:
  // the insert may change them).
  void InsertInto(TnxSqlTableProxy& table) const { Records->InsertInPlace(table); }
};
// A plain result's rows kept as the images its builder made, the result
// table left empty: for a small result read by a client (nxsqlMemoryResult).
struct TnxSqlHeldRows {
  std::vector<uint8_t> Rows;
  uint32_t Count = 0;
  bool Held = false;
};
// The rows of the SELECT in a new temporary table owned by the caller:
// the grouped or aggregate path when the query has aggregates, GROUP BY or
// HAVING, else the plain one. RowsRead grows by the rows the builder
// visited. RowCap (not -1) lets the builder stop after that many rows when
// nothing reorders or thins them (a sub-query that needs two at most).
// Images (when given) receives the result's rows where they were held as
// images and the result is exactly those, in that order; else it stays
// empty.
// Held (when given) takes the rows instead of the table where a plain
// result's rows all stayed in its builder's batch (Held.Held then true).
std::unique_ptr<TnxSqlTableProxy> nxSqlBuildResult(TnxSqlSELECT& select, TnxSqlContext* context,
                                                   int32_t& rowsRead, int64_t rowCap = -1,
                                                   TnxSqlResultImages* images = nullptr,
                                                   TnxSqlHeldRows* held = nullptr);
// The plain path of the above.
std::unique_ptr<TnxSqlTableProxy> nxSqlBuildPlainResult(TnxSqlSELECT& select,
                                                        TnxSqlContext* context,
                                                        int32_t& rowsRead, int64_t rowCap = -1,
                                                        TnxSqlResultImages* images = nullptr,
                                                        TnxSqlHeldRows* held = nullptr);
// A SELECT whose result table would hold its rows as its builder makes
// them (no DISTINCT, ORDER BY, TOP, row numbers, grouping, aggregates or
// INTO; no auto-increment or large object column): an empty result table
// of its columns, bound. Nil for any other SELECT.
std::unique_ptr<TnxSqlTableProxy> nxSqlStreamableResultTable(TnxSqlSELECT& select,
                                                             TnxSqlContext* context);
class TnxSqlRowSink;
// Runs such a SELECT without filling a table: each row is made in the
// record buffer of Rows (the table the above gave) and handed to Sink, in
// the order the result table would read them back. The rows visited count
// as a sub-query's.
void nxSqlStreamRows(TnxSqlSELECT& select, TnxSqlContext* context, TnxSqlTableProxy& rows,
                     TnxSqlRowSink& sink);
// Aggregates or HAVING without GROUP BY: one row (none when HAVING is not
// true or TOP cuts it).
std::unique_ptr<TnxSqlTableProxy> nxSqlBuildScalarAggregateResult(TnxSqlSELECT& select,
                                                                  TnxSqlContext* context,
                                                                  int32_t& rowsRead,
                                                                  TnxSqlHeldRows* held = nullptr);
// A DISTINCT query over plain columns of one table whose index leads
// with them: the rows from the index keys, nil when that cannot run.
std::unique_ptr<TnxSqlTableProxy> nxSqlIterateDistinctKeys(TnxSqlSELECT& select,
                                                           TnxSqlContext* context,
                                                           int64_t rowCap);
// TOP on a finished result: the rows from the start (1-based, the first
// when none) on, at most the count (a percentage of the rows with
// PERCENT). Nothing without TOP or when it would keep every row.
void nxSqlApplyTop(TnxSqlSELECT& select, TnxSqlTableProxy& result);
// SYSTEM_ROW# as the first result column: each row gets its position.
void nxSqlNumberRows(TnxSqlSELECT& select, TnxSqlTableProxy& result);
// Sorts a finished result by its ORDER BY (nothing without one); a sort
// that fails raises its code.
void nxSqlOrderResult(TnxSqlSELECT& select, TnxSqlTableProxy& result);
// MIN or MAX of a plain column of the query's only table as its only
// aggregate: the order in which the first row holds the answer (the
// column ascending for MIN, descending for MAX, NULLs last either way, as
// "singlecolumnindex"); nil for any other query. The row builder is asked
// for it with a limit of one row, which it keeps only when it can deliver
// that order. Aggregates, when given, are the query's own, collected
// already.
std::unique_ptr<TnxIndexDescriptor> nxSqlMinMaxOrder(
    TnxSqlSELECT& select, TnxSqlContext* context,
    const TnxSqlAggregateList* aggregates = nullptr);
// GROUP BY: one row per group (those for which HAVING is true). RowCap
// (not -1) lets the count of groups stop early.
std::unique_ptr<TnxSqlTableProxy> nxSqlBuildGroupedResult(TnxSqlSELECT& select,
                                                          TnxSqlContext* context,
                                                          int32_t& rowsRead, int64_t rowCap);
// The most groups a GROUP BY keeps in memory (found by a hash of their
// keys); past it the rows go through the sorted grouping table, whose
// temporary storage can hold any number. Process-wide.
std::atomic<size_t>& nxSqlGroupHashMaxGroups();
// The "OrderByIndex" key of the ORDER BY for a table of the result's
// layout.
std::unique_ptr<TnxIndexDescriptor> nxSqlOrderByIndex(TnxSqlSELECT& select,
                                                      TnxSqlTableProxy& table);

}  // namespace nx
