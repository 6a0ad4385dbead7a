// Database operations that work through a cursor of their own on the
// table: reading the auto-increment value, changing the password, adding
// and dropping an index.
#include <functional>
#include <optional>

#include "nxllBdeStrings.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// A cursor a database operation opened for itself, freed when it ends.
class TOwnCursor {
public:
  TOwnCursor() = default;
  ~TOwnCursor() { nxFreeServerObject(Cursor); }
  // A copy would free the same cursor a second time.
  TOwnCursor(const TOwnCursor&) = delete;
  TOwnCursor& operator=(const TOwnCursor&) = delete;

  // Null when no cursor is open or when it is of another class; the operations below answer that
  // with DBIERR_INVALIDHNDL.
  TnxServerTableCursor* Table() const { return dynamic_cast<TnxServerTableCursor*>(Cursor); }
  TnxAbstractCursor* Cursor = nullptr;
};

}  // namespace

TnxResult TnxServerDatabase::TableGetAutoIncValue(std::string_view tableName,
                                                  std::string_view password, uint32_t& value) {
  value = 0;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    TOwnCursor own;
    // Reading needs no more than a shared read-only cursor. The share check stays on, so an
    // exclusive cursor on the table makes this fail.
    if (const TnxResult code = DoTableOpen(own.Cursor, std::string(tableName), password,
                                           nxomReadOnly, nxsmShared, false, Timeout()))
      return code;
    TnxServerTableCursor* cursor = own.Table();
    if (!cursor) return DBIERR_INVALIDHNDL;
    return cursor->DoGetAutoIncValue(value);
  });
}

TnxResult TnxServerDatabase::TableChangePassword(std::string_view tableName,
                                                 std::string_view password,
                                                 std::string_view newPassword) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    TOwnCursor own;
    // The cursor has to be writable, and DoTableOpen refuses that on a read-only database, so no
    // separate test of the open mode is needed here.
    if (const TnxResult code = DoTableOpen(own.Cursor, std::string(tableName), password,
                                           nxomReadWrite, nxsmShared, false, Timeout()))
      return code;
    TnxServerTableCursor* cursor = own.Table();
    if (!cursor) return DBIERR_INVALIDHNDL;
    return cursor->DoChangePassword(newPassword);
  });
}

TnxResult TnxServerDatabase::IndexAdd(std::string_view tableName, std::string_view password,
                                      const TnxIndexDescriptor& index, bool makeDefault) {
  return IndexChange(nxeaIndexAdd, tableName, password, [&](TnxServerTableCursor& cursor) {
    return cursor.AddIndex(index, makeDefault);
  });
}

TnxResult TnxServerDatabase::IndexDrop(std::string_view tableName, std::string_view password,
                                       std::string_view indexName, int32_t indexNo) {
  // A malformed name is turned away before the extenders hear of the drop and before the table is
  // opened.
  if (nxCheckIdentifier(indexName, DBIERR_INVALIDINDEXNAME, true, true) != 0)
    return DBIERR_INVALIDINDEXNAME;
  return IndexChange(nxeaIndexDrop, tableName, password, [&](TnxServerTableCursor& cursor) {
    // An empty name is handed on as no name at all, beside the index number.
    return cursor.DropIndex(indexName.empty() ? std::nullopt : std::optional(indexName),
                            indexNo);
  });
}

// The frame shared by adding and dropping: test the open mode, ask the extenders, open the table
// exclusively, run the change, then report it. The second notification is sent only after success.
TnxResult TnxServerDatabase::IndexChange(
    uint8_t action, std::string_view tableName, std::string_view password,
    const std::function<TnxResult(TnxServerTableCursor&)>& change) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    // DoTableOpen would refuse too, but only after the extenders had been told of a change that
    // cannot happen.
    if (FOpenMode == nxomReadOnly) return TnxResult(DBIERR_READONLYDB);
    const TnxExtenderArg args[] = {tableName};
    if (const TnxResult veto = NotifyExtenders(action, true, TnxExtenderArgs(args))) return veto;
    TnxResult result;
    {
      // The inner block closes the exclusive cursor before the extenders are told, so one that
      // opens the table in response does not run into it.
      TOwnCursor own;
      result = DoTableOpen(own.Cursor, std::string(tableName), password, nxomReadWrite,
                           nxsmExclusive, false, Timeout());
      if (result == 0) result = own.Table() ? change(*own.Table()) : DBIERR_INVALIDHNDL;
    }
    if (result == 0) NotifyExtenders(action, false, TnxExtenderArgs(args));
    return result;
  });
}

}  // namespace nx
