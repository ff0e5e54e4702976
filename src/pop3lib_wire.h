// The conversation's wire: the commands awaiting their answers, the one
// send, and what an answer line is before any handler reads it.
#ifndef POP3LIB_WIRE_H
#define POP3LIB_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "pop3lib_attempt.h"
#include "tyvcsock.h"

struct pop3lib_session;

// ---- the command ring

// Every command written is an entry, and each answer belongs to the head
// entry. Whether commands go ahead of their answers is decided where they
// are queued: the login's and the listing's in the login, the mails' in
// the pipeline. The writers never hold more than kPop3libQueueSize entries.
void pop3lib_enqueue(pop3lib_session *session, pop3lib_state answer,
                     pop3lib_email *mail = nullptr);
// The head entry's answer is complete.
void pop3lib_dequeue(pop3lib_session *session);
const pop3lib_command *pop3lib_queue_front(const pop3lib_session *session);
const pop3lib_command *pop3lib_queue_back(const pop3lib_session *session);

// A command the layer did not take gets no answer, and one whose answer
// finds no entry would be read as the next one's: either way the
// conversation is lost. The entry point that called the handler ends the
// run once the handler has returned: code 604 as for any lost connection,
// or the error given. The first such code stands.
void pop3lib_broken(pop3lib_session *session, int code = POP3LIB_ERR_CONNECT);

// ---- the one send

// Writes the text in one write and queues the answers it awaits, oldest
// first (none: a line no answer belongs to); a write the layer did not
// take, or an entry the ring cannot hold, breaks the conversation.
void pop3lib_send_to(pop3lib_session *session, csock *connection, const pop3lib_command *answers,
                     int count, const char *format, ...) __attribute__((format(printf, 5, 6)));
void pop3lib_send(pop3lib_session *session, csock *connection,
                  std::initializer_list<pop3lib_state> answers, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a text that holds a secret: the bytes from secret_at (an
// offset into the formatted text) to the end of their line, which the
// socket layer's trace shows as "***". While an AUTH exchange is open
// (attempt.exchange_open), every write but the cancel "*" is secret whole:
// the exchange's responses carry the password or a proof of it.
constexpr size_t kPop3libNoSecret = static_cast<size_t>(-1);
void pop3lib_send_secret_to(pop3lib_session *session, csock *connection, size_t secret_at,
                            const pop3lib_command *answers, int count, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void pop3lib_send_secret(pop3lib_session *session, csock *connection, size_t secret_at,
                         std::initializer_list<pop3lib_state> answers, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// ---- answers

// How the state that reads a line takes it: one line, or the lines of a
// multi-line answer up to ".", in a listing up to an empty line as well, or
// as text, where every piece of an over-long line is text too.
enum class pop3lib_shape : uint8_t { single, lines, listing, text };

enum class pop3lib_reply : uint8_t {
  ok,     // "+OK"
  err,    // "-ERR"
  more,   // a continuation: "+" without "OK"
  other,  // any other single line
  data,   // a line of a multi-line answer
  end,    // the line that ends a multi-line answer
};

// What the layer handed over: a whole line, the first 1024-byte piece of
// an over-long line, a later piece, or the rest that ends it.
enum class pop3lib_input : uint8_t { line, first_piece, piece, rest };

struct pop3lib_answer {
  pop3lib_reply reply;
  pop3lib_input input;
  const char *text;  // NUL-terminated; a NUL byte may end it early
  size_t length;     // the bytes the layer handed over
  bool positive() const { return reply == pop3lib_reply::ok; }
};

// The classification of a line (or a piece) as shape reads it. Inline:
// every line of every answer passes here.
inline pop3lib_answer pop3lib_classify(const char *text, size_t length, pop3lib_input input,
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
  const bool end = (text[0] == '.' && text[1] == '\0') ||
                   (shape == pop3lib_shape::listing && text[0] == '\0');
  if (end) a.reply = pop3lib_reply::end;
  return a;
}

// Reads what the layer has for the state's shape. An over-long line outside
// text reaches its handler as its first piece alone: a rest taken as a line
// of its own would let a sender forge a header line or a listing line.
enum class pop3lib_taken : uint8_t { nothing, dropped, answer };
// A complete line read: "+OK" or "-ERR" closes an open AUTH exchange,
// whichever state reads it.
inline void pop3lib_heard(pop3lib_attempt_state &a, const char *line) {
  if (a.exchange_open != 0 && (std::strncmp(line, "+OK", 3) == 0 || std::strncmp(line, "-ERR", 4) == 0))
    a.exchange_open = 0;
}
inline pop3lib_taken pop3lib_take_answer(csock *connection, pop3lib_attempt_state &a,
                                         pop3lib_shape shape, pop3lib_answer *answer) {
  char *line = nullptr;
  const int result = csock_getline(connection, &line);
  if (result == 0 || line == nullptr) return pop3lib_taken::nothing;
  const size_t length = result < 0 ? static_cast<size_t>(-static_cast<int64_t>(result))
                                   : static_cast<size_t>(result - 1);
  a.line_has_nul = std::memchr(line, '\0', length) != nullptr ? 1 : 0;
  if (result > 0) pop3lib_heard(a, line);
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

// The text a line of a multi-line text answer carries: a dot that stuffs
// the start of a line (or of an over-long line's first piece) dropped; a
// line's text ends at a NUL byte.
const char *pop3lib_unstuffed(const pop3lib_answer &answer, size_t *length);

#endif  // POP3LIB_WIRE_H
