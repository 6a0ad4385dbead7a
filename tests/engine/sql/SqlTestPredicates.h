// What the predicate tests share: a condition's value over parameter
// values as text, and SQLite's answer to the same over the same values.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "SqlTestConds.h"
#include "nxsqlContext.h"
#include "nxsqlParmDef.h"

namespace nx::test {

// A variable's declaration: a text with decimals other than 0 is
// fixed-width (padded).
inline void DeclareType(TnxSqlParmDef& def, TnxFieldType type, int32_t size,
                        int32_t decimals = 0) {
  def.FieldType = type;
  def.Size = size;
  def.Decimals = decimals;
}

// A parameter's declared type as its value suggests.
inline TnxFieldType ParamType(const Variant& value) {
  switch (value.VarType()) {
    case varInteger: return nxtInt32;
    case varInt64: return nxtInt64;
    case varDouble: return nxtDouble;
    case varOleStr: return nxtWideString;
    case varByteArray: return nxtBlob;
    default: return nxtNullString;
  }
}

// "TRUE", "FALSE", "NULL" or the message of what the condition raises; a
// NULL parameter is declared of NullType.
inline std::string CondValue(TnxSqlContext& context, const std::string& text,
                             const std::vector<Variant>& params = {},
                             TnxFieldType nullType = nxtNullString) {
  try {
    const TCondTree tree = BuildCondition(text);
    for (size_t i = 0; i < params.size(); ++i)
      tree.Script->SetParam(int32_t(i), params[i], 0, nullptr,
                            params[i].IsNull() ? nullType : ParamType(params[i]));
    Variant value;
    tree.Cond().GetValue(&context, value);
    return value.IsNull() ? "NULL" : value.AsBoolean() ? "TRUE" : "FALSE";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// SQLite's answer to SELECT Form over bound values as CondValue gives
// ours; the values are integers, doubles, texts or NULL.
inline std::string SqliteValue(sqlite3* db, const std::string& form,
                               const std::vector<Variant>& params) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT " + form).c_str(), -1, &statement, nullptr) != SQLITE_OK)
    return "prepare failed";
  for (size_t i = 0; i < params.size(); ++i) {
    const Variant& v = params[i];
    const int slot = int(i) + 1;
    if (v.IsNull())
      sqlite3_bind_null(statement, slot);
    else if (v.VarType() == varInteger || v.VarType() == varInt64)
      sqlite3_bind_int64(statement, slot, v.AsInt64());
    else if (v.VarType() == varDouble)
      sqlite3_bind_double(statement, slot, v.AsDouble());
    else
      sqlite3_bind_text(statement, slot, v.AsString().c_str(), -1, SQLITE_TRANSIENT);
  }
  std::string answer = "no row";
  if (sqlite3_step(statement) == SQLITE_ROW)
    answer = sqlite3_column_type(statement, 0) == SQLITE_NULL ? "NULL"
             : sqlite3_column_int(statement, 0) != 0           ? "TRUE"
                                                               : "FALSE";
  sqlite3_finalize(statement);
  return answer;
}

// Form with SQLite's numbered parameters (?1, ?2, ...) as the test
// builder's markers, in the order they stand.
inline std::string OurMarkers(std::string form, std::vector<size_t>& order) {
  order.clear();
  for (size_t at; (at = form.find("?")) != std::string::npos;) {
    size_t end = at + 1;
    while (end < form.size() && std::isdigit(uint8_t(form[end]))) ++end;
    order.push_back(size_t(std::stoul(form.substr(at + 1, end - at - 1)) - 1));
    form.replace(at, end - at, "\x01");
  }
  for (char& c : form)
    if (c == '\x01') c = '?';
  return form;
}

}  // namespace nx::test
