// Not implemented yet: library frame and account registry.
#include "pop3lib_internal.h"

pop3lib_konto *pop3_konto = nullptr;
pop3lib_session *pop3_sessions = nullptr;
int dh_pop3lib = -1;
bool pop3lib_is_running() { return false; }
int pop3lib_init(const char *) { return 0; }
void pop3lib_exit(void) {}
pop3lib_konto *pop3lib_add_konto(const char *, uint16_t, const char *, const char *) { return nullptr; }
pop3lib_konto *pop3lib_find_konto(const char *, const char *) { return nullptr; }
void pop3lib_free_konto(pop3lib_konto *) {}
void pop3lib_free_konten(void) {}
int pop3lib_change_password(pop3lib_konto *, const char *) { return -1; }
void pop3lib_change_port(pop3lib_konto *, uint16_t) {}
void pop3lib_reset_poll_state(pop3lib_konto *) {}
void pop3lib_clear_number_new(pop3lib_konto *) {}
pop3lib_email *pop3lib_find_email(pop3lib_konto *, const char *) { return nullptr; }
int pop3lib_poll_konto(pop3lib_konto *, int, int, void *, pop3lib_konto_callback) { return 2; }
int pop3lib_delete_mails(pop3lib_konto *, stringlist *) { return -2; }
bool pop3lib_has_line_break(const char *) { return false; }
