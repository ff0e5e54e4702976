// The layer on an event base of the host's: its events run from the host's
// own dispatch, csock_shutdown leaves the base to the host, and libevent's
// process-wide log hook stays the host's while debug output is off.
#include <arpa/inet.h>
#include <unistd.h>

#include <event2/event.h>

#include <string>
#include <vector>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

class HostBase : public SockTest {
 protected:
  void SetUp() override {
    SockTest::SetUp();
    host_ = event_base_new();
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    SockTest::TearDown();  // csock_shutdown first: the base must outlive it
    event_set_log_callback(nullptr);
    debug_enable(-1, 0);
    debug_set_sink(nullptr, nullptr);
    event_base_free(host_);
  }
  event_base *host_ = nullptr;
};

void count(void *context) { ++*static_cast<int *>(context); }

void host_tick(evutil_socket_t, short, void *context) { ++*static_cast<int *>(context); }

TEST_F(HostBase, AdoptedOnlyBeforeTheLayerHasABase) {
  EXPECT_EQ(csock_use_event_base(nullptr), -1);
  ASSERT_EQ(csock_use_event_base(host_), 0);
  EXPECT_EQ(csock_use_event_base(host_), 0);
  event_base *other = event_base_new();
  EXPECT_EQ(csock_use_event_base(other), -1);
  EXPECT_EQ(csock_event_base(), host_);
  csock_shutdown();

  // After a shutdown the layer is back on a base of its own, which it keeps.
  void *own = csock_event_base();
  EXPECT_NE(own, host_);
  EXPECT_EQ(csock_use_event_base(other), -1);
  csock_shutdown();
  event_base_free(other);
}

TEST_F(HostBase, LayerRunsFromTheHostsDispatchAndLeavesTheBase) {
  ASSERT_EQ(csock_use_event_base(host_), 0);
  int fired = 0;
  EXPECT_GT(timeout_add(count, 1, &fired, 0), 0);
  Client client;
  {
    TcpServer server([](Peer &p) { p.send("+OK hello\r\n"); });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    for (int i = 0; i < 50 && (fired == 0 || client.closes == 0); ++i)
      event_base_loop(host_, EVLOOP_ONCE);
  }
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(client.lines, (std::vector<Client::Line>{{10, "+OK hello"}}));
  EXPECT_EQ(client.closes, 1);

  // A timer of the layer still pending at shutdown is gone from the base;
  // the host's own events go on.
  int late = 0;
  EXPECT_GT(timeout_add(count, 1, &late, 0), 0);
  csock_shutdown();
  int ticks = 0;
  event *mine = evtimer_new(host_, host_tick, &ticks);
  timeval soon{0, 1000};
  evtimer_add(mine, &soon);
  EXPECT_GE(event_base_dispatch(host_), 0);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(late, 0);
  event_free(mine);
}

// A lookup still out at csock_shutdown is dropped there and then, on a
// host's base too: nothing of it is left, and the host's next passes call
// nothing back.
TEST_F(HostBase, LookupDroppedAtShutdownLeavesNothingForTheHostsNextPass) {
  DnsResponder dns;
  ASSERT_EQ(csock_use_event_base(host_), 0);
  ASSERT_EQ(dns_add_ns_port(htonl(0x7f000001), dns.port()), 0);
  Client client;
  ASSERT_EQ(client.start(false, "silent.test", 110), 0);
  for (int i = 0; i < 100 && dns.names().empty(); ++i) {
    event_base_loop(host_, EVLOOP_NONBLOCK);
    usleep(2000);
  }
  ASSERT_FALSE(dns.names().empty());
  csock_shutdown();
  EXPECT_EQ(slab_live_blocks(), 0u);
  for (int i = 0; i < 5; ++i) event_base_loop(host_, EVLOOP_NONBLOCK);
  EXPECT_EQ(client.connects + (client.problem >= 0 ? 1 : 0), 0);
}

// libevent complains when its loop is entered from inside itself.
void provoke_warning(evutil_socket_t, short, void *arg) {
  event_base_loop(static_cast<event_base *>(arg), EVLOOP_NONBLOCK);
}

std::vector<std::string> g_host_log;
void host_log(int, const char *msg) { g_host_log.emplace_back(msg); }

void collect(int, const char *line, void *context) {
  static_cast<std::vector<std::string> *>(context)->emplace_back(line);
}

size_t warnings_in(const std::vector<std::string> &lines, const char *prefix) {
  size_t n = 0;
  for (const std::string &l : lines)
    if (l.find("reentrant") != std::string::npos && l.rfind(prefix, 0) == 0) ++n;
  return n;
}

TEST_F(HostBase, LogHookIsTheLayersOnlyWhileDebugOutputIsOn) {
  g_host_log.clear();
  std::vector<std::string> debug_lines;
  debug_set_sink(collect, &debug_lines);
  event_set_log_callback(host_log);
  ASSERT_EQ(csock_use_event_base(host_), 0);
  auto warn_once = [&] {
    int fired = 0;
    EXPECT_GT(timeout_add(count, 0, &fired, 0), 0);  // the layer at work
    event_base_once(host_, -1, EV_TIMEOUT, provoke_warning, host_, nullptr);
    event_base_dispatch(host_);
    EXPECT_EQ(fired, 1);
  };

  warn_once();
  EXPECT_EQ(warnings_in(g_host_log, "event_base_loop"), 1u);
  EXPECT_TRUE(debug_lines.empty());

  debug_enable(debug_gethandle("tyvcsock"), 1);
  warn_once();
  EXPECT_EQ(warnings_in(g_host_log, "event_base_loop"), 1u);
  EXPECT_EQ(warnings_in(debug_lines, "libevent("), 1u);

  // Off again: the layer's hook is taken out (libevent's own, on stderr,
  // is back; the host sets its own again where it wants one).
  debug_enable(debug_gethandle("tyvcsock"), 0);
  warn_once();
  EXPECT_EQ(warnings_in(debug_lines, "libevent("), 1u);
  event_set_log_callback(host_log);
  warn_once();
  EXPECT_EQ(warnings_in(g_host_log, "event_base_loop"), 2u);
  csock_shutdown();
  ASSERT_EQ(csock_use_event_base(host_), 0);
  warn_once();
  EXPECT_EQ(warnings_in(g_host_log, "event_base_loop"), 3u);
}

}  // namespace
}  // namespace socktest
