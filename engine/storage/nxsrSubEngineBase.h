// The storage sub-engines: the common base of every engine that keeps one
// kind of a table's contents in its files (named streams, the
// auto-increment counter, records, BLOBs, indexes, heaps, block heaps,
// record compression), the per-kind registries that map the engine names
// a data dictionary gives to engine classes, and the kind list through
// which every kind adjusts a dictionary before it is stored. The stream and
// auto-increment kind bases live here too; their engines have units of
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Classes.h"
#include "Streams.h"
#include "nxllClasses.h"
#include "nxllRegisterableEngine.h"
#include "nxsdDataDictionary.h"
#include "nxsrBufferManager.h"
#include "nxsrTypes.h"

namespace nx {

class TnxBaseTransaction;

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseSubEngineException, EnxServerException)
NX_DECLARE_ENGINE_EXCEPTION(EnxStreamEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseAutoIncEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRecordEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseBlobEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseBlockHeapEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseHeapEngineException, EnxBaseSubEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRecordCompressionEngineException, EnxBaseSubEngineException)

// The longest engine name a dictionary can name (a length byte).
inline constexpr size_t nxMaxEngineNameLength = 255;
// The name of the dictionary stream.
inline constexpr std::string_view nxDictionaryStreamName = "DICT";

// Class object of one kind's engine classes: the kind's constructor and its
// descriptor adjustment. An engine class T is made through its static
// CreateInstance(args) when it has one (two-phase: its construction calls
// virtuals), else through its constructor; T::AdjustDescriptor is the
// kind base's no-op unless T has its own.
template <class TBase, class TDescriptor, class... TArgs>
class TnxSubEngineClass : public TnxClass {
public:
  virtual std::unique_ptr<TBase> Create(TArgs... args) const = 0;
  virtual void AdjustDescriptor(TDescriptor& descriptor) const = 0;

  template <class T>
  class Of final : public TnxClassImpl<T, TnxSubEngineClass> {
  public:
    std::unique_ptr<TBase> Create(TArgs... args) const override {
      return nxCreateClassInstance<TBase, T>(std::forward<TArgs>(args)...);
    }
    void AdjustDescriptor(TDescriptor& descriptor) const override {
      T::AdjustDescriptor(descriptor);
    }
  };
};

// Declares the persisted name of an engine class; leaves the access at
// public.
#define NX_SUB_ENGINE_CLASS(Self, PersistedName)                     \
public:                                                              \
  using TnxSelf = Self;                                              \
  static constexpr std::string_view StaticClassName = PersistedName;

// One entry of the kind list: a kind base's registry, its word in message
// 15503 and its dictionary step.
class TnxSubEngineKind {
public:
  virtual ~TnxSubEngineKind() = default;
  virtual std::string_view Word() const noexcept = 0;
  virtual const TnxClassRegistry* Registry() const noexcept = 0;
  virtual void PrepareDictionary(TnxBaseTableDescriptor& table) const = 0;
};

template <class TKind>
const TnxSubEngineKind& nxSubEngineKindOf() {
  class TKindEntry final : public TnxSubEngineKind {
  public:
    std::string_view Word() const noexcept override { return TKind::KindWord; }
    const TnxClassRegistry* Registry() const noexcept override { return TKind::GetClassRegistry(); }
    void PrepareDictionary(TnxBaseTableDescriptor& table) const override {
      TKind::PrepareDictionary(table);
    }
  };
  static const TKindEntry entry;
  return entry;
}

class TnxBaseSubEngine : public TnxObject {
public:
  explicit TnxBaseSubEngine(uint32_t ownerID) noexcept : FOwnerID(ownerID) {}

  // The item ID of the descriptor the engine serves: stamped into every
  // block it allocates in a version-2 file and checked on every fetch.
  uint32_t GetOwnerID() const noexcept { return FOwnerID; }

  // The base belongs to no kind.
  static TnxClassRegistry* GetClassRegistry() noexcept { return nullptr; }
  static void PrepareDictionary(TnxBaseTableDescriptor& table) { (void)table; }

  // The class registered under the name (at most 255 characters, without
  // regard to case) in TKind's registry; nil when there is none.
  template <class TKind>
  static const typename TKind::TClass* FindEngineClass(std::string_view name) {
    return nxFindRegisteredClass<TKind>(name.substr(0, nxMaxEngineNameLength));
  }
  // The same, raising TKind's exception 15503 "Unknown %s engine: "%s""
  // when there is none.
  template <class TKind>
  static const typename TKind::TClass& GetEngineClass(std::string_view name) {
    if (const auto* cls = FindEngineClass<TKind>(name)) return *cls;
    throw TKind::TException::CreateByCodeFmt(nxeUnknownSubEngine, rsnxUnknownEngine,
                                             TKind::KindWord, name);
  }
  // The engine class's adjustment of the descriptor; nothing for nil.
  template <class TKind, class TDescriptor>
  static void PrepareDescriptorByName(TDescriptor* descriptor) {
    if (descriptor) GetEngineClass<TKind>(descriptor->EngineName()).AdjustDescriptor(*descriptor);
  }

  // T under the name in its kind's registry (made on the first entry; a
  // name already there raises the list's duplicate error).
  template <class T>
  static void RegisterEngine(std::string_view name) {
    nxRegisterFamilyClass<T>(name);
  }
  // Every name of T; the registry goes with its last entry.
  template <class T>
  static void UnregisterEngine() noexcept {
    nxUnregisterFamilyClass<T>();
  }

  template <class TKind>
  static void RegisterEngineKind() {
    RegisterKind(nxSubEngineKindOf<TKind>());
  }
  template <class TKind>
  static void UnregisterEngineKind() noexcept {
    UnregisterKind(nxSubEngineKindOf<TKind>());
  }
  // The kinds in registration order.
  static std::vector<const TnxSubEngineKind*> EngineKinds();

  // Every kind's dictionary step on the table, in kind-list order, then the
  // same for each nested table, depth first.
  static void PrepareDictionaryForAllKinds(TnxBaseTableDescriptor& table);

protected:
  uint32_t FOwnerID;

private:
  static void RegisterKind(const TnxSubEngineKind& kind);
  static void UnregisterKind(const TnxSubEngineKind& kind) noexcept;
};

// Runs a change to a table's blocks: a failure once it has begun leaves
// the transaction (when there is one) to be rolled back, not committed.
void nxMarkTransactionCorrupt(TnxBaseTransaction* transaction) noexcept;
template <class F>
void nxRunChange(TnxBaseTransaction* transaction, F&& f) {
  try {
    f();
  } catch (...) {
    nxMarkTransactionCorrupt(transaction);
    throw;
  }
}

// 15409 "Block number is either < 0, or >= number of blocks in file [%s,
// block %d]" with the engine's exception.
template <class TEngineException>
[[noreturn]] void nxRaiseBadBlockNumber(const TnxBlockAccess& access, uint32_t number) {
  throw TEngineException::CreateByCodeFmt(
      nxeBadBlockNumber,
      "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
      access.GetFileName(), int32_t(number));
}

// The block access of a descriptor's file among a table's accesses; 9999
// "Invalid file number: %d" when there is none.
TnxBlockAccess& nxSubEngineBlockAccess(const TnxBlockAccessList& accesses, int32_t fileNumber);

// ------------------------------------------------------------------ streams

// Named byte streams of a table's main file; "DICT" is the dictionary.
class TnxBaseStreamEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseStreamEngine, TnxBaseStreamDescriptor,
                                   TnxBaseStreamDescriptor*, TnxBaseTransaction*, TnxBlockAccess&>;
  using TException = EnxStreamEngineException;
  static constexpr std::string_view KindWord = "stream";

  TnxBaseStreamEngine(TnxBaseStreamDescriptor* descriptor, TnxBlockAccess& blockAccess) noexcept
      : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0), BlockAccess(blockAccess) {}

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // Checks the dictionary's stream descriptor.
  static void PrepareDictionary(TnxBaseTableDescriptor& table);
  static void AdjustDescriptor(TnxBaseStreamDescriptor& descriptor) { (void)descriptor; }

  // The owner ID becomes the descriptor's item ID.
  virtual void AttachDescriptor(TnxBaseStreamDescriptor& descriptor);
  virtual void FreeChain(TnxBaseTransaction* transaction, uint32_t firstBlock) = 0;
  virtual void ReadChain(TnxBaseTransaction* transaction, uint32_t firstBlock, TStream& stream) = 0;
  virtual void WriteChain(TnxBaseTransaction* transaction, uint32_t& firstBlock,
                          std::string_view tag, bool newChain, TStream& stream) = 0;
  // 0.
  virtual TnxErrorCode GetStreamNames(TnxBaseTransaction* transaction, TStringList& names) = 0;
  // 0, or 8712 when there is no such stream.
  virtual TnxErrorCode DeleteStream(TnxBaseTransaction* transaction, std::string_view name) = 0;
  virtual TnxErrorCode ReadStream(TnxBaseTransaction* transaction, std::string_view name,
                                  TStream& stream) = 0;
  // 0.
  virtual TnxErrorCode WriteStream(TnxBaseTransaction* transaction, std::string_view name,
                                   TStream& stream) = 0;

  // The engine named in the file's header (not the descriptor's), with
  // the descriptor's item ID as owner (0 without one); a transaction means
  // the file is being created.
  static std::unique_ptr<TnxBaseStreamEngine> CreateForDescriptor(
      TnxBaseStreamDescriptor* descriptor, TnxBlockAccess& mainAccess,
      TnxBaseTransaction* transaction);
  static std::unique_ptr<TnxBaseStreamEngine> CreateForDictionary(
      TnxDataDictionary& dictionary, TnxBlockAccess& mainAccess, TnxBaseTransaction* transaction);
  // After the dictionary of an opened file is loaded: later blocks carry
  // the stream descriptor's owner ID.
  static void AttachDictionary(TnxBaseStreamEngine& engine, TnxDataDictionary& dictionary);

  TnxBlockAccess& BlockAccess;
};

// ------------------------------------------------------------ auto-increment

// The counter that hands out a table's auto-increment values.
class TnxBaseAutoIncEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseAutoIncEngine, TnxBaseAutoIncDescriptor,
                                   TnxBaseAutoIncDescriptor*, TnxBaseTransaction*,
                                   const TnxBlockAccessList&>;
  using TException = EnxBaseAutoIncEngineException;
  static constexpr std::string_view KindWord = "autoinc";

  TnxBaseAutoIncEngine(TnxBaseAutoIncDescriptor* descriptor, const TnxBlockAccessList& accesses);

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // Checks the table's auto-increment descriptor.
  static void PrepareDictionary(TnxBaseTableDescriptor& table);
  static void AdjustDescriptor(TnxBaseAutoIncDescriptor& descriptor) { (void)descriptor; }

  // Hands out the next value in the transaction (a rollback takes it
  // back).
  virtual uint32_t NextValue(TnxBaseTransaction* transaction) = 0;
  virtual uint32_t GetLastValue(TnxBaseTransaction* transaction) = 0;
  virtual void SetLastValue(TnxBaseTransaction* transaction, uint32_t value) = 0;

  // Nil when the table has no auto-increment descriptor; a transaction
  // means the file is being created.
  static std::unique_ptr<TnxBaseAutoIncEngine> CreateForDictionary(
      TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
      TnxBaseTransaction* transaction);

  TnxBlockAccess& BlockAccess;
};

}  // namespace nx
