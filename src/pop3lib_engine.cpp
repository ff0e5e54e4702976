// The conversation's core: one table of the states (handler, shape of the
// answer, name), the line callback that hands each answer to its state's
// handler, the one place that applies the handler's verdict, the one
// writer of the state, and the close callback.

#include <cstring>

#include "kivlib.h"
#include "pop3lib_errors.h"
#include "pop3lib_hints.h"
#include "pop3lib_phases.h"
#include "tyvcsock.h"

namespace {

// One row of kStates: shape tells pop3lib_take_answer how to cut the input into an answer before
// handler sees it.
struct state_row {
  pop3lib_state state;
  pop3lib_handler handler;  // NULL: no answer is read in this state
  pop3lib_shape shape;
  const char *name;  // as the trace shows it
};

using S = pop3lib_shape;
// Rows are found by their state value, not by position, because the values have gaps (4, 5 and 14
// name no state). Their order here is therefore free.
constexpr state_row kStates[] = {
    {POP3LIB_STATE_GREETING, pop3lib_on_greeting, S::single, "GREETING"},
    {POP3LIB_STATE_USER, pop3lib_on_user, S::single, "USER"},
    {POP3LIB_STATE_PASS, pop3lib_on_pass, S::single, "PASS"},
    {POP3LIB_STATE_STAT, pop3lib_on_stat, S::single, "STAT"},
    {POP3LIB_STATE_LIST, pop3lib_on_list, S::single, "LIST"},
    {POP3LIB_STATE_LIST_LINES, pop3lib_on_list_line, S::listing, "LIST_LINES"},
    {POP3LIB_STATE_UIDL, pop3lib_on_uidl, S::single, "UIDL"},
    {POP3LIB_STATE_UIDL_LINES, pop3lib_on_uidl_line, S::listing, "UIDL_LINES"},
    {POP3LIB_STATE_TOP, pop3lib_on_top, S::single, "TOP"},
    {POP3LIB_STATE_HEADER, pop3lib_on_header_line, S::lines, "HEADER"},
    {POP3LIB_STATE_BODY, pop3lib_on_body_line, S::text, "BODY"},
    {POP3LIB_STATE_RETR, nullptr, S::single, "RETR"},  // no part of the library asks for RETR
    {POP3LIB_STATE_DELE, pop3lib_on_dele, S::single, "DELE"},
    {POP3LIB_STATE_QUIT, pop3lib_on_quit, S::single, "QUIT"},
    {POP3LIB_STATE_CAPA, pop3lib_on_capa, S::single, "CAPA"},
    {POP3LIB_STATE_CAPA_LINES, pop3lib_on_capa_line, S::lines, "CAPA_LINES"},
    {POP3LIB_STATE_STLS, pop3lib_on_stls, S::single, "STLS"},
    {POP3LIB_STATE_UPGRADE, nullptr, S::single, "UPGRADE"},  // the layer delivers nothing meanwhile
    {POP3LIB_STATE_UTF8, pop3lib_on_utf8, S::single, "UTF8"},
    {POP3LIB_STATE_AUTH, pop3lib_on_auth, S::single, "AUTH"},
};

// Must stay above the highest value, 22 at present. A state of 64 or more would get no slot in
// kRowIndex, and its row would go uncounted in one_row_each, which stops the build.
constexpr int kStateLimit = 64;  // above every state's value

// A linear search, run at compile time to build the index and to check the table; lines go through
// row_of instead. With two rows for one state the first would win.
constexpr const state_row *find_row(int state) {
  for (const state_row &row : kStates)
    if (row.state == state) return &row;
  return nullptr;
}

// Every line looks its state's row up: by value, not by a search.
struct row_index {
  const state_row *rows[kStateLimit];
};
// Slots whose value has no row, such as 14, hold NULL, and row_of passes that on.
constexpr row_index make_row_index() {
  row_index index{};
  for (int value = 0; value < kStateLimit; ++value) index.rows[value] = find_row(value);
  return index;
}
constexpr row_index kRowIndex = make_row_index();

// The range is tested before the array is read, so -1 and 64 give NULL just as an unused value
// does.
const state_row *row_of(int state) {
  return state >= 0 && state < kStateLimit ? kRowIndex.rows[state] : nullptr;
}

// The states of the enum, in a switch without default: -Wswitch-enum stops
// the build when the enum gains one that is not named here, and the
// assertion below when one named here has no row.
constexpr bool is_state(int value) {
  // The enum fixes int as its underlying type, so casting a number that names no state is well
  // defined: 14 matches no case and reaches the return below.
  switch (static_cast<pop3lib_state>(value)) {
    case POP3LIB_STATE_GREETING:
    case POP3LIB_STATE_USER:
    case POP3LIB_STATE_PASS:
    case POP3LIB_STATE_STAT:
    case POP3LIB_STATE_LIST:
    case POP3LIB_STATE_LIST_LINES:
    case POP3LIB_STATE_UIDL:
    case POP3LIB_STATE_UIDL_LINES:
    case POP3LIB_STATE_TOP:
    case POP3LIB_STATE_HEADER:
    case POP3LIB_STATE_BODY:
    case POP3LIB_STATE_RETR:
    case POP3LIB_STATE_DELE:
    case POP3LIB_STATE_QUIT:
    case POP3LIB_STATE_CAPA:
    case POP3LIB_STATE_CAPA_LINES:
    case POP3LIB_STATE_STLS:
    case POP3LIB_STATE_UPGRADE:
    case POP3LIB_STATE_UTF8:
    case POP3LIB_STATE_AUTH: return true;
  }
  return false;
}

// A state without a row fails in find_row. A doubled row fails in the count: 20 states found
// against 21 rows in the table.
constexpr bool one_row_each() {
  int rows = 0;
  for (int value = 0; value < kStateLimit; ++value) {
    if (!is_state(value)) continue;
    if (find_row(value) == nullptr) return false;
    ++rows;
  }
  return rows == static_cast<int>(sizeof kStates / sizeof kStates[0]);
}
static_assert(one_row_each(), "every state has exactly one row");

const char *state_name(int state) {
  const state_row *row = row_of(state);
  return row != nullptr ? row->name : "?";  // a value the enum does not name
}

// Code 0 means success, so storing an error with code 0 decides the attempt as successful.
pop3lib_outcome outcome_of(int code) {
  if (code == 0) return pop3lib_outcome::success;
  return code == POP3LIB_NO_MAILS ? pop3lib_outcome::no_mails : pop3lib_outcome::failed;
}

}  // namespace

// Records text and outcome together. Once the account is released neither is written, and the
// outcome stays what it was.
void pop3lib_store_error(pop3lib_session *session, const char *text, int from_server, int code) {
  if (session->konto == nullptr) return;
  pop3lib_set_error(session->konto, text, from_server, code);
  session->attempt.outcome = outcome_of(code);
}

// The close handler runs inside csock_close; the entry point's guard keeps
// the session until it returns.
void pop3lib_apply(csock *connection, pop3lib_session *session, const pop3lib_verdict &verdict) {
  // The outcome has to be set before csock_close, because the close handler ends the run from
  // inside that call.
  switch (verdict.what) {
    case pop3lib_verdict::kind::go_on: return;
    case pop3lib_verdict::kind::end:
      pop3lib_store_error(session, verdict.text, verdict.from_server ? 1 : 0, verdict.code);
      break;
    // The outcome is already decided, so it is left alone and only the closing remains.
    case pop3lib_verdict::kind::as_stored: break;
    case pop3lib_verdict::kind::restart: session->attempt.outcome = pop3lib_outcome::restart; break;
    case pop3lib_verdict::kind::restart_plain:
      session->attempt.outcome = pop3lib_outcome::restart_plain;
      break;
  }
  // In any other state QUIT is still written unless it went out before, but its answer is not
  // awaited: the close follows at once.
  if (session->state != POP3LIB_STATE_QUIT) pop3lib_write_quit(connection, session);
  csock_close(connection, 0);
}

void pop3lib_end_if_broken(csock *connection, pop3lib_session *session) {
  const int code = session->attempt.broken;
  // After a verdict has closed the connection, session->connection is NULL, so the same connection
  // is not closed a second time here.
  if (code == 0 || session->connection != connection) return;
  // POP3LIB_ERR_CONNECT leaves the outcome at none, which counts as a lost connection. Other codes
  // are stored as the error, unless the attempt was decided already.
  if (code != POP3LIB_ERR_CONNECT && session->attempt.outcome == pop3lib_outcome::none)
    pop3lib_store_error(session, nullptr, 0, code);
  csock_close(connection, 0);
}

void pop3lib_follow(csock *connection, pop3lib_session *session, pop3lib_state next,
                    const char *format, const char *argument, size_t secret_at) {
  // The answered command leaves the queue first; otherwise the count below could not reach 0 and
  // the next command would not be written. If USER and PASS went out together, USER's answer
  // leaves PASS queued, so only the state moves on.
  pop3lib_dequeue(session);
  if (session->attempt.queue_count == 0)
    pop3lib_send_secret(session, connection, secret_at, {next}, format, argument);
  pop3lib_set_state(session, next, false);
}

void pop3lib_attempt_end(pop3lib_attempt_state *attempt) {
  pop3lib_login_end(attempt);
  pop3lib_listing_end(attempt);
}

void pop3lib_set_state(pop3lib_session *session, pop3lib_state state, bool start) {
  const auto old = static_cast<pop3lib_state>(session->state);
  session->state = state;
  // Staying in a state is not traced, except at the start of an attempt.
  if (!start && old == state) return;
  const char *server = session->konto != nullptr ? session->konto->server : "(released)";
  // attempts counts from 0, so the first attempt is traced as 1.
  if (start)
    debug_printf(dh_pop3lib, "%s: attempt %d starts in %s", server,
                 static_cast<int>(session->attempts) + 1, state_name(state));
  else
    debug_printf(dh_pop3lib, "%s: %s->%s", server, state_name(old), state_name(state));
}

void pop3lib_handle_line(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  // A handler or a verdict may close the connection, which runs pop3lib_session_closed on this
  // same session; the guard keeps it usable for the lines below.
  pop3lib_session_guard guard(session);
  const state_row *row = row_of(session->state);
  if (row == nullptr) return;
  pop3lib_answer answer{};
  switch (pop3lib_take_answer(connection, session->attempt, row->shape, &answer)) {
    // Without a complete answer there is nothing to act on, and the broken check is skipped too.
    case pop3lib_taken::nothing: return;
    case pop3lib_taken::dropped: break;
    case pop3lib_taken::answer: {
      if (row->handler == nullptr) break;
      const pop3lib_verdict verdict = row->handler(connection, session, answer);
      if (verdict.what != pop3lib_verdict::kind::go_on) pop3lib_apply(connection, session, verdict);
      break;
    }
  }
  // Handlers need not check their own writes: a command that could not be written or queued leaves
  // its code in broken, and it is acted on here, once the handler has returned.
  pop3lib_end_if_broken(connection, session);
}

void pop3lib_session_closed(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  pop3lib_cancel_hint_timer(session);
  // Both TLS steps need the connection and the attempt's tls flag, so they come before the pointer
  // is cleared and the run ends.
  if (session->konto != nullptr)
    pop3lib_private(session->konto)->tls_resumed =
        session->attempt.tls != 0 && csock_tls_resumed(connection) != 0 ? 1 : 0;
  if (session->tls_resume != 0 && session->konto != nullptr && session->attempt.tls != 0)
    pop3lib_tls_take(session->konto, connection);
  // This also tells pop3lib_end_if_broken, further up the call stack, that the connection is gone.
  session->connection = nullptr;
  // A restart in plain keeps the count of failures; other closes reset it while the account is
  // there.
  if (session->konto != nullptr && session->attempt.outcome != pop3lib_outcome::restart_plain)
    session->konto->dns_failures = 0;
  // Comes last because it acts on the attempt's outcome, which the lines above still read.
  pop3lib_session_end(session);
}

