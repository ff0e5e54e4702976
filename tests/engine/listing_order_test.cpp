// Listings in any order: each UIDL line finds the mail LIST gave its
// number, a number listed again stays the first one listed, the mails keep
// LIST's order for their commands, and a UIDL number LIST did not name
// ends the run. Long enough listings to grow the index, out of order.
#include <algorithm>
#include <map>

#include "engine_fixture.h"

namespace {

struct Order {
  const char *name;
  std::vector<int> list;  // LIST's numbers, in its order (size: 10 * number)
  std::vector<int> uidl;  // UIDL's numbers (uid "u<number>")
};

std::vector<int> counting(int from, int to) {
  std::vector<int> v;
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) v.push_back(i);
  return v;
}

class ListingOrder : public EngineTest, public ::testing::WithParamInterface<Order> {};

TEST_P(ListingOrder, EveryUidFindsItsMail) {
  const Order &o = GetParam();
  ASSERT_NE(add(), nullptr);
  konto_->max_mails = 0;
  ASSERT_EQ(poll(), 0);
  std::vector<int> distinct;
  for (int n : o.list)
    if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
  Script s = login() + Script{"S:+OK " + std::to_string(distinct.size()) + " 1000", "C:LIST",
                              "S:+OK"};
  std::map<int, int> first_size;
  for (size_t i = 0; i < o.list.size(); ++i) {
    // A repeat carries another size: the first one listed stands.
    const int size = 10 * o.list[i] + static_cast<int>(i);
    first_size.emplace(o.list[i], size);
    s.push_back("S:" + std::to_string(o.list[i]) + " " + std::to_string(size));
  }
  s.insert(s.end(), {"S:.", "C:UIDL", "S:+OK"});
  for (int n : o.uidl) s.push_back("S:" + std::to_string(n) + " u" + std::to_string(n));
  s.push_back("S:.");
  for (int n : distinct) s = s + top(n);
  run(s + quit_ok());
  expect({.error_code = 0, .callbacks = 1});
  size_t seen = 0;
  for (const pop3lib_email *m = konto_->emails; m != nullptr; m = m->next, ++seen) {
    ASSERT_NE(m->uid, nullptr);
    EXPECT_EQ(m->uid, "u" + std::to_string(m->number));
    EXPECT_EQ(m->size, first_size.at(static_cast<int>(m->number))) << m->number;
  }
  EXPECT_EQ(seen, distinct.size());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ListingOrder,
    ::testing::Values(Order{"descending", {3, 2, 1}, {1, 2, 3}},
                      Order{"shuffled_with_repeats", {2, 5, 1, 2, 4, 3, 5}, {5, 4, 3, 2, 1}},
                      Order{"long_descending", counting(150, 1), counting(1, 150)},
                      Order{"long_ascending_uidl_descending", counting(1, 150), counting(150, 1)},
                      Order{"long_interleaved",
                            [] {
                              std::vector<int> v = counting(2, 200);
                              std::vector<int> odd;
                              for (int i = 199; i >= 1; i -= 2) odd.push_back(i);
                              v.erase(std::remove_if(v.begin(), v.end(),
                                                     [](int n) { return n % 2 != 0; }),
                                      v.end());
                              v.insert(v.begin() + 50, odd.begin(), odd.end());
                              return v;
                            }(),
                            counting(200, 1)}),
    [](const ::testing::TestParamInfo<Order> &info) { return std::string(info.param.name); });

// A UIDL line whose number LIST did not name, before, between or after the
// ones it did: the listings disagree, and nothing of the run is taken.
TEST_F(EngineTest, UidlNumberNotListedEndsTheRun) {
  for (int stray : {1, 3, 9}) {
    SCOPED_TRACE(stray);
    ASSERT_NE(add(), nullptr);
    konto_->max_mails = 0;
    ASSERT_EQ(poll(), 0);
    run(login() + Script{"S:+OK 2 30", "C:LIST", "S:+OK", "S:4 10", "S:2 10", "S:.", "C:UIDL",
                         "S:+OK", "S:4 u4", "S:" + std::to_string(stray) + " u",
                         "C:QUIT"});
    EXPECT_EQ(konto_->error_code, POP3LIB_ERR_UIDL_NUMBER);
    EXPECT_EQ(konto_->emails, nullptr);
    pop3lib_free_konto(konto_);
    konto_ = nullptr;
  }
}

}  // namespace
