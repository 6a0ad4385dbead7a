#include "nxdbRegistration.h"

#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbConversion.h"
#include "nxdbQuery.h"
#include "nxsdDataDictionaryRegistration.h"

namespace nx {

void nxRegisterDataset() {
  try {
    nxRegisterVclFieldMappers();
    nxRegisterDatasetClasses();
  } catch (...) {
    nxUnregisterDatasetClasses();
    nxUnregisterVclFieldMappers();
    throw;
  }
}

void nxUnregisterDataset() noexcept {
  nxClearDefaultLogin();
  nxUnregisterDatasetClasses();
  nxUnregisterVclFieldMappers();
}

void nxAddDatasetStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslDataset, "dataset", nxRegisterDataset, nxUnregisterDataset);
}

}  // namespace nx
