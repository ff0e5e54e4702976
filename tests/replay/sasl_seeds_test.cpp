// Each committed seed of the SASL fuzz target runs the mechanism and reaches
// the end its name says; a seed that silently ran another exchange would
// leave that exchange unfuzzed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "armed_entropy.h"
#include "fuzz_sasl_trace.h"

// The results by number, in the enum's order.
void PrintTo(pop3lib_sasl_result r, std::ostream *os) { *os << static_cast<int>(r); }

namespace {

using M = pop3lib_sasl_mech;
using S = pop3lib_sasl_result;

sasl_fuzz_trace run_seed(const std::string &name) {
  std::ifstream in(std::string(SASL_SEEDS) + "/" + name, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sasl_fuzz_trace trace;
  if (data.empty()) {
    ADD_FAILURE() << "no seed " << name;
    return trace;
  }
  sasl_fuzz_one(reinterpret_cast<const uint8_t *>(data.data()), data.size(), &trace);
  return trace;
}

// The message after "AUTH <name> ", decoded.
std::string initial_response(const sasl_fuzz_trace &t) {
  const std::string prefix = std::string("AUTH ") + pop3lib_sasl_mech_name(t.mech) + " ";
  if (t.command.compare(0, prefix.size(), prefix) != 0) return "<no initial response>";
  return unb64(t.command.substr(prefix.size()));
}

TEST(SaslSeeds, EachReachesWhatItsNameSays) {
  const std::string nonce = "r=fyko+d2lbbFgONRv9qkxdawL";
  struct Case {
    const char *seed;
    M mech;
    std::vector<S> results;
    std::string first;  // the client's first message, "" when none goes with AUTH
  } cases[] = {
      {"plain_ok", M::plain, {S::done}, std::string("\0user\0pencil", 12)},
      {"login_prompts", M::login, {S::respond, S::respond, S::done}, ""},
      {"cram_md5", M::cram_md5, {S::respond, S::refused}, ""},
      {"xoauth2_refused", M::xoauth2, {S::token_refused, S::refused},
       "user=user\001auth=Bearer pencil\001\001"},
      {"oauth_refused", M::oauthbearer, {S::token_refused, S::refused},
       "n,a=user,\001host=pop.example\001port=995\001auth=Bearer pencil\001\001"},
      {"scram_error_verdict", M::scram_sha256, {S::respond, S::refused}, "n,,n=user," + nonce},
      {"scram_sha1_full", M::scram_sha1, {S::respond, S::respond, S::done},
       "n,,n=user," + nonce},
      // Bound to tls-unique over the target's binding 7 7 7 0 ... (32
      // bytes); proof and signature from an independent implementation.
      {"scram_plus_ok_data", M::scram_sha256_plus, {S::respond, S::done},
       "p=tls-unique,,n=user," + nonce},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seed);
    const sasl_fuzz_trace t = run_seed(c.seed);
    EXPECT_STREQ(pop3lib_sasl_mech_name(t.mech), pop3lib_sasl_mech_name(c.mech));
    EXPECT_EQ(t.results, c.results);
    if (!c.first.empty()) {
      EXPECT_EQ(initial_response(t), c.first);
    }
  }
}

// The bound exchange's client-final message carries the binding, and the
// signature on "+OK" is what ends it.
TEST(SaslSeeds, BoundScramCarriesTheBinding) {
  const sasl_fuzz_trace t = run_seed("scram_plus_ok_data");
  ASSERT_EQ(t.responses.size(), 1u);
  EXPECT_EQ(unb64(t.responses[0]),
            "c=cD10bHMtdW5pcXVlLCwHBwcAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==,"
            "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
            "p=iMCvQRUwk8mkX1xPahTlxJ/Gfscp9ngWTTJ/DkdpSu4=");
}

}  // namespace
