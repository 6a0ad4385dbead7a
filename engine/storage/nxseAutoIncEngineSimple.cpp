/*
 * Hands out a table's auto-increment numbers from one 4-byte header section. The constructor makes
 * or finds the section and keeps its offset; NextValue lets ComputeNext work out the successor of
 * the stored value and writes it back through the caller's transaction. GetLastValue and
 * SetLastValue use the same raw word, so a counter not yet used reads back as the marker.
 */
#include "nxseAutoIncEngineSimple.h"

#include "nxsrBufferManagerHeader.h"

namespace nx {

namespace {

constexpr uint32_t kSectionSize = 4;
constexpr std::string_view kDefaultSection = "AutoInc";

std::string_view SectionName(const TnxBaseAutoIncDescriptor* descriptor) {
  return descriptor && !descriptor->HeaderSection().empty() ? descriptor->HeaderSection()
                                                            : kDefaultSection;
}

[[noreturn]] void RaiseBadStep(int64_t step) {
  throw EnxseAutoIncEngineException::CreateByCodeFmt(DBIERR_INVALIDDESC,
                                                     "Invalid AutoInc step: %d", int32_t(step));
}

}  // namespace

TnxSimpleAutoIncEngine::TnxSimpleAutoIncEngine(TnxBaseAutoIncDescriptor* descriptor,
                                               TnxBaseTransaction* transaction,
                                               const TnxBlockAccessList& accesses)
    : TnxBaseAutoIncEngine(descriptor, accesses) {
  // A bad step does not keep the table from opening; NextValue refuses it.
  if (const auto* adv = dynamic_cast<const TnxAdvAutoIncDescriptor*>(descriptor)) {
    FInitialValue = uint32_t(adv->InitialValue());
    FStep = uint32_t(adv->Step());
  }
  auto header = BlockAccess.OpenHeader(transaction, transaction != nullptr);
  const uint32_t offset =
      header->FindOrAddSection(SectionName(descriptor), kSectionSize, true, transaction != nullptr);
  FSectionOffset = uint16_t(offset);
  // Only on creation; opening an existing table must leave its counter alone.
  if (transaction) nxPutU32(header->HeaderImage() + FSectionOffset, EmptyMarker());
}

void TnxSimpleAutoIncEngine::AdjustDescriptor(TnxBaseAutoIncDescriptor& descriptor) {
  if (const auto* adv = dynamic_cast<const TnxAdvAutoIncDescriptor*>(&descriptor))
    if (adv->Step() < 1) RaiseBadStep(adv->Step());
}

bool TnxSimpleAutoIncEngine::ComputeNext(uint32_t stored, uint32_t& next) const noexcept {
  // With initial value 5 and step 10 the marker is 4294967291, and the values are 5, 15, 25.
  if (stored == EmptyMarker()) {
    next = FInitialValue;
    return true;
  }
  // Added in 64 bits so that passing the 32-bit limit shows. With initial value 5 and step 10, a
  // stored 4294967281 gives 4294967291, which fits but is the marker, so it is refused too.
  const uint64_t wide = uint64_t(stored) + FStep;
  // Storing the marker would hand the initial value out a second time.
  if (wide > UINT32_MAX || uint32_t(wide) == EmptyMarker()) return false;
  next = uint32_t(wide);
  return true;
}

uint32_t TnxSimpleAutoIncEngine::NextValue(TnxBaseTransaction* transaction) {
  // Read as signed, so that a negative step, kept as a large unsigned number, is caught.
  if (int32_t(FStep) < 1) RaiseBadStep(int32_t(FStep));
  auto header = BlockAccess.OpenHeader(transaction, true);
  uint8_t* section = header->HeaderImage() + FSectionOffset;
  uint32_t next = 0;
  if (!ComputeNext(nxGetU32(section), next))
    throw EnxseAutoIncEngineException::CreateByCodeMsg(DBIERR_MAXVALERR, rsnxMaxAutoIncReached);
  nxPutU32(section, next);
  return next;
}

uint32_t TnxSimpleAutoIncEngine::GetLastValue(TnxBaseTransaction* transaction) {
  auto header = BlockAccess.OpenHeader(transaction, false);
  return nxGetU32(header->HeaderImage() + FSectionOffset);
}

void TnxSimpleAutoIncEngine::SetLastValue(TnxBaseTransaction* transaction, uint32_t value) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  // The next number will be value plus step; storing the marker makes the counter start over at
  // the initial value.
  nxPutU32(header->HeaderImage() + FSectionOffset, value);
}

void nxRegisterAutoIncEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxSimpleAutoIncEngine>(nxDefaultEngineName);
}

void nxUnregisterAutoIncEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxSimpleAutoIncEngine>();
}

}  // namespace nx
