// Header parser and body decoder under arbitrary input. Input: one byte of
// options (bit 0: preview flag, bit 1: body cut, bits 2-6: the n-th
// allocation after set-up fails, 0 none), header lines up to the first empty
// line, then the raw body bytes.
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "kivlib.h"
#include "kivlib_testing.h"
#include "maillib.h"
#include "pop3lib.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_text(const char *text, size_t bound) {
  check(text != nullptr);
  check(strlen(text) <= bound);
}

// Feeds the header lines; returns where the body starts.
size_t parse_header(mailhdr *h, std::string_view in) {
  char line[1100];
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string_view::npos ? in.size() : nl;
    std::string_view l = in.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? in.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    // Lines arrive as C strings of at most 1024 bytes.
    size_t n = l.size() < 1024 ? l.size() : 1024;
    memcpy(line, l.data(), n);
    line[n] = '\0';
    mailhdr_parseline(h, line);
  }
  return pos;
}

void check_header(const mailhdr *h) {
  check_text(mailhdr_subject(h), 1024);
  check_text(mailhdr_from_name(h), 1024);
  check_text(mailhdr_from_address(h), 1024);
  check_text(mailhdr_to(h), 2048);
  check_text(mailhdr_cc(h), 2048);
  check_text(mailhdr_message_id(h), 1024);
  check_text(mailhdr_content_type(h), 1024);
  check_text(mailhdr_transfer_encoding(h), 128);
  check(MAILHDR_DATE(h) == mailhdr_date(h));
}

void decode_body(pop3lib_email *mail, std::string_view body, uint8_t options) {
  size_t n = body.size() < POP3LIB_BODY_SIZE ? body.size() : POP3LIB_BODY_SIZE;
  memcpy(mail->body, body.data(), n);
  mail->body_len = static_cast<uint32_t>(n);
  mail->body_end = mail->body + n;
  mail->body_truncated = (options & 2) != 0;
  const long text = mime_decode_text(mail->body, POP3LIB_BODY_SIZE + 1, n,
                                     mailhdr_content_type(mail->header),
                                     mailhdr_transfer_encoding(mail->header),
                                     (options & 3) != 0 ? MAILLIB_DECODE_PREVIEW : 0);
  if (text < 0) {
    // Left alone on failure.
    check(memcmp(mail->body, body.data(), n) == 0);
    return;
  }
  mail->body_len = static_cast<uint32_t>(text);
  mail->body_end = mail->body + text;
  // A byte shows as at most three ("..." for windows-1252's ellipsis).
  check(mail->body_len <= 3 * n && mail->body_len <= POP3LIB_BODY_SIZE);
  check(mail->body_end == mail->body + mail->body_len);
  check(strlen(mail->body) == mail->body_len);
  check(mail->body[POP3LIB_BODY_SIZE] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t live = slab_live_blocks();
  std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  pop3lib_email mail = {};
  mail.header = mailhdr_alloc();
  mail.body = static_cast<char *>(SLAB_CALLOC(1, POP3LIB_BODY_SIZE + 1));
  if (mail.header != nullptr && mail.body != nullptr) {
    slab_fail_nth((data[0] >> 2) & 0x1F);
    size_t body_at = parse_header(mail.header, in);
    mailhdr_mimedecode(mail.header);
    mailhdr_compute_date(mail.header);
    check_header(mail.header);
    decode_body(&mail, in.substr(body_at), data[0]);
    slab_fail_nth(0);
  }
  mailhdr_free(mail.header);
  SLAB_FREE(mail.body);
  check(slab_live_blocks() == live);
  return 0;
}
