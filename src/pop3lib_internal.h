// Every internal module's header at once, for the sources and tests that
// have not yet named the ones they need. Nothing here is exported.
#ifndef POP3LIB_INTERNAL_H
#define POP3LIB_INTERNAL_H

#include "kivlib.h"
#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "pop3lib_complete.h"
#include "pop3lib_errors.h"
#include "pop3lib_hints.h"
#include "pop3lib_konto.h"
#include "pop3lib_mails.h"
#include "pop3lib_session.h"
#include "pop3lib_store.h"
#include "tyvcsock.h"

// pop3lib_prot.cpp: the one writer of session->state, traced by name (start:
// a connection attempt begins, traced even when the state stays).
void pop3lib_set_state(pop3lib_session *session, pop3lib_state state, bool start);
void pop3lib_cancel_hint_timer(pop3lib_session *session);
// Callbacks registered with the socket layer.
void pop3lib_handle_line(csock *connection, void *session);
void pop3lib_session_closed(csock *connection, void *session);
// UIDs compared byte for byte; NULL matches nothing.
bool pop3lib_same_uid_text(const char *a, const char *b);
bool pop3lib_listed_uid(const pop3lib_email *list, const char *uid);
// The held record that listed, a mail of the run, need not fetch again,
// or NULL.
pop3lib_email *pop3lib_reusable(pop3lib_konto *konto, const pop3lib_session *session,
                                const pop3lib_email *listed);

#endif // POP3LIB_INTERNAL_H
