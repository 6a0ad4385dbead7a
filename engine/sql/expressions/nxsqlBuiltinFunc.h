// The built-in scalar functions: shared prototypes registered by name in
// the process-wide hub, asked for their parameter count and result type
// and called with the argument values for every row. They keep no state
// of a call: whatever a call needs is per thread or in the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nxsqlAbstractFunc.h"

namespace nx {

class TnxSqlBuiltinFunc : public TnxSqlAbstractFunc {
public:
  int32_t ParamCount() override { return FParamCount; }
  int32_t ResultSize() override { return FResultSize; }
  bool IsDeterministic() override { return true; }
  // Prototypes are shared: nothing to free.
  void Release() override {}
  void SetNameAndDescription(std::u16string_view name, std::u16string_view description) override {
    FName = name;
    FDescription = description;
  }
  const std::u16string& Name() const noexcept { return FName; }
  const std::u16string& Description() const noexcept { return FDescription; }

protected:
  TnxSqlBuiltinFunc(int32_t paramCount, uint8_t resultKind, TnxFieldType resultType,
                    int32_t decimals, int32_t size) noexcept
      : FParamCount(paramCount), FResultSize(size) {
    ResultKind = resultKind;
    ResultType = resultType;
    ResultDecimals = decimals;
  }

  const int32_t FParamCount;
  const int32_t FResultSize;

private:
  std::u16string FName;
  std::u16string FDescription;
};

// The families: parameter count and result description only.
#define NX_SQL_BUILTIN_FAMILY(Name, Params, Kind, Type, Decimals, Size) \
  class Name : public TnxSqlBuiltinFunc {                               \
  protected:                                                            \
    Name() noexcept : TnxSqlBuiltinFunc(Params, Kind, Type, Decimals, Size) {} \
  };

NX_SQL_BUILTIN_FAMILY(TsfOneAsFirst, 1, nxSqlResultOfArgument0, nxtNullString, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfTwoAsSecond, 2, nxSqlResultOfArgument1, nxtNullString, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneBoolean, 0, nxSqlResultDeclared, nxtBoolean, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfOneBoolean, 1, nxSqlResultDeclared, nxtBoolean, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfTwoBoolean, 2, nxSqlResultDeclared, nxtBoolean, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneGuid, 0, nxSqlResultDeclared, nxtGuid, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneFloat, 0, nxSqlResultDeclared, nxtDouble, 5, 0)
NX_SQL_BUILTIN_FAMILY(TsfOneFloat, 1, nxSqlResultDeclared, nxtDouble, 5, 0)
NX_SQL_BUILTIN_FAMILY(TsfTwoFloat, 2, nxSqlResultDeclared, nxtDouble, 5, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneWord32, 0, nxSqlResultDeclared, nxtWord32, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneInt32, 0, nxSqlResultDeclared, nxtInt32, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfOneInt32, 1, nxSqlResultDeclared, nxtInt32, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneInt64, 0, nxSqlResultDeclared, nxtInt64, 0, 0)
NX_SQL_BUILTIN_FAMILY(TsfNoneString, 0, nxSqlResultDeclared, nxtNullString, 0, 256)
NX_SQL_BUILTIN_FAMILY(TsfOneString, 1, nxSqlResultDeclared, nxtNullString, 0, 8192)
NX_SQL_BUILTIN_FAMILY(TsfTwoString, 2, nxSqlResultDeclared, nxtNullString, 0, 8192)
NX_SQL_BUILTIN_FAMILY(TsfNoneChar, 0, nxSqlResultDeclared, nxtChar, 0, 1)
NX_SQL_BUILTIN_FAMILY(TsfOneChar, 1, nxSqlResultDeclared, nxtChar, 0, 1)
NX_SQL_BUILTIN_FAMILY(TsfNoneWChar, 0, nxSqlResultDeclared, nxtWideChar, 0, 2)
NX_SQL_BUILTIN_FAMILY(TsfOneWChar, 1, nxSqlResultDeclared, nxtWideChar, 0, 2)
NX_SQL_BUILTIN_FAMILY(TsfNoneDate, 0, nxSqlResultDeclared, nxtDate, 0, 1)
NX_SQL_BUILTIN_FAMILY(TsfNoneTime, 0, nxSqlResultDeclared, nxtTime, 0, 1)
NX_SQL_BUILTIN_FAMILY(TsfNoneDateTime, 0, nxSqlResultDeclared, nxtDateTime, 0, 1)
#undef NX_SQL_BUILTIN_FAMILY

#define NX_SQL_BUILTIN(Name, Family)                                                   \
  class Name : public Family {                                                        \
  public:                                                                             \
    void Evaluate(TnxVariantList* arguments, TnxSqlFieldRef* caller, Variant& value,   \
                  TnxSqlContext* context) override;                                   \
    NX_SQL_BUILTIN_EXTRA                                                              \
  };

#define NX_SQL_BUILTIN_EXTRA
NX_SQL_BUILTIN(TsfABS, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfARCTAN, TsfOneFloat)
NX_SQL_BUILTIN(TsfARCTAN2, TsfTwoFloat)
NX_SQL_BUILTIN(TsfCEILING, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfCHR, TsfOneChar)
NX_SQL_BUILTIN(TsfCURRENTDATE, TsfNoneDate)
NX_SQL_BUILTIN(TsfCURRENTTIME, TsfNoneTime)
NX_SQL_BUILTIN(TsfCURRENTDATETIME, TsfNoneDateTime)
NX_SQL_BUILTIN(TsfCURRENTUSER, TsfNoneString)
NX_SQL_BUILTIN(TsfCOS, TsfOneFloat)
NX_SQL_BUILTIN(TsfEQUIVALENT, TsfTwoBoolean)
NX_SQL_BUILTIN(TsfEXP, TsfOneFloat)
NX_SQL_BUILTIN(TsfFLOOR, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfLOG, TsfOneFloat)
NX_SQL_BUILTIN(TsfMOD, TsfTwoAsSecond)
NX_SQL_BUILTIN(TsfNCHR, TsfOneWChar)
NX_SQL_BUILTIN(TsfODD, TsfOneBoolean)
NX_SQL_BUILTIN(TsfORD, TsfOneInt32)
NX_SQL_BUILTIN(TsfPI, TsfNoneFloat)
NX_SQL_BUILTIN(TsfPOWER, TsfTwoFloat)
NX_SQL_BUILTIN(TsfBROUND, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfROUND, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfSIN, TsfOneFloat)
NX_SQL_BUILTIN(TsfSQRT, TsfOneFloat)
NX_SQL_BUILTIN(TsfTOSTRINGLEN, TsfTwoString)
#undef NX_SQL_BUILTIN_EXTRA

// Values that change from call to call or with the context's state: never
// folded into a constant.
#define NX_SQL_BUILTIN_EXTRA \
  bool IsDeterministic() override { return false; }
NX_SQL_BUILTIN(TsfDELETING, TsfNoneBoolean)
NX_SQL_BUILTIN(TsfINSERTING, TsfNoneBoolean)
NX_SQL_BUILTIN(TsfUPDATING, TsfNoneBoolean)
NX_SQL_BUILTIN(TsfEXCEPTIONMESSAGE, TsfNoneString)
NX_SQL_BUILTIN(TsfIDENTITY, TsfNoneWord32)
NX_SQL_BUILTIN(TsfNEWGUID, TsfNoneGuid)
NX_SQL_BUILTIN(TsfRAND, TsfNoneFloat)
NX_SQL_BUILTIN(TsfROWSAFFECTED, TsfNoneInt64)
NX_SQL_BUILTIN(TsfROWSREAD, TsfNoneInt64)
#undef NX_SQL_BUILTIN_EXTRA

#define NX_SQL_BUILTIN_EXTRA \
  bool CanUseIndex() override { return true; }
NX_SQL_BUILTIN(TsfLOWER, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfUPPER, TsfOneAsFirst)
NX_SQL_BUILTIN(TsfOPTION, TsfOneString)
#undef NX_SQL_BUILTIN_EXTRA

// The result size is the call's: PrepareArguments works it out for the
// calling thread and the next ResultSize there answers it; the prototype
// keeps 8192.
#define NX_SQL_BUILTIN_EXTRA                                                      \
  void PrepareArguments(TnxSqlArgumentList& arguments, TnxSqlContext* context) override; \
  int32_t ResultSize() override;
NX_SQL_BUILTIN(TsfTOSTRING, TsfOneString)
#undef NX_SQL_BUILTIN_EXTRA
#undef NX_SQL_BUILTIN

// A resolved reference that calls MOD with its two arguments.
bool nxSqlIsModuloCall(const TnxSqlFieldRef& ref);

// The text form of TOSTRING and TOSTRINGLEN for a value of a declared type.
std::u16string nxSqlToStringText(const Variant& value, TnxFieldType declaredType);

// Creates the process-wide hub when there is none and registers the
// built-in names in it; the undo unregisters them and frees the hub.
void nxRegisterSqlFunctions();
void nxUnregisterSqlFunctions() noexcept;

}  // namespace nx
