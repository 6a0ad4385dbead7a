// One FOREIGN KEY constraint as CREATE TABLE and ALTER TABLE hand it to the
// proxies: the referencing columns of the own table, the referenced table
// and its columns, and what happens on update and delete. It checks
// nothing itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nxllMemoryManager.h"
#include "nxsdTypes.h"

namespace nx {

// The ON UPDATE / ON DELETE codes; any other code adds no action.
enum : int32_t {
  nxSqlRefActionCascade = 0,
  nxSqlRefActionRestrict = 1,
  nxSqlRefActionSetNull = 2,
  nxSqlRefActionSetDefault = 3,
};

class TnxSqlForeignKeyConstraint : public TnxObject {
public:
  void AddColumn(int32_t fieldNo, TnxFieldType fieldType);
  void AddReferencedColumn(const std::string& name) { FReferencedColumns.push_back(name); }
  // Out of range raises the list's bound error.
  int32_t GetColumn(int32_t index) const { return FColumns.at(size_t(index)); }
  TnxFieldType GetColumnType(int32_t index) const { return FColumnTypes.at(size_t(index)); }
  int32_t GetColumnCount() const noexcept { return int32_t(FColumns.size()); }
  // Empty when the definition named none: the referencing columns' own
  // names are then used in the referenced table.
  const std::vector<std::string>& ReferencedColumns() const noexcept { return FReferencedColumns; }

  std::string Name;
  std::string ReferencedTable;
  std::string TargetIndex;
  int32_t UpdateAction = nxSqlRefActionRestrict;
  int32_t DeleteAction = nxSqlRefActionRestrict;

private:
  std::vector<int32_t> FColumns;
  std::vector<TnxFieldType> FColumnTypes;
  std::vector<std::string> FReferencedColumns;
};

}  // namespace nx
