// Restructure, pack and copy: every record of a table (and of its nested
// tables) carried into a new table through a record mapper.
#include <strings.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsrRecordMapperEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Complete parks the source under its name plus this suffix while the new table takes its place.
constexpr char kBackupSuffix[] = "_Backup";
constexpr char kDictionaryStream[] = "DICT";
// Progress is told every this many records.
constexpr uint32_t kRestructureProgressStep = 10;

// Raises the code of a failed open, after freeing whatever cursor that open left behind.
TnxServerTableCursor* OpenNested(TnxServerDatabase& database, const std::string& name,
                                 std::string_view password, uint8_t openMode) {
  TnxAbstractCursor* cursor = nullptr;
  // The root table is held exclusively by the main table's cursor.
  const TnxResult code =
      database.DoTableOpen(cursor, name, password, openMode, nxsmExclusive, true, 0);
  if (code != 0) {
    nxFreeServerObject(cursor);
    throw EnxBaseException::CreateByCode(code);
  }
  return dynamic_cast<TnxServerTableCursor*>(cursor);
}

// Raises when the count fails, so callers need not check for a code.
uint32_t RecordCount(TnxServerTableCursor& cursor) {
  uint32_t count = 0;
  if (const TnxResult code = cursor.DoGetRecordCount(0, count, false))
    throw EnxBaseException::CreateByCode(code);
  return count;
}

}  // namespace

// A node that does not own its cursors leaves them open.
TnxServerRestructureNode::~TnxServerRestructureNode() {
  if (!OwnsCursors) return;
  nxFreeServerObject(std::exchange(Target, nullptr));
  nxFreeServerObject(std::exchange(Source, nullptr));
}

// ------------------------------------------------------------ container

TnxServerRestructureContainer::TnxServerRestructureContainer(
    TnxServerTableCursor* source, const TnxBaseTableMapperDescriptor& descriptor,
    TnxServerTableCursor* target)
    : FDescriptor(descriptor.Clone()),
      FSourceDatabase(&source->ServerDatabase()),
      FTargetDatabase(&target->ServerDatabase()) {
  // Once this node is in FNodes the container owns both main cursors, even if the rest of the
  // constructor raises.
  auto main = std::make_unique<TnxServerRestructureNode>();
  main->Source = source;
  main->Target = target;
  main->Mapper = FDescriptor->RecordMapper();
  main->OwnsCursors = true;
  FNodes.push_back(std::move(main));
  // Names, password and table kind are copied now because Complete needs them after the cursors
  // are gone.
  source->GetTableName(FSourceName);
  target->GetTableName(FTargetName);
  FPassword = source->RootTable().GetPassword();
  FTargetKind = target->RootTable().TableKind();
  // Comes after the main node is stored and the names are set: the first node has to be the main
  // table, and AddNodes builds the nested names from FSourceName and FTargetName.
  AddNodes(*FDescriptor, "");
  TnxServerRootTable& root = target->RootTable();
  const uint8_t memoryFlags = nxofInMemory | nxofInMemorySnapshots;
  // The first file's flags decide for the whole target. Each file's own flags are saved before
  // nxofTemporary is added, and FlushTarget or Complete puts them back.
  if (root.FileCount() > 0 && (root.File(0).OpenFlags & memoryFlags) == 0)
    for (int32_t i = 0; i < root.FileCount(); ++i) {
      TnxBaseFile& file = root.File(i);
      FTargetFlags.emplace_back(&file, file.OpenFlags);
      file.OpenFlags |= nxofTemporary;
    }
}

// A parent's node is stored before those of its nested tables, so records go in from the outside
// inwards and FreeNodes closes from the inside outwards. Nested "Notes" under path "Lines" is
// opened in the source as "<source>:Lines:Notes".
void TnxServerRestructureContainer::AddNodes(const TnxBaseTableMapperDescriptor& descriptor,
                                             const std::string& nestedPath) {
  for (int32_t i = 0; i < descriptor.TableCount(); ++i) {
    const TnxBaseTableMapperDescriptor& nested = descriptor.Table(i);
    const std::string path = nestedPath.empty() ? nested.Name() : nestedPath + ":" + nested.Name();
    std::string mapTo = nested.MapTo().empty() ? std::string(".") : nested.MapTo();
    if (mapTo.starts_with(".")) mapTo = path + ":" + mapTo;
    auto node = std::make_unique<TnxServerRestructureNode>();
    node->OwnsCursors = true;
    node->Mapper = nested.RecordMapper();
    // Each cursor belongs to an owning node as soon as it is open, so a raise while opening the
    // target still frees the source.
    node->Source = OpenNested(*FSourceDatabase, FSourceName + ":" + path, FPassword, nxomReadOnly);
    FNodes.push_back(std::move(node));
    FNodes.back()->Target =
        OpenNested(*FTargetDatabase, FTargetName + ":" + mapTo, FPassword, nxomReadWrite);
    AddNodes(nested, path);
  }
}

// Complete empties FNodes, so nodes left here mean it has not finished. The two calls at the end
// matter when Complete itself raised halfway.
TnxServerRestructureContainer::~TnxServerRestructureContainer() {
  if (!FNodes.empty()) {
    try {
      // Never run: the target goes again.
      Complete(DBIERR_UPDATEABORT);
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  FreeNodes();
  FreeDatabases();
}

// Null and a database already held are ignored, so one database serving as source and target can
// be handed over twice and is freed once.
void TnxServerRestructureContainer::AdoptDatabase(TnxServerDatabase* database) {
  if (database && std::find(FDatabases.begin(), FDatabases.end(), database) == FDatabases.end())
    FDatabases.push_back(database);
}

// Summed in 64 bits and capped: two tables of 3,000,000,000 records give 4,294,967,295, not a
// wrapped sum.
uint32_t TnxServerRestructureContainer::TotalRecords() const {
  uint64_t total = 0;
  for (const auto& node : FNodes) total += RecordCount(*node->Source);
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// Popped one by one from the back, because clear() does not promise an order of destruction.
void TnxServerRestructureContainer::FreeNodes() noexcept {
  // Nested tables' cursors before the main table's.
  while (!FNodes.empty()) FNodes.pop_back();
}

// Must follow FreeNodes, as the cursors were opened in these databases.
void TnxServerRestructureContainer::FreeDatabases() noexcept {
  while (!FDatabases.empty()) {
    nxFreeServerObject(FDatabases.back());
    FDatabases.pop_back();
  }
}

// A source without stream support counts as success. With skipFailures a failed listing also
// answers 0, and a failed read or write moves on to the next name; without it the first failure
// ends the copy, leaving the streams written so far in the target.
TnxResult nxCopyTableStreams(TnxServerTableCursor& source, TnxServerTableCursor& target,
                             bool skipFailures) {
  TStringList names;
  TnxResult code = source.DoTableStreamGetNames(names);
  if (code == DBIERR_NOTSUPPORTED || (code != 0 && skipFailures)) return 0;
  if (code != 0) return code;
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::string name = names.Strings(i);
    // Compared without regard to case, so "dict" is left out as well.
    if (strcasecmp(name.c_str(), kDictionaryStream) == 0) continue;
    TnxMemoryStream stream;
    code = source.DoTableStreamRead(name, stream);
    if (code == 0) {
      // Back to the start, so that the write takes the stream from its first byte.
      stream.SetPosition(0);
      code = target.DoTableStreamWrite(name, stream);
    }
    if (code != 0 && !skipFailures) return code;
  }
  return 0;
}

// Streams are taken from the main table alone, and here a single failure fails the whole run.
TnxResult TnxServerRestructureContainer::CopyStreams() {
  return nxCopyTableStreams(*FNodes.front()->Source, *FNodes.front()->Target, false);
}

namespace {

// Records go into the target in batches of this many: the record engine
// fetches its header and each data block once per batch, not per record.
constexpr uint32_t kRestructureBatch = 256;

// Shared by the scan callback and the flush. Records has room for kRestructureBatch records, and
// Pending is both the number waiting and the index of the next free slot.
struct TScanState {
  TnxServerTaskInfo& Task;
  TnxServerRestructureNode& Node;
  TnxBaseRecordMapperEngine& Mapper;
  TnxBaseTransaction* Transaction;
  TnxServerBaseTable& TargetTable;
  TnxBaseBulkBuilder* Builder;
  TnxBaseFulltextCursorEngine* Fulltext;
  // Mapped records waiting for their insert, RecordLength apart.
  uint8_t* Records;
  size_t RecordLength;
  uint32_t Pending = 0;
  // Records read by earlier nodes, so progress runs on across tables: with 1000 before, the 30th
  // record of this node is told as 1030.
  uint32_t DoneBefore;
  TnxResult Code = 0;
};

// The pending records inserted, then their keys and full-text entries in
// the same order; false with Code set when one is refused.
bool RestructureFlushBatch(TScanState& s) {
  if (s.Pending == 0) return true;
  TnxRefNr refNrs[kRestructureBatch];
  // Pending is zeroed before the insert, so a batch that fails halfway cannot be inserted a second
  // time.
  const uint32_t count = std::exchange(s.Pending, 0);
  s.TargetTable.RecordEngine()->InsertRecords(s.Transaction, s.Records, s.RecordLength, count,
                                              refNrs);
  for (uint32_t k = 0; k < count; ++k) {
    // Record k lies k lengths into the buffer and has refNrs[k]; with a length of 120, record 3
    // starts at byte 360.
    const uint8_t* record = s.Records + k * s.RecordLength;
    if (s.Builder && (s.Code = s.Builder->AddRecord(refNrs[k], record, s.Transaction)) != 0)
      return false;
    if (s.Fulltext &&
        (s.Code = s.Fulltext->RecordChanged(s.Transaction, nullptr, refNrs[k], record, 0)) != 0)
      return false;
  }
  return true;
}

// Scan callback: 1 stops the scan, and RunNode takes the reason from Code. Exceptions are turned
// into a code here instead of passing through the scan.
uint8_t MapOneRecord(void* userData, void*, const uint8_t* source, TnxRefNr) {
  auto& s = *static_cast<TScanState*>(userData);
  try {
    ++s.Node.RecordsRead;
    uint8_t* record = s.Records + s.Pending * s.RecordLength;
    TnxFieldsDescriptor& fields = *s.TargetTable.FieldsDescriptor();
    // Slots are used again from batch to batch; without this, a field the mapper leaves alone
    // would keep the value of an earlier record.
    fields.InitRecord(record);
    if ((s.Code = s.Mapper.MapRecord(source, record)) != 0) return 1;
    if (TnxValidationsHandler* validations = s.Node.Target->ValidationsHandler())
      validations->ValidateRecord(nullptr, record);
    s.TargetTable.InitRecordRevision(record);
    // The slot is taken just now, after mapping and validation went through. The 256th record
    // triggers the flush, which sets Code itself when it fails.
    if (++s.Pending == kRestructureBatch && !RestructureFlushBatch(s)) return 1;
    // The deadline with the progress: a clock reading per record was a
    // twentieth of the copy.
    if (s.Node.RecordsRead % kRestructureProgressStep == 0) {
      if (s.Task.UpdateProgress(s.DoneBefore + s.Node.RecordsRead, 0, 0)) {
        s.Code = DBIERR_UPDATEABORT;
        return 1;
      }
      nxCheckOperationTimeout();
    }
  } catch (...) {
    s.Code = s.Node.Target->HandleException();
    return 1;
  }
  return 0;
}

}  // namespace

// Copies one table. Inserts are batched and keys may be gathered in a bulk builder, so the order
// after the scan matters: the last partial batch, then the builder's Finish, then the commit.
TnxResult TnxServerRestructureContainer::RunNode(TnxServerRestructureNode& node,
                                                 TnxServerTaskInfo& task) {
  // A table without a record mapper gets no records, and this counts as success.
  if (!node.Mapper) return 0;
  TnxServerTableCursor& source = *node.Source;
  TnxServerTableCursor& target = *node.Target;
  TnxServerTransContext& context = target.TransContext();
  if (const TnxResult code = target.DoSwitchToIndex(std::nullopt, -1, false)) return code;
  if (const TnxResult code = source.DoSwitchToIndex(std::nullopt, -1, false)) return code;
  std::unique_ptr<TnxBaseRecordMapperEngine> mapper =
      TnxBaseRecordMapperEngine::CreateForDescriptor(*node.Mapper, &source.MapperCursor(),
                                                     &target.MapperCursor());
  // A transaction already open belongs to the caller: it is used, but neither committed nor rolled
  // back here.
  const bool implicit = context.Transaction() == nullptr;
  if (implicit)
    if (const TnxResult code = context.DoTransactionStart(false, false, true, false)) return code;
  TnxResult result = 0;
  try {
    result = target.AcquireWriteLock();
    if (result == 0) {
      TnxBaseTransaction* transaction = target.StorageTransaction();
      TnxServerBaseTable& table = target.Table();
      std::unique_ptr<TnxBaseBulkBuilder> builder;
      // The builder may be null, without an indices engine or when none is made; the flush then
      // adds no keys through it.
      if (TnxBaseIndicesEngine* indices = table.IndicesEngine()) {
        builder = indices->CreateBulkBuilder(transaction);
        if (builder) builder->ExpectRecords(RecordCount(source));
      }
      mapper->BeginMapping();
      // At least 1, so the buffer is not empty even for a record length of 0.
      const size_t length = size_t(std::max(table.RecordLength(), 1));
      std::vector<uint8_t> records(length * kRestructureBatch);
      TScanState state{task,  node,          *mapper,
                       transaction,   table,         builder.get(),
                       target.FulltextEngine(), records.data(), length,
                       0,     FRead};
      source.DoSetToBegin();
      source.ScanRecords(nullptr, false, nullptr, nullptr, MapOneRecord, &state, nullptr);
      result = state.Code;
      if (result == 0) {
        try {
          // The rest that did not fill a batch: of 600 records the scan flushes at 256 and 512,
          // and this inserts the last 88. The inner try keeps an exception from skipping
          // EndMapping.
          RestructureFlushBatch(state);
        } catch (...) {
          state.Code = target.HandleException();
        }
        result = state.Code;
      }
      // After the last flush, so the builder has the keys of every record, and before the commit,
      // so they belong to the same transaction.
      if (result == 0 && builder) result = builder->Finish(transaction);
      mapper->EndMapping();
      if (result == 0) {
        // Set once the whole table is loaded, so a node that fails in the scan or the load reports
        // 0 written.
        node.RecordsWritten = node.RecordsRead;
        if (implicit) result = context.DoCommit();
      }
    }
  } catch (...) {
    result = target.HandleException();
  }
  if (result != 0) {
    if (implicit) {
      try {
        context.DoRollback();
      } catch (...) {
        // An error of the rollback is dropped, so the caller sees the one that caused it.
        nxConvertCurrentException();
      }
    } else if (TnxBaseTransaction* transaction = target.StorageTransaction()) {
      // The caller's transaction cannot be ended here, so it is marked corrupt instead.
      transaction->MarkCorrupt();
    }
    return result;
  }
  // Checked after the commit: a difference fails the node, and Complete then deletes the target.
  if (RecordCount(source) != RecordCount(target)) return DBIERR_FILECORRUPT;
  return 0;
}

// Has to run while the target's cursors are open, since the list holds plain pointers to their
// files. The flags go back first, so the flush works under the file's own flags.
void TnxServerRestructureContainer::FlushTarget() {
  for (auto& [file, flags] : FTargetFlags) {
    file->OpenFlags = flags;
    if (file->IsOpen()) file->Flush();
  }
  FTargetFlags.clear();
}

// Good for one run: Complete frees the nodes and databases, whatever the result.
TnxResult TnxServerRestructureContainer::Execute(TnxServerTaskInfo& task) {
  TnxResult result = 0;
  try {
    result = CopyStreams();
    for (auto& node : FNodes) {
      if (result != 0) break;
      result = RunNode(*node, task);
      // Added even for a failed node, so the final count shows how far the run came. The next node
      // takes FRead as its DoneBefore.
      FRead += node->RecordsRead;
      FWritten += node->RecordsWritten;
    }
    // What the commits wrote reaches the disk before anything is renamed.
    if (result == 0) FlushTarget();
  } catch (...) {
    result = FNodes.front()->Target->HandleException();
  }
  return Complete(result);
}

TnxResult TnxServerRestructureContainer::Complete(TnxResult result) {
  // The target's own flags come back whatever happens.
  for (auto& [file, flags] : FTargetFlags) file->OpenFlags = flags;
  FTargetFlags.clear();
  // With two databases the target keeps its name and the source is left alone; a failure just
  // deletes the target. FreeDatabases comes last because the target database may be one of those
  // freed.
  if (FSourceDatabase != FTargetDatabase) {
    FreeNodes();
    if (result != 0) FTargetDatabase->DoTableDelete(FTargetName, FPassword);
    FTargetDatabase->Folder().CloseInactiveTables();
    FreeDatabases();
    return result;
  }
  TnxServerDatabase& database = *FSourceDatabase;
  TnxServerFolder& folder = database.Folder();
  {
    // Held from closing the cursors until the renames are done, so that nobody working under this
    // padlock gets at the tables in between. The inner block releases it before FreeDatabases,
    // which may free the folder's database.
    std::lock_guard lock(folder.TablePadlock());
    FreeNodes();
    if (result == 0) {
      if (folder.InMem() || FTargetKind != nxtkFile) {
        result = database.DoTableDelete(FSourceName, FPassword);
        if (result == 0) result = database.DoTableRename(FTargetName, FSourceName, FPassword);
      } else {
        // "Orders" becomes "Orders_Backup", the target becomes "Orders", then the backup is
        // deleted. If the second rename fails, the backup gets its old name back and the target is
        // deleted below. The codes of the backup's deletion and of the rename back are not looked
        // at.
        const std::string backup = FSourceName + kBackupSuffix;
        result = database.DoTableRename(FSourceName, backup, FPassword);
        if (result == 0) {
          // Each rename syncs the folder: the new table is in place on disk
          // before the old one is deleted.
          result = database.DoTableRename(FTargetName, FSourceName, FPassword);
          if (result == 0)
            database.DoTableDelete(backup, FPassword);
          else
            database.DoTableRename(backup, FSourceName, FPassword);
        }
      }
    }
    // Reached by a failed copy as well as by a failed swap; result keeps the first error.
    if (result != 0) database.DoTableDelete(FTargetName, FPassword);
  }
  FreeDatabases();
  return result;
}

// ------------------------------------------------------------ task

TnxServerRestructureTaskInfo::TnxServerRestructureTaskInfo(
    TnxAbstractSession* session, std::unique_ptr<TnxServerRestructureContainer> container)
    : TnxServerTaskInfo(session, nxtpNormal, container->TotalRecords()),
      FContainer(std::move(container)) {}

// The container is in use on the task thread until the run ends, so the wait must come before the
// reset.
TnxServerRestructureTaskInfo::~TnxServerRestructureTaskInfo() {
  WaitForEnd();
  FContainer.reset();
}

// The counters can still be read after Execute: it frees the nodes, but the sums are the
// container's own.
TnxResult TnxServerRestructureTaskInfo::DoExecute() {
  const TnxResult result = FContainer->Execute(*this);
  FinalDone = FContainer->RecordsRead();
  FinalSecond = FContainer->RecordsWritten();
  return result;
}

}  // namespace nx
