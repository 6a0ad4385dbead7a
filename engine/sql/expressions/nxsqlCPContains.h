// CONTAINS(index, search): restricts a table through one of its full-text
// indexes. The nodes only hold and print the search, an OR of terms, each
// an AND of factors, each a search expression with an optional NOT; the
// row builder runs it against the index. Evaluating the predicate row by
// row is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlCP.h"
#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"

namespace nx {

// One search expression, negated or not.
class TnxSqlFullTextSearchFactor : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlFullTextSearchFactor, "TnxSqlFullTextSearchFactor")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlFullTextSearchFactor() override;

  std::unique_ptr<TnxSqlSimpleExpression> Expression;
  bool Negated = false;
  TnxSqlSimpleExpression* SetExpression(std::unique_ptr<TnxSqlSimpleExpression> expression);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The expression (node), NOT (Boolean).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // " NOT " or " ", then the expression's text.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

// Search factors combined with AND.
class TnxSqlFullTextSearchTerm : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlFullTextSearchTerm, "TnxSqlFullTextSearchTerm")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlFullTextSearchTerm() override;

  TnxSqlFullTextSearchFactor* AddFactor(std::unique_ptr<TnxSqlFullTextSearchFactor> factor);
  int32_t GetFactorCount() const noexcept { return int32_t(FFactors.size()); }
  TnxSqlFullTextSearchFactor* GetFactor(int32_t index) const { return FFactors.at(size_t(index)).get(); }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Factor count (Integer), each factor (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // The factors' texts joined with "AND ".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  std::vector<std::unique_ptr<TnxSqlFullTextSearchFactor>> FFactors;
};

class TnxSqlCPContains : public TnxSqlCP {
  NX_SQL_NODE_CLASS(TnxSqlCPContains, "TnxSqlCPContains")
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPContains() override;

  // The full-text index, as written; setting another name drops the token.
  std::string GetName() const { return FName.Get(); }
  void SetName(std::string_view name) { FName.Set(name); }
  void SetNameToken(PTokenEntry token) { FName.SetToken(token); }

  TnxSqlFullTextSearchTerm* AddTerm(std::unique_ptr<TnxSqlFullTextSearchTerm> term);
  int32_t GetTermCount() const noexcept { return int32_t(FTerms.size()); }
  TnxSqlFullTextSearchTerm* GetTerm(int32_t index) const { return FTerms.at(size_t(index)).get(); }

  // --- node
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  int32_t GetSize(TnxSqlContext*) override { return 1; }
  void Assign(const TnxSqlNode& source) override;
  // The same index name (any letter case) and the terms pairwise equal.
  bool Equals(const TnxSqlNode* other) const override;
  // The name (short string), term count (Integer), each term (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "CONTAINS(", the name, ",", the terms' texts joined with "OR ", ")".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  // --- predicate
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return true; }
  void Clear() override { FTerms.clear(); }
  bool DependsOnTable(TnxSqlContext*, TnxSqlTableProxy*) override { return false; }
  std::string GetColumnName(bool) override { return "CONTAINS"; }
  // "CONTAINS cannot be called in this context".
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  bool UsesOuterReference(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext*, bool) override { return true; }
  bool IsValidCheckCondition() override { return false; }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool DependsOnContext() override { return false; }
  // Each search expression's own step until one changes something.
  bool Simplify() override;
  void ResetBinding() override;
  void PrepareFilter(TnxSqlContext*) override {}
  bool IsContains() const override { return true; }

  // The message of every row-by-row evaluation, and of a negated CONTAINS.
  [[noreturn]] static void RaiseCannotBeCalled();

private:
  TnxSqlName FName;
  std::vector<std::unique_ptr<TnxSqlFullTextSearchTerm>> FTerms;
};

}  // namespace nx
