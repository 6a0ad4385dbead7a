#include "nxsqlRowBuilder.h"

namespace nx {

// No full-text scan yet: the level is scanned whole and the condition
// filters.
bool TnxSqlRowBuilder::ScanContains() { return false; }

}  // namespace nx
