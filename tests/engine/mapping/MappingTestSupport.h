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
#include "Extended.h"
#include "NumberFormat.h"
#include "nxEngineStartup.h"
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
