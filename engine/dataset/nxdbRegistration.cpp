#include "nxdbRegistration.h"

#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbConversion.h"
#include "nxsdDataDictionaryRegistration.h"

namespace nx {

void nxRegisterDataset() {
  try {
    nxRegisterVclFieldMappers();
  } catch (...) {
    nxUnregisterVclFieldMappers();
    throw;
  }
}

void nxUnregisterDataset() noexcept {
  nxClearDefaultLogin();
  nxUnregisterVclFieldMappers();
}

void nxAddDatasetStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslDataset, "dataset", nxRegisterDataset, nxUnregisterDataset);
}

}  // namespace nx
