// The callback filter: a function of the caller decides about each record.
#pragma once

#include <cstdint>
#include <memory>

#include "nxsdFilterDescriptorBase.h"
#include "nxsdFilterEngineBase.h"

namespace nx {

// Answers whether Record passes; UserValue is the caller's own value.
using TnxFilterCallback = bool (*)(int32_t userValue, const void* record);

// Cannot be streamed: the callback is an address in this process.
class TnxCallbackFilterDescriptor : public TnxBaseFilterDescriptor {
  NX_PERSISTENT_CLASS(TnxCallbackFilterDescriptor, "TnxCallbackFilterDescriptor")

  TnxCallbackFilterDescriptor(int32_t userValue, TnxFilterCallback callback) noexcept
      : FCallback(callback), FUserValue(userValue) {}

  TnxFilterCallback Callback() const noexcept { return FCallback; }
  int32_t UserValue() const noexcept { return FUserValue; }

private:
  TnxFilterCallback FCallback;
  int32_t FUserValue;
};

class TnxCallbackFilterEngine : public TnxBaseFilterEngine {
  NX_PERSISTENT_CLASS(TnxCallbackFilterEngine, "TnxCallbackFilterEngine")

  // Copies the descriptor's callback and user value; without a callback
  // descriptor the engine has no callback.
  TnxCallbackFilterEngine(const TnxBaseFilterDescriptor* descriptor,
                          InxFieldsSource* fieldsSource);

  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override;
  // False only when the engine is active, has a callback and the callback
  // answers False.
  bool Evaluate(const void* record) override;

private:
  TnxFilterCallback FCallback = nullptr;
  int32_t FUserValue = 0;
};

}  // namespace nx
