#include "nxdbRegistration.h"

#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbConversion.h"
#include "nxdbMemoField.h"
#include "nxsdDataDictionaryRegistration.h"

namespace nx {

void nxRegisterDataset() {
  try {
    nxRegisterVclFieldMappers();
    nxRegisterDatasetFieldClasses();
  } catch (...) {
    nxUnregisterDatasetFieldClasses();
    nxUnregisterVclFieldMappers();
    throw;
  }
}

void nxUnregisterDataset() noexcept {
  nxClearDefaultLogin();
  nxUnregisterDatasetFieldClasses();
  nxUnregisterVclFieldMappers();
}

void nxAddDatasetStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslDataset, "dataset", nxRegisterDataset, nxUnregisterDataset);
}

}  // namespace nx
