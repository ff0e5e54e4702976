// The socket layer's upgrade to TLS against the real Dovecot of the fixture:
// CAPA in plain text, STLS, the handshake with the test CA, CAPA again over
// TLS. A server that dropped STLS from its list after the upgrade is one that
// really speaks TLS with us.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "kivlib.h"
#include "tyvcsock.h"

namespace {

// Upgrades a plain POP3 connection to TLS in mid-conversation and checks when the certificate is
// accepted. One Conversation is the context of all callbacks: on_line moves step forward up to the
// STLS answer and starts the handshake, tls_done takes over with its outcome, and on success
// on_line collects a second capability list. The test turns the loop until the connection closes,
// the connect fails or time runs out, then compares both lists and the handshake's outcome with
// the case.
struct Conversation {
  std::string tls_host;
  int step = 0;  // 0 greeting, 1 CAPA, 2 STLS, 3 handshake, 4 CAPA over TLS, 5 QUIT
  std::vector<std::string> caps_plain, caps_tls;
  int problem = -2;
  int closes = 0;
  bool gave_up = false;
  csock *conn = nullptr;

  static int connected(csock *c, void *ctx) {
    auto *self = static_cast<Conversation *>(ctx);
    self->conn = c;
    csock_connection(c, on_line, on_close, self);
    return 0;
  }
  static int failed(int problem, void *ctx) {
    // The offset keeps connect failures apart from handshake outcomes in the same field: a connect
    // problem of 3 becomes 103, and the test loop stops at 100 or more.
    static_cast<Conversation *>(ctx)->problem = 100 + problem;
    csock_loop_break();
    return 0;
  }
  static void on_close(csock *, void *ctx) {
    ++static_cast<Conversation *>(ctx)->closes;
    csock_loop_break();
  }
  static void tls_done(csock *c, int problem, void *ctx) {
    auto *self = static_cast<Conversation *>(ctx);
    self->problem = problem;
    // A failed handshake sends nothing more; the test goes on waiting until on_close reports the
    // end of the connection.
    if (problem != CSOCK_TLS_UP) return;
    self->step = 4;
    // The server sends no new greeting after STLS, so the client has to speak first.
    csock_printf(c, "CAPA\r\n");
  }
  static void on_line(csock *c, void *ctx) {
    auto *self = static_cast<Conversation *>(ctx);
    char *text = nullptr;
    if (csock_getline(c, &text) <= 0) return;
    const std::string line = text;
    switch (self->step) {
      case 0:
        self->step = 1;
        csock_printf(c, "CAPA\r\n");
        return;
      case 1:
      case 4: {
        if (line != ".") {
          (self->step == 1 ? self->caps_plain : self->caps_tls).push_back(line);
          return;
        }
        // Both lists end here: after the plain one 1 becomes 2 and STLS goes out, after the one
        // over TLS 4 becomes 5 and QUIT goes out.
        self->step = self->step == 1 ? 2 : 5;
        csock_printf(c, self->step == 2 ? "STLS\r\n" : "QUIT\r\n");
        return;
      }
      case 2:
        // Set before the handshake starts, so that a line arriving before tls_done runs is ignored
        // by the default branch.
        self->step = 3;
        if (line.rfind("+OK", 0) != 0 ||
            csock_starttls(c, self->tls_host.c_str(), tls_done, self) != 0)
          csock_close(c, 0);
        return;
      default:
        if (self->step == 5) csock_close(c, 0);
        return;
    }
  }
};

void give_up(void *ctx) {
  static_cast<Conversation *>(ctx)->gave_up = true;
  csock_loop_break();
}

// Matches a capability with or without arguments: "SASL" finds "SASL PLAIN", while "STLS" does not
// find "STLSX", as the name must be followed by a space or the end.
bool listed(const std::vector<std::string> &caps, const std::string &name) {
  for (const std::string &c : caps)
    if (c == name || c.rfind(name + " ", 0) == 0) return true;
  return false;
}

TEST(E2EStartTls, DovecotUpgradesAndVerifiesLikeImplicitTls) {
  auto env = e2e::load_servers_env(E2E_SERVERS_DIR);
  ASSERT_FALSE(env.empty()) << "servers not started (fixture e2e_servers)";
  struct Case {
    const char *name;
    std::string ca_file;
    std::string tls_host;
    int problem;
  } cases[] = {
      {"trusted, checked by address", env["CA_FILE"], env["DOVECOT"], CSOCK_TLS_UP},
      {"another CA", env["OTHER_CA_FILE"], env["DOVECOT"], CSOCK_PROBLEM_CERT},
      {"a name the certificate lacks", env["CA_FILE"], "mail.invalid", CSOCK_PROBLEM_CERT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(csock_ssl_set_ca(c.ca_file.c_str(), nullptr), 0);
    Conversation talk;
    talk.tls_host = c.tls_host;
    // The TCP connection goes to the real server in each case; tls_host reaches only
    // csock_starttls, so the wrong name affects the handshake and not the connect.
    ASSERT_EQ(connector_start(env["DOVECOT"].c_str(), 110, Conversation::connected,
                              Conversation::failed, &talk),
              0);
    const int backstop = timeout_add(give_up, 15, &talk, 0);
    // A certificate problem does not end this loop, since the close that follows it is counted
    // below.
    for (int i = 0; i < 20 && talk.closes == 0 && !talk.gave_up && talk.problem < 100; ++i)
      csock_loop_run();
    timeout_del(backstop);
    EXPECT_FALSE(talk.gave_up);
    EXPECT_TRUE(listed(talk.caps_plain, "STLS"));
    EXPECT_EQ(talk.problem, c.problem);
    EXPECT_EQ(talk.closes, 1);
    if (c.problem == CSOCK_TLS_UP) {
      EXPECT_FALSE(talk.caps_tls.empty());
      EXPECT_FALSE(listed(talk.caps_tls, "STLS"));
      EXPECT_EQ(talk.step, 5);
    } else {
      // Stays empty because tls_done returns before it asks for the second list.
      EXPECT_TRUE(talk.caps_tls.empty());
    }
    csock_shutdown();
  }
  // An absolute zero, not a comparison with the start: blocks still held from earlier in the same
  // process would fail it too.
  EXPECT_EQ(slab_live_blocks(), 0u);
}

}  // namespace
