// Command-line pieces of the poller that need no network: account URLs,
// password and account files, text conversion and JSON escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tyvcsock.h"

namespace pop3poll {

// Settings of one account: from the accounts file's lines below its URL,
// else the command line's options of the same names. Unset: not given.
struct AccountSettings {
  std::optional<std::string> ca_path;  // a CA file or a hashed folder
  std::optional<int> tls_policy;       // POP3LIB_TLS_*
  std::optional<int> tls_min;          // CSOCK_TLS_1_2 or CSOCK_TLS_1_3
  std::optional<std::string> fingerprint;
  std::optional<std::string> client_cert, client_key;
  std::optional<int> timeout;          // seconds, 0 none
  std::optional<bool> fast_poll;
  // Each setting given here replaces the one in this.
  void override_with(const AccountSettings &over);
};

// One setting by its name (ca-path, tls, tls-min, tls-fingerprint,
// client-cert, client-key, timeout, fast-poll) from its text. false with a
// reason that starts with the name and value; unknown says the name is none
// of them.
bool apply_setting(std::string_view name, std::string_view value, AccountSettings *s, std::string *error,
                   bool *unknown = nullptr);

// A SHA-256 fingerprint as people write it: 64 hex digits, in either case,
// colons between the pairs or none.
bool fingerprint_form(std::string_view text);

struct AccountSpec {
  std::string user;
  std::string host;
  uint16_t port = 110;
  std::string password;
  // The login's POP3LIB_AUTH_* from the URL's ";AUTH=" (RFC 2384), -1 when
  // the URL names none (--auth decides).
  int auth = -1;
  AccountSettings settings;
  // An accounts file's line without a password: where it comes from
  // ("password-command" or "password-file" below the line, else ~/.netrc).
  std::string password_command, password_file;
  bool password_inline = false;  // the line gave it
  size_t line = 0;               // the account's line in its file
};

// A login mechanism as --auth and ";AUTH=" name it (auto, user, plain,
// login, cram-md5, scram-sha-1, scram-sha-256, xoauth2, oauthbearer; case
// ignored; "*" is auto as in RFC 2384): its POP3LIB_AUTH_*, or -1.
int auth_setting(std::string_view name);
// The mechanisms --auth takes, for messages.
extern const char *const kAuthNames;

// pop3://USER@HOST[:PORT] or pop3s://USER@HOST[:PORT] (TLS from the start,
// port 995 unless given), USER percent-encoded where needed, HOST an IPv6
// address in brackets, an optional '/' at the end. false with a reason.
bool parse_url(std::string_view url, AccountSpec *out, std::string *error);

// %XX to bytes; false on a broken escape.
bool percent_decode(std::string_view in, std::string *out);

// Overwrites a secret before its memory goes back to the heap.
void wipe(std::string *secret);

// A secret from a regular file that group and others cannot read (as ssh
// insists for keys), a FIFO or pipe (/dev/fd/N of a process substitution),
// or "-" for standard input. A FIFO is opened without blocking, so a path
// that turns out to be something else never hangs, and waited on for at
// most wait_seconds; a negative wait_seconds takes regular files only (for
// a file the user did not name). The text is read into one buffer that is
// never moved.
bool read_secret_file(const std::string &path, std::string *text, std::string *error, int wait_seconds = 60);

// The first line that command (run by /bin/sh) prints, within wait_seconds;
// the command's own standard input and error are the poller's. It gets no
// secret: the password only comes back through the pipe.
bool run_password_command(const std::string &command, std::string *password, std::string *error,
                          int wait_seconds = 60);

// A name server as --nameserver takes it: an IPv4 address (which the
// library's own start takes), or an IPv4 address with a port, an IPv6
// address, or "[IPv6]:PORT" (which the socket layer registers). The
// unspecified addresses name no server.
enum class NameServer { invalid, ipv4, other };
NameServer nameserver_kind(std::string_view text);

// The password of login at machine in the text of a netrc file ("default"
// matches any machine, an entry without login any login); false when no
// entry matches or the matching one has no password.
bool netrc_password(std::string_view text, std::string_view machine, std::string_view login,
                    std::string *password);

// Reads a line from the terminal on standard input with its echo off, after
// writing prompt to standard error. The terminal's settings come back even
// when the user ends the process with Ctrl-C.
bool prompt_password(const std::string &prompt, std::string *password, std::string *error);

// First line of a password file, without its line end; false when it holds
// a NUL byte (which the library would take as its end).
bool first_line(std::string_view text, std::string *line, std::string *error);

// One "pop3://USER@HOST[:PORT] PASSWORD" per line; '#' comments and blank
// lines are skipped; blanks and tabs around the password are not part of
// it. Lines of "NAME VALUE" below an account's line are its settings
// (apply_setting, auth, password-command, password-file). A line without a
// password leaves it to those two settings or to ~/.netrc (the caller's);
// one with a password takes neither. false with "line N: reason".
bool parse_accounts(std::string_view text, std::vector<AccountSpec> *out, std::string *error);

// ISO-8859-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view in);

// For a terminal: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 become '?', so that nothing a server sent can steer it.
std::string printable(std::string_view utf8);

// UTF-8 text for an ISO-8859-1 terminal: what that charset has, the rest
// (and every control character) as '?'.
std::string to_latin1(std::string_view utf8);

enum class Charset { utf8, latin1, ascii };
// A debug line of raw bytes (server text among them) for a terminal of the
// charset given: control characters, and bytes the terminal would not show
// as a character, become \xNN.
std::string debug_safe(std::string_view bytes, Charset terminal);

// The charset of a terminal from nl_langinfo(CODESET): anything that is
// neither UTF-8 nor ISO-8859-1 counts as ASCII.
Charset terminal_charset(const char *codeset);

// JSON string literal with quotes, always valid UTF-8: control characters
// (C1 too) as \u00XX, a byte that is not UTF-8 as U+FFFD.
std::string json_string(std::string_view utf8);

// Mail date (seconds since 2006-01-01 UTC) to ISO 8601 UTC, "" for 0.
std::string mail_date_utc(uint32_t mail_date);
// Mail date to local "YYYY-MM-DD HH:MM", "-" for 0.
std::string mail_date_local(uint32_t mail_date);

// Pads or cuts UTF-8 text to width code points (a cut ends in an ellipsis,
// "..." under ASCII).
std::string fit(std::string_view utf8, size_t width, bool ascii = false);

// UTF-8 text for a terminal that only takes ASCII: each other character
// becomes '?'.
std::string to_ascii(std::string_view utf8);

// A UID that the store cannot keep as it is: control bytes.
bool uid_storable(std::string_view uid);

// What went wrong with a poll, for people and scripts. The codes are the
// poller's exit status.
enum class FailClass { none = 0, other = 1, usage = 2, dns = 3, connect = 4, tls = 5, login = 6,
                       protocol = 7, timeout = 8, store = 9, local = 10 };
const char *class_name(FailClass c);

struct PollFacts {
  int error_code = 0;
  std::string error_text;  // the library's, ISO-8859-1
  bool server_words = false;  // error_text holds the server's answer
  bool failed = false;     // the run failed (or never completed)
  bool stuck = false;      // no callback came
  int start_result = 0;
  bool have_attempt = false;  // the socket layer knew the last attempt
  int outcome = 0, verify = 0;
  std::string detail;      // the socket layer's words
  bool attempt_tls = false;  // that attempt ran over TLS, or upgraded to it
  std::string detail_995;  // the words of the last attempt on port 995 (for 625)
  int timeout = 0;         // the poll's time limit, seconds
  bool limit_ran_out = false;  // the poll took its whole limit (not the library's input time-out)
  int sys_error = 0;       // errno of the layer's last failed connect
  std::string stage;       // the step an attempt still under way waits at, in the layer's words
  int stage_code = 0;      // and as its CSOCK_STAGE_*
  std::string auth_used;   // pop3lib_auth_used: the login's mechanism, "" when none was sent
  bool upgrade_only = false;  // opportunistic, but earlier polls logged in over TLS
};

struct Reason {
  FailClass cls = FailClass::none;
  std::string text;  // English, UTF-8; empty when the poll succeeded
};
Reason explain(const PollFacts &f);

}  // namespace pop3poll
