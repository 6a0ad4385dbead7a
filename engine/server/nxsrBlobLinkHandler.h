// The database's resolver of BLOB links: reads BLOBs of other tables
// through read-only shared cursors it opens on them once and keeps, until
// the table asks its cursors to go or the handler goes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "nxllSyncPortal.h"
#include "nxsrBlobHandlerBase.h"
#include "nxsrServerEngine.h"

namespace nx {

class TnxServerTableCursor;

class TnxBlobLinkHandler : public TnxBaseBlobLinkHandler {
public:
  explicit TnxBlobLinkHandler(TnxServerDatabase* database);
  ~TnxBlobLinkHandler() override;
  // Frees every kept cursor, the last opened first.
  void BeforeDestruction() override;

  // The result of the open or of the cursor's read; the session's
  // passwords are tried.
  TnxResult ReadLinkedBlob(const std::string& tableName, uint64_t offset, TStream& stream,
                           uint64_t count, TnxBlobNr linked) override;
  TnxResult GetLinkedBlobLength(const std::string& tableName, uint64_t& length,
                                TnxBlobNr linked) override;

  // The kept cursor of the table, opened now when there is none.
  TnxResult GetCursor(const std::string& tableName, std::string_view password,
                      TnxServerTableCursor*& cursor);
  int32_t CursorCount();

private:
  // Use's result on the table's kept cursor, opened now when there is none.
  template <class TUse>
  TnxResult UseCursor(const std::string& tableName, TUse use);
  static void CursorChanged(TnxTableCursorLink& link, void* context);
  void FreeCursors() noexcept;

  TnxServerDatabase* FDatabase;
  TnxInternalReadWritePortal FPortal;
  std::map<std::string, TnxServerTableCursor*, TnxTableNameLess> FCursors;
};

}  // namespace nx
