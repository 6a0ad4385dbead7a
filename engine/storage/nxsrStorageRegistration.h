// The storage layer's step of the engine start-up: the file classes, the
// flush thread, the thread-context hooks, the temporary-storage class, the
// header formats, the journal, the sub-engine kinds and their engines;
// undone in reverse at shutdown.
#pragma once

namespace nx {

void nxRegisterStorage();
void nxUnregisterStorage() noexcept;
// Adds the storage step (after the dictionary's) to the engine's start-up.
void nxAddStorageStartupSteps();

}  // namespace nx
