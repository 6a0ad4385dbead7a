/*
 * Runs the explicit-transaction statements against the statement's database proxy and saves and
 * loads the start statement's snapshot flag. The proxy's explicit-transaction flag is the state
 * they share: a start needs it clear and sets it, while commit and rollback need it set and clear
 * it after the engine call returns.
 */
#include "nxsqlTransaction.h"

#include "nxsqlDatabaseProxy.h"
#include "nxsqlNodeStream.h"

namespace nx {

TnxSqlDatabaseProxy& TnxSqlTransactionStatement::ExplicitTransactionProxy() const {
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  // A missing database and a missing transaction give the same error, so callers get a reference
  // that needs no null check.
  if (!proxy || !proxy->InExplicitTransaction())
    throw Exception("No explicit transaction is currently in progress");
  return *proxy;
}

void TnxSqlBeginTransaction::Assign(const TnxSqlNode& source) {
  Snapshot = SourceAs<TnxSqlBeginTransaction>(source).Snapshot;
}

void TnxSqlBeginTransaction::LoadFromStream(TnxSqlPSMReader& reader) {
  // The version test comes first because a version 1 node holds no boolean; reading one would
  // consume the data that follows.
  Snapshot = reader.StreamVersion() >= 2 && reader.ReadBoolean();
}

void TnxSqlBeginTransaction::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Snapshot);
}

TnxResult TnxSqlBeginTransaction::Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&,
                                          int32_t&, int32_t&) {
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  if (!proxy) RaiseStatementError("No database for the transaction");
  if (proxy->InExplicitTransaction())
    throw Exception(
        "Explicit transaction already in progress - nested transactions are not supported");
  const TnxResult result = proxy->TryStartTransaction(Snapshot, false);
  // A nonzero result leaves the flag clear, so a later start is not refused as nested.
  if (result == 0) proxy->SetInExplicitTransaction(true);
  return result;
}

TnxResult TnxSqlCommitTransaction::Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&,
                                           int32_t&, int32_t&) {
  TnxSqlDatabaseProxy& proxy = ExplicitTransactionProxy();
  proxy.CommitTransaction();
  proxy.SetInExplicitTransaction(false);
  return 0;
}

TnxResult TnxSqlRollbackTransaction::Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&,
                                             int32_t&, int32_t&) {
  TnxSqlDatabaseProxy& proxy = ExplicitTransactionProxy();
  proxy.RollbackTransaction();
  // Reached only if the rollback did not throw; otherwise the connection still counts as being in
  // the transaction.
  proxy.SetInExplicitTransaction(false);
  return 0;
}

}  // namespace nx
