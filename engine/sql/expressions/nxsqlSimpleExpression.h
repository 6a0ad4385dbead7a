// Value expressions: a TnxSqlSimpleExpression joins terms with +, - and
// ||; a TnxSqlTerm joins factors with * and /. They type the expression
// once per binding, check operators against operand types, evaluate with
// SQL's NULL rule (the first NULL ends the evaluation), fold constant
// sub-trees once, and pass the tree queries down to the factors.
//
// The arithmetic of values is here too, one routine per operator (Variant
// has none). Integers work in 64 bits, currency and BCD in Currency with
// integers and each other for +, - and *, everything else (and / unless
// both operands are integers) in double; a date-time with a number moves
// by days, and a date-time minus a date-time is the days between as a
// double. A string meeting a number is read as a number. Results that do
// not fit raise: EIntOverflow for integers, "Currency overflow" for
// currency, EInvalidOp or EOverflow for a NaN or infinite double.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlFac.h"
#include "nxsqlNode.h"
// The number evaluators held here: complete where the inline constructors
// may destroy them.
#include "nxsqlValues.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlTableProxy;

// --------------------------------------------------------- value arithmetic

// The most bytes one value of a statement may hold (256 MB unless set). A
// doubling loop gets past any memory in a few dozen steps; beyond this it
// fails with 9473, which no CATCH handles. Setting 0 restores the default.
size_t nxSqlMaxValueBytes() noexcept;
void nxSqlSetMaxValueBytes(size_t bytes) noexcept;
// Raises 9473 when a value of Bytes would pass nxSqlMaxValueBytes.
void nxSqlCheckValueBytes(size_t bytes);

// Two strings (or Empty) concatenate; anything else adds.
Variant nxSqlAddValues(const Variant& a, const Variant& b);
Variant nxSqlSubtractValues(const Variant& a, const Variant& b);
Variant nxSqlMultiplyValues(const Variant& a, const Variant& b);
// Integers divide truncating toward zero (EDivByZero for 0), anything else
// in double. The caller tests the divisor for zero first.
Variant nxSqlDivideValues(const Variant& a, const Variant& b);
// Unsigned kinds and a 32-bit minimum widen to 64 bits.
Variant nxSqlNegateValue(const Variant& a);
// Byte arrays give their bytes, anything else its 8-bit text; the result
// has bounds 1..n.
Variant nxSqlConcatBytes(const Variant& a, const Variant& b);
// Equal to the integer 0 (0, 0.0, a zero currency, a text holding zero).
bool nxSqlIsZeroValue(const Variant& value);

// The additive operators.
inline constexpr uint8_t nxSqlAddOpPlus = 0;
inline constexpr uint8_t nxSqlAddOpMinus = 1;
inline constexpr uint8_t nxSqlAddOpConcat = 2;

// What terms and expressions ask of their children alike.
class TnxSqlValueNode : public TnxSqlExprNode {
public:
  using TnxSqlExprNode::TnxSqlExprNode;

  TnxSqlValueNode* AsValueNode() noexcept override { return this; }
  virtual void GetValue(TnxSqlContext* context, Variant& value) = 0;
  virtual const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) = 0;
  // The type is computed again on next use; folded values stay.
  virtual void ResetBinding() = 0;

protected:
  Variant FFolded;
  bool FTypeKnown = false;
  TnxFieldType FType = nxtBoolean;
};

class TnxSqlTerm : public TnxSqlValueNode {
  NX_SQL_NODE_CLASS(TnxSqlTerm, "TnxSqlTerm")
  using TnxSqlValueNode::TnxSqlValueNode;

  // The operator joining this term to the ones before it (never applied
  // for the first term).
  uint8_t Operator = nxSqlAddOpPlus;
  PTokenEntry OperatorToken = nullptr;

  TnxSqlFac* AddFactor(std::unique_ptr<TnxSqlFac> factor);
  int32_t FactorCount() const noexcept { return int32_t(FFactors.size()); }
  TnxSqlFac* GetFactor(int32_t index) const { return FFactors.at(size_t(index)).get(); }
  // The lone factor, else nil.
  TnxSqlFac* Single() const noexcept {
    return FFactors.size() == 1 ? FFactors[0].get() : nullptr;
  }
  // Products of numbers read in place; nil with a division or a factor
  // that is not one.
  std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context);
  // Only numbers multiply and divide.
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  void GetValue(TnxSqlContext* context, Variant& value) override;
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  void ResetBinding() override;
  void CheckConstant(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  TDateTime AddIntervalTo(TDateTime value) { return FFactors[0]->AddIntervalTo(value); }
  TDateTime SubtractIntervalFrom(TDateTime value) {
    return FFactors[0]->SubtractIntervalFrom(value);
  }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Operator (Integer), factor count (Integer), each factor as a node.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  const TnxSqlChildList<TnxSqlFac>& Factors() const noexcept { return FFactors; }
  TnxSqlChildList<TnxSqlFac>& MutableFactors() noexcept { return FFactors; }

private:
  TnxSqlChildList<TnxSqlFac> FFactors;
};

class TnxSqlSimpleExpression : public TnxSqlValueNode {
  NX_SQL_NODE_CLASS(TnxSqlSimpleExpression, "TnxSqlSimpleExpression")
  using TnxSqlValueNode::TnxSqlValueNode;
  ~TnxSqlSimpleExpression() override;

  TnxSqlSimpleExpression* AsSimpleExpression() noexcept override { return this; }

  TnxSqlTerm* AddTerm(std::unique_ptr<TnxSqlTerm> term);
  int32_t TermCount() const noexcept { return int32_t(FTerms.size()); }
  TnxSqlTerm* GetTerm(int32_t index) const { return FTerms.at(size_t(index)).get(); }
  const TnxSqlChildList<TnxSqlTerm>& Terms() const noexcept { return FTerms; }
  // After a first evaluation: the lone unsigned factor whose value this
  // expression only passes on (nothing constant on the way, no number
  // evaluator bound), else nil.
  TnxSqlFac* PassedFactor(TnxSqlContext* context);
  // After a first evaluation: the variable that PassedFactor reads, else
  // nil.
  TnxSqlFieldRef* PassedVariable(TnxSqlContext* context);

  // Sums and differences of terms read in place (see TnxSqlNumericEval);
  // nil for anything else.
  std::unique_ptr<TnxSqlNumericEval> BindNumeric(TnxSqlContext* context);
  // The lone factor's text read where it is stored (see TnxSqlTextEval);
  // nil for anything else.
  std::unique_ptr<TnxSqlTextEval> BindText(TnxSqlContext* context);
  // The lone factor as a date-time read without a Variant (see
  // TnxSqlFac::BindDateTime); nil for anything else.
  std::unique_ptr<TnxSqlNumericEval> BindDateTime(TnxSqlContext* context);
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  void GetValue(TnxSqlContext* context, Variant& value) override;
  // GetValue's answer where it is a number read in place, left a number:
  // true with Number set and IsNull false, or with IsNull true for NULL;
  // false, with nothing read, where GetValue takes another path (a
  // constant, an expression without numbers in place, an operand whose
  // kind does not fit now).
  bool NumberInPlace(TnxSqlContext* context, TnxSqlNumber& number, bool& isNull);
  // The first term's; "Incompatible locale information in expression:%s"
  // when a later term's does not meet it.
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  void ResetBinding() override;
  void CheckConstant(TnxSqlContext* context) override;
  // Every term is one factor that is an aggregate expression.
  bool IsAggregateExpression(bool strict) override;

  // The expected type passed to every factor.
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected);

  // --- tree queries ("single": one term of one factor, else false)
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool ContainsAggregate(bool strict);
  bool IsStrictAggregateExpression() { return IsAggregateExpression(true); }
  bool ContainsColumnRef();
  bool GetColumnNames(std::string& tableName, std::string& columnName);
  bool GetQualifiedColumnNames(std::string& leading, std::string& tableName,
                               std::string& columnName);
  bool IsPlainColumn(TnxSqlContext* context, TnxSqlFieldProxy*& field);
  bool GetFunctionFactor(TnxSqlFac*& factor);
  bool GetKeyColumn(TnxSqlContext* context, TnxSqlTableProxy* table, TnxSqlFieldProxy*& field,
                    bool& isPlain, bool allowFunctions, bool resolve);
  bool HasNullOperand(TnxSqlContext* context);
  bool IsLiteral();
  bool IsNullLiteral();
  bool IsSingleParameter();
  bool IsBoolean(TnxSqlContext* context);
  // The single factor's column name, else "EXPR".
  std::string GetColumnName(bool qualify);
  bool GetVariableName(TnxSqlContext* context, std::string& name);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  bool SetColumnName(std::string_view tableName, std::string_view columnName);
  bool ContainsBlob(TnxSqlContext* context);
  bool HasCorrelatedSubquery(TnxSqlContext* context);
  bool GetUpperArgument(TnxSqlSimpleExpression*& argument);
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names);
  bool HasOuterReference(TnxSqlContext* context);
  // Each factor's own Simplify until one changes something.
  bool Simplify();

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Term count (Integer), each term as a node.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  TnxSqlFac* Single() const noexcept {
    return FTerms.size() == 1 ? FTerms[0]->Single() : nullptr;
  }
  template <class TPredicate>
  bool AnyFactor(TPredicate&& predicate) const {
    for (const auto& term : FTerms)
      for (const auto& factor : term->Factors())
        if (predicate(*factor)) return true;
    return false;
  }

  // The value of a sum, difference or product through its numbers read
  // in place; false (the Variant path to follow) when it has none.
  bool NumericValue(TnxSqlContext* context, Variant& value);
  // GetFieldType's answer found from the terms, then known.
  [[gnu::noinline]] TnxFieldType FindFieldType(TnxSqlContext* context);
  // The evaluator of the numbers in place, bound at the first call with a
  // context; nil when there is none.
  TnxSqlNumericEval* BoundNumericValue(TnxSqlContext* context);
  void ForgetNumericValue() noexcept;

  TnxSqlChildList<TnxSqlTerm> FTerms;
  TnxSqlSimplifyMark FSimplifyMark;  // term and factor
  // Bound at the first evaluation that has a context.
  std::unique_ptr<TnxSqlNumericEval> FNumericValue;
  bool FNumericValueTried = false;
};

// A node, possibly nil, as a simple expression (nil when it is none).
inline TnxSqlSimpleExpression* nxSqlAsSimpleExpression(TnxSqlNode* node) noexcept {
  return node ? node->AsSimpleExpression() : nullptr;
}

// Expressions of IN lists, function arguments and VALUES rows.
class TnxSqlSimpleExpressionList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlSimpleExpressionList, "TnxSqlSimpleExpressionList")
  using TnxSqlNodeList::TnxSqlNodeList;

  TnxSqlSimpleExpression* GetExpression(int32_t index) const {
    return static_cast<TnxSqlSimpleExpression*>(GetItem(index));
  }
  // Every item constant; computed once.
  bool IsConstant(TnxSqlContext* context);
  // The OR of Value = item over the items: TRUE at the first equal item,
  // else UNKNOWN when an item was NULL, else FALSE; Value is not NULL. Each
  // pair compares as the comparison's '=' does: under both locales,
  // numbers by value, trailing blanks dropped from a padded side (Trim for
  // Value), a lone literal taking its partner's padding. With Trim a text
  // Value (its leading blanks already gone) meets every text item without
  // its blanks at both ends.
  TnxSqlTruth ContainsValue(TnxSqlContext* context, const Variant& value,
                            const TnxLocaleDescriptor* locale, bool trim, bool valueIsLiteral);
  // Item I meets an unpadded tested value without its trailing blanks, as
  // ContainsValue compares them: a padded item that is not a literal.
  bool ItemLosesTrailingBlanks(TnxSqlContext* context, int32_t i);
  // Reads the items as ContainsValue does before its first value; true
  // when the list is constant and every value an integer or NULL, so that
  // an integer is looked up among them. A value that raises leaves the
  // items unread (ContainsValue raises it in its turn) and answers false.
  bool PrepareIntegerLookup(TnxSqlContext* context);
  // The items are read and looked up as integers (until ResetBinding).
  bool IntegerLookupReady() const noexcept {
    return FIntegerLookup && FItemRules.size() == size_t(GetCount());
  }
  // ContainsValue's answer for an integer when IntegerLookupReady.
  TnxSqlTruth ContainsInteger(int64_t value) const noexcept;
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected);
  // What a key range scan made of the constant list over one index
  // segment: the values in their order, each once and fitted to the
  // segment, NULLs and values no row can match left out. Kept like the
  // constant values, until the binding is reset.
  struct TScanKeys {
    TnxFieldType SegmentType;
    bool IgnoreCase;
    const TnxLocaleDescriptor* Locale;
    std::vector<Variant> Values;
  };
  const TScanKeys* KeptScanKeys() const noexcept { return FScanKeys ? &*FScanKeys : nullptr; }
  void KeepScanKeys(TScanKeys keys) { FScanKeys = std::move(keys); }
  // Also forgets the items' locales and padding.
  void ResetBinding();
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool Simplify();
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names);

protected:
  TnxSqlSimplifyMark FSimplifyMark;
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlSimpleExpression*>(&node) != nullptr;
  }

private:
  // What ContainsValue reads of an item once per binding.
  struct TItemRule {
    const TnxLocaleDescriptor* Locale;
    bool Padded;
    bool Literal;
  };

  // Reads the items' rules, and the values of a constant list.
  void PrepareContains(TnxSqlContext* context);

  bool FIsConstant = false;
  bool FConstancyKnown = false;
  std::vector<TItemRule> FItemRules;
  // A constant list: its values; when all are integers (or NULL), the
  // integers sorted, which an integer is looked up in.
  std::vector<Variant> FConstantValues;
  std::vector<int64_t> FIntegerValues;
  bool FIntegerLookup = false;
  bool FHasNullValue = false;
  std::optional<TScanKeys> FScanKeys;
};

}  // namespace nx
