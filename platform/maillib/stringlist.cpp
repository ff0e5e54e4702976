// String lists: the host's lists of UIDs, each entry its own copy.
#include <string.h>

#include "kivlib.h"
#include "maillib.h"

namespace {

// Keeps texts in a singly linked list, in the order they were added. Adding appends at the tail
// without a walk, lookup scans from the head and ignores ASCII case, and freeing the list releases
// its nodes and their texts.
struct Entry {
  Entry *next;
  char *text;
};

// UIDs are ASCII; the case of other bytes is not the comparison's business.
bool ascii_case_equal(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    // Both strings end together here; "ab" against "abc" has already failed above, as 0 differs
    // from 'c'.
    if (x == '\0') return true;
  }
}

}  // namespace

struct stringlist {
  Entry *head;
  Entry *tail;
};

extern "C" {

stringlist *stringlist_make(void) {
  return static_cast<stringlist *>(SLAB_CALLOC(1, sizeof(stringlist)));
}

int stringlist_add(stringlist *list, const char *text) {
  if (list == nullptr || text == nullptr) return -1;
  Entry *e = static_cast<Entry *>(SLAB_CALLOC(1, sizeof(Entry)));
  if (e == nullptr) return -1;
  e->text = SLAB_STRDUP(text);
  if (e->text == nullptr) {
    SLAB_FREE(e);
    return -1;
  }
  // Linked only after both allocations succeed, so a failed add leaves the list as it was. A null
  // tail means the list is empty.
  if (list->tail != nullptr) list->tail->next = e;
  else list->head = e;
  list->tail = e;
  return 0;
}

void stringlist_free(stringlist *list) {
  if (list == nullptr) return;
  for (Entry *e = list->head; e != nullptr;) {
    // Read before the node is freed, since e->next cannot be used afterwards.
    Entry *next = e->next;
    SLAB_FREE(e->text);
    SLAB_FREE(e);
    e = next;
  }
  SLAB_FREE(list);
}

int stringlist_casein(const stringlist *list, const char *text) {
  if (list == nullptr || text == nullptr) return 0;
  for (const Entry *e = list->head; e != nullptr; e = e->next)
    if (ascii_case_equal(e->text, text)) return 1;
  return 0;
}

}  // extern "C"
