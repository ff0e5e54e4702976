// Mail records and their lists: linking, finding, counting, freeing, the
// date order.
#include "pop3lib_mails.h"

#include <cstdlib>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"

namespace {

// Keeps mail records in doubly linked lists whose head is a plain pointer held by the caller, so
// calls that may change the first mail take the head's address. Insertions all end in
// pop3lib_mails_insert_after, and lookups by UID or number run a predicate through the header's
// templates. Releasing a record frees its header object, UID and body before the record that
// points to them. Sorting relinks the existing records, so pointers to them stay valid.
void release_email(pop3lib_email *mail) {
  if (mail->header != nullptr) mailhdr_free(mail->header);
  SLAB_FREE(mail->uid);
  SLAB_FREE(mail->body);
  SLAB_FREE(mail);
}

}  // namespace

uint32_t pop3lib_email_date(const pop3lib_email *mail) {
  return mail != nullptr && mail->header != nullptr ? MAILHDR_DATE(mail->header) : 0;
}

bool pop3lib_mails_same_uid(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The links are cleared last because the neighbours and the head are still set from them.
void pop3lib_mails_unlink(pop3lib_email **list, pop3lib_email *mail) {
  if (mail->prev != nullptr) mail->prev->next = mail->next;
  if (mail->next != nullptr) mail->next->prev = mail->prev;
  if (*list == mail) *list = mail->next;
  mail->prev = mail->next = nullptr;
}

void pop3lib_mails_insert_after(pop3lib_email **list, pop3lib_email *after, pop3lib_email *mail) {
  // The slot to rewrite is either the predecessor's next or the list head, so front, middle, end
  // and empty list share one path. Putting B after A in A, C: the slot holds C, B points on to C,
  // C back to B, and the slot then takes B.
  pop3lib_email **at = after != nullptr ? &after->next : list;
  mail->prev = after;
  mail->next = *at;
  if (*at != nullptr) (*at)->prev = mail;
  *at = mail;
}

void pop3lib_mails_insert_by_number(pop3lib_email **list, pop3lib_email *mail) {
  pop3lib_email *before = nullptr;
  // Stops at the first number not lower: 5 put into 2, 5, 7 lands right after 2, ahead of the 5
  // already there.
  for (pop3lib_email *m = *list; m != nullptr && m->number < mail->number; m = m->next) before = m;
  pop3lib_mails_insert_after(list, before, mail);
}

void pop3lib_mails_append(pop3lib_email **list, pop3lib_email *mail) {
  pop3lib_mails_insert_after(list, pop3lib_mails_last(*list), mail);
}

void pop3lib_mails_push_front(pop3lib_email **list, pop3lib_email *mail) {
  pop3lib_mails_insert_after(list, nullptr, mail);
}

// Nothing is freed here: listed still belongs to the caller afterwards.
void pop3lib_mails_replace(pop3lib_email **list, pop3lib_email *listed, pop3lib_email *with) {
  with->prev = listed->prev;
  with->next = listed->next;
  if (listed->prev != nullptr) listed->prev->next = with;
  if (listed->next != nullptr) listed->next->prev = with;
  if (*list == listed) *list = with;
  listed->prev = listed->next = nullptr;
}

pop3lib_email *pop3lib_mails_find_uid(const pop3lib_email *list, const char *uid) {
  return pop3lib_mails_find(
      list, [uid](const pop3lib_email *m) { return pop3lib_mails_same_uid(m->uid, uid); });
}

pop3lib_email *pop3lib_mails_find_number(const pop3lib_email *list, uint32_t number) {
  return pop3lib_mails_find(list, [number](const pop3lib_email *m) { return m->number == number; });
}

pop3lib_email *pop3lib_mails_only_uid(const pop3lib_email *list, const char *uid) {
  pop3lib_email *found = pop3lib_mails_find_uid(list, uid);
  // The first hit has no match before it, so searching on from its successor is enough to detect a
  // duplicate.
  if (found == nullptr || pop3lib_mails_find_uid(found->next, uid) != nullptr) return nullptr;
  return found;
}

pop3lib_email *pop3lib_mails_last(const pop3lib_email *list) {
  if (list == nullptr) return nullptr;
  while (list->next != nullptr) list = list->next;
  return const_cast<pop3lib_email *>(list);
}

unsigned pop3lib_mails_count(const pop3lib_email *list) {
  unsigned n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

unsigned pop3lib_mails_count_uid(const pop3lib_email *list, const char *uid) {
  return pop3lib_mails_count_if(
      list, [uid](const pop3lib_email *m) { return pop3lib_mails_same_uid(m->uid, uid); });
}

void pop3lib_free_email(pop3lib_email **list, pop3lib_email *mail) {
  // Must precede the release, since unlinking reads the record's own links.
  pop3lib_mails_unlink(list, mail);
  release_email(mail);
}

void pop3lib_free_email_alone(pop3lib_email *mail) {
  release_email(mail);
}

void pop3lib_free_email_list(pop3lib_email **list) {
  if (list == nullptr) return;
  while (*list != nullptr) {
    // The head moves on before the record is freed, so it never points to a released mail and ends
    // as NULL.
    pop3lib_email *mail = *list;
    *list = mail->next;
    release_email(mail);
  }
}

int pop3lib_email_date_cmp(const void *a, const void *b) {
  // qsort passes addresses of array slots, hence the extra dereference to reach the mail.
  const pop3lib_email *ma = *static_cast<pop3lib_email *const *>(a);
  const pop3lib_email *mb = *static_cast<pop3lib_email *const *>(b);
  if (ma == nullptr || mb == nullptr || ma->header == nullptr || mb->header == nullptr) return 0;
  uint32_t da = MAILHDR_DATE(ma->header);
  uint32_t db = MAILHDR_DATE(mb->header);
  // Compared, not subtracted: 3000000000 minus 0 does not fit an int and could come out negative.
  return da < db ? -1 : (da > db ? 1 : 0);
}

void pop3lib_sort_emails(pop3lib_email **list, unsigned count) {
  if (list == nullptr || count == 0) return;
  auto **array = static_cast<pop3lib_email **>(SLAB_CALLOC(count, sizeof(pop3lib_email *)));
  // Without the array the list keeps its present order.
  if (array == nullptr) return;
  // Fill no more than the list holds nor than the array has room for, and
  // relink only what was filled: a wrong count must not corrupt the list.
  unsigned filled = 0;
  for (pop3lib_email *m = *list; m != nullptr && filled < count; m = m->next) array[filled++] = m;
  // Read before sorting, while the last slot still holds the last mail in list order. With dates
  // 30, 10, 20, 5 and count 3, rest is the mail dated 5 and the result is 10, 20, 30, 5.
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
