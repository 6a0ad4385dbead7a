// LIKE: the compiled pattern and the predicate tested [NOT] LIKE pattern
// [ESCAPE escape] [IGNORE CASE].
//
// A pattern is compiled once into a fixed prefix, a fixed suffix and the
// segments between its '%' signs, each with a mask of its '_' positions,
// so that matching is two anchored comparisons and one forward search per
// segment, never a backtrack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxllClasses.h"

namespace nx {

class TnxLocaleDescriptor;

class TnxSqlLikePattern : public TnxObject {
public:
  // Escape: the pattern's escape character, if any. Escapes are read left
  // to right: the escape character makes the character after it literal
  // (itself included); one at the very end stands for itself. With
  // IgnoreCase the literal characters are upper-cased by the locale (the
  // system default without one) after the escapes are read.
  TnxSqlLikePattern(std::u16string_view pattern, const TnxLocaleDescriptor* locale,
                    std::optional<char16_t> escape, bool ignoreCase);

  // The value as wide text, upper-cased by the locale only with IGNORE
  // CASE. "Type mismatch" for a byte or byte-array value.
  bool MatchValue(const Variant& value, const TnxLocaleDescriptor* locale) const;
  // Text already folded as the pattern expects.
  bool Match(const char16_t* text, int32_t length) const;

  bool IgnoreCase() const noexcept { return FIgnoreCase; }
  bool MatchesAll() const noexcept { return FMatchAll; }

private:
  // A fixed run of the pattern; Mask is empty when the run holds no '_',
  // else it has a '_' wherever any character matches.
  struct TPiece {
    std::u16string Text;
    std::u16string Mask;
    int32_t Length() const noexcept { return int32_t(Text.size()); }
    bool MatchAt(const char16_t* text, int32_t length, int32_t index) const noexcept;
    // The position after the first occurrence in Text[Start .. Limit), else -1.
    int32_t FindIn(const char16_t* text, int32_t limit, int32_t start) const noexcept;
  };

  TPiece FPrefix;
  TPiece FSuffix;
  std::vector<TPiece> FSegments;
  bool FExactLength = false;  // no '%' at all
  bool FMatchAll = false;     // only '%' signs
  bool FIgnoreCase = false;
};

}  // namespace nx
