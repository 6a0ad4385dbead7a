// The database's resolver of BLOB links: reads BLOBs of other tables
// through read-only shared cursors it opens on them once and keeps, until
// the table asks its cursors to go (refused while a read uses the cursor)
// or the handler goes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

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

  int32_t CursorCount();

private:
  // A kept cursor and the reads using it now: a close request frees it
  // only while none does.
  struct TKept {
    TnxServerTableCursor* Cursor;
    int32_t Uses = 0;
  };

  // Use's result on the table's kept cursor, opened now when there is none.
  template <class TUse>
  TnxResult UseCursor(const std::string& tableName, TUse use);
  // The table's kept cursor, opened now when there is none, counted in use
  // until LeaveCursor.
  TnxResult EnterCursor(const std::string& tableName, TKept*& kept);
  void LeaveCursor(TKept& kept) noexcept;
  static void CursorChanged(TnxTableCursorLink& link, void* context);
  void FreeCursors() noexcept;

  TnxServerDatabase* FDatabase;
  // Held only to look up and change the kept cursors, never while one is
  // opened, read or freed: those take the folder's table padlock, under
  // which another session's close request comes to CursorChanged.
  std::mutex FPadlock;
  // Entries in use stay in place (map nodes do not move).
  std::map<std::string, TKept, TnxTableNameLess> FCursors;
};

}  // namespace nx
