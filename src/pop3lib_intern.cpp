// The account's error text and the change event.
#include "pop3lib_errors.h"

#include <cstring>

#include "kivlib.h"
#include "pop3lib_konto.h"

namespace {

constexpr size_t kMaxErrorText = POP3LIB_ERROR_TEXT_SIZE - 3;  // 1021 characters
constexpr char kServerPrefix[] = "Server antwortet: ";

// Copies at most room bytes of text to dst; returns the bytes copied.
size_t copy_cut(char *dst, const char *text, size_t room) {
  size_t n = strnlen(text, room);
  std::memcpy(dst, text, n);
  return n;
}

}  // namespace

void pop3lib_set_error(pop3lib_konto *konto, const char *text, int from_server, int code) {
  if (konto == nullptr) return;
  konto->error_code = code;
  std::memset(konto->error_text, 0, sizeof konto->error_text);
  pop3lib_private(konto)->error_from_server = text != nullptr && from_server != 0 ? 1 : 0;
  if (text == nullptr) return;
  if (from_server == 0) {
    copy_cut(konto->error_text, text, kMaxErrorText);
    return;
  }
  // Show the server's words without its "-ERR"; a bare "-ERR" stays whole.
  const char *shown = (std::strncmp(text, "-ERR", 4) == 0 && text[4] != '\0') ? text + 4 : text;
  size_t n = copy_cut(konto->error_text, kServerPrefix, kMaxErrorText);
  copy_cut(konto->error_text + n, shown, kMaxErrorText - n);
}

void pop3lib_send_event(pop3lib_konto *konto) {
  if (konto->event_sent != 0) return;
  konto->event_sent = 1;
  Event_AddFrom(POP3LIB_EVENT_SSL_FALLBACK, konto->server, konto);
}
