#include "DB.h"

#include "Bcd.h"

namespace nx {

TParam& TParams::CreateParam(TFieldType dataType, std::string_view name,
                             TParamType paramType) {
  FItems.push_back(std::make_unique<TParam>(name, dataType, paramType));
  return *FItems.back();
}

TParam& TParams::Items(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EListError(Format("List index out of bounds (%d)", index));
  return *FItems[static_cast<size_t>(index)];
}

TParam* TParams::FindParam(std::string_view name) const noexcept {
  for (const auto& param : FItems)
    if (SameFieldName(param->Name, name)) return param.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
  if (TParam* param = FindParam(name)) return *param;
  throw EDatabaseError(Format(SParameterNotFound, name));
}

size_t NativeFieldBufferSize(TFieldType dataType, int32_t size) noexcept {
  const size_t units = size > 0 ? static_cast<size_t>(size) : 0;
  switch (dataType) {
    case ftString:
    case ftFixedChar: return units + 1;
    case ftWideString: return (units + 1) * 2;
    case ftBoolean:
    case ftSmallint:
    case ftWord: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime: return 8;
    case ftBCD: return sizeof(TBcd);
    case ftGuid: return NativeGuidLength + 1;
    case ftBytes: return units;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftWideMemo: return 8;
    default: return 0;
  }
}

TDateTime NativeDateToDateTime(int32_t day) { return TimeStampToDateTime({0, day}); }

int32_t DateTimeToNativeDate(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

TDateTime NativeTimeToDateTime(int32_t msecs) {
  return TimeStampToDateTime({msecs, DateDelta});
}

int32_t DateTimeToNativeTime(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

TDateTime NativeDateTimeToDateTime(double msecs) {
  return TimeStampToDateTime(MSecsToTimeStamp(msecs));
}

double DateTimeToNativeDateTime(TDateTime value) {
  return TimeStampToMSecs(DateTimeToTimeStamp(value));
}

}  // namespace nx
