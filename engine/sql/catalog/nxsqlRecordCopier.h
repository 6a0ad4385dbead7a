// Moves column values from the current record of one table proxy into the
// record buffer of another: one field copier per column pair, chosen once
// when the pair is added, or one move of the whole record image when both
// layouts are the same and every column is mapped in order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxllMemoryManager.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsqlProxies.h"
#include "nxsrFieldMapper.h"

namespace nx {

class TnxFieldsDescriptor;
class TnxSqlFieldProxy;
class TnxSqlNode;
class TnxSqlMapFieldCopier;
class TnxSqlTableProxy;

class TnxSqlAbstractFieldCopier {
public:
  TnxSqlAbstractFieldCopier(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target);
  virtual ~TnxSqlAbstractFieldCopier() = default;
  TnxSqlAbstractFieldCopier(const TnxSqlAbstractFieldCopier&) = delete;
  TnxSqlAbstractFieldCopier& operator=(const TnxSqlAbstractFieldCopier&) = delete;

  virtual void Copy() = 0;
  TnxSqlFieldProxy& Source() const noexcept { return FSource; }
  TnxSqlFieldProxy& Target() const noexcept { return FTarget; }
  // The map copier itself when its values go across as bytes; else null.
  TnxSqlMapFieldCopier* DirectCopier() const noexcept { return FDirectCopier; }

protected:
  // True (and the target's null bit set) when the source is null; else the
  // target's bit is cleared.
  bool CopyNullFlag() const;
  const uint8_t* SourceData() const;
  uint8_t* TargetData() const;

  TnxSqlFieldProxy& FSource;
  TnxSqlFieldProxy& FTarget;
  const TnxFieldsDescriptor& FSourceFields;
  const TnxFieldsDescriptor& FTargetFields;
  int32_t FSourceNo;
  int32_t FTargetNo;
  TnxSqlMapFieldCopier* FDirectCopier = nullptr;
};

// Converts through the mapper the registry offers for the two fields.
class TnxSqlMapFieldCopier : public TnxSqlAbstractFieldCopier {
public:
  // EnxSqlMapFieldCopierException 10002 when no mapper converts the pair.
  TnxSqlMapFieldCopier(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target);
  ~TnxSqlMapFieldCopier() override;
  void Copy() override;

private:
  // A pair the mapper would only move unchanged: one integer type, or one
  // 8-bit string type of one length and code page with no blanks trimmed.
  enum class TDirect : uint8_t { None, Bytes, NullString };
  // False when the value needs the mapper after all (a string that fills
  // its field without its terminator).
  bool CopyDirect();
  void CopyMapped();
  // The registry's converter for the pair; EnxSqlMapFieldCopierException
  // 10002 when none converts it.
  void FindMapper();
  friend class TnxSqlRecordCopier;

  std::unique_ptr<TnxBaseFieldMapper> FMapper;
  TnxFieldConverter FConverter;
  TDirect FDirect = TDirect::None;
  uint32_t FDirectLength = 0;
  // Where the two null flags stand in their records (byte and mask), taken
  // from the layouts once, when the pair is added.
  int32_t FSourceFlagAt = 0;
  int32_t FTargetFlagAt = 0;
  uint8_t FSourceFlagMask = 0;
  uint8_t FTargetFlagMask = 0;
};

class TnxSqlNarrowMapFieldCopier final : public TnxSqlMapFieldCopier {
public:
  using TnxSqlMapFieldCopier::TnxSqlMapFieldCopier;
};

// The raw field bytes, by the source type's width.
class TnxSqlBlitFieldCopier : public TnxSqlAbstractFieldCopier {
public:
  TnxSqlBlitFieldCopier(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target);
  void Copy() override;

private:
  int32_t FWidth;
};

class TnxSqlNarrowBlitFieldCopier final : public TnxSqlBlitFieldCopier {
public:
  using TnxSqlBlitFieldCopier::TnxSqlBlitFieldCopier;
};

// A BLOB by value.
class TnxSqlBLOBFieldCopier final : public TnxSqlAbstractFieldCopier {
public:
  using TnxSqlAbstractFieldCopier::TnxSqlAbstractFieldCopier;
  void Copy() override;
};

// A BLOB of a temporary target refers to the source's BLOB (or to the one
// the source links to). Into any other target, and from a temporary source
// whose BLOB is not itself a link, the value is copied: no link may point
// into a temporary table, which goes before the result does.
class TnxSqlBLOBFieldRefCopier final : public TnxSqlAbstractFieldCopier {
public:
  using TnxSqlAbstractFieldCopier::TnxSqlAbstractFieldCopier;
  void Copy() override;
};

// Through Variant values (calculated and virtual columns).
class TnxSqlCalcFieldCopier final : public TnxSqlAbstractFieldCopier {
public:
  using TnxSqlAbstractFieldCopier::TnxSqlAbstractFieldCopier;
  void Copy() override;
};

// Whether a source's owner node is a join that involves a virtual system
// table (BLOBs of such a source are copied by value). Installed by the
// unit that builds join expressions.
using TnxSqlJoinVirtualTableTest = bool (*)(const TnxSqlNode& owner);
void nxSqlSetJoinVirtualTableTest(TnxSqlJoinVirtualTableTest test) noexcept;

class TnxSqlRecordCopier : public TnxObject {
public:
  TnxSqlRecordCopier(bool forceValueCopy, uint8_t blobReferenceMode);
  ~TnxSqlRecordCopier() override;

  // Index of the new copier.
  int32_t AddField(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target);
  void CopyRecord();

  int32_t Count() const noexcept { return int32_t(FCopiers.size()); }
  TnxSqlAbstractFieldCopier& Copier(int32_t index) const { return *FCopiers.at(size_t(index)); }
  // Known after the first CopyRecord.
  bool UsesBlockMove() const noexcept { return FPrepared && FBlockMove; }
  // The same, known before any record is copied.
  bool MovesWholeRecords() {
    if (!FPrepared) Prepare();
    return FBlockMove;
  }
  // A record of Target's layout made whole at Record (its own record
  // buffer or another): the layout's initial record (as InitRecord leaves
  // it) with every column copied over it, the bytes that InitRecord and
  // CopyRecord together leave in the record buffer. False, with nothing
  // done, unless a copy made every column go across as bytes into Target,
  // each into a field of its own.
  bool MakeTargetRecord(TnxSqlTableProxy& target, uint8_t* record) {
    if (FInitialRecord.empty() || FTargetTable != &target || !record) return false;
    MakeDirectRecord(record);
    return true;
  }
  bool HasBlob() const noexcept { return FHasBlob; }
  bool ForceValueCopy() const noexcept { return FForceValueCopy; }
  uint8_t BlobReferenceMode() const noexcept { return FBlobReferenceMode; }

private:
  void Prepare();
  // Every column goes across as bytes into one target: its places read once,
  // the rows copied without the copiers' indirections.
  void CopyDirectColumns(uint8_t* target);
  // The first copy (after the copiers are looked at) and every case that
  // is neither a block move nor direct columns: copier by copier.
  void CopyEachColumn();
  void MakeDirectRecord(uint8_t* target);

  // A column copied as its bytes (its copier's direct kind and length): a
  // whole number by its width, or a text up to its terminator.
  enum class TDirectOp : uint8_t { Bytes1, Bytes2, Bytes4, Bytes8, Text };
  struct TDirectColumn {
    const TnxSqlTableProxy* Source;
    int32_t SourceOffset;
    int32_t TargetOffset;
    int32_t SourceFlagAt;
    int32_t TargetFlagAt;
    uint8_t SourceMask;
    uint8_t TargetMask;
    TDirectOp Op;
    uint32_t Length;
    TnxSqlMapFieldCopier* Copier;
  };

  std::vector<std::unique_ptr<TnxSqlAbstractFieldCopier>> FCopiers;
  // Per copier, itself when its values go across as bytes; else null.
  std::vector<TnxSqlMapFieldCopier*> FDirect;
  // Filled when every copier is direct and writes FTargetTable; else empty.
  std::vector<TDirectColumn> FDirectColumns;
  // With direct columns each into a field of its own, the target's
  // layout's initial record with their null flags clear; else empty.
  std::vector<uint8_t> FInitialRecord;
  bool FForceValueCopy;
  uint8_t FBlobReferenceMode;
  bool FPrepared = false;
  bool FBlockMove = false;
  int32_t FNextField = 0;
  TnxSqlTableProxy* FSourceTable = nullptr;
  TnxSqlTableProxy* FTargetTable = nullptr;
  bool FHasBlob = false;
  int32_t FBlockLength = 0;
  bool FNotBlockCopyable = false;
};

}  // namespace nx
