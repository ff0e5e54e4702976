// A host with an event loop of its own: it hands its base to the socket
// layer before the library starts, keeps a timer and a libevent log hook of
// its own, and runs the loop itself while the library polls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <event2/event.h>

#include <string>
#include <vector>

#include "hostile_server.h"
#include "kivlib.h"
#include "pop3lib.h"
#include "tyvcsock.h"

namespace {

struct Host {
  event_base *base = nullptr;
  pop3lib_konto *konto = nullptr;
  int ticks_while_polling = 0;
  int polls_started = 0;
  int polls_done = 0;
  bool polling = false;
  bool gave_up = false;
  std::vector<int> errors;
  std::vector<unsigned> numbers;
  std::vector<int> polls_from_callback;
  std::vector<std::string> logged;
};

Host *g_host = nullptr;

void host_log(int, const char *msg) { g_host->logged.emplace_back(msg); }

void polled(pop3lib_konto *konto, void *context) {
  auto *h = static_cast<Host *>(context);
  h->polling = false;
  ++h->polls_done;
  h->errors.push_back(konto->error_code);
  h->numbers.push_back(konto->number);
  h->polls_from_callback.push_back(pop3lib_poll_konto(konto, 1, 10, h, polled));
}

// The host's own timer: counts while a poll runs, starts the next poll, and
// ends the loop after the second.
void tick(evutil_socket_t, short, void *arg) {
  auto *h = static_cast<Host *>(arg);
  if (h->polling) {
    ++h->ticks_while_polling;
    return;
  }
  if (h->polls_done == 2) {
    event_base_loopbreak(h->base);
    return;
  }
  ++h->polls_started;
  h->polling = true;
  if (pop3lib_poll_konto(h->konto, 1, 10, h, polled) != 0) {
    ADD_FAILURE() << "poll not started";
    event_base_loopbreak(h->base);
  }
}

void give_up(evutil_socket_t, short, void *arg) {
  auto *h = static_cast<Host *>(arg);
  h->gave_up = true;
  event_base_loopbreak(h->base);
}

// libevent warns when its loop is entered from inside itself.
void provoke_warning(evutil_socket_t, short, void *arg) {
  event_base_loop(static_cast<event_base *>(arg), EVLOOP_NONBLOCK);
}

size_t reentry_warnings(const Host &h) {
  size_t n = 0;
  for (const std::string &m : h.logged) n += m.find("reentrant") != std::string::npos ? 1 : 0;
  return n;
}

TEST(HostLoop, PollsRunBesideTheHostsTimerOnTheHostsBase) {
  char tmpl[] = "/tmp/pop3lib-embed-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const size_t live = slab_live_blocks();
  uids_set_file((dir + "/maild.xml").c_str());

  Host h;
  g_host = &h;
  h.base = event_base_new();
  ASSERT_NE(h.base, nullptr);
  event_set_log_callback(host_log);
  ASSERT_EQ(csock_use_event_base(h.base), 0);
  csock_ssl_disable(1);
  // The first connection is a sound server; the second sends every byte in
  // a packet of its own, so that poll lasts many of the host's ticks.
  hostile::Server server({hostile::Fault::OneByte, hostile::Step::Greeting});
  ASSERT_EQ(pop3lib_init(nullptr), 0);
  EXPECT_EQ(csock_event_base(), h.base);
  h.konto = pop3lib_add_konto("127.0.0.1", server.port(), "user", "secret");
  ASSERT_NE(h.konto, nullptr);

  event *timer = event_new(h.base, -1, EV_PERSIST, tick, &h);
  event *backstop = evtimer_new(h.base, give_up, &h);
  timeval every{0, 5000};
  timeval limit{20, 0};
  event_add(timer, &every);
  evtimer_add(backstop, &limit);
  event_base_dispatch(h.base);

  EXPECT_FALSE(h.gave_up);
  EXPECT_EQ(h.polls_started, 2);
  EXPECT_EQ(h.polls_done, 2);
  EXPECT_EQ(h.errors, (std::vector<int>{0, 0}));
  EXPECT_EQ(h.numbers, (std::vector<unsigned>{3, 3}));
  // The run being completed is still listed while its callback runs.
  EXPECT_EQ(h.polls_from_callback, (std::vector<int>{-3, -3}));
  EXPECT_GT(h.ticks_while_polling, 0);
  EXPECT_EQ(server.connections(), 2);

  pop3lib_free_konten();
  pop3lib_exit();
  csock_shutdown();

  // The base and the log hook are still the host's.
  timeval soon{0, 1000};
  event_base_once(h.base, -1, EV_TIMEOUT, provoke_warning, h.base, &soon);
  event_del(timer);
  event_del(backstop);
  event_base_dispatch(h.base);
  EXPECT_EQ(reentry_warnings(h), 1u);

  event_free(timer);
  event_free(backstop);
  event_base_free(h.base);
  event_set_log_callback(nullptr);
  g_host = nullptr;
  uids_set_file(nullptr);
  EXPECT_EQ(slab_live_blocks(), live) << "allocations leaked";
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
