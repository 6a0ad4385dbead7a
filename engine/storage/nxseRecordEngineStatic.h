// Fixed-length records: every record lies in a slot of the same size in a
// data block ("NXDH"). The data blocks form one chain in the order they
// were made; those with a free slot form a second chain, and each block
// keeps its free slots in a list through the slots themselves, so an
// insert finds room without searching. A 20-byte header section holds the
// record count, both ends of the data chain, the free slot count and the
// head of the free-block chain. Nothing is cached but the geometry.
//
// Everything read from the file is checked before it is used: references
// (15409, 15412, 15413), chains (each next block must point back, at most
// the file's block count of them) and free-slot lists (8962), so a damaged
// file never makes an insert overwrite a live record or a scan run
// forever. Refusals come before the first change; a failure after it
// leaves the transaction to be rolled back.
#pragma once

#include <cstdint>
#include <memory>

#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrRecordEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxStaticRecordEngineException, EnxBaseRecordEngineException)

// Data block layout.
inline constexpr uint32_t nxdbNext = 16;
inline constexpr uint32_t nxdbPrior = 20;
inline constexpr uint32_t nxdbFreeNext = 24;
inline constexpr uint32_t nxdbFirstFree = 28;
inline constexpr uint32_t nxdbInUse = 30;
inline constexpr uint32_t nxdbBitmap = 32;

// Header section layout.
inline constexpr uint32_t nxrsRecordCount = 0;
inline constexpr uint32_t nxrsFirstBlock = 4;
inline constexpr uint32_t nxrsLastBlock = 8;
inline constexpr uint32_t nxrsFreeSlots = 12;
inline constexpr uint32_t nxrsFreeChain = 16;
inline constexpr uint32_t nxrsSectionSize = 20;

// Where the slots of a block lie, from the usable block size and the
// record length.
struct TnxStaticSlotGeometry {
  uint16_t SlotsPerBlock = 0;
  uint16_t BitmapBytes = 0;
  uint16_t SlotSize = 0;
  uint16_t FirstSlotOffset = 0;

  // SlotsPerBlock 0 when the block cannot hold one record.
  static TnxStaticSlotGeometry Compute(uint32_t usableBlockSize, uint32_t recordLength) noexcept;
  bool operator==(const TnxStaticSlotGeometry&) const = default;
};

class TnxStaticRecordEngine : public TnxBaseRecordEngine {
  NX_SUB_ENGINE_CLASS(TnxStaticRecordEngine, "TnxStaticRecordEngine")

  // With a transaction the section is made (or taken) and zeroed; without
  // one it is located (8712 missing, 8961 of another size). A record the
  // file's blocks cannot hold is 15495.
  TnxStaticRecordEngine(TnxBaseRecordDescriptor* descriptor, TnxBaseTransaction* transaction,
                        const TnxBlockAccessList& accesses);
  // Writes a transaction's waiting deletes into the header first.
  ~TnxStaticRecordEngine() override;

  // Raises the file's block size to one that holds the record (15495 when
  // none does).
  static void AdjustDescriptor(TnxBaseTableDescriptor& table);

  void InsertRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                    const uint8_t* record) override;
  // The header and each data block fetched once for all the records they
  // take.
  void InsertRecords(TnxBaseTransaction* transaction, const uint8_t* records, size_t stride,
                     uint32_t count, TnxRefNr* refNrs) override;
  void DeleteRecord(TnxBaseTransaction* transaction, TnxRefNr refNr) override;
  void GetNextRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                     TnxRefNr from, TnxChainScan* scan = nullptr) override;
  void GetPriorRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                      TnxRefNr from, TnxChainScan* scan = nullptr) override;
  void StepRecordKept(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                      TnxRefNr from, bool backwards, TnxChainScan* scan,
                      TnxKeptBlock& kept) override;
  void ReadRecord(TnxBaseTransaction* transaction, uint8_t* record, TnxRefNr refNr) override;
  void ReadRecordKept(TnxBaseTransaction* transaction, uint8_t* record, TnxRefNr refNr,
                      TnxKeptBlock& kept) override;
  void UpdateRecord(TnxBaseTransaction* transaction, const uint8_t* newRecord, uint8_t* oldRecord,
                    TnxRefNr refNr) override;
  void GetRecordCount(TnxBaseTransaction* transaction, uint32_t& count) override;
  void FindFirstMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                         TnxBaseFilterEngine* filter, void* value, TnxRecordScanCallback callback,
                         void* userData, TnxRecordVariable& record) override;
  void FindLastMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                        TnxBaseFilterEngine* filter, void* value, TnxRecordScanCallback callback,
                        void* userData, TnxRecordVariable& record) override;
  TnxResult GetRecordNumber(TnxBaseTransaction* transaction, TnxBaseFilterEngine* filter,
                            bool fromEnd, uint32_t& number, TnxRefNr refNr) override;
  TnxResult GetRefNrByRecordNumber(TnxBaseTransaction* transaction, uint32_t number, bool fromEnd,
                                   TnxBaseFilterEngine* filter, TnxRefNr& refNr) override;
  // 0 in a "NX!1" file, whose blocks carry no owner.
  uint32_t GetOwnerID() override;
  uint8_t ScanRawBlock(const uint8_t* image, size_t size, uint32_t blockNumber, void* value,
                       TnxRecordScanCallback callback, void* userData,
                       TnxRecordVariable& record) override;
  uint8_t ProcessRecord(TnxBaseTransaction* transaction, const uint8_t** record,
                        TnxBaseFilterEngine* filter, void* value, TnxRecordScanCallback callback,
                        void* userData, TnxRefNr refNr) override;
  uint8_t ProcessRecordKept(TnxBaseTransaction* transaction, TnxBaseFilterEngine* filter,
                            void* value, TnxRecordScanCallback callback, void* userData,
                            TnxRefNr refNr, TnxKeptBlock& kept) override;
  size_t ProcessRecordsKept(TnxBaseTransaction* transaction, TnxBaseFilterEngine* filter,
                            void* value, TnxRecordScanCallback callback, void* userData,
                            const TnxRefNr* refNrs, size_t count, TnxKeptBlock& kept,
                            TnxRecordPretest* pretest = nullptr) override;
  void ForEachRecord(TnxBaseTransaction* transaction, TnxRecordChangeCallback callback,
                     void* userData) override;

  const TnxStaticSlotGeometry& Geometry() const noexcept { return FGeometry; }
  uint16_t SectionOffset() const noexcept { return FSectionOffset; }
  bool IsOldHeader() const noexcept { return FOldHeader; }

private:
  class TChainWalk;
  // Records one transaction deleted from blocks that stay in the free-block
  // chain: the header's record count and free slots wait for them here.
  class TDeferredDeletes final : public TnxDeferredCount {
  public:
    explicit TDeferredDeletes(TnxStaticRecordEngine& engine) noexcept : FEngine(engine) {}

  protected:
    void WriteChange(TnxBaseTransaction& owner, uint32_t change) override;

  private:
    TnxStaticRecordEngine& FEngine;
  };

  // The data block, checked: a valid number (15409), "NXDH" and its own
  // number (15413).
  // TouchAt: the offset read first (0: none known).
  uint8_t* GetDataBlock(TnxBaseTransaction* transaction, uint32_t number, bool forWrite,
                        TnxBlockGuard& guard, uint32_t touchAt = 0) const;
  // The same for a number already checked.
  uint8_t* FetchDataBlock(TnxBaseTransaction* transaction, uint32_t number, bool forWrite,
                          TnxBlockGuard& guard, uint32_t touchAt) const;
  // GetDataBlock for writing the free chain's first block: taken from the
  // transaction's changes when it changed the block at its current level
  // (an insert after an insert), checked as a fetch checks it.
  uint8_t* GetFreeChainBlock(TnxBaseTransaction* transaction, uint32_t number,
                             TnxBlockGuard& guard) const;
  // The write hit of block Number (checked already) as the transaction
  // changed it at its current level, for writing or reading, its image
  // checked as a fetch checks it; nil when it is not among those changes or
  // fails a check. Not pinned again (nxTakeWriteHit).
  const TnxBaseTransaction::TWriteHit* DataWriteHit(TnxBaseTransaction& transaction,
                                                    uint32_t number, bool forWrite) const;
  // DataWriteHit for a reference: the block number and slot checked as
  // IsValidBlockNumber and CheckRefNr check them for the file's owner; nil
  // for anything else. Inline in its file: a block this transaction changed
  // is found without the frame of the fetch (FetchRecordBlockInto).
  const TnxBaseTransaction::TWriteHit* RecordWriteHit(TnxBaseTransaction* transaction,
                                                      TnxRefNr refNr, bool forWrite) const;
  // The block of a reference, checked in the order 15409, 15412, 15413,
  // held by the guard.
  uint8_t* GetRecordBlock(TnxBaseTransaction* transaction, TnxRefNr refNr, bool forWrite,
                          TnxBlockGuard& guard) const;
  // GetRecordBlock for a caller that changes no other block while it uses
  // the image: a write hit (Hit) is not pinned again, the guard stays empty.
  uint8_t* UseRecordBlock(TnxBaseTransaction* transaction, TnxRefNr refNr, bool forWrite,
                          TnxBlockGuard& guard, const TnxBaseTransaction::TWriteHit*& hit) const;
  uint8_t* FetchRecordBlockInto(TnxBaseTransaction* transaction, TnxRefNr refNr, bool forWrite,
                                TnxBlockGuard& guard) const;
  // 8708 unless the slot holds a record.
  void CheckLive(const uint8_t* image, TnxRefNr refNr) const;
  // The reference's block number and slot checked; the image of a fetched
  // data block checked.
  void CheckRefNr(TnxBaseTransaction* transaction, TnxRefNr refNr) const;
  // Image is data block Number: its signature, number and neighbours.
  static bool IsDataImage(const uint8_t* image, uint32_t number) noexcept;
  void CheckDataImage(const uint8_t* image, uint32_t number) const;
  // 15412 for the reference.
  [[noreturn]] void RaiseBadRefNr(TnxRefNr refNr) const;
  [[noreturn]] void RaiseCorrupt(uint32_t blockNumber) const;
  size_t SlotOffset(uint32_t slot) const noexcept {
    return FGeometry.FirstSlotOffset + size_t(slot - 1) * FGeometry.SlotSize;
  }
  uint8_t* Slot(uint8_t* image, uint32_t slot) const noexcept { return image + SlotOffset(slot); }
  const uint8_t* Slot(const uint8_t* image, uint32_t slot) const noexcept {
    return image + SlotOffset(slot);
  }
  // The first slot from..n (or from..1 backwards) that holds a record; 0
  // when none.
  uint32_t NextLive(const uint8_t* image, uint32_t from) const noexcept;
  uint32_t PriorLive(const uint8_t* image, uint32_t from) const noexcept;
  // The header section, fetched: a section in the file's own header is
  // reached through block 0 alone (held by Block), an owner's through its
  // header access (held by Header).
  uint8_t* FetchSection(TnxBaseTransaction* transaction, bool forWrite, TnxBlockGuard& block,
                        std::unique_ptr<TnxBaseFileHeaderAccess>& header) const;
  // The first (or last) block of the data chain; 0 when there is none.
  uint32_t ChainEnd(TnxBaseTransaction* transaction, bool last) const;
  // Visits the block's records (as many as it has in use, at most) in
  // ascending or descending slot order until visit answers true; that
  // slot, or 0.
  template <class F>
  uint32_t FindLive(const uint8_t* image, bool backwards, F&& visit) const {
    uint32_t left = nxGetU16(image + nxdbInUse);
    for (uint32_t slot = backwards ? PriorLive(image, FGeometry.SlotsPerBlock) : NextLive(image, 1);
         slot && left;
         slot = backwards ? PriorLive(image, slot - 1) : NextLive(image, slot + 1), --left)
      if (visit(slot)) return slot;
    return 0;
  }
  // A block's first free slot and slots in use, checked against the
  // geometry and the bitmap (8962).
  void CheckFreeList(const uint8_t* image, uint32_t blockNumber) const;
  // Appends a new data block (the header open for write); it becomes the
  // head of the free-block chain. Its first Filling slots are to take
  // records at once (FillNewBlock), Stride bytes apart in the caller's run.
  uint8_t* NewDataBlock(TnxBaseFileHeaderAccess& header, TnxBaseTransaction* transaction,
                        uint8_t* section, TnxBlockGuard& guard, uint32_t filling, size_t stride);
  // Whether records Stride bytes apart fill their slots as one copy, every
  // byte of the slots written.
  bool FillsAsOneRun(size_t stride) const noexcept {
    return stride == FRecordLength && FRecordLength == FGeometry.SlotSize;
  }
  // Count records (1 .. the slots of a block), Stride bytes apart, into
  // the first slots of data block Number just made by NewDataBlock, in one
  // change; their references into RefNrs.
  void FillNewBlock(TnxBaseTransaction* transaction, uint8_t* image, uint32_t number,
                    uint8_t* section, const uint8_t* records, size_t stride, uint32_t count,
                    TnxRefNr* refNrs);
  // The walk of the scans in one direction, the record variable filled and
  // the callback asked for each record that passes.
  void FindMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr, TnxBaseFilterEngine* filter,
                    void* value, TnxRecordScanCallback callback, void* userData,
                    TnxRecordVariable& record, bool backwards);
  // Searched: Kept's current image of From's block, searched past From
  // already without a find (the walk goes on from the next block).
  void StepRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                  TnxRefNr from, bool backwards, TnxChainScan* scan,
                  TnxKeptBlock* kept = nullptr, const uint8_t* searched = nullptr);
  // The data block of a record in Kept, fetched, checked and kept when
  // Kept does not hold it.
  const uint8_t* KeepRecordBlock(TnxBaseTransaction* transaction, TnxRefNr refNr,
                                 TnxKeptBlock& kept);
  // KeepRecordBlock's fetch, for a caller whose Kept was just found not to
  // hold the block.
  const uint8_t* FetchRecordBlock(TnxBaseTransaction* transaction, TnxRefNr refNr,
                                  TnxKeptBlock& kept);
  // ProcessRecordsKept with a pretest or without one. Out of line: the
  // dispatch between the loops then saves no registers for them.
  template <bool Pretested>
  [[gnu::noinline]] size_t RunRecordsKept(TnxBaseTransaction* transaction,
                                          TnxBaseFilterEngine* filter, void* value,
                                          TnxRecordScanCallback callback, void* userData,
                                          const TnxRefNr* refNrs, size_t count,
                                          TnxKeptBlock& kept, TnxRecordPretest* pretest);
  // From position i of a run in block Number (its kept Image), the
  // records Test refuses while it has leave and nothing else would stop
  // the run: the position of the first other one, Test's Left taken.
  size_t SkipRefused(const TnxRefNr* refNrs, size_t i, size_t count, uint32_t number,
                     const uint8_t* image, uint64_t changesSeen,
                     TnxRecordPretest& test) const noexcept;
  // ProcessRecordsKept with a pretest, without a filter, keeping images.
  size_t RunPretested(TnxBaseTransaction* transaction, void* value,
                      TnxRecordScanCallback callback, void* userData, const TnxRefNr* refNrs,
                      size_t count, TnxKeptBlock& kept, TnxRecordPretest& test);
  // The live record's slot in its block, kept as KeepRecordBlock keeps it;
  // a record in the block kept for the one before is taken without a call.
  const uint8_t* KeptLiveRecord(TnxBaseTransaction* transaction, TnxRefNr refNr,
                                TnxKeptBlock& kept);

  bool FOldHeader = false;
  TDeferredDeletes FDeferredDeletes{*this};
  uint16_t FSectionOffset = 0;
  uint32_t FUsableBlockSize = 0;
  TnxStaticSlotGeometry FGeometry;
};

void nxRegisterRecordEngines();
void nxUnregisterRecordEngines() noexcept;

}  // namespace nx
