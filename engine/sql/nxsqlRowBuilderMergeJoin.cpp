#include "nxsqlRowBuilder.h"

namespace nx {

// No merge join yet: the standard join runs.
bool TnxSqlRowBuilder::TryMergeJoin() { return false; }

}  // namespace nx
