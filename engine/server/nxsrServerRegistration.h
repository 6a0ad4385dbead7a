// The server folder's step of the engine start-up, run after the mapping
// folder's and undone in reverse at shutdown.
#pragma once

namespace nx {

void nxRegisterServer();
void nxUnregisterServer() noexcept;
// Adds the server step (after the steps of the folders below) to the
// engine's start-up.
void nxAddServerStartupSteps();

}  // namespace nx
