// Which SQL value types meet in one column (UNION, CASE, foreign keys) and
// the type the pair becomes, by field type (the current type first).
#pragma once

#include <string>

#include "nxsdTypes.h"

namespace nx {

bool nxSqlTypesCompatible(TnxFieldType current, TnxFieldType next) noexcept;
// For a compatible pair; Current for any other.
TnxFieldType nxSqlPromotedType(TnxFieldType current, TnxFieldType next) noexcept;
// The type's SQL name without its leading blank ("INT", "NVARCHAR").
std::string nxSqlTypeName(TnxFieldType type);

}  // namespace nx
