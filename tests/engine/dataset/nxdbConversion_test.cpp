/*
 * Runs the converters that carry field values between the engine's record bytes and the platform's
 * field buffers, and compares the results byte for byte. A case names its field, input and output
 * as short texts: MakeField turns the first into a descriptor, Bytes turns the others into raw
 * memory, and RunCase calls the converter for one direction between guarded buffers. Further tests
 * cover the error messages, BCD reads, the switch that turns translation off, and the field and
 * parameter info. Everything depends on the mapper registries, which engine startup fills and
 * shutdown empties, so the environment has to be up before a converter is asked for.
 */
#include "nxdbConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bcd.h"
#include "Extended.h"
#include "IcuCodePages.h"
#include "nxEngineStartup.h"
#include "nxdbRegistration.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFmtBcd.h"
#include "UnitEnvironment.h"

namespace nx {
namespace {

using TBytes = std::vector<uint8_t>;

class TDatasetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // The steps are added before the startup call, so that this startup already runs them; the
    // mapper registries stay empty until then.
    nxAddDatasetStartupSteps();
    nxEngineStartup();
  }
  void TearDown() override { nxEngineShutdown(); }
};

// The initialiser runs while the program's globals are set up, so the environment is registered
// without any test having to mention it.
const auto* const kConversionEnvironment =
    nxtest::AddUnitEnvironment<TDatasetEnvironment>(__FILE__);

// The process code page for one test.
class TProcessCodePage {
public:
  // The old code page is saved in the initialiser list, before the body changes it. A 0 changes
  // nothing, and a code page that cannot be set shows up as a test failure instead of as wrong
  // bytes later on.
  explicit TProcessCodePage(uint32_t codePage) : FSaved(GetDefaultCodePage()) {
    if (codePage != 0) {
      EXPECT_TRUE(SetDefaultCodePage(codePage));
    }
  }
  // Restoring in the destructor also covers a test that leaves early through an ASSERT, so the
  // next case does not inherit a foreign code page.
  ~TProcessCodePage() { SetDefaultCodePage(FSaved); }

private:
  uint32_t FSaved;
};

// "Type", "Type(units)", "Type(units,decimals)", with "@cp" for a US
// English locale storing in that code page; the type without "nxt".
std::unique_ptr<TnxFieldDescriptor> MakeField(std::string_view text, bool required = false) {
  // Worked example: "NullString(4,4)@1252" gives code page 1252 and leaves "NullString(4,4)"; the
  // parenthesis is found at 10, the type looked up is "nxtNullString", and units and decimals both
  // become 4.
  uint32_t codePage = 0;
  // The code page is cut off first, because the parsing below expects nothing behind the closing
  // parenthesis.
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    codePage = static_cast<uint32_t>(std::strtoul(std::string(text.substr(at + 1)).c_str(),
                                                  nullptr, 10));
    text = text.substr(0, at);
  }
  // Without a parenthesis this is npos, and the substr below then takes the whole text as the type
  // name.
  const size_t open = text.find('(');
  TnxFieldType type{};
  // An unknown name is a failure that does not stop the function; type then keeps its zero value,
  // and the text is printed to find the faulty case.
  EXPECT_TRUE(nxFieldTypeFromName("nxt" + std::string(text.substr(0, open)), type)) << text;
  int32_t units = 0, decimals = 0;
  if (open != std::string_view::npos) {
    const std::string args(text.substr(open + 1));
    char* end = nullptr;
    units = static_cast<int32_t>(std::strtol(args.c_str(), &end, 10));
    // strtol leaves end on the first character it did not use: a comma means that decimals follow,
    // a closing parenthesis leaves them at 0.
    if (*end == ',') decimals = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
  }
  auto field = TnxFieldDescriptor::Create(nullptr, "QTY", "", type, units, decimals, required);
  // The field gets a locale descriptor of its own only when a code page was named, so fields
  // without "@" are the untranslated cases.
  if (codePage != 0) {
    field->CreateLocaleDescriptor().SetLocale(1033);
    field->OwnLocaleDescriptor()->SetOverrideStorageCodePage(static_cast<uint16_t>(codePage));
  }
  return field;
}

// Adds the value's memory as it lies, in the byte order of the machine. memcpy is used because the
// position in the vector need not be aligned for T; T must be a type that may be copied bytewise.
template <class T>
void Append(TBytes& bytes, T value) {
  const size_t at = bytes.size();
  bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Segments joined by "|": "t:text", "w:text" (UTF-16), "h:hex", "u8:",
// "i8:", "u16:", "i16:", "i32:", "i64:" numbers, "f:", "d:", "x:" floats
// (single, double, extended; "nan" allowed), "bcd:decimal".
TBytes Bytes(std::string_view spec) {
  // Worked example: "u8:2|t:AB" gives the three bytes 02 41 42, a short string with its length in
  // front. An empty spec gives no bytes at all.
  TBytes r;
  while (!spec.empty()) {
    const size_t bar = spec.find('|');
    const std::string_view seg = spec.substr(0, bar);
    // The last segment has no bar behind it; the rest then becomes empty, which ends the loop.
    spec = bar == std::string_view::npos ? std::string_view() : spec.substr(bar + 1);
    const size_t colon = seg.find(':');
    const std::string_view kind = seg.substr(0, colon);
    // Copied into a string because the number parsers below need a terminating 0, which a view
    // into the spec does not have.
    const std::string value(seg.substr(colon + 1));
    if (kind == "t") {
      r.insert(r.end(), value.begin(), value.end());
    } else if (kind == "w") {
      // One character becomes one 16-bit unit, so this kind is for plain ASCII text; surrogate
      // pairs and other units are written as "h:" segments in memory order.
      for (char c : value) Append<char16_t>(r, static_cast<char16_t>(c));
    } else if (kind == "h") {
      // Two digits make one byte, so "8447" gives 84 47; the loop condition keeps a single digit
      // at the end from being read as a pair.
      for (size_t i = 0; i + 1 < value.size(); i += 2)
        r.push_back(static_cast<uint8_t>(std::stoi(value.substr(i, 2), nullptr, 16)));
    } else if (kind == "u8") {
      Append<uint8_t>(r, static_cast<uint8_t>(std::stoi(value)));
    } else if (kind == "i8") {
      Append<int8_t>(r, static_cast<int8_t>(std::stoi(value)));
    } else if (kind == "u16") {
      Append<uint16_t>(r, static_cast<uint16_t>(std::stoi(value)));
    } else if (kind == "i16") {
      Append<int16_t>(r, static_cast<int16_t>(std::stoi(value)));
    } else if (kind == "i32") {
      Append<int32_t>(r, static_cast<int32_t>(std::stol(value)));
    } else if (kind == "i64") {
      Append<int64_t>(r, std::stoll(value));
    } else if (kind == "f") {
      Append<float>(r, value == "nan" ? std::numeric_limits<float>::quiet_NaN()
                                      : std::strtof(value.c_str(), nullptr));
    } else if (kind == "d") {
      Append<double>(r, value == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                       : std::strtod(value.c_str(), nullptr));
    } else if (kind == "x") {
      // Extended values go through a byte array of ExtendedSize, since the size of long double
      // differs between platforms and cannot stand for the stored form.
      uint8_t ext[ExtendedSize];
      WriteExtended(ext, std::strtold(value.c_str(), nullptr));
      r.insert(r.end(), ext, ext + ExtendedSize);
    } else if (kind == "bcd") {
      // The point is passed as the decimal separator, so the text reads the same under any
      // regional setting. The whole TBcd object is then copied, as the converter receives it in
      // memory.
      const TBcd bcd = nxStrToBcd(value, '.');
      const auto* p = reinterpret_cast<const uint8_t*>(&bcd);
      r.insert(r.end(), p, p + sizeof bcd);
    } else {
      // A misspelt kind fails the test but lets the remaining segments be read.
      ADD_FAILURE() << "bad segment " << seg;
    }
  }
  return r;
}

// Fills the target before a conversion. A byte that still holds it counts as not written, which is
// how refusals and writes past the end are checked.
constexpr uint8_t kGuard = 0xCC;

// Named after the target: ToPlatform reads a stored field into a dataset buffer, ToEngine writes a
// buffer back into the record.
enum TDirection { ToPlatform, ToEngine };

// One row of the table below. Code and ProcessCodePage come last and have defaults, so a plain
// successful case needs only the first four members.
struct TConvertCase {
  const char* Field;
  TDirection Direction;
  const char* Input;
  const char* Output;  // empty: refused with Code
  TnxErrorCode Code = 0;
  uint32_t ProcessCodePage = 0;  // 0: leave at 1252
};

// Sizes of the two sides of a field.
size_t PlatformBufferSize(TnxFieldDescriptor& field) {
  TFieldType dataType;
  int32_t size;
  TFieldAttributes attributes;
  // The size comes from the same field info that a dataset would use, so the target buffer is as
  // large as the one a real field offers. The attributes are asked for only because the call
  // returns them too.
  TnxBaseVclFieldMapper::GetFieldInfo(field, dataType, size, attributes);
  return NativeFieldBufferSize(dataType, size);
}

// Runs one row: set the code page, build the field and its converters, lay out source and target,
// convert, then compare. An ASSERT here leaves only this function, so the rows after a failed one
// still run.
void RunCase(const TConvertCase& c) {
  SCOPED_TRACE(std::string(c.Field) +
               (c.Direction == ToPlatform ? " to platform " : " to engine ") + c.Input);
  // Set before the converters are created and held until the function returns, so creation and
  // conversion see the same code page.
  const TProcessCodePage codePage(c.ProcessCodePage);
  auto field = MakeField(c.Field);
  TnxVclFieldConverter toPlatform, toEngine;
  // The mapper has to be kept in a variable although it is not used again: for some field kinds
  // the converters hold a pointer to it and would be left dangling if it were dropped.
  const auto mapper = TnxBaseVclFieldMapper::CreateFieldConverters(*field, toPlatform, toEngine);
  ASSERT_TRUE(toPlatform && toEngine);

  const size_t engineSize = static_cast<size_t>(field->fdLength());
  const size_t platformSize = PlatformBufferSize(*field);
  const size_t sourceSize = c.Direction == ToPlatform ? engineSize : platformSize;
  const size_t targetSize = c.Direction == ToPlatform ? platformSize : engineSize;

  // Exactly the side's size (longer inputs stand for text beyond it), so
  // that a read past it is caught by the address sanitizer.
  TBytes input = Bytes(c.Input);
  TBytes source(std::max(sourceSize, input.size()), 0);
  std::copy(input.begin(), input.end(), source.begin());
  // The eight bytes beyond the target's size are never valid output; they are there to show a
  // write past the end.
  std::vector<uint8_t> target(targetSize + 8, kGuard);

  // Clears the thread's error, so that nothing an earlier case left behind can be taken for a
  // result of this one.
  EnxBaseException::SetThreadError(0, {});
  // Called this way a converter reports a refusal through its return code; its Convert method
  // raises an exception instead.
  const TnxErrorCode code = (c.Direction == ToPlatform ? toPlatform : toEngine)(source.data(),
                                                                                target.data());
  // An empty Output marks a refusal. Both the code and the whole target are checked, so a
  // converter has to validate its input before it writes the first byte.
  if (std::string_view(c.Output).empty()) {
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(target, std::vector<uint8_t>(targetSize + 8, kGuard)) << "a refusal writes nothing";
    return;
  }
  ASSERT_EQ(code, 0);
  const TBytes expected = Bytes(c.Output);
  ASSERT_LE(expected.size(), targetSize);
  // Only as many bytes as the row lists are compared. Bytes between a string's terminator and the
  // end of its field are left open, while those behind the field are checked below.
  EXPECT_EQ(TBytes(target.begin(), target.begin() + expected.size()), expected);
  for (size_t i = targetSize; i < target.size(); ++i)
    EXPECT_EQ(target[i], kGuard) << "written past the buffer at " << i;
}

// Engine bytes and platform buffers, both ways.
const TConvertCase kCases[] = {
    // Booleans: 0xFF written, any non-zero read as True.
    {"Boolean", ToPlatform, "h:FF", "i16:-1"},
    {"Boolean", ToPlatform, "h:01", "i16:-1"},
    {"Boolean", ToPlatform, "h:00", "i16:0"},
    {"Boolean", ToEngine, "i16:-1", "h:FF"},
    {"Boolean", ToEngine, "i16:1", "h:FF"},
    {"Boolean", ToEngine, "i16:0", "h:00"},
    // Integers, widened on reading, checked on writing.
    {"Int8", ToPlatform, "i8:-5", "i16:-5"},
    {"Int8", ToEngine, "i16:-128", "i8:-128"},
    {"Int8", ToEngine, "i16:200", "", DBIERR_OUTOFRANGE},
    {"Int8", ToEngine, "i16:-129", "", DBIERR_OUTOFRANGE},
    {"Byte", ToPlatform, "u8:250", "u16:250"},
    {"Byte", ToEngine, "u16:255", "u8:255"},
    {"Byte", ToEngine, "u16:300", "", DBIERR_OUTOFRANGE},
    {"Word16", ToPlatform, "u16:65535", "u16:65535"},
    {"Word16", ToEngine, "u16:65535", "u16:65535"},
    {"Word32", ToPlatform, "h:FFFFFFFF", "i32:-1"},
    {"Int16", ToEngine, "i16:-300", "i16:-300"},
    {"Int32", ToPlatform, "i32:-70000", "i32:-70000"},
    {"Int64", ToEngine, "i64:-5000000000", "i64:-5000000000"},
    {"AutoInc", ToPlatform, "i32:42", "i32:42"},
    {"RecRev", ToPlatform, "i32:7", "i32:7"},
    {"RecRev", ToEngine, "i32:7", "", DBIERR_READONLYFLD},
    // Floats.
    {"Single", ToPlatform, "f:1.5", "d:1.5"},
    {"Single", ToEngine, "d:1.5", "f:1.5"},
    {"Single", ToEngine, "d:1e300", "", DBIERR_OUTOFRANGE},
    {"Single", ToEngine, "d:nan", "", DBIERR_OUTOFRANGE},
    {"Double", ToEngine, "d:1e300", "d:1e300"},
    {"Extended", ToPlatform, "x:-2.25", "d:-2.25"},
    {"Extended", ToPlatform, "x:1e400", "", DBIERR_OUTOFRANGE},
    {"Extended", ToEngine, "d:-2.25", "x:-2.25"},
    // Currency: ten-thousandths, an exact half to the even neighbour.
    {"Currency", ToPlatform, "i64:312", "d:0.0312"},
    {"Currency", ToEngine, "d:0.03125", "i64:312"},
    {"Currency", ToEngine, "d:0.09375", "i64:938"},
    {"Currency", ToEngine, "d:-0.03125", "i64:-312"},
    {"Currency", ToEngine, "d:1e300", "", DBIERR_OUTOFRANGE},
    {"Currency", ToEngine, "d:nan", "", DBIERR_OUTOFRANGE},
    // BCD: (0, 2) works as (18, 2) and drops digits beyond 2 places;
    // (20, 4) takes the value as it is (rounded at the fourth place).
    {"BCD(0,2)", ToEngine, "bcd:1.239", "i64:12300"},
    {"BCD(20,4)", ToEngine, "bcd:1.23456", "i64:12346"},
    {"BCD(5,2)", ToEngine, "bcd:12345.6", "", DBIERR_OUTOFRANGE},
    {"BCD(20,4)", ToEngine, "bcd:1000000000000000", "", DBIERR_OUTOFRANGE},
    {"BCD(20,4)", ToEngine, "h:00", "", DBIERR_OUTOFRANGE},
    // GUIDs as 38 characters and a 0.
    {"Guid", ToPlatform, "h:78563412BC9AF0DE0123456789ABCDEF",
     "t:{12345678-9ABC-DEF0-0123-456789ABCDEF}|h:00"},
    {"Guid", ToEngine, "t:{12345678-9ABC-DEF0-0123-456789ABCDEF}|h:00",
     "h:78563412BC9AF0DE0123456789ABCDEF"},
    {"Guid", ToEngine, "t:{12345678-9ABC-DEF0-0123-456789ABCDEZ}|h:00", "",
     DBIERR_TRANSLATEERROR},
    // Dates, times, BLOB numbers and bytes are copied.
    {"Date", ToPlatform, "i32:738000", "i32:738000"},
    {"Time", ToEngine, "i32:3600000", "i32:3600000"},
    {"DateTime", ToPlatform, "d:63780000000000", "d:63780000000000"},
    {"Interval", ToEngine, "d:86400000", "d:86400000"},
    {"BlobMemo", ToPlatform, "i64:77", "i64:77"},
    {"ByteArray(3)", ToEngine, "h:010203", "h:010203"},
    {"Char", ToPlatform, "t:Q", "t:Q|h:00"},
    {"WideChar", ToPlatform, "w:Q", "w:Q|h:0000"},
    // Short strings: cut to the units; a damaged length is capped.
    {"ShortString(10)", ToEngine, "t:ABCDEFGHIJKLMNO", "u8:10|t:ABCDEFGHIJ"},
    {"ShortString(10)", ToPlatform, "u8:2|t:AB", "t:AB|h:00"},
    {"ShortString(10)", ToPlatform, "u8:255|t:ABCDEFGHIJ", "t:ABCDEFGHIJ|h:00"},
    {"ShortString(5,5)", ToPlatform, "u8:2|t:AB", "t:AB   |h:00"},
    {"ShortString(5,5)", ToEngine, "t:AB   |h:00", "u8:2|t:AB"},
    // Null strings: a missing terminator ends at the field's end.
    {"NullString(5)", ToPlatform, "t:ABCDEF", "t:ABCDE|h:00"},
    {"NullString(5)", ToEngine, "t:ABCDEFGH", "t:ABCDE|h:00"},
    {"NullString(5,5)", ToPlatform, "t:AB|h:00", "t:AB   |h:00"},
    {"NullString(5,5)", ToEngine, "t:AB   |h:00", "t:AB|h:00"},
    {"NullString(5,5)", ToEngine, "t:     |h:00", "h:00"},
    // Wide strings: padded reads keep the characters; no surrogate pair is cut.
    {"WideString(5)", ToPlatform, "w:AB|h:0000", "w:AB|h:0000"},
    {"WideString(2)", ToPlatform, "w:abc", "w:ab|h:0000"},
    {"WideString(5,5)", ToPlatform, "w:AB|h:0000", "w:AB   |h:0000"},
    {"WideString(5,5)", ToEngine, "w:AB   |h:0000", "w:AB|h:0000"},
    {"WideString(2)", ToEngine, "w:a|h:3DD800DE", "w:a|h:0000"},
    {"WideString(3)", ToEngine, "w:a|h:3DD800DE|h:0000", "w:a|h:3DD800DE|h:0000"},
    // Translation between the field's code page and the process's.
    {"NullString(4)@1252", ToPlatform, "h:80|h:00", "h:88|h:00", 0, 1251},
    {"NullString(4)@1252", ToEngine, "h:88|h:00", "h:80|h:00", 0, 1251},
    {"ShortString(4)@1252", ToPlatform, "u8:1|h:80", "h:88|h:00", 0, 1251},
    {"ShortString(4)@1252", ToEngine, "h:88|h:00", "u8:1|h:80", 0, 1251},
    {"NullString(4,4)@1252", ToPlatform, "h:80|h:00", "h:88202020|h:00", 0, 1251},
    // Grown by translation: cut between characters on reading, refused on writing.
    {"NullString(3)@1251", ToPlatform, "h:C6C6|h:00", "h:8447|h:00", 0, 932},
    {"NullString(3)@1251", ToEngine, "h:84478447|h:00", "h:C6C6|h:00", 0, 932},
    {"NullString(2)@932", ToEngine, "h:A7|h:00", "h:8198|h:00"},
    {"NullString(1)@932", ToEngine, "h:A7|h:00", "", DBIERR_TRANSLATEERROR},
    {"ShortString(1)@932", ToEngine, "h:A7|h:00", "", DBIERR_TRANSLATEERROR},
    // Untranslated writes cut between the characters of the code page.
    {"NullString(2)", ToEngine, "t:a|h:8447|h:00", "t:a|h:00", 0, 932},
};

// Worked examples: 0.03125 is 312.5 ten-thousandths and goes to the even 312, while 0.09375 is
// 937.5 and goes to 938. With process code page 932, C6 C6 grows to 84 47 84 47; three bytes hold
// one and a half characters, so the read keeps 84 47 alone.
TEST(nxdbConversionTest, GoldenBytesBothWays) {
  for (const TConvertCase& c : kCases) RunCase(c);
}

TEST(nxdbConversionTest, RefusalsNameTheField) {
  // Stands in for a dataset field. Its display name has to turn up in the message, so that a user
  // can tell which field refused the value.
  struct TField : InxNamedComponent {
    std::string GetDisplayName() const override { return "nxTable1 (FieldName: QTY)"; }
    std::string GetClassName() const override { return "TWordField"; }
  } qty;
  auto field = MakeField("Byte");
  TnxVclFieldConverter toPlatform, toEngine;
  TnxBaseVclFieldMapper::CreateFieldConverters(*field, toPlatform, toEngine);
  // One byte holds at most 255, so 300 has to be refused rather than cut down.
  const uint16_t value = 300;
  uint8_t stored = 44;
  try {
    // Convert takes the component as a third argument and raises the refusal as a database error,
    // with the component's name put into the text.
    toEngine.Convert(&value, &stored, &qty);
    FAIL() << "300 went into a byte";
  } catch (const EnxDatabaseError& e) {
    // The error code stands at the end in both notations: hexadecimal 2701 is decimal 9985.
    EXPECT_EQ(e.Message,
              "RozizAZ: nxTable1 (FieldName: QTY): Number is out of range. [$2701/9985]");
  }
  EXPECT_EQ(stored, 44);

  auto recRev = MakeField("RecRev");
  TnxBaseVclFieldMapper::CreateFieldConverters(*recRev, toPlatform, toEngine);
  try {
    // Without a component the text shows a placeholder for the name; the missing pointer must not
    // keep the real reason from being reported.
    toEngine.Convert(&value, &stored, nullptr);
    FAIL();
  } catch (const EnxDatabaseError& e) {
    EXPECT_EQ(e.Message, "RozizAZ: <nil pointer>: RecRev fields are read-only [$2906/10502]");
  }
}

// BCD fields are stored as a 64-bit count of ten-thousandths, whatever decimals they declare. A
// read must therefore show four places even for a field with two.
TEST(nxdbConversionTest, BcdReadsAsThirtyTwoDigitsWithFourPlaces) {
  auto field = MakeField("BCD(18,2)");
  TnxVclFieldConverter toPlatform, toEngine;
  const auto mapper = TnxBaseVclFieldMapper::CreateFieldConverters(*field, toPlatform, toEngine);
  ASSERT_NE(mapper, nullptr);
  // 12345 stands for 1.2345 and -5 for -0.0005. The two limits check that the largest magnitudes
  // fit into 32 digits and that the sign survives the way back.
  for (int64_t raw : {int64_t{12345}, int64_t{-5}, INT64_MAX, INT64_MIN}) {
    TBcd bcd;
    ASSERT_EQ(toPlatform(&raw, &bcd), 0);
    EXPECT_EQ(bcd.Precision, 32);
    EXPECT_EQ(bcd.Places(), 4);
    Currency back;
    ASSERT_TRUE(BCDToCurr(bcd, back));
    // Turning the BCD back into a currency must give the very number that was stored, so the read
    // has lost nothing.
    EXPECT_EQ(back.Value, raw);
  }
}

TEST(nxdbConversionTest, TransliterateOffStoresTheBytesAsTheyAre) {
  // The process code page differs from the field's 1252 on purpose. The same character has the
  // code 80 in one and 88 in the other, so translated and untranslated reads can be told apart.
  const TProcessCodePage codePage(1251);
  auto field = MakeField("NullString(4)@1252");
  TnxVclFieldConverter toPlatform, toEngine;
  const auto mapper = TnxBaseVclFieldMapper::CreateFieldConverters(*field, toPlatform, toEngine);
  ASSERT_NE(mapper, nullptr);
  bool transliterate = false;
  // The mapper is given the flag's address, not its value: setting the flag further down changes
  // the next conversion without a second call. The variable therefore has to live as long as
  // conversions are made.
  mapper->BindField(&transliterate);
  // Five bytes are the four units of the field and the terminator; the bytes not named are 0.
  const char stored[5] = "\x80";
  char shown[5] = {};
  ASSERT_EQ(toPlatform(stored, shown), 0);
  EXPECT_EQ(std::string(shown), "\x80");
  transliterate = true;
  ASSERT_EQ(toPlatform(stored, shown), 0);
  EXPECT_EQ(std::string(shown), "\x88");
}

TEST(nxdbConversionTest, ConvertersPerFieldKind) {
  // Both converters start out filled, so that finding them empty after the hidden field proves
  // that the call clears them.
  TnxVclFieldConverter toPlatform{&TnxBooleanVclFieldMapper::EngineToPlatform, nullptr};
  TnxVclFieldConverter toEngine = toPlatform;

  // A hidden field yields neither a mapper nor converters, although its type has a mapper class.
  auto hidden = MakeField("Int32");
  hidden->SetHidden(true);
  EXPECT_EQ(TnxBaseVclFieldMapper::CreateFieldConverters(*hidden, toPlatform, toEngine), nullptr);
  EXPECT_FALSE(toPlatform || toEngine);

  auto fmtBcd = MakeField("FmtBCD(10,2)");
  EXPECT_EQ(TnxBaseVclFieldMapper::CreateFieldConverters(*fmtBcd, toPlatform, toEngine), nullptr);
  EXPECT_FALSE(toPlatform || toEngine);

  // Stateless classes serve with their class object as receiver.
  auto word = MakeField("Word16");
  // A null result is no failure here. Whether a field can be converted is told by the converters,
  // while the returned mapper only says whether there is an object to keep alive.
  EXPECT_EQ(TnxBaseVclFieldMapper::CreateFieldConverters(*word, toPlatform, toEngine), nullptr);
  EXPECT_EQ(toPlatform.Data, &nxClassOf<TnxWord16VclFieldMapper>());
  EXPECT_TRUE(toEngine);

  auto text = MakeField("WideString(8)");
  const auto mapper = TnxBaseVclFieldMapper::CreateFieldConverters(*text, toPlatform, toEngine);
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(mapper->ClassName(), "TnxWideStringVclFieldMapper");
  // The receiver is the mapper object itself, so the caller must hold on to it for as long as the
  // converters are used.
  EXPECT_EQ(toPlatform.Data, mapper.get());
}

TEST(nxdbConversionTest, FieldInfoFromFieldDescriptors) {
  struct TCase {
    const char* Field;
    bool Required;
    bool Hidden;
    TFieldType DataType;
    int32_t Size;
    TFieldAttributes Attributes;
  };
  // Hiding a field makes it read-only as well; both attributes are expected together.
  const TFieldAttributes hidden = FieldAttr(faHiddenCol) | FieldAttr(faReadonly);
  // The size is not always the declared units: a short string of 300 is capped at 255, the most
  // its length byte can express, a BCD field reports its 2 decimals, and a GUID its 38 characters
  // of text.
  const TCase cases[] = {
      {"Int32", false, false, ftInteger, 0, 0},
      {"Int32", true, false, ftInteger, 0, FieldAttr(faRequired)},
      {"Int32", false, true, ftInteger, 0, hidden},
      {"RecRev", false, false, ftInteger, 0, FieldAttr(faReadonly)},
      {"Byte", false, false, ftWord, 0, 0},
      {"Int8", false, false, ftSmallint, 0, 0},
      {"Word32", false, false, ftInteger, 0, 0},
      {"Extended", false, false, ftFloat, 0, 0},
      {"Interval", false, false, ftDateTime, 0, 0},
      {"BlobWideMemo", false, false, ftMemo, 0, 0},
      {"BlobGraphic", false, false, ftGraphic, 0, 0},
      {"Char", false, false, ftString, 1, 0},
      {"WideChar", false, false, ftWideString, 1, 0},
      {"Guid", false, false, ftGuid, 38, 0},
      {"ByteArray(12)", false, false, ftBytes, 12, 0},
      {"NullString(10)", true, false, ftString, 10, FieldAttr(faRequired)},
      {"NullString(10,10)", false, false, ftString, 10, FieldAttr(faFixed)},
      {"ShortString(300)", false, false, ftString, 255, 0},
      {"WideString(6,6)", false, false, ftWideString, 6, FieldAttr(faFixed)},
      {"BCD(0,2)", false, false, ftBCD, 2, 0},
      {"FmtBCD(10,2)", false, false, ftUnknown, 0, 0},
      {"FmtBCD(10,2)", false, true, ftUnknown, 0, hidden},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    auto field = MakeField(c.Field, c.Required);
    field->SetHidden(c.Hidden);
    // The outputs start with values that no row expects, so a call that leaves one of them unset
    // is noticed.
    TFieldType dataType = ftVariant;
    int32_t size = -1;
    TFieldAttributes attributes = 0xFF;
    TnxBaseVclFieldMapper::GetFieldInfo(*field, dataType, size, attributes);
    EXPECT_EQ(dataType, c.DataType);
    EXPECT_EQ(size, c.Size);
    EXPECT_EQ(attributes, c.Attributes);
  }
}

TEST(nxdbConversionTest, ParamInfoGivesTheEngineTypeAndRecordLength) {
  struct TCase {
    TFieldType DataType;
    int32_t Size;
    bool Served;
    TnxFieldType EngineType;
    int32_t Length;
  };
  // Lengths are bytes in the record: 20 narrow characters and a terminator make 21, 20 wide ones
  // make 21 times 2, or 42, and a byte array has no terminator. A type that is not served still
  // sets its outputs, to nxtBoolean and 0.
  const TCase cases[] = {
      {ftString, 20, true, nxtNullString, 21},
      {ftFixedChar, 5, true, nxtNullString, 6},
      {ftWideString, 20, true, nxtWideString, 42},
      {ftBytes, 16, true, nxtByteArray, 16},
      {ftBoolean, 0, true, nxtBoolean, 1},
      {ftWord, 0, true, nxtWord16, 2},
      {ftSmallint, 0, true, nxtInt16, 2},
      {ftInteger, 0, true, nxtInt32, 4},
      {ftLargeint, 0, true, nxtInt64, 8},
      {ftAutoInc, 0, true, nxtAutoInc, 4},
      {ftFloat, 0, true, nxtDouble, 8},
      {ftCurrency, 0, true, nxtCurrency, 8},
      {ftBCD, 4, true, nxtBCD, 8},
      {ftDate, 0, true, nxtDate, 4},
      {ftTime, 0, true, nxtTime, 4},
      {ftDateTime, 0, true, nxtDateTime, 8},
      {ftFmtMemo, 0, true, nxtBlob, 8},
      {ftMemo, 0, true, nxtBlobMemo, 8},
      {ftGraphic, 0, true, nxtBlobGraphic, 8},
      {ftGuid, 38, true, nxtGuid, 16},
      {ftVarBytes, 10, false, nxtBoolean, 0},
      {ftOraInterval, 0, false, nxtBoolean, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.DataType);
    // Again starting values that no row expects, so the rows that are refused also prove that both
    // outputs are written.
    TnxFieldType engineType = nxtFmtBCD;
    int32_t length = -1;
    EXPECT_EQ(TnxBaseVclFieldMapper::GetParamInfo(c.DataType, c.Size, engineType, length),
              c.Served);
    EXPECT_EQ(engineType, c.EngineType);
    EXPECT_EQ(length, c.Length);
  }
}

TEST(nxdbConversionTest, StartupFillsBothRegistriesAndShutdownEmptiesThem) {
  const TnxVclFieldMapperRegistry& registry = nxVclFieldMapperRegistry();
  // Goes through the whole enumeration, so a type added without a mapper class fails here;
  // nxtFmtBCD is the one type that must have none.
  for (int t = 0; t < nxFieldTypeCount; ++t) {
    const auto type = static_cast<TnxFieldType>(t);
    const TnxVclFieldMapperClass* cls = registry.ForEngineType(type);
    if (type == nxtFmtBCD) {
      EXPECT_EQ(cls, nullptr);
    } else {
      ASSERT_NE(cls, nullptr) << nxFieldTypeName(type);
      // The class found under a type must also name that type as its own, which catches a class
      // registered in the wrong slot.
      EXPECT_EQ(cls->EngineFieldType(), type);
    }
  }
  // Several platform types can lead to one class: this one is served by the general BLOB mapper,
  // and fixed characters by the null string mapper.
  EXPECT_EQ(registry.ForPlatformType(ftParadoxOle)->ClassName(), "TnxBlobVclFieldMapper");
  EXPECT_EQ(registry.ForPlatformType(ftFixedChar)->ClassName(), "TnxNullStringVclFieldMapper");
  EXPECT_EQ(registry.ForPlatformType(ftFloat)->GetPlatformFieldType(), ftFloat);
  EXPECT_EQ(registry.ForPlatformType(ftWideMemo), nullptr);

  // The reference obtained above stays in use across the shutdown: the registry object remains,
  // only its entries go.
  nxEngineShutdown();
  EXPECT_EQ(registry.ForEngineType(nxtInt32), nullptr);
  EXPECT_EQ(registry.ForPlatformType(ftInteger), nullptr);
  // Started again for the tests that follow and for the environment's own shutdown. The startup
  // steps are not added a second time, yet the registry is filled again.
  nxEngineStartup();
  EXPECT_NE(registry.ForEngineType(nxtInt32), nullptr);
}

}  // namespace
}  // namespace nx
