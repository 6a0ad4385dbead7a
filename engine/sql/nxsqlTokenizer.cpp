/*
 * Cuts SQL text into a token list, with white space and comments kept or dropped as asked.
 * Tokenize creates the list and passes its text to Scan, which marks a start, picks a branch by
 * the first character and adds a token of the kind found. The scanners share position, line and
 * column; those that may fail part-way save that state and put it back, so another reading can
 * begin at the same character. A position that has not moved after a branch ends the scan as a
 * failure. Keywords are scanned as identifiers, then looked up in a tree.
 */
#include "nxsqlTokenizer.h"

#include <array>
#include <limits>

namespace nx {

namespace {

// Indexed by token kind, so the list macro has to name the kinds in ascending order without gaps.
// A surplus entry fails to compile, but a shortfall only leaves empty texts at the end.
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

// Each add ORs its bits in, so a character named in several calls gathers all its classes: 'A'
// ends as 1 + 2 + 4 + 8 + 16 = 31.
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
  // The clearing must follow the add calls that set the bit for whole alphabets. While it stands,
  // a keyword with such an initial would be scanned as an identifier.
  c[size_t('Z')] &= uint8_t(~ccLookup);
  c[size_t('q')] &= uint8_t(~ccLookup);
  c[size_t('z')] &= uint8_t(~ccLookup);
  add(digits, ccIdentNext | ccQuotedName | ccHex | ccDigit);
  add("ABCDEFabcdef", ccHex);
  add(" !#$%&()+-.:[\\]^_{}~@", ccQuotedName);
  return c;
}
constexpr std::array<uint8_t, 128> kClasses = MakeClasses();

// The range test guards the 128-entry table. Characters beyond it have no class, so identifier
// tests check for ch > 126 themselves.
inline bool Is(char16_t ch, uint8_t cls) noexcept {
  return ch < 128 && (kClasses[ch] & cls) != 0;
}
inline bool IsIdentNext(char16_t ch) noexcept { return ch > 126 || Is(ch, ccIdentNext); }

}  // namespace

std::u16string_view nxSqlTokenText(int32_t kind) noexcept {
  if (kind < 0 || kind >= nxSqlTokenKindCount) return {};
  return kTokenTexts[size_t(kind)];
}

const TTernaryTree& nxSqlKeywordTree() {
  static const TTernaryTree tree = [] {
    TTernaryTree t;
    // Scan takes a lookup result of 0 as "no keyword", so no kind in this range may be 0.
    for (int32_t kind = nxSqlFirstReservedKind; kind <= nxSqlLastKind; ++kind)
      t.Insert(kTokenTexts[size_t(kind)], kind);
    return t;
  }();
  return tree;
}

// Tells only whether the word is reserved, not which kind it has. The upper bound is tkDirI, not
// the nxSqlLastKind used to fill the tree, so a word found with a kind above tkDirI gives false.
bool nxSqlLookupReservedKind(std::u16string_view word) noexcept {
  const int32_t kind = nxSqlKeywordTree().Lookup(word);
  return kind >= nxSqlFirstReservedKind && kind <= tkDirI;
}

// The list is created before any failure is reported, so after a false result the caller can read
// the failing line and column from it.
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
  try {
    return Scan(*tokenList, keepWhiteSpace);
  } catch (const EnxSqlTokenTooLong&) {
    tokenList->SetScanFailure(FTokenLine, FTokenColumn);
    return false;
  }
}


// Each branch either moves FPos or leaves it at FTokenStart to signal that nothing matched.
// Skipped text moves FPos but keeps kind at -1. On success the list ends with one tkEof.
bool TnxSQLTokenizer::Scan(TTokenList& list, bool keepWhiteSpace) {
  const TTernaryTree& keywords = nxSqlKeywordTree();
  while (!AtEnd()) {
    MarkTokenStart();
    const char16_t ch = CurrentChar();
    if (ch > 126) {
      ScanIdentifier();
      Add(list, tkIdentifier);
      continue;
    }
    int32_t kind = -1;  // -1: nothing to add
    switch (ch) {
      case 0: {
        // Trailing NULs end the text; a NUL with more text after it would
        // cut a statement short without a word.
        for (size_t i = FPos; i < FEnd; ++i)
          if (FText[i] != 0) {
            list.SetScanFailure(FTokenLine, FTokenColumn);
            return false;
          }
        Add(list, tkEof);
        return true;
      }
      case u'\t': case u'\n': case u'\r': case u' ':
        // Takes the whole run as one token, beginning with ch itself. A carriage return counts as
        // a column, but the line feed of a CR LF pair then sets the column to 1.
        for (; FPos < FEnd; ++FPos) {
          const char16_t c = FText[FPos];
          if (c == u'\n') {
            ++FLine;
            FColumn = 1;
          } else if (c == u' ' || c == u'\t' || c == u'\r') {
            ++FColumn;
          } else {
            break;
          }
        }
        if (keepWhiteSpace) kind = tkWhiteSpace;
        break;
      case u'"':
        // The two readings exclude each other, because < may not stand inside a plain quoted name.
        // If both fail, the position is still on the opening quote and the scan fails there.
        if (ScanQuotedTempName()) kind = tkQuotedTempName;
        else if (ScanQuotedName()) kind = tkQuotedName;
        break;
      case u'\'':
        if (ScanString()) kind = tkStringLiteral;
        break;
      case u'.':
        if (ScanPointFloat()) {
          kind = tkFloatLiteral;
        } else {
          AdvanceOne();
          kind = tkDot;
        }
        break;
      case u'-':
        if (PeekAt(1) == u'-') {
          ScanLineComment();
          if (!keepWhiteSpace) continue;
          kind = tkComment2;
        } else {
          AdvanceOne();
          kind = tkMinus;
        }
        break;
      case u'/':
        if (PeekAt(1) == u'/') {
          ScanLineComment();
          if (!keepWhiteSpace) continue;
          kind = tkComment1;
        } else if (PeekAt(1) == u'*' && ScanBlockComment()) {
          if (!keepWhiteSpace) continue;
          kind = tkComment3;
        } else {
          AdvanceOne();
          kind = tkSlash;
        }
        break;
      case u'%':
        AdvanceOne();
        kind = Accept(u'%') ? tkPercentPercent : tkPercent;
        break;
      case u':':
        AdvanceOne();
        kind = Accept(u':') ? tkColonColon : tkColon;
        break;
      case u'<':
        AdvanceOne();
        kind = Accept(u'=') ? tkLessEqual : Accept(u'>') ? tkNotEqual : tkLess;
        break;
      case u'>':
        AdvanceOne();
        kind = Accept(u'=') ? tkGreaterEqual : tkGreater;
        break;
      case u'|':
        // A single | moves nothing and so ends the scan as a failure.
        if (PeekAt(1) == u'|') {
          Advance(2);
          kind = tkConcat;
        }
        break;
      case u'[':
        if (ScanBinary()) kind = tkBinaryLiteral;
        break;
      case u'&': kind = tkAmpersand; AdvanceOne(); break;
      case u'(': kind = tkLParen; AdvanceOne(); break;
      case u')': kind = tkRParen; AdvanceOne(); break;
      case u'*': kind = tkStar; AdvanceOne(); break;
      case u'+': kind = tkPlus; AdvanceOne(); break;
      case u',': kind = tkComma; AdvanceOne(); break;
      case u';': kind = tkSemicolon; AdvanceOne(); break;
      case u'=': kind = tkEqual; AdvanceOne(); break;
      case u'?': kind = tkQuestion; AdvanceOne(); break;
      default:
        if (Is(ch, ccDigit)) {
          // The float is tried first; ScanDigits alone would take the 1 of 1.5 and leave .5 as a
          // second token.
          if (ScanFloat()) {
            kind = tkFloatLiteral;
          } else {
            ScanDigits();
            kind = tkIntegerLiteral;
          }
        } else if (Is(ch, ccIdentFirst)) {
          ScanIdentifier();
          kind = tkIdentifier;
          if (Is(ch, ccLookup)) {
            const int32_t keyword = keywords.Lookup(FText + FTokenStart, FPos - FTokenStart);
            if (keyword != 0) kind = keyword;
          }
        }
        break;
    }
    if (FPos == FTokenStart) {
      // The character starts no token.
      list.SetScanFailure(FTokenLine, FTokenColumn);
      return false;
    }
    if (kind >= 0) Add(list, kind);
  }
  MarkTokenStart();
  Add(list, tkEof);
  return true;
}

bool TnxSQLTokenizer::ScanIdentifier() noexcept {
  const char16_t ch = CurrentChar();
  if (!(ch > 126 || Is(ch, ccIdentFirst))) return false;
  AdvanceOne();
  // A name never holds a line feed, so the column moves with the position.
  const size_t start = FPos;
  while (FPos < FEnd && IsIdentNext(FText[FPos])) ++FPos;
  FColumn += uint32_t(FPos - start);
  return true;
}

bool TnxSQLTokenizer::ScanQuotedTempName() {
  PushState();
  bool ok = Accept(u'"') && Accept(u'<');
  if (ok) {
    while (Is(CurrentChar(), ccQuotedName)) AdvanceOne();
    ok = Accept(u'>') && Accept(u'"');
  }
  PopState(ok);
  return ok;
}

// An empty pair of quotes matches too. Characters above 127 have no class, so one of them inside
// the quotes makes the match fail.
bool TnxSQLTokenizer::ScanQuotedName() {
  PushState();
  bool ok = Accept(u'"');
  if (ok) {
    while (Is(CurrentChar(), ccQuotedName)) AdvanceOne();
    ok = Accept(u'"');
  }
  PopState(ok);
  return ok;
}

// In 'it''s' the second quote sees another one behind it, so both are passed and the loop goes on;
// the last quote has none behind it and ends the string.
bool TnxSQLTokenizer::ScanString() {
  PushState();
  bool ok = false;
  if (Accept(u'\'')) {
    while (!AtEnd()) {
      if (CurrentChar() == u'\'') {
        if (PeekAt(1) != u'\'') {
          AdvanceOne();
          ok = true;
          break;
        }
        AdvanceOne();  // the first of a doubled quote
      }
      AdvanceOne();
    }
  }
  PopState(ok);
  return ok;
}

bool TnxSQLTokenizer::ScanDigits() noexcept {
  const size_t start = FPos;
  while (FPos < FEnd && Is(FText[FPos], ccDigit)) ++FPos;
  FColumn += uint32_t(FPos - start);
  return FPos > start;
}

// An E without digits is given back whole: for 2E+ the position returns to the E, sign included.
bool TnxSQLTokenizer::ScanExponent() {
  PushState();
  bool ok = Accept(u'E') || Accept(u'e');
  if (ok) {
    if (!Accept(u'+')) Accept(u'-');
    ok = ScanDigits();
  }
  PopState(ok);
  return ok;
}

// A point or an exponent is required. 1. and 1.5E3 and 1E5 match, while 12 fails and goes back to
// its first digit for the caller to read as an integer. In 1.5E only 1.5 is taken.
bool TnxSQLTokenizer::ScanFloat() {
  PushState();
  bool ok = ScanDigits();
  if (ok) {
    if (Accept(u'.')) {
      ScanDigits();
      ScanExponent();
    } else {
      ok = ScanExponent();
    }
  }
  PopState(ok);
  return ok;
}

bool TnxSQLTokenizer::ScanPointFloat() {
  PushState();
  const bool ok = Accept(u'.') && ScanDigits();
  if (ok) ScanExponent();
  PopState(ok);
  return ok;
}

// Of a CR LF pair the comment takes only the CR; the LF begins the next run of white space.
bool TnxSQLTokenizer::ScanLineComment() noexcept {
  // "--" or "//", up to and including the line end, or to the end of
  // the text.
  Advance(2);
  while (!AtEnd()) {
    const char16_t ch = CurrentChar();
    AdvanceOne();
    if (ch == u'\n' || ch == u'\r') break;
  }
  return true;
}

bool TnxSQLTokenizer::ScanBlockComment() {
  PushState();
  Advance(2);
  bool ok = false;
  while (!AtEnd()) {
    if (CurrentChar() == u'*' && PeekAt(1) == u'/') {
      Advance(2);
      ok = true;
      break;
    }
    AdvanceOne();
  }
  PopState(ok);
  return ok;
}

// Needs at least one complete pair of hex digits: [0AFF] has two and matches, [ABC] fails because
// C has no partner, and [] fails for want of a pair.
bool TnxSQLTokenizer::ScanBinary() {
  PushState();
  bool ok = Accept(u'[');
  if (ok) {
    int pairs = 0;
    while (Is(CurrentChar(), ccHex) && Is(PeekAt(1), ccHex)) {
      Advance(2);
      ++pairs;
    }
    ok = pairs > 0 && Accept(u']');
  }
  PopState(ok);
  return ok;
}

}  // namespace nx
