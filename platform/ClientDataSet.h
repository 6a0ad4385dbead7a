// The in-memory client dataset: typed columns defined in order, rows held
// in memory, navigation, editing and a change log that can be switched
// off. It is a dataset of the framework in DB.h, with the same fields,
// field definitions and states as every other dataset.
#ifndef NX_PLATFORM_CLIENT_DATA_SET_H
#define NX_PLATFORM_CLIENT_DATA_SET_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DB.h"
#include "Variant.h"

namespace nx {

// Rows keep Variants, so a text field of size 0 has no limit and texts are
// cut in characters, not bytes. Bookmarks are 8-byte row identities that
// survive inserts and deletes of other rows.
class TClientDataSet : public TDataSet {
public:
  TClientDataSet() = default;
  ~TClientDataSet() override;
  std::string ClassName() const override { return "TClientDataSet"; }

  // Makes the fields from the field definitions (they stay while the
  // dataset is closed) and opens the dataset empty.
  void CreateDataSet();
  // Removes every row.
  void EmptyDataSet();

  // While LogChanges is on, every posted change and deletion is logged:
  // ChangeCount counts them, CancelUpdates brings back the rows as they
  // were before the first logged change, MergeChangeLog accepts them.
  bool LogChanges() const { return FLogChanges; }
  void SetLogChanges(bool value) { FLogChanges = value; }
  int32_t ChangeCount() const { return FChangeCount; }
  void MergeChangeLog();
  void CancelUpdates();

  bool GetFieldData(TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  bool GetFieldValue(TField& field, Variant& value) override;
  void SetFieldValue(TField& field, const Variant& value) override;
  // Values are kept as Variants.
  bool FieldValueInBuffer(const TField&) const override { return false; }
  // Nothing happens for a position outside 1..RecordCount.
  void SetRecNo(int32_t value) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int32_t CompareBookmarks(const TBookmark& b1, const TBookmark& b2) override;

protected:
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  int32_t GetRecordSize() const override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FCursorOpen; }
  void InternalFirst() override { FCursor = -1; }
  void InternalLast() override { FCursor = static_cast<int32_t>(FRows.size()); }
  void InternalInitFieldDefs() override {}
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalDelete() override;
  void InternalPost() override;
  void InternalGotoBookmark(std::span<const uint8_t> bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const override;
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override;
  int32_t GetRecordCount() const override;
  int32_t GetRecNo() const override;
  void ClearCalcFields(TRecordBuffer buffer) override;

private:
  struct TRow {
    int64_t Id = 0;
    std::vector<Variant> Values;
  };
  // What a record buffer of the ring holds.
  struct TRecord {
    int64_t Id = 0;
    TBookmarkFlag Flag = bfCurrent;
    std::vector<Variant> Values;
  };
  static TRecord& Record(TRecordBuffer buffer) { return *reinterpret_cast<TRecord*>(buffer); }
  size_t Slot(const TField& field) const;
  // Index of the row with that identity; -1 when it is gone.
  int32_t IndexOfRow(int64_t id) const;
  void InsertRow(const TRecord& record, int32_t at);
  void LogChange(int32_t count = 1);

  std::vector<TRow> FRows;
  std::unordered_map<const TField*, size_t> FSlots;
  bool FCursorOpen = false;
  // Row under the cursor; -1 before the first, FRows.size() after the last.
  int32_t FCursor = -1;
  int64_t FNextId = 1;
  bool FLogChanges = true;
  int32_t FChangeCount = 0;
  std::optional<std::vector<TRow>> FOriginal;
};

}  // namespace nx

#endif  // NX_PLATFORM_CLIENT_DATA_SET_H
