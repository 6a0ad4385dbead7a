/*
 * Turns a field mapping into stream values and back. The writer puts the class name first, so the
 * reader can find the class in the family's registry, create the object from the two names and the
 * action, and leave the rest to that object's own ReadData. Both sides must therefore keep the
 * same order of values.
 */
#include "nxsdFieldMapperDescriptor.h"

#include <array>

namespace nx {

namespace {

// Indexed by the numeric value of the action, so the order here must follow the enumeration.
constexpr std::array<std::string_view, 3> kActionNames = {"dlaFail", "dlaNull", "dlaBestFit"};

// The family's word in message 15499.
constexpr std::string_view kFamilyText = "FieldMapperDescriptor";
constexpr int32_t kBlockVersion = 1;

[[noreturn]] void RaiseIncompatible() {
  throw EnxFieldMapperDescriptorException::CreateByCode(nxeIncompatibleStream);
}

}  // namespace

// The bound check keeps dlaInvalid out of the table: its value 255 is not below 3.
std::string_view nxDataLossActionName(TnxDataLossAction action) noexcept {
  return action < kActionNames.size() ? kActionNames[action] : std::string_view();
}

TnxDataLossAction nxDataLossActionFromName(std::string_view name) noexcept {
  for (size_t i = 0; i < kActionNames.size(); ++i)
    if (kActionNames[i] == name) return static_cast<TnxDataLossAction>(i);
  return dlaInvalid;
}

TnxFieldMapperDescriptor::TnxFieldMapperDescriptor(std::string_view sourceFieldName,
                                                   std::string_view targetFieldName,
                                                   TnxDataLossAction action)
    : FSourceFieldName(sourceFieldName),
      FTargetFieldName(targetFieldName),
      FDataLossAction(action) {}

// The local static is built on the first call, so a registration made during start-up finds a
// finished registry.
TnxClassRegistry* TnxFieldMapperDescriptor::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxFieldMapperDescriptor::WriteToWriter(TnxWriter& writer, int32_t version) const {
  writer.WriteIdent(ClassName());
  writer.WriteRawString(FSourceFieldName);
  writer.WriteRawString(FTargetFieldName);
  writer.WriteRawString(nxDataLossActionName(FDataLossAction));
  WriteData(writer, version);
}

std::unique_ptr<TnxFieldMapperDescriptor> TnxFieldMapperDescriptor::CreateFromReader(
    TnxReader& reader) {
  try {
    if (reader.NextValue() != vaIdent) RaiseIncompatible();
    const std::string className = reader.ReadIdent();
    const auto* cls = nxFindRegisteredClass<TnxFieldMapperDescriptor>(className);
    if (!cls)
      throw EnxFieldMapperDescriptorException::CreateByCodeFmt(
          nxeUnsupportedDescriptor, "%s class is not supported: %s", kFamilyText, className);
    const std::string sourceFieldName = reader.ReadString();
    const std::string targetFieldName = reader.ReadString();
    const TnxDataLossAction action = nxDataLossActionFromName(reader.ReadString());
    std::unique_ptr<TnxFieldMapperDescriptor> descriptor =
        cls->Create(sourceFieldName, targetFieldName, action);
    // The call is virtual, so a descendant reads its own block. An EStreamError raised in there is
    // turned into nxeIncompatibleStream as well.
    descriptor->ReadData(reader);
    return descriptor;
  } catch (const EStreamError&) {
    // A stream that ends early or holds a value of another kind.
    RaiseIncompatible();
  }
}

void TnxFieldMapperDescriptor::WriteData(TnxWriter& writer, int32_t) const {
  writer.WriteInteger(kBlockVersion);
  writer.WriteBoolean(FApplyDefaults);
}

void TnxFieldMapperDescriptor::ReadData(TnxReader& reader) {
  // The version is checked before the flag is read, so a refused block leaves FApplyDefaults as it
  // was.
  if (reader.ReadInteger() != kBlockVersion) RaiseIncompatible();
  FApplyDefaults = reader.ReadBoolean();
}

}  // namespace nx
