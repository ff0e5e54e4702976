/*
 * Drives the account records through the library's calls: adding, finding, changing and releasing
 * accounts, moving mails to the delete list, and the mail window that all accounts share out.
 * LibraryTest starts the library before each fixture test, stops it afterwards and compares the
 * live allocations, so a record left in pop3_konto is released by pop3lib_exit, while one outside
 * the list must be freed by the test. The tests for failed allocations arm slab_fail_nth just
 * before the call under test. The last test needs no running library and checks only the field
 * order of pop3lib_session.
 */
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "mail_records.h"
#include "maillib.h"
#include "pop3lib_internal.h"

namespace {

using AccountsTest = LibraryTest;

// The user is the same each time, so the numbered server name is what keeps the accounts from
// being taken as duplicates. A refused account stays in the result as nullptr for the caller to
// check.
std::vector<pop3lib_konto *> add_accounts(unsigned n) {
  std::vector<pop3lib_konto *> v;
  for (unsigned i = 0; i < n; ++i) {
    std::string server = "pop" + std::to_string(i) + ".example";
    v.push_back(pop3lib_add_konto(server.c_str(), 995, "u", "p"));
  }
  return v;
}

// The accounts the library holds, by its own list.
std::vector<pop3lib_konto *> listed_accounts() {
  std::vector<pop3lib_konto *> v;
  for (pop3lib_konto *k = pop3_konto; k != nullptr; k = k->next) v.push_back(k);
  return v;
}

// The rows fit 128 divided by the number of accounts, rounded down and held between 1 and 16: 8
// accounts give 16, 9 give 14 (14.2), 10 give 12 (12.8), and 300 would give 0 but get 1.
struct WindowRow {
  unsigned accounts;
  uint32_t window;
  // GoogleTest finds this friend by argument lookup and shows it for a failed row instead of the
  // struct's raw bytes.
  friend void PrintTo(const WindowRow &r, std::ostream *os) { *os << r.accounts << " accounts"; }
};

class WindowTest : public LibraryTest, public ::testing::WithParamInterface<WindowRow> {};

TEST_P(WindowTest, EveryAccountGetsTheShareOfTheLast) {
  for (pop3lib_konto *k : add_accounts(GetParam().accounts)) ASSERT_NE(k, nullptr);
  const auto listed = listed_accounts();
  ASSERT_EQ(listed.size(), GetParam().accounts);
  // Checked only once all accounts exist: adding one also lowers the windows of those before it,
  // so the first must show the same value as the last.
  for (pop3lib_konto *k : listed) EXPECT_EQ(k->max_mails, GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowTest,
                         ::testing::Values(WindowRow{1, 16}, WindowRow{8, 16}, WindowRow{9, 14},
                                           WindowRow{10, 12}, WindowRow{16, 8},
                                           WindowRow{128, 1}, WindowRow{129, 1},
                                           WindowRow{300, 1}));

// Ten accounts get 12 each. Eight would get 16 if they were added afresh, but a release does not
// work the windows out again, so the remaining ones keep 12. One of the two released is the list's
// head, the other lies inside it.
TEST_F(AccountsTest, ReleasingLeavesTheOthersWindows) {
  auto accounts = add_accounts(10);
  pop3lib_free_konto(accounts[0]);
  pop3lib_free_konto(accounts[5]);
  const auto listed = listed_accounts();
  ASSERT_EQ(listed.size(), 8u);
  for (pop3lib_konto *k : listed) EXPECT_EQ(k->max_mails, 12u);
}

// Server and user together, without regard to case, identify an account. The second call returns
// the first record and drops its own port and password. The null next pointer shows that no second
// record was linked, and the window of 16 is still that of a single account.
TEST_F(AccountsTest, DuplicateByCaseReturnsTheExistingRecordUnchanged) {
  pop3lib_konto *a = pop3lib_add_konto("Pop.Example", 110, "Anna", "secret");
  pop3lib_konto *b = pop3lib_add_konto("pop.example", 2110, "ANNA", "other");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->port, 110);
  EXPECT_STREQ(a->password, "secret");
  EXPECT_EQ(a->max_mails, 16u);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(pop3lib_find_konto("POP.EXAMPLE", "anna"), a);
  EXPECT_EQ(pop3lib_find_konto("pop.example", "bert"), nullptr);
}

// A null password is stored as an empty string, so password can be read without a null check. The
// last line asks the same of a password given as "".
TEST_F(AccountsTest, NewRecordHasItsDefaults) {
  pop3lib_konto *k = pop3lib_add_konto("pop.example", 995, "anna", nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_STREQ(k->password, "");
  EXPECT_EQ(k->top_lines, 256u);
  EXPECT_EQ(k->mark_known, 1);
  EXPECT_EQ(k->daemon_value_1, 900);
  EXPECT_EQ(k->daemon_value_2, -1);
  EXPECT_EQ(k->daemon_value_3, 0);
  EXPECT_EQ(k->poll_state, 0u);
  EXPECT_EQ(k->error_code, 0);
  EXPECT_STREQ(k->error_text, "");
  EXPECT_EQ(k->emails, nullptr);
  EXPECT_EQ(k->delete_list, nullptr);
  EXPECT_EQ(pop3lib_add_konto("pop2.example", 995, "anna", "")->password[0], '\0');
}

// Port is the configured one, connect_port the one dialled. Only 110 makes them differ: it is
// dialled as 995 in the state POP3LIB_SSL_TRY_SSL. Every other row, 0 included, keeps its own port
// and is POP3LIB_SSL_FIXED.
struct PortRow {
  uint16_t port;
  uint16_t connect_port;
  int32_t ssl_state;
  friend void PrintTo(const PortRow &r, std::ostream *os) { *os << "port " << r.port; }
};

class PortTest : public LibraryTest, public ::testing::WithParamInterface<PortRow> {};

TEST_P(PortTest, OnlyPort110TriesSslFirst) {
  pop3lib_konto *k = pop3lib_add_konto("pop.example", GetParam().port, "anna", "x");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->port, GetParam().port);
  EXPECT_EQ(k->connect_port, GetParam().connect_port);
  EXPECT_EQ(k->ssl_state, GetParam().ssl_state);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTest,
                         ::testing::Values(PortRow{110, 995, POP3LIB_SSL_TRY_SSL},
                                           PortRow{995, 995, POP3LIB_SSL_FIXED},
                                           PortRow{8110, 8110, POP3LIB_SSL_FIXED},
                                           PortRow{0, 0, POP3LIB_SSL_FIXED}));

// User and password go into command lines that end at a line break, so "anna\r\nDELE 1" would send
// a second command. A lone CR or LF is refused as well. The list must still be empty afterwards,
// since a refused record may not stay linked.
TEST_F(AccountsTest, LineBreaksInUserOrPasswordAreRefused) {
  EXPECT_EQ(pop3lib_add_konto("pop.example", 110, "anna\r\nDELE 1", "x"), nullptr);
  EXPECT_EQ(pop3lib_add_konto("pop.example", 110, "anna", "x\nDELE 1"), nullptr);
  EXPECT_EQ(pop3lib_add_konto("pop.example", 110, "anna", "x\r"), nullptr);
  EXPECT_EQ(pop3_konto, nullptr);
  EXPECT_EQ(pop3lib_add_konto("", 110, "anna", "x"), nullptr);
  EXPECT_EQ(pop3lib_add_konto(nullptr, 110, "anna", "x"), nullptr);
  EXPECT_EQ(pop3lib_add_konto("pop.example", 110, "", "x"), nullptr);
  EXPECT_EQ(pop3lib_add_konto("pop.example", 110, nullptr, "x"), nullptr);
  EXPECT_EQ(pop3_konto, nullptr);
}

// The rows work on one record in turn, so kept is the password after that row: the refused ones
// leave "old", the accepted ones build on each other. A space inside a password is allowed.
TEST_F(AccountsTest, ChangePasswordRules) {
  pop3lib_konto *k = pop3lib_add_konto("pop.example", 110, "anna", "old");
  ASSERT_NE(k, nullptr);
  struct {
    const char *password;
    int result;
    const char *kept;
  } rows[] = {
      {nullptr, -2, "old"}, {"", -2, "old"},      {"a\r\nQUIT", -2, "old"},
      {"b\n", -2, "old"},   {"new", 0, "new"},    {"ne w", 0, "ne w"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(pop3lib_change_password(k, row.password), row.result)
        << (row.password ? row.password : "(null)");
    EXPECT_STREQ(k->password, row.kept);
  }
  // Makes the next allocation fail. That is told apart from a refused password by -1 instead of
  // -2, and the old password must survive, so it may be released only once the new copy exists.
  slab_fail_nth(1);
  EXPECT_EQ(pop3lib_change_password(k, "other"), -1);
  EXPECT_STREQ(k->password, "ne w");
}

// A port change works out ssl_state and connect_port again in both directions, so nothing of the
// earlier port may remain: 995 to 110 dials 995 but tries SSL, then 2110 dials 2110 as fixed.
TEST_F(AccountsTest, ChangePortClearsTheEventFlag) {
  pop3lib_konto *k = pop3lib_add_konto("pop.example", 995, "anna", "x");
  k->event_sent = 1;
  pop3lib_change_port(k, 110);
  EXPECT_EQ(k->event_sent, 0);
  EXPECT_EQ(k->ssl_state, POP3LIB_SSL_TRY_SSL);
  EXPECT_EQ(k->connect_port, 995);
  pop3lib_change_port(k, 2110);
  EXPECT_EQ(k->ssl_state, POP3LIB_SSL_FIXED);
  EXPECT_EQ(k->connect_port, 2110);
}

// The release must look the record up in the list before it touches it. The stranger's server is
// read after the call to show that its memory was left alone, and the test frees it itself because
// pop3lib_exit does not reach it.
TEST_F(AccountsTest, ReleasingAnUnlistedRecordTouchesNothing) {
  pop3lib_konto *a = pop3lib_add_konto("a.example", 995, "anna", "x");
  pop3lib_konto *b = pop3lib_add_konto("b.example", 995, "anna", "x");
  auto *stranger = static_cast<pop3lib_konto *>(SLAB_CALLOC(1, sizeof(pop3lib_konto)));
  stranger->server = SLAB_STRDUP("c.example");
  pop3lib_free_konto(stranger);
  pop3lib_free_konto(nullptr);
  EXPECT_EQ(pop3_konto, a);
  EXPECT_EQ(a->next, b);
  EXPECT_STREQ(stranger->server, "c.example");
  SLAB_FREE(stranger->server);
  SLAB_FREE(stranger);
  // Releasing the head has to move pop3_konto on to the next record.
  pop3lib_free_konto(a);
  EXPECT_EQ(pop3_konto, b);
  pop3lib_free_konten();
  EXPECT_EQ(pop3_konto, nullptr);
}

TEST_F(AccountsTest, ResetAndClear) {
  pop3lib_konto *k = pop3lib_add_konto("a.example", 995, "anna", "x");
  k->poll_state = 0x84;
  k->number_new = 7;
  pop3lib_reset_poll_state(k);
  pop3lib_reset_poll_state(nullptr);
  pop3lib_clear_number_new(k);
  EXPECT_EQ(k->poll_state, 0u);
  EXPECT_EQ(k->number_new, 0u);
}

pop3lib_email *make_mail(const char *uid) { return records::make(uid); }

void push_back(pop3lib_email **head, pop3lib_email *m) { records::link(head, m); }

// Server-side ids may differ in case alone, so "UID-A" and "uid-a" are two mails and "Uid-A" is
// neither. The mail without a uid stands first, so the search has to step over a null uid to reach
// the others.
TEST_F(AccountsTest, FindEmailIsCaseExactAndIgnoresTheDeleteList) {
  pop3lib_konto *k = pop3lib_add_konto("a.example", 995, "anna", "x");
  pop3lib_email *nouid = make_mail(nullptr);
  pop3lib_email *upper = make_mail("UID-A");
  pop3lib_email *lower = make_mail("uid-a");
  push_back(&k->emails, nouid);
  push_back(&k->emails, upper);
  push_back(&k->emails, lower);
  push_back(&k->delete_list, make_mail("uid-d"));
  EXPECT_EQ(pop3lib_find_email(k, "UID-A"), upper);
  EXPECT_EQ(pop3lib_find_email(k, "uid-a"), lower);
  EXPECT_EQ(pop3lib_find_email(k, "Uid-A"), nullptr);
  EXPECT_EQ(pop3lib_find_email(k, "uid-d"), nullptr);
  EXPECT_EQ(pop3lib_find_email(nullptr, "uid-a"), nullptr);
}

TEST_F(AccountsTest, DeleteRequestMovesMatchesToTheFrontOfTheDeleteList) {
  pop3lib_konto *k = pop3lib_add_konto("a.example", 995, "anna", "x");
  const char *uids[] = {"m1", "m2", "m3", "m4", "m5"};
  for (const char *u : uids) push_back(&k->emails, make_mail(u));
  push_back(&k->emails, make_mail(nullptr));
  // Set by hand to match the six linked mails; the delete request has to bring it down to 4.
  k->number = 6;
  stringlist *list = stringlist_make();
  ASSERT_NE(list, nullptr);
  // Unlike pop3lib_find_email, the delete request matches without regard to case: "M4" takes the
  // mail "m4".
  stringlist_add(list, "M4");
  stringlist_add(list, "m2");
  EXPECT_EQ(pop3lib_delete_mails(k, list), 0);
  EXPECT_EQ(k->number, 4u);
  ASSERT_NE(k->delete_list, nullptr);
  // Walked in list order, so the later mail of the list ends in front.
  EXPECT_STREQ(k->delete_list->uid, "m4");
  EXPECT_EQ(k->delete_list->prev, nullptr);
  ASSERT_NE(k->delete_list->next, nullptr);
  EXPECT_STREQ(k->delete_list->next->uid, "m2");
  EXPECT_EQ(k->delete_list->next->prev, k->delete_list);
  EXPECT_EQ(k->delete_list->next->next, nullptr);
  // Collects the remaining uids in order, with "-" for the mail that has none, which no request
  // can match. The prev links are checked on the way, because taking out m2 and m4 has to mend
  // both directions.
  std::string left;
  for (pop3lib_email *m = k->emails; m != nullptr; m = m->next) {
    left += m->uid != nullptr ? m->uid : "-";
    if (m->next != nullptr) {
      EXPECT_EQ(m->next->prev, m);
    }
  }
  EXPECT_EQ(left, "m1m3m5-");
  EXPECT_EQ(k->emails->prev, nullptr);

  // One more mail matches while the count is already 0. The unsigned number must stay there
  // instead of wrapping round to a huge value. The list still names M4 and m2, which are no longer
  // among the emails.
  k->number = 0;
  stringlist_add(list, "m1");
  EXPECT_EQ(pop3lib_delete_mails(k, list), 0);
  EXPECT_EQ(k->number, 0u);
  EXPECT_EQ(pop3lib_delete_mails(nullptr, list), -1);
  EXPECT_EQ(pop3lib_delete_mails(k, nullptr), -1);
  stringlist_free(list);
}

// Fails the first allocation, then the second, and so on until an add succeeds. An add needs four,
// so n = 1 to 4 fail and n = 5 succeeds, which leaves failures at 4. After each failure the block
// count, the list and the first account's window must be as before.
TEST_F(AccountsTest, AllocationFailureAtEachStepLeavesNothing) {
  pop3lib_konto *first = pop3lib_add_konto("a.example", 995, "anna", "x");
  ASSERT_NE(first, nullptr);
  size_t live = slab_live_blocks();
  int failures = 0;
  for (unsigned long n = 1; n <= 10; ++n) {
    slab_fail_nth(n);
    pop3lib_konto *k = pop3lib_add_konto("b.example", 995, "bert", "y");
    // Disarms the failure. With n = 5 it was never reached and would otherwise hit some later
    // allocation.
    slab_fail_nth(0);
    if (k != nullptr) {
      EXPECT_GT(n, 4u) << "the fourth allocation is the last one needed";
      pop3lib_free_konto(k);
      break;
    }
    ++failures;
    EXPECT_EQ(slab_live_blocks(), live) << "failed at allocation " << n;
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->max_mails, 16u);
  }
  EXPECT_EQ(failures, 4);
}

// The ninth account would shrink every window to 14: one that fails to be
// made leaves the eight at 16.
TEST_F(AccountsTest, FailedAddLeavesTheOthersWindows) {
  auto accounts = add_accounts(8);
  // Covers each of the four allocations an add makes, so the windows may be lowered only after the
  // last of them has succeeded.
  for (unsigned long n = 1; n <= 4; ++n) {
    slab_fail_nth(n);
    pop3lib_konto *k = pop3lib_add_konto("ninth.example", 995, "nina", "x");
    slab_fail_nth(0);
    ASSERT_EQ(k, nullptr) << "allocation " << n;
    for (pop3lib_konto *a : accounts) EXPECT_EQ(a->max_mails, 16u) << "allocation " << n;
  }
  pop3lib_konto *k = pop3lib_add_konto("ninth.example", 995, "nina", "x");
  ASSERT_NE(k, nullptr);
  for (pop3lib_konto *a : accounts) EXPECT_EQ(a->max_mails, 14u);
  EXPECT_EQ(k->max_mails, 14u);
}

}  // namespace

namespace {

// The host walks pop3_sessions and may read a session's fields up to
// with_body in this order; the library's own bookkeeping follows them.
TEST(SessionLayout, HostVisibleFieldsComeFirstInOrder) {
  // The table is in the promised order, and the loop demands strictly rising offsets. The last
  // entry, attempts, lies beyond the host's part and pins that the library's fields start after
  // with_body.
  const size_t offsets[] = {
      offsetof(pop3lib_session, next),         offsetof(pop3lib_session, konto),
      offsetof(pop3lib_session, mails),        offsetof(pop3lib_session, cursor),
      offsetof(pop3lib_session, context),      offsetof(pop3lib_session, callback),
      offsetof(pop3lib_session, state),        offsetof(pop3lib_session, newest_changed),
      offsetof(pop3lib_session, stat_count),   offsetof(pop3lib_session, stat_size),
      offsetof(pop3lib_session, delete_count), offsetof(pop3lib_session, connection),
      offsetof(pop3lib_session, timer),        offsetof(pop3lib_session, timeout),
      offsetof(pop3lib_session, with_body),    offsetof(pop3lib_session, attempts)};
  EXPECT_EQ(offsets[0], 0u);
  for (size_t i = 1; i < sizeof offsets / sizeof offsets[0]; ++i)
    EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i;
  // Six pointers come before state with no gap: next, konto, mails, cursor, context and callback.
  // That is byte 48 where a pointer has 8 bytes.
  EXPECT_EQ(offsetof(pop3lib_session, state), 6 * sizeof(void *));
}

}  // namespace
