// The engine's field types. The numeric values are stored in table files
// and the names are written into dictionary streams: neither may change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nx {

enum TnxFieldType : uint8_t {
  nxtBoolean = 0,
  nxtChar = 1,
  nxtWideChar = 2,
  nxtByte = 3,
  nxtWord16 = 4,
  nxtWord32 = 5,
  nxtInt8 = 6,
  nxtInt16 = 7,
  nxtInt32 = 8,
  nxtInt64 = 9,
  nxtAutoInc = 10,
  nxtSingle = 11,
  nxtDouble = 12,
  nxtExtended = 13,
  nxtCurrency = 14,
  nxtDate = 15,
  nxtTime = 16,
  nxtDateTime = 17,
  nxtInterval = 18,
  nxtBlob = 19,
  nxtBlobMemo = 20,
  nxtBlobGraphic = 21,
  nxtByteArray = 22,
  nxtShortString = 23,
  nxtNullString = 24,
  nxtWideString = 25,
  nxtRecRev = 26,
  nxtGuid = 27,
  nxtBCD = 28,
  nxtBlobWideMemo = 29,
  nxtFmtBCD = 30,
};

constexpr int nxFieldTypeCount = 31;
constexpr TnxFieldType nxtLastFieldType = nxtFmtBCD;

// The names as written into dictionary streams, by value.
inline constexpr std::array<std::string_view, nxFieldTypeCount> nxFieldTypeNames = {
    "nxtBoolean",     "nxtChar",        "nxtWideChar",   "nxtByte",
    "nxtWord16",      "nxtWord32",      "nxtInt8",       "nxtInt16",
    "nxtInt32",       "nxtInt64",       "nxtAutoInc",    "nxtSingle",
    "nxtDouble",      "nxtExtended",    "nxtCurrency",   "nxtDate",
    "nxtTime",        "nxtDateTime",    "nxtInterval",   "nxtBlob",
    "nxtBlobMemo",    "nxtBlobGraphic", "nxtByteArray",  "nxtShortString",
    "nxtNullString",  "nxtWideString",  "nxtRecRev",     "nxtGuid",
    "nxtBCD",         "nxtBlobWideMemo", "nxtFmtBCD"};

constexpr bool nxIsValidFieldType(uint32_t value) { return value < nxFieldTypeCount; }

// The stream name of a type; empty for a value outside the enumeration.
constexpr std::string_view nxFieldTypeName(uint32_t value) {
  return nxIsValidFieldType(value) ? nxFieldTypeNames[value] : std::string_view();
}

// The name as messages spell it (the SQL engine's type, comparison and
// DISTINCT messages): the stream name, except for the BLOB types and the
// GUID. Empty for a value outside the enumeration.
constexpr std::string_view nxFieldTypeMessageName(uint32_t value) {
  switch (value) {
    case nxtBlob: return "nxtBLOB";
    case nxtBlobMemo: return "nxtBLOBMemo";
    case nxtBlobGraphic: return "nxtBLOBGraphic";
    case nxtBlobWideMemo: return "nxtBLOBWideMemo";
    case nxtGuid: return "nxtGUID";
    default: return nxFieldTypeName(value);
  }
}

// The type of a stream name, compared without regard to ASCII case; false
// when no type has that name.
constexpr bool nxFieldTypeFromName(std::string_view name, TnxFieldType& type) {
  for (int i = 0; i < nxFieldTypeCount; ++i) {
    const std::string_view n = nxFieldTypeNames[i];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) {
      char a = n[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) {
      type = static_cast<TnxFieldType>(i);
      return true;
    }
  }
  return false;
}

}  // namespace nx
