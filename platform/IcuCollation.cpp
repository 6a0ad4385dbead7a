/*
 * Compares, keys and maps UTF-16 text through ICU under Windows-style locale numbers and flags. A
 * comparison takes a cached comparer, tries a digit shortcut, folds width and kana, then asks a
 * shared collator, with hyphen counts and kana or width marks settling ties. Sort keys lay the
 * same decisions out as bytes, so both paths have to change together. Collators and comparers stay
 * in process-wide maps filled under a mutex, which lets threads keep raw pointers to them in lists
 * of their own. Case, script and fold mappings are separate and do not touch the collators.
 */
#include "IcuCollation.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "IcuCodePages.h"
#include "SysUtils.h"

namespace nx {

// The collator behind a comparer.
struct TIcuCollator {
  // Not owned: it points into the shared map of GetCollator, whose entries are not removed while
  // the program runs.
  const icu::Collator* Collator = nullptr;
};

namespace {

// The flags that MakeCollator reads. The kana and width flags are handled by folding and marks
// instead, so texts compared with or without them share one collator.
constexpr uint32_t kCollatorFlags =
    NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS;

// ICU takes lengths as int32_t and reads -1 as "NUL-terminated", so an oversized length has to
// throw rather than wrap.
int32_t Len32(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX))
    throw std::length_error("text too long to compare");
  return static_cast<int32_t>(n);
}

icu::UnicodeString ToIcu(std::u16string_view s) {
  return icu::UnicodeString(s.data(), Len32(s.size()));
}

std::u16string FromIcu(const icu::UnicodeString& s) {
  // The length is passed because ICU does not promise a terminating NUL in its buffer.
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// The known locale a comparison uses: unknown ones fall back to the root.
LCID CollationLocale(LCID locale) noexcept {
  const LCID l = ConvertDefaultLocale(locale);
  return IsValidLocale(l) ? l : LOCALE_INVARIANT;
}

icu::Locale IcuLocale(LCID locale) {
  std::string name;
  if (!GetLocaleIcuName(locale, name) || name.empty())
    return icu::Locale::getRoot();
  return icu::Locale(name.c_str());
}

// Turns the flags into ICU strength: tertiary by default, secondary to drop case, primary to drop
// accents. A locale that ICU cannot open gets the root collator, and an exception follows only if
// that or the setup fails too.
std::unique_ptr<icu::Collator> MakeCollator(LCID locale, uint32_t flags) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(
      icu::Collator::createInstance(IcuLocale(locale), err));
  if (U_FAILURE(err) || !c) {
    // ICU calls do nothing while the error code holds a failure, so it has to be cleared before
    // the second attempt.
    err = U_ZERO_ERROR;
    c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), err));
    if (U_FAILURE(err) || !c) throw EConvertError("ICU collation unavailable");
  }
  // With normalization on, canonically equivalent texts compare equal even when their combining
  // marks come in different orders.
  c->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, err);
  if (flags & NORM_IGNORENONSPACE) {
    // Primary strength drops case along with accents, so the case level below has to bring case
    // back when only accents are ignored.
    c->setStrength(icu::Collator::PRIMARY);
    // Accents go, case stays unless it is ignored as well.
    if (!(flags & NORM_IGNORECASE)) c->setAttribute(UCOL_CASE_LEVEL, UCOL_ON, err);
  } else if (flags & NORM_IGNORECASE) {
    c->setStrength(icu::Collator::SECONDARY);
  } else {
    c->setStrength(icu::Collator::TERTIARY);
  }
  if (flags & NORM_IGNORESYMBOLS) {
    // Blanks, punctuation, symbols and currency signs weigh nothing below
    // the quaternary level, which is never compared.
    c->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, err);
    // Shifting alone covers blanks and punctuation by default. Raising the limit to currency adds
    // the general symbols and currency signs.
    c->setMaxVariable(UCOL_REORDER_CODE_CURRENCY, err);
  }
  // One check covers all the setters above, since a failure stays in the error code and turns the
  // later calls into no-ops.
  if (U_FAILURE(err)) throw EConvertError("ICU collation unavailable");
  return c;
}

// Looks first in the thread's own list, which needs no lock, then in the shared map. Whatever is
// found or built there is remembered in the list, so a thread takes the lock once per key.
const icu::Collator& GetCollator(LCID locale, uint32_t flags) {
  // The locale sits above the low eight bits and the collator flags within them: locale 0x0409
  // gives 0x40900 plus the flag bits. A flag added to kCollatorFlags must fit in those eight bits,
  // because the locale is recovered below by shifting.
  const uint64_t key =
      (static_cast<uint64_t>(CollationLocale(locale)) << 8) | (flags & kCollatorFlags);
  thread_local std::vector<std::pair<uint64_t, const icu::Collator*>> mine;
  for (const auto& [k, c] : mine)
    if (k == key) return *c;
  static std::mutex lock;
  static std::map<uint64_t, std::unique_ptr<const icu::Collator>> shared;
  const icu::Collator* result;
  {
    std::lock_guard guard(lock);
    auto& slot = shared[key];
    // Built under the lock, so threads that ask for the same key at once share one collator. If
    // building throws, the slot stays null and the next call tries again.
    if (!slot) slot = MakeCollator(static_cast<LCID>(key >> 8), flags);
    result = slot.get();
  }
  mine.emplace_back(key, result);
  return *result;
}

const icu::Normalizer2& Nfkc() {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err) || !n) throw EConvertError("ICU normalization unavailable");
  // The instance is a singleton owned by ICU and must not be deleted.
  return *n;
}

// The ideographic space and the block of halfwidth and fullwidth forms.
bool IsWidthChar(char16_t c) { return c == 0x3000 || (c >= 0xFF00 && c <= 0xFFEF); }

bool IsCompatZoneChar(char16_t c) {
  return (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFEFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// NFKC applied to each run of the characters chosen by Pick, the rest
// left alone.
template <class TPick>
std::u16string FoldRuns(std::u16string_view s, TPick pick) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!pick(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    // The whole run is normalized at once so that neighbours can combine: halfwidth U+FF76
    // followed by the voiced mark U+FF9E becomes the single U+30AC. Unit by unit, the mark would
    // stay separate.
    size_t j = i;
    while (j < s.size() && pick(s[j])) ++j;
    UErrorCode err = U_ZERO_ERROR;
    const icu::UnicodeString run =
        Nfkc().normalize(ToIcu(s.substr(i, j - i)), err);
    // A run that ICU cannot normalize is kept as it was.
    out += U_SUCCESS(err) ? FromIcu(run) : std::u16string(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsKatakana(char16_t c) {
  // Covers just the katakana that have a hiragana partner exactly 0x60 lower, such as U+30A2 and
  // U+3042. The long vowel mark U+30FC has none and is left out, and halfwidth katakana are not
  // matched either.
  return (c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE;
}
bool IsHiragana(char16_t c) {
  return (c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E;
}

void ToHiragana(std::u16string& s) {
  for (auto& c : s)
    if (IsKatakana(c)) c = static_cast<char16_t>(c - 0x60);
}
void ToKatakana(std::u16string& s) {
  for (auto& c : s)
    if (IsHiragana(c)) c = static_cast<char16_t>(c + 0x60);
}

bool IsWordSortIgnored(char16_t c) { return c == u'-' || c == u'\''; }

template <class TPred>
bool AnyOf(std::u16string_view s, TPred pred) {
  for (char16_t c : s)
    if (pred(c)) return true;
  return false;
}

// Ignored symbols include the hyphen and the apostrophe anyway.
bool IsWordSort(uint32_t flags) {
  // Word sort is the default. It sets hyphens and apostrophes aside at first, and either of these
  // flags turns that off.
  return !(flags & (SORT_STRINGSORT | NORM_IGNORESYMBOLS));
}

size_t CountWordSortIgnored(std::u16string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), IsWordSortIgnored));
}

// Kana type and width tell apart texts the collator finds equal, unless
// the flags ignore them: hiragana before katakana, normal before wide or
// narrow forms.
std::vector<uint8_t> TypeMarks(std::u16string_view s, uint32_t flags) {
  // Characters without a mark add nothing, so positions are not recorded: U+3042, U+0041, U+FF21
  // gives 1, 3. Halfwidth katakana count as width forms (3), not as katakana (2). NextTypeMark
  // must yield the same sequence, or sort keys would disagree with comparisons.
  std::vector<uint8_t> marks;
  for (char16_t c : s) {
    if (!(flags & NORM_IGNOREKANATYPE) && (IsHiragana(c) || IsKatakana(c)))
      marks.push_back(IsKatakana(c) ? 2 : 1);
    else if (!(flags & NORM_IGNOREWIDTH) && IsWidthChar(c))
      marks.push_back(3);
  }
  return marks;
}

int CollatorCompare(const icu::Collator& c, std::u16string_view a, std::u16string_view b) {
  UErrorCode err = U_ZERO_ERROR;
  const UCollationResult r =
      c.compare(a.data(), Len32(a.size()), b.data(), Len32(b.size()), err);
  if (U_FAILURE(err)) throw EConvertError("ICU collation failed");
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void AppendSortKey(const icu::Collator& c, std::u16string_view s,
                   std::vector<uint8_t>& out) {
  const int32_t len = Len32(s.size());
  const size_t start = out.size();
  // A first guess that usually spares the second call: 10 units get 56 bytes.
  out.resize(start + s.size() * 4 + 16);
  int32_t n = c.getSortKey(s.data(), len, out.data() + start,
                           static_cast<int32_t>(out.size() - start));
  // getSortKey returns the size it needs even when the buffer is too small, so the second call has
  // exact room.
  if (static_cast<size_t>(n) > out.size() - start) {
    out.resize(start + static_cast<size_t>(n));
    n = c.getSortKey(s.data(), len, out.data() + start, n);
  }
  // Drops the unused tail but keeps the terminating zero, which GetSortKey needs between parts.
  out.resize(start + static_cast<size_t>(n));
}

// Text held on the stack while it fits, else on the heap.
class TUnits {
public:
  // The memory is uninitialized on the stack path. Asking again for the same size returns the same
  // buffer with its contents intact, which FoldInto depends on. Views into it last no longer than
  // this object.
  char16_t* Get(size_t n) {
    if (n <= TCollationComparer::InlineChars) return FInline;
    FHeap.resize(n);
    return FHeap.data();
  }

private:
  char16_t FInline[TCollationComparer::InlineChars];
  std::u16string FHeap;
};

// Kana type and width folded as the flags ask, into Buf when the text has
// to change. Width folding goes through the normaliser and may allocate.
std::u16string_view FoldInto(std::u16string_view s, uint32_t flags, TUnits& buf) {
  // Width goes first because halfwidth katakana become ordinary katakana here, and only then can
  // the kana step reach them: U+FF71 becomes U+30A2, then U+3042.
  if ((flags & NORM_IGNOREWIDTH) && AnyOf(s, IsWidthChar)) {
    const std::u16string folded = FoldRuns(s, IsWidthChar);
    char16_t* p = buf.Get(folded.size());
    std::copy(folded.begin(), folded.end(), p);
    s = std::u16string_view(p, folded.size());
  }
  if ((flags & NORM_IGNOREKANATYPE) && AnyOf(s, IsKatakana)) {
    char16_t* p = buf.Get(s.size());
    // After width folding the text already lies in this buffer, so there is nothing to copy.
    if (p != s.data()) std::copy(s.begin(), s.end(), p);
    for (size_t i = 0; i < s.size(); ++i)
      if (IsKatakana(p[i])) p[i] = static_cast<char16_t>(p[i] - 0x60);
    s = std::u16string_view(p, s.size());
  }
  return s;
}

std::u16string_view StripWordSortIgnored(std::u16string_view s, TUnits& buf) {
  // Removing characters cannot lengthen the text, so the source size is enough room.
  char16_t* p = buf.Get(s.size());
  size_t n = 0;
  for (char16_t c : s)
    if (!IsWordSortIgnored(c)) p[n++] = c;
  return std::u16string_view(p, n);
}

// The next kana-type or width mark of S from I on (see TypeMarks); 0 at
// the end.
uint8_t NextTypeMark(std::u16string_view s, size_t& i, uint32_t flags) {
  while (i < s.size()) {
    const char16_t c = s[i++];
    if (!(flags & NORM_IGNOREKANATYPE) && (IsHiragana(c) || IsKatakana(c)))
      return IsKatakana(c) ? 2 : 1;
    if (!(flags & NORM_IGNOREWIDTH) && IsWidthChar(c)) return 3;
  }
  return 0;
}

// The marks of TypeMarks compared in order, a shorter run first.
int CompareTypeMarks(std::u16string_view s1, std::u16string_view s2, uint32_t flags) {
  size_t i = 0, j = 0;
  for (;;) {
    const uint8_t m1 = NextTypeMark(s1, i, flags), m2 = NextTypeMark(s2, j, flags);
    // The end mark 0 is below every real one, so marks 1 against 1, 2 differ in the second round
    // as 0 against 2 and the shorter run comes first.
    if (m1 != m2) return m1 < m2 ? -1 : 1;
    if (m1 == 0) return 0;
  }
}

// 8-bit text as UTF-16 in Buf; text of an unknown code page reads as empty.
std::u16string_view Widen(uint32_t codePage, std::string_view s, TUnits& buf) {
  char16_t* p = buf.Get(s.size());
  size_t n = 0;
  if (!MultiByteToWideChars(codePage, s, p, s.size(), n)) n = 0;
  return std::u16string_view(p, n);
}

// --- transliterators (not safe to share without a lock) ---------------------

class TGuardedTransliterator {
public:
  // The pointer is kept, not the text, so the identifier must outlive the object; the string
  // literals used below do. The ICU object itself is not built until the first Apply.
  explicit TGuardedTransliterator(const char16_t* id) : FId(id) {}
  std::u16string Apply(std::u16string_view s) {
    // Held through both the creation and the conversion, since all threads use the same
    // transliterator.
    std::lock_guard guard(FLock);
    if (!FTrans) {
      UErrorCode err = U_ZERO_ERROR;
      FTrans.reset(icu::Transliterator::createInstance(icu::UnicodeString(FId),
                                                       UTRANS_FORWARD, err));
      if (U_FAILURE(err) || !FTrans)
        throw EConvertError("ICU transliteration unavailable");
    }
    icu::UnicodeString text = ToIcu(s);
    FTrans->transliterate(text);
    return FromIcu(text);
  }

private:
  const char16_t* FId;
  std::mutex FLock;
  std::unique_ptr<icu::Transliterator> FTrans;
};

std::u16string Transliterate(uint32_t which, std::u16string_view s) {
  // The first call constructs all four wrappers, but each loads its ICU rules only when it is
  // first applied.
  static TGuardedTransliterator half(u"Fullwidth-Halfwidth");
  static TGuardedTransliterator full(u"Halfwidth-Fullwidth");
  static TGuardedTransliterator simp(u"Traditional-Simplified");
  static TGuardedTransliterator trad(u"Simplified-Traditional");
  switch (which) {
    case LCMAP_HALFWIDTH: return half.Apply(s);
    case LCMAP_FULLWIDTH: return full.Apply(s);
    case LCMAP_SIMPLIFIED_CHINESE: return simp.Apply(s);
    default: return trad.Apply(s);
  }
}

template <class TMap>
std::u16string MapCodePoints(std::u16string_view s, TMap map) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    const UChar32 m = map(c);
    if (U_IS_BMP(m)) {
      out.push_back(static_cast<char16_t>(m));
    } else {
      out.push_back(U16_LEAD(m));
      out.push_back(U16_TRAIL(m));
    }
  }
  return out;
}

bool IsTurkic(LCID locale) {
  std::string name;
  if (!GetLocaleIcuName(locale, name)) return false;
  return name.rfind("tr", 0) == 0 || name.rfind("az", 0) == 0;
}

void MapCase(LCID locale, uint32_t flags, std::u16string& s) {
  // LCMAP_TITLECASE combines the lower and upper case bits, so masking with it tells the three
  // kinds apart.
  const uint32_t kind = flags & LCMAP_TITLECASE;
  if (kind == LCMAP_TITLECASE) {
    icu::UnicodeString text = ToIcu(s);
    // Without a break iterator, ICU finds the word starts with its own for the locale. Unlike the
    // mappings below, title casing may change the length of the text.
    text.toTitle(nullptr, IcuLocale(CollationLocale(locale)));
    s = FromIcu(text);
    return;
  }
  const bool upper = kind == LCMAP_UPPERCASE;
  const bool turkic = (flags & LCMAP_LINGUISTIC_CASING) && IsTurkic(locale);
  // Simple mapping, one code point for one, so sharp s stays as it is in upper case.
  s = MapCodePoints(s, [&](UChar32 c) -> UChar32 {
    if (turkic) {
      if (upper && c == U'i') return 0x0130;
      if (!upper && c == U'I') return 0x0131;
    }
    return upper ? u_toupper(c) : u_tolower(c);
  });
}

// Simple case mapping of the first 256 code units, which most text stays
// within; filled from ICU so that it cannot disagree with MapCase.
struct TLatin1Case {
  char16_t Lower[256];
  char16_t Upper[256];
};

const TLatin1Case& Latin1Case() {
  static const TLatin1Case table = [] {
    TLatin1Case t{};
    for (UChar32 c = 0; c < 256; ++c) {
      t.Lower[c] = static_cast<char16_t>(u_tolower(c));
      // Upper case can leave the first 256 units, as U+00B5 does for U+039C, so the entries are 16
      // bits wide.
      t.Upper[c] = static_cast<char16_t>(u_toupper(c));
    }
    return t;
  }();
  return table;
}

// MapCase for lower or upper case straight into DEST, unit by unit. False
// (DEST undefined) for text with surrogates or a mapping outside the BMP,
// which MapCase handles by code point.
bool MapCaseWithinBmp(LCID locale, uint32_t flags, std::u16string_view s,
                      std::u16string& dest) {
  // Anything but upper counts as lower here, so callers must not pass title case.
  const bool upper = (flags & LCMAP_TITLECASE) == LCMAP_UPPERCASE;
  const char16_t* table = upper ? Latin1Case().Upper : Latin1Case().Lower;
  // Turkic linguistic casing differs only for this unit (none when 0x100).
  char16_t turkicFrom = 0x100;
  if ((flags & LCMAP_LINGUISTIC_CASING) && IsTurkic(locale)) turkicFrom = upper ? u'i' : u'I';
  const char16_t turkicTo = upper ? 0x0130 : 0x0131;
  // One unit in gives one unit out, so the unchecked writes through the pointer stay within this
  // size.
  dest.resize(s.size());
  char16_t* out = dest.data();
  for (const char16_t c : s) {
    if (c < 0x100) {
      *out++ = c == turkicFrom ? turkicTo : table[c];
      continue;
    }
    if (U16_IS_SURROGATE(c)) return false;
    const UChar32 m = upper ? u_toupper(c) : u_tolower(c);
    if (!U_IS_BMP(m)) return false;
    *out++ = static_cast<char16_t>(m);
  }
  return true;
}

constexpr uint32_t kMapFlags =
    LCMAP_TITLECASE | LCMAP_SORTKEY | LCMAP_BYTEREV | LCMAP_HIRAGANA |
    LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH | LCMAP_LINGUISTIC_CASING |
    LCMAP_SIMPLIFIED_CHINESE | LCMAP_TRADITIONAL_CHINESE;

bool Both(uint32_t flags, uint32_t a, uint32_t b) {
  return (flags & a) && (flags & b);
}

bool ValidMapFlags(uint32_t flags) {
  // LCMAP_SORTKEY is a known flag but refused, since sort keys are bytes and come from GetSortKey.
  if (flags == 0 || (flags & ~kMapFlags) || (flags & LCMAP_SORTKEY)) return false;
  // Opposite conversions cannot be combined. Lower with upper case is no such conflict, because
  // together they mean title case.
  if (Both(flags, LCMAP_HIRAGANA, LCMAP_KATAKANA) ||
      Both(flags, LCMAP_HALFWIDTH, LCMAP_FULLWIDTH) ||
      Both(flags, LCMAP_SIMPLIFIED_CHINESE, LCMAP_TRADITIONAL_CHINESE))
    return false;
  // Linguistic casing only modifies a case mapping, so it means nothing without one.
  if ((flags & LCMAP_LINGUISTIC_CASING) && !(flags & LCMAP_TITLECASE)) return false;
  return true;
}

constexpr uint32_t kFoldFlags = MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE |
                                MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;

const char16_t* Ligature(UChar32 c) {
  switch (c) {
    case 0x00C6: return u"AE";
    case 0x00E6: return u"ae";
    case 0x0152: return u"OE";
    case 0x0153: return u"oe";
    case 0x0132: return u"IJ";
    case 0x0133: return u"ij";
    case 0x00DF: return u"ss";
    case 0xFB00: return u"ff";
    case 0xFB01: return u"fi";
    case 0xFB02: return u"fl";
    case 0xFB03: return u"ffi";
    case 0xFB04: return u"ffl";
    case 0xFB05: return u"st";
    case 0xFB06: return u"st";
    default: return nullptr;
  }
}

// Texts alike in ASCII up to a pair of different ASCII digits, each
// followed by ASCII or by the end, are ordered by those digits under every
// locale and flag set: no tailoring folds, contracts or reorders the ten
// digits, nor makes them ignorable, and their primary weights outrank
// whatever the rest of the texts holds. 2 where the texts have another
// shape; identical texts answer 0.
int DigitOrder(std::u16string_view s1, std::u16string_view s2) noexcept {
  // For "item2" and "item10" the first difference is at index 4, '2' against '1', with the end and
  // '0' behind them. The answer is 1, so "item10" comes first: digits are compared singly, not as
  // numbers.
  const size_t n = std::min(s1.size(), s2.size());
  size_t i = 0;
  for (; i < n && s1[i] == s2[i]; ++i)
    if (s1[i] >= 0x80) return 2;
  // When one text is a prefix of the other, the collator has to decide, since the extra characters
  // may weigh nothing.
  if (i == n) return s1.size() == s2.size() ? 0 : 2;
  const auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  // A non-ASCII character after the digit might be a combining mark that belongs to it.
  const auto asciiNext = [i](std::u16string_view s) { return i + 1 == s.size() || s[i + 1] < 0x80; };
  if (!digit(s1[i]) || !digit(s2[i]) || !asciiNext(s1) || !asciiNext(s2)) return 2;
  return s1[i] < s2[i] ? -1 : 1;
}

}  // namespace

// Returns a comparer that stays in the shared map, so callers may keep the reference. Flag bits
// outside COMPARE_FLAGS_MASK are dropped before they can split the cache.
const TCollationComparer& GetCollationComparer(LCID locale, uint32_t flags) {
  flags &= COMPARE_FLAGS_MASK;
  // The thread's list is keyed by the locale asked for once the defaults
  // are resolved: whether it is known never changes, so it is searched for
  // once per thread and not at every comparison.
  const LCID asked = ConvertDefaultLocale(locale);
  const uint64_t askedKey = (static_cast<uint64_t>(asked) << 32) | flags;
  thread_local std::vector<std::pair<uint64_t, const TCollationComparer*>> mine;
  for (const auto& [k, c] : mine)
    if (k == askedKey) return *c;
  const LCID l = CollationLocale(locale);
  // The shared key uses the locale after fallback, so all unknown locales share the root's
  // comparer although each has its own entry in the thread's list.
  const uint64_t key = (static_cast<uint64_t>(l) << 32) | flags;
  struct TEntry {
    // Declared before the comparer built from it, so that it is destroyed after it.
    TIcuCollator Collator;
    std::unique_ptr<TCollationComparer> Comparer;
  };
  static std::mutex lock;
  static std::map<uint64_t, std::unique_ptr<TEntry>> shared;
  const TCollationComparer* result;
  {
    // Fetched before the lock is taken, so building a collator does not hold up other comparers
    // and the two mutexes are not held together.
    const icu::Collator& coll = GetCollator(l, flags);
    std::lock_guard guard(lock);
    auto& slot = shared[key];
    if (!slot) {
      slot = std::make_unique<TEntry>();
      slot->Collator.Collator = &coll;
      slot->Comparer.reset(new TCollationComparer(slot->Collator, l, flags));
    }
    result = slot->Comparer.get();
  }
  mine.emplace_back(askedKey, result);
  return *result;
}

int TCollationComparer::Compare(std::u16string_view s1, std::u16string_view s2) const {
  // Settles many comparisons, identical ASCII texts among them, without folding or ICU.
  if (const int r = DigitOrder(s1, s2); r != 2) return r;
  const icu::Collator& coll = *FCollator.Collator;
  TUnits b1, b2;
  // Folding precedes the hyphen count, so with width ignored a fullwidth hyphen U+FF0D counts as
  // an ordinary one.
  s1 = FoldInto(s1, FFlags, b1);
  s2 = FoldInto(s2, FFlags, b2);
  int r = 0;
  if (IsWordSort(FFlags)) {
    const size_t n1 = CountWordSortIgnored(s1), n2 = CountWordSortIgnored(s2);
    // If neither text has a hyphen or apostrophe, stripping changes nothing and the comparison
    // further down is enough.
    if (n1 || n2) {
      TUnits w1, w2;
      r = CollatorCompare(coll, StripWordSortIgnored(s1, w1), StripWordSortIgnored(s2, w2));
      // "co-op" and "coop" are equal once stripped, and the one with fewer ignored characters
      // comes first, here "coop". With equal counts, as in "co-op" and "coo-p", the full texts
      // decide below.
      if (r == 0 && n1 != n2) r = n1 < n2 ? -1 : 1;
    }
  }
  if (r == 0) r = CollatorCompare(coll, s1, s2);
  if (r == 0) r = CompareTypeMarks(s1, s2, FFlags);
  return r;
}

int TCollationComparer::CompareAnsi(uint32_t codePage, std::string_view s1,
                                    std::string_view s2) const {
  // The buffers must live until Compare returns, since the views point into them.
  TUnits w1, w2;
  return Compare(Widen(codePage, s1, w1), Widen(codePage, s2, w2));
}

int CompareStringWide(LCID locale, uint32_t flags, std::u16string_view s1,
                      std::u16string_view s2) {
  return GetCollationComparer(locale, flags).Compare(s1, s2);
}

uint32_t CompareCodePage(LCID locale) noexcept {
  if (locale == LOCALE_NEUTRAL || locale == LOCALE_USER_DEFAULT ||
      locale == LOCALE_SYSTEM_DEFAULT)
    return GetDefaultCodePage();
  uint32_t cp = 0;
  // A locale that reports no ANSI code page, or reports 0, uses the process default.
  if (!GetLocaleAnsiCodePage(locale, cp) || cp == 0) return GetDefaultCodePage();
  return cp;
}

int CompareStringAnsi(LCID locale, uint32_t flags, std::string_view s1,
                      std::string_view s2) {
  return GetCollationComparer(locale, flags).CompareAnsi(CompareCodePage(locale), s1, s2);
}

std::vector<uint8_t> GetSortKey(LCID locale, uint32_t flags,
                                std::u16string_view s) {
  std::vector<uint8_t> key;
  GetSortKey(locale, flags, s, key);
  return key;
}

// Builds a key whose bytewise order follows Compare. Two keys are comparable only if they were
// made with the same locale and flags.
void GetSortKey(LCID locale, uint32_t flags, std::u16string_view s,
                std::vector<uint8_t>& key) {
  const icu::Collator& coll = GetCollator(locale, flags);
  TUnits buf;
  s = FoldInto(s, flags, buf);
  // The parts in the order in which CompareStringWide decides. Each ICU key
  // ends with its only zero byte, so a shorter part never runs into the
  // next one.
  key.clear();
  if (IsWordSort(flags)) {
    TUnits stripped;
    AppendSortKey(coll, StripWordSortIgnored(s, stripped), key);
    // Written for every text, even with a count of 0, so that keys keep one layout. The high byte
    // goes first to make byte order match numeric order: 1 is seven zero bytes and 01, and 256
    // ends in 01 00.
    const uint64_t n = CountWordSortIgnored(s);
    for (int shift = 56; shift >= 0; shift -= 8)
      key.push_back(static_cast<uint8_t>(n >> shift));
  }
  AppendSortKey(coll, s, key);
  // The marks come last and need no terminator: a shorter run is a prefix of the longer one and
  // sorts first.
  const std::vector<uint8_t> marks = TypeMarks(s, flags);
  key.insert(key.end(), marks.begin(), marks.end());
}

bool LCMapStringWide(LCID locale, uint32_t flags, std::u16string_view source,
                     std::u16string& dest) {
  // Cleared before the source is read, so SOURCE must not be a view of DEST.
  dest.clear();
  if (!ValidMapFlags(flags)) {
    errno = EINVAL;
    return false;
  }
  // Pure case mapping takes the quick route. When that gives up, whatever it left in DEST is
  // replaced by the result of the full path.
  const uint32_t caseOnly = flags & ~LCMAP_LINGUISTIC_CASING;
  if ((caseOnly == LCMAP_LOWERCASE || caseOnly == LCMAP_UPPERCASE) &&
      MapCaseWithinBmp(locale, flags, source, dest))
    return true;
  std::u16string s(source);
  if (flags & LCMAP_TITLECASE) MapCase(locale, flags, s);
  // Kana conversion precedes the width change because it knows only full-size kana: with katakana
  // and halfwidth both asked for, U+3042 becomes U+30A2 and then U+FF71.
  if (flags & LCMAP_HIRAGANA) ToHiragana(s);
  if (flags & LCMAP_KATAKANA) ToKatakana(s);
  if (flags & LCMAP_HALFWIDTH) s = Transliterate(LCMAP_HALFWIDTH, s);
  if (flags & LCMAP_FULLWIDTH) s = Transliterate(LCMAP_FULLWIDTH, s);
  if (flags & LCMAP_SIMPLIFIED_CHINESE) s = Transliterate(LCMAP_SIMPLIFIED_CHINESE, s);
  if (flags & LCMAP_TRADITIONAL_CHINESE) s = Transliterate(LCMAP_TRADITIONAL_CHINESE, s);
  // Must stay last, since the other steps could not recognize swapped units: U+3042 becomes
  // 0x4230.
  if (flags & LCMAP_BYTEREV)
    for (auto& c : s) c = static_cast<char16_t>((c >> 8) | (c << 8));
  dest = std::move(s);
  return true;
}

bool FoldStringWide(uint32_t flags, std::u16string_view source,
                    std::u16string& dest) {
  dest.clear();
  // Composition and decomposition exclude each other, and ligature expansion goes with neither.
  if (flags == 0 || (flags & ~kFoldFlags) ||
      Both(flags, MAP_PRECOMPOSED, MAP_COMPOSITE) ||
      ((flags & MAP_EXPAND_LIGATURES) && (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)))) {
    errno = EINVAL;
    return false;
  }
  std::u16string s(source);
  if (flags & MAP_FOLDCZONE) s = FoldRuns(s, IsCompatZoneChar);
  if (flags & MAP_FOLDDIGITS) {
    s = MapCodePoints(s, [](UChar32 c) -> UChar32 {
      if (c < 0x80) return c;
      const int32_t type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
      // Besides decimal digits this takes digit forms such as superscripts, so U+00B2 becomes '2'
      // and U+0665 becomes '5'. Fractions and other numerals have another type and stay.
      if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return c;
      const double v = u_getNumericValue(c);
      return v >= 0 && v <= 9 ? U'0' + static_cast<int32_t>(v) : c;
    });
  }
  if (flags & MAP_EXPAND_LIGATURES) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
      // Remembers where the code point began, so that one without an expansion is copied in its
      // original units, surrogate pairs included.
      const size_t start = i;
      UChar32 c;
      U16_NEXT(s.data(), i, s.size(), c);
      if (const char16_t* lig = Ligature(c)) out += lig;
      else out.append(s, start, i - start);
    }
    s = std::move(out);
  }
  // Runs after the other folds, so their output is normalized as well.
  if (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = (flags & MAP_PRECOMPOSED)
                                    ? icu::Normalizer2::getNFCInstance(err)
                                    : icu::Normalizer2::getNFDInstance(err);
    if (U_FAILURE(err) || !n) throw EConvertError("ICU normalization unavailable");
    const icu::UnicodeString r = n->normalize(ToIcu(s), err);
    // DEST is still empty here, having been cleared at the start.
    if (U_FAILURE(err)) {
      errno = EILSEQ;
      return false;
    }
    s = FromIcu(r);
  }
  dest = std::move(s);
  return true;
}

// Simple mapping without a locale; a character that has no upper case comes back unchanged.
char32_t CharUpperCase(char32_t c) noexcept {
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

char32_t CharLowerCase(char32_t c) noexcept {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::u16string WideUpperCase(std::u16string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_toupper(c); });
}

std::u16string WideLowerCase(std::u16string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_tolower(c); });
}

}  // namespace nx
