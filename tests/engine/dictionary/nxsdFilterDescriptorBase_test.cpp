/*
 * Pins down the byte format in which filter descriptors are written to a stream and read back. A
 * stream starts with the class name behind a length byte, followed by a version byte and the
 * content of that class. The tests build these bytes by hand, compare them with what
 * nxWriteFilterDescriptor produces and feed them to nxReadFilterDescriptor through ReadBack.
 * Damaged input must give an error code and no descriptor.
 */
#include "nxsdFilterDescriptorBase.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/FilterTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsdFilterEngineCallback.h"
#include "nxsdFilterEngineHub.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsdFilterEngineSimpleExpression.h"

namespace nx::test {
namespace {

TBytes StreamBytes(TnxMemoryStream& stream) {
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

TBytes NameBytes(std::string_view name) {
  TBytes bytes{uint8_t(name.size())};
  bytes.insert(bytes.end(), name.begin(), name.end());
  return bytes;
}

void Append(TBytes& to, const TBytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Writing leaves the position at the end, so it is set back to 0 before reading. An empty input
// skips the write and tests a stream with nothing in it.
std::unique_ptr<TnxBaseFilterDescriptor> ReadBack(const TBytes& bytes, TnxErrorCode& code) {
  TnxMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(0);
  std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
  code = nxReadFilterDescriptor(stream, descriptor);
  return descriptor;
}

class FilterDescriptorStream : public ::testing::Test {
protected:
  // Writes D, expects Expected and reads it back as a T; nothing on failure.
  template <class T>
  std::unique_ptr<T> RoundTrip(const TnxBaseFilterDescriptor& d, const TBytes& expected) {
    TnxMemoryStream stream;
    EXPECT_EQ(nxWriteFilterDescriptor(stream, d), 0);
    EXPECT_EQ(StreamBytes(stream), expected);
    TnxErrorCode code = -1;
    auto back = ReadBack(expected, code);
    EXPECT_EQ(code, 0);
    // The type is checked before release, so a descriptor of the wrong class is still freed by
    // back.
    if (!dynamic_cast<T*>(back.get())) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(back.release()));
  }

  TFilterClassesRegistered Registered;
};

TEST_F(FilterDescriptorStream, SimpleExpressionRoundTripIsByteExact) {
  const TBytes expr = Expr(Binary(nxCANEq, Field(1, "A"), Int32(7)));
  TBytes expected = NameBytes("TnxSimpleExpressionFilterDescriptor");
  // Version 2, then the expression length in two bytes, low byte first. The fixed 0 as high byte
  // holds only while the expression stays under 256 bytes.
  Append(expected, {2, uint8_t(expr.size()), 0});
  Append(expected, expr);
  Append(expected, {5, 0, 'A', ' ', '=', ' ', '7'});
  const auto simple = RoundTrip<TnxSimpleExpressionFilterDescriptor>(
      TnxSimpleExpressionFilterDescriptor(expr, "A = 7"), expected);
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->Expression(), expr);
  EXPECT_EQ(simple->Text(), "A = 7");
}

TEST_F(FilterDescriptorStream, SqlRoundTripIsByteExact) {
  TBytes expected = NameBytes("TnxSqlFilterDescriptor");
  // The four-byte length counts characters, not bytes: 10 here, followed by 20 bytes of UTF-16.
  Append(expected, {2, 10, 0, 0, 0});
  for (char16_t c : std::u16string(u"Name = '\u00C5'")) Append(expected, BytesOf(c));
  const auto sql =
      RoundTrip<TnxSqlFilterDescriptor>(TnxSqlFilterDescriptor(u"Name = '\u00C5'"), expected);
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->Expression(), u"Name = '\u00C5'");
}

TEST_F(FilterDescriptorStream, SqlVersion1HoldsEightBitCharacters) {
  TBytes bytes = NameBytes("TnxSqlFilterDescriptor");
  Append(bytes, {1, 3, 0, 0, 0, 'a', '=', 'b'});
  TnxErrorCode code = -1;
  auto back = ReadBack(bytes, code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(static_cast<TnxSqlFilterDescriptor*>(back.get())->Expression(), u"a=b");
}

TEST_F(FilterDescriptorStream, NameWithoutItsDescriptorEndingIsFound) {
  // The lookup has to ignore case as well as the missing ending. A length of 0 is valid and gives
  // an empty expression.
  TBytes bytes = NameBytes("tnxsqlfilter");
  Append(bytes, {2, 0, 0, 0, 0});
  TnxErrorCode code = -1;
  auto back = ReadBack(bytes, code);
  ASSERT_EQ(code, 0);
  EXPECT_NE(dynamic_cast<TnxSqlFilterDescriptor*>(back.get()), nullptr);
}

TEST_F(FilterDescriptorStream, DamagedStreamsGiveTheirCodes) {
  struct TCase {
    const char* Name;
    TBytes Bytes;
    TnxErrorCode Code;
  };
  const auto sql = [](TBytes block) {
    TBytes b = NameBytes("TnxSqlFilterDescriptor");
    Append(b, block);
    return b;
  };
  // Each SQL row breaks one step of reading. Two characters need four bytes but only two follow;
  // 0x7FFFFFFF characters would overflow a signed 32-bit byte count when doubled; four 0xFF bytes
  // are -1 as a signed length.
  const TCase cases[] = {
      {"no name", {}, DBIERR_INVALIDPARAM},
      {"name cut", {9, 'T', 'n', 'x'}, DBIERR_INVALIDPARAM},
      {"unknown class", NameBytes("TnxNoSuchFilterDescriptor"), DBIERR_NOTSUPPORTED},
      {"callback cannot be read", NameBytes("TnxCallbackFilterDescriptor"), DBIERR_NOTSUPPORTED},
      {"SQL version 3", sql({3, 0, 0, 0, 0}), nxeIncompatibleStream},
      {"SQL length cut", sql({2, 1, 0}), nxeIncompatibleStream},
      {"SQL characters cut", sql({2, 2, 0, 0, 0, 'a', 0}), nxeIncompatibleStream},
      {"SQL length beyond the stream", sql({2, 0xFF, 0xFF, 0xFF, 0x7F}), nxeIncompatibleStream},
      {"SQL negative length", sql({2, 0xFF, 0xFF, 0xFF, 0xFF}), nxeIncompatibleStream},
  };
  for (const TCase& c : cases) {
    // Starts at 0, the success code, so a reader that reports nothing fails the comparison.
    TnxErrorCode code = 0;
    auto back = ReadBack(c.Bytes, code);
    EXPECT_EQ(code, c.Code) << c.Name;
    EXPECT_EQ(back, nullptr) << c.Name;
    TnxErrorCode threadCode = 0;
    std::string threadText;
    EnxBaseException::GetThreadError(threadCode, threadText);
    EXPECT_EQ(threadCode, c.Code) << c.Name;
  }
}

// The refusal must come before the class name is written, or the stream would keep a name with no
// content behind it.
TEST_F(FilterDescriptorStream, ClassesThatCannotBeStreamedWriteNothing) {
  TnxCallbackFilterDescriptor callback(1, nullptr);
  TnxFilterDescriptorHub hub;
  for (const TnxBaseFilterDescriptor* d : {static_cast<const TnxBaseFilterDescriptor*>(&callback),
                                           static_cast<const TnxBaseFilterDescriptor*>(&hub)}) {
    TnxMemoryStream stream;
    EXPECT_EQ(nxWriteFilterDescriptor(stream, *d), DBIERR_NOTSUPPORTED) << d->ClassName();
    EXPECT_EQ(stream.Size(), 0) << d->ClassName();
  }
}

}  // namespace
}  // namespace nx::test
