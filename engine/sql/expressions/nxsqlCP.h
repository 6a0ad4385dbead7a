// Predicates: the operand of a condition factor. TnxSqlCP is the base
// whose virtuals the evaluator and the query planner ask (evaluation with
// SQL's NULL rules, constant folding, type binding, the key relation, join
// columns or filter field a predicate offers for a table). Here are the
// comparison (with its ALL/ANY clause), BETWEEN, IS (with its field-null
// mode), EXISTS, UNIQUE and MATCH; LIKE, IN and CONTAINS derive from the
// same base in their own units.
//
// Sub-queries are statement roots (the SELECT node, or a table
// expression for UNIQUE); a predicate evaluates one through the
// InxSqlSubquery interface the SELECT implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlValues.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlCPBetween;
class TnxSqlCPExists;
class TnxSqlCPIs;
class TnxSqlCPSimple;
class TnxSqlFieldProxy;
class TnxSqlTableProxy;

// ------------------------------------------------------------- operators

// Besides nxSqlRelEqual .. nxSqlRelNotEqual (1 .. 6) of the value rules.
inline constexpr TnxSqlRelOp nxSqlRelNone = 0;        // a bare expression
inline constexpr TnxSqlRelOp nxSqlRelPrefix = 7;      // LIKE 'abc%'
inline constexpr TnxSqlRelOp nxSqlRelNotPrefix = 8;   // NOT LIKE 'abc%'
inline constexpr TnxSqlRelOp nxSqlRelIn = 9;
inline constexpr TnxSqlRelOp nxSqlRelNotIn = 10;
inline constexpr TnxSqlRelOp nxSqlRelLast = nxSqlRelNotIn;

// "", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"; "" outside.
std::string_view nxSqlRelOpName(TnxSqlRelOp op) noexcept;
// NOT x op y as x op' y (= and <>, < and >=, ...); 0 stays 0.
TnxSqlRelOp nxSqlNegateRelOp(TnxSqlRelOp op) noexcept;
// y op' x for x op y; 0 for the operators that have none (7 .. 10).
TnxSqlRelOp nxSqlConverseRelOp(TnxSqlRelOp op) noexcept;

// A Boolean with a NOT flag as a truth, and a truth read as a Boolean
// (unknown as false).
inline TnxSqlTruth nxSqlBoolToTruth(bool value, bool negated) noexcept {
  return (value != negated) ? nxSqlTruthTrue : nxSqlTruthFalse;
}
inline bool nxSqlTruthToBool(TnxSqlTruth truth) noexcept { return truth == nxSqlTruthTrue; }
// A truth as a value: NULL for unknown.
Variant nxSqlTruthToValue(TnxSqlTruth truth);
// NULL gives unknown; anything else is read as a Boolean, with NOT.
TnxSqlTruth nxSqlValueToTruth(const Variant& value, bool negated);

// ------------------------------------------------------------ sub-queries

// What predicates ask of a sub-query; the SELECT node implements it.
// Operators are 1 .. 6.
class InxSqlSubquery {
public:
  // Binds for type inquiry; unless MultiColumn a select list of other than
  // one item raises.
  virtual void OpenAsSubquery(TnxSqlContext* context, bool multiColumn) = 0;
  virtual TnxFieldType GetResultFieldType(TnxSqlContext* context) = 0;
  virtual const TnxLocaleDescriptor* GetResultLocale(TnxSqlContext* context) = 0;
  // The result holds a row.
  virtual bool EvaluateExists(TnxSqlContext* context) = 0;
  // Value op ALL / ANY (rows); Result is TRUE, FALSE or NULL.
  virtual void EvaluateAll(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                           const Variant& value) = 0;
  virtual void EvaluateAny(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                           const Variant& value) = 0;
  // TRUE when a row equals Value, else UNKNOWN when some row is NULL,
  // else FALSE.
  virtual TnxSqlTruth EvaluateIn(TnxSqlContext* context, const Variant& value, bool trim) = 0;
  // EvaluateIn of a whole number when it is answered without a Variant;
  // false leaves it to EvaluateIn.
  virtual bool EvaluateInInteger(TnxSqlContext*, int64_t, TnxSqlTruth&) { return false; }
  // The first column of the only row; NULL without a row.
  virtual void GetScalarValue(TnxSqlContext* context, Variant& value) = 0;
  virtual bool MatchValue(TnxSqlContext* context, const Variant& value, bool unique) = 0;
  // The rows of a table expression are distinct.
  virtual bool EvaluateUnique(TnxSqlContext* context) = 0;
  // A column was resolved by an enclosing query.
  virtual bool IsCorrelated(TnxSqlContext* context) = 0;

protected:
  ~InxSqlSubquery() = default;
};

// What the IN flattening of a query learns from a non-negated
// IN (SELECT column FROM table) factor.
struct TnxSqlInSubqueryLink {
  std::string SubqueryColumn;  // empty for SELECT *
  std::string SubqueryTable;
  std::string SubqueryDatabase;
  std::string OuterColumn;
};

// ------------------------------------------------------------- predicate

class TnxSqlCP : public TnxSqlExprNode {
public:
  using TnxSqlExprNode::TnxSqlExprNode;

  // Not constant unless a class says so.
  void CheckConstant(TnxSqlContext* context) override;

  // --- the predicate's virtuals
  // Sets the bound flag; classes check and coerce operand types first.
  virtual void Bind(TnxSqlContext* context);
  // A relation column op value that a key range of Table can use: Field
  // (a column of Table), Op and Value (an expression, an IN list, or an IN
  // sub-query); NullRelation for IS [NOT] NULL. Exact is cleared by a
  // relation that only narrows the range (a LIKE prefix).
  virtual bool GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                              bool& nullRelation, bool& exact, TnxSqlNode*& value,
                              TnxSqlRelOp& op, TnxSqlFieldProxy*& field);
  virtual bool RestrictsColumnOfTable(std::string_view) { return false; }
  // Column of Table = column of OtherTable (either order).
  virtual bool GetJoinColumns(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                              TnxSqlFieldProxy*& field, TnxSqlFieldProxy*& otherField,
                              TnxSqlTableProxy* otherTable);
  virtual bool IsBareExpression() const { return false; }
  // The predicate as one of these kinds, else nil: asked of every factor
  // a statement simplifies and binds.
  virtual TnxSqlCPSimple* AsSimple() noexcept { return nullptr; }
  virtual TnxSqlCPBetween* AsBetween() noexcept { return nullptr; }
  virtual TnxSqlCPIs* AsIs() noexcept { return nullptr; }
  virtual TnxSqlCPExists* AsExists() noexcept { return nullptr; }
  // "Type mismatch" unless Boolean.
  virtual void CheckResultType(TnxSqlContext* context, TnxFieldType required);
  virtual bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) = 0;
  virtual bool ForwardColumnHint(int32_t, int32_t) { return false; }
  // Frees the operands.
  virtual void Clear() = 0;
  virtual bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) = 0;
  virtual std::string GetColumnName(bool qualify) = 0;
  virtual const TnxLocaleDescriptor* GetLocale(TnxSqlContext*) { return nullptr; }
  // TRUE, FALSE or NULL (a bare expression: its value).
  virtual void Evaluate(TnxSqlContext* context, Variant& value) = 0;
  // Evaluate's value as a truth (NULL unknown, else read as a Boolean).
  virtual TnxSqlTruth EvaluateTruth(TnxSqlContext* context);
  virtual bool IsTruthValued(TnxSqlContext*) { return true; }
  virtual bool ComparesColumnWithConstant(std::string_view) { return false; }
  virtual bool CanUseIndexOn(TnxSqlContext*, TnxSqlTableProxy*) { return false; }
  virtual bool GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                              std::string& fieldName);
  virtual bool UsesOuterReference(TnxSqlContext* context) = 0;
  virtual bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) = 0;
  virtual bool IsBareColumnOf(TnxSqlContext* context, TnxSqlTableProxy* table, bool& direct,
                              TnxSqlFieldProxy*& field);
  virtual bool IsBareVariable(TnxSqlContext* context, std::string& name);
  virtual bool ReferencesColumnOfTable(std::string_view) { return false; }
  virtual bool IsValidCheckCondition() = 0;
  virtual bool ReferencesTable(std::string_view tableName) = 0;
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName) = 0;
  virtual bool DependsOnContext() = 0;
  virtual bool IsCostly() { return false; }
  virtual bool Simplify() = 0;
  // Clears the bound flag; classes reset their operands.
  virtual void ResetBinding();
  virtual void PrepareFilter(TnxSqlContext* context) = 0;

  // --- questions of the planner and the query rewrites, on the shapes
  // that answer them (false elsewhere)
  // Renames the column reference(s) of the predicate.
  virtual bool SetColumnName(std::string_view, std::string_view) { return false; }
  // A comparison of a column of Table with a row-independent value.
  virtual bool IsColumnFilter(TnxSqlContext*, TnxSqlTableProxy*) { return false; }
  // A comparison, operator 1 .. 10 with two operands and no ALL/ANY, one
  // side a lone column qualified with Table: a NULL there fails it.
  virtual bool RejectsNullsOf(std::string_view) { return false; }
  // A plain = between two lone columns, exactly one qualified with Table.
  virtual bool IsSelfCorrelatedEquality(std::string_view) { return false; }
  // A non-negated IN over a one-table sub-query whose tested operand is a
  // lone column qualified with Alias or unqualified.
  virtual bool GetInSubqueryLink(std::string_view, TnxSqlInSubqueryLink&) { return false; }
  // The full-text predicate.
  virtual bool IsContains() const { return false; }
  // A bound comparison of a stored number field of Table, read in place,
  // with a folded constant: the test of EvaluateTruth on a record's bytes.
  virtual bool GetStoredNumberTest(TnxSqlContext*, const TnxSqlTableProxy*,
                                   TnxSqlStoredNumberTest&) {
    return false;
  }
  // Bound comparisons of stored number fields of a filter's host record,
  // read in place, with folded constants, whose AND (in order) is
  // EvaluateTruth's answer, appended to Tests; false, with nothing
  // appended, for every other predicate.
  virtual bool GetHostNumberTests(TnxSqlContext*, std::vector<TnxSqlStoredNumberTest>&) {
    return false;
  }
  // EvaluateTruth's answer as a prefix test of a host record's text field
  // (NOT of the predicate in Negated); false for every other predicate.
  virtual bool GetHostPrefixTest(TnxSqlContext*, TnxSqlStoredPrefixTest&) { return false; }

  bool IsBound() const noexcept { return FBound; }

  // The comparison's type rule: "Type mismatch (%s <> %s) when comparing
  // %s " unless Left may meet Right (two options of the session).
  void CheckComparisonTypes(TnxFieldType left, TnxFieldType right, std::u16string_view text);

protected:
  // "1" for a session option of the statement's database proxy.
  bool SessionOptionSet(std::string_view name) const;
  // Clones an optional operand under this node.
  template <class T>
  std::unique_ptr<T> CloneOperand(const std::unique_ptr<T>& operand) {
    if (!operand) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(operand->Clone(this).release()));
  }
  // The folded value of a constant predicate.
  Variant FCached;
  bool FBound = false;
};

// ------------------------------------------------------ ALL / ANY clause

class TnxSqlAllOrAnyClause : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlAllOrAnyClause, "TnxSqlAllOrAnyClause")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlAllOrAnyClause() override;

  bool All = false;  // ALL, else ANY or SOME
  std::unique_ptr<TnxSqlRootNode> Subquery;
  TnxSqlRootNode* SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery);

  // The sub-query as a one-column sub-query of Type.
  void BindTo(TnxSqlContext* context, TnxFieldType type);
  // Value op ALL / ANY; TRUE, FALSE or NULL.
  void Compare(TnxSqlContext* context, TnxSqlRelOp op, Variant& result, const Variant& value);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // ALL (Boolean), the sub-query (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
};

// ------------------------------------------------------------ comparison

// left [op (right | ALL/ANY clause)]; operator 0 is a bare expression
// standing where a condition is expected.
class TnxSqlCPSimple : public TnxSqlCP {
  NX_SQL_NODE_CLASS(TnxSqlCPSimple, "TnxSqlCPSimple")
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPSimple() override;
  TnxSqlCPSimple* AsSimple() noexcept override { return this; }

  std::unique_ptr<TnxSqlSimpleExpression> Left;
  std::unique_ptr<TnxSqlSimpleExpression> Right;  // nil bare or with a clause
  std::unique_ptr<TnxSqlAllOrAnyClause> Clause;
  TnxSqlRelOp Operator = nxSqlRelNone;
  // Only places messages; neither copied nor streamed.
  PTokenEntry OperatorToken = nullptr;

  TnxSqlSimpleExpression* SetLeft(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlSimpleExpression* SetRight(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlAllOrAnyClause* SetClause(std::unique_ptr<TnxSqlAllOrAnyClause> clause);
  // Whether a native comparer of two columns was chosen by Bind.
  bool UsesNativeComparer() const noexcept { return FNative != nullptr; }
  // Whether Bind found both operands numbers read in place.
  bool ComparesNumbersInPlace() const noexcept { return FNumLeft != nullptr && !FNumDates; }
  // Whether Bind found both operands date-times read in place.
  bool ComparesDatesInPlace() const noexcept { return FNumLeft != nullptr && FNumDates; }
  // Whether Bind found a text column against a constant text, the column
  // read where it is stored.
  bool ComparesTextInPlace() const noexcept { return FText != nullptr; }

  // --- node
  void CheckConstant(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Left (node), operator (Integer 0 .. 10), right present (Integer 0/1)
  // and right, clause present (Integer 0/1) and clause.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  // --- predicate
  void Bind(TnxSqlContext* context) override;
  bool GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      bool& nullRelation, bool& exact, TnxSqlNode*& value, TnxSqlRelOp& op,
                      TnxSqlFieldProxy*& field) override;
  bool RestrictsColumnOfTable(std::string_view tableName) override;
  bool GetJoinColumns(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      TnxSqlFieldProxy*& field, TnxSqlFieldProxy*& otherField,
                      TnxSqlTableProxy* otherTable) override;
  bool IsBareExpression() const override { return Operator == nxSqlRelNone; }
  void CheckResultType(TnxSqlContext* context, TnxFieldType required) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  bool ForwardColumnHint(int32_t a, int32_t b) override;
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  std::string GetColumnName(bool qualify) override;
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  TnxSqlTruth EvaluateTruth(TnxSqlContext* context) override;
  bool IsTruthValued(TnxSqlContext* context) override;
  bool ComparesColumnWithConstant(std::string_view tableName) override;
  bool CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table,
                      std::string& fieldName) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool IsBareColumnOf(TnxSqlContext* context, TnxSqlTableProxy* table, bool& direct,
                      TnxSqlFieldProxy*& field) override;
  bool IsBareVariable(TnxSqlContext* context, std::string& name) override;
  bool ReferencesColumnOfTable(std::string_view tableName) override;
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
  bool RejectsNullsOf(std::string_view tableName) override;
  bool IsSelfCorrelatedEquality(std::string_view tableName) override;
  bool GetStoredNumberTest(TnxSqlContext* context, const TnxSqlTableProxy* table,
                           TnxSqlStoredNumberTest& test) override;
  bool GetHostNumberTests(TnxSqlContext* context,
                          std::vector<TnxSqlStoredNumberTest>& tests) override;
  // Bound, EvaluateTruth compares a number read in place (Varied) with a
  // constant: true with the two and the operator as it applies with the
  // constant on the right. While Varied is Ready, its CompareWith is the
  // truth; otherwise EvaluateTruth takes the Variant path. The three stand
  // until the predicate is bound again.
  bool GetNumberComparison(TnxSqlContext* context, TnxSqlNumericEval*& varied, TnxSqlRelOp& op,
                           const TnxSqlNumber*& constant);
  // Whether the comparison meets Operand, one of its two, without its
  // trailing blanks: a padded operand does, and a literal against one.
  bool TrimsOperand(TnxSqlContext* context, const TnxSqlNode* operand);
  // Value, read from Operand for a key, as the comparison that holds
  // Operand meets it: a CHAR column's keys are stored without the
  // trailing blanks that the comparison drops.
  static void KeyValueAsCompared(TnxSqlContext* context, const TnxSqlNode* operand,
                                 Variant& value);

private:
  // An operator, two operands, no clause.
  bool IsPlainComparison() const noexcept {
    return Operator >= nxSqlRelEqual && Operator <= nxSqlRelLast && Right && !Clause;
  }
  std::u16string OperatorText() const;
  // The comparison of the operands read in place (NumbersReady).
  TnxSqlTruth NumericTruth(TnxSqlContext* context);
  // Bind found both operands numbers and, for a variable among them, the
  // values there now are.
  bool NumbersReady(TnxSqlContext* context) {
    return FNumLeft && (!FNumChecked || (FNumLeft->Ready(context) && FNumRight->Ready(context)));
  }
  void CoerceRight(TnxSqlContext* context, TnxFieldType type);
  // Sets FText when one operand is a text column read in place and the
  // other a constant text, or FText and FTextOther for two such columns.
  void BindText(TnxSqlContext* context);
  // The comparison decided from the column's stored text; nothing when
  // only its Variant can answer (which then raises what it raises).
  std::optional<TnxSqlTruth> StoredTextTruth(TnxSqlContext* context);
  std::optional<TnxSqlTruth> StoredTextsTruth(TnxSqlContext* context);
  void CheckLocales(TnxSqlContext* context);
  // The trailing blanks each operand loses before they are compared.
  void GetTrims(TnxSqlContext* context, bool& left, bool& right);

  std::unique_ptr<TnxSqlNativeComparer> FNative;
  std::unique_ptr<InxSqlNativeField> FNativeLeft;
  std::unique_ptr<InxSqlNativeField> FNativeRight;
  // Both operands as numbers read in place, when Bind found them so.
  std::unique_ptr<TnxSqlNumericEval> FNumLeft;
  std::unique_ptr<TnxSqlNumericEval> FNumRight;
  bool FNumChecked = false;
  // One of the two a folded constant: its number, compared with the other
  // operand where that one is read (FNumConstantLeft: the left one is the
  // constant, the operator taken conversely).
  const TnxSqlNumber* FNumConstant = nullptr;
  TnxSqlNumericEval* FNumVaried = nullptr;
  bool FNumConstantLeft = false;
  // The two are date-times (day numbers), compared as such.
  bool FNumDates = false;
  // The right operand as a number where the left one is no number
  // operand (a function's value, say): a left value that holds a number
  // is compared with it without the right one's Variant.
  std::unique_ptr<TnxSqlNumericEval> FNumRightOnly;
  // A text column against a constant text: the column, the constant's
  // units (trimmed as the comparison trims them) and the order; Swapped
  // when the column is the right operand.
  std::unique_ptr<TnxSqlTextEval> FText;
  // The right column against the left one (FText), both read in place.
  std::unique_ptr<TnxSqlTextEval> FTextOther;
  // The left column's units, kept while the right one is converted.
  std::u16string FTextUnits;
  std::u16string FTextConstant;
  std::optional<TnxSqlTextOrder> FTextOrder;
  bool FTextTrim = false;
  bool FTextSwapped = false;
  const TnxLocaleDescriptor* FLeftLocale = nullptr;
  const TnxLocaleDescriptor* FRightLocale = nullptr;
  bool FLeftTrim = false;
  bool FRightTrim = false;
};

// --------------------------------------------------------------- BETWEEN

class TnxSqlCPBetween : public TnxSqlCP {
  NX_SQL_NODE_CLASS(TnxSqlCPBetween, "TnxSqlCPBetween")
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPBetween() override;
  TnxSqlCPBetween* AsBetween() noexcept override { return this; }

  bool Negated = false;
  std::unique_ptr<TnxSqlSimpleExpression> Tested;
  std::unique_ptr<TnxSqlSimpleExpression> High;
  std::unique_ptr<TnxSqlSimpleExpression> Low;

  TnxSqlSimpleExpression* SetTested(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlSimpleExpression* SetLow(std::unique_ptr<TnxSqlSimpleExpression> expression);
  TnxSqlSimpleExpression* SetHigh(std::unique_ptr<TnxSqlSimpleExpression> expression);

  void CheckConstant(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  int32_t GetSize(TnxSqlContext*) override { return 1; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // NOT (Boolean), tested, low, high (nodes).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  void Bind(TnxSqlContext* context) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  std::string GetColumnName(bool) override { return "BETWEEN"; }
  // The three-valued AND of tested >= low and tested <= high, then NOT.
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  TnxSqlTruth EvaluateTruth(TnxSqlContext* context) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool IsValidCheckCondition() override { return true; }
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool Simplify() override;
  void ResetBinding() override;
  void PrepareFilter(TnxSqlContext* context) override;
  bool SetColumnName(std::string_view tableName, std::string_view columnName) override;
  // Neither bound is the NULL literal (a split would compare with it).
  bool CanSplit();
  // Whether Bind found the three operands numbers read in place.
  bool ComparesNumbersInPlace() const noexcept { return FNumTested != nullptr; }
  // Without NOT: tested >= low, then tested <= high.
  bool GetHostNumberTests(TnxSqlContext* context,
                          std::vector<TnxSqlStoredNumberTest>& tests) override;

private:
  // The two comparisons' AND, before NOT, of the operands read in place.
  TnxSqlTruth NumericTruth(TnxSqlContext* context);
  bool NumbersReady(TnxSqlContext* context) {
    return FNumTested && (!FNumChecked || (FNumTested->Ready(context) && FNumLow->Ready(context) &&
                                           FNumHigh->Ready(context)));
  }
  std::unique_ptr<TnxSqlNumericEval> FNumTested;
  std::unique_ptr<TnxSqlNumericEval> FNumLow;
  std::unique_ptr<TnxSqlNumericEval> FNumHigh;
  bool FNumChecked = false;
  // Both bounds folded constants: their numbers.
  const TnxSqlNumber* FNumLowConstant = nullptr;
  const TnxSqlNumber* FNumHighConstant = nullptr;
};

// -------------------------------------------------------------------- IS

inline constexpr int32_t nxSqlIsNull = 0;
inline constexpr int32_t nxSqlIsTrue = 1;
inline constexpr int32_t nxSqlIsFalse = 2;
inline constexpr int32_t nxSqlIsUnknown = 3;

// tested IS [NOT] NULL | TRUE | FALSE | UNKNOWN; never NULL itself. In its
// field-null mode (an IS [NOT] NULL of a plain column, set by folding) it
// reads the column's null flag directly.
class TnxSqlCPIs : public TnxSqlCP {
  NX_SQL_NODE_CLASS(TnxSqlCPIs, "TnxSqlCPIs")
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPIs() override;
  TnxSqlCPIs* AsIs() noexcept override { return this; }

  int32_t Kind = nxSqlIsNull;
  bool Negated = false;
  std::unique_ptr<TnxSqlSimpleExpression> Tested;
  TnxSqlSimpleExpression* SetTested(std::unique_ptr<TnxSqlSimpleExpression> expression);

  // Turns the field-null mode on when the test is IS [NOT] NULL of a
  // plain column; "Internal error" when that column has no field.
  bool EnterFieldNullMode(TnxSqlContext* context);
  bool InFieldNullMode() const noexcept { return FFieldNullMode; }

  void CheckConstant(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  int32_t GetSize(TnxSqlContext*) override { return 1; }
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Kind (Integer 0 .. 3), tested (node), NOT (Boolean).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  void Bind(TnxSqlContext* context) override;
  bool GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      bool& nullRelation, bool& exact, TnxSqlNode*& value, TnxSqlRelOp& op,
                      TnxSqlFieldProxy*& field) override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  std::string GetColumnName(bool) override { return "IS"; }
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  bool CanUseIndexOn(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool IsValidCheckCondition() override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool Simplify() override;
  void ResetBinding() override;
  void PrepareFilter(TnxSqlContext* context) override;
  bool SetColumnName(std::string_view tableName, std::string_view columnName) override;

private:
  bool FFieldNullMode = false;
  TnxSqlFieldProxy* FField = nullptr;
  // The NULL or Boolean literal a key relation compares with; built once.
  std::unique_ptr<TnxSqlSimpleExpression> FKeyValue;
};

// ------------------------------------------------- sub-query predicates

// Common to the predicates whose only operands are a sub-query and
// perhaps a tested expression.
class TnxSqlCPSubqueryBase : public TnxSqlCP {
public:
  using TnxSqlCP::TnxSqlCP;
  ~TnxSqlCPSubqueryBase() override;

  std::unique_ptr<TnxSqlRootNode> Subquery;
  TnxSqlRootNode* SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery);

  TnxFieldType GetFieldType(TnxSqlContext*) override { return nxtBoolean; }
  int32_t GetSize(TnxSqlContext*) override { return 1; }
  bool CollectColumnsOfTable(std::string_view, TStringList&) override { return false; }
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  bool UsesOuterReference(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext*, bool) override { return false; }
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool Simplify() override;
  void ResetBinding() override;
  void PrepareFilter(TnxSqlContext* context) override;

protected:
  // The sub-query's evaluation; "Method not implemented" before a SELECT
  // that answers it is there.
  InxSqlSubquery& SubqueryOps() const;
  std::u16string SubqueryText() const;

private:
  mutable TnxSqlSubqueryOpsCache FOps;
};

class TnxSqlCPExists : public TnxSqlCPSubqueryBase {
  NX_SQL_NODE_CLASS(TnxSqlCPExists, "TnxSqlCPExists")
  using TnxSqlCPSubqueryBase::TnxSqlCPSubqueryBase;
  TnxSqlCPExists* AsExists() noexcept override { return this; }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The sub-query (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  std::string GetColumnName(bool) override { return "EXISTS"; }
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  bool IsValidCheckCondition() override;
  bool IsCostly() override;
};

class TnxSqlCPUnique : public TnxSqlCPSubqueryBase {
  NX_SQL_NODE_CLASS(TnxSqlCPUnique, "TnxSqlCPUnique")
  using TnxSqlCPSubqueryBase::TnxSqlCPSubqueryBase;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The table expression (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  std::string GetColumnName(bool) override { return "UNIQUE"; }
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  bool IsValidCheckCondition() override { return true; }
};

inline constexpr int32_t nxSqlMatchPlain = 0;
inline constexpr int32_t nxSqlMatchPartial = 1;
inline constexpr int32_t nxSqlMatchFull = 2;

class TnxSqlCPMatch : public TnxSqlCPSubqueryBase {
  NX_SQL_NODE_CLASS(TnxSqlCPMatch, "TnxSqlCPMatch")
  using TnxSqlCPSubqueryBase::TnxSqlCPSubqueryBase;
  ~TnxSqlCPMatch() override;

  int32_t Kind = nxSqlMatchPlain;
  bool Unique = false;
  std::unique_ptr<TnxSqlSimpleExpression> Tested;
  TnxSqlSimpleExpression* SetTested(std::unique_ptr<TnxSqlSimpleExpression> expression);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Kind (Integer 0 .. 2), UNIQUE (Boolean), tested and sub-query
  // (optional nodes).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Bind(TnxSqlContext* context) override;
  void Clear() override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  std::string GetColumnName(bool) override { return "MATCH"; }
  void Evaluate(TnxSqlContext* context, Variant& value) override;
  bool IsValidCheckCondition() override { return true; }
  bool IsCostly() override { return true; }
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool Simplify() override;
  void ResetBinding() override;
};

}  // namespace nx
