// The engine's one start-up and shutdown routine.
//
// Every folder registers what it offers (class families, sub-engines,
// header access factories, ...) in one registration function and removes
// it in one unregistration function. The program's start-up adds each
// folder's pair as a step -- each folder offers a function that does so
// and first adds the steps of the folders below it -- and then calls
// nxEngineStartup once; nxEngineShutdown undoes the steps in reverse. The
// foundation never names a higher folder: it only runs the list.
//
//   void nxAddStorageStartupSteps() {
//     nxAddDictionaryStartupSteps();
//     nxAddEngineStartupStep(nxslStorage, "storage", nxRegisterStorage,
//                            nxUnregisterStorage);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nx {

// Levels of the folders: steps run by level, lower first.
using TnxStartupLevel = int32_t;
inline constexpr TnxStartupLevel nxslFoundation = 100;
inline constexpr TnxStartupLevel nxslDictionary = 200;
inline constexpr TnxStartupLevel nxslStorage = 300;
inline constexpr TnxStartupLevel nxslMapping = 400;
inline constexpr TnxStartupLevel nxslServer = 500;
inline constexpr TnxStartupLevel nxslDataset = 600;
inline constexpr TnxStartupLevel nxslSql = 700;
inline constexpr TnxStartupLevel nxslApp = 800;

using TnxStartupProc = std::function<void()>;

// Adds a step. A step whose name is there already is not added again, so a
// folder may add the folders below it without caring who did so first.
// Steps of one level run in the order they were added. Adding a new step
// while the engine is started raises EnxBaseException 10756 (it would never
// run).
void nxAddEngineStartupStep(TnxStartupLevel level, std::string_view name,
                            TnxStartupProc registerProc, TnxStartupProc unregisterProc);
// The steps' names in the order they run.
std::vector<std::string> nxEngineStartupSteps();

// Runs every step's registration, the foundation's first. When one fails,
// the steps already run are undone in reverse and the failure is raised.
// Nothing happens when the engine is started already.
void nxEngineStartup();
// Undoes the steps that ran, in reverse. Every step is undone even when one
// fails; the first failure is raised at the end. Nothing happens when the
// engine is not started.
void nxEngineShutdown();
bool nxEngineStarted();

// The foundation's own step: the process-wide event pool.
void nxRegisterFoundation();
void nxUnregisterFoundation();

}  // namespace nx
