// Each account's last connection attempt as the socket layer reported it to
// the account's own run, for hosts that explain a failure to people: the
// layer's record per host and port is shared by every account on a server.
#include "pop3lib_internal.h"
#include "tyvcsock.h"

namespace {

struct KeptAttempt {
  KeptAttempt *next;
  const pop3lib_konto *konto;
  csock_attempt record;
};
KeptAttempt *kept = nullptr;

KeptAttempt *find(const pop3lib_konto *konto) {
  for (KeptAttempt *k = kept; k != nullptr; k = k->next)
    if (k->konto == konto) return k;
  return nullptr;
}

KeptAttempt *find_or_add(const pop3lib_konto *konto) {
  KeptAttempt *k = find(konto);
  if (k != nullptr) return k;
  k = static_cast<KeptAttempt *>(SLAB_CALLOC(1, sizeof(KeptAttempt)));
  if (k == nullptr) return nullptr;
  k->konto = konto;
  k->next = kept;
  kept = k;
  return k;
}

}  // namespace

void pop3lib_attempt_begin(const pop3lib_konto *konto, int tls) {
  KeptAttempt *k = konto != nullptr ? find_or_add(konto) : nullptr;
  if (k == nullptr) return;
  k->record = csock_attempt{};
  k->record.outcome = CSOCK_ATTEMPT_UNDER_WAY;
  k->record.tls = tls;
}

void pop3lib_attempt_reported(const pop3lib_konto *konto) {
  csock_attempt record;
  if (konto == nullptr || csock_callback_attempt(&record) != 0) return;
  if (KeptAttempt *k = find_or_add(konto)) k->record = record;
}

void pop3lib_attempt_forget(const pop3lib_konto *konto) { pop3lib_forget_entries(&kept, konto); }

int pop3lib_last_attempt(const pop3lib_konto *konto, csock_attempt *out) {
  const KeptAttempt *k = konto != nullptr && out != nullptr ? find(konto) : nullptr;
  if (k == nullptr) return -1;
  *out = k->record;
  return 0;
}
