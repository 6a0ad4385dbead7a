// The date, time, date-time and GUID mappers: into the other date-time
// types, byte arrays and the three string types (a GUID into a GUID, a
// byte array and the strings). Texts use the target locale's short date
// and long time formats.
//
// Every split of a date-time works on its whole count of milliseconds. A
// stored value that is no valid date, time or date-time (a day before
// 0001-01-01 or after 9999-12-31, milliseconds outside the day, NaN) is
// refused by the checked converters and gives no value (1) under best fit.
#pragma once

#include <memory>

#include "nxsrFieldMapperRules.h"

namespace nx {

#define NX_DATE_TIME_FIELD_MAPPER(Name) NX_FIELD_MAPPER_CLASS(Name, TnxNumericFieldMapper)

NX_DATE_TIME_FIELD_MAPPER(TnxDateMapper)
NX_DATE_TIME_FIELD_MAPPER(TnxTimeMapper)
NX_DATE_TIME_FIELD_MAPPER(TnxDateTimeMapper)
NX_DATE_TIME_FIELD_MAPPER(TnxGuidMapper)

#undef NX_DATE_TIME_FIELD_MAPPER

// The last day a date field may hold: 9999-12-31.
inline constexpr int32_t nxMaxDateDay = 3652059;

}  // namespace nx
