/*
 * Pins down the tagged binary format of TnxWriter and TnxReader and the behaviour of the memory
 * streams beneath them. Writer tests compare the bytes found in a stream after the writer is
 * destroyed, because it buffers and hands over the rest only then. Reader tests use the writer's
 * output or handmade bytes and check the value, the error text and the position. Stream tests
 * cover reserving, committing, growing in place or by moving, and the size limit; a table of steps
 * then drives the growing and the fixed stream through their common base class.
 */
#include "nxllStreams.h"

#include "SysUtils.h"
#include "nxllException.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nx {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the contents out. A stream that was never written has null Memory and size 0, which gives
// an empty vector.
Bytes StreamBytes(TnxCustomMemoryStream& s) {
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

// The bytes a writer produces for one sequence of calls.
Bytes Written(const std::function<void(TnxWriter&)>& write) {
  // The writer lives in an inner block, as its buffered bytes reach the stream when it is
  // destroyed. Reading the stream while the writer still exists could miss them.
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    write(writer);
  }
  return StreamBytes(stream);
}

// Takes the head by value, so that a braced list can be extended and returned without touching a
// caller's vector.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The parentheses matter: they ask for count copies of the byte, while braces would mean a list of
// elements.
Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

std::string Hex(const Bytes& bytes) {
  std::string out;
  // Room for two digits, a space and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < 48; ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
    out += buf;
  }
  // Keeps failure messages short: 257 bytes print as the first 48 followed by "... (257)".
  if (bytes.size() > 48) out += "... (" + std::to_string(bytes.size()) + ")";
  return out;
}

// ----------------------------------------------------------- writer bytes

struct WriteCase {
  const char* name;
  std::function<void(TnxWriter&)> write;
  Bytes expected;
};

TEST(TnxWriterTest, WritesTheFixedBytesForEachValue) {
  // These lengths sit at the limit of a one-byte length. A string of 255 keeps the short tag and
  // 256 needs the tag with a four-byte length, while an identifier has no long form and is cut to
  // 255.
  const std::string s255(255, 'a'), s256(256, 'b'), longIdent(300, 'x');
  // Integers take the smallest signed width that holds them, low byte first: tag 2 for 8 bits, 3
  // for 16, 4 for 32 and 0x13 for 64. So -128 fits in one byte, but -129 is 0xFF7F and is written
  // as 03 7F FF. The int64 overload shrinks in the same way, so 5 takes two bytes.
  const std::vector<WriteCase> cases = {
      {"int -129", [](TnxWriter& w) { w.WriteInteger(-129); }, {0x03, 0x7F, 0xFF}},
      {"int 127", [](TnxWriter& w) { w.WriteInteger(127); }, {0x02, 0x7F}},
      {"int -128", [](TnxWriter& w) { w.WriteInteger(-128); }, {0x02, 0x80}},
      {"int 128", [](TnxWriter& w) { w.WriteInteger(128); }, {0x03, 0x80, 0x00}},
      {"int 32767", [](TnxWriter& w) { w.WriteInteger(32767); }, {0x03, 0xFF, 0x7F}},
      {"int -32768", [](TnxWriter& w) { w.WriteInteger(-32768); }, {0x03, 0x00, 0x80}},
      {"int 32768", [](TnxWriter& w) { w.WriteInteger(32768); },
       {0x04, 0x00, 0x80, 0x00, 0x00}},
      {"int -32769", [](TnxWriter& w) { w.WriteInteger(-32769); },
       {0x04, 0xFF, 0x7F, 0xFF, 0xFF}},
      {"int64 small", [](TnxWriter& w) { w.WriteInteger(int64_t{5}); }, {0x02, 0x05}},
      {"int64 low bound", [](TnxWriter& w) { w.WriteInteger(int64_t{-2147483648LL}); },
       {0x04, 0x00, 0x00, 0x00, 0x80}},
      {"int64 2^31", [](TnxWriter& w) { w.WriteInteger(int64_t{2147483648LL}); },
       {0x13, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {"int64 below -2^31", [](TnxWriter& w) { w.WriteInteger(int64_t{-2147483649LL}); },
       {0x13, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"true", [](TnxWriter& w) { w.WriteBoolean(true); }, {0x09}},
      {"false", [](TnxWriter& w) { w.WriteBoolean(false); }, {0x08}},
      {"ident True", [](TnxWriter& w) { w.WriteIdent("True"); }, {0x09}},
      {"ident false", [](TnxWriter& w) { w.WriteIdent("false"); }, {0x08}},
      {"ident NULL", [](TnxWriter& w) { w.WriteIdent("NULL"); }, {0x00}},
      {"ident Nil", [](TnxWriter& w) { w.WriteIdent("Nil"); }, {0x0D}},
      {"ident other", [](TnxWriter& w) { w.WriteIdent("Name"); },
       {0x07, 0x04, 'N', 'a', 'm', 'e'}},
      {"ident Truer", [](TnxWriter& w) { w.WriteIdent("Truer"); },
       {0x07, 0x05, 'T', 'r', 'u', 'e', 'r'}},
      {"ident cut to 255", [&](TnxWriter& w) { w.WriteIdent(longIdent); },
       Concat({0x07, 0xFF}, Repeat('x', 255))},
      {"list", [](TnxWriter& w) {
         // A list has no count: it is tag 1, the values, then a zero byte. That zero is the same
         // byte as the one written for the identifier NULL, so its meaning depends on where it is
         // read.
         w.WriteListBegin();
         w.WriteInteger(1);
         w.WriteListEnd();
       }, {0x01, 0x02, 0x01, 0x00}},
      {"raw empty", [](TnxWriter& w) { w.WriteRawString(""); }, {0x06, 0x00}},
      {"raw 255", [&](TnxWriter& w) { w.WriteRawString(s255); },
       Concat({0x06, 0xFF}, Repeat('a', 255))},
      {"raw 256", [&](TnxWriter& w) { nxWriteRawString(w, s256); },
       Concat({0x0C, 0x00, 0x01, 0x00, 0x00}, Repeat('b', 256))},
      {"raw high bytes unchanged", [](TnxWriter& w) { w.WriteRawString("\xE9\x80"); },
       {0x06, 0x02, 0xE9, 0x80}},
      {"string ascii", [](TnxWriter& w) { w.WriteString("abc"); },
       {0x06, 0x03, 'a', 'b', 'c'}},
      {"string 1252 as UTF-8", [](TnxWriter& w) { w.WriteString("\xE9\x80"); },
       {0x14, 0x05, 0x00, 0x00, 0x00, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
      {"wide ascii", [](TnxWriter& w) { w.WriteWideString(u"abc"); },
       {0x06, 0x03, 'a', 'b', 'c'}},
      {"wide empty", [](TnxWriter& w) { w.WriteWideString(u""); },
       {0x12, 0x00, 0x00, 0x00, 0x00}},
      {"wide one accent", [](TnxWriter& w) { w.WriteWideString(u"\u00E9"); },
       {0x12, 0x01, 0x00, 0x00, 0x00, 0xE9, 0x00}},
      {"wide mostly ascii", [](TnxWriter& w) { w.WriteWideString(u"a\u00E9"); },
       {0x14, 0x03, 0x00, 0x00, 0x00, 'a', 0xC3, 0xA9}},
      {"wide CJK", [](TnxWriter& w) { w.WriteWideString(u"\u65E5\u672C"); },
       {0x12, 0x02, 0x00, 0x00, 0x00, 0xE5, 0x65, 0x2C, 0x67}},
      {"wide lone surrogate", [](TnxWriter& w) { w.WriteWideString(u"ab\xD800"); },
       {0x12, 0x03, 0x00, 0x00, 0x00, 'a', 0x00, 'b', 0x00, 0x00, 0xD8}},
      {"raw wide always 18", [](TnxWriter& w) { w.WriteRawWideString(u"ab"); },
       {0x12, 0x02, 0x00, 0x00, 0x00, 'a', 0x00, 'b', 0x00}},
      {"raw bytes", [](TnxWriter& w) { w.Write("NX!3", 4); }, {'N', 'X', '!', '3'}},
  };
  for (const WriteCase& c : cases) {
    // Each row gets a new stream and writer, so no bytes carry over between rows.
    const Bytes got = Written(c.write);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << Hex(got) << " want "
                               << Hex(c.expected);
  }
}

TEST(TnxWriterTest, LargeValuesCrossTheBufferIntact) {
  std::string big(10000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero included, so the string must be
  // handled by length and not by a terminator.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    writer.WriteInteger(1);
    writer.WriteRawString(big);
    // The position counts all bytes handed to the writer: 2 for the integer, 5 for the tag and the
    // four-byte length, then the text.
    EXPECT_EQ(writer.Position(), 2 + 5 + 10000);
    writer.WriteInteger(2);
  }
  ASSERT_EQ(stream.Size(), 2 + 5 + 10000 + 2);
  stream.SetPosition(0);
  TnxReader reader(stream);
  EXPECT_EQ(reader.ReadInteger(), 1);
  EXPECT_EQ(reader.ReadString(), big);
  EXPECT_EQ(reader.ReadInteger(), 2);
}

TEST(TnxWriterTest, WritesNothingWhileAnExceptionUnwinds) {
  TnxMemoryStream stream;
  try {
    TnxWriter writer(stream);
    writer.WriteInteger(1);
    // The integer is still buffered when the exception leaves the block. The writer's destructor
    // must drop it, so that an interrupted write adds nothing to the stream.
    throw EAbort("stop");
  } catch (const EAbort&) {
  }
  EXPECT_EQ(stream.Size(), 0);
}

// ------------------------------------------------------------ round trips

TEST(TnxReaderTest, ReadsBackWhatTheWriterWrote) {
  // Covers each stored form: empty, ASCII, UTF-16, UTF-8, a surrogate pair and, last, a lone
  // surrogate, which must survive unchanged.
  const std::u16string wides[] = {u"", u"abc", u"\u00E9", u"a\u00E9",
                                  u"\u65E5\u672C", u"x\U0001F600y", u"ab\xD800"};
  TnxMemoryStream stream;
  {
    TnxWriter w(stream);
    w.Write("NX!3", 4);
    w.WriteListBegin();
    // The values lie on both sides of each width limit, where a wrong choice of tag would cut off
    // bits or lose the sign.
    for (int32_t v : {0, -1, 127, -128, 128, -129, 32767, -32768, 32768,
                      INT32_MIN, INT32_MAX})
      w.WriteInteger(v);
    w.WriteListEnd();
    for (int64_t v : {int64_t{0}, int64_t{INT32_MAX} + 1, INT64_MIN, INT64_MAX})
      w.WriteInteger(v);
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteIdent("TnxFieldDescriptor");
    w.WriteIdent("nil");
    w.WriteRawString("");
    w.WriteRawString(std::string(300, 'q'));
    w.WriteString("caf\xE9");
    for (const auto& s : wides) w.WriteWideString(s);
    w.WriteRawWideString(u"raw");
  }
  stream.SetPosition(0);
  TnxReader r(stream);
  char sig[4];
  // Raw bytes have no tag, so the reader must be asked for exactly the number that was written.
  r.Read(sig, 4);
  EXPECT_EQ(std::string(sig, 4), "NX!3");
  r.ReadListBegin();
  for (int32_t v : {0, -1, 127, -128, 128, -129, 32767, -32768, 32768,
                    INT32_MIN, INT32_MAX}) {
    // EndOfList only looks at the next byte. The zero is still there afterwards, and ReadListEnd
    // has to consume it.
    ASSERT_FALSE(r.EndOfList());
    EXPECT_EQ(r.ReadInteger(), v);
  }
  EXPECT_TRUE(r.EndOfList());
  r.ReadListEnd();
  // Zero was written with the one-byte tag, so ReadInt64 has to accept the narrower integer tags
  // as well as its own.
  for (int64_t v : {int64_t{0}, int64_t{INT32_MAX} + 1, INT64_MIN, INT64_MAX})
    EXPECT_EQ(r.ReadInt64(), v);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_EQ(r.ReadIdent(), "TnxFieldDescriptor");
  // Nil is stored as a bare tag, so the reader supplies the spelling and the writer's use of
  // capitals is lost.
  EXPECT_EQ(r.ReadIdent(), "nil");
  EXPECT_EQ(r.ReadString(), "");
  EXPECT_EQ(r.ReadString(), std::string(300, 'q'));
  // The accent went out as UTF-8 and has to come back as the single byte E9.
  EXPECT_EQ(r.ReadString(), "caf\xE9");
  for (const auto& s : wides) EXPECT_EQ(r.ReadWideString(), s);
  EXPECT_EQ(r.ReadWideString(), u"raw");
  // Nothing left over shows that the reads together took exactly what was written.
  EXPECT_EQ(r.BytesLeft(), 0);
}

// ------------------------------------------------------- reader acceptance

enum class ReadOp { Integer, Int64, String, WideString, Boolean, Ident,
                    ListBegin, ListEnd, EndOfList, Skip };

struct ReadCase {
  const char* name;
  Bytes input;
  ReadOp op;
  std::string expected;  // the value as text, or the error message
  bool fails;
  // A value of -1 leaves the position unchecked; the rows that run into the end of the stream use
  // it.
  int64_t positionAfter;  // bytes consumed (value cases and skip-on-error)
};

std::string Utf8Of(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += "\\u" + std::to_string(c);
  }
  return out;
}

// Turns each kind of read into text, so that one table can hold all of them. Operations without a
// value give an empty string.
std::string RunRead(TnxReader& r, ReadOp op) {
  switch (op) {
    case ReadOp::Integer: return std::to_string(r.ReadInteger());
    case ReadOp::Int64: return std::to_string(r.ReadInt64());
    case ReadOp::String: return r.ReadString();
    case ReadOp::WideString: return Utf8Of(r.ReadWideString());
    case ReadOp::Boolean: return r.ReadBoolean() ? "True" : "False";
    case ReadOp::Ident: return r.ReadIdent();
    case ReadOp::ListBegin: r.ReadListBegin(); return "";
    case ReadOp::ListEnd: r.ReadListEnd(); return "";
    case ReadOp::EndOfList: return r.EndOfList() ? "end" : "more";
    case ReadOp::Skip: r.SkipValue(); return "";
  }
  return "";
}

// On a wrong tag the value reads consume just the tag, hence position 1. ReadListBegin and
// ReadListEnd skip the whole value before they raise: 03 01 02 leaves position 3. ReadBoolean
// raises for no tag in this table; an integer tag simply reads as False, with the integer's own
// byte left unread.
TEST(TnxReaderTest, AcceptsTheTagsOfEachKind) {
  // Text is converted between the stored forms. The wide unit 0x20AC read as a string gives the
  // byte 80, and the byte 80 read as wide text gives 0x20AC again, which is 8364. A broken UTF-8
  // byte becomes 65533, the replacement character.
  const char* kInvalid = "Invalid property value";
  // A length beyond the remaining bytes must end in this error. The count 0x40000000 in "wide huge
  // count" means 0x80000000 bytes, which no longer fits a signed 32-bit number, so the doubling
  // must be done in a wider type.
  const char* kReadError = "Stream read error";
  // Skipping has to follow nested values. In "skip collection" the parts are the tag, an integer
  // (02 00), a list with the property A set to True (01 01 'A' 09 00), an empty list (01 00) and
  // the closing zero. That makes 11 bytes and leaves the final 08 unread.
  const std::vector<ReadCase> cases = {
      {"int8", {0x02, 0xFF}, ReadOp::Integer, "-1", false, 2},
      {"int16", {0x03, 0x7F, 0xFF}, ReadOp::Integer, "-129", false, 3},
      {"int32", {0x04, 0x00, 0x00, 0x00, 0x80}, ReadOp::Integer, "-2147483648", false, 5},
      {"int from int64 tag", {0x13, 0, 0, 0, 0, 0, 0, 0, 0}, ReadOp::Integer, kInvalid, true, 1},
      {"int from string", {0x06, 0x01, 'a'}, ReadOp::Integer, kInvalid, true, 1},
      {"int truncated", {0x03, 0x7F}, ReadOp::Integer, kReadError, true, -1},
      {"int64 tag 19", {0x13, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00},
       ReadOp::Int64, "2147483648", false, 9},
      {"int64 from int16", {0x03, 0x00, 0x80}, ReadOp::Int64, "-32768", false, 3},
      {"int64 from True", {0x09}, ReadOp::Int64, kInvalid, true, 1},
      {"bool true", {0x09}, ReadOp::Boolean, "True", false, 1},
      {"bool false", {0x08}, ReadOp::Boolean, "False", false, 1},
      {"bool from integer tag", {0x02, 0x01}, ReadOp::Boolean, "False", false, 1},
      {"bool at end", {}, ReadOp::Boolean, kReadError, true, -1},
      {"ident", {0x07, 0x03, 'a', 'b', 'c'}, ReadOp::Ident, "abc", false, 5},
      {"ident top bit", {0x87, 0x01, 'z'}, ReadOp::Ident, "z", false, 3},
      {"ident Null", {0x00}, ReadOp::Ident, "Null", false, 1},
      {"ident False", {0x08}, ReadOp::Ident, "False", false, 1},
      {"ident True", {0x09}, ReadOp::Ident, "True", false, 1},
      {"ident nil", {0x0D}, ReadOp::Ident, "nil", false, 1},
      {"ident from string", {0x06, 0x00}, ReadOp::Ident, kInvalid, true, 1},
      {"ident longer than stream", {0x07, 0xFF, 'a'}, ReadOp::Ident, kReadError, true, -1},
      {"string short", {0x06, 0x02, 0xE9, 0x80}, ReadOp::String, "\xE9\x80", false, 4},
      {"string long", {0x0C, 0x01, 0x00, 0x00, 0x00, 'x'}, ReadOp::String, "x", false, 6},
      {"string from UTF-8", {0x14, 0x02, 0x00, 0x00, 0x00, 0xC3, 0xA9},
       ReadOp::String, "\xE9", false, 7},
      {"string from wide", {0x12, 0x01, 0x00, 0x00, 0x00, 0xAC, 0x20},
       ReadOp::String, "\x80", false, 7},
      {"string from integer", {0x02, 0x01}, ReadOp::String, kInvalid, true, 1},
      {"string huge length", {0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, ReadOp::String,
       kReadError, true, -1},
      {"string negative length", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}, ReadOp::String,
       kReadError, true, -1},
      {"string short length past end", {0x06, 0x05, 'a', 'b'}, ReadOp::String,
       kReadError, true, -1},
      {"wide from short string", {0x06, 0x02, 'h', 0x80}, ReadOp::WideString,
       "h\\u8364", false, 4},
      {"wide tag 18", {0x12, 0x01, 0x00, 0x00, 0x00, 0xE5, 0x65}, ReadOp::WideString,
       "\\u26085", false, 7},
      {"wide UTF-8", {0x14, 0x01, 0x00, 0x00, 0x00, 'q'}, ReadOp::WideString, "q", false, 6},
      {"wide bad UTF-8", {0x14, 0x02, 0x00, 0x00, 0x00, 0xC3, 'q'}, ReadOp::WideString,
       "\\u65533q", false, 7},
      {"wide huge count", {0x12, 0x00, 0x00, 0x00, 0x40, 0, 0}, ReadOp::WideString,
       kReadError, true, -1},
      {"wide odd bytes", {0x12, 0x02, 0x00, 0x00, 0x00, 'a', 0, 'b'}, ReadOp::WideString,
       kReadError, true, -1},
      {"utf8 huge length", {0x14, 0xF0, 0xFF, 0xFF, 0x7F}, ReadOp::WideString,
       kReadError, true, -1},
      {"wide from integer", {0x04, 1, 2, 3, 4}, ReadOp::WideString, kInvalid, true, 1},
      {"list begin", {0x01}, ReadOp::ListBegin, "", false, 1},
      {"list begin on int skips it", {0x03, 0x01, 0x02, 0x09}, ReadOp::ListBegin,
       kInvalid, true, 3},
      {"list end on list skips the list", {0x01, 0x02, 0x05, 0x01, 0x00, 0x00, 0x09},
       ReadOp::ListEnd, kInvalid, true, 6},
      {"end of list", {0x00}, ReadOp::EndOfList, "end", false, 0},
      {"not end of list", {0x09}, ReadOp::EndOfList, "more", false, 0},
      {"skip collection",
       {0x0E, 0x02, 0x00, 0x01, 0x01, 'A', 0x09, 0x00, 0x01, 0x00, 0x00, 0x08},
       ReadOp::Skip, "", false, 11},
      {"skip set", {0x0B, 0x01, 'a', 0x02, 'b', 'c', 0x00, 0x09}, ReadOp::Skip, "", false, 7},
      {"skip binary", {0x0A, 0x02, 0x00, 0x00, 0x00, 1, 2, 0x09}, ReadOp::Skip, "", false, 7},
      {"skip binary past end", {0x0A, 0x09, 0x00, 0x00, 0x00, 1, 2}, ReadOp::Skip,
       kReadError, true, -1},
      {"skip unclosed list", {0x01, 0x01, 0x01, 0x02, 0x05}, ReadOp::Skip, kReadError, true, -1},
  };
  for (const ReadCase& c : cases) {
    // For the empty input the vector may hand over a null pointer with size 0. The reader must
    // then report a read error.
    TnxStaticMemoryStream stream(static_cast<const void*>(c.input.data()),
                                 static_cast<int64_t>(c.input.size()));
    TnxReader reader(stream);
    // Holds either the value or the error message, which lets one expected field serve both.
    std::string got;
    bool failed = false;
    try {
      got = RunRead(reader, c.op);
    } catch (const EReadError& e) {
      failed = true;
      got = e.Message;
    }
    // A string value could equal an error text, so the outcome is compared on its own.
    EXPECT_EQ(failed, c.fails) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
    if (c.positionAfter >= 0) {
      EXPECT_EQ(reader.Position(), c.positionAfter) << c.name;
    }
  }
}

TEST(TnxReaderTest, GivesTheReadAheadBackWhenDestroyed) {
  const Bytes input = {0x02, 0x07, 0x09, 0x06, 0x01, 'z'};
  TnxStaticMemoryStream stream(static_cast<const void*>(input.data()), 6);
  {
    TnxReader reader(stream);
    EXPECT_EQ(reader.ReadInteger(), 7);
    // The stream has moved to its end although only two bytes were consumed, so its position means
    // nothing to others while a reader is active.
    EXPECT_EQ(stream.Position(), 6);  // everything was read ahead
  }
  // The destructor moves the stream back to the first unread byte. Without this, the next reader
  // on the same stream would start at the end and lose the remaining values.
  EXPECT_EQ(stream.Position(), 2);
  {
    TnxReader reader(stream);
    EXPECT_TRUE(reader.ReadBoolean());
  }
  EXPECT_EQ(stream.Position(), 3);
  TnxReader reader(stream);
  EXPECT_EQ(reader.ReadString(), "z");
}

TEST(TnxReaderTest, ReadsAValueThatStraddlesTheReadAhead) {
  TnxMemoryStream stream;
  // 5 + 4089 bytes, so that the next value spans bytes 4094 to 4098.
  const std::string filler(4089, 'f');
  {
    TnxWriter w(stream);
    w.WriteRawString(filler);
    w.WriteRawString("abc");
    // 2^40 needs the 64-bit tag, so another nine-byte value follows the one that straddles.
    w.WriteInteger(int64_t{1} << 40);
  }
  stream.SetPosition(0);
  TnxReader r(stream);
  EXPECT_EQ(r.ReadString(), filler);
  // The reader's position is that of the next unread byte, whatever it has already taken from the
  // stream: 1 + 4 + 4089.
  EXPECT_EQ(r.Position(), 4094);
  EXPECT_EQ(r.ReadString(), "abc");
  EXPECT_EQ(r.ReadInt64(), int64_t{1} << 40);
  EXPECT_EQ(r.BytesLeft(), 0);
}

// ---------------------------------------------------------- memory streams

TEST(TnxMemoryStreamTest, InitialReserveRounding) {
  // Hints below 65536 are replaced by 512 KB. From there on the hint is rounded up to a multiple
  // of 65536, so 100000 becomes 131072.
  EXPECT_EQ(TnxMemoryStream(0).ReserveInitial(), 524288);
  EXPECT_EQ(TnxMemoryStream(65535).ReserveInitial(), 524288);
  EXPECT_EQ(TnxMemoryStream(65536).ReserveInitial(), 65536);
  EXPECT_EQ(TnxMemoryStream(100000).ReserveInitial(), 131072);
  // Construction takes no memory at all; the reserve is made by the first write.
  TnxMemoryStream fresh(0);
  EXPECT_EQ(fresh.Reserved(), 0);
  EXPECT_EQ(fresh.Committed(), 0);
  EXPECT_EQ(fresh.Memory(), nullptr);
}

TEST(TnxMemoryStreamTest, FirstWriteReservesAndCommitsOnePage) {
  TnxMemoryStream s(0);
  EXPECT_EQ(s.Write("x", 1), 1);
  EXPECT_EQ(s.Committed(), 4096);
  EXPECT_EQ(s.Reserved(), 524288);
  EXPECT_EQ(s.Size(), 1);
  // Offset 4096 is the first byte of the second page, so one more byte commits a whole further
  // page, although the size is only 4097.
  s.SetPosition(4096);
  EXPECT_EQ(s.Write("y", 1), 1);
  EXPECT_EQ(s.Committed(), 8192);
  // Clear gives back the region itself, not just the contents, and puts the position back to 0.
  s.Clear();
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Committed(), 0);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

// Gives repeatable test data: 7, 38, 69 and so on, modulo 256. The odd factor runs through all 256
// values before the sequence repeats.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TEST(TnxMemoryStreamTest, GrowsInPlaceWhenTheFollowingSpaceIsFree) {
  // Exactly the size of the first reserve, so one byte more forces the stream to grow.
  const Bytes data = Pattern(524288);
  // New mappings go to the top of a free hole. Hold a placeholder there so
  // that a stream's region lands right below it, then free the placeholder.
  // Other mappings (the sanitizer's) can get in between: such attempts stay
  // alive to fill those holes, and the next attempt tries again.
  const size_t holdSize = 1 << 20;
  std::vector<std::unique_ptr<TnxMemoryStream>> attempts;
  std::vector<void*> holds;
  TnxMemoryStream* s = nullptr;
  for (int i = 0; i < 64 && !s; ++i) {
    // The placeholder allows no access and only keeps the address range occupied. Its 1 MB is more
    // than the 512 KB by which the region has to grow.
    void* hold = ::mmap(nullptr, holdSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hold, MAP_FAILED);
    attempts.push_back(std::make_unique<TnxMemoryStream>(0));
    // A stream reserves its region on the first write, so a few bytes are written now to fix its
    // place.
    attempts.back()->WriteBuffer(data.data(), 1000);
    // The region must end exactly where the placeholder starts; only then does freeing the
    // placeholder open the space right behind it.
    if (attempts.back()->Memory() + attempts.back()->Reserved() == hold) {
      ::munmap(hold, holdSize);
      s = attempts.back().get();
    } else {
      // Freed only after the loop, as the system could otherwise offer the same place again for
      // the next attempt.
      holds.push_back(hold);
    }
  }
  for (void* hold : holds) ::munmap(hold, holdSize);
  // The layout of the address space is up to the system, so an unlucky layout skips the test and
  // does not fail it.
  if (!s) GTEST_SKIP() << "no region could be placed before free space";
  uint8_t* const before = s->Memory();
  s->WriteBuffer(data.data() + 1000, data.size() - 1000);
  // The reserve is full at 524288 bytes. This byte doubles it to 1048576 and commits one more
  // page, while the address must stay the same.
  s->WriteBuffer("!", 1);
  EXPECT_EQ(s->Memory(), before);
  EXPECT_EQ(s->Reserved(), 1048576);
  EXPECT_EQ(s->Committed(), 524288 + 4096);
  EXPECT_EQ(std::memcmp(s->Memory(), data.data(), data.size()), 0);
  EXPECT_EQ(s->Memory()[524288], '!');
}

TEST(TnxMemoryStreamTest, MovesTheDataWhenTheFollowingSpaceIsTaken) {
  TnxMemoryStream s(0);
  const Bytes data = Pattern(524288);
  s.WriteBuffer(data.data(), data.size());
  uint8_t* const before = s.Memory();
  // MAP_FIXED_NOREPLACE fails if something is already mapped there and never overwrites it.
  // Kernels that do not know the flag treat the address as a hint, so the result has to be
  // compared with the wanted address.
  void* blocker = ::mmap(before + s.Reserved(), 4096, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const bool blocked = blocker == before + s.Reserved();
  s.WriteBuffer("!", 1);
  // A move is certain only if the blocker sits right behind the region. The size and the contents
  // must be right in either case.
  if (blocked) {
    EXPECT_NE(s.Memory(), before);
    ::munmap(blocker, 4096);
  }
  EXPECT_EQ(s.Reserved(), 1048576);
  EXPECT_EQ(s.Size(), 524289);
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), data.size()), 0);
  EXPECT_EQ(s.Memory()[524288], '!');
}

TEST(TnxMemoryStreamTest, RefusesToGrowPastTheHardLimit) {
  TnxMemoryStream s(0);
  // Moving the position allocates nothing. The write then needs one byte beyond the limit and must
  // raise before anything is reserved, as the zeros below confirm.
  s.SetPosition(nxMemoryStreamMaxCapacity);
  EXPECT_THROW(s.Write("x", 1), EOutOfMemory);
  EXPECT_THROW(s.SetSize(nxMemoryStreamMaxCapacity + 1), EOutOfMemory);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Reserved(), 0);
  // Already a multiple of 65536, so it stays as it is and is not raised to the next power of two.
  EXPECT_EQ(TnxMemoryStream(int64_t(3) << 30).ReserveInitial(), int64_t(3) << 30);
  // Doubling from 512 KB goes on past 1 GB (only address space is taken).
  TnxMemoryStream big;
  // The write needs 3 GB and one byte. Doubling 512 KB thirteen times gives 4 GB, the first size
  // that is large enough.
  big.SetPosition(int64_t(3) << 30);
  EXPECT_EQ(big.Write("x", 1), 1);
  EXPECT_EQ(big.Size(), (int64_t(3) << 30) + 1);
  EXPECT_EQ(big.Reserved(), int64_t(4) << 30);
  EXPECT_EQ(big.Memory()[int64_t(3) << 30], 'x');
}

// A script of stream operations, each with the result, position and size
// that must follow.
enum class Op { Write, Read, SeekBegin, SeekCurrent, SeekEnd, SetSize };

struct Step {
  Op op;
  // A byte count for Write and Read, an offset for the seeks and the new size for SetSize.
  int64_t arg;
  int64_t result;  // bytes moved, new position; ignored for SetSize
  int64_t position;
  int64_t size;
};

struct StreamCase {
  const char* name;
  bool isStatic;  // a 10-byte caller buffer, else a growing stream
  std::vector<Step> steps;
};

// Seeks are not clamped: a position may be negative or past the end, and at a negative one reads
// and writes move 0 bytes. A growing stream fills a gap with zeros, and even an empty write past
// the end extends it. A fixed stream cuts a write instead: at 8 of 10, five bytes become two.
TEST(TnxMemoryStreamsTest, ReadWriteSeekSetSizeTable) {
  // SetSize pulls the position back only when it lies beyond the new size; growing leaves it
  // alone. A fixed stream reduced to 4 can go back to 10, so it must remember the full length of
  // its buffer.
  const std::vector<StreamCase> cases = {
      {"grow: write, read at end, read back", false,
       {{Op::Write, 5, 5, 5, 5},
        {Op::Read, 1, 0, 5, 5},
        {Op::SeekBegin, 1, 1, 1, 5},
        {Op::Read, 10, 4, 5, 5}}},
      {"grow: seek is not clamped", false,
       {{Op::Write, 3, 3, 3, 3},
        {Op::SeekEnd, 4, 7, 7, 3},
        {Op::SeekCurrent, -10, -3, -3, 3},
        {Op::Read, 2, 0, -3, 3},
        {Op::Write, 2, 0, -3, 3},
        {Op::SeekBegin, -1, -1, -1, 3}}},
      {"grow: write after seek past end fills the gap", false,
       {{Op::SeekBegin, 6, 6, 6, 0},
        {Op::Write, 2, 2, 8, 8},
        {Op::SeekBegin, 0, 0, 0, 8},
        {Op::Read, 8, 8, 8, 8}}},
      {"grow: empty write past end extends", false,
       {{Op::SeekBegin, 4, 4, 4, 0},
        {Op::Write, 0, 0, 4, 4}}},
      {"grow: SetSize below position moves it", false,
       {{Op::Write, 8, 8, 8, 8},
        {Op::SetSize, 3, 0, 3, 3},
        {Op::SetSize, 6, 0, 3, 6},
        {Op::Read, 6, 3, 6, 6},
        {Op::SetSize, 0, 0, 0, 0}}},
      {"static: read and write inside the buffer", true,
       {{Op::Read, 4, 4, 4, 10},
        {Op::Write, 3, 3, 7, 10},
        {Op::Read, 10, 3, 10, 10},
        {Op::Read, 1, 0, 10, 10}}},
      {"static: write is cut at the end", true,
       {{Op::SeekBegin, 8, 8, 8, 10},
        {Op::Write, 5, 2, 10, 10}}},
      {"static: write beyond the end does nothing", true,
       {{Op::SeekEnd, 2, 12, 12, 10},
        {Op::Write, 5, 0, 12, 10},
        {Op::Read, 5, 0, 12, 10}}},
      {"static: negative position", true,
       {{Op::SeekBegin, -2, -2, -2, 10},
        {Op::Write, 5, 0, -2, 10},
        {Op::Read, 5, 0, -2, 10}}},
      {"static: SetSize within the buffer", true,
       {{Op::SeekBegin, 9, 9, 9, 10},
        {Op::SetSize, 4, 0, 4, 4},
        {Op::Write, 1, 0, 4, 4},
        {Op::SetSize, 10, 0, 4, 10},
        {Op::Write, 1, 1, 5, 10}}},
  };
  for (const StreamCase& c : cases) {
    uint8_t buffer[10];
    for (int i = 0; i < 10; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
    TnxMemoryStream growing;
    // The pointer to non-const memory selects the writable form; the const form refuses writes.
    TnxStaticMemoryStream fixed(static_cast<void*>(buffer), 10);
    TnxCustomMemoryStream& s = c.isStatic
                                   ? static_cast<TnxCustomMemoryStream&>(fixed)
                                   : growing;
    const Bytes data = Pattern(64);
    Bytes out(64, 0xEE);
    // The expected contents, kept beside the stream: the ten buffer bytes for the fixed one, empty
    // for the growing one.
    Bytes shadow = c.isStatic ? Bytes(buffer, buffer + 10) : Bytes();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      // Taken before the operation moves it, since the model needs the place where the bytes were
      // read or written.
      const int64_t pos = s.Position();
      int64_t result = 0;
      switch (st.op) {
        case Op::Write: result = s.Write(data.data(), st.arg); break;
        case Op::Read: result = s.Read(out.data(), st.arg); break;
        case Op::SeekBegin: result = s.Seek(st.arg, soFromBeginning); break;
        case Op::SeekCurrent: result = s.Seek(st.arg, soFromCurrent); break;
        case Op::SeekEnd: result = s.Seek(st.arg, soFromEnd); break;
        case Op::SetSize: s.SetSize(st.arg); break;
      }
      // Keep a model of the contents to check what reads return.
      if (st.op == Op::Write && result > 0) {
        // The zeros model the gap left by a seek past the end. Writing 2 bytes at 6 into an empty
        // stream makes the model 8 long, six zeros and then the data.
        if (shadow.size() < static_cast<size_t>(pos + result))
          shadow.resize(static_cast<size_t>(pos + result), 0);
        std::memcpy(shadow.data() + pos, data.data(), static_cast<size_t>(result));
      } else if (st.op == Op::Write && !c.isStatic) {
        // An empty write moves no bytes but may extend the stream, so the model takes over the
        // size, which is itself checked against the table below.
        shadow.resize(static_cast<size_t>(s.Size()), 0);
      } else if (st.op == Op::SetSize && !c.isStatic) {
        // Only the growing stream's model is resized. For the fixed stream SetSize merely moves
        // the end, and the ten bytes stay in the model.
        shadow.resize(static_cast<size_t>(st.arg), 0);
      } else if (st.op == Op::Read && result > 0) {
        EXPECT_EQ(Bytes(out.begin(), out.begin() + result),
                  Bytes(shadow.begin() + pos, shadow.begin() + pos + result))
            << c.name << " step " << i;
      }
      // SetSize returns nothing, so the result column has no meaning for it.
      if (st.op != Op::SetSize) {
        EXPECT_EQ(result, st.result) << c.name << " step " << i;
      }
      EXPECT_EQ(s.Position(), st.position) << c.name << " step " << i;
      EXPECT_EQ(s.Size(), st.size) << c.name << " step " << i;
    }
  }
}

TEST(TnxMemoryStreamTest, ShrinkThenGrowShowsZerosNotOldBytes) {
  TnxMemoryStream s;
  const Bytes data = Pattern(100);
  s.WriteBuffer(data.data(), 100);
  // Bytes 10 to 99 still hold the old pattern in committed memory after this, so growing to 50
  // must clear them.
  s.SetSize(10);
  s.SetSize(50);
  EXPECT_EQ(Bytes(s.Memory() + 10, s.Memory() + 50), Bytes(40, 0));
  s.SetSize(10);
  // The second way to grow over old bytes: a write at 60 leaves a gap from 10 to 59, and those 50
  // bytes must be zero too.
  s.SetPosition(60);
  s.WriteBuffer("z", 1);
  EXPECT_EQ(Bytes(s.Memory() + 10, s.Memory() + 60), Bytes(50, 0));
}

TEST(TnxStaticMemoryStreamTest, ConstBufferRefusesWritesAndGrowth) {
  const char text[] = "abcdef";
  TnxStaticMemoryStream s(static_cast<const void*>(text), 6);
  // Write reports that nothing was written, while WriteBuffer demands the full count and therefore
  // raises.
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
  // The size may not exceed the six bytes given, nor be negative.
  EXPECT_THROW(s.SetSize(7), EWriteError);
  EXPECT_THROW(s.SetSize(-1), EWriteError);
  char out[6];
  // Reading all six bytes from the start also shows that the refused calls did not move the
  // position.
  s.ReadBuffer(out, 6);
  EXPECT_EQ(std::string(out, 6), "abcdef");
  // At the end even one missing byte raises, as ReadBuffer accepts no partial read.
  EXPECT_THROW(s.ReadBuffer(out, 1), EReadError);
}

}  // namespace
}  // namespace nx
