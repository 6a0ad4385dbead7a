// The SQL engine's handles on the server's databases, tables and fields,
// and their exceptions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "nxllException.h"
#include "nxllMemoryManager.h"

namespace nx {

class TnxServerDatabase;
class TnxServerSession;

// Engine result codes met by the proxies.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlProxyException, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlDatabaseProxyException, EnxSqlProxyException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlTableProxyException, EnxSqlProxyException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlFieldProxyException, EnxSqlProxyException)

// One server database of a connection as the SQL statements see it.
class TnxSqlDatabaseProxy : public TnxObject {
public:
  // The database is not owned and outlives the proxy.
  explicit TnxSqlDatabaseProxy(TnxServerDatabase& database) : FServerDatabase(database) {}

  TnxServerDatabase& ServerDatabase() const noexcept { return FServerDatabase; }
  TnxServerSession& ServerSession() const noexcept;

  // The session's table passwords, each in list order; the session's
  // answers (empty, already listed, not listed) are not looked at. Called
  // inside a statement, under the session's lock.
  void AddPasswords(std::span<const std::string> passwords);
  void RemovePasswords(std::span<const std::string> passwords);
  void RemoveAllPasswords();

  // The option's value as the session sees it (its own, else its
  // parents'); false when it is not set.
  bool GetOption(std::string_view name, std::string& value) const;

  bool InExplicitTransaction() const noexcept { return FInExplicitTransaction; }
  void SetInExplicitTransaction(bool value) noexcept { FInExplicitTransaction = value; }

private:
  TnxServerDatabase& FServerDatabase;
  bool FInExplicitTransaction = false;
};

}  // namespace nx
