// IN: tested [NOT] IN (value, ...) and tested [NOT] IN (sub-query). The
// predicate holds the tested expression and an operand, a value list or a
// sub-query; the NOT belongs to the operand.
//
// Over a list IN is the OR of the comparison's '=' with each value, so it
// has SQL's three truths: 1 IN (2, NULL) and 1 NOT IN (2, NULL) are NULL.
// A non-negated list offers the planner an IN key relation, which the key
// ranges expand into one equality range per distinct value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlCP.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlTableProxy;

// The operand of IN.
class TnxSqlIn : public TnxSqlExprNode {
public:
  using TnxSqlExprNode::TnxSqlExprNode;

  bool Negated = false;

  // The key relation an IN operand offers: Value (the list, or the
  // sub-query) with operator IN; refused when negated.
  virtual bool GetKeyRelation(TnxSqlContext* context, bool& nullRelation, TnxSqlNode*& value,
                              TnxSqlRelOp& op) = 0;
  // The values as values of the tested expression's type.
  virtual void BindTo(TnxSqlContext* context, TnxFieldType type) = 0;
  virtual bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) = 0;
  // Whether the operand holds Value, NOT applied: TRUE, FALSE or UNKNOWN
  // (NOT leaves UNKNOWN). Value is not NULL; Locale, Trim and
  // ValueIsLiteral describe the tested expression as '=' reads it.
  virtual TnxSqlTruth ContainsValue(TnxSqlContext* context, const Variant& value,
                                    const TnxLocaleDescriptor* locale, bool trim,
                                    bool valueIsLiteral) = 0;
  virtual bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) = 0;
  virtual bool UsesOuterReference(TnxSqlContext* context) = 0;
  virtual bool IsValidCheckCondition() = 0;
  virtual bool ReferencesTable(std::string_view tableName) = 0;
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName) = 0;
  virtual bool DependsOnContext() = 0;
  virtual bool IsCostly() = 0;
  virtual bool Simplify() = 0;
  virtual void ResetBinding() = 0;

  int32_t GetSize(TnxSqlContext*) override { return 1; }
  // NOT (Boolean), then the subclass's fields.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;

protected:
  // " NOT" when negated, " IN (", the inner text, ")".
  std::u16string TextAround(std::u16string_view inner) const;
  TnxSqlTruth Negate(TnxSqlTruth truth) const noexcept;
};

// IN (value, ...).
class TnxSqlInSimple : public TnxSqlIn {
  NX_SQL_NODE_CLASS(TnxSqlInSimple, "TnxSqlInSimple")
  explicit TnxSqlInSimple(TnxSqlNode* parent);
  ~TnxSqlInSimple() override;

  std::unique_ptr<TnxSqlSimpleExpressionList> List;
  TnxSqlSimpleExpression* AddValue(std::unique_ptr<TnxSqlSimpleExpression> value);

  bool GetKeyRelation(TnxSqlContext* context, bool& nullRelation, TnxSqlNode*& value,
                      TnxSqlRelOp& op) override;
  void BindTo(TnxSqlContext* context, TnxFieldType type) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  // The first value's.
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  TnxSqlTruth ContainsValue(TnxSqlContext* context, const Variant& value,
                            const TnxLocaleDescriptor* locale, bool trim,
                            bool valueIsLiteral) override;
  // ContainsValue's answer for an integer, NOT applied, when the list
  // looks integers up (TnxSqlSimpleExpressionList::IntegerLookupReady).
  TnxSqlTruth ContainsInteger(int64_t value) const noexcept {
    return Negate(List->ContainsInteger(value));
  }
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool UsesOuterReference(TnxSqlContext*) override { return false; }
  bool IsValidCheckCondition() override { return true; }
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool IsCostly() override { return false; }
  bool Simplify() override;
  void ResetBinding() override;

  void CheckConstant(TnxSqlContext* context) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // NOT, then the list (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

// IN (SELECT ...); evaluated through the sub-query's own operations.
class TnxSqlInSub : public TnxSqlIn {
  NX_SQL_NODE_CLASS(TnxSqlInSub, "TnxSqlInSub")
  using TnxSqlIn::TnxSqlIn;
  ~TnxSqlInSub() override;

  std::unique_ptr<TnxSqlRootNode> Subquery;
  TnxSqlRootNode* SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery);

  // Prepares the sub-query to look at it and unprepares it again: the
  // relation when not negated and not correlated with the outer row.
  bool GetKeyRelation(TnxSqlContext* context, bool& nullRelation, TnxSqlNode*& value,
                      TnxSqlRelOp& op) override;
  void BindTo(TnxSqlContext* context, TnxFieldType type) override;
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return false; }
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  TnxSqlTruth ContainsValue(TnxSqlContext* context, const Variant& value,
                            const TnxLocaleDescriptor* locale, bool trim,
                            bool valueIsLiteral) override;
  // ContainsValue of a whole number when the sub-query answers it without
  // a Variant; false leaves it to ContainsValue.
  bool ContainsInteger(TnxSqlContext* context, int64_t value, TnxSqlTruth& truth);
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsValidCheckCondition() override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool IsCostly() override { return true; }
  bool Simplify() override;
  void ResetBinding() override;

  void CheckConstant(TnxSqlContext*) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // NOT, then the sub-query (node, a SELECT).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  // Subquery's evaluation interface, cast to once (see the cache).
  InxSqlSubquery& Ops();
  TnxSqlSubqueryOpsCache FOps;
};

// tested [NOT] IN operand. A padded text (CHAR, NCHAR) meets a value list
// without its blanks at both ends, and so do the list's texts; against a
// sub-query it loses its trailing blanks only, as '=' does, which the
// sub-query rewrites (EXISTS to IN, IN to a join) rely on.
class TnxSqlCPIn : public TnxSqlCP {
  NX_SQL_NODE_CLASS(TnxSqlCPIn, "TnxSqlCPIn")
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPIn() override;

  std::unique_ptr<TnxSqlSimpleExpression> Tested;
  std::unique_ptr<TnxSqlIn> Operand;
  TnxSqlSimpleExpression* SetTested(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlIn* SetOperand(std::unique_ptr<TnxSqlIn> operand);

  // --- node
  void CheckConstant(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  int32_t GetSize(TnxSqlContext*) override { return 1; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The operand (node), then the tested expression (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  // --- predicate
  // The comparison's type rule with the operand's type on the left, then
  // the operand's values coerced to the tested type.
  void Bind(TnxSqlContext* context) override;
  bool GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      bool& nullRelation, bool& exact, TnxSqlNode*& value, TnxSqlRelOp& op,
                      TnxSqlFieldProxy*& field) override;
  bool RestrictsColumnOfTable(std::string_view tableName) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  std::string GetColumnName(bool) override { return "COND"; }
  // NULL for a NULL tested value, else the operand's three truths.
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  TnxSqlTruth EvaluateTruth(TnxSqlContext* context) override;
  bool CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                      std::string& fieldName) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool IsValidCheckCondition() override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool IsCostly() override;
  bool Simplify() override;
  void ResetBinding() override;
  void PrepareFilter(TnxSqlContext* context) override;
  bool SetColumnName(std::string_view tableName, std::string_view columnName) override;
  bool IsColumnFilter(TnxSqlContext* context, TnxSqlTableProxy* table) override;

private:
  // A value list of row-independent values tested against a column of
  // Table.
  bool IsListOverColumnOf(TnxSqlContext* context, TnxSqlTableProxy* table, bool columnsAllowed);
  // The tested expression is a padded text (CHAR, NCHAR: decimals not 0),
  // whose values meet a value list without their leading blanks.
  bool TestsPaddedText(TnxSqlContext* context);
  // The truth of a tested number read in place, looked up among the
  // sorted integers of a constant list or in a sub-query's index; false
  // when Bind found no such pair, a variable among the operands holds
  // other than a number now, or the sub-query answers otherwise.
  bool NumericTruth(TnxSqlContext* context, TnxSqlTruth& truth);

  const TnxLocaleDescriptor* FLocale = nullptr;
  // The tested operand as a number read in place, bound only over a
  // constant list of integers (and NULLs) or a sub-query (FNumSubquery).
  std::unique_ptr<TnxSqlNumericEval> FNumTested;
  TnxSqlInSub* FNumSubquery = nullptr;
  bool FTrim = false;
  // A padded tested text loses its leading blanks before a value list.
  bool FTrimLeading = false;
  bool FTestedIsLiteral = false;
};

}  // namespace nx
