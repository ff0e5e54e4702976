// The client TLS context: trust anchors, verification of the peer, SNI.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "kivlib.h"

namespace tyvcsock {

constexpr size_t kMaxPath = 4096;

struct TlsSettings {
  X509_STORE *store;  // the connection's own trust store, or NULL
  char ca_file[kMaxPath];
  char ca_dir[kMaxPath];
  int min_version;
  bool pinned;
  unsigned char pin[32];
  X509 *cert;  // client certificate, its chain and key, or NULL
  STACK_OF(X509) *chain;
  EVP_PKEY *key;
  char extra[3 * kMaxPath];  // what else the connection is checked under, "" for nothing
  char trust[65];  // what its trust store holds (trust_digest)
};

namespace {

SSL_CTX *g_ctx = nullptr;
char *g_ca_file = nullptr;
char *g_ca_dir = nullptr;
bool g_insecure = false;
bool g_disabled = false;

// Sessions. A connection's SSL carries where it went and the newest session
// its server handed out; an offer waits for the next handshake to its place.
bool g_keep_sessions = false;
int g_origin_index = -1;

// The verification settings a session was made under: a resumed handshake
// sends no certificate, so it may only stand in for a handshake that would
// have checked the same things. extra: the lowest version, pin and client
// certificate of a connection's own settings, "" without them.
constexpr unsigned char kFlagInsecure = 1;
constexpr unsigned char kFlagOwnCa = 2;
// trust: a digest of what the trust store holds, so that a CA file replaced
// under its name is another trust store.
constexpr size_t kTrustHex = 65;
struct Verification {
  unsigned char flags;
  char ca_file[kMaxPath];
  char ca_dir[kMaxPath];
  char extra[3 * kMaxPath];
  char trust[kTrustHex];
};

struct Origin {
  char host[256];
  uint16_t port;
  SSL_SESSION *latest;
  Verification made_under;
};

struct Offer {
  Offer *next;
  char host[256];
  uint16_t port;
  SSL_SESSION *session;
  Verification made_under;
};
Offer *g_offers = nullptr;

// Saved form: magic, port, flags, host, CA file, CA dir, extra, trust,
// session DER.
constexpr unsigned char kMagic[4] = {'T', 'V', 'S', '3'};

// The process-wide trust store's digest, made when a session first needs it.
char g_trust[kTrustHex] = "";
bool g_trust_known = false;
constexpr size_t kMaxDer = 16384;

void free_origin(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  auto *o = static_cast<Origin *>(ptr);
  if (o == nullptr) return;
  SSL_SESSION_free(o->latest);
  SLAB_FREE(o);
}

// A connection's pinned fingerprint, for the certificate check.
constexpr size_t kPinSize = 32;
int g_pin_index = -1;

void free_pin(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { SLAB_FREE(ptr); }

int pin_index() {
  if (g_pin_index < 0) g_pin_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin);
  return g_pin_index;
}

const unsigned char *pin_of(SSL *ssl) {
  if (ssl == nullptr || g_pin_index < 0) return nullptr;
  return static_cast<const unsigned char *>(SSL_get_ex_data(ssl, g_pin_index));
}

// Connections whose certificate is judged but never refused
// (CSOCK_TLS_REPORT_ONLY): their SSL carries this mark.
int g_report_index = -1;
char g_report_mark;

int report_index() {
  if (g_report_index < 0) g_report_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return g_report_index;
}

bool same_verification(const Verification &a, const Verification &b) {
  return a.flags == b.flags && std::strcmp(a.ca_file, b.ca_file) == 0 &&
         std::strcmp(a.ca_dir, b.ca_dir) == 0 && std::strcmp(a.extra, b.extra) == 0 &&
         std::strcmp(a.trust, b.trust) == 0;
}

// Feeds a regular file's bytes to md; false when it is none or unreadable.
bool digest_file(EVP_MD_CTX *md, const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  unsigned char buf[16384];
  for (ssize_t n = 0; ok && (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && EVP_DigestUpdate(md, buf, static_cast<size_t>(n)) == 1;
  }
  close(fd);
  return ok;
}

// SHA-256, in hex, of what a trust setting reads: the CA file, and each
// file of a CA folder with its name, in name order (the system's store: its
// bundle file). A session is resumed only under the trust it was made under,
// as a resumed handshake shows no certificate to check again.
void trust_digest(const char *ca_file, const char *ca_dir, char (&out)[kTrustHex]) {
  out[0] = '\0';
  if (ca_file == nullptr && ca_dir == nullptr) {
    const char *env = std::getenv(X509_get_default_cert_file_env());
    ca_file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  }
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  if (ok && ca_file != nullptr) ok = EVP_DigestUpdate(md, "file", 5) == 1 && digest_file(md, ca_file);
  dirent **names = nullptr;
  const int count = ok && ca_dir != nullptr ? scandir(ca_dir, &names, nullptr, alphasort) : 0;
  for (int i = 0; i < count; ++i) {
    char path[2 * kMaxPath];
    std::snprintf(path, sizeof path, "%s/%s", ca_dir, names[i]->d_name);
    struct stat st {};
    if (ok && names[i]->d_name[0] != '.' && stat(path, &st) == 0 && S_ISREG(st.st_mode))
      ok = EVP_DigestUpdate(md, names[i]->d_name, std::strlen(names[i]->d_name) + 1) == 1 && digest_file(md, path);
    std::free(names[i]);
  }
  std::free(names);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (ok && count >= 0 && EVP_DigestFinal_ex(md, digest, &len) == 1)
    for (unsigned i = 0; i < len && 2 * i + 2 < kTrustHex; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  EVP_MD_CTX_free(md);
}

const char *process_trust() {
  if (!g_trust_known) trust_digest(g_ca_file, g_ca_dir, g_trust);
  g_trust_known = true;
  return g_trust;
}

int origin_index() {
  if (g_origin_index < 0)
    g_origin_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_origin);
  return g_origin_index;
}

// Seconds the session may still be offered; <= 0 when it may not. The
// ticket's own lifetime bounds it where the server gave one.
long session_left(const SSL_SESSION *s) {
  long life = SSL_SESSION_get_timeout(s);
  const unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(s);
  if (hint > 0 && static_cast<long>(hint) < life) life = static_cast<long>(hint);
  return SSL_SESSION_get_time(s) + life - static_cast<long>(std::time(nullptr));
}

int on_new_session(SSL *ssl, SSL_SESSION *session) {
  auto *o = static_cast<Origin *>(SSL_get_ex_data(ssl, origin_index()));
  if (o == nullptr || !g_keep_sessions || SSL_SESSION_is_resumable(session) != 1) return 0;
  SSL_SESSION_free(o->latest);
  o->latest = session;  // the reference is ours now (return 1)
  return 1;
}

// Saved forms this process wrote or read, with their session: offered back
// as saved (a poller's next poll), a session is not parsed again, which
// costs about 1.5 million instructions for its peer certificate's key.
// Connections get copies: OpenSSL marks a connection's session unresumable
// when the connection ends without close_notify.
struct Known {
  Known *next;
  char host[256];
  uint16_t port;
  unsigned char *blob;
  size_t len;
  SSL_SESSION *session;
};
Known *g_known = nullptr;
constexpr int kMaxKnown = 32;

void free_known(Known *k) {
  SSL_SESSION_free(k->session);
  SLAB_FREE(k->blob);
  SLAB_FREE(k);
}

void forget_known() {
  while (g_known != nullptr) {
    Known *k = g_known;
    g_known = k->next;
    free_known(k);
  }
}

SSL_SESSION *known_session(const unsigned char *blob, size_t len) {
  for (Known *k = g_known; k != nullptr; k = k->next) {
    if (k->len != len || std::memcmp(k->blob, blob, len) != 0) continue;
    return SSL_SESSION_dup(k->session);
  }
  return nullptr;
}

// One per place, the newest; without memory nothing is kept.
void remember_known(const char *host, uint16_t port, const unsigned char *blob, size_t len,
                    SSL_SESSION *session) {
  int count = 0;
  for (Known **link = &g_known; *link != nullptr;) {
    Known *k = *link;
    if ((k->port == port && std::strcmp(k->host, host) == 0) || ++count >= kMaxKnown) {
      *link = k->next;
      free_known(k);
    } else {
      link = &k->next;
    }
  }
  auto *k = static_cast<Known *>(SLAB_CALLOC(1, sizeof(Known)));
  auto *copy = static_cast<unsigned char *>(SLAB_CALLOC(1, len));
  SSL_SESSION *own = k != nullptr && copy != nullptr ? SSL_SESSION_dup(session) : nullptr;
  if (own == nullptr || std::strlen(host) >= sizeof k->host) {
    ERR_clear_error();
    SSL_SESSION_free(own);
    SLAB_FREE(k);
    SLAB_FREE(copy);
    return;
  }
  std::memcpy(copy, blob, len);
  std::strcpy(k->host, host);
  k->port = port;
  k->blob = copy;
  k->len = len;
  k->session = own;
  k->next = g_known;
  g_known = k;
}

void drop_offers() {
  while (g_offers != nullptr) {
    Offer *o = g_offers;
    g_offers = o->next;
    SSL_SESSION_free(o->session);
    SLAB_FREE(o);
  }
  forget_known();
}

void put_field(unsigned char *&p, const char *text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  *p++ = static_cast<unsigned char>(n >> 8);
  *p++ = static_cast<unsigned char>(n);
  if (n > 0) std::memcpy(p, text, n);
  p += n;
}

// Reads a field into out (NUL-terminated); false when it does not fit.
bool get_field(const unsigned char *&p, const unsigned char *end, char *out, size_t cap) {
  if (end - p < 2) return false;
  const size_t n = (static_cast<size_t>(p[0]) << 8) | p[1];
  p += 2;
  if (n >= cap || static_cast<size_t>(end - p) < n) return false;
  std::memcpy(out, p, n);
  out[n] = '\0';
  p += n;
  return true;
}

bool same_setting(const char *saved, const char *now) {
  return std::strcmp(saved, now != nullptr ? now : "") == 0;
}

// Takes the offer for host:port, if one is there and still valid for a
// handshake under the verification settings v (NULL: any).
SSL_SESSION *take_offer(const char *host, uint16_t port, const Verification *v) {
  for (Offer **link = &g_offers; *link != nullptr; link = &(*link)->next) {
    Offer *o = *link;
    if (o->port != port || std::strcmp(o->host, host) != 0) continue;
    *link = o->next;
    SSL_SESSION *s = o->session;
    const bool same = v == nullptr || same_verification(o->made_under, *v);
    SLAB_FREE(o);
    if (!same) {
      debug_printf(dbg(), "tls: session for %s:%u made under other verification settings; dropped",
                   host, port);
    } else if (session_left(s) > 0) {
      return s;
    } else {
      debug_printf(dbg(), "tls: session for %s:%u expired before use", host, port);
    }
    SSL_SESSION_free(s);
    return nullptr;
  }
  return nullptr;
}

// The system's trust store is read at the first full handshake that checks
// a certificate against it, not when the context is made: parsing the whole
// bundle costs far more than a poll (about 245 million instructions against
// 30), and a resumed handshake, a plain poll or a pinned one never needs it.
int trust_pending_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void load_pending_trust(SSL *ssl, X509_STORE_CTX *store) {
  SSL_CTX *c = SSL_get_SSL_CTX(ssl);
  const int index = trust_pending_index();
  if (index < 0 || SSL_CTX_get_ex_data(c, index) == nullptr) return;
  // Not for a connection with a trust store of its own, nor when nothing is
  // checked (insecure mode).
  if (X509_STORE_CTX_get0_store(store) != SSL_CTX_get_cert_store(c) ||
      SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE)
    return;
  SSL_CTX_set_ex_data(c, index, nullptr);
  if (SSL_CTX_set_default_verify_paths(c) != 1) {
    debug_printf(dbg(), "tls: the system's trust store not loaded");
    ERR_clear_error();
  }
}

// With a pin the fingerprint alone decides; the chain, name and dates of a
// pinned certificate are not asked about. The watcher of the verification
// (tls_watch_verify) sees the verdict as it would see OpenSSL's own.
int verify_peer(X509_STORE_CTX *store, void *) {
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const unsigned char *pin = pin_of(ssl);
  // The verdict stays in the store's error, and so in the connection's
  // verify result, however the handshake goes on.
  const bool report_only = tls_report_only(ssl);
  if (pin == nullptr) {
    load_pending_trust(ssl, store);
    const int verdict = X509_verify_cert(store);
    return report_only ? 1 : verdict;
  }
  X509 *leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool match = leaf != nullptr && X509_digest(leaf, EVP_sha256(), md, &n) == 1 && n == kPinSize &&
                     CRYPTO_memcmp(md, pin, kPinSize) == 0;
  X509_STORE_CTX_set_current_cert(store, leaf);
  X509_STORE_CTX_set_error_depth(store, 0);
  X509_STORE_CTX_set_error(store, match ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  int ok = match ? 1 : 0;
  if (SSL_verify_cb watcher = SSL_get_verify_callback(ssl)) ok = watcher(ok, store);
  return report_only ? 1 : ok;
}

SSL_CTX *make_ctx(const char *ca_file, const char *ca_dir) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // Many servers drop the connection without close_notify after QUIT; that
  // is an ordinary end, not an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Sessions reach the host only through on_new_session; the context keeps
  // none, so nothing is resumed that the host did not offer.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  SSL_CTX_set_cert_verify_callback(ctx, verify_peer, nullptr);
  int ok = 1;
  if (ca_file != nullptr || ca_dir != nullptr)
    ok = SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir);
  else if (trust_pending_index() < 0 || SSL_CTX_set_ex_data(ctx, trust_pending_index(), ctx) != 1)
    ok = SSL_CTX_set_default_verify_paths(ctx);  // read now when it cannot wait
  if (ok != 1) {
    debug_printf(dbg(), "tls: trust store %s not loaded", ca_file != nullptr ? ca_file : ca_dir);
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

SSL_CTX *ctx() {
  if (g_ctx == nullptr) g_ctx = make_ctx(g_ca_file, g_ca_dir);
  return g_ctx;
}

bool set_peer_check(SSL *ssl, const char *host, bool ip_literal, bool pinned) {
  if (pinned) return true;  // the fingerprint decides (verify_peer)
  if (g_insecure) {
    debug_printf(dbg(), "tls: WARNING: certificate of %s NOT VERIFIED (insecure mode)", host);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  if (ip_literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  return SSL_set1_host(ssl, host) == 1;
}

void copy_text(char *to, size_t size, const char *from) {
  std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits, a colon allowed between two pairs.
bool parse_pin(const char *text, unsigned char *pin) {
  size_t got = 0;
  for (const char *p = text; *p != '\0'; ++got) {
    if (got == kPinSize) return false;
    if (got > 0 && *p == ':') ++p;
    const int hi = hex_digit(p[0]);
    const int lo = hi >= 0 ? hex_digit(p[1]) : -1;
    if (lo < 0) return false;
    pin[got] = static_cast<unsigned char>(hi << 4 | lo);
    p += 2;
  }
  return got == kPinSize;
}

bool fail_why(char *why, size_t size, const char *format, const char *what) {
  if (why != nullptr && size > 0) std::snprintf(why, size, format, what);
  ERR_clear_error();
  return false;
}

// The client certificate, its chain and its key from PEM files.
bool load_client(TlsSettings &s, const csock_tls_options &o, char *why, size_t size) {
  BIO *in = BIO_new_file(o.client_cert, "r");
  if (in == nullptr) return fail_why(why, size, "client certificate %s cannot be read", o.client_cert);
  s.cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  s.chain = sk_X509_new_null();
  while (s.cert != nullptr && s.chain != nullptr) {
    X509 *more = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    sk_X509_push(s.chain, more);
  }
  BIO_free(in);
  if (s.cert == nullptr) return fail_why(why, size, "no certificate in %s", o.client_cert);
  const char *key_file = o.client_key != nullptr ? o.client_key : o.client_cert;
  in = BIO_new_file(key_file, "r");
  if (in == nullptr) return fail_why(why, size, "client key %s cannot be read", key_file);
  s.key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (s.key == nullptr) return fail_why(why, size, "no unencrypted private key in %s", key_file);
  if (X509_check_private_key(s.cert, s.key) != 1)
    return fail_why(why, size, "the key in %s does not belong to the client certificate", key_file);
  return true;
}

// The connection's own trust store.
bool load_trust(TlsSettings &s, const csock_tls_options &o, char *why, size_t size) {
  if ((o.ca_file != nullptr && std::strlen(o.ca_file) >= kMaxPath) ||
      (o.ca_dir != nullptr && std::strlen(o.ca_dir) >= kMaxPath))
    return fail_why(why, size, "%s", "CA path too long");
  s.store = X509_STORE_new();
  if (s.store == nullptr || X509_STORE_load_locations(s.store, o.ca_file, o.ca_dir) != 1)
    return fail_why(why, size, "no usable CA certificates in %s", o.ca_file != nullptr ? o.ca_file : o.ca_dir);
  copy_text(s.ca_file, sizeof s.ca_file, o.ca_file);
  copy_text(s.ca_dir, sizeof s.ca_dir, o.ca_dir);
  trust_digest(o.ca_file, o.ca_dir, s.trust);
  return true;
}

bool load_settings(TlsSettings &s, const csock_tls_options &o, char *why, size_t size) {
  if (o.min_version != 0 && o.min_version != CSOCK_TLS_1_2 && o.min_version != CSOCK_TLS_1_3)
    return fail_why(why, size, "%s", "the lowest TLS version is neither 1.2 nor 1.3");
  s.min_version = o.min_version;
  if (o.fingerprint != nullptr) {
    if (!parse_pin(o.fingerprint, s.pin))
      return fail_why(why, size, "fingerprint %.100s is not a SHA-256 in hex (64 digits, colons between pairs allowed)",
                      o.fingerprint);
    s.pinned = true;
  }
  if ((o.ca_file != nullptr || o.ca_dir != nullptr) && !load_trust(s, o, why, size)) return false;
  if (o.client_key != nullptr && o.client_cert == nullptr)
    return fail_why(why, size, "%s", "a client key without a client certificate");
  if (o.client_cert != nullptr) {
    if (std::strlen(o.client_cert) >= kMaxPath || (o.client_key != nullptr && std::strlen(o.client_key) >= kMaxPath))
      return fail_why(why, size, "%s", "client certificate path too long");
    if (!load_client(s, o, why, size)) return false;
  }
  // one spelling of the pin, however it was written
  char pin[2 * kPinSize + 1] = "";
  for (size_t i = 0; s.pinned && i < kPinSize; ++i) std::snprintf(pin + 2 * i, 3, "%02x", s.pin[i]);
  if (s.pinned || s.min_version != 0 || s.cert != nullptr)
    std::snprintf(s.extra, sizeof s.extra, "v%d %s %s %s", s.min_version, pin,
                  o.client_cert != nullptr ? o.client_cert : "", o.client_key != nullptr ? o.client_key : "");
  return true;
}

// What the connection is checked under, for the session kept or offered.
void verification_of(const TlsSettings *s, bool pinned, Verification *v) {
  const bool own_ca = s != nullptr && s->store != nullptr;
  v->flags = static_cast<unsigned char>((g_insecure && !pinned ? kFlagInsecure : 0) | (own_ca ? kFlagOwnCa : 0));
  copy_text(v->ca_file, sizeof v->ca_file, own_ca ? s->ca_file : g_ca_file);
  copy_text(v->ca_dir, sizeof v->ca_dir, own_ca ? s->ca_dir : g_ca_dir);
  copy_text(v->extra, sizeof v->extra, s != nullptr ? s->extra : "");
  copy_text(v->trust, sizeof v->trust, own_ca ? s->trust : process_trust());
}

bool apply_settings(SSL *ssl, const TlsSettings *s) {
  if (s == nullptr) return true;
  if (s->store != nullptr && SSL_set1_verify_cert_store(ssl, s->store) != 1) return false;
  if (s->min_version != 0 && SSL_set_min_proto_version(ssl, s->min_version) != 1) return false;
  if (s->cert != nullptr && SSL_use_cert_and_key(ssl, s->cert, s->key, s->chain, 1) != 1) return false;
  if (!s->pinned) return true;
  auto *pin = static_cast<unsigned char *>(SLAB_CALLOC(1, kPinSize));
  if (pin == nullptr) return false;
  std::memcpy(pin, s->pin, kPinSize);
  if (pin_index() < 0 || SSL_set_ex_data(ssl, pin_index(), pin) != 1) {
    SLAB_FREE(pin);
    return false;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return true;
}

void keep_origin(SSL *ssl, const char *host, uint16_t port, const Verification &v) {
  auto *o = static_cast<Origin *>(SLAB_CALLOC(1, sizeof(Origin)));
  if (o == nullptr) return;
  std::strcpy(o->host, host);
  o->port = port;
  o->made_under = v;
  if (origin_index() < 0 || SSL_set_ex_data(ssl, origin_index(), o) != 1) SLAB_FREE(o);
}

}  // namespace

bool tls_settings_make(const csock_tls_options *options, TlsSettings **out, char *why, size_t size) {
  *out = nullptr;
  if (options == nullptr) return true;
  auto *s = static_cast<TlsSettings *>(SLAB_CALLOC(1, sizeof(TlsSettings)));
  if (s == nullptr) return fail_why(why, size, "%s", "no memory");
  if (!load_settings(*s, *options, why, size)) {
    tls_settings_free(s);
    return false;
  }
  *out = s;
  return true;
}

void tls_settings_free(TlsSettings *s) {
  if (s == nullptr) return;
  X509_STORE_free(s->store);
  X509_free(s->cert);
  sk_X509_pop_free(s->chain, X509_free);
  EVP_PKEY_free(s->key);
  SLAB_FREE(s);
}

ssl_st *tls_new(const char *host, bool ip_literal, uint16_t port, const TlsSettings *settings,
                bool report_only) {
  if (g_disabled || ctx() == nullptr) return nullptr;
  SSL *ssl = SSL_new(g_ctx);
  if (ssl == nullptr) return nullptr;
  const bool pinned = settings != nullptr && settings->pinned;
  bool ok = apply_settings(ssl, settings) && set_peer_check(ssl, host, ip_literal, pinned);
  if (ok && !ip_literal) ok = SSL_set_tlsext_host_name(ssl, host) == 1;
  if (ok && report_only) ok = report_index() >= 0 && SSL_set_ex_data(ssl, report_index(), &g_report_mark) == 1;
  // A session of a connection whose certificate may have been refused must
  // never stand in for a check, nor an offer go to it.
  const bool keep = ok && !report_only && g_keep_sessions && std::strlen(host) < sizeof(Origin::host);
  if (keep || (ok && !report_only && g_offers != nullptr)) {
    auto *v = static_cast<Verification *>(SLAB_CALLOC(1, sizeof(Verification)));
    ok = v != nullptr;
    if (ok) verification_of(settings, pinned, v);
    if (ok && keep) keep_origin(ssl, host, port, *v);
    if (ok && g_offers != nullptr) {
      if (SSL_SESSION *s = take_offer(host, port, v)) {
        if (SSL_set_session(ssl, s) == 1)
          debug_printf(dbg(), "tls: offering the saved session to %s:%u", host, port);
        SSL_SESSION_free(s);
      }
    }
    SLAB_FREE(v);
  }
  if (!ok) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

bool tls_pinned(ssl_st *ssl) { return pin_of(ssl) != nullptr; }

bool tls_report_only(ssl_st *ssl) {
  return ssl != nullptr && g_report_index >= 0 && SSL_get_ex_data(ssl, g_report_index) != nullptr;
}

bool tls_cert_refused(ssl_st *ssl) {
  if (ssl == nullptr || SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE || tls_report_only(ssl)) return false;
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return false;
  debug_printf(dbg(), "tls: certificate refused: %s",
               tls_pinned(ssl) && result == X509_V_ERR_CERT_REJECTED ? "not the pinned fingerprint"
                                                                      : X509_verify_cert_error_string(result));
  return true;
}

long tls_session_save(ssl_st *ssl, unsigned char *out, size_t size) {
  if (ssl == nullptr || g_origin_index < 0) return 0;
  auto *o = static_cast<Origin *>(SSL_get_ex_data(ssl, g_origin_index));
  if (o == nullptr || o->latest == nullptr || session_left(o->latest) <= 0) return 0;
  const int der = i2d_SSL_SESSION(o->latest, nullptr);
  if (der <= 0 || static_cast<size_t>(der) > kMaxDer) return -1;
  const Verification &v = o->made_under;
  const size_t need = sizeof kMagic + 2 + 1 + 2 + std::strlen(o->host) + 2 + std::strlen(v.ca_file) + 2 +
                      std::strlen(v.ca_dir) + 2 + std::strlen(v.extra) + 2 + std::strlen(v.trust) + 4 +
                      static_cast<size_t>(der);
  if (out == nullptr || size < need) return static_cast<long>(need);
  unsigned char *p = out;
  std::memcpy(p, kMagic, sizeof kMagic);
  p += sizeof kMagic;
  *p++ = static_cast<unsigned char>(o->port >> 8);
  *p++ = static_cast<unsigned char>(o->port);
  *p++ = v.flags;
  put_field(p, o->host);
  put_field(p, v.ca_file);
  put_field(p, v.ca_dir);
  put_field(p, v.extra);
  put_field(p, v.trust);
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(der >> shift);
  if (i2d_SSL_SESSION(o->latest, &p) != der) return -1;
  remember_known(o->host, o->port, out, need, o->latest);
  return static_cast<long>(need);
}

void tls_shutdown() {
  drop_offers();
  g_keep_sessions = false;
  SSL_CTX_free(g_ctx);
  g_ctx = nullptr;
  SLAB_FREE(g_ca_file);
  SLAB_FREE(g_ca_dir);
  g_ca_file = nullptr;
  g_ca_dir = nullptr;
  g_trust_known = false;
  g_insecure = false;
  g_disabled = false;
}

}  // namespace tyvcsock

using namespace tyvcsock;

int csock_ssl_available(void) { return !g_disabled && ctx() != nullptr ? 1 : 0; }

int csock_ssl_set_ca(const char *ca_file, const char *ca_dir) {
  SSL_CTX *fresh = make_ctx(ca_file, ca_dir);
  if (fresh == nullptr) return -1;
  char *file = SLAB_STRDUP(ca_file);
  char *dir = SLAB_STRDUP(ca_dir);
  if ((ca_file != nullptr && file == nullptr) || (ca_dir != nullptr && dir == nullptr)) {
    SLAB_FREE(file);
    SLAB_FREE(dir);
    SSL_CTX_free(fresh);
    return -1;
  }
  SLAB_FREE(g_ca_file);
  SLAB_FREE(g_ca_dir);
  g_ca_file = file;
  g_ca_dir = dir;
  g_trust_known = false;
  SSL_CTX_free(g_ctx);  // connections under way keep their own reference
  g_ctx = fresh;
  drop_offers();  // verified against the trust store they were made with
  return 0;
}

void csock_ssl_set_insecure(int on) {
  if (g_insecure != (on != 0)) drop_offers();
  g_insecure = on != 0;
  if (g_insecure)
    debug_printf(dbg(), "tls: WARNING: peer verification switched OFF for all connections");
}

void csock_ssl_disable(int on) { g_disabled = on != 0; }

void csock_tls_sessions_keep(int on) { g_keep_sessions = on != 0; }

int csock_tls_session_offer(const unsigned char *data, size_t len) {
  if (data == nullptr || len < sizeof kMagic + 3 ||
      std::memcmp(data, kMagic, sizeof kMagic) != 0)
    return -1;
  const unsigned char *p = data + sizeof kMagic;
  const unsigned char *end = data + len;
  const uint16_t port = static_cast<uint16_t>((p[0] << 8) | p[1]);
  auto *o = static_cast<Offer *>(SLAB_CALLOC(1, sizeof(Offer)));
  if (o == nullptr) return -1;
  Verification &v = o->made_under;
  v.flags = p[2];
  p += 3;
  if (!get_field(p, end, o->host, sizeof o->host) || !get_field(p, end, v.ca_file, sizeof v.ca_file) ||
      !get_field(p, end, v.ca_dir, sizeof v.ca_dir) || !get_field(p, end, v.extra, sizeof v.extra) ||
      !get_field(p, end, v.trust, sizeof v.trust) || end - p < 4 || port == 0 || o->host[0] == '\0') {
    SLAB_FREE(o);
    return -1;
  }
  size_t der = 0;
  for (int i = 0; i < 4; ++i) der = (der << 8) | *p++;
  // Made under the process-wide settings alone: those must still hold. A
  // connection's own settings are compared when a handshake would use it.
  const bool process_wide = (v.flags & kFlagOwnCa) == 0 && v.extra[0] == '\0';
  if (der == 0 || der > kMaxDer || static_cast<size_t>(end - p) != der ||
      (process_wide && (((v.flags & kFlagInsecure) != 0) != g_insecure || !same_setting(v.ca_file, g_ca_file) ||
                        !same_setting(v.ca_dir, g_ca_dir) || !same_setting(v.trust, process_trust())))) {
    if (der != 0 && static_cast<size_t>(end - p) == der)
      debug_printf(dbg(), "tls: session for %s:%u made under other verification settings", o->host, port);
    SLAB_FREE(o);
    return -1;
  }
  SSL_SESSION *s = known_session(data, len);
  const bool parsed = s == nullptr;
  if (parsed) s = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der));
  if (s == nullptr) ERR_clear_error();
  if (s == nullptr || SSL_SESSION_is_resumable(s) != 1 || session_left(s) <= 0) {
    SSL_SESSION_free(s);
    SLAB_FREE(o);
    return -1;
  }
  if (parsed) remember_known(o->host, port, data, len, s);
  SSL_SESSION_free(take_offer(o->host, port, nullptr));
  o->port = port;
  o->session = s;
  o->next = g_offers;
  g_offers = o;
  return 0;
}

int csock_tls_options_check(const csock_tls_options *options, char *why, size_t size) {
  TlsSettings *settings = nullptr;
  if (!tls_settings_make(options, &settings, why, size)) return -1;
  tls_settings_free(settings);
  return 0;
}

namespace tyvcsock {

namespace {

bool nonempty_file(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A hashed folder counts once it holds one certificate link (NAME.0).
bool holds_hashed_certificate(const char *path) {
  DIR *d = path != nullptr ? opendir(path) : nullptr;
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (n > 2 && e->d_name[n - 2] == '.' && e->d_name[n - 1] == '0') {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

const char *env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

bool tls_system_trust_empty(ssl_st *ssl) {
  if (ssl == nullptr || g_ca_file != nullptr || g_ca_dir != nullptr || tls_pinned(ssl)) return false;
  X509_STORE *own = nullptr;
  if (SSL_get0_verify_cert_store(ssl, &own) == 1 && own != nullptr) return false;
  return !nonempty_file(env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file())) &&
         !holds_hashed_certificate(env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
}

}  // namespace tyvcsock
