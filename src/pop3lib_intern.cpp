// Mail records and lists, the account's error text, the change event.
#include <cstdlib>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_internal.h"

namespace {

constexpr size_t kMaxErrorText = POP3LIB_ERROR_TEXT_SIZE - 3;  // 1021 characters
constexpr char kServerPrefix[] = "Server antwortet: ";

void release_email(pop3lib_email *mail) {
  if (mail->header != nullptr) mailhdr_free(mail->header);
  SLAB_FREE(mail->uid);
  SLAB_FREE(mail->body);
  SLAB_FREE(mail);
}

// Copies at most room bytes of text to dst; returns the bytes copied.
size_t copy_cut(char *dst, const char *text, size_t room) {
  size_t n = strnlen(text, room);
  std::memcpy(dst, text, n);
  return n;
}

}  // namespace

uint32_t pop3lib_email_date(const pop3lib_email *mail) {
  return mail != nullptr && mail->header != nullptr ? MAILHDR_DATE(mail->header) : 0;
}

void pop3lib_free_email_list(pop3lib_email **list) {
  if (list == nullptr) return;
  while (*list != nullptr) {
    pop3lib_email *mail = *list;
    *list = mail->next;
    release_email(mail);
  }
}

void pop3lib_free_email(pop3lib_email **list, pop3lib_email *mail) {
  if (mail->prev != nullptr) mail->prev->next = mail->next;
  if (mail->next != nullptr) mail->next->prev = mail->prev;
  if (*list == mail) *list = mail->next;
  release_email(mail);
}

int pop3lib_email_date_cmp(const void *a, const void *b) {
  const pop3lib_email *ma = *static_cast<pop3lib_email *const *>(a);
  const pop3lib_email *mb = *static_cast<pop3lib_email *const *>(b);
  if (ma == nullptr || mb == nullptr || ma->header == nullptr || mb->header == nullptr) return 0;
  uint32_t da = MAILHDR_DATE(ma->header);
  uint32_t db = MAILHDR_DATE(mb->header);
  return da < db ? -1 : (da > db ? 1 : 0);
}

void pop3lib_sort_emails(pop3lib_email **list, unsigned count) {
  if (list == nullptr || count == 0) return;
  auto **array = static_cast<pop3lib_email **>(SLAB_CALLOC(count, sizeof(pop3lib_email *)));
  if (array == nullptr) return;
  // Fill no more than the list holds nor than the array has room for, and
  // relink only what was filled: a wrong count must not corrupt the list.
  unsigned filled = 0;
  for (pop3lib_email *m = *list; m != nullptr && filled < count; m = m->next) array[filled++] = m;
  pop3lib_email *rest = filled > 0 ? array[filled - 1]->next : nullptr;
  std::qsort(array, filled, sizeof(pop3lib_email *), pop3lib_email_date_cmp);
  for (unsigned i = 0; i < filled; ++i) {
    array[i]->prev = i > 0 ? array[i - 1] : nullptr;
    array[i]->next = i + 1 < filled ? array[i + 1] : rest;
  }
  if (rest != nullptr) rest->prev = array[filled - 1];
  *list = array[0];
  SLAB_FREE(array);
}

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
