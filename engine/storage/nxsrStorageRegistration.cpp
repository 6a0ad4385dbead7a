/*
 * Brings the storage layer up and down as one step of the engine's start-up.
 * nxAddStorageStartupSteps hands the register and unregister functions over as a pair, so nothing
 * is registered until the start-up runs them. Registration works from the bottom up: the file
 * layer, the hooks, the factories for temporary storage and sorting, then formats, engine kinds
 * and engine classes. Unregistration walks the same list backwards, so a call added to one
 * function needs its counterpart at the mirrored place in the other.
 */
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
#include "nxseBlobEngineSegmented.h"
#include "nxseBlobEngineSimple.h"
#include "nxseFulltextEngineCursor.h"
#include "nxseFulltextEngineTable.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeapEngineCached.h"
#include "nxseRecordCompressionEngineSmart.h"
#include "nxseRecordEngineVariable.h"
#include "nxseJournalEngine.h"
#include "nxseRecordEngineStatic.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrBlobEngineBase.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrSubEngineBase.h"
#include "nxseTempStorageChunked.h"
#include "nxseSortEngineMerge.h"

namespace nx {

void nxRegisterStorage() {
  nxStartFileLayer();
  // The hooks are variables that take a function's address, so the code calling through them needs
  // no knowledge of the thread context.
  nxEnterNestedOperationHook = &nxEnterNestedOperation;
  nxLeaveNestedOperationHook = &nxLeaveNestedOperation;
  nxGetCancelFlagHook = &nxGetThreadCancelFlag;
  // The same CreateInstance address is handed back at shutdown; when another class is installed
  // here, the uninstall call has to name it too.
  nxInstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  nxInstallSortEngineClass(&TnxMergeSortEngine::CreateInstance);
  nxRegisterHeaderAccesses();
  nxRegisterJournalEngines();
  nxRegisterEncryptionEngines();
  // The kinds in the order every dictionary is prepared in: stream,
  // auto-increment, record, BLOB, indices, block heap, heap, record
  // compression.
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseStreamEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseAutoIncEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseRecordEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseBlobEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseIndicesEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseBlockHeapEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseHeapEngine>();
  TnxBaseSubEngine::RegisterEngineKind<TnxBaseRecordCompressionEngine>();
  // Dictionaries are prepared in the order of the kind list above, so the order of these engine
  // calls has no bearing on it.
  nxRegisterStreamEngines();
  nxRegisterAutoIncEngines();
  nxRegisterRecordEngines();
  nxRegisterIndicesEngines();
  nxRegisterIndexEngines();
  nxRegisterBlockHeapEngines();
  nxRegisterHeapEngines();
  nxRegisterRecordCompressionEngines();
  nxRegisterVariableRecordEngines();
  nxRegisterBlobEnginesSimple();
  nxRegisterBlobEnginesSegmented();
  nxRegisterFulltextTableEngines();
  nxRegisterFulltextCursorEngines();
  nxCreateSharedBookmarkHandler();
}

void nxUnregisterStorage() noexcept {
  nxFreeSharedBookmarkHandler();
  nxUnregisterFulltextCursorEngines();
  nxUnregisterFulltextTableEngines();
  nxUnregisterBlobEnginesSegmented();
  nxUnregisterBlobEnginesSimple();
  nxUnregisterVariableRecordEngines();
  nxUnregisterRecordCompressionEngines();
  nxUnregisterHeapEngines();
  nxUnregisterBlockHeapEngines();
  nxUnregisterIndexEngines();
  nxUnregisterIndicesEngines();
  nxUnregisterRecordEngines();
  nxUnregisterAutoIncEngines();
  nxUnregisterStreamEngines();
  // Each kind is found by its address, so one call takes out its own entry and leaves the order of
  // the rest alone.
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseRecordCompressionEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseHeapEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseBlockHeapEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseIndicesEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseBlobEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseRecordEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseAutoIncEngine>();
  TnxBaseSubEngine::UnregisterEngineKind<TnxBaseStreamEngine>();
  nxUnregisterEncryptionEngines();
  nxUnregisterJournalEngines();
  nxUnregisterHeaderAccesses();
  nxUninstallSortEngineClass(&TnxMergeSortEngine::CreateInstance);
  nxUninstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  nxResetServerEngineHooks();
  nxStopFileLayer();
  // This has no partner in nxRegisterStorage; it comes after nxUnregisterEncryptionEngines, once
  // the encryption engines have been taken out.
  TnxBaseEncryptionEngine::FreeRegistries();
}

void nxAddStorageStartupSteps() {
  nxAddDictionaryStartupSteps();
  nxAddEngineStartupStep(nxslStorage, "storage", nxRegisterStorage, nxUnregisterStorage);
}

}  // namespace nx
