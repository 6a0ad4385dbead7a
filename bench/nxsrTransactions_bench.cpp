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

// The same through a session's transaction context: the public operations'
// deadline, session lock and notifications around the owned transaction.
void BM_ContextTransactionStartCommit(benchmark::State& state) {
  nxAddServerStartupSteps();
  nxEngineStartup();
  {
    TnxComponentPtr<TnxServerEngine> engine = nxCreateComponent<TnxServerEngine>();
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->ChangeState(nxssStarted);
    TnxAbstractSession* session = nullptr;
    TnxAbstractTransContext* context = nullptr;
    if (engine->SessionOpen(session, "", "", "", 0) != 0 ||
        session->TransContextOpen(context, 0) != 0) {
      state.SkipWithError("no session");
    } else {
      for (auto _ : state) {
        context->TransactionStart(false, false);
        benchmark::DoNotOptimize(context->TransactionCommit());
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  nxEngineShutdown();
}
BENCHMARK(BM_ContextTransactionStartCommit);

}  // namespace
}  // namespace nx
