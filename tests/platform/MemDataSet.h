// A small dataset over native record buffers, kept in memory, for the
// tests of the dataset framework: the record image holds every field's
// native buffer, then one null flag per field; then a 4-byte bookmark
// (the row's identity), the calculated fields and the bookmark flag.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "DB.h"

namespace nx::test {

// The framework calls the overrides below to move FCursor, an index into Rows, and to copy rows to
// and from its record buffers. FCursor is -1 before the first row and Rows.size() after the last.
// The buffer layout is fixed in InternalOpen, so anything that uses the offsets needs an opened
// dataset.
class TMemDataSet : public TDataSet {
public:
  // Image holds the field buffers and null flags, without the bookmark. Ids must differ between
  // rows, because IndexOfId stops at the first match.
  struct TRow {
    int32_t Id = 0;
    std::vector<uint8_t> Image;
  };

  // Closes here and not in the base destructor, where virtual calls would no longer reach this
  // class's overrides.
  ~TMemDataSet() override { Close(); }

  std::vector<TRow> Rows;
  // BLOB values by their number; a record's BLOB field holds the number.
  std::map<int64_t, std::vector<uint8_t>> Blobs;
  // Rows that this dataset shows (all when empty).
  std::function<bool(const TRow&)> Visible;
  // Runs inside InternalPost before the row is stored; may raise.
  std::function<void()> PostHook;
  std::function<void()> EditHook;
  // Counts calls of InternalSetToRecord, so a test can tell how often the framework moved the
  // cursor to a buffer's row.
  int32_t SetToRecordCalls = 0;
  int32_t BlockReads = 0;

  // The field's value in a stored row, as the framework would read it.
  Variant RowValue(const TRow& row, const char* name) {
    TField& f = FieldByName(name);
    // FieldNo counts from 1. The name must be that of a stored field, since a FieldNo of 0 would
    // wrap to a huge index.
    const size_t i = static_cast<size_t>(f.FieldNo() - 1);
    if (row.Image[FNullsAt + i]) return Variant::Null();
    return f.NativeToVariant(row.Image.data() + FOffsets[i]);
  }
  int32_t ActiveId() { return ReadNativeField<int32_t>(ActiveBuffer() + FBookmarkAt); }
  int32_t IndexOfId(int32_t id) const {
    for (size_t i = 0; i < Rows.size(); ++i)
      if (Rows[i].Id == id) return static_cast<int32_t>(i);
    return -1;
  }
  using TDataSet::GetPriorRecord;
  using TDataSet::SetUniDirectional;

  // Returns false for a null value and when there is no active record. The buffer may be nullptr,
  // which just asks whether there is a value.
  bool GetFieldData(TField& field, void* buffer) override {
    TRecordBuffer record = GetActiveRecordBuffer();
    if (!record) return false;
    if (field.FieldNo() > 0) {
      const size_t i = static_cast<size_t>(field.FieldNo() - 1);
      if (record[FNullsAt + i]) return false;
      if (buffer) std::memcpy(buffer, record + FOffsets[i], field.DataSize());
      return true;
    }
    // A calculated field has no place in the image. Its slot starts with a flag byte, whose lowest
    // bit says that a value is set, and the value follows at +1.
    const uint8_t* calc = record + FCalcAt + field.Offset();
    if (!(calc[0] & 1)) return false;
    if (buffer) std::memcpy(buffer, calc + 1, field.DataSize());
    return true;
  }

  void SetFieldData(TField& field, const void* buffer) override {
    const TDataSetState state = State();
    if (state != dsEdit && state != dsInsert && state != dsCalcFields && state != dsFilter)
      throw EDatabaseError(SNotEditing);
    // Read-only fields can still be filled while calculated fields are being computed.
    if (field.ReadOnly() && state != dsCalcFields)
      throw EDatabaseError(Format(SFieldReadOnly, field.FieldName()));
    TRecordBuffer record = GetActiveRecordBuffer();
    if (field.FieldNo() > 0) {
      // Validates before the record is touched, so a raised error leaves the old value in place.
      field.Validate(buffer);
      const size_t i = static_cast<size_t>(field.FieldNo() - 1);
      // A nullptr buffer means null: the flag is set and the old bytes stay behind it unread.
      record[FNullsAt + i] = buffer ? 0 : 1;
      if (buffer) std::memcpy(record + FOffsets[i], buffer, field.DataSize());
    } else {
      uint8_t* calc = record + FCalcAt + field.Offset();
      calc[0] = buffer ? 1 : 0;
      if (buffer) std::memcpy(calc + 1, buffer, field.DataSize());
    }
    // Values set while calculating or filtering are not edits by the user, so no change event is
    // sent for them.
    if (state != dsCalcFields && state != dsFilter)
      DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
  }

  bool BookmarkValid(const TBookmark& bookmark) override {
    return Active() && bookmark.size() == 4 &&
           IndexOfId(ReadNativeField<int32_t>(bookmark.data())) >= 0;
  }
  int32_t CompareBookmarks(const TBookmark& b1, const TBookmark& b2) override {
    if (b1.empty() || b2.empty()) return TDataSet::CompareBookmarks(b1, b2);
    const int32_t i1 = IndexOfId(ReadNativeField<int32_t>(b1.data()));
    const int32_t i2 = IndexOfId(ReadNativeField<int32_t>(b2.data()));
    // Order is the position in Rows, not the size of the id. Positions 2 and 5 give 0 - 1 = -1; a
    // bookmark whose row is gone has position -1 and sorts first.
    return (i1 > i2) - (i1 < i2);
  }
  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override {
    if (mode != bmRead && State() != dsEdit && State() != dsInsert)
      throw EDatabaseError(SNotEditing);
    auto stream = std::make_unique<TBlobStream>(*this, field, mode);
    int64_t number = 0;
    // A stream opened with bmWrite starts empty. The other modes begin with the stored bytes, and
    // the position goes back to 0 so that reading starts at the front.
    if (mode != bmWrite && GetFieldData(field, &number)) {
      const auto& bytes = Blobs.at(number);
      stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      stream->SetPosition(0);
    }
    return stream;
  }
  void SetBlockReadSize(int32_t value) override {
    TDataSet::SetBlockReadSize(value);
    // Block reading goes forward only; setting the size back to 0 allows moving both ways again.
    SetUniDirectional(value > 0);
  }

protected:
  // The parentheses zero the buffer. It spans the whole record including bookmark, calculated
  // fields and flag, whereas GetRecordSize reports just the image.
  TRecordBuffer AllocRecordBuffer() override { return new uint8_t[FRecordSize](); }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  int32_t GetRecordSize() const override { return static_cast<int32_t>(FImageSize); }
  bool IsCursorOpen() const override { return FOpen; }
  void InternalInitFieldDefs() override {
    for (int32_t i = 0; i < FieldDefs().Count(); ++i) FieldDefs().Items(i).FieldNo = i + 1;
  }
  void InternalOpen() override {
    InternalInitFieldDefs();
    // Fields that a test created beforehand are kept.
    if (FieldCount() == 0) CreateFields();
    BindFields(true);
    FOffsets.clear();
    size_t at = 0;
    for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
      const TFieldDef& def = FieldDefs().Items(i);
      FOffsets.push_back(at);
      at += def.DataType == ftFMTBcd ? sizeof(TBcd) : NativeFieldBufferSize(def.DataType, def.Size);
    }
    // With two fields of 4 and 8 bytes the offsets are 0 and 4, the null flags start at 12, the
    // image is 14 bytes and the bookmark lies at 14. Calculated fields would start at 18; without
    // them the flag is at 18 and the record has 19 bytes. Nothing is aligned, so values are copied
    // bytewise.
    FNullsAt = at;
    FImageSize = at + FOffsets.size();
    FBookmarkAt = FImageSize;
    FCalcAt = FBookmarkAt + 4;
    FFlagAt = FCalcAt + static_cast<size_t>(CalcFieldsSize());
    FRecordSize = FFlagAt + 1;
    SetBookmarkSize(4);
    // Rows prepared with a shorter image are filled up with zeros, and a zero null flag means not
    // null: an empty image reads as zero values.
    for (TRow& row : Rows) row.Image.resize(FImageSize, 0);
    FCursor = -1;
    FOpen = true;
  }
  void InternalClose() override { FOpen = false; }
  void InternalFirst() override { FCursor = -1; }
  void InternalLast() override { FCursor = static_cast<int32_t>(Rows.size()); }
  bool Shown(int32_t i) const { return !Visible || Visible(Rows[static_cast<size_t>(i)]); }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool) override {
    const auto count = static_cast<int32_t>(Rows.size());
    switch (mode) {
      case gmNext: {
        int32_t i = FCursor + 1;
        while (i < count && !Shown(i)) ++i;
        // At the end the cursor stays at count, so that a following gmPrior finds the last shown
        // row.
        FCursor = std::min(i, count);
        if (i >= count) return grEOF;
        break;
      }
      case gmPrior: {
        // The cursor may stand past the end. With three rows and the cursor at 3, the search
        // starts at row 2.
        int32_t i = std::min(FCursor, count) - 1;
        while (i >= 0 && !Shown(i)) --i;
        FCursor = std::max(i, -1);
        if (i < 0) return grBOF;
        break;
      }
      case gmCurrent:
        // Does not move: a row that is hidden or out of range is an error, and the framework has
        // to look elsewhere.
        if (FCursor < 0 || FCursor >= count || !Shown(FCursor)) return grError;
        break;
    }
    const TRow& row = Rows[static_cast<size_t>(FCursor)];
    std::memcpy(buffer, row.Image.data(), FImageSize);
    WriteNativeField(buffer + FBookmarkAt, row.Id);
    buffer[FFlagAt] = static_cast<uint8_t>(bfCurrent);
    // Comes last, because calculating may read the stored fields copied above.
    GetCalcFields(buffer);
    return grOK;
  }
  void InternalInitRecord(TRecordBuffer buffer) override {
    std::memset(buffer, 0, FRecordSize);
    // Zeroing alone would make every field a non-null zero; a flag of 1 makes a new record start
    // out all null.
    std::memset(buffer + FNullsAt, 1, FOffsets.size());
  }
  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + FCalcAt, 0, static_cast<size_t>(CalcFieldsSize()));
  }
  void InternalEdit() override {
    if (EditHook) EditHook();
  }
  void InternalPost() override {
    TDataSet::InternalPost();
    // Runs before Rows is touched, so a hook that raises leaves the stored data unchanged.
    if (PostHook) PostHook();
    TRecordBuffer record = ActiveBuffer();
    std::vector<uint8_t> image(record, record + FImageSize);
    if (State() == dsInsert) {
      // Inserts before the current row. A cursor of -1 is clamped to 0, and one at the end
      // appends.
      const int32_t at = std::clamp(FCursor, 0, static_cast<int32_t>(Rows.size()));
      Rows.insert(Rows.begin() + at, TRow{FNextId++, std::move(image)});
      FCursor = at;
    } else {
      // An edited row is found by the id in its buffer, since the cursor may have moved on during
      // the edit.
      FCursor = IndexOfId(ReadNativeField<int32_t>(record + FBookmarkAt));
      if (FCursor < 0) throw EDatabaseError(SRecordNotFound);
      Rows[static_cast<size_t>(FCursor)].Image = std::move(image);
    }
  }
  void InternalAddRecord(TRecordBuffer buffer, bool append) override {
    const int32_t at = append ? static_cast<int32_t>(Rows.size()) : std::max(FCursor, 0);
    Rows.insert(Rows.begin() + at,
                TRow{FNextId++, std::vector<uint8_t>(buffer, buffer + FImageSize)});
  }
  void InternalDelete() override {
    if (FCursor < 0 || FCursor >= static_cast<int32_t>(Rows.size()))
      throw EDatabaseError(SRecordNotFound);
    // The cursor now stands on the row that followed, or at the end if the last row was deleted.
    Rows.erase(Rows.begin() + FCursor);
  }
  void InternalGotoBookmark(std::span<const uint8_t> bookmark) override {
    if (bookmark.size() != 4) throw EDatabaseError("Bookmark of another size");
    // Visible is not asked here, so a hidden row can be reached; GetRecord with gmCurrent then
    // refuses it.
    FCursor = IndexOfId(ReadNativeField<int32_t>(bookmark.data()));
    if (FCursor < 0) throw EDatabaseError(SBookmarkNotFound);
  }
  void InternalSetToRecord(TRecordBuffer buffer) override {
    ++SetToRecordCalls;
    InternalGotoBookmark({buffer + FBookmarkAt, 4});
  }
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const override {
    std::memcpy(data, buffer + FBookmarkAt, 4);
  }
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override {
    std::memcpy(buffer + FBookmarkAt, data, 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override {
    return static_cast<TBookmarkFlag>(buffer[FFlagAt]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override {
    buffer[FFlagAt] = static_cast<uint8_t>(value);
  }
  int32_t GetRecordCount() const override {
    int32_t n = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(Rows.size()); ++i) n += Shown(i);
    return n;
  }
  int32_t GetRecNo() const override {
    if (BufferedRecords() == 0) return 0;
    // The position counts from 1 within Rows, hidden rows included. A buffer whose id is not
    // stored gives -1 + 1 = 0.
    return IndexOfId(ReadNativeField<int32_t>(ActiveBuffer() + FBookmarkAt)) + 1;
  }
  void BlockReadNext() override {
    ++BlockReads;
    MoveBy(1);
  }

private:
  // Writes its bytes back as a new BLOB when it goes.
  class TBlobStream : public TMemoryStream {
  public:
    TBlobStream(TMemDataSet& ds, TField& field, TBlobStreamMode mode)
        : FDataSet(ds), FField(field), FMode(mode) {}
    // The stream must be destroyed while the dataset is still in edit or insert state, because
    // SetFieldData checks the state. An empty stream stores null.
    ~TBlobStream() override {
      if (FMode == bmRead) return;
      if (Size() == 0) {
        FDataSet.SetFieldData(FField, nullptr);
        return;
      }
      // Takes a new number and leaves the old BLOB alone, so a stored row still finds its former
      // value if the edit is never posted.
      const int64_t number = FDataSet.FNextBlob++;
      FDataSet.Blobs[number].assign(Memory(), Memory() + Size());
      FDataSet.SetFieldData(FField, &number);
    }

  private:
    TMemDataSet& FDataSet;
    TField& FField;
    TBlobStreamMode FMode;
  };

  int64_t FNextBlob = 1;
  std::vector<size_t> FOffsets;
  // Byte positions within a record buffer, in ascending order except for FImageSize and
  // FRecordSize, which are lengths.
  size_t FNullsAt = 0, FImageSize = 0, FBookmarkAt = 0, FCalcAt = 0, FFlagAt = 0,
         FRecordSize = 0;
  int32_t FCursor = -1;
  int32_t FNextId = 1;
  bool FOpen = false;
};

}  // namespace nx::test
