// A short TLS conversation (greeting, USER, PASS, STAT, QUIT) on the socket
// layer, N times in a row, for valgrind --tool=callgrind: each connection a
// full handshake, or (--resume) each offering the session the one before it
// saved. Under callgrind each connection's count is dumped on its own,
// labelled "full" or "resumed" by what the handshake turned out to be (a
// pre-forking server's other processes may not know the ticket), so each
// kind is counted from its own connections only:
//
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=F
//            tls_resume [--resume] HOST PORT USER PASSWORD_FILE CA_FILE N
//
// Prints how many connections ended well and how many resumed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "tyvcsock.h"

namespace {

struct Run {
  std::string user, password;
  std::vector<unsigned char> session;
  int step = 0;
  bool ok = false;
  bool resumed = false;
};

void on_close(csock *, void *) { csock_loop_break(); }

void on_line(csock *c, void *context) {
  auto *r = static_cast<Run *>(context);
  char *line = nullptr;
  while (csock_getline(c, &line) > 0) {
    if (std::strncmp(line, "+OK", 3) != 0) {
      csock_close(c, 0);
      return;
    }
    switch (r->step++) {
      case 0: csock_printf(c, "USER %s\r\n", r->user.c_str()); break;
      case 1: csock_printf_secret(c, 5, "PASS %s\r\n", r->password.c_str()); break;
      case 2: csock_printf(c, "STAT\r\n"); break;
      case 3: csock_printf(c, "QUIT\r\n"); break;
      default: {
        r->ok = true;
        r->resumed = csock_tls_resumed(c) != 0;
        const long n = csock_tls_session_save(c, nullptr, 0);
        r->session.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
        if (n > 0 && csock_tls_session_save(c, r->session.data(), r->session.size()) != n)
          r->session.clear();
        csock_close(c, 0);
        return;
      }
    }
  }
}

int on_connected(csock *c, void *context) {
  csock_connection(c, on_line, on_close, context);
  return 0;
}

int on_failed(int problem, void *) {
  std::fprintf(stderr, "tls_resume: connect failed, problem %d\n", problem);
  csock_loop_break();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  const bool resume = argc > 1 && std::strcmp(argv[1], "--resume") == 0;
  if (resume) ++i;
  if (argc - i != 6) {
    std::fprintf(stderr, "usage: tls_resume [--resume] HOST PORT USER PASSWORD_FILE CA_FILE N\n");
    return 2;
  }
  const char *host = argv[i];
  uint16_t port = 0;
  if (csock_tcpport(argv[i + 1], &port) < 0) return 2;
  Run run;
  run.user = argv[i + 2];
  std::ifstream pf(argv[i + 3]);
  std::getline(pf, run.password);
  if (csock_ssl_set_ca(argv[i + 4], nullptr) != 0) return 2;
  const int n = std::atoi(argv[i + 5]);
  csock_tls_sessions_keep(1);
  int ok = 0, resumed = 0;
  std::vector<unsigned char> saved;
  for (int k = 0; k < n; ++k) {
    if (resume && !saved.empty()) csock_tls_session_offer(saved.data(), saved.size());
    run.step = 0;
    run.ok = run.resumed = false;
    run.session.clear();
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    if (sslconnector_start(host, port, on_connected, on_failed, &run) < 0) break;
    csock_loop_run();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(!run.ok ? "failed" : run.resumed ? "resumed" : "full");
    ok += run.ok ? 1 : 0;
    resumed += run.resumed ? 1 : 0;
    saved = run.session;
  }
  csock_shutdown();
  std::printf("connections %d ok %d resumed %d\n", n, ok, resumed);
  return ok == n ? 0 : 1;
}
