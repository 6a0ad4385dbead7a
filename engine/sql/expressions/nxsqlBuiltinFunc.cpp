/*
 * Implements the built-in scalar functions of the SQL engine and the table that publishes them
 * under their SQL names. An Evaluate method reads its arguments from a variant list and writes one
 * value to its result parameter, going through small shared helpers for NULL handling, type checks
 * and range checks. Functions that depend on the session reach it through the calling field
 * reference, and those that depend on the running statement read the context; both cope with a
 * null pointer. State kept between calls is per thread: the case transformers, the random
 * generator and the pending TOSTRING size. Registration creates the server-wide hub and fills it
 * from the table, and unregistration walks the same table before freeing the hub.
 */
#include "nxsqlBuiltinFunc.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

#include "Bcd.h"
#include "Currency.h"
#include "DateTime.h"
#include "Guid.h"
#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllUtils.h"
#include "nxllWideStringList.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlFunctionResolver.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlValues.h"
#include "nxsqlVariantList.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// ------------------------------------------------------------ arguments

Variant Arg(TnxVariantList* arguments, int32_t index) {
  Variant value;
  arguments->CopyValue(index, value);
  return value;
}

TnxFieldType DeclaredType(TnxVariantList* arguments, int32_t index) {
  return arguments->GetDataType(index);
}

// The first test relies on the enum order: whatever lies between nxtByte and nxtCurrency counts as
// numeric, so a type inserted into that span becomes numeric here too.
bool IsNumericType(TnxFieldType type) {
  return (type >= nxtByte && type <= nxtCurrency) || type == nxtRecRev || type == nxtBCD ||
         type == nxtFmtBCD;
}

// Tests the declared type of the argument, not the variant it holds. The callers run this after
// their NULL test, so a NULL gives NULL even where its declared type would be refused.
void CheckNumeric(TnxVariantList* arguments, int32_t index, const char* name) {
  if (!IsNumericType(DeclaredType(arguments, index)))
    throw Exception(std::string("The ") + name + " function only accepts numeric argument values");
}

void CheckRange(double value, double low, double high, const char* name, const char* range) {
  // Written as a negated conjunction so that NaN, for which both comparisons are false, is refused
  // as well; testing for value < low or value > high would let it through.
  if (!(value >= low && value <= high))
    throw Exception(std::string("The ") + name + " function only accepts argument values in the " +
                    range + " range");
}

// The bounds apply to the argument before rounding, so 2147483647.5 is refused even for FLOOR. A
// value that passes stays within int32 after ceil or floor.
void CheckIntegerRange(double value, const char* name) {
  CheckRange(value, -2147483648.0, 2147483647.0, name, "INTEGER");
}

// A one-argument function whose NULL gives NULL: false when Value is NULL
// (the result set).
bool OneValue(TnxVariantList* arguments, Variant& argument, Variant& result) {
  argument = Arg(arguments, 0);
  if (argument.IsNull()) {
    result = Variant::Null();
    return false;
  }
  return true;
}

// Two-argument form of OneValue: one NULL is enough to set the result to NULL and return false,
// and the caller must then return without touching the result.
bool TwoValues(TnxVariantList* arguments, Variant& first, Variant& second, Variant& result) {
  first = Arg(arguments, 0);
  second = Arg(arguments, 1);
  if (first.IsNull() || second.IsNull()) {
    result = Variant::Null();
    return false;
  }
  return true;
}

// A one-argument numeric function computed in double precision.
template <class TFunction>
void FloatFunction(TnxVariantList* arguments, Variant& result, const char* name,
                   TFunction function) {
  // The order matters: NULL is settled first, then the declared type, and only then does the
  // function run on the double. The function may throw for values outside its domain; the name is
  // used only in error texts.
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  CheckNumeric(arguments, 0, name);
  result = Variant(CheckFloatResult(function(argument.AsDouble())));
}

// Returns null when there is no caller, no root or no proxy, so each user needs its own answer for
// that case.
TnxSqlDatabaseProxy* ProxyOf(TnxSqlFieldRef* caller) {
  TnxSqlRootNode* root = caller ? caller->Root() : nullptr;
  return root ? root->DatabaseProxy() : nullptr;
}

TDateTime StatementTime(TnxSqlContext* context) {
  // The clock is read only when there is no context; otherwise the context decides which time the
  // statement sees.
  return context ? context->StatementTime() : Now();
}

// A-Z and a-z mapped, every other unit kept.
template <class TString>
void MapAsciiInPlace(TString& text, bool upper) {
  // Works on narrow and wide strings alike. The distance between the cases is 32, so 'q' (113)
  // becomes 'Q' (81); accented letters stay as they are.
  for (auto& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = decltype(+c)(c - ('a' - 'A'));
    if (!upper && c >= 'A' && c <= 'Z') c = decltype(+c)(c + ('a' - 'A'));
  }
}

void CaseMapping(TnxVariantList* arguments, Variant& result, bool upper) {
  Variant argument;
  const TnxLocaleDescriptor* locale = nullptr;
  arguments->GetValueAndLocale(0, locale, argument);
  if (argument.IsNull()) {
    result = Variant::Null();
    return;
  }
  // A locale other than 0 selects the locale-aware mapping; without one only the ASCII letters
  // change.
  if (locale && locale->GetLocale() != 0) {
    // One transformer per thread, kept while the locale stays the same.
    thread_local uint32_t cachedLocale[2] = {0, 0};
    // Upper and lower case have a slot each, so a statement that mixes UPPER and LOWER does not
    // rebuild a transformer on every call.
    thread_local std::unique_ptr<InxWideStringTransformer> cached[2];
    const int slot = upper ? 1 : 0;
    if (!cached[slot] || cachedLocale[slot] != locale->GetLocale()) {
      if (upper)
        cached[slot] = std::make_unique<TnxWideStringUpperCaseTransformer>(locale->GetLocale());
      else
        cached[slot] = std::make_unique<TnxWideStringLowerCaseTransformer>(locale->GetLocale());
      // Recorded only after the new transformer exists. If its construction throws, the slot still
      // holds the old transformer together with the old locale.
      cachedLocale[slot] = locale->GetLocale();
    }
    result = Variant(cached[slot]->Transform(argument.AsWideString()));
    return;
  }
  if (argument.VarType() == varOleStr) {
    // Into the result's own string when no copy shares it (the argument's
    // always has a second holder here, so it is never the one refilled).
    std::u16string& text = result.ResetWide();
    text = argument.WideRef();
    MapAsciiInPlace(text, upper);
    return;
  }
  // Values that are not wide strings are mapped through their narrow text form, so a number comes
  // back as a string.
  std::string text = argument.AsString();
  MapAsciiInPlace(text, upper);
  result = Variant(std::move(text));
}

std::mt19937_64& RandomGenerator() {
  // Seeded once per thread on first use. Having one generator per thread means that concurrent
  // RAND calls need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// The TOSTRING size worked out by the last PrepareArguments on this
// thread; -1 when none is pending.
thread_local int32_t gToStringSize = -1;

}  // namespace

// ---------------------------------------------------------------- text form

bool nxSqlIsModuloCall(const TnxSqlFieldRef& ref) {
  // The argument count is tested first, and the cast yields null for a null function or another
  // function class, so both give false.
  return ref.GetArgCount() == 2 && dynamic_cast<TsfMOD*>(ref.GetFunction()) != nullptr;
}

std::u16string nxSqlToStringText(const Variant& value, TnxFieldType declaredType) {
  // NULL must be handled before the conversions below; it becomes the six characters <null>, not
  // an empty or NULL result.
  if (value.IsNull()) return u"<null>";
  if (value.IsByteArray()) return nxSqlBytesAsHex(value.BytesRef());
  if (value.VarType() == varDate) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    DecodeDateTime(value.AsDateTime(), year, month, day, hour, minute, second, ms);
    // The usual texts need 11 and 13 bytes with their terminators, as in 2024-03-05 and
    // 07:08:09.010, so both fit in 16.
    char date[16], time[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", hour, minute, second, ms);
    // A date variant does not tell whether it stands for a date, a time or both, so the declared
    // type picks the parts to print. Any other declared type yields empty text.
    switch (declaredType) {
      case nxtDate: return AnsiToWide(date);
      case nxtTime: return AnsiToWide(time);
      case nxtDateTime: return AnsiToWide(std::string(date) + " " + time);
      default: return u"";
    }
  }
  return value.AsWideString();
}

// ------------------------------------------------------------- numbers

void TsfABS::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  CheckNumeric(arguments, 0, "ABS");
  // Each family of types is handled in its own representation, so integers, currency and BCD
  // values do not lose digits by passing through a double.
  switch (argument.VarType()) {
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64: {
      const int64_t v = argument.AsInt64();
      // The int64 minimum has no positive counterpart, and negating it would be undefined
      // behaviour. The narrower types are widened first and cannot overflow: a smallint of -32768
      // gives 32768.
      if (v == std::numeric_limits<int64_t>::min()) throw EIntOverflow();
      result = Variant(v < 0 ? -v : v);
      return;
    }
    // Unsigned values are their own absolute value and keep their type, whereas the signed ones
    // above come back as int64.
    case varByte:
    case varWord:
    case varLongWord:
    case varUInt64:
      result = argument;
      return;
    case varCurrency: {
      // Currency is a scaled integer with four decimals, so the sign is changed on the raw value:
      // -1.5 is held as -15000 and becomes 15000, with no rounding.
      const int64_t raw = argument.AsCurrency().Value;
      if (raw == std::numeric_limits<int64_t>::min()) throw EIntOverflow();
      result = Variant(Currency::FromRaw(raw < 0 ? -raw : raw));
      return;
    }
    case varFMTBcd: {
      TBcd bcd = argument.AsBcd();
      // Only the sign bit is cleared; the other bits of this byte and the digits stay as they
      // were.
      bcd.SignSpecialPlaces = uint8_t(bcd.SignSpecialPlaces & ~TBcd::SignBit);
      result = Variant(bcd);
      return;
    }
    default:
      result = Variant(CheckFloatResult(std::fabs(argument.AsDouble())));
  }
}

void TsfARCTAN::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                         TnxSqlContext*) {
  FloatFunction(arguments, result, "ARCTAN", [](double v) { return std::atan(v); });
}

void TsfARCTAN2::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                          TnxSqlContext*) {
  Variant y, x;
  if (!TwoValues(arguments, y, x, result)) return;
  CheckNumeric(arguments, 0, "ARCTAN2");
  CheckNumeric(arguments, 1, "ARCTAN2");
  result = Variant(CheckFloatResult(std::atan2(y.AsDouble(), x.AsDouble())));
}

void TsfCEILING::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                          TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  CheckNumeric(arguments, 0, "CEILING");
  const double value = argument.AsDouble();
  // Must come before the cast, since converting a double that does not fit into int32 is
  // undefined. CEILING(-2.5) gives -2.
  CheckIntegerRange(value, "CEILING");
  result = Variant(int32_t(std::ceil(value)));
}

void TsfFLOOR::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                        TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  CheckNumeric(arguments, 0, "FLOOR");
  const double value = argument.AsDouble();
  // The same guard for the cast below. FLOOR rounds towards minus infinity, so -2.5 gives -3 and
  // not -2.
  CheckIntegerRange(value, "FLOOR");
  result = Variant(int32_t(std::floor(value)));
}

void TsfCOS::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  FloatFunction(arguments, result, "COS", [](double v) { return std::cos(v); });
}

void TsfSIN::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  FloatFunction(arguments, result, "SIN", [](double v) { return std::sin(v); });
}

void TsfEXP::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  FloatFunction(arguments, result, "EXP", [](double v) { return std::exp(v); });
}

void TsfLOG::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  FloatFunction(arguments, result, "LN", [](double v) {
    // Zero is reported as a division by zero, because std::log would return minus infinity. A
    // negative argument is not caught here; its NaN goes on to CheckFloatResult.
    if (v == 0) throw EZeroDivide();
    return std::log(v);
  });
}

void TsfSQRT::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                       TnxSqlContext*) {
  FloatFunction(arguments, result, "SQRT", [](double v) {
    // The negated test refuses NaN along with the negative values.
    if (!(v >= 0))
      throw Exception("The SQRT function only accepts argument values greater or equal to zero");
    return std::sqrt(v);
  });
}

void TsfPOWER::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                        TnxSqlContext*) {
  Variant base, exponent;
  if (!TwoValues(arguments, base, exponent, result)) return;
  CheckNumeric(arguments, 0, "POWER");
  CheckNumeric(arguments, 1, "POWER");
  // Double precision: single precision would answer 3486784512 for 3^20.
  result = Variant(CheckFloatResult(std::pow(base.AsDouble(), exponent.AsDouble())));
}

void TsfMOD::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  Variant dividend, divisor;
  if (!TwoValues(arguments, dividend, divisor, result)) return;
  CheckNumeric(arguments, 0, "MOD");
  CheckNumeric(arguments, 1, "MOD");
  // Both operands become int64 before the division, so the remainder is always a whole number. It
  // takes the sign of the dividend: MOD(-7, 3) is -1.
  const int64_t a = dividend.AsInt64();
  const int64_t b = divisor.AsInt64();
  // Tested on the converted divisor, the value that % really uses; an integer division by zero
  // would be undefined.
  if (b == 0) throw EDivByZero();
  // The int64 minimum by -1 would trap.
  result = Variant(b == -1 ? int64_t(0) : a % b);
}

void TsfROUND::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                        TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  CheckNumeric(arguments, 0, "ROUND");
  // Whole numbers are returned with their own type. Passing them through a double could change
  // values above 2^53.
  if (argument.IsOrdinal()) {
    result = argument;
    return;
  }
  // Halves away from zero, exactly: adding 0.5 first rounds 0.49999999999999994 up.
  result = Variant(CheckFloatResult(std::round(argument.AsDouble())));
}

// Differs from ROUND in two ways: halves go to the even neighbour, and the result is an int64, not
// a double. So 2.5 gives 2 here and 3 in ROUND.
void TsfBROUND::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                         TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  CheckNumeric(arguments, 0, "BROUND");
  // Integers skip the trip through double below, which could change large values.
  if (argument.IsOrdinal()) {
    result = Variant(argument.AsInt64());
    return;
  }
  // The conversion rounds halves to even and refuses what does not fit.
  result = Variant(Variant(argument.AsDouble()).AsInt64());
}

void TsfODD::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  // Compared with 0 and not with 1, because the remainder of a negative odd number is -1: -3 % 2
  // is -1, and the answer is still true.
  result = Variant(argument.AsInt64() % 2 != 0);
}

void TsfPI::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result, TnxSqlContext*) {
  result = Variant(3.1415926535897932385);
}

void TsfRAND::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result, TnxSqlContext*) {
  // 53 random bits: every double in [0, 1) with that spacing, never 1.
  result = Variant(double(RandomGenerator()() >> 11) * 0x1.0p-53);
}

// ------------------------------------------------------------ characters

void TsfCHR::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  const int64_t code = argument.AsInt64();
  if (code < 1) throw Exception("The CHR function does not accept 0 as an argument.");
  // The code is taken as one byte in the default code page, so a code above 127 can give different
  // characters under different code pages.
  result = Variant(AnsiToWide(std::string(1, char(uint8_t(code))), nxDefaultCodePage()));
}

void TsfNCHR::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                       TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  const double code = argument.AsDouble();
  // The check runs on the double, before the narrowing to one UTF-16 unit. Unlike CHR, 0 is
  // accepted, and a surrogate code gives a lone surrogate.
  CheckRange(code, 0, 65535, "NCHR", "WORD");
  result = Variant(std::u16string(1, char16_t(argument.AsInt64())));
}

void TsfORD::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                      TnxSqlContext*) {
  Variant argument;
  if (!OneValue(arguments, argument, result)) return;
  static const char* const kLength =
      "Error in argument to ORD standard function. A string with length 1 expected";
  std::string byte;
  if (argument.VarType() == varOleStr) {
    // Counts UTF-16 units, so a character outside the basic plane, which takes two, is refused
    // here.
    if (argument.WideRef().size() != 1) throw Exception(kLength);
    byte = WideToAnsi(argument.WideRef(), nxDefaultCodePage());
  } else if (argument.VarType() == varString) {
    byte = argument.StrRef();
  } else {
    throw Exception("Error in argument to ORD standard function. String type expected");
  }
  // Checked again after the conversion, since one wide character can become several bytes in a
  // multi-byte code page. For narrow strings this is the only length test, and it refuses the
  // empty string too.
  if (byte.size() != 1) throw Exception(kLength);
  // The unsigned cast keeps bytes above 127 positive: 0xE9 gives 233, where a signed char would
  // give -23.
  result = Variant(int32_t(uint8_t(byte[0])));
}

void TsfLOWER::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                        TnxSqlContext*) {
  CaseMapping(arguments, result, false);
}

void TsfUPPER::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                        TnxSqlContext*) {
  CaseMapping(arguments, result, true);
}

void TsfTOSTRING::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                           TnxSqlContext*) {
  // There is no early exit for NULL, unlike in the numeric functions, because NULL has a text
  // form. The declared type goes along to choose the date format.
  result = Variant(nxSqlToStringText(Arg(arguments, 0), DeclaredType(arguments, 0)));
}

// Works out how long the text can be and leaves it in the thread-local variable for ResultSize.
// ResultSize must therefore follow on the same thread, before another TOSTRING call is prepared.
// Where no rule applies, the size stays FResultSize.
void TsfTOSTRING::PrepareArguments(TnxSqlArgumentList& arguments, TnxSqlContext* context) {
  int32_t size = FResultSize;
  if (arguments.size() == 1 && arguments[0]) {
    // TOSTRING(NULL) is "<null>": a NULL literal has a type here.
    TnxSqlNullLiteralGuard nullAllowed(context);
    TnxSqlSimpleExpression& argument = *arguments[0];
    const TnxFieldType type = argument.GetFieldType(context);
    // A constant is evaluated at once and its text measured, so the size is exact: TOSTRING(NULL)
    // gets 6.
    if (argument.IsConstant(context)) {
      Variant value;
      argument.GetValue(context, value);
      size = int32_t(nxSqlToStringText(value, type).size());
    } else {
      switch (type) {
        case nxtChar:
        case nxtWideChar:
        case nxtBlobMemo:
        case nxtShortString:
        case nxtNullString:
        case nxtWideString:
        case nxtBlobWideMemo:
          // Text passes through unchanged, so the size of the argument is also the size of the
          // result.
          size = argument.GetSize(context);
          break;
        case nxtDate:
        case nxtTime:
        case nxtDateTime:
          // Leaves room to spare: the longest date text, a date, a space and a time with
          // milliseconds, has 23 characters.
          size = 30;
          break;
        default:
          // Numeric types get a fixed width. Types not named here, such as binary ones, keep
          // FResultSize.
          if (IsNumericType(type)) size = 40;
      }
    }
  }
  gToStringSize = size;
}

// Reading the size also clears it, so a second call without a new PrepareArguments returns
// FResultSize and not the size of an earlier expression.
int32_t TsfTOSTRING::ResultSize() {
  const int32_t size = gToStringSize;
  gToStringSize = -1;
  return size >= 0 ? size : FResultSize;
}

void TsfTOSTRINGLEN::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                              TnxSqlContext*) {
  std::u16string text = nxSqlToStringText(Arg(arguments, 0), DeclaredType(arguments, 0));
  const int32_t length = Arg(arguments, 1).AsInteger();
  // Zero and negative lengths are dealt with first, because the cast to size_t below would turn a
  // negative one into a huge number. The text is cut but never padded: 12345 with length 3 gives
  // 123, and with length 9 stays 12345.
  if (length <= 0)
    text.clear();
  else if (size_t(length) < text.size())
    text.resize(size_t(length));
  result = Variant(std::move(text));
}

// ---------------------------------------------------------- comparisons

void TsfEQUIVALENT::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& result,
                             TnxSqlContext*) {
  Variant left, right;
  const TnxLocaleDescriptor* leftLocale = nullptr;
  const TnxLocaleDescriptor* rightLocale = nullptr;
  arguments->GetValueAndLocale(0, leftLocale, left);
  arguments->GetValueAndLocale(1, rightLocale, right);
  // NULL counts as a comparable value here: two NULLs give true and a single one gives false, so
  // these cases never answer NULL. Only two non-NULL values reach the comparison, each with its
  // own locale.
  if (left.IsNull() || right.IsNull()) {
    result = Variant(left.IsNull() && right.IsNull());
    return;
  }
  result = Variant(nxSqlCompareValues(nxSqlRelEqual, left, right, leftLocale, rightLocale, false,
                                      false, false));
}

// --------------------------------------------------------------- context

void TsfCURRENTDATE::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                              TnxSqlContext* context) {
  result = Variant::FromDateTime(DateOf(StatementTime(context)));
}

void TsfCURRENTTIME::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                              TnxSqlContext* context) {
  result = Variant::FromDateTime(TimeOf(StatementTime(context)));
}

void TsfCURRENTDATETIME::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                                  TnxSqlContext* context) {
  result = Variant::FromDateTime(StatementTime(context));
}

void TsfCURRENTUSER::Evaluate(TnxVariantList*, TnxSqlFieldRef* caller, Variant& result,
                              TnxSqlContext*) {
  TnxSqlDatabaseProxy* proxy = ProxyOf(caller);
  // Without a session the answer is an empty string, not NULL as in IDENTITY.
  result = Variant(proxy ? AnsiToWide(proxy->ServerSession().UserName()) : std::u16string());
}

void TsfIDENTITY::Evaluate(TnxVariantList*, TnxSqlFieldRef* caller, Variant& result,
                           TnxSqlContext*) {
  if (TnxSqlDatabaseProxy* proxy = ProxyOf(caller))
    proxy->GetLastAutoIncValue(result);
  else
    result = Variant::Null();
}

void TsfOPTION::Evaluate(TnxVariantList* arguments, TnxSqlFieldRef* caller, Variant& result,
                         TnxSqlContext*) {
  std::string value;
  if (TnxSqlDatabaseProxy* proxy = ProxyOf(caller))
    if (proxy->ServerSession().GetOption(VarToStr(Arg(arguments, 0)), value) != 0) value.clear();
  result = Variant(AnsiToWide(value));
}

void TsfINSERTING::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                            TnxSqlContext* context) {
  // INSERTING, UPDATING and DELETING compare the same field with 1, 2 and 3, so at most one of
  // them is true at a time. Without a context all three are false.
  result = Variant(context && context->RowState == 1);
}

void TsfUPDATING::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                           TnxSqlContext* context) {
  result = Variant(context && context->RowState == 2);
}

void TsfDELETING::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                           TnxSqlContext* context) {
  result = Variant(context && context->RowState == 3);
}

void TsfEXCEPTIONMESSAGE::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                                   TnxSqlContext* context) {
  // The message is only available while at least one CATCH phrase is active. A missing context is
  // treated the same way and raises the error instead of giving empty text.
  if (!context || context->CatchDepth <= 0)
    throw Exception("The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  result = Variant(context->ExceptionMessage);
}

void TsfNEWGUID::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result, TnxSqlContext*) {
  uint8_t guid[16];
  if (!CreateGuid(guid)) throw Exception("A new GUID could not be made");
  result = Variant(nxGuidBytesToText(guid));
}

void TsfROWSAFFECTED::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                               TnxSqlContext* context) {
  // Without a context the count is 0, not NULL; the result is an int64 in both cases.
  result = Variant(int64_t(context ? context->RowsAffected : 0));
}

void TsfROWSREAD::Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& result,
                           TnxSqlContext* context) {
  result = Variant(int64_t(context ? context->RowsRead : 0));
}

// ----------------------------------------------------------- registration

namespace {

// Pairs an SQL name with a plain function pointer that builds the function object, so the table
// holds no objects and can be used for several registrations.
struct TBuiltinName {
  const char16_t* Name;
  std::unique_ptr<TnxSqlAbstractFunc> (*Make)();
};

template <class T>
std::unique_ptr<TnxSqlAbstractFunc> Make() {
  return std::make_unique<T>();
}

// Both registration and unregistration walk this table, so a new function needs its row here and
// nowhere else in this code. Several names may share a class, as ATAN2 and ATN2 do; each row still
// makes its own object.
const TBuiltinName kBuiltins[] = {
    {u"ABS", Make<TsfABS>},
    {u"ATAN", Make<TsfARCTAN>},
    {u"ATAN2", Make<TsfARCTAN2>},
    {u"ATN2", Make<TsfARCTAN2>},
    {u"CEILING", Make<TsfCEILING>},
    {u"CHR", Make<TsfCHR>},
    {u"CURRENT_DATE", Make<TsfCURRENTDATE>},
    {u"CURRENT_TIME", Make<TsfCURRENTTIME>},
    {u"LOCALTIME", Make<TsfCURRENTTIME>},
    {u"CURRENT_TIMESTAMP", Make<TsfCURRENTDATETIME>},
    {u"LOCALTIMESTAMP", Make<TsfCURRENTDATETIME>},
    {u"CURRENT_USER", Make<TsfCURRENTUSER>},
    {u"COS", Make<TsfCOS>},
    {u"DELETING", Make<TsfDELETING>},
    {u"EQUIVALENT", Make<TsfEQUIVALENT>},
    {u"ERROR_MESSAGE", Make<TsfEXCEPTIONMESSAGE>},
    {u"EXP", Make<TsfEXP>},
    {u"FLOOR", Make<TsfFLOOR>},
    {u"IDENTITY", Make<TsfIDENTITY>},
    {u"LASTAUTOINC", Make<TsfIDENTITY>},
    {u"INSERTING", Make<TsfINSERTING>},
    {u"LN", Make<TsfLOG>},
    {u"LOWER", Make<TsfLOWER>},
    {u"MOD", Make<TsfMOD>},
    {u"NCHR", Make<TsfNCHR>},
    {u"NEWGUID", Make<TsfNEWGUID>},
    {u"ODD", Make<TsfODD>},
    {u"ORD", Make<TsfORD>},
    {u"PI", Make<TsfPI>},
    {u"POWER", Make<TsfPOWER>},
    {u"RAND", Make<TsfRAND>},
    {u"BROUND", Make<TsfBROUND>},
    {u"ROUND", Make<TsfROUND>},
    {u"ROWSAFFECTED", Make<TsfROWSAFFECTED>},
    {u"ROWSREAD", Make<TsfROWSREAD>},
    {u"SESSION_USER", Make<TsfCURRENTUSER>},
    {u"SIN", Make<TsfSIN>},
    {u"SQRT", Make<TsfSQRT>},
    {u"TOSTRING", Make<TsfTOSTRING>},
    {u"TOSTRINGLEN", Make<TsfTOSTRINGLEN>},
    {u"UPPER", Make<TsfUPPER>},
    {u"UPDATING", Make<TsfUPDATING>},
    {u"USER", Make<TsfCURRENTUSER>},
    {u"OPTION", Make<TsfOPTION>},
};
// Catches a row lost or added by accident. The number has to change together with the table.
static_assert(std::size(kBuiltins) == 44);

}  // namespace

// Either all names are registered or none: a failure part way through removes what was added,
// frees the hub and passes the exception on to the caller.
void nxRegisterSqlFunctions() {
  TnxServerWideResolverHub& hub = nxSqlCreateServerWideResolverHub();
  try {
    for (const TBuiltinName& builtin : kBuiltins)
      hub.Internal().RegisterBuiltin(builtin.Name, builtin.Make());
  } catch (...) {
    // Runs before the rethrow and is noexcept, so the original exception is the one that reaches
    // the caller.
    nxUnregisterSqlFunctions();
    throw;
  }
}

// Also serves as the clean-up for a registration that stopped half way, so it must cope with a
// missing hub and with names that were never added.
void nxUnregisterSqlFunctions() noexcept {
  if (TnxServerWideResolverHub* hub = nxSqlServerWideResolverHub())
    for (const TBuiltinName& builtin : kBuiltins) {
      // The try block sits inside the loop so that one name that cannot be removed does not keep
      // the rest registered.
      try {
        hub->Internal().UnregisterBuiltin(builtin.Name);
      } catch (const std::exception&) {
        // Not registered (a failed start-up): nothing to undo.
      }
    }
  // Comes last, because the loop above still uses the hub, and runs even if no hub was found.
  nxSqlFreeServerWideResolverHub();
}

}  // namespace nx
