// Task progress, the task thread and the record count task.
#include "nxsrServerEngineTasks.h"

#include <algorithm>
#include <thread>

#include "nxllBdeStrings.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Keeps the low 32 bits of the millisecond clock, which wrap after about 49.7 days. Differences
// between two ticks must be taken as uint32_t to stay right across the wrap.
uint32_t Tick() noexcept { return uint32_t(uint64_t(nxEngineClock().NowMs())); }

std::atomic<TnxTaskTestHook> gTestHook{nullptr};

void CallTestHook(TnxServerTaskInfo& task, bool cancelled) {
  // The pointer is loaded once, so the test and the call see the same hook even if it is changed
  // meanwhile. Both callers run this without holding FPadlock, so a hook may ask for the task's
  // status.
  if (const TnxTaskTestHook hook = gTestHook.load()) hook(task, cancelled);
}

}  // namespace

void nxSetTaskTestHook(TnxTaskTestHook hook) noexcept { gTestHook = hook; }

// 50 of 200 gives 25. The product is 64 bits wide because done * 100 overflows 32 bits from
// 42,949,673 on, and the cap covers a count that runs past its estimated total. A zero total keeps
// the current value.
uint8_t nxTaskPercent(uint32_t done, uint32_t total, uint8_t current) noexcept {
  if (total == 0) return current;
  return uint8_t(std::min<uint64_t>(uint64_t(done) * 100 / total, 100));
}

// ------------------------------------------------------------ end state

int32_t TnxServerTaskInfo::TEndState::Release() noexcept {
  // The result is kept in a local because the object may be deleted before the return. This state
  // is counted apart from the task, as the thread still signals it after the task may have been
  // freed.
  const int32_t left = --FRefCount;
  if (left == 0) delete this;
  return left;
}

void TnxServerTaskInfo::TEndState::Attach() {
  std::lock_guard lock(FMutex);
  FRunning = true;
}

void TnxServerTaskInfo::TEndState::Signal() {
  std::lock_guard lock(FMutex);
  FRunning = false;
  FEnded.notify_all();
}

void TnxServerTaskInfo::TEndState::Wait() {
  std::unique_lock lock(FMutex);
  // The flag decides, not the notification, so a wait that begins after Signal returns at once.
  FEnded.wait(lock, [this] { return !FRunning; });
}

// ------------------------------------------------------------ task info

TnxServerTaskInfo::TnxServerTaskInfo(TnxAbstractSession* session, TnxThreadPriority priority,
                                     uint32_t total)
    : TnxAbstractTaskInfo(session), FPriority(priority), FEnd(new TEndState) {
  FStatus.StartTick = Tick();
  FStatus.LastUpdateTick = FStatus.StartTick;
  FStatus.Total = total;
}

TnxServerTaskInfo::~TnxServerTaskInfo() { WaitForEnd(); }

void TnxServerTaskInfo::BeforeDestruction() {
  // Closing cancelled it already when the session or engine goes; a task
  // freed by its owner is cancelled here.
  bool completed;
  {
    // Held just for the read: Cancel takes the same padlock itself.
    std::lock_guard lock(FPadlock);
    completed = FStatus.Completed != 0;
  }
  // Completed alone does not prove that the work has stopped: Cancel sets it while the thread
  // still counts, and Execute sets it before clearing FRunning.
  if (!completed || FRunning.load()) {
    try {
      Cancel();
    } catch (...) {
      HandleException();
    }
  }
  // The wait comes before the base class clean-up, because the thread may still be using this
  // object.
  WaitForEnd();
  TnxAbstractTaskInfo::BeforeDestruction();
}

void TnxServerTaskInfo::WaitForEnd() noexcept {
  // A task freed on its own thread (the session's clean-up run by the
  // count's last leave of the session lock) does not wait for itself.
  if (FThreadId.load() == std::this_thread::get_id()) return;
  FEnd->Wait();
}

TnxResult TnxServerTaskInfo::GetStatus(bool& completed, TnxTaskStatus& status) {
  std::lock_guard lock(FPadlock);
  completed = FStatus.Completed != 0;
  status = FStatus;
  return 0;
}

// Asks the task to stop and does not wait for it. The status shows completed with
// DBIERR_UPDATEABORT at once, while the thread goes on until a later UpdateProgress returns true.
// A second call changes nothing.
TnxResult TnxServerTaskInfo::Cancel() {
  if (FCancelRequested.load()) return 0;
  {
    std::lock_guard lock(FPadlock);
    FCancelRequested = true;
    FStatus.ResultCode = DBIERR_UPDATEABORT;
    FStatus.LastUpdateTick = Tick();
    FStatus.Completed = 1;
  }
  CallTestHook(*this, true);
  return 0;
}

// True tells the worker to stop. The flag is tested under the padlock that Cancel sets it under,
// so once a cancel is recorded no late update can overwrite its result code.
bool TnxServerTaskInfo::UpdateProgress(uint32_t done, uint32_t second, int32_t code) {
  CallTestHook(*this, false);
  std::lock_guard lock(FPadlock);
  if (FCancelRequested.load()) return true;
  FStatus.Done = done;
  FStatus.Second = second;
  FStatus.ResultCode = code;
  FStatus.LastUpdateTick = Tick();
  FStatus.PercentDone = nxTaskPercent(done, FStatus.Total, FStatus.PercentDone);
  return false;
}

void TnxServerTaskInfo::MarkCompleted() {
  std::lock_guard lock(FPadlock);
  FStatus.Completed = 1;
}

TnxResult TnxServerTaskInfo::Execute() {
  FRunning = true;
  {
    std::lock_guard lock(FStartMutex);
    // Set under the mutex that WaitForStart waits with, so the wake-up cannot fall between its
    // test and its sleep.
    FStarted = true;
  }
  FStartEvent.notify_all();
  TnxResult code;
  try {
    code = DoExecute();
  } catch (...) {
    code = HandleException();
  }
  UpdateProgress(FinalDone, FinalSecond, code);
  MarkCompleted();
  TnxResult result;
  {
    std::lock_guard lock(FPadlock);
    // Read back from the status and not taken from code: after a cancel the update above was
    // refused, and DBIERR_UPDATEABORT stands.
    result = FStatus.ResultCode;
  }
  // Must come before AfterExecute, which may free this task. From there on only the local result
  // is used.
  FRunning = false;
  AfterExecute();
  return result;
}

bool TnxServerTaskInfo::WaitForStart(uint32_t timeoutMs) {
  IClock& clock = nxEngineClock();
  std::unique_lock lock(FStartMutex);
  return clock.WaitUntil(lock, FStartEvent, clock.NowMs() + int64_t(timeoutMs),
                         [this] { return FStarted; });
}

void TnxServerTaskInfo::StartThread() {
  // Marked as running before the thread exists, so a task freed right after the start waits for
  // it.
  FEnd->Attach();
  try {
    TnxThreadPtr<TnxServerTaskThread> thread =
        TnxInitThread::Create<TnxServerTaskThread>(FPriority, *this);
    // The thread frees itself when it ends; its destructor then gives the signal that WaitForEnd
    // waits for.
    TnxThread::FreeOnTerminate(TnxThreadPtr<TnxThread>(thread.release()));
  } catch (...) {
    // No thread is left to give the signal, and without it the task's destruction would wait
    // forever.
    FEnd->Signal();
    throw;
  }
  // The wait is bounded and its result is not used, so on return the task may not have begun yet.
  WaitForStart(nxTaskStartWaitMs);
}

// ------------------------------------------------------------ task thread

TnxServerTaskThread::TnxServerTaskThread(TnxServerTaskInfo& taskInfo)
    : FTaskInfo(taskInfo), FEnd(taskInfo.EndState()) {
  SetName("TnxServerTaskThread");
}

TnxServerTaskThread::~TnxServerTaskThread() {
  // The last touch of the task: whoever frees it may go on now.
  FEnd->Signal();
}

void TnxServerTaskThread::InitializeThread() {
  // Stored before any work, so that WaitForEnd can tell when the task is freed on this very
  // thread.
  FTaskInfo.SetThreadId(std::this_thread::get_id());
  FTaskInfo.Prepare();
}

void TnxServerTaskThread::RunThread() {
  nxStartOperationTimeout(0, true);
  TnxNestedOperationGuard nested;
  // The task may be freed inside Execute's last step: not touched after.
  FTaskInfo.Execute();
}

// ------------------------------------------------------------ record count

TnxServerGetRecCountTaskInfo::TnxServerGetRecCountTaskInfo(TnxServerTableCursor& cursor,
                                                           uint8_t mode, uint32_t total)
    : TnxServerTaskInfo(cursor.Session(), nxtpNormal, total), FCursor(&cursor), FMode(mode) {}

void TnxServerGetRecCountTaskInfo::DetachCursor() noexcept {
  std::lock_guard lock(FCursorLock);
  FCursor = nullptr;
}

void TnxServerGetRecCountTaskInfo::BeforeDestruction() {
  // The base class goes first, as it waits for the thread, and the count uses FCursor without the
  // lock. After that the cursor is told to drop its pointer, so that it does not free this task
  // again.
  TnxServerTaskInfo::BeforeDestruction();
  std::lock_guard lock(FCursorLock);
  if (FCursor) FCursor->ForgetCountTask(this);
  FCursor = nullptr;
}

void TnxServerGetRecCountTaskInfo::Prepare() {
  // Taken here, before the creator goes on, so that no other call of the
  // session slips in between.
  FLock = FCursor->SessionLock();
  if (FLock) FLock->Enter();
}

TnxResult TnxServerGetRecCountTaskInfo::DoExecute() {
  const uint32_t total = Total();
  // Reports about a hundred times: a total of 1000 gives a step of 10. Totals below 100 give 1,
  // since a step of 0 would divide by zero in the test below.
  const uint32_t step = std::max<uint32_t>(1, total / 100);
  uint32_t count = 0;
  const TnxResult code = FCursor->CountInTask(FMode, count, [&](uint32_t counted) {
    // Noted at each call, between reports too, so the final update has the exact figure if the
    // count ends early.
    FinalDone = counted;
    if (counted % step != 0) return false;
    return UpdateProgress(counted, 0, 0);
  });
  FinalDone = count;
  // A cancel after the last report does not stop the scan, so it is caught here.
  if (code == 0 && CancelRequested()) return DBIERR_UPDATEABORT;
  return code;
}

void TnxServerGetRecCountTaskInfo::AfterExecute() {
  // Last: the leave may run the session's clean-up, which frees this task.
  if (RefPtr<TnxSimpleLock> lock = std::move(FLock)) {
    try {
      lock->Leave();
    } catch (...) {
      nxConvertCurrentException();
    }
  }
}

}  // namespace nx

// ------------------------------------------------------------ the cursor's side

namespace nx {

TnxResult TnxServerTableCursor::CountInTask(uint8_t mode, uint32_t& count,
                                            const TnxCountProgress& progress) {
  return CountByScan(mode, count, &progress);
}

void TnxServerTableCursor::ForgetCountTask(TnxServerTaskInfo* task) noexcept {
  // A newer count may have taken the place already; it must not be forgotten on behalf of an older
  // task.
  if (FCountTask == task) FCountTask = nullptr;
}

void TnxServerTableCursor::FreeCountTask() noexcept {
  // The task waits for its thread's end before it lets go of this cursor.
  if (TnxServerGetRecCountTaskInfo* task = std::exchange(FCountTask, nullptr))
    nxFreeServerObject(task);
}

// Not the public-operation frame: once the task runs, the session lock
// belongs to the task's thread, so this call does not leave it again.
TnxResult TnxServerTableCursor::GetRecordCountAsyncEx(uint8_t mode,
                                                      TnxAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  TnxBaseServerEngine* const engine = AnnouncedEngine();
  RefPtr<TnxSimpleLock> lock;
  try {
    nxStartOperationTimeout(Timeout() > 0 ? uint32_t(Timeout()) : 0, false);
    lock = SessionLock();
    if (lock) lock->Enter();
  } catch (...) {
    return TnxAbstractTimeoutObject::ConvertWithEngine(engine);
  }
  bool left = false;
  TnxResult result = 0;
  TnxServerTaskInfo* task = nullptr;
  try {
    uint32_t total = 0;
    bool scan;
    {
      TReadAccess access(*this);
      if (access.Code) RaiseCode(access.Code);
      scan = CountNeedsScan(mode, false);
      if (scan) {
        // The key or record count serves as the total for the percentage; the scan finds the real
        // figure.
        if (FIndexEngine)
          total = uint32_t(FIndexEngine->GetKeyCount(StorageTransaction()));
        else
          RecordEngine().GetRecordCount(StorageTransaction(), total);
      }
    }
    if (!scan) {
      uint32_t count = 0;
      if (const TnxResult code = DoGetRecordCount(mode, count, false)) RaiseCode(code);
      // Without a scan the caller still gets a task, one that is already finished. Its total
      // equals its count, so a count of 7 shows 100 percent.
      task = nxCreateServerObject<TnxServerTaskInfo>(Session(), nxtpNormal, count);
      task->UpdateProgress(count, 0, 0);
      task->MarkCompleted();
    } else {
      auto* countTask =
          nxCreateServerObject<TnxServerGetRecCountTaskInfo>(*this, mode, total);
      task = countTask;
      // The older task is detached and not freed: it was handed to a caller, who may still ask for
      // its status.
      if (TnxServerGetRecCountTaskInfo* previous = std::exchange(FCountTask, countTask))
        previous->DetachCursor();
      // The task's thread takes the session lock over.
      if (lock) lock->Leave();
      // From here the lock is no longer this call's, so the leave at the end is skipped even if
      // StartThread throws.
      left = true;
      countTask->StartThread();
    }
    taskInfo = task;
  } catch (...) {
    result = HandleException();
    if (task) {
      // Cleared before the free, so the cursor keeps no pointer to a dead task. taskInfo is still
      // null on this path.
      if (FCountTask == task) FCountTask = nullptr;
      nxFreeServerObject(task);
    }
  }
  if (lock && !left) {
    try {
      lock->Leave();
    } catch (...) {
      const TnxResult code = TnxAbstractTimeoutObject::ConvertWithEngine(engine);
      // An earlier error wins over one from the leave.
      if (result == 0) result = code;
    }
  }
  return result;
}

}  // namespace nx
