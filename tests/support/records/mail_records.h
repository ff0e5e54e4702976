// Mail records made the way the library makes them (slab memory, a header
// object holding the date), for tests that build an account's lists by hand.
#ifndef TEST_MAIL_RECORDS_H
#define TEST_MAIL_RECORDS_H

#include <cstdint>
#include <optional>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib.h"

namespace records {

enum class At { head, tail };

// uid NULL: a mail without UID; no date: a mail without header object.
inline pop3lib_email *make(const char *uid, std::optional<uint32_t> date = std::nullopt,
                           bool with_body = false) {
  auto *m = static_cast<pop3lib_email *>(SLAB_CALLOC(1, sizeof(pop3lib_email)));
  if (uid != nullptr) m->uid = SLAB_STRDUP(uid);
  if (date) {
    m->header = mailhdr_alloc();
    *reinterpret_cast<uint32_t *>(m->header) = *date;
  }
  if (with_body) m->body = static_cast<char *>(SLAB_CALLOC(POP3LIB_BODY_SIZE + 1, 1));
  return m;
}

inline pop3lib_email *link(pop3lib_email **list, pop3lib_email *m, At at = At::tail) {
  if (at == At::head) {
    m->prev = nullptr;
    m->next = *list;
    if (*list != nullptr) (*list)->prev = m;
    *list = m;
    return m;
  }
  pop3lib_email **p = list;
  pop3lib_email *prev = nullptr;
  while (*p != nullptr) {
    prev = *p;
    p = &(*p)->next;
  }
  m->prev = prev;
  m->next = nullptr;
  *p = m;
  return m;
}

inline pop3lib_email *add(pop3lib_email **list, const char *uid,
                          std::optional<uint32_t> date = std::nullopt, At at = At::tail) {
  return link(list, make(uid, date), at);
}

}  // namespace records

#endif
