// The SQL value rules: promotion tables, comparison with locales and
// tolerances (and against SQLite's own comparisons at locale id 0), the
// duplicate set, raw-field comparers, the double sort and the helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IcuCollation.h"
#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

// The caller owns the descriptor. Tests pass its raw pointer to the comparison, so it has to be
// held in a local for as long as a comparison or set uses it.
std::unique_ptr<TnxLocaleDescriptor> Locale(uint32_t id, uint32_t flags = 0) {
  auto locale = TnxLocaleDescriptor::Create();
  locale->SetLocale(id);
  locale->SetCompareFlags(flags);
  return locale;
}

// The three trailing false arguments switch off blank trimming on the left side, trimming on the
// right side, and the skipping of the locale check. A null descriptor gives comparison by code
// units.
bool Cmp(TnxSqlRelOp op, const Variant& a, const Variant& b,
         const TnxLocaleDescriptor* la = nullptr, const TnxLocaleDescriptor* lb = nullptr) {
  return nxSqlCompareValues(op, a, b, la, lb, false, false, false);
}

// ---------------------------------------------------------------- tables

TEST(nxsqlValuesTypes, NumericPromotion) {
  // A and B are the operand types in order; Result is what a sum or comparison of the two promotes
  // to.
  struct TCase { TnxFieldType A, B, Result; };
  // Two integer types widen to Int64 whatever their sizes. Two Singles stay Single, but a float
  // type paired with a different float, Currency or BCD goes to Extended. BCD and Currency hold
  // their own against integers, whichever side they stand on.
  const TCase cases[] = {
      {nxtInt32, nxtInt32, nxtInt64},      {nxtByte, nxtInt16, nxtInt64},
      {nxtAutoInc, nxtRecRev, nxtInt64},   {nxtSingle, nxtSingle, nxtSingle},
      {nxtSingle, nxtDouble, nxtExtended}, {nxtDouble, nxtCurrency, nxtExtended},
      {nxtBCD, nxtDouble, nxtExtended},    {nxtInt32, nxtBCD, nxtBCD},
      {nxtInt32, nxtCurrency, nxtCurrency}, {nxtCurrency, nxtByte, nxtCurrency},
      {nxtFmtBCD, nxtFmtBCD, nxtFmtBCD},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(nxSqlNumericResultType(c.A, c.B), c.Result) << int(c.A) << "," << int(c.B);
    // The general function has to hand a numeric pair on to the numeric table, so both are held to
    // the same answer.
    EXPECT_EQ(nxSqlResultType(c.A, c.B), c.Result);
  }
}

// All 49 ordered pairs are written out because the table is not symmetric. ShortString with Char
// stays ShortString, while Char with ShortString becomes NullString; BlobMemo with WideChar gives
// WideString, while the reverse gives BlobWideMemo.
TEST(nxsqlValuesTypes, StringPromotionCellByCell) {
  const TnxFieldType order[] = {nxtChar, nxtWideChar, nxtBlobMemo, nxtShortString,
                                nxtNullString, nxtWideString, nxtBlobWideMemo};
  constexpr TnxFieldType N = nxtNullString, W = nxtWideString, M = nxtBlobMemo,
                         S = nxtShortString, WM = nxtBlobWideMemo;
  // Rows are the first operand and columns the second, both in the sequence of the order array.
  // Reordering that array means permuting rows and columns here as well.
  const TnxFieldType expected[7][7] = {
      {N, W, M, N, N, W, WM},   {W, W, WM, W, W, W, WM},  {M, W, M, M, M, WM, WM},
      {S, W, M, S, N, W, WM},   {N, W, M, N, N, W, WM},   {W, W, WM, W, W, W, WM},
      {WM, WM, WM, WM, WM, WM, WM},
  };
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) {
      EXPECT_EQ(nxSqlStringResultType(order[r], order[c]), expected[r][c]) << r << "," << c;
      EXPECT_EQ(nxSqlResultType(order[r], order[c]), expected[r][c]);
    }
}

TEST(nxsqlValuesTypes, ResultTypeAndWiderField) {
  // Across classes the first type stands.
  EXPECT_EQ(nxSqlResultType(nxtInt32, nxtNullString), nxtInt32);
  // Date and Double are different classes here, so the date wins only by being first; swapping the
  // arguments would change the result.
  EXPECT_EQ(nxSqlResultType(nxtDate, nxtDouble), nxtDate);
  // A local type is enough because the function is a template that needs only GetFieldType from
  // its fields.
  struct TField {
    TnxFieldType Type;
    TnxFieldType GetFieldType() const { return Type; }
  };
  struct TCase { TnxFieldType A, B; bool Second; };
  // The rule under test: the first field is returned when the promoted type is its own type,
  // otherwise the second, even if the second has a narrower type. Int32 with Int16 promotes to
  // Int64, which is neither, so the Int16 field comes back.
  const TCase cases[] = {
      {nxtInt32, nxtInt32, false},           // same type
      {nxtInt32, nxtInt16, true},            // promotion is Int64, not A
      {nxtInt64, nxtInt32, false},           // promotion is A's
      {nxtDouble, nxtCurrency, true},        // Extended
      {nxtShortString, nxtChar, false},      // ShortString
      {nxtChar, nxtShortString, true},       // NullString
      {nxtNullString, nxtWideString, true},
      {nxtInt32, nxtWideString, false},      // other classes
  };
  for (const TCase& c : cases) {
    TField a{c.A}, b{c.B};
    // Addresses are compared, so a same-type pair still shows which of the two fields was
    // returned.
    EXPECT_EQ(nxSqlWiderField(&a, &b), c.Second ? &b : &a) << int(c.A) << "," << int(c.B);
  }
}

// One or two types near the edge of a class are probed per predicate: a wide memo is a string but
// a plain blob is not, and AutoInc and RecRev count among the numbers.
TEST(nxsqlValuesTypes, ClassPredicates) {
  EXPECT_TRUE(nxSqlIsStringType(nxtBlobWideMemo));
  EXPECT_FALSE(nxSqlIsStringType(nxtBlob));
  EXPECT_TRUE(nxSqlIsStringOrBlobType(nxtBlobGraphic));
  EXPECT_TRUE(nxSqlIsNumericType(nxtRecRev));
  EXPECT_FALSE(nxSqlIsNumericType(nxtDate));
  EXPECT_TRUE(nxSqlIsIntegerType(nxtAutoInc));
  EXPECT_FALSE(nxSqlIsIntegerType(nxtSingle));
  // Starting an addition and being added are separate questions. A date-time may start one, a date
  // may not be the added operand, and an interval may not come first.
  EXPECT_TRUE(nxSqlIsAddStartType(nxtDateTime));
  EXPECT_FALSE(nxSqlIsAddOperandType(nxtDate));
  EXPECT_FALSE(nxSqlIsAddStartType(nxtInterval));
  // An empty byte array still reports its own type and is not taken for an empty or null variant.
  EXPECT_EQ(nxSqlVarType(Variant::FromBytes(TBytes{})), varByteArray);
}

// ------------------------------------------------------------ comparison

constexpr TnxSqlRelOp kOps[] = {nxSqlRelEqual, nxSqlRelLessEqual, nxSqlRelLess,
                                nxSqlRelGreater, nxSqlRelGreaterEqual, nxSqlRelNotEqual};

// The six operators' answers as a string "= <= < > >= <>" of 0 and 1.
std::string Answers(const Variant& a, const Variant& b, const TnxLocaleDescriptor* la = nullptr,
                    const TnxLocaleDescriptor* lb = nullptr, bool trimA = false,
                    bool trimB = false) {
  // The characters follow the order of kOps, so "100110" reads as equal, greater, and greater or
  // equal. One string shows at once where equality and ordering disagree.
  std::string s;
  for (TnxSqlRelOp op : kOps) s += nxSqlCompareValues(op, a, b, la, lb, trimA, trimB, false) ? '1' : '0';
  return s;
}

// Equality works with tolerances and conversions while the ordering operators look at the raw
// values, so the answers for one pair need not fit together. 0.1+0.2 is 0.30000000000000004: equal
// to 0.3 within the tolerance, yet also greater than it, and "less or equal" is false.
TEST(nxsqlValuesCompare, OperatorsOverPairs) {
  const double dt = EncodeDate(2004, 3, 1) + EncodeTime(12, 0, 0, 0);
  // Half the distance between two neighbouring milliseconds, as a fraction of a day: about 5.8e-9.
  // Date-times this close count as equal although the second is still the greater number.
  const double halfMs = (EncodeTime(0, 0, 0, 2) - EncodeTime(0, 0, 0, 1)) / 2;
  struct TCase {
    const char* Name;
    Variant A, B;
    const char* Expected;  // = <= < > >= <>
  };
  // For a boolean against an integer, equality and order use different readings. True equals 1 but
  // orders as -1, so it is also less than 1; False equals 2 as well as 0, while True does not
  // equal 2. Unsigned and signed operands compare by numeric value: 0xFFFFFFFF is greater than -1
  // and does not wrap round to it. The text '12' is greater than 9 because it is read as a number;
  // as characters it would sort first.
  const TCase cases[] = {
      {"NULL = NULL", Variant::Null(), Variant::Null(), "000000"},
      {"NULL vs 1", Variant::Null(), Variant(int32_t(1)), "000000"},
      {"Empty vs 1", Variant(), Variant(int32_t(1)), "000000"},
      {"0.1+0.2 vs 0.3", Variant(0.1 + 0.2), Variant(0.3), "100110"},
      {"single tolerance", Variant::FromSingle(1.0f), Variant::FromSingle(1.0f), "110010"},
      {"date-time half ms", Variant::FromDateTime(dt), Variant::FromDateTime(dt + halfMs), "111000"},
      {"currency exact", Variant(Currency::FromRaw(1)), Variant(Currency::FromRaw(2)), "011001"},
      // The ordering operators see True as -1.
      {"true = int64 1", Variant(true), Variant(int64_t(1)), "111000"},
      {"false = int64 0", Variant(false), Variant(int64_t(0)), "110010"},
      {"false = int64 2", Variant(false), Variant(int64_t(2)), "111000"},
      {"int64 1 = true", Variant(int64_t(1)), Variant(true), "100110"},
      {"true = int64 2", Variant(true), Variant(int64_t(2)), "011001"},
      {"uint32 max vs -1", Variant::FromLongWord(0xFFFFFFFFu), Variant(int32_t(-1)), "000111"},
      {"int8 -1 vs byte 255", Variant::FromShortInt(-1), Variant::FromByte(255), "011001"},
      {"5 vs 5.0", Variant(int32_t(5)), Variant(5.0), "110010"},
      {"currency 5 vs int64 5", Variant(Currency::FromRaw(50000)), Variant(int64_t(5)), "110010"},
      {"date day vs number", Variant::FromDateTime(38000.0), Variant(int32_t(38000)), "110010"},
      {"'12' vs 9", Variant(u"12"), Variant(int32_t(9)), "000111"},
      {"'abc' vs 'abd'", Variant("abc"), Variant(u"abd"), "011001"},
      {"bytes", Variant::FromBytes(TBytes{1, 2}), Variant::FromBytes(TBytes{1, 3}), "011001"},
      {"bytes prefix", Variant::FromBytes(TBytes{1}), Variant::FromBytes(TBytes{1, 0}), "011001"},
      {"bytes vs text", Variant::FromBytes(TBytes{'a', 'b'}), Variant("ab"), "110010"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Answers(c.A, c.B), c.Expected) << c.Name;
}

// The list holds pairs that are equal only through a tolerance or a conversion, such as 0.3 with
// 0.1+0.2, or 1.0 with 1.0+1e-9 days, which is under a tenth of a millisecond. For those, "not
// equal" has to go through the same rule as "equal" and not compare raw values.
TEST(nxsqlValuesCompare, NotEqualNegatesEqualForEveryNonNullPair) {
  const Variant values[] = {Variant(0.3),        Variant(0.1 + 0.2),    Variant(true),
                            Variant(false),      Variant(int64_t(1)),   Variant(int64_t(2)),
                            Variant(int32_t(1)), Variant(u"1"),         Variant::FromDateTime(1.0),
                            Variant::FromDateTime(1.0 + 1e-9), Variant(Currency::FromRaw(10000))};
  for (const Variant& a : values)
    for (const Variant& b : values) {
      // The loops visit a pair in both orders, so the text and boolean combination is tested for
      // on both sides.
      if ((a.IsString() && b.VarType() == varBoolean) || (b.IsString() && a.VarType() == varBoolean))
        continue;
      EXPECT_NE(Cmp(nxSqlRelEqual, a, b), Cmp(nxSqlRelNotEqual, a, b))
          << VarToStr(a) << " " << VarToStr(b);
    }
}

TEST(nxsqlValuesCompare, StringWithoutNumberIsATypeMismatch) {
  // The exception is caught by hand because its text is checked too; FAIL covers the case where
  // nothing is thrown.
  try {
    Cmp(nxSqlRelLess, Variant(u"abc"), Variant(int32_t(1)));
    FAIL();
  } catch (const Exception& e) {
    // A search with rfind from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text. What follows it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Error in statement: Type mismatch", 0), 0u) << e.what();
  }
}

TEST(nxsqlValuesCompare, LocalesCaseAndTrim) {
  // Three descriptors cover the cases: one language with accents ignored, the same language
  // without flags, and another language for the mismatch.
  auto accents = Locale(1033, NORM_IGNORENONSPACE);
  auto plain = Locale(1033);
  auto german = Locale(1031);
  const Variant lower(u"abc"), upper(u"ABC");
  const Variant accented(u"r\u00E9sum\u00E9"), bare(u"resume");
  // The same two words are equal or different by the compare flags alone, as the locale id is the
  // same in both lines.
  EXPECT_EQ(Answers(accented, bare, accents.get(), accents.get()), "110010");
  EXPECT_EQ(Answers(accented, bare, plain.get(), plain.get()), "000111");
  // The ignore-case flag of the platform, and id 0: code units, 'ABC' < 'abc'.
  EXPECT_EQ(nxSqlCompareVariants(lower, upper, 1033, NORM_IGNORECASE), nxSqlEqual);
  // The collation puts lower case first here, while id 0 goes by code units, where 'A' (0x41)
  // comes before 'a' (0x61). The two lines therefore give Less for opposite argument orders.
  EXPECT_EQ(nxSqlCompareVariants(lower, upper, 1033, 0), nxSqlLess);
  EXPECT_EQ(nxSqlCompareVariants(upper, lower, 0, 0), nxSqlLess);
  EXPECT_EQ(Answers(upper, lower), "011001");
  // A locale of the literal gives way to the column's, on either side.
  auto literal = Locale(1031);
  // This mark is what separates a literal's locale from a column's. Without it, 1031 against 1033
  // would be two different locales and the comparison would throw.
  literal->SetDefaultStringLiteralLocale(true);
  EXPECT_TRUE(Cmp(nxSqlRelEqual, accented, bare, literal.get(), accents.get()));
  EXPECT_TRUE(Cmp(nxSqlRelEqual, accented, bare, accents.get(), literal.get()));
  // With no accent-ignoring column locale on the other side, the accents count again and the words
  // differ.
  EXPECT_FALSE(Cmp(nxSqlRelEqual, accented, bare, literal.get(), nullptr));
  // Different locales meet only with the skip flag.
  EXPECT_THROW(Cmp(nxSqlRelEqual, lower, upper, plain.get(), german.get()), Exception);
  // The last argument skips the locale check, so the pair is compared instead of refused; the
  // answer is false because the case differs.
  EXPECT_FALSE(nxSqlCompareValues(nxSqlRelEqual, lower, upper, plain.get(), german.get(), false,
                                  false, true));
  // Trailing blanks go only on the flagged side.
  const Variant padded(u"abc  ");
  // Trimming the left side turns "abc  " into "abc". Trimming only the right side leaves the two
  // blanks in place, so the longer left value is greater.
  EXPECT_EQ(Answers(padded, lower, nullptr, nullptr, true, false), "110010");
  EXPECT_EQ(Answers(padded, lower, nullptr, nullptr, false, true), "000111");
  // The same rule for a narrow string, which takes a separate variant type.
  EXPECT_EQ(Answers(Variant("abc  "), lower, nullptr, nullptr, true, false), "110010");
}

TEST(nxsqlValuesCompare, ByteArraysCompareByBytesNotByCollation) {
  // 'e' and 'é' (1252) are equal to the collation that ignores accents.
  auto accents = Locale(1033, NORM_IGNORENONSPACE);
  // The premise of the test: the collation must treat the two bytes as equal, otherwise the checks
  // below would pass without showing that it was bypassed.
  ASSERT_EQ(CompareStringAnsi(1033, NORM_IGNORENONSPACE, "e", "\xE9"), 0);
  const Variant a = Variant::FromBytes(TBytes{'e'}), b = Variant::FromBytes(TBytes{0xE9});
  EXPECT_FALSE(Cmp(nxSqlRelEqual, a, b, accents.get(), accents.get()));
  EXPECT_TRUE(Cmp(nxSqlRelNotEqual, a, b, accents.get(), accents.get()));
  // Bytes order as unsigned: 0x65 is below 0xE9. Read as signed characters, 0xE9 would be negative
  // and the order would turn round.
  EXPECT_TRUE(Cmp(nxSqlRelLess, a, b));
}

// The six operators of SQLite on bound values against ours at locale id 0.
// Left out, where the dialects differ: NULLs (SQLite answers NULL, we
// false, so only checked as false), a number with a text (SQLite orders
// every number below every text; we read the text as a number), and two
// doubles within 1e-10 (our tolerance).
TEST(nxsqlValuesDifferential, SixOperatorsAgainstSQLite) {
  // The seed is attached to any failure message, because the generator gives the same number
  // sequence again for the same seed.
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The six result columns stand in the order of kOps, since the check below pairs column i with
  // kOps[i]. Both parameters are bound once and reused in all six expressions.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 = ?2, ?1 <= ?2, ?1 < ?2, ?1 > ?2, ?1 >= ?2, ?1 <> ?2",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  enum { kInt, kDouble, kText, kNull };
  // Makes one random value twice, as our variant and as an SQLite binding. It hands bind a
  // function taking a statement and a position, so the caller alone decides which parameter is
  // filled.
  auto make = [&](int kind, Variant& v, auto&& bind) {
    switch (kind) {
      case kInt: {
        // Small integers from -20 to 20 make equal pairs frequent. About one in eight is raised by
        // 2^40, which a comparison cut to 32 bits would get wrong, and which a double still holds
        // exactly.
        const int64_t x = int64_t(rng() % 41) - 20 + (rng() % 8 == 0 ? int64_t(1) << 40 : 0);
        v = Variant(x);
        bind([x](sqlite3_stmt* s, int i) { sqlite3_bind_int64(s, i, x); });
        break;
      }
      case kDouble: {
        // Quarters from -20 to 20 are exact in binary, so two different values lie at least 0.25
        // apart and the tolerance of 1e-10 cannot make them equal. The range overlaps the
        // integers, giving equal pairs across the kinds.
        const double x = (double(rng() % 161) - 80) / 4;
        v = Variant(x);
        bind([x](sqlite3_stmt* s, int i) { sqlite3_bind_double(s, i, x); });
        break;
      }
      case kText: {
        std::string x;
        // Zero to three ASCII characters, for which byte order and code unit order agree. The
        // blank is among them so that trailing blanks are seen to count while trimming is off.
        for (size_t n = rng() % 4; n > 0; --n) x += "aAbB _~"[rng() % 7];
        v = Variant(x);
        bind([x](sqlite3_stmt* s, int i) {
          // SQLite must take its own copy: x belongs to the function object, which is gone by the
          // time the statement is stepped.
          sqlite3_bind_text(s, i, x.c_str(), int(x.size()), SQLITE_TRANSIENT);
        });
        break;
      }
      default:
        v = Variant::Null();
        bind([](sqlite3_stmt* s, int i) { sqlite3_bind_null(s, i); });
    }
  };
  int compared = 0;
  for (int step = 0; step < 20000; ++step) {
    const int ka = int(rng() % 4), kb = int(rng() % 4);
    // Only text against a number is skipped. A NULL on either side stays in, whatever the other
    // kind is.
    if ((ka == kText) != (kb == kText) && ka != kNull && kb != kNull) continue;
    Variant a, b;
    // A stepped statement has to be reset before it accepts new bindings. The old bindings survive
    // the reset, but both are overwritten next.
    sqlite3_reset(stmt);
    make(ka, a, [&](auto f) { f(stmt, 1); });
    make(kb, b, [&](auto f) { f(stmt, 2); });
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    for (int i = 0; i < 6; ++i) {
      // A NULL answer from SQLite is counted as false, which is what our operators give for a NULL
      // operand.
      const bool sqliteAnswer = sqlite3_column_type(stmt, i) != SQLITE_NULL &&
                                sqlite3_column_int(stmt, i) != 0;
      ASSERT_EQ(nxSqlCompareValues(kOps[i], a, b, nullptr, nullptr, false, false, false),
                sqliteAnswer)
          << VarToStr(a) << " op" << i << " " << VarToStr(b) << " kinds " << ka << "," << kb;
    }
    ++compared;
  }
  // Guards against a loop that skips nearly everything. 12 of the 16 kind pairs are kept, so about
  // 15000 comparisons are expected.
  EXPECT_GT(compared, 5000);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// ----------------------------------------------------------------- hashes

TEST(nxsqlValuesHash, EqualValuesHashEqual) {
  // The hash is unsigned, so -1 becomes 4294967295 and its remainder by 967 is 49. A signed
  // remainder would be -1.
  EXPECT_EQ(nxSqlHashVariant(Variant::FromSmallint(-1), nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(nxSqlHashVariant(Variant::FromSmallint(-1), nullptr) % 967, 49u);
  EXPECT_EQ(nxSqlHashVariant(Variant::Null(), nullptr), 0u);
  // Numbers that compare equal must hash equal whatever their type, or a hashed lookup would miss
  // the duplicate. Raw currency counts in ten-thousandths, so 50000 is 5.
  const uint32_t five = nxSqlHashVariant(Variant(int32_t(5)), nullptr);
  for (const Variant& v : {Variant(int64_t(5)), Variant(5.0), Variant(Currency::FromRaw(50000)),
                           Variant::FromByte(5), Variant::FromSingle(5.0f), Variant::FromDateTime(5.0)})
    EXPECT_EQ(nxSqlHashVariant(v, nullptr), five) << VarTypeAsText(v.VarType());
  EXPECT_EQ(nxSqlHashVariant(Variant(1.5), nullptr),
            nxSqlHashVariant(Variant(Currency::FromRaw(15000)), nullptr));
  auto accents = Locale(1033, NORM_IGNORENONSPACE);
  std::vector<uint8_t> buffer;
  // The hash has to follow the collation: a wide accented word and a narrow bare one, equal under
  // this locale, must give the same value. The buffer is optional, as the second call leaves it
  // out.
  EXPECT_EQ(nxSqlHashVariant(Variant(u"r\u00E9sum\u00E9"), accents.get(), &buffer),
            nxSqlHashVariant(Variant("resume"), accents.get()));
  EXPECT_NE(nxSqlHashVariant(Variant(u"abc"), nullptr), nxSqlHashVariant(Variant(u"ABC"), nullptr));
}

TEST(nxsqlValuesSet, NullOnceAndFiveOfFourKindsOnce) {
  TnxSqlUniqueVariantList set(nullptr);
  // NULL counts as a value here and is kept once, although NULL = NULL is false for the comparison
  // operators.
  EXPECT_TRUE(set.Add(Variant::Null()));
  EXPECT_FALSE(set.Add(Variant::Null()));
  EXPECT_TRUE(set.Add(Variant(int32_t(5))));
  EXPECT_FALSE(set.Add(Variant(int64_t(5))));
  EXPECT_FALSE(set.Add(Variant(5.0)));
  EXPECT_FALSE(set.Add(Variant(Currency::FromRaw(50000))));
  // Another class is another entry, even where = would convert.
  EXPECT_TRUE(set.Add(Variant(u"5")));
  EXPECT_TRUE(set.Add(Variant(true)));
  // The four entries are NULL, the number 5, the text '5' and True.
  EXPECT_EQ(set.Count(), 4u);
  // Clearing must forget the NULL too, which the next Add shows by succeeding.
  set.Clear();
  EXPECT_TRUE(set.Add(Variant::Null()));
}

TEST(nxsqlValuesSet, StringsUnderALocale) {
  auto accents = Locale(1033, NORM_IGNORENONSPACE);
  TnxSqlUniqueVariantList set(accents.get());
  EXPECT_TRUE(set.Add(Variant(u"r\u00E9sum\u00E9")));
  EXPECT_FALSE(set.Add(Variant("resume")));
  // Only accents are ignored by this locale, so the capital letter makes a new entry.
  EXPECT_TRUE(set.Add(Variant(u"Resume")));
}

// The set must agree with std::set on whether each insertion is new. The model is keyed by numeric
// value as a double, so the same number arriving as another type has to be found as a duplicate.
TEST(nxsqlValuesSet, SeededValuesAgainstStdSet) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  TnxSqlUniqueVariantList set(nullptr);
  std::set<double> model;
  for (int i = 0; i < 100000; ++i) {
    // Values from -15000 to 14999 over 100000 draws bring plenty of duplicates as well as enough
    // entries to fill the set.
    const int64_t x = int64_t(rng() % 30000) - 15000;
    Variant v;
    double key = double(x);
    switch (rng() % 4) {
      case 0: v = Variant(int32_t(x)); break;
      case 1: v = Variant(x); break;
      // Quarters are exact in both forms, so the model needs no tolerance. For x = 6 this case
      // gives 6/4 = 1.5, and the currency case gives raw 15000, also 1.5.
      case 2: v = Variant(double(x) / 4); key = double(x) / 4; break;
      default: v = Variant(Currency::FromRaw(x * 2500)); key = double(x) / 4; break;
    }
    ASSERT_EQ(set.Add(v), model.insert(key).second) << i;
  }
  EXPECT_EQ(set.Count(), model.size());
}

// ------------------------------------------------------- raw comparers

class TRawField : public InxSqlNativeField {
public:
  // The bytes are kept exactly as given, with no terminator or padding added, so tests can build
  // damaged fields.
  TRawField(TnxFieldType type, TBytes bytes, uint32_t localeId = 2048, bool null = false)
      : FType(type), FBytes(std::move(bytes)), FLocale(localeId), FNull(null) {}
  bool IsNull() const override { return FNull; }
  const uint8_t* GetDataPointer() const override { return FBytes.data(); }
  uint32_t GetDataSize() const override { return uint32_t(FBytes.size()); }
  TnxFieldType GetFieldType() const override { return FType; }
  uint32_t GetLocaleId() const override { return FLocale; }
  uint32_t GetCompareFlags() const override { return 0; }

  // The field's value as the engine reads it.
  Variant Value() const {
    // Reads fixed-size values through memcpy, which needs no alignment of the byte buffer. Those
    // cases expect the buffer to hold at least the size of the type.
    const char* p = reinterpret_cast<const char*>(FBytes.data());
    switch (FType) {
      // Any byte other than zero is True, so the stored bytes 1 and 255 are the same value.
      case nxtBoolean: return Variant(FBytes[0] != 0);
      case nxtByte: return Variant::FromByte(FBytes[0]);
      case nxtInt8: return Variant::FromShortInt(int8_t(FBytes[0]));
      case nxtInt16: { int16_t v; memcpy(&v, p, 2); return Variant::FromSmallint(v); }
      case nxtWord32: { uint32_t v; memcpy(&v, p, 4); return Variant::FromLongWord(v); }
      case nxtInt32: { int32_t v; memcpy(&v, p, 4); return Variant(v); }
      case nxtInt64: { int64_t v; memcpy(&v, p, 8); return Variant(v); }
      // The first byte is the length, cut to the bytes really present: {200, 'a', 'b', 'c'} yields
      // three characters.
      case nxtShortString: return Variant(std::string(p + 1, std::min<size_t>(FBytes[0], FBytes.size() - 1)));
      // Stops at the first zero or at the end of the field, so a missing terminator does no harm.
      case nxtNullString: return Variant(std::string(p, strnlen(p, FBytes.size())));
      case nxtWideString: {
        std::u16string s;
        // Takes whole pairs of bytes only; with three bytes the loop runs once and the odd last
        // byte is left out.
        for (size_t i = 0; i + 1 < FBytes.size(); i += 2) {
          char16_t c;
          memcpy(&c, p + i, 2);
          if (!c) break;
          s += c;
        }
        return Variant(s);
      }
      default: return Variant::Null();
    }
  }

private:
  TnxFieldType FType;
  TBytes FBytes;
  uint32_t FLocale;
  bool FNull;
};

// Gives the low n bytes of v in the machine's memory order, which makes them little-endian on a
// little-endian host. n may be at most 8, the size of v.
TBytes Le(uint64_t v, int n) {
  TBytes b(static_cast<size_t>(n));
  memcpy(b.data(), &v, size_t(n));
  return b;
}

TEST(nxsqlValuesNative, SameAnswerAsCompareValues) {
  struct TCase { TnxFieldType Type; TBytes A, B; };
  // The pairs aim at bytes that must not decide: characters beyond a ShortString's length or
  // behind a terminator, and different nonzero booleans. 1<<32 has its only set bit in the upper
  // half, so a comparer has to use all eight bytes.
  const TCase cases[] = {
      {nxtBoolean, {1}, {255}},  {nxtBoolean, {2}, {1}},   {nxtBoolean, {0}, {1}},
      {nxtBoolean, {0}, {0}},    {nxtByte, {7}, {7}},      {nxtInt8, {0xFF}, {0x7F}},
      {nxtInt16, Le(65535, 2), Le(65535, 2)},              {nxtWord32, Le(1, 4), Le(2, 4)},
      {nxtInt32, Le(0x80000000u, 4), Le(0x80000000u, 4)},
      {nxtInt64, Le(1ull << 32, 8), Le(1, 8)},             {nxtInt64, Le(~0ull, 8), Le(~0ull, 8)},
      {nxtShortString, {3, 'a', 'b', 'c', 'x'}, {3, 'a', 'b', 'c', 'y'}},
      {nxtShortString, {2, 'a', 'b', 'c'}, {3, 'a', 'b', 'c'}},
      {nxtNullString, {'a', 'b', 0, 'x'}, {'a', 'b', 0, 'y'}},
      {nxtNullString, {'a', 'B', 0}, {'a', 'b', 0}},
      {nxtWideString, {'a', 0, 'b', 0, 0, 0}, {'a', 0, 'b', 0, 0, 0}},
      {nxtWideString, {'a', 0, 0, 0}, {'A', 0, 0, 0}},
  };
  for (uint32_t locale : {0u, 2048u}) {
    for (const TCase& c : cases) {
      TRawField a(c.Type, c.A, locale), b(c.Type, c.B, locale);
      auto comparer = nxSqlCreateNativeComparer(a, b);
      ASSERT_NE(comparer, nullptr) << int(c.Type);
      auto la = Locale(locale), lb = Locale(locale);
      // The expected answer is computed from the field values and not written down, because the
      // raw comparer is only a shortcut and must not change the result of the ordinary comparison.
      const bool expected =
          nxSqlCompareValues(nxSqlRelEqual, a.Value(), b.Value(), la.get(), lb.get(), false, false, false);
      EXPECT_EQ(comparer->Compare(), expected ? nxSqlTruthTrue : nxSqlTruthFalse)
          << int(c.Type) << " locale " << locale;
    }
  }
}

TEST(nxsqlValuesNative, NilWhereValuesMustDecide) {
  // Doubles are equal within a tolerance, which equal bytes cannot express, so no comparer is made
  // even for identical contents.
  TRawField d1(nxtDouble, Le(0, 8)), d2(nxtDouble, Le(0, 8));
  EXPECT_EQ(nxSqlCreateNativeComparer(d1, d2), nullptr);
  // Same width and same bits, but signed and unsigned: 0xFFFFFFFF would be -1 in one and
  // 4294967295 in the other.
  TRawField i(nxtInt32, Le(0, 4)), w(nxtWord32, Le(0, 4));
  EXPECT_EQ(nxSqlCreateNativeComparer(i, w), nullptr);
  // Equal text under two locales still has no raw comparer, since the locales themselves have to
  // be reconciled first.
  TRawField s1(nxtNullString, {'a', 0}, 1033), s2(nxtNullString, {'a', 0}, 1031);
  EXPECT_EQ(nxSqlCreateNativeComparer(s1, s2), nullptr);
  TRawField n1(nxtInt32, Le(0, 4), 2048, true), n2(nxtInt32, Le(0, 4));
  // A NULL does not prevent the comparer from being made; it is seen when Compare runs and gives
  // Unknown, not False.
  EXPECT_EQ(nxSqlCreateNativeComparer(n1, n2)->Compare(), nxSqlTruthUnknown);
}

TEST(nxsqlValuesNative, DamagedStringsStayInsideTheirField) {
  // Exactly the field's bytes on the heap: ASan reports any read beyond.
  TRawField a(nxtShortString, {200, 'a', 'b', 'c'}), b(nxtShortString, {200, 'a', 'b', 'c'});
  // The length byte claims 200 characters where three are stored, so the comparer has to limit
  // itself to the field size.
  EXPECT_EQ(nxSqlCreateNativeComparer(a, b)->Compare(), nxSqlTruthTrue);
  // No terminator within the two bytes: the scan must end with the field and still see that 'b'
  // and 'c' differ.
  TRawField c(nxtNullString, {'a', 'b'}), d(nxtNullString, {'a', 'c'});
  EXPECT_EQ(nxSqlCreateNativeComparer(c, d)->Compare(), nxSqlTruthFalse);
  // An odd byte count: one whole character is compared and the half one at the end must not pull
  // in a byte from outside.
  TRawField e(nxtWideString, {'a', 0, 'b'}), f(nxtWideString, {'a', 0, 'b'});
  EXPECT_EQ(nxSqlCreateNativeComparer(e, f)->Compare(), nxSqlTruthTrue);
}

// ---------------------------------------------------------------- helpers

TEST(nxsqlValuesSort, SeededSortedConstantAndNaNArrays) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> arrays;
  std::vector<double> random(5000);
  for (double& d : random) d = double(rng() % 1000) - 500;
  arrays.push_back(random);
  // Ascending, descending and constant input are where a simple quicksort turns quadratic; at
  // 100000 elements that would show as a very long run.
  std::vector<double> sorted(100000);
  for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = double(i);
  arrays.push_back(sorted);
  arrays.push_back(std::vector<double>(sorted.rbegin(), sorted.rend()));
  arrays.push_back(std::vector<double>(100000, 3.0));
  arrays.push_back({2.0, nan, -1.0, nan, 5.0, -std::numeric_limits<double>::infinity(), nan});
  for (auto& a : arrays) {
    // The upper bound is the index of the last element, not one past it, hence the size less one.
    nxSqlSortDoubles(a.data(), 0, int32_t(a.size()) - 1);
    // NaNs gather at the front. They are counted off first because is_sorted means nothing on a
    // range with NaNs in it, and the loop below proves that none is left behind.
    size_t nans = 0;
    while (nans < a.size() && std::isnan(a[nans])) ++nans;
    for (size_t i = nans; i < a.size(); ++i) ASSERT_FALSE(std::isnan(a[i])) << i;
    EXPECT_TRUE(std::is_sorted(a.begin() + long(nans), a.end()));
  }
  // The last array holds three NaNs, which take places 0 to 2, so the smallest real value follows
  // at index 3.
  EXPECT_EQ(arrays.back()[3], -std::numeric_limits<double>::infinity());
  // A part only.
  std::vector<double> part{9, 3, 2, 1, 0};
  // Only indexes 1 to 3 are sorted; the 9 and the 0 outside stay where they are although they are
  // out of order.
  nxSqlSortDoubles(part.data(), 1, 3);
  EXPECT_EQ(part, (std::vector<double>{9, 1, 2, 3, 0}));
}

TEST(nxsqlValuesHelpers, AddTimeParts) {
  const double day = EncodeDate(2004, 3, 1);
  struct TCase { double From; int H, M, S; double To; };
  // Parts may exceed their usual range and may be negative. 49 h, 61 min and 3661 s make 51:02:01,
  // or two days and 3:02:01, so 10:00:00.250 becomes 13:02:01.250 two days later with its
  // milliseconds kept.
  const TCase cases[] = {
      {day + EncodeTime(23, 59, 30, 0), 0, 0, 45, day + 1 + EncodeTime(0, 0, 15, 0)},
      {day + EncodeTime(0, 0, 15, 0), 0, 0, -45, day - 1 + EncodeTime(23, 59, 30, 0)},
      {day + EncodeTime(10, 0, 0, 250), 49, 61, 3661, day + 2 + EncodeTime(13, 2, 1, 250)},
      {day, -24, 0, 0, day - 1},
  };
  for (const TCase& c : cases) {
    const double r = nxSqlAddTimeParts(c.From, c.H, c.M, c.S);
    // The margin of 1e-9 days is just under a tenth of a millisecond, which allows for rounding in
    // the day fractions but not for a lost millisecond.
    EXPECT_NEAR(r, c.To, 1e-9) << c.H << ":" << c.M << ":" << c.S;
  }
}

TEST(nxsqlValuesHelpers, WideStringHelpers) {
  // The two position functions count from 1 and return 0 when nothing is found; an empty pattern
  // is found at 1.
  EXPECT_EQ(nxSqlWideCharPos(u'c', u"abcabc"), 3);
  EXPECT_EQ(nxSqlWideCharPos(u'z', u"abc"), 0);
  EXPECT_EQ(nxSqlWidePos(u"", u"abc"), 1);
  EXPECT_EQ(nxSqlWidePos(u"ca", u"abcabc"), 3);
  EXPECT_EQ(nxSqlWidePos(u"x", u"abc"), 0);
  const std::u16string text = u"hello world";
  const int32_t n = int32_t(text.size());
  // Here offsets count from 0: the 'w' of "hello world" is at 6. The next line passes a text
  // length of 2, too short for three characters, and must give false without reading on.
  EXPECT_TRUE(nxSqlMatchAt(u"wor", 3, text.data(), n, 6));
  EXPECT_FALSE(nxSqlMatchAt(u"wor", 3, text.data(), 2, 0));
  // The second string is a mask: where it has an underscore the pattern character is ignored, so
  // the '?' matches the 'o'.
  EXPECT_TRUE(nxSqlMatchUnderscoreAt(u"w?r", u"a_a", 3, text.data(), n, 6));
  // The result is the index after the match, not its start. From 5 on, 'o' is found at 7, which
  // gives 8; a failed search gives -1.
  EXPECT_EQ(nxSqlFindSubstring(u"o", 1, text.data(), n, 5), 8);
  EXPECT_EQ(nxSqlFindSubstring(u"ld", 2, text.data(), n, 10), -1);
  // The first 'l' is at 2 and the wildcard takes the one at 3, so the match ends at 4.
  EXPECT_EQ(nxSqlFindUnderscorePattern(u"l?", u"a_", 2, text.data(), n, 0), 4);
  // Only blanks are trimmed; the tab stops the trimming and protects the blank before it.
  EXPECT_EQ(nxSqlTrimRightBlanks(u"ab \t  "), u"ab \t");
  // Characters are converted one for one, so the ß stays and the length does not change.
  EXPECT_EQ(nxSqlUpperWide(u"straße", nullptr), u"STRAßE");
}

TEST(nxsqlValuesFlags, TextStreamAndEquality) {
  TSqlNodeClassesScope classes;
  TnxSqlCompareFlags flags(nullptr);
  EXPECT_EQ(flags.GetSqlText(), u"");
  flags.IgnoreSymbols = true;
  flags.IgnoreKanaType = true;
  flags.UseStringSort = true;
  // The words come in a fixed order, not in the order the flags were set, and begin with a blank
  // so they can be appended to other text.
  EXPECT_EQ(flags.GetSqlText(), u" IGNORE KANA TYPE IGNORE SYMBOLS USE STRING SORT");
  EXPECT_EQ(flags.GetCompareFlags(), NORM_IGNORESYMBOLS | NORM_IGNOREKANATYPE | SORT_STRINGSORT);
  // The five flags are the last five bytes of the stored form, so their order is part of the
  // format and must stay as it is.
  const TBytes bytes = WriteTree(flags);
  // Kana type, non-space, symbols, width, string sort.
  EXPECT_EQ(TBytes(bytes.end() - 5, bytes.end()), (TBytes{1, 0, 1, 0, 1}));
  auto copy = ReadTree(bytes);
  EXPECT_TRUE(copy->Equals(&flags));
  auto clone = flags.Clone(nullptr);
  // One differing flag is enough to make the nodes unequal, and the clone can be changed on its
  // own.
  static_cast<TnxSqlCompareFlags&>(*clone).IgnoreWidth = true;
  EXPECT_FALSE(clone->Equals(&flags));
}

}  // namespace
}  // namespace nx::test
