// What every implicit record transaction pays before and after its own
// work: start and commit of a transaction that changed nothing, and a table
// lock granted and released.
#include <benchmark/benchmark.h>

#include "nxEngineStartup.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"

namespace nx {
namespace {

class TBenchSession : public InxTransactionSession {
public:
  void GetSessionInfo(TStringList& lines) override { lines.Add("bench"); }
};

void BM_TransactionStartCommitUnchanged(benchmark::State& state) {
  nxAddServerStartupSteps();
  nxEngineStartup();
  {
    TnxBufferManager manager("/tmp");
    TBenchSession session;
    for (auto _ : state) {
      TnxServerTransaction transaction(manager, false, &session);
      transaction.Commit();
      benchmark::DoNotOptimize(transaction.Finished());
    }
    state.SetItemsProcessed(state.iterations());
  }
  nxEngineShutdown();
}
BENCHMARK(BM_TransactionStartCommitUnchanged);

void BM_TransactionTableLockGrantRelease(benchmark::State& state) {
  nxAddServerStartupSteps();
  nxEngineStartup();
  {
    TnxBufferManager manager("/tmp");
    TBenchSession session;
    TnxServerRootTable table("Orders");
    const bool exclusive = state.range(0) != 0;
    for (auto _ : state) {
      TnxServerTransaction transaction(manager, false, &session);
      auto& link = transaction.AddLink(table, exclusive, nullptr, nullptr);
      benchmark::DoNotOptimize(link.State());
      transaction.Commit();
    }
    state.SetItemsProcessed(state.iterations());
  }
  nxEngineShutdown();
}
BENCHMARK(BM_TransactionTableLockGrantRelease)->Arg(0)->Arg(1);

}  // namespace
}  // namespace nx
