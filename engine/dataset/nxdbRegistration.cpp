#include "nxdbRegistration.h"

#include "nxEngineStartup.h"
#include "nxdbBase.h"
#include "nxdbConversion.h"
#include "nxdbTable.h"
#include "nxsdDataDictionaryRegistration.h"

namespace nx {

void nxRegisterDataset() {
  try {
    nxRegisterVclFieldMappers();
    nxRegisterClass<TnxTable>();
  } catch (...) {
    nxUnregisterClass<TnxTable>();
    nxUnregisterVclFieldMappers();
    throw;
  }
}

void nxUnregisterDataset() noexcept {
  nxClearDefaultLogin();
  nxUnregisterClass<TnxTable>();
  nxUnregisterVclFieldMappers();
}

void nxAddDatasetStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslDataset, "dataset", nxRegisterDataset, nxUnregisterDataset);
}

}  // namespace nx
