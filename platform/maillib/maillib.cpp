// Not implemented yet: header objects hold only their date (always 0);
// nothing is parsed or decoded. String lists are not there yet.
#include "maillib.h"
#include "kivlib.h"

struct mailhdr { uint32_t date; };
int mailhdr_init(void) { return 0; }
void mailhdr_exit(void) {}
mailhdr *mailhdr_alloc(void) { return static_cast<mailhdr *>(SLAB_CALLOC(1, sizeof(mailhdr))); }
void mailhdr_free(mailhdr *h) { SLAB_FREE(h); }
int mailhdr_parseline(mailhdr *, const char *) { return 0; }
int mailhdr_mimedecode(mailhdr *) { return 0; }
int mailhdr_compute_date(mailhdr *) { return 0; }
int mime_decode_body(pop3lib_email *, int) { return 0; }
int stringlist_casein(const stringlist *, const char *) { return 0; }
