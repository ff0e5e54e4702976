// Polls against the real servers bench/servers.sh starts: the library's
// poll from request to callback beside the blocking client, over plain and
// TLS, against a server that writes its replies in pieces, 16 accounts at
// once, and the heap an account keeps afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "blocking_client.h"
#include "kivlib.h"
#include "pop3lib.h"
#include "tyvcsock.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Env {
  std::string host, user, password, ca_file, popa3d_host;
  uint16_t plain_port = 0, tls_port = 0;
  bool popa3d = false;
};

const Env &env() {
  static const Env e = [] {
    auto get = [](const char *name, const char *fallback) {
      const char *v = getenv(name);
      return std::string(v != nullptr ? v : fallback);
    };
    Env r;
    r.host = get("BENCH_HOST", "127.0.0.1");
    r.user = get("BENCH_USER", "bench");
    r.password = get("BENCH_PASSWORD", "secret");
    r.ca_file = get("BENCH_CA_FILE", "");
    r.popa3d_host = get("BENCH_POPA3D_HOST", "127.0.0.78");
    r.popa3d = get("BENCH_POPA3D", "no") == "yes";
    r.plain_port = static_cast<uint16_t>(std::stoi(get("BENCH_PLAIN_PORT", "11110")));
    r.tls_port = static_cast<uint16_t>(std::stoi(get("BENCH_TLS_PORT", "11995")));
    return r;
  }();
  return e;
}

// One library for the whole process, as in the daemon.
void library_up() {
  static bool up = false;
  if (up) return;
  up = true;
  static char dir[] = "/tmp/pop3bench-store-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  uids_set_file((std::string(dir) + "/uids.xml").c_str());
  if (!env().ca_file.empty()) csock_ssl_set_ca(env().ca_file.c_str(), nullptr);
  // BENCH_FAST_POLL=1: the fast conversation (each poll's account is new, so
  // it asks CAPA and pipelines, but has no headers to reuse).
  const char *fast = getenv("BENCH_FAST_POLL");
  pop3lib_set_fast_poll(fast != nullptr && fast[0] == '1' ? 1 : 0);
  pop3lib_init(nullptr);
}

struct Waiter {
  int pending = 0;
  Clock::time_point last;
};

void on_done(pop3lib_konto *, void *context) {
  auto *w = static_cast<Waiter *>(context);
  w->last = Clock::now();
  if (--w->pending == 0) csock_loop_break();
}

struct Account {
  const char *host;
  uint16_t port;
  const char *user;
  int32_t ssl_state;  // -1: as the port gives it
};

pop3lib_konto *add(const Account &a) {
  pop3lib_konto *k = pop3lib_add_konto(a.host, a.port, a.user, env().password.c_str());
  if (k != nullptr && a.ssl_state >= 0) k->ssl_state = a.ssl_state;
  return k;
}

bool run_ok(const pop3lib_konto *k, uint32_t mails) {
  return k->error_code == 0 && (k->poll_state & POP3LIB_POLL_DONE) != 0 && k->number == mails;
}

// Polls every account at once; the seconds from the first request to the
// last callback, or -1 when a run failed.
double poll_all(pop3lib_konto **kontos, int count, int with_body, uint32_t mails) {
  Waiter w;
  w.pending = count;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (pop3lib_poll_konto(kontos[i], with_body, 30, &w, on_done) != 0) return -1;
  csock_loop_run();
  if (w.pending != 0) return -1;
  for (int i = 0; i < count; ++i)
    if (!run_ok(kontos[i], mails)) return -1;
  return std::chrono::duration<double>(w.last - start).count();
}

// Fresh accounts each time: a known mail is not fetched again, and the
// target is the first poll's full work. Seconds, or -1 (error in *why).
double poll_fresh(const Account *accounts, int count, bool tls, uint32_t mails,
                  std::string *why) {
  csock_ssl_disable(tls ? 0 : 1);
  pop3lib_konto *kontos[32];
  for (int i = 0; i < count; ++i) {
    kontos[i] = add(accounts[i]);
    if (kontos[i] != nullptr) continue;
    *why = "account not added";
    pop3lib_free_konten();
    return -1;
  }
  const double seconds = poll_all(kontos, count, 0, mails);
  if (seconds < 0) *why = kontos[0]->error_text[0] != '\0' ? kontos[0]->error_text : "run failed";
  for (int i = 0; i < count; ++i) pop3lib_free_konto(kontos[i]);
  return seconds;
}

void poll_accounts(benchmark::State &state, const Account *accounts, int count, bool tls,
                   uint32_t mails) {
  library_up();
  std::string why;
  for (auto _ : state) {
    const double seconds = poll_fresh(accounts, count, tls, mails, &why);
    if (seconds < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// Process CPU, user and system: the kernel's loopback work for our sends
// is done on our time.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Two ways of doing the same, taken turn about, so that a change in the
// machine's load between them cannot pass for a difference; the iteration
// time is the subject's, the counters hold both means and their ratio.
template <typename Subject, typename Yardstick>
void paired(benchmark::State &state, Subject subject, Yardstick yardstick) {
  library_up();
  double subject_sum = 0, yardstick_sum = 0, subject_cpu = 0, yardstick_cpu = 0;
  std::string why;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const double y = yardstick(&why);
    const double cpu1 = cpu_seconds();
    const double s = y < 0 ? -1 : subject(&why);
    if (s < 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    yardstick_cpu += cpu1 - cpu0;
    subject_cpu += cpu_seconds() - cpu1;
    yardstick_sum += y;
    subject_sum += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["subject_us"] = subject_sum / n * 1e6;
  state.counters["yardstick_us"] = yardstick_sum / n * 1e6;
  state.counters["subject_cpu_us"] = subject_cpu / n * 1e6;
  state.counters["yardstick_cpu_us"] = yardstick_cpu / n * 1e6;
  state.counters["ratio"] = subject_sum / yardstick_sum;
}

double blocking_once(const std::string &host, uint16_t port, std::string *why) {
  const Clock::time_point start = Clock::now();
  const long got = blocking_poll(host.c_str(), port, env().user.c_str(), env().password.c_str(),
                                 5, 20, 0);
  const Clock::time_point end = Clock::now();
  if (got >= 0) return std::chrono::duration<double>(end - start).count();
  *why = "blocking poll failed";
  return -1;
}

// The library's plain poll against the blocking client, turn about.
void BM_PlainPair(benchmark::State &state) {
  const Account a{env().host.c_str(), env().plain_port, env().user.c_str(), -1};
  paired(
      state, [&](std::string *why) { return poll_fresh(&a, 1, false, 16, why); },
      [&](std::string *why) { return blocking_once(env().host, env().plain_port, why); });
}

void BM_LibraryTls(benchmark::State &state) {
  const Account a{env().host.c_str(), env().tls_port, env().user.c_str(), -1};
  poll_accounts(state, &a, 1, true, 16);
}

// popa3d on 110, where a port-110 account ends up after its fall-back.
void BM_LibraryPopa3d(benchmark::State &state) {
  if (!env().popa3d) {
    state.SkipWithError("popa3d not running");
    return;
  }
  const Account a{env().popa3d_host.c_str(), 110, env().user.c_str(), POP3LIB_SSL_PLAIN_OK};
  poll_accounts(state, &a, 1, false, 16);
}

std::string multi_user(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "multi%02d", i + 1);
  return name;
}

// 16 accounts of 8 mails polled at once against one of them alone, turn about.
void BM_ConcurrentPair(benchmark::State &state) {
  std::string users[16];
  Account accounts[16];
  for (int i = 0; i < 16; ++i) {
    users[i] = multi_user(i);
    accounts[i] = Account{env().host.c_str(), env().plain_port, users[i].c_str(), -1};
  }
  paired(
      state, [&](std::string *why) { return poll_fresh(accounts, 16, false, 8, why); },
      [&](std::string *why) { return poll_fresh(accounts, 1, false, 8, why); });
}

// The naive client against popa3d, for the record: it waits out the delayed
// ACK before every piece of every reply.
void BM_BlockingPopa3d(benchmark::State &state) {
  if (!env().popa3d) {
    state.SkipWithError("popa3d not running");
    return;
  }
  std::string why;
  for (auto _ : state) {
    const double seconds = blocking_once(env().popa3d_host, 110, &why);
    if (seconds < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// Slab bytes an account holds after its poll, strings and record included.
void BM_HeapPerAccount(benchmark::State &state) {
  library_up();
  csock_ssl_disable(1);
  const int with_body = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = slab_live_bytes();
    pop3lib_konto *k = add({env().host.c_str(), env().plain_port, env().user.c_str(), -1});
    if (poll_all(&k, 1, with_body, 16) < 0) {
      state.SkipWithError(k->error_text);
      break;
    }
    bytes = slab_live_bytes() - before;
    pop3lib_free_konto(k);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["KiB"] = static_cast<double>(bytes) / 1024.0;
}

}  // namespace

BENCHMARK(BM_PlainPair)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LibraryTls)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BlockingPopa3d)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibraryPopa3d)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ConcurrentPair)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_HeapPerAccount)->Arg(0)->Arg(1)->Iterations(3);

BENCHMARK_MAIN();
