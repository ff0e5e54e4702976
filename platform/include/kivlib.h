/*
 * kivlib.h - allocator, events, debug output and atomic file replacement of
 * the platform.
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
/* Event_AddFrom raises an event with its source, what it is about (for
 * the library's fall-back event, the account): a handler set with
 * Event_SetHandler gets it as from Event_Add, one set with
 * Event_SetSourceHandler gets the source too (NULL from Event_Add). There is
 * one handler: setting either kind replaces the other. */
typedef int (*event_source_handler_fn)(int event, const char *text, void *source, void *context);
KIVLIB_API void Event_SetSourceHandler(event_source_handler_fn handler, void *context);
KIVLIB_API int Event_AddFrom(int event, const char *text, void *source);

/* Atomic file replacement: the text is written to a new temporary file
 * beside the target, named "<target>.tmp.XXXXXX", synced, checked where the
 * caller asks, renamed over the target, and the directory is synced; a crash
 * or power cut leaves the old file or the new one, never a torn one. After a
 * failure the old file stays and no temporary is left. Results are 0 or an
 * errno value. */
typedef int (*atomic_file_check_fn)(const char *temp_path, void *context);
struct atomic_file_options {
  /* Permissions of the new file; 0 means 0600. */
  unsigned int mode;
  /* Non-zero: a symbolic link at the target is followed, so the file it
   * names is replaced and the link stays. Zero: the link is replaced. */
  int follow_link;
  /* Called on the written, synced temporary before the rename: 0 lets it
   * replace the target, any other value is the write's result. NULL: none. */
  atomic_file_check_fn check;
  void *check_context;
};
/* options NULL: mode 0600, no link followed, no check. */
KIVLIB_API int atomic_file_write(const char *path, const void *data, size_t len,
                                 const struct atomic_file_options *options);
/* The file path names, symbolic links followed, in target (size bytes);
 * path itself where nothing stands there. */
KIVLIB_API int atomic_file_resolve(const char *path, char *target, size_t size);
/* Removes the temporaries a crash left beside path: regular files of the
 * temporary name's form only. Where the directory opens but cannot be
 * listed through, report (if not NULL) gets the directory and the errno. */
typedef void (*atomic_file_report_fn)(const char *directory, int error, void *context);
KIVLIB_API void atomic_file_sweep(const char *path, atomic_file_report_fn report, void *context);

/* Debug output: named handles (the same name gives the same handle, >= 0).
 * Output is off until debug_enable; it goes to stderr unless redirected. A
 * line is printed as it was formatted, but for a "password" value
 * ("password=", "password: ", "Password: " up to the end of the line), which
 * shows as "***"; the socket layer's trace shows what was written as secret
 * as "***". */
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
