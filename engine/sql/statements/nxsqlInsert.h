// INSERT INTO [database.]table [(columns)] with DEFAULT VALUES, a VALUES
// list or a query: the statement node with its target names and its
// source; the statement transaction and the assignment rule that INSERT,
// UPDATE and DELETE share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlTableProxy.h"

namespace nx {

class TnxSqlBlock;
class TnxSqlDatabaseProxy;
class TnxSqlFieldProxy;
class TnxSqlFieldRef;
class TnxSqlSimpleExpression;
class TnxSqlTableExp;
class TnxSqlValueList;
class TnxSqlValueListList;

// The transaction a writing statement runs in: its own, bound to the
// target's cursor, outside the user's explicit transaction; inside it,
// the user's. A statement that fails ends either: its own is rolled back,
// the user's is rolled back and its flag cleared, so no later COMMIT
// stores part of the failed statement.
class TnxSqlStatementTransaction {
public:
  explicit TnxSqlStatementTransaction(TnxSqlDatabaseProxy& proxy) noexcept : FProxy(proxy) {}
  ~TnxSqlStatementTransaction() { Fail(); }
  TnxSqlStatementTransaction(const TnxSqlStatementTransaction&) = delete;
  TnxSqlStatementTransaction& operator=(const TnxSqlStatementTransaction&) = delete;

  // 0 or the engine's code (nothing started then).
  TnxResult Start(TnxSqlTableProxy& target);
  // Commits the own transaction; the user's stays open.
  void Commit();
  void Fail() noexcept;

private:
  TnxResult LockTargetForWrite(TnxSqlTableProxy& target);

  TnxSqlDatabaseProxy& FProxy;
  bool FActive = false;
  bool FOwn = false;
};

// The SQL name of a field type in assignment messages; the second name
// (CHARACTER VARYING, NATIONAL CHARACTER VARYING) when Decimals is 0.
std::string nxSqlAssignmentTypeName(TnxFieldType type, int32_t decimals);
// Whether a value of type Source may be stored into a Target column; the
// strict rule (same type or same class), else the non-strict one.
bool nxSqlAssignmentCompatible(TnxFieldType source, TnxFieldType target, bool nonStrict);
// The check of a VALUES item or a SET value against its column: a lone
// parameter also fits by its relaxations (NULL anywhere, a date-time into
// DATE or TIME, text into GUID). Raises the type-mismatch error.
void nxSqlCheckAssignment(TnxSqlContext* context, TnxSqlSimpleExpression& expression,
                          TnxSqlFieldProxy& target, bool nonStrict);
// The expression's value after nxSqlCheckAssignment's check; a lone
// parameter is read once for both.
void nxSqlAssignedValue(TnxSqlContext* context, TnxSqlSimpleExpression& expression,
                        TnxSqlFieldProxy& target, bool nonStrict, Variant& value);

class TnxSqlINSERT : public TnxSqlColumnListOwner {
  NX_SQL_NODE_CLASS(TnxSqlINSERT, "TnxSqlINSERT")
  using TnxSqlColumnListOwner::TnxSqlColumnListOwner;
  ~TnxSqlINSERT() override;

  // --- names: the token's unquoted text while there is a token, else the
  // stored text; a different text drops the token.
  std::string GetTableName() const { return FTableName.Get(); }
  void SetTableName(std::string_view name) { FTableName.Set(name); }
  void SetTableToken(PTokenEntry token) { FTableName.SetToken(token); }
  PTokenEntry TableToken() const noexcept { return FTableName.Token(); }
  std::string GetDatabaseName() const { return FDatabaseName.Get(); }
  void SetDatabaseName(std::string_view name) { FDatabaseName.Set(name); }
  void SetDatabaseToken(PTokenEntry token) { FDatabaseName.SetToken(token); }
  PTokenEntry DatabaseToken() const noexcept { return FDatabaseName.Token(); }

  // --- the source: exactly one of DEFAULT VALUES, the query and the rows.
  // Each setter takes its node under the statement.
  bool DefaultValues() const noexcept { return FDefaultValues; }
  void SetDefaultValues(bool value) noexcept { FDefaultValues = value; }
  // TnxSqlInsertItem names, or nil.
  TnxSqlNodeList* ColumnNames() const noexcept { return FColumnNames.get(); }
  TnxSqlNodeList* SetColumnNames(std::unique_ptr<TnxSqlNodeList> list);
  TnxSqlTableExp* Query() const noexcept { return FQuery.get(); }
  TnxSqlTableExp* SetQuery(std::unique_ptr<TnxSqlTableExp> query);
  TnxSqlValueListList* ValueRows() const noexcept { return FValueRows.get(); }
  TnxSqlValueListList* SetValueRows(std::unique_ptr<TnxSqlValueListList> rows);
  bool Prepared() const noexcept { return FPrepared; }

  // Version 2 added the database name.
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TnxSqlNode& source) override;
  // Names equal ignoring case; column lists, queries and rows equal.
  bool Equals(const TnxSqlNode* other) const override;
  // Database name (version 2 only), table name, DEFAULT VALUES (nothing
  // follows when set), column list behind a Boolean, query and rows as
  // optional nodes.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "INSERT INTO [db.]t " + "DEFAULT VALUES " or ["(cols) "] + rows or
  // query.
  std::u16string GetSqlText() const override;
  // The node, then the column list, the query and the rows.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  // The statement binds itself on its first execution.
  void Prepare(bool initial, TnxSqlContext* context) override;
  // Writes the rows in the statement transaction; rows affected is the
  // number inserted, 0 after a failure (nothing of it is kept).
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;

private:
  void DoPrepare(TnxSqlContext* context);
  void DoUnprepare();
  bool CloseRequest();
  static void CloseRequested(TnxSqlTableProxy& table, void* data);
  TnxResult InsertDefaultValues(int32_t& rows);
  TnxResult InsertValues(TnxSqlContext* context, int32_t& rows);
  TnxResult InsertQueryRows(TnxSqlContext* context, int32_t& rows);

  // What a statement of one row, run again and again, keeps per column
  // while it stays prepared.
  struct TValueStep {
    TnxSqlFieldProxy* Field = nullptr;
    // A text literal's bytes in its column, as the first run stored them
    // (text is stored zero-filled to the column's width: the bytes depend
    // on the value alone).
    std::vector<uint8_t> Image;
    // Where the item's value is kept when it is a parameter alone (nil
    // Script: it is not).
    const TnxSqlBlock* Script = nullptr;
    int32_t Index = -1;
    // After the first run: the variable the item only passes on (nil:
    // none, or not looked for yet while VariableSought is false).
    TnxSqlFieldRef* Variable = nullptr;
    bool VariableSought = false;
    // The source type whose assignment check passed whatever the value,
    // under that strictness.
    bool Passed = false;
    bool PassedNonStrict = false;
    TnxFieldType PassedType = nxtBoolean;
    // The check of a value of type Source under that strictness is left
    // out.
    bool Passes(TnxFieldType source, bool nonStrict) const noexcept {
      return Passed && PassedType == source && PassedNonStrict == nonStrict;
    }
  };

  // The row of a statement of one row, through the steps kept.
  void StoreOneRow(TnxSqlContext* context, TnxSqlValueList& row, bool nonStrict);
  void MakeValueSteps(TnxSqlValueList& row);
  // The assignment check of a step's item, left out while its source type
  // is one that passed before.
  template <class TRead>
  void CheckStep(TValueStep& step, TnxSqlContext* context, TnxSqlSimpleExpression& expression,
                 TnxFieldType source, bool nonStrict, TRead&& read);

  TnxSqlName FTableName;
  TnxSqlName FDatabaseName;
  std::vector<TValueStep> FValueSteps;
  std::unique_ptr<TnxSqlNodeList> FColumnNames;
  bool FDefaultValues = false;
  bool FPrepared = false;
  std::unique_ptr<TnxSqlTableExp> FQuery;
  std::unique_ptr<TnxSqlValueListList> FValueRows;
  std::unique_ptr<TnxSqlTableProxy> FTable;
};

}  // namespace nx
