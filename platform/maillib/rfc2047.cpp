// RFC 2047 encoded words in header text. Adjacent words of one charset are
// converted together, since senders split multi-byte characters across them.
#include <string.h>

#include "maillib_internal.h"

namespace maillib {
namespace {

constexpr size_t kWordBytes = 2048;  // a header field never holds more

struct Word {
  std::string_view charset;
  char encoding;  // 'q' or 'b'
  std::string_view text;
  size_t end;  // index after "?="
};

bool charset_char(char c) {
  return c > ' ' && c < 0x7F && c != '?' && c != '(' && c != ')' && c != '"' && c != '=';
}

// Parses "=?charset?e?text?=" at in[at]; false for anything malformed.
bool parse_word(std::string_view in, size_t at, Word *w) {
  if (sub(in, at, 2) != "=?") return false;
  size_t i = at + 2, start = i;
  while (i < in.size() && charset_char(in[i])) ++i;
  if (i == start || i - start > 64 || i + 2 >= in.size() || in[i] != '?') return false;
  w->charset = sub(in, start, i - start);
  char e = in[i + 1];
  if (e == 'Q' || e == 'q') w->encoding = 'q';
  else if (e == 'B' || e == 'b') w->encoding = 'b';
  else return false;
  if (in[i + 2] != '?') return false;
  start = i + 3;
  size_t q = in.find('?', start);
  if (q == std::string_view::npos || q + 1 >= in.size() || in[q + 1] != '=') return false;
  w->text = sub(in, start, q - start);
  for (char c : w->text)
    if (c == ' ' || c == '\t') return false;
  w->end = q + 2;
  return true;
}

// Appends the decoded bytes of w to buf; false when the B text is not base64.
bool decode_word(const Word &w, char *buf, size_t cap, size_t *len) {
  if (w.encoding == 'q') {
    for (size_t i = 0; i < w.text.size() && *len < cap; ++i) {
      char c = w.text[i];
      if (c == '_') c = ' ';
      else if (c == '=' && i + 2 < w.text.size() && hex_value(w.text[i + 1]) >= 0 &&
               hex_value(w.text[i + 2]) >= 0) {
        c = static_cast<char>(hex_value(w.text[i + 1]) * 16 + hex_value(w.text[i + 2]));
        i += 2;
      }
      buf[(*len)++] = c;
    }
    return true;
  }
  uint32_t acc = 0;
  int bits = 0;
  for (char c : w.text) {
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (*len < cap) buf[(*len)++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// Collects the bytes of adjacent words of one charset until they are written.
struct Pending {
  char bytes[kWordBytes];
  size_t len = 0;
  char charset[72] = "";

  void flush(Sink &out) {
    if (len > 0) convert_to_latin1(out, charset, std::string_view(bytes, len), false);
    len = 0;
  }
  bool same_charset(std::string_view name) const { return iequals(name, charset); }
  void set_charset(std::string_view name) {
    memcpy(charset, name.data(), name.size());
    charset[name.size()] = '\0';
  }
};

// Plain text up to the next blank or the next possible encoded word.
size_t plain_run_end(std::string_view in, size_t i) {
  size_t j = i + 1;
  while (j < in.size() && !is_wsp(in[j]) && sub(in, j, 2) != "=?") ++j;
  return j;
}

// Walks a field: blanks, encoded words and plain runs, one step at a time.
struct WordDecoder {
  Sink &out;
  std::string_view in;
  Pending pending;
  bool after_word = false;
  std::string_view held;  // blanks after a word, dropped if a word follows

  WordDecoder(Sink &o, std::string_view text) : out(o), in(text) {}

  size_t blanks(size_t i) {
    size_t j = i;
    while (j < in.size() && is_wsp(in[j])) ++j;
    if (after_word) held = sub(in, i, j - i);
    else out.put(sub(in, i, j - i));
    return j;
  }

  // The end of the word at i, or 0 when none stands there.
  size_t word(size_t i) {
    Word w;
    if (!parse_word(in, i, &w)) return 0;
    size_t mark = pending.len;
    if (!after_word || !pending.same_charset(w.charset)) {
      pending.flush(out);
      pending.set_charset(w.charset);
      mark = 0;
    }
    if (!decode_word(w, pending.bytes, sizeof pending.bytes, &pending.len)) {
      pending.len = mark;  // not base64 after all: the word is plain text
      return 0;
    }
    held = {};
    after_word = true;
    return w.end;
  }

  size_t plain(size_t i) {
    pending.flush(out);
    out.put(held);
    held = {};
    size_t j = plain_run_end(in, i);
    convert_unlabelled(out, sub(in, i, j - i), false);
    after_word = false;
    return j;
  }
};

}  // namespace

void decode_words(Sink &out, std::string_view in) {
  WordDecoder d(out, in);
  size_t i = 0;
  while (i < in.size()) {
    if (is_wsp(in[i])) {
      i = d.blanks(i);
      continue;
    }
    size_t end = d.word(i);
    i = end != 0 ? end : d.plain(i);
  }
  d.pending.flush(out);
  out.put(d.held);
}

}  // namespace maillib
