// The library on the real socket layer against a misbehaving loopback
// server: every fault ends the run with one callback and a clear error,
// leaves the account's earlier mails, delete list and store entries as they
// were, and leaks nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "hostile_server.h"
#include "kivlib.h"
#include "maillib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"
#include "tyvcsock.h"

namespace {

using hostile::Fault;
using hostile::Plan;
using hostile::Step;

// Seconds. A run whose time limit is what ends it has kRunLimit, and must
// end neither before it nor later than kLate after it, which holds on two
// busy cores; the others have a limit they never reach, so the clock
// decides nothing for them. The test gives up on the loop at kBackstop.
constexpr int kRunLimit = 2;
constexpr double kLate = 8.0;
constexpr int kSoundLimit = 30;
constexpr int kBackstop = 45;

struct Case {
  Plan plan;
  int error_code;  // what the failed run leaves; 0: the run succeeds
  std::vector<std::string> mails = {"u1"};  // the account's list after a success
};

// gtest would otherwise dump the case's bytes, padding included.
void PrintTo(const Case &c, std::ostream *out) {
  *out << hostile::fault_name(c.plan.fault) << " at " << hostile::step_name(c.plan.at);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return std::string(hostile::fault_name(info.param.plan.fault)) + "_" +
         hostile::step_name(info.param.plan.at);
}

std::vector<std::string> uids(const pop3lib_email *m) {
  std::vector<std::string> out;
  for (; m != nullptr; m = m->next) out.push_back(m->uid != nullptr ? m->uid : "(none)");
  return out;
}

class HostileRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pop3lib-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    live_ = slab_live_blocks();
    uids_set_file((dir_ + "/maild.xml").c_str());
    csock_ssl_disable(1);
    pop3lib_init(nullptr);
  }

  void TearDown() override {
    pop3lib_free_konten();
    pop3lib_exit();
    csock_shutdown();
    uids_set_file(nullptr);
    EXPECT_EQ(slab_live_blocks(), live_) << "allocations leaked";
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  static void done(pop3lib_konto *, void *context) {
    ++static_cast<HostileRuns *>(context)->callbacks_;
    csock_loop_break();
  }

  static void give_up(void *context) {
    static_cast<HostileRuns *>(context)->gave_up_ = true;
    csock_loop_break();
  }

  // One run, with the loop bounded by a backstop timer; seconds taken.
  double poll_once(int limit = kSoundLimit) {
    callbacks_ = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pop3lib_poll_konto(konto_, 1, limit, this, &HostileRuns::done), 0);
    int backstop = timeout_add(&HostileRuns::give_up, kBackstop, this, 0);
    if (callbacks_ == 0) csock_loop_run();
    timeout_del(backstop);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // The account after a sound first run, with u1 marked read, u3 hidden and
  // u2 set aside for deletion.
  void prepare(uint16_t port) {
    konto_ = pop3lib_add_konto("127.0.0.1", port, "user", "secret");
    ASSERT_NE(konto_, nullptr);
    poll_once();
    ASSERT_EQ(callbacks_, 1);
    ASSERT_EQ(konto_->error_code, 0) << konto_->error_text;
    ASSERT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u2", "u3"}));
    uids_mark_as(konto_, pop3lib_find_email(konto_, "u1"), UIDS_MARK_READ);
    uids_mark_as(konto_, pop3lib_find_email(konto_, "u3"), UIDS_MARK_INVISIBLE);
    stringlist *list = stringlist_make();
    stringlist_add(list, "u2");
    pop3lib_delete_mails(konto_, list);
    stringlist_free(list);
    uids_save(1);
  }

  std::string store() {
    uids_save(1);
    std::ifstream in(dir_ + "/maild.xml");
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    for (char &ch : text)
      if (ch == '\n') ch = ' ';  // the XML writer breaks lines where it likes
    return text;
  }

  std::string dir_;
  size_t live_ = 0;
  pop3lib_konto *konto_ = nullptr;
  int callbacks_ = 0;
  bool gave_up_ = false;

  void run_case(const Case &c);
};

class Hostile : public HostileRuns, public ::testing::WithParamInterface<Case> {};

void HostileRuns::run_case(const Case &c) {
  hostile::Server server(c.plan);
  prepare(server.port());
  if (HasFatalFailure()) return;
  // Held as if its TOP had been cut short: the fast conversation fetches it
  // again instead of reusing it, so faults at TOP still strike.
  konto_->emails->header_done = 0;
  const std::vector<std::string> mails = uids(konto_->emails);
  const std::vector<std::string> aside = uids(konto_->delete_list);
  const unsigned number = konto_->number;
  const int number_read = konto_->number_read;

  const bool limit_ends_it = c.error_code == POP3LIB_ERR_TIMEOUT;
  const double seconds = poll_once(limit_ends_it ? kRunLimit : kSoundLimit);
  std::string said;
  for (const std::string &command : server.commands()) said += command + "; ";
  SCOPED_TRACE("client said: " + said);
  EXPECT_FALSE(gave_up_) << "the run did not end within " << kBackstop << " s";
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(pop3_sessions, nullptr);
  if (limit_ends_it) {
    EXPECT_GE(seconds, kRunLimit - 0.1) << "the run ended before its limit";
    EXPECT_LT(seconds, kRunLimit + kLate) << "the run outlasted its limit";
  }
  EXPECT_NE(memchr(konto_->error_text, 0, sizeof konto_->error_text), nullptr);
  EXPECT_EQ(konto_->error_code, c.error_code) << konto_->error_text;
  if (c.error_code == 0) {
    EXPECT_EQ(konto_->poll_state, POP3LIB_POLL_DONE);
    unsigned listed = 0;
    for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next) ++listed;
    EXPECT_EQ(konto_->number, listed);
    if (c.plan.fault == Fault::ManyLines) {
      // The window widens by the pending deletion (u2, far below it).
      EXPECT_EQ(konto_->number, konto_->max_mails + 1);
    } else {
      EXPECT_EQ(uids(konto_->emails), c.mails);
    }
    EXPECT_EQ(konto_->delete_list, nullptr);
  } else {
    EXPECT_EQ(konto_->poll_state, POP3LIB_POLL_DONE | POP3LIB_POLL_FAILED);
    if (c.error_code != POP3LIB_ERR_UIDL_NUMBER) {  // that one has no text of its own
      EXPECT_NE(konto_->error_text[0], '\0');
    }
    EXPECT_EQ(uids(konto_->emails), mails);
    EXPECT_EQ(uids(konto_->delete_list), aside);
    EXPECT_EQ(konto_->number, number);
    EXPECT_EQ(konto_->number_read, number_read);
    EXPECT_EQ(uids_is_invisible(konto_, "u3"), 1);
    EXPECT_NE(store().find("name=\"u1\" state=\"R\""), std::string::npos) << store();
  }
}

TEST_P(Hostile, RunEndsCleanly) { run_case(GetParam()); }

// The same faults with the fast conversation: the server announces
// PIPELINING, so commands reach it in batches.
class HostileFast : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    pop3lib_set_fast_poll(1);
  }
  void TearDown() override {
    pop3lib_set_fast_poll(0);
    Hostile::TearDown();
  }
};

TEST_P(HostileFast, RunEndsCleanly) { run_case(GetParam()); }

constexpr int kLost = POP3LIB_ERR_CONNECT;  // the connection ended before the run did

const std::vector<Case> kCases = {
    {{Fault::Close, Step::Greeting}, kLost},
    {{Fault::Close, Step::User}, kLost},
    {{Fault::Close, Step::Pass}, kLost},
    {{Fault::Close, Step::Stat}, kLost},
    {{Fault::Close, Step::List}, kLost},
    {{Fault::Close, Step::Uidl}, kLost},
    {{Fault::Close, Step::Top}, kLost},
    {{Fault::Close, Step::Dele}, kLost},
    {{Fault::Close, Step::Quit}, kLost},
    {{Fault::Stall, Step::Greeting}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::User}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::Pass}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::Stat}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::List}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::Uidl}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::Top}, POP3LIB_ERR_TIMEOUT},
    {{Fault::Stall, Step::Dele}, POP3LIB_ERR_TIMEOUT},
    {{Fault::OneByte, Step::Greeting}, 0},
    // An over-long reply line stands as its first 1024 bytes; its rest is
    // dropped, not taken as the next reply.
    {{Fault::HugeLine, Step::Greeting}, 0},
    {{Fault::HugeLine, Step::Stat}, 0},
    {{Fault::HugeLine, Step::List}, 0},
    {{Fault::HugeLine, Step::Top}, 0},
    // NUL bytes after "+OK" are only text.
    {{Fault::Nul, Step::Greeting}, 0},
    {{Fault::Nul, Step::Uidl}, 0},
    {{Fault::Nul, Step::Top}, 0},
    {{Fault::Noise, Step::Greeting}, POP3LIB_ERR_GREETING},
    {{Fault::Noise, Step::Stat}, POP3LIB_ERR_STAT},
    {{Fault::Noise, Step::List}, POP3LIB_ERR_LIST},
    {{Fault::Noise, Step::Top}, POP3LIB_ERR_TOP},
    // The listing window keeps the newest mails of a long listing.
    {{Fault::ManyLines, Step::Greeting}, 0},
    // The listing window must not overflow on a count of 2^31; numbers that
    // are negative or do not fit name no message, so mail 1 stands without
    // its UID and mail 3 (u3) is hidden.
    {{Fault::HugeCounts, Step::Greeting}, 0, {"(none)"}},
    {{Fault::EndlessTop, Step::Top}, POP3LIB_ERR_TIMEOUT},
    // A connection that ends inside a line is lost: "+" is no answer to
    // PASS, and "3" cut from "3 u3" no UIDL line without a UID.
    {{Fault::CutLine, Step::Greeting}, kLost},
    {{Fault::CutLine, Step::User}, kLost},
    {{Fault::CutLine, Step::Pass}, kLost},
    {{Fault::CutLine, Step::Stat}, kLost},
    {{Fault::CutLine, Step::List}, kLost},
    {{Fault::CutLine, Step::Uidl}, kLost},
    {{Fault::CutLine, Step::Top}, kLost},
    {{Fault::CutLine, Step::Dele}, kLost},
    {{Fault::CutLine, Step::Quit}, kLost},
};

INSTANTIATE_TEST_SUITE_P(Faults, Hostile, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Faults, HostileFast, ::testing::ValuesIn(kCases), case_name);

// A server that lies about its mails for one connection and is sound again
// afterwards: whatever the fast conversation held from the hostile run, the
// run after it shows what the conversation as always shows, the server's
// real mails.
class HostileThenSound : public Hostile {
 protected:
  // Per run: the error code, then "uid: subject" per held mail.
  std::vector<std::vector<std::string>> three_runs(Plan plan, int fast) {
    pop3lib_set_fast_poll(fast);
    hostile::Server server(plan);
    konto_ = pop3lib_add_konto("127.0.0.1", server.port(), "user", "secret");
    std::vector<std::vector<std::string>> runs;
    for (int run = 0; run < 3 && konto_ != nullptr; ++run) {
      poll_once();
      std::vector<std::string> seen = {std::to_string(konto_->error_code)};
      for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next)
        seen.push_back(std::string(m->uid != nullptr ? m->uid : "-") + ": " +
                       (m->header != nullptr ? mailhdr_subject(m->header) : "-"));
      runs.push_back(seen);
      // Held as if each TOP had been cut short, so the hostile run fetches
      // every header again and a fault at TOP strikes.
      if (run == 0 && plan.at == Step::Top)
        for (pop3lib_email *m = konto_->emails; m != nullptr; m = m->next) m->header_done = 0;
    }
    pop3lib_set_fast_poll(0);
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
    uids_remove_unused_accounts();
    return runs;
  }
};

TEST_P(HostileThenSound, FastConversationShowsTheSameAfterwards) {
  Plan plan = GetParam().plan;
  plan.strikes = 1;
  const auto as_always = three_runs(plan, 0);
  const auto fast = three_runs(plan, 1);
  ASSERT_EQ(as_always.size(), 3u);
  ASSERT_EQ(fast.size(), 3u);
  const std::vector<std::string> sound = {"0", "u1: mail 1", "u2: mail 2", "u3: mail 3"};
  EXPECT_EQ(as_always[2], sound);
  EXPECT_EQ(fast[2], as_always[2]);
  if (plan.fault != Fault::ExtraAnswer) {
    EXPECT_EQ(fast[1], as_always[1]) << "the hostile run itself";
  } else {
    // Pipelined, the answer too many is seen behind QUIT's: nothing is kept.
    EXPECT_EQ(fast[1], (std::vector<std::string>{"614", "u1: mail 1", "u2: mail 2", "u3: mail 3"}));
  }
}

const std::vector<Case> kLies = {
    {{Fault::ReusedUid, Step::Greeting}, 0},
    {{Fault::UidTwice, Step::Greeting}, 0},
    {{Fault::ExtraAnswer, Step::Top}, 0},
};

INSTANTIATE_TEST_SUITE_P(Faults, HostileThenSound, ::testing::ValuesIn(kLies), case_name);

// SCRAM against a hostile server, after a sound login: the iteration count
// is bounded (refused above the bound before any proof goes out; derived in
// slices up to it), a foreign nonce gets no proof, a wrong signature and
// continuations without end fail the login, and none of them is followed
// by another mechanism. The server logs every line it received: no secret
// may be among them, in clear or in base64.
struct ScramCase {
  const char *name;
  Plan plan;
  int error_code;
  bool proof_sent;  // the client's final message went out
};

void PrintTo(const ScramCase &c, std::ostream *out) { *out << c.name; }

class HostileScram : public HostileRuns, public ::testing::WithParamInterface<ScramCase> {};

std::string decoded(const std::string &line) {
  std::string out(line.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(line.data()), static_cast<int>(line.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST_P(HostileScram, LoginFailsWithoutASecretSent) {
  const ScramCase &c = GetParam();
  hostile::Server server(c.plan);
  konto_ = pop3lib_add_konto("127.0.0.1", server.port(), "user", "secret");
  ASSERT_NE(konto_, nullptr);
  ASSERT_EQ(pop3lib_set_auth(konto_, POP3LIB_AUTH_SCRAM_SHA_256), 0);
  poll_once();
  ASSERT_EQ(konto_->error_code, 0) << "the sound login: " << konto_->error_text;
  const double seconds = poll_once();
  // The server's thread may still be reading the last lines.
  for (int i = 0; i < 250 && (server.commands().empty() || server.commands().back() != "QUIT"); ++i)
    usleep(20000);
  std::string said;
  for (const std::string &command : server.commands()) said += command + "; ";
  SCOPED_TRACE("client said: " + said);
  EXPECT_FALSE(gave_up_);
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(konto_->error_code, c.error_code) << konto_->error_text;
  EXPECT_LT(seconds, kSoundLimit) << "the run waited out its limit";
  EXPECT_STREQ(pop3lib_auth_used(konto_), "SCRAM-SHA-256");
  const std::vector<std::string> lines = server.commands();
  size_t auth = 0, finals = 0;
  for (const std::string &line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(decoded(line).find("secret"), std::string::npos) << line;
    EXPECT_NE(line.rfind("USER", 0), 0u) << line;
    EXPECT_NE(line.rfind("PASS", 0), 0u) << line;
    auth += line.rfind("AUTH", 0) == 0 ? 1 : 0;
    finals += decoded(line).rfind("c=biws,", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(auth, 1u) << "no second mechanism";
  EXPECT_EQ(finals, c.proof_sent ? 1u : 0u);
  if (c.error_code != 0) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "QUIT");
    EXPECT_EQ(lines[lines.size() - 2], "*") << "the exchange cancelled";
  }
}

const ScramCase kScramCases[] = {
    {"count_0", {Fault::ScramCount, Step::Auth, -1, 0}, POP3LIB_ERR_PASS, false},
    {"count_4096", {Fault::ScramCount, Step::Auth, -1, 4096}, 0, true},
    {"count_2_20", {Fault::ScramCount, Step::Auth, -1, 1u << 20}, 0, true},
    {"count_2_20_plus_1", {Fault::ScramCount, Step::Auth, -1, (1u << 20) + 1}, POP3LIB_ERR_SCRAM_ITERATIONS, false},
    {"count_2_31", {Fault::ScramCount, Step::Auth, -1, 1ull << 31}, POP3LIB_ERR_SCRAM_ITERATIONS, false},
    {"count_2_64", {Fault::ScramCount, Step::Auth, -1, ~0ull}, POP3LIB_ERR_SCRAM_ITERATIONS, false},
    {"foreign_nonce", {Fault::ForeignNonce, Step::Auth}, POP3LIB_ERR_PASS, false},
    {"bad_server_signature", {Fault::BadSignature, Step::Auth}, POP3LIB_ERR_SERVER_PROOF, true},
    {"endless_continuations", {Fault::EndlessAuth, Step::Auth}, POP3LIB_ERR_PASS, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, HostileScram, ::testing::ValuesIn(kScramCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
