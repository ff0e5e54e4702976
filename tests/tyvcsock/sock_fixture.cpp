/*
 * Loopback servers run in threads of their own while the test's thread drives the client through
 * the event loop. TcpServer accepts one connection per configured context, wraps it in a Peer,
 * does the TLS handshake if there is a context, and hands the Peer to the script. DnsResponder
 * polls a UDP and a TCP socket on one port and builds the replies for both in one function. TestCa
 * signs the certificates behind the TLS contexts. The servers' destructors join their threads, so
 * what a script writes to must outlive the server.
 */
#include "sock_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace socktest {
namespace {

// Bounds the wait for a connection, the wait for each byte in read_line and the whole of
// read_until_closed.
constexpr int kWaitMs = 5000;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}

// Binding to port 0 lets the system pick a free port; getsockname tells which one it was.
uint16_t bound_port(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  return ntohs(sin.sin_port);
}

// A hangup or socket error also makes poll return 1, so the read that follows sees the end of the
// stream. A time-out (0) and a failed poll (-1) both give false.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// OpenSSL calls this during the handshake. A client that names no server leaves a null name,
// stored as an empty string.
int sni_callback(SSL *ssl, int *, void *arg) {
  const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  static_cast<Peer *>(arg)->sni = name != nullptr ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void Peer::send(std::string_view data) {
  size_t off = 0;
  // A write may take just part of the data, so the rest is offered again. On an error the
  // remainder is dropped silently: the client has gone.
  while (off < data.size()) {
    int n = ssl != nullptr ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                           : static_cast<int>(::send(fd, data.data() + off, data.size() - off,
                                                     MSG_NOSIGNAL));
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Peer::send_pieces(const std::vector<std::string> &pieces, int pause_ms) {
  for (const std::string &piece : pieces) {
    send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

std::string Peer::read_line() {
  std::string line;
  char ch = 0;
  // The cap ends a line that never gets its LF. When the stream ends or a wait runs out, the bytes
  // collected so far are returned without LF.
  while (line.size() < 100000) {
    // Bytes already decrypted wait inside OpenSSL, where poll cannot see them, so the socket is
    // polled only when none are pending.
    if (ssl == nullptr || SSL_pending(ssl) == 0)
      if (!readable(fd, kWaitMs)) break;
    // Reading one byte at a time leaves what follows the LF in the socket, where a later start_tls
    // needs to find the client's hello.
    int n = ssl != nullptr ? SSL_read(ssl, &ch, 1) : static_cast<int>(recv(fd, &ch, 1, 0));
    if (n <= 0) break;
    line += ch;
    if (ch == '\n') break;
  }
  return line;
}

bool Peer::read_until_closed(std::string *got) {
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 100 ms brings the loop back to its overall deadline even when the
    // client stays silent.
    if ((ssl == nullptr || SSL_pending(ssl) == 0) && !readable(fd, 100)) continue;
    int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                           : static_cast<int>(recv(fd, buf, sizeof buf, 0));
    // A reset or a failed read counts as closed, just like an ordinary end of stream.
    if (n <= 0) return true;
    if (got != nullptr) got->append(buf, static_cast<size_t>(n));
  }
  return false;
}

bool Peer::start_tls(SSL_CTX *tls) {
  ssl = SSL_new(tls);
  SSL_set_fd(ssl, fd);
  // Callback and argument belong to the context, not to this connection, so one context must not
  // serve two handshakes at once. Each start_tls overwrites the pointer to the previous Peer
  // before the next handshake uses it.
  SSL_CTX_set_tlsext_servername_callback(tls, sni_callback);
  SSL_CTX_set_tlsext_servername_arg(tls, this);
  const bool ok = SSL_accept(ssl) == 1;
  // The error queue is per thread; what a failed handshake leaves there could be mistaken for the
  // outcome of a later SSL call.
  ERR_clear_error();
  return ok;
}

bool Peer::client_spoke(int ms) { return readable(fd, ms); }

// An empty vector falls back to a single plain connection, since tls_ is null here.
TcpServer::TcpServer(Script script, std::vector<SSL_CTX *> per_connection)
    : script_(std::move(script)), tls_(nullptr), per_connection_(std::move(per_connection)) {
  listen_and_serve();
}

TcpServer::TcpServer(Script script, SSL_CTX *tls) : script_(std::move(script)), tls_(tls) {
  listen_and_serve();
}

void TcpServer::listen_and_serve() {
  // SSL_write to a client that has gone would otherwise end the test run.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = loopback(0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      listen(listen_fd_, 4) != 0)
    ADD_FAILURE() << "test server cannot listen";
  // The port is known before the constructor returns, and a client may connect before the thread
  // reaches accept, because the kernel queues the connection.
  port_ = bound_port(listen_fd_);
  thread_ = std::thread([this] { serve(); });
}

// Blocks until the script has returned or the wait for a client has run out. The join also makes
// the script's writes visible to the test, and the thread needs the listening socket until then.
TcpServer::~TcpServer() {
  thread_.join();
  close(listen_fd_);
}

void TcpServer::serve() {
  if (per_connection_.empty()) {
    serve_one(tls_);
  } else {
    for (SSL_CTX *tls : per_connection_) serve_one(tls);
  }
  // Set after the last connection is closed, and also when no client ever came; accepted_ tells
  // the two apart.
  finished_ = true;
}

void TcpServer::serve_one(SSL_CTX *tls) {
  if (!readable(listen_fd_, kWaitMs)) return;
  Peer peer;
  peer.fd = accept(listen_fd_, nullptr, nullptr);
  if (peer.fd < 0) return;
  accepted_ = true;
  int one = 1;
  // Without this, small writes such as those of send_pieces could be merged while an
  // acknowledgement is outstanding.
  setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // These limits bound the blocking calls that no poll guards, such as the reads within
  // SSL_accept.
  timeval tv{5, 0};
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A failed handshake skips the script, though accepted_ is already true by then.
  if (tls == nullptr || peer.start_tls(tls)) script_(peer);
  // Closed without close_notify: the client must take that as an ordinary end.
  if (peer.ssl != nullptr) SSL_free(peer.ssl);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
  close(peer.fd);
}

uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  uint16_t port = bound_port(fd);
  close(fd);  // bound but never listening: connects are refused
  return port;
}

// ---- certificates

namespace {

EVP_PKEY *new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// X509_add_ext stores a copy, so the extension is freed here. For a self-signed certificate, cert
// and issuer are the same object.
void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, and issuer_key must then be key itself. The caller owns
// the result.
X509 *new_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, long serial) {
  X509 *cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (issuer == nullptr) {
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

}  // namespace

TestCa::TestCa() {
  key_ = new_key();
  cert_ = new_cert(key_, "tyvcsock test CA", nullptr, key_, 1);
  // mkdtemp replaces the X's in place, so this must be a writable array; the unique directory
  // keeps test programs running side by side apart.
  char tmpl[] = "/tmp/tyvcsock-ca-XXXXXX";
  dir_ = mkdtemp(tmpl);
  ca_file_ = dir_ + "/ca.pem";
  FILE *f = std::fopen(ca_file_.c_str(), "w");
  PEM_write_X509(f, cert_);
  std::fclose(f);
}

// The contexts handed out by server_ctx belong to the CA, so tests must not free them.
TestCa::~TestCa() {
  for (SSL_CTX *ctx : ctxs_) SSL_CTX_free(ctx);
  X509_free(cert_);
  EVP_PKEY_free(key_);
  std::filesystem::remove_all(dir_);
}

SSL_CTX *TestCa::server_ctx(const std::vector<std::string> &dns, const std::string &ip) {
  EVP_PKEY *key = new_key();
  // Serial numbers stay distinct under the one issuer: the CA has 1, the first server certificate
  // 2, the next 3.
  X509 *cert = new_cert(key, dns.empty() ? "server" : dns[0].c_str(), cert_, key_,
                        static_cast<long>(ctxs_.size()) + 2);
  std::string san;
  for (const std::string &d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  if (!ip.empty()) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // The extension goes in before the signature: re-sign after adding it.
  add_ext(cert, cert_, NID_subject_alt_name, san);
  X509_sign(cert, key_, EVP_sha256());
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to certificate and key, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctxs_.push_back(ctx);
  return ctx;
}

TestCa &ca() {
  // Destroyed at program exit, which also removes the temporary directory with the CA file.
  static TestCa instance;
  return instance;
}

// ---- DNS

DnsResponder::DnsResponder(bool ipv6) {
  sockaddr_in sin = loopback(0);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  auto bind_to = [&](int fd, uint16_t port) {
    sin.sin_port = sin6.sin6_port = htons(port);
    return ipv6 ? bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6)
                : bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  };
  // The same port over TCP, for the answers too long for UDP. The UDP port
  // the system picks may be taken over TCP by another test meanwhile: then
  // another pair.
  bool listening = false;
  // Each retry first closes the pair of the attempt before; the last pair stays open for the
  // destructor.
  for (int attempt = 0; attempt < 50 && !listening; ++attempt) {
    if (fd_ >= 0) close(fd_);
    if (tcp_fd_ >= 0) close(tcp_fd_);
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    tcp_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (bind_to(fd_, 0) != 0) continue;
    sockaddr_storage at{};
    socklen_t at_len = sizeof at;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &at_len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&at)->sin_port);
    int one = 1;
    setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listening = bind_to(tcp_fd_, port_) == 0 && listen(tcp_fd_, 4) == 0;
  }
  if (!listening) ADD_FAILURE() << "DNS responder cannot listen on UDP and TCP on one port";
  thread_ = std::thread([this] { serve(); });
}

// The thread looks at stop_ at least every 50 ms while idle, and the sockets are closed once it no
// longer polls them.
DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  close(fd_);
  close(tcp_fd_);
}

// Returns a copy made under the lock, because the responder's thread may append at the same time.
std::vector<std::string> DnsResponder::names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

std::vector<std::string> DnsResponder::tcp_names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tcp_names_;
}

int DnsResponder::edns_queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return edns_queries_;
}

void DnsResponder::serve() {
  unsigned char buf[512];
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    // TCP is served in this same thread, so UDP queries wait in their socket until that connection
    // ends.
    if ((p[1].revents & POLLIN) != 0) serve_tcp();
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    // The DNS header alone takes 12 bytes; a datagram no longer than that has no question to
    // answer.
    if (n <= 12) continue;
    std::vector<unsigned char> r = answer(buf, static_cast<size_t>(n), false);
    if (!r.empty()) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
  }
}

namespace {
// TCP may deliver a prefix or a query in parts. Each part may take a second; end of stream before
// n bytes gives false.
bool read_exactly(int fd, unsigned char *out, size_t n) {
  for (size_t got = 0; got < n;) {
    if (!readable(fd, 1000)) return false;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

// One TCP connection: length-prefixed queries until the client closes.
void DnsResponder::serve_tcp() {
  const int fd = accept(tcp_fd_, nullptr, nullptr);
  if (fd < 0) return;
  for (int queries = 0; queries < 16 && !stop_; ++queries) {
    unsigned char len[2];
    unsigned char q[512];
    if (!read_exactly(fd, len, 2)) break;
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n <= 12 || n > sizeof q || !read_exactly(fd, q, n)) break;
    std::vector<unsigned char> r = answer(q, n, true);
    // An empty answer sends nothing but keeps the connection open for the next query.
    if (r.empty()) continue;
    // The length goes high byte first: the many200.test reply of 3230 bytes gets the prefix 0x0c
    // 0x9e.
    const unsigned char prefix[2] = {static_cast<unsigned char>(r.size() >> 8), static_cast<unsigned char>(r.size())};
    r.insert(r.begin(), prefix, prefix + 2);
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

std::vector<unsigned char> DnsResponder::answer(const unsigned char *q, size_t n, bool tcp) {
  std::string name;
  size_t i = 12;
  // Walks the labels, each a length byte and its text. For ok.test, i goes from 12 to 15 to 20,
  // where the zero byte ends the name; the bound keeps each label inside the packet.
  while (i < n && q[i] != 0 && i + q[i] < n) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char *>(q + i + 1), q[i]);
    i += q[i] + 1u;
  }
  // The zero byte, type and class take five bytes; a query cut off before their end gets no reply.
  if (i + 5 > n) return {};
  size_t question_end = i + 5;
  int qtype = q[i + 1] << 8 | q[i + 2];
  // An OPT record after the question: EDNS0, with the client's UDP size.
  size_t udp_limit = 512;
  // An OPT record has an empty name and type 41, and its class field carries the UDP size. It is
  // recognised only directly behind the question.
  const bool edns = (q[10] << 8 | q[11]) > 0 && question_end + 11 <= n && q[question_end] == 0 &&
                    (q[question_end + 1] << 8 | q[question_end + 2]) == 41;
  if (edns) udp_limit = std::max<size_t>(512, static_cast<size_t>(q[question_end + 3] << 8 | q[question_end + 4]));
  {
    // Recorded before the name is looked up and in the letter case received, so unanswered queries
    // show up too.
    std::lock_guard<std::mutex> lock(mutex_);
    (tcp ? tcp_names_ : names_).push_back(name);
    if (edns) ++edns_queries_;
  }
  std::string lower;
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "silent.test") return {};
  std::vector<uint32_t> v4;
  bool v6_loopback = false;
  int rcode = 0;
  if (lower == "ok.test" || lower == "abcdefghijklmnopqrstuvwxyz.test") {
    v4 = {0x7f000001};
  } else if (lower == "two.test") {
    v4 = {0x7f000002, 0x7f000001};
  } else if (lower == "dual.test") {
    v4 = {0x7f000001};
    v6_loopback = true;
  } else if (lower == "many50.test" || lower == "many200.test") {
    // Addresses that refuse, then the one that answers.
    const uint32_t count = lower == "many50.test" ? 50 : 200;
    for (uint32_t k = 1; k < count; ++k) v4.push_back(0x7f010000 + k);
    v4.push_back(0x7f000001);
  } else if (lower == "fail.test") {
    rcode = 2;
  } else {
    rcode = 3;
  }
  if (qtype != 1) v4.clear();  // AAAA: known names have none but dual.test's
  // The rcode stays 0, so a known name without a record of the type asked for gets an empty
  // answer, not NXDOMAIN.
  if (qtype != 28) v6_loopback = false;
  // Copying header and question keeps the query's ID. The OPT record is left out, which is why the
  // additional count is zeroed below.
  std::vector<unsigned char> r(q, q + question_end);
  r[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x01));  // QR, RD copied
  r[3] = static_cast<unsigned char>(0x80 | rcode);           // RA
  const size_t answers = v4.size() + (v6_loopback ? 1 : 0);
  r[6] = static_cast<unsigned char>(answers >> 8);
  r[7] = static_cast<unsigned char>(answers);
  r[8] = r[9] = r[10] = r[11] = 0;
  for (uint32_t a : v4) {
    // 0xc00c points back to the name at offset 12. With type, class, a TTL of 60 and the address,
    // each record takes 16 bytes.
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4,
                                static_cast<unsigned char>(a >> 24), static_cast<unsigned char>(a >> 16),
                                static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a)};
    r.insert(r.end(), rr, rr + sizeof rr);
  }
  if (v6_loopback) {
    unsigned char rr[12 + 16] = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
    rr[sizeof rr - 1] = 1;  // ::1
    r.insert(r.end(), rr, rr + sizeof rr);
  }
  // The many50.test reply has 29 + 50 * 16 = 829 bytes: truncated at the 512 limit, sent whole if
  // the client offers 1232.
  if (!tcp && r.size() > udp_limit) {  // too long for UDP: truncated, ask over TCP
    r.resize(question_end);
    r[2] = static_cast<unsigned char>(r[2] | 0x02);
    r[6] = r[7] = 0;
  }
  return r;
}

// ---- loop

namespace {
void guard_expired(void *context) {
  *static_cast<bool *>(context) = true;
  csock_loop_break();
}
}  // namespace

bool run_loop(int seconds) {
  bool expired = false;
  int handle = timeout_add(guard_expired, seconds, &expired, 0);
  EXPECT_GT(handle, 0);
  csock_loop_run();
  // The timer holds the address of a local variable, so it must not outlive this call.
  timeout_del(handle);
  return !expired;
}

namespace {
struct Until {
  const std::function<bool()> *done;
  std::chrono::steady_clock::time_point end;
  bool met = false;
};
void until_tick(evutil_socket_t, short, void *arg) {
  auto *u = static_cast<Until *>(arg);
  // The condition is checked before the deadline, so one that comes true by the last tick still
  // counts.
  u->met = (*u->done)();
  if (u->met || std::chrono::steady_clock::now() >= u->end) csock_loop_break();
}
}  // namespace

bool run_until(const std::function<bool()> &done, int seconds) {
  Until u{&done, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
  auto *base = static_cast<event_base *>(csock_event_base());
  // With no descriptor the event is a pure timer, and EV_PERSIST re-arms it after each tick. If
  // another callback breaks the loop first, the result is that of the last tick.
  event *tick = event_new(base, -1, EV_PERSIST, until_tick, &u);
  timeval tv{0, 10000};
  event_add(tick, &tv);
  csock_loop_run();
  event_free(tick);
  return u.met;
}

void SockTest::SetUp() { ASSERT_EQ(slab_live_blocks(), 0u); }

void SockTest::TearDown() {
  // The shutdown comes first because blocks still held by a live layer are not leaks.
  csock_shutdown();
  EXPECT_EQ(slab_live_blocks(), 0u) << "slab blocks left after csock_shutdown";
}

}  // namespace socktest
