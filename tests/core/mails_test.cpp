// The mails module: every list operation keeps both directions of the links
// and the head right, finds what it says, and frees exactly what it takes.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "mail_records.h"
#include "pop3lib_mails.h"

namespace {

using MailsTest = LibraryTest;

// The mail is not linked yet, so the caller must hand it to a list or free it. The uid may be
// null, for a mail without UID.
pop3lib_email *numbered(const char *uid, uint32_t number) {
  pop3lib_email *m = records::make(uid);
  m->number = number;
  return m;
}

// The list as "uid:number" texts, after checking every back link.
std::vector<std::string> shown(const pop3lib_email *head) {
  std::vector<std::string> v;
  const pop3lib_email *prev = nullptr;
  for (const pop3lib_email *m = head; m != nullptr; m = m->next) {
    EXPECT_EQ(m->prev, prev) << "back link of " << (m->uid != nullptr ? m->uid : "(none)");
    prev = m;
    // A mail without UID shows as "-", so one numbered 4 gives "-:4".
    v.push_back(std::string(m->uid != nullptr ? m->uid : "-") + ":" + std::to_string(m->number));
  }
  return v;
}

// A list of mails a, b, c, ... numbered as given.
pop3lib_email *list_of(const std::vector<uint32_t> &numbers) {
  // The UIDs count up from "a" in the order given: {2, 5, 9} becomes a:2, b:5, c:9. Stepping the
  // single letter stays within the alphabet for up to 26 mails.
  pop3lib_email *head = nullptr;
  std::string uid = "a";
  for (uint32_t n : numbers) {
    records::link(&head, numbered(uid.c_str(), n));
    ++uid[0];
  }
  return head;
}

// The name ends up in the test's name as well as in failure output, so it must be unique among the
// rows and hold only letters and digits.
struct InsertRow {
  const char *name;
  std::vector<uint32_t> list;
  uint32_t number;
  std::vector<std::string> expected;
  friend void PrintTo(const InsertRow &r, std::ostream *os) { *os << r.name; }
};

class InsertByNumberTest : public LibraryTest, public ::testing::WithParamInterface<InsertRow> {};

TEST_P(InsertByNumberTest, KeepsListingOrder) {
  pop3lib_email *head = list_of(GetParam().list);
  // The new mail gets the UID x, which tells it from the listed ones even when its number equals
  // theirs. From here on the list owns it, and freeing the list releases it too.
  pop3lib_mails_insert_by_number(&head, numbered("x", GetParam().number));
  EXPECT_EQ(shown(head), GetParam().expected);
  pop3lib_free_email_list(&head);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InsertByNumberTest,
    ::testing::Values(InsertRow{"empty", {}, 4, {"x:4"}},
                      InsertRow{"front", {2, 5, 9}, 1, {"x:1", "a:2", "b:5", "c:9"}},
                      InsertRow{"middle", {2, 5, 9}, 7, {"a:2", "b:5", "x:7", "c:9"}},
                      InsertRow{"end", {2, 5, 9}, 10, {"a:2", "b:5", "c:9", "x:10"}},
                      // As high as a listed one: before it, as the listing met it.
                      InsertRow{"equal", {2, 5, 9}, 5, {"a:2", "x:5", "b:5", "c:9"}}),
    [](const ::testing::TestParamInfo<InsertRow> &row) { return std::string(row.param.name); });

struct UnlinkRow {
  const char *name;
  int taken;  // index into a, b, c
  std::vector<std::string> unlinked;
  std::vector<std::string> replaced;  // x in its place
  friend void PrintTo(const UnlinkRow &r, std::ostream *os) { *os << r.name; }
};

class UnlinkReplaceTest : public LibraryTest, public ::testing::WithParamInterface<UnlinkRow> {};

TEST_P(UnlinkReplaceTest, RelinksTheNeighbours) {
  // Both operations take the same mail out, so one row serves both; each pass builds a fresh list
  // because the one before changed and freed its own.
  for (bool replace : {false, true}) {
    pop3lib_email *head = list_of({1, 2, 3});
    pop3lib_email *taken = head;
    for (int i = 0; i < GetParam().taken; ++i) taken = taken->next;
    if (replace)
      pop3lib_mails_replace(&head, taken, numbered("x", 9));
    else
      pop3lib_mails_unlink(&head, taken);
    EXPECT_EQ(shown(head), replace ? GetParam().replaced : GetParam().unlinked);
    // The mail taken out must not point back into the list, or code that later follows its links
    // would reach mails it no longer belongs with.
    EXPECT_EQ(taken->prev, nullptr);
    EXPECT_EQ(taken->next, nullptr);
    // The list no longer reaches this mail, so freeing the list would leave it allocated.
    pop3lib_free_email_alone(taken);
    pop3lib_free_email_list(&head);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnlinkReplaceTest,
    ::testing::Values(UnlinkRow{"head", 0, {"b:2", "c:3"}, {"x:9", "b:2", "c:3"}},
                      UnlinkRow{"middle", 1, {"a:1", "c:3"}, {"a:1", "x:9", "c:3"}},
                      UnlinkRow{"tail", 2, {"a:1", "b:2"}, {"a:1", "b:2", "x:9"}}),
    [](const ::testing::TestParamInfo<UnlinkRow> &row) { return std::string(row.param.name); });

TEST_F(MailsTest, UnlinkingTheOnlyMailEmptiesTheList) {
  pop3lib_email *head = list_of({1});
  pop3lib_email *only = head;
  // With no neighbour to relink, the head pointer itself has to change, which is why the call
  // takes its address.
  pop3lib_mails_unlink(&head, only);
  EXPECT_EQ(head, nullptr);
  pop3lib_free_email_alone(only);
}

TEST_F(MailsTest, AppendPushAndInsertAfter) {
  pop3lib_email *head = nullptr;
  pop3lib_mails_append(&head, numbered("b", 2));
  pop3lib_mails_push_front(&head, numbered("a", 1));
  pop3lib_mails_append(&head, numbered("d", 4));
  // At this point the list is a, b, d, so head->next is b and c lands between b and d.
  pop3lib_mails_insert_after(&head, head->next, numbered("c", 3));
  // A null position means the front, so z comes before a and the head changes.
  pop3lib_mails_insert_after(&head, nullptr, numbered("z", 0));
  EXPECT_EQ(shown(head), (std::vector<std::string>{"z:0", "a:1", "b:2", "c:3", "d:4"}));
  pop3lib_free_email_list(&head);
}

TEST_F(MailsTest, FindsByUidAndNumber) {
  pop3lib_email *head = nullptr;
  pop3lib_email *a = records::link(&head, numbered("a", 1));
  records::link(&head, numbered("b", 2));
  // The second b makes the UID ambiguous, while its number 3 is still unique: the search by number
  // must return this very mail and not the first b.
  pop3lib_email *b2 = records::link(&head, numbered("b", 3));
  pop3lib_email *none = records::link(&head, numbered(nullptr, 4));
  EXPECT_EQ(pop3lib_mails_find_uid(head, "a"), a);
  EXPECT_EQ(pop3lib_mails_find_uid(head, "c"), nullptr);
  // A mail without UID matches no UID, and no UID matches a mail.
  EXPECT_EQ(pop3lib_mails_find_uid(head, nullptr), nullptr);
  EXPECT_FALSE(pop3lib_mails_has_uid(head, ""));
  // The one with a UID: none when two share it.
  EXPECT_EQ(pop3lib_mails_only_uid(head, "a"), a);
  EXPECT_EQ(pop3lib_mails_only_uid(head, "b"), nullptr);
  EXPECT_EQ(pop3lib_mails_only_uid(head, "c"), nullptr);
  EXPECT_EQ(pop3lib_mails_only_uid(head, nullptr), nullptr);
  EXPECT_EQ(pop3lib_mails_find_number(head, 3), b2);
  EXPECT_EQ(pop3lib_mails_find_number(head, 4), none);
  EXPECT_EQ(pop3lib_mails_find_number(head, 5), nullptr);
  EXPECT_EQ(pop3lib_mails_last(head), none);
  EXPECT_EQ(pop3lib_mails_last(nullptr), nullptr);
  EXPECT_EQ(pop3lib_mails_count(head), 4u);
  EXPECT_EQ(pop3lib_mails_count(nullptr), 0u);
  EXPECT_EQ(pop3lib_mails_count_uid(head, "b"), 2u);
  EXPECT_EQ(pop3lib_mails_count_uid(head, nullptr), 0u);
  pop3lib_free_email_list(&head);
}

TEST_F(MailsTest, FreeIfFreesExactlyWhatItTakes) {
  // The 16 masks cover every choice of mails to keep out of four, including neighbours, both ends,
  // all and none. Mask 5 (binary 0101) keeps numbers 0 and 2, so a:0 and c:2 remain and b and d
  // are freed.
  for (uint32_t keep_mask = 0; keep_mask < 16; ++keep_mask) {
    pop3lib_email *head = list_of({0, 1, 2, 3});
    // True means free this mail, so the test is for a bit that is not set in the keep mask.
    pop3lib_mails_free_if(&head, [keep_mask](const pop3lib_email *m) {
      return (keep_mask & (1u << m->number)) == 0;
    });
    std::vector<std::string> expected;
    for (uint32_t n = 0; n < 4; ++n)
      if ((keep_mask & (1u << n)) != 0)
        expected.push_back(std::string(1, char('a' + n)) + ":" + std::to_string(n));
    EXPECT_EQ(shown(head), expected) << "kept " << keep_mask;
    pop3lib_free_email_list(&head);
  }
}

TEST_F(MailsTest, EachMarkSetsAndClearsOnlyItsOwn) {
  using Get = bool (*)(const pop3lib_email *);
  using Set = void (*)(pop3lib_email *, bool);
  const struct {
    Get get;
    Set set;
  } marks[] = {{pop3lib_mail_reuse, pop3lib_mail_set_reuse},
               {pop3lib_mail_reused, pop3lib_mail_set_reused},
               {pop3lib_mail_below, pop3lib_mail_set_below},
               {pop3lib_mail_ambiguous, pop3lib_mail_set_ambiguous}};
  // With one mark set, all four getters are read: only the one at the same index may answer true,
  // which shows that no two marks share a bit.
  for (size_t i = 0; i < std::size(marks); ++i) {
    pop3lib_email mail{};
    mail.reserved = 0xF0u;  // bits no mark owns stay as they are
    marks[i].set(&mail, true);
    for (size_t j = 0; j < std::size(marks); ++j)
      EXPECT_EQ(marks[j].get(&mail), i == j) << i << " " << j;
    // Setting a mark twice must leave it set; an implementation that toggled the bit would clear
    // it here.
    marks[i].set(&mail, true);
    EXPECT_TRUE(marks[i].get(&mail));
    marks[i].set(&mail, false);
    // Equal to the starting value only if clearing removed the mark's own bit and touched none of
    // the others.
    EXPECT_EQ(mail.reserved, 0xF0u) << i;
    EXPECT_EQ(mail.action, 0u);
  }
}

}  // namespace
