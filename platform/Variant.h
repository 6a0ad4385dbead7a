// Variant: the one tagged value class of the system (dictionary defaults,
// dataset fields, SQL values, parameters). It carries the class library's
// type codes and converts between them by one set of rules; the table of
// cases in tests/platform/Variant_test.cpp is their written definition.
//
// Copying is cheap: strings, byte arrays and BCD values live in a shared
// immutable buffer, so a copy shares it instead of copying characters.
#ifndef NX_PLATFORM_VARIANT_H
#define NX_PLATFORM_VARIANT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bcd.h"
#include "Currency.h"
#include "DateTime.h"
#include "FormatSettings.h"
#include "SysUtils.h"

namespace nx {

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;  // 16-bit signed
constexpr TVarType varInteger = 0x0003;   // 32-bit signed
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;    // wide string (UTF-16)
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;   // only as the element kind of an array
constexpr TVarType varShortInt = 0x0010;  // 8-bit signed
constexpr TVarType varByte = 0x0011;      // 8-bit unsigned
constexpr TVarType varWord = 0x0012;      // 16-bit unsigned
constexpr TVarType varLongWord = 0x0013;  // 32-bit unsigned
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;    // 8-bit string (code-page bytes)
// The BCD kind. The class library assigns its code at run time; this
// system fixes it here.
constexpr TVarType varFMTBcd = 0x010F;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;
// The array kinds the system uses: bytes, and Variants (the values of
// several fields, as Locate takes them), each with bounds Low..High.
constexpr TVarType varByteArray = varArray | varByte;
constexpr TVarType varVariantArray = varArray | varVariant;

// Conversion failures of variants.
NX_DECLARE_PLATFORM_EXCEPTION(EVariantError, Exception)
// "Could not convert variant of type (%s) into type (%s)"
NX_DECLARE_PLATFORM_EXCEPTION(EVariantTypeCastError, EVariantError)
// "Overflow while converting variant of type (%s) into type (%s)"
NX_DECLARE_PLATFORM_EXCEPTION(EVariantOverflowError, EVariantError)
// "Variant or safe array index out of bounds"
NX_DECLARE_PLATFORM_EXCEPTION(EVariantBadIndexError, EVariantError)

// The class library's name of a variant type ("Integer", "String", ...).
std::string VarTypeAsText(TVarType type);

class Variant {
public:
  // The longest wide text (in UTF-16 units) that a thread, or a variant
  // set to a number in place, keeps for the next ResetWide.
  static constexpr size_t KeptWideUnits = 256;

  Variant() noexcept = default;  // Empty
  // A copy shares a string, byte array or BCD value; it never carries the
  // text a number set in place kept (SetPlain below), so that copying a
  // number changes no reference count.
  Variant(const Variant& other) noexcept
      : type_(other.type_), lowBound_(other.lowBound_), v_(other.v_) {
    if (other.data_ && other.HoldsData()) data_ = other.data_;
  }
  Variant(Variant&&) noexcept = default;
  // Plain values inline; a shared value on either side out of line.
  Variant& operator=(const Variant& other) noexcept {
    if (data_ || other.data_) [[unlikely]]
      return AssignShared(other);
    type_ = other.type_;
    lowBound_ = other.lowBound_;
    v_ = other.v_;
    return *this;
  }
  Variant& operator=(Variant&&) noexcept = default;
  ~Variant() = default;

  // The kind follows the C++ type. Other integer widths, Single and dates
  // have named factories below, so that a call never picks a kind by
  // accident.
  Variant(bool value) noexcept;
  Variant(int32_t value) noexcept;
  Variant(int64_t value) noexcept;
  Variant(double value) noexcept;
  Variant(Currency value) noexcept;
  Variant(const char* value);
  Variant(std::string value);
  Variant(std::string_view value) : Variant(std::string(value)) {}
  Variant(const char16_t* value);
  Variant(std::u16string value);
  Variant(const TBcd& value);
  // A character is text, not a number: say which string kind is meant.
  Variant(char) = delete;
  Variant(char16_t) = delete;

  static Variant Null() noexcept;
  static Variant FromShortInt(int8_t value) noexcept;
  static Variant FromByte(uint8_t value) noexcept;
  static Variant FromSmallint(int16_t value) noexcept;
  static Variant FromWord(uint16_t value) noexcept;
  static Variant FromLongWord(uint32_t value) noexcept;
  static Variant FromUInt64(uint64_t value) noexcept;
  static Variant FromSingle(float value) noexcept;
  static Variant FromDateTime(TDateTime value) noexcept;
  // A byte array with bounds lowBound .. lowBound + size - 1 (the engine
  // uses 1..N).
  static Variant FromBytes(std::vector<uint8_t> bytes, int32_t lowBound = 1);
  static Variant FromBytes(const void* data, size_t size, int32_t lowBound = 1);
  // An array of Variants with bounds lowBound .. lowBound + size - 1
  // (VarArrayOf uses 0..N-1). It converts to no other kind; copies share
  // the elements.
  static Variant FromArray(std::vector<Variant> items, int32_t lowBound = 0);

  TVarType VarType() const noexcept { return type_; }
  bool IsEmpty() const noexcept { return type_ == varEmpty; }
  bool IsNull() const noexcept { return type_ == varNull; }
  bool IsNullOrEmpty() const noexcept { return type_ == varEmpty || type_ == varNull; }
  bool IsString() const noexcept { return type_ == varString || type_ == varOleStr; }
  bool IsByteArray() const noexcept { return type_ == varByteArray; }
  bool IsArray() const noexcept { return (type_ & varArray) != 0; }
  // Integer kinds (Boolean not included).
  bool IsOrdinal() const noexcept;
  bool IsFloat() const noexcept { return type_ == varSingle || type_ == varDouble; }
  // Integers, floats, currency and BCD.
  bool IsNumeric() const noexcept;

  // Conversions. Null raises EVariantTypeCastError for every target but
  // Variant itself; Empty converts to zero, False, the empty string and
  // day 0. Text is read and written through the given format settings.
  bool AsBoolean(const TFormatSettings& fs = FormatSettings()) const;
  int8_t AsShortInt(const TFormatSettings& fs = FormatSettings()) const;
  uint8_t AsByte(const TFormatSettings& fs = FormatSettings()) const;
  int16_t AsSmallint(const TFormatSettings& fs = FormatSettings()) const;
  uint16_t AsWord(const TFormatSettings& fs = FormatSettings()) const;
  int32_t AsInteger(const TFormatSettings& fs = FormatSettings()) const;
  uint32_t AsLongWord(const TFormatSettings& fs = FormatSettings()) const;
  int64_t AsInt64(const TFormatSettings& fs = FormatSettings()) const;
  uint64_t AsUInt64(const TFormatSettings& fs = FormatSettings()) const;
  float AsSingle(const TFormatSettings& fs = FormatSettings()) const;
  double AsDouble(const TFormatSettings& fs = FormatSettings()) const;
  Currency AsCurrency(const TFormatSettings& fs = FormatSettings()) const;
  TDateTime AsDateTime(const TFormatSettings& fs = FormatSettings()) const;
  std::string AsString(const TFormatSettings& fs = FormatSettings()) const;
  std::u16string AsWideString(const TFormatSettings& fs = FormatSettings()) const;
  TBcd AsBcd(const TFormatSettings& fs = FormatSettings()) const;
  // VarAsType: the value as a variant of the given kind (Empty and Null
  // targets give Empty and Null).
  Variant AsType(TVarType type, const TFormatSettings& fs = FormatSettings()) const;

  // The value of an integer kind (Boolean and UInt64 not included) as
  // AsInt64 gives it, and of a double as AsDouble gives it; false, Value
  // untouched, for any other kind. Inline: a stored routine reads its
  // number variables so on every call.
  bool ReadInt64(int64_t& value) const noexcept {
    switch (type_) {
      case varShortInt: case varSmallint: case varInteger: case varInt64:
        value = v_.i;
        return true;
      case varByte: case varWord: case varLongWord:
        value = static_cast<int64_t>(v_.u);
        return true;
      default:
        return false;
    }
  }
  bool ReadDouble(double& value) const noexcept {
    if (type_ != varDouble) return false;
    value = v_.d;
    return true;
  }

  // The variant made the value in place, as assigning Variant(Value) or
  // Null() would: a reader filling one variant field after field, row
  // after row, needs no temporary for each.
  void SetNull() noexcept { SetPlain(varNull, TValue{.i = 0}); }
  void SetInteger(int32_t value) noexcept { SetPlain(varInteger, TValue{.i = value}); }
  void SetInt64(int64_t value) noexcept { SetPlain(varInt64, TValue{.i = value}); }
  void SetDouble(double value) noexcept { SetPlain(varDouble, TValue{.d = value}); }

  // Makes the variant an empty wide string and gives its text to be filled.
  // A wide string no copy shares, the variant's or the one a number set in
  // place kept, is cleared and kept, so a value read again and again into
  // one variant reuses its buffer.
  std::u16string& ResetWide();

  // The stored value without conversion; EVariantTypeCastError when the
  // variant is of another kind.
  const std::string& StrRef() const;            // varString
  const std::u16string& WideRef() const;        // varOleStr
  const std::vector<uint8_t>& BytesRef() const;  // varByteArray
  const std::vector<Variant>& ItemsRef() const;  // varVariantArray
  int32_t LowBound() const;                     // either array kind
  int32_t HighBound() const;                    // either array kind
  // The element at Index (between the bounds) of a Variant array;
  // EVariantBadIndexError outside them.
  const Variant& Item(int32_t index) const;

private:
  template <class T>
  static Variant WithData(TVarType type, T value);
  template <class T>
  const T& Data() const {
    return *static_cast<const T*>(data_.get());
  }
  [[noreturn]] void CastError(TVarType target) const;
  [[noreturn]] void OverflowError(TVarType target) const;
  // Any value as an integer (for every integer target), range-checked
  // against [lo, hi]; floats round half to even.
  __int128 IntegerValue(TVarType target, __int128 lo, __int128 hi,
                        const TFormatSettings& fs) const;
  // Text read as Boolean word, number or nothing.
  bool TextAsBoolean(const std::string& text, bool& value) const;
  // ResetWide's other cases: the thread's last string when it holds it
  // alone, else a new one.
  std::u16string& MakeWide();
  // True for the kinds whose value is data_.
  bool HoldsData() const noexcept { return type_ == varOleStr || type_ >= varString; }
  union TValue {
    bool b;
    int64_t i;  // signed kinds, currency (raw)
    uint64_t u;
    float f;
    double d;   // double and date
  };
  // Sets the kind and its value. A wide text of up to KeptWideUnits stays
  // held, unseen, for the next ResetWide: a row's fields read in turn into
  // one variant, numbers and a text, then take and let go of no shared text
  // per row. Any other shared value is dropped, out of line: a reader's
  // frame then needs no room kept across a call.
  [[gnu::always_inline]] void SetPlain(TVarType type, TValue value) noexcept {
    if (data_ && !KeepsWideText()) [[unlikely]]
      return DropAndSetPlain(type, value);
    type_ = type;
    lowBound_ = 0;
    v_ = value;
  }
  [[gnu::noinline]] void DropAndSetPlain(TVarType type, TValue value) noexcept;
  Variant& AssignShared(const Variant& other) noexcept;
  // data_ is a wide string kept or to keep: a wide string variant's own of
  // up to KeptWideUnits, or one a number kept already (a kind below
  // varString that holds data holds nothing else).
  bool KeepsWideText() const noexcept {
    if (type_ != varOleStr) return type_ < varString;
    return static_cast<const std::u16string*>(data_.get())->capacity() <= KeptWideUnits;
  }

  TVarType type_ = varEmpty;
  int32_t lowBound_ = 0;
  TValue v_{};
  std::shared_ptr<const void> data_;  // string, wide string, bytes or TBcd
};

inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsNullOrEmpty(const Variant& v) { return v.IsNullOrEmpty(); }
inline TVarType VarType(const Variant& v) { return v.VarType(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
inline Variant VarArrayOf(std::vector<Variant> items) { return Variant::FromArray(std::move(items)); }
inline int32_t VarArrayLowBound(const Variant& v) { return v.LowBound(); }
inline int32_t VarArrayHighBound(const Variant& v) { return v.HighBound(); }
inline Variant VarAsType(const Variant& v, TVarType type) { return v.AsType(type); }
// Text of a variant where Null and Empty are the empty text.
std::string VarToStr(const Variant& v, const TFormatSettings& fs = FormatSettings());
std::u16string VarToWideStr(const Variant& v, const TFormatSettings& fs = FormatSettings());

enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
// Ordering of two values: numbers by value (exactly among integers,
// currency and BCD), strings by UTF-16 code units (8-bit strings by bytes),
// Booleans False < True, dates as numbers, byte arrays by bytes; a string
// and a number or date compare after the string is converted. Null and
// Empty equal only themselves and are vrNotEqual to everything else.
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b,
                                     const TFormatSettings& fs = FormatSettings());
// Same kind and same value (strings and arrays by content and bounds).
bool VarSameValue(const Variant& a, const Variant& b);

}  // namespace nx

#endif  // NX_PLATFORM_VARIANT_H
