// Server transactions and the transaction locks of root tables.
#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxseJournalEngine.h"
#include "nxsrFileManagement.h"
#include "nxsrFileSystem.h"
#include "nxsrServerEngine.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

void Remove(std::vector<TnxServerTransactionLevelTableLink*>& list,
            TnxServerTransactionLevelTableLink* link) {
  list.erase(std::remove(list.begin(), list.end(), link), list.end());
}

const char* Kind(bool exclusive) { return exclusive ? "exclusive" : "shared"; }

// The journals of a commit whose tables lie in several folders, one in
// each: a journal is replayed by the folder it lies in. Each table comes
// back whole; a death between the deletions of two of them can leave one
// folder's part of the commit in and another's taken back.
class TnxFolderJournals final : public TnxBaseJournalEngine {
public:
  struct TPart {
    TnxServerFolder* Folder;
    std::unique_ptr<TnxBaseJournalEngine> Journal;
  };

  void BeginJournal(TnxBaseTransaction& transaction) override {
    for (TPart& part : Parts) part.Journal->BeginJournal(transaction);
  }
  void JournalBlock(TnxReadOnlyBlock& block) override {
    const std::string folder = nxExtractFilePath(block.File.FileName);
    for (TPart& part : Parts)
      if (nxSameFileName(part.Folder->Path(), folder)) {
        part.Journal->JournalBlock(block);
        return;
      }
  }
  void EndJournal() override {
    for (TPart& part : Parts) part.Journal->EndJournal();
  }
  bool CopyImages(size_t blocks, size_t bytes) override {
    // Each part copies the images of its own folder's blocks only.
    bool all = true;
    for (TPart& part : Parts) all = part.Journal->CopyImages(blocks, bytes) && all;
    return all;
  }
  void Finish() override {
    for (TPart& part : Parts) part.Journal->Finish();
  }
  void Keep() override {
    for (TPart& part : Parts) part.Journal->Keep();
  }

  std::vector<TPart> Parts;
};

const char* Bit(bool value) { return value ? "1" : "0"; }

// Which table each waiting transaction waits for: the edges of the
// wait-for graph (a session may run several transactions, one a
// database). Its mutex is taken before any table's lock padlock and held
// through a whole cycle check, so that of two transactions closing a cycle
// the second one to wait finds it.
struct TLockWaits {
  std::mutex Mutex;
  std::unordered_map<const TnxBaseTransaction*, TnxServerRootTable*> WaitingFor;
};

TLockWaits& LockWaits() {
  static TLockWaits waits;
  return waits;
}

// Whether a transaction that Blocked waits for (directly or through the
// transactions they wait for) is Self. Called under the registry's mutex.
bool WaitsOnSelf(TLockWaits& waits, const TnxBaseTransaction* self,
                 const std::vector<const TnxBaseTransaction*>& blocked,
                 std::vector<const TnxBaseTransaction*>& seen, int depth) {
  if (depth > 32) return false;
  for (const TnxBaseTransaction* other : blocked) {
    if (other == self) return true;
    if (std::find(seen.begin(), seen.end(), other) != seen.end()) continue;
    seen.push_back(other);
    auto it = waits.WaitingFor.find(other);
    if (it == waits.WaitingFor.end()) continue;
    if (WaitsOnSelf(waits, self, it->second->BlockersOf(other), seen, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// --------------------------------------------------------------------- link

TnxServerTransactionLevelTableLink::TnxServerTransactionLevelTableLink(
    TnxBaseTransactionLevel& level, TnxLockFailureReason* failureReason,
    TnxServerTransactionLevelTableLink* convertFrom, bool exclusive, TnxServerRootTable& table)
    : Level(&level),
      Table(table),
      Exclusive(exclusive),
      ConvertFrom(convertFrom),
      FailureReason(failureReason),
      FAnswer(failureReason) {
  table.Join(*this);
}

InxTransactionSession* TnxServerTransactionLevelTableLink::OwningSession() const noexcept {
  return Level ? Level->Transaction.Session : nullptr;
}

void TnxServerTransactionLevelTableLink::SetState(uint8_t state) {
  {
    std::lock_guard lock(FEventMutex);
    FState = state;
  }
  FEvent.notify_all();
}

void TnxServerTransactionLevelTableLink::Poke() {
  {
    std::lock_guard lock(FEventMutex);
    FPoked = true;
  }
  FEvent.notify_all();
}

TnxResult TnxServerTransactionLevelTableLink::WaitForGrant(uint32_t timeoutMs) {
  auto pending = [&] {
    const uint8_t s = FState.load();
    return s == nxlsWaiting || s == nxlsUpgradePending;
  };
  const TnxBaseTransaction* const transaction = Level ? &Level->Transaction : nullptr;
  TLockWaits& waits = LockWaits();
  struct TWaitEdge {
    TLockWaits& Waits;
    const TnxBaseTransaction* Waiting;
    ~TWaitEdge() {
      if (!Waiting) return;
      std::lock_guard lock(Waits.Mutex);
      Waits.WaitingFor.erase(Waiting);
    }
  } edge{waits, nullptr};
  if (pending() && transaction) {
    std::lock_guard lock(waits.Mutex);
    waits.WaitingFor[transaction] = &Table;
    edge.Waiting = transaction;
    std::vector<const TnxBaseTransaction*> seen;
    if (WaitsOnSelf(waits, transaction, Table.BlockersOf(transaction), seen, 0)) {
      // Waiting would close a cycle: this request is refused instead.
      std::lock_guard tableLock(Table.LockPadlock);
      if (pending()) {
        Table.DescribeWait(*this);
        Table.Release(*this);
        FState = nxlsFailed;
        return DBIERR_DEADLOCK;
      }
    }
  }
  IClock& clock = nxEngineClock();
  const int64_t deadline = timeoutMs == nxInfinite ? 0 : clock.NowMs() + int64_t(timeoutMs);
  // Set while overtaken at the head of the queue: then no release wakes
  // this thread before the window's end (see Join).
  int64_t windowEnd = 0;
  while (pending()) {
    {
      std::unique_lock lock(FEventMutex);
      const auto woken = [&] { return !pending() || FPoked.load(); };
      const int64_t until =
          windowEnd == 0 ? deadline : deadline == 0 ? windowEnd : std::min(deadline, windowEnd);
      FBlocked = true;
      if (until == 0)
        FEvent.wait(lock, woken);
      else
        clock.WaitUntil(lock, FEvent, until, woken);
      FBlocked = false;
    }
    if (!pending()) break;
    const int64_t now = clock.NowMs();
    const bool windowOver = windowEnd != 0 && now >= windowEnd;
    if (!FPoked.load() && !windowOver) break;  // the statement's deadline
    if (deadline != 0 && now >= deadline && !FPoked.load()) break;
    // Told that the lock came free, or the window is over: taken now unless
    // a running session took it first, then waited for again.
    std::lock_guard lock(Table.LockPadlock);
    FPoked = false;
    windowEnd = 0;
    if (pending()) Table.ProcessQueue(this);
    if (pending()) windowEnd = Table.OvertakenUntil(*this);
  }
  // The event's mutex is not held here: the table's padlock comes first.
  if (pending()) {
    std::lock_guard lock(Table.LockPadlock);
    // Granted or failed just now, under the padlock: take that answer.
    if (pending()) {
      Table.DescribeWait(*this);
      Table.Release(*this);
      FState = nxlsFailed;
      return DBIERR_LOCKTIMEOUT;
    }
  }
  if (FState == nxlsGranted) return 0;
  return FAnswer && FAnswer->IsSameSession ? DBIERR_SESSIONLOCKCONFLICT : DBIERR_DEADLOCK;
}

// --------------------------------------------------------------- root table

uint8_t TnxServerRootTable::TryGrant(TnxServerTransactionLevelTableLink& link) {
  if (link.FailureReason) link.FailureReason->Clear();
  if (FGranted.empty()) return nxgrGrant;
  if (link.Exclusive) {
    if (FGranted.size() == 1 && FGranted.front() == link.ConvertFrom) return nxgrGrant;
    InxTransactionSession* session = link.OwningSession();
    if (!session) return nxgrWait;
    for (TnxServerTransactionLevelTableLink* granted : FGranted) {
      if (granted == link.ConvertFrom) continue;
      if (granted->OwningSession() == session) {
        DescribeLockConflict(link, granted);
        return nxgrFail;
      }
    }
    // A wait is described only when it fails (DescribeWait): most end in
    // a grant, and the text is made under the padlock every release takes.
    return nxgrWait;
  }
  if (FGranted.front()->Exclusive) return nxgrWait;
  return nxgrGrant;
}

void TnxServerRootTable::DescribeWait(TnxServerTransactionLevelTableLink& link) {
  if (!link.FailureReason) return;
  TnxServerTransactionLevelTableLink* blocker = nullptr;
  if (link.Exclusive) {
    // The last holder, as the wait began with.
    for (TnxServerTransactionLevelTableLink* granted : FGranted)
      if (granted != link.ConvertFrom && granted != &link) blocker = granted;
  } else if (!FGranted.empty() && FGranted.front()->Exclusive) {
    blocker = FGranted.front();
  }
  // Free, or not in the way: the request waits behind the queue's head.
  if (!blocker && FUpgradeSlot && FUpgradeSlot != &link) blocker = FUpgradeSlot;
  if (!blocker && !FWaiting.empty() && FWaiting.front() != &link) blocker = FWaiting.front();
  DescribeLockConflict(link, blocker);
}

void TnxServerRootTable::DescribeLockConflict(TnxServerTransactionLevelTableLink& link,
                                              TnxServerTransactionLevelTableLink* blocker) {
  TnxLockFailureReason* reason = std::exchange(link.FailureReason, nullptr);
  if (!reason) return;
  // Given up: the text is recorded once per request; the request keeps
  // the list for its answer.
  reason->Clear();
  const bool upgrade = link.ConvertFrom != nullptr;
  const std::string head =
      Format("The requested %s transaction lock%sfor table \"%s\" could not be granted",
             Kind(link.Exclusive), upgrade ? " upgrade " : " ", GetName());
  bool multiple = false;
  if (blocker) {
    auto it = std::find(FGranted.begin(), FGranted.end(), blocker);
    if (it != FGranted.end()) {
      auto other = [&](TnxServerTransactionLevelTableLink* n) { return n != link.ConvertFrom; };
      multiple = (it != FGranted.begin() && other(*std::prev(it))) ||
                 (std::next(it) != FGranted.end() && other(*std::next(it)));
    }
    std::string line = head + " due to ";
    line += multiple ? Format("multiple conflicting %s locks.", Kind(blocker->Exclusive))
                     : Format("a conflicting %s transaction lock.", Kind(blocker->Exclusive));
    line += nxErrorKeyValue("LockError.Type", "transaction");
    line += nxErrorKeyValue("LockError.RequestExclusive", Bit(link.Exclusive));
    line += nxErrorKeyValue("LockError.ConflictExclusive", Bit(blocker->Exclusive));
    line += nxErrorKeyValue("LockError.ConflictMultiple", Bit(multiple));
    reason->Add(line);
  } else {
    reason->Add(head + "." + nxErrorKeyValue("LockError.Type", "transaction") +
                nxErrorKeyValue("LockError.RequestExclusive", Bit(link.Exclusive)));
  }
  reason->Add("");
  InxTransactionSession* requesting = link.OwningSession();
  InxTransactionSession* other = blocker ? blocker->OwningSession() : nullptr;
  if (!other) {
    reason->Add("The conflict occured with an unknown session." +
                nxErrorKeyValue("LockError.UnknownSession", "1"));
  } else if (other == requesting) {
    reason->Add(nxErrorKeyValue("LockError.SameSession", "1"));
    reason->IsSameSession = true;
  } else {
    reason->Add(multiple ? "One of the conflicting Sessions is:"
                         : "The conflict occured with the following session:");
    other->GetSessionInfo(*reason);
  }
}

void TnxServerRootTable::Grant(TnxServerTransactionLevelTableLink& link, bool asked) {
  if (TnxServerTransactionLevelTableLink* old = link.ConvertFrom) {
    // The upgrade takes over from the shared link.
    Remove(FGranted, old);
    old->Replaced = true;
    old->ConvertTo = &link;
  }
  FGranted.push_back(&link);
  FWriterGrantedLast = link.Exclusive;
  if (asked)
    link.FState = nxlsGranted;
  else
    link.SetState(nxlsGranted);
}

void TnxServerRootTable::Join(TnxServerTransactionLevelTableLink& link) {
  std::lock_guard lock(LockPadlock);
  const TListsChange change{*this};
  const bool snapshot = link.Level && link.Level->Transaction.IsSnapshot();
  if (snapshot && link.ConvertFrom == nullptr) {
    // Snapshot readers take no lock.
    link.Snapshot = true;
    FGrantedSnapshot.push_back(&link);
    link.FState = nxlsGranted;
    return;
  }
  if (link.Exclusive && !link.ConvertFrom && !FUpgradeSlot && !FWaiting.empty() &&
      FGranted.empty() &&
      (FWaiting.front()->FBlocked.load() || FWaiting.front()->FPoked.load()) && HeadIsFresh()) {
    // The head, a writer, sleeps or has not run since it was woken: this
    // running writer takes the free lock, and the head waits on (see
    // kOvertakeWindowMs).
    Grant(link, true);
    return;
  }
  if (!link.ConvertFrom && (FUpgradeSlot || !FWaiting.empty()) && !HeldBySession(link)) {
    // Behind requests already waiting: a stream of new readers would
    // otherwise keep a writer waiting for ever. A session that holds the
    // table already is not queued behind a request that waits for it.
    FWaiting.push_back(&link);
    // A free lock left to an overtaken head goes to it now if this request
    // ends its window (a reader).
    if (FGranted.empty() && !FUpgradeSlot) ProcessQueue();
    return;
  }
  if (link.ConvertFrom) {
    link.FState = nxlsUpgradePending;
    if (FUpgradeSlot) {
      // Neither upgrader could ever be granted.
      if (link.FailureReason) {
        link.FailureReason->Clear();
        link.FailureReason = nullptr;
      }
      link.SetState(nxlsFailed);
      return;
    }
  }
  switch (TryGrant(link)) {
    case nxgrGrant:
      Grant(link, true);
      break;
    case nxgrWait:
      if (link.ConvertFrom)
        FUpgradeSlot = &link;
      else
        FWaiting.push_back(&link);
      break;
    default:
      link.SetState(nxlsFailed);
  }
}

std::vector<const TnxBaseTransaction*> TnxServerRootTable::BlockersOf(
    const TnxBaseTransaction* transaction) {
  std::lock_guard lock(LockPadlock);
  std::vector<const TnxBaseTransaction*> blockers;
  auto owner = [](TnxServerTransactionLevelTableLink* link) -> const TnxBaseTransaction* {
    return link->Level ? &link->Level->Transaction : nullptr;
  };
  auto add = [&](TnxServerTransactionLevelTableLink* link) {
    const TnxBaseTransaction* other = owner(link);
    if (other && other != transaction &&
        std::find(blockers.begin(), blockers.end(), other) == blockers.end())
      blockers.push_back(other);
  };
  // A transaction whose request here was answered meanwhile (its wait
  // not yet left) waits for nobody.
  const bool upgrading = FUpgradeSlot && owner(FUpgradeSlot) == transaction;
  const auto queued = std::find_if(FWaiting.begin(), FWaiting.end(),
                                   [&](auto* waiting) { return owner(waiting) == transaction; });
  if (!upgrading && queued == FWaiting.end()) return blockers;
  for (TnxServerTransactionLevelTableLink* granted : FGranted) add(granted);
  // An upgrade is served before the queue.
  if (upgrading) return blockers;
  if (FUpgradeSlot) add(FUpgradeSlot);
  if (!(*queued)->Exclusive) {
    // A reader goes at a writer's release; while readers read, after the
    // next writer.
    if (!FWriterGrantedLast) {
      const auto writer = std::find_if(FWaiting.begin(), queued,
                                       [](auto* waiting) { return waiting->Exclusive; });
      if (writer != queued) add(*writer);
    }
    return blockers;
  }
  // A writer after those ahead of it, and after the readers behind it that
  // go at a writer's release.
  for (auto it = FWaiting.begin(); it != queued; ++it) add(*it);
  if (FWriterGrantedLast)
    for (auto it = std::next(queued); it != FWaiting.end(); ++it)
      if (!(*it)->Exclusive) add(*it);
  return blockers;
}

bool TnxServerRootTable::HeldBySession(const TnxServerTransactionLevelTableLink& link) const {
  InxTransactionSession* session = link.OwningSession();
  return session && std::any_of(FGranted.begin(), FGranted.end(), [&](auto* granted) {
           return granted->OwningSession() == session;
         });
}

bool TnxServerRootTable::HeadIsFresh() {
  // Only writers wait: a queued read goes at the next release.
  const auto writer = [](const TnxServerTransactionLevelTableLink* waiting) {
    return waiting->Exclusive;
  };
  if (!std::all_of(FWaiting.begin(), FWaiting.end(), writer)) return false;
  const int64_t now = nxEngineClock().NowMs();
  if (FWaiting.front() != FHeadLink) {
    FHeadLink = FWaiting.front();
    FHeadSinceMs = now;
    FHeadPoked = false;
  }
  return now - FHeadSinceMs < kOvertakeWindowMs;
}

int64_t TnxServerRootTable::OvertakenUntil(const TnxServerTransactionLevelTableLink& link) {
  std::lock_guard lock(LockPadlock);
  if (FWaiting.empty() || FWaiting.front() != &link || !HeadIsFresh()) return 0;
  return FHeadSinceMs + kOvertakeWindowMs;
}

void TnxServerRootTable::Unlist(TnxServerTransactionLevelTableLink& link) {
  if (FHeadLink == &link) FHeadLink = nullptr;
  Remove(FWaiting, &link);
  Remove(FGranted, &link);
  Remove(FGrantedSnapshot, &link);
  if (FUpgradeSlot == &link) FUpgradeSlot = nullptr;
}

void TnxServerRootTable::Release(TnxServerTransactionLevelTableLink& link) {
  std::lock_guard lock(LockPadlock);
  Unlist(link);
  // Notes the lists' change for SharedLockFree too.
  ProcessQueue();
}

void TnxServerRootTable::Relink(TnxServerTransactionLevelTableLink& link) {
  std::lock_guard lock(LockPadlock);
  const TListsChange change{*this};
  link.Replaced = false;
  link.ConvertTo = nullptr;
  if (std::find(FGranted.begin(), FGranted.end(), &link) == FGranted.end())
    FGranted.push_back(&link);
}

void TnxServerRootTable::ProcessQueue(TnxServerTransactionLevelTableLink* woken) {
  std::lock_guard lock(LockPadlock);
  const TListsChange change{*this};
  if (TnxServerTransactionLevelTableLink* up = FUpgradeSlot) {
    const uint8_t answer = TryGrant(*up);
    if (answer == nxgrWait) return;
    FUpgradeSlot = nullptr;
    if (answer == nxgrGrant)
      Grant(*up);
    else
      up->SetState(nxlsFailed);
    // New requests queued behind the upgrade: after a failed one they may
    // be granted now.
  }
  if (FGranted.empty() && FWriterGrantedLast) {
    // A writer's turn ended: the readers waiting read together now.
    bool granted = false;
    for (size_t i = 0; i < FWaiting.size();) {
      TnxServerTransactionLevelTableLink* reader = FWaiting[i];
      if (reader->Exclusive || TryGrant(*reader) != nxgrGrant) {
        ++i;
        continue;
      }
      FWaiting.erase(FWaiting.begin() + ptrdiff_t(i));
      Grant(*reader);
      granted = true;
    }
    if (granted) return;
  }
  while (!FWaiting.empty()) {
    TnxServerTransactionLevelTableLink* first = FWaiting.front();
    const uint8_t answer = TryGrant(*first);
    if (answer == nxgrWait) return;
    if (answer == nxgrGrant && first != woken && first->FBlocked.load() && FGranted.empty() &&
        HeadIsFresh()) {
      // Free: the sleeping writer at the head takes it when it runs, unless
      // a running writer asks first. Woken once: overtaken, it wakes at its
      // window's end by itself.
      if (!FHeadPoked) {
        FHeadPoked = true;
        first->Poke();
      }
      return;
    }
    FWaiting.erase(FWaiting.begin());
    if (answer == nxgrGrant)
      Grant(*first);
    else
      first->SetState(nxlsFailed);
  }
}

void TnxServerRootTable::EnterCommit() {
  FCommitPadlock.lock();
  FCommitPortal.BeginWrite();
}

void TnxServerRootTable::EndCommit(TnxBaseTransaction* transaction) {
  try {
    ReleaseTransactionLocks(transaction);
  } catch (...) {
    FCommitPortal.EndWrite();
    throw;
  }
  FCommitPortal.EndWrite();
}

void TnxServerRootTable::LeaveCommit() { FCommitPadlock.unlock(); }

void TnxServerRootTable::NoteSharedLockFree() noexcept {
  const bool free = !FUpgradeSlot && FWaiting.empty() &&
                    std::none_of(FGranted.begin(), FGranted.end(),
                                 [](const TnxServerTransactionLevelTableLink* granted) {
                                   return granted->Exclusive;
                                 });
  FSharedLockFree.store(free, std::memory_order_release);
}

size_t TnxServerRootTable::GrantedCount() {
  std::lock_guard lock(LockPadlock);
  return FGranted.size();
}

size_t TnxServerRootTable::WaitingCount() {
  std::lock_guard lock(LockPadlock);
  return FWaiting.size() + (FUpgradeSlot ? 1 : 0);
}

// -------------------------------------------------------------- transaction

TnxServerTransaction::TnxServerTransaction(TnxBufferManager& bufferManager, bool snapshot,
                                           InxTransactionSession* session)
    : TnxBaseTransaction(bufferManager, snapshot, session) {}

TnxServerTransaction::~TnxServerTransaction() {
  if (!FFinished && CurrentLevel) {
    try {
      while (IsNested()) Rollback();
      Rollback();
    } catch (...) {
    }
  }
}

std::vector<TnxTableLinkPtr>& TnxServerTransaction::LevelLinks(
    const TnxBaseTransactionLevel& level) {
  const size_t n = size_t(level.LevelNumber);
  if (n == 0) return FOuterLinks;
  if (FInnerLinks.size() < n) FInnerLinks.resize(n);
  return FInnerLinks[n - 1];
}

TnxServerTransactionLevelTableLink& TnxServerTransaction::AddLink(
    TnxServerRootTable& table, bool exclusive, TnxLockFailureReason* failureReason,
    TnxServerTransactionLevelTableLink* convertFrom) {
  TnxBaseTransactionLevel& level = *CurrentLevel;
  auto& links = LevelLinks(level);
  // What a cursor found and marked in the links before has not seen this one.
  ++FLinkChanges;
  links.push_back(std::make_unique<TnxServerTransactionLevelTableLink>(
      level, failureReason, convertFrom, exclusive, table));
  return *links.back();
}

void TnxServerTransaction::AddUndo(std::unique_ptr<TnxTransactionUndo> undo) {
  const size_t n = size_t(CurrentLevel->LevelNumber);
  if (FLevelUndos.size() <= n) FLevelUndos.resize(n + 1);
  FLevelUndos[n].push_back(std::move(undo));
}

void TnxServerTransaction::UndoLevel(const TnxBaseTransactionLevel& level) noexcept {
  const size_t n = size_t(level.LevelNumber);
  if (FLevelUndos.size() <= n) return;
  auto undos = std::move(FLevelUndos[n]);
  FLevelUndos[n].clear();
  for (auto it = undos.rbegin(); it != undos.rend(); ++it) (*it)->Undo();
}

bool TnxServerTransaction::Reaches(const TnxServerTransactionLevelTableLink& link) noexcept {
  // A replaced link's table may be gone (a private temporary table lets go
  // of its links when it closes); a failed one is in none of its table's
  // lists, so nothing kept that table open for it.
  return !link.Replaced && link.State() != nxlsFailed;
}

bool TnxServerTransaction::HoldsExclusive(const TnxBaseTransactionLevel* level,
                                          const TnxServerRootTable& table) {
  for (; level; level = level->Enclosing)
    for (const TnxTableLinkPtr& link : LevelLinks(*level))
      if (&link->Table == &table && !link->Replaced && link->Exclusive &&
          link->State() == nxlsGranted)
        return true;
  return false;
}

void TnxServerTransaction::EndTable(TnxServerTransactionLevelTableLink& link) {
  link.Table.ReleaseTransactionLocks(this);
  // Only under its write lock is the table's storage this transaction's to
  // touch.
  if (link.Exclusive && link.State() == nxlsGranted) link.Table.EndTransaction(this);
}

void TnxServerTransaction::ReleaseLevel(TnxBaseTransactionLevel& level) {
  ++FLinkChanges;
  auto& links = LevelLinks(level);
  // Newest first: an upgrade goes before the shared link it replaced.
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    TnxServerTransactionLevelTableLink& link = **it;
    if (Reaches(link)) {
      // A table this transaction no longer writes holds none of its
      // changes: its binding goes with the level that made them.
      if (!HoldsExclusive(level.Enclosing, link.Table)) EndTable(link);
      link.Table.Release(link);
    }
    if (link.ConvertFrom && link.ConvertFrom->Level != &level && link.State() == nxlsGranted)
      link.ConvertFrom->Table.Relink(*link.ConvertFrom);
  }
  links.clear();
}

TnxResult TnxServerTransaction::CheckedCommit() {
  if (IsCurrentLevelInUse()) return DBIERR_REENTERED;
  if (const int32_t error = GetCommitError()) return error;
  Commit();
  return 0;
}

void TnxServerTransaction::Commit() {
  TnxBaseTransactionLevel& level = *CurrentLevel;
  auto& links = LevelLinks(level);
  if (IsNested()) {
    if (level.ExtraNesting > 0) {
      level.DecNestingCount();
      return;
    }
    ++FLinkChanges;
    TnxBaseTransactionLevel& parent = *level.Enclosing;
    auto& parentLinks = LevelLinks(parent);
    BufferManager.CommitTransaction(this, nullptr, false);
    const size_t n = size_t(level.LevelNumber);
    if (n < FLevelUndos.size() && !FLevelUndos[n].empty()) {
      auto undos = std::move(FLevelUndos[n]);
      FLevelUndos[n].clear();
      const size_t p = size_t(parent.LevelNumber);
      if (FLevelUndos.size() <= p) FLevelUndos.resize(p + 1);
      for (auto& undo : undos) FLevelUndos[p].push_back(std::move(undo));
    }
    for (TnxTableLinkPtr& link : links) {
      {
        // Another session's grant reads the owner of a listed link through
        // its level, under the table's lock padlock; this level is freed
        // next. A link out of the lists may have outlived its table.
        std::unique_lock<TnxPadlock> lock;
        if (Reaches(*link)) lock = std::unique_lock(link->Table.LockPadlock);
        link->Level = &parent;
      }
      TnxServerTransactionLevelTableLink* old = link->ConvertFrom;
      if (old && old->Level == &parent && old->Replaced) {
        link->ConvertFrom = nullptr;
        std::erase_if(parentLinks, [&](const TnxTableLinkPtr& p) { return p.get() == old; });
      }
      parentLinks.push_back(std::move(link));
    }
    links.clear();
    EndLevel();
    return;
  }
  // Unchanged tables let go at once; changed ones keep their lock and
  // their commit lock until their blocks are committed and flushed.
  ++FLinkChanges;
  std::vector<TnxServerTransactionLevelTableLink*> held;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    TnxServerTransactionLevelTableLink& link = **it;
    if (!Reaches(link)) continue;
    if (link.Exclusive && link.Changed && link.State() == nxlsGranted) {
      held.push_back(&link);
    } else {
      EndTable(link);
      link.Table.Release(link);
    }
  }
  // Every commit takes its tables' commit padlocks in one order: two
  // transactions never both hold one table exclusively, yet padlocks taken
  // in join order could be taken in opposite orders by two commits.
  std::sort(held.begin(), held.end(),
            [](const TnxServerTransactionLevelTableLink* a,
               const TnxServerTransactionLevelTableLink* b) {
              return std::less<const TnxServerRootTable*>()(&a->Table, &b->Table);
            });
  for (TnxServerTransactionLevelTableLink* link : held) link->Table.EnterCommit();
  auto releaseHeld = [&] {
    for (TnxServerTransactionLevelTableLink* link : held) {
      link->Table.EndTransaction(this);
      link->Table.EndCommit(this);
      link->Table.Release(*link);
      link->Table.LeaveCommit();
    }
    links.clear();
    FFinished = true;
  };
  std::vector<std::pair<TnxServerFolder*, std::string>> journals;
  try {
    // A commit of temporary tables alone has nothing to take back after a
    // crash: no journal is made for it.
    if (!Journal && TnxBufferManager::CommitTouchesDisk(*this)) Journal = JournalForCommit(held);
    if (const auto* parts = dynamic_cast<const TnxFolderJournals*>(Journal.get())) {
      for (const TnxFolderJournals::TPart& part : parts->Parts)
        if (const auto* journal = dynamic_cast<const Tnx1xJournalEngine*>(part.Journal.get()))
          journals.emplace_back(part.Folder, journal->FileName());
    } else if (const auto* journal = dynamic_cast<const Tnx1xJournalEngine*>(Journal.get())) {
      journals.emplace_back(nullptr, journal->FileName());
    }
    // The tables are written outside the buffer manager's padlock: the
    // changed ones stay held until then, and readers of the cache (of these
    // tables through a snapshot, of any other) need not wait for the disk.
    TnxFlushList flush;
    BufferManager.CommitTransaction(this, &flush, false);
    flush.FlushFiles(false);
  } catch (...) {
    for (const auto& [folder, path] : journals) KeepFailedJournal(folder, path, held);
    // The tables are still held: their in-memory state follows the storage
    // back before anyone else sees it.
    UndoLevel(level);
    releaseHeld();
    throw;
  }
  FLevelUndos.clear();
  releaseHeld();
}

void TnxServerTransaction::KeepFailedJournal(
    TnxServerFolder* only, const std::string& path,
    const std::vector<TnxServerTransactionLevelTableLink*>& changed) noexcept {
  if (path.empty()) return;
  try {
    // Only a commit that failed writing the tables keeps its journal.
    TnxFileStat st;
    if (nxFileSystem().Stat(path, st) != 0) return;
    TnxServerFolder* folder = nullptr;
    std::vector<std::string> tables;
    for (const TnxServerTransactionLevelTableLink* link : changed) {
      if (!link->Table.Folder() || (only && link->Table.Folder() != only)) continue;
      folder = link->Table.Folder();
      tables.push_back(link->Table.FileBaseName());
    }
    if (folder) folder->KeepJournal(path, std::move(tables));
  } catch (...) {
    // Then only the next start of the folder applies it.
  }
}

std::unique_ptr<TnxBaseJournalEngine> TnxServerTransaction::JournalForCommit(
    const std::vector<TnxServerTransactionLevelTableLink*>& changed) const {
  std::vector<TnxServerFolder*> folders;
  bool wanted = FailSafe;
  for (const TnxServerTransactionLevelTableLink* link : changed) {
    TnxServerFolder* own = link->Table.Folder();
    if (!own) continue;
    if (std::find(folders.begin(), folders.end(), own) == folders.end()) folders.push_back(own);
    wanted = wanted || own->FailSafe();
  }
  // Every commit on disk keeps one: a process that dies while the tables
  // are written must not leave them half old, half new. Only a fail-safe
  // commit pays for the syncs that also order it before a power cut.
  auto journalOf = [&](TnxServerFolder& folder) {
    std::unique_ptr<TnxBaseJournalEngine> journal =
        folder.TransactionMgr().CreateJournal(TransactionNumber);
    if (journal) journal->SetDurable(wanted);
    return journal;
  };
  if (folders.size() <= 1) return folders.empty() ? nullptr : journalOf(*folders[0]);
  auto parts = std::make_unique<TnxFolderJournals>();
  parts->SetDurable(wanted);
  for (TnxServerFolder* folder : folders)
    if (auto journal = journalOf(*folder)) parts->Parts.push_back({folder, std::move(journal)});
  return parts;
}

void TnxServerTransaction::Rollback() {
  TnxBaseTransactionLevel& level = *CurrentLevel;
  const bool nested = IsNested();
  if (nested && level.ExtraNesting > 0) {
    level.DecNestingCount();
    return;
  }
  struct TUndo {
    TnxServerTransaction& Transaction;
    TnxBaseTransactionLevel& Level;
    ~TUndo() { Transaction.UndoLevel(Level); }
  };
  {
    // After the storage went back, while the level still holds its tables.
    TUndo undo{*this, level};
    BufferManager.RollbackTransaction(this);
  }
  ReleaseLevel(level);
  if (nested)
    EndLevel();
  else
    FFinished = true;
}

}  // namespace nx
