// The exception classes of the data dictionary: one per descriptor class,
// in a tree that follows the descriptor tree. None adds behaviour; each
// descriptor raises its own class.
#pragma once

#include "nxllException.h"

namespace nx {

// X(Name, Base), bases before their descendants.
#define NX_DICTIONARY_EXCEPTIONS(X)                                           \
  X(EnxBaseDictionaryException, EnxBaseException)                             \
  X(EnxDictionaryItemException, EnxBaseDictionaryException)                   \
  X(EnxLocaleizedDictionaryItemException, EnxDictionaryItemException)         \
  /* storage */                                                               \
  X(EnxFileDescriptorException, EnxDictionaryItemException)                   \
  X(EnxFilesDescriptorException, EnxDictionaryItemException)                  \
  X(EnxLocaleDescriptorException, EnxDictionaryItemException)                 \
  X(EnxBaseStreamDescriptorException, EnxDictionaryItemException)             \
  X(EnxBaseRecordDescriptorException, EnxDictionaryItemException)             \
  X(EnxHeapRecordDescriptorException, EnxBaseRecordDescriptorException)       \
  X(EnxBaseRecordCompressionDescriptorException, EnxDictionaryItemException)  \
  X(EnxBaseHeapDescriptorException, EnxDictionaryItemException)               \
  X(EnxBaseBlockHeapDescriptorException, EnxDictionaryItemException)          \
  X(EnxBaseBlobDescriptorException, EnxDictionaryItemException)               \
  X(EnxHeapBlobDescriptorException, EnxBaseBlobDescriptorException)           \
  X(EnxBaseAutoIncDescriptorException, EnxDictionaryItemException)            \
  X(EnxAdvAutoIncDescriptorException, EnxBaseAutoIncDescriptorException)      \
  /* fields */                                                                \
  X(EnxFieldsDescriptorException, EnxDictionaryItemException)                 \
  X(EnxFieldDescriptorException, EnxLocaleizedDictionaryItemException)        \
  /* default values and validations */                                        \
  X(EnxBaseDefaultValueDescriptorException, EnxDictionaryItemException)       \
  X(EnxConstDefaultValueDescriptorException,                                  \
    EnxBaseDefaultValueDescriptorException)                                   \
  X(EnxCurrentDateTimeDefaultValueDescriptorException,                        \
    EnxDictionaryItemException)                                               \
  X(EnxCurrentUserDefaultValueDescriptorException, EnxDictionaryItemException) \
  X(EnxAutoGuidDefaultValueDescriptorException, EnxDictionaryItemException)   \
  X(EnxEmptyDefaultValueDescriptorException, EnxDictionaryItemException)      \
  X(EnxFieldValidationsDescriptorException, EnxDictionaryItemException)       \
  X(EnxFieldsValidationsDescriptorException, EnxDictionaryItemException)      \
  X(EnxBaseFieldsValidationDescriptorException, EnxDictionaryItemException)   \
  X(EnxBaseFieldValidationDescriptorException, EnxDictionaryItemException)    \
  X(EnxMinMaxValidationDescriptorException,                                   \
    EnxBaseFieldValidationDescriptorException)                                \
  X(EnxNoChangeValidationDescriptorException,                                 \
    EnxBaseFieldValidationDescriptorException)                                \
  X(EnxSqlCheckValidationDescriptorException,                                 \
    EnxBaseFieldValidationDescriptorException)                                \
  /* keys and indexes */                                                      \
  X(EnxBaseIndicesDescriptorException, EnxDictionaryItemException)            \
  X(EnxMainIndicesDescriptorException, EnxBaseIndicesDescriptorException)     \
  X(EnxIndexDescriptorException, EnxDictionaryItemException)                  \
  X(EnxBaseKeyDescriptorException, EnxDictionaryItemException)                \
  X(EnxRefKeyDescriptorException, EnxBaseKeyDescriptorException)              \
  X(EnxCompKeyDescriptorException, EnxBaseKeyDescriptorException)             \
  X(EnxNoNullCompKeyDescriptorException, EnxCompKeyDescriptorException)       \
  X(EnxKeyFieldDescriptorException, EnxLocaleizedDictionaryItemException)     \
  X(EnxTextKeyFieldDescriptorException, EnxKeyFieldDescriptorException)       \
  X(EnxExtTextKeyFieldDescriptorException, EnxTextKeyFieldDescriptorException) \
  /* tables */                                                                \
  X(EnxBaseTableDescriptorException, EnxDictionaryItemException)              \
  X(EnxNestedTableDescriptorException, EnxBaseTableDescriptorException)       \
  X(EnxDataDictionaryException, EnxDictionaryItemException)                   \
  X(EnxCustomDescsDescriptorException, EnxDictionaryItemException)            \
  X(EnxBaseCustomDescriptorException, EnxDictionaryItemException)             \
  X(EnxTablesDescriptorException, EnxDictionaryItemException)                 \
  /* referential integrity */                                                 \
  X(EnxRefIntegrityDescriptorException, EnxBaseCustomDescriptorException)     \
  X(EnxReferenceDescriptorException, EnxDictionaryItemException)              \
  X(EnxBaseTargetCursorDescriptorException, EnxDictionaryItemException)       \
  X(EnxCloneTargetCursorDescriptorException,                                  \
    EnxBaseTargetCursorDescriptorException)                                   \
  X(EnxTableTargetCursorDescriptorException,                                  \
    EnxBaseTargetCursorDescriptorException)                                   \
  X(EnxRelativeTargetCursorDescriptorException,                               \
    EnxBaseTargetCursorDescriptorException)                                   \
  X(EnxBaseSourceDescriptorException, EnxDictionaryItemException)             \
  X(EnxFieldSourceDescriptorException, EnxBaseSourceDescriptorException)      \
  X(EnxBaseActionDescriptorException, EnxDictionaryItemException)             \
  X(EnxTargetRequiredActionDescriptorException,                               \
    EnxBaseActionDescriptorException)                                         \
  X(EnxCascadeModifyActionDescriptorException,                                \
    EnxBaseActionDescriptorException)                                         \
  X(EnxBlockModifyActionDescriptorException, EnxBaseActionDescriptorException) \
  X(EnxClearModifyActionDescriptorException, EnxBaseActionDescriptorException) \
  X(EnxSetDefaultModifyActionDescriptorException,                             \
    EnxBaseActionDescriptorException)                                         \
  X(EnxCascadeDeleteActionDescriptorException,                                \
    EnxBaseActionDescriptorException)                                         \
  X(EnxBlockDeleteActionDescriptorException, EnxBaseActionDescriptorException) \
  X(EnxClearDeleteActionDescriptorException, EnxBaseActionDescriptorException) \
  X(EnxSetDefaultDeleteActionDescriptorException,                             \
    EnxBaseActionDescriptorException)

// Expands the list into one declaration per entry. Each class names its base from an earlier
// entry, so a new entry must stand below its base and above its own descendants. A handler for a
// base also catches what derives from it: EnxNoNullCompKeyDescriptorException passes through
// EnxCompKeyDescriptorException, EnxBaseKeyDescriptorException and EnxDictionaryItemException on
// its way up to EnxBaseException. Of the default-value classes only the constant one sits under
// EnxBaseDefaultValueDescriptorException; the others need a handler for
// EnxDictionaryItemException. Inside the list every line but the last ends in a backslash, and
// notes must be block comments, since a line comment would swallow the entries after it.
NX_DICTIONARY_EXCEPTIONS(NX_DECLARE_ENGINE_EXCEPTION)

}  // namespace nx
