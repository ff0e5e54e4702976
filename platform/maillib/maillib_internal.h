// Shared pieces of the mail layer: a bounded output buffer, charset
// conversion to ISO-8859-1, RFC 2047 words and Content-Type parameters.
#ifndef MAILLIB_INTERNAL_H
#define MAILLIB_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string_view>

namespace maillib {

// How each ISO-8859-1 character is shown: every control character (NUL,
// C0, DEL, C1) as a blank; a body keeps its line ends and tabs.
using ShownTable = std::array<unsigned char, 256>;
constexpr ShownTable shown_table(bool body) {
  ShownTable t{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    const bool kept = body && (c == '\t' || c == '\n' || c == '\r');
    t[c] = static_cast<unsigned char>(control && !kept ? ' ' : c);
  }
  return t;
}
inline constexpr ShownTable kShownHeader = shown_table(false);
inline constexpr ShownTable kShownBody = shown_table(true);

// The characters windows-1252 puts at 0x80-0x9F, where ISO-8859-1 has C1
// controls; its five unused places stay controls.
inline constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most cap bytes and keeps room for the NUL; what does not fit is
// dropped, so no caller can grow a text past its bound.
struct Sink {
  char *buf;
  size_t cap;
  size_t len = 0;
  const unsigned char *shown;

  Sink(char *b, size_t c, bool header_text)
      : buf(b), cap(c), shown(header_text ? kShownHeader.data() : kShownBody.data()) {}
  // One ISO-8859-1 character.
  void put(unsigned char c) {
    if (len < cap) buf[len++] = static_cast<char>(shown[c]);
  }
  void put(std::string_view text) {
    for (char c : text) put(static_cast<unsigned char>(c));
  }
  // One Unicode character; those ISO-8859-1 lacks in their plain form.
  void put_char(uint32_t cp) {
    if (cp < 0x100) put(static_cast<unsigned char>(cp));
    else put_sign(cp);
  }
  // One byte of windows-1252 text.
  void put_cp1252(unsigned char c) {
    if (c >= 0x80 && c < 0xA0) put_char(kCp1252High[c - 0x80]);
    else put(c);
  }
  void finish() { buf[len] = '\0'; }

 private:
  void put_sign(uint32_t cp);
};

bool is_wsp(char c);
std::string_view trim(std::string_view text);
// substr without its exception: the layer links without the C++ runtime. A
// start past the end gives the empty tail.
constexpr std::string_view sub(std::string_view text, size_t pos,
                               size_t n = std::string_view::npos) {
  if (pos > text.size()) pos = text.size();
  return std::string_view(text.data() + pos, text.size() - pos < n ? text.size() - pos : n);
}
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
int hex_value(char c);
// Value of a base64 letter, -1 for anything else.
int b64_value(char c);

// Appends text of the named charset as ISO-8859-1 (see Sink::put_char). cut: the text may end inside a character, which is
// then dropped rather than shown as "?".
void convert_to_latin1(Sink &out, std::string_view charset, std::string_view bytes, bool cut);
// Raw 8-bit text of unknown charset: UTF-8 when it reads as UTF-8, else
// windows-1252.
void convert_unlabelled(Sink &out, std::string_view bytes, bool cut);

// Decodes the RFC 2047 encoded words of text into out.
void decode_words(Sink &out, std::string_view text);

// The media type of a Content-Type value ("text/plain"), trimmed.
std::string_view media_type(std::string_view content_type);
// Copies the value of parameter name (unquoted) into out; false when absent.
bool content_param(std::string_view content_type, std::string_view name, char *out, size_t cap);

// A Date field on the mail-date scale; 0 when it cannot be read or lies
// outside the scale.
uint32_t mail_date(std::string_view field);

}  // namespace maillib

#endif
