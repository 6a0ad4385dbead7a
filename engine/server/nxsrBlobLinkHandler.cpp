#include "nxsrBlobLinkHandler.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// A link names its target from the file: links that lead back to
// themselves (directly or through other tables) would nest reads without
// end. Sound data links a few levels at most.
constexpr int kMaxLinkDepth = 16;
thread_local int tLinkDepth = 0;

class TLinkDepth {
public:
  TLinkDepth() { ++tLinkDepth; }
  ~TLinkDepth() { --tLinkDepth; }
  TLinkDepth(const TLinkDepth&) = delete;
  TLinkDepth& operator=(const TLinkDepth&) = delete;
  bool TooDeep() const noexcept { return tLinkDepth > kMaxLinkDepth; }
};

TnxResult LinkLoop() {
  return EnxBaseException::ReturnThreadError(DBIERR_BLOBERROR,
                                             "BLOB links lead back to themselves");
}

}  // namespace

TnxBlobLinkHandler::TnxBlobLinkHandler(TnxServerDatabase* database)
    : TnxBaseBlobLinkHandler(database), FDatabase(database) {}

TnxBlobLinkHandler::~TnxBlobLinkHandler() { FreeCursors(); }

void TnxBlobLinkHandler::BeforeDestruction() {
  FreeCursors();
  TnxBaseBlobLinkHandler::BeforeDestruction();
}

void TnxBlobLinkHandler::FreeCursors() noexcept {
  std::vector<TnxServerTableCursor*> cursors;
  {
    std::lock_guard lock(FPadlock);
    for (auto& [name, kept] : FCursors) cursors.push_back(kept.Cursor);
    FCursors.clear();
  }
  for (auto it = cursors.rbegin(); it != cursors.rend(); ++it) {
    (*it)->TnxTableCursorLink::SetChangeCallback(nullptr, nullptr);
    nxFreeServerObject(*it);
  }
}

int32_t TnxBlobLinkHandler::CursorCount() {
  std::lock_guard lock(FPadlock);
  return int32_t(FCursors.size());
}

TnxResult TnxBlobLinkHandler::EnterCursor(const std::string& tableName, TKept*& kept) {
  kept = nullptr;
  {
    std::lock_guard lock(FPadlock);
    if (auto found = FCursors.find(tableName); found != FCursors.end()) {
      kept = &found->second;
      ++kept->Uses;
      return 0;
    }
  }
  TnxAbstractCursor* opened = nullptr;
  const TnxResult code = FDatabase->DoTableOpen(opened, tableName, {}, nxomReadOnly, nxsmShared,
                                                false, FDatabase->Timeout());
  if (code != 0) return code;
  auto* tableCursor = dynamic_cast<TnxServerTableCursor*>(opened);
  if (!tableCursor) {
    nxFreeServerObject(opened);
    return DBIERR_INVALIDHNDL;
  }
  // Set before the cursor is listed, outside our padlock: the table's close
  // test calls it under the table's cursor padlock, and it takes ours. Until
  // listed, it finds nothing to free.
  tableCursor->TnxTableCursorLink::SetChangeCallback(&TnxBlobLinkHandler::CursorChanged, this);
  {
    std::lock_guard lock(FPadlock);
    const auto [found, inserted] = FCursors.emplace(tableName, TKept{tableCursor});
    kept = &found->second;
    ++kept->Uses;
    if (inserted) return 0;
  }
  tableCursor->TnxTableCursorLink::SetChangeCallback(nullptr, nullptr);
  // Another read opened the table meanwhile.
  nxFreeServerObject(tableCursor);
  return 0;
}

void TnxBlobLinkHandler::LeaveCursor(TKept& kept) noexcept {
  std::lock_guard lock(FPadlock);
  --kept.Uses;
}

template <class TUse>
TnxResult TnxBlobLinkHandler::UseCursor(const std::string& tableName, TUse use) {
  TKept* kept = nullptr;
  if (const TnxResult code = EnterCursor(tableName, kept)) return code;
  struct TLeave {
    TnxBlobLinkHandler& Handler;
    TKept& Kept;
    ~TLeave() { Handler.LeaveCursor(Kept); }
  } leave{*this, *kept};
  return use(*kept->Cursor);
}

void TnxBlobLinkHandler::CursorChanged(TnxTableCursorLink& link, void* context) {
  auto* handler = static_cast<TnxBlobLinkHandler*>(context);
  TnxServerTableCursor* gone = nullptr;
  {
    std::lock_guard lock(handler->FPadlock);
    for (auto it = handler->FCursors.begin(); it != handler->FCursors.end(); ++it) {
      if (static_cast<TnxTableCursorLink*>(it->second.Cursor) != &link) continue;
      // A cursor a read is using stays, and the close is refused as for
      // any cursor in use; waiting for the read could wait for the table
      // padlock the asking thread holds.
      if (it->second.Uses > 0) return;
      gone = it->second.Cursor;
      handler->FCursors.erase(it);
      break;
    }
  }
  if (gone) nxFreeServerObject(gone);
}

TnxResult TnxBlobLinkHandler::ReadLinkedBlob(const std::string& tableName, uint64_t offset,
                                             TStream& stream, uint64_t count, TnxBlobNr linked) {
  if (offset > UINT32_MAX || count > UINT32_MAX)
    return EnxBaseException::ReturnThreadError(nxeBlobTooBig, "");
  TLinkDepth depth;
  if (depth.TooDeep()) return LinkLoop();
  return UseCursor(tableName, [&](TnxServerTableCursor& cursor) {
    return cursor.DoBlobRead(-1, linked, uint32_t(offset), uint32_t(count), stream, false);
  });
}

TnxResult TnxBlobLinkHandler::GetLinkedBlobLength(const std::string& tableName, uint64_t& length,
                                                  TnxBlobNr linked) {
  length = 0;
  TLinkDepth depth;
  if (depth.TooDeep()) return LinkLoop();
  return UseCursor(tableName, [&](TnxServerTableCursor& cursor) {
    uint32_t length32 = 0;
    const TnxResult code = cursor.DoBlobGetLength(-1, linked, length32, false);
    length = length32;
    return code;
  });
}

// ------------------------------------------------------------ the database's

TnxBaseBlobLinkHandler* TnxServerDatabase::BlobLinkHandler() {
  std::lock_guard lock(FBlobLinkPadlock);
  if (!FBlobLinkHandler) FBlobLinkHandler = nxCreateServerObject<TnxBlobLinkHandler>(this);
  return FBlobLinkHandler;
}

void TnxServerDatabase::FreeBlobLinkHandler() noexcept {
  TnxBaseBlobLinkHandler* handler;
  {
    std::lock_guard lock(FBlobLinkPadlock);
    handler = std::exchange(FBlobLinkHandler, nullptr);
  }
  nxFreeServerObject(handler);
}

}  // namespace nx
