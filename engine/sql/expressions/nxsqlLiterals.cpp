/*
 * Turns the constants of an SQL statement into typed values, decides which column types they may
 * stand for, and writes them to and from a byte stream and back to SQL text. In the text-based
 * literals, tokens or a stored text pass through Derive, and Value keeps the result until SetText
 * or AddToken marks it stale; integer and Boolean literals hold their value directly. A stored
 * text must have the form its class reads: with quotes for the date family, without them for
 * strings. LoadFromStream must read the fields in the order SaveToStream wrote them. Intervals
 * yield no value of their own and act through date arithmetic, where Shift does the work.
 */
#include "nxsqlLiterals.h"

#include <charconv>
#include <cmath>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxsdDateTimeParser.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlColumns.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

// One byte comes out for each UTF-16 unit, so positions stay the same. Units up to 0xFF keep their
// value and higher ones become '?', which the digit checks of the parsers then reject.
std::string LiteralNarrow(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = char(text[i] > 0xFF ? '?' : text[i]);
  return out;
}

// The reverse of LiteralNarrow for units up to 0xFF. The step through uint8_t matters where char
// is signed: byte 0xE9 must become U+00E9, not the sign-extended U+FFE9.
std::u16string Widen(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = char16_t(uint8_t(text[i]));
  return out;
}

// The result is a view into the caller's characters, so the string behind it must outlive the
// view. A lone quote is too short to count as a pair and stays.
std::string_view WithoutQuotes(std::string_view s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
  return WideUpperCase(a) == WideUpperCase(b);
}

// Every pair of single quotes becomes one.
std::u16string UndoDoubledQuotes(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skipping the second quote keeps it from starting a new pair: it''s gives it's, and three
    // quotes in a row give two.
    if (text[i] == u'\'' && i + 1 < text.size() && text[i + 1] == u'\'') ++i;
  }
  return out;
}

[[noreturn]] void RaiseUnicodeSyntax() {
  throw EnxSqlException::CreateNoCodeMsg("Syntax error in Unicode escape sequence");
}

// Returns -1 for anything but a hex digit; callers test for that before they shift the result into
// a number.
int HexDigit(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Indexed by qualifier code, so the order must match codes 1 to 6; entry 0 stands in for a code
// outside them.
constexpr const char16_t* kQualifierNames[] = {u"Unspec", u"YEAR",   u"MONTH", u"DAY",
                                               u"HOUR",   u"MINUTE", u"SECOND"};

}  // namespace

// ------------------------------------------------------------------ text

std::u16string TnxSqlLiteralText::Raw() const {
  // Tokens take precedence, and the stored text counts only when there are none. Set keeps the two
  // from competing by dropping the tokens.
  if (FTokens.empty()) return FText;
  std::u16string text;
  for (PTokenEntry token : FTokens) text += TokenTextW(token);
  return text;
}

std::u16string TnxSqlLiteralText::Unquoted() const {
  if (FTokens.empty()) return FText;
  std::u16string text;
  for (PTokenEntry token : FTokens) text += TokenUnquotedTextW(token);
  return text;
}

// With the tokens gone FirstToken answers null, so later errors about this literal have no token
// to take a position from.
void TnxSqlLiteralText::Set(std::u16string text) {
  FTokens.clear();
  FText = std::move(text);
}

// --------------------------------------------------------------- literal

TDateTime TnxSqlLiteral::AddToDateTime(TDateTime) {
  RaiseStatementError("Internal error: Type Mismatch");
}

TDateTime TnxSqlLiteral::SubtractFromDateTime(TDateTime) {
  RaiseStatementError("Internal error: Type Mismatch");
}

void TnxSqlLiteral::RaiseMismatch(PTokenEntry token) { RaiseTypeMismatch(TokenPositionText(token)); }

// --------------------------------------------------------------- Boolean

void TnxSqlBooleanLiteral::CheckTargetType(TnxFieldType target) {
  // No token is kept for a Boolean literal, hence the null.
  if (target != nxtBoolean) RaiseMismatch(nullptr);
}

void TnxSqlBooleanLiteral::Assign(const TnxSqlNode& source) {
  Value = SourceAs<TnxSqlBooleanLiteral>(source).Value;
}

bool TnxSqlBooleanLiteral::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlBooleanLiteral>(other);
  return o && VarSameValue(o->Value, Value);
}

void TnxSqlBooleanLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  Value = Variant(reader.ReadBoolean());
}

void TnxSqlBooleanLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The type is tested before the write, so a refused value leaves the stream as it was.
  if (Value.VarType() != varBoolean)
    throw EVariantTypeCastError(Format("Could not convert variant of type (%s) into type (%s)",
                                       VarTypeAsText(Value.VarType()), VarTypeAsText(varBoolean)));
  writer.WriteBoolean(Value.AsBoolean());
}

std::u16string TnxSqlBooleanLiteral::GetSqlText() const {
  // Anything that is not a Boolean prints as NULL, so UNKNOWN still has an SQL text although it
  // cannot be streamed.
  if (Value.VarType() != varBoolean) return u" NULL";
  return Value.AsBoolean() ? u" TRUE" : u" FALSE";
}

// ------------------------------------------------------------ text based

const Variant& TnxSqlTextLiteral::Value() const {
  if (!FParsed) {
    FValue = Derive();  // a failure leaves the literal unparsed
    // Set only after Derive has returned. If Derive throws, the next call derives again and raises
    // the same error instead of handing out an empty value.
    FParsed = true;
  }
  return FValue;
}

void TnxSqlTextLiteral::GetValue(TnxSqlContext*, Variant& value) { value = Value(); }

std::string TnxSqlTextLiteral::RawA() const { return LiteralNarrow(Text.Raw()); }

bool TnxSqlDateTimeLiteral::Equals(const TnxSqlNode* other) const {
  // The exact class must match, or DATE and TIME literals with equal text would be equal. The
  // comparison is on the text, not the value: the floats 1.0 and 1.00 differ, while 1e5 and 1E5
  // are equal.
  if (!other || typeid(*other) != typeid(*this)) return false;
  return SameText(static_cast<const TnxSqlDateTimeLiteral*>(other)->Text.Raw(), Text.Raw());
}

void TnxSqlDateTimeLiteral::Assign(const TnxSqlNode& source) {
  // Raw keeps the quotes, as the derived classes expect them in a stored text. The copy holds no
  // tokens of its source.
  SetText(SourceAs<TnxSqlDateTimeLiteral>(source).Text.Raw());
}

void TnxSqlDateTimeLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  SetText(Widen(reader.ReadString()));
}

void TnxSqlDateTimeLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(RawA());
}

Variant TnxSqlDateLiteral::Derive() const {
  // Copied into a string because RawA returns a temporary, which a bare view would outlive.
  const std::string s(WithoutQuotes(RawA()));
  TDateTime d;
  // The length test comes first and makes the fixed indexes valid. nxParseDigits counts positions
  // from 1: in 2024-02-29 the year starts at 1, the month at 6 and the day at 9.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !nxIsIsoDateString(s) ||
      !TryEncodeDate(nxParseDigits(s, 1, 4), nxParseDigits(s, 6, 2), nxParseDigits(s, 9, 2), d))
    RaiseStatementError("Syntax error in date literal" + Text.PositionText());
  return Variant::FromDateTime(d);
}

void TnxSqlDateLiteral::CheckTargetType(TnxFieldType target) {
  if (target != nxtDate && target != nxtDateTime) RaiseMismatch(Text.FirstToken());
}

namespace {

// Accepts hh:mm:ss or hh:mm:ss.mmm, 8 or 12 characters, so a fraction has exactly three digits.
// Separators and digits are checked before any number is read; 12:30:45.250 gives 250
// milliseconds, and without a fraction they are 0.
bool ParseTime(std::string_view s, TDateTime& t) {
  if (s.size() != 8 && s.size() != 12) return false;
  if (s[2] != ':' || s[5] != ':' || (s.size() == 12 && s[8] != '.')) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 2 && i != 5 && i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  const int ms = s.size() == 12 ? nxParseDigits(s, 10, 3) : 0;
  return TryEncodeTime(nxParseDigits(s, 1, 2), nxParseDigits(s, 4, 2), nxParseDigits(s, 7, 2), ms,
                       t);
}

// The date half of a timestamp, with the same fixed layout as a date literal. It reports failure
// by its result, so the caller can raise its own message.
bool ParseDate(std::string_view s, TDateTime& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  return TryEncodeDate(nxParseDigits(s, 1, 4), nxParseDigits(s, 6, 2), nxParseDigits(s, 9, 2), d);
}

}  // namespace

Variant TnxSqlTimeLiteral::Derive() const {
  TDateTime t;
  // Held in a variable because the view passed to ParseTime points into it.
  const std::string raw = RawA();
  if (!ParseTime(WithoutQuotes(raw), t))
    RaiseStatementError("Syntax error in time literal" + Text.PositionText());
  return Variant::FromDateTime(t);
}

void TnxSqlTimeLiteral::CheckTargetType(TnxFieldType target) {
  if (target != nxtTime && target != nxtDateTime) RaiseMismatch(Text.FirstToken());
}

Variant TnxSqlTimestampLiteral::Derive() const {
  const std::string raw = RawA();
  const std::string_view s = WithoutQuotes(raw);
  TDateTime d, t;
  // 19 is 10 for the date, 1 for the space and 8 for the time; 23 has the 12-character time. The
  // size is tested first, so the index and both substrings stay within the text.
  if ((s.size() != 19 && s.size() != 23) || s[10] != ' ' || !ParseDate(s.substr(0, 10), d) ||
      !ParseTime(s.substr(11), t))
    RaiseStatementError("Syntax error in time stamp literal" + Text.PositionText());
  return Variant::FromDateTime(ComposeDateTime(d, t));
}

void TnxSqlTimestampLiteral::CheckTargetType(TnxFieldType target) {
  if (target != nxtTime && target != nxtDateTime) RaiseMismatch(Text.FirstToken());
}

// ------------------------------------------------------------------ float

Variant TnxSqlFloatLiteral::Derive() const {
  const std::string s = RawA();
  double d = 0;
  // from_chars ignores the locale and takes neither leading blanks nor a plus sign. It stops at
  // the first character it cannot use, so the end is compared: 1.5x stops at x and is refused. It
  // also accepts inf and nan, which the isfinite test turns away.
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || error != std::errc() || end != s.data() + s.size() || !std::isfinite(d))
    RaiseStatementError("Syntax error in float literal" + Text.PositionText());
  return Variant(d);
}

void TnxSqlFloatLiteral::CheckTargetType(TnxFieldType target) {
  // The range test relies on the order of the field type enumeration: a type placed between
  // nxtByte and nxtCurrency is accepted here, and for integer literals too.
  if (!(target >= nxtByte && target <= nxtCurrency) && target != nxtRecRev && target != nxtBCD &&
      target != nxtFmtBCD)
    RaiseMismatch(Text.FirstToken());
}

// ------------------------------------------------------------------- GUID

Variant TnxSqlGuidLiteral::Derive() const {
  // The text is checked by converting it to 16 bytes, but the bytes are dropped: the value is the
  // kept text itself.
  std::u16string kept = Kept();
  const std::string s = LiteralNarrow(kept);
  uint8_t guid[16];
  if (!nxTryTextToGuidBytes(s, guid)) throw EConvertError(Format("'%s' is not a valid GUID value", s));
  return Variant(std::move(kept));
}

void TnxSqlGuidLiteral::CheckTargetType(TnxFieldType target) {
  if (target != nxtGuid) RaiseMismatch(Text.FirstToken());
}

// Only ASCII letters change case: the kept text stays 8-bit for the stream.
std::u16string TnxSqlGuidLiteral::Kept() const {
  const std::string raw = RawA();
  std::u16string text = Widen(WithoutQuotes(raw));
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return text;
}

// Compares the kept forms, so unlike the inherited comparison neither the surrounding quotes nor
// the case of ASCII letters counts.
bool TnxSqlGuidLiteral::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlGuidLiteral>(other);
  return o && o->Kept() == Kept();
}

// The stream holds the text without its quotes; they go back on, so that
// a text that itself starts and ends with a quote loses none.
void TnxSqlGuidLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  std::u16string text = u"'";
  text += Widen(reader.ReadString());
  text += u'\'';
  SetText(std::move(text));
}

void TnxSqlGuidLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Writes the text without checking that it is a GUID; a malformed one is reported when its value
  // is derived.
  writer.WriteString(LiteralNarrow(Kept()));
}

std::u16string TnxSqlGuidLiteral::GetSqlText() const { return u" GUID '" + Kept() + u"'"; }

// ------------------------------------------------------------------- BLOB

Variant TnxSqlBlobLiteral::Derive() const {
  // Quoted strings or one bracketed token: the digits between the first
  // and the last character.
  const std::u16string raw = Text.Raw();
  // The outer characters are dropped without a look at which they are, so both notations share
  // this path. Fewer than two characters give no digits and an empty BLOB.
  const std::u16string_view digits =
      raw.size() >= 2 ? std::u16string_view(raw).substr(1, raw.size() - 2) : std::u16string_view();
  std::vector<uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  // Every digit is checked before the count is, so a bad character is reported ahead of an odd
  // length. With ABC the count fails and the message names the last digit, C.
  for (char16_t c : digits)
    if (HexDigit(c) < 0)
      throw Exception("Invalid character in BLOB literal:" + WideToAnsi(std::u16string(1, c), 0));
  if (digits.size() % 2 != 0)
    throw Exception("Invalid character in BLOB literal:" + WideToAnsi(digits.substr(digits.size() - 1), 0));
  // Both digits of each pair exist and are valid by now. The first is the high half: 0AFF gives
  // the bytes 0A and FF.
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(uint8_t(HexDigit(digits[i]) << 4 | HexDigit(digits[i + 1])));
  return Variant::FromBytes(std::move(bytes), 1);
}

// The size in bytes, not digits. It needs the derived value, so a malformed literal raises here
// too.
int32_t TnxSqlBlobLiteral::GetSize(TnxSqlContext*) { return int32_t(Value().BytesRef().size()); }

void TnxSqlBlobLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  const std::string joined = reader.ReadString();
  // Both strings are read even though at most one has content; leaving one unread would shift
  // everything that follows in the stream.
  const std::string single = reader.ReadString();
  SetText(Widen(single.empty() ? joined : single));
}

void TnxSqlBlobLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  const std::string raw = RawA();
  // The first character alone tells the two notations apart, and the other slot is written as an
  // empty string to keep the layout fixed.
  const bool bracketed = !raw.empty() && raw.front() == '[';
  writer.WriteString(bracketed ? std::string() : raw);
  writer.WriteString(bracketed ? raw : std::string());
}

// Rebuilt from the bytes, so a quoted literal also comes out in brackets with upper-case digits:
// '0aff' becomes [0AFF].
std::u16string TnxSqlBlobLiteral::GetSqlText() const {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string text = u"[";
  for (uint8_t b : Value().BytesRef()) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text + u"]";
}

// ---------------------------------------------------------------- integer

void TnxSqlIntegerLiteral::CheckTargetType(TnxFieldType target) {
  if ((target >= nxtByte && target <= nxtCurrency) || target == nxtShortString ||
      target == nxtNullString || target == nxtWideString || target == nxtBCD || target == nxtFmtBCD)
    return;
  if (target == nxtBoolean) {
    std::string option;
    // The option is looked up through the root node. Without a root or a proxy it counts as not
    // set, and the Boolean target is refused.
    const TnxSqlDatabaseProxy* proxy = Root() ? Root()->DatabaseProxy() : nullptr;
    if (proxy && proxy->GetOption("NONSTRICTASSIGNMENT", option) && option == "1") return;
    RaiseTypeMismatch(
        "(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if "
        "needed.)");
  }
  RaiseMismatch(Token);
}

TnxFieldType TnxSqlIntegerLiteral::GetFieldType(TnxSqlContext*) {
  // The range is symmetric: 2147483647 is nxtInt32, while 2147483648 and -2147483648 are both
  // nxtInt64.
  return Value >= -2147483647 && Value <= 2147483647 ? nxtInt32 : nxtInt64;
}

void TnxSqlIntegerLiteral::Assign(const TnxSqlNode& source) {
  // Only the number is taken over; Token stays as it was in this node.
  Value = SourceAs<TnxSqlIntegerLiteral>(source).Value;
}

bool TnxSqlIntegerLiteral::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlIntegerLiteral>(other);
  return o && o->Value == Value;
}

void TnxSqlIntegerLiteral::LoadFromStream(TnxSqlPSMReader& reader) { Value = reader.ReadInt64(); }

void TnxSqlIntegerLiteral::SaveToStream(TnxSqlPSMWriter& writer) const { writer.WriteInt64(Value); }

std::u16string TnxSqlIntegerLiteral::GetSqlText() const {
  std::u16string text = u" ";  // appended: g++ 12 misreads "literal + temporary"
  text += Widen(std::to_string(Value));
  return text;
}

// ------------------------------------------------------------------- NULL

TnxFieldType TnxSqlNullLiteral::GetFieldType(TnxSqlContext* context) {
  // A null context counts as one that does not admit NULL, so the call raises.
  if (context && context->NullLiteralAllowed()) return nxtBoolean;
  throw Exception("Literal NULL cannot be used in this context");
}

// ----------------------------------------------------------------- string

Variant TnxSqlStringLiteral::Derive() const { return Variant(UndoDoubledQuotes(Text.Unquoted())); }

TnxFieldType TnxSqlStringLiteral::GetFieldType(TnxSqlContext*) {
  return National ? nxtWideString : nxtNullString;
}

// Counted in UTF-16 units of the value, after doubled quotes are undone: 'it''s' has size 4.
int32_t TnxSqlStringLiteral::GetSize(TnxSqlContext*) { return int32_t(Value().WideRef().size()); }

const TnxLocaleDescriptor* TnxSqlStringLiteral::GetLocale(TnxSqlContext* context) {
  return context ? context->DefaultLocale() : nullptr;
}

void TnxSqlStringLiteral::CheckTargetType(TnxFieldType target) {
  switch (target) {
    case nxtChar: case nxtWideChar: case nxtBlob: case nxtBlobMemo: case nxtBlobGraphic:
    case nxtShortString: case nxtNullString: case nxtWideString: case nxtBlobWideMemo:
      return;
    default:
      RaiseMismatch(Text.FirstToken());
  }
}

void TnxSqlStringLiteral::Assign(const TnxSqlNode& source) {
  const auto& s = SourceAs<TnxSqlStringLiteral>(source);
  // Stores the unquoted form because Unquoted returns a stored text unchanged; with Raw the outer
  // quotes would become part of the value. Doubled quotes stay doubled here and are undone by
  // Derive.
  SetText(s.Text.Unquoted());
  National = s.National;
}

// Case counts here, and a national literal never equals a plain one with the same text.
bool TnxSqlStringLiteral::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlStringLiteral>(other);
  return o && o->National == National && o->Text.Unquoted() == Text.Unquoted();
}

void TnxSqlStringLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  National = reader.ReadBoolean();
}

void TnxSqlStringLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  // Written as a wide string, so characters above 0xFF survive, and with doubled quotes still in
  // place, since the loading side derives the value again.
  writer.WriteWideString(Text.Unquoted());
  writer.WriteBoolean(National);
}

std::u16string TnxSqlStringLiteral::GetSqlText() const {
  std::u16string text = National ? u"N" : u"";
  // Quoting starts from the value, where doubled quotes are already single, not from the text as
  // written.
  text += nxSqlQuoteString(Value().WideRef());
  return text;
}

// ---------------------------------------------------------------- Unicode

Variant TnxSqlUnicodeLiteral::Derive() const {
  std::u16string escapeText = EscapeText.empty() ? u"\\" : EscapeText;
  if (escapeText.size() >= 2 && escapeText.front() == u'\'' && escapeText.back() == u'\'')
    escapeText = escapeText.substr(1, escapeText.size() - 2);
  // One UTF-16 unit is required, so a character that needs a surrogate pair cannot be the escape.
  if (escapeText.size() != 1)
    throw EnxSqlException::CreateNoCodeMsg("A Unicode escape sequence must be a single character");
  const char16_t esc = escapeText[0];
  // These characters would make a sequence ambiguous or clash with the quoting: '+' announces the
  // six-digit form, and a hex digit could be read as part of the number.
  if (esc <= 255 && (esc < 32 || esc == u' ' || esc == u'"' || esc == u'\'' || esc == u'+' ||
                     HexDigit(esc) >= 0))
    throw EnxSqlException::CreateNoCodeMsg("Invalid Unicode escape character specified");
  const std::u16string text = Text.Unquoted();
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != esc) {
      out += text[i++];
      continue;
    }
    // Tested before the hex forms, so a doubled escape gives the character itself and consumes
    // both.
    if (i + 1 < text.size() && text[i + 1] == esc) {
      out += esc;
      i += 2;
      continue;
    }
    const bool wide = i + 1 < text.size() && text[i + 1] == u'+';
    // The digits start after the escape, or after the escape and '+'. For \0041 at index 0, first
    // is 1 and count is 4, so the value is 0x41 and the scan goes on at 5.
    const size_t first = i + (wide ? 2 : 1), count = wide ? 6 : 4;
    // Checked before any digit is read, so a sequence cut off by the end of the text is a syntax
    // error and not a read past it.
    if (first + count > text.size()) RaiseUnicodeSyntax();
    uint32_t value = 0;
    for (size_t k = 0; k < count; ++k) {
      const int d = HexDigit(text[first + k]);
      if (d < 0) RaiseUnicodeSyntax();
      value = value << 4 | uint32_t(d);
    }
    // Surrogates stand for no character by themselves.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      RaiseUnicodeSyntax();
    if (value < 0x10000) {
      out += char16_t(value);
    } else {
      // Splits the value into a surrogate pair; 0xD7C0 is 0xD800 less the 0x40 that the offset of
      // 0x10000 contributes after the shift. 0x1F600 gives 0x7D + 0xD7C0 = 0xD83D and 0x200 +
      // 0xDC00 = 0xDE00.
      out += char16_t((value >> 10) + 0xD7C0);
      out += char16_t((value & 0x3FF) + 0xDC00);
    }
    i = first + count;
  }
  return Variant(UndoDoubledQuotes(out));
}

void TnxSqlUnicodeLiteral::CheckTargetType(TnxFieldType target) {
  TnxSqlStringLiteral::CheckTargetType(target);
}

void TnxSqlUnicodeLiteral::Assign(const TnxSqlNode& source) {
  const auto& s = SourceAs<TnxSqlUnicodeLiteral>(source);
  // SetText also marks the value stale, which is needed because the value depends on EscapeText as
  // well; assigning that field alone does not do it. National is left out, as neither the type nor
  // the SQL text of this class uses it.
  SetText(s.Text.Unquoted());
  EscapeText = s.EscapeText;
}

bool TnxSqlUnicodeLiteral::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlUnicodeLiteral>(other);
  return o && SameText(o->Text.Unquoted(), Text.Unquoted()) && SameText(o->EscapeText, EscapeText);
}

void TnxSqlUnicodeLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  EscapeText = reader.ReadWideString();
}

void TnxSqlUnicodeLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteWideString(Text.Unquoted());
  writer.WriteWideString(EscapeText);
}

std::u16string TnxSqlUnicodeLiteral::GetSqlText() const {
  // Escape sequences come out as the characters they stand for, so no escape character has to be
  // printed.
  return nxSqlQuoteString(Value().WideRef());
}

// --------------------------------------------------------------- interval

TnxSqlIntervalLiteral::TAmounts TnxSqlIntervalLiteral::ParseAmounts() const {
  const std::string raw = RawA();
  // The first and last characters are left out of the scan because they are the quotes. A minus
  // sign passes, as it is also the separator between years and months.
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    const char c = raw[i];
    if (c != ' ' && c != '-' && c != ':' && !(c >= '0' && c <= '9'))
      throw Exception(Format("Invalid character in interval literal%s:%s", Text.PositionText(),
                             std::string(1, c)));
  }
  const std::string_view s = WithoutQuotes(raw);
  const auto syntax = [&](std::string_view detail) {
    RaiseStatementError("Syntax error in interval literal" + std::string(detail) +
                        Text.PositionText());
  };
  // The separators of the form, in order.
  std::string separators;
  // Only a single qualifier, or a pair running from larger to smaller unit within year-month or
  // within day-time, is accepted. MONTH TO DAY or DAY TO DAY ends as a syntax error.
  const uint8_t a = StartQualifier, b = EndQualifier;
  if (b == 0 && a >= 1 && a <= 6) separators = "";
  else if (a == 1 && b == 2) separators = "-";
  else if (a == 3 && b == 4) separators = " ";
  else if (a == 3 && b == 5) separators = " :";
  else if (a == 3 && b == 6) separators = " ::";
  else if (a == 4 && b == 5) separators = ":";
  else if (a == 4 && b == 6) separators = "::";
  else if (a == 5 && b == 6) separators = ":";
  else syntax("");
  std::vector<int32_t> parts;
  size_t from = 0;
  // One part more than there are separators, the last running to the end of the text. DAY TO
  // SECOND with '5 12:30:15' gives 5, 12, 30 and 15.
  for (size_t k = 0; k <= separators.size(); ++k) {
    size_t to = s.size();
    if (k < separators.size()) {
      to = s.find(separators[k], from);
      if (to == std::string_view::npos) {
        syntax(Format(": \"%s\" expected", std::string(1, separators[k])));
      }
    }
    // The digits of the part; signs and other separators are skipped.
    int64_t value = 0;
    for (size_t i = from; i < to; ++i)
      if (s[i] >= '0' && s[i] <= '9') {
        value = value * 10 + (s[i] - '0');
        // Testing after each digit keeps the 64-bit sum from overflowing, however long the text,
        // and makes the cast below exact.
        if (value > INT32_MAX) syntax("");
      }
    parts.push_back(int32_t(value));
    from = to + 1;
  }
  TAmounts r;
  // Parts are numbered from the start qualifier, so their meaning depends on it. The tests on the
  // end qualifier also keep each index within the parts that were read.
  switch (a) {
    case 1: r.Years = parts[0]; if (b == 2) r.Months = parts[1]; break;
    case 2: r.Months = parts[0]; break;
    case 3:
      r.Days = parts[0];
      if (b >= 4) r.Hours = parts[1];
      if (b >= 5) r.Minutes = parts[2];
      if (b == 6) r.Seconds = parts[3];
      break;
    case 4:
      r.Hours = parts[0];
      if (b >= 5) r.Minutes = parts[1];
      if (b == 6) r.Seconds = parts[2];
      break;
    case 5: r.Minutes = parts[0]; if (b == 6) r.Seconds = parts[1]; break;
    default: r.Seconds = parts[0]; break;
  }
  return r;
}

Variant TnxSqlIntervalLiteral::Derive() const {
  // Called for its errors alone, so that asking for the value of a malformed interval raises.
  ParseAmounts();
  return Variant(std::u16string());
}

TDateTime TnxSqlIntervalLiteral::Shift(TDateTime value, int sign) const {
  const TAmounts r = ParseAmounts();
  // The limits are computed once. The upper one is the midnight after the last day, which is why
  // it is compared with >=: any time on 9999-12-31 is still accepted.
  static const double kFirst = EncodeDate(1, 1, 1), kEnd = EncodeDate(9999, 12, 31) + 1;
  const auto outOfRange = [&] {
    RaiseStatementError("Interval arithmetic result out of range" + Text.PositionText());
  };
  double result;
  if (StartQualifier <= 2) {
    const int64_t months = sign * (int64_t(r.Years) * 12 + r.Months);
    // The whole calendar spans fewer than 120000 months, so this refuses nothing that could
    // succeed, and it makes the cast to int exact.
    if (months > 12 * 10000 || months < -12 * 10000) outOfRange();
    try {
      result = IncMonth(value, int(months));
    } catch (const EConvertError&) {
      outOfRange();
    }
  } else {
    // Day-time amounts beyond the calendar leave it through the check below.
    const int64_t seconds = sign * ((int64_t(r.Hours) * 60 + r.Minutes) * 60 + r.Seconds);
    // Whole days are moved out of the seconds. Division truncates toward zero, so both parts keep
    // the sign: 25 hours subtracted are -90000 seconds, one day back and a remainder of -3600.
    const int64_t days = sign * int64_t(r.Days) + seconds / SecsPerDay;
    // Years 1 to 9999 hold about 3.65 million days, so the limit only stops results that would
    // fail anyway, before the count is narrowed to int.
    if (std::fabs(double(days)) > 4000000) outOfRange();
    result = nxSqlAddTimeParts(value, 0, 0, int32_t(seconds % SecsPerDay));
    result = IncDay(result, int(days));
  }
  if (result < kFirst || result >= kEnd) outOfRange();
  return result;
}

TDateTime TnxSqlIntervalLiteral::AddToDateTime(TDateTime value) {
  // The literal's own sign and the operation combine here: adding a negative interval moves back,
  // and subtracting one moves forward.
  return Shift(value, Negative ? -1 : 1);
}

TDateTime TnxSqlIntervalLiteral::SubtractFromDateTime(TDateTime value) {
  return Shift(value, Negative ? 1 : -1);
}

void TnxSqlIntervalLiteral::CheckTargetType(TnxFieldType target) {
  if (target != nxtDate && target != nxtDateTime) RaiseMismatch(Text.FirstToken());
}

void TnxSqlIntervalLiteral::Assign(const TnxSqlNode& source) {
  const auto& s = SourceAs<TnxSqlIntervalLiteral>(source);
  // The qualifiers decide how the text is split, so they must travel with it.
  SetText(s.Text.Raw());
  StartQualifier = s.StartQualifier;
  EndQualifier = s.EndQualifier;
  Negative = s.Negative;
}

bool TnxSqlIntervalLiteral::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlIntervalLiteral>(other);
  // Compares notation, not duration: '90' MINUTE and '1:30' HOUR TO MINUTE are different.
  return o && SameText(o->Text.Raw(), Text.Raw()) && o->StartQualifier == StartQualifier &&
         o->EndQualifier == EndQualifier && o->Negative == Negative;
}

void TnxSqlIntervalLiteral::LoadFromStream(TnxSqlPSMReader& reader) {
  // The end qualifier comes first in the stream, as it is written.
  const int32_t end = reader.ReadInteger(), start = reader.ReadInteger();
  // Qualifiers outside their codes come only from damaged bytes.
  if (start < 1 || start > 6 || end < 0 || end > 6) TnxSqlPSMReader::RaiseIncompatible();
  EndQualifier = uint8_t(end);
  StartQualifier = uint8_t(start);
  SetText(Widen(reader.ReadString()));
  Negative = reader.ReadBoolean();
}

void TnxSqlIntervalLiteral::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(EndQualifier);
  writer.WriteInteger(StartQualifier);
  writer.WriteString(RawA());
  writer.WriteBoolean(Negative);
}

std::u16string TnxSqlIntervalLiteral::GetSqlText() const {
  std::u16string text = u" INTERVAL ";
  if (Negative) text += u"- ";
  // The text brings its own quotes, and the sign stands before them: INTERVAL - '5' DAY. The
  // fields are public, so codes above 6 are caught here instead of reading past the table.
  text += Text.Raw() + u" " + kQualifierNames[StartQualifier <= 6 ? StartQualifier : 0];
  if (EndQualifier != 0 && EndQualifier <= 6) text += std::u16string(u" TO ") + kQualifierNames[EndQualifier];
  return text;
}

}  // namespace nx
