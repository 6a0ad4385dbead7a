// Fuzz target: literal nodes. The first byte picks the path:
// - stream: the rest follows a literal class's node header and is read as
//   that class's fields; it reads or fails with 15498, and what reads
//   writes back, reads again equal and writes the same bytes;
// - text: the rest is a literal's text (8-bit characters, or UTF-16 units),
//   with an interval's qualifiers and sign or a Unicode literal's escape
//   text taken from it; deriving the value, size, SQL text, type checks and
//   interval arithmetic answer or raise that literal's own errors.
// A string literal's value, quoted as its SQL text, reads back as itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/SqlFuzzSupport.h"
#include "nxllBdeStrings.h"
#include "nxsqlLiterals.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s %s\n", what, detail.c_str());
  std::abort();
}

using nxfuzz::WriteTree;

std::unique_ptr<nx::TnxSqlNode> Read(const std::vector<uint8_t>& bytes) {
  return nxfuzz::ReadTree(bytes.data(), bytes.size());
}

enum TKind { kBoolean, kBlob, kDate, kTime, kTimestamp, kGuid, kInteger, kFloat, kInterval,
             kNull, kString, kUnicode, kKinds };

const char* const kClassNames[kKinds] = {
    "TnxSqlBooleanLiteral", "TnxSqlBlobLiteral",    "TnxSqlDateLiteral",  "TnxSqlTimeLiteral",
    "TnxSqlTimestampLiteral", "TnxSqlGuidLiteral",  "TnxSqlIntegerLiteral", "TnxSqlFloatLiteral",
    "TnxSqlIntervalLiteral", "TnxSqlNullLiteral",   "TnxSqlStringLiteral", "TnxSqlUnicodeLiteral"};

// The errors a literal of the kind may raise from its text.
std::vector<std::string_view> AllowedErrors(TKind kind) {
  switch (kind) {
    case kBlob: return {"Invalid character in BLOB literal:"};
    case kDate: return {"Error in statement: Syntax error in date literal"};
    case kTime: return {"Error in statement: Syntax error in time literal"};
    case kTimestamp: return {"Error in statement: Syntax error in time stamp literal"};
    case kGuid: return {"is not a valid GUID value"};
    case kFloat: return {"Error in statement: Syntax error in float literal"};
    case kInterval:
      return {"Invalid character in interval literal",
              "Error in statement: Syntax error in interval literal",
              "Error in statement: Interval arithmetic result out of range"};
    case kUnicode:
      return {"Syntax error in Unicode escape sequence",
              "A Unicode escape sequence must be a single character",
              "Invalid Unicode escape character specified"};
    default: return {};
  }
}

// Runs Action; false when it raised one of the kind's own errors (or a type
// mismatch, when that is allowed).
bool Try(TKind kind, const std::function<void()>& action, bool mismatchAllowed = false) {
  try {
    action();
    return true;
  } catch (const nx::Exception& e) {
    if (mismatchAllowed && e.Message.rfind("Error in statement: Type mismatch", 0) == 0)
      return false;
    for (std::string_view allowed : AllowedErrors(kind))
      if (e.Message.find(allowed) != std::string::npos) return false;
    Fail("unexpected error", std::string(kClassNames[kind]) + ": " + e.Message);
  }
}

void ExpectSameValue(const nx::Variant& a, const nx::Variant& b, const char* what) {
  if (!nx::VarSameValue(a, b)) Fail(what, nx::VarToStr(a) + " / " + nx::VarToStr(b));
}

// Written, read back equal with the same value and SQL text, rewritten the same.
void RoundTrip(TKind kind, nx::TnxSqlLiteral& literal) {
  const std::vector<uint8_t> once = WriteTree(literal);
  const auto again = Read(once);
  auto* read = dynamic_cast<nx::TnxSqlLiteral*>(again.get());
  if (!read || !read->Equals(&literal) || !literal.Equals(read)) Fail("not equal after reading");
  if (WriteTree(*read) != once) Fail("rewritten differently");
  nx::Variant a, b;
  const bool derived = Try(kind, [&] { literal.GetValue(nullptr, a); });
  if (Try(kind, [&] { read->GetValue(nullptr, b); }) != derived) Fail("derived differently");
  if (!derived) return;
  ExpectSameValue(a, b, "value changed by the stream");
  if (read->GetSqlText() != literal.GetSqlText()) Fail("SQL text changed by the stream");
}

// The quoted SQL text of a string value, unquoted as a literal's text,
// gives the value again.
void QuotesBack(const nx::Variant& value, const std::u16string& sqlText) {
  std::u16string_view quoted = sqlText;
  if (!quoted.empty() && quoted.front() == u'N') quoted.remove_prefix(1);
  if (quoted.size() < 2 || quoted.front() != u'\'' || quoted.back() != u'\'')
    Fail("SQL text not quoted");
  nx::TnxSqlStringLiteral back(nullptr);
  back.National = true;
  back.SetText(std::u16string(quoted.substr(1, quoted.size() - 2)));
  nx::Variant again;
  back.GetValue(nullptr, again);
  ExpectSameValue(value, again, "quoted value reads back differently");
}

const nx::TnxFieldType kTargets[] = {nx::nxtBoolean, nx::nxtInt32,      nx::nxtDouble,
                                      nx::nxtDate,    nx::nxtDateTime,   nx::nxtGuid,
                                      nx::nxtBlob,    nx::nxtNullString, nx::nxtWideString};

void Exercise(TKind kind, nx::TnxSqlLiteral& literal, double when) {
  nx::Variant value;
  const bool derived = Try(kind, [&] { literal.GetValue(nullptr, value); });
  if (derived) {
    Try(kind, [&] { (void)literal.GetSize(nullptr); });
    const std::u16string sql = literal.GetSqlText();
    if (kind == kString || kind == kUnicode) QuotesBack(value, sql);
    if (kind == kBlob && size_t(literal.GetSize(nullptr)) != value.BytesRef().size())
      Fail("BLOB size");
  }
  for (nx::TnxFieldType target : kTargets) {
    Try(kind, [&] { literal.CheckTargetType(target); }, true);
    // A type check never changes the value.
    nx::Variant again;
    if (Try(kind, [&] { literal.GetValue(nullptr, again); }) != derived) Fail("type check");
    if (derived) ExpectSameValue(value, again, "value changed by a type check");
  }
  if (kind == kInterval) {
    Try(kind, [&] {
      const double added = literal.AddToDateTime(when);
      const double back = literal.SubtractFromDateTime(added);
      if (!(added >= nx::EncodeDate(1, 1, 1) && added < nx::EncodeDate(9999, 12, 31) + 1) ||
          !(back >= nx::EncodeDate(1, 1, 1) && back < nx::EncodeDate(9999, 12, 31) + 1))
        Fail("interval result outside the calendar");
    });
  }
  RoundTrip(kind, literal);
}

std::u16string TextOf(std::string_view bytes, bool wide) {
  std::u16string text;
  if (wide) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
  } else {
    for (char c : bytes) text += char16_t(uint8_t(c));
  }
  return text;
}

void FromStream(TKind kind, const uint8_t* data, size_t size) {
  const std::string name = kClassNames[kind];
  std::vector<uint8_t> bytes{0xFF, 1, 0, 0, 0, uint8_t(name.size())};
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), data, data + size);
  std::unique_ptr<nx::TnxSqlNode> node;
  try {
    node = Read(bytes);
  } catch (const nx::EnxBaseException& e) {
    if (e.ErrorCode() != nx::nxeIncompatibleStream) Fail("unexpected code", std::to_string(e.ErrorCode()));
    return;
  }
  auto* literal = dynamic_cast<nx::TnxSqlLiteral*>(node.get());
  if (!literal) Fail("not a literal");
  if (kind == kBoolean || kind == kInteger || kind == kNull) {
    RoundTrip(kind, *literal);
    return;
  }
  Exercise(kind, *literal, nx::EncodeDate(2004, 8, 31));
}

void FromText(TKind kind, uint8_t shape, const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  // The stream holds every other literal's text as 8-bit characters, as
  // the tokens give them.
  const bool wide = (shape & 0x80) && (kind == kString || kind == kUnicode);
  const double when = nx::EncodeDate(1 + (shape & 0x3F) * 150, 1 + (shape & 7), 28) +
                      nx::EncodeTime(shape % 24, shape % 60, 59, 999);
  std::unique_ptr<nx::TnxSqlTextLiteral> literal;
  switch (kind) {
    case kBlob: literal = std::make_unique<nx::TnxSqlBlobLiteral>(nullptr); break;
    case kDate: literal = std::make_unique<nx::TnxSqlDateLiteral>(nullptr); break;
    case kTime: literal = std::make_unique<nx::TnxSqlTimeLiteral>(nullptr); break;
    case kTimestamp: literal = std::make_unique<nx::TnxSqlTimestampLiteral>(nullptr); break;
    case kGuid: literal = std::make_unique<nx::TnxSqlGuidLiteral>(nullptr); break;
    case kFloat: literal = std::make_unique<nx::TnxSqlFloatLiteral>(nullptr); break;
    case kInterval: {
      // Every qualifier pair, valid or not, from one byte.
      if (payload.empty()) return;
      const uint8_t q = uint8_t(payload[0]);
      payload.remove_prefix(1);
      auto interval = std::make_unique<nx::TnxSqlIntervalLiteral>(nullptr);
      interval->StartQualifier = uint8_t(1 + (q >> 4) % 6);
      interval->EndQualifier = uint8_t((q & 7) % 7);
      interval->Negative = q & 8;
      literal = std::move(interval);
      break;
    }
    case kString: {
      auto string = std::make_unique<nx::TnxSqlStringLiteral>(nullptr);
      string->National = shape & 1;
      literal = std::move(string);
      break;
    }
    case kUnicode: {
      // Text, a 0xFF byte, then the escape text.
      auto unicode = std::make_unique<nx::TnxSqlUnicodeLiteral>(nullptr);
      const size_t cut = payload.find('\xFF');
      if (cut != std::string_view::npos) {
        unicode->EscapeText = TextOf(payload.substr(cut + 1), wide);
        payload = payload.substr(0, cut);
      }
      literal = std::move(unicode);
      break;
    }
    default: return;
  }
  literal->SetText(TextOf(payload, wide));
  Exercise(kind, *literal, when);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nxfuzz::StartSqlEngine();
  if (size < 3) return 0;
  const TKind kind = TKind(data[1] % kKinds);
  if (data[0] & 1) FromStream(kind, data + 2, size - 2);
  else FromText(kind, data[2], data + 3, size - 3);
  return 0;
}
