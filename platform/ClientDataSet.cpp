#include "ClientDataSet.h"


#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "NumberFormat.h"
#include "SysUtils.h"

namespace nx {

namespace {

// The first Count characters of code-page text (a character of a
// multi-byte code page is never split).
std::string LeftChars(std::string text, int32_t count) {
  if (count <= 0 || text.size() <= static_cast<size_t>(count)) return text;
  size_t pos = 0;
  for (int32_t i = 0; i < count && pos < text.size(); ++i)
    pos += CodePageCharLength(CP_ACP, std::string_view(text).substr(pos));
  text.resize(pos);
  return text;
}

// The first Count characters of UTF-16 text, surrogate pairs kept whole.
std::u16string LeftChars(std::u16string text, int32_t count) {
  if (count <= 0) return text;
  size_t pos = 0;
  for (int32_t i = 0; i < count && pos < text.size(); ++i) {
    const bool pair = text[pos] >= 0xD800 && text[pos] <= 0xDBFF &&
                      pos + 1 < text.size() && text[pos + 1] >= 0xDC00 &&
                      text[pos + 1] <= 0xDFFF;
    pos += pair ? 2 : 1;
  }
  text.resize(pos);
  return text;
}

bool IsTextField(TFieldType type) {
  switch (type) {
    case ftString: case ftFixedChar: case ftMemo: case ftFmtMemo:
    case ftWideString: case ftFixedWideChar: case ftWideMemo:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Field definitions

void TFieldDefs::Add(std::string_view name, TFieldType dataType, int32_t size,
                     bool required) {
  if (IndexOf(name) >= 0) throw EDatabaseError(Format(SDuplicateFieldName, name));
  FItems.push_back({std::string(name), dataType, size, required});
}

const TFieldDef& TFieldDefs::Items(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EListError(Format("List index out of bounds (%d)", index));
  return FItems[static_cast<size_t>(index)];
}

int32_t TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameFieldName(FItems[i].Name, name)) return static_cast<int32_t>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// Fields

bool TField::IsNull() const {
  const auto* row = FDataSet.CurrentRow();
  return !row || (*row)[static_cast<size_t>(FIndex)].IsNullOrEmpty();
}

Variant TField::Value() const {
  const auto* row = FDataSet.CurrentRow();
  if (!row) return Variant::Null();
  const Variant& v = (*row)[static_cast<size_t>(FIndex)];
  return v.IsEmpty() ? Variant::Null() : v;
}

Variant TField::Coerce(const Variant& value) const {
  if (value.IsNullOrEmpty()) return Variant::Null();
  switch (FDef.DataType) {
    case ftString: case ftFixedChar: case ftMemo: case ftFmtMemo:
      return Variant(LeftChars(value.AsString(), FDef.Size));
    case ftWideString: case ftFixedWideChar: case ftWideMemo:
      return Variant(LeftChars(value.AsWideString(), FDef.Size));
    case ftSmallint:
      return Variant::FromSmallint(value.AsSmallint());
    case ftWord:
      return Variant::FromWord(value.AsWord());
    case ftInteger:
      return Variant(value.AsInteger());
    case ftLargeint: case ftAutoInc:
      return Variant(value.AsInt64());
    case ftBoolean:
      return Variant(value.AsBoolean());
    case ftFloat:
      return Variant(value.AsDouble());
    case ftCurrency:
      // A currency field is a float field shown as money.
      return Variant(value.AsDouble());
    case ftBCD:
      return Variant(value.AsCurrency());
    case ftFMTBcd:
      return Variant(value.AsBcd());
    case ftDate:
      return Variant::FromDateTime(DateOf(value.AsDateTime()));
    case ftTime:
      return Variant::FromDateTime(TimeOf(value.AsDateTime()));
    case ftDateTime: case ftTimeStamp:
      return Variant::FromDateTime(value.AsDateTime());
    default:
      // Binary fields keep the bytes they are given.
      if (value.IsByteArray()) return value;
      return Variant(value.AsString());
  }
}

void TField::SetValue(const Variant& value) {
  TClientDataSet::TRow& row = FDataSet.EditRow();
  row[static_cast<size_t>(FIndex)] = Coerce(value);
  FDataSet.FModified = true;
}

void TField::Clear() { SetValue(Variant::Null()); }

std::string TField::AsString() const {
  const Variant v = Value();
  if (v.IsNull()) return {};
  if (v.IsByteArray()) {
    const auto& bytes = v.BytesRef();
    return std::string(bytes.begin(), bytes.end());
  }
  switch (FDef.DataType) {
    case ftDate: return DateToStr(v.AsDateTime());
    case ftTime: return TimeToStr(v.AsDateTime());
    default: return v.AsString();
  }
}

void TField::SetAsString(std::string_view value) {
  if (IsTextField(FDef.DataType)) {
    SetValue(Variant(value));
    return;
  }
  if (value.empty()) {
    Clear();
    return;
  }
  switch (FDef.DataType) {
    case ftSmallint: case ftWord: case ftInteger: case ftLargeint: case ftAutoInc:
      SetValue(Variant(StrToInt64(value)));
      break;
    case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd:
      SetValue(Variant(StrToFloat(value)));
      break;
    case ftBoolean:
      if (SameFieldName(value, "True")) {
        SetValue(Variant(true));
      } else if (SameFieldName(value, "False")) {
        SetValue(Variant(false));
      } else {
        throw EConvertError(Format("'%s' is not a valid boolean value", value));
      }
      break;
    case ftDate:
      SetValue(Variant::FromDateTime(StrToDate(value)));
      break;
    case ftTime:
      SetValue(Variant::FromDateTime(StrToTime(value)));
      break;
    case ftDateTime: case ftTimeStamp:
      SetValue(Variant::FromDateTime(StrToDateTime(value)));
      break;
    default:
      SetValue(Variant(value));
  }
}

int32_t TField::AsInteger() const {
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsInteger();
}

void TField::SetAsInteger(int32_t value) { SetValue(Variant(value)); }

int64_t TField::AsLargeInt() const {
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsInt64();
}

void TField::SetAsLargeInt(int64_t value) { SetValue(Variant(value)); }

double TField::AsFloat() const {
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsDouble();
}

void TField::SetAsFloat(double value) { SetValue(Variant(value)); }

bool TField::AsBoolean() const {
  const Variant v = Value();
  return v.IsNull() ? false : v.AsBoolean();
}

void TField::SetAsBoolean(bool value) { SetValue(Variant(value)); }

TDateTime TField::AsDateTime() const {
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsDateTime();
}

void TField::SetAsDateTime(TDateTime value) {
  SetValue(Variant::FromDateTime(value));
}

// ---------------------------------------------------------------------------
// Dataset: state and fields

void TClientDataSet::CreateDataSet() {
  Close();
  FFields.clear();
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i)
    FFields.push_back(std::make_unique<TField>(*this, i, FFieldDefs.Items(i)));
  FRows.clear();
  FChangeCount = 0;
  FOriginal.reset();
  Open();
}

void TClientDataSet::Open() {
  if (Active()) return;
  if (FFields.empty() && FFieldDefs.Count() > 0) {
    CreateDataSet();
    return;
  }
  FState = TDataSetState::dsBrowse;
  First();
}

void TClientDataSet::Close() {
  if (!Active()) return;
  Cancel();
  FState = TDataSetState::dsInactive;
  FEof = FBof = true;
}

void TClientDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(SDataSetClosed);
}

TField& TClientDataSet::Fields(int32_t index) {
  if (index < 0 || index >= FieldCount())
    throw EListError(Format("List index out of bounds (%d)", index));
  return *FFields[static_cast<size_t>(index)];
}

TField* TClientDataSet::FindField(std::string_view name) {
  return FindFieldByName(FFields, name);
}

TField& TClientDataSet::FieldByName(std::string_view name) {
  if (TField* f = FindField(name)) return *f;
  throw EDatabaseError(Format(SFieldNotFound, name));
}

const TClientDataSet::TRow* TClientDataSet::CurrentRow() const {
  switch (FState) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      return &FBuffer;
    case TDataSetState::dsBrowse:
      return FRows.empty() ? nullptr : &FRows[static_cast<size_t>(FCurrent)];
    default:
      return nullptr;
  }
}

TClientDataSet::TRow& TClientDataSet::EditRow() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert)
    throw EDatabaseError(SNotEditing);
  return FBuffer;
}

// ---------------------------------------------------------------------------
// Navigation

void TClientDataSet::CheckBrowseMode() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) {
    if (FModified)
      Post();
    else
      Cancel();
  }
}

void TClientDataSet::First() {
  CheckBrowseMode();
  FCurrent = 0;
  FBof = true;
  FEof = FRows.empty();
}

void TClientDataSet::Last() {
  CheckBrowseMode();
  FCurrent = FRows.empty() ? 0 : static_cast<int32_t>(FRows.size()) - 1;
  FEof = true;
  FBof = FRows.empty();
}

void TClientDataSet::Next() {
  CheckBrowseMode();
  FBof = false;
  if (FCurrent + 1 < static_cast<int32_t>(FRows.size()))
    ++FCurrent;
  else
    FEof = true;
}

void TClientDataSet::Prior() {
  CheckBrowseMode();
  FEof = false;
  if (FCurrent > 0)
    --FCurrent;
  else
    FBof = true;
}

int32_t TClientDataSet::RecordCount() const {
  return Active() ? static_cast<int32_t>(FRows.size()) : 0;
}

int32_t TClientDataSet::RecNo() const {
  if (!Active()) return 0;
  if (FState == TDataSetState::dsInsert) return FInsertAt + 1;
  return FRows.empty() ? 0 : FCurrent + 1;
}

void TClientDataSet::SetRecNo(int32_t value) {
  CheckBrowseMode();
  if (value < 1 || value > RecordCount()) return;
  FCurrent = value - 1;
  FBof = FEof = false;
}

// ---------------------------------------------------------------------------
// Editing

void TClientDataSet::Append() {
  CheckBrowseMode();
  FBuffer.assign(FFields.size(), Variant::Null());
  FInsertAt = static_cast<int32_t>(FRows.size());
  FModified = false;
  FState = TDataSetState::dsInsert;
}

void TClientDataSet::Insert() {
  CheckBrowseMode();
  FBuffer.assign(FFields.size(), Variant::Null());
  FInsertAt = FRows.empty() ? 0 : FCurrent;
  FModified = false;
  FState = TDataSetState::dsInsert;
}

void TClientDataSet::Edit() {
  CheckActive();
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  if (FRows.empty()) {
    Append();
    return;
  }
  FBuffer = FRows[static_cast<size_t>(FCurrent)];
  FModified = false;
  FState = TDataSetState::dsEdit;
}

void TClientDataSet::Post() {
  CheckActive();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  for (const auto& f : FFields)
    if (f->Required() && FBuffer[static_cast<size_t>(f->Index())].IsNullOrEmpty())
      throw EDatabaseError(Format(SFieldRequired, f->FieldName()));
  LogChange();
  if (FState == TDataSetState::dsInsert) {
    FRows.insert(FRows.begin() + FInsertAt, std::move(FBuffer));
    FCurrent = FInsertAt;
  } else {
    FRows[static_cast<size_t>(FCurrent)] = std::move(FBuffer);
  }
  FBuffer.clear();
  FModified = false;
  FState = TDataSetState::dsBrowse;
  FEof = FBof = false;
}

void TClientDataSet::Cancel() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  FBuffer.clear();
  FModified = false;
  FState = TDataSetState::dsBrowse;
}

void TClientDataSet::Delete() {
  CheckActive();
  if (FState == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  Cancel();
  if (FRows.empty()) throw EDatabaseError(SDataSetEmpty);
  LogChange();
  FRows.erase(FRows.begin() + FCurrent);
  if (FCurrent >= static_cast<int32_t>(FRows.size()))
    FCurrent = std::max(0, static_cast<int32_t>(FRows.size()) - 1);
  FEof = FRows.empty();
  FBof = FRows.empty();
}

void TClientDataSet::EmptyDataSet() {
  CheckActive();
  Cancel();
  LogChange(static_cast<int32_t>(FRows.size()));
  FRows.clear();
  FCurrent = 0;
  FEof = FBof = true;
}

// ---------------------------------------------------------------------------
// Change log

void TClientDataSet::LogChange(int32_t count) {
  if (!FLogChanges || count == 0) return;
  if (!FOriginal) FOriginal = FRows;
  FChangeCount += count;
}

void TClientDataSet::MergeChangeLog() {
  FOriginal.reset();
  FChangeCount = 0;
}

void TClientDataSet::CancelUpdates() {
  Cancel();
  if (FOriginal) FRows = std::move(*FOriginal);
  MergeChangeLog();
  if (Active()) First();
}

}  // namespace nx
