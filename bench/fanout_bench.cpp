// Stage fan-out: one stage of N no-op actions run by the stage loop, against
// creating and joining N bare std::threads. Both count the bodies that ran, so
// that a stage that loses actions fails instead of looking fast.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "platform/error.h"

namespace {

using haltwatch::actions::Action;
using haltwatch::actions::Step;

std::atomic<int64_t> ran{0};

// Reports success at once: all that is left is the runner's own cost.
class NoOp : public Action {
 public:
  haltwatch::platform::Result<std::unique_ptr<Action>> Create(
      const haltwatch::config::ActionConfig&) const override {
    return std::unique_ptr<Action>(std::make_unique<NoOp>());
  }
  Step DryExecute() override { return Execute(); }
  Step Execute() override {
    ran.fetch_add(1, std::memory_order_relaxed);
    return Step::Done();
  }
};

void BM_StageFanout(benchmark::State& state) {
  const int64_t n = state.range(0);
  haltwatch::actions::StagedActions staged;
  haltwatch::actions::Stage stage;
  for (int64_t i = 0; i < n; ++i) stage.Actions.push_back(std::make_unique<NoOp>());
  staged.Stages.push_back(std::move(stage));
  haltwatch::platform::Notifier silent;
  const haltwatch::platform::Env env{
      haltwatch::platform::SystemSpawner(), haltwatch::platform::SystemClock(), silent, {}};
  for (auto _ : state) {
    ran = 0;
    staged.Execute(env);
    if (ran.load() != n) {
      state.SkipWithError("an action of the stage did not run");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_BareThreads(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    ran = 0;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      threads.emplace_back([] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    for (std::thread& t : threads) t.join();
    if (ran.load() != n) {
      state.SkipWithError("a thread did not run");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The work happens on other threads: only wall time means anything.
BENCHMARK(BM_StageFanout)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareThreads)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
