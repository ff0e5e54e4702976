// Fails each allocation of a whole run in turn: the run must end with one
// callback and an error, or succeed where the allocation was not needed, and
// leave nothing allocated once everything is released.
#include "engine_fixture.h"

namespace {

// Answers the library's commands like a small server with two mails.
// With the fast conversation on (the parameter) as well: CAPA, pipelined
// batches, and the second run reusing the held record.
class Responder : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pop3lib_set_fast_poll(GetParam() ? 1 : 0);
  }
  void TearDown() override {
    pop3lib_set_fast_poll(0);
    EngineTest::TearDown();
  }

  // Command by command, also when several went out in one write.
  void serve() {
    std::string pending;
    for (int i = 0; i < 200 && pop3_sessions != nullptr; ++i) {
      if (scripted::connector_pending()) {
        scripted::complete_connector();
        scripted::deliver_line("+OK ready");
        continue;
      }
      const auto &w = scripted::written();
      while (seen_ < w.size()) pending += w[seen_++];
      const size_t end = pending.find("\r\n");
      if (!scripted::connected() || end == std::string::npos) break;
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 2);
      answer(command);
    }
    seen_ = scripted::written().size();
  }

  void answer(const std::string &command) {
    if (command.rfind("CAPA", 0) == 0) {
      scripted::deliver_lines({"+OK", "PIPELINING", "SASL CRAM-MD5 PLAIN", "."});
    } else if (command.rfind("STAT", 0) == 0) {
      scripted::deliver_line("+OK 2 200");
    } else if (command.rfind("LIST", 0) == 0) {
      scripted::deliver_lines({"+OK", "1 100", "2 100", "."});
    } else if (command.rfind("UIDL", 0) == 0) {
      scripted::deliver_lines({"+OK", "1 u1", "2 u2", "."});
    } else if (command.rfind("TOP", 0) == 0) {
      scripted::deliver_lines({"+OK", "Subject: =?UTF-8?B?w6Rw?=",
                               "Date: Mon, 2 Jan 2006 00:00:00 +0000", "", "body", ".."});
      scripted::deliver_line(".");
    } else {
      scripted::deliver_line("+OK");  // USER, PASS, DELE, QUIT
    }
  }

  // One run with body text that deletes u1 and fetches u2.
  int whole_run(unsigned long fail_at) {
    if (add() == nullptr) return -100;
    if (sasl_ && pop3lib_set_auth(konto_, POP3LIB_AUTH_AUTO) != 0) return -100;
    if (pop3lib_poll_konto(konto_, 1, 30, this, &EngineTest::done) != 0) return -100;
    serve();
    pop3lib_email *mail = konto_->emails;
    if (mail == nullptr) return -100;
    stringlist *list = stringlist_make();
    stringlist_add(list, "u1");
    pop3lib_delete_mails(konto_, list);
    stringlist_free(list);
    callbacks_ = 0;
    slab_fail_nth(fail_at);
    const int result = poll(1, 30);
    serve();
    slab_fail_nth(0);
    return result;
  }

  void sweep();
  bool sasl_ = false;  // the account logs in with AUTH PLAIN
};

void Responder::sweep() {
  const size_t live = slab_live_blocks();
  const unsigned long before = slab_alloc_count();
  ASSERT_EQ(whole_run(0), 0);
  ASSERT_EQ(callbacks_, 1);
  ASSERT_EQ(konto_->error_code, 0);
  const unsigned long needed = slab_alloc_count() - before;
  pop3lib_free_konten();
  ASSERT_EQ(slab_live_blocks(), live);

  int errors = 0;
  for (unsigned long n = 1; n <= needed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    scripted::reset();
    seen_ = 0;
    const int result = whole_run(n);
    EXPECT_EQ(pop3_sessions, nullptr);
    if (result == -4) {
      EXPECT_EQ(callbacks_, 0) << "no session, no callback";
    } else {
      EXPECT_EQ(callbacks_, 1);
      if (konto_ != nullptr && konto_->error_code != 0) {
        ++errors;
        EXPECT_NE(konto_->poll_state & POP3LIB_POLL_FAILED, 0u);
      } else if (konto_ != nullptr) {
        EXPECT_EQ(konto_->poll_state, POP3LIB_POLL_DONE);
      }
    }
    drain();
    pop3lib_free_konten();
    konto_ = nullptr;
    EXPECT_EQ(slab_live_blocks(), live);
    if (HasFailure()) break;
  }
  EXPECT_GT(errors, 0) << "the sweep never reached the run's own allocations";
}

TEST_P(Responder, EveryFailedAllocationEndsTheRunCleanly) { sweep(); }

TEST_P(Responder, EveryFailedAllocationOfASaslLoginEndsTheRunCleanly) {
  sasl_ = true;
  sweep();
}

INSTANTIATE_TEST_SUITE_P(FastPoll, Responder, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "on" : "off"; });

}  // namespace
