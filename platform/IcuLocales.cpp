/*
 * Maps numeric locale ids to ICU locale names and to ANSI and OEM code pages, and builds a set of
 * format settings from ICU's locale data. Queries about a locale mostly resolve default and
 * language-only ids first, then search one constant table sorted by id. The format settings are
 * gathered from ICU's patterns and symbols, rewritten in the letters and layout codes of
 * TFormatSettings and encoded in the locale's 8-bit code page; what ICU cannot supply keeps its
 * default. The only state that changes is the default locale, a single atomic value that always
 * names a row of the table.
 */
#include "IcuLocales.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "IcuCodePages.h"

namespace nx {
namespace {

struct TLocaleDef {
  LCID Locale;
  const char* IcuName;
  uint16_t AnsiCodePage;  // 0: Unicode only
  uint16_t OemCodePage;   // 1: none (Unicode only)
};

// Sorted by LCID (binary search).
constexpr TLocaleDef kLocales[] = {
    {0x0401, "ar_SA", 1256, 720},
    {0x0402, "bg_BG", 1251, 866},
    {0x0403, "ca_ES", 1252, 850},
    {0x0404, "zh_TW", 950, 950},  // stroke count is ICU's default here
    {0x0405, "cs_CZ", 1250, 852},
    {0x0406, "da_DK", 1252, 850},
    {0x0407, "de_DE", 1252, 850},
    {0x0408, "el_GR", 1253, 737},
    {0x0409, "en_US", 1252, 437},
    {0x040A, "es_ES@collation=traditional", 1252, 850},
    {0x040B, "fi_FI", 1252, 850},
    {0x040C, "fr_FR", 1252, 850},
    {0x040D, "he_IL", 1255, 862},
    {0x040E, "hu_HU", 1250, 852},
    {0x040F, "is_IS", 1252, 850},
    {0x0410, "it_IT", 1252, 850},
    {0x0411, "ja_JP", 932, 932},
    {0x0412, "ko_KR", 949, 949},
    {0x0413, "nl_NL", 1252, 850},
    {0x0414, "nb_NO", 1252, 850},
    {0x0415, "pl_PL", 1250, 852},
    {0x0416, "pt_BR", 1252, 850},
    {0x0418, "ro_RO", 1250, 852},
    {0x0419, "ru_RU", 1251, 866},
    {0x041A, "hr_HR", 1250, 852},
    {0x041B, "sk_SK", 1250, 852},
    {0x041C, "sq_AL", 1250, 852},
    {0x041D, "sv_SE", 1252, 850},
    {0x041E, "th_TH", 874, 874},
    {0x041F, "tr_TR", 1254, 857},
    {0x0420, "ur_PK", 1256, 720},
    {0x0421, "id_ID", 1252, 850},
    {0x0422, "uk_UA", 1251, 866},
    {0x0423, "be_BY", 1251, 866},
    {0x0424, "sl_SI", 1250, 852},
    {0x0425, "et_EE", 1257, 775},
    {0x0426, "lv_LV", 1257, 775},
    {0x0427, "lt_LT", 1257, 775},
    {0x0428, "tg_Cyrl_TJ", 1251, 866},
    {0x0429, "fa_IR", 1256, 720},
    {0x042A, "vi_VN", 1258, 1258},
    {0x042B, "hy_AM", 0, 1},
    {0x042C, "az_Latn_AZ", 1254, 857},
    {0x042D, "eu_ES", 1252, 850},
    {0x042E, "hsb_DE", 1252, 850},
    {0x042F, "mk_MK", 1251, 866},
    {0x0432, "tn_ZA", 1252, 850},
    {0x0434, "xh_ZA", 1252, 850},
    {0x0435, "zu_ZA", 1252, 850},
    {0x0436, "af_ZA", 1252, 850},
    {0x0437, "ka_GE", 0, 1},
    {0x0438, "fo_FO", 1252, 850},
    {0x0439, "hi_IN", 0, 1},
    {0x043A, "mt_MT", 0, 1},
    {0x043B, "se_NO", 1252, 850},
    {0x043E, "ms_MY", 1252, 850},
    {0x043F, "kk_KZ", 1251, 866},
    {0x0440, "ky_KG", 1251, 866},
    {0x0441, "sw_KE", 1252, 437},
    {0x0442, "tk_TM", 1250, 852},
    {0x0443, "uz_Latn_UZ", 1254, 857},
    {0x0444, "tt_RU", 1251, 866},
    {0x0445, "bn_IN", 0, 1},
    {0x0446, "pa_IN", 0, 1},
    {0x0447, "gu_IN", 0, 1},
    {0x0448, "or_IN", 0, 1},
    {0x0449, "ta_IN", 0, 1},
    {0x044A, "te_IN", 0, 1},
    {0x044B, "kn_IN", 0, 1},
    {0x044C, "ml_IN", 0, 1},
    {0x044D, "as_IN", 0, 1},
    {0x044E, "mr_IN", 0, 1},
    {0x044F, "sa_IN", 0, 1},
    {0x0450, "mn_MN", 1251, 866},
    {0x0451, "bo_CN", 0, 1},
    {0x0452, "cy_GB", 1252, 850},
    {0x0453, "km_KH", 0, 1},
    {0x0454, "lo_LA", 0, 1},
    {0x0456, "gl_ES", 1252, 850},
    {0x0457, "kok_IN", 0, 1},
    {0x045A, "syr_SY", 0, 1},
    {0x045B, "si_LK", 0, 1},
    {0x045E, "am_ET", 0, 1},
    {0x0461, "ne_NP", 0, 1},
    {0x0462, "fy_NL", 1252, 850},
    {0x0464, "fil_PH", 1252, 437},
    {0x0465, "dv_MV", 0, 1},
    {0x0468, "ha_NG", 1252, 437},
    {0x046A, "yo_NG", 1252, 437},
    {0x046E, "lb_LU", 1252, 850},
    {0x0470, "ig_NG", 1252, 437},
    {0x047E, "br_FR", 1252, 850},
    {0x0481, "mi_NZ", 0, 1},
    {0x0482, "oc_FR", 1252, 850},
    {0x0483, "co_FR", 1252, 850},
    {0x0485, "sah_RU", 1251, 866},
    {0x0487, "rw_RW", 1252, 437},
    {0x0488, "wo_SN", 1252, 850},
    {0x0491, "gd_GB", 1252, 850},
    {0x0801, "ar_IQ", 1256, 720},
    {0x0804, "zh_CN", 936, 936},
    {0x0807, "de_CH", 1252, 850},
    {0x0809, "en_GB", 1252, 850},
    {0x080A, "es_MX", 1252, 850},
    {0x080C, "fr_BE", 1252, 850},
    {0x0810, "it_CH", 1252, 850},
    {0x0813, "nl_BE", 1252, 850},
    {0x0814, "nn_NO", 1252, 850},
    {0x0816, "pt_PT", 1252, 850},
    {0x081A, "sr_Latn_RS", 1250, 852},
    {0x081D, "sv_FI", 1252, 850},
    {0x082C, "az_Cyrl_AZ", 1251, 866},
    {0x083B, "se_SE", 1252, 850},
    {0x083C, "ga_IE", 1252, 850},
    {0x083E, "ms_BN", 1252, 850},
    {0x0843, "uz_Cyrl_UZ", 1251, 866},
    {0x0C01, "ar_EG", 1256, 720},
    {0x0C04, "zh_HK", 950, 950},  // stroke count
    {0x0C07, "de_AT", 1252, 850},
    {0x0C09, "en_AU", 1252, 850},
    {0x0C0A, "es_ES", 1252, 850},
    {0x0C0C, "fr_CA", 1252, 850},
    {0x0C1A, "sr_Cyrl_RS", 1251, 855},
    {0x1001, "ar_LY", 1256, 720},
    {0x1004, "zh_SG", 936, 936},
    {0x1007, "de_LU", 1252, 850},
    {0x1009, "en_CA", 1252, 850},
    {0x100A, "es_GT", 1252, 850},
    {0x100C, "fr_CH", 1252, 850},
    {0x101A, "hr_BA", 1250, 852},
    {0x1401, "ar_DZ", 1256, 720},
    {0x1404, "zh_MO@collation=pinyin", 950, 950},
    {0x1407, "de_LI", 1252, 850},
    {0x1409, "en_NZ", 1252, 850},
    {0x140A, "es_CR", 1252, 850},
    {0x140C, "fr_LU", 1252, 850},
    {0x141A, "bs_Latn_BA", 1250, 852},
    {0x1801, "ar_MA", 1256, 720},
    {0x1809, "en_IE", 1252, 850},
    {0x180A, "es_PA", 1252, 850},
    {0x180C, "fr_MC", 1252, 850},
    {0x1C01, "ar_TN", 1256, 720},
    {0x1C09, "en_ZA", 1252, 437},
    {0x1C0A, "es_DO", 1252, 850},
    {0x2001, "ar_OM", 1256, 720},
    {0x2009, "en_JM", 1252, 850},
    {0x200A, "es_VE", 1252, 850},
    {0x2401, "ar_YE", 1256, 720},
    {0x2409, "en_029", 1252, 850},
    {0x240A, "es_CO", 1252, 850},
    {0x2801, "ar_SY", 1256, 720},
    {0x2809, "en_BZ", 1252, 850},
    {0x280A, "es_PE", 1252, 850},
    {0x2C01, "ar_JO", 1256, 720},
    {0x2C09, "en_TT", 1252, 850},
    {0x2C0A, "es_AR", 1252, 850},
    {0x3001, "ar_LB", 1256, 720},
    {0x3009, "en_ZW", 1252, 437},
    {0x300A, "es_EC", 1252, 850},
    {0x3401, "ar_KW", 1256, 720},
    {0x3409, "en_PH", 1252, 437},
    {0x340A, "es_CL", 1252, 850},
    {0x3801, "ar_AE", 1256, 720},
    {0x380A, "es_UY", 1252, 850},
    {0x3C01, "ar_BH", 1256, 720},
    {0x3C0A, "es_PY", 1252, 850},
    {0x4001, "ar_QA", 1256, 720},
    {0x4009, "en_IN", 1252, 437},
    {0x400A, "es_BO", 1252, 850},
    {0x440A, "es_SV", 1252, 850},
    {0x4809, "en_SG", 1252, 437},
    {0x480A, "es_HN", 1252, 850},
    {0x4C0A, "es_NI", 1252, 850},
    {0x500A, "es_PR", 1252, 850},
    {0x540A, "es_US", 1252, 850},
    {0x10407, "de_DE@collation=phonebook", 1252, 850},
    {0x1040E, "hu_HU", 1250, 852},  // technical sort: ICU has none
    {0x10437, "ka_GE", 0, 1},       // modern sort
    {0x20804, "zh_CN@collation=stroke", 936, 936},
    {0x21004, "zh_SG@collation=stroke", 936, 936},
    {0x21404, "zh_MO@collation=stroke", 950, 950},
    {0x30404, "zh_TW@collation=zhuyin", 950, 950},
};

// Kept out of the sorted table, so FindLocale resolves it while GetSupportedLocales and
// LocaleFromIcuName, which walk the table, never return it.
const TLocaleDef kInvariant = {LOCALE_INVARIANT, "", 1252, 437};

// Takes the id literally, without resolving defaults. The result points to static storage, or is
// null for an id without a row.
const TLocaleDef* FindLocale(LCID locale) noexcept {
  if (locale == LOCALE_INVARIANT) return &kInvariant;
  const auto* end = std::end(kLocales);
  // Relies on the rows being in ascending id order; a row inserted out of place can make itself or
  // others impossible to find.
  const auto* it = std::lower_bound(
      std::begin(kLocales), end, locale,
      [](const TLocaleDef& d, LCID l) { return d.Locale < l; });
  // lower_bound yields the first id not below the one sought: 0x0417 has no row and lands on
  // 0x0418, so equality must be tested, and the end test must come before the dereference.
  return it != end && it->Locale == locale ? it : nullptr;
}

// The lookup for callers that accept default and language-only ids: 0x0007 becomes 0x0407 before
// the search.
const TLocaleDef* FindConverted(LCID locale) noexcept {
  return FindLocale(ConvertDefaultLocale(locale));
}

// Read and written from any thread without a lock. SetDefaultLocale stores only ids found in the
// table, so a default id always resolves to a row.
std::atomic<LCID> gDefaultLocale{0x0409};

// --- format settings ------------------------------------------------------

struct TTextEncoder {
  uint32_t CodePage;
  std::string operator()(const icu::UnicodeString& s) const {
    std::string out;
    WideToMultiByte(CodePage, View(s), out);
    return out;
  }
  // False when the code page cannot hold the text unchanged.
  bool Exact(const icu::UnicodeString& s, std::string& out) const {
    // The encoded text is stored even when the answer is false, so a caller that needs exact text
    // must then overwrite it.
    out = (*this)(s);
    std::u16string back;
    MultiByteToWide(CodePage, out, back);
    // Decoding again and comparing exposes any character that was replaced or approximated on the
    // way out.
    return back == View(s);
  }
  // Borrows the string's buffer, so the view is valid only while the string lives unchanged. The
  // length is passed because the buffer need not end in a zero.
  static std::u16string_view View(const icu::UnicodeString& s) {
    return std::u16string_view(s.getBuffer(), static_cast<size_t>(s.length()));
  }
};

// Blank, no-break space, narrow no-break space and thin space.
bool IsSpaceLike(char16_t c) {
  return c == u' ' || c == u'\u00A0' || c == u'\u202F' || c == u'\u2009';
}

// Left-to-right, right-to-left and Arabic letter marks: invisible, and they would otherwise spoil
// tests for a single character or an exact code page match.
bool IsBidiMark(char16_t c) {
  return c == u'\u200E' || c == u'\u200F' || c == u'\u061C';
}

// One byte for a separator; a space-like character the code page lacks
// becomes a blank.
char SeparatorChar(const icu::UnicodeString& s, const TTextEncoder& enc,
                   char fallback) {
  // Marks go first, so that a minus or comma wrapped in direction marks still counts as one
  // character.
  icu::UnicodeString clean;
  for (int32_t i = 0; i < s.length(); ++i)
    if (!IsBidiMark(s[i])) clean.append(s[i]);
  // Nothing left, or more than one UTF-16 unit, cannot be held in one char.
  if (clean.length() != 1) return fallback;
  const std::string b = enc(clean);
  // A '?' from the encoder is read as its substitute for a missing character, unless the separator
  // really is a question mark.
  if (b.size() == 1 && (b[0] != '?' || clean[0] == u'?')) return b[0];
  // A narrow no-break space the code page lacks becomes ' ', while any other unencodable character
  // gives the fallback.
  return IsSpaceLike(clean[0]) ? ' ' : fallback;
}

// Only ASCII letters are fields in an ICU date pattern; other characters stand for themselves.
bool IsPatternLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// An ICU date pattern in the class library's letters: years always with
// four digits, day names as ddd/dddd, literal text in double quotes; eras
// and marks that only steer the direction of text are dropped.
icu::UnicodeString DatePattern(const icu::UnicodeString& p) {
  // Walks the pattern one literal, character or run of equal letters at a time. "EEEE, d MMMM y"
  // becomes "dddd, d MMMM yyyy", and "d 'de' MMMM" becomes d "de" MMMM.
  icu::UnicodeString out;
  const int32_t n = p.length();
  int32_t i = 0;
  while (i < n) {
    const char16_t c = p[i];
    if (c == u'\'') {
      // Quoted literal; '' is a single quote.
      int32_t j = i + 1;
      icu::UnicodeString lit;
      while (j < n) {
        if (p[j] == u'\'') {
          // A doubled quote inside a literal is one quote character and does not end it.
          if (j + 1 < n && p[j + 1] == u'\'') {
            lit.append(u'\'');
            j += 2;
            continue;
          }
          break;
        }
        lit.append(p[j++]);
      }
      // Here the closing quote followed the opening one at once. The test j < n tells this from a
      // lone quote at the end of the pattern, which yields nothing.
      if (j == i + 1 && j < n) lit = u"'";  // '' outside a literal
      if (lit.length() > 0) out.append(u'"').append(lit).append(u'"');
      // Steps over the closing quote. For an unclosed literal j equals n, so i passes n and the
      // loop ends.
      i = j + 1;
      continue;
    }
    if (!IsPatternLetter(c)) {
      // Special spaces become plain blanks, so the tidying pass below can recognise and merge
      // them.
      if (IsSpaceLike(c)) out.append(u' ');
      else if (!IsBidiMark(c)) out.append(c);
      ++i;
      continue;
    }
    // ICU expresses the form of a field by repeating its letter, so the whole run is measured
    // before a form is chosen.
    int32_t run = 1;
    while (i + run < n && p[i + run] == c) ++run;
    switch (c) {
      case u'y': case u'Y': case u'u':
        out.append(u"yyyy");
        break;
      case u'M': case u'L':
        // Five letters mean the narrow form in ICU; the cap turns MMMMM into MMMM, the full name.
        for (int32_t k = 0; k < std::min(run, 4); ++k) out.append(u'M');
        break;
      case u'd':
        out.append(run >= 2 ? u"dd" : u"d");
        break;
      case u'E': case u'c': case u'e':
        // One to three letters give the short day name, four or more the full one.
        out.append(run >= 4 ? u"dddd" : u"ddd");
        break;
      default:
        break;  // eras and the like have no counterpart
    }
    // Skips the whole run, also when the field was dropped.
    i += run;
  }
  // A dropped field may leave doubled or outer blanks.
  icu::UnicodeString tidy;
  // "d MMM y G" loses its era and arrives as "d MMM yyyy " with a blank at the end. Leading blanks
  // and repeats are skipped here, so at most one blank is left for the loop below to trim.
  for (int32_t k = 0; k < out.length(); ++k) {
    if (out[k] == u' ' && (tidy.isEmpty() || tidy[tidy.length() - 1] == u' '))
      continue;
    tidy.append(out[k]);
  }
  while (!tidy.isEmpty() && tidy[tidy.length() - 1] == u' ')
    tidy.truncate(tidy.length() - 1);
  return tidy;
}

// The first character that separates two fields of the pattern.
char16_t PatternSeparator(const icu::UnicodeString& p, int32_t from,
                          char16_t fallback) {
  // From must lie behind the first field: "M/d/yy" scanned from 1 gives '/'. A quoted literal is
  // text rather than a separator, so meeting one first gives the fallback, as does reaching the
  // end.
  for (int32_t i = from; i < p.length(); ++i) {
    const char16_t c = p[i];
    if (c == u'\'') return fallback;
    if (!IsPatternLetter(c) && !IsBidiMark(c)) return c;
  }
  return fallback;
}

// Null or a format that is not a SimpleDateFormat gives an empty pattern, which the callers handle
// as having no fields.
icu::UnicodeString PatternOf(icu::DateFormat* f) {
  icu::UnicodeString p;
  if (auto* s = dynamic_cast<icu::SimpleDateFormat*>(f)) s->toPattern(p);
  return p;
}

// The short layout of a currency pattern: '$' symbol, '1' number, '-' sign,
// '(' ')' and ' ' between them.
std::u16string CurrencyLayout(const icu::UnicodeString& part) {
  // Reduces a pattern to a form that can be compared with a table: "¤#,##0.00" becomes "$1",
  // "#,##0.00 ¤" becomes "1 $" and "(¤#,##0.00)" becomes "($1)".
  std::u16string out;
  // True while inside the digits, so that "#,##0.00" yields a single '1'.
  bool number = false;
  bool quoted = false;
  for (int32_t i = 0; i < part.length(); ++i) {
    const char16_t c = part[i];
    if (c == u'\'') {
      // A doubled quote toggles twice and so changes nothing.
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == u'#' || c == u'0' || c == u',' || c == u'.') {
      if (!number) out.push_back(u'1');
      number = true;
      continue;
    }
    number = false;
    // U+00A4 is ICU's placeholder for the currency symbol. Blanks are kept only between other
    // parts: leading ones fail the test for empty output, repeats are merged, and trailing ones
    // are removed after the loop.
    if (c == u'\u00A4') out.push_back(u'$');
    else if (c == u'-' || c == u'(' || c == u')') out.push_back(c);
    else if (IsSpaceLike(c) && !out.empty() && out.back() != u' ') out.push_back(u' ');
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return out;
}

void FillCurrency(const icu::Locale& loc, const TTextEncoder& enc,
                  TFormatSettings& fs) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> nf(
      icu::NumberFormat::createCurrencyInstance(loc, err));
  auto* df = dynamic_cast<icu::DecimalFormat*>(nf.get());
  // Leaving early keeps the currency defaults already in fs. The unique_ptr frees the format on
  // each path.
  if (U_FAILURE(err) || !df) return;
  icu::UnicodeString pattern;
  df->toPattern(pattern);
  // ICU writes "positive;negative". Without the second part a negative amount is the positive
  // pattern with a minus in front.
  const int32_t semi = pattern.indexOf(u';');
  icu::UnicodeString positive = semi < 0 ? pattern : pattern.tempSubString(0, semi);
  icu::UnicodeString negative =
      semi < 0 ? icu::UnicodeString(u"-") + positive : pattern.tempSubString(semi + 1);

  // The position in each array is the value stored in the settings, so the order must not change.
  static const std::u16string kPositive[] = {u"$1", u"1$", u"$ 1", u"1 $"};
  static const std::u16string kNegative[] = {
      u"($1)", u"-$1",  u"$-1",  u"$1-",  u"(1$)",  u"-1$",  u"1-$",   u"1$-",
      u"-1 $", u"-$ 1", u"1 $-", u"$ 1-", u"$ -1", u"1- $", u"($ 1)", u"(1 $)"};
  // A layout that matches no entry leaves CurrencyFormat at its default.
  const std::u16string pos = CurrencyLayout(positive);
  for (uint8_t k = 0; k < 4; ++k)
    if (pos == kPositive[k]) fs.CurrencyFormat = k;
  // One entry per positive layout, with the minus leading: "1 $" is 3 and falls back to 8, "-1 $".
  // The index must be below 4; the loop above writes only 0 to 3, so the default has to be in that
  // range too.
  static const uint8_t kNegFallback[] = {1, 5, 9, 8};
  fs.NegCurrFormat = kNegFallback[fs.CurrencyFormat];
  // An exact match replaces the fallback, so "($1)" gives 0.
  const std::u16string neg = CurrencyLayout(negative);
  for (uint8_t k = 0; k < 16; ++k)
    if (neg == kNegative[k]) fs.NegCurrFormat = k;

  const icu::DecimalFormatSymbols* sym = df->getDecimalFormatSymbols();
  if (sym) {
    icu::UnicodeString s =
        sym->getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol);
    // Without its direction marks a symbol can pass the exact test even in a code page that has no
    // such marks.
    icu::UnicodeString clean;
    for (int32_t i = 0; i < s.length(); ++i)
      if (!IsBidiMark(s[i])) clean.append(s[i]);
    // A sign the code page lacks gives way to the currency's ISO code.
    if (!enc.Exact(clean, fs.CurrencyString))
      fs.CurrencyString =
          enc(sym->getSymbol(icu::DecimalFormatSymbols::kIntlCurrencySymbol));
  }
  // Clamped so that the count fits the 8-bit field.
  fs.CurrencyDecimals = static_cast<uint8_t>(
      std::clamp(df->getMaximumFractionDigits(), 0, 255));
}

void FillTimes(const icu::Locale& loc, const TTextEncoder& enc,
               TFormatSettings& fs) {
  std::unique_ptr<icu::DateFormat> tf(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, loc));
  if (!tf) return;
  // Only the short pattern is consulted; the long format is the same with seconds added. "h:mm a"
  // gives "h:mm AMPM" and "h:mm:ss AMPM", "HH:mm" gives "hh:mm" and "hh:mm:ss".
  const icu::UnicodeString p = PatternOf(tf.get());
  int32_t hour = -1;
  for (int32_t i = 0; i < p.length() && hour < 0; ++i)
    if (p[i] == u'h' || p[i] == u'H' || p[i] == u'K' || p[i] == u'k') hour = i;
  // Without an hour field nothing can be derived, and the time defaults stay.
  if (hour < 0) return;
  // h counts 1 to 12 and K counts 0 to 11; H and k are the 24-hour forms.
  const bool twelve = p[hour] == u'h' || p[hour] == u'K';
  const bool zero = hour + 1 < p.length() && p[hour + 1] == p[hour];
  const int32_t ampm = p.indexOf(u'a');
  // Moves past the hour field, so the separator is sought between hour and minutes.
  int32_t after = hour;
  while (after < p.length() && p[after] == p[hour]) ++after;
  const char16_t sep = PatternSeparator(p, after, u':');
  fs.TimeSeparator = SeparatorChar(icu::UnicodeString(sep), enc, ':');
  std::string prefix, postfix;
  // The marker keeps its side: "a h:mm" gives "AMPM h:mm".
  if (twelve && ampm >= 0 && ampm < hour) prefix = "AMPM ";
  // A 12-hour pattern without the letter a still gets a marker behind the time, since its hours
  // would be ambiguous otherwise.
  if (twelve && !(ampm >= 0 && ampm < hour)) postfix = " AMPM";
  const std::string h = zero ? "hh" : "h";
  // The ':' is fixed in the format whatever the locale uses: "HH.mm" also gives "hh:mm", with '.'
  // kept in TimeSeparator.
  fs.ShortTimeFormat = prefix + h + ":mm" + postfix;
  fs.LongTimeFormat = prefix + h + ":mm:ss" + postfix;
}

void FillNames(const icu::Locale& loc, const TTextEncoder& enc,
               TFormatSettings& fs) {
  UErrorCode err = U_ZERO_ERROR;
  // Owns the name arrays read below; the pointers are valid only as long as this object.
  icu::DateFormatSymbols sym(loc, err);
  if (U_FAILURE(err)) return;
  using DFS = icu::DateFormatSymbols;
  int32_t count = 0;
  // Stand-alone forms are used because many languages inflate or inflect a month name inside a
  // full date.
  const icu::UnicodeString* m = sym.getMonths(count, DFS::STANDALONE, DFS::WIDE);
  // The bound keeps the index below 12 even if the locale's calendar reports a thirteenth month.
  for (int32_t i = 0; i < std::min(count, 12); ++i) fs.LongMonthNames[i] = enc(m[i]);
  m = sym.getMonths(count, DFS::STANDALONE, DFS::ABBREVIATED);
  for (int32_t i = 0; i < std::min(count, 12); ++i) fs.ShortMonthNames[i] = enc(m[i]);
  // ICU's weekday arrays start at index 1 (Sunday).
  const icu::UnicodeString* d = sym.getWeekdays(count, DFS::STANDALONE, DFS::WIDE);
  // Index 1, Sunday, goes to element 0 and index 7, Saturday, to element 6.
  for (int32_t i = 1; i < std::min(count, 8); ++i) fs.LongDayNames[i - 1] = enc(d[i]);
  d = sym.getWeekdays(count, DFS::STANDALONE, DFS::ABBREVIATED);
  for (int32_t i = 1; i < std::min(count, 8); ++i) fs.ShortDayNames[i - 1] = enc(d[i]);
  const icu::UnicodeString* ap = sym.getAmPmStrings(count);
  if (count >= 2) {
    fs.TimeAMString = enc(ap[0]);
    fs.TimePMString = enc(ap[1]);
  }
}

}  // namespace

LCID GetDefaultLocale() noexcept { return gDefaultLocale.load(); }

// The id is not converted first, so a language-only id such as 0x0007 is refused and 0x0407 must
// be given. On false the old default stays.
bool SetDefaultLocale(LCID locale) noexcept {
  if (locale == LOCALE_INVARIANT || !FindLocale(locale)) return false;
  gDefaultLocale.store(locale);
  return true;
}

// Resolves the default ids, then ids that name only a language: 0x0007 gives 0x0407 and 0x0004
// gives 0x0804. Other ids come back unchanged, known or not, so the caller still has to look the
// result up.
LCID ConvertDefaultLocale(LCID locale) noexcept {
  if (locale == LOCALE_NEUTRAL || locale == LOCALE_USER_DEFAULT ||
      locale == LOCALE_SYSTEM_DEFAULT)
    return GetDefaultLocale();
  // The low ten bits hold the language; the bits above them hold sublanguage and sort order.
  const LCID primary = locale & 0x3FF;
  if ((locale & 0xFFFFFC00) == 0 && primary != 0 && locale != LOCALE_INVARIANT) {
    // Chinese has no sublanguage 1; its main locale is the PRC's.
    const LCID main = primary == 0x04 ? 0x0804 : (primary | 0x0400);
    // 0x0017 would become 0x0417, which has no row, so the id is returned as it came.
    if (FindLocale(main)) return main;
  }
  return locale;
}

// Tests the id as given: 0x0007 is not valid here, although the lookups that convert first accept
// it.
bool IsValidLocale(LCID locale) noexcept {
  return locale != LOCALE_INVARIANT && FindLocale(locale) != nullptr;
}

// In ascending id order, with alternate sort orders such as 0x10407 as entries of their own.
std::vector<LCID> GetSupportedLocales() {
  std::vector<LCID> result;
  result.reserve(std::size(kLocales));
  for (const auto& d : kLocales) result.push_back(d.Locale);
  return result;
}

bool GetLocaleIcuName(LCID locale, std::string& icuName) {
  // An unknown id leaves the output string untouched. The name may carry a collation keyword, as
  // for 0x10407.
  const TLocaleDef* d = FindConverted(locale);
  if (!d) {
    errno = EINVAL;
    return false;
  }
  icuName = d->IcuName;
  return true;
}

// Scans in id order and returns the first match, so "hu_HU" gives 0x040E and not 0x1040E. The
// whole name counts, keyword included: "es_ES" gives 0x0C0A because the row of 0x040A has a
// keyword. No match gives 0.
LCID LocaleFromIcuName(std::string_view icuName) noexcept {
  // Treats '-' as '_' and ignores ASCII case independently of the C locale, so "EN-us" finds
  // en_US.
  auto norm = [](char c) {
    if (c == '-') return '_';
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const auto& d : kLocales) {
    const std::string_view name = d.IcuName;
    // The lengths must be compared first, because this form of std::equal reads as many characters
    // from the second range as the first one has.
    if (name.size() == icuName.size() &&
        std::equal(name.begin(), name.end(), icuName.begin(),
                   [&](char a, char b) { return norm(a) == norm(b); }))
      return d.Locale;
  }
  return 0;
}

// Success with code page 0 means the locale is Unicode only, so callers must check for it before
// converting text. On failure the output is left alone.
bool GetLocaleAnsiCodePage(LCID locale, uint32_t& codePage) noexcept {
  const TLocaleDef* d = FindConverted(locale);
  if (!d) {
    errno = EINVAL;
    return false;
  }
  codePage = d->AnsiCodePage;
  return true;
}

uint32_t GetLocaleOemCodePage(LCID locale) noexcept {
  const TLocaleDef* d = FindConverted(locale);
  // The marker 1 and unknown locales both end up as 437, so the result is always a real code page.
  return d && d->OemCodePage > 1 ? d->OemCodePage : 437;
}

std::u16string GetLocaleDisplayName(LCID locale) {
  std::string name;
  // An unknown locale gives an empty name, with errno already set by the call.
  if (!GetLocaleIcuName(locale, name)) return {};
  icu::UnicodeString s;
  icu::Locale(name.c_str()).getDisplayName(icu::Locale::getEnglish(), s);
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

bool GetLocaleFormatSettings(LCID locale, TFormatSettings& settings) {
  const TLocaleDef* def = FindConverted(locale);
  if (!def) {
    errno = EINVAL;
    return false;
  }
  const icu::Locale loc(def->IcuName);
  // Unicode-only locales such as hi_IN have no page of their own, so their texts are encoded in
  // the process default.
  const TTextEncoder enc{def->AnsiCodePage ? def->AnsiCodePage
                                           : GetDefaultCodePage()};
  // Filled apart and moved out at the end, so an unknown locale leaves the caller's settings as
  // they were.
  TFormatSettings fs;

  UErrorCode err = U_ZERO_ERROR;
  icu::DecimalFormatSymbols sym(loc, err);
  if (U_SUCCESS(err)) {
    fs.DecimalSeparator = SeparatorChar(
        sym.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol), enc, '.');
    fs.ThousandSeparator = SeparatorChar(
        sym.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol), enc, ',');
  }
  // Must follow the decimal separator, so that a list of numbers such as 1,5;2,5 can be told
  // apart.
  fs.ListSeparator = fs.DecimalSeparator == ',' ? ';' : ',';
  FillCurrency(loc, enc, fs);

  std::unique_ptr<icu::DateFormat> shortDate(
      icu::DateFormat::createDateInstance(icu::DateFormat::kShort, loc));
  if (shortDate) {
    const icu::UnicodeString p = PatternOf(shortDate.get());
    // The two loops stop behind the first field: "dd.MM.y" leaves first at 2, where the separator
    // '.' stands.
    int32_t first = 0;
    while (first < p.length() && !IsPatternLetter(p[first])) ++first;
    while (first < p.length() && IsPatternLetter(p[first])) ++first;
    fs.DateSeparator =
        SeparatorChar(icu::UnicodeString(PatternSeparator(p, first, u'/')), enc, '/');
    fs.ShortDateFormat = enc(DatePattern(p));
  }
  std::unique_ptr<icu::DateFormat> longDate(
      icu::DateFormat::createDateInstance(icu::DateFormat::kFull, loc));
  if (longDate) fs.LongDateFormat = enc(DatePattern(PatternOf(longDate.get())));

  FillTimes(loc, enc, fs);
  FillNames(loc, enc, fs);
  settings = std::move(fs);
  return true;
}

}  // namespace nx
