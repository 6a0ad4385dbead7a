/*
 * Supplies the engine's low-level helpers: three-way comparisons, bit arrays, byte hashing, name
 * checks, operating-system errors, a registry of live objects, and lookups between names and
 * numbers of locales and code pages. Most functions work only on their arguments. The shared state
 * is the live-object table, used under its own mutex, and the locale, code page and format-setting
 * caches, which are filled on first use and kept. Table name checks build on one another: a full
 * name is split at its first colon, the head is checked as a simple name and the rest piece by
 * piece, each ending in the identifier check.
 */
#include "nxllUtils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <unistd.h>

#include "Icu.h"
#include "nxllException.h"

static_assert(std::endian::native == std::endian::little,
              "bit arrays and byte swaps assume little-endian memory");

namespace nx {
namespace {

// Names of the common locales, fixed so that they do not depend on the
// language of the installation.
struct TnxLocaleNameMapping {
  uint32_t Locale;
  const char* Name;
};

// The bits above 0xFFFF select another sort order of the same language, so 0x0407 and 0x10407 are
// separate entries. Names must differ by more than case, because the list built from them ignores
// case and keeps one entry per name.
constexpr TnxLocaleNameMapping kLocaleNames[] = {
    {0x0436, "Afrikaans"},
    {0x041C, "Albanian"},
    {0x1401, "Arabic (Algeria)"},
    {0x3C01, "Arabic (Bahrain)"},
    {0x0C01, "Arabic (Egypt)"},
    {0x0801, "Arabic (Iraq)"},
    {0x2C01, "Arabic (Jordan)"},
    {0x3401, "Arabic (Kuwait)"},
    {0x3001, "Arabic (Lebanon)"},
    {0x1001, "Arabic (Libya)"},
    {0x1801, "Arabic (Morocco)"},
    {0x2001, "Arabic (Oman)"},
    {0x4001, "Arabic (Qatar)"},
    {0x0401, "Arabic (Saudi Arabia)"},
    {0x2801, "Arabic (Syria)"},
    {0x1C01, "Arabic (Tunisia)"},
    {0x3801, "Arabic (U.A.E.)"},
    {0x2401, "Arabic (Yemen)"},
    {0x042B, "Armenian"},
    {0x082C, "Azeri (Cyrillic)"},
    {0x042C, "Azeri (Latin)"},
    {0x042D, "Basque"},
    {0x0423, "Belarusian"},
    {0x0402, "Bulgarian"},
    {0x0403, "Catalan"},
    {0x0C04, "Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, "Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, "Chinese (Macau S.A.R.) Stroke Count"},
    {0x0804, "Chinese (PRC) Pronunciation"},
    {0x20804, "Chinese (PRC) Stroke Count"},
    {0x1004, "Chinese (Singapore) Pronunciation"},
    {0x21004, "Chinese (Singapore) Stroke Count"},
    {0x30404, "Chinese (Taiwan) Bopomofo"},
    {0x0404, "Chinese (Taiwan) Stroke Count"},
    {0x041A, "Croatian"},
    {0x0405, "Czech"},
    {0x0406, "Danish"},
    {0x0465, "Divehi"},
    {0x0813, "Dutch (Belgium)"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0C09, "English (Australia)"},
    {0x2809, "English (Belize)"},
    {0x1009, "English (Canada)"},
    {0x2409, "English (Caribbean)"},
    {0x1809, "English (Ireland)"},
    {0x2009, "English (Jamaica)"},
    {0x1409, "English (New Zealand)"},
    {0x3409, "English (Philippines)"},
    {0x1C09, "English (South Africa)"},
    {0x2C09, "English (Trinidad)"},
    {0x0809, "English (United Kingdom)"},
    {0x0409, "English (United States)"},
    {0x3009, "English (Zimbabwe)"},
    {0x0425, "Estonian"},
    {0x0438, "Faroese"},
    {0x0429, "Farsi"},
    {0x040B, "Finnish"},
    {0x080C, "French (Belgium)"},
    {0x0C0C, "French (Canada)"},
    {0x040C, "French (France)"},
    {0x140C, "French (Luxembourg)"},
    {0x180C, "French (Monaco)"},
    {0x100C, "French (Switzerland)"},
    {0x042F, "FYRO Macedonian"},
    {0x0456, "Galician"},
    {0x10437, "Georgian Modern"},
    {0x0437, "Georgian Traditional"},
    {0x0C07, "German (Austria)"},
    {0x0407, "German (Germany) Dictionary"},
    {0x10407, "German (Germany) Phone Book (DIN)"},
    {0x1407, "German (Liechtenstein)"},
    {0x1007, "German (Luxembourg)"},
    {0x0807, "German (Switzerland)"},
    {0x0408, "Greek"},
    {0x0447, "Gujarati"},
    {0x040D, "Hebrew"},
    {0x0439, "Hindi"},
    {0x040E, "Hungarian"},
    {0x1040E, "Hungarian Technical"},
    {0x040F, "Icelandic"},
    {0x0421, "Indonesian"},
    {0x0410, "Italian (Italy)"},
    {0x0810, "Italian (Switzerland)"},
    {0x0411, "Japanese XJIS"},
    {0x044B, "Kannada"},
    {0x043F, "Kazakh"},
    {0x0457, "Konkani"},
    {0x0412, "Korean Dictionary"},
    {0x0440, "Kyrgyz (Cyrillic)"},
    {0x0426, "Latvian"},
    {0x0427, "Lithuanian"},
    {0x083E, "Malay (Brunei Darussalam)"},
    {0x043E, "Malay (Malaysia)"},
    {0x044E, "Marathi"},
    {0x0450, "Mongolian (Cyrillic)"},
    {0x0414, "Norwegian (Bokmal)"},
    {0x0814, "Norwegian (Nynorsk)"},
    {0x0415, "Polish"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0816, "Portuguese (Portugal)"},
    {0x0446, "Punjabi"},
    {0x0418, "Romanian"},
    {0x0419, "Russian"},
    {0x044F, "Sanskrit"},
    {0x0C1A, "Serbian (Cyrillic)"},
    {0x081A, "Serbian (Latin)"},
    {0x041B, "Slovak"},
    {0x0424, "Slovenian"},
    {0x2C0A, "Spanish (Argentina)"},
    {0x400A, "Spanish (Bolivia)"},
    {0x340A, "Spanish (Chile)"},
    {0x240A, "Spanish (Colombia)"},
    {0x140A, "Spanish (Costa Rica)"},
    {0x1C0A, "Spanish (Dominican Republic)"},
    {0x300A, "Spanish (Ecuador)"},
    {0x440A, "Spanish (El Salvador)"},
    {0x100A, "Spanish (Guatemala)"},
    {0x480A, "Spanish (Honduras)"},
    {0x0C0A, "Spanish (International Sort) International"},
    {0x080A, "Spanish (Mexico)"},
    {0x4C0A, "Spanish (Nicaragua)"},
    {0x180A, "Spanish (Panama)"},
    {0x3C0A, "Spanish (Paraguay)"},
    {0x280A, "Spanish (Peru)"},
    {0x500A, "Spanish (Puerto Rico)"},
    {0x040A, "Spanish (Traditional Sort) Traditional"},
    {0x380A, "Spanish (Uruguay)"},
    {0x200A, "Spanish (Venezuela)"},
    {0x0441, "Swahili"},
    {0x041D, "Swedish"},
    {0x081D, "Swedish (Finland)"},
    {0x045A, "Syriac"},
    {0x0449, "Tamil"},
    {0x0444, "Tatar"},
    {0x044A, "Telugu"},
    {0x041E, "Thai"},
    {0x041F, "Turkish"},
    {0x0422, "Ukrainian"},
    {0x0420, "Urdu"},
    {0x0843, "Uzbek (Cyrillic)"},
    {0x0443, "Uzbek (Latin)"},
    {0x042A, "Vietnamese"},
};

// A linear search. Null means that no fixed name exists, and nxGetLocaleList then takes the
// system's display name.
const char* LocaleMappingName(uint32_t locale) {
  for (const auto& m : kLocaleNames)
    if (m.Locale == locale) return m.Name;
  return nullptr;
}

// The bytes allowed in identifiers.
constexpr bool IsIdentifierChar(uint8_t c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
    return true;
  // The colon is left out because it separates the parts of a table name, and so are the angle
  // brackets that may enclose one. Bytes from 0x80 up fall to the default and are refused, so
  // identifiers are plain ASCII.
  switch (c) {
    case ' ': case '!': case '#': case '$': case '%': case '&': case '(':
    case ')': case '+': case '-': case '.': case '@': case '[': case ']':
    case '^': case '_': case '{': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Gives floating-point values a total order, which sorting and searching need: NaN equals NaN and
// is greater than every number. (NaN, 1) gives 1, (1, NaN) gives -1, and -0.0 equals 0.0.
template <class T>
int32_t CompareFloat(T a, T b) noexcept {
  const bool nanA = std::isnan(a), nanB = std::isnan(b);
  if (nanA || nanB) return nanA == nanB ? 0 : nanA ? 1 : -1;
  return a > b ? 1 : a == b ? 0 : -1;
}

uint8_t UpAscii(uint8_t c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Compares strings whose first byte holds their length and whose text starts at byte 1. The first
// differing byte after folding decides, unsigned; if there is none, the shorter string is the
// smaller one.
template <class TFold>
int32_t CompareShort(const void* s1, const void* s2, uint32_t maxLen,
                     TFold fold) noexcept {
  const auto* a = static_cast<const uint8_t*>(s1);
  const auto* b = static_cast<const uint8_t*>(s2);
  // A length byte above maxLen is cut down to it, so the loop stays within the field. With maxLen
  // 2, "ab" and "abc" both count as length 2 and compare equal.
  const uint32_t len1 = std::min<uint32_t>(a[0], maxLen);
  const uint32_t len2 = std::min<uint32_t>(b[0], maxLen);
  const uint32_t n = std::min(len1, len2);
  for (uint32_t i = 1; i <= n; ++i) {
    const uint8_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return nxCompareWord32(len1, len2);
}

std::string ToNarrow(std::u16string_view s) {
  std::string out;
  WideToMultiByte(CP_ACP, s, out);
  return out;
}

TnxWideString ToWide(std::string_view s) {
  TnxWideString out;
  MultiByteToWide(CP_ACP, s, out);
  return out;
}

const TnxWideString kUnknownName = u"<Unknown>";

// Sorting is what makes the duplicate rule take effect. As case is ignored, a lookup finds a name
// however its letters are written.
std::unique_ptr<TStringList> NewNameList() {
  auto list = std::make_unique<TStringList>();
  list->SetCaseSensitive(false);
  list->SetDuplicates(dupIgnore);
  list->SetSorted(true);
  return list;
}

// The number travels in the list's object pointer. It is not an address and must never be
// dereferenced or freed.
void* NumberObject(uint32_t n) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(n));
}

// Answers -1 for an unknown name, so callers must test for that before using the result as an
// unsigned number.
int32_t NumberFromName(const TStringList& list, std::string_view name) {
  const int32_t i = list.IndexOf(name);
  return i < 0 ? -1 : static_cast<int32_t>(nxListItemNumber(list, i));
}

TnxWideString NameFromNumber(const TStringList& list, uint32_t n) {
  const int32_t i = list.IndexOfObject(NumberObject(n));
  return i < 0 ? kUnknownName : ToWide(list.Strings(i));
}

// The live objects' addresses with their classes: an open-addressed table
// (linear probing, deletion by shifting back), two words an entry, so that
// an object made and freed costs a few probes and no allocation.
class TLiveObjects {
public:
  // The methods do not lock for themselves. A caller holds this across the whole call, and must
  // not take it twice, since std::mutex is not recursive.
  std::mutex Lock;

  // Under Lock, as the three below.
  void Put(const void* object, const std::type_info* cls) {
    // Keeps the table at most half full: with 256 slots the 129th entry doubles it to 512. There
    // is thus always a free slot, without which the probe loops for an absent address would never
    // end.
    if (2 * (FCount + 1) > FSlots.size()) Grow();
    size_t i = Home(object);
    while (FSlots[i].Object && FSlots[i].Object != object) i = (i + 1) & FMask;
    // An address that is already present keeps its slot and only has its class replaced, so it is
    // not counted twice.
    if (!FSlots[i].Object) ++FCount;
    FSlots[i] = {object, cls};
  }
  void Remove(const void* object) noexcept {
    // Before the first Put there are no slots to index and FShift is still 64, so Home must not be
    // called.
    if (FSlots.empty()) return;
    size_t i = Home(object);
    // Reaching a free slot proves that the address was never entered; removing it then does
    // nothing.
    while (FSlots[i].Object != object) {
      if (!FSlots[i].Object) return;
      i = (i + 1) & FMask;
    }
    // The entries after the hole that probed past it move back into it.
    for (size_t j = (i + 1) & FMask; FSlots[j].Object; j = (j + 1) & FMask) {
      const size_t home = Home(FSlots[j].Object);
      // Compares the entry's distance from its home with its distance from the hole. With the hole
      // at 5 and an entry at 7, home 4 gives 3 >= 2 and the entry moves; home 6 gives 1 >= 2 and
      // it stays, since its probing starts after the hole. The mask keeps the distances right when
      // a run wraps past the end of the table.
      if (((j - home) & FMask) >= ((j - i) & FMask)) {
        FSlots[i] = FSlots[j];
        i = j;
      }
    }
    // The hole has moved to the end of the run by now. Clearing it leaves no deleted-entry marker,
    // so every probe may stop at the first free slot.
    FSlots[i] = {};
    --FCount;
  }
  const std::type_info* Find(const void* object) const noexcept {
    if (FSlots.empty() || !object) return nullptr;
    for (size_t i = Home(object); FSlots[i].Object; i = (i + 1) & FMask)
      if (FSlots[i].Object == object) return FSlots[i].Class;
    return nullptr;
  }

private:
  // A null Object marks a free slot, which is why null itself can never be registered or found.
  struct TSlot {
    const void* Object = nullptr;
    const std::type_info* Class = nullptr;
  };
  // The slot is the top bits of the product: with 256 slots FShift is 56, which leaves eight bits,
  // 0 to 255.
  size_t Home(const void* object) const noexcept {
    // Fibonacci hashing: heap addresses differ in their middle bits.
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(object)) * 0x9E3779B97F4A7C15ull) >>
                  FShift);
  }
  // The size stays a power of two, as both the mask and the shift rely on it. FMask, FShift and
  // FCount are set before the entries go back in, because Put uses them. Put cannot call Grow
  // again from here, since the old entries fill at most a quarter of the doubled table.
  void Grow() {
    std::vector<TSlot> old = std::move(FSlots);
    const size_t size = old.empty() ? 256 : 2 * old.size();
    FSlots.assign(size, TSlot{});
    FMask = size - 1;
    FShift = 64 - unsigned(std::countr_zero(size));
    FCount = 0;
    for (const TSlot& slot : old)
      if (slot.Object) Put(slot.Object, slot.Class);
  }
  std::vector<TSlot> FSlots;
  size_t FMask = 0;
  // 64 less the binary logarithm of the slot count. The initial 64 is no valid shift for a 64-bit
  // value and is replaced by the first Grow.
  unsigned FShift = 64;
  size_t FCount = 0;
};

// Created on first use, so that objects constructed during static initialisation can already
// register.
TLiveObjects& LiveObjects() {
  static TLiveObjects live;
  return live;
}

}  // namespace

// --- comparisons -----------------------------------------------------------------

int8_t nxCompareInt64Ref(const void* a, const void* b) noexcept {
  // Copied out because the values may lie at any address, where a direct 64-bit read would be
  // undefined.
  int64_t x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return static_cast<int8_t>(nxCompareInt64(x, y));
}

int32_t nxCompareSingle(float a, float b) noexcept { return CompareFloat(a, b); }
int32_t nxCompareDouble(double a, double b) noexcept { return CompareFloat(a, b); }

int32_t nxCompareBytes(const void* a, const void* b, size_t len) noexcept {
  // Passing null to memcmp is undefined even for a length of zero, so empty input is answered
  // before the call.
  if (len == 0) return 0;
  const int r = std::memcmp(a, b, len);
  // memcmp promises only the sign of its result; callers get exactly -1, 0 or 1.
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int32_t nxCompareShortStrings(const void* s1, const void* s2, uint32_t maxLen) noexcept {
  return CompareShort(s1, s2, maxLen, [](uint8_t c) { return c; });
}

int32_t nxCompareShortStringsNoCase(const void* s1, const void* s2,
                                    uint32_t maxLen) noexcept {
  return CompareShort(s1, s2, maxLen, UpAscii);
}

int32_t nxCompareStringsSystemLocale(std::string_view s1, std::string_view s2) {
  return CompareStringAnsi(LOCALE_SYSTEM_DEFAULT, 0, s1, s2);
}

// --- bit arrays ------------------------------------------------------------------

void nxBitArrayClearAll(void* bits, int32_t bitCount) noexcept {
  std::memset(bits, 0, nxBitArrayBytes(bitCount));
}

void nxBitArraySetAll(void* bits, int32_t bitCount) noexcept {
  // Whole bytes are written, so unused bits behind bitCount in the last byte become set as well.
  std::memset(bits, 0xFF, nxBitArrayBytes(bitCount));
}

void nxBitArrayClearBit(void* bits, int32_t index) noexcept {
  // The byte is index / 8 and the bit counts from the lowest: index 10 is bit 2 of byte 1, mask
  // 0x04. The whole byte is read and written back, so threads changing neighbouring bits need a
  // common lock.
  static_cast<uint8_t*>(bits)[static_cast<uint32_t>(index) >> 3] &=
      static_cast<uint8_t>(~(1u << (index & 7)));
}

void nxBitArraySetBit(void* bits, int32_t index) noexcept {
  static_cast<uint8_t*>(bits)[static_cast<uint32_t>(index) >> 3] |=
      static_cast<uint8_t>(1u << (index & 7));
}

int32_t nxBitArrayTestBit(const void* bits, int32_t index) noexcept {
  return (static_cast<const uint8_t*>(bits)[static_cast<uint32_t>(index) >> 3] >>
          (index & 7)) & 1;
}

int32_t nxBitArrayFindFirstClear(const void* bits, int32_t bitCount) noexcept {
  const auto* p = static_cast<const uint8_t*>(bits);
  const size_t bytes = nxBitArrayBytes(bitCount);
  size_t i = 0;
  // Whole words of ones are skipped; reads stay inside the array.
  for (; i + 4 <= bytes; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    // The word with the clear bit is left to the byte loop below, which finds it within the next
    // four bytes.
    if (w != 0xFFFFFFFFu) break;
  }
  for (; i < bytes; ++i) {
    if (p[i] == 0xFF) continue;
    // The count of low one bits is the position of the first zero: byte 1 holding 0x03 gives 8 + 2
    // = 10.
    const int32_t index =
        static_cast<int32_t>(i * 8) + std::countr_one(static_cast<uint32_t>(p[i]));
    // The clear bit may be an unused one behind the last valid index. With bitCount 10, index 10
    // is such a bit and the answer is -1; any later clear bit would lie further out still.
    return index < bitCount ? index : -1;
  }
  return -1;
}

void nxBitArrayOr(void* target, const void* source, int32_t bitCount) noexcept {
  auto* t = static_cast<uint8_t*>(target);
  const auto* s = static_cast<const uint8_t*>(source);
  const size_t bytes = nxBitArrayBytes(bitCount);
  for (size_t i = 0; i < bytes; ++i) t[i] |= s[i];
}

// --- byte and string helpers ------------------------------------------------------

bool nxDynByteArraysEqual(const TnxDynByteArray& a, const TnxDynByteArray& b) noexcept {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Follows the comparison convention, 0 for a match and -1 otherwise, not that of a boolean. An
// empty sub is contained in every string.
int32_t nxCompareContains(std::string_view s, std::string_view sub) noexcept {
  return s.find(sub) != std::string_view::npos ? 0 : -1;
}

// charSet is a set of single separators, not one string. Only the first separator found is
// dropped: "a;b,c" with ";," gives "a" and "b,c". s must not view the contents of left, which is
// overwritten before the right part is read.
void nxSplitAtCharSet(std::string_view s, std::string_view charSet,
                      std::string& left, std::string& right) {
  const size_t pos = s.find_first_of(charSet);
  if (pos == std::string_view::npos) {
    left.assign(s);
    right.clear();
    return;
  }
  left.assign(s.substr(0, pos));
  right.assign(s.substr(pos + 1));
}

// Each byte becomes the code unit of the same value, 0 to 255, without any code page conversion.
// dest needs room for count units and gets no terminator.
void nxWidenBytes(const void* source, char16_t* dest, size_t count) noexcept {
  const auto* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) dest[i] = s[i];
}

void nxSwapWordBytes(void* words, size_t count) noexcept {
  auto* p = static_cast<uint8_t*>(words);
  for (size_t i = 0; i < count; ++i) std::swap(p[2 * i], p[2 * i + 1]);
}

uint32_t nxElfHash(const void* data, size_t len) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  // Each step folds the top four bits into bits 4-7 and clears them:
  // without a branch, four bytes a round (bookmarks hash every record).
  const auto step = [](uint32_t h, uint8_t c) noexcept {
    // After the shift, 0x12345678 has 1 in its top four bits; that is folded in as 0x10, turning
    // 0x78 into 0x68, and the result is 0x02345668. Every result stays below 2^28, so the next
    // shift by four loses no bits of h.
    h = (h << 4) + c;
    return (h ^ ((h >> 24) & 0xF0u)) & 0x0FFFFFFFu;
  };
  uint32_t h = 0;
  size_t i = 0;
  for (; i + 4 <= len; i += 4)
    h = step(step(step(step(h, p[i]), p[i + 1]), p[i + 2]), p[i + 3]);
  // The remaining one to three bytes go through the same step, so the hash does not depend on the
  // grouping. Empty data hashes to 0.
  for (; i < len; ++i) h = step(h, p[i]);
  return h;
}

void nxMakeTimeStamp(int32_t date, int32_t time, TTimeStamp& timeStamp) noexcept {
  timeStamp.Date = date;
  timeStamp.Time = time;
}

void nxWipeString(std::string& s) noexcept {
  // A plain memset before clear could be dropped by the compiler as a dead store; explicit_bzero
  // is not. It must come before clear, which sets the size to zero.
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// --- names -----------------------------------------------------------------------

bool nxIsValidFileName(std::string_view s) noexcept {
  // Refuses the dot too, so the name has to be given without an extension, and "." and ".." fail.
  // Bytes from 0x80 up pass.
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '"': case '*': case '.': case '/': case ':': case '<': case '>':
      case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The first rule broken decides the message. The test for an empty name has to come first, because
// front and back need at least one character.
TnxErrorCode nxCheckIdentifier(std::string_view name, TnxErrorCode errorCode,
                               bool allowEmpty, bool allowDollarPrefix) {
  auto fail = [&](std::string_view text) {
    std::string msg(nxOriginMarker);
    msg += text;
    return EnxBaseException::ReturnThreadError(errorCode, msg);
  };
  if (name.empty()) return allowEmpty ? 0 : fail(" Empty string is not allowed.");
  // A space is a valid character inside a name, so the character loop below would not catch one at
  // either end.
  if (name.front() == ' ' || name.back() == ' ')
    return fail(" Leading/trailing spaces are not allowed.");
  if (name.size() > nxMaxIdentifierLength)
    return fail(" Maximum length of 128 characters has been exceeded.");
  for (char c : name)
    if (!IsIdentifierChar(static_cast<uint8_t>(c)))
      return fail(std::string(" \"") + c + "\" is not a valid character.");
  // Only a leading "$" is reserved; "a$b" passes in either case.
  if (name.front() == '$' && !allowDollarPrefix)
    return fail(" Reserved Identifier not allowed.");
  return 0;
}

namespace {

// The first ":" splits a table name into its own part and a child path;
// Rest is present even when empty ("a:" has an empty child path).
struct TnxTableNameParts {
  std::string_view Head;
  std::string_view Rest;
  bool HasRest = false;
};

// Splits at the first colon only: "a:b:c" gives Head "a" and Rest "b:c". Both parts view the
// caller's text and hold no copy.
TnxTableNameParts SplitTableName(std::string_view name) noexcept {
  const size_t pos = name.find(':');
  if (pos == std::string_view::npos) return {name, {}, false};
  return {name.substr(0, pos), name.substr(pos + 1), true};
}

TnxErrorCode MissingTable() {
  return EnxBaseException::ReturnThreadError(DBIERR_NOSUCHTABLE, nxOriginMarker);
}

}  // namespace

TnxErrorCode nxValidateSimpleTableName(std::string_view name, bool emptyIsMissing,
                                       bool allowDollarPrefix) {
  const TnxTableNameParts parts = SplitTableName(name);
  // Only a non-empty Rest is refused here: "a:b" fails, while "a:" is checked as "a".
  if (!parts.Rest.empty())
    return EnxBaseException::ReturnThreadError(
        DBIERR_INVALIDTABLENAME,
        std::string(nxOriginMarker) + " Child name separators \":\" are not allowed.");
  std::string_view text = parts.Head;
  // One pair of angle brackets is taken off, so "<a>" is checked as "a". "<>" is too short for
  // that and fails in the identifier check, where "<" is not a valid character.
  if (text.size() >= 3 && text.front() == '<' && text.back() == '>')
    text = text.substr(1, text.size() - 2);
  const TnxErrorCode code =
      nxCheckIdentifier(text, DBIERR_INVALIDTABLENAME, false, allowDollarPrefix);
  // An empty name has failed the identifier check by now; with emptyIsMissing that answer is
  // replaced by the one for a missing table.
  if (code != 0 && emptyIsMissing && name.empty()) return MissingTable();
  return code;
}

// Checks one path element per round until no colon is left. "..:a" passes, since ".." is exempt
// and "a" is valid. "a:" fails in its second round, where the element is empty. A leading "$" is
// always allowed in a child name.
TnxErrorCode nxValidateChildPath(std::string_view path) {
  for (;;) {
    const TnxTableNameParts parts = SplitTableName(path);
    if (parts.Head != "." && parts.Head != "..") {
      const TnxErrorCode code =
          nxCheckIdentifier(parts.Head, DBIERR_INVALIDTABLENAME, false, true);
      if (code != 0) return code;
    }
    if (!parts.HasRest) return 0;
    path = parts.Rest;
  }
}

TnxErrorCode nxValidateTableName(std::string_view name, bool emptyIsMissing,
                                 bool allowDollarPrefix) {
  if (name.empty() && emptyIsMissing) return MissingTable();
  const TnxTableNameParts parts = SplitTableName(name);
  const TnxErrorCode code = nxValidateSimpleTableName(parts.Head, false, allowDollarPrefix);
  // HasRest, not the length of Rest, decides whether a child path follows. "a:" therefore goes on
  // to the path check and is refused there for its empty element.
  if (code != 0 || !parts.HasRest) return code;
  return nxValidateChildPath(parts.Rest);
}

// Turns any text into a usable identifier: " a:b " becomes "_a_b_". Empty text stays empty and a
// leading "$" is kept, so nxCheckIdentifier can still refuse those two. The cut to the maximum
// length comes first, because it may leave a space at the new end, which the last loop then
// replaces.
std::string nxMakeIdentifier(std::string_view s) {
  std::string r(s.substr(0, nxMaxIdentifierLength));
  for (auto& c : r)
    if (!IsIdentifierChar(static_cast<uint8_t>(c))) c = '_';
  for (size_t i = 0; i < r.size() && r[i] == ' '; ++i) r[i] = '_';
  for (size_t i = r.size(); i > 0 && r[i - 1] == ' '; --i) r[i - 1] = '_';
  return r;
}

// --- operating-system errors -------------------------------------------------------

void nxRaiseLastOSError(std::string_view action, TnxErrorCode code) {
  // Saved before anything else runs, because later calls may overwrite errno. For the same reason
  // this has to be called straight after the failed system call.
  const int err = errno;
  throw EnxBaseException::CreateForOSError(code, action, err);
}

void nxRaiseLastOSErrorRes(const char* actionRes, TnxErrorCode code) {
  // As above, errno is saved first. A null actionRes becomes an empty text, since a string_view
  // must not be built from null.
  const int err = errno;
  throw EnxBaseException::CreateForOSError(
      code, actionRes ? std::string_view(actionRes) : std::string_view(), err);
}

void nxRaiseLastOSErrorUnknown() { nxRaiseLastOSError("[unknown]", 0); }

bool nxWin32Check(bool success, std::string_view action) {
  if (!success) nxRaiseLastOSError(action, 0);
  return success;
}

bool nxWin32CheckRes(bool success, const char* actionRes) {
  if (!success) nxRaiseLastOSErrorRes(actionRes, 0);
  return success;
}

void nxCloseHandleVar(int& handle) {
  // Taking the descriptor and marking the variable invalid is one atomic step, so of several
  // threads closing the same variable only one gets the descriptor. The variable stays invalid
  // even when close fails and an exception is raised.
  const int old = std::atomic_ref<int>(handle).exchange(nxInvalidHandle);
  if (old < 0) return;
  // After EINTR the descriptor is gone on Linux: closing again could hit a
  // descriptor another thread has just opened.
  if (::close(old) != 0 && errno != EINTR) nxRaiseLastOSErrorUnknown();
}

// --- live objects -------------------------------------------------------------------

void nxRegisterLiveObject(const void* object, const std::type_info& cls) {
  auto& live = LiveObjects();
  std::lock_guard guard(live.Lock);
  // Keeping the address of cls is sound, because type_info objects live until the program ends.
  live.Put(object, &cls);
}

void nxUnregisterLiveObject(const void* object) noexcept {
  auto& live = LiveObjects();
  std::lock_guard guard(live.Lock);
  live.Remove(object);
}

// p is only compared, never dereferenced, so any pointer value may be asked about. The answer
// holds for the moment of the call: without further coordination another thread may unregister the
// object straight afterwards. cls is null when the result is false.
bool nxTryGetObjectClass(const void* p, const std::type_info*& cls) {
  auto& live = LiveObjects();
  std::lock_guard guard(live.Lock);
  cls = live.Find(p);
  return cls != nullptr;
}

// --- locales, code pages and format settings ------------------------------------------

uint32_t nxDefaultCodePage() noexcept { return GetDefaultCodePage(); }

const TStringList& nxGetLocaleList() {
  // The language runs this initialiser once, even when several threads arrive together. The list
  // is not changed afterwards, so readers need no lock.
  static const std::unique_ptr<TStringList> list = [] {
    auto l = NewNameList();
    for (LCID locale : GetSupportedLocales()) {
      const char* fixed = LocaleMappingName(locale);
      const std::string name =
          fixed ? std::string(fixed) : ToNarrow(GetLocaleDisplayName(locale));
      // A locale without any name is left out, and nxIsKnownLocale then answers false for it.
      if (!name.empty()) l->AddObject(name, NumberObject(locale));
    }
    return l;
  }();
  return *list;
}

const TStringList& nxGetCodePageList() {
  static const std::unique_ptr<TStringList> list = [] {
    auto l = NewNameList();
    for (uint32_t cp : GetSupportedCodePages()) {
      TCodePageInfo info;
      if (!GetCodePageInfo(cp, info)) continue;
      // "1252  (ANSI - Latin I)" is listed as "ANSI - Latin I".
      std::string_view name = info.Name;
      const size_t open = name.find('(');
      if (open != std::string_view::npos) {
        name.remove_prefix(open + 1);
        // Without a closing parenthesis everything after the opening one is kept; a name with no
        // parenthesis at all is listed whole. name views info.Name, so info must outlive its use.
        name = name.substr(0, name.find(')'));
      }
      l->AddObject(name, NumberObject(cp));
    }
    return l;
  }();
  return *list;
}

int32_t nxLocaleFromName(std::string_view name) {
  return NumberFromName(nxGetLocaleList(), name);
}

// A number that is not in the list gives "<Unknown>" instead of an error; nxIsKnownLocale tells
// the two cases apart.
TnxWideString nxLocaleToName(uint32_t locale) {
  return NameFromNumber(nxGetLocaleList(), locale);
}

bool nxIsKnownLocale(uint32_t locale) {
  return nxGetLocaleList().IndexOfObject(NumberObject(locale)) >= 0;
}

int32_t nxCodePageFromName(std::string_view name) {
  return NumberFromName(nxGetCodePageList(), name);
}

TnxWideString nxCodePageToName(uint32_t codePage) {
  return NameFromNumber(nxGetCodePageList(), codePage);
}

bool nxIsKnownCodePage(uint32_t codePage) {
  return nxGetCodePageList().IndexOfObject(NumberObject(codePage)) >= 0;
}

const TFormatSettings& nxGetFormatSettings(uint32_t locale) {
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<TFormatSettings>> cache;
  // Default placeholders are resolved to a real locale first, so that they share the cache entry
  // of the locale they stand for.
  const uint32_t key = ConvertDefaultLocale(locale);
  std::lock_guard guard(lock);
  auto& slot = cache[key];
  // Filled under the lock, so each locale is loaded once. Entries are never removed or replaced,
  // which keeps the returned reference valid after the lock is released.
  if (!slot) {
    slot = std::make_unique<TFormatSettings>();
    // A locale whose settings cannot be read gets a copy of the default settings. That copy is
    // cached too, so the read is not tried again.
    if (!GetLocaleFormatSettings(key, *slot)) *slot = DefaultFormatSettings();
  }
  return *slot;
}

}  // namespace nx
