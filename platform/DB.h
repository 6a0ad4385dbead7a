// Shared vocabulary of the datasets: the class library's field type codes,
// field attributes, parameters, the native field buffers and its database
// exception. The dataset classes themselves build on it.
#ifndef NX_PLATFORM_DB_H
#define NX_PLATFORM_DB_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Bcd.h"
#include "Classes.h"
#include "DateTime.h"
#include "Streams.h"
#include "SysUtils.h"
#include "Variant.h"

namespace nx {

// How a provider uses a field, a set.
inline constexpr uint8_t pfInUpdate = 1;
inline constexpr uint8_t pfInWhere = 2;
inline constexpr uint8_t pfInKey = 4;
inline constexpr uint8_t pfHidden = 8;

// The class library's field type codes, in its order (the numbers are
// persisted by datasets that store their field definitions).
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftOraTimeStamp,
  ftOraInterval,
};

inline constexpr int FieldTypeCount = 42;
static_assert(ftOraInterval + 1 == FieldTypeCount);

// Attributes of a field definition, one bit each by ordinal.
enum TFieldAttribute : uint8_t {
  faHiddenCol,
  faReadonly,
  faRequired,
  faLink,
  faUnNamed,
  faFixed,
};
using TFieldAttributes = uint8_t;
constexpr TFieldAttributes FieldAttr(TFieldAttribute a) noexcept {
  return static_cast<TFieldAttributes>(1u << a);
}
constexpr bool HasFieldAttr(TFieldAttributes set, TFieldAttribute a) noexcept {
  return (set & FieldAttr(a)) != 0;
}

// What a parameter carries, in the class library's order.
enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// One named parameter of a statement. Setting a value binds it.
class TParam {
public:
  TParam(std::string_view name, TFieldType dataType = ftUnknown,
         TParamType paramType = ptUnknown)
      : Name(name), DataType(dataType), ParamType(paramType) {}

  const Variant& Value() const noexcept { return FValue; }
  void SetValue(const Variant& value) {
    FValue = value;
    Bound = true;
  }
  // Back to Null and unbound.
  void Clear() {
    FValue = Variant::Null();
    Bound = false;
  }
  bool IsNull() const { return FValue.IsNullOrEmpty(); }
  // Takes the field's type, size and value (Null stays Null) and binds.
  void AssignField(const class TField& field);
  // Bytes the value takes in its native form: a text its length and the
  // terminator (two bytes a unit for wide text), a byte array its length,
  // the other types their buffer.
  int32_t GetDataSize() const;
  // Same name (without regard to case), types, size and value.
  bool IsEqual(const TParam& other) const;

  std::string Name;
  TFieldType DataType;
  TParamType ParamType;
  // Characters or bytes of a sized type; 0 for the others.
  int32_t Size = 0;
  bool Bound = false;

private:
  Variant FValue = Variant::Null();
};

// The parameters of a statement, in order; names compare without regard
// to case.
class TParams {
public:
  TParams() = default;
  TParams(const TParams& other) { Assign(other); }
  TParams& operator=(const TParams& other) {
    Assign(other);
    return *this;
  }
  TParam& CreateParam(TFieldType dataType, std::string_view name, TParamType paramType);
  // Copies of every parameter of Source.
  void Assign(const TParams& source);
  // Each parameter takes type and value of Source's parameter of the same
  // name; the others stay as they are.
  void AssignValues(const TParams& source);
  // Same count and each pair IsEqual.
  bool IsEqual(const TParams& other) const;
  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
  TParam& Items(int32_t index) const;
  // nullptr when none has that name.
  TParam* FindParam(std::string_view name) const noexcept;
  // EDatabaseError "Parameter '%s' not found" when none has that name.
  TParam& ParamByName(std::string_view name) const;
  void Clear() noexcept { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TParam>> FItems;
};

// The class library's native field buffers: what a dataset's field reads
// and writes for one value. All little-endian; read and write them with
// these helpers, never through cast pointers.
//   ftString, ftFixedChar  Size + 1 bytes, zero-ended
//   ftWideString           Size + 1 UTF-16 units, zero-ended
//   ftBoolean              16 bits, True written as -1
//   ftSmallint, ftWord     16 bits; ftInteger, ftAutoInc 32 bits; ftLargeint 64
//   ftFloat, ftCurrency    a double
//   ftBCD                  the 34-byte TBcd
//   ftDate                 32-bit day, 0001-01-01 = 1
//   ftTime                 32-bit milliseconds since midnight
//   ftDateTime             the double of TimeStampToMSecs
//   ftGuid                 38 characters and a 0
//   ftBytes                Size bytes
//   BLOB types             the 8-byte BLOB number
// Bytes of the buffer for one value; 0 for a type without one.
size_t NativeFieldBufferSize(TFieldType dataType, int32_t size) noexcept;

inline constexpr int NativeGuidLength = 38;

template <class T>
T ReadNativeField(const void* buffer) noexcept {
  T value;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}
template <class T>
void WriteNativeField(void* buffer, T value) noexcept {
  std::memcpy(buffer, &value, sizeof value);
}
inline bool ReadNativeBoolean(const void* buffer) noexcept {
  return ReadNativeField<int16_t>(buffer) != 0;
}
inline void WriteNativeBoolean(void* buffer, bool value) noexcept {
  WriteNativeField<int16_t>(buffer, value ? -1 : 0);
}
// Date, time and date-time buffers as TDateTime values and back. The
// readers raise EConvertError for a day or time the buffer cannot hold.
TDateTime NativeDateToDateTime(int32_t day);
int32_t DateTimeToNativeDate(TDateTime value);
TDateTime NativeTimeToDateTime(int32_t msecs);
int32_t DateTimeToNativeTime(TDateTime value);
TDateTime NativeDateTimeToDateTime(double msecs);
double DateTimeToNativeDateTime(TDateTime value);

// Failures of datasets and fields (unknown field, wrong state...).
NX_DECLARE_PLATFORM_EXCEPTION(EDatabaseError, Exception)

// A failure while a provider applies one update: the engine's code, the
// code of the update error before it, and the exception it stands for.
class EUpdateError : public EDatabaseError {
public:
  EUpdateError(std::string msg, std::string context, int32_t errorCode, int32_t previousError,
               std::exception_ptr originalException)
      : EDatabaseError(std::move(msg)),
        Context(std::move(context)),
        ErrorCode(errorCode),
        PreviousError(previousError),
        OriginalException(std::move(originalException)) {}
  const char* ClassName() const noexcept override { return "EUpdateError"; }

  std::string Context;
  int32_t ErrorCode;
  int32_t PreviousError;
  std::exception_ptr OriginalException;
};

// The class library's texts for the failures raised here.
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SDataSetClosed =
    "Cannot perform this operation on a closed dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SDataSetEmpty =
    "Cannot perform this operation on an empty dataset";
inline constexpr const char* SDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* SDataSetOpen =
    "Cannot perform this operation on an open dataset";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SBookmarkNotFound = "Bookmark not found";
inline constexpr const char* SDataSetUnidirectional =
    "Operation not allowed on a unidirectional dataset";
inline constexpr const char* SCircularDataLink = "Circular datalinks are not allowed";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SDuplicateIndexName = "Duplicate index name '%s'";
inline constexpr const char* SProviderSQLNotSupported = "SQL not supported: %s";
inline constexpr const char* SProviderExecuteNotSupported = "Execute not supported: %s";

// Field names are compared as the class library compares them: without
// regard to (ASCII) case.
inline bool SameFieldName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// The field called Name in a list of owned fields (unique_ptr), or nullptr.
template <class TFieldList>
auto FindFieldByName(TFieldList& fields, std::string_view name)
    -> decltype(fields.front().get()) {
  for (auto& f : fields)
    if (SameFieldName(f->FieldName(), name)) return f.get();
  return nullptr;
}

// ===========================================================================
// The dataset framework: field definitions, fields, index definitions, the
// dataset with its record-buffer ring, data sources and data links.

class TDataSet;
class TDataSource;
class TField;

enum class TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter,
  dsNewValue, dsOldValue, dsCurValue, dsBlockRead, dsInternalCalc, dsOpening,
};
using enum TDataSetState;

enum class TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll,
  deLayoutChange, deUpdateRecord, deUpdateState, deCheckBrowseMode,
  dePropertyChange, deFieldListChange, deFocusControl, deParentScroll,
  deConnectChange, deReconcileError, deDisabledStateChange,
};
using enum TDataEvent;

enum class TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
using enum TGetMode;
enum class TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
using enum TGetResult;
enum class TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
using enum TBookmarkFlag;
enum class TDataAction : uint8_t { daFail, daAbort, daRetry };
using enum TDataAction;
enum class TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
using enum TBlobStreamMode;
enum class TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
using enum TFieldKind;

// Locate options and filter options, sets.
using TLocateOptions = uint8_t;
inline constexpr TLocateOptions loCaseInsensitive = 1;
inline constexpr TLocateOptions loPartialKey = 2;
using TFilterOptions = uint8_t;
inline constexpr TFilterOptions foCaseInsensitive = 1;
inline constexpr TFilterOptions foNoPartialCompare = 2;

// Resync modes, a set.
using TResyncMode = uint8_t;
inline constexpr TResyncMode rmExact = 1;
inline constexpr TResyncMode rmCenter = 2;

// A record buffer of the ring: the dataset's own layout.
using TRecordBuffer = uint8_t*;
// A bookmark: the bytes the dataset keeps for a record, with their length;
// empty stands for none.
using TBookmark = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Field definitions

class TFieldDef {
public:
  TFieldDef() = default;
  TFieldDef(std::string_view name, TFieldType dataType, int32_t size, bool required)
      : Name(name), DataType(dataType), Size(size), Required(required) {
    if (required) Attributes |= FieldAttr(faRequired);
  }

  std::string Name;
  TFieldType DataType = ftUnknown;
  // Characters of a text field (0: no limit where the dataset allows);
  // decimals of a BCD field; unused by other types.
  int32_t Size = 0;
  bool Required = false;
  // 1-based position in the record; 0 when not given.
  int32_t FieldNo = 0;
  TFieldAttributes Attributes = 0;
  // Digits of a BCD field.
  int32_t Precision = 0;
  // The field is computed by the dataset itself (a row version...).
  bool InternalCalcField = false;
};

// The column definitions, in the order they were added.
class TFieldDefs {
public:
  // EDatabaseError for a name already there (without regard to case).
  void Add(std::string_view name, TFieldType dataType, int32_t size = 0,
           bool required = false);
  TFieldDef& AddFieldDef();
  void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const TFieldDef& Items(int32_t index) const;
  TFieldDef& Items(int32_t index);
  int32_t IndexOf(std::string_view name) const;
  const TFieldDef* Find(std::string_view name) const;
  bool Updated = false;

private:
  std::vector<TFieldDef> FItems;
};

// ---------------------------------------------------------------------------
// Index definitions

enum class TIndexOption : uint8_t {
  ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained,
};
using enum TIndexOption;
using TIndexOptions = uint8_t;
constexpr TIndexOptions IndexOpt(TIndexOption o) noexcept {
  return static_cast<TIndexOptions>(1u << static_cast<unsigned>(o));
}
constexpr bool HasIndexOpt(TIndexOptions set, TIndexOption o) noexcept {
  return (set & IndexOpt(o)) != 0;
}

struct TIndexDef {
  std::string Name;
  // Field names separated by ';'.
  std::string Fields;
  std::string CaseInsFields;
  std::string DescFields;
  TIndexOptions Options = 0;
};

class TIndexDefs {
public:
  // EDatabaseError for a name already there (without regard to case).
  TIndexDef& Add(std::string_view name, std::string_view fields, TIndexOptions options);
  void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const TIndexDef& Items(int32_t index) const;
  int32_t IndexOf(std::string_view name) const;
  // EDatabaseError "Index '%s' not found".
  const TIndexDef& Find(std::string_view name) const;
  // The index over exactly Fields, else the first whose fields begin with
  // them; a case-insensitive request takes only case-insensitive indexes
  // and a case-sensitive one only case-sensitive ones. nullptr when none.
  const TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive) const;
  // A case-sensitive index first, then a case-insensitive one; EDatabaseError
  // "No index for fields '%s'" when none fits.
  const TIndexDef& FindIndexForFields(std::string_view fields) const;
  bool Updated = false;

private:
  std::vector<TIndexDef> FItems;
};

// The names of a ';'-separated list, blanks around them dropped.
std::vector<std::string> SplitFieldNames(std::string_view fields);

// ---------------------------------------------------------------------------
// Fields

// One column of a dataset's active record. Values go through the dataset:
// datasets over native buffers (the layout above) read and write the
// field's buffer; others may keep Variants (GetFieldValue). A null field
// reads as the empty text, 0, False or day 0; IsNull tells it apart.
// The As... reads and writes follow Variant's conversion rules; the field's
// type decides what it keeps (Coerce). Where the dataset keeps the value in
// the native buffer, a read or write of the field's own kind (an integer of
// an integer field, text of a text field...) goes straight between the
// value and that buffer, without a Variant.
class TField : public TComponent {
public:
  TField(TFieldType dataType, int32_t size);

  std::string ClassName() const override;

  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(std::string_view value);
  std::string DisplayName() const { return FFieldName; }
  TFieldType DataType() const { return FDataType; }
  int32_t Size() const { return FSize; }
  void SetSize(int32_t value);
  bool Required() const { return FRequired; }
  void SetRequired(bool value) { FRequired = value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool value) { FVisible = value; }
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind value);
  // Calculated and lookup fields are computed on every record read.
  bool Calculated() const { return FFieldKind == fkCalculated || FFieldKind == fkLookup; }
  // 1-based number of a data field in the record; 0 for the others.
  int32_t FieldNo() const { return FFieldNo; }
  // Position in the dataset's field list; -1 outside one.
  int32_t Index() const;
  // Offset of a calculated field inside the calculated-fields part.
  int32_t Offset() const { return FOffset; }
  // Bytes of the field's native buffer.
  virtual size_t DataSize() const;
  TDataSet* DataSet() const { return FDataSet; }

  bool IsNull() const;
  // The stored value; Null for a null field.
  Variant Value() const;
  void SetValue(const Variant& value);
  Variant AsVariant() const { return Value(); }
  void SetAsVariant(const Variant& value) { SetValue(value); }
  void Clear() { SetValue(Variant::Null()); }

  // Field classes that keep text in another form (memos, keys) override
  // the text accessors.
  virtual std::string AsString() const;
  // Texts are read by the field's type (integer, float, Boolean "True" /
  // "False", date or time through the current format settings); "" on a
  // field that is not text clears it. EConvertError when it does not read.
  virtual void SetAsString(std::string_view value);
  virtual std::u16string AsWideString() const;
  void SetAsWideString(std::u16string_view value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  Currency AsCurrency() const;
  void SetAsCurrency(Currency value) { SetValue(Variant(value)); }
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime value);
  TBcd AsBCD() const;
  void SetAsBCD(const TBcd& value) { SetValue(Variant(value)); }
  // Copies the other field's value (Null included).
  void Assign(const TField& source) { SetValue(source.Value()); }

  // The native buffer of the active record: False when the field is null
  // or there is no record; Buffer may be nullptr to ask only that.
  bool GetData(void* buffer) const;
  // nullptr makes the field null.
  void SetData(const void* buffer);

  // The value as the field keeps it: its own type, texts cut to Size
  // characters (0: no limit). Null stays Null.
  virtual Variant Coerce(const Variant& value) const;
  // Native buffer <-> value, by the buffer layouts above.
  virtual Variant NativeToVariant(const void* buffer) const;
  // Value already coerced; Buffer holds DataSize bytes.
  virtual void VariantToNative(const Variant& value, void* buffer) const;

  // Called by the dataset before a value is stored (Buffer nullptr for
  // Null); runs OnValidate.
  virtual void Validate(const void* buffer);
  // Called by the dataset after the field changed.
  virtual void Change();

  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;
  // Set by the dataset when a value is written; cleared as the dataset
  // decides (after a post for BLOB fields).
  bool Modified = false;
  // Convert texts between the stored form and the code page on reading.
  bool Transliterate = true;
  // How a provider uses the field (pf... bits).
  uint8_t ProviderFlags = 0;

private:
  friend class TDataSet;
  friend std::unique_ptr<TField> CreateFieldOfType(TFieldType dataType, int32_t size);
  class TNativeRead;
  class TNativeWrite;
  // Bytes of Text that the field keeps: at most Size characters, then at
  // most DataSize - 1 bytes, never half a character of the process code
  // page.
  size_t FitText(std::string_view text) const;
  std::string FFieldName;
  TFieldType FDataType;
  int32_t FSize;
  bool FRequired = false;
  bool FReadOnly = false;
  bool FVisible = true;
  TFieldKind FFieldKind = fkData;
  int32_t FFieldNo = 0;
  int32_t FOffset = 0;
  TDataSet* FDataSet = nullptr;
  // Set while bound to an open dataset that keeps the value in the native
  // buffer (TDataSet::FieldValueInBuffer); FNativeSize is DataSize then.
  bool FNativeValue = false;
  // Set with FNativeValue when the dataset hands out the native buffer in
  // place (TDataSet::FieldBytesInPlace).
  bool FBytesInPlace = false;
  size_t FNativeSize = 0;
  // The process code page that FSingleByteText was found for.
  mutable uint32_t FTextCodePage = 0;
  mutable bool FSingleByteText = false;
};

std::unique_ptr<TField> CreateFieldOfType(TFieldType dataType, int32_t size);

// The family: one class per type group, so that a dataset or a converter
// can tell them apart; the conversions are those of TField.
#define NX_FIELD_CLASS(Name, Base, Type, DefaultSize)                        \
  class Name : public Base {                                                 \
  public:                                                                    \
    explicit Name(int32_t size = DefaultSize) : Base(Type, size) {}          \
    std::string ClassName() const override { return #Name; }                 \
                                                                             \
  protected:                                                                 \
    Name(TFieldType dataType, int32_t size) : Base(dataType, size) {}        \
  };
NX_FIELD_CLASS(TStringField, TField, ftString, 20)
NX_FIELD_CLASS(TWideStringField, TStringField, ftWideString, 20)
NX_FIELD_CLASS(TNumericField, TField, ftUnknown, 0)
NX_FIELD_CLASS(TIntegerField, TNumericField, ftInteger, 0)
NX_FIELD_CLASS(TSmallintField, TIntegerField, ftSmallint, 0)
NX_FIELD_CLASS(TWordField, TIntegerField, ftWord, 0)
NX_FIELD_CLASS(TAutoIncField, TIntegerField, ftAutoInc, 0)
NX_FIELD_CLASS(TLargeintField, TNumericField, ftLargeint, 0)
NX_FIELD_CLASS(TFloatField, TNumericField, ftFloat, 0)
NX_FIELD_CLASS(TCurrencyField, TFloatField, ftCurrency, 0)
NX_FIELD_CLASS(TBCDField, TNumericField, ftBCD, 4)
NX_FIELD_CLASS(TFMTBCDField, TNumericField, ftFMTBcd, 8)
NX_FIELD_CLASS(TBooleanField, TField, ftBoolean, 0)
NX_FIELD_CLASS(TDateTimeField, TField, ftDateTime, 0)
NX_FIELD_CLASS(TDateField, TDateTimeField, ftDate, 0)
NX_FIELD_CLASS(TTimeField, TDateTimeField, ftTime, 0)
NX_FIELD_CLASS(TBinaryField, TField, ftUnknown, 0)
NX_FIELD_CLASS(TBytesField, TBinaryField, ftBytes, 16)
NX_FIELD_CLASS(TVarBytesField, TBytesField, ftVarBytes, 16)
NX_FIELD_CLASS(TGuidField, TStringField, ftGuid, NativeGuidLength)
NX_FIELD_CLASS(TVariantField, TField, ftVariant, 0)
NX_FIELD_CLASS(TBlobField, TField, ftBlob, 0)
NX_FIELD_CLASS(TMemoField, TBlobField, ftMemo, 0)
NX_FIELD_CLASS(TWideMemoField, TBlobField, ftWideMemo, 0)
NX_FIELD_CLASS(TGraphicField, TBlobField, ftGraphic, 0)
#undef NX_FIELD_CLASS

// The types whose fields are TBlobField's (their values in BLOB streams).
bool IsBlobType(TFieldType type);

// A field of the class that the type calls for (ftFmtMemo is a memo,
// ftTypedBinary a BLOB...); nullptr for a type without a field class.
std::unique_ptr<TField> CreateFieldOfType(TFieldType dataType, int32_t size);

// Fields by name without regard to ASCII case, with no allocation per look-up.
struct TFieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept;
};
struct TFieldNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return a.size() == b.size() && SameFieldName(a, b);
  }
};

// ---------------------------------------------------------------------------
// Data sources and data links

// What a user of a dataset's records sees through a data source: state
// changes, scrolls, record and field changes. BufferCount records of the
// ring are visible to it.
class TDataLink {
public:
  TDataLink() = default;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  virtual ~TDataLink();

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* value);
  TDataSet* DataSet() const;
  // The data source is enabled and its dataset open.
  bool Active() const { return FActive; }
  int32_t BufferCount() const { return FBufferCount; }
  void SetBufferCount(int32_t value);
  // Which of the link's records is the dataset's active one.
  int32_t ActiveRecord() const;
  // The link's records that hold data.
  int32_t RecordCount() const;
  bool Editing() const { return FEditing; }
  bool ReadOnly = false;
  // Asks the dataset to edit (when the source allows) and answers whether
  // it is editing.
  bool Edit();
  void UpdateRecord();

protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t /*distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField* /*field*/) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void UpdateData() {}
  // A detail link answers the dataset it feeds (circular links are refused).
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }

private:
  friend class TDataSource;
  friend class TDataSet;
  void DataEvent(TDataEvent event, intptr_t info);
  void UpdateState();
  void SetActive(bool value);
  void SetEditing(bool value);

  TDataSource* FDataSource = nullptr;
  bool FActive = false;
  bool FEditing = false;
  bool FUpdating = false;
  int32_t FBufferCount = 1;
  int32_t FFirstRecord = 0;
};

// Connects data links to one dataset.
class TDataSource : public TComponent {
public:
  TDataSource() = default;
  ~TDataSource() override;
  std::string ClassName() const override { return "TDataSource"; }

  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  bool AutoEdit = true;
  // The dataset's state, dsInactive while disabled or without dataset.
  TDataSetState State() const { return FState; }
  // True when Dataset feeds this source, directly or through detail links.
  bool IsLinkedTo(const TDataSet* dataSet) const;
  void Edit();

  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&)> OnUpdateData;

private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, intptr_t info);
  void NotifyDataLinks(TDataEvent event, intptr_t info);
  void NotifyLinkTypes(TDataEvent event, intptr_t info, bool detailLinks);
  void SetState(TDataSetState value);
  void UpdateState();
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  TDataSetState FState = dsInactive;
  std::vector<TDataLink*> FDataLinks;
};

// A link through which a dataset follows another (the master).
class TDetailDataLink : public TDataLink {
protected:
  TDataSet* GetDetailDataSet() const override { return nullptr; }
};

// The master side of a master/detail pair: the master's fields named by
// FieldNames; OnMasterChange when the master's record (or one of those
// fields) changes, OnMasterDisable when the master goes inactive.
class TMasterDataLink : public TDetailDataLink {
public:
  explicit TMasterDataLink(TDataSet* dataSet) : FDetail(dataSet) {}
  const std::string& FieldNames() const { return FFieldNames; }
  void SetFieldNames(std::string_view value);
  // The master's fields, in the order named; empty while inactive.
  const std::vector<TField*>& Fields() const { return FFields; }

  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* field) override;
  TDataSet* GetDetailDataSet() const override { return FDetail; }

private:
  void UpdateFields();
  TDataSet* FDetail;
  std::string FFieldNames;
  std::vector<TField*> FFields;
};

// ---------------------------------------------------------------------------
// The dataset

// The record-buffer ring and the state machine over a cursor that the
// descendant supplies through the Internal... hooks. BufferCount buffers
// (the largest count a data link asks for) plus one temporary buffer;
// FCurrentRecord is the buffer the descendant's cursor stands on, -1 when
// unknown. Bookmarks and calculated fields live where the descendant's
// record layout puts them.
class TDataSet : public TComponent {
public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TDataSetErrorEvent =
      std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

  TDataSet();
  // A descendant closes itself (Close) in its own destructor.
  ~TDataSet() override;
  std::string ClassName() const override { return "TDataSet"; }

  // ---- opening
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return FState != dsInactive && FState != dsOpening; }
  virtual void SetActive(bool value);
  TDataSetState State() const { return FState; }
  bool Modified() const { return FModified; }
  void SetModified(bool value) { FModified = value; }
  void CheckActive() const;
  void CheckInactive() const;
  void CheckBrowseMode();
  void CheckBiDirectional() const;
  bool IsUniDirectional() const { return FIsUniDirectional; }

  // ---- definitions and fields
  TFieldDefs& FieldDefs() { return FFieldDefs; }
  // Field definitions from the descendant when they are not up to date.
  void UpdateFieldDefs();
  int32_t FieldCount() const { return static_cast<int32_t>(FFields.size()); }
  // EListError for an index out of range.
  TField& Fields(int32_t index) const;
  // Names are compared without regard to case.
  TField* FindField(std::string_view name) const;
  // EDatabaseError "Field '%s' not found" for an unknown name.
  TField& FieldByName(std::string_view name) const;
  // The data field with that 1-based number, or nullptr.
  TField* FindFieldByNumber(int32_t fieldNo) const;
  // A persistent field (kept while the dataset closes); the dataset owns it.
  TField& AddField(std::unique_ptr<TField> field);
  // Destroys the fields; the dataset must be closed.
  void ClearFields();
  // The fields were made by the dataset at open and go when it closes.
  bool DefaultFields() const { return FDefaultFields; }
  int32_t CalcFieldsSize() const { return FCalcFieldsSize; }
  // Fields listed in a ';'-separated text; EDatabaseError for an unknown one.
  std::vector<TField*> GetFieldList(std::string_view fieldNames) const;

  // ---- navigation. Navigation first posts a pending edit (or drops it
  // when nothing was set). Next on the last record sets Eof and stays.
  void First();
  void Last();
  void Next();
  void Prior();
  int32_t MoveBy(int32_t distance);
  bool Eof() const { return FEOF; }
  bool Bof() const { return FBOF; }
  bool IsEmpty() const { return FRecordCount == 0 && FState != dsInsert; }
  // What the descendant counts; a closed dataset may answer 0 or raise.
  int32_t RecordCount() const { return GetRecordCount(); }
  // 1-based position of the active record; what the descendant answers.
  int32_t RecNo() const { return GetRecNo(); }
  virtual void SetRecNo(int32_t /*value*/) {}
  void Refresh();
  // Rereads the ring around the record under the cursor (the caller puts
  // it there: UpdateCursorPos, or an operation that moved it). rmExact
  // raises "Record not found" when that record is gone, else a neighbour
  // takes its place; rmCenter puts it in the middle of the ring, else it
  // keeps its place.
  void Resync(TResyncMode mode);
  void UpdateCursorPos();
  void CursorPosChanged() { FCurrentRecord = -1; }

  // ---- editing
  void Append();
  void Insert();
  void Edit();
  // EDatabaseError "Field '%s' must have a value" for a required field
  // left null.
  virtual void Post();
  virtual void Cancel();
  void Delete();
  // Moves the values of the data-aware users into the fields.
  void UpdateRecord();
  bool CanModify() const { return GetCanModify(); }

  // ---- bookmarks
  bool BookmarkAvailable() const;
  // Empty when there is no current record.
  virtual TBookmark GetBookmark() const;
  // Reads the record under the cursor into Buffer; False when there is
  // none or the dataset cannot tell.
  virtual bool GetCurrentRecord(TRecordBuffer /*buffer*/) { return false; }
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // <0, 0, >0; an empty bookmark sorts after a set one, two empty ones are
  // equal.
  virtual int32_t CompareBookmarks(const TBookmark& b1, const TBookmark& b2);
  int32_t BookmarkSize() const { return FBookmarkSize; }

  // ---- data-aware users
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount != 0; }
  int32_t BufferCount() const { return FBufferCount; }
  int32_t ActiveRecordIndex() const { return FActiveRecord; }
  // The buffered records (at most BufferCount).
  int32_t BufferedRecords() const { return FRecordCount; }
  // True when the dataset follows a data source linked to Source.
  bool IsLinkedTo(const TDataSource* source) const;
  // The master source of a detail dataset; nullptr otherwise.
  virtual TDataSource* GetDataSource() const { return nullptr; }

  // ---- searching and filtering: the descendant decides how.
  // Moves to the next (or prior) record that the filter accepts, from the
  // start (or end) with Restart; True when found.
  virtual bool FindRecord(bool /*restart*/, bool /*goForward*/) { return false; }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  // One value for one key field; for several, a Variant array (VarArrayOf)
  // of values in the order of the ';'-separated KeyFields.
  virtual bool Locate(std::string_view /*keyFields*/, const Variant& /*keyValues*/,
                      TLocateOptions /*options*/) {
    return false;
  }
  virtual Variant Lookup(std::string_view /*keyFields*/, const Variant& /*keyValues*/,
                         std::string_view /*resultFields*/) {
    return Variant::Null();
  }
  const std::string& Filter() const { return FFilterText; }
  virtual void SetFilterText(std::string_view value) { FFilterText = value; }
  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool value) { FFiltered = value; }
  TFilterOptions FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions value) { FFilterOptions = value; }
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent value) { FOnFilterRecord = std::move(value); }
  // Index definitions from the descendant, for those that have indexes.
  virtual void UpdateIndexDefs() {}

  // ---- what a provider asks of the dataset. The defaults are those of a
  // dataset without SQL, transactions or indexes.
  virtual bool PSIsSQLBased() { return false; }
  virtual bool PSIsSQLSupported() { return false; }
  virtual std::string PSGetQuoteChar() { return ""; }
  virtual void PSStartTransaction() {}
  virtual void PSEndTransaction(bool /*commit*/) {}
  virtual bool PSInTransaction() { return false; }
  virtual void PSReset() {}
  // The update error standing for E (the exception being handled); an
  // EUpdateError is copied, any other exception wrapped with code 0.
  virtual std::unique_ptr<EUpdateError> PSGetUpdateException(std::exception_ptr e,
                                                             const EUpdateError* prev);
  // Runs SQL with "?" markers bound to Params in order; answers the rows
  // affected. With ResultSet the dataset that ran it is handed back.
  virtual int32_t PSExecuteStatement(std::string_view sql, const TParams& params,
                                     std::unique_ptr<TDataSet>* resultSet);
  virtual void PSExecute();
  // nullptr when the dataset has no parameters.
  virtual TParams* PSGetParams() { return nullptr; }
  virtual void PSSetParams(const TParams& /*params*/) {}
  virtual void PSSetCommandText(std::string_view /*text*/) {}
  virtual std::string PSGetTableName() { return ""; }
  // An unowned copy of the index that orders the records, or nullptr.
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
  // The index definitions with any of Types' options (all with none).
  virtual TIndexDefs PSGetIndexDefs(TIndexOptions /*types*/) { return {}; }
  // The fields marked pfInKey, ';'-separated.
  virtual std::string PSGetKeyFields();

  // ---- block reads: with a size above 0 the dataset is unidirectional
  // and in dsBlockRead; Next reads through BlockReadNext.
  int32_t BlockReadSize() const { return FBlockReadSize; }
  virtual void SetBlockReadSize(int32_t value);

  // ---- events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;
  bool AutoCalcFields = true;

  // ---- BLOB fields: their values go through a stream of the dataset.
  // The default has none (EDatabaseError).
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  virtual void CloseBlob(TField& /*field*/) {}

  // ---- field access (called by TField)
  virtual bool GetFieldData(TField& field, void* buffer);
  virtual void SetFieldData(TField& field, const void* buffer);
  // The value of Field in the active record as a Variant (Null when null).
  // The default reads the native buffer through GetFieldData, a BLOB
  // field through CreateBlobStream (memo: text, wide memo: wide text,
  // others: bytes; empty reads as Null).
  virtual bool GetFieldValue(TField& field, Variant& value);
  // Stores a coerced value; the default writes the native buffer through
  // SetFieldData.
  virtual void SetFieldValue(TField& field, const Variant& value);
  // True when Field's value is its native buffer as GetFieldData reads and
  // SetFieldData writes it (GetFieldValue's default for a field that is not
  // a BLOB): the field's typed reads and writes then skip GetFieldValue,
  // SetFieldValue and the Variant. Asked once per field as the fields are
  // bound; a dataset that keeps values elsewhere answers False.
  virtual bool FieldValueInBuffer(const TField& field) const;
  // True when the record buffers hold Field's native buffer byte for byte
  // (no conversion on reading), so that NativeFieldBytes can hand it out
  // in place instead of GetFieldData copying it. Asked once per field as
  // the fields are bound, for fields whose value is in the buffer.
  virtual bool FieldBytesInPlace(const TField& /*field*/) const { return false; }
  // The active record's bytes of such a field; nullptr when the field is
  // null or there is no record.
  virtual const uint8_t* NativeFieldBytes(const TField& /*field*/) { return nullptr; }
  // Tells the users (data sources and their links) of Event; a field
  // change (Info: the field) marks the record modified, recomputes the
  // calculated fields and runs the field's OnChange.
  virtual void DataEvent(TDataEvent event, intptr_t info);

  // The record buffer the fields read in the current state, nullptr when
  // none.
  virtual TRecordBuffer GetActiveRecordBuffer();
  TRecordBuffer ActiveBuffer() const {
    return FBuffers.empty() ? nullptr : FBuffers[static_cast<size_t>(FActiveRecord)];
  }
  TRecordBuffer TempBuffer() const;
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }

protected:
  // ---- the descendant's cursor
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual int32_t GetRecordSize() const = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalHandleException();
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  virtual void InternalGotoBookmark(std::span<const uint8_t> bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) const = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) = 0;
  virtual int32_t GetRecordCount() const { return -1; }
  virtual int32_t GetRecNo() const { return -1; }
  virtual bool GetCanModify() const { return true; }
  virtual bool IsSequenced() const { return true; }

  // ---- open and close
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void DoInternalOpen();
  virtual void CreateFields();
  virtual std::unique_ptr<TField> CreateField(const TFieldDef& def);
  virtual void BindFields(bool binding);
  virtual void DoAfterOpen();

  // ---- calculated fields
  virtual void ClearCalcFields(TRecordBuffer /*buffer*/) {}
  // Internal calculated fields are the descendant's to compute.
  virtual void RefreshInternalCalcFields(TRecordBuffer /*buffer*/) {}
  virtual void CalculateFields(TRecordBuffer buffer);
  void GetCalcFields(TRecordBuffer buffer);
  virtual void DoOnCalcFields();
  bool HasCalcFields() const { return FCalcFieldCount > 0; }

  // ---- the ring
  void SetBufferCount(int32_t value);
  void ActivateBuffers();
  void ClearBuffers();
  bool GetNextRecord();
  bool GetPriorRecord();
  int32_t GetNextRecords();
  int32_t GetPriorRecords();
  void SetCurrentRecord(int32_t index);
  TRecordBuffer Buffer(int32_t index) const { return FBuffers[static_cast<size_t>(index)]; }
  int32_t CurrentRecordIndex() const { return FCurrentRecord; }
  void InitRecord(TRecordBuffer buffer);

  // ---- block reads
  virtual void BlockReadNext() { MoveBy(1); }
  void SetUniDirectional(bool value) { FIsUniDirectional = value; }

  // ---- state
  void SetState(TDataSetState value);
  // Switches to a temporary state; answers the state to restore.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  // Runs Operation under ErrorEvent: daRetry runs it again, daAbort
  // aborts silently (EAbort), daFail lets the error pass.
  void CheckOperation(const std::function<void()>& operation,
                      const TDataSetErrorEvent& errorEvent);
  void CheckRequiredFields();
  void SetBookmarkSize(int32_t value) { FBookmarkSize = value; }

  // ---- event doers, for descendants to extend
  virtual void DoBeforeOpen() { Fire(BeforeOpen); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoAfterClose() { Fire(AfterClose); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoAfterInsert() { Fire(AfterInsert); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoAfterEdit() { Fire(AfterEdit); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoAfterPost() { Fire(AfterPost); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoAfterCancel() { Fire(AfterCancel); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
  virtual void DoAfterRefresh() { Fire(AfterRefresh); }
  virtual void DoOnNewRecord() { Fire(OnNewRecord); }

  bool FBOF = true;
  bool FEOF = true;

private:
  friend class TField;
  friend class TDataSource;
  friend class TDataLink;
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }
  void BeginInsertAppend();
  void EndInsertAppend();
  void MoveBuffer(int32_t curIndex, int32_t newIndex);
  void FreeBuffers();
  void CalcFieldLayout();
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  void FieldListChanged();
  int32_t LinkBufferCount() const;

  TFieldDefs FFieldDefs;
  std::vector<std::unique_ptr<TField>> FFields;
  std::unordered_map<std::string_view, TField*, TFieldNameHash, TFieldNameEqual> FFieldIndex;
  std::vector<TDataSource*> FDataSources;
  TDataSetState FState = dsInactive;
  bool FModified = false;
  bool FDefaultFields = false;
  bool FIsUniDirectional = false;
  bool FInternalCalcFields = false;
  int32_t FCalcFieldCount = 0;
  int32_t FCalcFieldsSize = 0;
  int32_t FBookmarkSize = 0;
  int32_t FBlockReadSize = 0;
  int32_t FDisableCount = 0;
  TDataSetState FDisableState = dsInactive;
  // The ring: FBufferCount buffers plus the temporary one at the end.
  std::vector<TRecordBuffer> FBuffers;
  int32_t FBufferCount = 0;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  int32_t FCurrentRecord = -1;
  TRecordBuffer FCalcBuffer = nullptr;
  std::string FFilterText;
  bool FFiltered = false;
  TFilterOptions FFilterOptions = 0;
  TFilterRecordEvent FOnFilterRecord;
};

}  // namespace nx

#endif  // NX_PLATFORM_DB_H
