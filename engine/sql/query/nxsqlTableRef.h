// FROM items: a named table (base, temporary, system table or view, maybe
// qualified by a database and followed by a correlation name and a column
// alias list), a derived table (a parenthesised table expression; every
// JOIN of a FROM list is held as one) or a table-valued function call.
//
// A reference opens its table as a TnxSqlTableProxy when the statement is
// bound, and answers the column and table lookups of the query that owns
// it. TnxInternalTableRef is one entry of a SELECT's flat list of the
// tables it reads, made from the FROM items when the query is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"

namespace nx {

class TnxSqlAggregateList;
class TnxSqlBlock;
class TnxSqlJoinTableExp;
class TnxSqlContext;
class TnxSqlCREATEFUNC;
class TnxSqlFieldProxy;
class TnxSqlSELECT;
class TnxSqlTableProxy;
class TnxSqlTableExp;
class TnxSqlTableRef;

// Open modes of OpenTable: read-only shared, read-write shared.
inline constexpr uint8_t nxSqlOpenReadOnly = 0;
inline constexpr uint8_t nxSqlOpenReadWrite = 1;

// A link to a table proxy: dropped when the proxy goes first (destroy
// notification); an owned proxy is freed with the link.
class TnxSqlTableProxyLink {
public:
  TnxSqlTableProxyLink() = default;
  ~TnxSqlTableProxyLink() { Set(nullptr, false); }
  TnxSqlTableProxyLink(const TnxSqlTableProxyLink&) = delete;
  TnxSqlTableProxyLink& operator=(const TnxSqlTableProxyLink&) = delete;

  TnxSqlTableProxy* Get() const noexcept { return FProxy; }
  bool Owned() const noexcept { return FOwned; }
  // Drops the old proxy (freed when owned) and links the new one.
  void Set(TnxSqlTableProxy* proxy, bool owned);
  void SetOwned(bool owned) noexcept { FOwned = owned && FProxy; }
  // Drops the link without freeing anything.
  TnxSqlTableProxy* Release() noexcept;

private:
  static void ProxyGoes(TnxSqlTableProxy& proxy, void* data);
  TnxSqlTableProxy* FProxy = nullptr;
  bool FOwned = false;
};

class TnxSqlTableRef : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlTableRef, "TnxSqlTableRef")
  explicit TnxSqlTableRef(TnxSqlNode* parent);
  ~TnxSqlTableRef() override;

  // --- names: the token's unquoted text while there is a token, else the
  // text; a different text drops the token.
  std::string GetTableName() const { return FTableName.Get(); }
  void SetTableName(std::string_view name) { FTableName.Set(name); }
  void SetTableToken(PTokenEntry token) { FTableName.SetToken(token); }
  std::string GetAlias() const { return FAlias.Get(); }
  void SetAlias(std::string_view alias) { FAlias.Set(alias); }
  void SetAliasToken(PTokenEntry token) { FAlias.SetToken(token); }
  std::string GetDatabaseName() const { return FDatabaseName.Get(); }
  void SetDatabaseName(std::string_view name) { FDatabaseName.Set(name); }
  void SetDatabaseToken(PTokenEntry token) { FDatabaseName.SetToken(token); }
  std::string GetFunctionName() const { return FFunctionName.Get(); }
  void SetFunctionName(std::string_view name) { FFunctionName.Set(name); }
  void SetFunctionToken(PTokenEntry token) { FFunctionName.SetToken(token); }
  // " at line %d, pos %d" of the token, empty without one.
  std::string GetAliasPositionText() const { return TokenPositionText(FAlias.Token()); }
  std::string GetTableNamePositionText() const {
    return TokenPositionText(FTableName.Token());
  }
  std::string GetDatabaseNamePositionText() const {
    return TokenPositionText(FDatabaseName.Token());
  }

  // --- parts
  // The derived table: a table expression node (held as a node; the query
  // rules put a TnxSqlTableExp here), or nil.
  TnxSqlNode* GetTableExp() const noexcept { return FTableExp.get(); }
  TnxSqlNode* SetTableExp(std::unique_ptr<TnxSqlNode> tableExp);
  // The column alias list: TnxSqlInsertItem names, or nil.
  TnxSqlNodeList* GetColumnList() const noexcept { return FColumnList.get(); }
  TnxSqlNodeList* SetColumnList(std::unique_ptr<TnxSqlNodeList> list);
  // The names of the column alias list in order (empty without one).
  std::vector<std::string> GetColumnAliasNames() const;
  // Arguments of a table-valued function call.
  TnxSqlSimpleExpression* AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument);
  int32_t GetArgumentCount() const noexcept { return int32_t(FArguments.size()); }
  TnxSqlSimpleExpression* GetArgument(int32_t index) const {
    return FArguments.at(size_t(index)).get();
  }

  // --- kind: a table name makes a named reference; else a derived table a
  // derived one; else it is a function call.
  bool IsNamedTable() const { return !GetTableName().empty(); }
  bool IsDerivedTable() const { return !IsNamedTable() && FTableExp != nullptr; }
  bool IsFunctionCall() const { return !IsNamedTable() && FTableExp == nullptr; }
  // The name was opened as a stored view.
  bool IsView() const noexcept { return FIsView; }

  // --- the opened table
  TnxSqlTableProxy* GetOpenProxy() const noexcept { return FProxy.Get(); }
  // Replaces the proxy: the old one is freed when this reference owns it
  // (its owner node is the reference).
  void SetTableProxy(TnxSqlTableProxy* proxy);
  // Opens the table (once; then the open proxy) and applies the column
  // alias list. Nil when no table or view has the name. Owner becomes the
  // proxy's owner node.
  TnxSqlTableProxy* OpenTable(TnxSqlContext* context, TnxSqlNode* owner, uint8_t openMode);
  // OpenTable with the reference as owner, read-only.
  TnxSqlTableProxy* GetTableProxy(TnxSqlContext* context);
  // Adds the reference's entry to the SELECT's table list and its alias to
  // the SELECT's name index.
  void PrepareForSelect(TnxSqlContext* context, TnxSqlSELECT& select);
  // The column under the qualifier: once an alias is given only the alias
  // qualifies; nil when the qualifier names another table.
  TnxSqlFieldProxy* FindColumn(TnxSqlContext* context, std::string_view qualifier,
                               std::string_view columnName);
  // A derived table's result field that carries Field (a field of a table
  // inside it); nil for other references or when no result column does.
  TnxSqlFieldProxy* FindResultField(TnxSqlContext* context, const TnxSqlFieldProxy* field);
  // The table when Name is the alias or the table name (both count here).
  TnxSqlTableProxy* FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                   std::string_view name);
  bool HasColumn(std::string_view name) const;
  // A derived table's answer for a qualified star over a table inside it
  // (the result's column names); nil for other references.
  TnxSqlTableProxy* GetColumnsOfTable(TnxSqlContext* context, std::string_view name,
                                      std::vector<std::string>& names);
  // The alias, else the table name, else "UNNAMED".
  std::string GetReferenceName() const;
  bool MatchesTableName(std::string_view name) const;
  // "#name" or "##name" that is no system table.
  bool UsesTemporaryTable() const;
  bool OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept;
  bool DependsOnContext() const noexcept { return false; }
  // A derived table's table expression: whether it reads the table, the
  // column; one Simplify pass over it.
  bool DerivedTableReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool SimplifyDerivedTable();
  // A derived table of one FULL OUTER join (respectively one LEFT or RIGHT
  // OUTER join) and no set operation: true with the join.
  bool GetDerivedFullJoin(TnxSqlJoinTableExp*& join);
  // The join of a derived table of one join and no set operation, or nil.
  TnxSqlJoinTableExp* DerivedJoin() const;
  bool GetDerivedOuterJoin(TnxSqlJoinTableExp*& join);
  // A derived join, not NATURAL, both of whose sides have the column: an
  // unqualified use of it is ambiguous.
  bool DerivedJoinHasColumnOnBothSides(std::string_view name) const;
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  // Drops the proxy; a derived table lets go of its results.
  void CloseTable();
  // Reads the stored view again: the open proxy takes over the new rows'
  // cursor, so what was bound to its fields stays bound.
  void ReopenView(TnxSqlContext* context);
  TnxSqlBlock* GetOwnerBlock() const;
  // The table-valued function of the name, loaded once, with the
  // statement's database and this reference as its parent; "Function
  // \"%s\" not found".
  TnxSqlCREATEFUNC& GetFunctionNode();
  // Frees the parts and the proxy, clears the names.
  void Clear();

  // --- node slots
  void Assign(const TnxSqlNode& source) override;
  // Table name, database name and alias ignoring case; derived tables and
  // column alias lists equal. Function name and arguments take no part.
  bool Equals(const TnxSqlNode* other) const override;
  // Table name, database name, derived table (optional), column alias list
  // (optional), alias, function name, argument count, each argument.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The reference, the derived table when EnterQueries, the column alias
  // list.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  // The derived table's expression; a statement error for another node.
  TnxSqlTableExp& DerivedExp() const;
  // The function's rows for this run: the first run's proxy becomes this
  // reference's; a later run's rows move into it, so what was bound to its
  // fields stays bound.
  TnxSqlTableProxy* OpenFunctionResult(TnxSqlContext* context);

  TnxSqlName FFunctionName;
  std::vector<std::unique_ptr<TnxSqlSimpleExpression>> FArguments;
  TnxSqlName FAlias;
  TnxSqlName FTableName;
  std::unique_ptr<TnxSqlNode> FTableExp;
  std::unique_ptr<TnxSqlNodeList> FColumnList;
  TnxSqlName FDatabaseName;
  TnxSqlTableProxyLink FProxy;
  bool FIsView = false;
  // The run whose rows the view's proxy holds.
  uint64_t FViewRun = 0;
  // A function reference's routine; freed through its Release.
  struct TFunctionRelease {
    void operator()(TnxSqlCREATEFUNC* function) const noexcept;
  };
  std::unique_ptr<TnxSqlCREATEFUNC, TFunctionRelease> FFunction;
  uint64_t FFunctionRun = 0;
};

// The FROM list, in FROM order.
class TnxSqlTableRefList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlTableRefList, "TnxSqlTableRefList")
  using TnxSqlNodeList::TnxSqlNodeList;

  TnxSqlTableRef* GetTableRef(int32_t index) const {
    return static_cast<TnxSqlTableRef*>(GetItem(index));
  }
  TnxSqlFieldProxy* FindColumn(TnxSqlContext* context, std::string_view qualifier,
                               std::string_view columnName);
  TnxSqlTableProxy* FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                   std::string_view name);
  bool HasAlias(std::string_view name) const;
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool UsesTemporaryTable() const;
  bool OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept;
  void CloseTables();
  // The tables the items read in their query block: a joined table
  // counts its operands, anything else one.
  int32_t CountTables() const;
  // The items' texts after one blank, separated by ", ".
  std::u16string GetSqlText() const override;
  // One rewrite pass over the items (joins flattened into the list); true
  // when something changed. Where receives the ON factors of a flattened
  // INNER join.
  bool Simplify(TnxSqlSELECT& select);

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlTableRef*>(&node) != nullptr;
  }
};

// What makes a table-list entry's rows current again for another
// evaluation of its query (a derived table run again); none for a table.
using TnxSqlReopenMethod = std::function<void(TnxSqlContext* context)>;

// One table a bound SELECT reads.
class TnxInternalTableRef : public TnxObject {
public:
  // OwnsProxy: the proxy is freed with the entry.
  TnxInternalTableRef(std::string_view name, TnxSqlNode* tableExp, bool ownsProxy,
                      bool isResult, TnxSqlTableProxy* proxy, TnxSqlTableRef* tableRef);

  TnxSqlTableProxy* TableProxy() const noexcept { return FProxy.Get(); }
  void SetTableProxy(TnxSqlTableProxy* proxy, bool owned) { FProxy.Set(proxy, owned); }
  bool OwnsProxy() const noexcept { return FProxy.Owned(); }
  const std::string& Name() const noexcept { return FName; }
  TnxSqlTableRef* TableRef() const noexcept { return FTableRef; }
  TnxSqlNode* TableExp() const noexcept { return FTableExp; }
  bool IsResult() const noexcept { return FIsResult; }
  void SetReopenMethod(TnxSqlReopenMethod method) { FReopen = std::move(method); }
  bool HasReopenMethod() const noexcept { return bool(FReopen); }
  // Calls the reopen method when there is one.
  void Reopen(TnxSqlContext* context) {
    if (FReopen) FReopen(context);
  }

private:
  TnxSqlTableProxyLink FProxy;
  TnxSqlReopenMethod FReopen;
  std::string FName;
  TnxSqlTableRef* FTableRef;
  TnxSqlNode* FTableExp;
  bool FIsResult;
};

class TnxInternalTableRefList : public TnxObject {
public:
  int32_t Add(std::unique_ptr<TnxInternalTableRef> entry);
  int32_t GetCount() const noexcept { return int32_t(FItems.size()); }
  // "Index out of range" outside the entries.
  TnxInternalTableRef& GetItem(int32_t index) const;
  // Ignoring case; -1 when absent.
  int32_t IndexOfName(std::string_view name) const;
  void Clear() noexcept { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TnxInternalTableRef>> FItems;
};

// Grouping needs sorted input unless every aggregate is COUNT(*) or a
// COUNT of the first GROUP BY column of the list's SELECT.
bool nxSqlAggregatesNeedSortedInput(TnxSqlAggregateList& list, TnxSqlContext* context);

}  // namespace nx
