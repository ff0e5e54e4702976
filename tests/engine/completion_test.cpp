// Run completion: counts, change codes, dates, the store, deletions, and
// the body buffer rules of runs with body text.
#include <algorithm>
#include <cstdio>

#include "engine_fixture.h"

namespace {

constexpr uint32_t kHour = 3600;
constexpr uint32_t kMailNowForRows = 600000000;  // EngineTest's clock on the mail scale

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

// A host that does not mark its held mails known still holds each mail
// once: the fresh copy takes the earlier one's place.
TEST_F(Completion, UnmarkedHeldMailsAreReplacedNotAddedTo) {
  ASSERT_NE(add(), nullptr);
  konto_->mark_known = 0;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(poll(), 0);
    run(dated_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour}));
    expect({.error_code = 0, .number = 2, .callbacks = i});
    EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u2"}));
  }
}

// The mails a run counted new are the ones the host may mark new: a late
// arrival dated before the newest counts, a mail dated ahead of the clock
// that was there before does not, whatever their places in the date order.
TEST_F(Completion, EachMailCountedNewIsToldApart) {
  auto new_uids = [&] {
    std::vector<std::string> out;
    for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next)
      if (pop3lib_email_is_new(konto_, m) != 0) out.push_back(m->uid);
    return out;
  };
  first_run({kMailNow - 5 * kHour, kMailNow + 2 * kHour});
  EXPECT_EQ(new_uids(), std::vector<std::string>{}) << "the first run counts nothing new";
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow + 2 * kHour, kMailNow - 3 * kHour}));
  expect({.number = 3, .number_new_last = 1, .callbacks = 2});
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u3", "u2"}));
  EXPECT_EQ(new_uids(), std::vector<std::string>{"u3"}) << "the late arrival, not the newest by date";
  EXPECT_EQ(pop3lib_email_is_new(nullptr, konto_->emails), 0);
  EXPECT_EQ(pop3lib_email_is_new(konto_, nullptr), 0);
  // A failed run changes no list: what the last completed run counted stands.
  ASSERT_EQ(poll(), 0);
  run(login() + Script{"S:-ERR busy", "C:QUIT", "CLOSE"});
  EXPECT_EQ(new_uids(), std::vector<std::string>{"u3"});
  // The next completed run counts again from nothing.
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow + 2 * kHour, kMailNow - 3 * kHour}));
  expect({.number = 3, .number_new_last = 0});
  EXPECT_EQ(new_uids(), std::vector<std::string>{});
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

// What the server counted stays readable beside the window's listing: set
// by a completed run only, 0 for an empty maildrop.
TEST_F(Completion, MaildropCountIsTheServersBeyondTheWindow) {
  EXPECT_EQ(pop3lib_maildrop_count(konto_), -1) << "no run yet";
  EXPECT_EQ(pop3lib_maildrop_count(nullptr), -1);
  first_run({kMailNow - 5 * kHour});
  EXPECT_EQ(pop3lib_maildrop_count(konto_), 1);
  konto_->max_mails = 3;
  ASSERT_EQ(poll(), 0);
  run(login() + listing(4) + top(2, kMailNow - 4 * kHour) + top(3, kMailNow - 2 * kHour) +
      top(4, kMailNow - kHour) + quit_ok());
  EXPECT_EQ(konto_->number, 3u);
  EXPECT_EQ(pop3lib_maildrop_count(konto_), 4);
  ASSERT_EQ(poll(), 0);
  run(login() + Script{"S:-ERR busy", "C:QUIT", "CLOSE"});
  EXPECT_EQ(pop3lib_maildrop_count(konto_), 4) << "a failed run leaves the last count";
  ASSERT_EQ(poll(), 0);
  run(login() + Script{"S:+OK 0 0", "C:QUIT"});
  EXPECT_EQ(pop3lib_maildrop_count(konto_), 0);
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
  EXPECT_EQ(pop3lib_maildrop_count(konto_), 2) << "STAT's 3 less the one deleted";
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

// Mailbox sequences, polled one after the other: which mails the account
// shows and which it counts as new. Real mail is not dated in listing order.
struct Mail {
  std::string uid;
  uint32_t date;  // 0: no Date header
};
using Mailbox = std::vector<Mail>;

using Uids = std::vector<std::string>;

struct Poll {
  Mailbox box;                    // in listing order
  std::vector<std::string> shown; // uids of emails after the run, sorted by date
  unsigned new_last;
  bool restart = false;  // the daemon restarted before this poll
  Uids delete_before = {};  // the daemon asks to delete these before the poll
  Uids delete_during = {};  // ... and these while the run fetches its first header
  std::optional<Uids> dele = std::nullopt;    // the uids sent DELE, in order
  std::optional<Uids> topped = std::nullopt;  // the uids sent TOP, in order
  std::optional<uint32_t> max_mails = std::nullopt;  // from this poll on
  bool hand_seen = false;  // after the restart, the host hands over what the poll before listed
};

struct SequenceRow {
  const char *name;
  std::vector<Poll> polls;
  uint32_t max_mails = 0;  // 0: the account's own window
};

void PrintTo(const SequenceRow &row, std::ostream *os) { *os << row.name; }

constexpr uint32_t h(int hours) { return kMailNowForRows - static_cast<uint32_t>(hours) * kHour; }

// n mails named prefix01.. in listing order, five minutes apart (the 30th
// an hour ago); skip leaves those numbers out.
Mailbox spaced(const char *prefix, int n, const std::vector<int> &skip = {}) {
  Mailbox box;
  for (int i = 1; i <= n; ++i) {
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
    char uid[32];
    std::snprintf(uid, sizeof uid, "%s%02d", prefix, i);
    box.push_back({uid, h(1) - static_cast<uint32_t>(30 - i) * 300});
  }
  return box;
}

Uids names(const Mailbox &box) {
  Uids out;
  for (const Mail &m : box) out.push_back(m.uid);
  return out;
}

const SequenceRow kSequences[] = {
    // The tail is not the newest: the mail above it must not count again.
    {"tail_dated_before_the_mail_above_it",
     {{{{"a", h(5)}, {"b", h(3)}, {"c", h(4)}}, {"a", "c", "b"}, 0},
      {{{"a", h(5)}, {"b", h(3)}, {"c", h(4)}, {"d", h(1)}}, {"a", "c", "b", "d"}, 1}}},
    {"tail_dated_before_after_a_restart",
     {{{{"a", h(5)}, {"b", h(3)}, {"c", h(4)}}, {"a", "c", "b"}, 0},
      {{{"a", h(5)}, {"b", h(3)}, {"c", h(4)}, {"d", h(1)}}, {"a", "c", "b", "d"}, 1, true}}},
    // A mail held up on its way carries a Date before one seen meanwhile.
    {"late_mail_with_an_older_date_is_new",
     {{{{"a", h(5)}, {"b", h(3)}}, {"a", "b"}, 0},
      {{{"a", h(5)}, {"b", h(3)}, {"c", h(4)}}, {"a", "c", "b"}, 1}}},
    {"mail_without_date_is_new_by_its_uid",
     {{{{"a", h(5)}, {"b", h(3)}}, {"a", "b"}, 0},
      {{{"a", h(5)}, {"b", h(3)}, {"c", 0}}, {"c", "a", "b"}, 1},
      {{{"a", h(5)}, {"b", h(3)}, {"c", 0}}, {"c", "a", "b"}, 0}}},
    // Listed after the oldest kept mail, yet dated before it: still inside
    // the window, so still shown, and new: it arrived after the others.
    {"dated_before_the_oldest_kept_stays_shown",
     {{{{"a", h(5)}, {"b", h(3)}}, {"a", "b"}, 0},
      {{{"a", h(5)}, {"b", h(3)}, {"c", h(6)}}, {"c", "a", "b"}, 1},
      {{{"a", h(5)}, {"b", h(3)}, {"c", h(6)}}, {"c", "a", "b"}, 0}}},
    // With the oldest kept mail gone from the listing, dates decide what
    // fell out of the window; a mail without a date never did.
    {"oldest_kept_gone_drops_by_date",
     {{{{"a", h(5)}, {"b", h(3)}}, {"a", "b"}, 0},
      {{{"z", h(9)}, {"b", h(3)}, {"n", 0}, {"d", h(1)}}, {"n", "b", "d"}, 2}}},
    // A mail dated days ahead never becomes the newest mail, so it cannot
    // mask the mail that comes after it.
    {"future_dated_mail_does_not_mask_later_mail",
     {{{{"a", h(5)}}, {"a"}, 0},
      {{{"a", h(5)}, {"f", h(-72)}}, {"a", "f"}, 1},
      {{{"a", h(5)}, {"f", h(-72)}, {"c", h(1)}}, {"a", "c", "f"}, 1},
      {{{"a", h(5)}, {"f", h(-72)}, {"c", h(1)}, {"d", h(0)}}, {"a", "c", "d", "f"}, 1}}},
    // A new mail pushes the oldest kept one below the window: it is still on
    // the server, so dates drop nothing inside the window; the new mail
    // counts whatever its date.
    {"oldest_kept_below_the_window",
     {{{{"a", h(5)}, {"b", h(3)}}, {"a", "b"}, 0},
      {{{"a", h(5)}, {"b", h(3)}, {"c", h(6)}}, {"c", "b"}, 1}},
     2},
    // The oldest kept mail deleted elsewhere: the mail below slides up into
    // the window; it is older than every known one, neither shown nor new.
    {"slid_up_from_below_is_not_new",
     {{.box = spaced("a", 5), .shown = {"a03", "a04", "a05"}, .new_last = 0},
      {.box = spaced("a", 5, {3}), .shown = {"a04", "a05"}, .new_last = 0}},
     3},
    // A mail set aside while the run fetches it is not shown again, and the
    // run that deletes it leaves no copy of it behind.
    {"deleted_mail_leaves_the_list",
     {{.box = spaced("U", 6), .shown = names(spaced("U", 6)), .new_last = 0},
      {.box = spaced("U", 6),
       .shown = names(spaced("U", 6, {2, 5})),
       .new_last = 0,
       .delete_before = {"U02", "U05"},
       .dele = Uids{"U02", "U05"}},
      {.box = spaced("U", 6, {2, 5}),
       .shown = {"U01", "U04", "U06"},
       .new_last = 0,
       .delete_during = {"U03"},
       .dele = Uids{},
       .topped = Uids{"U01", "U03", "U04", "U06"}},
      {.box = spaced("U", 6, {2, 5}),
       .shown = {"U01", "U06"},
       .new_last = 0,
       .delete_before = {"U04"},
       .dele = Uids{"U03", "U04"}}}},
    // The oldest record names the oldest mail kept, not one deleted: a run
    // without limit then cuts before it instead of fetching what is older.
    {"oldest_record_skips_the_deleted",
     {{.box = spaced("W", 20), .shown = names(spaced("W", 20, {1, 2, 3, 4})), .new_last = 0},
      {.box = spaced("W", 20),
       .shown = names(spaced("W", 20, {1, 2, 3, 4, 5, 6})),
       .new_last = 0,
       .delete_before = {"W05", "W06"},
       .dele = Uids{"W05", "W06"},
       .topped = names(spaced("W", 20, {1, 2, 3, 4, 5, 6}))},
      {.box = spaced("W", 20, {5, 6}),
       .shown = names(spaced("W", 20, {1, 2, 3, 4, 5, 6})),
       .new_last = 0,
       .topped = names(spaced("W", 20, {1, 2, 3, 4, 5, 6})),
       .max_mails = 0u}},
     16},
    // A requested deletion that new mail pushed below the window is still
    // deleted; the store forgets it only then.
    {"pending_deletion_below_the_window",
     {{.box = spaced("a", 6), .shown = {"a04", "a05", "a06"}, .new_last = 0},
      {.box = spaced("a", 11),
       .shown = {"a08", "a09", "a10", "a11"},
       .new_last = 4,
       .delete_before = {"a04"},
       .dele = Uids{"a04"},
       .topped = Uids{"a08", "a09", "a10", "a11"}}},
     3},
    // A requested deletion the server no longer lists is gone: forgotten.
    {"pending_deletion_gone_from_the_server",
     {{.box = spaced("a", 3), .shown = {"a01", "a02", "a03"}, .new_last = 0},
      {.box = spaced("a", 3, {2}),
       .shown = {"a01", "a03"},
       .new_last = 0,
       .delete_before = {"a02"},
       .dele = Uids{}}}},
    // A UID the server lists twice names no single message: shown, never
    // deleted by that UID.
    {"uid_listed_twice_is_never_deleted",
     {{{{"a", h(5)}, {"d", h(4)}, {"d", h(3)}, {"b", h(2)}}, {"a", "d", "d", "b"}, 0},
      {.box = {{"a", h(5)}, {"d", h(4)}, {"d", h(3)}, {"b", h(2)}},
       .shown = {"a", "d", "d", "b"},
       .new_last = 0,
       .delete_before = {"d"},
       .dele = Uids{}},
      {.box = {{"a", h(5)}, {"d", h(4)}, {"d", h(3)}, {"b", h(2)}},
       .shown = {"a", "d", "d", "b"},
       .new_last = 0,
       .dele = Uids{}}}},
    {"uid_listed_twice_below_the_window_too",
     {{{{"d", h(5)}, {"x", h(4)}, {"d", h(3)}, {"y", h(2)}}, {"d", "y"}, 0},
      {.box = {{"d", h(5)}, {"x", h(4)}, {"d", h(3)}, {"y", h(2)}},
       .shown = {"x", "d", "y"},
       .new_last = 0,
       .delete_before = {"d"},
       .dele = Uids{},
       .topped = Uids{"x", "d", "y"}}},
     2},
};

class Sequence : public EngineTest, public ::testing::WithParamInterface<SequenceRow> {
 protected:
  void request_deletion(const Uids &which) {
    if (which.empty()) return;
    stringlist *list = stringlist_make();
    for (const std::string &uid : which) ASSERT_EQ(stringlist_add(list, uid.c_str()), 0);
    ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
    stringlist_free(list);
  }

  // Answers the run's commands until QUIT: TOP with a header of the mail's
  // date, DELE with +OK. Bounded by the listing's length.
  void serve(const Poll &p) {
    const Mailbox &box = p.box;
    for (size_t turn = 0; turn <= 2 * box.size() + 1; ++turn) {
      const auto &w = scripted::written();
      ASSERT_LT(seen_, w.size()) << "the client fell silent";
      const std::string command = w[seen_++];
      unsigned n = 0;
      if (command == "QUIT\r\n") {
        step("S:+OK bye");
        return;
      }
      if (std::sscanf(command.c_str(), "DELE %u", &n) == 1) {
        ASSERT_TRUE(n >= 1 && n <= box.size());
        deleted_.push_back(box[n - 1].uid);
        step("S:+OK");
        continue;
      }
      ASSERT_EQ(std::sscanf(command.c_str(), "TOP %u 0", &n), 1) << command;
      ASSERT_TRUE(n >= 1 && n <= box.size());
      if (topped_.empty()) request_deletion(p.delete_during);
      topped_.push_back(box[n - 1].uid);
      for (const char *line : {"S:+OK", "S:Subject: x", "S:"}) step(line);
      if (box[n - 1].date != 0) step("DATE:" + std::to_string(box[n - 1].date));
      step("S:.");
    }
    FAIL() << "the run did not end";
  }

  void poll_box(const Poll &p) {
    const Mailbox &box = p.box;
    deleted_.clear();
    topped_.clear();
    request_deletion(p.delete_before);
    ASSERT_EQ(poll(), 0);
    Script s = login();
    s.push_back("S:+OK " + std::to_string(box.size()) + " 1000");
    s.insert(s.end(), {"C:LIST", "S:+OK"});
    for (size_t i = 1; i <= box.size(); ++i) s.push_back("S:" + std::to_string(i) + " 100");
    s.insert(s.end(), {"S:.", "C:UIDL", "S:+OK"});
    for (size_t i = 1; i <= box.size(); ++i)
      s.push_back("S:" + std::to_string(i) + " " + box[i - 1].uid);
    s.push_back("S:.");
    for (const std::string &line : s) {
      step(line);
      if (HasFatalFailure()) return;
    }
    serve(p);
  }

  Uids deleted_;
  Uids topped_;
};

TEST_P(Sequence, ShowsAndCounts) {
  ASSERT_NE(add(), nullptr);
  if (GetParam().max_mails != 0) konto_->max_mails = GetParam().max_mails;
  int polls = 0;
  for (const Poll &p : GetParam().polls) {
    SCOPED_TRACE("poll " + std::to_string(++polls));
    if (p.restart) {
      const Uids before = uids(konto_->emails);
      pop3lib_free_konto(konto_);
      ASSERT_NE(add(), nullptr);
      if (GetParam().max_mails != 0) konto_->max_mails = GetParam().max_mails;
      std::vector<const char *> seen;
      for (const std::string &uid : before) seen.push_back(uid.c_str());
      if (p.hand_seen) {
        ASSERT_EQ(pop3lib_set_seen_uids(konto_, seen.data(), static_cast<unsigned>(seen.size())), 0);
      }
    }
    if (p.max_mails) konto_->max_mails = *p.max_mails;
    poll_box(p);
    if (HasFatalFailure()) return;
    EXPECT_EQ(konto_->error_code, 0) << konto_->error_text;
    EXPECT_EQ(uids(konto_->emails), p.shown);
    EXPECT_EQ(konto_->number, p.shown.size());
    EXPECT_EQ(konto_->number_new_last, p.new_last);
    if (p.dele) {
      EXPECT_EQ(deleted_, *p.dele);
    }
    // Only what was set aside while the run fetched waits for the next run.
    EXPECT_EQ(uids(konto_->delete_list), p.delete_during);
    if (p.topped) {
      EXPECT_EQ(topped_, *p.topped);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Sequence, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

// New mail whatever its date, polled by one process throughout or by a new
// process each time that is handed the UIDs the one before listed: the
// counts are the same.
struct Arrival {
  const char *name;
  uint32_t date;  // 0: no Date header
};

constexpr uint32_t kDay = 24 * kHour;
constexpr Arrival kArrivals[] = {
    {"two_days_back", kMailNowForRows - 2 * kDay},
    {"forty_days_back", kMailNowForRows - 40 * kDay},
    {"without_date", 0},
    {"same_second_as_the_newest", h(1)},
    {"three_days_ahead", kMailNowForRows + 3 * kDay},
};

std::vector<SequenceRow> arrival_rows() {
  static std::vector<std::string> names;
  names.reserve(2 * std::size(kArrivals));
  std::vector<SequenceRow> rows;
  for (bool one_shot : {false, true}) {
    for (const Arrival &a : kArrivals) {
      names.push_back(std::string(one_shot ? "one_shot_" : "watching_") + a.name);
      const Mailbox first = {{"a", h(5)}, {"b", h(1)}};
      Mailbox second = first;
      second.push_back({"n", a.date});
      Mailbox third = second;
      third.push_back({"z", h(0)});
      Uids shown2 = {"a", "b", "n"}, shown3 = {"a", "b", "n", "z"};
      auto by_date = [&](Uids v, const Mailbox &box) {
        auto date = [&](const std::string &u) {
          for (const Mail &m : box)
            if (m.uid == u) return m.date;
          return 0u;
        };
        std::stable_sort(v.begin(), v.end(),
                         [&](const auto &x, const auto &y) { return date(x) < date(y); });
        return v;
      };
      Poll p1{.box = first, .shown = {"a", "b"}, .new_last = 0};
      Poll p2{.box = second, .shown = by_date(shown2, second), .new_last = 1};
      Poll p3{.box = third, .shown = by_date(shown3, third), .new_last = 1};
      for (Poll *p : {&p2, &p3}) p->restart = p->hand_seen = one_shot;
      rows.push_back({names.back().c_str(), {p1, p2, p3}});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Arrivals, Sequence, ::testing::ValuesIn(arrival_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// A host's "no limit" in its own terms: the window's sum must not wrap and
// drop the requested deletions.
TEST_F(Completion, HugeMaxMailsKeepsTheWholeListingAndItsDeletions) {
  first_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour, kMailNow - 3 * kHour});
  konto_->max_mails = 0xFFFFFFFFu;
  stringlist *list = stringlist_make();
  ASSERT_EQ(stringlist_add(list, "u1"), 0);
  ASSERT_EQ(stringlist_add(list, "u2"), 0);
  ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
  stringlist_free(list);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(3) + Script{"C:DELE 1", "S:+OK", "C:DELE 2", "S:+OK"} +
      top(3, kMailNow - 3 * kHour) + quit_ok());
  expect({.error_code = 0, .number = 1, .callbacks = 2});
  EXPECT_EQ(konto_->delete_list, nullptr);
}

// The store forgets fallen-out mails by date, but never one still listed:
// its read mark would be lost.
TEST_F(Completion, ReadMarkOfAListedMailDatedBeforeTheHeadSurvives) {
  first_run({kMailNow - 5 * kHour, kMailNow - 6 * kHour});
  ASSERT_EQ(uids_mark_as(konto_, pop3lib_find_email(konto_, "u2"), UIDS_MARK_READ), 1);
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow - 6 * kHour}));
  expect({.error_code = 0, .number = 2, .number_read = 1, .callbacks = 2});
  EXPECT_NE(saved_store().find("name=\"u2\""), std::string::npos);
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
    {"piece_while_1025_free", pieces(2) + lines(1, 1021) + pieces(1) + Script{"S:"}, "", 4095, 1},
    // The rest of an over-long line is text, even a lone dot.
    {"rest_dot_is_not_the_end", {"PIECE:q", "S:.", "S:after"},
     std::string(1024, 'q') + ".\r\nafter\r\n", 1034, 0},
    {"dot_stuffed_over_long_line", {"RAW:.." + std::string(1100, 's') + "\r\n"},
     "." + std::string(1100, 's') + "\r\n", 1103, 0},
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

namespace {

// What the host hands over stands until replaced or cleared; only a UID in
// the latest list is known.
TEST_F(Completion, SeenUidsAreReplacedAndCleared) {
  ASSERT_NE(add(), nullptr);
  const char *stale[] = {"u9"};
  const char *known[] = {"u1", nullptr};
  EXPECT_EQ(pop3lib_set_seen_uids(nullptr, known, 1), -1);
  EXPECT_EQ(pop3lib_set_seen_uids(konto_, nullptr, 1), -1);
  ASSERT_EQ(pop3lib_set_seen_uids(konto_, stale, 1), 0);
  ASSERT_EQ(pop3lib_set_seen_uids(konto_, known, 2), 0);
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour}));
  expect({.error_code = 0, .number = 2, .number_new_last = 1, .callbacks = 1});
  // Cleared, a new account record knows only the store's newest date, and
  // u3 is older.
  pop3lib_free_konto(konto_);
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(pop3lib_set_seen_uids(konto_, known, 1), 0);
  ASSERT_EQ(pop3lib_set_seen_uids(konto_, nullptr, 0), 0);
  ASSERT_EQ(poll(), 0);
  run(dated_run({kMailNow - 5 * kHour, kMailNow - 4 * kHour, kMailNow - 48 * kHour}));
  expect({.error_code = 0, .number = 3, .number_new_last = 0, .callbacks = 2});
}

}  // namespace
