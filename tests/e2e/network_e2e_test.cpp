// The poller on a network that misbehaves the way real ones do: a 995 that
// takes the connection and never answers the handshake, a server that keeps
// sending past the poll's limit, and a process with few descriptors. The
// servers are the test's own, on loopback addresses of their own (ports 110
// and 995, so as root: the suite runs so in a private network namespace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

// A listener on an IPv4 or IPv6 address ("::1"); -1 when it cannot be made.
int listen_at(const char *addr, uint16_t port, int backlog) {
  const bool v6 = std::strchr(addr, ':') != nullptr;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  const bool parsed = v6 ? inet_pton(AF_INET6, addr, &a6.sin6_addr) == 1 : inet_pton(AF_INET, addr, &a.sin_addr) == 1;
  const int bound = v6 ? bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6)
                       : bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  if (fd < 0 || !parsed || bound != 0 || listen(fd, backlog) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A listener that never accepts, its queue filled: the kernel drops every
// further SYN, as a firewall that drops does.
class Swallower {
 public:
  Swallower(const char *addr, uint16_t port) : fd_(listen_at(addr, port, 0)) {
    const bool v6 = std::strchr(addr, ':') != nullptr;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    }
    for (int i = 0; i < 8 && fd_ >= 0 && !full_; ++i) {
      const int c = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  bool swallows() const { return full_; }

 private:
  int fd_;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A name server on 127.0.0.1 (a free UDP port) that answers every A question
// with v4 and every AAAA question with ::1.
class DualDns {
 public:
  explicit DualDns(const char *v4) {
    inet_pton(AF_INET, v4, addr_);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DualDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string at() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 17) continue;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) i += q[i] + 1u;
      if (i + 5 > static_cast<size_t>(n)) continue;
      const int type = q[i + 1] << 8 | q[i + 2];
      std::vector<unsigned char> r(q, q + i + 5);
      r[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x01));
      r[3] = 0x80;
      r[6] = 0;
      r[7] = type == 1 || type == 28 ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (type == 1) {
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        r.insert(r.end(), addr_, addr_ + 4);
      } else if (type == 28) {
        unsigned char rr[12 + 16] = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
        rr[sizeof rr - 1] = 1;
        r.insert(r.end(), rr, rr + sizeof rr);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
  }
  unsigned char addr_[4] = {};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes connections (the kernel's backlog) and never says a word.
struct Mute {
  explicit Mute(const char *addr, uint16_t port) : fd(listen_at(addr, port, 64)) {}
  ~Mute() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// A POP3 server with an empty maildrop for any user and password, many
// clients at once; with drip, after the greeting it answers every command
// one byte per 100 ms, without end.
class TinyPop3 {
 public:
  TinyPop3(const char *addr, uint16_t port, bool drip = false) : drip_(drip) {
    fd_ = listen_at(addr, port, 128);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~TinyPop3() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &c : clients_) close(c.first);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int connections() const { return connections_; }
  int most_at_once() const { return most_at_once_; }

 private:
  struct Client {
    std::string in;
    bool dripping = false;
  };
  void serve() {
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (auto &c : clients_) p.push_back({c.first, POLLIN, 0});
      poll(p.data(), p.size(), 100);
      if ((p[0].revents & POLLIN) != 0) accept_one();
      for (size_t i = 1; i < p.size(); ++i)
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(p[i].fd);
      for (auto &c : clients_)
        if (c.second.dripping) ::send(c.first, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (drip_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void accept_one() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++connections_;
    clients_[c] = Client{};
    most_at_once_ = std::max(most_at_once_.load(), static_cast<int>(clients_.size()));
    ::send(c, "+OK tiny\r\n", 10, MSG_NOSIGNAL);
  }
  void read_from(int fd) {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      close(fd);
      clients_.erase(fd);
      return;
    }
    Client &c = clients_[fd];
    c.in.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = c.in.find('\n')) != std::string::npos;) {
      std::string cmd = c.in.substr(0, eol);
      c.in.erase(0, eol + 1);
      if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
      std::string verb = cmd.substr(0, cmd.find(' '));
      for (char &ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      if (drip_) {
        c.dripping = true;
        continue;
      }
      std::string answer = "-ERR no\r\n";
      if (verb == "USER" || verb == "PASS" || verb == "NOOP" || verb == "QUIT") answer = "+OK\r\n";
      if (verb == "STAT") answer = "+OK 0 0\r\n";
      if (verb == "LIST" || verb == "UIDL") answer = "+OK\r\n.\r\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (verb == "QUIT") {
        close(fd);
        clients_.erase(fd);
        return;
      }
    }
  }
  bool drip_;
  int fd_ = -1;
  std::map<int, Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> most_at_once_{0};
  std::thread thread_;
};

bool root() { return geteuid() == 0; }

#define NEED_ROOT()                                                                                      \
  if (!root()) GTEST_SKIP() << "NOT ROOT: ports 110 and 995 cannot be bound; run the suite as root in " \
                               "a network namespace (see tests/README.md)"

// A name with 127.0.0.39 and ::1, where one address swallows every attempt
// (on 110 and on 995) and the other serves: raced, every poll of a watch
// succeeds whichever address comes first, not at the connect limit.
TEST(Pop3pollNetwork, AFirstAddressThatSwallowsAttemptsDoesNotFailThePoll) {
  NEED_ROOT();
  struct Row {
    const char *name, *swallowing, *serving;
  };
  const Row rows[] = {{"::1 swallows", "::1", "127.0.0.39"}, {"127.0.0.39 swallows", "127.0.0.39", "::1"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TinyPop3 server(row.serving, 110);
    if (!server.ok() && std::strchr(row.serving, ':') != nullptr)
      GTEST_SKIP() << "NO IPv6 LOOPBACK (::1:110 cannot be bound): the race between families is not tested";
    ASSERT_TRUE(server.ok());
    Swallower on_110(row.swallowing, 110), on_995(row.swallowing, 995);
    ASSERT_TRUE(on_110.swallows() && on_995.swallows()) << "the kernel did not drop attempts to a full listener";
    DualDns dns("127.0.0.39");
    e2e::TempDir tmp;
    const std::string secret = tmp.file("pw");
    e2e::write_file(secret, "pw\n", 0600);
    auto started = std::chrono::steady_clock::now();
    e2e::Result once = e2e::run_poller({"--store", tmp.file("once.xml"), "--nameserver", dns.at(), "--timeout", "20",
                                        "--password-file", secret, "pop3://a@dual.test"},
                                       60);
    EXPECT_EQ(once.status, 0) << once.out << once.err;
    std::printf("[ measured ] %s: one poll in %lld ms\n", row.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    started = std::chrono::steady_clock::now();
    e2e::Result r = e2e::run_poller({"--json", "--store", tmp.file("s.xml"), "--nameserver", dns.at(), "--timeout",
                                     "20", "--password-file", secret, "--watch", "1", "--count", "3",
                                     "pop3://a@dual.test"},
                                    90);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(r.rounds.size(), 3u) << r.out << r.err;
    for (const nlohmann::json &round : r.rounds) {
      ASSERT_EQ(round["accounts"].size(), 1u) << round.dump();
      EXPECT_TRUE(round["accounts"][0]["ok"].get<bool>()) << round.dump();
    }
    EXPECT_EQ(server.connections(), 4);
    std::printf("[ measured ] %s: 3 polls of a --watch 1 in %lld ms\n", row.name, static_cast<long long>(took.count()));
  }
}

// A port-110 account whose 995 takes the connection and never answers the
// handshake: the SSL-first attempt has its share of the poll's limit, so the
// plain one on 110 comes within it.
TEST(Pop3pollNetwork, AHangingHandshakeOn995Leaves110ItsShareOfTheLimit) {
  NEED_ROOT();
  Mute hang("127.0.0.33", 995);
  TinyPop3 plain("127.0.0.33", 110);
  ASSERT_GE(hang.fd, 0);
  ASSERT_TRUE(plain.ok());
  e2e::TempDir tmp;
  const std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  e2e::Result r = e2e::run_poller({"--json", "--tls", "fallback", "--store", tmp.file("s.xml"), "--timeout",
                                   "10", "--password-file", secret, "pop3://a@127.0.0.33"},
                                  40);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(plain.connections(), 1);
}

// A server that keeps sending, one byte per 100 ms, is cut at the poll's
// limit, and the words say that the poll did not finish in it, not that the
// server gave no answer.
TEST(Pop3pollNetwork, AServerStillSendingIsToldThePollDidNotFinish) {
  NEED_ROOT();
  TinyPop3 drip("127.0.0.34", 110, true);
  ASSERT_TRUE(drip.ok());
  e2e::TempDir tmp;
  const std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  e2e::Result r = e2e::run_poller({"--no-ssl", "--store", tmp.file("s.xml"), "--timeout", "3", "--password-file",
                                   secret, "pop3://a@127.0.0.34"},
                                  30);
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_NE(r.out.find("the poll did not finish within 3 s"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("gave no answer"), std::string::npos) << r.out;
}

// 64 accounts under ulimit -n 32: the polls wait their turn for
// descriptors instead of failing for want of one, on every poll of a watch.
TEST(Pop3pollNetwork, ManyAccountsShareTheDescriptorsTheProcessMayOpen) {
  NEED_ROOT();
  TinyPop3 server("127.0.0.35", 110);
  ASSERT_TRUE(server.ok());
  e2e::TempDir tmp;
  std::string accounts;
  for (int i = 0; i < 64; ++i) accounts += "pop3://u" + std::to_string(i) + "@127.0.0.35 pw\n";
  e2e::write_file(tmp.file("accounts"), accounts, 0600);
  e2e::RunOptions few;
  few.open_files_limit = 32;
  e2e::Result r = e2e::run_poller({"--json", "--store", tmp.file("s.xml"), "--timeout", "20", "--accounts",
                                   tmp.file("accounts"), "--watch", "1", "--count", "2"},
                                  120, few);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.rounds.size(), 2u) << r.out << r.err;
  for (const nlohmann::json &round : r.rounds) {
    ASSERT_TRUE(round.contains("accounts")) << round.dump();
    EXPECT_EQ(round["accounts"].size(), 64u);
    int failed = 0;
    std::string first;
    for (const nlohmann::json &a : round["accounts"]) {
      if (a["ok"].get<bool>()) continue;
      if (failed++ == 0) first = a.dump();
    }
    EXPECT_EQ(failed, 0) << "the first: " << first;
  }
  EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err;
}

// A port-110 account whose 995 refuses: the next process, handed what the
// last one kept, goes straight to 110, as a --watch run would.
TEST(Pop3pollNetwork, WhatTheAccountLearntOf995GoesToTheNextProcess) {
  NEED_ROOT();
  TinyPop3 plain("127.0.0.36", 110);
  ASSERT_TRUE(plain.ok());
  e2e::TempDir tmp;
  const std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  const std::vector<std::string> args{"-v", "--store", tmp.file("s.xml"), "--timeout", "10", "--password-file",
                                      secret, "pop3://a@127.0.0.36"};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    e2e::Result r = e2e::run_poller(args, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    const bool tried_995 = r.err.find("127.0.0.36:995") != std::string::npos;
    EXPECT_EQ(tried_995, run == 0) << r.err;
  }
}

}  // namespace
