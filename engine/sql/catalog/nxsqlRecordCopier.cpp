#include "nxsqlRecordCopier.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nxllTypes.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlTableProxy.h"
#include "nxsrFieldMapperTexts.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx {

namespace {

std::atomic<TnxSqlJoinVirtualTableTest> gJoinVirtualTableTest{nullptr};

bool CopierIsBlobType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

bool IsNarrow(const TnxSqlFieldProxy& a, const TnxSqlFieldProxy& b) noexcept {
  return a.FieldIndex() <= 255 && b.FieldIndex() <= 255;
}

// 8-bit texts whose bytes mean other characters on each side: a column
// without a code page of its own reads in the process's, which the field
// mappers do not recode into, nor out of.
bool TextsOfOtherCodePages(const TnxSqlFieldProxy& source, const TnxSqlFieldProxy& target) {
  const auto ansi = [](TnxFieldType type) {
    return type == nxtChar || type == nxtShortString || type == nxtNullString;
  };
  if (!ansi(source.FieldType()) || !ansi(target.FieldType())) return false;
  const auto codePage = [](const TnxSqlFieldProxy& field) {
    return field.CodePage() != 0 ? field.CodePage() : nxDefaultCodePage();
  };
  return codePage(source) != codePage(target);
}

int32_t BlitWidth(const TnxSqlFieldProxy& field) noexcept {
  switch (field.RealType()) {
    case nxtBoolean:
    case nxtChar:
    case nxtByte:
    case nxtInt8: return 1;
    case nxtWideChar:
    case nxtWord16:
    case nxtInt16: return 2;
    case nxtDouble:
    case nxtCurrency:
    case nxtDateTime: return 8;
    case nxtExtended: return 10;
    case nxtWord32:
    case nxtInt32:
    case nxtAutoInc:
    case nxtSingle:
    case nxtDate:
    case nxtTime:
    case nxtRecRev: return 4;
    default: return field.GetDataLength();
  }
}

// Target made null without freeing anything: the BLOB number a reused
// buffer still holds belongs to a record already written.
void ClearTargetBlob(TnxSqlFieldProxy& target) {
  target.OwnerTable().FieldsDescriptor().SetFieldNull(target.FieldIndex(),
                                                      target.OwnerTable().RecordBuffer(), true);
}

// The bytes before the first zero among the Size at P, or Size without
// one; sixteen at a time where the processor compares them at once, else
// eight, never past Size: the lowest flagged byte of a word is its first
// zero (a borrow flags only bytes above it).
inline size_t ZeroTerminatedLength(const uint8_t* p, size_t size) noexcept {
#if defined(__SSE2__)
  const auto zerosAt = [p](size_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
  };
  // The usual text field: two blocks that may overlap, without a loop.
  if (size >= 16 && size <= 32) {
    const uint32_t zeros = zerosAt(0) | (zerosAt(size - 16) << (size - 16));
    return zeros != 0 ? size_t(std::countr_zero(zeros)) : size;
  }
  if (size > 32) {
    const size_t last = size - 16;
    for (size_t at = 0;; at += 16) {
      // As the words below: the last block overlaps bytes passed already.
      at = std::min(at, last);
      if (const uint32_t zeros = zerosAt(at); zeros != 0)
        return at + size_t(std::countr_zero(zeros));
      if (at == last) return size;
    }
  }
#endif
  if (size < 8) {
    size_t n = 0;
    while (n < size && p[n] != 0) ++n;
    return n;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const size_t last = size - 8;
  for (size_t at = 0;; at += 8) {
    // The last word overlaps bytes passed already: none of them is zero.
    at = std::min(at, last);
    const uint64_t word = nxLoadUnaligned<uint64_t>(p + at);
    if (const uint64_t zeros = (word - kOnes) & ~word & (kOnes << 7); zeros != 0)
      return at + size_t(std::countr_zero(zeros) / 8);
    if (at == last) return size;
  }
}

void CopyBlobValue(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target) {
  Variant value;
  source.GetBlobValue(value);
  if (!value.IsNullOrEmpty()) target.SetBlobValue(value);
}

}  // namespace

void nxSqlSetJoinVirtualTableTest(TnxSqlJoinVirtualTableTest test) noexcept {
  gJoinVirtualTableTest.store(test);
}

// ---------------------------------------------------------- field copiers

TnxSqlAbstractFieldCopier::TnxSqlAbstractFieldCopier(TnxSqlFieldProxy& source,
                                                     TnxSqlFieldProxy& target)
    : FSource(source),
      FTarget(target),
      FSourceFields(source.OwnerTable().FieldsDescriptor()),
      FTargetFields(target.OwnerTable().FieldsDescriptor()),
      FSourceNo(source.FieldIndex()),
      FTargetNo(target.FieldIndex()) {}

bool TnxSqlAbstractFieldCopier::CopyNullFlag() const {
  const bool isNull = FSourceFields.TestNullFlag(FSourceNo, FSource.OwnerTable().RecordBuffer());
  uint8_t* const target = FTarget.OwnerTable().RecordBuffer();
  // The field numbers are the tables' own: checked once, not per row.
  if (isNull)
    FTargetFields.SetFieldNull(FTargetNo, target, true);
  else if (target)
    FTargetFields.ClearNullFlag(FTargetNo, target);
  return isNull;
}

const uint8_t* TnxSqlAbstractFieldCopier::SourceData() const { return FSource.GetDataPointer(); }
uint8_t* TnxSqlAbstractFieldCopier::TargetData() const { return FTarget.GetDataPointer(); }

TnxSqlMapFieldCopier::TnxSqlMapFieldCopier(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target)
    : TnxSqlAbstractFieldCopier(source, target) {
  const TnxFieldDescriptor& from = *source.FieldDescriptor();
  const TnxFieldDescriptor& to = *target.FieldDescriptor();
  const TnxFieldType type = from.FieldType();
  if (type == to.FieldType() && from.fdLength() == to.fdLength() && from.fdLength() > 0 &&
      !source.IsCalculated() && !target.IsCalculated()) {
    FDirectLength = uint32_t(from.fdLength());
    switch (type) {
      case nxtInt8:
      case nxtInt16:
      case nxtInt32:
      case nxtInt64:
      case nxtByte:
      case nxtWord16:
      case nxtWord32:
        if (int32_t(FDirectLength) == BlitWidth(source)) FDirect = TDirect::Bytes;
        break;
      case nxtNullString:
        if (nxFieldCodePage(from) == nxFieldCodePage(to) && !nxTrimsBlanks(from, to))
          FDirect = TDirect::NullString;
        break;
      default:
        break;
    }
  }
  if (FDirect != TDirect::None) FDirectCopier = this;
  // A pair moved as bytes wants its mapper only for a text without its
  // terminator: looked up then. A type pair no mapper serves still fails here.
  if (FDirect == TDirect::None || nxFieldMapperRegistry().Cell(type, to.FieldType()).empty())
    FindMapper();
  // The layouts stand while the tables are open: read once, not per row.
  FSourceFlagAt = FSourceFields.GetNullFlagsOffset() + (FSourceNo >> 3);
  FSourceFlagMask = uint8_t(1u << (FSourceNo & 7));
  FTargetFlagAt = FTargetFields.GetNullFlagsOffset() + (FTargetNo >> 3);
  FTargetFlagMask = uint8_t(1u << (FTargetNo & 7));
}

void TnxSqlMapFieldCopier::FindMapper() {
  const TnxFieldMapperDescriptor descriptor(FSource.GetName(), FTarget.GetName(), dlaFail);
  TnxServerBaseCursor* sourceCursor = FSource.OwnerTable().GetCursor();
  TnxServerBaseCursor* targetCursor = FTarget.OwnerTable().GetCursor();
  FMapper = TnxBaseFieldMapper::FindConverter(
      *FSource.FieldDescriptor(), sourceCursor ? &sourceCursor->MapperCursor() : nullptr,
      *FTarget.FieldDescriptor(), targetCursor ? &targetCursor->MapperCursor() : nullptr,
      &descriptor, FConverter);
  if (!FConverter) throw EnxSqlMapFieldCopierException::CreateByCode(DBIERR_INVALIDFLDXFORM);
}

TnxSqlMapFieldCopier::~TnxSqlMapFieldCopier() = default;

inline bool TnxSqlMapFieldCopier::CopyDirect() {
  const uint8_t* const sourceRecord = FSource.OwnerTable().RecordBuffer();
  uint8_t* const targetRecord = FTarget.OwnerTable().RecordBuffer();
  if (!targetRecord) return false;
  const uint8_t* const from = sourceRecord + FSource.Offset();
  uint8_t* const to = targetRecord + FTarget.Offset();
  uint8_t& targetFlags = targetRecord[FTargetFlagAt];
  const uint8_t targetBit = FTargetFlagMask;
  if (sourceRecord[FSourceFlagAt] & FSourceFlagMask) {
    targetFlags |= targetBit;
    // A whole number's bytes cleared by a store, without the library call.
    if (FDirect == TDirect::Bytes && FDirectLength == 4) {
      const uint32_t zero = 0;
      std::memcpy(to, &zero, 4);
    } else {
      std::memset(to, 0, FDirectLength);
    }
    return true;
  }
  if (FDirect == TDirect::Bytes) {
    switch (FDirectLength) {
      case 1: *to = *from; break;
      case 2: std::memcpy(to, from, 2); break;
      case 4: std::memcpy(to, from, 4); break;
      default: std::memcpy(to, from, 8); break;
    }
  } else {
    // A string without its terminator does not fit: the mapper says so.
    // The text and its terminator only: the target's bytes after it stay.
    const size_t n = ZeroTerminatedLength(from, FDirectLength);
    if (n == FDirectLength) return false;
    nxCopyShort(to, from, n + 1);
  }
  targetFlags &= uint8_t(~targetBit);
  return true;
}

void TnxSqlMapFieldCopier::Copy() {
  if (FDirect != TDirect::None && CopyDirect()) return;
  CopyMapped();
}

void TnxSqlMapFieldCopier::CopyMapped() {
  if (CopyNullFlag()) return;
  if (!FConverter) [[unlikely]]
    FindMapper();
  const TnxErrorCode code = FConverter(SourceData(), TargetData());
  if (code == 0) return;
  if (code == nxFieldConvertNoValue) {
    FTarget.SetNull();
    return;
  }
  throw EnxSqlMapFieldCopierException::CreateByCode(code);
}

TnxSqlBlitFieldCopier::TnxSqlBlitFieldCopier(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target)
    : TnxSqlAbstractFieldCopier(source, target), FWidth(BlitWidth(source)) {}

void TnxSqlBlitFieldCopier::Copy() {
  if (CopyNullFlag()) return;
  std::memmove(TargetData(), SourceData(), size_t(FWidth));
}

void TnxSqlBLOBFieldCopier::Copy() {
  ClearTargetBlob(FTarget);
  if (!FSource.IsNull()) CopyBlobValue(FSource, FTarget);
}

void TnxSqlBLOBFieldRefCopier::Copy() {
  ClearTargetBlob(FTarget);
  if (FSource.IsNull()) return;
  TnxSqlTableProxy& targetTable = FTarget.OwnerTable();
  if (!targetTable.IsTemporaryTable()) return CopyBlobValue(FSource, FTarget);
  TnxServerBaseCursor& sourceCursor = *FSource.OwnerTable().GetCursor();
  TnxBlobNr blobNr = FSource.GetBlobRef();
  std::string tableName;
  TnxBlobNr linked = 0;
  // Decided per record: a temporary table can hold links and plain BLOBs.
  if (sourceCursor.BlobGetLinkInfo(FSourceNo, tableName, linked, blobNr)) {
    blobNr = linked;
  } else {
    if (FSource.OwnerTable().IsTemporaryTable()) return CopyBlobValue(FSource, FTarget);
    if (const TnxResult code = sourceCursor.GetRootTableName(tableName))
      throw EnxSqlAbstractFieldCopierException::CreateByCode(code);
  }
  TnxBlobNr created = 0;
  if (const TnxResult code = targetTable.GetCursor()->DoBlobCreateLink(FTargetNo, blobNr,
                                                                       tableName, created))
    throw EnxSqlAbstractFieldCopierException::CreateByCode(code);
  FTarget.SetBlobRef(created);
}

void TnxSqlCalcFieldCopier::Copy() {
  Variant value;
  FSource.GetValue(nullptr, value);
  FTarget.SetValue(value, 0, true);
}

// ----------------------------------------------------------- record copier

TnxSqlRecordCopier::TnxSqlRecordCopier(bool forceValueCopy, uint8_t blobReferenceMode)
    : FForceValueCopy(forceValueCopy), FBlobReferenceMode(blobReferenceMode) {}

TnxSqlRecordCopier::~TnxSqlRecordCopier() = default;

int32_t TnxSqlRecordCopier::AddField(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target) {
  TnxSqlTableProxy& sourceTable = source.OwnerTable();
  TnxSqlTableProxy& targetTable = target.OwnerTable();
  const bool oneSourceAndTarget = (!FSourceTable || FSourceTable == &sourceTable) &&
                                  (!FTargetTable || FTargetTable == &targetTable);
  if (!FSourceTable) FSourceTable = &sourceTable;
  if (!FTargetTable) FTargetTable = &targetTable;
  const TnxFieldType sourceType = source.FieldType();
  const bool sourceBlob = CopierIsBlobType(sourceType);
  std::unique_ptr<TnxSqlAbstractFieldCopier> copier;

  if (sourceTable.IsVirtualTable() || targetTable.IsVirtualTable()) {
    FNotBlockCopyable = true;
    if (sourceType == target.FieldType() && source.GetDataLength() == target.GetDataLength() &&
        !source.IsCalculated() && !target.IsCalculated()) {
      if (sourceType == nxtBlob || sourceType == nxtBlobGraphic) {
        if (FForceValueCopy)
          copier = std::make_unique<TnxSqlBLOBFieldCopier>(source, target);
        else
          copier = std::make_unique<TnxSqlBLOBFieldRefCopier>(source, target);
      } else if (sourceType == nxtBlobMemo || sourceType == nxtBlobWideMemo) {
        copier = std::make_unique<TnxSqlBLOBFieldCopier>(source, target);
      } else if (IsNarrow(source, target)) {
        copier = std::make_unique<TnxSqlNarrowBlitFieldCopier>(source, target);
      } else {
        copier = std::make_unique<TnxSqlBlitFieldCopier>(source, target);
      }
    } else {
      copier = std::make_unique<TnxSqlCalcFieldCopier>(source, target);
    }
  } else {
    if (!FForceValueCopy && sourceTable.OwnerNode()) {
      if (const TnxSqlJoinVirtualTableTest test = gJoinVirtualTableTest.load())
        FForceValueCopy = test(*sourceTable.OwnerNode());
    }
    // A temporary source is not decided here: whether its BLOB is a link
    // differs from record to record (the reference copier decides).
    if (TextsOfOtherCodePages(source, target)) {
      copier = std::make_unique<TnxSqlCalcFieldCopier>(source, target);
      FNotBlockCopyable = true;
    } else if (FForceValueCopy || sourceTable.DatabaseProxy() != targetTable.DatabaseProxy() ||
        !sourceBlob) {
      if (IsNarrow(source, target))
        copier = std::make_unique<TnxSqlNarrowMapFieldCopier>(source, target);
      else
        copier = std::make_unique<TnxSqlMapFieldCopier>(source, target);
      if (sourceBlob || CopierIsBlobType(target.FieldType())) FHasBlob = true;
      if (!FNotBlockCopyable) {
        if (!sourceBlob && oneSourceAndTarget && source.FieldIndex() == FNextField &&
            target.FieldIndex() == FNextField && target.RealType() == source.RealType() &&
            target.GetUnits() == source.GetUnits() &&
            target.GetDecimals() == source.GetDecimals())
          ++FNextField;
        else
          FNotBlockCopyable = true;
      }
    } else {
      copier = std::make_unique<TnxSqlBLOBFieldRefCopier>(source, target);
      FNotBlockCopyable = true;
    }
  }
  FCopiers.push_back(std::move(copier));
  FPrepared = false;
  FDirectColumns.clear();
  FInitialRecord.clear();
  return int32_t(FCopiers.size()) - 1;
}

void TnxSqlRecordCopier::Prepare() {
  // Both sides must hold exactly the mapped fields: with equal lengths an
  // extra target field would take the source's null bits and padding.
  FBlockMove = !FCopiers.empty() && !FNotBlockCopyable && FSourceTable && FTargetTable &&
               FSourceTable->RecordLength() == FTargetTable->RecordLength() &&
               FSourceTable->GetFieldCount() == FNextField &&
               FTargetTable->GetFieldCount() == FNextField;
  FBlockLength = FBlockMove ? FSourceTable->RecordLength() : 0;
  FDirect.clear();
  FDirect.reserve(FCopiers.size());
  FDirectColumns.clear();
  FInitialRecord.clear();
  for (const auto& copier : FCopiers) FDirect.push_back(copier->DirectCopier());
  if (!FBlockMove && std::all_of(FDirect.begin(), FDirect.end(), [this](const auto* direct) {
        return direct && &direct->FTarget.OwnerTable() == FTargetTable;
      })) {
    FDirectColumns.reserve(FDirect.size());
    for (TnxSqlMapFieldCopier* direct : FDirect) {
      TDirectOp op = TDirectOp::Text;
      if (direct->FDirect == TnxSqlMapFieldCopier::TDirect::Bytes)
        switch (direct->FDirectLength) {
          case 1: op = TDirectOp::Bytes1; break;
          case 2: op = TDirectOp::Bytes2; break;
          case 4: op = TDirectOp::Bytes4; break;
          default: op = TDirectOp::Bytes8; break;
        }
      FDirectColumns.push_back({&direct->FSource.OwnerTable(), direct->FSource.Offset(),
                                direct->FTarget.Offset(), direct->FSourceFlagAt,
                                direct->FTargetFlagAt, direct->FSourceFlagMask,
                                direct->FTargetFlagMask, op, direct->FDirectLength, direct});
    }
  }
  // Each column its own target field: a null source then sets the flag
  // its column's initial record has clear, and a value leaves it.
  std::vector<int32_t> targets;
  targets.reserve(FDirectColumns.size());
  for (const TDirectColumn& c : FDirectColumns)
    targets.push_back(c.TargetFlagAt * 8 + std::countr_zero(c.TargetMask));
  std::sort(targets.begin(), targets.end());
  if (!FDirectColumns.empty() && std::adjacent_find(targets.begin(), targets.end()) == targets.end()) {
    const TnxFieldsDescriptor& layout = FTargetTable->FieldsDescriptor();
    FInitialRecord.assign(size_t(std::max(layout.GetRecordLength(), 0)), 0);
    layout.InitRecord(FInitialRecord.data());
    for (const TDirectColumn& c : FDirectColumns)
      FInitialRecord[size_t(c.TargetFlagAt)] &= uint8_t(~c.TargetMask);
  }
  FPrepared = true;
}

// As CopyDirect does column by column, with the places taken from the list.
[[gnu::always_inline]] inline void TnxSqlRecordCopier::CopyDirectColumns(uint8_t* const target) {
  for (const TDirectColumn& c : FDirectColumns) {
    const uint8_t* const source = c.Source->RecordBuffer();
    uint8_t* const to = target + c.TargetOffset;
    uint8_t& targetFlags = target[c.TargetFlagAt];
    if (source[c.SourceFlagAt] & c.SourceMask) {
      targetFlags |= c.TargetMask;
      if (c.Op == TDirectOp::Bytes4) {
        const uint32_t zero = 0;
        std::memcpy(to, &zero, 4);
      } else {
        std::memset(to, 0, c.Length);
      }
      continue;
    }
    const uint8_t* const from = source + c.SourceOffset;
    switch (c.Op) {
      case TDirectOp::Bytes1: *to = *from; break;
      case TDirectOp::Bytes2: std::memcpy(to, from, 2); break;
      case TDirectOp::Bytes4: std::memcpy(to, from, 4); break;
      case TDirectOp::Bytes8: std::memcpy(to, from, 8); break;
      case TDirectOp::Text: {
        const size_t n = ZeroTerminatedLength(from, c.Length);
        if (n == c.Length) {
          c.Copier->CopyMapped();
          continue;
        }
        nxCopyShort(to, from, n + 1);
        break;
      }
    }
    targetFlags &= uint8_t(~c.TargetMask);
  }
}

void TnxSqlRecordCopier::CopyRecord() {
  if (FPrepared && FBlockMove) {
    std::memmove(FTargetTable->RecordBuffer(), FSourceTable->RecordBuffer(), size_t(FBlockLength));
    return;
  }
  if (!FDirectColumns.empty()) {
    if (uint8_t* const target = FTargetTable->RecordBuffer()) {
      CopyDirectColumns(target);
      return;
    }
  }
  CopyEachColumn();
}

void TnxSqlRecordCopier::MakeDirectRecord(uint8_t* const target) {
  const uint8_t* const initial = FInitialRecord.data();
  const size_t length = FInitialRecord.size();
  // The usual record by fixed moves that may overlap, without the
  // library's call.
  if (length > 32 && length <= 64) {
    std::memcpy(target, initial, 32);
    std::memcpy(target + length - 32, initial + length - 32, 32);
  } else {
    nxCopyShort(target, initial, length);
  }
  // As CopyDirectColumns, where a null source leaves the column's bytes as
  // the initial record has them (zero) and only sets its flag.
  for (const TDirectColumn& c : FDirectColumns) {
    const uint8_t* const source = c.Source->RecordBuffer();
    if (source[c.SourceFlagAt] & c.SourceMask) {
      target[c.TargetFlagAt] |= c.TargetMask;
      continue;
    }
    const uint8_t* const from = source + c.SourceOffset;
    uint8_t* const to = target + c.TargetOffset;
    if (c.Op == TDirectOp::Bytes4) {
      std::memcpy(to, from, 4);
    } else if (c.Op == TDirectOp::Text) {
      const size_t n = ZeroTerminatedLength(from, c.Length);
      if (n == c.Length) {
        // The mapper writes the target table's own record buffer.
        const TnxSqlTableProxy::TBufferScope scope(*FTargetTable, target);
        c.Copier->CopyMapped();
        continue;
      }
      nxCopyShort(to, from, n + 1);
    } else {
      switch (c.Op) {
        case TDirectOp::Bytes1: *to = *from; break;
        case TDirectOp::Bytes2: std::memcpy(to, from, 2); break;
        default: std::memcpy(to, from, 8); break;
      }
    }
  }
}

void TnxSqlRecordCopier::CopyEachColumn() {
  if (!FPrepared) {
    Prepare();
    return CopyRecord();
  }
  // Count and list read once: the copies' stores could otherwise change
  // them for all the compiler knows.
  const size_t count = FCopiers.size();
  TnxSqlMapFieldCopier* const* const directs = FDirect.data();
  for (size_t i = 0; i < count; ++i) {
    TnxSqlMapFieldCopier* const direct = directs[i];
    if (!direct)
      FCopiers[i]->Copy();
    else if (!direct->CopyDirect())
      direct->CopyMapped();
  }
}

}  // namespace nx
