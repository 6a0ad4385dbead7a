#include "nxsqlTokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr std::array<std::u16string_view, nxSqlTokenKindCount> kTokenTexts = {
#define NX_SQL_TOKEN_TEXT(name, kind, text) text,
    NX_SQL_TOKEN_KINDS(NX_SQL_TOKEN_TEXT)
#undef NX_SQL_TOKEN_TEXT
};

// Character classes of the 7-bit characters; everything above 126 is a
// name character of identifiers and nothing else.
enum : uint8_t {
  ccIdentFirst = 1,   // may begin an identifier
  ccIdentNext = 2,    // may continue one
  ccLookup = 4,       // an identifier beginning with it may be a keyword
  ccQuotedName = 8,   // may stand inside a quoted name
  ccHex = 16,
  ccDigit = 32,
};

constexpr std::array<uint8_t, 128> MakeClasses() {
  std::array<uint8_t, 128> c{};
  auto add = [&c](std::string_view chars, uint8_t bits) {
    for (char ch : chars) c[size_t(uint8_t(ch))] |= bits;
  };
  const std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string_view digits = "0123456789";
  add(upper, ccIdentFirst | ccIdentNext | ccLookup | ccQuotedName);
  add(lower, ccIdentFirst | ccIdentNext | ccLookup | ccQuotedName);
  add("!#$@\\^_`{}~", ccIdentFirst | ccIdentNext);
  add("#", ccLookup);
  // No keyword begins with Q or Z.
  c[size_t('Q')] &= uint8_t(~ccLookup);
  c[size_t('Z')] &= uint8_t(~ccLookup);
  c[size_t('q')] &= uint8_t(~ccLookup);
  c[size_t('z')] &= uint8_t(~ccLookup);
  add(digits, ccIdentNext | ccQuotedName | ccHex | ccDigit);
  add("ABCDEFabcdef", ccHex);
  add(" !#$%&()+-.:[\\]^_{}~@", ccQuotedName);
  return c;
}
constexpr std::array<uint8_t, 128> kClasses = MakeClasses();

inline bool Is(char16_t ch, uint8_t cls) noexcept {
  return ch < 128 && (kClasses[ch] & cls) != 0;
}
inline bool IsIdentNext(char16_t ch) noexcept { return ch > 126 || Is(ch, ccIdentNext); }
inline bool IsDigit(char16_t ch) noexcept { return unsigned(ch - u'0') < 10u; }

// What the first character of a token starts.
enum : uint8_t {
  acNone,      // no token
  acName,      // an identifier, never a keyword
  acWord,      // an identifier that may be a keyword
  acSpace,
  acDigit,
  acSingle,    // a one-character token of kSingleKinds
  acQuote, acApostrophe, acDot, acMinus, acSlash, acPercent, acColon, acLess,
  acGreater, acBar, acBracket, acNul,
};

struct TDispatch {
  std::array<uint8_t, 128> Action{};
  std::array<uint8_t, 128> Kind{};  // of acSingle
};

constexpr TDispatch MakeDispatch() {
  TDispatch d;
  for (size_t ch = 0; ch < 128; ++ch) {
    if (kClasses[ch] & ccIdentFirst)
      d.Action[ch] = (kClasses[ch] & ccLookup) ? acWord : acName;
    else if (kClasses[ch] & ccDigit)
      d.Action[ch] = acDigit;
  }
  d.Action[127] = acName;
  for (char ch : std::string_view(" \t\r\n")) d.Action[size_t(ch)] = acSpace;
  const std::pair<char, int32_t> singles[] = {
      {'&', tkAmpersand}, {'(', tkLParen}, {')', tkRParen}, {'*', tkStar},    {'+', tkPlus},
      {',', tkComma},     {';', tkSemicolon}, {'=', tkEqual}, {'?', tkQuestion}};
  for (auto [ch, kind] : singles) {
    d.Action[size_t(ch)] = acSingle;
    d.Kind[size_t(ch)] = uint8_t(kind);
  }
  const std::pair<char, uint8_t> others[] = {
      {'"', acQuote},   {'\'', acApostrophe}, {'.', acDot},   {'-', acMinus},
      {'/', acSlash},   {'%', acPercent},     {':', acColon}, {'<', acLess},
      {'>', acGreater}, {'|', acBar},         {'[', acBracket}, {'\0', acNul}};
  for (auto [ch, action] : others) d.Action[size_t(uint8_t(ch))] = action;
  return d;
}
constexpr TDispatch kDispatch = MakeDispatch();

constexpr size_t MaxKeywordLength() {
  size_t n = 0;
  for (int32_t kind = nxSqlFirstReservedKind; kind <= nxSqlLastKind; ++kind)
    n = std::max(n, kTokenTexts[size_t(kind)].size());
  return n;
}

// Keyword texts to kinds by open addressing on a hash of the length and
// the first, second and last characters. A probe reads one word of a 4 KB
// array; only when its tag (the length and three more bits of the hash)
// matches are the characters compared, four at a time.
class TKeywordTable {
public:
  static constexpr size_t kMaxLength = MaxKeywordLength();

  TKeywordTable() {
    // The tree took kinds 34 to 225 and then 224 to 302, the directives
    // #B and #I twice with the same kind: each kind once is the same.
    for (int32_t kind = nxSqlFirstReservedKind; kind <= nxSqlLastKind; ++kind)
      Insert(kTokenTexts[size_t(kind)], kind);
  }

  // The kind of text[0, length) with a-z read as A-Z, 0 when it is no
  // keyword. readable (at least length) is how many characters from text
  // on may be read.
  int32_t Lookup(const char16_t* text, size_t length, size_t readable) const noexcept {
    if (length == 0 || length > kMaxLength) return 0;
    const uint32_t hash = Hash(text, length);
    const uint32_t tag = Tag(hash, length);
    for (size_t i = hash & kMask;; i = (i + 1) & kMask) {
      const uint32_t slot = FSlots[i];
      if (slot == 0) return 0;
      if ((slot & 0xFF) == tag) {
        const TKeyword& word = FKeywords[slot >> 8];
        if (Matches(text, length, readable, word)) return word.Kind;
      }
    }
  }

private:
  static constexpr size_t kSlots = 1024;  // about a quarter used
  static constexpr size_t kMask = kSlots - 1;
  static constexpr size_t kWords = (kMaxLength + 3) / 4;
  static constexpr size_t kKeywords = size_t(nxSqlLastKind - nxSqlFirstReservedKind + 1);
  static_assert(kMaxLength < 32, "the tag keeps the length in five bits");
  static_assert(std::endian::native == std::endian::little);

  // Four characters to a word, upper case; a character's mask clears
  // bit 5 of a letter (so a-z meet A-Z) and keeps every other bit, and is
  // 0 beyond the end.
  struct TKeyword {
    uint64_t Chars[kWords] = {};
    uint64_t Masks[kWords] = {};
    int32_t Kind = 0;
  };

  // Clearing bit 5 maps a-z onto A-Z; the other characters it merges are
  // told apart by the compare.
  static uint32_t Hash(const char16_t* text, size_t length) noexcept {
    const uint64_t key = uint64_t(text[0] & 0xFFDF) | uint64_t(text[length > 1] & 0xFFDF) << 16 |
                         uint64_t(text[length - 1] & 0xFFDF) << 32 | uint64_t(length) << 48;
    return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 40);
  }
  static uint32_t Tag(uint32_t hash, size_t length) noexcept {
    return uint32_t(length << 3 | ((hash >> 10) & 7));  // never 0: length > 0
  }
  static bool Matches(const char16_t* text, size_t length, size_t readable,
                      const TKeyword& word) noexcept {
    const size_t words = (length + 3) / 4;
    if (readable >= 4 * words) {
      for (size_t w = 0; w < words; ++w) {
        uint64_t chars;
        std::memcpy(&chars, text + 4 * w, sizeof chars);
        if ((chars & word.Masks[w]) != word.Chars[w]) return false;
      }
      return true;
    }
    for (size_t i = 0; i < length; ++i) {
      const unsigned shift = 16 * unsigned(i % 4);
      if ((text[i] & (word.Masks[i / 4] >> shift)) != ((word.Chars[i / 4] >> shift) & 0xFFFF))
        return false;
    }
    return true;
  }

  void Insert(std::u16string_view text, int32_t kind) {
    TKeyword word;
    for (size_t i = 0; i < text.size(); ++i) {
      const bool letter = text[i] >= u'A' && text[i] <= u'Z';
      word.Chars[i / 4] |= uint64_t(text[i]) << (16 * (i % 4));
      word.Masks[i / 4] |= uint64_t(letter ? 0xFFDF : 0xFFFF) << (16 * (i % 4));
    }
    word.Kind = kind;
    const uint32_t hash = Hash(text.data(), text.size());
    size_t i = hash & kMask;
    while (FSlots[i] != 0) i = (i + 1) & kMask;
    FKeywords[FCount] = word;
    FSlots[i] = uint32_t(FCount++) << 8 | Tag(hash, text.size());
  }

  std::array<uint32_t, kSlots> FSlots{};  // 0, or a keyword's index << 8 and its tag
  std::array<TKeyword, kKeywords> FKeywords{};
  size_t FCount = 0;
};

const TKeywordTable& KeywordTable() {
  static const TKeywordTable table;
  return table;
}

const char16_t* SkipName(const char16_t* p, const char16_t* end) noexcept {
  while (p < end && IsIdentNext(*p)) ++p;
  return p;
}

const char16_t* SkipDigits(const char16_t* p, const char16_t* end) noexcept {
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

const char16_t* SkipQuotedNameChars(const char16_t* p, const char16_t* end) noexcept {
  while (p < end && Is(*p, ccQuotedName)) ++p;
  return p;
}

// The end of an exponent at p, or p when there is none.
const char16_t* SkipExponent(const char16_t* p, const char16_t* end) noexcept {
  if (p == end || (*p != u'E' && *p != u'e')) return p;
  const char16_t* q = p + 1;
  if (q < end && (*q == u'+' || *q == u'-')) ++q;
  const char16_t* digits = SkipDigits(q, end);
  return digits > q ? digits : p;
}

// "--" or "//" up to and including the line end, or to the end of the text.
const char16_t* SkipLineComment(const char16_t* p, const char16_t* end) noexcept {
  for (p += 2; p < end;) {
    const char16_t ch = *p++;
    if (ch == u'\n' || ch == u'\r') break;
  }
  return p;
}

// The end of "/* ... */" from its slash, or nullptr when it is not closed.
const char16_t* SkipBlockComment(const char16_t* p, const char16_t* end) noexcept {
  for (p += 2; p + 1 < end; ++p)
    if (p[0] == u'*' && p[1] == u'/') return p + 2;
  return nullptr;
}

// Two quotes around a quoted temporary name (kind 5) or a quoted name
// (kind 6), from the opening quote: the end, or nullptr.
const char16_t* SkipQuotedName(const char16_t* p, const char16_t* end, int32_t& kind) noexcept {
  const char16_t* q = p + 1;
  if (q < end && *q == u'<') {
    // '<' cannot stand in a quoted name, so only the temporary one is left.
    q = SkipQuotedNameChars(q + 1, end);
    kind = tkQuotedTempName;
    return q + 1 < end && q[0] == u'>' && q[1] == u'"' ? q + 2 : nullptr;
  }
  q = SkipQuotedNameChars(q, end);
  kind = tkQuotedName;
  return q < end && *q == u'"' ? q + 1 : nullptr;
}

// A character string from its opening quote, doubled quotes inside: the
// end, or nullptr when it is not closed.
const char16_t* SkipString(const char16_t* p, const char16_t* end) noexcept {
  for (const char16_t* q = p + 1; q < end; ++q) {
    if (*q != u'\'') continue;
    if (q + 1 < end && q[1] == u'\'') ++q;
    else return q + 1;
  }
  return nullptr;
}

// [ and pairs of hexadecimal digits and ]: the end, or nullptr.
const char16_t* SkipBinary(const char16_t* p, const char16_t* end) noexcept {
  const char16_t* q = p + 1;
  while (q + 1 < end && Is(q[0], ccHex) && Is(q[1], ccHex)) q += 2;
  return q > p + 1 && q < end && *q == u']' ? q + 1 : nullptr;
}

}  // namespace

std::u16string_view nxSqlTokenText(int32_t kind) noexcept {
  if (kind < 0 || kind >= nxSqlTokenKindCount) return {};
  return kTokenTexts[size_t(kind)];
}

int32_t nxSqlKeywordKind(const char16_t* text, size_t length) noexcept {
  return KeywordTable().Lookup(text, length, length);
}

bool nxSqlLookupReservedKind(std::u16string_view word) noexcept {
  const int32_t kind = nxSqlKeywordKind(word.data(), word.size());
  return kind >= nxSqlFirstReservedKind && kind <= tkDirI;
}

bool TnxSQLTokenizer::Tokenize(const char16_t* text, size_t length,
                               std::unique_ptr<TTokenList>& tokenList,
                               bool keepWhiteSpace, bool) {
  // Token entries hold 32-bit offsets into the text.
  if (length > std::numeric_limits<uint32_t>::max()) {
    tokenList = std::make_unique<TTokenList>(std::u16string_view());
    tokenList->SetScanFailure(1, 1);
    return false;
  }
  tokenList = std::make_unique<TTokenList>(std::u16string_view(text, length));
  Reset(tokenList->Text().data(), length);
  return Scan(*tokenList, keepWhiteSpace);
}

TTokenPosition TnxSQLTokenizer::PositionOf(size_t offset) noexcept {
  MoveTo(offset);
  return {FLine, FColumn};
}

bool TnxSQLTokenizer::Scan(TTokenList& list, bool keepWhiteSpace) {
  // The scan runs on pointers and counts no lines: a token's line and
  // column are worked out only when it opens a page or the scan fails.
  const TKeywordTable& keywords = KeywordTable();
  const char16_t* const text = FText;
  const char16_t* const end = text + FEnd;
  const char16_t* p = text;
  const char16_t* start = text;
  // Each new page of tokens is also where a statement's time-out is
  // checked.
  const auto add = [&](int32_t kind) {
    list.AddToken(uint32_t(start - text), uint32_t(p - text), kind, [this, &start, text] {
      nxCheckStartedOperationTimeout();
      return PositionOf(size_t(start - text));
    });
  };
  const auto fail = [&] {
    const TTokenPosition at = PositionOf(size_t(start - text));
    list.SetScanFailure(at.Line, at.Column);
    return false;
  };
  try {
    for (; p < end; start = p) {
      const char16_t ch = *p;
      int32_t kind;
      const uint8_t action = ch > 126 ? uint8_t(acName) : kDispatch.Action[ch];
      switch (action) {
        case acName:
          p = SkipName(p + 1, end);
          kind = tkIdentifier;
          break;
        case acWord: {
          p = SkipName(p + 1, end);
          const int32_t keyword = keywords.Lookup(start, size_t(p - start), size_t(end - start));
          kind = keyword != 0 ? keyword : tkIdentifier;
          break;
        }
        case acSpace:
          do {
            ++p;
          } while (p < end && (*p == u' ' || *p == u'\n' || *p == u'\r' || *p == u'\t'));
          if (!keepWhiteSpace) continue;
          kind = tkWhiteSpace;
          break;
        case acDigit: {
          const char16_t* q = SkipDigits(p + 1, end);
          if (q < end && *q == u'.') {
            p = SkipExponent(SkipDigits(q + 1, end), end);
            kind = tkFloatLiteral;
          } else {
            p = SkipExponent(q, end);
            kind = p > q ? tkFloatLiteral : tkIntegerLiteral;
          }
          break;
        }
        case acSingle:
          ++p;
          kind = kDispatch.Kind[ch];
          break;
        case acQuote:
          p = SkipQuotedName(p, end, kind);
          if (!p) return fail();
          break;
        case acApostrophe:
          p = SkipString(p, end);
          if (!p) return fail();
          kind = tkStringLiteral;
          break;
        case acDot:
          if (p + 1 < end && IsDigit(p[1])) {
            p = SkipExponent(SkipDigits(p + 2, end), end);
            kind = tkFloatLiteral;
          } else {
            ++p;
            kind = tkDot;
          }
          break;
        case acMinus:
          if (p + 1 < end && p[1] == u'-') {
            p = SkipLineComment(p, end);
            if (!keepWhiteSpace) continue;
            kind = tkComment2;
          } else {
            ++p;
            kind = tkMinus;
          }
          break;
        case acSlash:
          if (p + 1 < end && p[1] == u'/') {
            p = SkipLineComment(p, end);
            if (!keepWhiteSpace) continue;
            kind = tkComment1;
          } else if (const char16_t* q = p + 1 < end && p[1] == u'*' ? SkipBlockComment(p, end)
                                                                     : nullptr) {
            p = q;
            if (!keepWhiteSpace) continue;
            kind = tkComment3;
          } else {
            ++p;
            kind = tkSlash;
          }
          break;
        case acPercent:
          ++p;
          kind = p < end && *p == u'%' ? (++p, tkPercentPercent) : tkPercent;
          break;
        case acColon:
          ++p;
          kind = p < end && *p == u':' ? (++p, tkColonColon) : tkColon;
          break;
        case acLess:
          ++p;
          kind = p < end && *p == u'=' ? (++p, tkLessEqual)
                 : p < end && *p == u'>' ? (++p, tkNotEqual)
                                         : tkLess;
          break;
        case acGreater:
          ++p;
          kind = p < end && *p == u'=' ? (++p, tkGreaterEqual) : tkGreater;
          break;
        case acBar:
          if (p + 1 < end && p[1] == u'|') {
            p += 2;
            kind = tkConcat;
            break;
          }
          return fail();
        case acBracket:
          p = SkipBinary(p, end);
          if (!p) return fail();
          kind = tkBinaryLiteral;
          break;
        case acNul:
          // Trailing NULs end the text; a NUL with more text after it would
          // cut a statement short without a word.
          for (const char16_t* q = p; q < end; ++q)
            if (*q != 0) return fail();
          add(tkEof);
          return true;
        default:  // the character starts no token
          return fail();
      }
      add(kind);
    }
    start = p;
    add(tkEof);
    return true;
  } catch (const EnxSqlTokenTooLong&) {
    return fail();
  }
}

}  // namespace nx
