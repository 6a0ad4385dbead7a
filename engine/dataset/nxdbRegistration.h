// The dataset folder's step of the engine start-up: it fills the two
// registries of field-buffer converter classes and the registry of the
// folder's field classes, registers the dataset component classes by their
// persisted names ("TnxQuery", "TnxTable"), and empties them again at
// shutdown, when it also forgets the default login.
#pragma once

namespace nx {

void nxRegisterDataset();
void nxUnregisterDataset() noexcept;
// Adds the dataset step (and the dictionary's steps below it) to the
// engine's start-up. The program adds the server engine's steps itself:
// the datasets reach the engine only through its abstract interface.
void nxAddDatasetStartupSteps();

}  // namespace nx
