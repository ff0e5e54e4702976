// Run completion: counts, change codes, dates, the store, deletions, and
// the body buffer rules of runs with body text.
#include "engine_fixture.h"

namespace {

constexpr uint32_t kHour = 3600;

// Mails u1..un dated as given, headers only.
Script dated_run(const std::vector<uint32_t> &dates, const Script &before_tops = {}) {
  Script s = login() + listing(static_cast<int>(dates.size())) + before_tops;
  for (size_t i = 0; i < dates.size(); ++i) s = s + top(static_cast<int>(i) + 1, dates[i]);
  return s + quit_ok();
}

class Completion : public EngineTest {
 protected:
  void first_run(const std::vector<uint32_t> &dates) {
    ASSERT_NE(add(), nullptr);
    ASSERT_EQ(poll(), 0);
    run(dated_run(dates));
  }
  std::string saved_store() {
    uids_save(1);
    return store();
  }
};

TEST_F(Completion, FirstRunCountsNothingNewAndSortsByDate) {
  first_run({kMailNow - 3 * kHour, kMailNow - 5 * kHour, kMailNow - 4 * kHour});
  expect({.error_code = 0, .poll_state = POP3LIB_POLL_DONE, .number = 3, .number_new = 0,
          .number_new_last = 0, .change_code = 0, .callbacks = 1});
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u2", "u3", "u1"}));
  EXPECT_EQ(konto_->emails->prev, nullptr);
}

TEST_F(Completion, LaterRunCountsMailsNewerThanTheNewest) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour});
  konto_->number_new = 0;
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour, kMailNow - 2 * kHour,
                 kMailNow - kHour}));
  expect({.error_code = 0, .number = 4, .number_new = 2, .number_new_last = 2, .callbacks = 2});
  // The same listing again: the newest did not move, nothing new; the earlier
  // copies are replaced, not added to.
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour, kMailNow - 2 * kHour,
                 kMailNow - kHour}));
  expect({.number = 4, .number_new = 2, .number_new_last = 0, .change_code = 0, .callbacks = 3});
}

TEST_F(Completion, NumberNewIsCappedByNumber) {
  first_run({kMailNow - 5 * kHour});
  konto_->number_new = 5;
  konto_->max_mails = 3;
  ASSERT_EQ(poll(), 0);
  run(login() + listing(4) + top(2, kMailNow - 4 * kHour) + top(3, kMailNow - 2 * kHour) +
      top(4, kMailNow - kHour) + quit_ok());
  expect({.number = 3, .number_new = 3, .number_new_last = 3, .callbacks = 2});
}

TEST_F(Completion, FewerMailsSetChangeCode100) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour, kMailNow - 3 * kHour});
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 4 * kHour, kMailNow - 3 * kHour}));
  expect({.number = 2, .change_code = 100, .callbacks = 2});
}

TEST_F(Completion, NoMailsCodes105Then106) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour});
  konto_->number_new = 2;
  const int expected[] = {105, 106, 106};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(poll(), 0);
    run(login() + Script{"S:+OK 0 0", "C:QUIT"});
    expect({.error_code = 0, .error_text = "", .poll_state = POP3LIB_POLL_DONE, .number = 0,
            .number_new = 0, .number_new_last = 0, .number_read = 0, .change_code = expected[i],
            .callbacks = 2 + i});
    EXPECT_EQ(konto_->emails, nullptr);
    EXPECT_EQ(konto_->delete_list, nullptr);
  }
}

TEST_F(Completion, MailsOlderThanTheOldestKeptAreDropped) {
  const uint32_t oldest = kMailNow - 5 * kHour;
  first_run({oldest, kMailNow - 4 * kHour});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(konto_->oldest_date, oldest);
  EXPECT_STREQ(konto_->oldest_uid, "u1");
  // Mail 2 is listed after the oldest kept mail but dated one second before.
  run(dated_run({oldest, oldest - 1, kMailNow - 4 * kHour}));
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u3"}));
  expect({.number = 2, .callbacks = 2});
}

TEST_F(Completion, FailedRunKeepsListsAndCounts) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour});
  konto_->poll_state = POP3LIB_POLL_DONE;
  set_aside("u1");
  ASSERT_EQ(poll(), 0);
  run(login() + listing(2) + Script{"C:DELE 1", "S:-ERR no", "C:QUIT"});
  expect({.error_code = 617, .poll_state = POP3LIB_POLL_DONE | POP3LIB_POLL_FAILED, .number = 2,
          .dns_failures = 0u, .callbacks = 2});
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(uids(konto_->delete_list), std::vector<std::string>{"u1"});
}

TEST_F(Completion, DeleteRequestThenNextRunDeletesAndForgets) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour, kMailNow - 3 * kHour});
  ASSERT_EQ(uids_mark_as(konto_, pop3lib_find_email(konto_, "u2"), UIDS_MARK_READ), 1);
  EXPECT_NE(saved_store().find("name=\"u2\""), std::string::npos);
  stringlist *list = stringlist_make();
  ASSERT_EQ(stringlist_add(list, "U2"), 0);
  ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
  stringlist_free(list);
  EXPECT_EQ(uids(konto_->delete_list), std::vector<std::string>{"u2"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(session()->delete_count, 1u);
  run(login() + listing(3) + top(1, kMailNow - 5 * kHour) + Script{"C:DELE 2", "S:+OK"} +
      top(3, kMailNow - 3 * kHour) + quit_ok());
  expect({.error_code = 0, .number = 2, .number_read = 0, .callbacks = 2});
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(konto_->delete_list, nullptr);
  EXPECT_EQ(saved_store().find("name=\"u2\""), std::string::npos) << "the store forgot u2";
}

TEST_F(Completion, MailSetAsideAfterSelectionWaitsForNextRun) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour});
  ASSERT_EQ(poll(), 0);
  run(login() + listing(2) + Script{"C:TOP 1 0"});
  // The daemon asks to delete u2 while the run is fetching headers.
  stringlist *list = stringlist_make();
  ASSERT_EQ(stringlist_add(list, "u2"), 0);
  ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
  stringlist_free(list);
  run(Script{"S:+OK", "S:", "DATE:" + std::to_string(kMailNow - 5 * kHour), "S:."} +
      top(2, kMailNow - 4 * kHour) + quit_ok());
  expect({.error_code = 0, .callbacks = 2});
  EXPECT_EQ(uids(konto_->delete_list), std::vector<std::string>{"u2"}) << "never sent DELE";
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(session()->delete_count, 1u);
  run(login() + listing(2) + top(1, kMailNow - 5 * kHour) + Script{"C:DELE 2", "S:+OK"} +
      quit_ok());
  EXPECT_EQ(konto_->delete_list, nullptr);
}

TEST_F(Completion, ReleasedAccountLeavesStoreAlone) {
  first_run({kMailNow - 5 * kHour});
  const std::string before = saved_store();
  ASSERT_EQ(poll(), 0);
  run(login() + listing(2) + top(1, kMailNow - 5 * kHour) + Script{"RELEASE"} +
      Script{"C:TOP 2 0", "S:+OK", "S:", "S:.", "C:QUIT", "S:+OK"});
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(saved_store(), before);
}

// Body text of runs with body text, read from the mail in work before its
// answer ends.
struct BodyRow {
  const char *name;
  Script body;
  std::string text;  // the text stored, when checked
  unsigned length;
  int truncated;
};

void PrintTo(const BodyRow &row, std::ostream *os) { *os << row.name; }

Script lines(int count, size_t length, char c = 'a') {
  return Script(static_cast<size_t>(count), "S:" + std::string(length, c));
}

Script pieces(int count) { return Script(static_cast<size_t>(count), "PIECE:p"); }

const BodyRow kBodyRows[] = {
    {"dot_unstuffing", {"S:..double", "S:.single", "S:plain", "S:"},
     ".double\r\nsingle\r\nplain\r\n\r\n", 26, 0},
    {"forty_lines_fit", lines(40, 100), "", 4080, 0},
    {"forty_first_line_cuts_and_stops", lines(41, 100) + Script{"S:x"}, "", 4080, 1},
    {"line_filling_exactly", pieces(3) + lines(1, 928) + lines(1, 92, 'b'), "", 4096, 0},
    {"line_one_too_long", pieces(3) + lines(1, 928) + lines(1, 93, 'b'), "", 4002, 1},
    {"pieces_then_line", pieces(3) + Script{"S:rest"}, "", 3078, 0},
    {"piece_while_1025_free", pieces(2) + lines(1, 1021) + pieces(1), "", 4095, 0},
    {"piece_not_when_1024_free", pieces(3) + pieces(1) + Script{"S:x"}, "", 3072, 1},
    {"piece_then_rest_of_line", {"PIECE:q", "S:tail"}, std::string(1024, 'q') + "tail\r\n", 1030,
     0},
    {"raw_over_long_line", {"RAW:" + std::string(1500, 'r') + "\r\n"},
     std::string(1024, 'r') + std::string(476, 'r') + "\r\n", 1502, 0},
};

class Body : public EngineTest, public ::testing::WithParamInterface<BodyRow> {};

TEST_P(Body, StoresByTheRules) {
  const BodyRow &r = GetParam();
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(1), 0);
  run(login() + listing(1) + Script{"C:TOP 1 256", "S:+OK", "S:Subject: b", "S:"} + r.body);
  pop3lib_email *mail = session()->cursor;
  ASSERT_NE(mail, nullptr);
  ASSERT_NE(mail->body, nullptr);
  EXPECT_EQ(mail->body_len, r.length);
  EXPECT_EQ(mail->body_truncated, r.truncated);
  EXPECT_EQ(mail->body[POP3LIB_BODY_SIZE], '\0');
  EXPECT_EQ(mail->body_end, mail->body + (r.truncated ? POP3LIB_BODY_SIZE : r.length));
  if (!r.text.empty()) {
    EXPECT_EQ(std::string(mail->body, mail->body_len), r.text);
  }
  run({"S:.", "C:QUIT", "S:+OK"});
  expect({.error_code = 0, .number = 1, .callbacks = 1});
}

INSTANTIATE_TEST_SUITE_P(Rows, Body, ::testing::ValuesIn(kBodyRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTest, HeaderLinesReachTheHeaderObject) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(1) +
      Script{"C:TOP 1 0", "S:+OK", "S:Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=", "S:From: A <a@b.c>",
             "S:Date: Mon, 2 Jan 2006 00:00:00 +0000", "S:", "S:."} +
      quit_ok());
  ASSERT_NE(konto_->emails, nullptr);
  EXPECT_EQ(konto_->emails->header_done, 1);
  EXPECT_STREQ(mailhdr_subject(konto_->emails->header), "Gr\xfc\xdf" "e");
  EXPECT_EQ(MAILHDR_DATE(konto_->emails->header), 86400u);
}

TEST_F(EngineTest, HeaderWithoutEmptyLineIsNotDecoded) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(1) +
      Script{"C:TOP 1 0", "S:+OK", "S:Date: Mon, 2 Jan 2006 00:00:00 +0000", "S:."} + quit_ok());
  ASSERT_NE(konto_->emails, nullptr);
  EXPECT_EQ(konto_->emails->header_done, 0);
  EXPECT_EQ(MAILHDR_DATE(konto_->emails->header), 0u);
}

}  // namespace
