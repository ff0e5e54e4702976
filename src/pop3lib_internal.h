// Internal interface shared by the library's sources. Nothing here is exported.
#ifndef POP3LIB_INTERNAL_H
#define POP3LIB_INTERNAL_H

#include <ctime>

#include <mxml.h>

#include "kivlib.h"
#include "pop3lib.h"
#include "pop3lib_attempt.h"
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

#define POP3LIB_PORT_SSL 995
#define POP3LIB_PORT_PLAIN 110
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

// What the library keeps of an account beyond its public record. The
// record's layout is the interface, so this lives behind it in the same
// block (pop3lib_add_konto makes every account): found without a search,
// freed with the account. Per-account settings and memory go here, never
// into lists keyed by the account.
// Whether commands written behind PASS reach the server: a server whose
// login process hands the connection to another process after PASS may drop
// what it had read beyond PASS, though it announces PIPELINING.
enum class pop3lib_ahead : int32_t { unknown, works, lost };
struct pop3lib_capa_memory {
  int32_t used;
  uint16_t port;
  int32_t tls;
  uint32_t flags;  // POP3LIB_CAPA_*
  pop3lib_ahead ahead;
  uint32_t sasl;   // the mechanisms of the SASL line, pop3lib_sasl_offered's set
  int32_t hinted;  // handed over by the host, not yet seen to hold here
};
// Whether the account's server takes the SCRAM -PLUS forms as bound here:
// some bind only TLS 1.2 (tls-unique) and refuse TLS 1.3's tls-exporter.
enum class pop3lib_binding : int32_t { unknown, works, refused };
struct pop3lib_new_mail {
  pop3lib_new_mail *next;
  const pop3lib_email *mail;
};
struct pop3lib_konto_private {
  // What the server announced, asked once per port and connection kind
  // (before and after STLS a server may announce different capabilities).
  // Between two port changes an account connects to at most two ports.
  pop3lib_capa_memory capa[4];
  // TLS policy of a port-110 account. plain_runs: runs on plain 110 since
  // it fell back; every 4th tries 995 again, so one failed attempt does not
  // keep it on plain for good. upgrade_only: its last attempt on 995
  // reached the port and then failed in the handshake; someone on the path
  // may be breaking it, so until 995 works again (or gives no connection at
  // all) 110 only serves to upgrade.
  int32_t plain_runs;
  int32_t upgrade_only;
  // The last connection attempt as the socket layer reported it to this
  // account's own run (the layer's record per host and port is shared).
  int32_t attempt_known;
  csock_attempt attempt;
  // The mails the last successful run counted new.
  pop3lib_new_mail *new_mails;
  // The UIDs the host handed over as seen, sorted for the lookup.
  char **seen_uids;
  unsigned seen_count;
  // The account's own settings: TLS options (NULL: the layer's process-wide
  // ones), owned with their strings; a policy and a fast conversation of its
  // own where the flags say so.
  csock_tls_options *tls_options;
  int32_t has_tls_policy;
  int32_t tls_policy;
  int32_t has_fast;
  int32_t fast;
  // error_text holds the server's words (pop3lib_error_from_server).
  int32_t error_from_server;
  // The STAT count of the last successful run, plus one (0: none yet).
  int64_t maildrop_plus_one;
  // Login (pop3lib_set_auth): the account's POP3LIB_AUTH_* setting, and the
  // mechanism its last run logged in with or tried, as pop3lib_sasl_mech
  // plus one (0: the run did not get that far).
  int32_t auth;
  int32_t auth_used;
  pop3lib_binding binding;
  int32_t tls_resumed;  // the last connection resumed a TLS session
  // Handed over by a host that keeps them across processes
  // (pop3lib_import_hints, pop3lib_import_held): the TLS session to offer,
  // and held records of an earlier process that the next completed run may
  // reuse as the account's own held records.
  unsigned char *tls_session;
  size_t tls_session_len;
  pop3lib_email *handed;
};
struct pop3lib_konto_block {
  pop3lib_konto konto;  // first: the host's pointer is the block's
  pop3lib_konto_private own;
};
inline pop3lib_konto_private *pop3lib_private(const pop3lib_konto *konto) {
  auto *block = reinterpret_cast<pop3lib_konto_block *>(const_cast<pop3lib_konto *>(konto));
  return &block->own;
}

// pop3lib_account.cpp: the account's block and its private record.
pop3lib_konto *pop3lib_konto_alloc();
// Frees what the private record owns, and the account's block.
void pop3lib_konto_release(pop3lib_konto *konto);
// Forgets what was learnt of the account's server (its port changed): the
// capabilities, the TLS memory, the last attempt, the new mails.
void pop3lib_forget_konto_state(const pop3lib_konto *konto);
// The last connection attempt. begin: a connector is set off; reported:
// called from inside the socket layer's callback that tells the run's
// attempt.
void pop3lib_attempt_begin(const pop3lib_konto *konto, int tls);
void pop3lib_attempt_reported(const pop3lib_konto *konto);
void pop3lib_attempt_forget(const pop3lib_konto *konto);
// reset: a completion starts (and the account goes); counted: the new-mail
// count took this mail.
void pop3lib_new_mails_reset(const pop3lib_konto *konto);
void pop3lib_new_mail_counted(const pop3lib_konto *konto, const pop3lib_email *mail);
// The UIDs the host handed over as seen (pop3lib_set_seen_uids).
bool pop3lib_has_seen(const pop3lib_konto *konto);
bool pop3lib_seen_uid(const pop3lib_konto *konto, const char *uid);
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

// pop3lib_konto_settings.cpp: what a run takes from the account's own
// settings, given the process-wide ones; the options are NULL without any.
const csock_tls_options *pop3lib_konto_tls_options(const pop3lib_konto *konto);
int32_t pop3lib_konto_tls_policy(const pop3lib_konto *konto, int32_t process_wide);
int32_t pop3lib_konto_fast(const pop3lib_konto *konto, int32_t process_wide);
void pop3lib_konto_settings_forget(const pop3lib_konto *konto);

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
void pop3lib_handed_forget(const pop3lib_konto *konto);
void pop3lib_tls_forget(const pop3lib_konto *konto);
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
