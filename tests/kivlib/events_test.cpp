// The event call: which handler gets an event, and with what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivlib.h"

namespace {

// Records what a handler is given, so the tests can check both its return value and its arguments.
// Two handlers append one string per call to the Seen they get as context: one writes the event
// number and text, the other the source as well. A table runs the four pairings of handler kind
// and raising call; a second test switches handlers and then clears them. The registration
// outlasts the call that makes it, so a Seen must live as long as its handler can be called.
struct Seen {
  std::vector<std::string> calls;
};

int plain(int event, const char *text, void *context) {
  static_cast<Seen *>(context)->calls.push_back("plain " + std::to_string(event) + " " +
                                                (text != nullptr ? text : "(null)"));
  // The results differ, 7 here and 8 in with_source, so the raising call's return value also tells
  // which handler ran.
  return 7;
}

int with_source(int event, const char *text, void *source, void *context) {
  // The source is read as a C string, so an event raised to this handler needs a terminated string
  // or null.
  static_cast<Seen *>(context)->calls.push_back(
      "source " + std::to_string(event) + " " + (text != nullptr ? text : "(null)") + " " +
      (source != nullptr ? static_cast<const char *>(source) : "(none)"));
  return 8;
}

struct EventCase {
  const char *name;
  bool source_handler;  // else the plain one
  bool from;            // raised with Event_AddFrom, else Event_Add
  int result;
  const char *call;
};

const EventCase kCases[] = {
    {"plain handler, Event_Add", false, false, 7, "plain 294 mail.example"},
    {"plain handler, Event_AddFrom: as from Event_Add", false, true, 7, "plain 294 mail.example"},
    {"source handler, Event_Add: no source", true, false, 8, "source 294 mail.example (none)"},
    {"source handler, Event_AddFrom", true, true, 8, "source 294 mail.example anna"},
};

TEST(Events, EachHandlerGetsWhatItTakes) {
  char anna[] = "anna";
  for (const EventCase &c : kCases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    if (c.source_handler)
      Event_SetSourceHandler(with_source, &seen);
    else
      Event_SetHandler(plain, &seen);
    EXPECT_EQ(c.from ? Event_AddFrom(294, "mail.example", anna) : Event_Add(294, "mail.example"),
              c.result);
    EXPECT_EQ(seen.calls, std::vector<std::string>{c.call});
  }
  // Each seen ends with its loop pass; clearing the handler keeps later events from reaching a
  // dead one.
  Event_SetHandler(nullptr, nullptr);
}

// One handler at a time: setting either kind replaces the other.
TEST(Events, SettingAHandlerReplacesTheOtherKind) {
  Seen seen;
  Event_SetSourceHandler(with_source, &seen);
  Event_SetHandler(plain, &seen);
  Event_AddFrom(1, nullptr, nullptr);
  Event_SetSourceHandler(with_source, &seen);
  Event_Add(2, "x");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"plain 1 (null)", "source 2 x (none)"}));
  Event_SetSourceHandler(nullptr, nullptr);
  EXPECT_EQ(Event_Add(3, "x"), -1);
  EXPECT_EQ(Event_AddFrom(3, "x", nullptr), -1);
  EXPECT_EQ(seen.calls.size(), 2u);
}

}  // namespace
