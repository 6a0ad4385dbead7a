// Shared vocabulary of the datasets: the class library's field type codes,
// field attributes, parameters, the native field buffers and its database
// exception. The dataset classes themselves build on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DateTime.h"
#include "SysUtils.h"
#include "Variant.h"

namespace nx {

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
  TParam& CreateParam(TFieldType dataType, std::string_view name, TParamType paramType);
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

}  // namespace nx
