// Shared pieces of the mail layer: a bounded output buffer, charset
// conversion to ISO-8859-1, RFC 2047 words and Content-Type parameters.
#ifndef MAILLIB_INTERNAL_H
#define MAILLIB_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace maillib {

// Writes at most cap bytes and keeps room for the NUL; what does not fit is
// dropped, so no caller can grow a text past its bound.
struct Sink {
  char *buf;
  size_t cap;
  size_t len = 0;
  bool header = false;  // header text: control characters become blanks

  Sink(char *b, size_t c) : buf(b), cap(c) {}
  void put(unsigned char c);
  void put(std::string_view text);
  void finish() { buf[len] = '\0'; }
};

bool is_wsp(char c);
std::string_view trim(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
int hex_value(char c);
// Value of a base64 letter, -1 for anything else.
int b64_value(char c);

// Appends text of the named charset as ISO-8859-1; "?" stands for what
// ISO-8859-1 cannot show. cut: the text may end inside a character, which is
// then dropped rather than shown as "?".
void convert_to_latin1(Sink &out, std::string_view charset, std::string_view bytes, bool cut);
// Raw 8-bit text of unknown charset: UTF-8 when it reads as UTF-8, else Latin-1.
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
