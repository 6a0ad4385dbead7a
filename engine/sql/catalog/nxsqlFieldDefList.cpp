/*
 * Turns lists of SQL column definitions into table dictionaries and creates stored, temporary and
 * sort tables from them. Dictionaries of plain temporary tables are kept under a key made from
 * their columns, so equal lists share one. Small result tables without index, blobs or
 * auto-increment go into a pool guarded by FResultPoolLock, where a later request with the same
 * key finds them. CREATE TABLE checks the name, completes and validates the dictionary, and only
 * then touches master tables, taking those changes back if creation fails. A foreign key's target
 * index has to be settled beforehand, because the dictionary copies it from the constraint.
 */
#include "nxsqlFieldDefList.h"

#include <algorithm>
#include <array>
#include <utility>

#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdDataDictionaryStorage.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsqlForeignKeyConstraint.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlProxies.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTypeTable.h"
#include "nxsrBufferManagerFile.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

// The dictionary builders use this answer to decide whether a table needs a blob descriptor, and
// AddOrderableSegment uses it to refuse key columns. A new blob-like type has to be added here to
// take part in both.
bool nxSqlIsLargeObjectType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

// Never returns, so callers need no code for the case after it. The column name is copied into a
// std::string for the formatter, as a string_view need not end in a null character.
void nxSqlRaiseLargeObjectOrdering(std::string_view columnName) {
  throw EnxSqlTableProxyException::CreateNoCodeFmt(
      "Columns of large object type are not allowed in contexts where ordering is required: %s.",
      std::string(columnName));
}

// ------------------------------------------------------------ definitions

namespace {

// Folds only the ASCII letters a to z and leaves other bytes as they are, so the result does not
// depend on the process locale. "Total_1" and "TOTAL_1" both give "TOTAL_1" and count as the same
// column.
std::string FieldNameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return key;
}

}  // namespace

TnxSqlFieldDefList::TnxSqlFieldDefList() = default;

TnxSqlFieldDefList::~TnxSqlFieldDefList() = default;

// Looks the folded name up in FNames, which AddField fills alongside FDefs, so no walk over the
// definitions is needed.
bool TnxSqlFieldDefList::HasField(std::string_view name) const {
  return FNames.contains(FieldNameKey(name));
}

// The other ways of adding a column end here, so the default size and the test for double names
// hold for them too. The returned reference stays good while the list grows, because FDefs holds
// pointers and only those move when it reallocates.
TnxSqlFieldDef& TnxSqlFieldDefList::AddField(TnxSqlFieldDef def) {
  // A string type given without a size gets 255; a size of 40 stays 40. nxtChar and nxtWideChar
  // are not in the test and keep their 0.
  if (def.Size == 0 &&
      (def.FieldType == nxtShortString || def.FieldType == nxtNullString ||
       def.FieldType == nxtWideString))
    def.Size = 255;
  // The name is entered before the definition is stored, so a duplicate throws while FDefs is
  // still unchanged. "Id" after "ID" is such a duplicate.
  if (!FNames.insert(FieldNameKey(def.Name)).second) throw EListError(SDuplicateString);
  FDefs.push_back(std::make_unique<TnxSqlFieldDef>(std::move(def)));
  return *FDefs.back();
}

TnxSqlFieldDef& TnxSqlFieldDefList::AddField(std::string_view name, TnxFieldType type,
                                             int32_t size, int32_t decimals) {
  TnxSqlFieldDef def;
  def.Name = name;
  def.FieldType = type;
  def.Size = size;
  def.Decimals = decimals;
  return AddField(std::move(def));
}

// Overwrites whatever Extra the definition carried with the argument, then goes the common way
// through AddField.
TnxSqlFieldDef& TnxSqlFieldDefList::AddFieldEx(TnxSqlFieldDef def, bool extra) {
  def.Extra = extra;
  return AddField(std::move(def));
}

// Only makes room and never shrinks or adds columns. A count no greater than the present one,
// negative ones included, does nothing, which also keeps the casts to size_t from seeing a
// negative number.
void TnxSqlFieldDefList::Reserve(int32_t count) {
  if (count <= GetCount()) return;
  FDefs.reserve(size_t(count));
  FNames.reserve(size_t(count));
}

// Names are compared with SameFieldName and the search stops at the first hit, which is enough
// because AddField refuses double names. An unknown column is an error, not a silent no-op.
void TnxSqlFieldDefList::SetRequired(std::string_view name) {
  for (const auto& def : FDefs)
    if (SameFieldName(def->Name, name)) {
      def->Required = true;
      return;
    }
  throw Exception(Format("Column not found:\"%s\"", std::string(name)));
}

// Makes this list the column list of a UNION, EXCEPT or INTERSECT by widening its columns in
// place. Columns pair up by position, not by name, and this list's names stay. If the counts
// differ, the columns beyond the shorter list are not looked at.
void TnxSqlFieldDefList::UnifyWith(const TnxSqlFieldDefList& other) {
  const int32_t count = std::min(GetCount(), other.GetCount());
  for (int32_t i = 0; i < count; ++i) {
    TnxSqlFieldDef& mine = GetFieldDef(i);
    const TnxSqlFieldDef& theirs = other.GetFieldDef(i);
    if (!nxSqlTypesCompatible(mine.FieldType, theirs.FieldType))
      throw Exception(Format("Union/except/intersect error: Types %s and %s are not compatible",
                             nxSqlTypeName(mine.FieldType), nxSqlTypeName(theirs.FieldType)));
    // The promoted type is worked out from both original types before mine.FieldType is
    // overwritten, and the size and decimals rules below go by the promoted type.
    const TnxFieldType type = nxSqlPromotedType(mine.FieldType, theirs.FieldType);
    mine.FieldType = type;
    // Only types whose size is given by the column take the larger one: strings of 20 and 50 give
    // 50. For other promoted types the size already in this list stays.
    if (type == nxtByteArray || type == nxtShortString || type == nxtNullString ||
        type == nxtWideString || type == nxtBCD || type == nxtFmtBCD)
      mine.Size = std::max(mine.Size, theirs.Size);
    const bool character = type == nxtChar || type == nxtWideChar || type == nxtShortString ||
                           type == nxtNullString || type == nxtWideString;
    // For character types a 0 in Decimals on either side wins, so 0 and 10 give 0, while 20 and 10
    // give 20. Other types take the larger value, so 2 and 4 decimals give 4.
    if (character && (mine.Decimals == 0 || theirs.Decimals == 0))
      mine.Decimals = 0;
    else
      mine.Decimals = std::max(mine.Decimals, theirs.Decimals);
  }
}

// ------------------------------------------------------------ key segments

TnxIndexFieldDef::TnxIndexFieldDef(int32_t fieldNumber, bool ascending, bool ignoreCase,
                                   bool ignoreKanaType, bool ignoreNonSpace, bool ignoreSymbols,
                                   bool ignoreWidth, uint32_t localeId, bool useStringSort,
                                   TnxNullBehaviour nullBehaviour)
    : FieldNumber(fieldNumber),
      Ascending(ascending),
      IgnoreCase(ignoreCase),
      IgnoreKanaType(ignoreKanaType),
      IgnoreNonSpace(ignoreNonSpace),
      IgnoreSymbols(ignoreSymbols),
      IgnoreWidth(ignoreWidth),
      LocaleId(localeId),
      UseStringSort(useStringSort),
      NullBehaviour(nullBehaviour) {}

// Unpacks a compare-flags word into the separate switches of the constructor. Case is not read
// from compareFlags but comes from ignoreCase, so a caller holding only flags must work it out
// first. The parameters also stand in another order than the constructor's: nullBehaviour comes
// second and ascending after ignoreCase.
TnxIndexFieldDef TnxIndexFieldDef::CreateFromFlags(int32_t fieldNumber,
                                                   TnxNullBehaviour nullBehaviour,
                                                   uint32_t localeId, bool ignoreCase,
                                                   bool ascending, uint32_t compareFlags) {
  return TnxIndexFieldDef(fieldNumber, ascending, ignoreCase,
                          (compareFlags & nxNormIgnoreKanaType) != 0,
                          (compareFlags & nxNormIgnoreNonSpace) != 0,
                          (compareFlags & nxNormIgnoreSymbols) != 0,
                          (compareFlags & nxNormIgnoreWidth) != 0, localeId,
                          (compareFlags & nxSortStringSort) != 0, nullBehaviour);
}

// Grades the segment by the comparison it needs: 2 if a locale or one of the special options is
// involved, 1 if only case is ignored, 0 for a plain one. Locale ids 0 and 2048 both count as no
// locale of its own, so 2048 with IgnoreCase gives 1, while 1031 with IgnoreCase gives 2.
int32_t TnxIndexFieldDef::GetKeyFieldKind() const noexcept {
  if ((LocaleId != 0 && LocaleId != 2048) || IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols ||
      IgnoreWidth || UseStringSort)
    return 2;
  return IgnoreCase ? 1 : 0;
}

// ----------------------------------------------------------- table makers

void nxSqlSetDefaultKind(TnxFieldDescriptor& field, int32_t kind) {
  // Handles the kinds that need no value of their own. The three current date and time kinds share
  // one descriptor class. Any other kind, the constant one included, leaves the field without a
  // descriptor, so constants have to go through AddDefault.
  switch (kind) {
    case nxSqlDefaultEmpty:
      field.CreateDefaultValueDescriptor(&TnxEmptyDefaultValueDescriptor::ClassInfo());
      return;
    case nxSqlDefaultCurrentDate:
    case nxSqlDefaultCurrentTime:
    case nxSqlDefaultCurrentTimestamp:
      field.CreateDefaultValueDescriptor(&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo());
      return;
    case nxSqlDefaultAutoGuid:
      field.CreateDefaultValueDescriptor(&TnxAutoGuidDefaultValueDescriptor::ClassInfo());
      return;
    case nxSqlDefaultCurrentUser:
      field.CreateDefaultValueDescriptor(&TnxCurrentUserDefaultValueDescriptor::ClassInfo());
      return;
    default: return;
  }
}

namespace {

// Copies names, types, sizes, decimals, locales and the hidden mark; defaults and descriptions are
// not carried over. Required is carried only if copyRequired is set, which the sort table asks for
// and the temporary table does not. The caller still has to run CheckValid on the result.
std::unique_ptr<TnxServerDataDict> DictionaryFromDefs(const TnxSqlFieldDefList& defs,
                                                      bool copyRequired) {
  auto dictionary = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  bool blobs = false;
  bool autoInc = false;
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TnxSqlFieldDef& def = defs.GetFieldDef(i);
    TnxFieldDescriptor& field = fields.AddField(def.Name, "", def.FieldType, def.Size,
                                                def.Decimals, copyRequired && def.Required);
    if (def.Locale) field.CreateLocaleDescriptor().Assign(*def.Locale);
    field.SetHidden(def.Hidden);
    blobs = blobs || nxSqlIsLargeObjectType(def.FieldType);
    autoInc = autoInc || def.FieldType == nxtAutoInc;
  }
  // These descriptors belong to the table and not to a column, so each is made at most once, after
  // the walk, however many blob or auto-increment columns there are.
  if (blobs) dictionary->CreateBlobDescriptor();
  if (autoInc) dictionary->CreateAutoIncDescriptor();
  return dictionary;
}

// Without any index, checked and upgraded.
std::unique_ptr<TnxServerDataDict> TemporaryDictionary(const TnxSqlFieldDefList& defs) {
  std::unique_ptr<TnxServerDataDict> dictionary = DictionaryFromDefs(defs, false);
  // Poolable turns away a table whose dictionary has an indices descriptor, so removing it here is
  // also what lets such a table be pooled later. It has to go before CheckValid, which then judges
  // the dictionary in its final shape.
  dictionary->RemoveIndicesDescriptor();
  dictionary->CheckValid(true);
  return dictionary;
}

// The dictionary is valid (checked and upgraded).
TnxSqlTableProxy* PrivateTemporaryTable(TnxSqlDatabaseProxy& proxy, TnxSqlNode* owner,
                                        const TnxDataDictionary& dictionary) {
  // The private table is created on the proxy's own server database, and the cursor is handed to
  // the new table proxy together with its owner node.
  TnxServerTableCursor* cursor =
      TnxServerTableCursor::CreateTemporary(&proxy.ServerDatabase(), 0, dictionary);
  auto* table = new TnxSqlTableProxy(owner, "", "", cursor, &proxy);
  table->SetTemporaryTable(true);
  return table;
}

}  // namespace

// Builds a byte string that is equal for two lists exactly when they lead to the same temporary
// dictionary. Required, defaults and descriptions are left out because TemporaryDictionary ignores
// them; anything it starts to use must be added here, or lists that differ in it would share a
// dictionary.
bool TnxSqlDatabaseProxy::TemporaryTableKey(const TnxSqlFieldDefList& defs, std::string& key) {
  key.clear();
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TnxSqlFieldDef& def = defs.GetFieldDef(i);
    // A locale has no place in the key, so one column with a locale makes the whole list unkeyed.
    // The key may then be partly filled and must not be used.
    if (def.Locale) return false;
    // Each column adds these five numbers as raw bytes and then its name. The name's length is
    // among them so that neighbours cannot run together: columns "AB" and "C" give another key
    // than "A" and "BC".
    const int32_t numbers[] = {int32_t(def.FieldType), def.Size, def.Decimals, def.Hidden ? 1 : 0,
                               int32_t(def.Name.size())};
    key.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    key += def.Name;
  }
  return true;
}

std::shared_ptr<const TnxDataDictionary> TnxSqlDatabaseProxy::KeptTemporaryDictionary(
    const TnxSqlFieldDefList& defs) {
  std::string key;
  // Null means that the list cannot be keyed, not that something failed. Callers then build a
  // dictionary of their own.
  if (!TemporaryTableKey(defs, key)) return nullptr;
  return KeptTemporaryDictionary(defs, std::move(key));
}

// The key must be the one TemporaryTableKey made for the same defs, since a hit is returned
// without comparing the columns again.
std::shared_ptr<const TnxDataDictionary> TnxSqlDatabaseProxy::KeptTemporaryDictionary(
    const TnxSqlFieldDefList& defs, std::string key) {
  {
    std::lock_guard lock(FTemporaryDictionariesLock);
    for (const auto& [columns, dictionary] : FTemporaryDictionaries)
      if (columns == key) return dictionary;
  }
  // Built outside the lock, so other threads are not held up by it. Two threads may therefore
  // build the same dictionary at once and both enter it; the search takes the earlier entry, and
  // the two are equal.
  std::shared_ptr<TnxServerDataDict> dictionary = TemporaryDictionary(defs);
  // Frozen before it is entered in the list, because from then on other callers receive this same
  // object through a pointer to const.
  dictionary->Freeze();
  constexpr size_t kKeptDictionaries = 32;
  std::lock_guard lock(FTemporaryDictionariesLock);
  // The oldest entry makes room for the thirty-third. A hit does not move its entry, so age counts
  // from entry and not from last use. A caller that still holds the shared pointer keeps a dropped
  // dictionary alive.
  if (FTemporaryDictionaries.size() >= kKeptDictionaries)
    FTemporaryDictionaries.erase(FTemporaryDictionaries.begin());
  FTemporaryDictionaries.emplace_back(std::move(key), dictionary);
  return dictionary;
}

// Tells whether a table with this dictionary is what CreateTemporaryTable would make from defs, by
// comparing it with the dictionary that method would use, kept or newly built.
bool TnxSqlDatabaseProxy::MakesTemporaryDictionary(const TnxSqlFieldDefList& defs,
                                                   const TnxDataDictionary& dictionary) {
  if (const std::shared_ptr<const TnxDataDictionary> kept = KeptTemporaryDictionary(defs))
    return dictionary.IsEqual(*kept);
  return dictionary.IsEqual(*TemporaryDictionary(defs));
}

TnxSqlTableProxy* TnxSqlDatabaseProxy::CreateTemporaryTable(TnxSqlNode* owner,
                                                            const TnxSqlFieldDefList& defs) {
  // The shared pointer is held in the condition's variable through the call, so the dictionary
  // lives until the table is made even if another thread pushes it out of the list meanwhile.
  if (const std::shared_ptr<const TnxDataDictionary> kept = KeptTemporaryDictionary(defs))
    return PrivateTemporaryTable(*this, owner, *kept);
  return PrivateTemporaryTable(*this, owner, *TemporaryDictionary(defs));
}

namespace {

// A pooled table's rows are few, but a reader may have filled it far
// beyond them before deleting down again: its blocks stay in memory.
constexpr uint64_t kPooledResultBytes = 256 * 1024;
// Both limits must hold. With blocks of 4096 bytes, 64 used blocks make exactly 262144 bytes and
// pass, while 65 do not, even if the table now holds a single row.
constexpr uint32_t kPooledResultRows = 64;

// Accepts only a cursor that stands directly on a root table of the private temporary kind and has
// not failed. The cheap tests come first; the blocks and then the rows are counted only for a
// table that passed them.
bool Poolable(TnxServerTableCursor& cursor) {
  TnxServerRootTable& root = cursor.RootTable();
  if (&cursor.Table() != &root || root.TableKind() != nxtkPrivateTemporary ||
      cursor.TableFailed())
    return false;
  const TnxServerDataDict& dictionary = root.Dictionary();
  // An auto-increment field would go on counting where the last statement
  // stopped; blobs outlive their rows in the table's heap.
  if (dictionary.IndicesDescriptor() || dictionary.AutoIncDescriptor() ||
      dictionary.BlobDescriptor())
    return false;
  uint64_t bytes = 0;
  for (int32_t i = 0; i < root.FileCount(); ++i) {
    const TnxBaseFile& file = root.File(i);
    // The block count is widened to 64 bits before the multiplication, so the product cannot wrap
    // round at 32 bits and make a big table look small.
    bytes += uint64_t(uint32_t(file.UsedBlockCount)) * file.BlockSize();
  }
  uint32_t rows = 0;
  // The row count is asked for only if the blocks are within bounds, and a result code other than
  // 0 counts as not poolable, since rows would then mean nothing.
  return bytes <= kPooledResultBytes && cursor.DoGetRecordCount(0, rows, false) == 0 &&
         rows <= kPooledResultRows;
}

// The pool's use of the table ends; unread, the table goes as it would
// with its last cursor.
void ReleasePooledTable(TnxServerRootTable* table) noexcept {
  // Undoes the ++UseCount by which PoolResult kept a table without a cursor. The count is lowered
  // and the table tested for closing under one hold of the folder's table padlock, and the table
  // is freed only if no use is left and it agrees to close.
  if (!table) return;
  try {
    std::lock_guard tableLock(table->Folder()->TablePadlock());
    if (--table->UseCount == 0 && table->CanClose(false, false, 0)) nxFreeServerObject(table);
  } catch (...) {
    // Left to the folder, as a table that cannot close now.
  }
}

// What an entry held, taken out of the pool under its lock and let go
// outside it: the kept cursor first, which may take its table with it.
struct TReleasedResult {
  TnxServerTableCursor* Cursor = nullptr;
  TnxServerRootTable* Table = nullptr;
  ~TReleasedResult() {
    nxFreeServerObject(Cursor);
    ReleasePooledTable(Table);
  }
};

}  // namespace

// Under the pool's lock.
bool TnxSqlDatabaseProxy::PooledResultFree(const TPooledResult& entry) {
  // Entries come in two forms. One that holds only a table is free when no cursor is open on it;
  // one that holds a cursor goes through the tests below, since that cursor itself is always on
  // the table.
  if (!entry.Cursor) return entry.Table && !entry.Table->HasCursors();
  // A cursor of another context (the database was given a new one) reads
  // in a transaction that is no longer its database's.
  if (static_cast<TnxAbstractTransContext*>(&entry.Cursor->TransContext()) !=
          FServerDatabase.TransContext() ||
      entry.Cursor->CurrentTransaction())
    return false;
  int32_t cursors = 0;
  // Counting stops at the second cursor, as more would not change the answer. The kept cursor is
  // one of those counted, so exactly one means that nobody else has the table open.
  entry.Cursor->Table().ForEachCursor([&cursors](TnxTableCursorLink&) { return ++cursors < 2; });
  return cursors == 1;
}

// Takes a pooled table out of its slot and gives the caller its cursor, or null if nothing fits or
// something fails. A returned cursor is no longer known to the pool and belongs to the caller.
// Rows still in the table are not removed here.
TnxServerTableCursor* TnxSqlDatabaseProxy::TakePooledResult(std::string_view key) noexcept {
  TnxServerRootTable* table = nullptr;
  try {
    std::lock_guard lock(FResultPoolLock);
    TPooledResult* newest = nullptr;
    // Among the free entries with this key the one pooled last wins, that is the one with the
    // highest Serial. If entries 4 and 9 both fit, 9 is taken.
    for (TPooledResult& entry : FResultPool)
      if (entry.InUse() && entry.Key == key && (!newest || entry.Serial > newest->Serial) &&
          PooledResultFree(entry))
        newest = &entry;
    if (!newest) return nullptr;
    if (TnxServerTableCursor* kept = std::exchange(newest->Cursor, nullptr)) {
      // The link points at the pool's slot, which is about to serve another result. Left in place,
      // it would tie the caller's cursor to a slot that no longer holds it.
      kept->SetHolderLink(nullptr);
      return kept;
    }
    // The slot gives up the table, but its use count stays raised until the new cursor is open.
    // That bridges the time after the pool's lock is released, when the table has no cursor to
    // keep it.
    table = std::exchange(newest->Table, nullptr);
  } catch (...) {
    return nullptr;
  }
  TnxServerTableCursor* cursor = nullptr;
  try {
    cursor = nxCreateServerObject<TnxServerTableCursor>(&FServerDatabase, *table, false,
                                                        nxsmExclusive, nxomReadWrite, 0);
  } catch (...) {
  }
  // Only now is the pool's use given back. If the cursor was made, it keeps the table; if not, the
  // table may go here and the caller gets null.
  ReleasePooledTable(table);
  return cursor;
}

// Takes over the cursor in every case: it is either kept in a slot or freed before the return, so
// the caller must not touch it afterwards. The key is what TakePooledResult will compare.
void TnxSqlDatabaseProxy::PoolResult(std::string key, TnxServerTableCursor* cursor) noexcept {
  if (!cursor) return;
  // Declared before the lock so that it is destroyed after it: the entry pushed out of its slot is
  // freed only when FResultPoolLock is no longer held.
  TReleasedResult released;
  bool kept = false;
  try {
    if (!FClosing && Poolable(*cursor)) {
      // What a cursor holds inside a transaction (its record locks, blocks
      // of the transaction's own) is not carried past it: the table is
      // kept without it.
      const bool keepCursor = !cursor->CurrentTransaction();
      TnxServerRootTable& table = cursor->RootTable();
      std::lock_guard lock(FResultPoolLock);
      // Looks for an unused slot and otherwise takes the one with the lowest Serial, so a full
      // pool drops its oldest result. With serials 7, 5 and 9 the entry with 5 goes.
      TPooledResult* slot = &FResultPool[0];
      for (TPooledResult& entry : FResultPool) {
        if (!entry.InUse()) {
          slot = &entry;
          break;
        }
        if (entry.Serial < slot->Serial) slot = &entry;
      }
      released.Cursor = std::exchange(slot->Cursor, nullptr);
      // The old cursor must forget the slot before the slot is filled again. Otherwise freeing it
      // later could clear the entry of the new cursor.
      if (released.Cursor) released.Cursor->SetHolderLink(nullptr);
      released.Table = std::exchange(slot->Table, nullptr);
      slot->Key = std::move(key);
      if (keepCursor) {
        slot->Cursor = cursor;
        // The cursor learns which slot holds it, so that the slot is emptied if the cursor is
        // freed from elsewhere.
        cursor->SetHolderLink(&slot->Cursor);
        kept = true;
      } else {
        // The cursor is freed at the end of this method, so the raised use count is what keeps the
        // table until TakePooledResult or ReleasePooledTable gives it back.
        ++table.UseCount;
        slot->Table = &table;
      }
      // Serials only go up, which lets the same number serve for finding the newest match and the
      // oldest entry to replace.
      slot->Serial = ++FResultPoolSerial;
    }
  } catch (...) {
    // Not kept: it goes with its cursors.
  }
  if (!kept) nxFreeServerObject(cursor);
}

// Counts slots in use of either form, with a cursor or with a table alone; PooledCursorCount
// counts just those with a cursor.
int32_t TnxSqlDatabaseProxy::PooledResultCount() noexcept {
  std::lock_guard lock(FResultPoolLock);
  return int32_t(std::count_if(FResultPool.begin(), FResultPool.end(),
                               [](const TPooledResult& entry) { return entry.InUse(); }));
}

int32_t TnxSqlDatabaseProxy::PooledCursorCount() noexcept {
  std::lock_guard lock(FResultPoolLock);
  return int32_t(std::count_if(FResultPool.begin(), FResultPool.end(),
                               [](const TPooledResult& entry) { return entry.Cursor; }));
}

// Empties the pool in two steps: all entries are moved out under the lock, then freed outside it,
// if possible only after the extender walks. If the shared array cannot be allocated, the local
// one takes the entries and they are freed on return.
void TnxSqlDatabaseProxy::FreeResultPool() noexcept {
  using TReleased = std::array<TReleasedResult, std::tuple_size_v<decltype(FResultPool)>>;
  // Let go when the walk of extenders under way ends (the database's end
  // tells them under its extender padlock); a cursor freed before then
  // clears its slot.
  std::shared_ptr<TReleased> later;
  // Made before the allocation is tried, so there is a place for the entries even when memory is
  // short. It stays empty if the shared array is used.
  TReleased now{};
  try {
    later = std::make_shared<TReleased>();
  } catch (...) {
  }
  TReleased& released = later ? *later : now;
  {
    std::lock_guard lock(FResultPoolLock);
    for (size_t i = 0; i < released.size(); ++i) {
      released[i].Cursor = std::exchange(FResultPool[i].Cursor, nullptr);
      // The cursors are still alive for a while, so their links move from the pool's slots to the
      // new holders. This needs holders that do not change address, which both the shared array
      // and the local one give until they are destroyed.
      if (released[i].Cursor) released[i].Cursor->SetHolderLink(&released[i].Cursor);
      released[i].Table = std::exchange(FResultPool[i].Table, nullptr);
    }
  }
  if (!later) return;
  try {
    // The callback holds its own reference to the array, so the entries outlive this method until
    // it runs. If it cannot be registered, the local reference is the last one and frees them at
    // the return.
    nxAfterExtenderWalks([later]() mutable { later.reset(); });
  } catch (...) {
    // Let go now, as before the walks' end.
  }
}

// Makes a temporary table whose index does the sorting. The order of segmentFields is the order of
// precedence: fields 3 and 1 sort by 3 first and by 1 among equals. The dictionary is built anew
// for each call, as the key of the kept ones says nothing about indexes.
TnxSqlTableProxy* TnxSqlDatabaseProxy::CreateSortTable(TnxSqlNode* owner,
                                                       const TnxSqlFieldDefList& defs,
                                                       std::span<const int32_t> segmentFields,
                                                       std::string_view indexName) {
  auto dictionary = DictionaryFromDefs(defs, true);
  // The cast holds because AddIndex is told to create this very key class. Duplicates are allowed,
  // since rows with equal sort values must all stay in the table.
  auto& key = static_cast<TnxCompKeyDescriptor&>(
      dictionary->EnsureIndicesDescriptor()
          .AddIndex(indexName, 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  for (const int32_t field : segmentFields) key.AddKeyField(field);
  dictionary->CheckValid(true);
  return PrivateTemporaryTable(*this, owner, *dictionary);
}

// ------------------------------------------------------------ CREATE TABLE

namespace {

bool IsBooleanValue(const Variant& v) { return v.VarType() == varBoolean; }
bool IsStringDefault(const Variant& v) { return v.IsString(); }
// Goes by the type code and converts nothing, so a string of digits, a date or a Boolean is not a
// number here.
bool IsNumberValue(const Variant& v) {
  switch (v.VarType()) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: return true;
    default: return false;
  }
}

// The constant's kind must suit the column's type; other types are not
// looked at.
bool DefaultSuits(TnxFieldType type, const Variant& value) {
  switch (type) {
    case nxtBoolean: return IsBooleanValue(value);
    case nxtChar:
    case nxtWideChar:
    case nxtBlobMemo:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString: return IsStringDefault(value);
    case nxtDate:
    case nxtTime:
    case nxtDateTime: return value.VarType() == varDate;
    case nxtBCD:
    case nxtFmtBCD: return IsNumberValue(value);
    default:
      // Relies on the order of the enumeration: whatever lies from nxtByte to nxtCurrency is taken
      // as numeric. A type added within that range falls under this rule; one outside it accepts
      // any constant.
      if (type >= nxtByte && type <= nxtCurrency) return IsNumberValue(value);
      return true;
  }
}

void AddDefault(TnxFieldDescriptor& field, const TnxSqlFieldDef& def) {
  switch (def.DefaultKind) {
    case nxSqlDefaultConstant: {
      // A null or empty constant is the same as no default: no descriptor is made and the type is
      // not checked.
      if (def.DefaultValue.IsNullOrEmpty()) return;
      // Checked before the descriptor is created, so a mismatch is reported with the column's name
      // and leaves no half-made default on the field.
      if (!DefaultSuits(def.FieldType, def.DefaultValue))
        throw Exception("Type mismatch in DEFAULT expression for field \"" + def.Name + "\"");
      static_cast<TnxConstDefaultValueDescriptor&>(
          field.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
          .SetValueFromVariant(def.DefaultValue);
      return;
    }
    default: nxSqlSetDefaultKind(field, def.DefaultKind); return;
  }
}

// Segments of orderable columns only.
TnxKeyFieldDescriptor& AddOrderableSegment(TnxCompKeyDescriptor& key,
                                           const TnxFieldsDescriptor& fields, int32_t fieldNo) {
  // The number is checked before Field is called with it. In a table of three fields 0 to 2 pass,
  // while -1 and 3 are reported as invalid.
  if (fieldNo < 0 || fieldNo >= fields.GetFieldCount())
    throw EnxSqlTableProxyException::CreateByCodeFmt(DBIERR_INVALIDFIELDNAME,
                                                     "Invalid field number: %d", fieldNo);
  const TnxFieldDescriptor& field = fields.Field(fieldNo);
  if (nxSqlIsLargeObjectType(field.FieldType())) nxSqlRaiseLargeObjectOrdering(field.Name());
  return key.AddKeyField(fieldNo);
}

// The flat list, read with its bounds checked.
class TIndexDefReader {
public:
  explicit TIndexDefReader(const std::vector<int32_t>& defs) : FDefs(defs) {}
  bool AtEnd() const noexcept { return FPos >= FDefs.size(); }
  int32_t Next() {
    // A list that breaks off in the middle of a definition ends here, so the loops that read until
    // -1 cannot run past its end.
    if (AtEnd()) throw Exception("Invalid index definition list");
    return FDefs[FPos++];
  }

private:
  // Held by reference, so the list must outlive the reader and stay unchanged while it is read.
  const std::vector<int32_t>& FDefs;
  size_t FPos = 0;
};

// Each definition is a kind, a primary flag and a position in ConstraintNames, then pairs of field
// number and direction, closed by -1. The list {nxSqlIndexDefDuplicates, 0, -1, 2, 0, 3, 1, -1}
// makes "$SQL$INDEX#0" on field 2 ascending and field 3 descending, with no constraint name.
void AddIndexDefinitions(TnxServerDataDict& dictionary, const TnxSqlCreateTableArgs& args) {
  TnxMainIndicesDescriptor& indices = dictionary.EnsureIndicesDescriptor();
  const TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
  int32_t primaryKeys = 0, plain = 0, unique = 0;
  TIndexDefReader reader(args.IndexDefs);
  while (!reader.AtEnd()) {
    const int32_t kind = reader.Next();
    const bool primary = reader.Next() != 0;
    const int32_t namePos = reader.Next();
    // Unique is the starting point, and only the two kinds tested below change it; a kind not
    // known here gives a unique index.
    uint8_t mode = nxIndexUnique;
    std::string name;
    if (kind == nxSqlIndexDefDuplicates) mode = nxIndexDuplicates;
    if (kind == nxSqlIndexDefUniqueIgnoreNulls) mode = nxIndexUniqueUnlessNull;
    // The primary flag decides the name before the mode does. Each of the three groups has its own
    // counter starting at 0, so the first unique index is number 0 even if plain ones came before
    // it.
    if (primary)
      name = "$SQL$PRIMARYKEY$INDEX#" + std::to_string(primaryKeys++);
    else if (mode == nxIndexDuplicates)
      name = "$SQL$INDEX#" + std::to_string(plain++);
    else
      name = "$SQL$UNIQUE$INDEX#" + std::to_string(unique++);
    TnxIndexDescriptor& index = indices.AddIndex(name, 0, mode, nxSqlGeneratedKeyText,
                                                 &TnxCompKeyDescriptor::ClassInfo());
    auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
    for (int32_t fieldNo = reader.Next(); fieldNo != -1; fieldNo = reader.Next()) {
      TnxKeyFieldDescriptor& segment = AddOrderableSegment(key, fields, fieldNo);
      segment.SetAscending(reader.Next() == 0);
      segment.SetNullBehaviour(nbTop);
    }
    std::string constraint;
    // A position outside ConstraintNames, such as -1, means that the statement gave no name.
    if (namePos >= 0 && size_t(namePos) < args.ConstraintNames.size())
      constraint = args.ConstraintNames[size_t(namePos)];
    // An index that enforces uniqueness always gets a constraint name, if need be its own index
    // name. A plain index enforces nothing and stays without one.
    if (constraint.empty() && mode != nxIndexDuplicates) constraint = name;
    if (!constraint.empty()) index.SetConstraintName(constraint);
    // Replaces the -1 that CreateTable set before calling this. If several definitions are marked
    // primary, the last one becomes the default.
    if (primary) indices.SetDefaultIndex(index.IndexNumber());
  }
}

// The detail index of the I-th foreign key of a new table.
std::string ForeignKeyDetailIndexName(size_t i, const TnxSqlForeignKeyConstraint& fk) {
  // A child table's ":" cannot stand in an index name.
  std::string referenced = fk.ReferencedTable;
  // With the key at position 0 and the table "orders:lines", the part after the prefix becomes
  // "0$orders$lines".
  std::replace(referenced.begin(), referenced.end(), ':', '$');
  // The position keeps two foreign keys to the same table apart. AddForeignKeys and CreateTable
  // both call this with the key's position in args.ForeignKeys, and must go on doing so, because
  // the master's reference names the detail index by this text.
  return std::string(nxSqlForeignKeyDetailIndexPrefix) + std::to_string(i) + "$" + referenced;
}

// The master columns a foreign key names: those its target search found,
// else (false) the constraint's own column names.
bool ForeignKeyMasterColumns(const TnxSqlForeignKeyConstraint& fk, const TnxSqlFieldDefList* defs,
                             std::vector<std::string>& columns) {
  // The result tells the caller how to read the list: true means real names of master columns,
  // false means names of the referring columns used in their place.
  columns = fk.ReferencedColumns();
  if (!columns.empty()) return true;
  for (int32_t c = 0; c < fk.GetColumnCount(); ++c)
    if (defs && fk.GetColumn(c) >= 0 && fk.GetColumn(c) < defs->GetCount())
      columns.push_back(defs->GetFieldDef(fk.GetColumn(c)).Name);
  return false;
}

// Works in two passes over the same keys. The first adds the references by which this table looks
// up its masters; the second adds an index on the referring columns, by which a master can find
// its detail rows.
void AddForeignKeys(TnxServerDataDict& dictionary, const TnxSqlCreateTableArgs& args) {
  if (args.ForeignKeys.empty()) return;
  TnxRefIntegrityDescriptor& refInt = nxEnsureRefIntegrityDescriptor(dictionary);
  for (const TnxSqlForeignKeyConstraint* fk : args.ForeignKeys) {
    // A table is the usual target, found by its name. A key to the table itself uses a clone
    // target, which needs no name, and a related table is addressed by a relative path.
    const TnxItemClass* target = &TnxTableTargetCursorDescriptor::ClassInfo();
    if (SameFieldName(fk->ReferencedTable, args.TableName))
      target = &TnxCloneTargetCursorDescriptor::ClassInfo();
    else if (nxSqlIsRelatedTableName(args.TableName, fk->ReferencedTable))
      target = &TnxRelativeTargetCursorDescriptor::ClassInfo();
    TnxReferenceDescriptor& reference = refInt.AddReference(nullptr, target);
    if (auto* table = dynamic_cast<TnxTableTargetCursorDescriptor*>(&reference.TargetCursor()))
      table->SetTableName(fk->ReferencedTable);
    if (auto* relative =
            dynamic_cast<TnxRelativeTargetCursorDescriptor*>(&reference.TargetCursor()))
      relative->SetTablePath(fk->ReferencedTable);
    // Copied as it stands, so FindForeignKeyTargetIndex or its equivalent must have filled
    // TargetIndex before the table is created.
    reference.SetTargetIndex(fk->TargetIndex);
    for (int32_t i = 0; i < fk->GetColumnCount(); ++i) {
      auto& source = static_cast<TnxFieldSourceDescriptor&>(
          reference.AddSource(&TnxFieldSourceDescriptor::ClassInfo()));
      source.SetFieldNumber(fk->GetColumn(i));
      // Set on each source field and again on the action below, so that a null in a referring
      // column does not demand a master row.
      source.SetSkipOnNull(true);
    }
    reference.AddAction(&TnxTargetRequiredActionDescriptor::ClassInfo()).SetSkipOnNull(true);
  }
  TnxMainIndicesDescriptor& indices = dictionary.EnsureIndicesDescriptor();
  for (size_t i = 0; i < args.ForeignKeys.size(); ++i) {
    const TnxSqlForeignKeyConstraint& fk = *args.ForeignKeys[i];
    const std::string name = ForeignKeyDetailIndexName(i, fk);
    // Duplicates are allowed because many detail rows may refer to the same master row.
    TnxIndexDescriptor& index = indices.AddIndex(name, 0, nxIndexDuplicates, nxSqlGeneratedKeyText,
                                                 &TnxCompKeyDescriptor::ClassInfo());
    index.SetConstraintName(fk.Name.empty() ? name : fk.Name);
    auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
    // Runs through AddOrderableSegment, so a foreign key on a blob column or with an invalid field
    // number is refused here, before any master table has been changed.
    for (int32_t c = 0; c < fk.GetColumnCount(); ++c)
      AddOrderableSegment(key, dictionary.FieldsDescriptor(), fk.GetColumn(c));
    // A reference to the table itself gets its master side here: the
    // table is made once.
    if (SameFieldName(fk.ReferencedTable, args.TableName)) {
      std::vector<std::string> columns;
      const bool given = ForeignKeyMasterColumns(fk, args.Columns, columns);
      TnxSqlTableProxy::AddSelfReference(dictionary, args.TableName, name, fk.UpdateAction,
                                         fk.DeleteAction, given, columns);
    }
  }
}

// An entry is "name@condition", split at the first '@'. An unnamed condition that contains an '@'
// itself therefore needs one in front.
void AddChecks(TnxServerDataDict& dictionary, const std::vector<std::string>& checks) {
  if (checks.empty()) return;
  TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
  if (!fields.ValidationsDescriptor()) fields.CreateValidationsDescriptor();
  auto& validations = static_cast<TnxFieldValidationsDescriptor&>(*fields.ValidationsDescriptor());
  for (size_t i = 0; i < checks.size(); ++i) {
    const std::string& entry = checks[i];
    const size_t at = entry.find('@');
    std::string name = at == std::string::npos ? std::string() : entry.substr(0, at);
    const std::string condition = at == std::string::npos ? entry : entry.substr(at + 1);
    // The number is the entry's position among all checks, named ones included. For {"CK_AGE@AGE >
    // 17", "QTY > 0"} the second is called "$SQL$DEFAULTCHECK1".
    if (name.empty()) name = "$SQL$DEFAULTCHECK" + std::to_string(i);
    auto& check = validations.AddValidation<TnxSqlCheckValidationDescriptor>(name);
    check.SetConstraint(nxStringToWideString(condition, 0));
    // The message repeats the condition and not the constraint's name, so the reader of the error
    // sees the rule that the row broke.
    check.SetErrorMessage("CHECK CONSTRAINT \"" + condition + "\" failed");
  }
}

}  // namespace

// Refuses the key if either side is a "#" table. The caller has to know about the detail side and
// says so in privateDetail; the master is judged by its name.
void nxSqlCheckForeignKeyTables(bool privateDetail, std::string_view master) {
  if (privateDetail || nxIsLocalTempTableName(master))
    throw EnxSqlDatabaseProxyException::CreateByCodeMsg(
        DBIERR_NOTSUPPORTED, "FOREIGN KEY constraints are not supported on # tables");
}

void nxSqlCheckNewTableName(TnxSqlDatabaseProxy& proxy, const std::string& name, bool temporary,
                            std::string_view password) {
  // A table name is a name in the folder, never a path; nor a child table's
  // "parent:child" name, since a child table is declared only in its root's
  // dictionary.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos ||
      name.find("..") != std::string::npos)
    throw EnxSqlDatabaseProxyException::CreateByCodeFmt(DBIERR_INVALIDTABLENAME,
                                                        "Invalid table name: %s", name);
  // Temporary tables are looked up among this proxy's own cursors, stored ones in the server's
  // folder. For DoTableExists a result of 0 means that the table is there, so only that value
  // stops the creation.
  if (temporary) {
    if (proxy.TemporaryTableCursor(name))
      throw EnxSqlProxyException::CreateNoCodeFmt("Temporary table \"%s\" already exists", name);
    if (nxSqlIsSystemTableName(name))
      throw EnxSqlProxyException::CreateNoCodeFmt("\"%s\" is a reserved table name", name);
  } else if (proxy.ServerDatabase().DoTableExists(name, password) == 0) {
    throw EnxSqlDatabaseProxyException::CreateByCode(DBIERR_TABLEEXISTS);
  }
}

// The order of the steps matters: columns come before the indexes and keys that refer to them by
// number, and the check of the whole dictionary comes before the first master is touched. Up to
// that check a failure leaves nothing behind but a discarded dictionary.
void TnxSqlDatabaseProxy::CreateTable(const TnxSqlCreateTableArgs& args) {
  const std::string& name = args.TableName;
  const bool temporary = nxIsLocalTempTableName(name) || args.TableKind == nxSqlTableKindTemporary;
  // The name first: nothing else may change for a table that cannot be.
  nxSqlCheckNewTableName(*this, name, temporary, args.Password);

  auto dictionary = TnxServerDataDict::Create();
  TnxFileDescriptor& file = dictionary->FilesDescriptor().File(0);
  file.SetBlockSizeIndex(args.BlockSizeIndex);
  file.SetInitialSize(args.InitialSize);
  file.SetGrowSize(args.GrowSize);
  file.SetDescription(args.Description);
  // Only this engine name changes the record descriptor, and it brings record compression with it.
  // Any other name leaves the dictionary's own descriptor in place.
  if (SameFieldName(args.RecordEngine, "Variable")) {
    auto& heap = static_cast<TnxHeapRecordDescriptor&>(
        dictionary->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    heap.SetRecordEngine("Variable");
    heap.CreateRecordCompressionDescriptor();
  }
  dictionary->SetEncryptionEngine(args.EncryptionEngine);

  const bool options = args.UseStringSort || args.IgnoreKanaType || args.IgnoreWidth ||
                       args.IgnoreNonSpace || args.IgnoreSymbols;
  // A locale descriptor is made only if something asks for one. Locale 0 or 2048 with no code page
  // and no option set makes none; a single option such as IgnoreWidth is enough to make one, and
  // then the locale id must be a known one.
  if ((args.LocaleId != 0 && args.LocaleId != 2048) || args.CodePage != 0 || options) {
    if (!nxIsKnownLocale(args.LocaleId))
      throw Exception(Format("Invalid locale id:%d", int32_t(args.LocaleId)));
    // Code page 0 means that none was given and is not checked. The check comes before the cast to
    // 16 bits further down.
    if (args.CodePage != 0 && !nxIsKnownCodePage(args.CodePage))
      throw Exception(Format("Invalid code page id:%d", int32_t(args.CodePage)));
    TnxLocaleDescriptor& locale = dictionary->CreateLocaleDescriptor();
    locale.SetLocale(args.LocaleId);
    locale.SetOverrideStorageCodePage(uint16_t(args.CodePage));
    locale.SetStringSort(args.UseStringSort);
    locale.SetIgnoreKanaType(args.IgnoreKanaType);
    locale.SetIgnoreWidth(args.IgnoreWidth);
    locale.SetIgnoreNonSpace(args.IgnoreNonSpace);
    locale.SetIgnoreSymbols(args.IgnoreSymbols);
  }

  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  bool blobs = false;
  const TnxSqlFieldDef* autoInc = nullptr;
  // Columns may be null, in which case the loop does not run and the dictionary gets no fields.
  for (int32_t i = 0; args.Columns && i < args.Columns->GetCount(); ++i) {
    const TnxSqlFieldDef& def = args.Columns->GetFieldDef(i);
    TnxFieldDescriptor& field = fields.AddField(def.Name, def.Description, def.FieldType,
                                                def.Size, def.Decimals, def.Required);
    if (def.Locale) field.CreateLocaleDescriptor().Assign(*def.Locale);
    field.SetHidden(def.Hidden);
    // Takes the column's definition as well as the field, because the check of a constant needs
    // the SQL type. A mismatch ends the creation here.
    AddDefault(field, def);
    blobs = blobs || nxSqlIsLargeObjectType(def.FieldType);
    if (def.FieldType == nxtAutoInc) autoInc = &def;
  }
  if (blobs) dictionary->CreateBlobDescriptor();
  // The advanced descriptor is used only if start or step differs from 1: start 100 with step 10
  // needs it, start 1 with step 1 gets the plain one. If several columns are auto-increment, the
  // values of the last one count.
  if (autoInc && (autoInc->AutoIncStart != 1 || autoInc->AutoIncStep != 1)) {
    auto& adv = static_cast<TnxAdvAutoIncDescriptor&>(
        dictionary->CreateAutoIncDescriptor(&TnxAdvAutoIncDescriptor::ClassInfo()));
    adv.SetInitialValue(autoInc->AutoIncStart);
    adv.SetStep(autoInc->AutoIncStep);
  } else if (autoInc) {
    dictionary->CreateAutoIncDescriptor();
  }

  // No default index until a primary key names one.
  dictionary->EnsureIndicesDescriptor().SetDefaultIndex(-1);
  AddIndexDefinitions(*dictionary, args);
  // A stored table outlives the connection whose "#" table it would name.
  if (!temporary)
    for (const TnxSqlForeignKeyConstraint* fk : args.ForeignKeys)
      nxSqlCheckForeignKeyTables(false, fk->ReferencedTable);
  AddForeignKeys(*dictionary, args);
  AddChecks(*dictionary, args.Checks);
  dictionary->CheckValid(true);

  // The masters change only once the whole dictionary stands, and any
  // failure after takes their new references away again: no master acts
  // on a table that is not there.
  std::vector<std::pair<std::string, std::string>> linked;
  try {
    for (size_t i = 0; i < args.ForeignKeys.size(); ++i) {
      const TnxSqlForeignKeyConstraint& fk = *args.ForeignKeys[i];
      // The master side of a self-reference was already added to the dictionary by AddForeignKeys.
      // The table does not exist yet, so there would be nothing to change here.
      if (SameFieldName(fk.ReferencedTable, name)) continue;
      std::vector<std::string> columns;
      const bool given = ForeignKeyMasterColumns(fk, args.Columns, columns);
      const std::string detailIndex = ForeignKeyDetailIndexName(i, fk);
      AddForeignKeyReference(fk.ReferencedTable, name, nullptr, fk.UpdateAction,
                             fk.DeleteAction, given, columns, detailIndex);
      // Noted only after the master has accepted the reference, so the handler below takes back
      // just those that were really added.
      linked.emplace_back(fk.ReferencedTable, detailIndex);
    }
    if (temporary) {
      // A temporary table exists through its registered cursor and never reaches the server's
      // folder; a stored one is created there and reports failure by a code other than 0, which is
      // turned into an exception so that the masters are restored.
      RegisterTemporaryTable(name, TnxServerTableCursor::CreateTemporary(&FServerDatabase, 0,
                                                                         *dictionary));
    } else if (const TnxResult code = FServerDatabase.DoTableCreate(
                   false, name, args.Password, *dictionary, uint8_t(args.TableKind))) {
      throw EnxSqlDatabaseProxyException::CreateByCode(code);
    }
  } catch (...) {
    // Goes by master and detail index name, the same pair under which each reference was added.
    // The original error is passed on afterwards.
    for (const auto& [master, detailIndex] : linked)
      RemoveForeignKeyReference(master, name, detailIndex);
    throw;
  }
}

// ---------------------------------------------------- foreign-key targets

std::string TnxSqlDatabaseProxy::FindForeignKeyTargetIndex(
    const std::string& referencedTable, const std::string& referringTable,
    std::span<const std::string> referringColumns, TnxSqlForeignKeyConstraint& constraint,
    TnxSqlTableProxy* referring) {
  // Finds the unique index of the referenced table that the foreign key will point at, and stores
  // its name in the constraint. With named columns any matching unique index will do; without them
  // only the primary key is considered. The opened table is held here until the return, since the
  // indexes and fields examined below belong to it.
  std::unique_ptr<TnxSqlTableProxy> opened;
  TnxSqlTableProxy* table = referring;
  // A table that refers to itself is examined through the proxy passed in, if there is one; in
  // other cases the referenced table is opened by name.
  if (!referring || !SameFieldName(referencedTable, referringTable)) {
    opened = OpenKeyTable(referencedTable);
    table = opened.get();
  }
  const TnxMainIndicesDescriptor* indices =
      table->GetCursor() && table->GetCursor()->GetTableDescriptor()
          ? table->GetCursor()->GetTableDescriptor()->IndicesDescriptor()
          : nullptr;
  // A table without cursor, descriptor or indexes counts as having none, so both searches find
  // nothing and end in their error messages.
  const int32_t indexCount = indices ? indices->IndexCount() : 0;
  // The composite, unfiltered key of an index with Count segments, else nil.
  const auto keyOf = [&](int32_t i, size_t count) -> const TnxCompKeyDescriptor* {
    const TnxIndexDescriptor& index = indices->Index(i);
    const auto* key = dynamic_cast<const TnxCompKeyDescriptor*>(&index.KeyDescriptor());
    // A filtered index leaves rows out, so it cannot vouch for every master row. The segment count
    // must match exactly: an index on (A, B) does not serve a key on A alone.
    if (!key || key->Filter() || size_t(key->GetKeyFieldCount()) != count) return nullptr;
    return key;
  };
  const auto columnType = [&](int32_t k) {
    // More columns may be named than the constraint has. Those beyond its count get a stand-by
    // type, so GetColumnType is not asked for a position that is not there.
    return k < constraint.GetColumnCount() ? constraint.GetColumnType(k) : nxtBoolean;
  };

  const std::vector<std::string> named = constraint.ReferencedColumns();
  if (!named.empty()) {
    std::vector<TnxSqlFieldProxy*> fields;
    for (const std::string& column : named) {
      TnxSqlFieldProxy* field = table->FindField(column);
      if (!field)
        throw Exception(Format("Error: Table \"%s\" does not contain a column named \"%s\"",
                               referencedTable, column));
      fields.push_back(field);
    }
    for (int32_t i = 0; i < indexCount; ++i) {
      // Both unique modes qualify. An index that admits duplicates does not identify one master
      // row.
      if (indices->Index(i).DuplicatesMode() == nxIndexDuplicates) continue;
      const TnxCompKeyDescriptor* key = keyOf(i, fields.size());
      if (!key) continue;
      bool matches = true;
      // Columns are compared position by position, so REFERENCES T (B, A) does not match an index
      // on (A, B). A type that does not fit only rules out this index, and the search goes on to
      // the next.
      for (size_t k = 0; k < fields.size() && matches; ++k)
        matches = key->GetKeyField(int32_t(k)).FieldNumber() == fields[k]->FieldIndex() &&
                  nxSqlTypesCompatible(columnType(int32_t(k)), fields[k]->FieldType());
      // The first match in index order wins and is stored and returned in one step.
      if (matches) return constraint.TargetIndex = indices->Index(i).Name();
    }
    std::string columns;
    for (const std::string& c : referringColumns) columns += (columns.empty() ? "" : ", ") + c;
    throw Exception(Format(
        "Table \"%s\" does not have a unique key, which matches the constraint column list. "
        "Referring table:%s. Column(s):%s. Constraint name:%s",
        referencedTable, referringTable, columns, constraint.Name));
  }

  const std::string primary = table->GetPrimaryKeyIndexName();
  for (int32_t i = 0; i < indexCount; ++i) {
    const TnxIndexDescriptor& index = indices->Index(i);
    // The index must have the primary key's name and this very mode; others are passed over even
    // if their columns would fit.
    if (index.DuplicatesMode() != nxIndexUniqueUnlessNull || !SameFieldName(index.Name(), primary))
      continue;
    const TnxCompKeyDescriptor* key = keyOf(i, size_t(constraint.GetColumnCount()));
    if (!key) continue;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
      TnxSqlFieldProxy& field = table->GetField(key->GetKeyField(k).FieldNumber());
      // Unlike the search by named columns, a wrong type is an error at once, because there is no
      // other index that could take the primary key's place.
      if (!nxSqlTypesCompatible(columnType(k), field.FieldType()))
        throw Exception(Format(
            "Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - "
            "referring type: %s)",
            field.GetName(), nxSqlTypeName(field.FieldType()), nxSqlTypeName(columnType(k))));
      // The statement named no master columns, so they are recorded here. ForeignKeyMasterColumns
      // later finds them and reports real master names instead of falling back on the referring
      // ones.
      constraint.AddReferencedColumn(field.GetName());
    }
    return constraint.TargetIndex = index.Name();
  }
  throw Exception(Format(
      "Error: Table %s does not have a primary key, which matches the requested implicit "
      "foreign key reference. Referring table:%s. Constraint name:%s",
      referencedTable, referringTable, constraint.Name));
}

}  // namespace nx
