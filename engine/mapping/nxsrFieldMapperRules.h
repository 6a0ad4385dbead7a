// Rules the value mappers share: the choice between the best-fit and the
// checked converter, what a mapper instance keeps of its target field, the
// writing of a text into character and string fields, the fitting of an
// exact value into a BCD field, and exact conversions between currency and
// floating point.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "Extended.h"
#include "FormatSettings.h"
#include "nxllBdeStrings.h"
#include "nxllTypes.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsdTypes.h"
#include "nxsrFieldMapper.h"

namespace nx {

class TnxFieldDescriptor;

// The answer of a checked converter whose value does not fit.
inline constexpr TnxErrorCode nxeValueDoesNotFit = DBIERR_INVALIDFLDXFORM;

// What a mapper instance keeps of its target field, read once when the
// mapping is built.
struct TnxMapperTarget {
  TnxFieldType Type = nxtBoolean;
  int32_t Length = 0;  // bytes in the record
  int32_t Units = 0;
  int32_t Decimals = 0;
  // The target locale's settings (the system default's without a locale).
  const TFormatSettings* Settings = nullptr;
  // BCD targets: a value is cut to a multiple of BcdStep ten-thousandths
  // (10^(4 - scale)); BcdLimit is the largest magnitude the precision and
  // the 64-bit field both hold, a multiple of BcdStep.
  int64_t BcdStep = 1;
  int64_t BcdLimit = 0;
};

// The target values of Field; the settings only when WithSettings.
TnxMapperTarget nxMapperTarget(const TnxFieldDescriptor& field, bool withSettings);

// A mapper instance that keeps its target: the data object of the
// converters that read it.
class TnxNumericFieldMapper : public TnxBaseFieldMapper {
public:
  TnxNumericFieldMapper(const TnxFieldDescriptor& targetField, bool withSettings)
      : Target(nxMapperTarget(targetField, withSettings)) {}

  static const TnxMapperTarget& TargetOf(const void* data) noexcept {
    return static_cast<const TnxNumericFieldMapper*>(data)->Target;
  }

  const TnxMapperTarget Target;
};

// Best fit exactly when a descriptor asks for it; no descriptor, dlaFail,
// dlaNull and unknown actions all take the checked converter.
inline bool nxWantsBestFit(const TnxFieldMapperDescriptor* descriptor) noexcept {
  return descriptor && descriptor->IsBestFit();
}

inline bool nxIsStringFieldType(TnxFieldType type) noexcept {
  return type == nxtShortString || type == nxtNullString || type == nxtWideString;
}

// Whether a text of Length characters fits the string target whole: below
// its length (8-bit strings) or its capacity in characters (wide strings).
bool nxTextFitsTarget(int32_t length, const TnxMapperTarget& target) noexcept;
// Whether the target can hold at least its terminator (a string field of
// sound length); mappers offer no string converter otherwise.
bool nxStringTargetUsable(const TnxMapperTarget& target) noexcept;

// Writes Text into a string field. Best fit cuts it to the room there is;
// checked answers 10002 for a text that does not fit whole and writes
// nothing. Wide strings receive the text converted from the process code
// page. Never writes past Target.Length bytes.
TnxErrorCode nxWriteTextField(const TnxMapperTarget& target, std::string_view text, bool bestFit,
                              void* field);
// Writes one 8-bit character into an nxtChar field, or converted into an
// nxtWideChar field.
void nxWriteCharField(TnxFieldType type, char c, void* field);

// Fits Value (in ten-thousandths, exact) into the BCD target: fraction
// digits beyond the scale are cut (never rounded); a magnitude beyond the
// precision or the currency range clamps to BcdLimit with the value's
// sign. Checked answers 10002 for either loss and writes nothing.
TnxErrorCode nxFitBcdField(const TnxMapperTarget& target, __int128 value, bool checked,
                           void* field);

// The currency n / 10000 rounded once to the nearest float, double or
// long double (ties to even).
float nxCurrencyToSingle(int64_t n) noexcept;
double nxCurrencyToDouble(int64_t n) noexcept;
long double nxCurrencyToExtended(int64_t n) noexcept;

// Where a value lies against the currency range.
enum class TnxCurrencyFit { Inside, Below, Above };
// Value x 10000 rounded once to an integer (ties to even) into N when it
// lies within +/- 9223372036854775807; otherwise Below or Above and N
// untouched. NaN answers Below.
TnxCurrencyFit nxFloatToCurrency(long double value, int64_t& n) noexcept;

}  // namespace nx
