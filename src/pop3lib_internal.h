// Internal interface shared by the library's sources. Nothing here is exported.
#ifndef POP3LIB_INTERNAL_H
#define POP3LIB_INTERNAL_H

#include <ctime>

#include <mxml.h>

#include "kivlib.h"
#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "pop3lib_konto.h"
#include "pop3lib_mails.h"
#include "tyvcsock.h"

// What happened to a port-110 account's SSL-first handling.
enum class pop3lib_ssl_event {
  port_changed,      // the account's port was set
  ssl_unavailable,   // no TLS in this process: go straight to plain 110
  retry_ssl,         // a TLS policy's periodic new try of 995 after a fall-back
  no_connection,     // the connector found no connection
  connect_error,     // the connector failed otherwise
  greeting_answered, // the server greeted
  greeting_refused,  // the server refused with its greeting
};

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

#define POP3LIB_INPUT_TIMEOUT 120
// Longest error text that names the server ("... zu \"<server>\"").
constexpr size_t kPop3libHostTextKept = 510;

// pop3lib_intern.cpp: errors, the change event.
void pop3lib_set_error(pop3lib_konto *konto, const char *text, int from_server, int code);
void pop3lib_send_event(pop3lib_konto *konto);

// pop3lib_session.cpp
int pop3lib_session_valid(const pop3lib_session *session);
void pop3lib_session_free(pop3lib_session *session);
int pop3lib_session_start(pop3lib_session *session);
// The one end of every run: timer, poll_state, completion by outcome,
// callback, release. The session is gone afterwards (or restarted).
void pop3lib_session_end(pop3lib_session *session);
// The host name connectors and certificate checks are given.
const char *pop3lib_connect_host(const pop3lib_konto *konto);

// The SSL-first rules of port-110 accounts, event 294 included. True when
// the run is to start again (on plain 110). session may be NULL.
bool pop3lib_ssl_transition(pop3lib_konto *konto, pop3lib_ssl_event event,
                            pop3lib_session *session);
// Keeps a session alive while a library callback of it is on the stack:
// a release inside (the close handler runs inside csock_close) is carried
// out when the outermost guard ends.
class pop3lib_session_guard {
 public:
  explicit pop3lib_session_guard(pop3lib_session *session);
  ~pop3lib_session_guard();
  pop3lib_session_guard(const pop3lib_session_guard &) = delete;
  pop3lib_session_guard &operator=(const pop3lib_session_guard &) = delete;

 private:
  pop3lib_session *session_;
};

// pop3lib_prot.cpp: the one writer of session->state, traced by name (start:
// a connection attempt begins, traced even when the state stays).
void pop3lib_set_state(pop3lib_session *session, pop3lib_state state, bool start);
void pop3lib_cancel_hint_timer(pop3lib_session *session);
// Callbacks registered with the socket layer.
void pop3lib_handle_line(csock *connection, void *session);
void pop3lib_session_closed(csock *connection, void *session);
// UIDs compared byte for byte; NULL matches nothing.
bool pop3lib_same_uid_text(const char *a, const char *b);
bool pop3lib_listed_uid(const pop3lib_email *list, const char *uid);
// The held record that listed, a mail of the run, need not fetch again,
// or NULL.
pop3lib_email *pop3lib_reusable(pop3lib_konto *konto, const pop3lib_session *session,
                                const pop3lib_email *listed);

// pop3lib_hints.cpp: what a host keeps of an account across processes.
// Before a TLS handshake of the fast conversation: keeps the layer's
// sessions and offers the account's own.
void pop3lib_tls_offer(const pop3lib_konto *konto);
// While the connection's close callback runs: the newest session its
// server handed out becomes the account's.
void pop3lib_tls_take(const pop3lib_konto *konto, csock *connection);

// pop3lib_complete.cpp: the completion of a run by its outcome (success or
// no mails).
void pop3lib_complete_success(pop3lib_session *session, pop3lib_konto *konto);
void pop3lib_complete_empty(pop3lib_konto *konto);

// pop3lib_uids.cpp: the store's clock; tests replace it. NULL restores time().
using pop3lib_clock_fn = time_t (*)();
void uids_set_clock(pop3lib_clock_fn clock);
time_t uids_now();
// The library's own writes of the store (uids_save's rules), left pending
// while the host writes (uids_set_host_writes).
void uids_save_own(int force);

// pop3lib_uids_file.cpp: the store's file and the text between records
// (ISO-8859-1) and tree (UTF-8).
// Text the file can carry: not NULL, no control characters.
bool uids_storable(const char *text);
// Record text equal to tree text, without copying.
bool uids_same_text(const char *latin1, const char *utf8);
// Tree text as an own ISO-8859-1 copy; NULL without memory.
char *uids_latin1_copy(const char *utf8);
// Sets an attribute from record text; false when it cannot be stored.
bool uids_set_text(mxml_node_t *node, const char *attr, const char *latin1);

// Record text converted for the tree; get() is NULL without memory.
class uids_utf8_text {
 public:
  explicit uids_utf8_text(const char *latin1);
  ~uids_utf8_text();
  uids_utf8_text(const uids_utf8_text &) = delete;
  uids_utf8_text &operator=(const uids_utf8_text &) = delete;
  const char *get() const { return text_; }

 private:
  char inline_[128];
  char *text_;
};

// A symbolic link at path is followed, for reading and writing alike.
enum uids_read_result {
  UIDS_READ_OK,          // *doc holds the file's document
  UIDS_READ_MISSING,     // no file
  UIDS_READ_UNREADABLE,  // no store file (or over 4 MiB, or nested too deep):
                         // set aside as "<file>.bad"
  UIDS_READ_REFUSED,     // there, but not read now (not a regular file, an
                         // error other than ENOENT, no memory): try again later
};
// *error: the errno of a refused read, else 0.
uids_read_result uids_read_file(const char *path, mxml_node_t **doc, int *error);
// The document a file holds, read as the store reads it, without mending it
// or setting anything aside; NULL when it does not load.
mxml_node_t *uids_parse_file(const char *path);
// Replaces the file whole with the document; 0 or the errno of the failure
// (EIO when the written file would not load), the old file then untouched.
int uids_write_file(const char *path, mxml_node_t *doc);

#endif // POP3LIB_INTERNAL_H
