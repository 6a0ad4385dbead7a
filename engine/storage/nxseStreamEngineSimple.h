// Named streams of a table's main file, each a chain of "NXSH" blocks: the
// dictionary stream "DICT" from the first field of an 8-byte header
// section, every other stream through the stream map ("SMAP", a stream
// itself) from the second. Nothing is cached but the section's offset:
// every operation reads the header and the map afresh in its transaction,
// so a rollback undoes it all.
//
// Chains come from the file and are bounded: a chain is followed only for
// the blocks its length needs (or, when freed, until its end, at most the
// file's block count), each block must carry "NXSH", its own number, the
// chain's tag and first block, and no block may come twice. Damage is
// found before the first change; a failure after it marks the transaction
// corrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsrSubEngineBase.h"

namespace nx {

class TnxBaseFileHeaderAccess;
class TnxBlockGuard;

NX_DECLARE_ENGINE_EXCEPTION(EnxseStreamEngineExcpetion, EnxStreamEngineException)

// Stream block layout.
inline constexpr uint32_t nxsbNext = 16;
inline constexpr uint32_t nxsbTag = 20;
inline constexpr uint32_t nxsbLength = 24;
inline constexpr uint32_t nxsbFirst = 28;
inline constexpr uint32_t nxsbData = 32;

inline constexpr std::string_view nxStreamTagDictionary = "DICT";
inline constexpr std::string_view nxStreamTagUser = "USER";
inline constexpr std::string_view nxStreamTagMap = "SMAP";

class TnxSimpleStreamEngine : public TnxBaseStreamEngine {
  NX_SUB_ENGINE_CLASS(TnxSimpleStreamEngine, "TnxSimpleStreamEngine")

  // With a transaction the section is made (or taken) and cleared;
  // without one it is located (8712 missing, 8961 of another size).
  TnxSimpleStreamEngine(TnxBaseStreamDescriptor* descriptor, TnxBaseTransaction* transaction,
                        TnxBlockAccess& mainAccess);

  void FreeChain(TnxBaseTransaction* transaction, uint32_t firstBlock) override;
  void ReadChain(TnxBaseTransaction* transaction, uint32_t firstBlock, TStream& stream) override;
  void WriteChain(TnxBaseTransaction* transaction, uint32_t& firstBlock, std::string_view tag,
                  bool newChain, TStream& stream) override;
  TnxErrorCode GetStreamNames(TnxBaseTransaction* transaction, TStringList& names) override;
  TnxErrorCode DeleteStream(TnxBaseTransaction* transaction, std::string_view name) override;
  TnxErrorCode ReadStream(TnxBaseTransaction* transaction, std::string_view name,
                          TStream& stream) override;
  // A name over 255 characters, or a stream of 4 GB or more, is refused
  // with 9986 before anything is written.
  TnxErrorCode WriteStream(TnxBaseTransaction* transaction, std::string_view name,
                           TStream& stream) override;

  uint16_t SectionOffset() const noexcept { return FSectionOffset; }

private:
  struct TMapEntry {
    std::string Name;
    uint32_t First;
  };
  using TStreamMap = std::vector<TMapEntry>;

  uint32_t DataPerBlock() const noexcept;
  // The block, checked: a valid number (15409), "NXSH" and its own number
  // (15421), and, when given, the chain's tag and first block (15421).
  uint8_t* GetStreamBlock(TnxBaseTransaction* transaction, uint32_t number, bool forWrite,
                          TnxBlockGuard& guard, const char* tag = nullptr,
                          uint32_t first = 0) const;
  [[noreturn]] void RaiseNotAStreamBlock(uint32_t number) const;
  // Every block of the chain in order, checked (against the tag when
  // given), without changing anything.
  std::vector<uint32_t> CollectChain(TnxBaseTransaction* transaction, uint32_t first,
                                     const char* tag = nullptr) const;
  void ReadChainBytes(TnxBaseTransaction* transaction, uint32_t first, const char* tag,
                      TStream& stream) const;
  // Frees the collected chain (all but the first when keepFirst).
  void FreeChainBlocks(TnxBaseFileHeaderAccess& header, TnxBaseTransaction* transaction,
                       const std::vector<uint32_t>& chain, bool keepFirst);
  // Writes the stream into a chain; an existing one is checked first.
  void WriteChainBlocks(TnxBaseFileHeaderAccess& header, TnxBaseTransaction* transaction,
                        std::string_view tag, bool newChain, TStream& stream, uint32_t& first);
  uint8_t* NewStreamBlock(TnxBaseFileHeaderAccess& header, TnxBaseTransaction* transaction,
                          TnxBlockGuard& guard, uint8_t* previous);

  TStreamMap LoadMap(TnxBaseTransaction* transaction, uint32_t mapFirst) const;
  // A non-empty map is written over its chain (a new one when there is
  // none); an empty one frees the chain. Answers the map's first block.
  uint32_t SaveMap(TnxBaseFileHeaderAccess& header, TnxBaseTransaction* transaction,
                   const TStreamMap& map, uint32_t mapFirst);

  uint16_t FSectionOffset = 0;
};

void nxRegisterStreamEngines();
void nxUnregisterStreamEngines() noexcept;

}  // namespace nx
