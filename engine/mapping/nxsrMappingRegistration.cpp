/*
 * Holds the table that says which mapper class serves which source type and targets, and enters it
 * in the field mapper registry. nxAddMappingStartupSteps adds a startup step built on
 * nxRegisterMapping, which works through kSteps; one of those steps, RegisterFieldMappers, walks
 * the table. nxUnregisterMapping hands the same steps over to be undone. Registration, removal and
 * the accessor functions read the same constant arrays, so a changed row reaches all of them.
 */
#include "nxsrMappingRegistration.h"

#include <iterator>

#include "nxEngineStartup.h"
#include "nxsrStorageRegistration.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMappersBlob.h"
#include "nxsrFieldMappersDateTime.h"
#include "nxsrFieldMappersNumeric.h"
#include "nxsrFieldMappersText.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrFieldMapperEngine.h"
#include "nxsrRecordMapperEngine.h"

namespace nx {

namespace {

// Shared by the Boolean, number and character sources and also given out by nxScalarTargetTypes,
// so a type added here is registered for all those rows and each of their mappers must be ready
// for it. Dates, times, GUIDs and blobs are not among the targets.
constexpr TnxFieldType kScalarTargets[] = {
    nxtBoolean,   nxtChar,        nxtWideChar,   nxtByte,       nxtWord16,   nxtWord32,
    nxtInt8,      nxtInt16,       nxtInt32,      nxtInt64,      nxtAutoInc,  nxtSingle,
    nxtDouble,    nxtExtended,    nxtCurrency,   nxtByteArray,  nxtShortString,
    nxtNullString, nxtWideString, nxtRecRev,     nxtBCD};

// The seven targets of the date and time mappers.
constexpr TnxFieldType kDateTimeTargets[] = {nxtDate,        nxtTime,       nxtDateTime,
                                             nxtByteArray,   nxtShortString, nxtNullString,
                                             nxtWideString};
constexpr TnxFieldType kGuidTargets[] = {nxtGuid, nxtByteArray, nxtShortString, nxtNullString,
                                         nxtWideString};
// The 22 value targets of the text mappers.
constexpr TnxFieldType kTextValueTargets[] = {
    nxtBoolean, nxtChar,   nxtWideChar, nxtByte,     nxtWord16,   nxtWord32,
    nxtInt8,    nxtInt16,  nxtInt32,    nxtInt64,    nxtAutoInc,  nxtRecRev,
    nxtSingle,  nxtDouble, nxtExtended, nxtCurrency, nxtBCD,      nxtDate,
    nxtTime,    nxtDateTime, nxtByteArray, nxtGuid};
// One-element lists, because a row takes a list of targets even where its mapper class serves a
// single one.
constexpr TnxFieldType kShortString[] = {nxtShortString};
constexpr TnxFieldType kNullString[] = {nxtNullString};
constexpr TnxFieldType kWideString[] = {nxtWideString};
constexpr TnxFieldType kAnsiStrings[] = {nxtNullString, nxtShortString};
constexpr TnxFieldType kByteArrayTargets[] = {nxtByteArray, nxtGuid, nxtNullString,
                                              nxtShortString, nxtWideString};

constexpr TnxFieldType kBlobTypes[] = {nxtBlob, nxtBlobMemo, nxtBlobWideMemo, nxtBlobGraphic};
// Leaves out both memo types, because a memo source reaches them through mapper classes of its
// own. kWideMemoToBlob omits nxtBlobMemo alone for the same reason, so each blob source still
// covers all four blob types without naming a pair twice.
constexpr TnxFieldType kBlobToBlob[] = {nxtBlob, nxtBlobGraphic};
constexpr TnxFieldType kWideMemoToBlob[] = {nxtBlob, nxtBlobWideMemo, nxtBlobGraphic};
constexpr TnxFieldType kBlobMemo[] = {nxtBlobMemo};
constexpr TnxFieldType kBlobWideMemo[] = {nxtBlobWideMemo};
constexpr TnxFieldType kStringTypes[] = {nxtShortString, nxtNullString, nxtWideString};

// Gives the table a plain function address for each class. The class object is fetched only when
// row.Class() is called, so building the table does not touch it.
template <class T>
const TnxFieldMapperClass& ClassOf() {
  return nxClassOf<T>();
}

// A class may stand in several rows, as TnxWord32Mapper does for three source types, and a source
// may too, but no pair of source and target occurs twice. Keep that when adding a row: for
// nxtShortString, the string, value and blob targets are spread over five rows with separate
// lists.
const TnxFieldMapperRegistration kRegistrations[] = {
    {&ClassOf<TnxBooleanMapper>, nxtBoolean, kScalarTargets},
    {&ClassOf<TnxInt8Mapper>, nxtInt8, kScalarTargets},
    {&ClassOf<TnxInt16Mapper>, nxtInt16, kScalarTargets},
    {&ClassOf<TnxInt32Mapper>, nxtInt32, kScalarTargets},
    {&ClassOf<TnxInt64Mapper>, nxtInt64, kScalarTargets},
    {&ClassOf<TnxByte8Mapper>, nxtByte, kScalarTargets},
    {&ClassOf<TnxWord16Mapper>, nxtWord16, kScalarTargets},
    {&ClassOf<TnxWord32Mapper>, nxtWord32, kScalarTargets},
    {&ClassOf<TnxWord32Mapper>, nxtAutoInc, kScalarTargets},
    {&ClassOf<TnxWord32Mapper>, nxtRecRev, kScalarTargets},
    {&ClassOf<TnxSingleMapper>, nxtSingle, kScalarTargets},
    {&ClassOf<TnxDoubleMapper>, nxtDouble, kScalarTargets},
    {&ClassOf<TnxExtendedMapper>, nxtExtended, kScalarTargets},
    {&ClassOf<TnxCurrencyMapper>, nxtCurrency, kScalarTargets},
    {&ClassOf<TnxCurrencyMapper>, nxtBCD, kScalarTargets},
    {&ClassOf<TnxTimeMapper>, nxtTime, kDateTimeTargets},
    {&ClassOf<TnxDateMapper>, nxtDate, kDateTimeTargets},
    {&ClassOf<TnxDateTimeMapper>, nxtDateTime, kDateTimeTargets},
    {&ClassOf<TnxGuidMapper>, nxtGuid, kGuidTargets},
    {&ClassOf<TnxShortStringToShortStringMapper>, nxtShortString, kShortString},
    {&ClassOf<TnxShortStringToNullStringMapper>, nxtShortString, kNullString},
    {&ClassOf<TnxAnsiStringToWideStringMapper>, nxtShortString, kWideString},
    {&ClassOf<TnxShortStringMapper>, nxtShortString, kTextValueTargets},
    {&ClassOf<TnxNullStringToNullStringMapper>, nxtNullString, kNullString},
    {&ClassOf<TnxNullStringToShortStringMapper>, nxtNullString, kShortString},
    {&ClassOf<TnxAnsiStringToWideStringMapper>, nxtNullString, kWideString},
    {&ClassOf<TnxNullStringMapper>, nxtNullString, kTextValueTargets},
    {&ClassOf<TnxWideStringToAnsiStringMapper>, nxtWideString, kAnsiStrings},
    {&ClassOf<TnxWideStringToWideStringMapper>, nxtWideString, kWideString},
    {&ClassOf<TnxWideStringMapper>, nxtWideString, kTextValueTargets},
    {&ClassOf<TnxCharMapper>, nxtChar, kScalarTargets},
    {&ClassOf<TnxWideCharMapper>, nxtWideChar, kScalarTargets},
    {&ClassOf<TnxByteArrayMapper>, nxtByteArray, kByteArrayTargets},
    {&ClassOf<TnxBlobMapper>, nxtBlob, kBlobTypes},
    {&ClassOf<TnxBlobMapper>, nxtBlobMemo, kBlobToBlob},
    {&ClassOf<TnxBlobMapper>, nxtBlobWideMemo, kWideMemoToBlob},
    {&ClassOf<TnxBlobMapper>, nxtBlobGraphic, kBlobTypes},
    {&ClassOf<TnxBlobMemoToBlobMemoMapper>, nxtBlobMemo, kBlobMemo},
    {&ClassOf<TnxBlobMemoToBlobWideMemoMapper>, nxtBlobMemo, kBlobWideMemo},
    {&ClassOf<TnxBlobWideMemoToBlobMemoMapper>, nxtBlobWideMemo, kBlobMemo},
    {&ClassOf<TnxShortStringToBlobMapper>, nxtShortString, kBlobTypes},
    {&ClassOf<TnxNullStringToBlobMapper>, nxtNullString, kBlobTypes},
    {&ClassOf<TnxWideStringToBlobMapper>, nxtWideString, kBlobTypes},
    {&ClassOf<TnxBlobToShortStringMapper>, nxtBlob, kShortString},
    {&ClassOf<TnxBlobToShortStringMapper>, nxtBlobMemo, kShortString},
    {&ClassOf<TnxBlobToShortStringMapper>, nxtBlobGraphic, kShortString},
    {&ClassOf<TnxBlobToNullStringMapper>, nxtBlob, kNullString},
    {&ClassOf<TnxBlobToNullStringMapper>, nxtBlobMemo, kNullString},
    {&ClassOf<TnxBlobToNullStringMapper>, nxtBlobGraphic, kNullString},
    {&ClassOf<TnxBlobToWideStringMapper>, nxtBlob, kWideString},
    {&ClassOf<TnxBlobToWideStringMapper>, nxtBlobMemo, kWideString},
    {&ClassOf<TnxBlobToWideStringMapper>, nxtBlobGraphic, kWideString},
    {&ClassOf<TnxBlobWideMemoToAnsiStringMapper>, nxtBlobWideMemo, kAnsiStrings},
    {&ClassOf<TnxBlobWideMemoToWideStringMapper>, nxtBlobWideMemo, kWideString},
};

// Also runs after a registration that stopped halfway, and calls Unregister once per row, so the
// registry has to accept a class that is already gone or was not yet entered.
void UnregisterMappers() noexcept {
  TnxFieldMapperRegistry& registry = nxFieldMapperRegistry();
  // Goes through the rows backwards. Counting i from the size down to 1 and using i - 1 avoids an
  // unsigned index that would wrap below zero.
  for (size_t i = std::size(kRegistrations); i > 0; --i)
    registry.Unregister(kRegistrations[i - 1].Class());
}

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const TnxFieldType> nxScalarTargetTypes() noexcept { return kScalarTargets; }

// Gives the rows themselves, independent of whether they have been registered yet.
std::span<const TnxFieldMapperRegistration> nxFieldMapperRegistrations() noexcept {
  return kRegistrations;
}

namespace {

// Expands each row into one Register call per target, so the row for nxtGuid makes five calls.
void RegisterFieldMappers() {
  try {
    TnxFieldMapperRegistry& registry = nxFieldMapperRegistry();
    for (const TnxFieldMapperRegistration& row : kRegistrations)
      for (TnxFieldType target : row.Targets) registry.Register(row.Class(), row.Source, target);
  } catch (...) {
    // Takes back whatever was entered before the failure and passes the exception on, so a failed
    // step leaves none of this table's classes registered.
    UnregisterMappers();
    throw;
  }
}

// Stands first in kSteps, ahead of the mapper classes, and is paired there with the function that
// removes the same descriptor class.
void RegisterFieldMapperDescriptor() {
  TnxFieldMapperDescriptor::RegisterClass<TnxFieldMapperDescriptor>();
}

// In order; shutdown undoes them backwards.
const TnxClassRegistration kSteps[] = {
    {&RegisterFieldMapperDescriptor, &nxUnregisterFamilyClass<TnxFieldMapperDescriptor>},
    {&RegisterFieldMappers, &UnregisterMappers},
    {&nxRegisterMapperDescriptors, &nxUnregisterMapperDescriptors},
    {&nxRegisterFieldMapperEngines, &nxUnregisterFieldMapperEngines},
    {&nxRegisterRecordMapperEngines, &nxUnregisterRecordMapperEngines},
};

}  // namespace

// Each entry of kSteps pairs a registration with its reversal, so a new step needs both and a
// place after whatever it depends on.
void nxRegisterMapping() { nxRunClassRegistrations(kSteps); }

// Must be given the same array as nxRegisterMapping, because the reversals are found in its
// entries.
void nxUnregisterMapping() noexcept { nxUndoClassRegistrations(kSteps); }

// The storage steps are added before the mapping step, so a caller gets both from this one call.
// Nothing is registered here yet; the two functions are only handed over for startup and shutdown
// to call.
void nxAddMappingStartupSteps() {
  nxAddStorageStartupSteps();
  nxAddEngineStartupStep(nxslMapping, "mapping", nxRegisterMapping, nxUnregisterMapping);
}

}  // namespace nx
