// The storage layer's step of the engine start-up: the file classes, the
// flush thread, the thread-context hooks and the temporary-storage class;
// undone in reverse at shutdown.
#pragma once

namespace nx {

void nxRegisterStorage();
void nxUnregisterStorage() noexcept;
// Adds the storage step (after the dictionary's) to the engine's start-up.
void nxAddStorageStartupSteps();

}  // namespace nx
