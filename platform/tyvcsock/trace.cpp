// The conversation on a connection in the debug output: "> " for what was
// sent, "< " for each line received. What the writer marked secret never
// shows, neither where it was written nor where a peer sends it back; the
// lines of a long answer are counted, not shown, after the first few.
#include <string.h>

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

// A secret written is kept (its first kSecretKept bytes) so that a peer
// that sends it back, an echo or an error that quotes the command, does not
// show it either.
void keep_secret(Trace &t, const char *secret, size_t len) {
  if (len == 0) return;
  Trace::Secret &k = t.secrets[t.next_secret];
  t.next_secret = (t.next_secret + 1) % Trace::kSecrets;
  k.len = len < Trace::kSecretKept ? len : Trace::kSecretKept;
  std::memcpy(k.bytes, secret, k.len);
}

// Where in the line the first secret kept begins; kNoSecret when none is.
size_t secret_in(const Trace &t, const char *line, size_t len) {
  size_t at = kNoSecret;
  for (const Trace::Secret &k : t.secrets) {
    if (k.len == 0) continue;
    const void *found = memmem(line, len, k.bytes, k.len);
    if (found == nullptr) continue;
    const auto pos = static_cast<size_t>(static_cast<const char *>(found) - line);
    if (pos < at) at = pos;
  }
  return at;
}

// A line shows up to its secret, then "***"; an empty line holds none.
void show(int id, const char *direction, const char *line, size_t len, size_t secret) {
  char shown[kShownBytes * 4 + 8];
  const bool masked = secret != kNoSecret && len > 0;
  printable(line, masked ? secret : len, shown, sizeof shown);
  debug_printf(handle(), "#%d %s %s%s", id, direction, shown, masked ? "***" : "");
}

}  // namespace

void trace_start(Trace &t) {
  static int last_id = 0;
  t.id = ++last_id;
  t.run = 0;
  t.hidden = 0;
  trace_forget(t);
}

void trace_sent(Trace &t, const char *text, size_t len, size_t secret_at) {
  const bool on = tracing();
  if (on) {
    flush_hidden(t);
    t.run = 0;
  }
  size_t offset = 0;
  while (len > 0) {
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', len));
    size_t line = nl != nullptr ? static_cast<size_t>(nl - text) : len;
    size_t shown = line > 0 && text[line - 1] == '\r' ? line - 1 : line;
    size_t secret = kNoSecret;
    if (secret_at != kNoSecret && secret_at >= offset && secret_at <= offset + line) {
      secret = secret_at - offset < shown ? secret_at - offset : shown;
      keep_secret(t, text + secret, shown - secret);
    }
    if (on) show(t.id, ">", text, shown, secret);
    size_t step = nl != nullptr ? line + 1 : line;
    text += step;
    len -= step;
    offset += step;
  }
}

void trace_received(Trace &t, const char *line, int result) {
  if (result == 0 || !tracing()) return;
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
  const size_t len = static_cast<size_t>(result - 1);
  show(t.id, "<", line, len, secret_in(t, line, len));
  if (end_of_answer) t.run = 0;
}

void trace_closed(Trace &t) {
  if (tracing()) flush_hidden(t);
  t.run = 0;
  trace_forget(t);
}

void trace_forget(Trace &t) {
  explicit_bzero(t.secrets, sizeof t.secrets);
  t.next_secret = 0;
}

}  // namespace tyvcsock
