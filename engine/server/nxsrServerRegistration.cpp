#include "nxsrServerRegistration.h"

#include "nxEngineStartup.h"
#include "nxsrMappingRegistration.h"
#include "nxsrServerEngine.h"

namespace nx {

void nxRegisterServer() { TnxRegisterableComponent::RegisterClass<TnxSimpleAliasHandler>(); }

void nxUnregisterServer() noexcept {
  TnxRegisterableComponent::UnregisterClass<TnxSimpleAliasHandler>();
}

void nxAddServerStartupSteps() {
  nxAddMappingStartupSteps();
  nxAddEngineStartupStep(nxslServer, "server", nxRegisterServer, nxUnregisterServer);
}

}  // namespace nx
