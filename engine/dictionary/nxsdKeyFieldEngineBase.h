// Key-field engines: everything about one field of a composite index key
// that depends on the field's type. An engine copies the field's value
// out of a record image into its slot of the key, compares two slots (or
// two field values) in the field's direction, case and locale, compares a
// prefix of a string slot, and turns a slot back into a Variant.
//
// Every decision (type, direction, locale, code pages, truncation) is taken
// once by the constructor and kept as a routine, so that a comparison is
// one indirect call. An engine never changes after construction: any
// number of threads may use it at once.
//
// Slots are stored byte for byte in index blocks. A slot of a damaged
// block is read only within its own bytes, and a damaged record only
// within its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "IcuCollation.h"
#include "Variant.h"
#include "nxllClasses.h"
#include "nxllComponent.h"
#include "nxllException.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdTypes.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxCompositeKeyFieldEngineException, EnxBaseException)

// Partial lengths that stand for a whole string: the second value's
// length, or the first value's.
inline constexpr int32_t nxPartialLengthOfSecond = 0x7FFFFFFD;
inline constexpr int32_t nxPartialLengthOfFirst = 0x7FFFFFFE;

// The name under which the digits-only engine is registered.
inline constexpr std::string_view nxNumbersOnlyKeyFieldEngineName = "NumbersOnly";

class TnxCompositeKeyFieldEngine;

// UTF-16 units copied out of a key (slots may lie at odd offsets, so units
// are never read in place), on the stack while they fit.
class TnxWideScratch {
public:
  static constexpr size_t InlineChars = 256;

  char16_t* Get(size_t n) {
    if (n <= InlineChars) return FInline;
    FHeap.resize(n);
    return FHeap.data();
  }
  // N units from P.
  std::u16string_view Load(const void* p, size_t n) {
    char16_t* d = Get(n);
    std::memcpy(d, p, 2 * n);
    return std::u16string_view(d, n);
  }

private:
  char16_t FInline[InlineChars];
  std::u16string FHeap;
};

// Class object of the key-field engine family: its virtual constructor and
// its preparation of a key field descriptor.
class TnxKeyFieldEngineClass : public TnxClass {
public:
  virtual std::unique_ptr<TnxCompositeKeyFieldEngine> Create(
      TnxKeyFieldDescriptor& descriptor) const = 0;
  virtual void PrepareDescriptor(TnxKeyFieldDescriptor& descriptor) const = 0;

  template <class T>
  class Of;
};

class TnxCompositeKeyFieldEngine : public TnxPersistent, public InxFieldInfo {
  NX_PERSISTENT_CLASS(TnxCompositeKeyFieldEngine, "TnxCompositeKeyFieldEngine")
  using TException = EnxCompositeKeyFieldEngineException;
  using TClass = TnxKeyFieldEngineClass;

  // The routines an engine chooses at construction.
  using TCompareProc = int32_t (*)(const TnxCompositeKeyFieldEngine& engine, const uint8_t* a,
                                   const uint8_t* b);
  using TPartialCompareProc = int32_t (*)(const TnxCompositeKeyFieldEngine& engine,
                                          const uint8_t* a, const uint8_t* b,
                                          int32_t partialLength);
  using TBuildKeyProc = void (*)(const TnxCompositeKeyFieldEngine& engine, const uint8_t* field,
                                 uint8_t* slot);
  using TKeyToVariantProc = void (*)(const TnxCompositeKeyFieldEngine& engine, const uint8_t* slot,
                                     Variant& value);
  // Writes Size bytes (zeroed before) that memcmp orders as the field
  // compare orders the fields wherever they differ.
  using TSortPrefixProc = void (*)(const TnxCompositeKeyFieldEngine& engine, const uint8_t* field,
                                   uint8_t* out, size_t size);
  // The bytes of a prefix that hold the field's whole value, such that
  // equal bytes mean equal fields and a later field's bytes may follow;
  // 0 where no number of bytes does.
  using TSortPrefixWidthProc = size_t (*)(const TnxCompositeKeyFieldEngine& engine,
                                          const uint8_t* field);

  // --- the registry: one padlock guards every lookup, registration and
  // removal.

  // Adds Cls under Name (the empty name serves key fields that name no
  // engine); a name registered already raises the list's duplicate error.
  static void RegisterEngine(const TClass& cls, std::string_view name);
  template <class T>
  static void RegisterEngine(std::string_view name) {
    RegisterEngine(nxClassOf<T>(), name);
  }
  // Removes every entry of Cls and of the classes derived from it.
  static void UnregisterEngine(const TClass& cls) noexcept;
  template <class T>
  static void UnregisterEngine() noexcept {
    UnregisterEngine(nxClassOf<T>());
  }
  // The class registered under Name (without regard to case); nothing
  // when there is none.
  static const TClass* FindEngineClassByName(std::string_view name);
  // The class registered under the descriptor's engine name; 15503
  // "CompositeKeyFieldEngine "%s" is not registered" when there is none.
  static const TClass& FindEngineClass(TnxKeyFieldDescriptor& descriptor);
  // A new engine of that class for the descriptor.
  static std::unique_ptr<TnxCompositeKeyFieldEngine> CreateForDescriptor(
      TnxKeyFieldDescriptor& descriptor);
  // That class's preparation of the descriptor (which checks that the name
  // is registered).
  static void PrepareDescriptorByName(TnxKeyFieldDescriptor& descriptor);
  // Nothing to prepare.
  static void PrepareDescriptor(TnxKeyFieldDescriptor&) {}

  // Takes everything from the key field descriptor and the field it stands
  // for. 9999 when the field cannot be found, 12289 "Capability not
  // supported." for a BLOB field or a type outside the table.
  explicit TnxCompositeKeyFieldEngine(TnxKeyFieldDescriptor& descriptor);

  // --- the working interface (pointers into keys and records)

  int32_t CompareKeys(const void* a, const void* b) const {
    return FCompareKeys(*this, Bytes(a), Bytes(b));
  }
  int32_t CompareFields(const void* a, const void* b) const {
    return FCompareFields(*this, Bytes(a), Bytes(b));
  }
  // The partial routines exist for the byte-array and string types only.
  bool HasPartialCompareKeys() const noexcept { return FPartialCompareKeys != nullptr; }
  bool HasPartialCompareFields() const noexcept { return FPartialCompareFields != nullptr; }
  int32_t PartialCompareKeys(const void* a, const void* b, int32_t partialLength) const {
    return FPartialCompareKeys(*this, Bytes(a), Bytes(b), partialLength);
  }
  int32_t PartialCompareFields(const void* a, const void* b, int32_t partialLength) const {
    return FPartialCompareFields(*this, Bytes(a), Bytes(b), partialLength);
  }
  // Field: the field's bytes in a record; Slot: KeyLengthBytes bytes.
  void BuildKey(const void* field, void* slot) const {
    FBuildKey(*this, Bytes(field), static_cast<uint8_t*>(slot));
  }
  void KeyToVariant(const void* slot, Variant& value) const {
    FKeyToVariant(*this, Bytes(slot), value);
  }
  // Only where the field values compare without keys: a key cut short or
  // converted orders differently from the field's bytes.
  bool HasSortPrefix() const noexcept {
    return FSortPrefix != nullptr && FCompareFields == FCompareKeys;
  }
  void SortPrefix(const void* field, uint8_t* out, size_t size) const {
    FSortPrefix(*this, Bytes(field), out, size);
  }
  size_t SortPrefixWidth(const void* field) const {
    return FSortPrefixWidth ? FSortPrefixWidth(*this, Bytes(field)) : 0;
  }

  // --- what the constructor found

  TnxFieldType FieldType() const noexcept { return FFieldType; }
  int32_t Decimals() const noexcept { return FDecimals; }
  int32_t FieldLength() const noexcept { return FFieldLength; }
  int32_t FieldOffset() const noexcept { return FFieldOffset; }
  int32_t FieldNumber() const noexcept { return FFieldNumber; }
  int32_t KeyLengthChars() const noexcept { return FKeyLengthChars; }
  int32_t KeyLengthBytes() const noexcept { return FKeyLengthBytes; }
  int32_t CopyLength() const noexcept { return FCopyLength; }
  int32_t Units() const noexcept { return FUnits; }
  uint32_t Locale() const noexcept { return FLocale; }
  uint32_t CompareFlags() const noexcept { return FCompareFlags; }
  TnxLocaleDescriptor* LocaleDescriptor() const noexcept { return FLocaleDescriptor; }
  uint16_t StorageCodePage() const noexcept { return FStorageCodePage; }
  uint16_t KeyCodePage() const noexcept { return FKeyCodePage; }
  bool Ascending() const noexcept { return FAscending; }
  bool NullsLast() const noexcept { return FNullsLast; }
  bool FilterNulls() const noexcept { return FFilterNulls; }
  bool FilterNonNulls() const noexcept { return FFilterNonNulls; }
  // The slot holds the field's complete value unchanged: no code-page
  // conversion, no cut characters, no filtered digits.
  bool IsExact() const noexcept { return FIsExact; }
  // The slot is the field's first CopyLength bytes copied as they are.
  bool CopiesField() const noexcept;
  // Whether comparing field values builds keys first.
  bool ComparesFieldsThroughKeys() const noexcept;
  // The slot compares as a plain little-endian integer in ascending order
  // (Int32, UInt32, Int64), so a caller may compare it inline; None for
  // every other compare.
  enum class TPlainOrder : uint8_t { None, Int32, UInt32, Int64 };
  TPlainOrder PlainOrder() const noexcept { return FPlainOrder; }

  // --- InxFieldInfo (not counted: the engine belongs to its key engine)

  TnxFieldType GetType() override { return FFieldType; }
  int32_t GetUnits() override { return FUnits; }
  int32_t GetDecimals() override { return FDecimals; }
  TnxLocaleDescriptor* GetLocale() override { return FLocaleDescriptor; }

  // The comparer of the locale and compare flags; nothing for types that
  // compare without one.
  const TCollationComparer* Comparer() const noexcept { return FComparer; }

protected:
  static const uint8_t* Bytes(const void* p) noexcept { return static_cast<const uint8_t*>(p); }

  // Digits only, for the digits-only engine: the string builders keep
  // nothing but '0'..'9', and field values compare through keys.
  void UseDigitBuilders();

private:
  void ChooseComparisons(TnxKeyFieldDescriptor& descriptor);
  void ChooseBuilder();

  TnxFieldType FFieldType = nxtBoolean;
  int32_t FDecimals = 0;
  int32_t FFieldLength = 0;
  int32_t FFieldOffset = 0;
  int32_t FFieldNumber = 0;
  int32_t FKeyLengthChars = 0;
  int32_t FKeyLengthBytes = 0;
  int32_t FCopyLength = 0;
  int32_t FUnits = 0;
  uint32_t FLocale = 0;
  uint32_t FCompareFlags = 0;
  TnxLocaleDescriptor* FLocaleDescriptor = nullptr;
  uint16_t FStorageCodePage = 0;
  uint16_t FKeyCodePage = 0;
  bool FAscending = true;
  bool FNullsLast = false;
  bool FFilterNulls = false;
  bool FFilterNonNulls = false;
  bool FKeyShorter = false;
  bool FConversionNeeded = false;
  bool FStorageMultiByte = false;
  bool FKeyMultiByte = false;
  bool FIsExact = true;
  TPlainOrder FPlainOrder = TPlainOrder::None;
  const TCollationComparer* FComparer = nullptr;
  TCompareProc FCompareKeys = nullptr;
  TCompareProc FCompareFields = nullptr;
  TPartialCompareProc FPartialCompareKeys = nullptr;
  TPartialCompareProc FPartialCompareFields = nullptr;
  TBuildKeyProc FBuildKey = nullptr;
  TKeyToVariantProc FKeyToVariant = nullptr;
  TSortPrefixProc FSortPrefix = nullptr;
  TSortPrefixWidthProc FSortPrefixWidth = nullptr;
};

// The key of a string field holds only its decimal digits.
class TnxNumbersOnlyCKFE : public TnxCompositeKeyFieldEngine {
  NX_PERSISTENT_CLASS(TnxNumbersOnlyCKFE, "TnxNumbersOnlyCKFE")

  explicit TnxNumbersOnlyCKFE(TnxKeyFieldDescriptor& descriptor);
};

template <class T>
class TnxKeyFieldEngineClass::Of final : public TnxClassImpl<T, TnxKeyFieldEngineClass> {
public:
  std::unique_ptr<TnxCompositeKeyFieldEngine> Create(
      TnxKeyFieldDescriptor& descriptor) const override {
    return std::make_unique<T>(descriptor);
  }
  void PrepareDescriptor(TnxKeyFieldDescriptor& descriptor) const override {
    T::PrepareDescriptor(descriptor);
  }
};

// Registers both engines (the composite one under the empty name, the
// digits-only one under "NumbersOnly") and removes them again.
void nxRegisterKeyFieldEngines();
void nxUnregisterKeyFieldEngines() noexcept;

}  // namespace nx
