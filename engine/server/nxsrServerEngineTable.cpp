// Base tables and root tables: files, dictionary, sub-engines, nested
// tables, cursors and the close test; the folder's open-table list.
#include <cstring>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxllUtils.h"
#include "nxsrFileManagement.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// Tables named nowhere get a number of their own (never an address) and
// the next value of the process's counter.
std::atomic<uint64_t> gTableSerial{0};
std::atomic<uint64_t> gUnnamedCounter{0};

bool IsAscii(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Must fold exactly as TnxTableNameLess does on its ASCII path: "Ab_1" becomes "AB_1". ASCII names
// are folded byte by byte; a single byte of 0x80 or more sends the whole name through UTF-16 and
// ICU's rules instead.
std::string FoldName(std::string_view name) {
  if (IsAscii(name)) {
    std::string folded(name);
    for (char& c : folded)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return folded;
  }
  return WideToUtf8(WideUpperCase(Utf8ToWide(name)));
}

// A null revision reads as 0, the same value InitRecordRevision writes for one. The bytes are
// copied out because a field inside a record need not be aligned for an int32_t.
int32_t ReadRevision(const TnxFieldsDescriptor& fields, int32_t index, const uint8_t* record) {
  if (fields.IsFieldNull(index, record)) return 0;
  int32_t value;
  std::memcpy(&value, fields.GetFieldDataAddress(index, record), sizeof value);
  return value;
}

}  // namespace

// The ASCII path compares without allocating and has to give the same order as comparing two
// FoldName results, or a sorted container holding both sorts of name would break. Letters
// therefore fold upwards: '_' (0x5F) sorts after 'B' (0x42), so "ab" comes before "a_". Names that
// differ only in case are equal, as neither is less.
bool TnxTableNameLess::operator()(const std::string& a, const std::string& b) const {
  if (IsAscii(a) && IsAscii(b)) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    // With all shared bytes equal the shorter name comes first, "Cust" before "CUSTOMER". Equal
    // lengths return false, which makes the two names the same key.
    return a.size() < b.size();
  }
  return FoldName(a) < FoldName(b);
}

// CreateRootTable passes the result on, and it ends up as OpenFlags of each file of the table. A
// private temporary table is kept in memory without the snapshot flag; a kind not listed, nxtkFile
// among them, gets no flags.
uint8_t nxTableKindFileFlags(uint8_t kind) noexcept {
  switch (kind) {
    case nxtkInMemory:
    case nxtkDatabaseTemporary:
      return nxofInMemory | nxofInMemorySnapshots;
    case nxtkPrivateTemporary:
      return nxofInMemory;
    default:
      return 0;
  }
}

// Further files of a table share its base name and differ only in extension, so one equal to the
// table's own extension would name the main file again. A dot or a space is refused even where the
// identifier check lets it pass.
bool nxIsValidTableFileExtension(std::string_view extension,
                                 std::string_view tableExtension) noexcept {
  TnxErrorCode code;
  std::string saved;
  // A refusal here is not the caller's last error.
  EnxBaseException::GetThreadError(code, saved);
  const bool identifier = nxCheckIdentifier(extension, DBIERR_INVALIDFILEEXTN, false, true) == 0;
  EnxBaseException::SetThreadError(code, saved);
  return identifier && extension.find_first_of(" .") == std::string_view::npos &&
         !nxSameFileName(extension, tableExtension);
}

// ------------------------------------------------------------- cursor links

TnxTableCursorLink::~TnxTableCursorLink() { UnlinkFromTable(); }

// Leaves the former table before the new padlock is taken, so two tables' cursor padlocks are not
// held together here. The link goes to the tail, which is where FreeCursors starts: the newest
// cursor is freed first.
void TnxTableCursorLink::LinkToTable(TnxServerBaseTable& table) {
  UnlinkFromTable();
  std::lock_guard lock(table.FCursorPadlock);
  FTable = &table;
  FPrev = table.FLastCursor;
  FNext = nullptr;
  if (FPrev)
    FPrev->FNext = this;
  else
    table.FFirstCursor = this;
  table.FLastCursor = this;
}

// Does nothing on a link that is in no list, so the destructor may run after an earlier unlink.
// CanCloseCursors can get here on its own thread while it holds the same padlock, so that padlock
// has to be re-entrant.
void TnxTableCursorLink::UnlinkFromTable() noexcept {
  TnxServerBaseTable* table = FTable;
  if (!table) return;
  std::lock_guard lock(table->FCursorPadlock);
  if (FPrev)
    FPrev->FNext = FNext;
  else
    table->FFirstCursor = FNext;
  if (FNext)
    FNext->FPrev = FPrev;
  else
    table->FLastCursor = FPrev;
  FPrev = FNext = nullptr;
  FTable = nullptr;
}

// Callback and context change together under the padlock, because the walk in CanCloseCursors
// calls TableChanged while holding it and must not pair a new callback with an old context. An
// unlinked cursor is in no walk and needs no lock.
void TnxTableCursorLink::SetChangeCallback(TChangeCallback callback, void* context) noexcept {
  TnxServerBaseTable* table = FTable;
  if (!table) {
    FCallback = callback;
    FContext = context;
    return;
  }
  std::lock_guard lock(table->CursorPadlock());
  FCallback = callback;
  FContext = context;
}

// Without a callback the cursor simply stays linked, and CanCloseCursors takes that as a refusal
// to go.
void TnxTableCursorLink::TableChanged() {
  if (FCallback) FCallback(*this, FContext);
}

// --------------------------------------------------------------- base table

TnxServerBaseTable::TnxServerBaseTable(TnxExtendableServerObject* parent, std::string name,
                                       TnxBaseTableDescriptor* descriptor)
    : TnxLockedOptionsExtendableServerObject(parent),
      FParentTable(dynamic_cast<TnxServerBaseTable*>(parent)),
      FName(std::move(name)),
      FDescriptor(descriptor),
      FLockContainer(std::make_unique<TnxTableLockContainer>()) {
  // A nested table inherits the root from its parent. A root table's parent is a folder or null,
  // so the cast gives null and the root's own constructor sets FRootTable to itself.
  if (FParentTable) FRootTable = FParentTable->FRootTable;
  if (descriptor) FFieldsDescriptor = &descriptor->FieldsDescriptor();
}

// Tears down in the reverse of the order of use: cursors, nested tables, the engines, and last the
// block accesses the engines were built on.
TnxServerBaseTable::~TnxServerBaseTable() {
  FreeCursors();
  FreeNestedTables();
  FreeSubEngines();
  FreeBlockAccesses();
  // Only a table that Construct counted is taken off again; one destroyed before it got that far
  // must not lower the engine's count.
  if (FCounted)
    if (auto* engine = dynamic_cast<TnxServerEngine*>(AnnouncedEngine())) --engine->TableCount;
}

void TnxServerBaseTable::Construct() {
  TnxLockedOptionsExtendableServerObject::Construct();
  if (auto* engine = dynamic_cast<TnxServerEngine*>(AnnouncedEngine())) {
    ++engine->TableCount;
    FCounted = true;
  }
}

// Builds the path from the root down, joined by colons: a table "Parts" in "Lines" in the root
// "Orders" gives "Orders:Lines:Parts". ResolvePath takes the part after the root's name.
std::string TnxServerBaseTable::GetName() const {
  return FParentTable ? FParentTable->GetName() + ":" + FName : FName;
}

// Walks one colon-separated step per turn, starting from this table. From "Orders", the path
// "Lines:..:Lines" goes to the child, back to the root and to the child again. An empty path gives
// the table itself, "." stays in place, and a trailing colon changes nothing, as the rest is then
// empty.
TnxResult TnxServerBaseTable::ResolvePath(std::string_view path, TnxServerBaseTable*& table) {
  TnxServerBaseTable* current = this;
  for (;;) {
    if (path.empty()) {
      table = current;
      return 0;
    }
    const size_t colon = path.find(':');
    const std::string_view head = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (head == ".") continue;
    if (head == "..") {
      if (!current->FParentTable) {
        // Appended, not added up: g++ 12 at -O3 reads the chain of
        // temporaries as a copy past the first one's end.
        std::string text(nxOriginMarker);
        text.append(" No parent for table \"").append(current->FRootTable->GetName()).append("\"");
        return EnxBaseException::ReturnThreadError(DBIERR_NOSUCHTABLE, text);
      }
      current = current->FParentTable;
      continue;
    }
    auto it = current->FNestedByName.find(std::string(head));
    if (it == current->FNestedByName.end()) {
      table = nullptr;
      return EnxBaseException::ReturnThreadError(
          DBIERR_NOSUCHTABLE, std::string(nxOriginMarker) + " No child table called \"" +
                                  std::string(head) + "\" in table \"" + current->GetName() +
                                  "\"");
    }
    current = it->second;
  }
}

// Recomputes everything cached from the descriptor, so it has to run again whenever the
// dictionary's content is replaced; CreateTable and OpenTable call it once the dictionary is
// filled. The reset comes first, so a null descriptor leaves length 0, no blob fields and -1 for
// both field indexes, which the revision methods read as "no such field".
void TnxServerBaseTable::SetDescriptor(TnxBaseTableDescriptor* descriptor) {
  FDescriptor = descriptor;
  FFieldsDescriptor = descriptor ? &descriptor->FieldsDescriptor() : nullptr;
  FRecordLength = 0;
  FHasBlobFields = false;
  FBlobFields.clear();
  FAutoIncField = -1;
  FRecRevField = -1;
  if (!FFieldsDescriptor) return;
  FRecordLength = FFieldsDescriptor->GetRecordLength();
  FHasBlobFields = FFieldsDescriptor->CollectBlobFields(&FBlobFields);
  int32_t index;
  if (FFieldsDescriptor->FindAutoIncField(index)) FAutoIncField = index;
  if (FFieldsDescriptor->FindRecRevField(index)) FRecRevField = index;
}

// The buffer comes zeroed. At least one byte is allocated, so a table without a record length
// still gets a real buffer.
std::unique_ptr<uint8_t[]> TnxServerBaseTable::AllocRecordBuffer() const {
  return std::make_unique<uint8_t[]>(size_t(std::max(FRecordLength, 1)));
}

// Adds only the accesses still lacking, so it may be called again as files join: OpenTable calls
// it for the main file and once more when the others are open. The root uses owner 0; a nested
// table uses its descriptor's item ID and is tied to the root's access for the same file, so the
// root's accesses must exist first, or at() throws.
void TnxServerBaseTable::CreateBlockAccesses() {
  TnxServerRootTable& root = *FRootTable;
  const bool isRoot = this == static_cast<TnxServerBaseTable*>(&root);
  const uint32_t owner = isRoot ? 0 : FDescriptor->ItemID();
  const std::string name = GetName();
  for (size_t i = FBlockAccesses.size(); i < size_t(root.FileCount()); ++i) {
    TnxBlockAccess* main = isRoot ? nullptr : root.BlockAccesses().at(i);
    FBlockAccesses.push_back(
        std::make_unique<TnxBlockAccess>(root.File(int32_t(i)), owner, name, main));
    FBlockAccessList.push_back(FBlockAccesses.back().get());
  }
}

void TnxServerBaseTable::FreeBlockAccesses() noexcept {
  FBlockAccessList.clear();
  FBlockAccesses.clear();
}

// The order matters: the indices engine is handed the record engine, and the full-text engine is
// handed the indices engine. Descriptor and block accesses must already be in place, since each
// engine is built from them.
void TnxServerBaseTable::CreateSubEngines(TnxBaseTransaction* transaction) {
  TnxBaseTableDescriptor& d = *FDescriptor;
  FBlobEngine = TnxBaseBlobEngine::CreateForDictionary(d, FBlockAccessList, transaction);
  FRecordEngine = TnxBaseRecordEngine::CreateForDictionary(d, FBlockAccessList, transaction);
  FAutoIncEngine = TnxBaseAutoIncEngine::CreateForDictionary(d, FBlockAccessList, transaction);
  FIndicesEngine = TnxBaseIndicesEngine::CreateForDictionary(d.IndicesDescriptor(), FBlockAccessList,
                                                             transaction, FRecordEngine.get());
  // Nil without a "Fulltext" descriptor.
  FFulltextEngine = TnxBaseFulltextTableEngine::CreateForDictionary(d, FBlockAccessList, transaction,
                                                                    FIndicesEngine.get());
}

void TnxServerBaseTable::FreeSubEngines() noexcept {
  FFulltextEngine.reset();
  FBlobEngine.reset();
  FRecordEngine.reset();
  FAutoIncEngine.reset();
  FIndicesEngine.reset();
}

// Builds depth first: each child gets its descriptor, accesses and engines before its own children
// are made. The descriptor must come before the accesses, which take their owner ID from it.
void TnxServerBaseTable::CreateNestedTables(TnxBaseTransaction* transaction) {
  TnxTablesDescriptor& tables = FDescriptor->TablesDescriptor();
  for (int32_t i = 0; i < tables.TableCount(); ++i) {
    TnxNestedTableDescriptor& nested = tables.Table(i);
    TnxServerBaseTable* table =
        nxCreateServerObject<TnxServerBaseTable>(this, nested.Name(), &nested);
    // Entered in the owning list before the name is tried: on a duplicate name the raise leaves
    // the table where FreeNestedTables still finds and frees it.
    FNestedTables.push_back(table);
    if (!FNestedByName.emplace(nested.Name(), table).second)
      RaiseCode(DBIERR_NAMENOTUNIQUE);
    table->SetDescriptor(&nested);
    table->CreateBlockAccesses();
    table->CreateSubEngines(transaction);
    table->CreateNestedTables(transaction);
  }
}

// Each child is emptied from the bottom up before its object is freed, the reverse of
// CreateNestedTables. Both containers hold plain pointers to the same tables, so both are cleared.
// A second call finds nothing to do.
void TnxServerBaseTable::FreeNestedTables() noexcept {
  for (TnxServerBaseTable* table : FNestedTables) {
    table->FreeNestedTables();
    table->FreeSubEngines();
    table->FreeBlockAccesses();
    nxFreeServerObject(table);
  }
  FNestedTables.clear();
  FNestedByName.clear();
}

// The engines may be absent, before the files are opened or after CloseFiles, hence the tests.
// Nested tables have engines of their own and are reached by the recursion.
void TnxServerBaseTable::EndTransaction(TnxBaseTransaction* transaction) {
  if (FBlobEngine) FBlobEngine->EndTransaction(transaction);
  if (FRecordEngine) FRecordEngine->EndTransaction(transaction);
  for (TnxServerBaseTable* table : FNestedTables) table->EndTransaction(transaction);
}

// Each nested table has its own lock container, so releasing only the one at the top would leave
// the transaction's locks further down.
void TnxServerBaseTable::ReleaseTransactionLocks(TnxBaseTransaction* transaction) {
  FLockContainer->ReleaseTransaction(transaction);
  for (TnxServerBaseTable* table : FNestedTables) table->ReleaseTransactionLocks(transaction);
}

// A nested table answers for the whole root: the number comes from the root's first file, so a
// change anywhere that moves that file's LSN shows here. The commit portal is held for reading
// meanwhile. A table with no open files gives 0.
uint64_t TnxServerBaseTable::GetLastChangeLSN(TnxBaseTransaction* transaction) {
  TnxServerRootTable& root = *FRootTable;
  TnxPortalReadLock guard(root.CommitPortal());
  if (root.BlockAccesses().empty()) return 0;
  return root.BlockAccesses()[0]->GetFileLSN(transaction);
}

// Until EndPendingIndex is called, the index is visible to the owner alone. Entries are matched by
// the descriptor's address, not by name.
void TnxServerBaseTable::AddPendingIndex(const TnxIndexDescriptor* index,
                                         const TnxBaseTransaction* owner) {
  FPendingIndexes.emplace_back(index, owner);
}

void TnxServerBaseTable::EndPendingIndex(const TnxIndexDescriptor* index) noexcept {
  std::erase_if(FPendingIndexes, [&](const auto& pending) { return pending.first == index; });
}

// If transaction A has an index pending, it is hidden from B and from a call with no transaction,
// but not from A. An index not in the list is hidden from nobody.
bool TnxServerBaseTable::IndexHiddenFrom(const TnxIndexDescriptor* index,
                                         const TnxBaseTransaction* transaction) const noexcept {
  for (const auto& [pending, owner] : FPendingIndexes)
    if (pending == index) return owner != transaction;
  return false;
}

// The function runs under the cursor padlock, and the link's FNext is read after it returns, so it
// must not free or unlink the cursor it is given. Returning false ends the walk.
void TnxServerBaseTable::ForEachCursor(const std::function<bool(TnxTableCursorLink&)>& fn) {
  std::lock_guard lock(FCursorPadlock);
  for (TnxTableCursorLink* cursor = FFirstCursor; cursor; cursor = cursor->FNext)
    if (!fn(*cursor)) return;
}

bool TnxServerBaseTable::HasCursors() {
  std::lock_guard lock(FCursorPadlock);
  return FFirstCursor != nullptr;
}

// True once neither this table nor a nested one has a cursor left. Without askCursors the first
// linked cursor is enough to refuse. With it, cursors are asked one by one from the head, and
// those that went stay gone even when a later one refuses.
bool TnxServerBaseTable::CanCloseCursors(bool force, bool askCursors, int32_t expectedUseCount) {
  {
    // A cursor that goes when asked may be the last one of an unused
    // table, and its leaving frees the table: a use of our own keeps it
    // while the walk still reads it.
    TnxServerRootTable& root = RootTable();
    ++root.UseCount;
    struct TUseBack {
      TnxServerRootTable& Root;
      ~TUseBack() { --Root.UseCount; }
    } useBack{root};
    // A cursor that goes when asked takes the folder's table padlock as it
    // leaves: taken here first, as a table open takes it before this one.
    std::unique_lock<TnxPadlock> folderLock;
    if (askCursors && root.Folder()) folderLock = std::unique_lock(root.Folder()->TablePadlock());
    std::unique_lock lock(FCursorPadlock);
    while (TnxTableCursorLink* first = FFirstCursor) {
      // The owner may free the cursor, which unlinks itself.
      if (askCursors) first->TableChanged();
      // A cursor that agreed has unlinked itself, so a new head means progress. The same head
      // means it stays, and asking again would loop for ever.
      if (FFirstCursor == first) return false;
      // Lets a thread waiting for the padlock in between two cursors. No pointer is carried across
      // the gap; the next turn reads the head afresh.
      lock.unlock();
      lock.lock();
    }
  }
  for (TnxServerBaseTable* table : FNestedTables)
    if (!table->CanCloseCursors(force, askCursors, expectedUseCount)) return false;
  return true;
}

// The padlock is let go while a cursor frees itself, so the tail is read anew on each turn instead
// of walking the links.
void TnxServerBaseTable::FreeCursors() noexcept {
  for (;;) {
    TnxTableCursorLink* cursor;
    {
      std::lock_guard lock(FCursorPadlock);
      cursor = FLastCursor;
    }
    if (!cursor) return;
    cursor->FreeWithTable();
    bool still;
    {
      std::lock_guard lock(FCursorPadlock);
      still = FLastCursor == cursor;
    }
    // A cursor that is still the tail after FreeWithTable is taken off by force, or the loop would
    // pick it again without end.
    if (still) cursor->UnlinkFromTable();
  }
}

// Sets a null revision to 0 and leaves an existing one alone. Tables without a revision field, and
// a null record, are passed over.
void TnxServerBaseTable::InitRecordRevision(uint8_t* record) const {
  if (FRecRevField < 0 || !record) return;
  if (FFieldsDescriptor->IsFieldNull(FRecRevField, record)) {
    const int32_t zero = 0;
    FFieldsDescriptor->WriteFieldData(FRecRevField, record, &zero);
  }
}

// Detects that another writer was there first. With 7 stored and 7 proposed, the new record gets 8
// and the result is 0; with 6 proposed the result is DBIERR_RECCHANGED and the record is not
// touched. After 2147483647 comes -2147483648.
TnxResult TnxServerBaseTable::CheckRecordRevision(const uint8_t* storedRecord,
                                                  uint8_t* newRecord) const {
  if (FRecRevField < 0 || !storedRecord || !newRecord) return 0;
  const int32_t stored = ReadRevision(*FFieldsDescriptor, FRecRevField, storedRecord);
  const int32_t proposed = ReadRevision(*FFieldsDescriptor, FRecRevField, newRecord);
  if (stored != proposed) return DBIERR_RECCHANGED;
  // Wraps: unsigned arithmetic, then the same bits as a signed value.
  const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(stored) + 1u);
  FFieldsDescriptor->WriteFieldData(FRecRevField, newRecord, &next);
  return 0;
}

// --------------------------------------------------------------- root table

TnxServerRootTable::TnxServerRootTable(TnxServerFolder& folder, const std::string* name,
                                       uint8_t access, uint8_t share, uint8_t kind)
    : TnxServerBaseTable(&folder, std::string(), nullptr),
      FFolder(&folder),
      FTableKind(kind),
      FAccess(access),
      FShare(share),
      FDictionary(TnxServerDataDict::Create()) {
  FRootTable = this;
  const uint64_t serial = ++gTableSerial;
  // The fifth table made in a folder, if it is the third without a name, becomes "
  // UnnamedTable_5_3". The serial also moves on for named tables, the second counter only here.
  FFileBaseName = name ? *name
                       : " UnnamedTable_" + std::to_string(serial) + "_" +
                             std::to_string(++gUnnamedCounter);
  FName = FFileBaseName;
  FDescriptor = FDictionary.get();
  // Stands last because it may throw: a name already in the folder's list raises DBIERR_TABLEOPEN.
  // The name is thus reserved before any file is made.
  AddToFolder();
}

// A table without a folder is in no list and cannot open files: NewFile refuses it with
// DBIERR_NOTSUPPORTED.
TnxServerRootTable::TnxServerRootTable(std::string name)
    : TnxServerBaseTable(nullptr, std::move(name), nullptr),
      FDictionary(TnxServerDataDict::Create()) {
  FRootTable = this;
  FFileBaseName = FName;
  FDescriptor = FDictionary.get();
}

TnxServerRootTable::~TnxServerRootTable() {
  RemoveFromFolder();
  FreeCursors();
  CloseFiles();
}

// Off the folder's list first, so that FindTable no longer hands out a table on its way out; then
// the cursors, then the files they read. The destructor repeats the steps, which do nothing the
// second time.
void TnxServerRootTable::BeforeDestruction() {
  RemoveFromFolder();
  TnxServerBaseTable::BeforeDestruction();
  FreeCursors();
  CloseFiles();
}

TnxBaseServerEngine* TnxServerRootTable::GetServerEngine() const {
  return FFolder ? &FFolder->Engine() : nullptr;
}

void TnxServerRootTable::AddToFolder() {
  if (!FFolder || FInFolder) return;
  FFolder->AddTable(FFileBaseName, *this);
  FInFolder = true;
}

void TnxServerRootTable::RemoveFromFolder() noexcept {
  if (!FFolder || !FInFolder) return;
  FFolder->RemoveTable(FFileBaseName, *this);
  FInFolder = false;
}

// Changes the list entry and the names, not the files on disk. The old entry must go before
// FFileBaseName changes, as RemoveTable looks it up by that name. If the new name is taken, the
// table goes back under the old one and the error passes on.
void TnxServerRootTable::RenameInFolder(const std::string& newName) {
  RemoveFromFolder();
  const std::string oldName = std::exchange(FFileBaseName, newName);
  FName = newName;
  try {
    AddToFolder();
  } catch (...) {
    FFileBaseName = FName = oldName;
    AddToFolder();
    throw;
  }
}

// File 0 takes the engine's table extension; the others take theirs from the dictionary, which
// must therefore be filled before an index above 0 is asked for.
std::string TnxServerRootTable::FileName(int32_t index) const {
  // An in-memory folder names no directory; its tables' memory files are
  // measured against the volume of the engine's temporary storage.
  const std::string folder = !FFolder          ? std::string()
                             : FFolder->InMem() ? FFolder->Engine().Sizing().TempFolder
                                                : FFolder->Path();
  const std::string extension =
      index == 0 ? (FFolder ? FFolder->Engine().TableExtension() : std::string(nxDefaultTableExtension))
                 : FDictionary->FilesDescriptor().File(index).Extension();
  return nxTableFileName(folder, FFileBaseName, extension);
}

// Starts at file 1, because file 0 does not use the extension in its descriptor. A dictionary
// without files is refused, as the callers go on to use file 0.
void TnxServerRootTable::CheckFileExtensions(const TnxDataDictionary& dictionary) const {
  const std::string tableExtension =
      FFolder ? FFolder->Engine().TableExtension() : std::string(nxDefaultTableExtension);
  TnxFilesDescriptor& files = dictionary.FilesDescriptor();
  if (files.FileCount() < 1) RaiseCode(DBIERR_INVALIDFILEEXTN);
  for (int32_t i = 1; i < files.FileCount(); ++i)
    if (!nxIsValidTableFileExtension(files.File(i).Extension(), tableExtension))
      RaiseCode(DBIERR_INVALIDFILEEXTN);
}

// Makes the file object without opening it. All files of the table share one snapshot counter, so
// the single test in CanClose covers them all.
std::unique_ptr<TnxBaseFile> TnxServerRootTable::NewFile(int32_t index, uint8_t fileFlags) {
  if (!FFolder) RaiseCode(DBIERR_NOTSUPPORTED);
  TnxBufferManager* manager = FFolder->Engine().BufferManager();
  if (!manager) FFolder->Engine().CheckStarted();
  auto file = TnxBaseFile::CreateForName(true, FileName(index), manager);
  file->SharedSnapshotCounter = &SnapshotCount;
  file->OpenFlags = fileFlags;
  file->Side = 0;
  return file;
}

// Creates and opens one file and writes its header. The main file's object is prepared by
// CreateTable; the others copy its engine names and highest owner, so index 0 has to come first.
void TnxServerRootTable::CreateFile(int32_t index, TnxBaseTransaction* transaction,
                                    const TStringList* passwords, uint8_t fileFlags) {
  const TnxFileDescriptor& descriptor = FDictionary->FilesDescriptor().File(index);
  if (index > 0) {
    FFiles[size_t(index)] = NewFile(index, fileFlags);
    TnxBaseFile& file = *FFiles[size_t(index)];
    file.EncryptionEngineName = FMainFile->EncryptionEngineName;
    file.StreamEngineName = FMainFile->StreamEngineName;
    file.InitialSize = uint32_t(std::max(descriptor.InitialSize(), 1));
    file.GrowSize = uint32_t(std::max(descriptor.GrowSize(), 1));
    file.HighestValidOwner = FMainFile->HighestValidOwner;
  }
  TnxBaseFile& file = *FFiles[size_t(index)];
  try {
    file.Open(FAccess, FShare, true, true);
    // The file may have been opened with less access than asked for. The table then takes over the
    // lower mode, which the files after it are opened with.
    if (file.AccessMode == nxamRead) FAccess = nxamRead;
    file.BlockSizeCode = descriptor.BlockSizeIndex();
    file.FileVersion = 20000;
    file.InitNewHeader(transaction, passwords, FDictionary->HeaderSignature().c_str());
  } catch (...) {
    // Cached blocks belong to the open file, so they are dropped before it is closed. Errors while
    // closing are swallowed to keep the first one, which is rethrown.
    if (file.BufferManager) file.BufferManager->ReleaseFile(file);
    try {
      if (file.IsOpen()) file.Close();
    } catch (...) {
    }
    if (index > 0) FFiles[size_t(index)].reset();
    throw;
  }
}

// Checks the dictionary, creates the files, stores the dictionary in the main file, then builds
// engines and nested tables, all within the caller's transaction, which this method neither
// commits nor rolls back. Exceptions become a result code, and a failure closes whatever was
// opened.
TnxResult TnxServerRootTable::CreateTable(TnxBaseTransaction* transaction,
                                          const TStringList* passwords,
                                          const TnxDataDictionary& dictionary,
                                          uint8_t fileFlags) {
  TnxResult result = CloseFiles();
  if (result != 0) return result;
  // Stays false while only the dictionary and the extensions are checked, so a refusal there does
  // not lead to DeleteFiles.
  bool touchedDisk = false;
  try {
    FDictionary->MakeWritable();
    FDictionary->Assign(&dictionary);
    // Passwords need an engine to use them: if the dictionary names none, the default one is set
    // before the dictionary is checked and stored.
    if (passwords && passwords->Count() > 0 && FDictionary->EncryptionEngine().empty())
      FDictionary->SetEncryptionEngine(nxDefaultEngineName);
    FDictionary->CheckValid(true);
    // Before any file: a name built from the dictionary stays in the folder.
    CheckFileExtensions(*FDictionary);
    const TnxFilesDescriptor& files = FDictionary->FilesDescriptor();
    FFiles.resize(size_t(files.FileCount()));
    FFiles[0] = NewFile(0, fileFlags);
    FMainFile = FFiles[0].get();
    FMainFile->EncryptionEngineName = FDictionary->EncryptionEngine();
    FMainFile->StreamEngineName = FDictionary->StreamDescriptor()->StreamEngine();
    FMainFile->InitialSize = uint32_t(std::max(files.File(0).InitialSize(), 1));
    FMainFile->GrowSize = uint32_t(std::max(files.File(0).GrowSize(), 1));
    // Item IDs serve as block owners, see CreateBlockAccesses, so the highest ID given out is the
    // highest owner a block may have.
    FMainFile->HighestValidOwner = int32_t(FDictionary->ItemIDCounter());
    for (int32_t i = 0; i < files.FileCount(); ++i) {
      touchedDisk = true;
      CreateFile(i, transaction, passwords, fileFlags);
    }
    CreateBlockAccesses();
    FStreamEngine =
        TnxBaseStreamEngine::CreateForDictionary(*FDictionary, *BlockAccesses()[0], transaction);
    FDictionary->SaveToStreamEngine(*FStreamEngine, transaction);
    SetDescriptor(FDictionary.get());
    CreateSubEngines(transaction);
    CreateNestedTables(transaction);
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    CloseFiles();
    if (FTableKind == nxtkFile && touchedDisk) DeleteFiles();
  }
  return result;
}

// The block is released at once and none of its bytes are looked at here. The passwords go along
// with the read.
void TnxServerRootTable::ReadHeaderBlock(TnxBaseFile& file, const TStringList* passwords) {
  TnxReleaseRecord release;
  uint8_t* header = file.BufferManager->GetFileHeaderBlock(file, nullptr, release, false, passwords);
  release.Release(header);
}

// If "orders" was asked for and the file is called "Orders", the table is listed as "Orders" from
// here on. The folder's padlock is held over both steps, so no other thread can find the name
// missing or take it in between; AddTable and RemoveTable lock it again on the same thread.
void TnxServerRootTable::AdoptCaseOnDisk() {
  std::string onDisk = nxExtractFileName(FMainFile->FileName);
  const size_t dot = onDisk.rfind('.');
  if (dot != std::string::npos) onDisk.resize(dot);
  if (onDisk == FFileBaseName || !nxSameFileName(onDisk, FFileBaseName)) return;
  std::lock_guard lock(FFolder->TablePadlock());
  RemoveFromFolder();
  FFileBaseName = onDisk;
  if (nxSameFileName(FName, onDisk)) FName = onDisk;
  AddToFolder();
}

// Works in two stages, since only the dictionary stored in the main file tells which other files
// there are. The main file is opened and the dictionary read through a first block access and
// stream engine; then come the other files, their accesses, the engines and the nested tables. A
// failure at any step closes everything again.
TnxResult TnxServerRootTable::OpenTable(TnxBaseTransaction* transaction,
                                        const TStringList* passwords, uint8_t fileFlags) {
  (void)transaction;  // every caller opens without one
  TnxResult result = CloseFiles();
  if (result != 0) return result;
  try {
    FFiles.resize(1);
    FFiles[0] = NewFile(0, fileFlags);
    FMainFile = FFiles[0].get();
    FMainFile->Open(FAccess, FShare, false, false);
    if (FMainFile->AccessMode == nxamRead) FAccess = nxamRead;
    NotifyExtenders(nxeaFileOpened, false, {TnxExtenderArg(static_cast<TnxObject*>(FMainFile))});
    AdoptCaseOnDisk();
    ReadHeaderBlock(*FMainFile, passwords);
    CreateBlockAccesses();
    // Made without a dictionary, as the dictionary is what it is about to load. The two are joined
    // after the load.
    FStreamEngine = TnxBaseStreamEngine::CreateForDescriptor(nullptr, *BlockAccesses()[0], nullptr);
    FDictionary->MakeWritable();
    FDictionary->LoadFromStreamEngine(*FStreamEngine, nullptr);
    TnxBaseStreamEngine::AttachDictionary(*FStreamEngine, *FDictionary);
    // Before any further file: a name built from the stored dictionary
    // stays in the folder.
    CheckFileExtensions(*FDictionary);
    const TnxFilesDescriptor& files = FDictionary->FilesDescriptor();
    const int32_t currentID = int32_t(FDictionary->ItemIDCounter());
    FMainFile->InitialSize = uint32_t(std::max(files.File(0).InitialSize(), 1));
    FMainFile->GrowSize = uint32_t(std::max(files.File(0).GrowSize(), 1));
    FMainFile->HighestValidOwner = currentID;
    FFiles.resize(size_t(files.FileCount()));
    for (int32_t i = 1; i < files.FileCount(); ++i) {
      FFiles[size_t(i)] = NewFile(i, fileFlags);
      TnxBaseFile& file = *FFiles[size_t(i)];
      file.InitialSize = uint32_t(std::max(files.File(i).InitialSize(), 1));
      file.GrowSize = uint32_t(std::max(files.File(i).GrowSize(), 1));
      file.HighestValidOwner = currentID;
    }
    for (int32_t i = 1; i < files.FileCount(); ++i) {
      TnxBaseFile& file = *FFiles[size_t(i)];
      // Follows the modes the main file really has rather than those asked for, so a main file
      // opened read-only gets read-only companions.
      file.Open(FMainFile->AccessMode, FMainFile->ShareMode, false, FMainFile->WriteThrough);
      NotifyExtenders(nxeaFileOpened, false, {TnxExtenderArg(static_cast<TnxObject*>(&file))});
      ReadHeaderBlock(file, passwords);
    }
    CreateBlockAccesses();
    SetDescriptor(FDictionary.get());
    CreateSubEngines(nullptr);
    CreateNestedTables(nullptr);
    NotifyExtenders(nxeaTableOpened, false, {});
  } catch (...) {
    result = HandleException();
  }
  // A file in use is reported to the caller as DBIERR_NOSUCHTABLE, with the table's name in the
  // text.
  if (result == DBIERR_FILEINUSE)
    result = EnxBaseException::ReturnThreadError(
        DBIERR_NOSUCHTABLE, std::string(nxOriginMarker) +
                                " Error opening files for root table \"" + GetName() + "\"");
  if (result != 0) CloseFiles();
  return result;
}

// Can be called at any time, also on a table never opened; CreateTable and OpenTable start with
// it. Engines go before the block accesses they were built on, and those before the files.
TnxResult TnxServerRootTable::CloseFiles() {
  TnxResult result = 0;
  try {
    FStreamEngine.reset();
    FreeNestedTables();
    FreeSubEngines();
    FreeBlockAccesses();
    // Backwards, so the main file is closed last. An error on one file goes to HandleException and
    // the loop carries on with the rest.
    for (size_t i = FFiles.size(); i-- > 0;) {
      std::unique_ptr<TnxBaseFile> file = std::move(FFiles[i]);
      if (!file) continue;
      try {
        // Its cached blocks go before its descriptor does.
        if (file->BufferManager) file->BufferManager->ReleaseFile(*file);
        if (file->IsOpen()) file->Close();
      } catch (...) {
        HandleException();
      }
    }
    FFiles.clear();
    FMainFile = nullptr;
  } catch (...) {
    result = HandleException();
  }
  return result;
}

// Works from the dictionary, which CloseFiles leaves filled, so it can run after the files are
// closed. One file that cannot be deleted does not keep the others.
void TnxServerRootTable::DeleteFiles() noexcept {
  try {
    const TnxFilesDescriptor& files = FDictionary->FilesDescriptor();
    const std::string tableExtension =
        FFolder ? FFolder->Engine().TableExtension() : std::string(nxDefaultTableExtension);
    for (int32_t i = 0; i < files.FileCount(); ++i) {
      // The name to delete is built from this extension, so an extension that CheckFileExtensions
      // would refuse is skipped here as well.
      if (i > 0 && !nxIsValidTableFileExtension(files.File(i).Extension(), tableExtension))
        continue;
      try {
        nxDeleteFile(FileName(i));
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

// The caller says how many uses it accounts for itself: IsInactive passes 0, CloseInactiveTables
// holds one and passes 1. Locks, waiting requests, snapshots, further uses or remaining cursors
// each refuse the close.
bool TnxServerRootTable::CanClose(bool force, bool askCursors, int32_t expectedUseCount) {
  const int32_t uses = UseCount.load();
  // Asked before the lock padlock: a cursor walk holds the cursor padlock
  // and may reach the lock padlock.
  const bool hasCursors = HasCursors();
  {
    std::lock_guard lock(LockPadlock);
    const TListsChange change{*this};
    // Granted locks alone do not keep a private temporary table open. The links are marked as
    // replaced before the list is cleared, as their transactions still hold them.
    if (FTableKind == nxtkPrivateTemporary && uses == expectedUseCount && !hasCursors) {
      // Its transactions keep their links; the table lets go of them, and
      // they no longer reach it.
      for (TnxServerTransactionLevelTableLink* link : FGranted) {
        link->Replaced = true;
        link->ConvertFrom = nullptr;
      }
      FGranted.clear();
    }
    if (FUpgradeSlot || !FWaiting.empty() || !FGranted.empty() || !FGrantedSnapshot.empty())
      return false;
  }
  if (SnapshotCount.load() > 0 || uses != expectedUseCount) return false;
  // These kinds live in memory, so closing one loses its records. Only force allows it.
  if (!force && (FTableKind == nxtkInMemory || FTableKind == nxtkDatabaseTemporary)) return false;
  // Comes last because asking may make cursors go; none is disturbed when an earlier test has
  // already refused.
  return CanCloseCursors(force, askCursors, expectedUseCount);
}

// A table that is closed or not encrypted accepts any list, a null one included.
TnxResult TnxServerRootTable::VerifyPasswords(const TStringList* passwords) {
  if (!FMainFile || !FMainFile->EncryptionEngine) return 0;
  return FMainFile->EncryptionEngine->CheckKeyInList(passwords);
}

std::string TnxServerRootTable::GetPassword() {
  if (!FMainFile || !FMainFile->EncryptionEngine) return {};
  return FMainFile->EncryptionEngine->GetUsedKey();
}

// Needed after the dictionary has given out new item IDs: the files otherwise keep the limit set
// when they were opened. Slots without a file are passed over.
void TnxServerRootTable::RefreshFileCurrentIDs() {
  const int32_t currentID = int32_t(FDictionary->ItemIDCounter());
  for (auto& file : FFiles)
    if (file) file->HighestValidOwner = currentID;
}

bool TnxServerRootTable::LockListsEmpty() {
  std::lock_guard lock(LockPadlock);
  return !FUpgradeSlot && FWaiting.empty() && FGranted.empty() && FGrantedSnapshot.empty();
}

// ------------------------------------------------------- folder's tables

void TnxServerFolder::AddTable(const std::string& name, TnxServerRootTable& table) {
  std::lock_guard lock(FTablePadlock);
  if (!FTables) FTables = std::make_unique<TnxFolderTableList>();
  // The list is keyed by name, so a second table under a name in use is refused instead of
  // replacing the first.
  if (!FTables->Tables.emplace(name, &table).second)
    throw EnxServerEngineException::CreateByCode(DBIERR_TABLEOPEN);
}

void TnxServerFolder::RemoveTable(const std::string& name,
                                  const TnxServerRootTable& table) noexcept {
  std::lock_guard lock(FTablePadlock);
  if (!FTables) return;
  auto it = FTables->Tables.find(name);
  // The entry goes only if it belongs to this very table, so a namesake that holds the name is not
  // thrown out.
  if (it != FTables->Tables.end() && it->second == &table) FTables->Tables.erase(it);
}

// Gives null for an unknown name. The table returned gets no use added by this call.
TnxServerRootTable* TnxServerFolder::FindTable(std::string_view name) {
  std::lock_guard lock(FTablePadlock);
  if (!FTables) return nullptr;
  auto it = FTables->Tables.find(std::string(name));
  return it == FTables->Tables.end() ? nullptr : it->second;
}

int32_t TnxServerFolder::TableListCount() {
  std::lock_guard lock(FTablePadlock);
  return FTables ? int32_t(FTables->Tables.size()) : 0;
}

// A pinned folder is active whatever its tables say. Otherwise each table must agree to close with
// no use at all; the first refusal ends the walk. Nothing is freed by this method itself.
bool TnxServerFolder::IsInactive(bool force, bool askCursors) {
  if (FPins.load() != 0) return false;
  std::lock_guard lock(FTablePadlock);
  if (!FTables) return true;
  for (auto it = FTables->Tables.rbegin(); it != FTables->Tables.rend(); ++it)
    if (!it->second->CanClose(force, askCursors, 0)) return false;
  return true;
}

TnxResult TnxServerFolder::CloseInactiveTables() {
  std::lock_guard lock(FTablePadlock);
  if (!FTables) return 0;
  // Freeing a table erases its entry from the map, so the walk runs over a copy of the pointers.
  std::vector<TnxServerRootTable*> tables;
  for (auto it = FTables->Tables.rbegin(); it != FTables->Tables.rend(); ++it)
    tables.push_back(it->second);
  for (TnxServerRootTable* table : tables) {
    // A use of its own keeps the table alive if its last cursor leaves while being asked, hence
    // the 1 expected by CanClose. The table is freed only if it agreed and this was the last use.
    ++table->UseCount;
    const bool agreed = table->CanClose(false, true, 1);
    // A failure while freeing goes to the table's HandleException.
    if (--table->UseCount == 0 && agreed) nxFreeServerObject(table);
  }
  return 0;
}

// Takes the last table on each turn and frees it outside the padlock, reading the list again
// afterwards.
void TnxServerFolder::FreeTables() noexcept {
  for (;;) {
    TnxServerRootTable* table;
    {
      std::lock_guard lock(FTablePadlock);
      if (!FTables || FTables->Tables.empty()) return;
      table = std::prev(FTables->Tables.end())->second;
    }
    nxFreeServerObject(table);
    // A table that failed to leave the list must not stop the end.
    std::lock_guard lock(FTablePadlock);
    // Searched by address alone: the table may be gone by now, so its name cannot be read.
    for (auto it = FTables->Tables.begin(); it != FTables->Tables.end(); ++it)
      if (it->second == table) {
        FTables->Tables.erase(it);
        break;
      }
  }
}

TnxResult TnxServerFolder::CreateRootTable(const std::string* name, std::string_view password,
                                           const TnxDataDictionary& dictionary, uint8_t kind,
                                           TnxServerRootTable*& table) {
  table = nullptr;
  // A read-only folder still allows temporary tables, while an in-memory folder refuses only
  // tables kept in files.
  if (FReadOnly && (kind == nxtkFile || kind == nxtkInMemory)) return DBIERR_READONLYDB;
  if (FInMem && kind == nxtkFile) return DBIERR_NOTSUPPORTED;
  TnxServerRootTable* created = nullptr;
  try {
    created = nxCreateServerObject<TnxServerRootTable>(*this, name, nxamReadWrite,
                                                       nxsmExclusive, kind);
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
  TnxBufferManager* manager = FEngine.BufferManager();
  if (!manager) {
    // Stopped under a thread still inside (the folder left behind for it).
    nxFreeServerObject(created);
    return DBIERR_INVALIDHNDL;
  }
  TnxResult result = 0;
  {
    // The inner block ends the transaction before the table is freed or handed to the caller.
    TnxServerTransaction transaction(*manager, false, nullptr);
    TStringList passwords;
    if (!password.empty()) passwords.Add(std::string(password));
    result = created->CreateTable(&transaction, password.empty() ? nullptr : &passwords,
                                  dictionary, nxTableKindFileFlags(kind));
    try {
      if (result == 0)
        transaction.Commit();
      else
        transaction.Rollback();
    } catch (...) {
      const TnxResult failed = TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
      // A failed commit turns success into failure and removes what was created. If the creation
      // had already failed, its own code is kept and an error from the rollback does not replace
      // it.
      if (result == 0) {
        result = failed;
        // Nothing of a table whose creation did not reach the disk stays.
        created->CloseFiles();
        if (kind == nxtkFile) created->DeleteFiles();
      }
    }
  }
  if (result != 0) {
    nxFreeServerObject(created);
    return result;
  }
  table = created;
  return 0;
}

TnxResult TnxServerFolder::OpenRootTable(const std::string& name, const TStringList* passwords,
                                         uint8_t access, uint8_t share,
                                         TnxServerRootTable*& table) {
  table = nullptr;
  // A failed commit's journal first: the table must not open over what
  // the commit left half written.
  if (const TnxResult code = ReplayKeptJournals(name)) return code;
  TnxServerRootTable* opened = nullptr;
  try {
    opened = nxCreateServerObject<TnxServerRootTable>(*this, &name, access, share, nxtkFile);
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
  const TnxResult result = opened->OpenTable(nullptr, passwords, 0);
  // Freeing the table also takes its name off the folder's list, so a later attempt is not met
  // with DBIERR_TABLEOPEN.
  if (result != 0) {
    nxFreeServerObject(opened);
    return result;
  }
  table = opened;
  return 0;
}

}  // namespace nx
