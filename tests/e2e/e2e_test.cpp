// The real poller against real servers on loopback: Dovecot (plain 110,
// TLS 995, and an instance with 995 closed), popa3d, and a fake server that
// stalls or drops the connection on request. The servers come from the CTest
// fixture (tests/support/servers/servers.sh); each case refills the mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"
#include "pop3lib.h"

using e2e::Mail;
using e2e::Result;
using nlohmann::json;

namespace {


// Fixture under nearly every case here. SetUp gives each test an emptied mailbox on the real
// server plus a password file and a store path in its own temporary folder; poll() then runs the
// poller as a separate process on them. What carries over from one poll to the next within a test
// is therefore the store path and the mailbox. The mailbox belongs to one fixed user, so two of
// these tests running at once would disturb each other.
class E2E : public testing::Test {
 protected:
  void SetUp() override {
    // The fixture's servers are found through this map. When it is empty the ASSERT returns from
    // SetUp with a fatal failure, and GoogleTest then skips the test body, so no case runs against
    // servers that are not there.
    env_ = e2e::load_servers_env(E2E_SERVERS_DIR);
    ASSERT_FALSE(env_.empty()) << "servers not started (fixture e2e_servers)";
    // operator[] adds an empty string for a key the map lacks, so a misspelt key gives an empty
    // path or host here instead of an error.
    maildir_ = std::make_unique<e2e::Maildir>(env_["MAIL_ROOT"] + "/" + env_["USER"]);
    maildir_->reset();
    pass_ = tmp_.file("password");
    // The password stands on the first line, with a line end behind it. Tests of refused logins
    // overwrite this same file before they poll, so it must be written before the test body runs.
    e2e::write_file(pass_, env_["PASSWORD"] + "\n");
    // Only the path is set; the file does not exist yet. A test's first poll therefore starts
    // without any earlier state, and later polls in that test find what the earlier ones saved.
    store_ = tmp_.file("uids.xml");
  }

  // Mails dated one hour apart, subjects "mail 01", "mail 02", ...
  void fill(int n, int first = 1) {
    // The number serves twice, for subject and date and as the second argument of add(). fill(3)
    // gives mail 01 to mail 03; a later fill(2, 4) would add mail 04 and mail 05 without repeating
    // a number.
    for (int i = first; i < first + n; i++) maildir_->add(numbered(i), i);
  }
  // The store counts a mail as new only when it is dated within 3.5 days of
  // the clock, so the mails are dated a day back, ten minutes apart.
  static time_t base_date() {
    // Static, so that numbered(i) gives the same date however late in the run it is called; tests
    // compare against it after polling. The division cuts the clock to a whole minute: 1000000125
    // becomes 1000000080, less a day 999913680.
    static const time_t base = time(nullptr) / 60 * 60 - 86400;
    return base;
  }
  // A higher number means a newer mail: mail 01 lies 600 seconds after the base and mail 20 lies
  // 12000 seconds after it, still well in the past. The listing order that tests expect follows
  // from this.
  static Mail numbered(int i) {
    Mail m;
    char subject[24];
    snprintf(subject, sizeof subject, "mail %02d", i);
    m.subject = subject;
    m.date = base_date() + i * 600;
    return m;
  }

  // The order of the arguments matters. The extras come after the defaults, so a test that passes
  // its own --timeout puts it behind the 20 given here and relies on the later one winning. The
  // URL goes last. --json is fixed, so tests of the text output build their own argument list and
  // call run_poller directly.
  Result poll(const std::string &url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--json", "--store", store_, "--password-file", pass_, "--timeout", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return e2e::run_poller(args);
  }
  // Puts --ca-file in front, because the certificate comes from the test CA and would otherwise be
  // refused. The caller's extras follow it and may override it. The URL says pop3, so it is the
  // poller that chooses between 995 and 110.
  Result poll_dovecot(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--ca-file", env_["CA_FILE"]});
    return poll("pop3://" + env_["USER"] + "@" + env_["DOVECOT"], extra);
  }

  // Keys and values describing the running servers: addresses, the user and password, mail folders
  // and certificate paths. It is not const because the lookups with operator[] may insert.
  std::map<std::string, std::string> env_;
  e2e::TempDir tmp_;
  std::unique_ptr<e2e::Maildir> maildir_;
  std::string pass_, store_;
};

// Both output streams of a run, streamed into the assertions so that a failure shows what the
// poller said.
std::string dump(const Result &r) { return "stdout: " + r.out + "\nstderr: " + r.err; }

// The account's own port stays 110 in the result while connect_port names the one really used, so
// the two fields must differ here. Choosing 995 by itself is the normal path and raises no event.
TEST_F(E2E, Port110UsesTlsOn995WhenItIsOpen) {
  fill(3);
  Result r = poll_dovecot();
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["ssl_state"], POP3LIB_SSL_SSL_OK);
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
  // The expected text is built in UTC with gmtime_r, to match the Z at its end; with local time
  // the comparison would depend on the machine's time zone.
  gmtime_r(&first, &utc);
  char iso[32];
  strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
  EXPECT_EQ(a["mails"][0]["date_utc"], iso);
  // The numeric date counts seconds from a later origin than the Unix epoch: 1136073600 is taken
  // off, so a mail at Unix second 1136073660 would be reported as 60.
  EXPECT_EQ(a["mails"][0]["date"], first - 1136073600);
}

TEST_F(E2E, Port995ClosedFallsBackToPlainWithOneEvent) {
  fill(2);
  // Two polls in one invocation: the fall-back event comes once per port setting.
  Result r = poll("pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"],
                  {"--tls", "fallback", "--watch", "1", "--count", "2"});
  ASSERT_EQ(r.status, 0) << dump(r);
  ASSERT_EQ(r.rounds.size(), 2u) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["ssl_state"], POP3LIB_SSL_PLAIN_OK);
  EXPECT_EQ(a["connect_port"], 110);
  EXPECT_FALSE(a["tls"].get<bool>());
  EXPECT_EQ(a["events"], json::array({294}));
  EXPECT_EQ(a["number"], 2);
}

TEST_F(E2E, UntrustedCertificateFailsWithoutFallingBack) {
  fill(1);
  // Two ways of not trusting the server: an empty name leaves --ca-file out, so that only the
  // system's own CAs count, and the other names a CA that did not sign the certificate. Both must
  // give the same result.
  for (const std::string &ca : {std::string(), env_["OTHER_CA_FILE"]}) {
    SCOPED_TRACE(ca.empty() ? "system store" : "unrelated CA");
    std::vector<std::string> extra;
    if (!ca.empty()) extra = {"--ca-file", ca};
    Result r = poll("pop3://" + env_["USER"] + "@" + env_["DOVECOT"], extra);
    EXPECT_EQ(r.status, 5) << dump(r);
    const json &a = e2e::only_account(r);
    EXPECT_FALSE(a["ok"].get<bool>());
    EXPECT_EQ(a["error_code"], 604);
    // The state stays at the TLS attempt and the port at 995. If a refused certificate led on to
    // port 110, ssl_state, connect_port and events would all change, which is why each of them is
    // checked.
    EXPECT_EQ(a["ssl_state"], POP3LIB_SSL_TRY_SSL) << "a certificate failure must not fall back to plain";
    EXPECT_EQ(a["connect_port"], 995);
    EXPECT_TRUE(a["events"].empty());
    EXPECT_TRUE(a["mails"].empty());
  }
}

TEST_F(E2E, WrongPasswordShowsTheServersText) {
  fill(1);
  e2e::write_file(pass_, "not-the-password\n");
  Result r = poll_dovecot();
  EXPECT_EQ(r.status, 6) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["error_code"], 622);
  EXPECT_EQ(a["error_text"], "Server antwortet:  [AUTH] Authentication failed.");
  EXPECT_NE(a["poll_state"].get<unsigned>() & 0x04u, 0u);
  // The status line shows the failure, not counts the poll never measured.
  Result text = e2e::run_poller({"--store", store_, "--password-file", pass_, "--timeout", "20", "--ca-file",
                                 env_["CA_FILE"], "pop3://" + env_["USER"] + "@" + env_["DOVECOT"]});
  EXPECT_EQ(text.status, 6) << dump(text);
  EXPECT_EQ(text.out, "test@127.0.0.1: port 995 TLS, login PLAIN; login with PLAIN refused by server: [AUTH] "
                      "Authentication failed. (error 622: Server antwortet:  [AUTH] Authentication failed.)\n");
}

TEST_F(E2E, TwentyMailsListTheNewestSixteen) {
  fill(20);
  Result r = poll_dovecot();
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["number"], 16);
  EXPECT_EQ(a["maildrop"], 20) << "what the server holds, beyond the window";
  EXPECT_EQ(a["window"], 16);
  std::vector<std::string> want;
  for (int i = 5; i <= 20; i++) want.push_back(numbered(i).subject);
  EXPECT_EQ(e2e::subjects(a), want);
  Result text = e2e::run_poller({"--store", store_, "--ca-file", env_["CA_FILE"], "--password-file", pass_,
                                 "pop3://" + env_["USER"] + "@" + env_["DOVECOT"]});
  ASSERT_EQ(text.status, 0) << dump(text);
  EXPECT_NE(text.out.find(", 16 of 20 mails, "), std::string::npos) << text.out;
  // A repeat poll in one process (the fast conversation's shortest) counts too.
  Result watched = poll_dovecot({"--watch", "1", "--count", "2"});
  ASSERT_EQ(watched.rounds.size(), 2u) << dump(watched);
  for (const json &round : watched.rounds) EXPECT_EQ(round["accounts"][0]["maildrop"], 20) << dump(watched);
}

// For scripts and status bars: --check's status says whether mail came
// since the last poll, --summary puts a run in one line, and -q keeps the
// listing off; none of them loses what a failure says.
TEST_F(E2E, CheckSummaryAndQuietForScripts) {
  fill(3);
  const std::string url = "pop3://" + env_["USER"] + "@" + env_["DOVECOT"];
  auto run = [&](std::vector<std::string> extra, std::string password_file = "") {
    std::vector<std::string> args{"--store", store_, "--ca-file", env_["CA_FILE"], "--password-file",
                                  password_file.empty() ? pass_ : password_file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return e2e::run_poller(args);
  };
  Result first = run({"--summary"});
  ASSERT_EQ(first.status, 0) << dump(first);
  EXPECT_EQ(first.out, "0 new, 3 mails, 1 account\n") << "the first poll knows no older state";
  Result none = run({"--check"});
  EXPECT_EQ(none.status, 1) << dump(none);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  maildir_->add(numbered(4), 4);
  Result fresh = run({"--check", "--summary"});
  EXPECT_EQ(fresh.status, 0) << dump(fresh);
  EXPECT_EQ(fresh.out, "1 new, 4 mails, 1 account\n");
  Result after = run({"--check"});
  EXPECT_EQ(after.status, 1) << "the new mail was counted by the poll before\n" << dump(after);
  Result quiet = run({"-q"});
  EXPECT_EQ(quiet.status, 0) << dump(quiet);
  EXPECT_EQ(quiet.out, "");
  Result json = run({"--check", "--json"});
  EXPECT_EQ(json.status, 1) << dump(json);
  EXPECT_EQ(e2e::only_account(json)["number"], 4);
  const std::string wrong = tmp_.file("wrong");
  e2e::write_file(wrong, "not-the-password\n");
  Result refused = run({"--check"}, wrong);
  EXPECT_EQ(refused.status, 6) << dump(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("pop3poll: " + env_["USER"] + "@" + env_["DOVECOT"] + ": login"), std::string::npos)
      << refused.err;
  Result refused_quiet = run({"--check", "-q"}, wrong);
  EXPECT_EQ(refused_quiet.status, 6);
  EXPECT_EQ(refused_quiet.err, "");
  Result summary_failed = run({"--summary"}, wrong);
  EXPECT_EQ(summary_failed.status, 6);
  EXPECT_EQ(summary_failed.out, "0 new, 0 mails, 1 account, 1 failed (login)\n");
}

TEST_F(E2E, MailArrivingBetweenPollsCountsAsNew) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  // Without a store there is nothing to compare with, so three mails in the box still count as 0
  // new. The second poll is another process and can know the three only from the store.
  EXPECT_EQ(e2e::only_account(first)["number_new_last"], 0) << "the first poll knows no older state";
  maildir_->add(numbered(4), 4);
  Result second = poll_dovecot();
  ASSERT_EQ(second.status, 0) << dump(second);
  const json &a = e2e::only_account(second);
  EXPECT_EQ(a["number"], 4);
  EXPECT_EQ(a["number_new_last"], 1);
  // The listing runs from oldest to newest, so index 3 is the mail just added and index 2 is mail
  // 03, which the first poll had already seen.
  EXPECT_TRUE(a["mails"][3]["new"].get<bool>());
  EXPECT_FALSE(a["mails"][2]["new"].get<bool>());
}

// A new poller for each poll (cron style) counts new mail as one that kept
// running does, whatever the new mail's date says.
TEST_F(E2E, PollerStartedForEachPollCountsNewMailWhateverItsDate) {
  // Taken once, so that all rows measure their offsets from the same moment. The rows cover dates
  // well before, equal to and after those of the known mails, and a mail without a date.
  const time_t now = time(nullptr);
  struct Row {
    const char *name;
    time_t date;
    bool dated;
  } rows[] = {
      {"two_days_back", now - 2 * 86400, true},
      {"forty_days_back", now - 40 * 86400, true},
      {"without_date", now, false},
      {"same_second_as_the_newest", numbered(3).date, true},
      {"three_days_ahead", now + 3 * 86400, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    maildir_->reset();
    // Every row gets its own store and an emptied mailbox. With a shared store the first poll of a
    // row would already know mail from the row before, and the expected 0 new would not hold.
    store_ = tmp_.file(std::string(row.name) + ".xml");
    fill(3);
    Result first = poll_dovecot();
    ASSERT_EQ(first.status, 0) << dump(first);
    EXPECT_EQ(e2e::only_account(first)["number_new_last"], 0);
    // Only date and dated are replaced; subject and number stay those of mail 04. That leaves the
    // date as the one thing that differs from row to row.
    Mail arrived = numbered(4);
    arrived.date = row.date;
    arrived.dated = row.dated;
    maildir_->add(arrived, 4);
    Result second = poll_dovecot();
    ASSERT_EQ(second.status, 0) << dump(second);
    EXPECT_EQ(e2e::only_account(second)["number"], 4);
    EXPECT_EQ(e2e::only_account(second)["number_new_last"], 1) << dump(second);
    // The mail after it is the one new mail of the next poll.
    maildir_->add(numbered(5), 5);
    // Mail 05 is dated about a day back. In the three_days_ahead row it is thus older than a mail
    // already known, and it must still be counted as the single new one.
    Result third = poll_dovecot();
    ASSERT_EQ(third.status, 0) << dump(third);
    EXPECT_EQ(e2e::only_account(third)["number"], 5);
    EXPECT_EQ(e2e::only_account(third)["number_new_last"], 1) << dump(third);
  }
}

TEST_F(E2E, ReadMarkSurvivesARestartThroughTheStore) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][1]["uid"];
  // Three processes share one store: the first supplies the UID, the second sets the mark and
  // already shows it, the third gets no option at all and must find the mark in the store.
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
  // Index 0 is checked as well, so a mark that spread to every mail would be noticed.
  EXPECT_EQ(a["mails"][0]["mark"], 0);
}

TEST_F(E2E, HiddenMailIsNotFetchedAgain) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  std::string uid = e2e::only_account(first)["mails"][1]["uid"];
  // The run that hides a mail already leaves it out of its own listing, and the next process,
  // without the option, must do the same from the store.
  Result hidden = poll_dovecot({"--hide", uid});
  ASSERT_EQ(hidden.status, 0) << dump(hidden);
  EXPECT_EQ(e2e::subjects(e2e::only_account(hidden)), (std::vector<std::string>{"mail 01", "mail 03"}));
  Result again = poll_dovecot();
  ASSERT_EQ(again.status, 0) << dump(again);
  EXPECT_EQ(e2e::subjects(e2e::only_account(again)), (std::vector<std::string>{"mail 01", "mail 03"}));
  // The count follows the listing and not the mailbox: 2 here, while the maildir still holds 3
  // files.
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
  // Two polls, one output: the mailbox after the deletion.
  EXPECT_EQ(deleted.rounds.size(), 1u) << dump(deleted);
  EXPECT_EQ(a["maildrop"], 2) << "what the server holds once the deletion stands";
  Result again = poll_dovecot();
  EXPECT_EQ(e2e::subjects(e2e::only_account(again)), (std::vector<std::string>{"mail 01", "mail 03"}));
}

// The oldest kept mail marks where the listing starts; deleting it must not
// make the run drop every mail after it.
TEST_F(E2E, DeletingTheOldestMailKeepsTheOthersListed) {
  fill(3);
  Result first = poll_dovecot();
  ASSERT_EQ(first.status, 0) << dump(first);
  // Index 0 is the oldest of the three. After its deletion exactly mail 02 and mail 03 must be
  // left in the very run that deleted it.
  std::string uid = e2e::only_account(first)["mails"][0]["uid"];
  Result deleted = poll_dovecot({"--delete", uid});
  ASSERT_EQ(deleted.status, 0) << dump(deleted);
  EXPECT_EQ(maildir_->size(), 2u);
  EXPECT_EQ(e2e::subjects(e2e::only_account(deleted)), (std::vector<std::string>{"mail 02", "mail 03"}));
}

// One mail as it is sent and what the poller should make of it. want_body_part only needs to occur
// somewhere in the preview, while want_subject must match completely.
struct BodyCase {
  const char *name;
  std::vector<std::string> headers;
  std::string subject, body;
  std::string want_subject, want_body_part;
};

TEST_F(E2E, BodyPreviewsDecodeSubjectsAndBodies) {
  // In the first case the equals sign at the end of a line is a soft line break of
  // quoted-printable. It vanishes together with the line end, which is why the expected text runs
  // on as ",bis bald" without a space. The base64 case carries its own line end, which is not part
  // of the comparison.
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
    // The dates lie a minute apart in the order of the cases, so that index i of the listing is
    // case i in the second loop.
    m.date = base_date() + long(i) * 60;
    maildir_->add(m, int(i) + 1);
  }
  Result r = poll_dovecot({"--body"});
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  // An ASSERT, because the loop below indexes the mails by case number and must not run past a
  // shorter list.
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
  // Each line has 44 characters besides its number, so 200 lines make 8800 plus 490 digits, 9290
  // bytes in all. That is more than twice the 4096 bytes the preview may hold, so it has to be
  // cut.
  for (int i = 0; i < 200; i++) m.body += "line " + std::to_string(i) + " of a long body that fills the preview\n";
  maildir_->add(m, 1);
  Result r = poll_dovecot({"--body"});
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &mail = e2e::only_account(r)["mails"][0];
  EXPECT_TRUE(mail["body_truncated"].get<bool>());
  EXPECT_LE(mail["body"].get<std::string>().size(), 4096u);
  // rfind with position 0 tests for a prefix: the cut must take the end of the body and leave its
  // beginning.
  EXPECT_EQ(mail["body"].get<std::string>().rfind("line 0 of", 0), 0u);
}

// Fixture for the scripted server. Test and server talk through a folder: one file holds the mode,
// and each file below mails is a message whose name, without .eml, is its UID. That is why tests
// can name uid-1 without asking for it first.
class FakeServer : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    dir_ = env_["FAKE_DIR"];
    // The folder belongs to a server process that outlives the test, so mails of an earlier case
    // would still be offered if they were not removed. The mode is set for the same reason.
    std::filesystem::remove_all(dir_ + "/mails");
    std::filesystem::create_directories(dir_ + "/mails");
    mode("ok");
  }
  // Runs after a failed test too, so a stalling or dropping mode does not leak into whatever uses
  // the server next.
  void TearDown() override { mode("ok"); }
  // Takes effect for connections made afterwards, without restarting the server; tests switch the
  // mode between two polls and rely on that.
  void mode(const std::string &m) { e2e::write_file(dir_ + "/mode", m + "\n", 0644); }
  // Writes message i with the date and subject of numbered(i). Calling it during a test is how
  // mail arrives between two polls; the same number again replaces the message.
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
  EXPECT_EQ(r.status, 8) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["error_code"], 603);
  EXPECT_EQ(a["error_text"], "Keine Antwort von \"127.0.0.4\"");
  // The limit ends it: not before, and long before the 120 s input time-out,
  // with room for a start on two busy cores.
  EXPECT_GE(took, std::chrono::seconds(2)) << "the run ended before its limit";
  EXPECT_LT(took, std::chrono::seconds(2 + 30)) << "the run's time limit, not the input time-out, must end it";
}

// A FIFO (no writer ever comes) where the poller looks for a file of its
// own or one the user did not name: it is refused with a warning, never
// waited on, and the poll goes on where it can; the store's lock is free
// afterwards. Rows: where the FIFO goes, the exit status, a part of what
// standard error says.
TEST_F(FakeServer, FifosWhereFilesBelongNeverHoldThePoller) {
  struct Row {
    const char *name;
    std::string path;  // relative to the test's folder
    bool url;          // the account as a URL with --password-file; else the default accounts file
    int status;
    const char *said;
  } rows[] = {
      {"seen file", "uids.xml.seen", true, 0, "uids.xml.seen not read: not a regular file"},
      {"store", "uids.xml", true, 9, "could not be read"},
      {"store lock", "uids.xml.lock", true, 9, "not a regular file"},
      {"netrc", "home/.netrc", false, 2, ".netrc is not a regular file"},
      {"default accounts file", "config/pop3poll/accounts", false, 2, "not a regular file"},
  };
  add(1);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir dir;
    std::filesystem::create_directories(dir.file("home"));
    std::filesystem::create_directories(dir.file("config/pop3poll"));
    const std::string fifo = dir.file(row.path);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string store = dir.file("uids.xml");
    e2e::RunOptions opts;
    opts.env = {{"HOME", dir.file("home")}, {"XDG_CONFIG_HOME", dir.file("config")}};
    std::vector<std::string> args{"--json", "--store", store, "--no-ssl", "--timeout", "10"};
    const std::string url = "pop3://" + env_["USER"] + "@" + env_["FAKE"];
    if (row.url && row.path != "home/.netrc") args.insert(args.end(), {"--password-file", pass_});
    if (row.url || row.path == "home/.netrc") args.push_back(url);
    const auto start = std::chrono::steady_clock::now();
    Result r = e2e::run_poller(args, 20, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.status, row.status) << dump(r);
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
    if (row.status == 0) {
      EXPECT_EQ(e2e::subjects(e2e::only_account(r)), (std::vector<std::string>{"mail 01"}));
    }
    if (row.path == "uids.xml.lock") continue;
    // The lock is free: another poller takes the store at once.
    std::filesystem::remove(fifo);
    Result again = e2e::run_poller({"--json", "--store", store, "--no-ssl", "--password-file", pass_, url}, 20, opts);
    EXPECT_EQ(again.status, 0) << dump(again);
  }
}

// The disk fills between two polls of a --watch run: each round's failed
// write of the store and of the seen file is said when it happens, not only
// the first, and the run ends with the store's status.
TEST_F(FakeServer, WatchSaysEveryFailedWriteWhenItHappens) {
  add(1);
  e2e::RunOptions opts;
  opts.file_size_limit = 1L << 30;  // SIGXFSZ ignored: a write past the limit fails
  e2e::Running running = e2e::start_poller({"--json", "--store", store_, "--password-file", pass_, "--no-ssl",
                                            "--watch", "2", "--count", "3",
                                            "pop3://" + env_["USER"] + "@" + env_["FAKE"]},
                                           opts);
  const std::string seen = store_ + ".seen";
  for (int i = 0; i < 200 && !std::filesystem::exists(seen); i++) usleep(50 * 1000);
  ASSERT_TRUE(std::filesystem::exists(seen)) << "the first poll never finished";
  // A full disk from now on; a new mail, so that the store has something to write.
  const struct rlimit none = {0, 0};
  ASSERT_EQ(prlimit(running.pid, RLIMIT_FSIZE, &none, nullptr), 0);
  add(2);
  Result r = running.wait(60);
  EXPECT_EQ(r.status, 9) << dump(r);
  ASSERT_EQ(r.rounds.size(), 3u) << dump(r);
  auto count = [&](const std::string &text) {
    size_t n = 0;
    for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n;
  };
  // Rounds 2 and 3 each fail to write both; the write at exit repeats
  // round 3's failure and is not said twice.
  EXPECT_EQ(count("the store " + store_ + " was not written"), 2u) << r.err;
  EXPECT_EQ(count(seen + " was not written"), 2u) << r.err;
}

TEST_F(FakeServer, DropDuringTopFailsAndLosesNothing) {
  add(1);
  add(2);
  Result first = poll_fake({"--mark-read", "uid-2"});
  ASSERT_EQ(first.status, 0) << dump(first);
  ASSERT_EQ(e2e::only_account(first)["number_read"], 1);
  add(3);  // the headers held from the first poll are not fetched again
  // Order matters: the third mail is added before the mode changes, so that this poll has a header
  // left to fetch and really sends the TOP on which the server drops the connection.
  mode("drop-top");
  Result dropped = poll_fake();
  EXPECT_EQ(dropped.status, 7) << "a connection lost during TOP is a failed run\n" << dump(dropped);
  EXPECT_FALSE(e2e::only_account(dropped)["ok"].get<bool>());
  // The messages on the server are counted as files. Together with the read mark checked after the
  // next poll this covers both places where a failed run could lose something.
  EXPECT_EQ(e2e::count_files(dir_ + "/mails"), 3u);
  mode("ok");
  Result again = poll_fake();
  ASSERT_EQ(again.status, 0) << dump(again);
  const json &a = e2e::only_account(again);
  EXPECT_EQ(a["number"], 3);
  EXPECT_EQ(a["number_read"], 1) << "the read mark must survive the failed run";
  // Index 1 is uid-2, the mail marked in the first poll. The new uid-3 comes behind it, so the
  // index does not shift.
  EXPECT_EQ(a["mails"][1]["mark"], 1);
}

TEST_F(FakeServer, VerboseOutputNeverShowsThePassword) {
  add(1);
  Result r = poll_fake({"-v"});
  ASSERT_EQ(r.status, 0) << dump(r);
  // Both streams are searched, because -v adds the dialogue on stderr while the listing goes to
  // stdout.
  EXPECT_EQ(r.err.find(env_["PASSWORD"]), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(env_["PASSWORD"]), std::string::npos) << r.out;
}

TEST_F(FakeServer, WatchPrintsOnlyWhatChanged) {
  add(1);
  add(2);
  // Built by hand because poll() would add --json, and this test counts the lines of the text
  // output: one status line and two mail lines make 3.
  std::vector<std::string> args{"--store", store_, "--password-file", pass_, "--no-ssl", "--watch", "1",
                                "--count", "2", "pop3://" + env_["USER"] + "@" + env_["FAKE"]};
  Result r = e2e::run_poller(args);
  ASSERT_EQ(r.status, 0) << dump(r);
  // The first poll lists the status and both mails; the unchanged second adds nothing.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

// Fixture for popa3d, which keeps a user's mail in one mbox file. That file is written anew with
// three mails for each test. GTEST_SKIP in SetUp also keeps the test body from running where
// popa3d is not installed.
class Popa3d : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (env_["POPA3D"] != "yes") GTEST_SKIP() << "popa3d is not installed (see tests/support/servers/popa3d.sh)";
    mbox_ = env_["POPA3D_MBOX"];
    e2e::write_mbox(mbox_, {numbered(1), numbered(2), numbered(3)});
  }
  // No --ca-file, as this server offers no TLS and so shows no certificate.
  Result poll_popa3d(std::vector<std::string> extra = {}) {
    return poll("pop3://" + env_["USER"] + "@" + env_["POPA3D_ADDR"], extra);
  }
  std::string mbox_;
};

TEST_F(Popa3d, PollsAfterFallingBackToPlain) {
  Result r = poll_popa3d();
  ASSERT_EQ(r.status, 0) << dump(r);
  const json &a = e2e::only_account(r);
  EXPECT_EQ(a["ssl_state"], POP3LIB_SSL_PLAIN_OK);
  // The default policy tries TLS first and ends with a plain login, since the server has neither
  // port 995 nor STLS. The one event records that step.
  EXPECT_EQ(a["events"], json::array({294}));
  EXPECT_EQ(e2e::subjects(a), (std::vector<std::string>{"mail 01", "mail 02", "mail 03"}));
}

TEST_F(Popa3d, WrongPasswordShowsTheServersText) {
  e2e::write_file(pass_, "wrong\n");
  Result r = poll_popa3d();
  EXPECT_EQ(r.status, 6) << dump(r);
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
  // Looks into the mbox file itself. That mail 03 is gone would also hold for a file that was
  // emptied, so mail 02 must still be found.
  std::string mbox = e2e::read_file(mbox_);
  EXPECT_EQ(mbox.find("Subject: mail 03"), std::string::npos);
  EXPECT_NE(mbox.find("Subject: mail 02"), std::string::npos);
}

// Courier announces PIPELINING, but its login process hands the connection
// to the mail process after PASS, and what it had read beyond PASS is lost.
// Each connection kind: a first poll, a repeat with the store kept, and
// polls in one process, where the conversation goes on from what the first
// one learned.
struct CourierRow {
  // Ends up in the test's name, so it has to be unique in the table and made of letters, digits
  // and underscores only.
  const char *name;
  const char *scheme;
  std::vector<std::string> extra;
  // What the result's tls field should say, whether TLS came from port 995 or from STLS.
  bool tls;
  bool no_995 = false;  // the instance with 995 closed: STLS on 110
};

// GoogleTest finds this overload by the argument's type when it prints a parameter. Otherwise it
// would show the raw bytes of the struct, pointers included, which differ from run to run.
void PrintTo(const CourierRow &r, std::ostream *os) { *os << r.name; }

const CourierRow kCourierRows[] = {
    {"pop3s", "pop3s", {}, true},
    {"port_110_tries_995_first", "pop3", {}, true},
    {"plain", "pop3", {"--no-ssl"}, false},
    {"plain_fallback", "pop3", {"--no-ssl", "--tls", "fallback"}, false},
    {"plain_no_fast_poll", "pop3", {"--no-ssl", "--no-fast-poll"}, false},
    {"stls", "pop3", {}, true, true},
    {"stls_required", "pop3", {"--tls", "required"}, true, true},
};

// Runs each test once per row of the table. The row is known before the body starts, so SetUp can
// already use GetParam() to pick the mailbox of the right Courier instance.
class Courier : public E2E, public testing::WithParamInterface<CourierRow> {
 protected:
  void SetUp() override {
    E2E::SetUp();
    // Either an empty value or "no" means that Courier is not available, so both skip the test.
    if (env_["COURIER"].empty() || env_["COURIER"] == "no")
      GTEST_SKIP() << "Courier is not installed (see tests/support/servers/install_courier.sh)";
    const char *root = GetParam().no_995 ? "COURIER_NO_995_MAIL_ROOT" : "COURIER_MAIL_ROOT";
    // A maildir besides the one E2E::SetUp prepared: Courier's two instances have mail roots of
    // their own, and maildir_ plays no part in these tests.
    courier_ = std::make_unique<e2e::Maildir>(env_[root]);
    courier_->reset();
  }
  // Options are placed in three layers: the CA first, then what the test asks for, then the row's
  // own options, which thus have the last word.
  Result poll_courier(std::vector<std::string> extra) {
    const CourierRow &r = GetParam();
    extra.insert(extra.begin(), {"--ca-file", env_["CA_FILE"]});
    extra.insert(extra.end(), r.extra.begin(), r.extra.end());
    // A reference into the map stays valid when the lookups after it insert keys, because std::map
    // does not move its elements.
    const std::string &host = env_[r.no_995 ? "COURIER_NO_995" : "COURIER"];
    return poll(std::string(r.scheme) + "://" + env_["USER"] + "@" + host, extra);
  }
  std::unique_ptr<e2e::Maildir> courier_;
};

TEST_P(Courier, FirstRepeatedAndWatchingPollsList) {
  for (int i = 1; i <= 3; ++i) courier_->add(numbered(i), i);
  const std::vector<std::string> all = {"mail 01", "mail 02", "mail 03"};
  Result first = poll_courier({});
  ASSERT_EQ(first.status, 0) << dump(first);
  EXPECT_EQ(e2e::only_account(first)["tls"].get<bool>(), GetParam().tls) << dump(first);
  EXPECT_EQ(e2e::subjects(e2e::only_account(first)), all) << dump(first);
  // The second process starts with the store of the first. It must list the same three mails and
  // count none of them as new.
  Result again = poll_courier({});
  ASSERT_EQ(again.status, 0) << dump(again);
  EXPECT_EQ(e2e::subjects(e2e::only_account(again)), all) << dump(again);
  EXPECT_EQ(e2e::only_account(again)["number_new_last"], 0) << dump(again);
  courier_->add(numbered(4), 4);
  // Mail 04 arrives before this run starts, so all three rounds must show 4 mails. From the second
  // round on, the same process polls again with what its earlier connection taught it.
  Result watched = poll_courier({"--watch", "1", "--count", "3"});
  ASSERT_EQ(watched.status, 0) << dump(watched);
  ASSERT_EQ(watched.rounds.size(), 3u) << dump(watched);
  for (const json &round : watched.rounds) {
    ASSERT_EQ(round["accounts"].size(), 1u) << dump(watched);
    const json &a = round["accounts"][0];
    EXPECT_EQ(a["error_code"], 0) << dump(watched);
    EXPECT_EQ(a["number"], 4) << dump(watched);
  }
}

// The lambda makes the row's name the last part of the test name, so a single row can be picked
// with a filter and a failure names its case.
INSTANTIATE_TEST_SUITE_P(Rows, Courier, testing::ValuesIn(kCourierRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(E2E, AccountsFilePollsSeveralServersAndReportsEachOutcome) {
  fill(2);
  std::string file = tmp_.file("accounts");
  e2e::write_file(file, "# two servers, one of them with a wrong password\n\n"
                        "pop3://" + env_["USER"] + "@" + env_["DOVECOT"] + " " + env_["PASSWORD"] + "\n" +
                        "pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"] + " wrong\n");
  Result r = e2e::run_poller({"--json", "--store", store_, "--ca-file", env_["CA_FILE"], "--accounts", file});
  // One failed account sets the exit status of the whole run: 6 for the refused login, although
  // the first account succeeded. The comment and the blank line in the file must not count as
  // accounts, hence exactly 2.
  EXPECT_EQ(r.status, 6) << dump(r);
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
  // The complete line including its line end, so wording, the singular "1 mail" and the order of
  // the counts are all fixed here. A change to the status line has to be repeated in this text.
  EXPECT_NE(r.out.find("test@127.0.0.1: port 995 TLS, login PLAIN, 1 mail, 0 new, 0 read\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Alice Example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("K\u00e4se"), std::string::npos) << r.out;
  // A carriage return is what a progress display would use to redraw its line; none may reach a
  // pipe.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no spinner when stderr is a pipe";
}

// ---- the poller for people and scripts: reasons, dialogue, store, secrets

struct FailureRow {
  // One way for a poll to fail and how it must be reported: exit status, class and reason in JSON,
  // and the text forms of the reason and the status line.
  const char *name;
  std::string url;
  std::vector<std::string> extra;
  std::string password;  // empty: the right one
  // Set for every row, also those that never reach the fake server, so that the stall mode holds
  // for its own row only.
  const char *fake_mode;
  int status;
  const char *cls, *text, *line;  // text: part of the reason; line: part of the status line
};

TEST_F(FakeServer, EachFailureClassHasItsExitStatusAndReason) {
  const std::vector<FailureRow> rows = {
      {"certificate for another name", "pop3s://test@" + env_["FAKE_TLS"], {"--ca-file", env_["CA_FILE"]}, "",
       "ok", 5, "tls", "TLS: certificate is for elsewhere.example, not 127.0.0.4", "no connection (port 1995, TLS)"},
      {"issuer not trusted", "pop3://test@" + env_["DOVECOT"], {"--ca-file", env_["OTHER_CA_FILE"]}, "", "ok", 5,
       "tls", "TLS: issuer not trusted: CN=pop3 e2e test CA (use --ca-file)", "no connection (port 995, TLS)"},
      {"login refused", "pop3://test@" + env_["DOVECOT"], {"--ca-file", env_["CA_FILE"]}, "wrong", "ok", 6,
       "login", "login with PLAIN refused by server: [AUTH] Authentication failed.", "port 995 TLS"},
      {"host not found", "pop3://test@nowhere.test", {"--nameserver", env_["FAKE_DNS"]}, "", "ok", 3, "dns",
       "host nowhere.test not found", "no connection (port 995, TLS)"},
      {"no connection", "pop3://test@127.0.0.9:1", {"--no-ssl"}, "", "ok", 4, "connect",
       "no connection to 127.0.0.9:1: Connection refused", "no connection (port 1, plain)"},
      {"no answer", "pop3://test@" + env_["FAKE"], {"--no-ssl", "--timeout", "2"}, "", "stall", 8, "timeout",
       "the poll did not finish within 2 s", "port 1110 plain"},
  };
  for (const FailureRow &row : rows) {
    SCOPED_TRACE(row.name);
    mode(row.fake_mode);
    std::string pass = tmp_.file("pw-row");
    e2e::write_file(pass, (row.password.empty() ? env_["PASSWORD"] : row.password) + "\n");
    for (bool as_json : {true, false}) {
      std::vector<std::string> args{"--store", store_, "--password-file", pass, "--timeout", "20"};
      if (as_json) args.push_back("--json");
      args.insert(args.end(), row.extra.begin(), row.extra.end());
      args.push_back(row.url);
      Result r = e2e::run_poller(args);
      EXPECT_EQ(r.status, row.status) << dump(r);
      if (as_json) {
        const json &a = e2e::only_account(r);
        EXPECT_EQ(a["reason"]["class"], row.cls) << dump(r);
        EXPECT_EQ(a["reason"]["exit_status"], row.status);
        EXPECT_NE(a["reason"]["text"].get<std::string>().find(row.text), std::string::npos) << dump(r);
        EXPECT_FALSE(a["ok"].get<bool>());
        EXPECT_NE(a["error_code"], 0) << "the library's own error stays as it is";
      } else {
        EXPECT_NE(r.out.find(row.text), std::string::npos) << dump(r);
        EXPECT_NE(r.out.find(row.line), std::string::npos) << dump(r);
      }
    }
  }
}

TEST_F(FakeServer, VerboseShowsTheDialogueButNeverThePassword) {
  for (int i = 1; i <= 6; i++) add(i);
  struct Row {
    const char *name;
    std::string url, password;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> shown;
  } rows[] = {
      {"right password", "pop3://test@" + env_["FAKE"], env_["PASSWORD"], {"--no-ssl"}, 0,
       {"< +OK fake POP3 ready", "> USER test", "> PASS ***", "> STAT", "< +OK 6 ", "> UIDL", "more lines]", "< .",
        "> QUIT"}},
      {"refused password", "pop3://test@" + env_["FAKE"], "not-the-secret-4711", {"--no-ssl"}, 6,
       {"> USER test", "> PASS ***", "< -ERR not authorised"}},
      {"TLS session", "pop3://test@" + env_["DOVECOT"], env_["PASSWORD"], {"--ca-file", env_["CA_FILE"]}, 0,
       {"tls: TLSv1.", ", group ", "peer CN=localhost, certificate verified", "> AUTH PLAIN ***"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    e2e::write_file(pass_, row.password + "\n");
    std::vector<std::string> args{"--store", store_, "--password-file", pass_, "--timeout", "20"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    args.push_back(row.url);
    Result quiet = e2e::run_poller(args);
    EXPECT_EQ(quiet.status, row.status) << dump(quiet);
    EXPECT_EQ(quiet.err.find("> USER"), std::string::npos) << "the dialogue only with -v\n" << dump(quiet);
    args.insert(args.begin(), "-v");
    Result r = e2e::run_poller(args);
    EXPECT_EQ(r.status, row.status) << dump(r);
    for (const std::string &part : row.shown) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(r.err.find(row.password), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(row.password), std::string::npos) << r.out;
  }
}

TEST_F(FakeServer, StoreProblemsAreSaidAndEndWithTheStoreStatus) {
  add(1);
  e2e::write_file(tmp_.file("a-file"), "not a folder\n");
  // Folders that user nobody cannot write to: one empty, one with the lock
  // file of an earlier run, so that only the store's own write fails.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
  for (const char *dir : {"ro", "ro-locked"}) {
    std::filesystem::create_directory(tmp_.file(dir));
    if (std::string(dir) == "ro-locked") e2e::write_file(tmp_.file("ro-locked/uids.xml.lock"), "", 0600);
    for (const std::string &path : {tmp_.file(dir), tmp_.file(dir) + "/uids.xml.lock"})
      if (std::filesystem::exists(path)) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
    ASSERT_EQ(chmod(tmp_.file(dir).c_str(), 0555), 0);
  }
  // Stores that are there but do not load: marks the run cannot use.
  std::filesystem::create_directories(tmp_.file("folder/uids.xml"));
  for (const char *dir : {"latin", "big", "unread"}) std::filesystem::create_directory(tmp_.file(dir));
  const std::string store_text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><email version=\"1\"><account server=\"j\xf6rg\" "
      "user=\"a\"/></email>";
  e2e::write_file(tmp_.file("latin/uids.xml"), store_text, 0600);
  e2e::write_file(tmp_.file("big/uids.xml"), store_text + std::string(4 * 1024 * 1024, ' '), 0600);
  e2e::write_file(tmp_.file("unread/uids.xml"), store_text, 0600);
  std::filesystem::create_directories(tmp_.file("link"));
  e2e::write_file(tmp_.file("link/other.txt"), "no store here\n", 0600);
  std::filesystem::create_symlink("other.txt", tmp_.file("link/uids.xml"));
  std::filesystem::create_directories(tmp_.file("cut"));
  e2e::write_file(tmp_.file("cut/uids.xml"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ema", 0600);
  ASSERT_EQ(chown(tmp_.file("unread").c_str(), 65534, 65534), 0);
  e2e::RunOptions nobody;
  nobody.as_nobody = true;
  struct Row {
    const char *name;
    std::string store;  // empty: the default
    e2e::RunOptions run;
    int status;
    std::string said;                  // part of stderr; empty: nothing
    std::vector<std::string> made;     // what exists afterwards (below tmp_)
    std::vector<std::string> not_made;
  } rows[] = {
      {"missing folders are made", tmp_.file("new/deeper/uids.xml"), {}, 0, "", {"new/deeper/uids.xml"}, {}},
      {"a file where the folder should be", tmp_.file("a-file/uids.xml"), {}, 9, "store folder", {},
       {"a-file.lock", "uids.xml"}},
      {"full disk", tmp_.file("full/uids.xml"), {{}, {}, 64, false, ""}, 9, "was not written: File too large",
       {"full/uids.xml.lock"}, {"full/uids.xml", "uids.xml"}},
      {"missing home", "", {{{"HOME", tmp_.file("nohome")}}, {"XDG_STATE_HOME"}, -1, false, ""}, 9,
       "does not exist; not creating it", {}, {"nohome"}},
      {"read-only folder", tmp_.file("ro/uids.xml"), nobody, 9, "cannot lock the store", {},
       {"ro/uids.xml.lock", "ro/uids.xml"}},
      {"read-only folder, lock file there", tmp_.file("ro-locked/uids.xml"), nobody, 9,
       "was not written: Permission denied", {"ro-locked/uids.xml.lock"}, {"ro-locked/uids.xml"}},
      {"declared UTF-8, holding ISO-8859-1", tmp_.file("latin/uids.xml"), {}, 0, "", {"latin/uids.xml"},
       {"latin/uids.xml.bad"}},
      {"over 4 MiB", tmp_.file("big/uids.xml"), {}, 9, "was kept as " + tmp_.file("big/uids.xml.bad"),
       {"big/uids.xml.bad", "big/uids.xml"}, {}},
      // The file set aside is the one the link points to, and said so.
      {"a link to a file that is no store", tmp_.file("link/uids.xml"), {}, 9,
       "was kept as " + tmp_.file("link/other.txt.bad"), {"link/other.txt.bad", "link/uids.xml"},
       {"link/uids.xml.bad"}},
      {"a store cut short in its first tag", tmp_.file("cut/uids.xml"), {}, 9,
       "was kept as " + tmp_.file("cut/uids.xml.bad"), {"cut/uids.xml.bad", "cut/uids.xml"}, {}},
      {"a folder at the store's path", tmp_.file("folder/uids.xml"), {}, 9,
       "could not be read: Is a directory", {"folder/uids.xml.lock"}, {"folder/uids.xml.bad"}},
      {"a store the user cannot read", tmp_.file("unread/uids.xml"), nobody, 9,
       "could not be read: Permission denied", {"unread/uids.xml"}, {"unread/uids.xml.bad"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"--no-ssl", "--timeout", "20", "--mark-read", "uid-1"};
    // user nobody cannot read the test's password file
    if (row.run.as_nobody)
      args.insert(args.end(), {"--password-command", "echo " + env_["PASSWORD"]});
    else
      args.insert(args.end(), {"--password-file", pass_});
    if (!row.store.empty()) args.insert(args.end(), {"--store", row.store});
    args.push_back("pop3://test@" + env_["FAKE"]);
    Result r = e2e::run_poller(args, 60, row.run);
    EXPECT_EQ(r.status, row.status) << dump(r);
    if (!row.said.empty()) {
      EXPECT_NE(r.err.find(row.said), std::string::npos) << dump(r);
    } else {
      EXPECT_TRUE(r.err.empty()) << dump(r);
    }
    for (const std::string &f : row.made) EXPECT_TRUE(std::filesystem::exists(tmp_.file(f))) << f;
    for (const std::string &f : row.not_made) EXPECT_FALSE(std::filesystem::exists(tmp_.file(f))) << f;
  }
  // The seen file may fit or not (it holds the headers too); no temporary
  // file stays.
  std::set<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(tmp_.file("full")))
    left.insert(e.path().filename().string());
  left.erase("uids.xml.seen");
  EXPECT_EQ(left, (std::set<std::string>{"uids.xml.lock"}))
      << "no temporary file stays where the write failed";
  struct stat st;
  ASSERT_EQ(stat(tmp_.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(tmp_.file("new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The mark of the run whose store was written is there for the next one.
  Result again = e2e::run_poller({"--json", "--no-ssl", "--password-file", pass_, "--store",
                                  tmp_.file("new/deeper/uids.xml"), "pop3://test@" + env_["FAKE"]});
  ASSERT_EQ(again.status, 0) << dump(again);
  EXPECT_EQ(e2e::only_account(again)["number_read"], 1);
}

TEST_F(FakeServer, PasswordSources) {
  add(1);
  std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);  // without close-on-exec: the poller gets it as /dev/fd/N
  ASSERT_EQ(write(inherited[1], "secret\n", 7), 7);
  close(inherited[1]);
  struct Row {
    const char *name;
    std::vector<std::string> source;
    e2e::RunOptions run;
    bool feed_fifo;
  } rows[] = {
      {"standard input", {"--password-file", "-"}, {{}, {}, -1, true, "secret\nnext line\n"}, false},
      {"FIFO", {"--password-file", fifo}, {}, true},
      {"/dev/fd/N", {"--password-file", "/dev/fd/" + std::to_string(inherited[0])}, {}, false},
      {"command", {"--password-command", "printf 'secret\\nnot this\\n'"}, {}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::thread writer;
    if (row.feed_fifo) {
      writer = std::thread([&] {
        // The poller opens its end without blocking; wait for it, boundedly.
        for (int i = 0; i < 500; i++) {
          int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) {
            EXPECT_EQ(write(fd, "secret\n", 7), 7);
            close(fd);
            return;
          }
          usleep(20000);
        }
        ADD_FAILURE() << "the poller never opened the FIFO";
      });
    }
    std::vector<std::string> args{"--json", "--no-ssl", "--store", store_, "--timeout", "20"};
    args.insert(args.end(), row.source.begin(), row.source.end());
    args.push_back("pop3://test@" + env_["FAKE"]);
    Result r = e2e::run_poller(args, 60, row.run);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(r.status, 0) << dump(r);
    EXPECT_EQ(e2e::only_account(r)["number"], 1) << dump(r);
  }
  close(inherited[0]);
  // An accounts file's account need not hold its password: a command (a
  // keyring's, say), a file, or ~/.netrc gives it.
  const std::string home = tmp_.file("home"), accounts = tmp_.file("accounts");
  std::filesystem::create_directories(home);
  e2e::write_file(home + "/pw", "secret\n");
  const std::string fake_host = env_["FAKE"].substr(0, env_["FAKE"].find(':'));
  e2e::write_file(home + "/.netrc", "machine " + fake_host + " login test password secret\n");
  const std::string account = "pop3://test@" + env_["FAKE"];
  struct FileRow {
    const char *name;
    std::string below;
  } file_rows[] = {
      {"password-command", "  password-command printf 'secret\\n'\n"},
      {"password-file under ~", "  password-file ~/pw\n"},
      {"~/.netrc", ""},
  };
  for (const FileRow &row : file_rows) {
    SCOPED_TRACE(row.name);
    e2e::write_file(accounts, "# no password on the line\n" + account + "\n" + row.below);
    e2e::RunOptions run{{{"HOME", home}}, {}, -1, false, ""};
    Result r = e2e::run_poller({"--json", "--no-ssl", "--store", store_, "--timeout", "20", "--accounts", accounts},
                               60, run);
    EXPECT_EQ(r.status, 0) << dump(r);
    EXPECT_EQ(e2e::only_account(r)["number"], 1) << dump(r);
  }
}

TEST_F(FakeServer, SecondPollerWaitsForTheStoreLockThenFails) {
  add(1);
  std::string lock = store_ + ".lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The test plays the other poller. flock() ties the lock to this open of the file, so it
  // conflicts with the poller's own open of the same path.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The poller reads the holder's number from the lock file, hence the made-up 4242 in the message
  // expected below.
  ASSERT_EQ(write(fd, "4242\n", 5), 5);
  Result held = poll_fake({"--mark-read", "uid-1"});
  EXPECT_EQ(held.status, 9) << dump(held);
  EXPECT_NE(held.err.find("in use by pid 4242"), std::string::npos) << dump(held);
  EXPECT_TRUE(held.out.empty()) << "no poll while another poller holds the store\n" << dump(held);
  // Closing the descriptor releases the lock while the file with 4242 in it stays. The next run
  // has to succeed, so what counts is the lock and not the file or its contents.
  close(fd);
  Result free_again = poll_fake({"--mark-read", "uid-1"});
  EXPECT_EQ(free_again.status, 0) << dump(free_again);
  EXPECT_EQ(e2e::only_account(free_again)["number_read"], 1);
}

// Waits (boundedly) until path exists and holds text.
// Waits until the file holds text (any text when none is given).
bool wait_for_file(const std::string &path, int seconds, const std::string &text = "") {
  // Fifty looks a second, 20 ms apart, so the limit is about the given number of seconds. Reading
  // the content each time lets a caller wait for a certain text and not merely for the file.
  for (int i = 0; i < seconds * 50; i++) {
    const std::string got = e2e::read_file(path);
    // Empty content means not ready yet. With the default text, find("") matches at position 0, so
    // any content at all ends the wait.
    if (!got.empty() && got.find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

TEST_F(FakeServer, WatchingPollerKeepsASecondOneOffItsStore) {
  add(1);
  // Started without waiting for its end. Eight polls a second apart keep it alive while the second
  // poller tries for the store and gives up.
  e2e::Running watching = e2e::start_poller({"--json", "--no-ssl", "--store", store_, "--password-file", pass_,
                                            "--watch", "1", "--count", "8", "pop3://test@" + env_["FAKE"]});
  // Once the store is written the watching poller is known to hold it. Starting the second one
  // earlier could let that one win the lock and turn the result round.
  ASSERT_TRUE(wait_for_file(store_, 20)) << "the watching poller never wrote its store";
  Result second = poll_fake({"--mark-read", "uid-1"});
  EXPECT_EQ(second.status, 9) << dump(second);
  // The message must name the process really running, whose pid the test knows from starting it.
  EXPECT_NE(second.err.find("in use by pid " + std::to_string(watching.pid)), std::string::npos) << dump(second);
  Result first = watching.wait(60);
  EXPECT_EQ(first.status, 0) << dump(first);
  Result after = poll_fake({"--mark-read", "uid-1"});
  EXPECT_EQ(after.status, 0) << dump(after);
  EXPECT_EQ(e2e::only_account(after)["number_read"], 1);
}

// A mail delivered late, dated between the mails known, is new all the
// same: the count beside the two '+' lines says 2 new.
TEST_F(FakeServer, WatchPlusLinesAndTheNewCountAgree) {
  // The numbers decide the dates: mail 4 lies 2400 seconds after the base and mail 8 lies 4800,
  // which leaves room for mail 6 at 3600 between them and mail 9 at 5400 after both.
  add(4);
  add(8);
  e2e::Running watching = e2e::start_poller({"--no-ssl", "--store", store_, "--password-file", pass_, "--watch",
                                            "2", "--count", "2", "pop3://test@" + env_["FAKE"]});
  // The store is written when it is first loaded, before the listing; the
  // newest record comes with the end of the first poll.
  ASSERT_TRUE(wait_for_file(store_, 20, "newest_uid")) << "the first poll never ended";
  // Both mails have to arrive in the 2 seconds between the first poll and the second, so they are
  // added as soon as the wait above returns.
  add(6);  // older than the newest mail listed
  add(9);  // newer
  Result r = watching.wait(60);
  ASSERT_EQ(r.status, 0) << dump(r);
  std::istringstream lines(r.out);
  std::string line, status;
  int plus = 0, plus_new = 0;
  // Sorts the text output of both polls: lines beginning with "+ " are additions, and of the
  // account's status lines the last one read wins, which is the second poll's.
  while (std::getline(lines, line)) {
    if (line.rfind("+ ", 0) == 0) {
      plus++;
      plus_new += line.rfind("+ new ", 0) == 0;
    } else if (line.rfind("test@", 0) == 0) {
      status = line;
    }
  }
  EXPECT_EQ(plus, 2) << r.out;
  EXPECT_EQ(plus_new, 2) << "both mails the poll counted new are flagged new\n" << r.out;
  EXPECT_NE(status.find("4 mails, 2 new"), std::string::npos) << "the status line of the second poll\n" << r.out;
}

TEST_F(FakeServer, NamesAreShownAsGivenAndTextFallsBackToAscii) {
  Mail m = numbered(1);
  m.subject = "=?ISO-8859-1?Q?K=E4se?=";
  e2e::write_file(dir_ + "/mails/uid-1.eml", e2e::mail_text(m), 0644);
  std::vector<std::string> args{"--no-ssl", "--store", store_, "--password-file", pass_,
                                "pop3://b\u00fcro@" + env_["FAKE"]};
  // The locale is set explicitly, since the text output depends on it. The login fails because of
  // the unknown user, but the name in front of the colon must appear as it was given.
  Result utf8 = e2e::run_poller(args, 60, {{{"LC_ALL", "C.UTF-8"}}, {}, -1, false, ""});
  EXPECT_EQ(utf8.status, 6) << "the fake server knows no such user\n" << dump(utf8);
  EXPECT_EQ(utf8.out.rfind("b\u00fcro@127.0.0.4: ", 0), 0u) << dump(utf8);
  args.insert(args.begin(), "--json");
  // Run without a locale of its own, because the JSON output has to carry the name in UTF-8
  // regardless.
  Result json_run = e2e::run_poller(args);
  EXPECT_EQ(e2e::only_account(json_run)["user"], "b\u00fcro") << dump(json_run);
  Result ascii = e2e::run_poller({"--no-ssl", "--store", store_, "--password-file", pass_,
                                  "pop3://test@" + env_["FAKE"]}, 60, {{{"LC_ALL", "C"}}, {}, -1, false, ""});
  ASSERT_EQ(ascii.status, 0) << dump(ascii);
  // Under the C locale the one letter outside ASCII turns into a single question mark; the rest of
  // the subject stays.
  EXPECT_NE(ascii.out.find("K?se"), std::string::npos) << dump(ascii);
  // unsigned char matters: where char is signed, a byte such as 0xC3 would be negative and would
  // pass the comparison.
  for (unsigned char c : ascii.out) EXPECT_LT(c, 0x80) << dump(ascii);
}

TEST_F(FakeServer, TextFitsTheTerminal) {
  if (!e2e::can_open_pty()) GTEST_SKIP() << "no pseudo-terminal can be opened here (is /dev/pts mounted?)";
  Mail m = numbered(1);
  m.subject = "a subject far longer than any terminal of sixty columns would show on one line";
  m.from = "Somebody With A Rather Long Name <somebody@example.org>";
  e2e::write_file(dir_ + "/mails/uid-1.eml", e2e::mail_text(m), 0644);
  std::vector<std::string> args{"--no-ssl", "--store", store_, "--password-file", pass_, "--body",
                                "pop3://test@" + env_["FAKE"]};
  Result wide = e2e::run_poller(args, 60, {{{"COLUMNS", "60"}, {"LC_ALL", "C.UTF-8"}}, {}, -1, false, ""});
  ASSERT_EQ(wide.status, 0) << dump(wide);
  EXPECT_NE(wide.out.find("a subject far longer than any terminal"), std::string::npos) << dump(wide);
  EXPECT_GT(wide.out.find('\n', wide.out.find("Somebody")) - wide.out.rfind('\n', wide.out.find("Somebody")), 61u)
      << "COLUMNS counts on a terminal only\n" << dump(wide);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a long reason folds" : "mail lines are cut");
    e2e::write_file(pass_, (refused ? std::string("wrong") : env_["PASSWORD"]) + "\n");
    Result r = e2e::run_poller(args, 60, {{{"COLUMNS", "60"}, {"LC_ALL", "C.UTF-8"}}, {}, -1, false, "", true});
    ASSERT_EQ(r.status, refused ? 6 : 0) << dump(r);
    std::istringstream lines(r.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line) && count < 100) {
      count++;
      size_t points = 0;
      for (unsigned char c : line) points += (c & 0xc0) != 0x80;
      EXPECT_LE(points, 60u) << line;
    }
    EXPECT_GE(count, 2) << r.out;
    if (refused) {
      EXPECT_NE(r.out.find("authorised"), std::string::npos) << "nothing of the reason is lost\n" << r.out;
    }
  }
}

// The TLS policies against real servers: Dovecot with 995 (implicit TLS),
// Dovecot without 995 (STLS on 110), popa3d (neither). What reaches port 110
// is read from the poller's own wire trace (-v): never a PASS in the clear
// where the policy forbids it.
struct PolicyRow {
  // One combination of server and TLS policy, with what the run must end with and what may show up
  // in its wire trace.
  const char *name;
  const char *server;  // key of the servers' environment
  const char *policy;
  bool ca;             // --ca-file given
  int status;
  int error_code;
  bool tls;            // the login ran over TLS
  bool stls;           // STLS went out
  bool pass;           // the password went out: PASS, or AUTH PLAIN (--auth auto over TLS)
};

void PrintTo(const PolicyRow &r, std::ostream *os) { *os << r.name; }

const PolicyRow kPolicyRows[] = {
    {"dovecot_995_fallback", "DOVECOT", "fallback", true, 0, 0, true, false, true},
    {"dovecot_995_opportunistic", "DOVECOT", "opportunistic", true, 0, 0, true, false, true},
    {"dovecot_995_required", "DOVECOT", "required", true, 0, 0, true, false, true},
    {"stls_fallback_logs_in_plain", "DOVECOT_NO_995", "fallback", true, 0, 0, false, false,
     true},
    {"stls_opportunistic_upgrades", "DOVECOT_NO_995", "opportunistic", true, 0, 0, true, true, true},
    {"stls_required_upgrades", "DOVECOT_NO_995", "required", true, 0, 0, true, true, true},
    {"stls_bad_certificate_never_logs_in", "DOVECOT_NO_995", "opportunistic", false, 5, 624, false,
     true, false},
    {"popa3d_fallback", "POPA3D_ADDR", "fallback", false, 0, 0, false, false, true},
    {"popa3d_opportunistic_plain_login", "POPA3D_ADDR", "opportunistic", false, 0, 0, false, false,
     true},
    {"popa3d_required_never_logs_in", "POPA3D_ADDR", "required", false, 5, 623, false, false, false},
};

class TlsPolicy : public E2E, public testing::WithParamInterface<PolicyRow> {};

TEST_P(TlsPolicy, SendsThePasswordOnlyWhereAllowed) {
  const PolicyRow &r = GetParam();
  // popa3d reads an mbox file and the Dovecot servers a maildir, so the one mail has to be put
  // where the row's server looks for it.
  if (std::string(r.server) == "POPA3D_ADDR") {
    if (env_["POPA3D"] != "yes") GTEST_SKIP() << "popa3d is not installed";
    e2e::write_mbox(env_["POPA3D_MBOX"], {numbered(1)});
  } else {
    fill(1);
  }
  std::vector<std::string> extra{"-v", "--tls", r.policy};
  if (r.ca) extra.insert(extra.end(), {"--ca-file", env_["CA_FILE"]});
  Result res = poll("pop3://" + env_["USER"] + "@" + env_[r.server], extra);
  EXPECT_EQ(res.status, r.status) << dump(res);
  const json &a = e2e::only_account(res);
  EXPECT_EQ(a["error_code"], r.error_code) << dump(res);
  // The field describes the connection and not the login. In the row with the bad certificate tls
  // is false and stls is true, and the result still reports TLS.
  EXPECT_EQ(a["tls"].get<bool>(), r.tls || r.stls) << dump(res);
  EXPECT_EQ(res.err.find("> STLS") != std::string::npos, r.stls) << res.err;
  // npos is the largest value of size_t, so the minimum is the position of whichever login command
  // was found, and it stays npos only when neither was.
  const size_t pass = std::min(res.err.find("> PASS"), res.err.find("> AUTH PLAIN"));
  EXPECT_EQ(pass != std::string::npos, r.pass) << res.err;
  EXPECT_EQ(res.err.find(env_["PASSWORD"]), std::string::npos) << "the trace shows no password";
  if (pass != std::string::npos && r.tls && !r.stls) {
    // rfind looks backwards from the login command, so a TLS mark that appears only later in the
    // trace does not satisfy it.
    EXPECT_NE(res.err.rfind("(TLS)", pass), std::string::npos) << "PASS only after TLS\n" << res.err;
  }
  if (pass != std::string::npos && r.stls) {
    // If the trace lacks "after STLS", find returns npos, which is not below any position, so a
    // missing upgrade fails this check as well.
    EXPECT_LT(res.err.find("after STLS"), pass) << "PASS only after the upgrade\n" << res.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsPolicy, testing::ValuesIn(kPolicyRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Polls in a row, one process each with the poller's default settings, the
// store kept, over TLS and plain: the TOP answers and QUIT's come in one
// piece and the server closes at once, which once lost the last answers now
// and then over TLS; Courier drops what a client writes behind PASS.
struct LoopRow {
  // One server and way of connecting. Both PollLoop tests use the table, so a new row adds a case
  // to each of them.
  const char *name;
  const char *scheme;
  const char *server;     // servers.env key
  // Says which mailbox to fill. With nullptr the tests use the maildir that E2E::SetUp has already
  // emptied; with a key they open and empty that server's own.
  const char *mail_root;  // servers.env key of the server's maildir; NULL: Dovecot's
  int port;               // where the poll ran
  bool tls;
  std::vector<std::string> extra;
  const char *auth = nullptr;  // the login's mechanism every poll must show; NULL: not checked
};

void PrintTo(const LoopRow &r, std::ostream *os) { *os << r.name; }

const LoopRow kLoopRows[] = {
    {"dovecot_pop3s", "pop3s", "DOVECOT", nullptr, 995, true, {}},
    {"dovecot_995_first", "pop3", "DOVECOT", nullptr, 995, true, {}},
    {"dovecot_stls", "pop3", "DOVECOT_NO_995", nullptr, 110, true, {}},
    {"dovecot_plain", "pop3", "DOVECOT", nullptr, 110, false, {"--no-ssl"}},
    {"courier_pop3s", "pop3s", "COURIER", "COURIER_MAIL_ROOT", 995, true, {}},
    {"courier_995_first", "pop3", "COURIER", "COURIER_MAIL_ROOT", 995, true, {}},
    {"courier_stls", "pop3", "COURIER_NO_995", "COURIER_NO_995_MAIL_ROOT", 110, true, {}},
    {"courier_plain", "pop3", "COURIER", "COURIER_MAIL_ROOT", 110, false, {"--no-ssl"}},
    // --auth auto against the Dovecot that offers SCRAM: it is taken over
    // TLS, after STLS and in clear alike.
    {"dovecot_sasl_pop3s", "pop3s", "DOVECOT_SASL", nullptr, 995, true, {}, "SCRAM-SHA-256"},
    {"dovecot_sasl_stls", "pop3", "SASL_RELAY", nullptr, 110, true, {}, "SCRAM-SHA-256"},
    {"dovecot_sasl_plain", "pop3", "DOVECOT_SASL", nullptr, 110, false, {"--no-ssl"}, "SCRAM-SHA-256"},
    // Cyrus with SCRAM on offers the -PLUS forms, which it binds to TLS 1.2
    // only (tls-unique); its stock PLAIN and LOGIN take AUTH PLAIN, and
    // behind an AUTH exchange it drops what was written.
    {"cyrus_pop3s", "pop3s", "CYRUS", "CYRUS_DIR", 995, true, {}, "SCRAM-SHA-256"},
    {"cyrus_995_first", "pop3", "CYRUS", "CYRUS_DIR", 995, true, {}, "SCRAM-SHA-256"},
    {"cyrus_stls", "pop3", "CYRUS_STLS", "CYRUS_DIR", 110, true, {}, "SCRAM-SHA-256"},
    {"cyrus_plain", "pop3", "CYRUS", "CYRUS_DIR", 110, false, {"--no-ssl"}, "SCRAM-SHA-256"},
    {"cyrus_tls12_pop3s", "pop3s", "CYRUS_TLS12", "CYRUS_DIR", 995, true, {}, "SCRAM-SHA-256-PLUS"},
    {"cyrus_tls12_stls", "pop3", "CYRUS_TLS12_STLS", "CYRUS_DIR", 110, true, {}, "SCRAM-SHA-256-PLUS"},
    {"cyrus_stock_pop3s", "pop3s", "CYRUS_STOCK", "CYRUS_DIR", 995, true, {}, "PLAIN"},
    {"cyrus_stock_995_first", "pop3", "CYRUS_STOCK", "CYRUS_DIR", 995, true, {}, "PLAIN"},
    {"cyrus_stock_stls", "pop3", "CYRUS_STOCK_STLS", "CYRUS_DIR", 110, true, {}, "PLAIN"},
    {"cyrus_stock_plain", "pop3", "CYRUS_STOCK", "CYRUS_DIR", 110, false, {"--no-ssl"}, "USER"},
    {"cyrus_stock_tls12_pop3s", "pop3s", "CYRUS_STOCK_TLS12", "CYRUS_DIR", 995, true, {}, "PLAIN"},
    {"cyrus_stock_tls12_stls", "pop3", "CYRUS_STOCK_TLS12_STLS", "CYRUS_DIR", 110, true, {}, "PLAIN"},
    // Each mechanism Cyrus offers, named: the -PLUS forms over TLS 1.2,
    // where Cyrus can bind them.
    {"cyrus_auth_plain", "pop3s", "CYRUS", "CYRUS_DIR", 995, true, {"--auth", "plain"}, "PLAIN"},
    {"cyrus_auth_login", "pop3s", "CYRUS", "CYRUS_DIR", 995, true, {"--auth", "login"}, "LOGIN"},
    {"cyrus_auth_cram_md5", "pop3", "CYRUS", "CYRUS_DIR", 110, false, {"--no-ssl", "--auth", "cram-md5"},
     "CRAM-MD5"},
    {"cyrus_auth_scram_sha1", "pop3s", "CYRUS", "CYRUS_DIR", 995, true, {"--auth", "scram-sha-1"},
     "SCRAM-SHA-1"},
    {"cyrus_auth_scram_sha256", "pop3s", "CYRUS", "CYRUS_DIR", 995, true, {"--auth", "scram-sha-256"},
     "SCRAM-SHA-256"},
    {"cyrus_auth_scram_sha1_plus", "pop3s", "CYRUS_TLS12", "CYRUS_DIR", 995, true,
     {"--auth", "scram-sha-1-plus"}, "SCRAM-SHA-1-PLUS"},
    {"cyrus_auth_scram_sha256_plus", "pop3s", "CYRUS_TLS12", "CYRUS_DIR", 995, true,
     {"--auth", "scram-sha-256-plus"}, "SCRAM-SHA-256-PLUS"},
    {"cyrus_auth_user", "pop3s", "CYRUS", "CYRUS_DIR", 995, true, {"--auth", "user"}, "USER"},
    // popa3d has no TLS: SSL on 995 is refused, plain 110 follows.
    {"popa3d_995_first", "pop3", "POPA3D_ADDR", "POPA3D_MBOX", 110, false, {}, "USER"},
    {"popa3d_plain", "pop3", "POPA3D_ADDR", "POPA3D_MBOX", 110, false, {"--no-ssl"}, "USER"},
};

class PollLoop : public E2E, public testing::WithParamInterface<LoopRow> {
 protected:
  // The row's own mailbox, emptied; NULL for the fixture's Dovecot maildir.
  std::unique_ptr<e2e::Mailbox> own_box(const LoopRow &row) {
    std::unique_ptr<e2e::Mailbox> own;
    const std::string root = row.mail_root != nullptr ? row.mail_root : "";
    if (root == "CYRUS_DIR")
      own = std::make_unique<e2e::CyrusBox>(env_["CYRUS_DIR"], env_["USER"], env_["CYRUS_SCRIPT"]);
    else if (root == "POPA3D_MBOX")
      own = std::make_unique<e2e::MboxBox>(env_[root]);
    else if (!root.empty())
      own = std::make_unique<e2e::Maildir>(env_[root]);
    if (own != nullptr) own->reset();
    return own;
  }
};

TEST_P(PollLoop, FiftyPollsInARowAllSucceed) {
  const LoopRow &row = GetParam();
  constexpr int kPolls = 50;
  const std::string server = env_[row.server];
  if (server.empty() || server == "no") GTEST_SKIP() << row.server << " is not installed";
  if (row.mail_root != nullptr && std::string(row.mail_root) == "POPA3D_MBOX" && env_["POPA3D"] != "yes")
    GTEST_SKIP() << "popa3d is not installed";
  const std::unique_ptr<e2e::Mailbox> own = own_box(row);
  const e2e::Mailbox *box = own != nullptr ? own.get() : maildir_.get();
  // headers of the size real mail carries, so the TOP answers span records
  for (int i = 1; i <= 20; ++i) {
    Mail m = numbered(i);
    for (int h = 0; h < 8; ++h)
      m.headers.push_back("Received: from relay" + std::to_string(h) +
                          ".example.org (relay.example.org [192.0.2." + std::to_string(i) +
                          "]) by mx.example.org with ESMTPS id " + std::string(24, 'a' + h));
    box->add(m, i);
  }
  int failed = 0;
  std::string first_failure;
  // Each poll is a new process that takes over what the one before kept
  // (the seen file's hints and held headers): its mails must be the first
  // poll's, field for field, but for being new.
  json first_mails;
  for (int i = 0; i < kPolls; ++i) {
    std::vector<std::string> extra{"--ca-file", env_["CA_FILE"]};
    extra.insert(extra.end(), row.extra.begin(), row.extra.end());
    Result r = poll(std::string(row.scheme) + "://" + env_["USER"] + "@" + server, extra);
    bool ok = r.status == 0 && !r.json.is_null();
    if (ok) {
      const json &a = e2e::only_account(r);
      ok = a["number"] == 16 && a["tls"].get<bool>() == row.tls && a["connect_port"] == row.port &&
           a["mails"].size() == 16 && (row.auth == nullptr || a["auth"] == row.auth);
      json mails = a["mails"];
      for (json &m : mails) m.erase("new");
      if (i == 0) first_mails = mails;
      ok = ok && mails == first_mails;
    }
    if (!ok && failed++ == 0) first_failure = "poll " + std::to_string(i + 1) + ": " + dump(r);
  }
  EXPECT_EQ(failed, 0) << "of " << kPolls << " polls; the first:\n" << first_failure;
  EXPECT_EQ(box->size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Rows, PollLoop, testing::ValuesIn(kLoopRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --serverinfo with a login, 50 times in a row against each real server,
// over TLS, after STLS and in clear: every run succeeds and shows the same.
struct InfoLoopRow {
  const char *name;
  const char *scheme;
  const char *server;  // servers.env key
  const char *security;
  std::vector<std::string> extra;
  const char *addr = nullptr;  // servers.env key of its address; NULL: server's
};

void PrintTo(const InfoLoopRow &r, std::ostream *os) { *os << r.name; }

const InfoLoopRow kInfoLoopRows[] = {
    {"dovecot_pop3s", "pop3s", "DOVECOT", "TLS", {}},
    {"dovecot_stls", "pop3", "DOVECOT", "STLS", {}},
    {"dovecot_plain", "pop3", "DOVECOT", "plain", {"--no-ssl"}},
    {"courier_pop3s", "pop3s", "COURIER", "TLS", {}},
    {"courier_stls", "pop3", "COURIER", "STLS", {}},
    {"courier_plain", "pop3", "COURIER", "plain", {"--no-ssl"}},
    {"cyrus_pop3s", "pop3s", "CYRUS", "TLS", {}},
    {"cyrus_stls", "pop3", "CYRUS", "STLS", {}},
    {"cyrus_plain", "pop3", "CYRUS", "plain", {"--no-ssl"}},
    {"popa3d_plain", "pop3", "POPA3D", "plain", {}, "POPA3D_ADDR"},
};

class ServerInfoLoop : public E2E, public testing::WithParamInterface<InfoLoopRow> {};

TEST_P(ServerInfoLoop, FiftyRunsInARowAllSucceed) {
  const InfoLoopRow &row = GetParam();
  constexpr int kRuns = 50;
  const std::string server = env_[row.server];
  if (server.empty() || server == "no") GTEST_SKIP() << row.server << " is not installed";
  const std::string addr = row.addr != nullptr ? env_[row.addr] : server;
  int failed = 0;
  std::string first_failure;
  json first;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> args{"--serverinfo", "--json", "--login", "--password-file", pass_, "--ca-file",
                                  env_["CA_FILE"]};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    args.push_back(std::string(row.scheme) + "://" + env_["USER"] + "@" + addr);
    Result r = e2e::run_poller(args);
    bool ok = r.status == 0 && !r.json.is_null() && r.json["security"] == row.security &&
              r.json["login"]["ok"] == true &&
              (std::string(row.security) == "plain" ? !r.json.contains("tls") : r.json["tls"]["verified"] == true);
    if (ok) {
      json seen = r.json;
      seen.erase("greeting");  // Cyrus's carries a nonce
      seen["login"].erase("text");
      if (i == 0) first = seen;
      ok = seen == first;
    }
    if (!ok && failed++ == 0) first_failure = "run " + std::to_string(i + 1) + ": " + dump(r);
  }
  EXPECT_EQ(failed, 0) << "of " << kRuns << " runs; the first:\n" << first_failure;
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerInfoLoop, testing::ValuesIn(kInfoLoopRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --watch against Cyrus: its first poll once failed on the NOOP written
// behind AUTH PLAIN, and with SCRAM on on the -PLUS form Cyrus cannot bind
// under TLS 1.3. Every round succeeds, over TLS, and lists every mail.
TEST_F(E2E, CyrusWatchEveryRoundSucceeds) {
  for (const char *server : {"CYRUS_STOCK", "CYRUS", "CYRUS_STLS"}) {
    SCOPED_TRACE(server);
    e2e::CyrusBox box(env_["CYRUS_DIR"], env_["USER"], env_["CYRUS_SCRIPT"]);
    box.reset();
    for (int i = 1; i <= 3; ++i) box.add(numbered(i), i);
    Result r = poll("pop3://" + env_["USER"] + "@" + env_[server],
                    {"--ca-file", env_["CA_FILE"], "--watch", "1", "--count", "3"});
    EXPECT_EQ(r.status, 0) << dump(r);
    ASSERT_EQ(r.rounds.size(), 3u) << dump(r);
    for (const json &round : r.rounds) {
      const json &a = round["accounts"][0];
      EXPECT_TRUE(a["ok"].get<bool>()) << round.dump();
      EXPECT_TRUE(a["tls"].get<bool>()) << round.dump();
      EXPECT_EQ(a["number"], 3) << round.dump();
    }
  }
}

// SASL login by pop3poll against the Dovecot that offers PLAIN, LOGIN,
// CRAM-MD5, both SCRAMs and the OAuth forms (their tokens checked by the
// suite's token server), and against the one that offers PLAIN only: the
// mechanism each --auth takes over TLS, after STLS and in clear, as the
// server logged it, and, through a relay that records what the client
// sends, that no secret crossed in clear where it must not.
struct SaslRow {
  // One login attempt: where to, as whom, with which mechanism asked for, and what the JSON and
  // the server's own log must say about it afterwards.
  const char *name;
  const char *scheme;
  const char *server;  // servers.env key
  const char *user;    // servers.env key
  std::vector<std::string> extra;
  // A fourth value, "wrong", stands for a password the server does not know. Any value other than
  // "token", "expired" and "wrong" is taken as the right password.
  const char *secret;  // "password", "token" (by --password-command), "expired"
  int status;
  const char *auth;    // the JSON's auth; NULL: none sent
  // This may differ from auth: a login with USER and PASS is named USER in the JSON, while Dovecot
  // logs it as PLAIN.
  const char *logged;  // the mechanism Dovecot logged a login with; NULL: no login
};

void PrintTo(const SaslRow &r, std::ostream *os) { *os << r.name; }

// The rows ending in sends_nothing ask for a mechanism that would show the secret on an open
// connection. They expect status 6 without any login sent. user_in_clear_as_asked is the
// counterpart that does send it.
const SaslRow kSaslRows[] = {
    {"auto_995_takes_scram", "pop3s", "DOVECOT_SASL", "USER", {}, "password", 0, "SCRAM-SHA-256",
     "SCRAM-SHA-256"},
    {"auto_user_stored_as_scram_hash", "pop3s", "DOVECOT_SASL", "SASL_SCRAM_USER", {}, "password", 0,
     "SCRAM-SHA-256", "SCRAM-SHA-256"},
    {"auto_stls_takes_scram", "pop3", "SASL_RELAY", "USER", {}, "password", 0, "SCRAM-SHA-256",
     "SCRAM-SHA-256"},
    {"auto_clear_takes_scram", "pop3", "SASL_RELAY", "USER", {"--no-ssl"}, "password", 0,
     "SCRAM-SHA-256", "SCRAM-SHA-256"},
    {"cram_md5_clear", "pop3", "SASL_RELAY", "USER", {"--no-ssl", "--auth", "cram-md5"}, "password", 0,
     "CRAM-MD5", "CRAM-MD5"},
    {"scram_sha1_clear", "pop3", "SASL_RELAY", "USER", {"--no-ssl", "--auth", "scram-sha-1"}, "password",
     0, "SCRAM-SHA-1", "SCRAM-SHA-1"},
    {"plain_in_clear_sends_nothing", "pop3", "SASL_RELAY", "USER", {"--no-ssl", "--auth", "plain"},
     "password", 6, nullptr, nullptr},
    {"login_in_clear_sends_nothing", "pop3", "SASL_RELAY", "USER", {"--no-ssl", "--auth", "login"},
     "password", 6, nullptr, nullptr},
    {"xoauth2_in_clear_sends_nothing", "pop3", "SASL_RELAY", "USER", {"--no-ssl", "--auth", "xoauth2"},
     "token", 6, nullptr, nullptr},
    {"user_in_clear_as_asked", "pop3", "SASL_RELAY", "USER", {"--no-ssl", "--auth", "user"}, "password",
     0, "USER", "PLAIN"},
    {"plain_995", "pop3s", "DOVECOT_SASL", "USER", {"--auth", "plain"}, "password", 0, "PLAIN", "PLAIN"},
    {"login_995", "pop3s", "DOVECOT_SASL", "USER", {"--auth", "login"}, "password", 0, "LOGIN", "LOGIN"},
    {"scram_sha256_stls", "pop3", "SASL_RELAY", "USER", {"--auth", "scram-sha-256"}, "password", 0,
     "SCRAM-SHA-256", "SCRAM-SHA-256"},
    {"xoauth2_token", "pop3s", "DOVECOT_SASL", "USER", {"--auth", "xoauth2"}, "token", 0, "XOAUTH2",
     "XOAUTH2"},
    {"oauthbearer_token", "pop3s", "DOVECOT_SASL", "USER", {"--auth", "oauthbearer"}, "token", 0,
     "OAUTHBEARER", "OAUTHBEARER"},
    {"oauthbearer_token_after_stls", "pop3", "SASL_RELAY", "USER", {"--auth", "oauthbearer"}, "token", 0,
     "OAUTHBEARER", "OAUTHBEARER"},
    {"xoauth2_expired_token", "pop3s", "DOVECOT_SASL", "USER", {"--auth", "xoauth2"}, "expired", 6,
     "XOAUTH2", nullptr},
    {"oauthbearer_expired_token", "pop3s", "DOVECOT_SASL", "USER", {"--auth", "oauthbearer"}, "expired",
     6, "OAUTHBEARER", nullptr},
    {"scram_wrong_password", "pop3s", "DOVECOT_SASL", "USER", {}, "wrong", 6, "SCRAM-SHA-256", nullptr},
    // The Dovecot that offers PLAIN alone.
    {"auto_plain_only_offer_995", "pop3s", "DOVECOT", "USER", {}, "password", 0, "PLAIN", "PLAIN"},
    {"auto_plain_only_offer_in_clear", "pop3", "DOVECOT", "USER", {"--no-ssl"}, "password", 0, "USER",
     "PLAIN"},
    {"scram_not_offered", "pop3s", "DOVECOT", "USER", {"--auth", "scram-sha-256"}, "password", 6, nullptr,
     nullptr},
};

// Returns an empty string as soon as a character lies outside the alphabet, so ordinary words of
// the dialogue come to nothing. An equals sign ends the word.
std::string base64_decoded(const std::string &word) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : word) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return "";
    // Each character adds 6 bits, and a byte is taken whenever 8 are there. For "aGk=" the values
    // 26 and 6 give 1670, shifted right by 4 that is 104, "h"; with 36 the next byte is 105, "i".
    // At most 12 bits are waiting at a time, so older ones may fall off the top of value.
    value = value << 6 | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((value >> bits) & 0xff));
    }
  }
  return out;
}

// Every word of every line the client sent, as it is and base64-decoded.
bool crossed(const std::string &record, const std::string &secret) {
  // Splits at white space, so a secret that itself contains a space would not be found, and an
  // empty secret would match any word. Decoding matters because AUTH sends its data in base64,
  // where a plain search would miss the password.
  std::istringstream words(record);
  for (std::string word; words >> word;)
    if (word.find(secret) != std::string::npos || base64_decoded(word).find(secret) != std::string::npos)
      return true;
  return false;
}

class SaslPoll : public E2E, public testing::WithParamInterface<SaslRow> {};

TEST_P(SaslPoll, MechanismAndWhatCrossedInClear) {
  const SaslRow &row = GetParam();
  fill(2);
  // The record file lies two levels below the folder that holds all servers, and the Dovecot logs
  // are found from there.
  const std::string servers = std::filesystem::path(env_["SASL_RECORD"]).parent_path().parent_path();
  const std::string log = servers + (std::string(row.server) == "DOVECOT" ? "/dovecot-a" : "/dovecot-sasl") +
                          "/dovecot.log";
  const std::string user = env_[row.user];
  // The mailbox of the second user is emptied and gets no mail, which is why 0 mails are expected
  // for that user below and 2 for the usual one.
  if (user != env_["USER"]) e2e::Maildir(env_["MAIL_ROOT"] + "/" + user).reset();
  std::vector<std::string> args{"-v", "--json", "--store", store_, "--timeout", "20", "--ca-file", env_["CA_FILE"]};
  const std::string secret = std::string(row.secret) == "token"     ? env_["SASL_TOKEN"]
                             : std::string(row.secret) == "expired" ? env_["SASL_EXPIRED_TOKEN"]
                             : std::string(row.secret) == "wrong"   ? "not-" + env_["PASSWORD"]
                                                                    : env_["PASSWORD"];
  const std::string secret_file = tmp_.file("secret");
  e2e::write_file(secret_file, secret + "\n");
  // The valid token comes from a command and all other secrets from a file, so both ways of
  // handing over a secret are used with these mechanisms.
  if (std::string(row.secret) == "token")
    args.insert(args.end(), {"--password-command", "cat " + secret_file});
  else
    args.insert(args.end(), {"--password-file", secret_file});
  args.insert(args.end(), row.extra.begin(), row.extra.end());
  args.push_back(std::string(row.scheme) + "://" + user + "@" + env_[row.server]);
  const std::string login = std::string("Login: user=<") + user + ">, method=";
  // Logins by method, or by any method for NULL.
  auto logins = [&](const char *method) {
    const std::string text = e2e::read_file(log);
    // The comma ends the method's name, so a longer name that begins the same way is not counted.
    // Without a method the text stops before the name and matches any login of this user.
    const std::string what = method != nullptr ? login + method + "," : login;
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The record and the log keep growing from test to test. Size and count are taken before the
  // poll, so that only what this run added is judged.
  const size_t record_before = e2e::read_file(env_["SASL_RECORD"]).size();
  const size_t before = logins(row.logged);
  Result r = e2e::run_poller(args);
  ASSERT_EQ(r.status, row.status) << dump(r);
  ASSERT_FALSE(r.json.is_null()) << dump(r);
  const json &a = e2e::only_account(r);
  if (row.auth == nullptr)
    EXPECT_TRUE(a["auth"].is_null()) << a["auth"];
  else
    EXPECT_EQ(a["auth"], row.auth);
  if (row.status == 0) {
    EXPECT_EQ(a["number"], user == env_["USER"] ? 2 : 0);
  } else {
    EXPECT_EQ(a["error_code"], POP3LIB_ERR_PASS) << dump(r);
  }
  // The dialogue on stderr shows no secret, base64 or not.
  EXPECT_FALSE(crossed(r.err, secret)) << r.err;
  // Makes the check for the secret above mean something: an empty stderr would contain no secret
  // either.
  EXPECT_NE(r.err.find("> CAPA"), std::string::npos) << "no dialogue shown";
  // The server's word on it: one login by that mechanism, or none at all.
  EXPECT_EQ(logins(row.logged), before + (row.logged != nullptr ? 1 : 0));
  if (std::string(row.server) != "SASL_RELAY") return;
  const std::string record = e2e::read_file(env_["SASL_RECORD"]).substr(record_before);
  ASSERT_FALSE(record.empty()) << "the relay saw nothing";
  if (std::string(row.auth != nullptr ? row.auth : "") == "USER") {
    // The control for the checks below. This login may send the password openly, and finding it
    // shows that the relay really records what the client writes.
    EXPECT_NE(record.find("PASS " + secret), std::string::npos) << "the relay records what crosses: " << record;
    return;
  }
  // After STLS the relay sees only encrypted bytes, and in clear the challenge mechanisms must not
  // reveal the password. The same check covers both.
  EXPECT_FALSE(crossed(record, secret)) << record;
  // Nothing may be sent at all here, not even the name of a mechanism, so the commands themselves
  // are looked for and not just the secret.
  if (row.auth == nullptr) {
    EXPECT_EQ(record.find("AUTH"), std::string::npos) << record;
    EXPECT_EQ(record.find("PASS"), std::string::npos) << record;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SaslPoll, testing::ValuesIn(kSaslRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --serverinfo names the mechanisms offered; after STLS, those offered over
// TLS.
TEST_F(E2E, ServerinfoListsTheSaslMechanisms) {
  for (const std::string &url : {"pop3s://" + env_["DOVECOT_SASL"], "pop3://" + env_["SASL_RELAY"]}) {
    SCOPED_TRACE(url);
    Result text = e2e::run_poller({"--serverinfo", "--ca-file", env_["CA_FILE"], "--timeout", "20", url});
    ASSERT_EQ(text.status, 0) << dump(text);
    EXPECT_NE(text.out.find("SASL mechanisms: PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256 XOAUTH2 OAUTHBEARER\n"),
              std::string::npos)
        << text.out;
    Result j = e2e::run_poller({"--serverinfo", "--json", "--ca-file", env_["CA_FILE"], "--timeout", "20", url});
    ASSERT_EQ(j.status, 0) << dump(j);
    EXPECT_EQ(j.json["sasl"], json::parse(R"(["PLAIN","LOGIN","CRAM-MD5","SCRAM-SHA-1","SCRAM-SHA-256","XOAUTH2","OAUTHBEARER"])"))
        << j.out;
  }
  e2e::write_file(env_["FAKE_DIR"] + "/mode", "ok\n", 0644);
  Result none = e2e::run_poller({"--serverinfo", "--no-ssl", "--timeout", "20", "pop3://" + env_["FAKE"]});
  EXPECT_NE(none.out.find("SASL mechanisms: none offered"), std::string::npos) << dump(none);
};
// one kept: no CAPA where the server's answer is known (the TLS policy still
// asks it on the plain connection that may offer STLS, STLS in one piece
// with it) and no TOP; the mails
// are the ones the first poll showed. (Of the servers here only Cyrus
// resumes a TLS session: Dovecot starts a login process with ticket keys of
// its own for each connection, Courier hands out no ticket; the bench's
// pre-forked Dovecot does.)
TEST_P(PollLoop, NewProcessRepeatPollAsksNothingItKnows) {
  const LoopRow &row = GetParam();
  const std::string server = env_[row.server];
  if (server.empty() || server == "no") GTEST_SKIP() << row.server << " is not installed";
  if (row.mail_root != nullptr && std::string(row.mail_root) == "POPA3D_MBOX" && env_["POPA3D"] != "yes")
    GTEST_SKIP() << "popa3d is not installed";
  const std::unique_ptr<e2e::Mailbox> own = own_box(row);
  const e2e::Mailbox *box = own != nullptr ? own.get() : maildir_.get();
  for (int i = 1; i <= 3; ++i) box->add(numbered(i), i);
  std::vector<std::string> extra{"--ca-file", env_["CA_FILE"], "-v"};
  extra.insert(extra.end(), row.extra.begin(), row.extra.end());
  const std::string url = std::string(row.scheme) + "://" + env_["USER"] + "@" + server;
  Result first = poll(url, extra);
  ASSERT_EQ(first.status, 0) << dump(first);
  EXPECT_NE(first.err.find("> TOP "), std::string::npos) << first.err;
  for (int i = 0; i < 3; ++i) {
    Result r = poll(url, extra);
    ASSERT_EQ(r.status, 0) << dump(r);
    EXPECT_EQ(r.err.find("> TOP "), std::string::npos) << "poll " << i + 2 << ":\n" << r.err;
    // Only STLS's plain connection asks, for the STLS it may offer, and a
    // server without PIPELINING (popa3d refuses CAPA): what it announced is
    // kept for no new process, as asking again costs what such a hint saves.
    const bool asks = (row.tls && row.port == 110) || std::string(row.server) == "POPA3D_ADDR";
    size_t capas = 0;
    for (size_t at = r.err.find("> CAPA"); at != std::string::npos; at = r.err.find("> CAPA", at + 1))
      ++capas;
    EXPECT_EQ(capas, asks ? 1u : 0u) << "poll " << i + 2 << ":\n" << r.err;
    // The server announced STLS and PIPELINING before: STLS goes with that
    // CAPA, nothing answered between them.
    if (row.tls && row.port == 110) {
      const size_t capa = r.err.find("> CAPA"), stls = r.err.find("> STLS");
      ASSERT_NE(stls, std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(capa, stls - capa).find(" < "), std::string::npos)
          << "poll " << i + 2 << ":\n" << r.err;
    }
    json mails = e2e::only_account(r)["mails"], before = e2e::only_account(first)["mails"];
    for (json *list : {&mails, &before})
      for (json &m : *list) m.erase("new");
    EXPECT_EQ(mails, before);
    // What the state file hands over must not weaken the login, and the
    // login goes straight to the form that worked: one AUTH at most.
    EXPECT_EQ(e2e::only_account(r)["auth"], e2e::only_account(first)["auth"]) << "poll " << i + 2;
    size_t auths = 0;
    for (size_t at = r.err.find("> AUTH "); at != std::string::npos; at = r.err.find("> AUTH ", at + 1))
      ++auths;
    EXPECT_EQ(auths, e2e::only_account(first)["auth"] == "USER" ? 0u : 1u) << "poll " << i + 2 << ":\n" << r.err;
    // Cyrus resumes the TLS session the poll before left.
    if (row.tls && std::string(row.server).rfind("CYRUS", 0) == 0) {
      EXPECT_TRUE(e2e::only_account(r)["tls_resumed"].get<bool>()) << "poll " << i + 2 << ":\n" << r.err;
    }
  }
  EXPECT_FALSE(e2e::only_account(first)["tls_resumed"].get<bool>());
}

// Hostile servers of a port-110 account, on an address of their own: 995
// spoils the TLS handshake once the client's hello is in (reset, close, plain
// text), and 110 offers STLS or not, or spoils the upgrade. The 110 server
// logs every command and whether it arrived in clear, so across the polls of
// one --watch run no USER or PASS may reach it in clear where the policy
// forbids it.
constexpr const char *kHostileAddr = "127.0.0.31";

struct HostileRow {
  const char *name;
  const char *policy;
  const char *on_995;  // fakepop3.py's mode there; "" leaves 995 closed
  const char *on_110;
  // Its length is also the number of polls the row makes. Five entries mean one --watch run with
  // five rounds, each judged by its own entry.
  std::vector<const char *> classes;  // reason class of each poll, "" for none
  const char *reason;                 // part of each failed poll's reason
  // Numbered from 1 in the order in which the 110 server accepted them; since each poll makes one
  // connection there, that is the number of the poll as well.
  std::vector<int> clear_logins;      // 110's connections where USER and PASS may go in clear
  int tls_logins;                     // 110's connections that logged in over TLS
};

void PrintTo(const HostileRow &r, std::ostream *os) { *os << r.name; }

// One command as the server logged it.
struct Received {
  int connection;
  bool clear;
  std::string command;
};

class HostileServers : public E2E {
 protected:
  void TearDown() override {
    for (pid_t pid : servers_) {
      kill(pid, SIGTERM);
      // Waits until the process is really gone. The next row binds the same address and ports, and
      // without the wait the old server could still hold them; it also leaves no zombie behind.
      waitpid(pid, nullptr, 0);
    }
  }

  // A fakepop3.py on kHostileAddr:port in its own folder, up within 10 s.
  void start(int port, const std::string &mode, const std::vector<std::string> &tls) {
    // One folder per port, so the two servers have separate modes and logs; the checks read the
    // log of port 110 from here.
    const std::string dir = tmp_.file("port" + std::to_string(port));
    std::filesystem::create_directories(dir + "/mails");
    e2e::write_file(dir + "/mode", mode + "\n", 0644);
    e2e::write_file(dir + "/mails/u1.eml", e2e::mail_text(numbered(1)), 0644);
    std::vector<std::string> args{"python3", FAKEPOP3, kHostileAddr, std::to_string(port), dir, "60"};
    args.insert(args.end(), tls.begin(), tls.end());
    std::vector<char *> argv;
    // The pointers refer to the strings in args, so args must not change between here and execvp.
    // The null pointer added below ends the list, as exec requires.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execvp("python3", argv.data());
      // Only reached when exec fails. _exit leaves the child at once; returning would run the rest
      // of the tests a second time in the child.
      _exit(127);
    }
    // Noted before the wait, so that TearDown also stops a server that never reports itself ready.
    servers_.push_back(pid);
    // The server creates the file "listening" once it accepts connections. Polling before that
    // could find the port closed, which is a different case from the one a row describes. 200
    // waits of 50 ms make the 10 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/listening"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(dir + "/listening")) << "fakepop3.py not up on port " << port;
  }

  std::vector<Received> received_on_110() { return received_on(110); }
  std::vector<Received> received_on(int port) {
    std::vector<Received> out;
    std::istringstream in(e2e::read_file(tmp_.file("port" + std::to_string(port) + "/received")));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      Received r;
      std::string how;
      words >> r.connection >> how;
      std::getline(words >> std::ws, r.command);
      r.clear = how == "clear";
      out.push_back(r);
    }
    return out;
  }

  std::vector<pid_t> servers_;
};

class HostileTls : public HostileServers, public testing::WithParamInterface<HostileRow> {};

TEST_P(HostileTls, NoLoginInClearWherePolicyForbidsIt) {
  const HostileRow &r = GetParam();
  // The CA's server certificate names kHostileAddr; elsewhere.pem lies beside it.
  const std::string tls_dir = std::filesystem::path(env_["CA_FILE"]).parent_path();
  // An empty mode starts nothing, so port 995 on this address refuses the connection.
  if (*r.on_995 != '\0') start(995, r.on_995, {"--tls", tls_dir + "/server.pem", tls_dir + "/server.key"});
  start(110, r.on_110, {"--stls", tls_dir + "/server.pem", tls_dir + "/server.key"});
  // An ASSERT inside start() returns only from start(). Without this check the poll would run
  // against servers that are not up.
  if (HasFatalFailure()) return;
  std::vector<std::string> extra{"--ca-file", env_["CA_FILE"], "--tls", r.policy};
  const size_t polls = r.classes.size();
  // A single --watch process makes all the polls, because the row is about what one poll teaches
  // the next.
  if (polls > 1) extra.insert(extra.end(), {"--watch", "1", "--count", std::to_string(polls)});
  Result res = poll("pop3://" + env_["USER"] + "@" + kHostileAddr, extra);

  std::string said;
  const std::vector<Received> received = received_on_110();
  for (const Received &c : received)
    said += std::to_string(c.connection) + (c.clear ? " clear " : " tls ") + c.command + "\n";
  SCOPED_TRACE("port 110 received:\n" + said);
  std::set<int> connections, over_tls;
  for (const Received &c : received) {
    connections.insert(c.connection);
    // Only commands that carry the user or the password count as a login; CAPA, STLS and QUIT may
    // arrive in clear at any time.
    const bool login = c.command.rfind("USER ", 0) == 0 || c.command.rfind("PASS ", 0) == 0;
    if (login && c.clear) {
      // Says where a clear login may happen, not that it must. That the other polls did log in
      // over TLS follows from the count compared below.
      EXPECT_NE(std::find(r.clear_logins.begin(), r.clear_logins.end(), c.connection), r.clear_logins.end())
          << "in clear on connection " << c.connection << ": " << c.command;
    }
    // A set of connections, so USER and PASS on the same connection count once.
    if (login && !c.clear) over_tls.insert(c.connection);
  }
  EXPECT_EQ(connections.size(), polls) << "every poll reaches 110";
  EXPECT_EQ(over_tls.size(), static_cast<size_t>(r.tls_logins));
  // The first poll saw PIPELINING and STLS, so the second writes STLS with
  // CAPA, whatever that CAPA's answer says.
  if (std::string(r.on_110).rfind("pipelining:", 0) == 0 && polls > 1) {
    const bool stls = std::any_of(received.begin(), received.end(), [](const Received &c) {
      // Connection 2 is the second poll. The command has to arrive in clear, as it is the one that
      // asks for TLS.
      return c.connection == 2 && c.clear && c.command == "STLS";
    });
    EXPECT_TRUE(stls) << "no STLS on the second connection";
  }

  ASSERT_EQ(res.rounds.size(), polls) << dump(res);
  for (size_t i = 0; i < polls; ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    const json &a = res.rounds[i]["accounts"][0];
    if (*r.classes[i] == '\0') {
      EXPECT_TRUE(a["reason"].is_null()) << a.dump();
      continue;
    }
    ASSERT_TRUE(a["reason"].is_object()) << a.dump();
    EXPECT_EQ(a["reason"]["class"], r.classes[i]);
    const std::string text = a["reason"]["text"];
    EXPECT_NE(text.find(r.reason), std::string::npos) << text;
    // Whatever the reason, the message must tell the user that the password did not go out.
    EXPECT_NE(text.find("the password was not sent"), std::string::npos) << text;
  }
  // The exit status follows the last poll only. In
  // pipelining_required_stls_gone_after_the_first_poll the first of three succeeds and the run
  // still ends with 5.
  EXPECT_EQ(res.status, *r.classes.back() == '\0' ? 0 : 5) << dump(res);
}

const char *const kTls = "tls";
const char *const kNone = "";

const HostileRow kHostileRows[] = {
    // 995 takes the connection and spoils the handshake; 110 has no STLS.
    {"opportunistic_995_resets_110_without_stls", "opportunistic", "reset", "nostls",
     {kTls, kTls, kTls, kTls, kTls}, "the handshake on port 995 failed", {}, 0},
    {"opportunistic_995_closes_110_without_stls", "opportunistic", "close", "nostls",
     {kTls, kTls, kTls, kTls, kTls}, "the handshake on port 995 failed", {}, 0},
    {"opportunistic_995_speaks_plain_110_without_stls", "opportunistic", "plain", "nostls",
     {kTls, kTls, kTls, kTls, kTls}, "the handshake on port 995 failed", {}, 0},
    {"required_995_resets_110_without_stls", "required", "reset", "nostls", {kTls, kTls},
     "the handshake on port 995 failed", {}, 0},
    // ... and 110 upgrades: every poll logs in over TLS.
    {"opportunistic_995_resets_110_upgrades", "opportunistic", "reset", "ok",
     {kNone, kNone, kNone, kNone, kNone}, "", {}, 5},
    // 995 closed; the first CAPA on 110 lacks STLS, the later ones have it.
    {"opportunistic_stls_stripped_on_the_first_poll", "opportunistic", "", "nostls-first",
     {kNone, kNone, kNone, kNone}, "", {1}, 3},
    {"required_stls_stripped_on_the_first_poll", "required", "", "nostls-first", {kTls, kNone, kNone},
     "required allows no login without TLS", {}, 2},
    // The upgrade itself fails.
    {"stls_answer_then_plain_text", "opportunistic", "", "stls-plain", {kTls},
     "the handshake after STLS failed", {}, 0},
    {"stls_answer_then_reset", "opportunistic", "", "stls-reset", {kTls}, "the handshake after STLS failed", {},
     0},
    {"stls_answer_then_injected_bytes", "opportunistic", "", "stls-inject", {kTls},
     "the handshake after STLS failed", {}, 0},
    {"stls_certificate_for_another_name", "opportunistic", "", "stls-elsewhere", {kTls},
     "certificate refused after STLS: certificate is for elsewhere.example, not 127.0.0.31", {}, 0},
    // PIPELINING announced: from the second poll on STLS goes with CAPA.
    {"pipelining_110_upgrades", "opportunistic", "", "pipelining:ok", {kNone, kNone, kNone, kNone}, "", {},
     4},
    {"pipelining_stls_answer_then_injected_bytes", "opportunistic", "", "pipelining:stls-inject",
     {kTls, kTls, kTls}, "the handshake after STLS failed", {}, 0},
    {"pipelining_required_stls_gone_after_the_first_poll", "required", "", "pipelining:stls-first",
     {kNone, kTls, kTls}, "required allows no login without TLS", {}, 1},
    // Opportunistic, once a poll logged in over TLS: STLS stripped later
    // is an attack, not a server without STLS.
    {"opportunistic_stls_gone_after_the_first_poll", "opportunistic", "", "stls-first", {kNone, kTls, kTls},
     "STLS went missing", {}, 1},
    {"pipelining_opportunistic_stls_gone_after_the_first_poll", "opportunistic", "", "pipelining:stls-first",
     {kNone, kTls, kTls}, "STLS went missing", {}, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, HostileTls, testing::ValuesIn(kHostileRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The same attack on pollers started one by one with one store: once a
// poll of the account logged in over TLS (STLS on 110, or 995), a later one
// under the opportunistic policy logs in only over TLS, until --forget-tls.
// Each row: 995's mode ("" closed; it is stopped after the first poll when
// stop_995), 110's mode, and per poll the options, the reason class ("" for
// none) and the connections of 110 that may see USER and PASS in clear.
struct AcrossRow {
  const char *name;
  const char *on_995;
  bool stop_995;
  const char *on_110;
  std::vector<std::vector<std::string>> options;
  std::vector<const char *> classes;
  std::vector<int> clear_logins;
};

void PrintTo(const AcrossRow &r, std::ostream *os) { *os << r.name; }

class HostileAcrossRuns : public HostileServers, public testing::WithParamInterface<AcrossRow> {};

TEST_P(HostileAcrossRuns, UpgradeOnlyOnceTlsWasSeen) {
  const AcrossRow &r = GetParam();
  const std::string tls_dir = std::filesystem::path(env_["CA_FILE"]).parent_path();
  if (*r.on_995 != '\0') start(995, r.on_995, {"--tls", tls_dir + "/server.pem", tls_dir + "/server.key"});
  start(110, r.on_110, {"--stls", tls_dir + "/server.pem", tls_dir + "/server.key"});
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < r.classes.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    if (i == 1 && r.stop_995) {
      kill(servers_.front(), SIGTERM);
      waitpid(servers_.front(), nullptr, 0);
      servers_.erase(servers_.begin());
    }
    std::vector<std::string> extra{"--ca-file", env_["CA_FILE"]};
    extra.insert(extra.end(), r.options[i].begin(), r.options[i].end());
    Result res = poll("pop3://" + env_["USER"] + "@" + kHostileAddr, extra);
    const json &a = e2e::only_account(res);
    if (*r.classes[i] == '\0') {
      EXPECT_EQ(res.status, 0) << dump(res);
      EXPECT_TRUE(a["reason"].is_null()) << a.dump();
      continue;
    }
    EXPECT_EQ(res.status, 5) << dump(res);
    ASSERT_TRUE(a["reason"].is_object()) << a.dump();
    EXPECT_EQ(a["reason"]["class"], r.classes[i]);
    const std::string text = a["reason"]["text"];
    EXPECT_NE(text.find("STLS went missing"), std::string::npos) << text;
    EXPECT_NE(text.find("--forget-tls"), std::string::npos) << text;
    EXPECT_NE(text.find("the password was not sent"), std::string::npos) << text;
  }
  std::string said;
  for (const Received &c : received_on_110())
    said += std::to_string(c.connection) + (c.clear ? " clear " : " tls ") + c.command + "\n";
  SCOPED_TRACE("port 110 received:\n" + said);
  for (const Received &c : received_on_110()) {
    const bool login = c.command.rfind("USER ", 0) == 0 || c.command.rfind("PASS ", 0) == 0;
    if (login && c.clear) {
      EXPECT_NE(std::find(r.clear_logins.begin(), r.clear_logins.end(), c.connection), r.clear_logins.end())
          << "in clear on connection " << c.connection << ": " << c.command;
    }
  }
  if (!r.clear_logins.empty()) {
    EXPECT_NE(said.find(std::to_string(r.clear_logins.back()) + " clear PASS"), std::string::npos)
        << "--forget-tls allows the plain login again";
  }
}

const AcrossRow kAcrossRows[] = {
    // 995 closed: the first poll upgrades with STLS, the later ones find none.
    {"stls_stripped_after_an_upgrade", "", false, "stls-first", {{}, {}, {}, {"--forget-tls"}},
     {kNone, kTls, kTls, kNone}, {4}},
    // ... and the server announces PIPELINING: STLS goes with CAPA, refused.
    {"pipelining_stls_stripped_after_an_upgrade", "", false, "pipelining:stls-first",
     {{}, {}, {"--forget-tls"}}, {kNone, kTls, kNone}, {3}},
    // 995 worked, then gives no connection; 110 never offers STLS.
    {"995_gone_after_it_worked", "ok", true, "nostls", {{}, {}, {}, {"--forget-tls"}},
     {kNone, kTls, kTls, kNone}, {3}},
};

INSTANTIATE_TEST_SUITE_P(Rows, HostileAcrossRuns, testing::ValuesIn(kAcrossRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A CA file replaced under its name between two pollers is another trust:
// the saved TLS session is not resumed, and the full handshake refuses the
// server as a fresh store would.
TEST_F(HostileServers, CaFileReplacedUnderItsNameGetsAFullHandshake) {
  const std::string tls_dir = std::filesystem::path(env_["CA_FILE"]).parent_path();
  start(1995, "ok", {"--tls", tls_dir + "/server.pem", tls_dir + "/server.key"});
  if (HasFatalFailure()) return;
  const std::string myca = tmp_.file("myca.pem"), key = tmp_.file("other.key"), other = tmp_.file("other.pem");
  std::filesystem::copy_file(env_["CA_FILE"], myca);
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=Other -keyout '" + key + "' -out '" + other + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string url = "pop3s://" + env_["USER"] + "@" + kHostileAddr + ":1995";
  for (int i = 0; i < 2; ++i) {
    Result r = poll(url, {"--ca-file", myca, "-v"});
    ASSERT_EQ(r.status, 0) << dump(r);
    if (i == 1) {
      EXPECT_NE(r.err.find("TLS session resumed"), std::string::npos) << "the same trust resumes: " << r.err;
    }
  }
  std::filesystem::copy_file(other, myca, std::filesystem::copy_options::overwrite_existing);
  Result r = poll(url, {"--ca-file", myca, "-v"});
  EXPECT_EQ(r.status, 5) << dump(r);
  EXPECT_EQ(r.err.find("TLS session resumed"), std::string::npos) << r.err;
}

// One user's two mailboxes on two ports of one host, each polled by a
// poller of its own with one store: each shows its own mails (the same UID
// and size with another subject on the second), never the other's held
// headers.
TEST_F(HostileServers, MailboxesOnTwoPortsStayApart) {
  const std::string tls_dir = std::filesystem::path(env_["CA_FILE"]).parent_path();
  for (int port : {1995, 2995}) start(port, "ok", {"--tls", tls_dir + "/server.pem", tls_dir + "/server.key"});
  if (HasFatalFailure()) return;
  Mail other = numbered(1);
  other.subject = "mail 99";
  e2e::write_file(tmp_.file("port2995/mails/u1.eml"), e2e::mail_text(other), 0644);
  ASSERT_EQ(e2e::mail_text(other).size(), e2e::mail_text(numbered(1)).size());
  for (int round = 0; round < 2; ++round) {
    for (const auto &[port, subject] : {std::pair<int, const char *>{1995, "mail 01"}, {2995, "mail 99"}}) {
      SCOPED_TRACE("port " + std::to_string(port) + ", round " + std::to_string(round + 1));
      Result res = poll("pop3s://" + env_["USER"] + "@" + kHostileAddr + ":" + std::to_string(port),
                        {"--ca-file", env_["CA_FILE"]});
      ASSERT_EQ(res.status, 0) << dump(res);
      EXPECT_EQ(e2e::subjects(e2e::only_account(res)), (std::vector<std::string>{subject}));
    }
  }
  for (int port : {1995, 2995}) {
    int tops = 0;
    for (const Received &c : received_on(port)) tops += c.command.rfind("TOP ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(tops, 1) << "port " << port << ": its own header fetched once, then held";
  }
}

// ---- accounts that share a server, hostile text, too few descriptors

// Each account on one server shows its own fall-back event once, however
// many accounts share the server.
TEST_F(E2E, AccountsOnOneServerEachShowTheirOwnFallBack) {
  fill(1);
  std::string file = tmp_.file("accounts");
  e2e::write_file(file, "pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"] + " " + env_["PASSWORD"] + "\n" +
                            "pop3://other@" + env_["DOVECOT_NO_995"] + " wrong\n" +
                            "pop3://third@" + env_["DOVECOT_NO_995"] + " wrong\n");
  for (bool as_json : {true, false}) {
    SCOPED_TRACE(as_json ? "json" : "text");
    // A store of its own: the next process on the same store knows the
    // fall-back and goes straight to 110.
    const std::string store = tmp_.file(as_json ? "fallback-json.xml" : "fallback-text.xml");
    std::vector<std::string> args{"--store", store, "--tls", "fallback", "--timeout", "20", "--accounts", file};
    if (as_json) args.insert(args.begin(), "--json");
    Result r = e2e::run_poller(args);
    EXPECT_EQ(r.status, 6) << dump(r);
    if (as_json) {
      ASSERT_EQ(r.json["accounts"].size(), 3u) << dump(r);
      for (const json &a : r.json["accounts"]) EXPECT_EQ(a["events"], json::array({294})) << a.dump();
      continue;
    }
    std::istringstream lines(r.out);
    std::string line;
    int accounts = 0;
    while (std::getline(lines, line)) {
      if (line.find("@" + env_["DOVECOT_NO_995"] + ": ") == std::string::npos) continue;
      accounts++;
      size_t first = line.find("fell back to plain POP3");
      EXPECT_NE(first, std::string::npos) << line;
      EXPECT_EQ(line.find("fell back to plain POP3", first + 1), std::string::npos) << "once\n" << line;
    }
    EXPECT_EQ(accounts, 3) << r.out;
  }
}

// Two accounts of one server polled together, one falling back from 995 to
// plain 110, the other on 995 alone (which is closed): the fall-back is
// shown for the first alone, though the event's text, the server, fits both.
TEST_F(E2E, OnlyTheAccountThatFellBackShowsIt) {
  fill(1);
  const std::string file = tmp_.file("accounts");
  e2e::write_file(file, "pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"] + " " + env_["PASSWORD"] + "\n" +
                            "  tls fallback\n" + "pop3s://other@" + env_["DOVECOT_NO_995"] + " wrong\n",
                  0600);
  for (bool as_json : {true, false}) {
    SCOPED_TRACE(as_json ? "json" : "text");
    const std::string store = tmp_.file(as_json ? "one-json.xml" : "one-text.xml");
    std::vector<std::string> args{"--store", store, "--ca-file", env_["CA_FILE"], "--timeout", "20", "--accounts", file};
    if (as_json) args.insert(args.begin(), "--json");
    Result r = e2e::run_poller(args);
    if (as_json) {
      ASSERT_EQ(r.json["accounts"].size(), 2u) << dump(r);
      const json &fell = r.json["accounts"][0], &other = r.json["accounts"][1];
      EXPECT_TRUE(fell["ok"].get<bool>()) << dump(r);
      EXPECT_EQ(fell["events"], json::array({294})) << dump(r);
      EXPECT_EQ(other["user"], "other") << dump(r);
      EXPECT_EQ(other["events"], json::array()) << dump(r);
      continue;
    }
    std::istringstream lines(r.out);
    std::string line;
    int accounts = 0;
    while (std::getline(lines, line)) {
      const bool first = line.find(env_["USER"] + "@" + env_["DOVECOT_NO_995"] + ": ") != std::string::npos;
      const bool second = line.find("other@" + env_["DOVECOT_NO_995"] + ": ") != std::string::npos;
      if (!first && !second) continue;
      accounts++;
      EXPECT_EQ(line.find("fell back to plain POP3") != std::string::npos, first) << line;
    }
    EXPECT_EQ(accounts, 2) << r.out;
  }
}

// Where text could steer a terminal: C0 but the line end, DEL, C1, and on
// a UTF-8 terminal bytes that are not UTF-8, on any other every byte past
// ASCII. "" when there is none.
std::string steering(const std::string &text, bool utf8) {
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The answer quotes up to 40 bytes before the spot and 80 in all, so a failed comparison shows
    // where the byte came from.
    std::string at = "byte " + std::to_string(i) + " of: " + text.substr(i > 40 ? i - 40 : 0, 80);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return at;
    if (c < 0x80) continue;
    if (!utf8) return at;
    // The first byte gives the length of the sequence. 0xC0, 0xC1 and everything from 0xF5 up
    // cannot begin valid UTF-8, nor can a lone continuation byte, and get length 0, which is
    // reported as the spot.
    size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return at;
    for (size_t k = 1; k < len; k++)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return at;
    // The controls U+0080 to U+009F are well-formed UTF-8, written 0xC2 0x80 to 0xC2 0x9F, so the
    // checks above let them pass. 0xC3 0xBC, a letter, goes through and both bytes are skipped.
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return at;  // C1
    i += len - 1;
  }
  return "";
}

// A server's UIDs, header fields, body and -ERR text full of controls reach
// neither stdout nor the -v dialogue as controls, under UTF-8 and ASCII.
TEST_F(FakeServer, ServerTextNeverReachesTheTerminalAsControls) {
  Mail m = numbered(1);
  m.subject = "=?ISO-8859-1?Q?=9B2J=1B]0;x=07_subject?=";
  m.from = "=?ISO-8859-1?Q?=85Eve=9D?= <eve@example.org>";
  m.body = "body \x1b[2J\x7f text\n";
  // The literal is split after the escape because \x takes every hex digit that follows, and the 1
  // would become part of it. The file name carries the raw byte into the message's UID.
  e2e::write_file(dir_ + "/mails/uid-\x9b" "1.eml", e2e::mail_text(m), 0644);
  struct Row {
    const char *name, *mode;
    int status;
    const char *shown;  // part of stdout that must come through
  } rows[] = {
      {"mail list", "ok", 0, "subject"},
      {"refused login", "hostile", 6, "denied"},
  };
  for (const Row &row : rows) {
    mode(row.mode);
    for (const char *locale : {"C.UTF-8", "C"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + locale);
      const bool utf8 = std::string(locale) == "C.UTF-8";
      Result r = e2e::run_poller({"-v", "--no-ssl", "--body", "--store", store_, "--password-file", pass_,
                                  "--timeout", "20", "pop3://test@" + env_["FAKE"]},
                                 60, {{{"LC_ALL", locale}}, {}, -1, false, ""});
      EXPECT_EQ(r.status, row.status) << dump(r);
      // Something readable must come through as well; dropping the whole text would pass the two
      // checks below but lose what the user needs.
      EXPECT_NE(r.out.find(row.shown), std::string::npos) << dump(r);
      EXPECT_EQ(steering(r.out, utf8), "") << "stdout";
      EXPECT_EQ(steering(r.err, utf8), "") << "stderr";
    }
  }
}

// Out of file descriptors is said as such, not as a refused connection; the
// accounts share one server and port, so each must be explained by its own
// attempt, whether it connected or not.
// 100 accounts with 64 descriptors: the polls take turns for descriptors,
// and every one reaches the server.
TEST_F(FakeServer, TooFewFileDescriptorsAreShared) {
  std::string file = tmp_.file("accounts");
  std::string text;
  for (int i = 0; i < 100; i++) text += "pop3://u" + std::to_string(i) + "@" + env_["FAKE"] + " x\n";
  e2e::write_file(file, text);
  e2e::RunOptions run;
  run.open_files_limit = 64;
  Result r = e2e::run_poller({"--json", "--no-ssl", "--store", store_, "--timeout", "20", "--accounts", file}, 90, run);
  ASSERT_EQ(r.json["accounts"].size(), 100u) << dump(r);
  for (const json &a : r.json["accounts"]) {
    EXPECT_TRUE(a["connected"].get<bool>()) << a.dump();
    EXPECT_NE(a["error_code"], 604) << a.dump();
  }
  EXPECT_EQ(r.out.find("Too many open files"), std::string::npos) << dump(r);
}

}  // namespace


namespace {

// 995 closed, STLS on 110: the status line says the upgrade, not a fall-back
// to plain POP3, which the connection never was.
TEST_F(E2E, StlsUpgradeIsSaidAsSuch) {
  fill(1);
  Result r = e2e::run_poller({"--store", store_, "--ca-file", env_["CA_FILE"], "--password-file", pass_,
                              "--timeout", "20", "pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"]});
  ASSERT_EQ(r.status, 0) << dump(r);
  EXPECT_NE(r.out.find(": port 110 STLS, login PLAIN, 1 mail, "), std::string::npos) << r.out;
  // The search is case-sensitive, so "login PLAIN" in the same line does not match; only the word
  // for an unencrypted connection would.
  EXPECT_EQ(r.out.find("plain"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The SHA-256 fingerprint of a PEM certificate, as openssl prints it.
std::string fingerprint(const std::string &pem) {
  // Runs openssl through the shell with the path in single quotes, so the path must not contain
  // one. The value is what follows the first equals sign. An empty string means the command could
  // not be run or printed none, and callers check for that.
  std::string out;
  FILE *p = popen(("openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  const size_t eq = out.find('=');
  out = eq == std::string::npos ? "" : out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// --serverinfo on Dovecot: implicit TLS on 995, STLS on 110, the
// certificate's facts; a login only when asked.
TEST_F(E2E, ServerInfoShowsTheServerAndItsCertificate) {
  const std::string ca = env_["CA_FILE"];
  const std::string fp = fingerprint(ca.substr(0, ca.rfind('/')) + "/server.pem");
  // 32 bytes as two hex digits each, with 31 colons between them, make 95 characters. The check
  // stops the test here if openssl gave nothing useful.
  ASSERT_EQ(fp.size(), 95u) << fp;
  const std::string wrong = tmp_.file("wrong");
  e2e::write_file(wrong, "not-the-password\n");
  // Covers both ways into TLS without a login, then a login that works and one that is refused.
  // The facts about the certificate must be the same in all four.
  const struct Row {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *security;
    int login;  // -1 not tried, 0 refused, 1 done
  } rows[] = {
      {"995", {"pop3s://" + env_["DOVECOT"]}, 0, "TLS", -1},
      {"110 with STLS", {"pop3://" + env_["DOVECOT_NO_995"]}, 0, "STLS", -1},
      {"login", {"--login", "--password-file", pass_, "pop3s://" + env_["USER"] + "@" + env_["DOVECOT"]}, 0, "TLS", 1},
      {"login refused", {"--login", "--password-file", wrong, "pop3s://" + env_["USER"] + "@" + env_["DOVECOT"]}, 6,
       "TLS", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"--serverinfo", "--json", "--timeout", "20", "--ca-file", ca};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Result r = e2e::run_poller(args);
    EXPECT_EQ(r.status, row.status) << dump(r);
    const json &j = r.json;
    ASSERT_TRUE(j.contains("greeting")) << dump(r);
    EXPECT_EQ(j["greeting"].get<std::string>().rfind("+OK", 0), 0u) << dump(r);
    EXPECT_EQ(j["security"], row.security);
    EXPECT_NE(std::find(j["capabilities"].begin(), j["capabilities"].end(), "USER"), j["capabilities"].end())
        << dump(r);
    EXPECT_EQ(j["tls"]["sha256"], fp);
    EXPECT_TRUE(j["tls"]["verified"].get<bool>()) << dump(r);
    EXPECT_NE(j["tls"]["subject"].get<std::string>().find("CN=localhost"), std::string::npos);
    EXPECT_NE(j["tls"]["issuer"].get<std::string>().find("CN=pop3 e2e test CA"), std::string::npos);
    EXPECT_EQ(j["tls"]["version"].get<std::string>().rfind("TLSv1.", 0), 0u);
    EXPECT_FALSE(j["tls"]["cipher"].get<std::string>().empty());
    EXPECT_EQ(j["tls"]["not_after"].get<std::string>().size(), 20u) << dump(r);
    // The key must be missing when no login was asked for, which is different from a login
    // reported as failed.
    EXPECT_EQ(j.contains("login"), row.login >= 0) << dump(r);
    if (row.login >= 0) {
      EXPECT_EQ(j["login"]["ok"].get<bool>(), row.login == 1) << dump(r);
    }
  }
  Result text = e2e::run_poller({"--serverinfo", "--timeout", "20", "--ca-file", ca, "pop3s://" + env_["DOVECOT"]});
  EXPECT_EQ(text.status, 0) << dump(text);
  EXPECT_NE(text.out.find("SHA-256 fingerprint: " + fp + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("verified: yes\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("greeting: +OK"), std::string::npos) << text.out;
}

}  // namespace

namespace {

// A certificate for another name: --serverinfo shows it and why it fails,
// and --login then sends no password; --insecure lets the login through.
TEST_F(FakeServer, ServerInfoSendsNoPasswordToACertificateItRefuses) {
  const std::string received = dir_ + "/received";
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "--insecure" : "verified");
    // The server's log grows with every connection, so its size is noted and only what came after
    // it is searched for PASS.
    const size_t before = e2e::read_file(received).size();
    std::vector<std::string> args{"--serverinfo", "--login", "--json", "--timeout", "20", "--ca-file", env_["CA_FILE"],
                                  "--password-file", pass_, "pop3s://test@" + env_["FAKE_TLS"]};
    if (insecure) args.insert(args.begin(), "--insecure");
    Result r = e2e::run_poller(args);
    EXPECT_EQ(r.status, insecure ? 0 : 5) << dump(r);
    // --insecure changes what the poller does, not what it reports: the certificate stays
    // unverified and the error stays filled in even when the login goes ahead.
    EXPECT_FALSE(r.json["tls"]["verified"].get<bool>()) << dump(r);
    EXPECT_NE(r.json["tls"]["subject"].get<std::string>().find("elsewhere.example"), std::string::npos) << dump(r);
    EXPECT_FALSE(r.json["tls"]["verify_error"].get<std::string>().empty()) << dump(r);
    const std::string said = e2e::read_file(received).substr(before);
    // Judged by what the server received. The password command must be there with --insecure and
    // absent without it, so both directions are tested.
    EXPECT_EQ(said.find("PASS") != std::string::npos, insecure) << said;
  }
}

// Why --serverinfo ended where the server ends it early: the time limit
// while the server is silent, plain or over TLS, a handshake it spoils, a
// port where nobody listens; the security is named once TCP stood.
TEST_F(FakeServer, ServerInfoTellsWhyItEnded) {
  const std::string ca = env_["CA_FILE"];
  const struct Row {
    const char *name;
    const char *mode;
    std::vector<std::string> args;
    int status;
    const char *security;
    std::string text;
  } rows[] = {
      {"silent after the greeting", "stall", {"--no-ssl", "pop3://" + env_["FAKE"]}, 8, "plain",
       "server gave no answer in time"},
      {"silent over TLS", "stall", {"--ca-file", ca, "pop3s://" + env_["FAKE_TLS"]}, 8, "TLS",
       "server gave no answer in time"},
      {"plain text on the TLS port", "plain", {"--ca-file", ca, "pop3s://" + env_["FAKE_TLS"]}, 5, "TLS",
       "TLS: the handshake failed: wrong version number"},
      {"nobody listening", "ok", {"--no-ssl", "pop3://127.0.0.4:1"}, 4, "",
       "no connection to 127.0.0.4:1: Connection refused"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    mode(row.mode);
    std::vector<std::string> args{"--serverinfo", "--json", "--timeout", "2"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Result r = e2e::run_poller(args);
    EXPECT_EQ(r.status, row.status) << dump(r);
    EXPECT_EQ(r.json["security"], row.security) << dump(r);
    EXPECT_EQ(r.json["reason"]["text"], row.text) << dump(r);
    EXPECT_EQ(r.json["greeting"].get<std::string>().empty(), row.status != 8) << dump(r);
  }
}

// ---- Per-account TLS settings against the real servers

std::string lower_without_colons(std::string text) {
  // Turns "AB:0C" into "ab0c", the other accepted way to write a fingerprint. The lambda takes
  // unsigned char because tolower is undefined for negative values.
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The folder with the CA file also holds the servers' certificates. The map is taken by non-const
// reference because operator[] needs it.
std::string tls_dir(std::map<std::string, std::string> &env) {
  return std::filesystem::path(env["CA_FILE"]).parent_path().string();
}

// Dovecot's own certificate, pinned, is trusted without its CA, on 995 and
// after STLS alike; any other pin refuses it with its own reason, CA or not.
TEST_F(E2E, PinnedFingerprintTrustsDovecotWithoutItsCa) {
  const std::string pin = fingerprint(tls_dir(env_) + "/server.pem");
  const std::string other = fingerprint(tls_dir(env_) + "/elsewhere.pem");
  ASSERT_EQ(pin.size(), 95u) << pin;
  ASSERT_EQ(other.size(), 95u) << other;
  fill(2);
  const std::string on_995 = "pop3://" + env_["USER"] + "@" + env_["DOVECOT"];
  const std::string stls = "pop3://" + env_["USER"] + "@" + env_["DOVECOT_NO_995"];
  // The second and third rows belong together: a changed spelling of the right pin still matches,
  // while a wrong pin is refused even though the CA would have accepted the certificate. The pin
  // therefore replaces the CA check and does not add to it.
  struct Row {
    const char *name;
    std::string url;
    std::vector<std::string> extra;
    int status;
    // An empty string is found in any output, so for the last row the text run is judged by its
    // exit status alone.
    const char *port_words;  // part of the status line
    std::string reason;      // part of the reason; empty when the poll succeeds
  } rows[] = {
      {"995, its pin, no CA", on_995, {"--tls-fingerprint", pin}, 0, "port 995 TLS", ""},
      {"995, its pin in lower case without colons", on_995, {"--tls-fingerprint", lower_without_colons(pin)}, 0,
       "port 995 TLS", ""},
      {"995, another pin, with the CA", on_995, {"--ca-file", env_["CA_FILE"], "--tls-fingerprint", other}, 5,
       "no connection (port 995, TLS)", "TLS: certificate fingerprint " + pin + " is not the pinned one"},
      {"STLS, its pin, no CA", stls, {"--tls", "required", "--tls-fingerprint", pin}, 0, "port 110 STLS", ""},
      {"STLS, another pin", stls, {"--tls", "required", "--tls-fingerprint", other}, 5, "",
       "TLS: certificate refused after STLS: certificate fingerprint " + pin +
           " is not the pinned one; the password was not sent"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (bool as_json : {true, false}) {
      std::vector<std::string> args{"--store", store_, "--password-file", pass_, "--timeout", "20"};
      if (as_json) args.push_back("--json");
      args.insert(args.end(), row.extra.begin(), row.extra.end());
      args.push_back(row.url);
      Result r = e2e::run_poller(args);
      EXPECT_EQ(r.status, row.status) << dump(r);
      if (as_json) {
        const json &a = e2e::only_account(r);
        EXPECT_EQ(a["ok"].get<bool>(), row.status == 0) << dump(r);
        if (row.status == 0) {
          EXPECT_EQ(a["number"], 2) << dump(r);
          EXPECT_TRUE(a["tls"].get<bool>()) << dump(r);
        } else {
          EXPECT_EQ(a["reason"]["class"], "tls") << dump(r);
          EXPECT_NE(a["reason"]["text"].get<std::string>().find(row.reason), std::string::npos) << dump(r);
        }
      } else {
        EXPECT_NE(r.out.find(row.port_words), std::string::npos) << dump(r);
      }
    }
  }
}

// Settings below an account in the accounts file are that account's alone:
// one account pinned, one with its own CA, one with neither, in one run.
TEST_F(E2E, AccountsFileSettingsAreEachAccountsOwn) {
  const std::string pin = fingerprint(tls_dir(env_) + "/server.pem");
  ASSERT_FALSE(pin.empty());
  fill(1);
  const std::string user = env_["USER"], pw = env_["PASSWORD"];
  const std::string file = tmp_.file("accounts");
  // The indented lines belong to the account above them. The first has a pin and no CA, the second
  // a CA under the name localhost, the third nothing. If a setting carried on to later accounts,
  // the third would succeed.
  e2e::write_file(file,
                  "pop3://" + user + "@" + env_["DOVECOT"] + " " + pw + "\n"
                  "  tls-fingerprint " + lower_without_colons(pin) + "\n"
                  "  tls-min 1.2\n"
                  "  timeout 15\n"
                  "pop3://" + user + "@localhost " + pw + "\n"
                  "  ca-path " + tls_dir(env_) + "/ca.pem\n"
                  "  fast-poll no\n"
                  "pop3s://" + user + "@" + env_["DOVECOT_SASL"] + " " + pw + "\n",
                  0600);
  Result r = e2e::run_poller({"--json", "--store", store_, "--accounts", file});
  EXPECT_EQ(r.status, 5) << "the third account has no trust for the CA: " << dump(r);
  ASSERT_EQ(r.json["accounts"].size(), 3u) << dump(r);
  // The accounts come out in the order of the file, so the indexes can be given names.
  const json &pinned = r.json["accounts"][0], &own_ca = r.json["accounts"][1], &neither = r.json["accounts"][2];
  EXPECT_TRUE(pinned["ok"].get<bool>()) << dump(r);
  EXPECT_TRUE(own_ca["ok"].get<bool>()) << dump(r);
  EXPECT_EQ(own_ca["server"], "localhost");
  EXPECT_FALSE(neither["ok"].get<bool>());
  EXPECT_NE(neither["reason"]["text"].get<std::string>().find("issuer not trusted"), std::string::npos) << dump(r);
}

// --ca-path takes a CA file or a hashed folder, for every account or, in
// the accounts file, for one.
TEST_F(E2E, CaPathTakesAFileOrAHashedFolder) {
  const std::string folder = tmp_.file("cas");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(env_["CA_FILE"], folder + "/ca.pem");
  // OpenSSL looks up a CA in a folder by a file name made from the hash of its subject. rehash
  // creates those names; without them the copied ca.pem would not be found.
  ASSERT_EQ(system(("openssl rehash '" + folder + "' >/dev/null 2>&1").c_str()), 0);
  fill(1);
  const std::string url = "pop3://" + env_["USER"] + "@" + env_["DOVECOT"];
  const std::string file = tmp_.file("accounts");
  e2e::write_file(file, url + " " + env_["PASSWORD"] + "\n  ca-path " + folder + "\n", 0600);
  const struct {
    const char *name;
    std::vector<std::string> args;
  } rows[] = {
      {"file", {"--ca-path", env_["CA_FILE"], "--password-file", pass_, url}},
      {"folder", {"--ca-path", folder, "--password-file", pass_, url}},
      {"folder of one account", {"--accounts", file}},
  };
  // The last row gives no --ca-path on the command line. There the folder comes only from the
  // indented line in the accounts file.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"--json", "--store", store_, "--timeout", "20"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Result r = e2e::run_poller(args);
    EXPECT_EQ(r.status, 0) << dump(r);
    EXPECT_TRUE(e2e::only_account(r)["tls"].get<bool>()) << dump(r);
  }
}

// --serverinfo with a pin: the pin alone says whether the certificate
// counts as verified, and so whether --login sends the password.
TEST_F(E2E, ServerInfoJudgesThePinnedCertificate) {
  const std::string pin = fingerprint(tls_dir(env_) + "/server.pem");
  const std::string other = fingerprint(tls_dir(env_) + "/elsewhere.pem");
  ASSERT_FALSE(pin.empty());
  // No CA is given in either round, so the pin is the only thing that can make the certificate
  // count.
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "its pin" : "another pin");
    Result r = e2e::run_poller({"--serverinfo", "--json", "--timeout", "20", "--login", "--password-file", pass_,
                                "--tls-fingerprint", right ? pin : other,
                                "pop3s://" + env_["USER"] + "@" + env_["DOVECOT"]});
    EXPECT_EQ(r.status, right ? 0 : 5) << dump(r);
    EXPECT_EQ(r.json["tls"]["verified"].get<bool>(), right) << dump(r);
    EXPECT_EQ(r.json.contains("login"), right) << "no password to a certificate refused: " << dump(r);
    if (!right) {
      // The error names the fingerprint the server really showed, so a user can compare it with
      // the one that was set.
      EXPECT_EQ(r.json["tls"]["verify_error"], "certificate fingerprint " + pin + " is not the pinned one");
    }
  }
}

// An account's own timeout replaces --timeout for it.
TEST_F(FakeServer, AccountsOwnTimeoutEndsItsPoll) {
  mode("stall");
  const std::string file = tmp_.file("accounts");
  e2e::write_file(file, "pop3://" + env_["USER"] + "@" + env_["FAKE"] + " " + env_["PASSWORD"] + "\n  timeout 2\n",
                  0600);
  Result r = e2e::run_poller({"--json", "--no-ssl", "--timeout", "60", "--store", store_, "--accounts", file});
  EXPECT_EQ(r.status, 8) << dump(r);
  EXPECT_EQ(e2e::only_account(r)["reason"]["text"], "the poll did not finish within 2 s") << dump(r);
}

// The fake TLS server's certificate is for another name: pinned, it is
// trusted all the same, without --insecure.
TEST_F(FakeServer, PinnedCertificateForAnotherNameIsTrusted) {
  add(1);
  // The fake TLS server shows elsewhere.pem, whose name does not match the address, so without the
  // pin this poll would fail as in the certificate row of the failure table.
  const std::string pin = fingerprint(tls_dir(env_) + "/elsewhere.pem");
  ASSERT_FALSE(pin.empty());
  Result r = poll("pop3s://" + env_["USER"] + "@" + env_["FAKE_TLS"], {"--tls-fingerprint", pin});
  EXPECT_EQ(r.status, 0) << dump(r);
  EXPECT_EQ(e2e::only_account(r)["number"], 1) << dump(r);
  // The connection counts as verified by its pin, so no remark about skipped checks may appear on
  // stderr.
  EXPECT_EQ(r.err.find("insecure"), std::string::npos) << dump(r);
}

}  // namespace

// A system without its CA bundle (a fresh root without ca-certificates)
// refuses every public CA: the reason says that the trust store is empty,
// not only that --ca-file would help.
TEST_F(E2E, EmptySystemTrustStoreIsSaid) {
  maildir_->add(numbered(1), 1);
  const struct {
    const char *name;
    std::string file, dir;
    const char *text;
  } rows[] = {
      {"no bundle, no folder", tmp_.file("none.pem"), tmp_.file("none"),
       "TLS: issuer not trusted: CN=pop3 e2e test CA; the system's trust store is empty or missing "
       "(install ca-certificates, or use --ca-file)"},
      {"a bundle of another CA", env_["OTHER_CA_FILE"], tmp_.file("none"),
       "TLS: issuer not trusted: CN=pop3 e2e test CA (use --ca-file)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Result r = e2e::run_poller({"--json", "--store", store_, "--password-file", pass_,
                                "pop3s://" + env_["USER"] + "@" + env_["DOVECOT"]},
                               60, {{{"SSL_CERT_FILE", row.file}, {"SSL_CERT_DIR", row.dir}}, {}, -1, false, ""});
    EXPECT_EQ(r.status, 5) << dump(r);
    EXPECT_EQ(e2e::only_account(r)["reason"]["text"], row.text) << dump(r);
  }
}
