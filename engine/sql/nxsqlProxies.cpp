/*
 * Passes a statement's password and option requests on to the server session behind the database.
 * The proxy keeps no copy of passwords or options.
 */
#include "nxsqlProxies.h"

#include "nxsrServerEngine.h"

namespace nx {

TnxServerSession& TnxSqlDatabaseProxy::ServerSession() const noexcept {
  return FServerDatabase.ServerSession();
}

void TnxSqlDatabaseProxy::AddPasswords(std::span<const std::string> passwords) {
  for (const std::string& password : passwords) ServerSession().DoPasswordAdd(password);
}

void TnxSqlDatabaseProxy::RemovePasswords(std::span<const std::string> passwords) {
  for (const std::string& password : passwords) ServerSession().DoPasswordRemove(password);
}

void TnxSqlDatabaseProxy::RemoveAllPasswords() { ServerSession().DoPasswordRemoveAll(); }

bool TnxSqlDatabaseProxy::GetOption(std::string_view name, std::string& value) const {
  value.clear();
  // The worker: statements run inside the session's lock already.
  if (ServerSession().DoGetOption(name, value) == 0) return true;
  // Cleared a second time, so a failed lookup leaves an empty string whatever the session wrote
  // into it.
  value.clear();
  return false;
}

}  // namespace nx
