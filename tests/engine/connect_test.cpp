// Connecting: port and SSL choice, connector failures, the SSL-first
// handling of port 110, time limits, and runs whose account goes away.
#include "engine_fixture.h"

namespace {

// Drives the POP3 engine over scripted connections and checks what a run leaves in the account:
// error code and text, poll and SSL state, counters, lists and events. Typically a case adds an
// account, starts a run with poll, which opens a connector, and hands run a list of steps. CONNECT
// and FAIL:n settle the connector, S: lines come from the server, C: lines are what the engine
// must send, and TIMER, CLOSE, ITIMEOUT and RELEASE interrupt it. Connectors and callbacks add up
// over the runs of a case, so expected counts are totals.
constexpr unsigned kFailed = POP3LIB_POLL_FAILED;
constexpr const char *kNoConnection = "Keine Verbindung zu \"pop.example.org\"";
constexpr const char *kNoAnswer = "Keine Antwort von \"pop.example.org\"";
// The umlauts are written as single Latin-1 bytes, which keeps the comparison independent of the
// encoding this source is saved in.
constexpr const char *kNoDns = "Keine DNS-Aufl\xf6sung f\xfc" "r \"pop.example.org\"";

// A complete successful run over a mailbox with one mail, from the connection to the answered
// QUIT. It fits an SSL and a plain connector alike.
Script full_run() { return login() + listing(1) + top(1) + quit_ok(); }

struct PortRow {
  uint16_t port;
  bool ssl_available;
  bool ssl_used;
  uint16_t connected_to;
};

class PortChoice : public EngineTest, public ::testing::WithParamInterface<PortRow> {};

// The connector is opened inside poll, so its port, host and SSL choice can be checked before the
// script runs. With SSL available an account on 110 is moved to 995; without it, it stays on 110.
// The other ports are used as given, and SSL there just follows availability.
TEST_P(PortChoice, PicksConnector) {
  const PortRow &r = GetParam();
  scripted::set_ssl_available(r.ssl_available);
  ASSERT_NE(add(r.port), nullptr);
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(scripted::connectors().size(), 1u);
  EXPECT_EQ(scripted::connectors()[0].ssl, r.ssl_used);
  EXPECT_EQ(scripted::connectors()[0].port, r.connected_to);
  EXPECT_EQ(scripted::connectors()[0].host, "pop.example.org");
  EXPECT_EQ(konto_->connect_port, r.connected_to);
  run(full_run());
  // The input timeout is applied when the connection completes, so it can be checked only after
  // the script has run.
  EXPECT_EQ(scripted::input_timeout_seconds(), 120);
}

INSTANTIATE_TEST_SUITE_P(Rows, PortChoice,
                         ::testing::Values(PortRow{110, true, true, 995},
                                           PortRow{110, false, false, 110},  // no plain talk to a TLS port
                                           PortRow{995, true, true, 995},
                                           PortRow{995, false, false, 995},
                                           PortRow{8110, true, true, 8110},
                                           PortRow{8110, false, false, 8110}));

TEST_F(EngineTest, LocalhostBecomesLoopbackAddressOnlyInSmallLetters) {
  ASSERT_NE(add(995, "localhost"), nullptr);
  ASSERT_EQ(poll(), 0);
  // Problem 1 on a fixed port ends the run at once. The run has to be over before the account is
  // freed and the next one added.
  run({"FAIL:1"});
  pop3lib_free_konto(konto_);
  ASSERT_NE(add(995, "LocalHost"), nullptr);
  ASSERT_EQ(poll(), 0);
  run({"FAIL:1"});
  ASSERT_EQ(scripted::connectors().size(), 2u);
  EXPECT_EQ(scripted::connectors()[0].host, "127.0.0.1");
  EXPECT_EQ(scripted::connectors()[1].host, "LocalHost");
}

TEST_F(EngineTest, SslFirstNoConnectionFallsBackToPlainInTheSameRun) {
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(0, 30), 0);
  // Problem 0 means "no connection". On the SSL-first attempt it opens a plain connector within
  // the same run, so the callback count stays at 0 and the session waits for the second half of
  // the script.
  run({"FAIL:0"});
  EXPECT_EQ(callbacks_, 0);
  ASSERT_EQ(scripted::connectors().size(), 2u);
  EXPECT_FALSE(scripted::connectors()[1].ssl);
  EXPECT_EQ(scripted::connectors()[1].port, 110);
  // The state stays at "try" until the plain server has answered; the successful run below turns
  // it into POP3LIB_SSL_PLAIN_OK.
  EXPECT_EQ(konto_->ssl_state, POP3LIB_SSL_TRY_PLAIN);
  ASSERT_EQ(scripted::timers().size(), 1u) << "the answer timer is armed once per run";
  EXPECT_EQ(scripted::timers()[0].seconds, 30);
  run(full_run());
  expect({.error_code = 0, .poll_state = POP3LIB_POLL_DONE, .ssl_state = POP3LIB_SSL_PLAIN_OK,
          .connect_port = 110, .callbacks = 1});
  // The fall-back is reported once, as event 294 with the host name.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], std::make_pair(294, std::string("pop.example.org")));
  // The one timer covers both attempts and has to be removed when the run ends, or it would fire
  // for a session that is gone.
  EXPECT_TRUE(scripted::timers()[0].deleted);
}

// The SSL-first attempt of a port-110 account may use half the run's limit
// for its connection and handshake, so that 110 is reached within the limit
// when 995 hangs; every other attempt has the layer's limit alone.
TEST_F(EngineTest, SslFirstAttemptHasHalfTheLimitAndPlainTheRest) {
  struct Row {
    const char *name;
    uint16_t port;
    int32_t timeout;
    int ssl_share;  // of the first connector
  };
  // The share is half the limit, rounded up: 10 gives 5, and 1 gives 1, because 0 stands for "no
  // share of its own". A run without a limit has nothing to halve and also gives 0.
  const Row rows[] = {
      {"port 110, --timeout 10", 110, 10, 5}, {"port 110, limit 1", 110, 1, 1}, {"port 110, no limit", 110, 0, 0},
      {"port 995", 995, 10, 0},               {"port 8110", 8110, 10, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Forgets the connectors and timers of the previous row; the counts below start from zero for
    // each row.
    scripted::reset();
    if (konto_ != nullptr) pop3lib_free_konto(konto_);
    ASSERT_NE(add(r.port), nullptr);
    ASSERT_EQ(poll(0, r.timeout), 0);
    ASSERT_EQ(scripted::connectors().size(), 1u);
    EXPECT_EQ(scripted::connectors()[0].share, r.ssl_share);
    if (r.port != 110) {
      // A fixed port has no second attempt, so one failure ends the run and the plain checks below
      // don't apply.
      run({"FAIL:1"});
      continue;
    }
    run({"FAIL:0"});
    ASSERT_EQ(scripted::connectors().size(), 2u);
    EXPECT_EQ(scripted::connectors()[1].port, 110);
    EXPECT_EQ(scripted::connectors()[1].share, 0) << "110 has what is left of the run's limit";
    run(full_run());
    // The next run goes straight to 110, with the layer's limit.
    ASSERT_EQ(poll(0, r.timeout), 0);
    ASSERT_EQ(scripted::connectors().size(), 3u);
    EXPECT_EQ(scripted::connectors()[2].port, 110);
    EXPECT_EQ(scripted::connectors()[2].share, 0);
    run(full_run());
  }
}

// Without TLS in the process, no attempt on 995 is made, so none failed:
// the account talks plain on 110 and raises no fall-back event.
TEST_F(EngineTest, SslUnavailableGoesStraightToPlain110) {
  scripted::set_ssl_available(false);
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  run(full_run());
  expect({.error_code = 0, .ssl_state = POP3LIB_SSL_PLAIN_OK, .connect_port = 110,
          .callbacks = 1});
  // Refused and unreachable plain attempts raise none either.
  pop3lib_change_port(konto_, 110);
  ASSERT_EQ(poll(), 0);
  run({"CONNECT", "S:-ERR go", "C:QUIT"});
  expect({.error_code = 615, .ssl_state = POP3LIB_SSL_TRY_PLAIN, .callbacks = 2});
  ASSERT_EQ(poll(), 0);
  run({"FAIL:0"});
  // An unreachable plain server sends the state back to try SSL, whereas the refused greeting
  // above left it at try plain: there a server did answer on 110.
  expect({.error_code = 604, .ssl_state = POP3LIB_SSL_TRY_SSL, .callbacks = 3});
  ASSERT_EQ(scripted::connectors().size(), 3u);
  for (const auto &c : scripted::connectors()) {
    EXPECT_EQ(c.port, 110);
    EXPECT_FALSE(c.ssl);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(EngineTest, SslGreetingRefusedRestartsOnPlain) {
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(0, 30), 0);
  // Here the SSL connection itself succeeds and the server's greeting is the refusal. The engine
  // still says QUIT before it opens the plain connector.
  run({"CONNECT", "S:-ERR no TLS here", "C:QUIT"});
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(konto_->ssl_state, POP3LIB_SSL_TRY_PLAIN);
  EXPECT_EQ(konto_->error_code, 615) << "the refused greeting stands until the new attempt";
  ASSERT_EQ(scripted::connectors().size(), 2u);
  EXPECT_EQ(scripted::connectors()[1].port, 110);
  // The timer armed at the start is still running for the second attempt; a restart neither
  // removes it nor adds another.
  EXPECT_EQ(scripted::pending_timers(), 1);
  run(full_run());
  expect({.error_code = 0, .ssl_state = POP3LIB_SSL_PLAIN_OK, .callbacks = 1});
  EXPECT_EQ(scripted::timers().size(), 1u);
}

TEST_F(EngineTest, SslAnsweredKeepsSsl) {
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  run(full_run());
  expect({.error_code = 0, .ssl_state = POP3LIB_SSL_SSL_OK, .connect_port = 995, .callbacks = 1});
  EXPECT_TRUE(events_.empty());
}

TEST_F(EngineTest, PlainFailingGoesBackToSslWithOneEventPerPortSetting) {
  ASSERT_NE(add(110), nullptr);
  for (int run_no = 0; run_no < 2; ++run_no) {
    ASSERT_EQ(poll(), 0);
    // The first failure is the attempt on 995, the second the one on 110. The state then returns
    // to try SSL, so the second pass of the loop goes through both ports again.
    run({"FAIL:0", "FAIL:0"});
    expect({.error_code = 604, .error_text = kNoConnection, .poll_state = kFailed,
            .ssl_state = POP3LIB_SSL_TRY_SSL, .callbacks = run_no + 1});
  }
  // Two runs fell back, but the event is raised once for a port setting. Setting the port again
  // below allows one more.
  EXPECT_EQ(events_.size(), 1u);
  pop3lib_change_port(konto_, 110);
  ASSERT_EQ(poll(), 0);
  run({"FAIL:0", "FAIL:0"});
  EXPECT_EQ(events_.size(), 2u);
}

// Each state change of a run, its restart on 110 included, is in the trace
// by name, in the order it happened.
TEST_F(EngineTest, TraceNamesEveryStateChange) {
  // The sink is a plain function pointer, so its lambda can't capture anything; the lines have to
  // live in static storage. They are cleared first because static data survives a repeated run of
  // the test.
  static std::vector<std::string> lines;
  lines.clear();
  debug_enable(dh_pop3lib, 1);
  debug_set_sink([](int, const char *text, void *) { lines.emplace_back(text); }, nullptr);
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(0, 30), 0);
  run({"CONNECT", "S:-ERR no TLS here", "C:QUIT"});
  run(login() + listing(1) + top(1) + quit_ok());
  debug_set_sink(nullptr, nullptr);
  debug_enable(dh_pop3lib, 0);
  expect({.error_code = 0, .callbacks = 1});
  std::vector<std::string> states;
  for (const std::string &l : lines)
    if (l.rfind("pop.example.org: ", 0) == 0) states.push_back(l.substr(17));
  EXPECT_EQ(states, (std::vector<std::string>{
                        "attempt 1 starts in GREETING", "attempt 2 starts in GREETING",
                        "GREETING->USER", "USER->PASS", "PASS->STAT", "STAT->LIST",
                        "LIST->LIST_LINES", "LIST_LINES->UIDL", "UIDL->UIDL_LINES",
                        "UIDL_LINES->TOP", "TOP->HEADER", "HEADER->QUIT"}));
}

TEST_F(EngineTest, PlainGreetingRefusedFailsWithEvent) {
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  // The greeting is refused on the plain attempt, after 995 gave no connection. There is no
  // further port to try, so the run fails with the server's text and keeps the try-plain state.
  run({"FAIL:0", "CONNECT", "S:-ERR go", "C:QUIT"});
  expect({.error_code = 615, .error_text = "Server antwortet:  go", .poll_state = kFailed,
          .ssl_state = POP3LIB_SSL_TRY_PLAIN, .callbacks = 1});
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(scripted::connectors().size(), 2u);
}

// An account on 995 has a fixed SSL choice: the same refusal that restarts a port-110 account on
// plain ends this run after one connector.
TEST_F(EngineTest, FixedGreetingRefusedRaisesNoEvent) {
  ASSERT_NE(add(995), nullptr);
  ASSERT_EQ(poll(), 0);
  run({"CONNECT", "S:-ERR go", "C:QUIT"});
  expect({.error_code = 615, .ssl_state = POP3LIB_SSL_FIXED, .callbacks = 1});
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(scripted::connectors().size(), 1u);
}

struct ProblemRow {
  int problem;
  unsigned poll_state_before;
  int code;
  const char *text;
  // The count after the run. A socket error (1) clears it, the DNS problems (2 to 4) raise it from
  // 5 to 6, and unknown numbers leave it at 5. With 0x80 in the earlier poll state a DNS problem
  // isn't counted either.
  unsigned dns_failures;  // from 5 before
  // GoogleTest finds this by argument lookup and names the row by its problem number; without it
  // the struct would be printed as raw bytes.
  friend void PrintTo(const ProblemRow &r, std::ostream *os) { *os << "problem " << r.problem; }
};

class ConnectorProblem : public EngineTest, public ::testing::WithParamInterface<ProblemRow> {};

TEST_P(ConnectorProblem, StoresErrorAndEndsRun) {
  const ProblemRow &r = GetParam();
  ASSERT_NE(add(110), nullptr);
  konto_->poll_state = r.poll_state_before;
  konto_->dns_failures = 5;
  ASSERT_EQ(poll(), 0);
  run({"FAIL:" + std::to_string(r.problem)});
  expect({.error_code = r.code, .error_text = r.text,
          .poll_state = (r.poll_state_before & POP3LIB_POLL_DONE) | kFailed,
          .ssl_state = POP3LIB_SSL_TRY_SSL, .dns_failures = r.dns_failures, .callbacks = 1});
  // None of these is "no connection": no plain attempt follows.
  EXPECT_EQ(scripted::connectors().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectorProblem,
    ::testing::Values(ProblemRow{1, 0, 604, "Socketfehler", 0}, ProblemRow{2, 0, 602, kNoDns, 6},
                      ProblemRow{3, 0, 602, kNoDns, 6}, ProblemRow{4, 0, 602, kNoDns, 6},
                      ProblemRow{3, 0x80, 602, kNoDns, 5}, ProblemRow{5, 0, 604, "Problem 5", 5},
                      ProblemRow{9, 0x80, 604, "Problem 9", 5},
                      ProblemRow{-1, 0, 604, "Problem -1", 5}));

// No connection means that the name was resolved, so the count of failures in DNS starts again
// from 0.
TEST_F(EngineTest, NoConnectionResetsDnsFailures) {
  ASSERT_NE(add(995), nullptr);
  konto_->dns_failures = 3;
  ASSERT_EQ(poll(), 0);
  run({"FAIL:0"});
  expect({.error_code = 604, .error_text = kNoConnection, .dns_failures = 0u, .callbacks = 1});
}

TEST_F(EngineTest, PlainRestartsAfterOtherProblemsAreBounded) {
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);  // no answer timer: only the bound ends this
  // Problem 1 ends an SSL-first attempt at once but makes a plain attempt start again. The run
  // stops at its third connector: one on 995 and two on 110.
  run({"FAIL:0", "FAIL:1", "FAIL:1"});
  expect({.error_code = 604, .error_text = "Socketfehler", .poll_state = kFailed,
          .ssl_state = POP3LIB_SSL_TRY_PLAIN, .callbacks = 1});
  EXPECT_EQ(scripted::connectors().size(), 3u);
  EXPECT_FALSE(scripted::connector_pending());
  // A run that starts in try_plain gets three attempts too.
  ASSERT_EQ(poll(), 0);
  // The three attempts fail with different problems, and the account ends up with the code of the
  // last one, 602.
  run({"FAIL:3", "FAIL:1", "FAIL:2"});
  expect({.error_code = 602, .error_text = kNoDns, .callbacks = 2});
  // Three from each run: the count continues from the first.
  EXPECT_EQ(scripted::connectors().size(), 6u);
}

TEST_F(EngineTest, AnswerTimerBeforeConnectEndsRunAndLateConnectorIsRefused) {
  ASSERT_NE(add(995), nullptr);
  konto_->dns_failures = 2;
  ASSERT_EQ(poll(0, 45), 0);
  // The timer fires while the connector is still open. The run ends and its session is gone, but
  // the connector can't be called back, so it may still complete later.
  run({"TIMER"});
  expect({.error_code = 603, .error_text = kNoAnswer, .poll_state = kFailed, .dns_failures = 0u,
          .callbacks = 1});
  EXPECT_EQ(pop3_sessions, nullptr);
  // The late connection finds no session and is turned away with -1, without a close callback or a
  // second callback to the account.
  EXPECT_EQ(scripted::complete_connector(), -1);
  EXPECT_EQ(scripted::close_callbacks(), 0);
  EXPECT_EQ(callbacks_, 1);
}

TEST_F(EngineTest, AnswerTimerAfterConnectClosesAndCompletes) {
  ASSERT_NE(add(995), nullptr);
  ASSERT_EQ(poll(0, 45), 0);
  // Once connected, the timer ends the run by closing the socket. The account is called back once,
  // with the timeout's code rather than that of a lost connection.
  run({"CONNECT", "S:+OK", "C:USER user", "TIMER"});
  expect({.error_code = 603, .error_text = kNoAnswer, .poll_state = kFailed, .callbacks = 1});
  EXPECT_EQ(scripted::library_closes(), 1);
  EXPECT_EQ(pop3_sessions, nullptr);
}

// Same order as the late connection above, but the connector reports a failure. It must not
// replace the stored 603 with its own error.
TEST_F(EngineTest, LateFailureCallbackAfterTimeoutIsRefused) {
  ASSERT_NE(add(995), nullptr);
  ASSERT_EQ(poll(0, 45), 0);
  run({"TIMER"});
  EXPECT_EQ(scripted::fail_connector(0), -1);
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(konto_->error_code, 603);
}

TEST_F(EngineTest, NoTimerWithoutTimeoutOrWhenTimerFails) {
  ASSERT_NE(add(995), nullptr);
  ASSERT_EQ(poll(0, 0), 0);
  run(full_run());
  EXPECT_TRUE(scripted::timers().empty());
  // A timer that can't be added doesn't stop the run; it goes on without a limit.
  scripted::set_timeout_add_result(-1);
  ASSERT_EQ(poll(0, 30), 0);
  run(full_run());
  expect({.error_code = 0, .callbacks = 2});
}

// A positive result from the connector still counts as a started run, and poll returns 0, but no
// answer timer is armed for it.
TEST_F(EngineTest, PositiveConnectorResultArmsNoTimer) {
  ASSERT_NE(add(995), nullptr);
  scripted::set_connector_result(1);
  ASSERT_EQ(poll(0, 30), 0);
  EXPECT_TRUE(scripted::timers().empty());
  run(full_run());
}

struct StartFailureRow {
  bool port_refused;
  int connector_result;
};

class StartFailure : public EngineTest, public ::testing::WithParamInterface<StartFailureRow> {};

// The two rows fail at different steps, the port setup and the connector itself. Both return -12
// with the callback already made, and leave neither a session nor a timer behind.
TEST_P(StartFailure, CallsBackBeforeReturning) {
  ASSERT_NE(add(995), nullptr);
  konto_->poll_state = POP3LIB_POLL_DONE;
  scripted::set_tcpport_fails(GetParam().port_refused);
  scripted::set_connector_result(GetParam().connector_result);
  EXPECT_EQ(poll(0, 30), -12);
  expect({.error_code = 604, .error_text = "Server pop.example.org nicht erreichbar",
          .poll_state = POP3LIB_POLL_DONE | kFailed, .callbacks = 1});
  EXPECT_EQ(pop3_sessions, nullptr);
  EXPECT_TRUE(scripted::timers().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, StartFailure,
                         ::testing::Values(StartFailureRow{true, 0}, StartFailureRow{false, -1}));

TEST_F(EngineTest, SecondPollWhileRunningIsRefused) {
  ASSERT_NE(add(995), nullptr);
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(konto_->poll_state, POP3LIB_POLL_RUNNING);
  // The refusal must leave the running session alone: same poll state, no second connector, and
  // one callback in the end.
  EXPECT_EQ(poll(), -3);
  EXPECT_EQ(konto_->poll_state, POP3LIB_POLL_RUNNING);
  EXPECT_EQ(scripted::connectors().size(), 1u);
  run(full_run());
  expect({.poll_state = POP3LIB_POLL_DONE, .callbacks = 1});
}

// Ends of a connection that the run did not bring about are failures, and
// they keep the account's lists whatever code an earlier run left.
TEST_F(EngineTest, ConnectionLostAfterSuccessfulRunFailsAndKeepsEverything) {
  ASSERT_NE(add(995), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(2) + top(1) + top(2) + quit_ok());
  ASSERT_EQ(konto_->error_code, 0);
  // Moves the first mail from the account's list to its delete list by hand, as if it were marked
  // for deletion. Both chains need proper ends, because the lists are walked again after each lost
  // connection.
  pop3lib_email *mail = konto_->emails;
  konto_->emails = mail->next;
  konto_->emails->prev = nullptr;
  mail->next = nullptr;
  konto_->delete_list = mail;
  konto_->number = 1;
  // The first run ends by the server's close, the second by the input timeout. They begin with
  // different stored codes, 0 from the successful run and 604 from the first loss, and neither may
  // affect the outcome.
  const std::vector<std::string> lists[] = {
      {"CONNECT", "S:+OK", "C:USER user", "CLOSE"},
      {"CONNECT", "S:+OK", "C:USER user", "ITIMEOUT"},
  };
  const int codes[] = {604, 603};
  const char *texts[] = {kNoConnection, kNoAnswer};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(poll(), 0);
    run(lists[i]);
    expect({.error_code = codes[i], .error_text = texts[i], .poll_state = POP3LIB_POLL_DONE | kFailed,
            .number = 1, .callbacks = 2 + i});
    EXPECT_EQ(uids(konto_->emails), std::vector<std::string>{"u2"});
    EXPECT_EQ(uids(konto_->delete_list), std::vector<std::string>{"u1"});
  }
}

TEST_F(EngineTest, InputTimeoutRefusedClosesAndFails) {
  ASSERT_NE(add(995), nullptr);
  scripted::set_inputtimeout_result(-1);
  ASSERT_EQ(poll(), 0);
  // The input timeout is set while the connector completes. When that is refused, the connector
  // gets -1, the socket is closed and the close handler ends the run as a lost connection.
  EXPECT_EQ(scripted::complete_connector(), -1);
  expect({.error_code = 604, .error_text = kNoConnection, .poll_state = kFailed, .callbacks = 1});
  EXPECT_EQ(scripted::close_callbacks(), 1);
  EXPECT_EQ(pop3_sessions, nullptr);
}

TEST_F(EngineTest, StaleGreetingCodeDoesNotRestart) {
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(), 0);
  // Leaves 615, the refused-greeting code, in the account. A restart on plain is chosen by that
  // code, so a value from an earlier run must not count for the new one.
  run({"FAIL:0", "CONNECT", "S:-ERR go", "C:QUIT"});
  ASSERT_EQ(konto_->error_code, 615);
  pop3lib_change_port(konto_, 110);
  ASSERT_EQ(poll(), 0);
  // The SSL connection is lost before any greeting arrives, which is neither "no connection" nor a
  // refused greeting, so the run fails without trying 110.
  run({"CONNECT", "CLOSE"});
  expect({.error_code = 604, .error_text = kNoConnection, .ssl_state = POP3LIB_SSL_TRY_SSL,
          .callbacks = 2});
  EXPECT_EQ(scripted::connectors().size(), 3u) << "no plain attempt after a lost SSL connection";
}

// The daemon releases the account at each stage of a run: the run ends
// without calling back and touches nothing.
struct ReleaseRow {
  const char *name;
  Script before;
  Script after;
  // Rows that fire TIMER need a limit; with 0 no timer is armed.
  int timeout = 0;
};

void PrintTo(const ReleaseRow &row, std::ostream *os) { *os << row.name; }

class Release : public EngineTest, public ::testing::WithParamInterface<ReleaseRow> {};

TEST_P(Release, EndsQuietly) {
  const ReleaseRow &r = GetParam();
  ASSERT_NE(add(110), nullptr);
  ASSERT_EQ(poll(0, r.timeout), 0);
  // The session outlives its account here. It reads a reply under way to its end, then sends QUIT
  // instead of its next command: the row "top_sent" takes the rest of mail 1 and never asks for
  // mail 2.
  run(r.before + Script{"RELEASE"} + r.after);
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(pop3_sessions, nullptr);
  // Also holds for the rows where a living account would fall back to 110 and report it: no
  // connection and the refused greeting on SSL.
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(scripted::connected());
}

const ReleaseRow kReleaseRows[] = {
    {"connecting_then_connected", {}, {"CONNECT", "S:+OK", "C:QUIT"}},
    {"connecting_then_no_connection", {}, {"FAIL:0"}},
    {"connecting_then_timer", {}, {"TIMER"}, 30},
    {"user_sent", {"CONNECT", "S:+OK"}, {"C:USER user", "S:+OK", "C:QUIT"}},
    {"stat_sent", login(), listing(2) + Script{"C:QUIT", "S:+OK"}},
    {"top_sent", login() + listing(2) + Script{"C:TOP 1 0", "S:+OK", "S:Subject: a"},
     {"S:", "S:.", "C:QUIT", "S:+OK"}},
    {"quit_sent", login() + listing(1) + top(1) + Script{"C:QUIT"}, {"S:+OK"}},
    {"connected_then_timer", {"CONNECT", "S:+OK", "C:USER user"}, {"TIMER"}, 30},
    {"connected_then_server_close", {"CONNECT", "S:+OK", "C:USER user"}, {"CLOSE"}},
    {"greeting_refused_on_ssl", {"CONNECT"}, {"S:-ERR no", "C:QUIT"}},
};

// GoogleTest builds the test names from the row names, so these have to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Release, ::testing::ValuesIn(kReleaseRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTest, AccountReleasedInsideItsCallback) {
  ASSERT_NE(add(995), nullptr);
  on_callback_ = [this](pop3lib_konto *k) {
    pop3lib_free_konto(k);
    // The account is freed, so the fixture must not keep the pointer.
    konto_ = nullptr;
  };
  ASSERT_EQ(poll(), 0);
  run(login() + listing(1) + top(1) + quit_ok());
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(pop3_konto, nullptr);
  EXPECT_EQ(pop3_sessions, nullptr);
}

}  // namespace

namespace {

// A start that cannot be set off calls back before the request returns; the
// daemon may release the account right there.
TEST_F(EngineTest, AccountReleasedInsideTheCallbackOfAFailedStart) {
  ASSERT_NE(add(995), nullptr);
  on_callback_ = [this](pop3lib_konto *k) {
    pop3lib_free_konto(k);
    konto_ = nullptr;
  };
  scripted::set_connector_result(-1);
  EXPECT_EQ(pop3lib_poll_konto(konto_, 0, 0, this, &EngineTest::done), -12);
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(pop3_konto, nullptr);
  EXPECT_EQ(pop3_sessions, nullptr);
}

}  // namespace

namespace {

// The close handler runs inside csock_close, inside the line handler, and
// the daemon's callback may release the account and start another run
// there. The ended session is freed only once the line handler has
// returned: its continuation would otherwise write into freed memory, here
// into the new run's session, which the allocator may place on the same
// block (and ASan would report it).
TEST_F(EngineTest, SessionEndedInsideTheLineHandlerOutlivesIt) {
  ASSERT_NE(add(995, "a.example"), nullptr);
  pop3lib_konto *second = pop3lib_add_konto("b.example", 995, "user", "secret");
  ASSERT_NE(second, nullptr);
  pop3lib_session *ended = nullptr;
  on_callback_ = [&](pop3lib_konto *k) {
    // The ending session is still at the head of the list during the callback. The pointer is kept
    // just to prove this and isn't followed later.
    ended = pop3_sessions;
    pop3lib_free_konto(k);
    konto_ = nullptr;
    ASSERT_EQ(pop3lib_poll_konto(second, 0, 0, this, &EngineTest::done), 0);
  };
  ASSERT_EQ(poll(), 0);
  run(login() + listing(1) + top(1) + Script{"C:QUIT", "S:+OK bye"});
  EXPECT_EQ(callbacks_, 1);
  ASSERT_NE(ended, nullptr);
  ASSERT_NE(pop3_sessions, nullptr) << "the second run";
  // The second run's session is alone in the list, so the ended one has been taken out.
  EXPECT_EQ(pop3_sessions->next, nullptr);
  EXPECT_EQ(pop3_sessions->konto, second);
  EXPECT_EQ(pop3_sessions->depth, 0) << "nothing wrote into the new session";
  EXPECT_EQ(pop3_sessions->released, 0);
  konto_ = second;
  // Cleared before the second run ends: called again, the handler would free this account and then
  // poll it.
  on_callback_ = nullptr;
  run({"FAIL:1"});
}

}  // namespace

// Two accounts of one server and port connecting at once: each keeps the
// attempt its own run was told about, never the other's.
TEST_F(EngineTest, AccountsOnOneServerKeepTheirOwnAttempt) {
  pop3lib_konto *first = pop3lib_add_konto("pop.example.org", 995, "one", "secret");
  pop3lib_konto *second = pop3lib_add_konto("pop.example.org", 995, "two", "secret");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  csock_attempt a{};
  EXPECT_EQ(pop3lib_last_attempt(first, &a), -1) << "no attempt yet";
  EXPECT_EQ(pop3lib_last_attempt(nullptr, &a), -1);
  EXPECT_EQ(pop3lib_last_attempt(first, nullptr), -1);
  ASSERT_EQ(pop3lib_poll_konto(first, 0, 0, this, &EngineTest::done), 0);
  ASSERT_EQ(pop3lib_poll_konto(second, 0, 0, this, &EngineTest::done), 0);
  ASSERT_EQ(pop3lib_last_attempt(first, &a), 0);
  EXPECT_EQ(a.outcome, CSOCK_ATTEMPT_UNDER_WAY);
  EXPECT_EQ(a.tls, 1);
  // Failing takes the newest open connector, so the next completion belongs to the first account.
  // Both have the same host and port, and nothing but the session tells them apart.
  EXPECT_EQ(scripted::fail_connector(CSOCK_PROBLEM_SOCKET), 0);  // the second's, the newest
  EXPECT_EQ(scripted::complete_connector(), 0);                  // the first's
  ASSERT_EQ(pop3lib_last_attempt(first, &a), 0);
  EXPECT_EQ(a.outcome, CSOCK_ATTEMPT_CONNECTED);
  // The second run is over by now, yet its outcome can still be asked for.
  ASSERT_EQ(pop3lib_last_attempt(second, &a), 0);
  EXPECT_EQ(a.outcome, CSOCK_PROBLEM_SOCKET);
  run({"CLOSE"});  // the first's run ends
  EXPECT_EQ(pop3_sessions, nullptr);
}
