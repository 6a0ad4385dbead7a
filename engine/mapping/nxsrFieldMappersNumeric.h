// The Boolean, integer, floating-point and currency mappers: from each of
// those source types into the 21 scalar targets (Boolean, characters,
// integers and counters, floating point, currency and BCD, byte arrays
// and strings).
//
// Where every source value fits the target there is one converter; where
// one may not, a best-fit converter (clamps, rounds half to even, cuts)
// and a checked one (answers 10002 and writes nothing). Character, string
// and BCD targets get a mapper instance that keeps the target's length,
// scale and, for the floating-point and currency mappers, the decimal
// separator of the target's locale.
#pragma once

#include <memory>

#include "nxsrFieldMapperRules.h"

namespace nx {

#define NX_NUMERIC_FIELD_MAPPER(Name) NX_FIELD_MAPPER_CLASS(Name, TnxNumericFieldMapper)

// nxtBoolean.
NX_NUMERIC_FIELD_MAPPER(TnxBooleanMapper)
// nxtInt8, nxtInt16, nxtInt32, nxtInt64.
NX_NUMERIC_FIELD_MAPPER(TnxInt8Mapper)
NX_NUMERIC_FIELD_MAPPER(TnxInt16Mapper)
NX_NUMERIC_FIELD_MAPPER(TnxInt32Mapper)
NX_NUMERIC_FIELD_MAPPER(TnxInt64Mapper)
// nxtByte, nxtWord16; nxtWord32 with nxtAutoInc and nxtRecRev.
NX_NUMERIC_FIELD_MAPPER(TnxByte8Mapper)
NX_NUMERIC_FIELD_MAPPER(TnxWord16Mapper)
NX_NUMERIC_FIELD_MAPPER(TnxWord32Mapper)
// nxtSingle, nxtDouble, nxtExtended.
NX_NUMERIC_FIELD_MAPPER(TnxSingleMapper)
NX_NUMERIC_FIELD_MAPPER(TnxDoubleMapper)
NX_NUMERIC_FIELD_MAPPER(TnxExtendedMapper)
// nxtCurrency and nxtBCD.
NX_NUMERIC_FIELD_MAPPER(TnxCurrencyMapper)

#undef NX_NUMERIC_FIELD_MAPPER

}  // namespace nx
