/*
 * Keeps one process-wide list of start-up steps, runs it forward on start and backward on stop.
 * New steps are accepted only while the engine is stopped; a start runs a level-ordered copy of
 * the list and records what ran, and a shutdown undoes that record. One lock guards the list, the
 * record and the started flag. It is held while the step procedures run, so other threads wait
 * until a start or stop has finished. The list itself survives a shutdown, so the engine can be
 * started again.
 */
#include "nxEngineStartup.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxllSync.h"

namespace nx {

namespace {

struct TStep {
  TnxStartupLevel Level;
  std::string Name;
  TnxStartupProc Register;
  TnxStartupProc Unregister;
};

struct TStartup {
  // Recursive: a registration may ask whether the engine is started.
  std::recursive_mutex Lock;
  std::vector<TStep> Steps{{nxslFoundation, "foundation", nxRegisterFoundation,
                            nxUnregisterFoundation}};
  std::vector<TStep> Ran;  // in the order they ran
  bool Started = false;
};

TStartup& Startup() {
  // Built on first use, so a step can be added from another file's static initialiser whatever the
  // initialisation order.
  static TStartup startup;
  return startup;
}

std::vector<TStep> InRunOrder(const std::vector<TStep>& steps) {
  std::vector<TStep> ordered = steps;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TStep& a, const TStep& b) { return a.Level < b.Level; });
  return ordered;
}

// Undoes steps last first; the first failure is answered, the rest go on.
std::exception_ptr UndoSteps(const std::vector<TStep>& ran) noexcept {
  std::exception_ptr first;
  for (auto it = ran.rbegin(); it != ran.rend(); ++it) {
    try {
      if (it->Unregister) it->Unregister();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

}  // namespace

void nxAddEngineStartupStep(TnxStartupLevel level, std::string_view name,
                            TnxStartupProc registerProc, TnxStartupProc unregisterProc) {
  TStartup& startup = Startup();
  std::lock_guard<std::recursive_mutex> guard(startup.Lock);
  // The name test comes before the started test, so adding a known step again is harmless even
  // while the engine runs.
  for (const TStep& step : startup.Steps)
    if (step.Name == name) return;
  if (startup.Started)
    throw EnxBaseException::CreateByCodeMsg(DBIERR_NOTAPPLICABLE,
                                            nxErrorKeyValue("Step", name));
  startup.Steps.push_back(
      {level, std::string(name), std::move(registerProc), std::move(unregisterProc)});
}

std::vector<std::string> nxEngineStartupSteps() {
  TStartup& startup = Startup();
  std::lock_guard<std::recursive_mutex> guard(startup.Lock);
  std::vector<std::string> names;
  for (const TStep& step : InRunOrder(startup.Steps)) names.push_back(step.Name);
  return names;
}

void nxEngineStartup() {
  TStartup& startup = Startup();
  std::lock_guard<std::recursive_mutex> guard(startup.Lock);
  if (startup.Started) return;
  std::vector<TStep> ran;
  for (TStep& step : InRunOrder(startup.Steps)) {
    try {
      if (step.Register) step.Register();
    } catch (...) {
      UndoSteps(ran);  // the registration's failure is the one to raise
      throw;
    }
    // Recorded only after success: if the third step throws, the second and then the first are
    // undone, but not the third. The move empties the sorted copy, not Steps.
    ran.push_back(std::move(step));
  }
  startup.Ran = std::move(ran);
  startup.Started = true;
}

void nxEngineShutdown() {
  TStartup& startup = Startup();
  std::lock_guard<std::recursive_mutex> guard(startup.Lock);
  if (!startup.Started) return;
  const std::exception_ptr failure = UndoSteps(startup.Ran);
  // State is reset before the rethrow, so a failed shutdown still leaves the engine stopped.
  startup.Ran.clear();
  startup.Started = false;
  if (failure) std::rethrow_exception(failure);
}

bool nxEngineStarted() {
  TStartup& startup = Startup();
  std::lock_guard<std::recursive_mutex> guard(startup.Lock);
  return startup.Started;
}

void nxRegisterFoundation() { nxInitEventPool(); }

void nxUnregisterFoundation() { nxDoneEventPool(); }

}  // namespace nx
