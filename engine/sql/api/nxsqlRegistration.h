// The SQL folder's step of the engine start-up, run after the server's and
// the datasets' steps and undone in reverse at shutdown: it fills the
// node-class registry of the node-tree stream.
#pragma once

namespace nx {

// Registers the node classes; a failure leaves none of them registered.
void nxRegisterSql();
void nxUnregisterSql() noexcept;
// Adds the SQL step (after the steps of the folders below) to the engine's
// start-up.
void nxAddSqlStartupSteps();

}  // namespace nx
