// Not implemented yet: only the resolver set-up calls made by the library's
// start exist, and they do nothing; connectors refuse to start.
#include "tyvcsock.h"
#include <cstdarg>

int csock_str2addr(const char *, uint32_t *) { return -1; }
int dns_add_ns(uint32_t) { return 0; }
int dns_add_ns_from_system(void) { return 0; }
int dns_init(int, int, int, int) { return 0; }
int dns_privacy_set(int) { return 0; }
int csock_tcpport(const char *, uint16_t *) { return -1; }
int csock_ssl_available(void) { return 0; }
int connector_start(const char *, uint16_t, csock_connected_fn, csock_failed_fn, void *) { return -1; }
int sslconnector_start(const char *, uint16_t, csock_connected_fn, csock_failed_fn, void *) { return -1; }
int csock_connection(csock *, csock_line_fn, csock_close_fn, void *) { return -1; }
int csock_setinputtimeout(csock *, int, csock_timeout_fn) { return -1; }
int csock_getline(csock *, char **) { return 0; }
int csock_printf(csock *, const char *, ...) { return -1; }
int csock_close(csock *, int) { return -1; }
int timeout_add(timeout_fn, int, void *, int) { return -1; }
void timeout_del(int) {}
