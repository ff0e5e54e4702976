/*
 * maillib.h - mail headers, dates, MIME decoding and string lists.
 *
 * The header object is opaque except its first member, the mail date: an
 * unsigned 32-bit count of seconds since 2006-01-01 00:00:00 UTC (Unix time
 * minus 1136073600), valid after mailhdr_compute_date; 0 when unknown.
 * Texts handed out are ISO-8859-1, NUL-terminated, owned by the object.
 * Memory comes from the platform allocator (kivlib.h).
 *
 * Header fields kept: Subject, From (1 KiB each), To, Cc (2 KiB each; repeated
 *   fields joined with ", "), Date (256 bytes), Message-ID, Content-Type
 *   (1 KiB each), Content-Transfer-Encoding (128 bytes). Longer fields are
 *   cut, all others ignored, so an object never holds more than 8.4 KiB of
 *   fields and as much again of decoded text, however long the header. Of a
 *   repeated single field the first counts. Folded lines are joined as
 *   RFC 5322 unfolds them; blanks at the end of each physical line go.
 * Decoding (mailhdr_mimedecode): RFC 2047 words, Q and B, in Subject, To, Cc
 *   and the display name of From, anywhere in the text; blanks between two
 *   adjacent words are dropped, and adjacent words of one charset are joined
 *   before conversion. A malformed word stays as it is. Charsets: UTF-8 and
 *   windows-1252 by hand, ISO-8859-1 read as windows-1252 (as browsers do:
 *   its C1 controls at 0x80-0x9F are in real mail windows-1252's quotes and
 *   dashes), others through iconv; a charset unknown to iconv keeps its ASCII
 *   and shows "?" for each other byte. Unencoded 8-bit text and US-ASCII are
 *   read as UTF-8 when valid UTF-8, else as windows-1252. Of the characters
 *   ISO-8859-1 lacks, the quotes U+2018-U+201B show as ', U+201C-U+201F as ",
 *   the dashes U+2012-U+2014 as -, the ellipsis as "...", the euro sign as
 *   "EUR" (a fixed table, not the host's locale), every other one as "?".
 *   Every control character (C0 with NUL and tab, DEL, C1) becomes a blank.
 *   A decoded text stays within its field's bound above. RFC 2231
 *   parameters are not decoded.
 * Dates (mailhdr_compute_date): RFC 5322 and its obsolete forms: optional day
 *   name, day, month name (or any 3+ letter abbreviation), 2-digit years
 *   (< 50: 20xx, else 19xx), 3-digit years (+1900), hh:mm[:ss], numeric
 *   zones, UT GMT UTC EST EDT CST CDT MST MDT PST PDT; military letters,
 *   other zone names, impossible offsets and a missing zone count as -0000.
 *   Comments are skipped anywhere; the asctime order ("Jan 2 10:00:00 2019")
 *   is read too. A missing time is midnight. A date that cannot be read, an
 *   impossible one (31 Feb), or one outside the scale (up to 2006-01-01
 *   00:00:00 UTC, or after 2142-02-07) gives 0: the scale cannot hold it.
 */
#ifndef MAILLIB_H
#define MAILLIB_H

#include <stddef.h>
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

#define MAILHDR_EPOCH 1136073600u
/* The date member, readable without knowing the rest of the object. */
#define MAILHDR_DATE(header) (*(const uint32_t *)(const void *)(header))

/* The layer keeps no global state: both exist for the host's start and stop;
 * mailhdr_init returns 0. Objects still alive work and may be released after
 * mailhdr_exit. */
MAILLIB_API int mailhdr_init(void);
MAILLIB_API void mailhdr_exit(void);
/* A new, empty header object (date 0), or NULL. */
MAILLIB_API struct mailhdr *mailhdr_alloc(void);
/* NULL is ignored. */
MAILLIB_API void mailhdr_free(struct mailhdr *header);
/* One physical header line without CR LF; a line that starts with a blank or
 * tab continues the field before it. 0 kept, 1 not a field kept (ignored),
 * -1 NULL argument or no memory (the field keeps what it had). */
MAILLIB_API int mailhdr_parseline(struct mailhdr *header, const char *line);
/* Decodes the fields parsed so far for the accessors (see above); may run
 * again after more lines. 0 ok, -1 NULL or no memory (texts then empty). */
MAILLIB_API int mailhdr_mimedecode(struct mailhdr *header);
/* Sets the date member from the Date field: 0 set, 1 no readable date (the
 * date is then 0), -1 NULL. */
MAILLIB_API int mailhdr_compute_date(struct mailhdr *header);

/* flags bit of mime_decode_text: the body is a preview that may end
 * anywhere (TOP lines, a cut at the buffer), so an escape, base64 group or
 * multi-byte character left unfinished at its end is dropped. Without it
 * such a tail shows as it came or as "?". */
#define MAILLIB_DECODE_PREVIEW 1
/* Replaces the raw body lines in text (len bytes; beyond size - 1 they are
 * cut) by their text for display, in place in the size bytes of text: the
 * transfer encoding (quoted-printable, base64) of the mail header undone, of
 * a multipart (nested too) the first text/plain part that is not an
 * attachment, even when cut before its closing delimiter (a multipart
 * without boundary parameter takes its first "--" line for the delimiter),
 * the charset converted to ISO-8859-1 as for headers (control characters
 * become blanks there too, but line ends and tabs stay). content_type and
 * transfer_encoding are the mail header's fields as received
 * (mailhdr_content_type, mailhdr_transfer_encoding); NULL or "" for absent:
 * then text/plain, 7bit. Mails whose text is not text/plain (HTML, no text
 * part) get an empty text. The text never grows past size - 1 bytes;
 * afterwards text is NUL-terminated and zero-filled to its end. Call it
 * once per body: the result is text, not raw lines. The text's length; -1
 * when text is NULL, size 0 or no memory (text is then left alone). */
MAILLIB_API long mime_decode_text(char *text, size_t size, size_t len, const char *content_type,
                                  const char *transfer_encoding, int flags);

/* String lists: the host's lists of UIDs. NULL from stringlist_make when out
 * of memory; stringlist_free takes NULL. */
MAILLIB_API struct stringlist *stringlist_make(void);
/* Adds a copy; 0 ok, -1 NULL argument or no memory. */
MAILLIB_API int stringlist_add(struct stringlist *list, const char *text);
MAILLIB_API void stringlist_free(struct stringlist *list);
/* 1 when the list holds text, ASCII letter case ignored; 0 otherwise and for
 * NULL arguments. */
MAILLIB_API int stringlist_casein(const struct stringlist *list, const char *text);

/* Accessors for the host: never NULL (empty when absent, also for a NULL
 * object). Subject, From name and address, To and Cc are the texts of the
 * last mailhdr_mimedecode (empty before it); the From name is the display
 * name (unquoted) or, for "address (Name)", the comment; only the first
 * mailbox of From counts. Message-ID, Content-Type (with its parameters) and
 * Content-Transfer-Encoding are the fields as received, unfolded. */
MAILLIB_API const char *mailhdr_subject(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_from_name(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_from_address(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_to(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_cc(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_message_id(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_content_type(const struct mailhdr *header);
MAILLIB_API const char *mailhdr_transfer_encoding(const struct mailhdr *header);
MAILLIB_API uint32_t mailhdr_date(const struct mailhdr *header);

/* The object's whole state as bytes that mailhdr_load reads back into
 * an equal object (the same texts, date and handling of further lines), for
 * a host that keeps headers across processes. The length; written to out
 * only when size is enough. -1 for NULL. */
MAILLIB_API long mailhdr_save(const struct mailhdr *header, unsigned char *out, size_t size);
/* Fills an object fresh from mailhdr_alloc from mailhdr_save's bytes.
 * 0 loaded; -1 NULL, an object not empty, bytes no mailhdr_save of this
 * layer wrote, or no memory: the object then stays empty. */
MAILLIB_API int mailhdr_load(struct mailhdr *header, const unsigned char *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* MAILLIB_H */
