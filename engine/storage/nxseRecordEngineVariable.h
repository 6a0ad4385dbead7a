// Variable-length records: each record is one heap item holding a flags
// byte and the record as its compression engine stores it, so a record
// takes only the bytes its values need. A record that outgrows its place
// moves and leaves a 9-byte forwarder, so its RefNr never changes; the
// heap's data blocks form one chain (next at 16, prior at 20) that scans
// follow.
//
// What comes from the file is checked: a forwarder is one hop to an item
// marked moved, every length is checked against its item, the data-block
// chain is followed at most once per block. Refusals come before the first
// write; a failure after it marks the transaction corrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nxsrHeapEngineBase.h"
#include "nxsrRecordCompressionEngineBase.h"
#include "nxsrRecordEngineBase.h"

namespace nx {

class TnxVariableRecordEngine;

NX_DECLARE_ENGINE_EXCEPTION(EnxVariableRecordEngineException, EnxBaseRecordEngineException)

// Item flags.
inline constexpr uint8_t nxvrMoved = 1;
inline constexpr uint8_t nxvrRaw = 2;
inline constexpr uint8_t nxvrForwarder = 4;
inline constexpr uint8_t nxvrPadded = 8;
// Every payload is at least this long, so any item can become a
// forwarder in place.
inline constexpr uint32_t nxvrMinPayload = 9;

// Keeps the record heap's chain and map hint in the engine's section.
class TnxVariableRecordHeapHeaderHandler : public TnxHeapHeaderHandler {
public:
  explicit TnxVariableRecordHeapHeaderHandler(TnxVariableRecordEngine& engine);

  void LinkDataBlock(TnxBaseTransaction* transaction, TnxBaseFileHeaderAccess& header,
                     uint8_t* block) override;
  void UnlinkDataBlock(TnxBaseTransaction* transaction, TnxBaseFileHeaderAccess& header,
                       uint8_t* block) override;
  uint16_t DataBlockHeaderSize() const override { return 24; }
  uint32_t GetMapHint(TnxBaseFileHeaderAccess& header) override;
  void SetMapHint(TnxBaseFileHeaderAccess& header, uint32_t block) override;

  const uint16_t SectionOffset;
};

class TnxVariableRecordEngine : public TnxBaseRecordEngine {
  NX_SUB_ENGINE_CLASS(TnxVariableRecordEngine, "TnxVariableRecordEngine")

  // Two-phase: the heap's header handler comes from a virtual. With a
  // transaction the section is made and cleared, without one located.
  static std::unique_ptr<TnxBaseRecordEngine> CreateInstance(TnxBaseRecordDescriptor* descriptor,
                                                             TnxBaseTransaction* transaction,
                                                             const TnxBlockAccessList& accesses);
  TnxVariableRecordEngine(TnxBaseRecordDescriptor* descriptor, const TnxBlockAccessList& accesses);
  ~TnxVariableRecordEngine() override;

  // 10004 unless the record descriptor is a heap record descriptor with a
  // heap descriptor; 15495 when no block size holds the record.
  static void AdjustDescriptor(TnxBaseTableDescriptor& table);

  // 15495 for a record whose item cannot fit an empty data block, before
  // anything changes.
  void InsertRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                    const uint8_t* record) override;
  // 15412 through a moved item's own reference.
  void DeleteRecord(TnxBaseTransaction* transaction, TnxRefNr refNr) override;
  void GetNextRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                     TnxRefNr from, TnxChainScan* scan = nullptr) override;
  void GetPriorRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                      TnxRefNr from, TnxChainScan* scan = nullptr) override;
  void ReadRecord(TnxBaseTransaction* transaction, uint8_t* record, TnxRefNr refNr) override;
  // 15412 through a moved item's own reference, 15495 as InsertRecord.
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
  uint32_t GetOwnerID() override;
  uint8_t ScanRawBlock(const uint8_t* image, size_t size, uint32_t blockNumber, void* value,
                       TnxRecordScanCallback callback, void* userData,
                       TnxRecordVariable& record) override;
  uint8_t ProcessRecord(TnxBaseTransaction* transaction, const uint8_t** record,
                        TnxBaseFilterEngine* filter, void* value, TnxRecordScanCallback callback,
                        void* userData, TnxRefNr refNr) override;
  // 12289.
  void ForEachRecord(TnxBaseTransaction* transaction, TnxRecordChangeCallback callback,
                     void* userData) override;
  void EndTransaction(TnxBaseTransaction* transaction) override;

  virtual std::unique_ptr<TnxHeapHeaderHandler> CreateHeapHeaderHandler();

  uint16_t SectionOffset() const noexcept { return FSectionOffset; }
  TnxBaseHeapEngine& Heap() const noexcept { return *FHeap; }
  TnxBaseRecordCompressionEngine& Compression() const noexcept { return *FCompression; }

private:
  // Record-sized buffers shared by the readers of all threads.
  class TBufferPool {
  public:
    explicit TBufferPool(uint32_t size) : FSize(size) {}
    std::unique_ptr<uint8_t[]> Take();
    void Give(std::unique_ptr<uint8_t[]> buffer) noexcept;

  private:
    const uint32_t FSize;
    std::mutex FLock;
    std::vector<std::unique_ptr<uint8_t[]>> FFree;
  };
  class TPooled;
  struct TEncoded;
  struct TWalk;

  void Create(TnxHeapRecordDescriptor& descriptor, TnxBaseTransaction* transaction);
  // The item of a RefNr (15412 for a segment outside 1..65535), its flags
  // checked.
  uint8_t* GetRecordItem(TnxBaseTransaction* transaction, bool forWrite, TnxBlockGuard& guard,
                         uint16_t& length, TnxRefNr refNr);
  // The forwarder's target, checked to be a moved record item (8962).
  TnxRefNr ForwardTarget(const uint8_t* item, uint16_t length) const;
  uint8_t* GetTargetItem(TnxBaseTransaction* transaction, bool forWrite, TnxBlockGuard& guard,
                         uint16_t& length, TnxRefNr target);
  // The item of a RefNr for a change (15412 for a moved item), the
  // forwarder's target checked, the old image decoded when asked.
  uint8_t* GetChangeableItem(TnxBaseTransaction* transaction, TnxBlockGuard& guard,
                             uint16_t& length, TnxRefNr refNr, TnxRefNr& target,
                             uint8_t* oldRecord);
  // Refuses (15495) a record whose item no empty block holds.
  void Encode(const uint8_t* record, TEncoded& encoded);
  // Checks the pad count and the raw length against the item; the
  // compression engine checks the rest.
  void Decode(const uint8_t* item, uint16_t length, uint8_t* record) const;
  // Reads the record of an item (following a forwarder) into Record.
  void ReadItem(TnxBaseTransaction* transaction, const uint8_t* item, uint16_t length,
                uint8_t* record);
  void FreeItem(TnxBaseTransaction* transaction, TnxRefNr item);
  void AddToCount(TnxBaseTransaction* transaction, int32_t delta);
  // Visits the records after From (0: from the start; backwards: before
  // From, 0 from the end) until Visit answers true.
  template <class F>
  // A cursor's step counts the walk's moves in its scan.
  void Walk(TnxBaseTransaction* transaction, bool backwards, TnxRefNr from, F&& visit,
            TnxChainScan* scan = nullptr);
  void Step(TnxBaseTransaction* transaction, bool backwards, TnxRefNr& refNr, uint8_t* record,
            TnxRefNr from, TnxChainScan* scan);
  void FindMatching(TnxBaseTransaction* transaction, bool backwards, TnxRefNr& refNr,
                    TnxBaseFilterEngine* filter, void* value, TnxRecordScanCallback callback,
                    void* userData, TnxRecordVariable& record);
  [[noreturn]] void RaiseDamaged(TnxRefNr refNr) const;

  uint16_t FSectionOffset = 0;
  uint32_t FBufferSize;
  TBufferPool FPool;
  std::vector<uint8_t> FCompressBuffer;
  std::vector<uint8_t> FPadBuffer;
  std::unique_ptr<TnxBaseHeapEngine> FHeap;
  std::unique_ptr<TnxBaseRecordCompressionEngine> FCompression;
};

void nxRegisterVariableRecordEngines();
void nxUnregisterVariableRecordEngines() noexcept;

}  // namespace nx
