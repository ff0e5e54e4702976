// The conversation's wire: the command ring, the one send that writes a
// command and queues the answer it awaits, and the classification of the
// answer lines (pieces of over-long lines included) for the handlers.
#include "pop3lib_wire.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivlib.h"
#include "pop3lib_session.h"

// ---- the command ring

void pop3lib_broken(pop3lib_session *session, int code) {
  // write_text relies on the first code staying: a failed allocation records POP3LIB_ERR_NOMEM,
  // and the result < 0 check at its end then calls here again with the default code, which must
  // not replace it.
  if (session->attempt.broken == 0) session->attempt.broken = code;
}

// A full ring keeps its entries and refuses the new one. Overwriting the oldest would hand its
// answer to the wrong command.
void pop3lib_enqueue(pop3lib_session *session, pop3lib_state answer, pop3lib_email *mail) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == kPop3libQueueSize) {
    pop3lib_broken(session);
    return;
  }
  // The slot behind the newest entry, wrapped: with the head in the last slot and one entry
  // queued, the new one lands in slot 0. The count grows in the same expression, after its old
  // value is used.
  a.queue[(a.queue_head + a.queue_count++) % kPop3libQueueSize] = {answer, mail};
}

void pop3lib_dequeue(pop3lib_session *session) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == 0) return;
  a.queue_head = (a.queue_head + 1) % kPop3libQueueSize;
  --a.queue_count;
}

// The pointer leads into the ring itself. It is good until the entry is dequeued, after which a
// later enqueue may reuse the slot.
const pop3lib_command *pop3lib_queue_front(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  return a.queue_count == 0 ? nullptr : &a.queue[a.queue_head];
}

const pop3lib_command *pop3lib_queue_back(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == 0) return nullptr;
  // The - 1 needs the empty check above; with one entry, back and front are the same slot.
  return &a.queue[(a.queue_head + a.queue_count - 1) % kPop3libQueueSize];
}

// ---- the one send

namespace {

// Offset 0 makes the whole text secret. The cancel is compared with its line end, so a response
// that merely starts with "*" stays hidden.
size_t secret_of(const pop3lib_session *session, const char *text, size_t secret_at) {
  if (session->attempt.exchange_open == 0 || std::strcmp(text, "*\r\n") == 0) return secret_at;
  return 0;
}

int write_one(pop3lib_session *session, csock *connection, size_t secret_at, const char *text) {
  secret_at = secret_of(session, text, secret_at);
  // The text is already formatted. Passing it through "%s" keeps a percent sign in a password from
  // being read as a conversion.
  return secret_at == kPop3libNoSecret ? csock_printf(connection, "%s", text)
                                       : csock_printf_secret(connection, secret_at, "%s", text);
}

void write_text(pop3lib_session *session, csock *connection, size_t secret_at, const char *format,
                va_list ap) {
  char text[1280];  // a batch of the mails' commands fits
  va_list again;
  // The first vsnprintf uses up ap, so the second pass for a long text needs its own copy.
  va_copy(again, ap);
  const int length = std::vsnprintf(text, sizeof text, format, ap);
  // Stays -1 when formatting or the allocation fails, so both end as a broken conversation below.
  int result = -1;
  // vsnprintf returns the length without the NUL: 1279 still fits the stack buffer, 1280 goes to
  // the heap.
  if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
    result = write_one(session, connection, secret_at, text);
  } else if (length > 0) {  // a long SASL response
    const size_t size = static_cast<size_t>(length) + 1;
    auto *big = static_cast<char *>(SLAB_CALLOC(size, 1));
    if (big == nullptr) {
      pop3lib_broken(session, POP3LIB_ERR_NOMEM);
    } else {
      std::vsnprintf(big, size, format, again);
      result = write_one(session, connection, secret_at, big);
      // The wipe must come before the free, while the block is still ours. explicit_bzero is used
      // because a plain memset here could be optimised away.
      explicit_bzero(big, size);
      SLAB_FREE(big);
    }
  }
  va_end(again);
  explicit_bzero(text, sizeof text);  // PASS and AUTH carry secrets
  if (result < 0) pop3lib_broken(session);
}

}  // namespace

void pop3lib_send_to(pop3lib_session *session, csock *connection, const pop3lib_command *answers,
                     int count, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, kPop3libNoSecret, format, ap);
  va_end(ap);
  // The entries are queued even if the write failed; attempt.broken is set by then.
  for (int i = 0; i < count; ++i)
    pop3lib_enqueue(session, static_cast<pop3lib_state>(answers[i].answer), answers[i].mail);
}

void pop3lib_send_secret_to(pop3lib_session *session, csock *connection, size_t secret_at,
                            const pop3lib_command *answers, int count, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, secret_at, format, ap);
  va_end(ap);
  for (int i = 0; i < count; ++i)
    pop3lib_enqueue(session, static_cast<pop3lib_state>(answers[i].answer), answers[i].mail);
}

void pop3lib_send(pop3lib_session *session, csock *connection,
                  std::initializer_list<pop3lib_state> answers, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, kPop3libNoSecret, format, ap);
  va_end(ap);
  for (pop3lib_state answer : answers) pop3lib_enqueue(session, answer);
}

void pop3lib_send_secret(pop3lib_session *session, csock *connection, size_t secret_at,
                         std::initializer_list<pop3lib_state> answers, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, secret_at, format, ap);
  va_end(ap);
  for (pop3lib_state answer : answers) pop3lib_enqueue(session, answer);
}

// ---- answers

const char *pop3lib_unstuffed(const pop3lib_answer &answer, size_t *length) {
  const char *text = answer.text;
  switch (answer.input) {
    case pop3lib_input::line:
      // One dot goes at most: "..a" becomes ".a".
      if (*text == '.') ++text;
      *length = std::strlen(text);
      return text;
    case pop3lib_input::first_piece:
      *length = answer.length;
      // The length check keeps an empty piece from wrapping the size_t below zero.
      if (*length > 0 && *text == '.') {
        ++text;
        --*length;
      }
      return text;
    case pop3lib_input::piece:
    // These start in the middle of a line, so a leading dot is content and stays.
    case pop3lib_input::rest: break;
  }
  *length = answer.length;
  return text;
}
