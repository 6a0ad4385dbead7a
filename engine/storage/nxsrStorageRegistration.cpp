#include "nxsrStorageRegistration.h"

#include "nxEngineStartup.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdServerEngineHooks.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileImplWin32.h"
#include "nxsrThreadContext.h"

namespace nx {

void nxRegisterStorage() {
  nxStartFileLayer();
  nxEnterNestedOperationHook = &nxEnterNestedOperation;
  nxLeaveNestedOperationHook = &nxLeaveNestedOperation;
  nxGetCancelFlagHook = &nxGetThreadCancelFlag;
}

void nxUnregisterStorage() noexcept {
  nxResetServerEngineHooks();
  nxStopFileLayer();
  TnxBaseEncryptionEngine::FreeRegistries();
}

void nxAddStorageStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslStorage, "storage", nxRegisterStorage, nxUnregisterStorage);
}

}  // namespace nx
