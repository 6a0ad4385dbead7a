/*
 * Registers the dictionary's descriptor classes under their persisted names, then the engines for
 * key fields, keys, default values and validations, and undoes all of it at shutdown. A fixed
 * table pairs a class with a name; startup walks it forwards, and both shutdown and a failed
 * startup walk it backwards. The engine groups go in after the classes and come out before them.
 * Nothing is registered until the engine's startup runs the step that is added here.
 */
#include "nxsdDataDictionaryRegistration.h"

#include <iterator>
#include <string_view>

#include "nxEngineStartup.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdDataDictionaryStorage.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdDefaultValueEngine.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdKeyEngineBase.h"
#include "nxsdKeyFieldEngineBase.h"
#include "nxsdValidationEngine.h"

namespace nx {

namespace {

// One row of the table below. The name is stored apart from the class, so a class can have more
// than one row: TnxFieldValidationsDescriptor is entered under its own name and again as
// TnxValidationsDescriptor. A descriptor class added to the dictionary needs its own row here to
// be registered by this code.
struct TnxRegistration {
  // Holds the function, not its result, so the class information is first asked for when a row is
  // registered and not while the table is being set up.
  const TnxItemClass& (*Class)() noexcept;
  // A view of a string literal, which lives as long as the program, so the row owns no memory.
  // Changing a persisted name affects data that was stored under it.
  std::string_view Name;  // the persisted name it is registered under
};

// In registration order; shutdown walks it backwards.
const TnxRegistration kRegistrations[] = {
    {&TnxFileDescriptor::ClassInfo, "TnxFileDescriptor"},
    {&TnxFilesDescriptor::ClassInfo, "TnxFilesDescriptor"},
    {&TnxLocaleDescriptor::ClassInfo, "TnxLocaleDescriptor"},
    {&TnxBaseStreamDescriptor::ClassInfo, "TnxBaseStreamDescriptor"},
    {&TnxFieldDescriptor::ClassInfo, "TnxFieldDescriptor"},
    {&TnxBaseRecordDescriptor::ClassInfo, "TnxBaseRecordDescriptor"},
    {&TnxHeapRecordDescriptor::ClassInfo, "TnxHeapRecordDescriptor"},
    {&TnxBaseRecordCompressionDescriptor::ClassInfo, "TnxBaseRecordCompressionDescriptor"},
    {&TnxBaseHeapDescriptor::ClassInfo, "TnxBaseHeapDescriptor"},
    {&TnxBaseBlockHeapDescriptor::ClassInfo, "TnxBaseBlockHeapDescriptor"},
    {&TnxBaseBlobDescriptor::ClassInfo, "TnxBaseBlobDescriptor"},
    {&TnxHeapBlobDescriptor::ClassInfo, "TnxHeapBlobDescriptor"},
    {&TnxBaseAutoIncDescriptor::ClassInfo, "TnxBaseAutoIncDescriptor"},
    {&TnxAdvAutoIncDescriptor::ClassInfo, "TnxAdvAutoIncDescriptor"},
    // fields, keys and indexes
    {&TnxFieldsDescriptor::ClassInfo, "TnxFieldsDescriptor"},
    {&TnxBaseIndicesDescriptor::ClassInfo, "TnxBaseIndicesDescriptor"},
    {&TnxMainIndicesDescriptor::ClassInfo, "TnxMainIndicesDescriptor"},
    {&TnxIndexDescriptor::ClassInfo, "TnxIndexDescriptor"},
    {&TnxRefKeyDescriptor::ClassInfo, "TnxRefKeyDescriptor"},
    {&TnxCompKeyDescriptor::ClassInfo, "TnxCompKeyDescriptor"},
    {&TnxNoNullCompKeyDescriptor::ClassInfo, "TnxNoNullCompKeyDescriptor"},
    {&TnxKeyFieldDescriptor::ClassInfo, "TnxKeyFieldDescriptor"},
    {&TnxTextKeyFieldDescriptor::ClassInfo, "TnxTextKeyFieldDescriptor"},
    {&TnxExtTextKeyFieldDescriptor::ClassInfo, "TnxExtTextKeyFieldDescriptor"},
    {&TnxConstDefaultValueDescriptor::ClassInfo, "TnxConstDefaultValueDescriptor"},
    {&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo,
     "TnxCurrentDateTimeDefaultValueDescriptor"},
    {&TnxCurrentUserDefaultValueDescriptor::ClassInfo, "TnxCurrentUserDefaultValueDescriptor"},
    {&TnxAutoGuidDefaultValueDescriptor::ClassInfo, "TnxAutoGuidDefaultValueDescriptor"},
    {&TnxEmptyDefaultValueDescriptor::ClassInfo, "TnxEmptyDefaultValueDescriptor"},
    {&TnxFieldValidationsDescriptor::ClassInfo, "TnxFieldValidationsDescriptor"},
    {&TnxFieldValidationsDescriptor::ClassInfo, "TnxValidationsDescriptor"},
    {&TnxFieldsValidationsDescriptor::ClassInfo, "TnxFieldsValidationsDescriptor"},
    {&TnxMinMaxValidationDescriptor::ClassInfo, "TnxMinMaxValidationDescriptor"},
    {&TnxNoChangeValidationDescriptor::ClassInfo, "TnxNoChangeValidationDescriptor"},
    {&TnxSqlCheckValidationDescriptor::ClassInfo, "TnxSqlCheckValidationDescriptor"},
    {&TnxCustomDescsDescriptor::ClassInfo, "TnxCustomDescsDescriptor"},
    {&TnxBaseCustomDescriptor::ClassInfo, "TnxBaseCustomDescriptor"},
    {&TnxTablesDescriptor::ClassInfo, "TnxTablesDescriptor"},
    {&TnxNestedTableDescriptor::ClassInfo, "TnxNestedTableDescriptor"},
    // full text
    {&TnxFulltextDescriptor::ClassInfo, "TnxFulltextDescriptor"},
    {&TnxTokenIndicesDescriptor::ClassInfo, "TnxTokenIndicesDescriptor"},
    {&TnxFulltextIndexDescriptor::ClassInfo, "TnxFulltextIndexDescriptor"},
    {&TnxTokenExtractorHubDescriptor::ClassInfo, "TnxTokenExtractorHubDescriptor"},
    {&TnxFieldTokenExtractorDescriptor::ClassInfo, "TnxFieldTokenExtractorDescriptor"},
    {&TnxTokenFilterHubDescriptor::ClassInfo, "TnxTokenFilterHubDescriptor"},
    {&TnxWideCharSeparatorTokenFilterDescriptor::ClassInfo,
     "TnxWideCharSeparatorTokenFilterDescriptor"},
    {&TnxCategorySeparatorTokenFilterDescriptor::ClassInfo,
     "TnxCategorySeparatorTokenFilterDescriptor"},
    {&TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo,
     "TnxLowercaseLocaleMappingTokenFilterDescriptor"},
    {&TnxUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo,
     "TnxUppercaseLocaleMappingTokenFilterDescriptor"},
    {&TnxCustomLocaleMappingTokenFilterDescriptor::ClassInfo,
     "TnxCustomLocaleMappingTokenFilterDescriptor"},
    {&TnxPreComposeFoldStringTokenFilterDescriptor::ClassInfo,
     "TnxPreComposeFoldStringTokenFilterDescriptor"},
    {&TnxDecomposeFoldStringTokenFilterDescriptor::ClassInfo,
     "TnxDecomposeFoldStringTokenFilterDescriptor"},
    {&TnxCustomFoldStringTokenFilterDescriptor::ClassInfo,
     "TnxCustomFoldStringTokenFilterDescriptor"},
    {&TnxTokenIndexHubDescriptor::ClassInfo, "TnxTokenIndexHubDescriptor"},
    {&TnxBitArrayTokenKeyDescriptor::ClassInfo, "TnxBitArrayTokenKeyDescriptor"},
    {&TnxMainIndexTokenKeyDescriptor::ClassInfo, "TnxMainIndexTokenKeyDescriptor"},
    {&TnxSimpleBitArrayStorageHandlerDescriptor::ClassInfo,
     "TnxSimpleBitArrayStorageHandlerDescriptor"},
    {&TnxBitArrayTokenIndexDescriptor::ClassInfo, "TnxBitArrayTokenIndexDescriptor"},
    {&TnxMainIndexTokenIndexDescriptor::ClassInfo, "TnxMainIndexTokenIndexDescriptor"},
    // referential integrity
    {&TnxRefIntegrityDescriptor::ClassInfo, "TnxRefIntegrityDescriptor"},
    {&TnxReferenceDescriptor::ClassInfo, "TnxReferenceDescriptor"},
    {&TnxCloneTargetCursorDescriptor::ClassInfo, "TnxCloneTargetCursorDescriptor"},
    {&TnxTableTargetCursorDescriptor::ClassInfo, "TnxTableTargetCursorDescriptor"},
    {&TnxRelativeTargetCursorDescriptor::ClassInfo, "TnxRelativeTargetCursorDescriptor"},
    {&TnxFieldSourceDescriptor::ClassInfo, "TnxFieldSourceDescriptor"},
    {&TnxCascadeDeleteActionDescriptor::ClassInfo, "TnxCascadeDeleteActionDescriptor"},
    {&TnxClearDeleteActionDescriptor::ClassInfo, "TnxClearDeleteActionDescriptor"},
    {&TnxSetDefaultDeleteActionDescriptor::ClassInfo, "TnxSetDefaultDeleteActionDescriptor"},
    {&TnxBlockDeleteActionDescriptor::ClassInfo, "TnxBlockDeleteActionDescriptor"},
    {&TnxCascadeModifyActionDescriptor::ClassInfo, "TnxCascadeModifyActionDescriptor"},
    {&TnxClearModifyActionDescriptor::ClassInfo, "TnxClearModifyActionDescriptor"},
    {&TnxSetDefaultModifyActionDescriptor::ClassInfo, "TnxSetDefaultModifyActionDescriptor"},
    {&TnxBlockModifyActionDescriptor::ClassInfo, "TnxBlockModifyActionDescriptor"},
    {&TnxTargetRequiredActionDescriptor::ClassInfo, "TnxTargetRequiredActionDescriptor"},
};

}  // namespace

// Either everything is registered on return, or the groups that had completed are taken out again
// and the exception goes on to the caller. The nested try blocks give each completed group its own
// undo step, and these run from the innermost outwards, so in reverse order of registration.
void nxRegisterDictionary() {
  // Counts the rows registered so far. It is declared outside the try block because the outermost
  // handler needs it to know how far to go back.
  size_t done = 0;
  try {
    // The count goes up only after RegisterClass returns, so a row that throws is not counted. If
    // the row at index 5 throws, done is 5 and the handler unregisters rows 4 down to 0.
    for (; done < std::size(kRegistrations); ++done)
      kRegistrations[done].Class().RegisterClass(kRegistrations[done].Name);
    // A throw from here goes straight to the outermost handler, which undoes the classes only. The
    // key field engines' own unregister function is not called in that case.
    nxRegisterKeyFieldEngines();
    try {
      nxRegisterKeyEngines();
      try {
        nxRegisterDefaultValueEngines();
        try {
          nxRegisterValidationEngines();
        } catch (...) {
          // Reached when the validation engines fail. The rethrow then passes through the two
          // handlers below, which remove the key engines and the key field engines, and ends in
          // the outermost one, which removes the classes.
          nxUnregisterDefaultValueEngines();
          throw;
        }
      } catch (...) {
        // Runs when the default value engines or the validation engines fail, as both are
        // registered inside this try block.
        nxUnregisterKeyEngines();
        throw;
      }
    } catch (...) {
      // Runs for a failure in any of the three later groups, since the key field engines were
      // complete by then.
      nxUnregisterKeyFieldEngines();
      throw;
    }
  } catch (...) {
    // Leave nothing half registered.
    while (done > 0) kRegistrations[--done].Class().UnregisterClass();
    // Passes on the original exception, so the caller learns that startup failed and why.
    throw;
  }
}

// The exact reverse of the registration order. Being noexcept, it ends the program if an exception
// escapes from any of these calls. It assumes a registration that completed, as it always goes
// through all four engine groups and the whole table.
void nxUnregisterDictionary() noexcept {
  nxUnregisterValidationEngines();
  nxUnregisterDefaultValueEngines();
  nxUnregisterKeyEngines();
  nxUnregisterKeyFieldEngines();
  // Counts from the size down to 1 and uses i - 1 as the index, because an unsigned index could
  // not fall below zero to end the loop. UnregisterClass takes no name and is called once for each
  // row, so twice for the class that has two rows.
  for (size_t i = std::size(kRegistrations); i > 0; --i)
    kRegistrations[i - 1].Class().UnregisterClass();
}

// Only adds steps and registers no class itself, so it has to be called before the engine's
// startup runs them.
void nxAddDictionaryStartupSteps() {
  // Hands over both functions as a pair, so that the shutdown half belongs to the same step as the
  // startup half.
  nxAddEngineStartupStep(nxslDictionary, "dictionary", nxRegisterDictionary,
                         nxUnregisterDictionary);
  // The filter engines bring their own steps, added after the dictionary's, so a caller gets both
  // with one call.
  nxAddFilterStartupSteps();
}

}  // namespace nx
