// What a host keeps of an account across processes: the TLS session a run
// offers and takes (the blobs themselves are exported calls).
#ifndef POP3LIB_HINTS_H
#define POP3LIB_HINTS_H

#include "pop3lib.h"
#include "tyvcsock.h"

// Before a TLS handshake of the fast conversation: keeps the layer's
// sessions and offers the account's own.
void pop3lib_tls_offer(const pop3lib_konto *konto);
// While the connection's close callback runs: the newest session its
// server handed out becomes the account's.
void pop3lib_tls_take(const pop3lib_konto *konto, csock *connection);

#endif  // POP3LIB_HINTS_H
