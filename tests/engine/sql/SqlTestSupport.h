// Small helpers of the SQL parser tests: 8-bit texts as UTF-16, and a
// scan that answers the token list.
#pragma once

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace nx::test {

// Each byte becomes one code unit.
inline std::u16string U16(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = char16_t(uint8_t(text[i]));
  return out;
}

// The seed of a randomized test: NX_SEED when set, else a fresh one.
inline uint32_t Seed() {
  if (const char* s = std::getenv("NX_SEED")) return uint32_t(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

struct TScan {
  bool Ok = false;
  std::unique_ptr<TTokenList> List;
};

inline TScan ScanSql(std::u16string_view text, bool keepWhiteSpace = false) {
  TScan scan;
  TnxSQLTokenizer tokenizer;
  scan.Ok = tokenizer.Tokenize(text.data(), text.size(), scan.List, keepWhiteSpace);
  return scan;
}

}  // namespace nx::test
