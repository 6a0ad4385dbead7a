#include "nxsrStorageRegistration.h"

#include "nxEngineStartup.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdServerEngineHooks.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileImplWin32.h"
#include "nxsrTempStorage.h"
#include "nxsrThreadContext.h"
#include "nxseHeaderAccess.h"
#include "nxseJournalEngine.h"
#include "nxseTempStorageChunked.h"

namespace nx {

void nxRegisterStorage() {
  nxStartFileLayer();
  nxEnterNestedOperationHook = &nxEnterNestedOperation;
  nxLeaveNestedOperationHook = &nxLeaveNestedOperation;
  nxGetCancelFlagHook = &nxGetThreadCancelFlag;
  nxInstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  nxRegisterHeaderAccesses();
  nxRegisterJournalEngines();
}

void nxUnregisterStorage() noexcept {
  nxUnregisterJournalEngines();
  nxUnregisterHeaderAccesses();
  nxUninstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  nxResetServerEngineHooks();
  nxStopFileLayer();
  TnxBaseEncryptionEngine::FreeRegistries();
}

void nxAddStorageStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslStorage, "storage", nxRegisterStorage, nxUnregisterStorage);
}

}  // namespace nx
