/*
 * Converts Boolean, integer, floating-point, currency and BCD field values into the numeric,
 * character, string, BCD and byte array types. A kind struct describes each family of source
 * values, and shared templates combine it with the target type and the best-fit choice into one
 * plain function that runs on the raw value bytes. CreateFor checks the source type and
 * CreateNumericConverter selects the function; targets whose function reads the target's
 * description also get a mapper instance, which the caller must keep alive. Checked functions
 * refuse a value that does not fit, while best fit stores the nearest one. Currency and BCD values
 * are both 64-bit counts of ten-thousandths.
 */
#include "nxsrFieldMappersNumeric.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "Currency.h"
#include "NumberFormat.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdFmtBcd.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsrFieldMapperValues.h"

namespace nx {

namespace {

using namespace mapper_detail;

constexpr TnxErrorCode kNumericNoFit = nxeValueDoesNotFit;
constexpr uint8_t kTrue = nxBooleanTrueByte;
// The largest currency magnitude; the smallest 64-bit value has no
// positive twin, so it is never written.
constexpr int64_t kCurrencyMax = INT64_MAX;

// Goes from the 64-bit count straight to the wanted type. Passing through a wider type first could
// round twice. ReadsBack relies on the same conversion.
template <class F>
F CurrencyTo(int64_t n) noexcept {
  if constexpr (std::is_same_v<F, float>)
    return nxCurrencyToSingle(n);
  else if constexpr (std::is_same_v<F, double>)
    return nxCurrencyToDouble(n);
  else
    return nxCurrencyToExtended(n);
}

// Whether D holds every value of S.
template <class S, class D>
constexpr bool kHolds = std::in_range<D>(Lim<S>::min()) && std::in_range<D>(Lim<S>::max());

// Exact sources into nxtBoolean: 0 is False and One is True; best fit
// takes any other value as True, checked refuses it.
template <class T, T One>
struct TExactToBoolean {
  template <bool Checked>
  struct Proc {
    // For a currency, One is 10000: a raw 10000 is 1.0000 and passes in both modes, while a raw
    // 5000 (0.5) is True under best fit and refused when checked.
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      const T v = Load<T>(source);
      if constexpr (Checked)
        if (v != 0 && v != One) return kNumericNoFit;
      // A source counts as True for whatever is not 0, but the target gets the one byte kTrue.
      Store<uint8_t>(target, v != 0 ? kTrue : 0);
      return 0;
    }
  };
};

// ---------------------------------------------------------------- texts

// A value's text, small enough for the stack.
struct TValueText {
  // The characters are not null-terminated; use View. The longest integer text, that of the
  // smallest 64-bit value, has 20 characters, so integers leave ample room.
  char Chars[48];
  size_t Length = 0;

  std::string_view View() const noexcept { return {Chars, Length}; }
  void Assign(std::string_view s) noexcept {
    // A longer text is cut at 48 characters without notice.
    Length = std::min(s.size(), sizeof Chars);
    std::memcpy(Chars, s.data(), Length);
  }
};

// The general text of a currency value: its exact digits rounded to 15
// significant digits.
void CurrencyText(int64_t n, const TFormatSettings& settings, TValueText& text) {
  // The value becomes a decimal from its exact count, not through a double, so the rounding to 15
  // digits is the first one. The largest currency, 922337203685477.5807, becomes 922337203685478.
  TFloatDecimal d = CurrToDecimal(Currency::FromRaw(n), 4);
  RoundFloatDecimal(d, 15);
  text.Assign(FloatDecimalToStr(d, TFloatFormat::ffGeneral, 15, 0, settings));
}

// ------------------------------------------------------------ the kinds
//
// A kind describes one family of source values to the shared parts: its
// width, its text and digit, its converters to the numeric targets and to
// BCD, and its test text for string targets (-1: the data-loss action
// alone chooses).

template <class S>
struct TIntegerKind {
  static constexpr int Width = sizeof(S);
  // Integer text is the same in every locale, so the mapper instance is made without format
  // settings.
  static constexpr bool NeedsSettings = false;
  // The decimal text of the type's longest value.
  static constexpr int TestTextLength = std::is_same_v<S, int8_t>    ? 4
                                        : std::is_same_v<S, int16_t>  ? 6
                                        : std::is_same_v<S, int32_t>  ? 11
                                        : std::is_same_v<S, int64_t>  ? 20
                                        : std::is_same_v<S, uint8_t>  ? 3
                                        : std::is_same_v<S, uint16_t> ? 5
                                                                      : 10;
  // Integer digits of the largest value; a BCD target with as many takes
  // the value directly. Never for 64 bits.
  static constexpr int BcdDigits = sizeof(S) == 1 ? 3 : sizeof(S) == 2 ? 5 : sizeof(S) == 4 ? 10 : 99;

  static void Text(const TnxMapperTarget&, const void* source, TValueText& text) noexcept {
    // to_chars cannot run out of room here, so its error code is not looked at.
    const auto r = std::to_chars(text.Chars, text.Chars + sizeof text.Chars, Load<S>(source));
    text.Length = static_cast<size_t>(r.ptr - text.Chars);
  }
  static bool Digit(const void* source, int& digit) noexcept {
    const S v = Load<S>(source);
    // A checked character target takes a value only if one digit shows it whole. std::cmp_less and
    // std::cmp_greater compare signed and unsigned types by value, without the usual conversions.
    if (std::cmp_less(v, 0) || std::cmp_greater(v, 9)) return false;
    digit = static_cast<int>(v);
    return true;
  }

  template <class D>
  struct ToInteger {
    template <bool Checked>
    struct Proc {
      static TnxErrorCode Convert(const void*, const void* source, void* target) {
        const S v = Load<S>(source);
        // The range tests are compiled in only where S has values that D lacks. An int16 of 300
        // into a byte is refused when checked and becomes 255 under best fit; -5 becomes 0.
        if constexpr (!kHolds<S, D>) {
          if (std::cmp_less(v, Lim<D>::min())) {
            if constexpr (Checked) return kNumericNoFit;
            Store<D>(target, Lim<D>::min());
            return 0;
          }
          if (std::cmp_greater(v, Lim<D>::max())) {
            if constexpr (Checked) return kNumericNoFit;
            Store<D>(target, Lim<D>::max());
            return 0;
          }
        }
        Store<D>(target, static_cast<D>(v));
        return 0;
      }
    };
  };
  template <bool Checked>
  using ToBoolean = typename TExactToBoolean<S, 1>::template Proc<Checked>;
  // There is no checked form: an integer beyond the float's precision is rounded in both modes.
  // 16777217 into a single gives 16777216.
  template <class F>
  static TnxErrorCode ToFloat(const void*, const void* source, void* target) {
    StoreFloat<F>(target, static_cast<F>(Load<S>(source)));  // rounded once
    return 0;
  }
  static TnxErrorCode ToCurrency(const void*, const void* source, void* target) {
    // Widening before multiplying is what keeps this exact: the largest 32-bit value, 4294967295,
    // gives about 4.3E13. The product could overflow for 64-bit sources, which use ToCurrency64.
    Store<int64_t>(target, static_cast<int64_t>(Load<S>(source)) * 10000);
    return 0;
  }
  // 64-bit values beyond the currency range.
  template <bool Checked>
  struct ToCurrency64 {
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      // The largest whole number a currency can hold is 922337203685477. Best fit clamps to it
      // before multiplying, so the result ends in .0000 and the product stays inside 64 bits.
      constexpr int64_t limit = INT64_MAX / 10000;
      int64_t v = Load<int64_t>(source);
      if (v < -limit || v > limit) {
        if constexpr (Checked) return kNumericNoFit;
        v = v < 0 ? -limit : limit;
      }
      Store<int64_t>(target, v * 10000);
      return 0;
    }
  };
  template <bool Checked>
  struct ToBcd {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      // A 64-bit value times 10000 may need more than 64 bits, so the product is formed in 128
      // bits and nxFitBcdField judges it against the target's precision and scale.
      return nxFitBcdField(TnxNumericFieldMapper::TargetOf(data),
                           static_cast<__int128>(Load<S>(source)) * 10000, Checked, target);
    }
  };

  static TnxFieldConvertProc Numeric(TnxFieldType type, bool bestFit) {
    switch (type) {
      case nxtBoolean: return Pick<ToBoolean>(bestFit);
      case nxtCurrency:
        if constexpr (std::is_same_v<S, int64_t>)
          return Pick<ToCurrency64>(bestFit);
        else
          return &ToCurrency;
      default:
        // ForFloatTarget answers null when the target is not a float type, and the search then
        // goes on to the integer types.
        if (auto proc = ForFloatTarget(type, []<class F>() { return &ToFloat<F>; })) return proc;
        return ForIntegerTarget(
            type, [bestFit]<class D>() { return Pick<ToInteger<D>::template Proc>(bestFit); });
    }
  }
  static TnxFieldConvertProc ByteArray() { return &CopyBytes<Width>; }
  static TnxFieldConvertProc Bcd(const TnxMapperTarget& target, bool bestFit) {
    // Units is the precision and Decimals the scale, so the difference is the number of integer
    // digits. An int16 needs 5: precision 9 with scale 4 takes it directly, precision 6 with scale
    // 4 goes through the range check. A whole number has no decimals to lose, whatever the scale.
    if (target.Units - target.Decimals >= BcdDigits) return &ToCurrency;
    return Pick<ToBcd>(bestFit);
  }
};

// A Boolean fits each target type offered here, so its converters have no checked form. Any
// nonzero source byte reads as True, and Value is the one place that decides it.
struct TBooleanKind {
  static constexpr int Width = 1;
  static constexpr bool NeedsSettings = false;
  // The text is a single 1 or 0, so a string target with room for one character gets the best-fit
  // converter in either mode.
  static constexpr int TestTextLength = 1;

  static bool Value(const void* source) noexcept { return Load<uint8_t>(source) != 0; }
  static void Text(const TnxMapperTarget&, const void* source, TValueText& text) noexcept {
    text.Chars[0] = Value(source) ? '1' : '0';
    text.Length = 1;
  }
  static bool Digit(const void* source, int& digit) noexcept {
    digit = Value(source) ? 1 : 0;
    return true;
  }

  // True is 1 in every number, as SQL's CAST gives it.
  template <class D>
  static TnxErrorCode ToNumber(const void*, const void* source, void* target) {
    // Float fields are read and written through LoadFloat and StoreFloat, and their width comes
    // from kFloatWidth, not sizeof, which may differ for long double.
    if constexpr (std::is_floating_point_v<D>)
      StoreFloat<D>(target, Value(source) ? 1 : 0);
    else
      Store<D>(target, Value(source) ? 1 : 0);
    return 0;
  }
  static TnxErrorCode ToBoolean(const void*, const void* source, void* target) {
    Store<uint8_t>(target, Value(source) ? kTrue : 0);
    return 0;
  }
  static TnxErrorCode ToCurrency(const void*, const void* source, void* target) {
    Store<int64_t>(target, Value(source) ? 10000 : 0);
    return 0;
  }

  static TnxFieldConvertProc Numeric(TnxFieldType type, bool) {
    switch (type) {
      case nxtBoolean: return &ToBoolean;
      case nxtCurrency: return &ToCurrency;
      default:
        if (auto proc = ForFloatTarget(type, []<class F>() { return &ToNumber<F>; })) return proc;
        return ForIntegerTarget(type, []<class D>() { return &ToNumber<D>; });
    }
  }
  // A byte array gets the normalized byte, not a copy: a stored 7 arrives as kTrue.
  static TnxFieldConvertProc ByteArray() { return &ToBoolean; }
  // InstanceConverter has already refused BCD targets without an integer digit, so 1 fits the rest
  // and no check is needed.
  static TnxFieldConvertProc Bcd(const TnxMapperTarget&, bool) { return &ToCurrency; }
};

template <class S>
struct TFloatKind {
  static constexpr int Width = kFloatWidth<S>;
  static constexpr bool NeedsSettings = true;
  // The length of a float's text is not known in advance, so the text is tested against the target
  // value by value.
  static constexpr int TestTextLength = -1;
  // Within this of 0 or 1 a value counts as 0 or 1 for a Boolean target.
  static constexpr long double Tolerance = std::is_same_v<S, float>    ? 1E-4L
                                           : std::is_same_v<S, double> ? 1E-12L
                                                                       : 1E-16L;

  static void Text(const TnxMapperTarget& target, const void* source, TValueText& text) {
    text.Assign(ExtendedToStr(LoadFloat<S>(source), *target.Settings));
  }
  static bool Digit(const void* source, int& digit) noexcept {
    const long double v = LoadFloat<S>(source);
    // The negated range test also refuses NaN. 7.0 gives 7; 7.5 and 10.0 are refused.
    if (!(v >= 0 && v <= 9) || v != std::trunc(v)) return false;
    digit = static_cast<int>(v);
    return true;
  }

  template <class D>
  struct ToInteger {
    template <bool Checked>
    struct Proc {
      static TnxErrorCode Convert(const void*, const void* source, void* target) {
        // Both bounds are exact in long double; converting a value beyond
        // them would be undefined.
        constexpr long double lo = Lim<D>::min(), hi = Lim<D>::max();
        const long double v = LoadFloat<S>(source);
        if (!(v >= lo && v <= hi)) {  // NaN too, which takes the lower bound
          if constexpr (Checked) return kNumericNoFit;
          // NaN fails v > hi and so ends at the lower bound, as does a value that is too small.
          Store<D>(target, v > hi ? Lim<D>::max() : Lim<D>::min());
          return 0;
        }
        if constexpr (Checked) {
          const long double whole = std::trunc(v);
          // Checked allows a fraction of at most 1E-16, so 2.5 is refused and 3.0 passes.
          if (std::fabs(v - whole) > 1E-16L) return kNumericNoFit;
          Store<D>(target, static_cast<D>(whole));
        } else {
          // 2.5 gives 2 and 3.5 gives 4. The bounds are whole numbers and v lies between them, so
          // rounding cannot leave the range: 254.7 into a byte gives 255, while 255.4 was already
          // caught above.
          Store<D>(target, static_cast<D>(std::rint(v)));  // ties to even
        }
        return 0;
      }
    };
  };
  template <bool Checked>
  struct ToBoolean {
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      const long double v = LoadFloat<S>(source);
      const bool zero = std::fabs(v) <= Tolerance;
      if constexpr (Checked) {
        // The inner test is negated so that NaN, which is near neither 0 nor 1, is refused. A
        // single of 1.00005 lies within 1E-4 of 1 and counts as True.
        if (!zero && !(std::fabs(v - 1) <= Tolerance)) return kNumericNoFit;
      } else if (std::isnan(v)) {
        Store<uint8_t>(target, 0);
        return 0;
      }
      Store<uint8_t>(target, zero ? 0 : kTrue);
      return 0;
    }
  };
  // Into a wider type: exact.
  template <class D>
  static TnxErrorCode Widen(const void*, const void* source, void* target) {
    // Infinities and NaN pass through as well, in both modes, since the wider type has them too.
    StoreFloat<D>(target, static_cast<D>(LoadFloat<S>(source)));
    return 0;
  }
  // Into a narrower type: rounded once; beyond its range the largest
  // finite value with the value's sign, or 10002.
  template <class D>
  struct Narrow {
    template <bool Checked>
    struct Proc {
      static TnxErrorCode Convert(const void*, const void* source, void* target) {
        const long double v = LoadFloat<S>(source);
        D r = static_cast<D>(v);
        // An infinite result from a finite source means overflow: a double of 1E39 into a single
        // is refused, or becomes the largest single. A source that is infinite itself is kept as
        // infinite in both modes.
        if (std::isinf(r) && !std::isinf(v)) {
          if constexpr (Checked) return kNumericNoFit;
          r = std::copysign(Lim<D>::max(), static_cast<D>(v));
        } else if (r == 0 && v != 0) {
          // A value too small for the target, such as 1E-50 into a single, is refused when
          // checked; best fit keeps the 0. Plain loss of digits is accepted in both modes.
          if constexpr (Checked) return kNumericNoFit;
        }
        StoreFloat<D>(target, r);
        return 0;
      }
    };
  };
  // Whether the currency N reads back as the source value V.
  static bool ReadsBack(int64_t n, long double v) noexcept {
    // The comparison is made in the source's own type. A single 0.1 widened to long double is not
    // the 0.1 that the currency 1000 stands for, but both are the same single.
    return CurrencyTo<S>(n) == static_cast<S>(v);
  }
  template <bool Checked>
  struct ToCurrency {
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      const long double v = LoadFloat<S>(source);
      int64_t n = 0;
      // The switch sets n to a usable count in each case that goes on to the store; the clamped
      // ends are symmetric, so the smallest 64-bit value is not produced by them.
      switch (nxFloatToCurrency(v, n)) {
        case TnxCurrencyFit::Inside:
          // Checked refuses decimals that a currency cannot keep: a double 0.12345 has more than
          // four, so whichever neighbour n holds reads back as another value. 0.1 gives 1000,
          // which reads back unchanged.
          if (Checked && !ReadsBack(n, v)) return kNumericNoFit;
          break;
        case TnxCurrencyFit::Below:
          if (Checked) return kNumericNoFit;
          n = -kCurrencyMax;
          break;
        case TnxCurrencyFit::Above:
          if (Checked) return kNumericNoFit;
          n = kCurrencyMax;
          break;
      }
      Store<int64_t>(target, n);
      return 0;
    }
  };
  // The value as a decimal: a single at its own precision (the shortest
  // text that reads back as it), wider values at 15 significant digits.
  static TBcd Decimal(long double v) {
    // A single 0.1 widened to double is 0.100000001490116 at 15 digits, which would look like lost
    // decimals in ToBcd. Its shortest text is 0.1. to_chars writes a point in every locale, hence
    // the fixed '.' below; ToBcd's limit of 1E18 keeps the text within the buffer.
    if constexpr (std::is_same_v<S, float>) {
      char buf[80];
      const auto r =
          std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
      return nxStrToBcd(std::string_view(buf, r.ptr - buf), '.');
    } else {
      return nxDoubleToBcd(static_cast<double>(v));
    }
  }
  template <bool Checked>
  struct ToBcd {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxMapperTarget& t = TnxNumericFieldMapper::TargetOf(data);
      const long double v = LoadFloat<S>(source);
      // NaN clamps low, as for integers; far beyond any precision a value
      // is clamped without making its text.
      bool clamp = !(std::fabs(v) < 1E18L);
      TnxBcdLossFlags loss = nxBcdLossNone;
      Currency c;
      if (!clamp) {
        TBcd scaled;
        loss = nxBcdRescale(Decimal(v), scaled, t.Units, t.Decimals);
        // The order matters: the limit is compared only after nxBcdToCurr has succeeded and filled
        // c. BcdLimit counts ten-thousandths like c.Value.
        clamp = (loss & nxBcdLossInteger) != 0 || !nxBcdToCurr(scaled, c) ||
                c.Value > t.BcdLimit || c.Value < -t.BcdLimit;
      }
      if constexpr (Checked) {
        // Checked refuses lost decimals as well as lost integer digits. ReadsBack comes last
        // because c.Value has no converted value when clamp is set.
        if (clamp || loss != nxBcdLossNone || !ReadsBack(c.Value, v)) return kNumericNoFit;
      } else if (clamp) {
        // Best fit replaces a clamped value by the limit with its sign. If just decimals were
        // lost, the rescaled value in c is stored.
        c.Value = std::isnan(v) || std::signbit(v) ? -t.BcdLimit : t.BcdLimit;
      }
      Store<int64_t>(target, c.Value);
      return 0;
    }
  };

  static TnxFieldConvertProc Numeric(TnxFieldType type, bool bestFit) {
    switch (type) {
      case nxtBoolean: return Pick<ToBoolean>(bestFit);
      case nxtCurrency: return Pick<ToCurrency>(bestFit);
      default:
        if (auto proc = ForFloatTarget(type, [bestFit]<class D>() -> TnxFieldConvertProc {
              // The same type is copied byte for byte, a wider one cannot fail and a narrower one
              // needs the range tests, so only the last depends on bestFit.
              if constexpr (std::is_same_v<D, S>)
                return &CopyBytes<Width>;
              else if constexpr ((kFloatWidth<D>) > Width)
                return &Widen<D>;
              else
                return Pick<Narrow<D>::template Proc>(bestFit);
            }))
          return proc;
        return ForIntegerTarget(
            type, [bestFit]<class D>() { return Pick<ToInteger<D>::template Proc>(bestFit); });
    }
  }
  static TnxFieldConvertProc ByteArray() { return &CopyBytes<Width>; }
  static TnxFieldConvertProc Bcd(const TnxMapperTarget&, bool bestFit) {
    return Pick<ToBcd>(bestFit);
  }
};

// Serves BCD sources too, since they hold the same count of ten-thousandths: a raw 12500 is 1.25.
struct TCurrencyKind {
  static constexpr int Width = 8;
  static constexpr bool NeedsSettings = true;
  static constexpr int TestTextLength = -1;

  static void Text(const TnxMapperTarget& target, const void* source, TValueText& text) {
    CurrencyText(Load<int64_t>(source), *target.Settings, text);
  }
  static bool Digit(const void* source, int& digit) noexcept {
    const int64_t n = Load<int64_t>(source);
    // The count must be a whole number from 0 to 9: 90000 gives 9, while 15000 (1.5) is refused.
    if (n < 0 || n > 90000 || n % 10000 != 0) return false;
    digit = static_cast<int>(n / 10000);
    return true;
  }

  template <class D>
  struct ToInteger {
    template <bool Checked>
    struct Proc {
      static TnxErrorCode Convert(const void*, const void* source, void* target) {
        // The bounds are scaled up instead of the value being scaled down, so decimals count in
        // the test. The 64-bit limits times 10000 need 128 bits.
        constexpr __int128 lo = static_cast<__int128>(Lim<D>::min()) * 10000;
        constexpr __int128 hi = static_cast<__int128>(Lim<D>::max()) * 10000;
        const int64_t n = Load<int64_t>(source);
        if (n < lo || n > hi) {
          if constexpr (Checked) return kNumericNoFit;
          Store<D>(target, n < lo ? Lim<D>::min() : Lim<D>::max());
          return 0;
        }
        if constexpr (Checked) {
          if (n % 10000 != 0) return kNumericNoFit;
          Store<D>(target, static_cast<D>(n / 10000));
        } else {
          // 25000 (2.5) gives 2 and 35000 (3.5) gives 4. A value such as 255.4 for a byte was
          // clamped above, so rounding stays within D.
          Store<D>(target, static_cast<D>(RoundDivHalfEven(n, 10000)));
        }
        return 0;
      }
    };
  };
  template <bool Checked>
  using ToBoolean = TExactToBoolean<int64_t, 10000>::Proc<Checked>;
  template <class F>
  static TnxErrorCode ToFloat(const void*, const void* source, void* target) {
    StoreFloat<F>(target, CurrencyTo<F>(Load<int64_t>(source)));
    return 0;
  }
  static TnxErrorCode ToCurrency(const void*, const void* source, void* target) {
    const int64_t n = Load<int64_t>(source);
    // The smallest 64-bit value moves up by one ten-thousandth; other counts are copied unchanged
    // in both modes.
    Store<int64_t>(target, n == INT64_MIN ? -kCurrencyMax : n);
    return 0;
  }
  template <bool Checked>
  struct ToBcd {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      return nxFitBcdField(TnxNumericFieldMapper::TargetOf(data), Load<int64_t>(source), Checked,
                           target);
    }
  };

  static TnxFieldConvertProc Numeric(TnxFieldType type, bool bestFit) {
    switch (type) {
      case nxtBoolean: return Pick<ToBoolean>(bestFit);
      case nxtCurrency: return &ToCurrency;
      default:
        if (auto proc = ForFloatTarget(type, []<class F>() { return &ToFloat<F>; })) return proc;
        return ForIntegerTarget(
            type, [bestFit]<class D>() { return Pick<ToInteger<D>::template Proc>(bestFit); });
    }
  }
  static TnxFieldConvertProc ByteArray() { return &CopyBytes<Width>; }
  static TnxFieldConvertProc Bcd(const TnxMapperTarget& target, bool bestFit) {
    // A precision of 20 is beyond the 19 digits of the largest 64-bit count, so no range check is
    // made.
    if (target.Units == 20) return &ToCurrency;
    return Pick<ToBcd>(bestFit);
  }
};

// ------------------------------------------- character and string targets

template <class K, TnxFieldType Type>
struct TToChar {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      char c = 0;
      // Checked wants the whole value in the character, best fit takes the first character of its
      // text: 12 gives '1' and -12 gives '-'. An empty text leaves the zero character.
      if constexpr (Checked) {
        int digit;
        if (!K::Digit(source, digit)) return kNumericNoFit;
        c = static_cast<char>('0' + digit);
      } else {
        TValueText text;
        K::Text(TnxNumericFieldMapper::TargetOf(data), source, text);
        if (text.Length > 0) c = text.Chars[0];
      }
      nxWriteCharField(Type, c, target);
      return 0;
    }
  };
};

template <class K>
struct TToText {
  template <bool Checked>
  struct Proc {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxMapperTarget& t = TnxNumericFieldMapper::TargetOf(data);
      TValueText text;
      // The text is made in full on the stack first; nxWriteTextField then deals with the target's
      // length and, through !Checked, with a text that is too long.
      K::Text(t, source, text);
      return nxWriteTextField(t, text.View(), !Checked, target);
    }
  };
};

// The converter of a target that reads the instance.
template <class K>
TnxFieldConvertProc InstanceConverter(const TnxMapperTarget& target, bool bestFit) {
  switch (target.Type) {
    case nxtChar: return Pick<TToChar<K, nxtChar>::template Proc>(bestFit);
    case nxtWideChar: return Pick<TToChar<K, nxtWideChar>::template Proc>(bestFit);
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
      if (!nxStringTargetUsable(target)) return nullptr;
      // The longest text of the type fits: nothing is ever cut.
      if (K::TestTextLength >= 0 && nxTextFitsTarget(K::TestTextLength, target)) bestFit = true;
      return Pick<TToText<K>::template Proc>(bestFit);
    case nxtBCD:
      // A precision and scale no field descriptor leaves behind.
      if (target.Decimals < 0 || target.Decimals > 4 || target.Units <= target.Decimals ||
          target.Units > 20)
        return nullptr;
      // The kind may choose a direct store here, based on the precision and scale just checked.
      return K::Bcd(target, bestFit);
    default: return nullptr;
  }
}

template <class TMapper, class K>
std::unique_ptr<TnxBaseFieldMapper> CreateNumericConverter(const TnxFieldMapperClass& cls,
                                                           const TnxFieldDescriptor& targetField,
                                                           const TnxFieldMapperDescriptor* descriptor,
                                                           TnxFieldConverter& converter) {
  const bool bestFit = nxWantsBestFit(descriptor);
  const TnxFieldType type = targetField.FieldType();
  switch (type) {
    case nxtByteArray:
      // A byte array shorter than the value gets no converter, as part of a number would be
      // meaningless.
      if (targetField.fdLength() >= K::Width) converter = {K::ByteArray(), &cls};
      return nullptr;
    case nxtChar:
    case nxtWideChar:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtBCD: {
      auto mapper = std::make_unique<TMapper>(targetField, K::NeedsSettings);
      // The functions chosen for these targets get this pointer back as data and reach the target
      // through TargetOf. The converter does not own it, so the returned mapper must outlive the
      // converter's use.
      const TnxNumericFieldMapper* instance = mapper.get();
      if (TnxFieldConvertProc proc = InstanceConverter<K>(instance->Target, bestFit)) {
        converter = {proc, instance};
        return mapper;
      }
      // The mapper made above is destroyed here and the converter stays empty, so nothing points
      // to the lost instance.
      return nullptr;
    }
    default:
      // These functions ignore their data argument, so the class stands in for an instance. The
      // null return then means "no instance", not "no converter".
      if (TnxFieldConvertProc proc = K::Numeric(type, bestFit)) converter = {proc, &cls};
      return nullptr;
  }
}

// The mapper's answer for its source types only.
template <class TMapper, class K>
std::unique_ptr<TnxBaseFieldMapper> CreateFor(std::initializer_list<TnxFieldType> sourceTypes,
                                              const TnxFieldMapperClass& cls,
                                              const TnxFieldDescriptor& sourceField,
                                              const TnxFieldDescriptor& targetField,
                                              const TnxFieldMapperDescriptor* descriptor,
                                              TnxFieldConverter& converter) {
  // Clearing first means that a source type not in the list, or a target without a function,
  // leaves an empty converter, which is how the caller can tell a refusal from a converter without
  // an instance.
  converter.Clear();
  for (TnxFieldType t : sourceTypes)
    if (sourceField.FieldType() == t)
      return CreateNumericConverter<TMapper, K>(cls, targetField, descriptor, converter);
  return nullptr;
}

}  // namespace

// The trailing arguments are the source types the mapper accepts; they must share the width and
// meaning that Kind reads from the record.
#define NX_DEFINE_NUMERIC_MAPPER(Name, Kind, ...)                                            \
  std::unique_ptr<TnxBaseFieldMapper> Name::CreateConverter(                                 \
      const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField,                 \
      InxFieldMapperCursor*, const TnxFieldDescriptor& targetField, InxFieldMapperCursor*,   \
      const TnxFieldMapperDescriptor* descriptor, TnxFieldConverter& converter) {            \
    return CreateFor<Name, Kind>({__VA_ARGS__}, cls, sourceField, targetField, descriptor,   \
                                 converter);                                                 \
  }

// Most mappers take one source type. The 32-bit unsigned mapper also takes nxtAutoInc and
// nxtRecRev, and the currency mapper takes nxtBCD, because those values are read in the same form.
NX_DEFINE_NUMERIC_MAPPER(TnxBooleanMapper, TBooleanKind, nxtBoolean)
NX_DEFINE_NUMERIC_MAPPER(TnxInt8Mapper, TIntegerKind<int8_t>, nxtInt8)
NX_DEFINE_NUMERIC_MAPPER(TnxInt16Mapper, TIntegerKind<int16_t>, nxtInt16)
NX_DEFINE_NUMERIC_MAPPER(TnxInt32Mapper, TIntegerKind<int32_t>, nxtInt32)
NX_DEFINE_NUMERIC_MAPPER(TnxInt64Mapper, TIntegerKind<int64_t>, nxtInt64)
NX_DEFINE_NUMERIC_MAPPER(TnxByte8Mapper, TIntegerKind<uint8_t>, nxtByte)
NX_DEFINE_NUMERIC_MAPPER(TnxWord16Mapper, TIntegerKind<uint16_t>, nxtWord16)
NX_DEFINE_NUMERIC_MAPPER(TnxWord32Mapper, TIntegerKind<uint32_t>, nxtWord32, nxtAutoInc,
                         nxtRecRev)
NX_DEFINE_NUMERIC_MAPPER(TnxSingleMapper, TFloatKind<float>, nxtSingle)
NX_DEFINE_NUMERIC_MAPPER(TnxDoubleMapper, TFloatKind<double>, nxtDouble)
NX_DEFINE_NUMERIC_MAPPER(TnxExtendedMapper, TFloatKind<long double>, nxtExtended)
NX_DEFINE_NUMERIC_MAPPER(TnxCurrencyMapper, TCurrencyKind, nxtCurrency, nxtBCD)

#undef NX_DEFINE_NUMERIC_MAPPER

}  // namespace nx
