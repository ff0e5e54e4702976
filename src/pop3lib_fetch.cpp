// The fetch: the mails' commands one by one or pipelined (TOP, DELE), the
// header and body of each TOP answer, DELE's answer, and QUIT.
#include <cstdio>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_phases.h"

void pop3lib_write_quit(csock *connection, pop3lib_session *session) {
  if (session->attempt.quit_sent != 0) return;
  pop3lib_send(session, connection, {POP3LIB_STATE_QUIT}, "QUIT\r\n");
  session->attempt.quit_sent = 1;
}

namespace {

// ---- the mails' commands

void send_quit(csock *connection, pop3lib_session *session) {
  pop3lib_write_quit(connection, session);
  pop3lib_next_state(session, POP3LIB_STATE_QUIT);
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
void send_command(csock *connection, pop3lib_session *session) {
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
  const pop3lib_command answer{state_for(session->cursor), session->cursor};
  pop3lib_send_to(session, connection, &answer, 1, "%s", command);
  pop3lib_next_state(session, state_for(session->cursor));
}

// Sends the commands that fit into the pipeline in one write, QUIT after
// the last mail's. At most kPop3libPipelineDepth wait for their answers, so
// the output buffer stays small however long the listing.
void fill_pipeline(csock *connection, pop3lib_session *session) {
  char batch[1024];
  size_t used = 0;
  pop3lib_command answers[kPop3libQueueSize];
  int count = 0;  // the batch's answers, queued with its write
  auto flush = [&] {
    if (used > 0) pop3lib_send_to(session, connection, answers, count, "%s", batch);
    used = 0;
    count = 0;
  };
  pop3lib_attempt_state &a = session->attempt;
  while (a.queue_count + count < kPop3libPipelineDepth && a.quit_sent == 0) {
    const pop3lib_command *last = count > 0 ? &answers[count - 1] : pop3lib_queue_back(session);
    pop3lib_email *next =
        commanded(last != nullptr && last->mail != nullptr ? last->mail->next : session->cursor);
    if (sizeof batch - used < 64) flush();
    if (next == nullptr || session->konto == nullptr) {
      used += static_cast<size_t>(std::snprintf(batch + used, sizeof batch - used, "QUIT\r\n"));
      answers[count++] = {POP3LIB_STATE_QUIT, nullptr};
      a.quit_sent = 1;
      break;
    }
    used += static_cast<size_t>(format_command(batch + used, sizeof batch - used, session, next));
    answers[count++] = {state_for(next), next};
  }
  flush();
}

// The answer expected next is the head entry's: its mail's, or QUIT's.
// Before the first command there is none yet, and the first mail that
// needs one comes first.
void expect_head(csock *connection, pop3lib_session *session) {
  const pop3lib_command *head = pop3lib_queue_front(session);
  session->cursor = head != nullptr ? head->mail : commanded(session->cursor);
  if (head != nullptr)
    pop3lib_next_state(session, static_cast<pop3lib_state>(head->answer));
  else
    pop3lib_next_state(session,
                       session->cursor != nullptr ? state_for(session->cursor) : POP3LIB_STATE_QUIT);
  fill_pipeline(connection, session);
}

// The cursor's answer is complete: on to the next mail.
void next_mail(csock *connection, pop3lib_session *session) {
  pop3lib_dequeue(session);
  if (session->cursor != nullptr) session->cursor = session->cursor->next;
  if (session->attempt.pipelining == 0) {
    send_command(connection, session);
    return;
  }
  expect_head(connection, session);
}

// ---- headers and bodies

pop3lib_verdict header_ended(pop3lib_session *session, pop3lib_email *mail) {
  mail->header_done = 1;
  mailhdr_mimedecode(mail->header);
  mailhdr_compute_date(mail->header);
  if (session->with_body == 0) return pop3lib_go_on();
  SLAB_FREE(mail->body);
  mail->body_truncated = 0;
  mail->body_len = 0;
  mail->body = static_cast<char *>(SLAB_CALLOC(POP3LIB_BODY_SIZE + 1, 1));
  mail->body_end = mail->body;
  if (mail->body == nullptr) return pop3lib_fail(POP3LIB_ERR_NOMEM, nullptr, 0);
  pop3lib_next_state(session, POP3LIB_STATE_BODY);
  return pop3lib_go_on();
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

}  // namespace

void pop3lib_start_commands(csock *connection, pop3lib_session *session) {
  session->cursor = session->mails;
  if (session->attempt.pipelining != 0)
    expect_head(connection, session);
  else
    send_command(connection, session);
}

pop3lib_verdict pop3lib_on_top(csock *, pop3lib_session *session, const pop3lib_answer &answer) {
  if (!answer.positive()) return pop3lib_fail_server(POP3LIB_ERR_TOP, answer);
  pop3lib_next_state(session, POP3LIB_STATE_HEADER);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_header_line(csock *connection, pop3lib_session *session,
                                       const pop3lib_answer &answer) {
  pop3lib_email *mail = session->cursor;
  if (answer.reply == pop3lib_reply::end) {
    next_mail(connection, session);
    return pop3lib_go_on();
  }
  if (mail == nullptr || mail->header == nullptr) return pop3lib_go_on();
  if (*answer.text == '\0') return header_ended(session, mail);
  if (mail->header_done == 0) mailhdr_parseline(mail->header, answer.text);
  return pop3lib_go_on();
}

// The raw lines become the text shown, in the record's own buffer.
static void decode_body(pop3lib_email *mail) {
  if (mail->body == nullptr || mail->header == nullptr) return;
  const long length = mime_decode_text(mail->body, POP3LIB_BODY_SIZE + 1, mail->body_len,
                                       mailhdr_content_type(mail->header),
                                       mailhdr_transfer_encoding(mail->header),
                                       MAILLIB_DECODE_PREVIEW);
  if (length < 0) return;  // no memory: the raw lines stay
  mail->body_len = static_cast<uint32_t>(length);
  mail->body_end = mail->body + length;
}

// Every piece of an over-long body line is text; only whole lines and the
// rest of an over-long one end in a line end.
pop3lib_verdict pop3lib_on_body_line(csock *connection, pop3lib_session *session,
                                     const pop3lib_answer &answer) {
  pop3lib_email *mail = session->cursor;
  if (answer.reply == pop3lib_reply::end) {
    if (mail != nullptr) decode_body(mail);
    next_mail(connection, session);
    return pop3lib_go_on();
  }
  if (mail == nullptr || mail->body == nullptr) return pop3lib_go_on();
  size_t length = 0;
  const char *text = pop3lib_unstuffed(answer, &length);
  const bool line_end =
      answer.input == pop3lib_input::line || answer.input == pop3lib_input::rest;
  store_body(mail, text, length, line_end);
  return pop3lib_go_on();
}

pop3lib_verdict pop3lib_on_dele(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  if (!answer.positive()) return pop3lib_fail_server(POP3LIB_ERR_DELE, answer);
  next_mail(connection, session);
  return pop3lib_go_on();
}

// With commands written ahead, a line already waiting behind QUIT's answer
// means the server gave more answers than it was sent commands, so some
// were read as another command's: nothing of the run may be kept.
pop3lib_verdict pop3lib_on_quit(csock *connection, pop3lib_session *session,
                                const pop3lib_answer &answer) {
  char *more = nullptr;
  if (!answer.positive()) return pop3lib_fail_server(POP3LIB_ERR_QUIT, answer);
  if (session->attempt.pipelining != 0 && csock_getline(connection, &more) > 0 && more != nullptr)
    return pop3lib_fail(POP3LIB_ERR_QUIT, more, 1);
  return pop3lib_succeed();
}
