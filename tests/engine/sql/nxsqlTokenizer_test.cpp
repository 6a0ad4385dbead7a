/*
 * Checks how SQL text is cut into tokens and how words are matched to keywords. A table of short
 * texts is scanned and each result is flattened into one string of kinds and texts, or into the
 * error message, which makes a whole scan comparable at once. Other tests go through the token
 * table, the length limit and failures beyond the first page. The keyword lookup is compared with
 * a ternary tree filled from the same table, over systematic variants and seeded random words,
 * both directly and through a scan.
 */
#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "nxsqlParser.h"
#include "nxsqlTokenizer.h"

namespace nx {
namespace {

using test::ScanSql;
using test::U16;

// Printable ASCII as it is, other code units in hex.
std::string Shown(std::u16string_view text) {
  std::string out;
  for (char16_t ch : text) {
    if (ch >= 32 && ch < 127) out += char(ch);
    else out += "\\x{" + std::to_string(unsigned(ch)) + "}";
  }
  return out;
}

// "kind:text kind:text ..." of a successful scan; "fail at line:column"
// with the message of a failed one.
std::string Describe(std::u16string_view text, bool keepWhiteSpace = false) {
  auto scan = ScanSql(text, keepWhiteSpace);
  // A failed scan still carries its list, from which the message takes the position. Tokens found
  // before the failure are not shown.
  if (!scan.Ok) return nxSqlInvalidTokenText(*scan.List);
  std::string out;
  for (int32_t i = 0; i < scan.List->Count(); ++i) {
    // The end token has kind 0 and no text, so a successful description ends in "0:" and an empty
    // input gives just that.
    if (i > 0) out += ' ';
    out += std::to_string(scan.List->GetTokenKind(i)) + ":" +
           TokenTextA(scan.List->GetToken(i));
  }
  return out;
}

// An exponent without digits is no error: the number stops before it, so "1e" becomes the number 1
// and the name e, and "1.5e+" becomes 1.5, e and +. An opening quote or bracket without a valid
// end fails at the position where the token starts, not where the text runs out.
TEST(nxsqlTokenizerScan, TextsToTokens) {
  struct {
    const char* Name;
    // A std::string and not a plain pointer, because two cases contain NULs and pass their length
    // explicitly. NULs at the end finish the scan, but one with text after it is an error;
    // otherwise the statement in that case would silently lose its WHERE clause.
    std::string Text;
    std::string Expected;
    // When set, comments and blanks become tokens as well. A -- comment then includes its line
    // feed, so the line break after it does not show up as separate white space.
    bool KeepWhiteSpace = false;
  } const cases[] = {
      {"empty text", "", "0:"},
      {"keyword case", "select SeLeCt SELECT selectx select1 from",
       "203:select 203:SeLeCt 203:SELECT 1:selectx 1:select1 87:from 0:"},
      {"Q and Z words are names", "Quit zero QUIT x X top",
       "1:Quit 1:zero 1:QUIT 302:x 302:X 292:top 0:"},
      {"# $ @ in names", "a#b $x @y a$b@c SYSTEM_ROW# system_row#",
       "1:a#b 1:$x 1:@y 1:a$b@c 198:SYSTEM_ROW# 198:system_row# 0:"},
      {"directives", "#B #i #OPT #opt #zz #", "224:#B 225:#i 227:#OPT 227:#opt 1:#zz 1:# 0:"},
      {"other name starts", "!a \\b ^c _d `e {f} ~g", "1:!a 1:\\b 1:^c 1:_d 1:`e 1:{f} 1:~g 0:"},
      {"letters above 126 in a name", "caf\xE9 \xFFx", "1:caf\xE9 1:\xFFx 0:"},
      {"quoted names", "\"<#tmp>\" \"#t\" \"a b.c\" \"\" \"<>\"",
       "5:\"<#tmp>\" 6:\"#t\" 6:\"a b.c\" 6:\"\" 5:\"<>\" 0:"},
      {"a letter above 126 in a quoted name", "x \"caf\xE9\"",
       "Invalid token: error at line 1 pos 3"},
      {"a quote in a quoted name", "\"a'b\"", "Invalid token: error at line 1 pos 1"},
      {"quoted temp name without its quote", "\"<a>", "Invalid token: error at line 1 pos 1"},
      {"doubled quotes", "'it''s' '''' ''", "4:'it''s' 4:'''' 4:'' 0:"},
      {"string over lines", "'a\r\nb'", "4:'a\r\nb' 0:"},
      {"unterminated string", "SELECT 'abc", "Invalid token: error at line 1 pos 8"},
      {"unterminated after a doubled quote", "'ab''", "Invalid token: error at line 1 pos 1"},
      {"numbers", "1 1. 1.5 .5 1e5 1E+5 1.5e-3 1.e2 0012",
       "3:1 2:1. 2:1.5 2:.5 2:1e5 2:1E+5 2:1.5e-3 2:1.e2 3:0012 0:"},
      {"exponent without digits", "1e 1.5e+ .e", "3:1 1:e 2:1.5 1:e 32:+ 24:. 1:e 0:"},
      {"binary literals", "[0aFf] [00]", "7:[0aFf] 7:[00] 0:"},
      {"binary literal of odd length", "[abc]", "Invalid token: error at line 1 pos 1"},
      {"empty binary literal", "x []", "Invalid token: error at line 1 pos 3"},
      {"closing bracket", "a ]", "Invalid token: error at line 1 pos 3"},
      {"line comment to LF", "a --b\nc", "1:a 1:c 0:"},
      {"line comment to CR", "a --b\rc", "1:a 1:c 0:"},
      {"line comment to the end", "a --b", "1:a 0:"},
      {"minus minus stays a comment on LF text", "a --b\n-c", "1:a 33:- 1:c 0:"},
      {"slash line comment", "a //b\nc", "1:a 1:c 0:"},
      {"block comment", "/* x\n* y */a/**/b", "1:a 1:b 0:"},
      {"unterminated block comment", "a /* y", "1:a 20:/ 28:* 1:y 0:"},
      {"comments kept", "a--b\n/*c*///d", "1:a 9:--b\n 10:/*c*/ 8://d 0:", true},
      {"white space kept", "a \t\r\nb", "1:a 11: \t\r\n 1:b 0:", true},
      {"operators", "%% :: <= >= <> || % & / ; ? : . = ) ( * < > , + -",
       "12:%% 13::: 14:<= 15:>= 16:<> 17:|| 18:% 19:& 20:/ 21:; 22:? 23:: 24:. "
       "25:= 26:) 27:( 28:* 29:< 30:> 31:, 32:+ 33:- 0:"},
      {"operators without blanks", "a<>b<=c||d", "1:a 16:<> 1:b 14:<= 1:c 17:|| 1:d 0:"},
      {"a lone bar", "a | b", "Invalid token: error at line 1 pos 3"},
      {"a control character", "a\x01", "Invalid token: error at line 1 pos 2"},
      {"a position after CR LF lines", "SELECT\r\n  x,\r\n |", "Invalid token: error at line 3 pos 2"},
      {"NULs at the end", std::string("a\0\0", 3), "1:a 0:"},
      {"a NUL inside", std::string("DELETE FROM t\0WHERE k = 1", 25),
       "Invalid token: error at line 1 pos 14"},
  };
  // The case name is printed on a mismatch, as the texts alone can be hard to tell apart.
  for (const auto& c : cases)
    EXPECT_EQ(Describe(U16(c.Text), c.KeepWhiteSpace), c.Expected) << c.Name;
}

TEST(nxsqlTokenizerScan, EndTokenAtTheNulCarriesNoText) {
  // The end token stands where the NUL is; its text is empty.
  auto scan = ScanSql(U16(std::string("ab\0", 3)));
  ASSERT_TRUE(scan.Ok);
  ASSERT_EQ(scan.List->Count(), 2);
  // One code unit, the NUL, remains at this place, yet the token must have length 0 while its
  // column still points at it.
  EXPECT_EQ(TokenLength(scan.List->GetToken(1)), 0u);
  EXPECT_EQ(scan.List->GetTokenColumn(1), 3u);
}

TEST(nxsqlTokenizerScan, EveryTableTextScansToItsKind) {
  // Starts at 12, the first operator, because kinds below it have descriptive texts such as
  // <identifier>, which do not scan back to their own kind.
  for (int32_t kind = 12; kind < nxSqlTokenKindCount; ++kind) {
    const std::u16string text(nxSqlTokenText(kind));
    auto scan = ScanSql(text);
    ASSERT_TRUE(scan.Ok) << kind;
    // Two tokens are the text itself and the end token, so no operator or keyword may be split
    // into parts.
    ASSERT_EQ(scan.List->Count(), 2) << kind;
    EXPECT_EQ(scan.List->GetTokenKind(0), kind) << TokenTextA(scan.List->GetToken(0));
  }
}

TEST(nxsqlTokenizerScan, TokenTooLong) {
  std::u16string text(nxTokenMaxLength, u'a');
  auto scan = ScanSql(text);
  ASSERT_TRUE(scan.Ok);
  EXPECT_EQ(TokenLength(scan.List->GetToken(0)), nxTokenMaxLength);
  text = u"x\n  " + std::u16string(nxTokenMaxLength + 1, u'a');
  scan = ScanSql(text);
  EXPECT_FALSE(scan.Ok);
  EXPECT_EQ(nxSqlInvalidTokenText(*scan.List), "Invalid token: error at line 2 pos 3");
}

TEST(nxsqlTokenizerKeywords, TokenTable) {
  EXPECT_EQ(nxSqlTokenText(tkEof), u"<eof>");
  EXPECT_EQ(nxSqlTokenText(tkIdentifier), u"<identifier>");
  EXPECT_EQ(nxSqlTokenText(tkBinaryLiteral), u"<bracketed_binary_string_literal>");
  EXPECT_EQ(nxSqlTokenText(tkComma), u",");
  EXPECT_EQ(nxSqlTokenText(tkCOUNT), u"COUNT");
  EXPECT_EQ(nxSqlTokenText(tkSECOND), u"SECOND");
  EXPECT_EQ(nxSqlTokenText(tkDirB), u"#B");
  EXPECT_EQ(nxSqlTokenText(tkDirV), u"#V");
  EXPECT_EQ(nxSqlTokenText(tkADD), u"ADD");
  EXPECT_EQ(nxSqlTokenText(tkX), u"X");
  // Out of range on either side gives an empty text: 303 is one past tkX, and -1 lies below the
  // first kind.
  EXPECT_EQ(nxSqlTokenText(303), u"");
  EXPECT_EQ(nxSqlTokenText(-1), u"");
  // Pins the numbers at compile time, since the scan cases spell kinds out as digits, such as
  // 224:#B and 302:x.
  static_assert(tkSECOND == 223 && tkDirB == 224 && tkADD == 231 && tkX == 302);
}

TEST(nxsqlTokenizerScan, FailureAfterAPageReportsItsLineAndColumn) {
  // The second page's first token and the failure are both placed by
  // counting on through the text.
  std::u16string text;
  uint32_t line = 1, column = 1;
  for (int i = 0; i < nxTokensPerPage + 5; ++i) {
    const std::u16string word = U16("w" + std::to_string(i));
    const std::u16string gap = i % 9 == 8 ? u"\r\n " : u" ";
    text += word + gap;
    column += uint32_t(word.size() + gap.size());
    if (gap.size() > 1) {
      ++line;
      // Replaces the sum just added: the blank after the line feed takes column 1, so the next
      // word starts at 2.
      column = 2;
    }
  }
  text += u"|";
  auto scan = ScanSql(text);
  ASSERT_FALSE(scan.Ok);
  EXPECT_EQ(nxSqlInvalidTokenText(*scan.List),
            "Invalid token: error at line " + std::to_string(line) + " pos " +
                std::to_string(column));
}

// The keyword table against a ternary tree of the same texts, for the
// keywords, their case forms and near misses: a character changed to one
// that clearing a bit would confuse with it, cut short, made longer, and
// seeded random words over the keywords' letters. Each word is looked up
// alone and scanned with room after it, where the table compares four
// characters at a time.
TEST(nxsqlTokenizerKeywords, TableAgreesWithTheTree) {
  // Serves as the reference answer. Its lookup gives 0 for a word that is no keyword.
  TTernaryTree tree;
  for (int32_t kind = nxSqlFirstReservedKind; kind <= nxSqlLastKind; ++kind)
    tree.Insert(nxSqlTokenText(kind), kind);
  std::vector<std::u16string> words;
  for (int32_t kind = nxSqlFirstReservedKind; kind <= nxSqlLastKind; ++kind) {
    const std::u16string word(nxSqlTokenText(kind));
    std::u16string lower = word, mixed = word;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] >= u'A' && word[i] <= u'Z') {
        lower[i] = char16_t(word[i] + 32);
        // Lowers the odd positions only, so SELECT becomes SeLeCt. Characters outside A to Z, such
        // as _ and #, stay the same in both forms.
        if (i % 2) mixed[i] = lower[i];
      }
    }
    // For SELECT the near misses are SELEC, SELECTS, SELECT_ and ASELECT. A keyword of one letter,
    // such as X, yields the empty word when cut short, so the loop below has to cope with that
    // too.
    words.insert(words.end(), {word, lower, mixed, word.substr(0, word.size() - 1),
                               word + u"S", word + u"_", u"A" + word});
    for (size_t i = 0; i < word.size(); ++i) {
      // Flipping 0x20 changes the case of a letter, which must still match, but turns _ (0x5F)
      // into 0x7F, which must not. Setting 0x100 makes S (0x53) into 0x153, the same low byte in a
      // different character. No result is assumed for these words; the tree decides.
      for (char16_t other : {char16_t(word[i] ^ 0x20), char16_t(word[i] | 0x100),
                             char16_t(word[i] + 1), char16_t(0x7F)}) {
        std::u16string changed = word;
        changed[i] = other;
        words.push_back(changed);
      }
    }
  }
  const uint32_t seed = test::Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::u16string letters = u"ACEILNORST_#aeinst";
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 1 to 18, and the blanks are placeholders that the next line overwrites.
    std::u16string word(1 + random() % 18, u' ');
    for (char16_t& ch : word) ch = letters[random() % letters.size()];
    words.push_back(word);
  }
  for (const std::u16string& word : words) {
    const int32_t expected = tree.Lookup(word);
    // Lookup by pointer and exact length; this is done for all words, including those that could
    // not be scanned as one token.
    ASSERT_EQ(nxSqlKeywordKind(word.data(), word.size()), expected) << Shown(word);
    // Scanned, when the word is one identifier that may be a keyword.
    const char16_t first = word[0];
    // Names starting with Q or Z are never looked up as keywords by the scan, so they are left out
    // here. The test for 128 comes first because std::isalpha accepts only values that fit an
    // unsigned char. For the empty word, word[0] is the terminating null, which makes this false.
    const bool mayBeKeyword = first == u'#' || (first < 128 && std::isalpha(first) &&
                                                std::toupper(first) != 'Q' &&
                                                std::toupper(first) != 'Z');
    // A character outside this set would end the name or make the scan fail, so the first token
    // would no longer be the whole word. Values above 126 are accepted before std::isalnum could
    // see them.
    const bool oneName = std::all_of(word.begin(), word.end(), [](char16_t ch) {
      return ch > 126 || std::isalnum(ch) || std::u16string_view(u"!#$@\\^_`{}~").find(ch) !=
                                                  std::u16string_view::npos;
    });
    if (!mayBeKeyword || !oneName) continue;
    auto scan = ScanSql(word + u"        x");
    ASSERT_TRUE(scan.Ok) << Shown(word);
    // The lookup reports 0 for an ordinary word, while the scan gives it tkIdentifier, so the two
    // have to be mapped.
    ASSERT_EQ(scan.List->GetTokenKind(0), expected ? expected : int32_t(tkIdentifier)) << Shown(word);
  }
}

TEST(nxsqlTokenizerKeywords, ReservedKinds) {
  // Being in the token table does not make a word reserved: #OPT and x scan to kinds of their own,
  // yet are expected to be false here. Case is ignored, and a word that is longer or shorter than
  // a keyword, or empty, is not reserved.
  struct {
    std::u16string Word;
    bool Reserved;
  } const cases[] = {
      {u"SELECT", true}, {u"select", true},  {u"COUNT", true},   {u"SECOND", true},
      {u"#B", true},     {u"#i", true},      {u"#L", false},     {u"#OPT", false},
      {u"TYPE", false},  {u"x", false},      {u"SELECTX", false}, {u"SELEC", false},
      {u"", false},      {u"SYSTEM_ROW#", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nxSqlLookupReservedKind(c.Word), c.Reserved);
}

}  // namespace
}  // namespace nx
