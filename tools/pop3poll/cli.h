// Command-line pieces of the poller that need no network: account URLs,
// password and account files, text conversion and JSON escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pop3poll {

struct AccountSpec {
  std::string user;
  std::string host;
  uint16_t port = 110;
  std::string password;
};

// pop3://USER@HOST[:PORT], USER percent-encoded where needed, HOST an IPv6
// address in brackets. false with a reason in *error.
bool parse_url(std::string_view url, AccountSpec *out, std::string *error);

// %XX to bytes; false on a broken escape.
bool percent_decode(std::string_view in, std::string *out);

// Secrets must not be readable by group or others (as ssh insists for keys).
// Returns the file's text; false with a reason.
bool read_secret_file(const std::string &path, std::string *text, std::string *error);

// First line of a password file, without its line end.
std::string first_line(std::string_view text);

// One "pop3://USER@HOST[:PORT] PASSWORD" per line; '#' comments and blank
// lines are skipped. false with "line N: reason".
bool parse_accounts(std::string_view text, std::vector<AccountSpec> *out, std::string *error);

// ISO-8859-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view in);

// For a terminal: control characters become '?' so a mail cannot steer it.
std::string printable(std::string_view utf8);

// JSON string literal with quotes; control characters as \u00XX.
std::string json_string(std::string_view utf8);

// Mail date (seconds since 2006-01-01 UTC) to ISO 8601 UTC, "" for 0.
std::string mail_date_utc(uint32_t mail_date);
// Mail date to local "YYYY-MM-DD HH:MM", "-" for 0.
std::string mail_date_local(uint32_t mail_date);

// Pads or cuts UTF-8 text to width code points.
std::string fit(std::string_view utf8, size_t width);

}  // namespace pop3poll
