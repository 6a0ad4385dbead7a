/*
 * Checks the full-text pipeline of a table, from the record image through field extractors and
 * token filters to the stored token indexes, against small models kept in the test code. The first
 * part sends images or ready-made tokens through cursor engines and compares the tokens that come
 * out with a reference tokeniser or with literal rows. The second part drives TStoreRun, which
 * holds a table, a transaction and a cursor engine, applies record changes and compares the stores
 * with what a plain map of records implies. That map is updated once its change has succeeded, and
 * the cursor engine is made anew whenever the table is reopened. Random data comes from NX_SEED or
 * a fixed seed, so a failing run can be repeated.
 */
#include "LongRun.h"
#include "nxseFulltextEngineCursor.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "IcuCollation.h"
#include <map>
#include <set>

#include "engine/dictionary/FilterTestSupport.h"
#include "engine/storage/FulltextStoreReader.h"
#include "engine/storage/FulltextTableHarness.h"
#include "engine/storage/FulltextTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"
#include "nxseJournalEngine.h"

namespace nx {
namespace {

// Reads NX_SEED as a decimal number when the variable is set. strtoull gives 0 for text that does
// not start with a number, so a variable that is set but empty means seed 0 and not the fallback.
uint64_t Seed(uint64_t fallback) {
  const char* env = std::getenv("NX_SEED");
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}
using nxtest::LongRun;

// ------------------------------------------------ the reference tokeniser

// A stage of a filter chain as the rules state it.
struct TStep {
  enum TKind { WideChar, Category, Lower, Upper, PreCompose, Decompose } Kind;
  // Used by the two separator kinds alone; the case and normalisation kinds ignore it. Char below
  // matters for WideChar only.
  int32_t Distance = 1;
  char16_t Char = u' ';
};
using TChain = std::vector<TStep>;

// Holds neither extractor nor position: Expected adds both after the whole chain has run, because
// a split changes how many tokens there are.
struct TRefTok {
  std::u16string Text;
  int32_t Distance;
};

// The separators of the default category set among the characters the
// corpus uses.
bool IsDefaultCategorySeparator(char16_t c) {
  // A fixed list replaces a lookup of character categories, so a separator added to the corpus
  // lists must be added here too. The dash is left out on purpose of the rule: x-ray has to stay
  // one token.
  return std::u16string_view(u" .,()\"!?\u3002\u3001").find(c) != std::u16string_view::npos;
}

// A token splits into its runs between separators: the first run keeps the
// token's distance (at least the separator distance after leading
// separators), each later run has the larger of 1 and the separator
// distance; a token without separators stays as it is.
std::vector<TRefTok> Split(const std::vector<TRefTok>& in, const std::function<bool(char16_t)>& sep,
                           int32_t separatorDistance) {
  std::vector<TRefTok> out;
  for (const TRefTok& t : in) {
    // none_of is true for an empty text as well, so an empty token passes through with its
    // distance, just as the separator filters hand it on.
    if (std::none_of(t.Text.begin(), t.Text.end(), sep)) {
      out.push_back(t);
      continue;
    }
    // Splitting "  quick  brown" with token distance 0 and separator distance 1 gives quick with
    // max(0, 1) = 1 and brown with 1. With separator distance 5, "a b" gives a with 0, as nothing
    // was skipped before it, and b with 5.
    size_t i = 0;
    bool first = true;
    while (i < t.Text.size()) {
      const size_t runStart = i;
      while (i < t.Text.size() && sep(t.Text[i])) ++i;
      // Can be true with no word following, in which case the break below ends the loop. A token
      // of separators alone therefore yields nothing, and its distance is dropped, not passed to
      // the next token.
      const bool skipped = i > runStart;
      const size_t wordStart = i;
      while (i < t.Text.size() && !sep(t.Text[i])) ++i;
      if (i == wordStart) break;  // trailing separators
      const int32_t d = !first   ? std::max(1, separatorDistance)
                        : skipped ? std::max(t.Distance, separatorDistance)
                                  : t.Distance;
      out.push_back({t.Text.substr(wordStart, i - wordStart), d});
      first = false;
    }
  }
  return out;
}

// Maps code point by code point, so a surrogate pair is handed to the map as one character. The
// ICU functions passed in are the simple one-to-one mappings: sharp s has no single upper-case
// partner there and stays as it is.
std::u16string MapCodePoints(const std::u16string& s, UChar32 (*map)(UChar32)) {
  // The false flag says that the text need not be null-terminated; the UnicodeString only aliases
  // the buffer of s, so s must live as long as u.
  icu::UnicodeString u(false, s.data(), int32_t(s.size()));
  icu::UnicodeString r;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    r.append(map(c));
    // Advances by one or two units, depending on the code point just read; a fixed step of one
    // would visit the second half of a pair again.
    i += U16_LENGTH(c);
  }
  return std::u16string(r.getBuffer(), size_t(r.length()));
}

// Gives NFC when compose is set and NFD otherwise. Both normalisers are shared ICU instances,
// which the caller must not delete.
std::u16string Normalize(const std::u16string& s, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status)
                                      : icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString r =
      n->normalize(icu::UnicodeString(false, s.data(), int32_t(s.size())), status);
  return std::u16string(r.getBuffer(), size_t(r.length()));
}

// Runs each step over the complete list before the next one starts, whereas the engines pull one
// token at a time through NextToken. Both ways must give the same stream, so this version can stay
// simple.
std::vector<TRefTok> Apply(std::vector<TRefTok> tokens, const TChain& chain) {
  for (const TStep& step : chain) {
    switch (step.Kind) {
      case TStep::WideChar:
        tokens = Split(tokens, [c = step.Char](char16_t x) { return x == c; }, step.Distance);
        break;
      case TStep::Category:
        tokens = Split(tokens, IsDefaultCategorySeparator, step.Distance);
        break;
      // The remaining kinds change the text and leave the number of tokens and their distances
      // alone, so they work in place.
      default:
        for (TRefTok& t : tokens) {
          if (step.Kind == TStep::Lower) t.Text = MapCodePoints(t.Text, u_tolower);
          if (step.Kind == TStep::Upper) t.Text = MapCodePoints(t.Text, u_toupper);
          if (step.Kind == TStep::PreCompose) t.Text = Normalize(t.Text, true);
          if (step.Kind == TStep::Decompose) t.Text = Normalize(t.Text, false);
        }
    }
  }
  return tokens;
}

// Adds the chain's filters to a hub.
void AddChain(TFulltextTable& t, TnxTokenFilterHubDescriptor& hub, const TChain& chain) {
  // The filters are called F0, F1 and so on in chain order, so two steps of one kind still get
  // different names. The count starts again with each call, so a second chain added to the same
  // hub would repeat the names.
  int n = 0;
  for (const TStep& step : chain) {
    const std::string name = "F" + std::to_string(n++);
    switch (step.Kind) {
      case TStep::WideChar: {
        // The cast relies on the ClassInfo passed in the same call, which names the class of the
        // descriptor that comes back; change the two together.
        auto& f = static_cast<TnxWideCharSeparatorTokenFilterDescriptor&>(
            hub.AddTokenFilter(name, &TnxWideCharSeparatorTokenFilterDescriptor::ClassInfo()));
        f.SetSeparatorChar(step.Char);
        f.SetSeparatorDistance(step.Distance);
        break;
      }
      case TStep::Category:
        static_cast<TnxCategorySeparatorTokenFilterDescriptor&>(
            hub.AddTokenFilter(name, &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()))
            .SetSeparatorDistance(step.Distance);
        break;
      case TStep::Lower:
        hub.AddTokenFilter(name, &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
        break;
      case TStep::Upper:
        hub.AddTokenFilter(name, &TnxUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
        break;
      case TStep::PreCompose:
        hub.AddTokenFilter(name, &TnxPreComposeFoldStringTokenFilterDescriptor::ClassInfo());
        break;
      case TStep::Decompose:
        hub.AddTokenFilter(name, &TnxDecomposeFoldStringTokenFilterDescriptor::ClassInfo());
        break;
    }
  }
  (void)t;
}

// ------------------------------------------------------------- the corpus

// Title: ShortString in code page 1252; Body: NullString in 932; Memo: a
// BLOB memo in 1252; WMemo: a wide memo.
struct TCorpusTable : TFulltextTable {
  TCorpusTable() {
    // The order of these four fields is also the extractor order. TCorpusRecord::Texts, the word
    // lists in RandomRecord and the own chains of a case are all indexed 0 to 3 by it, so a field
    // cannot be moved on its own.
    Title = AddTextField("Title", nxtShortString, 40, 1252).FieldNumber();
    Body = AddTextField("Body", nxtNullString, 60, 932, 1041).FieldNumber();
    Memo = AddTextField("Memo", nxtBlobMemo, 0, 1252).FieldNumber();
    WMemo = AddTextField("WMemo", nxtBlobWideMemo, 0).FieldNumber();
  }
  int32_t Title, Body, Memo, WMemo;
};

// Null and empty are kept apart because they are written to the image differently, although
// Expected gives no tokens for either.
struct TCorpusRecord {
  // Per field: nothing for null, else the text (possibly empty).
  std::optional<std::u16string> Texts[4];
};

// Each of these words can be encoded in code page 1252, so a text survives the way into the field
// and back unchanged.
const std::vector<std::u16string> kLatinWords = {u"Quick",  u"brown", u"FOX",    u"caf\u00e9",
                                                 u"na\u00efve", u"Stra\u00dfe", u"\u00d6l",
                                                 u"end",    u"Next",  u"x-ray"};
// Mixes words that take two bytes per character in code page 932 with plain ASCII ones, so byte
// and character counts differ within one text.
const std::vector<std::u16string> kJapaneseWords = {u"quick", u"\u65e5\u672c\u8a9e",
                                                    u"\u6771\u4eac", u"Tokyo",
                                                    u"\u30c7\u30fc\u30bf"};
// Goes into the wide memo alone: combining accents and surrogate pairs have no form in code page
// 1252 and would not survive an encoded field.
const std::vector<std::u16string> kWideWords = {
    u"Quick", u"cafe\u0301", u"caf\u00e9", u"\U0001F600smile", u"\U0001D49Cbc",
    u"\u65e5\u672c\u8a9e", u"NA\u00cfVE", u"x-ray"};
// Entries of two characters, such as the doubled space and the comma with a space, produce
// separators in a row, which must count as a single gap.
const std::vector<std::u16string> kLatinSeparators = {u" ", u"  ", u".", u", ", u"(", u")",
                                                      u"\"", u"!"};
const std::vector<std::u16string> kJapaneseSeparators = {u" ", u"\u3002", u"(", u"  "};

std::u16string RandomText(std::mt19937_64& rng, const std::vector<std::u16string>& words,
                          const std::vector<std::u16string>& separators, size_t maxWords) {
  std::u16string s;
  // Takes one number from rng per call and needs a list that is not empty. The number and order of
  // draws decide what a seed means, so an added draw changes every later text.
  auto pick = [&](const std::vector<std::u16string>& v) { return v[rng() % v.size()]; };
  // One text in four starts with a separator, and independently one in four ends with one, which
  // exercises the leading and trailing rules of Split.
  if (rng() % 4 == 0) s += pick(separators);
  const size_t n = 1 + rng() % maxWords;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += pick(separators);
    s += pick(words);
  }
  if (rng() % 4 == 0) s += pick(separators);
  return s;
}

// Cuts words off the end until the encoded text fits.
std::string FitEncoded(std::u16string& text, uint32_t codePage, size_t maxBytes) {
  // Encodes again after each unit cut, because the limit is in bytes: a 60-byte field in code page
  // 932 holds 60 ASCII characters but only 30 two-byte ones. The text itself shrinks along with
  // the bytes, so the caller can derive the expected tokens from it.
  for (;;) {
    std::string bytes = WideToAnsi(text, codePage);
    if (bytes.size() <= maxBytes) return bytes;
    // When the unit cut off was the second half of a surrogate pair, the loop below removes the
    // first half too, so no lone surrogate is encoded.
    text.resize(text.size() - 1);
    while (!text.empty() && (text.back() & 0xFC00) == 0xD800) text.pop_back();
  }
}

TCorpusRecord RandomRecord(std::mt19937_64& rng) {
  TCorpusRecord r;
  const std::vector<std::u16string>* words[4] = {&kLatinWords, &kJapaneseWords, &kLatinWords,
                                                 &kWideWords};
  const std::vector<std::u16string>* separators[4] = {&kLatinSeparators, &kJapaneseSeparators,
                                                      &kLatinSeparators, &kLatinSeparators};
  for (int f = 0; f < 4; ++f) {
    // Of the ten rolls, 0 leaves the field null, 1 makes it an empty text and 2 to 9 give one to
    // eight random words.
    const int roll = int(rng() % 10);
    if (roll == 0) continue;  // null
    r.Texts[f] = roll == 1 ? std::u16string() : RandomText(rng, *words[f], *separators[f], 8);
  }
  return r;
}

// The record image (BLOBs go to the cursor double); the texts are cut to
// what the fields hold.
std::vector<uint8_t> MakeImage(const TCorpusTable& t, TBlobCursorDouble& blobs, TCorpusRecord& r) {
  // Shortens the texts inside r, so it has to run before Expected looks at the same record. A null
  // text is not written and leaves the field as NewRecord made it.
  std::vector<uint8_t> image = t.NewRecord();
  // The limits 40 here and 60 below are the sizes TCorpusTable gives these two fields. The memos
  // have no such limit and are stored whole.
  if (r.Texts[0]) t.SetText(image, t.Title, FitEncoded(*r.Texts[0], 1252, 40));
  if (r.Texts[1]) t.SetText(image, t.Body, FitEncoded(*r.Texts[1], 932, 60));
  if (r.Texts[2]) t.SetBlob(image, t.Memo, blobs.Put(WideToAnsi(*r.Texts[2], 1252)));
  if (r.Texts[3]) t.SetBlob(image, t.WMemo, blobs.Put(WideBytes(*r.Texts[3])));
  return image;
}

// The chain of the field's own extractor runs first and the index chain second. The position is a
// running sum over all fields and does not start again at a field: with "big news" and "read it"
// split at spaces, news is at 1, and read, with distance 0, is at 1 too.
std::vector<TTok> Expected(const TCorpusRecord& r, const TChain& indexChain,
                           const std::vector<TChain>& ownChains) {
  std::vector<TTok> out;
  int32_t position = 0;
  for (int f = 0; f < 4; ++f) {
    // Needed because Split would pass an empty text on as a token, while the extractors give none
    // for a null or empty field.
    if (!r.Texts[f] || r.Texts[f]->empty()) continue;
    std::vector<TRefTok> tokens = Apply({{*r.Texts[f], 0}}, ownChains[size_t(f)]);
    tokens = Apply(tokens, indexChain);
    for (const TRefTok& tok : tokens) {
      position += tok.Distance;
      out.push_back({tok.Text, tok.Distance, int16_t(f), position});
    }
  }
  return out;
}

TEST(FulltextPipeline, EveryChainMatchesTheReferenceTokeniserOnARandomCorpus) {
  // Declared before any table, so it is destroyed after them and the classes stay registered as
  // long as engines exist.
  TFulltextRegistrations registrations;
  const uint64_t seed = Seed(20261213);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  using S = TStep;
  struct TCase {
    const char* Name;
    TChain Index;
    std::vector<TChain> Own;  // per extractor
  };
  const TChain none;
  // In the last case the index chain only lowers, so Title and Memo come out as whole texts with
  // their spaces. Body is split by its own filter with distance 2, and the wide memo is split and
  // then precomposed before the index chain sees it.
  const std::vector<TCase> cases = {
      {"no filters", {}, {none, none, none, none}},
      {"space", {{S::WideChar, 1}}, {none, none, none, none}},
      {"categories", {{S::Category, 1}}, {none, none, none, none}},
      {"categories 3, lower", {{S::Category, 3}, {S::Lower}}, {none, none, none, none}},
      {"categories, lower, precompose",
       {{S::Category, 1}, {S::Lower}, {S::PreCompose}},
       {none, none, none, none}},
      {"categories, decompose", {{S::Category, 1}, {S::Decompose}}, {none, none, none, none}},
      {"own space splits of body and wide memo, then lower",
       {{S::Lower}},
       {none, {{S::WideChar, 2}}, none, {{S::WideChar, 1}, {S::PreCompose}}}},
  };
  const int records = LongRun() ? 400 : 60;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCorpusTable t;
    // Both kinds of hub must have their filters before Build, which creates the engines from the
    // finished descriptors.
    AddChain(t, t.Index->TokenFilterHub(), c.Index);
    for (int f = 0; f < 4; ++f)
      AddChain(t, t.Index->TokenExtractorHub().GetTokenExtractor(f).TokenFilterHub(),
               c.Own[size_t(f)]);
    TBlobCursorDouble blobs;
    t.Build(&blobs);
    // Seeded again for each case, so every chain meets the same sequence of records and a failing
    // record can be compared across cases.
    std::mt19937_64 rng(seed);
    for (int i = 0; i < records; ++i) {
      TCorpusRecord r = RandomRecord(rng);
      const std::vector<uint8_t> image = MakeImage(t, blobs, r);
      // Expected is computed from r after MakeImage has cut it; with the uncut texts, a long title
      // would differ from what the field holds.
      ASSERT_EQ(t.Tokens(image), Expected(r, c.Index, c.Own)) << "record " << i;
    }
  }
}

// ------------------------------------------------------------- edge rows

// Hands out the tokens it was given, the same objects every pass.
class TListSource : public TnxBaseTokenSourceCursorEngine {
public:
  using TnxBaseTokenSourceCursorEngine::TnxBaseTokenSourceCursorEngine;
  void Reset() override { FNext = 0; }
  // A null reference ends the stream, and further calls go on returning null until Reset.
  TnxTokenRef NextToken() override { return FNext < Tokens.size() ? Tokens[FNext++] : nullptr; }
  // Public so that a test can fill it after construction and later compare what a filter returns
  // with the very references put in.
  std::vector<TnxTokenRef> Tokens;

private:
  size_t FNext = 0;
};

// The answers here are written by hand and do not use Split or Apply, so an error made both in the
// engines and in the reference tokeniser still shows.
TEST(FulltextPipeline, EdgeRows) {
  TFulltextRegistrations registrations;
  using S = TStep;
  struct TRow {
    const char* Name;
    TChain Chain;
    std::u16string Text;
    std::vector<TTok> Expected;  // positions follow from the distances
  };
  // Each text enters as one token of distance 0. Two leading spaces lift the first word to
  // distance 1, so the words of the first row stand at 1, 2 and 3, while the doubled space between
  // words counts once. With separator distance 5 the second word stands at 0 + 5 = 5.
  const std::vector<TRow> rows = {
      {"space filter, leading and doubled separators",
       {{S::WideChar, 1}},
       u"  quick  brown fox",
       {{u"quick", 1, 0, 1}, {u"brown", 1, 0, 2}, {u"fox", 1, 0, 3}}},
      {"space filter, no leading separator", {{S::WideChar, 1}}, u"quick brown",
       {{u"quick", 0, 0, 0}, {u"brown", 1, 0, 1}}},
      {"separator distance 5", {{S::WideChar, 5}}, u"a b", {{u"a", 0, 0, 0}, {u"b", 5, 0, 5}}},
      {"trailing separators give nothing", {{S::WideChar, 1}}, u"fox   ", {{u"fox", 0, 0, 0}}},
      {"only separators", {{S::WideChar, 1}}, u"   ", {}},
      {"default categories", {{S::Category, 1}}, u"end.Next(word)",
       {{u"end", 0, 0, 0}, {u"Next", 1, 0, 1}, {u"word", 1, 0, 2}}},
      {"a dash is no separator", {{S::Category, 1}}, u"x-ray", {{u"x-ray", 0, 0, 0}}},
      {"lower-case", {{S::Lower}}, u"Stra\u00dfe", {{u"stra\u00dfe", 0, 0, 0}}},
      {"upper-case", {{S::Upper}}, u"quick", {{u"QUICK", 0, 0, 0}}},
      {"precompose", {{S::PreCompose}}, u"e\u0301", {{u"\u00e9", 0, 0, 0}}},
      {"surrogate pairs survive splitting and case",
       {{S::Category, 1}, {S::Lower}},
       u"\U0001F600A.\U0001D49CB",
       {{u"\U0001F600a", 0, 0, 0}, {u"\U0001D49Cb", 1, 0, 1}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TFulltextTable t;
    const int32_t text = t.AddTextField("Text", nxtWideString, 40).FieldNumber();
    // Set before Build, together with the filters, so that the engines are created from a
    // descriptor that already has its locale.
    t.Index->CreateLocaleDescriptor().SetLocale(1031);  // German
    AddChain(t, t.Index->TokenFilterHub(), row.Chain);
    t.Build(nullptr);
    std::vector<uint8_t> image = t.NewRecord();
    t.SetWide(image, text, row.Text);
    EXPECT_EQ(t.Tokens(image), row.Expected);
  }
}

TEST(FulltextPipeline, ATokenWithoutSeparatorPassesOnAsTheVeryObject) {
  TFulltextRegistrations registrations;
  // Runs the same expectations for both separator filters with their default settings, which split
  // at a space and give a later word distance 1.
  for (const bool category : {false, true}) {
    TFulltextTable t;
    t.AddTextField("Text", nxtWideString, 20);
    if (category)
      t.AddFilter<TnxCategorySeparatorTokenFilterDescriptor>();
    else
      t.AddFilter<TnxWideCharSeparatorTokenFilterDescriptor>();
    t.Build(nullptr);
    TnxFulltextIndexCursorEngine& index = t.IndexEngine();
    // The filter is created directly on a list source, without an extractor in front, so the test
    // controls the exact token objects that go in.
    TnxBaseTokenFilterTableEngine& filterTable = index.TableEngine().FilterHub().GetFilter(0);
    TListSource source(index);
    // The numbers after the text are distance and extractor index. They differ from token to
    // token, so a value taken from the wrong token would be noticed.
    source.Tokens = {nxNewToken(u"quick", 4, 2), nxNewToken(u"", 7, 1),
                     nxNewToken(u"a b", 3, 5)};
    auto filter = TnxBaseTokenFilterCursorEngine::CreateForTableEngine(index, &source, filterTable,
                                                                       nullptr);
    filter->Reset();
    EXPECT_EQ(filter->NextToken(), source.Tokens[0]);
    EXPECT_EQ(filter->NextToken(), source.Tokens[1]);  // an empty text, unchanged
    // Both halves are fetched before either is looked at: the second must not overwrite the first
    // while a reference to it is held. The first keeps the source token's distance 3, the second
    // gets the separator distance 1, and both carry the source's extractor index.
    TnxTokenRef a = filter->NextToken();
    TnxTokenRef b = filter->NextToken();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetText(), u"a");
    EXPECT_EQ(a->GetDistance(), 3);
    EXPECT_EQ(a->GetExtractorIndex(), 5);
    EXPECT_EQ(b->GetText(), u"b");
    EXPECT_EQ(b->GetDistance(), 1);
    EXPECT_EQ(filter->NextToken(), nullptr);
    // A reset starts the stream again, mid-token state dropped.
    filter->Reset();
    // The source had run to its end, so getting its first token again shows that the filter's
    // Reset reaches the source as well.
    EXPECT_EQ(filter->NextToken(), source.Tokens[0]);
  }
}

// A case mapping that would leave a token as it is passes the very token
// on; one that changes it (here the Turkish dotless i) gives a new one.
TEST(FulltextPipeline, ACaseMappingPassesUnchangedTokensOnAsTheVeryObject) {
  TFulltextRegistrations registrations;
  struct TRow {
    const char* Name;
    uint32_t Flags;
    std::u16string Text, Expected;
  };
  // The rows cover a letter whose mapping stays within Latin-1, one whose mapping leaves it
  // (U+00FF becomes U+0178) and one that starts beyond it, each of which can take a different way
  // through a mapping by table.
  const TRow rows[] = {
      {"lower, unchanged", LCMAP_LOWERCASE, u"kim\u00e9", u"kim\u00e9"},
      {"lower, Turkish capital I", LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, u"KIM",
       u"k\u0131m"},
      {"lower, beyond Latin-1", LCMAP_LOWERCASE, u"\u0394x", u"\u03b4x"},
      {"upper, unchanged", LCMAP_UPPERCASE, u"KIM", u"KIM"},
      {"upper, Turkish i", LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"kim", u"K\u0130M"},
      {"upper, \u00ff", LCMAP_UPPERCASE, u"\u00ff", u"\u0178"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TFulltextTable t;
    t.AddTextField("Text", nxtWideString, 20);
    t.Index->CreateLocaleDescriptor().SetLocale(1055);  // Turkish
    t.AddFilter<TnxCustomLocaleMappingTokenFilterDescriptor>().SetMappingFlags(int32_t(row.Flags));
    t.Build(nullptr);
    TnxFulltextIndexCursorEngine& index = t.IndexEngine();
    TListSource source(index);
    source.Tokens = {nxNewToken(row.Text, 2, 1)};
    auto filter = TnxBaseTokenFilterCursorEngine::CreateForTableEngine(
        index, &source, index.TableEngine().FilterHub().GetFilter(0), nullptr);
    filter->Reset();
    TnxTokenRef token = filter->NextToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetText(), row.Expected);
    // Checks both directions: an unchanged text must give the same reference, and a changed one
    // must give another. Writing the mapped text into the source token would satisfy the text
    // check above but fail here.
    EXPECT_EQ(token == source.Tokens[0], row.Text == row.Expected);
    EXPECT_EQ(token->GetDistance(), 2);
    EXPECT_EQ(token->GetExtractorIndex(), 1);
  }
}

// A case mapping behind a separator maps each word by its table of the
// first 256 units (the word taken from the separator without a token of
// its own) and refills its output token once it is let go; every word
// must come out as the separator alone and then the general mapping make
// it, whether the reader keeps the tokens or drops each at once.
TEST(FulltextPipeline, TheTableMappingOfWordsMatchesTheGeneralMapping) {
  TFulltextRegistrations registrations;
  const uint64_t seed = Seed(20261214);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  // ASCII, the whole upper half of Latin-1 (with the units whose case
  // leaves Latin-1: the micro sign, y with diaeresis), the Turkish i's,
  // Greek sigma, a title-case digraph, a surrogate pair, NUL and
  // separators.
  std::u16string units = u"aAzZiIqQ09 .,;!()\t-_'";
  // Appends the units 0x80 to 0xFF one by one, so every entry in the upper half of a 256-unit
  // table can come up.
  for (char16_t c = 0x80; c < 0x100; ++c) units += c;
  units += u"\u0130\u0131\u03a3\u03c3\u03c2\u01c5\u0345\u3002";
  // Added as a single unit, because a NUL inside the literal above would end the string there.
  units += char16_t(0);
  // Kept out of units, from which single code units are drawn; picking its halves separately would
  // create lone surrogates.
  const std::u16string pair = u"\U0001D49C";
  struct TCase {
    LCID Locale;
    uint32_t Flags;
  };
  // Turkish appears with and without the linguistic flag, so a mapping table made from the locale
  // alone, ignoring the flag, could be told from a correct one.
  const TCase cases[] = {{1033, LCMAP_LOWERCASE},
                         {1033, LCMAP_UPPERCASE},
                         {1055, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING},
                         {1055, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING},
                         {1055, LCMAP_LOWERCASE}};
  const int texts = LongRun() ? 2000 : 200;
  for (const TCase& c : cases) {
    SCOPED_TRACE("locale " + std::to_string(c.Locale) + " flags " + std::to_string(c.Flags));
    TFulltextTable t;
    t.AddTextField("Text", nxtWideString, 20);
    t.Index->CreateLocaleDescriptor().SetLocale(int32_t(c.Locale));
    t.AddFilter<TnxCategorySeparatorTokenFilterDescriptor>().SetSeparatorDistance(2);
    t.AddFilter<TnxCustomLocaleMappingTokenFilterDescriptor>().SetMappingFlags(int32_t(c.Flags));
    t.Build(nullptr);
    TnxFulltextIndexCursorEngine& index = t.IndexEngine();
    TnxTokenFilterHubTableEngine& filters = index.TableEngine().FilterHub();
    TListSource source(index);
    // The whole hub and the separator alone read from the same source object. One has to be
    // drained completely before the other is reset, as two interleaved readers would take tokens
    // from each other.
    auto chain = TnxBaseTokenFilterCursorEngine::CreateHub(index, &source, filters);
    auto separator =
        TnxBaseTokenFilterCursorEngine::CreateForTableEngine(index, &source, filters.GetFilter(0),
                                                             nullptr);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < texts; ++i) {
      source.Tokens.clear();
      // Gives one to three source tokens of 0 to 23 picks each, so empty texts occur too. They
      // come from the list source and not from a record, so the field size of 20 does not limit
      // them.
      for (size_t n = rng() % 3 + 1; n-- > 0;) {
        std::u16string text;
        for (size_t k = rng() % 24; k-- > 0;)
          text += rng() % 16 == 0 ? pair : std::u16string(1, units[rng() % units.size()]);
        source.Tokens.push_back(nxNewToken(text, int32_t(rng() % 3), int16_t(rng() % 2)));
      }
      std::vector<TTok> expected;
      separator->Reset();
      // The expectation is made in two steps that avoid the table: the separator cuts the words,
      // then nxWideLCMapString maps each one. The position is written as 0 on both sides, because
      // it plays no part here.
      while (TnxTokenRef token = separator->NextToken())
        expected.push_back({nxWideLCMapString(token->GetText(), c.Locale, c.Flags),
                            token->GetDistance(), token->GetExtractorIndex(), 0});
      // With keep off, each token is released at the end of its loop turn and its object may be
      // filled again; with keep on, all references stay alive, so each word needs an object of its
      // own.
      for (const bool keep : {false, true}) {
        std::vector<TnxTokenRef> kept;
        std::vector<TTok> got;
        chain->Reset();
        while (TnxTokenRef token = chain->NextToken()) {
          got.push_back(
              {token->GetText(), token->GetDistance(), token->GetExtractorIndex(), 0});
          if (keep) kept.push_back(token);
        }
        // Also proves that both lists have the same length, which the index into expected in the
        // loop below depends on.
        ASSERT_EQ(got, expected) << "text " << i << (keep ? ", tokens kept" : "");
        // Reads the texts once more after the stream has ended, which is when a token refilled
        // while still referenced would show a later word.
        for (size_t k = 0; k < kept.size(); ++k)
          ASSERT_EQ(kept[k]->GetText(), expected[k].Text) << "a kept token changed";
      }
    }
  }
}

TEST(FulltextPipeline, AHubRelabelsTokensWithItsExtractorPositions) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  const int32_t title = t.AddTextField("Title", nxtWideString, 20).FieldNumber();
  const int32_t body = t.AddTextField("Body", nxtWideString, 20).FieldNumber();
  t.AddFilter<TnxWideCharSeparatorTokenFilterDescriptor>();
  t.Build(nullptr);
  std::vector<uint8_t> image = t.NewRecord();
  t.SetWide(image, title, u"big news");
  t.SetWide(image, body, u"read it");
  // The last two numbers are extractor index and position. The first word of Body has distance 0,
  // so it shares position 1 with the last word of Title.
  EXPECT_EQ(t.Tokens(image), (std::vector<TTok>{{u"big", 0, 0, 0},
                                                  {u"news", 1, 0, 1},
                                                  {u"read", 0, 1, 1},
                                                  {u"it", 1, 1, 2}}));
}

// ------------------------------------------------------- reading fields

TEST(FulltextFieldExtractor, OnAModifyTheOldImageReadsTheOldVersionOfItsBlobs) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  const int32_t memo = t.AddTextField("Memo", nxtBlobMemo, 0).FieldNumber();
  const int32_t wide = t.AddTextField("WMemo", nxtBlobWideMemo, 0).FieldNumber();
  t.AddFilter<TnxWideCharSeparatorTokenFilterDescriptor>();
  TBlobCursorDouble blobs;
  t.Build(&blobs);
  // The change rewrites both BLOBs in place: same numbers, new text.
  blobs.Blobs[7] = {"quick brown fox", "quick red fox"};
  // In each pair the first text is the old version and the second the new one; the BLOB double
  // counts which of the two is asked for.
  blobs.Blobs[8] = {WideBytes(u"old words"), WideBytes(u"new")};
  std::vector<uint8_t> image = t.NewRecord();
  t.SetBlob(image, memo, 7);
  t.SetBlob(image, wide, 8);
  // The arguments are transaction, old image, new reference, new image and old reference. The same
  // image serves both sides, so the difference between the token lists can come only from the
  // version of the BLOBs that is read.
  ASSERT_EQ(t.CursorEngine->RecordChanged(nullptr, image.data(), 5, image.data(), 5), 0);
  TnxRecordingTokenIndexCursorEngine& r = t.Recorder();
  EXPECT_EQ(r.Old, (std::vector<TTok>{{u"quick", 0, 0, 0},
                                       {u"brown", 1, 0, 1},
                                       {u"fox", 1, 0, 2},
                                       {u"old", 0, 1, 2},
                                       {u"words", 1, 1, 3}}));
  EXPECT_EQ(r.New, (std::vector<TTok>{{u"quick", 0, 0, 0},
                                       {u"red", 1, 0, 1},
                                       {u"fox", 1, 0, 2},
                                       {u"new", 0, 1, 2}}));
  // Two memos on each side: every BLOB is requested once per version.
  EXPECT_EQ(blobs.OldRequests, 2);
  EXPECT_EQ(blobs.NewRequests, 2);
  EXPECT_EQ(r.NewRef, 5u);
  EXPECT_EQ(r.OldRef, 5u);
}

TEST(FulltextFieldExtractor, BlobFailuresFailTheChangeWithTheirCode) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  const int32_t memo = t.AddTextField("Memo", nxtBlobMemo, 0).FieldNumber();
  TBlobCursorDouble blobs;
  t.Build(&blobs);
  std::vector<uint8_t> image = t.NewRecord();
  t.SetBlob(image, memo, blobs.Put("text"));
  for (const bool lengthFails : {true, false}) {
    (lengthFails ? blobs.FailLength : blobs.FailRead) = DBIERR_READERR;
    try {
      // No old image and old reference 0 make this an insert.
      t.CursorEngine->RecordChanged(nullptr, nullptr, 1, image.data(), 0);
      ADD_FAILURE() << "a failed BLOB " << (lengthFails ? "length" : "read") << " was ignored";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_READERR);
    }
    // Clears both faults, so the next turn fails at its own point alone and not at the length
    // again.
    blobs.FailLength = blobs.FailRead = 0;
  }
}

TEST(FulltextFieldExtractor, FieldsAreReadInsideTheirBytes) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  const int32_t shortText = t.AddTextField("S", nxtShortString, 5).FieldNumber();
  const int32_t nullText = t.AddTextField("N", nxtNullString, 4).FieldNumber();
  const int32_t wideText = t.AddTextField("W", nxtWideString, 3).FieldNumber();
  const int32_t memo = t.AddTextField("M", nxtBlobMemo, 0).FieldNumber();
  const int32_t wideMemo = t.AddTextField("WM", nxtBlobWideMemo, 0).FieldNumber();
  TBlobCursorDouble blobs;
  t.Build(&blobs);
  struct TRow {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Fill;
    std::vector<TTok> Expected;
  };
  // Builds a row's Fill function that writes raw bytes into a field without adding a length or
  // terminator. f and bytes are captured by value, because the function outlives the arguments it
  // was made from.
  auto field = [&](int32_t f, const std::string& bytes) {
    return [&t, f, bytes](std::vector<uint8_t>& image) {
      t.SetBytes(image, f, bytes.data(), bytes.size());
    };
  };
  // The length byte 0xC8 claims 200 characters, yet the field of 5 yields just abcde. Its literal
  // is split because a hex escape would otherwise swallow the a that follows. The odd memo has 2 *
  // 2 + 1 = 5 bytes, and the half unit at its end is ignored.
  const std::vector<TRow> rows = {
      {"short string length byte beyond the field", field(shortText, "\xC8" "abcdefgh"),
       {{u"abcde", 0, 0, 0}}},
      // A null-terminated field has room for its terminator: units + 1.
      {"null string without terminator", field(nullText, "wxyzzzzz"), {{u"wxyzz", 0, 1, 0}}},
      {"wide string without terminator", field(wideText, WideBytes(u"pqrstu")),
       {{u"pqrs", 0, 2, 0}}},
      {"empty short string", field(shortText, std::string(1, '\0')), {}},
      {"empty null string", field(nullText, std::string(4, '\0')), {}},
      {"BLOB number 0", [&](std::vector<uint8_t>& i) { t.SetBlob(i, memo, 0); }, {}},
      {"empty BLOB", [&](std::vector<uint8_t>& i) { t.SetBlob(i, memo, blobs.Put("")); }, {}},
      {"odd wide memo length",
       [&](std::vector<uint8_t>& i) { t.SetBlob(i, wideMemo, blobs.Put(WideBytes(u"ok") + "!")); },
       {{u"ok", 0, 4, 0}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // A fresh record for each row: the other fields stay unset and give no tokens, so the
    // extractor index in the expectation is that of the field just filled.
    std::vector<uint8_t> image = t.NewRecord();
    row.Fill(image);
    EXPECT_EQ(t.Tokens(image), row.Expected);
  }
}

TEST(FulltextFieldExtractor, AFailedCodePageConversionNamesItsAction) {
  TFulltextRegistrations registrations;
  for (const TnxFieldType type : {nxtShortString, nxtNullString}) {
    TFulltextTable t;
    const int32_t f = t.AddTextField("T", type, 10, 1252).FieldNumber();
    t.Build(nullptr);
    // A code page the conversion layer does not know (validation would
    // refuse it, so it comes after).
    t.Dictionary->MakeWritable();
    t.Fields().Field(f).OwnLocaleDescriptor()->SetOverrideStorageCodePage(12345);
    // The cursor engine made by Build dates from before the override, so a new one is created on
    // the same table engine to work with the changed code page.
    t.CursorEngine = TnxBaseFulltextCursorEngine::CreateForTableEngine(t.TableEngine.get(), nullptr);
    std::vector<uint8_t> image = t.NewRecord();
    t.SetText(image, f, "abc");
    try {
      t.CursorEngine->RecordChanged(nullptr, nullptr, 1, image.data(), 0);
      ADD_FAILURE() << "converted in an unknown code page";
    } catch (const EnxBaseException& e) {
      // The two field types report different messages, so the text shows which conversion failed;
      // the error code alone is not compared.
      EXPECT_NE(e.GetRawMessage().find(type == nxtShortString ? rsnxFteceShortStringConvert
                                                              : rsnxFteceNullStringConvert),
                std::string::npos)
          << e.GetRawMessage();
    }
  }
}

// ------------------------------------------------------- trees and runs

TEST(FulltextCursorTree, AMissingCursorEngineIsNamedAtCursorCreation) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  t.AddTextField("Text", nxtWideString, 20);
  t.AddFilter<TnxCategorySeparatorTokenFilterDescriptor>();
  // Unregistered after the descriptor was added and before Build, so the lookup of the cursor
  // engine class is what fails.
  nxUnregisterFamilyClass<TnxCategorySeparatorTokenFilterCursorEngine>();
  try {
    t.Build(nullptr);
    ADD_FAILURE() << "built without the filter's cursor engine";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_EQ(e.GetRawMessage(),
              "Unknown TokenFilter engine: \"TnxCategorySeparatorTokenFilterCursorEngine\"");
  }
  // Registered again whether or not the expectations above held, since they do not leave the test;
  // later tests in the same process need the class.
  nxRegisterFamilyClass<TnxCategorySeparatorTokenFilterCursorEngine>();
  // No table engine gives no cursor engine, and this is not treated as an error.
  EXPECT_EQ(TnxBaseFulltextCursorEngine::CreateForTableEngine(nullptr, nullptr), nullptr);
}

TEST(FulltextCursorTree, ASortKeyMappingIsRefusedAtCursorCreation) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  t.AddTextField("Text", nxtWideString, 20);
  // A sort key is a string of bytes for comparing and not text, so there is nothing that a token
  // could carry on.
  t.AddFilter<TnxCustomLocaleMappingTokenFilterDescriptor>().SetMappingFlags(
      int32_t(LCMAP_SORTKEY));
  try {
    t.Build(nullptr);
    ADD_FAILURE() << "a sort-key mapping was accepted";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
}

TEST(FulltextCursorTree, IndexesRunLastToFirstAndStopAtTheFirstFailure) {
  TFulltextRegistrations registrations;
  TFulltextTable t;
  t.AddTextField("Text", nxtWideString, 20);
  // The harness's own full-text index is number 0, so this one becomes number 1, with the token
  // indexes A and B as its entries 0 and 1.
  TnxFulltextIndexDescriptor& second = t.Fulltext->AddFulltextIndex("Second");
  second.TokenIndexHub().AddTokenIndex("A", &TnxRecordingTokenIndexDescriptor::ClassInfo());
  second.TokenIndexHub().AddTokenIndex("B", &TnxRecordingTokenIndexDescriptor::ClassInfo());
  t.Build(nullptr);
  // The cast to a reference throws if an entry is not a recording token index, so a wrong index
  // number cannot pass unnoticed.
  auto recorder = [&](int32_t index, int32_t entry) -> TnxRecordingTokenIndexCursorEngine& {
    return dynamic_cast<TnxRecordingTokenIndexCursorEngine&>(
        t.IndexEngine(index).TokenIndexes().GetTokenIndex(entry));
  };
  std::vector<uint8_t> image = t.NewRecord();
  // The record has no text, yet each token index is called once: the call does not depend on there
  // being tokens.
  EXPECT_EQ(t.CursorEngine->RecordChanged(nullptr, nullptr, 1, image.data(), 0), 0);
  EXPECT_EQ(recorder(0, 0).Calls, 1);
  EXPECT_EQ(recorder(1, 0).Calls, 1);
  EXPECT_EQ(recorder(1, 1).Calls, 1);

  // The second index runs first; inside it, A before B.
  recorder(1, 0).FailWith = DBIERR_KEYVIOL;
  EXPECT_EQ(t.CursorEngine->RecordChanged(nullptr, nullptr, 1, image.data(), 0), DBIERR_KEYVIOL);
  // Entry A is called a second time and fails, so B and the index 0 stay at one call. Checking the
  // counts, and not just the returned code, is what proves the order.
  EXPECT_EQ(recorder(1, 0).Calls, 2);
  EXPECT_EQ(recorder(1, 1).Calls, 1);
  EXPECT_EQ(recorder(0, 0).Calls, 1);

  // A token index that maintains nothing answers 12289.
  recorder(1, 0).FailWith = 0;
  auto& base = static_cast<TnxBaseTokenIndexCursorEngine&>(recorder(0, 0));
  // The qualified name calls the base implementation and bypasses the override in the recording
  // class.
  EXPECT_EQ(base.TnxBaseTokenIndexCursorEngine::RecordChanged(nullptr, nullptr, 0, nullptr, 0),
            DBIERR_NOTSUPPORTED);
}

TEST(FulltextCursorTree, EightCursorsOfOneTableTokeniseAtOnceAsOneDoes) {
  TFulltextRegistrations registrations;
  const uint64_t seed = Seed(20261214);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TCorpusTable t;
  AddChain(t, t.Index->TokenFilterHub(),
           {{TStep::Category, 1}, {TStep::Lower}, {TStep::PreCompose}});
  // Filled by MakeImage while the images are built. The threads start after that and only read it,
  // which is why copying from it needs no lock.
  TBlobCursorDouble shared;
  t.Build(&shared);
  constexpr int kThreads = 8;
  const int records = LongRun() ? 300 : 40;
  // Every thread's records, and their tokens from one thread.
  std::vector<std::vector<std::vector<uint8_t>>> images(kThreads);
  std::vector<std::vector<std::vector<TTok>>> expected(kThreads);
  std::mt19937_64 rng(seed);
  for (int k = 0; k < kThreads; ++k)
    for (int i = 0; i < records; ++i) {
      TCorpusRecord r = RandomRecord(rng);
      images[size_t(k)].push_back(MakeImage(t, shared, r));
      // The reference answers come from the table's own cursor in this thread, before any other
      // cursor exists.
      expected[size_t(k)].push_back(t.Tokens(images[size_t(k)].back()));
    }
  // Sized in advance, so each thread appends to its own element and the outer vector does not move
  // while they run.
  std::vector<std::vector<std::vector<TTok>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      TBlobCursorDouble blobs;
      blobs.Blobs = shared.Blobs;  // each cursor reads its own copy
      // Each thread has its own cursor engine and BLOB double over the one shared table engine, so
      // state wrongly kept in the table engine would mix the streams.
      auto cursor = TnxBaseFulltextCursorEngine::CreateForTableEngine(t.TableEngine.get(), &blobs);
      auto& recorder = dynamic_cast<TnxRecordingTokenIndexCursorEngine&>(
          dynamic_cast<TnxFulltextCursorEngine&>(*cursor).GetIndex(0).TokenIndexes().GetTokenIndex(
              0));
      for (const auto& image : images[size_t(k)]) {
        cursor->RecordChanged(nullptr, nullptr, 1, image.data(), 0);
        // Copied at once, because the recorder is used again for the next record.
        got[size_t(k)].push_back(recorder.New);
      }
    });
  // Every thread must be joined before got is read; the join also makes its writes visible here.
  for (auto& th : threads) th.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(got[size_t(k)], expected[size_t(k)]) << k;
}


// ------------------------------------------------ token index maintenance

struct TStoreConfig {
  // kStoreConfigs fills this struct by position, so the order of the members is fixed and a new
  // flag belongs at the end.
  const char* Name;
  // PerField, AllFields, SegmentMap and Reverse take effect only together with BitArray;
  // IncludeLocation, IgnoreCase and KeyFilter only together with Main.
  bool BitArray = false;
  bool PerField = false;
  bool AllFields = false;
  bool SegmentMap = false;
  bool Reverse = false;
  bool Locale = false;
  bool Main = false;
  bool IncludeLocation = false;
  bool IgnoreCase = false;
  bool KeyFilter = false;
};

// The main index's key filter: "Loc is null or Loc < 400".
std::unique_ptr<TnxBaseFilterDescriptor> LowLocationFilter() {
  using namespace nx::test;
  // Expression nodes count fields from 1, so Loc is field 1 here, while the key and image code
  // call it field 0. PassesKeyFilter states the same rule for the model, and the two must change
  // together.
  const TNode expression =
      Binary(nxCANOr, Unary(nxCANIsBlank, Field(1, "Loc")),
             Compare(nxCANLt, Field(1, "Loc"), Const(nxCANUInt32, BytesOf<uint32_t>(400))));
  return std::make_unique<TnxSimpleExpressionFilterDescriptor>(Expr(expression));
}

// Loc (Word32, location index ByLoc), Title and Body (wide strings); one
// full-text index split at spaces with the stores the configuration asks.
std::unique_ptr<TnxServerDataDict> NewStoreDictionary(const TStoreConfig& c) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  // The order of the fields is relied on by Image, which writes Loc, Title and Body as fields 0, 1
  // and 2.
  fields.AddField("Loc", "", nxtWord32, 0, 0, false);
  fields.AddField("Title", "", nxtWideString, 60, 0, false);
  fields.AddField("Body", "", nxtWideString, 200, 0, false);
  // Unique, so two records with the same location would break it; RandomLocation avoids repeating
  // one.
  TnxIndexDescriptor& byLoc =
      d->IndicesDescriptor()->AddIndex("ByLoc", 0, nxIndexUnique, "", nullptr);
  static_cast<TnxCompKeyDescriptor&>(byLoc.KeyDescriptor()).AddKeyField(0);
  // The main index that will hold the tokens is added before the full-text index, whose token
  // index later refers to it by number.
  TnxIndexDescriptor* tokens = nullptr;
  if (c.Main)
    tokens = &d->IndicesDescriptor()->AddIndex("Tokens", 0, nxIndexDuplicates, "",
                                               &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  if (c.Locale) d->CreateLocaleDescriptor().SetLocale(1033);
  TnxFulltextIndexDescriptor* index = nullptr;
  // Also sets index, through its reference parameter, to the full-text index it adds, which is
  // read right after.
  TnxFulltextDescriptor* fulltext = &nxtest::AddSplitFulltextIndex(*d, index);
  TnxFulltextIndexDescriptor& body = *index;
  if (c.BitArray) {
    auto& words =
        static_cast<TnxBitArrayTokenIndexDescriptor&>(body.TokenIndexHub().AddTokenIndex("Words"));
    words.SetPerField(c.PerField);
    words.SetAllFields(c.AllFields);
    words.SetSegmentMap(c.SegmentMap);
    TnxBaseIndicesDescriptor& indices = fulltext->CreateIndicesDescriptor();
    // The name joins the full-text index and its token index with a dollar sign. The reverse store
    // has no setter: adding an index with the further ending $Reverse brings it in. Forward must
    // come first, as BitStore reads it as index 0 and the reverse one as index 1.
    indices.AddIndex("Body$Words", 0, nxIndexDuplicates, "",
                     &TnxBitArrayTokenKeyDescriptor::ClassInfo());
    if (c.Reverse)
      indices.AddIndex("Body$Words$Reverse", 0, nxIndexDuplicates, "",
                       &TnxBitArrayTokenKeyDescriptor::ClassInfo());
  }
  if (c.Main) {
    static_cast<TnxMainIndexTokenKeyDescriptor&>(tokens->KeyDescriptor())
        .SetIncludeLocation(c.IncludeLocation);
    // Added after the bit array token index when both are wanted, which is why MainTokenIndex
    // looks for it at the end of the hub and BitArrayTokenIndex at 0.
    auto& main = static_cast<TnxMainIndexTokenIndexDescriptor&>(body.TokenIndexHub().AddTokenIndex(
        "Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));
    main.SetMainIndexNumber(tokens->IndexNumber());
    main.SetIgnoreCase(c.IgnoreCase);
    if (c.KeyFilter) tokens->KeyDescriptor().SetFilter(LowLocationFilter());
  }
  d->CheckValid(true);
  return d;
}

struct TStoreRecord {
  std::optional<uint32_t> Loc;
  std::u16string Title;
  std::u16string Body;
  bool operator==(const TStoreRecord&) const = default;
};
// Null passes, 399 passes and 400 does not, like the filter built by LowLocationFilter.
bool PassesKeyFilter(const TStoreRecord& r) { return !r.Loc || *r.Loc < 400; }

// (segment, token, extractor) -> bits; extractor $FFFF stands for all
// fields and for keys without a field value.
using TBitStore = std::map<std::tuple<uint32_t, std::u16string, uint32_t>, std::set<uint32_t>>;
// (token, location, reference).
using TMainStore = std::multiset<std::tuple<std::u16string, uint32_t, TnxRefNr>>;

// The reference normaliser: split at spaces, precompose without a locale,
// cut to 20 units.
std::vector<std::u16string> RefTokens(const std::u16string& text, bool locale) {
  std::vector<std::u16string> out;
  size_t p = 0;
  while (p < text.size()) {
    // Without a further space, find gives npos and min turns that into the length of the text; p
    // then ends one past it and the loop stops.
    const size_t end = std::min(text.find(u' ', p), text.size());
    // Doubled, leading and trailing spaces leave an empty stretch, which is no token.
    if (end > p) {
      std::u16string t = text.substr(p, end - p);
      // Must come before the cut: a decomposed accent is two units and its composed form one, so
      // cutting first could drop a letter that still fits or part an accent from its letter.
      if (!locale) t = Normalize(t, true);
      // Long words that agree in their first 20 units become one token, so the two long words in
      // RandomText both end as abcdefghijklmnopqrst.
      out.push_back(t.substr(0, std::min<size_t>(t.size(), nxDefaultMaxTokenSize)));
    }
    p = end + 1;
  }
  return out;
}

struct TFilterClasses {
  // Ties the registration of the filter classes to the life of a TStoreRun, whose key filter needs
  // them.
  TFilterClasses() { nxRegisterFilterClasses(); }
  ~TFilterClasses() { nxUnregisterFilterClasses(); }
};

// One table with its open transaction T and cursor engine, plus the models its stores are compared
// with. The constructor opens an unjournaled transaction. Commit and Rollback end T and leave it
// null, so Begin has to run before anything is changed or read again.
class TStoreRun {
public:
  explicit TStoreRun(const TStoreConfig& c) : C(c) {
    h.Create("S", NewStoreDictionary(c));
    Begin();
    // No BLOB fields: the engines need no cursor.
    Engine = TnxBaseFulltextCursorEngine::CreateForTableEngine(h.Fulltext.get(), nullptr);
  }
  ~TStoreRun() {
    // A test may return with its transaction still open after a failed assertion; it is rolled
    // back before the members are destroyed.
    if (T) T->Rollback();
  }

  // A new transaction, journaled when asked (rollback journal in "/db").
  void Begin(bool journaled = false) {
    // Call it with T null: assigning over an open transaction would destroy that one without a
    // commit or rollback.
    T = std::make_unique<nxtest::TServerLikeTransaction>(*h.Manager, false, nullptr);
    if (journaled)
      T->Journal = nxClassOf<Tnx1xRollbackJournalEngine>().Create(
          "/db/" + std::to_string(T->TransactionNumber) + ".n$2", h.Fs);
  }
  void Commit() {
    // If this throws, the reset below is skipped and T stays set, so the destructor still rolls it
    // back.
    T->Commit();
    T.reset();
  }
  void Rollback() {
    T->Rollback();
    T.reset();
  }
  // The table closed and opened again: nothing of it left in the cache.
  void Reopen() {
    // The cursor engine refers to the table engine about to be closed, so it goes first and is
    // created again from the new one. T is not touched and may span the closing, which one of the
    // tests uses.
    Engine.reset();
    h.Reopen("S");
    Engine = TnxBaseFulltextCursorEngine::CreateForTableEngine(h.Fulltext.get(), nullptr);
  }

  TnxBitArrayTokenIndexTableEngine& BitArrayTokenIndex() const {
    return dynamic_cast<TnxBitArrayTokenIndexTableEngine&>(
        h.Table().GetIndex(0).TokenIndexHub().GetTokenIndex(0));
  }
  TnxMainIndexTokenIndexTableEngine& MainTokenIndex() const {
    TnxTokenIndexHubTableEngine& hub = h.Table().GetIndex(0).TokenIndexHub();
    return dynamic_cast<TnxMainIndexTokenIndexTableEngine&>(
        hub.GetTokenIndex(hub.GetTokenIndexCount() - 1));
  }

  std::vector<uint8_t> Image(const TStoreRecord& r) const {
    TnxFieldsDescriptor& fields = h.Dict->FieldsDescriptor();
    std::vector<uint8_t> image(size_t(fields.GetRecordLength()));
    fields.InitRecord(image.data());
    // A missing location is not written, so the field stays as InitRecord left it.
    if (r.Loc) fields.WriteFieldData(0, image.data(), &*r.Loc);
    std::u16string title = r.Title, body = r.Body;
    // Pads with zeros to the field size plus a terminator, 60 + 1 here and 200 + 1 below, so a
    // full field can be copied. Random texts stay below that: two words of 26 units and a doubled
    // space make 54, six such words with gaps 166.
    title.resize(61);
    body.resize(201);
    fields.WriteFieldData(1, image.data(), title.data());
    fields.WriteFieldData(2, image.data(), body.data());
    return image;
  }
  // A null oldRecord makes an insert, a null newRecord a delete, and both together a modify under
  // one reference. The side that is missing is passed as a null image with reference 0.
  TnxResult Change(const TStoreRecord* oldRecord, TnxRefNr ref, const TStoreRecord* newRecord) {
    std::vector<uint8_t> o, n;
    if (oldRecord) o = Image(*oldRecord);
    if (newRecord) n = Image(*newRecord);
    return Engine->RecordChanged(T.get(), oldRecord ? o.data() : nullptr, newRecord ? ref : 0,
                                 newRecord ? n.data() : nullptr, oldRecord ? ref : 0);
  }

  std::set<uint32_t> Bits(TnxBlobNr nr, bool checkCount = true) {
    TMemoryStream stream;
    // One array covers 524288 locations, or 65536 bytes of bits after a 4-byte count, so a limit
    // of 1 << 20 bytes reads it whole.
    EXPECT_EQ(h.Table().BlobEngine()->ReadBlob(T.get(), nr, 0, 1 << 20, stream, nullptr, nullptr),
              0);
    const auto* b = static_cast<const uint8_t*>(stream.Memory());
    std::set<uint32_t> bits;
    // The bits start after the count, lowest bit of a byte first: bit 2 of byte 5 is location (5 -
    // 4) * 8 + 2 = 10 within its segment.
    for (uint32_t i = 4; i < uint32_t(stream.Size()); ++i)
      for (uint32_t k = 0; k < 8; ++k)
        if (b[i] & (1u << k)) bits.insert((i - 4) * 8 + k);
    uint32_t count = 0;
    std::memcpy(&count, b, 4);
    // Switched off by the test that damages the count on purpose and then wants to see the bits
    // alone.
    if (checkCount) {
      EXPECT_EQ(count, bits.size()) << "count disagrees with the bits";
    }
    return bits;
  }
  template <class F>
  void Walk(TnxBaseIndexEngine& index, F&& each) {
    // Visits the keys in index order with the open transaction, so its uncommitted changes are
    // seen. The callback gets the key's values and reference: segment, token and perhaps extractor
    // for bit arrays, token and perhaps location for the main index.
    auto path = index.CreateIndexPath();
    path->SetToBegin();
    while (index.NextKey(T.get(), path.get(), nullptr)) {
      std::vector<Variant> values;
      index.KeyEngine->KeyToVariants(path->Key, -1, values);
      if (auto* main = dynamic_cast<TnxMainIndexTokenKeyEngine*>(index.KeyEngine.get());
          main && main->IncludeLocation()) {
        // -1 answers the token alone.
        std::vector<Variant> location;
        main->KeyToVariants(path->Key, 1, location);
        values.push_back(location.at(0));
      }
      each(values, path->RefNr);
    }
  }
  TBitStore BitStore(bool reverse) {
    TBitStore store;
    TnxBaseIndexEngine& index = h.Table().TokenIndices()->GetIndexEngine(reverse ? 1 : 0);
    Walk(index, [&](const std::vector<Variant>& v, TnxRefNr ref) {
      // Keys without a field value have two parts and are filed under $FFFF. Going through
      // uint16_t makes a stored -1 and 65535 the same number.
      const uint32_t x = v.size() > 2 ? uint32_t(uint16_t(v[2].AsInteger())) : 0xFFFFu;
      // The reverse index keeps its tokens backwards.
      std::u16string token = v[1].AsWideString();
      if (reverse) {
        // Reversing unit by unit turns a surrogate pair that was stored in its right order into
        // trail before lead. The loop below swaps such neighbours back, so both stores give the
        // same token text.
        std::reverse(token.begin(), token.end());
        for (size_t i = 0; i + 1 < token.size(); ++i)
          if (U16_IS_TRAIL(token[i]) && U16_IS_LEAD(token[i + 1])) std::swap(token[i], token[i + 1]);
      }
      // A key met for the first time gets an empty set here, so a filled one means that the walk
      // has already seen the same segment, token and extractor.
      auto& bits = store[{uint32_t(uint16_t(v[0].AsInteger())), token, x}];
      EXPECT_TRUE(bits.empty()) << "a token entry twice";
      bits = Bits(ref);
    });
    return store;
  }
  TMainStore MainStore() {
    TMainStore store;
    Walk(*MainTokenIndex().IndexEngine(), [&](const std::vector<Variant>& v, TnxRefNr ref) {
      // The location is 0 when the key holds none, the same value ModelMain uses. For a multiset,
      // an entry stored twice counts twice and so differs from the model.
      store.insert({v[0].AsWideString(), v.size() > 1 ? uint32_t(v[1].AsInt64()) : 0u, ref});
    });
    return store;
  }

  TBitStore ModelBits(const std::map<TnxRefNr, TStoreRecord>& records) const {
    TBitStore model;
    auto put = [&](uint32_t loc, const std::u16string& tok, uint32_t x) {
      // The upper bits name the segment and the lower 19 the bit: location 524290 is segment 1,
      // bit 2, and 1572865 is segment 3, bit 1.
      model[{loc >> 19, tok, x}].insert(loc & 0x7FFFF);
    };
    for (const auto& [ref, r] : records) {
      // A bit array can only record a location, so a record without one has no entries there at
      // all.
      if (!r.Loc) continue;
      const std::u16string* texts[] = {&r.Title, &r.Body};
      for (uint32_t x = 0; x < 2; ++x)
        for (const auto& tok : RefTokens(*texts[x], C.Locale)) {
          if (C.PerField) put(*r.Loc, tok, x);
          if (C.AllFields) put(*r.Loc, tok, 0xFFFF);
        }
    }
    if (C.SegmentMap) {
      // Built apart from the model. Keys with segment $FFFF sort behind the others, so adding them
      // while looping would let the loop reach them and make map entries for the map itself.
      TBitStore map;
      // Each real segment sets one bit, its own number, in the map entry of the same token and
      // extractor. A 32-bit location has segments up to 8191, so none can be mistaken for $FFFF.
      for (const auto& [key, bits] : model)
        map[{0xFFFF, std::get<1>(key), std::get<2>(key)}].insert(std::get<0>(key));
      model.insert(map.begin(), map.end());
    }
    return model;
  }
  TMainStore ModelMain(const std::map<TnxRefNr, TStoreRecord>& records) const {
    // A set, so a word found twice in one record, or in both Title and Body, gives one entry per
    // record. Case is always told apart here, so this model does not fit a configuration with
    // IgnoreCase.
    std::set<std::tuple<std::u16string, uint32_t, TnxRefNr>> model;
    for (const auto& [ref, r] : records) {
      if (C.KeyFilter && !PassesKeyFilter(r)) continue;
      // Without a location in the key, or with a null one, the entry carries 0.
      const uint32_t loc = C.IncludeLocation && r.Loc ? *r.Loc : 0;
      for (const auto* text : {&r.Title, &r.Body})
        for (const auto& tok : RefTokens(*text, C.Locale)) model.insert({tok, loc, ref});
    }
    return TMainStore(model.begin(), model.end());
  }
  // Per (token, extractor): the locations the model's bit arrays hold, or
  // (extractor 0) the records of the model's main index.
  using TPostings = std::map<std::pair<std::u16string, uint32_t>, nxtest::TIdSet>;
  TPostings ModelPostings(const std::map<TnxRefNr, TStoreRecord>& records, bool bitArray) const {
    TPostings out;
    if (bitArray) {
      for (const auto& [key, bits] : ModelBits(records)) {
        const auto& [segment, token, x] = key;
        // Segment map entries hold segment numbers and not locations, so they are no answer to a
        // query.
        if (segment == nxSegmentMapSegment) continue;
        // Undoes the split made in ModelBits: segment 1 and bit 2 give 524288 + 2 = 524290.
        for (const uint32_t bit : bits)
          out[{token, x}].push_back((uint64_t(segment) << nxBitArraySegmentShift) | bit);
      }
    } else {
      for (const auto& [token, location, ref] : ModelMain(records)) out[{token, 0}].push_back(ref);
    }
    for (auto& [key, ids] : out) {
      // In a main index with locations, the entries of a token are ordered by location first, so
      // their references come out of order. The set operations and the binary search need them
      // ascending and without repeats.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    return out;
  }

  // Random one- and two-token queries read from the stores equal the
  // model's answers; the AND of a phrase's tokens holds every record that
  // holds the phrase.
  void ExpectQueries(const std::map<TnxRefNr, TStoreRecord>& records, std::mt19937_64& rng) {
    nxtest::TTokenStoreReader reader(T.get());
    for (const bool bitArray : {true, false}) {
      // Skips the kind of store this configuration does not have.
      if (bitArray ? !C.BitArray : !C.Main) continue;
      const TPostings model = ModelPostings(records, bitArray);
      std::vector<uint32_t> extractors;
      if (!bitArray) extractors = {0};
      if (bitArray && C.AllFields) extractors.push_back(nxAllFieldsExtractor);
      if (bitArray && C.PerField) extractors.insert(extractors.end(), {0, 1});
      // No word list contains zebra, so some queries ask for a token that is absent and must get
      // an empty answer. It also keeps the list from being empty, which the modulo below could not
      // bear.
      std::vector<std::u16string> vocabulary = {u"zebra"};
      for (const auto& [key, ids] : model) vocabulary.push_back(key.first);
      auto stored = [&](const std::u16string& token, uint32_t x) {
        return bitArray ? reader.Locations(BitArrayTokenIndex(), token, uint16_t(x))
                        : reader.References(MainTokenIndex(), token);
      };
      auto expected = [&](const std::u16string& token, uint32_t x) {
        auto it = model.find({token, x});
        return it == model.end() ? nxtest::TIdSet() : it->second;
      };
      for (int q = 0; q < 8; ++q) {
        const std::u16string& a = vocabulary[rng() % vocabulary.size()];
        const std::u16string& b = vocabulary[rng() % vocabulary.size()];
        const uint32_t x = extractors[rng() % extractors.size()];
        SCOPED_TRACE(Utf8(a) + " / " + Utf8(b) + " extractor " + std::to_string(x) +
                     (bitArray ? " bit arrays" : " main index"));
        const nxtest::TIdSet sa = stored(a, x), sb = stored(b, x);
        const nxtest::TIdSet ma = expected(a, x), mb = expected(b, x);
        // The single-token answers are compared as well as the combinations, since And or Or of
        // two wrong sets could still come out equal.
        EXPECT_EQ(sa, ma);
        EXPECT_EQ(nxtest::And(sa, sb), nxtest::And(ma, mb));
        EXPECT_EQ(nxtest::Or(sa, sb), nxtest::Or(ma, mb));
        EXPECT_EQ(nxtest::AndNot(sa, sb), nxtest::AndNot(ma, mb));
      }
      // Phrases: adjacent tokens of a body.
      const uint32_t bodyExtractor = !bitArray ? 0 : C.PerField ? 1 : nxAllFieldsExtractor;
      for (const auto& [ref, r] : records) {
        // A record without a location has no bits, and one outside the key filter has no main
        // entries, so neither can be expected in the answer.
        if (bitArray ? !r.Loc : C.KeyFilter && !PassesKeyFilter(r)) continue;
        const std::vector<std::u16string> tokens = RefTokens(r.Body, C.Locale);
        // Checks about one suitable record in four; a body of a single token has no neighbouring
        // pair.
        if (tokens.size() < 2 || rng() % 4) continue;
        const size_t i = rng() % (tokens.size() - 1);
        const nxtest::TIdSet both = nxtest::And(stored(tokens[i], bodyExtractor),
                                                stored(tokens[i + 1], bodyExtractor));
        // Only asks that the record is among the results, by location for bit arrays and by
        // reference for the main index. Other records holding both words apart from each other may
        // be in it too.
        EXPECT_TRUE(std::binary_search(both.begin(), both.end(), bitArray ? uint64_t(*r.Loc) : ref))
            << "phrase " << Utf8(tokens[i]) << " " << Utf8(tokens[i + 1]);
      }
    }
  }

  // Lists what a has and b lacks or holds differently. Entries that exist in b alone do not
  // appear, so ExpectModel calls it in both directions.
  static std::string Diff(const TBitStore& a, const TBitStore& b) {
    std::string out;
    for (const auto& [k, bits] : a) {
      auto it = b.find(k);
      if (it != b.end() && it->second == bits) continue;
      out += "\n  " + std::to_string(std::get<0>(k)) + " " + Utf8(std::get<1>(k)) + " " +
             std::to_string(std::get<2>(k)) + (it == b.end() ? " only here" : " bits differ");
    }
    return out;
  }
  // Answers instead of failing, for tests that accept either of two states. The checks inside
  // BitStore and Bits still report a damaged store as a test failure.
  bool StoresEqual(const std::map<TnxRefNr, TStoreRecord>& records) {
    if (C.BitArray) {
      const TBitStore model = ModelBits(records);
      if (BitStore(false) != model || (C.Reverse && BitStore(true) != model)) return false;
    }
    return !C.Main || MainStore() == ModelMain(records);
  }
  void ExpectModel(const std::map<TnxRefNr, TStoreRecord>& records) {
    if (C.BitArray) {
      const TBitStore model = ModelBits(records);
      const TBitStore forward = BitStore(false);
      EXPECT_TRUE(forward == model) << "forward store differs from the model:" << Diff(forward, model)
                                    << "\nmodel:" << Diff(model, forward);
      if (C.Reverse) {
        EXPECT_TRUE(BitStore(true) == model) << "reverse store differs";
      }
    }
    if (C.Main) {
      EXPECT_TRUE(MainStore() == ModelMain(records)) << "main store differs";
    }
  }

  TStoreConfig C;
  // Declared before h, so the filter classes are registered before the harness exists and
  // unregistered after it is gone. In the same way, Engine and T, declared after h, are destroyed
  // before it.
  TFilterClasses Filters;
  nxtest::TFulltextTableHarness h;
  std::unique_ptr<nxtest::TServerLikeTransaction> T;
  std::unique_ptr<TnxBaseFulltextCursorEngine> Engine;
};

std::u16string RandomText(std::mt19937_64& rng, bool locale, int words) {
  // Has case variants, punctuation that stays attached because only spaces split, and two long
  // words that differ after the 20th unit, so changing one into the other must leave the store as
  // it is.
  static const std::vector<std::u16string> plain = {
      u"quick", u"Quick", u"QUICK", u"brown", u"red", u"fox", u"Fox", u"lazy", u"dog",
      u"fox,", u"(dog)", u"abcdefghijklmnopqrstuvwxyz", u"abcdefghijklmnopqrstXYZ",
      u"\U0001F600smile", u"na\u00EFve", u"caf\u00E9"};
  // Offered without a locale only, because RefTokens composes only then; with one, the model would
  // keep the decomposed spelling as a separate token.
  static const std::vector<std::u16string> decomposed = {u"cafe\u0301", u"nai\u0308ve"};
  std::u16string text;
  for (int i = 0; i < words; ++i) {
    // One number picks from both lists: values from plain.size() on select a decomposed word.
    const size_t pick = rng() % (plain.size() + (locale ? 0 : decomposed.size()));
    if (!text.empty()) text += rng() % 4 ? u" " : u"  ";
    text += pick < plain.size() ? plain[pick] : decomposed[pick - plain.size()];
  }
  return text;
}

// Locations are unique, as the location index has them: one in use
// gives null.
std::optional<uint32_t> RandomLocation(std::mt19937_64& rng,
                                       const std::map<TnxRefNr, TStoreRecord>& records) {
  // One draw in six gives null. The others fall on 0 to 299 in segment 0, on three places in
  // segment 1 or on two in segment 3, so the small segments often fill and empty again. Only those
  // of segment 0 pass the key filter.
  uint32_t location;
  switch (rng() % 6) {
    case 0: return std::nullopt;
    case 1: location = 524288u + uint32_t(rng() % 3); break;
    case 2: location = 3u * 524288u + uint32_t(rng() % 2); break;
    default: location = uint32_t(rng() % 300); break;
  }
  // Compares with each record, the one being changed included, so drawing its present location
  // again turns it into null.
  for (const auto& [ref, r] : records)
    if (r.Loc == location) return std::nullopt;
  return location;
}

// Some tests pick a row by its index: 0, 1, 2 and 5 are in use. New rows belong at the end.
const TStoreConfig kStoreConfigs[] = {
    {"PerField", true, true, false, false, true},
    {"AllFields", true, false, true, false, true},
    {"BothWithSegmentMap", true, true, true, true, true},
    {"AllFieldsSegmentMapNoReverse", true, false, true, true, false},
    {"BothWithLocale", true, true, true, true, true, true},
    {"Main", false, false, false, false, false, false, true, false, false},
    {"MainWithLocation", false, false, false, false, false, false, true, true, false},
    {"MainWithLocationKeyFilter", false, false, false, false, false, false, true, true, false,
     true},
};

TEST(FulltextTokenIndexes, EveryStoreFollowsTheModelThroughARandomRun) {
  const uint64_t seed = Seed(2718);
  const int steps = LongRun() ? 2000 : 200;
  for (const TStoreConfig& c : kStoreConfigs) {
    SCOPED_TRACE(std::string(c.Name) + " seed " + std::to_string(seed));
    TStoreRun run(c);
    std::mt19937_64 rng(seed);
    std::map<TnxRefNr, TStoreRecord> records;
    TnxRefNr next = 1;
    // The try block is the loop's whole body: an exception becomes a failure with its step number,
    // and the loop condition then ends the run for this configuration.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) try {
      // Inserts alone until there are 20 records; after that, 0 inserts, 1 and 2 modify and 3
      // deletes.
      const int what = records.size() < 20 ? 0 : int(rng() % 4);
      if (what == 0 || records.empty()) {
        TStoreRecord r{RandomLocation(rng, records), RandomText(rng, c.Locale, 2),
                       RandomText(rng, c.Locale, 1 + int(rng() % 6))};
        ASSERT_EQ(run.Change(nullptr, next, &r), 0);
        // The model follows after the change has returned 0, so a refused change leaves both sides
        // without the record.
        records[next++] = r;
      } else {
        auto it = std::next(records.begin(), long(rng() % records.size()));
        if (what == 3) {
          ASSERT_EQ(run.Change(&it->second, it->first, nullptr), 0);
          records.erase(it);
        } else {
          TStoreRecord r = it->second;
          // A third of the modifies move the location and keep the text, so each token has to
          // change its entry; the others keep the location and change some of the words.
          if (rng() % 3 == 0) r.Loc = RandomLocation(rng, records);
          else r.Body = RandomText(rng, c.Locale, 1 + int(rng() % 6));
          ASSERT_EQ(run.Change(&it->second, it->first, &r), 0) << "step " << step;
          it->second = r;
        }
      }
      // Comparing walks whole stores, so it is done every tenth step and once more after the loop.
      if (step % 10 == 9) {
        run.ExpectModel(records);
        run.ExpectQueries(records, rng);
      }
    } catch (const std::exception& e) { ADD_FAILURE() << c.Name << " step " << step << e.what(); }
    run.ExpectModel(records);
  }
}


// Records the tokens handed to the store instead of storing them.
class TRecordingProcessor : public TnxBaseProcessingTokenIndexCursorEngine {
public:
  TRecordingProcessor(TnxFulltextIndexCursorEngine& parent, TnxBaseTokenIndexTableEngine& table)
      : TnxBaseProcessingTokenIndexCursorEngine(parent, nullptr, nullptr, table, nullptr) {
    // Done in the constructor, because the tests pass Transformer() and Comparer() to the token
    // sets before the first change.
    CreateComparerAndTransformer();
  }
  // A limit of 5 makes abcdefg and abcdexyz both abcde, which one of the rows depends on.
  int32_t GetMaxTokenSize() const override { return 5; }
  void ProcessToken(TnxBaseTransaction*, std::u16string_view text, bool insert,
                    const TnxTokenTarget&, uint16_t x) override {
    // Writes an insert of red for all fields as "+red/65535" and a delete as the same text with a
    // minus sign.
    Calls.push_back((insert ? "+" : "-") + Utf8(std::u16string(text)) + "/" + std::to_string(x));
  }
  std::vector<std::string> Calls;
};

struct TSetRow {
  const char* Name;
  std::vector<std::pair<std::u16string, int32_t>> Old, New;  // (text, extractor)
  bool AllFields, PerField;
  std::vector<std::string> Calls;
};

TEST(FulltextTokenIndexes, SetDifferenceRows) {
  // The store itself stays empty; the run only supplies a cursor engine and a token index table
  // engine for the processor to be built on.
  TStoreRun run(kStoreConfigs[0]);
  auto& index = dynamic_cast<TnxFulltextCursorEngine&>(*run.Engine).GetIndex(0);
  TRecordingProcessor p(index, run.h.Table().GetIndex(0).TokenIndexHub().GetTokenIndex(0));
  // Extractor 65535 stands for all fields. With both flags, a word found in two fields gives one
  // such entry and one for each field. The calls are compared in order, so the sequence of deletes
  // and inserts is tested too.
  const TSetRow rows[] = {
      {"only the changed word moves", {{u"quick", 0}, {u"brown", 0}, {u"fox", 0}},
       {{u"quick", 0}, {u"red", 0}, {u"fox", 0}}, true, false, {"-brown/65535", "+red/65535"}},
      {"beyond the maximum size one token", {{u"abcdefg", 0}}, {{u"abcdexyz", 0}}, true, false, {}},
      {"decomposed and precomposed are one", {{u"cafe\u0301", 0}}, {{u"caf\u00E9", 0}}, true, false,
       {}},
      {"a token in two fields gives three entries", {}, {{u"fox", 0}, {u"fox", 1}}, true, true,
       {"+fox/65535", "+fox/0", "+fox/1"}},
      {"further extractors go whole", {{u"a", 0}, {u"b", 2}}, {{u"a", 0}}, false, true,
       {"-b/2"}},
      {"duplicates are stored once", {}, {{u"x", 0}, {u"x", 0}, {u"x", 1}}, true, false,
       {"+x/65535"}},
  };
  for (const TSetRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TListSource o(index), n(index);
    for (const auto& [text, x] : row.Old) o.Tokens.push_back(nxNewToken(text, 1, x));
    for (const auto& [text, x] : row.New) n.Tokens.push_back(nxNewToken(text, 1, x));
    TnxUniqueTokenContainer oldSet(&o, row.AllFields, row.PerField, p.Transformer(), p.Comparer());
    TnxUniqueTokenContainer newSet(&n, row.AllFields, row.PerField, p.Transformer(), p.Comparer());
    p.Calls.clear();
    // The transaction may be null and the target empty, because this ProcessToken uses neither.
    p.ApplyDifference(nullptr, oldSet, newSet, TnxTokenTarget{});
    EXPECT_EQ(p.Calls, row.Calls);
  }
}

TEST(FulltextTokenIndexes, ASegmentMapBitComesAndGoesWithTheSegment) {
  TStoreRun run(kStoreConfigs[2]);
  // Location 524288 is the first of segment 1, so its token entry holds bit 0 and the segment map
  // entry holds bit 1.
  const TStoreRecord r{524288u, u"fox", u""};
  ASSERT_EQ(run.Change(nullptr, 1, &r), 0);
  const TBitStore stored = run.BitStore(false);
  EXPECT_EQ(stored.at({1u, u"fox", 0xFFFFu}), std::set<uint32_t>{0});
  EXPECT_EQ(stored.at({0xFFFFu, u"fox", 0xFFFFu}), std::set<uint32_t>{1});
  ASSERT_EQ(run.Change(&r, 1, nullptr), 0);
  // Deleting the only location must remove the token entry and the map entry in both directions;
  // an emptied array left behind would show up here.
  EXPECT_TRUE(run.BitStore(false).empty());
  EXPECT_TRUE(run.BitStore(true).empty());
}

TEST(FulltextTokenIndexes, ANullLocationKeepsARecordOutOfTheBitArrays) {
  TStoreRun run(kStoreConfigs[1]);
  TStoreRecord r{std::nullopt, u"quick", u"fox"};
  ASSERT_EQ(run.Change(nullptr, 1, &r), 0);
  EXPECT_TRUE(run.BitStore(false).empty());
  TStoreRecord located = r;
  located.Loc = 7;
  // The texts do not change, but the record had no entries before, so gaining a location has to
  // insert all its tokens.
  ASSERT_EQ(run.Change(&r, 1, &located), 0);
  run.ExpectModel({{1, located}});
}

// The set comparer and the key's comparison agree: a case-only change
// under an ignore-case index is no change, and the record's later delete
// finds its entries.
TEST(FulltextTokenIndexes, ACaseOnlyModifyUnderIgnoreCaseLeavesTheStoreAndDeletes) {
  // Sets the name by position and leaves every flag false; the ones needed follow by name.
  TStoreConfig c{"MainIgnoreCase"};
  c.Main = true;
  c.Locale = true;
  c.IgnoreCase = true;
  TStoreRun run(c);
  const TStoreRecord a{1u, u"Quick", u"Fox"};
  const TStoreRecord b{1u, u"quick", u"FOX"};
  ASSERT_EQ(run.Change(nullptr, 1, &a), 0);
  const TMainStore before = run.MainStore();
  ASSERT_EQ(run.Change(&a, 1, &b), 0);
  EXPECT_TRUE(run.MainStore() == before);
  // The store still holds the spelling of a, and the delete arrives with that of b, so it succeeds
  // only if the key comparison ignores case as the set comparison does.
  ASSERT_EQ(run.Change(&b, 1, nullptr), 0);
  EXPECT_TRUE(run.MainStore().empty());
}

// Deleting what a store does not hold is refused with 9729.
TEST(FulltextTokenIndexes, ARefusedDeleteFailsTheChangeWith9729) {
  // Row 1 keeps its tokens in bit arrays and row 5 in a main index, so both kinds of store are
  // covered.
  for (const size_t config : {size_t(1), size_t(5)}) {
    TStoreRun run(kStoreConfigs[config]);
    SCOPED_TRACE(kStoreConfigs[config].Name);
    const TStoreRecord r{3u, u"quick", u"fox"};
    // CodeOf gives the code of what was thrown as text, and "no error" when nothing was.
    EXPECT_EQ(nxtest::CodeOf([&] { run.Change(&r, 1, nullptr); }), "9729");
  }
}


// A damaged store fails the change with the storage's own code: a
// missing bit array is no key violation.
TEST(FulltextTokenIndexes, AForwardEntryToAMissingBitArrayFailsWithItsOwnCode) {
  TStoreRun run(kStoreConfigs[1]);
  const TStoreRecord a{1u, u"fox", u""};
  ASSERT_EQ(run.Change(nullptr, 1, &a), 0);
  TnxBlobNr array = 0;
  // This configuration has no per-field entries and the record has one word, so the walk meets a
  // single key and its reference is the number of the bit array.
  run.Walk(run.h.Table().TokenIndices()->GetIndexEngine(0),
           [&](const std::vector<Variant>&, TnxRefNr ref) { array = ref; });
  ASSERT_NE(array, 0u);
  // Removes the array but leaves the index entry that points to it.
  run.h.Table().BlobEngine()->DeleteBlob(run.T.get(), array);
  const TStoreRecord b{2u, u"fox", u""};
  // The insert's bits reach the store when what the transaction holds is
  // written.
  const std::string code = nxtest::CodeOf([&] {
    run.Change(nullptr, 2, &b);
    run.T->WritePending();
  });
  EXPECT_NE(code, "9729");
  EXPECT_NE(code, "no error");
}


// A bit array whose count disagrees with its bits fails the change that
// meets it with 9729; an array whose count says one bit while it holds two
// is not deleted with the other location in it.
TEST(FulltextTokenIndexes, ABitArrayWhoseCountDisagreesFailsTheChange) {
  struct TRow {
    const char* Name;
    uint32_t Count;
    bool DeleteFirst;  // else a third record with the token comes
  };
  // Two locations are stored in each row. A segment has room for mask + 1 locations, so mask + 2
  // is the smallest count that is too large. A count of 1 would make the delete of one location
  // look like the removal of the last.
  const TRow rows[] = {
      {"count 0, insert", 0, false},
      {"count beyond the largest array, insert", nxBitArraySegmentMask + 2, false},
      {"count 1 with two bits, delete", 1, true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TStoreRun run(kStoreConfigs[1]);
    // All three locations lie in segment 0 and share the word, so they belong to the same array.
    const TStoreRecord a{1u, u"fox", u""}, b{2u, u"fox", u""}, c{3u, u"fox", u""};
    ASSERT_EQ(run.Change(nullptr, 1, &a), 0);
    ASSERT_EQ(run.Change(nullptr, 2, &b), 0);
    TnxBlobNr array = 0;
    run.Walk(run.h.Table().TokenIndices()->GetIndexEngine(0),
             [&](const std::vector<Variant>&, TnxRefNr ref) { array = ref; });
    ASSERT_NE(array, 0u);
    // Overwrites the four count bytes at the start and leaves the bits as they are.
    run.h.Table().BlobEngine()->WriteBlob(run.T.get(), array, 0, 4, &row.Count);
    const std::string code = nxtest::CodeOf([&] {
      if (row.DeleteFirst)
        run.Change(&a, 1, nullptr);
      else
        run.Change(nullptr, 3, &c);
      run.T->WritePending();
    });
    EXPECT_EQ(code, "9729");
    // The first argument after the array switches off the count check. Both original bits must be
    // there in every row: nothing deleted, and no third location added.
    EXPECT_EQ(run.Bits(array, false), (std::set<uint32_t>{1, 2})) << "a location was lost";
  }
}

TStoreConfig BothStores() {
  TStoreConfig c{"BothStores"};
  c.BitArray = c.PerField = c.AllFields = c.SegmentMap = c.Reverse = true;
  c.Main = c.IncludeLocation = true;
  return c;
}

// Applies Count random inserts, modifies and deletes to the store and to
// Records.
void RandomChanges(TStoreRun& run, std::mt19937_64& rng, std::map<TnxRefNr, TStoreRecord>& records,
                   TnxRefNr& next, int count, bool locale = false) {
  for (int i = 0; i < count; ++i) {
    // Inserts alone below 10 records; afterwards 1 moves the location, 2 changes the body and 3
    // deletes. An assertion that fails here returns from this function only, so the callers check
    // for a fatal failure themselves.
    const int what = records.size() < 10 ? 0 : int(rng() % 4);
    if (what == 0) {
      TStoreRecord r{RandomLocation(rng, records), RandomText(rng, locale, 2),
                     RandomText(rng, locale, 1 + int(rng() % 6))};
      ASSERT_EQ(run.Change(nullptr, next, &r), 0);
      // next belongs to the caller and is not taken back when the caller rolls back its records,
      // so a reference is not used a second time.
      records[next++] = r;
      continue;
    }
    auto it = std::next(records.begin(), long(rng() % records.size()));
    if (what == 3) {
      ASSERT_EQ(run.Change(&it->second, it->first, nullptr), 0);
      records.erase(it);
      continue;
    }
    TStoreRecord r = it->second;
    if (what == 1)
      r.Loc = RandomLocation(rng, records);
    else
      r.Body = RandomText(rng, locale, 1 + int(rng() % 6));
    ASSERT_EQ(run.Change(&it->second, it->first, &r), 0);
    it->second = r;
  }
}

// A read of the table file failing at any point of a change fails the
// change with the file layer's code (no key violation), and the rollback
// leaves every store as it was.
TEST(FulltextTokenIndexes, AReadFailureAnywhereInAChangeIsRolledBackToTheStoresBefore) {
  const uint64_t seed = Seed(31337);
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TStoreRun run(BothStores());
  std::mt19937_64 rng(seed);
  std::map<TnxRefNr, TStoreRecord> records;
  TnxRefNr next = 1;
  RandomChanges(run, rng, records, next, 40);
  // The starting records must be committed, since each attempt below is rolled back and has to
  // return to this state.
  run.Commit();
  // The three iterators stay valid because the test does not alter records again; the changes are
  // rolled back in the store, also when one gets through.
  const auto first = records.begin();
  const auto second = std::next(first);
  const auto third = std::next(second);
  TStoreRecord inserted{std::nullopt, u"quick red fox", u"lazy dog (dog) caf\u00E9 fox"};
  inserted.Loc = 524288u * 2 + 5;  // a segment no record uses yet
  TStoreRecord retexted = first->second;
  retexted.Body = u"abcdefghijklmnopqrstuvwxyz lazy dog quick";
  TStoreRecord moved = second->second;
  // Turns a location into null or null into 1572864 + 7, which is segment 3, bit 7. Random
  // locations there use bits 0 and 1 only, so the place is free.
  moved.Loc = moved.Loc ? std::optional<uint32_t>() : std::optional<uint32_t>(1572864u + 7);
  const std::vector<std::pair<const char*, std::function<TnxResult()>>> changes = {
      {"insert", [&] { return run.Change(nullptr, next, &inserted); }},
      {"text modify", [&] { return run.Change(&first->second, first->first, &retexted); }},
      {"location move", [&] { return run.Change(&second->second, second->first, &moved); }},
      {"delete", [&] { return run.Change(&third->second, third->first, nullptr); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // n is the number of the read that fails. It grows until the change finishes before reaching
    // the fault, so each of its reads has failed once by then.
    int32_t n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 2000) << "the change never got through";
      // Empties the cache before each attempt; pages left from the last one would be found in
      // memory, and the fault on the file would not be reached.
      run.Reopen();
      run.Begin();
      run.h.Fs.AddFault({TnxFsCall::Read, "S.nx1", n, false, EIO, -1});
      // With what the change held back written, as a commit or a read
      // would.
      // Captured by name: clang 14's lambdas do not capture structured bindings.
      const std::string code = nxtest::CodeOf([&, &change = change] {
        change();
        run.T->WritePending();
      });
      // The fault goes before the rollback, which may have to read the file itself.
      run.h.Fs.ClearFaults();
      run.Rollback();
      if (code == "no error") break;
      EXPECT_EQ(code, std::to_string(DBIERR_READERR)) << "read " << n;
      // The stores are compared in a new transaction, so what is seen is the state after the
      // rollback and not leftovers of the failed one.
      run.Begin();
      EXPECT_TRUE(run.StoresEqual(records)) << "after a failure at read " << n;
      run.Rollback();
      if (::testing::Test::HasFailure()) return;
    }
    // The first attempt getting through would mean that the test never met a failing read.
    EXPECT_GT(n, 1) << "the change read nothing from the file";
  }
  run.Begin();
}

// The journaled transaction's commit dies at file call At, the power goes
// (the unsynced writes all lost, or a part chosen by KeepSeed), the
// journals are recovered and the table opened again in a new transaction.
void CrashInCommit(TStoreRun& run, int64_t at, std::optional<uint64_t> keepSeed,
                   std::string& code, bool& died) {
  // Counts file calls that change something. When at lies beyond the last one, the commit returns
  // normally and died stays false.
  run.h.Fs.DieAtMutation(at);
  // Calls the transaction directly and not run.Commit, so that the error is caught here and T can
  // be dropped separately afterwards.
  code = nxtest::CodeOf([&] { run.T->Commit(); });
  // Has to be read before ClearFaults below.
  died = run.h.Fs.Dead();
  // The process is gone: nothing of it is cleaned up.
  (void)nxtest::CodeOf([&] { run.T.reset(); });
  // Engine and table are closed while the file layer still refuses to work, so closing cannot
  // write anything that a dead process would not have written. Then the disk loses its unsynced
  // data, the journals are recovered, and only after that is the table opened again.
  run.Engine.reset();
  run.h.CloseFulltext();
  run.h.Fs.ClearFaults();
  run.h.Disk.Crash(keepSeed);
  ASSERT_EQ(nxtest::CodeOf([&] {
              nxClassOf<Tnx1xRollbackJournalEngine>().RecoverJournals("alias", "/db", run.h.Disk);
            }),
            "no error");
  run.Reopen();
  run.Begin();
}

// Journaled batches of changes, then a commit that dies at a chosen file
// call and a power loss: after recovery the stores hold the last whole
// commit (or the dying one, when it got through).
TEST(FulltextTokenIndexes, ACrashInACommitRecoversToWholeCommits) {
  const uint64_t seed = Seed(4242);
  const int crashes = LongRun() ? 40 : 6;
  for (int crash = 0; crash < crashes && !::testing::Test::HasFailure(); ++crash) {
    SCOPED_TRACE("NX_SEED=" + std::to_string(seed) + " crash " + std::to_string(crash));
    TStoreRun run(BothStores());
    // Ends the unjournaled transaction of the constructor, so the batches can each begin a
    // journaled one.
    run.Commit();
    std::mt19937_64 rng(seed + uint64_t(crash));
    std::map<TnxRefNr, TStoreRecord> records;
    TnxRefNr next = 1;
    int64_t commitCalls = 0;
    for (int batch = 0; batch < 3; ++batch) {
      run.Begin(true);
      RandomChanges(run, rng, records, next, 8);
      const int64_t before = run.h.Fs.MutationCount();
      run.Commit();
      // Keeps the number of the last batch, which serves as an estimate of how many file calls the
      // dying commit will make.
      commitCalls = run.h.Fs.MutationCount() - before;
    }
    // The changes to be lost or kept go into a copy, so records goes on describing the last commit
    // that returned.
    std::map<TnxRefNr, TStoreRecord> pending = records;
    run.Begin(true);
    RandomChanges(run, rng, pending, next, 8);
    // Mostly inside the commit's file calls, now and then just after.
    std::string code;
    bool died = false;
    // With 30 calls counted, the point of death lies between 1 and 32.
    CrashInCommit(run, 1 + int64_t(rng() % uint64_t(commitCalls + 2)), std::nullopt, code, died);
    if (::testing::Test::HasFatalFailure()) return;
    const bool old = run.StoresEqual(records);
    const bool whole = old || run.StoresEqual(pending);
    EXPECT_TRUE(whole) << "commit " << code << (died ? " died" : " got through");
    // A commit may die after its data became durable, so either state is accepted then; once it
    // has returned, only the new state is.
    if (!died) {
      EXPECT_TRUE(run.StoresEqual(pending)) << "a commit that returned was lost";
    }
  }
}

// ------------------------------------------------------ gathered postings

// Every token index of the run's full-text index that holds postings back
// writes them once they pass Limit bytes.
void SetGatherLimit(TStoreRun& run, size_t limit) {
  TnxTokenIndexHubTableEngine& hub = run.h.Table().GetIndex(0).TokenIndexHub();
  // Gathered is null for a token index that writes its postings at once, and such an index is
  // passed over.
  for (int32_t i = 0; i < hub.GetTokenIndexCount(); ++i)
    if (TnxGatheredPostings* gathered = hub.GetTokenIndex(i).Gathered.get())
      gathered->Limit = limit;
}

// Transactions of random changes, committed or rolled back, some with a
// nested level committed or rolled back, some under a memory limit that
// writes the held postings every few records: at any read inside a
// transaction and after each one the stores hold what a scan of the
// records gives.
TEST(FulltextGatheredPostings, StoresFollowTheRecordsThroughTransactionsLevelsAndRollbacks) {
  const uint64_t seed = Seed(8080);
  const int transactions = LongRun() ? 80 : 10;
  std::vector<TStoreConfig> configs(std::begin(kStoreConfigs), std::end(kStoreConfigs));
  configs.push_back(BothStores());
  for (const TStoreConfig& c : configs) {
    SCOPED_TRACE(std::string(c.Name) + " NX_SEED=" + std::to_string(seed));
    TStoreRun run(c);
    std::mt19937_64 rng(seed);
    std::map<TnxRefNr, TStoreRecord> committed;
    TnxRefNr next = 1;
    for (int t = 0; t < transactions && !::testing::Test::HasFailure(); ++t) {
      SCOPED_TRACE("transaction " + std::to_string(t));
      // One transaction in three gets a limit of 300 to 2299 bytes. The limit sits on the table's
      // token indexes and outlives a transaction, so the default has to be set again for the
      // others.
      SetGatherLimit(run, rng() % 3 == 0 ? 300 + rng() % 2000 : TnxGatheredPostings::DefaultLimit);
      // Works on a copy, so that a rollback of the whole transaction just leaves committed as it
      // was.
      std::map<TnxRefNr, TStoreRecord> records = committed;
      const int pieces = 1 + int(rng() % 4);
      for (int piece = 0; piece < pieces; ++piece) {
        const int count = 1 + int(rng() % 25);
        if (rng() % 4 == 0) {
          // A nested level of its own.
          const std::map<TnxRefNr, TStoreRecord> before = records;
          run.T->StartLevel();
          RandomChanges(run, rng, records, next, count, c.Locale);
          if (rng() % 2) {
            // Ends the nested level only. The run's own Rollback would also drop T while the outer
            // transaction is still open.
            run.T->Rollback();
            records = before;
          } else {
            run.T->Commit();
          }
        } else {
          RandomChanges(run, rng, records, next, count, c.Locale);
        }
        if (::testing::Test::HasFatalFailure()) return;
        // Reading in the middle of a transaction must already show the held postings, so this also
        // tests that a read brings them in.
        if (rng() % 3 == 0) {
          run.ExpectModel(records);
          run.ExpectQueries(records, rng);
        }
      }
      if (rng() % 3 == 0) {
        run.Rollback();
      } else {
        run.Commit();
        committed = records;
      }
      run.Begin();
      // Checked in a new transaction after both outcomes: the committed records must be there, and
      // the rolled back ones must be gone.
      run.ExpectModel(committed);
    }
  }
}

// Under ignore case the keys find "quick" and "Quick" equal: held
// postings of both go in as one run of references, each entry with its
// own text, into the empty index and into one that holds entries.
TEST(FulltextGatheredPostings, TokensTheKeysFindEqualGoInAsOneRunOfReferences) {
  TStoreConfig c{"MainIgnoreCase"};
  c.Main = true;
  c.Locale = true;
  c.IgnoreCase = true;
  TStoreRun run(c);
  const std::u16string texts[] = {u"quick", u"Quick", u"quick", u"QUICK", u"quick", u"Quick"};
  TMainStore expected;
  TnxRefNr ref = 1;
  // The first three records meet an empty index, and the next three one that already holds entries
  // for an equal key. References run from 1 to 6 across both batches and pick the text at ref - 1.
  for (const size_t batch : {size_t(3), size_t(3)}) {
    for (size_t i = 0; i < batch; ++i, ++ref) {
      const TStoreRecord r{std::nullopt, texts[ref - 1], u""};
      ASSERT_EQ(run.Change(nullptr, ref, &r), 0);
      expected.insert({texts[ref - 1], 0u, ref});
    }
    run.Commit();
    run.Begin();
    EXPECT_TRUE(run.MainStore() == expected);
  }
  nxtest::TTokenStoreReader reader(run.T.get());
  // Asks with a spelling that no record has and must get all six references, which shows that the
  // differently spelt entries form one ascending run.
  EXPECT_EQ(reader.References(run.MainTokenIndex(), u"qUiCk"), (nxtest::TIdSet{1, 2, 3, 4, 5, 6}));
}

// A table closed while its postings are held loses them: the transaction
// is marked corrupt and can only roll back.
TEST(FulltextGatheredPostings, ClosingTheTableWithHeldPostingsMarksTheTransactionCorrupt) {
  for (const size_t config : {size_t(1), size_t(5)}) {
    SCOPED_TRACE(kStoreConfigs[config].Name);
    TStoreRun run(kStoreConfigs[config]);
    const TStoreRecord r{3u, u"quick", u"fox"};
    ASSERT_EQ(run.Change(nullptr, 1, &r), 0);
    // Still 0, so the error seen after the reopening comes from the closing and not from the
    // change.
    EXPECT_EQ(run.T->GetCommitError(), 0);
    // Closes the table while T is open and its postings have not been written.
    run.Reopen();
    EXPECT_NE(run.T->GetCommitError(), 0);
    run.Rollback();
    run.Begin();
    run.ExpectModel({});
  }
}

// A build of many records in one journaled transaction, every posting held
// until the commit; the commit dies at each of its file calls in turn (and
// once after it returned), the unsynced writes lost whole or in a seeded
// part: recovery gives the stores before the build or with all of it.
TEST(FulltextGatheredPostings, ACrashAnywhereInABuildsCommitRecoversToBeforeOrAfter) {
  const uint64_t seed = Seed(9191);
  const int records = LongRun() ? 400 : 60;
  auto build = [&](TStoreRun& run, std::map<TnxRefNr, TStoreRecord>& built) {
    std::mt19937_64 rng(seed);
    // Seeds its own generator, so each call builds the same records and the commit below can be
    // repeated call for call. Reference 1 gets 7 + 524288, which is segment 1, bit 7; reference 3
    // gets 21 in segment 0. The part ref * 7 stays under one segment, so the locations differ.
    for (TnxRefNr ref = 1; ref <= TnxRefNr(records); ++ref) {
      // Three segments, so that segment maps grow too.
      const TStoreRecord r{uint32_t(ref * 7 + ref % 3 * 524288u), RandomText(rng, false, 2),
                           RandomText(rng, false, 1 + int(rng() % 6))};
      ASSERT_EQ(run.Change(nullptr, ref, &r), 0);
      built[ref] = r;
    }
  };
  int64_t calls = 0;
  std::map<TnxRefNr, TStoreRecord> all;
  {
    // A first build without a crash counts the commit's file calls, which gives the range of crash
    // points, and checks that the full result is right.
    TStoreRun run(BothStores());
    run.Commit();
    run.Begin(true);
    build(run, all);
    const int64_t before = run.h.Fs.MutationCount();
    run.Commit();
    calls = run.h.Fs.MutationCount() - before;
    run.Begin();
    run.ExpectModel(all);
  }
  // A commit with almost no file calls would mean that the postings had been written earlier, and
  // the crash points would test little.
  ASSERT_GT(calls, 3);
  // CI: a spread of points; long: every one.
  const int64_t step = LongRun() ? 1 : std::max<int64_t>(1, calls / 10);
  // With 50 calls and the short run, the step is 5 and the points are 1, 6 and so on up to 51. The
  // last one lies behind the final call, so that commit returns and the power goes afterwards.
  for (int keepPart = 0; keepPart < 2; ++keepPart)
    for (int64_t at = 1; at <= calls + 1 && !::testing::Test::HasFailure(); at += step) {
      SCOPED_TRACE("NX_SEED=" + std::to_string(seed) + " crash at call " + std::to_string(at) +
                   (keepPart ? ", part kept" : ""));
      // A new table for every crash point, so that no state left by an earlier recovery has a part
      // in the result.
      TStoreRun run(BothStores());
      run.Commit();
      run.Begin(true);
      std::map<TnxRefNr, TStoreRecord> built;
      build(run, built);
      std::string code;
      bool died = false;
      // The seed for the part that survives depends on the crash point, so a different selection
      // of unsynced writes is kept each time, yet a failure can be repeated.
      CrashInCommit(run, at, keepPart ? std::optional<uint64_t>(seed + uint64_t(at)) : std::nullopt,
                    code, died);
      if (::testing::Test::HasFatalFailure()) return;
      // The stores were empty before the build, so the two allowed states are nothing at all and
      // every record. Anything between the two means that the commit was recovered in part.
      const bool before = run.StoresEqual({});
      EXPECT_TRUE(before || run.StoresEqual(built)) << "commit " << code;
      if (!died) {
        EXPECT_TRUE(run.StoresEqual(built)) << "a commit that returned was lost";
      }
    }
}

}  // namespace
}  // namespace nx
