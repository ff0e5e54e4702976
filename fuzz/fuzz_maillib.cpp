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

// The engine's body buffer: this much text and a NUL.
constexpr size_t kText = 4096;

void decode_body(char *buffer, const mailhdr *h, std::string_view body, uint8_t options) {
  size_t n = body.size() < kText ? body.size() : kText;
  memcpy(buffer, body.data(), n);
  // A body cut at the buffer is a preview as well.
  const long text = mime_decode_text(buffer, kText + 1, n, mailhdr_content_type(h),
                                     mailhdr_transfer_encoding(h),
                                     (options & 3) != 0 ? MAILLIB_DECODE_PREVIEW : 0);
  if (text < 0) {
    // Left alone on failure.
    check(memcmp(buffer, body.data(), n) == 0);
    return;
  }
  const auto len = static_cast<size_t>(text);
  // A byte shows as at most three ("..." for windows-1252's ellipsis).
  check(len <= 3 * n && len <= kText);
  check(strlen(buffer) == len);
  for (size_t i = len; i <= kText; ++i) check(buffer[i] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t live = slab_live_blocks();
  std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  mailhdr *header = mailhdr_alloc();
  char *body = static_cast<char *>(SLAB_CALLOC(1, kText + 1));
  if (header != nullptr && body != nullptr) {
    slab_fail_nth((data[0] >> 2) & 0x1F);
    size_t body_at = parse_header(header, in);
    mailhdr_mimedecode(header);
    mailhdr_compute_date(header);
    check_header(header);
    decode_body(body, header, in.substr(body_at), data[0]);
    slab_fail_nth(0);
  }
  mailhdr_free(header);
  SLAB_FREE(body);
  check(slab_live_blocks() == live);
  return 0;
}
