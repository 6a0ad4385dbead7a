#include "nxsrStorageRegistration.h"

#include "nxEngineStartup.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdServerEngineHooks.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileImplWin32.h"
#include "nxsrTempStorage.h"
#include "nxsrThreadContext.h"
#include "nxseHeaderAccess.h"
#include "nxseIndexEngineStaticKeyBstarTree.h"
#include "nxseIndicesEngineSimple.h"
#include "nxseAutoIncEngineSimple.h"
#include "nxseEncryptionEngineBlowfishRC4.h"
#include "nxseJournalEngine.h"
#include "nxseRecordEngineStatic.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrSubEngineBase.h"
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
  nxRegisterEncryptionEngines();
  // The kinds in the order every dictionary is prepared in: stream,
  // auto-increment, record, BLOB, indices, block heap, heap, record
  // compression.
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseStreamEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseAutoIncEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseRecordEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseIndicesEngine>();
  nxRegisterStreamEngines();
  nxRegisterAutoIncEngines();
  nxRegisterRecordEngines();
  nxRegisterIndicesEngines();
  nxRegisterIndexEngines();
  nxCreateSharedBookmarkHandler();
}

void nxUnregisterStorage() noexcept {
  nxFreeSharedBookmarkHandler();
  nxUnregisterIndexEngines();
  nxUnregisterIndicesEngines();
  nxUnregisterRecordEngines();
  nxUnregisterAutoIncEngines();
  nxUnregisterStreamEngines();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseIndicesEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseRecordEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseAutoIncEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseStreamEngine>();
  nxUnregisterEncryptionEngines();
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
