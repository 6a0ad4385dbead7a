/*
 * Keeps stored procedures, views, functions and triggers as rows of four system tables, one table
 * per kind, and gives them back as node trees. Storing runs AddBegin for the checks and an empty
 * stream, a writer that fills the stream, then AddEnd, which inserts the row; reading runs Load
 * and a reader over the Code bytes. Operations on a kind share the one cursor kept in FTables and
 * can move it, so a sequence of them belongs under the dictionary's lock. The constructor opens,
 * makes or upgrades the tables, and the resolvers reach the dictionary through the database proxy.
 */
#include "nxsqlPSMDictionary.h"

#include <algorithm>
#include <mutex>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsqlColumns.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlTableProxy.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"

namespace nx {

namespace {

// What differs between the kinds: the table and the messages.
struct TPsmKindInfo {
  std::string_view TableName;
  std::string_view TableDescription;
  std::string_view NameDescription;
  std::string_view SourceDescription;
  std::string_view Noun;  // "Function", in messages
  std::string_view BlankName;
  // A Format pattern whose one %s takes the routine's name, as in NotFound and ErrorLoading.
  // BlankName and NoTable are thrown as they stand.
  std::string_view AlreadyExists;
  std::string_view NoTable;
  std::string_view NotFound;
  std::string_view ErrorLoading;
};

// Indexed by the numeric value of TnxSqlPSMKind, so the rows must keep the enum's order: Procedure
// 0, View 1, Function 2, Trigger 3. A row out of place would send one kind's routines to another
// kind's table.
constexpr TPsmKindInfo kPSMKinds[nxSqlPSMKindCount] = {
    {nxSqlProceduresTableName, "Stored procedures", "The name of the stored procedure",
     "The SQL source block the procedure was defined with", "Procedure",
     "Procedure name cannot be blank", "Error in ProcedureAddBegin: Procedure already exists: %s",
     "No stored procedure table exists for this databaset", "Procedure %s was not found",
     "Error loading procedure %s"},
    {nxSqlViewsTableName, "Views", "The name of the view",
     "The SQL source block the view was defined with", "View", "View name cannot be blank",
     "Error in ViewAddBegin: View already exists: %s",
     "No view table is available for this database", "View %s was not found",
     "Error loading view %s"},
    {nxSqlFunctionsTableName, "Functions", "The name of the function",
     "The SQL source block the function was defined with", "Function",
     "Function name cannot be blank", "Error in FunctionAddBegin: Function already exists: %s",
     "No function table exists for this databaset", "Function %s was not found",
     "Error loading function %s"},
    {nxSqlTriggersTableName, "Triggers", "The name of the trigger",
     "The SQL source block the trigger was defined with", "Trigger",
     "Trigger name cannot be blank", "Error in TriggerAddBegin: Trigger already exists: %s",
     "No trigger table is available for this database", "Trigger %s was not found",
     "Error loading trigger %s"},
};

const TPsmKindInfo& PsmInfoOf(TnxSqlPSMKind kind) { return kPSMKinds[size_t(kind)]; }

// The shape of a newly made table: five columns for procedures, views and functions, eight for
// triggers, which add Target, Order and Disabled. A table that already exists does not pass
// through here; OpenMadeKind upgrades only the type of its Name and Target.
std::unique_ptr<TnxSqlFieldDefList> PsmColumns(TnxSqlPSMKind kind) {
  const TPsmKindInfo& info = PsmInfoOf(kind);
  auto defs = std::make_unique<TnxSqlFieldDefList>();
  const auto add = [&](std::string_view name, TnxFieldType type, int32_t size, bool required,
                       std::string_view description) {
    TnxSqlFieldDef def;
    def.Name = name;
    def.FieldType = type;
    def.Size = size;
    def.Required = required;
    def.Description = description;
    defs->AddField(std::move(def));
  };
  add("Name", nxtNullString, nxSqlPSMNameSize, true, info.NameDescription);
  if (kind == TnxSqlPSMKind::Trigger)
    add("Target", nxtNullString, nxSqlPSMNameSize, true,
        "The name of the target table for the trigger");
  add("Description", nxtWideString, 128, false, "A descriptive explanation");
  add("Code", nxtBlob, 0, false, "The actual code");
  add("Source", nxtBlobWideMemo, 0, false, info.SourceDescription);
  if (kind == TnxSqlPSMKind::Trigger) {
    add("Order", nxtWord32, 4, false,
        "Firing order. Zero is first. Placeholder - not currently utilized.");
    add("Disabled", nxtBoolean, 1, false,
        "When true, prevents the trigger from firing. Placeholder - not currently utilized.");
  }
  add("Filler", nxtByteArray, 16, false, "Empty spaced for future enhancements");
  return defs;
}

// Adds a one-column index when it is missing, and makes it active.
void PsmEnsureSingleFieldIndex(TnxSqlTableProxy& table, std::string_view indexName,
                            const std::string& column, uint8_t duplicatesMode) {
  // The test by name lets each open repeat this call: a table that has the index is only switched
  // to it.
  if (table.GetIndexNumber(indexName) < 0)
    table.AddIndex(indexName, {&column, 1}, duplicatesMode, true, true);
  table.SetActiveIndex(indexName);
}

// True means that no conversion is needed. A missing column counts as such, because the conversion
// raises an error for a name it cannot find.
bool PsmIsNullStringColumn(TnxSqlTableProxy& table, std::string_view name) {
  TnxSqlFieldProxy* field = table.FindField(name);
  return !field || field->RealType() == nxtNullString;
}

// True only when the table opens and holds no record: nothing is lost by
// making it again.
bool PsmHoldsNoRows(TnxSqlDatabaseProxy& proxy, const std::string& name) {
  try {
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", false, 0, "", name));
    return table && table->GetRecordCount() == 0;
  } catch (...) {
    // A table that cannot be opened says nothing about its rows, so the answer is the one that
    // keeps OpenKind from dropping it.
    return false;
  }
}

// On a failure path: a drop that fails too must not hide the first cause.
void PsmDropQuietly(TnxSqlDatabaseProxy& proxy, const std::string& name) noexcept {
  try {
    proxy.DropTable(name);
  } catch (...) {
    // The next open finds it again and tries once more.
  }
}

// Leaves the proxy's cursor to nobody's count but its own.
void PsmReleaseTable(std::unique_ptr<TnxSqlTableProxy>& table) noexcept {
  // Null is accepted because a kind's slot in FTables stays empty when its table is absent.
  if (!table) return;
  table->SetOwnerNode(nullptr);
  table.reset();
}

// The proxy's dictionary as made by the maker below (the class is final:
// its type alone tells it, without a search of the hierarchy).
TnxSqlPSMDictionary* PsmAsDictionary(TnxObject* object) noexcept {
  // The null test must come first: typeid on a dereferenced null pointer throws, and an exception
  // leaving a noexcept function ends the process.
  return object && typeid(*object) == typeid(TnxSqlPSMDictionary)
             ? static_cast<TnxSqlPSMDictionary*>(object)
             : nullptr;
}

// The install and remove calls at the end both pass this function's address, which is how the
// maker to take out is identified.
std::unique_ptr<TnxObject> PsmMakeDictionary(TnxSqlDatabaseProxy& proxy,
                                          TnxSqlPSMDictionaryMode mode) {
  return std::make_unique<TnxSqlPSMDictionary>(proxy, mode);
}

// The folder's table padlock and the database's internal-use mark, for
// the constructor's whole run.
class TPsmFolderTableLock {
public:
  // Unlocking sits in the destructor, so an exception from OpenKind still lets the table list go.
  // The folder is held by reference and must outlive the guard.
  explicit TPsmFolderTableLock(TnxServerFolder& folder) : FFolder(folder) { FFolder.LockTableList(); }
  ~TPsmFolderTableLock() { FFolder.UnlockTableList(); }
  TPsmFolderTableLock(const TPsmFolderTableLock&) = delete;
  TPsmFolderTableLock& operator=(const TPsmFolderTableLock&) = delete;

private:
  TnxServerFolder& FFolder;
};

class TPsmInternalUse {
public:
  // Raises the count by one and the destructor lowers it by one, also when opening the tables
  // throws.
  explicit TPsmInternalUse(TnxExtendableServerObject& object) : FObject(object) {
    FObject.IncInternalUse();
  }
  ~TPsmInternalUse() { FObject.DecInternalUse(); }
  TPsmInternalUse(const TPsmInternalUse&) = delete;
  TPsmInternalUse& operator=(const TPsmInternalUse&) = delete;

private:
  TnxExtendableServerObject& FObject;
};

// The protected second phase of a field, reached through a member pointer.
struct TPsmFieldRetype : TnxFieldDescriptor {
  // Runs InitField again with the field's own name, description, units, decimal places and
  // required flag, so that only the type differs. Naming the member through this derived class is
  // what makes the protected access legal; the pointer can then be applied to a plain
  // TnxFieldDescriptor.
  static void Retype(TnxFieldDescriptor& field, TnxFieldType type) {
    const auto init = &TPsmFieldRetype::InitField;
    // Both strings are copied before the call, since InitField works on the very object they come
    // from.
    const std::string name = field.Name();
    const std::string description = field.Description();
    (field.*init)(name, description, type, field.fdUnits(), field.fdDecPl(), field.fdRequired());
  }
};

}  // namespace

// ------------------------------------------------------------- resolvers

TnxSqlRoutineObject* TnxStoredProcsResolver::FindFunction(
    std::u16string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  // Cleared first, so that every null answer also comes with a null resolver, not with one left
  // from an earlier call.
  resolver = nullptr;
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  if (!proxy) return nullptr;
  std::unique_ptr<TnxSqlRootNode> node = LoadRoutine(*proxy, name, true);
  // A null node and a node of another class both give null here. The caller sees "not found", and
  // node frees whatever it holds.
  auto* object = dynamic_cast<TnxSqlRoutineObject*>(node.get());
  if (!object) return nullptr;
  // Ownership passes to the caller only after the cast has succeeded.
  node.release();
  resolver = this;
  return object;
}

TnxSqlRoutineObject* TnxStoredProcsResolver::FindFunctionAnsi(
    std::string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  // Both paths must keep the same contract: null with a null resolver, or an object the caller
  // owns with this as its resolver.
  if (!nxSqlPlainName(name)) return FindFunction(AnsiToWide(name), resolver);
  resolver = nullptr;
  TnxSqlDatabaseProxy* proxy = DatabaseProxy();
  if (!proxy) return nullptr;
  std::unique_ptr<TnxSqlRootNode> node = nxSqlLoadRoutine(*proxy, name, true);
  auto* object = dynamic_cast<TnxSqlRoutineObject*>(node.get());
  if (!object) return nullptr;
  node.release();
  resolver = this;
  return object;
}

// A failure while storing comes out as an exception and not through the result.
TnxResult TnxStoredProcsResolver::StoreRoutine(TnxSqlDatabaseProxy& proxy, std::string_view name,
                                               bool isFunction, const TnxSqlNode& node,
                                               std::u16string_view source,
                                               std::u16string_view description) {
  if (isFunction) StoreFunction(proxy, name, node, source, description);
  return 0;
}

namespace {

// AddBegin, the tree written, AddEnd. A tree that fails to write stores
// nothing: a partial stream would be a routine that never loads.
void PsmStoreNode(TnxSqlDatabaseProxy& proxy, TnxSqlPSMKind kind, std::string_view name,
               const TnxSqlNode& node, std::u16string_view source,
               std::u16string_view description, std::string_view target) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(proxy);
  if (!dictionary) throw EnxSqlPSMException::CreateByCode(DBIERR_NOTSUPPORTED);
  // Held from the name check in AddBegin to the insert in AddEnd, so that another thread taking
  // the lock cannot add the same name or move the cursor in between.
  TnxSqlPSMLock lock(dictionary);
  std::unique_ptr<TnxMemoryStream> stream = dictionary->AddBegin(kind, name);
  {
    // The writer refers to the stream, so its scope closes before the stream is moved into AddEnd.
    TnxSqlPSMWriter writer(*stream);
    writer.WriteNode(node);
  }
  dictionary->AddEnd(kind, name, description, source, std::move(stream), target);
}

// A proxy without a dictionary raises DBIERR_NOTSUPPORTED, the same code CheckEnabled raises for a
// disabled one, so the delete calls fail alike in both cases.
TnxSqlPSMDictionary& PsmRequireDictionary(TnxSqlDatabaseProxy& proxy) {
  TnxSqlPSMDictionary* dictionary = nxSqlPSMDictionaryOf(proxy);
  if (!dictionary) throw EnxSqlPSMException::CreateByCode(DBIERR_NOTSUPPORTED);
  return *dictionary;
}

}  // namespace

void TnxStoredProcsResolver::StoreFunction(TnxSqlDatabaseProxy& proxy, std::string_view name,
                                           const TnxSqlNode& node, std::u16string_view source,
                                           std::u16string_view description) {
  PsmStoreNode(proxy, TnxSqlPSMKind::Function, name, node, source, description, {});
}

void TnxStoredProcsResolver::StoreProcedure(TnxSqlDatabaseProxy& proxy, std::string_view name,
                                            const TnxSqlNode& node, std::u16string_view source,
                                            std::u16string_view description) {
  PsmStoreNode(proxy, TnxSqlPSMKind::Procedure, name, node, source, description, {});
}

void TnxStoredProcsResolver::StoreTrigger(TnxSqlDatabaseProxy& proxy, std::string_view name,
                                          const TnxSqlNode& node, std::u16string_view source,
                                          std::u16string_view description,
                                          std::string_view target) {
  PsmStoreNode(proxy, TnxSqlPSMKind::Trigger, name, node, source, description, target);
}

// Takes no lock itself, unlike the store calls. The deletion first locates the row and then
// removes the current one, so the caller must hold the dictionary's lock across the call.
void TnxStoredProcsResolver::DeleteFunction(TnxSqlDatabaseProxy* proxy, std::string_view name) {
  if (proxy) PsmRequireDictionary(*proxy).DeleteFunction(name);
}

void TnxStoredProcsResolver::DeleteProcedure(TnxSqlDatabaseProxy& proxy, std::string_view name) {
  PsmRequireDictionary(proxy).DeleteProcedure(name);
}

void TnxStoredProcsResolver::DeleteTrigger(TnxSqlDatabaseProxy& proxy, std::string_view name) {
  PsmRequireDictionary(proxy).DeleteTrigger(name);
}

// ------------------------------------------------------------ dictionary

TnxSqlPSMDictionary* nxSqlPSMDictionaryOf(TnxSqlDatabaseProxy& proxy) noexcept {
  // An object of any other class on the proxy counts as no dictionary.
  return PsmAsDictionary(proxy.PSMDictionary());
}

TnxSqlPSMDictionary::TnxSqlPSMDictionary(TnxSqlDatabaseProxy& proxy,
                                         TnxSqlPSMDictionaryMode mode)
    : FProxy(proxy), FMode(mode) {
  TnxServerDatabase& database = proxy.ServerDatabase();
  FTriggers.SetDatabaseProxy(&proxy);
  FStoredProcs.SetDatabaseProxy(&proxy);
  // Before the folder's table list is locked: a hub's search holds the
  // hub while it loads a routine under the dictionary's padlock, and the
  // dictionary's statements reach the folder's table list.
  if (TnxDatabaseResolverHub* hub = proxy.DatabaseHub()) hub->AddResolver(&FStoredProcs);
  // The resolvers are already set up at this point. With all slots of FTables empty, Exists,
  // Holds, GetNames and GetInfo answer as for a missing routine, while AddBegin, AddEnd, Delete
  // and Load raise.
  if (mode == dmDisabled) return;
  TPsmFolderTableLock folderLock(database.Folder());
  const bool writable = database.OpenMode() != nxomReadOnly;
  // Declared after the folder lock and so destroyed before it: the internal-use count drops while
  // the table list is still locked.
  TPsmInternalUse internalUse(database);
  for (TnxSqlPSMKind kind : {TnxSqlPSMKind::Procedure, TnxSqlPSMKind::View,
                             TnxSqlPSMKind::Function, TnxSqlPSMKind::Trigger})
    OpenKind(kind, writable);
}

TnxSqlPSMDictionary::~TnxSqlPSMDictionary() {
  // Done by hand because plain destruction of FTables would not clear each proxy's owner node
  // first.
  for (auto& table : FTables) PsmReleaseTable(table);
}

void TnxSqlPSMDictionary::OpenKind(TnxSqlPSMKind kind, bool writable) {
  const TPsmKindInfo& info = PsmInfoOf(kind);
  const std::string name(info.TableName);
  // A table cut short while it was made (a full disk, a killed process)
  // is made again rather than left without its index for good: when the
  // make-up fails, a table made here goes, and so does one found without
  // a single routine in it, which is then made once more.
  for (bool retried = false;; retried = true) {
    // made and retried limit the loop to two passes. Take an empty table whose index cannot be
    // built: the first pass finds it (made false), drops it and goes round; the second makes it
    // anew (made true), and if that fails too, drops it and lets the error out.
    bool made = false;
    if (!FProxy.TableExists(name, "")) {
      // The slot in FTables stays null, which the look-ups by name read as "no such routine".
      if (!writable) return;
      std::unique_ptr<TnxSqlFieldDefList> columns = PsmColumns(kind);
      TnxSqlCreateTableArgs args;
      args.TableName = name;
      // The mode's number is handed on as the table kind, so the values of TnxSqlPSMDictionaryMode
      // have to agree with the table kinds.
      args.TableKind = int32_t(FMode);
      args.Description = info.TableDescription;
      args.InitialSize = 4;
      args.GrowSize = 1;
      // Only borrowed: columns must stay alive until CreateTable returns.
      args.Columns = columns.get();
      made = true;
      try {
        FProxy.CreateTable(args);
      } catch (...) {
        PsmDropQuietly(FProxy, name);
        throw;
      }
    }
    try {
      OpenMadeKind(kind, writable, name);
      return;
    } catch (...) {
      // The order of the tests matters: the table is opened to look for rows only when the
      // database is writable, the table was found rather than made, and this is the first pass. A
      // found table that holds rows, or cannot be opened, is kept and the error goes up.
      if (!writable || (!made && (retried || !PsmHoldsNoRows(FProxy, name)))) throw;
      if (made) {
        PsmDropQuietly(FProxy, name);
        throw;
      }
      // Not the quiet drop: the next pass needs the table gone, so a failure here has to leave the
      // loop as an exception.
      FProxy.DropTable(name);
    }
  }
}

// The slot in FTables is filled last, once columns and indexes are in order. An exception on the
// way leaves the kind without a table instead of with one that cannot be searched by name.
void TnxSqlPSMDictionary::OpenMadeKind(TnxSqlPSMKind kind, bool writable, const std::string& name) {
  // A lambda because the conversion below uses up the first proxy. The table is then opened again,
  // and the new cursor needs its own internal-use count.
  const auto open = [&] {
    std::unique_ptr<TnxSqlTableProxy> table(
        FProxy.OpenTable(nullptr, "", "", false, writable ? 1 : 0, "", name));
    if (table && table->GetCursor()) table->GetCursor()->IncInternalUse();
    return table;
  };
  std::unique_ptr<TnxSqlTableProxy> table = open();
  if (!table) return;
  // Older dictionaries kept the names as short strings.
  const bool trigger = kind == TnxSqlPSMKind::Trigger;
  if (!PsmIsNullStringColumn(*table, "Name") || (trigger && !PsmIsNullStringColumn(*table, "Target"))) {
    static constexpr std::string_view kNames[] = {"Name", "Target"};
    // The span covers one or two entries of kNames: {"Name"} for a view, {"Name", "Target"} for a
    // trigger, even when only one of the two is outdated. table is null after the move.
    nxSqlConvertColumnsToNullString(std::move(table), {kNames, trigger ? 2u : 1u});
    table = open();
    if (!table) return;
  }
  try {
    // ixTarget comes first because each call makes its index the active one. ixName must end up
    // active, since Locate searches through whatever index that is.
    if (trigger) PsmEnsureSingleFieldIndex(*table, "ixTarget", "Target", nxIndexDuplicates);
    PsmEnsureSingleFieldIndex(*table, "ixName", "Name", nxIndexUnique);
  } catch (...) {
    // Clears the owner node before the proxy goes, which unwinding alone would not do.
    PsmReleaseTable(table);
    throw;
  }
  FTables[size_t(kind)] = std::move(table);
}

void TnxSqlPSMDictionary::CheckEnabled() const {
  if (FMode == dmDisabled) throw EnxSqlPSMException::CreateByCode(DBIERR_NOTSUPPORTED);
}

void TnxSqlPSMDictionary::Lock() {
  FPadlock.Lock();
  // Changed only while the padlock is held: counted up after locking, and down in Unlock before
  // letting go.
  ++FLockCount;
}

void TnxSqlPSMDictionary::Unlock() {
  --FLockCount;
  FPadlock.Unlock();
}

TnxSqlTableProxy& TnxSqlPSMDictionary::RequireTable(TnxSqlPSMKind kind) const {
  TnxSqlTableProxy* table = Table(kind);
  if (!table) throw Exception(std::string(PsmInfoOf(kind).NoTable));
  return *table;
}

bool TnxSqlPSMDictionary::Locate(TnxSqlTableProxy& table, std::string_view name) {
  // FindKey narrows the table to the rows matching the key in the active index, and First steps
  // onto the first of them. Both effects outlast the call: Delete and Load work on the row left
  // current, and GetNames has to lift the range before it walks the table.
  table.FindKey(Variant(std::string(name)));
  const bool found = table.First();
  return found;
}

// Checks and hands out a stream but writes no row, so a caller can give up by letting the stream
// go. A name of 128 characters passes and one of 129 is refused. Exists answers false when the
// kind has no table, so that case is reported only by AddEnd.
std::unique_ptr<TnxMemoryStream> TnxSqlPSMDictionary::AddBegin(TnxSqlPSMKind kind,
                                                               std::string_view name) {
  CheckEnabled();
  const TPsmKindInfo& info = PsmInfoOf(kind);
  if (name.empty()) throw Exception(std::string(info.BlankName));
  // A name cut to the column would never be found again.
  if (name.size() > size_t(nxSqlPSMNameSize))
    throw Exception(Format("%s name is longer than %d characters: %s", std::string(info.Noun),
                           int64_t(nxSqlPSMNameSize), std::string(name)));
  if (Exists(kind, name)) throw Exception(Format(std::string(info.AlreadyExists), std::string(name)));
  return std::make_unique<TnxMemoryStream>();
}

void TnxSqlPSMDictionary::AddEnd(TnxSqlPSMKind kind, std::string_view name,
                                 std::u16string_view description, std::u16string_view source,
                                 std::unique_ptr<TnxMemoryStream> stream,
                                 std::string_view target) {
  CheckEnabled();
  TnxSqlTableProxy& table = RequireTable(kind);
  // Starts a fresh record. Columns not set below, such as Filler, or Order and Disabled of a
  // trigger, stay as this call leaves them.
  table.InitRecordBuffer();
  table.FindField("Name")->SetValue(Variant(std::string(name)), 0, false);
  if (kind == TnxSqlPSMKind::Trigger)
    table.FindField("Target")->SetValue(Variant(std::string(target)), 0, false);
  table.FindField("Description")->SetValue(Variant(std::u16string(description)), 0, false);
  // An empty source or an empty stream leaves its blob column unset; GetInfo then answers an empty
  // string and Load an empty stream.
  if (!source.empty()) table.FindField("Source")->SetBlobValue(Variant(std::u16string(source)));
  if (stream && stream->Size() > 0)
    table.FindField("Code")->SetBlobValue(
        Variant::FromBytes(stream->Memory(), size_t(stream->Size())));
  table.InsertRecord(false);
}

void TnxSqlPSMDictionary::Delete(TnxSqlPSMKind kind, std::string_view name) {
  CheckEnabled();
  TnxSqlTableProxy& table = RequireTable(kind);
  if (!Locate(table, name))
    throw Exception(Format(std::string(PsmInfoOf(kind).NotFound), std::string(name)));
  // Removes the row that Locate made current, so nothing may move the cursor between the two.
  // Failure comes as a nonzero code and is turned into an exception here.
  if (const TnxResult code = table.DeleteRecord())
    throw EnxSqlDatabaseProxyException::CreateByCode(code);
}

// A disabled dictionary or a missing table simply means "no", without an exception. After true the
// cursor stands on the row.
bool TnxSqlPSMDictionary::Exists(TnxSqlPSMKind kind, std::string_view name) {
  if (FMode == dmDisabled) return false;
  TnxSqlTableProxy* table = Table(kind);
  return table && Locate(*table, name);
}

bool TnxSqlPSMDictionary::Holds(TnxSqlPSMKind kind, std::string_view name) {
  // Kept misses stay small: a statement names a handful of columns.
  static constexpr size_t kMaxMisses = 64;
  if (FMode == dmDisabled) return false;
  TnxSqlTableProxy* table = Table(kind);
  if (!table) return false;
  TMisses& misses = FMisses[size_t(kind)];
  // Kept names count for one table proxy only. On the first call Table is still null, so the entry
  // starts afresh and finds the root table whose change count vouches for the names. If the cursor
  // is no TnxServerTableCursor, Root stays null and each call searches.
  if (misses.Table != table) {
    auto* cursor = dynamic_cast<TnxServerTableCursor*>(table->GetCursor());
    misses = {table, cursor ? &cursor->RootTable() : nullptr, 0, {}};
  }
  const TnxServerBaseCursor* cursor = table->GetCursor();
  const TnxBaseTransaction* transaction = cursor ? cursor->CurrentTransaction() : nullptr;
  // A snapshot reads an older state than the count stands for.
  if (!misses.Root || (transaction && transaction->IsSnapshot())) return Locate(*table, name);
  // Counted before the search: a change in between only costs a search later.
  const uint64_t changes = misses.Root->ImageChanges();
  // Say "Price" was missed while the count stood at 7. As long as it is 7, a second call answers
  // false from the list; once a stored routine has moved it to 8, the list is emptied and the
  // search runs again.
  if (changes != misses.Changes) {
    misses.Changes = changes;
    misses.Names.clear();
  } else if (std::find(misses.Names.begin(), misses.Names.end(), name) != misses.Names.end()) {
    return false;
  }
  // A hit is not kept, so true always comes from a real search with the cursor on the row.
  if (Locate(*table, name)) return true;
  // The 65th miss empties the list and becomes its only entry.
  if (misses.Names.size() == kMaxMisses) misses.Names.clear();
  // Kept as spelled and compared byte for byte, so the same name in another case costs a search
  // and an entry of its own.
  misses.Names.emplace_back(name);
  return false;
}

uint64_t TnxSqlPSMDictionary::ChangeStamp() const {
  // Counts of 3, 0, 5 and 1 give 9. A kind without a table adds nothing, and the sum does not tell
  // which table changed.
  uint64_t stamp = 0;
  for (const auto& table : FTables)
    if (TnxServerTableCursor* cursor = table ? table->TableCursor() : nullptr)
      stamp += cursor->RootTable().ImageChanges();
  return stamp;
}

// The names are copied out before the caller sees them, so it may move the cursor while going
// through the list, as FindReferencing does by loading each routine.
std::vector<std::string> TnxSqlPSMDictionary::GetNames(TnxSqlPSMKind kind) {
  std::vector<std::string> names;
  TnxSqlTableProxy* table = FMode == dmDisabled ? nullptr : Table(kind);
  if (!table) return names;
  // Lifts the range an earlier Locate left behind; without this the walk would see only the rows
  // of the last name searched.
  table->ResetRange();
  TnxSqlFieldProxy* field = table->FindField("Name");
  for (bool more = table->First(); more; more = table->Next()) {
    Variant value;
    field->GetValue(nullptr, value);
    names.push_back(value.AsString());
  }
  return names;
}

std::unique_ptr<TnxMemoryStream> TnxSqlPSMDictionary::Load(TnxSqlPSMKind kind,
                                                           std::string_view name) {
  CheckEnabled();
  TnxSqlTableProxy& table = RequireTable(kind);
  if (!Locate(table, name))
    throw Exception(Format(std::string(PsmInfoOf(kind).ErrorLoading), std::string(name)));
  Variant code;
  table.FindField("Code")->GetBlobValue(code);
  auto stream = std::make_unique<TnxMemoryStream>();
  // A Code column without bytes gives an empty stream and no error here; it is left to the reader
  // to refuse it.
  if (code.IsByteArray() && !code.BytesRef().empty())
    stream->Write(code.BytesRef().data(), int64_t(code.BytesRef().size()));
  // Writing leaves the position at the end, where a reader would find nothing.
  stream->SetPosition(0);
  return stream;
}

// The stream is taken by value, so it is freed even when CheckEnabled throws.
void TnxSqlPSMDictionary::FreeStream(TnxSqlPSMKind, std::unique_ptr<TnxMemoryStream> stream) {
  CheckEnabled();
  stream.reset();
}

bool TnxSqlPSMDictionary::GetInfo(TnxSqlPSMKind kind, std::string_view name,
                                  std::u16string& description, std::u16string& source,
                                  std::string* target) {
  TnxSqlTableProxy* table = FMode == dmDisabled ? nullptr : Table(kind);
  if (!table || !Locate(*table, name)) return false;
  Variant value;
  table->FindField("Description")->GetValue(nullptr, value);
  description = value.IsNull() ? std::u16string() : value.AsWideString();
  Variant text;
  table->FindField("Source")->GetBlobValue(text);
  source = text.IsNull() || text.IsEmpty() ? std::u16string() : text.AsWideString();
  // For another kind the caller's string keeps its old content, since only the trigger table has
  // the column.
  if (target && kind == TnxSqlPSMKind::Trigger) {
    table->FindField("Target")->GetValue(nullptr, value);
    *target = value.IsNull() ? std::string() : value.AsString();
  }
  return true;
}

std::vector<std::string> TnxSqlPSMDictionary::GetTriggersForTable(std::string_view tableName) {
  std::vector<std::string> names;
  TnxSqlTableProxy* table = FMode == dmDisabled ? nullptr : Table(TnxSqlPSMKind::Trigger);
  if (!table) return names;
  // Restores ixName on every way out, because Locate would otherwise look routine names up among
  // table names. The catch is needed as destructors are noexcept by default, and an exception
  // leaving one ends the process.
  struct TBackToName {
    TnxSqlTableProxy& Table;
    ~TBackToName() {
      try {
        Table.SetActiveIndex("ixName");
      } catch (...) {
      }
    }
  } back{*table};
  // Switched after the guard exists, so that a failure of the switch itself is undone as well.
  table->SetActiveIndex("ixTarget");
  // ixTarget allows duplicates, so the range holds one row for each trigger of the table: two
  // triggers on one table give two names.
  table->FindKey(Variant(std::string(tableName)));
  TnxSqlFieldProxy* field = table->FindField("Name");
  for (bool more = table->First(); more; more = table->Next()) {
    Variant value;
    field->GetValue(nullptr, value);
    names.push_back(value.AsString());
  }
  return names;
}

void TnxSqlPSMDictionary::RaiseUnreadable(TnxSqlPSMKind kind, std::string_view name,
                                          std::string_view detail) {
  // A view called Totals with a wrong node gives "View Totals cannot be read: Incompatible
  // stream".
  throw Exception(Format("%s %s cannot be read: %s", std::string(PsmInfoOf(kind).Noun),
                         std::string(name), std::string(detail)));
}

std::unique_ptr<TnxSqlNode> TnxSqlPSMDictionary::ReadNode(TnxSqlPSMKind kind,
                                                          std::string_view name) {
  std::unique_ptr<TnxSqlNode> node;
  try {
    std::unique_ptr<TnxMemoryStream> stream = Load(kind, name);
    {
      // The reader refers to the stream, so it ends before the stream is given to FreeStream.
      TnxSqlPSMReader reader(*stream);
      node = reader.ReadNode(nullptr);
    }
    FreeStream(kind, std::move(stream));
  } catch (const std::exception& e) {
    // Does not return, so the end of the method is reached only after a read without error. The
    // node may still be null then, and both FindReferencing and ReadRoutine check for that.
    RaiseUnreadable(kind, name, e.what());
  }
  return node;
}

// Loads and decodes the stored routines one after another until ask says yes, so the cost grows
// with their number. found is written only when the answer is true. An unreadable routine stops
// the search, since passing over it would answer "no reference" without having looked.
template <class TAsk>
bool TnxSqlPSMDictionary::FindReferencing(TnxSqlPSMKind kind, std::string_view skip,
                                          std::string& found, TAsk&& ask) {
  if (FMode == dmDisabled || !Table(kind)) return false;
  for (const std::string& name : GetNames(kind)) {
    // The object being dropped may be the damaged one.
    if (!skip.empty() && nxSqlSameName(name, skip)) continue;
    std::unique_ptr<TnxSqlNode> node = ReadNode(kind, name);
    // Catches a null node as well as one that is no root node and so cannot be asked about tables
    // or columns.
    TnxSqlRootNode* root = node ? node->AsRootNode() : nullptr;
    if (!root) RaiseUnreadable(kind, name, "Incompatible stream");
    if (ask(*root)) {
      found = name;
      return true;
    }
  }
  return false;
}

bool TnxSqlPSMDictionary::FindReferencingTable(TnxSqlPSMKind kind, std::string_view tableName,
                                               std::string_view skip, std::string& found) {
  // Capturing by reference holds because FindReferencing calls the lambda only before it returns.
  return FindReferencing(kind, skip, found,
                         [&](TnxSqlRootNode& root) { return root.ReferencesTable(tableName); });
}

bool TnxSqlPSMDictionary::FindReferencingColumn(TnxSqlPSMKind kind, std::string_view tableName,
                                                std::string_view columnName,
                                                std::string_view skip, std::string& found) {
  return FindReferencing(kind, skip, found, [&](TnxSqlRootNode& root) {
    return root.ReferencesColumn(tableName, columnName);
  });
}

// ------------------------------------------------------- column upgrade

bool nxSqlConvertColumnsToNullString(std::unique_ptr<TnxSqlTableProxy> table,
                                     std::span<const std::string_view> columnNames) {
  TnxServerBaseCursor* cursor = table->GetCursor();
  TnxDataDictionary* source = cursor ? cursor->GetDataDictionary() : nullptr;
  if (!source) throw EnxSqlTableProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  // The changes go into a copy: source belongs to the open cursor and is needed unchanged as the
  // old side of the mapping.
  auto dictionary = TnxServerDataDict::Create();
  dictionary->Assign(*source);
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  for (std::string_view name : columnNames) {
    const int32_t index = fields.IndexOfField(name);
    if (index < 0)
      throw Exception("Internal error. System table field not found:" + std::string(name));
    TPsmFieldRetype::Retype(fields.Field(index), nxtNullString);
  }
  // A retyped field can take a different width, which shifts the fields after it. One pass is
  // enough once all the columns are retyped.
  fields.RecalcOffsets();
  TnxTableMapperDescriptor mapper;
  // Retyping kept the names, so matching by name pairs each old column with its new form and the
  // rows carry over.
  mapper.MapMatchingNames(*source, *dictionary, dlaBestFit);
  // Taken now because table is gone after the release below. source comes from its cursor, so the
  // mapper too has to be complete by then.
  const std::string tableName = table->TableName();
  TnxSqlDatabaseProxy& proxy = *table->DatabaseProxy();
  // The restructure opens the table exclusively: this proxy's cursor goes
  // first.
  PsmReleaseTable(table);
  TnxServerTaskInfo* task = nullptr;
  TnxResult code =
      proxy.ServerDatabase().DoTableRestructure(tableName, "", *dictionary, mapper, task);
  // A zero code with a task means the restructure is prepared but not yet run. Execute does the
  // work, and its code replaces the first one.
  if (code == 0 && task) {
    code = task->Execute();
    nxFreeServerObject(task);
  }
  return code == 0;
}

bool nxSqlInstallPSMDictionary() { return nxSqlInstallPSMDictionaryMaker(&PsmMakeDictionary); }

void nxSqlRemovePSMDictionary() { nxSqlRemovePSMDictionaryMaker(&PsmMakeDictionary); }

}  // namespace nx
