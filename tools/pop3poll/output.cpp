/*
 * Turns the library's account and mail records, with the poller's own verdict beside them, into
 * terminal lines, change reports between two polls, a one-line summary or JSON. text_setup comes
 * first, because the charset and width it stores are what the terminal lines are cut and converted
 * by. On that path ISO-8859-1 text becomes UTF-8, loses its control characters, is fitted to the
 * width and reaches the terminal's charset only in print_line. JSON reads neither setting: it
 * stays UTF-8 and leaves control characters to json_string. A Snapshot holds its own copies of
 * status, UIDs and marks, so print_changes can compare it with the list after a later poll.
 */
#include "output.h"

#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "cli.h"
#include "maillib.h"
#include "tyvcsock.h"

namespace pop3poll {
namespace {

// Text is kept as UTF-8, made safe where it came from the server, and put
// into the terminal's charset only when printed.
Charset g_terminal = Charset::utf8;
size_t g_columns = 0;  // 0: no limit (not a terminal)

// Indexed by the record's ssl_state, so the order has to follow the library's numbering. The names
// go into JSON unescaped and must stay free of quotes and backslashes.
constexpr const char *kSslStateNames[] = {"fixed", "try_ssl", "try_plain", "ssl_ok", "plain_ok"};

const char *ssl_state_name(int32_t state) {
  // The 4 is the table's last index and has to move with its length.
  return state >= 0 && state <= 4 ? kSslStateNames[state] : "unknown";
}

// UTF-8 text from outside (server, user, socket layer) as the terminal may show it.
std::string shown_utf8(std::string_view utf8) { return printable(utf8); }

// The library's texts are ISO-8859-1.
std::string term(const char *latin1) { return printable(latin1_to_utf8(latin1 ? latin1 : "")); }

// ISO-8859-1 has no ellipsis character either, so both narrower charsets get the three dots;
// to_latin1 would otherwise print the ellipsis as '?'.
std::string cut(std::string_view utf8, size_t width) { return fit(utf8, width, g_terminal != Charset::utf8); }

std::string for_terminal(const std::string &utf8) {
  switch (g_terminal) {
    case Charset::utf8: return utf8;
    case Charset::latin1: return to_latin1(utf8);
    case Charset::ascii: return to_ascii(utf8);
  }
  return to_ascii(utf8);
}

// Conversion comes last because cutting and folding count UTF-8 code points.
void print_line(FILE *out, const std::string &utf8) { fprintf(out, "%s\n", for_terminal(utf8).c_str()); }

// Unlike term, this keeps control characters, for json_string to escape.
std::string utf8(const char *latin1) { return latin1_to_utf8(latin1 ? latin1 : ""); }

std::string body_text(const pop3lib_email *m) {
  if (!m->body) return "";
  // The mail library may rewrite the text in place; the NUL it leaves counts.
  size_t limit = m->body_len < POP3LIB_BODY_SIZE ? m->body_len : POP3LIB_BODY_SIZE;
  // strnlen stops at the first NUL or at the limit, so a body that fills its buffer without a NUL
  // is not read past its end.
  return latin1_to_utf8(std::string_view(m->body, strnlen(m->body, limit)));
}

// Stands in when the socket layer knew no attempt. A fixed state on port 995 counts as TLS if the
// socket layer has it, on port 110 as plain; the states still being tried count as plain.
bool guessed_tls(const pop3lib_konto *k) {
  if (k->ssl_state == POP3LIB_SSL_SSL_OK) return true;
  return k->ssl_state == POP3LIB_SSL_FIXED && k->connect_port != 110 && csock_ssl_available();
}

// What the last connection attempt used, as the socket layer saw it.
bool over_tls(const Account &a) { return a.have_attempt ? a.attempt_tls : guessed_tls(a.konto); }

// 0 stands for no date: the text line then shows "-" and JSON a null date_utc.
uint32_t mail_date(const pop3lib_email *m) { return m->header ? MAILHDR_DATE(m->header) : 0; }

// The mails the library counted new, in this poll or an earlier one of this
// process, as number_new gathers them; a mark taken since ends it.
bool is_new(const Account &a, const pop3lib_email *m) {
  if (m->mark != UIDS_MARK_NONE) return false;
  // The null test has to precede count, which builds a std::string from the pointer.
  return pop3lib_email_is_new(a.konto, m) != 0 || (m->uid != nullptr && a.new_uids.count(m->uid) != 0);
}

// Marks win over new. The words have to fit the six columns mail_line gives them, which "hidden"
// fills exactly.
const char *mark_word(const Account &a, const pop3lib_email *m) {
  if (m->mark == UIDS_MARK_READ) return "read";
  if (m->mark == UIDS_MARK_INVISIBLE) return "hidden";
  return is_new(a, m) ? "new" : "";
}

std::string sender(const pop3lib_email *m, bool for_json) {
  if (!m->header) return "";
  const char *name = mailhdr_from_name(m->header), *addr = mailhdr_from_address(m->header);
  // A sender without a display name is shown by address.
  const char *shown = *name ? name : addr;
  return for_json ? utf8(shown) : term(shown);
}

// Decimal units: 999 gives "999 B", 1500 "1.5 kB". Sizes from 0 up fit mail_line's nine columns:
// 999999 rounds to "1000.0 kB" and the largest int32_t gives "2147.5 MB", both exactly nine.
std::string size_text(int32_t size) {
  char buf[32];
  if (size < 1000)
    snprintf(buf, sizeof buf, "%d B", size);
  else if (size < 1000 * 1000)
    snprintf(buf, sizeof buf, "%.1f kB", size / 1000.0);
  else
    snprintf(buf, sizeof buf, "%.1f MB", size / 1e6);
  return buf;
}

// " of N" when the server holds more mails than the listing shows: the
// window, or hidden mails.
std::string of_maildrop(const pop3lib_konto *k) {
  // A negative count, which JSON shows as null, is not above the listed number and so adds
  // nothing.
  const long all = pop3lib_maildrop_count(k);
  return all > long(k->number) ? " of " + std::to_string(all) : "";
}

// The line takes one of three forms: connected but failed (no counts), connected with counts, or
// no connection. One listed mail reads "1 mail" when it is all there is, but "1 of 5 mails" when
// the server holds five. print_changes compares this text between polls, so anything added here
// that varies by itself would print a line after each poll.
std::string status_line(const Account &a) {
  const pop3lib_konto *k = a.konto;
  std::string who = shown_utf8(a.user) + "@" + shown_utf8(a.host) + ": ";
  std::string port = std::to_string(k->connect_port);
  std::string line;
  // Port 110 is always plain at first: TLS there came by STLS.
  const bool stls = over_tls(a) && k->connect_port == 110;
  const char *security = stls ? "STLS" : over_tls(a) ? "TLS" : "plain";
  const int32_t mails = k->number;
  const char *auth = pop3lib_auth_used(k);
  const std::string login = auth != nullptr ? std::string("login ") + auth + ", " : "";
  // A failed poll measured no counts: its reason stands in their place.
  if (a.connected && a.reason.cls != FailClass::none)
    line = who + "port " + port + " " + security + (auth != nullptr ? std::string(", login ") + auth : "");
  else if (a.connected)
    line = who + "port " + port + " " + security + ", " + login + std::to_string(mails) + of_maildrop(k) +
           (mails == 1 && of_maildrop(k).empty() ? " mail, " : " mails, ") +
           std::to_string(k->number_new) + " new, " + std::to_string(k->number_read) + " read";
  else
    line = who + "no connection (port " + port + ", " + security + ")";
  // With STLS in use the fallback still ended in TLS, on port 110, so only a plain connection is
  // reported as fallen back.
  for (int e : a.events)
    if (e == POP3LIB_EVENT_SSL_FALLBACK) line += stls ? ", after TLS on port 995 failed" : ", fell back to plain POP3";
  if (a.reason.cls == FailClass::none) return line;
  line += "; " + shown_utf8(a.reason.text);
  if (k->error_code != 0) line += " (error " + std::to_string(k->error_code) + ": " + term(k->error_text) + ")";
  return line;
}

// Sender and subject give way when the terminal is narrow.
struct Widths {
  size_t sender = 24, subject = 40;
};

Widths widths_for(size_t uid_len) {
  Widths w;
  // The columns of mail_line apart from sender, subject and UID: indent, mark, date, size and the
  // blanks between, 41 in all. A change to that layout has to be made here too.
  constexpr size_t kFixed = 2 + 6 + 1 + 16 + 2 + 2 + 2 + 9 + 1;
  if (g_columns == 0 || kFixed + w.sender + w.subject + uid_len <= g_columns) return w;
  // The comparison keeps the unsigned subtraction from wrapping when the UID alone fills the line.
  // With 80 columns and a UID of 20, room is 80 - 41 - 20 = 19: the sender gets 19 * 3 / 8 = 7 and
  // the subject the other 12.
  size_t room = g_columns > kFixed + uid_len ? g_columns - kFixed - uid_len : 0;
  w.sender = std::max<size_t>(6, room * 3 / 8);
  w.subject = std::max<size_t>(6, room > w.sender ? room - w.sender : 0);
  return w;
}

std::string mail_line(const Account &a, const pop3lib_email *m) {
  std::string subject = m->header ? term(mailhdr_subject(m->header)) : "";
  std::string uid = term(m->uid);
  Widths w = widths_for(uid.size());
  std::string line = "  " + cut(mark_word(a, m), 6) + " " + cut(mail_date_local(mail_date(m)), 16) + "  " +
                     cut(sender(m, false), w.sender) + "  " + cut(subject, w.subject) + "  " +
                     cut(size_text(m->size), 9) + " " + uid;
  // The minimum of six columns each for sender and subject can still overrun a narrow terminal, so
  // the whole line is cut once more.
  return g_columns ? cut(line, g_columns) : line;
}

// Long lines fold at blanks, so that nothing of a reason is lost.
std::string folded(const std::string &line) {
  // This also covers width 0, where nothing is to be folded.
  if (g_columns < 20) return line;
  constexpr const char *kIndent = "    ";
  std::string out, rest = line;
  // Later lines have four columns less because of the indent. The byte count is only a quick test:
  // text that is longer in bytes but fits in code points leaves by the break below.
  for (size_t room = g_columns; rest.size() > room; room = g_columns - 4) {
    // count code points, not bytes
    size_t points = 0, cut_at = std::string::npos, i = 0;
    // Continuation bytes are passed even once room is used up, so i ends at the start of a
    // character and a cut there never splits one.
    for (; i < rest.size() && (points < room || ((unsigned char)rest[i] & 0xc0) == 0x80); i++) {
      if (((unsigned char)rest[i] & 0xc0) != 0x80) points++;
      if (rest[i] == ' ') cut_at = i;
    }
    if (i >= rest.size()) break;
    // Without a blank, or with one so early that it would leave a stub, the line is cut hard at
    // the full width. Either way at least eight bytes go, so the loop always advances.
    if (cut_at == std::string::npos || cut_at < 8) cut_at = i;
    out += rest.substr(0, cut_at) + "\n" + kIndent;
    // The blank at the fold is dropped, since the line break takes its place.
    rest = rest.substr(cut_at + (rest[cut_at] == ' ' ? 1 : 0));
  }
  return out + rest;
}

void print_body(FILE *out, const pop3lib_email *m) {
  std::string text = body_text(m);
  size_t start = 0;
  // A line end that closes the text yields no empty line after it, while blank lines inside are
  // kept.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The CR has to go before shown_utf8, which would turn it into '?'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string shown = "           | " + shown_utf8(line);
    print_line(out, g_columns ? cut(shown, g_columns) : shown);
    start = end + 1;
  }
  if (m->body_truncated) fputs("           | [preview cut]\n", out);
}

void print_account(FILE *out, const Account &a, bool body) {
  print_line(out, folded(status_line(a)));
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next) {
    print_line(out, mail_line(a, m));
    if (body) print_body(out, m);
  }
}

std::string json_mail(const Account &a, const pop3lib_email *m, bool body) {
  uint32_t date = mail_date(m);
  std::string s = "{\"uid\":" + json_string(utf8(m->uid)) + ",\"number\":" + std::to_string(m->number) +
                  ",\"size\":" + std::to_string(m->size) + ",\"date\":" + std::to_string(date) +
                  ",\"date_utc\":" + (date ? json_string(mail_date_utc(date)) : "null");
  s += ",\"from\":" + json_string(sender(m, true));
  s += ",\"from_address\":" + json_string(m->header ? utf8(mailhdr_from_address(m->header)) : "");
  s += ",\"subject\":" + json_string(m->header ? utf8(mailhdr_subject(m->header)) : "");
  s += ",\"mark\":" + std::to_string(m->mark) + ",\"new\":" + (is_new(a, m) ? "true" : "false");
  if (body)
    s += ",\"body\":" + json_string(body_text(m)) + ",\"body_truncated\":" + (m->body_truncated ? "true" : "false");
  return s + "}";
}

// Starts with a comma, so it can only follow a member already written.
std::string json_numbers(const Account &a) {
  const pop3lib_konto *k = a.konto;
  return ",\"port\":" + std::to_string(k->port) + ",\"connect_port\":" + std::to_string(k->connect_port) +
         ",\"ssl_state\":" + std::to_string(k->ssl_state) + ",\"ssl_state_name\":\"" +
         ssl_state_name(k->ssl_state) + "\",\"tls\":" + (over_tls(a) ? "true" : "false") +
         ",\"tls_resumed\":" + (pop3lib_tls_resumed(k) == 1 ? "true" : "false") +
         ",\"connected\":" + (a.connected ? "true" : "false") +
         ",\"auth\":" + (pop3lib_auth_used(k) != nullptr ? json_string(pop3lib_auth_used(k)) : "null") +
         ",\"poll_state\":" + std::to_string(k->poll_state) + ",\"error_code\":" + std::to_string(k->error_code) +
         ",\"error_text\":" + json_string(utf8(k->error_text)) + ",\"number\":" + std::to_string(k->number) +
         ",\"number_new\":" + std::to_string(k->number_new) +
         ",\"number_new_last\":" + std::to_string(k->number_new_last) +
         ",\"number_read\":" + std::to_string(k->number_read) + ",\"change_code\":" + std::to_string(k->change_code) +
         ",\"maildrop\":" + (pop3lib_maildrop_count(k) >= 0 ? std::to_string(pop3lib_maildrop_count(k)) : "null") +
         ",\"window\":" + std::to_string(k->max_mails);
}

std::string json_account(const Account &a, bool body) {
  const pop3lib_konto *k = a.konto;
  std::string s = "{\"server\":" + json_string(a.host) + ",\"user\":" + json_string(a.user);
  s += json_numbers(a) + ",\"ok\":" + (account_succeeded(a) ? "true" : "false");
  if (a.reason.cls == FailClass::none)
    s += ",\"reason\":null";
  else
    s += ",\"reason\":{\"class\":\"" + std::string(class_name(a.reason.cls)) +
         "\",\"exit_status\":" + std::to_string(int(a.reason.cls)) + ",\"text\":" + json_string(a.reason.text) + "}";
  // This member and start_result appear only when there is something to tell, so readers of the
  // JSON have to treat both as optional.
  if (a.stuck) s += ",\"poller_error\":\"no answer from the library\"";
  if (a.start_result != 0) s += ",\"start_result\":" + std::to_string(a.start_result);
  s += ",\"events\":[";
  for (size_t i = 0; i < a.events.size(); i++) s += (i ? "," : "") + std::to_string(a.events[i]);
  s += "],\"mails\":[";
  uint32_t index = 0;
  for (const pop3lib_email *m = k->emails; m; m = m->next, index++)
    s += (index ? "," : "") + json_mail(a, m, body);
  return s + "]}";
}

}  // namespace

// Both poll_state bits count: a poll can be done and still have failed. konto is read first, so it
// must be set even for an account that is stuck or never started.
bool account_succeeded(const Account &a) {
  uint32_t state = a.konto->poll_state;
  return !a.stuck && a.start_result == 0 && (state & POP3LIB_POLL_DONE) && !(state & POP3LIB_POLL_FAILED);
}

Snapshot snapshot(const Account &a) {
  Snapshot s;
  s.status = status_line(a);
  // A mail without a UID is kept under "", the same key print_changes looks it up by.
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next) s.mails.emplace_back(m->uid ? m->uid : "", m->mark);
  return s;
}

void text_setup(bool terminal) {
  // Without this call nl_langinfo would report the charset of the "C" locale. Only LC_CTYPE is
  // taken from the environment, which leaves the decimal point in size_text alone.
  setlocale(LC_CTYPE, "");
  const char *codeset = nl_langinfo(CODESET);
  g_terminal = terminal_charset(codeset);
  g_columns = 0;
  // The charset is set even when the output is no terminal; only the width stays unlimited.
  if (!terminal) return;
  const char *columns = getenv("COLUMNS");
  char *end = nullptr;
  long n = columns ? strtol(columns, &end, 10) : 0;
  // COLUMNS counts only if all of it is a number from 1 to 9999; an empty value or "80x" falls
  // through to the terminal's own width.
  if (columns && end != columns && *end == '\0' && n > 0 && n < 10000) {
    g_columns = size_t(n);
    return;
  }
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) g_columns = ws.ws_col;
}

Charset text_charset() { return g_terminal; }

// Marks are not looked at here, since is_new lets a mark override a remembered UID. Mails without
// a UID cannot be remembered.
void gather_new(Account &a) {
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next)
    if (m->uid != nullptr && pop3lib_email_is_new(a.konto, m) != 0) a.new_uids.insert(m->uid);
}

void print_accounts(FILE *out, const std::vector<Account> &accounts, bool body) {
  for (const Account &a : accounts) print_account(out, a, body);
}

// now has to be the snapshot of a as it stands: added and changed mails are read from a's list,
// vanished ones are those missing from now.
void print_changes(FILE *out, const Snapshot &before, const Snapshot &now, const Account &a) {
  bool listed_anew = false;
  // If one new mail goes and another comes, the counts and thus the status stay equal; this search
  // still gets the status printed.
  for (const pop3lib_email *m = a.konto->emails; m && !listed_anew; m = m->next) {
    bool seen = false;
    for (const auto &p : before.mails) seen |= p.first == (m->uid ? m->uid : "");
    listed_anew = !seen;
  }
  // With a + line, the count of new mails stands beside it.
  if (before.status != now.status || listed_anew) print_line(out, folded(now.status));
  // Returns the first match, as a pointer into the snapshot, so mails without a UID are all
  // compared with the first such entry.
  auto find = [](const Snapshot &s, const std::string &uid) -> const std::pair<std::string, int> * {
    for (const auto &p : s.mails)
      if (p.first == uid) return &p;
    return nullptr;
  };
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next) {
    const auto *old = find(before, m->uid ? m->uid : "");
    // The sign replaces the first of mail_line's two leading blanks, which keeps the columns
    // aligned and the width unchanged.
    if (!old || old->second != m->mark) print_line(out, (old ? "*" : "+") + mail_line(a, m).substr(1));
  }
  for (const auto &p : before.mails)
    if (!find(now, p.first)) print_line(out, "- " + term(p.first.c_str()) + " gone");
}

// Failed accounts add nothing to the sums but count among the accounts: one with 2 new of 5 mails
// and one failed give "2 new, 5 mails, 2 accounts, 1 failed", then the first failure's class in
// brackets.
std::string summary_line(const std::vector<Account> &accounts) {
  uint64_t fresh = 0, mails = 0;
  size_t failed = 0;
  const Account *first_failed = nullptr;
  for (const Account &a : accounts) {
    if (!account_succeeded(a)) {
      failed++;
      if (!first_failed) first_failed = &a;
      continue;
    }
    fresh += a.konto->number_new;
    mails += a.konto->number;
  }
  std::string line = std::to_string(fresh) + " new, " + std::to_string(mails) + (mails == 1 ? " mail, " : " mails, ") +
                     std::to_string(accounts.size()) + (accounts.size() == 1 ? " account" : " accounts");
  if (first_failed)
    line += ", " + std::to_string(failed) + " failed (" + class_name(first_failed->reason.cls) + ")";
  return line;
}

void print_summary(FILE *out, const std::vector<Account> &accounts) { print_line(out, summary_line(accounts)); }

void print_json(FILE *out, const std::vector<Account> &accounts, bool body) {
  std::string s = "{\"accounts\":[";
  for (size_t i = 0; i < accounts.size(); i++) s += (i ? "," : "") + json_account(accounts[i], body);
  // Written as one line without print_line, whose charset conversion would put '?' into the
  // strings on a terminal that is not UTF-8.
  fprintf(out, "%s]}\n", s.c_str());
}

}  // namespace pop3poll
