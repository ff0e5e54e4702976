/*
 * kivlib_testing.h - the allocator's hooks for the project's own tests: its
 * live blocks, its allocation count, and a failure on demand.
 *
 * Not installed and no part of the library's interface: the library exports
 * these only under its private version node KIVLIB_0_TESTING.
 */
#ifndef KIVLIB_TESTING_H
#define KIVLIB_TESTING_H

#include "kivlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls fn for each live block, oldest first; returns the number of blocks. */
typedef void (*slab_live_fn)(const char *file, int line, size_t size, void *context);
KIVLIB_API size_t slab_foreach_live(slab_live_fn fn, void *context);
/* Allocations made since the process started (successful or not). */
KIVLIB_API unsigned long slab_alloc_count(void);
/* Make the n-th allocation from now fail (1 = the next one); 0 switches the
 * failure off. Only that one allocation fails. */
KIVLIB_API void slab_fail_nth(unsigned long n);

#ifdef __cplusplus
}
#endif

#endif
