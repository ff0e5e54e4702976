// The POP3 engine of a run: command writer and the per-line response state
// machine.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_capa.h"
#include "pop3lib_internal.h"
#include "pop3lib_sasl.h"
#include "tyvcsock.h"

namespace {

constexpr size_t kTokenSize = 1024;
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

// A listing line's mail number: one that is negative or does not fit an
// int names no message, and reads as -1, below every listing window (cut
// to 32 bits, 4294967297 would pass for mail 1).
int mail_number(const char *p) {
  const int64_t value = decimal_long(p);
  return value < 0 || value > INT32_MAX ? -1 : static_cast<int>(value);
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

void set_state(pop3lib_session *session, pop3lib_state state) {
  pop3lib_set_state(session, state, false);
}

pop3lib_outcome outcome_of(int code) {
  if (code == 0) return pop3lib_outcome::success;
  return code == POP3LIB_NO_MAILS ? pop3lib_outcome::no_mails : pop3lib_outcome::failed;
}

void store_error(pop3lib_session *session, const char *text, int from_server, int code) {
  if (session->konto == nullptr) return;
  pop3lib_set_error(session->konto, text, from_server, code);
  session->attempt.outcome = outcome_of(code);
}

// ---- writing

// A command the layer did not take gets no answer, and one whose answer
// finds no entry would be read as the next one's: either way the
// conversation is lost. The entry point that called the handler ends the
// run once the handler has returned (end_if_broken): code 604 as for any
// lost connection, or the error given.
void broken(pop3lib_session *session, int code = POP3LIB_ERR_CONNECT) {
  if (session->attempt.broken == 0) session->attempt.broken = code;
}

// secret_at of a write without a secret.
constexpr size_t kNoSecret = static_cast<size_t>(-1);

// Until the verdict of an AUTH exchange every line the client writes stays
// out of the trace, all but the cancel: the exchange's responses carry the
// password or a proof of it.
size_t secret_of(const pop3lib_session *session, const char *text, size_t secret_at) {
  if (session->attempt.exchange_open == 0 || std::strcmp(text, "*\r\n") == 0) return secret_at;
  return 0;
}

// Writes the formatted text; the bytes from secret_at (an offset into it)
// to the end of their line are secret.
void write_text(pop3lib_session *session, csock *connection, size_t secret_at, const char *format,
                va_list ap) {
  char text[1280];  // a batch of the mails' commands fits
  va_list again;
  va_copy(again, ap);
  const int length = std::vsnprintf(text, sizeof text, format, ap);
  int result = -1;
  if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
    secret_at = secret_of(session, text, secret_at);
    result = secret_at == kNoSecret ? csock_printf(connection, "%s", text)
                                    : csock_printf_secret(connection, secret_at, "%s", text);
  } else if (length > 0) {  // a long SASL response
    const size_t size = static_cast<size_t>(length) + 1;
    auto *big = static_cast<char *>(SLAB_CALLOC(size, 1));
    if (big == nullptr) {
      broken(session, POP3LIB_ERR_NOMEM);
    } else {
      std::vsnprintf(big, size, format, again);
      secret_at = secret_of(session, big, secret_at);
      result = secret_at == kNoSecret ? csock_printf(connection, "%s", big)
                                      : csock_printf_secret(connection, secret_at, "%s", big);
      explicit_bzero(big, size);
      SLAB_FREE(big);
    }
  }
  va_end(again);
  explicit_bzero(text, sizeof text);  // PASS and AUTH carry secrets
  if (result < 0) broken(session);
}

__attribute__((format(printf, 3, 4))) void put(pop3lib_session *session, csock *connection,
                                               const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, kNoSecret, format, ap);
  va_end(ap);
}

__attribute__((format(printf, 4, 5))) void put_secret(pop3lib_session *session,
                                                      csock *connection, size_t secret_at,
                                                      const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, secret_at, format, ap);
  va_end(ap);
}

// The verdict closes an AUTH exchange, whichever state reads it.
void heard(pop3lib_session *session, const char *line) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.exchange_open == 0) return;
  if (std::strncmp(line, "+OK", 3) == 0 || std::strncmp(line, "-ERR", 4) == 0) a.exchange_open = 0;
}

// Ends the run whose conversation a handler lost (broken); an error the
// run stored already stands.
void end_if_broken(csock *connection, pop3lib_session *session) {
  const int code = session->attempt.broken;
  if (code == 0 || session->connection != connection) return;
  if (code != POP3LIB_ERR_CONNECT && session->attempt.outcome == pop3lib_outcome::none)
    store_error(session, nullptr, 0, code);
  csock_close(connection, 0);
}

// ---- the command queue

// Every command written is an entry, and each answer belongs to the head
// entry. Whether commands go ahead of their answers is decided where they
// are queued: send_login for the login and the listing, fill_pipeline for
// the mails. The writers never hold more than kPop3libQueueSize entries.
void enqueue(pop3lib_session *session, pop3lib_state answer, pop3lib_email *mail = nullptr) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == kPop3libQueueSize) {
    broken(session);
    return;
  }
  a.queue[(a.queue_head + a.queue_count++) % kPop3libQueueSize] = {answer, mail};
}

// The head entry's answer is complete.
void dequeue(pop3lib_session *session) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == 0) return;
  a.queue_head = (a.queue_head + 1) % kPop3libQueueSize;
  --a.queue_count;
}

const pop3lib_command *queue_front(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  return a.queue_count == 0 ? nullptr : &a.queue[a.queue_head];
}

const pop3lib_command *queue_back(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == 0) return nullptr;
  return &a.queue[(a.queue_head + a.queue_count - 1) % kPop3libQueueSize];
}

// ---- commands of the mails, and QUIT

// Ends the run from any state but QUIT. The close handler runs inside
// csock_close; the line handler's guard keeps the session until it returns.
// A pipelined run may have sent its QUIT already; one is enough.
void write_quit(csock *connection, pop3lib_session *session) {
  if (session->attempt.quit_sent != 0) return;
  put(session, connection, "QUIT\r\n");
  enqueue(session, POP3LIB_STATE_QUIT);
  session->attempt.quit_sent = 1;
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
  if (number < 0) return false;  // no message's number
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
  put(session, connection, "%s", command);
  enqueue(session, state_for(session->cursor), session->cursor);
  set_state(session, state_for(session->cursor));
}

// Sends the commands that fit into the pipeline in one write, QUIT after
// the last mail's. At most kPop3libPipelineDepth wait for their answers, so
// the output buffer stays small however long the listing.
void fill_pipeline(csock *connection, pop3lib_session *session) {
  char batch[1024];
  size_t used = 0;
  auto flush = [&] {
    if (used > 0) put(session, connection, "%s", batch);
    used = 0;
  };
  while (session->attempt.queue_count < kPop3libPipelineDepth && session->attempt.quit_sent == 0) {
    const pop3lib_command *last = queue_back(session);
    pop3lib_email *next =
        commanded(last != nullptr && last->mail != nullptr ? last->mail->next : session->cursor);
    if (sizeof batch - used < 64) flush();
    if (next == nullptr || session->konto == nullptr) {
      used += static_cast<size_t>(std::snprintf(batch + used, sizeof batch - used, "QUIT\r\n"));
      enqueue(session, POP3LIB_STATE_QUIT);
      session->attempt.quit_sent = 1;
      break;
    }
    used += static_cast<size_t>(format_command(batch + used, sizeof batch - used, session, next));
    enqueue(session, state_for(next), next);
  }
  flush();
}

// The answer expected next is the head entry's: its mail's, or QUIT's.
// Before the first command there is none yet, and the first mail that
// needs one comes first.
void expect_head(csock *connection, pop3lib_session *session) {
  const pop3lib_command *head = queue_front(session);
  session->cursor = head != nullptr ? head->mail : commanded(session->cursor);
  if (head != nullptr)
    set_state(session, static_cast<pop3lib_state>(head->answer));
  else
    set_state(session, session->cursor != nullptr ? state_for(session->cursor) : POP3LIB_STATE_QUIT);
  fill_pipeline(connection, session);
}

void start_commands(csock *connection, pop3lib_session *session) {
  session->cursor = session->mails;
  if (session->attempt.pipelining != 0)
    expect_head(connection, session);
  else
    pop3lib_send_command(connection, session);
}

// The cursor's answer is complete: on to the next mail.
void next_mail(csock *connection, pop3lib_session *session) {
  dequeue(session);
  if (session->cursor != nullptr) session->cursor = session->cursor->next;
  if (session->attempt.pipelining == 0) {
    pop3lib_send_command(connection, session);
    return;
  }
  expect_head(connection, session);
}

// ---- capabilities (fast conversation)

// What each account's server announced, asked once per account, port and
// connection kind.
const pop3lib_capa_memory *capa_find(const pop3lib_session *session) {
  const pop3lib_konto *konto = session->konto;
  for (const pop3lib_capa_memory &c : pop3lib_private(konto)->capa)
    if (c.used != 0 && c.port == konto->connect_port && c.tls == session->attempt.tls) return &c;
  return nullptr;
}

// Remembered as soon as CAPA is asked: a server that never answers it is
// not asked again, and its conversation goes on without capabilities.
void capa_remember(const pop3lib_session *session, uint32_t flags, uint32_t sasl = 0) {
  const pop3lib_konto *konto = session->konto;
  pop3lib_capa_memory *slots = pop3lib_private(konto)->capa;
  pop3lib_capa_memory *c = const_cast<pop3lib_capa_memory *>(capa_find(session));
  for (size_t i = 0; c == nullptr && i < 4; ++i)
    if (slots[i].used == 0) c = &slots[i];
  if (c == nullptr) c = &slots[3];  // cannot happen between two port changes
  c->used = 1;
  c->port = konto->connect_port;
  c->tls = session->attempt.tls;
  c->flags = flags;
  c->sasl = sasl;
}

// ---- login

// The head's answer is complete and next's command follows it: written
// ahead, it is the new head already; otherwise it is written now.
void follow(csock *connection, pop3lib_session *session, pop3lib_state next,
            const char *format, const char *argument = nullptr, size_t secret_at = kNoSecret) {
  dequeue(session);
  if (session->attempt.queue_count == 0) {
    put_secret(session, connection, secret_at, format, argument);
    enqueue(session, next);
  }
  set_state(session, next);
}

pop3lib_ahead known_ahead(const pop3lib_session *session) {
  const pop3lib_capa_memory *c = capa_find(session);
  return c != nullptr ? c->ahead : pop3lib_ahead::unknown;
}

void learn_ahead(const pop3lib_session *session, pop3lib_ahead ahead) {
  if (session->konto == nullptr) return;
  if (auto *c = const_cast<pop3lib_capa_memory *>(capa_find(session))) {
    c->ahead = ahead;
    if (ahead != pop3lib_ahead::unknown) c->hinted = 0;
  }
}

// ---- a host's hint that the server keeps what follows PASS

// A server that drops what it read beyond PASS answers nothing more; where
// only a hint sent the listing behind PASS, that silence is not waited out
// to the run's time limit: the run starts again, on what it has learnt.
constexpr int kHintSilenceSeconds = 5;

bool ahead_on_hint(const pop3lib_session *session) {
  const pop3lib_capa_memory *c = capa_find(session);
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
  learn_ahead(session, pop3lib_ahead::lost);
  debug_printf(dh_pop3lib, "%s: nothing after PASS; again without commands behind it",
               session->konto->server);
  session->attempt.outcome = pop3lib_outcome::restart;
  quit_and_close(connection, session);
}

void arm_hint_timer(pop3lib_session *session) {
  if (!ahead_on_hint(session) || session->attempt.hint_timer != 0) return;
  const int handle = timeout_add(hint_silence, kHintSilenceSeconds, session, 0);
  session->attempt.hint_timer = handle > 0 ? handle : 0;
}

// What goes behind the login's last command in its write, queued: the
// listing only where an earlier run showed that the server keeps what
// follows the login; until that is known, a NOOP asks (its entry reads as
// STAT's state, as its answer may be STAT's when the server dropped it),
// and the listing waits for the login's answer.
const char *behind_login(pop3lib_session *session) {
  pop3lib_attempt_state &a = session->attempt;
  switch (known_ahead(session)) {
    case pop3lib_ahead::works:
      for (pop3lib_state answer : {POP3LIB_STATE_STAT, POP3LIB_STATE_LIST, POP3LIB_STATE_UIDL})
        enqueue(session, answer);
      a.confirm_ahead = 1;
      return "STAT\r\nLIST\r\nUIDL\r\n";
    case pop3lib_ahead::unknown:
      enqueue(session, POP3LIB_STATE_STAT);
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
// adds; before: what goes ahead of them in that write, its entries queued.
void send_login(csock *connection, pop3lib_session *session, const char *before = "") {
  const pop3lib_konto *konto = session->konto;
  used_mechanism(session, pop3lib_sasl_mech::user_pass);
  if (session->attempt.pipelining == 0) {
    put(session, connection, "%sUSER %s\r\n", before, konto->user);
    enqueue(session, POP3LIB_STATE_USER);
    set_state(session, POP3LIB_STATE_USER);
    return;
  }
  enqueue(session, POP3LIB_STATE_USER);
  enqueue(session, POP3LIB_STATE_PASS);
  const char *behind = behind_login(session);
  const size_t password_at =
      std::strlen(before) + std::strlen("USER \r\nPASS ") + std::strlen(konto->user);
  put_secret(session, connection, password_at, "%sUSER %s\r\nPASS %s\r\n%s", before, konto->user,
             konto->password, behind);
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
void begin_login(csock *connection, pop3lib_session *session);

// ---- CAPA in one piece with the login, after STLS

// The server announced PIPELINING before the upgrade, so the capabilities
// asked again over TLS need not hold up the login: CAPA, USER and PASS go
// together, and behind PASS what the account learnt of the server. A
// mechanism other than USER and PASS is chosen from CAPA's answer, so it
// waits for it.
bool capa_goes_with_login(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  return session->fast != 0 && a.upgraded != 0 &&
         (a.capa_before_upgrade & POP3LIB_CAPA_PIPELINING) != 0 &&
         pop3lib_get_auth(session->konto) == POP3LIB_AUTH_USER;
}

// STLS goes in one piece with the CAPA that decides it where this port's
// earlier runs saw STLS and PIPELINING announced in plain text; a server
// never seen, or one that did not announce both, is asked first.
bool stls_goes_with_capa(const pop3lib_session *session) {
  constexpr uint32_t kBoth = POP3LIB_CAPA_STLS | POP3LIB_CAPA_PIPELINING;
  const pop3lib_capa_memory *earlier = capa_find(session);
  return session->fast != 0 && earlier != nullptr && (earlier->flags & kBoth) == kBoth;
}

void send_capa_with_login(csock *connection, pop3lib_session *session) {
  session->attempt.capa_with_login = 1;
  session->attempt.pipelining = 1;
  enqueue(session, POP3LIB_STATE_CAPA);
  send_login(connection, session, "CAPA\r\n");
  set_state(session, POP3LIB_STATE_CAPA);
}

void prepare_login(csock *connection, pop3lib_session *session);

// CAPA's answer is complete: the login's answers follow, or the login.
void capa_done(csock *connection, pop3lib_session *session) {
  if (session->attempt.capa_with_login != 0)
    set_state(session, POP3LIB_STATE_USER);
  else
    prepare_login(connection, session);
}

// What comes between the greeting (or a finished upgrade) and the login:
// the capabilities when the fast conversation or a TLS policy wants them,
// STLS, UTF8. Each step that needs an answer returns and comes back here.
void prepare_login(csock *connection, pop3lib_session *session) {
  const bool policy = session->tls_policy != POP3LIB_TLS_AS_SPECIFIED;
  const bool sasl = pop3lib_sasl_setting(session->konto) != POP3LIB_AUTH_USER;
  if ((session->fast != 0 || policy || sasl) && session->attempt.capa_known == 0) {
    // What decides the upgrade is asked on every plain connection: one answer
    // without STLS (a stripped one, say) must not keep later runs in clear.
    // Without TLS in the process nothing can be upgraded, so nothing decides.
    const bool decides_upgrade =
        policy && session->attempt.tls == 0 && csock_ssl_available() != 0;
    const pop3lib_capa_memory *known = decides_upgrade ? nullptr : capa_find(session);
    if (known == nullptr) {
      // Read before capa_remember clears what the last run saw.
      const bool stls_too = decides_upgrade && stls_goes_with_capa(session);
      capa_remember(session, 0);
      if (capa_goes_with_login(session)) {
        send_capa_with_login(connection, session);
        return;
      }
      if (stls_too) {
        // CAPA still decides: its answer comes first, and a STLS it does not
        // announce is read as not offered (on_stls).
        put(session, connection, "CAPA\r\nSTLS\r\n");
        enqueue(session, POP3LIB_STATE_CAPA);
        enqueue(session, POP3LIB_STATE_STLS);
        session->attempt.stls_with_capa = 1;
        set_state(session, POP3LIB_STATE_CAPA);
        return;
      }
      put(session, connection, "CAPA\r\n");
      enqueue(session, POP3LIB_STATE_CAPA);
      set_state(session, POP3LIB_STATE_CAPA);
      return;
    }
    session->attempt.capa = known->flags;
    session->attempt.sasl_offered = known->sasl;
    session->attempt.capa_known = 1;
  }
  if (policy && session->attempt.tls == 0) {
    if (session->attempt.stls_with_capa != 0) {
      set_state(session, POP3LIB_STATE_STLS);  // written, its entry queued
      return;
    }
    if ((session->attempt.capa & POP3LIB_CAPA_STLS) != 0 && csock_ssl_available() != 0) {
      put(session, connection, "STLS\r\n");
      enqueue(session, POP3LIB_STATE_STLS);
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
  if (policy && (session->attempt.capa & POP3LIB_CAPA_UTF8) != 0 && session->attempt.utf8_sent == 0) {
    session->attempt.utf8_sent = 1;
    put(session, connection, "UTF8\r\n");
    enqueue(session, POP3LIB_STATE_UTF8);
    set_state(session, POP3LIB_STATE_UTF8);
    return;
  }
  session->attempt.pipelining =
      session->fast != 0 && (session->attempt.capa & POP3LIB_CAPA_PIPELINING) != 0 ? 1 : 0;
  begin_login(connection, session);
}

void on_greeting(csock *connection, pop3lib_session *session, const char *line) {
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr || !positive(line)) {
    store_error(session, line, 1, POP3LIB_ERR_GREETING);
    if (konto != nullptr &&
        pop3lib_ssl_transition(konto, pop3lib_ssl_event::greeting_refused, session))
      session->attempt.outcome = pop3lib_outcome::restart_plain;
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
  session->attempt.capa = 0;
  session->attempt.sasl_offered = 0;
  if (!positive(line)) {
    dequeue(session);
    session->attempt.capa_known = 1;
    capa_done(connection, session);
    return;
  }
  set_state(session, POP3LIB_STATE_CAPA_LINES);
}

void on_capa_line(csock *connection, pop3lib_session *session, const char *line) {
  if (!is_end(line)) {
    const pop3lib_capa_reading capa = pop3lib_read_capa(line);
    session->attempt.capa |= capa.flags;
    session->attempt.sasl_offered |= capa.sasl;
    return;
  }
  if (session->konto == nullptr) {
    quit_and_close(connection, session);
    return;
  }
  dequeue(session);
  capa_remember(session, session->attempt.capa, session->attempt.sasl_offered);
  session->attempt.capa_known = 1;
  capa_done(connection, session);
}

// A refused STLS is a failed upgrade: no plain login follows it. An
// accepted one hands its entry on to the handshake, which completes it.
void on_stls(csock *connection, pop3lib_session *session, const char *line) {
  dequeue(session);
  pop3lib_attempt_state &a = session->attempt;
  const bool unannounced = a.stls_with_capa != 0 && (a.capa & POP3LIB_CAPA_STLS) == 0;
  a.stls_with_capa = 0;
  if (session->konto != nullptr && unannounced && !positive(line)) {
    // Written with CAPA, whose answer left it out: the run goes on as after
    // any answer without STLS.
    prepare_login(connection, session);
    return;
  }
  if (session->konto == nullptr || !positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_NO_TLS);
    return;
  }
  enqueue(session, POP3LIB_STATE_UPGRADE);
  set_state(session, POP3LIB_STATE_UPGRADE);
  if (session->tls_resume != 0) pop3lib_tls_offer(session->konto);
  const char *host = pop3lib_connect_host(session->konto);
  const csock_tls_options *own = pop3lib_konto_tls_options(session->konto);
  const int started = own != nullptr ? csock_starttls_with(connection, host, on_upgraded, session, own)
                                     : csock_starttls(connection, host, on_upgraded, session);
  if (started < 0) fail_no_tls(connection, session);
}

void on_utf8(csock *connection, pop3lib_session *session, const char *) {
  dequeue(session);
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
  dequeue(session);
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
  session->attempt.tls = 1;
  session->attempt.upgraded = 1;
  session->attempt.capa_before_upgrade = session->attempt.capa;
  session->attempt.capa = 0;
  session->attempt.sasl_offered = 0;
  session->attempt.capa_known = 0;
  prepare_login(connection, session);
  end_if_broken(connection, session);
}

void on_user(csock *connection, pop3lib_session *session, const char *line) {
  if (session->konto == nullptr || !positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_USER);
    return;
  }
  follow(connection, session, POP3LIB_STATE_PASS, "PASS %s\r\n", session->konto->password,
         std::strlen("PASS "));
}

// The login's answer was positive: the listing follows, unless it went
// with the login.
void logged_in(csock *connection, pop3lib_session *session) {
  dequeue(session);
  pop3lib_attempt_state &a = session->attempt;
  if (a.confirm_ahead != 0) {
    // Until STAT's answer comes, the listing may have been lost; a run that
    // ends here leaves the next one to ask again.
    arm_hint_timer(session);
    if (!ahead_on_hint(session)) learn_ahead(session, pop3lib_ahead::unknown);
  } else if (a.pipelining != 0) {
    put(session, connection, "STAT\r\nLIST\r\nUIDL\r\n");
    for (pop3lib_state answer : {POP3LIB_STATE_STAT, POP3LIB_STATE_LIST, POP3LIB_STATE_UIDL})
      enqueue(session, answer);
  } else {
    put(session, connection, "STAT\r\n");
    enqueue(session, POP3LIB_STATE_STAT);
  }
  set_state(session, POP3LIB_STATE_STAT);
}

void on_pass(csock *connection, pop3lib_session *session, const char *line) {
  if (session->konto == nullptr || !positive(line)) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_PASS);
    return;
  }
  logged_in(connection, session);
}

// ---- SASL login (pop3lib_set_auth)

// Continuations a login may answer: SCRAM needs three, no mechanism here
// more. A server that goes on is not logging anyone in.
constexpr int32_t kMaxAuthSteps = 4;

void capa_forget(const pop3lib_session *session) {
  if (auto *c = const_cast<pop3lib_capa_memory *>(capa_find(session))) c->used = 0;
}

// A login that failed ends the run with the login error (or the server's
// proof's own), never with a weaker mechanism; what the capability memory
// said is asked again next time.
void auth_failed(csock *connection, pop3lib_session *session, const char *text, int from_server,
                 int code = POP3LIB_ERR_PASS) {
  if (session->konto != nullptr) capa_forget(session);
  error_exit(connection, session, text, from_server, code);
}

void auth_failed_text(csock *connection, pop3lib_session *session, const char *format,
                      pop3lib_sasl_mech mech, int code = POP3LIB_ERR_PASS) {
  char text[POP3LIB_ERROR_TEXT_SIZE];
  std::snprintf(text, sizeof text, format, pop3lib_sasl_mech_name(mech), session->konto->server);
  auth_failed(connection, session, text, 0, code);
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

// AUTH with the mechanism chosen, alone in its write: a security layer may
// start right after the line that ends the exchange, and servers drop or
// garble what was written behind it, so the listing waits for the final
// answer, whatever the account learnt of PASS.
void send_auth(csock *connection, pop3lib_session *session, pop3lib_sasl_params &p) {
  pop3lib_attempt_state &a = session->attempt;
  used_mechanism(session, p.mech);
  a.sasl = pop3lib_sasl_start(p);
  const char *command = a.sasl != nullptr ? pop3lib_sasl_command(a.sasl) : nullptr;
  if (command == nullptr) {
    auth_failed_text(connection, session, "Anmeldung mit %s an \"%s\" nicht m\xf6glich", p.mech);
    return;
  }
  enqueue(session, POP3LIB_STATE_AUTH);
  // The initial response follows the mechanism's name.
  const size_t named = std::strlen("AUTH ") + std::strlen(pop3lib_sasl_mech_name(p.mech));
  put_secret(session, connection, std::strlen(command) > named ? named + 1 : kNoSecret, "%s\r\n",
             command);
  a.exchange_open = 1;
  set_state(session, POP3LIB_STATE_AUTH);
}

// The AUTH of mech with the account's user and secret; p carries the
// connection's binding where a -PLUS form needs it.
void start_auth(csock *connection, pop3lib_session *session, pop3lib_sasl_mech mech,
                pop3lib_sasl_params p) {
  const pop3lib_konto *konto = session->konto;
  p.mech = mech;
  p.user = konto->user;
  p.secret = konto->password;
  p.host = pop3lib_connect_host(konto);
  p.port = konto->connect_port;
  send_auth(connection, session, p);
}

// After CAPA: USER and PASS, or the SASL mechanism the account's setting
// and the server's offer choose. Where the account learnt that the server
// refuses the bound forms, the automatic choice leaves them out.
void begin_login(csock *connection, pop3lib_session *session) {
  const pop3lib_konto *konto = session->konto;
  pop3lib_attempt_state &a = session->attempt;
  const int setting = pop3lib_sasl_setting(konto);
  if (setting == POP3LIB_AUTH_USER) {
    send_login(connection, session);
    return;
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
      auth_failed_text(connection, session, "Anmeldeverfahren %s wird von \"%s\" nicht angeboten",
                       choice.mech);
      return;
    case pop3lib_sasl_refusal::needs_tls:
      auth_failed_text(connection, session,
                       "Anmeldeverfahren %s nur verschl\xfcsselt: Verbindung zu \"%s\" "
                       "ist unverschl\xfcsselt",
                       choice.mech);
      return;
    case pop3lib_sasl_refusal::unavailable:
      auth_failed_text(connection, session,
                       "Anmeldeverfahren %s nicht verf\xfcgbar (Anmeldung an \"%s\")", choice.mech);
      return;
  }
  if (choice.mech == pop3lib_sasl_mech::user_pass) {
    send_login(connection, session);
    return;
  }
  start_auth(connection, session, choice.mech, p);
  std::memset(cb, 0, sizeof cb);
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
void retry_unbound(csock *connection, pop3lib_session *session, pop3lib_sasl_mech mech) {
  pop3lib_attempt_state &a = session->attempt;
  pop3lib_private(session->konto)->binding = pop3lib_binding::refused;
  debug_printf(dh_pop3lib, "%s: %s refused; once more without binding", session->konto->server,
               pop3lib_sasl_mech_name(mech));
  dequeue(session);
  pop3lib_sasl_free(a.sasl);
  a.sasl = nullptr;
  a.auth_steps = 0;
  a.unbound_retry = 1;
  a.outcome = pop3lib_outcome::restart;
  start_auth(connection, session, pop3lib_sasl_unbound(mech), pop3lib_sasl_params{});
}

// The exchange ends here; a continuation still open is cancelled ("*")
// before QUIT.
void auth_broke_off(csock *connection, pop3lib_session *session, const char *line,
                    pop3lib_sasl_mech mech, bool bad_signature) {
  if (line[0] == '+' && std::strncmp(line, "+OK", 3) != 0) put(session, connection, "*\r\n");
  if (bad_signature) {
    char text[kPop3libHostTextKept + 64];
    std::snprintf(text, sizeof text,
                  "Server \"%s\" konnte sich nicht ausweisen (SCRAM-Signatur falsch)",
                  session->konto->server);
    auth_failed(connection, session, text, 0, POP3LIB_ERR_SERVER_PROOF);
  } else {
    auth_failed_text(connection, session,
                     "Anmeldung mit %s abgebrochen: unerwartete Antwort von \"%s\"", mech);
  }
}

void derive_slice(void *context);

void cancel_derivation(pop3lib_attempt_state &a) {
  if (a.derive_timer == 0) return;
  timeout_del(a.derive_timer);
  a.derive_timer = 0;
}

// What a server line (or a slice of the key derivation, line "+") did to
// the exchange.
void auth_result(csock *connection, pop3lib_session *session, const char *line,
                 pop3lib_sasl_result result) {
  pop3lib_attempt_state &a = session->attempt;
  const int32_t used = pop3lib_private(session->konto)->auth_used;
  const auto mech = used > 0 ? static_cast<pop3lib_sasl_mech>(used - 1) : pop3lib_sasl_mech::user_pass;
  switch (result) {
    case pop3lib_sasl_result::derive: {
      // One slice a turn of the loop: the run's time limit, other runs and
      // the host's own events are served between them.
      const int handle = timeout_add(derive_slice, 0, session, 0);
      a.derive_timer = handle > 0 ? handle : 0;
      if (handle > 0) return;
      break;
    }
    case pop3lib_sasl_result::respond:
    case pop3lib_sasl_result::token_refused:
      // A continuation after commands written ahead would take them as its
      // answer.
      if (++a.auth_steps > kMaxAuthSteps || a.queue_count > 1) break;
      follow(connection, session, POP3LIB_STATE_AUTH, "%s\r\n", pop3lib_sasl_response(a.sasl), 0);
      return;
    case pop3lib_sasl_result::done:
      pop3lib_sasl_free(a.sasl);
      a.sasl = nullptr;
      if (mech != pop3lib_sasl_unbound(mech))
        pop3lib_private(session->konto)->binding = pop3lib_binding::works;
      logged_in(connection, session);
      return;
    case pop3lib_sasl_result::refused:
      if (std::strncmp(line, "-ERR", 4) == 0) {
        if (unbound_retry_due(session, mech)) {
          retry_unbound(connection, session, mech);
          return;
        }
        auth_failed(connection, session, line, 1);
        return;
      }
      // A SCRAM verdict in a continuation: cancelled, the server's -ERR
      // is not awaited; a retry without binding takes a new connection.
      put(session, connection, "*\r\n");
      if (unbound_retry_due(session, mech)) {
        pop3lib_private(session->konto)->binding = pop3lib_binding::refused;
        session->attempt.outcome = pop3lib_outcome::restart;
        quit_and_close(connection, session);
        return;
      }
      auth_failed_text(connection, session, "Anmeldung mit %s von \"%s\" abgelehnt", mech);
      return;
    case pop3lib_sasl_result::bad_signature:
      auth_broke_off(connection, session, line, mech, true);
      return;
    case pop3lib_sasl_result::too_costly: {
      put(session, connection, "*\r\n");
      char text[kPop3libHostTextKept + 96];
      std::snprintf(text, sizeof text,
                    "Server \"%s\" verlangt zu viele SCRAM-Iterationen (mehr als %u)",
                    session->konto->server, POP3LIB_SCRAM_MAX_ITERATIONS);
      auth_failed(connection, session, text, 0, POP3LIB_ERR_SCRAM_ITERATIONS);
      return;
    }
    case pop3lib_sasl_result::protocol_error:
    case pop3lib_sasl_result::too_long:
    case pop3lib_sasl_result::local_error: break;
  }
  auth_broke_off(connection, session, line, mech, false);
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
    error_exit(connection, session, "", 0, POP3LIB_ERR_PASS);
    return;
  }
  auth_result(connection, session, "+", pop3lib_sasl_derive(a.sasl));
}

void on_auth(csock *connection, pop3lib_session *session, const char *line) {
  pop3lib_attempt_state &a = session->attempt;
  cancel_derivation(a);
  if (session->konto == nullptr) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_PASS);
    return;
  }
  // The retry was answered: the connection no longer ends in a new start.
  if (a.unbound_retry != 0 && a.outcome == pop3lib_outcome::restart) a.outcome = pop3lib_outcome::none;
  // The first piece of an over-long line would read as a challenge cut short.
  const pop3lib_sasl_result result = a.in_long_line != 0
                                         ? pop3lib_sasl_result::too_long
                                         : pop3lib_sasl_step(a.sasl, line);
  auth_result(connection, session, line, result);
}

}  // namespace

void pop3lib_attempt_end(pop3lib_attempt_state *attempt) {
  cancel_derivation(*attempt);
  pop3lib_sasl_free(attempt->sasl);
  attempt->sasl = nullptr;
}

const char *pop3lib_auth_used(const pop3lib_konto *konto) {
  if (konto == nullptr || pop3lib_private(konto)->auth_used <= 0) return nullptr;
  return pop3lib_sasl_mech_name(static_cast<pop3lib_sasl_mech>(pop3lib_private(konto)->auth_used - 1));
}

namespace {

// ---- listing

// NOOP's answer is "+OK" with no number after it; a STAT answer starts with
// its count.
bool answers_noop(const char *line) {
  if (!positive(line)) return false;
  const char *p = pop3lib_skip_prefix(line, "+OK");
  return p == nullptr || *p < '0' || *p > '9';
}

// A STAT answer: "+OK" and the count.
bool answers_stat(const char *line) {
  const char *p = positive(line) ? pop3lib_skip_prefix(line, "+OK") : nullptr;
  return p != nullptr && *p >= '0' && *p <= '9';
}

enum class Probe { none, kept, dropped, unclear };

// The first answer after PASS's is NOOP's when the server kept what followed
// PASS, STAT's when it dropped it. Either way the NOOP's entry leaves the
// queue and the account learns whether to write ahead. Any other answer
// (a refusal of a NOOP it garbled, or of STAT) leaves no telling whose it
// is: "not kept" all the same.
Probe took_probe(pop3lib_session *session, const char *line) {
  if (session->attempt.probe == 0) return Probe::none;
  session->attempt.probe = 0;
  dequeue(session);
  const bool kept = answers_noop(line);
  learn_ahead(session, kept ? pop3lib_ahead::works : pop3lib_ahead::lost);
  if (kept) return Probe::kept;
  return answers_stat(line) ? Probe::dropped : Probe::unclear;
}

// A STAT count of digits alone, to the end of the line (tabs aside): a
// count glued to other text is not taken for one.
bool count_only(const char *p) {
  const char *q = p;
  while (*q >= '0' && *q <= '9') ++q;
  if (q == p || q - p >= static_cast<std::ptrdiff_t>(kTokenSize)) return false;
  while (*q == '\t') ++q;
  return *q == '\0';
}

void on_stat(csock *connection, pop3lib_session *session, const char *line) {
  switch (took_probe(session, line)) {
    case Probe::none:
    case Probe::dropped: break;
    case Probe::kept: return;
    case Probe::unclear:
      // The answers after it cannot be told apart either: the run starts
      // again, and this time nothing goes behind PASS (learnt, so once).
      if (session->konto == nullptr || known_ahead(session) != pop3lib_ahead::lost) break;
      debug_printf(dh_pop3lib, "%s: no answer of its own to the NOOP behind PASS; again without",
                   session->konto->server);
      session->attempt.outcome = pop3lib_outcome::restart;
      quit_and_close(connection, session);
      return;
  }
  if (session->attempt.confirm_ahead != 0) {
    session->attempt.confirm_ahead = 0;
    pop3lib_cancel_hint_timer(session);
    learn_ahead(session, pop3lib_ahead::works);
  }
  const char *p = positive(line) ? pop3lib_skip_prefix(line, "+OK") : nullptr;
  if (p == nullptr) {
    error_exit(connection, session, line, 1, POP3LIB_ERR_STAT);
    return;
  }
  int count = 0;
  const char *rest = nullptr;
  const Token token = read_number(p, &count, &rest);
  if (token == Token::no_blank && count_only(p)) {
    // The size is kept for the record only: the count is enough.
    count = decimal(p);
    rest = "0";
  } else if (token != Token::ok) {
    // Without a size the answer is dropped and the run's time limits end it;
    // with LIST and UIDL written already, their answers follow, and would be
    // read as this one's.
    if (session->attempt.queue_count > 1)
      error_exit(connection, session, line, 1, POP3LIB_ERR_STAT);
    return;
  }
  session->stat_count = count;
  session->stat_size = decimal(rest);
  if (count == 0) {
    error_exit(connection, session, kNoMails, 1, POP3LIB_NO_MAILS);
    return;
  }
  follow(connection, session, POP3LIB_STATE_LIST, "LIST\r\n");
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
    follow(connection, session, POP3LIB_STATE_UIDL, "UIDL\r\n");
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
  if (token == Token::ok) number = mail_number(p);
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

bool same_uid_text(const char *a, const char *b) { return pop3lib_same_uid_text(a, b); }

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
  mail->reserved = POP3LIB_MAIL_BELOW;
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
    dequeue(session);
    select_mails(connection, session);
    return;
  }
  const char *p = pop3lib_skip_prefix(line, "");
  if (p == nullptr) return;
  int number = 0;
  const char *uid = nullptr;
  const Token token = read_number(p, &number, &uid);
  // A UID with a NUL byte in it cannot be kept whole; cut at the NUL it
  // would share its marks and deletions with every UID that starts alike.
  const bool whole = session->attempt.line_has_nul == 0;
  if (token == Token::no_blank) {
    // Read as an empty maildrop, the line would empty the account and drop
    // its pending deletions; it is a listing that cannot be read.
    error_exit(connection, session, line, 0, POP3LIB_ERR_UIDL);
    return;
  }
  if (token == Token::ok) number = mail_number(p);
  if (token == Token::ok && whole && number >= 0 && session->konto != nullptr &&
      !in_window(session, number)) {
    if (same_uid_text(session->konto->oldest_uid, uid)) session->attempt.oldest_outside = 1;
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
  if (!whole) {  // shown as a mail without UID: never marked or deleted by one
    SLAB_FREE(mail->uid);
    mail->uid = nullptr;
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

bool same_uid(const pop3lib_email *a, const char *uid) { return pop3lib_same_uid_text(a->uid, uid); }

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
    m->reserved &= ~POP3LIB_MAIL_AMBIGUOUS;
    if (times > 1) m->reserved |= POP3LIB_MAIL_AMBIGUOUS;
    m->action = times > 1 ? POP3LIB_ACTION_NONE : POP3LIB_ACTION_DELETE;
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
  const bool cut = konto->oldest_uid != nullptr && pop3lib_listed_uid(session->mails, konto->oldest_uid);
  bool passed = false;
  for (pop3lib_email *mail = session->mails, *following = nullptr; mail != nullptr;
       mail = following) {
    following = mail->next;
    // The oldest kept mail ends the cut even when it is being deleted:
    // the mails after it are newer and stay.
    if (cut && !passed) passed = same_uid(mail, konto->oldest_uid);
    if (mail->uid != nullptr && to_delete(konto, mail->uid)) {
      mail->action = POP3LIB_ACTION_DELETE;
      mail->reserved &= ~POP3LIB_MAIL_BELOW;
      continue;
    }
    if ((mail->reserved & POP3LIB_MAIL_BELOW) != 0) {
      pop3lib_free_email(&session->mails, mail);
      continue;
    }
    const bool keep = (!cut || passed) &&
                      (mail->uid == nullptr || uids_is_invisible(konto, mail->uid) == 0);
    if (!keep)
      pop3lib_free_email(&session->mails, mail);
    else if (session->fast != 0 && pop3lib_reusable(konto, session, mail) != nullptr)
      mail->reserved |= POP3LIB_MAIL_REUSE;  // action stays NONE: no command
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

// The raw lines become the text shown, in the record's own buffer.
void decode_body(pop3lib_email *mail) {
  if (mail->body == nullptr || mail->header == nullptr) return;
  const long length = mime_decode_text(mail->body, POP3LIB_BODY_SIZE + 1, mail->body_len,
                                       mailhdr_content_type(mail->header),
                                       mailhdr_transfer_encoding(mail->header),
                                       MAILLIB_DECODE_PREVIEW);
  if (length < 0) return;  // no memory: the raw lines stay
  mail->body_len = static_cast<uint32_t>(length);
  mail->body_end = mail->body + length;
}

void on_body_line(csock *connection, pop3lib_session *session, const char *line) {
  pop3lib_email *mail = session->cursor;
  if (is_end(line)) {
    if (mail != nullptr) decode_body(mail);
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
  if (session->attempt.in_long_line == 0 && length > 0 && *piece == '.') {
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
  else if (session->attempt.pipelining != 0 && csock_getline(connection, &more) > 0 && more != nullptr)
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
    case POP3LIB_STATE_AUTH: on_auth(connection, session, line); break;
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
    session->attempt.in_long_line = 1;
    return;
  }
  if (session->attempt.in_long_line != 0) return;
  session->attempt.in_long_line = 1;
  dispatch(connection, session, piece);
}

void on_rest(pop3lib_session *session, const char *rest, size_t length) {
  session->attempt.in_long_line = 0;
  if (session->state != POP3LIB_STATE_BODY) return;
  pop3lib_email *mail = session->cursor;
  // Never the end marker: that is a line of its own.
  if (mail != nullptr && mail->body != nullptr) store_body(mail, rest, length, true);
}

}  // namespace

// The states' names as the trace shows them. A switch without default, so
// that -Wswitch-enum stops the build when a state has no name.
constexpr const char *pop3lib_state_name(pop3lib_state state) {
  switch (state) {
    case POP3LIB_STATE_GREETING: return "GREETING";
    case POP3LIB_STATE_USER: return "USER";
    case POP3LIB_STATE_PASS: return "PASS";
    case POP3LIB_STATE_STAT: return "STAT";
    case POP3LIB_STATE_LIST: return "LIST";
    case POP3LIB_STATE_LIST_LINES: return "LIST_LINES";
    case POP3LIB_STATE_UIDL: return "UIDL";
    case POP3LIB_STATE_UIDL_LINES: return "UIDL_LINES";
    case POP3LIB_STATE_TOP: return "TOP";
    case POP3LIB_STATE_HEADER: return "HEADER";
    case POP3LIB_STATE_BODY: return "BODY";
    case POP3LIB_STATE_RETR: return "RETR";
    case POP3LIB_STATE_DELE: return "DELE";
    case POP3LIB_STATE_QUIT: return "QUIT";
    case POP3LIB_STATE_CAPA: return "CAPA";
    case POP3LIB_STATE_CAPA_LINES: return "CAPA_LINES";
    case POP3LIB_STATE_STLS: return "STLS";
    case POP3LIB_STATE_UPGRADE: return "UPGRADE";
    case POP3LIB_STATE_UTF8: return "UTF8";
    case POP3LIB_STATE_AUTH: return "AUTH";
  }
  return "?";  // a value the enum does not name
}

void pop3lib_set_state(pop3lib_session *session, pop3lib_state state, bool start) {
  const auto old = static_cast<pop3lib_state>(session->state);
  session->state = state;
  if (!start && old == state) return;
  const char *server = session->konto != nullptr ? session->konto->server : "(released)";
  if (start)
    debug_printf(dh_pop3lib, "%s: attempt %d starts in %s", server,
                 static_cast<int>(session->attempts) + 1, pop3lib_state_name(state));
  else
    debug_printf(dh_pop3lib, "%s: %s->%s", server, pop3lib_state_name(old),
                 pop3lib_state_name(state));
}

void pop3lib_handle_line(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  char *line = nullptr;
  const int result = csock_getline(connection, &line);
  if (result == 0 || line == nullptr) return;
  const size_t length = result < 0 ? static_cast<size_t>(-static_cast<int64_t>(result))
                                    : static_cast<size_t>(result - 1);
  session->attempt.line_has_nul = std::memchr(line, '\0', length) != nullptr ? 1 : 0;
  if (result > 0) heard(session, line);
  if (result < 0) {
    on_piece(connection, session, line, length);
  } else if (session->attempt.in_long_line != 0) {
    on_rest(session, line, length);
  } else {
    dispatch(connection, session, line);
  }
  end_if_broken(connection, session);
}

void pop3lib_cancel_hint_timer(pop3lib_session *session) {
  if (session->attempt.hint_timer == 0) return;
  timeout_del(session->attempt.hint_timer);
  session->attempt.hint_timer = 0;
}

void pop3lib_session_closed(csock *connection, void *context) {
  auto *session = static_cast<pop3lib_session *>(context);
  if (pop3lib_session_valid(session) == 0) return;
  pop3lib_session_guard guard(session);
  pop3lib_cancel_hint_timer(session);
  if (session->konto != nullptr)
    pop3lib_private(session->konto)->tls_resumed =
        session->attempt.tls != 0 && csock_tls_resumed(connection) != 0 ? 1 : 0;
  if (session->tls_resume != 0 && session->konto != nullptr && session->attempt.tls != 0)
    pop3lib_tls_take(session->konto, connection);
  session->connection = nullptr;
  if (session->konto != nullptr && session->attempt.outcome != pop3lib_outcome::restart_plain)
    session->konto->dns_failures = 0;
  pop3lib_session_end(session);
}

bool pop3lib_same_uid_text(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool pop3lib_listed_uid(const pop3lib_email *list, const char *uid) {
  for (const pop3lib_email *m = list; m != nullptr; m = m->next)
    if (pop3lib_same_uid_text(m->uid, uid)) return true;
  return false;
}
