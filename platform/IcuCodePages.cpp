/*
 * Converts text between 8-bit code pages and UTF-16. A call first resolves the code page number,
 * then GetData finds that page's tables, which are built on first use and shared by all threads.
 * Single-byte pages convert through these tables alone; the others use an ICU converter owned by
 * the calling thread, except that pure ASCII read as UTF-8 is widened directly. The functions that
 * fill a caller's buffer answer false and set errno, the string versions size a buffer around
 * them, and the Ansi and Utf8 helpers turn a false answer into EConvertError.
 */
#include "IcuCodePages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include "AsciiBlocks.h"

#include "IcuLocales.h"
#include "SysUtils.h"

namespace nx {
namespace {

// Selects the conversion path, and how CodePageCharLength measures a character.
enum class TCpKind : uint8_t { SingleByte, MultiByte, Utf8 };

struct TCodePageDef {
  uint32_t CodePage;
  const char* IcuName;
  TCpKind Kind;
  const char* Name;
};

// Sorted by number (binary search).
constexpr TCodePageDef kCodePages[] = {
    {437, "ibm-437", TCpKind::SingleByte, "OEM - United States"},
    {720, "ibm-720", TCpKind::SingleByte, "Arabic - Transparent ASMO"},
    {737, "ibm-737", TCpKind::SingleByte, "OEM - Greek 437G"},
    {775, "ibm-775", TCpKind::SingleByte, "OEM - Baltic"},
    {850, "ibm-850", TCpKind::SingleByte, "OEM - Multilingual Latin I"},
    {852, "ibm-852", TCpKind::SingleByte, "OEM - Latin II"},
    {855, "ibm-855", TCpKind::SingleByte, "OEM - Cyrillic"},
    {857, "ibm-857", TCpKind::SingleByte, "OEM - Turkish"},
    {858, "ibm-858", TCpKind::SingleByte, "OEM - Multilingual Latin I + Euro"},
    {860, "ibm-860", TCpKind::SingleByte, "OEM - Portuguese"},
    {861, "ibm-861", TCpKind::SingleByte, "OEM - Icelandic"},
    {862, "ibm-862", TCpKind::SingleByte, "OEM - Hebrew"},
    {863, "ibm-863", TCpKind::SingleByte, "OEM - Canadian French"},
    {864, "ibm-864", TCpKind::SingleByte, "OEM - Arabic"},
    {865, "ibm-865", TCpKind::SingleByte, "OEM - Nordic"},
    {866, "ibm-866", TCpKind::SingleByte, "OEM - Russian"},
    {869, "ibm-869", TCpKind::SingleByte, "OEM - Modern Greek"},
    {874, "windows-874", TCpKind::SingleByte, "ANSI/OEM - Thai"},
    {932, "windows-932", TCpKind::MultiByte, "ANSI/OEM - Japanese Shift-JIS"},
    {936, "windows-936", TCpKind::MultiByte,
     "ANSI/OEM - Simplified Chinese GBK"},
    {949, "windows-949", TCpKind::MultiByte, "ANSI/OEM - Korean"},
    {950, "windows-950", TCpKind::MultiByte,
     "ANSI/OEM - Traditional Chinese Big5"},
    {1250, "windows-1250", TCpKind::SingleByte, "ANSI - Central Europe"},
    {1251, "windows-1251", TCpKind::SingleByte, "ANSI - Cyrillic"},
    {1252, "windows-1252", TCpKind::SingleByte, "ANSI - Latin I"},
    {1253, "windows-1253", TCpKind::SingleByte, "ANSI - Greek"},
    {1254, "windows-1254", TCpKind::SingleByte, "ANSI - Turkish"},
    {1255, "windows-1255", TCpKind::SingleByte, "ANSI - Hebrew"},
    {1256, "windows-1256", TCpKind::SingleByte, "ANSI - Arabic"},
    {1257, "windows-1257", TCpKind::SingleByte, "ANSI - Baltic"},
    {1258, "windows-1258", TCpKind::SingleByte, "ANSI/OEM - Viet Nam"},
    {10000, "macintosh", TCpKind::SingleByte, "MAC - Roman"},
    {10006, "x-mac-greek", TCpKind::SingleByte, "MAC - Greek I"},
    {10007, "x-mac-cyrillic", TCpKind::SingleByte, "MAC - Cyrillic"},
    {10029, "x-mac-ce", TCpKind::SingleByte, "MAC - Latin II"},
    {10081, "x-mac-turkish", TCpKind::SingleByte, "MAC - Turkish"},
    {20127, "US-ASCII", TCpKind::SingleByte, "US-ASCII"},
    {20866, "KOI8-R", TCpKind::SingleByte, "Russian - KOI8-R"},
    {21866, "KOI8-U", TCpKind::SingleByte, "Ukrainian - KOI8-U"},
    {28591, "ISO-8859-1", TCpKind::SingleByte, "ISO 8859-1 Latin I"},
    {28592, "ISO-8859-2", TCpKind::SingleByte, "ISO 8859-2 Central Europe"},
    {28593, "ISO-8859-3", TCpKind::SingleByte, "ISO 8859-3 Latin 3"},
    {28594, "ISO-8859-4", TCpKind::SingleByte, "ISO 8859-4 Baltic"},
    {28595, "ISO-8859-5", TCpKind::SingleByte, "ISO 8859-5 Cyrillic"},
    {28596, "ISO-8859-6", TCpKind::SingleByte, "ISO 8859-6 Arabic"},
    {28597, "ISO-8859-7", TCpKind::SingleByte, "ISO 8859-7 Greek"},
    {28598, "ISO-8859-8", TCpKind::SingleByte,
     "ISO 8859-8 Hebrew: Visual Ordering"},
    {28599, "ISO-8859-9", TCpKind::SingleByte, "ISO 8859-9 Latin 5"},
    {28603, "ISO-8859-13", TCpKind::SingleByte, "ISO 8859-13 Latin 7"},
    {28605, "ISO-8859-15", TCpKind::SingleByte, "ISO 8859-15 Latin 9"},
    {51949, "EUC-KR", TCpKind::MultiByte, "EUC-Korean"},
    {54936, "GB18030", TCpKind::MultiByte,
     "GB18030 Simplified Chinese (4 Byte)"},
    {65001, "UTF-8", TCpKind::Utf8, "UTF-8"},
};
// Also sizes the arrays in GetData, where a page's position in kCodePages is its index.
constexpr size_t kCodePageCount = std::size(kCodePages);

// Compares the exact number, so placeholders such as CP_ACP must go through ResolveCodePage first.
// Answers null for a number that is not in the table.
const TCodePageDef* FindDef(uint32_t codePage) noexcept {
  const auto* end = std::end(kCodePages);
  const auto* it = std::lower_bound(
      std::begin(kCodePages), end, codePage,
      [](const TCodePageDef& d, uint32_t cp) { return d.CodePage < cp; });
  return it != end && it->CodePage == codePage ? it : nullptr;
}

// Built once per code page on first use, then read-only and shared.
struct TCodePageData {
  const TCodePageDef* Def = nullptr;
  // Upper bound of bytes per UTF-16 unit; WideToMultiByte sizes its buffer with it.
  uint32_t MaxCharSize = 1;
  char16_t UnicodeDefault = u'?';
  // Single-byte tables. A character C maps to byte B when ToWide[B] == C;
  // FromWide[C] holds that B.
  std::array<char16_t, 256> ToWide{};
  // Holds 65536 entries for a single-byte page and stays empty for the other kinds. Characters the
  // page lacks hold '?'.
  std::vector<uint8_t> FromWide;
  // Multi-byte: bytes that begin a character of two or more bytes.
  std::array<bool, 256> Lead{};
};

// Works in two passes: the first takes the mappings ICU knows and marks the rest as holes, the
// second gives the holes substitute characters. Filling holes at once could take a character that
// a later byte really maps to.
void BuildSingleByte(TCodePageData& d, UConverter* conv) {
  constexpr char16_t kNone = 0xFFFF;
  std::array<bool, 0x10000> used{};
  for (int b = 0; b < 256; ++b) {
    char16_t c = kNone;
    if (b < 0x80) {
      // ASCII bytes map to themselves whatever ICU says; the ASCII shortcuts in both conversion
      // directions depend on this.
      c = static_cast<char16_t>(b);
    } else {
      UErrorCode err = U_ZERO_ERROR;
      ucnv_reset(conv);
      // With the stop callback an undecodable byte comes back as an error instead of a replacement
      // character, so the hole can be noticed.
      ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr,
                          nullptr, &err);
      const char in = static_cast<char>(b);
      UChar out[4];
      err = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(conv, out, 4, &in, 1, &err);
      // Only a single, non-surrogate unit that no earlier byte has claimed is taken. A second byte
      // with the same character would not survive the way back, so it becomes a hole.
      if (U_SUCCESS(err) && n == 1 && !U16_IS_SURROGATE(out[0]) &&
          out[0] != 0xFFFD && !used[out[0]])
        c = out[0];
    }
    d.ToWide[b] = c;
    if (c != kNone) used[c] = true;
  }
  // Give every hole a character of its own so that all bytes round-trip.
  for (int b = 0x80; b < 256; ++b) {
    if (d.ToWide[b] != kNone) continue;
    // A hole at 0x81 becomes U+0081, or U+F781 if that character is taken; a hole at 0xA5 goes
    // straight to the private use area as U+F7A5.
    char16_t c = b < 0xA0 ? static_cast<char16_t>(b)
                          : static_cast<char16_t>(0xF700 + b);
    if (used[c]) c = static_cast<char16_t>(0xF700 + b);
    d.ToWide[b] = c;
    used[c] = true;
  }
  // The fill comes first, so that the loop below overwrites '?' only for characters that have a
  // byte.
  d.FromWide.assign(0x10000, static_cast<uint8_t>('?'));
  for (int b = 0; b < 256; ++b) d.FromWide[d.ToWide[b]] = static_cast<uint8_t>(b);
}

// Opens a converter just to read the page's properties and closes it again; conversions use the
// ones from ThreadConverter. Answers null when ICU has no converter of that name, which GetData
// passes on as an unsupported page.
std::unique_ptr<TCodePageData> BuildData(const TCodePageDef& def) {
  auto d = std::make_unique<TCodePageData>();
  d->Def = &def;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(def.IcuName, &err);
  if (U_FAILURE(err)) return nullptr;
  switch (def.Kind) {
    case TCpKind::SingleByte:
      BuildSingleByte(*d, conv);
      break;
    case TCpKind::MultiByte: {
      d->MaxCharSize = static_cast<uint32_t>(ucnv_getMaxCharSize(conv));
      UBool starters[256] = {};
      err = U_ZERO_ERROR;
      ucnv_getStarters(conv, starters, &err);
      // If ICU cannot report the starters, no byte counts as a lead byte and every character
      // measures one byte.
      for (int b = 0; b < 256; ++b) d->Lead[b] = U_SUCCESS(err) && starters[b];
      // Windows' Japanese code page answers undecodable bytes with the
      // katakana middle dot; the others with '?'.
      d->UnicodeDefault = def.CodePage == 932 ? u'\u30FB' : u'?';
      break;
    }
    case TCpKind::Utf8:
      d->MaxCharSize = 4;
      d->UnicodeDefault = u'\uFFFD';
      // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would lie beyond
      // U+10FFFF.
      for (int b = 0xC2; b <= 0xF4; ++b) d->Lead[b] = true;
      break;
  }
  ucnv_close(conv);
  return d;
}

// Looks in three places, cheapest first: this thread's last two pages, the published pointers,
// then call_once, which builds the tables. The tables are never replaced, so callers may keep the
// pointer and converters may be matched by its address. Null means an unknown number or a page ICU
// could not open.
const TCodePageData* GetData(uint32_t codePage) {
  // Resolved on each call, so a changed default code page takes effect at once; the caches below
  // hold resolved numbers only.
  const uint32_t resolved = ResolveCodePage(codePage);
  // Asked for on every conversion, mostly for one of the two code pages
  // asked for last (text read in one and stored in another).
  struct TRecent {
    uint32_t CodePage = 0;
    const TCodePageData* Data = nullptr;
  };
  thread_local std::array<TRecent, 2> recent;
  for (const TRecent& entry : recent)
    if (entry.Data && entry.CodePage == resolved) return entry.Data;
  const TCodePageDef* def = FindDef(resolved);
  if (!def) return nullptr;
  const size_t index = static_cast<size_t>(def - kCodePages);
  // If the build throws, the flag stays open and the next caller tries again; a null result is
  // final.
  static std::array<std::once_flag, kCodePageCount> once;
  static std::array<std::unique_ptr<TCodePageData>, kCodePageCount> data;
  // Asked for on every conversion: once built, the tables are found
  // without call_once's own round.
  static std::array<std::atomic<const TCodePageData*>, kCodePageCount> built;
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // tables.
  const TCodePageData* known = built[index].load(std::memory_order_acquire);
  if (!known) {
    std::call_once(once[index], [&] { data[index] = BuildData(*def); });
    known = data[index].get();
    built[index].store(known, std::memory_order_release);
  }
  // The newest entry goes first and the older one drops out, so alternating between two pages hits
  // both. A null entry never matches.
  recent[1] = recent[0];
  recent[0] = {resolved, known};
  return known;
}

// True when every byte is below 0x80.
bool IsAscii(std::string_view text) noexcept {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t block;
    std::memcpy(&block, in + i, sizeof block);
    // The mask picks the top bit of each of the eight bytes, so a single test covers the block.
    if (block & 0x8080808080808080u) return false;
  }
  for (; i < n; ++i)
    if (in[i] & 0x80) return false;
  return true;
}

// Substitutes the code page's Unicode default character for bytes that do
// not decode.
void ToWideSubstitute(const void* context, UConverterToUnicodeArgs* args,
                      const char*, int32_t, UConverterCallbackReason reason,
                      UErrorCode* err) {
  // The reasons above this one announce a reset, close or clone of the converter and carry no
  // bytes to replace.
  if (reason > UCNV_IRREGULAR) return;
  const auto* d = static_cast<const TCodePageData*>(context);
  *err = U_ZERO_ERROR;
  // With the error cleared, the conversion goes on after the bad bytes instead of stopping.
  const UChar c = d->UnicodeDefault;
  ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
}

// ICU converters are not thread-safe: each thread keeps its own.
class TThreadConverters {
public:
  ~TThreadConverters() {
    for (auto& e : FItems) ucnv_close(e.Conv);
  }
  // Searches by the address of the tables and opens a converter on first use. The list keeps
  // ownership, and the result is shared by all conversions of that page on this thread.
  UConverter* Get(const TCodePageData& d) {
    for (auto& e : FItems)
      if (e.Data == &d) {
        // Drops any state left by an earlier conversion that stopped halfway.
        ucnv_reset(e.Conv);
        return e.Conv;
      }
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(d.Def->IcuName, &err);
    if (U_FAILURE(err)) throw EConvertError("ICU converter unavailable");
    // The converter keeps this address as callback context, so the tables must outlive it.
    ucnv_setToUCallBack(conv, ToWideSubstitute, &d, nullptr, nullptr, &err);
    // UTF-8 can encode every code point, so it keeps ICU's own replacement for unpaired
    // surrogates; the other pages write '?'.
    if (d.Def->Kind != TCpKind::Utf8) {
      ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr,
                            nullptr, nullptr, &err);
      ucnv_setSubstChars(conv, "?", 1, &err);
    }
    ucnv_setFallback(conv, false);
    // One check is enough for all the settings above, because ICU calls do nothing once the error
    // is set. The converter is not in the list yet and has to be closed here.
    if (U_FAILURE(err)) {
      ucnv_close(conv);
      throw EConvertError("ICU converter unavailable");
    }
    FItems.push_back({&d, conv});
    return conv;
  }

private:
  struct TItem {
    const TCodePageData* Data;
    UConverter* Conv;
  };
  std::vector<TItem> FItems;
};

UConverter* ThreadConverter(const TCodePageData& d) {
  thread_local TThreadConverters converters;
  return converters.Get(d);
}

// ICU takes int32_t lengths. The limit of 536870911 leaves room for four output bytes per unit,
// 2147483644 in all. Longer text raises std::length_error instead of setting errno.
int32_t CheckedLength(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX) / 4)
    throw std::length_error("text too long to convert");
  return static_cast<int32_t>(n);
}

std::atomic<uint32_t> gDefaultCodePage{1252};

}  // namespace

uint32_t GetDefaultCodePage() noexcept { return gDefaultCodePage.load(); }

bool SetDefaultCodePage(uint32_t codePage) noexcept {
  // Placeholders are refused because ResolveCodePage answers the default without resolving it
  // again. After a refusal the old default stays.
  if (codePage <= CP_THREAD_ACP || !FindDef(codePage)) return false;
  gDefaultCodePage.store(codePage);
  return true;
}

// Other numbers pass through unchecked; whether they are supported is decided by FindDef.
uint32_t ResolveCodePage(uint32_t codePage) noexcept {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return GetDefaultCodePage();
    case CP_OEMCP:
      return GetLocaleOemCodePage(GetDefaultLocale());
    case CP_MACCP:
      return 10000;
    default:
      return codePage;
  }
}

bool IsValidCodePage(uint32_t codePage) noexcept {
  // Consults the table only, so GetData can still answer null if ICU lacks the converter.
  return FindDef(ResolveCodePage(codePage)) != nullptr;
}

bool GetCodePageInfo(uint32_t codePage, TCodePageInfo& info) {
  const TCodePageData* d = GetData(codePage);
  if (!d) {
    errno = EINVAL;
    return false;
  }
  info.CodePage = d->Def->CodePage;
  info.MaxCharSize = d->MaxCharSize;
  info.DefaultChar = '?';
  info.UnicodeDefaultChar = d->UnicodeDefault;
  // Gives, for example, "1252  (ANSI - Latin I)", with two blanks before the bracket.
  info.Name = std::to_string(d->Def->CodePage) + "  (" + d->Def->Name + ")";
  return true;
}

std::vector<uint32_t> GetSupportedCodePages() {
  std::vector<uint32_t> result;
  result.reserve(kCodePageCount);
  for (const auto& def : kCodePages) result.push_back(def.CodePage);
  return result;
}

bool MultiByteToWide(uint32_t codePage, std::string_view source,
                     std::u16string& dest) {
  // A character never takes fewer bytes than its UTF-16 units, and each
  // undecodable byte yields one unit.
  dest.resize(source.size());
  size_t n = 0;
  const bool ok = MultiByteToWideChars(codePage, source, dest.data(), dest.size(), n);
  // On failure the count is 0, so the caller gets an empty string.
  dest.resize(n);
  return ok;
}

// Every failure leaves count at 0 and sets errno: EINVAL for an unsupported page, ERANGE for a
// short buffer, EILSEQ for other ICU errors. Bytes that do not decode are replaced, not reported.
bool MultiByteToWideChars(uint32_t codePage, std::string_view source, char16_t* dest,
                          size_t capacity, size_t& count) {
  count = 0;
  const TCodePageData* d = GetData(codePage);
  if (!d) {
    errno = EINVAL;
    return false;
  }
  if (source.empty()) return true;
  if (d->Def->Kind == TCpKind::SingleByte) {
    // One byte gives exactly one unit, so this single check covers all the block writes below.
    if (capacity < source.size()) {
      errno = ERANGE;
      return false;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(source.data());
    const size_t n = source.size();
    size_t i = 0;
    // Bytes below 0x80 stand for themselves in every single-byte table:
    // blocks of those are widened without the table.
    const auto widenEight = [&](size_t at) {
      if (!WidenAsciiEight(in + at, dest + at))
        for (size_t k = at; k < at + 8; ++k) dest[k] = d->ToWide[in[k]];
    };
    for (; i + 16 <= n; i += 16)
      if (!WidenAsciiSixteen(in + i, dest + i))
        for (size_t k = i; k < i + 16; ++k) dest[k] = d->ToWide[in[k]];
    for (; i + 8 <= n; i += 8) widenEight(i);
    // The rest as the last eight bytes of the text: the units this widens
    // again come out as they did.
    if (i < n && n >= 8) {
      // With 29 bytes, the loops above stop at 24 and this step widens bytes 21 to 28.
      widenEight(n - 8);
      i = n;
    }
    // Only texts shorter than eight bytes get here with anything left to do.
    if (i + 4 <= n) {
      uint32_t block;
      std::memcpy(&block, in + i, sizeof block);
      if (!(block & 0x80808080u)) {
        for (size_t k = i; k < i + 4; ++k) dest[k] = in[k];
        i += 4;
      }
    }
    for (; i < n; ++i) dest[i] = d->ToWide[in[i]];
    count = n;
    return true;
  }
  // Every ASCII byte is a character of its own in UTF-8: no converter.
  if (d->Def->Kind == TCpKind::Utf8 && IsAscii(source)) {
    if (capacity < source.size()) {
      errno = ERANGE;
      return false;
    }
    for (size_t i = 0; i < source.size(); ++i) dest[i] = static_cast<uint8_t>(source[i]);
    count = source.size();
    return true;
  }
  UConverter* conv = ThreadConverter(*d);
  const int32_t len = CheckedLength(source.size());
  const int32_t cap = static_cast<int32_t>(std::min<size_t>(capacity, INT32_MAX));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(conv, dest, cap, source.data(), len, &err);
  // A buffer filled to the last unit gives just a warning about the missing terminator, and that
  // passes as success.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    errno = ERANGE;
    return false;
  }
  if (U_FAILURE(err)) {
    errno = EILSEQ;
    return false;
  }
  count = static_cast<size_t>(n);
  return true;
}

bool WideToMultiByte(uint32_t codePage, std::u16string_view source,
                     std::string& dest) {
  dest.clear();
  const TCodePageData* d = GetData(codePage);
  if (!d) {
    errno = EINVAL;
    return false;
  }
  // Worst case plus one byte where ICU can put its terminator: 10 units to UTF-8 reserve 41 bytes.
  // The final resize cuts the rest off.
  dest.resize(source.size() * d->MaxCharSize + 1);
  size_t n = 0;
  const bool ok = WideToMultiByteChars(codePage, source, dest.data(), dest.size(), n);
  dest.resize(n);
  return ok;
}

namespace {

// The units of Source's first run below 0x80 written into Dest as bytes of
// the same values; answers the run's length.
size_t AsciiUnitsNarrowed(std::u16string_view source, char* dest) {
  const size_t n = source.size();
  size_t i = 0;
#if defined(__SSE2__)
  // These bits are set only in units of 0x80 and above.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const auto narrowEight = [&](size_t at) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source.data() + at));
    // Each unit that is zero under the mask compares as two 0xFF bytes, so all 16 mask bits are
    // set only if all eight units are ASCII.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xFFFF)
      return false;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + at), _mm_packus_epi16(units, units));
    return true;
  };
  // A block that fails leaves i + 8 <= n, which keeps the tail step below from narrowing units
  // beyond the run.
  for (; i + 8 <= n; i += 8)
    if (!narrowEight(i)) break;
  // The rest as the last eight units: those narrowed again come out as
  // they did.
  if (i < n && i + 8 > n && n >= 8 && narrowEight(n - 8)) return n;
#endif
  // Finds the exact end of the run, and does all the work for short texts or without SSE2.
  for (; i < n && source[i] < 0x80; ++i) dest[i] = static_cast<char>(source[i]);
  return i;
}

}  // namespace

bool WideToMultiByteChars(uint32_t codePage, std::u16string_view source, char* dest,
                          size_t capacity, size_t& count) {
  count = 0;
  const TCodePageData* d = GetData(codePage);
  if (!d) {
    errno = EINVAL;
    return false;
  }
  if (source.empty()) return true;
  if (d->Def->Kind == TCpKind::SingleByte) {
    // Units below 0x80 are their own bytes in every single-byte table: the
    // text's first run of those is narrowed without the tables, while it
    // fits.
    size_t i = AsciiUnitsNarrowed(source.substr(0, std::min(source.size(), capacity)), dest);
    // Counts bytes written while i counts units read; the two part after a surrogate pair.
    size_t n = i;
    for (; i < source.size(); ++i, ++n) {
      // Checked before each write. The buffer may already be partly filled, but count still says
      // 0.
      if (n >= capacity) {
        errno = ERANGE;
        return false;
      }
      const char16_t c = source[i];
      // A lone surrogate fails this test and becomes '?' through the table, as no byte maps to it.
      if (U16_IS_LEAD(c) && i + 1 < source.size() && U16_IS_TRAIL(source[i + 1])) {
        dest[n] = '?';  // one code point, one replacement
        ++i;
        continue;
      }
      // In code page 1252 the euro sign U+20AC finds 0x80; a character the page lacks finds '?'.
      const uint8_t b = d->FromWide[c];
      dest[n] = d->ToWide[b] == c ? static_cast<char>(b) : '?';
    }
    count = n;
    return true;
  }
  UConverter* conv = ThreadConverter(*d);
  const int32_t len = CheckedLength(source.size());
  const int32_t cap = static_cast<int32_t>(std::min<size_t>(capacity, INT32_MAX));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(conv, dest, cap, source.data(), len, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    errno = ERANGE;
    return false;
  }
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
    errno = EILSEQ;
    return false;
  }
  count = static_cast<size_t>(n);
  return true;
}

// Never answers 0, not even for empty text or an unsupported page, so a loop stepping by the
// result always moves on.
size_t CodePageCharLength(uint32_t codePage, std::string_view text) noexcept {
  if (text.empty()) return 1;
  const TCodePageData* d = nullptr;
  try {
    d = GetData(codePage);
  } catch (...) {
    return 1;
  }
  if (!d || d->Def->Kind == TCpKind::SingleByte) return 1;
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (!d->Lead[b0]) return 1;
  size_t n = 2;
  if (d->Def->Kind == TCpKind::Utf8) {
    // The bytes E3 81 82 measure 3, but E3 81 at the end of the text measures 1.
    n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // A broken sequence counts its lead byte alone.
    for (size_t i = 1; i < n; ++i)
      if (i >= text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80)
        return 1;
    return n;
  }
  if (d->Def->CodePage == 54936 && text.size() >= 2) {
    const auto b1 = static_cast<uint8_t>(text[1]);
    // In GB18030 a second byte from 0x30 to 0x39 marks a four-byte character: 81 30 81 30 measures
    // 4.
    if (b1 >= 0x30 && b1 <= 0x39) n = 4;
  }
  // A lead byte at the very end of the text counts as one byte.
  return std::min(n, text.size());
}

// Answers the longest prefix within maxBytes that does not split a character, provided the text
// starts on a character boundary. In UTF-8 the bytes 61 C3 A9 with a limit of 2 give 1.
size_t CodePageCharBoundary(uint32_t codePage, std::string_view text,
                            size_t maxBytes) noexcept {
  const size_t limit = std::min(maxBytes, text.size());
  // Every character of a single-byte code page is one byte: no walk.
  const TCodePageData* d = nullptr;
  try {
    d = GetData(codePage);
  } catch (...) {
  }
  if (!d || d->Def->Kind == TCpKind::SingleByte) return limit;
  size_t pos = 0;
  while (pos < limit) {
    // Passes the text beyond the limit too, so that a character crossing the limit shows its full
    // length and ends the walk.
    const size_t n = CodePageCharLength(codePage, text.substr(pos));
    if (pos + n > limit) break;
    pos += n;
  }
  return pos;
}

bool IsLeadByte(uint32_t codePage, uint8_t byte) noexcept {
  try {
    const TCodePageData* d = GetData(codePage);
    // Judges the byte alone: in some multi-byte pages the same value can also be a trail byte, so
    // the caller must know it stands at the start of a character.
    return d && d->Def->Kind != TCpKind::SingleByte && d->Lead[byte];
  } catch (...) {
    return false;
  }
}

// The message shows the number as passed in, before it is resolved.
std::u16string AnsiToWide(std::string_view text, uint32_t codePage) {
  std::u16string result;
  if (!MultiByteToWide(codePage, text, result))
    throw EConvertError("Code page " + std::to_string(codePage) +
                        " is not supported");
  return result;
}

// Characters the page cannot hold do not raise; they are replaced in the result.
std::string WideToAnsi(std::u16string_view text, uint32_t codePage) {
  std::string result;
  if (!WideToMultiByte(codePage, text, result))
    throw EConvertError("Code page " + std::to_string(codePage) +
                        " is not supported");
  return result;
}

std::u16string Utf8ToWide(std::string_view text) {
  return AnsiToWide(text, CP_UTF8);
}

std::string WideToUtf8(std::u16string_view text) {
  return WideToAnsi(text, CP_UTF8);
}

std::string AnsiToUtf8(std::string_view text, uint32_t codePage) {
  // UTF-16 is the middle step, so bytes that do not decode arrive in the UTF-8 text as the encoded
  // default character of the source page.
  return WideToUtf8(AnsiToWide(text, codePage));
}

std::string Utf8ToAnsi(std::string_view text, uint32_t codePage) {
  // Replacement can happen twice: malformed UTF-8 becomes U+FFFD first, which turns into '?' if
  // the target page lacks it.
  return WideToAnsi(Utf8ToWide(text), codePage);
}

}  // namespace nx
