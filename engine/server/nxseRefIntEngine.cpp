/*
 * Enforces references between tables when records are inserted, modified or deleted. The table's
 * engine passes a notification to its references; a reference turns the record into a key of the
 * target index, sets the target cursor to that one key and runs its actions, which look for,
 * delete or rewrite the records in range. The target cursor is opened on first need and kept; a
 * padlock guards its pointer and the use count that stops a table change from taking it away
 * mid-notification. The engines are created by class name from descriptors, so the registration at
 * the end must run first.
 */
#include "nxseRefIntEngine.h"

#include <mutex>
#include <utility>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDefaultValueEngine.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// How deep referential actions run on this thread right now.
thread_local int32_t tNesting = 0;

// Counts one running notification of this thread. The destructor takes the level back on every way
// out, exceptions included; a missed decrement would shrink the allowed depth for the rest of the
// thread's life.
struct TNestingLevel {
  TNestingLevel() noexcept { ++tNesting; }
  ~TNestingLevel() { --tNesting; }
  TNestingLevel(const TNestingLevel&) = delete;
  TNestingLevel& operator=(const TNestingLevel&) = delete;
  // The count already includes this level, so exactly nxMaxRefIntegrityNesting levels may run and
  // the next one is refused.
  bool TooDeep() const noexcept { return tNesting > nxMaxRefIntegrityNesting; }
};

// The word picks the kind of engine and the descriptor's class name, mapped by nxEngineClassName,
// picks the class. The descriptor goes last in the constructor call, after the parent passed in
// args.
template <class TFamily, class TDescriptor, class... TArgs>
std::unique_ptr<TFamily> CreateEngineFor(std::string_view word, const TDescriptor& descriptor,
                                         TArgs&&... args) {
  const auto& cls =
      nxGetRegisteredClass<TFamily>(word, nxEngineClassName(descriptor.ClassName()));
  return cls.Create(std::forward<TArgs>(args)..., descriptor);
}

// The record an argument of the notification points at; nil when it is
// missing or of another kind.
const void* ArgRecord(TnxExtenderArgs args, size_t index) noexcept {
  if (index >= args.size()) return nullptr;
  const auto* pointer = std::get_if<void*>(&args[index]);
  return pointer ? *pointer : nullptr;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// The action's code with its own text as the thread's last error.
TnxResult Refuse(TnxResult code) {
  return EnxBaseException::ReturnThreadError(code, nxErrorCodeToText(code));
}

// Holds the target cursor engine in use for one notification.
class TUse {
public:
  // While the count is above zero, TableChanged leaves the cursor alone, so the notification can
  // go on using it. CursorGoing does not ask the count.
  explicit TUse(TnxBaseTargetCursorEngine& engine) : FEngine(engine) { engine.BeginUse(); }
  ~TUse() { FEngine.EndUse(); }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;

private:
  TnxBaseTargetCursorEngine& FEngine;
};

}  // namespace

// ------------------------------------------------------------ the table's

TnxRefIntegrityEngine::TnxRefIntegrityEngine(const TnxRefIntegrityDescriptor& descriptor,
                                             TnxAbstractCursor* cursor)
    : TnxBaseRefIntegrityEngine(descriptor, cursor) {
  // While it is constructed, a reference reports its action codes to this engine through
  // AddActionCode, so by the end of the loop the codes of all references are known.
  for (int32_t i = 0; i < descriptor.ReferenceCount(); ++i)
    FReferences.push_back(CreateEngineFor<TnxReferenceEngine>(
        nxReferenceEngineWord, descriptor.Reference(i), *this));
}

TnxRefIntegrityEngine::~TnxRefIntegrityEngine() = default;

// Most notifications end at the second test, without visiting a reference. Otherwise the
// references run from last to first, and the first error code stops the walk and becomes the
// result.
TnxResult TnxRefIntegrityEngine::Notify(uint8_t action, bool before, TnxExtenderArgs args) {
  if (action >= FActions[0].size()) return 0;
  if (!FActions[before ? nxPhaseBefore : nxPhaseAfter].test(action)) return 0;
  for (auto it = FReferences.rbegin(); it != FReferences.rend(); ++it)
    if (const TnxResult code = (*it)->Notify(action, before, args)) return code;
  return 0;
}

// ------------------------------------------------------------ references

TnxClassRegistry* TnxReferenceEngine::GetClassRegistry() noexcept {
  // A local static is built on the first call, so classes can be registered without depending on
  // the initialization order of other globals.
  static TnxClassRegistry registry;
  return &registry;
}

TnxReferenceEngine::TnxReferenceEngine(TnxRefIntegrityEngine& parent,
                                       const TnxReferenceDescriptor& descriptor)
    : FParent(&parent), FDescriptor(&descriptor) {
  // This creates the engine that manages the target cursor, not the cursor itself: the target
  // table is opened by the first GetCursor.
  FTargetCursor = CreateEngineFor<TnxBaseTargetCursorEngine>(nxTargetCursorEngineWord,
                                                             descriptor.TargetCursor(), *this);
  for (int32_t i = 0; i < descriptor.SourceCount(); ++i)
    FSources.push_back(
        CreateEngineFor<TnxBaseSourceEngine>(nxSourceEngineWord, descriptor.Source(i), *this));
  for (int32_t i = 0; i < descriptor.ActionCount(); ++i)
    FActions.push_back(
        CreateEngineFor<TnxBaseActionEngine>(nxActionEngineWord, descriptor.Action(i), *this));
  // Not virtual here: the engine is not complete yet.
  TnxReferenceEngine::RegisterActions();
}

TnxReferenceEngine::~TnxReferenceEngine() {
  // The cursor goes first: its last notifications may still reach us.
  FTargetCursor.reset();
}

// One set serves both phases. That works because the getters of the actions below assign the whole
// set; a getter that only added bits would carry the before codes into the after list.
void TnxReferenceEngine::RegisterActions() {
  for (const auto& engine : FActions) {
    TnxActionSet codes;
    engine->GetBeforeActions(codes);
    AddActionEngine(*engine, FLists[nxPhaseBefore], codes, nxPhaseBefore);
    engine->GetAfterActions(codes);
    AddActionEngine(*engine, FLists[nxPhaseAfter], codes, nxPhaseAfter);
  }
}

// The lists hold plain pointers to engines owned by FActions. An engine is entered once per code,
// in descriptor order, and Notify runs them in that order; the first one decides which record the
// first range is built from.
void TnxReferenceEngine::AddActionEngine(TnxBaseActionEngine& engine, TActionLists& lists,
                                         const TnxActionSet& codes, int phase) {
  for (size_t code = 0; code < codes.size(); ++code) {
    if (!codes.test(code)) continue;
    FParent->AddActionCode(phase, int(code));
    lists[code].push_back(&engine);
  }
}

// Binds the reference to the open target table: field layout, buffers, index key and sources.
// FPrepared is set last, so a throw on the way makes the next call start over instead of working
// with half the data.
void TnxReferenceEngine::Prepare() {
  if (FPrepared) return;
  TnxAbstractCursor& cursor = FTargetCursor->GetCursor();
  TnxBaseTableDescriptor* table = cursor.GetTableDescriptor();
  if (!table) throw TException::CreateByCode(DBIERR_INVALIDHNDL);
  FTargetFields = &table->FieldsDescriptor();
  FTargetRecordLength = FTargetFields->GetRecordLength();
  // Two keys in the target's record layout are needed at once only by KeysDiffer; the other
  // methods work in buffer 0.
  for (auto& buffer : FTargetRecords) buffer.assign(size_t(FTargetRecordLength), 0);
  TnxMainIndicesDescriptor* indices = table->IndicesDescriptor();
  TnxIndexDescriptor* index = indices ? indices->GetIndexByName(FDescriptor->TargetIndex()) : nullptr;
  if (!index) throw TException::CreateByCode(DBIERR_NOSUCHINDEX);
  auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index->KeyDescriptor());
  if (!key) throw TException::CreateByCodeMsg(DBIERR_INVALIDIDXDESC, "A composite index is required");
  // The index may have more key fields than the reference has sources, never fewer. Two sources
  // can use the first two fields of a three-field index, while three sources on a two-field index
  // are refused.
  if (key->GetKeyFieldCount() < SourceCount())
    throw TException::CreateByCodeMsg(
        DBIERR_INVALIDDESC, "The reference descriptor has more fields than the target index.");
  // Source i is tied to key field i, so the sources must be listed in the order of the index's key
  // fields.
  for (int32_t i = 0; i < SourceCount(); ++i)
    FSources[size_t(i)]->Prepare(key->GetKeyField(i).FieldNumber(), cursor);
  FTargetKey = key;
  // Null for a cursor of another class; OnTarget then uses the public methods.
  FDirect = dynamic_cast<TnxServerTableCursor*>(&cursor);
  FPrepared = true;
}

// The pointers kept by Prepare lead into the target cursor's table and must not outlive that
// cursor. Swapping with an empty vector also gives the memory back, which clear() need not do.
void TnxReferenceEngine::Unprepare() noexcept {
  for (auto& buffer : FTargetRecords) std::vector<uint8_t>().swap(buffer);
  FTargetKey = nullptr;
  FDirect = nullptr;
  FTargetFields = nullptr;
  FPrepared = false;
}

TnxAbstractCursor& TnxReferenceEngine::TargetCursor() {
  Prepare();
  return FTargetCursor->GetCursor();
}

// Runs one operation in one of two forms: on a TnxServerTableCursor through its Do methods, with
// an exception turned into a code by HandleException, or on another cursor through its public
// methods. Opening and preparing happen outside the try, so their failures leave as exceptions
// even though the method returns a code.
template <class TDirect, class TPublic>
TnxResult TnxReferenceEngine::OnTarget(TDirect&& direct, TPublic&& pub) {
  TnxAbstractCursor& cursor = TargetCursor();
  if (!FDirect) return pub(cursor);
  try {
    return direct(*FDirect);
  } catch (...) {
    return FDirect->HandleException();
  }
}

// Writes the record's source values into the target's key fields. A null in a source with
// SkipOnNull ends the loop at once, so the buffer is an incomplete key whenever skipped is true.
// nullFound is only ever set here; the caller clears it first.
void TnxReferenceEngine::FillTargetKey(int index, const void* record, bool& nullFound,
                                       bool& skipped) {
  for (const auto& source : FSources) {
    bool isNull = false;
    if (const TnxResult code = source->CopyToTarget(0, TargetRecord(index), isNull, record))
      throw TException::CreateByCode(code);
    if (!isNull) continue;
    if (source->Descriptor().SkipOnNull()) {
      skipped = true;
      return;
    }
    nullFound = true;
  }
}

// Narrows the target cursor to the records with this record's key. False means that a null source
// skips the reference; no new range has been set then. With two sources holding 7 and "A", both
// ends are (7, "A"), and on a three-field index the third field stays open.
bool TnxReferenceEngine::SetRangeFor(const void* record, bool& nullFound) {
  Prepare();
  nullFound = false;
  // Clears what an earlier key or a record read into this buffer left behind.
  FTargetFields->InitRecord(TargetRecord(0));
  bool skipped = false;
  FillTargetKey(0, record, nullFound, skipped);
  if (skipped) return false;
  // Both ends are the same key.
  const int32_t n = SourceCount();
  const void* key = TargetRecord(0);
  const TnxResult code = OnTarget(
      [&](TnxServerTableCursor& cursor) {
        TnxResult result;
        try {
          result = cursor.DoRangeSet(n, 0, false, key, true, n, 0, false, key, true);
        } catch (...) {
          // A range that failed halfway is taken off again, on an exception as well as on an error
          // code, so that the cursor is not left restricted to it.
          cursor.DoRangeReset();
          throw;
        }
        if (result != 0) cursor.DoRangeReset();
        return result;
      },
      [&](TnxAbstractCursor& cursor) {
        return cursor.RangeSet(n, 0, false, key, true, n, 0, false, key, true);
      });
  if (code != 0) throw TException::CreateByCode(code);
  return true;
}

// Both records are converted to the target's layout and compared by the target index's own key
// rules. A change that the index does not tell apart therefore counts as no change, and Notify
// skips the reference.
bool TnxReferenceEngine::KeysDiffer(const void* record1, const void* record2) {
  TnxAbstractCursor& cursor = TargetCursor();
  FTargetFields->InitRecord(TargetRecord(0));
  FTargetFields->InitRecord(TargetRecord(1));
  // Every source is copied: the keys compare whole, nulls included.
  for (const auto& source : FSources) {
    bool isNull = false;
    if (const TnxResult code = source->CopyToTarget(0, TargetRecord(0), isNull, record1))
      throw TException::CreateByCode(code);
    if (const TnxResult code = source->CopyToTarget(0, TargetRecord(1), isNull, record2))
      throw TException::CreateByCode(code);
  }
  // Zero from the comparison means equal keys; its sign is of no interest here.
  int32_t result = 0;
  const int32_t n = SourceCount();
  const TnxResult code = OnTarget(
      [&](TnxServerTableCursor& direct) {
        return direct.DoCompareKeys(TargetRecord(0), TargetRecord(1), false, false, n, 0, result);
      },
      [&](TnxAbstractCursor&) {
        return cursor.CompareKeys(n, 0, false, TargetRecord(0), false, TargetRecord(1), result);
      });
  if (code != 0) throw TException::CreateByCode(code);
  return result != 0;
}

// Picks the argument whose key is looked up: 1 for an insert, 0 for a delete. After a modify,
// argument 0 is the new record and 1 the old one. If the key went from 5 to 9, a cascade looks for
// 5, where the dependents still are, while the required-target check looks for 9.
const void* TnxReferenceEngine::RangeRecord(uint8_t action, bool before, TnxExtenderArgs args,
                                            bool usesNew, TnxResult& code) {
  code = 0;
  const void* record = nullptr;
  switch (action) {
    case nxeaRecordInsert:
      record = ArgRecord(args, 1);
      break;
    case nxeaRecordDelete:
      record = ArgRecord(args, 0);
      break;
    case nxeaRecordModify:
      record = before || usesNew ? ArgRecord(args, 0) : ArgRecord(args, 1);
      break;
    default:
      code = DBIERR_NOTSUPPORTED;
      return nullptr;
  }
  // A missing argument, or one that is not a pointer, ends up here as null and is reported instead
  // of being read.
  if (!record) code = DBIERR_INVALIDPARAM;
  return record;
}

// Runs the actions listed for this code and phase. The order matters: the use must be held before
// anything opens or prepares the target cursor, and the range must be set before an action
// executes, because the actions work on whatever range the cursor has.
TnxResult TnxReferenceEngine::Notify(uint8_t action, bool before, TnxExtenderArgs args) {
  if (action >= FLists[0].size()) return 0;
  const auto& list = FLists[before ? nxPhaseBefore : nxPhaseAfter][action];
  if (list.empty()) return 0;
  // A private table is seen from its own connection only: elsewhere, or
  // once it is gone, no row of it refers here. A row that needs its
  // target still fails below.
  if (!RequiresTarget())
    if (TnxAbstractCursor* owning = OwningCursor(); owning && FTargetCursor->TargetAbsent(*owning))
      return 0;
  TUse use(*FTargetCursor);
  TNestingLevel level;
  if (level.TooDeep()) {
    // Prepared, so that the message names the fields.
    Prepare();
    // Set first because BuildViolation takes the thread's last error as the reason only if its
    // code matches the one passed in.
    EnxBaseException::SetThreadError(
        DBIERR_NOTSUPPORTED, Format(rsnxRefIntegrityNestedTooDeep, nxMaxRefIntegrityNesting));
    return BuildViolation(DBIERR_NOTSUPPORTED);
  }
  // A modify that leaves the key alone cannot affect the reference: editing a remark must not
  // start a cascade or a search. Both records are needed to tell.
  if (action == nxeaRecordModify && !before) {
    const void* newRecord = ArgRecord(args, 0);
    const void* oldRecord = ArgRecord(args, 1);
    if (!newRecord || !oldRecord) return DBIERR_INVALIDPARAM;
    if (!KeysDiffer(newRecord, oldRecord)) return 0;
  }
  TnxResult code = 0;
  const void* ranged = RangeRecord(action, before, args, list.front()->UsesNewRecord(), code);
  if (code != 0) return code;
  bool nullFound = false;
  if (!SetRangeFor(ranged, nullFound)) return 0;
  for (TnxBaseActionEngine* engine : list) {
    if (nullFound && engine->Descriptor().SkipOnNull()) continue;
    // Only after a modify can two actions of one list want different records, the old and the new
    // one. Insert and delete give the same record whatever the engine asks for.
    if (action == nxeaRecordModify) {
      const void* wanted = RangeRecord(action, before, args, engine->UsesNewRecord(), code);
      if (wanted != ranged) {
        ranged = wanted;
        // A null that skips the reference skips this action only.
        if (!SetRangeFor(ranged, nullFound)) continue;
      }
    }
    code = engine->Execute(action, before, args);
    if (code != 0) return BuildViolation(code);
  }
  return 0;
}

bool TnxReferenceEngine::RequiresTarget() const {
  for (const auto& action : FActions)
    if (dynamic_cast<const TnxTargetRequiredActionEngine*>(action.get())) return true;
  return false;
}

// Builds the text of a violation and leaves it as the thread's last error, returning the same
// code. For a reference from orders to customers the part after the prefix reads "orders(CustNo)
// -> customers(ID): " and then the reason.
TnxResult TnxReferenceEngine::BuildViolation(TnxResult code) {
  TnxErrorCode lastCode = 0;
  std::string reason;
  EnxBaseException::GetThreadError(lastCode, reason);
  // A last error with another code belongs to some earlier failure, so the plain text of the code
  // replaces it.
  if (lastCode != code || reason.empty()) reason = nxErrorCodeToText(code);
  // A violation further down a cascade names the reference that failed;
  // wrapping it once per level would only bury it.
  if (reason.starts_with(nxRefIntegrityViolation))
    return EnxBaseException::ReturnThreadError(code, reason);
  std::string ownName;
  if (TnxAbstractCursor* owning = OwningCursor()) {
    if (owning->GetTableName(ownName) != 0) ownName.clear();
  }
  std::string targetName;
  // Names are only decoration of the message: one that cannot be had is left empty, so that it
  // does not replace the failure being reported.
  try {
    targetName = FDescriptor->TargetCursor().GetTableName();
  } catch (...) {
    targetName.clear();
  }
  std::vector<std::string> sourceNames;
  std::vector<std::string> targetNames;
  for (const auto& source : FSources) {
    sourceNames.push_back(source->GetSourceName());
    targetNames.push_back(source->GetTargetName());
  }
  std::string message(nxRefIntegrityViolation);
  message += ownName + "(" + JoinNames(sourceNames) + ") -> " + targetName + "(" +
             JoinNames(targetNames) + "): " + reason;
  return EnxBaseException::ReturnThreadError(code, message);
}

// Asks whether the current range holds a record, so SetRangeFor must have run. Finding nothing is
// an answer and not an error: none keeps it, and the cursor's not-found or end code becomes 0. On
// a real error exists stays false and the code is returned.
TnxResult TnxReferenceEngine::TargetExists(bool& exists) {
  exists = false;
  bool none = false;
  const TnxResult code = OnTarget(
      [&](TnxServerTableCursor& cursor) {
        // The range is one key: one keyed find reaches its first partner.
        const TnxServerTableCursor::TRangeSide& key = cursor.RangeStart();
        TnxResult result;
        // The keyed find needs a start key that belongs to the range. Otherwise the cursor goes to
        // the beginning and reads one record, where an empty range shows as DBIERR_EOF instead of
        // DBIERR_RECNOTFOUND.
        if (key.Set && !key.Exclusive) {
          result = cursor.DoRecordGetForKey(key.FieldCount, key.PartialLength, true, true,
                                            TargetRecord(0), key.Key, true);
          none = result == DBIERR_RECNOTFOUND;
          return none ? TnxResult(0) : result;
        }
        result = cursor.DoSetToBegin();
        if (result == 0) result = cursor.DoRecordGetNext(nxltNoLock, TargetRecord(0));
        none = result == DBIERR_EOF;
        return none ? TnxResult(0) : result;
      },
      [&](TnxAbstractCursor& cursor) {
        TnxResult result = cursor.SetToBegin();
        if (result == 0) result = cursor.RecordGetNext(nxltNoLock, TargetRecord(0));
        none = result == DBIERR_EOF;
        return none ? TnxResult(0) : result;
      });
  exists = code == 0 && !none;
  return code;
}

// The range is the only limit on what is deleted, so this may be called only after SetRangeFor
// succeeded.
TnxResult TnxReferenceEngine::DeleteTargets() {
  return OnTarget([](TnxServerTableCursor& cursor) { return cursor.DoDeleteRecords(); },
                  [](TnxAbstractCursor& cursor) { return cursor.DeleteRecords(); });
}

// Rewrites the key fields of the records in the current range. newRecord is read only for
// nxtcCopy; the other two changes pass null. An error stops at the failing record and leaves the
// earlier ones changed, which is why callers go through FailAfterChange.
TnxResult TnxReferenceEngine::UpdateTargets(TnxTargetChange change, const void* newRecord) {
  TnxAbstractCursor& cursor = TargetCursor();
  const TnxResult begun =
      OnTarget([](TnxServerTableCursor& direct) { return direct.DoSetToBegin(); },
               [](TnxAbstractCursor& other) { return other.SetToBegin(); });
  if (begun != 0) return begun;
  uint8_t* record = TargetRecord(0);
  auto next = [&] {
    // The record is read with a write lock, so that nobody else can change it between this read
    // and the modify.
    return OnTarget(
        [&](TnxServerTableCursor& direct) { return direct.DoRecordGetNext(nxltWriteLock, record); },
        [&](TnxAbstractCursor& other) { return other.RecordGetNext(nxltWriteLock, record); });
  };
  TnxResult code;
  while ((code = next()) == 0) {
    for (const auto& source : FSources) {
      switch (change) {
        case nxtcClear:
          code = source->SetTargetNull(0, record);
          break;
        case nxtcDefault:
          code = source->SetTargetDefault(0, cursor, record);
          break;
        case nxtcCopy: {
          bool isNull = false;
          code = source->CopyToTarget(0, record, isNull, newRecord);
          break;
        }
      }
      // Leaves the loop over the sources; the code then skips the modify, so a partly rewritten
      // record is not written.
      if (code != 0) break;
    }
    if (code == 0)
      code = OnTarget(
          [&](TnxServerTableCursor& direct) { return direct.DoRecordModify(record, true); },
          [&](TnxAbstractCursor& other) { return other.RecordModify(record, true); });
    if (code != 0) {
      // Kept for the code: the release must not replace the failure's text.
      TnxErrorCode lastCode = 0;
      std::string lastMessage;
      EnxBaseException::GetThreadError(lastCode, lastMessage);
      // The failed record is still the locked one. Its lock is released here, since the loop ends
      // without another read or modify.
      OnTarget([](TnxServerTableCursor& direct) { return direct.DoRecordRelLock(false); },
               [](TnxAbstractCursor& other) { return other.RecordRelLock(false); });
      EnxBaseException::SetThreadError(lastCode, lastMessage);
      return code;
    }
  }
  // Running into the end is the normal way out, so a range without records is a success too.
  return code == DBIERR_EOF ? TnxResult(0) : code;
}

// Works with a cursor that is already there, the target's or else the owning one, and does not
// open one: opening may throw and this method is noexcept. The last error is saved and put back,
// so that the caller's violation still finds its reason.
void TnxReferenceEngine::MarkTransactionCorrupt() noexcept {
  TnxAbstractCursor* cursor = FTargetCursor->CursorIfOpen();
  if (!cursor) cursor = OwningCursor();
  if (!cursor || !cursor->Database()) return;
  TnxErrorCode lastCode = 0;
  std::string lastMessage;
  EnxBaseException::GetThreadError(lastCode, lastMessage);
  cursor->Database()->MarkTransactionCorrupt();
  EnxBaseException::SetThreadError(lastCode, lastMessage);
}

// ------------------------------------------------------------ target cursors

// Tells the engine that its cursor is being freed by someone else (its
// database closing), so that it is not used or freed again.
class TnxBaseTargetCursorEngine::TWatch : public TnxBaseEngineExtender {
public:
  TWatch(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended,
         TnxBaseTargetCursorEngine& engine)
      : TnxBaseEngineExtender(owner, extended), FEngine(&engine) {}

  TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs) override {
    // Only the before phase counts, while the cursor still exists and its pointer can be dropped
    // in time.
    if (action == nxeaDestroying && before) FEngine->CursorGoing();
    return 0;
  }

private:
  TnxBaseTargetCursorEngine* FEngine;
};

namespace {

// The context is the this pointer that GetCursor passed as a TnxBaseTargetCursorEngine, so it must
// be cast back to exactly that type.
void TargetTableChanged(TnxTableCursorLink&, void* context) {
  static_cast<TnxBaseTargetCursorEngine*>(context)->TableChanged();
}

}  // namespace

TnxClassRegistry* TnxBaseTargetCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

TnxBaseTargetCursorEngine::~TnxBaseTargetCursorEngine() { FreeCursor(); }

void TnxBaseTargetCursorEngine::BeginUse() {
  std::lock_guard lock(FPadlock);
  ++FUseCount;
}

void TnxBaseTargetCursorEngine::EndUse() noexcept {
  std::lock_guard lock(FPadlock);
  --FUseCount;
}

int32_t TnxBaseTargetCursorEngine::UseCount() {
  std::lock_guard lock(FPadlock);
  return FUseCount;
}

TnxAbstractCursor* TnxBaseTargetCursorEngine::CursorIfOpen() {
  std::lock_guard lock(FPadlock);
  return FCursor;
}

// Returns the open cursor or opens one, moves it to the target index, attaches the watch and the
// change callback, and publishes it last. Until then the cursor belongs to this call alone, so the
// failure paths free it themselves.
TnxAbstractCursor& TnxBaseTargetCursorEngine::GetCursor() {
  if (TnxAbstractCursor* cursor = CursorIfOpen()) return *cursor;
  TnxAbstractCursor* owning = FParent->OwningCursor();
  if (!owning) throw TException::CreateByCode(DBIERR_INVALIDHNDL);
  // Opened outside the padlock: the table's close test holds the table's
  // cursor padlock when it calls TableChanged, which takes ours.
  TnxAbstractCursor* cursor = nullptr;
  TnxResult code = OpenCursor(*owning, cursor);
  if (code != 0) {
    if (cursor) nxFreeServerObject(cursor);
    // BuildViolation leaves its message as the thread's last error; it is read back here so that
    // the exception carries the full text and not just the code.
    code = FParent->BuildViolation(code);
    TnxErrorCode lastCode = 0;
    std::string message;
    EnxBaseException::GetThreadError(lastCode, message);
    throw TException::CreateByCodeMsg(code, message);
  }
  code = cursor->SwitchToIndex(std::string_view(FParent->Descriptor().TargetIndex()), -1, false);
  TWatch* watch = nullptr;
  if (code == 0) {
    try {
      watch = TnxBaseEngineExtender::Create<TWatch>(nullptr, cursor, *this);
    } catch (...) {
      nxFreeServerObject(cursor);
      throw;
    }
  }
  if (code != 0) {
    nxFreeServerObject(cursor);
    throw TException::CreateByCode(code);
  }
  // The callback is set before the cursor is published. A change reported in between finds FCursor
  // null in TableChanged and returns.
  if (auto* tableCursor = dynamic_cast<TnxServerTableCursor*>(cursor))
    tableCursor->TnxTableCursorLink::SetChangeCallback(&TargetTableChanged, this);
  std::lock_guard lock(FPadlock);
  FCursor = cursor;
  FWatch = watch;
  return *cursor;
}

// Gives up an idle target cursor when its table changes, so that this cursor does not keep the
// table in use. With a notification running it does nothing. The next GetCursor opens a new
// cursor, and Prepare binds to it again.
void TnxBaseTargetCursorEngine::TableChanged() {
  TnxAbstractCursor* cursor;
  TWatch* watch;
  {
    // Taken out in the same hold that sees it idle: a use starting right
    // after must open a cursor of its own.
    std::lock_guard lock(FPadlock);
    if (FUseCount != 0 || !FCursor) return;
    // The prepared pointers are dropped in the same hold as the cursor: a use that starts right
    // after must not find the reference prepared for a cursor that is gone.
    FParent->Unprepare();
    TakeCursor(cursor, watch);
  }
  ReleaseCursor(cursor, watch);
}

// Called from the watch while somebody else destroys the cursor. It cannot refuse, so the use
// count is not asked, and it only forgets the pointers; freeing the cursor here would free it
// twice.
void TnxBaseTargetCursorEngine::CursorGoing() noexcept {
  std::lock_guard lock(FPadlock);
  FCursor = nullptr;
  // The cursor frees its extenders itself.
  FWatch = nullptr;
  FParent->Unprepare();
}

// The caller must hold the padlock. After the exchange the caller alone owns both objects and can
// free them outside it.
void TnxBaseTargetCursorEngine::TakeCursor(TnxAbstractCursor*& cursor, TWatch*& watch) noexcept {
  cursor = std::exchange(FCursor, nullptr);
  watch = std::exchange(FWatch, nullptr);
}

// Outside the padlock: the table's close test holds the table's cursor
// padlock when it calls TableChanged, which takes ours; the callback is
// cleared and the cursor freed under the cursor padlock.
void TnxBaseTargetCursorEngine::ReleaseCursor(TnxAbstractCursor* cursor, TWatch* watch) noexcept {
  if (!cursor) return;
  if (auto* tableCursor = dynamic_cast<TnxServerTableCursor*>(cursor))
    tableCursor->TnxTableCursorLink::SetChangeCallback(nullptr, nullptr);
  // The watch goes before the cursor. Freed in the other order, it would report our own free
  // through CursorGoing.
  TnxBaseEngineExtender::Free(watch);
  nxFreeServerObject(cursor);
}

void TnxBaseTargetCursorEngine::FreeCursor() noexcept {
  TnxAbstractCursor* cursor;
  TWatch* watch;
  {
    std::lock_guard lock(FPadlock);
    TakeCursor(cursor, watch);
  }
  ReleaseCursor(cursor, watch);
}

// A local temporary table is known only to the database of its connection, so its cursor is looked
// up there and cloned. Another table is opened by name, shared and for writing, since the actions
// may change its records, with the owning cursor's timeout.
TnxResult TnxBaseTargetCursorEngine::OpenTable(TnxAbstractCursor& owningCursor,
                                               std::string_view tableName,
                                               std::string_view password,
                                               TnxAbstractCursor*& cursor) {
  TnxAbstractDatabase* database = owningCursor.Database();
  if (!database) return DBIERR_INVALIDHNDL;
  if (nxIsLocalTempTableName(tableName)) {
    auto* server = dynamic_cast<TnxServerDatabase*>(database);
    TnxAbstractCursor* owner = server ? server->FindPrivateTable(tableName) : nullptr;
    if (!owner) return DBIERR_NOSUCHTABLE;
    return owner->Clone(nxomReadWrite, cursor);
  }
  return database->TableOpen(cursor, tableName, password, nxomReadWrite, nxsmShared,
                             owningCursor.Timeout(), false);
}

// The reference points into the owning table itself, as with employees and their managers. A clone
// has its own position and range, so the search does not move the caller's cursor.
TnxResult TnxCloneTargetCursorEngine::OpenCursor(TnxAbstractCursor& owningCursor,
                                                 TnxAbstractCursor*& cursor) {
  return owningCursor.Clone(nxomReadWrite, cursor);
}

// True only for a local temporary table that this connection does not have. For an ordinary name
// the answer is false even if the table is missing; that shows up as an error when it is opened.
bool TnxTableTargetCursorEngine::TargetAbsent(TnxAbstractCursor& owningCursor) {
  const std::string& name =
      static_cast<const TnxTableTargetCursorDescriptor&>(Descriptor()).TableName();
  if (!nxIsLocalTempTableName(name) || CursorIfOpen()) return false;
  auto* server = dynamic_cast<TnxServerDatabase*>(owningCursor.Database());
  return !server || !server->FindPrivateTable(name);
}

TnxResult TnxTableTargetCursorEngine::OpenCursor(TnxAbstractCursor& owningCursor,
                                                 TnxAbstractCursor*& cursor) {
  const auto& target = static_cast<const TnxTableTargetCursorDescriptor&>(Descriptor());
  return OpenTable(owningCursor, target.TableName(), target.Password(), cursor);
}

// A path that starts with a dot is taken from the owning cursor's own table, any other from its
// root table. With the root "orders", the path "items" gives "orders:items".
TnxResult TnxRelativeTargetCursorEngine::TargetTableName(TnxAbstractCursor& owningCursor,
                                                         std::string_view path,
                                                         std::string& name) {
  name.clear();
  TnxResult code;
  if (path.starts_with('.')) {
    code = owningCursor.GetTableName(name);
  } else {
    auto* server = dynamic_cast<TnxServerBaseCursor*>(&owningCursor);
    code = server ? server->GetRootTableName(name) : DBIERR_NOTSUPPORTED;
  }
  if (code != 0) return code;
  name += ':';
  name += path;
  return 0;
}

TnxResult TnxRelativeTargetCursorEngine::OpenCursor(TnxAbstractCursor& owningCursor,
                                                    TnxAbstractCursor*& cursor) {
  const auto& target = static_cast<const TnxRelativeTargetCursorDescriptor&>(Descriptor());
  std::string name;
  if (const TnxResult code = TargetTableName(owningCursor, target.TablePath(), name)) return code;
  // The target is opened with the owning table's password. For a cursor that is not a
  // TnxServerBaseCursor it stays empty.
  std::string password;
  if (auto* server = dynamic_cast<TnxServerBaseCursor*>(&owningCursor))
    if (const TnxResult code = server->GetTablePassword(password)) return code;
  const TnxResult code = OpenTable(owningCursor, name, password, cursor);
  nxWipeString(password);
  return code;
}

// ------------------------------------------------------------ sources

TnxClassRegistry* TnxBaseSourceEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

TnxBaseSourceEngine::TnxBaseSourceEngine(TnxReferenceEngine& parent,
                                         const TnxBaseSourceDescriptor& descriptor)
    : FParent(&parent), FDescriptor(&descriptor) {}

// Needs both tables, since the source field is read in one layout and written in the other. The
// field number comes from the index key and is checked against the target's field count before it
// is used.
void TnxBaseSourceEngine::Prepare(int32_t targetFieldIndex, TnxAbstractCursor& targetCursor) {
  TnxAbstractCursor* owning = FParent->OwningCursor();
  TnxBaseTableDescriptor* own = owning ? owning->GetTableDescriptor() : nullptr;
  TnxBaseTableDescriptor* target = targetCursor.GetTableDescriptor();
  if (!own || !target) throw TException::CreateByCode(DBIERR_INVALIDHNDL);
  FOwnFields = &own->FieldsDescriptor();
  FTargetFields = &target->FieldsDescriptor();
  if (targetFieldIndex < 0 || targetFieldIndex >= FTargetFields->GetFieldCount())
    throw TException::CreateByCodeFmt(DBIERR_INVALIDDESC, "Invalid field number: %d",
                                      targetFieldIndex);
  FTargetFieldIndex = targetFieldIndex;
  FTargetOffset = FTargetFields->Field(targetFieldIndex).fdOffset();
}

TnxResult TnxBaseSourceEngine::SetTargetNull(int32_t, void* targetRecord) {
  FTargetFields->SetFieldNull(FTargetFieldIndex, targetRecord, true);
  return 0;
}

// Without a default value handler the field becomes null, the same result as SetTargetNull.
TnxResult TnxBaseSourceEngine::SetTargetDefault(int32_t, TnxAbstractCursor& targetCursor,
                                                void* targetRecord) {
  auto* server = dynamic_cast<TnxServerBaseCursor*>(&targetCursor);
  if (TnxDefaultValueHandler* handler = server ? server->DefaultValueHandler() : nullptr)
    handler->ApplyFieldDefault(targetRecord, FTargetFieldIndex);
  else
    FTargetFields->SetFieldNull(FTargetFieldIndex, targetRecord, true);
  return 0;
}

TnxFieldSourceEngine::~TnxFieldSourceEngine() = default;

// Prepare fills the name, but a violation can be built before that, for instance when the target
// table cannot be opened. The name is then looked up in the owning table, and stays empty if that
// fails.
std::string TnxFieldSourceEngine::GetSourceName() const {
  if (!FSourceName.empty()) return FSourceName;
  TnxAbstractCursor* owning = Parent().OwningCursor();
  TnxBaseTableDescriptor* own = owning ? owning->GetTableDescriptor() : nullptr;
  const int32_t field = static_cast<const TnxFieldSourceDescriptor&>(Descriptor()).FieldNumber();
  if (!own || field < 0 || field >= own->FieldsDescriptor().GetFieldCount()) return {};
  return own->FieldsDescriptor().Field(field).Name();
}

void TnxFieldSourceEngine::Prepare(int32_t targetFieldIndex, TnxAbstractCursor& targetCursor) {
  TnxBaseSourceEngine::Prepare(targetFieldIndex, targetCursor);
  const auto& source = static_cast<const TnxFieldSourceDescriptor&>(Descriptor());
  const int32_t field = source.FieldNumber();
  if (field < 0 || field >= OwnFields().GetFieldCount())
    throw TException::CreateByCodeFmt(DBIERR_INVALIDDESC, "Invalid field number: %d", field);
  FSourceField = field;
  FSourceName = OwnFields().Field(field).Name();
  FTargetName = TargetFields().Field(targetFieldIndex).Name();
  auto* owning = dynamic_cast<TnxServerBaseCursor*>(Parent().OwningCursor());
  auto* target = dynamic_cast<TnxServerBaseCursor*>(&targetCursor);
  // The converter is chosen once per pair of fields and used for every record after that. Finding
  // none raises nothing here; CopyToTarget reports it when there is a value to convert.
  FConverter.Clear();
  FMapper = TnxBaseFieldMapper::FindConverter(
      OwnFields().Field(field), owning ? &owning->MapperCursor() : nullptr,
      TargetFields().Field(targetFieldIndex), target ? &target->MapperCursor() : nullptr, nullptr,
      FConverter);
}

// The null test comes before the converter test, so a null can be copied between fields that have
// no conversion. isNull tells the caller about the source value, which decides about SkipOnNull.
TnxResult TnxFieldSourceEngine::CopyToTarget(int32_t, void* targetRecord, bool& isNull,
                                             const void* sourceRecord) {
  const int32_t target = TargetFieldIndex();
  isNull = OwnFields().IsFieldNull(FSourceField, sourceRecord);
  if (isNull) {
    TargetFields().SetFieldNull(target, targetRecord, true);
    return 0;
  }
  if (!FConverter) return DBIERR_INVALIDFLDXFORM;
  // The null mark is cleared before converting, because the converter gets only the addresses of
  // the data and cannot clear it.
  TargetFields().SetFieldNull(target, targetRecord, false);
  const TnxErrorCode code =
      FConverter(OwnFields().GetFieldDataAddress(FSourceField, sourceRecord),
                 TargetFields().GetFieldDataAddress(target, targetRecord));
  // A conversion without a value is not an error: the target field is set back to null.
  if (code == nxFieldConvertNoValue) {
    TargetFields().SetFieldNull(target, targetRecord, true);
    return 0;
  }
  return code;
}

// ------------------------------------------------------------ actions

TnxClassRegistry* TnxBaseActionEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

TnxBaseActionEngine::TnxBaseActionEngine(TnxReferenceEngine& parent,
                                         const TnxBaseActionDescriptor& descriptor)
    : FParent(&parent), FDescriptor(&descriptor) {
  // Asked of the owning cursor as soon as it has an action, because an action that fails after the
  // change leaves only a rollback, and that takes a transaction around the change.
  if (TnxAbstractCursor* cursor = parent.OwningCursor()) cursor->ForceImplicitTransactions();
}

TnxResult TnxBaseActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) { return 0; }

namespace {

TnxActionSet Codes(std::initializer_list<uint8_t> codes) {
  TnxActionSet set;
  for (uint8_t code : codes) set.set(code);
  return set;
}

// A failure once the change is written: the records changed so far cannot
// stay, so only a rollback is left.
TnxResult FailAfterChange(TnxReferenceEngine& reference, TnxResult code) {
  if (code != 0) reference.MarkTransactionCorrupt();
  return code;
}

}  // namespace

// Writes the three small methods of an action class from one table row: the codes it wants before
// the change, those after it, and whether it searches by the new record.
#define NX_ACTION_PHASES(Name, Before, After, UsesNew)                      \
  void Name::GetBeforeActions(TnxActionSet& codes) const { codes = Codes(Before); } \
  void Name::GetAfterActions(TnxActionSet& codes) const { codes = Codes(After); }   \
  bool Name::UsesNewRecord() const { return UsesNew; }

#define NX_NONE {}
#define NX_DELETE {nxeaRecordDelete}
#define NX_MODIFY {nxeaRecordModify}
// A list with a comma has to reach NX_ACTION_PHASES under a macro name. Written out in the row,
// its comma would split it into two arguments, since braces do not protect commas there.
#define NX_INSERT_MODIFY {nxeaRecordInsert, nxeaRecordModify}

// Only TnxBlockDeleteActionEngine works before the change; the others see it already written, so
// their failures mark the transaction. Only TnxTargetRequiredActionEngine searches by the new key,
// and it alone also runs on an insert.
NX_ACTION_PHASES(TnxCascadeDeleteActionEngine, NX_NONE, NX_DELETE, false)
NX_ACTION_PHASES(TnxClearDeleteActionEngine, NX_NONE, NX_DELETE, false)
NX_ACTION_PHASES(TnxSetDefaultDeleteActionEngine, NX_NONE, NX_DELETE, false)
NX_ACTION_PHASES(TnxBlockDeleteActionEngine, NX_DELETE, NX_NONE, false)
NX_ACTION_PHASES(TnxCascadeModifyActionEngine, NX_NONE, NX_MODIFY, false)
NX_ACTION_PHASES(TnxClearModifyActionEngine, NX_NONE, NX_MODIFY, false)
NX_ACTION_PHASES(TnxSetDefaultModifyActionEngine, NX_NONE, NX_MODIFY, false)
NX_ACTION_PHASES(TnxBlockModifyActionEngine, NX_NONE, NX_MODIFY, false)
NX_ACTION_PHASES(TnxTargetRequiredActionEngine, NX_NONE, NX_INSERT_MODIFY, true)

#undef NX_ACTION_PHASES
#undef NX_NONE
#undef NX_DELETE
#undef NX_MODIFY
#undef NX_INSERT_MODIFY

TnxResult TnxCascadeDeleteActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  // By now the owning record's deletion is written, so an error while deleting its dependents
  // leaves both sides half done; FailAfterChange marks the transaction for that reason.
  return FailAfterChange(Parent(), Parent().DeleteTargets());
}

TnxResult TnxClearDeleteActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  return FailAfterChange(Parent(), Parent().UpdateTargets(TnxReferenceEngine::nxtcClear, nullptr));
}

TnxResult TnxSetDefaultDeleteActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  return FailAfterChange(Parent(),
                         Parent().UpdateTargets(TnxReferenceEngine::nxtcDefault, nullptr));
}

// Before anything has changed: nothing to undo.
TnxResult TnxBlockDeleteActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  bool exists = false;
  if (const TnxResult code = Parent().TargetExists(exists)) return code;
  return exists ? Refuse(DBIERR_DETAILRECORDSEXIST) : 0;
}

TnxResult TnxCascadeModifyActionEngine::Execute(uint8_t, bool, TnxExtenderArgs args) {
  const void* newRecord = ArgRecord(args, 0);
  if (!newRecord) return DBIERR_INVALIDPARAM;
  // The range was set from the old record and the values come from the new one. If the key went
  // from 5 to 9, the records found under 5 are given 9.
  return FailAfterChange(Parent(), Parent().UpdateTargets(TnxReferenceEngine::nxtcCopy, newRecord));
}

TnxResult TnxClearModifyActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  return FailAfterChange(Parent(), Parent().UpdateTargets(TnxReferenceEngine::nxtcClear, nullptr));
}

TnxResult TnxSetDefaultModifyActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  return FailAfterChange(Parent(),
                         Parent().UpdateTargets(TnxReferenceEngine::nxtcDefault, nullptr));
}

// Unlike the block on delete this runs after the change, so the refusal itself marks the
// transaction corrupt. Notify has already let modifies with an unchanged key pass.
TnxResult TnxBlockModifyActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  bool exists = false;
  TnxResult code = Parent().TargetExists(exists);
  if (code == 0 && exists) code = Refuse(DBIERR_DETAILRECORDSEXIST);
  return FailAfterChange(Parent(), code);
}

// The reverse of the blocking actions: here an empty range is the error. The range holds the key
// of the inserted or newly modified record.
TnxResult TnxTargetRequiredActionEngine::Execute(uint8_t, bool, TnxExtenderArgs) {
  bool exists = false;
  TnxResult code = Parent().TargetExists(exists);
  if (code == 0 && !exists) code = Refuse(DBIERR_MASTERMISSING);
  return FailAfterChange(Parent(), code);
}

// ------------------------------------------------------------ registration

namespace {

// CreateEngineFor finds classes through the registry, so an engine class added to this file needs
// an entry here before a descriptor can lead to it. The same table serves for registering and for
// undoing it.
constexpr TnxClassRegistration kRegistrations[] = {
    nxClassRegistration<TnxRefIntegrityEngine>(),
    nxClassRegistration<TnxReferenceEngine>(),
    nxClassRegistration<TnxCloneTargetCursorEngine>(),
    nxClassRegistration<TnxTableTargetCursorEngine>(),
    nxClassRegistration<TnxRelativeTargetCursorEngine>(),
    nxClassRegistration<TnxFieldSourceEngine>(),
    nxClassRegistration<TnxCascadeDeleteActionEngine>(),
    nxClassRegistration<TnxClearDeleteActionEngine>(),
    nxClassRegistration<TnxSetDefaultDeleteActionEngine>(),
    nxClassRegistration<TnxBlockDeleteActionEngine>(),
    nxClassRegistration<TnxCascadeModifyActionEngine>(),
    nxClassRegistration<TnxClearModifyActionEngine>(),
    nxClassRegistration<TnxSetDefaultModifyActionEngine>(),
    nxClassRegistration<TnxBlockModifyActionEngine>(),
    nxClassRegistration<TnxTargetRequiredActionEngine>(),
};

}  // namespace

// Has to run before the first TnxRefIntegrityEngine is built, because its constructor already
// looks up the reference, cursor, source and action classes.
void nxRegisterRefIntegrityEngines() { nxRunClassRegistrations(kRegistrations); }

void nxUnregisterRefIntegrityEngines() noexcept { nxUndoClassRegistrations(kRegistrations); }

}  // namespace nx
