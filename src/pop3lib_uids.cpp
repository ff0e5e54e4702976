// Not implemented yet: the UID store. Every operation finds nothing.
#include "pop3lib_internal.h"

void uids_init(void) {}
void uids_exit(void) {}
void uids_save(int) {}
void uids_set_file(const char *) {}
int uids_set_accounts_timestamp(pop3lib_konto *) { return 0; }
void uids_remove_unused_accounts(void) {}
void uids_remove_account(pop3lib_konto *) {}
int uids_add(pop3lib_konto *, const char *, int) { return 0; }
int uids_remove(pop3lib_konto *, const char *) { return 0; }
int uids_mark_as(pop3lib_konto *, pop3lib_email *, int) { return 0; }
int uids_is_marked(const pop3lib_email *e) { return e != nullptr && e->mark != 0; }
int uids_is_marked_as_read(const pop3lib_email *e) { return e != nullptr && e->mark == 1; }
int uids_is_marked_as_invisible(const pop3lib_email *e) { return e != nullptr && e->mark == 2; }
int uids_is_invisible(pop3lib_konto *, const char *) { return 0; }
int uids_update_email_states(pop3lib_konto *) { return 0; }
int uids_newest_and_oldest_uid(pop3lib_konto *, pop3lib_email *, pop3lib_email *, int *) { return 0; }
void uids_get_newest_and_oldest_uid(pop3lib_konto *) {}
static pop3lib_clock_fn clock_fn;
void uids_set_clock(pop3lib_clock_fn clock) { clock_fn = clock; }
time_t uids_now() { return clock_fn ? clock_fn() : time(nullptr); }
