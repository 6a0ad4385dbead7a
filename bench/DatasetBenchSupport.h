// A cursor dataset over one table of a database component, for the
// dataset benchmarks.
#pragma once

#include <string>
#include <utility>

#include "nxdbDataset.h"

namespace nxbench {

// Lets dataset benchmarks run TnxDataset over a cursor opened directly from the engine's database.
// The constructor stores the table name and database, which OpenEngineCursor needs when it opens
// the table for shared reading and writing.
class TBenchTable : public nx::TnxDataset {
public:
  explicit TBenchTable(nx::TnxDatabase* database, std::string tableName = "t")
      : FTableName(std::move(tableName)) {
    // Uses the member because tableName has already been moved from.
    SetName(FTableName);
    SetDatabase(database);
  }

protected:
  nx::TnxServerObjectPtr<nx::TnxAbstractCursor> OpenEngineCursor() override {
    nx::TnxAbstractCursor* cursor = nullptr;
    CheckCode(Database()->EngineDatabase()->TableOpen(cursor, FTableName, "", nx::nxomReadWrite,
                                                      nx::nxsmShared, GetEffectiveTimeout(),
                                                      false));
    return nx::TnxServerObjectPtr<nx::TnxAbstractCursor>(cursor);
  }
  bool GetCanModify() const override { return true; }

private:
  std::string FTableName;
};

}  // namespace nxbench
