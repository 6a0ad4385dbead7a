/*
 * Counts the live nesting guards of each thread and refuses one beyond the limit.
 */
#include "nxsqlNesting.h"

#include "SysUtils.h"
#include "nxsqlPSMDictionary.h"

namespace nx {

namespace {

thread_local int32_t tNestingDepth = 0;

}  // namespace

int32_t nxSqlRoutineNestingDepth() noexcept { return tNestingDepth; }

TnxSqlNestingGuard::TnxSqlNestingGuard() {
  // Tested before counting, because a constructor that throws gets no destructor call to undo it.
  if (tNestingDepth >= nxSqlMaxRoutineNesting)
    throw EnxSqlPSMException::CreateNoCodeMsg(
        Format("Routine calls and views nested more than %d levels deep",
               int64_t(nxSqlMaxRoutineNesting)));
  ++tNestingDepth;
}

TnxSqlNestingGuard::~TnxSqlNestingGuard() { --tNestingDepth; }

}  // namespace nx
