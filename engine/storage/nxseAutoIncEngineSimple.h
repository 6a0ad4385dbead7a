// The auto-increment counter of a table: one 4-byte header section holding
// the last value handed out, changed in the caller's transaction so that a
// rolled-back insert takes its value back. A new counter holds
// (initial - step) mod 2^32, read as "nothing handed out yet": from it the
// next value is the initial one, which also serves an initial value below
// the step.
#pragma once

#include <cstdint>
#include <memory>

#include "nxsrSubEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxseAutoIncEngineException, EnxBaseAutoIncEngineException)

inline constexpr char rsnxMaxAutoIncReached[] = "Maximum AutoInc value has been reached";

class TnxSimpleAutoIncEngine : public TnxBaseAutoIncEngine {
  NX_SUB_ENGINE_CLASS(TnxSimpleAutoIncEngine, "TnxSimpleAutoIncEngine")

  // With a transaction the section is made and set to the marker; without
  // one it is located (8712 missing, 8961 of another size).
  TnxSimpleAutoIncEngine(TnxBaseAutoIncDescriptor* descriptor, TnxBaseTransaction* transaction,
                         const TnxBlockAccessList& accesses);

  // 10004 for a step below 1.
  static void AdjustDescriptor(TnxBaseAutoIncDescriptor& descriptor);

  // 9731 "Maximum AutoInc value has been reached" when the next value
  // would pass 2^32 - 1 or land on the marker, 10004 for a step below 1;
  // nothing is stored then.
  uint32_t NextValue(TnxBaseTransaction* transaction) override;
  uint32_t GetLastValue(TnxBaseTransaction* transaction) override;
  void SetLastValue(TnxBaseTransaction* transaction, uint32_t value) override;

  uint32_t InitialValue() const noexcept { return FInitialValue; }
  uint32_t Step() const noexcept { return FStep; }
  // The stored value that means nothing has been handed out.
  uint32_t EmptyMarker() const noexcept { return FInitialValue - FStep; }
  // The value after Stored; false when there is none.
  bool ComputeNext(uint32_t stored, uint32_t& next) const noexcept;

private:
  uint16_t FSectionOffset = 0;
  uint32_t FInitialValue = 1;
  uint32_t FStep = 1;
};

void nxRegisterAutoIncEngines();
void nxUnregisterAutoIncEngines() noexcept;

}  // namespace nx
