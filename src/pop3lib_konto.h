// The account's block: its public record and, behind it in one allocation,
// the private record of what the library keeps of it besides (what its
// server announced, its TLS memory, the last attempt, the mails counted new,
// the UIDs the host has seen, its own settings, what a host handed over).
#ifndef POP3LIB_KONTO_H
#define POP3LIB_KONTO_H

#include <cstddef>
#include <cstdint>

#include "pop3lib.h"
#include "pop3lib_mails.h"
#include "tyvcsock.h"

#define POP3LIB_PORT_SSL 995
#define POP3LIB_PORT_PLAIN 110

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

// The record's layout is the interface, so this lives behind it in the same
// block (pop3lib_add_konto makes every account): found without a search,
// freed with the account. Per-account settings and memory go here, never
// into lists keyed by the account.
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

pop3lib_konto *pop3lib_konto_alloc();
// Frees what the private record owns, and the account's block.
void pop3lib_konto_release(pop3lib_konto *konto);
// Forgets what was learnt of the account's server (its port changed): the
// capabilities, the TLS memory, the last attempt, the new mails, the
// handed records.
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
// What a host handed over: the held records, the TLS session.
void pop3lib_handed_forget(const pop3lib_konto *konto);
void pop3lib_tls_forget(const pop3lib_konto *konto);
// What a run takes from the account's own settings, given the process-wide
// ones; the options are NULL without any.
const csock_tls_options *pop3lib_konto_tls_options(const pop3lib_konto *konto);
int32_t pop3lib_konto_tls_policy(const pop3lib_konto *konto, int32_t process_wide);
int32_t pop3lib_konto_fast(const pop3lib_konto *konto, int32_t process_wide);

#endif  // POP3LIB_KONTO_H
