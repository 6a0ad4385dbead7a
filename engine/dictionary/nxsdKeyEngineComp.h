// Composite key engines: keys made of key fields, each kept and compared
// by its key-field engine.
//
// Composite key (stored byte for byte in index blocks): one null flag per
// key field (field i at byte i div 8, bit 1 shl (i mod 8), set = null; the
// spare high bits of the last flag byte are 1), then each field's slot of
// exactly its key length, without padding; a null field's slot is zero.
// The no-null key is the slots alone, from byte 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdKeyEngineBase.h"
#include "nxsdKeyFieldEngineBase.h"

namespace nx {

class TnxCompKeyEngine : public TnxBaseKeyEngine {
  NX_PERSISTENT_CLASS(TnxCompKeyEngine, "TnxCompKeyEngine")

  // Descriptor must be a TnxCompKeyDescriptor (else EConvertError "Invalid
  // class typecast"); one key-field engine per key field.
  explicit TnxCompKeyEngine(TnxBaseKeyDescriptor& descriptor);
  ~TnxCompKeyEngine() override;

  // Checks that every key field names a registered key-field engine.
  static void PrepareDescriptor(TnxBaseKeyDescriptor& descriptor);

  // The engine of key field N; 9999 outside the key fields.
  TnxCompositeKeyFieldEngine& GetKeyFieldEngine(int32_t n) const;
  int32_t KeyFieldCount() const noexcept { return static_cast<int32_t>(FKeyFields.size()); }
  // Bytes of null flags before the slots (0 for the no-null key).
  int32_t NullFlagBytes() const noexcept { return FNullFlagBytes; }
  // Where key field N's slot begins.
  int32_t SlotOffset(int32_t n) const { return FSlotOffsets.at(static_cast<size_t>(n)); }

  void InitKey(void* key) const override;
  TnxResult BuildKey(const void* record, void* key, bool ignoreFilters, TnxRefNr refNr) override;
  // Without a key filter: every key field's null flag (where the key keeps
  // them) and bytes alike in both records.
  bool SameKeySource(const void* record1, const void* record2, TnxRefNr,
                     TnxRefNr) const override;
  // The key BuildKey makes, filters ignored, of a record whose leading key
  // fields hold the images given (each as a record stores its field, not
  // null) and whose other key fields are null.
  void BuildKeyFromFields(std::span<const uint8_t* const> fields, void* key) const;
  int32_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                      int32_t partialLength) const override;
  // Over all fields; a key of one field (the common case in searches)
  // without the loop over fields.
  int32_t CompareKeysFull(const void* key1, const void* key2) const override;
  bool CoversWholeKey(int32_t fieldCount, int32_t partialLength) const override {
    return partialLength <= 0 && (fieldCount <= 0 || fieldCount >= KeyFieldCount());
  }
  // Plain for a key of one integer field compared in ascending order.
  TnxPlainKeyOrder PlainOrder() const override;
  // For a key of one field with a partial compare of its own.
  TnxPartialKeyOrder PartialOrder() const override;
  // Field by field on the record images, nulls from their null flags; no
  // key is built, no filter applies, the references take no part.
  int32_t CompareRecordKeysPartial(const void* record1, const void* record2, int32_t fieldCount,
                                   int32_t partialLength, TnxRefNr refNr1,
                                   TnxRefNr refNr2) override;
  // From the first key field alone: a null flag byte when the key has
  // them, then that field's leading bytes.
  bool HasSortPrefix() const override;
  TnxSortPrefix RecordSortPrefix(const void* record) const override;
  // RecordSortPrefix of Count records, Stride bytes apart, appended to
  // Out: each field's way to its bytes found once for all.
  void RecordSortPrefixes(const uint8_t* records, size_t stride, size_t count,
                          std::vector<TnxSortPrefix>& out) const;
  void KeyToVariants(const void* key, int32_t fieldIndex, std::vector<Variant>& values) override;
  bool KeyHasNullField(const void* key) const override;

  // A short string reports its length byte (cut to its slot) as units, and
  // its data past that byte.
  bool GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName, const void* key,
                       const uint8_t*& data, bool& isNull, uint16_t& units,
                       uint16_t& fieldType) override;
  // Each field by its name, or by its name + "_" + the key-field engine's
  // name when the key field names one; without regard to case.
  int32_t FindKeyField(std::string_view name) override;
  int32_t GetKeyFieldCount() override { return KeyFieldCount(); }
  InxFieldInfo* GetKeyFieldEngineIntf(int32_t fieldIndex) override;
  int32_t GetKeyDataOffset() override { return FNullFlagBytes; }

protected:
  TnxCompKeyEngine(TnxBaseKeyDescriptor& descriptor, bool nullFlags);

private:
  bool IsNullInKey(const uint8_t* key, int32_t i) const noexcept {
    return FNullFlagBytes > 0 && (key[i >> 3] & (1u << (i & 7))) != 0;
  }
  bool IsNullInRecord(const uint8_t* record, int32_t fieldNumber) const noexcept {
    const uint8_t* const flags = record + FRecordNullFlags;
    return (flags[static_cast<uint32_t>(fieldNumber) >> 3] >> (fieldNumber & 7)) & 1;
  }
  // -1 when a null field sorts first, 1 when last.
  int32_t NullSign(int32_t i) const noexcept { return FNullsLast[static_cast<size_t>(i)] ? 1 : -1; }
  // The fields compared in full, as CompareKeys counts them.
  int32_t FullFields(int32_t fieldCount, int32_t partialLength) const noexcept;

  TnxFieldsDescriptor* FFields = nullptr;
  std::vector<std::unique_ptr<TnxCompositeKeyFieldEngine>> FKeyFields;
  std::vector<int32_t> FSlotOffsets;
  std::vector<bool> FNullsLast;
  // Sorted without regard to case, the first of equal names kept; each
  // with its key field's position as object.
  TStringList FNames;
  int32_t FNullFlagBytes = 0;
  int32_t FRecordNullFlags = 0;
  // 4 or 8 for a key of one field whose slot is the field's bytes copied
  // whole, behind at most one flag byte: BuildKey writes it without the
  // loop over fields (0: the loop).
  int32_t FWordBytes = 0;
  // The word key built from the field's bytes: the null flag cleared, the
  // field copied.
  template <size_t Bytes>
  void BuildWordKey(const uint8_t* field, uint8_t* key) const noexcept;
  // BuildKey for every key: nulls, filters, the fields one by one.
  [[gnu::noinline]] TnxResult BuildAnyKey(const void* record, void* key, bool ignoreFilters,
                                          TnxRefNr refNr);
};

// The key fields alone, without null flags: every field is kept as it is,
// null or not.
class TnxNoNullCompKeyEngine : public TnxCompKeyEngine {
  NX_PERSISTENT_CLASS(TnxNoNullCompKeyEngine, "TnxNoNullCompKeyEngine")

  explicit TnxNoNullCompKeyEngine(TnxBaseKeyDescriptor& descriptor)
      : TnxCompKeyEngine(descriptor, false) {}
};

}  // namespace nx
