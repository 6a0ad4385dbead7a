/*
 * Registers the dataset folder's classes as one named start-up step and removes them in reverse
 * order, so a registration added to one side needs its counterpart on the other.
 */
#include "nxdbRegistration.h"

#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbConversion.h"
#include "nxdbMemoField.h"
#include "nxdbQuery.h"
#include "nxdbTable.h"
#include "nxsdDataDictionaryRegistration.h"

namespace nx {

void nxRegisterDataset() {
  try {
    nxRegisterVclFieldMappers();
    nxRegisterDatasetFieldClasses();
    nxRegisterDatasetClasses();
    nxRegisterClass<TnxTable>();
  } catch (...) {
    // All four removals run whichever registration threw, so each may be called for something that
    // was not registered yet.
    nxUnregisterClass<TnxTable>();
    nxUnregisterDatasetClasses();
    nxUnregisterDatasetFieldClasses();
    nxUnregisterVclFieldMappers();
    throw;
  }
}

void nxUnregisterDataset() noexcept {
  nxClearDefaultLogin();
  nxUnregisterClass<TnxTable>();
  nxUnregisterDatasetClasses();
  nxUnregisterDatasetFieldClasses();
  nxUnregisterVclFieldMappers();
}

void nxAddDatasetStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslDataset, "dataset", nxRegisterDataset, nxUnregisterDataset);
}

}  // namespace nx
