// Addresses raced for a connection: a first address that swallows attempts
// does not hold the connector up, every address of a long answer is tried,
// and answers too long for UDP are asked again over TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using Race = SockTest;

uint32_t lo() { return htonl(0x7f000001); }

socklen_t fill_loopback(int family, uint16_t port, sockaddr_storage *ss) {
  *ss = {};
  if (family == AF_INET6) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  auto *v4 = reinterpret_cast<sockaddr_in *>(ss);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = lo();
  v4->sin_port = htons(port);
  return sizeof *v4;
}

// A listener on the loopback address of a family; -1 when it cannot be made.
int listen_on(int family, uint16_t port, int backlog, uint16_t *bound) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss;
  const socklen_t len = fill_loopback(family, port, &ss);
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t got = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &got);
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

// A listener that never accepts, its queue filled: the kernel drops every
// further SYN, so an attempt to it neither connects nor fails, as behind a
// firewall that drops.
class Swallower {
 public:
  Swallower(int family, uint16_t port) {
    uint16_t bound = 0;
    fd_ = listen_on(family, port, 0, &bound);
    if (fd_ < 0) return;
    sockaddr_storage ss;
    const socklen_t len = fill_loopback(family, port, &ss);
    for (int i = 0; i < 8 && !full_; ++i) {
      const int c = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr *>(&ss), len);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      full_ = poll(&p, 1, 300) == 0;  // still waiting: its SYN was dropped
    }
    // A second attempt that waits too: not a handshake that was only slow.
    for (int i = 0; i < 1 && full_; ++i) {
      const int c = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr *>(&ss), len);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      full_ = poll(&p, 1, 300) == 0;
    }
  }
  ~Swallower() {
    for (int c : fillers_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return fd_ >= 0; }
  bool swallows() const { return full_; }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Greets every connection on its port with "+OK" until it is destroyed.
class Greeter {
 public:
  Greeter(int family, uint16_t port) {
    fd_ = listen_on(family, port, 8, &port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~Greeter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      ::send(c, "+OK\r\n", 5, MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct Sink {
  std::vector<std::string> lines;
  static void take(int, const char *line, void *self) { static_cast<Sink *>(self)->lines.emplace_back(line); }
};

// The address each attempt went to, in the order they were started.
std::vector<std::string> tried(const Sink &sink) {
  std::vector<std::string> out;
  for (const std::string &l : sink.lines) {
    const size_t at = l.find(": trying ");
    if (at != std::string::npos) out.push_back(l.substr(at + 9));
  }
  return out;
}

// dual.test gives 127.0.0.1 and ::1; one of them swallows every attempt.
// Tried one after the other under one limit, the swallowing address used it
// all up whichever came first; raced, the other connects within a few
// attempt delays. The next connector starts with the address that won.
TEST_F(Race, AnAddressThatSwallowsAttemptsDoesNotHoldTheConnectorUp) {
  struct Row {
    const char *name;
    int swallowing, serving;
  };
  const Row rows[] = {
      {"IPv6 swallows, IPv4 serves", AF_INET6, AF_INET},
      {"IPv4 swallows, IPv6 serves", AF_INET, AF_INET6},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A port free on both addresses: another program may hold it on one.
    std::unique_ptr<Greeter> greeter;
    std::unique_ptr<Swallower> swallower;
    for (int i = 0; i < 20 && (swallower == nullptr || !swallower->bound()); ++i) {
      greeter = std::make_unique<Greeter>(r.serving, 0);
      if (greeter->fd() < 0) GTEST_SKIP() << "NO IPv6 LOOPBACK (::1): the race between families is not tested";
      swallower = std::make_unique<Swallower>(r.swallowing, greeter->port());
    }
    ASSERT_TRUE(swallower->swallows()) << "the kernel did not drop attempts to a full listener";
    DnsResponder dns;
    ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
    csock_set_connect_timeout(8);
    Sink sink;
    debug_enable(-1, 1);
    debug_set_sink(Sink::take, &sink);
    for (int poll = 0; poll < 2; ++poll) {
      SCOPED_TRACE(poll == 0 ? "first connector" : "second connector");
      sink.lines.clear();
      Client client;
      client.stop_on_connect = true;
      ASSERT_EQ(client.start(false, "dual.test", greeter->port()), 0);
      EXPECT_TRUE(run_loop(20));
      EXPECT_EQ(client.connects, 1);
      EXPECT_EQ(client.problem, -1) << client.attempt.detail;
      if (client.conn != nullptr) csock_close(client.conn, 0);
      const std::vector<std::string> order = tried(sink);
      EXPECT_FALSE(order.empty());
      if (!order.empty()) {
        EXPECT_EQ(order.front().find(':') != std::string::npos, poll == 0 ? true : r.serving == AF_INET6)
            << "RFC 6724 puts ::1 first; then the winner goes first: " << order.front();
      }
    }
    debug_set_sink(nullptr, nullptr);
    debug_enable(-1, 0);
    EXPECT_TRUE(run_until([&] { return greeter->accepted() == 2; }, 5));
    csock_shutdown();
  }
}

// One address refuses and the other swallows: the host is there and does
// not serve the port, so the connector says no connection soon after the
// refusal instead of at its limit, and the host's next connector, to any
// port, tries the silent address last.
TEST_F(Race, ARefusalBesideASilentAddressEndsTheConnector) {
  // 127.0.0.1 refuses on a port bound there and never listened on; ::1
  // swallows on the same port.
  std::unique_ptr<Swallower> swallower;
  int refusing = -1;
  uint16_t port = 0;
  for (int i = 0; i < 20 && (swallower == nullptr || !swallower->bound()); ++i) {
    if (refusing >= 0) close(refusing);
    refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = fill_loopback(AF_INET, 0, &ss);
    socklen_t got = sizeof ss;
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr *>(&ss), len), 0);
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr *>(&ss), &got), 0);
    port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    swallower = std::make_unique<Swallower>(AF_INET6, port);
  }
  if (!swallower->bound()) GTEST_SKIP() << "NO IPv6 LOOPBACK (::1): the race between families is not tested";
  ASSERT_TRUE(swallower->swallows());
  DnsResponder dns;
  ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
  csock_set_connect_timeout(20);
  Client refused;
  ASSERT_EQ(refused.start(false, "dual.test", port), 0);  // 127.0.0.1 on this port refuses
  EXPECT_TRUE(run_loop(5)) << "the silent address held the connector up to its limit";
  EXPECT_EQ(refused.problem, CSOCK_PROBLEM_NOCONN);
  Greeter v4(AF_INET, 0);
  Sink sink;
  debug_enable(-1, 1);
  debug_set_sink(Sink::take, &sink);
  Client next;
  next.stop_on_connect = true;
  ASSERT_EQ(next.start(false, "dual.test", v4.port()), 0);
  EXPECT_TRUE(run_loop(10));
  debug_set_sink(nullptr, nullptr);
  debug_enable(-1, 0);
  EXPECT_EQ(next.connects, 1);
  if (next.conn != nullptr) csock_close(next.conn, 0);
  const std::vector<std::string> order = tried(sink);
  EXPECT_EQ(order, std::vector<std::string>{"127.0.0.1"}) << "::1 stayed silent, so it comes last";
  close(refusing);
  csock_shutdown();
}

// Answers with many addresses where only the last one answers: every address
// is kept and tried, and an answer too long even for EDNS0's UDP size comes
// over TCP.
TEST_F(Race, EveryAddressOfALongAnswerIsTried) {
  struct Row {
    const char *name;
    bool over_tcp;
  };
  const Row rows[] = {{"many50.test", false}, {"many200.test", true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Greeter greeter(AF_INET, 0);
    ASSERT_GE(greeter.fd(), 0);
    DnsResponder dns;
    ASSERT_EQ(dns_add_ns_port(lo(), dns.port()), 0);
    ASSERT_EQ(dns_init(2, 2, 300, 1), 0);
    csock_set_connect_timeout(20);
    Client client;
    client.stop_on_connect = true;
    ASSERT_EQ(client.start(false, r.name, greeter.port()), 0);
    EXPECT_TRUE(run_loop(30));
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.problem, -1) << client.attempt.detail;
    if (client.conn != nullptr) csock_close(client.conn, 0);
    EXPECT_GT(dns.edns_queries(), 0) << "queries carry EDNS0";
    const std::vector<std::string> tcp = dns.tcp_names();
    EXPECT_EQ(std::count(tcp.begin(), tcp.end(), r.name) > 0, r.over_tcp);
    csock_shutdown();
  }
}

}  // namespace
}  // namespace socktest

namespace socktest {
namespace {

// Descriptors used up to the soft limit (raised back when it goes).
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &tight);
    for (int i = 0; i < 256; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    free_some(fds_.size());
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return open("/dev/null", O_RDONLY) < 0 && errno == EMFILE; }
  void free_some(size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      close(fds_.back());
      fds_.pop_back();
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Without a free descriptor an attempt waits for one, up to the connect
// limit, and then fails as the local shortage it is, not as no connection.
TEST_F(Race, AnAttemptWaitsForAFreeDescriptor) {
  for (bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "one comes free" : "none comes free");
    csock_set_connect_timeout(freed ? 10 : 3);
    TcpServer server([](Peer &p) { p.send("+OK\r\n"); });
    Client client;
    client.stop_on_connect = true;
    ASSERT_NE(csock_event_base(), nullptr);  // the loop's own descriptors first
    {
      NoFreeDescriptors none;
      ASSERT_TRUE(none.full());
      ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
      EXPECT_FALSE(run_loop(1)) << "nothing to report while no descriptor is free";
      csock_attempt waiting{};
      ASSERT_EQ(csock_last_attempt("127.0.0.1", server.port(), &waiting), 0);
      EXPECT_NE(std::string(waiting.detail).find("no descriptor free"), std::string::npos) << waiting.detail;
      if (freed) none.free_some(4);  // the connection's and the server's
      EXPECT_TRUE(run_loop(10));
    }
    if (freed) {
      EXPECT_EQ(client.connects, 1);
      if (client.conn != nullptr) csock_close(client.conn, 0);
    } else {
      EXPECT_EQ(client.problem, CSOCK_PROBLEM_SOCKET);
      EXPECT_EQ(client.attempt.sys_error, EMFILE);
    }
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 10));
    csock_shutdown();
  }
}

}  // namespace
}  // namespace socktest
