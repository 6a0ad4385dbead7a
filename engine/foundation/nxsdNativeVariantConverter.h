// Field values in the engine's record-buffer format <-> Variants, by field
// type. Default values, check constraints, the SQL engine's field proxies
// and parameters and the dataset components all move values in and out of
// records through these routines, so their choices are the engine-wide
// rules: which variant kind a field yields, how text is padded, trimmed
// and converted, and which range errors are raised.
//
// Common parameters: Size is the byte count of the field (or buffer) and
// is never exceeded; CodePage 0 selects the default conversions; Units is
// the field's units (the precision of nxtBCD and nxtFmtBCD); Decimals the
// field's decimals (their scale). For the string types a positive Decimals
// marks a fixed-width field: values are padded with spaces to Decimals
// characters when read and lose their trailing spaces when written.
//
// Booleans are stored as one byte: 255 for True (the byte desktop tables
// hold and the mappers write), 0 for False; any non-zero byte reads back
// as True.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FormatSettings.h"
#include "Variant.h"
#include "nxllTypes.h"
#include "nxsdTypes.h"

namespace nx {

// The byte that records True in an nxtBoolean field.
constexpr uint8_t nxBooleanTrueByte = 255;

// Reads the field value at Data (Size bytes). The top bit of FieldType is
// ignored; Units is not used. Text fields yield wide strings (OleStr).
void nxNativeToVariant(uint8_t fieldType, uint16_t codePage, int32_t units, int32_t decimals,
                       const void* data, size_t size, Variant& value);

// nxNativeToVariant of an nxtNullString field, for readers that know the
// kind: six arguments, all in registers.
void nxNullStringToVariant(uint16_t codePage, int32_t units, int32_t decimals, const void* data,
                           size_t size, Variant& value);

// The Boolean and plain number kinds read from their bytes as
// nxNativeToVariant reads them; false, with Value untouched, for every other
// kind. The caller has checked that Data holds the kind's size.
bool nxPlainNumberToVariant(uint8_t fieldType, const void* data, Variant& value);

// nxNativeToVariant (no units, no decimals) for the kinds that can be read
// into Value in place: the plain numbers, and 8-bit null-terminated text
// of a given code page, whose wide text refills Value's own string when no
// other variant shares it. False, with Value untouched, for every other
// kind and wherever nxNativeToVariant would fail (too few bytes, text that
// does not decode): the caller then takes nxNativeToVariant.
bool nxNativeToVariantInPlace(uint8_t fieldType, uint16_t codePage, const void* data, size_t size,
                              Variant& value);

// Writes Value into a record buffer of Size bytes. Settings govern text to
// number and text to date conversions.
void nxVariantToNative(const TFormatSettings& settings, uint8_t fieldType, uint16_t codePage,
                       bool allowTruncate, size_t size, void* buffer, const Variant& value,
                       int32_t decimals, int32_t units);
// The same with the default locale's settings and no truncation.
void nxVariantToNativeLocale(uint8_t fieldType, uint16_t codePage, size_t size, void* buffer,
                             const Variant& value, int32_t decimals, int32_t units);

// Writes Value as a byte array in record-buffer format, of the type's
// natural length (the form of constant defaults and parameters). Text
// dates must be in the ISO forms; numbers in text use the process's
// settings. A Null value gives an empty array.
void nxVariantToNativeBytesFmt(const TFormatSettings& settings, uint8_t fieldType,
                               uint16_t codePage, TnxDynByteArray& bytes, const Variant& value,
                               int32_t decimals, int32_t units);
void nxVariantToNativeBytes(uint8_t fieldType, uint16_t codePage, TnxDynByteArray& bytes,
                            const Variant& value, int32_t decimals, int32_t units);

bool nxVarIsNullOrEmpty(const Variant& value);
// The bytes of a byte-array variant as an 8-bit string of its high bound
// in length (arrays made by the engine have bounds 1..N).
std::string nxVarBytesToString(const Variant& value);

// True inside the range; outside, false, or with raiseOnError the
// exception "Value out of range for the target column type: %d".
bool nxCheckByteRange(bool raiseOnError, int64_t value);
bool nxCheckWord16Range(bool raiseOnError, int64_t value);
bool nxCheckWord32Range(bool raiseOnError, int64_t value);
bool nxCheckInt8Range(bool raiseOnError, int64_t value);
bool nxCheckInt16Range(bool raiseOnError, int64_t value);
bool nxCheckInt32Range(bool raiseOnError, int64_t value);

// GUIDs as 16 record bytes and as text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string nxGuidBytesToText(const uint8_t (&guid)[16]);
// The same 38 characters written to Dest (no terminator), for callers
// that fill a fixed buffer per value.
void nxGuidBytesToChars(const uint8_t (&guid)[16], char* dest) noexcept;
bool nxTryTextToGuidBytes(std::string_view text, uint8_t (&guid)[16]);

// Name tables.
struct TnxFieldTypeSqlNames {
  std::string_view Identifier;  // the type's identifier as SQL texts spell it
  std::string_view SqlName1;
  std::string_view SqlName2;    // equal to SqlName1 where there is one name
};
extern const std::array<std::string_view, nxFieldTypeCount> nxFieldTypeDisplayNames;
extern const std::array<TnxFieldTypeSqlNames, nxFieldTypeCount> nxFieldTypeSqlNames;
// "unknown", "record lock", "read lock", "write lock", "transaction".
extern const std::array<std::string_view, 5> nxLockKindNames;
// "record lock", "read lock", "write lock".
extern const std::array<std::string_view, 3> nxLockKindShortNames;
inline constexpr std::string_view nxJournalFileExtension = "n$2";
inline constexpr std::string_view nxSqlText = "sql";

}  // namespace nx
