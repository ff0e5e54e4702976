// The debug print: what reaches the sink of an enabled handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivlib.h"

namespace {

void keep(int, const char *line, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(line);
}

TEST(Debug, PasswordValuesAreBlankedAndProtocolTextIsNot) {
  struct Case {
    const char *text, *shown;
  } cases[] = {
      {"login with password=hunter2", "login with password=***"},
      {"password: hunter2\nnext", "password: ***\nnext"},
      {"Password: a password: b", "Password: ***"},
      {"password=", "password="},
      // Protocol secrets are the socket layer's to mark when written: a
      // server's or a mail's text passes as it is.
      {"#1 < -ERR PASS command refused", "#1 < -ERR PASS command refused"},
      {"#1 > AUTH PLAIN", "#1 > AUTH PLAIN"},
  };
  std::vector<std::string> lines;
  const int handle = debug_gethandle("kivlib-debug-test");
  debug_set_sink(keep, &lines);
  debug_enable(handle, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    lines.clear();
    debug_printf(handle, "%s", c.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.shown);
  }
  debug_enable(handle, 0);
  debug_set_sink(nullptr, nullptr);
}

}  // namespace
