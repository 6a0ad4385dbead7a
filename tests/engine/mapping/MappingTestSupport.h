// Fields, values and converters for the mapper tests: fields made from a
// short text ("Int32", "BCD(5,2)", "NullString(4)"), field bytes from a
// value's text, and one conversion into a target framed by guard bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Currency.h"
#include "IcuCodePages.h"
#include "Extended.h"
#include "NumberFormat.h"
#include "nxEngineStartup.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMapper.h"
#include "nxsrMappingRegistration.h"

namespace nx {

using TBytes = std::vector<uint8_t>;

// The engine started with the mapping folder, once per test program.
class TMappingEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nxAddMappingStartupSteps();
    nxEngineStartup();
  }
  void TearDown() override { nxEngineShutdown(); }
};

struct TFieldSpec {
  TnxFieldType Type = nxtBoolean;
  int32_t Units = 0;
  int32_t Decimals = 0;
};

// "Type", "Type(units)" or "Type(units,decimals)", the type without "nxt".
inline TFieldSpec ParseFieldSpec(std::string_view text) {
  TFieldSpec r;
  const size_t open = text.find('(');
  const std::string name = "nxt" + std::string(text.substr(0, open));
  EXPECT_TRUE(nxFieldTypeFromName(name, r.Type)) << text;
  if (open != std::string_view::npos) {
    const std::string args(text.substr(open + 1));
    char* end = nullptr;
    r.Units = static_cast<int32_t>(std::strtol(args.c_str(), &end, 10));
    if (*end == ',') r.Decimals = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
  }
  return r;
}

// A free-standing field; Locale 0 leaves it without a locale descriptor.
inline std::unique_ptr<TnxFieldDescriptor> MakeField(std::string_view text, uint32_t locale = 0) {
  const TFieldSpec s = ParseFieldSpec(text);
  auto field = TnxFieldDescriptor::Create(nullptr, "F", "", s.Type, s.Units, s.Decimals, false);
  if (locale != 0) field->CreateLocaleDescriptor().SetLocale(locale);
  return field;
}

// A field from "Spec", "Spec@CodePage" (a US English locale storing in that
// code page) or "Spec#Locale" (the locale's own code page and formats).
inline std::unique_ptr<TnxFieldDescriptor> MakeTextField(std::string_view text) {
  const size_t at = text.find_first_of("@#");
  if (at == std::string_view::npos) return MakeField(text);
  const auto number = static_cast<uint32_t>(std::strtoul(std::string(text.substr(at + 1)).c_str(),
                                                         nullptr, 10));
  if (text[at] == '#') return MakeField(text.substr(0, at), number);
  auto field = MakeField(text.substr(0, at), 1033);
  field->OwnLocaleDescriptor()->SetOverrideStorageCodePage(static_cast<uint16_t>(number));
  return field;
}

template <class T>
TBytes BytesOf(T value) {
  TBytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

template <class T>
T Load(const TBytes& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
  return value;
}

inline Currency ParseCurrency(std::string_view text) {
  if (text.starts_with("raw:")) return Currency::FromRaw(std::strtoll(text.data() + 4, nullptr, 10));
  static const TFormatSettings point{};
  return StrToCurr(text, point);
}

inline TBytes HexBytes(std::string_view hex) {
  TBytes r;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    r.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return r;
}

// The bytes a field of Type holds for the value's text. Booleans are
// "True"/"False" or a byte; floats use the C parsers (each at its own
// precision); currency "12.34" or "raw:N"; characters their one
// character; strings their text; byte arrays "hex:...".
inline TBytes ValueBytes(TnxFieldType type, std::string_view text) {
  const std::string s(text);
  switch (type) {
    case nxtBoolean:
      if (text == "True") return {255};
      if (text == "False") return {0};
      return {static_cast<uint8_t>(std::stoi(s))};
    case nxtChar: return TBytes(text.begin(), text.end());
    case nxtWideChar: return {static_cast<uint8_t>(text.empty() ? 0 : text[0]), 0};
    case nxtByte: return BytesOf(static_cast<uint8_t>(std::stoll(s)));
    case nxtWord16: return BytesOf(static_cast<uint16_t>(std::stoll(s)));
    case nxtWord32:
    case nxtAutoInc:
    case nxtRecRev: return BytesOf(static_cast<uint32_t>(std::stoll(s)));
    case nxtInt8: return BytesOf(static_cast<int8_t>(std::stoll(s)));
    case nxtInt16: return BytesOf(static_cast<int16_t>(std::stoll(s)));
    case nxtInt32: return BytesOf(static_cast<int32_t>(std::stoll(s)));
    case nxtInt64: return BytesOf(static_cast<int64_t>(std::stoll(s)));
    case nxtSingle: return BytesOf(std::strtof(s.c_str(), nullptr));
    case nxtDouble: return BytesOf(std::strtod(s.c_str(), nullptr));
    case nxtExtended: {
      TBytes b(ExtendedSize);
      WriteExtended(b.data(), std::strtold(s.c_str(), nullptr));
      return b;
    }
    case nxtCurrency:
    case nxtBCD: return BytesOf(ParseCurrency(text).Value);
    case nxtByteArray: return HexBytes(text.substr(4));
    case nxtDate:
    case nxtTime: return BytesOf(static_cast<int32_t>(std::stoll(s)));
    case nxtDateTime: return BytesOf(std::strtod(s.c_str(), nullptr));
    case nxtNullString: {
      TBytes b(text.begin(), text.end());
      b.push_back(0);
      return b;
    }
    case nxtShortString: {
      TBytes b{static_cast<uint8_t>(text.size())};
      b.insert(b.end(), text.begin(), text.end());
      return b;
    }
    case nxtWideString: {
      TBytes b;
      for (char c : text) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
      b.insert(b.end(), {0, 0});
      return b;
    }
    default: ADD_FAILURE() << "no value text for " << nxFieldTypeName(type); return {};
  }
}

// The seed of a randomized test: NX_SEED when set, else a fresh one. The
// caller shows it with SCOPED_TRACE so that a failure names it.
inline uint64_t TestSeed() {
  if (const char* s = std::getenv("NX_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}
// Steps of a randomized test: CI-sized by default, Long with NX_LONG=1.
inline int TestSteps(int normal, int longRun) {
  const char* s = std::getenv("NX_LONG");
  return s && std::string_view(s) == "1" ? longRun : normal;
}

inline constexpr uint8_t kGuard = 0xA5;
inline constexpr size_t kGuardSize = 16;

// One conversion: its result and the target field's bytes, with the guard
// bytes on both sides (and the target bytes nobody wrote) still kGuard.
struct TConversion {
  bool HasConverter = false;
  TnxErrorCode Code = 0;
  TBytes Target;        // the field's bytes after the call
  bool GuardsIntact = true;
};

inline TConversion Convert(const TnxFieldDescriptor& source, const TBytes& sourceBytes,
                           const TnxFieldDescriptor& target,
                           const TnxFieldMapperDescriptor* descriptor) {
  TConversion r;
  TnxFieldConverter converter;
  const auto mapper =
      TnxBaseFieldMapper::FindConverter(source, nullptr, target, nullptr, descriptor, converter);
  r.HasConverter = converter.Assigned();
  if (!r.HasConverter) return r;
  const size_t length = static_cast<size_t>(target.fdLength());
  TBytes frame(kGuardSize * 2 + length, kGuard);
  // The source sits in its own buffer of exactly its length.
  const TBytes in = sourceBytes;
  r.Code = converter(in.data(), frame.data() + kGuardSize);
  r.Target.assign(frame.begin() + kGuardSize, frame.begin() + kGuardSize + length);
  for (size_t i = 0; i < kGuardSize; ++i)
    if (frame[i] != kGuard || frame[kGuardSize + length + i] != kGuard) r.GuardsIntact = false;
  return r;
}

}  // namespace nx

namespace nx {

// Field bytes of a text value: "hex:..." the bytes themselves; wide
// strings and wide characters the UTF-8 text as UTF-16; 8-bit strings and
// characters the bytes as written (escapes in the field's code page);
// other types as ValueBytes reads them.
inline TBytes TextBytes(TnxFieldType type, std::string_view text) {
  if (text.starts_with("hex:")) return HexBytes(text.substr(4));
  if (type == nxtWideString || type == nxtWideChar) {
    TBytes b;
    for (char16_t u : Utf8ToWide(text)) b.insert(b.end(), {uint8_t(u & 0xFF), uint8_t(u >> 8)});
    if (type == nxtWideString || b.empty()) b.insert(b.end(), {0, 0});
    return b;
  }
  if (type == nxtChar && text.empty()) return {0};
  return ValueBytes(type, text);
}

// A row of a conversion table: the source field ("NullString(20)@1251",
// see MakeTextField) and its value (TextBytes, padded with zero bytes to
// the field's length), the target field, and the outcome under dlaFail
// (also dlaNull and no descriptor) and under dlaBestFit: the target's
// value (TextBytes of the target type), "10002" (nothing written), "none"
// (no converter), "novalue" (1: null or default, nothing written) or
// "oserror" (the operating-system error raised).
struct TRow {
  const char* Source;
  const char* Value;
  const char* Target;
  const char* Fail;
  const char* BestFit;
};

inline TBytes FieldBytes(const TnxFieldDescriptor& field, std::string_view value) {
  TBytes bytes = TextBytes(field.FieldType(), value);
  bytes.resize(static_cast<size_t>(field.fdLength()), 0);
  return bytes;
}

inline void CheckRowOutcome(const TRow& row, const TnxFieldMapperDescriptor* descriptor,
                            std::string_view expected, std::string_view label) {
  const auto source = MakeTextField(row.Source);
  const auto target = MakeTextField(row.Target);
  SCOPED_TRACE(std::string(row.Source) + " '" + row.Value + "' -> " + row.Target + " under " +
               std::string(label));
  TConversion r;
  try {
    r = Convert(*source, FieldBytes(*source, row.Value), *target, descriptor);
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(expected, "oserror") << e.what();
    return;
  }
  if (expected == "none") {
    EXPECT_FALSE(r.HasConverter);
    return;
  }
  ASSERT_TRUE(r.HasConverter);
  EXPECT_TRUE(r.GuardsIntact);
  if (expected == "10002" || expected == "novalue") {
    EXPECT_EQ(r.Code, expected == "10002" ? DBIERR_INVALIDFLDXFORM : nxFieldConvertNoValue);
    EXPECT_EQ(r.Target, TBytes(r.Target.size(), kGuard)) << "a refused value wrote bytes";
    return;
  }
  ASSERT_NE(expected, "oserror");
  ASSERT_EQ(r.Code, 0);
  const TBytes want = TextBytes(target->FieldType(), expected);
  ASSERT_LE(want.size(), r.Target.size());
  EXPECT_EQ(TBytes(r.Target.begin(), r.Target.begin() + want.size()), want);
  EXPECT_EQ(TBytes(r.Target.begin() + want.size(), r.Target.end()),
            TBytes(r.Target.size() - want.size(), kGuard))
      << "bytes written beyond the value";
}

// Whether some row maps Source into Target (the field types of its specs).
template <class TRows>
bool RowsCover(const TRows& rows, TnxFieldType source, TnxFieldType target) {
  return std::any_of(std::begin(rows), std::end(rows), [&](const TRow& c) {
    return MakeTextField(c.Source)->FieldType() == source &&
           MakeTextField(c.Target)->FieldType() == target;
  });
}

// Every row under every action.
template <size_t N>
void CheckRows(const TRow (&rows)[N]) {
  const TnxFieldMapperDescriptor fail("F", "F", dlaFail);
  const TnxFieldMapperDescriptor null("F", "F", dlaNull);
  const TnxFieldMapperDescriptor bestFit("F", "F", dlaBestFit);
  for (const TRow& row : rows) {
    CheckRowOutcome(row, &fail, row.Fail, "dlaFail");
    CheckRowOutcome(row, &null, row.Fail, "dlaNull");
    CheckRowOutcome(row, nullptr, row.Fail, "no descriptor");
    CheckRowOutcome(row, &bestFit, row.BestFit, "dlaBestFit");
  }
}

}  // namespace nx
