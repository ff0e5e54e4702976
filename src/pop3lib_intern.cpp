// Not implemented yet: mail lists, error texts, the change event.
#include "pop3lib_internal.h"
void pop3lib_free_email_list(pop3lib_email **) {}
void pop3lib_free_email(pop3lib_email **, pop3lib_email *) {}
void pop3lib_sort_emails(pop3lib_email **, unsigned) {}
int pop3lib_email_date_cmp(const void *, const void *) { return 0; }
void pop3lib_set_error(pop3lib_konto *, const char *, int, int) {}
void pop3lib_send_event(pop3lib_konto *) {}
uint32_t pop3lib_email_date(const pop3lib_email *) { return 0; }
