// The completion of a run by its outcome (success or no mails), and which
// held records a run may reuse.
#ifndef POP3LIB_COMPLETE_H
#define POP3LIB_COMPLETE_H

#include "pop3lib.h"  // struct pop3lib_session, declared

void pop3lib_complete_success(pop3lib_session *session, pop3lib_konto *konto);
void pop3lib_complete_empty(pop3lib_konto *konto);
// The held record that listed, a mail of the run, need not fetch again,
// or NULL.
pop3lib_email *pop3lib_reusable(pop3lib_konto *konto, const pop3lib_session *session,
                                const pop3lib_email *listed);

#endif  // POP3LIB_COMPLETE_H
