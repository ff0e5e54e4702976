/*
 * tyvcsock.h - sockets, implicit TLS, timers and name resolution on one
 * process-wide event loop.
 *
 * Threads: every call and every callback on the thread that runs the loop.
 * Contexts: a context pointer given at registration is handed back unchanged.
 * Units: all time-outs are in seconds.
 * Connections are owned by this layer; a csock pointer is valid from the
 * connected callback until its close callback has returned.
 */
#ifndef TYVCSOCK_H
#define TYVCSOCK_H

#include <stddef.h>
#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TYVCSOCK_API __attribute__((visibility("default")))
#else
#define TYVCSOCK_API
#endif

typedef struct csock csock;

/* Problem numbers of the connector's failure callback. */
#define CSOCK_PROBLEM_NOCONN 0      /* refused, unreachable, connect time-out,
                                       no TLS on the port, handshake failed */
#define CSOCK_PROBLEM_SOCKET 1      /* socket error */
#define CSOCK_PROBLEM_DNS_UNKNOWN 2 /* the name does not exist */
#define CSOCK_PROBLEM_DNS_FAILURE 3 /* the resolver failed (SERVFAIL, REFUSED,
                                       no name server) */
#define CSOCK_PROBLEM_DNS_TIMEOUT 4 /* the resolver timed out, or the connect
                                       time limit ran out while resolving */
#define CSOCK_PROBLEM_CERT 5        /* the peer's certificate failed
                                       verification; never "no connection" */

/* Connected callback: return 0 to take the connection, -1 to refuse it (the
 * layer then closes it without calling any close callback). */
typedef int (*csock_connected_fn)(csock *connection, void *context);
typedef int (*csock_failed_fn)(int problem, void *context);
typedef void (*csock_line_fn)(csock *connection, void *context);
typedef void (*csock_close_fn)(csock *connection, void *context);
typedef int (*csock_timeout_fn)(csock *connection, void *context);
typedef void (*timeout_fn)(void *context);

/* Name servers and resolver. */
/* Dotted IPv4 text to an address in network byte order; 0 ok, -1 not an
 * address (addr unchanged). */
TYVCSOCK_API int csock_str2addr(const char *text, uint32_t *addr);
/* Registers a name server (network byte order); 0 ok, -1 failed (also for
 * address 0, which names no server, and beyond 8 servers). Without any name
 * server registered, the first lookup uses the system's configuration; with
 * some, neither the hosts file nor the system's search domains are used.
 * Servers registered while lookups are out serve from the next lookup that
 * starts when none is. */
TYVCSOCK_API int dns_add_ns(uint32_t addr);
/* Registers a name server given as text: an IPv4 address ("192.0.2.1",
 * "192.0.2.1:5353") or an IPv6 address ("2001:db8::1", "[2001:db8::1]:5353");
 * without a port, 53. 0 ok, -1 not such an address (also 0.0.0.0 and ::,
 * which name no server) or not registered. */
TYVCSOCK_API int dns_add_ns_text(const char *text);
/* The system's name servers from /etc/resolv.conf (before any registered
 * ones), and /etc/hosts, read when the next lookup is set up. */
TYVCSOCK_API int dns_add_ns_from_system(void);
/* attempts per query (default 3), seconds for the first attempt (default 5;
 * each round of attempts waits twice as long as the one before), seconds an
 * answer may be cached, and rotate (spread queries over the name servers).
 * The resolver keeps no cache and asks the name servers in the system's
 * order, so the last two are accepted and have no effect. -1 for values out
 * of range. Lookups ask for A and AAAA with EDNS0, ask again over TCP when an
 * answer comes truncated, keep every address and sort them as RFC 6724 says;
 * with the system's configuration the hosts file comes first as
 * nsswitch.conf orders it. */
TYVCSOCK_API int dns_init(int attempts, int timeout_seconds, int cache_seconds, int rotate);
/* Non-zero: randomise the letter case of query names (0x20). Answers are
 * matched to their question without regard to case, so this hides the name's
 * spelling from the path but does not refuse an answer of other case. Off
 * until switched on. */
TYVCSOCK_API int dns_privacy_set(int on);

/* Decimal port text to a port; negative when it is not a port (1..65535). */
TYVCSOCK_API int csock_tcpport(const char *text, uint16_t *port);
/* Non-zero while TLS connections can be made. */
TYVCSOCK_API int csock_ssl_available(void);

/* Connectors: resolve host, race its addresses for a TCP connection as RFC
 * 8305 describes (in RFC 6724 order, the families taking turns, the next
 * attempt started 250 ms after the last one unless that one connected, or at
 * once when it failed; at most 8 under way; the first to connect wins and the
 * others are closed; once every address has been tried and one refused, the
 * attempts still under way get 500 ms more, since a silent address beside a
 * refusing one is most likely filtered; without a free descriptor an attempt
 * waits for one, up to the limit, and then fails as CSOCK_PROBLEM_SOCKET
 * with EMFILE or ENFILE), then do the TLS handshake on the winner; a handshake
 * that fails for another reason than the certificate goes on with the
 * addresses not tried yet. The address that won is tried first by the next
 * connector to the same host and port. Negative: not set off, no callback
 * follows. 0: under way,
 * exactly one of the two callbacks follows, never before this returns.
 * Never positive here; a caller written for layers that return a positive
 * number takes it as under way too. */
TYVCSOCK_API int connector_start(const char *host, uint16_t port, csock_connected_fn connected,
                                 csock_failed_fn failed, void *context);
TYVCSOCK_API int sslconnector_start(const char *host, uint16_t port, csock_connected_fn connected,
                                    csock_failed_fn failed, void *context);

/* Registers the line and close callbacks of a connection. The line callback
 * runs when input arrived and again while complete lines wait; the close
 * callback runs exactly once when the connection ends. */
TYVCSOCK_API int csock_connection(csock *connection, csock_line_fn line, csock_close_fn close,
                                  void *context);
/* Calls fn when no input arrived for seconds (0: never); negative when it
 * failed. fn gets the connection and the context of csock_connection (NULL
 * before that call), as the line and close callbacks do. Unless fn closes
 * the connection, the time-out is armed again. */
TYVCSOCK_API int csock_setinputtimeout(csock *connection, int seconds, csock_timeout_fn fn);
/* >0: *line is one complete line without CR LF (a bare LF ends a line too),
 *     NUL-terminated, valid until the next call on this connection; the
 *     result is the line's length plus one (so an empty line gives 1). Bytes
 *     without a line end when the connection ends are no line: they are
 *     dropped, and the close callback follows;
 *  0: no complete line yet;
 * <0: *line holds the next 1024 bytes of an over-long line (NUL-terminated;
 *     the piece may itself contain NUL bytes); the result is -1024. */
TYVCSOCK_API int csock_getline(csock *connection, char **line);
TYVCSOCK_API int csock_printf(csock *connection, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* csock_printf for text that holds a secret. The bytes from
 * secret_at (an offset into the formatted text) to the end of their line are
 * secret: the debug trace shows that line up to secret_at and "***" in place
 * of the rest (an empty line shows empty), and shows a line received later
 * on this connection that holds the secret (its first 64 bytes), as a peer
 * that echoes or quotes a command would send it, up to where it begins and
 * "***". The layer keeps the last 8 secrets of a connection for this and
 * wipes them when the connection ends. What goes out is exactly what
 * csock_printf would write; so is the result. */
TYVCSOCK_API int csock_printf_secret(csock *connection, size_t secret_at, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Ends the connection; its close callback runs before this returns (once).
 * The connection must not be used afterwards. Output still queued is sent
 * first, for at most 5 seconds. */
TYVCSOCK_API int csock_close(csock *connection, int flags);

/* Timers: fire once after seconds. Returns a handle > 0, negative on failure. */
TYVCSOCK_API int timeout_add(timeout_fn fn, int seconds, void *context, int flags);
/* Cancels a pending timer; unknown or fired handles are ignored. */
TYVCSOCK_API void timeout_del(int handle);

/* The host's side of the loop. The first use of the loop (or
 * csock_use_event_base) sets SIGPIPE to be ignored when the host left it at
 * its default: a peer's reset must end the connection, not the process. */
/* Runs the loop until csock_loop_break or until nothing is pending. */
TYVCSOCK_API int csock_loop_run(void);
TYVCSOCK_API void csock_loop_break(void);
/* The libevent base (struct event_base *), for hosts that add their own events. */
TYVCSOCK_API void *csock_event_base(void);

/* TLS settings. ca_file and ca_dir: where trusted CAs are (NULL: the system
 * store). 0 ok, -1 failed. */
TYVCSOCK_API int csock_ssl_set_ca(const char *ca_file, const char *ca_dir);
/* Non-zero: do not verify the peer at all (loudly in the debug output). */
TYVCSOCK_API void csock_ssl_set_insecure(int on);
/* Non-zero: behave as if TLS were not available (csock_ssl_available 0). */
TYVCSOCK_API void csock_ssl_disable(int on);
/* Limit of one connector run: resolution, TCP and handshake (default 30). */
TYVCSOCK_API void csock_set_connect_timeout(int seconds);
/* The connector started next gets at most seconds for its TCP
 * connection and handshake, counted from when its name is resolved, within
 * csock_set_connect_timeout's limit; once, then the limit is the usual one
 * again. 0 withdraws it. For a caller that splits its own time limit between
 * attempts, so that a first attempt that hangs leaves time for the next. */
TYVCSOCK_API void csock_set_next_connect_share(int seconds);
/* Releases the loop, resolver and TLS context (for leak checks at exit):
 * pending connectors, connections and timers are dropped without callbacks
 * and every setting returns to its default. The layer can be used again. */
TYVCSOCK_API void csock_shutdown(void);

/* ---- Upgrade of a plain connection to TLS, and a host's own loop. */

/* Result of csock_starttls: problem CSOCK_TLS_UP when the connection now
 * runs over TLS; otherwise CSOCK_PROBLEM_CERT (the peer's certificate failed
 * verification), CSOCK_PROBLEM_NOCONN (the peer closed or reset, answered
 * with something other than TLS, or the handshake did not end within the
 * connect time limit) or CSOCK_PROBLEM_SOCKET (a local failure). */
#define CSOCK_TLS_UP (-1)
typedef void (*csock_tls_done_fn)(csock *connection, int problem, void *context);
/* Upgrades an open plain connection to TLS (the client side of STLS and
 * STARTTLS): call it once the server has accepted the upgrade, usually from
 * the line callback that took that answer. host is what the certificate is
 * checked against, exactly as on a connector's TLS connection: the chain
 * against the trust store of csock_ssl_set_ca, the name or IP address, SNI
 * for names, and csock_ssl_set_insecure.
 * Input that was received but not yet taken with csock_getline is discarded
 * when this is called, and whatever arrives in plain text afterwards is read
 * as TLS (and fails the handshake): no byte that TLS did not protect reaches
 * the line callback after this call.
 * Negative: not started (no connection, already closed, not a plain
 * connection, an upgrade under way, the peer has closed, host NULL or empty,
 * done NULL, TLS not available, no memory); nothing changes and no callback
 * follows. 0: under way; done is called exactly once, never before this
 * returns. Until then no line callback and no input time-out runs,
 * csock_printf fails (output written before this call goes out first, in
 * plain text), and a time-out set meanwhile is kept for later. The whole
 * upgrade is bounded by the connect time limit (csock_set_connect_timeout).
 * With CSOCK_TLS_UP the line callback and the input time-out carry on over
 * TLS. With any other problem the connection is closed right after done
 * returns: its close callback follows, unless done closed the connection
 * itself (done may call csock_close). When the connection is closed, or the
 * layer shut down, before the handshake ends, done is not called. */
TYVCSOCK_API int csock_starttls(csock *connection, const char *host, csock_tls_done_fn done,
                                void *context);

/* Channel binding types of csock_tls_channel_binding. */
#define CSOCK_CB_TLS_UNIQUE 1   /* the first Finished message (TLS 1.2 and older) */
#define CSOCK_CB_TLS_EXPORTER 2 /* 32 bytes of exported keying material (TLS 1.3) */
/* Copies the channel binding of an open TLS connection (an implicit-TLS
 * connection, or one upgraded with csock_starttls) into out, which holds
 * *len bytes; on success *len is set to the binding's length (at most 64).
 * tls-exporter uses the label "EXPORTER-Channel-Binding" and no context.
 * tls-unique is not defined for TLS 1.3 and tls-exporter only safe there
 * (or with extended master secret), so each is given only on the TLS version
 * it is sound for. 0 done; -1 NULL argument, closed or plain connection, an
 * upgrade under way, an unknown type; -2 the type does not suit the
 * connection's TLS version; -3 out too small (*len then holds the size
 * needed). */
TYVCSOCK_API int csock_tls_channel_binding(csock *connection, int type, unsigned char *out,
                                           size_t *len);

/* Makes the layer use the host's libevent base (struct event_base *) instead
 * of making its own: call it before the layer's first use (before
 * pop3lib_init). The base stays the host's: the layer adds its events to it
 * and never frees it; the host runs it (event_base_dispatch, or
 * csock_loop_run) and frees it after csock_shutdown. csock_shutdown removes
 * the layer's events from the base and forgets it; sockets and resolver
 * requests it dropped finish when the host next runs the base. After that
 * the layer would make its own base again unless this is called anew.
 * 0 ok (also when given the same host base again); -1 for NULL or when the
 * layer already runs on a base (its own, made at first use, or another).
 * libevent's log callback (event_set_log_callback) is process-wide and
 * cannot be read back: the layer sets it, routing libevent's messages to its
 * debug output, only while its debug output ("tyvcsock") is on, and puts
 * libevent's default back once it finds that output off again (it looks
 * whenever it sets up a connector, connection or timer) and at
 * csock_shutdown. While its debug output is off it leaves it alone, so a
 * host's own callback stays in place.
 * Every callback of this layer runs from the base's loop; the layer's calls
 * may be made from inside them and from the host's own callbacks on the same
 * thread. */
TYVCSOCK_API int csock_use_event_base(void *event_base);

/* Inside a connector's failure callback: non-zero when that TLS connector
 * got a TCP connection and the handshake then failed (reset, closed, no TLS
 * spoken, or stalled), 0 when it reached no peer at all. 0 elsewhere. */
TYVCSOCK_API int csock_failure_had_connection(void);

/* Outcome of connector attempts, for hosts that explain a failure to people.
 * The layer keeps the last attempt per host and port (as given to the
 * connector); a new connector start to the same place replaces it. */
#define CSOCK_ATTEMPT_UNDER_WAY (-2) /* started, no callback yet */
#define CSOCK_ATTEMPT_CONNECTED (-1)
/* How the peer's certificate fared. */
#define CSOCK_VERIFY_NONE 0     /* no certificate checked (plain, or not reached) */
#define CSOCK_VERIFY_OK 1
#define CSOCK_VERIFY_NAME 2     /* valid, but for another name or address */
#define CSOCK_VERIFY_ISSUER 3   /* issuer not among the trusted CAs */
#define CSOCK_VERIFY_DATE 4     /* expired or not yet valid */
#define CSOCK_VERIFY_OTHER 5
#define CSOCK_VERIFY_SKIPPED 6  /* insecure mode */

typedef struct csock_attempt {
  int outcome;       /* CSOCK_ATTEMPT_*, or the problem number called back */
  int tls;           /* non-zero: a TLS connector */
  int verify;        /* CSOCK_VERIFY_* */
  long verify_code;  /* the X.509 verification result (0 ok) */
  int sys_error;     /* errno of the last failed connect, 0 none */
  char detail[256];  /* English, without host prefix; "" when connected;
                      * under way (csock_last_attempt only), the step it waits
                      * at: "no answer from the name server for H", "no
                      * connection to H:P", "no answer in the TLS handshake
                      * with H:P" */
  char tls_version[16];
  char cipher[64];
  char peer[256];    /* the peer certificate's subject (or its names) */
} csock_attempt;
/* Copies the last attempt to host:port into *out; 0 found, -1 none. Two
 * attempts under way to one host and port share this record: a host that
 * runs them side by side takes each attempt's own with
 * csock_callback_attempt instead. */
TYVCSOCK_API int csock_last_attempt(const char *host, uint16_t port, csock_attempt *out);
/* Inside a connector's connected or failure callback, and inside the done
 * callback of csock_starttls: copies the record of the attempt being called
 * back into *out, so that each attempt's owner gets its own however many
 * attempts go to the same place at once. 0 done; -1 outside those callbacks
 * or for NULL. */
TYVCSOCK_API int csock_callback_attempt(csock_attempt *out);
/* The step the last attempt to host:port waits at while under way, the
 * same step its detail names: */
#define CSOCK_STAGE_NONE 0    /* not under way, or no attempt known */
#define CSOCK_STAGE_DNS 1     /* the name server's answer */
#define CSOCK_STAGE_CONNECT 2 /* the TCP connection */
#define CSOCK_STAGE_TLS 3     /* the server's part of the TLS handshake */
TYVCSOCK_API int csock_attempt_stage(const char *host, uint16_t port);

/* ---- TLS session resumption. Nothing changes unless the host uses it.
 * A session is saved from one TLS connection and offered to a later
 * handshake to the same host and port; the server may resume it (a shorter
 * handshake, no certificate sent) or do a full one, which then checks the
 * certificate as always. A session is bound to the verification settings it
 * was made under: the trust store's names and a SHA-256 of what it holds
 * (the CA file; each file of a CA folder; the system's bundle file), the
 * pin, the lowest version, the client certificate and the insecure switch.
 * csock_ssl_set_ca, and switching csock_ssl_set_insecure, drop every offer,
 * and a saved session offered under other settings is refused, so a CA file
 * replaced under its name gets a full handshake. A session is never offered past its lifetime (the ticket's
 * lifetime where the server gave one). Sessions are not secret-free: the
 * saved bytes let whoever holds them resume, so keep them like a password. */

/* Non-zero: TLS connections made from now on keep the newest session their
 * server hands out (TLS 1.3 tickets arrive after the handshake, with the
 * first data; TLS 1.2 tickets or session ids with the handshake). Off until
 * switched on; csock_shutdown switches it off. */
TYVCSOCK_API void csock_tls_sessions_keep(int on);
/* The newest session this TLS connection's server handed out, in saved form
 * (with the host and port it was made for and the verification settings in
 * force). Writes it to out when size is enough, and returns its length, also
 * when size is too small (nothing written then); 0 when there is none (not
 * kept, plain connection, none handed out yet, expired); -1 on failure.
 * May be called until the close callback has returned. */
TYVCSOCK_API long csock_tls_session_save(csock *connection, unsigned char *out, size_t size);
/* Offers a saved session to the next TLS handshake to the host and port it
 * was saved for: sslconnector_start with that host and port, or
 * csock_starttls with that host on a connection to that port. Used once; a
 * later offer for the same place replaces it. 0 taken; -1 refused
 * (malformed, expired, saved under other verification settings, no memory).
 * A session saved from a connection with settings of its own
 * (csock_tls_options) is taken here and compared with the settings of the
 * handshake that would use it, which drops it when they differ. */
TYVCSOCK_API int csock_tls_session_offer(const unsigned char *data, size_t len);
/* Non-zero when this TLS connection's handshake resumed an offered session. */
TYVCSOCK_API int csock_tls_resumed(csock *connection);

/* ---- TLS settings of one connection. Nothing changes for calls
 * without them: the process-wide settings above stay in force. */

#define CSOCK_VERIFY_PIN 7      /* the certificate is not the pinned one */

/* Lowest TLS version of csock_tls_options (the wire numbers). */
#define CSOCK_TLS_1_2 0x0303
#define CSOCK_TLS_1_3 0x0304

typedef struct csock_tls_options {
  /* Trusted CAs of this connection (a PEM file, a hashed folder or both) in
   * place of csock_ssl_set_ca's; both NULL: the process-wide trust store.
   * csock_ssl_set_insecure still applies to it. */
  const char *ca_file;
  const char *ca_dir;
  /* 0: what OpenSSL allows; CSOCK_TLS_1_2 or CSOCK_TLS_1_3: an older
   * version ends the handshake as no connection. */
  int min_version;
  /* SHA-256 of the peer's leaf certificate (its DER form) as 64 hex digits,
   * in either case, with or without a colon between the pairs; NULL: none.
   * With a pin the certificate is accepted by its fingerprint alone: no
   * chain, name or date is checked (a self-signed one goes in), and
   * csock_ssl_set_insecure does not apply. A certificate with another
   * fingerprint is refused (CSOCK_PROBLEM_CERT, verify CSOCK_VERIFY_PIN),
   * whatever any CA says. */
  const char *fingerprint;
  /* PEM file with the certificate (and its chain) shown to a server that
   * asks for one, and the PEM file of its key (NULL: the key is in
   * client_cert too). */
  const char *client_cert;
  const char *client_key;
} csock_tls_options;

/* Whether the connectors below would take options: the files load, the key
 * fits the certificate, the fingerprint and version are well formed. 0 yes
 * (also for NULL); -1 no, with the reason in English in why (when given). */
TYVCSOCK_API int csock_tls_options_check(const csock_tls_options *options, char *why, size_t size);
/* sslconnector_start and csock_starttls with settings of the connection's
 * own; options NULL: exactly the plain calls. The options and their strings
 * are read during the call only. Options that csock_tls_options_check
 * refuses make the call fail (negative, no callback). A session offered
 * with csock_tls_session_offer is used only by a handshake under the same
 * verification settings as the one it was saved from (trust store, pin,
 * lowest version, client certificate, insecure switch); any other drops
 * the offer. */
TYVCSOCK_API int sslconnector_start_with(const char *host, uint16_t port, csock_connected_fn connected,
                                         csock_failed_fn failed, void *context,
                                         const csock_tls_options *options);
TYVCSOCK_API int csock_starttls_with(csock *connection, const char *host, csock_tls_done_fn done,
                                     void *context, const csock_tls_options *options);

/* ---- What the peer of a TLS connection showed, for hosts that show
 * it to people (a server's certificate and why it would be refused). */

/* Flags of sslconnector_start_flags and csock_starttls_flags. */
/* The handshake goes through whatever the certificate: it is checked as
 * always (trust store, name or address, pin; csock_ssl_set_insecure still
 * skips the check), and csock_tls_peer_info tells the verdict, but a refusal
 * ends nothing. No session is kept from or offered to such a connection.
 * For a host that must then send no secret over a connection whose
 * certificate was refused. */
#define CSOCK_TLS_REPORT_ONLY 1

/* sslconnector_start_with and csock_starttls_with with flags; flags 0:
 * exactly those calls. Unknown flags make the call fail (negative, no
 * callback). */
TYVCSOCK_API int sslconnector_start_flags(const char *host, uint16_t port, csock_connected_fn connected,
                                          csock_failed_fn failed, void *context,
                                          const csock_tls_options *options, int flags);
TYVCSOCK_API int csock_starttls_flags(csock *connection, const char *host, csock_tls_done_fn done,
                                      void *context, const csock_tls_options *options, int flags);

typedef struct csock_tls_info {
  char version[16];       /* "TLSv1.3" */
  char cipher[64];        /* the cipher suite, as OpenSSL names it */
  int has_certificate;    /* 0: the peer showed none; the certificate's fields are "" */
  char subject[1024];     /* RFC 2253 text, UTF-8 as the certificate has it; */
  char issuer[1024];      /*   cut (at a character's end) beyond 1023 bytes */
  char not_before[24];    /* ISO 8601 UTC ("2027-01-04T20:58:09Z"), "" unreadable */
  char not_after[24];
  char sha256[96];        /* of the DER certificate: "AB:CD:..." (32 pairs, upper case) */
  int verify;             /* CSOCK_VERIFY_*: how the certificate fared */
  long verify_code;       /* the X.509 verification result (0 ok) */
  char verify_text[128];  /* the X.509 verifier's words for verify_code, "" for 0 */
  char reason[256];       /* why the layer refuses (or, CSOCK_TLS_REPORT_ONLY,
                           * would refuse) the certificate, in the words of
                           * csock_attempt's detail; "" when it passes */
} csock_tls_info;
/* Copies what the peer of an open TLS connection (implicit TLS, or upgraded
 * with csock_starttls) showed in its handshake into *out. May be called
 * until the close callback has returned. 0 done; -1 NULL argument, plain
 * connection, an upgrade under way or a handshake not done. */
TYVCSOCK_API int csock_tls_peer_info(csock *connection, csock_tls_info *out);

#ifdef __cplusplus
}
#endif

#endif /* TYVCSOCK_H */
