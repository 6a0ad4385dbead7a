// BLOB handlers: every server table cursor owns one, through which its BLOB
// operations and the BLOB side of its record inserts, modifications and
// deletions pass. The handler decides when a change reaches the table's
// BLOB engine. A handler is a server object whose parent is its cursor, so
// an exception inside it is converted by the cursor's engine.
//
// The null handler serves tables without BLOB storage; the link handler
// base resolves BLOB links to BLOBs of other tables for the BLOB engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Streams.h"
#include "nxsdServerEngine.h"
#include "nxsrBlobEngineBase.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

// Resolves BLOB links: the length and the bytes of a BLOB of another table.
class TnxBaseBlobLinkHandler : public TnxExtendableServerObject {
public:
  using TnxExtendableServerObject::TnxExtendableServerObject;

  virtual TnxResult ReadLinkedBlob(const std::string& tableName, uint64_t offset,
                                   TStream& stream, uint64_t count, TnxBlobNr linked) = 0;
  virtual TnxResult GetLinkedBlobLength(const std::string& tableName, uint64_t& length,
                                        TnxBlobNr linked) = 0;

  // The BLOB engine's callbacks; Data is the handler. Exceptions become
  // codes.
  static TnxResult ReadThrough(void* data, const std::string& tableName, uint64_t offset,
                               TStream& stream, uint64_t count, TnxBlobNr linked);
  static TnxResult LengthThrough(void* data, const std::string& tableName, uint64_t& length,
                                 TnxBlobNr linked);
};

// The operations every handler answers with a result code. BLOB numbers
// are unsigned 64-bit; Stored asks for the BLOB as the table holds it,
// without the cursor's pending changes. A field's BLOB number in a record
// is taken as 0 when the field is null.
class TnxBaseBlobHandler : public TnxExtendableServerObject {
public:
  // LinkHandler may be nil: links then answer 12289.
  explicit TnxBaseBlobHandler(TnxExtendableServerObject* cursor,
                              TnxBaseBlobLinkHandler* linkHandler = nullptr)
      : TnxExtendableServerObject(cursor), FLinkHandler(linkHandler) {}

  // How a read leaves the read access it holds in its table before it
  // follows a link into another table. A committer of both tables may hold
  // the other's commit portal while it waits for this one's, so the read
  // must not wait for the other's while it holds this one.
  struct TLinkLeave {
    void (*Leave)(void* access) noexcept;
    void* Access;
  };
  // The leave of the handler's reads inside its scope; the one set
  // outside it holds again after.
  class TLeaveAroundLinks {
  public:
    TLeaveAroundLinks(TnxBaseBlobHandler& handler, const TLinkLeave& leave) noexcept
        : FHandler(handler), FLeave(leave), FOuter(std::exchange(handler.FLeave, &FLeave)) {}
    ~TLeaveAroundLinks() { FHandler.FLeave = FOuter; }
    TLeaveAroundLinks(const TLeaveAroundLinks&) = delete;
    TLeaveAroundLinks& operator=(const TLeaveAroundLinks&) = delete;

  private:
    TnxBaseBlobHandler& FHandler;
    const TLinkLeave FLeave;
    const TLinkLeave* FOuter;
  };

  virtual TnxResult CreateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                               TnxBlobNr& blobNr) = 0;
  virtual TnxResult CreateFileBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                   TnxBlobNr& blobNr, const std::string& fileName) = 0;
  virtual TnxResult CreateBlobLink(TnxBaseTransaction* transaction, int32_t fieldNo,
                                   TnxBlobNr& blobNr, TnxBlobNr linked,
                                   const std::string& tableName) = 0;
  virtual TnxResult DeleteBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                               TnxBlobNr blobNr) = 0;
  virtual TnxResult FreeBlobIfEmpty(TnxBaseTransaction* transaction, int32_t fieldNo,
                                    bool& freed, TnxBlobNr blobNr) = 0;
  virtual TnxResult TruncateBlob(TnxBaseTransaction* transaction, int32_t fieldNo,
                                 uint64_t newLength, TnxBlobNr blobNr) = 0;
  virtual TnxResult WriteBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t offset,
                              uint64_t count, const void* buffer, TnxBlobNr blobNr) = 0;
  virtual TnxResult GetBlobLength(TnxBaseTransaction* transaction, int32_t fieldNo,
                                  uint64_t& length, TnxBlobNr blobNr, bool stored) = 0;
  virtual TnxResult GetBlobLinkInfo(TnxBaseTransaction* transaction, int32_t fieldNo,
                                    std::string& tableName, TnxBlobNr& linked,
                                    TnxBlobNr blobNr) = 0;
  virtual TnxResult ReadBlob(TnxBaseTransaction* transaction, int32_t fieldNo, uint64_t offset,
                             uint64_t count, TStream& stream, TnxBlobNr blobNr,
                             bool stored) = 0;
  virtual TnxResult GetCachedBlobState(TnxBaseTransaction* transaction, int32_t fieldNo,
                                       bool& cached, TnxBlobNr blobNr) = 0;
  // The record operations: a failure (an exception converted) marks the
  // transaction corrupt.
  virtual TnxResult DeleteRecordBlobs(TnxBaseTransaction* transaction, const void* record) = 0;
  // May set BLOB fields of the record null.
  virtual TnxResult PrepareInsertedRecordBlobs(TnxBaseTransaction* transaction,
                                               void* record) = 0;
  virtual TnxResult PrepareModifiedRecordBlobs(TnxBaseTransaction* transaction,
                                               void* newRecord) = 0;
  virtual TnxResult FinishModifiedRecordBlobs(TnxBaseTransaction* transaction,
                                              const void* oldRecord, const void* newRecord) = 0;
  virtual bool HasCachedChanges() = 0;

protected:
  // The BLOB engine's link callbacks, with the handler as their data; nil
  // without a link handler.
  TnxBlobLinkReader LinkReader() const noexcept { return FLinkHandler ? &ReadLink : nullptr; }
  TnxBlobLinkLengthResolver LinkLengthResolver() const noexcept {
    return FLinkHandler ? &LinkLength : nullptr;
  }

  // Work's code, an exception converted; a non-zero code marks the
  // transaction corrupt.
  template <class TWork>
  TnxResult RecordOperation(TnxBaseTransaction* transaction, TWork&& work) noexcept {
    TnxResult result;
    try {
      result = work();
    } catch (...) {
      result = HandleException();
    }
    if (result != 0 && transaction) transaction->MarkCorrupt();
    return result;
  }

private:
  static TnxResult ReadLink(void* handler, const std::string& tableName, uint64_t offset,
                            TStream& stream, uint64_t count, TnxBlobNr linked);
  static TnxResult LinkLength(void* handler, const std::string& tableName, uint64_t& length,
                              TnxBlobNr linked);
  // Follow's code on the link handler, inside the leave set for the read.
  template <class TFollow>
  static TnxResult FollowLink(void* handler, TFollow follow);

  TnxBaseBlobLinkHandler* FLinkHandler;
  const TLinkLeave* FLeave = nullptr;
};

// For tables without BLOB storage: every BLOB operation answers 12289
// except the link info (no table, 0); the record operations do nothing.
class TnxNullBlobHandler : public TnxBaseBlobHandler {
public:
  using TnxBaseBlobHandler::TnxBaseBlobHandler;

  TnxResult CreateBlob(TnxBaseTransaction*, int32_t, TnxBlobNr&) override;
  TnxResult CreateFileBlob(TnxBaseTransaction*, int32_t, TnxBlobNr&,
                           const std::string&) override;
  TnxResult CreateBlobLink(TnxBaseTransaction*, int32_t, TnxBlobNr&, TnxBlobNr,
                           const std::string&) override;
  TnxResult DeleteBlob(TnxBaseTransaction*, int32_t, TnxBlobNr) override;
  TnxResult FreeBlobIfEmpty(TnxBaseTransaction*, int32_t, bool&, TnxBlobNr) override;
  TnxResult TruncateBlob(TnxBaseTransaction*, int32_t, uint64_t, TnxBlobNr) override;
  TnxResult WriteBlob(TnxBaseTransaction*, int32_t, uint64_t, uint64_t, const void*,
                      TnxBlobNr) override;
  TnxResult GetBlobLength(TnxBaseTransaction*, int32_t, uint64_t&, TnxBlobNr, bool) override;
  TnxResult GetBlobLinkInfo(TnxBaseTransaction*, int32_t, std::string& tableName, TnxBlobNr&,
                            TnxBlobNr) override;
  TnxResult ReadBlob(TnxBaseTransaction*, int32_t, uint64_t, uint64_t, TStream&, TnxBlobNr,
                     bool) override;
  TnxResult GetCachedBlobState(TnxBaseTransaction*, int32_t, bool&, TnxBlobNr) override;
  TnxResult DeleteRecordBlobs(TnxBaseTransaction*, const void*) override { return 0; }
  TnxResult PrepareInsertedRecordBlobs(TnxBaseTransaction*, void*) override { return 0; }
  TnxResult PrepareModifiedRecordBlobs(TnxBaseTransaction*, void*) override { return 0; }
  TnxResult FinishModifiedRecordBlobs(TnxBaseTransaction*, const void*, const void*) override {
    return 0;
  }
  bool HasCachedChanges() override { return false; }
};

}  // namespace nx
