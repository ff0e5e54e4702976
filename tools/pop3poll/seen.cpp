// The seen file: a header line, then per account a line
// "account SERVER USER PORT" (older files: without PORT) followed by one UID
// a line. Bytes that are blank,
// control, beyond ASCII or '%' are written as %XX, so no line holds a blank
// but the account line, and every byte a server sends survives. After an
// account's UIDs, "hint learnt HEX" and "hint held HEX" carry the library's
// blobs, and "tls seen" marks an account that logged in over TLS; a reader
// that does not know them skips them as it skips any line with a blank, so
// the format stays 1.
#include "seen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivlib.h"

namespace pop3poll {

namespace {

constexpr char kHeader[] = "pop3poll-seen 1";
constexpr char kAccount[] = "account ";
constexpr char kHintLearnt[] = "hint learnt ";
constexpr char kHintHeld[] = "hint held ";
constexpr char kTlsSeen[] = "tls seen";

// Grows out once and then fills the new tail by index, so what out already holds stays in front.
// The digits are lower case here and upper case in encode(); hex_value() reads both.
void append_hex(std::string &out, const std::string &bytes) {
  static const char hex[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out[at++] = hex[c >> 4];
    out[at++] = hex[c & 15];
  }
}

// Works byte by byte and escapes '%' itself, so decode() can take each '%' as the start of an
// escape. "a b%" becomes "a%20b%25".
std::string encode(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty for text no writer of this format makes.
std::string bytes_of(const std::string &hex) {
  std::string out;
  // An odd count of digits or a blob over kHintBytes gives an empty result, which the callers
  // treat as no blob at all.
  if (hex.size() % 2 != 0 || hex.size() / 2 > kHintBytes) return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    // One bad digit drops the bytes decoded so far, so half a blob is never handed on.
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A port as the account line writes it: 1 to 65535, no sign, no zeros ahead.
bool port_of(const std::string &text, uint16_t *port) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

// A line shorter than the prefix compares unequal, so it needs no length check beforehand.
bool starts(const std::string &line, const char *prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// False for text no writer of this format makes.
bool decode(const std::string &s, std::string *out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c != '%') {
      *out += static_cast<char>(c);
      continue;
    }
    // Both digits must lie inside s: "%41" passes with i = 0 and size 3, "%4" fails because 2 >=
    // 2.
    if (i + 2 >= s.size()) return false;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // An empty field counts as malformed. parse_seen() relies on this: a decoded server name is
  // never empty, so an empty one can mark an entry to be dropped.
  return !out->empty();
}

// A crash between the temporary file and its rename leaves the temporary
// file; the next reader (who holds the store's lock) takes it away.
void report_unlisted(const char *dir, int error, void *) {
  std::fprintf(stderr, "pop3poll: warning: %s not listed, stale temporary files stay: %s\n", dir,
               std::strerror(error));
}

}  // namespace

SeenFile parse_seen(const std::string &text) {
  SeenFile file;
  size_t at = 0;
  bool header = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();  // a torn last line is no line
    const std::string line = text.substr(at, end - at);
    const bool whole = end < text.size();
    at = end + 1;
    if (!whole) break;
    if (!header) {
      if (line != kHeader) return {};
      header = true;
      continue;
    }
    if (line.compare(0, sizeof kAccount - 1, kAccount) == 0) {
      const std::string rest = line.substr(sizeof kAccount - 1);
      const size_t blank = rest.find(' ');
      const size_t second = blank == std::string::npos ? blank : rest.find(' ', blank + 1);
      SeenAccount a;
      const bool port_ok = second == std::string::npos || port_of(rest.substr(second + 1), &a.port);
      if (blank == std::string::npos || !decode(rest.substr(0, blank), &a.server) ||
          !decode(rest.substr(blank + 1, second == std::string::npos ? std::string::npos : second - blank - 1),
                  &a.user) ||
          !port_ok || file.size() >= kSeenAccounts) {
        file.push_back({});  // its UIDs go nowhere
        file.back().server.clear();
        continue;
      }
      file.push_back(std::move(a));
      continue;
    }
    if (line == kTlsSeen) {
      if (!file.empty()) file.back().tls_seen = !file.back().server.empty();
      continue;
    }
    if (starts(line, kHintLearnt) || starts(line, kHintHeld)) {
      if (file.empty() || file.back().server.empty()) continue;
      const bool learnt = starts(line, kHintLearnt);
      const size_t skip = std::strlen(learnt ? kHintLearnt : kHintHeld);
      (learnt ? file.back().hints : file.back().held) = bytes_of(line.substr(skip));
      continue;
    }
    std::string uid;
    if (file.empty() || file.back().server.empty() || file.back().uids.size() >= kSeenUids ||
        !decode(line, &uid))
      continue;
    file.back().uids.push_back(std::move(uid));
  }
  SeenFile kept;
  for (SeenAccount &a : file)
    if (!a.server.empty() && kept.size() < kSeenAccounts) kept.push_back(std::move(a));
  return kept;
}

std::string format_seen(const SeenFile &file) {
  std::string out = std::string(kHeader) + "\n";
  size_t accounts = 0, hints = 0;
  for (const SeenAccount &a : file) {
    if (accounts == kSeenAccounts) break;
    std::string block = kAccount + encode(a.server) + " " + encode(a.user) +
                        (a.port != 0 ? " " + std::to_string(a.port) : "") + "\n";
    if (a.tls_seen) block += std::string(kTlsSeen) + "\n";
    size_t n = 0;
    for (const std::string &uid : a.uids) {
      if (n++ == kSeenUids) break;
      if (!uid.empty()) block += encode(uid) + "\n";
    }
    // The UIDs' bound is the file's as before; the blobs have their own.
    if (out.size() - hints + block.size() > kSeenBytes) break;
    for (const auto &[prefix, blob] : {std::pair{kHintLearnt, &a.hints}, std::pair{kHintHeld, &a.held}}) {
      const size_t size = std::strlen(prefix) + blob->size() * 2 + 1;
      if (blob->empty() || blob->size() > kHintBytes || hints + size > kHintsBytes) continue;
      block += prefix;
      append_hex(block, *blob);
      block += '\n';
      hints += size;
    }
    out += block;
    accounts++;
  }
  return out;
}

int read_seen(const std::string &path, SeenFile *out) {
  out->clear();
  atomic_file_sweep(path.c_str(), report_unlisted, nullptr);
  // Without blocking: a FIFO put in its place would hold the poller (and
  // the store's lock) until someone writes to it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  struct stat st;
  int err = fstat(fd, &st) != 0         ? errno
            : !S_ISREG(st.st_mode)      ? EINVAL
            : size_t(st.st_size) > kSeenReadLimit ? EFBIG
                                                  : 0;
  if (err != 0) {
    close(fd);
    return err;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kSeenReadLimit) break;
  }
  close(fd);
  *out = parse_seen(text);
  return 0;
}

// The seen file is the poller's own: a link put at its name is replaced,
// never written through.
int write_seen(const std::string &path, const SeenFile &file) {
  const std::string text = format_seen(file);
  return atomic_file_write(path.c_str(), text.data(), text.size(), nullptr);
}

SeenAccount *seen_find(SeenFile *file, const std::string &server, uint16_t port, const std::string &user) {
  SeenAccount *older = nullptr;
  for (SeenAccount &a : *file) {
    if (a.server != server || a.user != user) continue;
    if (a.port == port) return &a;
    if (a.port == 0 && (port == 110 || port == 995) && older == nullptr) older = &a;
  }
  return older;
}

const SeenAccount *seen_find(const SeenFile &file, const std::string &server, uint16_t port,
                             const std::string &user) {
  return seen_find(const_cast<SeenFile *>(&file), server, port, user);
}

void seen_update(SeenFile *file, SeenAccount entry) {
  for (size_t i = file->size(); i-- > 0;) {
    const SeenAccount &a = (*file)[i];
    if (a.server == entry.server && a.user == entry.user && (a.port == entry.port || a.port == 0))
      file->erase(file->begin() + long(i));
  }
  if (entry.uids.size() > kSeenUids) entry.uids.resize(kSeenUids);
  file->insert(file->begin(), std::move(entry));
  if (file->size() > kSeenAccounts) file->resize(kSeenAccounts);
}

}  // namespace pop3poll
