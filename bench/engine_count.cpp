// Runs the scripted 16-header poll (or its scripted-layer share) a given
// number of times, for an
// instruction count under callgrind: the difference between two counts
// divided by the difference in runs is the cost of one run, free of start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_run.h"

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "run") != 0 && std::strcmp(argv[1], "layer") != 0)) {
    std::fprintf(stderr, "usage: engine_count run|layer RUNS [EXTRA_HEADER_LINES]\n");
    return 2;
  }
  const bool layer = std::strcmp(argv[1], "layer") == 0;
  const int runs = std::atoi(argv[2]);
  bench::EngineRun run(argc == 4 ? std::atoi(argv[3]) : 0);
  for (int i = 0; i < runs; ++i) {
    if (!(layer ? run.layer_only() : run.once())) {
      std::fprintf(stderr, "run %d did not end with 16 mails\n", i);
      return 1;
    }
  }
  std::printf("%llu\n", static_cast<unsigned long long>(run.header_lines()));
  return 0;
}
