// What a host keeps of an account between its processes, so that a new
// process polls as one that kept running would: what the server announced
// and how it takes commands written ahead, the TLS session, and the held
// records. Everything read back is a hint: a blob that is damaged, of
// another version or of another account is refused whole, and nothing in
// one can make a run fail or a result differ.
#include <cstring>

#include "pop3lib_hints.h"

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_konto.h"
#include "pop3lib_mails.h"
#include "pop3lib_sasl.h"
#include "pop3lib_run.h"
#include "tyvcsock.h"

namespace {

constexpr unsigned char kHintsMagic[4] = {'P', '3', 'L', 'H'};
constexpr unsigned char kHeldMagic[4] = {'P', '3', 'L', 'M'};
// 3: whether the bound SCRAM forms were refused, and what a port-110
// account learnt of 995. Blobs of earlier versions are refused whole (they
// are keyed without the port too); held records stay at 1.
constexpr unsigned char kVersion = 3;
constexpr unsigned char kHeldVersion = 1;
// Bounds of what is read back, far above what a run makes.
constexpr size_t kTlsSessionMax = 16384;
constexpr uint32_t kHeldMax = 4096;
constexpr size_t kUidMax = 1024;

// Passing an earlier result as h continues that hash over further bytes; the product wraps modulo
// 2^32.
uint32_t fnv1a(const unsigned char *p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The terminating zero is hashed too, so "ab" then "c" differs from "a" then "bc". NULL adds
// nothing and returns h unchanged.
uint32_t text_hash(const char *text, uint32_t h) {
  return fnv1a(reinterpret_cast<const unsigned char *>(text), text != nullptr ? std::strlen(text) + 1 : 0,
               h);
}

// Ties a blob to its account: another account's, handed over by mistake, is
// refused. The port counts: one user's mailboxes on two ports of one host
// are two accounts.
uint32_t account_key(const pop3lib_konto *konto) {
  const unsigned char port[2] = {static_cast<unsigned char>(konto->port >> 8),
                                 static_cast<unsigned char>(konto->port)};
  return fnv1a(port, sizeof port, text_hash(konto->user, text_hash(konto->server, 2166136261u)));
}

// Writes into out as far as size allows and counts everything, so one pass
// both measures and fills.
class Writer {
 public:
  Writer(unsigned char *out, size_t size) : out_(out), size_(size) {}
  void bytes(const void *p, size_t n) {
    // The position moves on even when a piece does not fit, so after the first miss nothing later
    // is copied either. With size 10 and position 8, four bytes are skipped and the position
    // becomes 12.
    if (out_ != nullptr && at_ + n <= size_) std::memcpy(out_ + at_, p, n);
    at_ += n;
  }
  void u8(uint32_t v) {
    const auto b = static_cast<unsigned char>(v);
    bytes(&b, 1);
  }
  // Low byte first whatever the machine's byte order: 0x1234 is written as 34 12. u8 drops the
  // higher bits.
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  // The checksum of everything before it; the length of the whole.
  long finish() {
    // The sum is taken only when all content is in the buffer; otherwise its four bytes are just
    // counted.
    if (out_ != nullptr && at_ <= size_) u32(fnv1a(out_, at_));
    else at_ += 4;
    // A result above size tells the caller that the buffer does not hold a complete blob.
    return static_cast<long>(at_);
  }
  // Reserves n bytes for a caller that fills them itself; NULL when only measuring or without
  // room, the bytes being counted all the same.
  unsigned char *place(size_t n) {
    unsigned char *p = out_ != nullptr && at_ + n <= size_ ? out_ + at_ : nullptr;
    at_ += n;
    return p;
  }

 private:
  unsigned char *out_;
  size_t size_;
  size_t at_ = 0;
};

// Hands out pointers into the blob, not copies, so the caller's data must outlive their use.
class Reader {
 public:
  Reader(const unsigned char *p, size_t n) : p_(p), n_(n) {}
  bool bytes(const unsigned char **out, size_t n) {
    // at_ never exceeds n_, so the subtraction cannot wrap, whereas at_ + n could with a huge
    // length from the blob. With 20 bytes and position 16, a request for 5 fails.
    if (n > n_ - at_) return false;
    *out = p_ + at_;
    at_ += n;
    return true;
  }
  bool u8(uint32_t *v) {
    const unsigned char *b = nullptr;
    if (!bytes(&b, 1)) return false;
    *v = *b;
    return true;
  }
  bool u16(uint32_t *v) {
    uint32_t lo = 0, hi = 0;
    if (!u8(&lo) || !u8(&hi)) return false;
    *v = lo | hi << 8;
    return true;
  }
  bool u32(uint32_t *v) {
    uint32_t lo = 0, hi = 0;
    if (!u16(&lo) || !u16(&hi)) return false;
    *v = lo | hi << 16;
    return true;
  }
  bool done() const { return at_ == n_; }

 private:
  const unsigned char *p_;
  size_t n_;
  size_t at_ = 0;
};

// Magic, version, the account's key and the checksum at the end; r then
// reads what lies between.
bool open_blob(const pop3lib_konto *konto, const unsigned char *data, size_t len,
               const unsigned char (&magic)[4], unsigned char oldest, unsigned char newest, Reader *r) {
  if (data == nullptr || len < 13 || std::memcmp(data, magic, 4) != 0 || data[4] < oldest || data[4] > newest)
    return false;
  Reader tail(data + len - 4, 4);
  uint32_t sum = 0;
  if (!tail.u32(&sum) || sum != fnv1a(data, len - 4)) return false;
  *r = Reader(data + 5, len - 9);
  uint32_t key = 0;
  return r->u32(&key) && key == account_key(konto);
}

bool in_run(const pop3lib_konto *konto) {
  for (const pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
    if (s->konto == konto) return true;
  return false;
}

// Takes ownership of bytes and frees the previous session, so bytes must not be the pointer
// already stored. The length is zero whenever there is no session.
void set_tls_session(pop3lib_konto_private *own, unsigned char *bytes, size_t len) {
  SLAB_FREE(own->tls_session);
  own->tls_session = bytes;
  own->tls_session_len = bytes != nullptr ? len : 0;
}

unsigned char *copy_bytes(const unsigned char *p, size_t n) {
  auto *copy = static_cast<unsigned char *>(SLAB_CALLOC(n, 1));
  if (copy != nullptr) std::memcpy(copy, p, n);
  return copy;
}

// One held record: UID, size, header (and body text).
void write_mail(Writer &w, const pop3lib_email *m) {
  // exportable caps the UID at kUidMax, so its length fits the 16-bit field. The field order here
  // must match read_mail.
  const size_t uid_len = std::strlen(m->uid);
  w.u16(static_cast<uint32_t>(uid_len));
  w.bytes(m->uid, uid_len);
  w.u32(static_cast<uint32_t>(m->size));
  // The flag tells an empty body from none at all, which a length of zero could not.
  w.u8(m->body != nullptr ? 1 : 0);
  w.u8(m->body_truncated != 0 ? 1 : 0);
  const uint32_t body_len = m->body != nullptr ? m->body_len : 0;
  w.u32(body_len);
  if (body_len > 0) w.bytes(m->body, body_len);
  // The first call only measures, because the length precedes the header; the second writes
  // straight into the reserved place.
  const long header_len = mailhdr_save(m->header, nullptr, 0);
  w.u32(static_cast<uint32_t>(header_len));
  unsigned char *at = w.place(static_cast<size_t>(header_len));
  if (at != nullptr) mailhdr_save(m->header, at, static_cast<size_t>(header_len));
}

// The UID and body limits are those read_mail enforces. Both passes of the held export use this
// test, so the stored count matches the records written.
bool exportable(const pop3lib_email *m) {
  return m->uid != nullptr && *m->uid != '\0' && std::strlen(m->uid) <= kUidMax &&
         m->header != nullptr && m->header_done != 0 && m->body_len <= POP3LIB_BODY_SIZE;
}

pop3lib_email *read_mail(Reader &r) {
  uint32_t uid_len = 0, size = 0, has_body = 0, truncated = 0, body_len = 0, header_len = 0;
  const unsigned char *uid = nullptr, *body = nullptr, *header = nullptr;
  if (!r.u16(&uid_len) || uid_len == 0 || uid_len > kUidMax || !r.bytes(&uid, uid_len) ||
      std::memchr(uid, '\0', uid_len) != nullptr || !r.u32(&size) || size > INT32_MAX ||
      !r.u8(&has_body) || has_body > 1 || !r.u8(&truncated) || truncated > 1 ||
      !r.u32(&body_len) || body_len > POP3LIB_BODY_SIZE || (has_body == 0 && body_len > 0) ||
      !r.bytes(&body, body_len) || !r.u32(&header_len) || !r.bytes(&header, header_len))
    return nullptr;
  auto *m = static_cast<pop3lib_email *>(SLAB_CALLOC(1, sizeof(pop3lib_email)));
  if (m == nullptr) return nullptr;
  m->uid = static_cast<char *>(SLAB_CALLOC(uid_len + 1, 1));
  m->header = mailhdr_alloc();
  if (has_body != 0) m->body = static_cast<char *>(SLAB_CALLOC(POP3LIB_BODY_SIZE + 1, 1));
  if (m->uid == nullptr || m->header == nullptr || (has_body != 0 && m->body == nullptr) ||
      mailhdr_load(m->header, header, header_len) != 0) {
    pop3lib_free_email_alone(m);
    return nullptr;
  }
  std::memcpy(m->uid, uid, uid_len);
  m->size = static_cast<int32_t>(size);
  m->header_done = 1;
  if (m->body != nullptr) {
    if (body_len > 0) std::memcpy(m->body, body, body_len);
    m->body_len = body_len;
    m->body_end = m->body + body_len;
    m->body_truncated = truncated != 0 ? 1 : 0;
  }
  return m;
}

// A port-110 account that fell back to plain keeps going to 110 in a new
// process as in the same one, and tries 995 again as often: otherwise every
// new process pays an attempt on 995 (a round trip, or the connect limit
// where 995 is filtered).
bool learnt_plain(const pop3lib_konto *konto) {
  return konto->port == POP3LIB_PORT_PLAIN && konto->ssl_state == POP3LIB_SSL_PLAIN_OK;
}

}  // namespace

long pop3lib_export_hints(const pop3lib_konto *konto, unsigned char *out, size_t size) {
  if (konto == nullptr) return -1;
  const pop3lib_konto_private *own = pop3lib_private(konto);
  uint32_t slots = 0;
  for (const pop3lib_capa_memory &c : own->capa) slots += c.used != 0 ? 1 : 0;
  if (slots == 0 && own->tls_session == nullptr && own->binding == pop3lib_binding::unknown &&
      !learnt_plain(konto))
    return 0;
  Writer w(out, size);
  w.bytes(kHintsMagic, 4);
  w.u8(kVersion);
  w.u32(account_key(konto));
  w.u8(slots);
  for (const pop3lib_capa_memory &c : own->capa) {
    if (c.used == 0) continue;
    w.u16(c.port);
    w.u8(c.tls != 0 ? 1 : 0);
    w.u8(c.flags);
    w.u8(static_cast<uint32_t>(c.ahead));
    w.u32(c.sasl);
  }
  w.u32(static_cast<uint32_t>(own->tls_session_len));
  if (own->tls_session_len > 0) w.bytes(own->tls_session, own->tls_session_len);
  w.u8(static_cast<uint32_t>(own->binding));
  const bool plain = learnt_plain(konto);
  w.u8(plain ? 1 : 0);
  w.u8(plain ? static_cast<uint32_t>(own->plain_runs) : 0);
  w.u8(plain && own->upgrade_only != 0 ? 1 : 0);
  return w.finish();
}

int pop3lib_import_hints(pop3lib_konto *konto, const unsigned char *data, size_t len) {
  if (konto == nullptr) return -1;
  if (in_run(konto)) return -3;
  Reader r(nullptr, 0);
  if (!open_blob(konto, data, len, kHintsMagic, kVersion, kVersion, &r)) return -2;
  pop3lib_capa_memory slots[4] = {};
  uint32_t count = 0;
  if (!r.u8(&count) || count > 4) return -2;
  constexpr uint32_t kKnownFlags = POP3LIB_CAPA_PIPELINING | POP3LIB_CAPA_STLS | POP3LIB_CAPA_UTF8;
  // A bit per pop3lib_sasl_mech: the SASL mechanisms the server offered.
  constexpr uint32_t kKnownMechanisms = (1u << (static_cast<int>(pop3lib_sasl_mech::oauthbearer) + 1)) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t port = 0, tls = 0, flags = 0, ahead = 0, sasl = 0;
    if (!r.u16(&port) || !r.u8(&tls) || tls > 1 || !r.u8(&flags) || (flags & ~kKnownFlags) != 0 ||
        !r.u8(&ahead) || ahead > static_cast<uint32_t>(pop3lib_ahead::lost) || !r.u32(&sasl) ||
        (sasl & ~kKnownMechanisms) != 0)
      return -2;
    // Only what makes the conversation shorter is worth a hint: a server
    // said to lack PIPELINING is asked again, which costs what no hint costs.
    if ((flags & POP3LIB_CAPA_PIPELINING) == 0) continue;
    slots[i] = {1, static_cast<uint16_t>(port), static_cast<int32_t>(tls), flags,
                static_cast<pop3lib_ahead>(ahead), sasl, 1};
  }
  uint32_t tls_len = 0;
  const unsigned char *tls = nullptr;
  uint32_t binding = 0, plain = 0, plain_runs = 0, upgrade = 0;
  if (!r.u32(&tls_len) || tls_len > kTlsSessionMax || !r.bytes(&tls, tls_len) || !r.u8(&binding) ||
      binding > static_cast<uint32_t>(pop3lib_binding::refused) || !r.u8(&plain) || plain > 1 ||
      !r.u8(&plain_runs) || !r.u8(&upgrade) || upgrade > 1 || !r.done())
    return -2;
  unsigned char *session = tls_len > 0 ? copy_bytes(tls, tls_len) : nullptr;
  if (tls_len > 0 && session == nullptr) return -4;
  pop3lib_konto_private *own = pop3lib_private(konto);
  for (size_t i = 0; i < 4; ++i) own->capa[i] = slots[i];
  set_tls_session(own, session, tls_len);
  // That bound logins worked once makes a later refusal final; taken from
  // a hint, it would fail a run for what the hint said.
  own->binding = binding == static_cast<uint32_t>(pop3lib_binding::refused) ? pop3lib_binding::refused
                                                                             : pop3lib_binding::unknown;
  // Only onto an account that has not learnt anything of its own since.
  if (plain != 0 && konto->port == POP3LIB_PORT_PLAIN && konto->ssl_state == POP3LIB_SSL_TRY_SSL) {
    konto->ssl_state = POP3LIB_SSL_PLAIN_OK;
    konto->connect_port = POP3LIB_PORT_PLAIN;
    own->plain_runs = static_cast<int32_t>(plain_runs);
    own->upgrade_only = static_cast<int32_t>(upgrade);
  }
  return 0;
}

long pop3lib_export_held(const pop3lib_konto *konto, unsigned char *out, size_t size) {
  if (konto == nullptr) return -1;
  uint32_t count = 0;
  for (const pop3lib_email *m = konto->emails; m != nullptr && count < kHeldMax; m = m->next)
    count += exportable(m) ? 1 : 0;
  if (count == 0) return 0;
  Writer w(out, size);
  w.bytes(kHeldMagic, 4);
  w.u8(kHeldVersion);
  w.u32(account_key(konto));
  w.u32(count);
  uint32_t written = 0;
  for (const pop3lib_email *m = konto->emails; m != nullptr && written < count; m = m->next) {
    if (!exportable(m)) continue;
    write_mail(w, m);
    ++written;
  }
  return w.finish();
}

int pop3lib_import_held(pop3lib_konto *konto, const unsigned char *data, size_t len) {
  if (konto == nullptr) return -1;
  if (in_run(konto)) return -3;
  Reader r(nullptr, 0);
  uint32_t count = 0;
  if (!open_blob(konto, data, len, kHeldMagic, kHeldVersion, kHeldVersion, &r) || !r.u32(&count) ||
      count > kHeldMax)
    return -2;
  pop3lib_email *list = nullptr, *tail = nullptr;
  int result = 0;
  for (uint32_t i = 0; i < count && result == 0; ++i) {
    pop3lib_email *m = read_mail(r);
    if (m == nullptr) {
      result = -2;
      break;
    }
    pop3lib_mails_insert_after(&list, tail, m);
    tail = m;
  }
  if (result == 0 && !r.done()) result = -2;
  if (result != 0) {
    pop3lib_free_email_list(&list);
    return result;
  }
  pop3lib_handed_forget(konto);
  pop3lib_private(konto)->handed = list;
  return 0;
}

void pop3lib_tls_offer(const pop3lib_konto *konto) {
  // Comes before the test for a stored session, so that a first connection without one can still
  // yield a session for pop3lib_tls_take.
  csock_tls_sessions_keep(1);
  pop3lib_konto_private *own = pop3lib_private(konto);
  if (own->tls_session == nullptr) return;
  // Refused: expired, malformed, or saved under other verification settings.
  if (csock_tls_session_offer(own->tls_session, own->tls_session_len) != 0)
    set_tls_session(own, nullptr, 0);
}

void pop3lib_tls_take(const pop3lib_konto *konto, csock *connection) {
  if (csock_tls_resumed(connection) != 0)
    debug_printf(dh_pop3lib, "%s: TLS session resumed", konto->server);
  const long len = csock_tls_session_save(connection, nullptr, 0);
  // The limit is the import's own, so an exported session is not refused for its length. On each
  // early return the account keeps its previous session.
  if (len <= 0 || static_cast<size_t>(len) > kTlsSessionMax) return;
  auto *bytes = static_cast<unsigned char *>(SLAB_CALLOC(static_cast<size_t>(len), 1));
  if (bytes == nullptr) return;
  // A length differing from the measured one means the buffer may not hold a whole session, so it
  // is dropped.
  if (csock_tls_session_save(connection, bytes, static_cast<size_t>(len)) != len) {
    SLAB_FREE(bytes);
    return;
  }
  set_tls_session(pop3lib_private(konto), bytes, static_cast<size_t>(len));
}

int pop3lib_tls_resumed(const pop3lib_konto *konto) {
  return konto == nullptr ? -1 : pop3lib_private(konto)->tls_resumed;
}
