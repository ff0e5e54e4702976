/*
 * Checks what the library tells its host when something goes wrong: the error text and code kept
 * in an account, the event for a change of the SSL setting, and the return values of a library
 * that is not running. The error forms run as a table over one fresh account each. The event tests
 * install a handler whose context is a local of the test, so they remove it before they end. The
 * lifecycle test starts and stops the library itself and therefore does its own directory and leak
 * handling.
 */
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "pop3lib_internal.h"

namespace {

struct ErrorRow {
  const char *name;
  std::string text;
  // A std::string cannot hold a null pointer, so the flag stands in for it.
  bool null_text;  // pass NULL instead of text
  int from_server;
  std::string expected;
  friend void PrintTo(const ErrorRow &r, std::ostream *os) { *os << r.name; }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

class SetErrorTest : public LibraryTest, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(SetErrorTest, StoresTheShownForm) {
  const ErrorRow &row = GetParam();
  pop3lib_konto *k = pop3lib_add_konto("a.example", 995, "anna", "x");
  // Filling the field first lets the loop at the end show that everything behind the text is
  // zeroed, not just the one terminating byte.
  std::memset(k->error_text, 'z', sizeof k->error_text);  // no stale bytes may survive
  pop3lib_set_error(k, row.null_text ? nullptr : row.text.c_str(), row.from_server, 615);
  EXPECT_EQ(k->error_code, 615);
  EXPECT_EQ(std::string(k->error_text), row.expected);
  // A null text clears the mark even when from_server is set, as there is no server answer to
  // show.
  EXPECT_EQ(pop3lib_error_from_server(k), row.from_server != 0 && !row.null_text ? 1 : 0);
  for (size_t i = row.expected.size(); i < sizeof k->error_text; ++i)
    ASSERT_EQ(k->error_text[i], '\0') << "byte " << i;
}

// 18 characters long; they count towards the stored limit.
const std::string kPrefix = "Server antwortet: ";

// Only an exact "-ERR" with something behind it is cut off, and just those four characters, so the
// space after it stays and follows the prefix's own. A bare "-ERR" is kept, or nothing would be
// left to show. The text is cut at 1021 characters in all: 18 of prefix and 1003 of the answer
// make 1021.
INSTANTIATE_TEST_SUITE_P(
    Forms, SetErrorTest,
    ::testing::Values(
        ErrorRow{"server_err", "-ERR no such user", false, 1, kPrefix + " no such user"},
        ErrorRow{"bare_err", "-ERR", false, 1, kPrefix + "-ERR"},
        ErrorRow{"small_letters", "-err nope", false, 1, kPrefix + "-err nope"},
        ErrorRow{"other_line", "+OK but odd", false, 1, kPrefix + "+OK but odd"},
        ErrorRow{"err_glued", "-ERRx", false, 1, kPrefix + "x"},
        ErrorRow{"plain", "Keine Verbindung zu \"a\"", false, 0, "Keine Verbindung zu \"a\""},
        ErrorRow{"latin1", "Keine DNS-Aufl\xf6sung f\xfcr \"a\"", false, 0,
                 "Keine DNS-Aufl\xf6sung f\xfcr \"a\""},
        ErrorRow{"null_text", "", true, 1, ""},
        ErrorRow{"plain_cut", repeat('a', 1500), false, 0, repeat('a', 1021)},
        ErrorRow{"plain_exact", repeat('b', 1021), false, 0, repeat('b', 1021)},
        ErrorRow{"server_cut", "-ERR" + repeat('c', 1500), false, 1, kPrefix + repeat('c', 1003)}),
    [](const ::testing::TestParamInfo<ErrorRow> &info) { return std::string(info.param.name); });

// A NULL account is a no-op: it must not crash nor land on another account.
TEST_F(LibraryTest, SetErrorIgnoresANullAccount) {
  pop3lib_konto *k = pop3lib_add_konto("a.example", 995, "anna", "x");
  pop3lib_set_error(k, "before", 0, 7);
  pop3lib_set_error(nullptr, "-ERR x", 1, 1);
  EXPECT_EQ(k->error_code, 7);
  EXPECT_STREQ(k->error_text, "before");
  EXPECT_EQ(pop3lib_error_from_server(k), 0);
}

struct Events {
  std::vector<std::pair<int, std::string>> seen;
  // A static function, as the library takes a plain function pointer; the object comes back
  // through ctx.
  static int record(int event, const char *text, void *ctx) {
    static_cast<Events *>(ctx)->seen.emplace_back(event, text ? text : "(null)");
    return 0;
  }
};

// The second send is silent because event_sent is set. Setting the port clears the flag even
// though 110 is no new value, so the third send reports again: two events in all.
TEST_F(LibraryTest, ChangeEventOncePerPortSetting) {
  Events events;
  Event_SetHandler(Events::record, &events);
  pop3lib_konto *k = pop3lib_add_konto("mail.example", 110, "anna", "x");
  pop3lib_send_event(k);
  pop3lib_send_event(k);
  EXPECT_EQ(k->event_sent, 1);
  pop3lib_change_port(k, 110);
  pop3lib_send_event(k);
  // The handler holds the address of a local, so it has to go before the test returns.
  Event_SetHandler(nullptr, nullptr);
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0], std::make_pair(POP3LIB_EVENT_SSL_FALLBACK, std::string("mail.example")));
}

// Accounts of one server share the event's text; its source tells them apart.
TEST_F(LibraryTest, ChangeEventComesWithItsAccount) {
  std::vector<std::pair<const char *, void *>> seen;
  // A lambda without captures, so that it converts to a function pointer; the vector travels
  // through ctx.
  Event_SetSourceHandler(
      [](int, const char *text, void *source, void *ctx) {
        static_cast<std::vector<std::pair<const char *, void *>> *>(ctx)->emplace_back(text, source);
        return 0;
      },
      &seen);
  pop3lib_konto *anna = pop3lib_add_konto("mail.example", 110, "anna", "x");
  pop3lib_konto *bert = pop3lib_add_konto("mail.example", 110, "bert", "x");
  // Sent against the order of adding, so the source must come from the call and not from the list.
  pop3lib_send_event(bert);
  pop3lib_send_event(anna);
  Event_SetHandler(nullptr, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_STREQ(seen[0].first, "mail.example");
  EXPECT_EQ(seen[0].second, bert);
  EXPECT_EQ(seen[1].second, anna);
}

// Lifecycle needs the stopped state, so it runs without the fixture.
TEST(Lifecycle, StoppedLibraryRefusesAndHandleStays) {
  // Walks through stopped, running, stopped, started again and stopped. The arguments are checked
  // before the state: a poll without a callback gives -1 even while stopped, one with a callback
  // gives 2.
  char tmpl[] = "/tmp/pop3lib-life-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  size_t live = slab_live_blocks();
  uids_set_file((std::string(tmpl) + "/maild.xml").c_str());
  auto callback = [](pop3lib_konto *, void *) {};
  EXPECT_EQ(pop3lib_add_konto("a.example", 110, "anna", "x"), nullptr);
  pop3lib_konto fake{};
  EXPECT_EQ(pop3lib_poll_konto(&fake, 0, 0, nullptr, callback), 2);
  EXPECT_EQ(pop3lib_poll_konto(&fake, 0, 0, nullptr, nullptr), -1);
  // Only a non-null address, not a list. The call has to return -2 before it reads anything
  // through it.
  stringlist *none = reinterpret_cast<stringlist *>(&fake);
  EXPECT_EQ(pop3lib_delete_mails(&fake, none), -2);

  EXPECT_EQ(pop3lib_init(nullptr), 0);
  int handle = dh_pop3lib;
  EXPECT_GE(handle, 0);
  EXPECT_EQ(pop3lib_init("10.0.0.1"), 0);  // running: nothing happens
  pop3lib_konto *k = pop3lib_add_konto("a.example", 110, "anna", "x");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(pop3lib_poll_konto(k, 0, 0, nullptr, nullptr), -1);
  pop3lib_exit();
  EXPECT_EQ(pop3_konto, nullptr);
  EXPECT_EQ(pop3lib_add_konto("a.example", 110, "anna", "x"), nullptr);
  // An address that cannot be parsed does not keep the library from starting, and the handle is
  // the one from the first start.
  EXPECT_EQ(pop3lib_init("not an address"), 0);
  EXPECT_EQ(dh_pop3lib, handle);
  pop3lib_exit();
  uids_set_file(nullptr);
  EXPECT_EQ(slab_live_blocks(), live);
  ASSERT_EQ(system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

}  // namespace
