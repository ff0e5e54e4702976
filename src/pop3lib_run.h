// The record of one run of one account, as the completion, the hints and
// the conversation read and fill it; the session module starts and ends it.
#ifndef POP3LIB_RUN_H
#define POP3LIB_RUN_H

#include <cstdint>

#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "tyvcsock.h"

// One run of one account. The fields up to with_body are laid out as the
// host may read them (tests/core pins their order); the rest is the
// library's own bookkeeping.
struct pop3lib_session {
  pop3lib_session *next;
  pop3lib_konto *konto;  // not owned; NULL once the account was released
  pop3lib_email *mails;  // owned run list
  pop3lib_email *cursor; // mail whose command is in work
  void *context;
  pop3lib_konto_callback callback;
  int32_t state;
  int32_t newest_changed;
  int32_t stat_count;
  int32_t stat_size;
  uint32_t delete_count;
  csock *connection; // open connection or NULL
  int32_t timer;     // pending answer timer handle, 0 when none
  int32_t timeout;
  int32_t with_body;
  int32_t attempts;         // connector starts of this run, the first included
  int32_t depth;            // library callbacks of this session on the stack
  int32_t released;         // released while depth > 0: freed when it drops to 0
  // Fixed at the poll: the fast conversation (pop3lib_set_fast_poll) and
  // the TLS policy (pop3lib_set_tls_policy).
  int32_t fast;
  int32_t tls_policy;
  int32_t tls_resume;  // fast and pop3lib_set_tls_resumption: sessions kept
  // Survive the restart on plain 110 (set at each start from the account).
  int32_t ssl_skipped;      // the SSL attempt was skipped, not failed
  int32_t stls_only;        // 995's last handshake failed: 110 only with STLS
  // Everything else of one connection attempt: reset whole at each start.
  pop3lib_attempt_state attempt;
};

#endif  // POP3LIB_RUN_H
