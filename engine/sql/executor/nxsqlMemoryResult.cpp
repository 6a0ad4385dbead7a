/*
 * Holds the rows of an SQL result as plain record images in one buffer and serves them as a cursor
 * without a table behind it. Unlocked reads, positioning, counting and bookmarks work on a row
 * number, FPosition, which runs from -1 (before the first row) to FCount (after the last). The
 * first call that needs more, such as a lock, an edit, a filter or an index, goes through Table(),
 * which has Materialize() copy the rows into a temporary table standing at the same place. From
 * then on FTable answers and the buffer is gone. Bookmarks handed out earlier stay usable, because
 * TableBookmark() translates them into the table's own. Small buffers and the object's memory are
 * kept per thread for the next result.
 */
#include "nxsqlMemoryResult.h"

#include <atomic>
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsrBookmarkHandler.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// A row's bookmark carries its number with this bit as its record
// reference: no table's record reference comes near it, so a bookmark of
// the rows in memory is told from one of their table.
constexpr int64_t kMemoryRowMark = int64_t(1) << 62;

// Copied out with memcpy because a bookmark is a plain byte buffer that need not be aligned for an
// int64_t.
int64_t BookmarkRefNr(const void* bookmark) {
  int64_t refNr = 0;
  std::memcpy(&refNr, static_cast<const uint8_t*>(bookmark) + nxbmRefNr, sizeof refNr);
  return refNr;
}

// One switch for the whole process. Relaxed access is enough, as no other data is published
// through it.
std::atomic<bool> gHoldSmallResults{true};

// What a freed result leaves for the next one on its thread: only a small
// row buffer (a large one goes), and the memory of the object itself. Not
// under AddressSanitizer, which would then miss a use of a freed result.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSpares = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepSpares = false;
#else
constexpr bool kKeepSpares = true;
#endif
#else
constexpr bool kKeepSpares = true;
#endif
// The limit applies to the buffer's capacity, not to its used size: a capacity of 4096 is kept,
// one of 4097 is freed with its result.
constexpr size_t kSpareRowsBytes = 4096;

// Holds at most one buffer and one block for each thread; whatever is freed while its place is
// taken goes back to the heap.
struct TSpares {
  std::vector<uint8_t> Rows;
  // Raw memory of one TnxSqlMemoryResult whose destructor has already run; owned here until
  // operator new hands it out or the thread ends.
  void* Block = nullptr;
};
// Plain values, readable as the thread's other objects end (a result freed
// there): nil before the first use and once the thread's spares went.
thread_local TSpares* tSpares = nullptr;
// Keeps Spares() from touching the owner again after its destructor ran. Without it, a result
// freed later in the thread's shutdown would get a pointer to a dead object.
thread_local bool tSparesGone = false;

// Returns this thread's spares, making them on first use, or null once they have been destroyed,
// so each caller has to test the result. The owner publishes itself through tSpares in its
// constructor, and later calls read only that plain pointer.
TSpares* Spares() noexcept {
  if (!tSpares && !tSparesGone) {
    struct TOwner {
      TSpares Spares;
      TOwner() noexcept { tSpares = &Spares; }
      ~TOwner() {
        ::operator delete(Spares.Block);
        // Cleared in the destructor's body, before the Rows member itself is destroyed, so that
        // nothing can reach the spares while they go.
        tSpares = nullptr;
        tSparesGone = true;
      }
    };
    // Constructed when control first passes here on a thread, which sets tSpares; its destructor
    // runs as the thread ends.
    thread_local TOwner owner;
  }
  return tSpares;
}

}  // namespace

bool nxSqlHoldsSmallResults() noexcept { return gHoldSmallResults.load(std::memory_order_relaxed); }

void nxSqlSetHoldSmallResults(bool hold) noexcept {
  gHoldSmallResults.store(hold, std::memory_order_relaxed);
}

// Hands over the thread's spare buffer and leaves an empty one in its place, so two results never
// share it. The vector returned has no elements but may have capacity, since the destructor
// cleared it before storing it.
std::vector<uint8_t> nxSqlSpareResultRows() noexcept {
  TSpares* spares = Spares();
  return spares ? std::exchange(spares->Rows, {}) : std::vector<uint8_t>();
}

// Takes the thread's spare block if there is one. The exchange empties the place first, so a
// second result made while this one lives gets memory of its own.
void* TnxSqlMemoryResult::operator new(size_t size) {
  if (TSpares* spares = Spares())
    if (void* block = std::exchange(spares->Block, nullptr)) return block;
  return ::operator new(size);
}

// Runs after the destructor, which has by then offered the row buffer, so freeing one small result
// can fill both spares. They belong to the thread that frees the result, which need not be the one
// that made it.
void TnxSqlMemoryResult::operator delete(void* block, size_t size) noexcept {
  // The class is final: every block is of its one size.
  if (kKeepSpares)
    if (TSpares* spares = Spares(); spares && !spares->Block) {
      spares->Block = block;
      return;
    }
  ::operator delete(block, size);
}

// The rows buffer has to hold count record images of the dictionary's record length. That length
// is read from FDictionary, as the parameter has been moved from by then; FDictionary must
// therefore stay declared before FRecordLength in the class.
TnxSqlMemoryResult::TnxSqlMemoryResult(TnxServerDatabase& database, int32_t timeout,
                                       std::shared_ptr<const TnxDataDictionary> dictionary,
                                       std::vector<uint8_t> rows, uint32_t count)
    : TnxAbstractCursor(&database, timeout),
      FServerDatabase(database),
      FDictionary(std::move(dictionary)),
      FRows(std::move(rows)),
      FCount(count),
      FRecordLength(FDictionary->FieldsDescriptor().GetRecordLength()) {}

// Offers the row buffer to the thread if it is small and the place is free. After Materialize()
// the buffer has no capacity, so the swap then changes nothing.
TnxSqlMemoryResult::~TnxSqlMemoryResult() {
  if (kKeepSpares && FRows.capacity() <= kSpareRowsBytes)
    if (TSpares* spares = Spares(); spares && spares->Rows.capacity() == 0) {
      // Drops the rows but keeps the capacity, which is what makes the buffer worth keeping.
      FRows.clear();
      spares->Rows.swap(FRows);
    }
}

// Frees the table before the base class tears the cursor down. FTable is emptied first and the
// link to it cut, so that the table no longer holds the address of this object's field while it is
// being freed.
void TnxSqlMemoryResult::BeforeDestruction() {
  if (TnxServerTableCursor* table = std::exchange(FTable, nullptr)) {
    table->SetHolderLink(nullptr);
    nxFreeServerObject(table);
  }
  TnxAbstractCursor::BeforeDestruction();
}

// ------------------------------------------------------------ the table

void TnxSqlMemoryResult::Materialize() {
  // The table stays in this local until everything has succeeded. A failure frees it and leaves
  // FTable null and FRows whole, so the result goes on serving its rows from memory and a later
  // call can try again.
  TnxServerTableCursor* table =
      TnxServerTableCursor::CreateTemporary(&FServerDatabase, Timeout(), *FDictionary);
  try {
    // A scratch image of one record, used for the inserts and again for reading the rows back.
    std::vector<uint8_t> record(static_cast<size_t>(FRecordLength));
    for (int64_t row = 0; row < FCount; ++row) {
      // The insert may write into the image it is given.
      std::memcpy(record.data(), Row(row), record.size());
      if (const TnxResult code = table->RecordInsert(nxltNoLock, record.data()))
        RaiseCode(code);
    }
    // A new table without an index reads its rows in the order they went
    // in: each row's bookmark there, by number.
    FTableBookmarkSize = nxBookmarkHeaderSize;
    // One flat array with an entry for each row: the bookmark of row 5 starts at 5 *
    // FTableBookmarkSize. With no rows it is empty, and TableBookmark() then translates nothing.
    FTableBookmarks.assign(size_t(FCount) * size_t(FTableBookmarkSize), 0);
    if (const TnxResult code = table->SetToBegin()) RaiseCode(code);
    for (int64_t row = 0; row < FCount; ++row) {
      // Reading back exactly FCount rows in insertion order is what ties row n in memory to entry
      // n. A read that ends early raises its code instead of leaving entries unfilled.
      if (const TnxResult code = table->RecordGetNext(nxltNoLock, record.data())) RaiseCode(code);
      if (const TnxResult code =
              table->GetBookmark(FTableBookmarks.data() + size_t(row) * size_t(FTableBookmarkSize),
                                 FTableBookmarkSize))
        RaiseCode(code);
    }
    // Where this cursor stood.
    TnxResult code = 0;
    // The table has to stand where the caller last stood, or a RecordGetNext that triggers the
    // change would skip or repeat rows. With three rows, position -1 becomes the beginning, 3 the
    // end, and 1 the second row through its bookmark.
    if (FPosition < 0)
      code = table->SetToBegin();
    else if (FPosition >= FCount)
      code = table->SetToEnd();
    else
      code = table->SetToBookmark(TableBookmark(nullptr, 0), FTableBookmarkSize);
    if (code) RaiseCode(code);
  } catch (...) {
    nxFreeServerObject(table);
    throw;
  }
  // Set only now, after the inserts above have gone through this same cursor.
  if (FReadOnly) table->SetReadOnly();
  // From here the table knows the address of FTable, so the link must be cut before this object
  // goes or the table is handed on, as BeforeDestruction() and TakeTableCursor() do.
  table->SetHolderLink(&FTable);
  FTable = table;
  // Swapping with a temporary gives the memory back at once, where clear() would keep it.
  std::vector<uint8_t>().swap(FRows);
}

// The one way to the table for calls that cannot be answered from the rows. Returns null with a
// non-zero code on failure, so a caller can pass the code straight on. The first success changes
// the whole object over, as the other methods test FTable before they use the rows.
TnxServerTableCursor* TnxSqlMemoryResult::Table(TnxResult& code) noexcept {
  code = 0;
  if (FTable) return FTable;
  code = Guard(nxeaNone, nxgoLock, nxNoArgs, [this] {
    // Tested again inside the guard: a table made since the test above must not be replaced by a
    // second one.
    if (!FTable) Materialize();
    return TnxResult(0);
  });
  // Callers return this code when they get no table, so a zero here would report success for a
  // call that was never made.
  if (code == 0 && !FTable) code = DBIERR_INVALIDHNDL;
  return code == 0 ? FTable : nullptr;
}

// Gives the table to the caller, who then owns it, building it first if need be; a failure to
// build raises. The result is left empty.
TnxServerTableCursor* TnxSqlMemoryResult::TakeTableCursor() {
  TnxResult code = 0;
  TnxServerTableCursor* table = Table(code);
  if (!table) RaiseCode(code);
  table->SetHolderLink(nullptr);
  FTable = nullptr;
  // The rows left with the table. With no rows and position -1, a step forward gives DBIERR_EOF
  // and a step back DBIERR_BOF, and the emptied buffer is not touched.
  FCount = 0;
  FPosition = -1;
  return table;
}

// Translates a bookmark of a row in memory into the table's bookmark for that row; anything else
// comes back unchanged, as the table's own. A null bookmark stands for the row at FPosition, which
// Materialize() uses. Both kinds have the header's size, so callers can pass on the size they were
// given.
const void* TnxSqlMemoryResult::TableBookmark(const void* bookmark, int32_t bookmarkSize) const {
  int64_t row = FPosition;
  if (bookmark) {
    // WriteBookmark() makes no bookmark of another size, so this one cannot be of the rows in
    // memory.
    if (bookmarkSize != nxBookmarkHeaderSize) return bookmark;
    const int64_t refNr = BookmarkRefNr(bookmark);
    // Begin and end bookmarks carry no row and need no translation: their position byte alone
    // tells the place.
    if ((refNr & kMemoryRowMark) == 0 ||
        static_cast<const uint8_t*>(bookmark)[nxbmPosition] != nxppOnRecord)
      return bookmark;
    row = refNr & ~kMemoryRowMark;
  }
  if (row < 0 || row >= FCount || FTableBookmarks.empty()) return bookmark;
  return FTableBookmarks.data() + size_t(row) * size_t(FTableBookmarkSize);
}

// ------------------------------------------------------------ the rows

TnxDataDictionary* TnxSqlMemoryResult::GetDataDictionary() {
  // Frozen and shared: nothing writes through the pointer.
  if (FTable) return FTable->GetDataDictionary();
  return const_cast<TnxDataDictionary*>(FDictionary.get());
}

TnxBaseTableDescriptor* TnxSqlMemoryResult::GetTableDescriptor() {
  if (FTable) return FTable->GetTableDescriptor();
  return const_cast<TnxDataDictionary*>(FDictionary.get());
}

// Stands before the first row, so that the next step forward lands on row 0.
TnxResult TnxSqlMemoryResult::SetToBegin() {
  if (FTable) return FTable->SetToBegin();
  FPosition = -1;
  return 0;
}

TnxResult TnxSqlMemoryResult::SetToEnd() {
  if (FTable) return FTable->SetToEnd();
  FPosition = FCount;
  return 0;
}

// Moves by one row at most: only the sign of step counts, and 0 reads the current row again. With
// three rows, a step forward from 2 goes to 3 and gives DBIERR_EOF, and a step back from there
// returns to row 2. On either code the record is left unwritten.
TnxResult TnxSqlMemoryResult::Step(int32_t step, void* record) {
  if (step > 0) {
    if (FPosition + 1 >= FCount) {
      FPosition = FCount;
      return DBIERR_EOF;
    }
    ++FPosition;
  } else if (step < 0) {
    // Also covers an empty result set to its end, where the position is 0 although there is no row
    // 0.
    if (FPosition <= 0) {
      FPosition = -1;
      return DBIERR_BOF;
    }
    --FPosition;
  } else if (FPosition < 0) {
    return DBIERR_BOF;
  } else if (FPosition >= FCount) {
    return DBIERR_EOF;
  }
  // A null record only moves the cursor.
  if (record) std::memcpy(record, Row(FPosition), size_t(FRecordLength));
  return 0;
}

// Reads from memory while there is no table and no lock is asked for. Otherwise the table takes
// over at the same position, so a scan can begin in memory and go on with locked reads.
TnxResult TnxSqlMemoryResult::Read(int32_t step, int32_t lockType, void* record) {
  // A lock is the table's.
  if (!FTable && lockType == nxltNoLock) return Step(step, record);
  TnxResult code = 0;
  TnxServerTableCursor* table = Table(code);
  if (!table) return code;
  return step > 0   ? table->RecordGetNext(lockType, record)
         : step < 0 ? table->RecordGetPrior(lockType, record)
                    : table->RecordGet(lockType, record);
}

// Reads and takes the bookmark of the row reached in one call. The two outcomes are kept apart:
// the return value is the read's, bookmarkCode the bookmark's, so a bookmark buffer of the wrong
// size does not make a good read fail.
TnxResult TnxSqlMemoryResult::ReadWithBookmark(int32_t step, int32_t lockType, void* record,
                                               void* bookmark, int32_t bookmarkSize,
                                               TnxResult& bookmarkCode, bool sealed) {
  if (FTable)
    return sealed ? FTable->RecordGetWithBookmark(step, lockType, record, bookmark, bookmarkSize,
                                                  bookmarkCode)
                  : FTable->RecordGetWithUnsealedBookmark(step, lockType, record, bookmark,
                                                          bookmarkSize, bookmarkCode);
  // The base class's version takes a locked read, since the rows in memory cannot be locked.
  if (lockType != nxltNoLock)
    return TnxAbstractCursor::RecordGetWithBookmark(step, lockType, record, bookmark,
                                                    bookmarkSize, bookmarkCode);
  // Stays 0 when the read fails; the bookmark is then not written, so the read's code must be
  // looked at first.
  bookmarkCode = 0;
  const TnxResult code = Step(step, record);
  if (code == 0) bookmarkCode = WriteBookmark(bookmark, bookmarkSize, sealed);
  return code;
}

TnxResult TnxSqlMemoryResult::RecordGet(int32_t lockType, void* record) {
  return Read(0, lockType, record);
}

TnxResult TnxSqlMemoryResult::RecordGetNext(int32_t lockType, void* record) {
  return Read(1, lockType, record);
}

TnxResult TnxSqlMemoryResult::RecordGetPrior(int32_t lockType, void* record) {
  return Read(-1, lockType, record);
}

TnxResult TnxSqlMemoryResult::RecordGetWithBookmark(int32_t step, int32_t lockType, void* record,
                                                    void* bookmark, int32_t bookmarkSize,
                                                    TnxResult& bookmarkCode) {
  return ReadWithBookmark(step, lockType, record, bookmark, bookmarkSize, bookmarkCode, true);
}

TnxResult TnxSqlMemoryResult::RecordGetWithUnsealedBookmark(int32_t step, int32_t lockType,
                                                            void* record, void* bookmark,
                                                            int32_t bookmarkSize,
                                                            TnxResult& bookmarkCode) {
  return ReadWithBookmark(step, lockType, record, bookmark, bookmarkSize, bookmarkCode, false);
}

TnxResult TnxSqlMemoryResult::GetRecordCount(uint32_t& count, bool useIndexCount) {
  if (FTable) return FTable->GetRecordCount(count, useIndexCount);
  count = uint32_t(FCount);
  return 0;
}

TnxResult TnxSqlMemoryResult::GetRecordCountEx(uint8_t mode, uint32_t& count,
                                               bool useIndexCount) {
  if (FTable) return FTable->GetRecordCountEx(mode, count, useIndexCount);
  // No filter or range can be set without the table: every mode counts
  // every row.
  count = uint32_t(FCount);
  return 0;
}

// Answered without Table(), so that merely asking for the index does not build the table.
TnxResult TnxSqlMemoryResult::GetIndexID(int32_t& indexNo) {
  if (FTable) return FTable->GetIndexID(indexNo);
  indexNo = -1;
  return 0;
}

// ------------------------------------------------------------ bookmarks

TnxResult TnxSqlMemoryResult::WriteBookmark(void* buffer, int32_t bookmarkSize,
                                            bool sealed) const {
  // A bookmark here is a bare header without key bytes, so no other size can be right.
  if (bookmarkSize != nxBookmarkHeaderSize) return DBIERR_BOOKMARKMISMATCH;
  const uint8_t position = FPosition < 0         ? nxppBOF
                           : FPosition >= FCount ? nxppEOF
                                                 : nxppOnRecord;
  // Row 5 gets the mark plus 5, which BookmarkRow() and TableBookmark() undo by clearing that bit.
  // Off the rows the reference is 0 and the position byte says which end.
  const int64_t refNr = position == nxppOnRecord ? (kMemoryRowMark | FPosition) : 0;
  nxSharedBookmarkHandler().WriteBookmark(static_cast<uint8_t*>(buffer), position, false, false,
                                          refNr, nullptr, sealed);
  return 0;
}

// Turns a bookmark into a value for FPosition, with -1 and FCount for the two ends. With three
// rows, the mark plus 2 gives row 2, while the mark plus 3, or a reference without the mark, is a
// mismatch. The row is written only on success.
TnxResult TnxSqlMemoryResult::BookmarkRow(const void* bookmark, int32_t bookmarkSize,
                                          int64_t& row) const {
  // Checked before any byte of the bookmark is read.
  if (const TnxResult code = nxSharedBookmarkHandler().CheckBookmark(bookmark, bookmarkSize))
    return code;
  const uint8_t position = static_cast<const uint8_t*>(bookmark)[nxbmPosition];
  if (position == nxppBOF) {
    row = -1;
    return 0;
  }
  if (position == nxppEOF) {
    row = FCount;
    return 0;
  }
  const int64_t refNr = BookmarkRefNr(bookmark);
  if (position != nxppOnRecord || (refNr & kMemoryRowMark) == 0 ||
      (refNr & ~kMemoryRowMark) >= FCount)
    return DBIERR_BOOKMARKMISMATCH;
  row = refNr & ~kMemoryRowMark;
  return 0;
}

TnxResult TnxSqlMemoryResult::GetBookmark(void* buffer, int32_t bookmarkSize) {
  if (FTable) return FTable->GetBookmark(buffer, bookmarkSize);
  return WriteBookmark(buffer, bookmarkSize, true);
}

// A refused bookmark leaves the position as it was, since FPosition is set only once the row is
// known.
TnxResult TnxSqlMemoryResult::SetToBookmark(const void* bookmark, int32_t bookmarkSize) {
  if (FTable) return FTable->SetToBookmark(TableBookmark(bookmark, bookmarkSize), bookmarkSize);
  int64_t row = 0;
  if (const TnxResult code = BookmarkRow(bookmark, bookmarkSize, row)) return code;
  FPosition = row;
  return 0;
}

// With a table, each bookmark is translated by itself, so one taken from memory can be compared
// with one the table gave.
TnxResult TnxSqlMemoryResult::CompareBookmarks(const void* bookmark1, const void* bookmark2,
                                               int32_t bookmarkSize, int32_t& result) {
  if (FTable)
    return FTable->CompareBookmarks(TableBookmark(bookmark1, bookmarkSize),
                                    TableBookmark(bookmark2, bookmarkSize), bookmarkSize, result);
  // Rows in their order: the record references compare as the rows do.
  return nxSharedBookmarkHandler().CompareBookmarks(bookmark1, bookmark2, result, bookmarkSize);
}

// Needs the table even for a bookmark taken in memory. Table() must come first, because it fills
// the bookmarks that TableBookmark() looks up.
TnxResult TnxSqlMemoryResult::BookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                                Variant& value) {
  TnxResult code = 0;
  TnxServerTableCursor* table = Table(code);
  return table ? table->BookmarkToVariant(TableBookmark(bookmark, bookmarkSize), bookmarkSize,
                                          value)
               : code;
}

// ------------------------------------------------------------ the table's calls

#define NX_ON_TABLE(call)                              \
  do {                                                 \
    TnxResult code_ = 0;                               \
    TnxServerTableCursor* table_ = Table(code_);       \
    return table_ ? table_->call : code_;              \
  } while (false)

// This and the methods below are answered by the table. The first such call builds it, at a cost
// that grows with the number of rows; later ones are only passed on. If it cannot be built, its
// code is returned and the call is not made.
TnxResult TnxSqlMemoryResult::GetTableName(std::string& name) { NX_ON_TABLE(GetTableName(name)); }
TnxResult TnxSqlMemoryResult::SetToCursor(TnxAbstractCursor* otherCursor) {
  NX_ON_TABLE(SetToCursor(otherCursor));
}
TnxResult TnxSqlMemoryResult::FindRecord(const TnxBaseFilterDescriptor* recordFilter,
                                         const TnxBaseFilterDescriptor* keyFilter,
                                         bool forward) {
  NX_ON_TABLE(FindRecord(recordFilter, keyFilter, forward));
}
TnxResult TnxSqlMemoryResult::CheckRecNoSupport() { NX_ON_TABLE(CheckRecNoSupport()); }
// Goes to the table although FPosition is a row number, so asking for it ends the reading from
// memory.
TnxResult TnxSqlMemoryResult::GetRecNo(int32_t& recNo, uint8_t mode) {
  NX_ON_TABLE(GetRecNo(recNo, mode));
}
TnxResult TnxSqlMemoryResult::SetRecNo(int32_t recNo, uint8_t mode) {
  NX_ON_TABLE(SetRecNo(recNo, mode));
}
TnxResult TnxSqlMemoryResult::RecordInsert(int32_t lockType, void* record) {
  NX_ON_TABLE(RecordInsert(lockType, record));
}
// Works on the row last read in memory, because Materialize() has set the new table to that row's
// bookmark.
TnxResult TnxSqlMemoryResult::RecordModify(void* record, bool releaseLock) {
  NX_ON_TABLE(RecordModify(record, releaseLock));
}
TnxResult TnxSqlMemoryResult::RecordDelete(void* record) { NX_ON_TABLE(RecordDelete(record)); }
TnxResult TnxSqlMemoryResult::RecordIsLocked(int32_t lockType, bool& isLocked) {
  NX_ON_TABLE(RecordIsLocked(lockType, isLocked));
}
TnxResult TnxSqlMemoryResult::RecordRelLock(bool allLocks) { NX_ON_TABLE(RecordRelLock(allLocks)); }
TnxResult TnxSqlMemoryResult::GetAutoIncValue(uint32_t& value) {
  NX_ON_TABLE(GetAutoIncValue(value));
}
TnxResult TnxSqlMemoryResult::SetAutoIncValue(uint32_t value) {
  NX_ON_TABLE(SetAutoIncValue(value));
}
// Filters and ranges have to go to the table: GetRecordCountEx() and Step() count and visit every
// row in memory and rely on none being set there.
TnxResult TnxSqlMemoryResult::AddFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                        TnxFilterHandle& filter) {
  NX_ON_TABLE(AddFilter(filterDescriptor, filter));
}
TnxResult TnxSqlMemoryResult::SetFilterTimeout(int32_t milliseconds) {
  NX_ON_TABLE(SetFilterTimeout(milliseconds));
}
TnxResult TnxSqlMemoryResult::ActivateFilter(TnxFilterHandle filter) {
  NX_ON_TABLE(ActivateFilter(filter));
}
TnxResult TnxSqlMemoryResult::DeactivateFilter(TnxFilterHandle filter) {
  NX_ON_TABLE(DeactivateFilter(filter));
}
TnxResult TnxSqlMemoryResult::RemoveFilter(TnxFilterHandle filter) {
  NX_ON_TABLE(RemoveFilter(filter));
}
TnxResult TnxSqlMemoryResult::SwitchToIndex(std::optional<std::string_view> indexName,
                                            int32_t indexNo, bool posnOnRec) {
  NX_ON_TABLE(SwitchToIndex(indexName, indexNo, posnOnRec));
}
TnxResult TnxSqlMemoryResult::SetToKey(uint8_t searchAction, int32_t fieldCount,
                                       int32_t partialLength, bool keyIsBuilt, const void* key) {
  NX_ON_TABLE(SetToKey(searchAction, fieldCount, partialLength, keyIsBuilt, key));
}
TnxResult TnxSqlMemoryResult::RecordGetForKey(int32_t fieldCount, int32_t partialLength,
                                              bool keyIsBuilt, const void* key, void* record,
                                              bool forward, bool first) {
  NX_ON_TABLE(RecordGetForKey(fieldCount, partialLength, keyIsBuilt, key, record, forward, first));
}
TnxResult TnxSqlMemoryResult::RangeReset() { NX_ON_TABLE(RangeReset()); }
TnxResult TnxSqlMemoryResult::RangeSet(int32_t startFieldCount, int32_t startPartialLength,
                                       bool startKeyIsBuilt, const void* startKey,
                                       bool startInclusive, int32_t endFieldCount,
                                       int32_t endPartialLength, bool endKeyIsBuilt,
                                       const void* endKey, bool endInclusive) {
  NX_ON_TABLE(RangeSet(startFieldCount, startPartialLength, startKeyIsBuilt, startKey,
                       startInclusive, endFieldCount, endPartialLength, endKeyIsBuilt, endKey,
                       endInclusive));
}
TnxResult TnxSqlMemoryResult::CompareKeys(int32_t fieldCount, int32_t partialLength,
                                          bool key1IsBuilt, const void* key1, bool key2IsBuilt,
                                          const void* key2, int32_t& result) {
  NX_ON_TABLE(CompareKeys(fieldCount, partialLength, key1IsBuilt, key1, key2IsBuilt, key2, result));
}
TnxResult TnxSqlMemoryResult::AddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                           TnxFilterHandle& filter) {
  NX_ON_TABLE(AddKeyFilter(filterDescriptor, filter));
}
TnxResult TnxSqlMemoryResult::ActivateKeyFilter(TnxFilterHandle filter) {
  NX_ON_TABLE(ActivateKeyFilter(filter));
}
TnxResult TnxSqlMemoryResult::DeactivateKeyFilter(TnxFilterHandle filter) {
  NX_ON_TABLE(DeactivateKeyFilter(filter));
}
TnxResult TnxSqlMemoryResult::RemoveKeyFilter(TnxFilterHandle filter) {
  NX_ON_TABLE(RemoveKeyFilter(filter));
}
// Builds the table too, even for an unlocked pass over the rows; only the single reads stay in
// memory.
TnxResult TnxSqlMemoryResult::RecordGetBatch(int32_t blockSize, TnxRecordGetBatchExOptions options,
                                             TStream& stream, int32_t limit, bool forward) {
  NX_ON_TABLE(RecordGetBatch(blockSize, options, stream, limit, forward));
}
TnxResult TnxSqlMemoryResult::RecordInsertBatch(TStream& stream) {
  NX_ON_TABLE(RecordInsertBatch(stream));
}
TnxResult TnxSqlMemoryResult::CopyRecords(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                          int32_t limit) {
  NX_ON_TABLE(CopyRecords(targetCursor, blobMode, limit));
}
TnxResult TnxSqlMemoryResult::CopyRecordsEx(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                            int32_t limit, bool validate) {
  NX_ON_TABLE(CopyRecordsEx(targetCursor, blobMode, limit, validate));
}
TnxResult TnxSqlMemoryResult::DeleteRecords() { NX_ON_TABLE(DeleteRecords()); }
TnxResult TnxSqlMemoryResult::BlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) {
  NX_ON_TABLE(BlobCreate(fieldNo, blobNr));
}
TnxResult TnxSqlMemoryResult::BlobCreateFile(int32_t fieldNo, std::string_view fileName,
                                             TnxBlobNr& blobNr) {
  NX_ON_TABLE(BlobCreateFile(fieldNo, fileName, blobNr));
}
TnxResult TnxSqlMemoryResult::BlobDelete(int32_t fieldNo, TnxBlobNr blobNr) {
  NX_ON_TABLE(BlobDelete(fieldNo, blobNr));
}
TnxResult TnxSqlMemoryResult::BlobFree(int32_t fieldNo, TnxBlobNr blobNr) {
  NX_ON_TABLE(BlobFree(fieldNo, blobNr));
}
TnxResult TnxSqlMemoryResult::BlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                       uint32_t length, TStream& stream, bool readOrigin) {
  NX_ON_TABLE(BlobRead(fieldNo, blobNr, position, length, stream, readOrigin));
}
TnxResult TnxSqlMemoryResult::BlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                                        uint32_t length, const void* data) {
  NX_ON_TABLE(BlobWrite(fieldNo, blobNr, position, length, data));
}
TnxResult TnxSqlMemoryResult::BlobTruncate(int32_t fieldNo, TnxBlobNr blobNr,
                                           uint32_t newLength) {
  NX_ON_TABLE(BlobTruncate(fieldNo, blobNr, newLength));
}
TnxResult TnxSqlMemoryResult::BlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                                            bool readOrigin) {
  NX_ON_TABLE(BlobGetLength(fieldNo, blobNr, length, readOrigin));
}
TnxResult TnxSqlMemoryResult::BlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) {
  NX_ON_TABLE(BlobIsCached(fieldNo, blobNr, cached));
}
TnxResult TnxSqlMemoryResult::TableStreamGetNames(TStringList& strings) {
  NX_ON_TABLE(TableStreamGetNames(strings));
}
TnxResult TnxSqlMemoryResult::TableStreamWrite(std::string_view name, TStream& stream) {
  NX_ON_TABLE(TableStreamWrite(name, stream));
}
TnxResult TnxSqlMemoryResult::TableStreamRead(std::string_view name, TStream& stream) {
  NX_ON_TABLE(TableStreamRead(name, stream));
}
TnxResult TnxSqlMemoryResult::TableStreamDelete(std::string_view name) {
  NX_ON_TABLE(TableStreamDelete(name));
}
TnxResult TnxSqlMemoryResult::TableIsLocked(uint8_t lockType, bool& isLocked) {
  NX_ON_TABLE(TableIsLocked(lockType, isLocked));
}
TnxResult TnxSqlMemoryResult::TableLockAcquire(uint8_t lockType) {
  NX_ON_TABLE(TableLockAcquire(lockType));
}
TnxResult TnxSqlMemoryResult::TableLockRelease(uint8_t lockType, bool allLocks) {
  NX_ON_TABLE(TableLockRelease(lockType, allLocks));
}
// The clone is made by the table's cursor, so this result changes over to its table as well.
TnxResult TnxSqlMemoryResult::Clone(uint8_t openMode, TnxAbstractCursor*& cursor) {
  NX_ON_TABLE(Clone(openMode, cursor));
}
TnxResult TnxSqlMemoryResult::ChangePassword(std::string_view newPassword) {
  NX_ON_TABLE(ChangePassword(newPassword));
}
TnxResult TnxSqlMemoryResult::GetRecordCountAsync(TnxAbstractTaskInfo*& taskInfo) {
  NX_ON_TABLE(GetRecordCountAsync(taskInfo));
}
TnxResult TnxSqlMemoryResult::GetRecordCountAsyncEx(uint8_t mode,
                                                    TnxAbstractTaskInfo*& taskInfo) {
  NX_ON_TABLE(GetRecordCountAsyncEx(mode, taskInfo));
}

#undef NX_ON_TABLE

}  // namespace nx
