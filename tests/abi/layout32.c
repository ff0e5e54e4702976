/* Pins the record layout the daemon reads field by field (32-bit target). */
#include <stddef.h>

#include "pop3lib.h"

/* A field that moves stops the build, and the stringized arguments name it: AT(pop3lib_konto,
   port, 8) fails with "pop3lib_konto.port". */
#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)

AT(pop3lib_konto, next, 0);
AT(pop3lib_konto, server, 4);
AT(pop3lib_konto, port, 8);
/* Offset 10 leaves port exactly bytes 8 and 9, so widening it would push this field and break the
   check. */
AT(pop3lib_konto, connect_port, 10);
AT(pop3lib_konto, user, 12);
AT(pop3lib_konto, password, 16);
AT(pop3lib_konto, ssl_state, 20);
AT(pop3lib_konto, max_mails, 24);
AT(pop3lib_konto, top_lines, 28);
AT(pop3lib_konto, mark_known, 32);
AT(pop3lib_konto, emails, 36);
AT(pop3lib_konto, change_code, 40);
AT(pop3lib_konto, number, 44);
AT(pop3lib_konto, number_new, 48);
AT(pop3lib_konto, number_new_last, 52);
AT(pop3lib_konto, number_read, 56);
AT(pop3lib_konto, oldest_date, 60);
AT(pop3lib_konto, newest_date, 64);
AT(pop3lib_konto, oldest_uid, 68);
AT(pop3lib_konto, newest_uid, 72);
AT(pop3lib_konto, from_oldest, 76);
AT(pop3lib_konto, daemon_value_1, 80);
AT(pop3lib_konto, daemon_value_2, 84);
AT(pop3lib_konto, daemon_value_3, 88);
AT(pop3lib_konto, poll_state, 92);
AT(pop3lib_konto, reserved, 96);
AT(pop3lib_konto, dns_failures, 100);
AT(pop3lib_konto, error_text, 104);
/* Follows from the text buffer's size: 104 + 1024 = 1128. */
AT(pop3lib_konto, error_code, 1128);
AT(pop3lib_konto, delete_list, 1132);
AT(pop3lib_konto, event_sent, 1136);
/* The offsets can't notice a field added after event_sent; the total can, as 1136 + 4 = 1140. */
_Static_assert(sizeof(pop3lib_konto) == 1140, "account record size");

AT(pop3lib_email, next, 0);
AT(pop3lib_email, prev, 4);
AT(pop3lib_email, number, 8);
AT(pop3lib_email, size, 12);
AT(pop3lib_email, uid, 16);
AT(pop3lib_email, header, 20);
AT(pop3lib_email, body, 24);
AT(pop3lib_email, body_len, 28);
AT(pop3lib_email, body_end, 32);
AT(pop3lib_email, header_done, 36);
AT(pop3lib_email, body_truncated, 40);
AT(pop3lib_email, reserved, 44);
AT(pop3lib_email, mark, 48);
AT(pop3lib_email, action, 52);
/* Likewise guards the tail: action at 52 plus 4 bytes gives 56. */
_Static_assert(sizeof(pop3lib_email) == 56, "mail record size");

/* Integer widths the daemon relies on. */
_Static_assert(sizeof(((pop3lib_konto *)0)->port) == 2, "port is 16-bit");
/* A buffer of 1021 bytes could still leave error_code at 1128 through alignment padding, so the
   size is checked separately. */
_Static_assert(sizeof(((pop3lib_konto *)0)->error_text) == 1024, "error_text is 1024 bytes");

/* Assertions emit nothing into the object file; this definition, zero at startup, gives it a
   symbol. */
int pop3lib_layout_pinned;
