// Whole conversations as table rows: server lines in, exact client lines
// out, the account's fields after the run.
#include <algorithm>

#include "engine_fixture.h"

namespace {

constexpr unsigned kDone = POP3LIB_POLL_DONE;
constexpr unsigned kFailed = POP3LIB_POLL_FAILED;

// One test case. An entry in the script starts with its kind: "S:" is a line from the server, "C:"
// the exact line the client must send, and "RAW:" server bytes passed on as they stand, with their
// own line ends.
struct Row {
  const char *name;
  Script script;
  Fields after;
  std::vector<std::string> emails = {};   // uids of emails after the run, when given
  std::vector<const char *> aside = {};  // uids in delete_list before the poll
  // Handed to poll(). With 1 the client asks for "TOP 1 256" and gets body lines after the empty
  // line; with 0 it asks for "TOP 1 0", the header alone.
  int with_body = 0;
};

// A bad greeting ends the run before any login: the client answers with QUIT and sends no USER.
Script failed_login(const std::string &greeting) { return {"CONNECT", "S:" + greeting, "C:QUIT"}; }

const Row kRows[] = {
    {"happy_path_headers_only", login() + listing(2) + top(1) + top(2) + quit_ok(),
     {.error_code = 0, .error_text = "", .poll_state = kDone, .number = 2, .number_new = 0,
      .number_new_last = 0, .callbacks = 1},
     {"u1", "u2"}},
    {"happy_path_with_body",
     login() + listing(1) +
         Script{"C:TOP 1 256", "S:+OK", "S:Subject: hi", "S:", "S:body line", "S:.", "C:QUIT",
                "S:+OK"},
     {.error_code = 0, .error_text = "", .poll_state = kDone, .number = 1, .callbacks = 1},
     {"u1"},
     {},
     1},
    {"greeting_refused", failed_login("-ERR go away"),
     {.error_code = 615, .error_text = "Server antwortet:  go away", .poll_state = kFailed,
      .ssl_state = POP3LIB_SSL_FIXED, .callbacks = 1}},
    {"greeting_small_letters_is_negative", failed_login("+ok hello"),
     {.error_code = 615, .error_text = "Server antwortet: +ok hello", .callbacks = 1}},
    {"greeting_bare_err", failed_login("-ERR"),
     {.error_code = 615, .error_text = "Server antwortet: -ERR", .callbacks = 1}},
    {"user_refused", {"CONNECT", "S:+OK", "C:USER user", "S:-ERR no such user", "C:QUIT"},
     {.error_code = 621, .error_text = "Server antwortet:  no such user", .poll_state = kFailed,
      .callbacks = 1}},
    {"pass_refused",
     {"CONNECT", "S:+OK", "C:USER user", "S:+OK", "C:PASS secret", "S:-ERR bad password",
      "C:QUIT"},
     {.error_code = 622, .error_text = "Server antwortet:  bad password", .poll_state = kFailed,
      .callbacks = 1}},
    {"stat_refused", login() + Script{"S:-ERR locked", "C:QUIT"},
     {.error_code = 613, .error_text = "Server antwortet:  locked", .callbacks = 1}},
    {"stat_nothing_after_ok", login() + Script{"S:+OK   ", "C:QUIT"},
     {.error_code = 613, .error_text = "Server antwortet: +OK   ", .poll_state = kFailed,
      .callbacks = 1}},
    // 105 is the regular end of an empty maildrop: completion clears it.
    {"stat_zero", login() + Script{"S:+OK 0 0", "C:QUIT"},
     {.error_code = 0, .error_text = "", .poll_state = kDone, .number = 0, .callbacks = 1},
     {}},
    {"stat_letters_as_count", login() + Script{"S:+OK many 0", "C:QUIT"},
     {.error_code = 0, .poll_state = kDone, .number = 0, .callbacks = 1}},
    // The size is for the record only: a count alone is enough.
    {"stat_without_size",
     login() + Script{"S:+OK 1", "C:LIST", "S:+OK", "S:1 10", "S:.", "C:UIDL", "S:+OK", "S:1 u1",
                      "S:."} +
         top(1) + quit_ok(),
     {.error_code = 0, .poll_state = kDone, .number = 1, .callbacks = 1},
     {"u1"}},
    // Dropped: the run waits, and only the input time-out ends it.
    {"stat_count_glued_to_text", login() + Script{"S:+OK 3x", "ITIMEOUT"},
     {.error_code = 603, .error_text = "Keine Antwort von \"pop.example.org\"",
      .poll_state = kFailed, .callbacks = 1}},
    {"list_refused", login() + Script{"S:+OK 1 10", "C:LIST", "S:-ERR no list", "C:QUIT"},
     {.error_code = 610, .error_text = "Server antwortet:  no list", .callbacks = 1}},
    {"list_line_only_number", login() + Script{"S:+OK 1 10", "C:LIST", "S:+OK", "S:5", "C:QUIT"},
     {.error_code = 610, .error_text = "5", .poll_state = kFailed, .callbacks = 1}},
    {"list_line_tab", login() + Script{"S:+OK 1 10", "C:LIST", "S:+OK", "S:1\t100", "C:QUIT"},
     {.error_code = 610, .error_text = "1\t100", .callbacks = 1}},
    {"list_blank_lines_dropped_empty_line_ends",
     login() + Script{"S:+OK 1 10", "C:LIST", "S:+OK", "S:  \t ", "S:   1 700", "S:", "C:UIDL",
                      "S:+OK", "S:1 u1", "S:."} +
         top(1) + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    {"uidl_refused",
     login() + Script{"S:+OK 1 10", "C:LIST", "S:+OK", "S:1 10", "S:.", "C:UIDL", "S:-ERR nope",
                      "C:QUIT"},
     {.error_code = 611, .error_text = "Server antwortet:  nope", .callbacks = 1}},
    // A listing that cannot be read, as in LIST: never an empty maildrop.
    {"uidl_line_only_number",
     login() + Script{"S:+OK 1 10", "C:LIST", "S:+OK", "S:1 10", "S:.", "C:UIDL", "S:+OK", "S:1",
                      "C:QUIT"},
     {.error_code = 611, .error_text = "1", .poll_state = kFailed, .callbacks = 1}},
    // A mail number that is negative or does not fit names no message: the
    // line is outside every window (cut to 32 bits it named mail 1, and -1
    // asked for TOP 4294967295).
    {"mail_numbers_that_do_not_fit_are_dropped",
     login() + Script{"S:+OK 2 20", "C:LIST", "S:+OK", "S:1 10", "S:4294967298 10", "S:-1 10",
                      "S:2147483648 10", "S:.", "C:UIDL", "S:+OK", "S:1 u1", "S:4294967297 x",
                      "S:-1 y", "S:2147483648 z", "S:."} +
         top(1) + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    // A NUL cuts a UID's text short: the mail stands without a UID, neither
    // sharing nor taking the pending deletion of the UID its text starts with.
    {"uid_with_nul_has_no_uid",
     login() + Script{"S:+OK 2 20", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:.", "C:UIDL",
                      "S:+OK", "S:" + std::string("1 u\0id\xff", 7), "S:2 u2", "S:."} +
         top(1) + top(2) + quit_ok(),
     {.error_code = 0, .number = 2, .callbacks = 1},
     {"(null)", "u2"},
     {"u"}},
    {"uidl_unknown_number",
     login() + Script{"S:+OK 2 10", "C:LIST", "S:+OK", "S:1 10", "S:.", "C:UIDL", "S:+OK",
                      "S:2 u2", "C:QUIT"},
     {.error_code = 612, .error_text = "", .poll_state = kFailed, .callbacks = 1}},
    {"uidl_forms_inner_and_leading_blanks",
     login() + Script{"S:+OK 2 10", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:.", "C:UIDL",
                      "S:+OK", "S:\t1 two words", "S:2  lead", "S:."} +
         top(1) + top(2) + quit_ok(),
     {.error_code = 0, .number = 2, .callbacks = 1},
     {"two words", " lead"}},
    {"top_refused", login() + listing(1) + Script{"C:TOP 1 0", "S:-ERR gone", "C:QUIT"},
     {.error_code = 616, .error_text = "Server antwortet:  gone", .callbacks = 1}},
    {"dele_refused",
     login() + listing(2) + Script{"C:DELE 1", "S:-ERR locked", "C:QUIT"},
     {.error_code = 617, .error_text = "Server antwortet:  locked", .poll_state = kFailed,
      .callbacks = 1},
     {},
     {"u1"}},
    {"dele_then_top", login() + listing(2) + Script{"C:DELE 1", "S:+OK"} + top(2) + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u2"},
     {"u1"}},
    {"quit_refused", login() + listing(1) + top(1) + Script{"C:QUIT", "S:-ERR later"},
     {.error_code = 614, .error_text = "Server antwortet:  later", .poll_state = kFailed,
      .callbacks = 1}},
    {"header_ends_without_empty_line",
     login() + listing(1) + Script{"C:TOP 1 0", "S:+OK", "S:Subject: x", "S:."} + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {"u1"}},
    {"line_after_header_end_dropped",
     login() + listing(1) +
         Script{"C:TOP 1 0", "S:+OK", "S:Subject: x", "S:", "S:ignored", "S:", "S:."} + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1}},
    // An over-long reply stands as its first 1024 bytes; its rest is no reply.
    {"over_long_reply_is_its_first_piece",
     login() + Script{"RAW:+OK 1 10 " + std::string(1100, 'x') + "\r\n", "C:LIST", "S:+OK",
                      "S:1 10", "S:.", "C:UIDL"},
     {.callbacks = 0}},
    {"over_long_refusal_is_one_refusal",
     login() + Script{"RAW:-ERR " + std::string(3000, 'x') + "\r\n", "C:QUIT"},
     {.error_code = 613, .callbacks = 1}},
    // The rest of a UIDL line with a long UID is not a listing line of its own.
    {"over_long_uidl_line_keeps_the_mail",
     login() + Script{"S:+OK 1 10", "C:LIST", "S:+OK", "S:1 10", "S:.", "C:UIDL", "S:+OK",
                      "RAW:1 " + std::string(1500, 'k') + "\r\n", "S:."} +
         top(1) + quit_ok(),
     {.error_code = 0, .number = 1, .callbacks = 1},
     {std::string(1022, 'k')}},
    {"raw_bytes_cut_at_crlf_and_lf",
     {"CONNECT", "RAW:+OK hi\r\n", "C:USER user", "RAW:+O", "RAW:K\n", "C:PASS secret",
      "RAW:+OK\r\n+OK 1 5\r\n", "C:STAT", "C:LIST"},
     {.callbacks = 0}},
};

// GoogleTest prints a failing parameter through this function; the row's name says more than a
// dump of its bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class Conversation : public EngineTest, public ::testing::WithParamInterface<Row> {};

// The order matters: the account must exist before deletions can be set aside, and these must be
// in place before poll() starts the run that takes them up. The script then drives the
// conversation, and the account is examined after its last entry.
TEST_P(Conversation, Runs) {
  const Row &row = GetParam();
  ASSERT_NE(add(), nullptr);
  for (const char *uid : row.aside) set_aside(uid);
  ASSERT_EQ(poll(row.with_body), 0);
  run(row.script);
  expect(row.after);
  // An empty emails member is ambiguous: it may mean "not checked" or "no mail expected". A number
  // of 0 settles it, so stat_zero demands an empty list, while line_after_header_end_dropped, with
  // number 1 and no UIDs, leaves the list unchecked.
  if (!row.emails.empty() || row.after.number == 0u) {
    EXPECT_EQ(uids(konto_->emails), row.emails);
  }
  // Unfinished rows end by the input time-out, so no session outlives the test.
  if (pop3_sessions != nullptr) scripted::fire_input_timeout();
  EXPECT_EQ(pop3_sessions, nullptr);
}

// The row's name becomes part of the test's name, so each must be unique in its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Conversation, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Header lines longer than the layer's pieces: the line is its first 1024
// bytes, and nothing after them on the same line may pass for a field.
struct LongHeaderRow {
  const char *name;
  std::string raw;  // header bytes, CR LF included
  // The address the parsed header must report, "" when no genuine From line was sent.
  const char *from_address;
  std::string subject;
};

void PrintTo(const LongHeaderRow &row, std::ostream *os) { *os << row.name; }

// Exactly one full piece: "X-Pad: " is 7 bytes and 1017 letters follow, 1024 in all, with no line
// end. Whatever is appended therefore lands at the very start of the next piece, where it would
// look like a line of its own. Changing the length by one byte would lose that alignment.
const std::string kPad = "X-Pad: " + std::string(1024 - 7, 'A');

// In the first row the genuine From line must survive the forged one; in the second no genuine one
// exists, so the address stays empty. The subject row expects 1015 letters, because "Subject: "
// takes 9 of the 1024 bytes kept.
const LongHeaderRow kLongHeaderRows[] = {
    {"forged_from_after_padding",
     "From: Real <real@example.org>\r\n" + kPad + "From: CEO <ceo@bank.example>\r\n",
     "real@example.org", ""},
    {"forged_from_after_two_pieces",
     kPad + kPad + "From: CEO <ceo@bank.example>\r\nSubject: s\r\n", "", "s"},
    {"long_subject_is_cut_not_empty", "Subject: " + std::string(1500, 's') + "\r\n", "",
     std::string(1024 - 9, 's')},
    // 2048 bytes: the rest is empty and must not end the header early.
    {"rest_is_empty", kPad + kPad + "\r\nSubject: after\r\n", "", "after"},
};

class LongHeader : public EngineTest, public ::testing::WithParamInterface<LongHeaderRow> {};

// The row's bytes go in as the answer to TOP, followed by the empty line that ends the header and
// the dot that ends the reply. The bytes are sent raw because the rows need control over where
// line ends fall.
TEST_P(LongHeader, TakesTheFirstPieceOnly) {
  const LongHeaderRow &r = GetParam();
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(1) + Script{"C:TOP 1 0", "S:+OK", "RAW:" + r.raw, "S:", "S:."} +
      quit_ok());
  ASSERT_NE(konto_->emails, nullptr);
  const mailhdr *header = konto_->emails->header;
  EXPECT_EQ(konto_->emails->header_done, 1);
  EXPECT_STREQ(mailhdr_from_address(header), r.from_address);
  // Compared as a whole string, so a subject that was cut at the wrong byte fails as well as one
  // that is missing.
  EXPECT_EQ(std::string(mailhdr_subject(header)), r.subject);
}

INSTANTIATE_TEST_SUITE_P(Rows, LongHeader, ::testing::ValuesIn(kLongHeaderRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The listing window: only the newest max_mails + pending deletions are listed.
struct WindowRow {
  // 0 lifts the limit: the last row fetches all 20 mails.
  unsigned max_mails;
  int aside;  // mails waiting for deletion that the server no longer has
  int stat;
  // Follows from the other members when a limit is set: stat - (max_mails + aside) + 1, but at
  // least 1. With 16, 2 and 20 this is 20 - 18 + 1 = 3.
  int first;  // lowest number fetched
};

class Window : public EngineTest, public ::testing::WithParamInterface<WindowRow> {};

// The mails set aside have UIDs the server does not list, so the script holds no DELE. They still
// widen the window, since the count is taken before the client can know which of them exist.
TEST_P(Window, FetchesTheNewest) {
  const WindowRow &w = GetParam();
  ASSERT_NE(add(), nullptr);
  konto_->max_mails = w.max_mails;
  for (int i = 0; i < w.aside; ++i) set_aside(("gone" + std::to_string(i)).c_str());
  ASSERT_EQ(poll(), 0);
  // Checked before any server line is played: the count is already fixed when the poll starts.
  EXPECT_EQ(session()->delete_count, static_cast<uint32_t>(w.aside));
  Script s = login() + listing(w.stat);
  // Client lines must match exactly, so a TOP for a mail below the window fails the run just as a
  // missing one does.
  for (int i = w.first; i <= w.stat; ++i) s = s + top(i);
  run(s + quit_ok());
  expect({.error_code = 0, .number = static_cast<unsigned>(w.stat - w.first + 1), .callbacks = 1});
  // The list keeps the server's order, so its head is the oldest mail fetched.
  EXPECT_EQ(konto_->emails->uid, "u" + std::to_string(w.first));
}

// In turn: 16 of 20 mails, so 5 to 20; the same with two pending deletions, so 3 to 20; a maildrop
// that just fills the window; and no limit.
INSTANTIATE_TEST_SUITE_P(Rows, Window,
                         ::testing::Values(WindowRow{16, 0, 20, 5}, WindowRow{16, 2, 20, 3},
                                           WindowRow{16, 0, 16, 1}, WindowRow{0, 0, 20, 1}));

TEST_F(EngineTest, ListLineKeepsNumberAndSizeWithLeadingBlanks) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  // The script stops once the client has sent UIDL, which leaves the session open and its mail
  // list readable between LIST and UIDL.
  run(login() + Script{"S:+OK 5 700", "C:LIST", "S:+OK", "S:   5 700", "S:.", "C:UIDL"});
  pop3lib_email *m = session()->mails;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->number, 5u);
  EXPECT_EQ(m->size, 700);
  // The header object is there from the LIST line on, before any TOP has been sent.
  EXPECT_NE(m->header, nullptr);
  // Carries on the same conversation. The final dot is held back so that the UID can be read while
  // the UIDL reply is still open.
  run({"S:+OK", "S:5 a", "S:5 b"});
  EXPECT_STREQ(session()->mails->uid, "b") << "a later line with the same number replaces the UID";
  // Two UIDL lines for number 5 still lead to a single TOP.
  run(Script{"S:."} + top(5) + quit_ok());
}

// The selection: oldest_uid cuts the older mails, the store's invisible
// marks drop mails, and the delete list comes before both.
struct SelectRow {
  const char *name;
  // Null leaves the account without a cut.
  const char *oldest_uid;
  std::vector<const char *> invisible;
  std::vector<const char *> aside;
  // The exact commands in the order of the mail numbers, with deletions and fetches mixed: "DELE
  // 3", "TOP 4", "DELE 5".
  Script commands;  // after the listing of five mails
  std::vector<std::string> emails;
};

void PrintTo(const SelectRow &c, std::ostream *os) { *os << c.name; }

class Selection : public EngineTest, public ::testing::WithParamInterface<SelectRow> {};

// Both the invisible marks and the deletions must be in place before poll(), as the selection is
// made once the listing of the five mails is complete.
TEST_P(Selection, ChoosesMails) {
  const SelectRow &r = GetParam();
  ASSERT_NE(add(), nullptr);
  if (r.oldest_uid != nullptr) konto_->oldest_uid = SLAB_STRDUP(r.oldest_uid);
  uids_remove_unused_accounts();  // loads the store, as every poll does
  for (const char *uid : r.invisible) ASSERT_EQ(uids_add(konto_, uid, UIDS_MARK_INVISIBLE), 1);
  for (const char *uid : r.aside) set_aside(uid);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(5) + r.commands + quit_ok());
  expect({.error_code = 0, .callbacks = 1});
  EXPECT_EQ(uids(konto_->emails), r.emails);
}

// The cut and the deletions act independently. With "u3" as oldest and "u1" set aside, mail 1 is
// deleted although it is older, mail 2 is neither deleted nor fetched, and 3 to 5 are fetched.
// When "u3" itself is deleted it still marks the place of the cut, so 1 and 2 stay unfetched. If
// the oldest UID is not in the listing, there is no place to cut and everything is fetched.
const SelectRow kSelectRows[] = {
    {"nothing_to_cut", nullptr, {}, {}, top(1) + top(2) + top(3) + top(4) + top(5),
     {"u1", "u2", "u3", "u4", "u5"}},
    {"cut_before_oldest", "u3", {}, {}, top(3) + top(4) + top(5), {"u3", "u4", "u5"}},
    {"oldest_not_listed_cuts_nothing", "u9", {}, {}, top(1) + top(2) + top(3) + top(4) + top(5),
     {"u1", "u2", "u3", "u4", "u5"}},
    {"deletion_before_the_cut", "u3", {}, {"u1"},
     Script{"C:DELE 1", "S:+OK"} + top(3) + top(4) + top(5), {"u3", "u4", "u5"}},
    {"oldest_itself_deleted_keeps_the_newer", "u3", {}, {"u3", "u5"},
     Script{"C:DELE 3", "S:+OK"} + top(4) + Script{"C:DELE 5", "S:+OK"}, {"u4"}},
    {"deleted_before_oldest_still_cut_after", "u3", {}, {"u2"},
     Script{"C:DELE 2", "S:+OK"} + top(3) + top(4) + top(5), {"u3", "u4", "u5"}},
    {"invisible_dropped", "u2", {"u4"}, {}, top(2) + top(3) + top(5), {"u2", "u3", "u5"}},
    {"everything_invisible_sends_quit", nullptr, {"u1", "u2", "u3", "u4", "u5"}, {}, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Selection, ::testing::ValuesIn(kSelectRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A UIDL line that cannot be read fails the run: the held mails and the
// pending deletion stay for the next run, which then deletes the mail.
TEST_F(EngineTest, UnreadableUidlLineKeepsMailsAndDeletions) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + listing(2) + top(1) + top(2) + quit_ok());
  ASSERT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u2"}));
  stringlist *list = stringlist_make();
  ASSERT_EQ(stringlist_add(list, "u2"), 0);
  ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
  stringlist_free(list);
  ASSERT_EQ(poll(), 0);
  run(login() + Script{"S:+OK 2 20", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:.", "C:UIDL",
                       "S:+OK", "S:1 u1", "S:2U2", "C:QUIT"});
  expect({.error_code = POP3LIB_ERR_UIDL, .error_text = "2U2",
          .poll_state = POP3LIB_POLL_DONE | POP3LIB_POLL_FAILED, .number = 1, .callbacks = 2});
  EXPECT_EQ(konto_->change_code, 0);
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(uids(konto_->delete_list), (std::vector<std::string>{"u2"}));
  ASSERT_EQ(poll(), 0);
  run(login() + listing(2) + top(1) + Script{"C:DELE 2", "S:+OK"} + quit_ok());
  expect({.error_code = 0, .number = 1, .number_new_last = 0, .callbacks = 3});
  EXPECT_EQ(konto_->delete_list, nullptr);
}

// A command the layer does not take gets no answer: whichever write fails,
// the run ends there as a lost connection, writes nothing more, and the
// account keeps its mails and its pending deletion.
TEST_F(EngineTest, FailedWriteEndsTheRunAndChangesNothing) {
  const Script second = login() + listing(2) + top(1) + Script{"C:DELE 2", "S:+OK"} + quit_ok();
  const int writes = static_cast<int>(std::count_if(
      second.begin(), second.end(), [](const std::string &s) { return s.rfind("C:", 0) == 0; }));
  for (int k = 0; k < writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " fails");
    ASSERT_NE(add(), nullptr);
    callbacks_ = 0;
    ASSERT_EQ(poll(), 0);
    run(login() + listing(2) + top(1) + top(2) + quit_ok());
    stringlist *list = stringlist_make();
    ASSERT_EQ(stringlist_add(list, "u2"), 0);
    ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
    stringlist_free(list);
    ASSERT_EQ(poll(), 0);
    scripted::set_printf_fails_after(k);
    const size_t written_before = scripted::written().size();
    for (const std::string &s : second) {
      if (s == "CONNECT") step(s);
      if (s.rfind("S:", 0) == 0 && scripted::connected()) step(s);
    }
    scripted::set_printf_fails_after(-1);
    EXPECT_EQ(scripted::written().size() - written_before, static_cast<size_t>(k));
    seen_ = scripted::written().size();
    expect({.error_code = POP3LIB_ERR_CONNECT, .poll_state = POP3LIB_POLL_DONE | POP3LIB_POLL_FAILED,
            .number = 1, .callbacks = 2});
    EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1"}));
    EXPECT_EQ(uids(konto_->delete_list), (std::vector<std::string>{"u2"}));
    EXPECT_EQ(pop3_sessions, nullptr);
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

TEST_F(EngineTest, MailWithoutUidIsFetchedAndNeverCut) {
  ASSERT_NE(add(), nullptr);
  konto_->oldest_uid = SLAB_STRDUP("u2");
  ASSERT_EQ(poll(), 0);
  // Mail 1 has no UIDL line: it is dropped by the cut like any older mail,
  // mail 3 without a UID survives it and is fetched.
  run(login() + Script{"S:+OK 3 30", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:3 10", "S:.",
                       "C:UIDL", "S:+OK", "S:2 u2", "S:."} +
      top(2) + top(3) + quit_ok());
  // "(null)" is how the missing UID of mail 3 shows up in the comparison.
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u2", "(null)"}));
}

}  // namespace

namespace {

// Sizes in listing lines read as atoi reads them, except that what does not
// fit into the record is clamped: never negative, never wrapped.
TEST_F(EngineTest, ListSizesAreClampedToTheRecord) {
  constexpr int32_t kMax = INT32_MAX;
  // Each pair is the text after the message number and the size expected. The values sit at the
  // 32-bit and 64-bit edges: 4294967297 would wrap to 1 and -2147483649 to the maximum if the
  // upper bits were merely dropped. The long run of zeros before 12 shows that the value decides,
  // not the number of digits. Text without a leading number, such as "--4", counts as 0.
  const std::pair<const char *, int32_t> sizes[] = {
      {"0", 0},
      {"7", 7},
      {"+5", 5},
      {"-1", 0},
      {"-5", 0},
      {"12abc", 12},
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"4294967296", kMax},
      {"4294967297", kMax},
      {"-2147483649", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", kMax},
      {"100000000000000000000000", kMax},
      {"0000000000000000000000000012", 12},
      {"\v3", 3},
      {"--4", 0},
      {"x", 0}};
  const int n = static_cast<int>(sizeof sizes / sizeof sizes[0]);
  ASSERT_NE(add(), nullptr);
  // Lifts the listing window, so that every row of the table stays in the session's list.
  konto_->max_mails = 0;
  ASSERT_EQ(poll(), 0);
  Script s = login() + Script{"S:+OK " + std::to_string(n) + " 1000", "C:LIST", "S:+OK"};
  for (int i = 0; i < n; ++i) s.push_back("S:" + std::to_string(i + 1) + " " + sizes[i].first);
  // Ends at the client's UIDL, while the records are still held by the session.
  s.insert(s.end(), {"S:.", "C:UIDL"});
  run(s);
  int i = 0;
  for (const pop3lib_email *m = session()->mails; m != nullptr; m = m->next, ++i) {
    // Guards the index into the table should the session hold more records than were listed.
    ASSERT_LT(i, n);
    EXPECT_EQ(m->size, sizes[i].second) << sizes[i].first;
  }
  // Catches records that were dropped: the loop alone would pass on a list that is too short.
  EXPECT_EQ(i, n);
  // The UIDL reply never comes, so the time-out has to end the session.
  scripted::fire_input_timeout();
}

}  // namespace

namespace {

// A LIST that names a message twice still lists one message, which UIDL
// then names.
TEST_F(EngineTest, MessageListedTwiceIsOneMail) {
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  run(login() + Script{"S:+OK 2 30", "C:LIST", "S:+OK", "S:1 10", "S:1 20", "S:2 30", "S:.",
                       "C:UIDL", "S:+OK", "S:1 u1", "S:2 u2", "S:."} +
      top(1) + top(2) + quit_ok());
  expect({.error_code = 0, .number = 2, .callbacks = 1});
  EXPECT_EQ(uids(konto_->emails), (std::vector<std::string>{"u1", "u2"}));
  // The first LIST line sets the size, 10, and the repeated one with 20 changes nothing. UIDL
  // differs here: there a later line replaces the UID.
  EXPECT_EQ(konto_->emails->size, 10);
}

// The host learns through the debug handle why a deletion it asked for was
// not made.
TEST_F(EngineTest, UidListedTwiceIsReportedNotDeleted) {
  // Static because the sink is a lambda without captures and could not reach an ordinary local. It
  // is cleared because it would keep its lines if the test ran again in the same process.
  static std::vector<std::string> lines;
  lines.clear();
  debug_enable(dh_pop3lib, 1);
  debug_set_sink([](int, const char *text, void *) { lines.emplace_back(text); }, nullptr);
  ASSERT_NE(add(), nullptr);
  ASSERT_EQ(poll(), 0);
  // The first run only fills the account with two mails that share a UID, so there is something to
  // ask a deletion for.
  run(login() + Script{"S:+OK 2 30", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:.", "C:UIDL",
                       "S:+OK", "S:1 same", "S:2 same", "S:."} +
      top(1) + top(2) + quit_ok());
  stringlist *list = stringlist_make();
  ASSERT_EQ(stringlist_add(list, "same"), 0);
  ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
  stringlist_free(list);
  // One UID in the request matches both mails, so two records are waiting.
  EXPECT_EQ(count(konto_->delete_list), 2u);
  ASSERT_EQ(poll(), 0);
  // The second run has no DELE: "same" does not tell which mail is meant, so both are fetched
  // again.
  run(login() + Script{"S:+OK 2 30", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:.", "C:UIDL",
                       "S:+OK", "S:1 same", "S:2 same", "S:."} +
      top(1) + top(2) + quit_ok());
  // The sink is removed before the checks, so that it gets no output from later tests.
  debug_set_sink(nullptr, nullptr);
  debug_enable(dh_pop3lib, 0);
  // The callbacks add up over both polls, hence 2, while number describes the last run alone.
  expect({.error_code = 0, .number = 2, .callbacks = 2});
  // The requests are dropped rather than kept for the next poll, although nothing was deleted.
  EXPECT_EQ(konto_->delete_list, nullptr);
  bool reported = false;
  for (const std::string &l : lines)
    reported |= l.find("listed 2 times") != std::string::npos;
  EXPECT_TRUE(reported);
}

// While a run is under way the host may read an account's lists (from
// another account's callback, say): every action there is one the header
// defines, also for a deletion the run does not make and for held records
// the fast conversation takes over.
TEST_F(EngineTest, ListsShowOnlyDefinedActionsDuringARun) {
  // True for an empty list too. The range check relies on NONE being the lowest and RETR the
  // highest action in the enumeration.
  auto defined = [](const pop3lib_email *list) {
    for (const pop3lib_email *m = list; m != nullptr; m = m->next)
      if (m->action < POP3LIB_ACTION_NONE || m->action > POP3LIB_ACTION_RETR) return false;
    return true;
  };
  // Starts with the reply to STAT, so whatever is put in front of it must end with "C:STAT". Mails
  // 1 and 2 share a UID, which makes a deletion by that UID ambiguous, and mail 3 has one of its
  // own.
  const Script listed = Script{"S:+OK 3 30", "C:LIST", "S:+OK", "S:1 10", "S:2 10", "S:3 10",
                               "S:.", "C:UIDL", "S:+OK", "S:1 same", "S:2 same", "S:3 other",
                               "S:."};
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast);
    // The switch takes no account, so it holds beyond this one and has to be set back at the end
    // of each pass.
    pop3lib_set_fast_poll(fast);
    ASSERT_NE(add(), nullptr);
    ASSERT_EQ(poll(), 0);
    // Only the first fast run asks for the capabilities, between greeting and USER; the second
    // script has no CAPA in either mode.
    const Script capa = fast != 0 ? Script{"C:CAPA", "S:+OK", "S:TOP", "S:."} : Script{};
    Script first = Script{"CONNECT", "S:+OK ready"} + capa +
                   Script{"C:USER user", "S:+OK", "C:PASS secret", "S:+OK", "C:STAT"} + listed +
                   top(1) + top(2) + top(3) + quit_ok();
    run(first);
    stringlist *list = stringlist_make();
    ASSERT_EQ(stringlist_add(list, "same"), 0);
    ASSERT_EQ(pop3lib_delete_mails(konto_, list), 0);
    stringlist_free(list);
    ASSERT_EQ(poll(), 0);
    // In fast mode mail 3 needs no second TOP, since its record from the first run is taken over.
    // Mails 1 and 2 are fetched again in both modes.
    Script second = Script{"CONNECT", "S:+OK ready", "C:USER user", "S:+OK", "C:PASS secret",
                           "S:+OK", "C:STAT"} +
                    listed + top(1) + top(2) + (fast != 0 ? Script{} : top(3)) + quit_ok();
    // Cuts the second run just after the first TOP command: the selection has been made by then,
    // but no mail has been fetched yet. The command must occur in the script, because the slices
    // below step one past the place found.
    const size_t selected = std::find(second.begin(), second.end(), "C:TOP 1 0") - second.begin();
    run(Script(second.begin(), second.begin() + static_cast<long>(selected) + 1));
    EXPECT_TRUE(defined(konto_->delete_list));
    EXPECT_TRUE(defined(konto_->emails));
    run(Script(second.begin() + static_cast<long>(selected) + 1, second.end()));
    // Still 3 in fast mode: two mails fetched and one taken over.
    expect({.error_code = 0, .number = 3});
    EXPECT_TRUE(defined(konto_->emails));
    pop3lib_set_fast_poll(0);
    // Each pass needs an account with no records from the other mode. The pointer is cleared so
    // that nothing reaches the freed account.
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

}  // namespace
