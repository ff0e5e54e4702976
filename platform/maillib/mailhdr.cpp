// Header objects: the few fields a notification needs, each kept to a fixed
// bound, so a header of any length costs a bounded amount of memory.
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

struct Text {
  char *p = nullptr;
  uint16_t len = 0;
};

enum Decoded : int { d_subject, d_from_name, d_from_address, d_to, d_cc, decoded_count };

}  // namespace

struct mailhdr {
  uint32_t date;  // must stay first: the host reads it as the mail date
  int current;    // field a folded line continues, -1 for none
  Text raw[field_count];
  char *decoded[decoded_count];  // from the last mailhdr_mimedecode
};

namespace {

int find_field(std::string_view name) {
  for (int f = 0; f < field_count; ++f)
    if (maillib::iequals(name, kFields[f].name)) return f;
  return -1;
}

// Appends piece to a field; trailing blanks go (the next folded line brings
// its own) and so do leading ones of a field's first text.
int append_text(Text &t, std::string_view piece, uint16_t cap) {
  while (!piece.empty() && maillib::is_wsp(piece.back())) piece.remove_suffix(1);
  if (t.len == 0)
    while (!piece.empty() && maillib::is_wsp(piece.front())) piece.remove_prefix(1);
  size_t room = cap - t.len;
  if (piece.size() > room) piece = piece.substr(0, room);
  if (piece.empty()) return 0;
  char *grown = static_cast<char *>(SLAB_CALLOC(1, t.len + piece.size() + 1));
  if (grown == nullptr) return -1;
  if (t.p != nullptr) memcpy(grown, t.p, t.len);
  memcpy(grown + t.len, piece.data(), piece.size());
  SLAB_FREE(t.p);
  t.p = grown;
  t.len = static_cast<uint16_t>(t.len + piece.size());
  return 0;
}

// A new "Name: value" line; obsolete syntax allows blanks before the colon.
int start_field(mailhdr *h, std::string_view line) {
  h->current = -1;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 1;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && maillib::is_wsp(name.back())) name.remove_suffix(1);
  int f = find_field(name);
  if (f < 0) return 1;
  Text &t = h->raw[f];
  if (t.len > 0 && !kFields[f].joins) return 1;  // the first one counts
  h->current = f;
  std::string_view value = line.substr(colon + 1);
  if (t.len > 0 && !maillib::trim(value).empty() && append_text(t, ", ", kFields[f].cap) < 0)
    return -1;
  return append_text(t, value, kFields[f].cap);
}

const char *text_of(const Text &t) { return t.p != nullptr ? t.p : ""; }

std::string_view view_of(const Text &t) { return std::string_view(t.p != nullptr ? t.p : "", t.len); }

char *copy_trimmed(const char *buf, size_t len) {
  std::string_view t = maillib::trim(std::string_view(buf, len));
  char *copy = static_cast<char *>(SLAB_CALLOC(1, t.size() + 1));
  if (copy != nullptr && !t.empty()) memcpy(copy, t.data(), t.size());
  return copy;
}

char *decode_to_slab(std::string_view raw) {
  char buf[2049];
  Sink out(buf, sizeof buf - 1);
  out.header = true;
  maillib::decode_words(out, raw);
  return copy_trimmed(buf, out.len);
}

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
  if (comma != std::string_view::npos) raw = raw.substr(0, comma);
  size_t lt = find_outside(raw, '<');
  if (lt != std::string_view::npos) {
    *name = maillib::trim(raw.substr(0, lt));
    std::string_view rest = raw.substr(lt + 1);
    *address = maillib::trim(rest.substr(0, rest.find('>')));
    return;
  }
  size_t paren = find_outside(raw, '(');
  *address = maillib::trim(raw.substr(0, paren));
  *name = {};
  if (paren == std::string_view::npos) return;
  std::string_view comment = raw.substr(paren + 1);
  size_t close = comment.rfind(')');
  *name = maillib::trim(comment.substr(0, close));
}

int decode_from(mailhdr *h) {
  std::string_view name, address;
  split_mailbox(view_of(h->raw[from]), &name, &address);
  char plain[1025];
  size_t n = unquote(name, plain, sizeof plain - 1);
  h->decoded[d_from_name] = decode_to_slab(std::string_view(plain, n));
  h->decoded[d_from_address] = copy_trimmed(address.data(), address.size());
  return h->decoded[d_from_name] != nullptr && h->decoded[d_from_address] != nullptr ? 0 : -1;
}

void drop_decoded(mailhdr *h) {
  for (char *&d : h->decoded) {
    SLAB_FREE(d);
    d = nullptr;
  }
}

const char *decoded_of(const mailhdr *h, int which) {
  return h != nullptr && h->decoded[which] != nullptr ? h->decoded[which] : "";
}

const char *raw_of(const mailhdr *h, int which) { return h != nullptr ? text_of(h->raw[which]) : ""; }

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
  for (Text &t : h->raw) SLAB_FREE(t.p);
  drop_decoded(h);
  SLAB_FREE(h);
}

int mailhdr_parseline(mailhdr *h, const char *line) {
  if (h == nullptr || line == nullptr) return -1;
  std::string_view text(line);
  if (!text.empty() && maillib::is_wsp(text.front())) {
    if (h->current < 0) return 1;
    return append_text(h->raw[h->current], text, kFields[h->current].cap);
  }
  return start_field(h, text);
}

int mailhdr_mimedecode(mailhdr *h) {
  if (h == nullptr) return -1;
  drop_decoded(h);
  h->decoded[d_subject] = decode_to_slab(view_of(h->raw[subject]));
  h->decoded[d_to] = decode_to_slab(view_of(h->raw[to]));
  h->decoded[d_cc] = decode_to_slab(view_of(h->raw[cc]));
  int rc = decode_from(h);
  for (char *d : h->decoded)
    if (d == nullptr) rc = -1;
  return rc;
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
  h->date = maillib::mail_date(view_of(h->raw[date]));
  return h->date != 0 ? 0 : 1;
}

uint32_t mailhdr_date(const mailhdr *h) { return h != nullptr ? h->date : 0; }

}  // extern "C"

