// Exceptions of the server and storage layers and the lock-conflict report.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "nxllException.h"

namespace nx {

// Failures of the server and storage layers (the time-out check raises it).
NX_DECLARE_ENGINE_EXCEPTION(EnxServerException, EnxBaseException)
// Failures reported by the operating system.
NX_DECLARE_ENGINE_EXCEPTION(EnxServerOSException, EnxServerException)
// Failures of nxDeleteFile and nxRenameFile.
NX_DECLARE_ENGINE_EXCEPTION(EnxFileManagementException, EnxServerOSException)

// The lines of a lock-conflict report, and whether the conflicting lock
// belongs to the requesting session itself.
class TnxLockFailureReason : public TStringList {
public:
  bool IsSameSession = false;

  // Mostly empty already after a granted lock: no call then.
  void Clear() override {
    if (Count() != 0) TStringList::Clear();
    IsSameSession = false;
  }
};

}  // namespace nx
