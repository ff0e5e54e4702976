// Not implemented yet: sessions and connecting come with the poll run.
#include "pop3lib_internal.h"
#include "kivlib.h"

int pop3lib_session_valid(const pop3lib_session *session) {
  for (pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
    if (s == session) return 1;
  return 0;
}
void pop3lib_session_free(pop3lib_session *) {}
int pop3lib_session_start(pop3lib_session *) { return -10; }
