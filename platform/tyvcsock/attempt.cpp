// What became of connector attempts, in words a person can act on, and the
// TLS facts of the session that came about: each attempt's record for its
// owner while its callback runs, and the last one per host and port.
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal.h"

namespace tyvcsock {
namespace {

// Bounds the table; once all slots are taken, attempt_publish overwrites an older pair, so a
// lookup can fail for a peer that was tried.
constexpr int kSlots = 32;

struct Slot {
  bool used;
  uint16_t port;
  char host[256];
  csock_attempt record;
  int stage;  // CSOCK_STAGE_* of a record under way
};

Slot g_slots[kSlots];
// Moves on only when a full table forces an overwrite, not when a slot is reused or a free one is
// filled.
int g_next_victim = 0;
// The attempt whose callback runs now.
const csock_attempt *g_reporting = nullptr;

// A refused handshake leaves no peer certificate on the SSL object; the
// verification keeps the one it judged. Handshakes are driven one at a time
// on the loop, and the failure is seen in the same turn, so one is enough.
SSL *g_judged_ssl = nullptr;
// Holds a reference of its own, which forget_judged gives back; g_judged_ssl is only compared,
// never followed.
X509 *g_judged_cert = nullptr;

void forget_judged() {
  X509_free(g_judged_cert);
  g_judged_cert = nullptr;
  g_judged_ssl = nullptr;
}

// Verify callback that only watches: it hands ok back unchanged, so OpenSSL's verdict stands. The
// certificate kept is the peer's own, not the chain member being checked at that moment.
int keep_judged(int ok, X509_STORE_CTX *store) {
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509 *cert = X509_STORE_CTX_get0_cert(store);
  // OpenSSL may call this several times for one chain; the same pair again needs no second
  // reference.
  if (ssl != nullptr && cert != nullptr && (ssl != g_judged_ssl || g_judged_cert != cert)) {
    forget_judged();
    if (X509_up_ref(cert) == 1) {
      g_judged_ssl = ssl;
      g_judged_cert = cert;
    }
  }
  return ok;
}

void copy(char *to, size_t size, const char *from) { std::snprintf(to, size, "%s", from); }

Slot *find(const char *host, uint16_t port) {
  for (Slot &s : g_slots)
    if (s.used && s.port == port && std::strcmp(s.host, host) == 0) return &s;
  return nullptr;
}

// Leaves out empty when the name cannot be printed; otherwise the text is cut to size - 1 bytes
// plus the NUL.
void name_text(X509_NAME *name, char *out, size_t size) {
  out[0] = '\0';
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return;
  // Without ASN1_STRFLGS_ESC_MSB, bytes above 0x7F come out as they are rather than as backslash
  // escapes, so UTF-8 names stay readable.
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    int n = BIO_read(bio, out, static_cast<int>(size - 1));
    out[n > 0 ? n : 0] = '\0';
  }
  BIO_free(bio);
}

// The names a certificate is for: its DNS and IP alternative names, else its
// common name; at most three, then a count of the rest.
void cert_names(X509 *cert, char *out, size_t size) {
  out[0] = '\0';
  size_t used = 0;
  int shown = 0, more = 0;
  // Five names a to e give "a, b, c and 2 more": the first three are written, the others only
  // raise the count.
  auto add = [&](const char *name) {
    if (shown == 3) {
      ++more;
      return;
    }
    int n = std::snprintf(out + used, size - used, "%s%s", shown ? ", " : "", name);
    // A name that does not fit leaves used alone, so the next write starts over its cut text. This
    // keeps used below size, and size - used cannot wrap.
    if (n > 0 && static_cast<size_t>(n) < size - used) used += static_cast<size_t>(n);
    ++shown;
  };
  // The list is a decoded copy that must be freed here. It is null for a certificate without the
  // extension, which the loop and the free both accept.
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      char dns[256];
      copy(dns, sizeof dns, reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName)));
      add(dns);
    } else if (g->type == GEN_IPADD) {
      char *ip = i2s_ASN1_OCTET_STRING(nullptr, g->d.iPAddress);
      if (ip != nullptr) add(ip);
      OPENSSL_free(ip);
    }
  }
  GENERAL_NAMES_free(names);
  // Also reached when the alternative names hold neither a DNS name nor an address, only an e-mail
  // entry for instance.
  if (shown == 0) {
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    add(cn[0] != '\0' ? cn : "no name");
  }
  if (more > 0 && used < size)
    std::snprintf(out + used, size - used, " and %d more", more);
}

// Folds OpenSSL's codes into the few kinds that have their own wording. X509_V_ERR_CERT_REJECTED
// lands in the default; tls_describe turns it into CSOCK_VERIFY_PIN when the session is pinned.
int verify_kind(long code) {
  switch (code) {
    case X509_V_OK: return CSOCK_VERIFY_OK;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return CSOCK_VERIFY_NAME;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return CSOCK_VERIFY_ISSUER;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CSOCK_VERIFY_DATE;
    default: return CSOCK_VERIFY_OTHER;
  }
}

// Chooses the sentence from a->verify and a->verify_code, so both must be set before the call.
// Without a certificate the name in the text stays empty.
void verify_detail(X509 *cert, const char *host, csock_attempt *a) {
  char text[256] = "";
  switch (a->verify) {
    case CSOCK_VERIFY_NAME:
      if (cert != nullptr) cert_names(cert, text, sizeof text);
      std::snprintf(a->detail, sizeof a->detail, "certificate is for %s, not %s", text, host);
      break;
    case CSOCK_VERIFY_ISSUER:
      if (cert != nullptr) name_text(X509_get_issuer_name(cert), text, sizeof text);
      std::snprintf(a->detail, sizeof a->detail, "issuer not trusted: %s", text);
      break;
    // verify_kind maps just two codes to this kind, so whatever is not expired is not yet valid.
    case CSOCK_VERIFY_DATE:
      copy(a->detail, sizeof a->detail,
           a->verify_code == X509_V_ERR_CERT_HAS_EXPIRED ? "certificate expired" : "certificate not yet valid");
      break;
    default:
      std::snprintf(a->detail, sizeof a->detail, "certificate refused: %s",
                    X509_verify_cert_error_string(a->verify_code));
      break;
  }
}

// The fingerprint the server showed, so that a changed certificate can be
// told from an attack by comparing it with the server's own.
void pin_detail(X509 *cert, csock_attempt *a) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Byte i is written at 3 * i as two digits and a colon, and each write covers the NUL of the one
  // before: 0A FF becomes "0A:FF". The last byte has no colon, and its NUL takes that place.
  char hex[3 * EVP_MAX_MD_SIZE] = "";
  if (cert != nullptr && X509_digest(cert, EVP_sha256(), md, &n) == 1)
    for (unsigned int i = 0; i < n; ++i) std::snprintf(hex + 3 * i, 4, i + 1 < n ? "%02X:" : "%02X", md[i]);
  std::snprintf(a->detail, sizeof a->detail, "certificate fingerprint %s is not the pinned one",
                hex[0] != '\0' ? hex : "unknown");
}

}  // namespace

// The mode is read back and set again because SSL_set_verify takes both; only the callback
// changes. It has to be in place before the handshake, as prepare_upgrade does it.
void tls_watch_verify(ssl_st *ssl) {
  if (ssl != nullptr) SSL_set_verify(ssl, SSL_get_verify_mode(ssl), keep_judged);
}

// Resets only the two verify fields. Peer, version, cipher and detail keep their old content on
// the paths that do not fill them, so callers pass a cleared record, as tls_peer_info and
// record_upgrade do.
void tls_describe(ssl_st *ssl, const char *host, csock_attempt *a) {
  a->verify = CSOCK_VERIFY_NONE;
  a->verify_code = 0;
  if (ssl == nullptr) return;
  X509 *cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr && ssl == g_judged_ssl) cert = g_judged_cert;
  if (cert != nullptr) name_text(X509_get_subject_name(cert), a->peer, sizeof a->peer);
  // A handshake that failed or is still running has no settled version or cipher to report.
  if (SSL_is_init_finished(ssl)) {
    copy(a->tls_version, sizeof a->tls_version, SSL_get_version(ssl));
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    copy(a->cipher, sizeof a->cipher, cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "");
  }
  // With checking off, a verify result would mean nothing; the peer's name is filled in by now,
  // and verify_code stays 0.
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) {
    a->verify = CSOCK_VERIFY_SKIPPED;
    return;
  }
  if (cert == nullptr) return;
  a->verify_code = SSL_get_verify_result(ssl);
  a->verify = verify_kind(a->verify_code);
  if (a->verify_code == X509_V_ERR_CERT_REJECTED && tls_pinned(ssl)) {
    a->verify = CSOCK_VERIFY_PIN;
    pin_detail(cert, a);
  } else if (a->verify != CSOCK_VERIFY_OK) {
    verify_detail(cert, host, a);
    if (a->verify == CSOCK_VERIFY_ISSUER && tls_system_trust_empty(ssl)) {
      // The hint goes behind the issuer text. The detail is NUL-terminated within its array, so at
      // least one byte is left and a long issuer merely cuts the hint short.
      const size_t n = std::strlen(a->detail);
      std::snprintf(a->detail + n, sizeof a->detail - n, "; the system's trust store is empty or missing");
    }
  }
  // Must come last: cert may be g_judged_cert itself, and the detail functions above still read
  // it. A second call for the same refused handshake therefore finds no certificate.
  if (ssl == g_judged_ssl) forget_judged();
}

namespace {

// A name's text cut to size at the end of a UTF-8 character.
void long_name_text(X509_NAME *name, char *out, size_t size) {
  out[0] = '\0';
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char *data = nullptr;
    // data points into the BIO's own memory, so the text has to be copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    // If the first byte left out is a continuation byte, the cut moves back to the start of its
    // character. With size 5 and "abc" followed by C3 A9, len goes from 4 to 3 and "abc" remains.
    if (len >= size) {
      len = size - 1;
      while (len > 0 && (static_cast<unsigned char>(data[len]) & 0xC0) == 0x80) --len;
    }
    if (len > 0) std::memcpy(out, data, len);
    out[len] = '\0';
  }
  BIO_free(bio);
}

void time_text(const ASN1_TIME *t, char *out, size_t size) {
  struct tm parts = {};
  out[0] = '\0';
  // The null check matters: ASN1_TIME_to_tm takes null to mean the current time. A time that
  // cannot be read leaves the text empty.
  if (t != nullptr && ASN1_TIME_to_tm(t, &parts) == 1) std::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &parts);
}

}  // namespace

// Takes the verdict from tls_describe through a scratch record, so it agrees with what an attempt
// would report. Without a peer certificate, has_certificate stays 0 and the fields after it stay
// empty.
void tls_peer_info(ssl_st *ssl, const char *host, csock_tls_info *out) {
  *out = csock_tls_info{};
  csock_attempt a{};
  tls_describe(ssl, host, &a);
  copy(out->version, sizeof out->version, a.tls_version);
  copy(out->cipher, sizeof out->cipher, a.cipher);
  out->verify = a.verify;
  out->verify_code = a.verify_code;
  if (a.verify_code != X509_V_OK)
    copy(out->verify_text, sizeof out->verify_text, X509_verify_cert_error_string(a.verify_code));
  if (a.verify != CSOCK_VERIFY_OK && a.verify != CSOCK_VERIFY_SKIPPED) copy(out->reason, sizeof out->reason, a.detail);
  X509 *cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return;
  out->has_certificate = 1;
  long_name_text(X509_get_subject_name(cert), out->subject, sizeof out->subject);
  long_name_text(X509_get_issuer_name(cert), out->issuer, sizeof out->issuer);
  time_text(X509_get0_notBefore(cert), out->not_before, sizeof out->not_before);
  time_text(X509_get0_notAfter(cert), out->not_after, sizeof out->not_after);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Each digest byte needs three places, two digits and a colon or the final NUL, so 32 bytes take
  // 96. The bound stops before a group that would not fit.
  if (X509_digest(cert, EVP_sha256(), md, &n) == 1)
    for (unsigned int i = 0; i < n && 3 * i + 3 <= sizeof out->sha256; ++i)
      std::snprintf(out->sha256 + 3 * i, sizeof out->sha256 - 3 * i, i + 1 < n ? "%02X:" : "%02X", md[i]);
}

// Never returns null, so the result can go straight into a "%s"; no session, no negotiated group
// and a group without a name all read "none".
const char *tls_group(ssl_st *ssl) {
  const int group = ssl != nullptr ? static_cast<int>(SSL_get_negotiated_group(ssl)) : 0;
  const char *name = group != 0 ? SSL_group_to_name(ssl, group) : nullptr;
  return name != nullptr ? name : "none";
}

const char *verify_word(int verify) {
  switch (verify) {
    case CSOCK_VERIFY_OK: return "verified";
    case CSOCK_VERIFY_NAME: return "name mismatch";
    case CSOCK_VERIFY_ISSUER: return "issuer not trusted";
    case CSOCK_VERIFY_DATE: return "outside its validity";
    case CSOCK_VERIFY_SKIPPED: return "NOT VERIFIED";
    case CSOCK_VERIFY_PIN: return "not the pinned one";
    case CSOCK_VERIFY_OTHER: return "refused";
    default: return "no certificate checked";
  }
}

void attempt_publish(const char *host, uint16_t port, const csock_attempt &record, int stage) {
  // An over-long name is left out rather than cut, since find compares whole names and would never
  // match a shortened one.
  if (host == nullptr || std::strlen(host) >= sizeof g_slots[0].host) return;
  Slot *s = find(host, port);
  if (s == nullptr) {
    for (Slot &free_slot : g_slots)
      if (!free_slot.used) {
        s = &free_slot;
        break;
      }
  }
  if (s == nullptr) {
    // With the table full, new pairs replace slots in turn: the first takes slot 0, the next slot
    // 1, and after slot 31 it starts again at 0.
    s = &g_slots[g_next_victim];
    g_next_victim = (g_next_victim + 1) % kSlots;
  }
  s->used = true;
  s->port = port;
  copy(s->host, sizeof s->host, host);
  s->record = record;
  // A stage belongs only to an attempt under way; a finished record clears it, whatever the caller
  // passed.
  s->stage = record.outcome == CSOCK_ATTEMPT_UNDER_WAY ? stage : CSOCK_STAGE_NONE;
}

// Keeps the address, not a copy, so the record must outlive this object. The earlier pointer is
// saved so that a callback run inside another one can hand back to it.
AttemptReport::AttemptReport(const csock_attempt &record) : outer_(g_reporting) { g_reporting = &record; }

AttemptReport::~AttemptReport() { g_reporting = outer_; }

void attempt_shutdown() {
  forget_judged();
  std::memset(g_slots, 0, sizeof g_slots);
  g_next_victim = 0;
}

}  // namespace tyvcsock

// The lookup follows connector_publish_stages so that it sees whatever that call stored. A result
// of -1 can also mean that the pair's slot has been given to another peer.
int csock_last_attempt(const char *host, uint16_t port, csock_attempt *out) {
  if (host == nullptr || out == nullptr) return -1;
  tyvcsock::connector_publish_stages();
  const tyvcsock::Slot *s = tyvcsock::find(host, port);
  if (s == nullptr) return -1;
  *out = s->record;
  return 0;
}

// CSOCK_STAGE_NONE stands for an unknown peer and for a finished attempt alike; csock_last_attempt
// tells them apart.
int csock_attempt_stage(const char *host, uint16_t port) {
  if (host == nullptr) return CSOCK_STAGE_NONE;
  tyvcsock::connector_publish_stages();
  const tyvcsock::Slot *s = tyvcsock::find(host, port);
  return s == nullptr ? CSOCK_STAGE_NONE : s->stage;
}

// Succeeds only while an AttemptReport is alive, and with nested callbacks gives the innermost
// record. The caller gets a copy that it may keep after the callback returns.
int csock_callback_attempt(csock_attempt *out) {
  if (out == nullptr || tyvcsock::g_reporting == nullptr) return -1;
  *out = *tyvcsock::g_reporting;
  return 0;
}
