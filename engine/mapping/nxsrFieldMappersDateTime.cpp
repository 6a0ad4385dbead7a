/*
 * Converts date, time, date-time and GUID field values by choosing, once for a pair of fields, a
 * small function that then works on the raw value bytes. CreateConverter checks the source type
 * and picks the function from the target type and the best-fit choice; the function answers 0, no
 * value or the no-fit error. Functions that write text need the target's description, so a mapper
 * instance is made and returned with them; the others get the mapper class as data and no
 * instance. Days and milliseconds are checked before anything is stored, so an invalid one leaves
 * the target bytes alone.
 */
#include "nxsrFieldMappersDateTime.h"

#include <cmath>
#include <string>

#include "DateTime.h"
#include "DateTimeFormat.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsrFieldMapperValues.h"

namespace nx {

namespace {

using namespace mapper_detail;

constexpr TnxErrorCode kNoFit = nxeValueDoesNotFit;
// 64 bits wide, so that day * kDayMs is worked out in 64 bits: the last day gives about 3.2E14,
// far beyond a 32-bit int.
constexpr int64_t kDayMs = MSecsPerDay;
// The largest whole count of milliseconds a date-time may hold.
constexpr int64_t kMaxDateTimeMs = (int64_t{nxMaxDateDay} + 1) * kDayMs - 1;

// An invalid stored value: refused when checked, no value under best fit.
template <bool Checked>
constexpr TnxErrorCode kInvalid = Checked ? kNoFit : nxFieldConvertNoValue;

// Day 1 is 0001-01-01, so 0 is no date. A date-time below kDayMs has day number 0 and thus holds a
// time alone.
bool ValidDay(int32_t day) noexcept { return day >= 1 && day <= nxMaxDateDay; }
// A time counts milliseconds from midnight, 0 to 86399999; kDayMs itself would already be the next
// day.
bool ValidTime(int32_t ms) noexcept { return ms >= 0 && ms < kDayMs; }

// A date-time's whole milliseconds (rounded as the time stamp rounds), or
// false for a value that is none.
bool DateTimeMs(const void* source, int64_t& ms) noexcept {
  // The range test is written as a negated "inside" so that NaN, which fails both comparisons, is
  // refused before llround sees it. A stored 86400000.4 counts as 86400000, midnight of day 1.
  const double x = Load<double>(source);
  if (!(x >= 0 && x <= static_cast<double>(kMaxDateTimeMs))) return false;
  ms = std::llround(x);
  return ms <= kMaxDateTimeMs;
}

// A date-time is stored as a double of whole milliseconds. Day 2 at 00:00:01 gives 2 * 86400000 +
// 1000 = 172801000. Values up to the last day stay far below 2^53, so the double is exact. Callers
// check day and ms first.
void StoreDateTime(void* target, int64_t day, int64_t ms) noexcept {
  Store<double>(target, static_cast<double>(day * kDayMs + ms));
}

// ------------------------------------------------------------- texts

// The time of day as a date-time fraction, from whole milliseconds.
TDateTime TimeValue(int64_t ms) noexcept { return static_cast<double>(ms) / kDayMs; }
// TDateTime counts days from 1899-12-30, the fields from 0001-01-01. Day DateDelta therefore
// becomes 0.0, and earlier days become negative.
TDateTime DateValue(int64_t day) noexcept { return static_cast<double>(day - DateDelta); }

std::string DateText(int64_t day, const TFormatSettings& settings) {
  return DateToStr(DateValue(day), settings);
}

std::string TimeText(int64_t ms, const TFormatSettings& settings) {
  return TimeToStr(TimeValue(ms), settings);
}

// The date, and the time when its hour, minute or second is not zero
// (milliseconds alone do not bring it).
std::string DateTimeText(int64_t day, int64_t ms, const TFormatSettings& settings) {
  std::string text = DateText(day, settings);
  // 999 ms give the date alone; 1000 ms give the date, a space and the time.
  if (ms >= 1000) text += ' ' + TimeText(ms, settings);
  return text;
}

// ------------------------------------------------------------- dates

struct TDate {
  static constexpr TnxFieldType Type = nxtDate;
  static constexpr size_t Width = 4;
  template <bool Checked>
  struct ToDateTime {
    // A valid day fits a date-time in both modes, so Checked decides just the answer for an
    // invalid day.
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      const int32_t day = Load<int32_t>(source);
      if (!ValidDay(day)) return kInvalid<Checked>;
      StoreDateTime(target, day, 0);
      return 0;
    }
  };
  // Best fit only: a date has no time of day, so midnight.
  static TnxErrorCode ToTime(const void*, const void* source, void* target) {
    // The day is tested although it is not stored: an invalid date must give no value, not
    // midnight.
    if (!ValidDay(Load<int32_t>(source))) return nxFieldConvertNoValue;
    Store<int32_t>(target, 0);
    return 0;
  }
  template <bool Checked>
  struct ToText {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxMapperTarget& t = TnxNumericFieldMapper::TargetOf(data);
      const int32_t day = Load<int32_t>(source);
      if (!ValidDay(day)) return kInvalid<Checked>;
      return nxWriteTextField(t, DateText(day, *t.Settings), !Checked, target);
    }
  };
};

// A time's converters into date and date-time have no checked form, because they have to make up a
// date. IntoDateTimeType hands them out under best fit alone.
struct TTime {
  static constexpr TnxFieldType Type = nxtTime;
  static constexpr size_t Width = 4;
  // Best fit only: a time has no date, so 1899-12-30.
  static TnxErrorCode ToDate(const void*, const void* source, void* target) {
    if (!ValidTime(Load<int32_t>(source))) return nxFieldConvertNoValue;
    Store<int32_t>(target, DateDelta);
    return 0;
  }
  static TnxErrorCode ToDateTime(const void*, const void* source, void* target) {
    const int32_t ms = Load<int32_t>(source);
    if (!ValidTime(ms)) return nxFieldConvertNoValue;
    // The value gets day DateDelta rather than day 0, so TDateTimeValue::ToDate and ToText later
    // accept it as having a date.
    StoreDateTime(target, DateDelta, ms);
    return 0;
  }
  template <bool Checked>
  struct ToText {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxMapperTarget& t = TnxNumericFieldMapper::TargetOf(data);
      const int32_t ms = Load<int32_t>(source);
      if (!ValidTime(ms)) return kInvalid<Checked>;
      return nxWriteTextField(t, TimeText(ms, *t.Settings), !Checked, target);
    }
  };
};

struct TDateTimeValue {
  static constexpr TnxFieldType Type = nxtDateTime;
  static constexpr size_t Width = 8;
  template <bool Checked>
  struct ToDate {
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      int64_t ms = 0;
      // A value below one day is a time without a date and is treated like an invalid one: 3600000
      // is 01:00 of no day.
      if (!DateTimeMs(source, ms) || ms < kDayMs) return kInvalid<Checked>;
      if (Checked && ms % kDayMs != 0) return kNoFit;  // holds a time of day
      // The division drops the time of day: 172801000 / 86400000 = 2. DateTimeMs has bounded ms,
      // so the quotient is at most nxMaxDateDay and fits 32 bits.
      Store<int32_t>(target, static_cast<int32_t>(ms / kDayMs));
      return 0;
    }
  };
  template <bool Checked>
  struct ToTime {
    static TnxErrorCode Convert(const void*, const void* source, void* target) {
      int64_t ms = 0;
      if (!DateTimeMs(source, ms)) return kInvalid<Checked>;
      if (Checked && ms >= kDayMs) return kNoFit;  // holds a date
      // 172801000 % 86400000 = 1000, one second past midnight. Unlike ToDate, this needs no test
      // for a missing date, since a value below one day is a plain time.
      Store<int32_t>(target, static_cast<int32_t>(ms % kDayMs));
      return 0;
    }
  };
  template <bool Checked>
  struct ToText {
    static TnxErrorCode Convert(const void* data, const void* source, void* target) {
      const TnxMapperTarget& t = TnxNumericFieldMapper::TargetOf(data);
      int64_t ms = 0;
      if (!DateTimeMs(source, ms) || ms < kDayMs) return kInvalid<Checked>;
      return nxWriteTextField(t, DateTimeText(ms / kDayMs, ms % kDayMs, *t.Settings), !Checked,
                              target);
    }
  };
};

// The converters into the other two date-time types: a date has no time
// (midnight) and a time no date (1899-12-30), so those exist under best
// fit only.
TnxFieldConvertProc IntoDateTimeType(TDate, TnxFieldType type, bool bestFit) {
  // The unnamed first parameter is a tag: K{} in CreateDateTimeConverter selects the overload for
  // the source kind.
  if (type == nxtDateTime) return Pick<TDate::ToDateTime>(bestFit);
  return type == nxtTime && bestFit ? &TDate::ToTime : nullptr;
}
TnxFieldConvertProc IntoDateTimeType(TTime, TnxFieldType type, bool bestFit) {
  if (!bestFit) return nullptr;
  return type == nxtDate ? &TTime::ToDate : type == nxtDateTime ? &TTime::ToDateTime : nullptr;
}
TnxFieldConvertProc IntoDateTimeType(TDateTimeValue, TnxFieldType type, bool bestFit) {
  // Both targets have a checked form because the value itself decides: midnight passes as a date,
  // day number 0 as a time.
  if (type == nxtDate) return Pick<TDateTimeValue::ToDate>(bestFit);
  return type == nxtTime ? Pick<TDateTimeValue::ToTime>(bestFit) : nullptr;
}

// CreateConverter picks this for string targets of at least 38 units, so asking for best fit here
// costs no characters.
TnxErrorCode GuidToText(const void* data, const void* source, void* target) {
  uint8_t guid[16];
  std::memcpy(guid, source, 16);
  return nxWriteTextField(TnxNumericFieldMapper::TargetOf(data), nxGuidBytesToText(guid), true,
                          target);
}

// The text converter, with its instance holding the target and its
// locale's settings.
template <class TMapper, template <bool> class TProc>
std::unique_ptr<TnxBaseFieldMapper> TextConverter(const TnxFieldDescriptor& targetField,
                                                  bool bestFit, TnxFieldConverter& converter) {
  // The converter keeps a bare pointer to the mapper, so the caller must hold the returned object
  // for as long as it uses the converter. An unusable target destroys the mapper here and leaves
  // the converter as it was passed in.
  auto mapper = std::make_unique<TMapper>(targetField, true);
  if (!nxStringTargetUsable(mapper->Target)) return nullptr;
  converter = {Pick<TProc>(bestFit), mapper.get()};
  return mapper;
}

bool IsStringTarget(const TnxFieldDescriptor& field) { return nxIsStringFieldType(field.FieldType()); }

template <class TMapper, class K>
std::unique_ptr<TnxBaseFieldMapper> CreateDateTimeConverter(
    const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField,
    const TnxFieldDescriptor& targetField, const TnxFieldMapperDescriptor* descriptor,
    TnxFieldConverter& converter) {
  if (sourceField.FieldType() != K::Type) return nullptr;
  const bool bestFit = nxWantsBestFit(descriptor);
  const TnxFieldType type = targetField.FieldType();
  if (type == K::Type) {
    converter = {&CopyBytes<K::Width>, &cls};
  } else if (type == nxtByteArray) {
    // The array must have 8 bytes even for a 4-byte date or time, though K::Width bytes are
    // copied. A shorter array gets no converter.
    if (targetField.fdLength() >= 8) converter = {&CopyBytes<K::Width>, &cls};
  } else if (IsStringTarget(targetField)) {
    return TextConverter<TMapper, K::template ToText>(targetField, bestFit, converter);
  } else if (TnxFieldConvertProc proc = IntoDateTimeType(K{}, type, bestFit)) {
    // These functions ignore their data argument, so no instance is made. The null returned below
    // is therefore no refusal; whether the pair is served shows in the converter.
    converter = {proc, &cls};
  }
  return nullptr;
}

}  // namespace

// The cursors stay unnamed because these values lie wholly in the record bytes.
#define NX_DEFINE_DATE_TIME_MAPPER(Name, Kind)                                             \
  std::unique_ptr<TnxBaseFieldMapper> Name::CreateConverter(                                \
      const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField,                \
      InxFieldMapperCursor*, const TnxFieldDescriptor& targetField, InxFieldMapperCursor*,  \
      const TnxFieldMapperDescriptor* descriptor, TnxFieldConverter& converter) {           \
    return CreateDateTimeConverter<Name, Kind>(cls, sourceField, targetField, descriptor,   \
                                               converter);                                  \
  }

NX_DEFINE_DATE_TIME_MAPPER(TnxDateMapper, TDate)
NX_DEFINE_DATE_TIME_MAPPER(TnxTimeMapper, TTime)
NX_DEFINE_DATE_TIME_MAPPER(TnxDateTimeMapper, TDateTimeValue)

#undef NX_DEFINE_DATE_TIME_MAPPER

std::unique_ptr<TnxBaseFieldMapper> TnxGuidMapper::CreateConverter(
    const TnxFieldMapperClass& cls, const TnxFieldDescriptor& sourceField, InxFieldMapperCursor*,
    const TnxFieldDescriptor& targetField, InxFieldMapperCursor*, const TnxFieldMapperDescriptor*,
    TnxFieldConverter& converter) {
  if (sourceField.FieldType() != nxtGuid) return nullptr;
  switch (targetField.FieldType()) {
    case nxtGuid: converter = {&CopyBytes<16>, &cls}; break;
    case nxtByteArray:
      if (targetField.fdLength() >= 16) converter = {&CopyBytes<16>, &cls};
      break;
    default:
      // The braced text's 38 characters fit 38 units.
      if (IsStringTarget(targetField) && targetField.fdUnits() >= 38) {
        // The instance is made without locale settings, which a GUID's text does not need.
        auto mapper = std::make_unique<TnxGuidMapper>(targetField, false);
        converter = {&GuidToText, mapper.get()};
        return mapper;
      }
      break;
  }
  return nullptr;
}

}  // namespace nx
