// What a host hands back from an earlier process, on arbitrary bytes: the
// account's hints and held records. The input's first byte picks the blob
// kind; the target fills in the account's key and the checksum, so the
// fuzzer reaches the parsing behind them. Whatever is taken must export
// again, and that export must be taken and export to the same bytes; the
// held records must read as headers. Nothing may leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"

namespace {

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  abort();
}

uint32_t fnv1a(const unsigned char *p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::vector<unsigned char> exported(long (*fn)(const pop3lib_konto *, unsigned char *, size_t),
                                    const pop3lib_konto *k) {
  const long n = fn(k, nullptr, 0);
  check(n >= 0, "export failed");
  std::vector<unsigned char> out(static_cast<size_t>(n));
  if (n > 0) check(fn(k, out.data(), out.size()) == n, "export changed its length");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool held = (data[0] & 1) != 0;
  std::vector<unsigned char> blob(data + 1, data + size);
  const size_t live = slab_live_blocks();
  pop3lib_konto *k = pop3lib_konto_alloc();
  check(k != nullptr, "no account");
  k->server = SLAB_STRDUP("pop.example.org");
  k->user = SLAB_STRDUP("anna");
  k->password = SLAB_STRDUP("");
  // The key as the library binds a blob to this account (server, user, each
  // with its NUL), and the checksum over all before it.
  const unsigned char key_text[] = "pop.example.org\0anna";
  if (blob.size() >= 13) {
    put32(blob.data() + 5, fnv1a(key_text, sizeof key_text));
    put32(blob.data() + blob.size() - 4, fnv1a(blob.data(), blob.size() - 4));
  }
  auto import = held ? pop3lib_import_held : pop3lib_import_hints;
  auto export_fn = held ? pop3lib_export_held : pop3lib_export_hints;
  if (import(k, blob.data(), blob.size()) == 0) {
    if (held) {
      // As a run that reused them all leaves them: the account's own.
      pop3lib_konto_private *own = pop3lib_private(k);
      k->emails = own->handed;
      own->handed = nullptr;
      for (const pop3lib_email *m = k->emails; m != nullptr; m = m->next) {
        check(m->uid != nullptr && m->header != nullptr, "a record without UID or header");
        check(std::strlen(mailhdr_subject(m->header)) <= 2048, "a subject beyond its bound");
        check(m->body == nullptr || m->body_len <= POP3LIB_BODY_SIZE, "a body beyond its bound");
      }
    }
    const std::vector<unsigned char> once = exported(export_fn, k);
    if (!once.empty()) {
      check(import(k, once.data(), once.size()) == 0, "an export was refused");
      if (held) {
        pop3lib_free_email_list(&k->emails);
        pop3lib_konto_private *own = pop3lib_private(k);
        k->emails = own->handed;
        own->handed = nullptr;
      }
      check(exported(export_fn, k) == once, "an export did not come back the same");
    }
  }
  pop3lib_free_email_list(&k->emails);
  SLAB_FREE(k->server);
  SLAB_FREE(k->user);
  SLAB_FREE(k->password);
  k->server = k->user = k->password = nullptr;
  pop3lib_konto_release(k);
  check(slab_live_blocks() == live, "leaked");
  return 0;
}
