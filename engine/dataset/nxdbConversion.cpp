/*
 * Converts single field values between the engine's record layout and the buffers of the
 * platform's dataset classes. A registry maps engine and platform types to mapper classes;
 * CreateFieldConverters looks one up and has it fill a converter for each direction, a function
 * plus the data handed to it on each call. Mappers with a length, padding or code page pass
 * themselves as that data, the others need none. Converters return 0 or an error code, with
 * refusals also set as the thread's last error. nxRegisterVclFieldMappers must run first, since
 * lookups find nothing in an empty registry.
 */
#include "nxdbConversion.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "Bcd.h"
#include "Currency.h"
#include "Extended.h"
#include "IcuCodePages.h"
#include "nxllBdeStrings.h"
#include "nxllConvertException.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFmtBcd.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

// The converters get bare pointers into records and buffers with no alignment promised, so a plain
// dereference would not be allowed here.
template <class T>
T Load(const void* p) noexcept {
  return nxLoadUnaligned<T>(p);
}

template <class T>
void Store(void* p, T value) noexcept {
  nxStoreUnaligned<T>(p, value);
}

// For types whose bytes are the same on both sides. The unused first parameter mirrors the
// converters' signature. Source and dest must not overlap.
template <size_t N>
TnxErrorCode Copy(const void*, const void* source, void* dest) noexcept {
  std::memcpy(dest, source, N);
  return 0;
}

// A refused value: the code and its text become the thread's last error.
TnxErrorCode Refuse(TnxErrorCode code, std::string_view msg = {}) {
  return EnxBaseException::ReturnThreadError(code, msg);
}

constexpr char kBcdOverflow[] = "BCD overflow";
constexpr char kInsufficientSize[] =
    "Insufficient field size after translation into storage codepage";

// A failed code-page conversion, as the engine's operating-system error.
TnxErrorCode OSFailure(std::string_view action) {
  // Read before anything else, because building the exception may run library calls that change
  // errno.
  const int osError = errno;
  return nxConvertException(EnxBaseException::CreateForOSError(0, action, osError));
}

// ------------------------------------------------------------ text helpers

// Per-thread room for translations, grown to the largest field seen.
struct TScratch {
  // Two separate buffers, because a translation reads the UTF-16 text from one while it writes
  // bytes into the other.
  std::u16string Wide;
  std::string Bytes;
};

TScratch& Scratch() {
  // One pair per thread lets converters run in parallel without a lock and without allocating for
  // each value.
  thread_local TScratch scratch;
  return scratch;
}

// Gives at least the asked number of units, holding whatever the last use left there. The pointer
// is good until the next WideRoom call on the same thread, which may move the buffer.
char16_t* WideRoom(size_t units) {
  std::u16string& wide = Scratch().Wide;
  if (wide.size() < units) wide.resize(units);
  return wide.data();
}

char* ByteRoom(size_t bytes) {
  std::string& room = Scratch().Bytes;
  if (room.size() < bytes) room.resize(bytes);
  return room.data();
}

// The text of a platform buffer of units + 1 bytes: up to its 0, or all
// of it when the 0 is missing.
std::string_view ReadPlatformText(const void* source, size_t units) noexcept {
  // The search covers units + 1 bytes, so an overlong text shows itself: with 5 units, "ABCDEF"
  // without a 0 comes back as 6 bytes, and the caller then cuts or refuses it.
  const char* p = static_cast<const char*>(source);
  const void* zero = std::memchr(p, 0, units + 1);
  return {p, zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : units + 1};
}

// Text (at most units bytes), blanks up to padTo, a 0.
void WritePlatformText(void* dest, std::string_view text, size_t padTo) noexcept {
  // Writes the larger of text size and padTo, plus one byte, and dest must have that room. "AB"
  // with padTo 5 gives AB, three blanks and a 0, 6 bytes in all; a padTo of 0 means no padding.
  char* p = static_cast<char*>(dest);
  std::memcpy(p, text.data(), text.size());
  size_t end = text.size();
  if (end < padTo) {
    std::memset(p + end, ' ', padTo - end);
    end = padTo;
  }
  p[end] = 0;
}

// Undoes the padding of fixed-length fields. Blanks typed by the user at the end cannot be told
// from padding and go too; a text of nothing but blanks becomes empty.
std::string_view TrimBlanks(std::string_view text) noexcept {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// At most units bytes, never half a character of the code page.
std::string_view Fit(std::string_view text, size_t units, uint32_t codePage) noexcept {
  // In UTF-8 the bytes 61 C3 A9 cut to 2 units come out as 61 alone, because C3 without its A9
  // would be half a character.
  if (text.size() <= units) return text;
  return text.substr(0, CodePageCharBoundary(codePage, text, units));
}

// The stored forms of 8-bit text: read capped at the field's units (a
// damaged length or a missing 0 ends at the field's end), written with
// at most units bytes.
struct TShortStored {
  // A length byte stands before the text. With 10 units a length byte of 200 is read as 10, so the
  // view never reaches past the field.
  static std::string_view Read(const void* source, size_t units) noexcept {
    const auto* p = static_cast<const uint8_t*>(source);
    return {reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], units)};
  }
  static void Write(void* dest, std::string_view text) noexcept {
    auto* p = static_cast<uint8_t*>(dest);
    // The length has a single byte, so text must not be longer than 255. Bytes of the field behind
    // the text keep their old content.
    p[0] = static_cast<uint8_t>(text.size());
    std::memcpy(p + 1, text.data(), text.size());
  }
};

struct TNullStored {
  // Looks at units bytes and not one more, so a text that fills the field needs no 0 behind it to
  // be read in full.
  static std::string_view Read(const void* source, size_t units) noexcept {
    const char* p = static_cast<const char*>(source);
    const void* zero = std::memchr(p, 0, units);
    return {p, zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : units};
  }
  static void Write(void* dest, std::string_view text) noexcept {
    char* p = static_cast<char*>(dest);
    std::memcpy(p, text.data(), text.size());
    // Needs one byte of room beyond the text, so a text of full length takes units + 1 bytes.
    p[text.size()] = 0;
  }
};

// The code page of untranslated bytes: the field's, else the process's.
uint32_t RawCodePage(const TnxBaseStringVclFieldMapper& m) noexcept {
  // Used just to find character boundaries when untranslated text has to be cut; the bytes
  // themselves are not changed by it.
  return m.CodePage() != 0 ? m.CodePage() : CP_ACP;
}

template <class TStored>
TnxErrorCode StoredToPlatform(const TnxBaseStringVclFieldMapper& m, const void* source,
                              void* dest, size_t padTo) {
  WritePlatformText(dest, TStored::Read(source, m.Units()), padTo);
  return 0;
}

template <class TStored>
TnxErrorCode PlatformToStored(const TnxBaseStringVclFieldMapper& m, const void* source,
                              void* dest, bool padded) {
  std::string_view text = ReadPlatformText(source, m.Units());
  // Trimmed before the cut, so padding cannot push a text over the field's length: with 3 units,
  // "ABC" and a blank is stored whole as "ABC". Text still too long is shortened without an error.
  if (padded) text = TrimBlanks(text);
  TStored::Write(dest, Fit(text, m.Units(), RawCodePage(m)));
  return 0;
}

// Stored text into the process code page: cut to the platform buffer at a
// character boundary (where the class library would fail on a translation
// that grew), then padded.
template <class TStored>
TnxErrorCode TranslateToPlatform(const TnxBaseStringVclFieldMapper& m, const void* source,
                                 void* dest, size_t padTo) {
  const std::string_view text = TStored::Read(source, m.Units());
  const uint32_t target = ResolveCodePage(CP_ACP);
  // Equal code pages need no translation. Empty text has to leave here as well, because further
  // down a result of zero characters counts as a failure.
  if (text.empty() || ResolveCodePage(m.CodePage()) == target) {
    WritePlatformText(dest, text, padTo);
    return 0;
  }
  // Translation goes through UTF-16. One unit is reserved for each stored byte, which also covers
  // UTF-8, where a 4-byte character becomes 2 units.
  char16_t* wide = WideRoom(text.size());
  size_t wideCount = 0;
  if (!MultiByteToWideChars(m.CodePage(), text, wide, text.size(), wideCount) ||
      wideCount == 0)
    return OSFailure({});
  // No character takes more than four bytes per UTF-16 unit.
  const size_t room = wideCount * 4;
  char* bytes = ByteRoom(room);
  size_t count = 0;
  if (!WideToMultiByteChars(target, {wide, wideCount}, bytes, room, count) || count == 0)
    return OSFailure({});
  // A text may grow on the way: 10 stored letters with accents can take 20 bytes in UTF-8. With 10
  // units just the first 5 such letters are shown, and no error is returned.
  WritePlatformText(dest, Fit({bytes, count}, m.Units(), target), padTo);
  return 0;
}

template <class TStored>
TnxErrorCode TranslateToEngine(const TnxBaseStringVclFieldMapper& m, const void* source,
                               void* dest, bool padded, const char* context) {
  std::string_view text = ReadPlatformText(source, m.Units());
  // Blanks are single bytes in every process code page.
  if (padded) text = TrimBlanks(text);
  const uint32_t from = ResolveCodePage(CP_ACP);
  // A text of units + 1 bytes, one whose 0 is missing, must not take the plain copy even between
  // equal code pages. It goes through the translation, whose limited room then decides.
  const bool fits = text.size() <= static_cast<size_t>(m.Units());
  if (text.empty() || (fits && ResolveCodePage(m.CodePage()) == from)) {
    TStored::Write(dest, text);
    return 0;
  }
  char16_t* wide = WideRoom(text.size());
  size_t wideCount = 0;
  // Class and method name go into the error's action text, so a message tells which kind of field
  // refused the value.
  if (!MultiByteToWideChars(from, text, wide, text.size(), wideCount))
    return OSFailure(m.ClassName() + "." + context);
  char* bytes = ByteRoom(m.Units());
  size_t count = 0;
  if (!WideToMultiByteChars(m.CodePage(), {wide, wideCount}, bytes, m.Units(), count)) {
    // The room is exactly the field's units, and ERANGE is taken as the result not fitting.
    // Storing refuses such a value instead of cutting it as the opposite direction does, so no
    // text is lost unnoticed.
    if (errno == ERANGE) return Refuse(DBIERR_TRANSLATEERROR, kInsufficientSize);
    return OSFailure(m.ClassName() + "." + context);
  }
  TStored::Write(dest, {bytes, count});
  return 0;
}

// ------------------------------------------------------------ wide text

// Up to the 0 among the first maxUnits units, or maxUnits.
size_t WideLength(const void* source, size_t maxUnits) noexcept {
  // Compares byte pairs because the text may start at an odd address. A missing 0 ends the search
  // at maxUnits.
  const auto* p = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < maxUnits; ++i)
    if (p[2 * i] == 0 && p[2 * i + 1] == 0) return i;
  return maxUnits;
}

char16_t WideAt(const void* source, size_t i) noexcept {
  return Load<char16_t>(static_cast<const uint8_t*>(source) + 2 * i);
}

// Count units of source, blanks up to padTo, a 0.
void WriteWide(void* dest, const void* source, size_t count, size_t padTo) noexcept {
  auto* p = static_cast<uint8_t*>(dest);
  // Counts are in UTF-16 units, bytes are twice that. Dest must hold the larger of count and
  // padTo, plus one unit: count 2 with padTo 5 writes 12 bytes.
  std::memcpy(p, source, 2 * count);
  for (; count < padTo; ++count) Store<char16_t>(p + 2 * count, u' ');
  Store<char16_t>(p + 2 * count, 0);
}

// A cut after a high surrogate would leave half a character.
size_t WideCut(const void* source, size_t length, size_t units) noexcept {
  // With 4 units and a text of 5, the cut falls after the fourth unit. If that one is in D800 to
  // DBFF, its partner would be lost, so 3 units are kept.
  if (length <= units) return length;
  if (units > 0) {
    const char16_t last = WideAt(source, units - 1);
    if (last >= 0xD800 && last <= 0xDBFF) return units - 1;
  }
  return units;
}

}  // namespace

// ================================================================= entry

void nxRaiseVclFieldConvertError(const InxNamedComponent* field, TnxErrorCode code) {
  throw EnxDatabaseError::CreateWithCode(field, code);
}

// Runs the engine's own normalizing of a field specification and keeps the length; the decimals
// and the required flag it also fills in are dropped.
int32_t nxVclParamLength(TnxFieldType engineType, int32_t units) noexcept {
  int32_t length = 0;
  int32_t decimals = 0;
  bool required = false;
  nxNormalizeFieldSpec(engineType, units, length, required, decimals);
  return length;
}

void TnxBaseVclFieldMapper::BindField(const bool*) {}

std::unique_ptr<TnxBaseVclFieldMapper> TnxBaseVclFieldMapper::CreateFieldConverters(
    TnxFieldDescriptor& field, TnxVclFieldConverter& toPlatform,
    TnxVclFieldConverter& toEngine) {
  // Cleared first, so a caller who gets null for a hidden field or an unregistered type holds no
  // converter left over from an earlier field.
  toPlatform.Clear();
  toEngine.Clear();
  if (field.Hidden()) return nullptr;
  const TnxVclFieldMapperClass* cls = nxVclFieldMapperRegistry().ForEngineType(field.FieldType());
  if (!cls) return nullptr;
  // String, wide string and byte array mappers put their own address into the converters. The
  // returned mapper must therefore be kept for as long as the converters are called.
  return cls->CreateConverters(field, toPlatform, toEngine);
}

void TnxBaseVclFieldMapper::GetFieldInfo(TnxFieldDescriptor& field, TFieldType& dataType,
                                         int32_t& size, TFieldAttributes& attributes) {
  dataType = ftUnknown;
  size = 0;
  attributes = 0;
  // A hidden field still gets its type and size here, although CreateFieldConverters gives it no
  // converters; marking it read-only as well fits that.
  if (field.Hidden()) attributes |= FieldAttr(faHiddenCol) | FieldAttr(faReadonly);
  if (field.fdRequired()) attributes |= FieldAttr(faRequired);
  // A type without a class leaves ftUnknown and size 0, with the attributes collected so far.
  if (const TnxVclFieldMapperClass* cls =
          nxVclFieldMapperRegistry().ForEngineType(field.FieldType()))
    cls->GetFieldDefInfo(field, dataType, attributes, size);
}

bool TnxBaseVclFieldMapper::GetParamInfo(TFieldType dataType, int32_t size,
                                         TnxFieldType& engineType, int32_t& length) {
  // Both results are reset before the lookup, so they hold defaults, not old values, when the
  // method answers false.
  engineType = TnxFieldType{};
  length = 0;
  const TnxVclFieldMapperClass* cls = nxVclFieldMapperRegistry().ForPlatformType(dataType);
  if (!cls) return false;
  cls->GetParamEngineType(dataType, size, length, engineType);
  return true;
}

// ========================================================= static classes

TnxErrorCode TnxBooleanVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                        void* dest) {
  // The platform's boolean has 16 bits and true is -1, all bits set. Any nonzero engine byte
  // counts as true.
  Store<int16_t>(dest, Load<uint8_t>(source) != 0 ? -1 : 0);
  return 0;
}

TnxErrorCode TnxBooleanVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                        void* dest) {
  // True is stored as 0xFF whatever nonzero value came in. An engine byte of 1 therefore reads as
  // -1 and is written back as 0xFF, not as 1.
  Store<uint8_t>(dest, Load<int16_t>(source) != 0 ? 0xFF : 0);
  return 0;
}

TnxErrorCode TnxAnsiCharVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                         void* dest) {
  auto* p = static_cast<char*>(dest);
  // The platform side is a string of one character, so dest needs 2 bytes. On the way back the
  // first byte alone is read, and an empty string stores a 0.
  p[0] = Load<char>(source);
  p[1] = 0;
  return 0;
}

TnxErrorCode TnxAnsiCharVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                         void* dest) {
  return Copy<1>(nullptr, source, dest);
}

TnxErrorCode TnxWideCharVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                         void* dest) {
  auto* p = static_cast<uint8_t*>(dest);
  std::memcpy(p, source, 2);
  // As with the 8-bit character, a terminator follows: dest takes 4 bytes, 2 for the character and
  // 2 for the 0.
  Store<char16_t>(p + 2, 0);
  return 0;
}

TnxErrorCode TnxWideCharVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                         void* dest) {
  return Copy<2>(nullptr, source, dest);
}

TnxErrorCode TnxByte8VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                      void* dest) {
  // An unsigned byte is widened to 16 bits, so the way back has to check the range.
  Store<uint16_t>(dest, Load<uint8_t>(source));
  return 0;
}

TnxErrorCode TnxByte8VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                      void* dest) {
  const uint16_t value = Load<uint16_t>(source);
  // 255 is stored, 256 is refused. Without the test the cast would keep the low byte and store 0
  // for 256. On a refusal dest is left as it was.
  if (value > UINT8_MAX) return Refuse(DBIERR_OUTOFRANGE);
  Store<uint8_t>(dest, static_cast<uint8_t>(value));
  return 0;
}

// nxVclPlainCopySize reports this function as a 2-byte copy by its address. If it ever does more
// than copy, it must be taken out there.
TnxErrorCode TnxWord16VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                       void* dest) {
  return Copy<2>(nullptr, source, dest);
}

TnxErrorCode TnxWord16VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                       void* dest) {
  return Copy<2>(nullptr, source, dest);
}

TnxErrorCode TnxWord32VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                       void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxWord32VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                       void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxRecRevVclFieldMapper::PlatformToEngine(const void*, const void*, void*) {
  // Refuses without looking at the value and leaves dest untouched. The matching read direction is
  // not barred by this.
  return Refuse(DBIERR_READONLYFLD, "RecRev fields are read-only");
}

TnxErrorCode TnxInt8VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                     void* dest) {
  // The sign is carried over: the byte 0xFF is -1 and becomes 0xFFFF, where the unsigned type
  // would give 255.
  Store<int16_t>(dest, Load<int8_t>(source));
  return 0;
}

TnxErrorCode TnxInt8VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                     void* dest) {
  const int16_t value = Load<int16_t>(source);
  // -128 and 127 pass, -129 and 128 are refused before the narrowing cast could wrap them.
  if (value < INT8_MIN || value > INT8_MAX) return Refuse(DBIERR_OUTOFRANGE);
  Store<int8_t>(dest, static_cast<int8_t>(value));
  return 0;
}

TnxErrorCode TnxInt16VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                      void* dest) {
  return Copy<2>(nullptr, source, dest);
}

TnxErrorCode TnxInt16VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                      void* dest) {
  return Copy<2>(nullptr, source, dest);
}

// Also known to nxVclPlainCopySize, there as 4 bytes, so it has to stay a bare copy as well.
TnxErrorCode TnxInt32VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                      void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxInt32VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                      void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxInt64VclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                      void* dest) {
  return Copy<8>(nullptr, source, dest);
}

TnxErrorCode TnxInt64VclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                      void* dest) {
  return Copy<8>(nullptr, source, dest);
}

TnxErrorCode TnxSingleVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                       void* dest) {
  // The platform's float field is a double, and each single value fits into it exactly. The way
  // back can round.
  Store<double>(dest, Load<float>(source));
  return 0;
}

// NaN, infinities and values beyond the largest single are refused.
TnxErrorCode TnxSingleVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                       void* dest) {
  const double value = Load<double>(source);
  // Written as a negated comparison on purpose: a comparison with NaN is false, so the negation
  // refuses it. Turning it into value > FLT_MAX would let NaN through.
  if (!(std::fabs(value) <= FLT_MAX)) return Refuse(DBIERR_OUTOFRANGE);
  Store<float>(dest, static_cast<float>(value));
  return 0;
}

TnxErrorCode TnxDoubleVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                       void* dest) {
  return Copy<8>(nullptr, source, dest);
}

TnxErrorCode TnxDoubleVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                       void* dest) {
  return Copy<8>(nullptr, source, dest);
}

// A finite value beyond the double range is refused, not read as infinity.
TnxErrorCode TnxExtendedVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                         void* dest) {
  const long double value = ReadExtended(source);
  // Infinities and NaN skip the range test and reach the double as they are; just finite values
  // can be refused.
  if (std::isfinite(value) && std::fabs(value) > static_cast<long double>(DBL_MAX))
    return Refuse(DBIERR_OUTOFRANGE);
  Store<double>(dest, static_cast<double>(value));
  return 0;
}

TnxErrorCode TnxExtendedVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                         void* dest) {
  // No check is needed in this direction, since the extended format holds each double exactly.
  WriteExtended(dest, static_cast<long double>(Load<double>(source)));
  return 0;
}

TnxErrorCode TnxCurrencyVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                         void* dest) {
  // The stored integer counts ten-thousandths: 12345 is 1.2345. Large amounts can lose their last
  // digits, as a double carries about 15 to 17 significant digits.
  Store<double>(dest, Currency::FromRaw(Load<int64_t>(source)).ToDouble());
  return 0;
}

// Half to even at the fourth decimal; NaN, infinities and values beyond
// the currency range are refused.
TnxErrorCode TnxCurrencyVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                         void* dest) {
  Currency value;
  // Success means the value fits the scaled integer: 1.2345 is stored as 12345. Dest is written
  // after that, so a refused value leaves the field's bytes alone.
  if (!Currency::TryFromDouble(Load<double>(source), value)) return Refuse(DBIERR_OUTOFRANGE);
  Store<int64_t>(dest, value.Value);
  return 0;
}

TnxErrorCode TnxGuidVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                     void* dest) {
  uint8_t guid[16];
  std::memcpy(guid, source, sizeof guid);
  auto* p = static_cast<char*>(dest);
  nxGuidBytesToChars(guid, p);
  // Dest must hold NativeGuidLength + 1 bytes, the text and this 0.
  p[NativeGuidLength] = 0;
  return 0;
}

TnxErrorCode TnxGuidVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                     void* dest) {
  const std::string_view text = ReadPlatformText(source, NativeGuidLength);
  uint8_t guid[16];
  // Parsed into a local array first, so text that is no GUID leaves the 16 bytes in the record
  // unchanged.
  if (!nxTryTextToGuidBytes(text, guid))
    return Refuse(DBIERR_TRANSLATEERROR, Format("'%s' is not a valid GUID value", text));
  std::memcpy(dest, guid, sizeof guid);
  return 0;
}

// Dates have the same 4 bytes on both sides, so nothing is checked and an odd value passes through
// as it is. Times below are handled alike, and date-times with 8 bytes.
TnxErrorCode TnxDateVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                     void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxDateVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                     void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxTimeVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                     void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxTimeVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                     void* dest) {
  return Copy<4>(nullptr, source, dest);
}

TnxErrorCode TnxBaseDateTimeVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                             void* dest) {
  return Copy<8>(nullptr, source, dest);
}

TnxErrorCode TnxBaseDateTimeVclFieldMapper::PlatformToEngine(const void*, const void* source,
                                                             void* dest) {
  return Copy<8>(nullptr, source, dest);
}

// ====================================================================== BCD

TnxBcdVclFieldMapper::TnxBcdVclFieldMapper(TnxFieldDescriptor& field)
    : FPrecision(field.fdUnits()), FDecimals(field.fdDecPl()) {
  // A field without a precision gets 16 digits before the point. Decimals of 2 give precision 18;
  // decimals outside 1 to 4, such as 0, become 4 and give precision 20.
  if (FPrecision <= 0) {
    if (FDecimals < 1 || FDecimals > 4) FDecimals = 4;
    FPrecision = 16 + FDecimals;
  }
  // Precision 20 with 4 decimals shuts out no currency value, since the largest has 19 digits, 15
  // of them before the point. Rescaling is skipped for that shape alone.
  FNeedsRescale = !(FDecimals == 4 && FPrecision == 20);
}

TnxErrorCode TnxBcdVclFieldMapper::EngineToPlatform(const void*, const void* source,
                                                    void* dest) {
  TBcd bcd;
  // 32 digits with 4 places hold every currency value exactly, so the
  // engine's checked form (a rescale into the same shape) is not needed.
  if (!CurrToBCD(Currency::FromRaw(Load<int64_t>(source)), bcd, 32, 4))
    return Refuse(DBIERR_OUTOFRANGE, kBcdOverflow);
  std::memcpy(dest, &bcd, sizeof bcd);
  return 0;
}

TnxErrorCode TnxBcdVclFieldMapper::PlatformToEngine(const void* self, const void* source,
                                                    void* dest) {
  const auto& m = *static_cast<const TnxBcdVclFieldMapper*>(self);
  TBcd bcd;
  std::memcpy(&bcd, source, sizeof bcd);
  // Tested before any arithmetic, because the buffer comes from outside the engine and may hold
  // digits or a scale that make no number.
  if (!bcd.IsValid()) return Refuse(DBIERR_OUTOFRANGE, kBcdOverflow);
  // Makes the value obey the field's declared shape, which the currency type itself does not know.
  // With precision 4 and 2 decimals, 1.239 passes with a digit dropped, while 123.45 needs three
  // digits before the point and is refused.
  if (m.FNeedsRescale) {
    TBcd scaled;
    // Dropped fraction digits are allowed; lost integer digits are not.
    if ((nxBcdRescale(bcd, scaled, m.FPrecision, m.FDecimals) & ~nxBcdLossFraction) != 0)
      return Refuse(DBIERR_OUTOFRANGE, kBcdOverflow);
    bcd = scaled;
  }
  Currency value;
  // The last limit is the currency range itself: a value can satisfy a wide precision and still
  // not fit into 64 bits.
  if (!BCDToCurr(bcd, value)) return Refuse(DBIERR_OUTOFRANGE, kBcdOverflow);
  Store<int64_t>(dest, value.Value);
  return 0;
}

// ============================================================= byte arrays

std::unique_ptr<TnxByteArrayVclFieldMapper> TnxByteArrayVclFieldMapper::Create(
    TnxFieldDescriptor& field) {
  return std::make_unique<TnxByteArrayVclFieldMapper>(field.fdUnits());
}

void TnxByteArrayVclFieldMapper::SelectConverters(TnxVclFieldConverter& toPlatform,
                                                  TnxVclFieldConverter& toEngine) const {
  // The mapper goes along as data because the copy functions are static and need its length.
  toPlatform = {&EngineToPlatform, this};
  toEngine = {&PlatformToEngine, this};
}

TnxErrorCode TnxByteArrayVclFieldMapper::EngineToPlatform(const void* self, const void* source,
                                                          void* dest) {
  // Copies the field's full length with no count or terminator, so both buffers must be FUnits
  // bytes long and the platform side sees any filler bytes too.
  std::memcpy(dest, source, static_cast<const TnxByteArrayVclFieldMapper*>(self)->FUnits);
  return 0;
}

TnxErrorCode TnxByteArrayVclFieldMapper::PlatformToEngine(const void* self, const void* source,
                                                          void* dest) {
  std::memcpy(dest, source, static_cast<const TnxByteArrayVclFieldMapper*>(self)->FUnits);
  return 0;
}

// ============================================================ wide strings

std::unique_ptr<TnxWideStringVclFieldMapper> TnxWideStringVclFieldMapper::Create(
    TnxFieldDescriptor& field) {
  return std::make_unique<TnxWideStringVclFieldMapper>(field.fdUnits(), field.fdDecPl());
}

void TnxWideStringVclFieldMapper::SelectConverters(TnxVclFieldConverter& toPlatform,
                                                   TnxVclFieldConverter& toEngine) const {
  // The choice between padded and plain is made once per field here, which saves the test on each
  // value.
  if (FPadLength > 0) {
    toPlatform = {&EngineToPlatformPadded, this};
    toEngine = {&PlatformToEnginePadded, this};
  } else {
    toPlatform = {&EngineToPlatform, this};
    toEngine = {&PlatformToEngine, this};
  }
}

TnxErrorCode TnxWideStringVclFieldMapper::EngineToPlatform(const void* self,
                                                           const void* source, void* dest) {
  const auto& m = *static_cast<const TnxWideStringVclFieldMapper*>(self);
  // The length is capped at the field's units, so a stored text without a 0 stops at the field's
  // end instead of running into the next field.
  WriteWide(dest, source, WideLength(source, m.FUnits), 0);
  return 0;
}

TnxErrorCode TnxWideStringVclFieldMapper::EngineToPlatformPadded(const void* self,
                                                                 const void* source,
                                                                 void* dest) {
  const auto& m = *static_cast<const TnxWideStringVclFieldMapper*>(self);
  // Blanks fill the text up to the pad length. PlatformToEnginePadded takes them off again, so
  // they do not end up in the record.
  WriteWide(dest, source, WideLength(source, m.FUnits), m.FPadLength);
  return 0;
}

TnxErrorCode TnxWideStringVclFieldMapper::PlatformToEngine(const void* self,
                                                           const void* source, void* dest) {
  const auto& m = *static_cast<const TnxWideStringVclFieldMapper*>(self);
  const size_t units = m.FUnits;
  // Looks one unit beyond the field to notice a text that is too long. With 3 units, four
  // characters without a 0 give length 4 and are cut to 3, or to 2 if the third is a high
  // surrogate.
  WriteWide(dest, source, WideCut(source, WideLength(source, units + 1), units), 0);
  return 0;
}

TnxErrorCode TnxWideStringVclFieldMapper::PlatformToEnginePadded(const void* self,
                                                                 const void* source,
                                                                 void* dest) {
  const auto& m = *static_cast<const TnxWideStringVclFieldMapper*>(self);
  const size_t units = m.FUnits;
  // Cut first, trimmed after, so blanks that the cut brings to the end go as well: with 3 units,
  // "AB C" is cut to "AB " and stored as "AB".
  size_t length = WideCut(source, WideLength(source, units + 1), units);
  while (length > 0 && WideAt(source, length - 1) == u' ') --length;
  WriteWide(dest, source, length, 0);
  return 0;
}

// ============================================================ 8-bit strings

#define NX_VCL_STRING_MAPPER_BODY(Name, Stored, PaddedContext)                             \
  std::unique_ptr<Name> Name::Create(TnxFieldDescriptor& field) {                          \
    return std::make_unique<Name>(field.fdUnits(), field.fdDecPl(),                        \
                                  field.GetStorageCodePage());                             \
  }                                                                                        \
  void Name::SelectConverters(TnxVclFieldConverter& toPlatform,                            \
                              TnxVclFieldConverter& toEngine) const {                      \
    const bool padded = FPadLength > 0;                                                    \
    if (FCodePage != 0) {                                                                  \
      toPlatform = {padded ? &EngineToPlatformTranslatePadded : &EngineToPlatformTranslate, \
                    this};                                                                 \
      toEngine = {padded ? &PlatformToEngineTranslatePadded : &PlatformToEngineTranslate,  \
                  this};                                                                   \
    } else {                                                                               \
      toPlatform = {padded ? &EngineToPlatformPadded : &EngineToPlatform, this};           \
      toEngine = {padded ? &PlatformToEnginePadded : &PlatformToEngine, this};             \
    }                                                                                      \
  }                                                                                        \
  TnxErrorCode Name::EngineToPlatform(const void* self, const void* source, void* dest) {  \
    return StoredToPlatform<Stored>(*static_cast<const Name*>(self), source, dest, 0);     \
  }                                                                                        \
  TnxErrorCode Name::EngineToPlatformPadded(const void* self, const void* source,          \
                                            void* dest) {                                  \
    const auto& m = *static_cast<const Name*>(self);                                       \
    return StoredToPlatform<Stored>(m, source, dest, m.FPadLength);                        \
  }                                                                                        \
  TnxErrorCode Name::PlatformToEngine(const void* self, const void* source, void* dest) {  \
    return PlatformToStored<Stored>(*static_cast<const Name*>(self), source, dest, false); \
  }                                                                                        \
  TnxErrorCode Name::PlatformToEnginePadded(const void* self, const void* source,          \
                                            void* dest) {                                  \
    return PlatformToStored<Stored>(*static_cast<const Name*>(self), source, dest, true);  \
  }                                                                                        \
  TnxErrorCode Name::EngineToPlatformTranslate(const void* self, const void* source,       \
                                               void* dest) {                               \
    const auto& m = *static_cast<const Name*>(self);                                       \
    return m.Translating() ? TranslateToPlatform<Stored>(m, source, dest, 0)               \
                           : StoredToPlatform<Stored>(m, source, dest, 0);                 \
  }                                                                                        \
  TnxErrorCode Name::EngineToPlatformTranslatePadded(const void* self, const void* source, \
                                                     void* dest) {                         \
    const auto& m = *static_cast<const Name*>(self);                                       \
    return m.Translating() ? TranslateToPlatform<Stored>(m, source, dest, m.FPadLength)    \
                           : StoredToPlatform<Stored>(m, source, dest, m.FPadLength);      \
  }                                                                                        \
  TnxErrorCode Name::PlatformToEngineTranslate(const void* self, const void* source,       \
                                               void* dest) {                               \
    const auto& m = *static_cast<const Name*>(self);                                       \
    return m.Translating()                                                                 \
               ? TranslateToEngine<Stored>(m, source, dest, false,                         \
                                           "MapVclDataToZavazTranslate")                   \
               : PlatformToStored<Stored>(m, source, dest, false);                         \
  }                                                                                        \
  TnxErrorCode Name::PlatformToEngineTranslatePadded(const void* self, const void* source, \
                                                     void* dest) {                         \
    const auto& m = *static_cast<const Name*>(self);                                       \
    return m.Translating() ? TranslateToEngine<Stored>(m, source, dest, true, PaddedContext) \
                           : PlatformToStored<Stored>(m, source, dest, true);              \
  }

// The macro gives both string classes the same eight converters, differing in how text is stored.
// SelectConverters picks a pair by padding and by whether the field has a code page; the Translate
// versions ask Translating() again on each call and fall back to the untranslated path. The last
// argument is the method name reported when a padded value fails to translate.
NX_VCL_STRING_MAPPER_BODY(TnxShortStringVclFieldMapper, TShortStored,
                          "MapVclDataToZavazTranslatePadded")
NX_VCL_STRING_MAPPER_BODY(TnxNullStringVclFieldMapper, TNullStored,
                          "MapVclDataToZavazTranslate")

size_t nxVclPlainCopySize(const TnxVclFieldConverter& toPlatform) noexcept {
  // Recognizes converters by function address and gives the bytes to copy, so a caller may use a
  // memory copy instead of the call. 0 means the function must be called. It does not prove that
  // the converter changes the bytes: the date and time copies also get 0.
  const TnxVclFieldConvertProc proc = toPlatform.Proc;
  if (proc == &TnxInt16VclFieldMapper::EngineToPlatform ||
      proc == &TnxWord16VclFieldMapper::EngineToPlatform)
    return 2;
  if (proc == &TnxInt32VclFieldMapper::EngineToPlatform ||
      proc == &TnxWord32VclFieldMapper::EngineToPlatform)
    return 4;
  if (proc == &TnxInt64VclFieldMapper::EngineToPlatform ||
      proc == &TnxDoubleVclFieldMapper::EngineToPlatform)
    return 8;
  return 0;
}

int32_t nxVclPlainTextUnits(const TnxVclFieldConverter& toPlatform) noexcept {
  // Meets just the unpadded, untranslated null-terminated string; the units are then the most
  // bytes to look at for its 0. A field with a code page has the Translate function and gets -1,
  // even while Translating() is false.
  if (toPlatform.Proc != &TnxNullStringVclFieldMapper::EngineToPlatform || !toPlatform.Data)
    return -1;
  // The cast relies on SelectConverters, which sets this function together with the address of a
  // mapper of the same class.
  return static_cast<const TnxNullStringVclFieldMapper*>(toPlatform.Data)->Units();
}

// ============================================================== registries

TnxVclFieldMapperRegistry& nxVclFieldMapperRegistry() noexcept {
  // A local static is built on the first call, so it is ready even for code that runs before main,
  // and C++ makes that first call thread-safe.
  static TnxVclFieldMapperRegistry registry;
  return registry;
}

namespace {

template <class T>
const TnxVclFieldMapperClass* ClassOf() {
  return &nxClassOf<T>();
}

}  // namespace

void nxRegisterVclFieldMappers() {
  TnxVclFieldMapperRegistry& registry = nxVclFieldMapperRegistry();
  // By engine type, each class under its own type, in this order.
  const TnxVclFieldMapperClass* const byEngine[] = {
      ClassOf<TnxBooleanVclFieldMapper>(),    ClassOf<TnxAnsiCharVclFieldMapper>(),
      ClassOf<TnxWideCharVclFieldMapper>(),   ClassOf<TnxByte8VclFieldMapper>(),
      ClassOf<TnxWord16VclFieldMapper>(),     ClassOf<TnxWord32VclFieldMapper>(),
      ClassOf<TnxInt8VclFieldMapper>(),       ClassOf<TnxInt16VclFieldMapper>(),
      ClassOf<TnxInt32VclFieldMapper>(),      ClassOf<TnxInt64VclFieldMapper>(),
      ClassOf<TnxAutoIncVclFieldMapper>(),    ClassOf<TnxRecRevVclFieldMapper>(),
      ClassOf<TnxSingleVclFieldMapper>(),     ClassOf<TnxDoubleVclFieldMapper>(),
      ClassOf<TnxExtendedVclFieldMapper>(),   ClassOf<TnxCurrencyVclFieldMapper>(),
      ClassOf<TnxBcdVclFieldMapper>(),        ClassOf<TnxDateVclFieldMapper>(),
      ClassOf<TnxTimeVclFieldMapper>(),       ClassOf<TnxDateTimeVclFieldMapper>(),
      ClassOf<TnxIntervalVclFieldMapper>(),   ClassOf<TnxBlobVclFieldMapper>(),
      ClassOf<TnxMemoVclFieldMapper>(),       ClassOf<TnxWideMemoVclFieldMapper>(),
      ClassOf<TnxGraphicVclFieldMapper>(),    ClassOf<TnxByteArrayVclFieldMapper>(),
      ClassOf<TnxShortStringVclFieldMapper>(), ClassOf<TnxNullStringVclFieldMapper>(),
      ClassOf<TnxWideStringVclFieldMapper>(), ClassOf<TnxGuidVclFieldMapper>(),
  };
  // The key comes from the class itself, so adding an engine type takes one more entry in the list
  // above and no second place to keep in step.
  for (const TnxVclFieldMapperClass* cls : byEngine)
    registry.SetEngineType(cls->EngineFieldType(), cls);

  // This direction serves GetParamInfo, which needs one engine type for each platform type.
  // Several rows may share a class: ftString and ftFixedChar both lead to the null-terminated
  // string, and formatted memos and OLE types to the plain BLOB. A platform type without a row
  // here gets false from GetParamInfo, and short strings are never chosen for a parameter by this
  // table.
  const struct {
    TFieldType Type;
    const TnxVclFieldMapperClass* Class;
  } byPlatform[] = {
      {ftBoolean, ClassOf<TnxBooleanVclFieldMapper>()},
      {ftWord, ClassOf<TnxWord16VclFieldMapper>()},
      {ftSmallint, ClassOf<TnxInt16VclFieldMapper>()},
      {ftInteger, ClassOf<TnxInt32VclFieldMapper>()},
      {ftLargeint, ClassOf<TnxInt64VclFieldMapper>()},
      {ftAutoInc, ClassOf<TnxAutoIncVclFieldMapper>()},
      {ftFloat, ClassOf<TnxDoubleVclFieldMapper>()},
      {ftCurrency, ClassOf<TnxCurrencyVclFieldMapper>()},
      {ftBCD, ClassOf<TnxBcdVclFieldMapper>()},
      {ftDate, ClassOf<TnxDateVclFieldMapper>()},
      {ftTime, ClassOf<TnxTimeVclFieldMapper>()},
      {ftDateTime, ClassOf<TnxDateTimeVclFieldMapper>()},
      {ftBlob, ClassOf<TnxBlobVclFieldMapper>()},
      {ftFmtMemo, ClassOf<TnxBlobVclFieldMapper>()},
      {ftParadoxOle, ClassOf<TnxBlobVclFieldMapper>()},
      {ftDBaseOle, ClassOf<TnxBlobVclFieldMapper>()},
      {ftTypedBinary, ClassOf<TnxBlobVclFieldMapper>()},
      {ftMemo, ClassOf<TnxMemoVclFieldMapper>()},
      {ftGraphic, ClassOf<TnxGraphicVclFieldMapper>()},
      {ftBytes, ClassOf<TnxByteArrayVclFieldMapper>()},
      {ftString, ClassOf<TnxNullStringVclFieldMapper>()},
      {ftFixedChar, ClassOf<TnxNullStringVclFieldMapper>()},
      {ftWideString, ClassOf<TnxWideStringVclFieldMapper>()},
      {ftGuid, ClassOf<TnxGuidVclFieldMapper>()},
  };
  for (const auto& row : byPlatform) registry.SetPlatformType(row.Type, row.Class);
}

void nxUnregisterVclFieldMappers() noexcept { nxVclFieldMapperRegistry().Clear(); }

}  // namespace nx
