/*
 * Runs filter byte code against records and checks which ones pass. Hand-built trees test the
 * interpreter operator by operator; texts through TExprParser and searches through
 * BuildSearchExpression test that the datasets' own output means the same to it. In both cases the
 * bytes go through CreateFromExpression, which checks the structure and takes a copy, then into an
 * engine that must be activated before it decides anything. The rest feeds in damaged buffers and
 * stream blocks, which have to be refused, and one bad buffer goes straight to the interpreter.
 */
#include "nxsdFilterEngineSimpleExpression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/IcuGuards.h"
#include "ClientDataSet.h"
#include "DBCommon.h"
#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "engine/dictionary/FilterTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"

namespace nx::test {
namespace {

// Field numbers (from 1) of the test record.
enum : uint16_t {
  // Field nodes count from 1 and the source from 0, hence the "- 1" in SetUp. The order must match
  // the Source.Add calls there, or a case reads another field.
  fInt = 1,
  fDouble,
  fText,
  fWide,
  fDate,
  fBool,
  fGuid,
  fNullInt,
  fNullText,
  fBytes,
  fCurrency,
  fDateTime,
  fExtended,
  fShort,  // last: its bytes end the field data
};

// In the text form the first three groups read low byte first and the rest in memory order; the
// case "guid text" depends on it.
const uint8_t kGuid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                           0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78};

TBytes Utf16(std::u16string_view s) {
  // The two extra bytes stay zero and end the text. Five characters give 5 * 2 + 2 = 12 bytes, the
  // full length of field W.
  TBytes bytes(s.size() * 2 + 2, 0);
  std::memcpy(bytes.data(), s.data(), s.size() * 2);
  return bytes;
}

// Eight bytes of significand, then two of sign and exponent. The value is significand / 2^63 *
// 2^(exponent - 16383), so 0xC000000000000000 with 16383 is 1.5.
TBytes Extended(uint64_t significand, uint16_t signExponent) {
  TBytes bytes = BytesOf(significand);
  const TBytes high = BytesOf(signExponent);
  bytes.insert(bytes.end(), high.begin(), high.end());
  return bytes;
}

class SimpleExpressionFilter : public ::testing::Test {
protected:
  void SetUp() override {
    // Fixes the meaning of 8-bit text, so the text cases do not depend on the machine's own code
    // page.
    SetDefaultCodePage(1252);
    Source.Add("I", nxtInt32, 10, 4);
    Source.Add("D", nxtDouble, 0, 8);
    Source.Add("S", nxtNullString, 10, 11);
    Source.Add("W", nxtWideString, 5, 12);
    Source.Add("DT", nxtDate, 0, 4);
    Source.Add("B", nxtBoolean, 0, 1);
    Source.Add("G", nxtGuid, 0, 16);
    Source.Add("NI", nxtInt32, 10, 4);
    Source.Add("NS", nxtNullString, 10, 11);
    Source.Add("BA", nxtByteArray, 4, 4);
    Source.Add("C", nxtCurrency, 18, 8);
    Source.Add("TS", nxtDateTime, 0, 8);
    Source.Add("E", nxtExtended, 0, 10);
    Source.Add("SS", nxtShortString, 3, 4);
    // The record is made once all fields are there, as their lengths decide its size.
    Record = Source.NewRecord();
    Source.SetBytes(Record, fInt - 1, BytesOf<int32_t>(42));
    // This sum is 0.30000000000000004 in binary floating point, not 0.3, so equality with 0.3
    // needs the tolerance.
    Source.SetBytes(Record, fDouble - 1, BytesOf(0.1 + 0.2));
    Source.SetBytes(Record, fText - 1, TBytes{'x', 'a', 'b', 'y', 0});
    Source.SetBytes(Record, fWide - 1, Utf16(u"\u03A9mega"));
    Source.SetBytes(Record, fDate - 1, BytesOf<int32_t>(693594));
    Source.SetBytes(Record, fBool - 1, TBytes{1});
    Source.SetBytes(Record, fGuid - 1, TBytes(std::begin(kGuid), std::end(kGuid)));
    Source.SetNull(Record, fNullInt - 1, true);
    Source.SetNull(Record, fNullText - 1, true);
    Source.SetBytes(Record, fBytes - 1, TBytes{1, 2, 3, 4});
    Source.SetBytes(Record, fCurrency - 1, BytesOf<int64_t>(12345));  // 1.2345
    // A date-time counts milliseconds, 86400000 to the day. The half day is 43200000 ms, the noon
    // that the "timestamp = noon" case compares with, on the same day as DT.
    Source.SetBytes(Record, fDateTime - 1, BytesOf(693594.5 * 86400000.0));
    // 1.5 as 10-byte floating point: significand 0xC000..., exponent 16383.
    Source.SetBytes(Record, fExtended - 1, Extended(0xC000000000000000ull, 16383));
    Source.SetBytes(Record, fShort - 1, TBytes{3, 'a', 'b', 'c'});
  }

  // Goes through CreateFromExpression, so a tree that encodes into a malformed buffer throws here
  // and does not pass for a plain false.
  bool Run(const TNode& root, bool active = true) {
    const TBytes bytes = Expr(root);
    auto descriptor = TnxSimpleExpressionFilterDescriptor::CreateFromExpression(bytes.data(),
                                                                                bytes.size());
    TnxSimpleExpressionFilterEngine engine(descriptor.get(), &Source);
    if (active) {
      EXPECT_EQ(engine.Activate(nullptr), 0);
    }
    return engine.Evaluate(Record.data());
  }

  // Members are constructed before SetUp runs, so the guard is in place when the default code page
  // changes.
  TDefaultCodePageGuard CodePage;
  TTestFieldsSource Source;
  TBytes Record;
};

struct TExpressionCase {
  const char* Name;
  TNode Root;
  bool Expected;
};

// Comparison results follow from the families of the operands. A null sorts before a value and
// equals another null, so null < 0 is true. Numbers compare across integer and floating types.
// Operands of unrelated families give false even for <>, so 42 <> '42' is false just as 42 = '42'
// is.
TEST_F(SimpleExpressionFilter, EvaluatesTheCasesOfEachFamily) {
  const auto f = [](uint16_t n) { return Field(n); };
  // Compare builds a node that also carries a partial length and a case flag. With partial 3, xaby
  // and xabQQ match on xab. A date meeting a time counts as midnight, so it equals time 0 and is
  // below 1000 ms. A currency holds ten-thousandths, so its stored integer is divided by 10000
  // before it meets a float.
  const TExpressionCase cases[] = {
      // nulls sort first and equal each other
      {"null = null", Compare(nxCANEq, f(fNullInt), f(fNullText)), true},
      {"null > constant", Compare(nxCANGt, f(fNullInt), Int32(0)), false},
      {"null < constant", Compare(nxCANLt, f(fNullInt), Int32(0)), true},
      {"constant > null", Binary(nxCANGt, Int32(0), f(fNullInt)), true},
      {"is blank of null", Unary(nxCANIsBlank, f(fNullInt)), true},
      {"not blank of value", Unary(nxCANNotBlank, f(fInt)), true},
      // integers, and integers meeting floating point
      {"int =", Binary(nxCANEq, f(fInt), Int32(42)), true},
      {"int <> ", Binary(nxCANNe, f(fInt), Int32(42)), false},
      {"int >= int64", Binary(nxCANGe, f(fInt), Const(nxCANInt64, BytesOf<int64_t>(42))), true},
      {"int < uint32", Binary(nxCANLt, f(fInt), Const(nxCANUInt32, BytesOf<uint32_t>(0xFFFFFFFF))), true},
      {"int = 42.0", Binary(nxCANEq, f(fInt), Float(42.0)), true},
      {"int < 42.5", Binary(nxCANLt, f(fInt), Float(42.5)), true},
      {"int = 42.5", Binary(nxCANEq, f(fInt), Float(42.5)), false},
      // floating point tolerance
      {"0.1 + 0.2 = 0.3", Binary(nxCANEq, f(fDouble), Float(0.3)), true},
      {"0.1 + 0.2 < 0.3000001", Binary(nxCANLt, f(fDouble), Float(0.3000001)), true},
      {"currency = 1.2345", Binary(nxCANEq, f(fCurrency), Float(1.2345)), true},
      {"extended = 1.5", Binary(nxCANEq, f(fExtended), Float(1.5)), true},
      {"1.5 (10 bytes) = extended",
       Binary(nxCANEq, Const(nxCANFloat10, Extended(0xC000000000000000ull, 16383)), f(fExtended)),
       true},
      // dates against times and time stamps
      {"date = time 0", Binary(nxCANEq, f(fDate), Const(nxCANTime, BytesOf<int32_t>(0))), true},
      {"date < time 1 s", Binary(nxCANLt, f(fDate), Const(nxCANTime, BytesOf<int32_t>(1000))), true},
      {"date = date", Binary(nxCANEq, f(fDate), Const(nxCANDate, BytesOf<int32_t>(693594))), true},
      {"date < next day", Binary(nxCANLt, f(fDate), Const(nxCANDate, BytesOf<int32_t>(693595))), true},
      {"timestamp = noon", Binary(nxCANEq, f(fDateTime), Const(nxCANTime, BytesOf<int32_t>(43200000))), true},
      {"timestamp > date", Binary(nxCANGt, f(fDateTime), f(fDate)), true},
      // Booleans
      {"bool = true", Binary(nxCANEq, f(fBool), Bool(true)), true},
      {"false < bool", Binary(nxCANLt, Bool(false), f(fBool)), true},
      // text
      {"like ab in xaby", Compare(nxCANLike, f(fText), Str("ab")), true},
      {"like ba in xaby", Compare(nxCANLike, f(fText), Str("ba")), false},
      {"like AB ignoring case", Compare(nxCANLike, f(fText), Str("AB"), 0, true), true},
      {"like AB with case", Compare(nxCANLike, f(fText), Str("AB")), false},
      {"like % is literal", Compare(nxCANLike, f(fText), Str("a%")), false},
      {"= exact", Compare(nxCANEq, f(fText), Str("xaby")), true},
      {"= longer", Compare(nxCANEq, f(fText), Str("xabyz")), false},
      {"= XABY with case", Compare(nxCANEq, f(fText), Str("XABY")), false},
      {"= XABY ignoring case", Compare(nxCANEq, f(fText), Str("XABY"), 0, true), true},
      {"partial 3", Compare(nxCANEq, f(fText), Str("xabQQ"), 3), true},
      {"partial 3 differs", Compare(nxCANEq, f(fText), Str("xaQQQ"), 3), false},
      {"text < later text", Compare(nxCANLt, f(fText), Str("y")), true},
      {"short string room", Compare(nxCANEq, f(fShort), Str("abc")), true},
      {"guid text", Compare(nxCANEq, f(fGuid), Str("{12345678-1234-5678-9ABC-DEF012345678}")), true},
      // wide text stays wide: the omega has no 8-bit form in 1252
      {"wide = ?mega", Compare(nxCANEq, f(fWide), Str("?mega")), false},
      {"wide like mega", Compare(nxCANLike, f(fWide), Str("mega")), true},
      {"wide like MEGA ignoring case", Compare(nxCANLike, f(fWide), Str("MEGA"), 0, true), true},
      {"wide partial 1", Compare(nxCANEq, f(fWide), Const(nxCANZString, TBytes{'?', 0}), 1), false},
      // raw bytes: the shorter length decides
      {"bytes = prefix", Binary(nxCANEq, f(fBytes), Const(99, TBytes{1, 2})), true},
      {"bytes > 1 2 2", Binary(nxCANGt, f(fBytes), Const(99, TBytes{1, 2, 2})), true},
      // operands of unrelated families do not compare
      {"int = text", Binary(nxCANEq, f(fInt), Str("42")), false},
      {"int <> text", Binary(nxCANNe, f(fInt), Str("42")), false},
      {"text = int", Binary(nxCANEq, f(fText), Int32(1)), false},
      // logic
      {"and", Binary(nxCANAnd, Binary(nxCANEq, f(fInt), Int32(42)), Binary(nxCANEq, f(fBool), Bool(true))), true},
      {"and false", Binary(nxCANAnd, Continue(1), Continue(0)), false},
      {"or", Binary(nxCANOr, Continue(0), Binary(nxCANEq, f(fInt), Int32(42))), true},
      {"not of false", Unary(nxCANNot, Binary(nxCANEq, f(fInt), Int32(1))), true},
      {"not of true", Unary(nxCANNot, Binary(nxCANEq, f(fInt), Int32(42))), false},
      {"continue 0", Continue(0), false},
      {"conditions do not compare", Binary(nxCANEq, Continue(1), Continue(1)), false},
      {"condition against a value", Compare(nxCANLe, Binary(nxCANEq, f(fInt), Int32(42)), Int32(1)), false},
      {"continue 7", Continue(7), true},
      {"unknown operator", Binary(77, f(fInt), Int32(42)), false},
      {"unknown class", TNode{9, 0, {}, {}, 0, 0, {}}, false},
      {"field number 0", Compare(nxCANEq, Field(0), Int32(42)), false},
      {"field beyond the source", Compare(nxCANEq, Field(99), Int32(42)), false},
  };
  for (const TExpressionCase& c : cases) EXPECT_EQ(Run(c.Root), c.Expected) << c.Name;
}

TEST_F(SimpleExpressionFilter, InactiveOrEmptyAcceptsEveryRecord) {
  // An active engine refuses with Continue(0), so true here can come only from being inactive.
  EXPECT_TRUE(Run(Continue(0), false));
  TnxSimpleExpressionFilterDescriptor empty;
  TnxSimpleExpressionFilterEngine engine(&empty, &Source);
  engine.Activate(nullptr);
  EXPECT_TRUE(engine.Evaluate(Record.data()));
}

TEST_F(SimpleExpressionFilter, ShortStringIsCutToTheFieldsRoom) {
  // A damaged length byte claims 200 characters in a field of 3.
  Record[size_t(Source.Fields[fShort - 1].Offset)] = 200;
  // Taken at its word, the length would reach far past the record's field data, since SS is the
  // last field. Cut to 3, the text is abc again.
  EXPECT_TRUE(Run(Compare(nxCANEq, Field(fShort), Str("abc"))));
}

TEST_F(SimpleExpressionFilter, EngineHoldsItsFieldsSource) {
  {
    // The inner block ends the engine's life before the second count is read.
    TnxSimpleExpressionFilterDescriptor empty;
    TnxSimpleExpressionFilterEngine engine(&empty, &Source);
    EXPECT_EQ(Source.Refs, 1);
    EXPECT_EQ(engine.FieldsSource(), &Source);
  }
  EXPECT_EQ(Source.Refs, 0);
}

// ------------------------------------------- filter texts and searches

// The datasets' byte code, from a Filter text or a search, run by this
// interpreter over a few records: the keys each expression keeps.
class ParsedFilter : public ::testing::Test {
protected:
  void SetUp() override {
    SetDefaultCodePage(1252);
    // Must come before the changes below; TearDown puts these settings back for the tests that
    // follow.
    SavedSettings = FormatSettings();
    // The slash in ShortDateFormat stands for DateSeparator, so dates in filter texts are written
    // as 15.01.2024.
    FormatSettings().DateSeparator = '.';
    FormatSettings().ShortDateFormat = "dd/mm/yyyy";
    FormatSettings().LongTimeFormat = "hh:nn:ss";
    // The same fields on the dataset (names, numbers, types) and in the
    // records the interpreter reads.
    const auto add = [&](const char* name, TFieldType type, int32_t size, TnxFieldType engineType,
                         int32_t units, int32_t length) {
      // One call feeds both sides, so field numbers in parsed expressions agree with the positions
      // in the records.
      Data.FieldDefs().Add(name, type, size);
      Source.Add(name, engineType, units, length);
    };
    // Text lengths include the terminator: 20 characters take 21 bytes, 10 wide ones 10 * 2 + 2 =
    // 22.
    add("ID", ftInteger, 0, nxtInt32, 10, 4);
    add("Name", ftString, 20, nxtNullString, 20, 21);
    add("Amount", ftFloat, 0, nxtDouble, 0, 8);
    add("Day", ftDate, 0, nxtDate, 0, 4);
    add("Active", ftBoolean, 0, nxtBoolean, 0, 1);
    add("Full Name", ftString, 20, nxtNullString, 20, 21);
    add("Stamp", ftDateTime, 0, nxtDateTime, 0, 8);
    add("Wide", ftWideString, 10, nxtWideString, 10, 22);
    Data.CreateDataSet();

    const Variant null = Variant::Null();
    // Rows go in by ascending ID from 1 without gaps, because Keep reports a record's index + 1 as
    // its ID.
    Row(1, "Alpha", 10.5, Day(2024, 1, 15), true, "Ann Lee", Stamp(2024, 1, 15, 8, 30), u"\u00C9t\u00E9");
    Row(2, "alphabet", 20, Day(2024, 2, 1), false, "Bob O'Neil", Stamp(2024, 2, 1, 12, 0), u"hiver");
    Row(3, "Beta", -3.25, Day(2023, 12, 31), true, null, null, null);
    Row(4, null, null, null, null, "Cy", Stamp(2024, 1, 15, 23, 59), u"\u00E9t\u00E9");
    Row(5, "Gamma", 0.0, Day(2024, 1, 15), false, "Dee", Stamp(2024, 3, 1, 0, 0), u"");
  }
  void TearDown() override { FormatSettings() = SavedSettings; }

  // A day becomes a whole number and a stamp a floating-point count, matching the 4-byte and
  // 8-byte fields Row writes them to.
  static Variant Day(int y, int m, int d) { return Variant(DateTimeToNativeDate(EncodeDate(y, m, d))); }
  static Variant Stamp(int y, int m, int d, int h, int n) {
    return Variant(DateTimeToNativeDateTime(EncodeDate(y, m, d) + EncodeTime(h, n, 0, 0)));
  }

  // One record; a Null value makes the field null.
  void Row(int32_t id, const Variant& name, const Variant& amount, const Variant& day,
           const Variant& active, const Variant& fullName, const Variant& stamp,
           const Variant& wide) {
    TBytes r = Source.NewRecord();
    // A null field is only flagged: write is not called, so no converter meets a Null value.
    const auto set = [&](int32_t index, const Variant& v, auto write) {
      if (v.IsNull()) Source.SetNull(r, index, true);
      else Source.SetBytes(r, index, write(v));
    };
    const auto text = [](const Variant& v) {
      // The zero added at the end is part of the stored text and ends it within the wider field.
      const std::string s = v.AsString();
      TBytes b(s.begin(), s.end());
      b.push_back(0);
      return b;
    };
    set(0, Variant(id), [](const Variant& v) { return BytesOf(v.AsInteger()); });
    set(1, name, text);
    set(2, amount, [](const Variant& v) { return BytesOf(v.AsDouble()); });
    set(3, day, [](const Variant& v) { return BytesOf(v.AsInteger()); });
    set(4, active, [](const Variant& v) { return TBytes{uint8_t(v.AsBoolean() ? 1 : 0)}; });
    set(5, fullName, text);
    set(6, stamp, [](const Variant& v) { return BytesOf(v.AsDouble()); });
    set(7, wide, [](const Variant& v) { return Utf16(v.AsWideString()); });
    Records.push_back(std::move(r));
  }

  // Returns the IDs in ascending order, as records are tried first to last; expected lists must be
  // sorted the same way.
  std::vector<int32_t> Keep(const TBytes& expression) {
    auto descriptor =
        TnxSimpleExpressionFilterDescriptor::CreateFromExpression(expression.data(), expression.size());
    TnxSimpleExpressionFilterEngine engine(descriptor.get(), &Source);
    EXPECT_EQ(engine.Activate(nullptr), 0);
    std::vector<int32_t> kept;
    for (size_t i = 0; i < Records.size(); ++i)
      if (engine.Evaluate(Records[i].data())) kept.push_back(int32_t(i) + 1);
    return kept;
  }

  TDefaultCodePageGuard CodePage;
  TFormatSettings SavedSettings;
  TClientDataSet Data;
  TTestFieldsSource Source;
  std::vector<TBytes> Records;
};

TEST_F(ParsedFilter, FilterTextsKeepTheirRecords) {
  struct TExpressionCase {
    const char* Text;
    TFilterOptions Options;
    std::vector<int32_t> Kept;
  };
  // Since null sorts first, Amount < 0 keeps row 4 beside -3.25, and <> against a text keeps it
  // too. Name > 'B' leaves out "alphabet": text compares in dictionary order, where a comes before
  // B, not by byte value, where 97 is above 66. A trailing star asks for a prefix unless
  // foNoPartialCompare is set; then 'Al*' finds nothing.
  const TExpressionCase cases[] = {
      // each operator on an integer
      {"ID = 3", 0, {3}},
      {"ID <> 3", 0, {1, 2, 4, 5}},
      {"ID > 3", 0, {4, 5}},
      {"ID >= 3", 0, {3, 4, 5}},
      {"ID < 2", 0, {1}},
      {"ID <= 2", 0, {1, 2}},
      {"3 < ID", 0, {4, 5}},
      // numbers: integers meet fractions; a null sorts first
      {"ID = 2.0", 0, {2}},
      {"ID < 2.5", 0, {1, 2}},
      {"Amount = 10.5", 0, {1}},
      {"Amount = -3.25", 0, {3}},
      {"Amount > 10", 0, {1, 2}},
      {"Amount < 0", 0, {3, 4}},
      {"ID < Amount", 0, {1, 2}},
      // text, case, "*" and LIKE
      {"Name = 'Alpha'", 0, {1}},
      {"Name = 'alpha'", 0, {}},
      {"Name = 'alpha'", foCaseInsensitive, {1}},
      {"Name = 'Alpha*'", 0, {1}},
      {"Name = 'alpha*'", foCaseInsensitive, {1, 2}},
      {"Name <> 'alpha*'", foCaseInsensitive, {3, 4, 5}},
      {"Name = 'Al*'", foNoPartialCompare, {}},
      {"Name = '*'", 0, {1, 2, 3, 5}},
      {"Name > 'B'", 0, {3, 5}},
      {"Name LIKE '%ph%'", 0, {1, 2}},
      {"Name LIKE '%PH%'", 0, {}},
      {"Name LIKE '%PH%'", foCaseInsensitive, {1, 2}},
      {"Wide = '\xC9t\xE9'", 0, {1}},
      {"Wide = '\xC9t\xE9'", foCaseInsensitive, {1, 4}},
      {"Wide LIKE '%t\xE9%'", 0, {1, 4}},
      // bracketed names and doubled quotes
      {"[Full Name] = 'Bob O''Neil'", 0, {2}},
      {"[Full Name] = 'Ann*'", 0, {1}},
      // NULL
      {"Name IS NULL", 0, {4}},
      {"Name IS NOT NULL", 0, {1, 2, 3, 5}},
      {"Name = NULL", 0, {4}},
      {"Name <> NULL", 0, {1, 2, 3, 5}},
      {"Stamp IS NULL OR Active IS NULL", 0, {3, 4}},
      // dates and date-times in the process's formats
      {"Day = '15.01.2024'", 0, {1, 5}},
      {"Day > '15.01.2024'", 0, {2}},
      {"Day < '01.01.2024'", 0, {3, 4}},
      {"Stamp >= '15.01.2024 12:00:00'", 0, {2, 4, 5}},
      {"Stamp < '15.01.2024 08:30:01'", 0, {1, 3}},
      // Booleans and logic
      {"Active", 0, {1, 3}},
      {"NOT Active", 0, {2, 4, 5}},
      {"Active = FALSE", 0, {2, 5}},
      {"ID = 1 OR ID = 3 AND Active", 0, {1, 3}},
      {"(ID = 1 OR ID = 2) AND NOT Active", 0, {2}},
      {"ID > 1 AND ID < 5 AND Name IS NOT NULL", 0, {2, 3}},
      {"NOT (ID = 1)", 0, {2, 3, 4, 5}},
      {"1 = 1", 0, {1, 2, 3, 4, 5}},
  };
  for (const TExpressionCase& c : cases) {
    const TBytes expression = TExprParser(Data, c.Text, c.Options).FilterData();
    // ASSERT, because running an expression the checker refuses would say nothing about the
    // records.
    ASSERT_TRUE(nxIsValidFilterExpression(expression.data(), expression.size())) << c.Text;
    EXPECT_EQ(Keep(expression), c.Kept) << c.Text << " (options " << int(c.Options) << ")";
  }
}

TEST_F(ParsedFilter, SearchesKeepTheirRecords) {
  struct TExpressionCase {
    const char* Name;
    const char* Fields;
    Variant Values;
    TLocateOptions Options;
    std::vector<int32_t> Kept;
  };
  const Variant jan15 = Variant::FromDateTime(EncodeDate(2024, 1, 15));
  // Unlike a filter text, a search takes the star as a character; a prefix match is asked for with
  // loPartialKey and applies to the last field, so Day still has to match whole. Unassigned values
  // search for nulls, as Null does.
  const TExpressionCase cases[] = {
      {"date and text", "Day;Name", VarArrayOf({jan15, Variant("Alpha")}), 0, {1}},
      {"date, text and integer", "Day;Name;ID", VarArrayOf({jan15, Variant("Gamma"), Variant(5)}), 0, {5}},
      {"date, text and wrong integer", "Day;Name;ID", VarArrayOf({jan15, Variant("Gamma"), Variant(4)}), 0, {}},
      {"one value", "Name", Variant("Beta"), 0, {3}},
      {"array for one field", "Name", VarArrayOf({Variant("Beta")}), 0, {3}},
      {"case", "Name", Variant("ALPHA"), loCaseInsensitive, {1}},
      {"partial", "Name", Variant("alph"), loPartialKey, {2}},
      {"partial, case", "Name", Variant("ALPH"), loCaseInsensitive | loPartialKey, {1, 2}},
      {"partial on the last", "Day;Name", VarArrayOf({jan15, Variant("Al")}), loPartialKey, {1}},
      {"star is a character", "Name", Variant("Al*"), 0, {}},
      {"null", "Name", Variant::Null(), 0, {4}},
      {"empty", "Day;Name", VarArrayOf({Variant(), Variant()}), 0, {4}},
      {"wide text", "Wide", Variant(u"\u00C9T\u00C9"), loCaseInsensitive, {1, 4}},
  };
  for (const TExpressionCase& c : cases) {
    std::vector<const TField*> fields;
    // Field order has to follow the names in the list, as values are matched to fields by
    // position.
    for (TField* f : Data.GetFieldList(c.Fields)) fields.push_back(f);
    EXPECT_EQ(Keep(BuildSearchExpression(fields, c.Values, c.Options)), c.Kept) << c.Name;
  }
}

// Any text either parses into byte code that the checker accepts and the
// interpreter runs, or is refused with an EDatabaseError naming a place
// inside it.
TEST_F(ParsedFilter, RandomTextsParseSoundlyOrAreRefused) {
  // Without NX_SEED a run draws a new seed. The trace prints it on failure, and setting NX_SEED to
  // it repeats the run.
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("NX_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE(testing::Message() << "NX_SEED=" << seed);
  std::mt19937 rng(seed);
  // The loose pieces include an unknown field, a lone quote and a lone bracket, so an insertion
  // can break names, constants or nesting.
  const char* pieces[] = {"ID", "Name", "Amount", "Day", "Active", "[Full Name]", "Stamp", "Wide",
                          "Nope", "'Alpha'", "'al*'", "'%ph%'", "'15.01.2024'", "'x''y'", "12",
                          "-3.5", "1e3", "TRUE", "NULL", "=", "<>", "<", ">=", "AND", "OR", "NOT",
                          "IS", "LIKE", "IN", "(", ")", "+", "*", ",", "F(", "[", "'", ";", " "};
  const char* fields[] = {"ID", "Name", "Amount", "Day", "Active", "[Full Name]", "Stamp", "Wide"};
  // Field and constant are drawn as a pair, because unaltered texts must be accepted and not every
  // constant suits every field.
  const std::pair<const char*, const char*> comparable[] = {
      {"ID", "12"},       {"ID", "-3.5"},         {"Amount", "1e3"},           {"Name", "'al*'"},
      {"Name", "12"},     {"[Full Name]", "'x''y'"}, {"Day", "'15.01.2024'"},  {"Active", "TRUE"},
      {"Wide", "'Alpha'"}, {"Stamp", "'15.01.2024'"}};
  const char* operators[] = {"=", "<>", "<", ">", "<=", ">="};
  const auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  // A condition of the grammar, nested at most Depth deep.
  std::function<std::string(int)> condition = [&](int depth) -> std::string {
    // At depth 0 only the four leaf forms can be drawn, which ends the recursion. Above that 6 and
    // 7 fall to default, so a joined condition comes up in two draws of eight.
    switch (rng() % (depth > 0 ? 8 : 4)) {
      case 0: {
        const auto& [field, constant] = comparable[rng() % std::size(comparable)];
        return std::string(field) + " " + pick(operators) + " " + constant;
      }
      case 1: return pick(fields) + (rng() % 2 ? " IS NULL" : " IS NOT NULL");
      case 2: return "Name LIKE '%ph%'";
      case 3: return pick(fields) + " " + pick(operators) + " " + pick(fields);
      case 4: return "NOT " + condition(depth - 1);
      case 5: return "(" + condition(depth - 1) + ")";
      default: return condition(depth - 1) + (rng() % 2 ? " AND " : " OR ") + condition(depth - 1);
    }
  };
  const int rounds = std::getenv("NX_LONG") ? 50000 : 3000;
  for (int round = 0; round < rounds; ++round) {
    // Grammatical texts (always accepted), every other one with random
    // pieces put in.
    std::string text = condition(4);
    if (round % 2) {
      const int count = 1 + int(rng() % 3);
      // The + 1 allows a piece after the last character and keeps the divisor above zero.
      for (int i = 0; i < count; ++i)
        text.insert(rng() % (text.size() + 1), " " + pick(pieces) + " ");
    }
    try {
      const TBytes expression = TExprParser(Data, text, TFilterOptions(rng() % 4)).FilterData();
      // Acceptance by the parser must imply acceptance by the checker, whether pieces were
      // inserted or not.
      ASSERT_TRUE(nxIsValidFilterExpression(expression.data(), expression.size())) << text;
      if (!expression.empty()) Keep(expression);
    } catch (const EDatabaseError& e) {
      // Refusal is allowed in odd rounds, where pieces were inserted; in an even one it is a
      // failure.
      EXPECT_TRUE(round % 2) << text << ": " << e.Message;
      const size_t at = e.Message.rfind(" at position ");
      ASSERT_NE(at, std::string::npos) << text << ": " << e.Message;
      // 13 is the length of the searched words with their spaces, so the number starts right
      // there.
      const int position = std::atoi(e.Message.c_str() + at + 13);
      EXPECT_GE(position, 1) << text;
      // Positions count from 1; size + 1 is the end of the text, for a text that stops too early.
      EXPECT_LE(position, int(text.size()) + 1) << text;
    }
  }
}

// ------------------------------------------------------- malformed buffers

void Put16(TBytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

struct TMalformed {
  const char* Name;
  TBytes Bytes;
};

std::vector<TMalformed> MalformedBuffers() {
  const TBytes good = Expr(Compare(nxCANEq, Field(1, "I"), Int32(42)));
  // Layout of Good: header 10; compare node at 0 (8 + 8 bytes), field node
  // at 16 (8 + 4), constant node at 28 (8 + 6), literals "I\0" and 4 bytes.
  std::vector<TMalformed> cases;
  // Each change starts from a fresh copy, so damage does not add up from case to case.
  auto with = [&](const char* name, auto change) {
    TBytes b = good;
    change(b);
    cases.push_back({name, b});
  };
  // The header keeps the total size at byte 2. Header 10, nodes 42 and literals 6 make 58, so 59
  // claims one byte too many.
  with("total size beyond the bytes", [](TBytes& b) { Put16(b, 2, uint16_t(b.size() + 1)); });
  with("header only partly there", [](TBytes& b) { b.resize(6); });
  with("node area beyond the total", [](TBytes& b) { Put16(b, 6, uint16_t(b.size() + 2)); });
  with("node area inside the header", [](TBytes& b) { Put16(b, 6, 4); });
  with("literal area beyond the total", [](TBytes& b) { Put16(b, 8, uint16_t(b.size() + 2)); });
  // Node offsets count from byte 10, after the header. A compare node's operands are the third and
  // fourth words behind its 8 bytes of node head, at offsets 12 and 14.
  with("operand node outside", [](TBytes& b) { Put16(b, 10 + 12, 0xFFF0); });
  // The total of 22 ends before the compare node's 16 bytes do, at 26.
  with("root node cut short", [](TBytes& b) {
    Put16(b, 2, 10 + 12);  // total ends inside the compare node's words
    b.resize(10 + 12);
  });
  // Offset 0 is the compare node itself; following it would never end.
  with("operand is the root (cycle)", [](TBytes& b) { Put16(b, 10 + 12, 0); });
  // 16 is the field node the first operand already points to; two operands may not share a node.
  with("both operands one node", [](TBytes& b) { Put16(b, 10 + 14, 16); });
  with("constant literal outside", [](TBytes& b) { Put16(b, 10 + 28 + 12, 0xFFF0); });
  // The constant's length word drops from 4 to 2, too short for a 32-bit integer.
  with("constant shorter than its type", [](TBytes& b) { Put16(b, 10 + 28 + 10, 2); });
  with("field name literal outside", [](TBytes& b) { Put16(b, 10 + 16 + 10, 0xFFF0); });
  with("field name without its zero", [](TBytes& b) {
    // The name is the last literal; its zero goes.
    const TBytes tail = Expr(Compare(nxCANEq, Int32(42), Field(1, "I")));
    // With the operands swapped the name is written last, so dropping one byte takes its zero. The
    // total size shrinks with it, leaving the absent terminator as the sole damage.
    b = tail;
    b.pop_back();
    Put16(b, 2, uint16_t(b.size()));
  });
  // A chain of "not" nodes deeper than the interpreter goes.
  TNode deep = Continue(1);
  // Runs nxCANMaxDepth + 1 times, one level more than the deepest tree accepted in the test for
  // well-formed buffers.
  for (int i = 0; i <= nxCANMaxDepth; ++i) deep = Unary(nxCANNot, std::move(deep));
  cases.push_back({"too deep", Expr(deep)});
  return cases;
}

TEST(SimpleExpressionFilterBuffer, MalformedBuffersAreRefused) {
  for (const TMalformed& c : MalformedBuffers()) {
    // The checker and the descriptor's factory have to agree, so each buffer goes through both.
    EXPECT_FALSE(nxIsValidFilterExpression(c.Bytes.data(), c.Bytes.size())) << c.Name;
    try {
      TnxSimpleExpressionFilterDescriptor::CreateFromExpression(c.Bytes.data(), c.Bytes.size());
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const EnxSimpleExpressionFilterDescriptorException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream) << c.Name;
    }
  }
}

TEST(SimpleExpressionFilterBuffer, WellFormedAndEmptyBuffersAreAccepted) {
  TNode deepest = Continue(1);
  for (int i = 0; i < nxCANMaxDepth; ++i) deepest = Unary(nxCANNot, std::move(deepest));
  const TBytes deep = Expr(deepest);
  EXPECT_TRUE(nxIsValidFilterExpression(deep.data(), deep.size()));
  // No field node occurs in this tree, so a null source and a null record are enough.
  EXPECT_TRUE(nxEvaluateFilterExpression(deep, nullptr, nullptr));  // an even count of "not"
  EXPECT_TRUE(nxIsValidFilterExpression(nullptr, 0));
  // A header whose total size is 0 counts as no expression, like a null pointer with size 0.
  const TBytes zeroTotal(10, 0);
  EXPECT_TRUE(nxIsValidFilterExpression(zeroTotal.data(), zeroTotal.size()));

  // Only the total size is copied; trailing bytes stay behind.
  TBytes padded = Expr(Continue(1));
  const size_t total = padded.size();
  padded.resize(total + 7, 0xEE);
  auto d = TnxSimpleExpressionFilterDescriptor::CreateFromExpression(padded.data(), padded.size());
  EXPECT_EQ(d->Expression(), TBytes(padded.begin(), padded.begin() + long(total)));
  // A null pointer wins over the size of 5 and gives an empty expression.
  EXPECT_TRUE(TnxSimpleExpressionFilterDescriptor::CreateFromExpression(nullptr, 5)->Expression().empty());
}

TEST(SimpleExpressionFilterBuffer, InterpreterRefusesABufferItWasNotGivenChecked) {
  TBytes b = Expr(Compare(nxCANEq, Field(1, "I"), Int32(42)));
  // The direct call below skips the factory's check, so the interpreter has to notice the operand
  // offset 0xFFF0 itself, and it reports it with the engine's exception type.
  Put16(b, 10 + 12, 0xFFF0);
  TTestFieldsSource source;
  source.Add("I", nxtInt32, 10, 4);
  TBytes record = source.NewRecord();
  try {
    nxEvaluateFilterExpression(b, &source, record.data());
    ADD_FAILURE() << "accepted";
  } catch (const EnxBaseFilterEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
}

// ----------------------------------------------------------------- stream

TBytes ExpressionStreamBytes(TnxMemoryStream& stream) {
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

TEST(SimpleExpressionFilterStream, BlockIsByteExactAndReadsBack) {
  const TBytes expr = Expr(Continue(1));
  for (const std::string& text : {std::string(), std::string("Name = 'x'")}) {
    TnxSimpleExpressionFilterDescriptor d(expr, text);
    TnxMemoryStream stream;
    ASSERT_EQ(d.WriteToStream(stream), 0);
    // Version 1 stands for a block without text and 2 for one with it. Lengths are two bytes, low
    // byte first; a fixed 0 as high byte is enough as both lengths are below 256.
    TBytes expected{uint8_t(text.empty() ? 1 : 2), uint8_t(expr.size()), 0};
    expected.insert(expected.end(), expr.begin(), expr.end());
    if (!text.empty()) {
      expected.push_back(uint8_t(text.size()));
      expected.push_back(0);
      expected.insert(expected.end(), text.begin(), text.end());
    }
    EXPECT_EQ(ExpressionStreamBytes(stream), expected);

    // Writing left the position at the end; reading has to start at the block.
    stream.SetPosition(0);
    auto read = TnxSimpleExpressionFilterDescriptor::CreateInstanceFromStream(stream);
    const auto* back = dynamic_cast<TnxSimpleExpressionFilterDescriptor*>(read.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Expression(), expr);
    EXPECT_EQ(back->Text(), text);
  }
}

TEST(SimpleExpressionFilterStream, DamagedBlocksAreRefused) {
  const TBytes expr = Expr(Continue(1));
  TBytes good{2, uint8_t(expr.size()), 0};
  good.insert(good.end(), expr.begin(), expr.end());
  good.insert(good.end(), {3, 0, 'a', 'b', 'c'});
  struct TDamage {
    const char* Name;
    TBytes Bytes;
  };
  TBytes version3 = good;
  version3[0] = 3;
  // The length still says 3 but two characters are left.
  TBytes shortText(good.begin(), good.end() - 1);
  // Six bytes are the version, the length and the first three bytes of the expression.
  TBytes shortExpr(good.begin(), good.begin() + 6);
  TBytes badExpr = good;
  // Index 3 is where the expression starts and 2 the low byte of its total size, which becomes at
  // least 255.
  badExpr[3 + 2] = 0xFF;  // total size beyond the expression's bytes
  const TDamage damages[] = {{"version 3", version3},
                             {"text shorter than its length", shortText},
                             {"expression cut", shortExpr},
                             {"malformed expression", badExpr},
                             {"empty", {}}};
  for (const TDamage& d : damages) {
    TnxMemoryStream stream;
    if (!d.Bytes.empty()) stream.WriteBuffer(d.Bytes.data(), int64_t(d.Bytes.size()));
    stream.SetPosition(0);
    try {
      TnxSimpleExpressionFilterDescriptor::CreateInstanceFromStream(stream);
      ADD_FAILURE() << d.Name << ": accepted";
    } catch (const EnxSimpleExpressionFilterDescriptorException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream) << d.Name;
    }
  }
}

TEST(SimpleExpressionFilterStream, TextTooLongForTheBlockIsNotWritten) {
  // The text length has two bytes, at most 65535, so 70000 does not fit. Nothing may reach the
  // stream, not even the version byte, or a reader would meet half a block.
  TnxSimpleExpressionFilterDescriptor d(Expr(Continue(1)), std::string(70000, 'x'));
  TnxMemoryStream stream;
  EXPECT_EQ(d.WriteToStream(stream), DBIERR_INVALIDPARAM);
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
}  // namespace nx::test
