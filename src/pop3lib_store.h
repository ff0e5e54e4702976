// The UID store's internal edge: its clock, the library's own writes, and
// the store's file with the text between records (ISO-8859-1) and tree
// (UTF-8). The store's records themselves are exported calls (uids_*).
#ifndef POP3LIB_STORE_H
#define POP3LIB_STORE_H

#include <ctime>

#include <mxml.h>

#include "pop3lib.h"

// pop3lib_uids.cpp: the store's clock; tests replace it. NULL restores time().
using pop3lib_clock_fn = time_t (*)();
void uids_set_clock(pop3lib_clock_fn clock);
time_t uids_now();
// The library's own writes of the store (uids_save's rules), left pending
// while the host writes (uids_set_host_writes).
void uids_save_own(int force);

// pop3lib_uids_file.cpp: the store's file and the text between records
// and tree.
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
// *error: the errno of a refused read, else 0.
uids_read_result uids_read_file(const char *path, mxml_node_t **doc, int *error);
// The document a file holds, read as the store reads it, without mending it
// or setting anything aside; NULL when it does not load.
mxml_node_t *uids_parse_file(const char *path);
// Replaces the file whole with the document; 0 or the errno of the failure
// (EIO when the written file would not load), the old file then untouched.
int uids_write_file(const char *path, mxml_node_t *doc);

#endif  // POP3LIB_STORE_H
