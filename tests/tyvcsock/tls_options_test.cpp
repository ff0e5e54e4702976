// TLS settings of one connection (sslconnector_start_with,
// csock_starttls_with) against loopback servers: the lowest version, a
// pinned fingerprint, a client certificate, a trust store of its own, and
// saved sessions that only go to a handshake under the same settings.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using TlsOptions = SockTest;

// Colons go in front of each byte after the first, so the bytes 0a 1b 2c with colons and upper
// case give "0A:1B:2C", with none at either end. No bytes give an empty string.
std::string hex(const unsigned char *p, size_t n, bool colons, bool upper) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", p[i]);
    if (colons && i > 0) out += ':';
    out += b;
  }
  return out;
}

// SHA-256 of the server context's certificate in the form asked for.
std::string fingerprint(SSL_CTX *ctx, bool colons = false, bool upper = false) {
  // X509_digest sets n to the digest's real length, 32 bytes for SHA-256, so the result has 64
  // digits, or 95 characters with colons. The certificate is only borrowed from ctx and must not
  // be freed here.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(SSL_CTX_get0_certificate(ctx), EVP_sha256(), md, &n);
  return hex(md, n, colons, upper);
}

// The value is parsed by OpenSSL's config syntax, with issuer and cert as context for extensions
// that depend on them. There is no config database, so a value cannot refer to other sections.
// X509_add_ext puts in a copy, which is why ext is freed here; -1 appends it.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate, and issuer_key must then be the same key as key.
// The caller owns the result and keeps its own references to both keys. A null san leaves out the
// alternative names.
X509 *make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca,
                const char *san) {
  X509 *cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  // All certificates made here share this serial number; their fingerprints still differ because
  // each is made with a fresh key.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Starting an hour back keeps the certificate valid even if clocks differ a little. The end is a
  // day from now, so the whole span is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  // The subject must be filled in before this: for a self-signed certificate it is copied from
  // cert itself, and an earlier call would copy an empty name.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
  if (ca) add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  if (san != nullptr) add_ext(cert, issuer != nullptr ? issuer : cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the certificate invalid.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// Each call generates a new P-256 key, which the caller must free.
EVP_PKEY *new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// Key files, self-signed servers and a client CA, removed at the end.
class Files {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable array and not a literal. The pointer
  // it returns is into that array, and dir_ copies the text before the array goes away.
  Files() {
    char tmpl[] = "/tmp/tyvcsock-opts-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Contexts handed out by self_signed end here, so the Files object must outlive each server that
  // uses one. The tests declare it first, which makes it the last to be destroyed.
  ~Files() {
    for (SSL_CTX *c : ctxs_) SSL_CTX_free(c);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  // A server for 127.0.0.1 whose certificate signs itself.
  SSL_CTX *self_signed() {
    // A new key and certificate on each call: two calls give two servers with the same name but
    // different fingerprints. Tests use this to get a pin that matches no served certificate.
    EVP_PKEY *key = new_key();
    X509 *cert = make_cert(key, "self", nullptr, key, false, "IP:127.0.0.1");
    return keep(cert, key);
  }

  // A client CA (client-ca.pem) and a certificate it signed for "pop3
  // client": client.pem and client.key apart, both.pem with both, and
  // stranger.key, a key of no certificate here.
  void make_client() {
    // The client certificate carries the CA's name as issuer and is signed with ca_key, while the
    // CA signs itself. Everything is written to disk before the objects are freed, since the tests
    // only need the paths.
    EVP_PKEY *ca_key = new_key();
    X509 *ca = make_cert(ca_key, "client CA", nullptr, ca_key, true, nullptr);
    EVP_PKEY *key = new_key();
    X509 *cert = make_cert(key, "pop3 client", ca, ca_key, false, nullptr);
    EVP_PKEY *stranger = new_key();
    write("client-ca.pem", [&](FILE *f) { PEM_write_X509(f, ca); });
    write("client.pem", [&](FILE *f) { PEM_write_X509(f, cert); });
    write("client.key", [&](FILE *f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    write("both.pem", [&](FILE *f) {
      PEM_write_X509(f, cert);
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    write("stranger.key",
          [&](FILE *f) { PEM_write_PrivateKey(f, stranger, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    EVP_PKEY_free(stranger);
  }

  // A hashed folder holding the CA certificate of ca_file.
  std::string hashed_dir(const std::string &ca_file) {
    // OpenSSL finds a CA in a folder by file name, not by reading all files, so the copy must be
    // named after the hash of its subject. copy_file refuses to overwrite, so call this once per
    // CA for a given Files object.
    const std::string dir = path("hashed");
    std::filesystem::create_directory(dir);
    FILE *f = std::fopen(ca_file.c_str(), "r");
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    char name[32];
    // Eight hex digits with leading zeros, then ".0" for the first certificate with that hash: a
    // hash of 0x1a2b3c gives "/001a2b3c.0".
    std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(ca_file, dir + name);
    return dir;
  }

 private:
  // Opens the file in the folder, lets fn fill it and closes it again. The close flushes the data,
  // so OpenSSL can read the complete file once this returns.
  template <typename Fn>
  void write(const char *name, Fn fn) {
    FILE *f = std::fopen(path(name).c_str(), "w");
    fn(f);
    std::fclose(f);
  }
  // Takes over the caller's references to cert and key. The context holds references of its own
  // once they are set, so both can be freed here. The returned context still belongs to this
  // object and must not be freed by the test.
  SSL_CTX *keep(X509 *cert, EVP_PKEY *key) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ctxs_.push_back(ctx);
    return ctx;
  }
  std::string dir_;
  std::vector<SSL_CTX *> ctxs_;
};

void greet(Peer &p) { p.send("+OK\r\n"); }

// run_until, carried on past the loop breaks of the clients' callbacks.
bool wait_for(const std::function<bool()> &done, int seconds) {
  // A callback that breaks the loop makes run_until return early, so it is entered again in slices
  // of one until done() holds or the deadline passes. The final done() also counts a condition met
  // during the last slice.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) run_until(done, 1);
  return done();
}

// One TLS connection to a server with ctx under options: the client's
// record of it.
Client connect_once(SSL_CTX *ctx, const csock_tls_options *options, const char *host = "127.0.0.1") {
  // The client keeps the options pointer, not a copy, so the settings and the strings they point
  // to must live until this returns. The inner block ends the server before the record is handed
  // back.
  Client client;
  client.options = options;
  client.stop_on_connect = true;
  {
    TcpServer server(greet, ctx);
    EXPECT_EQ(client.start(true, host, server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  return client;
}

TEST_F(TlsOptions, LowestVersionRefusesAnOlderServer) {
  struct Case {
    const char *name;
    int server_max;
    int min_version;
    bool connects;
  } cases[] = {
      {"1.2 server, no lowest version", TLS1_2_VERSION, 0, true},
      {"1.2 server, at least 1.2", TLS1_2_VERSION, CSOCK_TLS_1_2, true},
      {"1.2 server, at least 1.3", TLS1_2_VERSION, CSOCK_TLS_1_3, false},
      {"1.3 server, at least 1.3", TLS1_3_VERSION, CSOCK_TLS_1_3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set inside the loop because each round ends with csock_shutdown. With the CA trusted and the
    // name right, only the version can decide the outcome.
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    SSL_CTX *ctx = ca().server_ctx({"localhost"}, "127.0.0.1");
    SSL_CTX_set_max_proto_version(ctx, c.server_max);
    csock_tls_options o{};
    o.min_version = c.min_version;
    Client client = connect_once(ctx, &o);
    EXPECT_EQ(client.connects, c.connects ? 1 : 0);
    if (c.connects) {
      // Both sides settle on the highest version they share, which in the connecting cases is the
      // server's cap.
      EXPECT_STREQ(client.attempt.tls_version, c.server_max == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    } else {
      // No version in common is no TLS here, not a certificate failure.
      EXPECT_EQ(client.problem, CSOCK_PROBLEM_NOCONN);
    }
    csock_shutdown();
  }
}

// The pin replaces the usual check in both directions: a match accepts a self-signed certificate
// or one for another name, and a mismatch refuses a certificate the CA vouches for, even with the
// insecure switch on.
TEST_F(TlsOptions, PinnedFingerprintDecidesAloneWhateverTheCaSays) {
  Files files;
  enum class Server { trusted, wrong_name, self_signed };
  enum class Pin { same_lower, same_upper_colons, other };
  struct Case {
    const char *name;
    Server server;
    bool trust_test_ca;
    bool insecure;
    Pin pin;
    bool connects;
  } cases[] = {
      {"trusted certificate, its pin", Server::trusted, true, false, Pin::same_lower, true},
      {"trusted certificate, another pin", Server::trusted, true, false, Pin::other, false},
      {"self-signed, its pin, no CA", Server::self_signed, false, false, Pin::same_upper_colons, true},
      {"self-signed, another pin", Server::self_signed, false, false, Pin::other, false},
      {"certificate for another name, its pin", Server::wrong_name, true, false, Pin::same_lower, true},
      {"insecure switch on, another pin", Server::self_signed, false, true, Pin::other, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust_test_ca) {
      ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    }
    // Written in each round, also with 0, so the switch never carries over from one case to the
    // next.
    csock_ssl_set_insecure(c.insecure ? 1 : 0);
    // The wrong_name certificate is signed by the test CA but names other.example and no address,
    // while the client connects to 127.0.0.1. Without a pin it would fail on the name.
    SSL_CTX *ctx = c.server == Server::self_signed ? files.self_signed()
                   : c.server == Server::wrong_name ? ca().server_ctx({"other.example"}, "")
                                                    : ca().server_ctx({"localhost"}, "127.0.0.1");
    // For Pin::other a fresh self-signed certificate is made just for its fingerprint; no server
    // here shows it. The text is kept in a named string because the options store only a pointer
    // to it.
    const std::string pin = c.pin == Pin::same_lower          ? fingerprint(ctx)
                            : c.pin == Pin::same_upper_colons ? fingerprint(ctx, true, true)
                                                              : fingerprint(files.self_signed());
    csock_tls_options o{};
    o.fingerprint = pin.c_str();
    Client client = connect_once(ctx, &o);
    EXPECT_EQ(client.connects, c.connects ? 1 : 0);
    if (c.connects) {
      EXPECT_EQ(client.attempt.verify, CSOCK_VERIFY_OK);
    } else {
      EXPECT_EQ(client.problem, CSOCK_PROBLEM_CERT);
      // The verdict names the pin as the cause, also where the same certificate would have failed
      // for its issuer.
      EXPECT_EQ(client.attempt.verify, CSOCK_VERIFY_PIN);
      // the fingerprint the server showed, to compare with the server's own
      EXPECT_NE(std::string(client.attempt.detail).find(fingerprint(ctx, true, true)), std::string::npos)
          << client.attempt.detail;
    }
    csock_shutdown();
  }
}

TEST_F(TlsOptions, ThePinAlsoGuardsTheUpgradeOfAPlainConnection) {
  Files files;
  SSL_CTX *ctx = files.self_signed();
  // Both rounds serve the same certificate, so the pin alone makes the difference. No CA is set
  // here, so the right pin has to be enough for the upgrade to succeed.
  for (bool right_pin : {true, false}) {
    SCOPED_TRACE(right_pin ? "its pin" : "another pin");
    const std::string pin = right_pin ? fingerprint(ctx) : fingerprint(files.self_signed());
    csock_tls_options o{};
    o.fingerprint = pin.c_str();
    // Stays at -2 until the callback writes the outcome through its context pointer, so an upgrade
    // that never reports is noticed below. It is declared outside the server's block to outlive
    // the loop.
    int problem = -2;
    std::string heard;
    Client client;
    client.on_line = [&](Client &self, const Client::Line &l) {
      // Only the plain greeting starts the upgrade; "+OK secure" comes through this same callback
      // and must not start a second one.
      if (l.second == "+OK begin") {
        // A return of 0 only says that the upgrade has begun. Its result comes later through the
        // callback, whose own ctx parameter hides the server context of the same name.
        EXPECT_EQ(csock_starttls_with(
                      self.conn, "127.0.0.1",
                      [](csock *, int p, void *ctx) { *static_cast<int *>(ctx) = p; }, &problem, &o),
                  0);
      }
    };
    {
      TcpServer server([&](Peer &p) {
        p.send("+OK begin\r\n");
        if (!p.start_tls(ctx)) return;
        p.send("+OK secure\r\n");
        heard = "handshake";
      });
      ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
      // Waits for the close, which is expected with either pin, instead of for the upgrade's
      // result.
      EXPECT_TRUE(wait_for([&] { return client.closes > 0; }, 10));
    }
    EXPECT_EQ(problem, right_pin ? CSOCK_TLS_UP : CSOCK_PROBLEM_CERT);
    if (right_pin) {
      // One line from before the upgrade and one from after it: the connection goes on delivering
      // lines to the same client.
      ASSERT_EQ(client.lines.size(), 2u);
      EXPECT_EQ(client.lines[1].second, "+OK secure");
    }
    csock_shutdown();
  }
}

TEST_F(TlsOptions, FingerprintsAndFilesAreCheckedBeforeAnyConnection) {
  Files files;
  files.make_client();
  // A SHA-256 value is 32 bytes, hence 64 hex digits.
  const std::string good(64, 'a');
  std::string colons;
  // Builds 32 pairs joined by 31 colons, "Ab:Ab:...", 95 characters in all, to cover mixed case
  // and separators together.
  for (int i = 0; i < 32; ++i) colons += (i > 0 ? ":" : "") + std::string("Ab");
  // These strings need names because the cases below hold raw pointers into them.
  const std::string both = files.path("both.pem"), cert = files.path("client.pem"),
                    key = files.path("client.key"), stranger = files.path("stranger.key");
  // Each variant breaks one rule. split_pair has the right 64 digits, but its colon follows the
  // first digit instead of the second, so counting digits alone would not catch it.
  const std::string short_pin = good.substr(1), long_pin = good + "a", not_hex = good.substr(1) + "g",
                    colon_first = ":" + good, colon_last = good + ":", split_pair = "a:" + good.substr(1);
  struct Case {
    const char *name;
    const char *fingerprint;
    int min_version;
    const char *ca_file;
    const char *client_cert;
    const char *client_key;
    int result;
  } cases[] = {
      {"64 digits", good.c_str(), 0, nullptr, nullptr, nullptr, 0},
      {"pairs with colons, mixed case", colons.c_str(), 0, nullptr, nullptr, nullptr, 0},
      {"63 digits", short_pin.c_str(), 0, nullptr, nullptr, nullptr, -1},
      {"65 digits", long_pin.c_str(), 0, nullptr, nullptr, nullptr, -1},
      {"not hex", not_hex.c_str(), 0, nullptr, nullptr, nullptr, -1},
      {"colon first", colon_first.c_str(), 0, nullptr, nullptr, nullptr, -1},
      {"colon last", colon_last.c_str(), 0, nullptr, nullptr, nullptr, -1},
      {"colon inside a pair", split_pair.c_str(), 0, nullptr, nullptr, nullptr, -1},
      {"TLS 1.1 as lowest", nullptr, 0x0302, nullptr, nullptr, nullptr, -1},
      {"no such CA file", nullptr, 0, "/nonexistent/ca.pem", nullptr, nullptr, -1},
      {"certificate and key in one file", nullptr, 0, nullptr, both.c_str(), nullptr, 0},
      {"certificate and key apart", nullptr, 0, nullptr, cert.c_str(), key.c_str(), 0},
      {"certificate without its key", nullptr, 0, nullptr, cert.c_str(), nullptr, -1},
      {"key of another certificate", nullptr, 0, nullptr, cert.c_str(), stranger.c_str(), -1},
      {"key without certificate", nullptr, 0, nullptr, nullptr, key.c_str(), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    csock_tls_options o{};
    o.fingerprint = c.fingerprint;
    o.min_version = c.min_version;
    o.ca_file = c.ca_file;
    o.client_cert = c.client_cert;
    o.client_key = c.client_key;
    char why[256] = "";
    EXPECT_EQ(csock_tls_options_check(&o, why, sizeof why), c.result);
    // The explanation has to be there exactly when the settings are refused, and the buffer must
    // stay empty when they are accepted.
    EXPECT_EQ(why[0] != '\0', c.result != 0) << why;
    Client client;
    client.options = &o;
    // Refused settings must make the start itself fail, not a later callback; the loop is never
    // run in this test. For accepted settings the result is left open, as it says nothing about
    // the check.
    const int started = client.start(true, "127.0.0.1", 995);
    if (c.result != 0) {
      EXPECT_LT(started, 0);
    }
    // Runs while client and o are still in scope, since a start with accepted settings may have
    // left an attempt under way that refers to them.
    csock_shutdown();
  }
  // No settings at all are valid, and the text buffer may be left out as well.
  EXPECT_EQ(csock_tls_options_check(nullptr, nullptr, 0), 0);
}

TEST_F(TlsOptions, ClientCertificateShownWhenTheServerAsksForOne) {
  Files files;
  files.make_client();
  const std::string both = files.path("both.pem"), cert = files.path("client.pem"),
                    key = files.path("client.key");
  struct Case {
    const char *name;
    const char *client_cert;
    const char *client_key;
  } cases[] = {
      {"none", nullptr, nullptr},
      {"in one file", both.c_str(), nullptr},
      {"key apart", cert.c_str(), key.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    SSL_CTX *ctx = ca().server_ctx({"localhost"}, "127.0.0.1");
    // The second flag is what makes the certificate mandatory. With SSL_VERIFY_PEER alone the
    // server would ask but accept a client that sends none.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The server checks clients against the client CA, which is separate from the test CA that
    // signed the server's own certificate.
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, files.path("client-ca.pem").c_str(), nullptr), 1);
    csock_tls_options o{};
    o.client_cert = c.client_cert;
    o.client_key = c.client_key;
    // Overwritten only when the server's handler runs. A handler that found no certificate would
    // leave an empty string instead, so the two outcomes can be told apart.
    std::string seen = "no handshake";
    Client client;
    client.options = &o;
    {
      TcpServer server(
          [&](Peer &p) {
            // A borrowed pointer, valid as long as the connection and not to be freed. The name is
            // copied into seen for the checks after the server is gone.
            X509 *peer = SSL_get0_peer_certificate(p.ssl);
            char cn[64] = "";
            if (peer != nullptr)
              X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
            seen = cn;
            p.send("+OK\r\n");
          },
          ctx);
      ASSERT_EQ(client.start(true, "127.0.0.1", server.port()), 0);
      // Waits for both sides, since seen is set on the server's. In TLS 1.3 a client can finish
      // its handshake before the server rejects the missing certificate, so a refusal may reach it
      // as a failure or as a close; either ends the wait.
      EXPECT_TRUE(wait_for([&] { return server.finished() && (client.closes > 0 || client.problem >= 0); }, 10));
    }
    EXPECT_EQ(seen, c.client_cert != nullptr ? "pop3 client" : "no handshake");
    if (c.client_cert != nullptr) {
      ASSERT_EQ(client.lines.size(), 1u);
      EXPECT_EQ(client.lines[0].second, "+OK");
    } else {
      EXPECT_TRUE(client.lines.empty());
    }
    csock_shutdown();
  }
}

// Each connection checks against its own trust store, side by side in one
// loop; connections without settings keep the process-wide one.
TEST_F(TlsOptions, TrustStoreOfItsOwnPerConnection) {
  Files files;
  TestCa other;
  // The other CA is given once as a hashed folder and once, process-wide, as a file, so both ways
  // of naming a store are covered.
  const std::string other_dir = files.hashed_dir(other.ca_file());
  // The two servers have the same names and differ only in the CA that signed them, so a refusal
  // can only come from the trust store.
  SSL_CTX *by_test_ca = ca().server_ctx({"localhost"}, "127.0.0.1");
  SSL_CTX *by_other_ca = other.server_ctx({"localhost"}, "127.0.0.1");
  ASSERT_EQ(csock_ssl_set_ca(other.ca_file().c_str(), nullptr), 0);  // process-wide: the other CA
  csock_tls_options test_ca{};
  test_ca.ca_file = ca().ca_file().c_str();
  csock_tls_options other_by_dir{};
  other_by_dir.ca_dir = other_dir.c_str();
  struct Case {
    const char *name;
    SSL_CTX *server;
    const csock_tls_options *options;
    bool connects;
  } cases[] = {
      {"own CA file, server of that CA", by_test_ca, &test_ca, true},
      {"own CA file, server of another CA", by_other_ca, &test_ca, false},
      {"own CA folder, server of that CA", by_other_ca, &other_by_dir, true},
      {"own CA folder, server of another CA", by_test_ca, &other_by_dir, false},
      {"process-wide CA, server of that CA", by_other_ca, nullptr, true},
      {"process-wide CA, server of another CA", by_test_ca, nullptr, false},
  };
  // Sized up front and never grown, so the clients keep their addresses while their connections
  // run.
  std::vector<Client> clients(std::size(cases));
  std::vector<std::unique_ptr<TcpServer>> servers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    servers.push_back(std::make_unique<TcpServer>(greet, cases[i].server));
    clients[i].options = cases[i].options;
    // All six connections are started before the loop runs, so a store that leaked from one to
    // another would show up as a wrong result.
    ASSERT_EQ(clients[i].start(true, "127.0.0.1", servers[i]->port()), 0);
  }
  EXPECT_TRUE(wait_for(
      [&] {
        // A client is finished once it has closed or recorded a problem; a negative problem means
        // none so far.
        for (const Client &c : clients)
          if (c.closes == 0 && c.problem < 0) return false;
        return true;
      },
      10));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i].connects, cases[i].connects ? 1 : 0);
    EXPECT_EQ(clients[i].problem, cases[i].connects ? -1 : CSOCK_PROBLEM_CERT);
  }
  servers.clear();
}

// A saved session stands in for a full handshake only under the settings
// it was made with: a pin, another trust store or lowest version drop it.
TEST_F(TlsOptions, SavedSessionsOnlyResumeUnderTheSameSettings) {
  Files files;
  SSL_CTX *ctx = ca().server_ctx({"localhost"}, "127.0.0.1");
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // The same fingerprint in two spellings. The second case expects a session to resume across
  // them, so settings must be compared by the pin's value and not by its text.
  const std::string pin = fingerprint(ctx, true, true);
  const std::string pin_lower = fingerprint(ctx);
  csock_tls_options own_ca{};
  own_ca.ca_file = ca().ca_file().c_str();
  csock_tls_options pinned{};
  pinned.fingerprint = pin.c_str();
  csock_tls_options pinned_lower{};
  pinned_lower.fingerprint = pin_lower.c_str();
  // Differs from own_ca only in the lowest version. The server offers 1.3 in either case, so a
  // dropped session is due to the changed setting and not to another negotiated version.
  csock_tls_options own_ca_13{};
  own_ca_13.ca_file = ca().ca_file().c_str();
  own_ca_13.min_version = CSOCK_TLS_1_3;
  struct Case {
    const char *name;
    const csock_tls_options *first;
    const csock_tls_options *second;
    bool resumed;
  } cases[] = {
      {"own CA both times", &own_ca, &own_ca, true},
      {"pin both times, written apart", &pinned, &pinned_lower, true},
      {"process-wide, then own CA", nullptr, &own_ca, false},
      {"own CA, then process-wide", &own_ca, nullptr, false},
      {"own CA, then a pin", &own_ca, &pinned, false},
      {"own CA, then also a lowest version", &own_ca, &own_ca_13, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This is the same CA file that own_ca names. The mixed cases would therefore trust the same
    // certificate, and still must not share a session.
    ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
    csock_tls_sessions_keep(1);
    std::vector<unsigned char> saved;
    // Each visit overwrites this, so the check at the end sees the second connection's answer.
    int resumed = -1;
    const auto visit = [&](const csock_tls_options *options, bool save) {
      Client client;
      client.options = options;
      // save by value: the callback runs after visit has returned.
      client.on_line = [&, save](Client &self, const Client::Line &) {
        // Reading this on the first line and not on connect matters for TLS 1.3, where the server
        // sends session tickets after the handshake. The callback uses self, because the client it
        // was set on is local to visit.
        resumed = csock_tls_resumed(self.conn);
        // A call without a buffer asks for the size; the one below fills a buffer of that size.
        // With save off, or with nothing to save, saved is left as it is.
        const long n = save ? csock_tls_session_save(self.conn, nullptr, 0) : 0;
        if (n > 0) {
          saved.resize(static_cast<size_t>(n));
          csock_tls_session_save(self.conn, saved.data(), saved.size());
        }
        csock_close(self.conn, 0);
      };
      return client;
    };
    {
      // The context is listed twice, once for each of the two connections made in this block.
      TcpServer server(
          [](Peer &p) {
            p.send("+OK\r\n");
            // Holds the server's end open until the client closes, so the session is saved on a
            // live connection.
            p.read_until_closed();
          },
          {ctx, ctx});
      Client one = visit(c.first, true);
      ASSERT_EQ(one.start(true, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
      ASSERT_FALSE(saved.empty());
      // The offer is accepted even when the next connection uses other settings; whether the
      // session fits is decided when that connection is made.
      ASSERT_EQ(csock_tls_session_offer(saved.data(), saved.size()), 0);
      Client two = visit(c.second, false);
      ASSERT_EQ(two.start(true, "127.0.0.1", server.port()), 0);
      EXPECT_TRUE(run_loop(10));
      // A dropped session must not cost the connection: it falls back to a full handshake and
      // still succeeds.
      EXPECT_EQ(two.connects, 1);
      EXPECT_TRUE(run_until([&] { return server.finished(); }, 10));
    }
    EXPECT_EQ(resumed, c.resumed ? 1 : 0);
    csock_shutdown();
  }
}

// CSOCK_TLS_REPORT_ONLY: the handshake goes through whatever the
// certificate, on implicit TLS and after an upgrade alike, and the peer's
// facts tell the verdict the usual check would have reached, and why.
TEST_F(TlsOptions, ReportOnlyHandshakeTellsTheCertificateAndItsVerdict) {
  Files files;
  SSL_CTX *self = files.self_signed();
  // Never served; it only supplies a valid fingerprint that does not match.
  SSL_CTX *other_self = files.self_signed();
  SSL_CTX *trusted = ca().server_ctx({"localhost"}, "127.0.0.1");
  SSL_CTX *wrong_name = ca().server_ctx({"other.example"}, "");
  const std::string self_pin = fingerprint(self), other_pin = fingerprint(other_self);
  struct Case {
    const char *name;
    SSL_CTX *server;
    bool trust_test_ca;
    const std::string *pin;
    int verify;
    long code;
    const char *reason;  // the start of csock_tls_info's reason
  } cases[] = {
      {"trusted", trusted, true, nullptr, CSOCK_VERIFY_OK, X509_V_OK, ""},
      {"for another name", wrong_name, true, nullptr, CSOCK_VERIFY_NAME, X509_V_ERR_IP_ADDRESS_MISMATCH,
       "certificate is for other.example, not 127.0.0.1"},
      {"self-signed", self, false, nullptr, CSOCK_VERIFY_ISSUER, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "issuer not trusted: CN=self"},
      {"self-signed, its pin", self, false, &self_pin, CSOCK_VERIFY_OK, X509_V_OK, ""},
      {"self-signed, another pin", self, false, &other_pin, CSOCK_VERIFY_PIN, X509_V_ERR_CERT_REJECTED,
       "certificate fingerprint "},
  };
  for (const Case &c : cases) {
    for (bool upgrade : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (upgrade ? ", after the upgrade" : ", implicit TLS"));
      if (c.trust_test_ca) {
        ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
      }
      // Session keeping is switched on so that the size of 0 expected below comes from the
      // report-only flag and not from keeping being off.
      csock_tls_sessions_keep(1);
      csock_tls_options o{};
      o.fingerprint = c.pin != nullptr ? c.pin->c_str() : nullptr;
      int upgraded = -2;
      csock_tls_info info{};
      int info_result = -2;
      long kept = -2;
      Client client;
      client.on_line = [&](Client &self_client, const Client::Line &l) {
        if (l.second == "+OK begin") {
          // Before the upgrade there is no TLS peer to describe, so the call must fail.
          EXPECT_EQ(csock_tls_peer_info(self_client.conn, &info), -1);  // plain so far
          EXPECT_EQ(csock_starttls_flags(
                        self_client.conn, "127.0.0.1",
                        [](csock *, int p, void *ctx) { *static_cast<int *>(ctx) = p; }, &upgraded, &o,
                        CSOCK_TLS_REPORT_ONLY),
                    0);
        } else if (l.second == "+OK secure") {
          info_result = csock_tls_peer_info(self_client.conn, &info);
          kept = csock_tls_session_save(self_client.conn, nullptr, 0);
          csock_close(self_client.conn, 0);
        }
      };
      {
        // For an upgrade the server is given no context and starts in plain text, switching inside
        // the handler. For implicit TLS the context goes to the server itself, and the handler
        // starts after the handshake.
        TcpServer server([&](Peer &p) {
          if (upgrade) {
            p.send("+OK begin\r\n");
            if (!p.start_tls(c.server)) return;
          }
          p.send("+OK secure\r\n");
        }, upgrade ? nullptr : c.server);
        // The implicit case calls the library directly to pass the flag, with the client as
        // context for its two callbacks.
        const int started = upgrade ? client.start(false, "127.0.0.1", server.port())
                                    : sslconnector_start_flags("127.0.0.1", server.port(), Client::connected,
                                                               Client::failed, &client, &o, CSOCK_TLS_REPORT_ONLY);
        ASSERT_EQ(started, 0);
        EXPECT_TRUE(wait_for([&] { return client.closes > 0 || client.problem >= 0; }, 10));
      }
      // No failure is recorded in any case, also where the verdict below is a refusal: with this
      // flag, acting on the verdict is up to the caller.
      EXPECT_EQ(client.problem, -1) << client.attempt.detail;
      if (upgrade) {
        EXPECT_EQ(upgraded, CSOCK_TLS_UP);
      }
      ASSERT_EQ(info_result, 0);
      EXPECT_EQ(info.verify, c.verify);
      EXPECT_EQ(info.verify_code, c.code);
      EXPECT_STREQ(info.verify_text, c.code == X509_V_OK ? "" : X509_verify_cert_error_string(c.code));
      // rfind from position 0 tests for a prefix. An empty expected reason would match any text,
      // so the next check also demands that the reason is empty exactly when the verdict is OK.
      EXPECT_EQ(std::string(info.reason).rfind(c.reason, 0), 0u) << info.reason;
      EXPECT_EQ(info.reason[0] == '\0', c.verify == CSOCK_VERIFY_OK) << info.reason;
      EXPECT_EQ(info.has_certificate, 1);
      // The fingerprint is reported in upper case with colons, whatever spelling the pin had.
      EXPECT_EQ(info.sha256, fingerprint(c.server, true, true));
      if (c.verify == CSOCK_VERIFY_PIN) {
        EXPECT_NE(std::string(info.reason).find(info.sha256), std::string::npos) << info.reason;
      }
      EXPECT_EQ(std::string(info.version).rfind("TLSv1.", 0), 0u) << info.version;
      EXPECT_NE(info.cipher[0], '\0');
      const std::string subject = info.subject, issuer = info.issuer;
      EXPECT_EQ(subject, c.server == trusted ? "CN=localhost" : c.server == wrong_name ? "CN=other.example" : "CN=self");
      EXPECT_EQ(issuer.empty(), false);
      // made an hour ago, valid for a day (Files and TestCa alike)
      EXPECT_EQ(std::strlen(info.not_before), 20u) << info.not_before;
      EXPECT_EQ(std::strlen(info.not_after), 20u) << info.not_after;
      // Comparing the two dates as text gives the right order only if they have equal length and
      // put the larger units first.
      EXPECT_LT(std::string(info.not_before), std::string(info.not_after));
      EXPECT_EQ(kept, 0) << "no session kept from a connection whose certificate may be refused";
      csock_shutdown();
    }
  }
}

// Without the flag nothing changes: the refused certificate ends the
// connection; an unknown flag starts nothing.
TEST_F(TlsOptions, WithoutReportOnlyARefusedCertificateStillEndsTheHandshake) {
  SSL_CTX *wrong_name = ca().server_ctx({"other.example"}, "");
  ASSERT_EQ(csock_ssl_set_ca(ca().ca_file().c_str(), nullptr), 0);
  Client client;
  {
    TcpServer server(greet, wrong_name);
    // Flags of 0 and no settings ask for the usual check. The CA is trusted, so the name is what
    // fails: the certificate is for other.example and the client connects to 127.0.0.1.
    ASSERT_EQ(sslconnector_start_flags("127.0.0.1", server.port(), Client::connected, Client::failed, &client,
                                       nullptr, 0),
              0);
    EXPECT_TRUE(run_loop(10));
  }
  EXPECT_EQ(client.problem, CSOCK_PROBLEM_CERT);
  // The value 2 is not an accepted flag, and the call must say so at once with -1 instead of
  // starting a connection and reporting through the callbacks.
  EXPECT_EQ(sslconnector_start_flags("127.0.0.1", 995, Client::connected, Client::failed, &client, nullptr, 2), -1);
  csock_shutdown();
}

}  // namespace
}  // namespace socktest
