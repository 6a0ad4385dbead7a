/*
 * Registers the server's alias handler, referential integrity engines and current-user hook as a
 * single start-up step, with a matching function that takes them back in reverse order.
 */
#include "nxsrServerRegistration.h"

#include "nxEngineStartup.h"
#include "nxsrMappingRegistration.h"
#include "nxsdDefaultValueEngine.h"
#include "nxseRefIntEngine.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// The user of the session a cursor belongs to, for the current-user
// defaults.
std::string CursorUserName(TnxObject* cursor) {
  // Yields an empty name when the object is null, not a TnxAbstractCursor, or has no session.
  auto* serverCursor = dynamic_cast<TnxAbstractCursor*>(cursor);
  TnxAbstractSession* session = serverCursor ? serverCursor->Session() : nullptr;
  return session ? session->UserName() : std::string();
}

}  // namespace

void nxRegisterServer() {
  TnxRegisterableComponent::RegisterClass<TnxSimpleAliasHandler>();
  nxRegisterRefIntegrityEngines();
  nxSetCursorUserNameHook(CursorUserName);
}

void nxUnregisterServer() noexcept {
  nxClearCursorUserNameHook(CursorUserName);
  nxUnregisterRefIntegrityEngines();
  TnxRegisterableComponent::UnregisterClass<TnxSimpleAliasHandler>();
}

void nxAddServerStartupSteps() {
  nxAddMappingStartupSteps();
  // Queued after the mapping steps, which must be added first.
  nxAddEngineStartupStep(nxslServer, "server", nxRegisterServer, nxUnregisterServer);
}

}  // namespace nx
