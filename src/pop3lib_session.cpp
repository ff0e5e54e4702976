// Session records, connecting, the run's time limits, the SSL-first rules of
// port-110 accounts and the end of a run.
#include <cstdio>
#include <cstring>


#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_complete.h"
#include "pop3lib_conversation.h"
#include "pop3lib_errors.h"
#include "pop3lib_hints.h"
#include "pop3lib_session.h"
#include "tyvcsock.h"

namespace {

// A try_plain run whose connector keeps failing would otherwise restart
// without end when it has no answer timer.
constexpr int32_t kMaxAttempts = 3;
constexpr size_t kHostTextKept = kPop3libHostTextKept;
constexpr size_t kTimeoutTextKept = 1018;

// Zero in timer means that none is armed, so a second call does nothing. That matters because a
// finished run comes through here twice, from pop3lib_session_end and again from
// pop3lib_session_free.
void cancel_timer(pop3lib_session *session) {
  if (session->timer == 0) return;
  timeout_del(session->timer);
  session->timer = 0;
}

// Ends the record's life. It runs straight from pop3lib_session_free when no guard is held,
// otherwise from the destructor of the last guard, so the session must not be touched afterwards.
void release_now(pop3lib_session *session) {
  pop3lib_attempt_end(&session->attempt);
  pop3lib_free_email_list(&session->mails);
  SLAB_FREE(session);
}

void pop3lib_answer_timer(void *context);
int pop3lib_connected(csock *connection, void *context);
int pop3lib_connect_failed(int problem, void *context);

// Derives the port from ssl_state alone for the SSL-first states, so a state change takes effect
// only once pop3lib_session_start calls this again. An unknown state keeps the connect_port
// already set.
uint16_t port_for(const pop3lib_konto *konto) {
  switch (konto->ssl_state) {
    case POP3LIB_SSL_FIXED: return konto->port;
    case POP3LIB_SSL_TRY_SSL:
    case POP3LIB_SSL_SSL_OK: return POP3LIB_PORT_SSL;
    case POP3LIB_SSL_TRY_PLAIN:
    case POP3LIB_SSL_PLAIN_OK: return POP3LIB_PORT_PLAIN;
    default: return konto->connect_port;
  }
}

// Counts the attempt and picks the connector. A negative result means that nothing was started;
// the caller then ends the run.
int start_connector(pop3lib_session *session, uint16_t port) {
  const char *host = pop3lib_connect_host(session->konto);
  ++session->attempts;
  // Any port but the plain one is spoken to with TLS, a fixed account's own port included. Without
  // TLS support every attempt is plain.
  session->attempt.tls = port != POP3LIB_PORT_PLAIN && csock_ssl_available() != 0 ? 1 : 0;
  pop3lib_attempt_begin(session->konto, session->attempt.tls);
  if (session->tls_resume != 0 && session->attempt.tls != 0) pop3lib_tls_offer(session->konto);
  const csock_tls_options *own = pop3lib_konto_tls_options(session->konto);
  // The SSL-first attempt of a port-110 account gets half the run's limit
  // for its connection and handshake: a 995 that takes the connection and
  // then hangs leaves the other half to 110.
  const pop3lib_konto *konto = session->konto;
  // True only while a failed connection would lead on to port 110. An account already settled in
  // SSL_OK keeps the whole limit, as it has no second attempt to save time for.
  const bool fall_back_to_come = session->attempt.tls != 0 && konto->port == POP3LIB_PORT_PLAIN &&
                                 port == POP3LIB_PORT_SSL && konto->ssl_state == POP3LIB_SSL_TRY_SSL;
  // A limit of 60 gives this connector 30. A limit of 1 would halve to 0, so it stays 1.
  if (fall_back_to_come && session->timeout > 0) csock_set_next_connect_share(session->timeout > 1 ? session->timeout / 2 : 1);
  int started;
  if (session->attempt.tls == 0)
    started = connector_start(host, port, pop3lib_connected, pop3lib_connect_failed, session);
  else if (own != nullptr)
    started = sslconnector_start_with(host, port, pop3lib_connected, pop3lib_connect_failed, session, own);
  else  // the call of accounts without settings stays as it always was
    started = sslconnector_start(host, port, pop3lib_connected, pop3lib_connect_failed, session);
  if (started < 0) {
    // No connector took the share, so it is cleared before it can apply to some other connection.
    csock_set_next_connect_share(0);
    pop3lib_attempt_forget(session->konto);
  }
  return started;
}

// How often a port-110 account that fell back to plain tries 995 again
// under a TLS policy.
constexpr int32_t kPlainRunsBeforeRetry = 4;

// True when this run is the one that tries 995 again.
bool count_plain_run(const pop3lib_konto *konto) {
  // Runs one to three return false, the fourth returns true and starts the count again. The call
  // changes the count, so it must come last in its caller's condition.
  pop3lib_konto_private *own = pop3lib_private(konto);
  if (++own->plain_runs < kPlainRunsBeforeRetry) return false;
  own->plain_runs = 0;
  return true;
}

// Kept with the account rather than the session, so later runs see it too: pop3lib_session_start
// reads it to set stls_only for a plain attempt.
void remember_995(const pop3lib_konto *konto, bool handshake_failed) {
  pop3lib_private(konto)->upgrade_only = handshake_failed ? 1 : 0;
}

bool upgrade_only(const pop3lib_konto *konto) { return pop3lib_private(konto)->upgrade_only != 0; }

// The SSL-first attempt of a port-110 account under a TLS policy.
bool policy_995_attempt(const pop3lib_session *session) {
  // Reads attempt.tls and connect_port, which pop3lib_session_start overwrites for the next
  // attempt. Ask before restarting.
  const pop3lib_konto *konto = session->konto;
  return session->tls_policy != POP3LIB_TLS_FALLBACK && session->attempt.tls != 0 &&
         konto->port == POP3LIB_PORT_PLAIN && konto->connect_port == POP3LIB_PORT_SSL;
}

// Setting the outcome matters as much as the text: left at none, pop3lib_session_end would replace
// the error with that of a lost connection.
void fail_run(pop3lib_session *session, const char *text, int code) {
  if (session->konto != nullptr) pop3lib_set_error(session->konto, text, 0, code);
  session->attempt.outcome = pop3lib_outcome::failed;
}

// Ends the whole run, so the callback has been called and the session given up by the time -12
// reaches the caller.
int start_failed(pop3lib_session *session) {
  char text[POP3LIB_ERROR_TEXT_SIZE];
  std::snprintf(text, sizeof text, "Server %s nicht erreichbar", session->konto->server);
  fail_run(session, text, POP3LIB_ERR_CONNECT);
  pop3lib_session_end(session);
  return -12;
}

// Text and code of a connector problem; updates dns_failures. konto may be
// NULL: then only the code is chosen.
int connect_problem(pop3lib_konto *konto, int problem, char *text, size_t size) {
  // dns_failures counts lookups that failed in a row: a refused connection or a socket error sets
  // it back to 0, while an unknown problem leaves it as it is.
  switch (problem) {
    case CSOCK_PROBLEM_NOCONN:
      if (konto == nullptr) return POP3LIB_ERR_CONNECT;
      // Cuts the text to kHostTextKept characters plus the terminator, or to the buffer if that is
      // smaller.
      std::snprintf(text, size < kHostTextKept + 1 ? size : kHostTextKept + 1,
                    "Keine Verbindung zu \"%s\"", konto->server);
      konto->dns_failures = 0;
      return POP3LIB_ERR_CONNECT;
    case CSOCK_PROBLEM_SOCKET:
      std::snprintf(text, size, "Socketfehler");
      if (konto != nullptr) konto->dns_failures = 0;
      return POP3LIB_ERR_CONNECT;
    case CSOCK_PROBLEM_DNS_UNKNOWN:
    case CSOCK_PROBLEM_DNS_FAILURE:
    case CSOCK_PROBLEM_DNS_TIMEOUT:
      if (konto == nullptr) return POP3LIB_ERR_DNS;
      std::snprintf(text, size < kHostTextKept + 1 ? size : kHostTextKept + 1,
                    "Keine DNS-Aufl\xf6sung f\xfcr \"%s\"", konto->server);
      // An account whose last completed run succeeded still carries the DONE bit, as mark_failed
      // preserves it, and its lookup failures are not counted.
      if ((konto->poll_state & POP3LIB_POLL_DONE) == 0) ++konto->dns_failures;
      return POP3LIB_ERR_DNS;
    default:
      std::snprintf(text, size, "Problem %d", problem);
      return POP3LIB_ERR_CONNECT;
  }
}

int pop3lib_connect_failed(int problem, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  // The run may have ended while the connector was still working; its session is then no longer
  // listed and must not be read.
  if (pop3lib_session_valid(session) == 0) return -1;
  pop3lib_session_guard guard(session);
  pop3lib_konto *konto = session->konto;
  pop3lib_attempt_reported(konto);
  char text[POP3LIB_ERROR_TEXT_SIZE] = "";
  const int code = connect_problem(konto, problem, text, sizeof text);
  if (konto != nullptr) {
    // Must precede the transition and restart below, since the new attempt resets what
    // policy_995_attempt looks at.
    if (policy_995_attempt(session)) remember_995(konto, csock_failure_had_connection() != 0);
    const auto event = problem == CSOCK_PROBLEM_NOCONN ? pop3lib_ssl_event::no_connection
                                                       : pop3lib_ssl_event::connect_error;
    // True after 995 gave no connection, or for a repeat on the plain port. A DNS or socket error
    // during the SSL attempt does not fall back: the run fails and the state stays TRY_SSL.
    if (pop3lib_ssl_transition(konto, event, session)) {
      pop3lib_session_start(session);
      return 0;
    }
  }
  fail_run(session, text, code);
  pop3lib_session_end(session);
  return 0;
}

// Reads konto without a check, so callers test it first.
void store_no_answer(pop3lib_session *session) {
  const pop3lib_konto *konto = session->konto;
  char text[POP3LIB_ERROR_TEXT_SIZE];
  if (konto->server != nullptr)
    std::snprintf(text, kTimeoutTextKept + 1, "Keine Antwort von \"%s\"", konto->server);
  else
    std::snprintf(text, sizeof text, "Keine Antwort vom E-Mail-Server");
  fail_run(session, text, POP3LIB_ERR_TIMEOUT);
}

int pop3lib_input_timeout(csock *connection, void *context) {
  // The run did not end by itself: it failed for want of an answer.
  auto *session = static_cast<pop3lib_session *>(context);
  // The error is stored before the close, because the close handler ends the run and takes
  // whatever outcome it finds. The comparison keeps a timeout of some other connection from
  // marking this attempt.
  if (pop3lib_session_valid(session) != 0 && session->connection == connection &&
      session->konto != nullptr)
    store_no_answer(session);
  return csock_close(connection, 0);
}

int pop3lib_connected(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return -1;
  pop3lib_session_guard guard(session);
  pop3lib_attempt_reported(session->konto);
  session->connection = connection;
  if (session->konto != nullptr && policy_995_attempt(session))
    remember_995(session->konto, false);  // 995 works again
  // The handlers go in before the input timeout is set, so that a close on failure already reaches
  // pop3lib_session_closed. The guard keeps the record alive until this function returns.
  csock_connection(connection, pop3lib_handle_line, pop3lib_session_closed, session);
  if (csock_setinputtimeout(connection, POP3LIB_INPUT_TIMEOUT, pop3lib_input_timeout) < 0) {
    csock_close(connection, 0);  // the close handler ends the run
    return -1;
  }
  return 0;
}

void answer_timeout(pop3lib_session *session) {
  // This timer has fired, so its handle is dropped first; cancel_timer then finds nothing to
  // delete while the run is being ended.
  session->timer = 0;
  pop3lib_konto *konto = session->konto;
  if (konto != nullptr) {
    konto->dns_failures = 0;
    store_no_answer(session);
  }
  // Without a connection no close handler will come, so the run is ended here directly.
  if (session->connection != nullptr)
    csock_close(session->connection, 0);  // the close handler ends the run
  else
    pop3lib_session_end(session);
}

void pop3lib_answer_timer(void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  answer_timeout(session);
}

void store_lost_connection(pop3lib_session *session) {
  char text[kHostTextKept + 1];
  std::snprintf(text, sizeof text, "Keine Verbindung zu \"%s\"", session->konto->server);
  fail_run(session, text, POP3LIB_ERR_CONNECT);
}

// Keeps only the DONE bit of the old state, so an account that once completed a run still shows it
// after a failure.
void mark_failed(pop3lib_konto *konto) {
  konto->poll_state = (konto->poll_state & POP3LIB_POLL_DONE) | POP3LIB_POLL_FAILED;
}

}  // namespace

// Held by callbacks that may end the run while still using the session. Guards nest: depth counts
// them, and pop3lib_session_free only marks the record while one is held.
pop3lib_session_guard::pop3lib_session_guard(pop3lib_session *session) : session_(session) {
  ++session_->depth;
}

pop3lib_session_guard::~pop3lib_session_guard() {
  // Only the outermost guard releases, and only if the session was freed in the meantime.
  if (--session_->depth == 0 && session_->released != 0) release_now(session_);
}

const char *pop3lib_connect_host(const pop3lib_konto *konto) {
  return pop3lib_connect_name(konto->server);
}

// Moves the account's SSL state and returns true when the caller should start another attempt in
// the same run. The function starts nothing itself.
bool pop3lib_ssl_transition(pop3lib_konto *konto, pop3lib_ssl_event event,
                            pop3lib_session *session) {
  int32_t &state = konto->ssl_state;
  const bool skipped = session != nullptr && session->ssl_skipped != 0;
  switch (event) {
    // A new port discards all that was learned: 110 begins with SSL on 995, any other port is used
    // as given.
    case pop3lib_ssl_event::port_changed:
      konto->event_sent = 0;
      state = konto->port == POP3LIB_PORT_PLAIN ? POP3LIB_SSL_TRY_SSL : POP3LIB_SSL_FIXED;
      konto->connect_port = konto->port == POP3LIB_PORT_PLAIN ? POP3LIB_PORT_SSL : konto->port;
      return false;
    case pop3lib_ssl_event::retry_ssl:
      if (state == POP3LIB_SSL_PLAIN_OK && konto->port == POP3LIB_PORT_PLAIN)
        state = POP3LIB_SSL_TRY_SSL;
      return false;
    case pop3lib_ssl_event::ssl_unavailable:
      // A plain connection to 995 would wait for a greeting that never
      // comes. No SSL attempt is made, so none can fail and be fallen back
      // from: this run raises no fall-back event.
      if (state == POP3LIB_SSL_FIXED) return false;
      // PLAIN_OK is left alone, since it already leads to port 110.
      if (state == POP3LIB_SSL_TRY_SSL || state == POP3LIB_SSL_SSL_OK) state = POP3LIB_SSL_TRY_PLAIN;
      if (session != nullptr) session->ssl_skipped = 1;
      return false;
    case pop3lib_ssl_event::no_connection:
      if (state == POP3LIB_SSL_TRY_SSL) {
        state = POP3LIB_SSL_TRY_PLAIN;
        return true;  // the switch from SSL to plain always gets its attempt
      }
      // Settled and fixed accounts just fail, with their state unchanged.
      if (state != POP3LIB_SSL_TRY_PLAIN) return false;
      // Neither port gave a connection, so the next run begins with SSL again.
      state = POP3LIB_SSL_TRY_SSL;
      if (!skipped) pop3lib_send_event(konto);
      return false;
    case pop3lib_ssl_event::connect_error:
      // attempts already includes the one that failed. If 995 was the first and plain fails as the
      // second, 2 < 3 allows a third; when that fails, 3 < 3 ends the run.
      return state == POP3LIB_SSL_TRY_PLAIN && session != nullptr &&
             session->attempts < kMaxAttempts;
    // A greeting settles the port that was being tried. States already settled stay as they are.
    case pop3lib_ssl_event::greeting_answered:
      if (state == POP3LIB_SSL_TRY_SSL) {
        state = POP3LIB_SSL_SSL_OK;
      } else if (state == POP3LIB_SSL_TRY_PLAIN) {
        state = POP3LIB_SSL_PLAIN_OK;
        if (!skipped) pop3lib_send_event(konto);
      }
      return false;
    case pop3lib_ssl_event::greeting_refused:
      if (state == POP3LIB_SSL_TRY_SSL) {
        state = POP3LIB_SSL_TRY_PLAIN;
        return true;
      }
      // The state remains TRY_PLAIN, so the next run goes to port 110 first.
      if (state == POP3LIB_SSL_TRY_PLAIN && !skipped) pop3lib_send_event(konto);
      return false;
  }
  return false;
}

namespace {

// What the maildrop holds after a completed run: STAT's count less the
// mails it deleted (QUIT's +OK made every DELE of the run stand).
int64_t maildrop_after(const pop3lib_session *session) {
  // With 12 mails counted and 5 marked for deletion, 7 remain. The sum is done in 64 bits and held
  // at 0 should the list mark more deletions than STAT counted.
  const int64_t count =
      int64_t{session->stat_count} - pop3lib_mails_count_if(session->mails, [](const pop3lib_email *m) {
        return m->action == POP3LIB_ACTION_DELETE;
      });
  return count < 0 ? 0 : count;
}

}  // namespace

// Every attempt ends here, and the outcome decides between a restart, completion and failure.
// Unless it restarts, the session is given up on return.
void pop3lib_session_end(pop3lib_session *session) {
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr) {
    pop3lib_session_free(session);
    return;
  }
  // A connection that ended before the run did must not inherit an earlier
  // attempt's outcome.
  if (session->attempt.outcome == pop3lib_outcome::none) store_lost_connection(session);
  // A restart leaves before cancel_timer and the callback: the answer timer goes on measuring the
  // whole run, and the caller hears of the final result only.
  if (session->attempt.outcome == pop3lib_outcome::restart_plain ||
      session->attempt.outcome == pop3lib_outcome::restart) {
    pop3lib_session_start(session);
    return;
  }
  cancel_timer(session);
  switch (session->attempt.outcome) {
    case pop3lib_outcome::success:
      konto->poll_state = POP3LIB_POLL_DONE;
      // Stored one higher than the count, so 7 mails left are kept as 8 and an empty maildrop as
      // 1, distinct from a plain 0.
      pop3lib_private(konto)->maildrop_plus_one = maildrop_after(session) + 1;
      pop3lib_complete_success(session, konto);
      break;
    case pop3lib_outcome::no_mails:
      konto->poll_state = POP3LIB_POLL_DONE;
      pop3lib_private(konto)->maildrop_plus_one = 1;
      pop3lib_complete_empty(konto);
      break;
    case pop3lib_outcome::none:
    case pop3lib_outcome::failed:
    case pop3lib_outcome::restart_plain:
    case pop3lib_outcome::restart: mark_failed(konto); break;
  }
  if (session->callback != nullptr) session->callback(konto, session->context);
  pop3lib_session_free(session);
}

// Compares addresses without reading through the argument, so a callback may ask about a session
// already freed.
int pop3lib_session_valid(const pop3lib_session *session) {
  if (session == nullptr) return 0;
  for (const pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
    if (s == session) return 1;
  return 0;
}

void pop3lib_session_free(pop3lib_session *session) {
  // Unlinks first, so pop3lib_session_valid rejects the session even while a guard delays its
  // release. Walking the links themselves makes removing the head no special case.
  for (pop3lib_session **p = &pop3_sessions; *p != nullptr; p = &(*p)->next) {
    if (*p == session) {
      *p = session->next;
      break;
    }
  }
  cancel_timer(session);
  pop3lib_cancel_hint_timer(session);
  if (session->depth > 0)
    session->released = 1;
  else
    release_now(session);
}

// Starts one attempt, the first of a run or a repeat. Returns 0 when under way, -10 when session,
// account or server is missing and nothing was changed, and -12 when the start failed and the run
// has already been ended.
int pop3lib_session_start(pop3lib_session *session) {
  if (session == nullptr || session->konto == nullptr || session->konto->server == nullptr)
    return -10;
  pop3lib_konto *konto = session->konto;
  // The state is settled before port_for reads it. Only a run's first attempt counts as a plain
  // run; a repeat within the run must not bring the next try of 995 nearer.
  if (csock_ssl_available() == 0)
    pop3lib_ssl_transition(konto, pop3lib_ssl_event::ssl_unavailable, session);
  else if (session->attempts == 0 && session->tls_policy != POP3LIB_TLS_FALLBACK &&
           konto->ssl_state == POP3LIB_SSL_PLAIN_OK && count_plain_run(konto))
    pop3lib_ssl_transition(konto, pop3lib_ssl_event::retry_ssl, session);
  konto->connect_port = port_for(konto);
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(konto->connect_port));
  konto->from_oldest = 0;
  uids_get_newest_and_oldest_uid(konto);
  // A new attempt decides its own outcome and learns its server afresh.
  pop3lib_cancel_hint_timer(session);
  // The old attempt is ended before its state is overwritten, as the fresh value would lose what
  // it held. attempts and timer lie outside it and carry on through the run.
  pop3lib_attempt_end(&session->attempt);
  session->attempt = pop3lib_attempt_state{};
  pop3lib_set_state(session, POP3LIB_STATE_GREETING, true);
  const bool plain_110 =
      konto->port == POP3LIB_PORT_PLAIN && konto->connect_port == POP3LIB_PORT_PLAIN;
  // Set for a plain attempt on 110 when the last policy attempt on 995 got its connection but then
  // failed. A 995 that works again, or gives no connection at all, clears the account's mark.
  session->stls_only =
      session->tls_policy != POP3LIB_TLS_FALLBACK && plain_110 && upgrade_only(konto) ? 1 : 0;
  uint16_t port = 0;
  if (csock_tcpport(port_text, &port) < 0) return start_failed(session);
  const int result = start_connector(session, port);
  if (result < 0) return start_failed(session);
  // A positive result returns without arming the timer or touching the session again.
  if (result > 0) return 0;
  // A timer still running from an earlier attempt is kept, so restarts cannot stretch the run's
  // limit. A timeout of 0 means no limit.
  if (session->timeout != 0 && session->timer == 0) {
    const int handle = timeout_add(pop3lib_answer_timer, session->timeout, session, 0);
    session->timer = handle < 0 ? 0 : handle;
  }
  return 0;
}
