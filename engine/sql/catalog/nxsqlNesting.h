// The depth of stored-object nesting on this thread: view openings (and
// routine calls) each count one level for as long as they run, so a view
// that reads itself, directly or through others, fails with a message
// instead of exhausting the stack.
#pragma once

#include <cstdint>

namespace nx {

// Levels a thread may nest; the one past it is refused. Well inside a
// thread's stack under the sanitizers.
inline constexpr int32_t nxSqlMaxRoutineNesting = 64;

// The levels this thread is inside now.
int32_t nxSqlRoutineNestingDepth() noexcept;

// The count itself: the guard counts inline, once per routine call.
extern constinit thread_local int32_t tnxSqlNestingDepth;

// Raises the nesting error of a guard past nxSqlMaxRoutineNesting.
[[noreturn]] void nxSqlRaiseNestedTooDeep();

// One level for the guard's lifetime. Past nxSqlMaxRoutineNesting the
// constructor raises EnxSqlPSMException "Routine calls and views nested
// more than %d levels deep" and counts nothing.
class TnxSqlNestingGuard {
public:
  TnxSqlNestingGuard() {
    if (tnxSqlNestingDepth >= nxSqlMaxRoutineNesting) nxSqlRaiseNestedTooDeep();
    ++tnxSqlNestingDepth;
  }
  ~TnxSqlNestingGuard() { --tnxSqlNestingDepth; }
  TnxSqlNestingGuard(const TnxSqlNestingGuard&) = delete;
  TnxSqlNestingGuard& operator=(const TnxSqlNestingGuard&) = delete;
};

}  // namespace nx
