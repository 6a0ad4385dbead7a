/*
 * Keeps a dataset's rows in memory as vectors of Variants and serves them to the TDataSet
 * framework through its virtual methods. FCursor is a position in FRows, while each row's Id gives
 * it an identity that does not depend on position; bookmarks carry that Id. GetRecord copies the
 * row under the cursor into a TRecord buffer, field access works on that buffer, and posting
 * copies the values back. FSlots maps a field to its place in Values and is filled only while the
 * dataset is open. Code that changes rows calls LogChange first, because the snapshot for
 * CancelUpdates is a copy of FRows as it then stands.
 */
#include "ClientDataSet.h"

#include "SysUtils.h"

namespace nx {

TClientDataSet::~TClientDataSet() {
  // Close has to run here: once this destructor ends, virtual calls no longer reach this class's
  // InternalClose and FreeRecordBuffer. An exception leaving a destructor would end the program.
  try {
    Close();
  } catch (...) {
    // A handler of the closing events failed: the rows go anyway.
  }
}

// FNextId is not reset, so Ids from the previous rows are not given out again.
void TClientDataSet::CreateDataSet() {
  Close();
  ClearFields();
  FRows.clear();
  FChangeCount = 0;
  FOriginal.reset();
  Open();
}

// ---------------------------------------------------------------------------
// Cursor

TRecordBuffer TClientDataSet::AllocRecordBuffer() {
  // TRecord owns a vector, so it needs new and delete rather than raw memory. Values is sized from
  // FSlots, which must be filled before a buffer is allocated.
  auto* record = new TRecord;
  record->Values.resize(FSlots.size());
  return reinterpret_cast<TRecordBuffer>(record);
}

void TClientDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete reinterpret_cast<TRecord*>(buffer);
  buffer = nullptr;
}

// Covers the fixed part only; Values keeps its elements on the heap, so a record cannot be copied
// byte by byte.
int32_t TClientDataSet::GetRecordSize() const { return static_cast<int32_t>(sizeof(TRecord)); }

void TClientDataSet::InternalOpen() {
  // Fields made from the definitions stay while the dataset is closed.
  if (FieldCount() == 0)
    for (int32_t i = 0; i < FieldDefs().Count(); ++i)
      if (auto field = CreateField(FieldDefs().Items(i))) AddField(std::move(field));
  BindFields(true);
  FSlots.clear();
  for (int32_t i = 0; i < FieldCount(); ++i) FSlots.emplace(&Fields(i), static_cast<size_t>(i));
  // Rows outlive a close, so they are fitted to the current fields: with four fields, a row
  // holding three values gains a Null fourth.
  for (TRow& row : FRows) row.Values.resize(FSlots.size(), Variant::Null());
  SetBookmarkSize(static_cast<int32_t>(sizeof(int64_t)));
  FCursor = -1;
  FCursorOpen = true;
}

void TClientDataSet::InternalClose() {
  FCursorOpen = false;
  FSlots.clear();
}

size_t TClientDataSet::Slot(const TField& field) const {
  const auto it = FSlots.find(&field);
  if (it == FSlots.end()) throw EDatabaseError(Format(SFieldNotFound, field.FieldName()));
  return it->second;
}

// Tries the row under the cursor first, then scans from the start, so a lookup elsewhere costs
// time in proportion to the row count.
int32_t TClientDataSet::IndexOfRow(int64_t id) const {
  if (FCursor >= 0 && FCursor < static_cast<int32_t>(FRows.size()) &&
      FRows[static_cast<size_t>(FCursor)].Id == id)
    return FCursor;
  for (size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].Id == id) return static_cast<int32_t>(i);
  return -1;
}

TGetResult TClientDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
  const auto count = static_cast<int32_t>(FRows.size());
  switch (mode) {
    case gmNext:
      // With 3 rows and the cursor on 2, the cursor goes to 3 and stays there on further calls, so
      // a following gmPrior gives row 2.
      if (FCursor + 1 >= count) {
        FCursor = count;
        return grEOF;
      }
      ++FCursor;
      break;
    case gmPrior:
      // The minimum brings a cursor left beyond the end, after rows were removed, back to the
      // count before stepping.
      if (std::min(FCursor, count) - 1 < 0) {
        FCursor = -1;
        return grBOF;
      }
      FCursor = std::min(FCursor, count) - 1;
      break;
    case gmCurrent:
      if (FCursor < 0 || FCursor >= count) return grError;
      break;
  }
  const TRow& row = FRows[static_cast<size_t>(FCursor)];
  TRecord& record = Record(buffer);
  record.Id = row.Id;
  record.Flag = bfCurrent;
  record.Values = row.Values;
  // Must follow the copy, which overwrites the calculated slots too.
  GetCalcFields(buffer);
  return grOK;
}

void TClientDataSet::InternalInitRecord(TRecordBuffer buffer) {
  TRecord& record = Record(buffer);
  // Ids start at 1, so 0 matches no row.
  record.Id = 0;
  record.Values.assign(FSlots.size(), Variant::Null());
}

void TClientDataSet::ClearCalcFields(TRecordBuffer buffer) {
  TRecord& record = Record(buffer);
  for (const auto& [field, slot] : FSlots)
    if (field->Calculated()) record.Values[slot] = Variant::Null();
}

void TClientDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  // The cursor moves only after the lookup succeeds; a failed one leaves it where it was.
  const int32_t index = IndexOfRow(Record(buffer).Id);
  if (index < 0) throw EDatabaseError(SRecordNotFound);
  FCursor = index;
}

void TClientDataSet::InternalGotoBookmark(std::span<const uint8_t> bookmark) {
  if (bookmark.size() != sizeof(int64_t)) throw EDatabaseError(SBookmarkNotFound);
  const int32_t index = IndexOfRow(ReadNativeField<int64_t>(bookmark.data()));
  if (index < 0) throw EDatabaseError(SBookmarkNotFound);
  FCursor = index;
}

void TClientDataSet::GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const {
  WriteNativeField(data, Record(buffer).Id);
}

void TClientDataSet::SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) {
  Record(buffer).Id = ReadNativeField<int64_t>(data);
}

TBookmarkFlag TClientDataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
  return Record(buffer).Flag;
}

void TClientDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) {
  Record(buffer).Flag = value;
}

bool TClientDataSet::BookmarkValid(const TBookmark& bookmark) {
  // The size is tested before the eight bytes are read.
  return Active() && bookmark.size() == sizeof(int64_t) &&
         IndexOfRow(ReadNativeField<int64_t>(bookmark.data())) >= 0;
}

int32_t TClientDataSet::CompareBookmarks(const TBookmark& b1, const TBookmark& b2) {
  if (b1.empty() || b2.empty()) return TDataSet::CompareBookmarks(b1, b2);
  if (b1.size() != sizeof(int64_t) || b2.size() != sizeof(int64_t))
    throw EDatabaseError(SBookmarkNotFound);
  // Rows keep their order: compare positions, not identities.
  const int32_t i1 = IndexOfRow(ReadNativeField<int64_t>(b1.data()));
  const int32_t i2 = IndexOfRow(ReadNativeField<int64_t>(b2.data()));
  // Positions 2 and 5 give 0 - 1 = -1. A row that is gone has position -1 and sorts before those
  // present.
  return (i1 > i2) - (i1 < i2);
}

int32_t TClientDataSet::GetRecordCount() const {
  return Active() ? static_cast<int32_t>(FRows.size()) : 0;
}

int32_t TClientDataSet::GetRecNo() const {
  if (!Active() || (BufferedRecords() == 0 && State() != dsInsert)) return 0;
  const TRecord& record = Record(ActiveBuffer());
  if (State() == dsInsert) {
    switch (record.Flag) {
      case bfBOF: return 1;
      case bfEOF: return static_cast<int32_t>(FRows.size()) + 1;
      default: return IndexOfRow(record.Id) + 1;
    }
  }
  // An Id without a row gives -1 + 1 = 0.
  return IndexOfRow(record.Id) + 1;
}

void TClientDataSet::SetRecNo(int32_t value) {
  CheckBrowseMode();
  // The range is tested after CheckBrowseMode, against the rows as that call leaves them.
  if (value < 1 || value > static_cast<int32_t>(FRows.size()) || value == RecNo()) return;
  DoBeforeScroll();
  FCursor = value - 1;
  Resync(rmCenter);
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Values

bool TClientDataSet::GetFieldValue(TField& field, Variant& value) {
  TRecordBuffer buffer = GetActiveRecordBuffer();
  if (!buffer) return false;
  value = Record(buffer).Values[Slot(field)];
  // A null or empty value is still copied out, though the answer is False; without a buffer, value
  // stays untouched.
  return !value.IsNullOrEmpty();
}

void TClientDataSet::SetFieldValue(TField& field, const Variant& value) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsCalcFields &&
      state != dsInternalCalc && state != dsFilter && state != dsNewValue)
    throw EDatabaseError(SNotEditing);
  if (field.ReadOnly() && state != dsCalcFields && state != dsInternalCalc)
    throw EDatabaseError(Format(SFieldReadOnly, field.DisplayName()));
  TRecordBuffer buffer = GetActiveRecordBuffer();
  if (!buffer) throw EDatabaseError(SNotEditing);
  // Validation precedes the store, so an exception keeps the old value in the buffer.
  field.Validate(&value);
  Record(buffer).Values[Slot(field)] = value;
  // Of the states let through above, only dsEdit and dsInsert announce the change.
  if (state != dsCalcFields && state != dsInternalCalc && state != dsFilter &&
      state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
}

bool TClientDataSet::GetFieldData(TField& field, void* buffer) {
  Variant value;
  if (!GetFieldValue(field, value)) return false;
  // A null buffer makes this a plain test for whether the field has a value.
  if (buffer) field.VariantToNative(field.Coerce(value), buffer);
  return true;
}

void TClientDataSet::SetFieldData(TField& field, const void* buffer) {
  SetFieldValue(field, buffer ? field.NativeToVariant(buffer) : Variant::Null());
}

// ---------------------------------------------------------------------------
// Changes

void TClientDataSet::InsertRow(const TRecord& record, int32_t at) {
  // A cursor of -1 becomes 0, so the row goes first.
  at = std::clamp(at, 0, static_cast<int32_t>(FRows.size()));
  // The stored row takes a fresh Id, whatever Id the buffer carries.
  TRow row{FNextId++, record.Values};
  for (const auto& [field, slot] : FSlots)
    if (field->Calculated()) row.Values[slot] = Variant::Null();
  FRows.insert(FRows.begin() + at, std::move(row));
  FCursor = at;
}

void TClientDataSet::InternalPost() {
  // Runs before logging, so if it throws, neither the log nor the rows change.
  TDataSet::InternalPost();
  LogChange();
  const TRecord& record = Record(ActiveBuffer());
  if (State() == dsInsert) {
    // The cursor stands where the record goes: on the row it was inserted
    // before, after the last row for an append, before the first on an
    // empty dataset.
    InsertRow(record, FCursor);
    return;
  }
  const int32_t index = IndexOfRow(record.Id);
  if (index < 0) throw EDatabaseError(SRecordNotFound);
  FRows[static_cast<size_t>(index)].Values = record.Values;
  FCursor = index;
}

void TClientDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  LogChange();
  InsertRow(Record(buffer), append ? static_cast<int32_t>(FRows.size()) : FCursor);
}

void TClientDataSet::InternalDelete() {
  if (FCursor < 0 || FCursor >= static_cast<int32_t>(FRows.size()))
    throw EDatabaseError(SRecordNotFound);
  LogChange();
  FRows.erase(FRows.begin() + FCursor);
  // The row after the deleted one is now under the cursor.
}

void TClientDataSet::EmptyDataSet() {
  CheckActive();
  Cancel();
  // Each removed row counts as one change: emptying 5 rows adds 5, and an empty dataset logs
  // nothing.
  LogChange(static_cast<int32_t>(FRows.size()));
  FRows.clear();
  First();
}

void TClientDataSet::LogChange(int32_t count) {
  if (!FLogChanges || count == 0) return;
  // Only the first logged change copies the rows; later ones just raise the count until the
  // snapshot is dropped.
  if (!FOriginal) FOriginal = FRows;
  FChangeCount += count;
}

void TClientDataSet::MergeChangeLog() {
  FOriginal.reset();
  FChangeCount = 0;
}

void TClientDataSet::CancelUpdates() {
  Cancel();
  // The rows are replaced whole, so changes made after the snapshot with logging off are undone
  // too. Restored rows have their old Ids, so bookmarks to them work again.
  if (FOriginal) FRows = std::move(*FOriginal);
  MergeChangeLog();
  if (Active()) First();
}

}  // namespace nx
