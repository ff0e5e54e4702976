// SASL login in the engine: which mechanism each setting takes from each
// offer over TLS and in clear, the exact lines of each exchange (SCRAM from
// the RFC 5802 and RFC 7677 vectors, with GNU SASL's nonce armed), and the
// failures: none of them is followed by a weaker mechanism, and none puts
// a secret in clear where the setting forbids it.
#include <gsasl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "armed_entropy.h"
#include "engine_fixture.h"

namespace {

const std::string &kNonce = kScramNonce;
const std::string kNonceBytes = unb64(kNonce);

// RFC 7677's server, met with that nonce; the -PLUS form bound to the
// bytes 0..31 by tls-exporter.
const std::string kSha256First =
    "r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
const std::string kSha256Final =
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=2FUSN0pPcS7P8hBhsxBJOiUDbRoW4KVNGZT0LxVnSek=";
const std::string kSha256Verifier = "v=zJZjsVp2g+W9jd01vgbsshippfH1sM0tLdBvs+e3DF4=";
const std::string kPlusFinal =
    "c=cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,"
    "r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=SmmG1yuBZlVCk2EJhIfhLzRXsoOjWihO8SG6z+wDEfM=";
const std::string kPlusVerifier = "v=SvfizvAzVzyK6DyZ4xGECzkVJAkYCszMtw8TNLohaIU=";
// RFC 5802.
const std::string kSha1First =
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
const std::string kSha1Final =
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=";
const std::string kSha1Verifier = "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=";

std::string binding_0_to_31() {
  std::string b;
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<char>(i));
  return b;
}

std::string cram_md5_answer(const std::string &challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_md5(), "pencil", 6, reinterpret_cast<const unsigned char *>(challenge.data()),
       challenge.size(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return "user " + hex;
}

// "NONCE" in a script arms GNU SASL's next nonce.
Script capa(const std::vector<std::string> &caps, bool nonce = false) {
  Script s = {"C:CAPA", "S:+OK"};
  for (const auto &c : caps) s.push_back("S:" + c);
  if (nonce) s.push_back("NONCE");
  s.push_back("S:.");
  return s;
}

Script scram(const std::string &mech, const std::string &gs2, const std::string &first,
             const std::string &final_msg, const std::string &verifier) {
  return {"C:AUTH " + mech + " " + b64(gs2 + "n=user,r=" + kNonce),
          "S:+ " + b64(first),
          "C:" + b64(final_msg),
          "S:+ " + b64(verifier),
          "C:",
          "S:+OK Logged in."};
}

const Script kSha256 = scram("SCRAM-SHA-256", "n,,", kSha256First, kSha256Final, kSha256Verifier);
const Script kSha256Plus =
    scram("SCRAM-SHA-256-PLUS", "p=tls-exporter,,", kSha256First, kPlusFinal, kPlusVerifier);
const Script kSha1 = scram("SCRAM-SHA-1", "n,,", kSha1First, kSha1Final, kSha1Verifier);
const std::string kPlainIr = b64(std::string("\0user\0pencil", 12));
const std::string kCramChallenge = "<1896.697170952@postoffice.example.org>";

// The listing after a login, to the end of a run with one mail.
Script listed() { return Script{"C:STAT"} + listing(1) + top(1) + quit_ok(); }
Script user_pass() { return Script{"C:USER user", "S:+OK", "C:PASS pencil", "S:+OK"}; }

constexpr bool kTls = true;
constexpr bool kClear = false;
constexpr unsigned kFailed = POP3LIB_POLL_FAILED;
const char *const kRefused = "Server antwortet:  [AUTH] Authentication failed.";

struct Row {
  const char *name;
  int setting;
  bool tls;        // 995; else 995 gives no connection and 110 answers in clear
  Script script;   // from the greeting on
  Fields after;
  const char *used;  // pop3lib_auth_used
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    // Automatic: the strongest offered, the bound form over TLS.
    {"auto_tls_takes_scram_sha256_plus", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL PLAIN SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "TOP"}, true) + kSha256Plus + listed(),
     {.error_code = 0, .callbacks = 1}, "SCRAM-SHA-256-PLUS"},
    {"auto_tls_takes_scram_sha256", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL PLAIN LOGIN SCRAM-SHA-1 SCRAM-SHA-256"}, true) + kSha256 + listed(),
     {.error_code = 0, .callbacks = 1}, "SCRAM-SHA-256"},
    {"auto_tls_takes_plain_with_initial_response", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL LOGIN CRAM-MD5 PLAIN"}) + Script{"C:AUTH PLAIN " + kPlainIr, "S:+OK"} + listed(),
     {.error_code = 0, .callbacks = 1}, "PLAIN"},
    {"auto_tls_without_sasl_line_takes_user_pass", POP3LIB_AUTH_AUTO, kTls,
     capa({"TOP", "UIDL"}) + user_pass() + listed(), {.error_code = 0, .callbacks = 1}, "USER"},
    {"auto_tls_capa_refused_takes_user_pass", POP3LIB_AUTH_AUTO, kTls,
     Script{"C:CAPA", "S:-ERR no"} + user_pass() + listed(), {.error_code = 0, .callbacks = 1},
     "USER"},
    {"auto_clear_takes_scram_sha1", POP3LIB_AUTH_AUTO, kClear,
     capa({"SASL PLAIN SCRAM-SHA-1 CRAM-MD5"}, true) + kSha1 + listed(),
     {.error_code = 0, .callbacks = 1}, "SCRAM-SHA-1"},
    {"auto_clear_takes_cram_md5_not_plain", POP3LIB_AUTH_AUTO, kClear,
     capa({"SASL PLAIN LOGIN CRAM-MD5"}) +
         Script{"C:AUTH CRAM-MD5", "S:+ " + b64(kCramChallenge),
                "C:" + b64(cram_md5_answer(kCramChallenge)), "S:+OK"} +
         listed(),
     {.error_code = 0, .callbacks = 1}, "CRAM-MD5"},
    {"auto_clear_never_plain_or_login", POP3LIB_AUTH_AUTO, kClear,
     capa({"SASL PLAIN LOGIN XOAUTH2"}) + user_pass() + listed(),
     {.error_code = 0, .callbacks = 1}, "USER"},
    {"auto_clear_plus_only_is_unbound_scram_or_nothing", POP3LIB_AUTH_AUTO, kClear,
     capa({"SASL SCRAM-SHA-256-PLUS"}) + user_pass() + listed(),
     {.error_code = 0, .callbacks = 1}, "USER"},
    // A named mechanism.
    {"login_tls", POP3LIB_AUTH_LOGIN, kTls,
     capa({"SASL PLAIN LOGIN"}) +
         Script{"C:AUTH LOGIN", "S:+ VXNlcm5hbWU6", "C:" + b64("user"), "S:+ UGFzc3dvcmQ6",
                "C:" + b64("pencil"), "S:+OK"} +
         listed(),
     {.error_code = 0, .callbacks = 1}, "LOGIN"},
    {"scram_sha1_named_over_tls", POP3LIB_AUTH_SCRAM_SHA_1, kTls,
     capa({"SASL SCRAM-SHA-1 SCRAM-SHA-256"}, true) + kSha1 + listed(),
     {.error_code = 0, .callbacks = 1}, "SCRAM-SHA-1"},
    {"xoauth2_tls", POP3LIB_AUTH_XOAUTH2, kTls,
     capa({"SASL XOAUTH2"}) +
         Script{"C:AUTH XOAUTH2 " + b64("user=user\001auth=Bearer pencil\001\001"), "S:+OK"} +
         listed(),
     {.error_code = 0, .callbacks = 1}, "XOAUTH2"},
    {"oauthbearer_token_refused", POP3LIB_AUTH_OAUTHBEARER, kTls,
     capa({"SASL OAUTHBEARER"}) +
         Script{"C:AUTH OAUTHBEARER " +
                    b64("n,a=user,\001host=pop.example.org\001port=995\001auth=Bearer "
                        "pencil\001\001"),
                "S:+ " + b64("{\"status\":\"invalid_token\"}"), "C:AQ==",
                "S:-ERR [AUTH] Authentication failed.", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .error_text = kRefused, .poll_state = kFailed,
      .callbacks = 1},
     "OAUTHBEARER"},
    {"plain_named_in_clear_sends_nothing", POP3LIB_AUTH_PLAIN, kClear,
     capa({"SASL PLAIN"}) + Script{"C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS,
      .error_text = "Anmeldeverfahren PLAIN nur verschl\xfcsselt: Verbindung zu "
                    "\"pop.example.org\" ist unverschl\xfcsselt",
      .poll_state = kFailed, .callbacks = 1},
     nullptr},
    {"xoauth2_named_in_clear_sends_nothing", POP3LIB_AUTH_XOAUTH2, kClear,
     capa({"SASL XOAUTH2"}) + Script{"C:QUIT"}, {.error_code = POP3LIB_ERR_PASS, .callbacks = 1},
     nullptr},
    {"named_not_offered", POP3LIB_AUTH_SCRAM_SHA_256, kTls, capa({"SASL PLAIN"}) + Script{"C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS,
      .error_text = "Anmeldeverfahren SCRAM-SHA-256 wird von \"pop.example.org\" nicht angeboten",
      .callbacks = 1},
     nullptr},
    {"named_without_capa", POP3LIB_AUTH_CRAM_MD5, kClear,
     Script{"C:CAPA", "S:-ERR unknown command", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .callbacks = 1}, nullptr},
    // The failures: each ends the run; no weaker mechanism follows.
    {"scram_refused_after_the_proof", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL PLAIN SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce), "S:+ " + b64(kSha256First),
                "C:" + b64(kSha256Final), "S:-ERR [AUTH] Authentication failed.", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .error_text = kRefused, .poll_state = kFailed,
      .callbacks = 1},
     "SCRAM-SHA-256"},
    {"scram_refused_at_once", POP3LIB_AUTH_AUTO, kClear,
     capa({"SASL SCRAM-SHA-1 CRAM-MD5"}, true) +
         Script{"C:AUTH SCRAM-SHA-1 " + b64("n,,n=user,r=" + kNonce),
                "S:-ERR [AUTH] Authentication failed.", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .error_text = kRefused, .callbacks = 1}, "SCRAM-SHA-1"},
    {"scram_bad_server_signature", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce), "S:+ " + b64(kSha256First),
                "C:" + b64(kSha256Final), "S:+ " + b64(kPlusVerifier), "C:*", "C:QUIT"},
     {.error_code = POP3LIB_ERR_SERVER_PROOF,
      .error_text = "Server \"pop.example.org\" konnte sich nicht ausweisen (SCRAM-Signatur falsch)",
      .poll_state = kFailed, .callbacks = 1},
     "SCRAM-SHA-256"},
    {"scram_ok_without_signature", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce), "S:+ " + b64(kSha256First),
                "C:" + b64(kSha256Final), "S:+OK Logged in.", "C:QUIT"},
     {.error_code = POP3LIB_ERR_SERVER_PROOF, .callbacks = 1}, "SCRAM-SHA-256"},
    {"scram_error_verdict_in_a_continuation", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce), "S:+ " + b64(kSha256First),
                "C:" + b64(kSha256Final), "S:+ " + b64("e=invalid-proof"), "C:*", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS,
      .error_text = "Anmeldung mit SCRAM-SHA-256 von \"pop.example.org\" abgelehnt",
      .callbacks = 1},
     "SCRAM-SHA-256"},
    {"over_long_challenge", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce),
                "RAW:+ " + std::string(3000, 'A') + "\r\n", "C:*", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS,
      .error_text =
          "Anmeldung mit SCRAM-SHA-256 abgebrochen: unerwartete Antwort von \"pop.example.org\"",
      .callbacks = 1},
     "SCRAM-SHA-256"},
    {"challenge_not_base64", POP3LIB_AUTH_CRAM_MD5, kClear,
     capa({"SASL CRAM-MD5"}) + Script{"C:AUTH CRAM-MD5", "S:+ !!!", "C:*", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .callbacks = 1}, "CRAM-MD5"},
    {"plain_refused", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL PLAIN"}) +
         Script{"C:AUTH PLAIN " + kPlainIr, "S:-ERR [AUTH] Authentication failed.", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .error_text = kRefused, .callbacks = 1}, "PLAIN"},
    // Hostile first messages: refused before any proof goes out, and never
    // followed by a weaker mechanism.
    {"scram_count_above_the_bound", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256 PLAIN"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce),
                "S:+ " + b64("r=" + kNonce + "srv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2147483648"), "C:*",
                "C:QUIT"},
     {.error_code = POP3LIB_ERR_SCRAM_ITERATIONS,
      .error_text = "Server \"pop.example.org\" verlangt zu viele SCRAM-Iterationen (mehr als 1048576)",
      .callbacks = 1},
     "SCRAM-SHA-256"},
    {"scram_count_zero", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce),
                "S:+ " + b64("r=" + kNonce + "srv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0"), "C:*", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .callbacks = 1}, "SCRAM-SHA-256"},
    {"scram_foreign_nonce", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce),
                "S:+ " + b64("r=someone-elses-nonce-entirely,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), "C:*",
                "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .callbacks = 1}, "SCRAM-SHA-256"},
    {"scram_nonce_not_extended", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce),
                "S:+ " + b64("r=" + kNonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), "C:*", "C:QUIT"},
     {.error_code = POP3LIB_ERR_PASS, .callbacks = 1}, "SCRAM-SHA-256"},
    {"released_during_the_exchange", POP3LIB_AUTH_AUTO, kTls,
     capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce), "RELEASE",
                "S:+ " + b64(kSha256First), "C:QUIT"},
     {.callbacks = 0}, nullptr},
};

class SaslLogin : public EngineTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    scripted::set_channel_binding(CSOCK_CB_TLS_EXPORTER, binding_0_to_31());
  }
  void TearDown() override {
    disarm_entropy();
    pop3lib_set_fast_poll(0);
    pop3lib_set_tls_policy(POP3LIB_TLS_FALLBACK);
    EngineTest::TearDown();
  }
  pop3lib_konto *account(int setting, uint16_t port = 995) {
    konto_ = pop3lib_add_konto("pop.example.org", port, "user", "pencil");
    if (konto_ != nullptr) {
      EXPECT_EQ(pop3lib_set_auth(konto_, setting), 0);
    }
    return konto_;
  }
  // run() with "NONCE" steps.
  void play(const Script &script) {
    Script part;
    for (const std::string &s : script) {
      if (s != "NONCE") {
        part.push_back(s);
        continue;
      }
      run(part);
      if (HasFatalFailure()) return;
      part.clear();
      arm_entropy(kNonceBytes);
    }
    run(part);
  }
  // Nothing the client writes in the exchange, from its initial response to
  // the server's verdict, shows in the trace; the AUTH command's name and
  // the cancel do.
  void expect_exchange_hidden(const Script &script) {
    std::vector<std::string> secrets;
    bool open = false;
    for (const std::string &s : script) {
      if (s.rfind("C:AUTH ", 0) == 0) {
        open = true;
        const size_t blank = s.find(' ', 7);
        if (blank != std::string::npos) secrets.push_back(s.substr(blank + 1));
      } else if (s.rfind("S:+OK", 0) == 0 || s.rfind("S:-ERR", 0) == 0) {
        open = false;
      } else if (open && s.rfind("C:", 0) == 0 && s != "C:" && s != "C:*") {
        secrets.push_back(s.substr(2));
      }
    }
    for (size_t i = 0; i < scripted::written().size(); ++i)
      for (const std::string &line : traced(i)) {
        for (const std::string &secret : secrets) {
          EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        const size_t blank = line.find(' ', 5);
        if (line.rfind("AUTH ", 0) == 0 && blank != std::string::npos) {
          EXPECT_EQ(line.substr(blank), " ***") << line;
        }
        if (scripted::written()[i] == "*\r\n") {
          EXPECT_EQ(line, "*");
        }
      }
  }

  // The greeting on 995, or on 110 after 995 gave no connection.
  static Script greet(bool tls) {
    return tls ? Script{"CONNECT", "S:+OK ready"} : Script{"FAIL:0", "CONNECT", "S:+OK ready"};
  }
};

TEST_P(SaslLogin, Runs) {
  const Row &row = GetParam();
  ASSERT_NE(account(row.setting, row.tls ? 995 : 110), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(row.tls) + row.script);
  expect(row.after);
  expect_exchange_hidden(row.script);
  if (konto_ != nullptr) {
    const char *used = pop3lib_auth_used(konto_);
    if (row.used == nullptr)
      EXPECT_EQ(used, nullptr) << used;
    else
      EXPECT_STREQ(used, row.used);
  }
  if (pop3_sessions != nullptr) scripted::fire_input_timeout();
}

INSTANTIATE_TEST_SUITE_P(Rows, SaslLogin, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A man in the middle who relays the exchange to the real server has a TLS
// connection of its own: the server's signature covers the binding the
// server saw, not the client's, so it does not verify.
TEST_F(SaslLogin, PlusWithAnotherConnectionsBindingFails) {
  scripted::set_channel_binding(CSOCK_CB_TLS_EXPORTER, std::string(32, '\x5a'));
  ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256"}, true) +
       Script{"C:AUTH SCRAM-SHA-256-PLUS " + b64("p=tls-exporter,,n=user,r=" + kNonce)});
  scripted::deliver_line("+ " + b64(kSha256First));
  const std::string last = scripted::written().back();
  const std::string final_msg = unb64(last.substr(0, last.size() - 2));
  EXPECT_EQ(final_msg.substr(0, final_msg.find(',')),
            "c=" + b64("p=tls-exporter,," + std::string(32, '\x5a')))
      << "the binding of the client's own connection";
  seen_ = scripted::written().size();
  play({"S:+ " + b64(kPlusVerifier), "C:*", "C:QUIT"});
  expect({.error_code = POP3LIB_ERR_SERVER_PROOF, .callbacks = 1});
  if (pop3_sessions != nullptr) scripted::fire_input_timeout();
}

// TLS 1.2 has no sound tls-exporter: the binding is tls-unique then.
TEST_F(SaslLogin, PlusOverTls12BindsTlsUnique) {
  scripted::set_channel_binding(CSOCK_CB_TLS_UNIQUE, std::string(12, '\x07'));
  ASSERT_NE(account(POP3LIB_AUTH_SCRAM_SHA_1_PLUS), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL SCRAM-SHA-1-PLUS SCRAM-SHA-1"}, true) +
       Script{"C:AUTH SCRAM-SHA-1-PLUS " + b64("p=tls-unique,,n=user,r=" + kNonce)});
  EXPECT_STREQ(pop3lib_auth_used(konto_), "SCRAM-SHA-1-PLUS");
  scripted::fire_input_timeout();
}

// A count beyond one slice is derived a slice a turn of the loop (0-second
// timers), nothing written meanwhile; the run's time limit ends it between
// two slices, with no proof sent; a server line ends it as well.
TEST_F(SaslLogin, ScramDerivationGoesInSlicesTheRunCanEnd) {
  const std::string first = "S:+ " + b64("r=" + kNonce + "srv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=100000");
  enum class End { derived, time_limit, server_line, released };
  for (End end : {End::derived, End::time_limit, End::server_line, End::released}) {
    SCOPED_TRACE(static_cast<int>(end));
    ASSERT_NE(account(POP3LIB_AUTH_SCRAM_SHA_256), nullptr);
    ASSERT_EQ(poll(0, 30), 0);
    play(greet(kTls) + capa({"SASL SCRAM-SHA-256"}, true) +
         Script{"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce), first});
    const size_t written = scripted::written().size();
    ASSERT_EQ(scripted::pending_timers(), 2) << "the time limit and the next slice";
    EXPECT_EQ(scripted::timers().back().seconds, 0);
    ASSERT_TRUE(scripted::fire_timer());
    EXPECT_EQ(scripted::written().size(), written) << "no answer before the key is derived";
    switch (end) {
      case End::derived: {
        int slices = 1;
        for (; slices < 20 && scripted::written().size() == written; ++slices) ASSERT_TRUE(scripted::fire_timer());
        EXPECT_EQ(slices, 6) << "100000 iterations in slices of 16384";
        const std::string final_msg = unb64(scripted::written().back().substr(0, scripted::written().back().size() - 2));
        EXPECT_EQ(final_msg.rfind("c=biws,r=" + kNonce + "srv,p=", 0), 0u) << final_msg;
        seen_ = scripted::written().size();
        play({"S:-ERR [AUTH] Authentication failed.", "C:QUIT", "CLOSE"});
        expect({.error_code = POP3LIB_ERR_PASS, .callbacks = 1});
        break;
      }
      case End::time_limit:
        ASSERT_TRUE(scripted::fire_oldest_timer());
        EXPECT_EQ(scripted::pending_timers(), 0) << "no slice left behind";
        expect({.error_code = POP3LIB_ERR_TIMEOUT, .callbacks = 1});
        break;
      case End::server_line:
        play({"S:-ERR [AUTH] go away", "C:QUIT", "CLOSE"});
        EXPECT_EQ(scripted::pending_timers(), 0);
        expect({.error_code = POP3LIB_ERR_PASS, .callbacks = 1});
        break;
      case End::released:
        pop3lib_free_konto(konto_);
        konto_ = nullptr;
        ASSERT_TRUE(scripted::fire_timer());
        EXPECT_EQ(scripted::written().back(), "QUIT\r\n");
        EXPECT_EQ(callbacks_, 0) << "a released account gets no callback";
        break;
    }
    seen_ = scripted::written().size();
    if (pop3_sessions != nullptr) scripted::fire_input_timeout();
    EXPECT_EQ(pop3_sessions, nullptr);
    if (konto_ != nullptr) pop3lib_free_konto(konto_);
    konto_ = nullptr;
    callbacks_ = 0;
  }
}

// Servers that bind TLS 1.2 only (tls-unique) refuse SCRAM-SHA-256-PLUS
// under TLS 1.3. Under auto, over a verified connection, the refused -PLUS
// login is tried once without binding in the same connection (or, if the
// server closed it, the next), and the account remembers: later runs go
// straight to the form that works, so a wrong password costs one refusal.
// A bound login that worked once makes a refusal final.
TEST_F(SaslLogin, RefusedPlusLoginIsTriedOnceWithoutBinding) {
  const std::string plus_first = "C:AUTH SCRAM-SHA-256-PLUS " + b64("p=tls-exporter,,n=user,r=" + kNonce);
  const Script refused = {plus_first, "NONCE", "S:-ERR [AUTH] authenticating: bad protocol / cancel"};
  const Script again = {"CONNECT", "NONCE", "S:+OK ready"};  // the capabilities known
  const Script unbound_refused = {"C:AUTH SCRAM-SHA-256 " + b64("n,,n=user,r=" + kNonce),
                                  "S:-ERR [AUTH] authentication failure", "C:QUIT"};
  const Script offer = capa({"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256"}, true);
  struct Poll {
    Script script;
    int error;
    const char *used;
  };
  const struct {
    const char *name;
    int verify;
    std::vector<Poll> polls;
  } kCases[] = {
      {"retried_and_remembered", CSOCK_VERIFY_OK,
       {{greet(kTls) + offer + refused + kSha256 + listed(), 0, "SCRAM-SHA-256"},
        {again + kSha256 + listed(), 0, "SCRAM-SHA-256"}}},
      {"wrong_password_one_refusal_from_then_on", CSOCK_VERIFY_OK,
       {{greet(kTls) + offer + refused + unbound_refused, POP3LIB_ERR_PASS, "SCRAM-SHA-256"},
        {greet(kTls) + offer + unbound_refused, POP3LIB_ERR_PASS, "SCRAM-SHA-256"}}},
      {"closed_after_the_refusal_retried_in_a_new_connection", CSOCK_VERIFY_OK,
       {{greet(kTls) + offer + refused + Script{kSha256[0], "CLOSE"} + again + kSha256 + listed(), 0,
         "SCRAM-SHA-256"}}},
      // A SCRAM verdict instead of -ERR: the exchange is cancelled, the
      // retry takes a new connection.
      {"verdict_in_a_continuation_retried_in_a_new_connection", CSOCK_VERIFY_OK,
       {{greet(kTls) + offer +
             Script{plus_first, "S:+ " + b64(kSha256First), "C:" + b64(kPlusFinal), "NONCE",
                    "S:+ " + b64("e=channel-bindings-dont-match"), "C:*", "C:QUIT", "CONNECT",
                    "S:+OK ready"} +
             kSha256 + listed(),
         0, "SCRAM-SHA-256"}}},
      {"bound_login_worked_before_refusal_is_final", CSOCK_VERIFY_OK,
       {{greet(kTls) + offer + kSha256Plus + listed(), 0, "SCRAM-SHA-256-PLUS"},
        {again + refused + Script{"C:QUIT"}, POP3LIB_ERR_PASS, "SCRAM-SHA-256-PLUS"}}},
      {"certificate_not_verified_no_retry", CSOCK_VERIFY_SKIPPED,
       {{greet(kTls) + offer + refused + Script{"C:QUIT"}, POP3LIB_ERR_PASS, "SCRAM-SHA-256-PLUS"}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    scripted::reset();
    seen_ = 0;
    scripted::set_channel_binding(CSOCK_CB_TLS_EXPORTER, binding_0_to_31());
    scripted::set_verify(c.verify);
    ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
    for (const Poll &p : c.polls) {
      ASSERT_EQ(poll(), 0);
      play(p.script);
      if (HasFatalFailure()) return;
      EXPECT_EQ(konto_->error_code, p.error);
      EXPECT_STREQ(pop3lib_auth_used(konto_), p.used);
      if (pop3_sessions != nullptr) scripted::fire_input_timeout();
    }
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

// What the account learnt of the binding goes with its hints to a new
// process, which logs in without binding at once. That a bound login
// worked does not travel: as a hint it must not make a refusal final.
TEST_F(SaslLogin, RefusedBindingTravelsWithTheHints) {
  {
    ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
    ASSERT_EQ(poll(), 0);
    play(greet(kTls) + capa({"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256", "PIPELINING"}, true) +
         kSha256Plus + listed());
    ASSERT_EQ(konto_->error_code, 0);
    unsigned char blob[4096];
    const long len = pop3lib_export_hints(konto_, blob, sizeof blob);
    ASSERT_GT(len, 0);
    ASSERT_LE(static_cast<size_t>(len), sizeof blob);
    pop3lib_free_konto(konto_);
    ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
    ASSERT_EQ(pop3lib_import_hints(konto_, blob, static_cast<size_t>(len)), 0);
    ASSERT_EQ(poll(), 0);
    play(Script{"CONNECT", "NONCE", "S:+OK ready",
                "C:AUTH SCRAM-SHA-256-PLUS " + b64("p=tls-exporter,,n=user,r=" + kNonce), "NONCE",
                "S:-ERR bad protocol"} +
         kSha256 + listed());
    EXPECT_EQ(konto_->error_code, 0);
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
  ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256", "PIPELINING"}, true) +
       Script{"C:AUTH SCRAM-SHA-256-PLUS " + b64("p=tls-exporter,,n=user,r=" + kNonce), "NONCE",
              "S:-ERR bad protocol"} +
       kSha256 + listed());
  ASSERT_EQ(konto_->error_code, 0);
  unsigned char blob[4096];
  const long len = pop3lib_export_hints(konto_, blob, sizeof blob);
  ASSERT_GT(len, 0);
  ASSERT_LE(static_cast<size_t>(len), sizeof blob);
  pop3lib_free_konto(konto_);
  ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
  ASSERT_EQ(pop3lib_import_hints(konto_, blob, static_cast<size_t>(len)), 0);
  ASSERT_EQ(poll(), 0);
  play(Script{"CONNECT", "NONCE", "S:+OK ready"} + kSha256 + listed());
  EXPECT_EQ(konto_->error_code, 0);
  EXPECT_STREQ(pop3lib_auth_used(konto_), "SCRAM-SHA-256");
}

// A server whose continuations never end: the run ends after a bounded
// number of them, with the exchange cancelled.
TEST_F(SaslLogin, ContinuationsThatNeverEndAreCut) {
  for (const char *challenge : {"VXNlcm5hbWU6", ""}) {
    SCOPED_TRACE(challenge);
    ASSERT_NE(account(POP3LIB_AUTH_LOGIN), nullptr);
    ASSERT_EQ(poll(), 0);
    play(greet(kTls) + capa({"SASL LOGIN"}) + Script{"C:AUTH LOGIN"});
    int continuations = 0;
    for (; continuations < 50 && pop3_sessions != nullptr; ++continuations) {
      scripted::deliver_line(std::string("+ ") + challenge);
      if (scripted::written().back() == "QUIT\r\n") break;
    }
    EXPECT_LT(continuations, 10);
    ASSERT_GE(scripted::written().size(), 2u);
    EXPECT_EQ(scripted::written()[scripted::written().size() - 2], "*\r\n");
    EXPECT_EQ(scripted::written().back(), "QUIT\r\n");
    EXPECT_EQ(konto_->error_code, POP3LIB_ERR_PASS);
    seen_ = scripted::written().size();
    if (pop3_sessions != nullptr) scripted::fire_input_timeout();
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

// The fast conversation writes nothing behind an AUTH exchange: a server
// may start a security layer right after it, and Cyrus drops the command
// behind AUTH PLAIN's initial response or LOGIN's last line and refuses the
// one after. The listing follows the final "+OK" in one write, on the first
// run and on every later one, also where the account learnt that the
// server keeps what follows PASS.
TEST_F(SaslLogin, FastConversationWritesNothingBehindAuth) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(account(POP3LIB_AUTH_USER), nullptr);
  const Script answers = {"S:+OK 1 1000", "S:+OK", "S:1 100", "S:.", "S:+OK", "S:1 u1", "S:."};
  const Script fetch = {"C:TOP 1 0\r\nQUIT", "S:+OK", "S:Subject: x", "S:", "S:.", "S:+OK"};
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL PLAIN LOGIN", "PIPELINING"}) +
       Script{"C:USER user\r\nPASS pencil\r\nNOOP", "S:+OK", "S:+OK", "S:+OK",
              "C:STAT\r\nLIST\r\nUIDL"} +
       answers + fetch);
  ASSERT_EQ(konto_->error_code, 0);
  const Script login = {"C:AUTH LOGIN", "S:+ VXNlcm5hbWU6", "C:" + b64("user"), "S:+ UGFzc3dvcmQ6",
                        "C:" + b64("pencil"), "S:+OK"};
  const struct {
    int setting;
    Script exchange;
  } kCases[] = {{POP3LIB_AUTH_PLAIN, {"C:AUTH PLAIN " + kPlainIr, "S:+OK"}},
                {POP3LIB_AUTH_LOGIN, login},
                {POP3LIB_AUTH_PLAIN, {"C:AUTH PLAIN " + kPlainIr, "S:+OK"}}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.setting);
    ASSERT_EQ(pop3lib_set_auth(konto_, c.setting), 0);
    ASSERT_EQ(poll(), 0);
    play(Script{"CONNECT", "S:+OK ready"} + c.exchange + Script{"C:STAT\r\nLIST\r\nUIDL"} +
         answers + Script{"C:QUIT", "S:+OK"});
    EXPECT_EQ(konto_->error_code, 0);
  }
  EXPECT_STREQ(pop3lib_auth_used(konto_), "PLAIN");
}

// A multi-step mechanism in the fast conversation costs its exchange and
// nothing else: the listing follows its "+OK" in one write.
TEST_F(SaslLogin, FastConversationScramThenListingBatch) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(account(POP3LIB_AUTH_SCRAM_SHA_256), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL SCRAM-SHA-256", "PIPELINING"}, true) + kSha256 +
       Script{"C:STAT\r\nLIST\r\nUIDL", "S:+OK 1 1000", "S:+OK", "S:1 100", "S:.", "S:+OK",
              "S:1 u1", "S:.", "C:TOP 1 0\r\nQUIT", "S:+OK", "S:Subject: x", "S:", "S:.",
              "S:+OK"});
  EXPECT_EQ(konto_->error_code, 0);
}

// After STLS the capabilities are asked again, and the mechanism comes
// from what the server offers over TLS.
TEST_F(SaslLogin, MechanismChosenFromTheCapabilitiesAfterStls) {
  pop3lib_set_tls_policy(POP3LIB_TLS_REQUIRED);
  ASSERT_NE(account(POP3LIB_AUTH_AUTO, 110), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(kClear) + capa({"STLS", "SASL PLAIN"}) + Script{"C:STLS", "S:+OK", "TLSUP"} +
       capa({"SASL PLAIN SCRAM-SHA-256-PLUS"}, true) + kSha256Plus + listed());
  EXPECT_EQ(konto_->error_code, 0);
  EXPECT_STREQ(pop3lib_auth_used(konto_), "SCRAM-SHA-256-PLUS");
}

// A later run takes the mechanisms from the capability memory (with the
// fast conversation); a failed login forgets them, so the run after it
// asks again and sees what the server offers now.
TEST_F(SaslLogin, FailedLoginAsksTheCapabilitiesAgain) {
  pop3lib_set_fast_poll(1);
  ASSERT_NE(account(POP3LIB_AUTH_AUTO), nullptr);
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL PLAIN"}) + Script{"C:AUTH PLAIN " + kPlainIr, "S:+OK"} + listed());
  ASSERT_EQ(konto_->error_code, 0);
  ASSERT_EQ(poll(), 0);
  play({"CONNECT", "S:+OK ready", "C:AUTH PLAIN " + kPlainIr,
        "S:-ERR [AUTH] Authentication failed.", "C:QUIT"});
  if (pop3_sessions != nullptr) scripted::fire_input_timeout();
  ASSERT_EQ(poll(), 0);
  play(Script{"CONNECT", "S:+OK ready"} + capa({"SASL SCRAM-SHA-256"}, true) + kSha256 +
       Script{"C:STAT"} + listing(1) + quit_ok());
  EXPECT_EQ(konto_->error_code, 0);
}

// A token too long for the command line (RFC 5034: 255 octets with CR LF)
// waits for the server's empty challenge.
TEST_F(SaslLogin, LongTokenGoesAfterTheEmptyChallenge) {
  const std::string token(400, 't');
  konto_ = pop3lib_add_konto("pop.example.org", 995, "user", token.c_str());
  ASSERT_NE(konto_, nullptr);
  ASSERT_EQ(pop3lib_set_auth(konto_, POP3LIB_AUTH_XOAUTH2), 0);
  ASSERT_EQ(poll(), 0);
  play(greet(kTls) + capa({"SASL XOAUTH2"}) +
       Script{"C:AUTH XOAUTH2", "S:+ ", "C:" + b64("user=user\001auth=Bearer " + token + "\001\001"),
              "S:+OK"} +
       listed());
  EXPECT_EQ(konto_->error_code, 0);
}

// The default setting keeps the default conversation: no CAPA, USER and
// PASS, and the export says so.
TEST_F(SaslLogin, DefaultSettingAsksNoCapabilities) {
  ASSERT_NE(account(POP3LIB_AUTH_USER), nullptr);
  EXPECT_EQ(pop3lib_auth_used(konto_), nullptr);
  ASSERT_EQ(poll(), 0);
  play(Script{"CONNECT", "S:+OK ready"} + user_pass() + listed());
  EXPECT_STREQ(pop3lib_auth_used(konto_), "USER");
  EXPECT_EQ(pop3lib_auth_used(nullptr), nullptr);
}

}  // namespace
