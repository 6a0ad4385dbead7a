/*
 * Fills fields of a record image with default values, before an insert or a modify. A handler is
 * built for one place and cursor: it makes one engine for each field whose default applies there
 * and sorts the engines into lists by operation and by whether a present value may be replaced.
 * Constant and user-name engines prepare their bytes at construction and only copy them per
 * record, while the date-time and GUID engines make a new value on each call. An engine's answer
 * then decides the field's null flag. The engine classes must be registered before the first
 * handler is built, since they are looked up by name.
 */
#include "nxsdDefaultValueEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "DateTime.h"
#include "Guid.h"
#include "IcuLocales.h"
#include "nxllClassSlot.h"
#include "nxllUtils.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

// The hook as the function it points to.
TnxClassSlot<std::remove_pointer_t<TnxCursorUserNameFunction>> gUserNameHook;

// Both registration and its undoing walk this one table, so an engine class added here is covered
// by both.
const TnxClassRegistration kDefaultValueRegistrations[] = {
    nxClassRegistration<TnxConstDefaultValueEngine>(),
    nxClassRegistration<TnxCurrentDateTimeDefaultValueEngine>(),
    nxClassRegistration<TnxCurrentUserDefaultValueEngine>(),
    nxClassRegistration<TnxAutoGuidDefaultValueEngine>(),
    nxClassRegistration<TnxEmptyDefaultValueEngine>(),
};

}  // namespace

bool nxSetCursorUserNameHook(TnxCursorUserNameFunction fn) noexcept {
  return gUserNameHook.Install(fn);
}

void nxClearCursorUserNameHook(TnxCursorUserNameFunction fn) noexcept {
  gUserNameHook.Uninstall(fn);
}

// ------------------------------------------------------------------ base

TnxClassRegistry* TnxBaseDefaultValueEngine::GetClassRegistry() noexcept {
  // A function-local static is built on first use, so the registry exists however early another
  // static initializer asks for it.
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseDefaultValueEngine> TnxBaseDefaultValueEngine::CreateForDescriptor(
    const TnxBaseDefaultValueDescriptor& descriptor, TnxObject* cursor) {
  const auto* cls = dynamic_cast<const TClass*>(descriptor.CachedEngineClass());
  // The cast gives null both for an empty cache and for a cached class of another family; either
  // way the class is looked up by name. The cache is set only after the lookup succeeds, so a
  // failed one is tried again next time.
  if (!cls) {
    cls = &nxGetRegisteredClass<TnxBaseDefaultValueEngine>(
        nxDefaultValueEngineWord, nxEngineClassName(descriptor.ClassName()));
    descriptor.SetCachedEngineClass(cls);
  }
  return cls->Create(descriptor, cursor);
}

// Keeps plain pointers to the descriptor and its field, so both must outlive the engine. The field
// is taken once; a descriptor attached to another field later is not followed.
TnxBaseDefaultValueEngine::TnxBaseDefaultValueEngine(
    const TnxBaseDefaultValueDescriptor& descriptor, TnxObject*)
    : FDescriptor(&descriptor), FField(descriptor.GetField()) {}

// ------------------------------------------------------------- the five

TnxConstDefaultValueEngine::TnxConstDefaultValueEngine(
    const TnxBaseDefaultValueDescriptor& descriptor, TnxObject* cursor)
    : TnxBaseDefaultValueEngine(descriptor, cursor) {
  // The buffer has the field's length and starts zeroed. With a field of 10 bytes and a constant
  // of 4, the last 6 stay zero; a longer constant is cut.
  FValue.assign(size_t(FieldLength()), 0);
  if (const auto* constant = dynamic_cast<const TnxConstDefaultValueDescriptor*>(&descriptor)) {
    // The constant follows its field's layout lazily; bring it up to date
    // once here rather than per record.
    const_cast<TnxConstDefaultValueDescriptor*>(constant)->ConformToField(true);
    const TnxDynByteArray& value = constant->Value();
    std::copy_n(value.begin(), std::min(value.size(), FValue.size()), FValue.begin());
  }
}

bool TnxConstDefaultValueEngine::GetDefaultValue(void* field) {
  // An empty vector may answer a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!FValue.empty()) std::memcpy(field, FValue.data(), FValue.size());
  return true;
}

bool TnxCurrentDateTimeDefaultValueEngine::GetDefaultValue(void* field) {
  if (!Field()) return true;
  // The clock is read once, so day and time come from the same instant even around midnight.
  const TTimeStamp now = DateTimeToTimeStamp(Now());
  switch (Field()->FieldType()) {
    case nxtDate: {
      const int32_t day = now.Date;
      std::memcpy(field, &day, sizeof day);
      break;
    }
    case nxtTime: {
      const int32_t ms = now.Time;
      std::memcpy(field, &ms, sizeof ms);
      break;
    }
    case nxtDateTime: {
      // Milliseconds counted from the day number: day 2 at 01:00 gives 2 * 86400000 + 3600000 =
      // 176400000. The product is formed in double because a 32-bit integer would overflow from
      // day 25 on.
      const double ms = double(now.Date) * 86400000.0 + double(now.Time);
      std::memcpy(field, &ms, sizeof ms);
      break;
    }
    default:
      break;
  }
  return true;
}

TnxCurrentUserDefaultValueEngine::TnxCurrentUserDefaultValueEngine(
    const TnxBaseDefaultValueDescriptor& descriptor, TnxObject* cursor)
    : TnxBaseDefaultValueEngine(descriptor, cursor) {
  FUserName.assign(size_t(FieldLength()), 0);
  // The hook is copied first, so the pointer tested is the one called even if the hook is cleared
  // in between.
  const TnxCursorUserNameFunction hook = gUserNameHook.Get();
  const std::string name = hook && cursor ? hook(cursor) : std::string();
  if (!Field() || FUserName.empty() || name.empty()) return;
  // A name longer than the field is cut to it: refusing it would fail
  // every cursor opened on the table by that user.
  nxVariantToNative(nxGetFormatSettings(GetDefaultLocale()), uint8_t(Field()->FieldType()),
                    uint16_t(Field()->GetStorageCodePage()), true, FUserName.size(),
                    FUserName.data(), Variant(name), Field()->fdDecPl(), Field()->fdUnits());
}

bool TnxCurrentUserDefaultValueEngine::GetDefaultValue(void* field) {
  if (!FUserName.empty()) std::memcpy(field, FUserName.data(), FUserName.size());
  return true;
}

bool TnxAutoGuidDefaultValueEngine::GetDefaultValue(void* field) {
  uint8_t guid[16];
  // Without a GUID the answer is false, and the handler marks the field null.
  if (!CreateGuid(guid)) return false;
  std::memcpy(field, guid, std::min<size_t>(sizeof guid, size_t(FieldLength())));
  return true;
}

bool TnxEmptyDefaultValueEngine::GetDefaultValue(void* field) {
  if (FieldLength() > 0) std::memset(field, 0, size_t(FieldLength()));
  return true;
}

// --------------------------------------------------------------- handler

std::unique_ptr<TnxDefaultValueHandler> TnxDefaultValueHandler::CreateIfNeeded(
    TnxFieldsDescriptor& fields, int32_t place, TnxObject* cursor) {
  // Most tables have no defaults, and every cursor asks: no handler made
  // to find that out.
  bool any = false;
  for (int32_t i = 0; i < fields.GetFieldCount() && !any; ++i)
    any = fields.Field(i).DefaultValueDescriptor() != nullptr;
  if (!any) return nullptr;
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<TnxDefaultValueHandler> handler(new TnxDefaultValueHandler(fields));
  handler->FByField.assign(size_t(fields.GetFieldCount()), nullptr);
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const auto* descriptor =
        dynamic_cast<const TnxBaseDefaultValueDescriptor*>(fields.Field(i).DefaultValueDescriptor());
    if (!descriptor || !descriptor->AppliesAt(place)) continue;
    handler->FEngines.push_back(TnxBaseDefaultValueEngine::CreateForDescriptor(*descriptor, cursor));
    // Entries hold plain pointers to engines owned by FEngines. They stay valid as that vector
    // grows, because only the owning pointers move, not the engines.
    const TEntry entry{handler->FEngines.back().get(), i};
    const bool overwrite = descriptor->OverwriteNonNull();
    if (descriptor->ApplyOnInsert())
      (overwrite ? handler->FInsertOverwrite : handler->FInsertKeep).push_back(entry);
    if (descriptor->ApplyOnModify())
      (overwrite ? handler->FModifyOverwrite : handler->FModifyKeep).push_back(entry);
    handler->FByField[size_t(i)] = entry.Engine;
  }
  // Defaults may exist and yet none apply here, as when all are server-only and place is 1.
  if (handler->FEngines.empty()) return nullptr;
  return handler;
}

uint8_t* TnxDefaultValueHandler::FieldBytes(void* record, int32_t index) const {
  return static_cast<uint8_t*>(record) + FFields->Field(index).fdOffset();
}

void TnxDefaultValueHandler::Write(void* record, const TEntry& entry) const {
  uint8_t* data = FieldBytes(record, entry.Field);
  const bool written = entry.Engine->GetDefaultValue(data);
  FFields->SetFieldNull(entry.Field, record, !written);
}

// Writes whether or not the field is null, and takes no account of the insert and modify lists: an
// engine in neither list is still found through FByField.
bool TnxDefaultValueHandler::ApplyFieldDefault(void* record, int32_t fieldIndex) const {
  if (!HasEngine(fieldIndex)) return false;
  uint8_t* data = FieldBytes(record, fieldIndex);
  const bool written = FByField[size_t(fieldIndex)]->GetDefaultValue(data);
  FFields->SetFieldNull(fieldIndex, record, !written);
  return written;
}

void TnxDefaultValueHandler::Apply(void* record, const std::vector<TEntry>& keep,
                                   const std::vector<TEntry>& overwrite) const {
  // A field is in at most one of the two lists for an operation, so the null test sees the
  // caller's value and not one written by this call.
  for (const TEntry& entry : keep)
    if (FFields->IsFieldNull(entry.Field, record)) Write(record, entry);
  for (const TEntry& entry : overwrite) Write(record, entry);
}

void TnxDefaultValueHandler::ApplyInsertDefaults(void* record) const {
  Apply(record, FInsertKeep, FInsertOverwrite);
}

void TnxDefaultValueHandler::ApplyModifyDefaults(void* record) const {
  Apply(record, FModifyKeep, FModifyOverwrite);
}

void nxRegisterDefaultValueEngines() { nxRunClassRegistrations(kDefaultValueRegistrations); }

void nxUnregisterDefaultValueEngines() noexcept { nxUndoClassRegistrations(kDefaultValueRegistrations); }

}  // namespace nx
