#include "output.h"

#include <clocale>
#include <cstring>
#include <langinfo.h>

#include "cli.h"
#include "maillib.h"
#include "tyvcsock.h"

namespace pop3poll {
namespace {

bool g_latin1_terminal = false;

constexpr const char *kSslStateNames[] = {"fixed", "try_ssl", "try_plain", "ssl_ok", "plain_ok"};

const char *ssl_state_name(int32_t state) {
  return state >= 0 && state <= 4 ? kSslStateNames[state] : "unknown";
}

// The library's texts are ISO-8859-1.
std::string term(const char *latin1) {
  std::string_view in = latin1 ? latin1 : "";
  return printable(g_latin1_terminal ? std::string(in) : latin1_to_utf8(in));
}

std::string utf8(const char *latin1) { return latin1_to_utf8(latin1 ? latin1 : ""); }

std::string body_text(const pop3lib_email *m) {
  if (!m->body) return "";
  // The mail library may rewrite the text in place; the NUL it leaves counts.
  size_t limit = m->body_len < POP3LIB_BODY_SIZE ? m->body_len : POP3LIB_BODY_SIZE;
  return latin1_to_utf8(std::string_view(m->body, strnlen(m->body, limit)));
}

bool over_tls(const pop3lib_konto *k) {
  if (k->ssl_state == POP3LIB_SSL_SSL_OK) return true;
  return k->ssl_state == POP3LIB_SSL_FIXED && k->connect_port != 110 && csock_ssl_available();
}

uint32_t mail_date(const pop3lib_email *m) { return m->header ? MAILHDR_DATE(m->header) : 0; }

// The newest number_new mails of the date-sorted list are the new ones.
bool is_new(const pop3lib_konto *k, const pop3lib_email *m, uint32_t index) {
  return m->mark == UIDS_MARK_NONE && k->number_new > 0 && index + k->number_new >= k->number;
}

const char *mark_word(const pop3lib_konto *k, const pop3lib_email *m, uint32_t index) {
  if (m->mark == UIDS_MARK_READ) return "read";
  if (m->mark == UIDS_MARK_INVISIBLE) return "hidden";
  return is_new(k, m, index) ? "new" : "";
}

std::string sender(const pop3lib_email *m, bool for_json) {
  if (!m->header) return "";
  const char *name = mailhdr_from_name(m->header), *addr = mailhdr_from_address(m->header);
  const char *shown = *name ? name : addr;
  return for_json ? utf8(shown) : term(shown);
}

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

std::string status_line(const Account &a) {
  const pop3lib_konto *k = a.konto;
  std::string line = term(k->user) + "@" + term(k->server) + ": port " + std::to_string(k->connect_port) +
                     (over_tls(k) ? " TLS" : " plain") + ", " + std::to_string(k->number) + " mails, " +
                     std::to_string(k->number_new) + " new, " + std::to_string(k->number_read) + " read";
  for (int e : a.events)
    if (e == POP3LIB_EVENT_SSL_FALLBACK) line += ", fell back to plain POP3";
  if (a.stuck) return line + "; no answer from the library";
  if (a.start_result != 0 && k->error_code == 0)
    return line + "; poll not started (" + std::to_string(a.start_result) + ")";
  if (k->error_code != 0) line += "; error " + std::to_string(k->error_code) + ": " + term(k->error_text);
  return line;
}

std::string mail_line(const pop3lib_konto *k, const pop3lib_email *m, uint32_t index) {
  std::string subject = m->header ? term(mailhdr_subject(m->header)) : "";
  return "  " + fit(mark_word(k, m, index), 6) + " " + fit(mail_date_local(mail_date(m)), 16) + "  " +
         fit(sender(m, false), 24) + "  " + fit(subject, 40) + "  " + fit(size_text(m->size), 9) + " " +
         term(m->uid);
}

void print_body(FILE *out, const pop3lib_email *m) {
  std::string text = body_text(m);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fprintf(out, "           | %s\n", printable(line).c_str());
    start = end + 1;
  }
  if (m->body_truncated) fputs("           | [preview cut]\n", out);
}

void print_account(FILE *out, const Account &a, bool body) {
  fprintf(out, "%s\n", status_line(a).c_str());
  uint32_t index = 0;
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next, index++) {
    fprintf(out, "%s\n", mail_line(a.konto, m, index).c_str());
    if (body) print_body(out, m);
  }
}

std::string json_mail(const pop3lib_konto *k, const pop3lib_email *m, uint32_t index, bool body) {
  uint32_t date = mail_date(m);
  std::string s = "{\"uid\":" + json_string(utf8(m->uid)) + ",\"number\":" + std::to_string(m->number) +
                  ",\"size\":" + std::to_string(m->size) + ",\"date\":" + std::to_string(date) +
                  ",\"date_utc\":" + (date ? json_string(mail_date_utc(date)) : "null");
  s += ",\"from\":" + json_string(sender(m, true));
  s += ",\"from_address\":" + json_string(m->header ? utf8(mailhdr_from_address(m->header)) : "");
  s += ",\"subject\":" + json_string(m->header ? utf8(mailhdr_subject(m->header)) : "");
  s += ",\"mark\":" + std::to_string(m->mark) + ",\"new\":" + (is_new(k, m, index) ? "true" : "false");
  if (body)
    s += ",\"body\":" + json_string(body_text(m)) + ",\"body_truncated\":" + (m->body_truncated ? "true" : "false");
  return s + "}";
}

std::string json_numbers(const pop3lib_konto *k) {
  return ",\"port\":" + std::to_string(k->port) + ",\"connect_port\":" + std::to_string(k->connect_port) +
         ",\"ssl_state\":" + std::to_string(k->ssl_state) + ",\"ssl_state_name\":\"" +
         ssl_state_name(k->ssl_state) + "\",\"tls\":" + (over_tls(k) ? "true" : "false") +
         ",\"poll_state\":" + std::to_string(k->poll_state) + ",\"error_code\":" + std::to_string(k->error_code) +
         ",\"error_text\":" + json_string(utf8(k->error_text)) + ",\"number\":" + std::to_string(k->number) +
         ",\"number_new\":" + std::to_string(k->number_new) +
         ",\"number_new_last\":" + std::to_string(k->number_new_last) +
         ",\"number_read\":" + std::to_string(k->number_read) + ",\"change_code\":" + std::to_string(k->change_code);
}

std::string json_account(const Account &a, bool body) {
  const pop3lib_konto *k = a.konto;
  std::string s = "{\"server\":" + json_string(utf8(k->server)) + ",\"user\":" + json_string(utf8(k->user));
  s += json_numbers(k) + ",\"ok\":" + (account_succeeded(a) ? "true" : "false");
  if (a.stuck) s += ",\"poller_error\":\"no answer from the library\"";
  if (a.start_result != 0) s += ",\"start_result\":" + std::to_string(a.start_result);
  s += ",\"events\":[";
  for (size_t i = 0; i < a.events.size(); i++) s += (i ? "," : "") + std::to_string(a.events[i]);
  s += "],\"mails\":[";
  uint32_t index = 0;
  for (const pop3lib_email *m = k->emails; m; m = m->next, index++)
    s += (index ? "," : "") + json_mail(k, m, index, body);
  return s + "]}";
}

}  // namespace

bool account_succeeded(const Account &a) {
  uint32_t state = a.konto->poll_state;
  return !a.stuck && a.start_result == 0 && (state & POP3LIB_POLL_DONE) && !(state & POP3LIB_POLL_FAILED);
}

Snapshot snapshot(const Account &a) {
  Snapshot s;
  s.status = status_line(a);
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next) s.mails.emplace_back(m->uid ? m->uid : "", m->mark);
  return s;
}

void text_setup() {
  setlocale(LC_CTYPE, "");
  const char *codeset = nl_langinfo(CODESET);
  g_latin1_terminal = codeset && (strcmp(codeset, "ISO-8859-1") == 0 || strcmp(codeset, "ISO8859-1") == 0);
}

void print_accounts(FILE *out, const std::vector<Account> &accounts, bool body) {
  for (const Account &a : accounts) print_account(out, a, body);
}

void print_changes(FILE *out, const Snapshot &before, const Snapshot &now, const Account &a) {
  if (before.status != now.status) fprintf(out, "%s\n", now.status.c_str());
  auto find = [](const Snapshot &s, const std::string &uid) -> const std::pair<std::string, int> * {
    for (const auto &p : s.mails)
      if (p.first == uid) return &p;
    return nullptr;
  };
  uint32_t index = 0;
  for (const pop3lib_email *m = a.konto->emails; m; m = m->next, index++) {
    const auto *old = find(before, m->uid ? m->uid : "");
    if (!old || old->second != m->mark)
      fprintf(out, "%c%s\n", old ? '*' : '+', mail_line(a.konto, m, index).c_str() + 1);
  }
  for (const auto &p : before.mails)
    if (!find(now, p.first)) fprintf(out, "- %s gone\n", printable(latin1_to_utf8(p.first)).c_str());
}

void print_json(FILE *out, const std::vector<Account> &accounts, bool body) {
  std::string s = "{\"accounts\":[";
  for (size_t i = 0; i < accounts.size(); i++) s += (i ? "," : "") + json_account(accounts[i], body);
  fprintf(out, "%s]}\n", s.c_str());
}

}  // namespace pop3poll
