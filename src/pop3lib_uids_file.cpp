// The UID store's edge: the file on flash (reading, mending, the atomic
// write) and the text that crosses into the tree.
//
// Records carry ISO-8859-1, while Mini-XML writes attribute bytes raw and
// reads back only UTF-8. The tree therefore holds UTF-8 (what Mini-XML itself
// produces from a file), every name is converted on its way in and out, and
// values with control characters, which no XML file can carry, are refused.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivlib.h"
#include "pop3lib_internal.h"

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

// ---- the file ---------------------------------------------------------------

namespace {

// path with suffix appended, in buf; false when it does not fit.
bool path_with(char *buf, size_t size, const char *path, const char *suffix) {
  int n = std::snprintf(buf, size, "%s%s", path, suffix);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Makes the rename itself durable, not only the file's contents.
void sync_directory(const char *path) {
  char dir[PATH_MAX];
  if (!path_with(dir, sizeof dir, path, "")) return;
  char *slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    slash[slash == dir ? 1 : 0] = 0;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Mini-XML loses the nodes it had built when a file fails to parse without
// a top node, so the file is checked under a scratch node first, which takes
// them along when it goes; the document itself is then read as usual.
mxml_node_t *load_document(FILE *fp) {
  mxml_node_t *scratch = mxmlNewElement(MXML_NO_PARENT, "scratch");
  if (scratch != nullptr) {
    mxml_node_t *parsed = mxmlLoadFile(scratch, fp, MXML_NO_CALLBACK);
    mxmlDelete(scratch);
    if (parsed == nullptr) return nullptr;
    std::rewind(fp);
  }
  return mxmlLoadFile(nullptr, fp, MXML_NO_CALLBACK);
}

bool file_loads(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return false;
  mxml_node_t *scratch = mxmlNewElement(MXML_NO_PARENT, "scratch");
  const bool loads = scratch != nullptr && mxmlLoadFile(scratch, fp, MXML_NO_CALLBACK) != nullptr;
  mxmlDelete(scratch);
  std::fclose(fp);
  return loads;
}

// An unreadable file is set aside before a fresh one replaces it.
void keep_bad_copy(const char *path) {
  char bad[PATH_MAX];
  if (path_with(bad, sizeof bad, path, ".bad")) std::rename(path, bad);
}

// ---- mending what Mini-XML read ---------------------------------------------
//
// Mini-XML accepts character references it cannot write back (beyond
// Unicode, or control characters), in attributes and in text alike: such a
// value would make the next file unreadable and cost every account its
// history, so it is mended at load.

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

// A copy of value with every byte that is not part of a character an XML
// file may carry replaced by "?"; NULL when value needs no mending (or no
// memory is left).
char *mended_copy(const char *value) {
  const auto *p = reinterpret_cast<const unsigned char *>(value);
  size_t i = 0;
  while (p[i] != 0 && utf8_char(p + i) != 0) i += utf8_char(p + i);
  if (p[i] == 0) return nullptr;
  char *fixed = SLAB_STRDUP(value);
  if (fixed == nullptr) return nullptr;
  auto *q = reinterpret_cast<unsigned char *>(fixed);
  for (size_t j = 0; q[j] != 0;) {
    const size_t n = utf8_char(q + j);
    if (n == 0) q[j++] = '?';
    else j += n;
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
  } else if (char *fixed = value != nullptr ? mended_copy(value) : nullptr) {
    mxmlElementSetAttr(node, key, fixed);
    SLAB_FREE(fixed);
  }
  SLAB_FREE(key);
}

void repair_text(mxml_node_t *node) {
  int whitespace = 0;
  const char *text = mxmlGetText(node, &whitespace);
  char *fixed = text != nullptr ? mended_copy(text) : nullptr;
  if (fixed != nullptr) mxmlSetText(node, whitespace, fixed);
  SLAB_FREE(fixed);
}

void repair_document(mxml_node_t *doc) {
  for (mxml_node_t *n = doc; n != nullptr; n = mxmlWalkNext(n, doc, MXML_DESCEND)) {
    if (mxmlGetType(n) == MXML_TEXT) {
      repair_text(n);
      continue;
    }
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char *element = mxmlGetElement(n);
    char *name = element != nullptr ? mended_copy(element) : nullptr;
    if (name != nullptr) mxmlSetElement(n, name);
    SLAB_FREE(name);
    for (int i = mxmlElementGetAttrCount(n) - 1; i >= 0; --i) repair_attribute(n, i);
  }
}

}  // namespace

uids_read_result uids_read_file(const char *path, mxml_node_t **doc) {
  *doc = nullptr;
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return UIDS_READ_MISSING;
  *doc = load_document(fp);
  std::fclose(fp);
  if (*doc == nullptr) {
    keep_bad_copy(path);
    return UIDS_READ_UNREADABLE;
  }
  repair_document(*doc);
  return UIDS_READ_OK;
}

// Writes the document beside the store and renames it into place, so a crash
// or power cut leaves either the old file or the new one, never a torn one.
int uids_write_file(const char *path, mxml_node_t *doc) {
  char temp[PATH_MAX];
  if (!path_with(temp, sizeof temp, path, ".tmp")) return ENAMETOOLONG;
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  fchmod(fd, 0600);  // a temporary file left by a crash keeps its old mode otherwise
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temp);
    return error;
  }
  int error = 0;
  errno = 0;
  if (mxmlSaveFile(doc, fp, MXML_NO_CALLBACK) != 0 || std::fflush(fp) != 0 ||
      fsync(fileno(fp)) != 0)
    error = errno != 0 ? errno : EIO;
  if (std::fclose(fp) != 0 && error == 0) error = errno;
  // Whatever the tree holds, a file that would not load never replaces one
  // that does: the write then stays pending.
  if (error == 0 && !file_loads(temp)) error = EIO;
  if (error == 0 && std::rename(temp, path) != 0) error = errno;
  if (error != 0) {
    unlink(temp);
    return error;
  }
  sync_directory(path);
  return 0;
}
