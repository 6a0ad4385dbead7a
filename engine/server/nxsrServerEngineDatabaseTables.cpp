// A database's table operations: its open mode, its temporary ("##")
// tables and its extenders, around the folder's workers.
#include "nxllBdeStrings.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

// ------------------------------------------------------------ table mapper

TnxTableMapper::~TnxTableMapper() { FreeTables(); }

// Most databases map no table: no key is made to find none.
bool TnxTableMapper::Contains(std::string_view name) {
  std::lock_guard lock(Padlock);
  return !Tables.empty() && Tables.find(std::string(name)) != Tables.end();
}

// Callers such as FindTable already hold Padlock, so it has to be a lock the same thread can take
// twice. The mapper keeps ownership of the table, and the pointer is good only while nobody can
// remove the entry.
TnxServerRootTable* TnxTableMapper::Find(std::string_view name) {
  std::lock_guard lock(Padlock);
  if (Tables.empty()) return nullptr;
  auto it = Tables.find(std::string(name));
  return it == Tables.end() ? nullptr : it->second;
}

// Takes one entry out per round under the padlock and frees it after letting the padlock go. A
// lookup therefore never finds a table that is being freed, and the freeing itself runs without
// the lock. The loop ends when a round finds the map empty.
void TnxTableMapper::FreeTables() noexcept {
  for (;;) {
    TnxServerRootTable* table;
    {
      std::lock_guard lock(Padlock);
      if (Tables.empty()) return;
      auto last = std::prev(Tables.end());
      table = last->second;
      Tables.erase(last);
    }
    nxFreeServerObject(table);
  }
}

namespace {

// The root part of "Root:Child:...", and the rest.
std::pair<std::string, std::string> SplitTableName(const std::string& name) {
  // Only the first colon splits: "Orders:Lines:Parts" gives "Orders" and "Lines:Parts". Without a
  // colon the rest is empty, which the callers take to mean the root table itself.
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return {name, std::string()};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

}  // namespace

// ------------------------------------------------------------------ lookup

TnxResult TnxServerDatabase::FindTable(TnxServerBaseTable*& table, const std::string& tableName,
                                       std::string_view password) {
  table = nullptr;
  TnxPasswordList passwords;
  FServerSession.GetPasswords(password, passwords);
  const auto [rootName, childPath] = SplitTableName(tableName);
  // The folder's table padlock comes first and the mapper's second. The other methods here that
  // take both keep this order, since two threads taking them in opposite orders could block each
  // other for good.
  std::lock_guard tableLock(FFolder.TablePadlock());
  std::lock_guard mapperLock(FMapper->Padlock);
  // The mapper is asked first, so a temporary table hides a folder table of the same name.
  TnxServerRootTable* root = FMapper->Find(rootName);
  if (!root) root = FFolder.FindTable(rootName);
  if (root) {
    // A table that is already open may have been opened by someone else, so this caller's
    // passwords are tested now. For a table opened below, OpenRootTable receives them.
    if (const TnxResult code = root->VerifyPasswords(&passwords)) return code;
  } else {
    // An in-memory folder has no file to open, so a table that is not in its list does not exist.
    if (FFolder.InMem() || FFolder.TableExists(rootName) != 0) return nxRootTableNotFound(rootName);
    TnxResult code = 0;
    if (FFolder.ReadOnly()) {
      code = FFolder.OpenRootTable(rootName, &passwords, nxamRead, nxsmShareRead, root);
    } else {
      // A writable folder first tries to hold the file for itself with write access. A table that
      // ends up with read access through the second attempt is refused to writable cursors later,
      // in DoTableOpen.
      code = FFolder.OpenRootTable(rootName, &passwords, nxamReadWrite, nxsmExclusive, root);
      // A file another process holds, or one read-only on disk, is read
      // then.
      if (code == DBIERR_NOSUCHTABLE)
        code =
            FFolder.OpenRootTable(rootName, &passwords, nxamRead, nxsmShareRead, root);
    }
    // Still not found after the attempts above: the answer names the root table. Other codes, such
    // as a password error, go back unchanged.
    if (code == DBIERR_NOSUCHTABLE) return nxRootTableNotFound(rootName);
    if (code != 0) return code;
  }
  if (childPath.empty()) {
    table = root;
    return 0;
  }
  // The child part is followed down from the root, one name after the other, starting behind the
  // first colon.
  return root->ResolvePath(childPath, table);
}

// ----------------------------------------------------------------- workers

TnxResult TnxServerDatabase::DoTableCreate(bool overwrite, const std::string& tableName,
                                           std::string_view password,
                                           const TnxDataDictionary& dictionary,
                                           uint8_t tableKind) {
  if (FOpenMode == nxomReadOnly) return DBIERR_READONLYDB;
  uint8_t kind = tableKind;
  // The folder is tested before the name, so "##T" in an in-memory folder becomes an in-memory
  // table and not a database temporary one. When neither test applies, the kind stays nxtkFromName
  // and goes to the folder like that.
  if (kind == nxtkFromName) {
    if (FFolder.InMem() || nxIsInMemoryTableName(tableName))
      kind = nxtkInMemory;
    else if (nxIsGlobalTempTableName(tableName))
      kind = nxtkDatabaseTemporary;
  }
  // The kind is passed by address, so an extender can change it before the code below acts on it.
  const TnxExtenderArg args[] = {
      overwrite, std::string_view(tableName),
      static_cast<TnxObject*>(const_cast<TnxDataDictionary*>(&dictionary)),
      static_cast<void*>(&kind)};
  if (const TnxResult veto = NotifyExtenders(nxeaTableCreate, true, TnxExtenderArgs(args)))
    return veto;
  TnxResult result = 0;
  {
    std::lock_guard tableLock(FFolder.TablePadlock());
    std::lock_guard mapperLock(FMapper->Padlock);
    auto mapped = FMapper->Tables.find(tableName);
    // This covers the mapper's tables only; for the folder's own, TableCreate gets the overwrite
    // flag and decides.
    if (mapped != FMapper->Tables.end() && !overwrite) return DBIERR_TABLEEXISTS;
    if (kind == nxtkDatabaseTemporary) {
      TnxServerRootTable* table = nullptr;
      // Created without a name and named afterwards. The new table is made before the old one is
      // touched, so a failed creation leaves the old one in place.
      result = FFolder.CreateRootTable(nullptr, password, dictionary, kind, table);
      if (result != 0) return result;
      table->SetName(tableName);
      if (mapped == FMapper->Tables.end()) {
        FMapper->Tables.emplace(tableName, table);
      } else {
        // The old table is still in use: the new one is thrown away and the map stays as it was.
        if (!mapped->second->CanCloseNow(true)) {
          nxFreeServerObject(table);
          return DBIERR_TABLEOPEN;
        }
        // The entry points to the new table before the old one is freed, so the map holds no
        // dangling pointer at any moment.
        nxFreeServerObject(std::exchange(mapped->second, table));
      }
    } else {
      // Reached only with overwrite. The mapped table has to go because FindTable asks the mapper
      // first, and it would hide the new folder table of the same name.
      if (mapped != FMapper->Tables.end()) {
        if (!mapped->second->CanCloseNow(true)) return DBIERR_TABLEOPEN;
        nxFreeServerObject(mapped->second);
        FMapper->Tables.erase(mapped);
      }
      result = FFolder.TableCreate(overwrite, tableName, password, dictionary, kind);
    }
  }
  // Sent after both padlocks are released, and only when the table was really made.
  if (result == 0) NotifyExtenders(nxeaTableCreate, false, TnxExtenderArgs(args));
  return result;
}

// The frame shared by deleting and emptying. mappedWork runs with both padlocks held, on a table
// whose password was accepted and which can close now. folderWork gets the password list instead
// and leaves those tests to the folder.
TnxResult TnxServerDatabase::MappedOrFolderWork(uint8_t action, const std::string& tableName,
                                               std::string_view password,
                                               const TMappedWork& mappedWork,
                                               const TFolderWork& folderWork) {
  if (FOpenMode == nxomReadOnly) return DBIERR_READONLYDB;
  const TnxExtenderArg args[] = {std::string_view(tableName)};
  if (const TnxResult veto = NotifyExtenders(action, true, TnxExtenderArgs(args))) return veto;
  TnxPasswordList passwords;
  FServerSession.GetPasswords(password, passwords);
  TnxResult result = 0;
  {
    std::lock_guard tableLock(FFolder.TablePadlock());
    std::lock_guard mapperLock(FMapper->Padlock);
    // The iterator stays good for mappedWork because the mapper's padlock is held from here until
    // the work is done.
    auto mapped = FMapper->Tables.find(tableName);
    if (mapped != FMapper->Tables.end()) {
      TnxServerRootTable* table = mapped->second;
      if (const TnxResult code = table->VerifyPasswords(&passwords)) return code;
      // A table with cursors that cannot be closed now is left alone, and the extenders get no
      // second notification.
      if (!table->CanCloseNow(true)) return DBIERR_TABLEOPEN;
      result = mappedWork(mapped);
    } else {
      result = folderWork(passwords);
    }
  }
  if (result == 0) NotifyExtenders(action, false, TnxExtenderArgs(args));
  return result;
}

TnxResult TnxServerDatabase::DoTableDelete(const std::string& tableName,
                                           std::string_view password) {
  return MappedOrFolderWork(
      nxeaTableDelete, tableName, password,
      [&](TnxTableMapper::TIterator mapped) {
        nxFreeServerObject(mapped->second);
        FMapper->Tables.erase(mapped);
        return TnxResult{0};
      },
      [&](const TStringList& passwords) { return FFolder.TableDelete(tableName, &passwords); });
}

TnxResult TnxServerDatabase::DoTableEmpty(const std::string& tableName,
                                          std::string_view password) {
  return MappedOrFolderWork(
      nxeaTableEmpty, tableName, password,
      [&](TnxTableMapper::TIterator mapped) {
        // Emptying a temporary table means replacing it: a new table with the same dictionary,
        // password and kind takes its place in the map. The old one must live until then, since
        // its dictionary is read for the new one.
        TnxServerRootTable* old = mapped->second;
        std::string used = old->GetPassword();
        TnxServerRootTable* table = nullptr;
        const TnxResult code =
            FFolder.CreateRootTable(nullptr, used, old->Dictionary(), old->TableKind(), table);
        // The password copy is wiped before the result is looked at, so it is cleared on failure
        // too.
        nxWipeString(used);
        // The old table and its records are still in the map at this point, so a failure changes
        // nothing.
        if (code != 0) return code;
        table->SetName(mapped->first);
        mapped->second = table;
        nxFreeServerObject(old);
        return TnxResult{0};
      },
      [&](const TStringList& passwords) { return FFolder.TableEmpty(tableName, &passwords); });
}

// Answers 0 for an existing table and DBIERR_OBJNOTFOUND for a missing one. A root table is looked
// up without its password; for a child path the root has to be opened, and then the password
// counts.
TnxResult TnxServerDatabase::DoTableExists(const std::string& tableName,
                                           std::string_view password) {
  std::lock_guard tableLock(FFolder.TablePadlock());
  std::lock_guard mapperLock(FMapper->Padlock);
  const auto [rootName, childPath] = SplitTableName(tableName);
  const TnxResult rootCode =
      FMapper->Tables.count(rootName) != 0 ? 0 : FFolder.TableExists(rootName);
  if (rootCode != 0 || childPath.empty()) return rootCode;
  TnxServerBaseTable* table = nullptr;
  const TnxResult code = FindTable(table, tableName, password);
  // FindTable may have opened the root just for this question. With the option set it is closed
  // again, unless the mapper owns it or something still uses it.
  if (table && FServerSession.Engine().HasOption(seoCloseInactiveTables)) {
    TnxServerRootTable& root = table->RootTable();
    if (!FMapper->Find(root.GetName()) && root.CanClose(false, false, 0))
      nxFreeServerObject(&root);
  }
  // TableExists reads DBIERR_OBJNOTFOUND as a plain "no", so a missing child has to be reported
  // with that code or it would look like a failure.
  return code == DBIERR_NOSUCHTABLE ? DBIERR_OBJNOTFOUND : code;
}

TnxResult TnxServerDatabase::DoGetDataDictionary(const std::string& tableName,
                                                 std::string_view password,
                                                 TnxDataDictionary& dictionary) {
  // The extenders get the caller's dictionary object itself: not yet filled in the first
  // notification, filled in the second.
  const TnxExtenderArg args[] = {std::string_view(tableName), static_cast<TnxObject*>(&dictionary)};
  if (const TnxResult veto = NotifyExtenders(nxeaDataDictionary, true, TnxExtenderArgs(args)))
    return veto;
  TnxPasswordList passwords;
  FServerSession.GetPasswords(password, passwords);
  TnxResult result = 0;
  {
    std::lock_guard tableLock(FFolder.TablePadlock());
    std::lock_guard mapperLock(FMapper->Padlock);
    if (TnxServerRootTable* mapped = FMapper->Find(tableName)) {
      if (const TnxResult code = mapped->VerifyPasswords(&passwords)) return code;
      // A temporary table's layout is copied from the open table, after the same password test a
      // folder table would face.
      dictionary.Assign(&mapped->Dictionary());
    } else {
      result = FFolder.LoadDictionary(tableName, &passwords, dictionary, nullptr);
    }
  }
  if (result == 0) NotifyExtenders(nxeaDataDictionary, false, TnxExtenderArgs(args));
  return result;
}

// Each name carries its open table as the object, or null for a closed one. These pointers are
// borrowed, so a caller that uses them must hold the padlocks, as ForEachTableDictionary does.
TnxResult TnxServerDatabase::DoGetTableNames(TStringList& strings) {
  strings.Clear();
  const TnxExtenderArg args[] = {static_cast<void*>(&strings)};
  if (const TnxResult veto = NotifyExtenders(nxeaTableNames, true, TnxExtenderArgs(args)))
    return veto;
  // The map sorts the names by the table name rule and drops duplicates. emplace keeps the first
  // entry, so for a name found on both sides the folder's object stays.
  std::map<std::string, void*, TnxTableNameLess> names;
  TStringList folderNames;
  const TnxResult result = FFolder.GetTableNames(folderNames);
  for (int32_t i = 0; i < folderNames.Count(); ++i)
    names.emplace(folderNames[i], folderNames.Objects(i));
  {
    std::lock_guard mapperLock(FMapper->Padlock);
    for (const auto& [name, table] : FMapper->Tables) names.emplace(name, table);
  }
  for (const auto& [name, table] : names) strings.AddObject(name, table);
  if (result == 0) NotifyExtenders(nxeaTableNames, false, TnxExtenderArgs(args));
  return result;
}

TnxResult TnxServerDatabase::DoTableRename(const std::string& oldName, const std::string& newName,
                                           std::string_view password) {
  if (FOpenMode == nxomReadOnly) return DBIERR_READONLYDB;
  TnxPasswordList passwords;
  FServerSession.GetPasswords(password, passwords);
  {
    std::lock_guard tableLock(FFolder.TablePadlock());
    std::lock_guard mapperLock(FMapper->Padlock);
    auto mapped = FMapper->Tables.find(oldName);
    if (mapped != FMapper->Tables.end()) {
      // The new name must be free in the mapper and in the folder; TableExists answers 0 when the
      // table is there.
      if (FMapper->Tables.count(newName) != 0 || FFolder.TableExists(newName) == 0)
        return DBIERR_TABLEEXISTS;
      TnxServerRootTable* table = mapped->second;
      if (const TnxResult code = table->VerifyPasswords(&passwords)) return code;
      // The name is the map's key, so the entry is taken out and put back under the new one. The
      // table itself is not rebuilt and cursors on it keep their pointer.
      FMapper->Tables.erase(mapped);
      table->SetName(newName);
      FMapper->Tables.emplace(newName, table);
      return 0;
    }
  }
  const TnxExtenderArg args[] = {std::string_view(oldName), std::string_view(newName)};
  if (const TnxResult veto = NotifyExtenders(nxeaTableRename, true, TnxExtenderArgs(args)))
    return veto;
  // Only folder tables get this far. The padlocks taken above are already released, and the
  // passwords are handed on for the folder to test.
  const TnxResult result = FFolder.TableRename(oldName, newName, &passwords);
  if (result == 0) NotifyExtenders(nxeaTableRename, false, TnxExtenderArgs(args));
  return result;
}

// Calls the callback for each table in name order until it answers 1. The result is the last
// answer given, or 0 when there are no tables.
uint8_t TnxServerDatabase::ForEachTableDictionary(void* item,
                                                  const TDictionaryCallback& callback) {
  // Held for the whole walk: the names carry raw table pointers, and a table closed in between
  // would leave one dangling.
  std::lock_guard tableLock(FFolder.TablePadlock());
  std::lock_guard mapperLock(FMapper->Padlock);
  TStringList names;
  if (const TnxResult code = DoGetTableNames(names)) RaiseCode(code);
  uint8_t answer = 0;
  for (int32_t i = 0; i < names.Count(); ++i) {
    if (auto* table = static_cast<TnxServerRootTable*>(names.Objects(i))) {
      answer = callback(table->Dictionary(), item);
    } else {
      auto dictionary = TnxServerDataDict::Create();
      // A closed table's dictionary is loaded with an empty password argument. A table that fails
      // to load raises, which ends the walk for the remaining ones too.
      if (const TnxResult code = DoGetDataDictionary(names[i], {}, *dictionary)) RaiseCode(code);
      answer = callback(*dictionary, item);
    }
    if (answer == 1) break;
  }
  return answer;
}

// ------------------------------------------------------ public operations

TnxResult TnxServerDatabase::TableCreate(bool overwrite, std::string_view tableName,
                                         std::string_view password,
                                         const TnxDataDictionary& dictionary, uint8_t tableKind,
                                         bool) {
  // nxeaNone here and in the other plain wrappers: the workers notify the extenders themselves, so
  // naming the action to Guard as well would announce it twice.
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    return DoTableCreate(overwrite, std::string(tableName), password, dictionary, tableKind);
  });
}

TnxResult TnxServerDatabase::TableDelete(std::string_view tableName, std::string_view password) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs,
               [&] { return DoTableDelete(std::string(tableName), password); });
}

TnxResult TnxServerDatabase::TableEmpty(std::string_view tableName, std::string_view password) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs,
               [&] { return DoTableEmpty(std::string(tableName), password); });
}

TnxResult TnxServerDatabase::TableRename(std::string_view oldName, std::string_view newName,
                                         std::string_view password) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    return DoTableRename(std::string(oldName), std::string(newName), password);
  });
}

TnxResult TnxServerDatabase::TableExists(std::string_view tableName, std::string_view password,
                                         bool& exists, bool) {
  // Set before Guard, so the caller reads false even when the body never runs.
  exists = false;
  const TnxExtenderArg args[] = {tableName};
  // DoTableExists sends no notification of its own, so here Guard gets the action and the notify
  // flag.
  return Guard(
      nxeaTableExists, nxgoLock | nxgoNotify,
      [&] { return std::array<TnxExtenderArg, 1>{args[0]}; },
      [&] {
        const TnxResult code = DoTableExists(std::string(tableName), password);
        exists = code == 0;
        // A missing table is a good answer, 0 with exists false. A wrong password, for one, comes
        // back as an error, also with exists false.
        return code == DBIERR_OBJNOTFOUND ? TnxResult{0} : code;
      });
}

TnxResult TnxServerDatabase::GetDataDictionary(std::string_view tableName,
                                               std::string_view password,
                                               TnxDataDictionary& dictionary) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs,
               [&] { return DoGetDataDictionary(std::string(tableName), password, dictionary); });
}

TnxResult TnxServerDatabase::GetTableNames(TStringList& strings) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoGetTableNames(strings); });
}

// Lists the tables changed since this database opened, judged by the mark Construct took. With a
// mark of 100, a table last changed at 100 is left out and one at 101 is listed.
TnxResult TnxServerDatabase::GetChangedTables(TStringList& strings) {
  strings.Clear();
  const TnxExtenderArg args[] = {static_cast<void*>(&strings)};
  return Guard(
      nxeaChangedTables, nxgoLock | nxgoNotify,
      [&] { return std::array<TnxExtenderArg, 1>{args[0]}; },
      [&] {
        // Without cursors yet, the tables open in the folder and this
        // database's temporary tables stand for the tables it has open.
        std::lock_guard tableLock(FFolder.TablePadlock());
        std::lock_guard mapperLock(FMapper->Padlock);
        TStringList names;
        if (const TnxResult code = FFolder.GetTableNames(names)) return code;
        // A closed table has a null object and is passed over.
        for (int32_t i = 0; i < names.Count(); ++i)
          if (auto* table = static_cast<TnxServerRootTable*>(names.Objects(i)))
            if (table->GetLastChangeLSN(nullptr) > FChangeBase) strings.Add(names[i]);
        for (const auto& [name, table] : FMapper->Tables)
          if (table->GetLastChangeLSN(nullptr) > FChangeBase) strings.Add(name);
        return TnxResult{0};
      });
}

// ------------------------------------------------------------ cursors

namespace {

// 10253 when a cursor of the request's kind may not join those open on
// the table.
TnxResult CheckCursorShare(TnxServerBaseTable& table, uint8_t openMode, uint8_t shareMode) {
  // Walks the open cursors; returning false from the callback ends the walk, and result stays 0
  // unless a rule set it.
  TnxResult result = 0;
  bool first = true;
  const bool writable = openMode != nxomReadOnly;
  table.ForEachCursor([&](TnxTableCursorLink& link) {
    auto* open = dynamic_cast<TnxServerTableCursor*>(&link);
    // Links that are not server cursors have no share mode to compare and do not count as the
    // first.
    if (!open) return true;
    const bool openWritable = open->OpenMode() != nxomReadOnly;
    // An exclusive cursor admitted by these rules was alone on the table, so testing the first one
    // is enough. An exclusive request fails as soon as it meets one server cursor.
    if ((first && open->ShareMode() == nxsmExclusive) || shareMode == nxsmExclusive) {
      result = DBIERR_NEEDEXCLACCESS;
      return false;
    }
    first = false;
    if (shareMode == nxsmSharedDenyWriters) {
      // Denying writers fails when a writer is already there. Two cursors that both deny writers
      // get along only if both are read-only.
      if (openWritable || (writable && open->ShareMode() == nxsmSharedDenyWriters)) {
        result = DBIERR_NEEDEXCLACCESS;
        return false;
      }
      return true;
    }
    if (writable) {
      // A shared writer may not join a cursor that was promised no writers. A shared reader skips
      // this part and is stopped only by an exclusive cursor.
      if (open->ShareMode() == nxsmSharedDenyWriters) {
        result = DBIERR_NEEDEXCLACCESS;
        return false;
      }
      // A writable shared cursor already passed every rule this one checks.
      if (openWritable) return false;
    }
    return true;
  });
  return result;
}

}  // namespace

// Finds the table, tests the share rules and links a new cursor to it. On failure the cursor stays
// null and the code is returned.
TnxResult TnxServerDatabase::DoTableOpen(TnxAbstractCursor*& cursor, const std::string& tableName,
                                         std::string_view password, uint8_t openMode,
                                         uint8_t shareMode, bool skipShareCheck,
                                         int32_t timeout) {
  cursor = nullptr;
  if (openMode == 1) openMode = nxomReadWrite;
  if (openMode != nxomReadOnly && FOpenMode == nxomReadOnly) return DBIERR_READONLYDB;
  // Held until the cursor is linked: a cursor leaving the table tests and
  // frees it under this padlock too.
  std::lock_guard tableLock(FFolder.TablePadlock());
  TnxServerBaseTable* table = nullptr;
  TnxResult result = FindTable(table, tableName, password);
  if (result == 0 && !skipShareCheck) {
    result = CheckCursorShare(*table, openMode, shareMode);
    if (result != 0) {
      // A refusal is not final yet. CanClose is called with its answer unused, and then the rules
      // are tested once more against the cursors still on the table.
      table->RootTable().CanClose(true, true, 0);
      result = CheckCursorShare(*table, openMode, shareMode);
    }
  }
  // The database may be writable while the file could be opened for reading only, as FindTable's
  // second attempt does. Such a table takes no writable cursor.
  if (result == 0 && openMode != nxomReadOnly && table->RootTable().Access() == nxamRead)
    result = DBIERR_TABLEREADONLY;
  if (result == 0) {
    try {
      // Newer clients keep BLOB changes pending until the record is posted;
      // private temporary tables have no other reader to hide them from.
      const bool cachedBlobs = FServerSession.GetClientVersion() >= nxOldClientVersionLimit &&
                               table->RootTable().TableKind() != nxtkPrivateTemporary;
      cursor = nxCreateServerObject<TnxServerTableCursor>(this, *table, cachedBlobs, shareMode,
                                                          openMode, timeout);
    } catch (...) {
      // Turned into a code instead of passed on, so the closing of an unused table below still
      // runs.
      result = HandleException();
    }
  }
  // The failed open may have been the only reason the table was opened. After a failed password
  // test table is null, and nothing is done.
  if (result != 0 && table && FServerSession.Engine().HasOption(seoCloseInactiveTables)) {
    TnxServerRootTable& root = table->RootTable();
    bool mapped;
    {
      std::lock_guard mapperLock(FMapper->Padlock);
      // The pointers are compared, not just the names. A table owned by the mapper must not be
      // freed here, or its map entry would dangle.
      mapped = FMapper->Find(root.GetName()) == &root;
    }
    if (!mapped && root.CanClose(false, false, 0)) nxFreeServerObject(&root);
  }
  return result;
}

TnxResult TnxServerDatabase::TableOpen(TnxAbstractCursor*& cursor, std::string_view tableName,
                                       std::string_view password, uint8_t openMode,
                                       uint8_t shareMode, int32_t timeout, bool) {
  cursor = nullptr;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    return DoTableOpen(cursor, std::string(tableName), password, openMode, shareMode, false,
                       timeout);
  });
}

}  // namespace nx
