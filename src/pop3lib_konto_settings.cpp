// An account's own settings: its TLS options, its TLS policy and its fast
// conversation, kept in the private record beside the public one.
#include <initializer_list>

#include "kivlib.h"
#include "pop3lib_internal.h"
#include "tyvcsock.h"

namespace {

// Takes null and half-filled records alike, since copy_options hands over its record when a string
// could not be copied.
void free_options(csock_tls_options *o) {
  if (o == nullptr) return;
  for (const char *text : {o->ca_file, o->ca_dir, o->fingerprint, o->client_cert, o->client_key})
    SLAB_FREE(const_cast<char *>(text));
  SLAB_FREE(o);
}

// A copy that owns its strings; NULL without memory.
csock_tls_options *copy_options(const csock_tls_options &from) {
  auto *o = static_cast<csock_tls_options *>(SLAB_CALLOC(1, sizeof(csock_tls_options)));
  if (o == nullptr) return nullptr;
  o->min_version = from.min_version;
  bool ok = true;
  // A null string stays null and is no failure. A failed copy clears ok but the later fields are
  // still filled, so free_options finds each one either null or owned.
  const auto dup = [&ok](const char *text) -> const char * {
    if (text == nullptr) return nullptr;
    char *copy = SLAB_STRDUP(text);
    ok = ok && copy != nullptr;
    return copy;
  };
  o->ca_file = dup(from.ca_file);
  o->ca_dir = dup(from.ca_dir);
  o->fingerprint = dup(from.fingerprint);
  o->client_cert = dup(from.client_cert);
  o->client_key = dup(from.client_key);
  if (ok) return o;
  free_options(o);
  return nullptr;
}

}  // namespace

// Null options drop the account's own set, so pop3lib_konto_tls_options returns null again.
int pop3lib_set_tls_options(pop3lib_konto *konto, const csock_tls_options *options) {
  if (konto == nullptr) return -1;
  if (options != nullptr && csock_tls_options_check(options, nullptr, 0) != 0) return -2;
  csock_tls_options *copy = nullptr;
  // Copied before the old set is freed: a failure returns -4 with the previous options still in
  // place, and a caller may pass the pointer it got from pop3lib_konto_tls_options.
  if (options != nullptr && (copy = copy_options(*options)) == nullptr) return -4;
  pop3lib_konto_private *own = pop3lib_private(konto);
  free_options(own->tls_options);
  own->tls_options = copy;
  return 0;
}

int pop3lib_set_konto_tls_policy(pop3lib_konto *konto, int policy) {
  if (konto == nullptr) return -1;
  if (policy != POP3LIB_TLS_DEFAULT &&
      (policy < POP3LIB_TLS_AS_SPECIFIED || policy > POP3LIB_TLS_REQUIRED))
    return -2;
  pop3lib_konto_private *own = pop3lib_private(konto);
  // The flag, not the value, decides in pop3lib_konto_tls_policy whether the process-wide policy
  // applies.
  own->has_tls_policy = policy != POP3LIB_TLS_DEFAULT ? 1 : 0;
  own->tls_policy = policy;
  return 0;
}

int pop3lib_set_konto_fast_poll(pop3lib_konto *konto, int on) {
  if (konto == nullptr) return -1;
  if (on < -1 || on > 1) return -2;
  pop3lib_konto_private *own = pop3lib_private(konto);
  // -1 gives has_fast 0, so the process-wide setting applies; 0 gives has_fast 1 with fast 0, an
  // explicit off that overrides it.
  own->has_fast = on >= 0 ? 1 : 0;
  own->fast = on > 0 ? 1 : 0;
  return 0;
}

// The record stays the account's property; the pointer is valid until the next successful
// pop3lib_set_tls_options or pop3lib_konto_settings_forget.
const csock_tls_options *pop3lib_konto_tls_options(const pop3lib_konto *konto) {
  return konto != nullptr ? pop3lib_private(konto)->tls_options : nullptr;
}

int32_t pop3lib_konto_tls_policy(const pop3lib_konto *konto, int32_t process_wide) {
  const pop3lib_konto_private *own = pop3lib_private(konto);
  return own->has_tls_policy != 0 ? own->tls_policy : process_wide;
}

int32_t pop3lib_konto_fast(const pop3lib_konto *konto, int32_t process_wide) {
  const pop3lib_konto_private *own = pop3lib_private(konto);
  return own->has_fast != 0 ? own->fast : process_wide;
}

void pop3lib_konto_settings_forget(const pop3lib_konto *konto) {
  pop3lib_konto_private *own = pop3lib_private(konto);
  free_options(own->tls_options);
  // Without this, a later set or a second forget would free the same record twice.
  own->tls_options = nullptr;
}
