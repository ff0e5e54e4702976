// SASL login: the mechanism choice and the client's side of each exchange.
// PLAIN, LOGIN, CRAM-MD5 and SCRAM come from GNU SASL; the two OAuth bearer
// forms are a line of formatting each and are written here.
#include "pop3lib_sasl.h"

#include <gsasl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "kivlib.h"
#include "pop3lib_konto.h"

namespace {

// string_view::substr without its throw (the library carries no C++
// runtime): a start past the end gives the empty view.
std::string_view sub(std::string_view s, size_t pos, size_t n = std::string_view::npos) {
  if (pos > s.size()) return {};
  return {s.data() + pos, n < s.size() - pos ? n : s.size() - pos};
}

struct MechInfo {
  pop3lib_sasl_mech mech;
  const char *name;
  int setting;       // the POP3LIB_AUTH_* value that names it
  bool client_first; // speaks first: has an initial response
  bool secret_in_clear;
};

// In the order of pop3lib_sasl_mech.
constexpr MechInfo kMechs[] = {
    {pop3lib_sasl_mech::user_pass, "USER", POP3LIB_AUTH_USER, false, true},
    {pop3lib_sasl_mech::scram_sha256_plus, "SCRAM-SHA-256-PLUS", POP3LIB_AUTH_SCRAM_SHA_256_PLUS,
     true, false},
    {pop3lib_sasl_mech::scram_sha256, "SCRAM-SHA-256", POP3LIB_AUTH_SCRAM_SHA_256, true, false},
    {pop3lib_sasl_mech::scram_sha1_plus, "SCRAM-SHA-1-PLUS", POP3LIB_AUTH_SCRAM_SHA_1_PLUS, true,
     false},
    {pop3lib_sasl_mech::scram_sha1, "SCRAM-SHA-1", POP3LIB_AUTH_SCRAM_SHA_1, true, false},
    {pop3lib_sasl_mech::plain, "PLAIN", POP3LIB_AUTH_PLAIN, true, true},
    {pop3lib_sasl_mech::login, "LOGIN", POP3LIB_AUTH_LOGIN, false, true},
    {pop3lib_sasl_mech::cram_md5, "CRAM-MD5", POP3LIB_AUTH_CRAM_MD5, false, false},
    {pop3lib_sasl_mech::xoauth2, "XOAUTH2", POP3LIB_AUTH_XOAUTH2, true, true},
    {pop3lib_sasl_mech::oauthbearer, "OAUTHBEARER", POP3LIB_AUTH_OAUTHBEARER, true, true},
};

constexpr bool table_in_enum_order() {
  for (size_t i = 0; i < sizeof kMechs / sizeof kMechs[0]; ++i)
    if (static_cast<size_t>(kMechs[i].mech) != i) return false;
  return true;
}
static_assert(table_in_enum_order(), "kMechs follows pop3lib_sasl_mech");

const MechInfo &info(pop3lib_sasl_mech mech) { return kMechs[static_cast<size_t>(mech)]; }

bool is_scram(pop3lib_sasl_mech m) {
  return m == pop3lib_sasl_mech::scram_sha256_plus || m == pop3lib_sasl_mech::scram_sha256 ||
         m == pop3lib_sasl_mech::scram_sha1_plus || m == pop3lib_sasl_mech::scram_sha1;
}

bool is_plus(pop3lib_sasl_mech m) {
  return m == pop3lib_sasl_mech::scram_sha256_plus || m == pop3lib_sasl_mech::scram_sha1_plus;
}

bool is_oauth(pop3lib_sasl_mech m) {
  return m == pop3lib_sasl_mech::xoauth2 || m == pop3lib_sasl_mech::oauthbearer;
}

// The mechanisms of a CAPA "SASL" line, as a bit set over pop3lib_sasl_mech.
unsigned offered_set(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  auto next_word = [&]() {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    return std::string_view(line.data() + start, i - start);
  };
  const std::string_view keyword = next_word();
  if (keyword.size() != 4 || strncasecmp(keyword.data(), "SASL", 4) != 0) return 0;
  unsigned set = 0;
  for (std::string_view word = next_word(); !word.empty(); word = next_word())
    for (const MechInfo &m : kMechs)
      if (m.mech != pop3lib_sasl_mech::user_pass && std::strlen(m.name) == word.size() &&
          strncasecmp(m.name, word.data(), word.size()) == 0)
        set |= 1u << static_cast<unsigned>(m.mech);
  return set;
}

bool in(unsigned set, pop3lib_sasl_mech m) { return (set & (1u << static_cast<unsigned>(m))) != 0; }

pop3lib_sasl_choice automatic(unsigned offered, pop3lib_sasl_link link) {
  // PLAIN over TLS only; CRAM-MD5 only in clear, where it at least keeps the
  // password off the wire; over TLS PLAIN or USER/PASS serve better.
  constexpr pop3lib_sasl_mech kOverTls[] = {
      pop3lib_sasl_mech::scram_sha256_plus, pop3lib_sasl_mech::scram_sha256,
      pop3lib_sasl_mech::scram_sha1_plus,   pop3lib_sasl_mech::scram_sha1,
      pop3lib_sasl_mech::plain};
  constexpr pop3lib_sasl_mech kInClear[] = {pop3lib_sasl_mech::scram_sha256,
                                            pop3lib_sasl_mech::scram_sha1,
                                            pop3lib_sasl_mech::cram_md5};
  if (link.tls) {
    for (pop3lib_sasl_mech m : kOverTls)
      if (in(offered, m) && (!is_plus(m) || link.binding)) return {m, pop3lib_sasl_refusal::none};
  } else {
    for (pop3lib_sasl_mech m : kInClear)
      if (in(offered, m)) return {m, pop3lib_sasl_refusal::none};
  }
  return {pop3lib_sasl_mech::user_pass, pop3lib_sasl_refusal::none};
}

// A setting names exactly one mechanism: a SCRAM name its form without
// binding, a -PLUS name its bound form, which needs TLS and its binding.
pop3lib_sasl_choice named(unsigned offered, pop3lib_sasl_link link, int setting) {
  for (const MechInfo &m : kMechs) {
    if (m.setting != setting || m.mech == pop3lib_sasl_mech::user_pass) continue;
    if (!in(offered, m.mech)) return {m.mech, pop3lib_sasl_refusal::not_offered};
    if ((m.secret_in_clear || is_plus(m.mech)) && !link.tls)
      return {m.mech, pop3lib_sasl_refusal::needs_tls};
    if (is_plus(m.mech) && !link.binding) return {m.mech, pop3lib_sasl_refusal::unavailable};
    return {m.mech, pop3lib_sasl_refusal::none};
  }
  return {pop3lib_sasl_mech::user_pass, pop3lib_sasl_refusal::not_offered};
}

// One GNU SASL context for the process, made at the first exchange and
// dropped when the library stops and no exchange is left: its sessions
// point into it.
Gsasl *gsasl_ctx = nullptr;
unsigned live_exchanges = 0;
bool shutting_down = false;

Gsasl *context() {
  if (gsasl_ctx == nullptr && gsasl_init(&gsasl_ctx) != GSASL_OK) gsasl_ctx = nullptr;
  shutting_down = false;
  return gsasl_ctx;
}

void drop_context_if_idle() {
  if (shutting_down && live_exchanges == 0 && gsasl_ctx != nullptr) {
    gsasl_done(gsasl_ctx);
    gsasl_ctx = nullptr;
  }
}

}  // namespace

// PBKDF2 with one output block (RFC 5802's Hi), resumable: HMAC's inner and
// outer states after the key's block are kept, so each iteration costs two
// digest copies and no key setup.
struct scram_derivation {
  EVP_MD_CTX *inner = nullptr;
  EVP_MD_CTX *outer = nullptr;
  EVP_MD_CTX *work = nullptr;
  unsigned char u[EVP_MAX_MD_SIZE] = {};    // U_j
  unsigned char sum[EVP_MAX_MD_SIZE] = {};  // U_1 xor ... xor U_j
  unsigned len = 0;
  uint32_t left = 0;  // iterations still to do
  char *challenge = nullptr;  // the server's first message, base64, for GNU SASL
};

struct pop3lib_sasl {
  pop3lib_sasl_mech mech;
  Gsasl_session *gs;   // NULL for the OAuth forms
  char *pending;       // the initial response the command line could not carry
  char *command;
  char *response;
  int steps;           // continuations taken
  bool sent_first;     // the client's first message has gone out
  bool verified;       // SCRAM: the server's signature checked out
  bool refused_token;  // OAuth: the server's error challenge came
  bool server_first;   // SCRAM: the server's first message came
  char *client_nonce;  // SCRAM: the nonce of the client's first message
  scram_derivation *derivation;  // SCRAM: the key derivation under way
};

namespace {

void set_text(char **slot, const char *text) {
  SLAB_FREE(*slot);
  *slot = text != nullptr ? SLAB_STRDUP(text) : nullptr;
}

// The slab's copy of a GNU SASL string, which is freed here either way.
char *adopt(char *gsasl_text) {
  char *copy = gsasl_text != nullptr ? SLAB_STRDUP(gsasl_text) : nullptr;
  gsasl_free(gsasl_text);
  return copy;
}

char *base64_of(const char *data, size_t len) {
  char *out = nullptr;
  if (gsasl_base64_to(data, len, &out, nullptr) != GSASL_OK) return nullptr;
  return adopt(out);
}

// The OAuth forms' one message, base64 (RFC 7628 and the XOAUTH2 form).
char *oauth_message(const pop3lib_sasl_params &p) {
  char raw[8192];
  int n;
  if (p.mech == pop3lib_sasl_mech::xoauth2) {
    n = std::snprintf(raw, sizeof raw, "user=%s\001auth=Bearer %s\001\001", p.user, p.secret);
  } else {
    // gs2 "a=" carries a saslname: "," and "=" are escaped.
    char name[1024];
    size_t k = 0;
    for (const char *c = p.user; *c != '\0' && k + 4 < sizeof name; ++c) {
      const char *esc = *c == ',' ? "=2C" : *c == '=' ? "=3D" : nullptr;
      if (esc != nullptr) {
        std::memcpy(name + k, esc, 3);
        k += 3;
      } else {
        name[k++] = *c;
      }
    }
    name[k] = '\0';
    char where[320] = "";
    if (p.host != nullptr && *p.host != '\0')
      std::snprintf(where, sizeof where, "host=%s\001port=%u\001", p.host, p.port);
    n = std::snprintf(raw, sizeof raw, "n,a=%s,\001%sauth=Bearer %s\001\001", name, where,
                      p.secret);
  }
  char *b64 = n < 0 || static_cast<size_t>(n) >= sizeof raw
                  ? nullptr
                  : base64_of(raw, static_cast<size_t>(n));
  std::memset(raw, 0, sizeof raw);
  return b64;
}

// The mechanisms that hash the password prepare it with SASLprep first,
// which takes only UTF-8; asked here, before GNU SASL's own error path
// (which leaks in 2.2).
bool secret_prepares(const pop3lib_sasl_params &p) {
  if (!is_scram(p.mech) && p.mech != pop3lib_sasl_mech::cram_md5) return true;
  char *prepared = nullptr;
  int stringprep_rc = 0;
  const bool ok = gsasl_saslprep(p.secret, static_cast<Gsasl_saslprep_flags>(0), &prepared,
                                 &stringprep_rc) == GSASL_OK;
  if (prepared != nullptr) std::memset(prepared, 0, std::strlen(prepared));
  gsasl_free(prepared);
  return ok;
}

bool start_gsasl(pop3lib_sasl *s, const pop3lib_sasl_params &p) {
  Gsasl *ctx = context();
  if (ctx == nullptr || gsasl_client_start(ctx, info(p.mech).name, &s->gs) != GSASL_OK) {
    s->gs = nullptr;
    return false;
  }
  gsasl_property_set(s->gs, GSASL_AUTHID, p.user);
  gsasl_property_set(s->gs, GSASL_PASSWORD, p.secret);
  gsasl_property_set(s->gs, GSASL_SERVICE, "pop");
  // GNU SASL 2.2 refuses a binding on the unbound forms, so they always
  // say "n": a server that offers -PLUS cannot tell a downgrade from them.
  if (is_plus(p.mech)) {
    char *b64 = base64_of(reinterpret_cast<const char *>(p.cb_data), p.cb_len);
    if (b64 == nullptr) return false;
    gsasl_property_set(s->gs, p.cb_type == pop3lib_sasl_cb::tls_unique ? GSASL_CB_TLS_UNIQUE
                                                                       : GSASL_CB_TLS_EXPORTER,
                       b64);
    SLAB_FREE(b64);
  }
  return true;
}

// GNU SASL's next message from a base64 challenge ("" for the first one).
int gsasl_next(pop3lib_sasl *s, const char *challenge, char **out) {
  char *raw = nullptr;
  const int rc = gsasl_step64(s->gs, challenge, &raw);
  *out = rc == GSASL_OK || rc == GSASL_NEEDS_MORE ? adopt(raw) : nullptr;
  if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) gsasl_free(raw);
  if ((rc == GSASL_OK || rc == GSASL_NEEDS_MORE) && *out == nullptr) return GSASL_MALLOC_ERROR;
  return rc;
}

// The client's first message: the initial response, or the answer to the
// server's opening (empty) challenge.
char *first_message(pop3lib_sasl *s, const pop3lib_sasl_params &p) {
  if (is_oauth(s->mech)) return oauth_message(p);
  char *out = nullptr;
  const int rc = gsasl_next(s, "", &out);
  if (rc != GSASL_NEEDS_MORE && rc != GSASL_OK) return nullptr;
  return out;
}

// A SCRAM server's final message that carries an error verdict ("e=...").
bool scram_error_verdict(std::string_view b64) {
  char *raw = nullptr;
  size_t len = 0;
  if (gsasl_base64_from(b64.data(), b64.size(), &raw, &len) != GSASL_OK) return false;
  const bool verdict = len >= 2 && raw[0] == 'e' && raw[1] == '=';
  gsasl_free(raw);
  return verdict;
}

// The nonce ("r=") of the client's first message, base64.
char *nonce_of_first(const char *b64) {
  char *raw = nullptr;
  size_t len = 0;
  if (b64 == nullptr || gsasl_base64_from(b64, std::strlen(b64), &raw, &len) != GSASL_OK) return nullptr;
  const std::string_view text(raw, len);
  const size_t at = text.find(",r=");
  char *nonce = nullptr;
  if (at != std::string_view::npos) {
    std::string_view rest = sub(text, at + 3);
    rest = sub(rest, 0, rest.find(','));
    nonce = static_cast<char *>(SLAB_CALLOC(rest.size() + 1, 1));
    if (nonce != nullptr) std::memcpy(nonce, rest.data(), rest.size());
  }
  gsasl_free(raw);
  return nonce;
}

void derivation_free(scram_derivation *d) {
  if (d == nullptr) return;
  EVP_MD_CTX_free(d->inner);
  EVP_MD_CTX_free(d->outer);
  EVP_MD_CTX_free(d->work);
  OPENSSL_cleanse(d->u, sizeof d->u);
  OPENSSL_cleanse(d->sum, sizeof d->sum);
  SLAB_FREE(d->challenge);
  d->~scram_derivation();
  SLAB_FREE(d);
}

// HMAC(key, data) from the kept states: outer(inner(data)).
bool derive_hmac(scram_derivation *d, const unsigned char *data, size_t len, unsigned char *out) {
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const bool ok = EVP_MD_CTX_copy_ex(d->work, d->inner) == 1 && EVP_DigestUpdate(d->work, data, len) == 1 &&
                  EVP_DigestFinal_ex(d->work, inner, &n) == 1 && EVP_MD_CTX_copy_ex(d->work, d->outer) == 1 &&
                  EVP_DigestUpdate(d->work, inner, n) == 1 && EVP_DigestFinal_ex(d->work, out, &n) == 1;
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

// HMAC's two keyed states for the prepared password, and U_1 of the salt.
bool derivation_begin(scram_derivation *d, const EVP_MD *md, const char *password, const unsigned char *salt,
                      size_t salt_len, uint32_t iterations) {
  d->inner = EVP_MD_CTX_new();
  d->outer = EVP_MD_CTX_new();
  d->work = EVP_MD_CTX_new();
  if (d->inner == nullptr || d->outer == nullptr || d->work == nullptr) return false;
  constexpr size_t kBlock = 64;  // SHA-1's and SHA-256's
  unsigned char key[kBlock] = {}, pad[kBlock];
  size_t key_len = std::strlen(password);
  bool ok = true;
  if (key_len > kBlock) {
    unsigned n = 0;
    ok = EVP_Digest(password, key_len, key, &n, md, nullptr) == 1;
    key_len = n;
  } else {
    std::memcpy(key, password, key_len);
  }
  for (size_t i = 0; ok && i < kBlock; ++i) pad[i] = static_cast<unsigned char>(key[i] ^ 0x36);
  ok = ok && EVP_DigestInit_ex(d->inner, md, nullptr) == 1 && EVP_DigestUpdate(d->inner, pad, kBlock) == 1;
  for (size_t i = 0; ok && i < kBlock; ++i) pad[i] = static_cast<unsigned char>(key[i] ^ 0x5c);
  ok = ok && EVP_DigestInit_ex(d->outer, md, nullptr) == 1 && EVP_DigestUpdate(d->outer, pad, kBlock) == 1;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  d->len = static_cast<unsigned>(EVP_MD_get_size(md));
  if (!ok || salt_len > 1024) return false;
  unsigned char first[1024 + 4];
  std::memcpy(first, salt, salt_len);
  const unsigned char block_one[4] = {0, 0, 0, 1};
  std::memcpy(first + salt_len, block_one, 4);
  if (!derive_hmac(d, first, salt_len + 4, d->u)) return false;
  std::memcpy(d->sum, d->u, d->len);
  d->left = iterations - 1;
  return true;
}

bool derivation_slice(scram_derivation *d) {
  for (uint32_t n = 0; n < kPop3libScramSlice && d->left > 0; ++n, --d->left) {
    if (!derive_hmac(d, d->u, d->len, d->u)) return false;
    for (unsigned i = 0; i < d->len; ++i) d->sum[i] ^= d->u[i];
  }
  return true;
}

// A SCRAM server's first message: r=NONCE,s=SALT,i=COUNT[,...]. The nonce
// must extend the client's; the count must be one this client computes.
struct server_first_fields {
  std::string_view nonce, salt, count;
};

bool split_server_first(std::string_view text, server_first_fields *f) {
  std::string_view *slots[] = {&f->nonce, &f->salt, &f->count};
  const char names[] = {'r', 's', 'i'};
  for (size_t k = 0; k < 3; ++k) {
    const size_t comma = text.find(',');
    const std::string_view attr = sub(text, 0, comma);
    if (attr.size() < 3 || attr[0] != names[k] || attr[1] != '=') return false;
    *slots[k] = sub(attr, 2);
    text = comma == std::string_view::npos ? std::string_view() : sub(text, comma + 1);
  }
  return true;
}

// 0 for no count at all ("0", signs, other bytes); above the bound as the
// bound plus one.
uint64_t iteration_count(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > POP3LIB_SCRAM_MAX_ITERATIONS) return uint64_t{POP3LIB_SCRAM_MAX_ITERATIONS} + 1;
  }
  return n;
}

const EVP_MD *scram_digest(pop3lib_sasl_mech m) {
  return m == pop3lib_sasl_mech::scram_sha256 || m == pop3lib_sasl_mech::scram_sha256_plus ? EVP_sha256()
                                                                                            : EVP_sha1();
}

pop3lib_sasl_result respond_with(pop3lib_sasl *s, char *text, pop3lib_sasl_result result) {
  SLAB_FREE(s->response);
  s->response = text;
  return text != nullptr ? result : pop3lib_sasl_result::local_error;
}

// GNU SASL's answer to a SCRAM server message, base64 and NUL-terminated.
pop3lib_sasl_result scram_answer(pop3lib_sasl *s, const char *challenge, std::string_view b64,
                                 bool final_message) {
  char *out = nullptr;
  const int rc = gsasl_next(s, challenge, &out);
  if (rc == GSASL_NEEDS_MORE) return respond_with(s, out, pop3lib_sasl_result::respond);
  if (rc == GSASL_OK) {
    // The server proved it knows the password; RFC 5034 wants an empty
    // line back before its verdict.
    SLAB_FREE(out);
    s->verified = true;
    return respond_with(s, SLAB_STRDUP(""), pop3lib_sasl_result::respond);
  }
  if (rc == GSASL_MALLOC_ERROR || rc == GSASL_SASLPREP_ERROR) return pop3lib_sasl_result::local_error;
  // In the server's final message, anything that fails is the signature or
  // the server's own verdict.
  if (final_message)
    return scram_error_verdict(b64) ? pop3lib_sasl_result::refused
                                    : pop3lib_sasl_result::bad_signature;
  return pop3lib_sasl_result::protocol_error;
}

// The server's first message: checked here, and its key derived in slices
// before GNU SASL, which is handed the salted password, answers it.
pop3lib_sasl_result scram_server_first(pop3lib_sasl *s, std::string_view b64) {
  s->server_first = true;
  char *raw = nullptr;
  size_t len = 0;
  if (gsasl_base64_from(b64.data(), b64.size(), &raw, &len) != GSASL_OK)
    return pop3lib_sasl_result::protocol_error;
  server_first_fields f;
  const std::string_view text(raw, len);
  pop3lib_sasl_result verdict = pop3lib_sasl_result::derive;
  const uint64_t count = split_server_first(text, &f) ? iteration_count(f.count) : 0;
  const size_t mine = s->client_nonce != nullptr ? std::strlen(s->client_nonce) : 0;
  if (count == 0 || mine == 0 || f.nonce.size() <= mine || sub(f.nonce, 0, mine) != s->client_nonce ||
      f.salt.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr)
    verdict = pop3lib_sasl_result::protocol_error;
  else if (count > POP3LIB_SCRAM_MAX_ITERATIONS)
    verdict = pop3lib_sasl_result::too_costly;
  char *salt = nullptr;
  size_t salt_len = 0;
  if (verdict == pop3lib_sasl_result::derive &&
      (gsasl_base64_from(f.salt.data(), f.salt.size(), &salt, &salt_len) != GSASL_OK || salt_len == 0))
    verdict = pop3lib_sasl_result::protocol_error;
  gsasl_free(raw);
  if (verdict != pop3lib_sasl_result::derive) {
    gsasl_free(salt);
    return verdict;
  }
  // SASLprep as GNU SASL's own derivation does it.
  char *prepared = nullptr;
  const char *password = gsasl_property_fast(s->gs, GSASL_PASSWORD);
  void *room = SLAB_CALLOC(1, sizeof(scram_derivation));
  s->derivation = room != nullptr ? new (room) scram_derivation : nullptr;
  bool ok = s->derivation != nullptr && password != nullptr &&
            gsasl_saslprep(password, GSASL_ALLOW_UNASSIGNED, &prepared, nullptr) == GSASL_OK;
  ok = ok && derivation_begin(s->derivation, scram_digest(s->mech), prepared,
                              reinterpret_cast<const unsigned char *>(salt), salt_len,
                              static_cast<uint32_t>(count));
  if (prepared != nullptr) OPENSSL_cleanse(prepared, std::strlen(prepared));
  gsasl_free(prepared);
  gsasl_free(salt);
  if (ok) {
    s->derivation->challenge = static_cast<char *>(SLAB_CALLOC(b64.size() + 1, 1));
    ok = s->derivation->challenge != nullptr;
    if (ok) std::memcpy(s->derivation->challenge, b64.data(), b64.size());
  }
  if (!ok) {
    derivation_free(s->derivation);
    s->derivation = nullptr;
    return pop3lib_sasl_result::local_error;
  }
  return pop3lib_sasl_derive(s);
}

pop3lib_sasl_result scram_continuation(pop3lib_sasl *s, std::string_view b64) {
  if (s->verified) return pop3lib_sasl_result::protocol_error;  // the exchange has ended
  if (!s->server_first) return scram_server_first(s, b64);
  // gsasl_step64 reads a NUL-terminated text.
  char challenge[kPop3libSaslMaxChallenge + 1];
  std::memcpy(challenge, b64.data(), b64.size());
  challenge[b64.size()] = '\0';
  return scram_answer(s, challenge, b64, true);
}

pop3lib_sasl_result continuation(pop3lib_sasl *s, std::string_view b64) {
  ++s->steps;
  if (!s->sent_first) {
    // The opening challenge of a client-first mechanism is empty; its
    // message goes now.
    s->sent_first = true;
    if (!b64.empty()) return pop3lib_sasl_result::protocol_error;
    char *first = s->pending;
    s->pending = nullptr;
    return respond_with(s, first, pop3lib_sasl_result::respond);
  }
  if (is_oauth(s->mech)) {
    // A challenge after the token is the server's error report; the
    // client acknowledges it and the server ends with -ERR.
    if (s->refused_token) return pop3lib_sasl_result::protocol_error;
    s->refused_token = true;
    const char *ack = s->mech == pop3lib_sasl_mech::oauthbearer ? "AQ==" : "";
    return respond_with(s, SLAB_STRDUP(ack), pop3lib_sasl_result::token_refused);
  }
  if (is_scram(s->mech)) return scram_continuation(s, b64);
  char challenge[kPop3libSaslMaxChallenge + 1];
  std::memcpy(challenge, b64.data(), b64.size());
  challenge[b64.size()] = '\0';
  char *out = nullptr;
  const int rc = gsasl_next(s, challenge, &out);
  if (rc == GSASL_NEEDS_MORE || rc == GSASL_OK)
    return respond_with(s, out, pop3lib_sasl_result::respond);
  return rc == GSASL_MALLOC_ERROR || rc == GSASL_SASLPREP_ERROR
             ? pop3lib_sasl_result::local_error
             : pop3lib_sasl_result::protocol_error;
}

// "+OK" ends the exchange. A SCRAM server has to have proved itself first,
// in a continuation or in data on this line (RFC 4422 allows either).
pop3lib_sasl_result accepted(pop3lib_sasl *s, std::string_view rest) {
  if (!is_scram(s->mech) || s->verified) return pop3lib_sasl_result::done;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!s->server_first || s->derivation != nullptr || s->steps != 1 || rest.empty() ||
      rest.size() > kPop3libSaslMaxChallenge)
    return pop3lib_sasl_result::bad_signature;
  ++s->steps;
  const pop3lib_sasl_result r = scram_continuation(s, rest);
  return s->verified ? pop3lib_sasl_result::done
                     : r == pop3lib_sasl_result::local_error ? r
                                                             : pop3lib_sasl_result::bad_signature;
}

}  // namespace

unsigned pop3lib_sasl_offered(std::string_view capa_sasl) { return offered_set(capa_sasl); }

pop3lib_sasl_choice pop3lib_sasl_choose(std::string_view capa_sasl, pop3lib_sasl_link link,
                                        int setting) {
  return pop3lib_sasl_choose_from(offered_set(capa_sasl), link, setting);
}

pop3lib_sasl_choice pop3lib_sasl_choose_from(unsigned offered, pop3lib_sasl_link link,
                                             int setting) {
  if (setting == POP3LIB_AUTH_USER) return {pop3lib_sasl_mech::user_pass, pop3lib_sasl_refusal::none};
  pop3lib_sasl_choice choice =
      setting == POP3LIB_AUTH_AUTO ? automatic(offered, link) : named(offered, link, setting);
  // The OAuth forms are this module's own; the rest need GNU SASL to know them.
  if (choice.refusal == pop3lib_sasl_refusal::none && choice.mech != pop3lib_sasl_mech::user_pass &&
      !is_oauth(choice.mech)) {
    Gsasl *ctx = context();
    if (ctx == nullptr || gsasl_client_support_p(ctx, info(choice.mech).name) == 0)
      choice.refusal = pop3lib_sasl_refusal::unavailable;
    drop_context_if_idle();
  }
  return choice;
}

pop3lib_sasl_mech pop3lib_sasl_unbound(pop3lib_sasl_mech mech) {
  if (mech == pop3lib_sasl_mech::scram_sha256_plus) return pop3lib_sasl_mech::scram_sha256;
  if (mech == pop3lib_sasl_mech::scram_sha1_plus) return pop3lib_sasl_mech::scram_sha1;
  return mech;
}

const char *pop3lib_sasl_mech_name(pop3lib_sasl_mech mech) { return info(mech).name; }

int pop3lib_sasl_setting(const pop3lib_konto *konto) {
  return konto != nullptr ? pop3lib_private(konto)->auth : POP3LIB_AUTH_USER;
}

int pop3lib_set_auth(pop3lib_konto *konto, int auth) {
  if (konto == nullptr) return -1;
  if (auth < POP3LIB_AUTH_USER || auth > POP3LIB_AUTH_SCRAM_SHA_256_PLUS) return -2;
  pop3lib_private(konto)->auth = auth;
  return 0;
}

int pop3lib_get_auth(const pop3lib_konto *konto) {
  return konto != nullptr ? pop3lib_sasl_setting(konto) : -1;
}

pop3lib_sasl *pop3lib_sasl_start(const pop3lib_sasl_params &p) {
  if (p.mech == pop3lib_sasl_mech::user_pass || p.user == nullptr || p.secret == nullptr)
    return nullptr;
  if (is_plus(p.mech) && (p.cb_data == nullptr || p.cb_len == 0)) return nullptr;
  if (!secret_prepares(p)) return nullptr;
  auto *s = static_cast<pop3lib_sasl *>(SLAB_CALLOC(1, sizeof(pop3lib_sasl)));
  if (s == nullptr) return nullptr;
  s->mech = p.mech;
  ++live_exchanges;
  if (!is_oauth(p.mech) && !start_gsasl(s, p)) {
    pop3lib_sasl_free(s);
    return nullptr;
  }
  if (info(p.mech).client_first) {
    s->pending = first_message(s, p);
    if (is_scram(p.mech) && s->pending != nullptr) s->client_nonce = nonce_of_first(s->pending);
    if (s->pending == nullptr || (is_scram(p.mech) && s->client_nonce == nullptr)) {
      pop3lib_sasl_free(s);
      return nullptr;
    }
  }
  return s;
}

void pop3lib_sasl_free(pop3lib_sasl *s) {
  if (s == nullptr) return;
  if (s->gs != nullptr) gsasl_finish(s->gs);
  // Secrets leave no copy in freed memory.
  for (char *text : {s->pending, s->response})
    if (text != nullptr) std::memset(text, 0, std::strlen(text));
  SLAB_FREE(s->pending);
  SLAB_FREE(s->command);
  SLAB_FREE(s->response);
  SLAB_FREE(s->client_nonce);
  derivation_free(s->derivation);
  SLAB_FREE(s);
  --live_exchanges;
  drop_context_if_idle();
}

const char *pop3lib_sasl_command(pop3lib_sasl *s) {
  if (s == nullptr) return nullptr;
  const char *name = info(s->mech).name;
  // RFC 5034: a command line with its initial response stays within 255
  // octets, CR LF included; a longer one waits for the empty challenge.
  char line[256];
  if (s->pending != nullptr && !s->sent_first &&
      std::strlen("AUTH ") + std::strlen(name) + 1 + std::strlen(s->pending) + 2 <= 255) {
    std::snprintf(line, sizeof line, "AUTH %s %s", name, s->pending);
    s->sent_first = true;
    std::memset(s->pending, 0, std::strlen(s->pending));
    SLAB_FREE(s->pending);
    s->pending = nullptr;
  } else {
    std::snprintf(line, sizeof line, "AUTH %s", name);
    if (s->pending == nullptr) s->sent_first = true;  // the server speaks first
  }
  set_text(&s->command, line);
  std::memset(line, 0, sizeof line);
  return s->command;
}

pop3lib_sasl_result pop3lib_sasl_step(pop3lib_sasl *s, std::string_view line) {
  if (s == nullptr) return pop3lib_sasl_result::local_error;
  if (s->derivation != nullptr) {
    // The server spoke before the client answered: no answer goes now.
    derivation_free(s->derivation);
    s->derivation = nullptr;
    return line.size() >= 4 && std::string_view(line.data(), 4) == "-ERR" ? pop3lib_sasl_result::refused
                                                                          : pop3lib_sasl_result::protocol_error;
  }
  if (line.size() >= 3 && std::string_view(line.data(), 3) == "+OK")
    return accepted(s, std::string_view(line.data() + 3, line.size() - 3));
  if (line.size() >= 1 && line[0] == '+' && (line.size() == 1 || line[1] == ' ')) {
    std::string_view b64 = line;
    b64.remove_prefix(line.size() > 1 ? 2 : 1);
    while (!b64.empty() && (b64.back() == ' ' || b64.back() == '\t')) b64.remove_suffix(1);
    if (b64.size() > kPop3libSaslMaxChallenge) return pop3lib_sasl_result::too_long;
    return continuation(s, b64);
  }
  return pop3lib_sasl_result::refused;
}

pop3lib_sasl_result pop3lib_sasl_derive(pop3lib_sasl *s) {
  if (s == nullptr || s->derivation == nullptr) return pop3lib_sasl_result::local_error;
  scram_derivation *d = s->derivation;
  if (!derivation_slice(d)) {
    derivation_free(d);
    s->derivation = nullptr;
    return pop3lib_sasl_result::local_error;
  }
  if (d->left > 0) return pop3lib_sasl_result::derive;
  // GNU SASL takes the salted password as hex and derives nothing itself.
  static const char hex[] = "0123456789abcdef";
  char salted[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned i = 0; i < d->len; ++i) {
    salted[2 * i] = hex[d->sum[i] >> 4];
    salted[2 * i + 1] = hex[d->sum[i] & 15];
  }
  salted[2 * d->len] = '\0';
  gsasl_property_set(s->gs, GSASL_SCRAM_SALTED_PASSWORD, salted);
  OPENSSL_cleanse(salted, sizeof salted);
  char *challenge = d->challenge;
  d->challenge = nullptr;
  derivation_free(d);
  s->derivation = nullptr;
  const pop3lib_sasl_result r = scram_answer(s, challenge, challenge, false);
  SLAB_FREE(challenge);
  return r;
}

const char *pop3lib_sasl_response(const pop3lib_sasl *s) {
  return s != nullptr ? s->response : nullptr;
}

void pop3lib_sasl_shutdown() {
  shutting_down = true;
  drop_context_if_idle();
}
