/*
 * maillib.h - mail headers, dates, MIME decoding and string lists.
 *
 * The header object is opaque except its first member, the mail date: an
 * unsigned 32-bit count of seconds since 2006-01-01 00:00:00 UTC (Unix time
 * minus 1136073600), valid after mailhdr_compute_date; 0 when unknown.
 * Texts handed out are ISO-8859-1, NUL-terminated, owned by the object.
 * Memory comes from the platform allocator (kivlib.h).
 */
#ifndef MAILLIB_H
#define MAILLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MAILLIB_API __attribute__((visibility("default")))
#else
#define MAILLIB_API
#endif

struct mailhdr;
struct stringlist;
struct pop3lib_email;

#define MAILHDR_EPOCH 1136073600u
/* The date member, readable without knowing the rest of the object. */
#define MAILHDR_DATE(header) (*(const uint32_t *)(const void *)(header))

MAILLIB_API int mailhdr_init(void);
/* Objects still alive may be released after it. */
MAILLIB_API void mailhdr_exit(void);
/* A new, empty header object (date 0), or NULL. */
MAILLIB_API struct mailhdr *mailhdr_alloc(void);
MAILLIB_API void mailhdr_free(struct mailhdr *header);
/* One physical header line without CR LF; folded lines are joined. */
MAILLIB_API int mailhdr_parseline(struct mailhdr *header, const char *line);
/* Decodes RFC 2047 encoded words of the parsed fields to ISO-8859-1. */
MAILLIB_API int mailhdr_mimedecode(struct mailhdr *header);
/* Sets the date member from the Date field; 0 when it cannot be read. */
MAILLIB_API int mailhdr_compute_date(struct mailhdr *header);
/* Decodes the body text held in the mail record (see the accessors). */
MAILLIB_API int mime_decode_body(struct pop3lib_email *mail, int flags);

/* String lists: the host's lists of UIDs. */
MAILLIB_API struct stringlist *stringlist_make(void);
/* Adds a copy; 0 ok, -1 no memory. */
MAILLIB_API int stringlist_add(struct stringlist *list, const char *text);
MAILLIB_API void stringlist_free(struct stringlist *list);
/* Non-zero when the list holds text, letter case ignored. */
MAILLIB_API int stringlist_casein(const struct stringlist *list, const char *text);

/* Accessors for the host: never NULL (empty when absent). */
MAILLIB_API const char *mailhdr_subject(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_from_name(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_from_address(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_to(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_cc(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_message_id(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_content_type(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_transfer_encoding(const struct mailhdr *header);
MAILLIB_API uint32_t mailhdr_date(const struct mailhdr *header);

#ifdef __cplusplus
}
#endif

#endif /* MAILLIB_H */
