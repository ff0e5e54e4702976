// A whole poll run fed arbitrary server bytes through the scripted socket
// layer, on an account that already holds mails, a delete list and store
// entries from a first, well-behaved run.
//
// Input: three option bytes, then the server's bytes.
//   byte 0: bit 0 with_body, bit 1 port 110 (SSL first) instead of 1110,
//           bit 2 the first connector fails (problem 0), bit 3 SSL is not
//           available, bit 4 the callback releases the account, bit 5 a
//           listing window of 2 (else the account's own), bit 6 the
//           daemon releases the account after the first chunk, bit 7 no
//           time limit for the run
//   byte 1: bits 0-5 chunk size in bytes (0: all at once, else n * 7),
//           bits 6-7 how the run ends if the bytes did not end it: 0 server
//           close, 1 the answer timer, 2 the input time-out, 3 the library
//           is stopped while the run is in progress
//   byte 2: bit 0 the fast conversation (the first run learns PIPELINING,
//           so the fuzzed run reuses held records and pipelines); bits 1-2
//           the fuzzed run's TLS policy (1 opportunistic, 2 required, 3 as
//           specified); bit 3 an STLS upgrade fails (else it succeeds);
//           bits 4-7 the fuzzed run's login, a POP3LIB_AUTH_* value (above
//           POP3LIB_AUTH_OAUTHBEARER: USER and PASS)
// After every input the account and the allocator are checked; a broken
// invariant aborts.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "kivlib.h"
#include "maillib.h"
#include "pop3lib.h"
#include "pop3lib_internal.h"
#include "scripted_csock.h"

namespace {

constexpr time_t kNow = 1136073600 + 600000000;
constexpr int kEndSteps = 12;

std::string g_store;  // the store file, in a private directory
bool g_verbose;       // FUZZ_POLL_VERBOSE set: show each run's outcome

struct Run {
  pop3lib_konto *konto = nullptr;
  int callbacks = 0;
  bool release_in_callback = false;
  std::string before;  // lists and counts when the run started
};

void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  abort();
}

// Doubly linked, NULL-ended, head's prev NULL; returns the length.
unsigned check_list(const pop3lib_email *head) {
  check(head == nullptr || head->prev == nullptr, "list head has a prev");
  unsigned n = 0;
  for (const pop3lib_email *m = head; m != nullptr; m = m->next) {
    check(++n < 100000, "list does not end");
    check(m->next == nullptr || m->next->prev == m, "list links disagree");
    check(m->body == nullptr || m->body_len <= POP3LIB_BODY_SIZE, "body longer than its buffer");
    check(m->body == nullptr || m->body_end == m->body + m->body_len, "body end misplaced");
  }
  return n;
}

void check_konto(const pop3lib_konto *k) {
  check(memchr(k->error_text, 0, sizeof k->error_text) != nullptr, "error text not terminated");
  check(check_list(k->emails) == k->number, "number differs from the mail list");
  check(k->number_new <= k->number, "more new mails than mails");
  check_list(k->delete_list);
  check((k->error_code == 0) == ((k->poll_state & POP3LIB_POLL_FAILED) == 0),
        "failed bit and error code disagree");
}

// What a failed run must leave as it was.
std::string snapshot(const pop3lib_konto *k) {
  std::string out;
  for (const pop3lib_email *m = k->emails; m != nullptr; m = m->next) out += std::string(m->uid ? m->uid : "-") + " ";
  out += "|";
  for (const pop3lib_email *m = k->delete_list; m != nullptr; m = m->next) out += std::string(m->uid ? m->uid : "-") + " ";
  out += "|" + std::to_string(k->number) + " " + std::to_string(k->number_new) + " " +
         std::to_string(k->number_read);
  return out;
}

void on_done(pop3lib_konto *konto, void *context) {
  auto *run = static_cast<Run *>(context);
  ++run->callbacks;
  check(konto == run->konto, "callback for another account");
  check(pop3lib_find_konto("pop.example.org", "user") == konto, "callback for a released account");
  check_konto(konto);
  if (g_verbose && !run->before.empty())
    std::fprintf(stderr, "callback: error %d state 0x%x mails %s\n", konto->error_code,
                 konto->poll_state, snapshot(konto).c_str());
  if ((konto->poll_state & POP3LIB_POLL_FAILED) != 0 && !run->before.empty())
    check(snapshot(konto) == run->before, "a failed run changed the account's lists or counts");
  if (run->release_in_callback) {
    pop3lib_free_konto(konto);
    run->konto = nullptr;
  }
}

// Answers each command like a small, sound server with four mails.
void answer(const std::string &command) {
  if (command.rfind("STAT", 0) == 0) {
    scripted::deliver_line("+OK 4 400");
  } else if (command.rfind("LIST", 0) == 0) {
    scripted::deliver_lines({"+OK", "1 100", "2 100", "3 100", "4 100", "."});
  } else if (command.rfind("UIDL", 0) == 0) {
    scripted::deliver_lines({"+OK", "1 u1", "2 u2", "3 u3", "4 u4", "."});
  } else if (command.rfind("CAPA", 0) == 0) {
    scripted::deliver_lines({"+OK", "PIPELINING", "SASL PLAIN SCRAM-SHA-256", "."});
  } else if (command.rfind("TOP ", 0) == 0) {
    std::string day = std::to_string(2 + std::atoi(command.c_str() + 4));
    scripted::deliver_lines({"+OK", "Subject: =?ISO-8859-1?Q?gr=FC=DFe?=",
                             "Date: Sat, " + day + " Jan 2025 10:00:00 +0000", "", "hello", "."});
  } else {
    scripted::deliver_line("+OK");
  }
}

// Answers command by command, also when several went out in one write.
void serve(Run &run) {
  size_t seen = 0;
  std::string pending;
  check(pop3lib_poll_konto(run.konto, 1, 30, &run, on_done) == 0, "first poll refused");
  for (int i = 0; i < 100 && pop3_sessions != nullptr; ++i) {
    if (scripted::connector_pending()) {
      scripted::complete_connector();
      scripted::deliver_line("+OK ready");
      continue;
    }
    const auto &w = scripted::written();
    while (seen < w.size()) pending += w[seen++];
    const size_t end = pending.find("\r\n");
    if (!scripted::connected() || end == std::string::npos) break;
    const std::string command = pending.substr(0, end);
    pending.erase(0, end + 2);
    answer(command);
  }
  check(pop3_sessions == nullptr, "first run did not end");
}

// The account as a first run leaves it, plus a mark, a hidden mail and a
// delete request.
pop3lib_konto *prepare(Run &run) {
  pop3lib_konto *k = pop3lib_add_konto("pop.example.org", 1110, "user", "secret");
  check(k != nullptr, "no account");
  run.konto = k;
  serve(run);
  check(run.callbacks == 1 && k->number == 4, "first run failed");
  run.callbacks = 0;
  uids_mark_as(k, pop3lib_find_email(k, "u1"), UIDS_MARK_READ);
  uids_mark_as(k, pop3lib_find_email(k, "u3"), UIDS_MARK_INVISIBLE);
  stringlist *list = stringlist_make();
  stringlist_add(list, "u2");
  stringlist_add(list, "u9");
  pop3lib_delete_mails(k, list);
  stringlist_free(list);
  uids_save(1);
  return k;
}

// Delivers the server bytes in chunks, answering connectors on the way.
// Returns whether the account was released while its run was in progress.
int g_upgrade_result = CSOCK_TLS_UP;  // how a pending STLS upgrade ends

bool feed(Run &run, std::string_view bytes, size_t chunk, bool release_early) {
  size_t pos = 0;
  bool first = true;
  bool released = false;
  for (int guard = 0; guard < 100000 && pop3_sessions != nullptr; ++guard) {
    if (scripted::connector_pending()) {
      scripted::complete_connector();
      continue;
    }
    if (scripted::upgrade_pending()) {
      scripted::end_upgrade(g_upgrade_result);
      continue;
    }
    if (!scripted::connected() || pos >= bytes.size()) break;
    size_t n = chunk == 0 ? bytes.size() - pos : std::min(chunk, bytes.size() - pos);
    scripted::deliver_raw(std::string(bytes.substr(pos, n)));
    pos += n;
    if (first && release_early && run.konto != nullptr && pop3_sessions != nullptr) {
      pop3lib_free_konto(run.konto);
      run.konto = nullptr;
      released = true;
    }
    first = false;
  }
  return released;
}

// Ends a run the bytes left open; every run must be able to end.
void finish(int mode) {
  for (int i = 0; i < kEndSteps && pop3_sessions != nullptr; ++i) {
    if (scripted::connector_pending()) {
      scripted::fail_connector(1);
    } else if (scripted::connected()) {
      if (i == 0 && mode == 1 && scripted::pending_timers() > 0) {
        scripted::fire_timer();
      } else if (i == 0 && mode == 2) {
        scripted::fire_input_timeout();
      } else {
        scripted::server_close();
      }
    } else {
      check(scripted::fire_timer(), "run waits for nothing");
    }
  }
  check(pop3_sessions == nullptr, "run never ended");
}

void one_input(const uint8_t *data, size_t size) {
  const uint8_t opt = data[0];
  const uint8_t cut = data[1];
  pop3lib_set_fast_poll(data[2] & 1);
  Run run;
  pop3lib_konto *k = prepare(run);
  if (opt & 2) pop3lib_change_port(k, POP3LIB_PORT_PLAIN);
  if (opt & 8) scripted::set_ssl_available(false);
  if (opt & 32) k->max_mails = 2;
  const int auth = data[2] >> 4;
  pop3lib_set_auth(k, auth > POP3LIB_AUTH_OAUTHBEARER ? POP3LIB_AUTH_USER : auth);
  run.release_in_callback = (opt & 16) != 0;
  const int policy = (data[2] >> 1) & 3;
  pop3lib_set_tls_policy(policy == 3 ? POP3LIB_TLS_FALLBACK : policy);
  g_upgrade_result = (data[2] & 8) != 0 ? CSOCK_PROBLEM_CERT : CSOCK_TLS_UP;
  const int mode = cut >> 6;
  run.before = snapshot(k);
  const int started = pop3lib_poll_konto(k, opt & 1, (opt & 128) ? 0 : 30, &run, on_done);
  if (started != 0) {
    const bool silent = started == -1 || started == -3 || started == -4 || started == 2;
    check(run.callbacks == (silent ? 0 : 1), "a run not started called back wrongly");
    return;
  }
  if ((opt & 4) && scripted::connector_pending()) scripted::fail_connector(0);
  std::string_view bytes(reinterpret_cast<const char *>(data) + 3, size - 3);
  const size_t chunk = static_cast<size_t>(cut & 0x3F) * 7;
  bool released = feed(run, bytes.substr(0, bytes.size() / 2), chunk, (opt & 64) != 0);
  if (mode == 3 && pop3_sessions != nullptr) {
    pop3lib_exit();  // releases every account
    run.konto = nullptr;
    released = true;
  }
  feed(run, bytes.substr(bytes.size() / 2), chunk, false);
  finish(mode);
  if (g_verbose)
    for (const std::string &line : scripted::written()) std::fprintf(stderr, "C: %s", line.c_str());
  check(run.callbacks == (released ? 0 : 1), "not exactly one callback (none after a release)");
  if (run.konto != nullptr) check_konto(run.konto);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/fuzz-poll-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_store = tmpl + "/maild.xml";
  uids_set_file(g_store.c_str());
  uids_set_clock([]() -> time_t { return kNow; });
  g_verbose = getenv("FUZZ_POLL_VERBOSE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  unlink(g_store.c_str());
  scripted::reset();
  const size_t live = slab_live_blocks();
  pop3lib_init("127.0.0.1");
  one_input(data, size);
  pop3lib_free_konten();
  pop3lib_exit();
  pop3lib_set_fast_poll(0);
  pop3lib_set_tls_policy(POP3LIB_TLS_FALLBACK);
  scripted::reset();
  check(pop3_sessions == nullptr, "session left after stop");
  check(slab_live_blocks() == live, "slab blocks left after releasing everything");
  return 0;
}
