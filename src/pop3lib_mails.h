// Mail records and their doubly linked lists (the account's emails and
// delete_list, a run's list, the handed records): the one place that links,
// unlinks, finds, counts and frees them, and the library's own marks of a
// mail within a run. Knows nothing above the record.
#ifndef POP3LIB_MAILS_H
#define POP3LIB_MAILS_H

#include <cstdint>
#include <ctime>

#include "pop3lib.h"

// The library's own marks of a mail within a run, in the record's reserved
// word, so that action only ever holds a POP3LIB_ACTION_* value.
// REUSE: a listed mail whose held record the completion takes over (its
// action stays NONE: no command); REUSED: that held record once taken over
// (action TOP: merged as fetched, counted as held); BELOW: a pending
// deletion listed below the window, in the run list only to get its DELE;
// AMBIGUOUS: a delete-list record whose UID the server lists more than once,
// which names no single message and is not deleted (action NONE).
// Read and set them through the accessors below.
constexpr uint32_t POP3LIB_MAIL_REUSE = 0x1u;
constexpr uint32_t POP3LIB_MAIL_REUSED = 0x2u;
constexpr uint32_t POP3LIB_MAIL_BELOW = 0x4u;
constexpr uint32_t POP3LIB_MAIL_AMBIGUOUS = 0x8u;

inline void pop3lib_mail_mark(pop3lib_email *mail, uint32_t bit, bool on) {
  mail->reserved = on ? mail->reserved | bit : mail->reserved & ~bit;
}
inline bool pop3lib_mail_reuse(const pop3lib_email *mail) {
  return (mail->reserved & POP3LIB_MAIL_REUSE) != 0;
}
inline void pop3lib_mail_set_reuse(pop3lib_email *mail, bool on) {
  pop3lib_mail_mark(mail, POP3LIB_MAIL_REUSE, on);
}
inline bool pop3lib_mail_reused(const pop3lib_email *mail) {
  return (mail->reserved & POP3LIB_MAIL_REUSED) != 0;
}
inline void pop3lib_mail_set_reused(pop3lib_email *mail, bool on) {
  pop3lib_mail_mark(mail, POP3LIB_MAIL_REUSED, on);
}
inline bool pop3lib_mail_below(const pop3lib_email *mail) {
  return (mail->reserved & POP3LIB_MAIL_BELOW) != 0;
}
inline void pop3lib_mail_set_below(pop3lib_email *mail, bool on) {
  pop3lib_mail_mark(mail, POP3LIB_MAIL_BELOW, on);
}
inline bool pop3lib_mail_ambiguous(const pop3lib_email *mail) {
  return (mail->reserved & POP3LIB_MAIL_AMBIGUOUS) != 0;
}
inline void pop3lib_mail_set_ambiguous(pop3lib_email *mail, bool on) {
  pop3lib_mail_mark(mail, POP3LIB_MAIL_AMBIGUOUS, on);
}

// Date of a mail's header object (0 without header).
uint32_t pop3lib_email_date(const pop3lib_email *mail);
// How far a mail date may lie ahead of the clock and still count as a date
// (the store's records, a run's newest mail).
constexpr time_t kPop3libFutureDateSlack = 240;

// UIDs compared byte for byte; NULL matches nothing.
bool pop3lib_mails_same_uid(const char *a, const char *b);

// Linking. A mail taken out is left with no neighbours; one put in must
// be in no list.
void pop3lib_mails_unlink(pop3lib_email **list, pop3lib_email *mail);
void pop3lib_mails_append(pop3lib_email **list, pop3lib_email *mail);
void pop3lib_mails_push_front(pop3lib_email **list, pop3lib_email *mail);
// After the mail after (at the front when NULL): an append in O(1) where
// the caller keeps the last mail.
void pop3lib_mails_insert_after(pop3lib_email **list, pop3lib_email *after, pop3lib_email *mail);
// Before the first mail numbered as high or higher: a list in listing
// order stays so.
void pop3lib_mails_insert_by_number(pop3lib_email **list, pop3lib_email *mail);
// with takes listed's place; listed is left out of any list.
void pop3lib_mails_replace(pop3lib_email **list, pop3lib_email *listed, pop3lib_email *with);

// Finding. The first mail with the UID (or the number), or NULL.
pop3lib_email *pop3lib_mails_find_uid(const pop3lib_email *list, const char *uid);
pop3lib_email *pop3lib_mails_find_number(const pop3lib_email *list, uint32_t number);
// The last mail, or NULL: appending many mails takes one walk, not one each.
pop3lib_email *pop3lib_mails_last(const pop3lib_email *list);
inline bool pop3lib_mails_has_uid(const pop3lib_email *list, const char *uid) {
  return pop3lib_mails_find_uid(list, uid) != nullptr;
}
// The one mail with the UID; NULL when none has it or several do.
pop3lib_email *pop3lib_mails_only_uid(const pop3lib_email *list, const char *uid);
// The first mail that pred takes, or NULL.
template <class Pred>
pop3lib_email *pop3lib_mails_find(const pop3lib_email *list, Pred pred) {
  for (; list != nullptr; list = list->next)
    if (pred(static_cast<const pop3lib_email *>(list))) return const_cast<pop3lib_email *>(list);
  return nullptr;
}

// Counting: all mails, those with the UID, those that pred takes.
unsigned pop3lib_mails_count(const pop3lib_email *list);
unsigned pop3lib_mails_count_uid(const pop3lib_email *list, const char *uid);
template <class Pred>
unsigned pop3lib_mails_count_if(const pop3lib_email *list, Pred pred) {
  unsigned n = 0;
  for (; list != nullptr; list = list->next)
    if (pred(static_cast<const pop3lib_email *>(list))) ++n;
  return n;
}

// Freeing: a record with what it owns, taken out of its list first; the
// whole list; every mail that pred takes (pred may act on it first).
void pop3lib_free_email(pop3lib_email **list, pop3lib_email *mail);
void pop3lib_free_email_alone(pop3lib_email *mail);  // in no list
void pop3lib_free_email_list(pop3lib_email **list);
template <class Pred>
void pop3lib_mails_free_if(pop3lib_email **list, Pred pred) {
  for (pop3lib_email *m = *list, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (pred(m)) pop3lib_free_email(list, m);
  }
}

// Date order, oldest first (ties in no set order): the first count mails,
// the rest left behind them.
void pop3lib_sort_emails(pop3lib_email **list, unsigned count);
int pop3lib_email_date_cmp(const void *a, const void *b);

#endif  // POP3LIB_MAILS_H
