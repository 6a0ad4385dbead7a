/*
 * Drives a table through its indexes: it resolves which index to use, switches the engine cursor
 * to it, and turns field values into keys for ranges and searches. The central state is a set of
 * key buffers whose size and content depend on the active index, so a switch frees them,
 * recalculates the key layout and allocates them again. Range keys are first written to a pending
 * pair, and ApplyRange sends them to the cursor and copies them to the applied pair. Searches use
 * the active index when its leading fields match, then a cloned cursor on another index, then the
 * base class. A master link feeds the same pending range keys whenever the master record changes.
 */
#include "nxdbIndexDataset.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include "IcuCodePages.h"
#include "SysUtils.h"

#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDefaultValueEngine.h"

namespace nx {

namespace {

// Byte offsets into the key header. The two int32 values start at 2 and 6, which are not multiples
// of four, so they are read and written with memcpy and not through an int32_t pointer.
constexpr size_t kHasKeyAt = 0;
constexpr size_t kExclusiveAt = 1;
constexpr size_t kFieldCountAt = 2;
constexpr size_t kPartialAt = 6;

int32_t ReadInt32(const uint8_t* at) noexcept {
  int32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void PutInt32(uint8_t* at, int32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

bool IsTextField(TFieldType type) noexcept {
  return type == ftString || type == ftFixedChar || type == ftWideString;
}

bool IsTextKeyType(TnxFieldType type) noexcept {
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

// A key field without a text descriptor answers false, so a single numeric field is enough to keep
// an index from counting as case-insensitive as a whole.
bool IgnoresCase(TnxKeyFieldDescriptor& keyField) {
  const auto* text = dynamic_cast<const TnxTextKeyFieldDescriptor*>(&keyField);
  return text && text->IgnoreCase();
}

[[noreturn]] void RaiseInvalidKeyValue(const char* what) {
  throw EDatabaseError(Format(SInvalidKeyValue, what));
}

// A decimal Int64 with optional blanks around and a sign.
std::optional<int64_t> ParseInt64(std::string_view text) {
  const std::string trimmed(Trim(text));
  std::string_view digits = trimmed;
  // from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up: "12a" stops at the "a" and is refused, as is a number too
  // large for 64 bits.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

}  // namespace

// ------------------------------------------------------------ built keys

bool nxSetRefNrKey(std::span<uint8_t> key, std::span<const Variant> values) {
  // No value, a null and an empty text all mean "no key" and leave the buffer untouched; only a
  // value that cannot be read as a number raises.
  if (values.empty()) return false;
  if (values.size() > 1 || key.size() < sizeof(int64_t)) RaiseInvalidKeyValue("<RefNr>");
  const Variant& value = values[0];
  if (value.IsNullOrEmpty()) return false;
  int64_t refNr = 0;
  // A 64-bit value is copied directly. Other types go through their text, so " 42 " and a smaller
  // integer 42 both end up as 42.
  if (value.VarType() == varInt64) {
    refNr = value.AsInt64();
  } else {
    std::string text;
    try {
      text = value.AsString();
    } catch (const std::exception&) {
      RaiseInvalidKeyValue("<RefNr>");
    }
    if (text.empty()) return false;
    const auto parsed = ParseInt64(text);
    if (!parsed) RaiseInvalidKeyValue("<RefNr>");
    refNr = *parsed;
  }
  // A reference of 0 is still written, but the result false tells the caller to treat the key as
  // absent.
  std::memcpy(key.data(), &refNr, sizeof refNr);
  return refNr != 0;
}

int32_t nxSetTokenKey(std::span<uint8_t> key, int32_t maxTokenSize,
                      std::span<const Variant> values) {
  if (values.empty()) return 0;
  if (values.size() > 1) RaiseInvalidKeyValue("<Token>");
  const Variant& value = values[0];
  if (value.IsNullOrEmpty()) return 0;
  std::u16string token;
  try {
    // Narrow strings are converted with AnsiToWide; other types use their own wide text form.
    if (value.VarType() == varString)
      token = AnsiToWide(value.StrRef());
    else
      token = value.AsWideString();
  } catch (const std::exception&) {
    RaiseInvalidKeyValue("<Token>");
  }
  // The count and the units stay inside the token area, however long the
  // key that follows it (the location).
  size_t units = std::min(token.size(), static_cast<size_t>(std::max(maxTokenSize, 0)));
  if (key.size() < sizeof(uint16_t)) return 0;
  // Keeps room for the 16-bit count: a key area of 22 bytes holds (22 - 2) / 2 = 10 units. The
  // next line keeps the number within what the count can store.
  units = std::min(units, (key.size() - sizeof(uint16_t)) / sizeof(char16_t));
  units = std::min<size_t>(units, 0xFFFF);
  // A cut can fall inside a surrogate pair. With a limit of 4, three letters followed by a pair
  // would end in a lone high surrogate, so only 3 units are kept.
  if (units > 0 && token[units - 1] >= 0xD800 && token[units - 1] <= 0xDBFF) --units;
  if (units == 0) return 0;
  const auto count = static_cast<uint16_t>(units);
  std::memcpy(key.data(), &count, sizeof count);
  std::memcpy(key.data() + sizeof count, token.data(), units * sizeof(char16_t));
  return static_cast<int32_t>(units);
}

// ------------------------------------------------------------ the dataset

// Edits one key buffer in a temporary dsSetKey and puts the state, the
// edited buffer and the modified flag back on every way out.
class TKeyEditScope {
public:
  // Takes over the current edit index and modified flag, then clears the flag, so that Modified()
  // afterwards reflects only the assignments made within the scope. The dataset state itself is
  // switched and restored by the caller's own guard.
  TKeyEditScope(TDataSet& dataset, int32_t& edited, int32_t keyIndex)
      : FDataset(dataset), FEdited(edited), FPriorEdited(edited),
        FPriorModified(dataset.Modified()) {
    FEdited = keyIndex;
    FDataset.SetModified(false);
  }
  ~TKeyEditScope() {
    FEdited = FPriorEdited;
    FDataset.SetModified(FPriorModified);
  }
  TKeyEditScope(const TKeyEditScope&) = delete;
  TKeyEditScope& operator=(const TKeyEditScope&) = delete;

private:
  TDataSet& FDataset;
  int32_t& FEdited;
  int32_t FPriorEdited;
  bool FPriorModified;
};

TnxIndexDataSet::TnxIndexDataSet() : FMasterLink(std::make_unique<TMasterDataLink>(this)) {
  // Both handlers capture this, so the link must not outlive the dataset; the dataset owns it and
  // detaches it from its source on destruction.
  FMasterLink->OnMasterChange = [this] { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this] { MasterDisabled(); };
}

// Closes here while virtual calls still reach this class's overrides. Exceptions are swallowed
// because one leaving a destructor would end the program.
TnxIndexDataSet::~TnxIndexDataSet() {
  try {
    Close();
  } catch (...) {
  }
  FMasterLink->SetDataSource(nullptr);
}

// ---- the active index

std::string TnxIndexDataSet::IndexName() const {
  return FByFields || FUseDefault ? std::string() : FIndexName;
}

std::string TnxIndexDataSet::IndexFieldNames() const {
  return FByFields && !FUseDefault ? FIndexFieldNames : std::string();
}

void TnxIndexDataSet::SetIndexDefs(const TIndexDefs& value) { FIndexDefs = value; }

// While closed, only the request is stored, and PrepareIndexForOpen resolves it later. While open,
// the cursor is switched at once, and FIndexName then holds the resolved name even when the
// request was a field list or the default.
void TnxIndexDataSet::SetIndex(std::string_view name, bool byFields) {
  if (byFields == FByFields && name == (byFields ? FIndexFieldNames : FIndexName)) return;
  FUseDefault = name.empty();
  if (Active()) {
    CheckBrowseMode();
    SwitchToIndex(ResolveIndexName(name, byFields));
    // The switch discards the range, so a linked detail has to build its master range again from
    // the fields of the new index.
    ApplyMasterRange();
  } else {
    FIndexName = byFields ? std::string() : std::string(name);
  }
  FByFields = byFields;
  FIndexFieldNames = byFields ? std::string(name) : std::string();
  // Refetches the records around the current position once the index and the master range are both
  // in place.
  if (Active()) Resync(0);
}

// An empty name means the table's default index, and an empty result means there is none. A given
// name is looked up in the definitions and returned in their spelling; an unknown one raises
// DBIERR_NOSUCHINDEX. The table is passed in during an open, so that the definitions come from it
// directly.
std::string TnxIndexDataSet::ResolveIndexName(std::string_view name, bool byFields,
                                              TnxBaseTableDescriptor* table) {
  if (table) {
    if (!FIndexDefs.Updated) FillIndexDefs(*table);
  } else {
    UpdateIndexDefs();
    table = TableDescriptor();
  }
  if (name.empty()) {
    TnxMainIndicesDescriptor* indices = table ? table->IndicesDescriptor() : nullptr;
    if (!indices || indices->DefaultIndex() < 0) return {};
    return indices->Index(indices->DefaultIndex()).Name();
  }
  if (byFields) return FIndexDefs.FindIndexForFields(name).Name;
  const int32_t at = FIndexDefs.IndexOf(name);
  if (at < 0) RaiseCode(DBIERR_NOSUCHINDEX);
  return FIndexDefs.Items(at).Name;
}

void TnxIndexDataSet::PrepareIndexForOpen(TnxBaseTableDescriptor& table) {
  const bool byFields = FByFields && !FUseDefault;
  const std::string name = FUseDefault ? std::string() : byFields ? FIndexFieldNames : FIndexName;
  FIndexName = ResolveIndexName(name, byFields, &table);
  // The engine cursor cannot be switched yet; the flag makes the next AllocKeyBuffers do it.
  FIndexSwitchPending = true;
}

// The range is reset first, while the old key buffers still exist, and the cursor is placed on the
// current record so the switch can try to stay there. The buffers are then freed because their
// size depends on the index. An empty name is passed to the cursor as no name at all.
void TnxIndexDataSet::SwitchToIndex(const std::string& indexName) {
  ResetRange();
  UpdateCursorPos();
  FreeKeyBuffers();
  TnxAbstractCursor& cursor = *EngineCursor();
  const std::optional<std::string_view> name =
      indexName.empty() ? std::nullopt : std::optional<std::string_view>(indexName);
  TnxResult code = cursor.SwitchToIndex(name, -1, true);
  // Without a record to stand on the switch goes to the start.
  if (code == DBIERR_BOF || code == DBIERR_EOF || code == DBIERR_KEYORRECDELETED ||
      code == DBIERR_NOCURRREC)
    code = cursor.SwitchToIndex(name, -1, false);
  if (code != 0) {
    // The key layout has not been recalculated yet, so the buffers come back with the sizes they
    // had before the failed switch.
    AllocKeyBuffers();
    RaiseCode(code);
  }
  FIndexName = indexName;
  // A kept locate cursor was chosen because the previous index did not fit; the new one might.
  DropLocateCursor();
  try {
    const int32_t count = BufferCount();
    // Bookmark size and buffer layout can change with the index, so the record buffers are dropped
    // before the recalculation and restored to the same count after it. During an open the dataset
    // is not active yet and its record buffers are left alone.
    if (Active()) SetBufferCount(0);
    CalcBookmarkSize();
    CalcBufferLayout();
    AllocKeyBuffers();
    if (Active()) SetBufferCount(count);
  } catch (...) {
    // Half switched, the dataset cannot go on; an open in progress is
    // closed by the open itself.
    if (Active()) {
      // The state goes inactive before the cursor is closed, and a second failure is swallowed so
      // that the caller receives the original exception.
      SetState(dsInactive);
      try {
        CloseCursor();
      } catch (...) {
      }
    }
    throw;
  }
}

void TnxIndexDataSet::UpdateIndexDefs() {
  if (FIndexDefs.Updated) return;
  if (TnxBaseTableDescriptor* table = TableDescriptor()) {
    FillIndexDefs(*table);
    return;
  }
  // Closed: the cursor opens for its definitions only.
  OpenCursor(true);
}

// Translates the table's index descriptors into definitions. For a key of Name ignoring case and
// Id descending, the fields are "Name;Id", the case-insensitive list is "Name" and the descending
// list is "Id"; neither option is set for the whole index, since each holds for one field only.
void TnxIndexDataSet::FillIndexDefs(TnxBaseTableDescriptor& table) {
  FIndexDefs.Clear();
  if (TnxMainIndicesDescriptor* indices = table.IndicesDescriptor()) {
    for (int32_t no = 0; no < indices->IndexCount(); ++no) {
      TnxIndexDescriptor& index = indices->Index(no);
      std::string fields, caseIns, desc;
      TIndexOptions options = 0;
      bool allCaseIns = false, allDesc = false;
      if (auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(&index.KeyDescriptor())) {
        // Both flags start true only if the key has fields, and the first field that does not
        // qualify clears them. Indexes without a composite key therefore get neither option.
        allCaseIns = allDesc = comp->GetKeyFieldCount() > 0;
        const auto append = [](std::string& list, const std::string& name) {
          if (!list.empty()) list += ';';
          list += name;
        };
        for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
          TnxKeyFieldDescriptor& keyField = comp->GetKeyField(i);
          TnxFieldDescriptor* field = keyField.GetFieldDescriptor();
          const std::string fieldName = field ? field->Name() : std::string();
          append(fields, fieldName);
          if (IgnoresCase(keyField))
            append(caseIns, fieldName);
          else
            allCaseIns = false;
          if (!keyField.Ascending())
            append(desc, fieldName);
          else
            allDesc = false;
        }
      }
      if (index.DuplicatesMode() != nxIndexDuplicates) options |= IndexOpt(ixUnique);
      // The table's default index is the one reported as primary.
      if (no == indices->DefaultIndex()) options |= IndexOpt(ixPrimary);
      if (allCaseIns) options |= IndexOpt(ixCaseInsensitive);
      if (allDesc) options |= IndexOpt(ixDescending);
      TIndexDef& def = FIndexDefs.Add(index.Name(), fields, options);
      def.CaseInsFields = caseIns;
      def.DescFields = desc;
    }
  }
  FIndexDefs.Updated = true;
}

// Derives everything that depends on the active index: bookmark size, key length, field list and
// the way keys are written. The old values are cleared first, so an early return leaves no fields
// of the former index behind. AllocKeyBuffers relies on the results and must run afterwards.
void TnxIndexDataSet::CalcBookmarkSize() {
  FIndexFields.clear();
  FCaseInsensitive.clear();
  FKeyIsBuilt = false;
  FKeySetter = TKeySetter::None;
  FKeyLength = 0;
  FMaxTokenSize = 0;
  TnxBaseTableDescriptor& table = *TableDescriptor();
  TnxMainIndicesDescriptor* indices = table.IndicesDescriptor();
  const int32_t no = indices && !FIndexName.empty() ? indices->GetIndexNumberByName(FIndexName) : -1;
  if (no < 0) {
    // The order the engine cursor is in: a bookmark of another index
    // would never match its own.
    TnxDataset::CalcBookmarkSize();
    return;
  }
  SetBookmarkSize(table.GetBookmarkSize(no));
  TnxBaseKeyDescriptor& key = indices->Index(no).KeyDescriptor();
  FKeyLength = key.GetKeyLength();
  if (auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(&key)) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TnxKeyFieldDescriptor& keyField = comp->GetKeyField(i);
      // Descriptors count fields from 0 and dataset fields from 1, so descriptor field 0 is stored
      // as 1.
      FIndexFields.push_back(keyField.FieldNumber() + 1);
      FCaseInsensitive.push_back(IgnoresCase(keyField));
    }
  } else if (auto* token = dynamic_cast<TnxMainIndexTokenKeyDescriptor*>(&key)) {
    // Token and reference keys are raw bytes with no field list; FIndexFields stays empty and
    // SetKeyValues writes them through the matching setter.
    FKeyIsBuilt = true;
    FKeySetter = TKeySetter::Token;
    FMaxTokenSize = token->MaxTokenSize();
  } else if (dynamic_cast<TnxRefKeyDescriptor*>(&key)) {
    FKeyIsBuilt = true;
    FKeySetter = TKeySetter::RefNr;
  }
}

void TnxIndexDataSet::InternalInitFieldDefs() {
  TnxDataset::InternalInitFieldDefs();
  if (!FIndexDefs.Updated && TableDescriptor()) FillIndexDefs(*TableDescriptor());
}

void TnxIndexDataSet::InternalClose() {
  TnxDataset::InternalClose();
  // Marks the definitions as outdated, so the next use reads them from the table again.
  FIndexDefs.Updated = false;
}

TField& TnxIndexDataSet::GetIndexField(int32_t index) {
  if (index < 0 || index >= IndexFieldCount()) throw EDatabaseError(SFieldIndexOutOfRange);
  const int32_t fieldNo = FIndexFields[static_cast<size_t>(index)];
  // An index may use a table field that the dataset has no field object for. The error then takes
  // the name from the table's field descriptors.
  if (TField* field = FindFieldByNumber(fieldNo)) return *field;
  std::string name;
  if (FieldsDescriptor() && fieldNo >= 1 && fieldNo <= FieldsDescriptor()->GetFieldCount())
    name = FieldsDescriptor()->Field(fieldNo - 1).Name();
  throw EDatabaseError(Format(SIndexFieldMissing, name));
}

bool TnxIndexDataSet::GetIsIndexField(const TField& field) const {
  // Index field numbers start at 1, so a field numbered 0 or below cannot belong to the index.
  return field.FieldNo() > 0 && std::ranges::find(FIndexFields, field.FieldNo()) != FIndexFields.end();
}

// ---- key buffers

void TnxIndexDataSet::AllocKeyBuffers() {
  // Ten header bytes plus the content: a built key of 8 bytes takes 18, a record of 200 bytes
  // takes 210.
  const size_t size =
      kKeyHeaderSize + static_cast<size_t>(FKeyIsBuilt ? FKeyLength : RecordLength());
  try {
    for (int32_t i = 0; i < static_cast<int32_t>(FKeyBuffers.size()); ++i) {
      FKeyBuffers[static_cast<size_t>(i)].assign(size, 0);
      InitKeyBuffer(i);
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
  if (FIndexSwitchPending) {
    // The flag is cleared before the call because SwitchToIndex allocates the key buffers again;
    // left set, the two methods would call each other without end.
    FIndexSwitchPending = false;
    SwitchToIndex(FIndexName);
  }
}

// Empty buffers are also the sign that no keys are available: ApplyRange, SetKeyValues and
// RangeApplied test for them.
void TnxIndexDataSet::FreeKeyBuffers() {
  for (auto& buffer : FKeyBuffers) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  FEditedKey = -1;
}

// A zeroed header means no key, inclusive, all fields and no partial length. Record images also
// get initial and default values, so that fields the caller does not assign hold defined content.
void TnxIndexDataSet::InitKeyBuffer(int32_t index) {
  auto& buffer = FKeyBuffers[static_cast<size_t>(index)];
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  // Built keys have no record image to initialize, and the size test keeps the record calls from
  // writing beyond a freed or shorter buffer.
  if (FKeyIsBuilt || buffer.size() < kKeyHeaderSize + static_cast<size_t>(RecordLength())) return;
  uint8_t* record = buffer.data() + kKeyHeaderSize;
  FieldsDescriptor()->InitRecord(record);
  if (TnxDefaultValueHandler* defaults = DefaultValues()) defaults->ApplyInsertDefaults(record);
}

// Gives field access the record image of the key being edited. A built key has no such image, so
// the answer is nil and its bytes are set by SetKeyValues alone.
TRecordBuffer TnxIndexDataSet::GetKeyRecordBuffer() {
  if (FKeyIsBuilt || FEditedKey < 0) return nullptr;
  auto& buffer = FKeyBuffers[static_cast<size_t>(FEditedKey)];
  return buffer.empty() ? nullptr : buffer.data() + kKeyHeaderSize;
}

// One end with a key is enough, since a range may be open on the other side.
bool TnxIndexDataSet::RangeApplied() const noexcept {
  const auto& start = FKeyBuffers[kAppliedStart];
  const auto& end = FKeyBuffers[kAppliedEnd];
  return (!start.empty() && start[kHasKeyAt]) || (!end.empty() && end[kHasKeyAt]);
}

// ---- key editing

void TnxIndexDataSet::EditKey(int32_t keyIndex, bool clear) {
  if (keyIndex < kLookupKey || keyIndex > kAppliedEnd) throw EDatabaseError(SFieldIndexOutOfRange);
  CheckBrowseMode();
  FKeyBuffers[kSavedKey] = FKeyBuffers[static_cast<size_t>(keyIndex)];
  if (clear) InitKeyBuffer(keyIndex);
  FEditedKey = keyIndex;
  SetState(dsSetKey);
  // Starting from the key's own flag keeps an existing key valid when it is posted unchanged,
  // while a cleared key posted without any assignment counts as no key.
  SetModified(KeyBuffer(keyIndex)[kHasKeyAt] != 0);
  DataEvent(deDataSetChange, 0);
}

void TnxIndexDataSet::EndKeyEdit(bool commit) {
  // Sent while the key is still in edit, so that a field change made in response still reaches the
  // key and the modified flag read below.
  DataEvent(deCheckBrowseMode, 0);
  if (FEditedKey >= 0) {
    if (commit)
      KeyBuffer(FEditedKey)[kHasKeyAt] = Modified() ? 1 : 0;
    else
      FKeyBuffers[static_cast<size_t>(FEditedKey)] = FKeyBuffers[kSavedKey];
  }
  FEditedKey = -1;
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TnxIndexDataSet::Post() {
  TnxDataset::Post();
  if (State() == dsSetKey) EndKeyEdit(true);
}

void TnxIndexDataSet::Cancel() {
  TnxDataset::Cancel();
  if (State() == dsSetKey) EndKeyEdit(false);
}

// While a key is edited, only fields of the active index take values: with an index on Name and
// Id, assigning City raises. An index without a field list skips the membership test.
void TnxIndexDataSet::SetFieldData(TField& field, const void* buffer) {
  if (State() == dsSetKey &&
      (field.FieldNo() <= 0 || field.Calculated() || (IndexFieldCount() > 0 && !GetIsIndexField(field))))
    throw EDatabaseError(Format(SNotIndexField, field.DisplayName()));
  TnxDataset::SetFieldData(field, buffer);
}

// An empty text given for a number or date becomes null and is not converted; for a text field it
// stays an empty text, which is a key value of its own.
void TnxIndexDataSet::AssignKeyValue(TField& field, const Variant& value) {
  if (value.IsNullOrEmpty() ||
      (value.IsString() && !IsTextField(field.DataType()) &&
       (value.VarType() == varString ? value.StrRef().empty() : value.WideRef().empty())))
    field.Clear();
  else
    field.SetValue(value);
}

// Writes a complete key in one call, without the events and the saved copy of EditKey. Built keys
// go through their setter; others are assigned field by field into the record image. The buffers
// must be allocated, so the table has to be open.
void TnxIndexDataSet::SetKeyValues(int32_t keyIndex, std::span<const Variant> values,
                                   uint8_t flags, std::span<const Variant> moreValues) {
  if (!FKeyIsBuilt && FIndexFields.empty()) throw EDatabaseError(SNoIndexActive);
  if (keyIndex < kLookupKey || keyIndex > kAppliedEnd || FKeyBuffers[0].empty())
    throw EDatabaseError(SFieldIndexOutOfRange);
  struct TStateScope {
    TnxIndexDataSet& Self;
    TDataSetState Prior;
    ~TStateScope() { Self.RestoreState(Prior); }
  } state{*this, SetTempState(dsSetKey)};
  // Declared after the state guard and therefore undone before it: the edit index and modified
  // flag are back before the former state returns.
  const TKeyEditScope edit(*this, FEditedKey, keyIndex);
  InitKeyBuffer(keyIndex);
  uint8_t* buffer = KeyBuffer(keyIndex);
  const std::span<uint8_t> key(buffer + kKeyHeaderSize, static_cast<size_t>(FKeyLength));
  switch (FKeySetter) {
    case TKeySetter::RefNr:
      buffer[kHasKeyAt] = nxSetRefNrKey(key, values) ? 1 : 0;
      return;
    case TKeySetter::Token:
      // A token without units leaves the header zeroed, so the key counts as absent.
      if (nxSetTokenKey(key, FMaxTokenSize, values) > 0) {
        buffer[kHasKeyAt] = 1;
        PutInt32(buffer + kFieldCountAt, 1);
        buffer[kExclusiveAt] = flags & nxkfExclusive;
        PutInt32(buffer + kPartialAt, (flags & nxkfPartial) ? nxPartialKeyLength : 0);
      }
      return;
    case TKeySetter::None:
      break;
  }
  int32_t count = 0;
  TField* last = nullptr;
  // Both lists share one running position: two values followed by one more fill index fields 0, 1
  // and 2. Too many values raise in GetIndexField.
  for (const auto list : {values, moreValues})
    for (const Variant& value : list) {
      last = &GetIndexField(count++);
      AssignKeyValue(*last, value);
    }
  PutInt32(buffer + kFieldCountAt, count);
  buffer[kExclusiveAt] = flags & nxkfExclusive;
  // Without any assignment the key is marked absent, and ApplyRange then leaves that end of the
  // range open.
  buffer[kHasKeyAt] = Modified() ? 1 : 0;
  // A partial match makes sense only for text, so the flag is ignored when the last assigned field
  // is of another type.
  PutInt32(buffer + kPartialAt,
             (flags & nxkfPartial) && last && IsTextField(last->DataType()) ? nxPartialKeyLength : 0);
}

// ---- ranges

void TnxIndexDataSet::SetRange(std::span<const Variant> startValues,
                               std::span<const Variant> endValues) {
  // Both pending keys are rewritten before anything reaches the cursor, so the range is applied
  // once with its two ends together.
  CheckBrowseMode();
  SetKeyValues(kRangeStart, startValues, 0);
  SetKeyValues(kRangeEnd, endValues, 0);
  ApplyRangeFirst();
}

// Sends the pending keys to the cursor and answers whether anything changed. Keys equal byte for
// byte to the applied ones cause no call, and ApplyRangeFirst then leaves the position alone.
bool TnxIndexDataSet::ApplyRange() {
  if (ReadsSuppressed() || FKeyBuffers[0].empty()) return false;
  if (FKeyBuffers[kRangeStart] == FKeyBuffers[kAppliedStart] &&
      FKeyBuffers[kRangeEnd] == FKeyBuffers[kAppliedEnd])
    return false;
  // In flipped order the cursor runs the other way, so the two ends trade places.
  const uint8_t* start = KeyBuffer(FlipOrder() ? kRangeEnd : kRangeStart);
  const uint8_t* end = KeyBuffer(FlipOrder() ? kRangeStart : kRangeEnd);
  const auto fieldCount = [this](const uint8_t* buffer) {
    // A stored count of 0 stands for all index fields. A partially matched field is not counted as
    // a whole one: three fields with a partial last give 2 plus the partial length.
    int32_t count = ReadInt32(buffer + kFieldCountAt);
    if (count == 0) count = IndexFieldCount();
    if (ReadInt32(buffer + kPartialAt) > 0) --count;
    return count;
  };
  const auto keyOf = [](const uint8_t* buffer) -> const void* {
    return buffer[kHasKeyAt] ? buffer + kKeyHeaderSize : nullptr;
  };
  CheckCode(EngineCursor()->RangeSet(
      fieldCount(start), ReadInt32(start + kPartialAt), FKeyIsBuilt, keyOf(start),
      start[kExclusiveAt] == 0, fieldCount(end), ReadInt32(end + kPartialAt), FKeyIsBuilt,
      keyOf(end), end[kExclusiveAt] == 0));
  // Copied only after the cursor accepted the range, so the applied pair keeps describing what the
  // cursor really uses.
  FKeyBuffers[kAppliedStart] = FKeyBuffers[kRangeStart];
  FKeyBuffers[kAppliedEnd] = FKeyBuffers[kRangeEnd];
  DropLocateCursor();
  return true;
}

void TnxIndexDataSet::ApplyRangeFirst() {
  CheckBrowseMode();
  if (ApplyRange()) First();
}

// Clears the applied pair and keeps the pending one, so a later ApplyRange sees a difference and
// can set the same range again.
bool TnxIndexDataSet::ResetRange() {
  if (ReadsSuppressed() || !RangeApplied()) return false;
  CheckCode(EngineCursor()->RangeReset());
  InitKeyBuffer(kAppliedStart);
  InitKeyBuffer(kAppliedEnd);
  DropLocateCursor();
  return true;
}

void TnxIndexDataSet::CancelRange() {
  CheckBrowseMode();
  // Puts the engine cursor on the current record before the range goes, so that the Resync finds
  // its way back to that record among the wider set.
  UpdateCursorPos();
  if (ResetRange()) Resync(0);
}

// ---- searches

TnxResult TnxIndexDataSet::SearchByKey(TnxAbstractCursor& cursor, int32_t fieldCount,
                                       int32_t partialLength, bool keyIsBuilt, const void* key,
                                       TRecordBuffer result, bool keepRead) {
  // The partially matched field is left out of the count, as in ApplyRange: a partial search on
  // one field passes 0 whole fields and the partial length.
  if (partialLength > 0) --fieldCount;
  bool read = false;
  TnxResult code =
      keepRead ? cursor.RecordGetForKeyWithBookmark(fieldCount, partialLength, keyIsBuilt, key,
                                                    result, !FlipOrder(), true,
                                                    BookmarkArea(result), BookmarkSize(), read)
               : cursor.RecordGetForKey(fieldCount, partialLength, keyIsBuilt, key, result,
                                        !FlipOrder(), true);
  // A filter timeout is not a final result. The search goes on with its last argument false until
  // it finishes or DoServerFilterTimeout answers true, which returns the timeout code to the
  // caller.
  while (code == nxeFilterTimeOut && !DoServerFilterTimeout())
    code = cursor.RecordGetForKey(fieldCount, partialLength, keyIsBuilt, key, result,
                                  !FlipOrder(), false);
  // Only the call that also fetches the bookmark sets read; just then may the record be kept for
  // the next read.
  if (code == 0 && read) KeepCurrentRead(result);
  return code;
}

TnxAbstractCursor* TnxIndexDataSet::GetLocateCursor(std::string_view keyFields,
                                                    const std::vector<TField*>& fields,
                                                    bool caseInsensitive) {
  // The remembered answer may also be nil, so a request that no index fits does not search the
  // definitions again.
  if (FLocateRequested && FLocateFields == keyFields &&
      FLocateCaseInsensitive == caseInsensitive)
    return FLocateCursor.get();
  DropLocateCursor();
  // A clone on another index would not follow the applied range, so the caller falls back to the
  // base search.
  if (RangeApplied()) return nullptr;
  FLocateRequested = true;
  FLocateFields = keyFields;
  FLocateCaseInsensitive = caseInsensitive;
  TnxMainIndicesDescriptor* indices = TableDescriptor()->IndicesDescriptor();
  if (!indices) return nullptr;
  for (int32_t no = 0; no < indices->IndexCount(); ++no) {
    TnxIndexDescriptor& index = indices->Index(no);
    auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(&index.KeyDescriptor());
    // The searched fields must be the leading key fields in the same order: a search on Name and
    // City fits a key of Name, City, Id but not one of City, Name.
    if (!comp || comp->GetKeyFieldCount() < static_cast<int32_t>(fields.size())) continue;
    bool fits = true;
    for (size_t i = 0; fits && i < fields.size(); ++i) {
      TnxKeyFieldDescriptor& keyField = comp->GetKeyField(static_cast<int32_t>(i));
      TnxFieldDescriptor* field = keyField.GetFieldDescriptor();
      // Case handling must agree for text fields only; for other types it has no effect on the
      // match.
      fits = field && keyField.FieldNumber() + 1 == fields[i]->FieldNo() &&
             (!IsTextKeyType(field->FieldType()) || IgnoresCase(keyField) == caseInsensitive);
    }
    if (!fits) continue;
    TnxAbstractCursor* clone = nullptr;
    TnxResult code = EngineCursor()->Clone(nxomReadOnly, clone);
    // Ownership is taken before the code is checked, so that a failure in either call releases the
    // clone.
    FLocateCursor.reset(clone);
    if (code == 0) code = clone->SwitchToIndex(index.Name(), -1, false);
    if (code != 0) {
      DropLocateCursor();
      RaiseCode(code);
    }
    return FLocateCursor.get();
  }
  return nullptr;
}

void TnxIndexDataSet::DropLocateCursor() {
  FLocateCursor.reset();
  // Forgets the remembered request along with the cursor, so that a nil answer found under other
  // conditions is not reused.
  FLocateRequested = false;
  FLocateFields.clear();
}

bool TnxIndexDataSet::LocateRecord(std::string_view keyFields, const Variant& keyValues,
                                   TLocateOptions options, bool position) {
  CheckBrowseMode();
  CursorPosChanged();
  if (ReadsSuppressed()) return false;
  const std::vector<TField*> fields = GetFieldList(keyFields);
  const bool caseInsensitive = (options & loCaseInsensitive) != 0;
  const bool isList = keyValues.VarType() == varVariantArray;
  // Values that do not pair with the fields are the filter search's to
  // judge.
  if (fields.empty() || (fields.size() > 1 && (!isList || keyValues.ItemsRef().size() != fields.size())))
    return TnxDataset::LocateRecord(keyFields, keyValues, options, position);
  // The active index serves when the searched fields are its first fields, in order, with the same
  // case handling for text.
  bool own = fields.size() <= FIndexFields.size();
  for (size_t i = 0; own && i < fields.size(); ++i)
    own = fields[i]->FieldNo() == FIndexFields[i] &&
          (!IsTextField(fields[i]->DataType()) || FCaseInsensitive[i] == caseInsensitive);
  TnxAbstractCursor* cursor =
      own ? EngineCursor() : GetLocateCursor(keyFields, fields, caseInsensitive);
  if (!cursor) return TnxDataset::LocateRecord(keyFields, keyValues, options, position);
  const auto valueAt = [&](size_t i) -> const Variant& {
    if (!isList) return keyValues;
    const auto& items = keyValues.ItemsRef();
    // With a single field, a list of exactly one item is unwrapped; a list of any other length is
    // passed on as the value itself.
    return fields.size() == 1 && items.size() != 1 ? keyValues : items[i];
  };
  // One temporary record serves as key and as result: the fields write the searched values into
  // it, and a successful search overwrites it with the record found.
  TRecordBuffer record = TempBuffer();
  WithFilterRecord(record, [&] {
    FieldsDescriptor()->InitRecord(record);
    for (size_t i = 0; i < fields.size(); ++i) AssignKeyValue(*fields[i], valueAt(i));
  });
  const int32_t partial =
      (options & loPartialKey) && IsTextField(fields.back()->DataType()) ? nxPartialKeyLength : 0;
  const TnxResult code = SearchByKey(*cursor, static_cast<int32_t>(fields.size()), partial, false,
                                     record, record, position && cursor == EngineCursor());
  // The match was found by the second cursor, so the engine cursor is moved to the same record.
  if (code == 0 && position && cursor != EngineCursor())
    CheckCode(EngineCursor()->SetToCursor(cursor));
  return code == 0;
}

// ---- master/detail

void TnxIndexDataSet::SetMasterSource(TDataSource* value) {
  // Refuses a source that already depends on this dataset, since each would then keep triggering
  // the other.
  if (value && value->IsLinkedTo(this)) RaiseRes(Format(SCircularMasterLink, value->Name()));
  FMasterLink->SetDataSource(value);
}

// Pairs the master fields by position with the first index fields. With one master field holding 7
// and an index on customer and order number, the key has a field count of 1 and the range covers
// all orders of customer 7.
void TnxIndexDataSet::BuildMasterRangeKeys() {
  const std::vector<TField*>& master = FMasterLink->Fields();
  struct TStateScope {
    TnxIndexDataSet& Self;
    TDataSetState Prior;
    ~TStateScope() { Self.RestoreState(Prior); }
  } state{*this, SetTempState(dsSetKey)};
  const TKeyEditScope edit(*this, FEditedKey, kRangeStart);
  InitKeyBuffer(kRangeStart);
  uint8_t* buffer = KeyBuffer(kRangeStart);
  // Set directly and not from Modified(), so the range applies whatever the master values are.
  buffer[kHasKeyAt] = 1;
  for (size_t i = 0; i < master.size(); ++i)
    GetIndexField(static_cast<int32_t>(i)).Assign(*master[i]);
  PutInt32(buffer + kFieldCountAt, static_cast<int32_t>(master.size()));
  // The whole buffer is copied, header included, so both ends are equal and inclusive.
  FKeyBuffers[kRangeEnd] = FKeyBuffers[kRangeStart];
}

void TnxIndexDataSet::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  BuildMasterRangeKeys();
  // Moves to the first record only when the master key really changed, so editing other master
  // fields keeps the detail position.
  ApplyRangeFirst();
}

void TnxIndexDataSet::MasterDisabled() {
  if (Active()) CancelRange();
}

// Unlike MasterChanged, it neither checks the state nor moves to the first record; the caller
// positions afterwards, as SetIndex does with its Resync.
void TnxIndexDataSet::ApplyMasterRange() {
  if (!FMasterLink->Active() || FMasterLink->Fields().empty()) return;
  BuildMasterRangeKeys();
  ApplyRange();
}

void TnxIndexDataSet::DoOnNewRecord() {
  // The new detail record takes the master's values first, so it belongs to the current range and
  // the base class's step already finds them filled in.
  if (FMasterLink->Active()) {
    const std::vector<TField*>& master = FMasterLink->Fields();
    for (size_t i = 0; i < master.size(); ++i)
      GetIndexField(static_cast<int32_t>(i)).Assign(*master[i]);
  }
  TnxDataset::DoOnNewRecord();
}

void TnxIndexDataSet::DataEvent(TDataEvent event, intptr_t info) {
  // Done before the event is passed on, so whoever reacts to it and asks for the definitions gets
  // them rebuilt.
  if (event == dePropertyChange) FIndexDefs.Updated = false;
  TnxDataset::DataEvent(event, info);
}

}  // namespace nx
