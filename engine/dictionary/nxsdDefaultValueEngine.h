// Default-value engines: the working side of the default-value
// descriptors. An engine writes its value into a field of a record image;
// a handler collects the engines that apply at one place (the server
// cursor or the client dataset) and applies them before a record is
// inserted or modified. A handler and its engines belong to one cursor and
// are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxllClasses.h"
#include "nxllException.h"
#include "nxllRegisterableEngine.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseDefaultValueEngineException, EnxBaseRegisterableEngineException)

// The word of message 15503 for default-value engines.
inline constexpr std::string_view nxDefaultValueEngineWord = "DefaultValue";

// The user name of the session a cursor belongs to. The server fills the
// hook; without it (or without a cursor) the name is empty.
using TnxCursorUserNameFunction = std::string (*)(TnxObject* cursor);
// Set only when empty; answers whether Fn is now the hook.
bool nxSetCursorUserNameHook(TnxCursorUserNameFunction fn) noexcept;
// Clears the hook when it is Fn.
void nxClearCursorUserNameHook(TnxCursorUserNameFunction fn) noexcept;

class TnxBaseDefaultValueEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseDefaultValueEngine, "TnxBaseDefaultValueEngine")
  using TException = EnxBaseDefaultValueEngineException;
  // The virtual constructor: (descriptor, cursor or nothing).
  using TClass = TnxFactoryClass<TnxBaseDefaultValueEngine, const TnxBaseDefaultValueDescriptor&,
                                 TnxObject*>;

  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The engine class cached in the descriptor, else the one named after
  // the descriptor's class (then cached); 15503 "Unknown DefaultValue
  // engine: ..." when none is registered.
  static std::unique_ptr<TnxBaseDefaultValueEngine> CreateForDescriptor(
      const TnxBaseDefaultValueDescriptor& descriptor, TnxObject* cursor);

  TnxBaseDefaultValueEngine(const TnxBaseDefaultValueDescriptor& descriptor, TnxObject* cursor);

  // Writes the value at Field (the field's bytes in a record image);
  // true when the field now holds a value, false when it is to be null.
  virtual bool GetDefaultValue(void* field) = 0;

  const TnxBaseDefaultValueDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  // Nothing for a detached descriptor.
  TnxFieldDescriptor* Field() const noexcept { return FField; }

protected:
  // The field's length; 0 without a field.
  int32_t FieldLength() const noexcept { return FField ? FField->fdLength() : 0; }

private:
  const TnxBaseDefaultValueDescriptor* FDescriptor;
  TnxFieldDescriptor* FField;
};

class TnxConstDefaultValueEngine : public TnxBaseDefaultValueEngine {
  NX_PERSISTENT_CLASS(TnxConstDefaultValueEngine, "TnxConstDefaultValueEngine")
  // Takes the constant conformed to the field once.
  TnxConstDefaultValueEngine(const TnxBaseDefaultValueDescriptor& descriptor, TnxObject* cursor);
  bool GetDefaultValue(void* field) override;

private:
  TnxDynByteArray FValue;
};

class TnxCurrentDateTimeDefaultValueEngine : public TnxBaseDefaultValueEngine {
  NX_PERSISTENT_CLASS(TnxCurrentDateTimeDefaultValueEngine, "TnxCurrentDateTimeDefaultValueEngine")
  using TnxBaseDefaultValueEngine::TnxBaseDefaultValueEngine;
  bool GetDefaultValue(void* field) override;
};

class TnxCurrentUserDefaultValueEngine : public TnxBaseDefaultValueEngine {
  NX_PERSISTENT_CLASS(TnxCurrentUserDefaultValueEngine, "TnxCurrentUserDefaultValueEngine")
  // The user name is read and converted here, once.
  TnxCurrentUserDefaultValueEngine(const TnxBaseDefaultValueDescriptor& descriptor,
                                   TnxObject* cursor);
  bool GetDefaultValue(void* field) override;

private:
  TnxDynByteArray FUserName;
};

class TnxAutoGuidDefaultValueEngine : public TnxBaseDefaultValueEngine {
  NX_PERSISTENT_CLASS(TnxAutoGuidDefaultValueEngine, "TnxAutoGuidDefaultValueEngine")
  using TnxBaseDefaultValueEngine::TnxBaseDefaultValueEngine;
  bool GetDefaultValue(void* field) override;
};

class TnxEmptyDefaultValueEngine : public TnxBaseDefaultValueEngine {
  NX_PERSISTENT_CLASS(TnxEmptyDefaultValueEngine, "TnxEmptyDefaultValueEngine")
  using TnxBaseDefaultValueEngine::TnxBaseDefaultValueEngine;
  bool GetDefaultValue(void* field) override;
};

// The engines of one place for one table.
class TnxDefaultValueHandler : public TnxObject {
public:
  // Nothing when no field's default applies at Place (0 server, 1 client).
  static std::unique_ptr<TnxDefaultValueHandler> CreateIfNeeded(TnxFieldsDescriptor& fields,
                                                                int32_t place, TnxObject* cursor);

  // Without an engine for the field: false, nothing changes. Otherwise the
  // engine writes the value and the null flag follows its answer.
  bool ApplyFieldDefault(void* record, int32_t fieldIndex) const;
  void ApplyInsertDefaults(void* record) const;
  void ApplyModifyDefaults(void* record) const;

  bool HasEngine(int32_t fieldIndex) const noexcept {
    return fieldIndex >= 0 && size_t(fieldIndex) < FByField.size() && FByField[fieldIndex];
  }

private:
  explicit TnxDefaultValueHandler(TnxFieldsDescriptor& fields) : FFields(&fields) {}
  struct TEntry {
    TnxBaseDefaultValueEngine* Engine;
    int32_t Field;
  };
  void Apply(void* record, const std::vector<TEntry>& keep,
             const std::vector<TEntry>& overwrite) const;
  void Write(void* record, const TEntry& entry) const;
  // The field's bytes, null or not.
  uint8_t* FieldBytes(void* record, int32_t index) const;

  TnxFieldsDescriptor* FFields;
  std::vector<std::unique_ptr<TnxBaseDefaultValueEngine>> FEngines;
  std::vector<TEntry> FInsertKeep, FInsertOverwrite, FModifyKeep, FModifyOverwrite;
  std::vector<TnxBaseDefaultValueEngine*> FByField;
};

// The registrations of the engines; the dictionary's start-up step runs
// them.
void nxRegisterDefaultValueEngines();
void nxUnregisterDefaultValueEngines() noexcept;

}  // namespace nx
