// Which mails of an account its last successful run counted as new, so that
// a host can mark exactly those: the count alone does not say which, and
// the date order of the list is not the order of arrival.
#include "pop3lib_internal.h"

namespace {

struct NewMail {
  NewMail *next;
  const pop3lib_konto *konto;
  const pop3lib_email *mail;
};
NewMail *new_mails = nullptr;

}  // namespace

void pop3lib_new_mails_reset(const pop3lib_konto *konto) { pop3lib_forget_entries(&new_mails, konto); }

void pop3lib_new_mail_counted(const pop3lib_konto *konto, const pop3lib_email *mail) {
  auto *entry = static_cast<NewMail *>(SLAB_CALLOC(1, sizeof(NewMail)));
  if (entry == nullptr) return;  // the count stands; only the mark is lost
  entry->konto = konto;
  entry->mail = mail;
  entry->next = new_mails;
  new_mails = entry;
}

int pop3lib_email_is_new(const pop3lib_konto *konto, const pop3lib_email *mail) {
  if (konto == nullptr || mail == nullptr) return 0;
  for (const NewMail *e = new_mails; e != nullptr; e = e->next)
    if (e->konto == konto && e->mail == mail) return 1;
  return 0;
}
