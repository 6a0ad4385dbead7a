// The indices engine "nx1xDefault": in every file of a table, one
// index-header block (kind 0 of the "NXIH" blocks) that records, for each
// of the table's up to 256 index numbers, key length, key count, root node
// and node count. The file header's 4-byte section, named by the indices
// descriptor's header section, holds that block's number (-1 while the
// file has none). The B*-tree reads and writes these values only through
// the header access made here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "nxsrIndexEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxSimpleIndicesEngineException, EnxBaseIndicesEngineException)

// "NXIH" block layout shared by the header block and the nodes.
inline constexpr uint32_t nxihStamp = 16;
inline constexpr uint32_t nxihKind = 36;
// Index-header block arrays (256 entries each).
inline constexpr uint32_t nxihMaxIndexes = 256;
inline constexpr uint32_t nxihKeyLengths = 40;
inline constexpr uint32_t nxihKeyCounts = 552;
inline constexpr uint32_t nxihRoots = 1576;
inline constexpr uint32_t nxihNodeCounts = 2600;
inline constexpr uint32_t nxihEnd = 3624;

inline constexpr uint8_t nxihKindHeader = 0;
inline constexpr uint8_t nxihKindInternal = 1;
inline constexpr uint8_t nxihKindLeaf = 2;

// The one fetch of index blocks: a valid number (15409), "NXIH" and its
// own number (15424); a fetch for writing raises the change stamp. The
// block stays pinned in the guard.
uint8_t* nxGetIndexBlock(TnxBaseTransaction* transaction, TnxBlockAccess& access, uint32_t ownerID,
                         TnxBlockGuard& guard, uint32_t blockNumber, bool forWrite);

class TnxSimpleIndicesEngine : public TnxBaseIndicesEngine {
  NX_SUB_ENGINE_CLASS(TnxSimpleIndicesEngine, "TnxSimpleIndicesEngine")

  TnxSimpleIndicesEngine(TnxBaseIndicesDescriptor& descriptor, TnxBaseRecordEngine* recordEngine,
                         const TnxBlockAccessList& accesses);
  ~TnxSimpleIndicesEngine() override;
  // With a transaction the files get their sections and every index its
  // storage; without one every index is checked against its file (8961).
  static std::unique_ptr<TnxBaseIndicesEngine> CreateInstance(TnxBaseIndicesDescriptor& descriptor,
                                                              TnxBaseTransaction* transaction,
                                                              TnxBaseRecordEngine* recordEngine,
                                                              const TnxBlockAccessList& accesses);

  void CreateIndexStorage(TnxBaseTransaction* transaction, int32_t indexNumber) override;
  void DropIndexStorage(TnxBaseTransaction* transaction, int32_t indexNumber) override;
  void IndexStorageUnloaded(int32_t indexNumber) override;
  // The section as the file's committed header holds it.
  void IndexStorageReloaded(int32_t indexNumber) override;
  std::unique_ptr<TnxBaseIndexHeaderAccess> CreateHeaderAccessObject(
      TnxBaseTransaction* transaction, int32_t partialLength, int32_t fieldCount,
      bool markIndexDirty, bool markFileDirty, TnxBaseIndexEngine& engine) override;

  // Where, in the header of the index's file, the section lies.
  uint16_t SectionOffset(int32_t indexNumber) const;
  std::string_view SectionName() const;

private:
  void Open(TnxBaseTransaction* transaction);
  uint16_t LocateSection(TnxBlockAccess& access, TnxBaseTransaction* transaction, bool create);

  void ForgetHeaderBlocks() noexcept;

  std::vector<uint16_t> FSectionOffsets;
  // Per index number, the index-header block last found through the file
  // header (0: not known). Only a hint: the block is checked on every use.
  std::array<std::atomic<uint32_t>, nxihMaxIndexes> FHeaderBlocks{};
};

class TnxSimpleIndicesHeaderAccess : public TnxBaseIndexHeaderAccess {
public:
  TnxSimpleIndicesHeaderAccess(TnxBaseTransaction* transaction, int32_t partialLength,
                               int32_t fieldCount, bool markIndexDirty, bool markFileDirty,
                               TnxBaseIndexEngine& engine, uint16_t sectionOffset,
                               std::atomic<uint32_t>* knownBlock = nullptr);

  int32_t GetRoot() override;
  void SetRoot(int32_t block) override;
  int32_t GetNodeCount() override;
  void SetNodeCount(int32_t count) override;
  int32_t GetKeyCount() override;
  void SetKeyCount(int32_t count) override;
  int64_t GetHeaderTransactionNumber() override;

  // The index-header block, fetched on first use (for writing when the
  // index is marked dirty).
  uint8_t* Block();

  // Made and dropped by every index operation that reads the header: the
  // memory of the last one dropped on a thread serves the next.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

private:
  int32_t Get(uint32_t array);
  void Put(uint32_t array, int32_t value);

  bool FetchKnownBlock(uint32_t number);

  const uint16_t FSectionOffset;
  std::atomic<uint32_t>* const FKnownBlock;
  TnxBlockGuard FBlock;
};

void nxRegisterIndicesEngines();
void nxUnregisterIndicesEngines() noexcept;

}  // namespace nx
