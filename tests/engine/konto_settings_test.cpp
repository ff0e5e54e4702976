// An account's own settings: its TLS options reach its connector and its
// STLS upgrade, its policy and fast conversation rule its runs, and none of
// it leaks to accounts without settings, polled in the same loop.
#include "engine_fixture.h"

namespace {

constexpr int kFallback = POP3LIB_TLS_FALLBACK;
constexpr int kOpp = POP3LIB_TLS_OPPORTUNISTIC;

Script capa(const std::vector<std::string> &caps) {
  Script s = {"C:CAPA", "S:+OK"};
  for (const auto &c : caps) s.push_back("S:" + c);
  s.push_back("S:.");
  return s;
}

Script rest_of_run() {
  Script s = {"C:USER user", "S:+OK", "C:PASS secret", "S:+OK", "C:STAT"};
  return s + listing(1) + top(1) + quit_ok();
}

scripted::TlsOptions recorded(const char *ca_file, const char *ca_dir, int min_version, const char *fingerprint,
                              const char *client_cert, const char *client_key) {
  scripted::TlsOptions r;
  r.given = true;
  r.ca_file = ca_file != nullptr ? ca_file : "";
  r.ca_dir = ca_dir != nullptr ? ca_dir : "";
  r.min_version = min_version;
  r.fingerprint = fingerprint != nullptr ? fingerprint : "";
  r.client_cert = client_cert != nullptr ? client_cert : "";
  r.client_key = client_key != nullptr ? client_key : "";
  return r;
}

class KontoSettings : public EngineTest {
 protected:
  void TearDown() override {
    pop3lib_set_tls_policy(kFallback);
    pop3lib_set_fast_poll(0);
    EngineTest::TearDown();
  }
};

TEST_F(KontoSettings, EachAccountsOptionsReachItsOwnConnectorInOneLoop) {
  // The strings are the library's own copies: these go before the polls.
  std::string ca = "/a/ca.pem", pin = std::string(64, 'b'), cert = "/b/client.pem";
  csock_tls_options a{};
  a.ca_file = ca.c_str();
  a.min_version = CSOCK_TLS_1_3;
  csock_tls_options b{};
  b.fingerprint = pin.c_str();
  b.client_cert = cert.c_str();
  pop3lib_konto *ka = add(995, "pop.a.example");
  pop3lib_konto *kb = add(995, "pop.b.example");
  pop3lib_konto *kc = add(995, "pop.c.example");
  ASSERT_EQ(pop3lib_set_tls_options(ka, &a), 0);
  ASSERT_EQ(pop3lib_set_tls_options(kb, &b), 0);
  ca.assign("/changed");
  pin.assign("changed");
  for (pop3lib_konto *k : {ka, kb, kc}) ASSERT_EQ(pop3lib_poll_konto(k, 0, 0, this, &EngineTest::done), 0);
  const auto &calls = scripted::connectors();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].host, "pop.a.example");
  EXPECT_EQ(calls[0].tls, recorded("/a/ca.pem", nullptr, CSOCK_TLS_1_3, nullptr, nullptr, nullptr));
  EXPECT_EQ(calls[1].tls, recorded(nullptr, nullptr, 0, std::string(64, 'b').c_str(), "/b/client.pem", nullptr));
  EXPECT_FALSE(calls[2].tls.given);  // the plain sslconnector_start, as always
  for (int i = 0; i < 3; ++i) scripted::fail_connector(CSOCK_PROBLEM_SOCKET);
  EXPECT_EQ(callbacks_, 3);
  konto_ = kc;
}

TEST_F(KontoSettings, TheUpgradeUsesTheAccountsOptionsAndPolicy) {
  const std::string pin(64, 'c');
  csock_tls_options own{};
  own.fingerprint = pin.c_str();
  // The process-wide policy never asks; this account's own one upgrades.
  ASSERT_EQ(pop3lib_set_tls_policy(kFallback), 0);
  pop3lib_konto *pinned = add(110);
  ASSERT_EQ(pop3lib_set_tls_options(pinned, &own), 0);
  ASSERT_EQ(pop3lib_set_konto_tls_policy(pinned, kOpp), 0);
  ASSERT_EQ(poll(), 0);
  run(Script{"FAIL:0", "CONNECT", "S:+OK ready"} + capa({"STLS"}) +
      Script{"C:STLS", "S:+OK begin", "TLSUP"} + capa({}) + rest_of_run());
  expect({.error_code = 0, .callbacks = 1});
  ASSERT_EQ(scripted::upgrade_options().size(), 1u);
  EXPECT_EQ(scripted::upgrade_options()[0], recorded(nullptr, nullptr, 0, pin.c_str(), nullptr, nullptr));
  EXPECT_EQ(scripted::connectors()[0].tls, scripted::upgrade_options()[0]);  // 995 had them too
  EXPECT_FALSE(scripted::connectors()[1].tls.given);  // plain 110 has no TLS to set

  // Another account on the process-wide policy: no CAPA, no upgrade.
  add(110, "pop.other.example");
  ASSERT_EQ(poll(), 0);
  run(Script{"FAIL:0", "CONNECT", "S:+OK ready"} + rest_of_run());
  expect({.error_code = 0, .callbacks = 2});
  EXPECT_EQ(scripted::upgrade_options().size(), 1u);
  EXPECT_FALSE(scripted::connectors()[2].tls.given);
}

TEST_F(KontoSettings, FastConversationPerAccount) {
  struct Case {
    const char *name;
    int process_wide;
    int own;
    bool asks_capa;
  } cases[] = {
      {"own on, process-wide off", 0, 1, true},
      {"own off, process-wide on", 1, 0, false},
      {"process-wide on", 1, -1, true},
      {"process-wide off", 0, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pop3lib_set_fast_poll(c.process_wide);
    add(995, (std::string(c.name) + ".example").c_str());
    ASSERT_EQ(pop3lib_set_konto_fast_poll(konto_, c.own), 0);
    ASSERT_EQ(poll(), 0);
    run(Script{"CONNECT", "S:+OK ready"} + (c.asks_capa ? capa({"TOP"}) : Script{}) + rest_of_run());
    EXPECT_EQ(konto_->error_code, 0);
  }
}

TEST_F(KontoSettings, SettersRefuseWhatTheyCannotKeepAndClear) {
  const std::string pin(64, 'd');
  csock_tls_options o{};
  o.fingerprint = pin.c_str();
  EXPECT_EQ(pop3lib_set_tls_options(nullptr, &o), -1);
  EXPECT_EQ(pop3lib_set_konto_tls_policy(nullptr, kOpp), -1);
  EXPECT_EQ(pop3lib_set_konto_fast_poll(nullptr, 1), -1);
  add(995);
  for (int bad : {-2, 3}) EXPECT_EQ(pop3lib_set_konto_tls_policy(konto_, bad), -2);
  for (int bad : {-2, 2}) EXPECT_EQ(pop3lib_set_konto_fast_poll(konto_, bad), -2);
  ASSERT_EQ(pop3lib_set_tls_options(konto_, &o), 0);
  // Options the layer refuses leave the account's as they were.
  scripted::set_tls_options_check_result(-1);
  csock_tls_options refused{};
  refused.min_version = 0x0302;
  EXPECT_EQ(pop3lib_set_tls_options(konto_, &refused), -2);
  scripted::set_tls_options_check_result(0);
  // A port change keeps them.
  pop3lib_change_port(konto_, 995);
  ASSERT_EQ(poll(), 0);
  scripted::fail_connector(CSOCK_PROBLEM_SOCKET);
  EXPECT_EQ(scripted::connectors().back().tls, recorded(nullptr, nullptr, 0, pin.c_str(), nullptr, nullptr));
  // NULL: the account is back on the process-wide settings.
  ASSERT_EQ(pop3lib_set_tls_options(konto_, nullptr), 0);
  ASSERT_EQ(poll(), 0);
  scripted::fail_connector(CSOCK_PROBLEM_SOCKET);
  EXPECT_FALSE(scripted::connectors().back().tls.given);
  EXPECT_EQ(callbacks_, 2);
}

// Every allocation of the copy may fail: the settings then stay as they were
// and nothing leaks.
TEST_F(KontoSettings, NoMemoryKeepsTheEarlierOptions) {
  const std::string pin(64, 'e'), ca = "/x/ca.pem", cert = "/x/c.pem", key = "/x/c.key";
  csock_tls_options first{};
  first.fingerprint = pin.c_str();
  csock_tls_options all{};
  all.ca_file = ca.c_str();
  all.ca_dir = ca.c_str();
  all.fingerprint = pin.c_str();
  all.client_cert = cert.c_str();
  all.client_key = key.c_str();
  add(995);
  ASSERT_EQ(pop3lib_set_tls_options(konto_, &first), 0);
  int failed = 0;
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    slab_fail_nth(n);
    const int result = pop3lib_set_tls_options(konto_, &all);
    slab_fail_nth(0);
    if (result == 0) break;
    EXPECT_EQ(result, -4);
    ++failed;
    ASSERT_EQ(poll(), 0);
    scripted::fail_connector(CSOCK_PROBLEM_SOCKET);
    EXPECT_EQ(scripted::connectors().back().tls, recorded(nullptr, nullptr, 0, pin.c_str(), nullptr, nullptr));
  }
  EXPECT_EQ(failed, 6);  // the record and its five strings
}

}  // namespace
