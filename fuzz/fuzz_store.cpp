// The UID store on arbitrary files: the input becomes the store file, a
// short program of store operations runs on two accounts, and the file the
// store writes must carry the store's declaration and load again, its
// content unchanged by a second write.
//
// Input: byte 0 holds the program's length n (bits 0-4); the next n bytes
// are operations (bits 0-3 the operation, bits 4-7 its argument); the rest
// is the store file.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mxml.h>

#include <cstdio>
#include <string>

#include "kivlib.h"
#include "mail_records.h"
#include "maillib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"

namespace {

constexpr time_t kStart = 1700000000;
time_t g_now = kStart;
std::string g_dir, g_store, g_bad;

// UIDs the operations pick from: plain, case twins, Latin-1, markup, empty,
// long, and one with a control character the file cannot carry.
const char *const kUids[16] = {
    "u1", "U1", "u2", "u3", "\xe4\xf6\xfc", "a&b<c>\"'", "", "u4",
    "1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef",
    "x\x01y", "u5", "u6", "u7", "u8", "=?x?=", "\xff"};

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  abort();
}

void write_all(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write the input file");
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

pop3lib_konto *make_konto(const char *server, const char *user) {
  auto *k = static_cast<pop3lib_konto *>(SLAB_CALLOC(1, sizeof(pop3lib_konto)));
  k->server = SLAB_STRDUP(server);
  k->user = SLAB_STRDUP(user);
  k->password = SLAB_STRDUP("");
  return k;
}

void release_konto(pop3lib_konto *k) {
  pop3lib_free_email_list(&k->emails);
  pop3lib_free_email_list(&k->delete_list);
  SLAB_FREE(k->server);
  SLAB_FREE(k->user);
  SLAB_FREE(k->password);
  SLAB_FREE(k->oldest_uid);
  SLAB_FREE(k->newest_uid);
  SLAB_FREE(k);
}

// Appends a mail dated some days before now (arg 0: no header).
void add_mail(pop3lib_konto *k, const char *uid, unsigned arg) {
  const auto date = arg != 0 ? std::optional<uint32_t>(static_cast<uint32_t>(g_now - MAILHDR_EPOCH) -
                                                       arg * 86400u)
                             : std::nullopt;
  records::add(&k->emails, uid, date);
  ++k->number;
}

pop3lib_email *tail_of(pop3lib_email *m) {
  while (m != nullptr && m->next != nullptr) m = m->next;
  return m;
}

void run_op(pop3lib_konto *a, pop3lib_konto *b, uint8_t op) {
  const unsigned arg = op >> 4;
  const char *uid = kUids[arg];
  const int kind = static_cast<int>(arg % 3);
  switch (op & 15) {
    case 0: uids_add(a, uid, kind); break;
    case 1: uids_remove(a, uid); break;
    case 2: uids_mark_as(a, pop3lib_find_email(a, uid), kind); break;
    case 3: uids_is_invisible(a, uid); break;
    case 4: a->number_read = uids_update_email_states(a); break;
    case 5: uids_newest_and_oldest_uid(a, tail_of(a->emails), a->emails, nullptr); break;
    case 6:
      SLAB_FREE(a->newest_uid);
      a->newest_uid = nullptr;
      uids_get_newest_and_oldest_uid(a);
      break;
    case 7: uids_set_accounts_timestamp(arg & 1 ? b : a); break;
    case 8: uids_remove_unused_accounts(); break;
    case 9: uids_remove_account(b); break;
    case 10: uids_save(static_cast<int>(arg & 1)); break;
    case 11: g_now += static_cast<time_t>(arg) * 100000 - 300000; break;
    case 12: add_mail(a, uid, arg); break;
    case 13: uids_add(b, uid, kind); break;
    case 14: uids_mark_as(b, pop3lib_find_email(b, uid), kind); break;
    default: add_mail(b, uid, arg); break;
  }
}

unsigned length(const pop3lib_email *m) {
  unsigned n = 0;
  for (; m != nullptr; m = m->next) ++n;
  return n;
}

std::string file_bytes(const std::string &path) {
  std::string out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The file parses, and holds the store's element; or, where the store could
// not make a file that loads from what it read, it is the old file unchanged.
void check_loadable(const std::string &input) {
  check(access(g_store.c_str(), F_OK) == 0, "no store file after a forced write");
  mxml_node_t *top = uids_parse_file(g_store.c_str());
  check(top != nullptr, "the written file does not load");
  if (mxmlFindElement(top, top, "email", nullptr, nullptr, MXML_DESCEND) == nullptr) {
    check(file_bytes(g_store) == input, "the written file has no email element");
  } else {
    // What the store wrote is ISO-8859-1 under its declaration, or UTF-8
    // under one that says so where ISO-8859-1 bytes would read as UTF-8.
    const std::string bytes = file_bytes(g_store);
    const bool latin1 = bytes.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>", 0) == 0;
    const bool utf8 = bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0) == 0;
    check(latin1 || utf8 || bytes == input, "the written file lacks the store's declaration");
  }
  mxmlDelete(top);
}

void dump_attrs(mxml_node_t *node, std::string &out) {
  out += mxmlGetElement(node);
  for (int i = 0; i < mxmlElementGetAttrCount(node); ++i) {
    const char *name = nullptr;
    const char *value = mxmlElementGetAttrByIndex(node, i, &name);
    out += std::string(" ") + name + "=" + (value != nullptr ? value : "(none)");
  }
  out += "\n";
}

mxml_node_t *below(mxml_node_t *node, const char *name) {
  return mxmlFindElement(node, node, name, nullptr, nullptr, MXML_DESCEND);
}

// What the store reads from a file: its email element, the accounts and
// their entries and records. Foreign elements are the XML writer's business.
std::string store_view(const std::string &path) {
  if (access(path.c_str(), F_OK) != 0) return "(missing)";
  mxml_node_t *top = uids_parse_file(path.c_str());
  mxml_node_t *email = top != nullptr ? below(top, "email") : nullptr;
  if (email == nullptr) {
    mxmlDelete(top);
    return "(unloadable)";
  }
  std::string out;
  dump_attrs(email, out);
  for (mxml_node_t *a = mxmlFindElement(email, email, "account", nullptr, nullptr, MXML_DESCEND_FIRST);
       a != nullptr; a = mxmlFindElement(a, email, "account", nullptr, nullptr, MXML_NO_DESCEND)) {
    dump_attrs(a, out);
    for (const char *name : {"newest_uid", "oldest_uid", "uids"})
      if (mxml_node_t *n = below(a, name)) dump_attrs(n, out);
    mxml_node_t *uids = below(a, "uids");
    for (mxml_node_t *u = uids ? mxmlFindElement(uids, uids, "uid", nullptr, nullptr, MXML_DESCEND_FIRST) : nullptr;
         u != nullptr; u = mxmlFindElement(u, uids, "uid", nullptr, nullptr, MXML_NO_DESCEND))
      dump_attrs(u, out);
  }
  mxmlDelete(top);
  return out;
}

// Loads the written file into a fresh store and writes it again: the store
// must take it as its own (no .bad copy) and write back what it read.
void check_round_trip() {
  const std::string first = store_view(g_store);
  uids_init();
  uids_is_invisible(nullptr, "");
  check(access(g_bad.c_str(), F_OK) != 0, "the store refused its own file");
  uids_save(1);
  const std::string second = store_view(g_store);
  if (second != first)
    std::fprintf(stderr, "first write:\n%s\nsecond write:\n%s\n", first.c_str(), second.c_str());
  check(second == first, "a second write changed the store's content");
  uids_exit();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/fuzz-store-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  g_store = g_dir + "/maild.xml";
  g_bad = g_store + ".bad";
  uids_set_file(g_store.c_str());
  uids_set_clock([]() -> time_t { return g_now; });
  mxmlSetErrorCallback([](const char *) {});  // unreadable inputs are the point
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t ops = std::min<size_t>(data[0] & 31, size - 1);
  write_all(g_store, data + 1 + ops, size - 1 - ops);
  unlink(g_bad.c_str());
  g_now = kStart;
  const size_t live = slab_live_blocks();
  pop3lib_konto *a = make_konto("pop.example.org", "anna");
  pop3lib_konto *b = make_konto("m\xfcller.example", "B\xe4r");
  uids_init();
  for (size_t i = 0; i < ops; ++i) {
    run_op(a, b, data[1 + i]);
    check(length(a->emails) == a->number && length(b->emails) == b->number,
          "number differs from the mail list");
  }
  uids_is_invisible(nullptr, "");  // loads a store that no operation loaded
  uids_save(1);
  uids_exit();
  check_loadable(std::string(reinterpret_cast<const char *>(data + 1 + ops), size - 1 - ops));
  unlink(g_bad.c_str());
  check_round_trip();
  release_konto(a);
  release_konto(b);
  check(slab_live_blocks() == live, "slab blocks left after releasing everything");
  return 0;
}
