/*
 * Converts values to a declared SQL type for CAST and measures values for the two length
 * functions. A cast types its argument, reads the value and hands both to Convert, which picks a
 * conversion by the family of the target; NULL stays NULL. BindNumeric offers a second route for
 * integer and double targets that works on a plain number instead of a Variant, and both routes
 * share the truncation and range helpers so that their results agree. TargetType, Size and
 * Decimals steer the conversions, so they must be set before the first evaluation. The locale
 * descriptor is built on first request and then kept.
 */
#include "nxsqlsfCast.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "DateTime.h"
#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "NumberFormat.h"
#include "SysUtils.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDateTimeParser.h"
#include "nxsdFmtBcd.h"
#include "nxsqlNodeStream.h"

namespace nx {

namespace {

// Numbers in texts are read and written with '.' and ',' whatever the
// process's settings.
const TFormatSettings& FixedFormat() {
  // Copied once, on the first call: the separators are pinned here, and the other settings stay as
  // the process had them at that moment.
  static const TFormatSettings settings = [] {
    TFormatSettings fs = FormatSettings();
    fs.DecimalSeparator = '.';
    fs.ThousandSeparator = ',';
    return fs;
  }();
  return settings;
}

// Relies on the enumerators from nxtByte to nxtAutoInc being contiguous; nxtRecRev lies outside
// that run and is named by itself. Inserting a type into the run would make it an integer target
// here.
bool IsIntegerTarget(TnxFieldType t) {
  return (t >= nxtByte && t <= nxtAutoInc) || t == nxtRecRev;
}

bool IsNumericTarget(TnxFieldType t) {
  return (t >= nxtByte && t <= nxtCurrency) || t == nxtBCD || t == nxtFmtBCD || t == nxtRecRev;
}

bool IsWide(TnxFieldType t) { return t == nxtWideChar || t == nxtWideString; }

// Without one pair of enclosing single quotes.
std::string UnquotedCastText(std::string text) {
  // The size test keeps a lone quote from counting as both ends of a pair.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return text.substr(1, text.size() - 2);
  return text;
}

int64_t ParseInt64(const std::string& text) {
  const std::string_view trimmed = Trim(text);
  int64_t value = 0;
  const char* first = trimmed.data();
  const char* last = first + trimmed.size();
  // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over first. "
  // +42 " gives 42, while "", "4 2" and "3.5" are refused, as are numbers beyond 64 bits.
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (trimmed.empty() || error != std::errc() || end != last)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

// Truncated toward zero; beyond 64 bits EIntOverflow, NaN and infinities
// EInvalidOp.
int64_t TruncToInt64(double d) {
  if (std::isnan(d) || std::isinf(d)) throw EInvalidOp();
  const double t = std::trunc(d);
  // The upper bound is exclusive because 2^63 is exact as a double while the largest int64_t is
  // not. Without the test the conversion below would be undefined for such values.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) throw EIntOverflow();
  return int64_t(t);
}

}  // namespace

TnxSqlsfCast::TnxSqlsfCast(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 1) {}
TnxSqlsfCast::~TnxSqlsfCast() = default;

// The suffix goes directly behind the token position, so a caller brings its own leading blank.
void TnxSqlsfCast::RaiseInvalidCast(std::string_view suffix) const {
  RaiseStatementError("Invalid cast" + TokenPositionText(CastToken) + std::string(suffix));
}

// The argument is typed only so that its own binding happens; its type is dropped, since the
// result type is the declared target whatever the source is.
TnxFieldType TnxSqlsfCast::ComputeType(TnxSqlContext* context) {
  if (Arg(0)) Arg(0)->GetFieldType(context);
  return TargetType;
}

void TnxSqlsfCast::Compute(TnxSqlContext* context, Variant& value) {
  if (!Arg(0)) {
    value = Variant::Null();
    return;
  }
  // Types this node, and through ComputeType the argument, before the argument is evaluated.
  GetFieldType(context);
  Variant source;
  Arg(0)->GetValue(context, source);
  if (source.IsNull()) {
    value = Variant::Null();
    return;
  }
  value = Convert(source, Arg(0)->GetFieldType(context));
}

// The declared source type travels beside the value because the Variant alone does not settle
// every case: ToText formats decimals differently from floats, and blob targets accept blob
// sources only.
Variant TnxSqlsfCast::Convert(const Variant& value, TnxFieldType sourceType) const {
  if (value.IsNull()) return Variant::Null();
  const TnxFieldType t = TargetType;
  if (t == nxtBoolean) return ToBoolean(value);
  if (IsIntegerTarget(t)) return ToInteger(value);
  if ((t >= nxtSingle && t <= nxtCurrency) || t == nxtBCD || t == nxtFmtBCD) return ToFloat(value);
  if (t == nxtDate || t == nxtTime || t == nxtDateTime) return ToDateTime(value);
  if (nxSqlIsStringType(t)) return ToText(value, sourceType);
  if (t == nxtBlob || t == nxtBlobGraphic) {
    if (sourceType != nxtBlob && sourceType != nxtBlobGraphic) RaiseInvalidCast();
    return value;
  }
  if (t == nxtGuid) {
    if (value.VarType() != varOleStr) RaiseInvalidCast();
    return value;
  }
  RaiseInvalidCast();
}

// Numbers are TRUE when not zero; text must read TRUE or FALSE in any letter case. Text is neither
// trimmed nor read as a number, so 'true' converts but ' true' and '1' raise the cast error.
Variant TnxSqlsfCast::ToBoolean(const Variant& value) const {
  const TVarType kind = value.VarType();
  if (value.IsOrdinal()) return Variant(value.AsDouble() != 0.0);
  if (value.IsFloat() || kind == varFMTBcd) return Variant(value.AsDouble() != 0.0);
  // Compares the raw scaled integer, so the smallest amount, 0.0001, is stored as 1 and counts as
  // TRUE.
  if (kind == varCurrency) return Variant(value.AsCurrency().Value != 0);
  if (kind == varBoolean) return value;
  if (value.IsString()) {
    std::string text = value.AsString();
    for (char& c : text) c = char(std::toupper(uint8_t(c)));
    if (text == "TRUE") return Variant(true);
    if (text == "FALSE") return Variant(false);
  }
  RaiseInvalidCast();
}

namespace {

// N within Target's range, else the range error naming the target.
void CheckIntegerRange(TnxFieldType target, int64_t n) {
  const auto range = [&](int64_t low, int64_t high, const char* word) {
    if (n < low || n > high)
      throw Exception(Format("Range error while casting: %s value out of range:%d", word, n));
  };
  // Runs on the full 64-bit number before any narrowing; otherwise 300 cast to a byte would wrap
  // to 44 instead of raising. nxtInt64 needs no test because n already fits.
  switch (target) {
    case nxtByte: range(0, 255, "byte"); break;
    case nxtWord16: range(0, 65535, "word"); break;
    case nxtInt8: range(-128, 127, "shortint"); break;
    case nxtInt16: range(-32768, 32767, "smallint"); break;
    case nxtInt32: range(INT32_MIN, INT32_MAX, "integer"); break;
    case nxtInt64: break;
    default: range(0, int64_t(UINT32_MAX), "dword"); break;  // Word32, AutoInc, RecRev
  }
}

// The unsigned 32-bit targets give a double.
bool IsDoubleIntegerTarget(TnxFieldType target) {
  // Must agree with the default branch at the end of ToInteger, or the in-place route and the
  // Variant route would give different kinds of number for the same cast.
  return target == nxtWord32 || target == nxtAutoInc || target == nxtRecRev;
}

// CAST of a number read in place to an integer or double target, with the
// truncation, range checks and result kinds of the Variant conversion.
class TCastNumber final : public TnxSqlNumericEval {
public:
  TCastNumber(std::unique_ptr<TnxSqlNumericEval> operand, TnxFieldType target)
      : FOperand(std::move(operand)), FTarget(target), FToInteger(IsIntegerTarget(target)) {
    // Takes over the operand's checked state, since the cast adds no condition of its own; Check
    // likewise just asks the operand.
    FChecked = FOperand->Checked();
  }

  // A false from the operand is passed on with no conversion. Otherwise number is rewritten in
  // place: 3.9 to nxtInt32 becomes I = 3 with IsFloat off, and to nxtWord32 it becomes D = 3.0
  // with IsFloat on.
  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    if (!FOperand->Get(context, number)) return false;
    if (!FToInteger) {
      number.D = number.AsDouble();
      number.IsFloat = true;
      return true;
    }
    // Truncation comes before the range test, so -0.5 cast to a byte becomes 0 and passes, while
    // -1.5 becomes -1 and raises.
    const int64_t n = number.IsFloat ? TruncToInt64(number.D) : number.I;
    CheckIntegerRange(FTarget, n);
    number.IsFloat = IsDoubleIntegerTarget(FTarget);
    number.I = n;
    number.D = double(n);
    return true;
  }

protected:
  bool Check(TnxSqlContext* context) override { return FOperand->Ready(context); }

private:
  std::unique_ptr<TnxSqlNumericEval> FOperand;
  TnxFieldType FTarget;
  bool FToInteger;
};

}  // namespace

std::unique_ptr<TnxSqlNumericEval> TnxSqlsfCast::BindNumeric(TnxSqlContext* context) {
  // A single or a decimal result is not a number the comparisons read in
  // place: it keeps its Variant.
  const TnxFieldType t = TargetType;
  if (!Arg(0) || !(IsIntegerTarget(t) || t == nxtDouble || t == nxtExtended)) return nullptr;
  // Resolves the argument's columns, as the first value would; what fails
  // there is left to the Variant path, which raises it where it always did.
  try {
    GetFieldType(context);
  } catch (const std::exception&) {
    return nullptr;
  }
  // An argument with no numeric form of its own leaves the whole cast to the Variant route.
  std::unique_ptr<TnxSqlNumericEval> operand = Arg(0)->BindNumeric(context);
  if (!operand) return nullptr;
  return std::make_unique<TCastNumber>(std::move(operand), t);
}

// Brings every accepted source to one int64_t, then checks the range once and narrows. Floats,
// dates and decimals lose their fraction toward zero; text must be a whole number, so '3.5' raises
// although 3.5 converts to 3.
Variant TnxSqlsfCast::ToInteger(const Variant& value) const {
  const TVarType kind = value.VarType();
  int64_t n = 0;
  // Handled ahead of the other ordinals: a value of 2^63 or more reads as negative through AsInt64
  // and would otherwise be taken for a negative number.
  if (kind == varUInt64) {
    if (value.AsInt64() < 0) throw EIntOverflow();  // above the signed range
    n = value.AsInt64();
  } else if (value.IsOrdinal()) {
    n = value.AsInt64();
  } else if (value.IsFloat() || kind == varDate || kind == varFMTBcd) {
    n = TruncToInt64(value.AsDouble());
  } else if (kind == varCurrency) {
    // Currency holds the amount times 10000, and integer division cuts toward zero: 2.75 is stored
    // as 27500 and gives 2.
    n = value.AsCurrency().Value / 10000;
  } else if (value.IsString()) {
    n = ParseInt64(value.AsString());
  } else if (kind == varBoolean) {
    n = value.AsBoolean() ? 1 : 0;
  } else {
    RaiseInvalidCast();
  }
  CheckIntegerRange(TargetType, n);
  switch (TargetType) {
    case nxtByte: return Variant::FromByte(uint8_t(n));
    case nxtWord16: return Variant::FromWord(uint16_t(n));
    case nxtInt8: return Variant::FromShortInt(int8_t(n));
    case nxtInt16: return Variant::FromSmallint(int16_t(n));
    case nxtInt32: return Variant(int32_t(n));
    case nxtInt64: return Variant(n);
    default: return Variant(double(n));  // Word32, AutoInc, RecRev
  }
}

Variant TnxSqlsfCast::ToFloat(const Variant& value) const {
  const TVarType kind = value.VarType();
  double d = 0;
  if (value.IsOrdinal() || value.IsFloat() || kind == varCurrency || kind == varDate ||
      kind == varFMTBcd)
    d = value.AsDouble();
  else if (value.IsString())
    d = StrToFloat(value.AsString(), FixedFormat());
  else if (kind == varBoolean)
    d = value.AsBoolean() ? 1.0 : 0.0;
  else
    RaiseInvalidCast();
  switch (TargetType) {
    case nxtSingle:
      return Variant::FromSingle(float(d));
    case nxtDouble:
    case nxtExtended:
      return Variant(d);
    default: {  // Currency, BCD, FmtBCD
      // Rounds to the four decimal places of Currency, so 2.5 becomes 25000. The negated range
      // test below also catches NaN, for which both comparisons are false.
      const double scaled = std::nearbyint(d * 10000.0);  // ties to even
      if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
        throw EnxBcdOverflow::CreateByCodeMsg(DBIERR_OUTOFRANGE, "BCD overflow");
      // The scale must stay below the precision: DECIMAL(4,4) is refused and DECIMAL(5,4) is
      // accepted.
      if (Decimals >= Size) throw Exception("DECIMAL precision must be greater than scale");
      TBcd bcd;
      // The amount passes through a BCD made with the declared Size and Decimals and back again,
      // so all three decimal targets return a Currency Variant.
      nxCurrencyToBcdChecked(Size, Decimals, nxBcdLossFraction, bcd,
                             Currency::FromRaw(int64_t(scaled)));
      Currency amount;
      if (!nxBcdToCurr(bcd, amount))
        throw EnxBcdOverflow::CreateByCodeMsg(DBIERR_OUTOFRANGE, "BCD overflow");
      return Variant(amount);
    }
  }
}

// A TDateTime counts days in its whole part and holds the time of day in its fraction, and the
// numeric conversions rest on that. Ordinals are accepted for dates and timestamps but not for
// times.
Variant TnxSqlsfCast::ToDateTime(const Variant& value) const {
  const TVarType kind = value.VarType();
  const bool isString = value.IsString();
  // The text in its ISO form, else the cast error naming what it is not.
  const auto parse = [&](bool (*isForm)(std::string_view),
                         TDateTime (*convert)(std::string_view), const char* what) {
    const std::string text = UnquotedCastText(value.AsString());
    // A conversion failure is swallowed here so that text of the wrong form and text with
    // impossible values end in the same cast error below.
    try {
      if (isForm(text)) return Variant::FromDateTime(convert(text));
    } catch (const EConvertError&) {
    }
    RaiseStatementError("Cast error: The string \"" + value.AsString() +
                        "\" does not represent a valid SQL " + what);
  };
  switch (TargetType) {
    case nxtDate:
      if (value.IsOrdinal()) return Variant::FromDateTime(double(value.AsInt64()));
      if (value.IsFloat() || kind == varDate) return Variant::FromDateTime(std::trunc(value.AsDouble()));
      if (isString) return parse(nxIsIsoDateString, nxIsoStringToDate, "date");
      break;
    case nxtTime:
      if (value.IsFloat() || kind == varDate) {
        // Keeps only the fraction: 45000.75 becomes 0.75, which is 18:00.
        const double d = value.AsDouble();
        return Variant::FromDateTime(d - std::trunc(d));
      }
      if (isString) return parse(nxIsIsoTimeString, nxIsoStringToTime, "time");
      break;
    default:  // DateTime
      if (value.IsOrdinal() || value.IsFloat()) return Variant::FromDateTime(value.AsDouble());
      if (kind == varDate) {
        // A whole part of zero marks a pure time, which is placed on the current day: 0.25 becomes
        // 06:00 today. A value with a date is kept as it is.
        const double d = value.AsDouble();
        return Variant::FromDateTime(std::trunc(d) == 0 ? Date() + d : d);
      }
      if (isString) return parse(nxIsIsoDateTimeString, nxIsoStringToDateTime, "timestamp");
      break;
  }
  RaiseInvalidCast();
}

// Length is treated by source: strings are cut to Size without an error, while other values that
// do not fit raise a truncation error, except positive fractions. Size counts UTF-16 units.
Variant TnxSqlsfCast::ToText(const Variant& value, TnxFieldType sourceType) const {
  const TVarType kind = value.VarType();
  std::u16string text;
  bool checkLength = true;
  if (value.IsString()) {
    text = value.AsWideString();
    if (Size > 0 && int32_t(text.size()) > Size) text.resize(size_t(Size));
    checkLength = false;
  } else if (sourceType == nxtBCD || sourceType == nxtFmtBCD) {
    text = AnsiToWide(FloatToStr(value.AsDouble(), FixedFormat()));
  } else if (value.IsOrdinal()) {
    text = AnsiToWide(kind == varUInt64 ? std::to_string(uint64_t(value.AsInt64()))
                                        : std::to_string(value.AsInt64()));
  } else if (value.IsFloat() || kind == varCurrency) {
    const double d = value.AsDouble();
    // Fractions are written without the zero before the point: 0.125 becomes ".125", cut to ".12"
    // for a Size of 3, and -0.5 becomes "-.5". Decimal sources took the earlier branch and keep
    // their zero.
    std::string s = FloatToStrF(d, TFloatFormat::ffGeneral, 15, 0, FixedFormat());
    if (s.rfind("0.", 0) == 0) {
      s.erase(0, 1);  // a positive fraction loses its zero and is cut, never refused
      text = AnsiToWide(s);
      if (Size > 0 && int32_t(text.size()) > Size) text.resize(size_t(Size));
      checkLength = false;
    } else {
      if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
      text = AnsiToWide(s);
    }
  } else if (kind == varDate) {
    // The literal keyword and quotes are part of the text and count toward Size: a date takes 16
    // characters, a time 14 and a timestamp 30. A timestamp at exactly midnight has no fraction
    // and is written as a DATE.
    const TDateTime d = value.AsDouble();
    if (std::trunc(d) == 0)
      text = AnsiToWide("TIME'" + FormatDateTime("hh:nn:ss", d) + "'");
    else if (d != std::trunc(d))
      text = AnsiToWide("TIMESTAMP'" + FormatDateTime("yyyy-mm-dd hh:nn:ss", d) + "'");
    else
      text = AnsiToWide("DATE'" + FormatDateTime("yyyy-mm-dd", d) + "'");
  } else if (kind == varBoolean) {
    text = value.AsBoolean() ? u"TRUE" : u"FALSE";
  } else {
    RaiseInvalidCast();
  }
  // A target without a size (TEXT, NTEXT) takes any length.
  if (checkLength && Size > 0 && int32_t(text.size()) > Size) {
    RaiseInvalidCast(" string data truncation");
  }
  // Filling needs a size: without one the text would be cut to nothing.
  if (TargetType == nxtNullString && Decimals > 0 && Size > 0)
    text.resize(size_t(Size), u' ');
  return Variant(std::move(text));
}

// A cast that names no locale or code page answers with its argument's locale and caches nothing.
// Otherwise the descriptor is built once, so the attributes must be set before the first call. The
// cast keeps ownership of the returned descriptor.
const TnxLocaleDescriptor* TnxSqlsfCast::GetLocale(TnxSqlContext* context) {
  if (FLocale) return FLocale.get();
  const std::string localeName = LocaleName.Get(), codePageName = CodePageName.Get();
  if (LocaleId == 0 && localeName.empty() && CodePage == 0 && codePageName.empty())
    return Arg(0) ? Arg(0)->GetLocale(context) : nullptr;
  // A numeric id takes precedence; the name is looked up only when the id is 0. The code page
  // below follows the same rule.
  int32_t locale = LocaleId;
  if (locale == 0 && !localeName.empty()) {
    locale = nxLocaleFromName(localeName);
    if (locale == -1) throw Exception("Invalid collation name:" + localeName);
  }
  int32_t codePage = CodePage;
  if (codePage == 0 && !codePageName.empty()) {
    codePage = nxCodePageFromName(codePageName);
    if (codePage == -1) throw Exception("Invalid character set:" + codePageName);
  }
  auto descriptor = TnxLocaleDescriptor::Create();
  if (locale != 0) descriptor->SetLocale(uint32_t(locale));
  if (codePage != 0) descriptor->SetOverrideStorageCodePage(uint16_t(codePage));
  if (CompareOptions) {
    descriptor->SetIgnoreKanaType(CompareOptions->IgnoreKanaType);
    descriptor->SetIgnoreNonSpace(CompareOptions->IgnoreNonSpace);
    descriptor->SetIgnoreSymbols(CompareOptions->IgnoreSymbols);
    descriptor->SetIgnoreWidth(CompareOptions->IgnoreWidth);
    descriptor->SetStringSort(CompareOptions->UseStringSort);
  }
  FLocale = std::move(descriptor);
  return FLocale.get();
}

// Types match by family: text with blobs, numbers with numbers, dates with times and timestamps;
// anything else, such as Boolean, must be identical. An nxtInt32 cast therefore passes where
// nxtDouble is expected.
void TnxSqlsfCast::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  (void)context;
  const TnxFieldType own = TargetType;
  bool ok;
  if (nxSqlIsStringOrBlobType(expected))
    ok = nxSqlIsStringOrBlobType(own);
  else if (!nxSqlIsDateTimeType(expected))
    ok = IsNumericTarget(expected) ? IsNumericTarget(own) : own == expected;
  else
    ok = nxSqlIsDateTimeType(own);
  if (!ok) RaiseMismatch();
}

void TnxSqlsfCast::Assign(const TnxSqlNode& source) {
  TnxSqlSimpleFunc::Assign(source);
  const auto& other = static_cast<const TnxSqlsfCast&>(source);
  TargetType = other.TargetType;
  Decimals = other.Decimals;
  Size = other.Size;
  CastToken = other.CastToken;
  LocaleName = other.LocaleName;
  CodePageName = other.CodePageName;
  LocaleId = other.LocaleId;
  CodePage = other.CodePage;
  // The flags are cloned, not shared, because each cast owns its own.
  CompareOptions.reset();
  if (other.CompareOptions)
    CompareOptions.reset(
        static_cast<TnxSqlCompareFlags*>(other.CompareOptions->Clone(this).release()));
  // The cached descriptor was built from the attributes just replaced, so the next GetLocale has
  // to build a new one.
  FLocale.reset();
}

// CastToken is left out, so equal casts at different places in a statement compare equal. The
// cached locale is left out too, as it only derives from attributes.
bool TnxSqlsfCast::Equals(const TnxSqlNode* other) const {
  if (!TnxSqlSimpleFunc::Equals(other)) return false;
  const auto& o = static_cast<const TnxSqlsfCast&>(*other);
  return o.TargetType == TargetType && o.Decimals == Decimals && o.Size == Size &&
         nxSqlSameName(o.LocaleName.Get(), LocaleName.Get()) &&
         nxSqlSameName(o.CodePageName.Get(), CodePageName.Get()) && o.LocaleId == LocaleId &&
         o.CodePage == CodePage && NodesEqual(CompareOptions.get(), o.CompareOptions.get());
}

// The order is the stream layout, with Size behind the argument; LoadFromStream must read the same
// four items in the same order.
void TnxSqlsfCast::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(TargetType);
  writer.WriteInteger(Decimals);
  writer.WriteOptionalNode(Arg(0));
  writer.WriteInteger(Size);
}

void TnxSqlsfCast::LoadFromStream(TnxSqlPSMReader& reader) {
  // The number is checked before it becomes an enumerator, so a value outside the known types is
  // refused as incompatible.
  const int32_t target = reader.ReadInteger();
  if (target < 0 || target > nxtLastFieldType) TnxSqlPSMReader::RaiseIncompatible();
  TargetType = TnxFieldType(target);
  Decimals = reader.ReadInteger();
  SetArg(0, reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this));
  Size = reader.ReadInteger();
}

// A missing argument is written as NULL, which matches the value Compute gives for it.
std::u16string TnxSqlsfCast::GetSqlText() const {
  return u" CAST(" + (Arg(0) ? ArgText(0) : u"NULL") + u" AS " +
         AnsiToWide(nxSqlFieldTypeToSqlText(TargetType, Decimals, Size)) + u" )";
}

// ------------------------------------------------------------- lengths

namespace {

// NULL stays NULL; a byte array counts its bytes, any other value what
// TextLength counts, doubled when Doubled is set for a wide argument.
void LengthOf(TnxSqlContext* context, TnxSqlSimpleExpression& argument, bool doubled,
              int64_t (*textLength)(const Variant&), Variant& value) {
  Variant source;
  argument.GetValue(context, source);
  if (source.IsNull()) {
    value = Variant::Null();
    return;
  }
  int64_t length = source.IsByteArray() ? int64_t(source.BytesRef().size()) : textLength(source);
  // The doubling follows the argument's declared type, not the kind of value that arrived.
  if (doubled && IsWide(argument.GetFieldType(context))) length *= 2;
  // Clamped so that a length beyond 32 bits gives INT32_MAX instead of wrapping to a negative
  // number.
  value = Variant(int32_t(std::min<int64_t>(length, INT32_MAX)));
}

}  // namespace

// Counts UTF-16 units, so 'abc' from a wide argument gives 3, or 6 with Octets set. The argument
// must be present; unlike in a cast, there is no branch for a missing one.
void TnxSqlsfCharLen::Compute(TnxSqlContext* context, Variant& value) {
  LengthOf(context, *Arg(0), Octets(),
           [](const Variant& v) { return int64_t(v.AsWideString().size()); }, value);
}

// Doubling is always requested here: 'abc' gives 3 from a narrow argument and 6 from a wide one.
void TnxSqlsfOctetLen::Compute(TnxSqlContext* context, Variant& value) {
  LengthOf(context, *Arg(0), true, [](const Variant& v) { return int64_t(v.AsString().size()); },
           value);
}

}  // namespace nx
