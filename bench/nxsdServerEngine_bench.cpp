// Cost of one engine API call through the public-operation pattern
// (deadline, session lock, before/after notification, exception guard) on
// a cursor double whose work is empty: what every record read pays on top
// of its own work. Goal: well inside the 0.5 us of a key lookup.
#include <benchmark/benchmark.h>

#include "../tests/engine/server/ServerDoubles.h"
#include "nxEngineStartup.h"
#include "nxsrServerRegistration.h"

namespace nx::test {
namespace {

class TCountingExtender : public TnxBaseEngineExtender {
public:
  TCountingExtender(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended)
      : TnxBaseEngineExtender(owner, extended) {}
  TnxResult Notify(uint8_t, bool, TnxExtenderArgs args) override {
    Heard += args.size();
    return 0;
  }
  size_t Heard = 0;
};

void RunRecordGet(benchmark::State& state, bool withExtender) {
  nxAddServerStartupSteps();
  nxEngineStartup();
  {
    auto engine = nxCreateComponent<TTestEngine>();
    TCursorHooks hooks;
    TSessionSet set(*engine, &hooks);
    if (withExtender)
      TnxBaseEngineExtender::Create<TCountingExtender>(nullptr, set.Cursor);
    uint8_t record[16] = {};
    for (auto _ : state) benchmark::DoNotOptimize(set.Cursor->RecordGet(0, record));
    state.SetItemsProcessed(state.iterations());
    nxFreeServerObject(set.Session);
  }
  nxEngineShutdown();
}

void BM_ApiCallThroughGuard(benchmark::State& state) { RunRecordGet(state, false); }
BENCHMARK(BM_ApiCallThroughGuard);

void BM_ApiCallThroughGuardWithExtender(benchmark::State& state) {
  RunRecordGet(state, true);
}
BENCHMARK(BM_ApiCallThroughGuardWithExtender);

}  // namespace
}  // namespace nx::test
