// The SASL module against the fixture's Dovecot that offers PLAIN, LOGIN,
// CRAM-MD5 and both SCRAMs, driven by a small client on the socket layer:
// greeting, CAPA, the choice from its SASL line, the AUTH exchange, QUIT.
// Dovecot's own log says which mechanism logged the user in.
#include <gsasl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "kivlib.h"
#include "pop3lib_sasl.h"
#include "tyvcsock.h"

namespace {

// Logs a user in over POP3 with the SASL module and checks both ends of the exchange. The socket
// callbacks share one Login as context, and its step decides what on_line does with a server line:
// greeting, capability list, SASL exchange, answer to QUIT. The test runs the loop until a
// callback records a close, a failed connect or a timeout, then compares the recorded state with
// the expected mechanism and result, and with the growth of Dovecot's log. A Login must outlive
// its connection, since the callbacks hold a bare pointer to it.
struct Login {
  std::string user, password;
  int setting = POP3LIB_AUTH_AUTO;
  bool tls = false;
  enum Step { greeting, capa, auth, quit, over } step = greeting;
  std::string sasl_line;
  pop3lib_sasl_choice choice{};
  pop3lib_sasl *sasl = nullptr;
  // Stays local_error when no exchange is started, a value that no case expects, so a login that
  // skips AUTH fails the test.
  pop3lib_sasl_result result = pop3lib_sasl_result::local_error;
  std::vector<std::string> sent;  // every line the client wrote
  // -2 means that no connect failure was reported; failed() overwrites it, and the test loop stops
  // on any other value.
  int problem = -2;
  int closes = 0;
  bool gave_up = false;

  // The destructor body runs before the members are destroyed, so user and password still exist
  // while the SASL object that was started with pointers into them is freed.
  ~Login() { pop3lib_sasl_free(sasl); }

  // Records the line before writing it, so that the test can search everything the client said for
  // the password.
  void send(csock *c, const std::string &line) {
    sent.push_back(line);
    csock_printf(c, "%s\r\n", line.c_str());
  }
  void finish(csock *c) {
    step = quit;
    send(c, "QUIT");
  }
  void begin_auth(csock *c) {
    // Needs the complete capability list, hence the call only after its closing dot. A refusal or
    // a fallback to USER/PASS ends in QUIT without a login, because this client speaks only AUTH.
    choice = pop3lib_sasl_choose(sasl_line, {tls, false}, setting);
    if (choice.refusal != pop3lib_sasl_refusal::none ||
        choice.mech == pop3lib_sasl_mech::user_pass)
      return finish(c);
    pop3lib_sasl_params p{};
    p.mech = choice.mech;
    p.user = user.c_str();
    p.secret = password.c_str();
    sasl = pop3lib_sasl_start(p);
    if (sasl == nullptr) return finish(c);
    step = auth;
    send(c, pop3lib_sasl_command(sasl));
  }
  // Feeds one server line to the module and acts on its verdict. A refused token still has a
  // response to send, so it is handled like an ordinary challenge.
  void auth_line(csock *c, const std::string &line) {
    result = pop3lib_sasl_step(sasl, line);
    if (result == pop3lib_sasl_result::respond || result == pop3lib_sasl_result::token_refused)
      return send(c, pop3lib_sasl_response(sasl));
    if (result == pop3lib_sasl_result::protocol_error ||
        result == pop3lib_sasl_result::bad_signature || result == pop3lib_sasl_result::too_long)
      send(c, "*");  // cancels the exchange; the server then refuses it
    finish(c);
  }

  static int connected(csock *c, void *ctx) {
    csock_connection(c, on_line, on_close, ctx);
    return 0;
  }
  static int failed(int problem, void *ctx) {
    static_cast<Login *>(ctx)->problem = problem;
    csock_loop_break();
    return 0;
  }
  static void on_close(csock *, void *ctx) {
    ++static_cast<Login *>(ctx)->closes;
    csock_loop_break();
  }
  static void on_line(csock *c, void *ctx) {
    auto *self = static_cast<Login *>(ctx);
    char *text = nullptr;
    if (csock_getline(c, &text) <= 0) return;
    const std::string line = text;
    switch (self->step) {
      case greeting:
        self->step = capa;
        self->send(c, "CAPA");
        return;
      case capa:
        // rfind with position 0 tests only the start of the line. The "+OK" line and other
        // capabilities fall through, and a lone dot ends the list.
        if (line.rfind("SASL", 0) == 0) self->sasl_line = line;
        if (line == ".") self->begin_auth(c);
        return;
      case auth:
        return self->auth_line(c, line);
      case quit:
      case over:
        // Whatever the server answers to QUIT, the client closes. Reaching over therefore shows
        // that the conversation ran to its end and was not cut off earlier.
        self->step = over;
        csock_close(c, 0);
        return;
    }
  }
};

void give_up(void *ctx) {
  static_cast<Login *>(ctx)->gave_up = true;
  csock_loop_break();
}

// Counts overlapping matches too, as the search resumes one character after the last hit: "aa" in
// "aaa" is found at 0 and at 1, giving 2.
size_t count(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(E2ESasl, ModuleLogsInToDovecotWithEachMechanism) {
  auto env = e2e::load_servers_env(E2E_SERVERS_DIR);
  ASSERT_FALSE(env.empty()) << "servers not started (fixture e2e_servers)";
  ASSERT_FALSE(env["DOVECOT_SASL"].empty()) << "no SASL Dovecot in the fixture";
  const std::string log = std::string(E2E_SERVERS_DIR) + "/dovecot-sasl/dovecot.log";
  using M = pop3lib_sasl_mech;
  using Res = pop3lib_sasl_result;
  struct Case {
    const char *name;
    int setting;
    bool tls;
    bool right_password;
    M mech;
    Res result;
  } cases[] = {
      {"automatic over TLS", POP3LIB_AUTH_AUTO, true, true, M::scram_sha256, Res::done},
      {"automatic in clear", POP3LIB_AUTH_AUTO, false, true, M::scram_sha256, Res::done},
      {"SCRAM-SHA-1", POP3LIB_AUTH_SCRAM_SHA_1, false, true, M::scram_sha1, Res::done},
      {"SCRAM-SHA-256 over TLS", POP3LIB_AUTH_SCRAM_SHA_256, true, true, M::scram_sha256,
       Res::done},
      {"PLAIN", POP3LIB_AUTH_PLAIN, true, true, M::plain, Res::done},
      {"LOGIN", POP3LIB_AUTH_LOGIN, true, true, M::login, Res::done},
      {"CRAM-MD5", POP3LIB_AUTH_CRAM_MD5, false, true, M::cram_md5, Res::done},
      {"SCRAM-SHA-256, wrong password", POP3LIB_AUTH_SCRAM_SHA_256, false, false, M::scram_sha256,
       Res::refused},
      {"PLAIN, wrong password", POP3LIB_AUTH_PLAIN, true, false, M::plain, Res::refused},
      {"CRAM-MD5, wrong password", POP3LIB_AUTH_CRAM_MD5, false, false, M::cram_md5, Res::refused},
  };
  // An empty maildir, so that a login ends in "+OK" and not in an error of
  // the mail process.
  e2e::Maildir(env["MAIL_ROOT"] + "/" + env["USER"]).reset();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(csock_ssl_set_ca(env["CA_FILE"].c_str(), nullptr), 0);
    const std::string method = "Login: user=<" + env["USER"] + ">, method=" +
                               pop3lib_sasl_mech_name(c.mech) + ",";
    const size_t logins_before = count(e2e::read_file(log), method);
    Login login;
    login.user = env["USER"];
    login.password = c.right_password ? env["PASSWORD"] : "not-" + env["PASSWORD"];
    login.setting = c.setting;
    login.tls = c.tls;
    const char *host = env["DOVECOT_SASL"].c_str();
    ASSERT_EQ(c.tls ? sslconnector_start(host, 995, Login::connected, Login::failed, &login)
                    : connector_start(host, 110, Login::connected, Login::failed, &login),
              0);
    const int backstop = timeout_add(give_up, 15, &login, 0);
    for (int i = 0; i < 50 && login.closes == 0 && !login.gave_up && login.problem == -2; ++i)
      csock_loop_run();
    timeout_del(backstop);
    EXPECT_FALSE(login.gave_up);
    EXPECT_EQ(login.problem, -2);
    EXPECT_NE(login.sasl_line, "");
    EXPECT_STREQ(pop3lib_sasl_mech_name(login.choice.mech), pop3lib_sasl_mech_name(c.mech));
    EXPECT_EQ(static_cast<int>(login.result), static_cast<int>(c.result));
    EXPECT_EQ(login.step, Login::over);
    // The server's side: a login by this mechanism exactly when it was meant.
    // Dovecot's login process logs through its log process, so the line may
    // land after the client saw the answer; a late line of a refused case
    // shows up in the next case's count.
    const size_t expected = c.result == Res::done ? 1u : 0u;
    size_t logins_after = count(e2e::read_file(log), method);
    for (int i = 0; i < 250 && logins_after - logins_before < expected; ++i) {
      usleep(20 * 1000);
      logins_after = count(e2e::read_file(log), method);
    }
    EXPECT_EQ(logins_after - logins_before, expected);
    // In clear the password goes out in no line, base64 or not.
    if (!c.tls)
      for (const std::string &line : login.sent) {
        EXPECT_EQ(line.find(login.password), std::string::npos) << line;
        const std::string word = line.substr(line.rfind(' ') + 1);
        char *raw = nullptr;
        size_t len = 0;
        if (gsasl_base64_from(word.data(), word.size(), &raw, &len) == GSASL_OK && raw != nullptr) {
          EXPECT_EQ(std::string(raw, len).find(login.password), std::string::npos) << line;
        }
        gsasl_free(raw);
      }
    csock_shutdown();
  }
  pop3lib_sasl_shutdown();
}

}  // namespace
