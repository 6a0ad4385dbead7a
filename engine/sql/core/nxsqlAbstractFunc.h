// What a field reference needs of the functions that names resolve to:
// the function object base and the hubs that find a function by name. The
// registry, the built-in functions and the stored routines implement them;
// a database proxy carries its database's hub, and a process-wide slot
// holds the server-wide hub used without a proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxllClassSlot.h"
#include "nxllClasses.h"
#include "nxsdTypes.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlContext;
class TnxSqlDatabaseProxy;
class TnxSqlFieldRef;
class TnxSqlNumericEval;
class TnxSqlParmDef;
class TnxSqlSimpleExpression;
class TnxVariantList;
struct TnxSqlNumber;

using TnxSqlArgumentList = std::vector<std::unique_ptr<TnxSqlSimpleExpression>>;

// Whatever a hub answers for a name: a function, or a stored procedure that
// cannot be called inside an expression. The caller drops its hold with
// Release.
class TnxSqlRoutineObject {
public:
  virtual ~TnxSqlRoutineObject() = default;
  virtual void Release() = 0;
};

// Where the result type of a call comes from.
inline constexpr uint8_t nxSqlResultDeclared = 0;
inline constexpr uint8_t nxSqlResultOfArgument0 = 1;
inline constexpr uint8_t nxSqlResultOfArgument1 = 2;

// Data-access kind of a user function that writes.
inline constexpr uint8_t nxSqlModifiesSqlData = 3;

class TnxSqlAbstractFunc : public TnxSqlRoutineObject {
public:
  virtual int32_t ParamCount() = 0;
  virtual int32_t ResultSize() = 0;
  // True when the function may serve an index scan on its first argument.
  virtual bool CanUseIndex() { return false; }
  virtual bool IsDeterministic() { return true; }
  virtual void PrepareArguments(TnxSqlArgumentList&, TnxSqlContext*) {}
  virtual void Evaluate(TnxVariantList* arguments, TnxSqlFieldRef* caller, Variant& value,
                        TnxSqlContext* context) = 0;
  // A function whose calls may come to answer through EvaluateNumber.
  virtual bool MayAnswerNumbers() const { return false; }
  // Every call now answers a number or NULL, so EvaluateNumber may stand
  // for Evaluate. Reads no argument and runs nothing.
  virtual bool AnswersNumbers() const { return false; }
  // Evaluate's value as a number, false for NULL; only while
  // AnswersNumbers.
  virtual bool EvaluateNumber(TnxVariantList*, TnxSqlContext*, TnxSqlNumber&) { return false; }
  // EvaluateNumber with each argument read by a stored column's reader
  // (TnxSqlNumericEval::GetStored), one per parameter, straight into its
  // parameter. False, with no part of the function run, when the call
  // needs the argument list (a column no longer read in place, a call of
  // the function in progress): EvaluateNumber then makes it.
  virtual bool EvaluateStoredNumbers(TnxSqlNumericEval* const*, TnxSqlContext*, TnxSqlNumber&,
                                     bool&) {
    return false;
  }

  // The declaration of a parameter; nil when the function keeps none.
  virtual const TnxSqlParmDef* GetParam(int32_t) const { return nullptr; }
  // A function the user created; it is told the calling statement's
  // database before each call.
  virtual bool IsUserFunction() const { return false; }
  virtual uint8_t DataAccessKind() const { return 0; }
  virtual bool ReturnsTable() const { return false; }
  virtual void SetDatabaseProxy(TnxSqlDatabaseProxy*) {}
  // Given by the registry when the function is registered under a name.
  virtual void SetNameAndDescription(std::u16string_view, std::u16string_view) {}

  uint8_t ResultKind = nxSqlResultDeclared;
  TnxFieldType ResultType = nxtNullString;
  int32_t ResultDecimals = 0;
  const TnxLocaleDescriptor* ResultLocale = nullptr;  // not owned
};

class TnxSqlFunctionHub {
public:
  virtual ~TnxSqlFunctionHub() = default;
  // The first of the hub's resolvers that knows the name answers, with a
  // hold for the caller; nil when none does.
  virtual TnxSqlRoutineObject* FindFunction(std::u16string_view name) const = 0;
  // The same for a name in 8-bit text of the default code page; a hub may
  // look it up without making it wide (this one makes it wide).
  virtual TnxSqlRoutineObject* FindFunctionAnsi(std::string_view name) const;
};

// A name of ASCII letters, digits and underscores only: the same text in
// every code page the engine reads, wide or 8-bit.
bool nxSqlPlainName(std::string_view name) noexcept;

// The server-wide hub: the built-in functions, found when a statement has
// no database proxy.
TnxClassSlot<TnxSqlFunctionHub>& nxSqlServerWideHub() noexcept;

}  // namespace nx
