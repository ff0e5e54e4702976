// The account's block: its public record and, behind it, what the library
// keeps of it besides (the private record): the last connection attempt,
// the mails counted new, the UIDs the host has seen, its own settings (TLS
// options, TLS policy, fast conversation), what a host handed over.
#include "pop3lib_konto.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kivlib.h"
#include "tyvcsock.h"

namespace {

void seen_free(char **uids, unsigned count) {
  for (unsigned i = 0; i < count; ++i) SLAB_FREE(uids[i]);
  SLAB_FREE(uids);
}

// qsort and bsearch both hand over pointers to array elements, so each argument is the address of
// a char pointer. Sorting and lookup share this one order; a lookup by any other would miss UIDs
// that are there. It compares bytes, so case counts.
int uid_order(const void *a, const void *b) {
  return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// A sorted copy of uids (NULL entries left out) into *out and *kept; false
// without memory.
bool seen_copy(const char *const *uids, unsigned count, char ***out, unsigned *kept) {
  auto **copy = static_cast<char **>(SLAB_CALLOC(count, sizeof(char *)));
  if (copy == nullptr) return false;
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (uids[i] == nullptr) continue;
    char *uid = SLAB_STRDUP(uids[i]);
    if (uid == nullptr) {
      // Only the first n slots hold strings yet, so n and not count is what gets freed.
      seen_free(copy, n);
      return false;
    }
    copy[n++] = uid;
  }
  // Lookup needs the order. From {"b", NULL, "a"} the loop keeps two entries and this leaves "a",
  // "b"; duplicates stay in and do no harm to a membership test.
  std::qsort(copy, n, sizeof(char *), uid_order);
  *out = copy;
  *kept = n;
  return true;
}

void seen_forget(pop3lib_konto_private *own) {
  seen_free(own->seen_uids, own->seen_count);
  own->seen_uids = nullptr;
  own->seen_count = 0;
}

// For copies made by copy_options only: the fields are const char pointers, but there each string
// is the copy's own allocation, hence the cast.
void free_options(csock_tls_options *o) {
  if (o == nullptr) return;
  for (const char *text : {o->ca_file, o->ca_dir, o->fingerprint, o->client_cert, o->client_key})
    SLAB_FREE(const_cast<char *>(text));
  SLAB_FREE(o);
}

// A copy that owns its strings; NULL without memory.
csock_tls_options *copy_options(const csock_tls_options &from) {
  auto *o = static_cast<csock_tls_options *>(SLAB_CALLOC(1, sizeof(csock_tls_options)));
  if (o == nullptr) return nullptr;
  o->min_version = from.min_version;
  bool ok = true;
  // A NULL field stays NULL and is no failure. A failed duplicate clears ok for good, so the five
  // fields can be filled in a row and checked once; the fields that did succeed are then freed
  // with the copy.
  const auto dup = [&ok](const char *text) -> const char * {
    if (text == nullptr) return nullptr;
    char *copy = SLAB_STRDUP(text);
    ok = ok && copy != nullptr;
    return copy;
  };
  o->ca_file = dup(from.ca_file);
  o->ca_dir = dup(from.ca_dir);
  o->fingerprint = dup(from.fingerprint);
  o->client_cert = dup(from.client_cert);
  o->client_key = dup(from.client_key);
  if (ok) return o;
  free_options(o);
  return nullptr;
}

}  // namespace

pop3lib_konto *pop3lib_konto_alloc() {
  // The zeroed block is the starting state of the private record: no lists, no attempt known, no
  // settings of its own. The address handed out is also the one pop3lib_konto_release frees, so
  // konto has to stay the block's first member.
  auto *block = static_cast<pop3lib_konto_block *>(SLAB_CALLOC(1, sizeof(pop3lib_konto_block)));
  return block != nullptr ? &block->konto : nullptr;
}

// The private record lies in the same block as konto, so all that hangs on it goes first and the
// block last. The mails in konto->emails are not freed here.
void pop3lib_konto_release(pop3lib_konto *konto) {
  if (konto == nullptr) return;
  pop3lib_forget_konto_state(konto);
  pop3lib_tls_forget(konto);
  pop3lib_konto_private *own = pop3lib_private(konto);
  seen_forget(own);
  free_options(own->tls_options);
  SLAB_FREE(konto);
}

// Drops what runs learnt and what was handed over as held records. Seen UIDs, the TLS session and
// the account's own settings survive, which is why release frees those separately.
void pop3lib_forget_konto_state(const pop3lib_konto *konto) {
  pop3lib_konto_private *own = pop3lib_private(konto);
  for (pop3lib_capa_memory &c : own->capa) c = pop3lib_capa_memory{};
  own->plain_runs = 0;
  own->upgrade_only = 0;
  own->binding = pop3lib_binding::unknown;
  pop3lib_attempt_forget(konto);
  pop3lib_new_mails_reset(konto);
  pop3lib_handed_forget(konto);
}

void pop3lib_attempt_begin(const pop3lib_konto *konto, int tls) {
  if (konto == nullptr) return;
  pop3lib_konto_private *own = pop3lib_private(konto);
  // Clears the previous attempt's details, so that until a report arrives pop3lib_last_attempt
  // shows this one as under way and nothing of the last.
  own->attempt = csock_attempt{};
  own->attempt.outcome = CSOCK_ATTEMPT_UNDER_WAY;
  own->attempt.tls = tls;
  own->attempt_known = 1;
}

void pop3lib_attempt_reported(const pop3lib_konto *konto) {
  csock_attempt record;
  // Without a record from the socket layer the earlier one stands, such as the one
  // pop3lib_attempt_begin wrote.
  if (konto == nullptr || csock_callback_attempt(&record) != 0) return;
  pop3lib_konto_private *own = pop3lib_private(konto);
  own->attempt = record;
  own->attempt_known = 1;
}

void pop3lib_attempt_forget(const pop3lib_konto *konto) {
  pop3lib_private(konto)->attempt_known = 0;
}

int pop3lib_last_attempt(const pop3lib_konto *konto, csock_attempt *out) {
  if (konto == nullptr || out == nullptr) return -1;
  const pop3lib_konto_private *own = pop3lib_private(konto);
  if (own->attempt_known == 0) return -1;
  *out = own->attempt;
  return 0;
}

// Which mails the last successful run counted as new, so that a host can
// mark exactly those: the count alone does not say which, and the date
// order of the list is not the order of arrival.
void pop3lib_new_mails_reset(const pop3lib_konto *konto) {
  pop3lib_konto_private *own = pop3lib_private(konto);
  while (own->new_mails != nullptr) {
    pop3lib_new_mail *e = own->new_mails;
    own->new_mails = e->next;
    SLAB_FREE(e);
  }
}

// Keeps the mail's address, not a copy, and pop3lib_email_is_new compares addresses. The list must
// therefore be reset before a marked mail's memory can be reused for another.
void pop3lib_new_mail_counted(const pop3lib_konto *konto, const pop3lib_email *mail) {
  auto *entry = static_cast<pop3lib_new_mail *>(SLAB_CALLOC(1, sizeof(pop3lib_new_mail)));
  if (entry == nullptr) return;  // the count stands; only the mark is lost
  pop3lib_konto_private *own = pop3lib_private(konto);
  entry->mail = mail;
  entry->next = own->new_mails;
  own->new_mails = entry;
}

int pop3lib_error_from_server(const pop3lib_konto *konto) {
  return konto != nullptr && pop3lib_private(konto)->error_from_server != 0 ? 1 : 0;
}

long pop3lib_maildrop_count(const pop3lib_konto *konto) {
  // The field holds the count plus one, which leaves 0 in a fresh block free to mean not known: 1
  // is an empty maildrop, 6 is five mails.
  return konto != nullptr ? long(pop3lib_private(konto)->maildrop_plus_one - 1) : -1;
}

int pop3lib_email_is_new(const pop3lib_konto *konto, const pop3lib_email *mail) {
  if (konto == nullptr || mail == nullptr) return 0;
  for (const pop3lib_new_mail *e = pop3lib_private(konto)->new_mails; e != nullptr; e = e->next)
    if (e->mail == mail) return 1;
  return 0;
}

int pop3lib_set_seen_uids(pop3lib_konto *konto, const char *const *uids, unsigned count) {
  if (konto == nullptr || (uids == nullptr && count > 0)) return -1;
  char **fresh = nullptr;
  unsigned kept = 0;
  // The new list is complete before the old one goes, so a return of -4 leaves the old one in
  // force. A count of 0 skips the copy and simply clears the list.
  if (count > 0 && !seen_copy(uids, count, &fresh, &kept)) return -4;
  pop3lib_konto_private *own = pop3lib_private(konto);
  seen_forget(own);
  own->seen_uids = fresh;
  own->seen_count = kept;
  return 0;
}

bool pop3lib_has_seen(const pop3lib_konto *konto) { return pop3lib_private(konto)->seen_count > 0; }

bool pop3lib_seen_uid(const pop3lib_konto *konto, const char *uid) {
  const pop3lib_konto_private *own = pop3lib_private(konto);
  if (uid == nullptr || own->seen_count == 0) return false;
  // The key is passed as &uid to have the same shape as the array's elements, as uid_order
  // expects.
  return std::bsearch(&uid, own->seen_uids, own->seen_count, sizeof(char *), uid_order) != nullptr;
}

// ---- what a host handed over

void pop3lib_handed_forget(const pop3lib_konto *konto) {
  pop3lib_free_email_list(&pop3lib_private(konto)->handed);
}

void pop3lib_tls_forget(const pop3lib_konto *konto) {
  pop3lib_konto_private *own = pop3lib_private(konto);
  SLAB_FREE(own->tls_session);
  own->tls_session = nullptr;
  own->tls_session_len = 0;
}

// ---- the account's own settings

int pop3lib_set_tls_options(pop3lib_konto *konto, const csock_tls_options *options) {
  if (konto == nullptr) return -1;
  if (options != nullptr && csock_tls_options_check(options, nullptr, 0) != 0) return -2;
  csock_tls_options *copy = nullptr;
  // Copying before freeing keeps the old options on failure, and also allows options to be the
  // pointer pop3lib_konto_tls_options returned. NULL removes the account's own options.
  if (options != nullptr && (copy = copy_options(*options)) == nullptr) return -4;
  pop3lib_konto_private *own = pop3lib_private(konto);
  free_options(own->tls_options);
  own->tls_options = copy;
  return 0;
}

int pop3lib_set_konto_tls_policy(pop3lib_konto *konto, int policy) {
  if (konto == nullptr) return -1;
  if (policy != POP3LIB_TLS_DEFAULT &&
      (policy < POP3LIB_TLS_FALLBACK || policy > POP3LIB_TLS_REQUIRED))
    return -2;
  pop3lib_konto_private *own = pop3lib_private(konto);
  // The flag decides whether tls_policy counts at all; with POP3LIB_TLS_DEFAULT the stored value
  // is never consulted and the process-wide policy applies.
  own->has_tls_policy = policy != POP3LIB_TLS_DEFAULT ? 1 : 0;
  own->tls_policy = policy;
  return 0;
}

int pop3lib_set_konto_fast_poll(pop3lib_konto *konto, int on) {
  if (konto == nullptr) return -1;
  if (on < -1 || on > 1) return -2;
  pop3lib_konto_private *own = pop3lib_private(konto);
  // Three states in two fields: -1 follows the process-wide setting, 0 turns the fast conversation
  // off even where that is on, 1 turns it on.
  own->has_fast = on >= 0 ? 1 : 0;
  own->fast = on > 0 ? 1 : 0;
  return 0;
}

// The account keeps ownership; the pointer holds until the options are set again or the account is
// released.
const csock_tls_options *pop3lib_konto_tls_options(const pop3lib_konto *konto) {
  return konto != nullptr ? pop3lib_private(konto)->tls_options : nullptr;
}

int32_t pop3lib_konto_tls_policy(const pop3lib_konto *konto, int32_t process_wide) {
  const pop3lib_konto_private *own = pop3lib_private(konto);
  return own->has_tls_policy != 0 ? own->tls_policy : process_wide;
}

int32_t pop3lib_konto_fast(const pop3lib_konto *konto, int32_t process_wide) {
  const pop3lib_konto_private *own = pop3lib_private(konto);
  return own->has_fast != 0 ? own->fast : process_wide;
}
