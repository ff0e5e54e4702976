// The client TLS context: trust anchors, verification of the peer, SNI.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "internal.h"
#include "kivlib.h"

namespace tyvcsock {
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

struct Origin {
  char host[256];
  uint16_t port;
  SSL_SESSION *latest;
};

struct Offer {
  Offer *next;
  char host[256];
  uint16_t port;
  SSL_SESSION *session;
};
Offer *g_offers = nullptr;

// Saved form: magic, port, insecure flag, host, CA file, CA dir, session DER.
constexpr unsigned char kMagic[4] = {'T', 'V', 'S', '1'};
constexpr size_t kMaxDer = 16384;

void free_origin(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  auto *o = static_cast<Origin *>(ptr);
  if (o == nullptr) return;
  SSL_SESSION_free(o->latest);
  SLAB_FREE(o);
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

void drop_offers() {
  while (g_offers != nullptr) {
    Offer *o = g_offers;
    g_offers = o->next;
    SSL_SESSION_free(o->session);
    SLAB_FREE(o);
  }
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

// Takes the offer for host:port, if one is there and still valid.
SSL_SESSION *take_offer(const char *host, uint16_t port) {
  for (Offer **link = &g_offers; *link != nullptr; link = &(*link)->next) {
    Offer *o = *link;
    if (o->port != port || std::strcmp(o->host, host) != 0) continue;
    *link = o->next;
    SSL_SESSION *s = o->session;
    SLAB_FREE(o);
    if (session_left(s) > 0) return s;
    debug_printf(dbg(), "tls: session for %s:%u expired before use", host, port);
    SSL_SESSION_free(s);
    return nullptr;
  }
  return nullptr;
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
  int ok = ca_file != nullptr || ca_dir != nullptr
               ? SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir)
               : SSL_CTX_set_default_verify_paths(ctx);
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

bool set_peer_check(SSL *ssl, const char *host, bool ip_literal) {
  if (g_insecure) {
    debug_printf(dbg(), "tls: WARNING: certificate of %s NOT VERIFIED (insecure mode)", host);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  if (ip_literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  return SSL_set1_host(ssl, host) == 1;
}

}  // namespace

ssl_st *tls_new(const char *host, bool ip_literal, uint16_t port) {
  if (g_disabled || ctx() == nullptr) return nullptr;
  SSL *ssl = SSL_new(g_ctx);
  if (ssl == nullptr) return nullptr;
  bool ok = set_peer_check(ssl, host, ip_literal);
  if (ok && !ip_literal) ok = SSL_set_tlsext_host_name(ssl, host) == 1;
  if (ok && g_keep_sessions && std::strlen(host) < sizeof(Origin::host)) {
    auto *o = static_cast<Origin *>(SLAB_CALLOC(1, sizeof(Origin)));
    if (o != nullptr) {
      std::strcpy(o->host, host);
      o->port = port;
      if (origin_index() < 0 || SSL_set_ex_data(ssl, origin_index(), o) != 1) SLAB_FREE(o);
    }
  }
  if (ok && g_offers != nullptr) {
    if (SSL_SESSION *s = take_offer(host, port)) {
      if (SSL_set_session(ssl, s) == 1)
        debug_printf(dbg(), "tls: offering the saved session to %s:%u", host, port);
      SSL_SESSION_free(s);
    }
  }
  if (!ok) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

bool tls_cert_refused(ssl_st *ssl) {
  if (g_insecure || ssl == nullptr) return false;
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return false;
  debug_printf(dbg(), "tls: certificate refused: %s",
               X509_verify_cert_error_string(result));
  return true;
}

long tls_session_save(ssl_st *ssl, unsigned char *out, size_t size) {
  if (ssl == nullptr || g_origin_index < 0) return 0;
  auto *o = static_cast<Origin *>(SSL_get_ex_data(ssl, g_origin_index));
  if (o == nullptr || o->latest == nullptr || session_left(o->latest) <= 0) return 0;
  const int der = i2d_SSL_SESSION(o->latest, nullptr);
  if (der <= 0 || static_cast<size_t>(der) > kMaxDer) return -1;
  const size_t need = sizeof kMagic + 2 + 1 + 2 + std::strlen(o->host) + 2 +
                      (g_ca_file != nullptr ? std::strlen(g_ca_file) : 0) + 2 +
                      (g_ca_dir != nullptr ? std::strlen(g_ca_dir) : 0) + 4 +
                      static_cast<size_t>(der);
  if (out == nullptr || size < need) return static_cast<long>(need);
  unsigned char *p = out;
  std::memcpy(p, kMagic, sizeof kMagic);
  p += sizeof kMagic;
  *p++ = static_cast<unsigned char>(o->port >> 8);
  *p++ = static_cast<unsigned char>(o->port);
  *p++ = g_insecure ? 1 : 0;
  put_field(p, o->host);
  put_field(p, g_ca_file);
  put_field(p, g_ca_dir);
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(der >> shift);
  if (i2d_SSL_SESSION(o->latest, &p) != der) return -1;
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
  const bool insecure = p[2] != 0;
  p += 3;
  char host[256];
  char ca_file[4096];
  char ca_dir[4096];
  if (!get_field(p, end, host, sizeof host) || !get_field(p, end, ca_file, sizeof ca_file) ||
      !get_field(p, end, ca_dir, sizeof ca_dir) || end - p < 4 || port == 0 || host[0] == '\0')
    return -1;
  size_t der = 0;
  for (int i = 0; i < 4; ++i) der = (der << 8) | *p++;
  if (der == 0 || der > kMaxDer || static_cast<size_t>(end - p) != der) return -1;
  if (insecure != g_insecure || !same_setting(ca_file, g_ca_file) ||
      !same_setting(ca_dir, g_ca_dir)) {
    debug_printf(dbg(), "tls: session for %s:%u made under other verification settings", host,
                 port);
    return -1;
  }
  SSL_SESSION *s = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der));
  if (s == nullptr) {
    ERR_clear_error();
    return -1;
  }
  if (SSL_SESSION_is_resumable(s) != 1 || session_left(s) <= 0) {
    SSL_SESSION_free(s);
    return -1;
  }
  auto *o = static_cast<Offer *>(SLAB_CALLOC(1, sizeof(Offer)));
  if (o == nullptr) {
    SSL_SESSION_free(s);
    return -1;
  }
  SSL_SESSION_free(take_offer(host, port));
  std::strcpy(o->host, host);
  o->port = port;
  o->session = s;
  o->next = g_offers;
  g_offers = o;
  return 0;
}
