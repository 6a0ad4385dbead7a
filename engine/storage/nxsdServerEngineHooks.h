// Hooks through which the engine API reaches the storage layer's thread
// context without depending on it: the session lock keeps the cancel flag
// of the thread inside a session, and the full-text and BLOB layers bracket
// inner cursor calls as nested operations. The server's abstract unit owns
// them; they are declared below it so that storage can fill them in.
#pragma once

#include <atomic>
#include <cstdint>

namespace nx {

using TnxNestedOperationProc = void (*)() noexcept;
using TnxGetCancelFlagProc = std::atomic<uint8_t>* (*)() noexcept;

// Defaults: two procedures that do nothing and one that answers nil.
extern std::atomic<TnxNestedOperationProc> nxEnterNestedOperationHook;
extern std::atomic<TnxNestedOperationProc> nxLeaveNestedOperationHook;
extern std::atomic<TnxGetCancelFlagProc> nxGetCancelFlagHook;

void nxResetServerEngineHooks() noexcept;

}  // namespace nx
