// Connectors: resolve, try each address in turn, connect and (for TLS) do
// the handshake, all within one time limit; then exactly one callback.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

struct Connector {
  Connector *next;
  char *host;
  uint16_t port;
  bool tls;
  bool ip_literal;
  bool any_refusal;  // some attempt reached the network (else: socket errors only)
  bool had_connection;  // some TLS attempt got its TCP connection (the handshake failed)
  csock_connected_fn connected;
  csock_failed_fn failed;
  void *context;
  sockaddr_storage addrs[kMaxAddrs];
  int count;
  int tried;
  Lookup *lookup;
  bufferevent *bev;
  SSL *ssl;  // owned by bev
  event *step;
  event *deadline;
};

Connector *g_connectors = nullptr;
bool g_failure_had_connection = false;  // of the failure being called back

void try_next(Connector *c);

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
  if (c->bev != nullptr) bufferevent_free(c->bev);
  if (c->step != nullptr) event_free(c->step);
  if (c->deadline != nullptr) event_free(c->deadline);
  SLAB_FREE(c->host);
  SLAB_FREE(c);
}

// A TLS client writes its hello only once the TCP connection stands.
bool hello_sent(const Connector *c) {
  const BIO *wbio = c->ssl != nullptr ? SSL_get_wbio(c->ssl) : nullptr;
  return wbio != nullptr && BIO_number_written(const_cast<BIO *>(wbio)) > 0;
}

void fail(Connector *c, int problem) {
  csock_failed_fn failed = c->failed;
  void *context = c->context;
  const bool had_connection = c->had_connection || hello_sent(c);
  debug_printf(dbg(), "connector %s:%u failed, problem %d%s", c->host, c->port, problem,
               had_connection ? " (after the TCP connection)" : "");
  free_connector(c);
  g_failure_had_connection = had_connection;
  failed(problem, context);
  g_failure_had_connection = false;
}

void succeed(Connector *c) {
  bufferevent *bev = c->bev;
  c->bev = nullptr;
  csock *conn = conn_adopt(bev);
  if (conn == nullptr) {
    bufferevent_free(bev);
    fail(c, CSOCK_PROBLEM_SOCKET);
    return;
  }
  csock_connected_fn connected = c->connected;
  void *context = c->context;
  debug_printf(dbg(), "connected to %s:%u%s", c->host, c->port, c->tls ? " (TLS)" : "");
  free_connector(c);
  conn_offer(conn, connected, context);
}

// Errors of our own side; everything else means the peer was not reached.
bool local_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EACCES ||
         err == EPERM || err == EAFNOSUPPORT || err == EADDRNOTAVAIL;
}

void log_tls_errors(bufferevent *bev) {
  for (unsigned long e = bufferevent_get_openssl_error(bev); e != 0;
       e = bufferevent_get_openssl_error(bev)) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    debug_printf(dbg(), "tls: %s", text);
  }
}

void attempt_failed(Connector *c, short what) {
  int err = EVUTIL_SOCKET_ERROR();
  if (c->tls) log_tls_errors(c->bev);
  if (c->tls && (what & BEV_EVENT_ERROR) != 0 && tls_cert_refused(c->ssl)) {
    fail(c, CSOCK_PROBLEM_CERT);  // a definite answer: no other address
    return;
  }
  debug_printf(dbg(), "connect to %s:%u: %s", c->host, c->port,
               (what & BEV_EVENT_EOF) != 0 ? "closed by peer" : std::strerror(err));
  if (hello_sent(c)) c->had_connection = true;
  if ((what & BEV_EVENT_EOF) != 0 || !local_error(err)) c->any_refusal = true;
  bufferevent_free(c->bev);
  c->bev = nullptr;
  c->ssl = nullptr;
  try_next(c);
}

void on_connect_event(bufferevent *, short what, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  if ((what & BEV_EVENT_CONNECTED) != 0)
    succeed(c);
  else if ((what & (BEV_EVENT_ERROR | BEV_EVENT_EOF | BEV_EVENT_TIMEOUT)) != 0)
    attempt_failed(c, what);
}

bufferevent *new_bev(Connector *c) {
  if (!c->tls) return bufferevent_socket_new(base(), -1, BEV_OPT_CLOSE_ON_FREE);
  c->ssl = tls_new(c->host, c->ip_literal);
  if (c->ssl == nullptr) return nullptr;
  bufferevent *bev = bufferevent_openssl_socket_new(base(), -1, c->ssl, BUFFEREVENT_SSL_CONNECTING,
                                                    BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) {
    SSL_free(c->ssl);
    c->ssl = nullptr;
    return nullptr;
  }
  // A peer that ends without close_notify ends the connection, not in error.
  bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  return bev;
}

// 0: under way (the event callback follows); -1: this address failed now.
int attempt(Connector *c, const sockaddr_storage *ss) {
  c->bev = new_bev(c);
  if (c->bev == nullptr) return -1;
  bufferevent_setcb(c->bev, nullptr, nullptr, on_connect_event, c);
  socklen_t len = ss->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bufferevent_socket_connect(c->bev, reinterpret_cast<const sockaddr *>(ss),
                                 static_cast<int>(len)) != 0) {
    if (!local_error(errno)) c->any_refusal = true;
    bufferevent_free(c->bev);
    c->bev = nullptr;
    c->ssl = nullptr;
    return -1;
  }
  int fd = static_cast<int>(bufferevent_getfd(c->bev));
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

void try_next(Connector *c) {
  while (c->tried < c->count)
    if (attempt(c, &c->addrs[c->tried++]) == 0) return;
  fail(c, c->any_refusal || c->count == 0 ? CSOCK_PROBLEM_NOCONN : CSOCK_PROBLEM_SOCKET);
}

void on_resolved(void *owner, int problem, const sockaddr_storage *addrs, int count) {
  auto *c = static_cast<Connector *>(owner);
  c->lookup = nullptr;
  if (problem >= 0) {
    fail(c, problem);
    return;
  }
  for (c->count = 0; c->count < count && c->count < kMaxAddrs; ++c->count)
    c->addrs[c->count] = addrs[c->count];
  try_next(c);
}

// Runs from the loop, so that no callback comes before connector_start
// returned.
void on_step(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  if (c->ip_literal) {
    c->count = 1;
  } else {
    c->count = hosts_lookup(c->host, c->port, c->addrs, kMaxAddrs);
  }
  if (c->count > 0) {
    try_next(c);
    return;
  }
  c->lookup = lookup_start(c->host, c->port, on_resolved, c);
  if (c->lookup == nullptr) fail(c, CSOCK_PROBLEM_DNS_FAILURE);
}

void on_deadline(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Connector *>(arg);
  fail(c, c->lookup != nullptr ? CSOCK_PROBLEM_DNS_TIMEOUT : CSOCK_PROBLEM_NOCONN);
}

bool arm(Connector *c) {
  c->step = evtimer_new(base(), on_step, c);
  c->deadline = evtimer_new(base(), on_deadline, c);
  if (c->step == nullptr || c->deadline == nullptr) return false;
  timeval limit{g_connect_seconds, 0};
  if (evtimer_add(c->deadline, &limit) != 0) return false;
  event_active(c->step, EV_TIMEOUT, 1);
  return true;
}

int start(const char *host, uint16_t port, csock_connected_fn connected, csock_failed_fn failed,
          void *context, bool tls) {
  if (host == nullptr || *host == '\0' || port == 0 || connected == nullptr || failed == nullptr)
    return -1;
  if (base() == nullptr || (tls && csock_ssl_available() == 0)) return -1;
  auto *c = static_cast<Connector *>(SLAB_CALLOC(1, sizeof(Connector)));
  if (c == nullptr) return -1;
  c->host = SLAB_STRDUP(host);
  c->port = port;
  c->tls = tls;
  c->connected = connected;
  c->failed = failed;
  c->context = context;
  c->ip_literal = parse_literal(host, port, &c->addrs[0]);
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

void connector_shutdown_all() {
  while (g_connectors != nullptr) free_connector(g_connectors);
  g_connect_seconds = kDefaultConnectSeconds;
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

void csock_set_connect_timeout(int seconds) {
  if (seconds > 0) g_connect_seconds = seconds;
}

int csock_failure_had_connection(void) { return g_failure_had_connection ? 1 : 0; }
