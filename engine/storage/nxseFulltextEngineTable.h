// The table side of full-text indexing: a tree of engines that mirrors the
// "Fulltext" descriptor tree and holds what every cursor of the table
// shares: the indices engine of "Fulltext$Indices", the BLOB engine of
// "Fulltext$Blob", the index engines of the token indexes and the bit
// arrays. Built once when the table is opened (or created, when the
// sub-engines create their storage in the creating transaction) and not
// changed afterwards; all changes go to the stores, in the caller's
// transaction, under the table's locks.
//
// A bit array is a BLOB: a 32-bit count of set bits, then the bitmap (bit n
// is 1 shl (n mod 8) of byte 4 + n div 8). It grows to hold the highest bit
// ever set, never shrinks, and goes when its count drops to 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsrFulltextEngineBase.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrIndexEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxFulltextIndexTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenSourceTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenExtractorTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenFilterTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenIndexTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseBitArrayStorageHandlerTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSimpleBitArrayStorageHandlerTableEngineException,
                            EnxBaseRegisterableEngineException)

// Bit numbers of a bit array, and the bytes its BLOB may hold.
inline constexpr uint32_t nxMaxBitArrayBit = 524287;
inline constexpr uint32_t nxBitArrayCountSize = 4;
inline constexpr uint32_t nxMaxBitArrayBlobSize = nxBitArrayCountSize + (nxMaxBitArrayBit + 1) / 8;

class TnxFulltextIndexTableEngine;
class TnxTokenExtractorHubTableEngine;
class TnxTokenFilterHubTableEngine;
class TnxTokenIndexHubTableEngine;
class TnxBaseTokenIndexTableEngine;
class TnxBaseBitArrayStorageHandlerTableEngine;

using TnxFulltextIndexTableEngines = std::vector<std::unique_ptr<TnxFulltextIndexTableEngine>>;

class TnxFulltextTableEngine : public TnxBaseFulltextTableEngine {
  NX_PERSISTENT_CLASS(TnxFulltextTableEngine, "TnxFulltextTableEngine")
  // The token indices (without record engine) and the BLOB engine come
  // first, then the full-text indexes; the transaction only while the
  // file is created.
  TnxFulltextTableEngine(TnxFulltextDescriptor& descriptor, TnxBaseTransaction* transaction,
                         TnxBaseIndicesEngine* mainIndices, const TnxBlockAccessList& accesses);
  // The full-text indexes go before the stores they use.
  ~TnxFulltextTableEngine() override;

  TnxFulltextDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  const TnxBlockAccessList& BlockAccesses() const noexcept { return FAccesses; }
  // Not owned.
  TnxBaseIndicesEngine* MainIndices() const noexcept { return FMainIndices; }
  // Nil without their descriptors.
  TnxBaseIndicesEngine* TokenIndices() const noexcept { return FTokenIndices.get(); }
  TnxBaseBlobEngine* BlobEngine() const noexcept { return FBlob.get(); }
  int32_t GetIndexCount() const noexcept { return int32_t(FIndexes.size()); }
  TnxFulltextIndexTableEngine& GetIndex(int32_t position) const;

protected:
  virtual void CreateIndexEngines(TnxBaseTransaction* transaction);

private:
  TnxFulltextDescriptor* FDescriptor;
  TnxBlockAccessList FAccesses;
  TnxBaseIndicesEngine* FMainIndices;
  TnxFulltextIndexTableEngines FIndexes;
  std::unique_ptr<TnxBaseIndicesEngine> FTokenIndices;
  std::unique_ptr<TnxBaseBlobEngine> FBlob;
};

class TnxFulltextIndexTableEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxFulltextIndexTableEngine, "TnxFulltextIndexTableEngine")
  using TException = EnxFulltextIndexTableEngineException;
  using TClass = TnxFactoryClass<TnxFulltextIndexTableEngine, TnxFulltextTableEngine&,
                                 TnxBaseTransaction*, TnxFulltextIndexDescriptor&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // Its extractor, filter and token index hubs.
  TnxFulltextIndexTableEngine(TnxFulltextTableEngine& parent, TnxBaseTransaction* transaction,
                              TnxFulltextIndexDescriptor& descriptor);
  ~TnxFulltextIndexTableEngine() override;

  TnxFulltextTableEngine& Parent() const noexcept { return *FParent; }
  TnxFulltextIndexDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  TnxTokenExtractorHubTableEngine& ExtractorHub() const noexcept { return *FExtractors; }
  TnxTokenFilterHubTableEngine& FilterHub() const noexcept { return *FFilters; }
  TnxTokenIndexHubTableEngine& TokenIndexHub() const noexcept { return *FTokenIndexes; }

private:
  TnxFulltextTableEngine* FParent;
  TnxFulltextIndexDescriptor* FDescriptor;
  std::unique_ptr<TnxTokenExtractorHubTableEngine> FExtractors;
  std::unique_ptr<TnxTokenFilterHubTableEngine> FFilters;
  std::unique_ptr<TnxTokenIndexHubTableEngine> FTokenIndexes;
};

class TnxBaseTokenSourceTableEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenSourceTableEngine, "TnxBaseTokenSourceTableEngine")
  using TException = EnxBaseTokenSourceTableEngineException;
  explicit TnxBaseTokenSourceTableEngine(TnxFulltextIndexTableEngine& parent) noexcept
      : FParent(&parent) {}
  TnxFulltextIndexTableEngine& Parent() const noexcept { return *FParent; }

private:
  TnxFulltextIndexTableEngine* FParent;
};

// Its filter hub (nil when empty) from Hub, through the filter kind's lookup.
std::unique_ptr<TnxTokenFilterHubTableEngine> nxCreateOwnFilterHub(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxTokenFilterHubDescriptor& hub);

// ------------------------------------------------------------ extractors

class TnxBaseTokenExtractorTableEngine : public TnxBaseTokenSourceTableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenExtractorTableEngine, "TnxBaseTokenExtractorTableEngine")
  using TException = EnxBaseTokenExtractorTableEngineException;
  // (parent, transaction, descriptor, owning hub or nil).
  using TClass = TnxFactoryClass<TnxBaseTokenExtractorTableEngine, TnxFulltextIndexTableEngine&,
                                 TnxBaseTransaction*, TnxBaseTokenExtractorDescriptor&,
                                 TnxTokenExtractorHubTableEngine*>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown TokenExtractor engine: ..." without a class.
  static std::unique_ptr<TnxBaseTokenExtractorTableEngine> CreateForDescriptor(
      TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
      TnxBaseTokenExtractorDescriptor& descriptor, TnxTokenExtractorHubTableEngine* hub);

  TnxBaseTokenExtractorTableEngine(TnxFulltextIndexTableEngine& parent,
                                   TnxBaseTransaction* transaction,
                                   TnxBaseTokenExtractorDescriptor& descriptor,
                                   TnxTokenExtractorHubTableEngine* hub);
  ~TnxBaseTokenExtractorTableEngine() override;

  TnxTokenExtractorHubTableEngine* Hub() const noexcept { return FHub; }
  TnxBaseTokenExtractorDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  // Nil when the descriptor's own filter hub is empty.
  TnxTokenFilterHubTableEngine* FilterHub() const noexcept { return FFilters.get(); }

private:
  TnxTokenExtractorHubTableEngine* FHub;
  TnxBaseTokenExtractorDescriptor* FDescriptor;
  std::unique_ptr<TnxTokenFilterHubTableEngine> FFilters;
};

using TnxBaseTokenExtractorTableEngines =
    std::vector<std::unique_ptr<TnxBaseTokenExtractorTableEngine>>;

class TnxTokenExtractorHubTableEngine : public TnxBaseTokenExtractorTableEngine {
  NX_PERSISTENT_CLASS(TnxTokenExtractorHubTableEngine, "TnxTokenExtractorHubTableEngine")
  TnxTokenExtractorHubTableEngine(TnxFulltextIndexTableEngine& parent,
                                  TnxBaseTransaction* transaction,
                                  TnxBaseTokenExtractorDescriptor& descriptor,
                                  TnxTokenExtractorHubTableEngine* hub);
  ~TnxTokenExtractorHubTableEngine() override;

  TnxTokenExtractorHubDescriptor& HubDescriptor() const noexcept { return *FHubDescriptor; }
  TnxBaseTokenExtractorTableEngine& GetExtractor(int32_t position) const;
  int32_t GetExtractorCount() const noexcept { return int32_t(FEntries.size()); }

protected:
  virtual void CreateEntries(TnxBaseTransaction* transaction);

private:
  TnxTokenExtractorHubDescriptor* FHubDescriptor;
  TnxBaseTokenExtractorTableEngines FEntries;
};

class TnxFieldTokenExtractorTableEngine : public TnxBaseTokenExtractorTableEngine {
  NX_PERSISTENT_CLASS(TnxFieldTokenExtractorTableEngine, "TnxFieldTokenExtractorTableEngine")
  TnxFieldTokenExtractorTableEngine(TnxFulltextIndexTableEngine& parent,
                                    TnxBaseTransaction* transaction,
                                    TnxBaseTokenExtractorDescriptor& descriptor,
                                    TnxTokenExtractorHubTableEngine* hub);
  TnxFieldTokenExtractorDescriptor& FieldDescriptor() const noexcept { return *FFieldDescriptor; }

private:
  TnxFieldTokenExtractorDescriptor* FFieldDescriptor;
};

// --------------------------------------------------------------- filters

class TnxBaseTokenFilterTableEngine : public TnxBaseTokenSourceTableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenFilterTableEngine, "TnxBaseTokenFilterTableEngine")
  using TException = EnxBaseTokenFilterTableEngineException;
  using TClass = TnxFactoryClass<TnxBaseTokenFilterTableEngine, TnxFulltextIndexTableEngine&,
                                 TnxBaseTransaction*, TnxBaseTokenFilterDescriptor&,
                                 TnxTokenFilterHubTableEngine*>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown TokenFilter engine: ..." without a class.
  static std::unique_ptr<TnxBaseTokenFilterTableEngine> CreateForDescriptor(
      TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
      TnxBaseTokenFilterDescriptor& descriptor, TnxTokenFilterHubTableEngine* hub);

  TnxBaseTokenFilterTableEngine(TnxFulltextIndexTableEngine& parent, TnxBaseTransaction*,
                                TnxBaseTokenFilterDescriptor& descriptor,
                                TnxTokenFilterHubTableEngine* hub) noexcept
      : TnxBaseTokenSourceTableEngine(parent), FHub(hub), FDescriptor(&descriptor) {}

  TnxTokenFilterHubTableEngine* Hub() const noexcept { return FHub; }
  TnxBaseTokenFilterDescriptor& Descriptor() const noexcept { return *FDescriptor; }

private:
  TnxTokenFilterHubTableEngine* FHub;
  TnxBaseTokenFilterDescriptor* FDescriptor;
};

using TnxBaseTokenFilterTableEngines = std::vector<std::unique_ptr<TnxBaseTokenFilterTableEngine>>;

class TnxTokenFilterHubTableEngine : public TnxBaseTokenFilterTableEngine {
  NX_PERSISTENT_CLASS(TnxTokenFilterHubTableEngine, "TnxTokenFilterHubTableEngine")
  TnxTokenFilterHubTableEngine(TnxFulltextIndexTableEngine& parent,
                               TnxBaseTransaction* transaction,
                               TnxBaseTokenFilterDescriptor& descriptor,
                               TnxTokenFilterHubTableEngine* hub);
  ~TnxTokenFilterHubTableEngine() override;

  TnxTokenFilterHubDescriptor& HubDescriptor() const noexcept { return *FHubDescriptor; }
  TnxBaseTokenFilterTableEngine& GetFilter(int32_t position) const;
  int32_t GetFilterCount() const noexcept { return int32_t(FEntries.size()); }

protected:
  virtual void CreateEntries(TnxBaseTransaction* transaction);

private:
  TnxTokenFilterHubDescriptor* FHubDescriptor;
  TnxBaseTokenFilterTableEngines FEntries;
};

// Each filter descriptor class has a table engine, and through it a cursor
// engine, of its own name.
#define NX_TOKEN_FILTER_TABLE_ENGINE(Name, Base)                                         \
  class Name : public Base {                                                             \
    NX_PERSISTENT_CLASS(Name, #Name)                                                     \
    using Base::Base;                                                                    \
  };
NX_TOKEN_FILTER_TABLE_ENGINE(TnxBaseSeparatorTokenFilterTableEngine, TnxBaseTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxWideCharSeparatorTokenFilterTableEngine,
                             TnxBaseSeparatorTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxCategorySeparatorTokenFilterTableEngine,
                             TnxBaseSeparatorTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxBaseLocaleMappingTokenFilterTableEngine,
                             TnxBaseTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxLowercaseLocaleMappingTokenFilterTableEngine,
                             TnxBaseLocaleMappingTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxUppercaseLocaleMappingTokenFilterTableEngine,
                             TnxBaseLocaleMappingTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxCustomLocaleMappingTokenFilterTableEngine,
                             TnxBaseLocaleMappingTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxBaseFoldStringTokenFilterTableEngine, TnxBaseTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxPreComposeFoldStringTokenFilterTableEngine,
                             TnxBaseFoldStringTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxDecomposeFoldStringTokenFilterTableEngine,
                             TnxBaseFoldStringTokenFilterTableEngine)
NX_TOKEN_FILTER_TABLE_ENGINE(TnxCustomFoldStringTokenFilterTableEngine,
                             TnxBaseFoldStringTokenFilterTableEngine)
#undef NX_TOKEN_FILTER_TABLE_ENGINE

// ---------------------------------------------------------- token indexes

// The postings one transaction gave a token index, held in memory and
// written token by token in key order: a token's entries or bits go in
// together instead of one descent or bit-array write per token and record.
// They are written before any operation of the transaction on the index
// (the index engines see them held), when the transaction commits or
// starts a level, and when they pass the memory limit; a rollback drops
// them. A write that fails marks the transaction corrupt: part of what was
// held may be in.
class TnxGatheredPostings : public InxTransactionPending {
public:
  struct TPosting {
    int64_t RefNr;
    uint32_t Location;
  };
  struct TToken {
    std::u16string Text;
    uint16_t Extractor = 0;
    uint16_t Segment = 0;
    std::vector<TPosting> Postings;
  };
  static constexpr size_t DefaultLimit = size_t(128) << 20;

  // Indexes: those the write changes.
  explicit TnxGatheredPostings(std::vector<TnxBaseIndexEngine*> indexes);
  // What is still held is lost: its transaction is marked corrupt.
  virtual ~TnxGatheredPostings();
  TnxGatheredPostings(const TnxGatheredPostings&) = delete;
  TnxGatheredPostings& operator=(const TnxGatheredPostings&) = delete;

  // Whether the transaction's postings can be held: a writing transaction,
  // no other one holding any, every index engine seeing them.
  bool CanHold(const TnxBaseTransaction* transaction) const noexcept;
  void Add(TnxBaseTransaction& transaction, std::u16string_view text, uint16_t extractor,
           uint16_t segment, TnxRefNr refNr, uint32_t location);
  // Writes what the transaction holds once it passed the limit.
  void WriteIfFull(TnxBaseTransaction& transaction) {
    if (FBytes >= Limit) WritePending(transaction);
  }
  // Writes what the transaction holds; nothing for another.
  void WriteHeld(TnxBaseTransaction* transaction) {
    if (transaction && transaction == FOwner) WritePending(*transaction);
  }
  bool Holds() const noexcept { return FOwner != nullptr; }

  void WritePending(TnxBaseTransaction& transaction) override;
  void DropPending(TnxBaseTransaction& transaction) noexcept override;

  size_t Limit = DefaultLimit;

protected:
  // The tokens in the order they first came.
  virtual void Write(TnxBaseTransaction& transaction, std::vector<TToken>& tokens) = 0;

private:
  void Release() noexcept;
  uint64_t& Slot(std::u16string_view text, uint16_t extractor, uint16_t segment, uint32_t hash);

  std::vector<TnxBaseIndexEngine*> FIndexes;
  TnxBaseTransaction* FOwner = nullptr;
  std::vector<TToken> FTokens;
  // Open addressing: the token's hash, then its number + 1; 0 for a free
  // slot.
  std::vector<uint64_t> FSlots;
  size_t FBytes = 0;
};

class TnxBaseTokenIndexTableEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenIndexTableEngine, "TnxBaseTokenIndexTableEngine")
  using TException = EnxBaseTokenIndexTableEngineException;
  using TClass = TnxFactoryClass<TnxBaseTokenIndexTableEngine, TnxFulltextIndexTableEngine&,
                                 TnxBaseTransaction*, TnxBaseTokenIndexDescriptor&,
                                 TnxTokenIndexHubTableEngine*>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown TokenIndex engine: ..." without a class.
  static std::unique_ptr<TnxBaseTokenIndexTableEngine> CreateForDescriptor(
      TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
      TnxBaseTokenIndexDescriptor& descriptor, TnxTokenIndexHubTableEngine* hub);

  TnxBaseTokenIndexTableEngine(TnxFulltextIndexTableEngine& parent,
                               TnxBaseTransaction* transaction,
                               TnxBaseTokenIndexDescriptor& descriptor,
                               TnxTokenIndexHubTableEngine* hub);
  ~TnxBaseTokenIndexTableEngine() override;

  TnxFulltextIndexTableEngine& Parent() const noexcept { return *FParent; }
  TnxTokenIndexHubTableEngine* Hub() const noexcept { return FHub; }
  TnxBaseTokenIndexDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  // Nil when the descriptor's own filter hub is empty.
  TnxTokenFilterHubTableEngine* FilterHub() const noexcept { return FFilters.get(); }

  // The postings its cursors hold back, shared by them all; made by the
  // first cursor that holds any.
  std::unique_ptr<TnxGatheredPostings> Gathered;

private:
  TnxFulltextIndexTableEngine* FParent;
  TnxTokenIndexHubTableEngine* FHub;
  TnxBaseTokenIndexDescriptor* FDescriptor;
  std::unique_ptr<TnxTokenFilterHubTableEngine> FFilters;
};

using TnxBaseTokenIndexTableEngines = std::vector<std::unique_ptr<TnxBaseTokenIndexTableEngine>>;

class TnxTokenIndexHubTableEngine : public TnxBaseTokenIndexTableEngine {
  NX_PERSISTENT_CLASS(TnxTokenIndexHubTableEngine, "TnxTokenIndexHubTableEngine")
  TnxTokenIndexHubTableEngine(TnxFulltextIndexTableEngine& parent,
                              TnxBaseTransaction* transaction,
                              TnxBaseTokenIndexDescriptor& descriptor,
                              TnxTokenIndexHubTableEngine* hub);
  ~TnxTokenIndexHubTableEngine() override;

  TnxTokenIndexHubDescriptor& HubDescriptor() const noexcept { return *FHubDescriptor; }
  TnxBaseTokenIndexTableEngine& GetTokenIndex(int32_t position) const;
  int32_t GetTokenIndexCount() const noexcept { return int32_t(FEntries.size()); }

protected:
  virtual void CreateEntries(TnxBaseTransaction* transaction);

private:
  TnxTokenIndexHubDescriptor* FHubDescriptor;
  TnxBaseTokenIndexTableEngines FEntries;
};

class TnxBitArrayTokenIndexTableEngine : public TnxBaseTokenIndexTableEngine {
  NX_PERSISTENT_CLASS(TnxBitArrayTokenIndexTableEngine, "TnxBitArrayTokenIndexTableEngine")
  // The storage handler of the descriptor's; the forward and reverse
  // index engines of "Fulltext$Indices" when their indexes exist.
  TnxBitArrayTokenIndexTableEngine(TnxFulltextIndexTableEngine& parent,
                                   TnxBaseTransaction* transaction,
                                   TnxBaseTokenIndexDescriptor& descriptor,
                                   TnxTokenIndexHubTableEngine* hub);
  ~TnxBitArrayTokenIndexTableEngine() override;

  TnxBitArrayTokenIndexDescriptor& BitArrayDescriptor() const noexcept { return *FBitArray; }
  // Nil when the descriptor has none.
  TnxBaseBitArrayStorageHandlerTableEngine* StorageHandler() const noexcept {
    return FStorage.get();
  }
  // Not owned; nil when the index is missing.
  TnxBaseIndexEngine* ForwardIndexEngine() const noexcept { return FForward; }
  TnxBaseIndexEngine* ReverseIndexEngine() const noexcept { return FReverse; }

private:
  TnxBitArrayTokenIndexDescriptor* FBitArray;
  std::unique_ptr<TnxBaseBitArrayStorageHandlerTableEngine> FStorage;
  TnxBaseIndexEngine* FForward = nullptr;
  TnxBaseIndexEngine* FReverse = nullptr;
};

class TnxMainIndexTokenIndexTableEngine : public TnxBaseTokenIndexTableEngine {
  NX_PERSISTENT_CLASS(TnxMainIndexTokenIndexTableEngine, "TnxMainIndexTokenIndexTableEngine")
  // The main index's engine; nil when the table has no main indices.
  TnxMainIndexTokenIndexTableEngine(TnxFulltextIndexTableEngine& parent,
                                    TnxBaseTransaction* transaction,
                                    TnxBaseTokenIndexDescriptor& descriptor,
                                    TnxTokenIndexHubTableEngine* hub);

  TnxMainIndexTokenIndexDescriptor& MainIndexDescriptor() const noexcept { return *FMainIndex; }
  // Not owned.
  TnxBaseIndexEngine* IndexEngine() const noexcept { return FIndexEngine; }

private:
  TnxMainIndexTokenIndexDescriptor* FMainIndex;
  TnxBaseIndexEngine* FIndexEngine = nullptr;
};

// ------------------------------------------------------------ bit arrays

class TnxBaseBitArrayStorageHandlerTableEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseBitArrayStorageHandlerTableEngine,
                      "TnxBaseBitArrayStorageHandlerTableEngine")
  using TException = EnxBaseBitArrayStorageHandlerTableEngineException;
  using TClass = TnxFactoryClass<TnxBaseBitArrayStorageHandlerTableEngine,
                                 TnxBaseTokenIndexTableEngine&, TnxBaseTransaction*,
                                 TnxBaseBitArrayStorageHandlerDescriptor&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // Nil for a nil descriptor; 15503 "Unknown BitArrayStorageHandler
  // engine: ..." without a class.
  static std::unique_ptr<TnxBaseBitArrayStorageHandlerTableEngine> CreateForDescriptor(
      TnxBaseTokenIndexTableEngine& tokenIndex, TnxBaseTransaction* transaction,
      TnxBaseBitArrayStorageHandlerDescriptor* descriptor);

  TnxBaseBitArrayStorageHandlerTableEngine(TnxBaseTokenIndexTableEngine& tokenIndex,
                                           TnxBaseTransaction*,
                                           TnxBaseBitArrayStorageHandlerDescriptor& descriptor)
      : FTokenIndex(&tokenIndex), FDescriptor(&descriptor) {}

  // Bit numbers outside 0 .. 524,287 raise 9986; an inconsistent or
  // damaged array 9729; a failure of the store passes on with its code.
  virtual void SetBit(TnxBaseTransaction* transaction, uint32_t bit, TnxBlobNr bitArray) = 0;
  // True when the array lost its last bit and is gone.
  virtual bool ClearBit(TnxBaseTransaction* transaction, uint32_t bit, TnxBlobNr bitArray) = 0;
  // A new array holding the one bit; on failure nothing is left of it.
  virtual TnxBlobNr CreateBitArray(TnxBaseTransaction* transaction, uint32_t bit) = 0;
  // The same for bits in ascending order, none twice: SetBits as SetBit
  // bit by bit (a bit already set refuses the lot), CreateBitArrayWith
  // them all. Bit by bit unless the handler knows better.
  virtual void SetBits(TnxBaseTransaction* transaction, const std::vector<uint32_t>& bits,
                       TnxBlobNr bitArray);
  virtual TnxBlobNr CreateBitArrayWith(TnxBaseTransaction* transaction,
                                   const std::vector<uint32_t>& bits);

  TnxBaseTokenIndexTableEngine& TokenIndex() const noexcept { return *FTokenIndex; }
  TnxBaseBitArrayStorageHandlerDescriptor& Descriptor() const noexcept { return *FDescriptor; }

private:
  TnxBaseTokenIndexTableEngine* FTokenIndex;
  TnxBaseBitArrayStorageHandlerDescriptor* FDescriptor;
};

// Bit arrays as BLOBs of "Fulltext$Blob".
class TnxSimpleBitArrayStorageHandlerTableEngine : public TnxBaseBitArrayStorageHandlerTableEngine {
  NX_PERSISTENT_CLASS(TnxSimpleBitArrayStorageHandlerTableEngine,
                      "TnxSimpleBitArrayStorageHandlerTableEngine")
  using TException = EnxSimpleBitArrayStorageHandlerTableEngineException;
  TnxSimpleBitArrayStorageHandlerTableEngine(TnxBaseTokenIndexTableEngine& tokenIndex,
                                             TnxBaseTransaction* transaction,
                                             TnxBaseBitArrayStorageHandlerDescriptor& descriptor);

  void SetBit(TnxBaseTransaction* transaction, uint32_t bit, TnxBlobNr bitArray) override;
  bool ClearBit(TnxBaseTransaction* transaction, uint32_t bit, TnxBlobNr bitArray) override;
  TnxBlobNr CreateBitArray(TnxBaseTransaction* transaction, uint32_t bit) override;
  // One read of the bytes the bits fall in, one write of them and one of
  // the count.
  void SetBits(TnxBaseTransaction* transaction, const std::vector<uint32_t>& bits,
               TnxBlobNr bitArray) override;
  TnxBlobNr CreateBitArrayWith(TnxBaseTransaction* transaction,
                           const std::vector<uint32_t>& bits) override;

  // Not owned; nil when the table has no "Fulltext$Blob" (every operation
  // then raises 9729).
  TnxBaseBlobEngine* BlobEngine() const noexcept { return FBlob; }

private:
  TnxBaseBlobEngine& Blobs() const;
  // The array's stored length, checked against what an array may hold.
  uint32_t GetLength(TnxBaseTransaction* transaction, TnxBlobNr bitArray) const;
  uint32_t ReadCount(TnxBaseTransaction* transaction, TnxBlobNr bitArray) const;
  uint8_t ReadByte(TnxBaseTransaction* transaction, TnxBlobNr bitArray, uint32_t offset) const;
  void WriteCount(TnxBaseTransaction* transaction, TnxBlobNr bitArray, uint32_t count) const;
  void WriteByte(TnxBaseTransaction* transaction, TnxBlobNr bitArray, uint32_t offset,
                 uint8_t value) const;

  TnxBaseBlobEngine* FBlob;
};

// Streams the bit-array reads go into: one 32-bit value, one byte. Each
// counts what it was given, so a short read is seen.
class TnxCountStream final : public TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }
  void SetSize(int64_t) override {}
  uint32_t Value() const noexcept { return FValue; }
  int64_t Written() const noexcept { return FWritten; }

private:
  uint32_t FValue = 0;
  int64_t FWritten = 0;
};

class TnxCurrentByteStream final : public TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }
  void SetSize(int64_t) override {}
  uint8_t Value() const noexcept { return FValue; }
  int64_t Written() const noexcept { return FWritten; }

private:
  uint8_t FValue = 0;
  int64_t FWritten = 0;
};

void nxRegisterFulltextTableEngines();
void nxUnregisterFulltextTableEngines() noexcept;

}  // namespace nx
