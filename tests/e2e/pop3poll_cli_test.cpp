// The poller's own parsing and escaping, and its refusals, which need no
// server: bad URLs, secret files others can read, usage errors.
#include <cerrno>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "pop3lib.h"
#include "e2e_support.h"
#include "seen.h"

using namespace pop3poll;

namespace {

struct UrlCase {
  const char *url;
  bool ok;
  const char *user, *host;
  uint16_t port;
};

TEST(Pop3pollUrl, ParsesAndRefuses) {
  const UrlCase cases[] = {
      {"pop3://alice@mail.example.org", true, "alice", "mail.example.org", 110},
      {"pop3://alice@mail.example.org:995", true, "alice", "mail.example.org", 995},
      {"pop3://alice%40example.org@mail.example.org", true, "alice@example.org", "mail.example.org", 110},
      {"pop3://a@b@host", true, "a@b", "host", 110},
      {"pop3://bob@[::1]:1110", true, "bob", "::1", 1110},
      {"pop3://bob@host/", true, "bob", "host", 110},
      {"pop3s://bob@host", true, "bob", "host", 995},
      {"pop3s://bob@host/", true, "bob", "host", 995},
      {"pop3s://bob@host:1995", true, "bob", "host", 1995},
      {"pop3s://bob@[::1]", true, "bob", "::1", 995},
      {"pop3://b\u00fccher@b\u00fccher.example", true, "b\u00fccher", "b\u00fccher.example", 110},
      {"pop3://bob%3Aa@host", true, "bob:a", "host", 110},
      {"pop3s://bob@host:110", false, "", "", 0},
      {"pop3://bob:secret@host", false, "", "", 0},
      {"pop3://h:8110:8110", false, "", "", 0},
      {"pop3://bob@h:8110:8110", false, "", "", 0},
      {"pop3://host", false, "", "", 0},
      {"imap://bob@host", false, "", "", 0},
      {"pop3://bob@", false, "", "", 0},
      {"pop3://bob@host:", false, "", "", 0},
      {"pop3://bob@host:0", false, "", "", 0},
      {"pop3://bob@host:65536", false, "", "", 0},
      {"pop3://bob@host:12x", false, "", "", 0},
      {"pop3://bo%4@host", false, "", "", 0},
      {"pop3://bo%0d%0aPASS@host", false, "", "", 0},
      {"pop3://bob@[::1", false, "", "", 0},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.url);
    AccountSpec spec;
    std::string error;
    ASSERT_EQ(parse_url(c.url, &spec, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(spec.user, c.user);
    EXPECT_EQ(spec.host, c.host);
    EXPECT_EQ(spec.port, c.port);
  }
}

// RFC 2384's ";AUTH=" names an account's own login; a ';' without it is
// part of the user.
TEST(Pop3pollUrl, AuthParameter) {
  struct Case {
    const char *url;
    bool ok;
    const char *user;
    int auth;
  } cases[] = {
      {"pop3://bob;AUTH=SCRAM-SHA-256@host", true, "bob", POP3LIB_AUTH_SCRAM_SHA_256},
      {"pop3://bob;auth=xoauth2@host", true, "bob", POP3LIB_AUTH_XOAUTH2},
      {"pop3://bob;AUTH=*@host", true, "bob", POP3LIB_AUTH_AUTO},
      {"pop3://bob;AUTH=user@host", true, "bob", POP3LIB_AUTH_USER},
      {"pop3s://a%40b;AUTH=cram-md5@host", true, "a@b", POP3LIB_AUTH_CRAM_MD5},
      {"pop3://bo;b@host", true, "bo;b", -1},
      {"pop3://bob@host", true, "bob", -1},
      {"pop3://bob;AUTH=kerberos@host", false, "", -1},
      {"pop3://;AUTH=plain@host", false, "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    AccountSpec spec;
    std::string error;
    ASSERT_EQ(parse_url(c.url, &spec, &error), c.ok) << error;
    if (!c.ok) continue;
    EXPECT_EQ(spec.user, c.user);
    EXPECT_EQ(spec.auth, c.auth);
  }
  EXPECT_EQ(auth_setting("SCRAM-SHA-1"), POP3LIB_AUTH_SCRAM_SHA_1);
  EXPECT_EQ(auth_setting("oauthbearer"), POP3LIB_AUTH_OAUTHBEARER);
  EXPECT_EQ(auth_setting("scram"), -1);
  EXPECT_EQ(auth_setting(""), -1);
}

TEST(Pop3pollAccounts, ReadsLinesSkipsCommentsAndNamesTheBadLine) {
  std::vector<AccountSpec> out;
  std::string error;
  ASSERT_TRUE(parse_accounts("# mine\n\npop3://a@h1 pw one\r\n  pop3://b@h2:995\tsecret\n", &out, &error)) << error;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].password, "pw one");
  EXPECT_EQ(out[1].host, "h2");
  EXPECT_EQ(out[1].port, 995);
  EXPECT_EQ(out[1].password, "secret");
  out.clear();
  EXPECT_FALSE(parse_accounts("pop3://a@h1 pw\npop3://nohost pw\n", &out, &error));
  EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
  // Without a password on its line an account takes it from a source below
  // it, or from ~/.netrc (the poller's); never from two places.
  out.clear();
  ASSERT_TRUE(parse_accounts("pop3://a@h1\n  password-command secret-tool lookup user a\npop3://b@h2\n"
                             "pop3://c@h3\npassword-file ~/c.pw\n", &out, &error)) << error;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].password_command, "secret-tool lookup user a");
  EXPECT_FALSE(out[0].password_inline);
  EXPECT_TRUE(out[1].password_command.empty() && out[1].password_file.empty() && !out[1].password_inline);
  EXPECT_EQ(out[1].line, 3u);
  EXPECT_EQ(out[2].password_file, "~/c.pw");
  const struct {
    const char *text, *error;
  } refused[] = {
      {"pop3://a@h1 pw\npassword-file /x\n", "line 2: password-file: the account's line gives its password already"},
      {"pop3://a@h1\npassword-file /x\npassword-command y\n",
       "line 3: password-command: the account has a password source already"},
      {"pop3://a@h1\npassword-command\n", "line 2: password-command: needs a value"},
      {"password-file /x\npop3://a@h1\n", "line 1: password-file: a setting belongs below an account's line"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.text);
    out.clear();
    EXPECT_FALSE(parse_accounts(c.text, &out, &error));
    EXPECT_EQ(error, c.error);
  }
  // the library would take the NUL as the password's end
  EXPECT_FALSE(parse_accounts(std::string("# x\npop3://a@h1 pw\0cut\n", 24), &out, &error));
  EXPECT_EQ(error, "line 2: the password holds a NUL byte");
}

// Secret sources, with short waits: a FIFO nobody writes to and a command
// that does not end must fail in time, not hang.
TEST(Pop3pollSecrets, FilesFifosAndCommands) {
  e2e::TempDir tmp;
  std::string good = tmp.file("good"), open = tmp.file("open"), fifo = tmp.file("fifo");
  e2e::write_file(good, "pw one\nsecond\n", 0600);
  e2e::write_file(open, "pw\n", 0640);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct FileCase {
    const char *name;
    std::string path;
    bool ok;
    const char *part;  // of the text or of the error
  } files[] = {
      {"private file", good, true, "pw one\nsecond\n"},
      {"group-readable file", open, false, "readable by group or others"},
      {"folder", tmp.path(), false, "not a regular file, FIFO or pipe"},
      {"FIFO without a writer", fifo, false, "nothing to read within 1 s"},
      {"another device", "/dev/zero", false, "not a regular file, FIFO or pipe"},
  };
  for (const FileCase &c : files) {
    SCOPED_TRACE(c.name);
    std::string text, error;
    ASSERT_EQ(read_secret_file(c.path, &text, &error, 1), c.ok) << error;
    EXPECT_NE((c.ok ? text : error).find(c.part), std::string::npos) << text << error;
  }
  // Read whole up to the limit, whatever the source's size: the buffer is
  // sized to a file and grows for a pipe.
  const std::string at_limit(256 * 1024, 'x'), over = at_limit + "y";
  struct SizeCase {
    const char *name;
    std::string text;
    bool pipe, ok;
  } sizes[] = {
      {"empty file", "", false, true},         {"one byte", "p", false, true},
      {"file at the limit", at_limit, false, true}, {"file over it", over, false, false},
      {"pipe of many reads", std::string(70000, 'z') + "\n", true, true}, {"pipe over it", over, true, false},
  };
  for (const SizeCase &c : sizes) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file("sized"), text, error;
    std::thread writer;
    int fds[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(pipe(fds), 0);
      path = "/dev/fd/" + std::to_string(fds[0]);
      writer = std::thread([&] {
        for (size_t at = 0; at < c.text.size();) {
          const ssize_t n = write(fds[1], c.text.data() + at, std::min<size_t>(4096, c.text.size() - at));
          if (n <= 0) break;
          at += size_t(n);
        }
        close(fds[1]);
      });
    } else {
      e2e::write_file(path, c.text, 0600);
    }
    EXPECT_EQ(read_secret_file(path, &text, &error, 5), c.ok) << error;
    if (writer.joinable()) writer.join();
    if (fds[0] >= 0) close(fds[0]);
    if (c.ok) {
      EXPECT_TRUE(text == c.text) << text.size();
    } else {
      EXPECT_NE(error.find("more than 256 KiB"), std::string::npos) << error;
    }
  }
  std::string nothing = "left", error;
  EXPECT_TRUE(read_secret_file("/dev/null", &nothing, &error, 1)) << error;
  EXPECT_EQ(nothing, "") << "the null device is the empty file";
  struct CommandCase {
    const char *name, *command;
    bool ok;
    const char *part;
  } commands[] = {
      {"first line", "printf 'pw two\\nnot this\\n'", true, "pw two"},
      {"failing", "echo pw; exit 4", false, "exited with status 4"},
      {"silent", "true", false, "printed no password"},
      {"NUL", "printf 'a\\000b\\n'", false, "NUL"},
      {"endless", "exec sleep 30", false, "nothing to read within 1 s"},
  };
  for (const CommandCase &c : commands) {
    SCOPED_TRACE(c.name);
    std::string password, error;
    ASSERT_EQ(run_password_command(c.command, &password, &error, 1), c.ok) << error;
    EXPECT_EQ(c.ok ? password : error.find(c.part) != std::string::npos ? c.part : error, c.part);
  }
}

// A command's leftover child may hold its standard output open long after
// the password came: the first line, or the command's exit, ends the wait.
TEST(Pop3pollSecrets, CommandThatLeavesAChildOnItsOutput) {
  struct Case {
    const char *name, *command;
    bool ok;
    const char *part;  // the password, or part of the error
  } cases[] = {
      {"line, then a child in the background", "echo pw1; sleep 20 &", true, "pw1"},
      {"no line end, then a child in the background", "printf pw2; sleep 20 &", true, "pw2"},
      {"line, then still running", "echo pw3; exec sleep 20", true, "pw3"},
      {"failing after its line, a child left", "echo pw4; sleep 20 & exit 5", false, "exited with status 5"},
      {"nothing, a child left", "sleep 20 &", false, "printed no password"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string password, error;
    ASSERT_EQ(run_password_command(c.command, &password, &error, 5), c.ok) << error;
    if (c.ok)
      EXPECT_EQ(password, c.part);
    else
      EXPECT_NE(error.find(c.part), std::string::npos) << error;
  }
}

struct ExplainCase {
  const char *name;
  PollFacts facts;
  FailClass cls;
  const char *text;
};

PollFacts facts(int code, const char *text, int outcome = CSOCK_ATTEMPT_CONNECTED, int verify = 0,
                const char *detail = "") {
  PollFacts f;
  f.failed = true;
  f.error_code = code;
  f.error_text = text;
  f.have_attempt = true;
  f.outcome = outcome;
  f.verify = verify;
  f.detail = detail;
  f.timeout = 60;
  return f;
}

// A failure whose text is the server's answer, as the library marks it.
PollFacts said(PollFacts f) {
  f.server_words = true;
  return f;
}

PollFacts ran_out(PollFacts f) {
  f.limit_ran_out = true;
  return f;
}

PollFacts short_of_fds(PollFacts f) {
  f.sys_error = EMFILE;
  return f;
}

// The facts of a poll that a TLS policy ended without a login (624, 625):
// the plain connection's attempt (upgraded to TLS or not) and port 995's.
PollFacts tls_failed(int code, bool upgraded, int verify, const char *detail, const char *detail_995 = "") {
  PollFacts f = facts(code, "Keine verschl\xfcsselte Verbindung zu \"h\"", CSOCK_ATTEMPT_CONNECTED, verify, detail);
  f.attempt_tls = upgraded;
  f.detail_995 = detail_995;
  return f;
}

PollFacts upgrade_only(PollFacts f) {
  f.upgrade_only = true;
  return f;
}

PollFacts sasl_facts(int code, const char *text, const char *used) {
  PollFacts f = facts(code, text);
  f.auth_used = used;
  return f;
}

TEST(Pop3pollReason, EachFailureHasItsClassAndWords) {
  PollFacts ok;
  PollFacts stuck = facts(0, "");
  stuck.stuck = true;
  const ExplainCase cases[] = {
      {"success", ok, FailClass::none, ""},
      {"no callback", stuck, FailClass::other, "no answer from the library"},
      {"unknown issuer", facts(604, "Problem 5", CSOCK_PROBLEM_CERT, CSOCK_VERIFY_ISSUER, "issuer not trusted: CN=x"),
       FailClass::tls, "TLS: issuer not trusted: CN=x (use --ca-file)"},
      {"name mismatch",
       facts(604, "Problem 5", CSOCK_PROBLEM_CERT, CSOCK_VERIFY_NAME, "certificate is for localhost, not h"),
       FailClass::tls, "TLS: certificate is for localhost, not h (use a name the certificate has)"},
      {"handshake", facts(604, "Keine Verbindung zu \"h\"", 0, 0, "TLS handshake with h:995 failed: x"),
       FailClass::tls, "TLS: TLS handshake with h:995 failed: x"},
      {"refused", facts(604, "Keine Verbindung zu \"h\"", 0, 0, "no connection to h:995: Connection refused"),
       FailClass::connect, "no connection to h:995: Connection refused"},
      {"host not found", facts(602, "Keine DNS-Aufl\xf6sung f\xfcr \"h\"", 2, 0, "host h not found"),
       FailClass::dns, "host h not found"},
      {"no answer while connecting", facts(603, "Keine Antwort von \"h\"", CSOCK_ATTEMPT_UNDER_WAY),
       FailClass::timeout, "no connection within 60 s"},
      {"no answer after connecting", facts(603, "Keine Antwort von \"h\""), FailClass::timeout,
       "server gave no answer within 60 s"},
      {"limit ran out after connecting", ran_out(facts(603, "Keine Antwort von \"h\"")), FailClass::timeout,
       "the poll did not finish within 60 s"},
      {"limit ran out waiting for a descriptor",
       [] {
         PollFacts f = short_of_fds(facts(603, "Keine Antwort von \"h\"", CSOCK_ATTEMPT_UNDER_WAY));
         f.stage = "no descriptor free here for a connection to h:110";
         f.stage_code = CSOCK_STAGE_CONNECT;
         return f;
       }(),
       FailClass::local, "no descriptor free here for a connection to h:110 within 60 s"},
      {"no descriptor for the connection",
       short_of_fds(facts(604, "Socketfehler", CSOCK_PROBLEM_SOCKET, 0, "socket error for h:110: Too many open files")),
       FailClass::local, "no descriptor free here for the connection (ulimit -n): socket error for h:110: Too many open files"},
      {"password refused", said(facts(622, "Server antwortet:  [AUTH] Authentication failed.")), FailClass::login,
       "login refused by server: [AUTH] Authentication failed."},
      {"user refused", said(facts(621, "Server antwortet:  no such user")), FailClass::login,
       "user name refused by server: no such user"},
      {"greeting refused", said(facts(615, "Server antwortet:  go away")), FailClass::protocol,
       "server refused the greeting: go away"},
      {"TOP refused, Latin-1 text", said(facts(616, "Server antwortet:  kaputt \xe4")), FailClass::protocol,
       "server refused TOP: kaputt \u00e4"},
      {"certificate for another address after STLS",
       tls_failed(624, true, CSOCK_VERIFY_NAME, "certificate is for elsewhere.example, not 127.0.0.4"), FailClass::tls,
       "TLS: certificate refused after STLS: certificate is for elsewhere.example, not 127.0.0.4 (use a name the "
       "certificate has); the password was not sent"},
      {"untrusted issuer after STLS", tls_failed(624, true, CSOCK_VERIFY_ISSUER, "issuer not trusted: CN=x"),
       FailClass::tls,
       "TLS: certificate refused after STLS: issuer not trusted: CN=x (use --ca-file); the password was not sent"},
      {"handshake after STLS", tls_failed(624, true, CSOCK_VERIFY_NONE, "TLS upgrade with h failed"), FailClass::tls,
       "TLS: the handshake after STLS failed: TLS upgrade with h failed; the password was not sent"},
      {"handshake after STLS, the attempt not updated", tls_failed(624, false, CSOCK_VERIFY_NONE, ""), FailClass::tls,
       "TLS: the handshake after STLS failed; the password was not sent"},
      {"no STLS after the handshake on 995 failed",
       tls_failed(625, false, CSOCK_VERIFY_NONE, "", "h:995 closed the connection in the TLS handshake (no TLS on this port?)"),
       FailClass::tls,
       "TLS: the handshake on port 995 failed: h:995 closed the connection in the TLS handshake (no TLS on this "
       "port?), and port 110 offers no STLS; the password was not sent"},
      {"STLS refused", said(facts(623, "Server antwortet:  not now")), FailClass::tls,
       "TLS: server refused STLS: not now; the password was not sent"},
      {"no STLS where required", facts(623, "Keine verschl\xfcsselte Verbindung zu \"h\""), FailClass::tls,
       "TLS: the server offers no STLS on this plain connection, and --tls required allows no login without TLS; "
       "the password was not sent"},
      {"SASL refused", said(sasl_facts(622, "Server antwortet:  [AUTH] Authentication failed.", "SCRAM-SHA-256")),
       FailClass::login, "login with SCRAM-SHA-256 refused by server: [AUTH] Authentication failed."},
      {"SASL mechanism not offered",
       sasl_facts(622, "Anmeldeverfahren SCRAM-SHA-256 wird von \"h\" nicht angeboten", ""), FailClass::login,
       "login not tried: the server does not offer the mechanism --auth names, or it would send the secret in "
       "clear; the password was not sent"},
      {"SASL broken off",
       sasl_facts(622, "Anmeldung mit LOGIN abgebrochen: unerwartete Antwort von \"h\"", "LOGIN"),
       FailClass::login, "login with LOGIN broken off: the server's answers do not fit it"},
      {"bad SCRAM signature",
       sasl_facts(630, "Server \"h\" konnte sich nicht ausweisen (SCRAM-Signatur falsch)", "SCRAM-SHA-1"),
       FailClass::login,
       "login with SCRAM-SHA-1: the server's signature is wrong, so it does not know the password and is not "
       "the server it claims to be"},
      {"SCRAM count above the bound",
       sasl_facts(631, "Server \"h\" verlangt zu viele SCRAM-Iterationen (mehr als 1048576)", "SCRAM-SHA-256"),
       FailClass::login,
       "login with SCRAM-SHA-256 given up: the server asks for more than 1048576 iterations of the key derivation "
       "(servers ask for about 4096; a count this high only ties up the client); the password was not sent"},
      {"STLS missing after earlier polls over TLS", upgrade_only(facts(623, "Keine verschl\xfcsselte Verbindung zu \"h\"")),
       FailClass::tls,
       "TLS: STLS went missing: this plain connection does not offer it, though earlier polls of this account "
       "logged in over TLS, so --tls opportunistic allows no login without it (--forget-tls clears this); the "
       "password was not sent"},
      {"STLS refused after earlier polls over TLS", upgrade_only(said(facts(623, "Server antwortet:  not now"))),
       FailClass::tls,
       "TLS: STLS went missing: the server refused it (not now), though earlier polls of this account logged in "
       "over TLS, so --tls opportunistic allows no login without it (--forget-tls clears this); the password was "
       "not sent"},
      {"connection lost", facts(0, ""), FailClass::protocol, "connection lost during the poll"},
      {"connection lost during TOP", facts(604, "Keine Verbindung zu \"h\""), FailClass::protocol,
       "connection lost during the poll"},
  };
  for (const ExplainCase &c : cases) {
    SCOPED_TRACE(c.name);
    Reason r = explain(c.facts);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(Pop3pollText, AsciiFallbackAndStorableUids) {
  EXPECT_EQ(to_ascii("K\u00e4se \u2026!"), "K?se ?!");
  EXPECT_EQ(fit("abcdefgh", 6, true), "abc...");
  EXPECT_EQ(fit("abcdef", 6, true), "abcdef");
  EXPECT_TRUE(uid_storable("000000016b2ac748"));
  EXPECT_FALSE(uid_storable(""));
  EXPECT_FALSE(uid_storable("a\x01" "b"));
  EXPECT_FALSE(uid_storable("a\x7f"));
}

TEST(Pop3pollText, JsonEscapingSurvivesAStrictParser) {
  std::string nasty = latin1_to_utf8("a\"b\\c\n\t\x01\x1f\x7f K\xe4se \xff");
  std::string literal = json_string(nasty);
  EXPECT_EQ(literal.find('\x01'), std::string::npos);
  EXPECT_NE(literal.find("\\u0001"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), nasty);
  EXPECT_EQ(latin1_to_utf8("\xe4\xf6\xfc\xdf"), "\u00e4\u00f6\u00fc\u00df");
  EXPECT_EQ(printable("a\x1b[2Jb"), "a?[2Jb");
}

// What a server sends reaches a terminal without anything it would take
// for a command: C0, DEL and C1 (raw, or as UTF-8), and bytes that are no
// UTF-8 (a raw 0x9B is CSI to an 8-bit terminal).
TEST(Pop3pollText, ServerTextCannotSteerTheTerminal) {
  struct Case {
    const char *name;
    std::string utf8;
    std::string shown, latin1, debug_utf8, debug_latin1, debug_ascii;
  } cases[] = {
      {"C1 as UTF-8", "a\u009b2Jb\u0085c", "a?2Jb?c", "a?2Jb?c", "a\\xc2\\x9b2Jb\\xc2\\x85c",
       "a\xc2\\x9b" "2Jb\xc2\\x85" "c", "a\\xc2\\x9b2Jb\\xc2\\x85c"},
      {"raw C1 and 0xFF", "x\xff\x9b" "1;2Hy", "x??1;2Hy", "x??1;2Hy", "x\\xff\\x9b1;2Hy", "x\xff\\x9b" "1;2Hy",
       "x\\xff\\x9b1;2Hy"},
      {"C0 and DEL", "\x1b]0;title\x07\x7f", "?]0;title??", "?]0;title??", "\\x1b]0;title\\x07\\x7f",
       "\\x1b]0;title\\x07\\x7f", "\\x1b]0;title\\x07\\x7f"},
      {"letters stay", "K\u00e4se \u20ac", "K\u00e4se \u20ac", "K\xe4se ?", "K\u00e4se \u20ac",
       "K\xc3\xa4se \xe2\\x82\xac", "K\\xc3\\xa4se \\xe2\\x82\\xac"},
      {"cut sequence", "ab\xe2\x82", "ab??", "ab??", "ab\\xe2\\x82", "ab\xe2\\x82", "ab\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "??", "??", "\\xc0\\xaf", "\xc0\xaf", "\\xc0\\xaf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.utf8), c.shown);
    EXPECT_EQ(to_latin1(printable(c.utf8)), c.latin1);
    EXPECT_EQ(debug_safe(c.utf8, Charset::utf8), c.debug_utf8);
    EXPECT_EQ(debug_safe(c.utf8, Charset::latin1), c.debug_latin1);
    EXPECT_EQ(debug_safe(c.utf8, Charset::ascii), c.debug_ascii);
  }
  EXPECT_EQ(terminal_charset("UTF-8"), Charset::utf8);
  EXPECT_EQ(terminal_charset("ISO-8859-1"), Charset::latin1);
  EXPECT_EQ(terminal_charset("ANSI_X3.4-1968"), Charset::ascii);
  EXPECT_EQ(terminal_charset("ISO-8859-15"), Charset::ascii);
  EXPECT_EQ(terminal_charset(nullptr), Charset::ascii);
}

// Every JSON string is valid UTF-8, whatever bytes it was made of; C1
// goes out escaped, so that a JSON dump on a terminal stays harmless.
TEST(Pop3pollText, JsonStringsAreAlwaysValidUtf8) {
  struct Case {
    const char *name;
    std::string bytes, literal;
  } cases[] = {
      {"certificate name with raw 0xFF 0x9B", "certificate is for \xff\x9b.example, not h",
       "\"certificate is for \xef\xbf\xbd\xef\xbf\xbd.example, not h\""},
      {"C1 as UTF-8", "a\u0085\u009fb", "\"a\\u0085\\u009fb\""},
      {"cut sequence at the end", "K\xc3", "\"K\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"letters stay", "\u00e4\u20ac\U0001f600", "\"\u00e4\u20ac\U0001f600\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string literal = json_string(c.bytes);
    EXPECT_EQ(literal, c.literal);
    EXPECT_TRUE(nlohmann::json::accept(literal)) << literal;
  }
}

TEST(Pop3pollText, DatesAndWidths) {
  EXPECT_EQ(mail_date_utc(0), "");
  EXPECT_EQ(mail_date_utc(1), "2006-01-01T00:00:01Z");
  EXPECT_EQ(mail_date_utc(1700000000u - 1136073600u), "2023-11-14T22:13:20Z");
  EXPECT_EQ(mail_date_local(0), "-");
  EXPECT_EQ(fit("ab", 4), "ab  ");
  EXPECT_EQ(fit("abcdef", 4), "abc\u2026");
  EXPECT_EQ(fit("\u00e4\u00f6\u00fc", 3), "\u00e4\u00f6\u00fc");
}

// Mail dates reach 2142; the device's time_t ends in 2038.
TEST(Pop3pollText, DatesPast2038) {
  struct Case {
    uint32_t date;
    const char *utc, *local;  // local: in the zone set below
  };
  const Case cases[] = {
      {1011410048u, "2038-01-19T03:14:08Z", "2038-01-19 04:14"},  // time_t's first second past 32 bits
      {1072958400u, "2040-01-01T12:00:00Z", "2040-01-01 13:00"},
      {1088683200u, "2040-07-01T12:00:00Z", "2040-07-01 14:00"},  // summer time
      {2971468799u, "2100-02-28T23:59:59Z", "2100-03-01 00:59"},  // 2100 is no leap year
      {2982052800u, "2100-07-01T12:00:00Z", "2100-07-01 14:00"},
      {4294967295u, "2142-02-07T06:28:15Z", "2142-02-07 07:28"},
  };
  // A zone with summer time as a POSIX rule, so no zone file is read.
  const char *was = getenv("TZ");
  const std::string saved = was != nullptr ? was : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(mail_date_utc(c.date), c.utc);
    EXPECT_EQ(mail_date_local(c.date), c.local);
  }
  if (was != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *reason;  // part of the message on stderr
  int status = 2;
};

TEST(Pop3pollUsage, RefusesWithStatus2AndAReason) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw"), open = tmp.file("pw-open"), accounts = tmp.file("acc");
  e2e::write_file(secret, "pw\n", 0600);
  e2e::write_file(open, "pw\n", 0644);
  e2e::write_file(accounts, "pop3://a@127.0.0.1 pw\n", 0640);
  std::string secret_accounts = tmp.file("acc-none"), command_accounts = tmp.file("acc-cmd"),
              file_accounts = tmp.file("acc-file");
  e2e::write_file(secret_accounts, "# no password anywhere\npop3://a@127.0.0.1\n", 0600);
  e2e::write_file(command_accounts, "pop3://a@127.0.0.1\n  password-command exit 4\n", 0600);
  e2e::write_file(file_accounts, "pop3://a@127.0.0.1\n  password-file " + open + "\n", 0600);
  std::string store = tmp.file("s.xml");
  const UsageCase cases[] = {
      {"no account", {"--store", store}, "no account"},
      {"url without password", {"--store", store, "pop3://a@127.0.0.1"}, "no password"},
      {"password file readable by others", {"--store", store, "--password-file", open, "pop3://a@127.0.0.1"},
       "readable by group or others"},
      {"accounts file readable by group", {"--store", store, "--accounts", accounts}, "readable by group or others"},
      {"missing password file", {"--store", store, "--password-file", tmp.file("none"), "pop3://a@127.0.0.1"},
       "No such file"},
      {"bad url", {"--store", store, "--password-file", secret, "pop3://127.0.0.1"}, "no user"},
      {"two urls, one password", {"--store", store, "--password-file", secret, "pop3://a@h", "pop3://b@h"},
       "one account"},
      {"bad timeout", {"--timeout", "abc", "--password-file", secret, "pop3://a@h"},
       "--timeout abc: not a whole number of seconds"},
      {"timeout out of range", {"--timeout", "-1", "--password-file", secret, "pop3://a@h"},
       "--timeout -1: out of range"},
      {"count without watch", {"--count", "2", "--password-file", secret, "pop3://a@h"}, "--watch"},
      {"unknown option", {"--pasword-file", secret}, "pop3poll: unknown option --pasword-file; try --help\n"},
      {"unknown option with value", {"--pasword-file=x"}, "pop3poll: unknown option --pasword-file; try --help\n"},
      {"unknown short option", {"-x"}, "pop3poll: unknown option -x; try --help\n"},
      {"missing argument", {"--store"}, "pop3poll: option --store needs an argument; try --help\n"},
      {"missing argument before the next option", {"--store", "--password-file", secret, "pop3://a@h"},
       "pop3poll: option --store needs an argument, not the option --password-file; try --help\n"},
      {"missing argument before a short option", {"--hide", "-v", "--password-file", secret, "pop3://a@h"},
       "pop3poll: option --hide needs an argument, not the option -v; try --help\n"},
      {"value for an option that takes none", {"--body=yes", "--password-file", secret, "pop3://a@h"},
       "pop3poll: option --body takes no value; try --help\n"},
      {"value for --check", {"--check=1"}, "pop3poll: option --check takes no value; try --help\n"},
      {"summary and json", {"--summary", "--json", "--password-file", secret, "pop3://a@h"}, "give one of them"},
      {"check and watch", {"--check", "--watch", "5", "--password-file", secret, "pop3://a@h"},
       "does not go with --watch"},
      {"check and serverinfo", {"--check", "--serverinfo", "pop3://h"}, "does not go with --serverinfo"},
      {"accounts line without any password",
       {"--store", store, "--accounts", secret_accounts}, "line 2: no password: give it after the URL"},
      {"accounts password-command that fails", {"--store", store, "--accounts", command_accounts},
       "line 1: password-command exited with status 4"},
      {"accounts password-file readable by others", {"--store", store, "--accounts", file_accounts},
       "pw-open: readable by group or others"},
      {"password in the URL", {"--store", store, "--password-file", secret, "pop3://a:pw@127.0.0.1"},
       "would show in the process list"},
      {"two ports", {"--store", store, "--password-file", secret, "pop3://a@h:8110:8110"}, "more than one ':'"},
      {"pop3s on 110", {"--store", store, "--password-file", secret, "pop3s://a@h:110"}, "always plain"},
      {"both password options",
       {"--store", store, "--password-file", secret, "--password-command", "echo x", "pop3://a@h"}, "one of them"},
      {"password file is a folder", {"--store", store, "--password-file", tmp.path(), "pop3://a@h"},
       "not a regular file, FIFO or pipe"},
      {"password command fails", {"--store", store, "--password-command", "exit 3", "pop3://a@h"},
       "exited with status 3"},
      {"password command prints nothing", {"--store", store, "--password-command", "true", "pop3://a@h"},
       "printed no password"},
      {"hide a UID the store cannot keep", {"--store", store, "--hide", "a\x01" "b", "--password-file", secret,
                                            "pop3://a@127.0.0.1"}, "\"a\\x01b\": the store cannot record", 9},
      {"mark read a UID with DEL", {"--store", store, "--mark-read", "a\x7f", "--password-file", secret,
                                    "pop3://a@127.0.0.1"}, "the store cannot record", 9},
      {"unknown --auth", {"--store", store, "--auth", "kerberos", "--password-file", secret, "pop3://a@h"},
       "--auth takes auto, user, plain"},
      {"unknown ;AUTH=", {"--store", store, "--password-file", secret, "pop3://a;AUTH=x@h"}, ";AUTH=x: takes"},
      {"missing CA file", {"--store", store, "--ca-file", tmp.file("none.pem"), "--password-file", secret,
                           "pop3://a@127.0.0.1"}, "none.pem"},
  };
  const e2e::RunOptions no_netrc{{{"HOME", tmp.path()}}, {}, -1, false, ""};
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Result r = e2e::run_poller(c.args, 20, no_netrc);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line, not the usage: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  std::string left;
  for (const auto &entry : std::filesystem::directory_iterator(tmp.path())) left += entry.path().filename().string() + " ";
  EXPECT_EQ(e2e::count_files(tmp.path()), 6u) << "a refused run leaves no store behind: " << left;
}

// An empty password is never sent: a failed decryption in <(...), an empty
// file or standard input with nothing but a line end are refused before
// any connection. Nothing listens on the account's port either way.
TEST(Pop3pollUsage, EmptyPasswordIsAUsageError) {
  e2e::TempDir tmp;
  std::string empty = tmp.file("empty"), newline = tmp.file("newline"), store = tmp.file("s.xml");
  e2e::write_file(empty, "", 0600);
  e2e::write_file(newline, "\n", 0600);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);  // what <(gpg -d ...) gives when gpg fails: EOF at once
  close(pipe_fds[1]);
  const std::string fd_path = "/dev/fd/" + std::to_string(pipe_fds[0]);
  struct Case {
    const char *name;
    std::string source;
    e2e::RunOptions run;
    const char *reason;
  } cases[] = {
      {"empty file", empty, {}, "empty: no password in its first line"},
      {"file with only a line end", newline, {}, "newline: no password in its first line"},
      {"empty standard input", "-", {{}, {}, -1, true, ""}, "standard input: no password"},
      {"standard input with only CR LF", "-", {{}, {}, -1, true, "\r\nsecond\n"}, "standard input: no password"},
      {"pipe that ends at once", fd_path, {}, ": no password"},
      {"/dev/null", "/dev/null", {}, "pop3poll: /dev/null: no password in its first line\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Result r = e2e::run_poller({"--json", "--no-ssl", "--store", store, "--timeout", "5", "--password-file",
                                     c.source, "pop3://a@127.0.0.9:1"},
                                    20, c.run);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "no poll: " << r.out;
  }
  close(pipe_fds[0]);
}

TEST(Pop3pollUsage, HelpAndVersion) {
  for (const char *flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    e2e::Result help = e2e::run_poller({flag}, 20);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: pop3poll"), std::string::npos);
    EXPECT_NE(help.out.find("listed now, not in the poll before"), std::string::npos);
    EXPECT_NE(help.out.find("9 store"), std::string::npos);
    EXPECT_TRUE(help.err.empty()) << help.err;
  }
  for (const char *flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    e2e::Result version = e2e::run_poller({flag}, 20);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("pop3poll ", 0), 0u);
  }
}

// Every option of --help is in the man page and the completion, and the
// completion completes.
TEST(Pop3pollUsage, ManPageAndCompletionKnowEveryOption) {
  e2e::Result help = e2e::run_poller({"--help"}, 20);
  ASSERT_EQ(help.status, 0);
  std::string man = e2e::read_file(POP3POLL_SOURCE_DIR "/pop3poll.1");
  std::string completion = e2e::read_file(POP3POLL_SOURCE_DIR "/pop3poll.bash-completion");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(completion.empty());
  std::set<std::string> options;
  for (size_t at = help.out.find("  -"); at != std::string::npos; at = help.out.find(" -", at + 1)) {
    size_t start = at + (help.out[at + 1] == ' ' ? 2 : 1);
    size_t end = help.out.find_first_of(" ,:;)\n", start);
    std::string opt = help.out.substr(start, end - start);
    if (opt.size() > 1 && opt[0] == '-' && (opt[1] == '-' || opt.size() == 2)) options.insert(opt);
  }
  EXPECT_GE(options.size(), 20u) << help.out;
  for (const std::string &opt : options) {
    SCOPED_TRACE(opt);
    std::string roff;  // the man page writes each '-' as "\-"
    for (char c : opt) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(roff), std::string::npos);
    bool listed = false;
    for (size_t at = completion.find(opt); at != std::string::npos && !listed; at = completion.find(opt, at + 1)) {
      char next = at + opt.size() < completion.size() ? completion[at + opt.size()] : ' ';
      listed = next != '-' && !std::isalpha(static_cast<unsigned char>(next));
    }
    EXPECT_TRUE(listed);
  }
  e2e::TempDir tmp;
  std::string script = tmp.file("complete.sh");
  e2e::write_file(script, "source " POP3POLL_SOURCE_DIR "/pop3poll.bash-completion\n"
                          "COMP_WORDS=(pop3poll --password-c); COMP_CWORD=1; _pop3poll; echo \"${COMPREPLY[*]}\"\n"
                          "COMP_WORDS=(pop3poll pop3s); COMP_CWORD=1; _pop3poll; echo \"${COMPREPLY[*]}\"\n",
                  0600);
  FILE *p = popen(("bash " + script).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = "";
  std::string got;
  while (fgets(buf, sizeof buf, p)) got += buf;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(got, "--password-command\npop3s://\n");
}

// The accounts file's settings: each one --help and the man page name is
// one the file takes.
TEST(Pop3pollUsage, HelpAndManPageNameEveryAccountSetting) {
  e2e::Result help = e2e::run_poller({"--help"}, 20);
  ASSERT_EQ(help.status, 0);
  const std::string man = e2e::read_file(POP3POLL_SOURCE_DIR "/pop3poll.1");
  const std::string settings = help.out.substr(help.out.find("below an account's line"));
  struct Row {
    const char *name, *value;
  } rows[] = {{"auth", "plain"}, {"ca-path", "/dev/null"}, {"tls", "required"}, {"tls-min", "1.3"},
              {"tls-fingerprint", "00000000000000000000000000000000000000000000000000000000000000ff"},
              {"client-cert", "/dev/null"}, {"client-key", "/dev/null"}, {"timeout", "5"},
              {"fast-poll", "no"}, {"password-command", "pass show mail"}, {"password-file", "/x"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string roff;
    for (const char *c = row.name; *c; c++) roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
    std::set<std::string> words;
    for (size_t at = 0; at < settings.size();) {
      const size_t end = std::min(settings.find_first_of(" ,;\n", at), settings.size());
      words.insert(settings.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(words.count(row.name), 1u) << settings;
    EXPECT_TRUE(man.find(".B " + roff + "\n") != std::string::npos ||
                man.find(".BR " + roff + " ") != std::string::npos);
    std::vector<AccountSpec> out;
    std::string error;
    EXPECT_TRUE(parse_accounts(std::string("pop3://a@h\n") + row.name + " " + row.value + "\n", &out, &error))
        << error;
  }
}

// Without an account on the command line, the accounts file in the user's
// configuration is read; nothing listens on its account's port.
TEST(Pop3pollUsage, DefaultAccountsFile) {
  e2e::TempDir tmp;
  std::string dir = tmp.file("config/pop3poll");
  std::filesystem::create_directories(dir);
  std::string store = tmp.file("s.xml");
  e2e::RunOptions xdg{{{"XDG_CONFIG_HOME", tmp.file("config")}}, {}, -1, false, ""};
  e2e::RunOptions home{{{"HOME", tmp.file("home")}}, {"XDG_CONFIG_HOME"}, -1, false, ""};
  e2e::Result missing = e2e::run_poller({"--store", store}, 20, xdg);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find(dir + "/accounts"), std::string::npos) << missing.err;
  e2e::write_file(dir + "/accounts", "pop3://a@127.0.0.9:1 pw\n", 0644);
  e2e::Result open = e2e::run_poller({"--store", store}, 20, xdg);
  EXPECT_EQ(open.status, 2);
  EXPECT_NE(open.err.find("readable by group or others"), std::string::npos) << open.err;
  chmod((dir + "/accounts").c_str(), 0600);
  e2e::Result used = e2e::run_poller({"--json", "--no-ssl", "--store", store}, 20, xdg);
  EXPECT_EQ(used.status, 4) << used.err;
  EXPECT_EQ(used.json["accounts"][0]["server"], "127.0.0.9") << used.out;
  std::filesystem::create_directories(tmp.file("home/.config"));
  std::filesystem::rename(tmp.file("config/pop3poll"), tmp.file("home/.config/pop3poll"));
  e2e::Result from_home = e2e::run_poller({"--json", "--no-ssl", "--store", store}, 20, home);
  EXPECT_EQ(from_home.status, 4) << from_home.err;
  EXPECT_EQ(from_home.json["accounts"][0]["user"], "a") << from_home.out;
}

// The window the accounts of a run share shows in the JSON; nothing listens
// on their port, so no poll has counted the maildrop.
TEST(Pop3pollUsage, JsonShowsTheSharedWindow) {
  e2e::TempDir tmp;
  std::string accounts;
  for (int i = 0; i < 9; i++) accounts += "pop3://u" + std::to_string(i) + "@127.0.0.9:1 pw\n";
  e2e::write_file(tmp.file("acc"), accounts, 0600);
  e2e::Result r = e2e::run_poller({"--json", "--no-ssl", "--timeout", "5", "--store", tmp.file("s.xml"),
                                   "--accounts", tmp.file("acc")}, 30);
  EXPECT_EQ(r.status, 4) << r.err;
  ASSERT_EQ(r.json["accounts"].size(), 9u) << r.out;
  for (const auto &a : r.json["accounts"]) {
    EXPECT_EQ(a["window"], 14) << "128 / 9 accounts";
    EXPECT_TRUE(a["maildrop"].is_null());
  }
}

TEST(Pop3pollUsage, DefaultStoreGoesUnderXdgStateHome) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  // Nothing listens on this port: the poll fails, the store is written.
  e2e::Result r = e2e::run_poller({"--json", "--no-ssl", "--timeout", "5", "--password-file", secret,
                                   "pop3://a@127.0.0.9:1"}, 30);
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.json["accounts"][0]["error_code"], 604) << r.out;
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/pop3poll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

namespace {

// ---- the seen file ----------------------------------------------------------

TEST(Pop3pollSeen, EveryByteAServerSendsSurvivesTheFile) {
  std::string every;
  for (int c = 1; c <= 0xFF; ++c)
    if (c != '\r' && c != '\n') every += static_cast<char>(c);
  const SeenFile file = {{"pop.example.org", "anna b", {"plain", every, "100%", "account x y"}},
                         {"h\xf6st", "%41", {}}};
  const std::string text = format_seen(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << "one line a UID: " << text;
  const SeenFile back = parse_seen(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].server, "pop.example.org");
  EXPECT_EQ(back[0].user, "anna b");
  EXPECT_EQ(back[0].uids, file[0].uids);
  EXPECT_EQ(back[1].server, "h\xf6st");
  EXPECT_EQ(back[1].user, "%41");
  EXPECT_TRUE(back[1].uids.empty());
}

TEST(Pop3pollSeen, OddFilesReadAsWhatTheyHoldWhole) {
  const std::string head = "pop3poll-seen 1\n";
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> uids;  // of the one account, when there is one
    size_t accounts;
  } cases[] = {
      {"empty", "", {}, 0},
      {"other header", "pop3poll-seen 2\naccount h u\na\n", {}, 0},
      {"torn last line", head + "account h u\na\nb", {"a"}, 1},
      {"torn account line", head + "account h", {}, 0},
      {"bad escapes", head + "account h u\n%4\n%zz\n%\nok\n", {"ok"}, 1},
      {"raw byte beyond ASCII", head + "account h u\n\xff\nok\n", {"ok"}, 1},
      {"account line without user", head + "account h\na\n", {}, 0},
      {"uid before any account", head + "a\naccount h u\nb\n", {"b"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SeenFile f = parse_seen(c.text);
    ASSERT_EQ(f.size(), c.accounts);
    if (c.accounts == 1) {
      EXPECT_EQ(f[0].uids, c.uids);
    }
  }
}

TEST(Pop3pollSeen, StaysWithinItsBounds) {
  SeenFile file;
  for (size_t i = 0; i < kSeenAccounts + 10; ++i)
    seen_update(&file, {"h" + std::to_string(i), "u", std::vector<std::string>(kSeenUids + 5, "x")});
  ASSERT_EQ(file.size(), kSeenAccounts);
  EXPECT_EQ(file.front().server, "h" + std::to_string(kSeenAccounts + 9)) << "the latest first";
  EXPECT_EQ(file.front().uids.size(), kSeenUids);
  // Long hostile UIDs: the text stops at the byte bound, at an account's end.
  SeenFile big = {{"h", "u", std::vector<std::string>(kSeenUids, std::string(1000, '\x01'))},
                  {"h2", "u", {"small"}}};
  const std::string text = format_seen(big);
  EXPECT_LE(text.size(), kSeenBytes);
  EXPECT_TRUE(parse_seen(text).empty()) << "the account that does not fit is left out whole";
  seen_update(&big, {"h2", "u", {"again"}});
  EXPECT_EQ(big.front().server, "h2");
  EXPECT_EQ(big.size(), 2u) << "an update replaces the account's entry";
}

// The library's blobs ride with their account; a damaged line is dropped
// alone, and the blobs' own bound never pushes an account's UIDs out.
TEST(Pop3pollSeen, HintsRideWithTheirAccountWithinTheirBounds) {
  std::string every;
  for (int c = 0; c <= 0xFF; ++c) every += static_cast<char>(c);
  SeenFile file = {{"h", "u", {"a"}, every, "held"}, {"h2", "u", {"b"}, "", "x"}};
  SeenFile back = parse_seen(format_seen(file));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].hints, every);
  EXPECT_EQ(back[0].held, "held");
  EXPECT_EQ(back[0].uids, file[0].uids);
  EXPECT_TRUE(back[1].hints.empty());
  EXPECT_EQ(back[1].held, "x");
  const std::string head = "pop3poll-seen 1\naccount h u\na\n";
  struct Case {
    const char *name;
    std::string line;
  } damaged[] = {{"odd length", "hint learnt abc\n"},
                 {"not hex", "hint learnt zz\n"},
                 {"unknown kind", "hint other 00\n"}};
  for (const Case &c : damaged) {
    SCOPED_TRACE(c.name);
    const SeenFile f = parse_seen(head + c.line + "b\n");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].hints.empty());
    EXPECT_EQ(f[0].uids, (std::vector<std::string>{"a", "b"}));
  }
  // Too large a blob is left out; the blobs of all accounts stay in theirs.
  SeenFile large;
  for (int i = 0; i < 40; ++i)
    large.push_back({"h" + std::to_string(i), "u", {"x"}, std::string(kHintBytes, '\x01'), ""});
  large.push_back({"big", "u", {"y"}, std::string(kHintBytes + 1, '\x01'), ""});
  const std::string text = format_seen(large);
  EXPECT_LE(text.size(), kSeenBytes + kHintsBytes);
  back = parse_seen(text);
  ASSERT_EQ(back.size(), large.size()) << "every account's UIDs stay";
  EXPECT_TRUE(back.back().hints.empty());
  size_t with = 0;
  for (const SeenAccount &a : back) with += a.hints.empty() ? 0 : 1;
  EXPECT_EQ(with, kHintsBytes / (2 * kHintBytes + 13));
}

// One user's mailboxes on two ports of one host are two entries: each
// finds its own, never the other's. An entry of an older file names no
// port and stands only for the default ports, until the account's own
// entry replaces it. The TLS mark rides with its entry.
TEST(Pop3pollSeen, EntriesAreKeyedByHostPortAndUser) {
  SeenFile file;
  seen_update(&file, {"h", "u", {"a1"}, "hints1", "held1", 1995, true});
  seen_update(&file, {"h", "u", {"b1"}, "hints2", "held2", 2995, false});
  SeenFile back = parse_seen(format_seen(file));
  ASSERT_EQ(back.size(), 2u);
  for (const auto &[port, uid, held, tls] : {std::tuple<uint16_t, const char *, const char *, bool>{1995, "a1", "held1", true},
                                             {2995, "b1", "held2", false}}) {
    SCOPED_TRACE(port);
    const SeenAccount *a = seen_find(back, "h", port, "u");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->port, port);
    EXPECT_EQ(a->uids, std::vector<std::string>{uid});
    EXPECT_EQ(a->held, held);
    EXPECT_EQ(a->tls_seen, tls);
  }
  EXPECT_EQ(seen_find(back, "h", 995, "u"), nullptr);
  EXPECT_EQ(seen_find(back, "h", 1995, "v"), nullptr);

  const std::string old = "pop3poll-seen 1\naccount h u\nold\n";
  struct Case {
    uint16_t port;
    bool found;
  } cases[] = {{110, true}, {995, true}, {1995, false}, {2995, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    const SeenFile f = parse_seen(old);
    const SeenAccount *a = seen_find(f, "h", c.port, "u");
    EXPECT_EQ(a != nullptr, c.found);
    if (a != nullptr) {
      EXPECT_EQ(a->uids, std::vector<std::string>{"old"});
    }
  }
  SeenFile f = parse_seen(old);
  seen_update(&f, {"h", "u", {"new"}, "", "", 110});
  ASSERT_EQ(f.size(), 1u) << "the older entry goes with the account's own";
  EXPECT_EQ(seen_find(f, "h", 995, "u"), nullptr);
  // Ports no writer makes read as no entry; the mark without an account is no mark.
  for (const char *line : {"account h u 0\n", "account h u 65536\n", "account h u 0110\n", "account h u 1 2\n"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(parse_seen(std::string("pop3poll-seen 1\n") + line + "x\n").empty());
  }
  EXPECT_TRUE(parse_seen("pop3poll-seen 1\ntls seen\naccount h u 110\nx\n").at(0).tls_seen == false);
}

TEST(Pop3pollSeen, WrittenWholeAndReadBack) {
  e2e::TempDir tmp;
  const std::string path = tmp.file("uids.xml.seen");
  SeenFile none;
  EXPECT_EQ(read_seen(path, &none), 0) << "a missing file is empty";
  EXPECT_TRUE(none.empty());
  const SeenFile file = {{"h", "u", {"a", "b"}}};
  // A temporary file a crash left behind goes at the next read.
  e2e::write_file(path + ".tmp.AbC123", "torn", 0600);
  ASSERT_EQ(write_seen(path, file), 0);
  SeenFile back;
  ASSERT_EQ(read_seen(path, &back), 0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].uids, file[0].uids);
  EXPECT_EQ(e2e::count_files(tmp.path()), 1u) << "nothing but the file stays";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder where the file should be: refused, not taken for empty.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_seen(path, &back), EINVAL);
  EXPECT_NE(write_seen(path, file), 0);
  EXPECT_EQ(e2e::count_files(tmp.path()), 0u) << "the failed write leaves no temporary file";
}

}  // namespace

namespace {

// ---- name servers, wording, signals, password sources ----------------------

TEST(Pop3pollNameServer, EachTextIsAServerOrRefused) {
  const struct {
    const char *text;
    NameServer kind;
  } cases[] = {
      {"192.0.2.1", NameServer::ipv4},      {"192.0.2.1:5353", NameServer::other},
      {"::1", NameServer::other},           {"[::1]:5353", NameServer::other},
      {"2001:db8::1", NameServer::other},   {"foo", NameServer::invalid},
      {"999.1.1.1", NameServer::invalid},   {"0.0.0.0", NameServer::invalid},
      {"::", NameServer::invalid},          {"[::1]", NameServer::invalid},
      {"[192.0.2.1]:53", NameServer::invalid}, {"192.0.2.1:0", NameServer::invalid},
      {"192.0.2.1:70000", NameServer::invalid}, {"", NameServer::invalid},
      {"[::1]:", NameServer::invalid},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nameserver_kind(c.text), c.kind);
  }
}

TEST(Pop3pollNameServer, BadValueIsAOneLineUsageError) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  for (const char *bad : {"foo", "::", "999.1.1.1", "0.0.0.0", "[::1]"}) {
    SCOPED_TRACE(bad);
    e2e::Result r = e2e::run_poller({"--store", tmp.file("s.xml"), "--nameserver", bad, "--password-file", secret,
                                     "pop3://a@nowhere.test"},
                                    20);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("--nameserver ") + bad + ": not the address of a name server"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// A name server on loopback that answers each A question with addr and
// every other question with no record, and counts what it was asked.
class TinyDns {
 public:
  TinyDns(int family, const char *bind_addr, std::array<uint8_t, 4> addr) : addr_(addr) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, bind_addr, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, bind_addr, &a->sin_addr);
      len = sizeof *a;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
      return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  int questions() const { return questions_; }

 private:
  void serve() {
    for (int round = 0; round < 600 && !stop_; round++) {  // at most 60 s
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t q[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 17) continue;
      questions_++;
      size_t end = 12;
      while (end < size_t(n) && q[end] != 0) end += q[end] + 1;
      if (end + 5 > size_t(n)) continue;
      const bool a_record = q[end + 1] == 0 && q[end + 2] == 1;
      std::vector<uint8_t> r(q, q + end + 5);
      r[2] = 0x84 | (q[2] & 0x01);  // an answer, authoritative, RD as asked
      r[3] = 0x00;
      r[6] = 0;
      r[7] = a_record ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (a_record) {
        const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, addr_[0], addr_[1], addr_[2], addr_[3]};
        r.insert(r.end(), answer, answer + sizeof answer);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::array<uint8_t, 4> addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// The name servers given are the ones asked: an IPv6 one (with and without
// brackets and port) and an IPv4 one with a port. Its answer names
// 127.0.0.9, where nothing listens.
TEST(Pop3pollNameServer, TheServerGivenAnswers) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  TinyDns v6(AF_INET6, "::1", {127, 0, 0, 9});
  TinyDns v4(AF_INET, "127.0.0.1", {127, 0, 0, 9});
  ASSERT_NE(v6.port(), 0) << "no UDP socket on ::1";
  ASSERT_NE(v4.port(), 0);
  const std::string texts[] = {"[::1]:" + std::to_string(v6.port()), "127.0.0.1:" + std::to_string(v4.port())};
  for (const std::string &ns : texts) {
    SCOPED_TRACE(ns);
    const int before = v6.questions() + v4.questions();
    e2e::Result r = e2e::run_poller({"--json", "--no-ssl", "--store", tmp.file("s.xml"), "--timeout", "10",
                                     "--nameserver", ns, "--password-file", secret, "pop3://a@mail.test:1"},
                                    30);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("no connection to mail.test:1: Connection refused"), std::string::npos) << r.out << r.err;
    EXPECT_GT(v6.questions() + v4.questions(), before);
  }
}

// A TCP port that takes connections (the kernel's backlog) and never says a
// word: no greeting, no TLS handshake.
class Mute {
 public:
  Mute() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Mute() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // Whether a connection came within seconds.
  bool wait_for_client(int seconds) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, seconds * 1000) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One cause, one wording and one class, whichever time limit ends it: the
// poll's (--timeout) or the layer's own. Nothing listens on 127.0.0.9.
TEST(Pop3pollWording, EachCauseSaysWhatHung) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  Mute mute;
  ASSERT_NE(mute.port(), 0);
  TinyDns unused(AF_INET, "127.0.0.1", {127, 0, 0, 9});
  // A UDP port that never answers: a silent name server.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_len = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&sa), sa_len), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&sa), &sa_len), 0);
  const std::string quiet_ns = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string mute_port = std::to_string(mute.port());
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string text;
  } rows[] = {
      {"silent name server, --timeout 3", {"--timeout", "3", "--nameserver", quiet_ns, "pop3://a@nowhere.test"}, 3,
       "no answer from the name server for nowhere.test"},
      {"silent name server, no --timeout", {"--timeout", "0", "--nameserver", quiet_ns, "pop3://a@nowhere.test"}, 3,
       "no answer from the name server for nowhere.test"},
      {"stalled TLS handshake", {"--timeout", "3", "pop3s://a@127.0.0.1:" + mute_port}, 5,
       "TLS: no answer in the TLS handshake with 127.0.0.1:" + mute_port + " within 3 s"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"--store", tmp.file("s.xml"), "--password-file", secret};
    args.insert(args.end(), row.args.begin(), row.args.end());
    e2e::Result r = e2e::run_poller(args, 60);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE(r.out.find("; " + row.text + " (error 60"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no connection within"), std::string::npos) << r.out;
  }
  close(silent);
}

// A refused connect on 995 is no TLS failure, and -v does not call it one;
// without -v libevent's own messages (a name server that failed) stay off
// the terminal.
TEST(Pop3pollWording, DebugOutputSaysWhatHappened) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  e2e::Result refused = e2e::run_poller(
      {"-v", "--store", tmp.file("s.xml"), "--timeout", "10", "--password-file", secret, "pop3://a@127.0.0.9"}, 30);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("connect to 127.0.0.9:995: Connection refused"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("closed by peer"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("] tls: "), std::string::npos) << refused.err;
  // An address needs no resolver: its set-up is one line, not the resolver
  // library's own echo of every option.
  EXPECT_EQ(refused.err.find("dns(0): Setting"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("dns(0): Parsing"), std::string::npos) << refused.err;
  EXPECT_LE(std::count(refused.err.begin(), refused.err.end(), '\n'), 10) << refused.err;
  // Nothing on 127.0.0.9:53: the name server fails at once.
  e2e::Result quiet = e2e::run_poller({"--store", tmp.file("s.xml"), "--timeout", "20", "--nameserver", "127.0.0.9",
                                       "--password-file", secret, "pop3://a@nowhere.test"},
                                      60);
  EXPECT_EQ(quiet.status, 3) << quiet.err;
  EXPECT_EQ(quiet.err.find("ameserver"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("[msg]"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("[warn]"), std::string::npos) << quiet.err;
}

// Ctrl-C or TERM during a poll or while --watch waits: the store is
// written, the run says "interrupted" and ends with 128 + the signal.
TEST(Pop3pollSignals, InterruptKeepsTheStoreAndSaysSo) {
  Mute mute;
  ASSERT_NE(mute.port(), 0);
  const struct {
    const char *name;
    int sig;
    bool watching;
  } rows[] = {
      {"Ctrl-C during a poll", SIGINT, false},
      {"TERM during a poll", SIGTERM, false},
      {"TERM while --watch waits", SIGTERM, true},
      {"Ctrl-C while --watch waits", SIGINT, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir tmp;
    std::string secret = tmp.file("pw"), store = tmp.file("s.xml");
    e2e::write_file(secret, "pw\n", 0600);
    std::vector<std::string> args{"--no-ssl", "--store", store, "--timeout", "30", "--password-file", secret};
    if (row.watching) {
      args.insert(args.end(), {"--watch", "60", "pop3://a@127.0.0.9:1"});
    } else {
      args.push_back("pop3://a@127.0.0.1:" + std::to_string(mute.port()));
    }
    e2e::Running running = e2e::start_poller(args);
    if (row.watching) {
      // The first poll is done once its store is written.
      for (int i = 0; i < 100 && !std::filesystem::exists(store); i++) usleep(100 * 1000);
      ASSERT_TRUE(std::filesystem::exists(store));
    } else {
      ASSERT_TRUE(mute.wait_for_client(10)) << "the poller never connected";
      usleep(200 * 1000);  // its signal events are in place long before its first connect
    }
    kill(running.pid, row.sig);
    // The signal ends it, not a limit: a poller it leaves running is killed
    // after 20 s, before its --timeout (30 s) or --watch (60 s) could end it.
    e2e::Result r = running.wait(20);
    EXPECT_EQ(r.status, 128 + row.sig) << r.out << r.err;
    EXPECT_NE(r.err.find("pop3poll: interrupted\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no answer from the library"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(store)) << "the store is written";
  }
}

// Whether process pid runs the poller (not the test's fork before its exec,
// which still holds the test's descriptors) and holds path open.
bool holds_open(pid_t pid, const std::string &path) {
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  // The poller itself, not the test's fork before the exec: under an
  // emulator the executable is the emulator's, so its arguments tell.
  const std::string cmdline = e2e::read_file(proc + "/cmdline");
  bool poller = false;
  for (size_t at = 0; at < cmdline.size() && !poller; at = cmdline.find('\0', at) + 1) {
    const std::string arg = cmdline.substr(at, cmdline.find('\0', at) - at);
    poller = std::filesystem::path(arg).filename() == "pop3poll";
    if (cmdline.find('\0', at) == std::string::npos) break;
  }
  if (!poller) return false;
  const std::string fds = proc + "/fd";
  for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) return true;
  }
  return false;
}

// Wherever the poller waits before or outside its loop's turns, SIGINT and
// SIGTERM end it within a second with 128 + the signal, and the store's
// lock is free again. Each row: what it waits for, and what the poller
// holds open once it waits there.
TEST(Pop3pollSignals, HeardWhereverThePollerWaits) {
  // The poller makes itself undumpable, so only root reads which files it
  // holds open, the sign that it waits where the row says.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the poller's open files are not readable by this user";
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_len = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&sa), sa_len), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&sa), &sa_len), 0);
  const std::string quiet_ns = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  enum class Wait { lock, password_fifo, name_server, password_command };
  const struct {
    const char *name;
    Wait wait;
    int sig;
  } rows[] = {
      {"TERM while another poller holds the store", Wait::lock, SIGTERM},
      {"Ctrl-C while another poller holds the store", Wait::lock, SIGINT},
      {"TERM while a password FIFO has no writer", Wait::password_fifo, SIGTERM},
      {"Ctrl-C while a password FIFO has no writer", Wait::password_fifo, SIGINT},
      {"TERM while the name server is silent", Wait::name_server, SIGTERM},
      {"TERM while the password command runs", Wait::password_command, SIGTERM},
      {"Ctrl-C while the password command runs", Wait::password_command, SIGINT},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir tmp;
    const std::string store = tmp.file("s.xml"), lock = store + ".lock";
    std::string secret = tmp.file("pw");
    e2e::write_file(secret, "pw\n", 0600);
    int held = -1;
    if (row.wait == Wait::lock) {
      held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    if (row.wait == Wait::password_fifo) {
      secret = tmp.file("fifo");
      ASSERT_EQ(mkfifo(secret.c_str(), 0600), 0);
    }
    std::vector<std::string> args{"--no-ssl", "--store", store, "--timeout", "0"};
    if (row.wait == Wait::password_command)
      args.insert(args.end(), {"--password-command", "sleep 30"});
    else
      args.insert(args.end(), {"--password-file", secret});
    if (row.wait == Wait::name_server) args.insert(args.end(), {"--nameserver", quiet_ns});
    args.push_back(row.wait == Wait::name_server ? "pop3://a@nowhere.test" : "pop3://a@127.0.0.9:1");
    e2e::Running running = e2e::start_poller(args);
    // Waiting where the row says: the file open, or the name server asked.
    const std::string awaited = row.wait == Wait::lock ? lock : secret;
    bool waiting = false;
    pid_t command = 0;
    for (int i = 0; i < 200 && !waiting; i++) {
      if (row.wait == Wait::name_server) {
        pollfd p{silent, POLLIN, 0};
        waiting = poll(&p, 1, 50) == 1;
      } else if (row.wait == Wait::password_command) {
        command = std::atoi(e2e::read_file("/proc/" + std::to_string(running.pid) + "/task/" +
                                           std::to_string(running.pid) + "/children").c_str());
        waiting = command > 0;
        if (!waiting) usleep(50 * 1000);
      } else {
        waiting = holds_open(running.pid, awaited);
        if (!waiting) usleep(50 * 1000);
      }
    }
    ASSERT_TRUE(waiting) << "the poller never came to wait there";
    const auto start = std::chrono::steady_clock::now();
    kill(running.pid, row.sig);
    e2e::Result r = running.wait(20);
    EXPECT_EQ(r.status, 128 + row.sig) << r.out << r.err;
    if (command > 0) {  // the command ends with the poller
      bool gone = false;
      for (int i = 0; i < 50 && !gone; i++) {
        const std::string stat = e2e::read_file("/proc/" + std::to_string(command) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone) usleep(100 * 1000);
      }
      EXPECT_TRUE(gone) << "the password command " << command << " still runs";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (held >= 0) close(held);
    const int free_again = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (free_again >= 0) {
      EXPECT_EQ(flock(free_again, LOCK_EX | LOCK_NB), 0) << "the store's lock is free";
      close(free_again);
    }
    char drain[512];
    while (recv(silent, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  close(silent);
}

// At the limit, whatever the command started ends with it: a child that
// holds the output pipe would keep a reader of the poller's output waiting.
TEST(Pop3pollSecrets, CommandAndItsChildrenEndAtTheLimit) {
  e2e::TempDir tmp;
  const std::string pid_file = tmp.file("child");
  std::string password, error;
  const std::string command = "sleep 30 & echo $! > " + pid_file + "; wait";
  ASSERT_FALSE(run_password_command(command, &password, &error, 1));
  EXPECT_NE(error.find("nothing to read within 1 s"), std::string::npos) << error;
  const pid_t child = std::stoi(e2e::read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; i++) {
    std::string stat = e2e::read_file("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) usleep(100 * 1000);
  }
  EXPECT_TRUE(gone) << "the command's child " << child << " still runs";
}

TEST(Pop3pollNetrc, FindsTheAccountsEntry) {
  const std::string text =
      "machine empty.example login anna password \"\"\n"
      "machine other.example login anna password one\n"
      "machine mail.example login anna password two\n"
      "machine mail.example login bob password \"with blank\"\n"
      "macdef init\nmachine mail.example login carl password macro\n\n"
      "machine MAIL.example password nologin\n"
      "default login dora password fallback\n";
  const struct {
    const char *machine, *login;
    bool found;
    const char *password;
  } cases[] = {
      {"mail.example", "anna", true, "two"},
      {"mail.example", "bob", true, "with blank"},
      {"mail.example", "carl", true, "nologin"},  // the macro's words are no entry
      {"other.example", "anna", true, "one"},
      {"third.example", "dora", true, "fallback"},
      {"third.example", "erik", false, ""},
      {"empty.example", "anna", true, ""},  // an empty quoted word ends nothing
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.login) + "@" + c.machine);
    std::string password;
    EXPECT_EQ(netrc_password(text, c.machine, c.login, &password), c.found);
    EXPECT_EQ(password, c.password);
  }
  std::string password;
  EXPECT_FALSE(netrc_password("machine h login u\n", "h", "u", &password)) << "no password in the entry";
  EXPECT_FALSE(netrc_password("", "h", "u", &password));
}

// ~/.netrc serves an account given without a password option, and is
// refused when others can read it; nothing listens on the account's port.
TEST(Pop3pollNetrc, UsedForAUrlWithoutPasswordOption) {
  e2e::TempDir tmp;
  const std::string home = tmp.file("home"), netrc = tmp.file("home/.netrc");
  std::filesystem::create_directories(home);
  e2e::RunOptions run{{{"HOME", home}}, {}, -1, false, ""};
  const std::vector<std::string> args{"--json", "--no-ssl", "--timeout", "5", "--store", tmp.file("s.xml"),
                                      "pop3://anna@127.0.0.9:1"};
  const struct {
    const char *name, *text;
    unsigned mode;
    int status;
    const char *err;
  } rows[] = {
      {"no file", nullptr, 0, 2, "no password"},
      {"readable by others", "machine 127.0.0.9 login anna password pw\n", 0644, 2, "readable by group or others"},
      {"no entry for the account", "machine 127.0.0.9 login bob password pw\n", 0600, 2, "no password"},
      {"the account's entry", "machine 127.0.0.9 login anna password pw\n", 0600, 4, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(netrc);
    if (row.text) e2e::write_file(netrc, row.text, row.mode);
    e2e::Result r = e2e::run_poller(args, 30, run);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    if (row.status == 4) {
      EXPECT_EQ(e2e::only_account(r)["server"], "127.0.0.9") << r.out;
    }
  }
}

// The poller on a pseudo-terminal as its standard input, the test typing.
struct TypedRun {
  int status = -1;
  std::string screen;    // what the terminal showed
  bool echo_back = false;  // the terminal echoes again afterwards
  int signal = 0;          // the signal that ended the poller
};

TypedRun run_on_terminal(const std::vector<std::string> &args, const std::string &typed,
                         const std::map<std::string, std::string> &env, const std::string &ask = "Password for ") {
  TypedRun out;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return out;
  // The test keeps the terminal's other end open, to read its settings
  // once the poller is gone.
  pid_t pid = fork();
  if (pid < 0) return out;
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    setenv("LC_ALL", "C.UTF-8", 1);  // the prompt's text read in UTF-8 on any machine
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv = e2e::poller_argv();
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  bool typed_yet = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.screen.append(buf, size_t(n));
    }
    if (!typed_yet && out.screen.find(ask) != std::string::npos) {
      usleep(100 * 1000);
      if (write(master, typed.data(), typed.size()) != ssize_t(typed.size())) break;
      typed_yet = true;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      struct termios t {};
      out.echo_back = tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
      for (;;) {  // what is left on the terminal
        char buf[512];
        pollfd q{master, POLLIN, 0};
        if (poll(&q, 1, 50) != 1) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.screen.append(buf, size_t(n));
      }
      out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      out.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
      close(master);
      close(slave);
      return out;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  close(slave);
  return out;
}

// On a terminal with no password source, and for --password-file - on a
// terminal, the poller asks without echo; nothing listens on the port, so
// a password that came through ends in a failed connect (4), not a usage
// error (2).
TEST(Pop3pollPrompt, AsksWithoutEchoOnATerminal) {
  if (!e2e::can_open_pty()) GTEST_SKIP() << "no pseudo-terminal can be opened here (is /dev/pts mounted?)";
  e2e::TempDir tmp;
  std::filesystem::create_directories(tmp.file("home"));
  const std::map<std::string, std::string> env{{"HOME", tmp.file("home")}};
  const std::vector<std::string> base{"--no-ssl", "--timeout", "5", "--store", tmp.file("s.xml")};
  const struct {
    const char *name;
    std::vector<std::string> extra;
    std::string typed;
    int status;
  } rows[] = {
      {"no password source", {"pop3://anna@127.0.0.9:1"}, "hush-typed\n", 4},
      {"--password-file -", {"--password-file", "-", "pop3://anna@127.0.0.9:1"}, "hush-typed\n", 4},
      {"nothing typed", {"pop3://anna@127.0.0.9:1"}, "\n", 2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    TypedRun r = run_on_terminal(args, row.typed, env);
    EXPECT_EQ(r.status, row.status) << r.screen;
    EXPECT_NE(r.screen.find("Password for anna@127.0.0.9: "), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("hush-typed"), std::string::npos) << "echoed: " << r.screen;
    EXPECT_TRUE(r.echo_back) << "the terminal's echo is back on";
  }
}

// Ctrl-C on the terminal, at the prompt and in --watch's wait: the run
// says so on a line of its own, the terminal echoes again.
TEST(Pop3pollPrompt, CtrlCSaysInterruptedOnItsOwnLine) {
  e2e::TempDir tmp;
  std::filesystem::create_directories(tmp.file("home"));
  const std::map<std::string, std::string> env{{"HOME", tmp.file("home")}};
  TypedRun prompt = run_on_terminal({"--no-ssl", "--store", tmp.file("s.xml"), "pop3://anna@127.0.0.9:1"}, "\x03", env);
  EXPECT_EQ(prompt.status, 130) << prompt.screen;
  EXPECT_NE(prompt.screen.find("Password for anna@127.0.0.9: \r\npop3poll: interrupted\r\n"), std::string::npos)
      << prompt.screen;
  EXPECT_TRUE(prompt.echo_back);
  const std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  TypedRun wait = run_on_terminal({"--no-ssl", "--timeout", "5", "--watch", "60", "--store", tmp.file("s.xml"),
                                   "--password-file", secret, "pop3://anna@127.0.0.9:1"},
                                  "\x03", env, "(port 1, plain)");
  EXPECT_EQ(wait.status, 130) << wait.screen;
  EXPECT_NE(wait.screen.find("^C\r\npop3poll: interrupted\r\n"), std::string::npos) << wait.screen;
}

// A password command that asks on the terminal gets its answer there: it
// runs in a process group of its own, which holds the terminal meanwhile.
TEST(Pop3pollPrompt, PasswordCommandCanAskOnTheTerminal) {
  if (!e2e::can_open_pty()) GTEST_SKIP() << "no pseudo-terminal can be opened here (is /dev/pts mounted?)";
  e2e::TempDir tmp;
  TypedRun r = run_on_terminal({"--no-ssl", "--timeout", "5", "--store", tmp.file("s.xml"), "--password-command",
                                "printf 'command asks: ' >&2; read -r p; echo \"$p\"", "pop3://anna@127.0.0.9:1"},
                               "typed-here\n", {{"HOME", tmp.path()}}, "command asks: ");
  EXPECT_EQ(r.status, 4) << r.screen;
  EXPECT_NE(r.screen.find("no connection to 127.0.0.9:1"), std::string::npos) << r.screen;
}

TEST(Pop3pollUsage, InsecureSaysTheCertificateIsNotChecked) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw");
  e2e::write_file(secret, "pw\n", 0600);
  e2e::Result r = e2e::run_poller({"--insecure", "--store", tmp.file("s.xml"), "--timeout", "5", "--password-file",
                                   secret, "pop3s://a@127.0.0.9:1"},
                                  30);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("pop3poll: warning: --insecure: TLS certificates are not checked"), std::string::npos) << r.err;
}

// ---- Per-account settings: accounts-file lines and their options.

TEST(Pop3pollAccounts, SettingsBelowAnAccountAreItsOwn) {
  e2e::TempDir tmp;
  const std::string ca = tmp.file("ca.pem"), cert = tmp.file("c.pem");
  e2e::write_file(ca, "x");
  e2e::write_file(cert, "x");
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("aB");
  std::vector<AccountSpec> out;
  std::string error;
  const std::string text = "pop3://a@h1 pw one\n"
                           "  ca-path " + ca + "\n"
                           "  # a comment inside\n"
                           "  tls required\n"
                           "\ttls-min 1.3\n"
                           "  tls-fingerprint " + colons + "\n"
                           "  client-cert " + cert + "\n"
                           "  client-key " + cert + "\n"
                           "  timeout 15\n"
                           "  fast-poll no\n"
                           "  auth scram-sha-256\n"
                           "pop3://b@h2 secret with blanks\n";
  ASSERT_TRUE(parse_accounts(text, &out, &error)) << error;
  ASSERT_EQ(out.size(), 2u);
  const AccountSettings &a = out[0].settings;
  EXPECT_EQ(out[0].password, "pw one");
  EXPECT_EQ(a.ca_path, ca);
  EXPECT_EQ(a.tls_policy, POP3LIB_TLS_REQUIRED);
  EXPECT_EQ(a.tls_min, CSOCK_TLS_1_3);
  EXPECT_EQ(a.fingerprint, colons);
  EXPECT_EQ(a.client_cert, cert);
  EXPECT_EQ(a.client_key, cert);
  EXPECT_EQ(a.timeout, 15);
  EXPECT_EQ(a.fast_poll, false);
  EXPECT_EQ(out[0].auth, POP3LIB_AUTH_SCRAM_SHA_256);
  // The next account starts with none of them.
  EXPECT_EQ(out[1].password, "secret with blanks");
  EXPECT_EQ(out[1].auth, -1);
  EXPECT_FALSE(out[1].settings.ca_path || out[1].settings.tls_policy || out[1].settings.tls_min ||
               out[1].settings.fingerprint || out[1].settings.timeout || out[1].settings.fast_poll);
  // An account's own setting wins over the option's.
  AccountSettings options;
  options.timeout = 60;
  options.tls_min = CSOCK_TLS_1_2;
  options.fingerprint = std::string(64, 'f');
  AccountSettings second = options;
  second.override_with(out[1].settings);
  options.override_with(a);
  EXPECT_EQ(options.timeout, 15);
  EXPECT_EQ(options.tls_min, CSOCK_TLS_1_3);
  EXPECT_EQ(second.timeout, 60);
  EXPECT_EQ(second.fingerprint, std::string(64, 'f'));
}

TEST(Pop3pollAccounts, BadSettingsNameTheirLine) {
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"  tls-min 1.3\npop3://a@h pw\n", "line 1: tls-min: a setting belongs below an account's line"},
      {"pop3://a@h pw\n  colour blue\n", "line 2: unknown setting \"colour\""},
      {"pop3://a@h pw\n\n  tls-min 1.1\n", "line 3: tls-min 1.1: takes 1.2 or 1.3"},
      {"pop3://a@h pw\n  tls-min\n", "line 2: tls-min : takes 1.2 or 1.3"},
      {"pop3://a@h pw\n  tls sometimes\n", "line 2: tls sometimes: takes opportunistic, required or fallback"},
      {"pop3://a@h pw\n  tls-fingerprint 12:34\n",
       "line 2: tls-fingerprint 12:34: not a SHA-256 fingerprint (64 hex digits, colons between the pairs allowed)"},
      {"pop3://a@h pw\n  timeout soon\n", "line 2: timeout soon: not a whole number of seconds"},
      {"pop3://a@h pw\n  timeout -5\n", "line 2: timeout -5: out of range (0 to 31536000)"},
      {"pop3://a@h pw\n  fast-poll maybe\n", "line 2: fast-poll maybe: takes yes or no"},
      {"pop3://a@h pw\n  ca-path /nonexistent/ca.pem\n", "line 2: ca-path /nonexistent/ca.pem: No such file or directory"},
      {"pop3://a@h pw\n  client-cert\n", "line 2: client-cert : needs a file"},
      {"pop3://a@h pw\n  auth kerberos\n",
       "line 2: auth kerberos: takes auto, user, plain, login, cram-md5, scram-sha-1, scram-sha-256, "
       "scram-sha-1-plus, scram-sha-256-plus, xoauth2 or oauthbearer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<AccountSpec> out;
    std::string error;
    EXPECT_FALSE(parse_accounts(c.text, &out, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Pop3pollAccounts, FingerprintForms) {
  const std::string digits(64, 'a');
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("F0");
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {digits, true},
      {colons, true},
      {"AbCd" + digits.substr(4), true},
      {digits.substr(2), false},
      {digits + "aa", false},
      {digits.substr(1) + "g", false},
      {":" + digits, false},
      {digits + ":", false},
      {colons.substr(0, colons.size() - 3), false},
      {"a:" + digits.substr(1), false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fingerprint_form(c.text), c.ok);
  }
}

TEST(Pop3pollReason, PinnedCertificateMismatchIsATlsFailureWithItsReason) {
  const char *detail = "certificate fingerprint AB:CD is not the pinned one";
  const struct {
    const char *name;
    PollFacts facts;
    FailClass cls;
    std::string text;
  } cases[] = {
      {"on 995", facts(604, "Problem 5", CSOCK_PROBLEM_CERT, CSOCK_VERIFY_PIN, detail), FailClass::tls,
       std::string("TLS: ") + detail},
      {"after STLS", tls_failed(624, true, CSOCK_VERIFY_PIN, detail), FailClass::tls,
       std::string("TLS: certificate refused after STLS: ") + detail + "; the password was not sent"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reason r = explain(c.facts);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.text, c.text);
  }
}

// Every bad value, as an option or an accounts-file line, is one line on
// stderr and status 2, before any store or connection.
TEST(Pop3pollUsage, TlsSettingsRefusedWithStatus2) {
  e2e::TempDir tmp;
  const std::string tls = tmp.file("tls");
  ASSERT_EQ(system((std::string(POP3POLL_SOURCE_DIR "/../../tests/support/servers/tls.sh ") + tls).c_str()), 0);
  const std::string secret = tmp.file("pw"), store = tmp.file("s.xml");
  e2e::write_file(secret, "pw\n", 0600);
  const std::string cert = tls + "/server.pem", key = tls + "/server.key", other_key = tls + "/elsewhere.key";
  const auto accounts = [&](const std::string &name, const std::string &lines) {
    const std::string path = tmp.file(name);
    e2e::write_file(path, "pop3://a@127.0.0.9 pw\n" + lines, 0600);
    return path;
  };
  const std::vector<std::string> url = {"--password-file", secret, "pop3://a@127.0.0.9:1"};
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"--tls-min 1.1", {"--tls-min", "1.1"}, "pop3poll: --tls-min 1.1: takes 1.2 or 1.3"},
      {"--tls-fingerprint too short", {"--tls-fingerprint", "AB:CD"}, "pop3poll: --tls-fingerprint AB:CD: not a SHA-256"},
      {"--ca-path missing", {"--ca-path", tmp.file("none")}, "none: No such file or directory"},
      {"--ca-path not CAs", {"--ca-path", secret}, "pw: no usable CA certificates"},
      {"--ca-file and --ca-path", {"--ca-file", cert, "--ca-path", cert}, "--ca-file and --ca-path: give one of them"},
      {"--client-cert missing", {"--client-cert", tmp.file("none")}, "--client-cert"},
      {"--client-cert without a key", {"--client-cert", cert}, "no unencrypted private key in"},
      {"--client-key of another certificate", {"--client-cert", cert, "--client-key", other_key},
       "does not belong to the client certificate"},
      {"--client-key alone", {"--client-key", key}, "a client key without a client certificate"},
      {"accounts file: tls-min", {"--accounts", accounts("a1", "  tls-min 1.0\n")}, "a1: line 2: tls-min 1.0: takes 1.2 or 1.3"},
      {"accounts file: unknown name", {"--accounts", accounts("a2", "  tls-pin AA\n")}, "a2: line 2: unknown setting \"tls-pin\""},
      {"accounts file: key of another certificate",
       {"--accounts", accounts("a3", "  client-cert " + cert + "\n  client-key " + other_key + "\n")},
       "pop3://a@127.0.0.9: the key in"},
  };
  const e2e::RunOptions no_netrc{{{"HOME", tmp.path()}}, {}, -1, false, ""};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--store", store, "--timeout", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(c.args.begin(), c.args.end(), "--accounts") == c.args.end()) args.insert(args.end(), url.begin(), url.end());
    e2e::Result r = e2e::run_poller(args, 20, no_netrc);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(std::filesystem::exists(store)) << "no poll";
  }
}

}  // namespace
