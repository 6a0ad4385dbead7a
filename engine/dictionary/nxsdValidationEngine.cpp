/*
 * Turns the validations declared on a table and its fields into engine objects and runs them over
 * a cursor's record buffers. A handler builds list engines for the record level and for the fields
 * with something to check, and a list with a descriptor makes its single engines by class name
 * through a registry. A write passes from handler to lists to single engines, and a failure leaves
 * as an exception that ends the walk. CHECK conditions go on to a statement object that holds the
 * record pointers for one call. Registrations must have run, and the statement class must be
 * installed, before the handlers needing them are made.
 */
#include "nxsdValidationEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "nxllClassSlot.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

// For these types the field's bytes in the record hold a 64-bit BLOB number, not the value, so
// ReadValue must branch on this before converting.
bool ValidationIsBlobType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

TnxClassSlot<TnxSqlCheckStatementClass>& CheckStatementClassSlot() noexcept {
  // A function-local static is built on first use, so the slot exists however early another unit
  // installs its class.
  static TnxClassSlot<TnxSqlCheckStatementClass> slot;
  return slot;
}

// Registering and unregistering both walk this one array, which keeps them matched. An engine
// class added here becomes reachable by the name its descriptor maps to.
const TnxClassRegistration kValidationRegistrations[] = {
    nxClassRegistration<TnxFieldsValidationsEngine>(),
    nxClassRegistration<TnxFieldValidationsEngine>(),
    nxClassRegistration<TnxMinMaxValidationEngine>(),
    nxClassRegistration<TnxNoChangeValidationEngine>(),
    nxClassRegistration<TnxNotNullValidationEngine>(),
    nxClassRegistration<TnxSqlCheckValidationEngine>(),
};

// Makes an engine for each validation of List that applies at Place; a
// registered class of the wrong kind is as good as none (15503).
template <class TEngine, class TRaised>
void MakeEngines(TnxBaseValidationsEngine& parent, InxFieldsSource* cursor, int32_t place,
                 const TnxFieldValidationsDescriptor& list,
                 std::vector<std::unique_ptr<TEngine>>& engines) {
  // The list's order is kept in engines, and with it which failure is reported when a record
  // breaks several rules. Validations for the other place get no engine at all, so a list can end
  // up empty.
  for (int32_t i = 0; i < list.ValidationCount(); ++i) {
    const TnxBaseFieldValidationDescriptor& validation = list.Validation(i);
    if (!validation.AppliesAt(place)) continue;
    auto engine = TnxBaseValidationEngine::CreateForDescriptor(parent, cursor, validation);
    // Both list kinds draw from the same registry of single engines, so a lookup can succeed and
    // still give the wrong kind. A min/max engine has no ValidateRecord and is refused in a
    // record-level list, while the CHECK engine derives from both bases and fits either list.
    auto* typed = dynamic_cast<TEngine*>(engine.get());
    if (!typed)
      throw TRaised::CreateByCodeFmt(nxeUnknownSubEngine, rsnxUnknownEngine,
                                     nxValidationEngineWord, engine->ClassName());
    engine.release();
    engines.emplace_back(typed);
  }
}

// A bound at the field's length, cut or zero-padded.
void TakeBound(const TnxDynByteArray* bound, size_t length, TnxDynByteArray& into, bool& has) {
  // An absent bound is told apart by the flag, not by its bytes, since an all-zero bound is a
  // valid one.
  has = bound != nullptr;
  if (!has) return;
  // Filling with zeros first gives a buffer of exactly length bytes, as the comparison reads a
  // whole field. With length 4, a 2-byte bound becomes its 2 bytes and 2 zeros, and a 6-byte bound
  // keeps its first 4 bytes.
  into.assign(length, 0);
  std::copy_n(bound->begin(), std::min(bound->size(), length), into.begin());
}

}  // namespace

// ---------------------------------------------------------- record level

TnxClassRegistry* TnxFieldsValidationsEngine::GetClassRegistry() noexcept {
  // Each engine family has a registry of its own, so a lookup here cannot return a field list or a
  // single engine.
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxFieldsValidationsEngine> TnxFieldsValidationsEngine::CreateForDescriptor(
    TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
    const TnxFieldsValidationsDescriptor& descriptor) {
  const auto& cls = nxGetRegisteredClass<TnxFieldsValidationsEngine>(
      nxValidationsEngineWord, nxEngineClassName(descriptor.ClassName()));
  return cls.Create(fields, cursor, place, descriptor);
}

TnxFieldsValidationsEngine::TnxFieldsValidationsEngine(
    TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
    const TnxFieldsValidationsDescriptor& descriptor)
    : TnxValidationsEngineOf(fields), FDescriptor(&descriptor) {
  MakeEngines<TnxBaseFieldsValidationEngine, EnxFieldsValidationsEngineException>(
      *this, cursor, place, descriptor, FEngines);
}

// Defined here because the single engine's class is only forward-declared where the header
// declares this one, and deleting through unique_ptr needs the complete type.
TnxFieldsValidationsEngine::~TnxFieldsValidationsEngine() = default;

void TnxFieldsValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  for (const auto& engine : FEngines) engine->ValidateRecord(oldRecord, newRecord);
}

// ------------------------------------------------------------ field level

TnxClassRegistry* TnxFieldValidationsEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxFieldValidationsEngine> TnxFieldValidationsEngine::CreateForDescriptor(
    TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
    const TnxFieldValidationsDescriptor* descriptor, TnxFieldDescriptor& field) {
  // A field that is merely required has no descriptor to name a class, so this class is made
  // directly, without the registry.
  if (!descriptor)
    return std::make_unique<TnxFieldValidationsEngine>(fields, cursor, place, nullptr, field);
  const auto& cls = nxGetRegisteredClass<TnxFieldValidationsEngine>(
      nxValidationsEngineWord, nxEngineClassName(descriptor->ClassName()));
  return cls.Create(fields, cursor, place, descriptor, field);
}

TnxFieldValidationsEngine::TnxFieldValidationsEngine(
    TnxFieldsDescriptor& fields, InxFieldsSource* cursor, int32_t place,
    const TnxFieldValidationsDescriptor* descriptor, TnxFieldDescriptor& field)
    : TnxValidationsEngineOf(fields),
      FField(&field),
      FFieldIndex(field.FieldNumber()) {
  // Required fields are the server's to enforce.
  if (field.fdRequired() && place == 0)
    FEngines.push_back(std::make_unique<TnxNotNullValidationEngine>(*this, cursor, nullptr));
  // These come after the required check, so a null in a required field is reported as such before
  // another validation sees it.
  if (descriptor)
    MakeEngines<TnxBaseFieldValidationEngine, EnxFieldValidationsEngineException>(
        *this, cursor, place, *descriptor, FEngines);
}

TnxFieldValidationsEngine::~TnxFieldValidationsEngine() = default;

void TnxFieldValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  const TnxFieldsDescriptor& fields = Fields();
  // Both addresses are worked out once here and shared by the field's engines, which take a null
  // address to mean that there is no value.
  const void* oldValue = fields.GetFieldDataAddress(FFieldIndex, oldRecord);
  const void* newValue = fields.GetFieldDataAddress(FFieldIndex, newRecord);
  for (const auto& engine : FEngines) engine->ValidateField(oldValue, oldRecord, newValue, newRecord);
}

// --------------------------------------------------------- single engines

TnxClassRegistry* TnxBaseValidationEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseValidationEngine> TnxBaseValidationEngine::CreateForDescriptor(
    TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
    const TnxBaseFieldValidationDescriptor& descriptor) {
  // The descriptor passed on is kept by pointer in the engine, so it must outlive the engine.
  const auto& cls = nxGetRegisteredClass<TnxBaseValidationEngine>(
      nxValidationEngineWord, nxEngineClassName(descriptor.ClassName()));
  return cls.Create(parent, cursor, &descriptor);
}

TnxBaseValidationEngine::TnxBaseValidationEngine(TnxBaseValidationsEngine& parent,
                                                 InxFieldsSource* cursor,
                                                 const TnxBaseFieldValidationDescriptor* descriptor)
    : FName(descriptor ? descriptor->Name() : std::string()),
      FParent(&parent),
      FCursor(cursor),
      FDescriptor(descriptor) {}

TnxBaseFieldValidationEngine::TnxBaseFieldValidationEngine(
    TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
    const TnxBaseFieldValidationDescriptor* descriptor)
    : TnxBaseValidationEngine(parent, cursor, descriptor) {
  // This runs while the parent is still in its constructor. The call reaches the field list's
  // override because the parent's constructor body has already begun, and Field() is set because
  // its initializers ran before that body. Making engines any earlier would break both.
  if (const auto* list = parent.AsFieldValidations())
    FFieldName = list->Field().Name();
}

std::string TnxBaseFieldValidationEngine::GetErrorText() const {
  return std::string(nxOriginMarker);
}

void TnxBaseFieldValidationEngine::RaiseValidationError(TnxErrorCode code) const {
  RaiseException(code, "Field validation \"" + Name() + "\" for field \"" + FFieldName +
                           "\" failed: " + GetErrorText());
}

void TnxBaseFieldsValidationEngine::RaiseValidationError(TnxErrorCode code) const {
  // An empty field name marks a record-level parent. The qualified call picks the base version,
  // since a plain one would call this override again.
  if (!FieldName().empty()) return TnxBaseFieldValidationEngine::RaiseValidationError(code);
  RaiseException(code, "Fields validation \"" + Name() + "\" failed: " + GetErrorText());
}

// ------------------------------------------------------------------ CHECK

TnxSqlCheckValidationEngine::TnxSqlCheckValidationEngine(
    TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
    const TnxBaseFieldValidationDescriptor* descriptor)
    : TnxValidationEngineRaising(parent, cursor, descriptor),
      FCheck(dynamic_cast<const TnxSqlCheckValidationDescriptor*>(descriptor)) {
  // The class is looked up once, at construction. An engine made while the slot is empty keeps no
  // statement even if a class is installed later, and raises on its first validation rather than
  // here.
  const TnxSqlCheckStatementClass* cls = nxSqlCheckStatementClass();
  if (!cls || !FCheck) return;
  // Under a record-level list the cast gives null, so the statement has no checked field and NEW
  // and OLD are treated as ordinary field names.
  auto* list = dynamic_cast<TnxFieldValidationsEngine*>(&parent);
  FStatement = cls->Create(parent.Fields(), FCheck->Constraint(), cursor,
                           list ? &list->Field() : nullptr);
}

TnxSqlCheckValidationEngine::~TnxSqlCheckValidationEngine() = default;

std::string TnxSqlCheckValidationEngine::GetErrorText() const {
  if (FCheck && !FCheck->ErrorMessage().empty()) return FCheck->ErrorMessage();
  return TnxBaseFieldsValidationEngine::GetErrorText();
}

void TnxSqlCheckValidationEngine::ValidateField(const void* oldValue, const void* oldRecord,
                                                const void* newValue, const void* newRecord) {
  if (!FStatement)
    throw EnxSqlCheckValidationEngineException::CreateByCodeMsg(DBIERR_NOTSUPPORTED,
                                                               rsnxCheckNeedsSqlEngine);
  if (!FStatement->Check(oldValue, oldRecord, newValue, newRecord))
    RaiseValidationError(DBIERR_EXPRVALERR);
}

void TnxSqlCheckValidationEngine::ValidateRecord(const void* oldRecord, const void* newRecord) {
  // No single field is being checked, so both values are null and the condition reaches its data
  // through the two records.
  ValidateField(nullptr, oldRecord, nullptr, newRecord);
}

// ---------------------------------------------------------------- min/max

std::unique_ptr<TnxCompositeKeyFieldEngine> nxValidationKeyFieldEngine(
    const TnxBaseFieldValidationDescriptor* descriptor) {
  // Stays null for a null descriptor, for another descriptor type and for a missing key field, so
  // the one test below covers all three.
  TnxKeyFieldDescriptor* keyField = nullptr;
  if (const auto* minMax = dynamic_cast<const TnxMinMaxValidationDescriptor*>(descriptor))
    keyField = minMax->KeyField();
  else if (const auto* noChange = dynamic_cast<const TnxNoChangeValidationDescriptor*>(descriptor))
    keyField = noChange->KeyField();
  // A dictionary that passed its checks has the key field.
  if (!keyField) throw EnxBaseFieldValidationEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
  return TnxCompositeKeyFieldEngine::CreateForDescriptor(*keyField);
}

TnxMinMaxValidationEngine::TnxMinMaxValidationEngine(
    TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
    const TnxBaseFieldValidationDescriptor* descriptor)
    : TnxKeyFieldValidationEngine(parent, cursor, descriptor) {
  // The base constructor has already thrown for a null descriptor, so there is an object to refer
  // to. The cast itself is unchecked and relies on this engine being made only for min/max
  // descriptors.
  const auto& minMax = static_cast<const TnxMinMaxValidationDescriptor&>(*descriptor);
  const size_t length = size_t(FKeyField->FieldLength());
  TakeBound(minMax.Minimum(), length, FMinimum, FHasMinimum);
  TakeBound(minMax.Maximum(), length, FMaximum, FHasMaximum);
}

void TnxMinMaxValidationEngine::ValidateField(const void*, const void*, const void* newValue,
                                              const void*) {
  // Whether null is allowed is left to the required check. Returning here also keeps a null
  // address out of CompareFields.
  if (!newValue) return;
  if (FHasMinimum && FKeyField->CompareFields(newValue, FMinimum.data()) < 0)
    RaiseValidationError(DBIERR_MINVALERR);
  if (FHasMaximum && FKeyField->CompareFields(newValue, FMaximum.data()) > 0)
    RaiseValidationError(DBIERR_MAXVALERR);
}

// -------------------------------------------------------------- no change

void TnxNoChangeValidationEngine::ValidateField(const void* oldValue, const void* oldRecord,
                                                const void* newValue, const void* newRecord) {
  // An insert has no old record to compare with, and an old null leaves the field open to its
  // first value.
  if (!oldRecord || !newRecord || !oldValue) return;
  // The null test comes first, so CompareFields gets two real values. Setting a field to null
  // counts as a change.
  if (!newValue || FKeyField->CompareFields(newValue, oldValue) != 0)
    RaiseValidationError(DBIERR_READONLYFLD);
}

// --------------------------------------------------------------- required

TnxNotNullValidationEngine::TnxNotNullValidationEngine(
    TnxBaseValidationsEngine& parent, InxFieldsSource* cursor,
    const TnxBaseFieldValidationDescriptor* descriptor)
    : TnxValidationEngineRaising(parent, cursor, descriptor) {
  // The handler makes this engine without a descriptor, which leaves the name empty, so the error
  // message would otherwise name no validation.
  FName = std::string(nxRequiredValidationName);
}

void TnxNotNullValidationEngine::ValidateField(const void*, const void*, const void* newValue,
                                               const void*) {
  if (!newValue) RaiseValidationError(DBIERR_REQDERR);
}

// ---------------------------------------------------------------- handler

TnxValidationsHandler::TChecks TnxValidationsHandler::ChecksOf(
    const TnxFieldsDescriptor& fields) noexcept {
  // A descriptor settles the answer at once, while a required flag only raises it to RequiredOnly,
  // as a later field may still have a descriptor. Place plays no part: a table with only required
  // fields gives RequiredOnly for a client too, and Create then returns null because that check
  // exists only at place 0.
  if (fields.ValidationsDescriptor()) return TChecks::More;
  TChecks checks = TChecks::None;
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const TnxFieldDescriptor& field = fields.Field(i);
    if (field.ValidationsDescriptor()) return TChecks::More;
    if (field.fdRequired()) checks = TChecks::RequiredOnly;
  }
  return checks;
}

std::unique_ptr<TnxValidationsHandler> TnxValidationsHandler::CreateIfNeeded(
    TnxFieldsDescriptor& fields, int32_t place, InxFieldsSource* cursor) {
  // Most tables validate nothing, and every cursor asks: no handler made
  // to find that out.
  if (ChecksOf(fields) == TChecks::None) return nullptr;
  return Create(fields, place, cursor);
}

std::unique_ptr<TnxValidationsHandler> TnxValidationsHandler::Create(TnxFieldsDescriptor& fields,
                                                                     int32_t place,
                                                                     InxFieldsSource* cursor) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<TnxValidationsHandler> handler(new TnxValidationsHandler());
  // One entry per field, null until an engine is kept, lets FieldEngine look up by field index
  // directly.
  handler->FByField.assign(size_t(fields.GetFieldCount()), nullptr);
  if (const auto* records =
          dynamic_cast<const TnxFieldsValidationsDescriptor*>(fields.ValidationsDescriptor())) {
    auto engine = TnxFieldsValidationsEngine::CreateForDescriptor(fields, cursor, place, *records);
    if (!engine->Empty()) {
      // FRecordEngine and FByField only point at engines that FEngines owns. The record engine is
      // pushed first, which is what makes ValidateRecord run it before the fields.
      handler->FRecordEngine = engine.get();
      handler->FEngines.push_back(std::move(engine));
    }
  }
  // Starts false when a record engine exists, because the shortcut in ValidateRecord would skip
  // that engine.
  bool requiredOnly = !handler->FRecordEngine;
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    TnxFieldDescriptor& field = fields.Field(i);
    const auto* list = dynamic_cast<const TnxFieldValidationsDescriptor*>(field.ValidationsDescriptor());
    if (!list && !field.fdRequired()) continue;
    auto engine = TnxFieldValidationsEngine::CreateForDescriptor(fields, cursor, place, list, field);
    // Happens when the field's validations all belong to the other place and no required check
    // applies.
    if (engine->Empty()) continue;
    // Without a list of its own a field's engine checks its required flag
    // alone.
    if (list) requiredOnly = false;
    // Gathered for every kept engine, since a later field may still rule the shortcut out; the
    // list is then cleared below.
    handler->FRequiredOnly.push_back(i);
    handler->FByField[size_t(i)] = engine.get();
    handler->FEngines.push_back(std::move(engine));
  }
  if (handler->FEngines.empty()) return nullptr;
  // FFields doubles as the switch for the shortcut: it is set only when every kept engine is a
  // bare required check. The fields descriptor must then outlive the handler.
  if (requiredOnly)
    handler->FFields = &fields;
  else
    handler->FRequiredOnly.clear();
  return handler;
}

void TnxValidationsHandler::ValidateRecord(const void* oldRecord, const void* newRecord) const {
  // Every record written passes here: when only required flags are
  // checked, the flags are read and only a null field asks its engine.
  if (FFields && newRecord) {
    // With required fields 0, 2 and 5 and a null in field 2, the flags of 0 and 2 are read, the
    // engine of 2 raises, and field 5 is not looked at.
    for (const int32_t i : FRequiredOnly)
      if (FFields->TestNullFlag(i, newRecord)) FByField[size_t(i)]->Validate(oldRecord, newRecord);
    return;
  }
  // Also taken when there is no new record, as there are then no null flags to read.
  for (const auto& engine : FEngines) engine->Validate(oldRecord, newRecord);
}

// ------------------------------------------------------- CHECK statement

TnxBaseSqlCheckStatement::TnxBaseSqlCheckStatement(TnxFieldsDescriptor& fields,
                                                   const TnxWideString&, InxFieldsSource* cursor,
                                                   TnxFieldDescriptor* field)
    : FFields(&fields), FField(field), FFieldIndex(field ? field->FieldNumber() : -1),
      FCursor(cursor) {}

void TnxBaseSqlCheckStatement::GetBlobValue(const TnxFieldDescriptor&, bool, Variant& value,
                                            uint64_t) {
  value = Variant();
}

int32_t TnxBaseSqlCheckStatement::ResolveFieldName(std::string_view name,
                                                   TnxFieldType& fieldType, int32_t& decimals,
                                                   int32_t& units, TnxLocaleDescriptor*& locale) {
  // Only ASCII letters are folded, so the copy keeps the length of name and the prefix found in it
  // can be cut from the original.
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  TnxFieldDescriptor* field = nullptr;
  int32_t identifier = -1;
  // For a field-level check these two words win over table fields of the same name.
  if (FField && (upper == "NEW" || upper == "OLD")) {
    field = FField;
    // NEW gives 65535 and OLD gives 65535 + 65536 = 131071. Field 3 gives 3 below, and OLD$ with
    // the same field gives 65539. GetFieldValue undoes this, which needs field indexes below
    // 65535.
    identifier = upper == "NEW" ? nxCheckNewValueId : nxCheckNewValueId + nxCheckOldSide;
  } else {
    const bool old = upper.starts_with("OLD$");
    const std::string_view rest = old ? name.substr(4) : name;
    const int32_t index = FFields->GetFieldIndexByName(rest);
    if (index < 0) return -1;
    field = &FFields->Field(index);
    identifier = index + (old ? nxCheckOldSide : 0);
  }
  // Refused while names are resolved, so the out parameters stay untouched, as they do for an
  // unknown name.
  if (ValidationIsBlobType(field->FieldType()) && !SupportsBlobFields()) return -1;
  fieldType = field->FieldType();
  decimals = field->fdDecPl();
  units = field->fdUnits();
  locale = field->GetLocale();
  return identifier;
}

void TnxBaseSqlCheckStatement::ReadValue(const TnxFieldDescriptor& field, bool old,
                                         const void* data, Variant& value) {
  if (ValidationIsBlobType(field.FieldType())) {
    uint64_t blobNr = 0;
    // Copying the bytes avoids relying on the field being aligned for a 64-bit read inside the
    // record.
    std::memcpy(&blobNr, data, sizeof blobNr);
    GetBlobValue(field, old, value, blobNr);
    return;
  }
  nxNativeToVariant(uint8_t(field.FieldType()),
                    uint16_t(const_cast<TnxFieldDescriptor&>(field).GetStorageCodePage()),
                    field.fdUnits(), field.fdDecPl(), data, size_t(field.fdLength()), value);
}

void TnxBaseSqlCheckStatement::GetFieldValue(int32_t identifier, Variant& value) {
  // Cleared first, so each early return below leaves an empty value and not one from an earlier
  // call.
  value = Variant();
  if (identifier < 0) return;
  // For 131071 the old side is chosen and 65535 remains, the checked field's value. For 65539 it
  // is the old side again with field 3.
  const bool old = identifier >= nxCheckOldSide;
  const int32_t id = old ? identifier - nxCheckOldSide : identifier;
  if (id == nxCheckNewValueId) {
    const void* data = old ? FOldValue : FNewValue;
    if (FField && data) ReadValue(*FField, old, data, value);
    return;
  }
  const void* record = old ? FOldRecord : FNewRecord;
  // The range test must come before IsFieldNull, which is given id as a field index.
  if (!record || id >= FFields->GetFieldCount() || FFields->IsFieldNull(id, record)) return;
  ReadValue(FFields->Field(id), old, FFields->GetFieldDataAddress(id, record), value);
}

bool TnxBaseSqlCheckStatement::Check(const void* oldValue, const void* oldRecord,
                                     const void* newValue, const void* newRecord) {
  // The destructor clears the four pointers on every way out, exceptions included, so no statement
  // keeps a pointer into a record buffer after the call. A nested Check on the same statement
  // would clear them for the outer one too.
  struct TCurrent {
    TnxBaseSqlCheckStatement& S;
    ~TCurrent() { S.FOldValue = S.FOldRecord = S.FNewValue = S.FNewRecord = nullptr; }
  } current{*this};
  FOldValue = oldValue;
  FOldRecord = oldRecord;
  FNewValue = newValue;
  FNewRecord = newRecord;
  try {
    return Evaluate();
  } catch (const EnxBaseException& e) {
    // A deadline or a lack of memory is not the record's fault.
    if (e.ErrorCode() == nxeTimeOut || e.ErrorCode() == DBIERR_NOMEMORY) throw;
    // An evaluation error counts as a condition that does not hold, so the caller raises its usual
    // validation error and the original error's text is dropped.
    return false;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must stand before the next one, which
    // would turn it into a failed check.
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

const TnxSqlCheckStatementClass* nxSqlCheckStatementClass() noexcept {
  return CheckStatementClassSlot().Get();
}

bool nxInstallSqlCheckStatementClass(const TnxSqlCheckStatementClass& cls) noexcept {
  // The slot is given the address of cls, so the object must live until it is uninstalled; the
  // static from nxSqlCheckStatementClassOf does.
  return CheckStatementClassSlot().Install(&cls);
}

void nxUninstallSqlCheckStatementClass(const TnxSqlCheckStatementClass& cls) noexcept {
  CheckStatementClassSlot().Uninstall(&cls);
}

// Until this has run, the CreateForDescriptor lookups do not find the classes listed in the array,
// while a field that is only required still gets its check, as that path uses no registry.
void nxRegisterValidationEngines() { nxRunClassRegistrations(kValidationRegistrations); }

void nxUnregisterValidationEngines() noexcept { nxUndoClassRegistrations(kValidationRegistrations); }

}  // namespace nx
