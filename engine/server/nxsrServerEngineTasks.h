// Background tasks: long table operations (record counts that must scan,
// restructure, pack, copy, index rebuild, recovery) run as a task that the
// caller polls for progress and may cancel, usually on a thread of its own.
//
// A task is shared by its owner and its thread: the thread holds the task's
// end state until Execute has returned, and freeing the task cancels it and
// waits for that end (so a task freed before its thread got going is never
// freed under the thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nxllThread.h"
#include "nxsrServerEngine.h"

namespace nx {

class TnxServerTableCursor;
class TnxBaseTableMapperDescriptor;
class TnxBaseRecordMapperDescriptor;

// How long a creator waits for its task to start.
inline constexpr uint32_t nxTaskStartWaitMs = 2000;
// A recovery's deadline for the whole run: one day.
inline constexpr uint32_t nxRecoveryDeadlineMs = 86400000;

class TnxServerTaskInfo;
// Test hook, process-wide (nil: none): called as a task tells its progress,
// before the cancel check, and once after a cancel is requested, outside
// the task's padlock. Lets a test hold a task at a known point of its run.
using TnxTaskTestHook = void (*)(TnxServerTaskInfo& task, bool cancelled);
void nxSetTaskTestHook(TnxTaskTestHook hook) noexcept;

// Percent done: 64-bit arithmetic, large counts scaled down by 128 as the
// status record always computed them, clamped to 0..100; Current when the
// divisor is 0.
uint8_t nxTaskPercent(uint32_t done, uint32_t total, uint8_t current) noexcept;

class TnxServerTaskInfo : public TnxAbstractTaskInfo {
public:
  // Takes the start tick (engine clock).
  TnxServerTaskInfo(TnxAbstractSession* session, TnxThreadPriority priority, uint32_t total);
  ~TnxServerTaskInfo() override;

  TnxResult GetStatus(bool& completed, TnxTaskStatus& status) override;
  TnxResult Cancel() override;

  // Under the padlock: True (and nothing changed) when a cancel was
  // requested; else Done, Second, Code, the tick and the percent stored.
  bool UpdateProgress(uint32_t done, uint32_t second, int32_t code);
  void MarkCompleted();
  bool CancelRequested() const noexcept { return FCancelRequested.load(); }
  uint32_t Total() const noexcept { return FStatus.Total; }
  bool Running() const noexcept { return FRunning.load(); }
  TnxThreadPriority Priority() const noexcept { return FPriority; }

  // On the task thread before its creator is released.
  virtual void Prepare() {}
  // Runs the work on the calling thread (a task thread, or the caller's own
  // when it waits for the result): running flag, start event, the work,
  // a last progress update with its code (an exception's through
  // HandleException), completed, running flag cleared. Answers the code.
  TnxResult Execute();
  // Waits up to TimeoutMs (engine clock) for Execute to begin.
  bool WaitForStart(uint32_t timeoutMs);
  // Runs Execute on a new task thread and waits up to 2000 ms for its
  // start. A thread that cannot be made raises; the task stays unstarted.
  void StartThread();

  // What the task thread holds: the end of Execute is signalled on it.
  class TEndState {
  public:
    int32_t AddRef() noexcept { return ++FRefCount; }
    int32_t Release() noexcept;
    void Attach();
    void Signal();
    void Wait();

  private:
    std::atomic<int32_t> FRefCount{0};
    std::mutex FMutex;
    std::condition_variable FEnded;
    bool FRunning = false;
  };
  RefPtr<TEndState> EndState() const noexcept { return FEnd; }

protected:
  // Cancels and waits for the thread's end before the parts go.
  void BeforeDestruction() override;
  // The work; its code becomes the result. A finished task (the record
  // count's when no scan is needed) does nothing.
  virtual TnxResult DoExecute() { return 0; }
  // The counters after the work (the last progress update's).
  uint32_t FinalDone = 0;
  uint32_t FinalSecond = 0;
  // Execute's very last step; the task may be gone when it returns.
  virtual void AfterExecute() {}

public:
  // Waits for the task thread's end (at once without one, and on that
  // thread itself): the status is final then.
  void WaitForEnd() noexcept;
  void SetThreadId(std::thread::id id) noexcept { FThreadId.store(id); }

private:
  TnxThreadPriority FPriority;
  mutable std::mutex FPadlock;
  TnxTaskStatus FStatus{};
  std::atomic<bool> FCancelRequested{false};
  std::atomic<bool> FRunning{false};
  std::mutex FStartMutex;
  std::condition_variable FStartEvent;
  bool FStarted = false;
  std::atomic<std::thread::id> FThreadId{};
  RefPtr<TEndState> FEnd;
};

// Runs one task: initialisation calls Prepare, the run step Execute inside
// a nested operation without deadline. Frees itself when it ends.
class TnxServerTaskThread : public TnxInitThread {
public:
  explicit TnxServerTaskThread(TnxServerTaskInfo& taskInfo);
  // Signals the task's end.
  ~TnxServerTaskThread() override;

protected:
  void InitializeThread() override;
  void RunThread() override;

private:
  TnxServerTaskInfo& FTaskInfo;
  RefPtr<TnxServerTaskInfo::TEndState> FEnd;
};

// Counts the records of a cursor by scanning, holding the session's lock
// for the whole count (other calls of the session get 8455 meanwhile).
class TnxServerGetRecCountTaskInfo : public TnxServerTaskInfo {
public:
  TnxServerGetRecCountTaskInfo(TnxServerTableCursor& cursor, uint8_t mode, uint32_t total);
  // The cursor lets go of its count task (it frees it when it closes).
  void DetachCursor() noexcept;

  // Enters the session lock on the task thread.
  void Prepare() override;

protected:
  void BeforeDestruction() override;
  TnxResult DoExecute() override;
  // Leaves the session lock.
  void AfterExecute() override;

private:
  RefPtr<TnxSimpleLock> FLock;
  std::mutex FCursorLock;
  TnxServerTableCursor* FCursor;
  uint8_t FMode;
};

}  // namespace nx

namespace nx {

class TnxServerDatabase;

// Every named stream of Source's table but "DICT" written to Target's;
// with SkipFailures a stream that fails is left out.
TnxResult nxCopyTableStreams(TnxServerTableCursor& source, TnxServerTableCursor& target,
                             bool skipFailures);

// One table or nested table of a restructure: its records go from Source
// to Target through the record mapper.
struct TnxServerRestructureNode {
  TnxServerTableCursor* Source = nullptr;
  TnxServerTableCursor* Target = nullptr;
  const TnxBaseRecordMapperDescriptor* Mapper = nullptr;
  // A nested table's cursors are the node's own.
  bool OwnsCursors = false;
  uint32_t RecordsRead = 0;
  uint32_t RecordsWritten = 0;
  ~TnxServerRestructureNode();
};

// The tables of a restructure, pack or copy: a node for the table and one
// for each nested table the mapper names. Owns the cursors and the
// databases they were opened in (freed when it ends).
class TnxServerRestructureContainer {
public:
  // Source and Target are the main table's cursors; the descriptor is
  // cloned. Nested tables are opened by their ":" names.
  TnxServerRestructureContainer(TnxServerTableCursor* source,
                                const TnxBaseTableMapperDescriptor& descriptor,
                                TnxServerTableCursor* target);
  ~TnxServerRestructureContainer();
  TnxServerRestructureContainer(const TnxServerRestructureContainer&) = delete;
  TnxServerRestructureContainer& operator=(const TnxServerRestructureContainer&) = delete;

  // Opened for the task, freed with the container (after the cursors).
  void AdoptDatabase(TnxServerDatabase* database);
  // The sum of the source record counts.
  uint32_t TotalRecords() const;
  // Streams (all but "DICT"), then the nodes in order, each in a
  // transaction of its own; then the completion: on success the target's
  // files reach the disk before the renames that put it in the source's
  // place.
  TnxResult Execute(TnxServerTaskInfo& task);
  uint32_t RecordsRead() const noexcept { return FRead; }
  uint32_t RecordsWritten() const noexcept { return FWritten; }

private:
  void AddNodes(const TnxBaseTableMapperDescriptor& descriptor, const std::string& nestedPath);
  TnxResult CopyStreams();
  TnxResult RunNode(TnxServerRestructureNode& node, TnxServerTaskInfo& task);
  void FlushTarget();
  TnxResult Complete(TnxResult result);
  void FreeNodes() noexcept;
  void FreeDatabases() noexcept;

  std::unique_ptr<TnxBaseTableMapperDescriptor> FDescriptor;
  std::vector<std::unique_ptr<TnxServerRestructureNode>> FNodes;
  std::vector<TnxServerDatabase*> FDatabases;
  TnxServerDatabase* FSourceDatabase;
  TnxServerDatabase* FTargetDatabase;
  std::string FSourceName;
  std::string FTargetName;
  std::string FPassword;
  uint8_t FTargetKind = 0;
  // Target files made temporary for the run, to be given back their flags.
  std::vector<std::pair<TnxBaseFile*, uint8_t>> FTargetFlags;
  uint32_t FRead = 0;
  uint32_t FWritten = 0;
};

class TnxServerRestructureTaskInfo : public TnxServerTaskInfo {
public:
  TnxServerRestructureTaskInfo(TnxAbstractSession* session,
                               std::unique_ptr<TnxServerRestructureContainer> container);
  ~TnxServerRestructureTaskInfo() override;

protected:
  TnxResult DoExecute() override;

private:
  std::unique_ptr<TnxServerRestructureContainer> FContainer;
};

}  // namespace nx

namespace nx {

// Rebuilds one index of a cursor's table. A unique index over duplicate
// keys fails with 9729 before the index is emptied, so that the old index
// stays; otherwise the index is emptied and refilled, committed in pieces
// when the transaction grows past a third of the cache (at most 256 MB).
class TnxBaseServerRebuildIndexTaskInfo : public TnxServerTaskInfo {
public:
  // Total: the table's record count.
  TnxBaseServerRebuildIndexTaskInfo(TnxServerTableCursor& cursor, int32_t indexNo);

protected:
  TnxResult DoExecute() override;
  TnxServerTableCursor* FCursor;
  int32_t FIndexNo;

private:
  TnxResult FindDuplicates();
};

// The database's rebuild: owns the cursor and the database it was opened
// in, and frees both when its work ends.
class TnxServerRebuildIndexTaskInfo : public TnxBaseServerRebuildIndexTaskInfo {
public:
  TnxServerRebuildIndexTaskInfo(TnxServerTableCursor& cursor, int32_t indexNo,
                                TnxServerDatabase* database);
  ~TnxServerRebuildIndexTaskInfo() override;

protected:
  TnxResult DoExecute() override;

private:
  void FreeParts() noexcept;
  TnxServerDatabase* FDatabase;
};

}  // namespace nx

namespace nx {

// Recovers a damaged table block by block: every data block of the table's
// record engine found in its files (by owner ID) gives the records the
// storage can still read; they go into the target ("<name>_Recovered"),
// and a record the target refuses into the failed table ("<name>_Failed").
// A block that cannot be read or scanned counts as failed and the walk
// goes on; only a failing write to both targets, a cancel or the deadline
// (one day) end the run. Owns its cursors and database.
class TnxServerRecoverTaskInfo : public TnxServerTaskInfo {
public:
  TnxServerRecoverTaskInfo(TnxServerTableCursor& source, TnxServerTableCursor& target,
                           TnxServerTableCursor& failed, TnxServerDatabase* database);
  ~TnxServerRecoverTaskInfo() override;

  // Blocks that could not be read or scanned.
  uint32_t FailedBlocks() const noexcept { return FFailedBlocks; }

protected:
  TnxResult DoExecute() override;

private:
  // One table of the three (the root or a nested one): its source, target
  // and failed cursors and the owner of its record blocks.
  struct TNode;
  void FreeParts() noexcept;
  // Cursors on the nested tables of Table (and theirs), into FNested.
  void OpenNested(TnxServerBaseTable& table);
  // Into the node's target, else into its failed table; 0, or the failed
  // table's code.
  TnxResult Place(TNode& node, const uint8_t* record);
  TnxResult InsertInto(TNode& node, TnxServerTableCursor& cursor, uint8_t* record);
  TnxServerTableCursor* FSource;
  TnxServerTableCursor* FTarget;
  TnxServerTableCursor* FFailed;
  TnxServerDatabase* FDatabase;
  std::vector<TNode> FNested;
  uint32_t FFailedBlocks = 0;
  uint32_t FRecovered = 0;
};

}  // namespace nx
