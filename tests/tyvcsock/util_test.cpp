// Port and address conversions, timers.
#include <arpa/inet.h>

#include "sock_fixture.h"

namespace socktest {
namespace {

TEST(TcpPort, AcceptsOnlyDecimalPorts) {
  struct Case {
    const char *text;
    int port;  // -1: refused
  } cases[] = {{"110", 110},   {"995", 995}, {"1", 1},      {"65535", 65535}, {"0110", 110},
               {"0", -1},      {"65536", -1}, {"-1", -1},   {"", -1},         {"11a", -1},
               {" 110", -1},   {"+110", -1}, {"110 ", -1}, {"99999999999999999999", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from 7, a value that no row expects, lets the refused rows show that a failed call
    // leaves the output as it was.
    uint16_t port = 7;
    int r = csock_tcpport(c.text, &port);
    if (c.port < 0) {
      EXPECT_LT(r, 0);
      EXPECT_EQ(port, 7);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(port, c.port);
    }
  }
  EXPECT_LT(csock_tcpport(nullptr, nullptr), 0);
}

TEST(Str2Addr, DottedIpv4InNetworkOrder) {
  uint32_t addr = 0;
  EXPECT_EQ(csock_str2addr("127.0.0.1", &addr), 0);
  EXPECT_EQ(addr, htonl(0x7f000001));
  EXPECT_EQ(csock_str2addr("192.168.178.1", &addr), 0);
  EXPECT_EQ(addr, htonl(0xc0a8b201));
  for (const char *bad : {"10.0.0.256", "1.2.3", "router.lan", "", "::1"}) {
    SCOPED_TRACE(bad);
    addr = 0;
    EXPECT_EQ(csock_str2addr(bad, &addr), -1);
    EXPECT_EQ(addr, 0u);
  }
}

TEST(NameServer, AddressZeroIsRefused) {
  EXPECT_EQ(dns_add_ns(0), -1);
  EXPECT_EQ(dns_add_ns_port(htonl(0x7f000001), 0), -1);
  EXPECT_EQ(dns_init(0, 4, 300, 1), -1);
  EXPECT_EQ(dns_init(3, 0, 300, 1), -1);
  // Only this last call is accepted, so the single csock_shutdown below belongs to it.
  EXPECT_EQ(dns_init(3, 4, 300, 1), 0);
  csock_shutdown();
}

struct Counter {
  int fired = 0;
  int stop_after = 1;
  int self = 0;  // handle of the timer that counts
};

void count_and_stop(void *ctx) {
  auto *c = static_cast<Counter *>(ctx);
  // With stop_after 2 the first firing leaves the loop running and the second breaks it; the
  // default of 1 breaks it at once.
  if (++c->fired >= c->stop_after) csock_loop_break();
}

using Timers = SockTest;

TEST_F(Timers, FiresOnceWithItsContext) {
  Counter c;
  int h = timeout_add(count_and_stop, 0, &c, 0);
  EXPECT_GT(h, 0);
  EXPECT_TRUE(run_loop(3));
  EXPECT_EQ(c.fired, 1);
  EXPECT_FALSE(run_loop(1));  // nothing left but the guard
  EXPECT_EQ(c.fired, 1);
}

TEST_F(Timers, DeletedTimerDoesNotFire) {
  Counter c;
  int h = timeout_add(count_and_stop, 0, &c, 0);
  timeout_del(h);
  EXPECT_FALSE(run_loop(1));
  EXPECT_EQ(c.fired, 0);
}

TEST_F(Timers, StaleHandleCannotCancelANewerTimer) {
  Counter first, second;
  int h1 = timeout_add(count_and_stop, 0, &first, 0);
  EXPECT_TRUE(run_loop(3));
  int h2 = timeout_add(count_and_stop, 0, &second, 0);
  // Handles grow, so the number of a fired timer does not come back for the next one. That is what
  // makes the late timeout_del(h1) harmless to the second timer.
  EXPECT_GT(h2, h1);
  timeout_del(h1);  // fired already: must be ignored
  EXPECT_TRUE(run_loop(3));
  EXPECT_EQ(second.fired, 1);
}

TEST_F(Timers, UnknownHandlesAndBadArgumentsAreHarmless) {
  Counter c;
  timeout_del(0);
  timeout_del(-3);
  timeout_del(987654);
  EXPECT_LT(timeout_add(nullptr, 1, &c, 0), 0);
  EXPECT_LT(timeout_add(count_and_stop, -1, &c, 0), 0);
}

void delete_self_and_rearm(void *ctx) {
  auto *c = static_cast<Counter *>(ctx);
  timeout_del(c->self);  // already gone: ignored
  // The first firing arms a new timer from inside the callback and keeps its handle; the second
  // ends the loop, so fired stops at 2.
  if (++c->fired == 1)
    c->self = timeout_add(delete_self_and_rearm, 0, c, 0);
  else
    csock_loop_break();
}

TEST_F(Timers, CallbackMayDeleteItselfAndAddTimers) {
  Counter c;
  c.self = timeout_add(delete_self_and_rearm, 0, &c, 0);
  EXPECT_TRUE(run_loop(3));
  EXPECT_EQ(c.fired, 2);
}

TEST_F(Timers, LaterTimersFireLater) {
  Counter c;
  // With 2 wanted, the immediate timer alone cannot break the loop, so run_loop ends by its 1 s
  // limit and returns false.
  c.stop_after = 2;
  int late = timeout_add(count_and_stop, 2, &c, 0);
  timeout_add(count_and_stop, 0, &c, 0);
  EXPECT_FALSE(run_loop(1));
  EXPECT_EQ(c.fired, 1);  // the 2 s timer has not fired within 1 s
  // The pending timer still holds the address of c, which lives on this stack frame, so it must go
  // before the test returns.
  timeout_del(late);
}

}  // namespace
}  // namespace socktest
