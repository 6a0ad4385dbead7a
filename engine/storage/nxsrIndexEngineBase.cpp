/*
 * Keeps a table's indexes in step with its records and holds the position, bookmark and loading
 * code shared by the index classes. The indices engine owns one index engine per descriptor entry.
 * For each record change it has each one's key engine build the keys into scratch buffers, then
 * inserts or deletes entries. Single-record inserts and updates refused part way are undone entry
 * by entry; where no undo is tried or it fails, the transaction is marked corrupt. Bulk builders
 * feed many records in, directly or as sorted batches. Scratch buffers match the engine list by
 * position, so both change together.
 */
#include "nxsrIndexEngineBase.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

// Runs a step that changes an index; a failure may leave it half done, so
// only a rollback is left.
template <class F>
auto Guarded(TnxBaseTransaction* transaction, F&& f) {
  // Only an exception marks the transaction here. A false result passes through unmarked, so each
  // caller decides whether a refusal can be undone or must mark the transaction itself.
  try {
    return f();
  } catch (...) {
    if (transaction) transaction->MarkCorrupt();
    throw;
  }
}

// An undo step: false (or a failure) marks the transaction corrupt.
template <class F>
bool UndoStep(TnxBaseTransaction* transaction, F&& f) noexcept {
  bool ok = false;
  try {
    // Nothing may escape: the caller is already returning the error that started the undo, and a
    // second failure must not replace it. An exception leaves ok false and so counts as a failed
    // step.
    ok = f();
  } catch (...) {
  }
  if (!ok && transaction) transaction->MarkCorrupt();
  return ok;
}

// Indexed directly by TnxKeyViolationOperation in BuildKeyViolation, so the order must match that
// enumeration's values.
constexpr const char* kOperationNames[] = {"Insert", "Delete", "Modify/Delete", "Modify/Insert"};

// Entry by entry through InsertKey.
class TInsertingLoader final : public TnxBaseIndexLoader {
public:
  TInsertingLoader(TnxBaseIndexEngine& engine, TnxBaseTransaction* transaction)
      : FEngine(engine), FTransaction(transaction) {}
  // False means the index refused the key; LoadInto then stops and reports this entry. Entries
  // added before it are already in the index, which is why Finish has nothing left to write.
  bool Add(const void* key, TnxRefNr refNr) override {
    return FEngine.InsertKey(FTransaction, key, nullptr, refNr);
  }
  void Finish() override {}

private:
  TnxBaseIndexEngine& FEngine;
  TnxBaseTransaction* const FTransaction;
};

}  // namespace

// ------------------------------------------------------------ header access

TnxBaseIndexHeaderAccess::TnxBaseIndexHeaderAccess(TnxBaseTransaction* transaction,
                                                   int32_t partialLength, int32_t fieldCount,
                                                   bool markIndexDirty, bool markFileDirty,
                                                   TnxBaseIndexEngine& indexEngine)
    : Transaction(transaction),
      IndexEngine(indexEngine),
      OwnerID(indexEngine.IndicesEngine.GetOwnerID()),
      FieldCount(fieldCount),
      PartialLength(partialLength),
      MarkIndexDirty(markIndexDirty),
      MarkFileDirty(markFileDirty) {}

TnxBaseIndexHeaderAccess::~TnxBaseIndexHeaderAccess() = default;

TnxBaseFileHeaderAccess& TnxBaseIndexHeaderAccess::FileHeader() {
  // Opened on first use and kept for this object's lifetime, so an access that needs only the
  // index's own header never opens the file header. MarkFileDirty, fixed at construction, decides
  // how it is opened.
  if (!FFileHeader) FFileHeader = IndexEngine.BlockAccess.OpenHeader(Transaction, MarkFileDirty);
  return *FFileHeader;
}

// -------------------------------------------------------------------- paths

TnxBaseIndexPath::TnxBaseIndexPath(TnxBaseIndexEngine* engine)
    : IndexEngine(engine),
      BookmarkHandler(engine ? *engine->BookmarkHandler : nxSharedBookmarkHandler()) {
  // A path without an index engine has no key engine either, and so no key buffer; the methods
  // below test KeyEngine() before they touch Key.
  if (TnxBaseKeyEngine* keys = KeyEngine()) Key = keys->AllocKey();
}

TnxBaseIndexPath::~TnxBaseIndexPath() {
  // The buffer goes back to the key engine that allocated it, reached through IndexEngine, so a
  // path must be destroyed before its index engine.
  if (TnxBaseKeyEngine* keys = KeyEngine()) keys->FreeKey(Key);
}

TnxBaseKeyEngine* TnxBaseIndexPath::KeyEngine() const noexcept {
  return IndexEngine ? IndexEngine->KeyEngine.get() : nullptr;
}

void TnxBaseIndexPath::Assign(const TnxPersistent* source) {
  // A clone's source is of its own class: no search of the hierarchy.
  const auto* path = source && typeid(*source) == typeid(*this)
                         ? static_cast<const TnxBaseIndexPath*>(source)
                         : dynamic_cast<const TnxBaseIndexPath*>(source);
  // A path of another index is refused as well as a foreign class: its key bytes would have
  // another key engine's layout and might not fit this buffer.
  if (!path || path->IndexEngine != IndexEngine) return TnxPersistent::Assign(source);
  RefNr = path->RefNr;
  Position = path->Position;
  KeyValid = path->KeyValid;
  // The bytes are copied, not the pointer, since each path frees its own buffer.
  if (TnxBaseKeyEngine* keys = KeyEngine()) keys->CopyKey(path->Key, Key);
  Deleted = path->Deleted;
}

void TnxBaseIndexPath::Clear() {
  RefNr = 0;
  KeyValid = false;
  Position = nxppNone;
  Deleted = false;
}

void TnxBaseIndexPath::SetToEnd() {
  Clear();
  Position = nxppEOF;
}

void TnxBaseIndexPath::SetToBegin() {
  Clear();
  Position = nxppBOF;
}

void TnxBaseIndexPath::SetCrackBefore() {
  // Only positions from nxppCrackBefore to nxppOnRecord move, so the test relies on the order of
  // the enumeration. A path at nxppNone, for example after Clear, must not turn into a place
  // between entries. The deleted mark is dropped in either case.
  if (Position >= nxppCrackBefore && Position <= nxppOnRecord) Position = nxppCrackBefore;
  Deleted = false;
}

void TnxBaseIndexPath::SetCrackAfter() {
  if (Position >= nxppCrackBefore && Position <= nxppOnRecord) Position = nxppCrackAfter;
  Deleted = false;
}

void TnxBaseIndexPath::MarkDeleted() {
  if (Position == nxppOnRecord) {
    // The path now stands where the entry was, so a following move starts from the gap. Deleted
    // lets GetPositionError tell this apart from an ordinary crack.
    Position = nxppCrackBefore;
    Deleted = true;
  }
}

TnxResult TnxBaseIndexPath::SetToRecord(const void* record, TnxRefNr refNr) {
  // What a path of an index class keeps beyond these (its last leaf) stays
  // as the hint a resynchronisation checks first: placed on a neighbour of
  // its last record, as a read by reference after the last one mostly is,
  // it finds the entry without a descent.
  TnxBaseIndexPath::Clear();
  if (TnxBaseKeyEngine* keys = KeyEngine()) {
    // DBIERR_INVALIDPARAM is tolerated: the path still goes on the record, by reference alone,
    // with KeyValid false. Another error returns at once and leaves the path cleared, with no
    // position.
    const TnxResult r = keys->BuildKey(record, Key, true, refNr);
    if (r == 0)
      KeyValid = true;
    else if (r != DBIERR_INVALIDPARAM)
      return r;
  }
  RefNr = refNr;
  Position = nxppOnRecord;
  return 0;
}

TnxResult TnxBaseIndexPath::SetToRecordFor(const TnxBaseIndexPath& source, const void* record,
                                           TnxRefNr refNr) {
  // Taken before SetToRecord, which clears only the base fields and so leaves the hints in place
  // for the next resynchronisation.
  TakePlaceHints(source);
  const TnxResult r = SetToRecord(record, refNr);
  if (KeyValid) return r;
  // A key that could not be built leaves the bytes SetToRecord leaves on
  // Source: its own, under whatever the failed build wrote.
  if (TnxBaseKeyEngine* keys = KeyEngine()) {
    keys->CopyKey(source.Key, Key);
    return SetToRecord(record, refNr);
  }
  return r;
}

TnxResult TnxBaseIndexPath::GetPositionError() const noexcept {
  // Tested first because MarkDeleted leaves the position at nxppCrackBefore, which by itself would
  // give the less exact DBIERR_NOCURRREC.
  if (Deleted) return DBIERR_KEYORRECDELETED;
  switch (Position) {
    case nxppBOF: return DBIERR_BOF;
    case nxppEOF: return DBIERR_EOF;
    case nxppOnRecord: return 0;
    default: return DBIERR_NOCURRREC;
  }
}

TnxResult TnxBaseIndexPath::GetBookmark(void* buffer, int32_t size, bool sealed) const {
  // A larger buffer is accepted; callers may pass a fixed-size one as long as it holds
  // GetBookmarkSize() bytes.
  if (!buffer || size < GetBookmarkSize()) return DBIERR_INVALIDPARAM;
  BookmarkHandler.WriteBookmark(static_cast<uint8_t*>(buffer), Position, KeyValid, Deleted,
                                int64_t(RefNr), Key, sealed);
  return 0;
}

TnxResult TnxBaseIndexPath::CheckBookmark(const void* bookmark, int32_t size) const {
  return BookmarkHandler.CheckBookmark(bookmark, size);
}

TnxResult TnxBaseIndexPath::CompareBookmarks(const void* bookmark1, const void* bookmark2,
                                             int32_t& result, int32_t size) const {
  return BookmarkHandler.CompareBookmarks(bookmark1, bookmark2, result, size);
}

TnxResult TnxBaseIndexPath::SetToBookmark(const void* bookmark, int32_t size) {
  // Checked before anything is changed, so a bookmark that is turned down leaves the path where it
  // was.
  if (const TnxResult r = CheckBookmark(bookmark, size)) return r;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  Clear();
  Position = b[nxbmPosition];
  // Copied bytewise because the bookmark is a plain byte buffer and need not be aligned for a
  // 64-bit read.
  std::memcpy(&RefNr, b + nxbmRefNr, 8);
  Deleted = b[nxbmDeleted] != 0;
  KeyValid = b[nxbmKeyValid] != 0;
  if (TnxBaseKeyEngine* keys = KeyEngine()) {
    if (KeyValid)
      keys->CopyKey(b + nxbmKey, Key);
    else
      keys->InitKey(Key);
  }
  return 0;
}

TnxResult TnxBaseIndexPath::BookmarkToVariant(const void* bookmark, int32_t size,
                                              Variant& value) const {
  return BookmarkHandler.BookmarkToVariant(bookmark, size, value);
}

std::unique_ptr<TnxBaseIndexPath> TnxBaseIndexPath::Clone() const {
  // The engine creates the path so that the copy has the index class's own path type; Assign then
  // finds equal types and takes its short way. A path without an engine is cloned as a plain base
  // path.
  auto path = IndexEngine ? IndexEngine->CreateIndexPath() : std::make_unique<TnxBaseIndexPath>(nullptr);
  path->Assign(this);
  return path;
}

// ------------------------------------------------------------- index engine

TnxBaseIndexEngine::TnxBaseIndexEngine(TnxBaseIndicesEngine& indices,
                                       TnxIndexDescriptor& descriptor,
                                       std::unique_ptr<TnxBaseKeyEngine> keyEngine)
    : TnxBaseSubEngine(descriptor.ItemID()),
      IndicesEngine(indices),
      KeyEngine(std::move(keyEngine)),
      BlockAccess(indices.BlockAccess(descriptor.FileNumber())),
      IndexNumber(descriptor.IndexNumber()),
      IndexName(descriptor.Name()),
      IsRefKey(dynamic_cast<TnxRefKeyDescriptor*>(&descriptor.KeyDescriptor()) != nullptr) {
  uint8_t mode = descriptor.DuplicatesMode();
  // Mode 1 allows equal keys only when they hold a null. If no key field can be null, that case
  // cannot arise and the index is treated as unique. So mode 1 gives AllowDups and
  // DupsOnlyWithNull both true with nullable fields and both false without, while a mode above 1
  // sets AllowDups alone.
  if (mode == 1 && !descriptor.KeyDescriptor().MayContainNulls()) mode = 0;
  AllowDups = mode != 0;
  DupsOnlyWithNull = mode == 1;
  BookmarkHandler = std::make_unique<TnxBookmarkHandler>(IndexNumber, KeyEngine.get());
}

TnxBaseIndexEngine::~TnxBaseIndexEngine() = default;

TnxClassRegistry* TnxBaseIndexEngine::GetClassRegistry() noexcept {
  // A local static is built on first call, so index classes may register from static initialisers
  // in other source files whatever order those run in.
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseIndexEngine::AdjustDescriptor(TnxIndexDescriptor& descriptor) {
  TnxBaseKeyEngine::PrepareDescriptorByClass(descriptor.KeyDescriptor());
}

void TnxBaseIndexEngine::PrepareDescriptorByName(TnxIndexDescriptor& descriptor) {
  GetEngineClass<TnxBaseIndexEngine>(descriptor.IndexEngine()).AdjustDescriptor(descriptor);
}

std::unique_ptr<TnxBaseIndexHeaderAccess> TnxBaseIndexEngine::CreateHeaderAccess(
    TnxBaseTransaction* transaction, bool markFileDirty, int32_t fieldCount,
    int32_t partialLength, bool markIndexDirty) {
  // A held key count change is written first, so that the header opened below already shows it.
  WriteDeferredFor(transaction);
  // The argument order differs: the partial length comes before the field count here, but after it
  // in this method's own parameters. Both are int32_t, so a swap would compile unnoticed.
  return IndicesEngine.CreateHeaderAccessObject(transaction, partialLength, fieldCount,
                                                markIndexDirty, markFileDirty, *this);
}

std::unique_ptr<TnxBaseBulkBuilder> TnxBaseIndexEngine::CreateBulkBuilder(
    TnxBaseTransaction* transaction) {
  // The default for index classes without a builder of their own: each record goes straight in
  // through InsertKey.
  return std::make_unique<TnxDefaultIndexBulkBuilder>(transaction, *this);
}

std::unique_ptr<TnxBaseIndexLoader> TnxBaseIndexEngine::CreateLoader(
    TnxBaseTransaction* transaction, uint64_t count) {
  (void)count;
  return std::make_unique<TInsertingLoader>(*this, transaction);
}

void TnxDeferredKeyCount::WriteChange(TnxBaseTransaction& owner, uint32_t change) {
  // Asks the indices engine directly instead of calling CreateHeaderAccess, which would first try
  // to write the deferred changes that are being written here.
  auto header = Engine.IndicesEngine.CreateHeaderAccessObject(&owner, 0, 0, true, false, Engine);
  // The sum is unsigned so that a decrease works by wrapping round: a count of 10 and a change of
  // -3, held as 4294967293, give 7.
  header->SetKeyCount(int32_t(uint32_t(header->GetKeyCount()) + change));
}

void TnxBaseIndexEngine::WriteHeldPending() {
  // Taken off before the write, whose own operations come back here.
  InxTransactionPending* pending = PendingChanges;
  // Both are copied out because HoldPending clears the members. The caller must make sure that a
  // change is held, as neither pointer is tested for null.
  TnxBaseTransaction* owner = PendingOwner;
  HoldPending(nullptr, nullptr);
  owner->RemovePending(*pending);
  pending->WritePending(*owner);
}

void TnxBaseIndexEngine::FindEqualKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                                      const TnxIndexRangeBound& bound, bool backward,
                                      void* value, TnxRecordScanCallback callback,
                                      void* userData) {
  if (backward)
    FindPriorMatching(transaction, path, nullptr, nullptr, &bound, &bound, value, callback,
                      userData, nullptr, nullptr, nullptr);
  else
    FindNextMatching(transaction, path, nullptr, nullptr, &bound, &bound, value, callback,
                     userData, nullptr, nullptr, nullptr);
}

bool TnxBaseIndexEngine::HoldsEqualKey(TnxBaseTransaction* transaction, TnxBaseIndexPath* path,
                                       const TnxIndexRangeBound& bound) {
  bool held = false;
  // The first entry of the range ends the walk before its record.
  const TnxIndexKeyCallback stop = [](void* found, const void*, TnxRefNr) -> uint8_t {
    *static_cast<bool*>(found) = true;
    // This answer ends the walk, so one matching entry is enough however many duplicates follow.
    return 2;
  };
  FindNextMatching(transaction, path, nullptr, nullptr, &bound, &bound, nullptr, nullptr, nullptr,
                   stop, &held, nullptr);
  // The walk may have left the path on some entry; it is put at the end so that callers cannot
  // take it for a found position.
  path->SetToEnd();
  return held;
}

bool TnxBaseIndexEngine::RefusesEqualKey(const void* key) const {
  // With AllowDups false every equal key is refused. With DupsOnlyWithNull, two equal keys that
  // include a null field may both stay, while two complete equal keys may not.
  return !AllowDups || (DupsOnlyWithNull && !KeyEngine->KeyHasNullField(key));
}

TnxResult TnxBaseIndexEngine::BuildKeyViolation(TnxKeyViolationOperation operation,
                                                const void* key, TnxRefNr refNr) const {
  std::string message(nxOriginMarker);
  message += "\r\nOperation: ";
  message += kOperationNames[operation];
  message += "\r\nFile: \"" + BlockAccess.GetFileName() + "\"";
  message += "\r\nIndex: \"" + IndexName + "\"";
  message += "\r\nKey: " + KeyEngine->KeyToText(key);
  // Printed as a signed number, the same reading of references that Sort and UpdateRecordKeys use
  // when they compare them.
  message += "\r\nRefNr: " + std::to_string(int64_t(refNr));
  return EnxBaseException::ReturnThreadError(DBIERR_KEYVIOL, message);
}

// ------------------------------------------------------------ bulk builders

TnxResult TnxBulkBuilderHub::AddRecord(TnxRefNr refNr, const void* record,
                                       TnxBaseTransaction* transaction) {
  // Stops at the first builder that fails. The builders before it have already taken the record
  // and are not asked to give it back.
  for (auto& builder : Builders)
    if (const TnxResult r = builder->AddRecord(refNr, record, transaction)) return r;
  return 0;
}

TnxResult TnxBulkBuilderHub::Finish(TnxBaseTransaction* transaction) {
  for (auto& builder : Builders)
    if (const TnxResult r = builder->Finish(transaction)) return r;
  return 0;
}

void TnxBulkBuilderHub::ExpectRecords(uint64_t count) {
  for (auto& builder : Builders) builder->ExpectRecords(count);
}

TnxDefaultIndexBulkBuilder::TnxDefaultIndexBulkBuilder(TnxBaseTransaction* transaction,
                                                       TnxBaseIndexEngine& engine)
    : IndexEngine(engine), KeyEngine(*engine.KeyEngine), FKey(KeyEngine.AllocKey()) {
  (void)transaction;
}

TnxDefaultIndexBulkBuilder::~TnxDefaultIndexBulkBuilder() { KeyEngine.FreeKey(FKey); }

TnxResult TnxDefaultIndexBulkBuilder::AddRecord(TnxRefNr refNr, const void* record,
                                                TnxBaseTransaction* transaction) {
  const TnxResult built = KeyEngine.BuildKey(record, FKey, false, refNr);
  // A filtered record has no entry in this index, which counts as success and not as an error.
  if (built == nxKeyFiltered) return 0;
  if (built != 0) return built;
  if (Guarded(transaction, [&] { return IndexEngine.InsertKey(transaction, FKey, nullptr, refNr); }))
    return 0;
  // Records loaded earlier stay in the index and are not taken out again, so after a refusal only
  // a rollback is left.
  if (transaction) transaction->MarkCorrupt();
  return IndexEngine.BuildKeyViolation(nxkvInsert, FKey, refNr);
}

TnxResult TnxDefaultIndexBulkBuilder::Finish(TnxBaseTransaction* transaction) {
  (void)transaction;
  return 0;
}

// ------------------------------------------------------------- key batches

TnxIndexKeyBatch::TnxIndexKeyBatch(TnxBaseIndexEngine& engine) : Engine(engine) {}

void TnxIndexKeyBatch::Reserve(size_t count) {
  FKeys.reserve(count * Engine.KeyEngine->KeyLength());
  FEntries.reserve(count);
}

void TnxIndexKeyBatch::Add(const void* key, TnxRefNr refNr) {
  const auto* bytes = static_cast<const uint8_t*>(key);
  const size_t at = FKeys.size();
  FKeys.insert(FKeys.end(), bytes, bytes + Engine.KeyEngine->KeyLength());
  // Entries hold an offset into FKeys, not a pointer, because FKeys may move its bytes as it
  // grows. With 12-byte keys the third entry's offset is 24.
  FEntries.push_back({int64_t(refNr), at});
}

void TnxIndexKeyBatch::Sort() {
  TnxBaseKeyEngine& keys = *Engine.KeyEngine;
  const uint8_t* base = FKeys.data();
  const auto before = [&](const TEntry& a, const TEntry& b) {
    const int32_t c = keys.CompareKeysFull(base + a.Key, base + b.Key);
    // Equal keys are ordered by signed reference, so duplicates have one fixed order. Only the
    // small entries are moved; the key bytes stay put, which keeps base valid throughout.
    return c != 0 ? c < 0 : a.RefNr < b.RefNr;
  };
  // Records often arrive in key order already; one linear pass then saves the sort.
  if (!std::is_sorted(FEntries.begin(), FEntries.end(), before))
    std::sort(FEntries.begin(), FEntries.end(), before);
}

void TnxIndexKeyBatch::Clear() noexcept {
  FKeys.clear();
  FEntries.clear();
}

size_t TnxIndexKeyBatch::FirstRefused() const {
  TnxBaseKeyEngine& keys = *Engine.KeyEngine;
  // Sort must have run: equal keys are then neighbours, and comparing each with the one before
  // finds them all. For keys A, B, B in a unique index the answer is 2. Size() means none is
  // refused, which is also the answer for an empty or single-entry batch.
  for (size_t i = 1; i < Size(); ++i)
    if (keys.CompareKeysFull(Key(i - 1), Key(i)) == 0 && Engine.RefusesEqualKey(Key(i))) return i;
  return Size();
}

bool TnxIndexKeyBatch::LoadInto(TnxBaseTransaction* transaction, size_t& at) const {
  std::unique_ptr<TnxBaseIndexLoader> loader = Engine.CreateLoader(transaction, Size());
  // The position is the caller's variable, so after false it still names the refused entry for the
  // violation message. Finish runs only when the loader has taken every entry.
  for (at = 0; at < Size(); ++at)
    if (!loader->Add(Key(at), RefNr(at))) return false;
  loader->Finish();
  return true;
}

TnxSortedIndexBulkBuilder::TnxSortedIndexBulkBuilder(TnxBaseTransaction* transaction,
                                                     TnxBaseIndexEngine& engine,
                                                     size_t batchBytes)
    : TnxDefaultIndexBulkBuilder(transaction, engine), FBatch(engine), FBatchBytes(batchBytes) {}

TnxResult TnxSortedIndexBulkBuilder::AddRecord(TnxRefNr refNr, const void* record,
                                               TnxBaseTransaction* transaction) {
  const TnxResult built = KeyEngine.BuildKey(record, FKey, false, refNr);
  if (built == nxKeyFiltered) return 0;
  if (built != 0) return built;
  // The key is only stored here, so a violation shows up at a later flush. The error a call
  // returns may therefore belong to an earlier record, and the message names that one.
  FBatch.Add(FKey, refNr);
  return FBatch.Bytes() >= FBatchBytes ? Flush(transaction) : 0;
}

void TnxSortedIndexBulkBuilder::ExpectRecords(uint64_t count) {
  // A batch flushes at the first entry that reaches its bytes.
  const uint64_t most = FBatchBytes / (KeyEngine.KeyLength() + FBatch.EntryBytes()) + 1;
  FBatch.Reserve(size_t(std::min(count, most)));
}

TnxResult TnxSortedIndexBulkBuilder::Finish(TnxBaseTransaction* transaction) {
  // Entries gathered since the last full batch are still only in memory; without this call they
  // would not reach the index.
  return Flush(transaction);
}

TnxResult TnxSortedIndexBulkBuilder::Flush(TnxBaseTransaction* transaction) {
  if (FBatch.Size() == 0) return 0;
  FBatch.Sort();
  // Clashes inside the batch are found before anything is written. Clashes with entries already in
  // the index show only when InsertKey answers false below.
  size_t at = FBatch.FirstRefused();
  if (at < FBatch.Size()) return Refuse(transaction, at);
  const bool loaded = Guarded(transaction, [&] {
    // The loader is used only for an empty index, where the whole content arrives in key order.
    // Later batches may fall between existing entries and so go in one at a time.
    if (IndexEngine.GetKeyCount(transaction) == 0) return FBatch.LoadInto(transaction, at);
    for (at = 0; at < FBatch.Size(); ++at)
      if (!IndexEngine.InsertKey(transaction, FBatch.Key(at), nullptr, FBatch.RefNr(at)))
        return false;
    return true;
  });
  // The batch is cleared only after success, because Refuse still reads the key and reference at
  // this position.
  if (!loaded) return Refuse(transaction, at);
  FBatch.Clear();
  return 0;
}

TnxResult TnxSortedIndexBulkBuilder::Refuse(TnxBaseTransaction* transaction, size_t at) {
  if (transaction) transaction->MarkCorrupt();
  return IndexEngine.BuildKeyViolation(nxkvInsert, FBatch.Key(at), FBatch.RefNr(at));
}

size_t TnxBaseIndexEngine::InsertKeys(TnxBaseTransaction* transaction, const uint8_t* keys,
                                      size_t stride, const TnxRefNr* refs, size_t count) {
  // Answers how many keys went in. A result below count is also the position of the refused key;
  // the keys before it stay in the index, and the caller must deal with them.
  for (size_t i = 0; i < count; ++i)
    if (!InsertKey(transaction, keys + i * stride, nullptr, refs[i])) return i;
  return count;
}

// ----------------------------------------------------------- indices engine

TnxBaseIndicesEngine::TnxBaseIndicesEngine(TnxBaseIndicesDescriptor& descriptor,
                                           TnxBaseRecordEngine* recordEngine,
                                           const TnxBlockAccessList& accesses)
    : TnxBaseSubEngine(descriptor.ItemID()),
      Descriptor(descriptor),
      RecordEngine(recordEngine),
      FBlockAccesses(accesses) {}

TnxBaseIndicesEngine::~TnxBaseIndicesEngine() {
  FreeScratch();
  // Index engines go before the accesses and descriptor they point at.
  FIndexEngines.clear();
}

TnxClassRegistry* TnxBaseIndicesEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseIndicesEngine::PrepareDictionary(TnxBaseTableDescriptor& table) {
  // Preparation runs down the descriptors: each level looks up the engine class named in its
  // descriptor and lets it adjust that descriptor, from the indices to each index and on to its
  // key. A table without indices needs nothing.
  if (TnxBaseIndicesDescriptor* descriptor = table.IndicesDescriptor())
    PrepareDescriptorByName(*descriptor);
}

void TnxBaseIndicesEngine::AdjustDescriptor(TnxBaseIndicesDescriptor& descriptor) {
  for (int32_t i = 0; i < descriptor.IndexCount(); ++i)
    TnxBaseIndexEngine::PrepareDescriptorByName(descriptor.Index(i));
}

void TnxBaseIndicesEngine::PrepareDescriptorByName(TnxBaseIndicesDescriptor& descriptor) {
  GetEngineClass<TnxBaseIndicesEngine>(descriptor.IndicesEngine()).AdjustDescriptor(descriptor);
}

std::unique_ptr<TnxBaseIndicesEngine> TnxBaseIndicesEngine::CreateForDictionary(
    TnxBaseIndicesDescriptor* descriptor, const TnxBlockAccessList& accesses,
    TnxBaseTransaction* transaction, TnxBaseRecordEngine* recordEngine) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TnxBaseIndicesEngine>(descriptor->IndicesEngine())
      .Create(*descriptor, transaction, recordEngine, accesses);
}

void TnxBaseIndicesEngine::CreateIndexStorage(TnxBaseTransaction*, int32_t) {}
void TnxBaseIndicesEngine::DropIndexStorage(TnxBaseTransaction*, int32_t) {}

void TnxBaseIndicesEngine::IndexStorageUnloaded(int32_t) {}

void TnxBaseIndicesEngine::IndexStorageReloaded(int32_t) {}

std::unique_ptr<TnxBaseBulkBuilder> TnxBaseIndicesEngine::CreateBulkBuilder(
    TnxBaseTransaction* transaction) {
  // A null result means there is no index to build, so callers must test for it. A single index
  // gets its builder directly, without the hub's extra call for each record.
  if (FIndexEngines.empty()) return nullptr;
  if (FIndexEngines.size() == 1) return FIndexEngines[0]->CreateBulkBuilder(transaction);
  std::vector<std::unique_ptr<TnxBaseBulkBuilder>> builders;
  for (auto& engine : FIndexEngines) builders.push_back(engine->CreateBulkBuilder(transaction));
  return std::make_unique<TnxBulkBuilderHub>(std::move(builders));
}

TnxBaseIndexEngine& TnxBaseIndicesEngine::GetIndexEngine(int32_t number) const {
  if (number < 0 || number >= IndexEngineCount()) RaiseBadIndexNumber(number);
  return *FIndexEngines[size_t(number)];
}

TnxBlockAccess& TnxBaseIndicesEngine::BlockAccess(int32_t fileNumber) const {
  return nxSubEngineBlockAccess(FBlockAccesses, fileNumber);
}

void TnxBaseIndicesEngine::RaiseBadIndexNumber(int32_t number) {
  // Throws in every case, so the range checks that call it need no return of their own.
  throw EnxBaseIndicesEngineException::CreateByCodeFmt(
      nxeBadIndexNumber, "Index number passed to routine is out of range [%d]", number);
}

std::unique_ptr<TnxBaseIndexEngine> TnxBaseIndicesEngine::CreateIndexEngine(
    TnxIndexDescriptor& descriptor) {
  const auto& cls = GetEngineClass<TnxBaseIndexEngine>(descriptor.IndexEngine());
  return cls.Create(*this, descriptor,
                    TnxBaseKeyEngine::CreateForDescriptor(descriptor.KeyDescriptor()));
}

void TnxBaseIndicesEngine::CreateIndexEngines() {
  // Appends to the list, so it is meant to run once, on an empty one. Position i must hold index
  // number i, since GetIndexEngine and the scratch buffers go by position.
  for (int32_t i = 0; i < Descriptor.IndexCount(); ++i)
    FIndexEngines.push_back(CreateIndexEngine(Descriptor.Index(i)));
  AllocScratch();
}

void TnxBaseIndicesEngine::AllocScratch() {
  FreeScratch();
  FScratch.resize(FIndexEngines.size());
  for (size_t i = 0; i < FIndexEngines.size(); ++i) {
    FScratch[i].KeyA = FIndexEngines[i]->KeyEngine->AllocKey();
    FScratch[i].KeyB = FIndexEngines[i]->KeyEngine->AllocKey();
  }
}

void TnxBaseIndicesEngine::FreeScratch() noexcept {
  // Each buffer must go back to the key engine that allocated it, and the two are matched by
  // position. This has to run before an engine is added, removed or moved; otherwise keys would be
  // freed by the wrong engine.
  for (size_t i = 0; i < FScratch.size() && i < FIndexEngines.size(); ++i) {
    FIndexEngines[i]->KeyEngine->FreeKey(FScratch[i].KeyA);
    FIndexEngines[i]->KeyEngine->FreeKey(FScratch[i].KeyB);
  }
  FScratch.clear();
}

TnxResult TnxBaseIndicesEngine::InsertRecordKeys(TnxBaseTransaction* transaction,
                                                 const void* record, TnxBaseIndexPath* path,
                                                 TnxRefNr refNr) {
  TnxResult result = 0;
  size_t i = 0;
  for (; i < FIndexEngines.size(); ++i) {
    TnxBaseIndexEngine& engine = *FIndexEngines[i];
    TScratch& s = FScratch[i];
    const TnxResult built = engine.KeyEngine->BuildKey(record, s.KeyA, false, refNr);
    // Stored before the filter test, so that the undo below can tell an index that received an
    // entry from one that skipped the record.
    s.NewBuilt = built == 0;
    if (built == nxKeyFiltered) continue;
    if (built != 0) {
      result = built;
      break;
    }
    if (!Guarded(transaction, [&] { return engine.InsertKey(transaction, s.KeyA, path, refNr); })) {
      result = engine.BuildKeyViolation(nxkvInsert, s.KeyA, refNr);
      break;
    }
  }
  if (result == 0) return 0;
  // The failing index made no entry, so the undo starts just before it. If the third of three
  // indexes refuses, i is 2 and the entries of indexes 1 and 0 are deleted. When every step
  // succeeds, the transaction is not marked and stays usable. A failed step ends the undo, as
  // UndoStep has then marked it corrupt.
  while (i-- > 0) {
    TScratch& s = FScratch[i];
    if (!s.NewBuilt) continue;
    if (!UndoStep(transaction, [&] {
          return FIndexEngines[i]->DeleteKey(transaction, s.KeyA, nullptr, refNr);
        }))
      break;
  }
  return result;
}

TnxResult TnxBaseIndicesEngine::InsertRecordsKeys(TnxBaseTransaction* transaction,
                                                  const uint8_t* const* records,
                                                  const TnxRefNr* refs, size_t count) {
  std::vector<uint8_t> keys;
  std::vector<TnxRefNr> kept;
  for (const auto& owned : FIndexEngines) {
    TnxBaseIndexEngine& engine = *owned;
    // At least 1, so that the buffer is not empty and the keys keep distinct places even if the
    // key engine gives a length of 0.
    const size_t length = std::max<size_t>(engine.KeyEngine->KeyLength(), 1);
    keys.resize(length * count);
    kept.clear();
    for (size_t i = 0; i < count; ++i) {
      // The slot follows the number of keys kept, not the record number, so a filtered record's
      // slot is used again. If the second of three records is filtered, the third record's key
      // goes to slot 1 and keys and kept stay in step.
      uint8_t* key = keys.data() + kept.size() * length;
      engine.KeyEngine->InitKey(key);
      const TnxResult built = engine.KeyEngine->BuildKey(records[i], key, false, refs[i]);
      if (built == nxKeyFiltered) continue;
      if (built != 0) {
        // Unlike InsertRecordKeys, nothing is undone here: earlier indexes may already hold the
        // keys of the whole group, so only a rollback is left.
        if (transaction) transaction->MarkCorrupt();
        return built;
      }
      kept.push_back(refs[i]);
    }
    const size_t done = Guarded(transaction, [&] {
      return engine.InsertKeys(transaction, keys.data(), length, kept.data(), kept.size());
    });
    // The count of inserted keys is also the position of the refused one, in keys as in kept.
    if (done < kept.size()) {
      if (transaction) transaction->MarkCorrupt();
      return engine.BuildKeyViolation(nxkvInsert, keys.data() + done * length, kept[done]);
    }
  }
  return 0;
}

TnxResult TnxBaseIndicesEngine::DeleteRecordKeys(TnxBaseTransaction* transaction,
                                                 const void* record, TnxBaseIndexPath* path,
                                                 TnxRefNr refNr) {
  for (size_t i = 0; i < FIndexEngines.size(); ++i) {
    TnxBaseIndexEngine& engine = *FIndexEngines[i];
    TScratch& s = FScratch[i];
    const TnxResult built = engine.KeyEngine->BuildKey(record, s.KeyB, false, refNr);
    if (built == nxKeyFiltered) continue;
    if (built != 0) {
      if (transaction) transaction->MarkCorrupt();
      return built;
    }
    // An entry that is not found is an error too, since the index then disagrees with the record.
    // Entries already deleted from earlier indexes are not put back, hence the corrupt mark.
    if (!Guarded(transaction, [&] { return engine.DeleteKey(transaction, s.KeyB, path, refNr); })) {
      if (transaction) transaction->MarkCorrupt();
      return engine.BuildKeyViolation(nxkvDelete, s.KeyB, refNr);
    }
  }
  return 0;
}

TnxResult TnxBaseIndicesEngine::UpdateRecordKeys(TnxBaseTransaction* transaction,
                                                 const void* oldRecord, TnxBaseIndexPath* path,
                                                 const void* newRecord, TnxRefNr newRefNr,
                                                 TnxRefNr oldRefNr) {
  for (size_t i = 0; i < FIndexEngines.size(); ++i) {
    TnxBaseIndexEngine& engine = *FIndexEngines[i];
    TnxBaseKeyEngine& keys = *engine.KeyEngine;
    TScratch& s = FScratch[i];
    // The record's entry kept: its key built alike at the same reference.
    if (newRefNr == oldRefNr && keys.SameKeySource(oldRecord, newRecord, oldRefNr, newRefNr)) {
      // OldBuilt and NewBuilt keep their values from an earlier call. The undo loop therefore has
      // to look at Changed before it reads either of them.
      s.Changed = 0;
      continue;
    }
    // Both keys are built before this index is touched, so a build error leaves it unchanged. In
    // the first index that means nothing has changed at all, and the transaction stays usable.
    const TnxResult oldBuilt = keys.BuildKey(oldRecord, s.KeyB, false, oldRefNr);
    const TnxResult newBuilt = keys.BuildKey(newRecord, s.KeyA, false, newRefNr);
    for (const TnxResult r : {oldBuilt, newBuilt})
      if (r != 0 && r != nxKeyFiltered) {
        s.Changed = 0;
        // Earlier indexes may have changed already.
        if (i > 0 && transaction) transaction->MarkCorrupt();
        return r;
      }
    s.OldBuilt = oldBuilt == 0;
    s.NewBuilt = newBuilt == 0;
    // A record that passes the filter on one side only gains or loses its entry. Built on both
    // sides, the keys decide; filtered on both sides, there is nothing to do.
    if (s.OldBuilt != s.NewBuilt)
      s.Changed = 1;
    else if (s.OldBuilt)
      s.Changed = keys.CompareKeys(s.KeyA, s.KeyB, 0, 0);
    else
      s.Changed = 0;
    // An entry also carries the record's reference, so an equal key must still be rewritten when
    // the record moves. A move from reference 7 to 5 gives -1 and from 5 to 7 gives 1; the code
    // below only asks whether the value is 0.
    if (s.Changed == 0 && (s.OldBuilt || s.NewBuilt))
      s.Changed = int64_t(newRefNr) < int64_t(oldRefNr) ? -1 : int64_t(newRefNr) > int64_t(oldRefNr);
    if (s.Changed == 0) continue;
    // The old entry goes before the new one comes. In a unique index a moved record with an
    // unchanged key would otherwise collide with its own old entry.
    if (s.OldBuilt &&
        !Guarded(transaction, [&] { return engine.DeleteKey(transaction, s.KeyB, path, oldRefNr); })) {
      if (transaction) transaction->MarkCorrupt();
      return engine.BuildKeyViolation(nxkvModifyDelete, s.KeyB, oldRefNr);
    }
    if (!s.NewBuilt ||
        Guarded(transaction, [&] { return engine.InsertKey(transaction, s.KeyA, path, newRefNr); }))
      continue;
    const TnxResult result = engine.BuildKeyViolation(nxkvModifyInsert, s.KeyA, newRefNr);
    // Back to the old keys: this index first, then every earlier one that
    // changed.
    if (s.OldBuilt && !UndoStep(transaction, [&] {
          return engine.InsertKey(transaction, s.KeyB, nullptr, oldRefNr);
        }))
      return result;
    // In each earlier index the new entry goes out before the old one returns, for the same reason
    // as in the forward step. If either step fails, the loop ends and the transaction is corrupt,
    // but the caller still gets the first violation.
    for (size_t j = i; j-- > 0;) {
      TScratch& e = FScratch[j];
      TnxBaseIndexEngine& earlier = *FIndexEngines[j];
      if (e.Changed == 0) continue;
      if (e.NewBuilt && !UndoStep(transaction, [&] {
            return earlier.DeleteKey(transaction, e.KeyA, nullptr, newRefNr);
          }))
        break;
      if (e.OldBuilt && !UndoStep(transaction, [&] {
            return earlier.InsertKey(transaction, e.KeyB, nullptr, oldRefNr);
          }))
        break;
    }
    return result;
  }
  return 0;
}

void TnxBaseIndicesEngine::WriteDeferredKeyCounts() {
  for (const std::unique_ptr<TnxBaseIndexEngine>& engine : FIndexEngines)
    engine->WriteDeferred();
}

void TnxBaseIndicesEngine::AddIndex(TnxBaseTransaction* transaction, int32_t number) {
  // The descriptor must already list the new index, and as the last one: with engines 0 and 1,
  // number must be 2 and the descriptor's count 3.
  if (number != IndexEngineCount() || Descriptor.IndexCount() != number + 1)
    RaiseBadIndexNumber(number);
  // Held key count changes are written while every engine is still in place under its present
  // number.
  WriteDeferredKeyCounts();
  FreeScratch();
  FIndexEngines.push_back(CreateIndexEngine(Descriptor.Index(number)));
  try {
    CreateIndexStorage(transaction, number);
  } catch (...) {
    // The engine is taken out again, so that the list and the scratch buffers are as they were
    // before the call.
    FIndexEngines.pop_back();
    AllocScratch();
    throw;
  }
  AllocScratch();
}

void TnxBaseIndicesEngine::DropIndex(TnxBaseTransaction* transaction, int32_t number) {
  // The descriptor must already have lost the index. To drop number 1 of four engines, the
  // descriptor counts three; engines 2 and 3 then become 1 and 2.
  if (number < 0 || number >= IndexEngineCount() || Descriptor.IndexCount() != IndexEngineCount() - 1)
    RaiseBadIndexNumber(number);
  WriteDeferredKeyCounts();
  // Entries and storage are released while the engine still stands in the list under its old
  // number; only then is it removed and the rest renumbered.
  FIndexEngines[size_t(number)]->EmptyIndex(transaction);
  DropIndexStorage(transaction, number);
  FreeScratch();
  FIndexEngines.erase(FIndexEngines.begin() + number);
  RenumberFrom(size_t(number));
  AllocScratch();
}

void TnxBaseIndicesEngine::RenumberFrom(size_t from) {
  for (size_t i = from; i < FIndexEngines.size(); ++i) {
    TnxBaseIndexEngine& engine = *FIndexEngines[i];
    if (engine.IndexNumber == int32_t(i)) continue;
    engine.IndexNumber = int32_t(i);
    // The bookmark handler is built with the index number, so a new number needs a new handler.
    // Engines whose number already fits keep theirs.
    engine.BookmarkHandler =
        std::make_unique<TnxBookmarkHandler>(engine.IndexNumber, engine.KeyEngine.get());
  }
}

void TnxBaseIndicesEngine::UnloadLastIndex() {
  // With no engines this gives -1, which the next check turns down. The descriptor must already be
  // one index shorter than the list.
  const int32_t number = IndexEngineCount() - 1;
  if (number < 0 || Descriptor.IndexCount() != number) RaiseBadIndexNumber(number);
  WriteDeferredKeyCounts();
  FreeScratch();
  FIndexEngines.pop_back();
  // Unlike DropIndex, this does not empty the index through its engine; the hook is told the old
  // number once the engine is gone.
  IndexStorageUnloaded(number);
  AllocScratch();
}

void TnxBaseIndicesEngine::ReloadIndex(int32_t number) {
  // The number may equal the engine count, which puts the index at the end. The descriptor must
  // already list it, one more than there are engines.
  if (number < 0 || number > IndexEngineCount() ||
      Descriptor.IndexCount() != IndexEngineCount() + 1)
    RaiseBadIndexNumber(number);
  WriteDeferredKeyCounts();
  // Created before the scratch buffers are freed, so that a failure here leaves the list and its
  // buffers untouched.
  auto engine = CreateIndexEngine(Descriptor.Index(number));
  FreeScratch();
  FIndexEngines.insert(FIndexEngines.begin() + number, std::move(engine));
  // Engines from the inserted one on have moved up a place, so they need new numbers before the
  // hook runs.
  RenumberFrom(size_t(number));
  try {
    IndexStorageReloaded(number);
  } catch (...) {
    AllocScratch();
    throw;
  }
  AllocScratch();
}

}  // namespace nx
