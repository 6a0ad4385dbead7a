/*
 * Keeps the per-thread depth count that nesting guards raise and lower, and throws the error for a
 * level past 64.
 */
#include "nxsqlNesting.h"

#include "SysUtils.h"
#include "nxsqlPSMDictionary.h"

namespace nx {

constinit thread_local int32_t tnxSqlNestingDepth = 0;

int32_t nxSqlRoutineNestingDepth() noexcept { return tnxSqlNestingDepth; }

void nxSqlRaiseNestedTooDeep() {
  throw EnxSqlPSMException::CreateNoCodeMsg(Format(
      "Routine calls and views nested more than %d levels deep", int64_t(nxSqlMaxRoutineNesting)));
}

}  // namespace nx
