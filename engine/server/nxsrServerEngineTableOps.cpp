// Table operations of a folder: create, delete, rename, empty, exists,
// dictionary and names on the folder's files and open-table list.
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsrFileManagement.h"
#include "nxsrFileSystem.h"
#include "nxsrServerEngine.h"

namespace nx {

namespace {

// A separator or a control byte would name a file outside the folder.
// Names in a folder match without regard to case.
bool IsFile(const std::string& path) {
  // The stat is made on the resolved name, not on the path as given. A failed resolve or stat
  // counts as "no file", and a directory that happens to carry a table's file name does not pass
  // either.
  InxFileSystem& fs = nxFileSystem();
  std::string resolved;
  TnxFileStat stat;
  return nxResolveFileName(fs, path, resolved) == 0 && fs.Stat(resolved, stat) == 0 &&
         stat.IsRegular();
}

bool HasUnsafeByte(std::string_view s) noexcept {
  // The bytes are read as unsigned char. Where char is signed, a byte of 0x80 or above would be
  // negative and fall under the 0x20 test, so names with UTF-8 letters would be refused.
  for (const unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return true;
  return false;
}

// The storage's answers for a table whose header or dictionary is damaged.
bool IsDamageCode(TnxResult code) noexcept {
  // TableDelete asks this when a dictionary cannot be loaded, and a listed code lets it delete the
  // main file without one. Adding a code here widens what can be deleted that way, so password and
  // memory errors must stay in the default branch.
  switch (code) {
    case DBIERR_READERR:
    case DBIERR_CANNOTOPENFILE:
    case DBIERR_HEADERCORRUPT:
    case DBIERR_FILECORRUPT:
    case DBIERR_INVALIDFILEEXTN:
    case nxeNotAStreamBlock:
    case nxeIncompatibleStream:
    case nxeUnknownSubEngine:
      return true;
    default:
      return false;
  }
}

}  // namespace

TnxResult nxRootTableNotFound(std::string_view name) {
  return EnxBaseException::ReturnThreadError(
      DBIERR_NOSUCHTABLE,
      std::string(nxOriginMarker) + " Root table \"" + std::string(name) + "\" not found");
}

// Asks CanClose with one extra use counted for the length of the call; the count is back at its
// old value on return. The table is not freed here: the folder methods do that with
// nxFreeServerObject after a true answer.
bool TnxServerRootTable::CanCloseNow(bool force) {
  ++UseCount;
  const bool agreed = CanClose(force, true, 1);
  --UseCount;
  return agreed;
}

std::string nxTableFileName(std::string_view folder, std::string_view name,
                            std::string_view extension) {
  // The extension is checked like the name because it can come from a table's dictionary as well
  // as from the engine. The error is thrown, and the folder's table operations turn it into a
  // result code in their catch blocks.
  if (name.empty() || HasUnsafeByte(name) || HasUnsafeByte(extension))
    throw EnxServerEngineException::CreateByCode(DBIERR_INVALIDTABLENAME);
  std::string fileName(name);
  fileName += '.';
  fileName += extension;
  return nxBuildFilePath(folder, fileName);
}

std::string TnxServerFolder::TableFileName(std::string_view name,
                                           std::string_view extension) const {
  return nxTableFileName(FPath, name, extension);
}

namespace {

// Name without a trailing "." + the table extension (any case).
std::string WithoutTableExtension(std::string_view name, const std::string& extension) {
  // With the extension "dat", n is 4: "Orders.DAT" has its dot at position 6 and becomes "Orders".
  // The strict size test leaves a bare ".dat" as it is, so a name is never cut down to nothing.
  const size_t n = extension.size() + 1;
  if (name.size() > n && name[name.size() - n] == '.' &&
      nxSameFileName(name.substr(name.size() - extension.size()), extension))
    return std::string(name.substr(0, name.size() - n));
  return std::string(name);
}

}  // namespace

// Returns 0 for an existing table, so callers compare with 0. The open-table list decides first: a
// listed table of another kind is "not found" without a look at the disk. The padlock must be
// re-entrant, since TableCreate, TableRename and UniqueTableName call this while they hold it.
TnxResult TnxServerFolder::TableExists(std::string_view name) {
  try {
    const std::string base = WithoutTableExtension(name, FEngine.TableExtension());
    std::lock_guard lock(FTablePadlock);
    if (TnxServerRootTable* table = FindTable(base))
      return table->TableKind() == nxtkFile || table->TableKind() == nxtkInMemory
                 ? 0
                 : DBIERR_OBJNOTFOUND;
    // These cases end before the disk is asked. An invalid file name counts as a table that does
    // not exist, whereas LoadDictionary answers it with DBIERR_INVALIDTABLENAME.
    if (FInMem || nxIsInMemoryTableName(base) || nxIsGlobalTempTableName(base) ||
        !nxIsValidFileName(base))
      return DBIERR_OBJNOTFOUND;
    return IsFile(TableFileName(base, FEngine.TableExtension())) ? 0 : DBIERR_OBJNOTFOUND;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

// Takes the dictionary from the open table if the list has one, otherwise opens the file for
// reading just long enough to get it. The password pointer may be null, as TableDelete and
// TableRename pass it.
TnxResult TnxServerFolder::LoadDictionary(const std::string& name, const TStringList* passwords,
                                          TnxDataDictionary& dictionary, std::string* password) {
  try {
    std::lock_guard lock(FTablePadlock);
    if (TnxServerRootTable* table = FindTable(name)) {
      dictionary.Assign(&table->Dictionary());
      if (password) *password = table->GetPassword();
      return 0;
    }
    if (FInMem) return nxRootTableNotFound(name);
    if (!nxIsValidFileName(name)) return DBIERR_INVALIDTABLENAME;
    // Tested before the open so that a missing file gives "not found" and not an open error.
    // TableDelete depends on the difference: DBIERR_CANNOTOPENFILE counts as damage there, a
    // missing table does not.
    if (!IsFile(TableFileName(name, FEngine.TableExtension()))) return nxRootTableNotFound(name);
    TnxServerRootTable* table = nullptr;
    const TnxResult code =
        OpenRootTable(name, passwords, nxamRead, nxsmShareRead, table);
    if (code != 0) return code;
    // The table opened above is this call's to free, on success and on an exception alike. The
    // dictionary and password have to be taken before that.
    try {
      dictionary.Assign(&table->Dictionary());
      if (password) *password = table->GetPassword();
    } catch (...) {
      nxFreeServerObject(table);
      throw;
    }
    nxFreeServerObject(table);
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

TnxResult TnxServerFolder::TableCreate(bool overwrite, const std::string& tableName,
                                       std::string_view password,
                                       const TnxDataDictionary& dictionary, uint8_t tableKind) {
  try {
    // Extenders get the address of this local copy, so one that writes through it changes the kind
    // used for the name check and the create below. The caller's argument stays as it was.
    uint8_t kind = tableKind;
    const TnxExtenderArg args[] = {overwrite, std::string_view(tableName),
                                   static_cast<TnxObject*>(const_cast<TnxDataDictionary*>(&dictionary)),
                                   static_cast<void*>(&kind)};
    // A non-zero answer to the "before" notification ends the call with nothing touched. The
    // answer to the "after" notification at the end is ignored, since the table exists by then.
    if (const TnxResult veto = NotifyExtenders(nxeaTableCreate, true, TnxExtenderArgs(args)))
      return veto;
    if (FReadOnly) return DBIERR_READONLYDB;
    {
      std::lock_guard lock(FTablePadlock);
      // An open table of this name has to leave the list first; otherwise TableExists would find
      // it there and the new table would meet the old one.
      if (TnxServerRootTable* open = FindTable(tableName)) {
        if (!open->CanCloseNow(true)) return DBIERR_TABLEOPEN;
        nxFreeServerObject(open);
      }
      if (tableName.empty() || (kind == nxtkFile && !nxIsValidFileName(tableName)))
        return DBIERR_INVALIDTABLENAME;
      if (TableExists(tableName) == 0) {
        if (!overwrite) return DBIERR_TABLEEXISTS;
        TStringList candidates;
        candidates.Add(password);
        // The new table's password is the one candidate for opening the old table. TableDelete
        // sends its own notifications, so an extender can stop an overwrite there too; whatever
        // the reason, a failed delete is reported as DBIERR_TABLEREADONLY.
        if (TableDelete(tableName, &candidates) != 0) return DBIERR_TABLEREADONLY;
      }
      TnxServerRootTable* table = nullptr;
      const TnxResult code = CreateRootTable(&tableName, password, dictionary, kind, table);
      if (code != 0) return code;
      // A new file table is closed at once; an in-memory one lives in the
      // list.
      if (table->CanClose(false, false, 0)) nxFreeServerObject(table);
    }
    // Sent after the block, so this call no longer holds the padlock. When TableEmpty is the
    // caller, its own hold on the padlock is still in place.
    NotifyExtenders(nxeaTableCreate, false, TnxExtenderArgs(args));
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

TnxResult TnxServerFolder::TableDelete(const std::string& tableName,
                                       const TStringList* passwords) {
  try {
    const TnxExtenderArg args[] = {std::string_view(tableName)};
    if (const TnxResult veto = NotifyExtenders(nxeaTableDelete, true, TnxExtenderArgs(args)))
      return veto;
    if (FReadOnly) return DBIERR_READONLYDB;
    if (tableName.empty()) return DBIERR_INVALIDTABLENAME;
    {
      std::lock_guard lock(FTablePadlock);
      auto dictionary = TnxServerDataDict::Create();
      // Stays 0 when the table was open, because its dictionary is then assigned directly; only
      // the LoadDictionary branch can change it.
      TnxResult loaded = 0;
      if (TnxServerRootTable* open = FindTable(tableName)) {
        if (!open->CanCloseNow(true)) return DBIERR_TABLEOPEN;
        // The kind and the dictionary are read before the free, as the table is gone afterwards.
        // An in-memory table has no files, so freeing it is the whole deletion.
        const bool inMemory = open->TableKind() != nxtkFile;
        if (!inMemory) dictionary->Assign(&open->Dictionary());
        nxFreeServerObject(open);
        if (inMemory) return 0;
      } else {
        loaded = LoadDictionary(tableName, passwords, *dictionary, nullptr);
      }
      const std::string& extension = FEngine.TableExtension();
      if (loaded == 0) {
        // Names come from a dictionary already checked by the open.
        const TnxFilesDescriptor& files = dictionary->FilesDescriptor();
        // File 0 is the main file and takes the engine's extension; the others take theirs from
        // the dictionary. With "dat" and dictionary files 1 and 2 named "idx" and "blb", table
        // Orders loses Orders.dat, Orders.idx and Orders.blb.
        for (int32_t i = 0; i < files.FileCount(); ++i)
          nxDeleteFile(TableFileName(tableName, i == 0 ? extension : files.File(i).Extension()));
      } else if (IsDamageCode(loaded)) {
        // Only a damaged table loses its main file without its dictionary:
        // a wrong password or a lack of memory deletes nothing.
        nxDeleteFile(TableFileName(tableName, extension));
      } else {
        return loaded;
      }
    }
    NotifyExtenders(nxeaTableDelete, false, TnxExtenderArgs(args));
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

// Empties by re-creation: the dictionary, password and kind are saved, the table is closed if
// open, and TableCreate overwrites it with an empty one. Extenders therefore also see the create
// notifications, and for a file table the delete ones.
TnxResult TnxServerFolder::TableEmpty(const std::string& tableName,
                                      const TStringList* passwords) {
  try {
    const TnxExtenderArg args[] = {std::string_view(tableName)};
    if (const TnxResult veto = NotifyExtenders(nxeaTableEmpty, true, TnxExtenderArgs(args)))
      return veto;
    if (FReadOnly) return DBIERR_READONLYDB;
    if (tableName.empty()) return DBIERR_INVALIDTABLENAME;
    {
      std::lock_guard lock(FTablePadlock);
      auto dictionary = TnxServerDataDict::Create();
      std::string password;
      uint8_t kind = nxtkFile;
      if (TnxServerRootTable* open = FindTable(tableName)) {
        // The forced close is asked for before anything is saved or removed, so a refusal leaves
        // the table as it was.
        if (!open->CanCloseNow(true)) return DBIERR_TABLEOPEN;
        dictionary->Assign(&open->Dictionary());
        password = open->GetPassword();
        // Without the saved kind an in-memory table would come back as a file table, the default
        // set above.
        kind = open->TableKind();
        nxFreeServerObject(open);
      } else if (const TnxResult code =
                     LoadDictionary(tableName, passwords, *dictionary, &password)) {
        return code;
      }
      const TnxResult code = TableCreate(true, tableName, password, *dictionary, kind);
      // Wiped before the code is looked at, so a failed create passes through here as well.
      nxWipeString(password);
      if (code != 0) return code;
    }
    NotifyExtenders(nxeaTableEmpty, false, TnxExtenderArgs(args));
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

// Renames a table's files one by one and undoes the finished ones if a later one fails. Unlike
// delete and empty, it asks open tables to close without force, and it never overwrites an
// existing target.
TnxResult TnxServerFolder::TableRename(const std::string& oldName, const std::string& newName,
                                       const TStringList* passwords) {
  try {
    const TnxExtenderArg args[] = {std::string_view(oldName), std::string_view(newName)};
    if (const TnxResult veto = NotifyExtenders(nxeaTableRename, true, TnxExtenderArgs(args)))
      return veto;
    if (FReadOnly) return DBIERR_READONLYDB;
    {
      std::lock_guard lock(FTablePadlock);
      // An open target that agrees to close is freed first; TableExists then decides by what is
      // left on disk.
      if (TnxServerRootTable* target = FindTable(newName)) {
        if (!target->CanCloseNow(false)) return DBIERR_TABLEEXISTS;
        nxFreeServerObject(target);
      }
      if (TableExists(newName) == 0) return DBIERR_TABLEEXISTS;
      auto dictionary = TnxServerDataDict::Create();
      if (TnxServerRootTable* open = FindTable(oldName)) {
        // An in-memory table has no files to move, so a new name in the folder is enough. The file
        // name check further down therefore does not apply to it.
        if (open->TableKind() != nxtkFile) {
          open->RenameInFolder(newName);
          return 0;
        }
        if (!open->CanCloseNow(false)) return DBIERR_TABLEOPEN;
        dictionary->Assign(&open->Dictionary());
        nxFreeServerObject(open);
      } else if (const TnxResult code = LoadDictionary(oldName, passwords, *dictionary, nullptr)) {
        return code;
      }
      if (!nxIsValidFileName(newName)) return DBIERR_INVALIDTABLENAME;
      const std::string& extension = FEngine.TableExtension();
      // Both names may come with the extension. Without this step "Orders.dat" would be looked for
      // as "Orders.dat.dat".
      const std::string from = WithoutTableExtension(oldName, extension);
      const std::string to = WithoutTableExtension(newName, extension);
      const TnxFilesDescriptor& files = dictionary->FilesDescriptor();
      // Holds the old and new path of the files already renamed, in order. A pair goes in after
      // its rename has succeeded, so the undo never touches the file that failed.
      std::vector<std::pair<std::string, std::string>> renamed;
      for (int32_t i = 0; i < files.FileCount(); ++i) {
        const std::string& ext = i == 0 ? extension : files.File(i).Extension();
        std::pair<std::string, std::string> names{TableFileName(from, ext),
                                                  TableFileName(to, ext)};
        try {
          nxRenameFile(names.first, names.second);
        } catch (...) {
          // Every file goes back under the old name, the last first.
          for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
            // A failed step back is swallowed so that the remaining files still get their turn and
            // the first error is the one rethrown. If file 2 of three fails, file 1 goes back
            // first, then file 0.
            try {
              nxRenameFile(it->second, it->first);
            } catch (...) {
            }
          }
          throw;
        }
        renamed.push_back(std::move(names));
      }
    }
    NotifyExtenders(nxeaTableRename, false, TnxExtenderArgs(args));
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

TnxResult TnxServerFolder::GetTableNames(TStringList& strings) {
  strings.Clear();
  try {
    // Open tables go in first, and emplace keeps an entry that is already there. A table both open
    // and on disk is thus listed once, with its object.
    std::map<std::string, TnxServerRootTable*, TnxTableNameLess> names;
    std::lock_guard lock(FTablePadlock);
    if (FTables)
      for (const auto& [name, table] : FTables->Tables) names.emplace(name, table);
    if (!FInMem) {
      const std::string& extension = FEngine.TableExtension();
      std::vector<std::string> files;
      nxFileSystem().ListFolder(FPath, files);
      for (const std::string& file : files) {
        const std::string base = WithoutTableExtension(file, extension);
        // A base as long as the file name means no table extension was cut off, so the file is not
        // a table's main file.
        if (base.size() != file.size() && !base.empty() && IsFile(nxBuildFilePath(FPath, file)))
          names.emplace(base, nullptr);
      }
    }
    // Other kinds are dropped here and not earlier: while in the map they hold their name, so a
    // file of the same name is not listed as a closed table. Closed tables are added with a null
    // object.
    for (const auto& [name, table] : names)
      if (!table || table->TableKind() == nxtkFile || table->TableKind() == nxtkInMemory)
        strings.AddObject(name, table);
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

// Tries the base itself, then numbers from 1: if "Temp" and "Temp1" exist, the answer is "Temp2".
// Nothing is created, so the name is not reserved for the caller.
TnxResult TnxServerFolder::UniqueTableName(const std::string& base, std::string& name) {
  try {
    std::lock_guard lock(FTablePadlock);
    name = base;
    for (int64_t n = 1; TableExists(name) == 0; ++n) name = base + std::to_string(n);
    return 0;
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(&FEngine);
  }
}

}  // namespace nx
