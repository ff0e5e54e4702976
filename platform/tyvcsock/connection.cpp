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

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>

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
  int depth;
  bool closed;   // the user's side has ended: no more callbacks, no more lines
  bool eof;      // no more input: the rest of the buffer is the last line
  bool wrote;    // output was given since the last read event
  tyvcsock::Trace trace;
  char buf[tyvcsock::kMaxLine + 1];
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

void free_conn(csock *c) {
  unlink_conn(c);
  if (c->reader != nullptr) event_free(c->reader);
  if (c->bev != nullptr) bufferevent_free(c->bev);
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

bool line_ready(csock *c) {
  evbuffer *in = bufferevent_get_input(c->bev);
  size_t len = evbuffer_get_length(in);
  if (len == 0) return false;
  size_t eol_len = 0;
  if (evbuffer_search_eol(in, nullptr, &eol_len, EVBUFFER_EOL_CRLF).pos >= 0) return true;
  return c->eof || over_long_pending(in, len);
}

// Calls the line callback while it takes lines; one that takes none would
// otherwise be called forever.
void deliver_lines(csock *c) {
  evbuffer *in = bufferevent_get_input(c->bev);
  while (!c->closed && c->line != nullptr && line_ready(c)) {
    size_t before = evbuffer_get_length(in);
    c->line(c, c->context);
    if (c->closed || evbuffer_get_length(in) == before) break;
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
  if (c->on_timeout != nullptr) c->on_timeout(c);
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

void on_event(bufferevent *, short what, void *arg) {
  auto *c = static_cast<csock *>(arg);
  if ((what & BEV_EVENT_TIMEOUT) != 0) {
    on_input_timeout(c);
    return;
  }
  if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
  on_peer_end(c, (what & BEV_EVENT_ERROR) != 0);
}

enum class Read { more, again, ended, failed };

Read read_chunk(evbuffer *in, int fd) {
  evbuffer_iovec space;
  if (evbuffer_reserve_space(in, kReadChunk, &space, 1) != 1) return Read::failed;
  const ssize_t n = recv(fd, space.iov_base, space.iov_len, 0);
  if (n == 0) return Read::ended;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::again
                                                                              : Read::failed;
  const bool filled = static_cast<size_t>(n) == space.iov_len;
  space.iov_len = static_cast<size_t>(n);
  if (evbuffer_commit_space(in, &space, 1) != 0) return Read::failed;
  return filled ? Read::more : Read::again;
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
  evbuffer *in = bufferevent_get_input(c->bev);
  Read r = Read::more;
  for (int i = 0; i < kReadsPerEvent && r == Read::more; ++i)
    r = read_chunk(in, static_cast<int>(fd));
  if (r == Read::ended || r == Read::failed) {
    on_peer_end(c, r == Read::failed);
    return;
  }
  on_read(c->bev, c);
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

}  // namespace

csock *conn_adopt(bufferevent *bev) {
  auto *c = static_cast<csock *>(SLAB_CALLOC(1, sizeof(csock)));
  if (c == nullptr) return nullptr;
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
  timeval tv{seconds, 0};
  if (c->reader == nullptr)
    return bufferevent_set_timeouts(c->bev, seconds > 0 ? &tv : nullptr, nullptr) == 0 ? 0 : -1;
  // event_add keeps an old time-out when given none
  if (seconds == 0 && event_del(c->reader) != 0) return -1;
  return event_add(c->reader, seconds > 0 ? &tv : nullptr) == 0 ? 0 : -1;
}

namespace {

int getline_untraced(csock *c, char **line) {
  if (line != nullptr) *line = nullptr;
  if (c == nullptr || line == nullptr || c->closed) return 0;
  evbuffer *in = bufferevent_get_input(c->bev);
  size_t len = evbuffer_get_length(in);
  size_t eol_len = 0;
  evbuffer_ptr eol = evbuffer_search_eol(in, nullptr, &eol_len, EVBUFFER_EOL_CRLF);
  if (eol.pos >= 0 && static_cast<size_t>(eol.pos) <= kMaxLine)
    return take(c, line, static_cast<size_t>(eol.pos), eol_len, false);
  if (eol.pos >= 0 || over_long_pending(in, len)) return take(c, line, kMaxLine, 0, true);
  if (!c->eof || len == 0) return 0;
  int got = take(c, line, len, 0, false);  // the peer's last, unterminated line
  if (got > 1 && c->buf[got - 2] == '\r') c->buf[--got - 1] = '\0';
  return got;
}

}  // namespace

int csock_getline(csock *c, char **line) {
  int got = getline_untraced(c, line);
  if (got != 0) trace_received(c->trace, *line, got);
  return got;
}

int csock_printf(csock *c, const char *format, ...) {
  if (c == nullptr || c->closed || format == nullptr) return -1;
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  char text[512];
  const int len = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  int n = len;
  if (len > 0) trace_sent(c->trace, text, std::min(static_cast<size_t>(len), sizeof text - 1));
  if (len >= 0 && static_cast<size_t>(len) < sizeof text)
    send_or_queue(c, text, static_cast<size_t>(len));
  else
    n = evbuffer_add_vprintf(bufferevent_get_output(c->bev), format, again);
  va_end(again);
  return n;
}

int csock_close(csock *c, int) {
  if (c == nullptr || c->closed) return -1;
  ++c->depth;
  close_now(c);
  leave(c);
  return 0;
}
