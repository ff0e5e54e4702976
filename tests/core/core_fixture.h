// Starts the library with its store in a private temporary directory and
// checks that a test leaves no live allocation behind.
#ifndef CORE_FIXTURE_H
#define CORE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kivlib.h"
#include "kivlib_testing.h"
#include "pop3lib.h"

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pop3lib-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    live_at_start_ = slab_live_blocks();
    uids_set_file((dir_ + "/maild.xml").c_str());
    pop3lib_init("127.0.0.1");
  }
  void TearDown() override {
    pop3lib_exit();
    uids_set_file(nullptr);
    EXPECT_EQ(slab_live_blocks(), live_at_start_) << "allocations leaked";
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
  size_t live_at_start_ = 0;
};

#endif
