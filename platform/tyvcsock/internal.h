// What the parts of the socket layer share: the loop, the debug handle, the
// resolver, TLS and connection records. Not exported.
#ifndef TYVCSOCK_INTERNAL_H
#define TYVCSOCK_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tyvcsock.h"

struct event_base;
struct bufferevent;
struct ssl_st;

namespace tyvcsock {

constexpr size_t kMaxLine = 1024;

// One address of a name, IPv4 or IPv6, with its port.
union SockAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The process-wide loop, made on first use; NULL only when libevent fails.
event_base *base();
int dbg();

// Monotonic milliseconds.
int64_t now_ms();

// Resolver. The callback runs once, from the loop, unless the lookup was
// cancelled first. problem: -1 when addresses were found: all of them, in
// the order RFC 6724 sorts them, valid during the callback.
using lookup_fn = void (*)(void *owner, int problem, const SockAddr *addrs, int count);
struct Lookup;
Lookup *lookup_start(const char *host, uint16_t port, lookup_fn fn, void *owner);
void lookup_cancel(Lookup *lookup);
// An IPv4 or IPv6 literal with the port; false when text is no address.
bool parse_literal(const char *text, uint16_t port, sockaddr_storage *ss);
// Every lookup still out is dropped at once, without callback, also on a
// host's base.
void resolver_shutdown();

// TLS settings of one connection (csock_tls_options), loaded and checked.
struct TlsSettings;
// *out NULL for options NULL; false with a reason when they are unusable.
bool tls_settings_make(const csock_tls_options *options, TlsSettings **out, char *why, size_t size);
void tls_settings_free(TlsSettings *settings);
// TLS. NULL when TLS is unavailable or the SSL object cannot be set up.
// port: where the connection goes, for the session kept or offered.
// settings: the connection's own, or NULL for the process-wide ones.
// report_only: CSOCK_TLS_REPORT_ONLY, the certificate judged but never refused.
ssl_st *tls_new(const char *host, bool ip_literal, uint16_t port, const TlsSettings *settings,
                bool report_only = false);
// The connection's certificate is judged but not refused (CSOCK_TLS_REPORT_ONLY).
bool tls_report_only(ssl_st *ssl);
// The connection's certificate is checked against a pinned fingerprint.
bool tls_pinned(ssl_st *ssl);
// The newest session the connection's server handed out, in its saved form
// (see csock_tls_session_save).
long tls_session_save(ssl_st *ssl, unsigned char *out, size_t size);
// Non-zero with a reason when the peer's certificate was refused.
bool tls_cert_refused(ssl_st *ssl);
// The certificate was checked against the system's trust store, and that
// store is missing or empty (no CA bundle, no hashed certificate).
bool tls_system_trust_empty(ssl_st *ssl);
void tls_shutdown();

// Connections.
// A connection record for an established bufferevent; NULL when out of
// memory (the bufferevent then stays the caller's).
// host: what a TLS connection's certificate was checked against.
csock *conn_adopt(bufferevent *bev, const char *host);
// Hands the connection to its connected callback; a refusal (-1) ends it
// without a close callback, a taking gets the lines already buffered.
void conn_offer(csock *connection, csock_connected_fn fn, void *context);
void conn_shutdown_all();

// The limit of one connector run, in seconds; it bounds a TLS upgrade too.
int connect_seconds();
void connector_shutdown_all();
// Brings the records of attempts under way up to the step they are at.
void connector_publish_stages();
void timer_shutdown_all();


// Outcome of connector attempts, kept for csock_last_attempt.
// stage: the CSOCK_STAGE_* an attempt under way waits at.
void attempt_publish(const char *host, uint16_t port, const csock_attempt &record,
                     int stage = CSOCK_STAGE_NONE);
void attempt_shutdown();
// While it lives, csock_callback_attempt answers with record: made around
// the callback that reports the attempt to its owner.
class AttemptReport {
 public:
  explicit AttemptReport(const csock_attempt &record);
  ~AttemptReport();
  AttemptReport(const AttemptReport &) = delete;
  AttemptReport &operator=(const AttemptReport &) = delete;

 private:
  const csock_attempt *outer_;
};
// TLS facts of a handshake (version, cipher, peer, verification) and, when
// the certificate was refused, the reason in words.
void tls_describe(ssl_st *ssl, const char *host, csock_attempt *record);
const char *verify_word(int verify);
// What the peer of a finished handshake showed (csock_tls_peer_info).
void tls_peer_info(ssl_st *ssl, const char *host, csock_tls_info *out);
// The key exchange's group of a finished handshake ("x25519", "secp384r1"),
// "none" when it had none (a resumption by ticket alone).
const char *tls_group(ssl_st *ssl);
// Lets tls_describe name the certificate of a refused handshake.
void tls_watch_verify(ssl_st *ssl);

// The conversation in the debug output, per connection.
struct Trace {
  int id;      // shown in each line, to tell connections apart
  int run;     // lines received since the last output
  int hidden;  // of those, not shown
  // The last secrets written, so that received lines do not show them.
  static constexpr int kSecrets = 8;
  static constexpr size_t kSecretKept = 64;
  struct Secret {
    size_t len;
    char bytes[kSecretKept];
  } secrets[kSecrets];
  int next_secret;
};
// secret_at of trace_sent for a write without a secret.
constexpr size_t kNoSecret = static_cast<size_t>(-1);
void trace_start(Trace &t);
// The bytes from secret_at to the end of their line are secret.
void trace_sent(Trace &t, const char *text, size_t len, size_t secret_at);
// result as csock_getline returned it.
void trace_received(Trace &t, const char *line, int result);
void trace_closed(Trace &t);
// Wipes the secrets kept; the connection's memory goes back to the allocator.
void trace_forget(Trace &t);

}  // namespace tyvcsock

#endif
