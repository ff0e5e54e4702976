// One whole poll run on the scripted socket layer: 20 mails listed, the
// newest 16 fetched header-only, each header shaped like a real mail's. No
// network and no loop, so what is measured is the library's own work (plus
// the scripted layer's bookkeeping, which makes it an upper bound).
#ifndef BENCH_ENGINE_RUN_H
#define BENCH_ENGINE_RUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct EngineRun {
  // extra_lines: filler header lines added to each mail, to cost a line.
  explicit EngineRun(int extra_lines = 0);
  ~EngineRun();
  // One poll of a fresh account; false when it did not end as a clean run
  // with 16 mails.
  bool once();
  // The same lines through the scripted layer alone, to a reader that only
  // takes them and answers where the library would: the share of once()
  // that is not the library's.
  bool layer_only();
  // Header lines the library is given per run (the empty line included).
  uint64_t header_lines() const { return header_lines_; }

 private:
  std::vector<std::string> before_tops_;  // greeting to the end of UIDL
  std::vector<std::vector<std::string>> tops_;
  uint64_t header_lines_ = 0;
  std::string dir_;
};

}  // namespace bench

#endif
