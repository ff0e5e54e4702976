// The account's error text and the change event.
#ifndef POP3LIB_ERRORS_H
#define POP3LIB_ERRORS_H

#include "pop3lib.h"

// from_server: text is the server's answer, shown without its "-ERR".
void pop3lib_set_error(pop3lib_konto *konto, const char *text, int from_server, int code);
void pop3lib_send_event(pop3lib_konto *konto);

#endif  // POP3LIB_ERRORS_H
