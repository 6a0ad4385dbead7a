// The server statement frame.
#include "nxsrServerEngine.h"

namespace nx {

TnxResult TnxServerStatement::Prepare(uint8_t kind, std::u16string_view text,
                                      TStream* messageStream) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs,
               [&] { return DoPrepare(kind, text, messageStream); });
}

TnxResult TnxServerStatement::Execute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                                      TStream* messageStream) {
  cursor = nullptr;
  // The failed result is freed inside the lock: a clean-up run by the last
  // Leave could free it first.
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    TnxResult result;
    try {
      result = DoExecute(cursor, cursorKind, messageStream);
    } catch (...) {
      nxFreeServerObject(std::exchange(cursor, nullptr));
      throw;
    }
    if (result != 0) nxFreeServerObject(std::exchange(cursor, nullptr));
    ReleaseKeptBlocks();
    return result;
  });
}

void TnxServerStatement::ReleaseKeptBlocks() noexcept {
  // A transaction left open may wait long for its next statement: the
  // blocks its readers kept would hold every image other sessions' commits
  // retire from them meanwhile. Kept again by the next read that needs one.
  // Not under another call of the session: its reads may still use them.
  if (!OutermostSessionCall()) return;
  TnxAbstractDatabase* database = Database();
  TnxServerTransContext* context =
      database ? TnxAbstractTransContext::AsServer(database->TransContext()) : nullptr;
  if (TnxServerTransaction* transaction = context ? context->Transaction() : nullptr)
    transaction->ReleaseKeptBlocks();
}

TnxResult TnxServerStatement::SetParams(TnxSqlParamList& paramList, TStream* stream) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoSetParams(paramList, stream); });
}

TnxResult TnxServerStatement::GetParams(TnxSqlParamList& paramList, TStream* stream) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoGetParams(paramList, stream); });
}

}  // namespace nx
