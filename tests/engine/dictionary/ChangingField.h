// A field whose type and size can change after it was created, as a
// restructure changes them, for the descriptors that follow their field.
#pragma once

#include "nxsdDataDictionaryField.h"

namespace nx::test {

class TChangingField : public TnxFieldDescriptor {
public:
  TChangingField(TnxDictionaryItem* owner, TnxFieldType type, int32_t units = 0,
                 int32_t decimals = 0)
      : TnxFieldDescriptor(owner) {
    InitField("Amount", "", type, units, decimals, false);
  }
  void Change(TnxFieldType type, int32_t units = 0, int32_t decimals = 0) {
    InitField(Name(), Description(), type, units, decimals, fdRequired());
  }
};

}  // namespace nx::test
