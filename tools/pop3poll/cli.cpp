#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pop3poll {
namespace {

constexpr time_t kMailEpoch = 1136073600;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_port(std::string_view text, uint16_t *port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = uint16_t(value);
  return true;
}

// HOST or [V6] with an optional :PORT after it.
bool split_host_port(std::string_view hostport, AccountSpec *out, std::string *error) {
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return *error = "unclosed '[' in host", false;
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return *error = "junk after ']'", false;
    if (!rest.empty()) port = rest.substr(1);
    if (rest.size() == 1) return *error = "empty port", false;
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.empty()) return *error = "empty port", false;
  }
  if (host.empty()) return *error = "no host", false;
  if (host.find_first_of("/?#@ \t") != std::string_view::npos) return *error = "bad host", false;
  out->host = std::string(host);
  out->port = 110;
  if (!port.empty() && !parse_port(port, &out->port)) return *error = "bad port", false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string format_time(uint32_t mail_date, bool utc, const char *format) {
  time_t t = time_t(mail_date) + kMailEpoch;
  struct tm parts;
  if ((utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr) return "";
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

}  // namespace

bool percent_decode(std::string_view in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool parse_url(std::string_view url, AccountSpec *out, std::string *error) {
  constexpr std::string_view scheme = "pop3://";
  if (url.substr(0, scheme.size()) != scheme) return *error = "not a pop3:// URL", false;
  std::string_view rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return *error = "no user (pop3://USER@HOST)", false;
  if (!percent_decode(rest.substr(0, at), &out->user)) return *error = "bad %-escape in user", false;
  if (out->user.find_first_of("\r\n") != std::string::npos || out->user.find('\0') != std::string::npos)
    return *error = "user holds a line break", false;
  return split_host_port(rest.substr(at + 1), out, error);
}

bool read_secret_file(const std::string &path, std::string *text, std::string *error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *error = path + ": " + strerror(errno), false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return *error = path + ": not a regular file", false;
  }
  if (st.st_mode & 077) {
    close(fd);
    return *error = path + ": readable by group or others; chmod 600 it", false;
  }
  text->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, size_t(n));
  int saved = errno;
  close(fd);
  if (n < 0) return *error = path + ": " + strerror(saved), false;
  return true;
}

std::string first_line(std::string_view text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

bool parse_accounts(std::string_view text, std::vector<AccountSpec> *out, std::string *error) {
  size_t lineno = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    lineno++;
    if (line.empty() || line.front() == '#') continue;
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) return *error = "line " + std::to_string(lineno) + ": no password", false;
    AccountSpec spec;
    std::string why;
    if (!parse_url(line.substr(0, gap), &spec, &why))
      return *error = "line " + std::to_string(lineno) + ": " + why, false;
    spec.password = std::string(trim(line.substr(gap)));
    out->push_back(spec);
  }
  return true;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

std::string printable(std::string_view utf8) {
  std::string out(utf8);
  for (char &c : out)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string json_string(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

std::string mail_date_utc(uint32_t mail_date) {
  return mail_date == 0 ? "" : format_time(mail_date, true, "%Y-%m-%dT%H:%M:%SZ");
}

std::string mail_date_local(uint32_t mail_date) {
  return mail_date == 0 ? "-" : format_time(mail_date, false, "%Y-%m-%d %H:%M");
}

std::string fit(std::string_view utf8, size_t width) {
  std::string out;
  size_t points = 0, i = 0;
  while (i < utf8.size()) {
    size_t len = std::min(utf8_length((unsigned char)utf8[i]), utf8.size() - i);
    if (points + 1 == width && i + len < utf8.size()) {
      out += "\xe2\x80\xa6";  // an ellipsis shows the cut
      return out;
    }
    out.append(utf8.substr(i, len));
    i += len;
    points++;
  }
  out.append(width > points ? width - points : 0, ' ');
  return out;
}

}  // namespace pop3poll
