// The execution context that every statement, routine body, filter and
// check runs in. It starts here with what literals read of it: the default
// locale of string literals, the statement time, and the flag that lets a
// bare NULL literal answer a type.
#pragma once

#include <cstdint>

#include "DateTime.h"
#include "nxllClasses.h"

namespace nx {

class TnxLocaleDescriptor;

class TnxSqlContext : public TnxObject {
public:
  // The locale is not owned and outlives the context (nil: none).
  TnxSqlContext(const TnxLocaleDescriptor* defaultLocale, TDateTime statementTime) noexcept
      : FDefaultLocale(defaultLocale), FStatementTime(statementTime) {}
  TnxSqlContext(const TnxSqlContext&) = delete;
  TnxSqlContext& operator=(const TnxSqlContext&) = delete;

  // The locale of string literals.
  const TnxLocaleDescriptor* DefaultLocale() const noexcept { return FDefaultLocale; }
  TDateTime StatementTime() const noexcept { return FStatementTime; }
  // Statement time := now.
  void StampTime() { FStatementTime = Now(); }

  // Set only while the types of routine arguments are worked out.
  bool NullLiteralAllowed() const noexcept { return FNullLiteralAllowed; }
  void SetNullLiteralAllowed(bool value) noexcept { FNullLiteralAllowed = value; }

private:
  const TnxLocaleDescriptor* FDefaultLocale;
  TDateTime FStatementTime;
  bool FNullLiteralAllowed = false;
};

}  // namespace nx
