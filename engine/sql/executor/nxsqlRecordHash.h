// A hash set of tuples of record references, one per member table, with
// which a join drops rows it has already produced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nx {

class TnxSqlTableProxy;

// Bucket counts the hash grows through; a new hash starts at 16843.
inline constexpr uint32_t nxRecordHashPrimes[16] = {
    59, 127, 257, 521, 1049, 2099, 4201, 8419, 16843, 33703, 67409, 134837, 269683, 539389,
    1078787, 2157587};
inline constexpr int32_t nxRecordHashStartIndex = 8;

class TnxNRecordHash {
public:
  TnxNRecordHash();
  ~TnxNRecordHash();
  TnxNRecordHash(const TnxNRecordHash&) = delete;
  TnxNRecordHash& operator=(const TnxNRecordHash&) = delete;

  void AddTable(TnxSqlTableProxy* table);
  int32_t MemberCount() const noexcept { return int32_t(FTables.size()); }
  // The members' current record references as one tuple: true when it was
  // new (and is kept), false when an equal tuple was there.
  bool AddCurrentRow();
  bool ContainsCurrentRow();
  // The same for a tuple given directly (one reference per member).
  bool AddTuple(std::span<const uint64_t> tuple);
  bool ContainsTuple(std::span<const uint64_t> tuple) const;

  uint32_t BucketCount() const noexcept { return uint32_t(FBuckets.size()); }
  int64_t EntryCount() const noexcept { return FEntryCount; }
  static uint32_t Hash(std::span<const uint64_t> tuple) noexcept;

private:
  struct TNode;
  void CurrentTuple();
  TNode* Find(std::span<const uint64_t> tuple, uint32_t bucket) const;
  void Grow();

  std::vector<TnxSqlTableProxy*> FTables;
  int32_t FSizeIndex = nxRecordHashStartIndex;
  std::vector<TNode*> FBuckets;
  int64_t FEntryCount = 0;
  size_t FWidth = 0;
  std::vector<uint64_t> FTuple;  // the current row's, reused
};

}  // namespace nx
