// Recovery of a damaged table from the raw blocks of its files.
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Adds up the on-disk block counts of the source's files as the task's total. A file whose count
// raises adds nothing, so a damaged file does not keep the recovery from being made. The sum is
// 64-bit and capped to fit the 32-bit total.
uint32_t BlockTotal(TnxServerTableCursor& source) {
  uint64_t total = 0;
  TnxServerRootTable& root = source.RootTable();
  for (int32_t i = 0; i < root.FileCount(); ++i) {
    try {
      total += root.File(i).GetBlockCountOnDisk();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

}  // namespace

// The cursors are plain pointers the node does not free: FreeParts frees those of the nodes in
// FNested, and the root node merely borrows the task's own three.
struct TnxServerRecoverTaskInfo::TNode {
  TnxServerTableCursor* Source = nullptr;
  TnxServerTableCursor* Target = nullptr;
  TnxServerTableCursor* Failed = nullptr;
  std::unique_ptr<uint8_t[]> Record;
  TnxBaseRecordEngine* Engine = nullptr;
  uint32_t Owner = 0;
  // Source must be set first. The buffer has the source's record layout, and Owner is what the
  // block walk compares with each block's owner ID.
  void Prepare() {
    Record = Source->Table().AllocRecordBuffer();
    Engine = Source->Table().RecordEngine();
    Owner = Engine->GetOwnerID();
  }
};

// BlockTotal reads the parameter because the base is initialised before FSource.
TnxServerRecoverTaskInfo::TnxServerRecoverTaskInfo(TnxServerTableCursor& source,
                                                   TnxServerTableCursor& target,
                                                   TnxServerTableCursor& failed,
                                                   TnxServerDatabase* database)
    : TnxServerTaskInfo(source.Session(), nxtpNormal, BlockTotal(source)),
      FSource(&source),
      FTarget(&target),
      FFailed(&failed),
      FDatabase(database) {}

// The wait comes first because DoExecute works on these members on the task thread. After a run
// FreeParts has already nulled the pointers, so nothing is freed twice.
TnxServerRecoverTaskInfo::~TnxServerRecoverTaskInfo() {
  WaitForEnd();
  FreeParts();
}

// Runs at the end of DoExecute and again in the destructor. The database goes last, since the
// nested cursors were opened in it.
void TnxServerRecoverTaskInfo::FreeParts() noexcept {
  // Nested tables' cursors before the main tables'.
  for (auto node = FNested.rbegin(); node != FNested.rend(); ++node) {
    nxFreeServerObject(std::exchange(node->Failed, nullptr));
    nxFreeServerObject(std::exchange(node->Target, nullptr));
    nxFreeServerObject(std::exchange(node->Source, nullptr));
  }
  FNested.clear();
  nxFreeServerObject(std::exchange(FFailed, nullptr));
  nxFreeServerObject(std::exchange(FTarget, nullptr));
  nxFreeServerObject(std::exchange(FSource, nullptr));
  nxFreeServerObject(std::exchange(FDatabase, nullptr));
}

// Depth first, one node per nested table. With source root "Orders", the table "Orders:Lines"
// gives the path ":Lines", which is then put behind the target's and the failed table's root
// names. A failing open raises; cursors opened before it are already in FNested, where FreeParts
// finds them.
void TnxServerRecoverTaskInfo::OpenNested(TnxServerBaseTable& table) {
  const std::string sourceRoot = FSource->RootTable().GetName();
  const std::string password = FSource->RootTable().GetPassword();
  auto open = [&](const std::string& name, uint8_t openMode) {
    TnxAbstractCursor* cursor = nullptr;
    // The root tables are held exclusively by the main cursors.
    const TnxResult code =
        FDatabase->DoTableOpen(cursor, name, password, openMode, nxsmExclusive, true, 0);
    auto* opened = dynamic_cast<TnxServerTableCursor*>(cursor);
    if (code != 0 || !opened) {
      nxFreeServerObject(cursor);
      throw EnxBaseException::CreateByCode(code != 0 ? code : DBIERR_INVALIDHNDL);
    }
    return opened;
  };
  for (TnxServerBaseTable* nested : table.NestedTables()) {
    // ":Lines", ":Lines:Notes", ... below the root.
    const std::string path = nested->GetName().substr(sourceRoot.size());
    // This reference is good only until the recursive call below, which may grow FNested and move
    // its nodes.
    TNode& node = FNested.emplace_back();
    node.Source = open(sourceRoot + path, nxomReadOnly);
    node.Target = open(FTarget->RootTable().GetName() + path, nxomReadWrite);
    node.Failed = open(FFailed->RootTable().GetName() + path, nxomReadWrite);
    node.Prepare();
    OpenNested(*nested);
  }
}

// Changes the record in place: each BLOB number of the source becomes the number of the copy made
// through the given cursor.
TnxResult TnxServerRecoverTaskInfo::InsertInto(TNode& node, TnxServerTableCursor& cursor,
                                               uint8_t* record) {
  // A BLOB of a damaged table is copied only when it reads whole; else
  // the field is left empty.
  TnxServerBaseTable& table = cursor.Table();
  TnxFieldsDescriptor& fields = *table.FieldsDescriptor();
  for (const int32_t field : table.BlobFields()) {
    if (fields.IsFieldNull(field, record)) continue;
    TnxBlobNr source = 0;
    std::memcpy(&source, fields.GetFieldDataAddress(field, record), sizeof source);
    TnxBlobNr copy = 0;
    if (source == 0 || cursor.BlobCopyFrom(*node.Source, field, source, field, -1, copy) != 0) {
      fields.SetFieldNull(field, record, true);
      continue;
    }
    fields.WriteFieldData(field, record, &copy);
  }
  return cursor.DoRecordInsert(nxltNoLock, 0, record);
}

// Answers 0 when either table takes the record, so a refusal by the target alone does not stop the
// walk.
TnxResult TnxServerRecoverTaskInfo::Place(TNode& node, const uint8_t* record) {
  const size_t length = size_t(node.Source->Table().RecordLength());
  std::memcpy(node.Record.get(), record, length);
  if (InsertInto(node, *node.Target, node.Record.get()) == 0) {
    ++FRecovered;
    return 0;
  }
  // Copied afresh because the first attempt has replaced BLOB numbers with the target's, and those
  // would be looked up in the source again.
  std::memcpy(node.Record.get(), record, length);
  return InsertInto(node, *node.Failed, node.Record.get());
}

TnxResult TnxServerRecoverTaskInfo::DoExecute() {
  nxStartOperationTimeout(nxRecoveryDeadlineMs, true);
  TnxServerTableCursor& source = *FSource;
  // The root table's node does not own its cursors.
  TNode root;
  root.Source = FSource;
  root.Target = FTarget;
  root.Failed = FFailed;
  try {
    root.Prepare();
    OpenNested(source.Table());
  } catch (...) {
    // The root node lets go of its buffer and pointers before FreeParts frees the cursors behind
    // them.
    root = {};
    const TnxResult code = HandleException();
    FreeParts();
    return code;
  }
  // Every table's blocks are found in the one walk of the root's files.
  std::vector<TNode*> nodes{&root};
  // Pointers into FNested hold from here on, as no node is added after OpenNested.
  for (TNode& node : FNested) nodes.push_back(&node);
  // The table's own streams go along, those that read.
  nxCopyTableStreams(source, *FTarget, true);
  // One transaction spans the whole walk, so a cancel, the deadline or a record refused by both
  // tables takes the recovered records back.
  TnxServerTransContext& context = FTarget->TransContext();
  TnxResult result = context.DoTransactionStart(false, false, true, false);
  if (result != 0) {
    FreeParts();
    return result;
  }
  for (TNode* node : nodes) {
    if (result == 0) result = node->Target->AcquireWriteLock();
    if (result == 0) result = node->Failed->AcquireWriteLock();
  }
  uint32_t blocksRead = 0, blocksWritten = 0;
  bool walked = false;
  try {
    TnxServerRootTable& rootTable = source.RootTable();
    for (int32_t i = 0; i < rootTable.FileCount() && result == 0; ++i) {
      TnxBaseFile& file = rootTable.File(i);
      // Without the factory a block's owner cannot be told, so the file is passed over. When this
      // holds for each file, the run ends with nxeRecoveryFailed below instead of an empty
      // success.
      if (!file.HeaderAccessFactory) continue;
      walked = true;
      // A null image stands for a block that could not be read. Returning 1 merely stops the scan,
      // so the reason has to be in result beforehand.
      file.ScanBlocks([&](uint32_t number, const uint8_t* image) -> uint8_t {
        ++blocksRead;
        if (number == 0) return 0;
        TNode* owner = nullptr;
        if (image) {
          const uint32_t id = file.HeaderAccessFactory->GetBlockOwnerID(image);
          // A block whose owner matches no node is neither scanned nor counted as failed.
          for (TNode* node : nodes)
            if (node->Owner == id) owner = node;
        }
        if (!image) {
          ++FFailedBlocks;
        } else if (owner) {
          TnxRecordVariable variable;
          struct TState {
            TnxServerRecoverTaskInfo& Task;
            TNode& Node;
            TnxResult Code = 0;
            uint32_t Records = 0;
          } state{*this, *owner};
          try {
            // An exception in the middle of a block keeps the records already placed. If it comes
            // after five of them, the block counts as failed and, through Records, as written too.
            owner->Engine->ScanRawBlock(
                image, file.BlockSize(), number, nullptr,
                [](void* data, void*, const uint8_t* record, TnxRefNr) -> uint8_t {
                  auto& s = *static_cast<TState*>(data);
                  s.Code = s.Task.Place(s.Node, record);
                  ++s.Records;
                  return s.Code != 0 ? 1 : 0;
                },
                &state, variable);
          } catch (...) {
            nxConvertCurrentException();
            ++FFailedBlocks;
          }
          if (state.Code != 0) {
            result = state.Code;
            return 1;
          }
          // Counts blocks that gave at least one record, not records.
          if (state.Records > 0) ++blocksWritten;
        }
        if (UpdateProgress(blocksRead, blocksWritten, 0)) {
          result = DBIERR_UPDATEABORT;
          return 1;
        }
        nxCheckOperationTimeout();
        return 0;
      });
    }
    if (result == 0 && !walked) result = nxeRecoveryFailed;
    FinalDone = blocksRead;
    FinalSecond = blocksWritten;
    if (result == 0) result = context.DoCommit();
  } catch (...) {
    result = HandleException();
  }
  if (result != 0) {
    try {
      // A commit that failed may have ended the transaction already, hence the test.
      if (context.Transaction()) context.DoRollback();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
  // Freed here and not just in the destructor, so the exclusively opened tables are let go even
  // while the owner still keeps the finished task.
  FreeParts();
  return result;
}

}  // namespace nx
