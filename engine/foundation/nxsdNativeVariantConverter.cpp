#include "nxsdNativeVariantConverter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "AsciiBlocks.h"
#include "DateTimeFormat.h"
#include "Extended.h"
#include "IcuCodePages.h"
#include "IcuLocales.h"
#include "NumberFormat.h"
#include "nxllException.h"
#include "nxllUtils.h"
#include "nxsdDateTimeParser.h"
#include "nxsdFmtBcd.h"

namespace nx {

static_assert(std::endian::native == std::endian::little, "record values are little-endian");

const std::array<std::string_view, nxFieldTypeCount> nxFieldTypeDisplayNames = {
    "Boolean",   "Char",           "Wide Char",    "Byte",       "Word16",     "Word32",
    "Int8",      "Int16",          "Int32",        "Int64",      "AutoInc",    "Single",
    "Double",    "Extended",       "Currency",     "Date",       "Time",       "DateTime",
    "Interval",  "BLOB",           "BLOB Memo",    "BLOB Graphic", "Byte Array", "ShortString",
    "NullString", "WideString",    "RecRev",       "GUID",       "BCD",        "BLOB Wide Memo",
    "Formatted BCD"};

// Identifiers are the message spellings (nxsdTypes.h).
const std::array<TnxFieldTypeSqlNames, nxFieldTypeCount> nxFieldTypeSqlNames = {{
    {nxFieldTypeMessageName(nxtBoolean), "BOOLEAN", "BOOLEAN"},
    {nxFieldTypeMessageName(nxtChar), "SINGLECHAR", "SINGLECHAR"},
    {nxFieldTypeMessageName(nxtWideChar), "NSINGLECHAR", "NSINGLECHAR"},
    {nxFieldTypeMessageName(nxtByte), "BYTE", "BYTE"},
    {nxFieldTypeMessageName(nxtWord16), "WORD", "WORD"},
    {nxFieldTypeMessageName(nxtWord32), "DWORD", "DWORD"},
    {nxFieldTypeMessageName(nxtInt8), "SHORTINT", "SHORTINT"},
    {nxFieldTypeMessageName(nxtInt16), "SMALLINT", "SMALLINT"},
    {nxFieldTypeMessageName(nxtInt32), "INTEGER", "INTEGER"},
    {nxFieldTypeMessageName(nxtInt64), "BIGINT", "BIGINT"},
    {nxFieldTypeMessageName(nxtAutoInc), "AUTOINC", "AUTOINC"},
    {nxFieldTypeMessageName(nxtSingle), "FLOAT", "FLOAT"},
    {nxFieldTypeMessageName(nxtDouble), "DOUBLE PRECISION", "DOUBLE PRECISION"},
    {nxFieldTypeMessageName(nxtExtended), "EXTENDED", "EXTENDED"},
    {nxFieldTypeMessageName(nxtCurrency), "MONEY", "MONEY"},
    {nxFieldTypeMessageName(nxtDate), "DATE", "DATE"},
    {nxFieldTypeMessageName(nxtTime), "TIME", "TIME"},
    {nxFieldTypeMessageName(nxtDateTime), "TIMESTAMP", "TIMESTAMP"},
    {nxFieldTypeMessageName(nxtInterval), "", ""},
    {nxFieldTypeMessageName(nxtBlob), "BINARY LARGE OBJECT", "BINARY LARGE OBJECT"},
    {nxFieldTypeMessageName(nxtBlobMemo), "CHARACTER LARGE OBJECT", "CHARACTER LARGE OBJECT"},
    {nxFieldTypeMessageName(nxtBlobGraphic), "IMAGE", "IMAGE"},
    {nxFieldTypeMessageName(nxtByteArray), "BYTEARRAY", "BYTEARRAY"},
    {nxFieldTypeMessageName(nxtShortString), "SHORTSTRING", "SHORTSTRING"},
    {nxFieldTypeMessageName(nxtNullString), "CHARACTER", "CHARACTER VARYING"},
    {nxFieldTypeMessageName(nxtWideString), "NATIONAL CHARACTER",
     "NATIONAL CHARACTER VARYING"},
    {nxFieldTypeMessageName(nxtRecRev), "RECREV", "RECREV"},
    {nxFieldTypeMessageName(nxtGuid), "GUID", "GUID"},
    {nxFieldTypeMessageName(nxtBCD), "DECIMAL", "DECIMAL"},
    {nxFieldTypeMessageName(nxtBlobWideMemo), "NATIONAL CHARACTER LARGE OBJECT",
     "NATIONAL CHARACTER LARGE OBJECT"},
    {nxFieldTypeMessageName(nxtFmtBCD), "DECIMAL", "DECIMAL"},
}};

const std::array<std::string_view, 5> nxLockKindNames = {"unknown", "record lock", "read lock",
                                                          "write lock", "transaction"};
const std::array<std::string_view, 3> nxLockKindShortNames = {"record lock", "read lock",
                                                               "write lock"};

namespace {

const char kInvalidChar[] = "Invalid char format (length must be exactly 1)";

[[noreturn]] void RaiseOutOfRange(const std::string& valueText) {
  throw Exception("Value out of range for the target column type: " + valueText);
}

[[noreturn]] void RaiseTooWide(size_t length, size_t room) {
  throw Exception("Source string data is too wide (" + std::to_string(length) +
                  ") for the target field (" + std::to_string(room) + ")");
}

[[noreturn]] void RaiseTooWideForRoom(size_t room) {
  throw Exception("Source string data is too wide for the target field (" +
                  std::to_string(room) + ")");
}

[[noreturn]] void RaiseInvalidChar() { throw EnxBaseException::CreateNoCodeMsg(kInvalidChar); }

bool CheckRange(bool raiseOnError, int64_t value, int64_t lo, int64_t hi) {
  if (value >= lo && value <= hi) return true;
  if (raiseOnError) RaiseOutOfRange(IntToStr(value));
  return false;
}

// The record bytes a fixed-size type needs; 0 for the sized types.
size_t FixedSize(uint8_t type, int32_t units) {
  switch (type) {
    case nxtBoolean: case nxtChar: case nxtByte: case nxtInt8: return 1;
    case nxtWideChar: case nxtWord16: case nxtInt16: return 2;
    case nxtWord32: case nxtInt32: case nxtAutoInc: case nxtSingle: case nxtDate:
    case nxtTime: case nxtRecRev: return 4;
    case nxtInt64: case nxtDouble: case nxtCurrency: case nxtDateTime: case nxtBCD: return 8;
    case nxtExtended: return ExtendedSize;
    case nxtGuid: return 16;
    case nxtFmtBCD: return nxFmtBcdFieldSize(units < 1 ? 1 : (units > 64 ? 64 : units));
  }
  return 0;
}

// The kinds whose bytes always give a value without failing.
bool IsPlainNumberType(uint8_t type) {
  switch (type) {
    case nxtBoolean: case nxtByte: case nxtInt8: case nxtWord16: case nxtInt16: case nxtInt32:
    case nxtWord32: case nxtAutoInc: case nxtRecRev: case nxtInt64: case nxtSingle:
    case nxtDouble:
      return true;
  }
  return false;
}

bool IsTextType(uint8_t type) {
  switch (type) {
    case nxtNullString: case nxtBlobMemo: case nxtShortString: case nxtWideString:
    case nxtBlobWideMemo:
      return true;
  }
  return false;
}

void CheckFieldSize(uint8_t type, size_t size, size_t need) {
  if (size < need)
    throw Exception("Field buffer of " + std::to_string(size) + " bytes is too small for type " +
                    std::string(nxFieldTypeDisplayNames[type]));
}

// 8-bit text of a code page to wide text; an unusable code page raises the
// engine's operating-system error with the action text.
std::u16string Decode(uint16_t codePage, std::string_view bytes, uint32_t defaultCodePage,
                      const char* action) {
  std::u16string out;
  if (!MultiByteToWide(codePage != 0 ? codePage : defaultCodePage, bytes, out))
    nxRaiseLastOSError(action);
  return out;
}

std::string Encode(uint32_t codePage, std::u16string_view text, const char* action) {
  std::string out;
  if (!WideToMultiByte(codePage, text, out)) nxRaiseLastOSError(action);
  return out;
}

void PadToDecimals(std::u16string& text, int32_t decimals) {
  if (decimals > 0 && text.size() < static_cast<size_t>(decimals)) text.resize(decimals, u' ');
}

template <class TString>
void TrimTrailingSpaces(TString& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// The text of Size bytes at P up to its first zero byte. An empty block
// may have no address at all, which strnlen must not be given.
std::string_view TextUpToZero(const void* p, size_t size) {
  if (size == 0) return {};
  const auto* c = static_cast<const char*>(p);
  return std::string_view(c, strnlen(c, size));
}

// True when the (resolved) code page reads every byte below 0x80 as the
// character of that value, one byte at a time: ASCII text then widens
// without the code page's table or converter (UTF-8, and the single-byte
// code pages). False for an unknown code page.
[[gnu::noinline]] bool ResolvedCodePageWidensAscii(uint32_t resolved) {
  if (resolved == CP_UTF8) return IsValidCodePage(resolved);
  TCodePageInfo info;
  if (!GetCodePageInfo(resolved, info) || info.MaxCharSize != 1) return false;
  for (int byte = 0; byte < 0x80; ++byte) {
    const char c = char(byte);
    char16_t unit = 0;
    size_t count = 0;
    if (!MultiByteToWideChars(resolved, std::string_view(&c, 1), &unit, 1, count) ||
        count != 1 || unit != char16_t(byte))
      return false;
  }
  return true;
}

// ResolvedCodePageWidensAscii of the code page. A row's texts mostly share
// one code page: the answer for the last one is kept per thread, the
// default code page resolved on each call (it may be set between reads).
bool CodePageWidensAscii(uint32_t codePage) {
  thread_local uint32_t known = UINT32_MAX;
  thread_local bool widens = false;
  // Only the four pseudo code pages below 4 stand for another: a concrete
  // one (a field's, the default) needs no call to resolve.
  const uint32_t resolved = codePage > CP_THREAD_ACP ? codePage : ResolveCodePage(codePage);
  if (resolved != known) {
    widens = ResolvedCodePageWidensAscii(resolved);
    known = resolved;
  }
  return widens;
}

// True when every byte of Text is below 0x80.
bool IsAsciiText(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const auto asciiEight = [in](size_t at) {
    uint64_t block;
    std::memcpy(&block, in + at, sizeof block);
    return !(block & 0x8080808080808080u);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (!asciiEight(i)) return false;
  // The rest as the text's last eight bytes.
  if (i < n && n >= 8) return asciiEight(n - 8);
  for (; i < n; ++i)
    if (in[i] & 0x80) return false;
  return true;
}

// The length of the text of Size bytes at P, up to its first zero byte,
// when every byte before that is below 0x80; SIZE_MAX for any other text.
// One pass looks for both: a reader asks it of every text of every row.
size_t AsciiTextLength(const uint8_t* p, size_t size) {
  size_t i = 0;
#if defined(__SSE2__)
  // Of the sixteen bytes from I on, Skip of them seen already: SIZE_MAX
  // when a byte from 0x80 up comes before any zero, the text's length when
  // a zero ends it, else GoesOn.
  constexpr size_t GoesOn = SIZE_MAX - 1;
  const auto block = [p, &i](size_t at, uint32_t skip) -> size_t {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const uint32_t zeros =
        uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) >> skip;
    const uint32_t high = uint32_t(_mm_movemask_epi8(bytes)) >> skip;
    if (zeros == 0) return high != 0 ? SIZE_MAX : GoesOn;
    const uint32_t before = (zeros & (0u - zeros)) - 1;
    return (high & before) != 0 ? SIZE_MAX : i + size_t(std::countr_zero(zeros));
  };
  for (; i + 16 <= size; i += 16)
    if (const size_t end = block(i, 0); end != GoesOn) return end;
  // The rest as the last sixteen bytes, those seen already shifted out.
  if (i < size && size >= 16) {
    const size_t end = block(size - 16, uint32_t(i - (size - 16)));
    return end != GoesOn ? end : size;
  }
#endif
  for (; i < size; ++i) {
    if (p[i] == 0) return i;
    if (p[i] & 0x80) return SIZE_MAX;
  }
  return size;
}

// Text's bytes into Dest (Text.size() units) as the units of the same
// values; false at a byte from 0x80 up, with Dest partly written.
bool WidenAscii(std::string_view text, char16_t* dest) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  const auto widenEight = [&](size_t at) { return WidenAsciiEight(in + at, dest + at); };
  for (; i + 16 <= n; i += 16)
    if (!WidenAsciiSixteen(in + i, dest + i)) return false;
  for (; i + 8 <= n; i += 8)
    if (!widenEight(i)) return false;
  // The rest as the text's last eight bytes: the units widened again come
  // out as they did.
  if (i < n && n >= 8) return widenEight(n - 8);
  for (; i < n; ++i) {
    if (in[i] & 0x80) return false;
    dest[i] = in[i];
  }
  return true;
}

// Text of N bytes at In that AsciiTextLength found ASCII into Dest, each
// byte as the unit of its value, without testing a byte again. Inline in
// its one caller, which every text of every row read passes.
[[gnu::always_inline]] inline void WidenKnownAscii(const uint8_t* in, size_t n,
                                                   char16_t* dest) noexcept {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const auto sixteen = [&](size_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at + 8), _mm_unpackhi_epi8(block, zero));
  };
  const auto eight = [&](size_t at) {
    const __m128i block = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at), _mm_unpacklo_epi8(block, zero));
  };
  // A rest shorter than a block is widened as the text's last block: the
  // units written twice come out the same.
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) sixteen(i);
    if (i < n) sixteen(n - 16);
    return;
  }
  if (n >= 8) {
    eight(0);
    eight(n - 8);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) dest[i] = in[i];
}

// The bytes of a byte-array variant up to its first zero byte.
std::string BytesUpToZero(const Variant& v) {
  const auto& bytes = v.BytesRef();
  return std::string(TextUpToZero(bytes.data(), bytes.size()));
}

// The text to store in an 8-bit string field, as 8-bit text of the code
// page that CodePage 0 selects.
std::string SourceAnsiText(const Variant& v, const TFormatSettings& s, uint32_t defaultCodePage) {
  if (v.IsByteArray()) return BytesUpToZero(v);
  if (v.VarType() == varString) return v.StrRef();
  return Encode(defaultCodePage, v.AsWideString(s), "");
}

// The text to store in an 8-bit string field with its own code page.
std::u16string SourceWideText(const Variant& v, const TFormatSettings& s) {
  if (v.IsByteArray()) return AnsiToWide(BytesUpToZero(v));
  return v.AsWideString(s);
}

// Converts for an 8-bit string field of `room` bytes (nullopt room: no
// limit, the byte-array form).
std::string EncodeStringField(const Variant& v, const TFormatSettings& s, uint16_t codePage,
                              int32_t decimals, bool allowTruncate, size_t room,
                              uint32_t defaultCodePage, const char* action) {
  if (codePage == 0) {
    std::string text = SourceAnsiText(v, s, defaultCodePage);
    if (decimals > 0) TrimTrailingSpaces(text);
    if (text.size() > room) {
      if (!allowTruncate) RaiseTooWide(text.size(), room);
      text.resize(CodePageCharBoundary(defaultCodePage, text, room));
    }
    return text;
  }
  std::u16string wide = SourceWideText(v, s);
  if (decimals > 0) TrimTrailingSpaces(wide);
  if (allowTruncate && wide.size() > room) {
    size_t n = room;
    if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;  // keep pairs whole
    wide.resize(n);
  }
  std::string text = Encode(codePage, wide, action);
  if (text.size() > room) RaiseTooWideForRoom(room);
  return text;
}

// Integer writes truncate toward zero; values no 64-bit integer holds are
// out of range (a plain cast would be undefined).
int64_t TruncatedInteger(const Variant& v, const TFormatSettings& s) {
  switch (v.VarType()) {
    case varShortInt: case varSmallint: case varInteger: case varInt64:
    case varByte: case varWord: case varLongWord:
      return v.AsInt64(s);
    case varUInt64: {
      const uint64_t u = v.AsUInt64(s);
      if (u > static_cast<uint64_t>(INT64_MAX)) RaiseOutOfRange(UIntToStr(u));
      return static_cast<int64_t>(u);
    }
    case varCurrency:
      return v.AsCurrency(s).Trunc();
    case varString: case varOleStr: {
      int64_t exact;
      if (TryStrToInt64(v.AsString(s), exact)) return exact;
      break;
    }
  }
  const double d = v.AsDouble(s);
  const double t = std::trunc(d);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    RaiseOutOfRange(FloatToStr(d, DefaultFormatSettings()));
  return static_cast<int64_t>(t);
}

bool IsNumericForFloat(const Variant& v) {
  return v.IsOrdinal() || v.IsFloat() || v.VarType() == varCurrency;
}

double FloatValue(const Variant& v, const TFormatSettings& s) {
  if (IsNumericForFloat(v)) return v.AsDouble(s);
  return StrToFloat(v.AsString(s), s);
}

void StoreFloat(uint8_t type, void* buffer, double d) {
  if (type == nxtSingle) {
    if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38)
      RaiseOutOfRange(FloatToStr(d, DefaultFormatSettings()));
    nxStoreUnaligned(buffer, static_cast<float>(d));
  } else if (type == nxtDouble) {
    nxStoreUnaligned(buffer, d);
  } else {
    uint8_t ext[ExtendedSize];
    DoubleToExtended(d, ext);
    std::memcpy(buffer, ext, ExtendedSize);
  }
}

void CheckTimestampValue(const Variant& v) {
  if (v.IsNumeric() && v.AsDouble() == 0) throw Exception("0 (zero) is not a valid timestamp");
}

// Stores a date, time or timestamp value in the record form of the type.
void StoreDateTime(uint8_t type, void* buffer, TDateTime d) {
  const TTimeStamp ts = DateTimeToTimeStamp(d);
  if (type == nxtDate) {
    nxStoreUnaligned(buffer, ts.Date);
  } else if (type == nxtTime) {
    nxStoreUnaligned(buffer, ts.Time);
  } else {
    TimeStampToDateTime(ts);  // refuses days before 0001-01-01
    nxStoreUnaligned(buffer, TimeStampToMSecs(ts));
  }
}

void StoreGuid(void* buffer, const Variant& value, const TFormatSettings& s) {
  const std::string text = value.AsString(s);
  uint8_t guid[16];
  if (!nxTryTextToGuidBytes(text, guid))
    throw EConvertError("'" + text + "' is not a valid GUID value");
  std::memcpy(buffer, guid, 16);
}

void StoreChar(void* buffer, const Variant& value, const TFormatSettings& s, uint16_t codePage) {
  std::string text;
  if (codePage != 0) {
    const std::u16string wide = value.AsWideString(s);
    if (wide.size() != 1) RaiseInvalidChar();
    text = Encode(codePage, wide, "CharToBuffer/WideCharToMultiByte");
  } else if (value.IsString()) {
    text = value.AsString(s);
  } else if (value.VarType() == varInteger) {
    const int32_t code = value.AsInteger(s);
    nxCheckByteRange(true, code);
    text.assign(1, static_cast<char>(code));
  }
  if (text.size() != 1) RaiseInvalidChar();
  std::memcpy(buffer, text.data(), 1);
}

void StoreWideChar(void* buffer, const Variant& value, const TFormatSettings& s) {
  const std::u16string wide = value.AsWideString(s);
  if (wide.size() != 1) RaiseInvalidChar();
  nxStoreUnaligned(buffer, wide[0]);
}

// The bytes a byte-array field takes from a value: a byte array's bytes,
// nothing for no value. Any other kind, text included, is refused with the
// type-cast error: guessing an encoding for text would store bytes the
// caller never meant, and storing zeros would lose the value silently.
std::string ByteArraySource(const Variant& value) {
  if (value.IsNullOrEmpty()) return {};
  const auto& b = value.BytesRef();  // raises the type-cast error
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Text read as exactly as possible into a currency value for nxtBCD.
Variant BcdCurrencySource(const Variant& value, const TFormatSettings& s) {
  if (!value.IsString()) return value;
  const std::string text = value.AsString(s);
  Currency c;
  if (TryStrToCurr(text, c, s)) return Variant(c);
  return Variant(StrToFloat(text, s));
}

// The fixed-size types of nxVariantToNativeBytesFmt that share the rules
// of nxVariantToNative once the value is in a form those rules read the
// same way.
bool IsIntegerType(uint8_t type) {
  switch (type) {
    case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16: case nxtInt32:
    case nxtInt64: case nxtAutoInc: case nxtRecRev:
      return true;
  }
  return false;
}

// Range-checks and stores an integer for one of the integer types.
void StoreInteger(uint8_t type, void* buffer, int64_t v) {
  switch (type) {
    case nxtByte: nxCheckByteRange(true, v); nxStoreUnaligned(buffer, static_cast<uint8_t>(v)); break;
    case nxtInt8: nxCheckInt8Range(true, v); nxStoreUnaligned(buffer, static_cast<int8_t>(v)); break;
    case nxtWord16: nxCheckWord16Range(true, v); nxStoreUnaligned(buffer, static_cast<uint16_t>(v)); break;
    case nxtInt16: nxCheckInt16Range(true, v); nxStoreUnaligned(buffer, static_cast<int16_t>(v)); break;
    case nxtInt32: nxCheckInt32Range(true, v); nxStoreUnaligned(buffer, static_cast<int32_t>(v)); break;
    case nxtInt64: nxStoreUnaligned(buffer, v); break;
    default:  // nxtWord32, nxtAutoInc, nxtRecRev: unsigned 32 bits, never negative
      nxCheckWord32Range(true, v);
      nxStoreUnaligned(buffer, static_cast<uint32_t>(v));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- range checks -------------------------------------------------------------

bool nxCheckByteRange(bool raiseOnError, int64_t value) {
  return CheckRange(raiseOnError, value, 0, UINT8_MAX);
}
bool nxCheckWord16Range(bool raiseOnError, int64_t value) {
  return CheckRange(raiseOnError, value, 0, UINT16_MAX);
}
bool nxCheckWord32Range(bool raiseOnError, int64_t value) {
  return CheckRange(raiseOnError, value, 0, UINT32_MAX);
}
bool nxCheckInt8Range(bool raiseOnError, int64_t value) {
  return CheckRange(raiseOnError, value, INT8_MIN, INT8_MAX);
}
bool nxCheckInt16Range(bool raiseOnError, int64_t value) {
  return CheckRange(raiseOnError, value, INT16_MIN, INT16_MAX);
}
bool nxCheckInt32Range(bool raiseOnError, int64_t value) {
  return CheckRange(raiseOnError, value, INT32_MIN, INT32_MAX);
}

// ---- GUIDs ----------------------------------------------------------------------

void nxGuidBytesToChars(const uint8_t (&guid)[16], char* dest) noexcept {
  static const char hex[] = "0123456789ABCDEF";
  // Data1, Data2 and Data3 are little-endian numbers; Data4 is bytes.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  char* p = dest;
  *p++ = '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = hex[guid[order[i]] >> 4];
    *p++ = hex[guid[order[i]] & 0xF];
  }
  *p = '}';
}

std::string nxGuidBytesToText(const uint8_t (&guid)[16]) {
  std::string s(38, '\0');
  nxGuidBytesToChars(guid, s.data());
  return s;
}

bool nxTryTextToGuidBytes(std::string_view text, uint8_t (&guid)[16]) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  size_t p = 1;
  uint8_t out[16];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[p++] != '-') return false;
    }
    const int hi = hexValue(text[p]), lo = hexValue(text[p + 1]);
    if (hi < 0 || lo < 0) return false;
    out[order[i]] = static_cast<uint8_t>(hi << 4 | lo);
    p += 2;
  }
  std::memcpy(guid, out, 16);
  return true;
}

// ---- helpers ----------------------------------------------------------------------

bool nxVarIsNullOrEmpty(const Variant& value) { return value.IsNullOrEmpty(); }

std::string nxVarBytesToString(const Variant& value) {
  const auto& bytes = value.BytesRef();
  const int32_t high = value.HighBound();
  const size_t n = high <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(high), bytes.size());
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// ---- record bytes -> Variant ----------------------------------------------------

bool nxPlainNumberToVariant(uint8_t fieldType, const void* data, Variant& value) {
  const auto* p = static_cast<const uint8_t*>(data);
  switch (fieldType & 0x7F) {
    case nxtBoolean: value = Variant(p[0] != 0); return true;
    case nxtByte: value.SetInteger(static_cast<int32_t>(p[0])); return true;
    case nxtInt8: value.SetInteger(static_cast<int32_t>(static_cast<int8_t>(p[0]))); return true;
    case nxtWord16: value.SetInteger(static_cast<int32_t>(nxLoadUnaligned<uint16_t>(p))); return true;
    case nxtInt16: value.SetInteger(static_cast<int32_t>(nxLoadUnaligned<int16_t>(p))); return true;
    case nxtInt32: value.SetInteger(nxLoadUnaligned<int32_t>(p)); return true;
    case nxtWord32: case nxtAutoInc: case nxtRecRev: {
      const uint32_t u = nxLoadUnaligned<uint32_t>(p);
      if (u < 0x80000000u)
        value.SetInteger(static_cast<int32_t>(u));
      else
        value.SetDouble(static_cast<double>(u));
      return true;
    }
    case nxtInt64: value.SetInt64(nxLoadUnaligned<int64_t>(p)); return true;
    case nxtSingle: value.SetDouble(static_cast<double>(nxLoadUnaligned<float>(p))); return true;
    case nxtDouble: value.SetDouble(nxLoadUnaligned<double>(p)); return true;
  }
  return false;
}

bool nxNativeToVariantInPlace(uint8_t fieldType, uint16_t codePage, const void* data, size_t size,
                              Variant& value) {
  const uint8_t type = fieldType & 0x7F;
  // The commonest value first, without the tables of kinds and sizes.
  if (type == nxtInt32) {
    if (size < 4) return false;
    value.SetInteger(nxLoadUnaligned<int32_t>(data));
    return true;
  }
  if (IsPlainNumberType(type))
    return size >= FixedSize(type, 0) && nxPlainNumberToVariant(type, data, value);
  if (type != nxtNullString || codePage == 0) return false;
  const std::string_view text = TextUpToZero(data, size);
  // ASCII in UTF-8 (a client's usual text) is its own UTF-16 and cannot
  // fail to decode: widened straight into the variant's own buffer.
  if (codePage == CP_UTF8 && IsAsciiText(text)) {
    std::u16string& wide = value.ResetWide();
    wide.resize(text.size());
    WidenAscii(text, wide.data());
    return true;
  }
  // Decoded aside first: a failure leaves Value as it was.
  thread_local std::u16string decoded;
  if (!MultiByteToWide(codePage, text, decoded)) return false;
  value.ResetWide().assign(decoded);
  // A long text's room is not kept for the thread's later ones.
  if (decoded.capacity() > 4096) std::u16string().swap(decoded);
  return true;
}

namespace {

#if defined(__SSE2__)
// The field sizes whose text widens as it is looked at, in one pass of
// sixteen-byte blocks: the whole field is made room for first, so a long
// field with a short text takes the two passes below.
constexpr size_t kOnePassTextBytes = 64;

// The text of Size bytes at P (16 to kOnePassTextBytes), up to its first
// zero byte, into Text as the units of the same values when every byte
// before that zero is below 0x80; false otherwise, Text then holding
// whatever the blocks widened.
[[gnu::always_inline]] inline bool WidenAsciiUpToZero(const uint8_t* p, size_t size,
                                                      std::u16string& text) {
  text.resize(size);
  char16_t* dest = text.data();
  const __m128i zero = _mm_setzero_si128();
  for (size_t i = 0;;) {
    // The rest of a block is taken as the field's last sixteen bytes, the
    // bytes seen already shifted out of the two masks (widened again alike).
    const size_t at = i + 16 <= size ? i : size - 16;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at + 8), _mm_unpackhi_epi8(bytes, zero));
    const uint32_t seen = uint32_t(i - at);
    const uint32_t zeros = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) >> seen;
    const uint32_t high = uint32_t(_mm_movemask_epi8(bytes)) >> seen;
    if (zeros != 0) {
      if ((high & ((zeros & (0u - zeros)) - 1)) != 0) return false;
      text.erase(i + size_t(std::countr_zero(zeros)));
      return true;
    }
    if (high != 0) return false;
    i += 16;
    if (i >= size) return true;  // a text that fills its field
  }
}
#endif

// A null-terminated 8-bit text into Value as nxNativeToVariant reads it,
// when it is ASCII in a code page that reads ASCII as itself; false for
// any other text, which then goes through the code page (which makes
// Value again from the start).
[[gnu::always_inline]] inline bool AsciiTextToVariant(uint16_t codePage, int32_t decimals,
                                                      const void* data, size_t size,
                                                      Variant& value) {
  if (!CodePageWidensAscii(codePage != 0 ? codePage
                                         : (decimals <= 0 ? nxDefaultCodePage() : CP_ACP)))
    return false;
#if defined(__SSE2__)
  if (size >= 16 && size <= kOnePassTextBytes) {
    std::u16string& text = value.ResetWide();
    if (!WidenAsciiUpToZero(static_cast<const uint8_t*>(data), size, text)) return false;
    PadToDecimals(text, decimals);
    return true;
  }
#endif
  const size_t length = AsciiTextLength(static_cast<const uint8_t*>(data), size);
  if (length == SIZE_MAX) return false;
  std::u16string& text = value.ResetWide();
  text.resize(length);
  WidenKnownAscii(static_cast<const uint8_t*>(data), length, text.data());
  PadToDecimals(text, decimals);
  return true;
}

[[gnu::noinline]] void NativeToVariantOfKind(uint8_t fieldType, uint16_t codePage,
                                             int32_t units, int32_t decimals, const void* data,
                                             size_t size, Variant& value);

}  // namespace

void nxNativeToVariant(uint8_t fieldType, uint16_t codePage, int32_t units, int32_t decimals,
                       const void* data, size_t size, Variant& value) {
  // The common text first, apart from the other kinds' larger frame.
  if ((fieldType & 0x7F) == nxtNullString)
    nxNullStringToVariant(codePage, units, decimals, data, size, value);
  else
    NativeToVariantOfKind(fieldType, codePage, units, decimals, data, size, value);
}

void nxNullStringToVariant(uint16_t codePage, int32_t units, int32_t decimals, const void* data,
                           size_t size, Variant& value) {
  if (AsciiTextToVariant(codePage, decimals, data, size, value)) return;
  NativeToVariantOfKind(nxtNullString, codePage, units, decimals, data, size, value);
}

namespace {

void NativeToVariantOfKind(uint8_t fieldType, uint16_t codePage, int32_t units,
                           int32_t decimals, const void* data, size_t size, Variant& value) {
  const uint8_t type = fieldType & 0x7F;
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t need = FixedSize(type, units);
  // A number or a Boolean replaces the value in one step, a text fills the
  // variant's own buffer; every other kind leaves it Empty where it fails or
  // has no value.
  if (size < need || !(IsPlainNumberType(type) || IsTextType(type))) value = Variant();
  CheckFieldSize(type, size, need);
  if (nxPlainNumberToVariant(type, p, value)) return;
  switch (type) {
    case nxtChar:
      if (codePage != 0 && p[0] == 0) break;  // an empty character has no value
      value = Variant(Decode(codePage, std::string_view(reinterpret_cast<const char*>(p), 1),
                             CP_ACP, "VariantFromPAnsiChar/MultiByteToWideChar"));
      break;
    case nxtWideChar: value = Variant(std::u16string(1, nxLoadUnaligned<char16_t>(p))); break;
    case nxtExtended: {
      uint8_t ext[ExtendedSize];
      std::memcpy(ext, p, ExtendedSize);
      value = Variant(ExtendedToDouble(ext));
      break;
    }
    case nxtCurrency: case nxtBCD: value = Variant(Currency::FromRaw(nxLoadUnaligned<int64_t>(p))); break;
    case nxtDate: value = Variant::FromDateTime(static_cast<double>(nxLoadUnaligned<int32_t>(p)) - DateDelta); break;
    case nxtTime:
      value = Variant::FromDateTime(static_cast<double>(nxLoadUnaligned<int32_t>(p)) / MSecsPerDay);
      break;
    case nxtDateTime:
      value = Variant::FromDateTime(
          TimeStampToDateTime(MSecsToTimeStamp(std::nearbyint(nxLoadUnaligned<double>(p)))));
      break;
    case nxtInterval: break;
    case nxtBlob: case nxtBlobGraphic: case nxtByteArray:
      value = Variant::FromBytes(p, size, 1);
      break;
    case nxtNullString: case nxtBlobMemo: case nxtShortString: {
      std::string_view bytes;
      if (type == nxtShortString) {
        // A length byte past the field's room is cut to what is there.
        const size_t len = size == 0 ? 0 : std::min<size_t>(p[0], size - 1);
        bytes = std::string_view(reinterpret_cast<const char*>(p) + (size ? 1 : 0), len);
      } else {
        bytes = TextUpToZero(p, size);
      }
      const uint32_t defaultCodePage = decimals <= 0 ? nxDefaultCodePage() : CP_ACP;
      std::u16string& text = value.ResetWide();
      if (!MultiByteToWide(codePage != 0 ? codePage : defaultCodePage, bytes, text)) {
        const int error = errno;
        value = Variant();
        errno = error;
        nxRaiseLastOSError("VariantFromNullStringPtr/MultiByteToWideChar/1");
      }
      PadToDecimals(text, decimals);
      break;
    }
    case nxtWideString: case nxtBlobWideMemo: {
      std::u16string& text = value.ResetWide();
      for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = nxLoadUnaligned<char16_t>(p + i);
        if (c == 0) break;
        text += c;
      }
      PadToDecimals(text, decimals);
      break;
    }
    case nxtGuid: {
      uint8_t guid[16];
      std::memcpy(guid, p, 16);
      const std::string text = nxGuidBytesToText(guid);  // ASCII
      value = Variant(std::u16string(text.begin(), text.end()));
      break;
    }
    case nxtFmtBCD: {
      TBcd bcd;
      std::memcpy(&bcd, p, std::min(size, sizeof(TBcd)));
      value = Variant(nxBcdToVariant(bcd).AsWideString(FormatSettings()));
      break;
    }
  }
}

}  // namespace

// ---- Variant -> record bytes ----------------------------------------------------

namespace {

// Wide text that may fit an 8-bit text field, converted straight into it
// as the field's conversion stores it; false where that conversion has
// more to do (text that does not fit, an unknown code page: it then raises
// or cuts as it always did), the field's bytes undefined then.
bool StoreFittingWideText(uint8_t type, uint16_t codePage, size_t size, uint8_t* out,
                          const Variant& value) {
  const bool shortString = type == nxtShortString;
  const std::u16string& text = value.WideRef();
  if (size == 0) return false;
  const size_t room = shortString ? std::min<size_t>(size - 1, 255) : size - 1;
  if (text.size() > room) return false;
  std::memset(out, 0, size);
  size_t stored = 0;
  char* into = reinterpret_cast<char*>(out) + (shortString ? 1 : 0);
  if (!WideToMultiByteChars(
          codePage != 0 ? codePage : (shortString ? nxDefaultCodePage() : GetDefaultCodePage()),
          text, into, room, stored))
    return false;
  if (shortString) out[0] = static_cast<uint8_t>(stored);
  return true;
}

[[gnu::noinline]] void VariantToNativeOfKind(const TFormatSettings& settings, uint8_t type,
                                             uint16_t codePage, bool allowTruncate, size_t size,
                                             uint8_t* out, const Variant& value,
                                             int32_t decimals, int32_t units);

}  // namespace

void nxVariantToNative(const TFormatSettings& settings, uint8_t fieldType, uint16_t codePage,
                       bool allowTruncate, size_t size, void* buffer, const Variant& value,
                       int32_t decimals, int32_t units) {
  const uint8_t type = fieldType & 0x7F;
  auto* out = static_cast<uint8_t*>(buffer);
  // The common text first, apart from the other kinds' larger frame.
  if ((type == nxtNullString || type == nxtBlobMemo || type == nxtShortString) &&
      decimals <= 0 && value.VarType() == varOleStr &&
      StoreFittingWideText(type, codePage, size, out, value))
    return;
  VariantToNativeOfKind(settings, type, codePage, allowTruncate, size, out, value, decimals, units);
}

namespace {

void VariantToNativeOfKind(const TFormatSettings& settings, uint8_t type, uint16_t codePage,
                           bool allowTruncate, size_t size, uint8_t* out, const Variant& value,
                           int32_t decimals, int32_t units) {
  CheckFieldSize(type, size, FixedSize(type, units));
  switch (type) {
    case nxtBoolean:
      out[0] = value.AsBoolean(settings) ? nxBooleanTrueByte : 0;
      break;
    case nxtChar: StoreChar(out, value, settings, codePage); break;
    case nxtWideChar: StoreWideChar(out, value, settings); break;
    case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16: case nxtInt32:
      if (type == nxtInt32 && value.VarType() == varInteger)
        nxStoreUnaligned(out, value.AsInteger(settings));
      else
        StoreInteger(type, out, TruncatedInteger(value, settings));
      break;
    case nxtInt64:
      // Floats truncate; everything else takes the variant's own 64-bit
      // conversion.
      StoreInteger(type, out,
                   value.IsFloat() || value.VarType() == varDate || value.VarType() == varCurrency
                       ? TruncatedInteger(value, settings)
                       : value.AsInt64(settings));
      break;
    case nxtAutoInc: case nxtRecRev: StoreInteger(type, out, value.AsInt64(settings)); break;
    case nxtSingle: case nxtDouble: case nxtExtended:
      StoreFloat(type, out, FloatValue(value, settings));
      break;
    case nxtCurrency: nxStoreUnaligned(out, value.AsCurrency(settings).Value); break;
    case nxtDate: case nxtTime: case nxtDateTime: {
      // Dates read 8-bit text with the settings; times and timestamps
      // wide text (8-bit text goes through the variant's own conversion,
      // which uses the same settings here).
      if (type == nxtDateTime) CheckTimestampValue(value);
      const TDateTime d = value.IsString() ? StrToDateTime(value.AsString(settings), settings)
                                           : value.AsDateTime(settings);
      StoreDateTime(type, out, d);
      break;
    }
    case nxtNullString: case nxtBlobMemo: case nxtShortString: {
      std::memset(out, 0, size);
      if (size == 0) break;
      const bool shortString = type == nxtShortString;
      const size_t room = shortString ? std::min<size_t>(size - 1, 255) : size - 1;
      const uint32_t defaultCodePage =
          shortString && value.VarType() == varOleStr ? nxDefaultCodePage() : GetDefaultCodePage();
      // Wide text that fits was stored before this; here text that does
      // not (or an unknown code page) raises or is cut as it always was.
      const std::string text = EncodeStringField(
          value, settings, codePage, decimals, allowTruncate, room, defaultCodePage,
          shortString ? "ShortStringToBuffer/WideCharToMultiByte"
                      : "NullStringToBuffer/WideCharToMultiByte");
      if (shortString) out[0] = static_cast<uint8_t>(text.size());
      std::memcpy(out + (shortString ? 1 : 0), text.data(), text.size());
      break;
    }
    case nxtWideString: case nxtBlobWideMemo: {
      std::memset(out, 0, size);
      std::u16string text = value.AsWideString(settings);
      if (decimals > 0) TrimTrailingSpaces(text);
      const size_t room = size >= 2 ? size - 2 : 0;
      size_t units16 = text.size();
      if (units16 * 2 > room) {
        if (!allowTruncate) RaiseTooWide(units16 * 2, room);
        units16 = room / 2;
        if (units16 > 0 && text[units16 - 1] >= 0xD800 && text[units16 - 1] <= 0xDBFF) --units16;
      }
      std::memcpy(out, text.data(), units16 * 2);
      break;
    }
    case nxtByteArray: {
      std::memset(out, 0, size);
      const std::string bytes = ByteArraySource(value);
      if (bytes.size() > size && !allowTruncate) RaiseTooWide(bytes.size(), size);
      std::memcpy(out, bytes.data(), std::min(bytes.size(), size));
      break;
    }
    case nxtGuid: StoreGuid(out, value, settings); break;
    case nxtBCD:
      nxStoreUnaligned(out, nxVariantToBcdCurrency(BcdCurrencySource(value, settings), units, decimals).Value);
      break;
    case nxtFmtBCD:
      nxVariantToBcdField(value.IsString() ? Variant(value.AsBcd(settings)) : value, units,
                          decimals, out, size);
      break;
    default:  // nxtInterval, nxtBlob, nxtBlobGraphic: not stored here
      break;
  }
}

}  // namespace

void nxVariantToNativeLocale(uint8_t fieldType, uint16_t codePage, size_t size, void* buffer,
                             const Variant& value, int32_t decimals, int32_t units) {
  nxVariantToNative(nxGetFormatSettings(GetDefaultLocale()), fieldType, codePage, false, size,
                    buffer, value, decimals, units);
}

// ---- Variant -> byte array --------------------------------------------------------

void nxVariantToNativeBytesFmt(const TFormatSettings& settings, uint8_t fieldType,
                               uint16_t codePage, TnxDynByteArray& bytes, const Variant& value,
                               int32_t decimals, int32_t units) {
  (void)settings;  // text dates are ISO; numbers in text use the process's settings
  const TFormatSettings& process = FormatSettings();
  const uint8_t type = fieldType & 0x7F;
  if (value.IsNull()) {
    bytes.clear();
    return;
  }
  if (const size_t fixed = FixedSize(type, units); fixed != 0) {
    TnxDynByteArray out(fixed, 0);
    if (IsIntegerType(type)) {
      // The variant's own integer conversion, range-checked for the type.
      int64_t v;
      if (value.VarType() == varUInt64) {
        const uint64_t u = value.AsUInt64(process);
        if (u > static_cast<uint64_t>(INT64_MAX)) RaiseOutOfRange(UIntToStr(u));
        v = static_cast<int64_t>(u);
      } else {
        v = value.AsInt64(process);
      }
      StoreInteger(type, out.data(), v);
    } else if (type == nxtSingle || type == nxtDouble || type == nxtExtended) {
      StoreFloat(type, out.data(), value.AsDouble(process));
    } else if (type == nxtDate || type == nxtTime || type == nxtDateTime) {
      if (type == nxtDateTime) CheckTimestampValue(value);
      TDateTime d;
      if (value.IsString())
        d = type == nxtDate ? nxVarIsoToDate(value)
            : type == nxtTime ? nxVarIsoToTime(value)
                              : nxVarIsoToDateTime(value);
      else
        d = value.AsDateTime(process);
      StoreDateTime(type, out.data(), d);
    } else if (type == nxtBCD) {
      nxStoreUnaligned(out.data(), nxVariantToBcdCurrency(value, units, decimals).Value);
    } else {
      nxVariantToNative(process, type, codePage, false, out.size(), out.data(), value, decimals,
                        units);
    }
    bytes = std::move(out);
    return;
  }
  switch (type) {
    case nxtNullString: case nxtBlobMemo: case nxtShortString: {
      const bool shortString = type == nxtShortString;
      std::string text = EncodeStringField(
          value, process, codePage, decimals, true, SIZE_MAX,
          shortString && value.VarType() == varOleStr ? nxDefaultCodePage() : GetDefaultCodePage(),
          shortString ? "ShortStringToBuffer/WideCharToMultiByte/1"
                      : "NullStringToBuffer/WideCharToMultiByte/1");
      if (shortString) {
        if (text.size() > 255) RaiseTooWide(text.size(), 255);
        bytes.assign(1, static_cast<uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
      } else {
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
      }
      break;
    }
    case nxtWideString: case nxtBlobWideMemo: {
      std::u16string text = value.AsWideString(process);
      if (decimals > 0) TrimTrailingSpaces(text);
      bytes.assign((text.size() + 1) * 2, 0);
      std::memcpy(bytes.data(), text.data(), text.size() * 2);
      break;
    }
    case nxtByteArray: {
      const std::string source = ByteArraySource(value);
      bytes.assign(source.begin(), source.end());
      break;
    }
    case nxtBlob: break;  // left as it is
    default: bytes.clear();
  }
}

void nxVariantToNativeBytes(uint8_t fieldType, uint16_t codePage, TnxDynByteArray& bytes,
                            const Variant& value, int32_t decimals, int32_t units) {
  nxVariantToNativeBytesFmt(nxGetFormatSettings(GetDefaultLocale()), fieldType, codePage, bytes,
                            value, decimals, units);
}

}  // namespace nx
