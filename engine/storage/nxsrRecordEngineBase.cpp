/*
 * Builds record engines and fits a table's file to its record length. PrepareDictionary and
 * CreateForDictionary both pick the engine class from the table's record descriptor, one to adjust
 * the table and the other to create the engine. The constructor ties the engine to its file's
 * block access and refuses record lengths outside 1 to 65535.
 */
#include "nxsrRecordEngineBase.h"

namespace nx {

namespace {

uint32_t RecordLengthOf(const TnxBaseRecordDescriptor* descriptor) {
  // A null descriptor and an owner that is not a table both leave table null, so one check covers
  // them.
  const auto* table =
      descriptor ? dynamic_cast<const TnxBaseTableDescriptor*>(descriptor->GetOwner()) : nullptr;
  if (!table)
    throw EnxBaseRecordEngineException::CreateByCodeMsg(DBIERR_INVALIDPARAM,
                                                        "Record descriptor without a table");
  const int32_t length = table->FieldsDescriptor().GetRecordLength();
  // Lengths are kept in 16 bits: a larger one must not wrap to a small one.
  if (length < 1 || length > 65535)
    throw EnxBaseRecordEngineException::CreateByCodeMsg(nxeMaxRecordSize,
                                                        rsnxMaxRecordSizeExceeded);
  return uint32_t(length);
}

}  // namespace

// The null checks only let the first two initializers run; a null descriptor still ends in an
// exception from RecordLengthOf. FRecordLength is declared before FRecordBuffer and must stay so,
// because the buffer takes its size from it.
TnxBaseRecordEngine::TnxBaseRecordEngine(TnxBaseRecordDescriptor* descriptor,
                                         const TnxBlockAccessList& accesses)
    : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0),
      BlockAccess(nxSubEngineBlockAccess(accesses, descriptor ? descriptor->FileNumber() : 0)),
      FRecordLength(RecordLengthOf(descriptor)),
      FRecordBuffer(FRecordLength) {}

TnxClassRegistry* TnxBaseRecordEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseRecordEngine::PrepareDictionary(TnxBaseTableDescriptor& table) {
  if (TnxBaseRecordDescriptor* descriptor = table.RecordDescriptor())
    GetEngineClass<TnxBaseRecordEngine>(descriptor->RecordEngine()).AdjustDescriptor(table);
}

bool TnxBaseRecordEngine::AdjustBlockSize(TnxBaseTableDescriptor& table, int32_t overhead) {
  TnxBaseRecordDescriptor* descriptor = table.RecordDescriptor();
  if (!descriptor) return true;
  InxDictionaryRoot* dictionary = descriptor->GetOwningDictionary();
  if (!dictionary) return true;
  // Added in 64 bits so that a large overhead cannot overflow the sum.
  const int64_t needed = int64_t(table.FieldsDescriptor().GetRecordLength()) + overhead;
  // Codes are tried upwards, so the first that fits is the smallest.
  for (uint8_t code = 0; code <= nxMaxBlockSizeCode; ++code) {
    if (dictionary->GetUsableBlockSize(code) < needed) continue;
    TnxFilesDescriptor* files = nullptr;
    if (descriptor->FindRelated(files) && files && descriptor->FileNumber() >= 0 &&
        descriptor->FileNumber() < files->FileCount()) {
      TnxFileDescriptor& file = files->File(descriptor->FileNumber());
      // The code is only ever raised: if code 1 is enough, a file at 0 goes to 1 and a file at 3
      // stays at 3.
      if (file.BlockSizeIndex() < code) file.SetBlockSizeIndex(code);
    }
    return true;
  }
  return false;
}

std::unique_ptr<TnxBaseRecordEngine> TnxBaseRecordEngine::CreateForDictionary(
    TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
    TnxBaseTransaction* transaction) {
  TnxBaseRecordDescriptor* descriptor = table.RecordDescriptor();
  if (!descriptor) return nullptr;
  return GetEngineClass<TnxBaseRecordEngine>(descriptor->RecordEngine())
      .Create(descriptor, transaction, accesses);
}

}  // namespace nx
