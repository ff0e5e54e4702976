/* The yardstick for a pipelined poll: the least a POP3 client can do for the
 * library's run when the server announces PIPELINING. CAPA, then USER, PASS,
 * STAT, LIST and UIDL in one write, the answers read in order; then TOP n 0
 * for the newest mails and QUIT in one write. Plain or TLS (OpenSSL,
 * certificate checked against a CA file). With --serial the same commands go
 * out one at a time, each after the previous answer, as the blocking client
 * sends them.
 *
 *   pipelined_client [--tls CA_FILE] [--serial] [--no-capa] [--tops N]
 *                    HOST PORT USER PASSWORD_FILE
 *
 * --no-capa leaves CAPA out (a client that remembers the answer), --tops N
 * fetches the newest N headers (default 16; 0 for none). Prints the seconds
 * from the connect to the answer of QUIT; exit status 1 on any failure or
 * negative answer. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct conn {
  int fd;
  SSL *ssl;
  char buf[16384];
  size_t start, end;
};

static int raw_read(struct conn *c, char *to, size_t len) {
  if (c->ssl != NULL) return SSL_read(c->ssl, to, (int)len);
  return (int)read(c->fd, to, len);
}

static int send_all(struct conn *c, const char *text, size_t len) {
  while (len > 0) {
    int n = c->ssl != NULL ? SSL_write(c->ssl, text, (int)len) : (int)write(c->fd, text, len);
    if (n <= 0) return -1;
    text += n;
    len -= (size_t)n;
  }
  return 0;
}

/* The next line, CR LF cut off, into line (at most size - 1 bytes kept). */
static int read_line(struct conn *c, char *line, size_t size) {
  size_t kept = 0;
  for (int reads = 0; reads < 100000; ++reads) {
    while (c->start < c->end) {
      char ch = c->buf[c->start++];
      if (ch == '\n') {
        if (kept > 0 && line[kept - 1] == '\r') --kept;
        line[kept] = '\0';
        return 0;
      }
      if (kept + 1 < size) line[kept++] = ch;
    }
    int n = raw_read(c, c->buf, sizeof c->buf);
    if (n <= 0) return -1;
    c->start = 0;
    c->end = (size_t)n;
  }
  return -1;
}

/* One answer: its status line, and with multi its lines up to the ".". The
 * status line is left in status. */
static int read_answer(struct conn *c, int multi, char *status, size_t size) {
  if (read_line(c, status, size) != 0 || strncmp(status, "+OK", 3) != 0) return -1;
  if (!multi) return 0;
  char line[1100];
  for (long lines = 0; lines < 10000000; ++lines) {
    if (read_line(c, line, sizeof line) != 0) return -1;
    if (strcmp(line, ".") == 0) return 0;
  }
  return -1;
}

struct command {
  char text[300];
  int multi;
};

/* Sends the commands in one write (or one at a time when serial) and reads
 * their answers in order; the status line of answer keep goes to kept. */
static int converse(struct conn *c, const struct command *cmds, int count, int serial, int keep,
                    char *kept, size_t kept_size) {
  char status[1100];
  if (serial) {
    for (int i = 0; i < count; ++i) {
      if (send_all(c, cmds[i].text, strlen(cmds[i].text)) != 0) return -1;
      if (read_answer(c, cmds[i].multi, i == keep ? kept : status,
                      i == keep ? kept_size : sizeof status) != 0)
        return -1;
    }
    return 0;
  }
  char batch[8192];
  size_t len = 0;
  for (int i = 0; i < count; ++i) {
    size_t n = strlen(cmds[i].text);
    if (len + n > sizeof batch) return -1;
    memcpy(batch + len, cmds[i].text, n);
    len += n;
  }
  if (send_all(c, batch, len) != 0) return -1;
  for (int i = 0; i < count; ++i)
    if (read_answer(c, cmds[i].multi, i == keep ? kept : status,
                    i == keep ? kept_size : sizeof status) != 0)
      return -1;
  return 0;
}

static int open_conn(struct conn *c, const char *host, unsigned port, SSL_CTX *ctx) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c->fd < 0 || connect(c->fd, (struct sockaddr *)&addr, sizeof addr) != 0) return -1;
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ctx == NULL) return 0;
  c->ssl = SSL_new(ctx);
  if (c->ssl == NULL || SSL_set_fd(c->ssl, c->fd) != 1 || SSL_set1_host(c->ssl, host) != 1)
    return -1;
  return SSL_connect(c->ssl) == 1 ? 0 : -1;
}

static double seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void usage(void) {
  fprintf(stderr,
          "usage: pipelined_client [--tls CA_FILE] [--serial] [--no-capa] [--tops N] "
          "HOST PORT USER PASSWORD_FILE\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *ca_file = NULL;
  int serial = 0, capa = 1, tops = 16, i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--tls") == 0 && i + 1 < argc)
      ca_file = argv[++i];
    else if (strcmp(argv[i], "--serial") == 0)
      serial = 1;
    else if (strcmp(argv[i], "--no-capa") == 0)
      capa = 0;
    else if (strcmp(argv[i], "--tops") == 0 && i + 1 < argc)
      tops = atoi(argv[++i]);
    else
      usage();
  }
  if (argc - i != 4 || tops < 0 || tops > 100) usage();
  const char *host = argv[i], *user = argv[i + 2];
  unsigned port = (unsigned)atoi(argv[i + 1]);
  char password[256];
  FILE *pf = fopen(argv[i + 3], "r");
  if (pf == NULL || fgets(password, sizeof password, pf) == NULL) return 1;
  fclose(pf);
  password[strcspn(password, "\r\n")] = '\0';

  SSL_CTX *ctx = NULL;
  if (ca_file != NULL) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL || SSL_CTX_load_verify_locations(ctx, ca_file, NULL) != 1) return 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  }

  static struct conn c;
  char status[1100];
  const double t0 = seconds();
  int bad = open_conn(&c, host, port, ctx) != 0 || read_answer(&c, 0, status, sizeof status) != 0;
  if (!bad && capa) {
    struct command cmd = {"CAPA\r\n", 1};
    bad = converse(&c, &cmd, 1, serial, 0, status, sizeof status) != 0;
  }
  struct command login[5] = {{"", 0}, {"", 0}, {"STAT\r\n", 0}, {"LIST\r\n", 1}, {"UIDL\r\n", 1}};
  snprintf(login[0].text, sizeof login[0].text, "USER %s\r\n", user);
  snprintf(login[1].text, sizeof login[1].text, "PASS %s\r\n", password);
  /* STAT's count picks the newest mails */
  bad = bad || converse(&c, login, 5, serial, 2, status, sizeof status) != 0;
  long count = 0;
  if (!bad && sscanf(status, "+OK %ld", &count) != 1) bad = 1;
  struct command tail[101];
  int n = 0;
  for (long m = count - tops + 1 > 1 ? count - tops + 1 : 1; !bad && m <= count; ++m, ++n) {
    snprintf(tail[n].text, sizeof tail[n].text, "TOP %ld 0\r\n", m);
    tail[n].multi = 1;
  }
  snprintf(tail[n].text, sizeof tail[n].text, "QUIT\r\n");
  tail[n++].multi = 0;
  bad = bad || converse(&c, tail, n, serial, 0, status, sizeof status) != 0;
  const double t1 = seconds();
  if (c.ssl != NULL) SSL_free(c.ssl);
  if (c.fd > 0) close(c.fd);
  if (ctx != NULL) SSL_CTX_free(ctx);
  if (bad) {
    fprintf(stderr, "pipelined_client: poll failed\n");
    return 1;
  }
  printf("%.6f\n", t1 - t0);
  return 0;
}
