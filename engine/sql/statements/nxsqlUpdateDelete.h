// UPDATE table SET column = value, ... [WHERE condition] and DELETE FROM
// table [WHERE condition]: the statement nodes, their SET list and its
// items. A run first collects the references of the qualifying rows, then
// reads each again with a write lock and changes it, so a changed key
// never brings a row back into the scan.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Variant.h"
#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlValues.h"

namespace nx {

class TnxSqlCondExp;
class TnxSqlFieldProxy;
class TnxSqlRowBuilder;
class TnxSqlSimpleExpression;
class TnxSqlTableRef;

// One "column = value" of a SET list; no expression stands for NULL or,
// with the flag, DEFAULT.
class TnxSqlUpdateItem : public TnxSqlColumnDefiner {
  NX_SQL_NODE_CLASS(TnxSqlUpdateItem, "TnxSqlUpdateItem")
  using TnxSqlColumnDefiner::TnxSqlColumnDefiner;
  ~TnxSqlUpdateItem() override;

  std::string GetColumnName() const { return FName.Get(); }
  void SetColumnName(std::string_view name) { FName.Set(name); }
  void SetColumnToken(PTokenEntry token) { FName.SetToken(token); }
  PTokenEntry ColumnToken() const noexcept { return FName.Token(); }
  TnxSqlSimpleExpression* Expression() const noexcept { return FExpression.get(); }
  // Takes the expression under this item.
  TnxSqlSimpleExpression* SetExpression(std::unique_ptr<TnxSqlSimpleExpression> expression);
  bool Default() const noexcept { return FDefault; }
  void SetDefault(bool value) noexcept { FDefault = value; }
  // The target column, once bound.
  TnxSqlFieldProxy* FieldProxy() const noexcept { return FFieldProxy; }
  void SetFieldProxy(TnxSqlFieldProxy* field) noexcept { FFieldProxy = field; }
  // The value computed for the current row: NewValue, or a number read
  // in place (NewNumber unless NewIsNull) when NewInPlace is set.
  Variant NewValue;
  TnxSqlNumber NewNumber;
  bool NewInPlace = false;
  bool NewIsNull = false;

  // Appends the name to the statement's column list.
  void DefineColumn() override;
  void Assign(const TnxSqlNode& source) override;
  // Names equal ignoring case, same flag, equal expressions.
  bool Equals(const TnxSqlNode* other) const override;
  // Column name, DEFAULT, expression (optional).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // name + " = " + ("DEFAULT " | expression | "NULL ").
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  TnxSqlName FName;
  std::unique_ptr<TnxSqlSimpleExpression> FExpression;
  bool FDefault = false;
  TnxSqlFieldProxy* FFieldProxy = nullptr;
};

class TnxSqlUpdateList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlUpdateList, "TnxSqlUpdateList")
  using TnxSqlNodeList::TnxSqlNodeList;
  TnxSqlUpdateItem* Item(int32_t index) const {
    return static_cast<TnxSqlUpdateItem*>(GetItem(index));
  }

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlUpdateItem*>(&node) != nullptr;
  }
};

// What UPDATE and DELETE share: the target, the WHERE condition and the
// state of a run.
class TnxSqlRowChangeStatement : public TnxSqlColumnListOwner {
public:
  explicit TnxSqlRowChangeStatement(TnxSqlNode* parent);
  ~TnxSqlRowChangeStatement() override;

  TnxSqlTableRef* TableRef() const noexcept { return FTableRef.get(); }
  // Takes the reference under the statement.
  TnxSqlTableRef* SetTableRef(std::unique_ptr<TnxSqlTableRef> tableRef);
  TnxSqlCondExp* Condition() const noexcept { return FCondition.get(); }
  TnxSqlCondExp* SetCondition(std::unique_ptr<TnxSqlCondExp> condition);
  bool Prepared() const noexcept { return FPrepared; }

  // A column unqualified or qualified by the table's name or alias is the
  // target's; others go to the enclosing node.
  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override;
  // The statement binds itself on its first execution.
  void Prepare(bool initial, TnxSqlContext* context) override;
  // Changes the rows in the statement transaction; a failing row undoes
  // the statement (and ends the user's transaction). Rows read are the
  // scan's, rows affected the rows changed.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;

protected:
  virtual const char* StatementName() const = 0;
  // UPDATE binds its SET list here, checks its values once per run, and
  // changes each row read by its reference under a write lock; DELETE
  // deletes it. ChangeRows stops at the first row that fails and answers
  // its code, Changed counting the rows changed before; it checks the
  // time-out between rows.
  virtual void PrepareTarget(TnxSqlContext*, TnxSqlTableProxy&) {}
  virtual void BeforeRows(TnxSqlContext*) {}
  virtual TnxResult ChangeRows(TnxSqlContext* context, TnxSqlTableProxy& table,
                               std::span<const uint64_t> references, int32_t& changed) = 0;
  virtual void DoUnprepare();
  void AssignBase(const TnxSqlRowChangeStatement& source);
  bool EqualsBase(const TnxSqlRowChangeStatement& other) const;

  std::unique_ptr<TnxSqlTableRef> FTableRef;
  std::unique_ptr<TnxSqlCondExp> FCondition;
  bool FPrepared = false;
  std::unique_ptr<TnxSqlRowBuilder> FRowBuilder;

private:
  void DoPrepare(TnxSqlContext* context);
  bool CloseRequest();
  static void CloseRequested(TnxSqlTableProxy& table, void* data);
};

class TnxSqlDELETE : public TnxSqlRowChangeStatement {
  NX_SQL_NODE_CLASS(TnxSqlDELETE, "TnxSqlDELETE")
  using TnxSqlRowChangeStatement::TnxSqlRowChangeStatement;
  // Before the class changes under a close request that calls its methods.
  ~TnxSqlDELETE() override { BeginDestruction(); }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Table reference as a node, condition as an optional node.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "DELETE FROM " + table reference + " " [+ " WHERE " + condition].
  std::u16string GetSqlText() const override;
  // The node, the table reference, the condition.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // Qualifies the statement's unqualified column references with the
  // table name first.
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;

protected:
  const char* StatementName() const override { return "DELETE"; }
  // Deleted without a read of their values: the delete reads the record
  // itself under its lock.
  TnxResult ChangeRows(TnxSqlContext* context, TnxSqlTableProxy& table,
                       std::span<const uint64_t> references, int32_t& changed) override;
};

class TnxSqlUPDATE : public TnxSqlRowChangeStatement {
  NX_SQL_NODE_CLASS(TnxSqlUPDATE, "TnxSqlUPDATE")
  using TnxSqlRowChangeStatement::TnxSqlRowChangeStatement;
  ~TnxSqlUPDATE() override;

  TnxSqlUpdateList* UpdateList() const noexcept { return FUpdateList.get(); }
  // Takes the list under the statement.
  TnxSqlUpdateList* SetUpdateList(std::unique_ptr<TnxSqlUpdateList> list);
  // Rows changed by the current execution.
  int32_t RowsChanged() const noexcept { return FRowsChanged; }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Table reference, SET list, condition (optional).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "UPDATE " + table reference + " SET " + list [+ " WHERE " + condition].
  std::u16string GetSqlText() const override;
  // The node, the table reference, the SET list, the condition.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;

protected:
  const char* StatementName() const override { return "UPDATE"; }
  void PrepareTarget(TnxSqlContext* context, TnxSqlTableProxy& table) override;
  void BeforeRows(TnxSqlContext* context) override;
  TnxResult ChangeRows(TnxSqlContext* context, TnxSqlTableProxy& table,
                       std::span<const uint64_t> references, int32_t& changed) override;
  void DoUnprepare() override;

private:
  // Every value from the row as read, then all stored: SET a = b, b = a
  // swaps.
  TnxResult ChangeRow(TnxSqlContext* context, TnxSqlTableProxy& table, uint64_t refNr);
  std::unique_ptr<TnxSqlUpdateList> FUpdateList;
  int32_t FRowsChanged = 0;
};

}  // namespace nx
