// What the phases of the conversation share: the verdict a handler
// returns, the handlers the engine's table dispatches to, and the steps one
// phase hands on to the next (before the login, the login, the listing, the
// fetch).
#ifndef POP3LIB_PHASES_H
#define POP3LIB_PHASES_H

#include <cstdint>

#include "pop3lib_conversation.h"
#include "pop3lib_session.h"
#include "pop3lib_wire.h"

// What a handler decided. The engine applies it in one place
// (pop3lib_apply): go on, or end the run with QUIT (unless QUIT was the
// command answered) and the close. Small enough to come back in registers:
// it is returned for every line.
struct pop3lib_verdict {
  enum class kind : uint8_t {
    go_on,
    end,        // with code and text (code 0: the run succeeded)
    as_stored,  // with the error the handler stored already
    restart,    // start again where the run started
    restart_plain,  // the SSL attempt's greeting was refused: again on 110
  };
  const char *text = nullptr;
  int32_t code = 0;
  kind what = kind::go_on;
  bool from_server = false;  // text holds the server's words
};
static_assert(sizeof(pop3lib_verdict) <= 16);

inline pop3lib_verdict pop3lib_go_on() { return {}; }
// The run ends with code and text (the server's words or the library's).
inline pop3lib_verdict pop3lib_fail(int code, const char *text, int from_server) {
  return {text, code, pop3lib_verdict::kind::end, from_server != 0};
}
inline pop3lib_verdict pop3lib_fail_server(int code, const pop3lib_answer &answer) {
  return pop3lib_fail(code, answer.text, 1);
}
inline pop3lib_verdict pop3lib_succeed() { return pop3lib_fail(0, nullptr, 0); }
inline pop3lib_verdict pop3lib_end_as_stored() {
  return {nullptr, 0, pop3lib_verdict::kind::as_stored, false};
}
// outcome: pop3lib_outcome::restart or pop3lib_outcome::restart_plain.
inline pop3lib_verdict pop3lib_restart(pop3lib_outcome outcome) {
  return {nullptr, 0,
          outcome == pop3lib_outcome::restart_plain ? pop3lib_verdict::kind::restart_plain
                                                    : pop3lib_verdict::kind::restart,
          false};
}

using pop3lib_handler = pop3lib_verdict (*)(csock *, pop3lib_session *, const pop3lib_answer &);

// ---- the engine (pop3lib_engine.cpp)

void pop3lib_apply(csock *connection, pop3lib_session *session, const pop3lib_verdict &verdict);
// Ends the run whose conversation a handler lost (pop3lib_broken); an error
// the run stored already stands.
void pop3lib_end_if_broken(csock *connection, pop3lib_session *session);
// Stores the run's error and the outcome its code stands for.
void pop3lib_store_error(pop3lib_session *session, const char *text, int from_server, int code);
// The head's answer is complete and next's command follows it: written
// ahead, it is the new head already; otherwise it is written now.
void pop3lib_follow(csock *connection, pop3lib_session *session, pop3lib_state next,
                    const char *format, const char *argument = nullptr,
                    size_t secret_at = kPop3libNoSecret);
inline void pop3lib_next_state(pop3lib_session *session, pop3lib_state state) {
  pop3lib_set_state(session, state, false);
}

// ---- before the login (pop3lib_prelogin.cpp)

pop3lib_verdict pop3lib_on_greeting(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_capa(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_capa_line(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_stls(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_utf8(csock *, pop3lib_session *, const pop3lib_answer &);
// What the account's server announced on this port and connection kind,
// or NULL when it was not asked.
pop3lib_capa_memory *pop3lib_capa_find(const pop3lib_session *session);

// ---- the login (pop3lib_login.cpp)

pop3lib_verdict pop3lib_on_user(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_pass(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_auth(csock *, pop3lib_session *, const pop3lib_answer &);
// Ends what the login's exchange holds (the attempt ends).
void pop3lib_login_end(pop3lib_attempt_state *attempt);
// After the capabilities: USER and PASS, or a SASL mechanism.
pop3lib_verdict pop3lib_begin_login(csock *connection, pop3lib_session *session);
// CAPA, USER and PASS in one write, with what the account learnt goes
// behind PASS.
void pop3lib_send_capa_with_login(csock *connection, pop3lib_session *session);
// Whether commands written behind PASS reach this server, as learnt.
pop3lib_ahead pop3lib_known_ahead(const pop3lib_session *session);
void pop3lib_learn_ahead(const pop3lib_session *session, pop3lib_ahead ahead);

// ---- the listing (pop3lib_listing.cpp)

pop3lib_verdict pop3lib_on_stat(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_list(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_list_line(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_uidl(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_uidl_line(csock *, pop3lib_session *, const pop3lib_answer &);
// Frees the index of the listed mails (the listing is complete, or the
// attempt ends).
void pop3lib_listing_end(pop3lib_attempt_state *attempt);

// ---- the fetch (pop3lib_fetch.cpp)

pop3lib_verdict pop3lib_on_top(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_header_line(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_body_line(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_dele(csock *, pop3lib_session *, const pop3lib_answer &);
pop3lib_verdict pop3lib_on_quit(csock *, pop3lib_session *, const pop3lib_answer &);
// The selection is made: the mails' commands start (pipelined or not).
void pop3lib_start_commands(csock *connection, pop3lib_session *session);
// QUIT, once a connection: a pipelined run may have written it already.
void pop3lib_write_quit(csock *connection, pop3lib_session *session);

#endif  // POP3LIB_PHASES_H
