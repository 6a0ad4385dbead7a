// What a field's reads and writes answer, as text that two paths can be
// compared by: the value, or the class and message of what was raised.
#pragma once

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "DB.h"
#include "SysUtils.h"

namespace nx::test {

inline std::string Describe(const Variant& v) {
  if (v.IsNull()) return "null";
  std::ostringstream out;
  out << int(v.VarType()) << ':';
  if (v.IsByteArray()) {
    for (uint8_t b : v.BytesRef()) out << int(b) << ',';
  } else if (v.VarType() == varDouble || v.VarType() == varDate) {
    out << std::hexfloat << v.AsDouble();
  } else {
    out << v.AsString();
  }
  return out.str();
}

inline std::string Describe(const std::string& s) { return "'" + s + "'"; }
inline std::string Describe(double d) {
  std::ostringstream out;
  out << std::hexfloat << d;
  return out.str();
}
inline std::string Describe(int64_t i) { return std::to_string(i); }
inline std::string Describe(int32_t i) { return std::to_string(i); }
inline std::string Describe(bool b) { return b ? "true" : "false"; }

// The value an action answers, or the class and text of what it raises.
template <class Action>
std::string Outcome(Action&& action) {
  try {
    return Describe(action());
  } catch (const Exception& e) {
    return std::string(typeid(e).name()) + ": " + e.Message;
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

// Each read of the field, in the order the test compares them.
inline std::vector<std::string> Reads(TField& f) {
  return {
      Outcome([&] { return f.IsNull(); }),     Outcome([&] { return f.AsInteger(); }),
      Outcome([&] { return f.AsLargeInt(); }), Outcome([&] { return f.AsFloat(); }),
      Outcome([&] { return f.AsBoolean(); }),  Outcome([&] { return f.AsDateTime(); }),
      Outcome([&] { return f.AsString(); }),   Outcome([&] { return f.Value(); }),
  };
}

}  // namespace nx::test
