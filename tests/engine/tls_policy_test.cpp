// TLS policies: what a port-110 account sends where, for each policy and
// each way 995 and 110 behave. The client's lines are exact, so a PASS in
// the clear where a policy forbids it fails the row.
#include "engine_fixture.h"

namespace {

constexpr int kFallback = POP3LIB_TLS_FALLBACK;
constexpr int kOpp = POP3LIB_TLS_OPPORTUNISTIC;
constexpr int kReq = POP3LIB_TLS_REQUIRED;
constexpr unsigned kFailed = POP3LIB_POLL_FAILED;
constexpr const char *kNoTls = "Keine verschl\xfcsselte Verbindung zu \"pop.example.org\"";

Script capa(const std::vector<std::string> &caps) {
  Script s = {"C:CAPA", "S:+OK"};
  for (const auto &c : caps) s.push_back("S:" + c);
  s.push_back("S:.");
  return s;
}

// USER to the end of a run with one mail, after the greeting and whatever
// comes before the login.
Script rest_of_run() {
  Script s = {"C:USER user", "S:+OK", "C:PASS secret", "S:+OK", "C:STAT"};
  return s + listing(1) + top(1) + quit_ok();
}

Script upgrade() { return {"C:STLS", "S:+OK begin TLS", "TLSUP"}; }

struct Row {
  const char *name;
  int policy;
  Script script;
  Fields after;
  size_t upgrades = 0;  // csock_starttls calls
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Script kGreet = {"S:+OK ready"};

const Row kRows[] = {
    // 995 answers with TLS.
    {"fallback_995_open", kFallback, Script{"CONNECT"} + kGreet + rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_SSL_OK, .connect_port = 995, .callbacks = 1}},
    {"opportunistic_995_open", kOpp, Script{"CONNECT"} + kGreet + capa({"TOP"}) + rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_SSL_OK, .callbacks = 1}},
    {"required_995_open", kReq, Script{"CONNECT"} + kGreet + capa({"STLS"}) + rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_SSL_OK, .callbacks = 1}},
    // No TCP connection to 995 at all (closed or black-holed): 110.
    {"fallback_995_closed", kFallback, Script{"FAIL:0", "CONNECT"} + kGreet + rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_PLAIN_OK, .connect_port = 110, .callbacks = 1}},
    {"opportunistic_995_closed_stls", kOpp,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS", "TOP"}) + upgrade() + capa({"TOP"}) +
         rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_PLAIN_OK, .callbacks = 1}, 1},
    {"opportunistic_995_closed_no_stls", kOpp,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"TOP"}) + rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_PLAIN_OK, .callbacks = 1}},
    {"required_995_closed_stls", kReq,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({}) + rest_of_run(),
     {.error_code = 0, .callbacks = 1}, 1},
    {"required_995_closed_no_stls", kReq,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"TOP"}) + Script{"C:QUIT"},
     {.error_code = POP3LIB_ERR_NO_TLS, .error_text = kNoTls, .poll_state = kFailed,
      .callbacks = 1}},
    {"required_995_closed_capa_refused", kReq,
     Script{"FAIL:0", "CONNECT"} + kGreet + Script{"C:CAPA", "S:-ERR no", "C:QUIT"},
     {.error_code = POP3LIB_ERR_NO_TLS, .callbacks = 1}},
    // 995 took the TCP connection, then its handshake failed (reset, no TLS
    // spoken, stalled): only an upgrade on 110 may follow.
    {"fallback_995_handshake_reset", kFallback,
     Script{"FAILTCP:0", "CONNECT"} + kGreet + rest_of_run(),
     {.error_code = 0, .ssl_state = POP3LIB_SSL_PLAIN_OK, .callbacks = 1}},
    {"opportunistic_995_handshake_reset_stls", kOpp,
     Script{"FAILTCP:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({}) +
         rest_of_run(),
     {.error_code = 0, .callbacks = 1}, 1},
    {"opportunistic_995_handshake_reset_no_stls", kOpp,
     Script{"FAILTCP:0", "CONNECT"} + kGreet + capa({"TOP"}) + Script{"C:QUIT"},
     {.error_code = POP3LIB_ERR_SSL_FAILED, .error_text = kNoTls, .poll_state = kFailed,
      .callbacks = 1}},
    {"required_995_handshake_reset_no_stls", kReq,
     Script{"FAILTCP:0", "CONNECT"} + kGreet + capa({}) + Script{"C:QUIT"},
     {.error_code = POP3LIB_ERR_SSL_FAILED, .error_text = kNoTls, .callbacks = 1}},
    // The upgrade itself fails: never a plain login after it.
    {"opportunistic_stls_refused", kOpp,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) +
         Script{"C:STLS", "S:-ERR not now", "C:QUIT"},
     {.error_code = POP3LIB_ERR_NO_TLS, .error_text = "Server antwortet:  not now",
      .poll_state = kFailed, .callbacks = 1}},
    {"required_stls_refused", kReq,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) +
         Script{"C:STLS", "S:-ERR not now", "C:QUIT"},
     {.error_code = POP3LIB_ERR_NO_TLS, .callbacks = 1}},
    {"opportunistic_bad_certificate_after_stls", kOpp,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) +
         Script{"C:STLS", "S:+OK", "TLSFAIL:" + std::to_string(CSOCK_PROBLEM_CERT)},
     {.error_code = POP3LIB_ERR_STLS_FAILED, .error_text = kNoTls, .poll_state = kFailed,
      .callbacks = 1},
     1},
    {"required_handshake_fails_after_stls", kReq,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) +
         Script{"C:STLS", "S:+OK", "TLSFAIL:" + std::to_string(CSOCK_PROBLEM_NOCONN)},
     {.error_code = POP3LIB_ERR_STLS_FAILED, .error_text = kNoTls, .callbacks = 1}, 1},
    // The upgrade is only ever checked by the socket layer; a reset after
    // "+OK" is a failed handshake like any other.
    {"opportunistic_reset_after_stls_answer", kOpp,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) +
         Script{"C:STLS", "S:+OK", "TLSFAIL:" + std::to_string(CSOCK_PROBLEM_NOCONN)},
     {.error_code = POP3LIB_ERR_STLS_FAILED, .error_text = kNoTls, .poll_state = kFailed,
      .callbacks = 1},
     1},
    // UTF8 goes before the login, refused or not.
    {"opportunistic_utf8_before_login", kOpp,
     Script{"CONNECT"} + kGreet + capa({"UTF8", "TOP"}) + Script{"C:UTF8", "S:+OK"} +
         rest_of_run(),
     {.error_code = 0, .callbacks = 1}},
    {"required_utf8_after_the_upgrade", kReq,
     Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({"UTF8"}) +
         Script{"C:UTF8", "S:-ERR unknown"} + rest_of_run(),
     {.error_code = 0, .callbacks = 1}, 1},
    {"fallback_never_asks", kFallback, Script{"FAIL:0", "CONNECT", "S:+OK ready"} + rest_of_run(),
     {.error_code = 0, .callbacks = 1}},
};

class TlsPolicy : public EngineTest, public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override {
    pop3lib_set_tls_policy(kFallback);
    EngineTest::TearDown();
  }
};

TEST_P(TlsPolicy, Runs) {
  const Row &row = GetParam();
  ASSERT_EQ(pop3lib_set_tls_policy(row.policy), 0);
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  run(row.script);
  expect(row.after);
  ASSERT_EQ(scripted::upgrades().size(), row.upgrades);
  for (const std::string &host : scripted::upgrades()) EXPECT_EQ(host, "pop.example.org");
  if (pop3_sessions != nullptr) scripted::fire_input_timeout();
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsPolicy, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsPolicy, UnknownPolicyIsRefused) {
  EXPECT_EQ(pop3lib_set_tls_policy(3), -1);
  EXPECT_EQ(pop3lib_set_tls_policy(-1), -1);
}

// Plain input that arrived with the answer to STLS is no part of the TLS
// conversation.
TEST_F(TlsPolicy, InputSentWithTheStlsAnswerIsDropped) {
  ASSERT_EQ(pop3lib_set_tls_policy(kReq), 0);
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  run(Script{"FAIL:0", "CONNECT", "S:+OK ready"} + capa({"STLS"}) + Script{"C:STLS"});
  // One burst: the answer and a forged capability list behind it.
  scripted::deliver_raw("+OK go\r\n+OK\r\nPIPELINING\r\n.\r\n");
  run({"TLSUP", "C:CAPA", "S:+OK", "S:.", "C:USER user"});
  scripted::fire_input_timeout();
}

// With STLS on 110 the account is secure there, yet it goes back to 995
// on every 4th run, so one failed attempt does not keep it on 110 for good.
TEST_F(TlsPolicy, FallenBackAccountTriesSslAgainEveryFourthRun) {
  ASSERT_EQ(pop3lib_set_tls_policy(kOpp), 0);
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  run(Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({}) +
      rest_of_run());
  ASSERT_EQ(konto_->ssl_state, POP3LIB_SSL_PLAIN_OK);
  std::vector<uint16_t> ports;
  for (int run_no = 0; run_no < 4; ++run_no) {
    const size_t before = scripted::connectors().size();
    ASSERT_EQ(poll(), 0);
    ports.push_back(scripted::connectors()[before].port);
    if (ports.back() == 995)
      run(Script{"CONNECT"} + kGreet + capa({}) + rest_of_run());
    else
      run(Script{"CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + rest_of_run());
  }
  EXPECT_EQ(ports, (std::vector<uint16_t>{110, 110, 110, 995}));
  EXPECT_EQ(konto_->ssl_state, POP3LIB_SSL_SSL_OK);
  EXPECT_EQ(events_.size(), 1u) << "one fall-back event per port setting";
}

// 995 resets every handshake, 110 has no STLS: whichever allocation fails,
// in whichever of three polls, no USER or PASS goes out.
TEST_F(TlsPolicy, NoFailedAllocationBuysAPlainLogin) {
  ASSERT_EQ(pop3lib_set_tls_policy(kOpp), 0);
  auto serve = [&] {
    for (int i = 0; i < 100 && pop3_sessions != nullptr; ++i) {
      if (scripted::connector_pending()) {
        if (scripted::connectors().back().port == 995) {
          scripted::fail_connector(CSOCK_PROBLEM_NOCONN, true);
        } else {
          scripted::complete_connector();
          scripted::deliver_line("+OK ready");
        }
        continue;
      }
      const auto &w = scripted::written();
      if (!scripted::connected() || seen_ == w.size()) break;
      if (w[seen_++].rfind("CAPA", 0) == 0)
        scripted::deliver_lines({"+OK", "TOP", "."});
      else
        scripted::deliver_line("+OK");
    }
  };
  auto three_polls = [&](unsigned long fail_at) {
    scripted::reset();
    seen_ = 0;
    ASSERT_NE(add(110), nullptr);
    slab_fail_nth(fail_at);
    for (int p = 0; p < 3; ++p) {
      if (poll() == 0) serve();
      drain();
    }
    slab_fail_nth(0);
    for (const std::string &line : scripted::written()) {
      EXPECT_NE(line.rfind("USER", 0), 0u) << line;
      EXPECT_NE(line.rfind("PASS", 0), 0u) << line;
    }
    pop3lib_free_konten();
    konto_ = nullptr;
  };
  const unsigned long before = slab_alloc_count();
  three_polls(0);
  const unsigned long needed = slab_alloc_count() - before;
  for (unsigned long n = 1; n <= needed && !HasFailure(); ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    three_polls(n);
  }
}

// ---- several polls of one account

// One poll: the ports its connectors go to, in order, its conversation and
// the account after it.
struct Poll {
  std::vector<uint16_t> ports;
  Script script;
  Fields after;
};

struct Sequence {
  const char *name;
  int policy;
  bool fast;
  std::vector<Poll> polls;
};

void PrintTo(const Sequence &row, std::ostream *os) { *os << row.name; }

const Fields kOk = {.error_code = 0};
const Fields kHandshakeFailed = {.error_code = POP3LIB_ERR_SSL_FAILED, .error_text = kNoTls};
const Fields kNotSecured = {.error_code = POP3LIB_ERR_NO_TLS, .error_text = kNoTls};

// The plain connection asks, finds no STLS and ends without a login.
Script no_login(const std::vector<std::string> &caps) {
  return kGreet + capa(caps) + Script{"C:QUIT"};
}

// The fast conversation's batches for one mail (u1), fetched or held.
const std::string kLoginBatch = "C:USER user\r\nPASS secret\r\nSTAT\r\nLIST\r\nUIDL";
// The account's first pipelined run on a kind of connection asks with a NOOP
// behind PASS whether the server keeps what follows it; later ones write the
// listing with the login.
Script batch_run(bool fetch, bool first) {
  Script s = first ? Script{"C:USER user\r\nPASS secret\r\nNOOP", "S:+OK", "S:+OK", "S:+OK",
                            "C:STAT\r\nLIST\r\nUIDL"}
                   : Script{kLoginBatch, "S:+OK", "S:+OK"};
  s = s + Script{"S:+OK 1 1000", "S:+OK", "S:1 100", "S:.", "S:+OK", "S:1 u1", "S:."};
  if (!fetch) return s + Script{"C:QUIT", "S:+OK bye"};
  return s + Script{"C:TOP 1 0\r\nQUIT", "S:+OK", "S:Subject: mail 1", "S:", "S:.", "S:+OK bye"};
}

// After STLS, on a server that announced PIPELINING before it: CAPA in one
// piece with the first pipelined login, its answer before the login's.
Script capa_with_first_login(const std::vector<std::string> &caps, bool fetch) {
  Script run = batch_run(fetch, true);
  Script s = {"C:CAPA\r\n" + run[0].substr(2), "S:+OK"};
  for (const auto &c : caps) s.push_back("S:" + c);
  s.push_back("S:.");
  return s + Script(run.begin() + 1, run.end());
}

// STLS in one piece with the CAPA that decides it, as a port whose earlier
// runs announced STLS and PIPELINING gets it; the answer to STLS follows
// CAPA's.
Script capa_and_stls(const std::vector<std::string> &caps, const std::string &stls_answer) {
  Script s = {"C:CAPA\r\nSTLS", "S:+OK"};
  for (const auto &c : caps) s.push_back("S:" + c);
  s.push_back("S:.");
  s.push_back("S:" + stls_answer);
  if (stls_answer.rfind("+OK", 0) == 0) s.push_back("TLSUP");
  return s;
}

// The fast conversation's first poll of a port-110 account: 995 closed,
// STLS on 110, the mail fetched.
const Poll kFirstStls = {
    {995, 110},
    Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS", "PIPELINING"}) + upgrade() +
        capa_with_first_login({"PIPELINING"}, true),
    kOk};

const Sequence kSequences[] = {
    // 995 takes the TCP connection and resets the handshake on every try;
    // 110 has no STLS. No poll may log in, the 995 retry included.
    {"opportunistic_995_resets_110_without_stls",
     kOpp,
     false,
     {{{995, 110}, Script{"FAILTCP:0", "CONNECT"} + no_login({"TOP"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({"TOP"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({"TOP"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({"TOP"}), kHandshakeFailed},
      {{995, 110}, Script{"FAILTCP:0", "CONNECT"} + no_login({"TOP"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({"TOP"}), kHandshakeFailed}}},
    {"required_995_resets_110_without_stls",
     kReq,
     false,
     {{{995, 110}, Script{"FAILTCP:0", "CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed}}},
    // The upgrade-only rule lasts until 995 works again.
    {"opportunistic_995_resets_then_works_again",
     kOpp,
     false,
     {{{995, 110}, Script{"FAILTCP:0", "CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed},
      {{995}, Script{"CONNECT"} + kGreet + capa({}) + rest_of_run(),
       {.error_code = 0, .ssl_state = POP3LIB_SSL_SSL_OK}},
      {{995}, Script{"CONNECT"} + kGreet + rest_of_run(), kOk}}},
    // A 995 that later gives no TCP connection at all is the first poll's
    // case again: the plain login on 110 is allowed.
    {"opportunistic_995_resets_then_is_closed",
     kOpp,
     false,
     {{{995, 110}, Script{"FAILTCP:0", "CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({}), kHandshakeFailed},
      {{995, 110}, Script{"FAIL:0", "CONNECT"} + kGreet + capa({}) + rest_of_run(), kOk}}},
    // With STLS on 110 every poll upgrades; one answer without it (stripped
    // on the way) ends that poll without a login.
    {"opportunistic_995_resets_110_stls_stripped_once",
     kOpp,
     false,
     {{{995, 110},
       Script{"FAILTCP:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({}) +
           rest_of_run(),
       kOk},
      {{110}, Script{"CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + rest_of_run(), kOk},
      {{110}, Script{"CONNECT"} + no_login({"TOP"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + rest_of_run(), kOk},
      {{995, 110},
       Script{"FAILTCP:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + rest_of_run(),
       kOk}}},
    // A first CAPA without STLS decides that poll only: the next one that
    // offers STLS is upgraded.
    {"opportunistic_stls_stripped_on_the_first_poll",
     kOpp,
     false,
     {{{995, 110}, Script{"FAIL:0", "CONNECT"} + kGreet + capa({"TOP"}) + rest_of_run(), kOk},
      {{110},
       Script{"CONNECT"} + kGreet + capa({"STLS", "TOP"}) + upgrade() + capa({}) + rest_of_run(),
       kOk},
      {{110}, Script{"CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + rest_of_run(), kOk}}},
    {"required_stls_stripped_on_the_first_poll",
     kReq,
     false,
     {{{995, 110}, Script{"FAIL:0", "CONNECT"} + no_login({"TOP"}), kNotSecured},
      {{110}, Script{"CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({}) + rest_of_run(),
       kOk}}},
    // The fast conversation keeps what it learnt of the plain connection,
    // yet asks again there before each login.
    {"fast_opportunistic_stls_stripped_on_the_first_poll",
     kOpp,
     true,
     {{{995, 110}, Script{"FAIL:0", "CONNECT"} + kGreet + capa({"PIPELINING"}) + batch_run(true, true),
       kOk},
      {{110},
       Script{"CONNECT"} + kGreet + capa({"STLS", "PIPELINING"}) + upgrade() +
           capa_with_first_login({"PIPELINING"}, false),
       kOk},
      {{110},
       Script{"CONNECT"} + kGreet + capa_and_stls({"STLS", "PIPELINING"}, "+OK begin TLS") +
           batch_run(false, false),
       kOk}}},
    // STLS written with CAPA is still decided by CAPA's answer: one without
    // STLS makes a refusal mean "not offered" (the policy decides), while a
    // server that takes it anyway is upgraded.
    {"fast_stls_with_capa_unannounced_refused_opportunistic",
     kOpp,
     true,
     {kFirstStls,
      {{110}, Script{"CONNECT"} + kGreet + capa_and_stls({"PIPELINING"}, "-ERR no") + batch_run(false, true),
       kOk}}},
    {"fast_stls_with_capa_unannounced_refused_required",
     kReq,
     true,
     {kFirstStls,
      {{110}, Script{"CONNECT"} + kGreet + capa_and_stls({"PIPELINING"}, "-ERR no") + Script{"C:QUIT"},
       kNotSecured}}},
    {"fast_stls_with_capa_unannounced_accepted",
     kReq,
     true,
     {kFirstStls,
      {{110},
       Script{"CONNECT"} + kGreet + capa_and_stls({"PIPELINING"}, "+OK begin TLS") + batch_run(false, false),
       kOk}}},
    {"fast_stls_with_a_refused_capa",
     kOpp,
     true,
     {kFirstStls,
      {{110},
       Script{"CONNECT", "S:+OK ready", "C:CAPA\r\nSTLS", "S:-ERR no CAPA", "S:+OK begin TLS", "TLSUP"} +
           batch_run(false, false),
       kOk}}},
    // Announced and refused: a failed upgrade, no login in clear.
    {"fast_stls_with_capa_announced_refused",
     kOpp,
     true,
     {kFirstStls,
      {{110}, Script{"CONNECT"} + kGreet + capa_and_stls({"STLS", "PIPELINING"}, "-ERR no") + Script{"C:QUIT"},
       Fields{.error_code = POP3LIB_ERR_NO_TLS, .error_text = "Server antwortet:  no"}}}},
    // Without PIPELINING before the upgrade, CAPA over TLS is asked alone.
    {"fast_stls_capa_alone_without_pipelining_before",
     kOpp,
     true,
     {{{995, 110},
       Script{"FAIL:0", "CONNECT"} + kGreet + capa({"STLS"}) + upgrade() + capa({"PIPELINING"}) +
           batch_run(true, true),
       kOk}}},
    {"fast_opportunistic_995_resets_110_without_stls",
     kOpp,
     true,
     {{{995, 110}, Script{"FAILTCP:0", "CONNECT"} + no_login({"PIPELINING"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({"PIPELINING"}), kHandshakeFailed},
      {{110}, Script{"CONNECT"} + no_login({"PIPELINING"}), kHandshakeFailed}}},
};

class TlsPolicyPolls : public EngineTest, public ::testing::WithParamInterface<Sequence> {
 protected:
  void TearDown() override {
    pop3lib_set_fast_poll(0);
    pop3lib_set_tls_policy(kFallback);
    EngineTest::TearDown();
  }
};

TEST_P(TlsPolicyPolls, EveryPollKeepsThePolicy) {
  const Sequence &row = GetParam();
  ASSERT_EQ(pop3lib_set_tls_policy(row.policy), 0);
  pop3lib_set_fast_poll(row.fast ? 1 : 0);
  ASSERT_NE(add(110), nullptr);
  for (size_t i = 0; i < row.polls.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    const Poll &p = row.polls[i];
    const size_t before = scripted::connectors().size();
    const int callbacks = callbacks_;
    ASSERT_EQ(poll(), 0);
    run(p.script);
    if (HasFatalFailure()) return;
    expect(p.after);
    EXPECT_EQ(callbacks_, callbacks + 1);
    std::vector<uint16_t> ports;
    for (size_t c = before; c < scripted::connectors().size(); ++c)
      ports.push_back(scripted::connectors()[c].port);
    EXPECT_EQ(ports, p.ports);
    if (pop3_sessions != nullptr) return;  // the run did not end as the row says
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, TlsPolicyPolls, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
