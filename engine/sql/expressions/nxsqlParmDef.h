// The declaration of a routine parameter, of a DECLAREd variable or of a
// function's result variable: what a context needs to give a variable its
// type and its default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nxllClasses.h"
#include "nxsdTypes.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlLiterals.h"

namespace nx {

// Parameter modes.
inline constexpr uint8_t nxSqlParmIn = 0;
inline constexpr uint8_t nxSqlParmOut = 1;
inline constexpr uint8_t nxSqlParmInOut = 2;

// Default kinds of a declaration; Empty (2), CurrentDate, CurrentTime,
// CurrentTimestamp and CurrentUser (7) are a column definition's, in
// nxsqlFieldDefList.h.
inline constexpr int32_t nxSqlDefaultNull = 0;
inline constexpr int32_t nxSqlDefaultLiteral = 1;
inline constexpr int32_t nxSqlDefaultNewGuid = 6;

class TnxSqlParmDef : public TnxObject {
public:
  TnxSqlParmDef() = default;
  TnxSqlParmDef(const TnxSqlParmDef&) = delete;
  TnxSqlParmDef& operator=(const TnxSqlParmDef&) = delete;

  // 1 for a fixed-length character type, 0 for a varying one.
  int32_t Decimals = 0;
  int32_t Size = 0;
  std::string Name;
  TnxFieldType FieldType = nxtNullString;
  uint8_t Mode = nxSqlParmIn;
  std::string CharSetName;
  int32_t CodePage = 0;
  std::string CollationName;
  int32_t Locale = 0;
  int32_t DefaultKind = nxSqlDefaultNull;
  // Only for the literal default kind.
  std::unique_ptr<TnxSqlLiteral> DefaultLiteral;

  // Every field; the literal cloned.
  std::unique_ptr<TnxSqlParmDef> Clone() const;
  // Names ignoring case, type, size, decimals, default kind, mode and the
  // default literal; character set, code page, collation and locale do
  // not take part.
  bool Equals(const TnxSqlParmDef& other) const;
};

}  // namespace nx
