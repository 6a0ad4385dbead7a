// The engine's threads: TnxThread, a named thread whose body cannot take
// the process down, and TnxInitThread, whose creator waits until the thread
// has initialised itself and receives the exception of a failed
// initialisation in its own thread.
//
// A thread object is made unstarted (a constructor cannot run the
// descendant's body) and started by Start, or made and started by the
// Create factories. Its owner holds it in a TnxThreadPtr, whose deleter
// terminates the thread and waits for it before the object goes, or hands
// it to the thread with FreeOnTerminate.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>

#include "SysUtils.h"
#include "nxllException.h"
#include "nxllMemoryManager.h"
#include "nxllStreams.h"
#include "nxllTypes.h"

namespace nx {

inline constexpr TnxThreadPriority nxtpIdle = -15;
inline constexpr TnxThreadPriority nxtpLowest = -2;
inline constexpr TnxThreadPriority nxtpBelowNormal = -1;
inline constexpr TnxThreadPriority nxtpNormal = 0;
inline constexpr TnxThreadPriority nxtpAboveNormal = 1;
inline constexpr TnxThreadPriority nxtpHighest = 2;
inline constexpr TnxThreadPriority nxtpTimeCritical = 15;

// A priority value as a property stream holds it: by name (see
// nxThreadPriorityNames) or as a number. An unknown name or a value outside
// -15..15 raises EReadError "Invalid property value".
TnxThreadPriority nxReadThreadPriority(TnxReader& reader);
// The name when the value has one, else the number.
void nxWriteThreadPriority(TnxWriter& writer, TnxThreadPriority value);

class TnxThread;

// Terminates the thread, waits for its end, then deletes the object.
struct TnxThreadDeleter {
  void operator()(TnxThread* thread) const noexcept;
};
template <class T>
using TnxThreadPtr = std::unique_ptr<T, TnxThreadDeleter>;

class TnxThread : public TnxObject {
public:
  using TException = EnxThread;
  using TNotifyEvent = std::function<void(TnxThread& sender)>;

  explicit TnxThread(TnxThreadPriority priority = nxtpNormal);
  // The thread must have ended (TnxThreadDeleter sees to that). One still
  // running is terminated and waited for here as a last resort, when the
  // descendant's part is already gone.
  ~TnxThread() override;
  TnxThread(const TnxThread&) = delete;
  TnxThread& operator=(const TnxThread&) = delete;

  // Makes a T from Args and starts it unless CreateSuspended.
  template <class T, class... TArgs>
  static TnxThreadPtr<T> Create(bool createSuspended, TnxThreadPriority priority,
                                TArgs&&... args) {
    TnxThreadPtr<T> thread(new T(std::forward<TArgs>(args)...));
    thread->SetPriority(priority);
    if (!createSuspended) thread->Start();
    return thread;
  }

  // Starts the body; a second call does nothing.
  void Start();
  void Terminate() noexcept { FTerminated.store(true); }
  bool Terminated() const noexcept { return FTerminated.load(); }
  bool Started() const noexcept { return FStarted.load(); }
  bool Finished() const noexcept { return FFinished.load(); }
  // Waits until the body and OnTerminate have ended; answers ReturnValue.
  // At once for a thread that was never started. Not from the thread
  // itself.
  int32_t WaitFor();

  // The class name until one is set; set it before Start.
  std::string Name() const;
  void SetName(std::string name) { FName = std::move(name); }
  // Best effort: applied when the system allows it, ignored otherwise.
  TnxThreadPriority Priority() const noexcept { return FPriority.load(); }
  void SetPriority(TnxThreadPriority priority) noexcept;
  int32_t ReturnValue() const noexcept { return FReturnValue.load(); }
  // What escaped the body without being a platform exception (those go to
  // HandleException); read it after WaitFor.
  std::exception_ptr FatalException() const noexcept { return FFatalException; }

  // Hands the object over to its thread, which frees it when it ends (at
  // once when it has ended or never started).
  static void FreeOnTerminate(TnxThreadPtr<TnxThread> thread) noexcept;

  // Runs on the ending thread itself. Set it before Start.
  TNotifyEvent OnTerminate;

protected:
  // The body: DoExecute, whose platform exceptions go to HandleException.
  virtual void Execute();
  virtual void DoExecute() {}
  virtual void HandleException(const Exception&) {}
  virtual void DoTerminate();
  void SetReturnValue(int32_t value) noexcept { FReturnValue.store(value); }

private:
  void ThreadProc() noexcept;
  void ApplyPriority() noexcept;

  std::thread FThread;
  std::mutex FLock;      // FFreeOnTerminate and the end of the thread
  std::mutex FJoinLock;  // one joiner at a time
  std::string FName;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  bool FFreeOnTerminate = false;
  std::atomic<TnxThreadPriority> FPriority;
  std::atomic<int> FSystemID{0};
  std::atomic<int32_t> FReturnValue{0};
  std::exception_ptr FFatalException;
};

class TnxInitThread : public TnxThread {
public:
  using TException = EnxInitThread;
  using TnxThread::TnxThread;

  // Makes a T from Args, starts it with Priority and returns once its
  // InitializeThread has ended. A failed initialisation is raised here, in
  // the creator's thread (the same exception object), after the thread has
  // ended without running RunThread.
  template <class T, class... TArgs>
  static TnxThreadPtr<T> Create(TnxThreadPriority priority, TArgs&&... args) {
    TnxThreadPtr<T> thread(new T(std::forward<TArgs>(args)...));
    thread->SetPriority(priority);
    thread->Start();
    thread->WaitForInit();
    return thread;
  }

protected:
  virtual void InitializeThread() {}
  virtual void FinalizeThread() {}
  virtual void RunThread() {}
  // InitializeThread; after a success RunThread, then FinalizeThread (also
  // when RunThread fails, whose failure goes on to HandleException).
  void DoExecute() final;

private:
  void WaitForInit();

  std::binary_semaphore FInitSemaphore{0};
  std::exception_ptr FInitException;
};

}  // namespace nx
