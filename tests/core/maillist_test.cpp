/*
 * Checks the library's doubly linked mail list: sorting by date, freeing one mail or all of them,
 * and comparing two mails. A case builds its list with append(), makes the calls under test
 * through the address of its own head pointer, and reads the order back with dates(), which also
 * checks the links. The case owns the list and frees what is still linked before it ends.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "mail_records.h"
#include "maillib.h"
#include "pop3lib_internal.h"

namespace {

using MailListTest = LibraryTest;

// The date also becomes the mail's UID text, so append(&head, 7, false) gives a mail with UID 7
// and no header date.
pop3lib_email *append(pop3lib_email **head, uint32_t date, bool with_header = true) {
  const std::optional<uint32_t> header_date =
      with_header ? std::optional<uint32_t>(date) : std::nullopt;
  return records::link(head, records::make(std::to_string(date).c_str(), header_date, true));
}

// Dates in list order, after checking both directions of every link.
std::vector<uint32_t> dates(pop3lib_email *head) {
  std::vector<uint32_t> v;
  pop3lib_email *prev = nullptr;
  for (pop3lib_email *m = head; m != nullptr; m = m->next) {
    EXPECT_EQ(m->prev, prev);
    prev = m;
    v.push_back(pop3lib_email_date(m));
  }
  return v;
}

struct SortRow {
  std::vector<uint32_t> in;
  std::vector<uint32_t> out;
  friend void PrintTo(const SortRow &r, std::ostream *os) { *os << r.in.size() << " mails"; }
};

class SortTest : public LibraryTest, public ::testing::WithParamInterface<SortRow> {};

TEST_P(SortTest, OldestFirst) {
  pop3lib_email *head = nullptr;
  for (uint32_t d : GetParam().in) append(&head, d);
  pop3lib_sort_emails(&head, static_cast<unsigned>(GetParam().in.size()));
  EXPECT_EQ(dates(head), GetParam().out);
  pop3lib_free_email_list(&head);
  EXPECT_EQ(head, nullptr);
}

// The third row has dates on both sides of 0x80000000: a signed comparison would put 0x80000000
// first, and a 32-bit difference would read 1 - 0xFFFFFFFF = 2 as 1 being the later date.
INSTANTIATE_TEST_SUITE_P(
    Dates, SortTest,
    ::testing::Values(SortRow{{300, 100, 200}, {100, 200, 300}},
                      SortRow{{5, 0, 3}, {0, 3, 5}},
                      SortRow{{0xFFFFFFFFu, 0x80000000u, 1, 0x7FFFFFFFu},
                              {1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}},
                      SortRow{{42}, {42}}));

TEST_F(MailListTest, CountZeroOrNullLeavesTheList) {
  pop3lib_email *head = nullptr;
  append(&head, 3);
  append(&head, 1);
  pop3lib_sort_emails(&head, 0);
  pop3lib_sort_emails(nullptr, 2);
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{3, 1}));
  pop3lib_free_email_list(&head);
}

TEST_F(MailListTest, ACountBelowTheLengthSortsOnlyThePrefixAndKeepsTheRest) {
  pop3lib_email *head = nullptr;
  for (uint32_t d : {30u, 10u, 20u, 5u}) append(&head, d);
  // Only 30, 10 and 20 are sorted; 5 stays last though it is the oldest, and its back link must
  // now lead to 30.
  pop3lib_sort_emails(&head, 3);
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{10, 20, 30, 5}));
  pop3lib_sort_emails(&head, 9);  // more than the list holds
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{5, 10, 20, 30}));
  pop3lib_free_email_list(&head);
}

TEST_F(MailListTest, SortFailureKeepsOrder) {
  pop3lib_email *head = nullptr;
  for (uint32_t d : {3u, 1u, 2u}) append(&head, d);
  // Set after the list is built, so that the failure meets the sort and not the appends.
  slab_fail_nth(1);
  pop3lib_sort_emails(&head, 3);
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{3, 1, 2}));
  pop3lib_free_email_list(&head);
}

TEST_F(MailListTest, FreeOneRelinksHeadMiddleAndTail) {
  pop3lib_email *head = nullptr;
  pop3lib_email *a = append(&head, 1);
  append(&head, 2);
  pop3lib_email *c = append(&head, 3);
  pop3lib_email *d = append(&head, 4);
  pop3lib_free_email(&head, a);
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{2, 3, 4}));
  pop3lib_free_email(&head, d);
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{2, 3}));
  pop3lib_free_email(&head, c);
  EXPECT_EQ(dates(head), (std::vector<uint32_t>{2}));
  pop3lib_free_email(&head, head);
  EXPECT_EQ(head, nullptr);
}

TEST_F(MailListTest, ReleasesMailsWithoutHeaderUidOrBody) {
  pop3lib_email *head = nullptr;
  append(&head, 7, false);
  auto *bare = static_cast<pop3lib_email *>(SLAB_CALLOC(1, sizeof(pop3lib_email)));
  head->next = bare;
  bare->prev = head;
  pop3lib_free_email_list(&head);
  // The first call left head null, so this one meets an empty list, and the next gets no head
  // pointer at all.
  pop3lib_free_email_list(&head);
  pop3lib_free_email_list(nullptr);
  EXPECT_EQ(head, nullptr);
}

TEST_F(MailListTest, DateCompareTreatsMissingHeadersAsEqual) {
  pop3lib_email *head = nullptr;
  pop3lib_email *a = append(&head, 9);
  pop3lib_email *b = append(&head, 1, false);
  pop3lib_email *null_mail = nullptr;
  // The comparator takes the addresses of mail pointers, the form in which qsort passes the
  // elements of a pointer array.
  EXPECT_EQ(pop3lib_email_date_cmp(&a, &b), 0);
  EXPECT_EQ(pop3lib_email_date_cmp(&null_mail, &a), 0);
  pop3lib_free_email_list(&head);
}

}  // namespace
