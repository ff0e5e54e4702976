// The process-wide event loop, one-shot timers and the layer's shutdown.
#include <signal.h>

#include <climits>
#include <ctime>

#include <event2/event.h>

#include "internal.h"
#include "kivlib.h"

namespace tyvcsock {
namespace {

event_base *g_base = nullptr;
bool g_base_adopted = false;  // the host's: never ours to free
bool g_logs_routed = false;

void event_log(int severity, const char *msg) {
  debug_printf(dbg(), "libevent(%d): %s", severity, msg);
}

// libevent's log hooks are process-wide and cannot be read back, so a host's
// own would be lost for good once replaced: ours go in only while someone
// reads our debug output.
void route_logs(bool wanted) {
  if (wanted == g_logs_routed) return;
  event_set_log_callback(wanted ? event_log : nullptr);
  g_logs_routed = wanted;
}

}  // namespace

namespace {

struct Timer {
  Timer *next;
  int handle;
  event *ev;
  timeout_fn fn;
  void *context;
};

Timer *g_timers = nullptr;
// Handles only ever grow (wrapping far away), so a stale handle held by a
// caller cannot cancel a newer timer.
int g_last_handle = 0;

Timer *find_timer(int handle, Timer ***link_out) {
  Timer **link = &g_timers;
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->handle == handle) {
      if (link_out != nullptr) *link_out = link;
      return *link;
    }
  }
  return nullptr;
}

int next_handle() {
  do {
    g_last_handle = g_last_handle == INT_MAX ? 1 : g_last_handle + 1;
  } while (find_timer(g_last_handle, nullptr) != nullptr);
  return g_last_handle;
}

void drop_timer(Timer *timer) {
  Timer **link = nullptr;
  if (find_timer(timer->handle, &link) != nullptr) *link = timer->next;
  event_free(timer->ev);
  SLAB_FREE(timer);
}

// The record goes before the callback runs: the callback may add timers or
// delete its own (now unknown) handle.
void timer_fired(evutil_socket_t, short, void *arg) {
  auto *timer = static_cast<Timer *>(arg);
  timeout_fn fn = timer->fn;
  void *context = timer->context;
  drop_timer(timer);
  fn(context);
}

}  // namespace

// A write to a connection the peer has reset raises SIGPIPE, and OpenSSL's
// and libevent's writes cannot ask the kernel not to: a host that left the
// signal at its default would die of a server's hang-up. A host's own
// handler stays.
void ignore_sigpipe() {
  struct sigaction now {};
  if (sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

event_base *base() {
  route_logs(debug_enabled(dbg()) != 0);
  if (g_base == nullptr) {
    ignore_sigpipe();
    g_base = event_base_new();
  }
  return g_base;
}

int dbg() { return debug_gethandle("tyvcsock"); }

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void timer_shutdown_all() {
  while (g_timers != nullptr) drop_timer(g_timers);
}

}  // namespace tyvcsock

using namespace tyvcsock;

int timeout_add(timeout_fn fn, int seconds, void *context, int) {
  if (fn == nullptr || seconds < 0 || base() == nullptr) return -1;
  auto *timer = static_cast<Timer *>(SLAB_CALLOC(1, sizeof(Timer)));
  if (timer == nullptr) return -1;
  timer->ev = evtimer_new(base(), timer_fired, timer);
  timeval tv{seconds, 0};
  if (timer->ev == nullptr || evtimer_add(timer->ev, &tv) != 0) {
    if (timer->ev != nullptr) event_free(timer->ev);
    SLAB_FREE(timer);
    return -1;
  }
  timer->fn = fn;
  timer->context = context;
  timer->handle = next_handle();
  timer->next = g_timers;
  g_timers = timer;
  return timer->handle;
}

void timeout_del(int handle) {
  if (handle <= 0) return;
  Timer *timer = find_timer(handle, nullptr);
  if (timer != nullptr) drop_timer(timer);
}

int csock_loop_run(void) {
  if (base() == nullptr) return -1;
  return event_base_dispatch(g_base) < 0 ? -1 : 0;
}

void csock_loop_break(void) {
  if (g_base != nullptr) event_base_loopbreak(g_base);
}

void *csock_event_base(void) { return base(); }

int csock_use_event_base(void *event_base_in) {
  auto *host = static_cast<event_base *>(event_base_in);
  if (host == nullptr) return -1;
  if (g_base != nullptr) return g_base == host && g_base_adopted ? 0 : -1;
  ignore_sigpipe();
  g_base = host;
  g_base_adopted = true;
  route_logs(debug_enabled(dbg()) != 0);
  return 0;
}

void csock_shutdown(void) {
  connector_shutdown_all();
  conn_shutdown_all();
  timer_shutdown_all();
  // Freed sockets finish in callbacks that libevent defers; without one more
  // pass their memory would be lost. A host's base runs them on its next pass
  // instead: its other events are not ours to run.
  const bool own = g_base != nullptr && !g_base_adopted;
  if (own) event_base_loop(g_base, EVLOOP_NONBLOCK);
  resolver_shutdown();
  tls_shutdown();
  attempt_shutdown();
  if (own) event_base_free(g_base);
  g_base = nullptr;
  g_base_adopted = false;
  route_logs(false);
}
