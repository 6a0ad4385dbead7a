// Registration of the dictionary's descriptor classes in their family
// registries, and of the key-field and key engines, called from the engine's start-up routine after the
// foundation's and undone in reverse at shutdown.
#pragma once

namespace nx {

// Registers every descriptor class of the folder, then the engines; a class that is
// registered already raises the registry's duplicate error.
void nxRegisterDictionary();
// Removes them again, in reverse order; classes not registered are skipped.
void nxUnregisterDictionary() noexcept;
// Adds the dictionary's step (after the foundation's) to the engine's
// start-up routine.
void nxAddDictionaryStartupSteps();

}  // namespace nx
