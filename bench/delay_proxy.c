/* A delay line between a POP3 client and a server on loopback, to see what a
 * conversation costs over a slow link: every chunk of bytes is forwarded
 * RTT/2 after it arrived, in each direction, so one request and its reply
 * take one round trip. The TCP handshake is modelled too: the server side is
 * connected RTT/2 after the accept (the SYN's way), and nothing the client
 * sends leaves before one RTT has passed (the SYN-ACK's way back and the
 * client's own ACK), so a TLS client's first flight is not early either.
 *
 *   delay_proxy LISTEN_PORT TARGET_PORT RTT_MS LOG_FILE [LIFETIME_SECONDS]
 *
 * Both ends are 127.0.0.1, unless DELAY_PROXY_LISTEN names another loopback
 * address to listen on. Bytes are forwarded as they are, so TLS works.
 * At each connection's end one line goes to LOG_FILE:
 *   conn N turns T ms M up B down B
 * turns: bursts of client bytes, a new one starting whenever server bytes
 * reached the client since the client last sent; ms: from the accept until
 * the client closed (or the connection ended otherwise). With
 * DELAY_PROXY_TRACE in the environment, each chunk's arrival is logged too.
 * The proxy ends after
 * LIFETIME_SECONDS (default 900) or on SIGTERM/SIGINT. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_CONNS 64
#define CHUNK 65536

struct chunk {
  struct chunk *next;
  int64_t due_us;
  size_t len, off;
  int eof; /* no bytes: the sender's end, passed on as a shutdown */
  char data[];
};

struct queue {
  struct chunk *head, *tail;
};

enum { UP, DOWN }; /* client to server, server to client */

struct conn {
  int used, id;
  int fd[2];          /* fd[UP] reads the client and writes the server's side */
  int read_done[2];   /* no more input from this side */
  int write_done[2];  /* the shutdown was passed on */
  struct queue q[2];  /* bytes on their way, by direction */
  int64_t accepted_us, connect_due_us, up_open_us, client_end_us;
  long bytes[2];
  int turns;
  int reply_seen;     /* server bytes reached the client since its last burst */
};

static volatile sig_atomic_t g_stop;
static struct conn g_conns[MAX_CONNS];
static int64_t g_half_us, g_rtt_us;
static FILE *g_log;
static int g_next_id;
static int g_trace; /* DELAY_PROXY_TRACE set: every chunk's arrival in the log too */

static int64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

static void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static struct sockaddr_in loopback(unsigned port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static int push(struct queue *q, const char *data, size_t len, int eof, int64_t due) {
  struct chunk *c = malloc(sizeof *c + len);
  if (c == NULL) return -1;
  c->next = NULL;
  c->due_us = due;
  c->len = len;
  c->off = 0;
  c->eof = eof;
  memcpy(c->data, data, len);
  if (q->tail != NULL)
    q->tail->next = c;
  else
    q->head = c;
  q->tail = c;
  return 0;
}

static void drop_queue(struct queue *q) {
  while (q->head != NULL) {
    struct chunk *c = q->head;
    q->head = c->next;
    free(c);
  }
  q->tail = NULL;
}

static void finish(struct conn *c) {
  int64_t end = c->client_end_us ? c->client_end_us : now_us();
  fprintf(g_log, "conn %d turns %d ms %.1f up %ld down %ld\n", c->id, c->turns,
          (double)(end - c->accepted_us) / 1000.0, c->bytes[UP], c->bytes[DOWN]);
  fflush(g_log);
  for (int d = 0; d < 2; ++d) {
    if (c->fd[d] >= 0) close(c->fd[d]);
    drop_queue(&c->q[d]);
  }
  c->used = 0;
}

/* The side a direction writes to: UP bytes go to the server (fd[DOWN] reads
 * the server), DOWN bytes to the client. */
static int target_fd(const struct conn *c, int dir) { return c->fd[dir == UP ? DOWN : UP]; }

static void accept_one(int listener) {
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) return;
  struct conn *c = NULL;
  for (int i = 0; i < MAX_CONNS && c == NULL; ++i)
    if (!g_conns[i].used) c = &g_conns[i];
  if (c == NULL) {
    close(fd);
    return;
  }
  memset(c, 0, sizeof *c);
  c->used = 1;
  c->id = ++g_next_id;
  c->fd[UP] = fd;
  c->fd[DOWN] = -1;
  nodelay(fd);
  c->accepted_us = now_us();
  c->connect_due_us = c->accepted_us + g_half_us;
}

static void connect_server(struct conn *c, unsigned target_port) {
  struct sockaddr_in a = loopback(target_port);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    finish(c);
    return;
  }
  nodelay(fd);
  c->fd[DOWN] = fd;
  c->up_open_us = now_us();
}

static void read_side(struct conn *c, int dir) {
  static char buf[CHUNK];
  ssize_t n = recv(c->fd[dir], buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  int64_t t = now_us();
  /* the client's bytes cannot leave before its handshake would be done */
  int64_t sent = dir == UP && t < c->accepted_us + g_rtt_us ? c->accepted_us + g_rtt_us : t;
  if (n <= 0) {
    c->read_done[dir] = 1;
    if (dir == UP) c->client_end_us = t;
    push(&c->q[dir], NULL, 0, 1, sent + g_half_us);
    return;
  }
  if (dir == UP) {
    if (c->turns == 0 || c->reply_seen) ++c->turns;
    c->reply_seen = 0;
  }
  c->bytes[dir] += n;
  if (g_trace)
    fprintf(g_log, "  conn %d %s %zd bytes at %.1f ms\n", c->id, dir == UP ? "up" : "down", n,
            (double)(t - c->accepted_us) / 1000.0);
  push(&c->q[dir], buf, (size_t)n, 0, sent + g_half_us);
}

/* Writes what is due; a write the peer cannot take now waits for POLLOUT. */
static void flush_due(struct conn *c, int dir, int64_t t) {
  struct queue *q = &c->q[dir];
  int fd = target_fd(c, dir);
  while (q->head != NULL && q->head->due_us <= t && fd >= 0) {
    struct chunk *k = q->head;
    if (k->eof) {
      shutdown(fd, SHUT_WR);
      c->write_done[dir] = 1;
    } else {
      ssize_t n = send(fd, k->data + k->off, k->len - k->off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) {
        c->write_done[dir] = 1;
        c->read_done[UP] = c->read_done[DOWN] = 1;
        drop_queue(q);
        return;
      }
      k->off += (size_t)n;
      if (k->off < k->len) return;
      if (dir == DOWN) c->reply_seen = 1;
    }
    q->head = k->next;
    if (q->head == NULL) q->tail = NULL;
    free(k);
  }
}

static int conn_over(const struct conn *c) {
  return c->read_done[UP] && c->read_done[DOWN] && c->q[UP].head == NULL &&
         c->q[DOWN].head == NULL;
}

int main(int argc, char **argv) {
  if (argc < 5 || argc > 6) {
    fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT RTT_MS LOG_FILE [LIFETIME_SECONDS]\n");
    return 2;
  }
  unsigned listen_port = (unsigned)atoi(argv[1]), target_port = (unsigned)atoi(argv[2]);
  g_rtt_us = (int64_t)(atof(argv[3]) * 1000.0);
  g_half_us = g_rtt_us / 2;
  int64_t lifetime_us = (int64_t)(argc == 6 ? atoi(argv[5]) : 900) * 1000000;
  g_log = fopen(argv[4], "a");
  if (g_log == NULL) {
    perror(argv[4]);
    return 1;
  }
  g_trace = getenv("DELAY_PROXY_TRACE") != NULL;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(listen_port);
  const char *listen_addr = getenv("DELAY_PROXY_LISTEN");
  if (listen_addr != NULL && (inet_pton(AF_INET, listen_addr, &a.sin_addr) != 1 ||
                              (ntohl(a.sin_addr.s_addr) >> 24) != 127)) {
    fprintf(stderr, "delay_proxy: %s is no loopback address\n", listen_addr);
    return 1;
  }
  if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 ||
      listen(listener, 16) != 0) {
    perror("delay_proxy: listen");
    return 1;
  }
  fprintf(g_log, "listening %u -> %u rtt %s ms\n", listen_port, target_port, argv[3]);
  fflush(g_log);

  const int64_t started = now_us();
  while (!g_stop && now_us() - started < lifetime_us) {
    struct pollfd fds[1 + 2 * MAX_CONNS];
    struct conn *owner[1 + 2 * MAX_CONNS];
    int side[1 + 2 * MAX_CONNS];
    int n = 0;
    fds[n].fd = listener;
    fds[n].events = POLLIN;
    owner[n++] = NULL;
    int64_t t = now_us(), next = t + 100000;
    for (int i = 0; i < MAX_CONNS; ++i) {
      struct conn *c = &g_conns[i];
      if (!c->used) continue;
      if (c->fd[DOWN] < 0 && c->connect_due_us < next) next = c->connect_due_us;
      for (int d = 0; d < 2; ++d) {
        if (c->q[d].head != NULL && c->q[d].head->due_us < next) next = c->q[d].head->due_us;
        if (c->fd[d] < 0) continue;
        short ev = 0;
        if (!c->read_done[d]) ev |= POLLIN;
        int out = d == UP ? DOWN : UP; /* the direction this fd is written by */
        if (c->q[out].head != NULL && c->q[out].head->due_us <= t) ev |= POLLOUT;
        if (ev == 0) continue;
        fds[n].fd = c->fd[d];
        fds[n].events = ev;
        owner[n] = c;
        side[n++] = d;
      }
    }
    int wait_ms = next > t ? (int)((next - t + 999) / 1000) : 0;
    if (poll(fds, (nfds_t)n, wait_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) accept_one(listener);
    for (int i = 1; i < n; ++i)
      if (owner[i]->used && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
          !owner[i]->read_done[side[i]])
        read_side(owner[i], side[i]);
    t = now_us();
    for (int i = 0; i < MAX_CONNS; ++i) {
      struct conn *c = &g_conns[i];
      if (!c->used) continue;
      if (c->fd[DOWN] < 0 && c->connect_due_us <= t) connect_server(c, target_port);
      if (!c->used || c->fd[DOWN] < 0) continue;
      flush_due(c, UP, t);
      flush_due(c, DOWN, t);
      if (conn_over(c)) finish(c);
    }
  }
  for (int i = 0; i < MAX_CONNS; ++i)
    if (g_conns[i].used) finish(&g_conns[i]);
  close(listener);
  fclose(g_log);
  return 0;
}
