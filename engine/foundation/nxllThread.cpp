/*
 * Runs an object's code on its own std::thread and settles who joins and deletes the object. Start
 * launches ThreadProc, which runs Execute, then DoTerminate, and last marks the thread finished
 * under FLock. FreeOnTerminate takes the same lock, so either the ending thread deletes the object
 * or the caller does. TnxInitThread splits the body into initialise, run and finalise steps and
 * hands a failure of the first to WaitForInit.
 */
#include "nxllThread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <typeinfo>

#include "nxllClasses.h"

namespace nx {

TnxThreadPriority nxReadThreadPriority(TnxReader& reader) {
  switch (reader.NextValue()) {
    case vaInt8:
    case vaInt16:
    case vaInt32: {
      const int32_t value = reader.ReadInteger();
      // An out-of-range number is refused by the throw below, whereas the constructor and
      // SetPriority clamp it.
      if (value >= nxMinThreadPriority && value <= nxMaxThreadPriority) return value;
      break;
    }
    case vaIdent: {
      TnxThreadPriority value = 0;
      if (nxIdentToThreadPriority(reader.ReadIdent(), value)) return value;
      break;
    }
    default:
      break;
  }
  throw EReadError(SInvalidPropertyValue);
}

void nxWriteThreadPriority(TnxWriter& writer, TnxThreadPriority value) {
  std::string ident;
  if (nxThreadPriorityToIdent(value, ident))
    writer.WriteIdent(ident);
  else
    writer.WriteInteger(value);
}

void TnxThreadDeleter::operator()(TnxThread* thread) const noexcept {
  if (!thread) return;
  thread->Terminate();
  try {
    thread->WaitFor();
  } catch (...) {
    // Only a wait from the thread itself fails; the destructor copes.
  }
  delete thread;
}

TnxThread::TnxThread(TnxThreadPriority priority)
    : FPriority(std::clamp(priority, nxMinThreadPriority, nxMaxThreadPriority)) {}

TnxThread::~TnxThread() {
  if (FThread.joinable()) {
    Terminate();
    // A thread cannot join itself, and destroying a joinable std::thread ends the process, so this
    // case detaches.
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
}

void TnxThread::Start() {
  if (FStarted.exchange(true)) return;
  if (FName.empty()) FName = nxClassNameOf(typeid(*this));
  // The thread's end takes the lock too, so it sees FThread assigned.
  std::lock_guard<std::mutex> guard(FLock);
  FThread = std::thread([this] { ThreadProc(); });
}

int32_t TnxThread::WaitFor() {
  // Lets one caller join while others queue and then find nothing to join. FLock would deadlock
  // here: ThreadProc needs it to finish.
  std::lock_guard<std::mutex> guard(FJoinLock);
  if (FThread.joinable()) FThread.join();
  return FReturnValue.load();
}

std::string TnxThread::Name() const {
  return FName.empty() ? nxClassNameOf(typeid(*this)) : FName;
}

// Windows priorities to nice values: each step of the named levels is 5
// nice units; the extremes end at the system's limits.
void TnxThread::SetPriority(TnxThreadPriority priority) noexcept {
  FPriority.store(std::clamp(priority, nxMinThreadPriority, nxMaxThreadPriority));
  ApplyPriority();
}

void TnxThread::ApplyPriority() noexcept {
  // Before ThreadProc stores the id, the priority is only remembered; ThreadProc applies it after
  // storing the id, so a change during start-up is not lost.
  const int id = FSystemID.load();
  if (id == 0) return;
  // Priority 2 gives -10; from 4 upwards the result stays at -20.
  const int nice = std::clamp(-5 * FPriority.load(), -20, 19);
  // Raising a priority needs a privilege the process may not have.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice);
}

void TnxThread::Execute() {
  try {
    DoExecute();
  } catch (const Exception& e) {
    // Other exception types, and whatever this call throws, end up in ThreadProc's
    // FFatalException.
    HandleException(e);
  }
}

void TnxThread::DoTerminate() {
  if (OnTerminate) OnTerminate(*this);
}

void TnxThread::ThreadProc() noexcept {
  FSystemID.store(static_cast<int>(gettid()));
  ApplyPriority();
  (void)pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    // An earlier failure from Execute takes precedence.
    if (!FFatalException) FFatalException = std::current_exception();
  }
  bool freeSelf = false;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FFinished.store(true);
    freeSelf = FFreeOnTerminate;
    if (freeSelf) FThread.detach();
  }
  // Outside the block above, because the guard must release FLock before the object holding it is
  // destroyed.
  if (freeSelf) delete this;
}

void TnxThread::FreeOnTerminate(TnxThreadPtr<TnxThread> thread) noexcept {
  TnxThread* self = thread.release();
  if (!self) return;
  {
    std::lock_guard<std::mutex> guard(self->FLock);
    // Not started, finished or already joined: no thread will pick up the flag, so the object is
    // deleted here.
    if (self->FThread.joinable() && !self->FFinished.load()) {
      self->FFreeOnTerminate = true;
      return;
    }
  }
  TnxThreadDeleter()(self);
}

void TnxInitThread::DoExecute() {
  bool initialised = false;
  try {
    InitializeThread();
    initialised = true;
  } catch (...) {
    Terminate();
    FInitException = std::current_exception();
  }
  // Released on failure too, and after FInitException is set, so WaitForInit always wakes and can
  // read it.
  FInitSemaphore.release();
  if (!initialised) return;
  try {
    RunThread();
  } catch (...) {
    try {
      FinalizeThread();
    } catch (...) {
      // The body's failure is the one to report.
    }
    throw;
  }
  FinalizeThread();
}

void TnxInitThread::WaitForInit() {
  FInitSemaphore.acquire();
  if (std::exception_ptr failure = std::exchange(FInitException, nullptr)) {
    // Lets the failed thread end before the caller sees the exception.
    WaitFor();
    std::rethrow_exception(failure);
  }
}

}  // namespace nx
