// The client TLS context: trust anchors, verification of the peer, SNI.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "kivlib.h"

namespace tyvcsock {
namespace {

SSL_CTX *g_ctx = nullptr;
char *g_ca_file = nullptr;
char *g_ca_dir = nullptr;
bool g_insecure = false;
bool g_disabled = false;

SSL_CTX *make_ctx(const char *ca_file, const char *ca_dir) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // Many servers drop the connection without close_notify after QUIT; that
  // is an ordinary end, not an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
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

ssl_st *tls_new(const char *host, bool ip_literal) {
  if (g_disabled || ctx() == nullptr) return nullptr;
  SSL *ssl = SSL_new(g_ctx);
  if (ssl == nullptr) return nullptr;
  bool ok = set_peer_check(ssl, host, ip_literal);
  if (ok && !ip_literal) ok = SSL_set_tlsext_host_name(ssl, host) == 1;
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

void tls_shutdown() {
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
  return 0;
}

void csock_ssl_set_insecure(int on) {
  g_insecure = on != 0;
  if (g_insecure)
    debug_printf(dbg(), "tls: WARNING: peer verification switched OFF for all connections");
}

void csock_ssl_disable(int on) { g_disabled = on != 0; }
