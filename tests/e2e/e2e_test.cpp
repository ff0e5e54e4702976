// The real poller against real servers on loopback: Dovecot (plain 110,
// TLS 995, and an instance with 995 closed), popa3d, and a fake server that
// stalls or drops the connection on request. The servers come from the CTest
// fixture (tests/support/servers/servers.sh); each case refills the mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "e2e_support.h"

using e2e::Mail;
using e2e::Result;
using nlohmann::json;

namespace {

constexpr int kSslOk = 3, kPlainOk = 4, kTrySsl = 1;

class E2E : public testing::Test {
 protected:
  void SetUp() override {
    env_ = e2e::load_servers_env(E2E_SERVERS_DIR);
    ASSERT_FALSE(env_.empty()) << "servers not started (fixture e2e_servers)";
    maildir_ = std::make_unique<e2e::Maildir>(env_["MAIL_ROOT"] + "/" + env_["USER"]);
    maildir_->reset();
    pass_ = tmp_.file("password");
    e2e::write_file(pass_, env_["PASSWORD"] + "\n");
    store_ = tmp_.file("uids.xml");
  }

  // Mails dated one hour apart, subjects "mail 01", "mail 02", ...
  void fill(int n, int first = 1) {
    for (int i = first; i < first + n; i++) maildir_->add(numbered(i), i);
  }
  // The store counts a mail as new only when it is dated within 3.5 days of
  // the clock, so the mails are dated a day back, ten minutes apart.
  static time_t base_date() {
    static const time_t base = time(nullptr) / 60 * 60 - 86400;
    return base;
  }
  static Mail numbered(int i) {
    Mail m;
    char subject[16];
    snprintf(subject, sizeof subject, "mail %02d", i);
    m.subject = subject;
    m.date = base_date() + i * 600;
    return m;
  }

  Result poll(const std::string &url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--json", "--store", store_, "--password-file", pass_, "--timeout", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return e2e::run_poller(args);
  }
  Result poll_dovecot(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--ca-file", env_["CA_FILE"]});
    return poll("pop3://" + env_["USER"] + "@" + env_["DOVECOT"], extra);
  }

  std::map<std::string, std::string> env_;
  e2e::TempDir tmp_;
  std::unique_ptr<e2e::Maildir> maildir_;
  std::string pass_, store_;
};

std::string dump(const Result &r) { return "stdout: " + r.out + "\nstderr: " + r.err; }

TEST_F(E2E, Port110UsesTlsOn995WhenItIsOpen) {
  fill(3);
  Result r = poll_dovecot();
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["ssl_state"], kSslOk);
  EXPECT_EQ(a["connect_port"], 995);
  EXPECT_EQ(a["port"], 110);
  EXPECT_TRUE(a["tls"].get<bool>());
  EXPECT_TRUE(a["events"].empty());
  EXPECT_EQ(a["error_code"], 0);
  EXPECT_EQ(a["error_text"], "");
  EXPECT_EQ(e2e::subjects(a), (std::vector<std::string>{"mail 01", "mail 02", "mail 03"}));
  EXPECT_EQ(a["mails"][0]["from"], "Alice Example");
  EXPECT_EQ(a["mails"][0]["from_address"], "alice@example.org");
  time_t first = numbered(1).date;
  struct tm utc;
  gmtime_r(&first, &utc);
  char iso[32];
  strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
  EXPECT_EQ(a["mails"][0]["date_utc"], iso);
  EXPECT_EQ(a["mails"][0]["date"], first - 1136073600);
}

TEST_F(E2E, Port995ClosedFallsBackToPlainWithOneEvent) {
  fill(2);
  // Two polls in one invocation: the fall-back event comes once per port setting.
  Result r = poll("pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"], {"--watch", "1", "--count", "2"});
  ASSERT_EQ(r.status, 0) << dump(r);
  ASSERT_EQ(r.rounds.size(), 2u) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["ssl_state"], kPlainOk);
  EXPECT_EQ(a["connect_port"], 110);
  EXPECT_FALSE(a["tls"].get<bool>());
  EXPECT_EQ(a["events"], json::array({294}));
  EXPECT_EQ(a["number"], 2);
}

TEST_F(E2E, UntrustedCertificateFailsWithoutFallingBack) {
  fill(1);
  for (const std::string &ca : {std::string(), env_["OTHER_CA_FILE"]}) {
    SCOPED_TRACE(ca.empty() ? "system store" : "unrelated CA");
    std::vector<std::string> extra;
    if (!ca.empty()) extra = {"--ca-file", ca};
    Result r = poll("pop3://" + env_["USER"] + "@" + env_["DOVECOT"], extra);
    EXPECT_EQ(r.status, 1) << dump(r);
    const json &a = e2e::only_account(r);
    EXPECT_FALSE(a["ok"].get<bool>());
    EXPECT_EQ(a["error_code"], 604);
    EXPECT_EQ(a["ssl_state"], kTrySsl) << "a certificate failure must not fall back to plain";
    EXPECT_EQ(a["connect_port"], 995);
    EXPECT_TRUE(a["events"].empty());
    EXPECT_TRUE(a["mails"].empty());
  }
}

TEST_F(E2E, WrongPasswordShowsTheServersText) {
  fill(1);
  e2e::write_file(pass_, "not-the-password\n");
  Result r = poll_dovecot();
  EXPECT_EQ(r.status, 1) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["error_code"], 622);
  EXPECT_EQ(a["error_text"], "Server antwortet:  [AUTH] Authentication failed.");
  EXPECT_NE(a["poll_state"].get<unsigned>() & 0x04u, 0u);
}

TEST_F(E2E, TwentyMailsListTheNewestSixteen) {
  fill(20);
  Result r = poll_dovecot();
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["number"], 16);
  std::vector<std::string> want;
  for (int i = 5; i <= 20; i++) want.push_back(numbered(i).subject);
  EXPECT_EQ(e2e::subjects(a), want);
}

TEST_F(E2E, MailArrivingBetweenPollsCountsAsNew) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  EXPECT_EQ(e2e::only_account(first)["number_new_last"], 0) << "the first poll knows no older state";
  maildir_->add(numbered(4), 4);
  Result second = poll_dovecot();
  ASSERT_EQ(second.status, 0) << dump(second);
  const json &a = e2e::only_account(second);
  EXPECT_EQ(a["number"], 4);
  EXPECT_EQ(a["number_new_last"], 1);
  EXPECT_TRUE(a["mails"][3]["new"].get<bool>());
  EXPECT_FALSE(a["mails"][2]["new"].get<bool>());
}

TEST_F(E2E, ReadMarkSurvivesARestartThroughTheStore) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][1]["uid"];
  Result marked = poll_dovecot({"--mark-read", uid});
  ASSERT_EQ(marked.status, 0) << dump(marked);
  EXPECT_EQ(e2e::only_account(marked)["number_read"], 1);
  EXPECT_EQ(e2e::only_account(marked)["mails"][1]["mark"], 1);
  Result restarted = poll_dovecot();
  ASSERT_EQ(restarted.status, 0) << dump(restarted);
  const json &a = e2e::only_account(restarted);
  EXPECT_EQ(a["number_read"], 1);
  EXPECT_EQ(a["mails"][1]["uid"], uid);
  EXPECT_EQ(a["mails"][1]["mark"], 1);
  EXPECT_EQ(a["mails"][0]["mark"], 0);
}

TEST_F(E2E, HiddenMailIsNotFetchedAgain) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][1]["uid"];
  Result hidden = poll_dovecot({"--hide", uid});
  ASSERT_EQ(hidden.status, 0) << dump(hidden);
  EXPECT_EQ(e2e::subjects(e2e::only_account(hidden)), (std::vector<std::string>{"mail 01", "mail 03"}));
  Result again = poll_dovecot();
  ASSERT_EQ(again.status, 0) << dump(again);
  EXPECT_EQ(e2e::subjects(e2e::only_account(again)), (std::vector<std::string>{"mail 01", "mail 03"}));
  EXPECT_EQ(e2e::only_account(again)["number"], 2);
  EXPECT_EQ(maildir_->size(), 3u) << "hiding never touches the server";
}

TEST_F(E2E, DeletedMailIsGoneFromTheMaildir) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][1]["uid"];
  Result deleted = poll_dovecot({"--delete", uid});
  ASSERT_EQ(deleted.status, 0) << dump(deleted);
  EXPECT_EQ(maildir_->size(), 2u);
  const json &a = e2e::only_account(deleted);
  EXPECT_EQ(e2e::subjects(a), (std::vector<std::string>{"mail 01", "mail 03"}));
  Result again = poll_dovecot();
  EXPECT_EQ(e2e::subjects(e2e::only_account(again)), (std::vector<std::string>{"mail 01", "mail 03"}));
}

// The oldest kept mail marks where the listing starts; deleting it must not
// make the run drop every mail after it.
TEST_F(E2E, DeletingTheOldestMailKeepsTheOthersListed) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][0]["uid"];
  Result deleted = poll_dovecot({"--delete", uid});
  ASSERT_EQ(deleted.status, 0) << dump(deleted);
  EXPECT_EQ(maildir_->size(), 2u);
  EXPECT_EQ(e2e::subjects(e2e::only_account(deleted)), (std::vector<std::string>{"mail 02", "mail 03"}));
}

struct BodyCase {
  const char *name;
  std::vector<std::string> headers;
  std::string subject, body;
  std::string want_subject, want_body_part;
};

TEST_F(E2E, BodyPreviewsDecodeSubjectsAndBodies) {
  const std::vector<BodyCase> cases = {
      {"latin1 q-word and qp body",
       {"MIME-Version: 1.0", "Content-Type: text/plain; charset=ISO-8859-1",
        "Content-Transfer-Encoding: quoted-printable"},
       "=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=", "Sch=F6ne Gr=FC=DFe,=\nbis bald\n", "Gr\u00fc\u00dfe aus K\u00f6ln",
       "Sch\u00f6ne Gr\u00fc\u00dfe,bis bald"},
      {"utf-8 b-word and base64 body",
       {"MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: base64"},
       "=?UTF-8?B?w5xiZXJzaWNodA==?=", "SGFsbG8gV2VsdCwgw6TDtsO8IQo=\n", "\u00dcbersicht",
       "Hallo Welt, \u00e4\u00f6\u00fc!"},
      {"plain ascii", {}, "plain subject", "just text\n", "plain subject", "just text"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    Mail m;
    m.headers = cases[i].headers;
    m.subject = cases[i].subject;
    m.body = cases[i].body;
    m.date = base_date() + long(i) * 60;
    maildir_->add(m, int(i) + 1);
  }
  Result r = poll_dovecot({"--body"});
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  ASSERT_EQ(a["mails"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const json &mail = a["mails"][i];
    EXPECT_EQ(mail["subject"], cases[i].want_subject);
    EXPECT_NE(mail["body"].get<std::string>().find(cases[i].want_body_part), std::string::npos) << mail["body"];
    EXPECT_FALSE(mail["body_truncated"].get<bool>());
  }
}

TEST_F(E2E, LongBodyIsCutAndSaysSo) {
  Mail m;
  m.body.clear();
  for (int i = 0; i < 200; i++) m.body += "line " + std::to_string(i) + " of a long body that fills the preview\n";
  maildir_->add(m, 1);
  Result r = poll_dovecot({"--body"});
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &mail = e2e::only_account(r)["mails"][0];
  EXPECT_TRUE(mail["body_truncated"].get<bool>());
  EXPECT_LE(mail["body"].get<std::string>().size(), 4096u);
  EXPECT_EQ(mail["body"].get<std::string>().rfind("line 0 of", 0), 0u);
}

class FakeServer : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    dir_ = env_["FAKE_DIR"];
    std::filesystem::remove_all(dir_ + "/mails");
    std::filesystem::create_directories(dir_ + "/mails");
    mode("ok");
  }
  void TearDown() override { mode("ok"); }
  void mode(const std::string &m) { e2e::write_file(dir_ + "/mode", m + "\n", 0644); }
  void add(int i) {
    e2e::write_file(dir_ + "/mails/uid-" + std::to_string(i) + ".eml", e2e::mail_text(numbered(i)), 0644);
  }
  // The fake server speaks plain POP3 only, on a port other than 110.
  Result poll_fake(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--no-ssl");
    return poll("pop3://" + env_["USER"] + "@" + env_["FAKE"], extra);
  }
  std::string dir_;
};

TEST_F(FakeServer, StallAfterGreetingEndsAtTheTimeLimit) {
  mode("stall");
  auto start = std::chrono::steady_clock::now();
  Result r = poll_fake({"--timeout", "2"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["error_code"], 603);
  EXPECT_EQ(a["error_text"], "Keine Antwort von \"127.0.0.4\"");
  EXPECT_LT(took, std::chrono::seconds(15)) << "the run's time limit, not the input time-out, must end it";
}

TEST_F(FakeServer, DropDuringTopFailsAndLosesNothing) {
  add(1);
  add(2);
  Result first = poll_fake({"--mark-read", "uid-2"});
  ASSERT_EQ(first.status, 0) << dump(first);
  ASSERT_EQ(e2e::only_account(first)["number_read"], 1);
  mode("drop-top");
  Result dropped = poll_fake();
  EXPECT_EQ(dropped.status, 1) << "a connection lost during TOP is a failed run\n" << dump(dropped);
  EXPECT_FALSE(e2e::only_account(dropped)["ok"].get<bool>());
  EXPECT_EQ(e2e::count_files(dir_ + "/mails"), 2u);
  mode("ok");
  Result again = poll_fake();
  ASSERT_EQ(again.status, 0) << dump(again);
  const json &a = e2e::only_account(again);
  EXPECT_EQ(a["number"], 2);
  EXPECT_EQ(a["number_read"], 1) << "the read mark must survive the failed run";
  EXPECT_EQ(a["mails"][1]["mark"], 1);
}

TEST_F(FakeServer, VerboseOutputNeverShowsThePassword) {
  add(1);
  Result r = poll_fake({"-v"});
  ASSERT_EQ(r.status, 0) << dump(r);
  EXPECT_EQ(r.err.find(env_["PASSWORD"]), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(env_["PASSWORD"]), std::string::npos) << r.out;
}

TEST_F(FakeServer, WatchPrintsOnlyWhatChanged) {
  add(1);
  add(2);
  std::vector<std::string> args{"--store", store_, "--password-file", pass_, "--no-ssl", "--watch", "1",
                                "--count", "2", "pop3://" + env_["USER"] + "@" + env_["FAKE"]};
  Result r = e2e::run_poller(args);
  ASSERT_EQ(r.status, 0) << dump(r);
  // The first poll lists the status and both mails; the unchanged second adds nothing.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

class Popa3d : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (env_["POPA3D"] != "yes") GTEST_SKIP() << "popa3d is not installed (see tests/support/servers/popa3d.sh)";
    mbox_ = env_["POPA3D_MBOX"];
    e2e::write_mbox(mbox_, {numbered(1), numbered(2), numbered(3)});
  }
  Result poll_popa3d(std::vector<std::string> extra = {}) {
    return poll("pop3://" + env_["USER"] + "@" + env_["POPA3D_ADDR"], extra);
  }
  std::string mbox_;
};

TEST_F(Popa3d, PollsAfterFallingBackToPlain) {
  Result r = poll_popa3d();
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["ssl_state"], kPlainOk);
  EXPECT_EQ(a["events"], json::array({294}));
  EXPECT_EQ(e2e::subjects(a), (std::vector<std::string>{"mail 01", "mail 02", "mail 03"}));
}

TEST_F(Popa3d, WrongPasswordShowsTheServersText) {
  e2e::write_file(pass_, "wrong\n");
  Result r = poll_popa3d();
  EXPECT_EQ(r.status, 1) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["error_code"], 622);
  EXPECT_EQ(a["error_text"], "Server antwortet:  Authentication failed (bad password?)");
}

TEST_F(Popa3d, DeleteShrinksTheMbox) {
  Result first = poll_popa3d();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][2]["uid"];
  Result deleted = poll_popa3d({"--delete", uid});
  ASSERT_EQ(deleted.status, 0) << dump(deleted);
  std::string mbox = e2e::read_file(mbox_);
  EXPECT_EQ(mbox.find("Subject: mail 03"), std::string::npos);
  EXPECT_NE(mbox.find("Subject: mail 02"), std::string::npos);
}

TEST_F(E2E, AccountsFilePollsSeveralServersAndReportsEachOutcome) {
  fill(2);
  std::string file = tmp_.file("accounts");
  e2e::write_file(file, "# two servers, one of them with a wrong password\n\n"
                        "pop3://" + env_["USER"] + "@" + env_["DOVECOT"] + " " + env_["PASSWORD"] + "\n" +
                        "pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"] + " wrong\n");
  Result r = e2e::run_poller({"--json", "--store", store_, "--ca-file", env_["CA_FILE"], "--accounts", file});
  EXPECT_EQ(r.status, 1) << dump(r);
  ASSERT_EQ(r.json["accounts"].size(), 2u) << dump(r);
  EXPECT_TRUE(r.json["accounts"][0]["ok"].get<bool>());
  EXPECT_EQ(r.json["accounts"][0]["number"], 2);
  EXPECT_FALSE(r.json["accounts"][1]["ok"].get<bool>());
  EXPECT_EQ(r.json["accounts"][1]["error_code"], 622);
}

TEST_F(E2E, HumanOutputShowsStatusAndMails) {
  Mail m = numbered(1);
  m.subject = "=?ISO-8859-1?Q?K=E4se?=";
  maildir_->add(m, 1);
  Result r = e2e::run_poller({"--store", store_, "--ca-file", env_["CA_FILE"], "--password-file", pass_,
                              "pop3://" + env_["USER"] + "@" + env_["DOVECOT"]});
  ASSERT_EQ(r.status, 0) << dump(r);
  EXPECT_NE(r.out.find("test@127.0.0.1: port 995 TLS, 1 mails, 0 new, 0 read\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Alice Example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("K\u00e4se"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no spinner when stderr is a pipe";
}

}  // namespace
