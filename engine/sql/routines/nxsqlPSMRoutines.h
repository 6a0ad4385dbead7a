// Stored routines as statements: CREATE FUNCTION and CREATE PROCEDURE
// check a routine and store the statement node itself in the database's
// routine dictionary; a routine read back from there is the same node,
// which later runs the body. DROP ROUTINE removes one after asking every
// other stored object whether it uses the name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlAbstractFunc.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDDLBase.h"
#include "nxsqlParmDef.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableRef.h"
#include "nxsqlValues.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlTableProxy;
class TnxVariantList;

// Routine characteristics.
inline constexpr uint8_t nxSqlNullCallNone = 0;
inline constexpr uint8_t nxSqlReturnsNullOnNullInput = 1;
inline constexpr uint8_t nxSqlCalledOnNullInput = 2;
inline constexpr uint8_t nxSqlNoSql = 0;
inline constexpr uint8_t nxSqlContainsSql = 1;
inline constexpr uint8_t nxSqlReadsSqlData = 2;
// nxSqlModifiesSqlData (3) is in nxsqlAbstractFunc.h.
inline constexpr uint8_t nxSqlLanguageSql = 0;
inline constexpr uint8_t nxSqlLanguageClr = 1;

// DROP ROUTINE's kinds.
inline constexpr uint8_t nxSqlDropRoutine = 0;
inline constexpr uint8_t nxSqlDropProcedure = 1;
inline constexpr uint8_t nxSqlDropFunction = 2;

// What both kinds of routine hold besides their body.
struct TnxSqlRoutineCharacteristics {
  uint8_t NullCall = nxSqlNullCallNone;
  uint8_t DataAccess = nxSqlContainsSql;
  uint8_t Language = nxSqlLanguageSql;
  bool Deterministic = false;
};

using TnxSqlParmDefList = std::vector<std::unique_ptr<TnxSqlParmDef>>;

// The function as a node. A function read from the dictionary is handed
// out by the resolvers and freed by its Release.
class TnxSqlCREATEFUNC : public TnxSqlCREATE, public TnxSqlAbstractFunc {
  NX_SQL_NODE_CLASS(TnxSqlCREATEFUNC, "TnxSqlCREATEFUNC")
  explicit TnxSqlCREATEFUNC(TnxSqlNode* parent);
  ~TnxSqlCREATEFUNC() override;

  // --- declared
  TnxSqlName FunctionName;
  // Not stored.
  TnxSqlName DatabaseName;
  TnxSqlWideName Description;
  TnxSqlParmDefList Params;
  // The result type's own character set, code page, collation and locale
  // (not stored).
  std::string ResultCharSetName;
  int32_t ResultCodePage = 0;
  std::string ResultCollationName;
  int32_t ResultLocaleId = 0;
  int32_t ResultSizeValue = 0;
  // RETURNS TABLE.
  bool ReturnsTableDeclared = false;
  TnxSqlRoutineCharacteristics Characteristics;
  // The whole CREATE FUNCTION text.
  std::u16string Source;
  // The engine version the stored form was written by (read back only).
  int32_t StoredVersion = 0;

  // At most one of the three; none for EXTERNAL.
  std::unique_ptr<TnxSqlStatementBlock> Body;
  std::unique_ptr<TnxSqlCondExp> ReturnExpression;
  std::unique_ptr<TnxSqlSELECT> ReturnQuery;

  // Appends a parameter (mode IN); "Duplicate name in parameter
  // list:\"%s\" %s" for a name there already, ignoring case.
  TnxSqlParmDef& AddParam(std::string_view name, TnxFieldType type,
                          const TnxSqlLiteral* defaultLiteral, int32_t defaultKind,
                          int32_t locale, std::string_view collationName, int32_t codePage,
                          std::string_view charSetName, int32_t size, int32_t decimals);
  void SetResultType(TnxFieldType type, int32_t size, int32_t decimals, int32_t locale,
                     std::string_view collationName, int32_t codePage,
                     std::string_view charSetName);
  // Parameters, the body's DECLAREs (a name met again ignored) and
  // "$$RESULT$$"; built on the first call and kept.
  const std::vector<TnxSqlContext::TDeclaration>& BuildVariableList();
  // That list in a context's order, shared with the contexts of the calls.
  const TnxSqlContext::TLayout& VariableLayout() {
    if (!FVariablesBuilt) BuildVariableList();
    return FLayout;
  }
  // Each parameter's index in that list.
  const std::vector<int32_t>& ParamSlots() {
    if (!FVariablesBuilt) BuildVariableList();
    return FParamSlots;
  }

  // --- the function
  int32_t ParamCount() override { return int32_t(Params.size()); }
  int32_t ResultSize() override { return ResultSizeValue; }
  bool IsDeterministic() override { return Characteristics.Deterministic; }
  // The value of a call inside an expression, in a context of its own: a
  // body's non-zero code raises EnxSqlDatabaseProxyException.
  void Evaluate(TnxVariantList* arguments, TnxSqlFieldRef* caller, Variant& value,
                TnxSqlContext* context) override;
  // A RETURN expression whose every value is a number or NULL answers
  // without a Variant once a first call has bound it.
  bool MayAnswerNumbers() const override { return ReturnExpression && !Body && !ReturnQuery; }
  bool AnswersNumbers() const override { return FReturnNumber != nullptr; }
  bool EvaluateNumber(TnxVariantList* arguments, TnxSqlContext* caller,
                      TnxSqlNumber& number) override;
  // In the kept context only (no call of the function in progress): a
  // nested call answers false and goes through the argument list.
  bool EvaluateStoredNumbers(TnxSqlNumericEval* const* arguments, TnxSqlContext* caller,
                             TnxSqlNumber& number, bool& known) override;
  // Frees the node.
  void Release() override;
  const TnxSqlParmDef* GetParam(int32_t index) const override;
  bool IsUserFunction() const override { return true; }
  uint8_t DataAccessKind() const override { return Characteristics.DataAccess; }
  // Every RETURN of the body returns a query and there is one; without a
  // body, a RETURN query is set.
  bool ReturnsTable() const override;
  void SetDatabaseProxy(TnxSqlDatabaseProxy* proxy) override {
    // Told again before every call: nothing to pass on when it is the same.
    if (proxy == DatabaseProxy() && ChildRootCount() == 0) return;
    TnxSqlRootNode::SetDatabaseProxy(proxy);
  }
  void SetNameAndDescription(std::u16string_view name, std::u16string_view description) override;

  // --- the statement
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override { return u"TnxSqlCREATEFUNC.ToString - not impl"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  // The body is not prepared when the function is created.
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view tableName) override;
  bool Simplify() override;
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

  // --- calls (each in a context of its own, one nesting level deep)
  // The run for CALL and for a bare invocation: the body's (or the RETURN
  // query's) cursor goes to the caller; a RETURN expression's value is the
  // result code.
  TnxResult RunForCall(TnxSqlContext* caller, TnxVariantList* arguments, bool& live,
                       TnxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);
  // A new proxy on the function's rows, owned by this node until it is
  // handed over or freed elsewhere (then this node forgets it).
  TnxSqlTableProxy* ExecuteTableFunction(TnxSqlContext* caller, TnxVariantList* arguments);
  TnxSqlTableProxy* ResultProxy() const noexcept { return FResultProxy.Get(); }
  // NewOwner becomes the result proxy's owner; this node keeps the link.
  void HandOverResult(TnxSqlNode* newOwner) noexcept;

private:
  void CheckReturns() const;
  // The RETURN expression's value; after a first evaluation straight from
  // the node that holds it when the layers above only pass it on.
  void ReturnValue(TnxSqlContext& context, Variant& value);
  void ForgetReturnValue() noexcept {
    FReturnPassTried = false;
    FReturnValue = nullptr;
    FReturnFactor = nullptr;
    FReturnNumber.reset();
  }
  bool FReturnPassTried = false;
  TnxSqlSimpleExpression* FReturnValue = nullptr;
  TnxSqlFac* FReturnFactor = nullptr;
  std::unique_ptr<TnxSqlNumericEval> FReturnNumber;
  std::vector<TnxSqlContext::TDeclaration> FVariables;
  TnxSqlContext::TLayout FLayout;
  std::vector<int32_t> FParamSlots;
  bool FVariablesBuilt = false;
  // No variable declares a default and no parameter a locale: a call
  // that binds numbers leaves its context as the next call needs it.
  bool FPlainVariables = false;
  // The context of the last call that ended, for the next.
  std::unique_ptr<TnxSqlContext> FSpareContext;
  std::unique_ptr<TnxSqlParmDef> FResultVariable;
  // The kept context can serve this call (see EvaluateNumber).
  bool KeptContextReady() {
    return FPlainVariables && FSpareContext && FSpareContext->HasLayout(VariableLayout());
  }
  // A call in the kept context, false when Bind(context, bytes, anyNull)
  // gives it up: Bind sets the parameters, AnyNull when one is NULL and
  // Bytes when a value may hold bytes.
  template <class TBind>
  bool KeptNumberCall(TnxSqlContext* caller, TnxSqlNumber& number, bool& known, TBind&& bind);
  // Last: the proxy goes before the nodes it was made from.
  TnxSqlTableProxyLink FResultProxy;
};

class TnxSqlCREATEPROC : public TnxSqlCREATE, public TnxSqlRoutineObject {
  NX_SQL_NODE_CLASS(TnxSqlCREATEPROC, "TnxSqlCREATEPROC")
  explicit TnxSqlCREATEPROC(TnxSqlNode* parent);
  ~TnxSqlCREATEPROC() override;

  std::unique_ptr<TnxSqlStatementBlock> Body;
  TnxSqlWideName Description;
  TnxSqlName ProcedureName;
  // Not stored.
  TnxSqlName DatabaseName;
  TnxSqlParmDefList Params;
  int32_t StoredVersion = 0;
  std::u16string Source;
  TnxSqlRoutineCharacteristics Characteristics;

  // The default locale of the session that created the procedure; nil
  // before it is created.
  const TnxLocaleDescriptor* Locale() const noexcept { return FLocale.get(); }
  void SetLocaleId(uint32_t locale);

  int32_t GetParamCount() const noexcept { return int32_t(Params.size()); }
  const TnxSqlParmDef* GetParam(int32_t index) const;
  // As the function's, with the mode.
  TnxSqlParmDef& AddParam(std::string_view name, TnxFieldType type,
                          const TnxSqlLiteral* defaultLiteral, int32_t defaultKind,
                          int32_t locale, std::string_view collationName, int32_t codePage,
                          std::string_view charSetName, int32_t size, int32_t decimals,
                          uint8_t mode);
  // Parameters and the body's DECLAREs; built once.
  const std::vector<TnxSqlContext::TDeclaration>& BuildVariableList();
  const TnxSqlContext::TLayout& VariableLayout() {
    if (!FVariablesBuilt) BuildVariableList();
    return FLayout;
  }

  void Release() override;

  // Runs the body in a context of its own whose locale is the procedure's
  // and whose time is the caller's. Arguments (nil: none) set the
  // parameters; OUT and INOUT values are written back into them whatever
  // the result code, and nothing when the body raises.
  TnxResult Run(TnxSqlContext* caller, TnxVariantList* arguments, bool& live,
                TnxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);

  int32_t GetStreamVersion() const override { return 2; }
  // Not copyable, not comparable: both raise.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "CREATE PROCEDURE name(parameter names) AS body".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override;
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

private:
  std::unique_ptr<TnxLocaleDescriptor> FLocale;
  std::vector<TnxSqlContext::TDeclaration> FVariables;
  TnxSqlContext::TLayout FLayout;
  bool FVariablesBuilt = false;
  // The context of the last call that ended, for the next.
  std::unique_ptr<TnxSqlContext> FSpareContext;
};

class TnxSqlDROPROUTINE : public TnxSqlDROP {
  NX_SQL_NODE_CLASS(TnxSqlDROPROUTINE, "TnxSqlDROPROUTINE")
  using TnxSqlDROP::TnxSqlDROP;

  TnxSqlName RoutineName;
  TnxSqlName DatabaseName;
  bool IfExists = false;
  // Cleared only by NORESTRICT, which DROP ROUTINE alone honours.
  bool Restrict = true;
  // Not stored: read back as ROUTINE.
  uint8_t Kind = nxSqlDropRoutine;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Database name, routine name, IF EXISTS, restrict.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "DROP ROUTINE [db.]name[ IF EXISTS]" whatever the kind.
  std::u16string GetSqlText() const override;
  void Unprepare() override {}
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

  // Refuses when a trigger, another function or procedure, or a view uses
  // the name.
  static void CheckDependencies(TnxSqlDatabaseProxy& database, std::string_view name);
};

// CALL name(arguments) of a procedure, or name(arguments) of a function
// (as a statement or inside TABLE (...)). Loads its routine on first use
// and keeps it, under this node, until Unprepare.
class TnxSqlExecStatement : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlExecStatement, "TnxSqlExecStatement")
  explicit TnxSqlExecStatement(TnxSqlNode* parent);
  ~TnxSqlExecStatement() override;

  TnxSqlName RoutineName;
  TnxSqlName DatabaseName;
  // Set for a bare invocation, which calls a function.
  bool FunctionCall = false;
  std::vector<std::unique_ptr<TnxSqlSimpleExpression>> Arguments;

  // Moves the argument under this node.
  void AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument);
  // The call's cursor as a table owned by this node, made once per run of
  // the context.
  TnxSqlTableProxy* OpenResultTable(TnxSqlContext* context);

  // Not copyable, not comparable: all three raise.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Database name, routine name, argument count, each argument, the
  // function-call flag as a byte.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // "CALL [db.]name(arguments)".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  void Prepare(bool, TnxSqlContext*) override {}
  // An argument's table, or the routine's name (callers of a routine are
  // found so).
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool Simplify() override { return false; }
  void Unprepare() override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;

private:
  TnxSqlDatabaseProxy& TargetDatabase();
  void LoadProcedure();
  void LoadFunction();
  // The SQL-data access of the nearest routine above, else MODIFIES.
  uint8_t CallingAccess() const;
  void CheckArgumentCount(int32_t declared) const;
  // One entry per parameter; OUT parameters given a variable get NULL.
  void BuildArguments(TnxSqlContext* context, TnxVariantList& list,
                      const std::vector<const TnxSqlParmDef*>& params);
  TnxResult CallProcedure(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                          int32_t& rowsRead, int32_t& rowsAffected);
  void FreeRoutines() noexcept;

  std::unique_ptr<TnxSqlCREATEPROC> FProcedure;
  // Released, not deleted: a built-in function is a shared prototype.
  TnxSqlAbstractFunc* FFunction = nullptr;
  TnxSqlTableProxyLink FResultTable;
  uint64_t FResultRun = 0;
};

// Whether a value of the actual type may pass to a parameter of the
// formal type; the range rows compare the value (NULL passes, a value
// that is no number does not).
bool nxSqlArgumentFits(TnxFieldType formal, TnxFieldType actual, const Variant& value);

// Procedure first, then function, read under the dictionary's lock; nil
// for an unknown name when MayBeMissing, else "A stored procedure with the
// name %s does not exist". The caller owns the node.
std::unique_ptr<TnxSqlRootNode> nxSqlLoadRoutine(TnxSqlDatabaseProxy& database,
                                                 std::string_view name, bool mayBeMissing);

}  // namespace nx
