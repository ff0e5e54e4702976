// One run of one account: the session record, the guard that keeps it
// alive while its callbacks are on the stack, starting and ending a run,
// and the SSL-first rules of port-110 accounts.
#ifndef POP3LIB_SESSION_H
#define POP3LIB_SESSION_H

#include <cstddef>
#include <cstdint>

#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "pop3lib_konto.h"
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

// One run of one account. The fields up to with_body are laid out as the
// host may read them (tests/core pins their order); the rest is the
// library's own bookkeeping.
struct pop3lib_session {
  pop3lib_session *next;
  pop3lib_konto *konto;  // not owned; NULL once the account was released
  pop3lib_email *mails;  // owned run list
  pop3lib_email *cursor; // mail whose command is in work
  void *context;
  pop3lib_konto_callback callback;
  int32_t state;
  int32_t newest_changed;
  int32_t stat_count;
  int32_t stat_size;
  uint32_t delete_count;
  csock *connection; // open connection or NULL
  int32_t timer;     // pending answer timer handle, 0 when none
  int32_t timeout;
  int32_t with_body;
  int32_t attempts;         // connector starts of this run, the first included
  int32_t depth;            // library callbacks of this session on the stack
  int32_t released;         // released while depth > 0: freed when it drops to 0
  // Fixed at the poll: the fast conversation (pop3lib_set_fast_poll) and
  // the TLS policy (pop3lib_set_tls_policy).
  int32_t fast;
  int32_t tls_policy;
  int32_t tls_resume;  // fast and pop3lib_set_tls_resumption: sessions kept
  // Survive the restart on plain 110 (set at each start from the account).
  int32_t ssl_skipped;      // the SSL attempt was skipped, not failed
  int32_t stls_only;        // 995's last handshake failed: 110 only with STLS
  // Everything else of one connection attempt: reset whole at each start.
  pop3lib_attempt_state attempt;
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
