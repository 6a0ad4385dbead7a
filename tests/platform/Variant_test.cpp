// The variant conversion rules. The table below is their written
// definition: one row per (source, target) case that matters.
#include "Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "DateTimeFormat.h"
#include "NumberFormat.h"

namespace nx {
namespace {

// Settings unlike the process defaults, so that a conversion that ignores
// them shows.
TFormatSettings GermanLike() {
  // Every conversion row runs with these settings rather than the process ones. Text such as
  // "12,5" reads as 12.5, while "12.5" is refused, so a conversion that falls back to a decimal
  // point fails its row.
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  // Setting the point as thousand separator does not make grouped text readable: the table refuses
  // "1.234,5" as a Double.
  fs.ThousandSeparator = '.';
  fs.DateSeparator = '.';
  // The slash in the format stands for DateSeparator, not for itself. With the separator above, 29
  // February 2024 is written and read as 29.02.2024.
  fs.ShortDateFormat = "dd/mm/yyyy";
  // Here nn is the minutes, while mm in the date format is the month: five past one and seven
  // seconds gives 13:05:07.
  fs.LongTimeFormat = "hh:nn:ss";
  return fs;
}

// What a row demands of AsType: a result to compare, EVariantTypeCastError when the kinds or the
// text do not fit, or EVariantOverflowError when the value is a number but out of the target's
// range. "abc" to Integer is a Cast, "99999999999" to Integer an Overflow.
enum class TOutcome { Value, Cast, Overflow };

// One row of the conversion table. It is filled by position, so the order of the fields is part of
// the table's format and a new field belongs at the end with a default.
struct TConversionCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores, as gtest demands.
  const char* Name;
  Variant Source;
  TVarType Target;
  Variant Expected;  // of kind Target
  // The default lets a row that expects a value stop after Expected. Only rows that expect an
  // exception spell it out.
  TOutcome Outcome = TOutcome::Value;
};

// Builds a Currency from its raw count of ten-thousandths, so no rounding takes part in the
// expected value: Cur(12345) is 1.2345 and Cur(-70000) is -7.
Variant Cur(int64_t raw) { return Variant(Currency::FromRaw(raw)); }
// A date with no time of day. As a number it counts days, with 1 January 1900 as 2.0, which the
// DateToDouble row pins down.
Variant DateV(int y, int m, int d) { return Variant::FromDateTime(EncodeDate(y, m, d)); }
// Parses with the default settings, not the German-like ones, so the text in the table is written
// with a decimal point even where the row converts with a comma.
Variant Bcd(const char* text) { return Variant(StrToBcd(text, DefaultFormatSettings())); }
// Gives a fresh array on each call, so a row that names it as both source and expected value
// compares contents and not one shared buffer.
Variant Bytes() { return Variant::FromBytes(std::vector<uint8_t>{1, 2, 3}); }
// Locate's values for several fields: a date and a text, or a date, a text
// and an integer.
Variant DateText() { return VarArrayOf({DateV(2024, 2, 29), Variant("DEP")}); }
// The date comes first and the integer last, so the array holds three different kinds at indexes
// 0, 1 and 2. The array tests further down rely on that order.
Variant DateTextInteger() { return VarArrayOf({DateV(2024, 2, 29), Variant("TEST"), Variant(90)}); }
// Fills the Expected column of rows that must throw. The test does not read Expected for those, so
// its kind (Empty) does not matter there.
const Variant kNone;

// Rounding comes before the range check: 254.5 becomes 254 and fits a Byte, while 255.5 becomes
// 256 and overflows. For Currency the tie is at the raw count: 1.03125 is 10312.5 ticks and goes
// to the even 10312, and 1.09375 is 10937.5 ticks and goes to 10938. Both are exact in binary, so
// the ties are real ones. The kind of failure matters as much as the failure, since code may catch
// one exception and not the other.
const TConversionCase kConversions[] = {
    // Empty is zero / False / empty text; Null converts to nothing.
    {"EmptyToInteger", Variant(), varInteger, Variant(0)},
    {"EmptyToBoolean", Variant(), varBoolean, Variant(false)},
    {"EmptyToDouble", Variant(), varDouble, Variant(0.0)},
    {"EmptyToString", Variant(), varString, Variant("")},
    {"EmptyToDate", Variant(), varDate, Variant::FromDateTime(0)},
    {"EmptyToCurrency", Variant(), varCurrency, Cur(0)},
    {"NullToInteger", Variant::Null(), varInteger, kNone, TOutcome::Cast},
    {"NullToBoolean", Variant::Null(), varBoolean, kNone, TOutcome::Cast},
    {"NullToDouble", Variant::Null(), varDouble, kNone, TOutcome::Cast},
    {"NullToString", Variant::Null(), varString, kNone, TOutcome::Cast},
    {"NullToOleStr", Variant::Null(), varOleStr, kNone, TOutcome::Cast},
    {"NullToDate", Variant::Null(), varDate, kNone, TOutcome::Cast},
    {"NullToCurrency", Variant::Null(), varCurrency, kNone, TOutcome::Cast},
    {"NullToBcd", Variant::Null(), varFMTBcd, kNone, TOutcome::Cast},
    {"NullToNull", Variant::Null(), varNull, Variant::Null()},
    {"IntegerToEmpty", Variant(5), varEmpty, Variant()},

    // Boolean True is -1 as a number.
    {"TrueToInteger", Variant(true), varInteger, Variant(-1)},
    {"TrueToSmallint", Variant(true), varSmallint, Variant::FromSmallint(-1)},
    {"TrueToInt64", Variant(true), varInt64, Variant(int64_t{-1})},
    {"TrueToDouble", Variant(true), varDouble, Variant(-1.0)},
    {"TrueToCurrency", Variant(true), varCurrency, Cur(-10000)},
    {"TrueToBcd", Variant(true), varFMTBcd, Bcd("-1")},
    {"TrueToByteOverflows", Variant(true), varByte, kNone, TOutcome::Overflow},
    {"FalseToInteger", Variant(false), varInteger, Variant(0)},
    {"TrueToString", Variant(true), varString, Variant("True")},
    {"FalseToOleStr", Variant(false), varOleStr, Variant(u"False")},
    {"IntegerToBoolean", Variant(7), varBoolean, Variant(true)},
    {"ZeroDoubleToBoolean", Variant(0.0), varBoolean, Variant(false)},
    {"TextTrueToBoolean", Variant("tRUE"), varBoolean, Variant(true)},
    {"TextZeroToBoolean", Variant("0"), varBoolean, Variant(false)},
    {"TextNumberToBoolean", Variant("0,5"), varBoolean, Variant(true)},
    {"TextYesToBoolean", Variant("yes"), varBoolean, kNone, TOutcome::Cast},

    // Floats to integers round half to even.
    {"HalfDownToEven", Variant(2.5), varInteger, Variant(2)},
    {"HalfUpToEven", Variant(3.5), varInteger, Variant(4)},
    {"NegativeHalfToEven", Variant(-2.5), varInteger, Variant(-2)},
    {"NegativeHalfUpToEven", Variant(-3.5), varInteger, Variant(-4)},
    {"BelowHalf", Variant(2.4999), varInteger, Variant(2)},
    {"SingleHalf", Variant::FromSingle(0.5f), varInteger, Variant(0)},
    {"DateToInteger", Variant::FromDateTime(45000.5), varInteger, Variant(45000)},
    {"DoubleToByteEdge", Variant(254.5), varByte, Variant::FromByte(254)},
    {"DoubleToByteOverflow", Variant(255.5), varByte, kNone, TOutcome::Overflow},
    {"DoubleToIntegerOverflow", Variant(1e10), varInteger, kNone, TOutcome::Overflow},
    {"DoubleToInt64", Variant(1e10), varInt64, Variant(int64_t{10000000000})},
    {"HugeDoubleToInt64", Variant(1e300), varInt64, kNone, TOutcome::Overflow},
    {"NaNToInt64", Variant(std::numeric_limits<double>::quiet_NaN()), varInt64, kNone,
     TOutcome::Overflow},
    {"DoubleToUInt64", Variant(1.8e19), varUInt64, Variant::FromUInt64(18000000000000000000u)},
    {"NegativeDoubleToLongWord", Variant(-1.0), varLongWord, kNone, TOutcome::Overflow},

    // Integer narrowing is range-checked.
    {"IntegerToByte", Variant(255), varByte, Variant::FromByte(255)},
    {"IntegerToByteOverflow", Variant(300), varByte, kNone, TOutcome::Overflow},
    {"NegativeToWord", Variant(-1), varWord, kNone, TOutcome::Overflow},
    {"IntegerToShortInt", Variant(-128), varShortInt, Variant::FromShortInt(-128)},
    {"IntegerToShortIntOverflow", Variant(128), varShortInt, kNone, TOutcome::Overflow},
    {"IntegerToSmallintOverflow", Variant(70000), varSmallint, kNone, TOutcome::Overflow},
    {"ShortIntToInteger", Variant::FromShortInt(-128), varInteger, Variant(-128)},
    {"SmallintToInteger", Variant::FromSmallint(-32768), varInteger, Variant(-32768)},
    {"ByteToInteger", Variant::FromByte(255), varInteger, Variant(255)},
    {"WordToIntegerEdge", Variant::FromWord(65535), varInteger, Variant(65535)},
    {"IntegerMinToInteger", Variant(INT32_MIN), varInteger, Variant(INT32_MIN)},
    {"Int64ToIntegerOverflow", Variant(int64_t{INT32_MAX} + 1), varInteger, kNone,
     TOutcome::Overflow},
    {"Int64ToInteger", Variant(int64_t{INT32_MIN}), varInteger, Variant(INT32_MIN)},
    {"LongWordToIntegerOverflow", Variant::FromLongWord(4294967295u), varInteger, kNone,
     TOutcome::Overflow},
    {"LongWordToInt64", Variant::FromLongWord(4294967295u), varInt64,
     Variant(int64_t{4294967295})},
    {"UInt64ToInt64Overflow", Variant::FromUInt64(UINT64_MAX), varInt64, kNone, TOutcome::Overflow},
    {"Int64ToLongWord", Variant(int64_t{4294967295}), varLongWord, Variant::FromLongWord(4294967295u)},

    // Currency: exact, rounding half to even at the fourth decimal.
    {"CurrencyHalfToEvenInteger", Cur(25000), varInteger, Variant(2)},
    {"CurrencyHalfUpToEvenInteger", Cur(35000), varInteger, Variant(4)},
    {"CurrencyToIntegerOverflow", Variant(MaxCurrency), varInteger, kNone, TOutcome::Overflow},
    {"CurrencyToDouble", Cur(12345), varDouble, Variant(1.2345)},
    {"DoubleHalfTickToEvenDown", Variant(1.03125), varCurrency, Cur(10312)},
    {"DoubleHalfTickToEvenUp", Variant(1.09375), varCurrency, Cur(10938)},
    {"DoubleToCurrencyOverflow", Variant(1e16), varCurrency, kNone, TOutcome::Overflow},
    {"IntegerToCurrency", Variant(-7), varCurrency, Cur(-70000)},
    {"Int64ToCurrencyOverflow", Variant(int64_t{1000000000000000}), varCurrency, kNone,
     TOutcome::Overflow},
    {"CurrencyToString", Cur(12345), varString, Variant("1,2345")},
    {"WholeCurrencyToString", Cur(-120000), varString, Variant("-12")},
    {"TextToCurrencyHalfEven", Variant("0,00005"), varCurrency, Cur(0)},
    {"TextToCurrencyHalfEvenUp", Variant("0,00015"), varCurrency, Cur(2)},
    {"TextToCurrencyMax", Variant("922337203685477,5807"), varCurrency, Variant(MaxCurrency)},
    {"TextToCurrencyOverflow", Variant("922337203685478"), varCurrency, kNone, TOutcome::Overflow},
    {"TextToCurrencyBad", Variant("1.5"), varCurrency, kNone, TOutcome::Cast},

    // Text and numbers meet through the settings only.
    {"TextToDouble", Variant("12,5"), varDouble, Variant(12.5)},
    {"WideTextToDouble", Variant(u" -1,5e3 "), varDouble, Variant(-1500.0)},
    {"PointTextToDouble", Variant("12.5"), varDouble, kNone, TOutcome::Cast},
    {"GroupedTextToDouble", Variant("1.234,5"), varDouble, kNone, TOutcome::Cast},
    {"WordToDouble", Variant("abc"), varDouble, kNone, TOutcome::Cast},
    {"TextToInteger", Variant("-42"), varInteger, Variant(-42)},
    {"FractionTextToInteger", Variant("2,5"), varInteger, Variant(2)},
    {"BooleanTextToInteger", Variant("True"), varInteger, Variant(-1)},
    {"WordToInteger", Variant("abc"), varInteger, kNone, TOutcome::Cast},
    {"BigTextToInteger", Variant("99999999999"), varInteger, kNone, TOutcome::Overflow},
    {"DoubleToString", Variant(1.5), varString, Variant("1,5")},
    {"LargeDoubleToString", Variant(1e20), varString, Variant("1E20")},
    {"SmallDoubleToString", Variant(1e-5), varString, Variant("1E-5")},
    {"FifteenDigits", Variant(0.1 + 0.2), varString, Variant("0,3")},
    {"SingleToString", Variant::FromSingle(1.1f), varString, Variant("1,1")},
    {"IntegerToOleStr", Variant(42), varOleStr, Variant(u"42")},
    {"UInt64ToString", Variant::FromUInt64(UINT64_MAX), varString, Variant("18446744073709551615")},

    // Dates.
    {"TextToDate", Variant("29.02.2024"), varDate, DateV(2024, 2, 29)},
    {"TextToDateTime", Variant("29.02.2024 13:05"), varDate,
     Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 0, 0))},
    {"IsoTextToLocalDate", Variant("2024-02-29"), varDate, kNone, TOutcome::Cast},
    {"DateToString", DateV(2024, 2, 29), varString, Variant("29.02.2024")},
    {"DateTimeToString", Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 7, 0)),
     varString, Variant("29.02.2024 13:05:07")},
    {"TimeToString", Variant::FromDateTime(EncodeTime(8, 30, 0, 0)), varString, Variant("08:30:00")},
    {"DateToDouble", DateV(1900, 1, 1), varDouble, Variant(2.0)},
    {"DoubleToDate", Variant(-1.25), varDate, Variant::FromDateTime(-1.25)},

    // 8-bit and wide strings convert through the process code page (1252).
    {"WideToAnsi", Variant(u"Gr\u00FC\u00DFe \u20AC"), varString, Variant("Gr\xFC\xDF" "e \x80")},
    {"AnsiToWide", Variant("caf\xE9"), varOleStr, Variant(u"caf\u00E9")},
    {"UnmappableToQuestion", Variant(u"\u4E2D"), varString, Variant("?")},

    // BCD.
    {"BcdToDouble", Bcd("123.45"), varDouble, Variant(123.45)},
    {"BcdToCurrency", Bcd("-0.00015"), varCurrency, Cur(-2)},
    {"BcdHalfToInteger", Bcd("2.5"), varInteger, Variant(2)},
    {"BcdToString", Bcd("-12.50"), varString, Variant("-12,5")},
    {"BcdToIntegerOverflow", Bcd("99999999999"), varInteger, kNone, TOutcome::Overflow},
    {"SmallDoubleToBcd", Variant(1e-5), varFMTBcd, Bcd("0.00001")},
    {"LargeDoubleToBcd", Variant(1e20), varFMTBcd, Bcd("100000000000000000000")},
    {"HugeDoubleToBcd", Variant(1e100), varFMTBcd, kNone, TOutcome::Overflow},
    {"TextToBcd", Variant("-12,50"), varFMTBcd, Bcd("-12.5")},
    {"CurrencyToBcd", Variant(MinCurrency), varFMTBcd, Bcd("-922337203685477.5808")},
    {"Int64ToBcd", Variant(INT64_MIN), varFMTBcd, Bcd("-9223372036854775808")},
    {"BadTextToBcd", Variant("1,2,3"), varFMTBcd, kNone, TOutcome::Cast},

    // Byte arrays convert to nothing else.
    {"BytesToString", Bytes(), varString, kNone, TOutcome::Cast},
    {"BytesToInteger", Bytes(), varInteger, kNone, TOutcome::Cast},
    {"BytesToBytes", Bytes(), varByteArray, Bytes()},
    {"StringToBytes", Variant("abc"), varByteArray, kNone, TOutcome::Cast},

    // Arrays of Variants convert to nothing else either.
    {"DateTextToString", DateText(), varString, kNone, TOutcome::Cast},
    {"DateTextToOleStr", DateText(), varOleStr, kNone, TOutcome::Cast},
    {"DateTextToDate", DateText(), varDate, kNone, TOutcome::Cast},
    {"DateTextIntegerToInteger", DateTextInteger(), varInteger, kNone, TOutcome::Cast},
    {"DateTextIntegerToDouble", DateTextInteger(), varDouble, kNone, TOutcome::Cast},
    {"DateTextIntegerToBoolean", DateTextInteger(), varBoolean, kNone, TOutcome::Cast},
    {"DateTextIntegerToCurrency", DateTextInteger(), varCurrency, kNone, TOutcome::Cast},
    {"DateTextIntegerToBcd", DateTextInteger(), varFMTBcd, kNone, TOutcome::Cast},
    {"DateTextToBytes", DateText(), varByteArray, kNone, TOutcome::Cast},
    {"DateTextToItself", DateText(), varVariantArray, DateText()},
    {"DateTextIntegerToItself", DateTextInteger(), varVariantArray, DateTextInteger()},
    {"DateToVariantArray", DateV(2024, 2, 29), varVariantArray, kNone, TOutcome::Cast},
    {"BytesToVariantArray", Bytes(), varVariantArray, kNone, TOutcome::Cast},
};

// gtest finds this overload through the argument's namespace, so it must stay in the same one as
// the type. Without it a failing row would be printed as a dump of its raw bytes.
void PrintTo(const TConversionCase& c, std::ostream* os) { *os << c.Name; }

// Carries no state of its own. It only ties the row type to the parameterised test.
class VariantConversion : public ::testing::TestWithParam<TConversionCase> {};

// Runs once per row. Each outcome has its own check, so a row that throws when a value is expected
// fails as an unexpected exception, and one that returns when an error is expected fails in
// EXPECT_THROW.
TEST_P(VariantConversion, FollowsTheTable) {
  const TConversionCase& c = GetParam();
  // Passed explicitly to AsType below, so the process-wide settings are neither changed nor relied
  // on here.
  const TFormatSettings fs = GermanLike();
  switch (c.Outcome) {
    case TOutcome::Value: {
      // The row is const and AsType returns its result, so the source stays as the table gives it.
      const Variant r = c.Source.AsType(c.Target, fs);
      // Checked apart from the value, so that a right number in the wrong kind is reported as a
      // kind mismatch, with both type codes shown.
      EXPECT_EQ(r.VarType(), c.Target);
      // The streamed texts are built only when the check fails. They use the default settings, so
      // a fractional number shows with a point even though the row was converted with a comma.
      EXPECT_TRUE(VarSameValue(r, c.Expected))
          << "got " << VarToStr(r, DefaultFormatSettings()) << ", expected "
          << VarToStr(c.Expected, DefaultFormatSettings());
      break;
    }
    case TOutcome::Cast:
      // The exact class is part of the rule: an overflow error here would fail the row, just as a
      // returned value would.
      EXPECT_THROW(c.Source.AsType(c.Target, fs), EVariantTypeCastError);
      break;
    case TOutcome::Overflow:
      // Reached by numbers of any source kind, including text: "922337203685478" is well-formed,
      // but lies above the largest Currency.
      EXPECT_THROW(c.Source.AsType(c.Target, fs), EVariantOverflowError);
      break;
  }
}

// The lambda turns the row's Name into the test's suffix, so a single rule can be run by filter,
// for example Table/VariantConversion.FollowsTheTable/TrueToInteger. Without it the rows would be
// numbered, and inserting one would rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, VariantConversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.Name); });

// The texts name the source kind first and the target second. They are compared in full, so a
// change in wording or in a kind's name shows up here.
TEST(Variant, ErrorMessagesNameBothKinds) {
  try {
    Variant::Null().AsInteger();
    // FAIL records the failure and returns from the test. It throws nothing, so the handler below
    // cannot swallow it.
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message, "Could not convert variant of type (Null) into type (Integer)");
  }
  try {
    // 300 is an Integer above the Byte maximum of 255, so the error must be the overflow one and
    // not the cast one.
    Variant(300).AsByte();
    FAIL();
  } catch (const EVariantOverflowError& e) {
    EXPECT_EQ(e.Message, "Overflow while converting variant of type (Integer) into type (Byte)");
  }
}

// Compares addresses, not contents: two references to the same string object prove that a copy
// only shares. Narrow text, wide text and byte arrays are each checked.
TEST(Variant, CopiesShareTheTextBuffer) {
  const Variant a(std::string(1000, 'x'));
  const Variant b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&a.StrRef(), &b.StrRef());
  const Variant w(std::u16string(100, u'y'));
  // Created empty and assigned afterwards, so that the assignment operator is covered too and not
  // just the copy constructor used above.
  Variant w2;
  w2 = w;
  EXPECT_EQ(&w.WideRef(), &w2.WideRef());
  const Variant bytes = Variant::FromBytes(std::vector<uint8_t>(64, 7));
  const Variant bytes2 = bytes;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&bytes.BytesRef(), &bytes2.BytesRef());
}

// Each setter leaves what assigning the same value would, from every kind
// held before, and a copy of the value it replaces keeps that value.
TEST(Variant, SettersGiveWhatAssignmentGives) {
  using TSet = void (*)(Variant&);
  // Each setter is paired with the value built by the matching constructor. The lambdas capture
  // nothing, which is what lets them convert to plain function pointers.
  const std::pair<TSet, Variant> sets[] = {
      {[](Variant& v) { v.SetNull(); }, Variant::Null()},
      {[](Variant& v) { v.SetInteger(-7); }, Variant(int32_t(-7))},
      {[](Variant& v) { v.SetInteger(INT32_MAX); }, Variant(int32_t(INT32_MAX))},
      {[](Variant& v) { v.SetInt64(INT64_MIN); }, Variant(int64_t(INT64_MIN))},
      {[](Variant& v) { v.SetDouble(-2.5); }, Variant(-2.5)},
  };
  // Covers kinds with and without a buffer behind them, since a setter has to let go of whatever
  // the variant held. The byte array starts at index 5 and the Variant array at 2, so their bounds
  // are not the usual ones.
  const Variant before[] = {Variant(),
                            Variant::Null(),
                            Variant(true),
                            Variant(3.25),
                            Variant("text"),
                            Variant(u"wide"),
                            Variant::FromBytes(std::vector<uint8_t>(3, 1), 5),
                            Variant::FromArray({Variant(int32_t(1))}, 2)};
  // Five setters over eight held kinds make forty combinations, each starting from a fresh copy.
  for (const auto& [set, expected] : sets) {
    for (const Variant& held : before) {
      Variant v = held;
      // Taken before the setter runs, so it shares any buffer with v. A setter that wrote into or
      // freed that buffer would spoil the copy, and the last check of the loop would see it.
      const Variant copy = v;
      set(v);
      EXPECT_EQ(v.VarType(), expected.VarType());
      // The trace names the kind held before, because the expected value alone would not tell
      // which of the eight starting points failed.
      EXPECT_TRUE(VarSameValue(v, expected)) << VarTypeAsText(held.VarType());
      EXPECT_TRUE(VarSameValue(copy, held));
    }
  }
  // A wide string let go by a setter is filled again by ResetWide.
  Variant v(u"first");
  // The text is let go here but may be kept for reuse, so the next ResetWide must still give a
  // string that reads as the new text only.
  v.SetInteger(1);
  v.ResetWide() = u"second";
  EXPECT_EQ(v.WideRef(), u"second");
}

// The inline readers answer for exactly the kinds named, with AsInt64's
// and AsDouble's values, and leave the target alone for every other kind.
TEST(Variant, ReadersTakeTheirKindsOnlyAsTheConversionsDo) {
  // Mostly the extreme value of each integer kind, where a wrong sign extension would show: an
  // unsigned Byte of 255 must not read as -1, nor a ShortInt of -128 as 128. UInt64 is left out on
  // purpose, as its upper half does not fit an int64_t.
  const Variant integers[] = {Variant::FromShortInt(INT8_MIN), Variant::FromByte(UINT8_MAX),
                              Variant::FromSmallint(INT16_MIN), Variant::FromWord(UINT16_MAX),
                              Variant(int32_t(INT32_MIN)),      Variant::FromLongWord(UINT32_MAX),
                              Variant(int64_t(INT64_MAX)),      Variant(int64_t(-1))};
  for (const Variant& v : integers) {
    int64_t i = 0;
    // A marker value: it must still be 7 after ReadDouble has refused the integer, which shows
    // that a refusal does not touch its target.
    double d = 7;
    EXPECT_TRUE(v.ReadInt64(i)) << VarTypeAsText(v.VarType());
    EXPECT_EQ(i, v.AsInt64());
    EXPECT_FALSE(v.ReadDouble(d));
    EXPECT_EQ(d, 7);
  }
  // A negative fraction, zero, and a value far beyond int64_t. ReadInt64 refuses them all, zero
  // included, because it goes by kind and does not convert.
  for (const double value : {-2.5, 0.0, 1e300}) {
    const Variant v(value);
    int64_t i = 9;
    double d = 0;
    EXPECT_TRUE(v.ReadDouble(d));
    EXPECT_EQ(d, v.AsDouble());
    EXPECT_FALSE(v.ReadInt64(i));
    EXPECT_EQ(i, 9);
  }
  // Kinds that convert by other rules, or not at all.
  const Variant others[] = {Variant(),
                            Variant::Null(),
                            Variant(true),
                            Variant::FromUInt64(UINT64_MAX),
                            Variant::FromSingle(1.5f),
                            Variant::FromDateTime(2.25),
                            Variant(Currency::FromRaw(12345)),
                            Variant("12"),
                            Variant(u"12"),
                            Variant::FromBytes(std::vector<uint8_t>(2, 1))};
  for (const Variant& v : others) {
    // Values that none of the sources holds, so an accidental write to either target shows in the
    // last two checks.
    int64_t i = 9;
    double d = 7;
    EXPECT_FALSE(v.ReadInt64(i)) << VarTypeAsText(v.VarType());
    EXPECT_FALSE(v.ReadDouble(d)) << VarTypeAsText(v.VarType());
    EXPECT_EQ(i, 9);
    EXPECT_EQ(d, 7);
  }
}

// ResetWide hands out a reference to the variant's own wide text, emptied, for the caller to fill.
// It may reuse the string in place only while no other variant shares it.
TEST(Variant, ResetWideReusesOnlyAnUnsharedText) {
  Variant v(std::u16string(100, u'a'));
  // Only the address is kept, to be compared with the one that ResetWide returns.
  const std::u16string* own = &v.WideRef();
  std::u16string& text = v.ResetWide();
  EXPECT_EQ(&text, own);
  EXPECT_TRUE(text.empty());
  text = u"filled";
  EXPECT_EQ(v.WideRef(), u"filled");

  // A copy keeps its text: the variant takes a new one.
  const Variant copy = v;
  // Here v and copy share one string. Clearing it in place would also empty the copy, so v has to
  // move to a new one.
  v.ResetWide() = u"other";
  EXPECT_EQ(copy.WideRef(), u"filled");
  EXPECT_EQ(v.WideRef(), u"other");

  // Any other kind becomes a wide string.
  for (Variant other : {Variant(), Variant::Null(), Variant(int32_t(5)), Variant("x"),
                        Variant::FromBytes(std::vector<uint8_t>(3, 1))}) {
    // The loop variable is a copy, not a reference, because ResetWide changes the variant's kind.
    other.ResetWide() = u"w";
    EXPECT_EQ(other.VarType(), varOleStr);
    EXPECT_EQ(other.WideRef(), u"w");
  }
}

TEST(Variant, ResetWideAfterATextWasLetGoStartsEmptyAndSharesNothing) {
  // A row's fields read in turn into one variant: a number, a text, a
  // number, a shorter text. Each text starts empty whatever buffer it is
  // given; a copy taken of one text keeps it while later ones are filled.
  struct Step {
    // True for a step that fills a text, false for one that assigns a number. Value and Copied are
    // not looked at in the latter case.
    bool Text;
    std::u16string Value;
    // Whether a copy of the variant is put aside after this step and checked again at the end.
    bool Copied;
  };
  // The order matters: a short text follows a longer one, a text follows one of 300 characters,
  // two texts come with no number between them, and the last text is empty. Leftover characters
  // would show in the steps that shrink.
  const std::vector<Step> steps = {
      {true, u"twenty characters ab", false}, {false, u"", false},
      {true, u"short", false},                {false, u"", false},
      {true, std::u16string(300, u'x'), false}, {false, u"", false},
      {true, u"after a long one", true},      {false, u"", false},
      {true, u"again", false},                {true, u"and again", false},
      {false, u"", false},                    {true, u"", false}};
  Variant v;
  std::vector<std::pair<Variant, std::u16string>> copies;
  for (const Step& step : steps) {
    // The texts are plain ASCII, so narrowing each unit is harmless. The cut at 20 characters
    // keeps the 300-character step from flooding the output.
    SCOPED_TRACE(std::string(step.Value.begin(), step.Value.end()).substr(0, 20));
    if (!step.Text) {
      // An assignment and not SetInteger, so v really lets its text go instead of keeping it
      // hidden behind the number.
      v = Variant(int32_t(7));
      continue;
    }
    std::u16string& text = v.ResetWide();
    // Checked before the append, because append would add to leftovers where an assignment would
    // hide them.
    EXPECT_TRUE(text.empty());
    text.append(step.Value);
    EXPECT_EQ(v.WideRef(), step.Value);
    // The copy shares the text of v, so the following steps must leave that string alone. The
    // expected text is stored beside it as an independent string.
    if (step.Copied) copies.emplace_back(v, step.Value);
    // A second variant takes and drops a text in each text step, so a released buffer goes through
    // other hands before v asks again.
    Variant other;
    other.ResetWide() = u"another variant's text";
  }
  // Only now, after the later texts have been filled, are the copies compared with what they held
  // when taken.
  for (const auto& [copy, value] : copies) EXPECT_EQ(copy.WideRef(), value);
}

// Covers both sides of the reuse rule: a text still held somewhere must be left alone, and one
// that nobody holds is handed to the next variant that asks.
TEST(Variant, ResetWideNeverRefillsATextAnotherVariantHolds) {
  Variant a;
  a.ResetWide() = u"first";
  const Variant copy = a;  // shares a's text
  // The variant a lets go, but copy still holds the string, so it must not be offered to b below.
  a = Variant(int32_t(1));
  Variant b;
  b.ResetWide() = u"second";
  EXPECT_EQ(copy.WideRef(), u"first");
  EXPECT_NE(&b.WideRef(), &copy.WideRef());
  // Let go by every variant, a text is filled again in place: a row's
  // text read after its numbers allocates nothing.
  const std::u16string* held = &b.WideRef();
  b = Variant(int32_t(2));
  Variant c;
  c.ResetWide() = u"third";
  // The same address shows that c was given the string b had released, not a newly allocated one.
  EXPECT_EQ(&c.WideRef(), held);
  EXPECT_EQ(c.WideRef(), u"third");
  // A long text is not kept at its length for the next one.
  c.ResetWide() = std::u16string(1000, u'x');
  c = Variant(int32_t(3));
  Variant d;
  EXPECT_TRUE(d.ResetWide().empty());
  // An upper bound and not an exact capacity, as the standard library chooses how much a string
  // reserves.
  EXPECT_LT(d.WideRef().capacity(), 1000u);
  d.ResetWide() = u"fourth";
  EXPECT_EQ(d.WideRef(), u"fourth");
  EXPECT_EQ(copy.WideRef(), u"first");
}

// A row's fields read in turn into one variant: a number set in place over
// a text keeps that text, unseen, and the next text is filled into it;
// a copy or an assignment of the number carries no text, and a text any
// other variant still holds, or a long one, is never kept so.
TEST(Variant, ANumberSetInPlaceKeepsItsTextForTheNextOne) {
  using TSet = void (*)(Variant&);
  // The setters that change a variant in place. They differ from assigning a number, which lets
  // the text go.
  const std::pair<TSet, Variant> sets[] = {
      {[](Variant& v) { v.SetNull(); }, Variant::Null()},
      {[](Variant& v) { v.SetInteger(-7); }, Variant(int32_t(-7))},
      {[](Variant& v) { v.SetInt64(INT64_MAX); }, Variant(int64_t(INT64_MAX))},
      {[](Variant& v) { v.SetDouble(0.5); }, Variant(0.5)},
  };
  Variant v;
  v.ResetWide() = u"first";
  // The address that each round must come back to, which proves that no new string was made.
  const std::u16string* buffer = &v.WideRef();
  for (const auto& [set, expected] : sets) {
    SCOPED_TRACE(VarTypeAsText(expected.VarType()));
    set(v);
    set(v);  // a number over a number keeps it too
    // Must carry the number alone. If it also held the hidden text, the string would count as
    // shared and v could not refill it below.
    const Variant copy = v;
    // Starts with a text of its own, so the assignment has to replace both the value and what is
    // behind it.
    Variant assigned(u"assigned's own");
    assigned = v;
    EXPECT_TRUE(VarSameValue(v, expected));
    EXPECT_TRUE(VarSameValue(copy, expected));
    EXPECT_TRUE(VarSameValue(assigned, expected));
    std::u16string& text = v.ResetWide();
    // Holds while copy and assigned are still alive, so neither of them took a share in the kept
    // text.
    EXPECT_EQ(&text, buffer);
    EXPECT_TRUE(text.empty());
    text = u"again";
    EXPECT_EQ(v.WideRef(), u"again");
    // Filling the text of v must not change the copy, which still reads as the number.
    EXPECT_TRUE(VarSameValue(copy, expected));
    // Moved, the number takes its text along.
    set(v);
    // A move hands over the number and the text kept behind it, so the new owner fills the same
    // string.
    Variant moved = std::move(v);
    std::u16string& movedText = moved.ResetWide();
    EXPECT_EQ(&movedText, buffer);
    movedText = u"again";
    // Gives the string back, so the next setter starts as this one did, with v holding the
    // original buffer.
    v = std::move(moved);
  }

  // Shared with a copy: the copy keeps its text, the variant fills another.
  const Variant sharer = v;
  // With sharer holding the text too, the setter may not keep it, or the next ResetWide would
  // overwrite what sharer reads.
  v.SetInteger(1);
  v.ResetWide() = u"not the copy's";
  EXPECT_EQ(sharer.WideRef(), u"again");
  EXPECT_NE(&v.WideRef(), &sharer.WideRef());

  // A long text is let go: the next text starts in a short buffer.
  v.ResetWide() = std::u16string(Variant::KeptWideUnits + 1, u'x');
  // The text just set is one unit above KeptWideUnits, the smallest length that must be dropped
  // and not kept behind the number.
  v.SetInteger(2);
  EXPECT_LE(v.ResetWide().capacity(), Variant::KeptWideUnits);
  v.ResetWide() = u"short";
  EXPECT_EQ(v.WideRef(), u"short");
  EXPECT_EQ(sharer.WideRef(), u"again");
}

// A number that kept a text made on one thread, filled again on another
// while the first makes its next texts: neither sees the other's.
TEST(Variant, ANumberKeepingAnotherThreadsTextFillsItsOwn) {
  Variant v;
  v.ResetWide() = u"made here";
  v.SetInteger(1);
  // The variant is moved into the thread, so the thread is its only owner. The lambda is mutable
  // because a captured object is otherwise const and could not be refilled.
  std::thread other([held = std::move(v)]() mutable {
    held.ResetWide() = u"filled there";
    EXPECT_EQ(held.WideRef(), u"filled there");
    held.SetInteger(2);
    held.ResetWide() = u"and again";
    EXPECT_EQ(held.WideRef(), u"and again");
  });
  // Runs while the other thread may be filling its own text. If both were given the same string,
  // one of the later checks would read the wrong words.
  Variant here;
  here.ResetWide() = u"next here";
  // Joined before the checks, so the other thread has finished all its writes by then.
  other.join();
  EXPECT_EQ(here.WideRef(), u"next here");
  here.SetInteger(3);
  here.ResetWide() = u"last";
  EXPECT_EQ(here.WideRef(), u"last");
}

TEST(Variant, ResetWideTextsLetGoOnOtherThreads) {
  // Texts made on one thread and let go on others (which keep them for
  // their own next text and free them when they end).
  std::vector<Variant> made;
  for (int i = 0; i < 8; ++i) {
    Variant v;
    // Lengths from 10 to 17, so each thread can be told apart by the size it sees.
    v.ResetWide() = std::u16string(size_t(10 + i), u'a');
    // A copy is stored and the local v ends with the iteration, which leaves the vector's entry as
    // the only holder.
    made.push_back(v);
  }
  std::vector<std::thread> threads;
  for (Variant& v : made) {
    threads.emplace_back([held = std::move(v)]() mutable {
      // A real copy of the characters. The next line lets the variant's text go, so a reference
      // would no longer be usable.
      const std::u16string before = held.WideRef();
      held = Variant(int32_t(1));
      Variant next;
      // One character longer than the released text, so the size and the last character together
      // show that nothing of the old text was appended to or lost.
      next.ResetWide() = before + u"b";
      EXPECT_EQ(next.WideRef().size(), before.size() + 1);
      EXPECT_EQ(next.WideRef().back(), u'b');
    });
  }
  for (std::thread& t : threads) t.join();
}

// VarSameValue goes by kind as well as content here: equal letters in a narrow and a wide string
// are not the same, and neither are Empty and Null.
TEST(Variant, KindsStayDistinct) {
  EXPECT_EQ(Variant("a").VarType(), varString);
  EXPECT_EQ(Variant(u"a").VarType(), varOleStr);
  EXPECT_EQ(Variant().VarType(), varEmpty);
  EXPECT_EQ(Variant::Null().VarType(), varNull);
  EXPECT_FALSE(VarSameValue(Variant("a"), Variant(u"a")));
  EXPECT_FALSE(VarSameValue(Variant(), Variant::Null()));
  EXPECT_EQ(Variant(int64_t{1}).VarType(), varInt64);
  EXPECT_EQ(Variant(Currency{}).VarType(), varCurrency);
}

TEST(Variant, ByteArrayBounds) {
  // For a pointer the second argument is the length, and the array starts at 1. For a vector, as
  // below, it is the lower bound.
  const Variant v = Variant::FromBytes("abc", 3);
  EXPECT_EQ(v.VarType(), varByteArray);
  EXPECT_EQ(v.LowBound(), 1);
  EXPECT_EQ(v.HighBound(), 3);
  // The upper bound is the lower one plus the length less one, so an empty array from 1 ends at 0
  // and a loop over its bounds does not run.
  EXPECT_EQ(Variant::FromBytes(std::vector<uint8_t>{}, 1).HighBound(), 0);
  EXPECT_THROW(Variant(1).LowBound(), EVariantTypeCastError);
}

TEST(Variant, VariantArrayHoldsItsElementsInOrder) {
  const Variant v = DateTextInteger();
  EXPECT_TRUE(VarIsArray(v));
  EXPECT_FALSE(VarIsArray(Variant("x")));
  EXPECT_EQ(v.VarType(), varVariantArray);
  EXPECT_EQ(VarArrayLowBound(v), 0);
  EXPECT_EQ(VarArrayHighBound(v), 2);
  EXPECT_EQ(v.Item(0).VarType(), varDate);
  EXPECT_EQ(v.Item(1).StrRef(), "TEST");
  EXPECT_EQ(v.Item(2).AsInteger(), 90);
  // The nearest indexes outside the bounds on either side, for an array that runs from 0 to 2.
  for (int32_t index : {-1, 3}) {
    try {
      v.Item(index);
      // Unlike FAIL, this does not leave the test, so the second index is still tried. The message
      // tells which one was accepted.
      ADD_FAILURE() << index;
    } catch (const EVariantBadIndexError& e) {
      EXPECT_EQ(e.Message, "Variant or safe array index out of bounds");
    }
  }
  // Item counts in the array's own bounds, not from zero: with a lower bound of 1 the first
  // element is Item(1), and two elements end at 2.
  const Variant shifted = Variant::FromArray({Variant(1), Variant(2)}, 1);
  EXPECT_EQ(shifted.Item(1).AsInteger(), 1);
  EXPECT_EQ(shifted.HighBound(), 2);
  EXPECT_THROW(Bytes().Item(0), EVariantTypeCastError);

  // Copies share the elements; elements keep their own sharing.
  const Variant copy = v;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.ItemsRef(), &v.ItemsRef());
  const Variant text(std::string(100, 't'));
  const Variant holder = VarArrayOf({text});
  EXPECT_EQ(&holder.Item(0).StrRef(), &text.StrRef());

  // An item assigned over the array that alone holds it (a number, a text).
  for (int32_t index : {2, 1}) {
    Variant own = DateTextInteger();
    // The source lives inside the array that this assignment releases, so the value has to be
    // secured before the array goes.
    own = own.Item(index);
    EXPECT_EQ(own.AsString(), index == 2 ? "90" : "TEST");
  }

  EXPECT_EQ(VarTypeAsText(varVariantArray), "Array Variant");
  try {
    v.AsInteger();
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message, "Could not convert variant of type (Array Variant) into type (Integer)");
  }
}

TEST(Variant, VariantArraysCompareElementByElement) {
  const Variant a = DateText();
  EXPECT_TRUE(VarSameValue(a, DateText()));
  EXPECT_FALSE(VarSameValue(a, VarArrayOf({DateV(2024, 2, 29), Variant("DEQ")})));
  EXPECT_FALSE(VarSameValue(a, DateTextInteger()));
  // Same elements, but starting at 1 instead of 0: the bounds are part of what makes two arrays
  // the same.
  EXPECT_FALSE(VarSameValue(a, Variant::FromArray({DateV(2024, 2, 29), Variant("DEP")}, 1)));
  EXPECT_EQ(VarCompareValue(a, DateText()), TVariantRelationship::vrEqual);
  // Elements compare by value across kinds; anything else is unequal.
  EXPECT_EQ(VarCompareValue(VarArrayOf({Variant(1)}), VarArrayOf({Variant(1.0)})),
            TVariantRelationship::vrEqual);
  // The first two elements agree, but the lengths differ. Arrays get no order, so the answer is
  // vrNotEqual and not less or greater.
  EXPECT_EQ(VarCompareValue(a, DateTextInteger()), TVariantRelationship::vrNotEqual);
  EXPECT_EQ(VarCompareValue(a, Variant("DEP")), TVariantRelationship::vrNotEqual);
  EXPECT_EQ(VarCompareValue(Variant(1), a), TVariantRelationship::vrNotEqual);
  EXPECT_EQ(VarCompareValue(a, Bytes()), TVariantRelationship::vrNotEqual);
}

TEST(Variant, DefaultsUseTheProcessSettings) {
  // A reference to the process-wide settings, so the assignment below takes effect for every later
  // call that passes no settings.
  TFormatSettings& current = FormatSettings();
  const TFormatSettings saved = current;
  current.DecimalSeparator = ',';
  EXPECT_EQ(Variant(2.5).AsString(), "2,5");
  EXPECT_DOUBLE_EQ(Variant("2,5").AsDouble(), 2.5);
  // Restored before the last check, as other tests in this process depend on the defaults. The
  // checks above do not leave the test on failure, so this line is still reached.
  current = saved;
  EXPECT_EQ(Variant(2.5).AsString(), "2.5");
}

// Differs from converting to varString, which refuses Null with a cast error. Use VarToStr where a
// missing value should simply read as empty.
TEST(Variant, VarToStrGivesEmptyTextForNull) {
  EXPECT_EQ(VarToStr(Variant::Null()), "");
  EXPECT_EQ(VarToWideStr(Variant()), u"");
  EXPECT_EQ(VarToStr(Variant(12)), "12");
}

TEST(Variant, TypeNames) {
  EXPECT_EQ(VarTypeAsText(varByteArray), "Array Byte");
  EXPECT_EQ(VarTypeAsText(varString), "String");
  // A code that has no name is shown as a dollar sign and four hexadecimal digits, with the
  // leading zero kept.
  EXPECT_EQ(VarTypeAsText(0x0123), "$0123");
}

// One row of the comparison table: the relation is that of the first value to the second, so
// swapping them turns less into greater.
struct TCompareCase {
  const char* Name;
  Variant A, B;
  TVariantRelationship Expected;
};

// The rows pick pairs where a shortcut gives the wrong answer. "10" against 9 is greater as a
// number but less as text. BCD 1.00005 is greater than Currency 1.0000, though rounding it to four
// decimals would make them equal. UINT64_MAX forced into a signed integer would become -1 and fall
// below INT64_MAX. "B" sorts before "a" because code units are compared, not letters of the
// alphabet.
const TCompareCase kCompares[] = {
    {"IntegerAndDouble", Variant(2), Variant(2.5), TVariantRelationship::vrLessThan},
    {"UInt64AboveInt64", Variant::FromUInt64(UINT64_MAX), Variant(INT64_MAX),
     TVariantRelationship::vrGreaterThan},
    {"CurrencyAndInteger", Cur(20000), Variant(2), TVariantRelationship::vrEqual},
    {"BcdAndCurrency", Bcd("1.00005"), Cur(10000), TVariantRelationship::vrGreaterThan},
    {"StringsByUnits", Variant("B"), Variant(u"a"), TVariantRelationship::vrLessThan},
    {"StringAndNumber", Variant("10"), Variant(9), TVariantRelationship::vrGreaterThan},
    {"Booleans", Variant(false), Variant(true), TVariantRelationship::vrLessThan},
    {"NullAndNull", Variant::Null(), Variant::Null(), TVariantRelationship::vrEqual},
    {"NullAndValue", Variant::Null(), Variant(0), TVariantRelationship::vrNotEqual},
    {"EmptyAndNull", Variant(), Variant::Null(), TVariantRelationship::vrNotEqual},
    {"Dates", DateV(2024, 1, 1), DateV(2023, 12, 31), TVariantRelationship::vrGreaterThan},
    {"Bytes", Variant::FromBytes("ab", 2), Variant::FromBytes("ac", 2),
     TVariantRelationship::vrLessThan},
};

void PrintTo(const TCompareCase& c, std::ostream* os) { *os << c.Name; }

class VariantCompare : public ::testing::TestWithParam<TCompareCase> {};

TEST_P(VariantCompare, OrdersByValue) {
  const TCompareCase& c = GetParam();
  // The settings are passed in, so the text rows do not depend on what the process settings are at
  // that moment.
  EXPECT_EQ(VarCompareValue(c.A, c.B, DefaultFormatSettings()), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, VariantCompare, ::testing::ValuesIn(kCompares),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace nx
