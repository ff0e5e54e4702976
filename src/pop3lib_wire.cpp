// The conversation's wire: the command ring, the one send that writes a
// command and queues the answer it awaits, and the classification of the
// answer lines (pieces of over-long lines included) for the handlers.
#include "pop3lib_wire.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivlib.h"
#include "pop3lib_internal.h"

// ---- the command ring

void pop3lib_broken(pop3lib_session *session, int code) {
  if (session->attempt.broken == 0) session->attempt.broken = code;
}

void pop3lib_enqueue(pop3lib_session *session, pop3lib_state answer, pop3lib_email *mail) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == kPop3libQueueSize) {
    pop3lib_broken(session);
    return;
  }
  a.queue[(a.queue_head + a.queue_count++) % kPop3libQueueSize] = {answer, mail};
}

void pop3lib_dequeue(pop3lib_session *session) {
  pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == 0) return;
  a.queue_head = (a.queue_head + 1) % kPop3libQueueSize;
  --a.queue_count;
}

const pop3lib_command *pop3lib_queue_front(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  return a.queue_count == 0 ? nullptr : &a.queue[a.queue_head];
}

const pop3lib_command *pop3lib_queue_back(const pop3lib_session *session) {
  const pop3lib_attempt_state &a = session->attempt;
  if (a.queue_count == 0) return nullptr;
  return &a.queue[(a.queue_head + a.queue_count - 1) % kPop3libQueueSize];
}

// ---- the one send

namespace {

void write_text(pop3lib_session *session, csock *connection, const char *format, va_list ap) {
  char text[1280];  // a batch of the mails' commands fits
  va_list again;
  va_copy(again, ap);
  const int length = std::vsnprintf(text, sizeof text, format, ap);
  int result = -1;
  if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
    result = csock_printf(connection, "%s", text);
  } else if (length > 0) {  // a long SASL response
    const size_t size = static_cast<size_t>(length) + 1;
    auto *big = static_cast<char *>(SLAB_CALLOC(size, 1));
    if (big == nullptr) {
      pop3lib_broken(session, POP3LIB_ERR_NOMEM);
    } else {
      std::vsnprintf(big, size, format, again);
      result = csock_printf(connection, "%s", big);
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
  write_text(session, connection, format, ap);
  va_end(ap);
  for (int i = 0; i < count; ++i)
    pop3lib_enqueue(session, static_cast<pop3lib_state>(answers[i].answer), answers[i].mail);
}

void pop3lib_send(pop3lib_session *session, csock *connection,
                  std::initializer_list<pop3lib_state> answers, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_text(session, connection, format, ap);
  va_end(ap);
  for (pop3lib_state answer : answers) pop3lib_enqueue(session, answer);
}

// ---- answers

pop3lib_answer pop3lib_classify(const char *text, size_t length, pop3lib_input input,
                                pop3lib_shape shape) {
  pop3lib_answer a{pop3lib_reply::data, input, text, length};
  // Pieces and rests of an over-long line are text; only the text shape
  // receives them, its first pieces as well.
  if (shape == pop3lib_shape::text && input != pop3lib_input::line) return a;
  if (shape == pop3lib_shape::single) {
    if (std::strncmp(text, "+OK", 3) == 0)
      a.reply = pop3lib_reply::ok;
    else if (std::strncmp(text, "-ERR", 4) == 0)
      a.reply = pop3lib_reply::err;
    else
      a.reply = text[0] == '+' ? pop3lib_reply::more : pop3lib_reply::other;
    return a;
  }
  // Text, not length: a line that a NUL byte ends early reads as its text.
  const bool end = std::strcmp(text, ".") == 0 || (shape == pop3lib_shape::listing && *text == '\0');
  if (end) a.reply = pop3lib_reply::end;
  return a;
}

pop3lib_taken pop3lib_take_answer(csock *connection, pop3lib_session *session,
                                  pop3lib_shape shape, pop3lib_answer *answer) {
  char *line = nullptr;
  const int result = csock_getline(connection, &line);
  if (result == 0 || line == nullptr) return pop3lib_taken::nothing;
  pop3lib_attempt_state &a = session->attempt;
  const size_t length = result < 0 ? static_cast<size_t>(-static_cast<int64_t>(result))
                                   : static_cast<size_t>(result - 1);
  a.line_has_nul = std::memchr(line, '\0', length) != nullptr ? 1 : 0;
  pop3lib_input input = pop3lib_input::line;
  if (result < 0) {
    // An over-long line: in text all of it is text; elsewhere its first
    // piece stands for the line, and what follows is dropped.
    input = a.in_long_line == 0 ? pop3lib_input::first_piece : pop3lib_input::piece;
    a.in_long_line = 1;
    if (shape != pop3lib_shape::text && input == pop3lib_input::piece) return pop3lib_taken::dropped;
  } else if (a.in_long_line != 0) {
    a.in_long_line = 0;
    if (shape != pop3lib_shape::text) return pop3lib_taken::dropped;
    input = pop3lib_input::rest;  // never the end marker: that is a line of its own
  }
  *answer = pop3lib_classify(line, length, input, shape);
  return pop3lib_taken::answer;
}

const char *pop3lib_unstuffed(const pop3lib_answer &answer, size_t *length) {
  const char *text = answer.text;
  switch (answer.input) {
    case pop3lib_input::line:
      if (*text == '.') ++text;
      *length = std::strlen(text);
      return text;
    case pop3lib_input::first_piece:
      *length = answer.length;
      if (*length > 0 && *text == '.') {
        ++text;
        --*length;
      }
      return text;
    case pop3lib_input::piece:
    case pop3lib_input::rest: break;
  }
  *length = answer.length;
  return text;
}
