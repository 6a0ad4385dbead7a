/*
 * Holds statement parameters, field and index definitions, typed field access, and the navigation,
 * editing and notification core of a dataset. A field value travels between the caller and the
 * record either as native bytes or as a Variant converted to the field's type. The dataset keeps a
 * ring of record buffers plus one scratch buffer; a fetch places the cursor on an edge of the
 * ring, reads into the scratch buffer and moves that into place. Events run from the dataset to
 * its data sources and on to their links. Post and Cancel return to browse state and reload the
 * ring around the cursor.
 */
#include "DB.h"

#include <optional>

#include "Bcd.h"
#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "NumberFormat.h"

namespace nx {

// The list owns each parameter through its own pointer, so the returned reference stays valid when
// later calls make the vector grow. The name is not checked against those already present.
TParam& TParams::CreateParam(TFieldType dataType, std::string_view name,
                             TParamType paramType) {
  FItems.push_back(std::make_unique<TParam>(name, dataType, paramType));
  return *FItems.back();
}

TParam& TParams::Items(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EListError(Format("List index out of bounds (%d)", index));
  return *FItems[static_cast<size_t>(index)];
}

// The first match in list order is returned, so of two parameters with the same name the later one
// is not found by name.
TParam* TParams::FindParam(std::string_view name) const noexcept {
  for (const auto& param : FItems)
    if (SameFieldName(param->Name, name)) return param.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
  if (TParam* param = FindParam(name)) return *param;
  throw EDatabaseError(Format(SParameterNotFound, name));
}

void TParams::Assign(const TParams& source) {
  if (&source == this) return;
  // The copies are made in a local vector, so an exception halfway leaves the present list as it
  // was. All parameters are replaced by new objects: references taken earlier from this list end
  // with the assignment.
  std::vector<std::unique_ptr<TParam>> items;
  items.reserve(source.FItems.size());
  for (const auto& param : source.FItems) items.push_back(std::make_unique<TParam>(*param));
  FItems = std::move(items);
}

void TParams::AssignValues(const TParams& source) {
  for (const auto& from : source.FItems) {
    TParam* to = FindParam(from->Name);
    // Parameters are matched by name, not position. A source parameter unknown here is skipped,
    // and one here without a counterpart keeps its value. The pointer test covers a list assigned
    // to itself, where a value would be copied onto itself.
    if (!to || to == from.get()) continue;
    to->DataType = from->DataType;
    to->Size = from->Size;
    if (from->Value().IsNullOrEmpty())
      to->Clear();
    else
      to->SetValue(from->Value());
    // Copied last, so the source's flag stands whatever Clear or SetValue did to it.
    to->Bound = from->Bound;
  }
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < FItems.size(); ++i)
    if (!FItems[i]->IsEqual(*other.FItems[i])) return false;
  return true;
}

void TParam::AssignField(const TField& field) {
  DataType = field.DataType();
  Size = field.Size();
  const Variant value = field.Value();
  if (value.IsNullOrEmpty())
    Clear();
  else
    SetValue(value);
  // The parameter counts as bound even when the field was null, so a null taken from a field is a
  // supplied value and not a missing one.
  Bound = true;
}

// Variable-length types are measured by their present value with the terminator: five bytes of
// ftString text give 6, five units of ftWideString give 12, and null gives 0. The other types take
// their fixed native size without looking at the value, so a null ftInteger still reports 4.
int32_t TParam::GetDataSize() const {
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftFmtMemo:
      return IsNull() ? 0 : static_cast<int32_t>(FValue.AsString().size()) + 1;
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo:
      return IsNull() ? 0 : (static_cast<int32_t>(FValue.AsWideString().size()) + 1) * 2;
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
    case ftVarBytes:
    case ftBytes:
      if (FValue.IsByteArray()) return static_cast<int32_t>(FValue.BytesRef().size());
      return IsNull() ? 0 : static_cast<int32_t>(FValue.AsString().size());
    default:
      return static_cast<int32_t>(NativeFieldBufferSize(DataType, Size));
  }
}

bool TParam::IsEqual(const TParam& other) const {
  if (!SameFieldName(Name, other.Name) || DataType != other.DataType ||
      ParamType != other.ParamType || Size != other.Size || Bound != other.Bound)
    return false;
  // If either side has no value, only the kinds are compared: null equals null and unassigned
  // equals unassigned, but the two do not equal each other, nor does either equal a real value.
  if (FValue.IsNullOrEmpty() || other.FValue.IsNullOrEmpty())
    return FValue.VarType() == other.FValue.VarType();
  if (FValue.VarType() != other.FValue.VarType()) return false;
  if (FValue.IsByteArray()) return FValue.BytesRef() == other.FValue.BytesRef();
  // A comparison that raises counts as a difference, so callers get an answer for any pair of
  // values and not an exception.
  try {
    return VarSameValue(FValue, other.FValue);
  } catch (const Exception&) {
    return false;
  }
}

// Text sizes include the terminator: size 10 takes 11 bytes as ftString and 22 as ftWideString. A
// negative size counts as 0, which still leaves a string room for its terminator. A result of 0
// for the default case means that no native size is known here; TField::DataSize adds those for
// ftFMTBcd and ftTimeStamp.
size_t NativeFieldBufferSize(TFieldType dataType, int32_t size) noexcept {
  const size_t units = size > 0 ? static_cast<size_t>(size) : 0;
  switch (dataType) {
    case ftString:
    case ftFixedChar: return units + 1;
    case ftWideString: return (units + 1) * 2;
    case ftBoolean:
    case ftSmallint:
    case ftWord: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime: return 8;
    case ftBCD: return sizeof(TBcd);
    case ftGuid: return NativeGuidLength + 1;
    case ftBytes: return units;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftWideMemo: return 8;
    default: return 0;
  }
}

TDateTime NativeDateToDateTime(int32_t day) { return TimeStampToDateTime({0, day}); }

int32_t DateTimeToNativeDate(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

// DateDelta is the day number of TDateTime's day zero, so the result carries a time of day and no
// date: 43200000 milliseconds give 0.5.
TDateTime NativeTimeToDateTime(int32_t msecs) {
  return TimeStampToDateTime({msecs, DateDelta});
}

int32_t DateTimeToNativeTime(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

TDateTime NativeDateTimeToDateTime(double msecs) {
  return TimeStampToDateTime(MSecsToTimeStamp(msecs));
}

double DateTimeToNativeDateTime(TDateTime value) {
  return TimeStampToMSecs(DateTimeToTimeStamp(value));
}

// ===========================================================================
// The dataset framework

namespace {

// The first Count characters of code-page text (a character of a
// multi-byte code page is never split).
size_t LeftCharsLength(std::string_view text, int32_t count) {
  // A count of zero or less means no limit. Text with no more bytes than count cannot hold more
  // than count characters either, so the walk over the code page is needed only for longer text.
  if (count <= 0 || text.size() <= static_cast<size_t>(count)) return text.size();
  size_t pos = 0;
  for (int32_t i = 0; i < count && pos < text.size(); ++i)
    pos += CodePageCharLength(CP_ACP, text.substr(pos));
  return pos;
}

std::string LeftChars(std::string text, int32_t count) {
  text.resize(LeftCharsLength(text, count));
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
    // With count 1, a surrogate pair followed by a letter keeps both units of the pair and drops
    // the letter. A surrogate without its partner counts as one character.
    pos += pair ? 2 : 1;
  }
  text.resize(pos);
  return text;
}

bool IsTextType(TFieldType type) {
  switch (type) {
    case ftString: case ftFixedChar: case ftMemo: case ftFmtMemo:
    case ftWideString: case ftFixedWideChar: case ftWideMemo:
      return true;
    default:
      return false;
  }
}

// Control characters go as well as blanks, since everything up to the space is dropped. The casts
// to unsigned keep bytes above 127 from comparing as negative and being trimmed too.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// A native buffer for one value, on the stack when it is small.
class TValueBuffer {
public:
  // Up to 64 bytes live inside the object, larger values on the heap. The zeroing matters:
  // VariantToNative writes only as much as the value has, and the rest of a fixed-length field
  // must not carry leftover stack bytes into the record.
  explicit TValueBuffer(size_t size) : FSize(size) {
    if (size > sizeof FSmall) FLarge.resize(size);
    std::memset(Data(), 0, size);
  }
  // The address is worked out at each call and not stored, so it still points into the right
  // object after the buffer has been copied or moved.
  uint8_t* Data() { return FSize > sizeof FSmall ? FLarge.data() : FSmall; }

private:
  size_t FSize;
  alignas(8) uint8_t FSmall[64];
  std::vector<uint8_t> FLarge;
};

// Visit(name) for each name of a ';'-separated list, blanks around it
// dropped, in place.
template <class TVisit>
void ForEachFieldName(std::string_view fields, const TVisit& visit) {
  // The list " ID ; ;Name" visits "ID" and "Name": an entry that is empty after trimming is
  // skipped. The names are views into the caller's text and last no longer than it does;
  // SplitFieldNames makes copies for that reason.
  while (!fields.empty()) {
    const size_t end = fields.find(';');
    const std::string_view name = Trimmed(fields.substr(0, end));
    if (!name.empty()) visit(name);
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
}

}  // namespace

// For these types GetFieldValue and SetFieldValue use a BLOB stream in place of the native buffer,
// unless the field is calculated.
bool IsBlobType(TFieldType type) {
  switch (type) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary: case ftWideMemo:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> SplitFieldNames(std::string_view fields) {
  std::vector<std::string> names;
  ForEachFieldName(fields, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

// ---------------------------------------------------------------------------
// Field definitions

void TFieldDefs::Add(std::string_view name, TFieldType dataType, int32_t size,
                     bool required) {
  // The test comes before the entry is appended, so a refused name leaves the list unchanged.
  // FieldNo is the one-based position: the third definition gets 3, and BindFields later copies
  // that number to the field of the same name.
  if (IndexOf(name) >= 0) throw EDatabaseError(Format(SDuplicateFieldName, name));
  FItems.emplace_back(name, dataType, size, required);
  FItems.back().FieldNo = Count();
}

// The entry is appended before the caller fills it in through the reference, so the duplicate test
// of Add does not take place here.
TFieldDef& TFieldDefs::AddFieldDef() {
  FItems.emplace_back();
  FItems.back().FieldNo = Count();
  return FItems.back();
}

const TFieldDef& TFieldDefs::Items(int32_t index) const {
  if (index < 0 || index >= Count()) TStringList::Error(SListIndexError, index);
  return FItems[static_cast<size_t>(index)];
}

TFieldDef& TFieldDefs::Items(int32_t index) {
  if (index < 0 || index >= Count()) TStringList::Error(SListIndexError, index);
  return FItems[static_cast<size_t>(index)];
}

int32_t TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameFieldName(FItems[i].Name, name)) return static_cast<int32_t>(i);
  return -1;
}

const TFieldDef* TFieldDefs::Find(std::string_view name) const {
  const int32_t i = IndexOf(name);
  return i < 0 ? nullptr : &FItems[static_cast<size_t>(i)];
}

// ---------------------------------------------------------------------------
// Index definitions

TIndexDef& TIndexDefs::Add(std::string_view name, std::string_view fields,
                           TIndexOptions options) {
  if (IndexOf(name) >= 0) throw EDatabaseError(Format(SDuplicateIndexName, name));
  FItems.push_back({std::string(name), std::string(fields), {}, {}, options});
  return FItems.back();
}

const TIndexDef& TIndexDefs::Items(int32_t index) const {
  if (index < 0 || index >= Count()) TStringList::Error(SListIndexError, index);
  return FItems[static_cast<size_t>(index)];
}

int32_t TIndexDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameFieldName(FItems[i].Name, name)) return static_cast<int32_t>(i);
  return -1;
}

const TIndexDef& TIndexDefs::Find(std::string_view name) const {
  const int32_t i = IndexOf(name);
  if (i < 0) throw EDatabaseError(Format(SIndexNotFound, name));
  return FItems[static_cast<size_t>(i)];
}

// An index fits when its leading fields are the wanted ones in the same order. For "A;B" an index
// on "A;B" is returned at once, one on "A;B;C" is kept in reserve, and one on "B;A" does not fit.
// Expression indexes are passed over, and the case option must equal the one asked for.
const TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields,
                                               bool caseInsensitive) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  if (wanted.empty()) return nullptr;
  const TIndexDef* partial = nullptr;
  for (const TIndexDef& def : FItems) {
    if (HasIndexOpt(def.Options, ixExpression)) continue;
    if (HasIndexOpt(def.Options, ixCaseInsensitive) != caseInsensitive) continue;
    const std::vector<std::string> have = SplitFieldNames(def.Fields);
    if (have.size() < wanted.size()) continue;
    if (!std::equal(wanted.begin(), wanted.end(), have.begin(),
                    [](const std::string& a, const std::string& b) {
                      return SameFieldName(a, b);
                    }))
      continue;
    if (have.size() == wanted.size()) return &def;
    // Of several longer indexes the first defined is kept; the loop goes on because an exact match
    // may still follow.
    if (!partial) partial = &def;
  }
  return partial;
}

// Case-sensitive indexes are tried first as a group, so one that merely starts with the wanted
// fields is chosen over a case-insensitive index that matches them exactly.
const TIndexDef& TIndexDefs::FindIndexForFields(std::string_view fields) const {
  if (const TIndexDef* def = GetIndexForFields(fields, false)) return *def;
  if (const TIndexDef* def = GetIndexForFields(fields, true)) return *def;
  throw EDatabaseError(Format(SNoIndexForFields, fields));
}

// ---------------------------------------------------------------------------
// Fields

size_t TFieldNameHash::operator()(std::string_view name) const noexcept {
  // Letters A to Z are lowered before they are mixed in, so "Name" and "NAME" get the same hash. A
  // map that treats such names as equal needs this, since equal keys must have equal hashes. Other
  // bytes enter unchanged, so only ASCII case is ignored.
  uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    h = (h ^ static_cast<uint8_t>(lower)) * 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

TField::TField(TFieldType dataType, int32_t size) : FDataType(dataType), FSize(size) {}

std::string TField::ClassName() const { return "TField"; }

// The dataset finds fields through an index built from their names. FieldListChanged rebuilds it;
// without that the field would still be found under its old name and not under the new one.
void TField::SetFieldName(std::string_view value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldName = value;
  if (FDataSet) FDataSet->FieldListChanged();
}

void TField::SetSize(int32_t value) {
  if (FDataSet) FDataSet->CheckInactive();
  FSize = value;
}

void TField::SetFieldKind(TFieldKind value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldKind = value;
}

int32_t TField::Index() const {
  if (!FDataSet) return -1;
  for (int32_t i = 0; i < FDataSet->FieldCount(); ++i)
    if (&FDataSet->Fields(i) == this) return i;
  return -1;
}

size_t TField::DataSize() const {
  switch (FDataType) {
    case ftFMTBcd: return sizeof(TBcd);
    case ftTimeStamp: return 8;
    default: return NativeFieldBufferSize(FDataType, FSize);
  }
}

// False means either no dataset or no value, and the buffer is then not to be used. The callers
// here pass one of DataSize() bytes.
bool TField::GetData(void* buffer) const {
  return FDataSet && FDataSet->GetFieldData(const_cast<TField&>(*this), buffer);
}

// A null buffer stands for a null value, which is how SetFieldValue clears a field.
void TField::SetData(const void* buffer) {
  if (!FDataSet) throw EDatabaseError(Format(SFieldNotFound, FFieldName));
  FDataSet->SetFieldData(*this, buffer);
}

// The active record's native buffer of a field whose value the dataset
// keeps there.
class TField::TNativeRead {
public:
  // With FBytesInPlace the pointer leads straight into the record buffer and nothing is copied, so
  // it must not be kept once the dataset may move or reload its records. Otherwise GetFieldData
  // fills a buffer of FNativeSize bytes owned by this object. Both rely on the flags and size that
  // BindFields sets at opening.
  explicit TNativeRead(const TField& field) : FField(field) {
    if (field.FBytesInPlace) {
      FData = field.FDataSet->NativeFieldBytes(field);
      FHasValue = FData != nullptr;
      return;
    }
    FBuffer.emplace(field.FNativeSize);
    FData = FBuffer->Data();
    FHasValue = field.FDataSet->GetFieldData(const_cast<TField&>(field), FBuffer->Data());
  }
  bool HasValue() const { return FHasValue; }
  // Valid when HasValue.
  const uint8_t* Data() { return FData; }
  // T is not checked against the field: the caller picks the type that matches the field's native
  // layout and calls this only when HasValue is true, since FData may be null otherwise.
  template <class T>
  T Get() {
    return ReadNativeField<T>(FData);
  }
  // The value of an integer field; False for the other types.
  bool GetInteger(int64_t& value) {
    switch (FField.DataType()) {
      case ftInteger: case ftAutoInc: value = Get<int32_t>(); return true;
      case ftSmallint: value = Get<int16_t>(); return true;
      case ftWord: value = Get<uint16_t>(); return true;
      case ftLargeint: value = Get<int64_t>(); return true;
      default: return false;
    }
  }
  // What Value reads from the same buffer. Bytes in place are copied out
  // first: NativeToVariant may read the whole native buffer.
  Variant Value() {
    if (!FBuffer) {
      FBuffer.emplace(FField.FNativeSize);
      if (!FField.FDataSet->GetFieldData(const_cast<TField&>(FField), FBuffer->Data()))
        return Variant::Null();
    }
    Variant v = FField.NativeToVariant(FBuffer->Data());
    // An unassigned Variant becomes Null, so the getters have to test for one kind of missing
    // value only.
    return v.IsEmpty() ? Variant::Null() : v;
  }

private:
  const TField& FField;
  std::optional<TValueBuffer> FBuffer;
  const uint8_t* FData = nullptr;
  bool FHasValue = false;
};

// A value of the field's own kind into the native buffer, as SetValue
// would store it after Coerce.
class TField::TNativeWrite {
public:
  // The buffer starts zeroed and reaches the dataset only through Store. If preparing the value
  // raises, the object goes away and the record is unchanged.
  explicit TNativeWrite(TField& field) : FField(field), FBuffer(field.FNativeSize) {}
  uint8_t* Data() { return FBuffer.Data(); }
  void Store() { FField.FDataSet->SetFieldData(FField, FBuffer.Data()); }
  template <class T>
  void Store(T value) {
    WriteNativeField(FBuffer.Data(), value);
    Store();
  }

private:
  TField& FField;
  TValueBuffer FBuffer;
};

// Answers how many bytes of text the field takes: first at most FSize characters, then at most the
// native buffer less its terminator. With one byte per character, 30 bytes in a field of size 20
// give 20 without a scan. In a multi-byte code page the text is walked, so that the cut falls
// between characters.
size_t TField::FitText(std::string_view text) const {
  if (FNativeSize == 0) return 0;
  const size_t room = FNativeSize - 1;
  // Looked up again only when the process code page changes.
  const uint32_t codePage = GetDefaultCodePage();
  if (codePage != FTextCodePage) {
    TCodePageInfo info;
    // A code page that cannot be looked up is treated as multi-byte, which takes the slower route
    // that respects character boundaries.
    FSingleByteText = GetCodePageInfo(codePage, info) && info.MaxCharSize == 1;
    FTextCodePage = codePage;
  }
  size_t n = text.size();
  if (FSingleByteText) {
    if (FSize > 0) n = std::min(n, static_cast<size_t>(FSize));
    return std::min(n, room);
  }
  return CodePageCharBoundary(CP_ACP, text.substr(0, LeftCharsLength(text, FSize)), room);
}

bool TField::IsNull() const {
  // A bound field is answered from the record without building a Variant. Apart from the two BCD
  // types, which are converted as well, a value that is present is not null.
  if (FNativeValue) {
    TNativeRead read(*this);
    if (!read.HasValue()) return true;
    // A damaged BCD value raises as Value does.
    return (FDataType == ftBCD || FDataType == ftFMTBcd) && read.Value().IsNull();
  }
  return Value().IsNull();
}

// A field without a dataset, without a value or with an unassigned one comes back as Null, so
// callers test IsNull alone.
Variant TField::Value() const {
  Variant v;
  if (!FDataSet || !FDataSet->GetFieldValue(const_cast<TField&>(*this), v) ||
      v.IsEmpty())
    return Variant::Null();
  return v;
}

void TField::SetValue(const Variant& value) {
  if (!FDataSet) throw EDatabaseError(Format(SFieldNotFound, FFieldName));
  // Coerce runs before the dataset sees anything, so a value that cannot be converted raises while
  // the record is still unchanged.
  FDataSet->SetFieldValue(*this, Coerce(value));
}

void TField::Validate(const void*) {
  if (OnValidate) OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

// Gives the value the field's own kind, which the dataset's storing code relies on. Text is cut to
// FSize characters, so "abcdef" becomes "abc" in a field of size 3, while a size of zero or less
// leaves it whole. ftDate loses the time of day and ftTime loses the day.
Variant TField::Coerce(const Variant& value) const {
  if (value.IsNullOrEmpty()) return Variant::Null();
  switch (FDataType) {
    case ftString: case ftFixedChar: case ftMemo: case ftFmtMemo: case ftGuid:
      return Variant(LeftChars(value.AsString(), FSize));
    case ftWideString: case ftFixedWideChar: case ftWideMemo:
      return Variant(LeftChars(value.AsWideString(), FSize));
    case ftSmallint:
      return Variant::FromSmallint(value.AsSmallint());
    case ftWord:
      return Variant::FromWord(value.AsWord());
    case ftInteger: case ftAutoInc:
      return Variant(value.AsInteger());
    case ftLargeint:
      return Variant(value.AsInt64());
    case ftBoolean:
      return Variant(value.AsBoolean());
    case ftFloat: case ftCurrency:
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
    case ftVariant:
      return value;
    default:
      // Binary fields keep the bytes they are given.
      if (value.IsByteArray()) return value;
      // Text assigned to a binary field stays a string here; SetFieldValue writes its bytes to the
      // BLOB stream through StrRef.
      return Variant(value.AsString());
  }
}

Variant TField::NativeToVariant(const void* buffer) const {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  switch (FDataType) {
    case ftString: case ftFixedChar: case ftGuid: {
      // The search stops one byte before the end of the buffer. Text that fills the field without
      // a zero byte is therefore read to its full length and not beyond the buffer.
      const size_t max = DataSize() > 0 ? DataSize() - 1 : 0;
      const auto* end = static_cast<const uint8_t*>(std::memchr(bytes, 0, max));
      return Variant(std::string(reinterpret_cast<const char*>(bytes),
                                 end ? static_cast<size_t>(end - bytes) : max));
    }
    case ftWideString: case ftFixedWideChar: {
      // The unit for the terminator is taken off: an ftWideString of size 10 has 22 bytes, which
      // is 11 units, so at most 10 are read.
      const size_t max = DataSize() / 2 > 0 ? DataSize() / 2 - 1 : 0;
      std::u16string text;
      for (size_t i = 0; i < max; ++i) {
        const char16_t c = ReadNativeField<char16_t>(bytes + 2 * i);
        if (c == 0) break;
        text.push_back(c);
      }
      return Variant(std::move(text));
    }
    case ftBoolean: return Variant(ReadNativeBoolean(bytes));
    case ftSmallint: return Variant::FromSmallint(ReadNativeField<int16_t>(bytes));
    case ftWord: return Variant::FromWord(ReadNativeField<uint16_t>(bytes));
    case ftInteger: case ftAutoInc: return Variant(ReadNativeField<int32_t>(bytes));
    case ftLargeint: return Variant(ReadNativeField<int64_t>(bytes));
    case ftFloat: case ftCurrency: return Variant(ReadNativeField<double>(bytes));
    case ftBCD: {
      const auto bcd = ReadNativeField<TBcd>(bytes);
      Currency c;
      // A malformed value and one that does not convert to Currency both raise, so a damaged
      // record does not show up as zero.
      if (!bcd.IsValid() || !BCDToCurr(bcd, c)) throw EBcdError("Invalid BCD value");
      return Variant(c);
    }
    case ftFMTBcd: {
      const auto bcd = ReadNativeField<TBcd>(bytes);
      if (!bcd.IsValid()) throw EBcdError("Invalid BCD value");
      return Variant(bcd);
    }
    case ftDate:
      return Variant::FromDateTime(NativeDateToDateTime(ReadNativeField<int32_t>(bytes)));
    case ftTime:
      return Variant::FromDateTime(NativeTimeToDateTime(ReadNativeField<int32_t>(bytes)));
    case ftDateTime: case ftTimeStamp:
      return Variant::FromDateTime(NativeDateTimeToDateTime(ReadNativeField<double>(bytes)));
    case ftBytes: return Variant::FromBytes(bytes, DataSize(), 0);
    default: return Variant::Null();
  }
}

// Expects a zeroed buffer of DataSize() bytes, as TValueBuffer provides: short byte values leave
// the tail untouched, and text writes no further than its terminator. Null must be dealt with
// before the call, as SetFieldValue does by passing a null pointer to SetFieldData.
void TField::VariantToNative(const Variant& value, void* buffer) const {
  auto* bytes = static_cast<uint8_t*>(buffer);
  const size_t size = DataSize();
  switch (FDataType) {
    case ftString: case ftFixedChar: case ftGuid: {
      const std::string text = value.AsString();
      // One byte is kept for the terminator. A multi-byte character that would cross the limit is
      // dropped whole, so the stored text does not end in half a character.
      const size_t n = size > 0 ? CodePageCharBoundary(CP_ACP, text, size - 1) : 0;
      std::memcpy(bytes, text.data(), n);
      if (size > 0) bytes[n] = 0;
      break;
    }
    case ftWideString: case ftFixedWideChar: {
      const std::u16string text = value.AsWideString();
      const size_t n = std::min(text.size(), size / 2 > 0 ? size / 2 - 1 : 0);
      for (size_t i = 0; i < n; ++i) WriteNativeField<char16_t>(bytes + 2 * i, text[i]);
      if (size >= 2) WriteNativeField<char16_t>(bytes + 2 * n, 0);
      break;
    }
    case ftBoolean: WriteNativeBoolean(bytes, value.AsBoolean()); break;
    case ftSmallint: WriteNativeField(bytes, value.AsSmallint()); break;
    case ftWord: WriteNativeField(bytes, value.AsWord()); break;
    case ftInteger: case ftAutoInc: WriteNativeField(bytes, value.AsInteger()); break;
    case ftLargeint: WriteNativeField(bytes, value.AsInt64()); break;
    case ftFloat: case ftCurrency: WriteNativeField(bytes, value.AsDouble()); break;
    case ftBCD: {
      TBcd bcd{};
      if (!CurrToBCD(value.AsCurrency(), bcd)) throw EBcdError("Invalid BCD value");
      WriteNativeField(bytes, bcd);
      break;
    }
    case ftFMTBcd: WriteNativeField(bytes, value.AsBcd()); break;
    case ftDate: WriteNativeField(bytes, DateTimeToNativeDate(value.AsDateTime())); break;
    case ftTime: WriteNativeField(bytes, DateTimeToNativeTime(value.AsDateTime())); break;
    case ftDateTime: case ftTimeStamp:
      WriteNativeField(bytes, DateTimeToNativeDateTime(value.AsDateTime()));
      break;
    case ftBytes:
      // A value that is not bytes leaves the buffer zeroed.
      if (value.IsByteArray() && !value.BytesRef().empty())
        std::memcpy(bytes, value.BytesRef().data(), std::min(size, value.BytesRef().size()));
      break;
    default:
      // Reading such a type gives Null, but a value to be written has nowhere to go, so this
      // raises and does not drop it silently.
      throw EDatabaseError(Format("Field '%s' has no buffer for its value", FFieldName));
  }
}

std::string TField::AsString() const {
  if (FNativeValue) {
    switch (FDataType) {
      case ftString: case ftFixedChar: case ftGuid: {
        TNativeRead read(*this);
        if (!read.HasValue()) return {};
        // The same limit and the same stop at the first zero byte as in NativeToVariant, so this
        // shortcut and the route through Value return equal text.
        const size_t max = FNativeSize > 0 ? FNativeSize - 1 : 0;
        const auto* bytes = read.Data();
        const auto* end = static_cast<const uint8_t*>(std::memchr(bytes, 0, max));
        return std::string(reinterpret_cast<const char*>(bytes),
                           end ? static_cast<size_t>(end - bytes) : max);
      }
      default:
        break;
    }
  }
  const Variant v = Value();
  if (v.IsNull()) return {};
  if (v.IsByteArray()) {
    const auto& bytes = v.BytesRef();
    return std::string(bytes.begin(), bytes.end());
  }
  // To a Variant a date and a time are both plain date-times, so only the field type can tell
  // which half should be shown.
  switch (FDataType) {
    case ftDate: return DateToStr(v.AsDateTime());
    case ftTime: return TimeToStr(v.AsDateTime());
    default: return v.AsString();
  }
}

void TField::SetAsString(std::string_view value) {
  if (FNativeValue &&
      (FDataType == ftString || FDataType == ftFixedChar || FDataType == ftGuid)) {
    // The bytes go to the native buffer without a Variant between. FitText makes the cuts that
    // Coerce and VariantToNative make one after the other on the longer route.
    TNativeWrite write(*this);
    const size_t n = FitText(value);
    // An empty view may hold a null pointer, which memcpy must not be given; the terminator below
    // still makes the value an empty text and not null.
    if (n > 0) std::memcpy(write.Data(), value.data(), n);
    if (FNativeSize > 0) write.Data()[n] = 0;
    write.Store();
    return;
  }
  if (IsTextType(FDataType) || FDataType == ftGuid) {
    SetValue(Variant(value));
    return;
  }
  // Text and GUID fields have returned by now and store an empty string as such. For numbers,
  // dates and the rest it cannot be parsed, so it clears the field.
  if (value.empty()) {
    Clear();
    return;
  }
  switch (FDataType) {
    case ftSmallint: case ftWord: case ftInteger: case ftLargeint: case ftAutoInc:
      // The text is parsed at 64 bits for all integer types; SetValue then narrows the number to
      // the field's own type in Coerce.
      SetValue(Variant(StrToInt64(value)));
      break;
    case ftFloat: case ftCurrency: case ftBCD:
      SetValue(Variant(StrToFloat(value)));
      break;
    case ftFMTBcd:
      SetValue(Variant(StrToBcd(value)));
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

std::u16string TField::AsWideString() const {
  const Variant v = Value();
  if (v.IsNull()) return {};
  // Wide text is handed out as it is, because a detour through the code page would lose characters
  // the page lacks. Other kinds go through AsString first, so dates and times look the same in
  // both forms.
  if (v.VarType() == varOleStr) return v.WideRef();
  return AnsiToWide(AsString());
}

void TField::SetAsWideString(std::u16string_view value) {
  // Text fields get the wide value itself, and Coerce converts it only where the field is a narrow
  // one. Other types are parsed from text, so they share the rules of SetAsString.
  if (IsTextType(FDataType)) {
    SetValue(Variant(std::u16string(value)));
    return;
  }
  SetAsString(WideToAnsi(value));
}

int32_t TField::AsInteger() const {
  // The common case first: an integer field's bytes in place.
  if (FBytesInPlace && (FDataType == ftInteger || FDataType == ftAutoInc)) {
    const uint8_t* bytes = FDataSet->NativeFieldBytes(*this);
    // No value reads as 0, as in the other numeric getters. A caller that must tell null from a
    // stored zero asks IsNull.
    return bytes ? ReadNativeField<int32_t>(bytes) : 0;
  }
  if (FNativeValue) {
    TNativeRead read(*this);
    if (!read.HasValue()) return 0;
    // A Largeint is range-checked by Variant.
    int64_t i = 0;
    // With Largeint left out, the integer came from a type of at most 32 bits, so the cast keeps
    // its value.
    if (FDataType != ftLargeint && read.GetInteger(i)) return static_cast<int32_t>(i);
    const Variant v = read.Value();
    return v.IsNull() ? 0 : v.AsInteger();
  }
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsInteger();
}

void TField::SetAsInteger(int32_t value) {
  if (FNativeValue) {
    switch (FDataType) {
      case ftInteger: case ftAutoInc: TNativeWrite(*this).Store(value); return;
      case ftLargeint: TNativeWrite(*this).Store(int64_t{value}); return;
      case ftFloat: case ftCurrency: TNativeWrite(*this).Store(static_cast<double>(value)); return;
      // Smallint and Word fields come here as well: the value may not fit them, so it goes through
      // SetValue and is converted by Coerce.
      default: break;
    }
  }
  SetValue(Variant(value));
}

int64_t TField::AsLargeInt() const {
  if (FNativeValue) {
    TNativeRead read(*this);
    if (!read.HasValue()) return 0;
    int64_t i = 0;
    if (read.GetInteger(i)) return i;
    const Variant v = read.Value();
    return v.IsNull() ? 0 : v.AsInt64();
  }
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsInt64();
}

void TField::SetAsLargeInt(int64_t value) {
  if (FNativeValue && FDataType == ftLargeint) {
    TNativeWrite(*this).Store(value);
    return;
  }
  SetValue(Variant(value));
}

double TField::AsFloat() const {
  if (FBytesInPlace && FDataType == ftFloat) {
    const uint8_t* bytes = FDataSet->NativeFieldBytes(*this);
    return bytes ? ReadNativeField<double>(bytes) : 0;
  }
  if (FNativeValue) {
    TNativeRead read(*this);
    if (!read.HasValue()) return 0;
    if (FDataType == ftFloat || FDataType == ftCurrency) return read.Get<double>();
    int64_t i = 0;
    // A double holds every integer only up to 2^53, so a larger Largeint may come out with its
    // last digits rounded.
    if (read.GetInteger(i)) return static_cast<double>(i);
    const Variant v = read.Value();
    return v.IsNull() ? 0 : v.AsDouble();
  }
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsDouble();
}

void TField::SetAsFloat(double value) {
  if (FNativeValue && (FDataType == ftFloat || FDataType == ftCurrency)) {
    TNativeWrite(*this).Store(value);
    return;
  }
  SetValue(Variant(value));
}

Currency TField::AsCurrency() const {
  const Variant v = Value();
  return v.IsNull() ? Currency() : v.AsCurrency();
}

bool TField::AsBoolean() const {
  if (FNativeValue && FDataType == ftBoolean) {
    TNativeRead read(*this);
    return read.HasValue() && ReadNativeBoolean(read.Data());
  }
  const Variant v = Value();
  return v.IsNull() ? false : v.AsBoolean();
}

void TField::SetAsBoolean(bool value) {
  if (FNativeValue && FDataType == ftBoolean) {
    TNativeWrite write(*this);
    WriteNativeBoolean(write.Data(), value);
    write.Store();
    return;
  }
  SetValue(Variant(value));
}

TDateTime TField::AsDateTime() const {
  if (FNativeValue) {
    switch (FDataType) {
      case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: {
        TNativeRead read(*this);
        // 0 is also a real TDateTime, midnight of day zero, so IsNull has to tell the two apart.
        if (!read.HasValue()) return 0;
        if (FDataType == ftDate) return NativeDateToDateTime(read.Get<int32_t>());
        if (FDataType == ftTime) return NativeTimeToDateTime(read.Get<int32_t>());
        return NativeDateTimeToDateTime(read.Get<double>());
      }
      default:
        break;
    }
  }
  const Variant v = Value();
  return v.IsNull() ? 0 : v.AsDateTime();
}

void TField::SetAsDateTime(TDateTime value) {
  if (FNativeValue) {
    switch (FDataType) {
      // DateOf here and TimeOf below drop the half that the field does not keep, as Coerce does,
      // so both routes store the same bytes.
      case ftDate: TNativeWrite(*this).Store(DateTimeToNativeDate(DateOf(value))); return;
      case ftTime: TNativeWrite(*this).Store(DateTimeToNativeTime(TimeOf(value))); return;
      case ftDateTime: case ftTimeStamp:
        TNativeWrite(*this).Store(DateTimeToNativeDateTime(value));
        return;
      default:
        break;
    }
  }
  SetValue(Variant::FromDateTime(value));
}

TBcd TField::AsBCD() const {
  const Variant v = Value();
  return v.IsNull() ? IntegerToBcd(0) : v.AsBcd();
}

// Several types share a class: a fixed-length text field is a TStringField whose FDataType is
// replaced after construction, and the getters go by that type and not by the class. Null is
// returned for a type without a field class, and CreateFields passes over such a column.
std::unique_ptr<TField> CreateFieldOfType(TFieldType dataType, int32_t size) {
  switch (dataType) {
    case ftString: return std::make_unique<TStringField>(size);
    case ftFixedChar: {
      auto f = std::make_unique<TStringField>(size);
      f->FDataType = ftFixedChar;
      return f;
    }
    case ftWideString: return std::make_unique<TWideStringField>(size);
    case ftFixedWideChar: {
      auto f = std::make_unique<TWideStringField>(size);
      f->FDataType = ftFixedWideChar;
      return f;
    }
    case ftSmallint: return std::make_unique<TSmallintField>();
    case ftInteger: return std::make_unique<TIntegerField>();
    case ftWord: return std::make_unique<TWordField>();
    case ftAutoInc: return std::make_unique<TAutoIncField>();
    case ftLargeint: return std::make_unique<TLargeintField>();
    case ftBoolean: return std::make_unique<TBooleanField>();
    case ftFloat: return std::make_unique<TFloatField>();
    case ftCurrency: return std::make_unique<TCurrencyField>();
    case ftBCD: return std::make_unique<TBCDField>(size);
    case ftFMTBcd: return std::make_unique<TFMTBCDField>(size);
    case ftDate: return std::make_unique<TDateField>();
    case ftTime: return std::make_unique<TTimeField>();
    case ftDateTime: return std::make_unique<TDateTimeField>();
    case ftTimeStamp: {
      auto f = std::make_unique<TDateTimeField>();
      f->FDataType = ftTimeStamp;
      return f;
    }
    case ftBytes: return std::make_unique<TBytesField>(size);
    case ftVarBytes: return std::make_unique<TVarBytesField>(size);
    // Without a size the field takes NativeGuidLength, the length for which NativeFieldBufferSize
    // reserves room.
    case ftGuid: return std::make_unique<TGuidField>(size > 0 ? size : NativeGuidLength);
    case ftVariant: return std::make_unique<TVariantField>();
    case ftBlob: case ftTypedBinary: case ftParadoxOle: case ftDBaseOle: {
      auto f = std::make_unique<TBlobField>(size);
      f->FDataType = dataType;
      return f;
    }
    case ftMemo: case ftFmtMemo: {
      auto f = std::make_unique<TMemoField>(size);
      f->FDataType = dataType;
      return f;
    }
    case ftWideMemo: return std::make_unique<TWideMemoField>(size);
    case ftGraphic: return std::make_unique<TGraphicField>(size);
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Data links

TDataLink::~TDataLink() { SetDataSource(nullptr); }

// The test for a circle comes first, so a refused source leaves the link where it was. FDataSource
// itself is changed by RemoveDataLink and AddDataLink, which both update the link's state: on
// moving between two open datasets it goes inactive and then active again.
void TDataLink::SetDataSource(TDataSource* value) {
  if (value == FDataSource) return;
  if (value && GetDetailDataSet() && value->IsLinkedTo(GetDetailDataSet()))
    throw EDatabaseError(SCircularDataLink);
  if (FDataSource) FDataSource->RemoveDataLink(this);
  if (value) value->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }

// A link shows at least one record. The dataset takes the largest count among its links, so
// raising one may enlarge the ring for all of them, while lowering one has no effect as long as
// another link needs more.
void TDataLink::SetBufferCount(int32_t value) {
  if (value < 1) value = 1;
  if (value == FBufferCount) return;
  FBufferCount = value;
  if (FActive) DataSet()->SetBufferCount(DataSet()->LinkBufferCount());
}

// The row inside the link's own window: with the active record at ring index 7 and a window that
// starts at 5, this is 2.
int32_t TDataLink::ActiveRecord() const {
  if (!FActive) return 0;
  return DataSet()->ActiveRecordIndex() - FFirstRecord;
}

// With 12 records in the ring, a window from index 5 and room for 10, 7 rows are filled.
int32_t TDataLink::RecordCount() const {
  if (!FActive) return 0;
  return std::min(DataSet()->BufferedRecords() - FFirstRecord, FBufferCount);
}

// The answer is the link's state after the call, not a result of the call: a change to dsEdit
// comes back through UpdateState and sets FEditing before this returns. It is false when the link
// is read-only.
bool TDataLink::Edit() {
  if (!ReadOnly && FDataSource) FDataSource->Edit();
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // While the link hands over its value, DataEvent drops the record changes this causes, so a
  // control is not refreshed in the middle of its own write. The flag is also reset on an
  // exception, or the link would go on ignoring such changes.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

void TDataLink::SetActive(bool value) {
  if (FActive == value) return;
  FActive = value;
  // The window starts over before ActiveChanged runs, because a handler may already ask for
  // ActiveRecord or RecordCount.
  FFirstRecord = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (FEditing == value) return;
  FEditing = value;
  EditingChanged();
}

void TDataLink::UpdateState() {
  // A disabled source reports dsInactive, so its links go inactive although the dataset itself
  // stays open. Activity is settled before editing, so EditingChanged finds FActive up to date.
  SetActive(FDataSource && FDataSource->State() != dsInactive);
  SetEditing(FDataSource && (FDataSource->State() == dsEdit ||
                             FDataSource->State() == dsInsert) && !ReadOnly);
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  // Keep the link's window of records around the active one.
  const int32_t active = DataSet()->ActiveRecordIndex();
  int32_t first = FFirstRecord;
  // With room for 5 records, a window at 0 and the active record at 7, first becomes 3 and the
  // active record takes the last row. The test below does the same at the upper edge, where the
  // active record takes the first row.
  if (active >= first + FBufferCount) first = active - FBufferCount + 1;
  if (active < first) first = active;
  if (first < 0) first = 0;
  const int32_t moved = first - FFirstRecord;
  FFirstRecord = first;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      // An event sent with 0 arrives as a null field and concerns the record as a whole.
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
      DataSetChanged();
      break;
    case deDataSetScroll:
      DataSetScrolled(static_cast<int32_t>(info) + moved);
      break;
    case deLayoutChange:
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Data sources

TDataSource::~TDataSource() {
  while (!FDataLinks.empty()) FDataLinks.back()->SetDataSource(nullptr);
  // Every link has removed itself from the list by now, so leaving the dataset has nobody left to
  // notify.
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == FDataSet) return;
  // A dataset whose chain of masters already leads through this source is refused before the old
  // one is released. Accepting it would make events and master values run in a circle.
  if (value && value->IsLinkedTo(this)) throw EDatabaseError(SCircularDataLink);
  if (FDataSet) FDataSet->RemoveDataSource(this);
  if (value) value->AddDataSource(this);
  UpdateState();
}

void TDataSource::SetEnabled(bool value) {
  FEnabled = value;
  UpdateState();
}

void TDataSource::UpdateState() {
  SetState(FEnabled && FDataSet ? FDataSet->State() : dsInactive);
}

void TDataSource::SetState(TDataSetState value) {
  if (value == FState) return;
  const TDataSetState prior = FState;
  // Stored before anyone is told, since the links work out their own state from State(). The data
  // change that follows on leaving dsInactive carries no field, because the whole record is new.
  FState = value;
  NotifyDataLinks(deUpdateState, 0);
  if (OnStateChange) OnStateChange(*this);
  if (prior == dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::AddDataLink(TDataLink* link) {
  FDataLinks.push_back(link);
  link->FDataSource = this;
  // The ring is enlarged before the link becomes active, so that the records the link wants can
  // already be loaded when ActiveChanged runs.
  if (FDataSet) FDataSet->SetBufferCount(FDataSet->LinkBufferCount());
  link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  // Cleared first, so that UpdateState below finds no source and turns the link inactive. The ring
  // is measured last, when this link no longer counts.
  link->FDataSource = nullptr;
  std::erase(FDataLinks, link);
  link->UpdateState();
  if (FDataSet) FDataSet->SetBufferCount(FDataSet->LinkBufferCount());
}

// Goes from this source to its dataset, then to the source from which that dataset takes its
// master, and so on. A master several levels up is therefore found as well as the nearest one.
bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  const TDataSource* source = this;
  // A chain longer than any real one means a loop: stop there.
  for (int depth = 0; source && depth < 4096; ++depth) {
    const TDataSet* ds = source->FDataSet;
    if (!ds) return false;
    if (ds == dataSet) return true;
    source = ds->GetDataSource();
  }
  return false;
}

void TDataSource::Edit() {
  // Only a browsing dataset is put into edit state; one that is already editing or inserting needs
  // nothing, and AutoEdit switched off leaves the start of an edit to an explicit call.
  if (AutoEdit && FState == dsBrowse && FDataSet) FDataSet->Edit();
}

void TDataSource::NotifyLinkTypes(TDataEvent event, intptr_t info, bool detailLinks) {
  // A link may leave while it hears: walk a copy, skip those gone.
  const std::vector<TDataLink*> links = FDataLinks;
  for (TDataLink* link : links)
    if (std::ranges::find(FDataLinks, link) != FDataLinks.end() &&
        (dynamic_cast<TDetailDataLink*>(link) != nullptr) == detailLinks)
      link->DataEvent(event, info);
}

void TDataSource::NotifyDataLinks(TDataEvent event, intptr_t info) {
  // Detail datasets follow the master before the other users redraw.
  NotifyLinkTypes(event, info, true);
  NotifyLinkTypes(event, info, false);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (FState == dsInactive) return;
  // The links hear first, so on deUpdateRecord the controls have handed over their values by the
  // time OnUpdateData runs and can adjust them.
  NotifyDataLinks(event, info);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange)
        OnDataChange(*this, event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Master links

void TMasterDataLink::SetFieldNames(std::string_view value) {
  if (value == FFieldNames) return;
  FFieldNames = value;
  UpdateFields();
}

void TMasterDataLink::UpdateFields() {
  // Emptied before the lookup: if GetFieldList raises for an unknown name, the link has no fields
  // and RecordChanged does nothing. On success OnMasterChange is called at once, so the detail
  // matches the master without waiting for it to move.
  FFields.clear();
  if (Active() && !FFieldNames.empty()) {
    FFields = DataSet()->GetFieldList(FFieldNames);
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::ActiveChanged() { UpdateFields(); }

void TMasterDataLink::LayoutChanged() { UpdateFields(); }

void TMasterDataLink::CheckBrowseMode() {
  // The detail posts its pending change before the master moves on.
  if (FDetail && FDetail->Active()) FDetail->CheckBrowseMode();
}

// A change without a field concerns the whole record and passes; a change of one field counts only
// if it is among the linking fields. In dsSetKey the values being typed are search keys and not a
// record, so the detail stays where it is.
void TMasterDataLink::RecordChanged(TField* field) {
  if (!OnMasterChange || FFields.empty()) return;
  if (DataSource() && DataSource()->State() == dsSetKey) return;
  if (field && std::ranges::find(FFields, field) == FFields.end()) return;
  OnMasterChange();
}

// ---------------------------------------------------------------------------
// The dataset: fields

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() {
  // The descendant closes in its own destructor: its buffers and cursor
  // are out of reach from here.
  FState = dsInactive;
  while (!FDataSources.empty()) FDataSources.back()->SetDataSet(nullptr);
}

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (Active()) throw EDatabaseError(SDataSetOpen);
}

void TDataSet::CheckBiDirectional() const {
  if (FIsUniDirectional) throw EDatabaseError(SDataSetUnidirectional);
}

TField& TDataSet::Fields(int32_t index) const {
  if (index < 0 || index >= FieldCount()) TStringList::Error(SListIndexError, index);
  return *FFields[static_cast<size_t>(index)];
}

// A missing name gives null here, while FieldByName raises for it.
TField* TDataSet::FindField(std::string_view name) const {
  const auto it = FFieldIndex.find(name);
  return it == FFieldIndex.end() ? nullptr : it->second;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  if (TField* f = FindField(name)) return *f;
  throw EDatabaseError(Format(SFieldNotFound, name));
}

TField* TDataSet::FindFieldByNumber(int32_t fieldNo) const {
  for (const auto& f : FFields)
    if (f->FFieldNo == fieldNo && f->FFieldKind == fkData) return f.get();
  return nullptr;
}

std::vector<TField*> TDataSet::GetFieldList(std::string_view fieldNames) const {
  std::vector<TField*> fields;
  ForEachFieldName(fieldNames, [&](std::string_view name) { fields.push_back(&FieldByName(name)); });
  return fields;
}

// Takes ownership. The checks come before the move, so a refused field leaves the dataset
// unchanged. A field added this way is still there after closing, because only CreateFields marks
// the list as one to be dropped.
TField& TDataSet::AddField(std::unique_ptr<TField> field) {
  CheckInactive();
  if (FindField(field->FieldName()))
    throw EDatabaseError(Format(SDuplicateFieldName, field->FieldName()));
  field->FDataSet = this;
  FFields.push_back(std::move(field));
  FieldListChanged();
  return *FFields.back();
}

void TDataSet::ClearFields() {
  CheckInactive();
  // The index holds plain pointers to the fields, so it is emptied before they are destroyed.
  FFieldIndex.clear();
  FFields.clear();
  FDefaultFields = false;
}

void TDataSet::FieldListChanged() {
  FFieldIndex.clear();
  // emplace does not replace an entry, so if a name occurs twice the first field in the list keeps
  // it.
  for (const auto& f : FFields) FFieldIndex.emplace(f->FieldName(), f.get());
}

void TDataSet::UpdateFieldDefs() {
  // The mark is set only after the definitions have been read, so an attempt that raises is
  // repeated by the next call. For a closed dataset OpenCursor(true) reads the definitions and
  // stops there.
  if (FFieldDefs.Updated) return;
  if (Active()) {
    InternalInitFieldDefs();
  } else {
    OpenCursor(true);
  }
  FFieldDefs.Updated = true;
}

std::unique_ptr<TField> TDataSet::CreateField(const TFieldDef& def) {
  auto field = CreateFieldOfType(def.DataType, def.Size);
  if (!field) return nullptr;
  field->FFieldName = def.Name;
  field->FRequired = def.Required || HasFieldAttr(def.Attributes, faRequired);
  field->FReadOnly = HasFieldAttr(def.Attributes, faReadonly);
  field->FVisible = !HasFieldAttr(def.Attributes, faHiddenCol);
  field->FFieldNo = def.FieldNo;
  if (def.InternalCalcField) field->FFieldKind = fkInternalCalc;
  return field;
}

// A definition without a field class is skipped, so positions in FFields can run behind those in
// FFieldDefs; FFieldNo keeps the tie between field and column.
void TDataSet::CreateFields() {
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    const TFieldDef& def = FFieldDefs.Items(i);
    auto field = CreateField(def);
    if (!field) continue;
    field->FDataSet = this;
    FFields.push_back(std::move(field));
  }
  FDefaultFields = true;
  FieldListChanged();
}

void TDataSet::BindFields(bool binding) {
  FCalcFieldCount = 0;
  FCalcFieldsSize = 0;
  FInternalCalcFields = false;
  // Switched off before anything below can raise: after a type mismatch no field still reads
  // record bytes by an old layout. For binding false this is the point of the call, since the
  // record buffers are gone by then.
  for (const auto& f : FFields) f->FNativeValue = f->FBytesInPlace = false;
  if (!binding) return;
  for (const auto& f : FFields) {
    if (f->Calculated()) {
      // Calculated fields are laid out one after another in an area of their own, each taking its
      // data size and one byte more. An integer at offset 0 takes 5 bytes, so the next field
      // starts at 5.
      f->FOffset = FCalcFieldsSize;
      f->FFieldNo = 0;
      FCalcFieldsSize += static_cast<int32_t>(f->DataSize()) + 1;
      ++FCalcFieldCount;
      continue;
    }
    if (f->FFieldKind == fkInternalCalc) FInternalCalcFields = true;
    // A persistent field takes its place in the record from its definition.
    if (const TFieldDef* def = FFieldDefs.Find(f->FieldName())) {
      f->FFieldNo = def->FieldNo;
      // The getters read record bytes by the field's own type, so a type other than the column's
      // would misread them. Text types may differ from one another.
      if (f->FDataType != def->DataType && !(IsTextType(f->FDataType) && IsTextType(def->DataType)))
        throw EDatabaseError(Format("Type mismatch for field '%s'", f->FieldName()));
      if (IsTextType(f->FDataType) || f->FDataType == ftBytes) f->FSize = def->Size;
    }
  }
  for (const auto& f : FFields) {
    // A second pass, because DataSize depends on the sizes that the first one took from the
    // definitions. Reading in place is considered only for values that are in the buffer at all.
    f->FNativeValue = FieldValueInBuffer(*f);
    f->FNativeSize = f->DataSize();
    f->FBytesInPlace = f->FNativeValue && FieldBytesInPlace(*f);
  }
}

bool TDataSet::FieldValueInBuffer(const TField& field) const {
  // The types whose values NativeToVariant reads from the buffer.
  switch (field.DataType()) {
    case ftString: case ftFixedChar: case ftGuid: case ftWideString: case ftFixedWideChar:
    case ftBoolean: case ftSmallint: case ftWord: case ftInteger: case ftAutoInc:
    case ftLargeint: case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd:
    case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: case ftBytes:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The dataset: opening and closing

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    DoBeforeOpen();
    // In this state SetBufferCount allocates the ring; for an inactive dataset it would merely
    // note the count.
    FState = dsOpening;
    try {
      OpenCursor(false);
    } catch (...) {
      FState = dsInactive;
      // The failure may have come after the cursor was opened, so it is closed again. An error
      // while closing is swallowed, so that the caller gets the one that stopped the opening.
      if (IsCursorOpen()) {
        try {
          CloseCursor();
        } catch (...) {
        }
      }
      throw;
    }
    FState = dsInactive;
    // Nothing to show (a statement without result): the dataset stays
    // closed.
    if (!IsCursorOpen()) return;
    SetState(dsBrowse);
    DoAfterOpen();
  } else {
    // Closing discards a pending edit and does not post it; a caller who wants it stored posts
    // first.
    if (FState == dsEdit || FState == dsInsert || FState == dsSetKey) Cancel();
    DoBeforeClose();
    // The users of the data hear of the closing while the buffers still exist, and only then does
    // CloseCursor free them.
    SetState(dsInactive);
    CloseCursor();
    DoAfterClose();
  }
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
    return;
  }
  DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  InternalOpen();
  // The ring must exist before the first record is read, since each read goes through its scratch
  // buffer.
  SetBufferCount(LinkBufferCount());
  ClearBuffers();
  if (GetNextRecord()) GetNextRecords();
  // Set after loading, because ActivateBuffers clears both marks. An empty result stands at both
  // ends at once.
  FBOF = true;
  FEOF = FRecordCount == 0;
}

void TDataSet::DoAfterOpen() {
  Fire(AfterOpen);
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::CloseCursor() {
  // Buffers go back before the descendant drops what they came from.
  FreeBuffers();
  FBufferCount = 0;
  ClearBuffers();
  InternalClose();
  BindFields(false);
  // Only the fields made from the definitions go; persistent ones stay for the next opening, when
  // BindFields ties them to the columns again.
  if (FDefaultFields) {
    FFieldIndex.clear();
    FFields.clear();
    FDefaultFields = false;
  }
}

void TDataSet::InternalHandleException() {}

void TDataSet::InternalPost() { CheckRequiredFields(); }

// Only stored fields that can be written are tested: calculated and read-only ones are exempt.
// InternalPost calls this, so the error arises within CheckOperation and reaches OnPostError.
void TDataSet::CheckRequiredFields() {
  for (const auto& f : FFields)
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull())
      throw EDatabaseError(Format(SFieldRequired, f->DisplayName()));
}

// ---------------------------------------------------------------------------
// The dataset: state and events

void TDataSet::SetState(TDataSetState value) {
  if (value == FState) return;
  FState = value;
  // Each new state starts unmodified. This comes before the event, so a value written by a handler
  // that hears of the state marks the record as modified.
  FModified = false;
  DataEvent(deUpdateState, 0);
}

// Changes the state without telling anyone: the raised FDisableCount silences DataEvent until
// RestoreState lowers it. The two calls must be paired, on exceptions too, or the data sources
// would hear nothing more.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState prior = FState;
  FState = value;
  ++FDisableCount;
  return prior;
}

void TDataSet::RestoreState(TDataSetState value) {
  FState = value;
  --FDisableCount;
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case deFieldChange: {
      auto* field = reinterpret_cast<TField*>(info);
      if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) {
        FModified = true;
        field->Modified = true;
      }
      if (FState != dsSetKey) {
        // Only a stored field triggers a recalculation. A handler that assigns calculated fields
        // comes through here as well, and would start the calculation again without end if their
        // kind were not tested.
        if (AutoCalcFields && HasCalcFields() && field->FieldKind() == fkData &&
            (FState == dsEdit || FState == dsInsert))
          GetCalcFields(ActiveBuffer());
        field->Change();
      }
      break;
    }
    default:
      break;
  }
  // While controls are disabled the users hear nothing; EnableControls
  // brings them up to date.
  if (FDisableCount != 0 || FDataSources.empty()) return;
  // The list is copied because a handler may detach sources while the loop runs; the search in the
  // live list then skips those that have gone.
  const std::vector<TDataSource*> sources = FDataSources;
  for (TDataSource* source : sources)
    if (std::ranges::find(FDataSources, source) != FDataSources.end())
      source->DataEvent(event, info);
}

void TDataSet::DisableControls() {
  // Nested calls only count. The outermost one notes the state, so that EnableControls can tell
  // whether it changed in the meantime.
  if (FDisableCount++ == 0) FDisableState = FState;
}

void TDataSet::EnableControls() {
  // A call without a matching DisableControls does nothing, and of nested calls only the last one
  // notifies: first the state if it differs, then the data, since any number of events may have
  // gone unheard.
  if (FDisableCount == 0 || --FDisableCount != 0) return;
  if (FState != FDisableState) DataEvent(deUpdateState, 0);
  if (FState != dsInactive) DataEvent(deDataSetChange, 0);
}

void TDataSet::AddDataSource(TDataSource* source) {
  FDataSources.push_back(source);
  source->FDataSet = this;
  if (Active()) SetBufferCount(LinkBufferCount());
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  source->FDataSet = nullptr;
  std::erase(FDataSources, source);
  if (Active()) SetBufferCount(LinkBufferCount());
}

bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  const TDataSet* ds = this;
  for (int depth = 0; ds && depth < 4096; ++depth) {
    const TDataSource* own = ds->GetDataSource();
    if (!own) return false;
    if (own == source) return true;
    ds = own->DataSet();
  }
  return false;
}

// The result is at least 1, because navigation needs a place for the active record even when
// nothing is linked. Links that want 5 and 20 records give 20.
int32_t TDataSet::LinkBufferCount() const {
  int32_t count = 1;
  for (const TDataSource* source : FDataSources)
    for (const TDataLink* link : source->FDataLinks)
      count = std::max(count, link->BufferCount());
  return count;
}

void TDataSet::CheckOperation(const std::function<void()>& operation,
                              const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      // Inside the loop, since a handler that asks for another try may have moved the cursor.
      // Without a handler the action stays daFail and the error is raised again; daAbort turns it
      // into EAbort, and any other action repeats the operation.
      UpdateCursorPos();
      operation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort("Operation aborted");
    }
  }
}

// ---------------------------------------------------------------------------
// The dataset: the ring of record buffers

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& buffer : FBuffers)
    if (buffer) FreeRecordBuffer(buffer);
  FBuffers.clear();
}

void TDataSet::SetBufferCount(int32_t value) {
  if (value == FBufferCount && (value == 0 || !FBuffers.empty())) return;
  if (!Active() && FState != dsOpening) {
    FBufferCount = value;
    return;
  }
  // An edited record lives in its buffer: the ring changes only in browse
  // mode (or with no buffers at all).
  if (Active() && FState != dsBrowse && !FBuffers.empty()) return;
  const bool hadRecords = FRecordCount > 0 && FState == dsBrowse;
  // The cursor is put on the active record before its buffer is freed, so that gmCurrent can fetch
  // the same record into the new ring. The ring then fills forward, which makes the record number
  // 0.
  if (hadRecords) UpdateCursorPos();
  FreeBuffers();
  FBufferCount = value;
  ClearBuffers();
  if (value == 0) return;
  FBuffers.reserve(static_cast<size_t>(value) + 1);
  // One buffer more than the count: indexes 0 to value - 1 hold records, and the one at index
  // value is the scratch buffer for GetRecord. A count of 5 allocates 6.
  for (int32_t i = 0; i <= value; ++i) FBuffers.push_back(AllocRecordBuffer());
  if (hadRecords && GetRecord(FBuffers[0], gmCurrent, false) == grOK) {
    ActivateBuffers();
    GetNextRecords();
  }
}

// Forgets the records but keeps the buffers. The index -1 equals no place in the ring, so the next
// SetCurrentRecord really moves the cursor.
void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

// The caller has put the freshly read record into FBuffers[0]. The cursor still stands on it,
// hence FCurrentRecord 0 without a move.
void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

TRecordBuffer TDataSet::TempBuffer() const {
  return FBuffers.empty() ? nullptr : FBuffers[static_cast<size_t>(FBufferCount)];
}

// The state decides which record the fields see. During a calculation it is the one passed to
// GetCalcFields, which need not be the active one; during filtering it is the scratch buffer. Null
// means there is no record to read from.
TRecordBuffer TDataSet::GetActiveRecordBuffer() {
  switch (FState) {
    case dsBrowse:
    case dsBlockRead:
      return FRecordCount == 0 ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
      return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc:
      return FCalcBuffer;
    case dsFilter:
      return TempBuffer();
    default:
      return nullptr;
  }
}

void TDataSet::SetCurrentRecord(int32_t index) {
  if (FCurrentRecord == index) return;
  TRecordBuffer buffer = FBuffers[static_cast<size_t>(index)];
  // A buffer with a record of its own is found again through its contents. One marked bfBOF or
  // bfEOF, as Insert and Append do for new records, has no position, so the cursor goes to that
  // end.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  FCurrentRecord = index;
}

void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

bool TDataSet::GetNextRecord() {
  // gmNext continues from wherever the cursor stands, and editing or other calls may have left it
  // elsewhere, so it is put on the last record of the ring first.
  if (FRecordCount > 0) SetCurrentRecord(FRecordCount - 1);
  const auto scratch = static_cast<size_t>(FBufferCount);
  // Reading into the scratch buffer leaves the ring whole when there is no further record or the
  // read raises. On success only buffer pointers change places, not record contents.
  if (GetRecord(FBuffers[scratch], gmNext, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    std::swap(FBuffers[0], FBuffers[scratch]);
    ActivateBuffers();
  } else if (FRecordCount < FBufferCount) {
    std::swap(FBuffers[static_cast<size_t>(FRecordCount)], FBuffers[scratch]);
    FCurrentRecord = FRecordCount++;
  } else {
    // Full: the first record leaves the ring, the new one comes in last
    // (one record and the temporary buffer, the usual ring, just swap).
    if (FBuffers.size() == 2)
      std::swap(FBuffers[0], FBuffers[1]);
    else
      std::rotate(FBuffers.begin(), FBuffers.begin() + 1, FBuffers.end());
    FCurrentRecord = FRecordCount - 1;
    // All records slid down one place, so the index goes down to stay with its record. If the
    // active record was the one at 0 it has left the ring, and the index now means its successor.
    if (FActiveRecord > 0) --FActiveRecord;
  }
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  const auto scratch = static_cast<size_t>(FBufferCount);
  if (GetRecord(FBuffers[scratch], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    std::swap(FBuffers[0], FBuffers[scratch]);
    ActivateBuffers();
    return true;
  }
  // The new record comes in first; when full the last one leaves.
  std::rotate(FBuffers.begin(), FBuffers.begin() + static_cast<ptrdiff_t>(scratch),
              FBuffers.end());
  if (FRecordCount < FBufferCount) ++FRecordCount;
  // The records moved up one place and the index follows. In a full ring of 5 an active index of 4
  // stays 4: that record has been pushed out, and the one before it takes the place.
  FActiveRecord = std::min(FActiveRecord + 1, FRecordCount - 1);
  FCurrentRecord = 0;
  return true;
}

// Fills free places only. The count is tested before each read, so the ring does not drop a record
// here.
int32_t TDataSet::GetNextRecords() {
  int32_t count = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++count;
  return count;
}

int32_t TDataSet::GetPriorRecords() {
  int32_t count = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++count;
  return count;
}

// Shifts the buffers between the two places by one and keeps their order: in A B C D, moving 3 to
// 1 gives A D B C.
void TDataSet::MoveBuffer(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  auto at = [this](int32_t i) { return FBuffers.begin() + i; };
  if (curIndex < newIndex)
    std::rotate(at(curIndex), at(curIndex + 1), at(newIndex + 1));
  else
    std::rotate(at(newIndex), at(curIndex), at(curIndex + 1));
}

// Reloads the ring around the cursor. Without rmExact a record that is no longer there is replaced
// by the next one, or by the prior one if none follows, and the ring becomes empty if neither
// exists. With rmExact a missing record raises.
void TDataSet::Resync(TResyncMode mode) {
  const auto scratch = static_cast<size_t>(FBufferCount);
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(FBuffers[scratch], gmCurrent, true) != grOK)
      throw EDatabaseError(SRecordNotFound);
  } else if (GetRecord(FBuffers[scratch], gmCurrent, false) != grOK &&
             GetRecord(FBuffers[scratch], gmNext, false) != grOK &&
             GetRecord(FBuffers[scratch], gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // rmCenter asks for the middle row: with 5 buffers, 2 records go before the active one.
  // Otherwise the record returns to the row it had, as far as enough records precede it.
  const int32_t wanted = (mode & rmCenter) ? (FBufferCount - 1) / 2
                                           : std::min(FActiveRecord, FBufferCount - 1);
  std::swap(FBuffers[0], FBuffers[scratch]);
  ActivateBuffers();
  try {
    // Each prior record enters at index 0 and pushes the reloaded one down a row, so it ends at
    // index wanted, or earlier where the data begins.
    for (int32_t i = 0; i < wanted && GetPriorRecord(); ++i) {
    }
    GetNextRecords();
  } catch (...) {
    // The ring already differs from what the controls show, so they are told before the error goes
    // on.
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

// ---------------------------------------------------------------------------
// The dataset: navigation

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      // Controls hand over their values first, since only then does FModified show whether there
      // is something to post. An edit or insert that nobody touched is cancelled, so moving off an
      // empty new row stores nothing.
      UpdateRecord();
      if (FModified)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  if (FBlockReadSize > 0 && FState == dsBlockRead) {
    InternalFirst();
    DoAfterScroll();
    return;
  }
  // With the record count at 0, GetNextRecord reads from where InternalFirst left the cursor and
  // does not first return it to the old last record.
  ClearBuffers();
  try {
    InternalFirst();
    if (GetNextRecord()) GetNextRecords();
  } catch (...) {
    FBOF = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // ActivateBuffers cleared the mark when the first record came in, so it is set again after
  // loading.
  FBOF = true;
  FEOF = FRecordCount == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    // The first call loads the last record, the others add those before it. Each raises the active
    // index, so the dataset ends up on the last record with the ring filled backward.
    if (GetPriorRecord()) GetPriorRecords();
  } catch (...) {
    FEOF = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  FEOF = true;
  FBOF = FRecordCount == 0;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Next() {
  if (FBlockReadSize > 0 && FState == dsBlockRead)
    BlockReadNext();
  else
    MoveBy(1);
}

void TDataSet::Prior() {
  CheckBiDirectional();
  MoveBy(-1);
}

// Returns how far it really went, with a sign: from the third record of ten, -5 gives -2 and sets
// FBOF. Reaching the end sets FEOF only when a further record was asked for and not found.
int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t moved = 0;
  DoBeforeScroll();
  if ((distance > 0 && !FEOF) || (distance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    int32_t scrolled = 0;
    try {
      for (; distance > 0; --distance) {
        if (FActiveRecord < FRecordCount - 1) {
          ++FActiveRecord;
        } else {
          // Noted before the read, which may raise the count. A full ring drops its first record,
          // so the rows shift by one and scrolled counts it; while the ring is still filling, no
          // row moves. On the last row of a full ring, a move by 2 gives scrolled -2.
          const bool full = FRecordCount == FBufferCount;
          if (!GetNextRecord()) {
            FEOF = true;
            break;
          }
          if (full) --scrolled;
          FActiveRecord = FRecordCount - 1;
        }
        ++moved;
      }
      for (; distance < 0; ++distance) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else {
          const bool full = FRecordCount == FBufferCount;
          if (!GetPriorRecord()) {
            FBOF = true;
            break;
          }
          if (full) ++scrolled;
          FActiveRecord = 0;
        }
        --moved;
      }
    } catch (...) {
      // Some records may have gone through before the failure, so the links are told of the
      // distance covered so far.
      DataEvent(deDataSetScroll, scrolled);
      throw;
    }
    DataEvent(deDataSetScroll, scrolled);
    DoAfterScroll();
  }
  return moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // The cursor starts from the active record, so that after the refresh Resync finds that record
  // again or a neighbour of it.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  DoAfterRefresh();
}

// ---------------------------------------------------------------------------
// The dataset: editing

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Only the starting value: Insert and Append replace it where the new record has no neighbour to
  // take a position from.
  SetBookmarkFlag(buffer, bfInserted);
}

// All of this runs before the ring is touched, so a read-only dataset or an exception from a
// Before event leaves records and state as they were.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!CanModify()) throw EDatabaseError(SDataSetReadOnly);
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // If the handler for new records fails, the new record is dropped: the cursor returns to its
    // place, and Resync loads the ring without it.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Defaults set by OnNewRecord do not count as changes, so CheckBrowseMode still cancels a new
  // record in which nothing else was entered.
  FModified = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken while the active buffer still holds the old record: its bookmark gives the new record
  // its position.
  const TBookmark current = GetBookmark();
  // The unused buffer after the last record moves to the active place, and the records from there
  // on go up by one: A B with B active becomes A, new, B. In a full ring the last record ends up
  // in the scratch place and so drops out.
  if (FRecordCount > 0) MoveBuffer(FRecordCount, FActiveRecord);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  if (FRecordCount == 0 || current.empty())
    SetBookmarkFlag(buffer, FRecordCount == 0 ? bfBOF : bfEOF);
  else
    SetBookmarkData(buffer, current.data());
  if (FRecordCount < FBufferCount) ++FRecordCount;
  // The ring no longer matches the cursor: the new record is not in it.
  CursorPosChanged();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = FBuffers[0];
  InitRecord(buffer);
  // With this mark SetCurrentRecord sends the cursor to the end, so GetPriorRecords loads the last
  // records before the new one and the new row ends up below them.
  SetBookmarkFlag(buffer, bfEOF);
  FRecordCount = 1;
  FBOF = false;
  GetPriorRecords();
  FEOF = true;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  // Without a record there is nothing to edit, so the call turns into an insert, events included.
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!CanModify()) throw EDatabaseError(SDataSetReadOnly);
  DoBeforeEdit();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey)
    throw EDatabaseError(SNotEditing);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::Post() {
  UpdateRecord();
  // dsSetKey passes the test in UpdateRecord, but there is no record to store in that state.
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // The state changes only after the record is stored. If InternalPost raises, the dataset is
  // still editing and the entered values are still in the buffer.
  CheckOperation([this] { InternalPost(); }, OnPostError);
  SetState(dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // The cursor goes back to the edited record, or to the position a new one was given, so that
  // Resync reloads the ring around that place.
  UpdateCursorPos();
  InternalCancel();
  SetState(dsBrowse);
  Resync(0);
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  // A new record has not been stored yet, so deleting it means giving up the insert, without the
  // delete events.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) throw EDatabaseError(SDataSetEmpty);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  // Where the deleted record can no longer be fetched, Resync moves on to the next one, or to the
  // prior one if the last record was deleted.
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// The dataset: field values and calculated fields

bool TDataSet::GetFieldData(TField&, void*) { return false; }

// The base class has no store for records, so every write is refused here, just as reading finds
// no value.
void TDataSet::SetFieldData(TField&, const void*) {
  throw EDatabaseError(SNotEditing);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode) {
  throw EDatabaseError(Format("Field '%s' has no BLOB stream", field.FieldName()));
}

bool TDataSet::GetFieldValue(TField& field, Variant& value) {
  if (IsBlobType(field.DataType()) && !field.Calculated()) {
    if (!GetActiveRecordBuffer()) return false;
    auto stream = CreateBlobStream(field, bmRead);
    const int64_t size = stream->Size();
    // An empty BLOB counts as no value, so the field then reads as null.
    if (size <= 0) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    stream->ReadBuffer(bytes.data(), size);
    switch (field.DataType()) {
      case ftMemo:
      case ftFmtMemo:
        value = Variant(std::string(bytes.begin(), bytes.end()));
        break;
      case ftWideMemo: {
        // Whole units only: of 7 bytes, 3 units are read and the odd last byte is ignored.
        std::u16string text(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i)
          text[i] = ReadNativeField<char16_t>(bytes.data() + 2 * i);
        value = Variant(std::move(text));
        break;
      }
      default:
        value = Variant::FromBytes(std::move(bytes), 0);
    }
    return true;
  }
  TValueBuffer buffer(field.DataSize());
  if (!GetFieldData(field, buffer.Data())) return false;
  value = field.NativeToVariant(buffer.Data());
  return true;
}

void TDataSet::SetFieldValue(TField& field, const Variant& value) {
  if (IsBlobType(field.DataType()) && !field.Calculated()) {
    auto stream = CreateBlobStream(field, bmWrite);
    // For null the stream is opened for writing and released with nothing written to it.
    if (value.IsNull()) return;
    if (field.DataType() == ftWideMemo) {
      // WideRef here and StrRef below rely on the kind Coerce produces, UTF-16 for ftWideMemo and
      // bytes or narrow text for the others, so values should come by way of TField::SetValue.
      const std::u16string& text = value.WideRef();
      std::vector<uint8_t> bytes(text.size() * 2);
      for (size_t i = 0; i < text.size(); ++i) WriteNativeField(bytes.data() + 2 * i, text[i]);
      stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    } else if (value.IsByteArray()) {
      const auto& bytes = value.BytesRef();
      stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    } else {
      const std::string& text = value.StrRef();
      stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    }
    return;
  }
  if (value.IsNull()) {
    SetFieldData(field, nullptr);
    return;
  }
  TValueBuffer buffer(field.DataSize());
  field.VariantToNative(value, buffer.Data());
  SetFieldData(field, buffer.Data());
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (!HasCalcFields() && !FInternalCalcFields) return;
  const TDataSetState prior = SetTempState(dsCalcFields);
  // The old buffer and state are put back on both ways out, so a calculation started within
  // another one returns to the outer record. While this one runs, fields read and write the given
  // buffer, and the data sources hear nothing.
  TRecordBuffer priorBuffer = FCalcBuffer;
  FCalcBuffer = buffer;
  try {
    CalculateFields(buffer);
  } catch (...) {
    FCalcBuffer = priorBuffer;
    RestoreState(prior);
    throw;
  }
  FCalcBuffer = priorBuffer;
  RestoreState(prior);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  // Cleared first, so a field the handler leaves alone does not keep the value of an earlier
  // calculation. Internally calculated fields come before OnCalcFields, whose handler can then use
  // them.
  ClearCalcFields(buffer);
  if (FInternalCalcFields) RefreshInternalCalcFields(buffer);
  if (HasCalcFields()) DoOnCalcFields();
}

void TDataSet::DoOnCalcFields() { Fire(OnCalcFields); }

// ---------------------------------------------------------------------------
// The dataset: bookmarks

bool TDataSet::BookmarkAvailable() const {
  return Active() && FRecordCount > 0 && FState != dsInsert &&
         GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const {
  // An empty bookmark stands for no position: none is given for an empty dataset, a new record or
  // a dataset without bookmarks. GotoBookmark does nothing with such a one.
  if (!BookmarkAvailable() || FBookmarkSize <= 0) return {};
  TBookmark bookmark(static_cast<size_t>(FBookmarkSize));
  GetBookmarkData(ActiveBuffer(), bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  // With rmExact a record that is gone raises and the dataset does not settle on a neighbour;
  // rmCenter places the found record in the middle of the ring.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

// Without knowing what a bookmark contains, only empty and filled are told apart: an empty one
// sorts after a filled one, and two filled ones count as equal.
int32_t TDataSet::CompareBookmarks(const TBookmark& b1, const TBookmark& b2) {
  if (b1.empty() && b2.empty()) return 0;
  if (b1.empty()) return 1;
  if (b2.empty()) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// The dataset: block reads

void TDataSet::SetBlockReadSize(int32_t value) {
  if (value < 0) value = 0;
  if (value == FBlockReadSize) return;
  if (value > 0) {
    // A pending edit is posted or cancelled first, since only a dataset in browse state goes over
    // to dsBlockRead below.
    if (Active()) CheckBrowseMode();
    FBlockReadSize = value;
    if (Active() && FState == dsBrowse) SetState(dsBlockRead);
  } else {
    FBlockReadSize = 0;
    if (Active() && FState == dsBlockRead) {
      SetState(dsBrowse);
    }
  }
}

// ---------------------------------------------------------------------------
// Provider defaults

std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(std::exception_ptr e,
                                                             const EUpdateError* prev) {
  const int32_t previous = prev ? prev->ErrorCode : 0;
  // Rethrowing is how the type behind an exception_ptr is found, so e must not be null. An
  // EUpdateError is copied as it is; other exceptions are wrapped together with the previous error
  // code and the original pointer.
  try {
    std::rethrow_exception(e);
  } catch (const EUpdateError& update) {
    return std::make_unique<EUpdateError>(update);
  } catch (const std::exception& other) {
    return std::make_unique<EUpdateError>(other.what(), "", 0, previous, e);
  } catch (...) {
    return std::make_unique<EUpdateError>("", "", 0, previous, e);
  }
}

int32_t TDataSet::PSExecuteStatement(std::string_view /*sql*/, const TParams& /*params*/,
                                     std::unique_ptr<TDataSet>* /*resultSet*/) {
  throw EDatabaseError(Format(SProviderSQLNotSupported, Name()));
}

void TDataSet::PSExecute() {
  throw EDatabaseError(Format(SProviderExecuteNotSupported, Name()));
}

// Key fields ID and LINE give "ID;LINE", the form that GetFieldList and SplitFieldNames read.
// Without a field flagged as key the result is empty.
std::string TDataSet::PSGetKeyFields() {
  std::string result;
  for (const auto& field : FFields) {
    if ((field->ProviderFlags & pfInKey) == 0) continue;
    if (!result.empty()) result += ';';
    result += field->FieldName();
  }
  return result;
}

}  // namespace nx
