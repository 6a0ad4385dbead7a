/*
 * Turns one FROM item into an open table proxy, whether the item is a named table, a stored view,
 * a parenthesised query or a TABLE(...) routine call, and answers column and table lookups against
 * it. PrepareForSelect enters the item in the SELECT's internal table list and name index; rows
 * and lookups go through OpenTable and the proxy link it fills. That link records whether the
 * reference must free the proxy and is emptied when the proxy is destroyed elsewhere. Views and
 * routine results carry the context's run number and are refreshed into the proxy already open,
 * because columns are bound to it. The list part asks its items in FROM order and dissolves cross
 * and inner joins into the FROM list and WHERE.
 */
#include "nxsqlTableRef.h"

#include <algorithm>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllWideString.h"
#include "nxllBdeStrings.h"
#include "nxsqlAggregate.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"
#include "nxsqlViews.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

// A name as the SQL text writes it: in double quotes when it needs them.
std::u16string NameText(const std::string& name) {
  // A reserved word is quoted even if its characters need no quotes, since bare it would be read
  // back as the keyword.
  if (nxSqlNeedsQuotes(name) || nxSqlIsReservedWord(name)) return u"\"" + Wide(name) + u"\"";
  return Wide(name);
}

// Strips spaces only. A child's SQL text may begin with one, as a table reference's does, and it
// would otherwise show up right after an opening parenthesis or a comma.
std::u16string Trimmed(std::u16string text) {
  while (!text.empty() && text.front() == u' ') text.erase(0, 1);
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

constexpr TnxErrorCode kMissingAliasDirectory = 10018;

// The join of a derived table that holds one join and no set operation.
TnxSqlJoinTableExp* SingleJoin(const TnxSqlTableRef& ref) {
  // Callers get one pointer to test: null for a named table or routine call, for an expression of
  // another class, for a query without a join, and when UNION or EXCEPT terms follow, because the
  // join would then supply only the first operand's rows.
  if (!ref.IsDerivedTable()) return nullptr;
  auto* exp = dynamic_cast<TnxSqlTableExp*>(ref.GetTableExp());
  if (!exp || exp->TermCount() != 0) return nullptr;
  return exp->Join();
}

}  // namespace

// ---------------------------------------------------------------- proxy link

void TnxSqlTableProxyLink::ProxyGoes(TnxSqlTableProxy&, void* data) {
  // Runs while the proxy is being destroyed, so it only forgets the pointer. Deleting the proxy
  // from here would destroy it twice.
  auto* self = static_cast<TnxSqlTableProxyLink*>(data);
  self->FProxy = nullptr;
  self->FOwned = false;
}

void TnxSqlTableProxyLink::Set(TnxSqlTableProxy* proxy, bool owned) {
  // Setting the same proxy again changes ownership only; going on would delete an owned proxy and
  // then link the dead pointer. A null proxy is never marked as owned.
  if (proxy == FProxy) {
    FOwned = owned && proxy;
    return;
  }
  TnxSqlTableProxy* const old = FProxy;
  const bool oldOwned = FOwned;
  // The link is emptied and its notification removed before the delete, so code that runs during
  // the destruction finds no proxy here and ProxyGoes is not called for one the link has already
  // given up.
  FProxy = nullptr;
  FOwned = false;
  if (old) {
    old->RemoveDestroyNotification(&ProxyGoes, this);
    if (oldOwned) delete old;
  }
  if (proxy) {
    proxy->AddDestroyNotification(&ProxyGoes, this);
    FProxy = proxy;
    FOwned = owned;
  }
}

// Gives the proxy up without deleting it; if the link owned it, the caller now has to free it. The
// notification must go as well, or the proxy's later end would write into a link that may no
// longer exist.
TnxSqlTableProxy* TnxSqlTableProxyLink::Release() noexcept {
  TnxSqlTableProxy* const proxy = FProxy;
  if (proxy) proxy->RemoveDestroyNotification(&ProxyGoes, this);
  FProxy = nullptr;
  FOwned = false;
  return proxy;
}

// ---------------------------------------------------------------- reference

TnxSqlTableRef::TnxSqlTableRef(TnxSqlNode* parent) : TnxSqlNode(parent) {}

// The proxy goes first and the function node second, while the expressions and lists held by the
// other members still exist; those are destroyed only after this body.
TnxSqlTableRef::~TnxSqlTableRef() {
  FProxy.Set(nullptr, false);
  FFunction.reset();
}

// Routine objects are handed back with Release and not deleted directly, the same way
// GetFunctionNode gives back an object of the wrong kind.
void TnxSqlTableRef::TFunctionRelease::operator()(TnxSqlCREATEFUNC* function) const noexcept {
  function->Release();
}

// Takes ownership and destroys the previous expression; null simply removes it. The node is
// re-parented only when it hangs elsewhere, so one built under this reference is left as it is.
TnxSqlNode* TnxSqlTableRef::SetTableExp(std::unique_ptr<TnxSqlNode> tableExp) {
  if (tableExp && tableExp->Parent() != this) tableExp->Reparent(this);
  FTableExp = std::move(tableExp);
  return FTableExp.get();
}

TnxSqlNodeList* TnxSqlTableRef::SetColumnList(std::unique_ptr<TnxSqlNodeList> list) {
  if (list && list->Parent() != this) list->Reparent(this);
  FColumnList = std::move(list);
  return FColumnList.get();
}

// Insert items and columns both supply a name. A node of another class is passed over, so the
// result can be shorter than the list, and a name's position counts recognised items only.
std::vector<std::string> TnxSqlTableRef::GetColumnAliasNames() const {
  std::vector<std::string> names;
  if (!FColumnList) return names;
  for (int32_t i = 0; i < FColumnList->GetCount(); ++i) {
    const TnxSqlNode* item = FColumnList->GetItem(i);
    if (const auto* insert = dynamic_cast<const TnxSqlInsertItem*>(item))
      names.push_back(insert->GetColumnName());
    else if (const auto* column = dynamic_cast<const TnxSqlColumn*>(item))
      names.push_back(column->GetColumnName());
  }
  return names;
}

// The argument must not be null. The order of the calls is the parameter order, as
// OpenFunctionResult pairs argument i with parameter i.
TnxSqlSimpleExpression* TnxSqlTableRef::AddArgument(
    std::unique_ptr<TnxSqlSimpleExpression> argument) {
  if (argument->Parent() != this) argument->Reparent(this);
  FArguments.push_back(std::move(argument));
  return FArguments.back().get();
}

// The owner node decides who frees the proxy: one opened with this reference as owner is freed
// here, one opened for another node, such as a SELECT, is only borrowed.
void TnxSqlTableRef::SetTableProxy(TnxSqlTableProxy* proxy) {
  FProxy.Set(proxy, proxy && proxy->OwnerNode() == this);
}

// The search starts at the parent and stops at the innermost enclosing block; outside a block the
// answer is null.
TnxSqlBlock* TnxSqlTableRef::GetOwnerBlock() const {
  for (TnxSqlNode* node = Parent(); node; node = node->Parent())
    if (TnxSqlBlock* block = node->AsBlock()) return block;
  return nullptr;
}

// Drops the open state before the nodes it was built from, then resets the names. The alias is not
// touched here; Assign and LoadFromStream, which both start with this call, set it themselves.
void TnxSqlTableRef::Clear() {
  FProxy.Set(nullptr, false);
  FFunction.reset();
  FFunctionRun = 0;
  FArguments.clear();
  FTableExp.reset();
  FColumnList.reset();
  FProxy.Set(nullptr, false);
  FIsView = false;
  FViewRun = 0;
  FTableName = TnxSqlName();
  FFunctionName = TnxSqlName();
  FDatabaseName = TnxSqlName();
}

// Gives up open results but keeps the parsed nodes, so the reference can be opened again. A
// routine call runs anew afterwards even in the same run, because OpenFunctionResult looks for a
// linked proxy as well as the run number.
void TnxSqlTableRef::CloseTable() {
  FProxy.Set(nullptr, false);
  FIsView = false;
  if (auto* exp = dynamic_cast<TnxSqlTableExp*>(FTableExp.get())) exp->Unprepare();
}

// Throws where a plain cast would answer null, so callers may use the result unchecked. Methods
// that must not throw, or that tolerate another node class, do the cast themselves.
TnxSqlTableExp& TnxSqlTableRef::DerivedExp() const {
  auto* exp = dynamic_cast<TnxSqlTableExp*>(FTableExp.get());
  if (!exp) RaiseStatementError("A derived table must be a query");
  return *exp;
}

// ------------------------------------------------------------------ opening

TnxSqlTableProxy* TnxSqlTableRef::OpenTable(TnxSqlContext* context, TnxSqlNode* owner,
                                            uint8_t openMode) {
  // Only a named table or view makes use of owner and openMode. Derived tables and routine calls
  // leave through their own branches before either parameter is read.
  if (IsDerivedTable()) {
    // The derived table's result for this run; its owner keeps it.
    TnxSqlTableProxy* const result = DerivedExp().OpenResult(context, true);
    if (result) {
      const std::string alias = GetAlias();
      if (!alias.empty() && !nxSqlSameName(alias, result->Alias())) result->SetAlias(alias);
    }
    FProxy.Set(result, false);
    return result;
  }
  if (IsFunctionCall()) return OpenFunctionResult(context);
  // A named table is opened once and then answered from the link, so a later call's owner and
  // openMode have no effect while the proxy lives. Staleness of a view is not checked here; the
  // reopen method set in PrepareForSelect does that.
  if (!FProxy.Get()) {
    TnxSqlRootNode* const root = Root();
    TnxSqlDatabaseProxy* const database = root ? root->DatabaseProxy() : nullptr;
    if (!database) RaiseCannotOpenTable(GetTableName());
    TnxSqlTableProxy* proxy = nullptr;
    try {
      proxy = database->OpenTable(owner, GetDatabaseName(), "", false, openMode, GetAlias(),
                                  GetTableName());
    } catch (const EnxSqlDatabaseProxyException& e) {
      // This one error is raised again with the database name and its position added, under the
      // same code, so handlers that test the code still recognise it. Other errors pass through
      // unchanged.
      if (e.ErrorCode() != kMissingAliasDirectory) throw;
      throw EnxSqlDatabaseProxyException::CreateByCodeMsg(
          kMissingAliasDirectory, nxErrorCodeToText(kMissingAliasDirectory) + " (\"" +
                                      GetDatabaseName() + "\"" +
                                      GetDatabaseNamePositionText() + ")");
    }
    if (!proxy) {
      // Not a table: perhaps a stored view.
      TnxSqlDatabaseProxy* const target = database->GetDatabaseProxy(GetDatabaseName());
      proxy = nxSqlOpenView(*this, GetOwnerBlock(), context, GetTableName(), *target);
      // Neither a table nor a view: nothing has been linked, so the next call tries both again,
      // and the caller has to deal with null.
      if (!proxy) return nullptr;
      FIsView = true;
      // Remembers which run the view was read in; the reopen method compares it with the context's
      // current run. Without a context it is 0.
      FViewRun = context ? context->Run() : 0;
    }
    FProxy.Set(proxy, proxy->OwnerNode() == this);
    proxy->SetActiveIndex("");
    const std::string alias = GetAlias();
    if (!alias.empty() && !nxSqlSameName(alias, proxy->Alias())) proxy->SetAlias(alias);
    if (FColumnList) {
      // A table opened for another owner is that owner's to free; until
      // the copy stands in for it, it is this reference's.
      std::unique_ptr<TnxSqlTableProxy> foreign(proxy->OwnerNode() != this ? proxy : nullptr);
      const std::vector<std::string> names = GetColumnAliasNames();
      // Only a surplus of names is refused: three names for a table of two columns raise the
      // error, while one name goes on to CopyWithColumnNames.
      if (int32_t(names.size()) > proxy->GetFieldCount()) {
        // The link is emptied before the error leaves; otherwise the next OpenTable would find a
        // proxy and answer the table under its own column names, as if the list had been applied.
        FProxy.Set(nullptr, false);
        RaiseStatementError(Format("The column alias list of %s names %d columns, the table has %d%s",
                                   GetReferenceName(), int32_t(names.size()),
                                   proxy->GetFieldCount(), GetAliasPositionText()));
      }
      TnxSqlTableProxy* copy = nullptr;
      try {
        copy = proxy->CopyWithColumnNames(names, 1);
      } catch (...) {
        FProxy.Set(nullptr, false);
        throw;
      }
      // The alias is read while the original still exists. If this reference owned the original,
      // the Set below deletes it; if not, the local pointer does so at the end of the block, when
      // the link already holds the copy.
      copy->SetAlias(proxy->Alias());
      FProxy.Set(copy, copy->OwnerNode() == this);
    }
  }
  return FProxy.Get();
}

// Looks the routine up once and keeps it for later runs. The database's own hub is asked first;
// the server-wide hub serves only when the reference has no database proxy.
TnxSqlCREATEFUNC& TnxSqlTableRef::GetFunctionNode() {
  if (FFunction) return *FFunction;
  const std::string name = GetFunctionName();
  TnxSqlRootNode* const root = Root();
  TnxSqlDatabaseProxy* const database = root ? root->DatabaseProxy() : nullptr;
  const TnxSqlFunctionHub* hub = database ? database->FunctionHub() : nxSqlServerWideHub().Get();
  TnxSqlRoutineObject* const object = hub ? hub->FindFunctionAnsi(name) : nullptr;
  if (!object) throw Exception(Format("Function \"%s\" not found", name));
  auto* const function = dynamic_cast<TnxSqlCREATEFUNC*>(object);
  if (!function) {
    // The object has not been handed to FFunction yet, so it must be released by hand before the
    // throw.
    object->Release();
    throw EnxSqlPSMException::CreateNoCodeMsg(
        "Only functions returning cursors may be called this way");
  }
  // Held before the steps that follow, so an exception from one of them still releases the routine
  // when the reference is cleared or destroyed.
  FFunction.reset(function);
  function->SetDatabaseProxy(database);
  function->Reparent(this);
  return *function;
}

// Runs the routine at most once per run. If the first call comes in run 7, later calls in run 7
// get the same rows; the first call in run 8 evaluates the arguments again and moves the new rows
// into the same proxy. Without a context the run counts as 0.
TnxSqlTableProxy* TnxSqlTableRef::OpenFunctionResult(TnxSqlContext* context) {
  const uint64_t run = context ? context->Run() : 0;
  if (FProxy.Get() && FFunctionRun == run) return FProxy.Get();
  TnxSqlCREATEFUNC& function = GetFunctionNode();
  const int32_t count = function.ParamCount();
  // The counts must match exactly. The loop below relies on this, as it indexes FArguments by the
  // routine's parameter count.
  if (count != GetArgumentCount())
    throw Exception("Incorrect number of arguments between declaration and use:" +
                    GetFunctionName() + TokenPositionText(FFunctionName.Token()));
  TnxVariantList arguments(count);
  {
    // The surrounding braces end the guard before the routine itself is executed; it covers only
    // the evaluation of the arguments.
    TnxSqlNullLiteralGuard nullAllowed(context);
    for (int32_t i = 0; i < count; ++i) {
      TnxSqlSimpleExpression& argument = *FArguments[size_t(i)];
      Variant value = Variant::Null();
      const TnxLocaleDescriptor* locale = nullptr;
      std::string variable;
      if (context && argument.GetVariableName(context, variable)) {
        const TnxSqlParmDef* const param = function.GetParam(i);
        // A variable passed to an OUT parameter is not read: the routine receives NULL and no
        // locale. A parameter without a definition is treated as an input. Expressions that are
        // not variables are evaluated whatever the mode.
        if (!param || param->Mode != nxSqlParmOut) {
          context->GetVariable(variable, value);
          locale = context->GetVariableLocale(variable);
        }
      } else {
        argument.GetValue(context, value);
        locale = argument.GetLocale(context);
      }
      arguments.SetValueAndLocale(i, value, locale);
    }
  }
  TnxSqlTableProxy* const fresh = function.ExecuteTableFunction(context, &arguments);
  // On a later run the proxy object stays and only its cursor is exchanged, because the SELECT's
  // columns are bound to this object; a new proxy would leave them pointing at the old rows.
  if (TnxSqlTableProxy* const current = FProxy.Get()) {
    // Frees the fresh proxy; the function node forgets it.
    current->ReplaceCursorFrom(fresh);
  } else {
    // The function node gives up the result before the link takes it as owned, so that only one of
    // them frees it.
    function.HandOverResult(this);
    FProxy.Set(fresh, true);
    const std::string alias = GetAlias();
    if (!alias.empty()) fresh->SetAlias(alias);
  }
  // Recorded only after everything succeeded. If an argument or the routine throws, the old number
  // stays and the next call in this run tries again.
  FFunctionRun = run;
  return FProxy.Get();
}

// Reads the view again for a new run and moves the rows into the proxy that is already open, so
// bound columns stay valid. With nothing open, or no database, there is nothing to refresh and it
// returns quietly.
void TnxSqlTableRef::ReopenView(TnxSqlContext* context) {
  TnxSqlTableProxy* const current = FProxy.Get();
  TnxSqlRootNode* const root = Root();
  TnxSqlDatabaseProxy* const database = root ? root->DatabaseProxy() : nullptr;
  if (!current || !database) return;
  std::unique_ptr<TnxSqlTableProxy> fresh(nxSqlOpenView(
      *this, GetOwnerBlock(), context, GetTableName(), *database->GetDatabaseProxy(GetDatabaseName())));
  if (!fresh) RaiseCannotOpenTable(GetTableName());
  // A changed view (another column count) is refused with nothing taken.
  current->ReplaceCursorFrom(fresh.get());
  // ReplaceCursorFrom has consumed the proxy, so the pointer is let go without a delete. Until
  // then the smart pointer frees it if the exchange is refused.
  fresh.release();
  FViewRun = context ? context->Run() : 0;
}

// Passes this reference as the owner node, so a table opened this way is freed by the reference
// itself.
TnxSqlTableProxy* TnxSqlTableRef::GetTableProxy(TnxSqlContext* context) {
  return OpenTable(context, this, nxSqlOpenReadOnly);
}

// Enters the item in the SELECT's table list and maps its qualifier to the entry's index. Routine
// calls and derived tables get their proxy here, while a named table is entered without one. The
// objects stored in the name index are these integer indexes cast to pointers, so they must not be
// dereferenced.
void TnxSqlTableRef::PrepareForSelect(TnxSqlContext* context, TnxSqlSELECT& select) {
  int32_t index = -1;
  if (IsFunctionCall()) {
    // The rows the columns are bound to: one result serves both.
    TnxSqlTableProxy* const result = OpenFunctionResult(context);
    // Takes the first free generated name: $$UNNAMED for the first such item, $$UNNAMED_2 for the
    // second, then $$UNNAMED_3. An aliased item gets one too; its alias goes into the name index
    // further down.
    std::string name = "$$UNNAMED";
    for (int32_t k = 2; select.TableList().IndexOfName(name) >= 0; ++k)
      name = "$$UNNAMED_" + std::to_string(k);
    index = select.TableList().Add(
        std::make_unique<TnxInternalTableRef>(name, nullptr, false, true, result, this));
    // The lambda keeps a pointer to this reference, so the entry must not be reopened after the
    // reference is gone. Within the run that produced the rows, or without a context, it does
    // nothing.
    select.TableList().GetItem(index).SetReopenMethod([this](TnxSqlContext* context) {
      if (FProxy.Get() && context && context->Run() != FFunctionRun) OpenFunctionResult(context);
    });
  } else if (IsDerivedTable()) {
    // Every part bound before any reads a row: a faulty later operand
    // fails before the first one is read.
    DerivedExp().Materialize(context, false);
    // The query's only table, a join it reads row by row: the join's rows
    // are made while the query reads them, not now.
    TnxSqlJoinTableExp* const join = SingleJoin(*this);
    // Every condition has to hold. SELECT * FROM (A LEFT JOIN B ON ...) qualifies; a column alias
    // list, a second FROM item, GROUP BY, HAVING or a live request sends the item through
    // OpenTable, which has the whole result made first.
    const bool readAsMade = join && !FColumnList && select.GetTableRefList()->GetCount() == 1 &&
                            !select.GetGroupBy() && !select.GetHaving() &&
                            !select.GetLiveRequested();
    TnxSqlTableProxy* result = nullptr;
    if (readAsMade) {
      result = join->OpenUnbuilt(context);
      const std::string alias = GetAlias();
      if (result && !alias.empty() && !nxSqlSameName(alias, result->Alias())) result->SetAlias(alias);
      FProxy.Set(result, false);
    } else {
      result = OpenTable(context, &select, nxSqlOpenReadOnly);
    }
    if (!result) RaiseCannotOpenTable(GetReferenceName());
    std::string name = "$$UNNAMED";
    for (int32_t k = 2; select.TableList().IndexOfName(name) >= 0; ++k)
      name = "$$UNNAMED_" + std::to_string(k);
    index = select.TableList().Add(std::make_unique<TnxInternalTableRef>(
        name, FTableExp.get(), false, true, result, this));
    // Without an alias the generated name qualifies the star's columns.
    if (GetAlias().empty()) {
      select.NameIndex().AddObject(name, reinterpret_cast<void*>(intptr_t(index)));
      return;
    }
  } else {
    index = select.TableList().Add(std::make_unique<TnxInternalTableRef>(
        GetTableName(), nullptr, false, false, nullptr, this));
    // A view's rows serve one run: the next run reads the view again.
    select.TableList().GetItem(index).SetReopenMethod([this](TnxSqlContext* context) {
      if (FIsView && FProxy.Get() && context && context->Run() != FViewRun) ReopenView(context);
    });
  }
  const std::string alias = GetAlias();
  TStringList& names = select.NameIndex();
  if (!alias.empty()) {
    // A repeated alias is refused at once: in FROM A x, B x the second item raises the error,
    // because x could no longer name one entry.
    if (names.IndexOf(alias) >= 0)
      RaiseStatementError("Ambiguous table reference:" + alias + GetAliasPositionText());
    names.AddObject(alias, reinterpret_cast<void*>(intptr_t(index)));
  } else if (names.IndexOf(GetTableName()) < 0) {
    // A second unaliased entry of the same name is refused by the SELECT.
    names.AddObject(GetTableName(), reinterpret_cast<void*>(intptr_t(index)));
  }
}

// ------------------------------------------------------------------ lookups

TnxSqlJoinTableExp* TnxSqlTableRef::DerivedJoin() const { return SingleJoin(*this); }

// The out parameter is always overwritten and is null whenever the answer is false, even if the
// derived table holds a join of another kind.
bool TnxSqlTableRef::GetDerivedFullJoin(TnxSqlJoinTableExp*& join) {
  join = SingleJoin(*this);
  if (join && join->Kind == nxSqlJoinFullOuter) return true;
  join = nullptr;
  return false;
}

// LEFT and RIGHT are reported alike; the caller reads the join's Kind to tell them apart. As
// above, join is null when the answer is false.
bool TnxSqlTableRef::GetDerivedOuterJoin(TnxSqlJoinTableExp*& join) {
  join = SingleJoin(*this);
  if (join && (join->Kind == nxSqlJoinLeftOuter || join->Kind == nxSqlJoinRightOuter)) return true;
  join = nullptr;
  return false;
}

// Tells that an unqualified name could mean a column of either side. A NATURAL join is left out
// because it merges columns of the same name. Both sides must be open already, since HasColumn
// looks only at a linked proxy and otherwise says no.
bool TnxSqlTableRef::DerivedJoinHasColumnOnBothSides(std::string_view name) const {
  const TnxSqlJoinTableExp* const join = SingleJoin(*this);
  return join && !join->Natural && join->LeftTableRef() && join->RightTableRef() &&
         join->LeftTableRef()->HasColumn(name) && join->RightTableRef()->HasColumn(name);
}

// An alias hides what it stands for: with FROM Orders o, o.Id is found and Orders.Id is not, and
// tables inside an aliased derived table cannot be reached either. A matching qualifier opens the
// table if it is not open yet.
TnxSqlFieldProxy* TnxSqlTableRef::FindColumn(TnxSqlContext* context,
                                             std::string_view qualifier,
                                             std::string_view columnName) {
  const std::string alias = GetAlias();
  if ((alias.empty() && IsNamedTable() && nxSqlSameName(qualifier, GetTableName())) ||
      (!alias.empty() && nxSqlSameName(qualifier, alias))) {
    TnxSqlTableProxy* const proxy = GetTableProxy(context);
    return proxy ? proxy->FindField(columnName) : nullptr;
  }
  if (!IsDerivedTable() || !alias.empty()) return nullptr;
  // A table inside the derived table: the rows are read from its result,
  // so the column is the result's field that carries it.
  TnxSqlFieldProxy* const field = DerivedExp().FindColumn(context, qualifier, columnName);
  if (!field) return nullptr;
  // A field that already belongs to the linked result is the answer. One of an inner table has to
  // be mapped to the result field that carries it, and null comes back when no result column does.
  if (&field->OwnerTable() == GetOpenProxy()) return field;
  return FindResultField(context, field);
}

TnxSqlFieldProxy* TnxSqlTableRef::FindResultField(TnxSqlContext* context,
                                                  const TnxSqlFieldProxy* field) {
  if (!field || !IsDerivedTable()) return nullptr;
  return DerivedExp().FindResultField(context, field);
}

// More lenient than FindColumn: with FROM Orders o, both o and Orders find the table. A derived
// table is searched inside only when it has no alias.
TnxSqlTableProxy* TnxSqlTableRef::FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                                 std::string_view name) {
  const std::string alias = GetAlias();
  if ((!alias.empty() && nxSqlSameName(name, alias)) ||
      (IsNamedTable() && nxSqlSameName(name, GetTableName())))
    return OpenTable(context, owner, nxSqlOpenReadOnly);
  if (IsDerivedTable() && alias.empty()) return DerivedExp().FindTableProxy(context, owner, name);
  return nullptr;
}

TnxSqlTableProxy* TnxSqlTableRef::GetColumnsOfTable(TnxSqlContext* context,
                                                    std::string_view name,
                                                    std::vector<std::string>& names) {
  auto* exp = IsDerivedTable() ? dynamic_cast<TnxSqlTableExp*>(FTableExp.get()) : nullptr;
  return exp ? exp->GetColumnsOfTable(context, name, names) : nullptr;
}

// Never opens the table, so before the first open the answer is false for each name.
bool TnxSqlTableRef::HasColumn(std::string_view name) const {
  return FProxy.Get() && FProxy.Get()->FindField(name) != nullptr;
}

// Supplies error texts with a name that is never empty.
std::string TnxSqlTableRef::GetReferenceName() const {
  std::string name = GetAlias();
  if (name.empty()) name = GetTableName();
  if (name.empty()) name = "UNNAMED";
  return name;
}

// Compares the real table name and ignores the alias. A derived table passes the question to its
// query; a routine call has no expression to ask and answers false.
bool TnxSqlTableRef::MatchesTableName(std::string_view name) const {
  if (IsNamedTable()) return nxSqlSameName(GetTableName(), name);
  if (auto* exp = dynamic_cast<TnxSqlRootNode*>(FTableExp.get()))
    return exp->ReferencesTable(name);
  return false;
}

bool TnxSqlTableRef::DerivedTableReferencesColumn(std::string_view tableName,
                                                  std::string_view columnName) {
  auto* exp = IsDerivedTable() ? dynamic_cast<TnxSqlRootNode*>(FTableExp.get()) : nullptr;
  return exp && exp->ReferencesColumn(tableName, columnName);
}

bool TnxSqlTableRef::SimplifyDerivedTable() {
  auto* exp = IsDerivedTable() ? dynamic_cast<TnxSqlRootNode*>(FTableExp.get()) : nullptr;
  return exp && exp->Simplify();
}

// A leading # marks a temporary table unless it is a system table's name. A routine call has an
// empty table name and answers false; the test for empty also protects the access to the first
// character.
bool TnxSqlTableRef::UsesTemporaryTable() const {
  if (IsDerivedTable()) return DerivedExp().UsesTemporaryTable();
  const std::string name = GetTableName();
  return !name.empty() && name[0] == '#' && !nxSqlIsSystemTableName(name);
}

// Declared noexcept, so it casts the expression itself: DerivedExp may throw, and an exception
// leaving this method would end the program.
bool TnxSqlTableRef::OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept {
  if (!proxy) return false;
  if (proxy == FProxy.Get()) return true;
  auto* exp = IsDerivedTable() ? dynamic_cast<TnxSqlTableExp*>(FTableExp.get()) : nullptr;
  return exp && exp->OwnsTableProxy(proxy);
}

bool TnxSqlTableRef::ReferencesTable(std::string_view tableName) {
  return MatchesTableName(tableName);
}

// Only a derived table can answer true. A named table standing in FROM does not by itself refer to
// one of its columns.
bool TnxSqlTableRef::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return DerivedTableReferencesColumn(tableName, columnName);
}

// --------------------------------------------------------------- node slots

void TnxSqlTableRef::Assign(const TnxSqlNode& source) {
  // The source must be another node, because Clear empties this one before anything is copied.
  // Only the parsed parts are cloned, each under this reference; the open proxy, the routine and
  // the run numbers are not, so the copy opens its own.
  const auto& other = SourceAs<TnxSqlTableRef>(source);
  Clear();
  SetTableName(other.GetTableName());
  SetDatabaseName(other.GetDatabaseName());
  SetAlias(other.GetAlias());
  if (other.FTableExp) FTableExp = other.FTableExp->Clone(this);
  if (other.FColumnList)
    FColumnList.reset(static_cast<TnxSqlNodeList*>(other.FColumnList->Clone(this).release()));
  SetFunctionName(other.GetFunctionName());
  for (const auto& argument : other.FArguments)
    FArguments.emplace_back(
        static_cast<TnxSqlSimpleExpression*>(argument->Clone(this).release()));
}

bool TnxSqlTableRef::Equals(const TnxSqlNode* other) const {
  const auto* ref = OtherAs<TnxSqlTableRef>(other);
  return ref && nxSqlSameName(GetTableName(), ref->GetTableName()) &&
         nxSqlSameName(GetDatabaseName(), ref->GetDatabaseName()) &&
         nxSqlSameName(GetAlias(), ref->GetAlias()) &&
         NodesEqual(FTableExp.get(), ref->FTableExp.get()) &&
         TnxSqlNodeList::ListsEqual(FColumnList.get(), ref->FColumnList.get());
}

// The reading order must match SaveToStream field for field, with the argument count ahead of the
// arguments. A change to one needs the same change in the other.
void TnxSqlTableRef::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  SetTableName(reader.ReadString());
  SetDatabaseName(reader.ReadString());
  FTableExp = reader.ReadOptionalNodeOf<TnxSqlTableExp>(this);
  FColumnList = reader.ReadOptionalNodeOf<TnxSqlNodeList>(this);
  // Column alias lists hold names only.
  for (int32_t i = 0; FColumnList && i < FColumnList->GetCount(); ++i)
    if (!dynamic_cast<TnxSqlInsertItem*>(FColumnList->GetItem(i)))
      TnxSqlPSMReader::RaiseIncompatible();
  SetAlias(reader.ReadString());
  SetFunctionName(reader.ReadString());
  // A node record takes at least two bytes.
  const int32_t count = reader.ReadCount(2);
  for (int32_t i = 0; i < count; ++i)
    FArguments.push_back(reader.ReadNodeOf<TnxSqlSimpleExpression>(this));
}

void TnxSqlTableRef::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetTableName());
  writer.WriteString(GetDatabaseName());
  writer.WriteOptionalNode(FTableExp.get());
  writer.WriteOptionalNode(FColumnList.get());
  writer.WriteString(GetAlias());
  writer.WriteString(GetFunctionName());
  writer.WriteInteger(int32_t(FArguments.size()));
  for (const auto& argument : FArguments) writer.WriteNode(*argument);
}

// The text starts with a space so that it can be appended straight after a keyword or comma. The
// three forms look like " db.T AS x", " (SELECT ...) AS x" and " TABLE(f(1, 2)) AS x". An item
// that is neither named nor derived is written as a routine call.
std::u16string TnxSqlTableRef::GetSqlText() const {
  std::u16string text;
  const std::string alias = GetAlias();
  if (IsNamedTable()) {
    text = u" ";
    const std::string database = GetDatabaseName();
    if (!database.empty()) text += NameText(database) + u".";
    text += NameText(GetTableName());
  } else if (IsDerivedTable()) {
    text = u" (" + Trimmed(FTableExp->GetSqlText()) + u")";
  } else {
    text = u" TABLE(" + NameText(GetFunctionName()) + u"(";
    for (size_t i = 0; i < FArguments.size(); ++i) {
      if (i > 0) text += u", ";
      text += Trimmed(FArguments[i]->GetSqlText());
    }
    text += u"))";
  }
  if (!alias.empty()) text += u" AS " + NameText(alias);
  if (FColumnList) text += u" (" + FColumnList->GetSqlText() + u")";
  return text;
}

// With enterQueries false the walk stays at this query's level: the callback sees the reference
// and its column list but no node of the derived query.
void TnxSqlTableRef::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  if (FTableExp && enterQueries) FTableExp->EnumNodes(callback, userData, data, enterQueries);
  if (FColumnList) FColumnList->EnumNodes(callback, userData, data, enterQueries);
}

// ---------------------------------------------------------------- FROM list

namespace {

// Declared ahead because the two counters call each other: the right side of a join is counted
// through this function, the left side by the loop below.
int32_t CountItemTables(const TnxSqlTableRef* item);

// Joins chain to the left: walked as a loop, so a long chain needs no
// deep recursion.
int32_t CountExpTables(const TnxSqlTableExp* exp) {
  // For ((A JOIN B) JOIN C) the first round counts C and moves to the left expression, the second
  // counts B, finds A to be no expression and counts it as one, so the total is 3.
  int32_t count = 0;
  while (exp) {
    if (const TnxSqlJoinTableExp* join = exp->Join()) {
      count += CountItemTables(join->RightTableRef());
      const TnxSqlTableRef* left = join->LeftTableRef();
      exp = left ? dynamic_cast<const TnxSqlTableExp*>(left->GetTableExp()) : nullptr;
      // A left side that is not a table expression ends the chain and counts as one table; a
      // missing left side adds nothing.
      if (!exp) count += left ? 1 : 0;
    } else if (exp->Nested() && !exp->NonJoin() && exp->TermCount() == 0) {
      exp = exp->Nested();
    } else {
      // A query without a join, or a nested expression followed by set operations, counts as one
      // table however many it reads itself.
      return count + 1;
    }
  }
  return count;
}

int32_t CountItemTables(const TnxSqlTableRef* item) {
  if (!item) return 0;
  const auto* exp = dynamic_cast<const TnxSqlTableExp*>(item->GetTableExp());
  return exp ? CountExpTables(exp) : 1;
}

}  // namespace

int32_t TnxSqlTableRefList::CountTables() const {
  int32_t count = 0;
  for (int32_t i = 0; i < GetCount(); ++i) count += CountItemTables(GetTableRef(i));
  return count;
}

// The first item that knows the column wins, in FROM order; a match in a later item is not looked
// for, so ambiguity is not reported here.
TnxSqlFieldProxy* TnxSqlTableRefList::FindColumn(TnxSqlContext* context,
                                                 std::string_view qualifier,
                                                 std::string_view columnName) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TnxSqlFieldProxy* field = GetTableRef(i)->FindColumn(context, qualifier, columnName))
      return field;
  return nullptr;
}

TnxSqlTableProxy* TnxSqlTableRefList::FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                                     std::string_view name) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TnxSqlTableProxy* proxy = GetTableRef(i)->FindTableProxy(context, owner, name))
      return proxy;
  return nullptr;
}

// Looks at aliases only; the name of a table without an alias does not count.
bool TnxSqlTableRefList::HasAlias(std::string_view name) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    const std::string alias = GetTableRef(i)->GetAlias();
    if (!alias.empty() && nxSqlSameName(alias, name)) return true;
  }
  return false;
}

bool TnxSqlTableRefList::ReferencesTable(std::string_view tableName) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlTableRefList::ReferencesColumn(std::string_view tableName,
                                          std::string_view columnName) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlTableRefList::UsesTemporaryTable() const {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->UsesTemporaryTable()) return true;
  return false;
}

bool TnxSqlTableRefList::OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetTableRef(i)->OwnsTableProxy(proxy)) return true;
  return false;
}

void TnxSqlTableRefList::CloseTables() {
  for (int32_t i = 0; i < GetCount(); ++i) GetTableRef(i)->CloseTable();
}

namespace {

std::unique_ptr<TnxSqlTableRef> CloneRef(const TnxSqlTableRef& ref, TnxSqlNode* parent) {
  return std::unique_ptr<TnxSqlTableRef>(static_cast<TnxSqlTableRef*>(ref.Clone(parent).release()));
}

}  // namespace

// Makes at most one rewrite and returns true straight away, because the list has changed under the
// loop; further rewrites need another call. False means that neither the joins here nor the
// queries inside the items had anything left to rewrite.
bool TnxSqlTableRefList::Simplify(TnxSqlSELECT& select) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TnxSqlJoinTableExp* const join = SingleJoin(*GetTableRef(i));
    if (!join || !join->LeftTableRef() || !join->RightTableRef()) continue;
    // The two sides go to the end of the list: FROM (A CROSS JOIN B), C becomes C, A, B.
    if (join->Kind == nxSqlJoinCross) {
      // The derived item goes only after its sides are copied out of it.
      std::unique_ptr<TnxSqlTableRef> left = CloneRef(*join->LeftTableRef(), this);
      std::unique_ptr<TnxSqlTableRef> right = CloneRef(*join->RightTableRef(), this);
      Extract(i);
      Add(std::move(left));
      Add(std::move(right));
      return true;
    }
    // An ON with a single term is a plain AND of factors, which for an inner join filters the same
    // rows when moved to WHERE. With OR it has several terms and the join is kept, as it is with
    // NATURAL or USING.
    TnxSqlCondExp* const on = join->OnCondition();
    // An INNER join without ON stays, so that binding refuses it.
    if (join->Kind == nxSqlJoinInner && !join->Natural && !join->UsingList() && on &&
        on->GetTermCount() == 1) {
      std::unique_ptr<TnxSqlTableRef> left = CloneRef(*join->LeftTableRef(), this);
      std::unique_ptr<TnxSqlTableRef> right = CloneRef(*join->RightTableRef(), this);
      if (on) {
        TnxSqlCondExp* where = select.GetWhere();
        // Without a WHERE, one is made with a single empty term, so that the loop below has a term
        // to receive the factors.
        if (!where) {
          where = select.SetWhere(std::make_unique<TnxSqlCondExp>(&select));
          where->AddTerm(std::make_unique<TnxSqlCondTerm>(where));
        }
        TnxSqlCondTerm* const factors = on->GetTerm(0);
        // The ON factors are added to each OR branch: WHERE p OR q with ON x AND y becomes (p AND
        // x AND y) OR (q AND x AND y). Adding them to one branch only would let rows through the
        // other unjoined. Each term gets its own clones, as a node has one parent.
        for (int32_t t = 0; t < where->GetTermCount(); ++t) {
          TnxSqlCondTerm* const term = where->GetTerm(t);
          for (int32_t f = 0; f < factors->GetFactorCount(); ++f)
            term->AddFactor(std::unique_ptr<TnxSqlCondFactor>(
                static_cast<TnxSqlCondFactor*>(factors->GetFactor(f)->Clone(term).release())));
        }
      }
      // Must follow the loop, because the ON condition and its factors belong to the item removed
      // here.
      Extract(i);
      // Both insertions are at the front, right side first, so the left side ends up ahead: FROM
      // C, (A INNER JOIN B ON ...) becomes A, B, C.
      Insert(0, std::move(right));
      Insert(0, std::move(left));
      return true;
    }
  }
  // The queries inside the items get their turn only when no join in this list could be dissolved.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (auto* exp = dynamic_cast<TnxSqlRootNode*>(GetTableRef(i)->GetTableExp()))
      if (exp->Simplify()) return true;
  return false;
}

// ------------------------------------------------------------- aggregates

bool nxSqlAggregatesNeedSortedInput(TnxSqlAggregateList& list, TnxSqlContext* context) {
  // The answer is false only if each aggregate is a COUNT without an argument or over the first
  // GROUP BY column. With GROUP BY City, COUNT(*) and COUNT(City) need no sorting, while
  // COUNT(Name) or any SUM does. Without a GROUP BY column the name stays empty, so a COUNT over a
  // named column asks for sorted input.
  std::string firstGroupColumn;
  if (auto* select = dynamic_cast<TnxSqlSELECT*>(list.GetOwnerSelect()))
    if (TnxSqlNodeList* group = select->GetGroupBy(); group && group->GetCount() > 0)
      if (auto* column = dynamic_cast<TnxSqlBaseColumn*>(group->GetItem(0)))
        firstGroupColumn = column->GetColumnName();
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    TnxSqlAggregate* const aggregate = list.GetAggregate(i);
    if (aggregate->Kind != nxSqlAggCount) return true;
    TnxSqlSimpleExpression* const argument = aggregate->Argument();
    if (!argument) continue;
    TnxSqlFieldProxy* field = nullptr;
    // A computed argument cannot be compared with the group column, so it counts as needing sorted
    // input.
    if (!argument->IsPlainColumn(context, field) || !field) return true;
    if (field->GetName() != firstGroupColumn) return true;
  }
  return false;
}

// ------------------------------------------------------------ internal list

TnxInternalTableRef::TnxInternalTableRef(std::string_view name, TnxSqlNode* tableExp,
                                         bool ownsProxy, bool isResult,
                                         TnxSqlTableProxy* proxy, TnxSqlTableRef* tableRef)
    : FName(name), FTableRef(tableRef), FTableExp(tableExp), FIsResult(isResult) {
  // The link registers with the proxy, so the entry notices when it is destroyed elsewhere. A null
  // proxy leaves the link empty, which is how PrepareForSelect enters a named table.
  FProxy.Set(proxy, ownsProxy);
}

// Entries are only appended, so an index returned earlier stays valid; the SELECT's name index
// depends on that.
int32_t TnxInternalTableRefList::Add(std::unique_ptr<TnxInternalTableRef> entry) {
  FItems.push_back(std::move(entry));
  return int32_t(FItems.size()) - 1;
}

// The index is checked before use, and a negative one, such as the -1 of a failed IndexOfName,
// raises the error too.
TnxInternalTableRef& TnxInternalTableRefList::GetItem(int32_t index) const {
  if (index < 0 || size_t(index) >= FItems.size()) throw Exception("Index out of range");
  return *FItems[size_t(index)];
}

// Answers the first match or -1; PrepareForSelect calls it repeatedly to find a generated name
// that is still free.
int32_t TnxInternalTableRefList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (nxSqlSameName(FItems[i]->Name(), name)) return int32_t(i);
  return -1;
}

}  // namespace nx
