// The completion of a successful or empty run: what the run list becomes
// in the account's lists, the store's records, the counts and marks, the
// newest and oldest mail.
#include "pop3lib_complete.h"

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_errors.h"
#include "pop3lib_konto.h"
#include "pop3lib_mails.h"
#include "pop3lib_run.h"
#include "pop3lib_store.h"

// A held mail whose header is complete (and whose body is there, when the
// run wants bodies) need not be fetched again: a POP3 message never changes
// while its UID stands. A server that gave the UID to another message shows
// it in the size; a UID listed or held twice names no one message.
pop3lib_email *pop3lib_reusable(pop3lib_konto *konto, const pop3lib_session *session,
                                const pop3lib_email *listed) {
  if (listed->uid == nullptr || pop3lib_mails_only_uid(session->mails, listed->uid) != listed)
    return nullptr;
  pop3lib_email *held = pop3lib_mails_only_uid(konto->emails, listed->uid);
  // What the host handed over from an earlier process stands in for held
  // records the account lacks.
  if (held == nullptr && !pop3lib_mails_has_uid(konto->emails, listed->uid))
    held = pop3lib_mails_only_uid(pop3lib_private(konto)->handed, listed->uid);
  if (held == nullptr || held->size != listed->size) return nullptr;
  if (held->header == nullptr || held->header_done == 0) return nullptr;
  if (session->with_body != 0 && held->body == nullptr) return nullptr;
  return held;
}

namespace {

bool listed_or_set_aside(const pop3lib_konto *konto, const char *uid) {
  return pop3lib_mails_has_uid(konto->emails, uid) || pop3lib_mails_has_uid(konto->delete_list, uid);
}

// Mails dated before the oldest kept mail fell out of the window. When the
// server still lists that mail, inside the window or below it, the listing
// order has left out what is older already, and dates out of listing order
// must not drop mails inside the window. A mail without a date is never too
// old.
void drop_too_old(pop3lib_session *session, const pop3lib_konto *konto) {
  const uint32_t oldest_date = konto->oldest_date;
  if (oldest_date == 0) return;
  if (session->attempt.oldest_outside != 0) return;  // still on the server, below the window
  if (konto->oldest_uid != nullptr && pop3lib_mails_has_uid(session->mails, konto->oldest_uid))
    return;
  pop3lib_mails_free_if(&session->mails, [oldest_date](const pop3lib_email *m) {
    const uint32_t date = pop3lib_email_date(m);
    return m->header != nullptr && date != 0 && date < oldest_date;
  });
}

bool kept(const pop3lib_email *mail) { return mail->action != POP3LIB_ACTION_DELETE; }

// The run's oldest mail: the first in listing order that it keeps.
pop3lib_email *first_kept(const pop3lib_email *list) { return pop3lib_mails_find(list, kept); }

// The store forgets the account's mails older than the run's oldest one:
// they have fallen out of the listing window. A mail still listed has not,
// whatever its date says.
void forget_fallen_out(pop3lib_konto *konto, const pop3lib_session *session,
                       const pop3lib_email *first) {
  const uint32_t date = pop3lib_email_date(first);
  if (first->header == nullptr || date == 0) return;
  int changed = 0;
  for (pop3lib_email *m = konto->emails; m != nullptr; m = m->next)
    if (m->header != nullptr && pop3lib_email_date(m) < date && m->uid != nullptr &&
        !pop3lib_mails_has_uid(session->mails, m->uid))
      changed |= uids_remove(konto, m->uid) != 0 ? 1 : 0;
  if (changed != 0) uids_save_own(0);
}

// The run's newest mail is the latest dated one, the later in the listing on
// a tie: mail is not dated in listing order. A mail dated ahead of the clock
// (by more than the store's tolerance) would mask every later mail until its
// date has passed, so it never becomes the newest. NULL when all are.
pop3lib_email *newest_of_run(pop3lib_email *list) {
  constexpr time_t kEpoch = MAILHDR_EPOCH;
  const time_t now = uids_now();
  const int64_t limit = now >= kEpoch ? int64_t{now - kEpoch} + kPop3libFutureDateSlack : INT64_MAX;
  pop3lib_email *newest = nullptr;
  for (pop3lib_email *m = list; m != nullptr; m = m->next) {
    if (!kept(m)) continue;
    const uint32_t date = pop3lib_email_date(m);
    if (int64_t{date} > limit) continue;
    if (newest == nullptr || date >= pop3lib_email_date(newest)) newest = m;
  }
  return newest;
}

// Held records the run took over count as fetched: their action is TOP.
bool fetched(const pop3lib_email *mail) {
  return mail->action == POP3LIB_ACTION_TOP || mail->action == POP3LIB_ACTION_RETR;
}

bool reused(const pop3lib_email *mail) { return pop3lib_mail_reused(mail); }

// A record made with the header only, as a run without bodies makes it.
void drop_body(pop3lib_email *mail) {
  SLAB_FREE(mail->body);
  mail->body = nullptr;
  mail->body_len = 0;
  mail->body_end = nullptr;
  mail->body_truncated = 0;
}

// The fast conversation's reused mails: the held record takes the listed
// one's place in the run list, with the new listing's number and size. A
// held record gone meanwhile (hidden or set aside by the host) leaves its
// mail out of this run; the next run fetches it.
void adopt_reused(pop3lib_session *session, pop3lib_konto *konto) {
  for (pop3lib_email *m = session->mails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (!pop3lib_mail_reuse(m)) continue;
    pop3lib_email *held = pop3lib_reusable(konto, session, m);
    if (held == nullptr) {
      pop3lib_free_email(&session->mails, m);
      continue;
    }
    pop3lib_mails_unlink(pop3lib_mails_has_uid(konto->emails, held->uid)
                             ? &konto->emails
                             : &pop3lib_private(konto)->handed,
                         held);
    held->number = m->number;
    held->size = m->size;
    held->action = POP3LIB_ACTION_TOP;
    pop3lib_mail_set_reused(held, true);
    if (session->with_body == 0) drop_body(held);
    pop3lib_mails_replace(&session->mails, m, held);
    pop3lib_free_email_alone(m);
  }
}

// Oldest date among the mails the account held before the run (those
// still in its list and those the run took over); 0 when none is dated.
uint32_t oldest_held(const pop3lib_konto *konto, const pop3lib_email *run) {
  uint32_t oldest = 0;
  auto take = [&](const pop3lib_email *m) {
    const uint32_t date = pop3lib_email_date(m);
    if (date != 0 && (oldest == 0 || date < oldest)) oldest = date;
  };
  for (const pop3lib_email *m = konto->emails; m != nullptr; m = m->next) take(m);
  for (const pop3lib_email *m = run; m != nullptr; m = m->next)
    if (reused(m)) take(m);
  return oldest;
}

bool any_reused(const pop3lib_email *run) { return pop3lib_mails_find(run, reused) != nullptr; }

bool known_uid(const pop3lib_konto *konto, const char *uid) {
  return listed_or_set_aside(konto, uid) || pop3lib_seen_uid(konto, uid);
}

// Whether the listing goes on below the window.
bool listed_below(const pop3lib_session *session, const pop3lib_konto *konto) {
  if (konto->max_mails == 0) return false;
  const int64_t window = int64_t{konto->max_mails} + int64_t{session->delete_count};
  return window < int64_t{session->stat_count};
}

// A fetched mail is new when the account did not know its UID (held, set
// aside, or seen by the host before) and it did not merely slide into the
// window from below. Only a mail listed before every known one, with more
// listed below the window, can have slid up; it counts when its date is no
// earlier than the oldest known mail's. Without anything known (the first
// run since start) only the dates can tell: newer than the newest known mail.
uint32_t count_new(const pop3lib_session *session, const pop3lib_konto *konto,
                   uint32_t old_newest, uint32_t old_oldest) {
  uint32_t count = 0;
  if (konto->emails == nullptr && !any_reused(session->mails) && !pop3lib_has_seen(konto)) {
    if (session->newest_changed == 0) return 0;
    for (const pop3lib_email *m = session->mails; m != nullptr; m = m->next) {
      if (!fetched(m) || m->header == nullptr || pop3lib_email_date(m) <= old_newest) continue;
      pop3lib_new_mail_counted(konto, m);
      ++count;
    }
    return count;
  }
  uint32_t floor = oldest_held(konto, session->mails);
  if (floor == 0) floor = old_oldest;
  const bool below = listed_below(session, konto);
  bool after_known = false;
  for (const pop3lib_email *m = session->mails; m != nullptr; m = m->next) {
    if (reused(m) || (m->uid != nullptr && known_uid(konto, m->uid))) {
      after_known = true;
      continue;
    }
    if (!fetched(m) || m->header == nullptr || m->uid == nullptr) continue;
    const uint32_t date = pop3lib_email_date(m);
    if (!after_known && below && date != 0 && date < floor) continue;
    pop3lib_new_mail_counted(konto, m);
    ++count;
  }
  return count;
}

// A held mail the host did not mark known (mark_known 0) is not released
// by drop_known: a fresh copy of its UID takes its place, so that each mail
// is held once.
void drop_replaced(const pop3lib_session *session, pop3lib_konto *konto) {
  pop3lib_mails_free_if(&konto->emails, [session](const pop3lib_email *m) {
    if (m->action == POP3LIB_ACTION_KNOWN || m->uid == nullptr) return false;
    return pop3lib_mails_find(session->mails, [m](const pop3lib_email *r) {
             return fetched(r) && pop3lib_mails_same_uid(r->uid, m->uid);
           }) != nullptr;
  });
}

void merge_fetched(pop3lib_session *session, pop3lib_konto *konto) {
  drop_replaced(session, konto);
  pop3lib_email *last = pop3lib_mails_last(konto->emails);
  for (pop3lib_email *m = session->mails, *following = nullptr; m != nullptr; m = following) {
    following = m->next;
    if (!fetched(m)) continue;
    pop3lib_mails_unlink(&session->mails, m);
    pop3lib_mail_set_reused(m, false);
    pop3lib_mails_insert_after(&konto->emails, last, m);
    last = m;
  }
}

// A held mail stays while the run still lists it and keeps it; one the
// run deleted is gone.
void drop_known(const pop3lib_session *session, pop3lib_konto *konto) {
  pop3lib_mails_free_if(&konto->emails, [session](const pop3lib_email *m) {
    if (m->action != POP3LIB_ACTION_KNOWN) return false;
    return pop3lib_mails_find(session->mails, [m](const pop3lib_email *r) {
             return kept(r) && pop3lib_mails_same_uid(r->uid, m->uid);
           }) == nullptr;
  });
}

// A mail set aside while the run fetched it waits in delete_list for the
// next run's DELE; its fresh copy must not bring it back to emails.
void drop_awaiting_deletion(pop3lib_session *session, const pop3lib_konto *konto) {
  if (konto->delete_list == nullptr) return;
  pop3lib_mails_free_if(&session->mails, [konto](const pop3lib_email *m) {
    if (!fetched(m) || m->uid == nullptr) return false;
    return pop3lib_mails_find(konto->delete_list, [m](const pop3lib_email *d) {
             return !pop3lib_mail_ambiguous(d) && pop3lib_mails_same_uid(d->uid, m->uid);
           }) != nullptr;
  });
}

// The store forgets the mails deleted on the server; mails set aside after
// the selection stay for the next run. A UID listed more than once was not
// deleted: its mails stay on the server and in the store, and are shown.
void forget_deleted(pop3lib_konto *konto) {
  int changed = 0;
  pop3lib_mails_free_if(&konto->delete_list, [konto, &changed](pop3lib_email *m) {
    if (pop3lib_mail_ambiguous(m)) return true;
    if (m->action != POP3LIB_ACTION_DELETE) return false;
    changed |= uids_mark_as(konto, m, UIDS_MARK_NONE) != 0 ? 1 : 0;
    return true;
  });
  changed |= uids_set_accounts_timestamp(konto) != 0 ? 1 : 0;
  if (changed != 0) uids_save_own(0);
}

}  // namespace

void pop3lib_complete_success(pop3lib_session *session, pop3lib_konto *konto) {
  const uint32_t old_number = konto->number;
  const uint32_t old_newest = konto->newest_date;
  const uint32_t old_oldest = konto->oldest_date;
  pop3lib_new_mails_reset(konto);
  adopt_reused(session, konto);
  drop_awaiting_deletion(session, konto);
  drop_too_old(session, konto);
  if (pop3lib_email *first = first_kept(session->mails); first != nullptr) {
    forget_fallen_out(konto, session, first);
    pop3lib_email *newest = newest_of_run(session->mails);
    int changed = 0;
    if (newest != nullptr)
      session->newest_changed = uids_newest_and_oldest_uid(konto, newest, first, &changed);
  }
  const uint32_t fresh = count_new(session, konto, old_newest, old_oldest);
  merge_fetched(session, konto);
  drop_known(session, konto);
  forget_deleted(konto);
  // What the account shows, whatever the run list held.
  const uint32_t count = pop3lib_mails_count(konto->emails);
  konto->number = count;
  konto->number_new_last = fresh;
  const uint32_t gathered = konto->number_new + fresh;
  konto->number_new = gathered < count ? gathered : count;
  konto->number_read = uids_update_email_states(konto);
  if (konto->number < old_number) konto->change_code = POP3LIB_CHANGE_FEWER;
  pop3lib_sort_emails(&konto->emails, konto->number);
  pop3lib_handed_forget(konto);  // what was not reused is no longer listed
  pop3lib_set_error(konto, nullptr, 0, 0);
}

void pop3lib_complete_empty(pop3lib_konto *konto) {
  pop3lib_new_mails_reset(konto);
  if (konto->number != 0)
    konto->change_code = POP3LIB_CHANGE_NO_MAILS;
  else if (konto->change_code == POP3LIB_CHANGE_NO_MAILS)
    konto->change_code = POP3LIB_CHANGE_NO_MAILS_AGAIN;
  konto->number = 0;
  konto->number_new_last = 0;
  konto->number_new = 0;
  konto->number_read = 0;
  pop3lib_free_email_list(&konto->delete_list);
  pop3lib_free_email_list(&konto->emails);
  if (uids_set_accounts_timestamp(konto) != 0) uids_save_own(0);
  pop3lib_handed_forget(konto);
  pop3lib_set_error(konto, nullptr, 0, 0);
}
