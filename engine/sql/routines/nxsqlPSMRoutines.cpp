/*
 * Keeps CREATE FUNCTION, CREATE PROCEDURE and DROP ROUTINE as statement nodes, and loads stored
 * routines back as such nodes. A create node gathers parameters and a body, checks itself in
 * Execute, and is handed to the resolver of the target database's dictionary. The lock on that
 * dictionary is taken before the name lookup and held until the store, delete or read is done.
 * SaveToStream and LoadFromStream of a class must agree field by field. The variable lists are
 * built once and cached, and they hold raw pointers into the node's own parameters, so replacing
 * those parameters must also drop the cache.
 */
#include "nxsqlPSMRoutines.h"

#include <algorithm>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllComponent.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlInsert.h"
#include "nxsqlOrderItems.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlTableExp.h"
#include "nxsqlUpdateDelete.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

// Code page 0 is passed for the conversion, the same value SetNameAndDescription uses in the other
// direction.
std::u16string RtWide(std::string_view text) { return AnsiToWide(text, 0); }

[[noreturn]] void RtRaisePsm(const std::string& message) {
  throw EnxSqlPSMException::CreateNoCodeMsg(message);
}

// A field type read from a stream.
TnxFieldType RtReadFieldType(TnxSqlPSMReader& reader) {
  // The range is tested on the raw integer before the cast, so a damaged record cannot yield an
  // enum value beyond nxtLastFieldType.
  const int32_t type = reader.ReadInteger();
  if (type < 0 || type > nxtLastFieldType) TnxSqlPSMReader::RaiseIncompatible();
  return TnxFieldType(type);
}

// A one-byte code stored as an integer, checked against its range.
uint8_t RtReadCode(TnxSqlPSMReader& reader, int32_t highest) {
  // The upper bound is inclusive. With highest 3, a stored 3 is accepted, while 4 and -1 are both
  // refused; testing after the narrowing would let 256 pass as 0.
  const int32_t value = reader.ReadInteger();
  if (value < 0 || value > highest) TnxSqlPSMReader::RaiseIncompatible();
  return uint8_t(value);
}

// Shared by functions and procedures. The reference returned stays valid when the list grows,
// because the list holds owning pointers and only those are moved. The name token serves just to
// give the position in the duplicate-name message.
TnxSqlParmDef& RtAddParam(TnxSqlParmDefList& params, PTokenEntry nameToken,
                          std::string_view name, TnxFieldType type,
                          const TnxSqlLiteral* defaultLiteral, int32_t defaultKind,
                          int32_t locale, std::string_view collationName, int32_t codePage,
                          std::string_view charSetName, int32_t size, int32_t decimals,
                          uint8_t mode, TnxSqlNode* owner) {
  // The duplicate test runs before anything is built, so a refused name leaves the list as it was.
  // Names are compared with nxSqlSameName, as in the other lookups here.
  for (const auto& param : params)
    if (nxSqlSameName(param->Name, name))
      throw Exception(Format("Duplicate name in parameter list:\"%s\" %s", std::string(name),
                             TokenPositionText(nameToken)));
  auto param = std::make_unique<TnxSqlParmDef>();
  param->Name = std::string(name);
  param->FieldType = type;
  param->Size = size;
  param->Decimals = decimals;
  param->Locale = locale;
  param->CollationName = std::string(collationName);
  param->CodePage = codePage;
  param->CharSetName = std::string(charSetName);
  param->DefaultKind = defaultKind;
  param->Mode = mode;
  // The literal is cloned under the owner, so the parameter has its own copy and the caller keeps
  // the one it passed. Without a literal, DefaultKind alone describes the default.
  if (defaultLiteral)
    param->DefaultLiteral.reset(
        static_cast<TnxSqlLiteral*>(defaultLiteral->Clone(owner).release()));
  params.push_back(std::move(param));
  return *params.back();
}

// The target is emptied first, so the two arguments must be different lists.
void RtCloneParams(const TnxSqlParmDefList& from, TnxSqlParmDefList& to) {
  to.clear();
  for (const auto& param : from) to.push_back(param->Clone());
}

// Parameters are compared by position: the same definitions in another order count as different.
bool RtParamsEqual(const TnxSqlParmDefList& a, const TnxSqlParmDefList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->Equals(*b[i])) return false;
  return true;
}

// Name ... locale, code page; the mode after the decimals for procedures.
void RtWriteParams(TnxSqlPSMWriter& writer, const TnxSqlParmDefList& params, bool withMode) {
  // RtReadParams reads these fields in exactly this order. A change here needs the same change
  // there and in the minimum record sizes it passes to ReadCount.
  writer.WriteInteger(int32_t(params.size()));
  for (const auto& param : params) {
    writer.WriteString(param->Name);
    writer.WriteInteger(int32_t(param->FieldType));
    writer.WriteInteger(param->Size);
    writer.WriteInteger(param->Decimals);
    if (withMode) writer.WriteInteger(param->Mode);
    writer.WriteString(param->CharSetName);
    writer.WriteString(param->CollationName);
    writer.WriteInteger(param->Locale);
    writer.WriteInteger(param->CodePage);
  }
}

// Calls Add(name, type, size, decimals, mode, character set, collation,
// locale, code page) for each stored parameter. A name stored twice is a
// damaged record (15498), not a definition error.
template <class TAdd>
void RtReadParams(TnxSqlPSMReader& reader, bool withMode, const TnxSqlParmDefList& added,
                  TAdd&& add) {
  // Three text lengths and five or six integers at least.
  const int32_t count = reader.ReadCount(withMode ? 36 : 32);
  // The minimum sizes count four bytes an item: three lengths and five integers make 8 * 4 = 32,
  // and the mode of a procedure parameter brings it to 36.
  for (int32_t i = 0; i < count; ++i) {
    // The list called added is the one the callback fills, so a name is tested against the
    // parameters read in earlier rounds. Testing here, before the callback, is what keeps
    // RtAddParam from raising its own duplicate error for a stored record.
    const std::string name = reader.ReadString();
    for (const auto& param : added)
      if (nxSqlSameName(param->Name, name)) TnxSqlPSMReader::RaiseIncompatible();
    const TnxFieldType type = RtReadFieldType(reader);
    const int32_t size = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    // Function records carry no mode, so nothing may be read for them here; reading one would
    // shift every later field. Their parameters are input parameters.
    const uint8_t mode = withMode ? RtReadCode(reader, nxSqlParmInOut) : nxSqlParmIn;
    const std::string charSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    add(name, type, size, decimals, mode, charSet, collation, locale, codePage);
  }
}

// The parameters, then every DECLAREd variable of the body; a name met
// again is ignored.
std::vector<TnxSqlContext::TDeclaration> RtVariables(const TnxSqlParmDefList& params,
                                                     TnxSqlStatementBlock* body) {
  // The entries for parameters point into the parameter list and do not own anything, so the
  // result must not outlive it.
  std::vector<TnxSqlContext::TDeclaration> list;
  const auto add = [&](const std::string& name, const TnxSqlParmDef* declaration) {
    for (const auto& known : list)
      if (nxSqlSameName(known.first, name)) return;
    list.emplace_back(name, declaration);
  };
  // Parameters go in first and the first entry wins, so for a parameter x and a DECLARE x in the
  // body the list holds one x, bound to the parameter.
  for (const auto& param : params) add(param->Name, param.get());
  if (body)
    for (const auto& [name, declaration] : nxSqlGatherDeclarations(*body)) add(name, declaration);
  return list;
}

// The variables in the order a context keeps them.
TnxSqlContext::TLayout RtLayout(std::vector<TnxSqlContext::TDeclaration> variables) {
  // The list comes in by value: sorting touches this copy, and the caller's list keeps its
  // declaration order. The result is shared and const, so holders cannot reorder it.
  TnxSqlContext::SortDeclarations(variables);
  return std::make_shared<const std::vector<TnxSqlContext::TDeclaration>>(std::move(variables));
}

// What a routine may do against what its statements do: the first
// statement that its data access does not allow, in walk order.
void RtCheckDataAccess(TnxSqlNode& routine, const TnxSqlRoutineCharacteristics& traits) {
  // This combination is refused whatever the body contains, so it is settled before the walk.
  if (traits.DataAccess == nxSqlNoSql && traits.Language == nxSqlLanguageSql)
    throw Exception("Only CLR routines may specify NO SQL as SQL-data access indication");
  struct TWalk {
    uint8_t Access;
    const char* Message = nullptr;
  } walk{traits.DataAccess};
  // The walk is asked to enter queries, so a SELECT nested inside another statement is checked
  // too. A READS SQL DATA routine with a SELECT followed by an UPDATE passes the first and is
  // refused for the second.
  routine.EnumNodes(
      [](void* userData, TnxSqlNode* node, void*) {
        auto& state = *static_cast<TWalk*>(userData);
        // The callback has no way to stop the walk, so later nodes are skipped here once a message
        // is set. That keeps the message of the first offending statement.
        if (state.Message) return;
        if (dynamic_cast<TnxSqlINSERT*>(node) || dynamic_cast<TnxSqlUPDATE*>(node) ||
            dynamic_cast<TnxSqlDELETE*>(node)) {
          if (state.Access != nxSqlModifiesSqlData)
            state.Message =
                "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may "
                "invoke INSERT, UPDATE or DELETE";
        } else if (dynamic_cast<TnxSqlSELECT*>(node)) {
          if (state.Access != nxSqlReadsSqlData && state.Access != nxSqlModifiesSqlData)
            state.Message =
                "Only routines with READS or MODIFIES SQL DATA in their SQL-data access "
                "indicator may invoke SELECT";
        }
      },
      &walk, nullptr, true);
  // Thrown only after the walk is over, so no exception passes through EnumNodes from the
  // callback.
  if (walk.Message) throw Exception(walk.Message);
}

// The statement's own database is the starting point, and the name given in the statement is
// resolved through it. A node without a database proxy fails with DBIERR_INVALIDHNDL.
TnxSqlDatabaseProxy& RtTargetDatabase(TnxSqlRootNode& node, const TnxSqlName& databaseName) {
  TnxSqlDatabaseProxy* own = node.DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  return *own->GetDatabaseProxy(databaseName.Get());
}

// The stored routine of that name, function first: "A function ..." or "A
// procedure ... already exists".
void RtCheckNameFree(TnxSqlPSMDictionary* dictionary, const std::string& name) {
  // Functions and procedures share one set of names, so both kinds are looked up for either
  // CREATE. Without a dictionary there is nothing to clash with; RtResolver raises the error for
  // that case later.
  if (!dictionary) return;
  if (dictionary->FunctionExists(name))
    RtRaisePsm(Format("A function with the name %s already exists", name));
  if (dictionary->ProcedureExists(name))
    RtRaisePsm(Format("A procedure with the name %s already exists", name));
}

// The point at which a database without a routine dictionary is refused, with DBIERR_NOTSUPPORTED.
// The checks before it let a null dictionary through.
TnxStoredProcsResolver& RtResolver(TnxSqlPSMDictionary* dictionary) {
  if (!dictionary) throw EnxSqlPSMException::CreateByCode(DBIERR_NOTSUPPORTED);
  return dictionary->StoredProcsResolver();
}

// Whether the body has a RETURN, and whether every one returns a query.
struct TRtReturns {
  bool Any = false;
  // Starts as true and is cleared by the first RETURN without a query, so it is also true for a
  // body with no RETURN at all. It means something only together with Any.
  bool AllQueries = true;
};

TRtReturns RtFindReturns(TnxSqlStatementBlock& body) {
  TRtReturns found;
  // Queries are not entered. One RETURN with a query and one with a plain expression give Any true
  // and AllQueries false.
  body.EnumNodes(
      [](void* userData, TnxSqlNode* node, void*) {
        if (auto* statement = dynamic_cast<TnxSqlRETURN*>(node)) {
          auto& state = *static_cast<TRtReturns*>(userData);
          state.Any = true;
          if (!statement->Query) state.AllQueries = false;
        }
      },
      &found, nullptr, false);
  return found;
}

}  // namespace

// ---------------------------------------------------------- CREATE FUNCTION

TnxSqlCREATEFUNC::TnxSqlCREATEFUNC(TnxSqlNode* parent) : TnxSqlCREATE(parent) {}

TnxSqlCREATEFUNC::~TnxSqlCREATEFUNC() = default;

// Function parameters are input parameters, so there is no mode argument. The node itself becomes
// the owner of a cloned default literal.
TnxSqlParmDef& TnxSqlCREATEFUNC::AddParam(std::string_view name, TnxFieldType type,
                                          const TnxSqlLiteral* defaultLiteral,
                                          int32_t defaultKind, int32_t locale,
                                          std::string_view collationName, int32_t codePage,
                                          std::string_view charSetName, int32_t size,
                                          int32_t decimals) {
  return RtAddParam(Params, FunctionName.Token(), name, type, defaultLiteral, defaultKind, locale,
                    collationName, codePage, charSetName, size, decimals, nxSqlParmIn, this);
}

void TnxSqlCREATEFUNC::SetResultType(TnxFieldType type, int32_t size, int32_t decimals,
                                     int32_t locale, std::string_view collationName,
                                     int32_t codePage, std::string_view charSetName) {
  ResultType = type;
  ResultSizeValue = size;
  ResultDecimals = decimals;
  ResultLocaleId = locale;
  ResultCollationName = std::string(collationName);
  ResultCodePage = codePage;
  ResultCharSetName = std::string(charSetName);
}

// Builds the variable list, the sorted layout, the parameter slots and the plain flag in one go.
// They are computed once, so parameters, result type and Body must be complete before the first
// call; a later AddParam or SetResultType does not reset them.
const std::vector<TnxSqlContext::TDeclaration>& TnxSqlCREATEFUNC::BuildVariableList() {
  if (FVariablesBuilt) return FVariables;
  FVariables = RtVariables(Params, Body.get());
  // The result gets a definition of its own, an output variable with the declared result type.
  // FVariables and FLayout keep raw pointers to it, so it must live as long as they do.
  FResultVariable = std::make_unique<TnxSqlParmDef>();
  FResultVariable->Name = std::string(nxSqlResultVariable);
  FResultVariable->Mode = nxSqlParmOut;
  FResultVariable->Size = ResultSizeValue;
  FResultVariable->Decimals = ResultDecimals;
  FResultVariable->FieldType = ResultType;
  FVariables.emplace_back(FResultVariable->Name, FResultVariable.get());
  FLayout = RtLayout(FVariables);
  // FParamSlots maps the position of a parameter in the call to its place in the sorted layout. If
  // the first parameter is sorted to index 2, FParamSlots[0] is 2. The search finds an entry
  // because each parameter went into the variable list above.
  FParamSlots.clear();
  for (const auto& param : Params) {
    const auto at = std::find_if(FLayout->begin(), FLayout->end(), [&](const auto& entry) {
      return nxSqlSameName(entry.first, param->Name);
    });
    FParamSlots.push_back(int32_t(at - FLayout->begin()));
  }
  // True when no variable has a default other than null and no parameter has a locale of its own.
  // A single parameter with a nonzero Locale is enough to make it false.
  FPlainVariables =
      std::all_of(FLayout->begin(), FLayout->end(),
                  [](const auto& entry) {
                    return !entry.second || entry.second->DefaultKind == nxSqlDefaultNull;
                  }) &&
      std::all_of(Params.begin(), Params.end(), [](const auto& param) { return param->Locale == 0; });
  FVariablesBuilt = true;
  return FVariables;
}

// The node deletes itself, so it must have been created with new and must not be touched after
// this call.
void TnxSqlCREATEFUNC::Release() { delete this; }

// An index outside the list gives null instead of an error. The pointer still belongs to the node.
const TnxSqlParmDef* TnxSqlCREATEFUNC::GetParam(int32_t index) const {
  if (index < 0 || size_t(index) >= Params.size()) return nullptr;
  return Params[size_t(index)].get();
}

// With a body, there must be at least one RETURN and each must return a query; a mixture counts as
// not returning a table. Without a body, the presence of ReturnQuery decides.
bool TnxSqlCREATEFUNC::ReturnsTable() const {
  if (Body) {
    const TRtReturns found = RtFindReturns(*Body);
    return found.Any && found.AllQueries;
  }
  return ReturnQuery != nullptr;
}

void TnxSqlCREATEFUNC::SetNameAndDescription(std::u16string_view name,
                                             std::u16string_view description) {
  FunctionName.Set(WideToAnsi(name, 0));
  Description.Set(description);
}

// Deep copy: parameters, body, return expression and return query are cloned, the last three with
// this node as their parent. Nothing of the source tree is shared afterwards.
void TnxSqlCREATEFUNC::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCREATEFUNC>(source);
  FunctionName.Set(other.FunctionName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  Description.Set(other.Description.Get());
  RtCloneParams(other.Params, Params);
  ResultCharSetName = other.ResultCharSetName;
  ResultCodePage = other.ResultCodePage;
  ResultCollationName = other.ResultCollationName;
  ResultLocaleId = other.ResultLocaleId;
  ResultSizeValue = other.ResultSizeValue;
  ResultType = other.ResultType;
  ResultKind = other.ResultKind;
  ResultDecimals = other.ResultDecimals;
  ResultLocale = other.ResultLocale;
  ReturnsTableDeclared = other.ReturnsTableDeclared;
  Characteristics = other.Characteristics;
  Source = other.Source;
  StoredVersion = other.StoredVersion;
  FResultProxy.Set(nullptr, false);
  Body = CloneUnder(other.Body, this);
  ReturnExpression = CloneUnder(other.ReturnExpression, this);
  ForgetReturnValue();
  ReturnQuery = CloneUnder(other.ReturnQuery, this);
  // The cached variables point into the parameters and the result definition that belonged to the
  // previous content, so the cache is dropped and BuildVariableList starts afresh.
  FVariables.clear();
  FLayout.reset();
  FVariablesBuilt = false;
  FResultVariable.reset();
}

// Compares names, the RETURNS TABLE declaration, the returned expression or query, the body and
// the parameters. Result type, characteristics, description and source text take no part.
bool TnxSqlCREATEFUNC::Equals(const TnxSqlNode* other) const {
  const auto* f = OtherAs<TnxSqlCREATEFUNC>(other);
  return f && nxSqlSameName(f->FunctionName.Get(), FunctionName.Get()) &&
         nxSqlSameName(f->DatabaseName.Get(), DatabaseName.Get()) &&
         f->ReturnsTableDeclared == ReturnsTableDeclared &&
         NodesEqual(ReturnExpression.get(), f->ReturnExpression.get()) &&
         NodesEqual(ReturnQuery.get(), f->ReturnQuery.get()) &&
         NodesEqual(Body.get(), f->Body.get()) && RtParamsEqual(Params, f->Params);
}

// Reads the fields in the order SaveToStream writes them; only the database name, the result kind
// and the table flag are set without being read as such.
void TnxSqlCREATEFUNC::LoadFromStream(TnxSqlPSMReader& reader) {
  StoredVersion = reader.ReadInteger();
  FunctionName.Set(reader.ReadString());
  // The database name is not part of the record, so a loaded function carries an empty one.
  DatabaseName.Set("");
  Description.Set(reader.ReadWideString());
  // Must be emptied before reading: RtReadParams tests stored names against this list, and
  // leftovers would make a sound record look damaged.
  Params.clear();
  RtReadParams(reader, false, Params,
               [&](const std::string& name, TnxFieldType type, int32_t size, int32_t decimals,
                   uint8_t, const std::string& charSet, const std::string& collation,
                   int32_t locale, int32_t codePage) {
                 AddParam(name, type, nullptr, nxSqlDefaultNull, locale, collation, codePage,
                          charSet, size, decimals);
               });
  ResultType = RtReadFieldType(reader);
  ResultSizeValue = reader.ReadInteger();
  ResultDecimals = reader.ReadInteger();
  ResultKind = nxSqlResultDeclared;
  Body = reader.ReadOptionalNodeOf<TnxSqlStatementBlock>(this);
  ReturnExpression = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  ForgetReturnValue();
  ReturnQuery = reader.ReadOptionalNodeOf<TnxSqlSELECT>(this);
  Source = reader.ReadWideString();
  // Reset first because the record holds only three of the characteristics. Language, for one, is
  // not stored and takes its default value.
  Characteristics = {};
  Characteristics.NullCall = RtReadCode(reader, nxSqlCalledOnNullInput);
  Characteristics.DataAccess = RtReadCode(reader, nxSqlModifiesSqlData);
  Characteristics.Deterministic = reader.ReadBoolean();
  // RETURNS TABLE is not stored; the CREATE made sure the returns agree
  // with it.
  ReturnsTableDeclared = ReturnsTable();
  // The parameters were replaced above, so pointers cached from the previous content must go as
  // well.
  FVariables.clear();
  FLayout.reset();
  FVariablesBuilt = false;
  FResultVariable.reset();
}

// The order of the writes is the record format. Default literals of parameters are not written,
// which is why loading gives each parameter a null default.
void TnxSqlCREATEFUNC::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The current version number is written, not StoredVersion, so a routine that was loaded and
  // saved again carries the version of the engine that saved it.
  writer.WriteInteger(nxVersionNumber);
  writer.WriteString(FunctionName.Get());
  writer.WriteWideString(Description.Get());
  RtWriteParams(writer, Params, false);
  writer.WriteInteger(int32_t(ResultType));
  writer.WriteInteger(ResultSizeValue);
  writer.WriteInteger(ResultDecimals);
  writer.WriteOptionalNode(Body.get());
  writer.WriteOptionalNode(ReturnExpression.get());
  writer.WriteOptionalNode(ReturnQuery.get());
  writer.WriteWideString(Source);
  writer.WriteInteger(Characteristics.NullCall);
  writer.WriteInteger(Characteristics.DataAccess);
  writer.WriteBoolean(Characteristics.Deterministic);
}

// The routine node is reported before its content. A body takes precedence over a return
// expression, and that over a return query; ReferencesTable, Simplify and Unprepare choose in the
// same order.
void TnxSqlCREATEFUNC::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (Body)
    Body->EnumNodes(callback, userData, data, enterQueries);
  else if (ReturnExpression)
    ReturnExpression->EnumNodes(callback, userData, data, enterQueries);
  else if (ReturnQuery)
    ReturnQuery->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlCREATEFUNC::ReferencesTable(std::string_view tableName) {
  if (Body) return Body->ReferencesTable(tableName);
  if (ReturnExpression) return ReturnExpression->ReferencesTable(tableName);
  return ReturnQuery && ReturnQuery->ReferencesTable(tableName);
}

bool TnxSqlCREATEFUNC::Simplify() {
  if (Body) return Body->Simplify();
  // Called before the expression is simplified, since Simplify may change the expression that a
  // remembered return value belongs to.
  ForgetReturnValue();
  if (ReturnExpression) return ReturnExpression->Simplify();
  return ReturnQuery && ReturnQuery->Simplify();
}

// A return expression has its binding reset, whereas a body or a query is unprepared as a
// statement.
void TnxSqlCREATEFUNC::Unprepare() {
  ForgetReturnValue();
  if (Body)
    Body->Unprepare();
  else if (ReturnExpression)
    ReturnExpression->ResetBinding();
  else if (ReturnQuery)
    ReturnQuery->Unprepare();
}

// Checks that RETURNS agrees with what the function really returns, and raises an error if not.
// Execute calls it before storing, and LoadFromStream relies on that when it derives
// ReturnsTableDeclared from the returns.
void TnxSqlCREATEFUNC::CheckReturns() const {
  const std::string name = FunctionName.Get();
  const auto mismatch = [&] {
    RtRaisePsm(Format(
        "Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement",
        name));
  };
  if (!Body) {
    // Both sides must agree: RETURNS TABLE needs a return query, and a scalar RETURNS must not
    // have one.
    if (ReturnsTableDeclared != (ReturnQuery != nullptr)) mismatch();
    return;
  }
  const TRtReturns found = RtFindReturns(*Body);
  bool standAlone = false;
  // Looks at the direct statements of the body. A query with an INTO target delivers its row to
  // variables and is allowed; one without would produce a result set of its own.
  for (int32_t i = 0; i < Body->StatementCount(); ++i)
    if (const auto* query = dynamic_cast<const TnxSqlTableExp*>(Body->GetStatement(i)))
      if (!query->HasIntoTarget()) standAlone = true;
  // Tested before the comparison below, because AllQueries is true when there is no RETURN and
  // would then pass for a table function.
  if (!found.Any) RtRaisePsm(Format("Semantic error: Function \"%s\" must return a value", name));
  // For RETURNS TABLE with one RETURN of a query and one of an expression, AllQueries is false and
  // the declaration true, so this raises the mismatch.
  if (ReturnsTableDeclared != found.AllQueries) mismatch();
  if (standAlone)
    RtRaisePsm(Format(
        "Semantic error on function \"%s\" : Stand-alone table expressions cannot appear in "
        "functions",
        name));
}

// Stores the definition and does not run the function. There is no cursor to return, so live is
// cleared.
TnxResult TnxSqlCREATEFUNC::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                    int32_t&) {
  live = false;
  RtCheckDataAccess(*this, Characteristics);
  TnxSqlDatabaseProxy& database = RtTargetDatabase(*this, DatabaseName);
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  // Held from the checks to the store: this connection's other statements
  // wait; another connection's second row is refused by the unique index.
  TnxSqlPSMLock lock(dictionary);
  const std::string name = FunctionName.Get();
  // Must come after the lock: a name found free without it could be taken by another statement of
  // this connection before the store.
  RtCheckNameFree(dictionary, name);
  CheckReturns();
  RtResolver(dictionary).StoreRoutine(database, name, true, *this, Source, Description.Get());
  return 0;
}

// --------------------------------------------------------- CREATE PROCEDURE

TnxSqlCREATEPROC::TnxSqlCREATEPROC(TnxSqlNode* parent) : TnxSqlCREATE(parent) {}

TnxSqlCREATEPROC::~TnxSqlCREATEPROC() = default;

// Locale 0 stands for no locale and releases the descriptor. SaveToStream writes 0 for a missing
// descriptor, so the state survives saving and loading.
void TnxSqlCREATEPROC::SetLocaleId(uint32_t locale) {
  if (locale == 0) {
    FLocale.reset();
    return;
  }
  FLocale = TnxLocaleDescriptor::Create();
  FLocale->SetLocale(locale);
}

const TnxSqlParmDef* TnxSqlCREATEPROC::GetParam(int32_t index) const {
  if (index < 0 || size_t(index) >= Params.size()) return nullptr;
  return Params[size_t(index)].get();
}

TnxSqlParmDef& TnxSqlCREATEPROC::AddParam(std::string_view name, TnxFieldType type,
                                          const TnxSqlLiteral* defaultLiteral,
                                          int32_t defaultKind, int32_t locale,
                                          std::string_view collationName, int32_t codePage,
                                          std::string_view charSetName, int32_t size,
                                          int32_t decimals, uint8_t mode) {
  return RtAddParam(Params, ProcedureName.Token(), name, type, defaultLiteral, defaultKind,
                    locale, collationName, codePage, charSetName, size, decimals, mode, this);
}

// Cached like the list of a function, but without a result variable: a procedure hands values back
// through its parameters. Parameters and Body must be complete before the first call.
const std::vector<TnxSqlContext::TDeclaration>& TnxSqlCREATEPROC::BuildVariableList() {
  if (!FVariablesBuilt) {
    FVariables = RtVariables(Params, Body.get());
    FLayout = RtLayout(FVariables);
    FVariablesBuilt = true;
  }
  return FVariables;
}

void TnxSqlCREATEPROC::Release() { delete this; }

void TnxSqlCREATEPROC::Assign(const TnxSqlNode&) { RaiseNotImplemented(""); }

bool TnxSqlCREATEPROC::Equals(const TnxSqlNode*) const { RaiseNotImplemented(""); }

// Mirrors SaveToStream field by field. Unlike a function, a procedure must have a body, so
// ReadNodeOf is used here and not the optional form.
void TnxSqlCREATEPROC::LoadFromStream(TnxSqlPSMReader& reader) {
  StoredVersion = reader.ReadInteger();
  // Version 1 kept no locale.
  SetLocaleId(reader.StreamVersion() > 1 ? uint32_t(reader.ReadInteger()) : 0);
  ProcedureName.Set(reader.ReadString());
  DatabaseName.Set("");
  Description.Set(reader.ReadWideString());
  Params.clear();
  RtReadParams(reader, true, Params,
               [&](const std::string& name, TnxFieldType type, int32_t size, int32_t decimals,
                   uint8_t mode, const std::string& charSet, const std::string& collation,
                   int32_t locale, int32_t codePage) {
                 AddParam(name, type, nullptr, nxSqlDefaultNull, locale, collation, codePage,
                          charSet, size, decimals, mode);
               });
  Body = reader.ReadNodeOf<TnxSqlStatementBlock>(this);
  Source = reader.ReadWideString();
  Characteristics = {};
  Characteristics.NullCall = RtReadCode(reader, nxSqlCalledOnNullInput);
  Characteristics.DataAccess = RtReadCode(reader, nxSqlModifiesSqlData);
  // The cached list still points to the parameters that were cleared above, so it is rebuilt on
  // the next BuildVariableList.
  FVariables.clear();
  FLayout.reset();
  FVariablesBuilt = false;
}

void TnxSqlCREATEPROC::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Refused before the first write, so a procedure without a body leaves no partial record in the
  // stream.
  if (!Body) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteInteger(nxVersionNumber);
  // Written directly after the version, where LoadFromStream expects it in streams newer than
  // version 1.
  writer.WriteInteger(FLocale ? int32_t(FLocale->GetLocale()) : 0);
  writer.WriteString(ProcedureName.Get());
  writer.WriteWideString(Description.Get());
  RtWriteParams(writer, Params, true);
  writer.WriteNode(*Body);
  writer.WriteWideString(Source);
  writer.WriteInteger(Characteristics.NullCall);
  writer.WriteInteger(Characteristics.DataAccess);
}

// Parameters appear by name only, without type or mode. Procedure p with parameters a and b gives
// "CREATE PROCEDURE p(a, b) AS " followed by the text of the body.
std::u16string TnxSqlCREATEPROC::GetSqlText() const {
  std::u16string text = u"CREATE PROCEDURE " + RtWide(ProcedureName.Get()) + u"(";
  for (size_t i = 0; i < Params.size(); ++i)
    text += (i ? u", " : u"") + RtWide(Params[i]->Name);
  return text + u") AS " + (Body ? Body->GetSqlText() : std::u16string());
}

void TnxSqlCREATEPROC::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (Body) Body->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlCREATEPROC::ReferencesTable(std::string_view tableName) {
  return Body && Body->ReferencesTable(tableName);
}

bool TnxSqlCREATEPROC::ReferencesColumn(std::string_view tableName,
                                        std::string_view columnName) {
  return Body && Body->ReferencesColumn(tableName, columnName);
}

bool TnxSqlCREATEPROC::Simplify() { return Body && Body->Simplify(); }

void TnxSqlCREATEPROC::Unprepare() {
  if (Body) Body->Unprepare();
}

// Stores the definition without running the body. The characteristics are checked before the
// database is touched; the name check and the store both happen under the dictionary lock.
TnxResult TnxSqlCREATEPROC::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*&,
                                    int32_t&, int32_t&) {
  live = false;
  RtCheckDataAccess(*this, Characteristics);
  if (Characteristics.NullCall != nxSqlNullCallNone)
    throw Exception("Procedures may not specify a Null-call clause");
  TnxSqlDatabaseProxy& database = RtTargetDatabase(*this, DatabaseName);
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  TnxSqlPSMLock lock(dictionary);
  const std::string name = ProcedureName.Get();
  RtCheckNameFree(dictionary, name);
  // The default locale of the creating context becomes part of the procedure. It must be set
  // before the node goes to StoreProcedure, as SaveToStream takes the locale from the node.
  const TnxLocaleDescriptor* locale = context ? context->DefaultLocale() : nullptr;
  SetLocaleId(locale ? locale->GetLocale() : 0);
  RtResolver(dictionary).StoreProcedure(database, name, *this, Source, Description.Get());
  return 0;
}

// ------------------------------------------------------------ DROP ROUTINE

void TnxSqlDROPROUTINE::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlDROPROUTINE>(source);
  RoutineName.Set(other.RoutineName.Get());
  DatabaseName.Set(other.DatabaseName.Get());
  IfExists = other.IfExists;
  Restrict = other.Restrict;
  Kind = other.Kind;
}

bool TnxSqlDROPROUTINE::Equals(const TnxSqlNode* other) const {
  const auto* d = OtherAs<TnxSqlDROPROUTINE>(other);
  return d && nxSqlSameName(d->RoutineName.Get(), RoutineName.Get()) &&
         nxSqlSameName(d->DatabaseName.Get(), DatabaseName.Get()) && d->IfExists == IfExists &&
         d->Restrict == Restrict && d->Kind == Kind;
}

// Kind is not in the stream, so a loaded statement has the general form, which looks for a
// function first and then for a procedure.
void TnxSqlDROPROUTINE::LoadFromStream(TnxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  RoutineName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
  Restrict = reader.ReadBoolean();
  Kind = nxSqlDropRoutine;
}

void TnxSqlDROPROUTINE::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(RoutineName.Get());
  writer.WriteBoolean(IfExists);
  writer.WriteBoolean(Restrict);
}

// The general form is produced for each Kind. Database d, routine r and IfExists set give "DROP
// ROUTINE d.r IF EXISTS"; an empty database name leaves out the prefix and the dot.
std::u16string TnxSqlDROPROUTINE::GetSqlText() const {
  std::u16string text = u"DROP ROUTINE ";
  if (const std::string database = DatabaseName.Get(); !database.empty())
    text += RtWide(database) + u".";
  text += RtWide(RoutineName.Get());
  if (IfExists) text += u" IF EXISTS";
  return text;
}

// Raises an error naming the first object found that refers to the routine; returning normally
// means none was found. Triggers are searched first, then functions, procedures and views.
void TnxSqlDROPROUTINE::CheckDependencies(TnxSqlDatabaseProxy& database, std::string_view name) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  if (!dictionary) return;
  // For functions and procedures the routine's own name is passed as the one to skip, so a
  // recursive routine does not block its own removal. A trigger or view of the same name is a
  // different object and still counts.
  static constexpr struct {
    TnxSqlPSMKind Kind;
    const char* Noun;
    bool SkipSameName;
  } kKinds[] = {{TnxSqlPSMKind::Trigger, "trigger", false},
                {TnxSqlPSMKind::Function, "user-defined function", true},
                {TnxSqlPSMKind::Procedure, "stored procedure", true},
                {TnxSqlPSMKind::View, "view", false}};
  const std::string routine(name);
  for (const auto& kind : kKinds) {
    std::string found;
    if (dictionary->FindReferencingTable(kind.Kind, routine,
                                         kind.SkipSameName ? routine : std::string(), found))
      throw Exception(Format(std::string("The routine \"%s\" cannot be dropped. It is referred "
                                         "to from the ") +
                                 kind.Noun + " \"%s\"",
                             routine, found));
  }
}

// Existence check, dependency check and deletion run under one dictionary lock, so what was found
// is still there when it is deleted.
TnxResult TnxSqlDROPROUTINE::Execute(TnxSqlContext*, bool& live, TnxAbstractCursor*&, int32_t&,
                                     int32_t&) {
  live = false;
  TnxSqlDatabaseProxy& database = RtTargetDatabase(*this, DatabaseName);
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  TnxSqlPSMLock lock(dictionary);
  const std::string name = RoutineName.Get();
  const bool isFunction = dictionary && dictionary->FunctionExists(name);
  // Looked up only when no function has the name, which gives functions precedence in the general
  // form.
  const bool isProcedure = !isFunction && dictionary && dictionary->ProcedureExists(name);
  const auto dropFunction = [&](bool check) {
    if (check) CheckDependencies(database, name);
    RtResolver(dictionary).DeleteFunction(&database, name);
  };
  const auto dropProcedure = [&](bool check) {
    if (check) CheckDependencies(database, name);
    RtResolver(dictionary).DeleteProcedure(database, name);
  };
  // With IF EXISTS a missing routine is no error: this returns and the statement succeeds without
  // doing anything.
  const auto missing = [&](const char* kind) {
    if (!IfExists) RtRaisePsm(Format(std::string("No ") + kind + " found with the name \"%s\"", name));
  };
  switch (Kind) {
    case nxSqlDropProcedure:
      // Asks the dictionary again and does not use isProcedure, which is false whenever a function
      // has the name, even if a procedure has it too.
      if (dictionary && dictionary->ProcedureExists(name))
        dropProcedure(true);
      else
        missing("procedure");
      break;
    case nxSqlDropFunction:
      if (isFunction)
        dropFunction(true);
      else
        missing("function");
      break;
    // In the general form dependencies are checked only when Restrict is set, while the two
    // specific forms above check them regardless.
    default:
      if (isFunction)
        dropFunction(Restrict);
      else if (isProcedure)
        dropProcedure(Restrict);
      else
        missing("routine");
  }
  return 0;
}

// ---------------------------------------------------------------- loading

std::unique_ptr<TnxSqlRootNode> nxSqlLoadRoutine(TnxSqlDatabaseProxy& database,
                                                 std::string_view name, bool mayBeMissing) {
  // The lock covers both the lookup and the read, so the routine cannot disappear between Holds
  // and ReadRoutine through a statement that takes the same lock.
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(database);
  TnxSqlPSMLock lock(dictionary);
  // Procedures are tried before functions, the reverse of the order in DROP ROUTINE. The caller
  // owns the node returned and can tell the two kinds apart by its class.
  if (dictionary && dictionary->Holds(TnxSqlPSMKind::Procedure, name))
    return dictionary->ReadRoutine<TnxSqlCREATEPROC>(TnxSqlPSMKind::Procedure, name);
  if (dictionary && dictionary->Holds(TnxSqlPSMKind::Function, name))
    return dictionary->ReadRoutine<TnxSqlCREATEFUNC>(TnxSqlPSMKind::Function, name);
  // Null is returned only when the caller allowed for a missing routine. Otherwise the error
  // speaks of a stored procedure, although functions were searched as well.
  if (mayBeMissing) return nullptr;
  throw Exception(Format("A stored procedure with the name %s does not exist", std::string(name)));
}

}  // namespace nx
