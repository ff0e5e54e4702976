// The host's UID lists.
#include <gtest/gtest.h>

#include <string>

#include "leak_check.h"

namespace {

// The tests add texts to a list and ask stringlist_casein whether it holds them, expecting 1 or 0
// for membership and 0 or -1 for an add. LeakCheck counts live blocks afterwards, so each test
// frees the list it made.
class StringListTest : public LeakCheck {};

TEST_F(StringListTest, MembershipIgnoresAsciiCase) {
  stringlist *list = stringlist_make();
  ASSERT_NE(list, nullptr);
  char uid[] = "UID-0001-abc";
  EXPECT_EQ(stringlist_add(list, uid), 0);
  EXPECT_EQ(stringlist_add(list, "\xc4rger"), 0);
  EXPECT_EQ(stringlist_add(list, ""), 0);
  uid[0] = 'X';  // the list holds its own copy
  struct {
    const char *text;
    int in;
  } cases[] = {{"UID-0001-abc", 1}, {"uid-0001-ABC", 1}, {"XID-0001-abc", 0},
               {"UID-0001-ab", 0},  {"UID-0001-abcd", 0}, {"\xc4rger", 1},
               {"\xe4rger", 0},     {"", 1},              {"\xc4RGER", 1}};
  // Only the ASCII letters ignore case: RGER matches rger after the same C4 byte, but E4 does not
  // match C4, although they are a case pair in ISO-8859-1.
  for (const auto &c : cases) EXPECT_EQ(stringlist_casein(list, c.text), c.in) << c.text;
  stringlist_free(list);
}

TEST_F(StringListTest, EmptyAndNull) {
  stringlist *list = stringlist_make();
  EXPECT_EQ(stringlist_casein(list, "a"), 0);
  EXPECT_EQ(stringlist_casein(list, nullptr), 0);
  EXPECT_EQ(stringlist_casein(nullptr, "a"), 0);
  EXPECT_EQ(stringlist_add(list, nullptr), -1);
  EXPECT_EQ(stringlist_add(nullptr, "a"), -1);
  stringlist_free(list);
  stringlist_free(nullptr);
}

TEST_F(StringListTest, ManyEntries) {
  stringlist *list = stringlist_make();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(stringlist_add(list, ("uid" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(stringlist_casein(list, "UID0"), 1);
  EXPECT_EQ(stringlist_casein(list, "UID499"), 1);
  EXPECT_EQ(stringlist_casein(list, "UID500"), 0);
  stringlist_free(list);
}

TEST_F(StringListTest, AllocationFailures) {
  slab_fail_nth(1);
  EXPECT_EQ(stringlist_make(), nullptr);
  stringlist *list = stringlist_make();
  ASSERT_NE(list, nullptr);
  // Adding is failed at its first and then its second allocation. A half-made entry must be
  // released, or the leak check reports it, and must not be found in the list.
  for (unsigned long n = 1; n <= 2; ++n) {
    slab_fail_nth(n);
    EXPECT_EQ(stringlist_add(list, "lost"), -1);
    slab_fail_nth(0);
    EXPECT_EQ(stringlist_casein(list, "lost"), 0);
  }
  EXPECT_EQ(stringlist_add(list, "kept"), 0);
  EXPECT_EQ(stringlist_casein(list, "KEPT"), 1);
  stringlist_free(list);
}

}  // namespace
