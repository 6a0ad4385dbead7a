// The fixed-size value lists of the SQL layer: statement parameters,
// routine arguments, function arguments and the variables of a context.
// Each entry carries a value and may carry a locale, a declared field type
// and a size; a slot stays unwritten (nil) until its first write.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Variant.h"
#include "nxllClasses.h"
#include "nxllException.h"
#include "nxsdTypes.h"

namespace nx {

class TnxLocaleDescriptor;

struct TVariantListEntry {
  Variant Value;
  const TnxLocaleDescriptor* Locale = nullptr;  // not owned
  TnxFieldType DataType = TnxFieldType(0);
  int32_t Size = 0;
};

class TnxVariantList : public TnxObject {
public:
  explicit TnxVariantList(int32_t count);
  ~TnxVariantList() override;

  int32_t Count() const noexcept { return int32_t(FEntries.size()); }

  // 0 with a copy of the entry's value; a non-zero code (the value Null)
  // for an index out of range or a slot never written.
  TnxResult GetValue(int32_t index, Variant& value) const noexcept;
  // Null and nil (code 0) at or beyond the count or for an empty slot.
  TnxResult GetValueAndLocale(int32_t index, const TnxLocaleDescriptor*& locale,
                              Variant& value) const noexcept;
  // The written entry's value; raises for an unwritten slot.
  void CopyValue(int32_t index, Variant& value) const;
  // Nil for an index out of range or an unwritten slot. Inline: a routine
  // call reads its variables through it several times.
  TVariantListEntry* GetEntry(int32_t index) const noexcept {
    if (index < 0 || index >= Count()) return nullptr;
    return FEntries[size_t(index)].get();
  }
  // The declared type of a written entry; raises for an unwritten slot.
  TnxFieldType GetDataType(int32_t index) const;

  // The entry is made when absent; an index out of range raises.
  void SetValue(int32_t index, const Variant& value);
  // Only into a written entry.
  void StoreValue(int32_t index, const Variant& value);
  void SetValueAndLocale(int32_t index, const Variant& value,
                         const TnxLocaleDescriptor* locale);
  // Taken by value: a value made for the slot moves in without a copy.
  void SetTypedValue(int32_t index, Variant value, int32_t size, TnxFieldType dataType,
                     const TnxLocaleDescriptor* locale);

private:
  TVariantListEntry& Ensure(int32_t index);
  TVariantListEntry& Written(int32_t index) const;

  std::vector<std::unique_ptr<TVariantListEntry>> FEntries;
};

// The list where the declared types matter (routine parameters).
class TnxTypedVariantList : public TnxVariantList {
public:
  using TnxVariantList::TnxVariantList;
};

}  // namespace nx
