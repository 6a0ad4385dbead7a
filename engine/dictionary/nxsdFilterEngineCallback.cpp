/*
 * Lets a caller's function decide whether a record passes, with the function and its user value
 * carried from descriptor to engine and back.
 */
#include "nxsdFilterEngineCallback.h"

namespace nx {

TnxCallbackFilterEngine::TnxCallbackFilterEngine(const TnxBaseFilterDescriptor* descriptor,
                                                 InxFieldsSource* fieldsSource)
    : TnxBaseFilterEngine(descriptor, fieldsSource) {
  // The cast also yields null for a null descriptor; FCallback then stays null and Evaluate
  // accepts every record.
  if (const auto* callback = dynamic_cast<const TnxCallbackFilterDescriptor*>(descriptor)) {
    FCallback = callback->Callback();
    FUserValue = callback->UserValue();
  }
}

std::unique_ptr<TnxBaseFilterDescriptor> TnxCallbackFilterEngine::GetDescriptor() const {
  return std::make_unique<TnxCallbackFilterDescriptor>(FUserValue, FCallback);
}

bool TnxCallbackFilterEngine::Evaluate(const void* record) {
  return !GetActive() || !FCallback || FCallback(FUserValue, record);
}

}  // namespace nx
