/*
 * Holds three atomic function pointers whose defaults are real functions that do nothing or answer
 * nil, so calling a default needs no null test; the reset puts those defaults back.
 */
#include "nxsdServerEngineHooks.h"

namespace nx {

namespace {

void NoNestedOperation() noexcept {}
std::atomic<uint8_t>* NoCancelFlag() noexcept { return nullptr; }

}  // namespace

std::atomic<TnxNestedOperationProc> nxEnterNestedOperationHook{NoNestedOperation};
std::atomic<TnxNestedOperationProc> nxLeaveNestedOperationHook{NoNestedOperation};
std::atomic<TnxGetCancelFlagProc> nxGetCancelFlagHook{NoCancelFlag};

void nxResetServerEngineHooks() noexcept {
  nxEnterNestedOperationHook = NoNestedOperation;
  nxLeaveNestedOperationHook = NoNestedOperation;
  nxGetCancelFlagHook = NoCancelFlag;
}

}  // namespace nx
