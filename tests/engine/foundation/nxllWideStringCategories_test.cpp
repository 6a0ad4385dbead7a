/*
 * Checks character category sets and the table built from a packed binary resource of category
 * ranges. Three layers are covered: the set type with its seven-byte stored form, the resource
 * bytes, and the table that answers lookups. The resource is parsed here by a second reader, so
 * the builder is not judged by its own output. Tables are built either directly from hand-made
 * bytes or through the process-wide copy that nxCharInCategories loads on first use. That copy and
 * its load count are shared state, so tests that read them use the fixture, which resets both.
 */
#include "nxllWideStringCategories.h"

#include <climits>
#include <cstring>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SysUtils.h"

namespace nx {
namespace {

using TRange = std::pair<int32_t, int32_t>;

// Category is a raw byte rather than the enum, so that a record can carry an ordinal such as 55 or
// 200 that names no category. Both ends of a range are inclusive.
struct TRecord {
  uint8_t Category;
  std::vector<TRange> Ranges;
};

// Appends the four bytes in the host's order; ParseResource copies them back the same way, so the
// two agree.
void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// Packs records without padding: one category byte, a four-byte count, then eight bytes per range.
// A record with two ranges takes 1 + 4 + 2 * 8 = 21 bytes.
std::vector<uint8_t> MakeResource(const std::vector<TRecord>& records) {
  std::vector<uint8_t> out;
  for (const TRecord& r : records) {
    out.push_back(r.Category);
    PutInt32(out, int32_t(r.Ranges.size()));
    for (auto [first, last] : r.Ranges) {
      PutInt32(out, first);
      PutInt32(out, last);
    }
  }
  return out;
}

// The records of a resource, read independently of the table builder.
std::vector<TRecord> ParseResource(std::span<const uint8_t> bytes) {
  std::vector<TRecord> records;
  size_t pos = 0;
  // The leading category byte leaves the integers at odd offsets, so they are copied out instead
  // of being read through a cast pointer.
  auto int32At = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  while (pos < bytes.size()) {
    EXPECT_LE(pos + 5, bytes.size());
    TRecord r{bytes[pos], {}};
    const int32_t n = int32At(pos + 1);
    // Steps over the header, one category byte and four count bytes, to the first range.
    pos += 5;
    EXPECT_LE(pos + size_t(n) * 8, bytes.size());
    for (int32_t i = 0; i < n; ++i, pos += 8)
      r.Ranges.emplace_back(int32At(pos), int32At(pos + 4));
    records.push_back(std::move(r));
  }
  return records;
}

// Every code unit in [0, $FFFF] whose categories meet the set.
std::vector<TRange> MembersOf(const TnxCharacterCategories& set) {
  std::vector<TRange> out;
  // The counter is wider than a code unit on purpose: a char16_t would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (int32_t c = 0; c <= 0xFFFF; ++c) {
    if (!nxCharInCategories(char16_t(c), set)) continue;
    // Consecutive members extend the last range, so 0x41, 0x42 and 0x43 come out as one {0x41,
    // 0x43}. The result does not depend on how the resource splits its ranges.
    if (!out.empty() && out.back().second == c - 1)
      out.back().second = c;
    else
      out.emplace_back(c, c);
  }
  return out;
}

// Resetting before the test discards a table loaded earlier; resetting after it keeps a
// substituted resource from reaching the next test.
class nxllWideStringCategories : public ::testing::Test {
protected:
  void SetUp() override { nxCharacterCategoriesTest::Reset(); }
  void TearDown() override { nxCharacterCategoriesTest::Reset(); }
};

// ---------------------------------------------------------------------------
// The category set

TEST(nxllWideStringCategoriesSet, OrdinalsAreTheStoredOnes) {
  // These ordinals appear as the category byte of resource records and fix the bit positions of a
  // stored set, so inserting a category in the middle would change the meaning of existing data.
  EXPECT_EQ(ccLetterUppercase, 0);
  EXPECT_EQ(ccSeparatorSpace, 9);
  EXPECT_EQ(ccOtherUnassigned, 16);
  EXPECT_EQ(ccSymbolOther, 29);
  EXPECT_EQ(ccLeftToRight, 30);
  EXPECT_EQ(ccRightToLeftoverride, 36);
  EXPECT_EQ(ccOtherNeutrals, 46);
  EXPECT_EQ(ccComposed, 47);
  EXPECT_EQ(ccSpaceOther, 53);
  EXPECT_EQ(ccAssigned, 54);
  EXPECT_EQ(nxCharacterCategoryCount, 55);
}

TEST(nxllWideStringCategoriesSet, StoredFormPutsCategoryCAtBitCMod8OfByteCDiv8) {
  struct TCase {
    TnxCharacterCategory Category;
    size_t Byte;
    uint8_t Mask;
  };
  // Byte and mask follow from the ordinal: ccComposed is 47, and 47 div 8 = 5 while 47 mod 8 = 7,
  // which gives byte 5 and mask 0x80.
  const TCase cases[] = {
      {ccLetterUppercase, 0, 0x01}, {ccOtherControl, 1, 0x10},
      {ccOtherUnassigned, 2, 0x01}, {ccPunctuationFinalQuote, 3, 0x01},
      {ccLeftToRight, 3, 0x40},     {ccComposed, 5, 0x80},
      {ccAssigned, 6, 0x40},
  };
  for (const TCase& c : cases) {
    const auto stored = TnxCharacterCategories{c.Category}.ToStored();
    // Looks at the other bytes too, so a stray bit outside the expected byte also fails.
    for (size_t i = 0; i < stored.size(); ++i)
      EXPECT_EQ(stored[i], i == c.Byte ? c.Mask : 0) << int(c.Category) << " byte " << i;
    EXPECT_EQ(TnxCharacterCategories::FromStored(stored), TnxCharacterCategories{c.Category});
  }
  // 55 categories fill six whole bytes and seven bits of the last one, hence 0x7F at the end.
  const auto all = TnxCharacterCategories::All().ToStored();
  EXPECT_EQ(all, (TnxCharacterCategories::TStored{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(nxllWideStringCategoriesSet, BitsThatNameNoCategoryAreNeverMembers) {
  // Bit 55 of a stored set is no category.
  const TnxCharacterCategories::TStored stored{0, 0, 0, 0, 0, 0, 0xC0};
  // 0xC0 sets bits 6 and 7 of byte 6, that is 54 and 55. Bit 54 is ccAssigned and stays; 55 is
  // dropped, so storing the set again gives 0x40.
  const auto set = TnxCharacterCategories::FromStored(stored);
  EXPECT_EQ(set, TnxCharacterCategories{ccAssigned});
  EXPECT_EQ(set.ToStored()[6], 0x40);

  TnxCharacterCategories beyond;
  // Include ignores an ordinal of 55 or more but still returns the set, so the calls can be
  // chained. Contains answers false for such an ordinal even on the full set.
  beyond.Include(TnxCharacterCategory(55)).Include(TnxCharacterCategory(200));
  EXPECT_TRUE(beyond.IsEmpty());
  EXPECT_FALSE(TnxCharacterCategories::All().Contains(TnxCharacterCategory(63)));
}

TEST(nxllWideStringCategoriesSet, SetOperations) {
  TnxCharacterCategories a{ccSeparatorSpace, ccWhiteSpace};
  const TnxCharacterCategories b{ccWhiteSpace, ccAssigned};
  EXPECT_TRUE(a.Intersects(b));
  EXPECT_FALSE(a.Intersects({ccAssigned, ccLetterUppercase}));
  EXPECT_FALSE(a.Intersects({}));
  EXPECT_EQ(a + b, (TnxCharacterCategories{ccSeparatorSpace, ccWhiteSpace, ccAssigned}));
  EXPECT_EQ(a * b, TnxCharacterCategories{ccWhiteSpace});
  EXPECT_EQ(a - b, TnxCharacterCategories{ccSeparatorSpace});
  // Exclude changes the set in place, unlike the operators above, which leave their operands
  // alone; that is why it comes last.
  a.Exclude(ccSeparatorSpace).Exclude(ccWhiteSpace);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(TnxCharacterCategories().IsEmpty());
}

// ---------------------------------------------------------------------------
// The carried resource

TEST(nxllWideStringCategoriesResource, RecordsAndRangeCountsAreTheShippedOnes) {
  const std::pair<TnxCharacterCategory, int> expected[] = {
      {ccLetterUppercase, 371}, {ccLetterLowercase, 374}, {ccLetterTitlecase, 10},
      {ccMarkNonSpacing, 92}, {ccMarkSpacingCombining, 51}, {ccMarkEnclosing, 4},
      {ccNumberDecimalDigit, 20}, {ccNumberLetter, 4}, {ccNumberOther, 18},
      {ccSeparatorSpace, 6}, {ccSeparatorLine, 1}, {ccSeparatorParagraph, 5},
      {ccOtherControl, 2}, {ccOtherFormat, 7}, {ccOtherSurrogate, 1},
      {ccOtherPrivate, 3}, {ccLetterModifier, 18}, {ccLetterOther, 186},
      {ccPunctuationConnector, 7}, {ccPunctuationDash, 11}, {ccPunctuationOpen, 38},
      {ccPunctuationClose, 36}, {ccPunctuationInitialQuote, 5},
      {ccPunctuationFinalQuote, 4}, {ccPunctuationOther, 65}, {ccSymbolMath, 35},
      {ccSymbolCurrency, 10}, {ccSymbolModifier, 22}, {ccSymbolOther, 98},
      {ccLeftToRight, 316}, {ccLeftToRightEmbedding, 1}, {ccLeftToRightOverride, 1},
      {ccRightToLeft, 14}, {ccRightToLeftArabic, 20}, {ccRightToLeftEmbedding, 1},
      {ccRightToLeftoverride, 1}, {ccPopDirectionalFormat, 1}, {ccEuropeanNumber, 10},
      {ccEuropeanNumberSeparator, 2}, {ccEuropeanNumberTerminator, 24},
      {ccArabicNumber, 2}, {ccCommonNumberSeparator, 11}, {ccBoundaryNeutral, 10},
      {ccSegmentSeparator, 3}, {ccWhiteSpace, 7}, {ccOtherNeutrals, 110},
      {ccComposed, 284}, {ccAssigned, 357},
  };
  const auto resource = nxCharacterCategoriesResource();
  // The size agrees with the table above: 48 records with 5 header bytes are 240 bytes, and 2679
  // ranges of 8 bytes are 21432, together 21672. A change to a range count must therefore change
  // this number too.
  EXPECT_EQ(resource.size(), 21672u);
  const auto records = ParseResource(resource);
  // Must stop the test on a mismatch, because the loop indexes the expected table by record
  // number.
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Category, expected[i].first) << "record " << i;
    EXPECT_EQ(int(records[i].Ranges.size()), expected[i].second)
        << "category " << int(records[i].Category);
    // Ranges ascend without touching, so each count is the true one.
    for (size_t k = 0; k < records[i].Ranges.size(); ++k) {
      const auto [first, last] = records[i].Ranges[k];
      EXPECT_LE(first, last);
      if (k > 0) {
        // The extra 1 rules out touching as well as overlapping: after a range ending at 0x5A the
        // next may start at 0x5C but not at 0x5B.
        EXPECT_GT(first, records[i].Ranges[k - 1].second + 1);
      }
    }
  }
}

TEST_F(nxllWideStringCategories, TellingRowsHoldExactly) {
  struct TCase {
    TnxCharacterCategory Category;
    std::vector<TRange> Members;
  };
  // Members are listed as whole ranges, so both a missing and a surplus character fail. The
  // resource has three ranges for ccOtherPrivate but one shows up here, because the scan ends at
  // 0xFFFF.
  const TCase cases[] = {
      {ccSeparatorSpace,
       {{0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200B},
        {0x202F, 0x202F}, {0x3000, 0x3000}}},
      {ccSeparatorLine, {{0x2028, 0x2028}}},
      {ccSeparatorParagraph,
       {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x1C, 0x1E}, {0x85, 0x85}, {0x2029, 0x2029}}},
      {ccSegmentSeparator, {{0x09, 0x09}, {0x0B, 0x0B}, {0x1F, 0x1F}}},
      {ccWhiteSpace,
       {{0x0C, 0x0C}, {0x20, 0x20}, {0x1680, 0x1680}, {0x2000, 0x200A},
        {0x2028, 0x2028}, {0x202F, 0x202F}, {0x3000, 0x3000}}},
      {ccOtherSurrogate, {{0xD800, 0xDFFF}}},
      {ccOtherPrivate, {{0xE000, 0xF8FF}}},
      // Never a member: these categories have no record.
      {ccOtherUnassigned, {}},
      {ccNonBreaking, {}},
      {ccSymmetric, {}},
      {ccHexDigit, {}},
      {ccQuotationMark, {}},
      {ccMirroring, {}},
      {ccSpaceOther, {}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MembersOf({c.Category}), c.Members) << int(c.Category);

  const auto upper = MembersOf({ccLetterUppercase});
  ASSERT_GE(upper.size(), 3u);
  EXPECT_EQ(upper[0], TRange(0x41, 0x5A));
  // The upper-case letters break at 0xD7, the multiplication sign, so 0xC0 to 0xDE appears as two
  // ranges.
  EXPECT_EQ(upper[1], TRange(0xC0, 0xD6));
  EXPECT_EQ(upper[2], TRange(0xD8, 0xDE));
  EXPECT_TRUE(nxCharInCategories(u'\u01F6', {ccLetterUppercase}));
  EXPECT_FALSE(nxCharInCategories(u'\u03F4', {ccLetterUppercase}));  // added after 3.0
  // Fifteen scans of 65,536 code units and two single lookups were all served by one load.
  EXPECT_EQ(nxCharacterCategoriesTest::LoadCount(), 1);
}

TEST_F(nxllWideStringCategories, SingleCharacters) {
  struct TCase {
    char16_t Unit;
    TnxCharacterCategories Set;
    bool Expected;
  };
  const TnxCharacterCategories separators{ccSeparatorSpace, ccSeparatorLine,
                                          ccSeparatorParagraph};
  // A lookup succeeds when the character has at least one category of the set, so a space matches
  // the three separators although it belongs to just one of them.
  const TCase cases[] = {
      {u' ', separators, true},
      {u'\u3000', separators, true},
      {u'\u2029', separators, true},
      {u'A', separators, false},
      {u'\u4E00', separators, false},
      {u'\u4E00', {ccLetterOther}, true},
      {u'\n', {ccSeparatorParagraph}, true},
      {u'\t', {ccSegmentSeparator}, true},
      {u'\u00A0', {ccSeparatorSpace}, true},
      // Nothing of U+0800-U+08FF is in the data.
      {u'\u0870', TnxCharacterCategories::All(), false},
      // Enclosing marks are bidirectionally non-spacing, and count as such.
      {u'\u0488', {ccMarkNonSpacing}, true},
      {u'\u00C5', {ccComposed}, true},
      {u'A', {ccComposed}, false},
      {u'\uAC00', {ccComposed}, false},  // Hangul decomposes by rule
      {u'\u0041', {ccHexDigit}, false},
      {u'\uFFFD', {ccAssigned}, true},
      {u'\uFFFF', TnxCharacterCategories::All(), false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(nxCharInCategories(c.Unit, c.Set), c.Expected) << std::hex << int(c.Unit);
}

TEST_F(nxllWideStringCategories, SurrogatesAndPrivateUseHaveTheirWholePages) {
  // Compared for equality below, so a code unit with one category too many fails as well.
  const TnxCharacterCategories surrogate{ccOtherSurrogate, ccLeftToRight, ccAssigned};
  const TnxCharacterCategories privateUse{ccOtherPrivate, ccLeftToRight, ccAssigned};
  // Built directly, apart from the process-wide table and its load count.
  const auto table = TnxCharacterCategoryTable::Build(nxCharacterCategoriesResource());
  for (int32_t c = 0xD800; c <= 0xF8FF; ++c) {
    const auto expected = c <= 0xDFFF ? surrogate : privateUse;
    ASSERT_EQ(table->Categories(char16_t(c)), expected) << std::hex << c;
  }
  // A page is the high byte of a code unit: page 0x08 stands for U+0800 to U+08FF, which has no
  // data and so gets no page.
  EXPECT_FALSE(table->HasPage(0x08));
  EXPECT_TRUE(table->HasPage(0x00));
}

// ---------------------------------------------------------------------------
// Loading the process-wide table

TEST_F(nxllWideStringCategories, FirstUseFromManyThreadsBuildsOneTable) {
  constexpr int kThreads = 8;
  ASSERT_FALSE(nxCharacterCategoriesTest::IsLoaded());
  // Holds the threads until the eighth arrives, so that their first lookups compete for the load.
  std::latch start(kThreads);
  // Threads write neighbouring elements at the same time, which is sound for int but would be a
  // data race on the packed bits of vector<bool>. The -1 marks a thread that gave no answer.
  std::vector<int> answers(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = nxCharInCategories(u'A', {ccLetterUppercase}) &&
                   !nxCharInCategories(u'a', {ccLetterUppercase});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(nxCharacterCategoriesTest::LoadCount(), 1);
  EXPECT_TRUE(nxCharacterCategoriesTest::IsLoaded());
  EXPECT_EQ(answers, std::vector<int>(kThreads, 1));
}

TEST_F(nxllWideStringCategories, FailedLoadStaysUnloadedAndIsTriedAgain) {
  const auto truncated = MakeResource({{ccLetterUppercase, {{0x41, 0x5A}}}});
  // The full record has 13 bytes. With 12 the header still promises one range, but the last byte
  // of that range is absent.
  const std::span<const uint8_t> cut(truncated.data(), truncated.size() - 1);
  nxCharacterCategoriesTest::Reset(cut);
  try {
    nxCharInCategories(u'A', {ccLetterUppercase});
    // Records the failure without leaving the test, so the load checks below still run.
    ADD_FAILURE() << "a cut resource was accepted";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message, "Stream read error");
  }
  EXPECT_FALSE(nxCharacterCategoriesTest::IsLoaded());
  EXPECT_THROW(nxCharInCategories(u'A', {ccLetterUppercase}), EReadError);
  // The count is of attempts, not successes: both lookups tried to load and failed. Reset starts
  // it again from zero, so the good resource below gives 1.
  EXPECT_EQ(nxCharacterCategoriesTest::LoadCount(), 2);

  nxCharacterCategoriesTest::Reset(truncated);
  EXPECT_TRUE(nxCharInCategories(u'A', {ccLetterUppercase}));
  EXPECT_FALSE(nxCharInCategories(u'a', {ccLetterUppercase}));
  EXPECT_EQ(nxCharacterCategoriesTest::LoadCount(), 1);
}

// ---------------------------------------------------------------------------
// The builder over hand-made resources

TEST(nxllWideStringCategoriesBuild, DamagedResourcesRaiseReadErrors) {
  const auto good = MakeResource({{ccLetterUppercase, {{0x41, 0x5A}, {0xC0, 0xD6}}},
                                  {ccLetterLowercase, {{0x61, 0x7A}}}});
  // Every cut inside a record: a header or a range short.
  for (size_t size = 1; size < good.size(); ++size) {
    if (size == 21) continue;  // the first record ends here: a whole resource
    EXPECT_THROW(TnxCharacterCategoryTable::Build({good.data(), size}), EReadError)
        << "size " << size;
  }
  EXPECT_NO_THROW(TnxCharacterCategoryTable::Build({good.data(), size_t(21)}));

  struct TCase {
    const char* Name;
    int32_t Count;
  };
  // The record made below holds exactly one range, so a count of 2 already asks for 16 bytes where
  // 8 are left. INT32_MAX ranges would need 17,179,869,176 bytes, a product that does not fit in
  // 32 bits.
  const TCase counts[] = {{"negative", -1}, {"most negative", INT32_MIN},
                          {"one too many", 2}, {"huge", INT32_MAX}};
  for (const TCase& c : counts) {
    std::vector<uint8_t> bytes{uint8_t(ccLetterUppercase)};
    PutInt32(bytes, c.Count);
    PutInt32(bytes, 0x41);
    PutInt32(bytes, 0x5A);
    EXPECT_THROW(TnxCharacterCategoryTable::Build(bytes), EReadError) << c.Name;
  }
}

TEST(nxllWideStringCategoriesBuild, RangesAreClippedAndSkippedAsTheFormatSays) {
  const auto resource = MakeResource({
      {ccLetterUppercase, {{0x5A, 0x41}}},                       // reversed
      {ccLetterLowercase, {{0x10000, 0x10FFFF}}},                // above $FFFF
      {ccLetterTitlecase, {{0xFFF0, 0x10005}}},                  // crosses $FFFF
      {ccMarkNonSpacing, {{-5, 3}, {INT32_MIN, -1}}},             // below 0
      {55, {{0x100, 0x1FF}}},                                    // no category
      {200, {{0x200, 0x2FF}}},
      {ccSymbolMath, {}},                                        // no ranges
      {ccAssigned, {{0x30, 0x31}}},
      {ccAssigned, {{0x31, 0x32}}},                              // again, overlapping
      {ccSymbolOther, {{0x31, 0x31}}},
  });
  const auto table = TnxCharacterCategoryTable::Build(resource);
  // What survives clipping: {0xFFF0, 0x10005} ends at 0xFFFF, {-5, 3} starts at 0, and the
  // overlapping ccAssigned records unite to 0x30 to 0x32. Code unit 0x31 also gathers
  // ccSymbolOther from a later record.
  for (int32_t c = 0; c <= 0xFFFF; ++c) {
    TnxCharacterCategories expected;
    if (c >= 0xFFF0) expected.Include(ccLetterTitlecase);
    if (c <= 3) expected.Include(ccMarkNonSpacing);
    if (c >= 0x30 && c <= 0x32) expected.Include(ccAssigned);
    if (c == 0x31) expected.Include(ccSymbolOther);
    ASSERT_EQ(table->Categories(char16_t(c)), expected) << std::hex << c;
  }
  // The records for 55 and 200 cover pages 0x01 and 0x02, so the absence of these pages shows that
  // a skipped record creates none. The lookup of U+0150 then goes to an absent page and must
  // answer false.
  for (int page = 0; page < 256; ++page)
    EXPECT_EQ(table->HasPage(uint8_t(page)), page == 0x00 || page == 0xFF) << page;
  EXPECT_FALSE(table->CharInCategories(u'\u0150', TnxCharacterCategories::All()));
}

TEST(nxllWideStringCategoriesBuild, EmptyResourceAndWholeRangeOfCodeUnits) {
  const auto empty = TnxCharacterCategoryTable::Build({});
  for (int page = 0; page < 256; ++page) EXPECT_FALSE(empty->HasPage(uint8_t(page)));

  // These bounds span 2^32 values, more than an int32_t can count, so they test that clipping
  // happens before any arithmetic on the length.
  const auto whole = TnxCharacterCategoryTable::Build(
      MakeResource({{ccOtherNeutrals, {{INT32_MIN, INT32_MAX}}}}));
  // ASSERT stops at the first miss instead of reporting up to 65,536 of them.
  for (int32_t c = 0; c <= 0xFFFF; ++c)
    ASSERT_TRUE(whole->CharInCategories(char16_t(c), {ccOtherNeutrals})) << c;
}

}  // namespace
}  // namespace nx
