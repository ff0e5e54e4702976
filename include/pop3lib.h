/*
 * pop3lib.h - POP3 client library of the mail-notification daemon.
 *
 * Contracts
 * ---------
 * Threads: every call, and every callback the library makes, runs on the one
 *   thread that runs the host's event loop. The library takes no locks.
 * Event loop: the socket layer's (tyvcsock.h). A host with a libevent loop of
 *   its own hands its base in with csock_use_event_base before pop3lib_init
 *   and keeps owning it. From inside the poll callback every operation may be
 *   called; a new poll of the same account there returns -3, since its run
 *   is still listed until the callback has returned.
 * Callbacks: the poll callback, the event handler and every other callback
 *   the library makes must return normally, never throw: the library is
 *   built without exceptions, and one passing through it would skip the
 *   guard that holds a run's session until its handler returns, leaving the
 *   session half released.
 * Ownership: the account list (pop3_konto) owns its accounts; an account owns
 *   its strings and both of its mail lists (emails, delete_list); a mail record
 *   owns its uid, header object and body. The host reads records field by
 *   field and never frees or relinks them itself. Every account an
 *   operation is given is one that pop3lib_add_konto made: the library
 *   keeps memory of its own behind each record.
 * Strings: NUL-terminated byte strings. Texts shown to users (error_text) are
 *   ISO-8859-1. Every string an account keeps is the library's own copy.
 * Results: operations return 0 on success and a small negative number on
 *   failure; operations that return a record return NULL on failure. The one
 *   exception is pop3lib_poll_konto, which returns a positive 2 while the
 *   library is stopped. Once a poll has started, its outcome reaches the host
 *   only through the account record and the callback.
 * Pointers: arguments documented as "must be non-NULL" are not checked.
 * Layout: the field order and integer widths of pop3lib_konto and
 *   pop3lib_email are part of the interface (the device is 32-bit).
 * History: which release added which operation is in CHANGELOG.md.
 */
#ifndef POP3LIB_H
#define POP3LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define POP3LIB_API __attribute__((visibility("default")))
#else
#define POP3LIB_API
#endif

struct mailhdr;    /* mail-header object of maillib.h; first member: uint32_t date */
struct stringlist; /* string list of maillib.h */
struct pop3lib_session;
struct csock_attempt; /* tyvcsock.h */

/* ssl_state: where a port-110 account stands in its SSL-first handling. */
#define POP3LIB_SSL_FIXED 0     /* connect to port as configured (not 110) */
#define POP3LIB_SSL_TRY_SSL 1   /* port 110: try SSL on 995 first */
#define POP3LIB_SSL_TRY_PLAIN 2 /* the SSL attempt failed: plain on 110 */
#define POP3LIB_SSL_SSL_OK 3    /* the server answered on 995 with SSL */
#define POP3LIB_SSL_PLAIN_OK 4  /* the server answered in plain on 110 */

/* poll_state bits. */
#define POP3LIB_POLL_RUNNING 0x01u /* a run was started */
#define POP3LIB_POLL_FAILED 0x04u  /* the last run failed */
#define POP3LIB_POLL_DONE 0x80u    /* a run completed; stays once set */

/* change_code values. */
#define POP3LIB_CHANGE_FEWER 100        /* a run left fewer mails than before */
#define POP3LIB_CHANGE_NO_MAILS 105     /* no mails while the list held some */
#define POP3LIB_CHANGE_NO_MAILS_AGAIN 106 /* no mails again after 105 */

/* error_code values; error_text holds the matching text. */
#define POP3LIB_NO_MAILS 105
#define POP3LIB_ERR_DNS 602
#define POP3LIB_ERR_TIMEOUT 603
#define POP3LIB_ERR_CONNECT 604
#define POP3LIB_ERR_LIST 610
#define POP3LIB_ERR_UIDL 611
#define POP3LIB_ERR_UIDL_NUMBER 612
#define POP3LIB_ERR_STAT 613
#define POP3LIB_ERR_QUIT 614
#define POP3LIB_ERR_GREETING 615
#define POP3LIB_ERR_TOP 616
#define POP3LIB_ERR_DELE 617
#define POP3LIB_ERR_NOMEM 618
#define POP3LIB_ERR_USER 621
#define POP3LIB_ERR_PASS 622
/* Only with a TLS policy of pop3lib_set_tls_policy: the plain connection
 * could not be secured, so nothing was logged in. Text "Keine
 * verschlüsselte Verbindung zu \"<server>\"" (ISO-8859-1), or the server's
 * answer to STLS. */
#define POP3LIB_ERR_NO_TLS 623
/* Only with a TLS policy, and neither USER nor PASS was sent; text as 623's
 * own. 624: the upgrade after STLS failed, in its handshake or at the
 * certificate; the socket layer's attempt record of the server and
 * connect_port (csock_last_attempt) tells which check, once it shows tls.
 * 625: a port-110 account on plain 110 whose last attempt on 995 failed in
 * the TLS handshake after its TCP connection stood, while 110 offered no
 * STLS; the record of port 995 tells how that handshake failed. */
#define POP3LIB_ERR_STLS_FAILED 624
#define POP3LIB_ERR_SSL_FAILED 625
/* Only with a SCRAM login (pop3lib_set_auth): the server's signature did
 * not verify, so the server does not know the password and is not the one
 * it claims to be. Text "Server \"<server>\" konnte sich nicht ausweisen
 * (SCRAM-Signatur falsch)". */
#define POP3LIB_ERR_SERVER_PROOF 630
/* Only with a SCRAM login: the server asked for more iterations of the key
 * derivation than POP3LIB_SCRAM_MAX_ITERATIONS, so the login was given up
 * before any proof was sent. Text "Server \"<server>\" verlangt zu viele
 * SCRAM-Iterationen (mehr als 1048576)". Counts up
 * to the bound are derived in slices on the loop's turns, so the run's time
 * limit, other runs and the host's events are served meanwhile. */
#define POP3LIB_ERR_SCRAM_ITERATIONS 631
#define POP3LIB_SCRAM_MAX_ITERATIONS 1048576u

/* Event raised (text: the account's server) when a port-110 account has
 * fallen back to plain POP3; at most once per port setting. It is raised
 * with Event_AddFrom and the account as its source, so that a handler set
 * with Event_SetSourceHandler can tell accounts of one server apart; one
 * set with Event_SetHandler sees it as from Event_Add. */
#define POP3LIB_EVENT_SSL_FALLBACK 294

/* Mail record action: what the current run does with a mail. */
#define POP3LIB_ACTION_NONE 0
#define POP3LIB_ACTION_KNOWN 1
#define POP3LIB_ACTION_DELETE 2
#define POP3LIB_ACTION_TOP 3
#define POP3LIB_ACTION_RETR 4

/* Mark kinds of a mail record's mark and of a store entry's state. */
#define UIDS_MARK_NONE 0
#define UIDS_MARK_READ 1
#define UIDS_MARK_INVISIBLE 2

#define POP3LIB_ERROR_TEXT_SIZE 1024
#define POP3LIB_BODY_SIZE 4096 /* body text kept per mail; buffer has one more */

typedef struct pop3lib_email {
  struct pop3lib_email *next; /* NULL at the tail */
  struct pop3lib_email *prev; /* NULL at the head */
  uint32_t number;            /* message number on the server */
  int32_t size;               /* octets, from LIST */
  char *uid;                  /* from UIDL; NULL while unnamed */
  struct mailhdr *header;     /* owned; its first member is the mail date */
  char *body;                 /* 4097-byte buffer or NULL */
  uint32_t body_len;          /* bytes stored, line ends included */
  char *body_end;             /* where the next body text goes */
  int32_t header_done;        /* 1 once the header's empty line arrived */
  int32_t body_truncated;     /* 1 once body text no longer fitted */
  uint32_t reserved;           /* the library's own */
  int32_t mark;   /* UIDS_MARK_* */
  int32_t action; /* POP3LIB_ACTION_* */
} pop3lib_email;

typedef struct pop3lib_konto {
  struct pop3lib_konto *next;
  char *server;
  uint16_t port;         /* as configured */
  uint16_t connect_port; /* used by the current or last connection */
  char *user;
  char *password; /* never NULL; empty when none was given */
  int32_t ssl_state;   /* POP3LIB_SSL_* */
  uint32_t max_mails;  /* listing window; 0 = no limit */
  uint32_t top_lines;  /* body lines asked for with TOP; 256 */
  int32_t mark_known;
  pop3lib_email *emails; /* sorted by date, oldest first, after a run */
  int32_t change_code;   /* POP3LIB_CHANGE_* or 0 */
  uint32_t number;       /* mails in emails */
  uint32_t number_new;
  uint32_t number_new_last;
  int32_t number_read;
  uint32_t oldest_date; /* mail dates: seconds since 2006-01-01 00:00 UTC */
  uint32_t newest_date;
  char *oldest_uid;
  char *newest_uid;
  int32_t from_oldest;
  int32_t daemon_value_1; /* 900 at creation; the library leaves it alone */
  int32_t daemon_value_2; /* -1 at creation */
  int32_t daemon_value_3; /* 0 at creation */
  uint32_t poll_state;    /* POP3LIB_POLL_* bits */
  uint32_t reserved;
  uint32_t dns_failures;
  char error_text[POP3LIB_ERROR_TEXT_SIZE]; /* ISO-8859-1, NUL-terminated */
  int32_t error_code;                       /* 0 = no error */
  pop3lib_email *delete_list;               /* mails the next poll deletes */
  int32_t event_sent;
} pop3lib_konto;

/* Completion callback of a poll: called once per run from the event loop
 * (or before pop3lib_poll_konto returns when the run cannot be set off),
 * never when the account was released during the run. It must not throw
 * (see Callbacks above). */
typedef void (*pop3lib_konto_callback)(pop3lib_konto *konto, void *context);

/* Head of the account list, in order of creation. */
POP3LIB_API extern pop3lib_konto *pop3_konto;
/* Head of the list of runs in progress. */
POP3LIB_API extern struct pop3lib_session *pop3_sessions;
/* Debug handle "pop3lib"; -1 until the first pop3lib_init. */
POP3LIB_API extern int dh_pop3lib;

/* Lifecycle. nameserver: dotted IPv4 address of a name server, or NULL for
 * the system's. Always returns 0; a second call while running does nothing. */
POP3LIB_API int pop3lib_init(const char *nameserver);
/* Writes a pending store change, drops the store and releases every account;
 * runs still in progress end later without calling back. */
POP3LIB_API void pop3lib_exit(void);

/* Accounts. add: NULL for a NULL or empty server or user, a user or password
 * holding CR or LF (it would put a second command on the wire), a stopped
 * library or no memory. An account with the same server and user (case
 * ignored) is returned unchanged. A NULL or empty password is stored empty. */
POP3LIB_API pop3lib_konto *pop3lib_add_konto(const char *server, uint16_t port,
                                             const char *user, const char *password);
/* Both arguments must be non-NULL; case is ignored. */
POP3LIB_API pop3lib_konto *pop3lib_find_konto(const char *server, const char *user);
/* Ignores NULL and records that are not listed. */
POP3LIB_API void pop3lib_free_konto(pop3lib_konto *konto);
POP3LIB_API void pop3lib_free_konten(void);
/* 0 replaced; -2 NULL, empty, or holding CR or LF; -1 no memory. konto must
 * be non-NULL. A run that has not sent PASS yet sends the new password. */
POP3LIB_API int pop3lib_change_password(pop3lib_konto *konto, const char *password);
/* Port 110 means: SSL on 995 first, then plain 110. konto must be non-NULL. */
POP3LIB_API void pop3lib_change_port(pop3lib_konto *konto, uint16_t port);
POP3LIB_API void pop3lib_reset_poll_state(pop3lib_konto *konto);
POP3LIB_API void pop3lib_clear_number_new(pop3lib_konto *konto);
/* First mail of emails with this uid (case counts); NULL for a NULL account.
 * delete_list is not searched. */
POP3LIB_API pop3lib_email *pop3lib_find_email(pop3lib_konto *konto, const char *uid);

/* Starts a run. with_body: also fetch the first top_lines body lines;
 * timeout: limit of the whole run in seconds, 0 for none.
 * 0 started; -1 konto or callback NULL; 2 library stopped; -3 a run of this
 * account is in progress (also from inside this account's own completion
 * callback: the run ends when the callback returns, so poll again later);
 * -4 no memory; -12 the connection attempt could not be set off: the run
 * has ended, error 604 is stored and the callback has already been called;
 * -10 the account has no server (no callback; cannot happen for accounts
 * made by pop3lib_add_konto). */
POP3LIB_API int pop3lib_poll_konto(pop3lib_konto *konto, int with_body, int timeout,
                                   void *context, pop3lib_konto_callback callback);
/* The fast conversation, for every poll started after the call; off (0) by
 * default, when every command, its order and its timing are as always.
 * On: a listed mail whose UID the account already holds with a complete
 * header (and body text, in a run with bodies) is not fetched again: the
 * held record is kept, as the same object, with the number and size of the
 * new listing, and counts, marks, order and store come out as if it had
 * been fetched. The server is asked CAPA once per account and port (the
 * answer is kept in memory until the port changes or the account is
 * released; a TLS policy asks again on every plain connection); when it
 * announces PIPELINING, USER and PASS go out in one write and STAT, LIST
 * and UIDL in the next, after PASS's answer; once a NOOP written behind PASS
 * has been answered (so the server keeps what follows PASS), the account's
 * later runs write USER to UIDL at once; an answer there that is neither
 * NOOP's nor STAT's counts as "not kept" and starts the run again once.
 * Nothing is written behind an AUTH exchange: STAT, LIST and UIDL wait for
 * its final answer. After the selection the TOP and
 * DELE commands and QUIT go out together, at most 64 ahead of their
 * answers. A held record is reused only when its UID is listed once, held
 * once and listed with the held size. The first refused command still
 * decides the run; with commands written ahead, an answer that cannot be
 * read fails the run as its own command's failure, and a line waiting
 * behind QUIT's answer as QUIT's (614). */
POP3LIB_API void pop3lib_set_fast_poll(int on);

/* TLS policies of pop3lib_set_tls_policy. */
#define POP3LIB_TLS_FALLBACK 0 /* SSL on 995 first, then plain 110, never STLS: the conversation as always (default) */
#define POP3LIB_TLS_OPPORTUNISTIC 1
#define POP3LIB_TLS_REQUIRED 2
/* For every poll started after the call; 0 set, -1 an unknown policy.
 * Opportunistic: every plain connection asks the server CAPA (what it
 * announces over TLS is kept per account and port, and shared with the fast
 * conversation); when it lists STLS, the connection is upgraded with STLS,
 * verified as on port 995 (chain, name or address, the CA setting, the
 * insecure switch), before USER. A failed upgrade or a certificate that
 * fails ends the run with 624, a refused STLS with 623 and the server's
 * answer, never with a plain login; a server without STLS gets the plain
 * login. While a port-110 account's last attempt on 995 failed in the TLS
 * handshake once its TCP connection stood, each of its runs on 110 only
 * upgrades there: without STLS it fails with 625. Only a 995 that works
 * again, or gives no TCP connection at all, allows the plain login on 110.
 * Required: as opportunistic, but a plain connection without a successful
 * STLS never sends USER or PASS: the run fails with 623.
 * Both: when CAPA lists UTF8, UTF8 is sent before the login; and a port-110
 * account that fell back to plain tries SSL on 995 again on every 4th run
 * (its ssl_state goes back to POP3LIB_SSL_TRY_SSL for that run). */
POP3LIB_API int pop3lib_set_tls_policy(int policy);

/* ---- Settings of one account, for its polls started after the
 * call. Off until set: the account follows the process-wide settings. Each
 * stays until changed or the account is released; a port change keeps it. */
struct csock_tls_options;
/* TLS settings of the account's connections, on port 995 and in the STLS
 * upgrade alike: a csock_tls_options of tyvcsock.h (trust store, lowest
 * version, pinned fingerprint, client certificate), copied with its
 * strings. NULL drops them: the account then uses the socket layer's
 * process-wide trust store and insecure switch (csock_ssl_set_ca,
 * csock_ssl_set_insecure) again, as accounts without settings always do.
 * A certificate refused under them (a pin that does not match included)
 * fails the run as any refused certificate does; files that can no longer
 * be read when a poll connects end it as a start failure (604).
 * 0 set; -1 konto NULL; -2 options the layer refuses
 * (csock_tls_options_check); -4 no memory (the settings stay as they were). */
POP3LIB_API int pop3lib_set_tls_options(pop3lib_konto *konto, const struct csock_tls_options *options);
/* The account's own policy: a POP3LIB_TLS_* value, or POP3LIB_TLS_DEFAULT
 * for the process-wide one of pop3lib_set_tls_policy. 0 set; -1 konto NULL;
 * -2 an unknown value. */
#define POP3LIB_TLS_DEFAULT (-1)
POP3LIB_API int pop3lib_set_konto_tls_policy(pop3lib_konto *konto, int policy);
/* The account's own fast conversation (see pop3lib_set_fast_poll): 1 on,
 * 0 off, -1 the process-wide setting. 0 set; -1 konto NULL; -2 another
 * value. */
POP3LIB_API int pop3lib_set_konto_fast_poll(pop3lib_konto *konto, int on);

/* Login mechanisms of pop3lib_set_auth. */
#define POP3LIB_AUTH_USER 0 /* USER and PASS, as always (default) */
#define POP3LIB_AUTH_AUTO 1
#define POP3LIB_AUTH_PLAIN 2
#define POP3LIB_AUTH_LOGIN 3
#define POP3LIB_AUTH_CRAM_MD5 4
#define POP3LIB_AUTH_SCRAM_SHA_1 5
#define POP3LIB_AUTH_SCRAM_SHA_256 6
#define POP3LIB_AUTH_XOAUTH2 7
#define POP3LIB_AUTH_OAUTHBEARER 8
#define POP3LIB_AUTH_SCRAM_SHA_1_PLUS 9
#define POP3LIB_AUTH_SCRAM_SHA_256_PLUS 10
/* How the account's later runs log in. POP3LIB_AUTH_USER keeps
 * USER and PASS. Automatic reads the SASL line of the server's CAPA and
 * takes the strongest mechanism offered: SCRAM-SHA-256-PLUS,
 * SCRAM-SHA-256, SCRAM-SHA-1-PLUS, SCRAM-SHA-1, then over TLS PLAIN, in
 * clear CRAM-MD5, and otherwise USER and PASS (the -PLUS forms only over
 * TLS, bound to the connection: tls-exporter under TLS 1.3, tls-unique
 * before). Servers that cannot bind TLS 1.3 refuse the -PLUS login: over a
 * verified TLS connection an automatic -PLUS login the server refuses is
 * tried once more, in the same connection (or, where the server closed it,
 * in a new one), with the same hash without binding where that is offered,
 * and the account remembers the outcome: once a -PLUS login succeeded a
 * refusal is final; once the form without binding was needed, or both were
 * refused, later runs go straight to it, so a wrong password costs one
 * refusal per run. A named mechanism is exactly that mechanism
 * (POP3LIB_AUTH_SCRAM_SHA_256 never binds, POP3LIB_AUTH_SCRAM_SHA_256_PLUS
 * always), used only when the server offers it, the -PLUS forms only over
 * TLS with a binding, and PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER never in
 * clear; otherwise the run fails with the login error. XOAUTH2 and
 * OAUTHBEARER send the account's password field as the OAuth 2.0 access
 * token; a refused token ends the run with the login error (refresh it with
 * pop3lib_change_password). Apart from that one retry without binding, a
 * mechanism that failed is never followed by a weaker one in the same run.
 * The setting stays until changed or the account is released; a port
 * change keeps it. Any setting but POP3LIB_AUTH_USER asks the server's
 * CAPA before the login, also after STLS; later runs take the answer kept
 * for the port and connection kind (a plain connection under a TLS policy
 * asks anew), until a login fails. A failed login ends the run with
 * POP3LIB_ERR_PASS: the server's refusal ("Server antwortet: ..."), or a
 * text of the library's own when the named mechanism is not offered, would
 * go in clear, or the exchange broke off; a SCRAM server signature that
 * does not verify ends it with POP3LIB_ERR_SERVER_PROOF, an iteration count
 * above the bound with POP3LIB_ERR_SCRAM_ITERATIONS. 0 set; -1 konto
 * NULL; -2 an unknown value. */
POP3LIB_API int pop3lib_set_auth(pop3lib_konto *konto, int auth);
/* The account's POP3LIB_AUTH_* setting; -1 for NULL. */
POP3LIB_API int pop3lib_get_auth(const pop3lib_konto *konto);
/* The login mechanism of the account's last run, as on the wire
 * ("SCRAM-SHA-256-PLUS", "PLAIN", ...; "USER" for USER and PASS), whether
 * the login succeeded or not; NULL for NULL, before a run, and when the
 * last run ended before its login was sent. A static text. */
POP3LIB_API const char *pop3lib_auth_used(const pop3lib_konto *konto);

/* What became of the account's last connection attempt (a
 * connector, or the upgrade with STLS), as the socket layer reported it to
 * this account's own run, so that accounts polled at once on one server
 * and port never see each other's: outcome CSOCK_ATTEMPT_UNDER_WAY while a
 * connector is set off and has not called back (also when the run's time
 * limit ended it). 0 copied to *out; -1 no attempt yet, or NULL. out is a
 * csock_attempt of tyvcsock.h. */
POP3LIB_API int pop3lib_last_attempt(const pop3lib_konto *konto, struct csock_attempt *out);
/* The name the library hands the socket layer for an account's server (so
 * also the host of csock_last_attempt's records): "localhost" is connected
 * as 127.0.0.1, every other name as it is. */
static inline const char *pop3lib_connect_name(const char *server) {
  const char *l = "localhost";
  const char *s = server;
  while (*l != '\0' && *s == *l) {
    ++s;
    ++l;
  }
  return *l == '\0' && *s == '\0' ? "127.0.0.1" : server;
}

/* 1 when the account's error_text holds the server's own answer
 * (behind "Server antwortet: "), so that a host can tell, for one
 * error_code, a refusal by the server from the library's finding; 0
 * otherwise, also for NULL. */
POP3LIB_API int pop3lib_error_from_server(const pop3lib_konto *konto);

/* Non-zero when the account's last successful run counted mail
 * among its new mails (number_new_last), 0 otherwise (also for NULL). Valid
 * from the run's callback until the account's next run completes. */
POP3LIB_API int pop3lib_email_is_new(const pop3lib_konto *konto, const pop3lib_email *mail);

/* The mails the server holds after the account's last successful
 * run (STAT's count less the mails that run deleted), 0 for an empty
 * maildrop; -1 before any such run (and for NULL). number holds fewer when
 * the listing window cut the listing or mails are hidden. */
POP3LIB_API long pop3lib_maildrop_count(const pop3lib_konto *konto);

/* Capabilities of a CAPA answer that the library uses. */
#define POP3LIB_CAPA_PIPELINING 0x1u
#define POP3LIB_CAPA_STLS 0x2u
#define POP3LIB_CAPA_UTF8 0x4u
/* One line of a CAPA answer as the library reads it, for hosts that
 * show a server's capabilities. line: as received, without its CR LF. 0 for
 * the line that ends the answer ("."); 1 for a capability line, with *text
 * (when text is not NULL) pointing into line at the capability without the
 * dot that stuffs a line starting with one, and *flags (when not NULL) the
 * POP3LIB_CAPA_* bit of the capability the line names by its first word
 * (case ignored, as sent: a line that starts with a dot names none), 0 for
 * one the library does not use; -1 for line NULL. */
POP3LIB_API int pop3lib_capa_line(const char *line, const char **text, uint32_t *flags);

/* The UIDs the host has seen listed for konto before, in an earlier process
 * say; count 0 (uids may then be NULL) clears them. Off until called: the
 * library then knows only the mails it holds. A later run counts a fetched
 * mail as new by its UID, as for mails the account holds, instead of by the
 * store's newest date alone: a UID neither held nor seen is new when it is
 * listed after a known one, when nothing is listed below the window, when
 * the mail has no date, or when it is dated no earlier than the oldest
 * known mail (one listed before every known mail with more below the window
 * may only have slid up as others went). The UIDs are copied (NULL entries
 * skipped; compared byte for byte) and kept until replaced, cleared or the
 * account released; the store and its file do not change. 0 set; -1 konto
 * NULL, or uids NULL with count above 0; -4 no memory (the earlier UIDs
 * stay). */
POP3LIB_API int pop3lib_set_seen_uids(pop3lib_konto *konto, const char *const *uids,
                                      unsigned count);

/* What a host keeps of an account across its processes, so that a
 * new process's poll is as short as a running one's. Each export writes an
 * opaque blob (versioned, checksummed, bound to the account's server,
 * user and configured port) to out when size is enough, and returns its length also when size
 * is too small (nothing written then); 0 when there is nothing to keep; -1
 * konto NULL. Each import takes such a blob before the account's next poll:
 * 0 taken; -1 konto NULL; -2 refused whole (another version, damaged,
 * another account's, out of bounds), the account then polls as without it;
 * -3 a run of the account is in progress; -4 no memory. A blob is only ever
 * a hint: what it says may be old or wrong, and a run never fails, nor
 * shows another result, for what it said.
 * Hints: what the fast conversation learnt of the server (per port and
 * connection kind, the capabilities CAPA announced and whether the server
 * keeps commands written behind PASS), whether the server refused the
 * bound SCRAM forms (see pop3lib_set_auth), the account's TLS session, and,
 * for a port-110 account that fell back to plain, that it did (with the runs
 * since, and whether 995 failed in the handshake). Imported, they replace
 * what the account had learnt; capabilities without PIPELINING are not
 * taken (the server is asked again); the fall-back is taken only by a
 * port-110 account still at POP3LIB_SSL_TRY_SSL, which then starts at
 * POP3LIB_SSL_PLAIN_OK on 110 and tries 995 again when a process that kept
 * running would (under a TLS policy every 4th run), without a change event.
 * Hints of an earlier version are refused whole (one full conversation
 * follows). Where only a hint
 * sent the listing behind PASS and nothing follows PASS's answer for 5
 * seconds, the run starts again with the listing after PASS's answer, and
 * the hint is dropped. The TLS session: with the fast conversation on, the
 * library keeps the newest session each account's server hands out (TLS
 * 1.3 tickets, TLS 1.2 tickets or session ids) and offers it to the next
 * handshake of the same host and port (port 995, or STLS on 110); a
 * session saved under other verification settings (the CA file's or
 * folder's contents, a pin, insecure mode), or expired, is refused by the socket layer and dropped, and a full
 * handshake with every certificate check follows. The blob then holds the
 * session's secret: keep it where only the user can read it.
 * Held: the account's held records (UID, size, header, body text) for the
 * next poll with the fast conversation on: a listed mail whose UID and size
 * match a handed record is not fetched, exactly as if the account held the
 * record itself. Handed records are not part of the account's lists; those
 * the next completed run does not take are released then (and with the
 * account, or a port change). */
/* Whether the fast conversation keeps and offers TLS sessions (see
 * the hints above); on (1) by default, so that it follows
 * pop3lib_set_fast_poll; 0 makes every handshake a full one. For every poll
 * started after the call. */
POP3LIB_API void pop3lib_set_tls_resumption(int on);
/* 1 when the account's last connection was over TLS and its
 * handshake resumed an offered session, 0 when it was a full handshake or
 * plain (or no run ended yet), -1 for NULL. */
POP3LIB_API int pop3lib_tls_resumed(const pop3lib_konto *konto);
POP3LIB_API long pop3lib_export_hints(const pop3lib_konto *konto, unsigned char *out, size_t size);
POP3LIB_API int pop3lib_import_hints(pop3lib_konto *konto, const unsigned char *data, size_t len);
POP3LIB_API long pop3lib_export_held(const pop3lib_konto *konto, unsigned char *out, size_t size);
POP3LIB_API int pop3lib_import_held(pop3lib_konto *konto, const unsigned char *data, size_t len);

/* Moves the mails whose uid is in uids (case ignored) to delete_list; the
 * next poll deletes them on the server. 0 done; -1 NULL argument; -2 stopped. */
POP3LIB_API int pop3lib_delete_mails(pop3lib_konto *konto, struct stringlist *uids);

/* UID store. The store's operations report a change of the document in their
 * result and leave writing to the caller (uids_save). The loading operations
 * read the file at their first call (uids_is_invisible,
 * uids_update_email_states, uids_newest_and_oldest_uid,
 * uids_get_newest_and_oldest_uid, uids_set_accounts_timestamp,
 * uids_remove_unused_accounts, uids_remove_account); the others find nothing
 * in a store that is not loaded. An account is keyed by server and user,
 * byte for byte. */
POP3LIB_API void uids_init(void);
/* Writes a pending change, then drops the document. */
POP3LIB_API void uids_exit(void);
/* force 0: written only 1201 s or more after the previous write. */
POP3LIB_API void uids_save(int force);
/* Result of the store's last write attempt: 0 when it succeeded or none was
 * made yet, else the errno of the failure (EIO when the written file did not
 * read back), since uids_init. Every write counts, the forced ones at exit
 * and after structural changes included; a uids_save that only leaves the
 * write pending is no attempt. */
POP3LIB_API int uids_last_write_error(void);
/* What the store's last load found, since uids_init (the store loads at the
 * first operation that needs it, and again after uids_exit): 0 when it read
 * the file, found none (a fresh store) or no load was made yet;
 * UIDS_LOAD_SET_ASIDE when the file was no store (it did not load, was larger
 * than 4 MiB or nested too deep): it is kept as "<file>.bad" and a fresh
 * store replaced it, so none of its marks are in use; a positive errno
 * (EISDIR for a folder, EACCES, ...) when the file is there but could not be
 * read: the store is not loaded, its marks are not in use, nothing is written
 * over the file, and the next loading operation tries again. */
#define UIDS_LOAD_SET_ASIDE (-1)
POP3LIB_API int uids_last_load_error(void);
/* On (non-zero), every write of the store the library would make by
 * itself (a new file, removed accounts, the spaced write after a run) is
 * left pending for the host's next forced uids_save or uids_exit, so that a
 * host that writes after each round writes once, when its connections are
 * closed. Off (0, the default): written as always. Stays until changed. */
POP3LIB_API void uids_set_host_writes(int on);
/* The store's file; NULL restores the default "/var/flash/maild.xml". Takes
 * effect at the next load or write. The path is copied.
 * The file is written as ISO-8859-1, as its declaration says; files declared
 * UTF-8, and files of earlier builds that hold UTF-8 under the ISO-8859-1
 * declaration, are read too. A file declared UTF-8 whose bytes are no UTF-8
 * is read as ISO-8859-1. A symbolic link at the path is followed: the
 * file it points to is replaced and the link stays. A file that does not
 * load, holds no store (cut short in its declaration or first tag), is
 * larger than 4 MiB or nests elements more than 16 deep is kept as
 * "<file>.bad" (beside the file a link points to) and a fresh store is
 * started; when it cannot be renamed, the store is not loaded, as for a
 * file that cannot be read. A file that is there but cannot
 * be read now (not a regular file, or any error but ENOENT) leaves the store
 * unloaded, and nothing is written over it; the next loading operation tries
 * again. */
POP3LIB_API void uids_set_file(const char *path);
/* 1 when the account's "timestamp" was written; 0 when the account has no
 * element (none is made) or the clock is not set. */
POP3LIB_API int uids_set_accounts_timestamp(pop3lib_konto *konto);
/* At most once a day: deletes the accounts not polled for 30 days and writes
 * the file at once when it ran. */
POP3LIB_API void uids_remove_unused_accounts(void);
/* Deletes the account's element and writes the file at once; without an
 * element nothing is written. */
POP3LIB_API void uids_remove_account(pop3lib_konto *konto);
/* Stores uid with kind (UIDS_MARK_NONE, _READ or _INVISIBLE). 1 when the
 * document changed (an entry made, taken over or given another kind; also
 * when the account's entry list could not be made after its account element
 * was); 0 when the entry already had that kind (any state but "I" counts as
 * read), or for a store not loaded, a kind out of range, a NULL uid, server
 * or user, or text with control characters. Adjusts number_read. */
POP3LIB_API int uids_add(pop3lib_konto *konto, const char *uid, int kind);
/* 1 when the entry of uid (among the account's first 24) was deleted, else 0.
 * Lowers number_read for a read entry. */
POP3LIB_API int uids_remove(pop3lib_konto *konto, const char *uid);
/* Sets email->mark and stores it; non-zero when the document changed, 0 when
 * not (also for a NULL account or mail, a mail without uid, an account
 * without server or user, or text with control characters, where the mail
 * is left as it is). With kind UIDS_MARK_INVISIBLE the mail record is taken
 * off emails and released and number lowered, also when the store cannot
 * record its UID, server or user (control characters; the result is then 0);
 * the caller must not use email afterwards. */
POP3LIB_API int uids_mark_as(pop3lib_konto *konto, pop3lib_email *email, int kind);
/* 1 when email is not NULL and its mark is set (any kind, READ, INVISIBLE),
 * else 0; the store is not looked at. */
POP3LIB_API int uids_is_marked(const pop3lib_email *email);
POP3LIB_API int uids_is_marked_as_read(const pop3lib_email *email);
POP3LIB_API int uids_is_marked_as_invisible(const pop3lib_email *email);
/* 1 when one of the account's first "number" entries (at most 24) names uid
 * with state "I", else 0. */
POP3LIB_API int uids_is_invisible(pop3lib_konto *konto, const char *uid);
/* Sets the mark of the listed mails that the account's first "number"
 * entries (at most 24) name, and returns how many of them are read (state
 * missing or "R"; any other state marks the mail invisible): 0 or more. */
POP3LIB_API int uids_update_email_states(pop3lib_konto *konto);
/* 1 when the newest record moved to newest, else 0 (also the first time,
 * when both records are made). *changed (may be NULL) is set to 1 whenever
 * the document changed, never to 0. Does not write the file. */
POP3LIB_API int uids_newest_and_oldest_uid(pop3lib_konto *konto, pop3lib_email *newest,
                                           pop3lib_email *oldest, int *changed);
/* Fills newest_uid/_date and oldest_uid/_date from the store when the account
 * lacks one of the UIDs and both records exist; writes unforced when that
 * changed the document. */
POP3LIB_API void uids_get_newest_and_oldest_uid(pop3lib_konto *konto);

#ifdef __cplusplus
}
#endif

#endif /* POP3LIB_H */
