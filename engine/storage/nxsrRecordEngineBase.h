// Record engines: the kind of sub-engine that keeps a table's record images
// and hands out a 64-bit record reference (RefNr) for each, by which
// indexes, cursors and the server address them. A RefNr is the data block
// number in its high half and the position inside the block (a slot, a
// segment) in its low half; 0 means no record.
//
// Reads of one engine object run on several threads at once (snapshot
// readers beside one writer), so nothing on a read path may use scratch
// space of the engine object; the record buffer below is for writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxsdFilterEngineBase.h"
#include "nxsrSubEngineBase.h"

namespace nx {

using TnxRefNr = uint64_t;

constexpr TnxRefNr nxMakeRefNr(uint32_t blockNumber, uint32_t position) noexcept {
  return (TnxRefNr(blockNumber) << 32) | position;
}
constexpr uint32_t nxRefNrBlock(TnxRefNr refNr) noexcept { return uint32_t(refNr >> 32); }
constexpr uint32_t nxRefNrPosition(TnxRefNr refNr) noexcept { return uint32_t(refNr); }

// One scan along a record engine's chain of data blocks, whose links come
// from the file. Each block must name the one just left as its neighbour,
// so a walk whose links go round a loop comes back to the block it began
// in; and a sound chain is walked with fewer moves than the file has
// blocks. A cursor that steps one record per call keeps one scan between
// its calls, so that this holds for the whole scan and not for one step:
// the scan goes on while each step starts at the record the last one
// ended on, in the same direction, and begins again otherwise.
class TnxChainScan {
public:
  // A step from record from (0: from the chain's end).
  void Begin(TnxRefNr from, bool backwards) noexcept {
    if (from == 0 || from != FLast || backwards != FBackwards) {
      FMoves = 0;
      FFirst = nxRefNrBlock(from);
    }
    FBackwards = backwards;
    FLast = 0;
  }
  // The block a step starts in (the scan's first block when it begins).
  void Enter(uint32_t block) noexcept {
    if (FFirst == 0) FFirst = block;
  }
  // A move on to block to; false when it closes a loop or passes limit.
  [[nodiscard]] bool Move(uint32_t to, uint64_t limit) noexcept {
    return to != FFirst && ++FMoves < limit;
  }
  // The record the step ended on.
  void End(TnxRefNr at) noexcept { FLast = at; }

private:
  uint64_t FMoves = 0;
  TnxRefNr FLast = 0;
  uint32_t FFirst = 0;
  bool FBackwards = false;
};

// The callback of the scans: (user data, value, record image, RefNr); 1
// stops the scan at that record.
using TnxRecordScanCallback = uint8_t (*)(void* userData, void* value, const uint8_t* record,
                                          TnxRefNr refNr);
// The callback of ForEachRecord: may change the image in place; anything
// but 0 stops the walk with that code.
using TnxRecordChangeCallback = TnxResult (*)(void* userData, uint8_t* record);

// Where a scan puts the records that pass: with a buffer each is copied
// into it; without one, Record points at the record where the engine holds
// it. That pointer is good during the callback only and is nil again when
// the operation returns.
struct TnxRecordVariable {
  uint8_t* Buffer = nullptr;
  const uint8_t* Record = nullptr;
};

// A filter that is absent or inactive lets every record pass.
inline bool nxRecordPassesFilter(TnxBaseFilterEngine* filter, const uint8_t* record) {
  return !filter || !filter->GetActive() || filter->Evaluate(record);
}

// A test of a record's bytes that a scan may make before its callback: a
// 32-bit integer field at Offset that is not null and lies inside the
// range of Span + 1 values from Low (outside it when Inside is false;
// SetRange fills these). While Left is above 0, a record that passes the
// filter but fails this test may go by without the callback, each one
// taking 1 from Left; the callback must still refuse the failed records it
// is handed, and may change the test. The scan's owner sets Left and
// counts what it took; an engine that makes no such test hands every
// record over. Passed tells the callback whether the engine tested the
// record it is handed and found it passing (Left is not taken for it);
// an engine that tests sets it before every callback, and the callback
// may then take the record without testing it again.
struct TnxRecordPretest {
  int32_t Offset = 0;
  int32_t NullByte = 0;
  uint8_t NullMask = 0;
  bool Inside = true;
  bool Passed = false;
  uint32_t Left = 0;
  int64_t Low = 0;
  uint64_t Span = 0;
  // [Low, High]; an empty range (Low above High) as the whole one with
  // Inside turned over.
  void SetRange(int64_t low, int64_t high, bool inside) noexcept {
    Inside = inside;
    if (low > high) {
      Low = INT64_MIN;
      Span = UINT64_MAX;
      Inside = !inside;
    } else {
      Low = low;
      Span = uint64_t(high) - uint64_t(low);
    }
  }
  // The values that pass as a range with Inside true, [Low, Low + Span]
  // round the 64-bit values: those outside a range are the range after it,
  // round to the one before it; none are outside the whole range (a 32-bit
  // value never reaches 2^40).
  void InsideRange(uint64_t& low, uint64_t& span) const noexcept {
    low = uint64_t(Low);
    span = Span;
    if (Inside) return;
    if (span == UINT64_MAX) {
      low = uint64_t(1) << 40;
      span = 0;
    } else {
      low += span + 1;
      span = UINT64_MAX - span - 1;
    }
  }
  bool Passes(const uint8_t* record) const noexcept {
    if (record[NullByte] & NullMask) return false;
    int32_t value;
    std::memcpy(&value, record + Offset, sizeof value);
    return (uint64_t(int64_t(value)) - uint64_t(Low) <= Span) == Inside;
  }
};

inline constexpr char rsnxMaxRecordSizeExceeded[] = "Maximum record size has been exceeded";

class TnxBaseRecordEngine : public TnxBaseSubEngine {
public:
  // The kind hands AdjustDescriptor the whole table descriptor.
  using TClass = TnxSubEngineClass<TnxBaseRecordEngine, TnxBaseTableDescriptor,
                                   TnxBaseRecordDescriptor*, TnxBaseTransaction*,
                                   const TnxBlockAccessList&>;
  using TException = EnxBaseRecordEngineException;
  static constexpr std::string_view KindWord = "Record";

  // Takes the block access of the descriptor's file and the record length
  // of the table's fields; a length of 0 or above 65535 is 15495.
  TnxBaseRecordEngine(TnxBaseRecordDescriptor* descriptor, const TnxBlockAccessList& accesses);

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // Checks the table's record descriptor: its engine's AdjustDescriptor on
  // the table.
  static void PrepareDictionary(TnxBaseTableDescriptor& table);
  static void AdjustDescriptor(TnxBaseTableDescriptor& table) { (void)table; }

  virtual void InsertRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                            const uint8_t* record) = 0;
  // count records, the k-th at records + k * stride, inserted in order as
  // by InsertRecord one after another; refNrs[k] gets the k-th's. An error
  // leaves the records before it inserted.
  virtual void InsertRecords(TnxBaseTransaction* transaction, const uint8_t* records,
                             size_t stride, uint32_t count, TnxRefNr* refNrs) {
    for (uint32_t k = 0; k < count; ++k) InsertRecord(transaction, refNrs[k], records + k * stride);
  }
  virtual void DeleteRecord(TnxBaseTransaction* transaction, TnxRefNr refNr) = 0;
  // The next record in physical order after from (0: the first); refNr 0
  // at the end. The record is copied when a buffer is given. A caller
  // that steps through the table call by call passes its scan, which
  // bounds the moves of all the steps together.
  virtual void GetNextRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                             TnxRefNr from, TnxChainScan* scan = nullptr) = 0;
  // The mirror image (from 0: the last record).
  virtual void GetPriorRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                              TnxRefNr from, TnxChainScan* scan = nullptr) = 0;
  // GetNextRecord or GetPriorRecord for a reader that keeps the data block
  // of its last record between calls: a step from a record in that block
  // does not fetch it again.
  virtual void StepRecordKept(TnxBaseTransaction* transaction, TnxRefNr& refNr, uint8_t* record,
                              TnxRefNr from, bool backwards, TnxChainScan* scan,
                              TnxKeptBlock& kept) {
    kept.Release();
    if (backwards)
      GetPriorRecord(transaction, refNr, record, from, scan);
    else
      GetNextRecord(transaction, refNr, record, from, scan);
  }
  virtual void ReadRecord(TnxBaseTransaction* transaction, uint8_t* record, TnxRefNr refNr) = 0;
  // ReadRecord for a reader that keeps its last data block between calls.
  virtual void ReadRecordKept(TnxBaseTransaction* transaction, uint8_t* record, TnxRefNr refNr,
                              TnxKeptBlock& kept) {
    kept.Release();
    ReadRecord(transaction, record, refNr);
  }
  // The old image is copied out first when a buffer is given.
  virtual void UpdateRecord(TnxBaseTransaction* transaction, const uint8_t* newRecord,
                            uint8_t* oldRecord, TnxRefNr refNr) = 0;
  virtual void GetRecordCount(TnxBaseTransaction* transaction, uint32_t& count) = 0;
  // From the first record on, every record that passes the filter goes
  // into the variable and to the callback (none: the first one ends the
  // scan); refNr is the record the callback stopped at, 0 when none did.
  virtual void FindFirstMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                 TnxBaseFilterEngine* filter, void* value,
                                 TnxRecordScanCallback callback, void* userData,
                                 TnxRecordVariable& record) = 0;
  // The same from the last record backwards.
  virtual void FindLastMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                TnxBaseFilterEngine* filter, void* value,
                                TnxRecordScanCallback callback, void* userData,
                                TnxRecordVariable& record) = 0;
  // The 1-based position of refNr among the records that pass, counted
  // from the start or the end: 0, 8709 when the record fails the filter,
  // 8706 when it is not met.
  virtual TnxResult GetRecordNumber(TnxBaseTransaction* transaction, TnxBaseFilterEngine* filter,
                                    bool fromEnd, uint32_t& number, TnxRefNr refNr) = 0;
  // The record at the 1-based position: 0, or 8706 (refNr 0) when there
  // are fewer.
  virtual TnxResult GetRefNrByRecordNumber(TnxBaseTransaction* transaction, uint32_t number,
                                           bool fromEnd, TnxBaseFilterEngine* filter,
                                           TnxRefNr& refNr) = 0;
  // The owner ID the engine's blocks carry on the disk (what recovery
  // matches blocks by).
  virtual uint32_t GetOwnerID() = 0;
  // The records of one raw block image (size bytes) read from the file,
  // handed to the callback with RefNr 0 until it answers 1; the last
  // answer. An image that is not one of the engine's data blocks (or is
  // damaged) answers 0 without a callback for what cannot be trusted.
  virtual uint8_t ScanRawBlock(const uint8_t* image, size_t size, uint32_t blockNumber,
                               void* value, TnxRecordScanCallback callback, void* userData,
                               TnxRecordVariable& record) = 0;
  // The record handed over where the engine holds it: when it passes the
  // filter, *record (when asked) points at it for the callback's time and
  // the answer is the callback's (0 without one); 0 when it fails.
  virtual uint8_t ProcessRecord(TnxBaseTransaction* transaction, const uint8_t** record,
                                TnxBaseFilterEngine* filter, void* value,
                                TnxRecordScanCallback callback, void* userData,
                                TnxRefNr refNr) = 0;
  // ProcessRecord for a scan that keeps the data block of its last record
  // between calls: a run of records in one block fetches it once.
  virtual uint8_t ProcessRecordKept(TnxBaseTransaction* transaction, TnxBaseFilterEngine* filter,
                                    void* value, TnxRecordScanCallback callback, void* userData,
                                    TnxRefNr refNr, TnxKeptBlock& kept) {
    kept.Release();
    return ProcessRecord(transaction, nullptr, filter, value, callback, userData, refNr);
  }
  // ProcessRecordKept for each of Count references in turn: the position
  // of the first whose answer is 1 (the records after it are not handed
  // over), Count when none stopped the run. Pretest, when given, may let
  // records go by unhanded (TnxRecordPretest).
  virtual size_t ProcessRecordsKept(TnxBaseTransaction* transaction, TnxBaseFilterEngine* filter,
                                    void* value, TnxRecordScanCallback callback, void* userData,
                                    const TnxRefNr* refNrs, size_t count, TnxKeptBlock& kept,
                                    TnxRecordPretest* pretest = nullptr) {
    (void)pretest;
    for (size_t i = 0; i < count; ++i)
      if (ProcessRecordKept(transaction, filter, value, callback, userData, refNrs[i], kept) == 1)
        return i;
    return count;
  }
  // Every record, for writing, in physical order; a callback answer other
  // than 0 raises the engine's exception with that code (records changed
  // before stay changed in the transaction).
  virtual void ForEachRecord(TnxBaseTransaction* transaction, TnxRecordChangeCallback callback,
                             void* userData) = 0;
  virtual void EndTransaction(TnxBaseTransaction* transaction) { (void)transaction; }

  // Nil when the table has no record descriptor; a transaction means the
  // file is being created.
  static std::unique_ptr<TnxBaseRecordEngine> CreateForDictionary(
      TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
      TnxBaseTransaction* transaction);

  // The smallest block size code (0..4) whose usable size, as the table's
  // dictionary computes it, is at least the record length + overhead; the
  // record descriptor's file is raised to it when its code is smaller.
  // False, changing nothing, when no code is (the engine raises 15495).
  static bool AdjustBlockSize(TnxBaseTableDescriptor& table, int32_t overhead);

  uint32_t GetRecordLength() const noexcept { return FRecordLength; }

  TnxBlockAccess& BlockAccess;

protected:
  // 15495 "Maximum record size has been exceeded" with the engine's
  // exception.
  template <class TEngineException>
  [[noreturn]] static void RaiseMaxRecordSize() {
    throw TEngineException::CreateByCodeMsg(nxeMaxRecordSize, rsnxMaxRecordSizeExceeded);
  }

  uint32_t FRecordLength = 0;
  // One record for writers; read paths never touch it.
  std::vector<uint8_t> FRecordBuffer;
};

}  // namespace nx
