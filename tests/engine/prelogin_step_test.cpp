// The step between the greeting and the login, decided from facts alone:
// what is asked, what the memory of an earlier run may stand for, and when
// a policy refuses the plain login. Each row is a path a fault would take
// (a stripped capability list trusted, an upgrade skipped, a login in clear
// where the policy forbids it, commands written ahead without PIPELINING).
#include <gtest/gtest.h>

#include <string>

#include "pop3lib_attempt.h"
#include "pop3lib_prelogin.h"

namespace {

using Step = pop3lib_prelogin_step;
constexpr uint32_t kPipe = POP3LIB_CAPA_PIPELINING;
constexpr uint32_t kStls = POP3LIB_CAPA_STLS;
constexpr uint32_t kUtf8 = POP3LIB_CAPA_UTF8;

// The facts of the usual case: a plain connection in a process with TLS,
// nothing known or remembered, no policy, no fast conversation, USER/PASS.
struct Facts {
  pop3lib_prelogin_facts f{};
  Facts() { f.ssl_available = true; }
  Facts &fast() { f.fast = true; return *this; }
  Facts &policy() { f.policy = true; return *this; }
  Facts &required() { f.policy = f.tls_required = true; return *this; }
  Facts &sasl() { f.sasl = true; return *this; }
  Facts &tls() { f.tls = true; return *this; }
  Facts &no_ssl() { f.ssl_available = false; return *this; }
  Facts &upgraded_after(uint32_t before) {
    f.tls = true;
    f.pipelining_before_upgrade = (before & kPipe) != 0;
    return *this;
  }
  Facts &known(uint32_t capa) { f.capa_known = true; f.capa = capa; return *this; }
  Facts &remembered(uint32_t flags) { f.remembered = true; f.remembered_flags = flags; return *this; }
  Facts &stls_with_capa() { f.stls_with_capa = true; return *this; }
  Facts &stls_only() { f.stls_only = true; return *this; }
  Facts &utf8_sent() { f.utf8_sent = true; return *this; }
};

struct Row {
  const char *name;
  Facts facts;
  Step step;
  bool take_remembered;
  bool pipelining;
};

const char *step_name(Step s) {
  switch (s) {
    case Step::ask_capa: return "ask_capa";
    case Step::ask_capa_and_stls: return "ask_capa_and_stls";
    case Step::capa_with_login: return "capa_with_login";
    case Step::await_stls: return "await_stls";
    case Step::ask_stls: return "ask_stls";
    case Step::refuse_upgrade_failed: return "refuse_upgrade_failed";
    case Step::refuse_no_tls: return "refuse_no_tls";
    case Step::ask_utf8: return "ask_utf8";
    case Step::login: return "login";
  }
  return "?";
}

TEST(PreloginStep, Table) {
  const Row rows[] = {
      // Without a policy, a fast conversation or a mechanism nothing is asked.
      {"plain_fallback", Facts(), Step::login, false, false},
      {"fallback_ignores_memory", Facts().remembered(kPipe | kStls), Step::login, false, false},
      {"fast_asks_first", Facts().fast(), Step::ask_capa, false, false},
      {"sasl_asks_for_mechanisms", Facts().sasl(), Step::ask_capa, false, false},
      // Memory stands where it decides no upgrade; PIPELINING only with fast.
      {"fast_over_tls_remembered", Facts().fast().tls().remembered(kPipe), Step::login, true, true},
      {"policy_over_tls_remembered", Facts().policy().tls().remembered(kPipe), Step::login, true,
       false},
      {"no_tls_in_process_remembered", Facts().policy().no_ssl().remembered(kStls), Step::login,
       true, false},
      // A plain connection whose answer decides the upgrade asks every time:
      // a remembered list (stripped once, say) must not stand for it.
      {"upgrade_decided_afresh", Facts().policy().remembered(kStls), Step::ask_capa, false, false},
      {"required_decided_afresh", Facts().required().remembered(0), Step::ask_capa, false, false},
      {"stls_with_capa_where_both_seen", Facts().policy().fast().remembered(kStls | kPipe),
       Step::ask_capa_and_stls, false, false},
      {"stls_waits_without_pipelining_seen", Facts().policy().fast().remembered(kStls),
       Step::ask_capa, false, false},
      {"stls_waits_without_fast", Facts().policy().remembered(kStls | kPipe), Step::ask_capa,
       false, false},
      // The answer is in.
      {"upgrade_offered", Facts().policy().known(kStls | kPipe), Step::ask_stls, false, false},
      {"stls_written_with_capa", Facts().policy().fast().known(0).stls_with_capa(),
       Step::await_stls, false, false},
      {"opportunistic_without_stls", Facts().policy().known(kPipe), Step::login, false, false},
      {"opportunistic_no_tls_in_process", Facts().policy().no_ssl().known(kStls), Step::login,
       false, false},
      {"required_without_stls", Facts().required().known(kPipe), Step::refuse_no_tls, false,
       false},
      {"required_no_tls_in_process", Facts().required().no_ssl().known(kStls),
       Step::refuse_no_tls, false, false},
      {"upgrade_only_without_stls", Facts().policy().stls_only().known(0),
       Step::refuse_upgrade_failed, false, false},
      {"upgrade_only_before_required", Facts().required().stls_only().known(0),
       Step::refuse_upgrade_failed, false, false},
      {"required_over_tls", Facts().required().tls().known(0), Step::login, false, false},
      // After STLS the list is asked again, with the login where it may go.
      {"after_upgrade_with_login", Facts().policy().fast().upgraded_after(kStls | kPipe),
       Step::capa_with_login, false, false},
      {"after_upgrade_even_if_remembered",
       Facts().policy().fast().upgraded_after(kStls | kPipe).remembered(kPipe),
       Step::login, true, true},
      {"after_upgrade_mechanism_waits", Facts().policy().fast().sasl().upgraded_after(kPipe),
       Step::ask_capa, false, false},
      {"after_upgrade_no_pipelining_seen", Facts().policy().fast().upgraded_after(kStls),
       Step::ask_capa, false, false},
      {"after_upgrade_without_fast", Facts().policy().upgraded_after(kStls | kPipe),
       Step::ask_capa, false, false},
      // UTF8 with a policy, once, before the login.
      {"utf8_asked", Facts().policy().tls().known(kUtf8 | kPipe), Step::ask_utf8, false, false},
      {"utf8_once", Facts().policy().fast().tls().known(kUtf8 | kPipe).utf8_sent(), Step::login,
       false, true},
      {"utf8_not_without_policy", Facts().fast().known(kUtf8), Step::login, false, false},
      {"utf8_after_the_upgrade_step", Facts().policy().known(kUtf8 | kStls), Step::ask_stls,
       false, false},
      {"pipelining_needs_fast", Facts().policy().tls().known(kPipe), Step::login, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const pop3lib_prelogin_next next = pop3lib_next_before_login(row.facts.f);
    EXPECT_STREQ(step_name(next.step), step_name(row.step));
    EXPECT_EQ(next.take_remembered, row.take_remembered);
    EXPECT_EQ(next.pipelining, row.pipelining);
  }
}

}  // namespace
