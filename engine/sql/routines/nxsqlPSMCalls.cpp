// Calling stored routines: the runs of procedures and functions, each in
// a context of its own, and the CALL statement that loads a routine and
// hands it its arguments.
#include <atomic>
#include <cstdio>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFunctionResolver.h"
#include "nxsqlMemoryResult.h"
#include "nxsqlNesting.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlProxies.h"
#include "nxsqlTableProxy.h"
#include "nxsqlVariantList.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// One call: a nesting level, the locales made for arguments that came
// without one, and the context with the routine's variables. Declared in
// this order so that the context goes first and the level last. The
// context is the routine's spare one, restarted, when no other call of it
// holds that one (a call nested in a call of the same routine makes its
// own), and goes back there when the call ends.
struct TPcCallFrame {
  // Members are initialised in their declared order, so the nesting level is counted before a
  // context is taken, and Owned is filled before Context refers to it. Spare is a reference to the
  // routine's own slot.
  TPcCallFrame(const TnxLocaleDescriptor* locale, TDateTime statementTime,
               const TnxSqlContext::TLayout& layout, std::unique_ptr<TnxSqlContext>& spare)
      : Owned(Take(spare, locale, statementTime, layout)), Context(*Owned), Spare(spare) {}
  // In a recursive call the outer frame empties the slot, the inner one makes its own context and
  // leaves it there when it ends. The outer frame then finds the slot filled, and its own context
  // is freed with the frame.
  ~TPcCallFrame() {
    if (Spare) return;
    // Cleared before it goes back, while the locales in Locales still exist: they are destroyed
    // after this body, and variables may have been bound with pointers to them.
    Context.EndCall();
    Spare = std::move(Owned);
  }
  TPcCallFrame(const TPcCallFrame&) = delete;
  TPcCallFrame& operator=(const TPcCallFrame&) = delete;
  TnxSqlNestingGuard Level;
  std::vector<std::unique_ptr<TnxLocaleDescriptor>> Locales;
  std::unique_ptr<TnxSqlContext> Owned;
  TnxSqlContext& Context;
  std::unique_ptr<TnxSqlContext>& Spare;

private:
  static std::unique_ptr<TnxSqlContext> Take(std::unique_ptr<TnxSqlContext>& spare,
                                             const TnxLocaleDescriptor* locale,
                                             TDateTime statementTime,
                                             const TnxSqlContext::TLayout& layout) {
    // The move empties the routine's slot for as long as the call lasts; that is how a nested call
    // of the same routine sees that the context is in use. A spare with a different set of
    // variables is not taken.
    if (spare && spare->HasLayout(layout)) {
      std::unique_ptr<TnxSqlContext> context = std::move(spare);
      context->Restart(locale, statementTime);
      return context;
    }
    // A fresh context needs its variables declared before anything is bound, because arguments are
    // stored by slot number and not by name.
    auto context = std::make_unique<TnxSqlContext>(locale, statementTime);
    context->DeclareSortedVariables(layout);
    return context;
  }
};

// A routine's kept context taken for one call and given back when it
// ends; cleared (TnxSqlContext::EndCall) unless the call said it left
// nothing there (Clear false: it ended without raising and bound no value
// with bytes) and the context agrees.
struct TPcKeptContext {
  // Owned is used without a null check from here on, so the slot must hold a context. Both users
  // of KeptNumberCall ask KeptContextReady first.
  explicit TPcKeptContext(std::unique_ptr<TnxSqlContext>& spare)
      : Owned(std::move(spare)), Spare(spare) {}
  ~TPcKeptContext() {
    // A call nested in this one left its own there: this one goes.
    if (Spare) return;
    // HoldsNoBytes has a say even when the call reported nothing, so a value that the evaluation
    // itself left behind is still cleared.
    if (Clear || !Owned->HoldsNoBytes()) Owned->EndCall();
    Spare = std::move(Owned);
  }
  TPcKeptContext(const TPcKeptContext&) = delete;
  TPcKeptContext& operator=(const TPcKeptContext&) = delete;
  std::unique_ptr<TnxSqlContext> Owned;
  std::unique_ptr<TnxSqlContext>& Spare;
  // Starts as true so that an exception or an early return clears the context; a call has to reach
  // its regular end to turn this off.
  bool Clear = true;
};

// A nested routine takes over its caller's statement time, so the whole call chain works with one
// moment; the clock is read only for a call without a caller.
TDateTime PcCallerTime(TnxSqlContext* caller) { return caller ? caller->StatementTime() : Now(); }

const TnxLocaleDescriptor* PcCallerLocale(TnxSqlContext* caller) {
  return caller ? caller->DefaultLocale() : nullptr;
}

// Binds the arguments to the parameters' variables (value and locale);
// true when one is NULL. With ParamLocales an argument without a locale
// takes the locale its parameter declares.
bool PcBindArguments(TPcCallFrame& frame, const TnxSqlParmDefList& params,
                     const std::vector<int32_t>& slots, TnxVariantList* arguments,
                     bool paramLocales) {
  // A named constant lets the conditional below yield a reference in both cases. With a temporary
  // in its place the argument's value would be copied.
  static const Variant none = Variant::Null();
  bool anyNull = false;
  for (size_t i = 0; i < params.size(); ++i) {
    // Read where the argument list keeps it: no copy before the store.
    const TVariantListEntry* entry = arguments ? arguments->GetEntry(int32_t(i)) : nullptr;
    const Variant& value = entry ? entry->Value : none;
    const TnxLocaleDescriptor* locale = entry ? entry->Locale : nullptr;
    // An explicit locale of the argument wins. The parameter's locale steps in only when there is
    // none and the parameter declares a nonzero one.
    if (!locale && paramLocales && params[i]->Locale != 0) {
      auto made = TnxLocaleDescriptor::Create();
      made->SetLocale(uint32_t(params[i]->Locale));
      locale = made.get();
      // The variable is given a bare pointer, so the frame keeps the descriptor alive beyond this
      // loop. Moving the unique_ptr does not change the address already held in locale.
      frame.Locales.push_back(std::move(made));
    }
    // A missing entry counts as NULL as well. The loop goes on after a NULL, since a function that
    // accepts NULL input runs with the other parameters and needs them bound.
    if (value.IsNullOrEmpty()) anyNull = true;
    frame.Context.SetVariableAt(slots[i], value, locale);
  }
  return anyNull;
}

// The cursor as a table of the owner node; the cursor is the proxy's, or
// freed when it cannot be.
TnxSqlTableProxy* PcWrapCursor(TnxSqlNode* owner, TnxAbstractCursor* cursor,
                               TnxSqlDatabaseProxy* database) {
  // Rows held in memory become their table for the proxy.
  if (auto* rows = dynamic_cast<TnxSqlMemoryResult*>(cursor)) {
    // The memory result gives up its rows as a table cursor and is then freed itself, whether or
    // not that succeeded; from there on cursor means the new table.
    TnxServerTableCursor* table = nullptr;
    try {
      table = rows->TakeTableCursor();
    } catch (...) {
      nxFreeServerObject(cursor);
      throw;
    }
    nxFreeServerObject(cursor);
    cursor = table;
  }
  // The proxy needs a server cursor and a database. Without either one the cursor is freed here,
  // because the caller has already given it away.
  auto* serverCursor = dynamic_cast<TnxServerBaseCursor*>(cursor);
  if (!serverCursor || !database) {
    nxFreeServerObject(cursor);
    throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  }
  return new TnxSqlTableProxy(owner, "", "", serverCursor, database);
}

// For callers that hand back a value or a table and so have no way to return a result code.
[[noreturn]] void PcRaiseCode(TnxResult code) {
  throw EnxSqlDatabaseProxyException::CreateByCode(code);
}

// A cursor nobody reads.
void PcDropCursor(TnxAbstractCursor*& cursor) noexcept {
  // The caller's variable is set to nullptr before the object is freed, so it never points at a
  // freed cursor.
  nxFreeServerObject(std::exchange(cursor, nullptr));
}

bool PcIsOneOf(TnxFieldType type, std::initializer_list<TnxFieldType> types) {
  for (TnxFieldType t : types)
    if (t == type) return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------ type check

bool nxSqlArgumentFits(TnxFieldType formal, TnxFieldType actual, const Variant& value) {
  // Equal types and NULL values pass without a look at the range, so the checks below see only a
  // value of another type.
  if (formal == actual || value.IsNullOrEmpty()) return true;
  // The value decides here, not its declared type. For an nxtByte parameter 200 fits and 300 does
  // not, and 3.7 fits too, as only the bounds are compared. A value that cannot be read as a
  // number does not fit.
  const auto inRange = [&](double low, double high) {
    double number = 0;
    try {
      number = value.AsDouble();
    } catch (const std::exception&) {
      return false;
    }
    return number >= low && number <= high;
  };
  switch (formal) {
    case nxtByte:
      return inRange(0, 255);
    case nxtWord16:
      return inRange(0, 65535);
    case nxtWord32:
    case nxtAutoInc:
    case nxtRecRev:
      return inRange(0, 4294967295.0);
    case nxtInt8:
      return inRange(-128, 127);
    case nxtInt16:
      return inRange(-32768, 32767);
    case nxtInt32:
      return inRange(-2147483648.0, 2147483647.0);
    // Judged by type alone, unlike the smaller integers: an actual of type nxtDouble is refused
    // even when its value is a whole number.
    case nxtInt64:
      return PcIsOneOf(actual, {nxtByte, nxtWord16, nxtWord32, nxtInt8, nxtInt16, nxtInt32,
                                nxtInt64});
    case nxtSingle:
    case nxtDouble:
    case nxtExtended:
    case nxtCurrency:
    case nxtBCD:
    case nxtFmtBCD:
      return PcIsOneOf(actual, {nxtInt8, nxtInt16, nxtInt32, nxtInt64, nxtSingle, nxtDouble,
                                nxtExtended, nxtCurrency, nxtBCD, nxtFmtBCD});
    case nxtBlob:
    case nxtBlobGraphic:
    case nxtByteArray:
      return PcIsOneOf(actual, {nxtBlob, nxtBlobGraphic, nxtByteArray});
    // Text kinds are interchangeable and the length is not compared. A number is not taken for a
    // text parameter, nor is a text for an nxtInt64 or floating one.
    case nxtChar:
    case nxtWideChar:
    case nxtBlobMemo:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtBlobWideMemo:
      return PcIsOneOf(actual, {nxtChar, nxtWideChar, nxtBlobMemo, nxtShortString,
                                nxtNullString, nxtWideString, nxtBlobWideMemo});
    // The remaining types accept only their own type or NULL, both answered at the top.
    default:
      return false;
  }
}

// --------------------------------------------------------- procedure run

TnxResult TnxSqlCREATEPROC::Run(TnxSqlContext* caller, TnxVariantList* arguments, bool& live,
                                TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                int32_t& rowsAffected) {
  if (!Body) throw Exception("Invalid function call");
  // A procedure runs with its own locale, where the functions below take the caller's; the
  // statement time still comes from the caller.
  TPcCallFrame frame(FLocale.get(), PcCallerTime(caller), VariableLayout(), FSpareContext);
  TnxSqlContext& context = frame.Context;
  if (arguments)
    for (size_t i = 0; i < Params.size(); ++i) {
      Variant value = Variant::Null();
      arguments->GetValue(int32_t(i), value);
      // Bound by name and without a locale. OUT parameters are filled as well, so whoever builds
      // the list decides what they start with; CALL passes NULL for an OUT argument that is a
      // variable.
      context.SetVariable(Params[i]->Name, value, nullptr);
    }
  TnxResult result = 0;
  {
    // The braces end the routine's scope before the OUT and INOUT values are read. The parameters
    // belong to the context itself and outlive that scope.
    TnxSqlScopeGuard scope(context, nxSqlScopeRoutine);
    result = Body->Execute(&context, live, cursor, rowsRead, rowsAffected);
  }
  if (arguments)
    for (size_t i = 0; i < Params.size(); ++i) {
      // The values travel back through the caller's argument list, and this happens for a nonzero
      // result code too. An exception from the body skips it, so the list then keeps the values
      // passed in.
      if (Params[i]->Mode == nxSqlParmIn) continue;
      Variant value;
      context.GetVariable(Params[i]->Name, value);
      if (TVariantListEntry* entry = arguments->GetEntry(int32_t(i))) {
        entry->Value = value;
        // The locale that came with the argument described the old value, so it is dropped along
        // with it.
        entry->Locale = nullptr;
      } else {
        arguments->SetValue(int32_t(i), value);
      }
    }
  return result;
}

// ---------------------------------------------------------- function runs

TnxResult TnxSqlCREATEFUNC::RunForCall(TnxSqlContext* caller, TnxVariantList* arguments,
                                       bool& live, TnxAbstractCursor*& cursor,
                                       int32_t& rowsRead, int32_t& rowsAffected) {
  // Used by CALL, which wants the cursor and the result code; Evaluate serves calls inside
  // expressions. The two test the body, the return expression and the return query in the same
  // order.
  TPcCallFrame frame(PcCallerLocale(caller), PcCallerTime(caller), VariableLayout(),
                     FSpareContext);
  TnxSqlContext& context = frame.Context;
  const bool anyNull = PcBindArguments(frame, Params, ParamSlots(), arguments, false);
  // With RETURNS NULL ON NULL INPUT nothing is run. The caller gets code 0 and no cursor, which
  // OpenResultTable then reports as an empty query.
  if (anyNull && Characteristics.NullCall == nxSqlReturnsNullOnNullInput) {
    live = false;
    return 0;
  }
  if (Body) {
    TnxSqlScopeGuard scope(context, nxSqlScopeRoutine);
    return Body->Execute(&context, live, cursor, rowsRead, rowsAffected);
  }
  if (ReturnExpression) {
    TnxSqlNullLiteralGuard nullAllowed(&context);
    Variant value;
    nxSqlConditionValue(ReturnExpression.get(), &context, value);
    // There is no cursor for a plain value, so it becomes the result code: a function returning 7
    // gives 7, and NULL gives 0. To OpenResultTable a nonzero code is an error.
    return value.IsNullOrEmpty() ? 0 : value.AsInteger();
  }
  if (ReturnQuery) {
    live = false;
    return ReturnQuery->Execute(&context, live, cursor, rowsRead, rowsAffected);
  }
  throw Exception("Invalid function call");
}

void TnxSqlCREATEFUNC::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& value,
                                TnxSqlContext* caller) {
  // Arguments without a locale take the one their parameter declares here, which RunForCall and
  // ExecuteTableFunction do not ask for.
  TPcCallFrame frame(PcCallerLocale(caller), PcCallerTime(caller), VariableLayout(),
                     FSpareContext);
  TnxSqlContext& context = frame.Context;
  const bool anyNull = PcBindArguments(frame, Params, ParamSlots(), arguments, true);
  if (anyNull && Characteristics.NullCall == nxSqlReturnsNullOnNullInput) {
    value = Variant::Null();
    return;
  }
  // Execute needs these outputs, but an expression has no use for them; the cursor is dropped on
  // every path.
  bool live = false;
  TnxAbstractCursor* cursor = nullptr;
  int32_t rowsRead = 0, rowsAffected = 0;
  if (Body) {
    TnxResult code = 0;
    try {
      TnxSqlScopeGuard scope(context, nxSqlScopeRoutine);
      code = Body->Execute(&context, live, cursor, rowsRead, rowsAffected);
    } catch (...) {
      PcDropCursor(cursor);
      throw;
    }
    // Dropped before the code is looked at, so that raising for a nonzero code cannot leave the
    // cursor behind.
    PcDropCursor(cursor);
    if (code != 0) PcRaiseCode(code);
    // The body leaves its result in this variable of the call's context. It has to be fetched
    // before the frame ends, as the context is then cleared or freed.
    context.GetVariable(nxSqlResultVariable, value);
    return;
  }
  if (ReturnExpression) {
    TnxSqlNullLiteralGuard nullAllowed(&context);
    ReturnValue(context, value);
    return;
  }
  if (ReturnQuery) {
    TnxResult code = 0;
    try {
      code = ReturnQuery->Execute(&context, live, cursor, rowsRead, rowsAffected);
    } catch (...) {
      PcDropCursor(cursor);
      throw;
    }
    // Only a marker: nothing reads the cursor back, so it goes now. The
    // number tells calls apart.
    PcDropCursor(cursor);
    if (code != 0) PcRaiseCode(code);
    // One counter serves all functions and threads, hence the atomic. The first call gives the
    // digits 00000001; eight hex digits and the closing zero fill the nine characters exactly, and
    // after 2^32 calls the numbers repeat.
    static std::atomic<uint32_t> markers{0};
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", unsigned(markers.fetch_add(1) + 1));
    value = Variant(std::string("$$ENCAPSULATED$$CURSOR") + digits);
    return;
  }
  throw Exception("Invalid function call");
}

// Tries the shortest known way first: the factor, then the bare value, then the complete
// expression. The shortcuts are looked for once, after the first full evaluation, and are used
// from the second call on.
void TnxSqlCREATEFUNC::ReturnValue(TnxSqlContext& context, Variant& value) {
  if (FReturnFactor) return FReturnFactor->GetValue(&context, value);
  if (FReturnValue) return FReturnValue->GetValue(&context, value);
  nxSqlConditionValue(ReturnExpression.get(), &context, value);
  // Set even when no shortcut turns up, so a return expression without one is not examined again
  // on each call.
  if (FReturnPassTried) return;
  // Once the first evaluation has bound the layers.
  FReturnPassTried = true;
  // The answer is already in value at this point, so nothing that follows can change the result of
  // this first call.
  FReturnValue = ReturnExpression->BareValue(&context);
  if (!FReturnValue) return;
  FReturnFactor = FReturnValue->PassedFactor(&context);
  // FReturnNumber is what EvaluateNumber and EvaluateStoredNumbers read. Without it a call has
  // just the Variant ways above.
  if (!nxSqlNumbersInPlace()) return;
  try {
    FReturnNumber = FReturnValue->BindNumeric(&context);
  } catch (const std::exception&) {
    // Left to the Variant path, which raises it when it gets there.
    FReturnNumber.reset();
  }
  // A value whose kind shows only when it is read (a variable's) is no
  // call's answer: the caller could not go back to the Variant.
  if (FReturnNumber && FReturnNumber->Checked()) FReturnNumber.reset();
}

// Bind fills the parameter slots and returns false when it cannot; this then returns false too,
// and nothing has been evaluated. True means the call was answered, with known false for NULL.
// FReturnNumber must be set, as it is used without a check.
template <class TBind>
bool TnxSqlCREATEFUNC::KeptNumberCall(TnxSqlContext* caller, TnxSqlNumber& number, bool& known,
                                      TBind&& bind) {
  // The kept context, as TPcCallFrame takes it; it is cleared at the end
  // only when the call may have left bytes in it (a text argument).
  TnxSqlNestingGuard level;
  TPcKeptContext kept(FSpareContext);
  TnxSqlContext& context = *kept.Owned;
  // The kept context still carries the previous call's locale and time, so it is restarted for
  // this caller before anything is bound.
  context.Restart(PcCallerLocale(caller), PcCallerTime(caller));
  bool bytes = false, anyNull = false;
  // Leaving here keeps Clear true, so parameters bound before the failure are wiped from the kept
  // context.
  if (!bind(context, bytes, anyNull)) return false;
  if (anyNull && Characteristics.NullCall == nxSqlReturnsNullOnNullInput) {
    kept.Clear = bytes;
    known = false;
    return true;
  }
  TnxSqlNullLiteralGuard nullAllowed(&context);
  // Clear is changed only after this returns. If the evaluation raises, the context is cleared on
  // the way out.
  known = FReturnNumber->Get(&context, number);
  kept.Clear = bytes;
  return true;
}

// Returns false for NULL, not for failure. The binding below always succeeds, so the part after it
// runs only when the kept context is not ready.
bool TnxSqlCREATEFUNC::EvaluateNumber(TnxVariantList* arguments, TnxSqlContext* caller,
                                      TnxSqlNumber& number) {
  bool known = false;
  if (KeptContextReady() &&
      KeptNumberCall(caller, number, known, [&](TnxSqlContext& context, bool& bytes,
                                                bool& anyNull) {
        for (size_t i = 0; i < Params.size(); ++i) {
          const TVariantListEntry* entry = arguments ? arguments->GetEntry(int32_t(i)) : nullptr;
          if (!entry || entry->Value.IsNullOrEmpty()) {
            // NULL is stored as well as noted, because a function that accepts NULL input goes on
            // and reads the slot.
            anyNull = true;
            context.SetVariableAt(FParamSlots[i], Variant::Null(),
                                  entry ? entry->Locale : nullptr);
            continue;
          }
          // Stays true once one argument may hold bytes. If just the second of three arguments is
          // a text, the context is still cleared at the end, while a call with numbers alone skips
          // that.
          bytes = bytes || TnxSqlContext::MayHoldBytes(entry->Value);
          context.SetVariableAt(FParamSlots[i], entry->Value, entry->Locale);
        }
        return true;
      }))
    return known;
  // The complete frame makes a context when there is none to take, and gives parameters their
  // declared locales.
  TPcCallFrame frame(PcCallerLocale(caller), PcCallerTime(caller), VariableLayout(),
                     FSpareContext);
  TnxSqlContext& context = frame.Context;
  const bool anyNull = PcBindArguments(frame, Params, ParamSlots(), arguments, true);
  if (anyNull && Characteristics.NullCall == nxSqlReturnsNullOnNullInput) return false;
  TnxSqlNullLiteralGuard nullAllowed(&context);
  return FReturnNumber->Get(&context, number);
}

// False means that the call was not answered and the caller has to evaluate it another way; a NULL
// answer is true with known false. The array must hold one entry for each parameter, as it is
// indexed without a check.
bool TnxSqlCREATEFUNC::EvaluateStoredNumbers(TnxSqlNumericEval* const* arguments,
                                             TnxSqlContext* caller, TnxSqlNumber& number,
                                             bool& known) {
  if (!KeptContextReady()) return false;
  return KeptNumberCall(caller, number, known, [&](TnxSqlContext& context, bool&,
                                                   bool& anyNull) {
    for (size_t i = 0; i < Params.size(); ++i) {
      // The column's number as the Variant the argument list would hold.
      TnxSqlNumber argument;
      const TVarType kind = arguments[i]->GetStored(caller, argument);
      // No stored number for this argument: the whole call is given up, even when earlier
      // arguments were already bound.
      if (kind == varEmpty) return false;
      anyNull = anyNull || kind == varNull;
      // The kind goes along with both the integer and the floating member of the number. Numbers
      // hold no bytes, so the bytes flag is left false and the context need not be cleared.
      context.SetNumberAt(FParamSlots[i], kind, argument.I, argument.D);
    }
    return true;
  });
}

TnxSqlTableProxy* TnxSqlCREATEFUNC::ExecuteTableFunction(TnxSqlContext* caller,
                                                         TnxVariantList* arguments) {
  // The previous result goes before the function runs again. If it was handed over, the link no
  // longer owns it, and the proxy lives on with its new owner.
  FResultProxy.Set(nullptr, false);
  TnxAbstractCursor* cursor = nullptr;
  {
    // The frame lasts only for the inner block, so the call's context is put back or freed before
    // the cursor is wrapped as a table.
    TPcCallFrame frame(PcCallerLocale(caller), PcCallerTime(caller), VariableLayout(),
                       FSpareContext);
    TnxSqlContext& context = frame.Context;
    PcBindArguments(frame, Params, ParamSlots(), arguments, false);
    bool live = false;
    int32_t rowsRead = 0, rowsAffected = 0;
    TnxResult code = 0;
    try {
      if (Body) {
        TnxSqlScopeGuard scope(context, nxSqlScopeRoutine);
        code = Body->Execute(&context, live, cursor, rowsRead, rowsAffected);
      } else if (ReturnQuery) {
        code = ReturnQuery->Execute(&context, live, cursor, rowsRead, rowsAffected);
      } else {
        throw Exception("Invalid function call");
      }
    } catch (...) {
      PcDropCursor(cursor);
      throw;
    }
    if (code != 0) {
      PcDropCursor(cursor);
      PcRaiseCode(code);
    }
  }
  // A body can end with code 0 and still open no cursor, and then there is no table to return.
  if (!cursor) throw Exception("Invalid function call");
  TnxSqlTableProxy* proxy = PcWrapCursor(this, cursor, DatabaseProxy());
  // The function owns the proxy until HandOverResult is called; a caller that just keeps the
  // returned pointer loses it at the next run.
  FResultProxy.Set(proxy, true);
  return proxy;
}

// Gives the table to another node. The link stays but no longer frees the proxy, so a later run
// can replace its result without touching the one given away.
void TnxSqlCREATEFUNC::HandOverResult(TnxSqlNode* newOwner) noexcept {
  if (TnxSqlTableProxy* proxy = FResultProxy.Get()) {
    proxy->SetOwnerNode(newOwner);
    FResultProxy.SetOwned(false);
  }
}

// -------------------------------------------------------------------- CALL

TnxSqlExecStatement::TnxSqlExecStatement(TnxSqlNode* parent) : TnxSqlRootNode(parent) {}

TnxSqlExecStatement::~TnxSqlExecStatement() {
  // The result table goes before the routine that produced it; Unprepare keeps the same order.
  FResultTable.Set(nullptr, false);
  FreeRoutines();
}

void TnxSqlExecStatement::AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument) {
  // The argument looks up names through its parent, so one built under another node is moved below
  // this statement.
  if (argument->Parent() != this) argument->Reparent(this);
  Arguments.push_back(std::move(argument));
}

void TnxSqlExecStatement::Assign(const TnxSqlNode&) { RaiseNotImplemented(""); }

bool TnxSqlExecStatement::Equals(const TnxSqlNode*) const { RaiseNotImplemented(""); }

// Reads the fields in exactly the order SaveToStream writes them: database, routine, argument
// count, arguments, call kind. A change to one needs the same change in the other.
void TnxSqlExecStatement::LoadFromStream(TnxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  RoutineName.Set(reader.ReadString());
  Arguments.clear();
  // A class name's length and a little more each.
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Arguments.push_back(reader.ReadNodeOf<TnxSqlSimpleExpression>(this));
  FunctionCall = reader.ReadByte() != 0;
}

void TnxSqlExecStatement::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(RoutineName.Get());
  writer.WriteInteger(int32_t(Arguments.size()));
  for (const auto& argument : Arguments) writer.WriteNode(*argument);
  writer.WriteByte(FunctionCall ? 1 : 0);
}

// Function calls are written as CALL too. Database D, routine R and arguments a and b give "CALL
// D.R(a, b)"; without a database the prefix and its dot are left out.
std::u16string TnxSqlExecStatement::GetSqlText() const {
  std::u16string text = u"CALL ";
  if (const std::string database = DatabaseName.Get(); !database.empty())
    text += AnsiToWide(database, 0) + u".";
  text += AnsiToWide(RoutineName.Get(), 0) + u"(";
  for (size_t i = 0; i < Arguments.size(); ++i)
    text += (i ? u", " : u"") + Arguments[i]->GetSqlText();
  return text + u")";
}

void TnxSqlExecStatement::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                    void* data, bool enterQueries) {
  callback(userData, this, data);
  for (const auto& argument : Arguments)
    argument->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlExecStatement::ReferencesTable(std::string_view tableName) {
  for (const auto& argument : Arguments)
    if (argument->ReferencesTable(tableName)) return true;
  // The routine's own name counts as a table, besides the tables its arguments read.
  return nxSqlSameName(RoutineName.Get(), tableName);
}

bool TnxSqlExecStatement::ReferencesColumn(std::string_view tableName,
                                           std::string_view columnName) {
  for (const auto& argument : Arguments)
    if (argument->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

void TnxSqlExecStatement::FreeRoutines() noexcept {
  FProcedure.reset();
  // The function is given back through Release and not deleted, and the pointer is cleared first,
  // so a second call finds nothing to release.
  if (FFunction) std::exchange(FFunction, nullptr)->Release();
}

// Afterwards the statement holds no routine and no rows; the next Execute loads the routine again
// and binds the arguments anew.
void TnxSqlExecStatement::Unprepare() {
  for (const auto& argument : Arguments) argument->ResetBinding();
  FResultTable.Set(nullptr, false);
  FreeRoutines();
}

// The database the routine is looked up in, which may differ from the statement's own. It is
// reached through the statement's proxy, so a statement without one cannot call anything.
TnxSqlDatabaseProxy& TnxSqlExecStatement::TargetDatabase() {
  TnxSqlDatabaseProxy* own = DatabaseProxy();
  if (!own) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  TnxSqlDatabaseProxy* target = own->GetDatabaseProxy(DatabaseName.Get());
  if (!target) throw EnxSqlException::CreateByCode(DBIERR_INVALIDHNDL);
  return *target;
}

// The nearest enclosing routine sets the limit. The search starts at the parent, and a loaded
// routine is placed under its CALL, so a CALL in its body meets that routine first and not the
// outer caller.
uint8_t TnxSqlExecStatement::CallingAccess() const {
  for (const TnxSqlNode* node = Parent(); node; node = node->Parent()) {
    if (const auto* function = dynamic_cast<const TnxSqlCREATEFUNC*>(node))
      return function->Characteristics.DataAccess;
    if (const auto* procedure = dynamic_cast<const TnxSqlCREATEPROC*>(node))
      return procedure->Characteristics.DataAccess;
  }
  return nxSqlModifiesSqlData;
}

namespace {

[[noreturn]] void PcRaiseAccess() {
  throw Exception(
      "You only call procedures and functions with SQL Data access lower or equal to that of "
      "the calling scope");
}

}  // namespace

void TnxSqlExecStatement::LoadProcedure() {
  if (FProcedure) return;
  TnxSqlDatabaseProxy& database = TargetDatabase();
  std::unique_ptr<TnxSqlRootNode> node = nxSqlLoadRoutine(database, RoutineName.Get(), false);
  auto* procedure = dynamic_cast<TnxSqlCREATEPROC*>(node.get());
  if (!procedure) throw Exception("Only proper stored procedures may be invoked using the CALL construct");
  // Ownership passes from the node pointer to one of the exact type, with nothing in between that
  // could raise.
  node.release();
  std::unique_ptr<TnxSqlCREATEPROC> loaded(procedure);
  // Checked before the procedure is attached. On an error the local pointer frees it and
  // FProcedure stays empty, so the next call loads it again.
  if (loaded->Characteristics.DataAccess > CallingAccess()) PcRaiseAccess();
  loaded->SetDatabaseProxy(&database);
  // Names the procedure cannot resolve go to the caller's nodes.
  loaded->Reparent(this);
  FProcedure = std::move(loaded);
}

void TnxSqlExecStatement::LoadFunction() {
  if (FFunction) return;
  TnxSqlDatabaseProxy& database = TargetDatabase();
  const std::string name = RoutineName.Get();
  const TnxSqlFunctionHub* hub = database.FunctionHub();
  TnxSqlRoutineObject* object = hub ? hub->FindFunctionAnsi(name) : nullptr;
  if (!object) throw Exception(Format("Unknown function:\"%s\"", name));
  auto* function = dynamic_cast<TnxSqlCREATEFUNC*>(object);
  if (!function) {
    // The function is held by a plain pointer until it is stored, so each failing path has to
    // release it before it raises.
    object->Release();
    throw EnxSqlPSMException::CreateNoCodeMsg("Only functions returning cursors may be called this way");
  }
  if (function->Characteristics.DataAccess > CallingAccess()) {
    function->Release();
    PcRaiseAccess();
  }
  function->SetDatabaseProxy(&database);
  function->Reparent(this);
  // Stored last, so a function set here has passed the type and access checks. Execute relies on
  // that when it casts the pointer without a check.
  FFunction = function;
}

// The counts must be equal; there are no default arguments. The code that follows indexes
// Arguments by parameter number and depends on this having been called.
void TnxSqlExecStatement::CheckArgumentCount(int32_t declared) const {
  if (declared != int32_t(Arguments.size()))
    throw Exception(Format(
        "Argument count mismatch between declaration (stored procedure: %d) and use (call "
        "statement:%d) %s",
        int64_t(declared), int64_t(Arguments.size()), TokenPositionText(RoutineName.Token())));
}

void TnxSqlExecStatement::BuildArguments(TnxSqlContext* context, TnxVariantList& list,
                                         const std::vector<const TnxSqlParmDef*>& params) {
  // Allows a bare NULL as an argument while the list is built; the guard ends with the method.
  TnxSqlNullLiteralGuard nullAllowed(context);
  for (size_t i = 0; i < params.size(); ++i) {
    TnxSqlSimpleExpression& argument = *Arguments[i];
    const TnxSqlParmDef& param = *params[i];
    Variant value;
    const TnxLocaleDescriptor* locale = nullptr;
    std::string variable;
    if (context && argument.GetVariableName(context, variable)) {
      // An OUT variable is neither read nor type-checked, so its old value cannot make the call
      // fail and does not reach the routine. An OUT argument that is a column is evaluated like
      // the others.
      if (param.Mode == nxSqlParmOut) {
        list.SetValue(int32_t(i), Variant::Null());
        continue;
      }
      context->GetVariable(variable, value);
      locale = context->GetVariableLocale(variable);
    } else {
      argument.GetValue(context, value);
      locale = argument.GetLocale(context);
    }
    // A value of another type is tested against the parameter. Passing 40000 from an nxtInt32
    // expression to an nxtInt16 parameter raises this error before the routine runs.
    if (!nxSqlArgumentFits(param.FieldType, argument.GetFieldType(context), value))
      throw Exception(Format(
          "Type mismatch between formal and actual argument%s (expression: \"%s\")",
          TokenPositionText(RoutineName.Token()), WideToAnsi(argument.GetSqlText(), 0)));
    list.SetValueAndLocale(int32_t(i), value, locale);
  }
}

TnxResult TnxSqlExecStatement::CallProcedure(TnxSqlContext* context, bool& live,
                                             TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                             int32_t& rowsAffected) {
  LoadProcedure();
  TnxSqlCREATEPROC& procedure = *FProcedure;
  const int32_t count = procedure.GetParamCount();
  CheckArgumentCount(count);
  std::vector<const TnxSqlParmDef*> params;
  for (int32_t i = 0; i < count; ++i) params.push_back(procedure.GetParam(i));

  // Where OUT and INOUT values go, found before anything runs: a variable,
  // else a column the caller's nodes resolve.
  std::vector<std::string> variables(static_cast<size_t>(count));
  // Stays nullptr where the argument is a variable; the write-back after the call tells the two
  // kinds of target apart by that.
  std::vector<TnxSqlFieldProxy*> columns(size_t(count), nullptr);
  for (int32_t i = 0; i < count; ++i) {
    if (params[size_t(i)]->Mode == nxSqlParmIn) continue;
    TnxSqlSimpleExpression& argument = *Arguments[size_t(i)];
    if (context && argument.GetVariableName(context, variables[size_t(i)])) continue;
    const std::string text(Trim(WideToAnsi(argument.GetSqlText(), 0)));
    const size_t dot = text.find('.');
    // Split at the first dot: "T.Price" gives qualifier "T" and column "Price", and "Price" alone
    // gives an empty qualifier.
    const std::string qualifier = dot == std::string::npos ? std::string() : text.substr(0, dot);
    const std::string column = dot == std::string::npos ? text : text.substr(dot + 1);
    bool isOuter = false;
    // The search begins with the surrounding node when there is one, since the column belongs to
    // the caller and not to this statement.
    TnxSqlNode* start = Parent() ? Parent() : this;
    columns[size_t(i)] = start->ResolveColumn(context, false, qualifier, column,
                                              TokenPositionText(RoutineName.Token()), nullptr, 0,
                                              isOuter, true);
    if (!columns[size_t(i)]) RaiseUnknownColumn(text);
  }

  TnxVariantList list(count);
  // The arguments are evaluated after the targets are found, so an unknown OUT column is reported
  // before any argument expression runs.
  BuildArguments(context, list, params);
  const TnxResult result = procedure.Run(context, &list, live, cursor, rowsRead, rowsAffected);
  for (int32_t i = 0; i < count; ++i) {
    if (params[size_t(i)]->Mode == nxSqlParmIn) continue;
    Variant value = Variant::Null();
    list.GetValue(i, value);
    // An entry without a column was found as a variable, and that needed a context, so the other
    // branch can use context without a check.
    if (TnxSqlFieldProxy* field = columns[size_t(i)])
      field->SetValue(value, 0, false);
    else
      context->SetVariable(variables[size_t(i)], value, nullptr);
  }
  return result;
}

TnxResult TnxSqlExecStatement::Execute(TnxSqlContext* context, bool& live,
                                       TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                       int32_t& rowsAffected) {
  // The flag saved with the statement picks the kind of routine. Only procedures write values
  // back; a function's argument list is dropped after the call.
  if (!FunctionCall) return CallProcedure(context, live, cursor, rowsRead, rowsAffected);
  LoadFunction();
  auto& function = *static_cast<TnxSqlCREATEFUNC*>(FFunction);
  const int32_t count = function.ParamCount();
  CheckArgumentCount(count);
  std::vector<const TnxSqlParmDef*> params;
  for (int32_t i = 0; i < count; ++i) params.push_back(function.GetParam(i));
  TnxVariantList list(count);
  BuildArguments(context, list, params);
  return function.RunForCall(context, &list, live, cursor, rowsRead, rowsAffected);
}

// Runs the routine once per run of the context. Asked twice during run 5 it returns the same
// table, and in run 6 it frees that one and executes again. Without a context the run counts as 0.
TnxSqlTableProxy* TnxSqlExecStatement::OpenResultTable(TnxSqlContext* context) {
  const uint64_t run = context ? context->Run() : 0;
  if (FResultTable.Get() && FResultRun == run) return FResultTable.Get();
  FResultTable.Set(nullptr, false);
  bool live = false;
  TnxAbstractCursor* cursor = nullptr;
  int32_t rowsRead = 0, rowsAffected = 0;
  TnxResult code = 0;
  try {
    code = Execute(context, live, cursor, rowsRead, rowsAffected);
  } catch (...) {
    PcDropCursor(cursor);
    throw;
  }
  if (code != 0) {
    PcDropCursor(cursor);
    PcRaiseCode(code);
  }
  // Code 0 without a cursor means the routine produced no rows to read, for instance a function
  // that returned early on NULL input.
  if (!cursor) RaiseStatementError("Empty query");
  FResultTable.Set(PcWrapCursor(this, cursor, DatabaseProxy()), true);
  // Noted after the table is in place. When a call fails, FResultTable is empty, so the next
  // request executes the routine again even within the same run.
  FResultRun = run;
  return FResultTable.Get();
}

}  // namespace nx
