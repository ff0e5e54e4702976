// The fast conversation: CAPA once per account, pipelined command batches,
// and held records reused instead of fetched again. With it off nothing
// changes (every other engine test runs with it off).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <random>

#include "engine_fixture.h"

namespace {

constexpr uint32_t kHour = 3600;
constexpr uint32_t kMailNowRows = 600000000;  // EngineTest's clock on the mail scale

// The login an account's first pipelined run writes: USER and PASS, and a
// NOOP that shows whether what follows PASS reaches the server.
const std::string kProbeLogin = "C:USER user\r\nPASS secret\r\nNOOP";
// STAT, LIST and UIDL as one write, after PASS's answer.
const std::string kListingBatch = "C:STAT\r\nLIST\r\nUIDL";
// USER to UIDL as one write, once the server kept the NOOP.
const std::string kLoginBatch = "C:USER user\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL";

Script capa(const std::vector<std::string> &caps) {
  Script s = {"CONNECT", "S:+OK ready", "C:CAPA", "S:+OK"};
  for (const auto &c : caps) s.push_back("S:" + c);
  s.push_back("S:.");
  return s;
}

// Answers to STAT, LIST and UIDL of mails 1..n (uid "u<i>").
Script listing_answers(int n) {
  Script s = {"S:+OK " + std::to_string(n) + " 1000", "S:+OK"};
  for (int i = 1; i <= n; ++i) s.push_back("S:" + std::to_string(i) + " 100");
  s.insert(s.end(), {"S:.", "S:+OK"});
  for (int i = 1; i <= n; ++i) s.push_back("S:" + std::to_string(i) + " u" + std::to_string(i));
  s.push_back("S:.");
  return s;
}

// The first pipelined login: the NOOP answered, the listing behind PASS's
// answer.
Script first_login(int n) {
  return Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK", kListingBatch} + listing_answers(n);
}

// Answers to the learned login batch and the listing.
Script batch_answers(int n) { return Script{"S:+OK", "S:+OK"} + listing_answers(n); }

Script header(int i) { return {"S:+OK", "S:Subject: mail " + std::to_string(i), "S:", "S:."}; }

// More mails than the pipeline holds: 64 TOPs go ahead, each answer lets
// one more follow, and QUIT goes once the last is answered below the depth.
Script beyond_the_pipeline(int n) {
  constexpr int kDepth = 64;
  std::string batch;
  for (int i = 1; i <= kDepth; ++i)
    batch += (i > 1 ? "\r\n" : "") + std::string("TOP ") + std::to_string(i) + " 0";
  Script s = capa({"PIPELINING"}) + first_login(n) + Script{"C:" + batch};
  for (int i = 1; i <= n; ++i) {
    s = s + header(i);
    if (i + kDepth <= n)
      s = s + Script{"C:TOP " + std::to_string(i + kDepth) + " 0"};
    else if (i + kDepth == n + 1)
      s = s + Script{"C:QUIT"};
  }
  return s + Script{"S:+OK bye"};
}

struct Row {
  const char *name;
  Script script;
  Fields after;
  std::vector<std::string> emails = {};
  std::vector<const char *> aside = {};
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    {"pipelined_login_and_fetch",
     capa({"TOP", "UIDL", "PIPELINING"}) + first_login(2) +
         Script{"C:TOP 1 0\r\nTOP 2 0\r\nQUIT"} + header(1) + header(2) + Script{"S:+OK bye"},
     {.error_code = 0, .poll_state = POP3LIB_POLL_DONE, .number = 2, .callbacks = 1},
     {"u1", "u2"}},
    // A login process that hands the connection over after PASS loses what
    // it read beyond PASS: STAT answers first.
    {"noop_lost_behind_pass",
     capa({"PIPELINING"}) + Script{kProbeLogin, "S:+OK", "S:+OK logged in.", kListingBatch} +
         listing_answers(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) + Script{"S:+OK bye"},
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    {"capa_without_pipelining_talks_as_always",
     capa({"TOP", "UIDL"}) + Script{"C:USER user", "S:+OK", "C:PASS secret", "S:+OK", "C:STAT"} +
         listing(1) + top(1) + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    {"capa_refused_talks_as_always",
     Script{"CONNECT", "S:+OK ready", "C:CAPA", "S:-ERR unknown command", "C:USER user", "S:+OK",
            "C:PASS secret", "S:+OK", "C:STAT"} +
         listing(1) + top(1) + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    // The first refusal decides; the refusals that follow it change nothing.
    {"refused_pass_inside_the_batch",
     capa({"PIPELINING"}) +
         Script{kProbeLogin, "S:+OK", "S:-ERR [AUTH] bad password", "C:QUIT", "S:-ERR no",
                "S:-ERR no"},
     {.error_code = 622, .error_text = "Server antwortet:  [AUTH] bad password",
      .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    {"close_in_the_middle_of_a_batch",
     capa({"PIPELINING"}) + first_login(2) + Script{"C:TOP 1 0\r\nTOP 2 0\r\nQUIT"} +
         header(1) + Script{"S:+OK", "CLOSE"},
     {.error_code = 604, .poll_state = POP3LIB_POLL_FAILED, .number = 0, .callbacks = 1},
     {}},
    {"deletions_mixed_with_tops",
     capa({"PIPELINING"}) + first_login(3) + Script{"C:TOP 1 0\r\nDELE 2\r\nTOP 3 0\r\nQUIT"} +
         header(1) + Script{"S:+OK"} + header(3) + Script{"S:+OK bye"},
     {.error_code = 0, .number = 2, .callbacks = 1},
     {"u1", "u3"},
     {"u2"}},
    {"refused_top_inside_the_batch",
     capa({"PIPELINING"}) + first_login(2) +
         Script{"C:TOP 1 0\r\nTOP 2 0\r\nQUIT", "S:-ERR gone", "S:-ERR gone"},
     {.error_code = 616, .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    // With LIST and UIDL written behind STAT, an answer of STAT's that cannot
    // be used ends the run as STAT's failure: LIST's answer is never read as
    // STAT's, nor a listing line as LIST's.
    // A count alone is enough; LIST's answer is read as LIST's.
    {"stat_without_size_with_the_listing_written",
     capa({"PIPELINING"}) +
         Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK", kListingBatch, "S:+OK 2",
                "S:+OK 2 messages", "S:1 100", "S:2 100", "S:.", "S:+OK", "S:1 u1", "S:2 u2",
                "S:.", "C:TOP 1 0\r\nTOP 2 0\r\nQUIT"} +
         header(1) + header(2) + Script{"S:+OK bye"},
     {.error_code = 0, .number = 2, .callbacks = 1}},
    {"stat_count_glued_to_text_with_the_listing_written",
     capa({"PIPELINING"}) +
         Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK", kListingBatch, "S:+OK 2x", "C:QUIT",
                "S:+OK 2 messages", "S:1 100"},
     {.error_code = 613, .error_text = "Server antwortet: +OK 2x", .poll_state = POP3LIB_POLL_FAILED,
      .callbacks = 1}},
    {"over_long_stat_count_with_the_listing_written",
     capa({"PIPELINING"}) + Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK", kListingBatch,
                                   "S:+OK " + std::string(1100, '7') + " 5", "C:QUIT", "S:+OK"},
     {.error_code = 613, .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    // Every refusal inside a batch is its own command's; the answers behind
    // it are never read.
    {"refused_user_inside_the_batch",
     capa({"PIPELINING"}) +
         Script{kProbeLogin, "S:-ERR no such user", "C:QUIT", "S:-ERR no", "S:+OK"},
     {.error_code = 621, .error_text = "Server antwortet:  no such user",
      .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    {"refused_list_with_the_listing_written",
     capa({"PIPELINING"}) + Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK", kListingBatch,
                                   "S:+OK 2 1000", "S:-ERR no list", "C:QUIT", "S:+OK", "S:1 u1"},
     {.error_code = 610, .error_text = "Server antwortet:  no list",
      .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    {"refused_uidl_with_the_listing_written",
     capa({"PIPELINING"}) + Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK", kListingBatch,
                                   "S:+OK 1 1000", "S:+OK", "S:1 100", "S:.", "S:-ERR no uidl",
                                   "C:QUIT"},
     {.error_code = 611, .error_text = "Server antwortet:  no uidl",
      .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    {"refused_dele_inside_the_batch",
     capa({"PIPELINING"}) + first_login(2) + Script{"C:DELE 1\r\nTOP 2 0\r\nQUIT",
                                                    "S:-ERR locked", "S:+OK"},
     {.error_code = 617, .error_text = "Server antwortet:  locked",
      .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1},
     {},
     {"u1"}},
    {"refused_quit_inside_the_batch",
     capa({"PIPELINING"}) + first_login(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) +
         Script{"S:-ERR not now"},
     {.error_code = 614, .error_text = "Server antwortet:  not now",
      .poll_state = POP3LIB_POLL_FAILED, .callbacks = 1}},
    // NOOP's answer and STAT's told apart by STAT's count.
    {"noop_answered_with_text",
     capa({"PIPELINING"}) + Script{kProbeLogin, "S:+OK", "S:+OK", "S:+OK Yup.", kListingBatch} +
         listing_answers(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) + Script{"S:+OK bye"},
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    // A refusal where NOOP's or STAT's answer belongs is neither's for sure
    // (a NOOP the server garbled, a STAT it refused after dropping the
    // NOOP): the poll does not fail on it; the run starts again, with
    // nothing behind PASS from then on, and the server's further answers to
    // the first connection are never read.
    {"probe_answered_by_a_refusal_starts_again",
     capa({"PIPELINING"}) +
         Script{kProbeLogin, "S:+OK", "S:+OK", kListingBatch, "S:-ERR Unrecognized command",
                "C:QUIT", "CONNECT", "S:+OK ready", "C:USER user\r\nPASS secret", "S:+OK", "S:+OK",
                kListingBatch} +
         listing_answers(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) + Script{"S:+OK bye"},
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    // More answers than commands: some were read as another command's, so
    // nothing of the run is kept.
    {"line_waiting_behind_quits_answer",
     capa({"PIPELINING"}) + first_login(2) + Script{"C:TOP 1 0\r\nTOP 2 0\r\nQUIT"} +
         header(1) + header(1) + Script{"RAW:+OK\r\nSubject: mail 2\r\n\r\n.\r\n+OK bye\r\n"},
     {.error_code = 614, .error_text = "Server antwortet: Subject: mail 2",
      .poll_state = POP3LIB_POLL_FAILED, .number = 0, .callbacks = 1},
     {}},
};

class FastPoll : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pop3lib_set_fast_poll(1);
  }
  void TearDown() override {
    pop3lib_set_fast_poll(0);
    EngineTest::TearDown();
  }
};

class FastConversation : public FastPoll, public ::testing::WithParamInterface<Row> {};

TEST_P(FastConversation, Runs) {
  const Row &row = GetParam();
  ASSERT_NE(add(), nullptr);
  for (const char *uid : row.aside) set_aside(uid);
  ASSERT_EQ(poll(), 0);
  run(row.script);
  expect(row.after);
  if (!row.emails.empty() || row.after.number == 0u) {
    EXPECT_EQ(uids(konto_->emails), row.emails);
  }
  if (pop3_sessions != nullptr) scripted::fire_input_timeout();
}

INSTANTIATE_TEST_SUITE_P(Rows, FastConversation, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FastPoll, ListingLongerThanThePipelineKeepsEveryAnswerWithItsMail) {
  ASSERT_NE(add(), nullptr);
  konto_->max_mails = 0;
  ASSERT_EQ(poll(), 0);
  run(beyond_the_pipeline(150));
  expect({.error_code = 0, .number = 150, .callbacks = 1});
  int matching = 0;
  for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next) {
    const char *subject = m->header != nullptr ? mailhdr_subject(m->header) : nullptr;
    if (subject != nullptr && std::string(subject) == "mail " + std::to_string(m->number)) ++matching;
  }
  EXPECT_EQ(matching, 150) << "each header is its own mail's";
}

TEST_F(FastPoll, CapaIsAskedOncePerAccountAndPort) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(capa({"PIPELINING"}) + first_login(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) +
      Script{"S:+OK bye"});
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch} + batch_answers(1) +
      Script{"C:QUIT", "S:+OK bye"});
  expect({.error_code = 0, .number = 1, .callbacks = 2});
  pop3lib_change_port(konto_, 995);
  ASSERT_EQ(poll(), 0);
  run(capa({}) + Script{"C:USER user", "S:+OK", "C:PASS secret", "S:+OK", "C:STAT"} + listing(1) +
      quit_ok());
  expect({.error_code = 0, .number = 1, .callbacks = 3});
}

// Whether the listing may go out with the login is learned per account from
// the NOOP behind PASS.
TEST_F(FastPoll, ListingGoesWithTheLoginOnlyWhereTheServerKeptIt) {
  const Script later_first = {"CONNECT", "S:+OK ready"};
  struct Case {
    const char *name;
    Script first;   // the first run, from the CAPA on
    Script second;  // the next run's login, from the connect on
  };
  const Case cases[] = {
      {"kept", capa({"PIPELINING"}) + first_login(1),
       later_first + Script{kLoginBatch} + batch_answers(1)},
      {"lost", capa({"PIPELINING"}) + Script{kProbeLogin, "S:+OK", "S:+OK", kListingBatch} +
                   listing_answers(1),
       later_first + Script{"C:USER user\r\nPASS secret", "S:+OK", "S:+OK", kListingBatch} +
           listing_answers(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(add(), nullptr);
    ASSERT_EQ(poll(), 0);
    run(c.first + Script{"C:TOP 1 0\r\nQUIT"} + header(1) + Script{"S:+OK bye"});
    ASSERT_EQ(poll(), 0);
    run(c.second + Script{"C:QUIT", "S:+OK bye"});
    expect({.error_code = 0, .number = 1});
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

// A run whose listing, written with the login, got no answer leaves the next
// run to ask again.
TEST_F(FastPoll, ListingLostBehindTheLoginIsNotWrittenAheadAgain) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(capa({"PIPELINING"}) + first_login(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) +
      Script{"S:+OK bye"});
  ASSERT_EQ(poll(0, 30), 0);
  run({"CONNECT", "S:+OK ready", kLoginBatch, "S:+OK", "S:+OK logged in.", "TIMER"});
  expect({.error_code = POP3LIB_ERR_TIMEOUT, .callbacks = 2});
  // Asked again; the NOOP is lost now, so the listing waits from then on.
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kProbeLogin, "S:+OK", "S:+OK", kListingBatch} +
      listing_answers(1) + Script{"C:QUIT", "S:+OK bye"});
  expect({.error_code = 0, .number = 1, .callbacks = 3});
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", "C:USER user\r\nPASS secret", "S:+OK", "S:+OK",
             kListingBatch} +
      listing_answers(1) + Script{"C:QUIT", "S:+OK bye"});
  expect({.error_code = 0, .number = 1, .callbacks = 4});
}

// A TLS policy asks CAPA on every plain connection for the STLS it may
// offer; without TLS in the process there is nothing to upgrade to, so the
// capabilities learnt stand as without a policy.
TEST_F(FastPoll, WithoutTlsAPolicyDoesNotAskCapaAgain) {
  scripted::set_ssl_available(false);
  pop3lib_set_tls_policy(POP3LIB_TLS_OPPORTUNISTIC);
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  run(capa({"PIPELINING", "STLS"}) + first_login(1) + Script{"C:TOP 1 0\r\nQUIT"} + header(1) +
      Script{"S:+OK bye"});
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch} + batch_answers(1) +
      Script{"C:QUIT", "S:+OK bye"});
  expect({.error_code = 0, .number = 1, .callbacks = 2});
  pop3lib_set_tls_policy(POP3LIB_TLS_FALLBACK);
}

// A server that never answers CAPA is not asked again.
TEST_F(FastPoll, UnansweredCapaIsNotAskedAgain) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run({"CONNECT", "S:+OK ready", "C:CAPA", "ITIMEOUT"});
  expect({.error_code = POP3LIB_ERR_TIMEOUT, .callbacks = 1});
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", "C:USER user", "S:+OK", "C:PASS secret", "S:+OK",
             "C:STAT"} +
      listing(1) + top(1) + quit_ok());
  expect({.error_code = 0, .number = 1, .callbacks = 2});
}

// ---- reuse, and equivalence with the conversation as always

struct Message {
  std::string uid;
  uint32_t date;  // mail scale; 0: no Date header
  std::string body;
  std::string subject = "";  // "" : the UID
  int size() const { return static_cast<int>(100 + uid.size() + subject.size() + body.size()); }
};

std::string rfc5322(uint32_t mail_date) {
  const time_t t = static_cast<time_t>(mail_date) + 1136073600;
  tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S +0000", &parts);
  return text;
}

// A small maildrop that answers whatever the client sends, pipelined or
// not, and keeps what it was asked.
class Maildrop {
 public:
  std::vector<Message> box;
  bool pipelining = true;
  // What the client wrote behind PASS in the same piece is lost, as when a
  // login process hands the connection over.
  bool loses_behind_pass = false;
  // UIDL names the first mail's UID a second time, for the last mail.
  bool uid_twice = false;
  std::vector<std::string> asked;

  std::vector<std::string> answer(const std::string &command) {
    asked.push_back(command);
    unsigned n = 0, lines = 0;
    if (command == "NOOP") return {"+OK"};
    if (command == "CAPA") {
      std::vector<std::string> out = {"+OK", "TOP", "UIDL"};
      if (pipelining) out.push_back("PIPELINING");
      out.push_back(".");
      return out;
    }
    if (command.rfind("USER ", 0) == 0 || command.rfind("PASS ", 0) == 0) return {"+OK"};
    if (command == "STAT") return {"+OK " + std::to_string(box.size()) + " 1000"};
    if (command == "LIST" || command == "UIDL") {
      std::vector<std::string> out = {"+OK"};
      for (size_t i = 0; i < box.size(); ++i) {
        const bool twice = command == "UIDL" && uid_twice && i > 0 && i + 1 == box.size();
        out.push_back(std::to_string(i + 1) + " " +
                      (command == "LIST" ? std::to_string(box[i].size())
                                         : twice ? box[0].uid : box[i].uid));
      }
      out.push_back(".");
      return out;
    }
    if (std::sscanf(command.c_str(), "TOP %u %u", &n, &lines) == 2 && n >= 1 && n <= box.size()) {
      const Message &m = box[n - 1];
      std::vector<std::string> out = {"+OK",
                                      "Subject: " + (m.subject.empty() ? m.uid : m.subject)};
      if (m.date != 0) out.push_back(rfc5322(m.date));
      out.push_back("");
      if (lines > 0) out.push_back(m.body);
      out.push_back(".");
      return out;
    }
    if (std::sscanf(command.c_str(), "DELE %u", &n) == 1 && n >= 1 && n <= box.size()) {
      deleted_.push_back(n - 1);
      return {"+OK"};
    }
    if (command == "QUIT") {
      std::sort(deleted_.rbegin(), deleted_.rend());
      for (size_t i : deleted_) box.erase(box.begin() + static_cast<long>(i));
      deleted_.clear();
      return {"+OK bye"};
    }
    return {"-ERR what"};
  }

  size_t count(const std::string &prefix) const {
    size_t n = 0;
    for (const auto &a : asked) n += a.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::vector<size_t> deleted_;
};

// What a host can see of an account and its store after a run.
struct Snapshot {
  std::vector<std::string> mails;  // one text per mail record
  std::vector<unsigned> counts;
  std::string store;
  bool operator==(const Snapshot &) const = default;
};

void PrintTo(const Snapshot &s, std::ostream *os) {
  for (const auto &m : s.mails) *os << m << "\n";
  for (unsigned c : s.counts) *os << c << " ";
}

class Reuse : public EngineTest {
 protected:
  void TearDown() override {
    pop3lib_set_fast_poll(0);
    EngineTest::TearDown();
  }

  // One run against the maildrop; bounded by the commands it can take.
  void converse(Maildrop &drop, int with_body = 0) {
    seen_ = scripted::written().size();  // what a closed run left unanswered
    ASSERT_EQ(poll(with_body, 30), 0);
    step("CONNECT");
    step("S:+OK ready");
    std::deque<std::string> commands;
    for (int turn = 0; turn < 10000 && pop3_sessions != nullptr; ++turn) {
      const auto &w = scripted::written();
      for (; seen_ < w.size(); ++seen_) {
        const std::string &text = w[seen_];
        bool behind_pass = false;
        for (size_t at = 0; at < text.size();) {
          const size_t end = text.find("\r\n", at);
          ASSERT_NE(end, std::string::npos) << "a command without CR LF";
          if (!(behind_pass && drop.loses_behind_pass)) commands.push_back(text.substr(at, end - at));
          behind_pass = behind_pass || text.compare(at, 5, "PASS ") == 0;
          at = end + 2;
        }
      }
      if (commands.empty() && pop3_sessions != nullptr && scripted::pending_timers() > 0) {
        scripted::fire_timer();  // the run waits for answers that never come
        break;
      }
      if (commands.empty()) break;
      const std::string command = commands.front();
      commands.pop_front();
      for (const std::string &line : drop.answer(command)) scripted::deliver_line(line);
    }
    ASSERT_EQ(pop3_sessions, nullptr) << "the run did not end";
  }

  Snapshot snapshot() {
    Snapshot s;
    for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next) {
      char text[512];
      std::snprintf(text, sizeof text, "%s n=%u size=%d date=%u subj=%s done=%d body=%s mark=%d act=%d",
                    m->uid ? m->uid : "-", m->number, m->size, pop3lib_email_date(m),
                    m->header ? mailhdr_subject(m->header) : "-", m->header_done,
                    m->body ? std::string(m->body, m->body_len).c_str() : "(none)", m->mark,
                    m->action);
      s.mails.push_back(text);
    }
    s.counts = {konto_->number,          konto_->number_new,  konto_->number_new_last,
                static_cast<unsigned>(konto_->number_read), static_cast<unsigned>(konto_->change_code),
                konto_->poll_state,      konto_->oldest_date, konto_->newest_date};
    uids_save(1);
    s.store = store();
    return s;
  }
};

TEST_F(Reuse, UnchangedMailboxSendsNoTopAndKeepsTheRecords) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(add(), nullptr);
  Maildrop drop;
  drop.box = {{"a", kMailNowRows - 3 * kHour, ""}, {"b", kMailNowRows - 2 * kHour, ""}};
  converse(drop);
  const pop3lib_email *first = konto_->emails;
  EXPECT_EQ(drop.count("TOP"), 2u);
  converse(drop);
  EXPECT_EQ(drop.count("TOP"), 2u) << "nothing new: no TOP";
  EXPECT_EQ(drop.count("CAPA"), 1u);
  EXPECT_EQ(konto_->emails, first) << "the held record stays the same object";
  EXPECT_EQ(konto_->number, 2u);
  drop.box.push_back({"c", kMailNowRows - kHour, ""});
  converse(drop);
  EXPECT_EQ(drop.count("TOP"), 3u) << "one new mail: one TOP";
  EXPECT_EQ(konto_->number_new_last, 1u);
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Reuse, RenumberedMailsKeepTheirRecordsWithNewNumbers) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(add(), nullptr);
  Maildrop drop;
  drop.box = {{"a", kMailNowRows - 3 * kHour, ""},
              {"b", kMailNowRows - 2 * kHour, ""},
              {"c", kMailNowRows - kHour, ""}};
  converse(drop);
  const pop3lib_email *c = pop3lib_find_email(konto_, "c");
  drop.box.erase(drop.box.begin() + 1);  // deleted elsewhere
  converse(drop);
  EXPECT_EQ(drop.count("TOP"), 3u);
  EXPECT_EQ(pop3lib_find_email(konto_, "c"), c);
  EXPECT_EQ(c->number, 2u);
  EXPECT_EQ(c->size, 101);
  EXPECT_EQ(konto_->number, 2u);
}

TEST_F(Reuse, IncompleteHeaderIsFetchedAgain) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(add(), nullptr);
  Maildrop drop;
  drop.box = {{"a", kMailNowRows - 3 * kHour, ""}};
  converse(drop);
  konto_->emails->header_done = 0;  // as a TOP answer without its empty line leaves it
  converse(drop);
  EXPECT_EQ(drop.count("TOP"), 2u);
  EXPECT_EQ(konto_->emails->header_done, 1);
}

TEST_F(Reuse, BodiesAreFetchedWhenHeldWithoutAndDroppedWhenNotAsked) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(add(), nullptr);
  Maildrop drop;
  drop.box = {{"a", kMailNowRows - 3 * kHour, "hello"}};
  converse(drop, 0);
  EXPECT_EQ(konto_->emails->body, nullptr);
  converse(drop, 1);
  EXPECT_EQ(drop.count("TOP 1 256"), 1u) << "held without body: fetched with it";
  ASSERT_NE(konto_->emails->body, nullptr);
  converse(drop, 1);
  EXPECT_EQ(drop.count("TOP"), 2u) << "held with body: reused";
  ASSERT_NE(konto_->emails->body, nullptr);
  converse(drop, 0);
  EXPECT_EQ(drop.count("TOP"), 2u);
  EXPECT_EQ(konto_->emails->body, nullptr) << "as a run without bodies leaves a record";
}

// The same sequence of mailboxes, host actions included, polled with the
// fast conversation off and on, leaves the same records, counts and store.
TEST_F(Reuse, SameRecordsAndStoreAsTheConversationAsAlways) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Snapshot> results[2];
    size_t tops[2] = {0, 0};
    for (int fast = 0; fast < 2; ++fast) {
      pop3lib_set_fast_poll(fast);
      std::mt19937 rng(seed);
      Maildrop drop;
      drop.pipelining = seed % 3 != 0;
      drop.loses_behind_pass = seed % 4 == 1;
      ASSERT_NE(add(), nullptr);
      konto_->max_mails = 4 + seed % 5;
      uint32_t next = 0;
      for (int round = 0; round < 10; ++round) {
        const unsigned arrivals = rng() % 3;
        for (unsigned i = 0; i < arrivals; ++i, ++next) {
          // Dates wander: not every mail is dated in arrival order.
          const uint32_t date = rng() % 7 == 0
                                    ? 0
                                    : kMailNowRows - 48 * kHour + next * kHour -
                                          static_cast<uint32_t>(rng() % 3) * 2 * kHour;
          drop.box.push_back({"m" + std::to_string(next), date, "text " + std::to_string(next)});
        }
        if (!drop.box.empty() && rng() % 4 == 0)  // deleted elsewhere
          drop.box.erase(drop.box.begin() + static_cast<long>(rng() % drop.box.size()));
        if (!drop.box.empty() && rng() % 5 == 0) {  // a server that gives a UID anew
          Message &m = drop.box[rng() % drop.box.size()];
          m.subject = "another mail under " + m.uid;
          m.body = "other text";
        }
        drop.uid_twice = drop.box.size() > 1 && rng() % 5 == 0;
        pop3lib_email *held = konto_->emails;
        if (held != nullptr && rng() % 3 == 0) uids_mark_as(konto_, held, UIDS_MARK_READ);
        if (held != nullptr && held->next != nullptr && rng() % 5 == 0)
          uids_mark_as(konto_, held->next, UIDS_MARK_INVISIBLE);
        if (konto_->emails != nullptr && rng() % 5 == 0) {
          stringlist *list = stringlist_make();
          stringlist_add(list, konto_->emails->uid);
          pop3lib_delete_mails(konto_, list);
          stringlist_free(list);
        }
        converse(drop, static_cast<int>(rng() % 2));
        if (HasFatalFailure()) return;
        EXPECT_EQ(konto_->error_code, 0) << konto_->error_text;
        results[fast].push_back(snapshot());
      }
      tops[fast] = drop.count("TOP");
      pop3lib_free_konto(konto_);
      konto_ = nullptr;
      uids_remove_unused_accounts();
      pop3lib_exit();  // the next pass starts from an empty store
      std::remove((dir_ + "/maild.xml").c_str());
      pop3lib_init("127.0.0.1");
    }
    EXPECT_LT(tops[1], tops[0]) << "the fast passes reused held records";
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << "round " << i;
  }
}

// ---- a new process per poll: what the host keeps between processes

std::vector<unsigned char> exported(long (*fn)(const pop3lib_konto *, unsigned char *, size_t),
                                    const pop3lib_konto *konto) {
  const long n = fn(konto, nullptr, 0);
  EXPECT_GE(n, 0);
  std::vector<unsigned char> bytes(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0) {
    EXPECT_EQ(fn(konto, bytes.data(), bytes.size()), n);
  }
  return bytes;
}

// What pop3poll keeps of an account, and hands to the next process's.
struct Kept {
  std::vector<unsigned char> hints, held;
  std::vector<std::string> seen;
};

Kept keep(const pop3lib_konto *konto) {
  Kept k{exported(pop3lib_export_hints, konto), exported(pop3lib_export_held, konto), {}};
  for (const pop3lib_email *list : {konto->emails, konto->delete_list})
    for (const pop3lib_email *m = list; m != nullptr; m = m->next) k.seen.push_back(m->uid);
  return k;
}

void hand_over(pop3lib_konto *konto, const Kept &k) {
  if (!k.hints.empty()) {
    EXPECT_EQ(pop3lib_import_hints(konto, k.hints.data(), k.hints.size()), 0);
  }
  if (!k.held.empty()) {
    EXPECT_EQ(pop3lib_import_held(konto, k.held.data(), k.held.size()), 0);
  }
  std::vector<const char *> uids;
  for (const std::string &u : k.seen) uids.push_back(u.c_str());
  pop3lib_set_seen_uids(konto, uids.data(), static_cast<unsigned>(uids.size()));
}

// A new process per poll that hands over what the last one kept asks CAPA
// once and fetches what one account kept across the runs fetches, and
// leaves the same records, counts and store (but the counts a process
// gathers over its own runs: number_new, change_code).
TEST_F(Reuse, NewProcessWithWhatWasKeptPollsAsOneThatKeptRunning) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Snapshot> results[2];
    size_t tops[2] = {0, 0}, capas[2] = {0, 0};
    for (int fresh = 0; fresh < 2; ++fresh) {
      pop3lib_set_fast_poll(1);
      std::mt19937 rng(seed);
      Maildrop drop;
      drop.loses_behind_pass = seed % 3 == 1;
      ASSERT_NE(add(), nullptr);
      konto_->max_mails = 3 + seed % 4;
      uint32_t next = 0;
      for (int round = 0; round < 8; ++round) {
        for (unsigned i = rng() % 3; i > 0; --i, ++next)
          drop.box.push_back({"m" + std::to_string(next),
                              rng() % 6 == 0 ? 0 : kMailNowRows - 48 * kHour + next * kHour,
                              "text " + std::to_string(next)});
        if (!drop.box.empty() && rng() % 4 == 0)
          drop.box.erase(drop.box.begin() + static_cast<long>(rng() % drop.box.size()));
        if (!drop.box.empty() && rng() % 5 == 0) {
          Message &m = drop.box[rng() % drop.box.size()];
          m.subject = "another mail under " + m.uid;
        }
        converse(drop, static_cast<int>(rng() % 2));
        if (HasFatalFailure()) return;
        EXPECT_EQ(konto_->error_code, 0) << konto_->error_text;
        Snapshot now = snapshot();
        now.counts[1] = now.counts[4] = 0;
        results[fresh].push_back(now);
        if (fresh == 0) continue;
        const Kept kept = keep(konto_);
        pop3lib_exit();  // the process ends; the next one starts from the files
        pop3lib_init("127.0.0.1");
        pop3lib_set_fast_poll(1);
        ASSERT_NE(add(), nullptr);
        konto_->max_mails = 3 + seed % 4;
        hand_over(konto_, kept);
      }
      tops[fresh] = drop.count("TOP");
      capas[fresh] = drop.count("CAPA");
      pop3lib_free_konto(konto_);
      konto_ = nullptr;
      pop3lib_exit();
      std::remove((dir_ + "/maild.xml").c_str());
      pop3lib_init("127.0.0.1");
    }
    EXPECT_EQ(capas[1], 1u);
    EXPECT_EQ(tops[1], tops[0]);
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << "round " << i;
  }
}

class Handover : public FastPoll {
 protected:
  // One run of a new account on a server with PIPELINING that keeps what
  // follows PASS, then the account released: what the host kept of it.
  Kept learnt(int mails) {
    EXPECT_NE(add(), nullptr);
    EXPECT_EQ(poll(), 0);
    Script fetch = {"C:TOP 1 0" + std::string(mails > 1 ? "\r\nTOP 2 0" : "") + "\r\nQUIT"};
    for (int i = 1; i <= mails; ++i) fetch = fetch + header(i);
    run(capa({"PIPELINING"}) + first_login(mails) + fetch + Script{"S:+OK bye"});
    const Kept k = keep(konto_);
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
    return k;
  }
};

// The unchanged mailbox of a new process: the listing goes with the login
// and no header is fetched; the records come back as fetched.
TEST_F(Handover, UnchangedMailboxTakesTwoTurnsAndFetchesNothing) {
  const Kept k = learnt(2);
  ASSERT_FALSE(k.hints.empty());
  ASSERT_FALSE(k.held.empty());
  ASSERT_NE(add(), nullptr);
  hand_over(konto_, k);
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch} + batch_answers(2) +
      Script{"C:QUIT", "S:+OK bye"});
  expect({.error_code = 0, .number = 2, .number_new_last = 0, .callbacks = 2});
  ASSERT_EQ(count(konto_->emails), 2u);
  std::vector<std::string> subjects;
  for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next)
    subjects.push_back(mailhdr_subject(m->header));
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"mail 1", "mail 2"}));
}

// Handed records match by UID and size only; the others are fetched, and
// what the run did not take is released with it (the fixture counts leaks).
TEST_F(Handover, HandedRecordOfAnotherSizeIsFetched) {
  const Kept k = learnt(1);
  ASSERT_NE(add(), nullptr);
  hand_over(konto_, k);
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch, "S:+OK", "S:+OK", "S:+OK 1 1000", "S:+OK",
             "S:1 101", "S:.", "S:+OK", "S:1 u1", "S:.", "C:TOP 1 0\r\nQUIT"} +
      header(1) + Script{"S:+OK bye"});
  expect({.error_code = 0, .number = 1});
}

// A hint that lies costs no failed poll. Only the silence of a server that
// dropped what followed PASS costs more than a turn: the run starts again.
TEST_F(Handover, HintsThatLie) {
  struct Case {
    const char *name;
    std::function<void(Kept &)> damage;
    Script run;
  };
  const Script asks = capa({"PIPELINING"});
  const Case cases[] = {
      {"server_now_drops_behind_pass", [](Kept &) {},
       Script{"CONNECT", "S:+OK ready", kLoginBatch, "S:+OK", "S:+OK logged in.", "TIMER",
              "C:QUIT", "CONNECT", "S:+OK ready", "C:USER user\r\nPASS secret", "S:+OK", "S:+OK",
              kListingBatch} +
           listing_answers(1) + Script{"C:QUIT", "S:+OK bye"}},
      {"damaged", [](Kept &k) { k.hints[k.hints.size() / 2] ^= 1; }, asks + first_login(1) +
                                                                          Script{"C:QUIT", "S:+OK bye"}},
      {"cut", [](Kept &k) { k.hints.pop_back(); }, asks + first_login(1) + Script{"C:QUIT", "S:+OK bye"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Kept k = learnt(1);
    c.damage(k);
    ASSERT_NE(add(), nullptr);
    EXPECT_EQ(pop3lib_import_held(konto_, k.held.data(), k.held.size()), 0);
    const int taken = pop3lib_import_hints(konto_, k.hints.data(), k.hints.size());
    EXPECT_EQ(taken, std::string(c.name) == "damaged" || std::string(c.name) == "cut" ? -2 : 0);
    const std::string seen_uid = "u1";
    const char *uids[] = {seen_uid.c_str()};
    pop3lib_set_seen_uids(konto_, uids, 1);
    ASSERT_EQ(poll(0, 60), 0);
    run(c.run);
    expect({.error_code = 0, .number = 1});
    EXPECT_EQ(scripted::pending_timers(), 0);
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

// Hints are bound to their account and refused while it polls.
TEST_F(Handover, HintsOfAnotherAccountOrDuringARunAreRefused) {
  const Kept k = learnt(1);
  ASSERT_NE(add(995, "other.example.org"), nullptr);
  EXPECT_EQ(pop3lib_import_hints(konto_, k.hints.data(), k.hints.size()), -2);
  EXPECT_EQ(pop3lib_import_held(konto_, k.held.data(), k.held.size()), -2);
  EXPECT_EQ(pop3lib_import_hints(nullptr, k.hints.data(), k.hints.size()), -1);
  pop3lib_free_konto(konto_);
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(pop3lib_import_hints(konto_, k.hints.data(), k.hints.size()), -3);
  EXPECT_EQ(pop3lib_import_held(konto_, k.held.data(), k.held.size()), -3);
  run({"FAIL:0"});
  EXPECT_EQ(pop3lib_import_held(konto_, k.held.data(), k.held.size()), 0);
}

// Every cut and every flipped byte of a held blob is refused whole, or
// loads records a run can reuse or drop; never a leak or a crash.
TEST_F(Handover, DamagedHeldRecordsAreRefusedWhole) {
  const Kept k = learnt(2);
  ASSERT_NE(add(), nullptr);
  for (size_t cut = 0; cut < k.held.size(); ++cut)
    EXPECT_EQ(pop3lib_import_held(konto_, k.held.data(), cut), -2) << "cut at " << cut;
  for (size_t at = 0; at < k.held.size(); ++at) {
    std::vector<unsigned char> bad = k.held;
    bad[at] ^= 0x20;
    EXPECT_EQ(pop3lib_import_held(konto_, bad.data(), bad.size()), -2) << "byte " << at;
  }
}

// With the fast conversation the account keeps its server's TLS session and
// offers it to the next handshake; a refused offer is not made again.
TEST_F(Handover, TlsSessionIsKeptOfferedAndDroppedWhenRefused) {
  scripted::set_tls_session("ticket-1");
  const Kept k = learnt(1);
  EXPECT_TRUE(scripted::sessions_kept());
  EXPECT_TRUE(scripted::offered_sessions().empty());
  ASSERT_NE(add(), nullptr);
  hand_over(konto_, k);
  scripted::set_tls_session("ticket-2");
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch} + batch_answers(1) + Script{"C:QUIT", "S:+OK bye"});
  EXPECT_EQ(scripted::offered_sessions(), (std::vector<std::string>{"ticket-1"}));
  scripted::set_tls_session("");
  scripted::set_offer_result(-1);  // verification settings changed, say
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch} + batch_answers(1) + Script{"C:QUIT", "S:+OK bye"});
  EXPECT_EQ(scripted::offered_sessions(), (std::vector<std::string>{"ticket-1", "ticket-2"}));
  ASSERT_EQ(poll(), 0);
  run(Script{"CONNECT", "S:+OK ready", kLoginBatch} + batch_answers(1) + Script{"C:QUIT", "S:+OK bye"});
  EXPECT_EQ(scripted::offered_sessions().size(), 2u) << "a refused session is not offered again";
}

// A port-110 account whose 995 gives no connection learns to go to 110;
// a new process per poll that hands over what the last one kept goes to the
// ports a process that kept running goes to, trying 995 again as often
// (every 4th run under a TLS policy, never without one).
TEST_F(Handover, WhatA110AccountLearntOf995GoesToTheNextProcess) {
  for (int policy : {POP3LIB_TLS_OPPORTUNISTIC, POP3LIB_TLS_FALLBACK}) {
    SCOPED_TRACE(policy);
    ASSERT_EQ(pop3lib_set_tls_policy(policy), 0);
    std::vector<uint16_t> ports[2];  // the first attempt's port of each run: one process, a process per run
    for (int per_run = 0; per_run < 2; ++per_run) {
      ASSERT_NE(add(110), nullptr);
      for (int i = 0; i < 9; ++i) {
        const size_t before = scripted::connectors().size();
        ASSERT_EQ(poll(0, 60), 0);
        ASSERT_GT(scripted::connectors().size(), before);
        const uint16_t first = scripted::connectors()[before].port;
        ports[per_run].push_back(first);
        if (first == 995) step("FAIL:0");
        for (const char *s : {"CONNECT", "S:+OK ready", "CLOSE"}) step(s);  // plain 110 greets, then goes
        seen_ = scripted::written().size();  // what it wrote is not what this is about
        if (per_run == 0) continue;
        const Kept k = keep(konto_);
        pop3lib_free_konto(konto_);
        ASSERT_NE(add(110), nullptr);
        if (!k.hints.empty()) {
          EXPECT_EQ(pop3lib_import_hints(konto_, k.hints.data(), k.hints.size()), 0);
        }
      }
      pop3lib_free_konto(konto_);
      konto_ = nullptr;
    }
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[0][1], 110) << "the second run goes straight to 110";
  }
  pop3lib_set_tls_policy(POP3LIB_TLS_FALLBACK);
}

// Off, nothing of it: no session kept, none offered.
TEST_F(Handover, WithoutTheFastConversationNoSessionIsKept) {
  pop3lib_set_fast_poll(0);
  scripted::set_tls_session("ticket-1");
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(1) + top(1) + quit_ok());
  EXPECT_FALSE(scripted::sessions_kept());
  EXPECT_EQ(pop3lib_export_hints(konto_, nullptr, 0), 0);
}

}  // namespace
