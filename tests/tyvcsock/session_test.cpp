// TLS sessions saved from one connection and offered to a later one, against
// loopback servers that resume them, refuse them or let them run out.
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <chrono>
#include <thread>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using Sessions = SockTest;
using Bytes = std::vector<unsigned char>;

// One connection: takes the greeting (TLS 1.3 tickets come before it), saves
// the session and closes.
struct Visit {
  Client client;
  Bytes saved;
  // Stays at -2 until the greeting arrives, so a test that expects 0 (nothing to save) cannot be
  // met by a callback that never ran.
  long save_result = -2;
  int resumed = -1;
  // When false, the greeting still records whether the session was resumed, but save_result
  // becomes 0 and saved stays empty.
  bool save = true;

  Visit() {
    // The callback captures this, so a Visit has to stay where it was built for as long as its
    // client can still receive lines.
    client.on_line = [this](Client &self, const Client::Line &) {
      resumed = csock_tls_resumed(self.conn);
      // Asked first with no buffer, to learn the length; the second call fills a buffer of exactly
      // that size and must report the same length again.
      save_result = save ? csock_tls_session_save(self.conn, nullptr, 0) : 0;
      if (save_result > 0) {
        saved.resize(static_cast<size_t>(save_result));
        EXPECT_EQ(csock_tls_session_save(self.conn, saved.data(), saved.size()), save_result);
      }
      // Comes last because the calls above still need self.conn. The close is also what lets greet
      // return on the server's side.
      csock_close(self.conn, 0);
    };
  }
  // True means that the connector started and the loop finished within its limit, not that a
  // connection came up: a refused certificate also gives true, so callers look at client.problem
  // or connects as well.
  bool run(const char *host, uint16_t port) {
    return client.start(true, host, port) == 0 && run_loop(10);
  }
};

void greet(Peer &p) {
  // After the greeting the server holds the connection open until the client closes it, so the
  // client has time to read its session inside the callback.
  p.send("+OK\r\n");
  p.read_until_closed();
}

// A server context for 127.0.0.1 and localhost, capped at one TLS version.
SSL_CTX *server(int version, long session_seconds = 0) {
  SSL_CTX *ctx = ca().server_ctx({"localhost"}, "127.0.0.1");
  // The same version as minimum and maximum leaves the handshake no other choice, so each case
  // tests the resumption mechanism of the version it names.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // With session_seconds at 0 the context keeps the library's own session lifetime.
  if (session_seconds > 0) SSL_CTX_set_timeout(ctx, session_seconds);
  return ctx;
}

TEST_F(Sessions, OfferedToTheSameHostAndPortOnlyAndResumedWhereTheServerAgrees) {
  // What differs at the second connection: the server's context (other_keys, other_name_cert), the
  // name the client asks for (other_host), or the client's trust store, set again after the offer
  // (ca_reloaded).
  enum class Second { same, other_keys, other_name_cert, other_host, ca_reloaded };
  struct Case {
    const char *name;
    int version;
    Second second;
    bool resumed;
    int problem;  // of the second connection, -1: connected
  } cases[] = {
      {"TLS 1.3, same server", TLS1_3_VERSION, Second::same, true, -1},
      {"TLS 1.2, same server", TLS1_2_VERSION, Second::same, true, -1},
      {"TLS 1.3, server cannot read the ticket", TLS1_3_VERSION, Second::other_keys, false, -1},
      {"TLS 1.2, server cannot read the ticket", TLS1_2_VERSION, Second::other_keys, false, -1},
      {"TLS 1.3, full handshake checks the certificate", TLS1_3_VERSION, Second::other_name_cert,
       false, CSOCK_PROBLEM_CERT},
      {"TLS 1.2, full handshake checks the certificate", TLS1_2_VERSION, Second::other_name_cert,
       false, CSOCK_PROBLEM_CERT},
      {"TLS 1.3, another host name for the same server", TLS1_3_VERSION, Second::other_host, false,
       -1},
      {"TLS 1.3, trust store set again", TLS1_3_VERSION, Second::ca_reloaded, false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    csock_tls_sessions_keep(1);
    SSL_CTX *first = server(c.version);
    SSL_CTX *second = first;
    // A second context has the same certificate names and version but ticket keys of its own. It
    // cannot read the first one's ticket, so the connection is still made, through a full
    // handshake.
    if (c.second == Second::other_keys) second = server(c.version);
    if (c.second == Second::other_name_cert) {
      second = ca().server_ctx({"other.example"}, "");
      SSL_CTX_set_max_proto_version(second, c.version);
    }
    Visit one;
    Visit two;
    {
      // The contexts are used in order, one for each connection: the first visit meets first, the
      // second meets second.
      TcpServer srv(greet, {first, second});
      ASSERT_TRUE(one.run("127.0.0.1", srv.port()));
      EXPECT_EQ(one.resumed, 0);
      ASSERT_GT(one.save_result, 0);
      ASSERT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), 0);
      // Setting the same file again after the offer drops the session already taken. The order
      // matters: an offer made after the store is set would be resumed.
      if (c.second == Second::ca_reloaded) {
        ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
      }
      // The certificate covers localhost too, so the other_host case connects without a problem;
      // just the name differs from the one the session was saved under, and that alone must
      // prevent resumption.
      ASSERT_TRUE(two.run(c.second == Second::other_host ? "localhost" : "127.0.0.1", srv.port()));
      EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
    }
    EXPECT_EQ(two.client.problem, c.problem);
    // A connection that failed never got its greeting, so two.resumed would still be -1; these
    // checks apply only where one is expected to come up. Verification must read as OK for resumed
    // sessions as well as for full handshakes.
    if (c.problem < 0) {
      EXPECT_EQ(two.client.connects, 1);
      EXPECT_EQ(two.resumed, c.resumed ? 1 : 0);
      EXPECT_EQ(two.client.attempt.verify, CSOCK_VERIFY_OK);
    }
    csock_shutdown();
  }
}

// A poller offers what it saved a poll ago, and offers it again when a poll
// failed before its handshake: the bytes stand for the session as saved,
// whatever became of the connections that used it since.
TEST_F(Sessions, TheSameSavedBytesResumeEachTimeTheyAreOffered) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    csock_tls_sessions_keep(1);
    SSL_CTX *ctx = server(version);
    Visit one;
    Visit visits[2];
    {
      // All three connections share one context and therefore its ticket keys; with separate
      // contexts the later visits could not resume.
      TcpServer srv(greet, {ctx, ctx, ctx});
      ASSERT_TRUE(one.run("127.0.0.1", srv.port()));
      ASSERT_GT(one.save_result, 0);
      for (Visit &v : visits) {
        // These visits save nothing, so both resumptions rest on the bytes of the first visit,
        // offered once before each.
        v.save = false;
        ASSERT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), 0);
        ASSERT_TRUE(v.run("127.0.0.1", srv.port()));
        EXPECT_EQ(v.resumed, 1);
      }
      EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
    }
    csock_shutdown();
  }
}

// A plain connection upgraded after "+OK begin"; over TLS the greeting
// "+OK secure" comes, behind the server's tickets.
struct Upgrade {
  Client client;
  Bytes saved;
  // Neither starting value is one the test expects, so an upgrade that stops halfway shows up as
  // -1 here or -2 in upgraded.
  int resumed = -1;
  int upgraded = -2;

  Upgrade() {
    // Each server line triggers the next step: "+OK ready" sends STLS, "+OK begin" starts the
    // handshake, and "+OK secure", which can only arrive over TLS, reads the session and closes.
    // Any other line is ignored.
    client.on_line = [this](Client &self, const Client::Line &l) {
      if (l.second == "+OK ready") csock_printf(self.conn, "STLS\r\n");
      // The handshake waits for "+OK begin" because the server reads STLS as plain text and
      // switches to TLS only after that reply. This object goes along as the context that done
      // gets back.
      if (l.second == "+OK begin") csock_starttls(self.conn, "127.0.0.1", done, this);
      if (l.second == "+OK secure") {
        resumed = csock_tls_resumed(self.conn);
        const long n = csock_tls_session_save(self.conn, nullptr, 0);
        if (n > 0) {
          saved.resize(static_cast<size_t>(n));
          csock_tls_session_save(self.conn, saved.data(), saved.size());
        }
        csock_close(self.conn, 0);
      }
    };
  }
  // A static function, as the callback is a plain function pointer; the context leads back to the
  // Upgrade that started the handshake.
  static void done(csock *, int problem, void *context) {
    static_cast<Upgrade *>(context)->upgraded = problem;
  }
};

TEST_F(Sessions, AnUpgradeResumesTheSessionOfAnEarlierUpgrade) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    csock_tls_sessions_keep(1);
    SSL_CTX *ctx = server(version);
    Upgrade one;
    Upgrade two;
    {
      TcpServer srv(
          [&](Peer &p) {
            p.send("+OK ready\r\n");
            // The line is compared with its line ending included. Returning early leaves the
            // client without "+OK secure", so saved stays empty and the test stops there.
            if (p.read_line() != "STLS\r\n") return;
            p.send("+OK begin\r\n");
            if (!p.start_tls(ctx)) return;
            p.send("+OK secure\r\n");
            p.read_until_closed();
          },
          std::vector<SSL_CTX *>{nullptr, nullptr});
      ASSERT_EQ(one.client.start(false, "127.0.0.1", srv.port()), 0);
      ASSERT_TRUE(run_loop(10));
      ASSERT_FALSE(one.saved.empty());
      ASSERT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), 0);
      ASSERT_EQ(two.client.start(false, "127.0.0.1", srv.port()), 0);
      ASSERT_TRUE(run_loop(10));
      EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
    }
    EXPECT_EQ(one.upgraded, CSOCK_TLS_UP);
    EXPECT_EQ(one.resumed, 0);
    EXPECT_EQ(two.upgraded, CSOCK_TLS_UP);
    EXPECT_EQ(two.resumed, 1);
    csock_shutdown();
  }
}

TEST_F(Sessions, NotKeptUnlessAskedAndNoneFromPlainConnections) {
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  Visit tls;
  Visit plain;
  {
    TcpServer srv(greet, {server(TLS1_3_VERSION), nullptr});
    // Sessions have not been asked for yet, so this TLS visit must find nothing to save.
    ASSERT_TRUE(tls.run("127.0.0.1", srv.port()));
    // Turned on before the plain connection, so that its 0 comes from the lack of TLS and not from
    // the setting.
    csock_tls_sessions_keep(1);
    ASSERT_EQ(plain.client.start(false, "127.0.0.1", srv.port()), 0);
    ASSERT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
  }
  EXPECT_EQ(tls.save_result, 0);
  EXPECT_EQ(plain.save_result, 0);
}

TEST_F(Sessions, NeverOfferedPastTheirLifetime) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    csock_tls_sessions_keep(1);
    // Sessions from this context last 2 seconds.
    SSL_CTX *ctx = server(version, 2);
    Visit one;
    Visit two;
    {
      TcpServer srv(greet, {ctx, ctx});
      ASSERT_TRUE(one.run("127.0.0.1", srv.port()));
      ASSERT_GT(one.save_result, 0);
      // Taken while still valid, then run out before the handshake.
      ASSERT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), 0);
      // 3.1 seconds is more than a second past the 2-second lifetime, which leaves room for times
      // counted in whole seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(3100));
      ASSERT_TRUE(two.run("127.0.0.1", srv.port()));
      EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
    }
    // An expired session costs only the resumption: the connection is still made, with a full
    // handshake. Offering the same bytes again is now refused outright.
    EXPECT_EQ(two.client.connects, 1);
    EXPECT_EQ(two.resumed, 0);
    EXPECT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), -1);
    csock_shutdown();
  }
}

TEST_F(Sessions, RefusedUnderOtherVerificationSettingsOrDamaged) {
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  csock_tls_sessions_keep(1);
  Visit one;
  {
    TcpServer srv(greet, server(TLS1_3_VERSION));
    ASSERT_TRUE(one.run("127.0.0.1", srv.port()));
    EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
  }
  ASSERT_GT(one.save_result, 0);
  const Bytes &s = one.saved;
  // Accepted once under unchanged settings, so the refusals that follow come from what is altered
  // after this point.
  ASSERT_EQ(csock_tls_session_offer(s.data(), s.size()), 0);

  // The bytes stay the same here; only the verification setting changes, and that is enough for a
  // refusal.
  csock_ssl_set_insecure(1);
  EXPECT_EQ(csock_tls_session_offer(s.data(), s.size()), -1);
  csock_ssl_set_insecure(0);
  ASSERT_EQ(csock_ssl_set_ca(nullptr, nullptr), 0);  // the system store
  EXPECT_EQ(csock_tls_session_offer(s.data(), s.size()), -1);
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);

  // Each entry is derived from the accepted bytes by one small change, apart from the empty one.
  // The extra zero byte shows that trailing data is refused too, not just missing data.
  struct Damage {
    const char *name;
    Bytes bytes;
  } damaged[] = {
      {"empty", {}},
      {"cut short", Bytes(s.begin(), s.end() - 1)},
      {"one byte more", [&] { Bytes b = s; b.push_back(0); return b; }()},
      {"other magic", [&] { Bytes b = s; b[0] ^= 1; return b; }()},
  };
  for (const Damage &d : damaged) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(csock_tls_session_offer(d.bytes.data(), d.bytes.size()), -1);
  }
  // The original bytes are accepted again once the settings are back, so neither the refusals nor
  // the damaged copies used the session up.
  EXPECT_EQ(csock_tls_session_offer(s.data(), s.size()), 0);
}

// A self-signed CA of its own, as PEM.
std::string other_ca_pem() {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509 *cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Valid from an hour ago to an hour ahead, so the present lies well inside the period.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  // This points into the certificate itself: the entry added below changes the subject in place,
  // and the name must not be freed separately.
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Other CA"), -1, -1,
                             0);
  // Using the subject as issuer makes the certificate self-signed. Signing has to come after every
  // field is set, since the signature covers them.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // Copied out because data points into the BIO's memory, which goes with BIO_free.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

std::string file_text(const std::string &path) {
  // A file that cannot be opened gives an empty string, which the caller checks for.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA file replaced under its name, or a CA folder whose files changed, is
// another trust store: a session saved under the old one is refused when a
// later process sets the same name, and the full handshake then checks the
// certificate against what the file holds now.
TEST_F(Sessions, RefusedWhenTheTrustStoresContentsChanged) {
  // An array rather than a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/tyvcsock-trust-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/myca.pem", folder = dir + "/cas";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string ours = file_text(ca().ca_file()), other = other_ca_pem();
  ASSERT_FALSE(ours.empty());
  for (bool in_folder : {false, true}) {
    SCOPED_TRACE(in_folder ? "CA folder" : "CA file");
    const std::string path = in_folder ? folder + "/ca.pem" : file;
    auto set_ca = [&] {
      return in_folder ? csock_ssl_set_ca(nullptr, folder.c_str()) : csock_ssl_set_ca(file.c_str(), nullptr);
    };
    // The temporary stream is closed at the end of this statement, so the contents are on file
    // before set_ca reads them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << ours;
    if (in_folder) {
      // A folder is looked up by subject hash: the CA's hash name links to it.
      X509 *x = nullptr;
      BIO *b = BIO_new_mem_buf(ours.data(), static_cast<int>(ours.size()));
      x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      ASSERT_NE(x, nullptr);
      char hashed[32];
      // The name is the hash as eight hex digits and ".0" for the first certificate with that
      // hash: 0x1a2b3c would give "/001a2b3c.0".
      std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(x));
      X509_free(x);
      std::remove((folder + hashed).c_str());
      // The target is relative to the folder holding the link, so the link follows ca.pem when its
      // contents are replaced later.
      ASSERT_EQ(symlink("ca.pem", (folder + hashed).c_str()), 0);
    }
    ASSERT_EQ(set_ca(), 0);
    csock_tls_sessions_keep(1);
    SSL_CTX *ctx = server(TLS1_3_VERSION);
    Visit one, two, three;
    {
      TcpServer srv(greet, {ctx, ctx, ctx});
      ASSERT_TRUE(one.run("127.0.0.1", srv.port()));
      ASSERT_GT(one.save_result, 0);
      // A later process with the same name and contents resumes.
      ASSERT_EQ(set_ca(), 0);
      ASSERT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), 0);
      ASSERT_TRUE(two.run("127.0.0.1", srv.port()));
      EXPECT_EQ(two.resumed, 1);
      // Another CA under the same name: refused, and the handshake fails.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << other;
      // In the folder case the link still carries the old CA's hash while the file behind it now
      // holds the other CA, so the server's issuer is not found there either.
      ASSERT_EQ(set_ca(), 0);
      EXPECT_EQ(csock_tls_session_offer(one.saved.data(), one.saved.size()), -1);
      // With the offer refused this is a full handshake. The run still returns true, because the
      // failure is reported and ends the loop; the certificate problem is checked below.
      ASSERT_TRUE(three.run("127.0.0.1", srv.port()));
      EXPECT_TRUE(run_until([&] { return srv.finished(); }, 10));
    }
    EXPECT_EQ(three.client.problem, CSOCK_PROBLEM_CERT);
    csock_shutdown();
  }
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace socktest
