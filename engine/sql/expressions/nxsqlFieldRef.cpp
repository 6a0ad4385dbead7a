/*
 * Binds a name in an SQL expression to what it stands for and then answers questions about its
 * value, type, size, locale and NULL state. Resolve tries a function first, then a table column,
 * then a host field, and last a declared variable, and records the outcome in shared members. The
 * value and type methods resolve on demand and branch on those members, while several tree queries
 * only report what is already resolved. Function calls go through a typed argument list that is
 * built once and refilled for each call. Unbind or Assign drops the binding, so the next question
 * resolves again.
 */
#include "nxsqlFieldRef.h"

#include "IcuCodePages.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlParmDef.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsqlVariantList.h"

namespace nx {

// The slot is a function-local static, so it is made on the first call and does not depend on the
// initialisation order of other globals.
TnxClassSlot<TnxSqlFunctionHub>& nxSqlServerWideHub() noexcept {
  static TnxClassSlot<TnxSqlFunctionHub> slot;
  return slot;
}

// An object found here comes with a reference to give back: Resolve either releases it or hands it
// to ResolveFunction.
TnxSqlRoutineObject* TnxSqlFunctionHub::FindFunctionAnsi(std::string_view name) const {
  return FindFunction(AnsiToWide(name));
}

// ASCII letters, digits and underscores only, and a digit may come first: "1a" is plain, "a b" and
// the empty name are not.
bool nxSqlPlainName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

namespace {

// The name as the class object keeps it: ClassName() makes a string for
// each node asked.
bool IsAncestorClass(const TnxSqlNode* node, std::string_view className, bool stopAtRoot) {
  // The search starts at the parent, so a node is never its own ancestor. The class of a root node
  // is still compared before stopAtRoot ends the walk there.
  for (TnxSqlNode* p = node->Parent(); p; p = p->Parent()) {
    if (p->NodeClass().ClassName() == className) return true;
    if (stopAtRoot && p->AsRootNode()) return false;
  }
  return false;
}

// Blanks are all bytes up to and including the space, so tabs and line ends go too. The cast to
// uint8_t keeps bytes from 0x80 up from counting as negative and being cut off.
std::string Trimmed(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && uint8_t(text[first]) <= ' ') ++first;
  while (last > first && uint8_t(text[last - 1]) <= ' ') --last;
  return std::string(text.substr(first, last - first));
}

// Both ends are included. The callers rely on the declaration order of TnxFieldType, so moving an
// enumerator changes which types pass.
bool TypeInRange(TnxFieldType t, TnxFieldType first, TnxFieldType last) {
  return t >= first && t <= last;
}

// The two BCD types are tested by themselves besides the range from nxtByte to nxtCurrency.
bool IsNumericClass(TnxFieldType t) {
  return TypeInRange(t, nxtByte, nxtCurrency) || t == nxtBCD || t == nxtFmtBCD;
}

bool IsBinaryClass(TnxFieldType t) {
  return t == nxtBlob || t == nxtBlobGraphic || t == nxtByteArray;
}

// A declaration whose text reads back padded to its size.
bool PadsText(const TnxSqlParmDef* declaration) noexcept {
  // For nxtNullString a Decimals above 0 works as the mark for padding; with 0 the text is given
  // as stored.
  return declaration && declaration->FieldType == nxtNullString && declaration->Decimals > 0;
}

// Types whose values carry a locale.
bool HasLocale(TnxFieldType t) {
  return t == nxtBlobMemo || t == nxtShortString || t == nxtNullString || t == nxtWideString ||
         t == nxtBlobWideMemo;
}

}  // namespace

// Gives back the reference held on a bound function.
TnxSqlFieldRef::~TnxSqlFieldRef() { ReleaseFunction(); }

void TnxSqlFieldRef::SetFieldName(std::string_view name) {
  FName.Set(name);
  // A leading double quote, after any blanks, marks the name as quoted, and Resolve then does not
  // look for a function of that name.
  if (!Trimmed(name).empty() && Trimmed(name)[0] == '"') FQuoted = true;
}

void TnxSqlFieldRef::SetFieldToken(PTokenEntry token) {
  FName.SetToken(token);
  // The first character past the blanks, read as TokenTextA reads it (its
  // low byte), without making the text.
  const char16_t* p = TokenStart(token);
  const char16_t* const end = p + TokenLength(token);
  while (p < end && uint8_t(*p) <= ' ') ++p;
  FQuoted = p < end && uint8_t(*p) == '"';
}

TnxSqlSimpleExpression* TnxSqlFieldRef::AddArgument(
    std::unique_ptr<TnxSqlSimpleExpression> argument) {
  // Kept apart from the argument vector because a call may have an empty list; Resolve uses it to
  // tell a call from a plain name.
  FHasArgumentList = true;
  if (argument->Parent() != this) argument->Reparent(this);
  FArguments.push_back(std::move(argument));
  // The factor keeps ownership; the pointer is good until the arguments are cleared, as Assign and
  // LoadFromStream do.
  return FArguments.back().get();
}

void TnxSqlFieldRef::ReleaseFunction() noexcept {
  // The direct readers were chosen for this function's arguments, so they go with it, and clearing
  // FDirectTried lets the next bound function try again.
  FDirectArguments.clear();
  FDirectReaders.clear();
  FDirectTried = false;
  if (!FFunction) return;
  TnxSqlAbstractFunc* function = FFunction;
  // The member is cleared before Release, so nothing reached from there can find the function
  // through this node or release it twice.
  FFunction = nullptr;
  function->Release();
}

// Takes the arguments back to unbound as well, since they may hold columns of the same tables.
// FField is only forgotten, not freed: this node does not own it.
void TnxSqlFieldRef::Unbind() {
  for (auto& argument : FArguments) argument->ResetBinding();
  FField = nullptr;
  ReleaseFunction();
  FResolved = false;
  FVariable = false;
  FHostField = -1;
}

// ------------------------------------------------------------ resolution

void TnxSqlFieldRef::Resolve(TnxSqlContext* context, bool raiseIfMissing) {
  if (FResolved) return;
  const std::string name = GetFieldName();
  FIsOuter = false;
  FHostField = -1;

  // A qualifier, quotes or ColumnOnly rule out a function, so "UPPER" in quotes can still name a
  // column.
  if (GetTableName().empty() && !FQuoted && !ColumnOnly) {
    const TnxSqlFunctionHub* hub = nullptr;
    TnxSqlDatabaseProxy* proxy = Root() ? Root()->DatabaseProxy() : nullptr;
    // The server-wide hub serves only trees without a database proxy. When there is a proxy its
    // own hub is final, even if that is nil.
    hub = proxy ? proxy->FunctionHub() : nxSqlServerWideHub().Get();
    if (hub)
      if (TnxSqlRoutineObject* object = hub->FindFunctionAnsi(name)) {
        // A stored procedure named like a column must not hide it: only
        // a call with an argument list is refused.
        if (!dynamic_cast<TnxSqlAbstractFunc*>(object) && FArguments.empty() &&
            !FHasArgumentList) {
          object->Release();
        } else {
          ResolveFunction(object, name, context);
          FResolved = true;
          return;
        }
      }
  }
  // Something written with arguments can be nothing but a function, so this raises even when
  // raiseIfMissing is false.
  if (!FArguments.empty() || FHasArgumentList)
    throw Exception("Unknown function:" + name + GetPositionText());

  bool variable = false;
  if (context && Trimmed(GetTableName()).empty()) {
    const TnxSqlParmDef* declaration = nullptr;
    // The variable's type is noted in advance, but the variable does not win yet: ResolveName
    // overwrites these members if a column or a host field has the same name.
    if (context->FindVariable(name, declaration)) {
      FType = declaration ? declaration->FieldType : nxtNullString;
      FSize = declaration ? declaration->Size : 0;
      FDecimals = declaration ? declaration->Decimals : 0;
      variable = true;
    }
  }
  ResolveName(context, raiseIfMissing, variable, name);
}

void TnxSqlFieldRef::ResolveFunction(TnxSqlRoutineObject* object, const std::string& name,
                                     TnxSqlContext* context) {
  const std::string position = GetPositionText();
  // A stored procedure gets here only when it was written as a call; its reference is released
  // before the refusal is raised.
  auto* function = dynamic_cast<TnxSqlAbstractFunc*>(object);
  if (!function) {
    object->Release();
    throw Exception("Stored procedures can not be called this way");
  }
  // From here on the node owns the reference, and the catch below gives it back if a check fails,
  // which leaves FFunction nil again.
  FFunction = function;
  try {
    // These two refusals apply only in the selection list of the nearest query; the same function
    // elsewhere passes this point.
    if (function->IsUserFunction() && InSelectionList()) {
      if (function->DataAccessKind() == nxSqlModifiesSqlData)
        throw Exception("Functions that modify data may not be called in this context:" + name +
                        position);
      if (function->ReturnsTable())
        throw Exception(
            "Functions that return a table as result may not be called in this context:" +
            name + position);
    }
    FLocale = function->ResultLocale;
    if (function->ParamCount() != GetArgCount())
      throw Exception("Incorrect number of arguments between declaration and use:" + name +
                      position);
    // Formal and actual types are compared for user functions only; other functions get just the
    // count check above.
    if (function->IsUserFunction())
      for (int32_t i = 0; i < GetArgCount(); ++i)
        if (const TnxSqlParmDef* parameter = function->GetParam(i))
          CheckArgumentType(parameter->FieldType, FArguments[size_t(i)]->GetFieldType(context),
                            position, WideToAnsi(FArguments[size_t(i)]->GetSqlText()));
    switch (function->ResultKind) {
      case nxSqlResultDeclared:
        FType = function->ResultType;
        FSize = function->ResultSize();
        FDecimals = function->ResultDecimals;
        break;
      case nxSqlResultOfArgument0:
      case nxSqlResultOfArgument1: {
        const int32_t index = function->ResultKind == nxSqlResultOfArgument0 ? 0 : 1;
        // The argument count already equals ParamCount, so this catches a function whose result
        // follows an argument it does not have: kind nxSqlResultOfArgument1 with one argument
        // gives index 1, and 1 >= 1 raises.
        if (index >= GetArgCount())
          throw Exception("Incorrect number of arguments between declaration and use:" + name +
                          position);
        TnxSqlSimpleExpression& argument = *FArguments[size_t(index)];
        // The context reaches host fields (filters, checks) in the argument.
        FType = argument.GetFieldType(context);
        FSize = argument.GetSize(context);
        FDecimals = argument.GetDecimals(context);
        break;
      }
      default:
        throw Exception("not impl");
    }
  } catch (...) {
    ReleaseFunction();
    throw;
  }
}

void TnxSqlFieldRef::ResolveName(TnxSqlContext* context, bool raiseIfMissing, bool variable,
                                 const std::string& name) {
  // Set before the lookup, so a question that comes back to this node meanwhile does not start a
  // second resolution. Each path that finds nothing takes it back.
  FResolved = true;
  FVariable = false;
  try {
    TnxSqlFieldProxy* field = nullptr;
    try {
      field = GetField(context, false);
    } catch (...) {
      // When a variable of that name exists, a column lookup that fails with an exception counts
      // as no column, and the variable is taken. Without one the exception goes on to the outer
      // catch.
      if (!variable) throw;
      FVariable = true;
      return;
    }
    if (field) {
      // A column beats a variable of the same name, so its type, size and decimals replace those
      // Resolve put there.
      FType = field->FieldType();
      FSize = field->GetUnits();
      FDecimals = field->GetDecimals();
      return;
    }
    if (context && context->HasHostFieldResolver()) {
      TnxFieldType type = nxtBoolean;
      const TnxLocaleDescriptor* locale = nullptr;
      int32_t size = 0, decimals = 0;
      const int32_t index = context->ResolveHostField(name, type, locale, size, decimals);
      // The index -1 means the resolver does not know the name; the same value in FHostField means
      // no host field is bound.
      if (index != -1) {
        FHostField = index;
        FType = type;
        FLocale = locale;
        FSize = size;
        FDecimals = decimals;
        return;
      }
    }
    if (variable) {
      FVariable = true;
      return;
    }
    if (raiseIfMissing) RaiseUnresolvedIdentifier(GetTableName(), name, GetPositionText());
    FResolved = false;
  } catch (...) {
    FResolved = false;
    // With raiseIfMissing false the error is swallowed and the node stays unresolved, so a later
    // call with true tries again and reports it.
    if (raiseIfMissing) throw;
  }
}

void TnxSqlFieldRef::EnsureResolved(TnxSqlContext* context) {
  if (!FResolved) Resolve(context, true);
}

TnxSqlFieldProxy* TnxSqlFieldRef::GetField(TnxSqlContext* context, bool raise) {
  // With raise false an unresolved node is not resolved first: the column lookup below runs on its
  // own, which is how ResolveName can call this method.
  if (!FResolved && raise) Resolve(context, true);
  // Nil here means the name is bound to something other than a column, not that it is unknown.
  if (FVariable || FFunction || FHostField != -1) return nullptr;
  if (FField) return FField;
  if (!Parent()) return nullptr;
  bool isOuter = false;
  const std::string name = GetFieldName();
  TTokenPositionBuffer position;
  // The proxy is kept after the first hit, so later calls skip the walk up the tree. A miss is not
  // remembered and is looked up again.
  FField = Parent()->ResolveColumn(context, InAggregate(), GetTableName(), nxSqlStripQuotes(name),
                                   TokenPositionText(FName.Token(), position), this, 0, isOuter,
                                   false);
  if (FField) FIsOuter = isOuter;
  return FField;
}

// For callers that have ruled out variables, host fields and functions: a nil column becomes an
// exception that names the reference with its qualifier, such as "t.x".
TnxSqlFieldProxy& TnxSqlFieldRef::RequiredField(TnxSqlContext* context) {
  if (TnxSqlFieldProxy* const field = GetField(context, true)) return *field;
  const std::string qualifier = GetTableName();
  RaiseInvalidColumnReference((qualifier.empty() ? "" : qualifier + ".") + GetFieldName() +
                              GetPositionText());
}

// ----------------------------------------------------------------- values

void TnxSqlFieldRef::CallFunction(TnxSqlContext* context, Variant& value) {
  PrepareCall(context);
  FFunction->Evaluate(FArgumentValues.get(), this, value, context);
}

bool TnxSqlFieldRef::CallNumberThroughList(TnxSqlContext* context, TnxSqlNumber& number) {
  PrepareCall(context);
  const bool known = FFunction->EvaluateNumber(FArgumentValues.get(), context, number);
  // Tried after the call, because BindDirectCall reads the entries of the list that PrepareCall
  // has just built. This call's result is therefore not affected by it.
  if (!FDirectTried) BindDirectCall(context);
  return known;
}

void TnxSqlFieldRef::BindDirectCall(TnxSqlContext* context) {
  // Set first, so an attempt that fails is not repeated for every row; only ReleaseFunction allows
  // another.
  FDirectTried = true;
  if (FArguments.empty() || !FFunction->IsUserFunction() || !FArgumentValues) return;
  std::vector<std::unique_ptr<TnxSqlNumericEval>> readers;
  try {
    for (int32_t i = 0; i < GetArgCount(); ++i) {
      // As PrepareCall reads it: a factor passed on, a column read in
      // place; a locale would go with it.
      TnxSqlFac* const factor = FArguments[size_t(i)]->PassedFactor(context);
      const TVariantListEntry* const entry = FArgumentValues->GetEntry(i);
      // All or nothing: one argument that is not a passed-on factor, has a locale or is constant
      // leaves the members empty, and calls stay with the list.
      if (!factor || !entry || entry->Locale || factor->IsConstant(context)) return;
      std::unique_ptr<TnxSqlNumericEval> reader = factor->BindNumeric(context);
      // A reader is accepted only if it reads a stored number field; a computed number goes
      // through the list.
      if (!reader || !reader->StoredNumberField()) return;
      readers.push_back(std::move(reader));
    }
  } catch (const std::exception&) {
    // Left to the list, which raises it when it gets there.
    return;
  }
  std::vector<TnxSqlNumericEval*> arguments;
  // These pointers stay valid after the move below, since moving the vector hands over the owners
  // without moving the readers themselves.
  for (const auto& reader : readers) arguments.push_back(reader.get());
  FDirectReaders = std::move(readers);
  FDirectArguments = std::move(arguments);
}

void TnxSqlFieldRef::PrepareCall(TnxSqlContext* context) {
  if (FArguments.empty()) {
    // A function without arguments is given a nil list.
    FArgumentValues.reset();
  } else {
    if (!FArgumentValues) {
      // Built once with NULL values, to fix each entry's size, type and locale. Later calls change
      // only the values.
      auto list = std::make_unique<TnxVariantList>(GetArgCount());
      // Argument types are asked with NULL allowed as an operand.
      TnxSqlNullLiteralGuard guard(context);
      for (int32_t i = 0; i < GetArgCount(); ++i) {
        TnxSqlSimpleExpression& argument = *FArguments[size_t(i)];
        list->SetTypedValue(i, Variant::Null(), argument.GetSize(context),
                            argument.GetFieldType(context), argument.GetLocale(context));
      }
      FArgumentValues = std::move(list);
    }
    for (int32_t i = 0; i < GetArgCount(); ++i) {
      // A column or a variable passed on as it is: read past the layers.
      TnxSqlSimpleExpression& argument = *FArguments[size_t(i)];
      TnxSqlFac* const factor = argument.PassedFactor(context);
      // A stored column goes straight into its entry (a number read in
      // place, a text into the entry's own string); nothing it reads can
      // call back here.
      if (TVariantListEntry* const entry = FArgumentValues->GetEntry(i); entry && factor) {
        // True means the number is already in the entry, so storing it again is skipped.
        if (factor->ColumnNumberValue(context, entry->Value)) continue;
        TnxSqlFieldProxy* column = nullptr;
        // A constant factor is left to GetValue below, which answers with its folded value instead
        // of reading the column.
        if (factor->IsPlainColumn(context, column) && column && !factor->IsConstant(context)) {
          column->GetValue(nullptr, entry->Value);
          continue;
        }
      }
      Variant argumentValue;
      if (factor)
        factor->GetValue(context, argumentValue);
      else
        argument.GetValue(context, argumentValue);
      FArgumentValues->StoreValue(i, argumentValue);
    }
  }
  // Passed anew on every call, and nil when the node has no root.
  if (FFunction->IsUserFunction())
    FFunction->SetDatabaseProxy(Root() ? Root()->DatabaseProxy() : nullptr);
}

void TnxSqlFieldRef::GetValue(TnxSqlContext* context, Variant& value) {
  EnsureResolved(context);
  if (FVariable) {
    // The short way for variables without padding: the value is copied from where the context
    // keeps it. Padded ones get nil here and go on below.
    if (const Variant* stored = StoredVariable(context)) {
      value = *stored;
      return;
    }
    const int32_t index = VariableIndex(context);
    // Not declared in this context: raises.
    if (index < 0) {
      context->GetVariable(GetFieldName(), value);
      return;
    }
    value = context->VariableEntry(index).Value;
    if (PadsText(context->VariableDeclaration(index)) && !value.IsNull()) {
      const TnxSqlParmDef* declaration = context->VariableDeclaration(index);
      // Padding is made on each read and the stored value stays short: 'ab' with Size 5 comes back
      // with three blanks added. A text of Size or more is left whole, and NULL is not padded.
      std::string text = value.AsString();
      if (int32_t(text.size()) < declaration->Size)
        text.append(size_t(declaration->Size) - text.size(), ' ');
      value = Variant(text);
    }
    return;
  }
  if (FHostField != -1) {
    context->ReadHostField(FHostField, value);
    return;
  }
  if (FFunction) {
    CallFunction(context, value);
    return;
  }
  RequiredField(context).GetValue(nullptr, value);
}

const Variant* TnxSqlFieldRef::FindStoredVariable(TnxSqlContext* context) {
  // Nil when the variable is not declared or its text needs padding, since then no stored Variant
  // equals the value to give.
  const int32_t index = VariableIndex(context);
  const Variant* found = index < 0 || PadsText(context->VariableDeclaration(index))
                             ? nullptr
                             : &context->VariableEntry(index).Value;
  // The answer is kept together with the context and its stamp, nil answers included, so that it
  // can be told whether it still holds.
  FStoredContext = context;
  FStoredStamp = context->VariablesStamp();
  FStored = found;
  return found;
}

int32_t TnxSqlFieldRef::VariableIndex(TnxSqlContext* context) {
  // The slot remembers the last binding; the search by name is made only when the slot gives no
  // index for this context. A negative result means the variable is not declared.
  const int32_t index = context->SlotIndex(FVariableSlot);
  return index >= 0 ? index : context->BindSlot(GetFieldName(), FVariableSlot);
}

bool TnxSqlFieldRef::IsNull(TnxSqlContext* context) {
  EnsureResolved(context);
  // A column is asked directly, without fetching its value. The other kinds have to be evaluated,
  // so a function is called in full here.
  if (!FVariable && FHostField == -1 && !FFunction) return RequiredField(context).IsNull();
  Variant value;
  GetValue(context, value);
  return value.IsNull();
}

const TnxLocaleDescriptor* TnxSqlFieldRef::GetLocale(TnxSqlContext* context) {
  EnsureResolved(context);
  // Numbers, dates and the like have no locale, whatever the name is bound to.
  if (!HasLocale(FType)) return nullptr;
  if (FVariable) {
    const int32_t index = VariableIndex(context);
    return index < 0 ? nullptr : context->VariableEntry(index).Locale;
  }
  // Host fields use the locale that was noted when the name was resolved.
  if (FHostField != -1) return FLocale;
  if (FFunction) {
    // A function typed by an argument without a locale of its own gives
    // text in that argument's locale (UPPER of a Greek column is Greek).
    if (!FLocale && (FFunction->ResultKind == nxSqlResultOfArgument0 ||
                     FFunction->ResultKind == nxSqlResultOfArgument1)) {
      const size_t argument = FFunction->ResultKind == nxSqlResultOfArgument0 ? 0 : 1;
      if (argument < FArguments.size()) return FArguments[argument]->GetLocale(context);
    }
    return FLocale;
  }
  return RequiredField(context).GetLocaleDescriptor();
}

TnxFieldType TnxSqlFieldRef::GetFieldType(TnxSqlContext* context) {
  EnsureResolved(context);
  return FType;
}

int32_t TnxSqlFieldRef::GetSize(TnxSqlContext* context) {
  EnsureResolved(context);
  if (!FFunction) return FSize;
  // A function typed by an argument is as wide as that argument: its own
  // result size is not meant for it.
  if (FFunction->ResultKind == nxSqlResultOfArgument0 ||
      FFunction->ResultKind == nxSqlResultOfArgument1)
    return FArguments[FFunction->ResultKind == nxSqlResultOfArgument0 ? 0 : 1]->GetSize(context);
  // The function sees its arguments before its size is read, so the FSize noted at resolution is
  // not used for functions.
  FFunction->PrepareArguments(FArguments, context);
  return FFunction->ResultSize();
}

int32_t TnxSqlFieldRef::GetDecimals(TnxSqlContext* context) {
  EnsureResolved(context);
  return FDecimals;
}

// ------------------------------------------------------------ tree queries

bool TnxSqlFieldRef::InAggregate() const {
  // Goes on past enclosing queries up to the top of the tree, unlike InSelectionList, which stops
  // at the nearest root node.
  for (TnxSqlNode* p = Parent(); p; p = p->Parent())
    if (p->AsAggregate()) return true;
  return false;
}

bool TnxSqlFieldRef::InSelectionList() const {
  return IsAncestorClass(this, "TnxSqlSelectionList", true);
}

bool TnxSqlFieldRef::IsConstantValue(TnxSqlContext* context, bool columnsCountAsConstant) {
  if (!FResolved) {
    if (!context) return false;
    // Resolved without raising: a name that cannot be bound yet simply counts as not constant.
    Resolve(context, false);
    if (!FResolved) return false;
  }
  if (FVariable) return true;
  if (FHostField != -1) return false;
  if (FFunction) {
    // Equal arguments must give equal results before a call may be folded, and then each argument
    // must be constant too. The columnsCountAsConstant flag is not passed on to them.
    if (!FFunction->IsDeterministic()) return false;
    for (auto& argument : FArguments)
      if (!argument->IsConstant(context)) return false;
    return true;
  }
  return columnsCountAsConstant;
}

bool TnxSqlFieldRef::IsOuterReference(TnxSqlContext* context) {
  EnsureResolved(context);
  return FIsOuter;
}

bool TnxSqlFieldRef::IsVariableOrHostField() {
  // Does not resolve: false before resolution means not known yet.
  return FResolved && (FVariable || FHostField != -1);
}

bool TnxSqlFieldRef::ContainsColumnRef() {
  // Reports only what is already resolved, and for a function the answer comes from its arguments.
  if (!FResolved || FVariable || FHostField != -1) return false;
  if (!FFunction) return true;
  for (auto& argument : FArguments)
    if (argument->ContainsColumnRef()) return true;
  return false;
}

bool TnxSqlFieldRef::IsAggregateCall(bool strict) {
  if (!FResolved || !FFunction) return false;
  for (auto& argument : FArguments)
    if (!argument->IsAggregateExpression(strict)) return false;
  // Reached also by a function without arguments, which therefore counts as an aggregate
  // expression.
  return true;
}

bool TnxSqlFieldRef::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  EnsureResolved(context);
  if (FFunction) {
    for (auto& argument : FArguments)
      if (argument->DependsOnTable(context, table)) return true;
    return false;
  }
  // Nil for a variable or a host field, which belong to no table.
  TnxSqlFieldProxy* field = GetField(context, true);
  return field && &field->OwnerTable() == table;
}

bool TnxSqlFieldRef::GetVariableName(TnxSqlContext* context, std::string& name) {
  EnsureResolved(context);
  if (!FVariable) return false;
  name = GetFieldName();
  return true;
}

bool TnxSqlFieldRef::ReferencesTable(std::string_view tableName) {
  if (nxSqlSameName(GetTableName(), tableName)) return true;
  for (auto& argument : FArguments)
    if (argument->ReferencesTable(tableName)) return true;
  // An unqualified call whose own name is the table's counts as a reference too: Orders(1)
  // references Orders.
  return GetTableName().empty() && !FArguments.empty() &&
         nxSqlSameName(GetFieldName(), tableName);
}

bool TnxSqlFieldRef::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (nxSqlSameName(GetTableName(), tableName) && nxSqlSameName(GetFieldName(), columnName))
    return true;
  for (auto& argument : FArguments)
    if (argument->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlFieldRef::RefersToTableField(TnxSqlContext* context, TnxSqlTableProxy* table,
                                        TnxSqlFieldProxy*& field, bool& direct,
                                        bool allowFunction, bool raiseIfMissing) {
  direct = false;
  if (!FResolved) Resolve(context, raiseIfMissing);
  field = GetField(context, false);
  if (field && &field->OwnerTable() == table) {
    // Set only when the name is itself a column of the table; a column reached through a
    // function's argument leaves it false.
    direct = true;
    return true;
  }
  // Only the first argument can lead to a key column, and only if the function says that an index
  // can serve it. The argument may in turn be such a call.
  if (FFunction && allowFunction && FFunction->CanUseIndex() && !FArguments.empty()) {
    bool plain = false;
    return FArguments[0]->GetKeyColumn(context, table, field, plain, allowFunction,
                                       raiseIfMissing) &&
           field != nullptr;
  }
  return false;
}

bool TnxSqlFieldRef::IsUpperCall(TnxSqlSimpleExpression*& argument) {
  argument = nullptr;
  std::string name = GetFieldName();
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : name) c = char(std::toupper(uint8_t(c)));
  if (name != "UPPER") return false;
  if (FArguments.empty()) throw Exception("UPPER expression is empty" + GetPositionText());
  // With another number of arguments it is not the call meant here, and argument stays nil.
  if (FArguments.size() != 1) return false;
  argument = FArguments[0].get();
  return true;
}

void TnxSqlFieldRef::CheckAssignableTo(TnxSqlContext* context, TnxFieldType target) {
  const TnxFieldType type = GetFieldType(context);
  if (type == target) return;
  bool ok = false;
  // A Boolean goes into another type only if the database option NONSTRICTASSIGNMENT is "1";
  // without a proxy it is refused.
  if (type == nxtBoolean) {
    std::string option;
    TnxSqlDatabaseProxy* proxy = Root() ? Root()->DatabaseProxy() : nullptr;
    ok = proxy && proxy->GetOption("NONSTRICTASSIGNMENT", option) && option == "1";
  } else if (nxSqlIsStringType(type)) {
    ok = nxSqlIsStringType(target);
  } else if (IsNumericClass(type)) {
    ok = IsNumericClass(target);
  } else if (TypeInRange(type, nxtDate, nxtDateTime)) {
    ok = TypeInRange(target, nxtDate, nxtDateTime);
  } else if (type == nxtBlob || type == nxtBlobGraphic) {
    ok = target == nxtChar || target == nxtWideChar || target == nxtBlob ||
         target == nxtBlobGraphic || target == nxtShortString || target == nxtNullString ||
         target == nxtWideString;
  }
  // Types outside the families above can be assigned only to themselves, which the equality test
  // at the top has let through.
  if (!ok) RaiseTypeMismatch(GetPositionText());
}

void TnxSqlFieldRef::CheckArgumentType(TnxFieldType declared, TnxFieldType actual,
                                       std::string_view positionText,
                                       std::string_view expressionText) {
  if (declared == actual) return;
  bool ok = false;
  switch (declared) {
    case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16: case nxtInt32:
    case nxtAutoInc: case nxtRecRev:
      ok = true;
      break;
    case nxtInt64:
      ok = TypeInRange(actual, nxtByte, nxtInt64);
      break;
    case nxtSingle: case nxtDouble: case nxtExtended: case nxtCurrency: case nxtBCD:
    case nxtFmtBCD:
      ok = TypeInRange(actual, nxtInt8, nxtInt64) || TypeInRange(actual, nxtSingle, nxtCurrency) ||
           actual == nxtBCD || actual == nxtFmtBCD;
      break;
    case nxtChar: case nxtWideChar: case nxtBlobMemo: case nxtShortString: case nxtNullString:
    case nxtWideString: case nxtBlobWideMemo:
      ok = nxSqlIsStringType(actual);
      break;
    case nxtBlob: case nxtBlobGraphic: case nxtByteArray:
      ok = IsBinaryClass(actual);
      break;
    // Types not listed take only an argument of exactly their own type, which has already returned
    // above.
    default:
      break;
  }
  if (!ok)
    throw Exception("Type mismatch between formal and actual argument" +
                    std::string(positionText) + " (expression: \"" +
                    std::string(expressionText) + "\")");
}

bool TnxSqlFieldRef::CollectColumnOf(std::string_view tableName, TStringList& names) {
  const std::string table = GetTableName();
  // False means the name has no qualifier, so its table cannot be told from the text. True means
  // it could be told, also when the column belongs to another table and nothing was added.
  if (table.empty()) return false;
  if (nxSqlSameName(table, tableName)) names.Add(GetFieldName());
  return true;
}

std::string TnxSqlFieldRef::GetDisplayName(bool withTable, bool quoteWhenNeeded) const {
  std::string name = GetFieldName();
  // Quotes are put around names that would not read back as an identifier otherwise, including
  // reserved words.
  if (quoteWhenNeeded && (nxSqlNeedsQuotes(name) || nxSqlIsReservedWord(name)))
    name = "\"" + name + "\"";
  const std::string table = GetTableName();
  if (withTable && !table.empty())
    return GetFieldName().empty() ? table + ".*" : table + "." + name;
  return name;
}

// ------------------------------------------------------------- node slots

void TnxSqlFieldRef::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlFieldRef>(source);
  FArguments.clear();
  FArgumentValues.reset();
  ReleaseFunction();
  // The binding is not copied: the copy may stand in another tree, so it resolves its name there
  // by itself.
  FResolved = false;
  FField = nullptr;
  FTable = other.FTable;
  FName = other.FName;
  FQuoted = other.FQuoted;
  AllColumns = other.AllColumns;
  ColumnOnly = other.ColumnOnly;
  FHasArgumentList = other.FHasArgumentList;
  for (const auto& argument : other.FArguments)
    FArguments.emplace_back(
        static_cast<TnxSqlSimpleExpression*>(argument->Clone(this).release()));
}

bool TnxSqlFieldRef::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlFieldRef>(other);
  if (!o || !nxSqlSameName(GetTableName(), o->GetTableName())) return false;
  // A star matches a reference with an empty column name, whichever side has the AllColumns flag.
  // The tables have been compared before, and bindings play no part.
  const bool namesMatch = nxSqlSameName(GetFieldName(), o->GetFieldName()) ||
                          (AllColumns && o->GetFieldName().empty()) ||
                          (o->AllColumns && GetFieldName().empty());
  if (!namesMatch || FArguments.size() != o->FArguments.size()) return false;
  for (size_t i = 0; i < FArguments.size(); ++i)
    if (!NodesEqual(FArguments[i].get(), o->FArguments[i].get())) return false;
  return true;
}

void TnxSqlFieldRef::SaveToStream(TnxSqlPSMWriter& writer) const {
  // LoadFromStream reads in this same order: name, qualifier, count, arguments. Changing one side
  // alone makes stored trees unreadable.
  writer.WriteString(GetFieldName());
  writer.WriteString(GetTableName());
  writer.WriteInteger(GetArgCount());
  for (const auto& argument : FArguments) writer.WriteNode(*argument);
}

void TnxSqlFieldRef::LoadFromStream(TnxSqlPSMReader& reader) {
  SetFieldName(reader.ReadString());
  SetTableName(reader.ReadString());
  FArguments.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddArgument(reader.ReadNodeOf<TnxSqlSimpleExpression>(this));
  // The stream has no flag for "t.*": a qualifier without a column name
  // and without arguments can only have been written by one.
  AllColumns = GetFieldName().empty() && !GetTableName().empty() && count == 0;
}

std::u16string TnxSqlFieldRef::GetSqlText() const {
  // The leading blank separates the text from what comes before it. Without arguments no
  // parentheses are written.
  if (FFunction || !FArguments.empty() || FHasArgumentList) {
    std::u16string text = u" " + AnsiToWide(GetFieldName());
    if (!FArguments.empty()) {
      text += u"(";
      for (size_t i = 0; i < FArguments.size(); ++i) {
        if (i > 0) text += u", ";
        // Argument texts bring blanks of their own, so they are trimmed first: " Name" under UPPER
        // gives " UPPER(Name)".
        std::u16string argument = FArguments[i]->GetSqlText();
        while (!argument.empty() && argument.front() == u' ') argument.erase(0, 1);
        while (!argument.empty() && argument.back() == u' ') argument.pop_back();
        text += argument;
      }
      text += u")";
    }
    return text;
  }
  if (AllColumns) return u" " + AnsiToWide(GetTableName()) + u".*";
  return u" " + AnsiToWide(GetDisplayName(true, true));
}

void TnxSqlFieldRef::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  // The node itself is reported before its arguments, so a callback sees parents first.
  callback(userData, this, data);
  for (auto& argument : FArguments) argument->EnumNodes(callback, userData, data, enterQueries);
}

}  // namespace nx
