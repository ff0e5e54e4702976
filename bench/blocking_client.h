/* The yardstick for the library's poll: the least a POP3 client can do for
 * the same run. Blocking socket, one command at a time, answers read to their
 * end marker without being parsed. */
#ifndef BENCH_BLOCKING_CLIENT_H
#define BENCH_BLOCKING_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* USER, PASS, STAT, LIST, UIDL, "TOP n 0" for n = first..last, QUIT against
 * host (dotted IPv4) and port. top_lines: the n of "TOP m n". Returns the
 * bytes received, negative on any failure or negative answer. */
long blocking_poll(const char *host, unsigned port, const char *user, const char *password,
                   int first, int last, int top_lines);

#ifdef __cplusplus
}
#endif

#endif
