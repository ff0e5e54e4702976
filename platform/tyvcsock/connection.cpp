// Established connections: line input, formatted output, input time-out and
// the one close callback.
//
// Callbacks may close the connection from inside; a record is therefore
// freed only when no frame of ours that uses it is on the stack (depth 0).
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal.h"
#include "kivlib.h"

struct csock {
  csock *next;
  bufferevent *bev;
  event *reader;  // plain connections read here, not through bev; NULL with TLS
  csock_line_fn line;
  csock_close_fn close;
  void *context;
  csock_timeout_fn on_timeout;
  int input_seconds;
  // A TLS upgrade under way (tls_done set): the TLS bufferevent takes the
  // socket over once the plain output has gone out.
  bufferevent *tls_bev;
  event *tls_step;
  event *tls_deadline;
  // The peer's end as a TLS bufferevent reports it, carried out on the
  // loop's next turn (see on_event).
  event *end_step;
  bool end_error;
  csock_tls_done_fn tls_done;
  char tls_host[256];  // what a TLS certificate (implicit, or of the upgrade) is checked against
  uint16_t tls_port;   // the peer's port, kept while the socket still knows it
  char tls_reason[128];  // OpenSSL's reason for a failed upgrade, if it gave one
  void *tls_context;
  int depth;
  bool closed;   // the user's side has ended: no more callbacks, no more lines
  bool eof;      // no more input: what lacks a line end is a line cut short
  bool wrote;    // output was given since the last read event
  // Plain connections' input not yet taken: in[in_start, in_end) of in_cap.
  // One contiguous block, so a line is found with one memchr.
  char *in;
  size_t in_start, in_end, in_cap;
  tyvcsock::Trace trace;
  // a line, its NUL, and the CR of a peer's last line taken with it
  char buf[tyvcsock::kMaxLine + 2];
};

namespace tyvcsock {
namespace {

// Output still queued when the user closes goes out first (a QUIT, say), but
// no longer than this.
constexpr int kLingerSeconds = 5;
// A plain connection's reads per read event, each into this much space: what
// one reply brings fits the first; the bound keeps other connections served.
constexpr size_t kReadChunk = 16384;
constexpr int kReadsPerEvent = 4;

csock *g_conns = nullptr;

void unlink_conn(csock *c) {
  for (csock **link = &g_conns; *link != nullptr; link = &(*link)->next) {
    if (*link == c) {
      *link = c->next;
      return;
    }
  }
}

void drop_upgrade(csock *c) {
  if (c->tls_step != nullptr) event_free(c->tls_step);
  if (c->tls_deadline != nullptr) event_free(c->tls_deadline);
  if (c->tls_bev != nullptr && c->tls_bev != c->bev) bufferevent_free(c->tls_bev);
  c->tls_step = nullptr;
  c->tls_deadline = nullptr;
  c->tls_bev = nullptr;
  c->tls_done = nullptr;
}

void free_conn(csock *c) {
  unlink_conn(c);
  drop_upgrade(c);
  if (c->end_step != nullptr) event_free(c->end_step);
  if (c->reader != nullptr) event_free(c->reader);
  if (c->bev != nullptr) bufferevent_free(c->bev);
  std::free(c->in);
  trace_forget(c->trace);
  SLAB_FREE(c);
}

void linger_done(bufferevent *, void *arg) { free_conn(static_cast<csock *>(arg)); }
void linger_event(bufferevent *, short, void *arg) { free_conn(static_cast<csock *>(arg)); }

void stop_reading(csock *c) {
  if (c->reader != nullptr) event_del(c->reader);
  bufferevent_disable(c->bev, EV_READ);
}

void release(csock *c) {
  if (c->depth > 0) return;  // the outermost frame finishes the job
  stop_reading(c);
  evbuffer *out = bufferevent_get_output(c->bev);
  if (c->eof || evbuffer_get_length(out) == 0) {
    free_conn(c);
    return;
  }
  timeval tv{kLingerSeconds, 0};
  bufferevent_setcb(c->bev, nullptr, linger_done, linger_event, c);
  bufferevent_set_timeouts(c->bev, nullptr, &tv);
  bufferevent_enable(c->bev, EV_WRITE);
}

void leave(csock *c) {
  if (--c->depth == 0 && c->closed) release(c);
}

void close_now(csock *c) {
  if (c->closed) return;
  c->closed = true;
  drop_upgrade(c);
  trace_closed(c->trace);
  stop_reading(c);
  bufferevent_set_timeouts(c->bev, nullptr, nullptr);
  if (c->close != nullptr) {
    ++c->depth;
    c->close(c, c->context);
    --c->depth;
  }
}

// A line longer than the buffer is certain once kMaxLine + 1 bytes lack an
// end of line, unless the last of them is the CR of a CR LF still on its way.
bool over_long_pending(evbuffer *in, size_t len) {
  if (len > kMaxLine + 1) return true;
  if (len < kMaxLine + 1) return false;
  evbuffer_ptr at;
  char last = 0;
  if (evbuffer_ptr_set(in, &at, kMaxLine, EVBUFFER_PTR_SET) != 0) return false;
  if (evbuffer_copyout_from(in, &at, &last, 1) != 1) return false;
  return last != '\r';
}

// The same on a plain connection's own buffer.
bool over_long_pending(const char *p, size_t len) {
  return len > kMaxLine + 1 || (len == kMaxLine + 1 && p[kMaxLine] != '\r');
}

// The end of the next line in a plain connection's buffer, as libevent's
// CRLF search finds it (LF, or CR LF, ends a line), looked for only as far
// as a line may reach: further on, the line is over-long either way.
struct Eol {
  size_t pos;  // the line's length
  size_t len;  // 0: no end within reach
};

Eol plain_eol(const char *p, size_t len) {
  const size_t reach = len < kMaxLine + 2 ? len : kMaxLine + 2;
  const auto *lf = static_cast<const char *>(std::memchr(p, '\n', reach));
  if (lf == nullptr) return {0, 0};
  const auto at = static_cast<size_t>(lf - p);
  if (at > 0 && p[at - 1] == '\r') return {at - 1, 2};
  return {at, 1};
}

size_t pending(csock *c) {
  if (c->reader != nullptr) return c->in_end - c->in_start;
  return evbuffer_get_length(bufferevent_get_input(c->bev));
}

bool line_ready(csock *c) {
  if (c->reader != nullptr) {
    const size_t len = c->in_end - c->in_start;
    if (len == 0) return false;
    const char *p = c->in + c->in_start;
    return plain_eol(p, len).len > 0 || over_long_pending(p, len);
  }
  evbuffer *in = bufferevent_get_input(c->bev);
  size_t len = evbuffer_get_length(in);
  if (len == 0) return false;
  size_t eol_len = 0;
  if (evbuffer_search_eol(in, nullptr, &eol_len, EVBUFFER_EOL_CRLF).pos >= 0) return true;
  return over_long_pending(in, len);
}

// Calls the line callback while it takes lines; one that takes none would
// otherwise be called forever.
void deliver_lines(csock *c) {
  while (!c->closed && c->line != nullptr && line_ready(c)) {
    size_t before = pending(c);
    c->line(c, c->context);
    if (c->closed || pending(c) == before) break;
  }
}

// Acknowledge at once: servers that write a reply in small pieces with Nagle
// on would otherwise wait for our delayed ACK before each next piece. When
// the line callback answered, the ACK rides on that output instead, and the
// extra ACK segment would only cost both sides a packet.
void quickack(csock *c) {
  if (c->closed || c->wrote) return;
  int fd = static_cast<int>(bufferevent_getfd(c->bev));
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void on_read(bufferevent *, void *arg) {
  auto *c = static_cast<csock *>(arg);
  ++c->depth;
  c->wrote = false;
  deliver_lines(c);
  quickack(c);
  leave(c);
}

void on_input_timeout(csock *c) {
  ++c->depth;
  if (c->on_timeout != nullptr) c->on_timeout(c, c->context);
  // libevent stopped a bufferevent's reading; a plain reader goes on by itself
  if (!c->closed && c->reader == nullptr) bufferevent_enable(c->bev, EV_READ);
  leave(c);
}

void on_peer_end(csock *c, bool error) {
  debug_printf(dbg(), "connection %p ended by the peer%s", static_cast<void *>(c),
               error ? " (error)" : "");
  ++c->depth;
  c->eof = true;
  deliver_lines(c);
  close_now(c);
  leave(c);
}

enum class Read { more, again, ended, failed };

void on_end_step(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<csock *>(arg);
  if (!c->closed) on_peer_end(c, c->end_error);
}

// libevent 2.1's TLS bufferevent reports the peer's end (close_notify, FIN,
// reset) from inside its read pass, before it commits what that same pass
// read: the last answers are not in the input yet. They arrive, with a read
// callback, when the pass returns, so the end waits for the loop's next turn.
void defer_peer_end(csock *c, bool error) {
  c->eof = true;
  c->end_error = c->end_error || error;
  if (c->end_step == nullptr) c->end_step = event_new(base(), -1, 0, on_end_step, c);
  if (c->end_step != nullptr) {
    event_active(c->end_step, EV_TIMEOUT, 1);
    return;
  }
  on_peer_end(c, c->end_error);
}

Read read_chunk(csock *c, int fd);

void on_event(bufferevent *, short what, void *arg) {
  auto *c = static_cast<csock *>(arg);
  if ((what & BEV_EVENT_TIMEOUT) != 0) {
    on_input_timeout(c);
    return;
  }
  if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
  const bool error = (what & BEV_EVENT_ERROR) != 0;
  if (c->reader == nullptr) {
    defer_peer_end(c, error);
    return;
  }
  // A plain connection's bufferevent only writes: a failed write ends it
  // while the socket may still hold the peer's last answers.
  Read r = Read::more;
  while (r == Read::more) r = read_chunk(c, static_cast<int>(bufferevent_getfd(c->bev)));
  on_peer_end(c, error);
}

// kReadChunk free bytes behind the input: what is left of it moves to the
// front (usually part of one line), or the block grows. malloc, as libevent's
// buffers did, so the slab's count of allocations stays what it was.
bool make_room(csock *c) {
  const size_t used = c->in_end - c->in_start;
  if (c->in_cap - c->in_end >= kReadChunk) return true;
  if (c->in_cap - used < kReadChunk) {
    size_t cap = c->in_cap * 2;
    if (cap < used + kReadChunk) cap = used + kReadChunk;
    auto *grown = static_cast<char *>(std::realloc(c->in, cap));
    if (grown == nullptr) return false;
    c->in = grown;
    c->in_cap = cap;
  }
  if (c->in_start > 0) std::memmove(c->in, c->in + c->in_start, used);
  c->in_start = 0;
  c->in_end = used;
  return true;
}

Read read_chunk(csock *c, int fd) {
  if (!make_room(c)) return Read::failed;
  const size_t room = c->in_cap - c->in_end;
  const ssize_t n = recv(fd, c->in + c->in_end, room, 0);
  if (n == 0) return Read::ended;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::again
                                                                              : Read::failed;
  c->in_end += static_cast<size_t>(n);
  return static_cast<size_t>(n) == room ? Read::more : Read::again;
}

// libevent's own socket reads ask the kernel with FIONREAD how much waits
// before each read: one system call more per reply than a plain recv into
// the input buffer, which a short read shows to be empty for now.
void on_readable(evutil_socket_t fd, short what, void *arg) {
  auto *c = static_cast<csock *>(arg);
  if ((what & EV_TIMEOUT) != 0) {
    on_input_timeout(c);
    return;
  }
  Read r = Read::more;
  for (int i = 0; i < kReadsPerEvent && r == Read::more; ++i)
    r = read_chunk(c, static_cast<int>(fd));
  if (r == Read::ended || r == Read::failed) {
    on_peer_end(c, r == Read::failed);
    return;
  }
  on_read(c->bev, c);
}

// Bytes without a line end when the connection ends are a line cut short in
// the middle (a reset, a proxy's cut), never a line: read as one, the first
// byte of "+OK" would pass for an answer.
void drop_cut_line(csock *c, size_t len) {
  debug_printf(dbg(), "connection %p ended inside a line: %zu bytes dropped", static_cast<void *>(c),
               len);
  if (c->reader != nullptr) c->in_start = c->in_end = 0;
}

// A plain connection's next line or piece, taken from its own buffer into
// c->buf.
int plain_take(csock *c, char **line, size_t n, size_t skip, bool piece) {
  std::memcpy(c->buf, c->in + c->in_start, n);
  c->buf[n] = '\0';
  c->in_start += n + skip;
  if (c->in_start == c->in_end) c->in_start = c->in_end = 0;
  *line = c->buf;
  return piece ? -static_cast<int>(n) : static_cast<int>(n) + 1;
}

int plain_getline(csock *c, char **line) {
  const size_t len = c->in_end - c->in_start;
  if (len == 0) return 0;  // also before the first read, when there is no block
  const char *p = c->in + c->in_start;
  const Eol eol = plain_eol(p, len);
  if (eol.len > 0 && eol.pos <= kMaxLine) return plain_take(c, line, eol.pos, eol.len, false);
  if (eol.len > 0 || over_long_pending(p, len)) return plain_take(c, line, kMaxLine, 0, true);
  if (c->eof) drop_cut_line(c, len);
  return 0;
}

int take(csock *c, char **line, size_t n, size_t drain, bool piece) {
  evbuffer *in = bufferevent_get_input(c->bev);
  int got = evbuffer_remove(in, c->buf, n);
  if (got < 0) return 0;
  evbuffer_drain(in, drain);
  c->buf[got] = '\0';
  *line = c->buf;
  return piece ? -got : got + 1;
}

// A command goes out at once on a plain connection with nothing queued:
// through the output buffer it would cost two epoll_ctl calls and another
// turn of the loop. What the socket does not take is queued behind.
void send_or_queue(csock *c, const char *text, size_t len) {
  evbuffer *out = bufferevent_get_output(c->bev);
  c->wrote = true;
  size_t sent = 0;
  const int fd = static_cast<int>(bufferevent_getfd(c->bev));
  if (fd >= 0 && evbuffer_get_length(out) == 0 && bufferevent_openssl_get_ssl(c->bev) == nullptr) {
    const ssize_t n = send(fd, text, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent = static_cast<size_t>(n);  // errors surface on the queued write
  }
  if (sent < len) evbuffer_add(out, text + sent, len - sent);
}

int apply_input_timeout(csock *c) {
  const int seconds = c->input_seconds;
  timeval tv{seconds, 0};
  if (c->reader == nullptr)
    return bufferevent_set_timeouts(c->bev, seconds > 0 ? &tv : nullptr, nullptr) == 0 ? 0 : -1;
  // event_add keeps an old time-out when given none
  if (seconds == 0 && event_del(c->reader) != 0) return -1;
  return event_add(c->reader, seconds > 0 ? &tv : nullptr) == 0 ? 0 : -1;
}

// ---- upgrade to TLS
//
// The plain connection's own reader goes at once, so nothing read in plain
// text after the upgrade began can be taken for a line. The socket then
// moves to a TLS bufferevent of the same kind as an implicit-TLS connection
// uses, after the plain output (the upgrade command) has gone out.

// The attempt that made this connection now ran over TLS (or failed at
// it): hosts that explain a poll ask for it. It starts from a connected
// record of its own: another attempt to the same peer may have replaced the
// one kept for host and port.
void record_upgrade(csock *c, int problem, csock_attempt &record) {
  record = csock_attempt{};
  record.outcome = CSOCK_ATTEMPT_CONNECTED;
  record.tls = 1;
  // taken when the upgrade began: a peer that resets it leaves the socket
  // without one
  const uint16_t port = c->tls_port;
  SSL *ssl = bufferevent_openssl_get_ssl(c->bev);
  if (ssl != nullptr && (problem == CSOCK_TLS_UP || problem == CSOCK_PROBLEM_CERT))
    tls_describe(ssl, c->tls_host, &record);
  if (problem == CSOCK_TLS_UP) record.detail[0] = '\0';  // see csock_tls_peer_info
  if (problem == CSOCK_TLS_UP)
    debug_printf(dbg(), "tls: %s, %s, group %s, peer %s, certificate %s (after STLS)", record.tls_version,
                 record.cipher, tls_group(ssl), record.peer[0] != '\0' ? record.peer : "without certificate",
                 verify_word(record.verify));
  else if (problem != CSOCK_PROBLEM_CERT)
    std::snprintf(record.detail, sizeof record.detail, "TLS upgrade with %.100s failed%s%.120s", c->tls_host,
                  c->tls_reason[0] != '\0' ? ": " : "", c->tls_reason);
  if (port != 0) attempt_publish(c->tls_host, port, record);
}

void upgrade_done(csock *c, int problem) {
  csock_tls_done_fn done = c->tls_done;
  void *context = c->tls_context;
  csock_attempt record;
  record_upgrade(c, problem, record);
  drop_upgrade(c);
  ++c->depth;
  if (problem == CSOCK_TLS_UP) {
    debug_printf(dbg(), "connection %p: TLS upgrade done", static_cast<void *>(c));
    bufferevent_setcb(c->bev, on_read, nullptr, on_event, c);
    apply_input_timeout(c);
    {
      AttemptReport report(record);
      done(c, problem, context);
    }
    deliver_lines(c);  // what came with the handshake raises no read event
  } else {
    debug_printf(dbg(), "connection %p: TLS upgrade failed, problem %d", static_cast<void *>(c),
                 problem);
    c->eof = true;  // nothing more is sent or taken on it
    {
      AttemptReport report(record);
      done(c, problem, context);
    }
    close_now(c);
  }
  leave(c);
}

int handshake_problem(csock *c, short what) {
  for (unsigned long e = bufferevent_get_openssl_error(c->bev); e != 0;
       e = bufferevent_get_openssl_error(c->bev)) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    debug_printf(dbg(), "tls upgrade: %s", text);
    const char *reason = ERR_reason_error_string(e);
    if (c->tls_reason[0] == '\0' && ERR_GET_LIB(e) == ERR_LIB_SSL && reason != nullptr)
      std::snprintf(c->tls_reason, sizeof c->tls_reason, "%s", reason);
  }
  if ((what & BEV_EVENT_ERROR) != 0 && tls_cert_refused(bufferevent_openssl_get_ssl(c->bev)))
    return CSOCK_PROBLEM_CERT;
  // Without a word from OpenSSL, the peer ended the connection (a FIN, a
  // reset): a cut, not a refusal.
  if (c->tls_reason[0] == '\0')
    std::snprintf(c->tls_reason, sizeof c->tls_reason,
                  "the connection was lost in the middle of the TLS handshake");
  return CSOCK_PROBLEM_NOCONN;
}

void on_upgrade_event(bufferevent *bev, short what, void *arg) {
  auto *c = static_cast<csock *>(arg);
  if (c->tls_done == nullptr) return;
  if ((what & BEV_EVENT_CONNECTED) != 0 && bev == c->tls_bev) {
    upgrade_done(c, CSOCK_TLS_UP);
    return;
  }
  if ((what & (BEV_EVENT_ERROR | BEV_EVENT_EOF)) == 0) return;
  upgrade_done(c, bev == c->tls_bev ? handshake_problem(c, what) : CSOCK_PROBLEM_NOCONN);
}

void begin_handshake(csock *c) {
  if (c->tls_done == nullptr || c->bev == c->tls_bev) return;
  bufferevent *plain = c->bev;
  const evutil_socket_t fd = bufferevent_getfd(plain);
  bufferevent_setfd(plain, -1);  // the socket moves on; freeing must not close it
  bufferevent_free(plain);
  c->bev = c->tls_bev;
  bufferevent_setcb(c->bev, nullptr, nullptr, on_upgrade_event, c);
  if (fd >= 0 && bufferevent_setfd(c->bev, fd) == 0 &&
      bufferevent_enable(c->bev, EV_READ | EV_WRITE) == 0)
    return;
  if (fd >= 0 && bufferevent_getfd(c->bev) != fd) evutil_closesocket(fd);
  upgrade_done(c, CSOCK_PROBLEM_SOCKET);
}

void on_plain_drained(bufferevent *, void *arg) { begin_handshake(static_cast<csock *>(arg)); }

void on_upgrade_step(evutil_socket_t, short, void *arg) {
  begin_handshake(static_cast<csock *>(arg));
}

void on_upgrade_deadline(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<csock *>(arg);
  debug_printf(dbg(), "connection %p: TLS upgrade not done in %d s", static_cast<void *>(c),
               connect_seconds());
  upgrade_done(c, CSOCK_PROBLEM_NOCONN);
}

// 0 when the socket no longer knows its peer.
uint16_t peer_port(csock *c) {
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  const auto fd = bufferevent_getfd(c->bev);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return 0;
  return ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port
                                          : reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
}

// The TLS side and its events, before anything of the plain side changes.
bool prepare_upgrade(csock *c, const char *host, const TlsSettings *settings, bool report_only) {
  sockaddr_storage literal;
  c->tls_port = peer_port(c);
  SSL *ssl = tls_new(host, parse_literal(host, 0, &literal), c->tls_port, settings, report_only);
  if (ssl == nullptr) return false;
  tls_watch_verify(ssl);
  std::snprintf(c->tls_host, sizeof c->tls_host, "%s", host);
  c->tls_reason[0] = '\0';
  c->tls_bev = bufferevent_openssl_socket_new(base(), -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                              BEV_OPT_CLOSE_ON_FREE);
  if (c->tls_bev == nullptr) {
    SSL_free(ssl);
    return false;
  }
  bufferevent_openssl_set_allow_dirty_shutdown(c->tls_bev, 1);
  c->tls_step = event_new(base(), -1, 0, on_upgrade_step, c);
  c->tls_deadline = evtimer_new(base(), on_upgrade_deadline, c);
  timeval limit{connect_seconds(), 0};
  if (c->tls_step != nullptr && c->tls_deadline != nullptr &&
      evtimer_add(c->tls_deadline, &limit) == 0)
    return true;
  drop_upgrade(c);
  return false;
}

// What the peer sent in plain text behind the upgrade's answer was never
// protected, so none of it may be read as a line of the TLS conversation. A
// plain connection's input lives in its own block; the TLS side reads through
// the bufferevent and never needs the block again.
void discard_plain_input(csock *c) {
  const size_t stale = c->in_end - c->in_start;
  std::free(c->in);
  c->in = nullptr;
  c->in_start = c->in_end = c->in_cap = 0;
  if (stale == 0) return;
  debug_printf(dbg(), "connection %p: %zu plain byte(s) after the upgrade answer discarded",
               static_cast<void *>(c), stale);
}

}  // namespace

csock *conn_adopt(bufferevent *bev, const char *host) {
  auto *c = static_cast<csock *>(SLAB_CALLOC(1, sizeof(csock)));
  if (c == nullptr) return nullptr;
  std::snprintf(c->tls_host, sizeof c->tls_host, "%s", host != nullptr ? host : "");
  const evutil_socket_t fd = bufferevent_getfd(bev);
  if (fd >= 0 && bufferevent_openssl_get_ssl(bev) == nullptr) {
    c->reader = event_new(base(), fd, EV_READ | EV_PERSIST, on_readable, c);
    if (c->reader == nullptr || event_add(c->reader, nullptr) != 0) {
      if (c->reader != nullptr) event_free(c->reader);
      SLAB_FREE(c);
      return nullptr;
    }
  }
  c->bev = bev;
  trace_start(c->trace);
  c->next = g_conns;
  g_conns = c;
  bufferevent_setcb(bev, c->reader != nullptr ? nullptr : on_read, nullptr, on_event, c);
  bufferevent_set_timeouts(bev, nullptr, nullptr);
  bufferevent_enable(bev, c->reader != nullptr ? EV_WRITE : EV_READ | EV_WRITE);
  return c;
}

void conn_offer(csock *c, csock_connected_fn fn, void *context) {
  ++c->depth;
  int taken = fn(c, context);
  if (taken != 0)
    c->closed = true;  // refused: ended quietly
  else
    deliver_lines(c);  // what came with the handshake raises no read event
  leave(c);
}

void conn_shutdown_all() {
  while (g_conns != nullptr) free_conn(g_conns);
}

}  // namespace tyvcsock

using namespace tyvcsock;

int csock_connection(csock *c, csock_line_fn line, csock_close_fn close, void *context) {
  if (c == nullptr || c->closed) return -1;
  c->line = line;
  c->close = close;
  c->context = context;
  return 0;
}

int csock_setinputtimeout(csock *c, int seconds, csock_timeout_fn fn) {
  if (c == nullptr || c->closed || seconds < 0) return -1;
  c->on_timeout = fn;
  c->input_seconds = seconds;
  if (c->tls_done != nullptr) return 0;  // armed once the upgrade is done
  return apply_input_timeout(c);
}

namespace {

int getline_untraced(csock *c, char **line) {
  if (line != nullptr) *line = nullptr;
  if (c == nullptr || line == nullptr || c->closed) return 0;
  if (c->reader != nullptr) return plain_getline(c, line);
  evbuffer *in = bufferevent_get_input(c->bev);
  size_t len = evbuffer_get_length(in);
  size_t eol_len = 0;
  evbuffer_ptr eol = evbuffer_search_eol(in, nullptr, &eol_len, EVBUFFER_EOL_CRLF);
  if (eol.pos >= 0 && static_cast<size_t>(eol.pos) <= kMaxLine)
    return take(c, line, static_cast<size_t>(eol.pos), eol_len, false);
  if (eol.pos >= 0 || over_long_pending(in, len)) return take(c, line, kMaxLine, 0, true);
  if (c->eof && len > 0) {
    drop_cut_line(c, len);
    evbuffer_drain(in, len);
  }
  return 0;
}

}  // namespace

int csock_getline(csock *c, char **line) {
  int got = getline_untraced(c, line);
  if (got != 0) trace_received(c->trace, *line, got);
  return got;
}

namespace {

int write_formatted(csock *c, size_t secret_at, const char *format, va_list ap) {
  if (c == nullptr || c->closed || format == nullptr || c->tls_done != nullptr) return -1;
  va_list again;
  va_copy(again, ap);
  char text[512];
  const int len = vsnprintf(text, sizeof text, format, ap);
  int n = len;
  if (len > 0)
    trace_sent(c->trace, text, std::min(static_cast<size_t>(len), sizeof text - 1), secret_at);
  if (len >= 0 && static_cast<size_t>(len) < sizeof text)
    send_or_queue(c, text, static_cast<size_t>(len));
  else
    n = evbuffer_add_vprintf(bufferevent_get_output(c->bev), format, again);
  va_end(again);
  explicit_bzero(text, sizeof text);
  return n;
}

}  // namespace

int csock_printf(csock *c, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = write_formatted(c, kNoSecret, format, ap);
  va_end(ap);
  return n;
}

int csock_printf_secret(csock *c, size_t secret_at, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = write_formatted(c, secret_at, format, ap);
  va_end(ap);
  return n;
}

int csock_close(csock *c, int) {
  if (c == nullptr || c->closed) return -1;
  ++c->depth;
  close_now(c);
  leave(c);
  return 0;
}

int csock_starttls(csock *c, const char *host, csock_tls_done_fn done, void *context) {
  return csock_starttls_with(c, host, done, context, nullptr);
}

int csock_starttls_with(csock *c, const char *host, csock_tls_done_fn done, void *context,
                        const csock_tls_options *options) {
  return csock_starttls_flags(c, host, done, context, options, 0);
}

int csock_starttls_flags(csock *c, const char *host, csock_tls_done_fn done, void *context,
                         const csock_tls_options *options, int flags) {
  if (c == nullptr || c->closed || c->eof || c->reader == nullptr || c->tls_done != nullptr ||
      host == nullptr || *host == '\0' || done == nullptr || (flags & ~CSOCK_TLS_REPORT_ONLY) != 0)
    return -1;
  TlsSettings *settings = nullptr;
  char why[256] = "";
  if (!tls_settings_make(options, &settings, why, sizeof why)) {
    debug_printf(dbg(), "connection %p: TLS upgrade not started: %s", static_cast<void *>(c), why);
    return -1;
  }
  const bool prepared = prepare_upgrade(c, host, settings, (flags & CSOCK_TLS_REPORT_ONLY) != 0);
  tls_settings_free(settings);  // the SSL object holds what it needs
  if (!prepared) return -1;
  c->tls_done = done;
  c->tls_context = context;
  discard_plain_input(c);
  event_free(c->reader);
  c->reader = nullptr;
  bufferevent_disable(c->bev, EV_READ);
  bufferevent_setcb(c->bev, nullptr, on_plain_drained, on_upgrade_event, c);
  if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0)
    event_active(c->tls_step, EV_TIMEOUT, 1);
  return 0;
}

int csock_tls_channel_binding(csock *c, int type, unsigned char *out, size_t *len) {
  if (c == nullptr || c->closed || c->tls_done != nullptr || out == nullptr || len == nullptr)
    return -1;
  SSL *ssl = c->reader == nullptr ? bufferevent_openssl_get_ssl(c->bev) : nullptr;
  if (ssl == nullptr) return -1;
  const bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
  if (type == CSOCK_CB_TLS_EXPORTER) {
    // Without TLS 1.3 (or extended master secret) the exporter is open to
    // the triple-handshake attack, so the binding would bind nothing.
    if (!tls13) return -2;
    constexpr size_t kExporterBytes = 32;
    if (*len < kExporterBytes) {
      *len = kExporterBytes;
      return -3;
    }
    static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
    if (SSL_export_keying_material(ssl, out, kExporterBytes, kLabel, sizeof kLabel - 1, nullptr, 0,
                                   0) != 1)
      return -1;
    *len = kExporterBytes;
    return 0;
  }
  if (type == CSOCK_CB_TLS_UNIQUE) {
    if (tls13) return -2;
    // A client's first Finished is its own on a full handshake and the
    // server's on a resumed one.
    unsigned char finished[EVP_MAX_MD_SIZE];
    const size_t n = SSL_session_reused(ssl) ? SSL_get_peer_finished(ssl, finished, sizeof finished)
                                             : SSL_get_finished(ssl, finished, sizeof finished);
    if (n == 0) return -1;
    if (*len < n) {
      *len = n;
      return -3;
    }
    std::memcpy(out, finished, n);
    *len = n;
    return 0;
  }
  return -1;
}

long csock_tls_session_save(csock *connection, unsigned char *out, size_t size) {
  if (connection == nullptr || connection->bev == nullptr) return -1;
  return tyvcsock::tls_session_save(bufferevent_openssl_get_ssl(connection->bev), out, size);
}

int csock_tls_resumed(csock *connection) {
  if (connection == nullptr || connection->bev == nullptr) return 0;
  SSL *ssl = bufferevent_openssl_get_ssl(connection->bev);
  return ssl != nullptr && SSL_session_reused(ssl) == 1 ? 1 : 0;
}

int csock_tls_peer_info(csock *connection, csock_tls_info *out) {
  if (connection == nullptr || out == nullptr || connection->bev == nullptr || connection->tls_done != nullptr)
    return -1;
  SSL *ssl = connection->reader == nullptr ? bufferevent_openssl_get_ssl(connection->bev) : nullptr;
  if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) return -1;
  tyvcsock::tls_peer_info(ssl, connection->tls_host, out);
  return 0;
}
