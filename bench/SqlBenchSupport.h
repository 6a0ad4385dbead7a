// What the SQL layer's benchmarks share: the server benchmarks' rows in a
// table reached through its SQL proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "ServerBenchSupport.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlTableProxy.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nxbench {

// A server database on a new folder with the rows' table "t" (unique index
// "ByKey"), reached through its SQL proxy.
class TProxyBenchTable : public TBenchServerDatabase {
public:
  TProxyBenchTable() {
    const auto d = KeyedRowsDictionary();
    if (Database->TableCreate(false, "t", "", *d, 0, false) != 0)
      throw std::runtime_error("no table");
    // The statements' own transactions are implicit; a user's is fail-safe.
    static_cast<nx::TnxServerTransContext*>(Database->TransContext())->FailSafeDefault = true;
    Proxy = &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
    Table.reset(Proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    for (int i = 0; i < 4; ++i) Fields[i] = &Table->GetField(i);
  }
  ~TProxyBenchTable() { Table.reset(); }

  void Fill() {
    if (Proxy->TryStartTransaction(false, false) != 0) throw std::runtime_error("no transaction");
    {
      nx::TnxSqlBatchInsertGuard batch(*Table);
      for (uint32_t i = 0; i < kRecordRows; ++i) {
        const TFixedRow row = FixedRowOf(i);
        Table->InitRecordBuffer();
        Fields[0]->SetValue(nx::Variant(row.Key), 0, false);
        Fields[1]->SetValue(nx::Variant(std::string(row.Text)), 0, false);
        Fields[2]->SetValue(nx::Variant(row.Qty), 0, false);
        Fields[3]->SetValue(nx::Variant(row.Price), 0, false);
        Table->InsertRecord(false);
      }
    }
    Proxy->CommitTransaction();
  }

  nx::TnxSqlDatabaseProxy* Proxy = nullptr;
  std::unique_ptr<nx::TnxSqlTableProxy> Table;
  nx::TnxSqlFieldProxy* Fields[4] = {};
};

}  // namespace nxbench
