// The UID store's edge: the file on flash (reading, mending, the bytes the
// platform's atomic writer puts in place) and the text that crosses into
// the tree.
//
// Records carry ISO-8859-1, and so does the file, as its declaration says.
// Mini-XML reads and writes only UTF-8, so the tree holds UTF-8: the file is
// converted whole on its way in and out, and every name on its way between
// record and tree. Values with control characters, which no XML file can
// carry, are refused.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivlib.h"
#include "pop3lib_store.h"

// ---- text between records and tree -----------------------------------------

namespace {

// Bytes Mini-XML refuses on load, in any spelling.
bool has_control(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
    if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') return true;
  return false;
}

}  // namespace

bool uids_storable(const char *text) { return text != nullptr && !has_control(text); }

uids_utf8_text::uids_utf8_text(const char *latin1) {
  size_t need = 1;
  for (const char *p = latin1; *p != 0; ++p) need += static_cast<unsigned char>(*p) < 0x80 ? 1 : 2;
  text_ = need <= sizeof(inline_) ? inline_ : static_cast<char *>(SLAB_CALLOC(need, 1));
  if (text_ == nullptr) return;
  char *out = text_;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(latin1); *p != 0; ++p) {
    if (*p < 0x80) {
      *out++ = static_cast<char>(*p);
    } else {
      *out++ = static_cast<char>(0xC0 | (*p >> 6));
      *out++ = static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  *out = 0;
}

uids_utf8_text::~uids_utf8_text() {
  if (text_ != inline_) SLAB_FREE(text_);
}

bool uids_same_text(const char *latin1, const char *utf8) {
  if (latin1 == nullptr || utf8 == nullptr) return false;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(utf8);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(latin1); *p != 0; ++p) {
    if (*p < 0x80) {
      if (*u++ != *p) return false;
    } else {
      if (u[0] != (0xC0 | (*p >> 6)) || u[1] != (0x80 | (*p & 0x3F))) return false;
      u += 2;
    }
  }
  return *u == 0;
}

// Characters beyond U+00FF, which only a hand-made file can hold, become '?'.
char *uids_latin1_copy(const char *utf8) {
  char *copy = static_cast<char *>(SLAB_CALLOC(std::strlen(utf8) + 1, 1));
  if (copy == nullptr) return nullptr;
  char *out = copy;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(utf8);
  while (*u != 0) {
    if (*u < 0x80) {
      *out++ = static_cast<char>(*u++);
    } else if ((*u == 0xC2 || *u == 0xC3) && (u[1] & 0xC0) == 0x80) {
      *out++ = static_cast<char>(((*u & 0x03) << 6) | (u[1] & 0x3F));
      u += 2;
    } else {
      *out++ = '?';
      for (++u; (*u & 0xC0) == 0x80; ++u) {
      }
    }
  }
  return copy;
}

bool uids_set_text(mxml_node_t *node, const char *attr, const char *latin1) {
  if (!uids_storable(latin1)) return false;
  uids_utf8_text value(latin1);
  if (value.get() == nullptr) return false;
  mxmlElementSetAttr(node, attr, value.get());
  return true;
}

// ---- Mini-XML's messages ------------------------------------------------------

namespace {

// Mini-XML offers no getter for its error callback. Its per-thread globals
// begin with the callback, and their accessor is exported; whether that
// holds is checked each time by reading back the callback just set. Where it
// does not, the host's callback cannot be known and Mini-XML's default is
// restored.
mxml_error_cb_t *mxml_callback_slot() {
  using global_fn = void *(*)();
  static const global_fn global =
      reinterpret_cast<global_fn>(dlsym(RTLD_DEFAULT, "_mxml_global"));
  return global != nullptr ? static_cast<mxml_error_cb_t *>(global()) : nullptr;
}

void to_debug(const char *message) { debug_printf(dh_pop3lib, "store file: %s", message); }

// While it lives, Mini-XML's messages go to the library's debug handle.
class xml_messages_to_debug {
 public:
  xml_messages_to_debug() {
    mxml_error_cb_t *slot = mxml_callback_slot();
    mxml_error_cb_t host = slot != nullptr ? *slot : nullptr;
    mxmlSetErrorCallback(to_debug);
    if (slot != nullptr && *slot == to_debug) host_ = host;
  }
  ~xml_messages_to_debug() { mxmlSetErrorCallback(host_); }
  xml_messages_to_debug(const xml_messages_to_debug &) = delete;
  xml_messages_to_debug &operator=(const xml_messages_to_debug &) = delete;

 private:
  mxml_error_cb_t host_ = nullptr;
};

// ---- paths --------------------------------------------------------------------

constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;  // far above 24 entries of many accounts
constexpr int kMaxDepth = 16;                      // the store's own elements need five

// path with suffix appended, in buf; false when it does not fit.
bool path_with(char *buf, size_t size, const char *path, const char *suffix) {
  int n = std::snprintf(buf, size, "%s%s", path, suffix);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Stale temporaries stay where the directory opens but cannot be listed.
void report_unlisted(const char *dir, int error, void *) {
  debug_printf(dh_pop3lib, "store file: %s not listed, stale temporary files stay: %s", dir,
               std::strerror(error));
}

// An unreadable file is set aside before a fresh one replaces it; 0 or the
// errno of the failed rename (a fresh store must then not overwrite it).
int keep_bad_copy(const char *path) {
  char bad[PATH_MAX];
  if (!path_with(bad, sizeof bad, path, ".bad")) return ENAMETOOLONG;
  return std::rename(path, bad) == 0 ? 0 : errno;
}

// ---- the file's characters ------------------------------------------------------

// Length of the well-formed UTF-8 character at p that an XML file may carry,
// or 0.
size_t utf8_char(const unsigned char *p) {
  const unsigned char b = p[0];
  if (b < 0x80) return b >= 0x20 || b == '\t' || b == '\n' || b == '\r' ? 1 : 0;
  auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const bool second = b == 0xE0 ? cont(1, 0xA0) : b == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const bool second = b == 0xF0 ? cont(1, 0x90) : b == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether bytes (NUL-terminated at len) hold characters beyond ASCII, all of
// them well-formed UTF-8.
bool reads_as_utf8(const unsigned char *bytes, size_t len) {
  bool beyond_ascii = false;
  for (size_t i = 0; i < len;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_char(bytes + i);
    if (n == 0 || i + n > len) return false;
    beyond_ascii = true;
    i += n;
  }
  return beyond_ascii;
}

// Whether some byte beyond ASCII is no part of a well-formed UTF-8
// character.
bool stray_bytes(const unsigned char *bytes, size_t len) {
  for (size_t i = 0; i < len;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_char(bytes + i);
    if (n == 0 || i + n > len) return true;
    i += n;
  }
  return false;
}

bool same_letters(const char *a, size_t len, const char *b) {
  if (std::strlen(b) != len) return false;
  for (size_t i = 0; i < len; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The encoding that the declaration at the start of text names: *len 0 when
// there is no declaration or it names none.
const char *declared_encoding(const char *text, size_t size, size_t *len) {
  *len = 0;
  if (size < 5 || std::strncmp(text, "<?xml", 5) != 0) return nullptr;
  const char *end = static_cast<const char *>(std::memchr(text, '>', size < 256 ? size : 256));
  if (end == nullptr) return nullptr;
  for (const char *p = text + 5; p + 8 < end; ++p) {
    if (std::strncmp(p, "encoding", 8) != 0) continue;
    p += 8;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '=')) ++p;
    if (p >= end || (*p != '"' && *p != '\'')) return nullptr;
    const char *close = static_cast<const char *>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
    if (close == nullptr) return nullptr;
    *len = static_cast<size_t>(close - p - 1);
    return p + 1;
  }
  return nullptr;
}

bool names_utf8(const char *encoding, size_t len) {
  return same_letters(encoding, len, "utf-8") || same_letters(encoding, len, "utf8");
}

// How the bytes of a file are read. A byte-order mark, or a declaration that
// names UTF-8, is taken at its word (Mini-XML reads UTF-16 itself). Any other
// file is ISO-8859-1, except one whose bytes beyond ASCII all form UTF-8:
// earlier builds of this library wrote UTF-8 under the ISO-8859-1
// declaration, and real ISO-8859-1 text almost never forms UTF-8 by chance.
// The writer sees to it that no file of its own is taken for one of those.
bool take_as_utf8(const unsigned char *bytes, size_t len) {
  if (len >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE)))
    return true;
  if (len >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return true;
  size_t name_len = 0;
  const char *name = declared_encoding(reinterpret_cast<const char *>(bytes), len, &name_len);
  // A file declared UTF-8 whose bytes are no UTF-8 was written in
  // ISO-8859-1 by hand or by another tool; setting it aside would lose
  // every mark for one byte.
  if (name != nullptr && names_utf8(name, name_len)) return !stray_bytes(bytes, len);
  return reads_as_utf8(bytes, len);
}

// ISO-8859-1 bytes as UTF-8, NUL-terminated; NULL without memory.
char *latin1_to_utf8(const unsigned char *bytes, size_t len, size_t *out_len) {
  size_t need = len + 1;
  for (size_t i = 0; i < len; ++i) need += bytes[i] >= 0x80 ? 1 : 0;
  auto *out = static_cast<unsigned char *>(SLAB_CALLOC(need, 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    if (bytes[i] < 0x80) {
      out[o++] = bytes[i];
    } else {
      out[o++] = static_cast<unsigned char>(0xC0 | (bytes[i] >> 6));
      out[o++] = static_cast<unsigned char>(0x80 | (bytes[i] & 0x3F));
    }
  }
  *out_len = o;
  return reinterpret_cast<char *>(out);
}

// Mini-XML's UTF-8 as the file's bytes: with latin1 as ISO-8859-1, where a
// character beyond U+00FF becomes a character reference; a tab or line end
// inside an attribute value becomes one in either case, as an XML reader
// would otherwise take it for a blank. out NULL only counts; returns the
// length.
size_t encode(const char *text, bool latin1, char *out) {
  const auto *u = reinterpret_cast<const unsigned char *>(text);
  size_t o = 0;
  auto put = [&](const char *bytes, size_t n) {
    if (out != nullptr) std::memcpy(out + o, bytes, n);
    o += n;
  };
  auto reference = [&](unsigned long code) {
    char ref[16];
    put(ref, static_cast<size_t>(std::snprintf(ref, sizeof ref, "&#%lu;", code)));
  };
  bool in_tag = false, in_value = false;
  const char *skip_to = nullptr;  // the end of a comment, CDATA section or instruction
  for (size_t i = 0; u[i] != 0;) {
    const char *at = reinterpret_cast<const char *>(u + i);
    if (skip_to != nullptr && std::strncmp(at, skip_to, std::strlen(skip_to)) == 0) {
      put(at, std::strlen(skip_to));
      i += std::strlen(skip_to);
      skip_to = nullptr;
      continue;
    }
    if (skip_to == nullptr && !in_value && u[i] == '<') {
      skip_to = std::strncmp(at, "<!--", 4) == 0       ? "-->"
                : std::strncmp(at, "<![CDATA[", 9) == 0 ? "]]>"
                : std::strncmp(at, "<?", 2) == 0        ? "?>"
                : std::strncmp(at, "<!", 2) == 0        ? ">"
                                                        : nullptr;
      in_tag = skip_to == nullptr;
    } else if (skip_to == nullptr && in_tag && u[i] == '"') {
      in_value = !in_value;
    } else if (skip_to == nullptr && in_tag && !in_value && u[i] == '>') {
      in_tag = false;
    }
    const size_t n = u[i] < 0x80 ? 1 : utf8_char(u + i);
    if (n <= 1) {  // a stray byte cannot come from Mini-XML; kept as it is
      if (in_value && (u[i] == '\t' || u[i] == '\n' || u[i] == '\r'))
        reference(u[i]);
      else
        put(at, 1);
      ++i;
      continue;
    }
    unsigned long code = u[i] & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) code = (code << 6) | (u[i + k] & 0x3F);
    if (!latin1) {
      put(at, n);
    } else if (code <= 0xFF) {
      const char byte = static_cast<char>(code);
      put(&byte, 1);
    } else {
      reference(code);
    }
    i += n;
  }
  return o;
}

// encode into own memory, after prefix; NULL without memory.
char *encoded(const char *prefix, const char *text, bool latin1, size_t *out_len) {
  const size_t head = std::strlen(prefix);
  *out_len = head + encode(text, latin1, nullptr);
  auto *out = static_cast<char *>(SLAB_CALLOC(*out_len + 1, 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, prefix, head);
  encode(text, latin1, out + head);
  return out;
}

// ---- the document's shape ---------------------------------------------------------

constexpr char kDeclaration[] = "?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?";
constexpr char kUtf8Declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

bool is_declaration(const char *name) {
  return name != nullptr && std::strncmp(name, "?xml", 4) == 0 &&
         (name[4] == 0 || name[4] == ' ' || name[4] == '?');
}

// Whether an element lies deeper than any store file goes.
bool too_deep(mxml_node_t *doc) {
  for (mxml_node_t *n = doc; n != nullptr; n = mxmlWalkNext(n, doc, MXML_DESCEND)) {
    int depth = 0;
    for (mxml_node_t *p = n; p != nullptr && depth <= kMaxDepth; p = mxmlGetParent(p)) ++depth;
    if (depth > kMaxDepth) return true;
  }
  return false;
}

// The file is written as ISO-8859-1, so its declaration must say so: a
// document read from UTF-8, or without a declaration, gets the store's own.
mxml_node_t *declared_latin1(mxml_node_t *doc) {
  if (is_declaration(mxmlGetElement(doc))) {
    mxmlSetElement(doc, kDeclaration);
    return doc;
  }
  mxml_node_t *top = mxmlNewElement(MXML_NO_PARENT, kDeclaration);
  if (top == nullptr) {
    mxmlDelete(doc);
    return nullptr;
  }
  mxmlAdd(top, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, doc);
  return top;
}

// ---- mending what Mini-XML read ---------------------------------------------
//
// Mini-XML accepts character references it cannot write back (beyond
// Unicode, or control characters), in attributes and in text alike: such a
// value would make the next file unreadable and cost every account its
// history, so it is mended at load. Names cannot hold character references,
// so a character beyond ISO-8859-1 in a name is mended too.

// A copy of value with every byte that is not part of a character an XML
// file may carry (beyond ISO-8859-1 too, with latin1_only) replaced by "?";
// NULL when value needs no mending (or no memory is left).
char *mended_copy(const char *value, bool latin1_only) {
  const auto *p = reinterpret_cast<const unsigned char *>(value);
  auto fits = [latin1_only](const unsigned char *c) {
    const size_t n = utf8_char(c);
    return latin1_only && (n > 2 || (n == 2 && c[0] > 0xC3)) ? 0 : n;
  };
  size_t i = 0;
  while (p[i] != 0 && fits(p + i) != 0) i += fits(p + i);
  if (p[i] == 0) return nullptr;
  char *fixed = SLAB_STRDUP(value);
  if (fixed == nullptr) return nullptr;
  auto *q = reinterpret_cast<unsigned char *>(fixed);
  for (size_t j = 0; q[j] != 0;) {
    const size_t n = fits(q + j);
    if (n != 0) {
      j += n;
      continue;
    }
    const size_t whole = utf8_char(q + j);
    q[j] = '?';  // a whole character beyond ISO-8859-1 becomes one "?"
    if (whole > 1) std::memmove(q + j + 1, q + j + whole, std::strlen(reinterpret_cast<char *>(q + j + whole)) + 1);
    ++j;
  }
  return fixed;
}

// Attribute names the store could write back: every name it uses is one.
bool plain_name(const char *name) {
  if (*name == '\0') return false;
  for (const char *p = name; *p != '\0'; ++p)
    if (std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-?", *p) ==
        nullptr)
      return false;
  return true;
}

void repair_attribute(mxml_node_t *node, int index) {
  const char *name = nullptr;
  const char *value = mxmlElementGetAttrByIndex(node, index, &name);
  if (name == nullptr) return;
  char *key = SLAB_STRDUP(name);
  if (key == nullptr) return;
  if (!plain_name(key)) {
    mxmlElementDeleteAttr(node, key);  // no element of the store carries it
  } else if (char *fixed = value != nullptr ? mended_copy(value, false) : nullptr) {
    mxmlElementSetAttr(node, key, fixed);
    SLAB_FREE(fixed);
  }
  SLAB_FREE(key);
}

void repair_text(mxml_node_t *node) {
  int whitespace = 0;
  const char *text = mxmlGetText(node, &whitespace);
  char *fixed = text != nullptr ? mended_copy(text, false) : nullptr;
  if (fixed != nullptr) mxmlSetText(node, whitespace, fixed);
  SLAB_FREE(fixed);
}

// Text after the store's element is no part of it: written back, the file
// would no longer end with a tag and the next load would set it aside.
void drop_text_after_root(mxml_node_t *doc) {
  mxml_node_t *root = mxmlFindElement(doc, doc, "email", nullptr, nullptr, MXML_DESCEND);
  if (root == nullptr) return;
  for (mxml_node_t *n = mxmlGetNextSibling(root); n != nullptr;) {
    mxml_node_t *next = mxmlGetNextSibling(n);
    if (mxmlGetType(n) == MXML_TEXT || mxmlGetType(n) == MXML_OPAQUE) mxmlDelete(n);
    n = next;
  }
}

void repair_document(mxml_node_t *doc) {
  drop_text_after_root(doc);
  for (mxml_node_t *n = doc; n != nullptr; n = mxmlWalkNext(n, doc, MXML_DESCEND)) {
    if (mxmlGetType(n) == MXML_TEXT) {
      repair_text(n);
      continue;
    }
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char *element = mxmlGetElement(n);
    char *name = element != nullptr ? mended_copy(element, true) : nullptr;
    if (name != nullptr) mxmlSetElement(n, name);
    SLAB_FREE(name);
    for (int i = mxmlElementGetAttrCount(n) - 1; i >= 0; --i) repair_attribute(n, i);
  }
}

// ---- reading --------------------------------------------------------------------

struct file_bytes {
  unsigned char *data = nullptr;  // NUL-terminated
  size_t len = 0;
  ~file_bytes() { SLAB_FREE(data); }
};

enum class read_outcome { read, missing, too_large, failed };

// Reads the whole file; *error is the errno where it failed.
read_outcome read_bytes(const char *path, file_bytes *out, int *error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return errno == ENOENT ? read_outcome::missing : read_outcome::failed;
  }
  struct stat st {};
  read_outcome outcome = read_outcome::read;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    outcome = read_outcome::failed;
  } else if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // refused, never renamed
    outcome = read_outcome::failed;
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    outcome = read_outcome::too_large;
  } else {
    // One byte more than the size tells a file that grows while it is read.
    const size_t room = static_cast<size_t>(st.st_size) + 1;
    out->data = static_cast<unsigned char *>(SLAB_CALLOC(room + 1, 1));
    if (out->data == nullptr) {
      *error = ENOMEM;
      outcome = read_outcome::failed;
    }
    while (out->data != nullptr && out->len < room) {
      const ssize_t n = read(fd, out->data + out->len, room - out->len);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = errno;
        outcome = read_outcome::failed;
        break;
      }
      out->len += static_cast<size_t>(n);
    }
    if (outcome == read_outcome::read && out->len == room) {
      *error = EAGAIN;
      outcome = read_outcome::failed;
    }
  }
  close(fd);
  return outcome;
}

// Mini-XML loses the nodes it had built when a file fails to parse without
// a top node, so the text is checked under a scratch node first, which takes
// them along when it goes; the document itself is then read as usual.
bool blank_text(mxml_node_t *n) {
  if (mxmlGetType(n) != MXML_TEXT) return false;
  int whitespace = 0;
  const char *t = mxmlGetText(n, &whitespace);
  return t == nullptr || *t == '\0';
}

// Whether the first node read would hold everything after it: a
// declaration does, and so does a node with nothing but blanks after it.
bool adopts_what_follows(mxml_node_t *scratch) {
  mxml_node_t *first = mxmlGetFirstChild(scratch);
  if (first == nullptr) return true;
  const char *name = mxmlGetType(first) == MXML_ELEMENT ? mxmlGetElement(first) : nullptr;
  if (name != nullptr && name[0] == '?') return true;
  for (mxml_node_t *n = mxmlGetNextSibling(first); n != nullptr; n = mxmlGetNextSibling(n))
    if (!blank_text(n)) return false;
  return true;
}

mxml_node_t *parse(char *text, size_t len) {
  FILE *fp = fmemopen(text, len, "r");
  if (fp == nullptr) return nullptr;
  mxml_node_t *doc = nullptr;
  mxml_node_t *scratch = mxmlNewElement(MXML_NO_PARENT, "scratch");
  if (scratch != nullptr) {
    mxml_node_t *parsed = mxmlLoadFile(scratch, fp, MXML_NO_CALLBACK);
    // Read at the top level, Mini-XML takes a declaration for the parent of
    // all that follows, but links nothing after a first node of another kind
    // closes: what follows such a node is lost to the heap. No store file
    // looks like that; it is no store.
    if (parsed != nullptr && !adopts_what_follows(scratch)) parsed = nullptr;
    mxmlDelete(scratch);
    if (parsed != nullptr) {
      std::rewind(fp);
      doc = mxmlLoadFile(nullptr, fp, MXML_NO_CALLBACK);
    }
  }
  std::fclose(fp);
  return doc;
}

// The document of a file's bytes, in the tree's form; NULL when they are no
// store file (or no memory is left, *no_memory then true).
mxml_node_t *document_of(file_bytes *bytes, bool *no_memory) {
  *no_memory = false;
  if (bytes->len == 0) return nullptr;
  char *text = reinterpret_cast<char *>(bytes->data);
  size_t len = bytes->len;
  char *converted = nullptr;
  if (!take_as_utf8(bytes->data, bytes->len)) {
    converted = latin1_to_utf8(bytes->data, bytes->len, &len);
    if (converted == nullptr) {
      *no_memory = true;
      return nullptr;
    }
    text = converted;
  }
  mxml_node_t *doc = parse(text, len);
  SLAB_FREE(converted);
  if (doc != nullptr && too_deep(doc)) {
    mxmlDelete(doc);
    doc = nullptr;
  }
  return doc;
}

// Whatever the file holds, its last character but blanks closes a tag.
bool ends_with_tag(const file_bytes &bytes) {
  size_t n = bytes.len;
  while (n > 0 && (bytes.data[n - 1] == ' ' || bytes.data[n - 1] == '\t' || bytes.data[n - 1] == '\r' ||
                   bytes.data[n - 1] == '\n'))
    --n;
  return n > 0 && bytes.data[n - 1] == '>';
}

}  // namespace

uids_read_result uids_read_file(const char *path, mxml_node_t **doc, int *error) {
  *doc = nullptr;
  *error = 0;
  xml_messages_to_debug quiet;
  char target[PATH_MAX];
  if (int failed = atomic_file_resolve(path, target, sizeof target); failed != 0) {
    *error = failed;
    return UIDS_READ_REFUSED;
  }
  file_bytes bytes;
  const read_outcome outcome = read_bytes(target, &bytes, error);
  if (outcome == read_outcome::failed) {
    debug_printf(dh_pop3lib, "store file %s not read: %s", target, std::strerror(*error));
    return UIDS_READ_REFUSED;
  }
  *error = 0;
  atomic_file_sweep(target, report_unlisted, nullptr);
  if (outcome == read_outcome::missing) return UIDS_READ_MISSING;
  bool no_memory = false;
  if (outcome == read_outcome::read) *doc = document_of(&bytes, &no_memory);
  if (no_memory) {
    *error = ENOMEM;
    return UIDS_READ_REFUSED;
  }
  if (*doc != nullptr) *doc = declared_latin1(*doc);
  // A file cut short inside the declaration or the first tag parses, with
  // no store in it (or an empty one: "<email" at its end is taken for the
  // element): read as an empty store, it would lose every mark.
  if (*doc != nullptr && (!ends_with_tag(bytes) ||
                          mxmlFindElement(*doc, *doc, "email", nullptr, nullptr, MXML_DESCEND) == nullptr)) {
    mxmlDelete(*doc);
    *doc = nullptr;
  }
  if (*doc == nullptr) {
    if (const int failed = keep_bad_copy(target); failed != 0) {
      debug_printf(dh_pop3lib, "store file %s unreadable, and not set aside: %s", target,
                   std::strerror(failed));
      *error = failed;
      return UIDS_READ_REFUSED;
    }
    debug_printf(dh_pop3lib, "store file %s unreadable, kept as .bad", target);
    return UIDS_READ_UNREADABLE;
  }
  repair_document(*doc);
  return UIDS_READ_OK;
}

mxml_node_t *uids_parse_file(const char *path) {
  xml_messages_to_debug quiet;
  file_bytes bytes;
  int error = 0;
  bool no_memory = false;
  if (read_bytes(path, &bytes, &error) != read_outcome::read) return nullptr;
  return document_of(&bytes, &no_memory);
}

namespace {

// The bytes of the file for a document, in own memory (SLAB_FREE).
char *file_text(mxml_node_t *doc, size_t *len, int *error) {
  char *utf8 = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
  if (utf8 == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  char *bytes = encoded("", utf8, true, len);
  // Bytes that would be taken for an earlier build's UTF-8 ("\xc3\xa4" as two
  // ISO-8859-1 characters, say) are written as UTF-8 under a declaration
  // that says so, which reads back the same.
  if (bytes != nullptr && reads_as_utf8(reinterpret_cast<unsigned char *>(bytes), *len)) {
    SLAB_FREE(bytes);
    const char *rest = std::strstr(utf8, "?>");
    rest = rest != nullptr && is_declaration(utf8 + 1) ? rest + 2 : utf8;
    bytes = encoded(kUtf8Declaration, rest, false, len);
  }
  std::free(utf8);
  if (bytes == nullptr) *error = ENOMEM;
  return bytes;
}

// Whatever the tree holds, a file that would not load never replaces one
// that does: the write then stays pending.
int loads_again(const char *temp, void *) {
  mxml_node_t *check = uids_parse_file(temp);
  if (check == nullptr) return EIO;
  mxmlDelete(check);
  return 0;
}

}  // namespace

// The file on flash always holds one whole version: the write goes through
// a temporary beside it. A link at the store path is followed, so the file it
// names is replaced and the link stays.
int uids_write_file(const char *path, mxml_node_t *doc) {
  xml_messages_to_debug quiet;
  int error = 0;
  size_t len = 0;
  char *text = file_text(doc, &len, &error);
  if (text == nullptr) return error;
  const atomic_file_options options{0600, 1, loads_again, nullptr};
  error = atomic_file_write(path, text, len, &options);
  SLAB_FREE(text);
  return error;
}
