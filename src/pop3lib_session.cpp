// Session records, connecting, the run's time limits and the SSL-to-plain
// fall-back of port-110 accounts.
#include <cstdio>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_internal.h"
#include "tyvcsock.h"

namespace {

// A try_plain run whose connector keeps failing would otherwise restart
// without end when it has no answer timer.
constexpr int32_t kMaxAttempts = 3;
constexpr size_t kHostTextKept = 510;
constexpr size_t kTimeoutTextKept = 1018;

void mark_failed(pop3lib_konto *konto) {
  konto->poll_state = (konto->poll_state & POP3LIB_POLL_DONE) | POP3LIB_POLL_FAILED;
}

void cancel_timer(pop3lib_session *session) {
  if (session->timer == 0) return;
  timeout_del(session->timer);
  session->timer = 0;
}

// Calls the daemon back (when the account is still there) and releases the
// session: the common last step of every run that ends here.
void finish(pop3lib_session *session) {
  if (session->konto != nullptr && session->callback != nullptr)
    session->callback(session->konto, session->context);
  pop3lib_session_free(session);
}

void pop3lib_answer_timer(void *context);
int pop3lib_connected(csock *connection, void *context);
int pop3lib_connect_failed(int problem, void *context);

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

int start_connector(pop3lib_session *session, uint16_t port) {
  const char *host = session->konto->server;
  if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
  ++session->attempts;
  if (port != POP3LIB_PORT_PLAIN && csock_ssl_available() != 0)
    return sslconnector_start(host, port, pop3lib_connected, pop3lib_connect_failed, session);
  return connector_start(host, port, pop3lib_connected, pop3lib_connect_failed, session);
}

int start_failed(pop3lib_session *session) {
  pop3lib_konto *konto = session->konto;
  char text[POP3LIB_ERROR_TEXT_SIZE];
  std::snprintf(text, sizeof text, "Server %s nicht erreichbar", konto->server);
  mark_failed(konto);
  pop3lib_set_error(konto, text, 0, POP3LIB_ERR_CONNECT);
  finish(session);
  return -12;
}

// Text and code of a connector problem; updates dns_failures and ssl_state.
int connect_problem(pop3lib_konto *konto, int problem, char *text, size_t size) {
  switch (problem) {
    case CSOCK_PROBLEM_NOCONN:
      if (konto == nullptr) return POP3LIB_ERR_CONNECT;
      std::snprintf(text, size < kHostTextKept + 1 ? size : kHostTextKept + 1,
                    "Keine Verbindung zu \"%s\"", konto->server);
      konto->dns_failures = 0;
      if (konto->ssl_state == POP3LIB_SSL_TRY_SSL) {
        konto->ssl_state = POP3LIB_SSL_TRY_PLAIN;
      } else if (konto->ssl_state == POP3LIB_SSL_TRY_PLAIN) {
        konto->ssl_state = POP3LIB_SSL_TRY_SSL;
        pop3lib_send_event(konto);
      }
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
      if ((konto->poll_state & POP3LIB_POLL_DONE) == 0) ++konto->dns_failures;
      return POP3LIB_ERR_DNS;
    default:
      std::snprintf(text, size, "Problem %d", problem);
      return POP3LIB_ERR_CONNECT;
  }
}

int pop3lib_connect_failed(int problem, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return -1;
  pop3lib_konto *konto = session->konto;
  char text[POP3LIB_ERROR_TEXT_SIZE] = "";
  const int32_t state_before = konto != nullptr ? konto->ssl_state : POP3LIB_SSL_FIXED;
  const int code = connect_problem(konto, problem, text, sizeof text);
  if (konto != nullptr && konto->ssl_state == POP3LIB_SSL_TRY_PLAIN) {
    // The switch from SSL to plain always gets its attempt; repeating plain
    // after other problems is bounded.
    const bool fell_back = state_before == POP3LIB_SSL_TRY_SSL;
    if (fell_back || session->attempts < kMaxAttempts) {
      pop3lib_session_start(session);
      return 0;
    }
  }
  cancel_timer(session);
  if (konto != nullptr) {
    mark_failed(konto);
    pop3lib_set_error(konto, text, 0, code);
  }
  finish(session);
  return 0;
}

void store_no_answer(pop3lib_konto *konto) {
  char text[POP3LIB_ERROR_TEXT_SIZE];
  if (konto->server != nullptr)
    std::snprintf(text, kTimeoutTextKept + 1, "Keine Antwort von \"%s\"", konto->server);
  else
    std::snprintf(text, sizeof text, "Keine Antwort vom E-Mail-Server");
  pop3lib_set_error(konto, text, 0, POP3LIB_ERR_TIMEOUT);
}

int pop3lib_input_timeout(csock *connection) {
  // The run did not end by itself: it failed for want of an answer.
  for (pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next) {
    if (s->connection != connection || s->konto == nullptr) continue;
    store_no_answer(s->konto);
    s->run_code_set = 1;
    break;
  }
  return csock_close(connection, 0);
}

int pop3lib_connected(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return -1;
  session->connection = connection;
  csock_connection(connection, pop3lib_handle_line, pop3lib_session_closed, session);
  if (csock_setinputtimeout(connection, POP3LIB_INPUT_TIMEOUT, pop3lib_input_timeout) < 0) {
    // The close handler ends the run; the session may be gone afterwards.
    csock_close(connection, 0);
    return -1;
  }
  return 0;
}

void answer_timeout(pop3lib_session *session) {
  session->timer = 0;
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr) {
    if (session->connection != nullptr)
      csock_close(session->connection, 0);
    else
      pop3lib_session_free(session);
    return;
  }
  konto->dns_failures = 0;
  store_no_answer(konto);
  session->run_code_set = 1;
  mark_failed(konto);
  if (session->connection != nullptr) {
    csock_close(session->connection, 0);
    return;
  }
  finish(session);
}

void pop3lib_answer_timer(void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  answer_timeout(session);
}

}  // namespace

void pop3lib_store_lost_connection(pop3lib_konto *konto) {
  char text[kHostTextKept + 1];
  std::snprintf(text, sizeof text, "Keine Verbindung zu \"%s\"", konto->server);
  pop3lib_set_error(konto, text, 0, POP3LIB_ERR_CONNECT);
}

int pop3lib_session_valid(const pop3lib_session *session) {
  if (session == nullptr) return 0;
  for (const pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
    if (s == session) return 1;
  return 0;
}

void pop3lib_session_free(pop3lib_session *session) {
  for (pop3lib_session **p = &pop3_sessions; *p != nullptr; p = &(*p)->next) {
    if (*p == session) {
      *p = session->next;
      break;
    }
  }
  cancel_timer(session);
  pop3lib_free_email_list(&session->mails);
  SLAB_FREE(session);
}

int pop3lib_session_start(pop3lib_session *session) {
  if (session == nullptr || session->konto == nullptr || session->konto->server == nullptr)
    return -10;
  pop3lib_konto *konto = session->konto;
  konto->connect_port = port_for(konto);
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(konto->connect_port));
  konto->from_oldest = 0;
  uids_get_newest_and_oldest_uid(konto);
  // The outcome of a new attempt is decided by what this attempt stores.
  session->run_code_set = 0;
  session->state = POP3LIB_STATE_GREETING;
  uint16_t port = 0;
  if (csock_tcpport(port_text, &port) < 0) return start_failed(session);
  const int result = start_connector(session, port);
  if (result < 0) return start_failed(session);
  if (result > 0) return 0;
  if (session->timeout != 0 && session->timer == 0) {
    const int handle = timeout_add(pop3lib_answer_timer, session->timeout, session, 0);
    session->timer = handle < 0 ? 0 : handle;
  }
  return 0;
}
