// CAST: one table of conversions with the range, truncation and parsing
// errors; the float cases literals cannot write; locales; CHAR_LENGTH and
// OCTET_LENGTH; text and stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DateTime.h"
#include "DateTimeFormat.h"
#include "HexFixture.h"
#include "SqlTestFuncs.h"
#include "SqlTestNodes.h"
#include "IcuCodePages.h"
#include "nxsdFmtBcd.h"
#include "nxsqlContext.h"
#include "nxsqlsfCast.h"

namespace nx::test {
namespace {

// Values as text: date-times in full, Booleans as true/false, numbers with
// '.'.
std::string Shown(const Variant& v) {
  // Checked first so that a NULL shows as the word NULL and is never read as a date, a Boolean or
  // a number.
  if (v.IsNull()) return "NULL";
  // Day numbers count from 1899-12-30, so 12345 shows as D:1933-10-18 00:00:00.000 and a bare time
  // shows on 1899-12-30.
  if (v.VarType() == varDate) return "D:" + FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDouble());
  if (v.VarType() == varBoolean) return v.AsBoolean() ? "true" : "false";
  // Works on its own copy of the format settings with a fixed separator, so expected texts such as
  // 1.23 do not depend on the machine's regional settings.
  TFormatSettings fs = FormatSettings();
  fs.DecimalSeparator = '.';
  return v.AsString(fs);
}

// Raises the exception and takes its text, so the tables compare against whatever wording the
// class composes instead of a copy of it.
std::string BcdOverflowText() {
  return ErrorText([] { throw EnxBcdOverflow::CreateByCodeMsg(DBIERR_OUTOFRANGE, "BCD overflow"); });
}

// Fixture for the CAST and length nodes: Cast builds a node by hand, Run evaluates it against
// Context, and both values and errors come back as plain text that a table row can state.
class nxsqlsfCast : public ::testing::Test {
protected:
  void SetUp() override {
    // Freezes the clock at noon on 2021-05-06. The row that casts TIME '10:00:00' to a timestamp
    // takes its date from here and must give 10:00 of that day; the noon half would show up as
    // 22:00 if the clock's time were added in.
    SetNowFunction([] { return EncodeDate(2021, 5, 6) + 0.5; });
  }
  // The clock hook outlives the fixture, so it is taken out again or later tests would run on the
  // frozen date.
  void TearDown() override { SetNowFunction(nullptr); }

  // Builds a CAST node without a parent and hangs the parsed argument under it. An empty argument
  // stands for NULL. For BCD targets size and decimals are precision and scale; for string targets
  // size is the length limit and a decimals of 1 asks for blanks up to that length, so 'ab' with 5
  // and 1 gives "ab" and three blanks.
  std::unique_ptr<TnxSqlsfCast> Cast(const std::string& argument, TnxFieldType target,
                                     int32_t size = 0, int32_t decimals = 0) {
    auto cast = std::make_unique<TnxSqlsfCast>(nullptr);
    cast->SetArg(0, E(cast.get(), argument));
    cast->TargetType = target;
    cast->Size = size;
    cast->Decimals = decimals;
    return cast;
  }

  // Folds both outcomes into one string, the shown value or the exception's message, so a single
  // Expected column covers rows that succeed and rows that fail.
  std::string Run(TnxSqlSimpleFunc& f) {
    try {
      Variant value;
      f.GetValue(&Context, value);
      return Shown(value);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Members are built in this order and destroyed in reverse, so the class scope is in place
  // before Context and the expression maker exist and goes away after them.
  TSqlNodeClassesScope Classes;
  TnxSqlContext Context{nullptr, 0.0};
  TExpressionMaker E;
};

// Each row is a whole CAST: argument text, target, size, decimals and the exact value or error
// expected. A new conversion rule is best pinned here by one row on each side of its limit.
TEST_F(nxsqlsfCast, ConversionTable) {
  struct TCase {
    std::string Argument;
    TnxFieldType Target;
    int32_t Size, Decimals;
    std::string Expected;
  };
  const std::string invalid = "Error in statement: Invalid cast";
  // Extends the plain message, and rows are compared for equality, so a row expecting the plain
  // invalid cast fails if the truncation error comes instead, and the other way round.
  const std::string truncation = invalid + " string data truncation";
  // Stops just before the quoted input; each row adds its own text and the kind of literal that
  // failed, so '25:00:00' ends in "valid SQL time".
  const std::string date = "Error in statement: Cast error: The string ";
  const std::string bcd = BcdOverflowText();
  // Rows that look alike differ on purpose. With size 3 the string 'abcdef' is cut to "abc"
  // without an error, but the number 12345 and TRUE raise truncation. A fraction may be cut, so
  // 0.123456 becomes ".12", while -1234.5 fails because its whole part alone is longer than 3.
  // Casts to integers drop the fraction towards zero, 3.99 to 3 and -3.99 to -3, and a date
  // becomes its day number, 2020-01-02 being 43832.
  const std::vector<TCase> cases = {
      {"", nxtInt32, 0, 0, "NULL"},  // CAST(NULL AS INTEGER)
      {"300", nxtByte, 0, 0, "Range error while casting: byte value out of range:300"},
      {"-1", nxtWord16, 0, 0, "Range error while casting: word value out of range:-1"},
      {"65535", nxtWord16, 0, 0, "65535"},
      {"-129", nxtInt8, 0, 0, "Range error while casting: shortint value out of range:-129"},
      {"40000", nxtInt16, 0, 0, "Range error while casting: smallint value out of range:40000"},
      {"2147483648", nxtInt32, 0, 0,
       "Range error while casting: integer value out of range:2147483648"},
      {"4294967295", nxtWord32, 0, 0, "4294967295"},
      {"4294967296", nxtAutoInc, 0, 0,
       "Range error while casting: dword value out of range:4294967296"},
      {"3.99", nxtInt32, 0, 0, "3"},
      {"-3.99", nxtInt32, 0, 0, "-3"},
      {"'12'", nxtInt32, 0, 0, "12"},
      {"' 12 '", nxtInt64, 0, 0, "12"},
      {"'12x'", nxtInt32, 0, 0, "'12x' is not a valid integer value"},
      {"1e30", nxtInt64, 0, 0, "Integer overflow"},
      {"TRUE", nxtInt16, 0, 0, "1"},
      {"DATE '2020-01-02'", nxtInt32, 0, 0, "43832"},
      {"'TRUE'", nxtBoolean, 0, 0, "true"},
      {"'false'", nxtBoolean, 0, 0, "false"},
      {"'yes'", nxtBoolean, 0, 0, invalid},
      {"0", nxtBoolean, 0, 0, "false"},
      {"0.5", nxtBoolean, 0, 0, "true"},
      {"DATE '2020-01-01'", nxtBoolean, 0, 0, invalid},
      {"1.23456", nxtBCD, 5, 2, "1.23"},
      {"1.235", nxtFmtBCD, 5, 2, "1.23"},  // converted as BCD
      {"1", nxtBCD, 2, 2, "DECIMAL precision must be greater than scale"},
      {"123456", nxtBCD, 4, 2, bcd},
      {"1e300", nxtCurrency, 20, 4, bcd},
      {"'1.5'", nxtDouble, 0, 0, "1.5"},
      {"TRUE", nxtSingle, 0, 0, "1"},
      {"'2020-02-30'", nxtDate, 0, 0, date + "\"2020-02-30\" does not represent a valid SQL date"},
      {"'2020-02-03'", nxtDate, 0, 0, "D:2020-02-03 00:00:00.000"},
      {"12345", nxtDate, 0, 0, "D:1933-10-18 00:00:00.000"},
      {"12345.75", nxtDate, 0, 0, "D:1933-10-18 00:00:00.000"},
      {"'10:11:12.500'", nxtTime, 0, 0, "D:1899-12-30 10:11:12.500"},
      {"'25:00:00'", nxtTime, 0, 0, date + "\"25:00:00\" does not represent a valid SQL time"},
      {"1", nxtTime, 0, 0, invalid},
      {"TIMESTAMP '2020-01-02 03:04:05'", nxtTime, 0, 0, "D:1899-12-30 03:04:05.000"},
      {"'2020-01-02 03:04:05.678'", nxtDateTime, 0, 0, "D:2020-01-02 03:04:05.678"},
      {"'2020-01-02'", nxtDateTime, 0, 0,
       date + "\"2020-01-02\" does not represent a valid SQL timestamp"},
      {"TIME '10:00:00'", nxtDateTime, 0, 0, "D:2021-05-06 10:00:00.000"},  // today
      {"'abcdef'", nxtNullString, 3, 0, "abc"},
      {"12345", nxtNullString, 3, 0, truncation},
      {"TRUE", nxtNullString, 3, 0, truncation},
      {"TRUE", nxtNullString, 4, 0, "TRUE"},
      {"0.5", nxtNullString, 10, 0, ".5"},
      {"0.123456", nxtNullString, 3, 0, ".12"},
      {"0.0", nxtNullString, 10, 0, "0"},
      {"-0.5", nxtNullString, 10, 0, "-.5"},
      {"-1234.5", nxtNullString, 3, 0, truncation},
      {"DATE '2020-01-02'", nxtNullString, 20, 0, "DATE'2020-01-02'"},
      {"TIMESTAMP '2020-01-02 03:04:05'", nxtWideString, 30, 0,
       "TIMESTAMP'2020-01-02 03:04:05'"},
      {"TIME '03:04:05'", nxtShortString, 20, 0, "TIME'03:04:05'"},
      {"123456789", nxtBlobMemo, 0, 0, "123456789"},  // TEXT has no size to check
      {"'ab'", nxtNullString, 5, 1, "ab   "},
      {"12", nxtNullString, 5, 1, "12   "},
      {"'abcdef'", nxtNullString, 3, 1, "abc"},
      {"'ab'", nxtNullString, 0, 1, "ab"},  // no size: nothing to fill to
      {"12", nxtNullString, 0, 1, "12"},
      {"1", nxtGuid, 0, 0, invalid},
      {"N'{00000000-0000-0000-0000-000000000001}'", nxtGuid, 0, 0,
       "{00000000-0000-0000-0000-000000000001}"},
      {"1", nxtBlob, 0, 0, invalid},
      {"1", nxtInterval, 0, 0, invalid},
      {"1", nxtByteArray, 0, 0, invalid},
  };
  for (const TCase& c : cases) {
    // All rows share one EXPECT line, so the trace names the argument and the target's number to
    // tell which row failed.
    SCOPED_TRACE(c.Argument + " AS " + std::to_string(c.Target));
    auto cast = Cast(c.Argument, c.Target, c.Size, c.Decimals);
    EXPECT_EQ(Run(*cast), c.Expected);
  }
}

// Calls Convert with a ready double instead of evaluating an argument, since NaN and infinity have
// no literal. The limits of a 64-bit integer are near 9.22e18, so 1e19 and -9.3e18 overflow while
// -9.2e18 passes.
TEST_F(nxsqlsfCast, FloatsBeyondTheTargetsRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct TCase {
    double Value;
    TnxFieldType Target;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {nan, nxtInt32, "Invalid floating point operation"},
      {inf, nxtInt64, "Invalid floating point operation"},
      {-inf, nxtByte, "Invalid floating point operation"},
      {1e19, nxtInt64, "Integer overflow"},
      {-9.3e18, nxtInt64, "Integer overflow"},
      {-9.2e18, nxtInt64, "-9200000000000000000"},
      {nan, nxtBCD, BcdOverflowText()},
      {inf, nxtCurrency, BcdOverflowText()},
      {1e15, nxtCurrency, BcdOverflowText()},  // the amount does not fit 64 bits
  };
  for (const TCase& c : cases) {
    // The empty argument plays no part because Convert is handed its value. Precision 20 with
    // scale 4 leaves 16 whole digits, enough for 1e15, so that row fails on the 64-bit amount and
    // not on the precision: 1e15 scaled by 10000 is 1e19.
    auto cast = Cast("", c.Target, 20, 4);
    std::string got;
    try {
      got = Shown(cast->Convert(Variant(c.Value), nxtDouble));
    } catch (const EnxBcdOverflow& e) {
      got = e.what();
      // Run compares only messages; this is where the numeric code carried by the overflow
      // exception is pinned as well.
      EXPECT_EQ(e.ErrorCode(), 9985);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.Expected) << c.Value << " " << int(c.Target);
  }
}

TEST_F(nxsqlsfCast, LocalesTypesAndChecks) {
  auto plain = Cast("'a'", nxtNullString, 5);
  EXPECT_EQ(plain->GetLocale(&Context), nullptr);  // the literal's: none without a default
  auto named = Cast("'a'", nxtNullString, 5);
  // Setting an unknown name raises nothing by itself; the lookup happens in GetLocale, which is
  // why only that call sits inside ErrorText. The character set below behaves the same way.
  named->LocaleName.Set("nosuch");
  EXPECT_EQ(ErrorText([&] { named->GetLocale(&Context); }), "Invalid collation name:nosuch");
  auto charset = Cast("'a'", nxtNullString, 5);
  charset->CodePageName.Set("nosuch");
  EXPECT_EQ(ErrorText([&] { charset->GetLocale(&Context); }), "Invalid character set:nosuch");
  auto byId = Cast("'a'", nxtNullString, 5);
  byId->CodePage = 1252;
  const TnxLocaleDescriptor* locale = byId->GetLocale(&Context);
  // Stops the test on null, since two null answers would compare equal below and prove nothing.
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(byId->GetLocale(&Context), locale);  // made once

  auto cast = Cast("1", nxtInt16);
  EXPECT_EQ(cast->GetFieldType(&Context), nxtInt16);
  const std::string mismatch = "Error in statement: Type mismatch";
  // Each entry is the cast's target, the type the surroundings expect, and whether they go
  // together. Types match by family and not by identity: a 16-bit integer serves where a double is
  // expected and a date where a timestamp is, but neither a date nor a Boolean serves as an
  // integer.
  for (const auto& [target, expected, ok] :
       std::vector<std::tuple<TnxFieldType, TnxFieldType, bool>>{
           {nxtInt16, nxtDouble, true},    {nxtInt16, nxtNullString, false},
           {nxtNullString, nxtBlobMemo, true}, {nxtDate, nxtDateTime, true},
           {nxtDate, nxtInt32, false},     {nxtBoolean, nxtBoolean, true},
           {nxtBoolean, nxtInt32, false}}) {
    auto c = Cast("1", target);
    // The init capture copies expected into the lambda, because C++17 does not let a lambda
    // capture a structured binding directly. ErrorText answers an empty string when nothing is
    // raised.
    EXPECT_EQ(ErrorText([&, expected = expected] { c->CheckResultType(&Context, expected); }),
              ok ? "" : mismatch)
        << int(target) << " " << int(expected);
  }
}

// N'ab' separates the two measures: 2 characters, but 4 octets at two bytes each. For 'ab' and for
// byte arrays both counts agree, and a NULL argument gives NULL, not 0.
TEST_F(nxsqlsfCast, Lengths) {
  struct TCase {
    bool Octet;      // OCTET_LENGTH, else CHAR_LENGTH
    bool UsingOctets;
    std::string Argument;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {false, false, "'abc'", "3"},      {false, false, "N'ab'", "2"},
      {false, true, "N'ab'", "4"},       {false, true, "'ab'", "2"},
      {false, false, "NULL", "NULL"},    {false, false, "[0102030405]", "5"},
      {false, false, "''", "0"},         {true, false, "'abc'", "3"},
      {true, false, "N'ab'", "4"},       {true, false, "[0102030405]", "5"},
      {true, false, "NULL", "NULL"},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TnxSqlSimpleFunc> f;
    if (c.Octet) {
      f = std::make_unique<TnxSqlsfOctetLen>(nullptr);
    } else {
      // Kept under its concrete type until SetOctets has been called, as f only knows the common
      // base class; ownership then moves to f.
      auto length = std::make_unique<TnxSqlsfCharLen>(nullptr);
      length->SetOctets(c.UsingOctets);
      f = std::move(length);
    }
    f->SetArg(0, E(f.get(), c.Argument));
    EXPECT_EQ(Run(*f), c.Expected) << c.Octet << " " << c.UsingOctets << " " << c.Argument;
    // The length functions insist on a 32-bit integer result and refuse even the 64-bit one,
    // unlike CAST, which accepts other numeric types.
    EXPECT_EQ(ErrorText([&] { f->CheckResultType(&Context, nxtInt32); }), "");
    EXPECT_NE(ErrorText([&] { f->CheckResultType(&Context, nxtInt64); }), "");
  }
  TnxSqlsfCharLen length(nullptr);
  length.SetArg(0, E(&length, "N'ab'"));
  length.SetOctets(true);
  EXPECT_EQ(length.GetSqlText(), u" CHAR_LENGTH(N'ab' USING OCTETS )");
  TnxSqlsfOctetLen octets(nullptr);
  octets.SetArg(0, E(&octets, "'ab'"));
  EXPECT_EQ(octets.GetSqlText(), u" OCTET_LENGTH('ab')");
  // Writes each node to bytes and reads it back. The first one has USING OCTETS set, so the trip
  // also covers a node with that option on.
  for (const TnxSqlNode* node : std::vector<const TnxSqlNode*>{&length, &octets}) {
    const TBytes bytes = WriteTree(*node);
    EXPECT_TRUE(ReadTree(bytes)->Equals(node));
  }
}

TEST_F(nxsqlsfCast, TextEqualityAndStreams) {
  // The expected text takes the type's spelling from nxSqlFieldTypeToSqlText, so this checks how
  // CAST puts its parts together and not how a type is written.
  auto cast = Cast("'12'", nxtNullString, 10);
  EXPECT_EQ(cast->GetSqlText(), u" CAST('12' AS " +
                                    AnsiToWide(nxSqlFieldTypeToSqlText(nxtNullString, 0, 10)) +
                                    u" )");
  auto none = Cast("", nxtInt32);
  // The two blanks before INT are right: CAST writes one after AS and the type's text brings its
  // own.
  EXPECT_EQ(none->GetSqlText(), u" CAST(NULL AS  INT )");

  const TBytes bytes = WriteTree(*cast);
  // Comparing with stored bytes pins the stream layout itself. A round trip alone would still pass
  // if writer and reader changed in the same way.
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", "cast_to_varchar.hex")));
  EXPECT_TRUE(ReadTree(bytes)->Equals(cast.get()));
  EXPECT_TRUE(ReadTree(WriteTree(*none))->Equals(none.get()));
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  // Each value overwrites the four bytes at offset 18 (1 + 4 + 1 + 12) in a fresh copy of the good
  // stream, and the reader must refuse it. The offset follows the stream layout and has to move
  // with it.
  for (int32_t bad : {31, -1, 255}) {
    TBytes damaged = bytes;
    std::memcpy(damaged.data() + 1 + 4 + 1 + 12, &bad, 4);
    EXPECT_EQ(ErrorText([&] { ReadTree(damaged); }), incompatible) << bad;
  }
  // Tries every proper prefix, from no bytes to one byte short. Each must end in the reader's
  // incompatible error and not in a partly read tree.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); }),
              incompatible)
        << n;

  // Locale and code page names take part in equality (ignoring case) but
  // are not streamed.
  auto a = Cast("1", nxtNullString, 5);
  auto b = Cast("1", nxtNullString, 5);
  a->LocaleName.Set("German");
  b->LocaleName.Set("german");
  EXPECT_TRUE(a->Equals(b.get()));
  b->CodePageName.Set("1252");
  EXPECT_FALSE(a->Equals(b.get()));
  // The tree read back equals a cast that never had a locale name, which shows that the name was
  // left out of the stream.
  EXPECT_TRUE(ReadTree(WriteTree(*a))->Equals(Cast("1", nxtNullString, 5).get()));
  // Unlike the stream, a clone has to keep the locale name, because the name counts in the
  // comparison.
  EXPECT_TRUE(a->Clone(nullptr)->Equals(a.get()));
  b->Size = 6;
  EXPECT_FALSE(Cast("1", nxtNullString, 5)->Equals(b.get()));
}

// Random texts of digits, signs, separators, dates and words cast to every
// target: a value, or one of CAST's own errors or a conversion error.
TEST_F(nxsqlsfCast, RandomTextsToEveryTarget) {
  const uint32_t seed = Seed();
  // Puts the seed into any failure message, so that a failing run can be repeated.
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const char* const pieces[] = {"0", "1", "9", "-", "+", ".", ",", " ", "e", "'", ":",
                                "2020-01-02", "10:11:12", "TRUE", "false", "x", "99999999999",
                                "1e400", "nan", "inf", "\xe9"};
  const int rounds = std::getenv("NX_LONG") ? 200000 : 5000;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    // Joins zero to five pieces, so chance builds both valid and broken texts: "1", "e", "9" make
    // the number 1e9, while "-", "-" make nothing that converts.
    for (int n = int(random() % 6); n > 0; --n) text += pieces[random() % std::size(pieces)];
    TnxSqlsfCast cast(nullptr);
    // The added one includes the last field type, so types that CAST does not support are drawn as
    // well and must answer with its invalid cast error.
    cast.TargetType = TnxFieldType(random() % (nxtLastFieldType + 1));
    // Size runs from 0 to 11 and Decimals from 0 to 3, so scales that are not below the precision
    // come up too; that is why the precision message is among the known errors.
    cast.Size = int32_t(random() % 12);
    cast.Decimals = int32_t(random() % 4);
    try {
      const Variant value = cast.Convert(Variant(text), nxtNullString);
      // A size of 0 means no limit, so the length is checked only for larger ones. It is counted
      // in wide characters, not bytes.
      if (nxSqlIsStringType(cast.TargetType) && cast.Size > 0) {
        ASSERT_LE(int32_t(value.AsWideString().size()), cast.Size) << text;
      }
    } catch (const EnxBcdOverflow&) {
    } catch (const EConvertError&) {
    } catch (const std::exception& e) {
      const std::string message = e.what();
      bool allowed = false;
      // A message passes if it contains one of these texts anywhere, so "Invalid cast" also covers
      // the longer string truncation error.
      for (const char* known : {"Error in statement: Invalid cast", "Range error while casting: ",
                                "DECIMAL precision must be greater than scale",
                                "Error in statement: Cast error: The string ", "Integer overflow",
                                "Invalid floating point operation"})
        allowed = allowed || message.find(known) != std::string::npos;
      ASSERT_TRUE(allowed) << "'" << text << "' as " << int(cast.TargetType) << ": " << message;
    }
  }
}

}  // namespace
}  // namespace nx::test
