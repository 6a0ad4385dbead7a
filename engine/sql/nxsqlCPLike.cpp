/*
 * Compiles a LIKE pattern once and tests any number of values against it. The constructor reads
 * escapes, cuts the pattern at each '%' and folds literals; the first piece becomes the prefix,
 * the last the suffix, and non-empty ones between become segments. MatchValue brings a value to
 * wide text in the same folding and hands it to Match. Matching changes nothing in the object.
 */
#include "nxsqlCPLike.h"

#include <utility>

#include "nxsqlNode.h"
#include "nxsqlValues.h"

namespace nx {

// ------------------------------------------------------------- the pattern

namespace {

constexpr char16_t kAnyMark = u'_';
// Text holds '_' both for a wildcard and for an escaped underscore; only the mask tells them
// apart.
constexpr char16_t kFixedMark = u'x';

}  // namespace

// For example ab%c_d%ef gives the prefix ab, the segment c_d with the mask x_x, and the suffix ef.
TnxSqlLikePattern::TnxSqlLikePattern(std::u16string_view pattern,
                                     const TnxLocaleDescriptor* locale,
                                     std::optional<char16_t> escape, bool ignoreCase)
    : FIgnoreCase(ignoreCase) {
  // The pieces between the '%' signs. Each run of literal characters is
  // folded on its own, so a case mapping that changes a run's length
  // cannot shift the '_' positions.
  std::vector<TPiece> pieces(1);
  std::u16string run;
  const auto flush = [&] {
    if (run.empty()) return;
    std::u16string folded = ignoreCase ? nxSqlUpperWide(run, locale) : std::move(run);
    pieces.back().Text += folded;
    pieces.back().Mask.append(folded.size(), kFixedMark);
    run.clear();
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    // Tested before the wildcards, so an escaped one joins the literal run: with '!' as escape,
    // 50!% matches just the text 50%.
    if (escape && c == *escape && i + 1 < pattern.size()) {
      run += pattern[++i];
    } else if (escape && c == *escape) {
      run += c;  // a trailing escape character stands for itself
    } else if (c == u'_') {
      flush();
      pieces.back().Text += kAnyMark;
      pieces.back().Mask += kAnyMark;
    } else if (c == u'%') {
      flush();
      pieces.emplace_back();
    } else {
      run += c;
    }
  }
  flush();
  for (TPiece& piece : pieces)
    if (piece.Mask.find(kAnyMark) == std::u16string::npos) piece.Mask.clear();

  // Without a '%' the whole pattern is the prefix and lengths must agree. An empty pattern thus
  // matches only empty text.
  if (pieces.size() == 1) {
    FPrefix = std::move(pieces.front());
    FExactLength = true;
    return;
  }
  FMatchAll = true;
  for (const TPiece& piece : pieces) FMatchAll = FMatchAll && piece.Text.empty();
  FPrefix = std::move(pieces.front());
  FSuffix = std::move(pieces.back());
  // An empty segment matches in place: it is left out.
  for (size_t i = 1; i + 1 < pieces.size(); ++i)
    if (!pieces[i].Text.empty()) FSegments.push_back(std::move(pieces[i]));
}

bool TnxSqlLikePattern::TPiece::MatchAt(const char16_t* text, int32_t length,
                                        int32_t index) const noexcept {
  return Mask.empty()
             ? nxSqlMatchAt(Text.data(), Length(), text, length, index)
             : nxSqlMatchUnderscoreAt(Text.data(), Mask.data(), Length(), text, length, index);
}

int32_t TnxSqlLikePattern::TPiece::FindIn(const char16_t* text, int32_t limit,
                                          int32_t start) const noexcept {
  if (!Mask.empty())
    return nxSqlFindUnderscorePattern(Text.data(), Mask.data(), Length(), text, limit, start);
  const size_t at = std::u16string_view(text, size_t(limit)).find(Text, size_t(start));
  return at == std::u16string_view::npos ? -1 : int32_t(at) + Length();
}

bool TnxSqlLikePattern::Match(const char16_t* text, int32_t length) const {
  if (FMatchAll) return true;
  const int32_t prefix = FPrefix.Length(), suffix = FSuffix.Length();
  // Keeps prefix and suffix from sharing characters: ab%ba needs four, so aba fails although both
  // ends fit.
  if (length < prefix + suffix) return false;
  if (FExactLength && length != prefix) return false;
  if (prefix > 0 && !FPrefix.MatchAt(text, length, 0)) return false;
  if (suffix > 0 && !FSuffix.MatchAt(text, length, length - suffix)) return false;
  // The segments lie between the prefix and the suffix, never over either.
  const int32_t limit = length - suffix;
  int32_t position = prefix;
  for (const TPiece& segment : FSegments) {
    if (limit - position < segment.Length()) return false;
    // The leftmost occurrence is enough, as it leaves the most text for later segments. For a%b%c
    // on abxc the limit is 3, b is found at 1 and the position becomes 2.
    position = segment.FindIn(text, limit, position);
    if (position < 0) return false;
  }
  return true;
}

bool TnxSqlLikePattern::MatchValue(const Variant& value, const TnxLocaleDescriptor* locale) const {
  if (FMatchAll) return true;
  const TVarType type = value.VarType();
  if (type == varByte || type == varByteArray) TnxSqlNode::RaiseTypeMismatch("");
  // Wide text that needs no folding is matched where it is stored, without a copy.
  if (type == varOleStr && !FIgnoreCase) {
    const std::u16string& text = value.WideRef();
    return Match(text.data(), int32_t(text.size()));
  }
  std::u16string text = value.AsWideString();
  if (FIgnoreCase) text = nxSqlUpperWide(text, locale);
  return Match(text.data(), int32_t(text.size()));
}

}  // namespace nx
