// A joined table: left [NATURAL] [INNER | LEFT | RIGHT | FULL [OUTER]] JOIN
// right [ON condition | USING (columns)], or left CROSS JOIN right, and
// the column names of a USING clause. The parser fills the nodes; binding,
// column resolution and materialisation through the row builder come with
// the query evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"

namespace nx {

class TnxSqlCondExp;
class TnxSqlTableRef;

using TnxSqlJoinKind = uint8_t;
inline constexpr TnxSqlJoinKind nxSqlJoinCross = 0;
inline constexpr TnxSqlJoinKind nxSqlJoinInner = 1;
inline constexpr TnxSqlJoinKind nxSqlJoinLeftOuter = 2;
inline constexpr TnxSqlJoinKind nxSqlJoinRightOuter = 3;
inline constexpr TnxSqlJoinKind nxSqlJoinFullOuter = 4;

class TnxSqlUsingItem : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlUsingItem, "TnxSqlUsingItem")
  using TnxSqlNode::TnxSqlNode;

  std::string GetName() const { return FName.Get(); }
  // A different name (exact comparison) is stored and drops the token.
  void SetName(std::string_view name) { FName.Set(name); }
  void SetNameToken(PTokenEntry token) noexcept { FName.SetToken(token); }

  void Assign(const TnxSqlNode& source) override;
  // Names equal ignoring case.
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  TnxSqlName FName;
};

class TnxSqlUsingList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlUsingList, "TnxSqlUsingList")
  using TnxSqlNodeList::TnxSqlNodeList;

  TnxSqlUsingItem* Item(int32_t index) const {
    return static_cast<TnxSqlUsingItem*>(GetItem(index));
  }
  // An item of that name, ignoring case.
  bool Contains(std::string_view name) const;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlUsingItem*>(&node) != nullptr;
  }
};

class TnxSqlJoinTableExp : public TnxSqlLockNode {
  NX_SQL_NODE_CLASS(TnxSqlJoinTableExp, "TnxSqlJoinTableExp")
  explicit TnxSqlJoinTableExp(TnxSqlNode* parent);
  ~TnxSqlJoinTableExp() override;

  TnxSqlJoinKind Kind = nxSqlJoinInner;
  bool Natural = false;

  TnxSqlTableRef* LeftTableRef() const noexcept { return FLeft.get(); }
  TnxSqlTableRef* RightTableRef() const noexcept { return FRight.get(); }
  TnxSqlCondExp* OnCondition() const noexcept { return FOn.get(); }
  TnxSqlUsingList* UsingList() const noexcept { return FUsing.get(); }
  // Each takes its node under the join.
  TnxSqlTableRef* SetLeftTableRef(std::unique_ptr<TnxSqlTableRef> tableRef);
  TnxSqlTableRef* SetRightTableRef(std::unique_ptr<TnxSqlTableRef> tableRef);
  TnxSqlCondExp* SetOnCondition(std::unique_ptr<TnxSqlCondExp> condition);
  TnxSqlUsingList* SetUsingList(std::unique_ptr<TnxSqlUsingList> list);

  // Clears the join, then copies kind and natural and clones the parts.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Kind (Integer), natural, left, right, ON and USING (each behind a
  // presence byte).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The join, then left, right, ON, USING.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);

private:
  void Clear() noexcept;

  std::unique_ptr<TnxSqlTableRef> FLeft;
  std::unique_ptr<TnxSqlTableRef> FRight;
  std::unique_ptr<TnxSqlCondExp> FOn;
  std::unique_ptr<TnxSqlUsingList> FUsing;
};

}  // namespace nx
