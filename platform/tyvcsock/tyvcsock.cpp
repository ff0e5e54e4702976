// Conversions that need no loop.
#include "internal.h"

// Turns a decimal string into a TCP port from 1 to 65535; empty text, a sign, a blank or 65536
// gives -1, leaving *port untouched.
int csock_tcpport(const char *text, uint16_t *port) {
  if (text == nullptr || port == nullptr || *text == '\0') return -1;
  unsigned long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return -1;
  }
  if (value == 0) return -1;
  *port = static_cast<uint16_t>(value);
  return 0;
}
