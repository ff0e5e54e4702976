// Every internal module's header at once, for the tests and fuzz targets
// that reach into several; the library's own sources include only the
// module headers they need. Nothing here is exported.
#ifndef POP3LIB_INTERNAL_H
#define POP3LIB_INTERNAL_H

#include "kivlib.h"
#include "pop3lib.h"
#include "pop3lib_attempt.h"
#include "pop3lib_complete.h"
#include "pop3lib_conversation.h"
#include "pop3lib_errors.h"
#include "pop3lib_hints.h"
#include "pop3lib_konto.h"
#include "pop3lib_mails.h"
#include "pop3lib_session.h"
#include "pop3lib_store.h"
#include "tyvcsock.h"

#endif // POP3LIB_INTERNAL_H
