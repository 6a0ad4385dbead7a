// The explicit-transaction statements: START TRANSACTION, COMMIT and
// ROLLBACK. An explicit transaction is a state of the connection, kept by
// the database proxy as a flag; while it is set, data-changing statements
// leave the commit to the user. Explicit transactions do not nest.
#pragma once

#include <string>
#include <string_view>

#include "nxsqlNode.h"

namespace nx {

// What the three statements share: no parts, equal to any node of the
// same class, nothing to bind.
class TnxSqlTransactionStatement : public TnxSqlRootNode {
public:
  using TnxSqlRootNode::TnxSqlRootNode;

  void Prepare(bool, TnxSqlContext*) override {}
  void Unprepare() override {}
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }

protected:
  // The database proxy of the statement; "No explicit transaction is
  // currently in progress" unless it has one running.
  TnxSqlDatabaseProxy& ExplicitTransactionProxy() const;
};

// START TRANSACTION [SERIALIZABLE | SNAPSHOT].
class TnxSqlBeginTransaction : public TnxSqlTransactionStatement {
  NX_SQL_NODE_CLASS(TnxSqlBeginTransaction, "TnxSqlBeginTransaction")
  using TnxSqlTransactionStatement::TnxSqlTransactionStatement;

  bool Snapshot = false;

  // Version 2 stores the snapshot flag; a version-1 node reads back
  // without it.
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override {
    return OtherAs<TnxSqlBeginTransaction>(other) != nullptr;
  }
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override { return u" BEGIN TRANSACTION"; }
  // "Explicit transaction already in progress - nested transactions are
  // not supported" while one runs; otherwise the start's result code, and
  // on success the connection is in an explicit transaction.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

// COMMIT [WORK].
class TnxSqlCommitTransaction : public TnxSqlTransactionStatement {
  NX_SQL_NODE_CLASS(TnxSqlCommitTransaction, "TnxSqlCommitTransaction")
  using TnxSqlTransactionStatement::TnxSqlTransactionStatement;

  void Assign(const TnxSqlNode& source) override { SourceAs<TnxSqlCommitTransaction>(source); }
  bool Equals(const TnxSqlNode* other) const override {
    return OtherAs<TnxSqlCommitTransaction>(other) != nullptr;
  }
  std::u16string GetSqlText() const override { return u" COMMIT WORK"; }
  // A refused commit raises its engine error and leaves the transaction
  // explicit.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

// ROLLBACK [WORK].
class TnxSqlRollbackTransaction : public TnxSqlTransactionStatement {
  NX_SQL_NODE_CLASS(TnxSqlRollbackTransaction, "TnxSqlRollbackTransaction")
  using TnxSqlTransactionStatement::TnxSqlTransactionStatement;

  void Assign(const TnxSqlNode& source) override {
    SourceAs<TnxSqlRollbackTransaction>(source);
  }
  bool Equals(const TnxSqlNode* other) const override {
    return OtherAs<TnxSqlRollbackTransaction>(other) != nullptr;
  }
  std::u16string GetSqlText() const override { return u" ROLLBACK WORK"; }
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
};

}  // namespace nx
