// The listing: STAT (and the answer to the NOOP probe behind PASS), LIST
// and UIDL read by one line parser, and the selection of the mails whose
// commands follow.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_complete.h"
#include "pop3lib_phases.h"

namespace {

constexpr size_t kTokenSize = 1024;
constexpr char kNoMails[] = "Keine E-Mails vorhanden";

// Steps over the blanks at the line's start; NULL when nothing is left.
const char *skip_blanks(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? nullptr : p;
}

// What follows "+OK" and its blanks in a positive answer; NULL when
// nothing does.
const char *after_ok(const pop3lib_answer &answer) {
  return answer.positive() ? skip_blanks(answer.text + 3) : nullptr;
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

// One line of LIST or UIDL: the mail's number and what follows it (its
// size, its UID).
struct listing_line {
  Token token;
  int number;        // -1: no message's number
  const char *rest;  // valid with Token::ok
};

// False: a line of blanks alone, which says nothing.
bool parse_listing_line(const char *line, listing_line *out) {
  const char *p = skip_blanks(line);
  if (p == nullptr) return false;
  out->number = 0;
  out->rest = nullptr;
  out->token = read_number(p, &out->number, &out->rest);
  if (out->token == Token::ok) out->number = mail_number(p);
  return true;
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

// ---- STAT, and the probe behind PASS

// NOOP's answer is "+OK" with no number after it; a STAT answer starts with
// its count.
bool answers_noop(const pop3lib_answer &answer) {
  if (!answer.positive()) return false;
  const char *p = after_ok(answer);
  return p == nullptr || *p < '0' || *p > '9';
}

// A STAT answer: "+OK" and the count.
bool answers_stat(const pop3lib_answer &answer) {
  const char *p = after_ok(answer);
  return p != nullptr && *p >= '0' && *p <= '9';
}

enum class Probe { none, kept, dropped, unclear };

// The first answer after PASS's is NOOP's when the server kept what followed
// PASS, STAT's when it dropped it. Either way the NOOP's entry leaves the
// queue and the account learns whether to write ahead. Any other answer
// (a refusal of a NOOP it garbled, or of STAT) leaves no telling whose it
// is: "not kept" all the same.
Probe took_probe(pop3lib_session *session, const pop3lib_answer &answer) {
  if (session->attempt.probe == 0) return Probe::none;
  session->attempt.probe = 0;
  pop3lib_dequeue(session);
  const bool kept = answers_noop(answer);
  pop3lib_learn_ahead(session, kept ? pop3lib_ahead::works : pop3lib_ahead::lost);
  if (kept) return Probe::kept;
  return answers_stat(answer) ? Probe::dropped : Probe::unclear;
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

// ---- the mails listed

// LIST's lines append in listing order; the last one appended is the tail
// while the listing lasts, so a line does not walk the list to find it.
pop3lib_email *append_mail(pop3lib_session *session) {
  auto *mail = static_cast<pop3lib_email *>(SLAB_CALLOC(1, sizeof(pop3lib_email)));
  if (mail == nullptr) return nullptr;
  pop3lib_attempt_state &a = session->attempt;
  pop3lib_email *last = a.listed_last;
  if (last == nullptr || last->next != nullptr) last = pop3lib_mails_last(session->mails);
  pop3lib_mails_insert_after(&session->mails, last, mail);
  a.listed_last = mail;
  return mail;
}

// ---- the index of the listed mails by number

// LIST's repeats and UIDL's lines find their mail by a binary search, not
// a walk of the run list. Servers list in order, so a line mostly costs one
// comparison and an append; only a line out of order moves entries. Without
// memory to grow the index, the lookups walk the run list as they did.

// The first entry whose number is not below number.
size_t lower_bound(const pop3lib_attempt_state &a, uint32_t number) {
  size_t low = 0;
  size_t high = a.by_number_count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (a.by_number[middle]->number < number)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

pop3lib_email *listed_as(pop3lib_session *session, uint32_t number) {
  const pop3lib_attempt_state &a = session->attempt;
  if (a.by_number_off != 0) return pop3lib_mails_find_number(session->mails, number);
  const size_t at = lower_bound(a, number);
  return at < a.by_number_count && a.by_number[at]->number == number ? a.by_number[at] : nullptr;
}

bool grow_index(pop3lib_attempt_state &a) {
  const size_t size = a.by_number_size == 0 ? 64 : a.by_number_size * 2;
  auto *grown = static_cast<pop3lib_email **>(SLAB_CALLOC(size, sizeof(pop3lib_email *)));
  if (grown == nullptr) return false;
  if (a.by_number_count > 0)
    std::memcpy(grown, a.by_number, a.by_number_count * sizeof(pop3lib_email *));
  SLAB_FREE(a.by_number);
  a.by_number = grown;
  a.by_number_size = size;
  return true;
}

void free_index(pop3lib_attempt_state &a) {
  SLAB_FREE(a.by_number);
  a.by_number = nullptr;
  a.by_number_count = a.by_number_size = 0;
}

// mail, listed and not yet indexed under its number.
void index_mail(pop3lib_attempt_state &a, pop3lib_email *mail) {
  if (a.by_number_off != 0) return;
  if (a.by_number_count == a.by_number_size && !grow_index(a)) {
    free_index(a);
    a.by_number_off = 1;
    return;
  }
  const size_t count = a.by_number_count;
  const bool in_order = count == 0 || a.by_number[count - 1]->number < mail->number;
  const size_t at = in_order ? count : lower_bound(a, mail->number);
  std::memmove(a.by_number + at + 1, a.by_number + at, (count - at) * sizeof(pop3lib_email *));
  a.by_number[at] = mail;
  ++a.by_number_count;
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
  pop3lib_mail_set_below(mail, true);
  pop3lib_mails_insert_by_number(&session->mails, mail);
  return true;
}

// ---- selection

bool same_uid(const pop3lib_email *a, const char *uid) { return pop3lib_mails_same_uid(a->uid, uid); }

// Marks what the account asked to delete before the selection; mails set
// aside later were never sent DELE and wait for the next run. A UID the
// server lists more than once names no single message: it is not deleted.
void mark_requested_deletions(pop3lib_konto *konto, const pop3lib_email *run) {
  for (pop3lib_email *m = konto->delete_list; m != nullptr; m = m->next) {
    const unsigned times = m->uid != nullptr ? pop3lib_mails_count_uid(run, m->uid) : 0;
    pop3lib_mail_set_ambiguous(m, times > 1);
    m->action = times > 1 ? POP3LIB_ACTION_NONE : POP3LIB_ACTION_DELETE;
    if (times > 1)
      debug_printf(dh_pop3lib, "%s: UID listed %u times, not deleted", konto->server, times);
  }
}

// The account asked to delete uid, and the UID names one message.
bool to_delete(const pop3lib_konto *konto, const char *uid) {
  return pop3lib_mails_find(konto->delete_list, [uid](const pop3lib_email *m) {
           return m->action == POP3LIB_ACTION_DELETE && same_uid(m, uid);
         }) != nullptr;
}

void select_mails(csock *connection, pop3lib_session *session) {
  pop3lib_konto *konto = session->konto;
  if (konto == nullptr) {
    pop3lib_start_commands(connection, session);
    return;
  }
  mark_requested_deletions(konto, session->mails);
  const bool cut = konto->oldest_uid != nullptr && pop3lib_mails_has_uid(session->mails, konto->oldest_uid);
  bool passed = false;
  for (pop3lib_email *mail = session->mails, *following = nullptr; mail != nullptr;
       mail = following) {
    following = mail->next;
    // The oldest kept mail ends the cut even when it is being deleted:
    // the mails after it are newer and stay.
    if (cut && !passed) passed = same_uid(mail, konto->oldest_uid);
    if (mail->uid != nullptr && to_delete(konto, mail->uid)) {
      mail->action = POP3LIB_ACTION_DELETE;
      pop3lib_mail_set_below(mail, false);
      continue;
    }
    if (pop3lib_mail_below(mail)) {
      pop3lib_free_email(&session->mails, mail);
      continue;
    }
    const bool keep = (!cut || passed) &&
                      (mail->uid == nullptr || uids_is_invisible(konto, mail->uid) == 0);
    if (!keep)
      pop3lib_free_email(&session->mails, mail);
    else if (session->fast != 0 && pop3lib_reusable(konto, session, mail) != nullptr)
      pop3lib_mail_set_reuse(mail, true);  // action stays NONE: no command
    else
      mail->action = POP3LIB_ACTION_TOP;
  }
  pop3lib_start_commands(connection, session);
}

// A UIDL line's UID for a mail below the window: the oldest kept mail's
// tells that it lies outside, and a pending deletion joins the run.
bool note_below(pop3lib_session *session, int number, const char *uid) {
  if (pop3lib_mails_same_uid(session->konto->oldest_uid, uid)) session->attempt.oldest_outside = 1;
  return !pop3lib_mails_has_uid(session->konto->delete_list, uid) || take_below(session, number, uid);
}

// The UID of mail, kept whole: a UID with a NUL byte in it cannot be;
// cut at the NUL it would share its marks and deletions with every UID that
// starts alike, so the mail is shown without UID and is never marked or
// deleted by one.
bool set_uid(pop3lib_session *session, pop3lib_email *mail, const char *uid) {
  if (session->attempt.line_has_nul != 0) {
    SLAB_FREE(mail->uid);
    mail->uid = nullptr;
    return true;
  }
  char *copy = SLAB_STRDUP(uid);
  if (copy == nullptr) return false;
  SLAB_FREE(mail->uid);
  mail->uid = copy;
  return true;
}

}  // namespace

void pop3lib_listing_end(pop3lib_attempt_state *attempt) {
  free_index(*attempt);
  attempt->by_number_off = 0;
}

pop3lib_verdict pop3lib_on_stat(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  switch (took_probe(session, answer)) {
    case Probe::none:
    case Probe::dropped: break;
    case Probe::kept: return pop3lib_go_on();
    case Probe::unclear:
      // The answers after it cannot be told apart either: the run starts
      // again, and this time nothing goes behind PASS (learnt, so once).
      if (session->konto == nullptr || pop3lib_known_ahead(session) != pop3lib_ahead::lost) break;
      debug_printf(dh_pop3lib, "%s: no answer of its own to the NOOP behind PASS; again without",
                   session->konto->server);
      return pop3lib_restart(pop3lib_outcome::restart);
  }
  if (session->attempt.confirm_ahead != 0) {
    session->attempt.confirm_ahead = 0;
    pop3lib_cancel_hint_timer(session);
    pop3lib_learn_ahead(session, pop3lib_ahead::works);
  }
  const char *p = after_ok(answer);
  if (p == nullptr) return pop3lib_fail_server(POP3LIB_ERR_STAT, answer);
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
    if (session->attempt.queue_count > 1) return pop3lib_fail_server(POP3LIB_ERR_STAT, answer);
    return pop3lib_go_on();
  }
  session->stat_count = count;
  session->stat_size = decimal(rest);
  if (count == 0) return pop3lib_fail(POP3LIB_NO_MAILS, kNoMails, 1);
  pop3lib_follow(connection, session, POP3LIB_STATE_LIST, "LIST\r\n");
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_list(csock *, pop3lib_session *session, const pop3lib_answer &answer) {
  if (!answer.positive()) return pop3lib_fail_server(POP3LIB_ERR_LIST, answer);
  pop3lib_next_state(session, POP3LIB_STATE_LIST_LINES);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_list_line(csock *connection, pop3lib_session *session,
                                     const pop3lib_answer &answer) {
  if (answer.reply == pop3lib_reply::end) {
    pop3lib_follow(connection, session, POP3LIB_STATE_UIDL, "UIDL\r\n");
    return pop3lib_go_on();
  }
  listing_line l{};
  if (!parse_listing_line(answer.text, &l)) return pop3lib_go_on();
  if (l.token == Token::no_blank) return pop3lib_fail(POP3LIB_ERR_LIST, answer.text, 0);
  if (l.token == Token::too_long || !in_window(session, l.number)) return pop3lib_go_on();
  // A message listed twice is still one message.
  if (listed_as(session, static_cast<uint32_t>(l.number)) != nullptr) return pop3lib_go_on();
  pop3lib_email *mail = append_mail(session);
  if (mail == nullptr) return pop3lib_go_on();
  mail->mark = UIDS_MARK_NONE;
  mail->number = static_cast<uint32_t>(l.number);
  index_mail(session->attempt, mail);
  mail->size = size_value(l.rest);
  mail->header = mailhdr_alloc();
  if (mail->header == nullptr) return pop3lib_fail(POP3LIB_ERR_NOMEM, nullptr, 0);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_uidl(csock *, pop3lib_session *session, const pop3lib_answer &answer) {
  if (!answer.positive()) return pop3lib_fail_server(POP3LIB_ERR_UIDL, answer);
  pop3lib_next_state(session, POP3LIB_STATE_UIDL_LINES);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_uidl_line(csock *connection, pop3lib_session *session,
                                     const pop3lib_answer &answer) {
  if (answer.reply == pop3lib_reply::end) {
    pop3lib_dequeue(session);
    pop3lib_listing_end(&session->attempt);  // the selection frees mails
    select_mails(connection, session);
    return pop3lib_go_on();
  }
  listing_line l{};
  if (!parse_listing_line(answer.text, &l)) return pop3lib_go_on();
  // Read as an empty maildrop, the line would empty the account and drop
  // its pending deletions; it is a listing that cannot be read.
  if (l.token == Token::no_blank) return pop3lib_fail(POP3LIB_ERR_UIDL, answer.text, 0);
  const char *uid = l.rest;
  const bool whole = session->attempt.line_has_nul == 0;
  if (l.token == Token::ok && whole && l.number >= 0 && session->konto != nullptr &&
      !in_window(session, l.number) && !note_below(session, l.number, uid))
    return pop3lib_fail(POP3LIB_ERR_NOMEM, nullptr, 0);
  if (l.token == Token::too_long || !in_window(session, l.number)) return pop3lib_go_on();
  pop3lib_email *mail = listed_as(session, static_cast<uint32_t>(l.number));
  if (mail == nullptr) return pop3lib_fail(POP3LIB_ERR_UIDL_NUMBER, nullptr, 1);
  // A mail without its UID would be fetched as a new one on every run.
  if (!set_uid(session, mail, uid)) return pop3lib_fail(POP3LIB_ERR_NOMEM, nullptr, 0);
  return pop3lib_go_on();
}
