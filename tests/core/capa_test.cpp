// One line of a CAPA answer as the library reads it (pop3lib_capa_line):
// the end of the answer, dot-stuffing, and the capabilities it uses.
#include <gtest/gtest.h>

#include <cstring>

#include "pop3lib.h"

namespace {

TEST(CapaLine, ReadsEachLineAsTheEngineDoes) {
  const struct Row {
    const char *line;
    int result;
    const char *text;  // what *text shows
    uint32_t flags;
  } rows[] = {
      {".", 0, nullptr, 0},
      {"STLS", 1, "STLS", POP3LIB_CAPA_STLS},
      {"stls", 1, "stls", POP3LIB_CAPA_STLS},
      {"STLS and more", 1, "STLS and more", POP3LIB_CAPA_STLS},
      {"STLS\tafter a tab", 1, "STLS\tafter a tab", POP3LIB_CAPA_STLS},
      {"STLSX", 1, "STLSX", 0},
      {"PIPELINING", 1, "PIPELINING", POP3LIB_CAPA_PIPELINING},
      {"Utf8 USER", 1, "Utf8 USER", POP3LIB_CAPA_UTF8},
      {"SASL PLAIN LOGIN", 1, "SASL PLAIN LOGIN", 0},
      {"USER", 1, "USER", 0},
      {"", 1, "", 0},
      // stuffed: the dot goes, the line is no end
      {"..", 1, ".", 0},
      {"..STLS", 1, ".STLS", 0},
      {". ", 1, " ", 0},
      // a dot that stuffs nothing still goes, and the line names what it sent
      {".STLS", 1, "STLS", 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    const char *text = "untouched";
    uint32_t flags = 0xdead;
    EXPECT_EQ(pop3lib_capa_line(r.line, &text, &flags), r.result);
    if (r.result == 0) {
      EXPECT_STREQ(text, "untouched");
      EXPECT_EQ(flags, 0xdeadu);
      continue;
    }
    EXPECT_STREQ(text, r.text);
    EXPECT_EQ(text, r.line + (r.line[0] == '.' ? 1 : 0)) << "points into the line";
    EXPECT_EQ(flags, r.flags);
    EXPECT_EQ(pop3lib_capa_line(r.line, nullptr, nullptr), 1);
  }
  EXPECT_EQ(pop3lib_capa_line(nullptr, nullptr, nullptr), -1);
}

}  // namespace
