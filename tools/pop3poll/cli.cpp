/*
 * Holds the poller's text and secret handling: account URLs, accounts files and netrc text are
 * parsed into AccountSpec and AccountSettings values, passwords are read from a file, pipe,
 * command or terminal, and a finished poll's PollFacts become one Reason for the user. The parsers
 * and password readers report failure by returning false with a text in *error, and may leave
 * their output partly filled. Buffers that held a password are wiped before they are given up.
 * Text from the server passes through one strict UTF-8 decoder before printable, to_latin1 or
 * json_string put it out.
 */
#include "cli.h"

#include "pop3lib.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace pop3poll {
namespace {

// Mail dates count seconds from 2006-01-01 00:00 UTC, which is 13149 days of 86400 seconds after
// 1970; format_time adds this to reach Unix time.
constexpr int64_t kMailEpoch = 1136073600;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts 1 to 65535 in plain digits, without sign or blanks. *port is written only on success, so
// a default put there beforehand survives a refusal.
bool parse_port(std::string_view text, uint16_t *port) {
  // Five digits at most also keep value at 99999 or below, so the sum in the loop cannot overflow.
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
bool split_host_port(std::string_view hostport, AccountSpec *out, std::string *error, bool *port_given) {
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    // The comma form used throughout: the text is assigned to *error first, then the value after
    // the comma is returned.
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
  // The split was made at the last colon, so a bare IPv6 address leaves further colons in host.
  // Refusing it here avoids taking the address's last group for a port.
  if (hostport.front() != '[' && host.find(':') != std::string_view::npos)
    return *error = "bad host " + std::string(host) + ": more than one ':' (an IPv6 address goes in brackets)", false;
  out->host = std::string(host);
  out->port = 110;
  *port_given = !port.empty();
  if (!port.empty() && !parse_port(port, &out->port)) return *error = "bad port", false;
  return true;
}

// Strips a trailing CR as well as blanks, so that lines with CRLF ends parse like others. The view
// still points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Mail dates reach 2142, past a 32-bit time_t: the calendar is reckoned here
// in 64 bits (days to civil date as H. Hinnant gives it), for seconds since
// 1970 that are not negative.
struct tm utc_parts(int64_t unix_seconds) {
  struct tm parts {};
  // Seconds within the day need no calendar; everything below works on whole days.
  const int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  parts.tm_hour = int(secs / 3600);
  parts.tm_min = int(secs / 60 % 60);
  parts.tm_sec = int(secs % 60);
  parts.tm_wday = int((days + 4) % 7);  // 1970-01-01 was a Thursday
  // The calendar is shifted to start on March 1st of year 0, so a leap day falls at the end of a
  // year, and is cut into eras of 400 years or 146097 days. For 1970-01-01: z = 719468, era = 4,
  // doe = 135080, yoe = 369 and doy = 306.
  const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // from March 1st
  // Months counted from March as 0, where 153 days make five months. Day 306 gives mp = 10, which
  // is January, and so the year goes up by one: 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9, year = yoe + era * 400 + (month <= 2);
  parts.tm_year = int(year - 1900);
  parts.tm_mon = int(month - 1);
  parts.tm_mday = int(doy - (153 * mp + 2) / 5 + 1);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // doy counts from March 1st, tm_yday from January 1st: January 1st is doy 306, and March 1st is
  // day 59, or 60 in a leap year.
  parts.tm_yday = int(month <= 2 ? doy - 306 : doy + 59 + leap);
  return parts;
}

// The zone's offset comes from the C library, at an instant its time_t holds:
// beyond it, the same wall-clock moment 28 years earlier, since weekdays and
// leap years repeat every 28 years from 1901 to 2099, and with them the rules
// of daylight saving time.
bool local_parts(int64_t unix_seconds, struct tm *parts) {
  // 28 years of 365.25 days are 10227 days, a whole number of weeks (1461), so the weekday stays
  // the same.
  constexpr int64_t kCycle = int64_t{10227} * 86400;
  int64_t probe = unix_seconds;
  while (probe > int64_t{std::numeric_limits<time_t>::max()}) probe -= kCycle;
  const time_t t = time_t(probe);
  struct tm zone;
  if (localtime_r(&t, &zone) == nullptr) return false;
  // With a time_t wide enough the probe was not moved, and the C library's answer is taken whole.
  // Otherwise only the offset and zone fields of the earlier moment are used, and the date is
  // worked out from the real one.
  if (probe == unix_seconds) return *parts = zone, true;
  *parts = utc_parts(unix_seconds + zone.tm_gmtoff);
  parts->tm_isdst = zone.tm_isdst;
  parts->tm_gmtoff = zone.tm_gmtoff;
  parts->tm_zone = zone.tm_zone;
  return true;
}

// The date is widened to 64 bits before the epoch is added, since the sum can pass 32 bits.
// Returns an empty string when the local time cannot be had.
std::string format_time(uint32_t mail_date, bool utc, const char *format) {
  const int64_t t = int64_t{mail_date} + kMailEpoch;
  struct tm parts;
  if (utc) parts = utc_parts(t);
  else if (!local_parts(t, &parts)) return "";
  char buf[64];
  // strftime returns 0 when the result does not fit, which gives an empty string; the two formats
  // used below need 20 and 16 characters.
  size_t n = strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

// Judges by the lead byte alone: a stray continuation byte or an impossible lead counts as one.
// The bytes after it are not looked at, so callers must cap the length at what is left of the
// text.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

}  // namespace

// Returns false on an incomplete or non-hex escape, with *out holding what was decoded until then.
// %00 decodes to a NUL byte, so a caller that cannot take one has to look for it.
bool percent_decode(std::string_view in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%41" at i = 0 the size is 3 and 2 >= 3 is false,
    // while "%4" is refused.
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

const char *const kAuthNames =
    "auto, user, plain, login, cram-md5, scram-sha-1, scram-sha-256, scram-sha-1-plus, "
    "scram-sha-256-plus, xoauth2 or oauthbearer";

// Returns -1 for an unknown name, which callers tell by its sign. Letter case does not matter, and
// "*" is the URL form of "auto".
int auth_setting(std::string_view name) {
  static constexpr struct {
    const char *name;
    int setting;
  } kNames[] = {{"auto", POP3LIB_AUTH_AUTO},           {"*", POP3LIB_AUTH_AUTO},
                {"user", POP3LIB_AUTH_USER},           {"plain", POP3LIB_AUTH_PLAIN},
                {"login", POP3LIB_AUTH_LOGIN},         {"cram-md5", POP3LIB_AUTH_CRAM_MD5},
                {"scram-sha-1", POP3LIB_AUTH_SCRAM_SHA_1}, {"scram-sha-256", POP3LIB_AUTH_SCRAM_SHA_256},
                {"scram-sha-1-plus", POP3LIB_AUTH_SCRAM_SHA_1_PLUS},
                {"scram-sha-256-plus", POP3LIB_AUTH_SCRAM_SHA_256_PLUS},
                {"xoauth2", POP3LIB_AUTH_XOAUTH2},     {"oauthbearer", POP3LIB_AUTH_OAUTHBEARER}};
  for (const auto &n : kNames)
    if (name.size() == strlen(n.name) && strncasecmp(name.data(), n.name, name.size()) == 0) return n.setting;
  return -1;
}

namespace {

// RFC 2384's ";AUTH=<mechanism>" at the end of the user part; a ';' not
// followed by "AUTH=" stays part of the user.
bool split_auth(std::string_view *userinfo, AccountSpec *out, std::string *error) {
  // This works on the text before it is decoded, so a ';' written as %3B is not taken for the
  // separator. "anna;AUTH=plain" sets out->auth and leaves "anna" as the user part.
  const size_t semi = userinfo->rfind(';');
  if (semi == std::string_view::npos) return true;
  std::string_view param = userinfo->substr(semi + 1);
  if (param.size() < 5 || strncasecmp(param.data(), "auth=", 5) != 0) return true;
  std::string name;
  if (!percent_decode(param.substr(5), &name)) return *error = "bad %-escape in ;AUTH=", false;
  out->auth = auth_setting(name);
  if (out->auth < 0) return *error = ";AUTH=" + name + ": takes " + kAuthNames, false;
  userinfo->remove_suffix(userinfo->size() - semi);
  return true;
}

}  // namespace

// Scheme names are matched in lower case only. The order matters: the ':' test and the ;AUTH=
// split need the encoded text, and the user is decoded after them.
bool parse_url(std::string_view url, AccountSpec *out, std::string *error) {
  constexpr std::string_view plain = "pop3://", tls = "pop3s://";
  bool implicit_tls = url.substr(0, tls.size()) == tls;
  if (!implicit_tls && url.substr(0, plain.size()) != plain) return *error = "not a pop3:// or pop3s:// URL", false;
  std::string_view rest = url.substr(implicit_tls ? tls.size() : plain.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last '@' separates the host, so a user name that itself holds an '@' may be written as it
  // is.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return *error = "no user (pop3://USER@HOST)", false;
  std::string_view userinfo = rest.substr(0, at);
  if (userinfo.find(':') != std::string_view::npos)
    return *error = "no password in the URL, please: it would show in the process list and the shell's "
                    "history; use --password-file, --password-command or --accounts (a ':' in a user name "
                    "is written %3A)",
           false;
  if (!split_auth(&userinfo, out, error)) return false;
  // Needed a second time, because splitting off the mechanism may leave nothing, as in
  // ";AUTH=plain@HOST".
  if (userinfo.empty()) return *error = "no user (pop3://USER@HOST)", false;
  if (!percent_decode(userinfo, &out->user)) return *error = "bad %-escape in user", false;
  // Checked after decoding, since %0D%0A would otherwise slip through. A POP3 command ends at its
  // line break, so the rest of such a name would reach the server as a further command.
  if (out->user.find_first_of("\r\n") != std::string::npos || out->user.find('\0') != std::string::npos)
    return *error = "user holds a line break", false;
  bool port_given = false;
  if (!split_host_port(rest.substr(at + 1), out, error, &port_given)) return false;
  // split_host_port has already filled in 110 as the default, so only port_given tells a missing
  // port from one written as :110.
  if (implicit_tls && !port_given) out->port = 995;
  if (implicit_tls && out->port == 110)
    return *error = "pop3s:// on port 110: that port is always plain POP3 (use pop3://HOST, which tries TLS on "
                    "995 first)",
           false;
  return true;
}

// explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
// again. Clearing the string without it would leave its bytes in place.
void wipe(std::string *secret) {
  explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

namespace {

// The limit for a secret file or a command's output. Buffers are made one byte larger, so that
// reading this many bytes plus one proves there was too much.
constexpr size_t kMaxSecret = 256 * 1024;

// The monotonic clock keeps deadlines right when the wall clock is set while waiting.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A bigger buffer for a secret: the old one is wiped, not left to the heap.
void grow_secret(std::string *buf, size_t used) {
  // Doubles, capped at one byte over the limit. read_all gives up with EFBIG once used passes
  // kMaxSecret, so a full buffer of the capped size does not come back here for more.
  std::string bigger(std::min(buf->size() * 2, kMaxSecret + 1), '\0');
  std::memcpy(bigger.data(), buf->data(), used);
  explicit_bzero(buf->data(), buf->size());
  buf->swap(bigger);
}

// Reads fd to its end into *text, waiting for a pipe's data at most until
// deadline_ms. The buffer starts at size_hint (a file's size, and one byte to
// see its end) and grows only by a wiped copy. 0 ok, else an errno
// (ETIMEDOUT, EFBIG for too much).
int read_all(int fd, bool wait, int64_t deadline_ms, std::string *text, size_t size_hint) {
  // At least 64 bytes, so the size is not zero and doubling works. A file whose size was hinted
  // right fits at once, with a byte left for the read that finds its end.
  std::string buf(std::clamp<size_t>(size_hint + 1, 64, kMaxSecret + 1), '\0');
  size_t used = 0;
  int result = 0;
  for (;;) {
    if (used == buf.size()) grow_secret(&buf, used);
    // The poll must come before the read: on a FIFO that no writer has opened yet, a read returns
    // 0 at once and would pass for an empty secret.
    if (wait) {
      int64_t left = deadline_ms - now_ms();
      struct pollfd p = {fd, POLLIN, 0};
      int ready = left > 0 ? poll(&p, 1, int(left)) : 0;
      if (ready == 0) {
        result = ETIMEDOUT;
        break;
      }
      if (ready < 0 && errno != EINTR) {
        result = errno;
        break;
      }
      // A signal only interrupts the wait: the loop works out the remaining time anew, so
      // interruptions do not extend the deadline.
      if (ready < 0) continue;
    }
    ssize_t n = read(fd, &buf[used], buf.size() - used);
    if (n == 0) break;
    if (n < 0) {
      // Another reader may have taken the data after poll reported it; with wait set that means
      // polling again. Without wait, EAGAIN is a real failure.
      if (errno == EINTR || (wait && errno == EAGAIN)) continue;
      result = errno;
      break;
    }
    used += size_t(n);
    if (used > kMaxSecret) {
      result = EFBIG;
      break;
    }
  }
  // *text is set only on full success, from exactly the bytes read; the working buffer is wiped on
  // success and failure alike.
  if (result == 0) {
    *text = std::string(buf.data(), used);
  }
  explicit_bzero(buf.data(), buf.size());
  return result;
}

// wait_seconds appears only in the timeout text; errors other than the two special ones get the
// system's words.
std::string read_failure(const std::string &what, int err, int wait_seconds) {
  if (err == ETIMEDOUT) return what + ": nothing to read within " + std::to_string(wait_seconds) + " s";
  if (err == EFBIG) return what + ": more than " + std::to_string(kMaxSecret / 1024) + " KiB";
  return what + ": " + strerror(err);
}

}  // namespace

// A negative wait_seconds refuses pipes and sockets altogether, otherwise it is the limit for
// their data. Regular files are read without waiting. The text is returned whole: cutting out the
// password line is left to first_line.
bool read_secret_file(const std::string &path, std::string *text, std::string *error, int wait_seconds) {
  bool from_stdin = path == "-";
  std::string what = from_stdin ? "standard input" : path;
  // Non-blocking, so that a FIFO without a writer cannot hang the open.
  int fd = from_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return *error = path + ": " + strerror(errno), false;
  // Closes only a descriptor opened here, not standard input. In the returns below the message is
  // built before done runs, so close cannot change the errno it reports.
  auto done = [&](bool ok) {
    if (!from_stdin) close(fd);
    return ok;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return *error = what + ": " + strerror(errno), done(false);
  bool pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  // The null device reads as the empty file it stands for.
  const bool null_device = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
  if (S_ISREG(st.st_mode)) {
    // Only regular files are held to their mode bits: any permission for group or others refuses
    // the file.
    if (st.st_mode & 077) return *error = what + ": readable by group or others; chmod 600 it", done(false);
  } else if (null_device) {
    *text = "";
    return done(true);
  } else if (from_stdin && isatty(fd)) {
    return *error = "standard input is a terminal; pipe the password in", done(false);
  } else if (!pipe && !from_stdin) {
    return *error = what + ": not a regular file, FIFO or pipe", done(false);
  } else if (pipe && wait_seconds < 0) {
    return *error = what + ": not a regular file", done(false);
  }
  // A descriptor opened above is non-blocking already, but standard input comes as the caller set
  // it up. A blocking read could outlast the deadline that read_all keeps through poll.
  if (pipe) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // A size of 0 may just mean that the size is not known, so such files get a 1024-byte buffer
  // (1023 and the byte for the end) like pipes.
  const size_t hint = S_ISREG(st.st_mode) && st.st_size > 0 ? size_t(st.st_size) : 1023;
  int err = read_all(fd, pipe, now_ms() + int64_t(wait_seconds) * 1000, text, hint);
  if (err != 0) return *error = read_failure(what, err, wait_seconds), done(false);
  return done(true);
}

namespace {

// How often the loops below look whether the command has ended, since its exit alone does not wake
// a poll on the pipe.
constexpr int kTickMs = 50;
// How long a command that has printed its line may take to exit.
constexpr int kExitGraceMs = 1000;

// Whether the child has ended; its status in *status.
bool reaped(pid_t pid, int *status) {
  // WNOHANG returns 0 while the child runs, so that reads as false. After a true result the
  // process number is free for reuse: the child must not be waited for or signalled by number
  // again, which is why callers keep an exited flag.
  pid_t r;
  while ((r = waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r == pid;
}

// Reads what is there now without waiting; false on EOF or an error.
bool take_available(int fd, std::string *buf) {
  char chunk[512];
  // Needs a non-blocking fd: EAGAIN is what ends the loop with true, meaning the pipe is empty but
  // still open.
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf->append(chunk, size_t(n));
      // The chunk on the stack held part of the password and is wiped as soon as it is copied.
      explicit_bzero(chunk, sizeof chunk);
      if (buf->size() > kMaxSecret) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// The command's output until its first line is complete, its standard
// output closes, or the command exits: a child it left running may hold
// the pipe open for ever. 0, or ETIMEDOUT or EFBIG. *exited tells whether
// *status holds the command's exit status.
int read_first_line(int fd, pid_t pid, int64_t deadline_ms, std::string *text, bool *exited, int *status) {
  // take_available stops once the text is over kMaxSecret, and one read adds at most 512 bytes.
  // With this much reserved the string does not move while it grows, so no old copy is left
  // unwiped.
  text->reserve(kMaxSecret + 512);
  *exited = false;
  for (;;) {
    bool open = take_available(fd, text);
    // Tested before the next line, because take_available also returns false for too much text,
    // which would otherwise look like a closed pipe.
    if (text->size() > kMaxSecret) return EFBIG;
    if (text->find('\n') != std::string::npos || !open) return 0;
    if (*exited) return 0;
    *exited = reaped(pid, status);
    if (*exited) continue;  // one more look at what it wrote before it ended
    int64_t left = deadline_ms - now_ms();
    if (left <= 0) return ETIMEDOUT;
    struct pollfd p = {fd, POLLIN, 0};
    // Waits at most one tick even if more time is left, so that the exit is noticed when a child
    // of the command still holds the pipe.
    poll(&p, 1, int(std::min<int64_t>(left, kTickMs)));
  }
}

// The command's exit after its output was read; one that keeps running
// after its line has served its purpose and is ended.
void finish_command(pid_t pid, bool *exited, int *status) {
  // 1000 ms in steps of 50 ms gives up to 20 looks. *exited stays false when the command has to be
  // ended, and run_password_command relies on that to tell this case from a command that failed by
  // itself.
  for (int waited = 0; !*exited && waited < kExitGraceMs; waited += kTickMs) {
    *exited = reaped(pid, status);
    if (!*exited) usleep(kTickMs * 1000);
  }
  if (*exited) return;
  // The negative number addresses the whole group, so processes the command started end too. The
  // wait below collects the child, which would otherwise remain as a zombie.
  kill(-pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace {

volatile sig_atomic_t g_command_group = 0;

// A signal while the command runs ends the poller at once, and the
// command's whole group with it: otherwise it would wait for the answer, or
// leave the command behind.
void end_command_and_exit(int sig) {
  // Without the test, a group number of 0 would make kill signal the poller's own group. Only kill
  // and _exit are called, both allowed in a signal handler.
  if (g_command_group > 0) kill(-g_command_group, SIGKILL);
  _exit(128 + sig);
}

}  // namespace

// Runs the command through the shell and takes the first line of its output as the password. On
// every path after the fork the child is collected, the signal handlers and the terminal are given
// back and the output is wiped before the result is judged.
bool run_password_command(const std::string &command, std::string *password, std::string *error,
                          int wait_seconds) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return *error = std::string("pipe: ") + strerror(errno), false;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return *error = std::string("fork: ") + strerror(errno), false;
  }
  // A group of its own, so that whatever it starts ends with it at the
  // limit; on the poller's terminal it is the foreground group while it
  // runs, so that a command that asks there can read its answer (and gets
  // the Ctrl-C).
  const bool terminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
  if (pid == 0) {
    setpgid(0, 0);
    if (terminal) {
      // A background process that calls tcsetpgrp is stopped by SIGTTOU unless it ignores it. The
      // default is set again afterwards because an ignored signal stays ignored across exec.
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    // The copy made by dup2 lacks the close-on-exec flag, so the command keeps its standard output
    // while both pipe ends close at the exec.
    dup2(out[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);  // also here: the child may not have run yet
  if (terminal) tcsetpgrp(STDIN_FILENO, pid);
  struct sigaction stop = {}, old_int = {}, old_term = {};
  stop.sa_handler = end_command_and_exit;
  sigemptyset(&stop.sa_mask);
  // Set before the handlers are installed, so that a signal arriving at once already finds the
  // group to end.
  g_command_group = pid;
  sigaction(SIGINT, &stop, &old_int);
  sigaction(SIGTERM, &stop, &old_term);
  // The parent's write end has to go, or the pipe would not report its end when the command closes
  // its output.
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  bool exited = false;
  int status = 0;
  int err = read_first_line(out[0], pid, now_ms() + int64_t(wait_seconds) * 1000, &text, &exited, &status);
  close(out[0]);
  bool got_line = err == 0 && text.find('\n') != std::string::npos;
  if (err != 0) {
    kill(-pid, SIGKILL);
    // Skipped if the child was already collected. Otherwise the wait is short, as the group has
    // just been killed.
    while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    finish_command(pid, &exited, &status);
  }
  // The old handlers come back before the group number is cleared, so our handler always finds a
  // valid one.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  g_command_group = 0;
  if (terminal) {
    // Back in the background, the poller may not take the terminal without this.
    void (*old)(int) = signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    signal(SIGTTOU, old);
  }
  // Two outcomes count: exit status 0, or a complete line from a command that was still running
  // and was ended by finish_command. In the second case status shows the kill and must not be
  // judged.
  bool ok = err == 0 && ((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (got_line && !exited));
  if (ok) ok = first_line(text, password, error);
  // Wiped before the error returns below, so that none of them leaves the output behind.
  wipe(&text);
  if (err != 0) return *error = read_failure("--password-command", err, wait_seconds), false;
  if (exited && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return *error = "--password-command exited with status " + std::to_string(WEXITSTATUS(status)), false;
  if (exited && !WIFEXITED(status)) return *error = "--password-command was killed", false;
  if (!ok) return *error = "--password-command: " + *error, false;
  if (password->empty()) return *error = "--password-command printed no password", false;
  return true;
}

// Sorts the text into an IPv4 address without a port, any other usable form, or invalid. IPv6 may
// stand bare or as [V6]:PORT; brackets without a port are invalid, and so are the all-zero
// addresses of both families.
NameServer nameserver_kind(std::string_view text) {
  std::string_view addr = text;
  uint16_t port = 0;
  bool with_port = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":" ||
        !parse_port(text.substr(close + 2), &port))
      return NameServer::invalid;
    addr = text.substr(1, close - 1);
    with_port = true;
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos && text.rfind(':') == colon) {
    if (!parse_port(text.substr(colon + 1), &port)) return NameServer::invalid;
    addr = text.substr(0, colon);
    with_port = true;
  }
  // inet_pton needs a terminated string, which a view into the text does not give.
  const std::string a(addr);
  in_addr v4{};
  in6_addr v6{};
  // An empty text fails in inet_pton, so front() is not reached for it. Brackets around an IPv4
  // address are refused here, and the IPv6 test below fails on it as well.
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1 && v4.s_addr != INADDR_ANY && text.front() != '[')
    return with_port ? NameServer::other : NameServer::ipv4;
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6) &&
      (text.front() == '[' || !with_port))
    return NameServer::other;
  return NameServer::invalid;
}

namespace {

// The next netrc token: blanks and line ends separate them; a token in
// double quotes may hold blanks and \-escapes, or be empty. Empty at the end.
std::string_view netrc_token(std::string_view *text, std::string *scratch) {
  size_t i = 0;
  while (i < text->size() && strchr(" \t\r\n", (*text)[i]) && (*text)[i] != '\0') i++;
  *text = text->substr(i);
  if (text->empty()) return {};
  if (text->front() != '"') {
    size_t end = 0;
    while (end < text->size() && !strchr(" \t\r\n", (*text)[end])) end++;
    std::string_view token = text->substr(0, end);
    *text = text->substr(end);
    return token;
  }
  // A quoted token is built in *scratch, a bare one is a view into the text. The result therefore
  // holds only until the next call with the same scratch.
  scratch->clear();
  size_t k = 1;
  for (; k < text->size() && (*text)[k] != '"'; k++) {
    // A backslash makes the next character literal, so "a\"b" gives a"b. Without a closing quote
    // the token runs to the end of the text.
    if ((*text)[k] == '\\' && k + 1 < text->size()) k++;
    scratch->push_back((*text)[k]);
  }
  *text = text->substr(std::min(k + 1, text->size()));
  return *scratch;
}

}  // namespace

// The first entry that fits the machine and login and has a password wins. The machine is compared
// without regard to case, the login exactly.
bool netrc_password(std::string_view text, std::string_view machine, std::string_view login,
                    std::string *password) {
  std::string scratch;
  // login_ok starts true, so an entry that names no login serves any user.
  bool in_entry = false, matches = false, login_ok = true, have_password = false;
  std::string found;
  // An entry is judged only when the next one or the end of the text is reached, because login and
  // password may come in either order.
  auto entry_done = [&]() {
    if (in_entry && matches && login_ok && have_password) {
      password->assign(found);
      return true;
    }
    return false;
  };
  bool result = false;
  for (;;) {
    std::string_view token = netrc_token(&text, &scratch);
    const bool end = token.empty() && text.empty();  // not a quoted "" on the way
    if (end || token == "machine" || token == "default") {
      if ((result = entry_done())) break;
      if (end) break;
      in_entry = true;
      login_ok = true;
      have_password = false;
      // The password of an entry that did not fit must not carry over to the next one.
      wipe(&found);
      // Must be compared before the next netrc_token call, which may overwrite the scratch that
      // token points into.
      if (token == "default") {
        matches = true;
      } else {
        std::string_view name = netrc_token(&text, &scratch);
        matches = !name.empty() && strncasecmp(name.data(), std::string(machine).c_str(), name.size()) == 0 &&
                  name.size() == machine.size();
      }
    } else if (token == "login") {
      login_ok = netrc_token(&text, &scratch) == login;
    } else if (token == "password") {
      found.assign(netrc_token(&text, &scratch));
      have_password = true;
    } else if (token == "account") {
      netrc_token(&text, &scratch);
    } else if (token == "macdef") {
      // A macro runs to the next empty line: none of its words are tokens.
      netrc_token(&text, &scratch);
      size_t end = text.find("\n\n");
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    }
  }
  wipe(&found);
  wipe(&scratch);
  return result;
}

namespace {

// Kept global because the signal handler has no other way to reach the settings; g_tty_saved tells
// it whether they are valid.
struct termios g_saved_tty;
volatile sig_atomic_t g_tty_saved = 0;

// Without this, a Ctrl-C at the prompt would leave the user's shell without echo. It uses only
// calls allowed in a signal handler.
void restore_tty_and_die(int sig) {
  if (g_tty_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
  // As a run interrupted later says it; the line end closes the prompt's line.
  static const char kSaid[] = "\npop3poll: interrupted\n";
  (void)!write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
  _exit(128 + sig);  // 130 or 143, as everywhere else the poller waits
}

}  // namespace

// Reads one line from standard input with echo off. The prompt goes to standard error, which
// leaves standard output to the results.
bool prompt_password(const std::string &prompt, std::string *password, std::string *error) {
  if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return *error = std::string("terminal: ") + strerror(errno), false;
  struct sigaction quit = {}, old_int = {}, old_term = {}, old_hup = {};
  quit.sa_handler = restore_tty_and_die;
  sigemptyset(&quit.sa_mask);
  // Set only after tcgetattr has succeeded and before the handlers are installed, so that a signal
  // in between cannot apply unset terminal settings.
  g_tty_saved = 1;
  sigaction(SIGINT, &quit, &old_int);
  sigaction(SIGTERM, &quit, &old_term);
  sigaction(SIGHUP, &quit, &old_hup);
  struct termios quiet = g_saved_tty;
  quiet.c_lflag &= tcflag_t(~(ECHO | ECHOE | ECHOK | ECHONL));
  // Line mode lets the terminal handle backspace, so the read returns the corrected line.
  quiet.c_lflag |= ICANON;
  fputs(prompt.c_str(), stderr);
  fflush(stderr);
  bool ok = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  if (!ok) *error = std::string("terminal: ") + strerror(errno);
  std::string line(1024, '\0');
  size_t used = 0;
  bool ended = false;
  while (ok && !ended) {
    ssize_t n = read(STDIN_FILENO, &line[used], line.size() - used);
    if (n < 0 && errno == EINTR) continue;
    // End of input closes the line too, and what was typed before it counts.
    if (n <= 0) {
      ended = true;
      break;
    }
    used += size_t(n);
    // The unused part of line holds NUL bytes, and find gives npos, which is larger than used,
    // when there is no line end yet.
    ended = line.find('\n') < used;
    if (!ended && used == line.size()) {
      ok = false;
      *error = "the password is too long";
    }
  }
  // The terminal is restored while our handlers are still in place; after that the flag is
  // cleared, so a late signal leaves the settings alone.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
  g_tty_saved = 0;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  // The user's own line end was not echoed, so the prompt's line is closed here.
  fputs("\n", stderr);
  if (ok) ok = first_line(std::string_view(line.data(), used), password, error);
  explicit_bzero(line.data(), line.size());
  return ok;
}

// Takes everything up to the first LF, or the whole text without one, less one CR at its end. An
// empty line is accepted, so a caller that needs a password must test for that. *line is unchanged
// on failure.
bool first_line(std::string_view text, std::string *line, std::string *error) {
  size_t end = text.find('\n');
  std::string_view first = text.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // Handled as a C string, such a password would end at the NUL, and a different one would be
  // tried.
  if (first.find('\0') != std::string_view::npos) return *error = "the password holds a NUL byte", false;
  line->assign(first);
  return true;
}

// Fields not set in over keep their present value, so layers of settings are applied from the
// general to the particular.
void AccountSettings::override_with(const AccountSettings &over) {
  if (over.ca_path) ca_path = over.ca_path;
  if (over.tls_policy) tls_policy = over.tls_policy;
  if (over.tls_min) tls_min = over.tls_min;
  if (over.fingerprint) fingerprint = over.fingerprint;
  if (over.client_cert) client_cert = over.client_cert;
  if (over.client_key) client_key = over.client_key;
  if (over.timeout) timeout = over.timeout;
  if (over.fast_poll) fast_poll = over.fast_poll;
}

// Expects 32 pairs of hex digits, which are the 256 bits of SHA-256.
bool fingerprint_form(std::string_view text) {
  size_t pairs = 0;
  for (size_t i = 0; i < text.size(); pairs++) {
    // A colon is skipped only between pairs, and each one is optional. One at the end is refused,
    // because no pair follows it.
    if (pairs > 0 && text[i] == ':') i++;
    if (i + 2 > text.size() || hex_value(text[i]) < 0 || hex_value(text[i + 1]) < 0) return false;
    i += 2;
  }
  return pairs == 32;
}

namespace {

// What a setting's value may be, and how it is kept.
bool setting_value(std::string_view name, const std::string &v, AccountSettings *s, std::string *why) {
  // The file is tried here, while the setting is being read, so a missing or unreadable one is
  // reported with the setting's name and not as a later TLS failure.
  if (name == "ca-path" || name == "client-cert" || name == "client-key") {
    if (v.empty()) return *why = "needs a file", false;
    if (access(v.c_str(), R_OK) != 0) return *why = strerror(errno), false;
    (name == "ca-path" ? s->ca_path : name == "client-cert" ? s->client_cert : s->client_key) = v;
  } else if (name == "tls") {
    if (v == "opportunistic") s->tls_policy = POP3LIB_TLS_OPPORTUNISTIC;
    else if (v == "required") s->tls_policy = POP3LIB_TLS_REQUIRED;
    else if (v == "fallback") s->tls_policy = POP3LIB_TLS_FALLBACK;
    else return *why = "takes opportunistic, required or fallback", false;
  } else if (name == "tls-min") {
    if (v == "1.2") s->tls_min = CSOCK_TLS_1_2;
    else if (v == "1.3") s->tls_min = CSOCK_TLS_1_3;
    else return *why = "takes 1.2 or 1.3", false;
  } else if (name == "tls-fingerprint") {
    if (!fingerprint_form(v))
      return *why = "not a SHA-256 fingerprint (64 hex digits, colons between the pairs allowed)", false;
    s->fingerprint = v;
  } else if (name == "timeout") {
    constexpr long kMax = 86400L * 365;
    char *end = nullptr;
    errno = 0;
    const long n = v.empty() ? -1 : strtol(v.c_str(), &end, 10);
    // The empty test comes first because strtol was not called then and end is still null. errno
    // catches a number too large for long, *end anything after the digits.
    if (v.empty() || errno || *end) return *why = "not a whole number of seconds", false;
    // The upper limit of 31536000 also ensures that the value fits the int it is stored in.
    if (n < 0 || n > kMax) return *why = "out of range (0 to " + std::to_string(kMax) + ")", false;
    s->timeout = int(n);
  } else if (name == "fast-poll") {
    if (v == "yes" || v == "on") s->fast_poll = true;
    else if (v == "no" || v == "off") s->fast_poll = false;
    else return *why = "takes yes or no", false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool apply_setting(std::string_view name, std::string_view value, AccountSettings *s, std::string *error,
                   bool *unknown) {
  // This list and the branches of setting_value have to agree: a name only in the list fails with
  // an empty reason, and a name only in a branch is reported as unknown.
  static constexpr std::string_view kNames[] = {"ca-path", "tls",     "tls-min",   "tls-fingerprint",
                                                "client-cert", "client-key", "timeout", "fast-poll"};
  const bool known = std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  if (unknown) *unknown = !known;
  if (!known) return *error = "unknown setting \"" + std::string(name) + "\"", false;
  std::string why;
  const std::string v(value);
  if (setting_value(name, v, s, &why)) return true;
  *error = std::string(name) + " " + v + ": " + why;
  return false;
}

// Each line is an account URL with an optional password after a blank, or a setting for the
// account above it. Empty lines and lines starting with '#' are skipped but counted. The first
// error ends the parse, and accounts read before it stay in *out.
bool parse_accounts(std::string_view text, std::vector<AccountSpec> *out, std::string *error) {
  // Room for every line and one account more, so that no short password is
  // copied into a new array, leaving the old one unwiped.
  out->reserve(out->size() + size_t(std::count(text.begin(), text.end(), '\n')) + 2);
  size_t lineno = 0;
  const size_t first_account = out->size();
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    lineno++;
    if (line.empty() || line.front() == '#') continue;
    size_t gap = line.find_first_of(" \t");
    const size_t scheme = line.find("://");
    if (scheme == std::string_view::npos || scheme > gap) {
      // a setting of the account above
      const std::string_view name = line.substr(0, gap);
      const std::string_view value = gap == std::string_view::npos ? std::string_view() : trim(line.substr(gap));
      std::string why;
      // Compared with the size at entry, so that a setting on top of this text is not given to an
      // account the vector held before.
      if (first_account == out->size())
        return *error = "line " + std::to_string(lineno) + ": " + std::string(name) +
                        ": a setting belongs below an account's line", false;
      if (name == "auth") {  // the login of the account's URL, as ;AUTH= names it
        const int auth = auth_setting(value);
        if (auth < 0)
          return *error = "line " + std::to_string(lineno) + ": auth " + std::string(value) + ": takes " +
                          kAuthNames, false;
        out->back().auth = auth;
        continue;
      }
      if (name == "password-command" || name == "password-file") {
        AccountSpec &spec = out->back();
        const std::string head = "line " + std::to_string(lineno) + ": " + std::string(name);
        if (value.empty()) return *error = head + ": needs a value", false;
        // An account has one password source: its own line, a command or a file. A second one is
        // an error, so that none is silently ignored.
        if (spec.password_inline)
          return *error = head + ": the account's line gives its password already", false;
        if (!spec.password_command.empty() || !spec.password_file.empty())
          return *error = head + ": the account has a password source already", false;
        (name == "password-command" ? spec.password_command : spec.password_file).assign(value);
        continue;
      }
      if (!apply_setting(name, value, &out->back().settings, &why))
        return *error = "line " + std::to_string(lineno) + ": " + why, false;
      continue;
    }
    AccountSpec spec;
    std::string why;
    spec.line = lineno;
    if (!parse_url(line.substr(0, gap), &spec, &why))
      return *error = "line " + std::to_string(lineno) + ": " + why, false;
    // The password is the whole rest of the line, so it may hold blanks and '#', but blanks at its
    // ends are lost.
    std::string_view password = gap == std::string_view::npos ? std::string_view() : trim(line.substr(gap));
    spec.password_inline = !password.empty();
    if (password.find('\0') != std::string_view::npos)
      return *error = "line " + std::to_string(lineno) + ": the password holds a NUL byte", false;
    spec.password.assign(password);
    // The vector gets a copy, so the local one is wiped before spec goes out of scope.
    out->push_back(spec);
    wipe(&spec.password);
  }
  return true;
}

// Latin-1 bytes equal their code points, so those from 0x80 become two bytes: 0xE9 gives 0xC3
// 0xA9.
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

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms,
// no surrogates, nothing above U+10FFFF) with its code point; 0 when the
// bytes there are not one.
size_t utf8_decode(std::string_view text, size_t i, uint32_t *point) {
  auto at = [&](size_t k) { return (unsigned char)text[i + k]; };
  const unsigned char lead = at(0);
  if (lead < 0x80) return *point = lead, 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads from 0xF5 would pass U+10FFFF, so
  // they get length 0 like stray continuation bytes.
  size_t len = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
  // four.
  uint32_t cp = lead & (0x7f >> len);
  for (size_t k = 1; k < len; k++) {
    if ((at(k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (at(k) & 0x3f);
  }
  // The smallest code point that needs each length. E0 80 AF would decode to 0x2F, which is below
  // 0x800 and therefore an overlong form.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *point = cp;
  return len;
}

// C0, DEL and C1: what a terminal may take for a command.
bool is_control(uint32_t point) { return point < 0x20 || (point >= 0x7f && point <= 0x9f); }

// Does no checking of its own: the caller passes code points that utf8_decode has accepted.
void append_utf8(std::string *out, uint32_t point) {
  if (point < 0x80) {
    out->push_back(char(point));
  } else if (point < 0x800) {
    out->push_back(char(0xc0 | point >> 6));
    out->push_back(char(0x80 | (point & 0x3f)));
  } else if (point < 0x10000) {
    out->push_back(char(0xe0 | point >> 12));
    out->push_back(char(0x80 | (point >> 6 & 0x3f)));
    out->push_back(char(0x80 | (point & 0x3f)));
  } else {
    out->push_back(char(0xf0 | point >> 18));
    out->push_back(char(0x80 | (point >> 12 & 0x3f)));
    out->push_back(char(0x80 | (point >> 6 & 0x3f)));
    out->push_back(char(0x80 | (point & 0x3f)));
  }
}

void append_hex(std::string *out, unsigned char byte) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\x%02x", byte);
  *out += buf;
}

}  // namespace

// Replaces each control character and each byte that is not UTF-8 by '?'. Tabs and line ends are
// included, so the result stays on one line.
std::string printable(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    size_t len = utf8_decode(utf8, i, &point);
    if (len == 0 || is_control(point))
      out.push_back('?');
    else
      out.append(utf8.substr(i, len));
    i += len ? len : 1;
  }
  return out;
}

// Gives one byte for each character: those above U+00FF, control characters and malformed bytes
// become '?'.
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    size_t len = utf8_decode(utf8, i, &point);
    out.push_back(len != 0 && point <= 0xff && !is_control(point) ? char(point) : '?');
    i += len ? len : 1;
  }
  return out;
}

// Unlike printable, this keeps hidden bytes readable as \xNN, and what counts as showable depends
// on the terminal's character set.
std::string debug_safe(std::string_view bytes, Charset terminal) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto byte = (unsigned char)bytes[i];
    uint32_t point = byte;
    size_t len = 1;
    // Only bytes from 0x80 need decoding; for Latin-1 and ASCII terminals each byte is its own
    // code point.
    if (terminal == Charset::utf8 && byte >= 0x80) len = utf8_decode(bytes, i, &point);
    bool shown = len != 0 && !is_control(point) && (terminal != Charset::ascii || point < 0x80);
    if (shown) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Just one byte is written and passed over. A C1 control such as C2 9B thus gives \xc2 and
      // then, as 9B alone is malformed, \x9b.
      append_hex(&out, byte);
      i++;
    }
  }
  return out;
}

// An unknown or missing name falls back to ASCII, where debug_safe shows the fewest bytes as they
// are.
Charset terminal_charset(const char *codeset) {
  if (codeset == nullptr) return Charset::ascii;
  if (strcmp(codeset, "UTF-8") == 0) return Charset::utf8;
  if (strcmp(codeset, "ISO-8859-1") == 0 || strcmp(codeset, "ISO8859-1") == 0) return Charset::latin1;
  return Charset::ascii;
}

// Returns the text with its quotes. The output is valid UTF-8 for any input, since malformed bytes
// are replaced one by one.
std::string json_string(std::string_view utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    size_t len = utf8_decode(utf8, i, &point);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that is no UTF-8
      i++;
      continue;
    }
    switch (point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Covers DEL and C1 too, which JSON would allow unescaped, so that output shown on a
        // terminal cannot control it. These points end at 0x9F, so four digits are enough.
        if (is_control(point)) {
          char buf[16];
          snprintf(buf, sizeof buf, "\\u%04x", unsigned(point));
          out += buf;
        } else {
          append_utf8(&out, point);
        }
    }
    i += len;
  }
  return out + "\"";
}

// A date of 0 stands for a mail without one: empty here, "-" in mail_date_local.
std::string mail_date_utc(uint32_t mail_date) {
  return mail_date == 0 ? "" : format_time(mail_date, true, "%Y-%m-%dT%H:%M:%SZ");
}

std::string mail_date_local(uint32_t mail_date) {
  return mail_date == 0 ? "-" : format_time(mail_date, false, "%Y-%m-%d %H:%M");
}

// Cuts or pads to exactly width code points, not bytes or screen columns. ascii chooses only the
// mark for a cut; the text itself is not converted.
std::string fit(std::string_view utf8, size_t width, bool ascii) {
  std::string out;
  size_t points = 0, i = 0;
  const size_t mark = ascii ? 3 : 1;
  while (i < utf8.size()) {
    size_t len = std::min(utf8_length((unsigned char)utf8[i]), utf8.size() - i);
    // Reached where the mark would just fill the width. With width 5, "abcdefg" stops after "abcd"
    // and gets the one-character ellipsis, while "abcde" has nothing after its 'e' and is kept
    // whole. A width smaller than the mark cuts without one.
    if (width >= mark && points + mark == width && i + len < utf8.size()) {
      // is there more than fits? then an ellipsis shows the cut
      size_t rest = 0;
      // Counts no further than one past the mark, which is enough to know that the rest does not
      // fit.
      for (size_t j = i; j < utf8.size() && rest <= mark; rest++)
        j += std::min(utf8_length((unsigned char)utf8[j]), utf8.size() - j);
      if (rest > mark) {
        out += ascii ? "..." : "\xe2\x80\xa6";
        return out;
      }
    }
    if (points == width) break;
    out.append(utf8.substr(i, len));
    i += len;
    points++;
  }
  out.append(width > points ? width - points : 0, ' ');
  return out;
}

// Each sequence becomes a single '?', measured with the same utf8_length as in fit, so a fitted
// column keeps its width.
std::string to_ascii(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t len = std::min(utf8_length((unsigned char)utf8[i]), utf8.size() - i);
    out.push_back(len == 1 && (unsigned char)utf8[i] < 0x80 ? utf8[i] : '?');
    i += len;
  }
  return out;
}

// Refuses an empty UID and one with control bytes; blanks and bytes from 0x80 are accepted.
bool uid_storable(std::string_view uid) {
  if (uid.empty()) return false;
  for (unsigned char c : uid)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

const char *class_name(FailClass c) {
  // There is no default case, so a compiler that checks enum switches can point out a class added
  // without a name.
  switch (c) {
    case FailClass::none: return "none";
    case FailClass::other: return "other";
    case FailClass::usage: return "usage";
    case FailClass::dns: return "dns";
    case FailClass::connect: return "connect";
    case FailClass::tls: return "tls";
    case FailClass::login: return "login";
    case FailClass::protocol: return "protocol";
    case FailClass::timeout: return "timeout";
    case FailClass::store: return "store";
    case FailClass::local: return "local";
  }
  return "other";
}

namespace {

// The server's words from a library text in server form.
std::string server_words(const std::string &latin1, bool from_server) {
  std::string_view text = latin1;
  constexpr std::string_view prefix = "Server antwortet: ";
  // The library puts its own words before the server's; they are removed only when the text is
  // known to come from the server.
  if (from_server && text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return latin1_to_utf8(text);
}

// Returns null for codes that name no refused command, which sends explain on to its general error
// text.
const char *refused_command(int code) {
  switch (code) {
    case POP3LIB_ERR_LIST: return "LIST";
    case POP3LIB_ERR_UIDL: return "UIDL";
    case POP3LIB_ERR_STAT: return "STAT";
    case POP3LIB_ERR_QUIT: return "QUIT";
    case POP3LIB_ERR_TOP: return "TOP";
    case POP3LIB_ERR_DELE: return "DELE";
    default: return nullptr;
  }
}

std::string cert_hint(int verify, const std::string &detail) {
  // A public CA's certificate fails on a system without its CA bundle.
  if (verify == CSOCK_VERIFY_ISSUER && detail.find("trust store is empty") != std::string::npos)
    return " (install ca-certificates, or use --ca-file)";
  return verify == CSOCK_VERIFY_ISSUER ? " (use --ca-file)"
         : verify == CSOCK_VERIFY_NAME ? " (use a name the certificate has)"
                                       : "";
}

// Separates a verdict on the certificate from other handshake failures, for which a certificate
// hint would mislead.
bool cert_refused(int verify) {
  return verify == CSOCK_VERIFY_NAME || verify == CSOCK_VERIFY_ISSUER || verify == CSOCK_VERIFY_DATE ||
         verify == CSOCK_VERIFY_OTHER || verify == CSOCK_VERIFY_PIN;
}

// Added to reasons where the poll ended before the login sent the secret. It begins with a
// semicolon because it follows the reason's own text.
constexpr const char *kNotSent = "; the password was not sent";

// The order of the tests matters: a connection that was made and then lost comes first, a shortage
// of descriptors is a local fault and not the server's, and only then is the attempt's detail text
// used.
Reason connect_reason(const PollFacts &f) {
  if (f.have_attempt && f.outcome == CSOCK_ATTEMPT_CONNECTED)
    return {FailClass::protocol, "connection lost during the poll"};
  if (f.have_attempt && f.outcome == CSOCK_PROBLEM_SOCKET && (f.sys_error == EMFILE || f.sys_error == ENFILE))
    return {FailClass::local, "no descriptor free here for the connection (ulimit -n): " + f.detail};
  if (!f.have_attempt || f.detail.empty()) return {FailClass::connect, "no connection"};
  if (f.outcome == CSOCK_PROBLEM_CERT) return {FailClass::tls, "TLS: " + f.detail + cert_hint(f.verify, f.detail)};
  // Here the class hangs on the wording of the detail text: without "TLS" in it the failure counts
  // as a connect error.
  if (f.detail.find("TLS") != std::string::npos) return {FailClass::tls, "TLS: " + f.detail};
  return {FailClass::connect, f.detail};
}

// The upgrade after STLS failed. Once the plain connection's attempt shows
// TLS, it knows whether the certificate was refused.
Reason stls_failed_reason(const PollFacts &f) {
  const bool known = f.have_attempt && f.attempt_tls;
  if (known && cert_refused(f.verify))
    return {FailClass::tls, "TLS: certificate refused after STLS: " + f.detail + cert_hint(f.verify, f.detail) + kNotSent};
  return {FailClass::tls, "TLS: the handshake after STLS failed" + (known && !f.detail.empty() ? ": " + f.detail : "") +
                              kNotSent};
}

// A refused PASS, or a SASL login that failed: by the server's word, or
// before anything was sent (the mechanism asked for was not offered, or
// would have sent the secret in clear), or broken off.
Reason pass_reason(const PollFacts &f, const std::string &words) {
  const bool server = f.server_words;
  // No mechanism or plain USER/PASS. An empty auth_used without words from the server means that
  // no login was sent at all.
  if (f.auth_used.empty() || f.auth_used == "USER")
    return server || f.auth_used == "USER"
               ? Reason{FailClass::login, "login refused by server: " + words}
               : Reason{FailClass::login, "login not tried: the server does not offer the mechanism --auth "
                                          "names, or it would send the secret in clear" + std::string(kNotSent)};
  if (server) return {FailClass::login, "login with " + f.auth_used + " refused by server: " + words};
  return {FailClass::login, "login with " + f.auth_used + " broken off: the server's answers do not fit it"};
}

}  // namespace

// Turns the facts of one poll into a class and a sentence in UTF-8. The first three tests settle
// polls that hung, did not start or succeeded; after them the library's error code decides, with
// the connection attempt's facts adding detail.
Reason explain(const PollFacts &f) {
  if (f.stuck) return {FailClass::other, "no answer from the library"};
  if (f.start_result != 0 && f.error_code == 0)
    return {FailClass::other, "poll not started (" + std::to_string(f.start_result) + ")"};
  if (!f.failed) return {};
  std::string words = server_words(f.error_text, f.server_words);
  switch (f.error_code) {
    case POP3LIB_ERR_DNS:
      return {FailClass::dns, f.have_attempt && !f.detail.empty() ? f.detail : "host not found"};
    case POP3LIB_ERR_TIMEOUT: {
      // A timeout of 0 leaves the limit out of the message; 30 gives " within 30 s".
      std::string within = f.timeout > 0 ? " within " + std::to_string(f.timeout) + " s" : "";
      // The step that hung decides, in the words the layer uses when its
      // own limit ends that step first.
      if (f.have_attempt && f.outcome == CSOCK_ATTEMPT_UNDER_WAY && !f.stage.empty()) {
        switch (f.stage_code) {
          case CSOCK_STAGE_DNS: return {FailClass::dns, f.stage};
          case CSOCK_STAGE_TLS: return {FailClass::tls, "TLS: " + f.stage + within};
          case CSOCK_STAGE_CONNECT:
            // Running out of descriptors while connecting is a fault of this machine, so it is not
            // blamed on the server.
            if (f.sys_error == EMFILE || f.sys_error == ENFILE) return {FailClass::local, f.stage + within};
            return {FailClass::connect, f.stage + within};
          default: break;
        }
      }
      // An attempt was still under way but its stage is not known, so the text says only that
      // there was no connection.
      if (f.have_attempt && f.outcome == CSOCK_ATTEMPT_UNDER_WAY)
        return {FailClass::timeout, "no connection" + within};
      // The limit is the poll's: a server may have been sending all along.
      if (f.limit_ran_out) return {FailClass::timeout, "the poll did not finish" + within};
      return {FailClass::timeout, "server gave no answer" + within};
    }
    case POP3LIB_ERR_CONNECT: return connect_reason(f);
    case POP3LIB_ERR_GREETING: return {FailClass::protocol, "server refused the greeting: " + words};
    case POP3LIB_ERR_USER: return {FailClass::login, "user name refused by server: " + words};
    case POP3LIB_ERR_PASS: return pass_reason(f, words);
    case POP3LIB_ERR_SERVER_PROOF:
      return {FailClass::login, "login with " + f.auth_used +
                                    ": the server's signature is wrong, so it does not know the password "
                                    "and is not the server it claims to be"};
    case POP3LIB_ERR_SCRAM_ITERATIONS:
      return {FailClass::login, "login with " + f.auth_used + " given up: the server asks for more than " +
                                    std::to_string(POP3LIB_SCRAM_MAX_ITERATIONS) +
                                    " iterations of the key derivation (servers ask for about 4096; a count "
                                    "this high only ties up the client)" + kNotSent};
    case POP3LIB_ERR_NO_TLS:
      // Two causes share this code: an account that used TLS before and now finds STLS gone, or a
      // policy that requires TLS. They need different advice.
      if (f.upgrade_only)
        return {FailClass::tls, "TLS: STLS went missing: " +
                                    (f.server_words ? "the server refused it (" + words + ")"
                                                    : std::string("this plain connection does not offer it")) +
                                    ", though earlier polls of this account logged in over TLS, so --tls "
                                    "opportunistic allows no login without it (--forget-tls clears this)" +
                                    kNotSent};
      if (f.server_words)
        return {FailClass::tls, "TLS: server refused STLS: " + words + kNotSent};
      return {FailClass::tls, "TLS: the server offers no STLS on this plain connection, and --tls "
                              "required allows no login without TLS" + std::string(kNotSent)};
    case POP3LIB_ERR_STLS_FAILED: return stls_failed_reason(f);
    case POP3LIB_ERR_SSL_FAILED:
      return {FailClass::tls, "TLS: the handshake on port 995 failed" + (f.detail_995.empty() ? "" : ": " + f.detail_995) +
                                  ", and port 110 offers no STLS" + kNotSent};
    case POP3LIB_ERR_UIDL_NUMBER: return {FailClass::protocol, "server named a UID for a mail it did not list"};
    case POP3LIB_ERR_NOMEM: return {FailClass::other, "out of memory"};
    case 0: return {FailClass::protocol, "connection lost during the poll"};
    default: break;
  }
  // What remains is a refused command with the server's words, or else the bare code with the
  // library's full text.
  if (const char *command = refused_command(f.error_code))
    return {FailClass::protocol, std::string("server refused ") + command + ": " + words};
  return {FailClass::protocol, "error " + std::to_string(f.error_code) + ": " + latin1_to_utf8(f.error_text)};
}

}  // namespace pop3poll
