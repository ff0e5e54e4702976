// The SASL module on its own: which mechanism a login takes, and each
// mechanism's exchange against fixed vectors, one server line at a time.
#include <gsasl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "armed_entropy.h"
#include "core_fixture.h"
#include "pop3lib_sasl.h"

namespace {

using M = pop3lib_sasl_mech;
using R = pop3lib_sasl_refusal;
using S = pop3lib_sasl_result;

// The client nonce as it stands in the SCRAM messages, in base64. start() feeds its decoded bytes
// to the entropy source, which makes the exchange repeatable and lets fixed proofs be compared.
const std::string &kNonce = kScramNonce;

class Sasl : public LibraryTest {
 protected:
  // The session goes first, because the base class's teardown expects the test's blocks to be
  // released by then.
  void TearDown() override {
    pop3lib_sasl_free(sasl_);
    sasl_ = nullptr;
    LibraryTest::TearDown();
  }
  pop3lib_sasl *start(M mech, const char *user, const char *secret) {
    // Value initialization leaves the host, the port and the channel binding unset; a test that
    // needs one of them fills in the parameters itself and uses the other overload.
    pop3lib_sasl_params p{};
    p.mech = mech;
    p.user = user;
    p.secret = secret;
    return start(p);
  }
  pop3lib_sasl *start(const pop3lib_sasl_params &p) {
    // Frees the session of the previous call, so a loop can start one per row. A pointer from an
    // earlier start() is dead after this.
    pop3lib_sasl_free(sasl_);
    // Armed just around the start: the client nonce has to be drawn in there to be the fixed one.
    // Disarming follows even when no session comes back.
    arm_entropy(unb64(kNonce));
    sasl_ = pop3lib_sasl_start(p);
    disarm_entropy();
    return sasl_;
  }
  // One server line; the client's answer decoded, or "" when none is due.
  S step(const std::string &line, std::string *answer = nullptr) {
    const S r = pop3lib_sasl_step(sasl_, line);
    // The response is read only after the two results that call for an answer. Otherwise the
    // string is emptied, so an answer from an earlier line cannot pass for a new one.
    if (answer != nullptr)
      *answer = r == S::respond || r == S::token_refused ? pop3lib_sasl_response(sasl_) : "";
    return r;
  }
  // Owned by the fixture, with one session at a time; null before the first start and after one
  // that was refused.
  pop3lib_sasl *sasl_ = nullptr;
};

// Automatic choice depends on the link. Over TLS it takes a SCRAM form, else PLAIN, else USER and
// PASS; in the clear it takes SCRAM, else CRAM-MD5, else USER and PASS. LOGIN and the two token
// mechanisms are used only when the setting names them. Names match whole and without regard to
// case, so "SCRAM-SHA-256X" and the keyword "SASLX" count for nothing.
TEST(SaslChoice, MechanismByOfferLinkAndSetting) {
  struct Case {
    const char *capa;
    // What the link provides: whether it is encrypted, and whether channel binding data can be
    // had. A -PLUS form needs both.
    bool tls, binding;
    int setting;
    M mech;
    // Set only for a named mechanism that cannot be used; mech still tells which one was meant. An
    // offered -PLUS form without TLS gives needs_tls, with TLS but no binding unavailable, and one
    // that is not offered gives not_offered. The automatic setting falls back to USER and PASS
    // with none.
    R refusal;
  } cases[] = {
      // USER and PASS: never AUTH, whatever is offered.
      {"SASL SCRAM-SHA-256 PLAIN", true, true, POP3LIB_AUTH_USER, M::user_pass, R::none},
      // Automatic, strongest first.
      {"SASL PLAIN SCRAM-SHA-1 SCRAM-SHA-256-PLUS SCRAM-SHA-256", true, true, POP3LIB_AUTH_AUTO,
       M::scram_sha256_plus, R::none},
      {"SASL PLAIN SCRAM-SHA-256-PLUS SCRAM-SHA-256", true, false, POP3LIB_AUTH_AUTO,
       M::scram_sha256, R::none},
      {"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256", false, false, POP3LIB_AUTH_AUTO, M::scram_sha256,
       R::none},
      {"SASL SCRAM-SHA-1-PLUS SCRAM-SHA-1 PLAIN", true, true, POP3LIB_AUTH_AUTO,
       M::scram_sha1_plus, R::none},
      {"SASL SCRAM-SHA-1-PLUS SCRAM-SHA-1", true, false, POP3LIB_AUTH_AUTO, M::scram_sha1,
       R::none},
      {"SASL SCRAM-SHA-256-PLUS", true, false, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"SASL scram-sha-1 cram-md5", false, false, POP3LIB_AUTH_AUTO, M::scram_sha1, R::none},
      {"SASL\tPLAIN\tLOGIN CRAM-MD5", true, true, POP3LIB_AUTH_AUTO, M::plain, R::none},
      {"SASL PLAIN LOGIN CRAM-MD5", false, false, POP3LIB_AUTH_AUTO, M::cram_md5, R::none},
      {"SASL PLAIN LOGIN", false, false, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"SASL LOGIN CRAM-MD5", true, true, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"SASL XOAUTH2 OAUTHBEARER", true, true, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"", true, true, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"SASLX SCRAM-SHA-256", true, true, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"IMPLEMENTATION SCRAM-SHA-256", true, true, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      {"SASL SCRAM-SHA-256X PLAINS", true, true, POP3LIB_AUTH_AUTO, M::user_pass, R::none},
      // One named mechanism.
      {"SASL PLAIN", true, false, POP3LIB_AUTH_PLAIN, M::plain, R::none},
      {"SASL PLAIN", false, false, POP3LIB_AUTH_PLAIN, M::plain, R::needs_tls},
      {"SASL LOGIN", false, false, POP3LIB_AUTH_LOGIN, M::login, R::needs_tls},
      {"SASL LOGIN", true, true, POP3LIB_AUTH_LOGIN, M::login, R::none},
      {"SASL CRAM-MD5", true, true, POP3LIB_AUTH_CRAM_MD5, M::cram_md5, R::none},
      {"SASL CRAM-MD5", false, false, POP3LIB_AUTH_CRAM_MD5, M::cram_md5, R::none},
      {"SASL PLAIN", true, true, POP3LIB_AUTH_CRAM_MD5, M::cram_md5, R::not_offered},
      {"", true, true, POP3LIB_AUTH_PLAIN, M::plain, R::not_offered},
      // A SCRAM name is exactly that form: never its -PLUS form, which has
      // a name of its own and needs TLS and a binding.
      {"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256", true, true, POP3LIB_AUTH_SCRAM_SHA_256,
       M::scram_sha256, R::none},
      {"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256", false, false, POP3LIB_AUTH_SCRAM_SHA_256,
       M::scram_sha256, R::none},
      {"SASL SCRAM-SHA-256-PLUS", true, true, POP3LIB_AUTH_SCRAM_SHA_256, M::scram_sha256,
       R::not_offered},
      {"SASL SCRAM-SHA-256-PLUS SCRAM-SHA-256", true, true, POP3LIB_AUTH_SCRAM_SHA_256_PLUS,
       M::scram_sha256_plus, R::none},
      {"SASL SCRAM-SHA-256 SCRAM-SHA-256-PLUS", true, false, POP3LIB_AUTH_SCRAM_SHA_256_PLUS,
       M::scram_sha256_plus, R::unavailable},
      {"SASL SCRAM-SHA-256-PLUS", false, false, POP3LIB_AUTH_SCRAM_SHA_256_PLUS,
       M::scram_sha256_plus, R::needs_tls},
      {"SASL SCRAM-SHA-256", true, true, POP3LIB_AUTH_SCRAM_SHA_256_PLUS, M::scram_sha256_plus,
       R::not_offered},
      {"SASL SCRAM-SHA-1-PLUS SCRAM-SHA-1", true, true, POP3LIB_AUTH_SCRAM_SHA_1_PLUS,
       M::scram_sha1_plus, R::none},
      {"SASL SCRAM-SHA-1-PLUS SCRAM-SHA-1", true, true, POP3LIB_AUTH_SCRAM_SHA_1, M::scram_sha1,
       R::none},
      {"SASL SCRAM-SHA-256", true, true, POP3LIB_AUTH_SCRAM_SHA_1, M::scram_sha1, R::not_offered},
      {"SASL SCRAM-SHA-1", false, false, POP3LIB_AUTH_SCRAM_SHA_1, M::scram_sha1, R::none},
      {"SASL XOAUTH2", true, false, POP3LIB_AUTH_XOAUTH2, M::xoauth2, R::none},
      {"SASL XOAUTH2", false, false, POP3LIB_AUTH_XOAUTH2, M::xoauth2, R::needs_tls},
      {"SASL OAUTHBEARER", true, false, POP3LIB_AUTH_OAUTHBEARER, M::oauthbearer, R::none},
      {"SASL XOAUTH2", true, false, POP3LIB_AUTH_OAUTHBEARER, M::oauthbearer, R::not_offered},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.capa) + (c.tls ? " tls" : " clear") +
                 (c.binding ? "+binding" : "") + " setting " + std::to_string(c.setting));
    const pop3lib_sasl_choice got = pop3lib_sasl_choose(c.capa, {c.tls, c.binding}, c.setting);
    EXPECT_STREQ(pop3lib_sasl_mech_name(got.mech), pop3lib_sasl_mech_name(c.mech));
    // Cast to int so that a mismatch prints as a number; the enum has no printer here.
    EXPECT_EQ(static_cast<int>(got.refusal), static_cast<int>(c.refusal));
  }
  // This test does not use the fixture, so it shuts the module down itself.
  pop3lib_sasl_shutdown();
}

// RFC 5802's example, and RFC 7677's with GNU SASL's longer client nonce
// (an independent implementation that reproduces both RFC examples gave
// the proof and signature). -PLUS rows bind to fixed binding bytes.
TEST_F(Sasl, ScramExchangesMeetTheirVectors) {
  struct Case {
    const char *name;
    M mech;
    pop3lib_sasl_cb cb_type;
    size_t cb_len;  // bytes 0, 1, 2, ...
    // The header is what the client claims about binding: "n,," for none, "p=" and the type's name
    // for a -PLUS form. It comes back inside client_final, so the two must fit together.
    const char *gs2;  // header of the client's first message
    const char *server_first;
    // The c= value is the base64 of gs2 followed by the binding bytes. "biws" is just "n,,"; the
    // tls-unique row encodes "p=tls-unique,," and then the bytes 0 to 11. A change to cb_len or
    // gs2 therefore changes c=, the proof and the server's signature.
    const char *client_final;
    const char *server_final;
  } cases[] = {
      {"SCRAM-SHA-1, RFC 5802", M::scram_sha1, pop3lib_sasl_cb::none, 0, "n,,",
       "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      {"SCRAM-SHA-256, RFC 7677's server", M::scram_sha256, pop3lib_sasl_cb::none, 0, "n,,",
       "r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=2FUSN0pPcS7P8hBhsxBJOiUDbRoW4KVNGZT0LxVnSek=",
       "v=zJZjsVp2g+W9jd01vgbsshippfH1sM0tLdBvs+e3DF4="},
      {"SCRAM-SHA-256-PLUS over tls-exporter", M::scram_sha256_plus, pop3lib_sasl_cb::tls_exporter,
       32, "p=tls-exporter,,",
       "r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=cD10bHMtZXhwb3J0ZXIsLAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,"
       "r=fyko+d2lbbFgONRv9qkxdawL%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=SmmG1yuBZlVCk2EJhIfhLzRXsoOjWihO8SG6z+wDEfM=",
       "v=SvfizvAzVzyK6DyZ4xGECzkVJAkYCszMtw8TNLohaIU="},
      {"SCRAM-SHA-1-PLUS over tls-unique", M::scram_sha1_plus, pop3lib_sasl_cb::tls_unique, 12,
       "p=tls-unique,,",
       "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=cD10bHMtdW5pcXVlLCwAAQIDBAUGBwgJCgs=,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
       "p=ResgVA2w6fEFiwzXkrPSGTt/RSg=",
       "v=HKBeWjn99U5AvtgAjz6m1d81mhk="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char cb[64];
    // Counting bytes make a shifted or shortened binding visible in c=. The rows use the first 32
    // or 12 of the 64.
    for (size_t i = 0; i < sizeof cb; ++i) cb[i] = static_cast<unsigned char>(i);
    pop3lib_sasl_params p{};
    p.mech = c.mech;
    p.user = "user";
    p.secret = "pencil";
    p.cb_type = c.cb_type;
    p.cb_data = c.cb_len > 0 ? cb : nullptr;
    p.cb_len = c.cb_len;
    ASSERT_NE(start(p), nullptr);
    // Asked for before any step, as in a login: this line carries the client's first message.
    const std::string command = pop3lib_sasl_command(sasl_);
    const std::string prefix = std::string("AUTH ") + pop3lib_sasl_mech_name(c.mech) + " ";
    ASSERT_EQ(command.substr(0, prefix.size()), prefix);
    EXPECT_EQ(unb64(command.substr(prefix.size())), std::string(c.gs2) + "n=user,r=" + kNonce);
    std::string answer;
    ASSERT_EQ(step("+ " + b64(c.server_first), &answer), S::respond);
    EXPECT_EQ(unb64(answer), c.client_final);
    // The server's signature is right, yet the result is respond with an empty answer: the client
    // still owes a line, and only "+OK" ends the exchange as done.
    ASSERT_EQ(step("+ " + b64(c.server_final), &answer), S::respond);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(step("+OK Logged in."), S::done);
  }
}

// The ways a SCRAM exchange goes wrong after the client's first message,
// from RFC 5802's example; a server that does not prove its knowledge of
// the password never counts as done.
TEST_F(Sasl, ScramFailuresAreNamed) {
  const std::string first =
      "+ " + b64("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096");
  // The right signature for this nonce, salt and password. It can arrive in a continuation or on
  // the "+OK" line itself, and the rows try both.
  const std::string good = b64("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=");
  struct Case {
    const char *name;
    // Lines as the server sends them, without line ends. All but the last must be accepted, so a
    // row tests exactly one failing line.
    std::vector<std::string> lines;  // after the client's first message
    S last;
  } cases[] = {
      {"a signature that does not verify", {first, "+ " + b64("v=rmF9pqV8S7suAoZWja4dJRkFsKR=")},
       S::bad_signature},
      {"a signature of the wrong length", {first, "+ " + b64("v=AAAA")}, S::bad_signature},
      {"the server's error verdict", {first, "+ " + b64("e=invalid-proof")}, S::refused},
      {"+OK without a signature", {first, "+OK Logged in."}, S::bad_signature},
      {"+OK at once", {"+OK"}, S::bad_signature},
      {"+OK carrying the signature", {first, "+OK " + good}, S::done},
      {"+OK carrying a wrong signature", {first, "+OK " + b64("v=rmF9pqV8S7suAoZWja4dJRkFsKR=")},
       S::bad_signature},
      {"a continuation after the signature", {first, "+ " + good, "+ " + good}, S::protocol_error},
      {"a server nonce that does not extend the client's",
       {"+ " + b64("r=Xyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096")},
       S::protocol_error},
      {"a server-first message without salt", {"+ " + b64("r=fyko+d2lbbFgONRv9qkxdawL3rf,i=4096")},
       S::protocol_error},
      {"not base64", {"+ !!!!"}, S::protocol_error},
      {"refused at once", {"-ERR [AUTH] Authentication failed."}, S::refused},
      {"refused after the proof", {first, "-ERR [AUTH] Authentication failed."}, S::refused},
      {"an over-long challenge", {"+ " + std::string(kPop3libSaslMaxChallenge + 1, 'A')},
       S::too_long},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per row, since a failed exchange cannot be carried on.
    ASSERT_NE(start(M::scram_sha1, "user", "pencil"), nullptr);
    ASSERT_NE(pop3lib_sasl_command(sasl_), nullptr);
    // No row expects local_error, so a row without lines would fail and not pass by accident.
    S got = S::local_error;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      got = step(c.lines[i]);
      if (i + 1 < c.lines.size()) {
        // Stops here if the exchange breaks too early; otherwise a later line could give the
        // expected result for another reason.
        ASSERT_EQ(got, S::respond) << "line " << i;
      }
    }
    EXPECT_EQ(got, c.last);
  }
}

// The server's iteration count: what RFC 5802 allows and this client
// computes is derived (beyond one slice in slices, each a step of its own),
// anything else is refused before a proof goes out. The sliced derivation
// must give the proof GNU SASL's own derivation gives.
TEST_F(Sasl, ScramIterationCountsAreBounded) {
  // Starts with the client's nonce and adds the server's part; a server nonce without that start
  // would be refused before the count mattered.
  const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j";
  struct Case {
    // Kept as text, because the rows include values that are no number or fit no integer type.
    const char *count;
    S verdict;     // of the server's first message, once derived
    // The first step covers up to 16385 iterations, and each slice adds 16384. 16386 leaves one
    // over and takes one slice; 1048576 leaves 1032191, which takes 63. A change of the slice size
    // changes these numbers.
    int slices;    // pop3lib_sasl_derive calls it takes
  } cases[] = {
      {"4096", S::respond, 0},
      {"1", S::respond, 0},
      {"16385", S::respond, 0},
      {"16386", S::respond, 1},
      {"1048576", S::respond, 63},
      {"1048577", S::too_costly, 0},
      {"2147483648", S::too_costly, 0},
      {"99999999999999999999999999", S::too_costly, 0},
      {"0", S::protocol_error, 0},
      {"00", S::protocol_error, 0},
      {"-1", S::protocol_error, 0},
      {"4096x", S::protocol_error, 0},
      {"", S::protocol_error, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("i=") + c.count);
    const std::string server_first = "r=" + nonce + ",s=QSXCR+Q6sek8bf92,i=" + c.count;
    ASSERT_NE(start(M::scram_sha1, "user", "pencil"), nullptr);
    ASSERT_NE(pop3lib_sasl_command(sasl_), nullptr);
    S got = step("+ " + b64(server_first));
    int slices = 0;
    // The bound turns a derivation that never finishes into a failed check and not a hanging test.
    for (; got == S::derive && slices < 1000; ++slices) got = pop3lib_sasl_derive(sasl_);
    EXPECT_EQ(got, c.verdict);
    EXPECT_EQ(slices, c.slices);
    // Refused counts produce no proof, so there is nothing to compare.
    if (got != S::respond) continue;
    // GNU SASL on its own, from the same nonce.
    Gsasl *ctx = nullptr;
    Gsasl_session *ref = nullptr;
    ASSERT_EQ(gsasl_init(&ctx), GSASL_OK);
    // The same bytes as in start(), so that both clients use the same nonce; with another one the
    // proofs could not match. It stays armed until the reference has produced its first message.
    arm_entropy(unb64(kNonce));
    ASSERT_EQ(gsasl_client_start(ctx, "SCRAM-SHA-1", &ref), GSASL_OK);
    gsasl_property_set(ref, GSASL_AUTHID, "user");
    gsasl_property_set(ref, GSASL_PASSWORD, "pencil");
    char *out = nullptr;
    // The first output is the client's opening message, which is not compared here. The step is
    // still needed to bring the reference session to the point where it takes the server's
    // message.
    EXPECT_EQ(gsasl_step64(ref, "", &out), GSASL_NEEDS_MORE);
    disarm_entropy();
    gsasl_free(out);
    out = nullptr;
    // The reference derives the key in this one call, whatever the count, while the module went
    // through its slices.
    EXPECT_EQ(gsasl_step64(ref, b64(server_first).c_str(), &out), GSASL_NEEDS_MORE);
    // Both sides are base64 text, so the whole final message is compared: binding, nonce and
    // proof.
    EXPECT_STREQ(pop3lib_sasl_response(sasl_), out);
    gsasl_free(out);
    // The session is finished before the context it was started from.
    gsasl_finish(ref);
    gsasl_done(ctx);
  }
}

// A server that speaks while the key is derived ends the exchange: its
// -ERR is a refusal, anything else breaks it off; nothing is answered.
TEST_F(Sasl, ScramLineDuringTheDerivationEndsIt) {
  // 100000 iterations are more than the first step covers, so the session is still deriving when
  // the next line comes.
  const std::string first = "+ " + b64("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=100000");
  for (const auto &[line, verdict] :
       {std::pair<std::string, S>{"-ERR go away", S::refused}, {"+OK", S::protocol_error}, {"+ ", S::protocol_error}}) {
    SCOPED_TRACE(line);
    ASSERT_NE(start(M::scram_sha256, "user", "pencil"), nullptr);
    ASSERT_NE(pop3lib_sasl_command(sasl_), nullptr);
    // Makes sure that the line below really falls into the derivation; a session already waiting
    // with its proof would test something else.
    ASSERT_EQ(step(first), S::derive);
    EXPECT_EQ(step(line), verdict);
    EXPECT_EQ(pop3lib_sasl_derive(sasl_), S::local_error) << "the derivation is gone";
  }
}

// The unbound SCRAM forms never claim a binding, even over TLS (GNU SASL
// 2.2 cannot send "y"), and a -PLUS form cannot start without one.
TEST_F(Sasl, ScramBindingOnlyWithPlus) {
  // A binding is handed over although the mechanism has no -PLUS, to show that it is left out of
  // the message.
  unsigned char cb[32] = {1, 2, 3};
  pop3lib_sasl_params p{};
  p.mech = M::scram_sha256;
  p.user = "user";
  p.secret = "pencil";
  p.cb_type = pop3lib_sasl_cb::tls_exporter;
  p.cb_data = cb;
  p.cb_len = sizeof cb;
  ASSERT_NE(start(p), nullptr);
  const std::string command = pop3lib_sasl_command(sasl_);
  // The first three characters are the binding claim; "n,," says that the client uses none.
  EXPECT_EQ(unb64(command.substr(std::strlen("AUTH SCRAM-SHA-256 "))).substr(0, 3), "n,,");
  // This overload passes no binding data, which a -PLUS form cannot do without, so no session
  // comes back.
  EXPECT_EQ(start(M::scram_sha256_plus, "user", "pencil"), nullptr);
}

// A password that is not UTF-8 (an ISO-8859-1 umlaut) cannot be prepared
// for the mechanisms that hash it: a fault of the account, found before
// anything goes to the server. The ones that send it as it is take it.
TEST_F(Sasl, SecretThatSaslprepRefusesStopsTheHashingMechanisms) {
  struct Case {
    M mech;
    bool starts;
  } cases[] = {{M::scram_sha1, false}, {M::scram_sha256, false}, {M::cram_md5, false},
               {M::plain, true},       {M::login, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(pop3lib_sasl_mech_name(c.mech));
    // E4 would open a three-byte UTF-8 character, but an "s" follows, so the password is not valid
    // UTF-8. Only the start is checked, as the refusal has to come before a command exists.
    EXPECT_EQ(start(c.mech, "user", "p\xe4ss") != nullptr, c.starts);
  }
}

struct Exchange {
  const char *name;
  M mech;
  const char *user;
  const char *secret;
  std::string command;                              // the AUTH line
  // An empty client text means that an empty line is due, not that nothing is sent. A refused
  // token needs such a turn too: the server sends its error as a challenge and gives the -ERR only
  // after the answer.
  std::vector<std::pair<std::string, std::string>> turns;  // server line, client answer decoded
  S last;                                           // what the final server line gives
  std::string final_line;
};

// The mechanisms that send the secret itself, and CRAM-MD5 with RFC 2195's
// example.
TEST_F(Sasl, OtherMechanismsOnTheWire) {
  // With this token the message is 421 bytes, 564 in base64, and the AUTH line goes out without
  // it. It is declared before the table because the rows keep a pointer into it.
  const std::string long_token(400, 't');
  // PLAIN's messages contain NUL bytes, so they are built with an explicit length: 1 + 4 + 1 + 4 =
  // 10 for "user" and "pass". The separators are written \001 because an octal escape ends after
  // three digits, while \x01 would swallow the "a" of "auth".
  const Exchange cases[] = {
      {"PLAIN with its initial response", M::plain, "user", "pass",
       "AUTH PLAIN " + b64(std::string("\0user\0pass", 10)), {}, S::done, "+OK"},
      {"PLAIN refused", M::plain, "user", "wrong",
       "AUTH PLAIN " + b64(std::string("\0user\0wrong", 11)), {}, S::refused,
       "-ERR [AUTH] Authentication failed."},
      {"LOGIN answers the server's prompts", M::login, "user", "pass", "AUTH LOGIN",
       {{"+ VXNlcm5hbWU6", "user"}, {"+ UGFzc3dvcmQ6", "pass"}}, S::done, "+OK"},
      {"CRAM-MD5, RFC 2195", M::cram_md5, "tim", "tanstaaftanstaaf", "AUTH CRAM-MD5",
       {{"+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+",
         "tim b913a602c7eda7a495b4e6e7334d3890"}},
       S::done, "+OK"},
      {"XOAUTH2", M::xoauth2, "someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg",
       "AUTH XOAUTH2 " +
           b64("user=someuser@example.com\001auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"
               "\001\001"),
       {}, S::done, "+OK"},
      {"XOAUTH2 with a refused token", M::xoauth2, "u", "expired",
       "AUTH XOAUTH2 " + b64("user=u\001auth=Bearer expired\001\001"),
       {{"+ " + b64("{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"https://mail.google.com/\"}"),
         ""}},
       S::refused, "-ERR invalid credentials"},
      {"OAUTHBEARER, saslname escaped", M::oauthbearer, "a,b=c", "tok",
       "AUTH OAUTHBEARER " + b64("n,a=a=2Cb=3Dc,\001auth=Bearer tok\001\001"), {}, S::done, "+OK"},
      {"OAUTHBEARER with a refused token", M::oauthbearer, "u", "expired",
       "AUTH OAUTHBEARER " + b64("n,a=u,\001auth=Bearer expired\001\001"),
       {{"+ " + b64("{\"status\":\"invalid_token\"}"), "\001"}}, S::refused, "-ERR"},
      {"a token too long for the command line waits for the empty challenge", M::xoauth2, "u",
       long_token.c_str(), "AUTH XOAUTH2",
       {{"+ ", "user=u\001auth=Bearer " + long_token + "\001\001"}}, S::done, "+OK"},
      {"the empty challenge may come without its blank", M::xoauth2, "u", long_token.c_str(),
       "AUTH XOAUTH2", {{"+", "user=u\001auth=Bearer " + long_token + "\001\001"}}, S::done, "+OK"},
  };
  for (const Exchange &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(start(c.mech, c.user, c.secret), nullptr);
    // The whole line is compared, so a mechanism that waits for a challenge must show the bare
    // name with nothing after it.
    EXPECT_EQ(pop3lib_sasl_command(sasl_), c.command);
    for (const auto &[server, client] : c.turns) {
      std::string answer;
      const S r = step(server, &answer);
      // A challenge that reports a refused token also wants an answer, so both results count as a
      // turn.
      EXPECT_TRUE(r == S::respond || r == S::token_refused) << server;
      EXPECT_EQ(unb64(answer), client) << server;
    }
    EXPECT_EQ(step(c.final_line), c.last);
  }
}

// RFC 7628's example of the client's message, with host and port.
TEST_F(Sasl, OauthbearerNamesHostAndPort) {
  pop3lib_sasl_params p{};
  p.mech = M::oauthbearer;
  p.user = "user@example.com";
  p.secret = "vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==";
  // Host and port each get a field of their own in the message. The token rows above give neither,
  // and there the fields are missing altogether.
  p.host = "server.example.com";
  p.port = 143;
  ASSERT_NE(start(p), nullptr);
  const std::string command = pop3lib_sasl_command(sasl_);
  EXPECT_EQ(unb64(command.substr(std::strlen("AUTH OAUTHBEARER "))),
            "n,a=user@example.com,\001host=server.example.com\001port=143\001"
            "auth=Bearer vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==\001\001");
}

TEST_F(Sasl, RefusedTokenIsReportedAndASecondChallengeIsNot) {
  ASSERT_NE(start(M::oauthbearer, "u", "expired"), nullptr);
  ASSERT_NE(pop3lib_sasl_command(sasl_), nullptr);
  std::string answer;
  EXPECT_EQ(step("+ " + b64("{\"status\":\"invalid_token\"}"), &answer), S::token_refused);
  // The base64 of the single byte 1, the answer that lets the server finish with its -ERR.
  EXPECT_EQ(answer, "AQ==");
  // The error may come as a challenge once; a second one breaks the exchange off, so a server
  // cannot keep the client answering.
  EXPECT_EQ(step("+ " + b64("{\"status\":\"invalid_token\"}")), S::protocol_error);
}

TEST_F(Sasl, ClientFirstMechanismRefusesAChallengeBeforeItsMessage) {
  // Too long for the AUTH line, so the message is still held back when the server's first line
  // arrives.
  const std::string long_token(400, 't');
  ASSERT_NE(start(M::xoauth2, "u", long_token.c_str()), nullptr);
  EXPECT_STREQ(pop3lib_sasl_command(sasl_), "AUTH XOAUTH2");
  // Only an empty challenge asks for the held message; one with content is out of turn, and the
  // token is not sent.
  EXPECT_EQ(step("+ " + b64("not empty")), S::protocol_error);
}

TEST_F(Sasl, AccountSetting) {
  pop3lib_konto *konto = pop3lib_add_konto("pop.example", 110, "user", "secret");
  ASSERT_NE(konto, nullptr);
  // A new account logs in with USER and PASS until it is told otherwise; the automatic choice has
  // to be asked for.
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_USER);
  EXPECT_EQ(pop3lib_set_auth(konto, POP3LIB_AUTH_SCRAM_SHA_256), 0);
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_SCRAM_SHA_256);
  pop3lib_change_port(konto, 995);
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_SCRAM_SHA_256) << "a port change keeps it";
  EXPECT_EQ(pop3lib_set_auth(konto, POP3LIB_AUTH_SCRAM_SHA_256_PLUS), 0);
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_SCRAM_SHA_256_PLUS);
  EXPECT_EQ(pop3lib_set_auth(konto, POP3LIB_AUTH_SCRAM_SHA_256), 0);
  // SCRAM-SHA-256-PLUS is the highest setting, so one more is out of range, as is -1. A setting
  // added after it would have to move this check.
  EXPECT_EQ(pop3lib_set_auth(konto, POP3LIB_AUTH_SCRAM_SHA_256_PLUS + 1), -2);
  EXPECT_EQ(pop3lib_set_auth(konto, -1), -2);
  // A rejected value changes nothing; the last valid setting stays.
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_SCRAM_SHA_256);
  // A missing account gives -1, apart from the -2 for a bad value, so a caller can tell the two
  // apart.
  EXPECT_EQ(pop3lib_set_auth(nullptr, POP3LIB_AUTH_AUTO), -1);
  EXPECT_EQ(pop3lib_get_auth(nullptr), -1);

  // Same server and port as the first account, only the user differs; a setting stored by server
  // would show up here.
  pop3lib_konto *other = pop3lib_add_konto("pop.example", 110, "other", "secret");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pop3lib_get_auth(other), POP3LIB_AUTH_USER) << "one account's setting is its own";
  EXPECT_EQ(pop3lib_set_auth(other, POP3LIB_AUTH_AUTO), 0);
  EXPECT_EQ(pop3lib_set_auth(konto, POP3LIB_AUTH_USER), 0);
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_USER);
  EXPECT_EQ(pop3lib_get_auth(other), POP3LIB_AUTH_AUTO);
  // Released with the account: the fixture finds no block left.
  pop3lib_free_konto(other);
}

// The setting lives in the account's own block: setting it takes no
// memory, so it cannot fail for want of it.
TEST_F(Sasl, AccountSettingTakesNoMemory) {
  pop3lib_konto *konto = pop3lib_add_konto("pop.example", 110, "user", "secret");
  ASSERT_NE(konto, nullptr);
  // Armed after the account exists, since creating it allocates. From here the next allocation
  // fails, so a setter that took memory could not return 0.
  slab_fail_nth(1);
  EXPECT_EQ(pop3lib_set_auth(konto, POP3LIB_AUTH_AUTO), 0);
  // Switched off at once, so the failure cannot hit a later allocation.
  slab_fail_nth(0);
  EXPECT_EQ(pop3lib_get_auth(konto), POP3LIB_AUTH_AUTO);
}

}  // namespace
