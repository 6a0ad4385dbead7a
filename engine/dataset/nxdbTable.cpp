/*
 * Holds a table's name, password and open modes, and turns them into an engine open call when the
 * dataset opens. Changing the password or a mode demands an inactive dataset, since the new value
 * takes effect only at the next open. The existence test and the emptying need no open dataset:
 * they borrow the cursor component, active for just as long as the work takes.
 */
#include "nxdbTable.h"

#include <exception>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

TnxTable::~TnxTable() {
  // An exception leaving a destructor would end the program, so a failed close is dropped and the
  // wipe below still runs.
  try {
    Close();
  } catch (...) {
  }
  nxWipeString(FPassword);
}

void TnxTable::SetTableName(std::string_view value) {
  if (value == FTableName) return;
  // A change of letter case names the same table.
  if (!SameFieldName(value, FTableName)) CheckInactive();
  // Compared before the assignment, which would make both names equal. Going from "orders" to
  // "Orders" stores the new spelling but sends no event.
  const bool sameTable = SameFieldName(value, FTableName);
  FTableName = std::string(value);
  if (!sameTable) DataEvent(dePropertyChange, 0);
}

void TnxTable::SetPassword(std::string_view value) {
  CheckInactive();
  nxWipeString(FPassword);
  FPassword = std::string(value);
  DataEvent(dePropertyChange, 0);
}

void TnxTable::SetReadOnly(bool value) {
  if (value == FReadOnly) return;
  CheckInactive();
  FReadOnly = value;
}

void TnxTable::SetExclusive(bool value) {
  if (value == FExclusive) return;
  CheckInactive();
  FExclusive = value;
}

void TnxTable::SetWriteOnly(bool value) {
  if (value == WriteOnly) return;
  CheckInactive();
  WriteOnly = value;
  SetReadsSuppressed(value);
}

bool TnxTable::IsFieldDefsStored() const {
  return StoreDefs && const_cast<TnxTable*>(this)->FieldDefs().Count() > 0;
}

bool TnxTable::IsIndexDefsStored() const {
  return StoreDefs && const_cast<TnxTable*>(this)->IndexDefs().Count() > 0;
}

bool TnxTable::GetCanModify() const {
  TnxDatabase* database = CursorComponent().Database();
  return Active() && !FReadOnly && !(database && database->ReadOnly());
}

TnxServerObjectPtr<TnxAbstractCursor> TnxTable::OpenEngineCursor() {
  for (;;) {
    TnxDatabase* database = Database();
    TnxAbstractCursor* opened = nullptr;
    const bool readOnly = FReadOnly || database->ReadOnly();
    const TnxResult code = database->EngineDatabase()->TableOpen(
        opened, FTableName, FPassword, readOnly ? nxomReadOnly : nxomReadWrite,
        FExclusive ? nxsmExclusive : nxsmShared, GetEffectiveTimeout(), false);
    TnxServerObjectPtr<TnxAbstractCursor> cursor(opened);
    if (code == 0 && cursor) {
      PrepareIndexForOpen(*cursor->GetTableDescriptor());
      return cursor;
    }
    // Once: the second answer of a read-only open is final.
    if ((code == DBIERR_READONLYDB || code == DBIERR_TABLEREADONLY) && !FReadOnly) {
      FReadOnly = true;
      continue;
    }
    // A zero code without a cursor also ends here, raised as DBIERR_INVALIDHNDL.
    RaiseCode(code != 0 ? code : DBIERR_INVALIDHNDL);
  }
}

void TnxTable::WithCursorComponentActive(const std::function<void()>& work) {
  TnxCursor& cursor = CursorComponent();
  const bool wasActive = cursor.IsActive();
  std::exception_ptr failure;
  try {
    cursor.Open();
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Closes only what this call opened. When the work has already failed, an error from this
    // close is dropped in favour of the first.
    if (!wasActive) cursor.Close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// False also covers an empty name, no possible connection and any exception on the way, so it does
// not prove that the table is missing.
bool TnxTable::Exists() const {
  if (Active()) return true;
  auto* self = const_cast<TnxTable*>(this);
  try {
    if (FTableName.empty()) return false;
    TnxDatabase* database = self->Database();
    if (!database || !database->CanConnect()) return false;
    bool exists = false;
    self->WithCursorComponentActive(
        [&] { exists = database->TableExists(FTableName, FPassword); });
    return exists;
  } catch (...) {
    return false;
  }
}

void TnxTable::EmptyTableClosed() {
  WithCursorComponentActive([this] { Database()->EmptyTableByName(FTableName, FPassword); });
}

void TnxTable::EmptyTable() {
  if (!Active()) {
    EmptyTableClosed();
    return;
  }
  CheckBrowseMode();
  Close();
  // The error is held back so that the reopen is still tried; if both fail, the caller gets the
  // one from the emptying.
  std::exception_ptr failure;
  try {
    EmptyTableClosed();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    Open();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace nx
