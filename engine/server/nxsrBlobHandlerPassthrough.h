// The BLOB handler that applies every change to the table's BLOB engine at
// once (older clients and private temporary tables).
#pragma once

#include <vector>

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsrBlobHandlerBase.h"

namespace nx {

// Because a change is in the table as soon as its call returns, posting a record leaves nothing to
// carry over, and undoing a change is up to the transaction it was made in.
class TnxPassthroughBlobHandler : public TnxBaseBlobHandler {
public:
  TnxPassthroughBlobHandler(TnxExtendableServerObject* cursor, TnxFieldsDescriptor& fields,
                            TnxBaseBlobLinkHandler* linkHandler, TnxBaseBlobEngine& blobEngine);

  // Create, delete, truncate and write answer 0; their failures raise.
  TnxResult CreateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                       TnxBlobNr& blobNr) override;
  TnxResult CreateFileBlob(TnxBaseTransaction* transaction, int32_t fieldNo, TnxBlobNr& blobNr,
                           const std::string& fileName) override;
  TnxResult CreateBlobLink(TnxBaseTransaction* transaction, int32_t fieldNo, TnxBlobNr& blobNr,
                           TnxBlobNr linked, const std::string& tableName) override;
  TnxResult DeleteBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                       TnxBlobNr blobNr) override;
  // Unlike in the caching handler, freed can come back true here, after which the number must not
  // be used again.
  TnxResult FreeBlobIfEmpty(TnxBaseTransaction* transaction, int32_t fieldNo, bool& freed,
                            TnxBlobNr blobNr) override;
  TnxResult TruncateBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t newLength,
                         TnxBlobNr blobNr) override;
  TnxResult WriteBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t offset,
                      uint64_t count, const void* buffer, TnxBlobNr blobNr) override;
  // Stored: 12289 (nothing is pending here).
  TnxResult GetBlobLength(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t& length,
                          TnxBlobNr blobNr, bool stored) override;
  TnxResult GetBlobLinkInfo(TnxBaseTransaction* transaction, int32_t fieldNo,
                            std::string& tableName, TnxBlobNr& linked,
                            TnxBlobNr blobNr) override;
  TnxResult ReadBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t offset,
                     uint64_t count, TStream& stream, TnxBlobNr blobNr, bool stored) override;
  // The bool is not written, so callers must check the result before reading it.
  TnxResult GetCachedBlobState(TnxBaseTransaction*, int32_t, bool&, TnxBlobNr) override {
    return DBIERR_NOTSUPPORTED;
  }
  // Deletes every BLOB the record refers to.
  TnxResult DeleteRecordBlobs(TnxBaseTransaction* transaction, const void* record) override;
  // The BLOBs were already created in the table, so their numbers in the record stay as they are.
  TnxResult PrepareInsertedRecordBlobs(TnxBaseTransaction*, void*) override { return 0; }
  TnxResult PrepareModifiedRecordBlobs(TnxBaseTransaction*, void*) override { return 0; }
  // Neither record is looked at: a BLOB that only the old record refers to is not deleted here,
  // but needs its own DeleteBlob call.
  TnxResult FinishModifiedRecordBlobs(TnxBaseTransaction*, const void*, const void*) override {
    return 0;
  }
  bool HasCachedChanges() override { return false; }

  // Refers to the handler's own list, so it must not be used after the handler is gone.
  const std::vector<int32_t>& BlobFields() const noexcept { return FBlobFields; }

private:
  // Engine and descriptor are held by reference and not owned; both must outlive the handler.
  TnxBaseBlobEngine& FBlobEngine;
  TnxFieldsDescriptor& FFields;
  // Field numbers in the descriptor, not BLOB numbers; filled by the constructor.
  std::vector<int32_t> FBlobFields;
};

}  // namespace nx
