/*
 * Forwards each BLOB call straight to the table's BLOB engine within the caller's transaction,
 * keeping no copy and no pending state of its own. The field numbers passed in are ignored, since
 * a BLOB number alone is enough for the engine. Only the deletion of a whole record's BLOBs needs
 * to know the record layout, and it uses the list of BLOB fields gathered at construction.
 */
#include "nxsrBlobHandlerPassthrough.h"

#include "nxllTypes.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

TnxPassthroughBlobHandler::TnxPassthroughBlobHandler(TnxExtendableServerObject* cursor,
                                                     TnxFieldsDescriptor& fields,
                                                     TnxBaseBlobLinkHandler* linkHandler,
                                                     TnxBaseBlobEngine& blobEngine)
    : TnxBaseBlobHandler(cursor, linkHandler), FBlobEngine(blobEngine), FFields(fields) {
  // Collected once here and not refreshed, so DeleteRecordBlobs sees the BLOB fields as the
  // descriptor had them at this point.
  FFields.CollectBlobFields(&FBlobFields);
}

TnxResult TnxPassthroughBlobHandler::CreateBlob(TnxBaseTransaction* transaction, int32_t,
                                                TnxBlobNr& blobNr) {
  FBlobEngine.CreateBlob(transaction, blobNr);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::CreateFileBlob(TnxBaseTransaction* transaction, int32_t,
                                                    TnxBlobNr& blobNr,
                                                    const std::string& fileName) {
  FBlobEngine.CreateFileBlob(transaction, fileName, blobNr);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::CreateBlobLink(TnxBaseTransaction* transaction, int32_t,
                                                    TnxBlobNr& blobNr, TnxBlobNr linked,
                                                    const std::string& tableName) {
  // The engine takes the new number before the linked one; both have the same type, so swapping
  // them would still compile.
  FBlobEngine.CreateBlobLink(transaction, tableName, blobNr, linked);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::DeleteBlob(TnxBaseTransaction* transaction, int32_t,
                                                TnxBlobNr blobNr) {
  FBlobEngine.DeleteBlob(transaction, blobNr);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::FreeBlobIfEmpty(TnxBaseTransaction* transaction, int32_t,
                                                     bool& freed, TnxBlobNr blobNr) {
  // The engine's own answer is passed on; if the call raises, freed keeps the caller's value.
  freed = FBlobEngine.FreeBlobIfEmpty(transaction, blobNr);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::TruncateBlob(TnxBaseTransaction* transaction, int32_t,
                                                  uint64_t newLength, TnxBlobNr blobNr) {
  // The number comes before the length here, the reverse of this method's own parameters.
  FBlobEngine.TruncateBlob(transaction, blobNr, newLength);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::WriteBlob(TnxBaseTransaction* transaction, int32_t,
                                               uint64_t offset, uint64_t count,
                                               const void* buffer, TnxBlobNr blobNr) {
  FBlobEngine.WriteBlob(transaction, blobNr, offset, count, buffer);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::GetBlobLength(TnxBaseTransaction* transaction, int32_t,
                                                   uint64_t& length, TnxBlobNr blobNr,
                                                   bool stored) {
  // Refused before the engine is asked, so length is left unset.
  if (stored) return DBIERR_NOTSUPPORTED;
  return FBlobEngine.GetBlobLength(transaction, blobNr, length, LinkLengthResolver(), this);
}

TnxResult TnxPassthroughBlobHandler::GetBlobLinkInfo(TnxBaseTransaction* transaction, int32_t,
                                                     std::string& tableName, TnxBlobNr& linked,
                                                     TnxBlobNr blobNr) {
  // Emptied first, so that a name left over in the caller's string can't be taken for this BLOB's
  // link.
  tableName.clear();
  FBlobEngine.GetBlobLinkInfo(transaction, blobNr, tableName, linked);
  return 0;
}

TnxResult TnxPassthroughBlobHandler::ReadBlob(TnxBaseTransaction* transaction, int32_t,
                                              uint64_t offset, uint64_t count, TStream& stream,
                                              TnxBlobNr blobNr, bool stored) {
  if (stored) return DBIERR_NOTSUPPORTED;
  return FBlobEngine.ReadBlob(transaction, blobNr, offset, count, stream, LinkReader(), this);
}

TnxResult TnxPassthroughBlobHandler::DeleteRecordBlobs(TnxBaseTransaction* transaction,
                                                       const void* record) {
  // A raise from one deletion leaves the loop, so later fields are not reached. The record is
  // const and keeps its numbers, which then refer to deleted BLOBs.
  return RecordOperation(transaction, [&]() -> TnxResult {
    for (const int32_t field : FBlobFields) {
      // Tested before the number is loaded, as a null field's bytes need not hold one.
      if (FFields.IsFieldNull(field, record)) continue;
      const auto blobNr =
          nxLoadUnaligned<TnxBlobNr>(FFields.GetFieldDataAddress(field, record));
      // Zero means no BLOB: with fields holding null, 0 and 57, only 57 is deleted.
      if (blobNr != 0) FBlobEngine.DeleteBlob(transaction, blobNr);
    }
    return 0;
  });
}

}  // namespace nx
