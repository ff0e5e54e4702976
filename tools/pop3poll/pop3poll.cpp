// pop3poll: polls POP3 accounts through the library the way the daemon does
// (register, poll, run the loop until every callback came) and prints what
// the library left in its records.
#include <event2/event.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "kivlib.h"
#include "maillib.h"
#include "output.h"
#include "pop3lib.h"
#include "tyvcsock.h"

using namespace pop3poll;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Grace beyond the library's own time limit before the poller gives up on a
// callback that never comes.
constexpr int kBackstopSlack = 30;

struct Options {
  std::vector<AccountSpec> accounts;
  std::string store, ca_file, nameserver;
  bool insecure = false, no_ssl = false, body = false, json = false, verbose = false;
  int timeout = 60, watch = 0, count = 0;
  std::vector<std::string> mark_read, mark_unread, hide, del;
};

struct Poller {
  std::vector<Account> accounts;
  bool in_loop = false;
  bool stop = false;
  int spinner = 0;
  int spinner_timer = 0;
  bool spinner_shown = false;
};

Poller g_poller;

void usage(FILE *out) {
  fputs(
      "usage: pop3poll [OPTIONS] pop3://USER@HOST[:PORT]...\n"
      "Polls POP3 accounts once (or with --watch again and again) and lists their mails.\n"
      "\n"
      "  --password-file FILE  password of the one account on the command line\n"
      "  --accounts FILE       lines of \"pop3://USER@HOST[:PORT] PASSWORD\" (mode 600)\n"
      "  --store FILE          UID store (default $XDG_STATE_HOME/pop3poll/uids.xml)\n"
      "  --ca-file FILE        trust the CAs in FILE instead of the system store\n"
      "  --insecure            do not verify TLS certificates\n"
      "  --no-ssl              never use TLS\n"
      "  --nameserver ADDR     IPv4 address of the name server to ask\n"
      "  --body                fetch and show the start of each body\n"
      "  --timeout SECONDS     time limit of one poll (default 60, 0 for none)\n"
      "  --watch SECONDS       poll again after SECONDS, showing what changed\n"
      "  --count N             with --watch: stop after N polls\n"
      "  --mark-read UID       mark a mail read (after the first poll)\n"
      "  --mark-unread UID     take the read mark off a mail\n"
      "  --hide UID            hide a mail: it is not fetched again\n"
      "  --delete UID          delete a mail on the server (by a second poll)\n"
      "  --json                print JSON instead of text\n"
      "  -v                    debug output of the layers on stderr\n"
      "  --help, --version\n"
      "USER may be percent-encoded (%40 for @). Port 110 (the default) tries TLS on\n"
      "995 first. Exit status: 0 all polls succeeded, 1 a poll failed, 2 usage.\n",
      out);
}

bool parse_seconds(const char *text, int *out, int min) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || end == text || *end || v < min || v > 86400 * 365) return false;
  *out = int(v);
  return true;
}

bool fail_usage(const std::string &why) {
  fprintf(stderr, "pop3poll: %s\n", why.c_str());
  return false;
}

enum OptId {
  kPasswordFile = 256, kAccounts, kStore, kCaFile, kInsecure, kNoSsl, kNameserver, kBody,
  kTimeout, kWatch, kCount, kMarkRead, kMarkUnread, kHide, kDelete, kJson, kHelp, kVersion
};

const struct option kLongOptions[] = {
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"accounts", required_argument, nullptr, kAccounts},
    {"store", required_argument, nullptr, kStore},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"insecure", no_argument, nullptr, kInsecure},
    {"no-ssl", no_argument, nullptr, kNoSsl},
    {"nameserver", required_argument, nullptr, kNameserver},
    {"body", no_argument, nullptr, kBody},
    {"timeout", required_argument, nullptr, kTimeout},
    {"watch", required_argument, nullptr, kWatch},
    {"count", required_argument, nullptr, kCount},
    {"mark-read", required_argument, nullptr, kMarkRead},
    {"mark-unread", required_argument, nullptr, kMarkUnread},
    {"hide", required_argument, nullptr, kHide},
    {"delete", required_argument, nullptr, kDelete},
    {"json", no_argument, nullptr, kJson},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0}};

struct Files {
  std::string password_file, accounts_file;
};

// Returns -1 to go on, else the exit status.
int parse_option(int id, const char *arg, Options *o, Files *f) {
  switch (id) {
    case kPasswordFile: f->password_file = arg; break;
    case kAccounts: f->accounts_file = arg; break;
    case kStore: o->store = arg; break;
    case kCaFile: o->ca_file = arg; break;
    case kInsecure: o->insecure = true; break;
    case kNoSsl: o->no_ssl = true; break;
    case kNameserver: o->nameserver = arg; break;
    case kBody: o->body = true; break;
    case kTimeout: if (!parse_seconds(arg, &o->timeout, 0)) return fail_usage("bad --timeout"), kExitUsage; break;
    case kWatch: if (!parse_seconds(arg, &o->watch, 1)) return fail_usage("bad --watch"), kExitUsage; break;
    case kCount: if (!parse_seconds(arg, &o->count, 1)) return fail_usage("bad --count"), kExitUsage; break;
    case kMarkRead: o->mark_read.push_back(arg); break;
    case kMarkUnread: o->mark_unread.push_back(arg); break;
    case kHide: o->hide.push_back(arg); break;
    case kDelete: o->del.push_back(arg); break;
    case kJson: o->json = true; break;
    case 'v': o->verbose = true; break;
    case kHelp: usage(stdout); return 0;
    case kVersion: printf("pop3poll %s\n", POP3POLL_VERSION); return 0;
    default: usage(stderr); return kExitUsage;
  }
  return -1;
}

bool load_accounts(int argc, char **argv, const Files &f, Options *o) {
  std::string text, error;
  if (!f.accounts_file.empty()) {
    if (!read_secret_file(f.accounts_file, &text, &error)) return fail_usage(error);
    if (!parse_accounts(text, &o->accounts, &error)) return fail_usage(f.accounts_file + ": " + error);
  }
  int urls = argc - optind;
  if (urls > 0 && f.password_file.empty()) return fail_usage("no password: use --password-file or --accounts");
  if (urls > 1) return fail_usage("--password-file serves one account; use --accounts for more");
  if (urls == 0 && !f.password_file.empty()) return fail_usage("--password-file needs an account URL");
  if (urls == 1) {
    AccountSpec spec;
    if (!parse_url(argv[optind], &spec, &error)) return fail_usage(std::string(argv[optind]) + ": " + error);
    if (!read_secret_file(f.password_file, &text, &error)) return fail_usage(error);
    spec.password = first_line(text);
    o->accounts.push_back(spec);
  }
  if (o->accounts.empty()) return fail_usage("no account given (see --help)");
  return true;
}

int parse_args(int argc, char **argv, Options *o) {
  Files files;
  int id;
  while ((id = getopt_long(argc, argv, "v", kLongOptions, nullptr)) != -1) {
    int status = parse_option(id, optarg, o, &files);
    if (status >= 0) return status;
  }
  if (o->count && !o->watch) return fail_usage("--count needs --watch"), kExitUsage;
  if (!load_accounts(argc, argv, files, o)) return kExitUsage;
  return -1;
}

// mkdir -p with private modes, for the default store's folder.
bool make_dirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool default_store(std::string *path) {
  const char *state = getenv("XDG_STATE_HOME");
  std::string dir;
  if (state && *state == '/') {
    dir = std::string(state) + "/pop3poll";
  } else {
    const char *home = getenv("HOME");
    if (!home || !*home) return fail_usage("no $HOME for the default store; use --store");
    dir = std::string(home) + "/.local/state/pop3poll";
  }
  if (!make_dirs(dir)) return fail_usage(dir + ": " + strerror(errno));
  *path = dir + "/uids.xml";
  return true;
}

int record_event(int event, const char *text, void *) {
  for (Account &a : g_poller.accounts)
    if (text && strcasecmp(a.konto->server, text) == 0) a.events.push_back(event);
  return 0;
}

bool any_pending() {
  for (const Account &a : g_poller.accounts)
    if (a.pending) return true;
  return false;
}

void clear_spinner() {
  if (g_poller.spinner_shown) fputs("\r\033[K", stderr);
  g_poller.spinner_shown = false;
}

void spin(void *) {
  static const char frames[] = "|/-\\";
  size_t done = 0;
  for (const Account &a : g_poller.accounts) done += !a.pending;
  fprintf(stderr, "\r%c polling %zu/%zu", frames[g_poller.spinner++ % 4], done, g_poller.accounts.size());
  g_poller.spinner_shown = true;
  g_poller.spinner_timer = timeout_add(spin, 1, nullptr, 0);
}

void on_done(pop3lib_konto *, void *context) {
  static_cast<Account *>(context)->pending = false;
  if (g_poller.in_loop && !any_pending()) csock_loop_break();
}

void give_up(void *) {
  if (g_poller.in_loop) csock_loop_break();
}

void on_signal(evutil_socket_t, short, void *) {
  g_poller.stop = true;
  csock_loop_break();
}

void run_loop_until_done(const Options &o) {
  bool tty = isatty(STDERR_FILENO) && !o.verbose;
  int backstop = o.timeout ? timeout_add(give_up, o.timeout + kBackstopSlack, nullptr, 0) : 0;
  if (tty) spin(nullptr);
  g_poller.in_loop = true;
  // Ends when the last callback came, at the backstop or at a signal.
  if (!g_poller.stop) csock_loop_run();
  g_poller.in_loop = false;
  if (backstop > 0) timeout_del(backstop);
  if (g_poller.spinner_timer > 0) timeout_del(g_poller.spinner_timer);
  g_poller.spinner_timer = 0;
  clear_spinner();
}

// Polls the accounts selected by want (all when empty).
void poll_round(const Options &o, const std::vector<bool> &want) {
  for (size_t i = 0; i < g_poller.accounts.size(); i++) {
    Account &a = g_poller.accounts[i];
    if (!want.empty() && !want[i]) continue;
    a.pending = true;
    a.stuck = false;
    a.start_result = pop3lib_poll_konto(a.konto, o.body, o.timeout, &a, on_done);
    if (a.start_result != 0 && a.pending) a.pending = false;  // refused: no callback follows
  }
  if (any_pending()) run_loop_until_done(o);
  for (Account &a : g_poller.accounts) {
    if (a.pending) a.stuck = true;
    a.pending = false;
  }
}

bool register_accounts(const Options &o) {
  for (const AccountSpec &s : o.accounts) {
    pop3lib_konto *k = pop3lib_add_konto(s.host.c_str(), s.port, s.user.c_str(), s.password.c_str());
    if (!k) return fail_usage("account refused: pop3://" + s.user + "@" + s.host + ":" + std::to_string(s.port));
    bool seen = false;
    for (const Account &a : g_poller.accounts) seen |= a.konto == k;
    if (seen) {
      fprintf(stderr, "pop3poll: %s@%s given twice; polled once\n", s.user.c_str(), s.host.c_str());
      continue;
    }
    Account a;
    a.konto = k;
    g_poller.accounts.push_back(a);
  }
  return true;
}

pop3lib_email *find_mail(const std::string &uid, pop3lib_konto **konto) {
  for (Account &a : g_poller.accounts) {
    if (pop3lib_email *m = pop3lib_find_email(a.konto, uid.c_str())) {
      *konto = a.konto;
      return m;
    }
  }
  return nullptr;
}

// Marks after the first poll, as the daemon does when the user acts.
bool apply_marks(const std::vector<std::string> &uids, int kind, bool *changed) {
  bool ok = true;
  for (const std::string &uid : uids) {
    pop3lib_konto *k = nullptr;
    pop3lib_email *m = find_mail(uid, &k);
    if (!m) {
      fprintf(stderr, "pop3poll: no mail with UID %s\n", uid.c_str());
      ok = false;
      continue;
    }
    uids_mark_as(k, m, kind);
    *changed = true;
  }
  return ok;
}

// Moves the chosen mails to their accounts' delete lists; returns which
// accounts need a second poll.
std::vector<bool> request_deletes(const std::vector<std::string> &uids, bool *ok) {
  std::vector<bool> want(g_poller.accounts.size(), false);
  for (const std::string &uid : uids) {
    pop3lib_konto *k = nullptr;
    if (!find_mail(uid, &k)) {
      fprintf(stderr, "pop3poll: no mail with UID %s to delete\n", uid.c_str());
      *ok = false;
      continue;
    }
    stringlist *list = stringlist_make();
    if (!list || stringlist_add(list, uid.c_str()) != 0 || pop3lib_delete_mails(k, list) != 0) *ok = false;
    stringlist_free(list);
    for (size_t i = 0; i < want.size(); i++) want[i] = want[i] || g_poller.accounts[i].konto == k;
  }
  return want;
}

bool act_on_mails(const Options &o) {
  bool ok = true, changed = false;
  ok &= apply_marks(o.mark_read, UIDS_MARK_READ, &changed);
  ok &= apply_marks(o.mark_unread, UIDS_MARK_NONE, &changed);
  ok &= apply_marks(o.hide, UIDS_MARK_INVISIBLE, &changed);
  if (changed) uids_save(1);
  if (!o.del.empty()) {
    std::vector<bool> want = request_deletes(o.del, &ok);
    bool any = false;
    for (bool w : want) any |= w;
    if (any) poll_round(o, want);
  }
  return ok;
}

bool all_succeeded() {
  for (const Account &a : g_poller.accounts)
    if (!account_succeeded(a)) return false;
  return true;
}

void wait_seconds(int seconds) {
  int t = timeout_add(give_up, seconds, nullptr, 0);
  if (t <= 0) return;
  g_poller.in_loop = true;
  csock_loop_run();
  g_poller.in_loop = false;
  timeout_del(t);
}

void watch(const Options &o, std::vector<Snapshot> *last) {
  for (int round = 1; !g_poller.stop && (o.count == 0 || round < o.count); round++) {
    wait_seconds(o.watch);
    if (g_poller.stop) break;
    poll_round(o, {});
    for (size_t i = 0; i < g_poller.accounts.size(); i++) {
      Snapshot now = snapshot(g_poller.accounts[i]);
      if (o.json) continue;
      print_changes(stdout, (*last)[i], now, g_poller.accounts[i]);
      (*last)[i] = now;
    }
    if (o.json) print_json(stdout, g_poller.accounts, o.body);
    fflush(stdout);
  }
}

bool setup_tls(const Options &o) {
  if (o.no_ssl) csock_ssl_disable(1);
  if (o.insecure) csock_ssl_set_insecure(1);
  if (!o.ca_file.empty()) {
    if (access(o.ca_file.c_str(), R_OK) != 0) return fail_usage(o.ca_file + ": " + strerror(errno));
    if (csock_ssl_set_ca(o.ca_file.c_str(), nullptr) != 0) return fail_usage(o.ca_file + ": no usable CA certificates");
  }
  return true;
}

int run(const Options &o) {
  bool ok = act_on_mails(o);
  std::vector<Snapshot> last;
  for (const Account &a : g_poller.accounts) last.push_back(snapshot(a));
  if (o.json)
    print_json(stdout, g_poller.accounts, o.body);
  else
    print_accounts(stdout, g_poller.accounts, o.body);
  fflush(stdout);
  if (o.watch) watch(o, &last);
  return ok && all_succeeded() ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  int status = parse_args(argc, argv, &o);
  if (status >= 0) return status;
  if (o.store.empty() && !default_store(&o.store)) return kExitUsage;
  if (o.verbose) debug_enable(-1, 1);
  text_setup();
  Event_SetHandler(record_event, nullptr);
  uids_set_file(o.store.c_str());
  pop3lib_init(o.nameserver.empty() ? nullptr : o.nameserver.c_str());
  event_base *base = static_cast<event_base *>(csock_event_base());
  event *sigint = evsignal_new(base, SIGINT, on_signal, nullptr);
  event *sigterm = evsignal_new(base, SIGTERM, on_signal, nullptr);
  evsignal_add(sigint, nullptr);
  evsignal_add(sigterm, nullptr);
  if (!setup_tls(o) || !register_accounts(o)) {
    status = kExitUsage;
  } else {
    poll_round(o, {});
    status = run(o);
  }
  g_poller.accounts.clear();
  pop3lib_exit();
  event_free(sigint);
  event_free(sigterm);
  csock_shutdown();
  return status;
}
