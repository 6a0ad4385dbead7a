// The index dataset: the cursor dataset with what depends on the table's
// indexes. It chooses the active index by name or by field names, keeps the
// index definitions, edits keys through the dataset's fields, sets ranges,
// searches by field values through an index (its own cursor, or a second
// cursor over an index that fits better) and follows a master dataset.
//
// Key buffer (six alike: 0 lookup, 1/2 pending range start/end, 3/4 applied
// range start/end, 5 the saved copy while a key is edited):
//   0 has key (0/1) | 1 exclusive | 2 field count (int32, 0 = all fields of
//   the index) | 6 partial length (int32) | 10 a record image (record
//   length), or the raw key (key length) for an index whose keys are built.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nxdbDataset.h"

namespace nx {

class TnxDataDictionary;

inline constexpr char SNoIndexActive[] = "No index currently active";
inline constexpr char SFieldIndexOutOfRange[] = "Field index out of range";
inline constexpr char SIndexFieldMissing[] = "Cannot access index field '%s'";
inline constexpr char SNotIndexField[] = "Field '%s' is not indexed and cannot be modified";
inline constexpr char SInvalidKeyValue[] = "Invalid value for field '%s'";
inline constexpr char SCircularMasterLink[] = "Circular data link with data source [%s]";

// A partial match of the last string field: as long as the searched text.
inline constexpr int32_t nxPartialKeyLength = 2147483646;

// Flags of SetKeyValues.
inline constexpr uint8_t nxkfExclusive = 1;
inline constexpr uint8_t nxkfPartial = 2;

// Writes a record reference key (8 bytes) from at most one value; answers
// whether the key holds a reference other than 0. EDatabaseError for more
// values or a value that is not a reference.
bool nxSetRefNrKey(std::span<uint8_t> key, std::span<const Variant> values);

// Writes a token key: a 16-bit count and the token's UTF-16 units, at most
// MaxTokenSize of them, never a high surrogate without its partner.
// Answers the units written (0: no key). EDatabaseError for more values or
// a value of no text.
int32_t nxSetTokenKey(std::span<uint8_t> key, int32_t maxTokenSize,
                      std::span<const Variant> values);

class TnxIndexDataSet : public TnxDataset {
public:
  TnxIndexDataSet();
  ~TnxIndexDataSet() override;
  std::string ClassName() const override { return "TnxIndexDataSet"; }

  // ---- the active index
  // Empty while the index is chosen by fields or by default.
  std::string IndexName() const;
  void SetIndexName(std::string_view value) { SetIndex(value, false); }
  // Empty unless the index is chosen by fields.
  std::string IndexFieldNames() const;
  void SetIndexFieldNames(std::string_view value) { SetIndex(value, !value.empty()); }
  // The name of the index in use (the table's spelling while open).
  const std::string& ActiveIndexName() const noexcept { return FIndexName; }
  TIndexDefs& IndexDefs() { return FIndexDefs; }
  void SetIndexDefs(const TIndexDefs& value);
  void UpdateIndexDefs() override;
  int32_t IndexFieldCount() const noexcept { return static_cast<int32_t>(FIndexFields.size()); }
  // EDatabaseError outside 0 .. IndexFieldCount - 1 or without such a field.
  TField& GetIndexField(int32_t index);
  bool GetIsIndexField(const TField& field) const;
  bool KeyIsBuilt() const noexcept { return FKeyIsBuilt; }

  // ---- keys and ranges
  void EditKey(int32_t keyIndex, bool clear);
  void SetRangeStart() { EditKey(kRangeStart, true); }
  void SetRangeEnd() { EditKey(kRangeEnd, true); }
  void EndKeyEdit(bool commit);
  virtual void SetKeyValues(int32_t keyIndex, std::span<const Variant> values, uint8_t flags,
                            std::span<const Variant> moreValues = {});
  void SetRange(std::span<const Variant> startValues, std::span<const Variant> endValues);
  void SetRange(std::initializer_list<Variant> startValues,
                std::initializer_list<Variant> endValues) {
    SetRange(std::span<const Variant>(startValues.begin(), startValues.size()),
             std::span<const Variant>(endValues.begin(), endValues.size()));
  }
  bool ApplyRange();
  void ApplyRangeFirst();
  void CancelRange();
  virtual bool ResetRange();
  // Whether a range is applied.
  bool RangeApplied() const noexcept;

  // ---- master/detail
  TDataSource* MasterSource() const { return FMasterLink->DataSource(); }
  void SetMasterSource(TDataSource* value);
  const std::string& MasterFields() const { return FMasterLink->FieldNames(); }
  void SetMasterFields(std::string_view value) { FMasterLink->SetFieldNames(value); }
  TDataSource* GetDataSource() const override { return MasterSource(); }

  // ---- searches
  bool LocateRecord(std::string_view keyFields, const Variant& keyValues, TLocateOptions options,
                    bool position) override;
  // Nil when no index fits; the kept one when made for the same request.
  TnxAbstractCursor* GetLocateCursor(std::string_view keyFields,
                                     const std::vector<TField*>& fields, bool caseInsensitive);
  TnxAbstractCursor* LocateCursor() const noexcept { return FLocateCursor.get(); }

  // ---- provider support (nxdbProvider.cpp)
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  TIndexDefs PSGetIndexDefs(TIndexOptions types) override;
  std::string PSGetKeyFields() override;
  void PSSetParams(const TParams& params) override;

  // ---- overrides of the dataset
  void Post() override;
  void Cancel() override;
  void SetFieldData(TField& field, const void* buffer) override;
  void DataEvent(TDataEvent event, intptr_t info) override;

  virtual bool IsFieldDefsStored() const { return false; }
  virtual bool IsIndexDefsStored() const { return false; }

  static constexpr int32_t kLookupKey = 0;
  static constexpr int32_t kRangeStart = 1;
  static constexpr int32_t kRangeEnd = 2;
  static constexpr int32_t kAppliedStart = 3;
  static constexpr int32_t kAppliedEnd = 4;
  static constexpr int32_t kSavedKey = 5;
  static constexpr int32_t kKeyHeaderSize = 10;

protected:
  void SetIndex(std::string_view name, bool byFields);
  // The index that Name (or the fields, or the default) stands for, by the
  // index definitions of Table (the open table when nil).
  std::string ResolveIndexName(std::string_view name, bool byFields,
                               TnxBaseTableDescriptor* table = nullptr);
  void SwitchToIndex(const std::string& indexName);
  // While the table opens: resolves the selection by Table's indexes and
  // has the key-buffer allocation switch the engine cursor to it.
  void PrepareIndexForOpen(TnxBaseTableDescriptor& table);
  // Reads the first record of the key into Result; with KeepRead (Cursor
  // the engine cursor) the next read of the current record takes it from
  // there when the cursor gives its bookmark with it.
  TnxResult SearchByKey(TnxAbstractCursor& cursor, int32_t fieldCount, int32_t partialLength,
                        bool keyIsBuilt, const void* key, TRecordBuffer result, bool keepRead);
  // Fills the index definitions from Table.
  void FillIndexDefs(TnxBaseTableDescriptor& table);

  void CalcBookmarkSize() override;
  void AllocKeyBuffers() override;
  void FreeKeyBuffers() override;
  TRecordBuffer GetKeyRecordBuffer() override;
  void DropLocateCursor() override;
  void ApplyMasterRange() override;
  void InternalInitFieldDefs() override;
  void InternalClose() override;
  void DoOnNewRecord() override;

private:
  // The key-buffer allocation switches the engine cursor to FIndexName.
  bool FIndexSwitchPending = false;
  std::string FIndexName;

  uint8_t* KeyBuffer(int32_t index) { return FKeyBuffers[static_cast<size_t>(index)].data(); }
  void InitKeyBuffer(int32_t index);
  // Fills the pending start key from the master's fields and copies it to
  // the pending end key.
  void BuildMasterRangeKeys();
  void MasterChanged();
  void MasterDisabled();
  // Assigns Value to Field the way a key value is assigned: an empty text
  // clears a field that holds no text.
  static void AssignKeyValue(TField& field, const Variant& value);

  bool FByFields = false;
  bool FUseDefault = true;
  std::string FIndexFieldNames;
  TIndexDefs FIndexDefs;

  // Field numbers (1-based) of the active index, in key order, and
  // whether each ignores case.
  std::vector<int32_t> FIndexFields;
  std::vector<bool> FCaseInsensitive;
  int32_t FKeyLength = 0;
  bool FKeyIsBuilt = false;
  enum class TKeySetter : uint8_t { None, RefNr, Token } FKeySetter = TKeySetter::None;
  int32_t FMaxTokenSize = 0;

  std::array<std::vector<uint8_t>, 6> FKeyBuffers;
  int32_t FEditedKey = -1;

  TnxServerObjectPtr<TnxAbstractCursor> FLocateCursor;
  std::string FLocateFields;
  bool FLocateCaseInsensitive = false;
  bool FLocateRequested = false;

  std::unique_ptr<TMasterDataLink> FMasterLink;
};

}  // namespace nx
