// The database's long table operations: each opens a database of its own
// on the folder, the tables it needs, and hands them to a task.
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"

namespace nx {

namespace {

constexpr char kRestructureTarget[] = "_REST";

// Turns a code into an exception, so the steps of a setup can follow one another and a single
// handler can clean up after whichever failed.
void Check(TnxResult code) {
  if (code != 0) throw EnxBaseException::CreateByCode(code);
}

// What a long operation opened, freed again unless a task took it over.
struct TTaskParts {
  // Cursors go before the databases they were opened on. Whatever a task took over has been set to
  // null by then and is not freed here.
  ~TTaskParts() {
    nxFreeServerObject(Target);
    nxFreeServerObject(Source);
    // One database may serve both sides: it goes once.
    if (TargetDatabase != SourceDatabase) nxFreeServerObject(TargetDatabase);
    nxFreeServerObject(SourceDatabase);
  }
  // After a failure the created target goes (before its database).
  void DropTarget(std::string_view password) noexcept {
    // TargetName is set only after the creation succeeded. A creation refused because the name was
    // taken therefore leaves the older table alone.
    if (!TargetDatabase || TargetName.empty()) return;
    // The target's own exclusive cursor would keep the table open and make the delete fail.
    nxFreeServerObject(std::exchange(Target, nullptr));
    try {
      TargetDatabase->DoTableDelete(TargetName, password);
    } catch (...) {
      // This runs while another failure is being reported, and the function is noexcept: an error
      // of the delete must not get out.
      nxConvertCurrentException();
    }
  }
  TnxServerDatabase* SourceDatabase = nullptr;
  TnxServerDatabase* TargetDatabase = nullptr;
  TnxServerTableCursor* Source = nullptr;
  TnxServerTableCursor* Target = nullptr;
  std::string TargetName;
};

// A database of the task's own on Folder: the share rules left out, its own
// transaction context, this database's temporary tables.
TnxServerDatabase* OpenTaskDatabase(TnxServerDatabase& like, TnxServerFolder& folder) {
  TnxAbstractDatabase* database = nullptr;
  // With the share rules in force, a database opened exclusively would refuse the task's own one
  // on the same folder.
  Check(like.ServerSession().DoDatabaseOpen(database, like.AliasName(), nullptr, folder,
                                            like.OpenMode(), like.ShareMode(), true,
                                            like.Timeout()));
  auto* server = dynamic_cast<TnxServerDatabase*>(database);
  if (!server) {
    // Freed before Check throws, since nothing else holds it yet.
    nxFreeServerObject(database);
    Check(DBIERR_INVALIDHNDL);
  }
  // With the mapper shared, the task finds temporary tables by name, and they outlive the first
  // database for as long as the task's one holds the mapper.
  if (&folder == &like.Folder()) server->ShareTableMapper(like);
  return server;
}

// Throws on failure, so the result is never null. The cursor belongs to the caller, who puts it
// under a TTaskParts or frees it.
TnxServerTableCursor* OpenCursor(TnxServerDatabase& database, const std::string& name,
                                 std::string_view password, uint8_t openMode,
                                 uint8_t shareMode) {
  TnxAbstractCursor* cursor = nullptr;
  const TnxResult code = database.DoTableOpen(cursor, name, password, openMode, shareMode, false,
                                              database.Timeout());
  auto* table = dynamic_cast<TnxServerTableCursor*>(cursor);
  if (code == 0 && !table) {
    nxFreeServerObject(cursor);
    Check(DBIERR_INVALIDHNDL);
  }
  Check(code);
  return table;
}

// True for names such as "Orders:Lines". The operations that rebuild a whole root table refuse
// these.
bool HasChildPart(std::string_view name) noexcept {
  return name.find(':') != std::string_view::npos;
}

// Starts the task made by Make on a task thread; a failure frees it.
template <class TMake>
TnxResult StartTask(TnxAbstractTaskInfo*& taskInfo, TMake&& make) {
  // taskInfo is written only once the thread runs, so the caller never sees a task that did not
  // start.
  TnxServerTaskInfo* task = nullptr;
  if (const TnxResult code = make(task)) return code;
  try {
    task->StartThread();
  } catch (...) {
    // The code is taken first, because the task itself handles the exception and must still exist
    // for that.
    const TnxResult code = task->HandleException();
    nxFreeServerObject(task);
    return code;
  }
  taskInfo = task;
  return 0;
}

// A mapping of every field (and nested table) of matching name.
std::unique_ptr<TnxTableMapperDescriptor> MatchingNames(const TnxBaseTableDescriptor& source,
                                                       const TnxBaseTableDescriptor& target) {
  auto descriptor = std::make_unique<TnxTableMapperDescriptor>();
  descriptor->MapMatchingNames(source, target, dlaFail);
  return descriptor;
}

// The restructure's task: the source opened exclusively for reading, the
// target made as "_REST" (or "_REST1" ...) from Dictionary (nil: the
// source's own) and opened exclusively; Mapper nil maps matching names.
TnxResult MakeRestructure(TnxServerDatabase& database, const std::string& tableName,
                          std::string_view password, const TnxDataDictionary* dictionary,
                          const TnxTableMapperDescriptor* mapper, TnxServerTaskInfo*& taskInfo) {
  // Frees what is left in it on every way out, the early return for snapshots included.
  TTaskParts parts;
  // Declared outside the try, because the handler needs it to delete the target.
  std::string sourcePassword;
  try {
    TnxServerFolder& folder = database.Folder();
    parts.SourceDatabase = OpenTaskDatabase(database, folder);
    // Source and target lie in the same folder, so one database serves both.
    parts.TargetDatabase = parts.SourceDatabase;
    parts.Source =
        OpenCursor(*parts.SourceDatabase, tableName, password, nxomReadOnly, nxsmExclusive);
    TnxServerRootTable& source = parts.Source->RootTable();
    sourcePassword = source.GetPassword();
    // A snapshot still refers to the table in its present form, so the restructure is refused.
    // Nothing has been created yet that would have to be dropped.
    if (source.SnapshotCount.load() > 0) return DBIERR_TABLEOPEN;
    // This points into the source table, which parts.Source keeps open while the target is made.
    if (!dictionary) dictionary = &source.Dictionary();
    {
      // Held from choosing the name to creating the table, so no other thread can take the name in
      // between. DoTableCreate locks the same padlock again, so it must allow that.
      std::lock_guard lock(folder.TablePadlock());
      std::string targetName;
      Check(folder.UniqueTableName(kRestructureTarget, targetName));
      // The source's kind is passed on, so the rebuilt copy of a temporary or in-memory table is
      // of that kind too.
      Check(parts.SourceDatabase->DoTableCreate(false, targetName, sourcePassword, *dictionary,
                                                source.TableKind()));
      parts.TargetName = targetName;
    }
    parts.Target = OpenCursor(*parts.SourceDatabase, parts.TargetName, sourcePassword,
                              nxomReadWrite, nxsmExclusive);
    std::unique_ptr<TnxTableMapperDescriptor> matching;
    if (!mapper) {
      // matching owns the mapping until the end of the try block; mapper only points to it.
      matching = MatchingNames(source.Dictionary(), parts.Target->RootTable().Dictionary());
      mapper = matching.get();
    }
    // The cursors leave parts as they are handed over, so the container and parts do not both free
    // them.
    auto container = std::make_unique<TnxServerRestructureContainer>(
        std::exchange(parts.Source, nullptr), *mapper, std::exchange(parts.Target, nullptr));
    container->AdoptDatabase(std::exchange(parts.SourceDatabase, nullptr));
    // This pointed to the database just handed over. Left as it was, it would differ from the now
    // null SourceDatabase, and the destructor would free the adopted database.
    parts.TargetDatabase = nullptr;
    parts.TargetName.clear();
    taskInfo = nxCreateServerObject<TnxServerRestructureTaskInfo>(&database.ServerSession(),
                                                                  std::move(container));
    return 0;
  } catch (...) {
    // Read while the exception is still current; DropTarget may go through one of its own.
    const TnxResult code = database.HandleException();
    parts.DropTarget(sourcePassword);
    return code;
  }
}

// 10501 on a read-only database; the folder's extenders, then the
// database's, hear Action before.
TnxResult CheckAndNotify(TnxServerDatabase& database, uint8_t action, TnxExtenderArgs args,
                         bool folderToo) {
  // Tested before anyone is notified. A veto from the folder's extenders ends the matter, and the
  // database's own are not asked.
  if (database.OpenMode() == nxomReadOnly) return DBIERR_READONLYDB;
  if (folderToo)
    if (const TnxResult veto = database.Folder().NotifyExtenders(action, true, args)) return veto;
  return database.NotifyExtenders(action, true, args);
}

}  // namespace

// ------------------------------------------------------------ restructure

TnxResult TnxServerDatabase::DoTableRestructure(const std::string& tableName,
                                                std::string_view password,
                                                const TnxDataDictionary& newDictionary,
                                                const TnxTableMapperDescriptor& mapperDescriptor,
                                                TnxServerTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  if (HasChildPart(tableName)) return DBIERR_INVALIDPARAM;
  // The extenders are given the caller's own objects. Their argument type takes no const pointer,
  // hence the casts.
  const TnxExtenderArg args[] = {
      std::string_view(tableName),
      static_cast<TnxObject*>(const_cast<TnxDataDictionary*>(&newDictionary)),
      static_cast<TnxObject*>(const_cast<TnxTableMapperDescriptor*>(&mapperDescriptor))};
  if (const TnxResult code =
          CheckAndNotify(*this, nxeaTableRestructure, TnxExtenderArgs(args), true))
    return code;
  return MakeRestructure(*this, tableName, password, &newDictionary, &mapperDescriptor, taskInfo);
}

TnxResult TnxServerDatabase::TableRestructure(std::string_view tableName,
                                              std::string_view password,
                                              const TnxDataDictionary* newDictionary,
                                              const TnxTableMapperDescriptor* mapperDescriptor,
                                              TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  // Guard covers the preparation only. The work runs on the task's thread after this call has
  // returned.
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    // DoTableRestructure takes references, so missing objects have to be caught here.
    if (!newDictionary || !mapperDescriptor) return DBIERR_INVALIDPARAM;
    return StartTask(taskInfo, [&](TnxServerTaskInfo*& task) {
      return DoTableRestructure(std::string(tableName), password, *newDictionary,
                                *mapperDescriptor, task);
    });
  });
}

// ------------------------------------------------------------ pack and copy

TnxResult TnxServerDatabase::TablePack(std::string_view tableName, std::string_view password,
                                       TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    if (HasChildPart(tableName)) return DBIERR_INVALIDPARAM;
    const TnxExtenderArg args[] = {tableName};
    if (const TnxResult code = CheckAndNotify(*this, nxeaTablePack, TnxExtenderArgs(args), true))
      return code;
    // The same layout again, every field onto itself: the free space stays
    // behind.
    return StartTask(taskInfo, [&](TnxServerTaskInfo*& task) {
      // No dictionary and no mapping: MakeRestructure then uses the source's own layout and
      // matches the fields by name.
      return MakeRestructure(*this, std::string(tableName), password, nullptr, nullptr, task);
    });
  });
}

TnxResult TnxServerDatabase::TableCopy(std::string_view tableName, std::string_view password,
                                       TnxAbstractDatabase* targetDatabase,
                                       TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    // A database of another class gives null here and is refused as an invalid parameter.
    auto* target = dynamic_cast<TnxServerDatabase*>(targetDatabase);
    if (!target || HasChildPart(tableName)) return DBIERR_INVALIDPARAM;
    if (target->Session() != Session()) return DBIERR_NOTSAMESESSION;
    // The copy keeps its name, so within one folder it would be the source itself.
    if (&target->Folder() == &Folder()) return nxeSameTable;
    // Only the target has to be writable. This database may be read-only, since its table is just
    // read.
    if (target->OpenMode() == nxomReadOnly) return DBIERR_READONLYDB;
    const TnxExtenderArg args[] = {tableName, static_cast<void*>(targetDatabase)};
    if (const TnxResult veto = NotifyExtenders(nxeaTableCopy, true, TnxExtenderArgs(args)))
      return veto;
    // Its own database on each folder; the target table is made from the
    // source's dictionary under the source's name.
    return StartTask(taskInfo, [&](TnxServerTaskInfo*& task) -> TnxResult {
      TTaskParts parts;
      std::string sourcePassword;
      try {
        const std::string name(tableName);
        parts.SourceDatabase = OpenTaskDatabase(*this, Folder());
        // Shared reading is enough for a copy, so other shared cursors may stay on the source.
        parts.Source =
            OpenCursor(*parts.SourceDatabase, name, password, nxomReadOnly, nxsmShared);
        TnxServerRootTable& source = parts.Source->RootTable();
        sourcePassword = source.GetPassword();
        parts.TargetDatabase = OpenTaskDatabase(*target, target->Folder());
        // Overwriting is off: a table of this name in the target folder makes the copy fail and
        // stays as it is. The kind is chosen anew for the target, so a disk table copied to an
        // in-memory folder becomes an in-memory one.
        Check(parts.TargetDatabase->DoTableCreate(false, name, sourcePassword,
                                                  source.Dictionary(), nxtkFromName));
        parts.TargetName = name;
        parts.Target = OpenCursor(*parts.TargetDatabase, name, sourcePassword, nxomReadWrite,
                                  nxsmExclusive);
        auto mapper = MatchingNames(source.Dictionary(), parts.Target->RootTable().Dictionary());
        auto container = std::make_unique<TnxServerRestructureContainer>(
            std::exchange(parts.Source, nullptr), *mapper, std::exchange(parts.Target, nullptr));
        // Two folders mean two databases, and the container takes both. Each pointer is nulled as
        // it goes, so parts frees neither.
        container->AdoptDatabase(std::exchange(parts.SourceDatabase, nullptr));
        container->AdoptDatabase(std::exchange(parts.TargetDatabase, nullptr));
        parts.TargetName.clear();
        task = nxCreateServerObject<TnxServerRestructureTaskInfo>(&ServerSession(),
                                                                  std::move(container));
        return 0;
      } catch (...) {
        const TnxResult code = HandleException();
        parts.DropTarget(sourcePassword);
        return code;
      }
    });
  });
}

}  // namespace nx

// ------------------------------------------------------------ index rebuild

namespace nx {

TnxResult TnxServerDatabase::IndexRebuild(std::string_view tableName, std::string_view password,
                                          std::string_view indexName, int32_t indexNo,
                                          TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    const TnxExtenderArg args[] = {tableName, indexName, indexNo};
    if (const TnxResult code =
            CheckAndNotify(*this, nxeaIndexRebuild, TnxExtenderArgs(args), true))
      return code;
    // No handler is needed here, since no table is created that would have to be dropped. When a
    // step throws, parts frees the cursor and the database on the way out.
    return StartTask(taskInfo, [&](TnxServerTaskInfo*& task) -> TnxResult {
      TTaskParts parts;
      parts.SourceDatabase = OpenTaskDatabase(*this, Folder());
      parts.Source = OpenCursor(*parts.SourceDatabase, std::string(tableName), password,
                                nxomReadWrite, nxsmExclusive);
      TnxBaseTableDescriptor* descriptor = parts.Source->Table().Descriptor();
      TnxMainIndicesDescriptor* indexes = descriptor ? descriptor->IndicesDescriptor() : nullptr;
      TnxIndexDescriptor* index = nullptr;
      if (indexes) {
        // A name takes precedence and the number counts only without one. With three indexes, 0 to
        // 2 are accepted; -1 or 3 leaves index null and ends in DBIERR_NOSUCHINDEX.
        if (!indexName.empty())
          index = indexes->GetIndexByName(indexName);
        else if (indexNo >= 0 && indexNo < indexes->IndexCount())
          index = &indexes->Index(indexNo);
      }
      TnxBaseIndicesEngine* engines = parts.Source->Table().IndicesEngine();
      // The descriptor and the engines are separate lists, so the number found in one is tested
      // against the size of the other before it is used there.
      if (!index || !engines || index->IndexNumber() >= engines->IndexEngineCount())
        return DBIERR_NOSUCHINDEX;
      // The sequential index follows the records themselves.
      if (engines->GetIndexEngine(index->IndexNumber()).IsRefKey) return DBIERR_NOTSUPPORTED;
      task = nxCreateServerObject<TnxServerRebuildIndexTaskInfo>(
          *std::exchange(parts.Source, nullptr), index->IndexNumber(),
          std::exchange(parts.SourceDatabase, nullptr));
      return 0;
    });
  });
}

}  // namespace nx

// ------------------------------------------------------------ recovery

namespace nx {

// Makes two empty tables with the source's dictionary, the name with "_Recovered" and with
// "_Failed" added, and gives the task a cursor on each beside the one on the source.
TnxResult TnxServerDatabase::TableRecover(std::string_view tableName, std::string_view password,
                                          TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    if (HasChildPart(tableName)) return DBIERR_INVALIDPARAM;
    const TnxExtenderArg args[] = {tableName};
    if (const TnxResult code =
            CheckAndNotify(*this, nxeaTableRecover, TnxExtenderArgs(args), false))
      return code;
    const std::string name(tableName);
    {
      std::lock_guard lock(Folder().TablePadlock());
      // Any open instance of the table in the folder is refused here, even one without cursors.
      if (Folder().FindTable(name)) return DBIERR_TABLEOPEN;
    }
    return StartTask(taskInfo, [&](TnxServerTaskInfo*& task) -> TnxResult {
      TTaskParts parts;
      // TTaskParts has no place for a third cursor, so the handler frees this one itself.
      TnxServerTableCursor* failed = nullptr;
      std::string sourcePassword;
      const std::string recovered = name + "_Recovered";
      const std::string failedName = name + "_Failed";
      // Does for the second table what TargetName does for the first. If "Orders_Failed" exists
      // from before, its creation fails and it is kept, while the "Orders_Recovered" just made is
      // dropped.
      bool failedMade = false;
      try {
        parts.SourceDatabase = OpenTaskDatabase(*this, Folder());
        parts.TargetDatabase = parts.SourceDatabase;
        parts.Source =
            OpenCursor(*parts.SourceDatabase, name, password, nxomReadOnly, nxsmExclusive);
        TnxServerRootTable& source = parts.Source->RootTable();
        sourcePassword = source.GetPassword();
        Check(parts.SourceDatabase->DoTableCreate(false, recovered, sourcePassword,
                                                  source.Dictionary(), nxtkFromName));
        parts.TargetName = recovered;
        Check(parts.SourceDatabase->DoTableCreate(false, failedName, sourcePassword,
                                                  source.Dictionary(), nxtkFromName));
        failedMade = true;
        parts.Target = OpenCursor(*parts.SourceDatabase, recovered, sourcePassword,
                                  nxomReadWrite, nxsmExclusive);
        failed = OpenCursor(*parts.SourceDatabase, failedName, sourcePassword, nxomReadWrite,
                            nxsmExclusive);
        task = nxCreateServerObject<TnxServerRecoverTaskInfo>(
            *std::exchange(parts.Source, nullptr), *std::exchange(parts.Target, nullptr),
            *std::exchange(failed, nullptr), std::exchange(parts.SourceDatabase, nullptr));
        // The same database is now the task's; without this, parts would free it as well.
        parts.TargetDatabase = nullptr;
        return 0;
      } catch (...) {
        const TnxResult code = HandleException();
        // Closed first, because its exclusive cursor would block the delete that follows.
        nxFreeServerObject(failed);
        // Comes before DropTarget and uses the same database, which parts frees only after the
        // handler has returned.
        if (failedMade && parts.TargetDatabase)
          parts.TargetDatabase->DoTableDelete(failedName, sourcePassword);
        parts.DropTarget(sourcePassword);
        return code;
      }
    });
  });
}

}  // namespace nx
