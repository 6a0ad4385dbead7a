// The items of ORDER BY and GROUP BY: a column (qualifier and name) or, for
// ORDER BY, a result column position, with the sort options the parser
// reads (direction, case, locale or collation, compare flags, nulls); and
// the rows of a VALUES list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlValues.h"

namespace nx {

class TnxSqlSimpleExpression;
class TnxSqlTableProxy;

// Where NULLs sort, and whether they take part.
enum TnxSqlNullBehaviour : uint8_t {
  nxnbNullsFirst = 0,
  nxnbNullsLast = 1,
  nxnbNullsAsAscend = 2,
  nxnbNoNulls = 3,
  nxnbNullsOnly = 4,
};

class TnxSqlOrderColumn : public TnxSqlBaseColumn {
  NX_SQL_NODE_CLASS(TnxSqlOrderColumn, "TnxSqlOrderColumn")
  using TnxSqlBaseColumn::TnxSqlBaseColumn;

  // Qualifier and name only.
  void Assign(const TnxSqlNode& source) override;
  // Qualifiers and names equal ignoring case.
  bool Equals(const TnxSqlNode* other) const override;
  // " qualifier.name" or " name".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

class TnxSqlOrderItem : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlOrderItem, "TnxSqlOrderItem")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlOrderItem() override;

  // Nil when the item orders by position.
  std::unique_ptr<TnxSqlOrderColumn> Column;
  // 1-based result column (ORDER BY n).
  int32_t ColumnNumber = 0;
  bool Descending = false;
  std::unique_ptr<TnxSqlCompareFlags> CompareFlags;
  bool IgnoreCase = false;
  // 0: none given.
  int32_t Locale = 0;
  TnxSqlNullBehaviour NullBehaviour = nxnbNullsFirst;
  // A locale given by name (COLLATE 'name').
  TnxSqlName Collation;

  // Takes the column (or the flags) under this item.
  void SetColumn(std::unique_ptr<TnxSqlOrderColumn> column);
  void SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags);

  // Everything but the collation name.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Column, DESC, number, IGNORE CASE, flags (optional), LOCALE, nulls,
  // collation name. The column goes without a presence byte, so an item
  // by position has no stored form and is refused.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // Always states the direction and the nulls.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

class TnxSqlOrderList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlOrderList, "TnxSqlOrderList")
  using TnxSqlNodeList::TnxSqlNodeList;
  TnxSqlOrderItem* Item(int32_t index) const {
    return static_cast<TnxSqlOrderItem*>(GetItem(index));
  }

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlOrderItem*>(&node) != nullptr;
  }
};

class TnxSqlGroupColumn : public TnxSqlBaseColumn {
  NX_SQL_NODE_CLASS(TnxSqlGroupColumn, "TnxSqlGroupColumn")
  using TnxSqlBaseColumn::TnxSqlBaseColumn;
  ~TnxSqlGroupColumn() override;

  std::unique_ptr<TnxSqlCompareFlags> CompareFlags;
  int32_t Locale = 0;
  TnxSqlName Collation;

  void SetCompareFlags(std::unique_ptr<TnxSqlCompareFlags> flags);

  // Qualifier and name only: a copy loses its locale and flags.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Base part, flags (optional), LOCALE, collation name.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

class TnxSqlGroupColumnList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlGroupColumnList, "TnxSqlGroupColumnList")
  using TnxSqlNodeList::TnxSqlNodeList;
  TnxSqlGroupColumn* Item(int32_t index) const {
    return static_cast<TnxSqlGroupColumn*>(GetItem(index));
  }
  // True for "*", else when a column of that name (ignoring case) is
  // listed.
  bool Contains(std::string_view name) const;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlGroupColumn*>(&node) != nullptr;
  }
};

// One value of a VALUES row: DEFAULT, NULL (no expression) or an
// expression.
class TnxSqlValueItem : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlValueItem, "TnxSqlValueItem")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlValueItem() override;

  bool Default = false;
  // Nil for DEFAULT and for NULL.
  std::unique_ptr<TnxSqlSimpleExpression> Expression;

  // Takes the expression under this item.
  void SetExpression(std::unique_ptr<TnxSqlSimpleExpression> expression);
  bool IsNull() const noexcept { return !Default && !Expression; }
  // DEFAULT, NULL, or an expression that needs no row and no parameter
  // value: what the rows of two statements may be merged on.
  bool IsConstant() const;

  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName) const;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) const;
  void ResetBinding();

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // DEFAULT, then the expression (optional).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "DEFAULT ", the expression's text, or "NULL ".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

// One row of a VALUES list.
class TnxSqlValueList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlValueList, "TnxSqlValueList")
  using TnxSqlNodeList::TnxSqlNodeList;

  TnxSqlValueItem* Item(int32_t index) const {
    return static_cast<TnxSqlValueItem*>(GetItem(index));
  }
  // True while every item added is constant.
  bool AllConstant() const noexcept { return FAllConstant; }
  TnxSqlNode* Add(std::unique_ptr<TnxSqlNode> node) override;
  bool ReferencesTable(std::string_view tableName) const;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) const;
  void ResetBindings();

  // Clears the row, then a clone of each item.
  void Assign(const TnxSqlNode& source) override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  // "(" + the items joined by ", " + ")".
  std::u16string GetSqlText() const override;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlValueItem*>(&node) != nullptr;
  }

private:
  bool FAllConstant = true;
};

// The rows of a VALUES list, and the table the rows make when they are
// read as one.
class TnxSqlValueListList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlValueListList, "TnxSqlValueListList")
  using TnxSqlNodeList::TnxSqlNodeList;
  ~TnxSqlValueListList() override;

  TnxSqlValueList* Row(int32_t index) const {
    return static_cast<TnxSqlValueList*>(GetItem(index));
  }
  // True while every row added is all-constant.
  bool AllConstant() const noexcept { return FAllConstant; }
  TnxSqlNode* Add(std::unique_ptr<TnxSqlNode> node) override;
  // Appends Source's rows to Target and empties Source. Every node of a
  // moved row is re-parented into Target's statement before Source can
  // go.
  static void MoveRows(TnxSqlValueListList& target, TnxSqlValueListList& source);

  // The rows as a table; freed here when the proxy names this node its
  // owner.
  TnxSqlTableProxy* TableProxy() const noexcept { return FTableProxy; }
  void SetTableProxy(TnxSqlTableProxy* proxy);
  bool ReferencesTable(std::string_view tableName) const;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) const;
  // The expressions forget their bindings; an owned table proxy goes.
  void ResetBindings();

  // Clears the list, then a clone of each row.
  void Assign(const TnxSqlNode& source) override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  // "VALUES " + the rows joined by a comma and a line break.
  std::u16string GetSqlText() const override;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlValueList*>(&node) != nullptr;
  }

private:
  void FreeOwnedProxy() noexcept;

  bool FAllConstant = true;
  TnxSqlTableProxy* FTableProxy = nullptr;
};

}  // namespace nx
