// The poller's own parsing and escaping, and its refusals, which need no
// server: bad URLs, secret files others can read, usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "e2e_support.h"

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
  EXPECT_FALSE(parse_accounts("pop3://a@h1\n", &out, &error));
  EXPECT_EQ(error, "line 1: no password");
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

TEST(Pop3pollText, DatesAndWidths) {
  EXPECT_EQ(mail_date_utc(0), "");
  EXPECT_EQ(mail_date_utc(1), "2006-01-01T00:00:01Z");
  EXPECT_EQ(mail_date_utc(1700000000u - 1136073600u), "2023-11-14T22:13:20Z");
  EXPECT_EQ(mail_date_local(0), "-");
  EXPECT_EQ(fit("ab", 4), "ab  ");
  EXPECT_EQ(fit("abcdef", 4), "abc\u2026");
  EXPECT_EQ(fit("\u00e4\u00f6\u00fc", 3), "\u00e4\u00f6\u00fc");
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *reason;  // part of the message on stderr
};

TEST(Pop3pollUsage, RefusesWithStatus2AndAReason) {
  e2e::TempDir tmp;
  std::string secret = tmp.file("pw"), open = tmp.file("pw-open"), accounts = tmp.file("acc");
  e2e::write_file(secret, "pw\n", 0600);
  e2e::write_file(open, "pw\n", 0644);
  e2e::write_file(accounts, "pop3://a@127.0.0.1 pw\n", 0640);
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
      {"bad timeout", {"--timeout", "soon", "--password-file", secret, "pop3://a@h"}, "--timeout"},
      {"count without watch", {"--count", "2", "--password-file", secret, "pop3://a@h"}, "--watch"},
      {"unknown option", {"--frobnicate"}, "usage"},
      {"missing CA file", {"--store", store, "--ca-file", tmp.file("none.pem"), "--password-file", secret,
                           "pop3://a@127.0.0.1"}, "none.pem"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Result r = e2e::run_poller(c.args, 20);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST(Pop3pollUsage, HelpAndVersion) {
  e2e::Result help = e2e::run_poller({"--help"}, 20);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: pop3poll"), std::string::npos);
  e2e::Result version = e2e::run_poller({"--version"}, 20);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pop3poll ", 0), 0u);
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
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.json["accounts"][0]["error_code"], 604) << r.out;
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/pop3poll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
