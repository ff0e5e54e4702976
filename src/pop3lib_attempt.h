// What one connection attempt of a run carries: the protocol states, the
// commands awaiting their answers, and what the attempt learns on the way.
#ifndef POP3LIB_ATTEMPT_H
#define POP3LIB_ATTEMPT_H

#include <cstddef>
#include <cstdint>

#include "pop3lib.h"

// Protocol states of a run; values are fixed (tests and logs show them).
enum pop3lib_state : int {
  POP3LIB_STATE_GREETING = 0,
  POP3LIB_STATE_USER = 1,
  POP3LIB_STATE_PASS = 2,
  POP3LIB_STATE_STAT = 3,
  POP3LIB_STATE_LIST = 6,
  POP3LIB_STATE_LIST_LINES = 7,
  POP3LIB_STATE_UIDL = 8,
  POP3LIB_STATE_UIDL_LINES = 9,
  POP3LIB_STATE_TOP = 10,
  POP3LIB_STATE_HEADER = 11,
  POP3LIB_STATE_BODY = 12,
  POP3LIB_STATE_RETR = 13,
  POP3LIB_STATE_DELE = 15,
  POP3LIB_STATE_QUIT = 16,
  POP3LIB_STATE_CAPA = 17,       // fast conversation: the answer to CAPA
  POP3LIB_STATE_CAPA_LINES = 18, // and its capability lines
  POP3LIB_STATE_STLS = 19,       // TLS policy: the answer to STLS
  POP3LIB_STATE_UPGRADE = 20,    // and the handshake that follows it
  POP3LIB_STATE_UTF8 = 21,       // the answer to UTF8
  POP3LIB_STATE_AUTH = 22,       // SASL login: each answer of the AUTH exchange
};

// How a run ends; the engine and the time limits record it, the end of the
// run acts on it. The host sees only error_code and error_text.
enum class pop3lib_outcome : int32_t {
  none,          // nothing decided this attempt: the connection was lost
  success,       // "+OK" to QUIT
  no_mails,      // STAT counted none
  failed,        // the error stored on the account stands
  restart_plain, // the SSL attempt's greeting was refused: start again on 110
  restart,       // a hint proved wrong: start again where the run started
};

// A command written and waiting for its answer.
struct pop3lib_command {
  int32_t answer;       // the pop3lib_state that reads the answer
  pop3lib_email *mail;  // the mail of TOP, RETR or DELE; NULL otherwise
};
// The most commands ever waiting: the pipeline's mail commands behind one
// another (kPop3libPipelineDepth), then QUIT; the login's five fit as well.
constexpr int32_t kPop3libPipelineDepth = 64;
constexpr int32_t kPop3libQueueSize = kPop3libPipelineDepth + 1;

struct pop3lib_sasl;

// What one connection attempt of a run learns and decides; a new attempt
// starts from these values.
struct pop3lib_attempt_state {
  pop3lib_outcome outcome = pop3lib_outcome::none;
  int32_t tls = 0;             // this connection runs over TLS
  int32_t in_long_line = 0;    // the line being read was over-long
  int32_t line_has_nul = 0;    // the line handed on holds a NUL byte: its text ends early
  int32_t oldest_outside = 0;  // the oldest kept mail is listed below the window
  uint32_t capa = 0;           // POP3LIB_CAPA_* of this connection's server
  int32_t capa_known = 0;      // capa holds this connection's capabilities
  int32_t utf8_sent = 0;
  int32_t pipelining = 0;      // commands go out ahead of their answers
  int32_t probe = 0;           // NOOP written behind PASS, its answer awaited
  int32_t confirm_ahead = 0;   // the listing went with the login: STAT's answer
                               // shows that the server kept it
  // Every command written whose answer is not complete, oldest first (a
  // ring): the state that reads its answer, and the mail it is for.
  pop3lib_command queue[kPop3libQueueSize] = {};
  int32_t queue_head = 0;
  int32_t queue_count = 0;
  int32_t quit_sent = 0;
  int32_t broken = 0;  // a command not written or not queued: the error to end with
  // SASL login (pop3lib_set_auth): the mechanisms the SASL line offered, the
  // exchange under way (owned: pop3lib_attempt_end frees it) and the
  // continuations it answered.
  uint32_t sasl_offered = 0;
  pop3lib_sasl *sasl = nullptr;
  int32_t auth_steps = 0;
  int32_t exchange_open = 0;  // AUTH written, its verdict (+OK or -ERR) not yet read
  int32_t derive_timer = 0;  // the next slice of a SCRAM key derivation
  // The listing went behind PASS on a host's hint only: its answer is
  // awaited this long after PASS's, then the run starts again without.
  int32_t hint_timer = 0;
  int32_t capa_with_login = 0;  // CAPA went in one piece with the login
  int32_t stls_with_capa = 0;   // STLS went in one piece with CAPA, unanswered
  int32_t upgraded = 0;         // the connection was upgraded with STLS
  uint32_t capa_before_upgrade = 0;  // POP3LIB_CAPA_* announced before STLS
  int32_t unbound_retry = 0;    // a refused -PLUS login is tried again without binding
  // The mails LIST named, by number, until UIDL's answer is complete (owned:
  // pop3lib_attempt_end frees it). by_number_off: no memory to grow it, the
  // lookups walk the run list.
  pop3lib_email **by_number = nullptr;
  pop3lib_email *listed_last = nullptr;  // the mail LIST's last line appended
  size_t by_number_count = 0;
  size_t by_number_size = 0;
  int32_t by_number_off = 0;
};
// Frees what the attempt owns; the next attempt starts from a fresh one.
void pop3lib_attempt_end(pop3lib_attempt_state *attempt);

#endif  // POP3LIB_ATTEMPT_H
