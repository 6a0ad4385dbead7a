/*
 * Carries the BLOB engine's link callbacks from plain functions to a link handler, and gives the
 * fixed answers of the handler for tables without BLOB storage. A callback arrives with the BLOB
 * handler as its data, runs the leave set for the current scope and then calls the link handler,
 * where an exception becomes a result code. The leave has to come first, since the link handler
 * may wait for access to the linked table.
 */
#include "nxsrBlobHandlerBase.h"

#include "nxllConvertException.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

// ------------------------------------------------------------ link handler

TnxResult TnxBaseBlobLinkHandler::ReadThrough(void* data, const std::string& tableName,
                                              uint64_t offset, TStream& stream, uint64_t count,
                                              TnxBlobNr linked) {
  // Data must have been made from a TnxBaseBlobLinkHandler pointer, as the cast back checks
  // nothing.
  auto* handler = static_cast<TnxBaseBlobLinkHandler*>(data);
  try {
    return handler->ReadLinkedBlob(tableName, offset, stream, count, linked);
  } catch (...) {
    return handler->HandleException();
  }
}

TnxResult TnxBaseBlobLinkHandler::LengthThrough(void* data, const std::string& tableName,
                                                uint64_t& length, TnxBlobNr linked) {
  auto* handler = static_cast<TnxBaseBlobLinkHandler*>(data);
  try {
    return handler->GetLinkedBlobLength(tableName, length, linked);
  } catch (...) {
    return handler->HandleException();
  }
}

// ------------------------------------------------------------ base handler

template <class TFollow>
TnxResult TnxBaseBlobHandler::FollowLink(void* handler, TFollow follow) {
  auto& self = *static_cast<TnxBaseBlobHandler*>(handler);
  const TLinkLeave* leave = self.FLeave;
  // Without an enclosing TLeaveAroundLinks there is no leave to run. The leave stays set after the
  // call, so a read that follows two links runs it twice.
  if (leave) leave->Leave(leave->Access);
  // The link handler is not null here: LinkReader and LinkLengthResolver hand out the callbacks
  // only when there is one.
  return follow(self.FLinkHandler);
}

TnxResult TnxBaseBlobHandler::ReadLink(void* handler, const std::string& tableName,
                                       uint64_t offset, TStream& stream, uint64_t count,
                                       TnxBlobNr linked) {
  // The lambda may hold its arguments by reference because FollowLink calls it before returning
  // and keeps no copy.
  return FollowLink(handler, [&](TnxBaseBlobLinkHandler* links) {
    return TnxBaseBlobLinkHandler::ReadThrough(links, tableName, offset, stream, count, linked);
  });
}

TnxResult TnxBaseBlobHandler::LinkLength(void* handler, const std::string& tableName,
                                         uint64_t& length, TnxBlobNr linked) {
  return FollowLink(handler, [&](TnxBaseBlobLinkHandler* links) {
    return TnxBaseBlobLinkHandler::LengthThrough(links, tableName, length, linked);
  });
}

// ------------------------------------------------------------ null handler

TnxResult TnxNullBlobHandler::CreateBlob(TnxBaseTransaction*, int32_t, TnxBlobNr&) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::CreateFileBlob(TnxBaseTransaction*, int32_t, TnxBlobNr&,
                                             const std::string&) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::CreateBlobLink(TnxBaseTransaction*, int32_t, TnxBlobNr&, TnxBlobNr,
                                             const std::string&) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::DeleteBlob(TnxBaseTransaction*, int32_t, TnxBlobNr) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::FreeBlobIfEmpty(TnxBaseTransaction*, int32_t, bool&, TnxBlobNr) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::TruncateBlob(TnxBaseTransaction*, int32_t, uint64_t, TnxBlobNr) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::WriteBlob(TnxBaseTransaction*, int32_t, uint64_t, uint64_t,
                                        const void*, TnxBlobNr) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::GetBlobLength(TnxBaseTransaction*, int32_t, uint64_t&, TnxBlobNr,
                                            bool) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::GetBlobLinkInfo(TnxBaseTransaction*, int32_t,
                                              std::string& tableName, TnxBlobNr&, TnxBlobNr) {
  // The empty name alone tells the caller that there is no link; the linked number is left as it
  // was passed in.
  tableName.clear();
  return 0;
}

TnxResult TnxNullBlobHandler::ReadBlob(TnxBaseTransaction*, int32_t, uint64_t, uint64_t, TStream&,
                                       TnxBlobNr, bool) {
  return DBIERR_NOTSUPPORTED;
}

TnxResult TnxNullBlobHandler::GetCachedBlobState(TnxBaseTransaction*, int32_t, bool&,
                                                 TnxBlobNr) {
  return DBIERR_NOTSUPPORTED;
}

}  // namespace nx
