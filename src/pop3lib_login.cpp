// The login: USER and PASS (with what goes behind PASS, the NOOP probe
// and the host's hint of it with its timer), and AUTH with the SASL
// module's mechanisms, its continuations and its key derivation.
#include <cstdio>
#include <cstring>

#include "kivlib.h"
#include "pop3lib_phases.h"
#include "pop3lib_sasl.h"
#include "tyvcsock.h"

pop3lib_ahead pop3lib_known_ahead(const pop3lib_session *session) {
  const pop3lib_capa_memory *c = pop3lib_capa_find(session);
  return c != nullptr ? c->ahead : pop3lib_ahead::unknown;
}

void pop3lib_learn_ahead(const pop3lib_session *session, pop3lib_ahead ahead) {
  if (session->konto == nullptr) return;
  if (pop3lib_capa_memory *c = pop3lib_capa_find(session)) {
    c->ahead = ahead;
    if (ahead != pop3lib_ahead::unknown) c->hinted = 0;
  }
}

void pop3lib_cancel_hint_timer(pop3lib_session *session) {
  if (session->attempt.hint_timer == 0) return;
  timeout_del(session->attempt.hint_timer);
  session->attempt.hint_timer = 0;
}

namespace {

// ---- a host's hint that the server keeps what follows PASS

// A server that drops what it read beyond PASS answers nothing more; where
// only a hint sent the listing behind PASS, that silence is not waited out
// to the run's time limit: the run starts again, on what it has learnt.
constexpr int kHintSilenceSeconds = 5;

bool ahead_on_hint(const pop3lib_session *session) {
  const pop3lib_capa_memory *c = pop3lib_capa_find(session);
  return c != nullptr && c->hinted != 0;
}

void hint_silence(void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  session->attempt.hint_timer = 0;
  csock *connection = session->connection;
  if (session->konto == nullptr || connection == nullptr || session->attempt.confirm_ahead == 0)
    return;
  pop3lib_learn_ahead(session, pop3lib_ahead::lost);
  debug_printf(dh_pop3lib, "%s: nothing after PASS; again without commands behind it",
               session->konto->server);
  pop3lib_apply(connection, session, pop3lib_restart(pop3lib_outcome::restart));
}

void arm_hint_timer(pop3lib_session *session) {
  if (!ahead_on_hint(session) || session->attempt.hint_timer != 0) return;
  const int handle = timeout_add(hint_silence, kHintSilenceSeconds, session, 0);
  session->attempt.hint_timer = handle > 0 ? handle : 0;
}

// ---- USER and PASS

// What goes behind the login's last command in its write, its answers
// added: the listing only where an earlier run showed that the server keeps
// what follows the login; until that is known, a NOOP asks (its entry reads
// as STAT's state, as its answer may be STAT's when the server dropped it),
// and the listing waits for the login's answer.
const char *behind_login(pop3lib_session *session, pop3lib_command *answers, int *count) {
  pop3lib_attempt_state &a = session->attempt;
  switch (pop3lib_known_ahead(session)) {
    case pop3lib_ahead::works:
      for (pop3lib_state answer : {POP3LIB_STATE_STAT, POP3LIB_STATE_LIST, POP3LIB_STATE_UIDL})
        answers[(*count)++] = {answer, nullptr};
      a.confirm_ahead = 1;
      return "STAT\r\nLIST\r\nUIDL\r\n";
    case pop3lib_ahead::unknown:
      answers[(*count)++] = {POP3LIB_STATE_STAT, nullptr};
      a.probe = 1;
      return "NOOP\r\n";
    case pop3lib_ahead::lost: break;
  }
  return "";
}

void used_mechanism(const pop3lib_session *session, pop3lib_sasl_mech mech) {
  pop3lib_private(session->konto)->auth_used = static_cast<int32_t>(mech) + 1;
}

// With pipelining, USER and PASS go in one write, with what behind_login
// adds, and CAPA ahead of them where it goes with the login.
void send_login(csock *connection, pop3lib_session *session, bool capa_first = false) {
  const pop3lib_konto *konto = session->konto;
  used_mechanism(session, pop3lib_sasl_mech::user_pass);
  if (session->attempt.pipelining == 0) {
    pop3lib_send(session, connection, {POP3LIB_STATE_USER}, "USER %s\r\n", konto->user);
    pop3lib_next_state(session, POP3LIB_STATE_USER);
    return;
  }
  pop3lib_command answers[6];
  int count = 0;
  if (capa_first) answers[count++] = {POP3LIB_STATE_CAPA, nullptr};
  answers[count++] = {POP3LIB_STATE_USER, nullptr};
  answers[count++] = {POP3LIB_STATE_PASS, nullptr};
  const char *behind = behind_login(session, answers, &count);
  const char *before = capa_first ? "CAPA\r\n" : "";
  const size_t password_at =
      std::strlen(before) + std::strlen("USER \r\nPASS ") + std::strlen(konto->user);
  pop3lib_send_secret_to(session, connection, password_at, answers, count,
                         "%sUSER %s\r\nPASS %s\r\n%s", before, konto->user, konto->password,
                         behind);
  pop3lib_next_state(session, POP3LIB_STATE_USER);
}

// The login's answer was positive: the listing follows, unless it went
// with the login.
void logged_in(csock *connection, pop3lib_session *session) {
  pop3lib_dequeue(session);
  pop3lib_attempt_state &a = session->attempt;
  if (a.confirm_ahead != 0) {
    // Until STAT's answer comes, the listing may have been lost; a run that
    // ends here leaves the next one to ask again.
    arm_hint_timer(session);
    if (!ahead_on_hint(session)) pop3lib_learn_ahead(session, pop3lib_ahead::unknown);
  } else if (a.pipelining != 0) {
    pop3lib_send(session, connection,
                 {POP3LIB_STATE_STAT, POP3LIB_STATE_LIST, POP3LIB_STATE_UIDL},
                 "STAT\r\nLIST\r\nUIDL\r\n");
  } else {
    pop3lib_send(session, connection, {POP3LIB_STATE_STAT}, "STAT\r\n");
  }
  pop3lib_next_state(session, POP3LIB_STATE_STAT);
}

// ---- SASL login (pop3lib_set_auth)

// Continuations a login may answer: SCRAM needs three, no mechanism here
// more. A server that goes on is not logging anyone in.
constexpr int32_t kMaxAuthSteps = 4;

// A login that failed ends the run with the login error (or the server's
// proof's own), never with a weaker mechanism; what the capability memory
// said is asked again next time. Stored now: the text may be the handler's.
pop3lib_verdict auth_failed(pop3lib_session *session, const char *text, int from_server,
                            int code = POP3LIB_ERR_PASS) {
  if (session->konto != nullptr) {
    if (pop3lib_capa_memory *c = pop3lib_capa_find(session)) c->used = 0;
  }
  pop3lib_store_error(session, text, from_server, code);
  return pop3lib_end_as_stored();
}

pop3lib_verdict auth_failed_text(pop3lib_session *session, const char *format,
                                 pop3lib_sasl_mech mech, int code = POP3LIB_ERR_PASS) {
  char text[POP3LIB_ERROR_TEXT_SIZE];
  std::snprintf(text, sizeof text, format, pop3lib_sasl_mech_name(mech), session->konto->server);
  return auth_failed(session, text, 0, code);
}

// The binding of this TLS connection: tls-exporter where it is sound
// (TLS 1.3), else tls-unique.
bool channel_binding(csock *connection, pop3lib_sasl_params *p, unsigned char *cb, size_t size) {
  size_t len = size;
  p->cb_type = pop3lib_sasl_cb::tls_exporter;
  int r = csock_tls_channel_binding(connection, CSOCK_CB_TLS_EXPORTER, cb, &len);
  if (r == -2) {
    len = size;
    p->cb_type = pop3lib_sasl_cb::tls_unique;
    r = csock_tls_channel_binding(connection, CSOCK_CB_TLS_UNIQUE, cb, &len);
  }
  if (r != 0) return false;
  p->cb_data = cb;
  p->cb_len = len;
  return true;
}

// The AUTH of mech with the account's user and secret, alone in its write:
// a security layer may start right after the line that ends the exchange,
// and servers drop or garble what was written behind it, so the listing
// waits for the final answer, whatever the account learnt of PASS. p
// carries the connection's binding where a -PLUS form needs it.
pop3lib_verdict start_auth(csock *connection, pop3lib_session *session, pop3lib_sasl_mech mech,
                           pop3lib_sasl_params p) {
  const pop3lib_konto *konto = session->konto;
  p.mech = mech;
  p.user = konto->user;
  p.secret = konto->password;
  p.host = pop3lib_connect_host(konto);
  p.port = konto->connect_port;
  pop3lib_attempt_state &a = session->attempt;
  used_mechanism(session, p.mech);
  a.sasl = pop3lib_sasl_start(p);
  const char *command = a.sasl != nullptr ? pop3lib_sasl_command(a.sasl) : nullptr;
  if (command == nullptr)
    return auth_failed_text(session, "Anmeldung mit %s an \"%s\" nicht m\xf6glich", p.mech);
  // The initial response follows the mechanism's name.
  const size_t named = std::strlen("AUTH ") + std::strlen(pop3lib_sasl_mech_name(p.mech));
  pop3lib_send_secret(session, connection, std::strlen(command) > named ? named + 1 : kPop3libNoSecret,
                      {POP3LIB_STATE_AUTH}, "%s\r\n", command);
  a.exchange_open = 1;
  pop3lib_next_state(session, POP3LIB_STATE_AUTH);
  return pop3lib_go_on();
}

// An automatic -PLUS login the server refused: the same hash once more
// without binding, where the server offers it and the certificate was
// verified (no one else can have answered), unless a bound login worked
// before, which makes the refusal the secret's. Either outcome is learnt:
// the form without binding comes first from now on, so a wrong secret
// costs one refusal per run.
bool unbound_retry_due(const pop3lib_session *session, pop3lib_sasl_mech mech) {
  const pop3lib_attempt_state &a = session->attempt;
  const pop3lib_konto_private *own = pop3lib_private(session->konto);
  const pop3lib_sasl_mech unbound = pop3lib_sasl_unbound(mech);
  return pop3lib_sasl_setting(session->konto) == POP3LIB_AUTH_AUTO && unbound != mech &&
         a.tls != 0 && a.unbound_retry == 0 && own->binding != pop3lib_binding::works &&
         (a.sasl_offered & (1u << static_cast<unsigned>(unbound))) != 0 &&
         own->attempt_known != 0 && own->attempt.verify == CSOCK_VERIFY_OK;
}

// The retry goes in this connection; should the server close it first, the
// run starts again and the choice leaves the bound form out.
pop3lib_verdict retry_unbound(csock *connection, pop3lib_session *session,
                              pop3lib_sasl_mech mech) {
  pop3lib_attempt_state &a = session->attempt;
  pop3lib_private(session->konto)->binding = pop3lib_binding::refused;
  debug_printf(dh_pop3lib, "%s: %s refused; once more without binding", session->konto->server,
               pop3lib_sasl_mech_name(mech));
  pop3lib_dequeue(session);
  pop3lib_sasl_free(a.sasl);
  a.sasl = nullptr;
  a.auth_steps = 0;
  a.unbound_retry = 1;
  a.outcome = pop3lib_outcome::restart;
  return start_auth(connection, session, pop3lib_sasl_unbound(mech), pop3lib_sasl_params{});
}

// The exchange ends here; a continuation still open is cancelled ("*")
// before QUIT.
pop3lib_verdict auth_broke_off(csock *connection, pop3lib_session *session,
                               const pop3lib_answer &answer, pop3lib_sasl_mech mech,
                               bool bad_signature) {
  if (answer.reply == pop3lib_reply::more) pop3lib_send(session, connection, {}, "*\r\n");
  if (bad_signature) {
    char text[kPop3libHostTextKept + 64];
    std::snprintf(text, sizeof text,
                  "Server \"%s\" konnte sich nicht ausweisen (SCRAM-Signatur falsch)",
                  session->konto->server);
    return auth_failed(session, text, 0, POP3LIB_ERR_SERVER_PROOF);
  }
  return auth_failed_text(session, "Anmeldung mit %s abgebrochen: unerwartete Antwort von \"%s\"",
                          mech);
}

void derive_slice(void *context);

void cancel_derivation(pop3lib_attempt_state &a) {
  if (a.derive_timer == 0) return;
  timeout_del(a.derive_timer);
  a.derive_timer = 0;
}

// A SCRAM verdict in a continuation: cancelled, the server's -ERR is not
// awaited; a retry without binding takes a new connection.
pop3lib_verdict refused_in_continuation(csock *connection, pop3lib_session *session,
                                        pop3lib_sasl_mech mech) {
  pop3lib_send(session, connection, {}, "*\r\n");
  if (unbound_retry_due(session, mech)) {
    pop3lib_private(session->konto)->binding = pop3lib_binding::refused;
    return pop3lib_restart(pop3lib_outcome::restart);
  }
  return auth_failed_text(session, "Anmeldung mit %s von \"%s\" abgelehnt", mech);
}

// What a server line (or a slice of the key derivation, line "+") did to
// the exchange.
pop3lib_verdict auth_result(csock *connection, pop3lib_session *session,
                            const pop3lib_answer &answer, pop3lib_sasl_result result) {
  pop3lib_attempt_state &a = session->attempt;
  const int32_t used = pop3lib_private(session->konto)->auth_used;
  const auto mech = used > 0 ? static_cast<pop3lib_sasl_mech>(used - 1) : pop3lib_sasl_mech::user_pass;
  switch (result) {
    case pop3lib_sasl_result::derive: {
      // One slice a turn of the loop: the run's time limit, other runs and
      // the host's own events are served between them.
      const int handle = timeout_add(derive_slice, 0, session, 0);
      a.derive_timer = handle > 0 ? handle : 0;
      if (handle > 0) return pop3lib_go_on();
      break;
    }
    case pop3lib_sasl_result::respond:
    case pop3lib_sasl_result::token_refused:
      // A continuation after commands written ahead would take them as its
      // answer.
      if (++a.auth_steps > kMaxAuthSteps || a.queue_count > 1) break;
      pop3lib_follow(connection, session, POP3LIB_STATE_AUTH, "%s\r\n",
                     pop3lib_sasl_response(a.sasl), 0);
      return pop3lib_go_on();
    case pop3lib_sasl_result::done:
      pop3lib_sasl_free(a.sasl);
      a.sasl = nullptr;
      if (mech != pop3lib_sasl_unbound(mech))
        pop3lib_private(session->konto)->binding = pop3lib_binding::works;
      logged_in(connection, session);
      return pop3lib_go_on();
    case pop3lib_sasl_result::refused:
      if (answer.reply != pop3lib_reply::err)
        return refused_in_continuation(connection, session, mech);
      if (unbound_retry_due(session, mech)) return retry_unbound(connection, session, mech);
      return auth_failed(session, answer.text, 1);
    case pop3lib_sasl_result::bad_signature:
      return auth_broke_off(connection, session, answer, mech, true);
    case pop3lib_sasl_result::too_costly: {
      pop3lib_send(session, connection, {}, "*\r\n");
      char text[kPop3libHostTextKept + 96];
      std::snprintf(text, sizeof text,
                    "Server \"%s\" verlangt zu viele SCRAM-Iterationen (mehr als %u)",
                    session->konto->server, POP3LIB_SCRAM_MAX_ITERATIONS);
      return auth_failed(session, text, 0, POP3LIB_ERR_SCRAM_ITERATIONS);
    }
    case pop3lib_sasl_result::protocol_error:
    case pop3lib_sasl_result::too_long:
    case pop3lib_sasl_result::local_error: break;
  }
  return auth_broke_off(connection, session, answer, mech, false);
}

void derive_slice(void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  pop3lib_attempt_state &a = session->attempt;
  a.derive_timer = 0;
  csock *connection = session->connection;
  if (connection == nullptr || a.sasl == nullptr) return;
  if (session->konto == nullptr) {
    pop3lib_apply(connection, session, pop3lib_fail(POP3LIB_ERR_PASS, "", 0));
    return;
  }
  const pop3lib_answer slice =
      pop3lib_classify("+", 1, pop3lib_input::line, pop3lib_shape::single);
  pop3lib_apply(connection, session,
                auth_result(connection, session, slice, pop3lib_sasl_derive(a.sasl)));
}

}  // namespace

// CAPA, USER and PASS together, and behind PASS what the account learnt of
// the server.
void pop3lib_send_capa_with_login(csock *connection, pop3lib_session *session) {
  session->attempt.capa_with_login = 1;
  session->attempt.pipelining = 1;
  send_login(connection, session, true);
  pop3lib_next_state(session, POP3LIB_STATE_CAPA);
}

// After CAPA: USER and PASS, or the SASL mechanism the account's setting
// and the server's offer choose. Where the account learnt that the server
// refuses the bound forms, the automatic choice leaves them out.
pop3lib_verdict pop3lib_begin_login(csock *connection, pop3lib_session *session) {
  const pop3lib_konto *konto = session->konto;
  pop3lib_attempt_state &a = session->attempt;
  const int setting = pop3lib_sasl_setting(konto);
  if (setting == POP3LIB_AUTH_USER) {
    send_login(connection, session);
    return pop3lib_go_on();
  }
  pop3lib_sasl_params p{};
  unsigned char cb[64];
  const bool bound = a.tls != 0 && channel_binding(connection, &p, cb, sizeof cb);
  const bool unbound_learnt = setting == POP3LIB_AUTH_AUTO &&
                              pop3lib_private(konto)->binding == pop3lib_binding::refused;
  const pop3lib_sasl_choice choice = pop3lib_sasl_choose_from(
      a.sasl_offered, {a.tls != 0, bound && !unbound_learnt}, setting);
  switch (choice.refusal) {
    case pop3lib_sasl_refusal::none: break;
    case pop3lib_sasl_refusal::not_offered:
      return auth_failed_text(session, "Anmeldeverfahren %s wird von \"%s\" nicht angeboten",
                              choice.mech);
    case pop3lib_sasl_refusal::needs_tls:
      return auth_failed_text(session,
                              "Anmeldeverfahren %s nur verschl\xfcsselt: Verbindung zu \"%s\" "
                              "ist unverschl\xfcsselt",
                              choice.mech);
    case pop3lib_sasl_refusal::unavailable:
      return auth_failed_text(
          session, "Anmeldeverfahren %s nicht verf\xfcgbar (Anmeldung an \"%s\")", choice.mech);
  }
  if (choice.mech == pop3lib_sasl_mech::user_pass) {
    send_login(connection, session);
    return pop3lib_go_on();
  }
  const pop3lib_verdict verdict = start_auth(connection, session, choice.mech, p);
  std::memset(cb, 0, sizeof cb);
  return verdict;
}

pop3lib_verdict pop3lib_on_user(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  if (session->konto == nullptr || !answer.positive())
    return pop3lib_fail_server(POP3LIB_ERR_USER, answer);
  pop3lib_follow(connection, session, POP3LIB_STATE_PASS, "PASS %s\r\n", session->konto->password,
                 std::strlen("PASS "));
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_pass(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  if (session->konto == nullptr || !answer.positive())
    return pop3lib_fail_server(POP3LIB_ERR_PASS, answer);
  logged_in(connection, session);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_auth(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  pop3lib_attempt_state &a = session->attempt;
  cancel_derivation(a);
  if (session->konto == nullptr) return pop3lib_fail_server(POP3LIB_ERR_PASS, answer);
  // The retry was answered: the connection no longer ends in a new start.
  if (a.unbound_retry != 0 && a.outcome == pop3lib_outcome::restart) a.outcome = pop3lib_outcome::none;
  // The first piece of an over-long line would read as a challenge cut short.
  const pop3lib_sasl_result result = answer.input == pop3lib_input::first_piece
                                         ? pop3lib_sasl_result::too_long
                                         : pop3lib_sasl_step(a.sasl, answer.text);
  return auth_result(connection, session, answer, result);
}

void pop3lib_login_end(pop3lib_attempt_state *attempt) {
  cancel_derivation(*attempt);
  pop3lib_sasl_free(attempt->sasl);
  attempt->sasl = nullptr;
}

const char *pop3lib_auth_used(const pop3lib_konto *konto) {
  if (konto == nullptr || pop3lib_private(konto)->auth_used <= 0) return nullptr;
  return pop3lib_sasl_mech_name(static_cast<pop3lib_sasl_mech>(pop3lib_private(konto)->auth_used - 1));
}
