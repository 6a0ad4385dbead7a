#include "nxsqlRowBuilder.h"

namespace nx {

// No hash join yet: the standard join runs.
bool TnxSqlRowBuilder::TryHashJoin() { return false; }

}  // namespace nx
