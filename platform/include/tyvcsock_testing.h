/*
 * tyvcsock_testing.h - the socket layer's hooks for the project's own tests.
 *
 * Not installed and no part of the layer's interface: the layer exports
 * these only under its private version node TYVCSOCK_2_TESTING.
 */
#ifndef TYVCSOCK_TESTING_H
#define TYVCSOCK_TESTING_H

#include "tyvcsock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dns_add_ns on another UDP port than 53 (port in host order). */
TYVCSOCK_API int dns_add_ns_port(uint32_t addr, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
