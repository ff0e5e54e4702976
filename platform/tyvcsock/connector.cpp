// Connectors: resolve, race the addresses for a TCP connection as RFC 8305
// describes, and (for TLS) do the handshake on the one that won, all within
// one time limit; then exactly one callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal.h"
#include "kivlib.h"

namespace tyvcsock {
namespace {

constexpr int kDefaultConnectSeconds = 30;
int g_connect_seconds = kDefaultConnectSeconds;
int g_next_share = 0;  // csock_set_next_connect_share
// RFC 8305's Connection Attempt Delay: the next address is tried when the
// last attempt has not connected within it.
constexpr int kAttemptDelayMs = 250;
// Attempts under way at once: a name whose addresses all swallow attempts
// must not take a descriptor per address.
constexpr int kMaxRacing = 8;
// Places whose winning address is tried first next time.
constexpr int kRemembered = 16;
// Once every address has been tried and one of them was refused, the
// attempts still under way get this much longer: the refusal shows the host
// reachable and not serving the port, so an address that stays silent is
// most likely filtered, and waiting for it out to the limit would only hold
// up what comes next (the plain attempt after a TLS one).
constexpr int kGraceAfterRefusalMs = 2 * kAttemptDelayMs;
// Without a free descriptor an attempt waits for one, asking again this
// often, until the connect limit.
constexpr int kShortageRetryMs = 100;

struct Connector;

// One TCP connection attempt under way.
struct Try {
  Connector *owner;
  int fd;  // -1: slot free
  event *ev;
  int index;  // into the connector's addresses
};

struct Remembered {
  char *host;
  uint16_t port;
  SockAddr addr;
};
Remembered g_remembered[kRemembered];
int g_remembered_next = 0;
// Addresses that stayed silent while another of their host refused (port
// 0): most likely filtered, so tried last by the host's next connectors.
Remembered g_silent[kRemembered];
int g_silent_next = 0;

struct Connector {
  Connector *next;
  char *host;
  uint16_t port;
  bool tls;
  bool report_only;  // CSOCK_TLS_REPORT_ONLY
  bool ip_literal;
  bool any_refusal;  // some attempt reached the network (else: socket errors only)
  bool had_connection;  // some TLS attempt got its TCP connection (the handshake failed)
  bool connect_reset;   // the winning try's connection was reset before it was seen
  csock_connected_fn connected;
  csock_failed_fn failed;
  void *context;
  sockaddr_storage literal;
  SockAddr *addrs;  // in the order they are tried
  int count;
  int tried;  // addresses an attempt was started for
  Try tries[kMaxRacing];
  int racing;  // attempts under way
  int won;  // the address whose TCP connection the handshake runs on
  Lookup *lookup;
  bufferevent *bev;  // the TLS handshake on the connection that won
  SSL *ssl;  // owned by bev
  TlsSettings *settings;  // the connection's own TLS settings, or NULL
  event *step;
  event *stagger;  // starts the next attempt
  event *deadline;
  int64_t started_ms;
  int limit_s;  // what the deadline allows, as the texts name it
  int share_s;  // the connection's own share once the name is resolved, or 0
  bool short_of_fds;  // the next attempt waits for a descriptor
  bool refused;  // an address answered with a refusal
  event *grace;  // ends the attempts still under way after a refusal
  csock_attempt record;  // what the host may ask about afterwards
};

Connector *g_connectors = nullptr;
bool g_failure_had_connection = false;  // of the failure being called back

void try_next(Connector *c);
bool hello_sent(const Connector *c);

void drop_try(Try &t) {
  if (t.ev != nullptr) event_free(t.ev);
  if (t.fd >= 0) close(t.fd);
  t.ev = nullptr;
  t.fd = -1;
}

void drop_tries(Connector *c) {
  for (Try &t : c->tries)
    if (t.fd >= 0) drop_try(t);
  c->racing = 0;
}

// While under way, the record's detail says what the attempt waits for, so
// that a host whose own time limit ends it first can say which step hung.
void publish_stage(Connector *c) {
  if (c->record.outcome != CSOCK_ATTEMPT_UNDER_WAY) return;
  char *d = c->record.detail;
  const size_t size = sizeof c->record.detail;
  int stage = CSOCK_STAGE_NONE;
  if (c->lookup != nullptr) {
    std::snprintf(d, size, "no answer from the name server for %s", c->host);
    stage = CSOCK_STAGE_DNS;
  } else if (c->bev != nullptr && c->tls && hello_sent(c)) {
    std::snprintf(d, size, "no answer in the TLS handshake with %s:%u", c->host, c->port);
    stage = CSOCK_STAGE_TLS;
  } else if (c->short_of_fds && c->racing == 0) {
    std::snprintf(d, size, "no descriptor free here for a connection to %s:%u", c->host, c->port);
    stage = CSOCK_STAGE_CONNECT;
  } else if (c->bev != nullptr || c->racing > 0) {
    std::snprintf(d, size, "no connection to %s:%u", c->host, c->port);
    stage = CSOCK_STAGE_CONNECT;
  } else {
    return;
  }
  attempt_publish(c->host, c->port, c->record, stage);
  d[0] = '\0';
}

void unlink_connector(Connector *c) {
  for (Connector **link = &g_connectors; *link != nullptr; link = &(*link)->next) {
    if (*link == c) {
      *link = c->next;
      return;
    }
  }
}

void free_connector(Connector *c) {
  unlink_connector(c);
  lookup_cancel(c->lookup);
  drop_tries(c);
  if (c->bev != nullptr) bufferevent_free(c->bev);
  if (c->step != nullptr) event_free(c->step);
  if (c->stagger != nullptr) event_free(c->stagger);
  if (c->grace != nullptr) event_free(c->grace);
  SLAB_FREE(c->addrs);
  if (c->deadline != nullptr) event_free(c->deadline);
  tls_settings_free(c->settings);
  SLAB_FREE(c->host);
  SLAB_FREE(c);
}

// A TLS client writes its hello only once the TCP connection stands.
bool hello_sent(const Connector *c) {
  // Null for a plain connector, which therefore never counts as having sent a hello.
  const BIO *wbio = c->ssl != nullptr ? SSL_get_wbio(c->ssl) : nullptr;
  return wbio != nullptr && BIO_number_written(const_cast<BIO *>(wbio)) > 0;
}

// The failure in words, unless an attempt has put it better already.
void describe_failure(Connector *c, int problem) {
  csock_attempt &r = c->record;
  char *d = r.detail;
  const size_t size = sizeof r.detail;
  switch (problem) {
    case CSOCK_PROBLEM_DNS_UNKNOWN: std::snprintf(d, size, "host %s not found", c->host); break;
    case CSOCK_PROBLEM_DNS_FAILURE: std::snprintf(d, size, "name server failed to resolve %s", c->host); break;
    case CSOCK_PROBLEM_DNS_TIMEOUT: std::snprintf(d, size, "no answer from the name server for %s", c->host); break;
    case CSOCK_PROBLEM_SOCKET:
      // sys_error can still be 0 here, for instance when the bufferevent could not be created; EIO
      // then supplies the wording.
      std::snprintf(d, size, "socket error for %s:%u: %s", c->host, c->port,
                    std::strerror(r.sys_error != 0 ? r.sys_error : EIO));
      break;
    case CSOCK_PROBLEM_CERT: break;  // the verification said why
    case CSOCK_PROBLEM_NOCONN:
    default:
      if (d[0] == '\0')
        std::snprintf(d, size, "no connection to %s:%u%s%s", c->host, c->port, r.sys_error != 0 ? ": " : "",
                      r.sys_error != 0 ? std::strerror(r.sys_error) : "");
      break;
  }
}

void fail(Connector *c, int problem) {
  csock_failed_fn failed = c->failed;
  void *context = c->context;
  // Taken before free_connector, which frees the SSL object that hello_sent reads. The stored flag
  // covers earlier addresses, hello_sent the one in progress when the deadline strikes.
  const bool had_connection = c->had_connection || hello_sent(c);
  debug_printf(dbg(), "connector %s:%u failed, problem %d%s", c->host, c->port, problem,
               had_connection ? " (after the TCP connection)" : "");
  describe_failure(c, problem);
  c->record.outcome = problem;
  attempt_publish(c->host, c->port, c->record);
  // The report must outlast the connector, so it refers to this local copy.
  const csock_attempt record = c->record;
  free_connector(c);
  // Set only around the callback; csock_failure_had_connection answers 0 at other times.
  g_failure_had_connection = had_connection;
  {
    AttemptReport report(record);
    failed(problem, context);
  }
  g_failure_had_connection = false;
}

void succeed(Connector *c) {
  bufferevent *bev = c->bev;
  c->bev = nullptr;
  csock *conn = conn_adopt(bev, c->host);
  if (conn == nullptr) {
    bufferevent_free(bev);
    fail(c, CSOCK_PROBLEM_SOCKET);
    return;
  }
  csock_connected_fn connected = c->connected;
  void *context = c->context;
  debug_printf(dbg(), "connected to %s:%u%s", c->host, c->port, c->tls ? " (TLS)" : "");
  csock_attempt &r = c->record;
  r.outcome = CSOCK_ATTEMPT_CONNECTED;
  r.sys_error = 0;
  r.detail[0] = '\0';
  if (c->tls) {
    tls_describe(c->ssl, c->host, &r);
    debug_printf(dbg(), "tls: %s, %s, group %s, peer %s, certificate %s", r.tls_version, r.cipher,
                 tls_group(c->ssl), r.peer[0] != '\0' ? r.peer : "without certificate", verify_word(r.verify));
    r.detail[0] = '\0';  // a refusal of CSOCK_TLS_REPORT_ONLY is csock_tls_peer_info's to tell
  }
  attempt_publish(c->host, c->port, r);
  const csock_attempt record = r;
  free_connector(c);
  AttemptReport report(record);
  conn_offer(conn, connected, context);
}

// Errors of our own side; everything else means the peer was not reached.
bool local_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EACCES ||
         err == EPERM || err == EAFNOSUPPORT || err == EADDRNOTAVAIL;
}

// Logs the handshake's errors and keeps the first as the attempt's reason.
// Drained without a word when the connect never reached a peer: a refused
// connect is no TLS failure, whatever OpenSSL made of the closed socket.
void drain_tls_errors(Connector *c) {
  while (bufferevent_get_openssl_error(c->bev) != 0) {
  }
}

void log_tls_errors(Connector *c) {
  bool first = true;
  for (unsigned long e = bufferevent_get_openssl_error(c->bev); e != 0;
       e = bufferevent_get_openssl_error(c->bev)) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    debug_printf(dbg(), "tls: %s", text);
    const char *reason = ERR_reason_error_string(e);
    if (first && ERR_GET_LIB(e) == ERR_LIB_SSL)
      std::snprintf(c->record.detail, sizeof c->record.detail, "TLS handshake with %s:%u failed: %.120s", c->host,
                    c->port, reason != nullptr ? reason : text);
    // Stays true past errors from other OpenSSL libraries, so the detail comes from the first
    // error of the SSL library itself; the others are only logged.
    first = first && ERR_GET_LIB(e) != ERR_LIB_SSL;
  }
}

// Whether the TCP connection came about; *so_error: the socket's pending error.
bool peer_reached(bufferevent *bev, int *so_error) {
  int fd = static_cast<int>(bufferevent_getfd(bev));
  if (fd < 0) return false;
  socklen_t len = sizeof *so_error;
  // Reading SO_ERROR also clears it, so the value is handed back to the caller instead of being
  // read again. The caller sets it to 0 first, in case the call fails.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, so_error, &len);
  switch (*so_error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EADDRNOTAVAIL: return false;
    default: break;
  }
  sockaddr_storage peer;
  socklen_t peer_len = sizeof peer;
  // Any other pending error counts as coming from an established connection. Without one,
  // getpeername succeeds only on a connected socket.
  return *so_error != 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0;
}

void attempt_failed(Connector *c, short what) {
  int err = EVUTIL_SOCKET_ERROR();
  c->record.detail[0] = '\0';
  if (c->tls && (what & BEV_EVENT_ERROR) != 0 && tls_cert_refused(c->ssl)) {
    log_tls_errors(c);
    tls_describe(c->ssl, c->host, &c->record);
    fail(c, CSOCK_PROBLEM_CERT);  // a definite answer: no other address
    return;
  }
  // A TLS bufferevent reports a refused connect as an end of stream; the
  // socket still knows the truth.
  int so_error = 0;
  bool reached = peer_reached(c->bev, &so_error);
  if (so_error != 0) err = so_error;
  // A socket the peer has reset is no longer connected, but the peer was
  // there: it sent the reset, or took the hello.
  reached = reached || hello_sent(c) || c->connect_reset || err == ECONNRESET || err == EPIPE;
  if (c->tls && reached)
    log_tls_errors(c);
  else if (c->tls)
    drain_tls_errors(c);
  c->record.sys_error = reached && (what & BEV_EVENT_EOF) != 0 ? 0 : err;
  if (!reached) c->record.detail[0] = '\0';
  if (c->tls && reached && c->record.detail[0] == '\0') {
    // A server that answered the hello speaks TLS: its connection was lost.
    const OSSL_HANDSHAKE_STATE at = c->ssl != nullptr ? SSL_get_state(c->ssl) : TLS_ST_BEFORE;
    const bool answered = at != TLS_ST_BEFORE && at != TLS_ST_CW_CLNT_HELLO;
    if ((what & BEV_EVENT_EOF) != 0 && answered)
      std::snprintf(c->record.detail, sizeof c->record.detail,
                    "%s:%u closed the connection in the middle of the TLS handshake", c->host, c->port);
    else if ((what & BEV_EVENT_EOF) != 0)
      std::snprintf(c->record.detail, sizeof c->record.detail,
                    "%s:%u closed the connection in the TLS handshake (no TLS on this port?)", c->host, c->port);
    else if (c->record.sys_error != 0)
      std::snprintf(c->record.detail, sizeof c->record.detail, "TLS handshake with %s:%u failed: %s", c->host,
                    c->port, std::strerror(c->record.sys_error));
  }
  debug_printf(dbg(), "connect to %s:%u: %s", c->host, c->port,
               (what & BEV_EVENT_EOF) != 0 && reached ? "closed by peer" : std::strerror(err));
  if (hello_sent(c) || c->connect_reset) c->had_connection = true;
  c->connect_reset = false;
  if ((what & BEV_EVENT_EOF) != 0 || !local_error(err)) c->any_refusal = true;
  bufferevent_free(c->bev);
  c->bev = nullptr;
  c->ssl = nullptr;
  try_next(c);  // the addresses not tried yet
}

// For TLS, BEV_EVENT_CONNECTED comes only after the handshake, so success here means the
// connection is ready for data.
void on_connect_event(bufferevent *, short what, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  if ((what & BEV_EVENT_CONNECTED) != 0)
    succeed(c);
  else if ((what & (BEV_EVENT_ERROR | BEV_EVENT_EOF | BEV_EVENT_TIMEOUT)) != 0)
    attempt_failed(c, what);
}

// The TLS side on a TCP connection that stands; false when it cannot be set
// up (fd is closed then).
bool start_tls(Connector *c, int fd) {
  c->ssl = tls_new(c->host, c->ip_literal, c->port, c->settings, c->report_only);
  if (c->ssl == nullptr) {
    close(fd);
    return false;
  }
  tls_watch_verify(c->ssl);
  c->bev = bufferevent_openssl_socket_new(base(), fd, c->ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
  if (c->bev == nullptr) {
    SSL_free(c->ssl);
    c->ssl = nullptr;
    close(fd);
    return false;
  }
  // A peer that ends without close_notify ends the connection, not in error.
  bufferevent_openssl_set_allow_dirty_shutdown(c->bev, 1);
  bufferevent_setcb(c->bev, nullptr, nullptr, on_connect_event, c);
  bufferevent_enable(c->bev, EV_READ | EV_WRITE);
  return true;
}

socklen_t addr_len(const SockAddr &a) {
  return a.sa.sa_family == AF_INET6 ? sizeof a.v6 : sizeof a.v4;
}

bool same_addr(const SockAddr &x, const SockAddr &y) {
  if (x.sa.sa_family != y.sa.sa_family) return false;
  if (x.sa.sa_family == AF_INET) return x.v4.sin_addr.s_addr == y.v4.sin_addr.s_addr;
  return std::memcmp(&x.v6.sin6_addr, &y.v6.sin6_addr, sizeof x.v6.sin6_addr) == 0 &&
         x.v6.sin6_scope_id == y.v6.sin6_scope_id;
}

Remembered *find_in(Remembered (&table)[kRemembered], const char *host, uint16_t port, const SockAddr *addr) {
  for (Remembered &r : table)
    if (r.host != nullptr && r.port == port && std::strcmp(r.host, host) == 0 &&
        (addr == nullptr || same_addr(r.addr, *addr)))
      return &r;
  return nullptr;
}

Remembered *remembered(const char *host, uint16_t port) { return find_in(g_remembered, host, port, nullptr); }

void remember_in(Remembered (&table)[kRemembered], int *next, const char *host, uint16_t port,
                 const SockAddr &addr, bool per_address) {
  Remembered *r = find_in(table, host, port, per_address ? &addr : nullptr);
  if (r == nullptr) {
    r = &table[*next];
    *next = (*next + 1) % kRemembered;
    char *copy = SLAB_STRDUP(host);
    if (copy == nullptr) return;
    SLAB_FREE(r->host);
    r->host = copy;
    r->port = port;
  }
  r->addr = addr;
}

void remember(const Connector *c, const SockAddr &addr) {
  if (c->ip_literal) return;
  remember_in(g_remembered, &g_remembered_next, c->host, c->port, addr, false);
  Remembered *silent = find_in(g_silent, c->host, 0, &addr);
  if (silent != nullptr) {  // it answers after all
    SLAB_FREE(silent->host);
    *silent = Remembered{};
  }
}

void forget_tables() {
  for (Remembered (*table)[kRemembered] : {&g_remembered, &g_silent})
    for (Remembered &r : *table) {
      SLAB_FREE(r.host);
      r = Remembered{};
    }
  g_remembered_next = g_silent_next = 0;
}

// RFC 8305's order: the families take turns, starting with the one the sorted
// list starts with; within a family the sorted order stays. The address that
// won last time goes first.
void order_addresses(Connector *c) {
  const int n = c->count;
  auto *out = n > 1 ? static_cast<SockAddr *>(SLAB_CALLOC(static_cast<size_t>(n), sizeof(SockAddr))) : nullptr;
  if (out != nullptr) {
    const sa_family_t first = c->addrs[0].sa.sa_family;
    int same = 0, other = 0, k = 0;
    while (k < n) {
      while (same < n && c->addrs[same].sa.sa_family != first) ++same;
      if (same < n) out[k++] = c->addrs[same++];
      while (other < n && c->addrs[other].sa.sa_family == first) ++other;
      if (other < n) out[k++] = c->addrs[other++];
    }
    SLAB_FREE(c->addrs);
    c->addrs = out;
  }
  // Silent ones last, in their order; the rest keep theirs.
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (find_in(g_silent, c->host, 0, &c->addrs[i]) != nullptr) continue;
    const SockAddr a = c->addrs[i];
    std::memmove(&c->addrs[kept + 1], &c->addrs[kept], static_cast<size_t>(i - kept) * sizeof(SockAddr));
    c->addrs[kept++] = a;
  }
  const Remembered *r = remembered(c->host, c->port);
  for (int i = 1; r != nullptr && i < n; ++i) {
    if (!same_addr(c->addrs[i], r->addr)) continue;
    const SockAddr won = c->addrs[i];
    std::memmove(&c->addrs[1], &c->addrs[0], static_cast<size_t>(i) * sizeof(SockAddr));
    c->addrs[0] = won;
    break;
  }
}

void won(Connector *c, Try &t) {
  const int fd = t.fd;
  t.fd = -1;
  drop_try(t);
  --c->racing;
  drop_tries(c);  // the others lose
  evtimer_del(c->stagger);
  evtimer_del(c->grace);
  c->won = t.index;
  remember(c, c->addrs[t.index]);
  if (c->tls) {
    if (!start_tls(c, fd)) {
      fail(c, CSOCK_PROBLEM_SOCKET);
      return;
    }
    publish_stage(c);
    return;
  }
  c->bev = bufferevent_socket_new(base(), fd, BEV_OPT_CLOSE_ON_FREE);
  if (c->bev == nullptr) {
    close(fd);
    fail(c, CSOCK_PROBLEM_SOCKET);
    return;
  }
  succeed(c);
}

void on_writable(evutil_socket_t, short, void *arg) {
  auto *t = static_cast<Try *>(arg);
  Connector *c = t->owner;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  // Only an established connection can be reset: the peer was there and may
  // have sent bytes before it; they are read, and the end is a lost
  // connection, not a refusal to try the next address with.
  if (err == 0 || err == ECONNRESET || err == EPIPE) {
    c->connect_reset = err != 0;
    won(c, *t);
    return;
  }
  debug_printf(dbg(), "connect to %s:%u: %s", c->host, c->port, std::strerror(err));
  c->record.sys_error = err;
  if (!local_error(err)) c->any_refusal = true;
  c->refused = c->refused || err == ECONNREFUSED;
  drop_try(*t);
  --c->racing;
  try_next(c);  // a failed attempt makes room for the next at once
}

bool fd_shortage(int err) { return err == EMFILE || err == ENFILE; }

// 0: under way; -1: this address failed now; -2: no descriptor is free (the
// address has not been tried).
int attempt(Connector *c, int index) {
  Try *t = nullptr;
  for (Try &slot : c->tries)
    if (slot.fd < 0 && t == nullptr) t = &slot;
  if (t == nullptr) return -1;
  const SockAddr &a = c->addrs[index];
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(a.sa.sa_family, a.sa.sa_family == AF_INET6 ? static_cast<const void *>(&a.v6.sin6_addr) : &a.v4.sin_addr,
            text, sizeof text);
  debug_printf(dbg(), "connect to %s:%u: trying %s", c->host, c->port, text);
  const int fd = socket(a.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  c->short_of_fds = fd < 0 && fd_shortage(errno);
  if (c->short_of_fds) {
    c->record.sys_error = errno;
    return -2;
  }
  if (fd < 0) {
    c->record.sys_error = errno;
    if (!local_error(errno)) c->any_refusal = true;
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, &a.sa, addr_len(a)) != 0 && errno != EINPROGRESS) {
    c->record.sys_error = errno;
    debug_printf(dbg(), "connect to %s:%u: %s", c->host, c->port, std::strerror(errno));
    if (!local_error(errno)) c->any_refusal = true;
    c->refused = c->refused || errno == ECONNREFUSED;
    close(fd);
    return -1;
  }
  t->fd = fd;
  t->index = index;
  t->ev = event_new(base(), fd, EV_WRITE, on_writable, t);
  if (t->ev == nullptr || event_add(t->ev, nullptr) != 0) {
    c->record.sys_error = ENOMEM;
    drop_try(*t);
    return -1;
  }
  ++c->racing;
  return 0;
}

// Starts the next address (unless the attempts under way fill every slot),
// and the delay after which the one after it follows; fails the connector
// once nothing is left to try and nothing is under way.
void try_next(Connector *c) {
  while (c->tried < c->count && c->racing < kMaxRacing) {
    const int started = attempt(c, c->tried);
    if (started == -2) {  // waits its turn for a descriptor
      timeval retry{0, kShortageRetryMs * 1000};
      evtimer_add(c->stagger, &retry);
      publish_stage(c);
      return;
    }
    ++c->tried;
    if (started == 0) {
      if (c->tried < c->count) {
        timeval delay{0, kAttemptDelayMs * 1000};
        evtimer_add(c->stagger, &delay);
      }
      publish_stage(c);
      return;
    }
  }
  if (c->racing > 0 && c->bev == nullptr && c->tried == c->count && c->refused &&
      !evtimer_pending(c->grace, nullptr)) {
    timeval grace{0, kGraceAfterRefusalMs * 1000};
    evtimer_add(c->grace, &grace);
  }
  if (c->racing > 0 || c->bev != nullptr) return;
  fail(c, c->any_refusal || c->count == 0 ? CSOCK_PROBLEM_NOCONN : CSOCK_PROBLEM_SOCKET);
}

void on_grace(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  if (c->racing == 0 || c->bev != nullptr) return;
  debug_printf(dbg(), "connect to %s:%u: refused, and the other addresses silent", c->host, c->port);
  for (const Try &t : c->tries)
    if (t.fd >= 0 && !c->ip_literal) remember_in(g_silent, &g_silent_next, c->host, 0, c->addrs[t.index], true);
  drop_tries(c);
  c->record.sys_error = ECONNREFUSED;
  c->record.detail[0] = '\0';
  fail(c, CSOCK_PROBLEM_NOCONN);
}

void on_stagger(evutil_socket_t, short, void *arg) { try_next(static_cast<Connector *>(arg)); }

// The connection's own share starts once the name is known, so a slow name
// server does not eat it.
void begin_share(Connector *c) {
  if (c->share_s <= 0) return;
  const int64_t left = static_cast<int64_t>(g_connect_seconds) * 1000 - (now_ms() - c->started_ms);
  const int64_t share = static_cast<int64_t>(c->share_s) * 1000;
  if (share >= left) return;
  timeval limit{static_cast<time_t>(share / 1000), static_cast<suseconds_t>(share % 1000 * 1000)};
  evtimer_add(c->deadline, &limit);
  c->limit_s = c->share_s;
}

void on_resolved(void *owner, int problem, const SockAddr *addrs, int count) {
  auto *c = static_cast<Connector *>(owner);
  c->lookup = nullptr;
  if (problem >= 0) {
    fail(c, problem);
    return;
  }
  c->addrs = static_cast<SockAddr *>(SLAB_CALLOC(static_cast<size_t>(count), sizeof(SockAddr)));
  if (c->addrs == nullptr) {
    c->record.sys_error = ENOMEM;
    fail(c, CSOCK_PROBLEM_SOCKET);
    return;
  }
  std::memcpy(c->addrs, addrs, static_cast<size_t>(count) * sizeof(SockAddr));
  c->count = count;
  order_addresses(c);
  begin_share(c);
  try_next(c);
}

// Runs from the loop, so that no callback comes before connector_start
// returned.
void on_step(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  if (c->ip_literal) {
    c->addrs = static_cast<SockAddr *>(SLAB_CALLOC(1, sizeof(SockAddr)));
    if (c->addrs == nullptr) {
      fail(c, CSOCK_PROBLEM_SOCKET);
      return;
    }
    std::memcpy(c->addrs, &c->literal, c->literal.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    c->count = 1;
    begin_share(c);
    try_next(c);
    return;
  }
  c->lookup = lookup_start(c->host, c->port, on_resolved, c);
  if (c->lookup == nullptr) fail(c, CSOCK_PROBLEM_DNS_FAILURE);
  else publish_stage(c);
}

void on_deadline(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  if (c->lookup == nullptr && c->bev != nullptr && c->tls && hello_sent(c))
    std::snprintf(c->record.detail, sizeof c->record.detail, "no answer in the TLS handshake with %s:%u within %d s",
                  c->host, c->port, c->limit_s);
  else if (c->lookup == nullptr)
    std::snprintf(c->record.detail, sizeof c->record.detail, "no connection to %s:%u within %d s", c->host, c->port,
                  c->limit_s);
  if (c->short_of_fds && c->racing == 0) {
    c->record.detail[0] = '\0';
    fail(c, CSOCK_PROBLEM_SOCKET);  // ours, not the network's
    return;
  }
  fail(c, c->lookup != nullptr ? CSOCK_PROBLEM_DNS_TIMEOUT : CSOCK_PROBLEM_NOCONN);
}

bool arm(Connector *c) {
  c->step = evtimer_new(base(), on_step, c);
  c->stagger = evtimer_new(base(), on_stagger, c);
  c->grace = evtimer_new(base(), on_grace, c);
  c->deadline = evtimer_new(base(), on_deadline, c);
  if (c->step == nullptr || c->stagger == nullptr || c->grace == nullptr || c->deadline == nullptr) return false;
  timeval limit{g_connect_seconds, 0};
  if (evtimer_add(c->deadline, &limit) != 0) return false;
  c->started_ms = now_ms();
  c->limit_s = g_connect_seconds;
  event_active(c->step, EV_TIMEOUT, 1);
  return true;
}

int start(const char *host, uint16_t port, csock_connected_fn connected, csock_failed_fn failed,
          void *context, bool tls, const csock_tls_options *options = nullptr, int flags = 0) {
  if (host == nullptr || *host == '\0' || port == 0 || connected == nullptr || failed == nullptr ||
      (flags & ~CSOCK_TLS_REPORT_ONLY) != 0)
    return -1;
  if (base() == nullptr || (tls && csock_ssl_available() == 0)) return -1;
  TlsSettings *settings = nullptr;
  char why[256] = "";
  if (!tls_settings_make(options, &settings, why, sizeof why)) {
    debug_printf(dbg(), "connector %s:%u not started: %s", host, port, why);
    return -1;
  }
  auto *c = static_cast<Connector *>(SLAB_CALLOC(1, sizeof(Connector)));
  if (c == nullptr) {
    tls_settings_free(settings);
    return -1;
  }
  c->settings = settings;
  c->host = SLAB_STRDUP(host);
  c->port = port;
  c->tls = tls;
  c->report_only = (flags & CSOCK_TLS_REPORT_ONLY) != 0;
  c->connected = connected;
  c->failed = failed;
  c->context = context;
  c->ip_literal = parse_literal(host, port, &c->literal);
  for (Try &t : c->tries) {
    t.owner = c;
    t.fd = -1;
  }
  c->share_s = g_next_share;
  g_next_share = 0;
  c->record.outcome = CSOCK_ATTEMPT_UNDER_WAY;
  c->record.tls = tls ? 1 : 0;
  attempt_publish(host, port, c->record);
  c->next = g_connectors;
  g_connectors = c;
  if (c->host == nullptr || !arm(c)) {
    free_connector(c);
    return -1;
  }
  return 0;
}

}  // namespace

int connect_seconds() { return g_connect_seconds; }

// No event marks the moment a TLS attempt moves from connecting to the handshake, so the stage is
// worked out afresh when asked for.
void connector_publish_stages() {
  for (Connector *c = g_connectors; c != nullptr; c = c->next) publish_stage(c);
}

void connector_shutdown_all() {
  while (g_connectors != nullptr) free_connector(g_connectors);
  g_connect_seconds = kDefaultConnectSeconds;
  g_next_share = 0;
  forget_tables();
}

}  // namespace tyvcsock

using namespace tyvcsock;

int connector_start(const char *host, uint16_t port, csock_connected_fn connected,
                    csock_failed_fn failed, void *context) {
  return start(host, port, connected, failed, context, false);
}

int sslconnector_start(const char *host, uint16_t port, csock_connected_fn connected,
                       csock_failed_fn failed, void *context) {
  return start(host, port, connected, failed, context, true);
}

int sslconnector_start_with(const char *host, uint16_t port, csock_connected_fn connected,
                            csock_failed_fn failed, void *context, const csock_tls_options *options) {
  return start(host, port, connected, failed, context, true, options);
}

int sslconnector_start_flags(const char *host, uint16_t port, csock_connected_fn connected, csock_failed_fn failed,
                             void *context, const csock_tls_options *options, int flags) {
  return start(host, port, connected, failed, context, true, options, flags);
}

void csock_set_connect_timeout(int seconds) {
  // Zero and negative values are ignored and the current limit stays.
  if (seconds > 0) g_connect_seconds = seconds;
}

void csock_set_next_connect_share(int seconds) { g_next_share = seconds > 0 ? seconds : 0; }

int csock_failure_had_connection(void) { return g_failure_had_connection ? 1 : 0; }
