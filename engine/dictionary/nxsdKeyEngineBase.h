// Key engines: what a key of one index is. An engine turns a record image
// into the index's key and orders keys; the index engines keep keys as
// opaque byte strings of the engine's key length and leave every question
// of content and order to it. Key engines are also fields sources, so that
// filters and SQL statements read the fields of a key as if it were a
// record.
//
// An engine is made from the index's key descriptor when the table opens
// and never changes afterwards. Readers of other threads (shared and
// snapshot cursors) use the writer's engine: comparisons keep their
// scratch per call, and key buffers may be taken and returned from any
// thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxllClasses.h"
#include "nxllException.h"
#include "nxllRegisterableEngine.h"
#include "nxllSync.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdFieldsSource.h"
#include "nxsdFilterEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseKeyEngineException, EnxBaseException)

// The 64-bit number of a record inside a table file.
using TnxRefNr = uint64_t;

// The word of message 15503 for key engines.
inline constexpr std::string_view nxKeyEngineWord = "Key";
// The longest key an engine keeps (its length is a 16-bit value).
inline constexpr int64_t nxMaxKeyLength = 0xFFFF;

// What BuildKey answers besides 0: the record gets no key.
inline constexpr TnxResult nxKeyFiltered = 1;

class TnxBaseKeyEngine;

// Class object of the key engine family: the virtual constructor and the
// class's own questions.
class TnxKeyEngineClass : public TnxClass {
public:
  virtual std::unique_ptr<TnxBaseKeyEngine> Create(TnxBaseKeyDescriptor& descriptor) const = 0;
  virtual void PrepareDescriptor(TnxBaseKeyDescriptor& descriptor) const = 0;
  virtual bool SupportsRebuild() const = 0;

  template <class T>
  class Of;
};

// Buffers of one size for any number of threads; returned buffers are kept
// for the next taker and freed with the pool.
class TnxKeyPool {
public:
  explicit TnxKeyPool(size_t itemSize) : FItemSize(itemSize > 0 ? itemSize : 1) {}
  ~TnxKeyPool();
  TnxKeyPool(const TnxKeyPool&) = delete;
  TnxKeyPool& operator=(const TnxKeyPool&) = delete;

  uint8_t* Alloc();
  void Free(uint8_t* item) noexcept;
  size_t ItemSize() const noexcept { return FItemSize; }

private:
  size_t FItemSize;
  TnxThreadSafeStack FFree;
};

// A whole-key order simple enough to run inline, without a call into the
// engine: the key is one little-endian integer at Offset, ascending, after
// a null flag in bit 0 of byte 0 when NullFlag (a null key sorts last with
// NullsLast, else first). Kind None: ask the engine.
enum TnxPlainKeyKind : uint8_t { nxpkNone, nxpkInt32, nxpkUInt32, nxpkInt64 };
struct TnxPlainKeyOrder {
  TnxPlainKeyKind Kind = nxpkNone;
  uint8_t Offset = 0;
  bool NullFlag = false;
  bool NullsLast = false;
};

// CompareKeys over the start of a one-field key (a partial length above
// 0) simple enough to run without the loop over fields: the field's own
// partial compare at Offset, after a null flag in bit 0 of byte 0 when
// NullFlag (a null key sorts last with NullsLast, else first). Field nil:
// ask the engine.
class TnxCompositeKeyFieldEngine;
struct TnxPartialKeyOrder {
  const TnxCompositeKeyFieldEngine* Field = nullptr;
  uint32_t Offset = 0;
  bool NullFlag = false;
  bool NullsLast = false;
};

// The leading bytes of a record's key, made once per record, as four
// big-endian words: a smaller prefix is a smaller record by the engine's
// record compare; equal prefixes leave it to the compare.
struct TnxSortPrefix {
  static constexpr size_t Bytes = 32;
  uint64_t Words[Bytes / 8] = {};
  friend auto operator<=>(const TnxSortPrefix&, const TnxSortPrefix&) = default;
};

// -1, 0 or 1, as the engine's CompareKeysFull answers for such an order.
template <class T>
inline int32_t nxComparePlainKeys(const TnxPlainKeyOrder& order, const void* key1,
                                  const void* key2) noexcept {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  if (order.NullFlag) {
    const bool nullA = (a[0] & 1) != 0, nullB = (b[0] & 1) != 0;
    if (nullA || nullB) return nullA == nullB ? 0 : nullA == order.NullsLast ? 1 : -1;
  }
  T x, y;
  std::memcpy(&x, a + order.Offset, sizeof(T));
  std::memcpy(&y, b + order.Offset, sizeof(T));
  return x < y ? -1 : x > y ? 1 : 0;
}

class TnxBaseKeyEngine : public TnxBaseRegisterableEngine, public InxFieldsSource {
  NX_PERSISTENT_CLASS(TnxBaseKeyEngine, "TnxBaseKeyEngine")
  using TException = EnxBaseKeyEngineException;
  using TClass = TnxKeyEngineClass;

  // The registry of key engine classes.
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The class named after the descriptor's class ("Descriptor" replaced by
  // "Engine"); 15503 "Unknown %s engine: "%s"" ("Key") when there is none.
  static const TClass& FindEngineClass(const TnxBaseKeyDescriptor& descriptor);
  static std::unique_ptr<TnxBaseKeyEngine> CreateForDescriptor(TnxBaseKeyDescriptor& descriptor);
  // That class's preparation of the descriptor.
  static void PrepareDescriptorByClass(TnxBaseKeyDescriptor& descriptor);
  // Nothing to prepare.
  static void PrepareDescriptor(TnxBaseKeyDescriptor&) {}
  // Whether an index of this key can be rebuilt.
  static bool SupportsRebuild() { return true; }

  // KeyLength is the key's bytes; one that does not fit 16 bits raises
  // 15494. The key filter, when the descriptor has one, is made over the
  // table's fields descriptor and activated.
  TnxBaseKeyEngine(TnxBaseKeyDescriptor& descriptor, int64_t keyLength);
  ~TnxBaseKeyEngine() override;

  TnxBaseKeyDescriptor& KeyDescriptor() const noexcept { return FKeyDescriptor; }
  uint16_t KeyLength() const noexcept { return FKeyLength; }
  TnxBaseFilterEngine* KeyFilter() const noexcept { return FKeyFilter.get(); }

  // --- buffers (any thread)

  // A key buffer of the key length, initialised by InitKey.
  uint8_t* AllocKey();
  // Returns the buffer and clears the variable; nothing does nothing.
  void FreeKey(uint8_t*& key) noexcept;
  void CopyKey(const void* source, void* dest) const noexcept;
  virtual void InitKey(void* key) const = 0;

  // --- keys

  // 0 built; 1 the record gets no key (a filter keeps it out, unless
  // filters are ignored); 9986 without a record.
  virtual TnxResult BuildKey(const void* record, void* key, bool ignoreFilters, TnxRefNr refNr) = 0;
  // True when BuildKey answers Record2 at RefNr2 exactly as it answers
  // Record1 at RefNr1 (the same result, the same key bytes), told without a
  // key built: what the key is made of is the same in both and no filter
  // reads anything else. False when that cannot be told so (the keys may
  // still be equal): a change that leaves a record's keys alone skips them.
  virtual bool SameKeySource(const void*, const void*, TnxRefNr, TnxRefNr) const { return false; }
  // -1, 0 or 1 over FieldCount fields (0: all) and, with PartialLength
  // above 0, a prefix of the next field.
  virtual int32_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                              int32_t partialLength) const = 0;
  virtual int32_t CompareKeysFull(const void* key1, const void* key2) const {
    return CompareKeys(key1, key2, 0, 0);
  }
  // Whether CompareKeys over FieldCount fields and PartialLength is the
  // whole key's compare.
  virtual bool CoversWholeKey(int32_t fieldCount, int32_t partialLength) const {
    return fieldCount == 0 && partialLength == 0;
  }
  // The order of CompareKeysFull when it is plain (see TnxPlainKeyOrder);
  // an engine overriding the compare of one that reports a plain order
  // must report its own.
  virtual TnxPlainKeyOrder PlainOrder() const { return {}; }
  // The same for a compare over part of the key (TnxPartialKeyOrder).
  virtual TnxPartialKeyOrder PartialOrder() const { return {}; }
  // Builds both keys (filters ignored; a build result other than 0 is
  // raised) and compares them.
  virtual int32_t CompareRecordKeysPartial(const void* record1, const void* record2,
                                           int32_t fieldCount, int32_t partialLength,
                                           TnxRefNr refNr1, TnxRefNr refNr2);
  virtual int32_t CompareRecordKeysWithRefs(const void* record1, const void* record2,
                                            TnxRefNr refNr1, TnxRefNr refNr2) {
    return CompareRecordKeysPartial(record1, record2, 0, 0, refNr1, refNr2);
  }
  virtual int32_t CompareRecordKeys(const void* record1, const void* record2) {
    return CompareRecordKeysWithRefs(record1, record2, 0, 0);
  }
  // Whether RecordSortPrefix gives prefixes that agree with
  // CompareRecordKeys; an engine overriding the compare of one that has
  // them must answer for its own.
  virtual bool HasSortPrefix() const { return false; }
  virtual TnxSortPrefix RecordSortPrefix(const void*) const { return {}; }

  // Index -1: every field of the key, in order; an index of a field: that
  // field alone. Any other index raises 9999. A Variant holds no arrays
  // here, so a key's values come as a list.
  virtual void KeyToVariants(const void* key, int32_t fieldIndex, std::vector<Variant>& values) = 0;
  // One value: the field at the index, or the whole key when it has one
  // field (index -1); 12289 for -1 on a key of several fields.
  void KeyToVariant(const void* key, int32_t fieldIndex, Variant& value);
  // The key as key-violation messages show it: values joined by ", ",
  // "NULL", "EMPTY", strings in single quotes; a value that cannot be shown
  // becomes "[Error: " + the message + "]"; empty when nothing can be shown.
  std::string KeyToText(const void* key);
  virtual bool KeyHasNullField(const void*) const { return false; }

  // --- the key's fields, read as a fields source

  // False for a field the key does not have. With a name, the field is
  // looked up by it. Data points into the key, nothing for a null field.
  virtual bool GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName, const void* key,
                               const uint8_t*& data, bool& isNull, uint16_t& units,
                               uint16_t& fieldType) = 0;
  virtual void KeyToOleVariant(const void* key, int32_t fieldIndex, Variant& value) {
    KeyToVariant(key, fieldIndex, value);
  }
  virtual int32_t FindKeyField(std::string_view name) = 0;
  virtual int32_t GetKeyFieldCount() = 0;
  virtual InxFieldInfo* GetKeyFieldEngineIntf(int32_t fieldIndex) = 0;
  virtual int32_t GetKeyDataOffset() = 0;

  // --- InxFieldsSource

  bool GetFieldDataInfo(int32_t fieldIndex, const void* record, uint16_t& fieldType,
                        uint16_t& units, bool& isNull, const uint8_t*& data) override {
    return GetKeyFieldInfo(fieldIndex, {}, record, data, isNull, units, fieldType);
  }
  void GetFieldValue(const void* record, int32_t fieldIndex, Variant& value) override {
    KeyToOleVariant(record, fieldIndex, value);
  }
  bool CanReadBlobs() override { return false; }
  int32_t GetFieldIndexByName(std::string_view name) override { return FindKeyField(name); }
  int32_t FieldCount() override { return GetKeyFieldCount(); }
  InxFieldInfo* GetFieldInterface(int32_t fieldIndex) override {
    return GetKeyFieldEngineIntf(fieldIndex);
  }
  TnxObject* GetCursor() override { return nullptr; }
  int32_t GetDataOffset() override { return GetKeyDataOffset(); }

  // Not counted: the engine belongs to its index engine.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

protected:
  // Whether the record passes the key filter (no filter: it does).
  bool FilterAccepts(const void* record) const;
  [[noreturn]] static void RaiseInvalidFieldIndex(int32_t fieldIndex);
  [[noreturn]] static void RaiseNotSupported();

private:
  TnxBaseKeyDescriptor& FKeyDescriptor;
  uint16_t FKeyLength;
  TnxKeyPool FPool;
  TnxFilterEngineRef FKeyFilter;
};

template <class T>
class TnxKeyEngineClass::Of final : public TnxClassImpl<T, TnxKeyEngineClass> {
public:
  std::unique_ptr<TnxBaseKeyEngine> Create(TnxBaseKeyDescriptor& descriptor) const override {
    return std::make_unique<T>(descriptor);
  }
  void PrepareDescriptor(TnxBaseKeyDescriptor& descriptor) const override {
    T::PrepareDescriptor(descriptor);
  }
  bool SupportsRebuild() const override { return T::SupportsRebuild(); }
};

// Registers the five key engines under their class names and removes them
// again.
void nxRegisterKeyEngines();
void nxUnregisterKeyEngines() noexcept;

}  // namespace nx
