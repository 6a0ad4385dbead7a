// Fuzz target: the compiled LIKE pattern against the reference matcher.
// Byte 0: bit 0 IGNORE CASE, bit 1 an escape character, bit 2 the text as
// an 8-bit value; byte 1 the escape character; byte 2 the pattern's length
// in characters; then the pattern, then the text. Each byte is one
// character: ASCII as itself, the others from a table of letters whose
// case maps differ (Latin-1, Greek, Cyrillic, Turkish, CJK, a surrogate).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/sql/SqlLikeReference.h"
#include "fuzz/SqlFuzzSupport.h"
#include "nxsqlCPLike.h"

namespace {

char16_t CharOf(uint8_t b) {
  static const char16_t kWide[] = {u'\u00e9', u'\u00c9', u'\u00df', u'\u00ff', u'\u0178',
                                   u'\u03c3', u'\u03a3', u'\u03c2', u'\u0436', u'\u0416',
                                   u'\u0131', u'\u0130', u'\u65e5', char16_t(0xd801), char16_t(0xdc28),
                                   u'\u01c5'};
  return b < 0x80 ? char16_t(b) : kWide[b % std::size(kWide)];
}

std::string Shown(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, c >= 0x20 && c < 0x7f ? "%c" : "\\u%04x", unsigned(c));
    out += buffer;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nxfuzz::StartSqlEngine();
  if (size < 3) return 0;
  const bool ignoreCase = data[0] & 1;
  const std::optional<char16_t> escape =
      data[0] & 2 ? std::optional<char16_t>(CharOf(data[1])) : std::nullopt;
  const bool eightBit = data[0] & 4;
  const size_t patternLength = std::min<size_t>(data[2], size - 3);
  std::u16string pattern, text;
  for (size_t i = 3; i < 3 + patternLength; ++i) pattern += CharOf(data[i]);
  std::string narrow;
  for (size_t i = 3 + patternLength; i < size; ++i) {
    if (eightBit) {
      narrow += char(data[i]);
    } else {
      text += CharOf(data[i]);
    }
  }
  nx::Variant value = eightBit ? nx::Variant(narrow) : nx::Variant(text);
  if (eightBit) text = value.AsWideString();
  const nx::TnxSqlLikePattern compiled(pattern, nullptr, escape, ignoreCase);
  const bool ours = compiled.MatchValue(value, nullptr);
  const bool expected = nx::test::LikeReference(pattern, escape, ignoreCase, text);
  if (ours != expected) {
    std::fprintf(stderr, "'%s' LIKE '%s'%s%s%s: %d, the rules say %d\n", Shown(text).c_str(),
                 Shown(pattern).c_str(), escape ? " ESCAPE '" : "",
                 escape ? (Shown(std::u16string(1, *escape)) + "'").c_str() : "",
                 ignoreCase ? " IGNORE CASE" : "", int(ours), int(expected));
    std::abort();
  }
  return 0;
}
