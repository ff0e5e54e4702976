// Header objects: the few fields a notification needs, each kept to a fixed
// bound, so a header of any length costs a bounded amount of memory.
//
// An account keeps its mails' headers for as long as it lives, so the texts
// are packed: the raw fields in one block, the decoded texts in another, both
// sized exactly. Once decoded, a raw field that can no longer change (Subject,
// From: the first one counts and no fold continues it) or that equals its
// decoded text is dropped; the decoded text stands in for it from then on.
#include <string.h>

#include "kivlib.h"
#include "maillib.h"
#include "maillib_internal.h"

using maillib::Sink;

namespace {

enum Field : int { subject, from, to, cc, date, message_id, content_type, encoding, field_count };

struct FieldSpec {
  std::string_view name;
  uint16_t cap;  // bytes kept; the rest of a longer field is cut
  bool joins;    // repeated fields are joined with ", " rather than ignored
};

constexpr FieldSpec kFields[field_count] = {
    {"subject", 1024, false},      {"from", 1024, false},       {"to", 2048, true},
    {"cc", 2048, true},            {"date", 256, false},        {"message-id", 1024, false},
    {"content-type", 1024, false}, {"content-transfer-encoding", 128, false},
};
constexpr size_t kFieldMax = 2048;  // the largest cap

enum Decoded : int { d_subject, d_from_name, d_from_address, d_to, d_cc, decoded_count };
constexpr size_t kDecodedMax = kFieldMax;  // a decoded text is held to its field's cap

// The decoded text made of each field; -1 for From, which gives two (name
// and address), and for the fields handed out raw.
constexpr int kDecodedOf[field_count] = {d_subject, -1, d_to, d_cc, -1, -1, -1, -1};

constexpr uint8_t bit(int f) { return static_cast<uint8_t>(1u << f); }

}  // namespace

struct mailhdr {
  uint32_t date;  // must stay first: the host reads it as the mail date
  int8_t current;  // field a folded line continues, -1 for none
  uint8_t final_fields;   // raw dropped: decoded, and nothing can change it
  uint8_t shared_fields;  // raw dropped: it is its decoded text
  bool stale;             // the last mimedecode failed: the texts read as empty
  uint16_t len[field_count];  // length of each raw field, dropped ones too
  uint16_t raw_cap;           // bytes the raw block has room for
  char *raw;      // raw fields still held, in Field order, each NUL-terminated
  char *decoded;  // decoded_count texts, each NUL-terminated; NULL: all empty
};

namespace {

bool held(const mailhdr *h, int f) {
  return h->len[f] > 0 && ((h->final_fields | h->shared_fields) & bit(f)) == 0;
}

const char *held_raw(const mailhdr *h, int f) {
  if (!held(h, f)) return "";
  const char *p = h->raw;
  for (int g = 0; g < f; ++g)
    if (held(h, g)) p += h->len[g] + 1;
  return p;
}

const char *decoded_text(const mailhdr *h, int which) {
  const char *p = h->decoded;
  if (p == nullptr) return "";
  for (int d = 0; d < which; ++d) p += strlen(p) + 1;
  return p;
}

// A raw field as received, wherever it is held now.
std::string_view raw_view(const mailhdr *h, int f) {
  if ((h->shared_fields & bit(f)) != 0) return decoded_text(h, kDecodedOf[f]);
  return std::string_view(held_raw(h, f), held(h, f) ? h->len[f] : 0);
}

// Replaces field f's raw text by old + added (old may lie in either block);
// the fields around it keep their bytes. While a header is parsed the block
// grows with room to spare, so most lines cost no allocation; decoding packs
// it exactly again. -1 and nothing changed when out of memory.
int set_raw(mailhdr *h, int f, std::string_view old, std::string_view added) {
  size_t before = 0, total = 0;
  for (int g = 0; g < field_count; ++g) {
    if (g == f) before = total;
    if (held(h, g)) total += h->len[g] + 1;
  }
  const size_t own = held(h, f) ? h->len[f] + 1 : 0;
  const size_t after = total - before - own;
  const size_t len = old.size() + added.size();
  const size_t need = before + len + 1 + after;
  if (h->raw != nullptr && need <= h->raw_cap) {
    // In place: old is either this field's own bytes at before, or text
    // from the decoded block, never another part of the raw block.
    memmove(h->raw + before + len + 1, h->raw + before + own, after);
    if (own == 0 && !old.empty()) memcpy(h->raw + before, old.data(), old.size());
  } else {
    const size_t cap = need + need / 2 + 32;
    char *block = static_cast<char *>(SLAB_CALLOC(1, cap));
    if (block == nullptr) return -1;
    if (before > 0) memcpy(block, h->raw, before);
    if (!old.empty()) memcpy(block + before, old.data(), old.size());
    if (after > 0) memcpy(block + before + len + 1, h->raw + before + own, after);
    SLAB_FREE(h->raw);
    h->raw = block;
    h->raw_cap = static_cast<uint16_t>(cap);
  }
  memcpy(h->raw + before + old.size(), added.data(), added.size());
  h->raw[before + len] = '\0';
  h->len[f] = static_cast<uint16_t>(len);
  h->shared_fields = static_cast<uint8_t>(h->shared_fields & ~bit(f));
  return 0;
}

// Builds the raw block anew without the fields of drop; -1 and nothing
// changed when out of memory.
int drop_raw(mailhdr *h, uint8_t drop) {
  size_t size = 0;
  for (int g = 0; g < field_count; ++g)
    if (held(h, g) && (drop & bit(g)) == 0) size += h->len[g] + 1;
  char *block = size > 0 ? static_cast<char *>(SLAB_CALLOC(1, size)) : nullptr;
  if (size > 0 && block == nullptr) return -1;
  char *p = block;
  for (int g = 0; g < field_count; ++g) {
    if (!held(h, g) || (drop & bit(g)) != 0) continue;
    memcpy(p, held_raw(h, g), h->len[g]);
    p += h->len[g] + 1;
  }
  SLAB_FREE(h->raw);
  h->raw = block;
  h->raw_cap = static_cast<uint16_t>(size);
  return 0;
}

// What of piece goes after len bytes of a field: trailing blanks go (the
// next folded line brings its own), so do leading ones of a field's first
// text, and what passes the cap.
std::string_view fitting(std::string_view piece, size_t len, size_t cap) {
  while (!piece.empty() && maillib::is_wsp(piece.back())) piece.remove_suffix(1);
  if (len == 0)
    while (!piece.empty() && maillib::is_wsp(piece.front())) piece.remove_prefix(1);
  return maillib::sub(piece, 0, cap - len);
}

// Adds first, then second, to field f in one step, so that a failure leaves
// the field as it was.
int extend_field(mailhdr *h, int f, std::string_view first, std::string_view second) {
  const std::string_view old = raw_view(h, f);
  const size_t cap = kFields[f].cap;
  first = fitting(first, old.size(), cap);
  second = fitting(second, old.size() + first.size(), cap);
  if (first.empty() && second.empty()) return 0;
  if (first.empty()) return set_raw(h, f, old, second);
  char added[kFieldMax];
  memcpy(added, first.data(), first.size());
  memcpy(added + first.size(), second.data(), second.size());
  return set_raw(h, f, old, std::string_view(added, first.size() + second.size()));
}

int find_field(std::string_view name) {
  for (int f = 0; f < field_count; ++f)
    if (maillib::iequals(name, kFields[f].name)) return f;
  return -1;
}

// A new "Name: value" line; obsolete syntax allows blanks before the colon.
int start_field(mailhdr *h, std::string_view line) {
  h->current = -1;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 1;
  std::string_view name = maillib::sub(line, 0, colon);
  while (!name.empty() && maillib::is_wsp(name.back())) name.remove_suffix(1);
  int f = find_field(name);
  if (f < 0) return 1;
  if (h->len[f] > 0 && !kFields[f].joins) return 1;  // the first one counts
  h->current = static_cast<int8_t>(f);
  std::string_view value = maillib::sub(line, colon + 1);
  bool join = h->len[f] > 0 && !maillib::trim(value).empty();
  return extend_field(h, f, join ? ", " : "", value);
}

// The decoded texts being built, back to back, each NUL-terminated; on the
// stack (10 KiB), so that the block they go to is sized exactly.
struct Texts {
  char buf[decoded_count * (kDecodedMax + 1)];
  size_t len = 0;

  void add(std::string_view text) {
    if (!text.empty()) memcpy(buf + len, text.data(), text.size());
    len += text.size();
    buf[len++] = '\0';
  }
  // Decodes raw words and all, trimmed; signs spelt out ("EUR" for the euro)
  // lengthen a text, so the field's own bound holds it.
  void add_decoded(std::string_view raw, size_t cap) {
    Sink out(buf + len, cap, true);
    maillib::decode_words(out, raw);
    std::string_view t = maillib::trim(std::string_view(out.buf, out.len));
    memmove(buf + len, t.data(), t.size());
    len += t.size();
    buf[len++] = '\0';
  }
};

// Index of the first c in text outside quoted strings, comments and (for
// ',') angle brackets; npos when there is none.
size_t find_outside(std::string_view text, char c) {
  bool quoted = false;
  int comment = 0, angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char x = text[i];
    if (x == '\\' && (quoted || comment > 0)) { ++i; continue; }
    if (quoted) { if (x == '"') quoted = false; continue; }
    if (comment > 0) { comment += x == '(' ? 1 : x == ')' ? -1 : 0; continue; }
    if (x == c && (c != ',' || angle == 0)) return i;
    if (x == '"') quoted = true;
    else if (x == '(') comment = 1;
    else if (x == '<') ++angle;
    else if (x == '>' && angle > 0) --angle;
  }
  return std::string_view::npos;
}

// A display name without its quotes and quoting backslashes.
size_t unquote(std::string_view name, char *out, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; i < name.size() && n < cap; ++i) {
    if (name[i] == '"') continue;
    if (name[i] == '\\' && i + 1 < name.size()) ++i;
    out[n++] = name[i];
  }
  return n;
}

// The first mailbox of a From field: "Name <address>", or "address (Name)".
void split_mailbox(std::string_view raw, std::string_view *name, std::string_view *address) {
  size_t comma = find_outside(raw, ',');
  if (comma != std::string_view::npos) raw = maillib::sub(raw, 0, comma);
  size_t lt = find_outside(raw, '<');
  if (lt != std::string_view::npos) {
    *name = maillib::trim(maillib::sub(raw, 0, lt));
    std::string_view rest = maillib::sub(raw, lt + 1);
    *address = maillib::trim(maillib::sub(rest, 0, rest.find('>')));
    return;
  }
  size_t paren = find_outside(raw, '(');
  *address = maillib::trim(maillib::sub(raw, 0, paren));
  *name = {};
  if (paren == std::string_view::npos) return;
  std::string_view comment = maillib::sub(raw, paren + 1);
  size_t close = comment.rfind(')');
  *name = maillib::trim(maillib::sub(comment, 0, close));
}

void add_from(Texts &out, const mailhdr *h) {
  if ((h->final_fields & bit(from)) != 0) {
    out.add(decoded_text(h, d_from_name));
    out.add(decoded_text(h, d_from_address));
    return;
  }
  std::string_view name, address;
  split_mailbox(raw_view(h, from), &name, &address);
  char plain[1025];
  size_t n = unquote(name, plain, sizeof plain - 1);
  out.add_decoded(std::string_view(plain, n), kFields[from].cap);
  out.add(maillib::trim(address));
}

void add_field(Texts &out, const mailhdr *h, int f) {
  if ((h->final_fields & bit(f)) != 0) out.add(decoded_text(h, kDecodedOf[f]));
  else out.add_decoded(raw_view(h, f), kFields[f].cap);
}

bool has_slack(const mailhdr *h) {
  size_t size = 0;
  for (int g = 0; g < field_count; ++g)
    if (held(h, g)) size += h->len[g] + 1;
  return h->raw != nullptr && h->raw_cap > size;
}

// Lets go of the raw fields the new decoded texts make redundant, and of the
// room the block kept for more lines; when out of memory they are kept.
void drop_redundant_raw(mailhdr *h) {
  uint8_t finals = 0, shared = 0;
  for (int f : {subject, from})
    if (held(h, f) && h->current != f) finals = static_cast<uint8_t>(finals | bit(f));
  for (int f : {subject, to, cc})
    if (held(h, f) && (finals & bit(f)) == 0 && raw_view(h, f) == decoded_text(h, kDecodedOf[f]))
      shared = static_cast<uint8_t>(shared | bit(f));
  if ((finals | shared) == 0 && !has_slack(h)) return;
  if (drop_raw(h, static_cast<uint8_t>(finals | shared)) < 0) return;
  h->final_fields = static_cast<uint8_t>(h->final_fields | finals);
  h->shared_fields = static_cast<uint8_t>(h->shared_fields | shared);
}

const char *decoded_of(const mailhdr *h, int which) {
  return h != nullptr && !h->stale ? decoded_text(h, which) : "";
}

const char *raw_of(const mailhdr *h, int which) { return h != nullptr ? held_raw(h, which) : ""; }

}  // namespace

extern "C" {

// No state of its own: iconv descriptors live only for one conversion.
int mailhdr_init(void) { return 0; }

void mailhdr_exit(void) {}

mailhdr *mailhdr_alloc(void) {
  mailhdr *h = static_cast<mailhdr *>(SLAB_CALLOC(1, sizeof(mailhdr)));
  if (h != nullptr) h->current = -1;
  return h;
}

void mailhdr_free(mailhdr *h) {
  if (h == nullptr) return;
  SLAB_FREE(h->raw);
  SLAB_FREE(h->decoded);
  SLAB_FREE(h);
}

int mailhdr_parseline(mailhdr *h, const char *line) {
  if (h == nullptr || line == nullptr) return -1;
  std::string_view text(line);
  if (!text.empty() && maillib::is_wsp(text.front())) {
    if (h->current < 0) return 1;
    return extend_field(h, h->current, text, "");
  }
  return start_field(h, text);
}

// A failure keeps the old texts, since a dropped raw field lives only there,
// but hides them, as the accessors then report nothing decoded.
int mailhdr_mimedecode(mailhdr *h) {
  if (h == nullptr) return -1;
  Texts out;
  add_field(out, h, subject);
  add_from(out, h);
  add_field(out, h, to);
  add_field(out, h, cc);
  char *block = nullptr;
  if (out.len > decoded_count) {  // not all of them empty
    block = static_cast<char *>(SLAB_CALLOC(1, out.len));
    if (block == nullptr) {
      h->stale = true;
      return -1;
    }
    memcpy(block, out.buf, out.len);
  }
  SLAB_FREE(h->decoded);
  h->decoded = block;
  h->stale = false;
  drop_redundant_raw(h);
  return 0;
}

const char *mailhdr_subject(const mailhdr *h) { return decoded_of(h, d_subject); }
const char *mailhdr_from_name(const mailhdr *h) { return decoded_of(h, d_from_name); }
const char *mailhdr_from_address(const mailhdr *h) { return decoded_of(h, d_from_address); }
const char *mailhdr_to(const mailhdr *h) { return decoded_of(h, d_to); }
const char *mailhdr_cc(const mailhdr *h) { return decoded_of(h, d_cc); }
const char *mailhdr_message_id(const mailhdr *h) { return raw_of(h, message_id); }
const char *mailhdr_content_type(const mailhdr *h) { return raw_of(h, content_type); }
const char *mailhdr_transfer_encoding(const mailhdr *h) { return raw_of(h, encoding); }
int mailhdr_compute_date(mailhdr *h) {
  if (h == nullptr) return -1;
  h->date = maillib::mail_date(raw_view(h, date));
  return h->date != 0 ? 0 : 1;
}

uint32_t mailhdr_date(const mailhdr *h) { return h != nullptr ? h->date : 0; }

// ---- saved form: a version byte, the fixed fields, the raw block as held,
// the decoded texts. Loading checks every length against the bounds a
// parsed object keeps, so no byte string makes an object parsing cannot.

namespace {

constexpr uint8_t kSaveVersion = 1;
constexpr size_t kSaveFixed = 1 + 4 + 1 + 1 + 1 + 1 + 2 * field_count + 4;

size_t raw_size(const mailhdr *h) {
  size_t size = 0;
  for (int g = 0; g < field_count; ++g)
    if (held(h, g)) size += h->len[g] + 1;
  return size;
}

size_t decoded_size(const mailhdr *h) {
  if (h->decoded == nullptr) return 0;
  size_t size = 0;
  for (int d = 0; d < decoded_count; ++d) size += strlen(h->decoded + size) + 1;
  return size;
}

void put16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
uint32_t get16(const unsigned char *p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t get32(const unsigned char *p) { return get16(p) | get16(p + 2) << 16; }

// count NUL-terminated texts fill the block exactly, each within cap.
bool texts_fill(const unsigned char *p, size_t size, int count, size_t cap) {
  size_t at = 0;
  for (int n = 0; n < count; ++n) {
    const void *end = at < size ? memchr(p + at, '\0', size - at) : nullptr;
    if (end == nullptr) return false;
    const size_t len = static_cast<size_t>(static_cast<const unsigned char *>(end) - (p + at));
    if (len > cap) return false;
    at += len + 1;
  }
  return at == size;
}

bool valid_saved(const mailhdr &h, const unsigned char *raw, size_t raw_len,
                 const unsigned char *decoded, size_t decoded_len) {
  constexpr uint8_t kFinals = bit(subject) | bit(from);
  constexpr uint8_t kShared = bit(subject) | bit(to) | bit(cc);
  if (h.current < -1 || h.current >= field_count) return false;
  if ((h.final_fields & ~kFinals) != 0 || (h.shared_fields & ~kShared) != 0) return false;
  if ((h.final_fields & h.shared_fields) != 0) return false;
  if ((h.final_fields | h.shared_fields) != 0 && decoded_len == 0) return false;
  size_t expected = 0;
  for (int g = 0; g < field_count; ++g) {
    if (h.len[g] > kFields[g].cap) return false;
    if (held(&h, g)) {
      if (h.len[g] + size_t{1} > raw_len - expected) return false;
      if (memchr(raw + expected, '\0', h.len[g]) != nullptr || raw[expected + h.len[g]] != '\0')
        return false;
      expected += h.len[g] + 1;
    }
  }
  if (expected != raw_len) return false;
  if (decoded_len > 0 && !texts_fill(decoded, decoded_len, decoded_count, kDecodedMax)) return false;
  // A shared field's raw text is its decoded one.
  for (int f : {subject, to, cc}) {
    if ((h.shared_fields & bit(f)) == 0) continue;
    const char *text = reinterpret_cast<const char *>(decoded);
    for (int d = 0; d < kDecodedOf[f]; ++d) text += strlen(text) + 1;
    if (strlen(text) != h.len[f]) return false;
  }
  return true;
}

}  // namespace

long mailhdr_save(const mailhdr *h, unsigned char *out, size_t size) {
  if (h == nullptr) return -1;
  const size_t raw_len = raw_size(h), decoded_len = decoded_size(h);
  const size_t total = kSaveFixed + raw_len + decoded_len;
  if (out == nullptr || size < total) return static_cast<long>(total);
  unsigned char *p = out;
  *p++ = kSaveVersion;
  put32(p, h->date);
  p += 4;
  *p++ = static_cast<unsigned char>(h->current);
  *p++ = h->final_fields;
  *p++ = h->shared_fields;
  *p++ = h->stale ? 1 : 0;
  for (int g = 0; g < field_count; ++g, p += 2) put16(p, h->len[g]);
  put32(p, static_cast<uint32_t>(raw_len));
  p += 4;
  for (int g = 0; g < field_count; ++g) {
    if (!held(h, g)) continue;
    memcpy(p, held_raw(h, g), h->len[g] + 1);
    p += h->len[g] + 1;
  }
  if (decoded_len > 0) memcpy(p, h->decoded, decoded_len);
  return static_cast<long>(total);
}

int mailhdr_load(mailhdr *h, const unsigned char *data, size_t len) {
  if (h == nullptr || data == nullptr || h->raw != nullptr || h->decoded != nullptr ||
      len < kSaveFixed || data[0] != kSaveVersion)
    return -1;
  mailhdr loaded{};
  const unsigned char *p = data + 1;
  loaded.date = get32(p);
  p += 4;
  loaded.current = static_cast<int8_t>(*p++);
  loaded.final_fields = *p++;
  loaded.shared_fields = *p++;
  if (*p > 1) return -1;
  loaded.stale = *p++ != 0;
  for (int g = 0; g < field_count; ++g, p += 2) loaded.len[g] = static_cast<uint16_t>(get16(p));
  const size_t raw_len = get32(p);
  p += 4;
  if (raw_len > len - kSaveFixed) return -1;
  const unsigned char *raw = p;
  const unsigned char *decoded = raw + raw_len;
  const size_t decoded_len = len - kSaveFixed - raw_len;
  if (!valid_saved(loaded, raw, raw_len, decoded, decoded_len)) return -1;
  char *raw_block = raw_len > 0 ? static_cast<char *>(SLAB_CALLOC(1, raw_len)) : nullptr;
  char *decoded_block = decoded_len > 0 ? static_cast<char *>(SLAB_CALLOC(1, decoded_len)) : nullptr;
  if ((raw_len > 0 && raw_block == nullptr) || (decoded_len > 0 && decoded_block == nullptr)) {
    SLAB_FREE(raw_block);
    SLAB_FREE(decoded_block);
    return -1;
  }
  if (raw_len > 0) memcpy(raw_block, raw, raw_len);
  if (decoded_len > 0) memcpy(decoded_block, decoded, decoded_len);
  *h = loaded;
  h->raw = raw_block;
  h->raw_cap = static_cast<uint16_t>(raw_len);
  h->decoded = decoded_block;
  return 0;
}

}  // extern "C"
