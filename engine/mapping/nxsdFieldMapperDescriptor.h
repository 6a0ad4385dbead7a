// The field mapper descriptor: which source field fills which target
// field, and what happens to a value that does not fit. Record mapper
// descriptors hold one per target field and stream them with their own
// block; the class name leads each one in the stream, so a program may
// register descendants that carry more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxllRegisterableEngine.h"
#include "nxllStreams.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxFieldMapperDescriptorException,
                            EnxBaseRegisterableDescriptorException)

// What a mapping does with a value that does not fit its target. Stored as
// one byte; streamed by name. A value outside the three is read from a
// stream with an unknown name and behaves like dlaFail.
enum TnxDataLossAction : uint8_t {
  dlaFail = 0,     // the value fails the mapping
  dlaNull = 1,     // the target becomes null (or gets its default)
  dlaBestFit = 2,  // the value is cut, clamped or approximated until it fits
};
inline constexpr TnxDataLossAction dlaInvalid = static_cast<TnxDataLossAction>(0xFF);

// "dlaFail", "dlaNull", "dlaBestFit"; empty for any other value.
std::string_view nxDataLossActionName(TnxDataLossAction action) noexcept;
// The action of a name (compared exactly); dlaInvalid for an unknown one.
TnxDataLossAction nxDataLossActionFromName(std::string_view name) noexcept;

class TnxFieldMapperDescriptor;

// Class object of the family: the virtual constructor (source field name,
// target field name, data-loss action).
class TnxFieldMapperDescriptorClass : public TnxClass {
public:
  virtual std::unique_ptr<TnxFieldMapperDescriptor> Create(std::string_view sourceFieldName,
                                                           std::string_view targetFieldName,
                                                           TnxDataLossAction action) const = 0;
  template <class T>
  class Of;
};

class TnxFieldMapperDescriptor : public TnxBaseRegisterableDescriptor {
  NX_PERSISTENT_CLASS(TnxFieldMapperDescriptor, "TnxFieldMapperDescriptor")
  using TException = EnxFieldMapperDescriptorException;
  using TClass = TnxFieldMapperDescriptorClass;

  // ApplyDefaults starts False.
  TnxFieldMapperDescriptor(std::string_view sourceFieldName, std::string_view targetFieldName,
                           TnxDataLossAction action);

  // The registry of field mapper descriptor classes (a family of its own).
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // Empty when the target gets no value from the source, only its default.
  const std::string& SourceFieldName() const noexcept { return FSourceFieldName; }
  const std::string& TargetFieldName() const noexcept { return FTargetFieldName; }
  TnxDataLossAction DataLossAction() const noexcept { return FDataLossAction; }
  bool ApplyDefaults() const noexcept { return FApplyDefaults; }
  void SetSourceFieldName(std::string_view name) { FSourceFieldName = name; }
  void SetTargetFieldName(std::string_view name) { FTargetFieldName = name; }
  void SetDataLossAction(TnxDataLossAction action) noexcept { FDataLossAction = action; }
  void SetApplyDefaults(bool value) noexcept { FApplyDefaults = value; }
  // Whether the mapping bends values until they fit.
  bool IsBestFit() const noexcept { return FDataLossAction == dlaBestFit; }

  // The class name as an identifier, the two field names and the action's
  // name as raw 8-bit strings, then the block of WriteData. Version is the
  // dictionary stream version being written; it goes to WriteData.
  void WriteToWriter(TnxWriter& writer, int32_t version) const;
  // Reads what WriteToWriter wrote into a new descriptor of the class named
  // in the stream. 15499 "%s class is not supported: %s" for a class not
  // registered in the family, 15498 for a block of another version or a
  // stream that ends early or holds other values.
  static std::unique_ptr<TnxFieldMapperDescriptor> CreateFromReader(TnxReader& reader);

protected:
  // The block: the version 1, then ApplyDefaults. Version is not used.
  virtual void WriteData(TnxWriter& writer, int32_t version) const;
  virtual void ReadData(TnxReader& reader);

private:
  std::string FSourceFieldName;
  std::string FTargetFieldName;
  TnxDataLossAction FDataLossAction = dlaFail;
  bool FApplyDefaults = false;
};

template <class T>
class TnxFieldMapperDescriptorClass::Of final
    : public TnxClassImpl<T, TnxFieldMapperDescriptorClass> {
public:
  std::unique_ptr<TnxFieldMapperDescriptor> Create(std::string_view sourceFieldName,
                                                   std::string_view targetFieldName,
                                                   TnxDataLossAction action) const override {
    return std::make_unique<T>(sourceFieldName, targetFieldName, action);
  }
};

}  // namespace nx
