/*
 * Keeps a list of slots whose number is fixed at construction, each empty until a write allocates
 * its entry. Writers reach a slot through Ensure, which fills an empty one, or through Written,
 * which refuses it. Readers either get a result code or an exception, so the choice of method
 * decides how a missing entry is reported.
 */
#include "nxsqlVariantList.h"

#include "nxllBdeStrings.h"

namespace nx {

// A negative count gives an empty list; cast straight to size_t, -1 would ask for a huge vector.
TnxVariantList::TnxVariantList(int32_t count) : FEntries(size_t(count < 0 ? 0 : count)) {}

TnxVariantList::~TnxVariantList() = default;

TVariantListEntry& TnxVariantList::Ensure(int32_t index) {
  if (index < 0 || index >= Count())
    throw EnxBaseException::CreateByCodeFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d",
                                            index);
  auto& slot = FEntries[size_t(index)];
  if (!slot) slot = std::make_unique<TVariantListEntry>();
  return *slot;
}

// GetEntry returns null for a bad index and for an empty slot alike, so in a list of 3 an
// unwritten slot 2 also raises "Index out of bounds".
TVariantListEntry& TnxVariantList::Written(int32_t index) const {
  TVariantListEntry* entry = GetEntry(index);
  if (!entry)
    throw EnxBaseException::CreateByCodeFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d",
                                            index);
  return *entry;
}

TnxResult TnxVariantList::GetValue(int32_t index, Variant& value) const noexcept {
  value = Variant::Null();
  const TVariantListEntry* entry = GetEntry(index);
  if (!entry) return DBIERR_INVALIDDESCNUM;
  value = entry->Value;
  return 0;
}

TnxResult TnxVariantList::GetValueAndLocale(int32_t index, const TnxLocaleDescriptor*& locale,
                                            Variant& value) const noexcept {
  locale = nullptr;
  value = Variant::Null();
  // Only a negative index is an error here: with 3 slots, -1 fails while 5 returns 0 with Null.
  if (index < 0) return DBIERR_INVALIDDESCNUM;
  if (const TVariantListEntry* entry = GetEntry(index)) {
    value = entry->Value;
    locale = entry->Locale;
  }
  return 0;
}

void TnxVariantList::CopyValue(int32_t index, Variant& value) const {
  value = Written(index).Value;
}

TnxFieldType TnxVariantList::GetDataType(int32_t index) const { return Written(index).DataType; }

// Locale, type and size of an existing entry stay as they were.
void TnxVariantList::SetValue(int32_t index, const Variant& value) { Ensure(index).Value = value; }

void TnxVariantList::StoreValue(int32_t index, const Variant& value) {
  Written(index).Value = value;
}

void TnxVariantList::SetValueAndLocale(int32_t index, const Variant& value,
                                       const TnxLocaleDescriptor* locale) {
  TVariantListEntry& entry = Ensure(index);
  entry.Value = value;
  entry.Locale = locale;
}

void TnxVariantList::SetTypedValue(int32_t index, Variant value, int32_t size,
                                   TnxFieldType dataType, const TnxLocaleDescriptor* locale) {
  TVariantListEntry& entry = Ensure(index);
  entry.Value = std::move(value);
  entry.Size = size;
  entry.DataType = dataType;
  entry.Locale = locale;
}

}  // namespace nx
