// The library's CPU for one 16-header poll run, on the scripted socket layer.
// The argument adds filler lines to every header: the slope between the two
// runs is the cost of one parsed header line. BM_LayerOnly is the scripted
// layer's own share of a run, to subtract.
#include <benchmark/benchmark.h>

#include "engine_run.h"

namespace {

void BM_EngineRun(benchmark::State &state) {
  bench::EngineRun run(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!run.once()) {
      state.SkipWithError("the run did not end with 16 mails");
      break;
    }
  }
  state.counters["header_lines"] = static_cast<double>(run.header_lines());
}

void BM_LayerOnly(benchmark::State &state) {
  bench::EngineRun run(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!run.layer_only()) {
      state.SkipWithError("the scripted connection did not close");
      break;
    }
  }
  state.counters["header_lines"] = static_cast<double>(run.header_lines());
}

}  // namespace

BENCHMARK(BM_EngineRun)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerOnly)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
