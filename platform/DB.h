// Shared vocabulary of the datasets: the class library's field type codes
// and its database exception. The dataset classes themselves build on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "SysUtils.h"

namespace nx {

// The class library's field type codes, in its order (the numbers are
// persisted by datasets that store their field definitions).
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
};

// Failures of datasets and fields (unknown field, wrong state...).
NX_DECLARE_PLATFORM_EXCEPTION(EDatabaseError, Exception)

// The class library's texts for the failures raised here.
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SDataSetClosed =
    "Cannot perform this operation on a closed dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SDataSetEmpty =
    "Cannot perform this operation on an empty dataset";
inline constexpr const char* SDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";

// Field names are compared as the class library compares them: without
// regard to (ASCII) case.
inline bool SameFieldName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// The field called Name in a list of owned fields (unique_ptr), or nullptr.
template <class TFieldList>
auto FindFieldByName(TFieldList& fields, std::string_view name)
    -> decltype(fields.front().get()) {
  for (auto& f : fields)
    if (SameFieldName(f->FieldName(), name)) return f.get();
  return nullptr;
}

}  // namespace nx
