// One run of one account: the guard that keeps its record alive while its
// callbacks are on the stack, starting and ending a run, and the SSL-first
// rules of port-110 accounts.
#ifndef POP3LIB_SESSION_H
#define POP3LIB_SESSION_H

#include <cstddef>
#include <cstdint>

#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "pop3lib_konto.h"
#include "pop3lib_run.h"
#include "tyvcsock.h"

// What happened to a port-110 account's SSL-first handling.
enum class pop3lib_ssl_event {
  port_changed,      // the account's port was set
  ssl_unavailable,   // no TLS in this process: go straight to plain 110
  retry_ssl,         // a TLS policy's periodic new try of 995 after a fall-back
  no_connection,     // the connector found no connection
  connect_error,     // the connector failed otherwise
  greeting_answered, // the server greeted
  greeting_refused,  // the server refused with its greeting
};


#define POP3LIB_INPUT_TIMEOUT 120
// Longest error text that names the server ("... zu \"<server>\"").
constexpr size_t kPop3libHostTextKept = 510;

int pop3lib_session_valid(const pop3lib_session *session);
void pop3lib_session_free(pop3lib_session *session);
int pop3lib_session_start(pop3lib_session *session);
// The one end of every run: timer, poll_state, completion by outcome,
// callback, release. The session is gone afterwards (or restarted).
void pop3lib_session_end(pop3lib_session *session);
// The host name connectors and certificate checks are given.
const char *pop3lib_connect_host(const pop3lib_konto *konto);
// The SSL-first rules of port-110 accounts, event 294 included. True when
// the run is to start again (on plain 110). session may be NULL.
bool pop3lib_ssl_transition(pop3lib_konto *konto, pop3lib_ssl_event event,
                            pop3lib_session *session);

// Keeps a session alive while a library callback of it is on the stack:
// a release inside (the close handler runs inside csock_close) is carried
// out when the outermost guard ends.
class pop3lib_session_guard {
 public:
  explicit pop3lib_session_guard(pop3lib_session *session);
  ~pop3lib_session_guard();
  pop3lib_session_guard(const pop3lib_session_guard &) = delete;
  pop3lib_session_guard &operator=(const pop3lib_session_guard &) = delete;

 private:
  pop3lib_session *session_;
};

#endif  // POP3LIB_SESSION_H
