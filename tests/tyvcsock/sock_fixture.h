// Loopback servers for the socket layer's tests: a scripted TCP (or TLS)
// server in a thread, a test CA made at run time, a tiny UDP DNS responder,
// and a bounded way to run the loop.
#ifndef TYVCSOCK_SOCK_FIXTURE_H
#define TYVCSOCK_SOCK_FIXTURE_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivlib.h"
#include "tyvcsock.h"
#include "tyvcsock_testing.h"
#include "kivlib_testing.h"

namespace socktest {

// The server's side of one accepted connection. Every wait is bounded.
struct Peer {
  int fd = -1;
  SSL *ssl = nullptr;
  std::string sni;  // server name the client sent, empty if none

  void send(std::string_view data);
  // One piece per write with a pause between, so that the client sees
  // separate reads.
  void send_pieces(const std::vector<std::string> &pieces, int pause_ms = 5);
  // Up to and including LF; empty on end of stream or after 5 s.
  std::string read_line();
  // Everything until the client closes (at most 5 s); true on a clean end.
  bool read_until_closed(std::string *got = nullptr);
  // The server's side of an upgrade of this plain connection; true when the
  // handshake succeeded (the connection then speaks TLS).
  bool start_tls(SSL_CTX *tls);
  // True when the client sent something within ms, without reading it.
  bool client_spoke(int ms);
};

class TcpServer {
 public:
  using Script = std::function<void(Peer &)>;
  // Listens on 127.0.0.1 (a free port), serves one connection with script;
  // with tls, a TLS handshake comes first.
  explicit TcpServer(Script script, SSL_CTX *tls = nullptr);
  // One connection after the other on the same port, the n-th with the n-th
  // context's handshake (nullptr: plain).
  TcpServer(Script script, std::vector<SSL_CTX *> per_connection);
  ~TcpServer();
  uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  bool finished() const { return finished_; }

 private:
  void listen_and_serve();
  void serve();
  void serve_one(SSL_CTX *tls);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Script script_;
  SSL_CTX *tls_;
  std::vector<SSL_CTX *> per_connection_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port();

// A CA and server certificates, made with the OpenSSL API at run time.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  // Server context with a certificate for the DNS names and IP given.
  SSL_CTX *server_ctx(const std::vector<std::string> &dns, const std::string &ip);
  const std::string &ca_file() const { return ca_file_; }

 private:
  EVP_PKEY *key_ = nullptr;
  X509 *cert_ = nullptr;
  std::string dir_;
  std::string ca_file_;
  std::vector<SSL_CTX *> ctxs_;
};

// The one test CA of the test program, made at first use.
TestCa &ca();

// DNS responder on 127.0.0.1 or ::1 (a free port, UDP and TCP). Names
// (case-insensitive): ok.test and the long privacy name give 127.0.0.1,
// two.test gives 127.0.0.2 then 127.0.0.1, dual.test 127.0.0.1 and ::1,
// many50.test and many200.test that many addresses, 127.1.0.1 and on, then
// 127.0.0.1 last; nx.test NXDOMAIN, fail.test SERVFAIL, silent.test nothing;
// AAAA questions for other known names get an empty answer, unknown names
// NXDOMAIN. A UDP answer longer than the query allows (512 bytes, or its
// EDNS0 size) comes truncated, empty, with TC set.
class DnsResponder {
 public:
  explicit DnsResponder(bool ipv6 = false);  // on ::1 with ipv6
  ~DnsResponder();
  uint16_t port() const { return port_; }
  std::vector<std::string> names();  // query names as received over UDP
  std::vector<std::string> tcp_names();  // and over TCP
  int edns_queries();  // queries that carried an OPT record

 private:
  void serve();
  void serve_tcp();
  std::vector<unsigned char> answer(const unsigned char *q, size_t n, bool tcp);
  int fd_ = -1;
  int tcp_fd_ = -1;
  std::vector<std::string> tcp_names_;
  int edns_queries_ = 0;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// Runs the loop until a callback breaks it or seconds have passed; false
// when the time ran out.
bool run_loop(int seconds);
// Runs the loop until done() holds (checked every 10 ms), at most seconds.
// A closed connection's socket is released by the loop, so a server that
// waits for the close needs the loop running.
bool run_until(const std::function<bool()> &done, int seconds);

// Every test starts with a fresh layer and must leave no slab block behind.
class SockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace socktest

#endif
