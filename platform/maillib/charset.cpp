// Charset conversion to ISO-8859-1: the common charsets by hand, the rest
// through the C library's iconv, by way of UTF-8, so that the text of every
// charset meets the same table of what ISO-8859-1 can show.
#include <errno.h>
#include <iconv.h>
#include <string.h>

#include "maillib_internal.h"

namespace maillib {

namespace {

// What is shown for the characters ISO-8859-1 lacks: the punctuation
// senders' programs put in for plain quotes, dashes and dots, in its plain
// form; a fixed table, since the host's locale is no one's concern here.
struct PlainForm {
  uint32_t first, last;
  std::string_view text;
};
constexpr PlainForm kPlainForms[] = {
    {0x2012, 0x2014, "-"},   {0x2018, 0x201B, "'"},   {0x201C, 0x201F, "\""},
    {0x2026, 0x2026, "..."}, {0x20AC, 0x20AC, "EUR"},
};

}  // namespace

// A sign of several letters goes in whole or not at all, and the text ends
// where it did not fit: "EU" is no euro sign.
void Sink::put_sign(uint32_t cp) {
  std::string_view text = "?";
  for (const PlainForm &p : kPlainForms)
    if (cp >= p.first && cp <= p.last) text = p.text;
  if (cap - len < text.size()) {
    cap = len;
    return;
  }
  put(text);
}

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (is_wsp(text.front()) || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (is_wsp(text.back()) || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(sub(text, 0, prefix.size()), prefix);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

namespace {

enum class Charset { ascii, utf8, cp1252, other };

constexpr std::string_view kLatin1Names[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
                                             "latin-1",    "l1",        "iso-ir-100", "cp819",
                                             "ibm819",     "iso_8859-1:1987"};
constexpr std::string_view kAsciiNames[] = {"us-ascii", "ascii", "ansi_x3.4-1968", "iso646-us"};
constexpr std::string_view kCp1252Names[] = {"windows-1252", "cp1252", "x-cp1252"};

bool in_names(std::string_view name, const std::string_view *names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (iequals(name, names[i])) return true;
  return false;
}

Charset classify(std::string_view name) {
  name = trim(name);
  if (name.empty()) return Charset::ascii;
  if (iequals(name, "utf-8") || iequals(name, "utf8")) return Charset::utf8;
  if (in_names(name, kLatin1Names, std::size(kLatin1Names))) return Charset::cp1252;
  if (in_names(name, kAsciiNames, std::size(kAsciiNames))) return Charset::ascii;
  if (in_names(name, kCp1252Names, std::size(kCp1252Names))) return Charset::cp1252;
  return Charset::other;
}

// Length of the UTF-8 sequence led by c, 0 for a byte that cannot lead.
size_t utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Decodes one sequence at text[i]; returns its length (0: invalid lead or
// bad continuation, in which case one byte is consumed as "?").
size_t utf8_decode(std::string_view text, size_t i, uint32_t *cp) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = utf8_length(c);
  if (n == 0 || i + n > text.size()) return 0;
  uint32_t v = n == 1 ? c : c & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3Fu);
  }
  // Overlong forms and surrogates are not characters.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

// True when an incomplete but so far valid sequence runs to the end.
bool utf8_truncated_tail(std::string_view text, size_t i) {
  size_t n = utf8_length(static_cast<unsigned char>(text[i]));
  if (n < 2 || i + n <= text.size()) return false;
  for (size_t k = i + 1; k < text.size(); ++k)
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return false;
  return true;
}

void utf8_to_latin1(Sink &out, std::string_view text, bool cut) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = utf8_decode(text, i, &cp);
    if (n == 0) {
      if (cut && utf8_truncated_tail(text, i)) return;
      out.put('?');
      i += 1;
      continue;
    }
    out.put_char(cp);
    i += n;
  }
}

// Valid UTF-8 with at least one multi-byte character (a truncated tail
// allowed when cut).
bool looks_like_utf8(std::string_view text, bool cut) {
  bool multi = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = utf8_decode(text, i, &cp);
    if (n == 0) return cut && utf8_truncated_tail(text, i) && multi;
    multi = multi || n > 1;
    i += n;
  }
  return multi;
}

// Mail labelled ISO-8859-1 or not labelled at all is read as windows-1252,
// as browsers do: no one writes the C1 controls ISO-8859-1 has at 0x80-0x9F
// into text, and in real mail these bytes are windows-1252's quotes and
// dashes under the wrong label.
void bytes_as_cp1252(Sink &out, std::string_view text) {
  for (char c : text) out.put_cp1252(static_cast<unsigned char>(c));
}

void unknown_charset(Sink &out, std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out.put(u < 0x80 ? u : '?');
  }
}

// Names go to iconv_open only when they look like charset names.
bool safe_charset_name(std::string_view name, char *out, size_t cap) {
  if (name.empty() || name.size() >= cap) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
    out[i] = c;
  }
  out[name.size()] = '\0';
  return true;
}

// Runs iconv over text into UTF-8 pieces; false when the charset is unknown.
bool iconv_to_latin1(Sink &out, std::string_view charset, std::string_view text, bool cut) {
  char name[48];
  if (!safe_charset_name(charset, name, sizeof name)) return false;
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char *in = const_cast<char *>(text.data());
  size_t in_left = text.size();
  char piece[512];
  while (in_left > 0 && out.len < out.cap) {
    char *o = piece;
    size_t o_left = sizeof piece;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    int err = rc == static_cast<size_t>(-1) ? errno : 0;
    utf8_to_latin1(out, std::string_view(piece, sizeof piece - o_left), false);
    if (err == EILSEQ) {
      out.put('?');
      ++in;
      --in_left;
    } else if (err == EINVAL) {
      if (!cut) out.put('?');
      break;
    } else if (err != E2BIG && err != 0) {
      break;
    }
  }
  iconv_close(cd);
  return true;
}

}  // namespace

void convert_unlabelled(Sink &out, std::string_view bytes, bool cut) {
  if (looks_like_utf8(bytes, cut))
    utf8_to_latin1(out, bytes, cut);
  else
    bytes_as_cp1252(out, bytes);
}

void convert_to_latin1(Sink &out, std::string_view charset, std::string_view bytes, bool cut) {
  // RFC 2231 lets a language follow the charset: "utf-8*de".
  size_t star = charset.find('*');
  if (star != std::string_view::npos) charset = sub(charset, 0, star);
  switch (classify(charset)) {
    case Charset::utf8: utf8_to_latin1(out, bytes, cut); return;
    case Charset::cp1252: bytes_as_cp1252(out, bytes); return;
    case Charset::ascii: convert_unlabelled(out, bytes, cut); return;
    case Charset::other:
      if (!iconv_to_latin1(out, trim(charset), bytes, cut)) unknown_charset(out, bytes);
      return;
  }
}

}  // namespace maillib
