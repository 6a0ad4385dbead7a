// Factors: the operands of * and /, optionally signed with a leading -.
// The base adds the sign, the multiplicative operator, the cached type and
// constant folding to the node it wraps; the literal factor wraps a
// literal, the parameter factor reads the script's parameter values.
// Column, condition, function, aggregate and sub-query factors derive
// from the same base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlLiterals.h"
#include "nxsqlNode.h"

namespace nx {

class InxSqlSubquery;
class TnxLocaleDescriptor;
class TnxSqlFacColumn;
class TnxSqlFacCond;
class TnxSqlFacFunc;
class TnxSqlFieldRef;
class TnxSqlNumericEval;
struct TnxSqlNumber;
class TnxSqlSimpleExpression;
class TnxSqlTextEval;
class TnxSqlTableProxy;

// The multiplicative operators.
inline constexpr uint8_t nxSqlMulOpMultiply = 0;
inline constexpr uint8_t nxSqlMulOpDivide = 1;

// The numeric evaluator of a folded constant; nil unless Value is an
// integer or a double.
std::unique_ptr<TnxSqlNumericEval> nxSqlNumberConstant(const Variant& value);

// -Eval as nxSqlNegateValue negates; nil stays nil.
std::unique_ptr<TnxSqlNumericEval> nxSqlNegatedNumber(std::unique_ptr<TnxSqlNumericEval> eval);

// For a node that is constant (or whose folding fails): true, with Eval
// its folded number (nil when none, a failing fold left to the Variant
// path, which raises it where it always did).
template <class TNode>
bool nxSqlBindFolded(TNode& node, TnxSqlContext* context,
                     std::unique_ptr<TnxSqlNumericEval>& eval) {
  eval.reset();
  try {
    if (!node.IsConstant(context)) return false;
  } catch (const std::exception&) {
    return true;
  }
  Variant value;
  node.GetValue(context, value);
  eval = nxSqlNumberConstant(value);
  return true;
}

class TnxSqlFac : public TnxSqlExprNode {
public:
  using TnxSqlExprNode::TnxSqlExprNode;

  uint8_t Operator = nxSqlMulOpMultiply;
  bool Signed = false;
  // Only places messages; neither copied nor streamed.
  PTokenEntry OperatorToken = nullptr;

  // --- node slots
  // The type once through ComputeType, then the stored one.
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  void CheckConstant(TnxSqlContext* context) override;
  // Operator as an Integer, sign as a Boolean, then the child; an operator
  // outside 0..1 or a child of another class read back raises 15498.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // " - " for a signed factor, then the child's text.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;

  // --- factor slots
  virtual TDateTime AddIntervalTo(TDateTime) { return 0.0; }
  virtual TDateTime SubtractIntervalFrom(TDateTime) { return 0.0; }
  // The child's type; a signed factor of a type that is not numeric
  // raises the operand mismatch without position.
  virtual TnxFieldType ComputeType(TnxSqlContext* context);
  virtual void ClearChild() = 0;
  virtual bool ContainsColumnRef() { return false; }
  virtual void CheckResultType(TnxSqlContext*, TnxFieldType) {}
  virtual bool Simplify() { return false; }
  virtual bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) = 0;
  virtual bool SetColumnName(std::string_view, std::string_view) { return false; }
  virtual bool IsOuterReference(TnxSqlContext*) { return false; }
  virtual bool DependsOnTable(TnxSqlContext*, TnxSqlTableProxy*) { return false; }
  virtual const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) = 0;
  virtual std::string GetColumnName(bool qualify) = 0;
  // The folded value of a constant factor, else the child's value negated
  // when signed (NULL stays NULL).
  virtual void GetValue(TnxSqlContext* context, Variant& value);
  virtual bool IsColumnRef() { return false; }
  virtual bool GetColumnNames(std::string&, std::string&) { return false; }
  virtual bool GetQualifiedColumnNames(std::string&, std::string&, std::string&) {
    return false;
  }
  virtual bool HasCorrelatedSubquery(TnxSqlContext* context) = 0;
  virtual bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) = 0;
  virtual bool IsPlainColumn(TnxSqlContext*, TnxSqlFieldProxy*& field) {
    field = nullptr;
    return false;
  }
  virtual bool GetFunctionFactor(TnxSqlFac*& factor) {
    factor = nullptr;
    return false;
  }
  virtual bool GetKeyColumn(TnxSqlContext*, TnxSqlTableProxy*, TnxSqlFieldProxy*& field,
                            bool& isPlain, bool /*allowFunctions*/, bool /*resolve*/) {
    field = nullptr;
    isPlain = false;
    return false;
  }
  virtual bool IsStandaloneValue() { return false; }
  virtual bool GetVariableName(TnxSqlContext*, std::string&) { return false; }
  virtual bool IsLiteral() { return false; }
  virtual bool IsNull(TnxSqlContext* context);
  virtual bool IsNullLiteral() { return false; }
  // The factor as a parenthesised condition, else nil: asked of every
  // factor a statement simplifies.
  virtual TnxSqlFacCond* AsFacCond() noexcept { return nullptr; }
  const TnxSqlFacCond* AsFacCond() const noexcept {
    return const_cast<TnxSqlFac*>(this)->AsFacCond();
  }
  // The factor as a column or function reference, else nil.
  virtual TnxSqlFacColumn* AsFacColumn() noexcept { return nullptr; }
  // The factor as a function call, else nil.
  virtual TnxSqlFacFunc* AsFacFunc() noexcept { return nullptr; }
  virtual bool GetUpperArgument(TnxSqlSimpleExpression*& argument) {
    argument = nullptr;
    return false;
  }
  virtual bool ReferencesTable(std::string_view tableName) = 0;
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName) = 0;
  virtual bool DependsOnContext() = 0;
  virtual void ResetBinding() { FTypeKnown = false; }

  // True for the parameter factor.
  virtual bool IsParameter() const { return false; }
  // The factor as a number read without a Variant; nil when its kind is
  // not known to be an integer or a double for every row.
  virtual std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context);
  // The factor as the day number of a date-time, read without a Variant:
  // each Get answers what GetValue gives as a date-time Variant (false for
  // NULL); a factor whose value may be of another kind is Checked and not
  // Ready while it is. Nil for a factor that is no such value.
  virtual std::unique_ptr<TnxSqlNumericEval> BindDateTime(TnxSqlContext* context);
  // GetValue of a stored number column read where its record keeps it;
  // false, with Value untouched, for every other factor.
  virtual bool ColumnNumberValue(TnxSqlContext*, Variant&) { return false; }
  // The factor as text read from where it is stored (see TnxSqlTextEval);
  // nil unless it is a plain text column.
  virtual std::unique_ptr<TnxSqlTextEval> BindText(TnxSqlContext*) { return nullptr; }

protected:
  // The wrapped node's value, type, text and stream form.
  virtual void ChildValue(TnxSqlContext* context, Variant& value) = 0;
  virtual TnxFieldType ChildFieldType(TnxSqlContext* context) = 0;
  virtual std::u16string ChildSqlText() const = 0;
  virtual const TnxSqlNode* Child() const = 0;
  virtual void SaveChild(TnxSqlPSMWriter& writer) const;
  virtual void LoadChild(TnxSqlPSMReader& reader) = 0;
  virtual void AssignChild(const TnxSqlFac& source) = 0;
  // Marks the constancy known; a constant factor is evaluated right here
  // and its value kept.
  void Fold(TnxSqlContext* context, bool constant);

  Variant FFolded;
  bool FTypeKnown = false;
  TnxFieldType FType = nxtBoolean;
};

// A literal operand.
class TnxSqlFacLit : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacLit, "TnxSqlFacLit")
  using TnxSqlFac::TnxSqlFac;

  std::unique_ptr<TnxSqlLiteral> Literal;
  // Takes the literal under this factor.
  TnxSqlLiteral* SetLiteral(std::unique_ptr<TnxSqlLiteral> literal);

  // Constant unless an interval literal (which only acts on dates).
  void CheckConstant(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override { return !strict; }
  int32_t GetSize(TnxSqlContext* context) override { return Literal->GetSize(context); }
  int32_t GetDecimals(TnxSqlContext* context) override { return Literal->GetDecimals(context); }
  TDateTime AddIntervalTo(TDateTime value) override { return Literal->AddToDateTime(value); }
  TDateTime SubtractIntervalFrom(TDateTime value) override {
    return Literal->SubtractFromDateTime(value);
  }
  void ClearChild() override { Literal.reset(); }
  void CheckResultType(TnxSqlContext*, TnxFieldType expected) override {
    Literal->CheckTargetType(expected);
  }
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return true; }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override {
    return Literal->GetLocale(context);
  }
  std::string GetColumnName(bool) override { return "LIT"; }
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext*, bool) override { return true; }
  bool IsStandaloneValue() override { return true; }
  bool IsLiteral() override { return true; }
  bool IsNull(TnxSqlContext*) override { return IsNullLiteral(); }
  bool IsNullLiteral() override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool DependsOnContext() override { return false; }

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override {
    Literal->GetValue(context, value);
  }
  TnxFieldType ChildFieldType(TnxSqlContext* context) override {
    return Literal->GetFieldType(context);
  }
  std::u16string ChildSqlText() const override { return Literal->GetSqlText(); }
  const TnxSqlNode* Child() const override { return Literal.get(); }
  void LoadChild(TnxSqlPSMReader& reader) override;
  void AssignChild(const TnxSqlFac& source) override;
};

// A parameter marker ('?' or ':name'). Markers are numbered 0, 1, 2... in
// the order they are made under their script. The value is the script's;
// a parameter cannot be stored in a node-tree stream.
class TnxSqlFacParm : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacParm, "TnxSqlFacParm")
  // Takes the next number of the owning script and counts one more.
  explicit TnxSqlFacParm(TnxSqlNode* parent);

  int32_t Index() const noexcept { return FIndex; }

  // The declared type of the value set; nxtInterval (not kept) while no
  // values are set; "No parameter values specified for query..." when the
  // script has no markers at all. Computed once.
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext*) override { return 0; }
  void ClearChild() override {}
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return true; }
  // The value's own locale, else the context's default.
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  std::string GetColumnName(bool) override { return "PARAM"; }
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext*, bool) override { return true; }
  bool IsStandaloneValue() override { return true; }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool DependsOnContext() override { return false; }
  bool IsParameter() const override { return true; }
  std::unique_ptr<TnxSqlNumericEval> BindDateTime(TnxSqlContext* context) override;

  // ":-style parameter references cannot be streamed".
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // The value as a literal that reads back as the same value, or
  // " ? /* n */" while no value is set.
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
  bool Equals(const TnxSqlNode* other) const override;

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ChildFieldType(TnxSqlContext* context) override { return GetFieldType(context); }
  std::u16string ChildSqlText() const override { return u""; }
  const TnxSqlNode* Child() const override { return nullptr; }
  void LoadChild(TnxSqlPSMReader&) override {}
  void AssignChild(const TnxSqlFac& source) override;

private:
  // The script's value slot; nil while no values are set.
  const Variant* Slot() const;

  int32_t FIndex = 0;
};

// A column, variable, host field or user-function reference.
class TnxSqlFacColumn : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacColumn, "TnxSqlFacColumn")
  explicit TnxSqlFacColumn(TnxSqlNode* parent);
  ~TnxSqlFacColumn() override;
  TnxSqlFacColumn* AsFacColumn() noexcept override { return this; }

  // Takes the reference under this factor.
  TnxSqlFieldRef* SetFieldRef(std::unique_ptr<TnxSqlFieldRef> fieldRef);
  TnxSqlFieldRef* FieldRef() const noexcept { return FFieldRef.get(); }

  bool IsAggregateExpression(bool strict) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  void ClearChild() override;
  bool ContainsColumnRef() override;
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  bool SetColumnName(std::string_view tableName, std::string_view columnName) override;
  bool IsOuterReference(TnxSqlContext* context) override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  std::string GetColumnName(bool qualify) override;
  bool IsColumnRef() override { return FFieldRef != nullptr; }
  bool GetColumnNames(std::string& tableName, std::string& columnName) override;
  bool GetQualifiedColumnNames(std::string& leading, std::string& tableName,
                               std::string& columnName) override;
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool IsPlainColumn(TnxSqlContext* context, TnxSqlFieldProxy*& field) override;
  bool GetKeyColumn(TnxSqlContext* context, TnxSqlTableProxy* table, TnxSqlFieldProxy*& field,
                    bool& isPlain, bool allowFunctions, bool resolve) override;
  bool GetVariableName(TnxSqlContext* context, std::string& name) override;
  bool IsNull(TnxSqlContext* context) override;
  bool GetUpperArgument(TnxSqlSimpleExpression*& argument) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  void ResetBinding() override;
  std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context) override;
  std::unique_ptr<TnxSqlTextEval> BindText(TnxSqlContext* context) override;
  std::unique_ptr<TnxSqlNumericEval> BindDateTime(TnxSqlContext* context) override;
  bool ColumnNumberValue(TnxSqlContext* context, Variant& value) override;

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ChildFieldType(TnxSqlContext* context) override;
  std::u16string ChildSqlText() const override;
  const TnxSqlNode* Child() const override;
  void LoadChild(TnxSqlPSMReader& reader) override;
  void AssignChild(const TnxSqlFac& source) override;

private:
  std::unique_ptr<TnxSqlFieldRef> FFieldRef;
};

// A node's sub-query interface, found by a cast across the hierarchy once
// and taken again while the same node of the same class asks: the cast
// cost more than the probe of an index it leads to, for every row tested.
class TnxSqlSubqueryOpsCache {
public:
  // Node's own interface (nil when it has none), cast to once.
  InxSqlSubquery* Of(TnxSqlRootNode* node);

private:
  const TnxSqlRootNode* FNode = nullptr;
  const std::type_info* FType = nullptr;
  InxSqlSubquery* FOps = nullptr;
};

// A query in parentheses as a value: the first column of its only row,
// NULL without a row. The query (a SELECT) answers through the sub-query
// interface the predicates use too.
class TnxSqlFacSub : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacSub, "TnxSqlFacSub")
  using TnxSqlFac::TnxSqlFac;
  ~TnxSqlFacSub() override;

  std::unique_ptr<TnxSqlRootNode> Subquery;
  // Takes the query under this factor.
  TnxSqlRootNode* SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery);

  // Never folded: each evaluation reads the rows as they are then.
  void CheckConstant(TnxSqlContext* context) override;
  // One value per group, as a literal is.
  bool IsAggregateExpression(bool strict) override { return !strict; }
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  void ClearChild() override { Subquery.reset(); }
  bool Simplify() override;
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return false; }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  std::string GetColumnName(bool) override { return "SUBQUERY"; }
  bool HasCorrelatedSubquery(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  void ResetBinding() override;

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ChildFieldType(TnxSqlContext* context) override;
  std::u16string ChildSqlText() const override;
  const TnxSqlNode* Child() const override { return Subquery.get(); }
  void LoadChild(TnxSqlPSMReader& reader) override;
  void AssignChild(const TnxSqlFac& source) override;

private:
  // Opened for type inquiry (several columns are the SELECT's to refuse).
  InxSqlSubquery& Opened(TnxSqlContext* context);
  TnxSqlSubqueryOpsCache FOps;
};

// The text of a value as an SQL literal of its type: strings quoted with
// inner quotes doubled, byte arrays as [hex], typed DATE, TIME, TIMESTAMP
// and GUID literals, numbers as written; NULL (and an unassigned value) as
// NULL.
std::u16string nxSqlValueAsLiteral(const Variant& value, TnxFieldType type);
// "[" + two upper-case hexadecimal digits per byte + "]".
std::u16string nxSqlBytesAsHex(const std::vector<uint8_t>& bytes);

}  // namespace nx
