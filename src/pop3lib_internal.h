// Internal interface shared by the library's sources. Nothing here is exported.
#ifndef POP3LIB_INTERNAL_H
#define POP3LIB_INTERNAL_H

#include <ctime>

#include <mxml.h>

#include "pop3lib.h"

struct csock;

// Protocol states of a run; values are fixed (tests and logs show them).
enum pop3lib_state : int {
  POP3LIB_STATE_GREETING = 0,
  POP3LIB_STATE_USER = 1,
  POP3LIB_STATE_PASS = 2,
  POP3LIB_STATE_STAT = 3,
  POP3LIB_STATE_LIST = 6,
  POP3LIB_STATE_LIST_LINES = 7,
  POP3LIB_STATE_UIDL = 8,
  POP3LIB_STATE_UIDL_LINES = 9,
  POP3LIB_STATE_TOP = 10,
  POP3LIB_STATE_HEADER = 11,
  POP3LIB_STATE_BODY = 12,
  POP3LIB_STATE_RETR = 13,
  POP3LIB_STATE_DELE = 15,
  POP3LIB_STATE_QUIT = 16,
};

// One run of one account. Field order as the host may read it.
struct pop3lib_session {
  pop3lib_session *next;
  pop3lib_konto *konto;  // not owned; NULL once the account was released
  pop3lib_email *mails;  // owned run list
  pop3lib_email *cursor; // mail whose command is in work
  void *context;
  pop3lib_konto_callback callback;
  int32_t state;
  int32_t newest_changed;
  int32_t stat_count;
  int32_t stat_size;
  uint32_t delete_count;
  csock *connection; // open connection or NULL
  int32_t timer;     // pending answer timer handle, 0 when none
  int32_t timeout;
  int32_t with_body;
  // Fields below are the library's own bookkeeping, after the host-visible ones.
  int32_t attempts;     // connector starts of this run, the first included
  int32_t run_code_set; // this attempt stored the error_code that stands
};

#define POP3LIB_PORT_SSL 995
#define POP3LIB_PORT_PLAIN 110
#define POP3LIB_INPUT_TIMEOUT 120

// pop3.cpp
bool pop3lib_is_running();

// pop3lib_intern.cpp: mail lists, errors, the change event.
void pop3lib_free_email_list(pop3lib_email **list);
void pop3lib_free_email(pop3lib_email **list, pop3lib_email *mail);
void pop3lib_sort_emails(pop3lib_email **list, unsigned count);
int pop3lib_email_date_cmp(const void *a, const void *b);
void pop3lib_set_error(pop3lib_konto *konto, const char *text, int from_server, int code);
void pop3lib_send_event(pop3lib_konto *konto);
// Date of a mail's header object (0 without header).
uint32_t pop3lib_email_date(const pop3lib_email *mail);

// pop3lib_session.cpp
int pop3lib_session_valid(const pop3lib_session *session);
void pop3lib_session_free(pop3lib_session *session);
int pop3lib_session_start(pop3lib_session *session);
// Stores 604 for a connection that ended before the run did.
void pop3lib_store_lost_connection(pop3lib_konto *konto);

// pop3lib_prot.cpp: callbacks registered with the socket layer.
void pop3lib_handle_line(csock *connection, void *session);
void pop3lib_session_closed(csock *connection, void *session);

// pop3lib_uids.cpp: the store's clock; tests replace it. NULL restores time().
using pop3lib_clock_fn = time_t (*)();
void uids_set_clock(pop3lib_clock_fn clock);
time_t uids_now();

// pop3lib_uids_file.cpp: the store's file and the text between records
// (ISO-8859-1) and tree (UTF-8).
// Text the file can carry: not NULL, no control characters.
bool uids_storable(const char *text);
// Record text equal to tree text, without copying.
bool uids_same_text(const char *latin1, const char *utf8);
// Tree text as an own ISO-8859-1 copy; NULL without memory.
char *uids_latin1_copy(const char *utf8);
// Sets an attribute from record text; false when it cannot be stored.
bool uids_set_text(mxml_node_t *node, const char *attr, const char *latin1);

// Record text converted for the tree; get() is NULL without memory.
class uids_utf8_text {
 public:
  explicit uids_utf8_text(const char *latin1);
  ~uids_utf8_text();
  uids_utf8_text(const uids_utf8_text &) = delete;
  uids_utf8_text &operator=(const uids_utf8_text &) = delete;
  const char *get() const { return text_; }

 private:
  char inline_[128];
  char *text_;
};

// A symbolic link at path is followed, for reading and writing alike.
enum uids_read_result {
  UIDS_READ_OK,          // *doc holds the file's document
  UIDS_READ_MISSING,     // no file
  UIDS_READ_UNREADABLE,  // no store file (or over 4 MiB, or nested too deep):
                         // set aside as "<file>.bad"
  UIDS_READ_REFUSED,     // there, but not read now (not a regular file, an
                         // error other than ENOENT, no memory): try again later
};
uids_read_result uids_read_file(const char *path, mxml_node_t **doc);
// The document a file holds, read as the store reads it, without mending it
// or setting anything aside; NULL when it does not load.
mxml_node_t *uids_parse_file(const char *path);
// Replaces the file whole with the document; 0 or the errno of the failure
// (EIO when the written file would not load), the old file then untouched.
int uids_write_file(const char *path, mxml_node_t *doc);

// Refuses text that would put a second command on the wire.
bool pop3lib_has_line_break(const char *text);

#endif // POP3LIB_INTERNAL_H
