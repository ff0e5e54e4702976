// Every maillib test ends with the allocator's live blocks where they began.
#ifndef MAILLIB_TEST_LEAK_CHECK_H
#define MAILLIB_TEST_LEAK_CHECK_H

#include <gtest/gtest.h>

#include <string>

#include "kivlib.h"
#include "kivlib_testing.h"
#include "maillib.h"

// LeakCheck compares the allocator's live blocks before and after each test body and lists the
// file, line and size of what remains, while Header builds a header object and frees it at the end
// of its scope, before that comparison.
class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = slab_live_blocks(); }
  void TearDown() override {
    // A test may end with a failure still armed, which would otherwise hit the next test.
    slab_fail_nth(0);
    EXPECT_EQ(slab_live_blocks(), live_at_start_) << "leaked: " << Leaks();
  }

  static std::string Leaks() {
    std::string text;
    slab_foreach_live(
        [](const char *file, int line, size_t size, void *context) {
          *static_cast<std::string *>(context) +=
              std::string(file) + ":" + std::to_string(line) + " (" + std::to_string(size) + ") ";
        },
        &text);
    return text;
  }

 private:
  size_t live_at_start_ = 0;
};

// A header object that is released with its test.
struct Header {
  mailhdr *h = mailhdr_alloc();
  Header() = default;
  Header(std::initializer_list<const char *> lines) {
    for (const char *line : lines) mailhdr_parseline(h, line);
    // Decoding follows the last line, as texts are shown only after it.
    mailhdr_mimedecode(h);
    mailhdr_compute_date(h);
  }
  ~Header() { mailhdr_free(h); }
  Header(const Header &) = delete;
  Header &operator=(const Header &) = delete;
};

#endif
