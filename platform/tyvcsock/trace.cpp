// The conversation on a connection in the debug output: "> " for what was
// sent, "< " for each line received. A PASS argument never shows, nor an
// AUTH command's initial response, nor anything the client writes later in
// that exchange (SASL responses carry the password or a proof of it, in
// base64); the lines of a long answer are counted, not shown, after the
// first few.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "kivlib.h"

namespace tyvcsock {
namespace {

// Every line passes here: the handle is looked up once, not per line.
int handle() {
  static int h = -1;
  if (h < 0) h = dbg();
  return h;
}

bool tracing() { return debug_enabled(handle()) != 0; }

// Lines shown of a run of received lines before the rest is only counted.
constexpr int kShownLines = 4;
constexpr size_t kShownBytes = 200;

bool starts_with_nocase(const char *text, size_t len, const char *word) {
  size_t n = std::strlen(word);
  if (len < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// Bytes a terminal would act on become \xNN; long lines are cut.
void printable(const char *text, size_t len, char *out, size_t size) {
  size_t o = 0;
  for (size_t i = 0; i < len && o + 5 < size; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (i == kShownBytes) {
      std::snprintf(out + o, size - o, "...");
      return;
    }
    if (c < 0x20 || c == 0x7f) {
      o += static_cast<size_t>(std::snprintf(out + o, size - o, "\\x%02x", c));
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = '\0';
}

void flush_hidden(Trace &t) {
  if (t.hidden > 0) debug_printf(handle(), "#%d < [%d more lines]", t.id, t.hidden);
  t.hidden = 0;
}

// "AUTH" and its mechanism name; an initial response after them as "***".
void sent_auth(int id, const char *line, size_t len) {
  char shown[kShownBytes * 4 + 8];
  const char *name = line + 5;
  const char *blank = static_cast<const char *>(std::memchr(name, ' ', len - 5));
  const size_t kept = blank != nullptr ? static_cast<size_t>(blank - line) : len;
  printable(line, kept, shown, sizeof shown);
  debug_printf(handle(), "#%d > %s%s", id, shown, blank != nullptr ? " ***" : "");
}

void sent_line(int id, const char *line, size_t len) {
  char shown[kShownBytes * 4 + 8];
  if (starts_with_nocase(line, len, "AUTH ")) {
    sent_auth(id, line, len);
    return;
  }
  if (starts_with_nocase(line, len, "PASS ")) {
    printable(line, 4, shown, sizeof shown);
    debug_printf(handle(), "#%d > %s ***", id, shown);
    return;
  }
  printable(line, len, shown, sizeof shown);
  debug_printf(handle(), "#%d > %s", id, shown);
}

}  // namespace

void trace_start(Trace &t) {
  static int last_id = 0;
  t.id = ++last_id;
  t.run = 0;
  t.hidden = 0;
  t.in_auth = false;
}

void trace_sent(Trace &t, const char *text, size_t len) {
  if (!tracing()) return;
  flush_hidden(t);
  t.run = 0;
  // Commands written with the AUTH command, behind it, are no part of the
  // exchange; every later write until the server's verdict is.
  bool auth_here = false;
  while (len > 0) {
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', len));
    size_t line = nl != nullptr ? static_cast<size_t>(nl - text) : len;
    size_t shown = line > 0 && text[line - 1] == '\r' ? line - 1 : line;
    const bool auth = starts_with_nocase(text, shown, "AUTH ");
    if (auth) t.in_auth = auth_here = true;
    if (t.in_auth && !auth_here && !(shown == 1 && text[0] == '*'))
      debug_printf(handle(), "#%d > %s", t.id, shown > 0 ? "***" : "");
    else
      sent_line(t.id, text, shown);
    size_t step = nl != nullptr ? line + 1 : line;
    text += step;
    len -= step;
  }
}

void trace_received(Trace &t, const char *line, int result) {
  if (result == 0 || !tracing()) return;
  char shown[kShownBytes * 4 + 8];
  if (t.in_auth && result > 0 &&
      (std::strncmp(line, "+OK", 3) == 0 || std::strncmp(line, "-ERR", 4) == 0))
    t.in_auth = false;
  bool end_of_answer = result == 2 && line[0] == '.';
  if (++t.run > kShownLines && !end_of_answer) {
    ++t.hidden;
    return;
  }
  flush_hidden(t);
  if (result < 0) {
    debug_printf(handle(), "#%d < [%d bytes of an over-long line]", t.id, -result);
    return;
  }
  printable(line, static_cast<size_t>(result - 1), shown, sizeof shown);
  debug_printf(handle(), "#%d < %s", t.id, shown);
  if (end_of_answer) t.run = 0;
}

void trace_closed(Trace &t) {
  if (tracing()) flush_hidden(t);
  t.run = 0;
}

}  // namespace tyvcsock
