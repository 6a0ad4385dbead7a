// The built-in value forms with syntax of their own: CASE (simple form)
// with its WHEN clauses, COALESCE, NULLIF, POSITION, SUBSTRING, TRIM,
// EXTRACT and SYSTEM_ROW#. Each owns its argument expressions, types
// itself once per binding, evaluates with SQL's NULL rules and folds
// itself when its arguments are constant. A function factor holds one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxsqlCondExp.h"
#include "nxsqlFac.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlTableProxy;

// Plain value equality of simple CASE and NULLIF: numbers by value,
// strings exactly, a string never equal to a number; NULL equals nothing.
bool nxSqlPlainValuesEqual(const Variant& a, const Variant& b);
// The type a CASE arrives at after Current meets Next; false when the two
// cannot meet.
bool nxSqlCaseResultType(TnxFieldType current, TnxFieldType next, TnxFieldType& result);

class TnxSqlSimpleFunc : public TnxSqlExprNode {
public:
  using Args = std::vector<std::unique_ptr<TnxSqlSimpleExpression>>;
  // The argument slots of the member (nil for an absent optional one).
  explicit TnxSqlSimpleFunc(TnxSqlNode* parent, size_t slots = 0);

  // The expression in a slot, taken under this node.
  TnxSqlSimpleExpression* SetArg(size_t slot, std::unique_ptr<TnxSqlSimpleExpression> arg);
  TnxSqlSimpleExpression* Arg(size_t slot) const noexcept {
    return slot < FArgs.size() ? FArgs[slot].get() : nullptr;
  }
  size_t ArgCount() const noexcept { return FArgs.size(); }

  virtual std::string GetColumnName(bool qualify) = 0;
  virtual bool ReferencesTable(std::string_view tableName);
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  virtual bool DependsOnContext();
  virtual bool Simplify();
  virtual void CheckResultType(TnxSqlContext* context, TnxFieldType expected) = 0;
  virtual bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  virtual const TnxLocaleDescriptor* GetLocale(TnxSqlContext*) { return nullptr; }
  virtual void GetValue(TnxSqlContext* context, Variant& value);
  // The value as a number read without a Variant (see TnxSqlNumericEval);
  // nil where the function has no such form.
  virtual std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext*) { return nullptr; }
  virtual bool IsStandaloneValue() { return true; }
  virtual bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  virtual void ResetBinding();

  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  void CheckConstant(TnxSqlContext* context) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // The slots (required as nodes, optional as optional nodes), then the
  // option as an Integer when the member has one.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;

protected:
  // The member's own value (not folded) and type.
  virtual void Compute(TnxSqlContext* context, Variant& value) = 0;
  virtual TnxFieldType ComputeType(TnxSqlContext* context) = 0;
  // Stream layout: which slots may be nil; whether an option follows and
  // its largest value.
  virtual bool SlotOptional(size_t) const { return false; }
  virtual bool HasOption() const { return false; }
  virtual int32_t MaxOption() const { return 0; }
  // Constant when every present argument is.
  virtual bool ArgumentsConstant(TnxSqlContext* context);
  std::u16string ArgText(size_t slot) const;
  [[noreturn]] static void RaiseMismatch() { RaiseTypeMismatch(""); }

  Args FArgs;
  int32_t FOption = 0;
  bool FTypeKnown = false;
  TnxFieldType FType = nxtBoolean;
  Variant FFolded;
};

// WHEN value THEN result (nil result: NULL).
class TnxSqlSimpleWhenClause : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlSimpleWhenClause, "TnxSqlSimpleWhenClause")
  explicit TnxSqlSimpleWhenClause(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 2) {}
  TnxSqlSimpleExpression* Value() const noexcept { return Arg(0); }
  TnxSqlSimpleExpression* Result() const noexcept { return Arg(1); }
  std::string GetColumnName(bool) override { return "WHEN"; }
  void CheckResultType(TnxSqlContext*, TnxFieldType) override {}
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext*, Variant& value) override { value = Variant::Null(); }
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool SlotOptional(size_t slot) const override { return slot == 1; }
};

class TnxSqlSimpleWhenClauseList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlSimpleWhenClauseList, "TnxSqlSimpleWhenClauseList")
  using TnxSqlNodeList::TnxSqlNodeList;
  TnxSqlSimpleWhenClause* Clause(int32_t index) const {
    return static_cast<TnxSqlSimpleWhenClause*>(GetItem(index));
  }
  // Each clause behind one more leading blank.
  std::u16string GetSqlText() const override;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlSimpleWhenClause*>(&node) != nullptr;
  }
};

// WHEN condition THEN result (nil result: NULL), of the searched CASE.
class TnxSqlWhenClause : public TnxSqlExprNode {
  NX_SQL_NODE_CLASS(TnxSqlWhenClause, "TnxSqlWhenClause")
  using TnxSqlExprNode::TnxSqlExprNode;
  ~TnxSqlWhenClause() override;

  std::unique_ptr<TnxSqlCondExp> Cond;
  std::unique_ptr<TnxSqlSimpleExpression> Result;
  TnxSqlCondExp* SetCond(std::unique_ptr<TnxSqlCondExp> cond);
  TnxSqlSimpleExpression* SetResult(std::unique_ptr<TnxSqlSimpleExpression> result);

  // The result's type (Boolean without one).
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  // Constant when the condition and the result are.
  void CheckConstant(TnxSqlContext* context) override;
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  bool Simplify();
  void ResetBinding();

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The condition (node), the result (optional node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

class TnxSqlWhenClauseList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlWhenClauseList, "TnxSqlWhenClauseList")
  using TnxSqlNodeList::TnxSqlNodeList;
  TnxSqlWhenClause* Clause(int32_t index) const {
    return static_cast<TnxSqlWhenClause*>(GetItem(index));
  }
  // Each clause behind one more leading blank.
  std::u16string GetSqlText() const override;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlWhenClause*>(&node) != nullptr;
  }
};

// CASE operand WHEN value THEN .. [ELSE ..] END (the simple form) or CASE
// WHEN condition THEN .. [ELSE ..] END (the searched form).
class TnxSqlsfCase : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfCase, "TnxSqlsfCase")
  // Slot 0 the operand, slot 1 the ELSE result.
  explicit TnxSqlsfCase(TnxSqlNode* parent);
  std::unique_ptr<TnxSqlSimpleWhenClauseList> SimpleList;
  std::unique_ptr<TnxSqlWhenClauseList> SearchedList;
  TnxSqlSimpleWhenClauseList& EnsureSimpleList();
  TnxSqlWhenClauseList& EnsureSearchedList();
  // The condition's operand is not simplified.
  bool Simplify() override;

  std::string GetColumnName(bool) override { return "CASE"; }
  // A searched CASE whose every result (ELSE included) is a number.
  std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context) override;
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  void ResetBinding() override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // Operand, searched list, simple list, ELSE: four optional nodes.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool ArgumentsConstant(TnxSqlContext* context) override;

private:
  // THEN results, then ELSE, present ones only.
  std::vector<TnxSqlSimpleExpression*> Results() const;

  TnxSqlSimplifyMark FSimplifyMark;  // searched clauses, then simple ones
};

class TnxSqlsfCoalesce : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfCoalesce, "TnxSqlsfCoalesce")
  using TnxSqlSimpleFunc::TnxSqlSimpleFunc;
  TnxSqlSimpleExpression* AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument);

  std::string GetColumnName(bool) override { return "COALESCE"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  void GetValue(TnxSqlContext* context, Variant& value) override { Compute(context, value); }
  // Argument count, then each argument.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool ArgumentsConstant(TnxSqlContext*) override { return false; }
};

class TnxSqlsfNullIf : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfNullIf, "TnxSqlsfNullIf")
  explicit TnxSqlsfNullIf(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 2) {}
  std::string GetColumnName(bool) override { return "NULLIF"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  int32_t GetSize(TnxSqlContext* context) override { return Arg(0)->GetSize(context); }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override {
    return Arg(0)->GetLocale(context);
  }
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override {
    return Arg(0)->GetFieldType(context);
  }
};

// POSITION(substring IN string) [USING OCTETS].
class TnxSqlsfPosition : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfPosition, "TnxSqlsfPosition")
  explicit TnxSqlsfPosition(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 2) {}
  bool Octets() const noexcept { return FOption != 0; }
  void SetOctets(bool value) noexcept { FOption = value; }
  std::string GetColumnName(bool) override { return "POSITION"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool SlotOptional(size_t slot) const override { return slot == 1; }
  bool HasOption() const override { return true; }
  int32_t MaxOption() const override { return 1; }
};

// SUBSTRING(source FROM start [FOR length]) [USING OCTETS].
class TnxSqlsfSubString : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfSubString, "TnxSqlsfSubString")
  explicit TnxSqlsfSubString(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 3) {}
  bool Octets() const noexcept { return FOption != 0; }
  void SetOctets(bool value) noexcept { FOption = value; }
  std::string GetColumnName(bool) override { return "SUBSTRING"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  int32_t GetSize(TnxSqlContext* context) override { return Arg(0)->GetSize(context); }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override {
    return Arg(0)->GetLocale(context);
  }
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool SlotOptional(size_t slot) const override { return slot == 2; }
  bool HasOption() const override { return true; }
  int32_t MaxOption() const override { return 1; }
};

inline constexpr int32_t nxSqlTrimBoth = 0;
inline constexpr int32_t nxSqlTrimLeading = 1;
inline constexpr int32_t nxSqlTrimTrailing = 2;

// TRIM([mode] [first] [FROM second]): with a second expression the first
// is the trim character, else the source.
class TnxSqlsfTrim : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfTrim, "TnxSqlsfTrim")
  explicit TnxSqlsfTrim(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 2) {}
  int32_t Mode() const noexcept { return FOption; }
  void SetMode(int32_t mode) noexcept { FOption = mode; }
  std::string GetColumnName(bool) override { return "TRIM"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  int32_t GetSize(TnxSqlContext* context) override { return Source()->GetSize(context); }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override {
    return (Arg(0) ? Arg(0) : Arg(1))->GetLocale(context);
  }
  bool IsAggregateExpression(bool strict) override;
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool SlotOptional(size_t) const override { return true; }
  bool HasOption() const override { return true; }
  int32_t MaxOption() const override { return nxSqlTrimTrailing; }

private:
  TnxSqlSimpleExpression* Source() const noexcept { return Arg(1) ? Arg(1) : Arg(0); }
};

// EXTRACT(field FROM argument): 1 YEAR .. 6 SECOND.
class TnxSqlsfExtract : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfExtract, "TnxSqlsfExtract")
  explicit TnxSqlsfExtract(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 1) {}
  int32_t Field() const noexcept { return FOption; }
  void SetField(int32_t field) noexcept { FOption = field; }
  std::string GetColumnName(bool) override { return "EXTRACT"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  std::u16string GetSqlText() const override;

protected:
  void Compute(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ComputeType(TnxSqlContext* context) override;
  bool HasOption() const override { return true; }
  int32_t MaxOption() const override { return 6; }
};

// The row number the SELECT fills in; NULL here, and constant.
class TnxSqlsfSystemRow : public TnxSqlSimpleFunc {
  NX_SQL_NODE_CLASS(TnxSqlsfSystemRow, "TnxSqlsfSystemRow")
  using TnxSqlSimpleFunc::TnxSqlSimpleFunc;
  std::string GetColumnName(bool) override { return "SYSTEM_ROW#"; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  bool IsRowIndependent(TnxSqlContext*, bool) override { return false; }
  void GetValue(TnxSqlContext*, Variant& value) override { value = Variant::Null(); }
  std::u16string GetSqlText() const override { return u" SYSTEM_ROW#"; }

protected:
  void Compute(TnxSqlContext*, Variant& value) override { value = Variant::Null(); }
  TnxFieldType ComputeType(TnxSqlContext*) override { return nxtWord32; }
  bool ArgumentsConstant(TnxSqlContext*) override { return true; }
};

// A scalar function as an operand.
class TnxSqlFacFunc : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacFunc, "TnxSqlFacFunc")
  using TnxSqlFac::TnxSqlFac;
  std::unique_ptr<TnxSqlSimpleFunc> Func;
  TnxSqlFacFunc* AsFacFunc() noexcept override { return this; }
  TnxSqlSimpleFunc* SetFunc(std::unique_ptr<TnxSqlSimpleFunc> func);

  void CheckConstant(TnxSqlContext* context) override { Fold(context, Func->IsConstant(context)); }
  bool IsAggregateExpression(bool strict) override { return Func->IsAggregateExpression(strict); }
  int32_t GetSize(TnxSqlContext* context) override { return Func->GetSize(context); }
  int32_t GetDecimals(TnxSqlContext* context) override { return Func->GetDecimals(context); }
  void ClearChild() override { Func.reset(); }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override {
    Func->CheckResultType(context, expected);
  }
  bool Simplify() override { return Func->Simplify(); }
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return false; }
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override {
    return Func->DependsOnTable(context, table);
  }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override {
    return Func->GetLocale(context);
  }
  std::string GetColumnName(bool qualify) override { return Func->GetColumnName(qualify); }
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override {
    return Func->IsRowIndependent(context, columnsAllowed);
  }
  bool GetFunctionFactor(TnxSqlFac*& factor) override {
    factor = this;
    return true;
  }
  bool IsStandaloneValue() override { return Func->IsStandaloneValue(); }
  bool ReferencesTable(std::string_view tableName) override {
    return Func->ReferencesTable(tableName);
  }
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override {
    return Func->ReferencesColumn(tableName, columnName);
  }
  bool DependsOnContext() override { return Func->DependsOnContext(); }
  std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context) override;
  void ResetBinding() override {
    Func->ResetBinding();
    TnxSqlFac::ResetBinding();
  }

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override {
    Func->GetValue(context, value);
  }
  TnxFieldType ChildFieldType(TnxSqlContext* context) override {
    return Func->GetFieldType(context);
  }
  std::u16string ChildSqlText() const override { return Func->GetSqlText(); }
  const TnxSqlNode* Child() const override { return Func.get(); }
  void LoadChild(TnxSqlPSMReader& reader) override;
  void AssignChild(const TnxSqlFac& source) override;
};

}  // namespace nx
