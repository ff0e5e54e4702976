// Before the login: the greeting, the capabilities (CAPA) and what the
// account remembers of them, STLS and its upgrade, UTF8. One function of
// facts decides each next step (pop3lib_next_before_login); the handlers
// here carry it out.
#include "pop3lib_prelogin.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "pop3lib_capa.h"
#include "pop3lib_hints.h"
#include "pop3lib_phases.h"
#include "pop3lib_sasl.h"
#include "tyvcsock.h"

pop3lib_prelogin_next pop3lib_next_before_login(const pop3lib_prelogin_facts &f) {
  using Step = pop3lib_prelogin_step;
  pop3lib_prelogin_next next{Step::login, false, false};
  uint32_t capa = f.capa;
  if ((f.fast || f.policy || f.sasl) && !f.capa_known) {
    // What decides the upgrade is asked on every plain connection: one answer
    // without STLS (a stripped one, say) must not keep later runs in clear.
    // Without TLS in the process nothing can be upgraded, so nothing decides.
    const bool decides_upgrade = f.policy && !f.tls && f.ssl_available;
    if (decides_upgrade || !f.remembered) {
      // The server announced PIPELINING before the upgrade, so the
      // capabilities asked again over TLS need not hold up the login. A
      // mechanism other than USER and PASS is chosen from CAPA's answer, so
      // it waits for it.
      if (f.fast && f.pipelining_before_upgrade && !f.sasl) {
        next.step = Step::capa_with_login;
        return next;
      }
      // STLS goes in one piece with the CAPA that decides it where this
      // port's earlier runs saw STLS and PIPELINING announced in plain text;
      // a server never seen, or one that did not announce both, is asked
      // first.
      constexpr uint32_t kBoth = POP3LIB_CAPA_STLS | POP3LIB_CAPA_PIPELINING;
      const bool stls_too =
          decides_upgrade && f.fast && f.remembered && (f.remembered_flags & kBoth) == kBoth;
      next.step = stls_too ? Step::ask_capa_and_stls : Step::ask_capa;
      return next;
    }
    capa = f.remembered_flags;
    next.take_remembered = true;
  }
  if (f.policy && !f.tls) {
    if (f.stls_with_capa) {
      next.step = Step::await_stls;
      return next;
    }
    if ((capa & POP3LIB_CAPA_STLS) != 0 && f.ssl_available) {
      next.step = Step::ask_stls;
      return next;
    }
    if (f.stls_only || f.tls_required) {
      next.step = f.stls_only ? Step::refuse_upgrade_failed : Step::refuse_no_tls;
      return next;
    }
  }
  // UTF8 is valid only before the login; raw UTF-8 headers are read anyway.
  if (f.policy && (capa & POP3LIB_CAPA_UTF8) != 0 && !f.utf8_sent) {
    next.step = Step::ask_utf8;
    return next;
  }
  next.pipelining = f.fast && (capa & POP3LIB_CAPA_PIPELINING) != 0;
  return next;
}

// ---- what each account's server announced, asked once per account, port
// and connection kind

pop3lib_capa_memory *pop3lib_capa_find(const pop3lib_session *session) {
  const pop3lib_konto *konto = session->konto;
  for (pop3lib_capa_memory &c : pop3lib_private(konto)->capa)
    if (c.used != 0 && c.port == konto->connect_port && c.tls == session->attempt.tls) return &c;
  return nullptr;
}

namespace {

// Remembered as soon as CAPA is asked: a server that never answers it is
// not asked again, and its conversation goes on without capabilities.
void capa_remember(const pop3lib_session *session, uint32_t flags, uint32_t sasl = 0) {
  const pop3lib_konto *konto = session->konto;
  pop3lib_capa_memory *slots = pop3lib_private(konto)->capa;
  pop3lib_capa_memory *c = pop3lib_capa_find(session);
  for (size_t i = 0; c == nullptr && i < 4; ++i)
    if (slots[i].used == 0) c = &slots[i];
  if (c == nullptr) c = &slots[3];  // cannot happen between two port changes
  c->used = 1;
  c->port = konto->connect_port;
  c->tls = session->attempt.tls;
  c->flags = flags;
  c->sasl = sasl;
}

pop3lib_verdict fail_no_tls(pop3lib_session *session, int code = POP3LIB_ERR_NO_TLS) {
  char text[kPop3libHostTextKept + 1];
  std::snprintf(text, sizeof text, "Keine verschl\xfcsselte Verbindung zu \"%s\"",
                session->konto->server);
  pop3lib_store_error(session, text, 0, code);
  return pop3lib_end_as_stored();
}

pop3lib_prelogin_facts facts_of(const pop3lib_session *session,
                                const pop3lib_capa_memory *remembered) {
  const pop3lib_attempt_state &a = session->attempt;
  pop3lib_prelogin_facts f{};
  f.fast = session->fast != 0;
  f.policy = session->tls_policy != POP3LIB_TLS_FALLBACK;
  f.tls_required = session->tls_policy == POP3LIB_TLS_REQUIRED;
  f.sasl = pop3lib_sasl_setting(session->konto) != POP3LIB_AUTH_USER;
  f.tls = a.tls != 0;
  f.ssl_available = f.policy && !f.tls && csock_ssl_available() != 0;
  f.pipelining_before_upgrade =
      a.upgraded != 0 && (a.capa_before_upgrade & POP3LIB_CAPA_PIPELINING) != 0;
  f.capa_known = a.capa_known != 0;
  f.capa = a.capa;
  f.remembered = remembered != nullptr;
  f.remembered_flags = remembered != nullptr ? remembered->flags : 0;
  f.stls_with_capa = a.stls_with_capa != 0;
  f.stls_only = session->stls_only != 0;
  f.utf8_sent = a.utf8_sent != 0;
  return f;
}

// What comes between the greeting (or a finished upgrade) and the login.
// Each step that needs an answer returns and comes back here.
pop3lib_verdict prepare_login(csock *connection, pop3lib_session *session) {
  using Step = pop3lib_prelogin_step;
  pop3lib_attempt_state &a = session->attempt;
  const pop3lib_capa_memory *remembered = pop3lib_capa_find(session);
  const pop3lib_prelogin_next next = pop3lib_next_before_login(facts_of(session, remembered));
  if (next.take_remembered) {
    a.capa = remembered->flags;
    a.sasl_offered = remembered->sasl;
    a.capa_known = 1;
  }
  switch (next.step) {
    case Step::capa_with_login:
      capa_remember(session, 0);
      pop3lib_send_capa_with_login(connection, session);
      break;
    case Step::ask_capa_and_stls:
      // CAPA still decides: its answer comes first, and a STLS it does not
      // announce is read as not offered (on_stls).
      capa_remember(session, 0);
      pop3lib_send(session, connection, {POP3LIB_STATE_CAPA, POP3LIB_STATE_STLS}, "CAPA\r\nSTLS\r\n");
      a.stls_with_capa = 1;
      pop3lib_next_state(session, POP3LIB_STATE_CAPA);
      break;
    case Step::ask_capa:
      capa_remember(session, 0);
      pop3lib_send(session, connection, {POP3LIB_STATE_CAPA}, "CAPA\r\n");
      pop3lib_next_state(session, POP3LIB_STATE_CAPA);
      break;
    case Step::await_stls: pop3lib_next_state(session, POP3LIB_STATE_STLS); break;
    case Step::ask_stls:
      pop3lib_send(session, connection, {POP3LIB_STATE_STLS}, "STLS\r\n");
      pop3lib_next_state(session, POP3LIB_STATE_STLS);
      break;
    case Step::refuse_upgrade_failed: return fail_no_tls(session, POP3LIB_ERR_SSL_FAILED);
    case Step::refuse_no_tls: return fail_no_tls(session);
    case Step::ask_utf8:
      a.utf8_sent = 1;
      pop3lib_send(session, connection, {POP3LIB_STATE_UTF8}, "UTF8\r\n");
      pop3lib_next_state(session, POP3LIB_STATE_UTF8);
      break;
    case Step::login:
      a.pipelining = next.pipelining ? 1 : 0;
      return pop3lib_begin_login(connection, session);
  }
  return pop3lib_go_on();
}

// CAPA's answer is complete: the login's answers follow, or the login.
pop3lib_verdict capa_done(csock *connection, pop3lib_session *session) {
  if (session->attempt.capa_with_login == 0) return prepare_login(connection, session);
  pop3lib_next_state(session, POP3LIB_STATE_USER);
  return pop3lib_go_on();
}

// After STLS the capabilities are asked again: those announced in plain
// text may have been forged, and servers change them after the upgrade.
void on_upgraded(csock *connection, int problem, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  pop3lib_attempt_reported(session->konto);
  pop3lib_dequeue(session);
  if (problem != CSOCK_TLS_UP) {
    // The layer closes the connection after this; the close ends the run.
    // Its attempt record tells which check failed.
    if (session->konto != nullptr) fail_no_tls(session, POP3LIB_ERR_STLS_FAILED);
    return;
  }
  if (session->konto == nullptr) {
    pop3lib_apply(connection, session, pop3lib_end_as_stored());
    return;
  }
  pop3lib_attempt_state &a = session->attempt;
  a.tls = 1;
  a.upgraded = 1;
  a.capa_before_upgrade = a.capa;
  a.capa = 0;
  a.sasl_offered = 0;
  a.capa_known = 0;
  pop3lib_apply(connection, session, prepare_login(connection, session));
  pop3lib_end_if_broken(connection, session);
}

}  // namespace

pop3lib_verdict pop3lib_on_greeting(csock *connection, pop3lib_session *session,
                                    const pop3lib_answer &answer) {
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr || !answer.positive()) {
    // Stored first: the fall-back event the transition may send shows it.
    pop3lib_store_error(session, answer.text, 1, POP3LIB_ERR_GREETING);
    if (konto != nullptr &&
        pop3lib_ssl_transition(konto, pop3lib_ssl_event::greeting_refused, session))
      return pop3lib_restart(pop3lib_outcome::restart_plain);
    return pop3lib_end_as_stored();
  }
  pop3lib_ssl_transition(konto, pop3lib_ssl_event::greeting_answered, session);
  return prepare_login(connection, session);
}

// A refused CAPA only means: no capabilities to use.
pop3lib_verdict pop3lib_on_capa(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  if (session->konto == nullptr) return pop3lib_end_as_stored();
  session->attempt.capa = 0;
  session->attempt.sasl_offered = 0;
  if (!answer.positive()) {
    pop3lib_dequeue(session);
    session->attempt.capa_known = 1;
    return capa_done(connection, session);
  }
  pop3lib_next_state(session, POP3LIB_STATE_CAPA_LINES);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_capa_line(csock *connection, pop3lib_session *session,
                                     const pop3lib_answer &answer) {
  pop3lib_attempt_state &a = session->attempt;
  if (answer.reply != pop3lib_reply::end) {
    const pop3lib_capa_reading capa = pop3lib_read_capa(answer.text);
    a.capa |= capa.flags;
    a.sasl_offered |= capa.sasl;
    return pop3lib_go_on();
  }
  if (session->konto == nullptr) return pop3lib_end_as_stored();
  pop3lib_dequeue(session);
  capa_remember(session, a.capa, a.sasl_offered);
  a.capa_known = 1;
  return capa_done(connection, session);
}

// A refused STLS is a failed upgrade: no plain login follows it. An
// accepted one hands its entry on to the handshake, which completes it.
pop3lib_verdict pop3lib_on_stls(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  pop3lib_dequeue(session);
  pop3lib_attempt_state &a = session->attempt;
  const bool unannounced = a.stls_with_capa != 0 && (a.capa & POP3LIB_CAPA_STLS) == 0;
  a.stls_with_capa = 0;
  if (session->konto != nullptr && unannounced && !answer.positive()) {
    // Written with CAPA, whose answer left it out: the run goes on as after
    // any answer without STLS.
    return prepare_login(connection, session);
  }
  if (session->konto == nullptr || !answer.positive())
    return pop3lib_fail_server(POP3LIB_ERR_NO_TLS, answer);
  pop3lib_enqueue(session, POP3LIB_STATE_UPGRADE);
  pop3lib_next_state(session, POP3LIB_STATE_UPGRADE);
  if (session->tls_resume != 0) pop3lib_tls_offer(session->konto);
  const char *host = pop3lib_connect_host(session->konto);
  const csock_tls_options *own = pop3lib_konto_tls_options(session->konto);
  const int started = own != nullptr ? csock_starttls_with(connection, host, on_upgraded, session, own)
                                     : csock_starttls(connection, host, on_upgraded, session);
  if (started < 0) return fail_no_tls(session);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_utf8(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &) {
  pop3lib_dequeue(session);
  if (session->konto == nullptr) return pop3lib_end_as_stored();
  return prepare_login(connection, session);  // refused or not: the login follows
}
