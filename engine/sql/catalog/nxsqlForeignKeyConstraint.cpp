/*
 * Keeps each column's number and type at the same list index.
 */
#include "nxsqlForeignKeyConstraint.h"

namespace nx {

void TnxSqlForeignKeyConstraint::AddColumn(int32_t fieldNo, TnxFieldType fieldType) {
  FColumns.push_back(fieldNo);
  FColumnTypes.push_back(fieldType);
}

}  // namespace nx
