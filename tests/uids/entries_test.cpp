// UID entries and mail marks: adding, changing, taking over and renumbering
// entries, removing them, and the marks that the store hands to mail records.
#include "uids_fixture.h"

namespace uidstest {
namespace {

const std::string kEmail = "email(version=1,removal_timestamp=" + T(kT0) + ")";
// Unlike kEmail, which is a complete dump of a store without accounts, this ends with the email's
// list still open, and the tests add the closing bracket.
const std::string kAccount = kEmail + "[account(server=pop.example.org,user=anna)";

// ---- adding to an empty store ---------------------------------------------

TEST_F(StoreTest, FirstAddMakesAccountListAndEntry) {
  pop3lib_konto *k = konto();
  load();
  EXPECT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 1);
  EXPECT_EQ(k->number_read, 1);
  // The entry takes the old next_ts, 1, as its ts, and next_ts moves on to 2.
  EXPECT_EQ(saved(), kAccount + "[uids(number=1,next_ts=2)[uid(name=m1,state=R,ts=1)]]]");
}

TEST_F(StoreTest, AddRefusesWhatItCannotStore) {
  pop3lib_konto *k = konto();
  pop3lib_konto *no_user = konto();
  set_copy(&no_user->user, nullptr);
  // This call has to come before load(), because it shows that uids_add does not load the store by
  // itself.
  EXPECT_EQ(uids_add(k, "m1", UIDS_MARK_READ), 0) << "store not loaded";
  load();
  // The kinds an entry can have are 1, read, and 2, invisible. The values 3 and -1 lie outside on
  // either side.
  EXPECT_EQ(uids_add(k, "m1", 3), 0);
  EXPECT_EQ(uids_add(k, "m1", -1), 0);
  EXPECT_EQ(uids_add(no_user, "m1", UIDS_MARK_READ), 0);
  EXPECT_EQ(uids_add(k, nullptr, UIDS_MARK_READ), 0);
  EXPECT_EQ(k->number_read, 0);
  EXPECT_EQ(saved(), kEmail) << "no account element made";
}

// ---- changing an entry's kind ---------------------------------------------

struct KindCase {
  const char *name;
  const char *state_attr;  // as written in the file, "" for none
  int kind;
  int number_read_before;
  int result;
  const char *entry_after;
  int number_read_after;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

// Only a real change of kind stamps the entry anew: ts goes from 5 to the list's next_ts, 7, and
// next_ts becomes 8. Asking for the kind it already has returns 0 and leaves even the ts alone. An
// empty or missing state counts as read here. The read counter follows the change but does not
// fall below 0, as the floor row shows.
const KindCase kKindCases[] = {
    {"read_again", " state=\"R\"", 1, 3, 0, "uid(name=m1,state=R,ts=5)", 3},
    {"empty_reads_as_read", " state=\"\"", 1, 3, 0, "uid(name=m1,state=,ts=5)", 3},
    {"no_state_reads_as_read", "", 1, 3, 0, "uid(name=m1,ts=5)", 3},
    {"read_to_invisible", " state=\"R\"", 2, 3, 1, "uid(name=m1,state=I,ts=7)", 2},
    {"read_to_invisible_floor", " state=\"R\"", 2, 0, 1, "uid(name=m1,state=I,ts=7)", 0},
    {"invisible_to_read", " state=\"I\"", 1, 3, 1, "uid(name=m1,state=R,ts=7)", 4},
    {"invisible_again", " state=\"I\"", 2, 3, 0, "uid(name=m1,state=I,ts=5)", 3},
};

class KindTest : public StoreTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTest, AddOnExistingEntry) {
  const KindCase &c = GetParam();
  // The attribute text is pasted in with its leading space, so a row can also leave the state out
  // altogether.
  write_store(one_account(std::string("<uids number=\"1\" next_ts=\"7\"><uid name=\"m1\"") +
                          c.state_attr + " ts=\"5\" /></uids>"));
  pop3lib_konto *k = konto();
  k->number_read = c.number_read_before;
  load();
  EXPECT_EQ(uids_add(k, "m1", c.kind), c.result);
  EXPECT_EQ(k->number_read, c.number_read_after);
  const std::string next_ts = c.result == 1 ? "8" : "7";
  EXPECT_EQ(saved(), kAccount + "[uids(number=1,next_ts=" + next_ts + ")[" + c.entry_after + "]]]");
}

INSTANTIATE_TEST_SUITE_P(Entries, KindTest, ::testing::ValuesIn(kKindCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the 24-entry limit -----------------------------------------------------

// 24 entries u1..u24; ts_of(i) gives each one's ts.
std::string full_list(unsigned (*ts_of)(int)) {
  // next_ts is above every ts that the rows of FullTest use, so the entry taken over there gets ts
  // 100 and next_ts becomes 101.
  std::string out = "<uids number=\"24\" next_ts=\"100\">";
  for (int i = 1; i <= 24; ++i)
    out += "<uid name=\"u" + std::to_string(i) + "\" state=\"R\" ts=\"" +
           std::to_string(ts_of(i)) + "\" />";
  return out + "</uids>";
}

unsigned ascending(int i) { return static_cast<unsigned>(i); }
// u5 gets 1 and the others 11 to 34, so the entry with the lowest ts is not the first in the list
// and the two rules for choosing can be told apart.
unsigned oldest_is_u5(int i) { return i == 5 ? 1u : static_cast<unsigned>(10 + i); }

struct FullCase {
  const char *name;
  unsigned (*ts_of)(int);
  std::vector<const char *> listed;  // mails the account still lists
  bool all_listed;                   // every entry's mail is still listed
  const char *taken;                 // the entry that "x" takes over
};

// By name: the row's padding bytes would otherwise be printed.
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

// A full list gives up the entry with the lowest ts, unless the account still lists its mail. Then
// the first entry from the front whose mail is not listed goes: with u5 and u1 listed, u5 is
// spared, u1 is passed over and u2 is taken. If all 24 are listed, the first entry goes, even
// though u5 has the lowest ts.
const FullCase kFullCases[] = {
    {"least_recent", ascending, {}, false, "u1"},
    {"least_recent_in_middle", oldest_is_u5, {"u1"}, false, "u5"},
    {"least_recent_listed_takes_next_unlisted", ascending, {"u1", "u2", "u3"}, false, "u4"},
    {"next_unlisted_in_document_order", oldest_is_u5, {"u5", "u1"}, false, "u2"},
    {"all_listed_takes_first", oldest_is_u5, {}, true, "u1"},
};

class FullTest : public StoreTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullTest, NewUidTakesOverAnEntry) {
  const FullCase &c = GetParam();
  write_store(one_account(full_list(c.ts_of)));
  pop3lib_konto *k = konto();
  if (c.all_listed)
    for (int i = 1; i <= 24; ++i) mail(k, ("u" + std::to_string(i)).c_str());
  // A mail in the account with an entry's UID is what protects that entry, so the mails must be
  // there before uids_add runs.
  for (const char *uid : c.listed) mail(k, uid);
  load();
  EXPECT_EQ(uids_add(k, "x", UIDS_MARK_INVISIBLE), 1);
  const std::string tree = saved();
  // The number stays 24 because an old entry is rewritten and none is added.
  EXPECT_NE(tree.find("uids(number=24,next_ts=101)"), std::string::npos) << tree;
  // The comma after the name matters: without it, a search for u1 would also find u10 to u19.
  EXPECT_EQ(tree.find("uid(name=" + std::string(c.taken) + ","), std::string::npos) << tree;
  EXPECT_NE(tree.find("uid(name=x,state=I,ts=100)"), std::string::npos) << tree;
  EXPECT_EQ(uids_is_invisible(k, "x"), 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, FullTest, ::testing::ValuesIn(kFullCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreTest, LookupStopsAfter24Entries) {
  // The list claims 25 entries and has them, but lookups and removals reach only the first 24. So
  // "late" is not found although it is invisible, while u24 is still within reach.
  write_store(one_account("<uids number=\"25\" next_ts=\"30\">" + entries(24) +
                          "<uid name=\"late\" state=\"I\" ts=\"25\" /></uids>"));
  pop3lib_konto *k = konto();
  k->number_read = 5;
  EXPECT_EQ(uids_is_invisible(k, "late"), 0);
  EXPECT_EQ(uids_remove(k, "late"), 0);
  EXPECT_EQ(uids_remove(k, "u24"), 1);
  // Only the removal of u24 counts, as a read entry, and takes the counter from 5 to 4.
  EXPECT_EQ(k->number_read, 4);
}

// The lowest ts here is exactly 9976, which is enough to renumber. The new values follow the order
// in the list and not the old ts: a gets 1 although b had the lower value. The new entry then
// takes 4, and next_ts becomes 5.
TEST_F(StoreTest, RenumbersWhenEveryTsReached9976) {
  write_store(one_account(
      "<uids number=\"3\" next_ts=\"9990\"><uid name=\"a\" state=\"R\" ts=\"9980\" />"
      "<uid name=\"b\" state=\"R\" ts=\"9976\" /><uid name=\"c\" state=\"I\" ts=\"9985\" /></uids>"));
  pop3lib_konto *k = konto();
  load();
  EXPECT_EQ(uids_add(k, "d", UIDS_MARK_READ), 1);
  EXPECT_EQ(saved(), kAccount +
                         "[uids(number=4,next_ts=5)[uid(name=a,state=R,ts=1) "
                         "uid(name=b,state=R,ts=2) uid(name=c,state=I,ts=3) "
                         "uid(name=d,state=R,ts=4)]]]");
}

// One entry at 9975 is enough to put renumbering off, so the old values stay and the new entry
// simply takes 9990.
TEST_F(StoreTest, NoRenumberingWhileOneTsIsBelow9976) {
  write_store(one_account(
      "<uids number=\"2\" next_ts=\"9990\"><uid name=\"a\" state=\"R\" ts=\"9980\" />"
      "<uid name=\"b\" state=\"R\" ts=\"9975\" /></uids>"));
  pop3lib_konto *k = konto();
  load();
  EXPECT_EQ(uids_add(k, "c", UIDS_MARK_READ), 1);
  EXPECT_EQ(saved(), kAccount +
                         "[uids(number=3,next_ts=9991)[uid(name=a,state=R,ts=9980) "
                         "uid(name=b,state=R,ts=9975) uid(name=c,state=R,ts=9990)]]]");
}

TEST_F(StoreTest, RenumberingAFullListReusesTheLeastRecentEntry) {
  // The lambda captures nothing and so converts to the plain function pointer that full_list
  // wants. It gives ts 10001 to 10024, all above the limit.
  write_store(one_account(full_list([](int i) { return 10000u + static_cast<unsigned>(i); })));
  pop3lib_konto *k = konto();
  load();
  EXPECT_EQ(uids_add(k, "x", UIDS_MARK_READ), 1);
  const std::string tree = saved();
  // Renumbering comes first and gives 1 to 24, which makes u1 the least recent. The new UID then
  // takes its place at the front with ts 25, and next_ts becomes 26.
  EXPECT_NE(tree.find("uids(number=24,next_ts=26)[uid(name=x,state=R,ts=25) "
                      "uid(name=u2,state=R,ts=2)"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find("uid(name=u24,state=R,ts=24)]"), std::string::npos) << tree;
}

// ---- removing ---------------------------------------------------------------

TEST_F(StoreTest, RemoveLowersNumberAndReadCount) {
  write_store(one_account("<uids number=\"2\" next_ts=\"3\"><uid name=\"r\" state=\"R\" ts=\"1\" />"
                          "<uid name=\"i\" state=\"I\" ts=\"2\" /></uids>"));
  pop3lib_konto *k = konto();
  k->number_read = 1;
  load();
  EXPECT_EQ(uids_remove(k, "i"), 1);
  // Removing an invisible entry leaves the read counter alone; only the read entry lowers it.
  EXPECT_EQ(k->number_read, 1);
  EXPECT_EQ(uids_remove(k, "r"), 1);
  EXPECT_EQ(k->number_read, 0);
  EXPECT_EQ(uids_remove(k, "r"), 0);
  // The emptied list element stays in the store, and next_ts is not turned back, so later entries
  // still get a higher ts than the removed ones had.
  EXPECT_EQ(saved(), kAccount + "[uids(number=0,next_ts=3)]]");
}

// ---- uids_update_email_states -----------------------------------------------

struct StatesCase {
  const char *name;
  std::string uids;
  std::vector<int> marks_after;  // of mails m1..m4 (each starts at 0)
  // The expected return value counts only the mails that were marked as read, not the invisible
  // ones.
  int count;
};

void PrintTo(const StatesCase &c, std::ostream *os) { *os << c.name; }

std::string entry(const char *name, const char *state_attr) {
  return std::string("<uid name=\"") + name + "\"" + state_attr + " ts=\"1\" />";
}

// An empty state means invisible here, while uids_add treats it as read; a missing state is read
// in both. The number attribute limits the entries walked, and entries without a mail use it up
// too: with number 3 the walk sees x, m1 and m2, so m3 and m4 keep 0. A missing or zero number
// walks nothing, and a negative one stands for 24.
const StatesCase kStatesCases[] = {
    {"each_reading",
     "<uids number=\"4\">" + entry("m1", " state=\"\"") + entry("m2", " state=\"R\"") +
         entry("m3", " state=\"I\"") + entry("m4", "") + "</uids>",
     {2, 1, 2, 1}, 2},
    {"other_letter_is_invisible", "<uids number=\"1\">" + entry("m2", " state=\"X\"") + "</uids>",
     {0, 2, 0, 0}, 0},
    {"unlisted_and_nameless_skipped",
     "<uids number=\"3\">" + entry("gone", " state=\"R\"") + "<uid state=\"R\" ts=\"1\" />" +
         entry("m4", " state=\"R\"") + "</uids>",
     {0, 0, 0, 1}, 1},
    {"number_limits_the_walk",
     "<uids number=\"3\">" + entry("x", "") + entry("m1", "") + entry("m2", "") + entry("m3", "") +
         entry("m4", "") + "</uids>",
     {1, 1, 0, 0}, 2},
    {"number_missing", "<uids>" + entry("m1", "") + "</uids>", {0, 0, 0, 0}, 0},
    {"number_zero", "<uids number=\"0\">" + entry("m1", "") + "</uids>", {0, 0, 0, 0}, 0},
    {"number_negative_means_24", "<uids number=\"-1\">" + entry("m1", "") + "</uids>",
     {1, 0, 0, 0}, 1},
};

class StatesTest : public StoreTest, public ::testing::WithParamInterface<StatesCase> {};

TEST_P(StatesTest, CopiesMarksAndCountsRead) {
  const StatesCase &c = GetParam();
  write_store(one_account(c.uids));
  pop3lib_konto *k = konto();
  pop3lib_email *m[] = {mail(k, "m1"), mail(k, "m2"), mail(k, "m3"), mail(k, "m4")};
  mail(k, nullptr);  // a mail without UID matches nothing
  // There is no load() before this call, so uids_update_email_states has to load the store by
  // itself.
  EXPECT_EQ(uids_update_email_states(k), c.count);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i]->mark, c.marks_after[static_cast<size_t>(i)]) << i;
}

INSTANTIATE_TEST_SUITE_P(Marks, StatesTest, ::testing::ValuesIn(kStatesCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoreTest, IsInvisibleWantsStateI) {
  write_store(one_account("<uids number=\"3\">" + entry("a", " state=\"R\"") +
                          entry("a", " state=\"I\"") + entry("b", "") + "</uids>"));
  pop3lib_konto *k = konto();
  EXPECT_EQ(uids_is_invisible(k, "a"), 1) << "a read entry of the same name does not end the walk";
  EXPECT_EQ(uids_is_invisible(k, "b"), 0);
  // UIDs are compared with regard to case, so "A" does not find the invisible entry "a".
  EXPECT_EQ(uids_is_invisible(k, "A"), 0);
  EXPECT_EQ(uids_is_invisible(k, nullptr), 0);
}

// ---- uids_mark_as -----------------------------------------------------------

TEST_F(StoreTest, MarkReadAndNone) {
  pop3lib_konto *k = konto();
  load();
  pop3lib_email *m = mail(k, "m1", 100);
  EXPECT_EQ(uids_mark_as(k, m, UIDS_MARK_READ), 1);
  EXPECT_EQ(m->mark, UIDS_MARK_READ);
  EXPECT_EQ(k->number_read, 1);
  // Repeating the mark changes nothing in the store, so the result is 0 and the counter stays at
  // 1.
  EXPECT_EQ(uids_mark_as(k, m, UIDS_MARK_READ), 0);
  // Taking the mark away removes the entry instead of storing a state for "none", which is why the
  // list below has number 0.
  EXPECT_EQ(uids_mark_as(k, m, UIDS_MARK_NONE), 1);
  EXPECT_EQ(m->mark, UIDS_MARK_NONE);
  EXPECT_EQ(k->number_read, 0);
  EXPECT_EQ(k->emails, m) << "the mail stays listed";
  EXPECT_EQ(saved(), kAccount + "[uids(number=0,next_ts=2)]]");
}

TEST_F(StoreTest, MarkWithoutStoreChangesOnlyTheMail) {
  pop3lib_konto *k = konto();
  pop3lib_email *a = mail(k, "a", 100);
  mail(k, "b", 200);
  EXPECT_EQ(uids_mark_as(k, a, UIDS_MARK_READ), 0);
  EXPECT_EQ(a->mark, UIDS_MARK_READ);
  // With no store loaded the result is 0, yet the mail b is still taken off the list and released,
  // leaving only a.
  EXPECT_EQ(uids_mark_as(k, k->emails->next, UIDS_MARK_INVISIBLE), 0);
  EXPECT_EQ(k->number, 1u);
  EXPECT_EQ(k->emails->next, nullptr);
  EXPECT_EQ(uids_mark_as(nullptr, a, UIDS_MARK_READ), 0);
  EXPECT_EQ(uids_mark_as(k, nullptr, UIDS_MARK_READ), 0);
  EXPECT_FALSE(exists(path_)) << "marking never loads the store";
}

// These pointers only borrow the mails, which the account's list holds. After a mail is hidden its
// pointer must not be followed.
struct Mails {
  pop3lib_email *a, *b, *c;
};

class HideTest : public StoreTest {
 protected:
  // Mails a (100), b (200), c (300); records oldest a/100 and newest c/300.
  Mails three(pop3lib_konto *k, long b_date = 200) {
    write_store(one_account(
        "<newest_uid name=\"c\" date=\"300\" /><oldest_uid name=\"a\" date=\"100\" />"));
    // The account carries the same names and dates as the records in the file, so that hiding a
    // mail can move both together.
    set_copy(&k->oldest_uid, "a");
    set_copy(&k->newest_uid, "c");
    k->oldest_date = 100;
    k->newest_date = 300;
    load();
    // A braced list is evaluated from left to right, so the mails enter the account in the order
    // a, b, c. The successor of a is therefore always b, whose date the caller can choose.
    return {mail(k, "a", 100), mail(k, "b", b_date), mail(k, "c", 300)};
  }
};

TEST_F(HideTest, MiddleMailIsReleasedAndStoredInvisible) {
  pop3lib_konto *k = konto();
  Mails m = three(k);
  EXPECT_EQ(uids_mark_as(k, m.b, UIDS_MARK_INVISIBLE), 1);
  EXPECT_EQ(k->number, 2u);
  ASSERT_EQ(k->emails, m.a);
  // The list is linked both ways, so taking b out has to repair the forward link of a and the back
  // link of c.
  EXPECT_EQ(m.a->next, m.c);
  EXPECT_EQ(m.c->prev, m.a);
  EXPECT_EQ(uids_is_invisible(k, "b"), 1);
  EXPECT_STREQ(k->oldest_uid, "a");
}

TEST_F(HideTest, OldestMailMovesTheOldestRecordAndDropsItsEntry) {
  pop3lib_konto *k = konto();
  Mails m = three(k);
  EXPECT_EQ(uids_mark_as(k, m.a, UIDS_MARK_INVISIBLE), 1);
  EXPECT_EQ(k->emails, m.b);
  EXPECT_EQ(m.b->prev, nullptr);
  EXPECT_EQ(uids_is_invisible(k, "a"), 0) << "dropped, not stored";
  EXPECT_STREQ(k->oldest_uid, "b");
  EXPECT_EQ(k->oldest_date, 200u);
  // With the oldest record moved on to b, the hidden mail needs no entry, and no uids element is
  // made at all.
  EXPECT_EQ(saved(), kAccount + "[newest_uid(name=c,date=300) oldest_uid(name=b,date=200)]]");
}

// The successor's date 400 lies after the newest date 300, so only the name moves and the date
// stays 100, in the account as well as in the store.
TEST_F(HideTest, OldestMailWithLaterSuccessorThanNewestMovesNameOnly) {
  pop3lib_konto *k = konto();
  Mails m = three(k, 400);
  EXPECT_EQ(uids_mark_as(k, m.a, UIDS_MARK_INVISIBLE), 1);
  EXPECT_STREQ(k->oldest_uid, "b");
  EXPECT_EQ(k->oldest_date, 100u);
  EXPECT_EQ(saved(), kAccount + "[newest_uid(name=c,date=300) oldest_uid(name=b,date=100)]]");
}

// A successor without header has no date to move the oldest record to. The record stays on a, and
// the hidden mail gets an invisible entry instead.
TEST_F(HideTest, OldestMailWhoseSuccessorHasNoHeaderIsStored) {
  pop3lib_konto *k = konto();
  Mails m = three(k, kNoHeader);
  EXPECT_EQ(uids_mark_as(k, m.a, UIDS_MARK_INVISIBLE), 1);
  EXPECT_EQ(uids_is_invisible(k, "a"), 1);
  EXPECT_STREQ(k->oldest_uid, "a");
}

// Without a successor the oldest record has nowhere to go, so it stays on the hidden mail, which
// is stored as invisible just like a middle one.
TEST_F(HideTest, OnlyMailIsStoredAndKeepsTheRecord) {
  pop3lib_konto *k = konto();
  write_store(one_account("<oldest_uid name=\"a\" date=\"100\" />"));
  set_copy(&k->oldest_uid, "a");
  k->oldest_date = 100;
  load();
  pop3lib_email *a = mail(k, "a", 100);
  EXPECT_EQ(uids_mark_as(k, a, UIDS_MARK_INVISIBLE), 1);
  EXPECT_EQ(k->emails, nullptr);
  EXPECT_EQ(k->number, 0u);
  EXPECT_EQ(uids_is_invisible(k, "a"), 1);
  EXPECT_STREQ(k->oldest_uid, "a");
  EXPECT_NE(saved().find("oldest_uid(name=a,date=100)"), std::string::npos);
}

TEST_F(HideTest, LongUidIsStoredWhole) {
  pop3lib_konto *k = konto();
  Mails m = three(k);
  const std::string long_uid(300, 'u');
  set_copy(&m.b->uid, long_uid.c_str());
  EXPECT_EQ(uids_mark_as(k, m.b, UIDS_MARK_INVISIBLE), 1);
  EXPECT_EQ(uids_is_invisible(k, long_uid.c_str()), 1);
  // A prefix must not match. If the UID were cut to 127 characters when it is stored, this lookup
  // would find it and the one above would not.
  EXPECT_EQ(uids_is_invisible(k, long_uid.substr(0, 127).c_str()), 0);
}

TEST_F(StoreTest, MarkTestsReadOnlyTheRecord) {
  // The record is zeroed and belongs to no account, and no store is loaded, so the three tests can
  // answer from the mark field alone. Any mark other than 0 counts as marked, while 1 and 2 each
  // satisfy only their own test.
  pop3lib_email m{};
  const struct {
    int mark, marked, read, invisible;
  } rows[] = {{0, 0, 0, 0}, {1, 1, 1, 0}, {2, 1, 0, 1}};
  for (const auto &r : rows) {
    m.mark = r.mark;
    EXPECT_EQ(uids_is_marked(&m), r.marked) << r.mark;
    EXPECT_EQ(uids_is_marked_as_read(&m), r.read) << r.mark;
    EXPECT_EQ(uids_is_marked_as_invisible(&m), r.invisible) << r.mark;
  }
  EXPECT_EQ(uids_is_marked(nullptr), 0);
  EXPECT_EQ(uids_is_marked_as_read(nullptr), 0);
  EXPECT_EQ(uids_is_marked_as_invisible(nullptr), 0);
}

}  // namespace
}  // namespace uidstest
