// The POP3 engine of a run: command writer, the per-line response state
// machine, and the completion of the run when its connection closes.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_internal.h"
#include "tyvcsock.h"

namespace {

constexpr size_t kTokenSize = 1024;
// Run-list actions of the fast conversation, never seen in an account's
// lists: a listed mail whose held record the completion takes over, and
// that record once taken over (counted as held, merged as fetched).
constexpr int32_t kActionReuse = 16;
constexpr int32_t kActionReused = 17;
// A pending deletion listed below the window: in the run list only to get
// its DELE.
constexpr int32_t kActionBelow = 18;
// A delete-list record whose UID the server lists more than once: the UID
// cannot say which message to delete, so none is.
constexpr int32_t kActionAmbiguous = 19;
constexpr char kNoMails[] = "Keine E-Mails vorhanden";

bool positive(const char *line) { return std::strncmp(line, "+OK", 3) == 0; }
bool is_end(const char *line) { return std::strcmp(line, ".") == 0; }

// Steps over the (already tested) prefix and the blanks after it; NULL when
// nothing is left.
const char *pop3lib_skip_prefix(const char *line, const char *prefix) {
  if (line == nullptr || *line == '\0') return nullptr;
  const char *p = line;
  for (size_t n = std::strlen(prefix); n > 0 && *p != '\0'; --n) ++p;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? nullptr : p;
}

enum class Token { ok, no_blank, too_long };

// The long that atoi reads on this platform: leading white space, a sign,
// digits, saturated beyond the range of long. By hand, since listing lines
// are the hot path.
int64_t decimal_long(const char *p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool minus = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  constexpr uint64_t kLimit = uint64_t{INT64_MAX} + 1;  // |LONG_MIN|
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto digit = static_cast<uint64_t>(*p - '0');
    if (value > kLimit || value > (kLimit - digit) / 10)
      value = kLimit + 1;  // saturated; stays so
    else
      value = value * 10 + digit;
  }
  if (value > kLimit) value = minus ? kLimit : kLimit - 1;
  if (value == kLimit && !minus) value = kLimit - 1;
  return static_cast<int64_t>(minus ? 0 - value : value);
}

// The number atoi gives: the long cut to 32 bits.
int decimal(const char *p) {
  return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(decimal_long(p))));
}

// A message size: what does not fit is clamped, so a hostile listing can
// neither show a negative size nor wrap a huge one to a small one.
int32_t size_value(const char *p) {
  const int64_t value = decimal_long(p);
  if (value < 0) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Reads the number token from p up to the first blank; *rest is what follows
// that blank.
Token read_number(const char *p, int *number, const char **rest) {
  const char *blank = std::strchr(p, ' ');
  if (blank == nullptr) return Token::no_blank;
  const size_t length = static_cast<size_t>(blank - p);
  if (length >= kTokenSize) return Token::too_long;
  *number = decimal(p);  // stops at the blank at the latest
  *rest = blank + 1;
  return Token::ok;
}

void set_state(pop3lib_session *session, pop3lib_state state) { session->state = state; }

pop3lib_outcome outcome_of(int code) {
  if (code == 0) return pop3lib_outcome::success;
  return code == POP3LIB_NO_MAILS ? pop3lib_outcome::no_mails : pop3lib_outcome::failed;
}

void store_error(pop3lib_session *session, const char *text, int from_server, int code) {
  if (session->konto == nullptr) return;
  pop3lib_set_error(session->konto, text, from_server, code);
  session->outcome = outcome_of(code);
}

// Ends the run from any state but QUIT. The close handler runs inside
// csock_close; the line handler's guard keeps the session until it returns.
// A pipelined run may have sent its QUIT already; one is enough.
void write_quit(csock *connection, pop3lib_session *session) {
  if (session->quit_sent == 0) csock_printf(connection, "QUIT\r\n");
  session->quit_sent = 1;
}

void quit_and_close(csock *connection, pop3lib_session *session) {
  write_quit(connection, session);
  csock_close(connection, 0);
}

void error_exit(csock *connection, pop3lib_session *session, const char *text, int from_server,
                int code) {
  store_error(session, text, from_server, code);
  quit_and_close(connection, session);
}

bool in_window(const pop3lib_session *session, int number) {
  const pop3lib_konto *konto = session->konto;
  if (konto == nullptr || konto->max_mails == 0) return true;
  // In 64 bits: neither a host's huge max_mails nor a hostile count near
  // INT_MIN may wrap.
  const int64_t window = int64_t{konto->max_mails} + int64_t{session->delete_count};
  if (window >= int64_t{static_cast<uint32_t>(session->stat_count)}) return true;
  return int64_t{number} > int64_t{session->stat_count} - window;
}

void send_quit(csock *connection, pop3lib_session *session) {
  write_quit(connection, session);
  set_state(session, POP3LIB_STATE_QUIT);
}

bool has_command(const pop3lib_email *mail) {
  return mail->action == POP3LIB_ACTION_DELETE || mail->action == POP3LIB_ACTION_TOP ||
         mail->action == POP3LIB_ACTION_RETR;
}

// The first mail from mail on that needs a command (known and reused mails
// need none).
pop3lib_email *commanded(pop3lib_email *mail) {
  while (mail != nullptr && !has_command(mail)) mail = mail->next;
  return mail;
}

pop3lib_state state_for(const pop3lib_email *mail) {
  switch (mail->action) {
    case POP3LIB_ACTION_DELETE: return POP3LIB_STATE_DELE;
    case POP3LIB_ACTION_RETR: return POP3LIB_STATE_RETR;
    default: return POP3LIB_STATE_TOP;
  }
}

// Writes the command of mail into out; returns its length.
int format_command(char *out, size_t size, const pop3lib_session *session,
                   const pop3lib_email *mail) {
  const unsigned long number = mail->number;
  switch (mail->action) {
    case POP3LIB_ACTION_DELETE: return std::snprintf(out, size, "DELE %lu\r\n", number);
    case POP3LIB_ACTION_RETR: return std::snprintf(out, size, "RETR %lu\r\n", number);
    default:
      if (session->with_body == 0) return std::snprintf(out, size, "TOP %lu 0\r\n", number);
      return std::snprintf(out, size, "TOP %lu %lu\r\n", number,
                           static_cast<unsigned long>(session->konto->top_lines));
  }
}

// One command per answer: the cursor's command, or QUIT after the last.
void pop3lib_send_command(csock *connection, pop3lib_session *session) {
  if (connection == nullptr || session == nullptr) return;
  if (session->konto == nullptr) {
    send_quit(connection, session);
    return;
  }
  session->cursor = commanded(session->cursor);
  if (session->cursor == nullptr) {
    send_quit(connection, session);
    return;
  }
  char command[64];
  format_command(command, sizeof command, session, session->cursor);
  csock_printf(connection, "%s", command);
  set_state(session, state_for(session->cursor));
}

// Pipelining keeps at most this many commands ahead of the answers, so the
// output buffer stays small however long the listing.
constexpr int32_t kPipelineDepth = 64;

// Sends the commands that fit into the pipeline in one write, QUIT after
// the last mail's.
void fill_pipeline(csock *connection, pop3lib_session *session) {
  char batch[1024];
  size_t used = 0;
  auto flush = [&] {
    if (used > 0) csock_printf(connection, "%s", batch);
    used = 0;
  };
  while (session->ahead < kPipelineDepth && session->quit_sent == 0) {
    pop3lib_email *next =
        commanded(session->sent != nullptr ? session->sent->next : session->cursor);
    if (sizeof batch - used < 64) flush();
    if (next == nullptr || session->konto == nullptr) {
      used += static_cast<size_t>(std::snprintf(batch + used, sizeof batch - used, "QUIT\r\n"));
      session->quit_sent = 1;
      break;
    }
    used += static_cast<size_t>(format_command(batch + used, sizeof batch - used, session, next));
    session->sent = next;
    ++session->ahead;
  }
  flush();
}

// The answer expected next is for the cursor's mail, or for QUIT.
void expect_cursor(csock *connection, pop3lib_session *session) {
  session->cursor = commanded(session->cursor);
  if (session->cursor == nullptr)
    set_state(session, POP3LIB_STATE_QUIT);
  else
    set_state(session, state_for(session->cursor));
  fill_pipeline(connection, session);
}

void start_commands(csock *connection, pop3lib_session *session) {
  session->cursor = session->mails;
  if (session->pipelining != 0)
    expect_cursor(connection, session);
  else
    pop3lib_send_command(connection, session);
}

// Moves on to the next mail once the current one's answer is complete.
void next_mail(csock *connection, pop3lib_session *session) {
  if (session->cursor != nullptr) session->cursor = session->cursor->next;
  if (session->pipelining == 0) {
    pop3lib_send_command(connection, session);
    return;
  }
  if (session->ahead > 0) --session->ahead;
  expect_cursor(connection, session);
}

// ---- capabilities (fast conversation)

// Whether commands written behind PASS reach the server: a server whose
// login process hands the connection to another process after PASS may drop
// what it had read beyond PASS, though it announces PIPELINING.
enum class Ahead : int32_t { unknown, works, lost };

// What each account's server announced, asked once per account and port.
// Before and after STLS a server may announce different capabilities, so
// each connection kind has its own entry.
struct Capa {
  Capa *next;
  const pop3lib_konto *konto;
  uint16_t port;
  int32_t tls;
  uint32_t flags;  // POP3LIB_CAPA_*
  Ahead ahead;
};
Capa *capas = nullptr;

Capa *capa_find(const pop3lib_session *session) {
  for (Capa *c = capas; c != nullptr; c = c->next)
    if (c->konto == session->konto && c->port == session->konto->connect_port &&
        c->tls == session->tls)
      return c;
  return nullptr;
}

// Remembered as soon as CAPA is asked: a server that never answers it is
// not asked again, and its conversation goes on without capabilities.
void capa_remember(const pop3lib_session *session, uint32_t flags) {
  Capa *c = capa_find(session);
  if (c == nullptr) {
    c = static_cast<Capa *>(SLAB_CALLOC(1, sizeof(Capa)));
    if (c == nullptr) return;
    c->konto = session->konto;
    c->port = session->konto->connect_port;
    c->tls = session->tls;
    c->next = capas;
    capas = c;
  }
  c->flags = flags;
}

// First word of a CAPA line, case ignored.
uint32_t capa_flag(const char *line) {
  static constexpr struct {
    const char *name;
    uint32_t flag;
  } kNames[] = {{"PIPELINING", POP3LIB_CAPA_PIPELINING},
                {"STLS", POP3LIB_CAPA_STLS},
                {"UTF8", POP3LIB_CAPA_UTF8}};
  const size_t length = std::strcspn(line, " \t");
  for (const auto &n : kNames)
    if (length == std::strlen(n.name) && strncasecmp(line, n.name, length) == 0) return n.flag;
  return 0;
}

// ---- login

Ahead known_ahead(const pop3lib_session *session) {
  const Capa *c = capa_find(session);
  return c != nullptr ? c->ahead : Ahead::unknown;
}

void learn_ahead(const pop3lib_session *session, Ahead ahead) {
  if (session->konto == nullptr) return;
  if (Capa *c = capa_find(session)) c->ahead = ahead;
}

// With pipelining, USER and PASS go in one write. The listing joins them
// only where an earlier run showed that the server keeps what follows PASS;
// until that is known, a NOOP behind PASS asks, and the listing waits for
// PASS's answer.
void send_login(csock *connection, pop3lib_session *session) {
  const pop3lib_konto *konto = session->konto;
  if (session->pipelining == 0) {
    csock_printf(connection, "USER %s\r\n", konto->user);
    set_state(session, POP3LIB_STATE_USER);
    return;
  }
  switch (known_ahead(session)) {
    case Ahead::works:
      csock_printf(connection, "USER %s\r\nPASS %s\r\nSTAT\r\nLIST\r\nUIDL\r\n", konto->user,
                   konto->password);
      session->listing_sent = 1;
      session->confirm_ahead = 1;
      break;
    case Ahead::unknown:
      csock_printf(connection, "USER %s\r\nPASS %s\r\nNOOP\r\n", konto->user, konto->password);
      session->probe = 1;
      break;
    case Ahead::lost:
      csock_printf(connection, "USER %s\r\nPASS %s\r\n", konto->user, konto->password);
      break;
  }
  session->login_sent = 1;
  set_state(session, POP3LIB_STATE_USER);
}

void store_not_secured(pop3lib_session *session, int code) {
  char text[kPop3libHostTextKept + 1];
  std::snprintf(text, sizeof text, "Keine verschl\xfcsselte Verbindung zu \"%s\"",
                session->konto->server);
  store_error(session, text, 0, code);
}

void fail_no_tls(csock *connection, pop3lib_session *session, int code = POP3LIB_ERR_NO_TLS) {
  store_not_secured(session, code);
  quit_and_close(connection, session);
}

void on_upgraded(csock *connection, int problem, void *context);

// What comes between the greeting (or a finished upgrade) and the login:
// the capabilities when the fast conversation or a TLS policy wants them,
// STLS, UTF8. Each step that needs an answer returns and comes back here.
void prepare_login(csock *connection, pop3lib_session *session) {
  const bool policy = session->tls_policy != POP3LIB_TLS_AS_SPECIFIED;
  if ((session->fast != 0 || policy) && session->capa_known == 0) {
    // What decides the upgrade is asked on every plain connection: one answer
    // without STLS (a stripped one, say) must not keep later runs in clear.
    const Capa *known = policy && session->tls == 0 ? nullptr : capa_find(session);
    if (known == nullptr) {
      capa_remember(session, 0);
      csock_printf(connection, "CAPA\r\n");
      set_state(session, POP3LIB_STATE_CAPA);
      return;
    }
    session->capa = known->flags;
    session->capa_known = 1;
  }
  if (policy && session->tls == 0) {
    if ((session->capa & POP3LIB_CAPA_STLS) != 0 && csock_ssl_available() != 0) {
      csock_printf(connection, "STLS\r\n");
      set_state(session, POP3LIB_STATE_STLS);
      return;
    }
    if (session->stls_only != 0) {
      fail_no_tls(connection, session, POP3LIB_ERR_SSL_FAILED);
      return;
    }
    if (session->tls_policy == POP3LIB_TLS_REQUIRED) {
      fail_no_tls(connection, session);
      return;
    }
  }
  // UTF8 is valid only before the login; raw UTF-8 headers are read anyway.
  if (policy && (session->capa & POP3LIB_CAPA_UTF8) != 0 && session->utf8_sent == 0) {
    session->utf8_sent = 1;
    csock_printf(connection, "UTF8\r\n");
    set_state(session, POP3LIB_STATE_UTF8);
    return;
  }
  session->pipelining =
      session->fast != 0 && (session->capa & POP3LIB_CAPA_PIPELINING) != 0 ? 1 : 0;
  send_login(connection, session);
}

void on_greeting(csock *connection, pop3lib_session *session, const char *line) {
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr || !positive(line)) {
    store_error(session, line, 1, POP3LIB_ERR_GREETING);
    if (konto != nullptr &&
        pop3lib_ssl_transition(konto, pop3lib_ssl_event::greeting_refused, session))
      session->outcome = pop3lib_outcome::restart_plain;
    quit_and_close(connection, session);
    return;
  }
  pop3lib_ssl_transition(konto, pop3lib_ssl_event::greeting_answered, session);
  prepare_login(connection, session);
}

// A refused CAPA only means: no capabilities to use.
void on_capa(csock *connection, pop3lib_session *session, const char *line) {
  if (session->konto == nullptr) {
    quit_and_close(connection, session);
    return;
  }
  session->capa = 0;
  if (!positive(line)) {
    session->capa_known = 1;
    prepare_login(connection, session);
    return;
  }
  set_state(session, POP3LIB_STATE_CAPA_LINES);
}

void on_capa_line(csock *connection, pop3lib_session *session, const char *line) {
  if (!is_end(line)) {
    session->capa |= capa_flag(line);
    return;
  }
  if (session->konto == nullptr) {
    quit_and_close(connection, session);
    return;
  }
  capa_remember(session, session->capa);
  session->capa_known = 1;
  prepare_login(connection, session);
}

// A refused STLS is a failed upgrade: no plain login follows it.
void on_stls(csock *connection, pop3lib_session *session, const char *line) {
  if (session->konto == nullptr || !positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_NO_TLS);
    return;
  }
  set_state(session, POP3LIB_STATE_UPGRADE);
  if (csock_starttls(connection, pop3lib_connect_host(session->konto), on_upgraded, session) < 0)
    fail_no_tls(connection, session);
}

void on_utf8(csock *connection, pop3lib_session *session, const char *) {
  if (session->konto == nullptr) {
    quit_and_close(connection, session);
    return;
  }
  prepare_login(connection, session);  // refused or not: the login follows
}

// After STLS the capabilities are asked again: those announced in plain
// text may have been forged, and servers change them after the upgrade.
void on_upgraded(csock *connection, int problem, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  pop3lib_attempt_reported(session->konto);
  if (problem != CSOCK_TLS_UP) {
    // The layer closes the connection after this; the close ends the run.
    // Its attempt record tells which check failed.
    if (session->konto != nullptr) store_not_secured(session, POP3LIB_ERR_STLS_FAILED);
    return;
  }
  if (session->konto == nullptr) {
    quit_and_close(connection, session);
    return;
  }
  session->tls = 1;
  session->capa = 0;
  session->capa_known = 0;
  prepare_login(connection, session);
}

void on_user(csock *connection, pop3lib_session *session, const char *line) {
  if (session->konto == nullptr || !positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_USER);
    return;
  }
  if (session->login_sent == 0) csock_printf(connection, "PASS %s\r\n", session->konto->password);
  set_state(session, POP3LIB_STATE_PASS);
}

void on_pass(csock *connection, pop3lib_session *session, const char *line) {
  if (!positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_PASS);
    return;
  }
  if (session->confirm_ahead != 0) {
    // Until STAT's answer comes, the listing may have been lost; a run that
    // ends here leaves the next one to ask again.
    learn_ahead(session, Ahead::unknown);
  } else if (session->pipelining != 0) {
    csock_printf(connection, "STAT\r\nLIST\r\nUIDL\r\n");
    session->listing_sent = 1;
  } else {
    csock_printf(connection, "STAT\r\n");
  }
  set_state(session, POP3LIB_STATE_STAT);
}

// ---- listing

// NOOP's answer is "+OK" with no number after it; a STAT answer starts with
// its count.
bool answers_noop(const char *line) {
  if (!positive(line)) return false;
  const char *p = pop3lib_skip_prefix(line, "+OK");
  return p == nullptr || *p < '0' || *p > '9';
}

// The first answer after PASS's is NOOP's when the server kept what followed
// PASS, else STAT's.
bool took_probe(pop3lib_session *session, const char *line) {
  if (session->probe == 0) return false;
  session->probe = 0;
  const bool kept = answers_noop(line);
  learn_ahead(session, kept ? Ahead::works : Ahead::lost);
  return kept;
}

void on_stat(csock *connection, pop3lib_session *session, const char *line) {
  if (took_probe(session, line)) return;
  if (session->confirm_ahead != 0) {
    session->confirm_ahead = 0;
    learn_ahead(session, Ahead::works);
  }
  const char *p = positive(line) ? pop3lib_skip_prefix(line, "+OK") : nullptr;
  if (p == nullptr) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_STAT);
    return;
  }
  int count = 0;
  const char *rest = nullptr;
  if (read_number(p, &count, &rest) != Token::ok) {
    // Without a size the answer is dropped and the run's time limits end it;
    // with LIST and UIDL written already, their answers follow, and would be
    // read as this one's.
    if (session->listing_sent != 0) error_exit(connection, session, line, 1, POP3LIB_ERR_STAT);
    return;
  }
  session->stat_count = count;
  session->stat_size = decimal(rest);
  if (count == 0) {
    error_exit(connection, session, kNoMails, 1, POP3LIB_NO_MAILS);
    return;
  }
  if (session->listing_sent == 0) csock_printf(connection, "LIST\r\n");
  set_state(session, POP3LIB_STATE_LIST);
}

void on_list(csock *connection, pop3lib_session *session, const char *line) {
  if (!positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_LIST);
    return;
  }
  set_state(session, POP3LIB_STATE_LIST_LINES);
}

pop3lib_email *append_mail(pop3lib_session *session) {
  auto *mail = static_cast<pop3lib_email *>(SLAB_CALLOC(1, sizeof(pop3lib_email)));
  if (mail == nullptr) return nullptr;
  pop3lib_email **tail = &session->mails;
  pop3lib_email *last = nullptr;
  while (*tail != nullptr) {
    last = *tail;
    tail = &last->next;
  }
  mail->prev = last;
  *tail = mail;
  return mail;
}

bool has_number(const pop3lib_email *list, uint32_t number) {
  for (; list != nullptr; list = list->next)
    if (list->number == number) return true;
  return false;
}

void on_list_line(csock *connection, pop3lib_session *session, const char *line) {
  if (*line == '\0' || is_end(line)) {
    if (session->listing_sent == 0) csock_printf(connection, "UIDL\r\n");
    set_state(session, POP3LIB_STATE_UIDL);
    return;
  }
  const char *p = pop3lib_skip_prefix(line, "");
  if (p == nullptr) return;
  int number = 0;
  const char *rest = nullptr;
  const Token token = read_number(p, &number, &rest);
  if (token == Token::no_blank) {
    error_exit(connection, session, line, 0, POP3LIB_ERR_LIST);
    return;
  }
  if (token == Token::too_long || !in_window(session, number)) return;
  // A message listed twice is still one message.
  if (has_number(session->mails, static_cast<uint32_t>(number))) return;
  pop3lib_email *mail = append_mail(session);
  if (mail == nullptr) return;
  mail->mark = UIDS_MARK_NONE;
  mail->number = static_cast<uint32_t>(number);
  mail->size = size_value(rest);
  mail->header = mailhdr_alloc();
  if (mail->header == nullptr) error_exit(connection, session, nullptr, 0, POP3LIB_ERR_NOMEM);
}

void on_uidl(csock *connection, pop3lib_session *session, const char *line) {
  if (!positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_UIDL);
    return;
  }
  set_state(session, POP3LIB_STATE_UIDL_LINES);
}

void select_mails(csock *connection, pop3lib_session *session);

bool same_uid_text(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool set_aside_uid(const pop3lib_konto *konto, const char *uid) {
  for (const pop3lib_email *m = konto->delete_list; m != nullptr; m = m->next)
    if (same_uid_text(m->uid, uid)) return true;
  return false;
}

// A requested deletion that the server lists below the window joins the run
// list in listing order, so that it gets its DELE with the others.
bool take_below(pop3lib_session *session, int number, const char *uid) {
  auto *mail = static_cast<pop3lib_email *>(SLAB_CALLOC(1, sizeof(pop3lib_email)));
  if (mail == nullptr) return false;
  mail->uid = SLAB_STRDUP(uid);
  if (mail->uid == nullptr) {
    SLAB_FREE(mail);
    return false;
  }
  mail->number = static_cast<uint32_t>(number);
  mail->action = kActionBelow;
  pop3lib_email **at = &session->mails;
  pop3lib_email *before = nullptr;
  while (*at != nullptr && (*at)->number < mail->number) {
    before = *at;
    at = &before->next;
  }
  mail->prev = before;
  mail->next = *at;
  if (*at != nullptr) (*at)->prev = mail;
  *at = mail;
  return true;
}

void on_uidl_line(csock *connection, pop3lib_session *session, const char *line) {
  if (*line == '\0' || is_end(line)) {
    select_mails(connection, session);
    return;
  }
  const char *p = pop3lib_skip_prefix(line, "");
  if (p == nullptr) return;
  int number = 0;
  const char *uid = nullptr;
  const Token token = read_number(p, &number, &uid);
  if (token == Token::no_blank) {
    error_exit(connection, session, kNoMails, 0, POP3LIB_NO_MAILS);
    return;
  }
  if (token == Token::ok && session->konto != nullptr && !in_window(session, number)) {
    if (same_uid_text(session->konto->oldest_uid, uid)) session->oldest_outside = 1;
    if (set_aside_uid(session->konto, uid) && !take_below(session, number, uid)) {
      error_exit(connection, session, nullptr, 0, POP3LIB_ERR_NOMEM);
      return;
    }
  }
  if (token == Token::too_long || !in_window(session, number)) return;
  pop3lib_email *mail = session->mails;
  while (mail != nullptr && mail->number != static_cast<uint32_t>(number)) mail = mail->next;
  if (mail == nullptr) {
    error_exit(connection, session, nullptr, 1, POP3LIB_ERR_UIDL_NUMBER);
    return;
  }
  char *copy = SLAB_STRDUP(uid);
  if (copy == nullptr) {
    // A mail without its UID would be fetched as a new one on every run.
    error_exit(connection, session, nullptr, 0, POP3LIB_ERR_NOMEM);
    return;
  }
  SLAB_FREE(mail->uid);
  mail->uid = copy;
}

// ---- selection

bool same_uid(const pop3lib_email *a, const char *uid) { return same_uid_text(a->uid, uid); }

bool listed_uid(const pop3lib_email *list, const char *uid) {
  for (const pop3lib_email *m = list; m != nullptr; m = m->next)
    if (same_uid(m, uid)) return true;
  return false;
}

// The one mail of list with the UID; NULL when none has it or several do.
pop3lib_email *only_with_uid(pop3lib_email *list, const char *uid) {
  pop3lib_email *found = nullptr;
  for (pop3lib_email *m = list; m != nullptr; m = m->next) {
    if (!same_uid(m, uid)) continue;
    if (found != nullptr) return nullptr;
    found = m;
  }
  return found;
}

// A held mail whose header is complete (and whose body is there, when the
// run wants bodies) need not be fetched again: a POP3 message never changes
// while its UID stands. A server that gave the UID to another message shows
// it in the size; a UID listed or held twice names no one message.
pop3lib_email *reusable(pop3lib_konto *konto, pop3lib_session *session,
                        const pop3lib_email *listed) {
  if (listed->uid == nullptr || only_with_uid(session->mails, listed->uid) != listed)
    return nullptr;
  pop3lib_email *held = only_with_uid(konto->emails, listed->uid);
  if (held == nullptr || held->size != listed->size) return nullptr;
  if (held->header == nullptr || held->header_done == 0) return nullptr;
  if (session->with_body != 0 && held->body == nullptr) return nullptr;
  return held;
}

unsigned listed_times(const pop3lib_email *list, const char *uid) {
  unsigned n = 0;
  for (const pop3lib_email *m = list; m != nullptr; m = m->next)
    if (same_uid(m, uid)) ++n;
  return n;
}

// Marks what the account asked to delete before the selection; mails set
// aside later were never sent DELE and wait for the next run. A UID the
// server lists more than once names no single message: it is not deleted.
void mark_requested_deletions(pop3lib_konto *konto, const pop3lib_email *run) {
  for (pop3lib_email *m = konto->delete_list; m != nullptr; m = m->next) {
    const unsigned times = m->uid != nullptr ? listed_times(run, m->uid) : 0;
    m->action = times > 1 ? kActionAmbiguous : POP3LIB_ACTION_DELETE;
    if (times > 1)
      debug_printf(dh_pop3lib, "%s: UID listed %u times, not deleted", konto->server, times);
  }
}

// The account asked to delete uid, and the UID names one message.
bool to_delete(const pop3lib_konto *konto, const char *uid) {
  for (const pop3lib_email *m = konto->delete_list; m != nullptr; m = m->next)
    if (m->action == POP3LIB_ACTION_DELETE && same_uid(m, uid)) return true;
  return false;
}

void select_mails(csock *connection, pop3lib_session *session) {
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr) {
    start_commands(connection, session);
    return;
  }
  mark_requested_deletions(konto, session->mails);
  const bool cut = konto->oldest_uid != nullptr && listed_uid(session->mails, konto->oldest_uid);
  bool passed = false;
  for (pop3lib_email *mail = session->mails, *following = nullptr; mail != nullptr;
       mail = following) {
    following = mail->next;
    // The oldest kept mail ends the cut even when it is being deleted:
    // the mails after it are newer and stay.
    if (cut && !passed) passed = same_uid(mail, konto->oldest_uid);
    if (mail->uid != nullptr && to_delete(konto, mail->uid)) {
      mail->action = POP3LIB_ACTION_DELETE;
      continue;
    }
    if (mail->action == kActionBelow) {
      pop3lib_free_email(&session->mails, mail);
      continue;
    }
    const bool keep = (!cut || passed) &&
                      (mail->uid == nullptr || uids_is_invisible(konto, mail->uid) == 0);
    if (!keep)
      pop3lib_free_email(&session->mails, mail);
    else if (session->fast != 0 && reusable(konto, session, mail) != nullptr)
      mail->action = kActionReuse;
    else
      mail->action = POP3LIB_ACTION_TOP;
  }
  start_commands(connection, session);
}

// ---- headers, bodies, deletion, quit

void on_top(csock *connection, pop3lib_session *session, const char *line) {
  if (!positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_TOP);
    return;
  }
  set_state(session, POP3LIB_STATE_HEADER);
}

void header_ended(csock *connection, pop3lib_session *session, pop3lib_email *mail) {
  mail->header_done = 1;
  mailhdr_mimedecode(mail->header);
  mailhdr_compute_date(mail->header);
  if (session->with_body == 0) return;
  SLAB_FREE(mail->body);
  mail->body_truncated = 0;
  mail->body_len = 0;
  mail->body = static_cast<char *>(SLAB_CALLOC(POP3LIB_BODY_SIZE + 1, 1));
  mail->body_end = mail->body;
  if (mail->body == nullptr) {
    error_exit(connection, session, nullptr, 0, POP3LIB_ERR_NOMEM);
    return;
  }
  set_state(session, POP3LIB_STATE_BODY);
}

void on_header_line(csock *connection, pop3lib_session *session, const char *line) {
  pop3lib_email *mail = session->cursor;
  if (is_end(line)) {
    next_mail(connection, session);
    return;
  }
  if (mail == nullptr || mail->header == nullptr) return;
  if (*line == '\0') {
    header_ended(connection, session, mail);
    return;
  }
  if (mail->header_done == 0) mailhdr_parseline(mail->header, line);
}

// Stores length bytes plus the line end when they fit whole; from the first
// text that does not fit on, nothing more is stored.
void store_body(pop3lib_email *mail, const char *text, size_t length, bool line_end) {
  const size_t stored = static_cast<size_t>(mail->body_end - mail->body);
  const size_t needed = length + (line_end ? 2 : 0);
  const bool fits = line_end ? stored + needed <= POP3LIB_BODY_SIZE
                             : stored + needed < POP3LIB_BODY_SIZE;
  if (!fits) {
    mail->body_truncated = 1;
    mail->body_end = mail->body + POP3LIB_BODY_SIZE;
    return;
  }
  std::memcpy(mail->body_end, text, length);
  if (line_end) std::memcpy(mail->body_end + length, "\r\n", 2);
  mail->body_end += needed;
  mail->body_len += static_cast<uint32_t>(needed);
}

void on_body_line(csock *connection, pop3lib_session *session, const char *line) {
  pop3lib_email *mail = session->cursor;
  if (is_end(line)) {
    if (mail != nullptr) mime_decode_body(mail, 1);
    next_mail(connection, session);
    return;
  }
  if (mail == nullptr || mail->body == nullptr) return;
  if (*line == '.') ++line;
  store_body(mail, line, std::strlen(line), true);
}

// A piece of an over-long body line is text; a dot that stuffs the line's
// start is dropped as for a whole line.
void on_body_piece(pop3lib_session *session, const char *piece, size_t length) {
  pop3lib_email *mail = session->cursor;
  if (mail == nullptr || mail->body == nullptr) return;
  if (session->in_long_line == 0 && length > 0 && *piece == '.') {
    ++piece;
    --length;
  }
  store_body(mail, piece, length, false);
}

void on_dele(csock *connection, pop3lib_session *session, const char *line) {
  if (!positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_DELE);
    return;
  }
  next_mail(connection, session);
}

// With commands written ahead, a line already waiting behind QUIT's answer
// means the server gave more answers than it was sent commands, so some
// were read as another command's: nothing of the run may be kept.
void on_quit(csock *connection, pop3lib_session *session, const char *line) {
  char *more = nullptr;
  if (!positive(line))
    store_error(session, line, 1, POP3LIB_ERR_QUIT);
  else if (session->pipelining != 0 && csock_getline(connection, &more) > 0 && more != nullptr)
    store_error(session, more, 1, POP3LIB_ERR_QUIT);
  else
    store_error(session, nullptr, 0, 0);
  csock_close(connection, 0);
}

void dispatch(csock *connection, pop3lib_session *session, const char *line) {
  switch (static_cast<pop3lib_state>(session->state)) {
    case POP3LIB_STATE_GREETING: on_greeting(connection, session, line); break;
    case POP3LIB_STATE_CAPA: on_capa(connection, session, line); break;
    case POP3LIB_STATE_CAPA_LINES: on_capa_line(connection, session, line); break;
    case POP3LIB_STATE_STLS: on_stls(connection, session, line); break;
    case POP3LIB_STATE_UPGRADE: break;  // the layer delivers nothing meanwhile
    case POP3LIB_STATE_UTF8: on_utf8(connection, session, line); break;
    case POP3LIB_STATE_USER: on_user(connection, session, line); break;
    case POP3LIB_STATE_PASS: on_pass(connection, session, line); break;
    case POP3LIB_STATE_STAT: on_stat(connection, session, line); break;
    case POP3LIB_STATE_LIST: on_list(connection, session, line); break;
    case POP3LIB_STATE_LIST_LINES: on_list_line(connection, session, line); break;
    case POP3LIB_STATE_UIDL: on_uidl(connection, session, line); break;
    case POP3LIB_STATE_UIDL_LINES: on_uidl_line(connection, session, line); break;
    case POP3LIB_STATE_TOP: on_top(connection, session, line); break;
    case POP3LIB_STATE_HEADER: on_header_line(connection, session, line); break;
    case POP3LIB_STATE_BODY: on_body_line(connection, session, line); break;
    case POP3LIB_STATE_RETR: break;  // no part of the library asks for RETR
    case POP3LIB_STATE_DELE: on_dele(connection, session, line); break;
    case POP3LIB_STATE_QUIT: on_quit(connection, session, line); break;
  }
}

// An over-long line arrives as 1024-byte pieces and then its rest as a line.
// In a body all of it is text. Elsewhere the first piece stands for the line
// and everything after it is dropped: a rest taken as a line of its own would
// let a sender forge a header line or a listing line.
void on_piece(csock *connection, pop3lib_session *session, const char *piece, size_t length) {
  if (session->state == POP3LIB_STATE_BODY) {
    on_body_piece(session, piece, length);
    session->in_long_line = 1;
    return;
  }
  if (session->in_long_line != 0) return;
  session->in_long_line = 1;
  dispatch(connection, session, piece);
}

void on_rest(pop3lib_session *session, const char *rest, size_t length) {
  session->in_long_line = 0;
  if (session->state != POP3LIB_STATE_BODY) return;
  pop3lib_email *mail = session->cursor;
  // Never the end marker: that is a line of its own.
  if (mail != nullptr && mail->body != nullptr) store_body(mail, rest, length, true);
}

// ---- completion

bool listed_or_set_aside(const pop3lib_konto *konto, const char *uid) {
  return listed_uid(konto->emails, uid) || listed_uid(konto->delete_list, uid);
}

// Mails dated before the oldest kept mail fell out of the window. When the
// server still lists that mail, inside the window or below it, the listing
// order has left out what is older already, and dates out of listing order
// must not drop mails inside the window. A mail without a date is never too
// old.
void drop_too_old(pop3lib_session *session, const pop3lib_konto *konto) {
  const uint32_t oldest_date = konto->oldest_date;
  if (oldest_date == 0) return;
  if (session->oldest_outside != 0) return;  // still on the server, below the window
  if (konto->oldest_uid != nullptr && listed_uid(session->mails, konto->oldest_uid)) return;
  for (pop3lib_email *m = session->mails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    const uint32_t date = pop3lib_email_date(m);
    if (m->header != nullptr && date != 0 && date < oldest_date)
      pop3lib_free_email(&session->mails, m);
  }
}

bool kept(const pop3lib_email *mail) { return mail->action != POP3LIB_ACTION_DELETE; }

// The run's oldest mail: the first in listing order that it keeps.
pop3lib_email *first_kept(pop3lib_email *list) {
  while (list != nullptr && !kept(list)) list = list->next;
  return list;
}

// The store forgets the account's mails older than the run's oldest one:
// they have fallen out of the listing window. A mail still listed has not,
// whatever its date says.
void forget_fallen_out(pop3lib_konto *konto, const pop3lib_session *session,
                       const pop3lib_email *first) {
  const uint32_t date = pop3lib_email_date(first);
  if (first->header == nullptr || date == 0) return;
  int changed = 0;
  for (pop3lib_email *m = konto->emails; m != nullptr; m = m->next)
    if (m->header != nullptr && pop3lib_email_date(m) < date && m->uid != nullptr &&
        !listed_uid(session->mails, m->uid))
      changed |= uids_remove(konto, m->uid) != 0 ? 1 : 0;
  if (changed != 0) uids_save(0);
}

// The run's newest mail is the latest dated one, the later in the listing on
// a tie: mail is not dated in listing order. A mail dated ahead of the clock
// (by more than the store's tolerance) would mask every later mail until its
// date has passed, so it never becomes the newest. NULL when all are.
pop3lib_email *newest_of_run(pop3lib_email *list) {
  constexpr time_t kEpoch = MAILHDR_EPOCH;
  const time_t now = uids_now();
  const int64_t limit = now >= kEpoch ? int64_t{now - kEpoch} + kPop3libFutureDateSlack : INT64_MAX;
  pop3lib_email *newest = nullptr;
  for (pop3lib_email *m = list; m != nullptr; m = m->next) {
    if (!kept(m)) continue;
    const uint32_t date = pop3lib_email_date(m);
    if (int64_t{date} > limit) continue;
    if (newest == nullptr || date >= pop3lib_email_date(newest)) newest = m;
  }
  return newest;
}

bool fetched(const pop3lib_email *mail) {
  return mail->action == POP3LIB_ACTION_TOP || mail->action == POP3LIB_ACTION_RETR ||
         mail->action == kActionReused;
}

void unlink_mail(pop3lib_email **list, pop3lib_email *mail) {
  if (mail->prev != nullptr) mail->prev->next = mail->next;
  if (mail->next != nullptr) mail->next->prev = mail->prev;
  if (*list == mail) *list = mail->next;
}

// A record made with the header only, as a run without bodies makes it.
void drop_body(pop3lib_email *mail) {
  SLAB_FREE(mail->body);
  mail->body = nullptr;
  mail->body_len = 0;
  mail->body_end = nullptr;
  mail->body_truncated = 0;
}

// The fast conversation's reused mails: the held record takes the listed
// one's place in the run list, with the new listing's number and size. A
// held record gone meanwhile (hidden or set aside by the host) leaves its
// mail out of this run; the next run fetches it.
void adopt_reused(pop3lib_session *session, pop3lib_konto *konto) {
  for (pop3lib_email *m = session->mails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (m->action != kActionReuse) continue;
    pop3lib_email *held = reusable(konto, session, m);
    if (held == nullptr) {
      pop3lib_free_email(&session->mails, m);
      continue;
    }
    unlink_mail(&konto->emails, held);
    held->number = m->number;
    held->size = m->size;
    held->action = kActionReused;
    if (session->with_body == 0) drop_body(held);
    held->prev = m->prev;
    held->next = m->next;
    if (m->prev != nullptr) m->prev->next = held;
    if (m->next != nullptr) m->next->prev = held;
    if (session->mails == m) session->mails = held;
    m->prev = m->next = nullptr;
    pop3lib_email *alone = m;
    pop3lib_free_email(&alone, m);
  }
}

// Oldest date among the mails the account held before the run (those
// still in its list and those the run took over); 0 when none is dated.
uint32_t oldest_held(const pop3lib_konto *konto, const pop3lib_email *run) {
  uint32_t oldest = 0;
  auto take = [&](const pop3lib_email *m) {
    const uint32_t date = pop3lib_email_date(m);
    if (date != 0 && (oldest == 0 || date < oldest)) oldest = date;
  };
  for (const pop3lib_email *m = konto->emails; m != nullptr; m = m->next) take(m);
  for (const pop3lib_email *m = run; m != nullptr; m = m->next)
    if (m->action == kActionReused) take(m);
  return oldest;
}

bool any_reused(const pop3lib_email *run) {
  for (; run != nullptr; run = run->next)
    if (run->action == kActionReused) return true;
  return false;
}

bool known_uid(const pop3lib_konto *konto, const char *uid) {
  return listed_or_set_aside(konto, uid) || pop3lib_seen_uid(konto, uid);
}

// Whether the listing goes on below the window.
bool listed_below(const pop3lib_session *session, const pop3lib_konto *konto) {
  if (konto->max_mails == 0) return false;
  const int64_t window = int64_t{konto->max_mails} + int64_t{session->delete_count};
  return window < int64_t{session->stat_count};
}

// A fetched mail is new when the account did not know its UID (held, set
// aside, or seen by the host before) and it did not merely slide into the
// window from below. Only a mail listed before every known one, with more
// listed below the window, can have slid up; it counts when its date is no
// earlier than the oldest known mail's. Without anything known (the first
// run since start) only the dates can tell: newer than the newest known mail.
uint32_t count_new(const pop3lib_session *session, const pop3lib_konto *konto,
                   uint32_t old_newest, uint32_t old_oldest) {
  uint32_t count = 0;
  if (konto->emails == nullptr && !any_reused(session->mails) && !pop3lib_has_seen(konto)) {
    if (session->newest_changed == 0) return 0;
    for (const pop3lib_email *m = session->mails; m != nullptr; m = m->next) {
      if (!fetched(m) || m->header == nullptr || pop3lib_email_date(m) <= old_newest) continue;
      pop3lib_new_mail_counted(konto, m);
      ++count;
    }
    return count;
  }
  uint32_t floor = oldest_held(konto, session->mails);
  if (floor == 0) floor = old_oldest;
  const bool below = listed_below(session, konto);
  bool after_known = false;
  for (const pop3lib_email *m = session->mails; m != nullptr; m = m->next) {
    if (m->action == kActionReused || (m->uid != nullptr && known_uid(konto, m->uid))) {
      after_known = true;
      continue;
    }
    if (!fetched(m) || m->header == nullptr || m->uid == nullptr) continue;
    const uint32_t date = pop3lib_email_date(m);
    if (!after_known && below && date != 0 && date < floor) continue;
    pop3lib_new_mail_counted(konto, m);
    ++count;
  }
  return count;
}

void append_to(pop3lib_email **list, pop3lib_email *mail) {
  pop3lib_email *last = nullptr;
  for (pop3lib_email *m = *list; m != nullptr; m = m->next) last = m;
  mail->prev = last;
  mail->next = nullptr;
  if (last == nullptr)
    *list = mail;
  else
    last->next = mail;
}

void merge_fetched(pop3lib_session *session, pop3lib_konto *konto) {
  for (pop3lib_email *m = session->mails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (!fetched(m)) continue;
    unlink_mail(&session->mails, m);
    if (m->action == kActionReused) m->action = POP3LIB_ACTION_TOP;
    append_to(&konto->emails, m);
  }
}

// A held mail stays while the run still lists it and keeps it; one the
// run deleted is gone.
void drop_known(pop3lib_session *session, pop3lib_konto *konto) {
  for (pop3lib_email *m = konto->emails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (m->action != POP3LIB_ACTION_KNOWN) continue;
    bool listed = false;
    for (const pop3lib_email *r = session->mails; r != nullptr && !listed; r = r->next)
      listed = kept(r) && same_uid(r, m->uid);
    if (!listed) pop3lib_free_email(&konto->emails, m);
  }
}

// A mail set aside while the run fetched it waits in delete_list for the
// next run's DELE; its fresh copy must not bring it back to emails.
void drop_awaiting_deletion(pop3lib_session *session, const pop3lib_konto *konto) {
  if (konto->delete_list == nullptr) return;
  for (pop3lib_email *m = session->mails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (!fetched(m) || m->uid == nullptr) continue;
    for (const pop3lib_email *d = konto->delete_list; d != nullptr; d = d->next)
      if (d->action != kActionAmbiguous && same_uid(d, m->uid)) {
        pop3lib_free_email(&session->mails, m);
        break;
      }
  }
}

// The store forgets the mails deleted on the server; mails set aside after
// the selection stay for the next run. A UID listed more than once was not
// deleted: its mails stay on the server and in the store, and are shown.
void forget_deleted(pop3lib_konto *konto) {
  int changed = 0;
  for (pop3lib_email *m = konto->delete_list, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (m->action == kActionAmbiguous) {
      pop3lib_free_email(&konto->delete_list, m);
      continue;
    }
    if (m->action != POP3LIB_ACTION_DELETE) continue;
    changed |= uids_mark_as(konto, m, UIDS_MARK_NONE) != 0 ? 1 : 0;
    pop3lib_free_email(&konto->delete_list, m);
  }
  changed |= uids_set_accounts_timestamp(konto) != 0 ? 1 : 0;
  if (changed != 0) uids_save(0);
}

}  // namespace

void pop3lib_capa_forget(const pop3lib_konto *konto) { pop3lib_forget_entries(&capas, konto); }

void pop3lib_complete_success(pop3lib_session *session, pop3lib_konto *konto) {
  const uint32_t old_number = konto->number;
  const uint32_t old_newest = konto->newest_date;
  const uint32_t old_oldest = konto->oldest_date;
  pop3lib_new_mails_reset(konto);
  adopt_reused(session, konto);
  drop_awaiting_deletion(session, konto);
  drop_too_old(session, konto);
  if (pop3lib_email *first = first_kept(session->mails); first != nullptr) {
    forget_fallen_out(konto, session, first);
    pop3lib_email *newest = newest_of_run(session->mails);
    int changed = 0;
    if (newest != nullptr)
      session->newest_changed = uids_newest_and_oldest_uid(konto, newest, first, &changed);
  }
  const uint32_t fresh = count_new(session, konto, old_newest, old_oldest);
  merge_fetched(session, konto);
  drop_known(session, konto);
  forget_deleted(konto);
  // What the account shows, whatever the run list held.
  uint32_t count = 0;
  for (const pop3lib_email *m = konto->emails; m != nullptr; m = m->next) ++count;
  konto->number = count;
  konto->number_new_last = fresh;
  const uint32_t gathered = konto->number_new + fresh;
  konto->number_new = gathered < count ? gathered : count;
  konto->number_read = uids_update_email_states(konto);
  if (konto->number < old_number) konto->change_code = POP3LIB_CHANGE_FEWER;
  pop3lib_sort_emails(&konto->emails, konto->number);
  pop3lib_set_error(konto, nullptr, 0, 0);
}

void pop3lib_complete_empty(pop3lib_konto *konto) {
  pop3lib_new_mails_reset(konto);
  if (konto->number != 0)
    konto->change_code = POP3LIB_CHANGE_NO_MAILS;
  else if (konto->change_code == POP3LIB_CHANGE_NO_MAILS)
    konto->change_code = POP3LIB_CHANGE_NO_MAILS_AGAIN;
  konto->number = 0;
  konto->number_new_last = 0;
  konto->number_new = 0;
  konto->number_read = 0;
  pop3lib_free_email_list(&konto->delete_list);
  pop3lib_free_email_list(&konto->emails);
  if (uids_set_accounts_timestamp(konto) != 0) uids_save(0);
  pop3lib_set_error(konto, nullptr, 0, 0);
}

void pop3lib_handle_line(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  char *line = nullptr;
  const int result = csock_getline(connection, &line);
  if (result == 0 || line == nullptr) return;
  if (result < 0) {
    on_piece(connection, session, line, static_cast<size_t>(-static_cast<int64_t>(result)));
  } else if (session->in_long_line != 0) {
    on_rest(session, line, static_cast<size_t>(result - 1));
  } else {
    dispatch(connection, session, line);
  }
}

void pop3lib_session_closed(csock *, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  session->connection = nullptr;
  if (session->konto != nullptr && session->outcome != pop3lib_outcome::restart_plain)
    session->konto->dns_failures = 0;
  pop3lib_session_end(session);
}
