// A name inside an expression: a column (qualified or not), a local
// variable, a host field of a filter or check, or a call name(arguments).
// The reference decides what the name stands for the first time it is
// asked for its type or value and keeps the answer until Unbind. For an
// unqualified, unquoted name a function of that name comes first, then a
// table column, a host field and a local variable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlAbstractFunc.h"
#include "nxsqlColumns.h"
#include "nxsqlContext.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlVariantList.h"
#include "nxsqlNode.h"

namespace nx {

class TnxSqlTableProxy;

class TnxSqlFieldRef : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlFieldRef, "TnxSqlFieldRef")
  TnxSqlFieldRef* AsFieldRef() noexcept override { return this; }
  explicit TnxSqlFieldRef(TnxSqlNode* parent) : TnxSqlNode(parent) {}
  ~TnxSqlFieldRef() override;

  // --- names
  std::string GetFieldName() const { return FName.Get(); }
  // A new text drops the token; a text in double quotes marks the name
  // quoted.
  void SetFieldName(std::string_view name);
  void SetFieldToken(PTokenEntry token);
  std::string GetTableName() const { return FTable.Get(); }
  void SetTableName(std::string_view name) { FTable.Set(name); }
  void SetTableToken(PTokenEntry token) { FTable.SetToken(token); }
  // The name ahead of the qualifier of a three-part name; kept for the
  // query rewriting only (neither compared nor streamed).
  std::string GetDatabaseName() const { return FDatabase.Get(); }
  void SetDatabaseName(std::string_view name) { FDatabase.Set(name); }
  void SetDatabaseToken(PTokenEntry token) { FDatabase.SetToken(token); }
  bool IsQuoted() const noexcept { return FQuoted; }
  void SetQuoted(bool value) noexcept { FQuoted = value; }
  // table.*
  bool AllColumns = false;
  // References the SELECT makes itself never resolve to functions.
  bool ColumnOnly = false;
  std::string GetPositionText() const { return TokenPositionText(FName.Token()); }

  // --- arguments
  TnxSqlSimpleExpression* AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument);
  int32_t GetArgCount() const noexcept { return int32_t(FArguments.size()); }
  TnxSqlSimpleExpression* GetArgument(int32_t index) const { return FArguments.at(size_t(index)).get(); }
  bool HasArgumentList() const noexcept { return FHasArgumentList; }
  void MarkArgumentList() noexcept { FHasArgumentList = true; }

  // --- resolution
  // Decides what the name stands for (once). Without RaiseIfMissing the
  // failures of the column, host field and variable lookups are dropped
  // and the reference stays unresolved.
  void Resolve(TnxSqlContext* context, bool raiseIfMissing);
  bool IsResolved() const noexcept { return FResolved; }
  // Back to unresolved: arguments unbound, field dropped, function
  // released.
  void Unbind();
  // The column's field; nil for variables, host fields and functions.
  TnxSqlFieldProxy* GetField(TnxSqlContext* context, bool raise);
  // The bound field of a column reference that must have one.
  TnxSqlFieldProxy& RequiredField(TnxSqlContext* context);
  // The field bound now, without resolving; nil when unbound.
  TnxSqlFieldProxy* BoundField() const noexcept { return FField; }
  // Rebinds the column to another field (group scans).
  void SetField(TnxSqlFieldProxy* field) noexcept { FField = field; }
  TnxSqlAbstractFunc* GetFunction() const noexcept { return FFunction; }
  bool IsVariable() const noexcept { return FVariable; }
  int32_t HostFieldIndex() const noexcept { return FHostField; }

  // --- values
  void GetValue(TnxSqlContext* context, Variant& value);
  // The value of a call whose function AnswersNumbers, as a number; false
  // for NULL. Inline: a condition asks it per row.
  bool CallNumber(TnxSqlContext* context, TnxSqlNumber& number) {
    if (bool known = false; !FDirectArguments.empty()) {
      // As PrepareCall tells it.
      FFunction->SetDatabaseProxy(Root() ? Root()->DatabaseProxy() : nullptr);
      if (FFunction->EvaluateStoredNumbers(FDirectArguments.data(), context, number, known))
        return known;
    }
    return CallNumberThroughList(context, number);
  }
  // A variable's value where the context keeps it; nil when the context
  // has no such variable or its declaration pads text (GetValue then
  // raises or builds the value).
  const Variant* StoredVariable(TnxSqlContext* context) {
    // Read twice per comparison (its kind, then its number): found once
    // per layout of the context's variables, not again in each statement
    // of a loop or each call of a routine.
    if (context == FStoredContext && context->VariablesStamp() == FStoredStamp) return FStored;
    return FindStoredVariable(context);
  }
  // StoredVariable of a reference resolved to a variable; nil for any
  // other (GetValue then reads as it does).
  const Variant* ResolvedVariable(TnxSqlContext* context) {
    return FResolved && FVariable ? StoredVariable(context) : nullptr;
  }
  bool IsNull(TnxSqlContext* context);
  // Only for the memo, short, null-terminated, wide and wide-memo types.
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context);

  // --- tree queries
  bool IsConstantValue(TnxSqlContext* context, bool columnsCountAsConstant);
  bool IsOuterReference(TnxSqlContext* context);
  // An ancestor is an aggregate.
  bool InAggregate() const;
  // A select list is met above before any statement root.
  bool InSelectionList() const;
  bool IsVariableOrHostField();
  bool ContainsColumnRef();
  bool IsAggregateCall(bool strict);
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool GetVariableName(TnxSqlContext* context, std::string& name);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool RefersToTableField(TnxSqlContext* context, TnxSqlTableProxy* table,
                          TnxSqlFieldProxy*& field, bool& direct, bool allowFunction,
                          bool raiseIfMissing);
  // UPPER(x): the argument; "UPPER expression is empty" without arguments.
  bool IsUpperCall(TnxSqlSimpleExpression*& argument);
  // Type mismatch unless the reference's type may go into the target.
  void CheckAssignableTo(TnxSqlContext* context, TnxFieldType target);
  bool CollectColumnOf(std::string_view tableName, TStringList& names);
  std::string GetDisplayName(bool withTable, bool quoteWhenNeeded) const;
  // The argument check of user functions: "Type mismatch between formal
  // and actual argument..." unless the declared type takes the actual one.
  static void CheckArgumentType(TnxFieldType declared, TnxFieldType actual,
                                std::string_view positionText, std::string_view expressionText);

  // --- node slots
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  // Name, qualifier (AnsiStrings), argument count, each argument.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  void EnsureResolved(TnxSqlContext* context);
  void ReleaseFunction() noexcept;
  // Steps after the function lookup; Variable is the variable mark. The
  // position text is made only for a message.
  void ResolveName(TnxSqlContext* context, bool raiseIfMissing, bool variable,
                   const std::string& name);
  void ResolveFunction(TnxSqlRoutineObject* object, const std::string& name,
                       TnxSqlContext* context);
  void CallFunction(TnxSqlContext* context, Variant& value);
  // The arguments' values into the list the function is given; the
  // function told the statement's database.
  void PrepareCall(TnxSqlContext* context);
  // CallNumber through the argument list; after the first call, when
  // every argument passes on a stored number column, the next calls read
  // each where its record keeps it, straight into its parameter.
  bool CallNumberThroughList(TnxSqlContext* context, TnxSqlNumber& number);
  void BindDirectCall(TnxSqlContext* context);
  // The variable's index in the context, found by name once per layout;
  // -1 when the context has no such variable.
  int32_t VariableIndex(TnxSqlContext* context);
  const Variant* FindStoredVariable(TnxSqlContext* context);

  TnxSqlName FName;
  TnxSqlName FTable;
  TnxSqlName FDatabase;
  TnxSqlArgumentList FArguments;
  bool FHasArgumentList = false;
  bool FQuoted = false;
  bool FResolved = false;
  bool FVariable = false;
  bool FIsOuter = false;
  int32_t FHostField = -1;
  TnxFieldType FType = nxtBoolean;
  int32_t FSize = 0;
  int32_t FDecimals = 0;
  TnxSqlFieldProxy* FField = nullptr;
  TnxSqlAbstractFunc* FFunction = nullptr;
  const TnxLocaleDescriptor* FLocale = nullptr;
  std::unique_ptr<TnxVariantList> FArgumentValues;
  // The arguments' readers of a direct call (none: the list), bound once.
  std::vector<std::unique_ptr<TnxSqlNumericEval>> FDirectReaders;
  std::vector<TnxSqlNumericEval*> FDirectArguments;
  bool FDirectTried = false;
  TnxSqlContext::TVariableSlot FVariableSlot;
  // What StoredVariable answered last, and for which context and layout
  // of its variables: they stay where they are while it stands.
  const TnxSqlContext* FStoredContext = nullptr;
  uint64_t FStoredStamp = 0;
  const Variant* FStored = nullptr;
};

}  // namespace nx
