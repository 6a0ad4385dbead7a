/*
 * Builds one field's slot of a composite key from a record field and orders such slots, whole or
 * up to a partial length. The constructor takes type, direction, lengths, locale and code pages
 * from the key field descriptor and stores function pointers picked for that combination, so a
 * comparison need not choose again. Slot comparisons are picked before the builder, because field
 * values may then borrow them when building a key would change nothing. Otherwise two field values
 * are compared by building both keys in scratch memory. A registry guarded by one lock maps engine
 * names to the classes that create these engines.
 */
#include "nxsdKeyFieldEngineBase.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "Bcd.h"
#include "Extended.h"
#include "IcuCodePages.h"
#include "nxllSync.h"
#include "nxllUtils.h"
#include "nxsdFmtBcd.h"
#include "nxsdNativeVariantConverter.h"

namespace nx {

namespace {

using E = TnxCompositeKeyFieldEngine;

// Descending order is the ascending result negated, so a comparison passed through here must not
// answer INT32_MIN, whose negation overflows.
template <bool Desc>
constexpr int32_t Dir(int32_t r) noexcept {
  return Desc ? -r : r;
}

// Characters an 8-bit string slot (or field) of the engine may hold: all
// but its length byte or terminator.
size_t Room8(const E& e) noexcept {
  // The subtraction is done on signed values and cut at zero: a slot length of 0 would otherwise
  // turn into a huge room. A slot of 21 bytes holds 20 characters.
  return static_cast<size_t>(std::max(e.KeyLengthBytes() - 1, 0));
}
size_t RoomWide(const E& e) noexcept {
  // One unit is kept for the terminator and an odd last byte is dropped: 42 or 43 bytes both give
  // 20 units.
  return static_cast<size_t>(std::max(e.KeyLengthBytes() / 2 - 1, 0));
}

// A length byte above the room is cut to it.
size_t ShortLength(const uint8_t* s, size_t room) noexcept { return std::min<size_t>(s[0], room); }
// Up to the terminator, or to the end of the room when there is none.
size_t NullLength(const uint8_t* s, size_t room) noexcept {
  const void* zero = std::memchr(s, 0, room);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - s) : room;
}
size_t WideLength(const uint8_t* s, size_t room) noexcept {
  // Units are loaded unaligned, so the text need not start at an even address. Without a
  // terminator the whole room is the text, as for the 8-bit strings.
  for (size_t i = 0; i < room; ++i)
    if (nxLoadUnaligned<char16_t>(s + 2 * i) == 0) return i;
  return room;
}

std::string_view Chars(const uint8_t* p, size_t n) noexcept {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// 8-bit text of a code page widened into W; the action names the failing
// routine.
std::u16string_view Widen(uint16_t codePage, std::string_view text, TnxWideScratch& w,
                          const char* action) {
  // One unit per byte is reserved and passed on as the capacity. The view returned points into the
  // scratch, so it is good only while W lives and is not refilled; two texts need two scratches.
  char16_t* units = w.Get(text.size());
  size_t n = 0;
  if (!MultiByteToWideChars(codePage, text, units, text.size(), n)) nxRaiseLastOSError(action);
  return std::u16string_view(units, n);
}

// A partial length with its sentinels resolved against the two lengths.
size_t ResolvePartial(int32_t n, size_t lengthA, size_t lengthB) noexcept {
  // The sentinels are tested before the number is taken as a count. With lengths 5 and 3 the
  // sentinel for the second gives 3; any other value of zero or less gives 0, which leaves nothing
  // to compare.
  if (n == nxPartialLengthOfSecond) return lengthB;
  if (n == nxPartialLengthOfFirst) return lengthA;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Only the 26 ASCII letters fold; bytes from 0x80 up keep their value whatever the code page. The
// sort prefixes fold with the same routine, so they agree with the comparison that settles their
// ties.
uint8_t UpAscii(uint8_t c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Zero-terminated 8-bit strings over at most MaxLen characters, bytes as
// unsigned values.
template <bool NoCase>
int32_t StrLCompare(const uint8_t* a, const uint8_t* b, size_t maxLen) noexcept {
  if constexpr (!NoCase) {
    // The same order, compared a vector at a time.
    const int c = std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                               maxLen);
    // strncmp promises only the sign of its result, so it is brought to -1, 0 or 1 before a caller
    // negates it.
    return (c > 0) - (c < 0);
  } else {
    // The reference order, one byte at a time from a given position. The word steps below fall
    // back to it, and it does all the work for texts of fewer than 8 characters.
    const auto bytesFrom = [&](size_t i) {
      for (; i < maxLen; ++i) {
        const uint8_t x = UpAscii(a[i]), y = UpAscii(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
      }
      return 0;
    };
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Keys of a range share their first characters in the same case: the
      // same bytes are passed a word at a time (both slots hold MaxLen), the
      // rest as the word ending at MaxLen, the bytes already passed shifted
      // out. In a word that differs the first byte that differs decides,
      // unless the texts ended before it (the lowest zero flag is exact;
      // those shifted in lie past the difference) or it differs only in
      // case.
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
      // Answers true when the word settles the comparison, false when its first difference is one
      // of case only. If bytes 0 and 1 match and byte 2 is X against Y, the lowest differing bit
      // is 16, and 16 >> 3 gives byte 2. Looking for the zero in x alone is enough, since both
      // words are the same before that byte; a zero at the differing byte itself is compared as a
      // character and puts the shorter text first.
      const auto decide = [&](uint64_t x, uint64_t y, size_t base, int32_t& answer) {
        const size_t at = base + (unsigned(std::countr_zero(x ^ y)) >> 3);
        const uint64_t zeros = (x - kOnes) & ~x & kHighs;
        if (zeros && base + (unsigned(std::countr_zero(zeros)) >> 3) < at) {
          answer = 0;
          return true;
        }
        const uint8_t p = UpAscii(a[at]), q = UpAscii(b[at]);
        answer = p < q ? -1 : 1;
        return p != q;
      };
      int32_t answer = 0;
      // A word is read only when all its 8 bytes lie below MaxLen, so nothing past the slots is
      // touched.
      for (; i + 8 <= maxLen; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x == y) {
          // Equal words that hold a zero byte mean both texts ended at the same place; what
          // follows the terminator must not be compared.
          if ((x - kOnes) & ~x & kHighs) return 0;
          continue;
        }
        // After a difference of case only, the rest is done bytewise from the start of this word;
        // the word loop is not resumed.
        return decide(x, y, i, answer) ? answer : bytesFrom(i);
      }
      if (i < maxLen && maxLen >= 8) {
        // With MaxLen 20 the loop stops at 16; the last word covers bytes 12 to 19, and (16 - 12)
        // * 8 = 32 bits are shifted out, so its lowest byte is byte 16 again. The shift lies
        // between 8 and 56, never the full 64, which would be undefined.
        const unsigned passed = unsigned(i - (maxLen - 8)) * 8;
        uint64_t x, y;
        std::memcpy(&x, a + maxLen - 8, 8);
        std::memcpy(&y, b + maxLen - 8, 8);
        x >>= passed;
        y >>= passed;
        if (x == y) return 0;
        return decide(x, y, i, answer) ? answer : bytesFrom(i);
      }
    }
    return bytesFrom(i);
  }
}

template <class T>
int32_t CompareFloat(T a, T b) noexcept {
  // A NaN compares false with everything, which would break the order a sorted index relies on.
  // Here two NaNs tie and a NaN follows every number.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : na ? 1 : -1;
  return nxCompareValues(a, b);
}

// 80-bit floats as the platform's long double where it is that format.
int32_t CompareExtended(const uint8_t* a, const uint8_t* b) noexcept {
  if constexpr (std::numeric_limits<long double>::digits == 64 &&
                sizeof(long double) >= ExtendedSize) {
    // Only the bytes of the 80-bit value are copied; the rest of the long double stays as
    // initialised.
    long double x = 0, y = 0;
    std::memcpy(&x, a, ExtendedSize);
    std::memcpy(&y, b, ExtendedSize);
    return CompareFloat(x, y);
  } else {
    // Here the values go through double, so two of them that convert to the same double tie.
    uint8_t x[ExtendedSize], y[ExtendedSize];
    std::memcpy(x, a, ExtendedSize);
    std::memcpy(y, b, ExtendedSize);
    return CompareFloat(ExtendedToDouble(x), ExtendedToDouble(y));
  }
}

// --- full comparisons -------------------------------------------------------

template <bool Desc>
int32_t CmpBoolean(const E&, const uint8_t* a, const uint8_t* b) {
  // Any nonzero byte counts as true, so 1 and 255 tie.
  return Dir<Desc>(nxCompareValues(a[0] != 0, b[0] != 0));
}

template <class T, bool Desc>
int32_t CmpInteger(const E&, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(nxCompareValues(nxLoadUnaligned<T>(a), nxLoadUnaligned<T>(b)));
}

template <bool Desc>
int32_t CmpSingle(const E&, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(nxCompareSingle(nxLoadUnaligned<float>(a), nxLoadUnaligned<float>(b)));
}

template <bool Desc>
int32_t CmpDouble(const E&, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(nxCompareDouble(nxLoadUnaligned<double>(a), nxLoadUnaligned<double>(b)));
}

template <bool Desc>
int32_t CmpExtended(const E&, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(CompareExtended(a, b));
}

template <bool Desc>
int32_t CmpBytes(const E& e, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(nxCompareBytes(a, b, static_cast<size_t>(e.KeyLengthBytes())));
}

template <bool Desc>
int32_t CmpGuidBytes(const E&, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(nxCompareBytes(a, b, 16));
}

template <bool Desc>
int32_t CmpGuidText(const E&, const uint8_t* a, const uint8_t* b) {
  // The order is that of the two text forms, so it can differ from the byte order of CmpGuidBytes.
  uint8_t x[16], y[16];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  return Dir<Desc>(nxCompareStringsSystemLocale(nxGuidBytesToText(x), nxGuidBytesToText(y)));
}

template <bool Desc>
int32_t CmpFmtBcd(const E& e, const uint8_t* a, const uint8_t* b) {
  // A slot shorter than a TBcd leaves the tail of the zeroed value at zero, and a longer one is
  // read only as far as the structure goes.
  const size_t n = std::min<size_t>(static_cast<size_t>(e.KeyLengthBytes()), sizeof(TBcd));
  TBcd x{}, y{};
  std::memcpy(&x, a, n);
  std::memcpy(&y, b, n);
  // Damaged values are kept away from the numeric comparison. Two of them are ordered by their
  // bytes, so every pair still gets a consistent answer and equal bytes tie.
  const bool vx = x.IsValid(), vy = y.IsValid();
  int32_t r;
  if (vx && vy)
    r = nxBcdCompareProc(x, y);
  else if (vx != vy)
    r = vx ? -1 : 1;  // damaged values after every number
  else
    r = nxCompareBytes(a, b, n);
  return Dir<Desc>(r);
}

template <bool Desc, bool NoCase>
int32_t CmpChar(const E&, const uint8_t* a, const uint8_t* b) {
  uint8_t x = a[0], y = b[0];
  if constexpr (NoCase) {
    x = UpAscii(x);
    y = UpAscii(y);
  }
  return Dir<Desc>(nxCompareValues(x, y));
}

// The comparer is used without a test here and in the other locale and wide functions.
// ChooseComparisons sets it whenever it can have picked one of them.
template <bool Desc>
int32_t CmpCharLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(e.Comparer()->CompareAnsi(e.KeyCodePage(), Chars(a, 1), Chars(b, 1)));
}

template <bool Desc>
int32_t CmpWideChar(const E& e, const uint8_t* a, const uint8_t* b) {
  const char16_t x = nxLoadUnaligned<char16_t>(a), y = nxLoadUnaligned<char16_t>(b);
  return Dir<Desc>(e.Comparer()->Compare(std::u16string_view(&x, 1), std::u16string_view(&y, 1)));
}

template <bool Desc, bool NoCase>
int32_t CmpShort(const E& e, const uint8_t* a, const uint8_t* b) {
  const auto room = static_cast<uint32_t>(Room8(e));
  return Dir<Desc>(NoCase ? nxCompareShortStringsNoCase(a, b, room)
                          : nxCompareShortStrings(a, b, room));
}

template <bool Desc>
int32_t CmpShortLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  const size_t room = Room8(e);
  return Dir<Desc>(e.Comparer()->CompareAnsi(e.KeyCodePage(), Chars(a + 1, ShortLength(a, room)),
                                             Chars(b + 1, ShortLength(b, room))));
}

template <bool Desc, bool NoCase>
int32_t CmpNull(const E& e, const uint8_t* a, const uint8_t* b) {
  return Dir<Desc>(StrLCompare<NoCase>(a, b, Room8(e)));
}

template <bool Desc>
int32_t CmpNullLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  const size_t room = Room8(e);
  return Dir<Desc>(e.Comparer()->CompareAnsi(e.KeyCodePage(), Chars(a, NullLength(a, room)),
                                             Chars(b, NullLength(b, room))));
}

template <bool Desc>
int32_t CmpWide(const E& e, const uint8_t* a, const uint8_t* b) {
  const size_t room = RoomWide(e);
  TnxWideScratch wa, wb;
  return Dir<Desc>(
      e.Comparer()->Compare(wa.Load(a, WideLength(a, room)), wb.Load(b, WideLength(b, room))));
}

// --- partial comparisons ----------------------------------------------------

// No sentinels: they are longer than any slot.
template <bool Desc>
int32_t PartialBytes(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  // A count above the slot is cut to it, which also takes care of the sentinels, and a negative
  // one compares no bytes.
  const size_t count =
      std::min(static_cast<size_t>(e.KeyLengthBytes()), static_cast<size_t>(std::max(n, 0)));
  return Dir<Desc>(nxCompareBytes(a, b, count));
}

template <bool Desc, bool NoCase>
int32_t PartialShort(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = Room8(e);
  // The lengths are cut to the room before a sentinel picks one of them, so a damaged length byte
  // cannot carry the comparison past the slot.
  const size_t len = std::min(ResolvePartial(n, ShortLength(a, room), ShortLength(b, room)), room);
  const auto maxLen = static_cast<uint32_t>(len);
  return Dir<Desc>(NoCase ? nxCompareShortStringsNoCase(a, b, maxLen)
                          : nxCompareShortStrings(a, b, maxLen));
}

template <bool Desc>
int32_t PartialShortLocale(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = Room8(e);
  const size_t la = ShortLength(a, room), lb = ShortLength(b, room);
  // For abcd against ab, the sentinel for the second gives 2 and ab ties with ab; a partial length
  // of 3 compares abc with ab. The length counts bytes here, which are characters only while the
  // key code page has one byte for each.
  const size_t len = std::min(ResolvePartial(n, la, lb), room);
  return Dir<Desc>(e.Comparer()->CompareAnsi(e.KeyCodePage(), Chars(a + 1, std::min(len, la)),
                                             Chars(b + 1, std::min(len, lb))));
}

// Both texts widened in the key code page, then cut to N characters (a
// sentinel taking the named text's widened length).
int32_t PartialWidened(const E& e, std::string_view a, std::string_view b, int32_t n,
                       const char* action) {
  TnxWideScratch wa, wb;
  std::u16string_view x = Widen(e.KeyCodePage(), a, wa, action);
  std::u16string_view y = Widen(e.KeyCodePage(), b, wb, action);
  // Cutting after the widening makes N count UTF-16 units instead of bytes. Two double-byte
  // characters take 4 bytes but 2 units, so N = 1 keeps the first character whole where a byte
  // count would halve it.
  const size_t len = ResolvePartial(n, x.size(), y.size());
  return e.Comparer()->Compare(x.substr(0, std::min(len, x.size())),
                               y.substr(0, std::min(len, y.size())));
}

template <bool Desc>
int32_t PartialShortLocaleMbcs(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = Room8(e);
  return Dir<Desc>(
      PartialWidened(e, Chars(a + 1, ShortLength(a, room)), Chars(b + 1, ShortLength(b, room)), n,
                     Desc ? "DescendShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                          : "ShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"));
}

template <bool Desc, bool NoCase>
int32_t PartialNull(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = Room8(e);
  // The comparison stops at a terminator by itself: a side's length is
  // measured only when it is the partial length.
  const size_t len = n == nxPartialLengthOfSecond ? NullLength(b, room)
                     : n == nxPartialLengthOfFirst ? NullLength(a, room)
                                                   : ResolvePartial(n, 0, 0);
  // The cut to the room is needed even for a plain number, because StrLCompare reads whole words
  // up to the length it is given and takes both slots to be that long.
  return Dir<Desc>(StrLCompare<NoCase>(a, b, std::min(len, room)));
}

template <bool Desc>
int32_t PartialNullLocale(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = Room8(e);
  const size_t la = NullLength(a, room), lb = NullLength(b, room);
  const size_t len = ResolvePartial(n, la, lb);
  return Dir<Desc>(e.Comparer()->CompareAnsi(e.KeyCodePage(), Chars(a, std::min(len, la)),
                                             Chars(b, std::min(len, lb))));
}

// The text ends at its terminator: bytes after it take no part.
template <bool Desc>
int32_t PartialNullLocaleMbcs(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = Room8(e);
  return Dir<Desc>(
      PartialWidened(e, Chars(a, NullLength(a, room)), Chars(b, NullLength(b, room)), n,
                     Desc ? "DescendNullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                          : "NullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"));
}

template <bool Desc>
int32_t PartialWide(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  const size_t room = RoomWide(e);
  const size_t la = WideLength(a, room), lb = WideLength(b, room);
  const size_t len = ResolvePartial(n, la, lb);
  TnxWideScratch wa, wb;
  return Dir<Desc>(
      e.Comparer()->Compare(wa.Load(a, std::min(len, la)), wb.Load(b, std::min(len, lb))));
}

// --- comparing field values through keys --------------------------------------

// A zeroed slot, on the stack while it is small.
class TScratch {
public:
  // Lengths up to 512 use the inline buffer, longer ones the heap, and a length of zero or less
  // still gets one byte.
  explicit TScratch(int32_t length) {
    const auto n = static_cast<size_t>(std::max(length, 1));
    if (n > sizeof FInline) {
      FHeap.reset(new uint8_t[n]);
      FData = FHeap.get();
    }
    // Builders may leave the end of a slot unwritten, for instance BuildShort past the last
    // character, so the slot must start zeroed to be the same for the same value.
    std::memset(FData, 0, n);
  }
  uint8_t* Data() noexcept { return FData; }

private:
  uint8_t FInline[512];
  std::unique_ptr<uint8_t[]> FHeap;
  // Points into the object itself while the slot is small, so a TScratch must stay where it was
  // made: a moved one would still point at the old buffer.
  uint8_t* FData = FInline;
};

// Gives field values the order their keys have. With a key of 3 characters abcd and abce both
// become abc and tie, just as they do in the index, while a direct comparison would tell them
// apart.
int32_t CompareThroughKeys(const E& e, const uint8_t* a, const uint8_t* b) {
  TScratch ka(e.KeyLengthBytes()), kb(e.KeyLengthBytes());
  e.BuildKey(a, ka.Data());
  e.BuildKey(b, kb.Data());
  return e.CompareKeys(ka.Data(), kb.Data());
}

int32_t PartialCompareThroughKeys(const E& e, const uint8_t* a, const uint8_t* b, int32_t n) {
  TScratch ka(e.KeyLengthBytes()), kb(e.KeyLengthBytes());
  e.BuildKey(a, ka.Data());
  e.BuildKey(b, kb.Data());
  return e.PartialCompareKeys(ka.Data(), kb.Data(), n);
}

// --- key builders --------------------------------------------------------------

size_t CopyLength(const E& e) noexcept { return static_cast<size_t>(std::max(e.CopyLength(), 0)); }
size_t FieldRoom8(const E& e) noexcept {
  return static_cast<size_t>(std::max(e.FieldLength() - 1, 0));
}

// Bytes of the slot past the copied length stay as the caller left them; this matters when the
// field is shorter than the slot.
void BuildPlain(const E& e, const uint8_t* field, uint8_t* slot) {
  std::memcpy(slot, field, CopyLength(e));
}

void BuildShort(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t copy = CopyLength(e);
  if (copy == 0) return;
  // The length byte is not taken on trust: with 11 bytes to copy, a stored length of 200 becomes
  // 10, and the new length byte says so.
  const size_t n = std::min<size_t>(field[0], copy - 1);
  slot[0] = static_cast<uint8_t>(n);
  std::memcpy(slot + 1, field + 1, n);
}

void BuildNull(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t copy = CopyLength(e);
  if (copy == 0) return;
  // The whole range is copied, with whatever follows the terminator, so equal texts may give slots
  // that differ there and comparisons must stop at the terminator. The last byte is then forced to
  // zero, which costs a text filling the range its last character.
  std::memcpy(slot, field, copy);
  slot[copy - 1] = 0;
}

void BuildWide(const E& e, const uint8_t* field, uint8_t* slot) {
  // Rounded down to whole units: 21 bytes become 20, of which the last two are the terminator,
  // leaving 9 units of text.
  const size_t bytes = CopyLength(e) & ~size_t(1);
  if (bytes < 2) return;
  std::memcpy(slot, field, bytes);
  slot[bytes - 2] = 0;
  slot[bytes - 1] = 0;
}

// Text moved from the storage code page into the target code page: at most
// the key's characters (a surrogate pair is never split) and, of those,
// the whole characters that fit Room bytes. Answers the bytes.
std::string Reencode(const E& e, std::string_view text, uint16_t target, size_t room,
                     const char* toWide, const char* toMulti) {
  std::u16string wide;
  if (!MultiByteToWide(e.StorageCodePage(), text, wide)) nxRaiseLastOSError(toWide);
  size_t n = std::min(wide.size(), static_cast<size_t>(std::max(e.KeyLengthChars(), 0)));
  // If the limit is 5 and units 4 and 5, counted from 0, form a pair, the last unit kept would be
  // a high surrogate cut off from its partner, so only 4 are taken.
  if (n > 0 && n < wide.size() && (wide[n - 1] & 0xFC00) == 0xD800 && (wide[n] & 0xFC00) == 0xDC00)
    --n;
  std::string bytes;
  if (!WideToMultiByte(target, std::u16string_view(wide).substr(0, n), bytes))
    nxRaiseLastOSError(toMulti);
  // The limit in characters does not bound the bytes, as a character may take several in the
  // target. In UTF-8, three characters of 2 bytes need 6; a room of 5 leaves two of them, 4 bytes.
  bytes.resize(CodePageCharBoundary(target, bytes, room));
  return bytes;
}

void ShortReencode(const E& e, const uint8_t* field, uint8_t* slot, uint16_t target,
                   const char* toWide, const char* toMulti) {
  const size_t length = ShortLength(field, FieldRoom8(e));
  std::string bytes;
  // An empty text skips both conversions and leaves just a zero length byte.
  if (length > 0) bytes = Reencode(e, Chars(field + 1, length), target, Room8(e), toWide, toMulti);
  slot[0] = static_cast<uint8_t>(bytes.size());
  std::memcpy(slot + 1, bytes.data(), bytes.size());
}

void NullReencode(const E& e, const uint8_t* field, uint8_t* slot, uint16_t target,
                  const char* toWide, const char* toMulti) {
  // The full field length is searched, not one byte less: a text that fills its field without a
  // terminator keeps its last character.
  const size_t length = NullLength(field, static_cast<size_t>(std::max(e.FieldLength(), 0)));
  std::string bytes;
  if (length > 0) bytes = Reencode(e, Chars(field, length), target, Room8(e), toWide, toMulti);
  std::memcpy(slot, bytes.data(), bytes.size());
  // The text was cut to one byte less than the slot, so the terminator fits; a slot of no bytes
  // gets none.
  if (e.KeyLengthBytes() > 0) slot[bytes.size()] = 0;
}

void ShortStrBuildKeyConvert(const E& e, const uint8_t* field, uint8_t* slot) {
  ShortReencode(e, field, slot, e.KeyCodePage(), "ShortStrBuildKeyConvert/MultiByteToWideChar",
                "ShortStrBuildKeyConvert/WideCharToMultiByte");
}
// The text returns to the code page it came from. The way through UTF-16 is there only so that the
// cut counts characters and does not split one of several bytes.
void ShortStrBuildKeyTruncate(const E& e, const uint8_t* field, uint8_t* slot) {
  ShortReencode(e, field, slot, e.StorageCodePage(), "ShortStrBuildKeyTruncate/MultiByteToWideChar",
                "ShortStrBuildKeyTruncate/WideCharToMultiByte");
}
void NullStrBuildKeyConvert(const E& e, const uint8_t* field, uint8_t* slot) {
  NullReencode(e, field, slot, e.KeyCodePage(), "NullStrBuildKeyConvert/MultiByteToWideChar",
               "NullStrBuildKeyConvert/WideCharToMultiByte");
}
void NullStrBuildKeyTruncate(const E& e, const uint8_t* field, uint8_t* slot) {
  NullReencode(e, field, slot, e.StorageCodePage(), "NullStrBuildKeyTruncate/MultiByteToWideChar",
               "NullStrBuildKeyTruncate/WideCharToMultiByte");
}

// The parameter is wide so that a UTF-16 unit is not narrowed: U+0131 cut to a byte would be 0x31
// and pass for the digit 1. Digits outside ASCII are dropped.
bool IsDigit(uint32_t c) noexcept { return c >= '0' && c <= '9'; }

void ShortDigits(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t copy = CopyLength(e);
  if (copy == 0) return;
  std::memset(slot, 0, copy);
  const size_t room = copy - 1, length = ShortLength(field, FieldRoom8(e));
  size_t n = 0;
  // Reading goes on past other characters until the slot is full: 12-34a5 gives 12345, and with 5
  // bytes to copy, so room for 4, it gives 1234.
  for (size_t i = 1; i <= length && n < room; ++i)
    if (IsDigit(field[i])) slot[1 + n++] = field[i];
  slot[0] = static_cast<uint8_t>(n);
}

void NullDigits(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t copy = CopyLength(e);
  if (copy == 0) return;
  const size_t room = copy - 1;
  const size_t length = NullLength(field, static_cast<size_t>(std::max(e.FieldLength(), 0)));
  size_t n = 0;
  for (size_t i = 0; i < length && n < room; ++i)
    if (IsDigit(field[i])) slot[n++] = field[i];
  // N is at most one less than the copy length, so the terminator fits. Unlike ShortDigits, this
  // leaves the bytes after it alone.
  slot[n] = 0;
}

void WideDigits(const E& e, const uint8_t* field, uint8_t* slot) {
  const size_t units = CopyLength(e) / 2;
  // Without this return the subtraction below would wrap around for a slot that cannot hold even
  // the terminator.
  if (units == 0) return;
  const size_t room = units - 1;
  const size_t length = WideLength(field, static_cast<size_t>(std::max(e.FieldLength(), 0)) / 2);
  size_t n = 0;
  for (size_t i = 0; i < length && n < room; ++i) {
    const char16_t c = nxLoadUnaligned<char16_t>(field + 2 * i);
    if (IsDigit(c)) std::memcpy(slot + 2 * n++, &c, 2);
  }
  const char16_t zero = 0;
  std::memcpy(slot + 2 * n, &zero, 2);
}

void NativeToVariant(const E& e, const uint8_t* slot, Variant& value) {
  nxNativeToVariant(e.FieldType(), e.KeyCodePage(), e.Units(), e.Decimals(), slot,
                    static_cast<size_t>(std::max(e.KeyLengthBytes(), 0)), value);
}

// --- sort prefixes ---------------------------------------------------------

// Descending order is ascending order of every byte inverted, the zero
// padding included: a shorter text then follows the longer one it starts.
template <bool Desc>
void FinishPrefix(uint8_t* out, size_t size) noexcept {
  // In 4 bytes ab is 61 62 00 00 and abc is 61 62 63 00; inverted they are 9E 9D FF FF and 9E 9D
  // 9C FF, so abc comes first in descending order.
  if constexpr (Desc)
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(~out[i]);
}

template <class T, bool Desc>
void PrefixInteger(const E&, const uint8_t* field, uint8_t* out, size_t size) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(nxLoadUnaligned<T>(field));
  // Flipping the sign bit puts negative numbers below the others when bytes are compared as
  // unsigned. For 16 bits, -1 goes from FFFF to 7FFF and 1 from 0001 to 8001.
  if constexpr (std::is_signed_v<T>) u ^= static_cast<U>(U(1) << (sizeof(T) * 8 - 1));
  static_assert(std::endian::native == std::endian::little);
  // Bytes of the prefix after the value are not written here, nor are those after a short text in
  // PrefixText, so the caller has to pass the prefix zeroed.
  if (size >= sizeof(T)) {
    // Most significant byte first: the bytes swapped, stored at once.
    U swapped = u;
    if constexpr (sizeof(T) == 2) swapped = __builtin_bswap16(u);
    else if constexpr (sizeof(T) == 4) swapped = __builtin_bswap32(u);
    else if constexpr (sizeof(T) == 8) swapped = __builtin_bswap64(u);
    std::memcpy(out, &swapped, sizeof(T));
  } else {
    // A prefix shorter than the value takes its top bytes: 0x12345678 as an unsigned number in 2
    // bytes gives 12 34. Values that share those bytes tie and need the full comparison.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
  }
  FinishPrefix<Desc>(out, size);
}

// The zero padding past a text's end orders it before any longer text it
// starts; a text holding a zero byte there ties and goes to the compare.
template <bool Desc, bool NoCase>
void PrefixText(const uint8_t* chars, size_t length, uint8_t* out, size_t size) noexcept {
  length = std::min(length, size);
  if constexpr (NoCase)
    for (size_t i = 0; i < length; ++i) out[i] = UpAscii(chars[i]);
  else
    std::memcpy(out, chars, length);
  FinishPrefix<Desc>(out, size);
}

template <bool Desc, bool NoCase>
void PrefixShort(const E& e, const uint8_t* field, uint8_t* out, size_t size) {
  PrefixText<Desc, NoCase>(field + 1, ShortLength(field, Room8(e)), out, size);
}

template <bool Desc, bool NoCase>
void PrefixNull(const E& e, const uint8_t* field, uint8_t* out, size_t size) {
  PrefixText<Desc, NoCase>(field, NullLength(field, Room8(e)), out, size);
}

template <class T>
size_t IntegerWidth(const E&, const uint8_t*) noexcept {
  return sizeof(T);
}

// A text and the zero after it, which orders it before any longer text it
// starts. A text with a length byte may hold zero bytes that would tie
// with that end, so none follows it.
size_t NullWidth(const E& e, const uint8_t* field) noexcept {
  // The text abc gives 4. The room leaves one byte of the slot free, so a text that fills it still
  // stays within the slot's length.
  return NullLength(field, Room8(e)) + 1;
}

// --- choosing by type and direction ---------------------------------------------------

struct TCompareChoice {
  // A null Full marks a type that cannot be a key field, and ChooseComparisons throws on it. The
  // other members may be null, meaning the type has no partial comparison, no sort prefix or no
  // width for one.
  E::TCompareProc Full = nullptr;
  E::TPartialCompareProc Partial = nullptr;
  E::TSortPrefixProc Prefix = nullptr;
  E::TSortPrefixWidthProc Width = nullptr;
};

template <class T, bool Desc>
constexpr TCompareChoice IntegerChoice() noexcept {
  return {&CmpInteger<T, Desc>, nullptr, &PrefixInteger<T, Desc>, &IntegerWidth<T>};
}

// Locale and wide strings get no sort prefix, since their raw bytes do not follow the collation
// order. NoCase is looked at only without a locale; with one, the comparer receives the same flag.
template <bool Desc>
TCompareChoice Choose(TnxFieldType type, bool locale, bool noCase, bool keyMultiByte,
                      bool guidAsText) {
  switch (type) {
    case nxtBoolean: return {&CmpBoolean<Desc>};
    case nxtChar:
      if (locale) return {&CmpCharLocale<Desc>};
      return {noCase ? &CmpChar<Desc, true> : &CmpChar<Desc, false>};
    // Wide characters and wide strings go through the comparer even when the locale is 0, unlike
    // the 8-bit types.
    case nxtWideChar: return {&CmpWideChar<Desc>};
    case nxtByte: return IntegerChoice<uint8_t, Desc>();
    case nxtWord16: return IntegerChoice<uint16_t, Desc>();
    case nxtWord32:
    case nxtAutoInc:
    case nxtRecRev: return IntegerChoice<uint32_t, Desc>();
    case nxtInt8: return IntegerChoice<int8_t, Desc>();
    case nxtInt16: return IntegerChoice<int16_t, Desc>();
    case nxtInt32:
    case nxtDate:
    case nxtTime: return IntegerChoice<int32_t, Desc>();
    case nxtInt64:
    case nxtCurrency:
    case nxtBCD: return IntegerChoice<int64_t, Desc>();
    case nxtSingle: return {&CmpSingle<Desc>};
    case nxtDouble:
    case nxtDateTime:
    case nxtInterval: return {&CmpDouble<Desc>};
    case nxtExtended: return {&CmpExtended<Desc>};
    case nxtByteArray: return {&CmpBytes<Desc>, &PartialBytes<Desc>};
    case nxtShortString:
      // A multi-byte key code page needs the partial form that counts characters after widening;
      // the other one counts bytes.
      if (locale)
        return {&CmpShortLocale<Desc>,
                keyMultiByte ? &PartialShortLocaleMbcs<Desc> : &PartialShortLocale<Desc>};
      if (noCase)
        return {&CmpShort<Desc, true>, &PartialShort<Desc, true>, &PrefixShort<Desc, true>};
      return {&CmpShort<Desc, false>, &PartialShort<Desc, false>, &PrefixShort<Desc, false>};
    case nxtNullString:
      if (locale)
        return {&CmpNullLocale<Desc>,
                keyMultiByte ? &PartialNullLocaleMbcs<Desc> : &PartialNullLocale<Desc>};
      if (noCase)
        return {&CmpNull<Desc, true>, &PartialNull<Desc, true>, &PrefixNull<Desc, true>, &NullWidth};
      return {&CmpNull<Desc, false>, &PartialNull<Desc, false>, &PrefixNull<Desc, false>, &NullWidth};
    case nxtWideString: return {&CmpWide<Desc>, &PartialWide<Desc>};
    case nxtGuid: return {guidAsText ? &CmpGuidText<Desc> : &CmpGuidBytes<Desc>};
    case nxtFmtBCD: return {&CmpFmtBcd<Desc>};
    default: return {};  // the BLOB types
  }
}

bool IsMultiByte(uint16_t codePage) {
  // Zero stands for no code page and counts as single-byte without asking the system.
  if (codePage == 0) return false;
  TCodePageInfo info;
  if (!GetCodePageInfo(codePage, info)) nxRaiseLastOSError("GetCPInfo");
  return info.MaxCharSize > 1;
}

// --- the registry ---------------------------------------------------------------------

struct TRegistry {
  TnxPadlock Lock;
  TnxClassRegistry Classes;
};

TRegistry& KeyFieldRegistry() {
  // A local static is constructed on the first call, and by one thread only, so registration works
  // even while other static objects are still being constructed.
  static TRegistry registry;
  return registry;
}

bool DerivesFrom(const TnxClass& cls, const TnxClass& base) {
  // Classes are matched by name along the inheritance chain, not by the address of their class
  // objects.
  const std::string baseName = nxClassNameOf(base.ClassType());
  for (const std::string& name : nxClassNameChain(cls.ClassType()))
    if (name == baseName) return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------------ registry

void TnxCompositeKeyFieldEngine::RegisterEngine(const TClass& cls, std::string_view name) {
  TRegistry& r = KeyFieldRegistry();
  std::lock_guard guard(r.Lock);
  r.Classes.Register(name, cls);
}

// Takes the registered classes derived from the given one out together with it.
void TnxCompositeKeyFieldEngine::UnregisterEngine(const TClass& cls) noexcept {
  TRegistry& r = KeyFieldRegistry();
  std::lock_guard guard(r.Lock);
  try {
    // The classes are gathered first and removed afterwards, so the walk over the names does not
    // run on a registry that is changing.
    std::vector<const TnxClass*> doomed;
    for (const std::string& name : r.Classes.Names())
      if (const TnxClass* c = r.Classes.Find(name); c && DerivesFrom(*c, cls)) doomed.push_back(c);
    for (const TnxClass* c : doomed) r.Classes.Unregister(*c);
  } catch (...) {
    // Gathering allocates memory and may fail, but this method must not throw, so it falls back to
    // the one removal that needs no list.
    r.Classes.Unregister(cls);  // at least the class itself
  }
}

const TnxCompositeKeyFieldEngine::TClass* TnxCompositeKeyFieldEngine::FindEngineClassByName(
    std::string_view name) {
  TRegistry& r = KeyFieldRegistry();
  std::lock_guard guard(r.Lock);
  // An unknown name and a class of another kind both give null, as dynamic_cast passes null
  // through. The lock covers the lookup only, not the caller's later use of the class.
  return dynamic_cast<const TClass*>(r.Classes.Find(name));
}

const TnxCompositeKeyFieldEngine::TClass& TnxCompositeKeyFieldEngine::FindEngineClass(
    TnxKeyFieldDescriptor& descriptor) {
  const std::string& name = descriptor.KeyFieldEngine();
  const TClass* cls = FindEngineClassByName(name);
  if (!cls)
    throw EnxCompositeKeyFieldEngineException::CreateByCodeFmt(
        nxeUnknownSubEngine, "CompositeKeyFieldEngine \"%s\" is not registered", name);
  return *cls;
}

std::unique_ptr<TnxCompositeKeyFieldEngine> TnxCompositeKeyFieldEngine::CreateForDescriptor(
    TnxKeyFieldDescriptor& descriptor) {
  return FindEngineClass(descriptor).Create(descriptor);
}

void TnxCompositeKeyFieldEngine::PrepareDescriptorByName(TnxKeyFieldDescriptor& descriptor) {
  FindEngineClass(descriptor).PrepareDescriptor(descriptor);
}

void nxRegisterKeyFieldEngines() {
  TnxCompositeKeyFieldEngine::RegisterEngine<TnxCompositeKeyFieldEngine>("");
  try {
    TnxCompositeKeyFieldEngine::RegisterEngine<TnxNumbersOnlyCKFE>(nxNumbersOnlyKeyFieldEngineName);
  } catch (...) {
    // Undoes the first registration, so a failure does not leave one engine registered without the
    // other.
    TnxCompositeKeyFieldEngine::UnregisterEngine<TnxCompositeKeyFieldEngine>();
    throw;
  }
}

void nxUnregisterKeyFieldEngines() noexcept {
  // The derived engine goes first, because removing the base class also removes what derives from
  // it.
  TnxCompositeKeyFieldEngine::UnregisterEngine<TnxNumbersOnlyCKFE>();
  TnxCompositeKeyFieldEngine::UnregisterEngine<TnxCompositeKeyFieldEngine>();
}

// -------------------------------------------------------------- construction

TnxCompositeKeyFieldEngine::TnxCompositeKeyFieldEngine(TnxKeyFieldDescriptor& descriptor) {
  // Going through keys is the default that holds for any builder; ChooseBuilder replaces it where
  // the field values can be compared as they are.
  FCompareFields = &CompareThroughKeys;
  FPartialCompareFields = &PartialCompareThroughKeys;
  FKeyToVariant = &NativeToVariant;

  FKeyLengthChars = descriptor.GetKeyLengthChars();
  FAscending = descriptor.Ascending();
  // nbTop leaves all flags as they are. nbAsAscend places nulls by direction: first when
  // ascending, last when descending. The two filter settings do not touch the placing.
  switch (descriptor.NullBehaviour()) {
    case nbTop: break;
    case nbBottom: FNullsLast = true; break;
    case nbAsAscend: FNullsLast = !FAscending; break;
    case nbFilterNull: FFilterNulls = true; break;
    case nbFilterNonNull: FFilterNonNulls = true; break;
  }

  TnxFieldDescriptor* field = descriptor.GetFieldDescriptor();
  if (!field)
    throw TException::CreateByCodeFmt(DBIERR_INVALIDDESCNUM, "Invalid field number: %d",
                                      descriptor.FieldNumber());
  FFieldType = field->FieldType();
  FDecimals = field->fdDecPl();
  FFieldLength = field->fdLength();
  FFieldOffset = field->fdOffset();
  FFieldNumber = field->FieldNumber();
  const bool stringType =
      FFieldType == nxtShortString || FFieldType == nxtNullString || FFieldType == nxtWideString;
  // For strings the units are those of the key, which may be shorter than the field; other types
  // keep the field's own.
  FUnits = stringType ? FKeyLengthChars : field->fdUnits();
  FStorageCodePage = static_cast<uint16_t>(field->GetStorageCodePage());
  // A key of 10 characters on a field of 50 is shorter. The flag is computed for every type, but
  // ChooseBuilder looks at it only for strings.
  FKeyShorter = FKeyLengthChars < field->fdUnits();

  FKeyLengthBytes = descriptor.GetKeyLengthBytes();
  // Bounds the copy on both sides, so neither the field is read nor the slot written past its end;
  // ChooseBuilder may set a smaller value for a shortened key.
  FCopyLength = std::min(FKeyLengthBytes, FFieldLength);

  FLocaleDescriptor = descriptor.GetLocaleDescriptor();
  if (auto* text = dynamic_cast<TnxTextKeyFieldDescriptor*>(&descriptor);
      text && text->IgnoreCase())
    FCompareFlags |= NORM_IGNORECASE;
  if (FLocaleDescriptor) {
    FLocale = FLocaleDescriptor->GetLocale();
    FCompareFlags |= FLocaleDescriptor->GetCompareFlags();
    FKeyCodePage = static_cast<uint16_t>(FLocaleDescriptor->GetLocaleCodePage());
  }

  // Conversion needs both code pages known and different: 1252 stored with a 1250 key converts,
  // while a zero on either side copies the bytes unchanged.
  FConversionNeeded =
      FStorageCodePage != 0 && FKeyCodePage != 0 && FStorageCodePage != FKeyCodePage;
  FStorageMultiByte = IsMultiByte(FStorageCodePage);
  FKeyMultiByte = IsMultiByte(FKeyCodePage);

  // The order counts: the choice needs the locale, the flags and the multi-byte answers from
  // above, and ChooseBuilder copies the comparisons chosen here.
  ChooseComparisons(descriptor);
  ChooseBuilder();
  // PartialCompareThroughKeys would end in the missing key comparison, so the field form is
  // withdrawn with it.
  if (!FPartialCompareKeys) FPartialCompareFields = nullptr;
}

void TnxCompositeKeyFieldEngine::ChooseComparisons(TnxKeyFieldDescriptor& descriptor) {
  const bool locale = FLocale != 0;
  const bool noCase = (FCompareFlags & NORM_IGNORECASE) != 0;
  const bool guidAsText = dynamic_cast<TnxTextKeyFieldDescriptor*>(&descriptor) != nullptr;
  const TCompareChoice choice =
      FAscending ? Choose<false>(FFieldType, locale, noCase, FKeyMultiByte, guidAsText)
                 : Choose<true>(FFieldType, locale, noCase, FKeyMultiByte, guidAsText);
  if (!choice.Full) throw TException::CreateByCode(DBIERR_NOTSUPPORTED);
  FCompareKeys = choice.Full;
  FPartialCompareKeys = choice.Partial;
  FSortPrefix = choice.Prefix;
  FSortPrefixWidth = choice.Width;
  // Recognised by the chosen function, so types that share it are covered too: dates and times
  // count as Int32, currency as Int64. Descending fields are not marked, as their functions are
  // other instantiations.
  if (FCompareKeys == &CmpInteger<int32_t, false>)
    FPlainOrder = TPlainOrder::Int32;
  else if (FCompareKeys == &CmpInteger<uint32_t, false>)
    FPlainOrder = TPlainOrder::UInt32;
  else if (FCompareKeys == &CmpInteger<int64_t, false>)
    FPlainOrder = TPlainOrder::Int64;
  // This condition must cover each function in Choose that uses the comparer. One that is added
  // there without a match here would work on a null pointer.
  const bool needsComparer = FFieldType == nxtWideChar || FFieldType == nxtWideString ||
                             (locale && (FFieldType == nxtChar || FFieldType == nxtShortString ||
                                         FFieldType == nxtNullString));
  if (needsComparer) FComparer = &GetCollationComparer(FLocale, FCompareFlags);
}

void TnxCompositeKeyFieldEngine::ChooseBuilder() {
  bool direct = true;  // field values may compare without keys
  switch (FFieldType) {
    case nxtShortString:
    case nxtNullString: {
      const bool isShort = FFieldType == nxtShortString;
      FBuildKey = isShort ? &BuildShort : &BuildNull;
      // Conversion is tested before shortening because the converting builders also cut to the
      // key's characters, so a shorter key needs nothing more.
      if (FConversionNeeded) {
        FBuildKey = isShort ? &ShortStrBuildKeyConvert : &NullStrBuildKeyConvert;
        FIsExact = false;
        direct = false;
      } else if (FKeyShorter) {
        // With one byte per character the cut is a matter of bytes: 10 characters plus the length
        // byte or terminator make 11. With several bytes per character that could split one, so
        // the truncating builders count characters instead.
        if (FStorageMultiByte)
          FBuildKey = isShort ? &ShortStrBuildKeyTruncate : &NullStrBuildKeyTruncate;
        else
          FCopyLength = FKeyLengthChars + 1;
        FIsExact = false;
        direct = false;
      }
      break;
    }
    case nxtWideString:
      FBuildKey = &BuildWide;
      if (FKeyShorter) {
        // A key of 10 characters copies 22 bytes, and BuildWide then overwrites the last two with
        // the terminator.
        FCopyLength = (FKeyLengthChars + 1) * 2;
        FIsExact = false;
        direct = false;
      }
      break;
    default: FBuildKey = &BuildPlain; break;
  }
  // The slot comparisons take their room from the key length, so they fit field values only when
  // both lengths agree; on a shorter field they could read past its end.
  if (direct && FKeyLengthBytes == FFieldLength) {
    FCompareFields = FCompareKeys;
    FPartialCompareFields = FPartialCompareKeys;
  }
}

void TnxCompositeKeyFieldEngine::UseDigitBuilders() {
  // Replaces whatever ChooseBuilder picked, conversion and shortening included; the copy length it
  // set still bounds the output.
  switch (FFieldType) {
    case nxtShortString: FBuildKey = &ShortDigits; break;
    case nxtNullString: FBuildKey = &NullDigits; break;
    case nxtWideString: FBuildKey = &WideDigits; break;
    // Types that are not strings keep their builder and their field comparisons, but the key is
    // still reported as not exact.
    default: FIsExact = false; return;
  }
  FIsExact = false;
  // The digits, not the field values, decide the order.
  FCompareFields = &CompareThroughKeys;
  // The partial form is restored only if keys have one; otherwise it stays null, as the
  // constructor left it.
  FPartialCompareFields = FPartialCompareKeys ? &PartialCompareThroughKeys : nullptr;
}

// True only for the plain byte copy; strings have their own builders even when nothing is
// converted or cut.
bool TnxCompositeKeyFieldEngine::CopiesField() const noexcept { return FBuildKey == &BuildPlain; }

bool TnxCompositeKeyFieldEngine::ComparesFieldsThroughKeys() const noexcept {
  return FCompareFields == &CompareThroughKeys;
}

// ------------------------------------------------------------ digits only

TnxNumbersOnlyCKFE::TnxNumbersOnlyCKFE(TnxKeyFieldDescriptor& descriptor)
    : TnxCompositeKeyFieldEngine(descriptor) {
  // Must follow the base constructor, whose choices it overrides.
  UseDigitBuilders();
}

}  // namespace nx
