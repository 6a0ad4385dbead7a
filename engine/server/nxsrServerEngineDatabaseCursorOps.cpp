// Database operations that work through a cursor of their own on the
// table: reading the auto-increment value and changing the password.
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
  TOwnCursor(const TOwnCursor&) = delete;
  TOwnCursor& operator=(const TOwnCursor&) = delete;

  TnxServerTableCursor* Table() const { return dynamic_cast<TnxServerTableCursor*>(Cursor); }
  TnxAbstractCursor* Cursor = nullptr;
};

}  // namespace

TnxResult TnxServerDatabase::TableGetAutoIncValue(std::string_view tableName,
                                                  std::string_view password, uint32_t& value) {
  value = 0;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    TOwnCursor own;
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
    if (const TnxResult code = DoTableOpen(own.Cursor, std::string(tableName), password,
                                           nxomReadWrite, nxsmShared, false, Timeout()))
      return code;
    TnxServerTableCursor* cursor = own.Table();
    if (!cursor) return DBIERR_INVALIDHNDL;
    return cursor->DoChangePassword(newPassword);
  });
}

}  // namespace nx
