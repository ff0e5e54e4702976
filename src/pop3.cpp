// Library lifecycle, the account registry, and the poll and delete requests.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib_konto.h"
#include "pop3lib_mails.h"
#include "pop3lib_sasl.h"
#include "pop3lib_session.h"
#include "tyvcsock.h"

// Keeps the accounts and the poll sessions in two linked lists, tied together by each session's
// konto pointer. pop3lib_init has to come first: adding an account, polling and deleting are
// refused before it and again after pop3lib_exit. A poll copies the current settings into a new
// session and hands that to pop3lib_session_start. A delete only moves mails to the account's
// delete_list, whose length the next poll records in its session. Freeing an account detaches its
// sessions before its memory goes.
pop3lib_konto *pop3_konto = nullptr;
pop3lib_session *pop3_sessions = nullptr;
int dh_pop3lib = -1;

namespace {

int pop3lib_initialized = 0;
int fast_poll = 0;
int tls_resumption = 1;  // with the fast conversation
int tls_policy = POP3LIB_TLS_FALLBACK;

constexpr unsigned kWindowTotal = 128;
constexpr unsigned kWindowMax = 16;

unsigned count_konten() {
  unsigned n = 0;
  for (pop3lib_konto *k = pop3_konto; k != nullptr; k = k->next) ++n;
  return n;
}

// Every account gets an equal share of 128 listed mails, at most 16 and at
// least 1: a share of 0 would mean no limit at all.
unsigned window_for(unsigned accounts) {
  // accounts must not be 0. With 10 accounts each gets 128 / 10 = 12; with 4 the share of 32 is
  // cut to 16; from 129 on the division gives 0, raised to 1.
  const unsigned w = kWindowTotal / accounts;
  if (w == 0) return 1;
  return w < kWindowMax ? w : kWindowMax;
}

// The sessions stay in their list; only the pointer is cleared, so none is left pointing at a
// freed account.
void pop3lib_sessions_drop_konto(pop3lib_konto *konto) {
  for (pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
    if (s->konto == konto) s->konto = nullptr;
}

// The caller must have taken the account out of pop3_konto already, since nothing here unlinks it.
// The release comes last because it frees the block that holds the fields used above.
void pop3lib_destroy_konto(pop3lib_konto *konto) {
  if (konto == nullptr) return;
  SLAB_FREE(konto->server);
  SLAB_FREE(konto->user);
  SLAB_FREE(konto->password);
  SLAB_FREE(konto->oldest_uid);
  SLAB_FREE(konto->newest_uid);
  pop3lib_free_email_list(&konto->emails);
  pop3lib_free_email_list(&konto->delete_list);
  pop3lib_sessions_drop_konto(konto);
  pop3lib_konto_release(konto);
}

void unlink_konto(pop3lib_konto *konto) {
  // Walking the address of each link lets the head be replaced like any other entry.
  for (pop3lib_konto **p = &pop3_konto; *p != nullptr; p = &(*p)->next) {
    if (*p == konto) {
      *p = konto->next;
      return;
    }
  }
}

pop3lib_konto *append_konto() {
  pop3lib_konto *konto = pop3lib_konto_alloc();
  if (konto == nullptr) return nullptr;
  pop3lib_konto **tail = &pop3_konto;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = konto;
  return konto;
}

bool empty(const char *s) { return s == nullptr || *s == '\0'; }

// Refuses text that would put a second command on the wire.
bool pop3lib_has_line_break(const char *text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

int pop3lib_init(const char *nameserver) {
  // A repeated call succeeds without effect, even with another nameserver.
  if (pop3lib_initialized == 1) return 0;
  pop3lib_initialized = 1;
  // The debug handle outlives pop3lib_exit, so a later init reuses it.
  if (dh_pop3lib < 0) dh_pop3lib = debug_gethandle("pop3lib");
  mailhdr_init();
  if (nameserver != nullptr) {
    uint32_t addr = 0;
    csock_str2addr(nameserver, &addr);
    dns_add_ns(addr);
  } else {
    dns_add_ns_from_system();
  }
  dns_init(3, 4, 300, 1);
  dns_privacy_set(1);
  uids_init();
  return 0;
}

void pop3lib_exit(void) {
  mailhdr_exit();
  uids_exit();
  pop3lib_free_konten();
  pop3lib_sasl_shutdown();
  pop3lib_initialized = 0;
}

pop3lib_konto *pop3lib_add_konto(const char *server, uint16_t port, const char *user,
                                 const char *password) {
  if (empty(server) || empty(user) || pop3lib_initialized == 0) return nullptr;
  if (pop3lib_has_line_break(user) || pop3lib_has_line_break(password)) return nullptr;
  for (pop3lib_konto *k = pop3_konto; k != nullptr; k = k->next)
    if (strcasecmp(k->server, server) == 0 && strcasecmp(k->user, user) == 0) return k;

  // The others' windows shrink only once the new account stands: a failed
  // add changes nothing.
  unsigned window = pop3_konto == nullptr ? kWindowMax : window_for(count_konten() + 1);

  pop3lib_konto *konto = append_konto();
  if (konto == nullptr) return nullptr;
  konto->server = SLAB_STRDUP(server);
  konto->user = konto->server != nullptr ? SLAB_STRDUP(user) : nullptr;
  konto->password = konto->user != nullptr ? SLAB_STRDUP(empty(password) ? "" : password) : nullptr;
  if (konto->password == nullptr) {
    unlink_konto(konto);
    SLAB_FREE(konto->server);
    SLAB_FREE(konto->user);
    SLAB_FREE(konto);
    return nullptr;
  }
  pop3lib_change_port(konto, port);
  for (pop3lib_konto *k = pop3_konto; k != nullptr; k = k->next) k->max_mails = window;
  konto->top_lines = 256;
  konto->mark_known = 1;
  konto->daemon_value_1 = 900;
  konto->daemon_value_2 = -1;
  konto->daemon_value_3 = 0;
  return konto;
}

pop3lib_konto *pop3lib_find_konto(const char *server, const char *user) {
  for (pop3lib_konto *k = pop3_konto; k != nullptr; k = k->next)
    if (strcasecmp(k->server, server) == 0 && strcasecmp(k->user, user) == 0) return k;
  return nullptr;
}

void pop3lib_free_konto(pop3lib_konto *konto) {
  if (konto == nullptr) return;
  for (pop3lib_konto **p = &pop3_konto; *p != nullptr; p = &(*p)->next) {
    if (*p == konto) {
      *p = konto->next;
      pop3lib_destroy_konto(konto);
      return;
    }
  }
}

void pop3lib_free_konten(void) {
  while (pop3_konto != nullptr) {
    pop3lib_konto *old = pop3_konto;
    // The head moves on before the account is destroyed, as its next pointer is gone afterwards.
    pop3_konto = old->next;
    pop3lib_destroy_konto(old);
  }
  pop3_konto = nullptr;
}

int pop3lib_change_password(pop3lib_konto *konto, const char *password) {
  // Unlike pop3lib_add_konto, which stores a missing password as "", this refuses an empty one.
  if (empty(password) || pop3lib_has_line_break(password)) return -2;
  // Copying before freeing keeps the old password when memory runs out.
  char *copy = SLAB_STRDUP(password);
  if (copy == nullptr) return -1;
  SLAB_FREE(konto->password);
  konto->password = copy;
  return 0;
}

void pop3lib_set_fast_poll(int on) { fast_poll = on != 0 ? 1 : 0; }

void pop3lib_set_tls_resumption(int on) { tls_resumption = on != 0 ? 1 : 0; }

int pop3lib_set_tls_policy(int policy) {
  if (policy < POP3LIB_TLS_FALLBACK || policy > POP3LIB_TLS_REQUIRED) return -1;
  tls_policy = policy;
  return 0;
}

void pop3lib_change_port(pop3lib_konto *konto, uint16_t port) {
  konto->port = port;
  // What was remembered about the server, the last attempt and the mails counted new belong to the
  // old port and are dropped with it.
  pop3lib_forget_konto_state(konto);
  pop3lib_ssl_transition(konto, pop3lib_ssl_event::port_changed, nullptr);
}

void pop3lib_reset_poll_state(pop3lib_konto *konto) {
  // Clears the DONE bit as well, which a new poll would otherwise carry over.
  if (konto != nullptr) konto->poll_state = 0;
}

void pop3lib_clear_number_new(pop3lib_konto *konto) { konto->number_new = 0; }

pop3lib_email *pop3lib_find_email(pop3lib_konto *konto, const char *uid) {
  if (konto == nullptr || uid == nullptr) return nullptr;
  return pop3lib_mails_find_uid(konto->emails, uid);
}

int pop3lib_poll_konto(pop3lib_konto *konto, int with_body, int timeout, void *context,
                       pop3lib_konto_callback callback) {
  if (konto == nullptr || callback == nullptr) return -1;
  if (pop3lib_initialized == 0) return 2;
  uids_remove_unused_accounts();
  for (pop3lib_session *s = pop3_sessions; s != nullptr; s = s->next)
    if (s->konto == konto) return -3;

  auto *session = static_cast<pop3lib_session *>(SLAB_CALLOC(1, sizeof(pop3lib_session)));
  if (session == nullptr) return -4;
  pop3lib_session **tail = &pop3_sessions;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = session;

  const uint32_t done = konto->poll_state & POP3LIB_POLL_DONE;
  konto->poll_state = done | POP3LIB_POLL_RUNNING;
  session->konto = konto;
  session->context = context;
  session->callback = callback;
  session->delete_count = pop3lib_mails_count(konto->delete_list);
  session->timeout = timeout;
  session->with_body = with_body;
  session->fast = pop3lib_konto_fast(konto, fast_poll);
  session->tls_resume = session->fast != 0 && tls_resumption != 0 ? 1 : 0;
  session->tls_policy = pop3lib_konto_tls_policy(konto, tls_policy);
  pop3lib_private(konto)->auth_used = 0;  // until this run's login is written
  if (konto->mark_known != 0)
    for (pop3lib_email *m = konto->emails; m != nullptr; m = m->next)
      m->action = POP3LIB_ACTION_KNOWN;

  // A start that failed has ended the run and called back already.
  return pop3lib_session_start(session);
}

int pop3lib_delete_mails(pop3lib_konto *konto, stringlist *uids) {
  if (konto == nullptr || uids == nullptr) return -1;
  if (pop3lib_initialized == 0) return -2;
  for (pop3lib_email *mail = konto->emails, *following = nullptr; mail != nullptr;
       mail = following) {
    following = mail->next;
    if (mail->uid == nullptr || stringlist_casein(uids, mail->uid) == 0) continue;
    pop3lib_mails_unlink(&konto->emails, mail);
    pop3lib_mails_push_front(&konto->delete_list, mail);
    if (konto->number > 0) --konto->number;
  }
  konto->number_read = uids_update_email_states(konto);
  return 0;
}
