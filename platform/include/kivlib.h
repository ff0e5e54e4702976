/*
 * kivlib.h - allocator, events and debug output of the platform.
 *
 * Threads: single-threaded, like the event loop that uses it.
 * Allocator: every block carries the file and line of its allocation; the
 *   live blocks can be counted and listed, so a test can tell a leak by its
 *   source position. For tests, the n-th allocation from now can be made to
 *   fail. Blocks from slab_dcalloc and slab_dstrdup are released with
 *   slab_cbcontext_free (NULL is ignored).
 */
#ifndef KIVLIB_H
#define KIVLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVLIB_API __attribute__((visibility("default")))
#else
#define KIVLIB_API
#endif

/* Zero-filled block of count * size bytes, or NULL (also on overflow). */
KIVLIB_API void *slab_dcalloc(size_t count, size_t size, const char *file, int line);
/* Copy of a NUL-terminated string, or NULL (also for a NULL text). */
KIVLIB_API char *slab_dstrdup(const char *text, const char *file, int line);
KIVLIB_API void slab_cbcontext_free(void *pointer, const char *file, int line);

#define SLAB_CALLOC(count, size) slab_dcalloc((count), (size), __FILE__, __LINE__)
#define SLAB_STRDUP(text) slab_dstrdup((text), __FILE__, __LINE__)
#define SLAB_FREE(pointer) slab_cbcontext_free((pointer), __FILE__, __LINE__)

/* Accounting. */
KIVLIB_API size_t slab_live_blocks(void);
KIVLIB_API size_t slab_live_bytes(void);

/* Events: Event_Add hands (event, text) to the handler the host registered
 * and returns its result; without a handler it returns -1. text may be NULL. */
typedef int (*event_handler_fn)(int event, const char *text, void *context);
KIVLIB_API void Event_SetHandler(event_handler_fn handler, void *context);
KIVLIB_API int Event_Add(int event, const char *text);

/* Debug output: named handles (the same name gives the same handle, >= 0).
 * Output is off until debug_enable; it goes to stderr unless redirected. A
 * line is printed as it was formatted: callers never hand it a secret (the
 * socket layer's trace shows what was written as secret as "***"). */
KIVLIB_API int debug_gethandle(const char *name);
KIVLIB_API const char *debug_handlename(int handle);
/* handle -1: every handle, present and future. */
KIVLIB_API void debug_enable(int handle, int on);
KIVLIB_API int debug_enabled(int handle);
typedef void (*debug_sink_fn)(int handle, const char *line, void *context);
/* NULL restores stderr. */
KIVLIB_API void debug_set_sink(debug_sink_fn sink, void *context);
KIVLIB_API void debug_printf(int handle, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* KIVLIB_H */
