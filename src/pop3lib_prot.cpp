// Not implemented yet: the protocol engine comes with the poll run.
#include "pop3lib_internal.h"

void pop3lib_handle_line(csock *, void *) {}
void pop3lib_session_closed(csock *, void *) {}
