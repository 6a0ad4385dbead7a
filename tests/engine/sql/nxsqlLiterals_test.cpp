// Literal nodes: value, type, size, SQL text and stream round trip per
// class, their errors, interval arithmetic, and NONSTRICTASSIGNMENT through
// a real session.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HexFixture.h"
#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "engine/server/ServerSessionSupport.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlLiterals.h"
#include "nxsqlDatabaseProxy.h"

namespace nx::test {
namespace {

// GoogleTest builds a new fixture object for each test, so Classes comes to life before the test
// body and is destroyed after it. Nodes, streams and copies made inside a test live within that
// span.
class nxsqlLiterals : public ::testing::Test {
protected:
  TSqlNodeClassesScope Classes;
};

// The error text of Action, or "" when it passes.
std::string ErrorOf(const std::function<void()>& action) {
  // An empty result is the sign of success, so an exception with an empty message would count as a
  // pass. Something thrown that does not derive from std::exception is not caught here and leaves
  // the function.
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Written and read back: equal, same SQL text, same value.
void ExpectRoundTrip(TnxSqlLiteral& literal) {
  // The literal must convert without a context, because GetValue gets nullptr below. Texts that do
  // not convert are compared by error instead, in StreamKeepsTextsThatDoNotConvert.
  const TBytes bytes = WriteTree(literal);
  auto copy = ReadTree(bytes);
  auto* read = dynamic_cast<TnxSqlLiteral*>(copy.get());
  // This leaves only this helper when it fails. The calling test goes on with its next statement
  // or case.
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Equals(&literal)) << literal.ClassName();
  EXPECT_EQ(read->GetSqlText(), literal.GetSqlText());
  Variant a, b;
  literal.GetValue(nullptr, a);
  read->GetValue(nullptr, b);
  EXPECT_TRUE(VarSameValue(a, b)) << literal.ClassName();
  // Every shorter stream is damaged.
  for (size_t n = 0; n < bytes.size(); ++n) {
    try {
      ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n)));
      ADD_FAILURE() << literal.ClassName() << " read from " << n << " bytes";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498);
    }
  }
}

// The text is handed over as the literal class expects it. Date, time, blob, GUID and interval
// texts still carry their quotes or brackets, while string and Unicode texts come without the
// outer quotes but with inner ones doubled, as in It''s. The result keeps the concrete type T, so
// a caller can set fields such as National or EscapeText before it becomes a plain TnxSqlLiteral.
template <class T>
std::unique_ptr<T> WithText(std::u16string text) {
  auto literal = std::make_unique<T>(nullptr);
  literal->SetText(std::move(text));
  return literal;
}

TEST_F(nxsqlLiterals, TextLiteralsTable) {
  struct TCase {
    // A factory rather than a literal: the cases array is const and copies its initialisers, which
    // a unique_ptr would not allow.
    std::function<std::unique_ptr<TnxSqlLiteral>()> Make;
    TnxFieldType Type;
    int32_t Size;
    Variant Value;
    std::u16string Sql;
  };
  // Dates are doubles with whole days before the point and the time of day as a fraction, so a
  // timestamp is the sum of EncodeDate and EncodeTime.
  const double aug31 = EncodeDate(2004, 8, 31);
  const TCase cases[] = {
      {[] { return WithText<TnxSqlDateLiteral>(u"'2004-02-29'"); }, nxtDate, 0,
       Variant::FromDateTime(EncodeDate(2004, 2, 29)), u" DATE '2004-02-29'"},
      {[] { return WithText<TnxSqlTimeLiteral>(u"'12:30:15.250'"); }, nxtTime, 0,
       Variant::FromDateTime(EncodeTime(12, 30, 15, 250)), u" TIME '12:30:15.250'"},
      {[] { return WithText<TnxSqlTimestampLiteral>(u"'2004-08-31 01:02:03'"); }, nxtDateTime, 0,
       Variant::FromDateTime(aug31 + EncodeTime(1, 2, 3, 0)), u" TIMESTAMP '2004-08-31 01:02:03'"},
      {[] { return WithText<TnxSqlFloatLiteral>(u"1.5e3"); }, nxtDouble, 4, Variant(1500.0), u"1.5e3"},
      {[] { return WithText<TnxSqlBlobLiteral>(u"'0A1B'"); }, nxtBlob, 2,
       Variant::FromBytes(TBytes{0x0A, 0x1B}), u"[0A1B]"},
      {[] { return WithText<TnxSqlBlobLiteral>(u"[ff00]"); }, nxtBlob, 2,
       Variant::FromBytes(TBytes{0xFF, 0x00}), u"[FF00]"},
      {[] { return WithText<TnxSqlGuidLiteral>(u"'{0a1b2c3d-0000-1111-2222-333344445555}'"); },
       nxtGuid, 0, Variant(u"{0A1B2C3D-0000-1111-2222-333344445555}"),
       u" GUID '{0A1B2C3D-0000-1111-2222-333344445555}'"},
      {[] { return WithText<TnxSqlStringLiteral>(u"It''s"); }, nxtNullString, 4, Variant(u"It's"),
       u"'It''s'"},
      {[] {
         auto l = WithText<TnxSqlStringLiteral>(u"\u65E5\u672C");
         // National turns the type from nxtNullString to nxtWideString and puts the N before the
         // quoted SQL text. The size is 2, one unit for each character.
         l->National = true;
         return l;
       },
       nxtWideString, 2, Variant(u"\u65E5\u672C"), u"N'\u65E5\u672C'"},
      {[] { return WithText<TnxSqlUnicodeLiteral>(u"a\\0041b"); }, nxtWideString, 3, Variant(u"aAb"),
       u"'aAb'"},
      {[] { return WithText<TnxSqlUnicodeLiteral>(u"\\+01F600\\\\"); }, nxtWideString, 3,
       Variant(u"\xD83D\xDE00\\"), u"'\xD83D\xDE00\\'"},
      {[] {
         auto l = WithText<TnxSqlUnicodeLiteral>(u"x!0041''");
         // The escape character is given with its quotes, as it would stand in SQL. With it
         // x!0041'' reads as x, then U+0041 which is A, then one quote: three units. The SQL text
         // is built from that value, so the escape is gone and only the quote is doubled again.
         l->EscapeText = u"'!'";
         return l;
       },
       nxtWideString, 3, Variant(u"xA'"), u"'xA'''"},
  };
  for (const TCase& c : cases) {
    auto literal = c.Make();
    SCOPED_TRACE(literal->ClassName());
    Variant value;
    literal->GetValue(nullptr, value);
    EXPECT_TRUE(VarSameValue(value, c.Value)) << VarToStr(value);
    EXPECT_EQ(literal->GetFieldType(nullptr), c.Type);
    EXPECT_EQ(literal->GetSize(nullptr), c.Size);
    EXPECT_EQ(literal->GetSqlText(), c.Sql);
    // A type check changes nothing: quotes are undone once.
    literal->CheckTargetType(c.Type);
    // The value is fetched a second time because CheckTargetType and the first GetValue both ran
    // on this same object. A conversion that rewrote the stored text would show up here.
    Variant again;
    literal->GetValue(nullptr, again);
    EXPECT_TRUE(VarSameValue(again, c.Value));
    ExpectRoundTrip(*literal);
  }
}

TEST_F(nxsqlLiterals, StringFromTokensKeepsWideCharacters) {
  // Two adjacent string tokens form one value with nothing between them, in the order they are
  // added. The blank between them takes no place in the token list, so the second string is token
  // 1.
  TScan scan = ScanSql(u"'It''s' '\u65E5\u672C'");
  ASSERT_TRUE(scan.Ok);
  TnxSqlStringLiteral literal(nullptr);
  literal.AddToken(scan.List->GetToken(0));
  literal.AddToken(scan.List->GetToken(1));
  Variant value;
  literal.GetValue(nullptr, value);
  EXPECT_EQ(value.WideRef(), u"It's\u65E5\u672C");
  EXPECT_EQ(literal.GetSqlText(), u"'It''s\u65E5\u672C'");
  // The stream keeps the doubled quote as written.
  const TBytes bytes = WriteTree(literal);
  // The copy is cast without a check below, so this relies on ReadTree giving back a literal.
  auto read = ReadTree(bytes);
  Variant readValue;
  static_cast<TnxSqlLiteral&>(*read).GetValue(nullptr, readValue);
  EXPECT_EQ(readValue.WideRef(), u"It's\u65E5\u672C");
  // Its SQL text scans back to the same value.
  TScan back = ScanSql(literal.GetSqlText());
  // GetSqlText writes one quoted string for the two tokens, so a single token is enough to rebuild
  // the value.
  ASSERT_TRUE(back.Ok);
  TnxSqlStringLiteral reparsed(nullptr);
  reparsed.AddToken(back.List->GetToken(0));
  Variant reparsedValue;
  reparsed.GetValue(nullptr, reparsedValue);
  EXPECT_EQ(reparsedValue.WideRef(), value.WideRef());
}

TEST_F(nxsqlLiterals, GoldenStreamOfAStringLiteral) {
  auto literal = WithText<TnxSqlStringLiteral>(u"a''");
  literal->National = true;
  const std::string name = "TnxSqlStringLiteral";
  // The name's length is held in one byte, 19 for this class, and the name follows without a
  // terminator. DamagedIntervalQualifiersAreIncompatible counts on the same head of 1 + 4 + 1
  // bytes plus the name.
  TBytes expected{0xFF, 1, 0, 0, 0, uint8_t(name.size())};
  expected.insert(expected.end(), name.begin(), name.end());
  // The text comes first: a four-byte count with the low byte first, here 3 UTF-16 units, then two
  // bytes for each unit. Both quotes are present because the text is stored as written, not as its
  // value. The last byte is National.
  const TBytes fields{3, 0, 0, 0, 'a', 0, '\'', 0, '\'', 0, 1};
  expected.insert(expected.end(), fields.begin(), fields.end());
  EXPECT_EQ(WriteTree(*literal), expected);
}

// Hand-written stream bytes per class: the literal writes them, reads them
// back equal with the same value and SQL text, and writes them again
// byte for byte.
TEST_F(nxsqlLiterals, GoldenStreamsPerClass) {
  struct TCase {
    // The name of the fixture under sql/streams, without the .hex ending that the loop adds.
    const char* File;
    std::function<std::unique_ptr<TnxSqlLiteral>()> Make;
  };
  const TCase cases[] = {
      {"literal_boolean_true",
       [] {
         auto l = std::make_unique<TnxSqlBooleanLiteral>(nullptr);
         l->Value = Variant(true);
         return l;
       }},
      {"literal_boolean_false",
       [] {
         auto l = std::make_unique<TnxSqlBooleanLiteral>(nullptr);
         l->Value = Variant(false);
         return l;
       }},
      {"literal_blob_strings", [] { return WithText<TnxSqlBlobLiteral>(u"'0A1B'"); }},
      {"literal_blob_bracketed", [] { return WithText<TnxSqlBlobLiteral>(u"[FF00]"); }},
      {"literal_date", [] { return WithText<TnxSqlDateLiteral>(u"'2004-02-29'"); }},
      {"literal_time", [] { return WithText<TnxSqlTimeLiteral>(u"'12:30:15.250'"); }},
      {"literal_timestamp",
       [] { return WithText<TnxSqlTimestampLiteral>(u"'2004-08-31 01:02:03'"); }},
      {"literal_guid",
       [] { return WithText<TnxSqlGuidLiteral>(u"'{0a1b2c3d-0000-1111-2222-333344445555}'"); }},
      {"literal_integer",
       [] {
         auto l = std::make_unique<TnxSqlIntegerLiteral>(nullptr);
         // This is above 4294967295, so a stream that kept only 32 bits of the value would not
         // match the fixture.
         l->Value = 5000000000;
         return l;
       }},
      {"literal_float", [] { return WithText<TnxSqlFloatLiteral>(u"1.5e3"); }},
      {"literal_interval",
       [] {
         auto l = WithText<TnxSqlIntervalLiteral>(u"'1-6'");
         // Qualifiers 1 and 2 are YEAR and MONTH, which makes the text one year and six months.
         // The sign is a field of its own and not part of the text.
         l->StartQualifier = 1;
         l->EndQualifier = 2;
         l->Negative = true;
         return l;
       }},
      {"literal_null", [] { return std::make_unique<TnxSqlNullLiteral>(nullptr); }},
      {"literal_unicode",
       [] {
         auto l = WithText<TnxSqlUnicodeLiteral>(u"x!0041''");
         l->EscapeText = u"'!'";
         return l;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const TBytes golden =
        nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", std::string(c.File) + ".hex"));
    // Without any bytes there is nothing to compare or read. The assertion ends the whole test, so
    // the cases after this one do not run either.
    ASSERT_FALSE(golden.empty());
    const auto literal = c.Make();
    EXPECT_EQ(WriteTree(*literal), golden);
    const auto read = ReadTree(golden);
    auto* readLiteral = dynamic_cast<TnxSqlLiteral*>(read.get());
    ASSERT_NE(readLiteral, nullptr);
    // Equality is asked from both sides, since each call runs on a different object and a
    // one-sided comparison could pass in only one direction.
    EXPECT_TRUE(readLiteral->Equals(literal.get()));
    EXPECT_TRUE(literal->Equals(readLiteral));
    EXPECT_EQ(readLiteral->GetSqlText(), literal->GetSqlText());
    Variant a, b;
    literal->GetValue(nullptr, a);
    readLiteral->GetValue(nullptr, b);
    EXPECT_TRUE(VarSameValue(a, b)) << VarToStr(a) << " / " << VarToStr(b);
    // Writing the copy again catches a field that was lost in reading but that Equals, the value
    // and the SQL text do not show.
    EXPECT_EQ(WriteTree(*readLiteral), golden);
  }
}

// A text that does not convert is still stored as written: read back equal,
// rewritten the same, and failing with the same error.
TEST_F(nxsqlLiterals, StreamKeepsTextsThatDoNotConvert) {
  const std::function<std::unique_ptr<TnxSqlLiteral>()> makers[] = {
      // U+00FF upper-cases outside 8 bits: the kept GUID text must not.
      [] { return WithText<TnxSqlGuidLiteral>(u"'{0a1b2c3d-000\u00FF-1111-2222-333344445555}'"); },
      // Quotes inside the kept GUID text stay.
      [] { return WithText<TnxSqlGuidLiteral>(u"'''''''"); },
      [] { return WithText<TnxSqlDateLiteral>(u"'2004-02-30'"); },
      [] { return WithText<TnxSqlBlobLiteral>(u"'0G'"); },
      [] { return WithText<TnxSqlIntervalLiteral>(u"'1x'"); },
  };
  for (const auto& make : makers) {
    const auto literal = make();
    SCOPED_TRACE(literal->ClassName());
    // Writing must succeed even though the value cannot be computed, so the stream may not depend
    // on a successful conversion.
    const TBytes bytes = WriteTree(*literal);
    const auto read = ReadTree(bytes);
    auto* readLiteral = dynamic_cast<TnxSqlLiteral*>(read.get());
    ASSERT_NE(readLiteral, nullptr);
    EXPECT_TRUE(readLiteral->Equals(literal.get()));
    EXPECT_EQ(WriteTree(*readLiteral), bytes);
    Variant value;
    const std::string error = ErrorOf([&] { literal->GetValue(nullptr, value); });
    // This has to be checked on its own. If the text did convert, both errors would be empty and
    // the comparison below would pass without testing anything.
    EXPECT_NE(error, "");
    EXPECT_EQ(ErrorOf([&] { readLiteral->GetValue(nullptr, value); }), error);
  }
}

TEST_F(nxsqlLiterals, ErrorsWithTheirTexts) {
  struct TCase {
    std::function<void()> Action;
    std::string Text;
  };
  // Several rows sit just past a limit. A time fraction needs three digits, so .25 fails where
  // .250 passes; '0A1' leaves a single digit without its pair; 1e999 is beyond a double; \+110000
  // is one above the last code point 10FFFF; \D800 is half a surrogate pair; \004 is one digit
  // short.
  const TCase cases[] = {
      {[] { Variant v; WithText<TnxSqlDateLiteral>(u"'2004-02-30'")->GetValue(nullptr, v); },
       "Error in statement: Syntax error in date literal"},
      {[] { Variant v; WithText<TnxSqlTimeLiteral>(u"'12:30:15.25'")->GetValue(nullptr, v); },
       "Error in statement: Syntax error in time literal"},
      {[] { Variant v; WithText<TnxSqlTimestampLiteral>(u"'2004-02-29T01:02:03'")->GetValue(nullptr, v); },
       "Error in statement: Syntax error in time stamp literal"},
      {[] { Variant v; WithText<TnxSqlBlobLiteral>(u"'0G'")->GetValue(nullptr, v); },
       "Invalid character in BLOB literal:G"},
      {[] { Variant v; WithText<TnxSqlBlobLiteral>(u"'0A1'")->GetValue(nullptr, v); },
       "Invalid character in BLOB literal:1"},
      {[] { Variant v; WithText<TnxSqlFloatLiteral>(u"1.5x")->GetValue(nullptr, v); },
       "Error in statement: Syntax error in float literal"},
      {[] { Variant v; WithText<TnxSqlFloatLiteral>(u"1e999")->GetValue(nullptr, v); },
       "Error in statement: Syntax error in float literal"},
      {[] {
         auto l = WithText<TnxSqlUnicodeLiteral>(u"a");
         // The plus sign also introduces the six-digit form, as in \+01F600, so it cannot be the
         // escape character. It is refused even though this text holds no escape at all.
         l->EscapeText = u"'+'";
         Variant v;
         l->GetValue(nullptr, v);
       },
       "Invalid Unicode escape character specified"},
      {[] {
         auto l = WithText<TnxSqlUnicodeLiteral>(u"a");
         l->EscapeText = u"'!!'";
         Variant v;
         l->GetValue(nullptr, v);
       },
       "A Unicode escape sequence must be a single character"},
      {[] { Variant v; WithText<TnxSqlUnicodeLiteral>(u"\\+110000")->GetValue(nullptr, v); },
       "Syntax error in Unicode escape sequence"},
      {[] { Variant v; WithText<TnxSqlUnicodeLiteral>(u"\\D800")->GetValue(nullptr, v); },
       "Syntax error in Unicode escape sequence"},
      {[] { Variant v; WithText<TnxSqlUnicodeLiteral>(u"\\00G1")->GetValue(nullptr, v); },
       "Syntax error in Unicode escape sequence"},
      {[] { Variant v; WithText<TnxSqlUnicodeLiteral>(u"\\004")->GetValue(nullptr, v); },
       "Syntax error in Unicode escape sequence"},
      {[] { Variant v; WithText<TnxSqlGuidLiteral>(u"'{0a1b}'")->GetValue(nullptr, v); },
       "'{0A1B}' is not a valid GUID value"},
      {[] { TnxSqlNullLiteral(nullptr).GetFieldType(nullptr); },
       "Literal NULL cannot be used in this context"},
      {[] { WithText<TnxSqlStringLiteral>(u"x")->CheckTargetType(nxtInt32); },
       "Error in statement: Type mismatch"},
      {[] { WithText<TnxSqlDateLiteral>(u"'2004-01-01'")->CheckTargetType(nxtTime); },
       "Error in statement: Type mismatch"},
      {[] { WithText<TnxSqlStringLiteral>(u"x")->AddToDateTime(0); },
       "Error in statement: Internal error: Type Mismatch"},
      {[] {
         TnxSqlBooleanLiteral unknown(nullptr);
         // A null is accepted as the Value but cannot be written: the stream needs a true or
         // false, and the conversion to Boolean throws.
         unknown.Value = Variant::Null();
         WriteTree(unknown);
       },
       "Could not convert variant of type (Null) into type (Boolean)"},
  };
  for (const TCase& c : cases) {
    // Coded exceptions put the engine's name first.
    const std::string error = ErrorOf(c.Action);
    // The expected text must start the message or follow a ": " directly, so a match in the middle
    // of some other sentence fails. Text after it is allowed. The npos test comes before compare,
    // which would throw for a position past the end, and an action that threw nothing gives "" and
    // fails here.
    const size_t at = error.find(c.Text);
    EXPECT_TRUE(at == 0 || (at != std::string::npos && error.compare(at - 2, 2, ": ") == 0))
        << error;
  }
}

TEST_F(nxsqlLiterals, NullLiteralTypeOnlyWhereAllowed) {
  TnxSqlContext context(nullptr, 0);
  TnxSqlNullLiteral null(nullptr);
  // A context alone is not enough: the permission is off until it is set. Once allowed, a bare
  // NULL reports nxtBoolean.
  EXPECT_THROW(null.GetFieldType(&context), Exception);
  context.SetNullLiteralAllowed(true);
  EXPECT_EQ(null.GetFieldType(&context), nxtBoolean);
  EXPECT_EQ(null.GetSqlText(), u"NULL");
  // The round trip calls GetValue without a context, so a NULL has a value even where asking for
  // its type is an error.
  ExpectRoundTrip(null);
}

TEST_F(nxsqlLiterals, StringLocaleIsTheContextsDefault) {
  // Declared before the context, so it is destroyed after it. The literal returns this very
  // descriptor, which is why the pointers are compared.
  auto locale = TnxLocaleDescriptor::Create();
  TnxSqlContext context(locale.get(), 0);
  auto literal = WithText<TnxSqlStringLiteral>(u"x");
  EXPECT_EQ(literal->GetLocale(&context), locale.get());
  EXPECT_EQ(literal->GetLocale(nullptr), nullptr);
  EXPECT_EQ(WithText<TnxSqlDateLiteral>(u"'2004-01-01'")->GetLocale(&context), nullptr);
}

TEST_F(nxsqlLiterals, BooleanAndIntegerLiterals) {
  TnxSqlBooleanLiteral truth(nullptr);
  truth.Value = Variant(true);
  EXPECT_EQ(truth.GetSqlText(), u" TRUE");
  ExpectRoundTrip(truth);
  truth.Value = Variant(false);
  EXPECT_EQ(truth.GetSqlText(), u" FALSE");
  // The value is the last byte of a boolean literal's stream, and 0 stands for false.
  EXPECT_EQ(WriteTree(truth).back(), 0);
  struct TCase { int64_t Value; TnxFieldType Type; };
  // The 32-bit range is symmetric here: 2147483647 and -2147483647 are nxtInt32, while -2147483648
  // is already nxtInt64 although it would fit in 32 bits. The variant is varInt64 in all four
  // cases, whatever the field type says.
  for (const TCase& c : {TCase{2147483647, nxtInt32}, TCase{2147483648, nxtInt64},
                         TCase{-2147483647, nxtInt32}, TCase{-2147483648LL, nxtInt64}}) {
    TnxSqlIntegerLiteral literal(nullptr);
    literal.Value = c.Value;
    EXPECT_EQ(literal.GetFieldType(nullptr), c.Type) << c.Value;
    Variant v;
    literal.GetValue(nullptr, v);
    EXPECT_EQ(v.VarType(), varInt64);
    ExpectRoundTrip(literal);
  }
  TnxSqlIntegerLiteral five(nullptr);
  five.Value = 5;
  EXPECT_EQ(five.GetSqlText(), u" 5");
  EXPECT_NO_THROW(five.CheckTargetType(nxtCurrency));
  EXPECT_NO_THROW(five.CheckTargetType(nxtWideString));
  EXPECT_THROW(five.CheckTargetType(nxtDate), Exception);
}

TEST_F(nxsqlLiterals, IntervalArithmetic) {
  struct TCase {
    std::u16string Text;
    // Qualifiers run from 1 for YEAR through MONTH, DAY, HOUR and MINUTE to 6 for SECOND. An End
    // of 0 means a single field, so '90' with 5 and 0 is ninety minutes.
    uint8_t Start, End;
    bool Negative;
    double From, To;
  };
  const double aug31 = EncodeDate(2004, 8, 31), jan1 = EncodeDate(2004, 1, 1);
  // Month amounts keep the day where the target month has it and otherwise take its last day. From
  // 31 August 2004, 18 months on is 28 February 2006, 18 months back is 28 February 2003, and
  // three months on is 30 November. The negative '1:30' from 1 January gives 22:30 on the day
  // before.
  const TCase cases[] = {
      {u"'1-6'", 1, 2, false, aug31, EncodeDate(2006, 2, 28)},
      {u"'1-6'", 1, 2, true, aug31, EncodeDate(2003, 2, 28)},
      {u"'2 03:04:05'", 3, 6, false, jan1, jan1 + 2 + EncodeTime(3, 4, 5, 0)},
      {u"'3'", 2, 0, false, aug31, EncodeDate(2004, 11, 30)},
      {u"'90'", 5, 0, false, jan1, jan1 + EncodeTime(1, 30, 0, 0)},
      {u"'1:30'", 4, 5, true, jan1, jan1 - 1 + EncodeTime(22, 30, 0, 0)},
      {u"'2 5'", 3, 4, false, jan1, jan1 + 2 + EncodeTime(5, 0, 0, 0)},
  };
  for (const TCase& c : cases) {
    auto literal = WithText<TnxSqlIntervalLiteral>(c.Text);
    literal->StartQualifier = c.Start;
    literal->EndQualifier = c.End;
    literal->Negative = c.Negative;
    // Day fractions such as 1/24 are not exact in a double, hence the tolerance. 1e-9 of a day is
    // about 0.09 milliseconds, less than the finest step of a time literal.
    EXPECT_NEAR(literal->AddToDateTime(c.From), c.To, 1e-9) << int(c.Start) << "," << int(c.End);
    // Months are clamped to the month's end, so only day-time amounts undo.
    if (c.Start >= 3) {
      // Going back from 30 November by three months would give 30 August, not the 31 August it
      // started from.
      EXPECT_NEAR(literal->SubtractFromDateTime(c.To), c.From, 1e-9) << int(c.Start) << "," << int(c.End);
    }
    ExpectRoundTrip(*literal);
  }
  auto yearToMonth = WithText<TnxSqlIntervalLiteral>(u"'1-6'");
  // StartQualifier is left alone, and the expected text shows that it begins as YEAR.
  yearToMonth->EndQualifier = 2;
  yearToMonth->Negative = true;
  EXPECT_EQ(yearToMonth->GetSqlText(), u" INTERVAL - '1-6' YEAR TO MONTH");
}

TEST_F(nxsqlLiterals, IntervalErrors) {
  struct TCase {
    std::u16string Text;
    uint8_t Start, End;
    double From;
    std::string Error;
  };
  // The first rows lack a separator their qualifiers call for, or name them in reverse order as
  // with 2 and 1. The last two parse well but leave the calendar: 8000 years after 2004 is the
  // year 10004, and 3000000 days are more than 8200 years, both past 9999.
  const TCase cases[] = {
      {u"'2:30'", 4, 6, 0, "Error in statement: Syntax error in interval literal: \":\" expected"},
      {u"'16'", 1, 2, 0, "Error in statement: Syntax error in interval literal: \"-\" expected"},
      {u"'2'", 3, 4, 0, "Error in statement: Syntax error in interval literal: \" \" expected"},
      {u"'1'", 2, 1, 0, "Error in statement: Syntax error in interval literal"},
      {u"'123456789012'", 3, 0, 0, "Error in statement: Syntax error in interval literal"},
      {u"'1x'", 3, 0, 0, "Invalid character in interval literal:x"},
      {u"'8000'", 1, 0, EncodeDate(2004, 1, 1), "Error in statement: Interval arithmetic result out of range"},
      {u"'3000000'", 3, 0, EncodeDate(2004, 1, 1), "Error in statement: Interval arithmetic result out of range"},
  };
  for (const TCase& c : cases) {
    auto literal = WithText<TnxSqlIntervalLiteral>(c.Text);
    literal->StartQualifier = c.Start;
    literal->EndQualifier = c.End;
    const std::string error = ErrorOf([&] { literal->AddToDateTime(c.From); });
    // Only the start of the message is compared, so the rows without a detail also accept a longer
    // text that begins the same way.
    EXPECT_EQ(error.substr(0, c.Error.size()), c.Error) << error;
  }
}

TEST_F(nxsqlLiterals, DamagedIntervalQualifiersAreIncompatible) {
  auto literal = WithText<TnxSqlIntervalLiteral>(u"'1'");
  TBytes bytes = WriteTree(*literal);
  // The offset of the first byte after the node's head, which is 27 for this class name of 21
  // characters. A change to the head's layout must be followed here, or the wrong byte is damaged.
  const size_t fields = 1 + 4 + 1 + literal->ClassName().size();
  bytes[fields + 4] = 9;  // the start qualifier
  try {
    ReadTree(bytes);
    FAIL();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15498);
  }
}

// Classes is declared before World, so it is built first and destroyed last, and covers the whole
// life of the server world.
class nxsqlLiteralsSession : public ::testing::Test {
protected:
  TSqlNodeClassesScope Classes;
  TServerWorld World;
};

TEST_F(nxsqlLiteralsSession, IntegerToBooleanNeedsNonStrictAssignment) {
  TnxServerDatabase* database = World.Database();
  ASSERT_NE(database, nullptr);
  TnxSqlDatabaseProxy proxy(*database);
  TnxTestStatement statement(nullptr);
  auto* literal = new TnxSqlIntegerLiteral(&statement);
  // The statement owns the literal from here on, and the raw pointer stays valid as long as Child
  // is not replaced. The literal was built with the statement as its parent, and through it
  // reaches the proxy set below.
  statement.Child.reset(literal);
  literal->Value = 1;
  const std::string detail =
      "Error in statement: Type mismatch(Boolean is not compatible with integer. Use "
      "NONSTRICTASSIGNMENT option for query if needed.)";
  // No proxy: no option.
  EXPECT_EQ(ErrorOf([&] { literal->CheckTargetType(nxtBoolean); }), detail);
  // The same literal is checked after each change, so the answer must be looked up anew on each
  // call. With the proxy in place but the option never set, the check still refuses: strict is the
  // default.
  statement.SetDatabaseProxy(&proxy);
  EXPECT_EQ(ErrorOf([&] { literal->CheckTargetType(nxtBoolean); }), detail);
  ASSERT_EQ(database->ServerSession().DoSetOption("NONSTRICTASSIGNMENT", "0"), 0);
  EXPECT_EQ(ErrorOf([&] { literal->CheckTargetType(nxtBoolean); }), detail);
  ASSERT_EQ(database->ServerSession().DoSetOption("NONSTRICTASSIGNMENT", "1"), 0);
  EXPECT_EQ(ErrorOf([&] { literal->CheckTargetType(nxtBoolean); }), "");
}

}  // namespace
}  // namespace nx::test
