// A LIKE matcher written straight from the dialect's rules, slow and
// simple, for the LIKE tests and the LIKE fuzz target to check the
// compiled pattern against:
// - with an escape character, read left to right, the character after it
//   is literal (the escape character too); one at the end is literal;
// - '_' matches one code unit, '%' any run of code units, empty included;
// - with IGNORE CASE the literal characters and the text are upper-cased
//   by the locale (each run of literal characters on its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlValues.h"

namespace nx::test {

struct TLikeToken {
  enum TKind : uint8_t { Literal, One, Many } Kind;
  char16_t Char;
};

inline std::vector<TLikeToken> LikeTokens(std::u16string_view pattern,
                                          std::optional<char16_t> escape, bool ignoreCase) {
  std::vector<TLikeToken> tokens;
  std::u16string run;
  const auto flush = [&] {
    const std::u16string folded = ignoreCase ? nxSqlUpperWide(run, nullptr) : run;
    for (const char16_t c : folded) tokens.push_back({TLikeToken::Literal, c});
    run.clear();
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (escape && pattern[i] == *escape) {
      run += i + 1 < pattern.size() ? pattern[++i] : pattern[i];
    } else if (pattern[i] == u'_' || pattern[i] == u'%') {
      flush();
      tokens.push_back({pattern[i] == u'_' ? TLikeToken::One : TLikeToken::Many, 0});
    } else {
      run += pattern[i];
    }
  }
  flush();
  return tokens;
}

// The wildcard walk with one remembered '%': on a mismatch the last '%'
// takes one more character.
inline bool LikeReference(std::u16string_view pattern, std::optional<char16_t> escape,
                          bool ignoreCase, std::u16string_view text) {
  const std::vector<TLikeToken> tokens = LikeTokens(pattern, escape, ignoreCase);
  const std::u16string folded = ignoreCase ? nxSqlUpperWide(text, nullptr) : std::u16string(text);
  size_t p = 0, t = 0, starP = SIZE_MAX, starT = 0;
  while (t < folded.size()) {
    if (p < tokens.size() && (tokens[p].Kind == TLikeToken::One ||
                              (tokens[p].Kind == TLikeToken::Literal && tokens[p].Char == folded[t]))) {
      ++p;
      ++t;
    } else if (p < tokens.size() && tokens[p].Kind == TLikeToken::Many) {
      starP = p++;
      starT = t;
    } else if (starP != SIZE_MAX) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].Kind == TLikeToken::Many) ++p;
  return p == tokens.size();
}

}  // namespace nx::test
