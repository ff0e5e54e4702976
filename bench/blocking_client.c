/*
 * Plays one POP3 session in lockstep: blocking_poll connects, then each command goes out only
 * after read_answer has seen the end of the previous answer. One struct conn on the stack carries
 * the socket, the read buffer and the running byte count that becomes the result. The first
 * failure sets bad, and the short-circuits then skip all later commands up to the close.
 */
#include "blocking_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct conn {
  int fd;
  long received;
  char buf[16384];
};

static int open_conn(struct conn *c, const char *host, unsigned port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c->fd < 0) return -1;
  c->received = 0;
  return connect(c->fd, (struct sockaddr *)&addr, sizeof addr);
}

/* Reads until the answer's end: CR LF after a single line, CR LF "." CR LF
 * after a multi-line one. The bytes are only watched for the end marker. */
static int read_answer(struct conn *c, int multi) {
  static const char end[] = "\r\n.\r\n";
  /* end + 3 skips CR LF and the dot, leaving the final CR LF as the two-byte marker. */
  const char *want = multi ? end : end + 3;
  const size_t want_len = multi ? 5 : 2;
  /* The last five bytes are kept across reads, so a marker split between two reads is still found. */
  char window[5] = {0};
  size_t seen = 0;
  int first = 1;
  for (;;) {
    ssize_t n = read(c->fd, c->buf, sizeof c->buf);
    if (n <= 0) return -1;
    if (first && c->buf[0] != '+') return -1;
    first = 0;
    c->received += n;
    /* Bytes behind the marker are counted but not kept for the next call, so only one command may
       be outstanding. */
    for (ssize_t i = 0; i < n; ++i) {
      memmove(window, window + 1, 4);
      window[4] = c->buf[i];
      ++seen;
      /* "+OK\r\n.\r\n" is an empty list: the marker's CR LF is the status line's. */
      if (seen >= want_len && memcmp(window + 5 - want_len, want, want_len) == 0) return 0;
    }
  }
}

__attribute__((format(printf, 3, 4))) static int command(struct conn *c, int multi, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int len = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  /* vsnprintf returns the untruncated length, so a command of 512 bytes or more is refused, not
     sent without its CR LF. */
  if (len < 0 || (size_t)len >= sizeof line) return -1;
  if (write(c->fd, line, (size_t)len) != len) return -1;
  return read_answer(c, multi);
}

long blocking_poll(const char *host, unsigned port, const char *user, const char *password,
                   int first, int last, int top_lines) {
  struct conn c;
  if (open_conn(&c, host, port) != 0) {
    if (c.fd >= 0) close(c.fd);
    return -1;
  }
  int bad = read_answer(&c, 0);
  bad = bad || command(&c, 0, "USER %s\r\n", user);
  bad = bad || command(&c, 0, "PASS %s\r\n", password);
  bad = bad || command(&c, 0, "STAT\r\n");
  bad = bad || command(&c, 1, "LIST\r\n");
  bad = bad || command(&c, 1, "UIDL\r\n");
  /* With first 5 and last 20 this sends 16 TOPs. */
  for (int n = first; !bad && n <= last; ++n) bad = command(&c, 1, "TOP %d %d\r\n", n, top_lines);
  bad = bad || command(&c, 0, "QUIT\r\n");
  close(c.fd);
  return bad ? -1 : c.received;
}
