// The conversation engine as the rest of the library sees it: the one
// writer of the state and the socket layer's callbacks.
#ifndef POP3LIB_CONVERSATION_H
#define POP3LIB_CONVERSATION_H

#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "tyvcsock.h"

struct pop3lib_session;

// The one writer of session->state, traced by name (start: a connection
// attempt begins, traced even when the state stays).
void pop3lib_set_state(pop3lib_session *session, pop3lib_state state, bool start);
void pop3lib_cancel_hint_timer(pop3lib_session *session);
// Callbacks registered with the socket layer.
void pop3lib_handle_line(csock *connection, void *session);
void pop3lib_session_closed(csock *connection, void *session);

#endif  // POP3LIB_CONVERSATION_H
