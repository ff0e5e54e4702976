// pop3poll: polls POP3 accounts through the library the way the daemon does
// (register, poll, run the loop until every callback came) and prints what
// the library left in its records.
#include <event2/event.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "kivlib.h"
#include "maillib.h"
#include "output.h"
#include "pop3lib.h"
#include "seen.h"
#include "serverinfo.h"
#include "tyvcsock.h"

using namespace pop3poll;

namespace {

constexpr int kExitFailed = int(FailClass::other);
constexpr int kExitUsage = int(FailClass::usage);
constexpr int kExitStore = int(FailClass::store);
// --check: every poll succeeded and none counted new mail.
constexpr int kExitNoNewMail = 1;
// Grace beyond the library's own time limit before the poller gives up on a
// callback that never comes.
constexpr int kBackstopSlack = 30;
// How long a second poller waits for the store's lock.
constexpr int kLockWaitMs = 5000;
constexpr int kLockStepMs = 100;

struct Options {
  std::vector<AccountSpec> accounts;
  std::string store, ca_file, nameserver;
  bool insecure = false, no_ssl = false, body = false, json = false, verbose = false;
  bool check = false, summary = false, quiet = false;
  bool fast_poll = true;
  bool tls_resume = true;
  bool forget_tls = false;
  bool serverinfo = false, login = false;
  std::string serverinfo_url;
  int tls_policy = POP3LIB_TLS_OPPORTUNISTIC;
  int auth = POP3LIB_AUTH_AUTO;  // for accounts whose URL names no ;AUTH=
  int timeout = 60, watch = 0, count = 0;
  std::vector<std::string> mark_read, mark_unread, hide, del;
  // Per-account TLS settings given as options: every account's, unless its
  // lines in the accounts file say otherwise. --ca-path is process-wide.
  AccountSettings defaults;
  std::string ca_path;
};

struct Poller {
  std::vector<Account> accounts;
  bool in_loop = false;
  bool stop = false;
  int signal = 0;  // the signal that stopped the run
  int spinner = 0;
  int spinner_timer = 0;
  bool spinner_shown = false;
  bool spinner_cleared = false;  // the spinner's line was the last thing on stderr
  std::string store;
  bool store_failed = false;  // a write of the store failed during this run
  int store_warned = 0;       // errno last warned about in this round
  int load_warned = 0;        // load result last warned about
  SeenFile seen;              // the UIDs of the seen file, as last read or written
  int seen_warned = 0;        // errno last warned about in this round
  std::vector<size_t> waiting;  // accounts of this round not started yet, last first
  size_t under_way = 0;         // polls started whose callback has not come
  size_t room = 1;              // polls that may be under way at once
  int body = 0;
  bool starting = false;
};

// One global instance, because record_event, spin, give_up and on_signal are registered without a
// context pointer of their own.
Poller g_poller;

// The file the library set aside: where the store's path leads through
// symbolic links, followed as the library follows them, with ".bad".
std::string set_aside_as(const std::string &store) {
  std::string target = store;
  for (int i = 0; i < 40; ++i) {
    char link[4096];
    const ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
    if (n < 0) break;
    link[n] = 0;
    if (link[0] == '/') {
      target = link;
      continue;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    target = dir + "/" + link;
  }
  return target + ".bad";
}

// Warns once per failed load: marks the store holds but the library does
// not use are lost to the user as surely as unwritten ones.
void check_load() {
  const int err = uids_last_load_error();
  if (err == 0 || err == g_poller.load_warned) return;
  g_poller.store_failed = true;
  g_poller.load_warned = err;
  if (err == UIDS_LOAD_SET_ASIDE)
    fprintf(stderr, "pop3poll: warning: the store %s could not be read as a store; it was kept as %s and a new one started, so its marks are not used\n",
            g_poller.store.c_str(), set_aside_as(g_poller.store).c_str());
  else
    fprintf(stderr, "pop3poll: warning: the store %s could not be read: %s; its marks are not used and it is not written\n",
            g_poller.store.c_str(), strerror(err));
}

// Warns once per failure of the store's last write.
void check_store() {
  check_load();
  // This only fetches the result of the last write, so check_store has to come after uids_save,
  // and once more after pop3lib_exit, to notice a failure.
  int err = uids_last_write_error();
  if (err == 0) {
    // A good write re-arms the warning: if the disk fills, is freed and fills again, both failures
    // are told. store_failed is not taken back, so the exit status still reports the first one.
    g_poller.store_warned = 0;
    return;
  }
  g_poller.store_failed = true;
  if (g_poller.store_warned == err) return;
  g_poller.store_warned = err;
  fprintf(stderr, "pop3poll: warning: the store %s was not written: %s; the marks of this run are not kept\n",
          g_poller.store.c_str(), strerror(err));
}

void usage(FILE *out) {
  fputs(
      "usage: pop3poll [OPTIONS] [pop3://USER@HOST[:PORT] | pop3s://USER@HOST[:PORT]]\n"
      "Polls POP3 accounts once (or with --watch again and again) and lists their mails.\n"
      "\n"
      "  --password-file FILE  password of the one account on the command line: first\n"
      "                        line of FILE (mode 600), of a FIFO or /dev/fd/N, or of\n"
      "                        standard input for -\n"
      "  --password-command CMD  the first line that CMD (run by /bin/sh) prints\n"
      "                        (without a password option: ~/.netrc, else a prompt\n"
      "                        on a terminal; --password-file - on a terminal prompts)\n"
      "  --accounts FILE       lines of \"pop3://USER@HOST[:PORT] PASSWORD\" (mode 600);\n"
      "                        default $XDG_CONFIG_HOME/pop3poll/accounts, else\n"
      "                        ~/.config/pop3poll/accounts, when no URL is given\n"
      "  --store FILE          UID store (default $XDG_STATE_HOME/pop3poll/uids.xml);\n"
      "                        locked (FILE.lock) while in use, 5 s wait for another\n"
      "  --ca-file FILE        trust the CAs in FILE instead of the system store\n"
      "  --ca-path PATH        the same with a CA file or a hashed folder of CAs\n"
      "  --tls-min VERSION     1.2 or 1.3: refuse servers with older TLS\n"
      "  --tls-fingerprint SHA256  trust the server whose certificate has this SHA-256\n"
      "                        fingerprint (hex, colons allowed), and no other, whatever\n"
      "                        the CAs say; a self-signed server needs no --insecure\n"
      "  --client-cert FILE    show the PEM certificate in FILE when a server asks\n"
      "  --client-key FILE     its PEM key (default: in the --client-cert file)\n"
      "  --insecure            do not verify TLS certificates (warned on stderr)\n"
      "  --no-ssl              never use TLS\n"
      "  --tls POLICY          opportunistic (default): upgrade plain connections with\n"
      "                        STLS when the server offers it; required: never log in\n"
      "                        without TLS; fallback: SSL on 995 first, then plain\n"
      "                        110, never STLS (the library's own conversation)\n"
      "  --auth MECHANISM      auto (default): the strongest the server offers,\n"
      "                        SCRAM-SHA-256-PLUS first (once more without binding when\n"
      "                        the server refuses it), PLAIN only over TLS; user: USER\n"
      "                        and PASS; or exactly one of plain, login, cram-md5,\n"
      "                        scram-sha-1, scram-sha-256, scram-sha-1-plus,\n"
      "                        scram-sha-256-plus, xoauth2, oauthbearer (the OAuth forms\n"
      "                        take the password as the access token); an account's URL\n"
      "                        may name its own as pop3://USER;AUTH=MECHANISM@HOST\n"
      "  --no-fast-poll        one command per answer and every header fetched again\n"
      "                        (default: CAPA, pipelined commands, known headers kept)\n"
      "  --no-tls-resume       a full TLS handshake on every connection (default with the\n"
      "                        fast poll: the server's last session resumed)\n"
      "  --forget-tls          forget that earlier polls of these accounts logged in over\n"
      "                        TLS (after which --tls opportunistic needs TLS for them)\n"
      "  --nameserver ADDR     the name server to ask: IPv4 or IPv6 address, a port\n"
      "                        as in 192.0.2.1:5353 or [2001:db8::1]:5353\n"
      "  --serverinfo          show the server's greeting, CAPA, TLS session and\n"
      "                        certificate (fingerprint, validity) instead of polling\n"
      "  --login               with --serverinfo: log in too\n"
      "  --body                fetch and show the start of each body\n"
      "  --timeout SECONDS     time limit of one poll (default 60, 0 for none)\n"
      "  --watch SECONDS       poll again after SECONDS, showing what changed:\n"
      "                        + listed now, not in the poll before (\"new\" in its mark\n"
      "                        column and the status line's count are the library's new\n"
      "                        mails: a mail can be listed anew without being new),\n"
      "                        * its mark changed, - no longer listed\n"
      "  --count N             with --watch: stop after N polls\n"
      "  --mark-read UID       mark a mail read (after the first poll)\n"
      "  --mark-unread UID     take the read mark off a mail\n"
      "  --hide UID            hide a mail: it is not fetched again\n"
      "  --delete UID          delete a mail on the server (by a second poll)\n"
      "  --json                print JSON instead of text\n"
      "  --summary             one line per poll instead of the listing: new and listed\n"
      "                        mails, accounts, failures (\"2 new, 20 mails, 1 account\")\n"
      "  --check               one poll, nothing printed (unless --json or --summary):\n"
      "                        exit 0 when an account has new mail, 1 when none has,\n"
      "                        a failure's status as below (its reason on stderr)\n"
      "  -q, --quiet           no listing and no progress on the terminal; warnings\n"
      "                        and errors still go to stderr\n"
      "  -v                    the POP3 dialogue (PASS and AUTH masked), TLS details and the\n"
      "                        layers' debug output on stderr\n"
      "  -h, --help, -V, --version\n"
      "USER may be percent-encoded (%40 for @). Port 110 (the default) tries TLS on\n"
      "995 first; pop3s:// is TLS from the start, on 995 unless a port is given.\n"
      "Blanks around an accounts file's password are not part of it. Lines of\n"
      "\"NAME VALUE\" below an account's line set that account's auth, ca-path, tls,\n"
      "tls-min, tls-fingerprint, client-cert, client-key, timeout or fast-poll\n"
      "(yes or no), as the options of those names do for every account; a line\n"
      "without a password takes it from password-command CMD or password-file FILE\n"
      "below it, else from ~/.netrc.\n"
      "Each account lists at most its window of newest mails: 16 for up to 8\n"
      "accounts, 128 shared among more (\"16 of 20 mails\" says it cut the list).\n"
      "Exit status: 0 all polls succeeded, 1 other failure (--check: no new mail), 2 usage,\n"
      "3 host not found, 4 no connection, 5 TLS, 6 login refused, 7 protocol,\n"
      "8 time-out, 9 store; a store failure first, else the first failed account;\n"
      "130 or 143 interrupted (SIGINT, SIGTERM), the store written.\n",
      out);
}

// Returns false whatever the message, so that a bool function can end with "return
// fail_usage(...)" and an int function can write "return fail_usage(...), kExitUsage", where the
// comma drops the false and yields the status.
bool fail_usage(const std::string &why) {
  fprintf(stderr, "pop3poll: %s\n", why.c_str());
  return false;
}

// Takes a whole decimal number between min and one year, 86400 * 365 = 31536000, which fits an
// int. "60" gives 60; "60s" stops at the "s" and is refused; "-5" parses but falls below min. *out
// keeps its earlier value on refusal.
bool parse_seconds(const char *name, const char *text, int *out, int min) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  constexpr long kMax = 86400L * 365;
  std::string head = std::string(name) + " " + text + ": ";
  if (errno || end == text || *end) return fail_usage(head + "not a whole number of seconds");
  if (v < min || v > kMax)
    return fail_usage(head + "out of range (" + std::to_string(min) + " to " + std::to_string(kMax) + ")");
  *out = int(v);
  return true;
}

// Store errors: a message and the store's exit status.
bool fail_store(const std::string &why) {
  fprintf(stderr, "pop3poll: %s\n", why.c_str());
  return false;
}

// Makes control bytes visible for a message: a newline in a UID comes out as the four characters
// \x0a. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. The loop variable must be
// unsigned, since a signed char would make those bytes negative and so smaller than 0x20.
std::string escaped(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

enum OptId {
  kPasswordFile = 256, kPasswordCommand, kAccounts, kStore, kCaFile, kInsecure, kNoSsl, kNameserver, kBody,
  kTls, kAuth, kNoFastPoll, kNoTlsResume, kServerinfo, kLogin, kTimeout, kWatch, kCount, kMarkRead, kMarkUnread, kHide, kDelete, kJson, kHelp, kVersion,
  // per-account TLS settings
  kCaPath, kTlsMin, kTlsFingerprint, kClientCert, kClientKey,
  kForgetTls,
  // for scripts and status bars
  kCheck, kSummary, kQuiet
};

const struct option kLongOptions[] = {
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password-command", required_argument, nullptr, kPasswordCommand},
    {"accounts", required_argument, nullptr, kAccounts},
    {"store", required_argument, nullptr, kStore},
    {"ca-file", required_argument, nullptr, kCaFile},
    {"insecure", no_argument, nullptr, kInsecure},
    {"no-ssl", no_argument, nullptr, kNoSsl},
    {"tls", required_argument, nullptr, kTls},
    {"auth", required_argument, nullptr, kAuth},
    {"no-fast-poll", no_argument, nullptr, kNoFastPoll},
    {"no-tls-resume", no_argument, nullptr, kNoTlsResume},
    {"serverinfo", no_argument, nullptr, kServerinfo},
    {"login", no_argument, nullptr, kLogin},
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
    {"ca-path", required_argument, nullptr, kCaPath},
    {"tls-min", required_argument, nullptr, kTlsMin},
    {"tls-fingerprint", required_argument, nullptr, kTlsFingerprint},
    {"client-cert", required_argument, nullptr, kClientCert},
    {"client-key", required_argument, nullptr, kClientKey},
    {"forget-tls", no_argument, nullptr, kForgetTls},
    {"check", no_argument, nullptr, kCheck},
    {"summary", no_argument, nullptr, kSummary},
    {"quiet", no_argument, nullptr, kQuiet},
    {nullptr, 0, nullptr, 0}};

// Where the passwords and accounts come from. These live only inside parse_args; what is read
// through them ends up in Options.accounts.
struct Files {
  std::string password_file, password_command, accounts_file;
};

// The option as given, for messages about it.
std::string given_option(char **argv) {
  // For a short option getopt leaves its character in optopt. For a long one optopt is 0 or an id
  // from 256 up, so the word just consumed is taken from argv instead. The cut at "=" turns
  // "--foo=bar" into "--foo" and keeps the value out of the message.
  std::string opt = optopt > 0 && optopt < 256 ? std::string("-") + char(optopt) : argv[optind - 1];
  return opt.substr(0, opt.find('='));
}

// A value given as the next word that is itself one of the options: the
// option before it lacks its value, and would otherwise swallow the next
// option and fail later with words about something else. "--store=--json"
// still gives such a value on purpose.
bool swallowed_option(const char *arg, char **argv) {
  if (arg == nullptr || arg != argv[optind - 1] || arg[0] != '-') return false;
  if (arg[1] != '-') return arg[1] != '\0' && arg[2] == '\0' && std::strchr("vhqV", arg[1]) != nullptr;
  const std::string name = std::string(arg + 2).substr(0, std::string(arg + 2).find('='));
  for (const struct option *o = kLongOptions; o->name != nullptr; o++)
    if (name == o->name) return true;
  return false;
}

// An option that is also an account's setting, under the setting's name.
int parse_setting(const char *name, const char *arg, AccountSettings *s) {
  std::string error;
  if (apply_setting(name, arg, s, &error)) return -1;
  fail_usage("--" + error);
  return kExitUsage;
}

// Returns -1 to go on, else the exit status.
int parse_option(int id, const char *arg, Options *o, Files *f, char **argv) {
  switch (id) {
    case kCaPath: {
      AccountSettings only;
      if (int status = parse_setting("ca-path", arg, &only); status >= 0) return status;
      o->ca_path = arg;
      break;
    }
    case kTlsMin: return parse_setting("tls-min", arg, &o->defaults);
    case kTlsFingerprint: return parse_setting("tls-fingerprint", arg, &o->defaults);
    case kClientCert: return parse_setting("client-cert", arg, &o->defaults);
    case kClientKey: return parse_setting("client-key", arg, &o->defaults);
    case kPasswordFile: f->password_file = arg; break;
    case kPasswordCommand: f->password_command = arg; break;
    case kAccounts: f->accounts_file = arg; break;
    case kStore: o->store = arg; break;
    case kCaFile: o->ca_file = arg; break;
    case kInsecure: o->insecure = true; break;
    case kNoSsl: o->no_ssl = true; break;
    case kNoFastPoll: o->fast_poll = false; break;
    case kNoTlsResume: o->tls_resume = false; break;
    case kForgetTls: o->forget_tls = true; break;
    case kServerinfo: o->serverinfo = true; break;
    case kLogin: o->login = true; break;
    case kTls:
      if (std::strcmp(arg, "opportunistic") == 0) {
        o->tls_policy = POP3LIB_TLS_OPPORTUNISTIC;
      } else if (std::strcmp(arg, "required") == 0) {
        o->tls_policy = POP3LIB_TLS_REQUIRED;
      } else if (std::strcmp(arg, "fallback") == 0) {
        o->tls_policy = POP3LIB_TLS_FALLBACK;
      } else {
        fail_usage(std::string("--tls takes opportunistic, required or fallback, not \"") + arg +
                   "\"");
        return kExitUsage;
      }
      break;
    case kAuth:
      o->auth = auth_setting(arg);
      if (o->auth < 0) {
        fail_usage(std::string("--auth takes ") + kAuthNames + ", not \"" + arg + "\"");
        return kExitUsage;
      }
      break;
    case kNameserver:
      if (nameserver_kind(arg) == NameServer::invalid) {
        fail_usage(std::string("--nameserver ") + arg +
                   ": not the address of a name server (IPv4 or IPv6, a port after it as 192.0.2.1:5353 or "
                   "[2001:db8::1]:5353)");
        return kExitUsage;
      }
      o->nameserver = arg;
      break;
    case kBody: o->body = true; break;
    case kTimeout: if (!parse_seconds("--timeout", arg, &o->timeout, 0)) return kExitUsage; break;
    case kWatch: if (!parse_seconds("--watch", arg, &o->watch, 1)) return kExitUsage; break;
    case kCount: if (!parse_seconds("--count", arg, &o->count, 1)) return kExitUsage; break;
    case kMarkRead: o->mark_read.push_back(arg); break;
    case kMarkUnread: o->mark_unread.push_back(arg); break;
    case kHide: o->hide.push_back(arg); break;
    case kDelete: o->del.push_back(arg); break;
    case kJson: o->json = true; break;
    case kCheck: o->check = true; break;
    case kSummary: o->summary = true; break;
    case 'q':
    case kQuiet: o->quiet = true; break;
    case 'v': o->verbose = true; break;
    case 'h':
    case kHelp: usage(stdout); return 0;
    case 'V':
    case kVersion: printf("pop3poll %s\n", POP3POLL_VERSION); return 0;
    case ':': fail_usage("option " + given_option(argv) + " needs an argument; try --help"); return kExitUsage;
    default:
      // getopt names a long option given a value it does not take by its id.
      if (optopt >= kPasswordFile)
        fail_usage("option " + given_option(argv) + " takes no value; try --help");
      else
        fail_usage("unknown option " + given_option(argv) + "; try --help");
      return kExitUsage;
  }
  return -1;
}

// $XDG_CONFIG_HOME/pop3poll/accounts, else ~/.config/pop3poll/accounts.
std::string default_accounts_file() {
  const char *config = getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and $HOME is tried next. The empty string
  // returned at the end means there is no place to look, which load_accounts tests before it
  // touches the file system.
  if (config && *config == '/') return std::string(config) + "/pop3poll/accounts";
  const char *home = getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/pop3poll/accounts";
  return "";
}

int password_from_netrc(AccountSpec *spec);

// An accounts file's account whose line gives no password: its command,
// its file, else its entry in ~/.netrc.
bool password_of_line(const std::string &path, AccountSpec *spec) {
  const std::string where = path + ": line " + std::to_string(spec->line) + ": ";
  std::string text, error, file = spec->password_file;
  const char *home = getenv("HOME");
  if (file.rfind("~/", 0) == 0 && home && *home) file = home + file.substr(1);
  bool ok;
  if (!spec->password_command.empty()) {
    ok = run_password_command(spec->password_command, &spec->password, &error);
    if (!ok && error.rfind("--", 0) == 0) error.erase(0, 2);
  } else if (!file.empty()) {
    ok = read_secret_file(file, &text, &error) &&
         (first_line(text, &spec->password, &error) || (error = file + ": " + error, false));
    if (ok && spec->password.empty()) ok = (error = file + ": no password in its first line", false);
  } else if (const int r = password_from_netrc(spec); r <= 0) {
    return r == 0;
  } else {
    return fail_usage(where + "no password: give it after the URL, or password-command or password-file "
                              "below it, or an entry in ~/.netrc");
  }
  wipe(&text);
  return ok || fail_usage(where + error);
}

// named: the user named the file, which may then be a pipe.
bool read_accounts_file(const std::string &path, Options *o, bool named = true) {
  std::string text, error;
  const size_t before = o->accounts.size();
  bool ok = read_secret_file(path, &text, &error, named ? 60 : -1) &&
            (parse_accounts(text, &o->accounts, &error) || (error = path + ": " + error, false));
  wipe(&text);
  if (!ok) return fail_usage(error);
  for (size_t i = before; i < o->accounts.size(); i++)
    if (!o->accounts[i].password_inline && !password_of_line(path, &o->accounts[i])) return false;
  return true;
}

// The account's entry in ~/.netrc: 0 found, 1 none there, -1 refused (said).
int password_from_netrc(AccountSpec *spec) {
  const char *home = getenv("HOME");
  if (!home || !*home) return 1;
  const std::string path = std::string(home) + "/.netrc";
  if (access(path.c_str(), F_OK) != 0) return 1;
  std::string text, error;
  struct stat st;
  // Not named by the user: only a regular file is read, and anything else
  // does not hold the poller.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fprintf(stderr, "pop3poll: warning: %s is not a regular file; not read\n", path.c_str());
    return 1;
  }
  if (!read_secret_file(path, &text, &error, -1)) return fail_usage(error), -1;
  const bool found = netrc_password(text, spec->host, spec->user, &spec->password);
  wipe(&text);
  if (found && spec->password.empty()) return fail_usage(path + ": no password for " + spec->host), -1;
  return found ? 0 : 1;
}

bool password_from_terminal(AccountSpec *spec) {
  std::string error;
  // An empty line typed at the prompt counts as a failure too. In that case error is still empty,
  // which is how the last line picks its message.
  if (prompt_password("Password for " + spec->user + "@" + spec->host + ": ", &spec->password, &error) &&
      !spec->password.empty())
    return true;
  return fail_usage(error.empty() ? "no password given" : error);
}

bool password_of_url(const Files &f, AccountSpec *spec) {
  std::string text, error;
  bool ok;
  if (f.password_file.empty() && f.password_command.empty()) {
    // Only 1, no entry found, goes on to the terminal. With 0 the password is set, and with -1 the
    // reason has been printed already, so neither may reach the prompt or a second message.
    if (int r = password_from_netrc(spec); r <= 0) return r == 0;
    if (isatty(STDIN_FILENO)) return password_from_terminal(spec);
    return fail_usage("no password: use --password-file, --password-command, --accounts or ~/.netrc");
  }
  if (f.password_file == "-" && isatty(STDIN_FILENO)) return password_from_terminal(spec);
  if (!f.password_command.empty()) {
    // The command's first line goes straight into the spec, so text stays empty on this path. The
    // callers have already refused a command line that gives both a file and a command.
    ok = run_password_command(f.password_command, &spec->password, &error);
  } else {
    const std::string what = f.password_file == "-" ? "standard input" : f.password_file;
    ok = read_secret_file(f.password_file, &text, &error) &&
         (first_line(text, &spec->password, &error) || (error = what + ": " + error, false));
    // An empty source (a failed decryption in <(...), /dev/null) would log
    // in with an empty password, and under --watch until the account locks.
    if (ok && spec->password.empty()) ok = (error = what + ": no password in its first line", false);
  }
  wipe(&text);
  return ok || fail_usage(error);
}

bool load_accounts(int argc, char **argv, const Files &f, Options *o) {
  int urls = argc - optind;
  bool secret_given = !f.password_file.empty() || !f.password_command.empty();
  if (!f.password_file.empty() && !f.password_command.empty())
    return fail_usage("--password-file and --password-command: give one of them");
  if (!f.accounts_file.empty()) {
    if (!read_accounts_file(f.accounts_file, o)) return false;
  } else if (urls == 0 && !secret_given) {
    std::string fallback = default_accounts_file();
    if (fallback.empty() || access(fallback.c_str(), F_OK) != 0)
      return fail_usage("no account given: name one, or list them in " +
                        (fallback.empty() ? std::string("$XDG_CONFIG_HOME/pop3poll/accounts") : fallback) +
                        " (see --help)");
    if (!read_accounts_file(fallback, o, false)) return false;
  }
  if (urls > 1) return fail_usage("a password option serves one account; use --accounts for more");
  if (urls == 0 && secret_given) return fail_usage("a password option needs an account URL");
  if (urls == 1) {
    AccountSpec spec;
    std::string error;
    if (!parse_url(argv[optind], &spec, &error)) return fail_usage(std::string(argv[optind]) + ": " + error);
    if (!password_of_url(f, &spec)) return false;
    o->accounts.push_back(spec);
    wipe(&spec.password);
  }
  if (o->accounts.empty()) return fail_usage("no account given (see --help)");
  return true;
}

// Marks the store could not keep as given.
bool check_mark_uids(const Options &o) {
  // Checked before any connection is made, so that a run does not poll and then find a mark it
  // cannot keep. --delete is left out because its UIDs go to pop3lib_delete_mails and not to
  // uids_mark_as.
  const std::pair<const char *, const std::vector<std::string> *> lists[] = {
      {"--mark-read", &o.mark_read}, {"--mark-unread", &o.mark_unread}, {"--hide", &o.hide}};
  for (const auto &[name, uids] : lists)
    for (const std::string &uid : *uids)
      if (!uid_storable(uid))
        return fail_store(std::string(name) + " \"" + escaped(uid) +
                          "\": the store cannot record a UID that is empty or holds control bytes");
  return true;
}

bool names_folder(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The account's settings: its own lines in the accounts file over the options.
AccountSettings settings_of(const Options &o, const AccountSpec &spec) {
  AccountSettings s = o.defaults;
  s.override_with(spec.settings);
  return s;
}

// The library's TLS options of an account, pointing into s; false when it
// has none of its own (the process-wide ones then hold).
bool tls_options_of(const AccountSettings &s, csock_tls_options *t) {
  *t = csock_tls_options{};
  if (s.ca_path) (names_folder(*s.ca_path) ? t->ca_dir : t->ca_file) = s.ca_path->c_str();
  if (s.tls_min) t->min_version = *s.tls_min;
  if (s.fingerprint) t->fingerprint = s.fingerprint->c_str();
  if (s.client_cert) t->client_cert = s.client_cert->c_str();
  if (s.client_key) t->client_key = s.client_key->c_str();
  return s.ca_path || s.tls_min || s.fingerprint || s.client_cert || s.client_key;
}

// Files that do not load, or a key that is not the certificate's, are found
// before any connection: the socket layer loads them as it would.
bool check_tls_settings(const Options &o) {
  if (!o.ca_file.empty() && !o.ca_path.empty()) return fail_usage("--ca-file and --ca-path: give one of them");
  AccountSettings trust;
  trust.ca_path = o.ca_path;
  csock_tls_options t;
  char why[256] = "";
  if (!o.ca_path.empty() && tls_options_of(trust, &t) && csock_tls_options_check(&t, why, sizeof why) != 0)
    return fail_usage("--ca-path " + o.ca_path + ": " + why);
  for (const AccountSpec &spec : o.accounts) {
    const AccountSettings s = settings_of(o, spec);
    if (tls_options_of(s, &t) && csock_tls_options_check(&t, why, sizeof why) != 0)
      return fail_usage("pop3://" + spec.user + "@" + spec.host + ": " + why);
  }
  return true;
}

// --serverinfo takes one URL, whose user only matters for --login.
int serverinfo_args(int argc, char **argv, const Files &f, Options *o) {
  if (argc - optind != 1) return fail_usage("--serverinfo takes one pop3:// or pop3s:// URL"), kExitUsage;
  if (!f.accounts_file.empty()) return fail_usage("--serverinfo takes a URL, not --accounts"), kExitUsage;
  if (!f.password_file.empty() && !f.password_command.empty())
    return fail_usage("--password-file and --password-command: give one of them"), kExitUsage;
  std::string url = argv[optind];
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos && url.find('@', scheme) == std::string::npos) {
    if (o->login) return fail_usage(url + ": --login needs a user (pop3://USER@HOST)"), kExitUsage;
    url.insert(scheme + 3, "-@");
  }
  AccountSpec spec;
  std::string error;
  // The message quotes the word from argv, not url, so the user does not see the inserted "-@".
  if (!parse_url(url, &spec, &error)) return fail_usage(std::string(argv[optind]) + ": " + error), kExitUsage;
  if (o->login && !password_of_url(f, &spec)) return kExitUsage;
  // The URL is kept beside the parsed account because run_serverinfo reads from its scheme whether
  // TLS starts at once.
  o->serverinfo_url = url;
  o->accounts.push_back(spec);
  wipe(&spec.password);
  return -1;
}

int run_serverinfo(Options &o) {
  ServerInfoOptions s;
  s.account = o.accounts.front();
  s.implicit_tls = o.serverinfo_url.rfind("pop3s://", 0) == 0;
  s.no_tls = o.no_ssl;
  s.insecure = o.insecure;
  s.login = o.login;
  s.ca_file = o.ca_file;
  s.timeout = o.timeout;
  if (names_folder(o.ca_path))
    s.ca_dir = o.ca_path;
  else if (!o.ca_path.empty())
    s.ca_file = o.ca_path;
  s.fingerprint = o.defaults.fingerprint.value_or("");
  s.client_cert = o.defaults.client_cert.value_or("");
  s.client_key = o.defaults.client_key.value_or("");
  s.tls_min = o.defaults.tls_min.value_or(0);
  if (o.insecure)
    fputs("pop3poll: warning: --insecure: TLS certificates are not checked; whoever answers in the server's "
          "place gets the password\n",
          stderr);
  signal(SIGPIPE, SIG_IGN);  // a server that hangs up is a failure to tell, not the end
  ServerInfo info = server_info(s);
  wipe(&s.account.password);
  for (AccountSpec &spec : o.accounts) wipe(&spec.password);
  text_setup(isatty(STDOUT_FILENO) != 0);
  print_server_info(stdout, s, info, o.json);
  fflush(stdout);
  return int(info.failure.cls);
}

int parse_args(int argc, char **argv, Options *o) {
  Files files;
  int id;
  opterr = 0;
  while ((id = getopt_long(argc, argv, ":vhqV", kLongOptions, nullptr)) != -1) {
    if (swallowed_option(optarg, argv)) {
      const std::string opt = argv[optind - 2];
      return fail_usage("option " + opt + " needs an argument, not the option " + optarg + "; try --help"),
             kExitUsage;
    }
    int status = parse_option(id, optarg, o, &files, argv);
    if (status >= 0) return status;
  }
  if (o->count && !o->watch) return fail_usage("--count needs --watch"), kExitUsage;
  if (o->login && !o->serverinfo) return fail_usage("--login goes with --serverinfo"), kExitUsage;
  if (o->summary && o->json) return fail_usage("--summary and --json: give one of them"), kExitUsage;
  if (o->check && o->watch) return fail_usage("--check polls once: it does not go with --watch"), kExitUsage;
  if (o->serverinfo && (o->check || o->summary))
    return fail_usage(std::string(o->check ? "--check" : "--summary") + " does not go with --serverinfo"),
           kExitUsage;
  if (o->serverinfo) return serverinfo_args(argc, argv, files, o);
  if (!check_mark_uids(*o)) return kExitStore;
  if (!o->ca_file.empty() && access(o->ca_file.c_str(), R_OK) != 0)
    return fail_usage(o->ca_file + ": " + strerror(errno)), kExitUsage;
  if (!load_accounts(argc, argv, files, o)) return kExitUsage;
  if (!check_tls_settings(*o)) return kExitUsage;
  return -1;
}

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with private modes for the store's folder; never below a $HOME
// that is missing (a typo there would otherwise grow a home of its own).
bool make_store_dir(const std::string &dir) {
  // An empty dir is what dir_of gives for a bare file name, so the store lies in the current
  // folder and nothing needs to be made.
  if (dir.empty() || is_dir(dir)) return true;
  const char *home = getenv("HOME");
  if (home && *home == '/') {
    // Trailing slashes come off $HOME so that "/home/u/" and "/home/u" compare alike. The added
    // "/" in the prefix test keeps "/home/user2" from counting as below "/home/u".
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if ((dir == h || dir.rfind(h + "/", 0) == 0) && !is_dir(h))
      return fail_store("store folder " + dir + ": $HOME (" + h + ") does not exist; not creating it");
  }
  // Goes through the path one component at a time. For "/a/b" the loop acts at i = 2 ("/a") and at
  // i = 4 ("/a/b"); i reaches dir.size() so that the last component is made too, and starts at 1
  // so that the leading slash does not give an empty name.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    // EEXIST passes, which covers parents that were there before and a folder another process made
    // in the meantime. It would also pass a plain file of that name, hence the is_dir test after
    // the loop.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail_store("store folder " + part + ": " + strerror(errno));
  }
  if (!is_dir(dir)) return fail_store("store folder " + dir + ": not a folder");
  return true;
}

// Follows the same rule as default_accounts_file: an XDG folder counts only as an absolute path,
// else $HOME serves. The folder itself is made later by make_store_dir.
bool default_store(std::string *path) {
  const char *state = getenv("XDG_STATE_HOME");
  const char *home = getenv("HOME");
  if (state && *state == '/')
    *path = std::string(state) + "/pop3poll/uids.xml";
  else if (home && *home)
    *path = std::string(home) + "/.local/state/pop3poll/uids.xml";
  else
    return fail_usage("no $HOME for the default store; use --store");
  return true;
}

// "uids.xml" gives "", "/uids.xml" gives "/" and "/a/uids.xml" gives "/a". The root is a case of
// its own because cutting at position 0 would leave an empty string, which means the current
// folder.
std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An exclusive lock beside the store for as long as this poller uses it, so
// that two pollers cannot overwrite each other's marks. Its text is the
// holder's pid. -1 when it failed (said why).
int lock_store(const std::string &store) {
  std::string path = store + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return fail_store("cannot lock the store: " + path + ": " + strerror(errno)), -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail_store("cannot lock the store: " + path + ": not a regular file"), -1;
  }
  for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += kLockStepMs) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      fail_store("cannot lock the store: " + path + ": " + strerror(errno));
      close(fd);
      return -1;
    }
    if (waited >= kLockWaitMs) {
      char pid[32] = "";
      ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
      pid[n > 0 ? n : 0] = '\0';
      pid[strcspn(pid, "\n")] = '\0';
      fail_store("the store " + store + " is in use by pid " + (pid[0] ? pid : std::string("unknown")) +
                 " (waited " + std::to_string(kLockWaitMs / 1000) + " s)");
      close(fd);
      return -1;
    }
    usleep(kLockStepMs * 1000);
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
    debug_printf(debug_gethandle("pop3poll"), "lock file %s: pid not written", path.c_str());
  return fd;
}

// The layers' debug lines carry server text as it came; the terminal gets
// it without controls.
void debug_to_stderr(int handle, const char *line, void *) {
  fprintf(stderr, "[%s] %s\n", debug_handlename(handle), debug_safe(line, text_charset()).c_str());
}

// libevent's own messages ("Nameserver ... has failed") are debug output:
// shown with -v, where the socket layer routes them itself, and else not.
void libevent_log(int, const char *message) {
  static const int handle = debug_gethandle("libevent");
  debug_printf(handle, "%s", message);
}

// The text names only the server, which several accounts may share; the
// fall-back event comes with its account as its source.
int record_event(int event, const char *text, void *source, void *) {
  for (Account &a : g_poller.accounts) {
    const bool raised = event == POP3LIB_EVENT_SSL_FALLBACK ? source == a.konto
                                                             : text && strcasecmp(a.konto->server, text) == 0;
    if (raised) a.events.push_back(event);
  }
  return 0;
}

bool any_pending() {
  for (const Account &a : g_poller.accounts)
    if (a.pending) return true;
  return false;
}

void clear_spinner() {
  if (g_poller.spinner_shown) fputs("\r\033[K", stderr);
  g_poller.spinner_cleared = g_poller.spinner_shown;
  g_poller.spinner_shown = false;
}

void spin(void *) {
  static const char frames[] = "|/-\\";
  size_t done = 0;
  // An account that is not part of this round has pending false, so a second poll for deletes
  // starts with those counted as done.
  for (const Account &a : g_poller.accounts) done += !a.pending;
  fprintf(stderr, "\r%c polling %zu/%zu", frames[g_poller.spinner++ % 4], done, g_poller.accounts.size());
  g_poller.spinner_shown = true;
  // Arms itself again for the next second. The id is kept so that run_loop_until_done can take the
  // timer back; left in place it would draw into later output.
  g_poller.spinner_timer = timeout_add(spin, 1, nullptr, 0);
}

void start_waiting();

void on_done(pop3lib_konto *, void *context) {
  auto *a = static_cast<Account *>(context);
  a->ended = std::chrono::steady_clock::now();
  a->pending = false;
  if (g_poller.under_way > 0) --g_poller.under_way;
  start_waiting();
  if (g_poller.in_loop && !any_pending()) csock_loop_break();
}

// Descriptors a poll may take at once: its connection, the resolver's
// sockets, a second address raced, and one spare.
constexpr long kFdsPerPoll = 4;
// Kept free for the store, the seen file, the terminal and the loop.
constexpr long kFdsReserved = 8;

// How many polls may be under way at once within what the process may open:
// the others wait their turn, instead of failing for want of a descriptor.
size_t poll_room() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const long most = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  long open = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (const dirent *e = readdir(d)) open += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    --open;  // the folder's own
  } else {
    for (int fd = 0; fd < std::min(most, 4096L); ++fd) open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  }
  return static_cast<size_t>(std::max(1L, (most - open - kFdsReserved) / kFdsPerPoll));
}

void start_waiting() {
  if (g_poller.starting) return;  // a start that called back at once: the loop below goes on
  g_poller.starting = true;
  while (!g_poller.waiting.empty() && g_poller.under_way < g_poller.room) {
    Account &a = g_poller.accounts[g_poller.waiting.back()];
    g_poller.waiting.pop_back();
    a.pending = true;
    a.stuck = false;
    ++g_poller.under_way;
    a.started = std::chrono::steady_clock::now();
    pop3lib_set_konto_tls_policy(a.konto, a.opportunistic && a.tls_seen ? POP3LIB_TLS_REQUIRED : a.own_policy);
    a.start_result = pop3lib_poll_konto(a.konto, g_poller.body, a.timeout, &a, on_done);
    if (a.start_result != 0 && a.pending) {  // refused: no callback follows
      a.pending = false;
      --g_poller.under_way;
    }
  }
  g_poller.starting = false;
}

void give_up(void *) {
  // Serves both as backstop of a poll and as alarm of wait_seconds. It records nothing: after a
  // poll, the accounts still pending show that time ran out.
  if (g_poller.in_loop) csock_loop_break();
}

// A signal event's descriptor is its signal's number.
void on_signal(evutil_socket_t sig, short, void *) {
  // Runs as an event callback inside the loop and not in a signal handler, so ordinary code is
  // allowed here. stop stays set, and the callers test it after each loop. The first signal is
  // kept, as it decides the exit status.
  g_poller.stop = true;
  if (g_poller.signal == 0) g_poller.signal = int(sig);
  csock_loop_break();
}

// The longest time the accounts polled may take, 0 when one has no limit:
// those waiting their turn come after the ones under way.
int longest_limit() {
  int longest = 0;
  for (size_t i = 0; i < g_poller.accounts.size(); ++i) {
    const Account &a = g_poller.accounts[i];
    const bool in_round = a.pending || std::find(g_poller.waiting.begin(), g_poller.waiting.end(), i) !=
                                           g_poller.waiting.end();
    if (in_round && a.timeout == 0) return 0;
    if (in_round) longest = std::max(longest, a.timeout);
  }
  const size_t queued = g_poller.waiting.size() + g_poller.under_way;
  const size_t waves = (queued + g_poller.room - 1) / std::max<size_t>(g_poller.room, 1);
  return longest * static_cast<int>(std::max<size_t>(waves, 1));
}

void run_loop_until_done(const Options &o) {
  bool tty = isatty(STDERR_FILENO) && !o.verbose && !o.quiet && !o.check;
  const int limit = longest_limit();
  int backstop = limit ? timeout_add(give_up, limit + kBackstopSlack, nullptr, 0) : 0;
  if (tty) spin(nullptr);
  g_poller.in_loop = true;
  // Ends when the last callback came, at the backstop or at a signal.
  if (!g_poller.stop) csock_loop_run();
  g_poller.in_loop = false;
  if (backstop > 0) timeout_del(backstop);
  if (g_poller.spinner_timer > 0) timeout_del(g_poller.spinner_timer);
  g_poller.spinner_timer = 0;
  // The socket layer finishes a closed connection (TLS and socket freed) on
  // the loop's next turn; one turn without waiting lets it go before the
  // store's fsyncs and the output.
  event_base_loop(static_cast<event_base *>(csock_event_base()), EVLOOP_NONBLOCK);
  clear_spinner();
}

// What the library and the socket layer tell of the account's last poll.
void explain_poll(Account &a, int timeout) {
  const pop3lib_konto *k = a.konto;
  PollFacts f;
  f.error_code = k->error_code;
  f.error_text = k->error_text;
  f.server_words = pop3lib_error_from_server(k) != 0;
  f.failed = a.stuck || a.start_result != 0 || !(k->poll_state & POP3LIB_POLL_DONE) ||
             (k->poll_state & POP3LIB_POLL_FAILED);
  f.stuck = a.stuck;
  f.start_result = a.start_result;
  f.timeout = timeout;
  f.upgrade_only = a.opportunistic && a.tls_seen;
  // The library's input time-out (120 s without a byte) can end a poll with
  // a longer limit before that limit does.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(a.ended - a.started).count();
  f.limit_ran_out = timeout > 0 && took >= timeout * 1000L - 500;
  const char *used = pop3lib_auth_used(k);
  f.auth_used = used != nullptr ? used : "";
  // The account's own attempt: other accounts may poll the same server and
  // port at the same time.
  csock_attempt attempt{};
  a.have_attempt = pop3lib_last_attempt(k, &attempt) == 0;
  if (a.have_attempt) {
    f.have_attempt = true;
    f.outcome = attempt.outcome;
    f.verify = attempt.verify;
    f.detail = attempt.detail;
    f.sys_error = attempt.sys_error;
    a.connected = attempt.outcome == CSOCK_ATTEMPT_CONNECTED;
    a.attempt_tls = attempt.tls != 0;
    f.attempt_tls = a.attempt_tls;
  } else {
    a.connected = !f.failed || (k->error_code != POP3LIB_ERR_DNS && k->error_code != POP3LIB_ERR_CONNECT &&
                                a.start_result == 0);
  }
  // 995's failed handshake that kept this run from logging in on 110: the
  // account's own record is 110's by now, so the record kept for 995.
  csock_attempt on_995{};
  const char *host = pop3lib_connect_name(k->server);
  if (k->error_code == POP3LIB_ERR_SSL_FAILED && csock_last_attempt(host, 995, &on_995) == 0)
    f.detail_995 = on_995.detail;
  // The library's time limit came first: the layer knows where the attempt hangs.
  csock_attempt live{};
  if (k->error_code == POP3LIB_ERR_TIMEOUT && f.outcome == CSOCK_ATTEMPT_UNDER_WAY &&
      csock_last_attempt(host, k->connect_port, &live) == 0 && live.outcome == CSOCK_ATTEMPT_UNDER_WAY) {
    f.stage = live.detail;
    f.stage_code = csock_attempt_stage(host, k->connect_port);
    f.sys_error = live.sys_error;
  }
  a.reason = explain(f);
}

// Polls the accounts selected by want (all when empty).
void poll_round(const Options &o, const std::vector<bool> &want) {
  // Each round's failed writes are said anew: a --watch run that fills the
  // disk between two polls says so then, and at every round it lasts.
  g_poller.store_warned = 0;
  g_poller.seen_warned = 0;
  g_poller.waiting.clear();
  for (size_t i = g_poller.accounts.size(); i-- > 0;)
    if (want.empty() || want[i]) g_poller.waiting.push_back(i);
  g_poller.under_way = 0;
  g_poller.room = poll_room();
  g_poller.body = o.body;
  start_waiting();
  if (any_pending()) run_loop_until_done(o);
  for (size_t i : g_poller.waiting) g_poller.accounts[i].stuck = true;  // a signal came first
  g_poller.waiting.clear();
  for (size_t i = 0; i < g_poller.accounts.size(); i++) {
    Account &a = g_poller.accounts[i];
    if (a.pending) a.stuck = true;
    a.pending = false;
    if (!want.empty() && !want[i]) continue;
    explain_poll(a, a.timeout);
    gather_new(a);
  }
}

// The name derives from the store's, so the lock on the store covers this file too for pollers
// that use the same store.
std::string seen_path() { return g_poller.store + ".seen"; }

// The library's blobs are hints: one it refuses (another version, damaged)
// only costs the poll what it saves.
void hand_over_hints(pop3lib_konto *k, const SeenAccount &s) {
  const auto bytes = [](const std::string &b) { return reinterpret_cast<const unsigned char *>(b.data()); };
  if (!s.hints.empty() && pop3lib_import_hints(k, bytes(s.hints), s.hints.size()) != 0)
    debug_printf(debug_gethandle("pop3poll"), "%s: kept hints not taken", k->server);
  if (!s.held.empty() && pop3lib_import_held(k, bytes(s.held), s.held.size()) != 0)
    debug_printf(debug_gethandle("pop3poll"), "%s: kept headers not taken", k->server);
}

std::string blob_of(long (*fn)(const pop3lib_konto *, unsigned char *, size_t), const pop3lib_konto *k) {
  const long n = fn(k, nullptr, 0);
  if (n <= 0 || size_t(n) > kHintBytes) return {};
  std::string bytes(size_t(n), '\0');
  if (fn(k, reinterpret_cast<unsigned char *>(bytes.data()), bytes.size()) != n) return {};
  return bytes;
}

// Hands each account the UIDs it listed at its last poll, by whichever
// poller that was, so that new mail counts as in a poller that kept running.
void hand_over_seen(bool forget_tls) {
  if (int err = read_seen(seen_path(), &g_poller.seen); err != 0)
    fprintf(stderr, "pop3poll: warning: %s not read: %s; new mail is counted by date\n", seen_path().c_str(),
            err == EINVAL ? "not a regular file" : strerror(err));
  for (Account &a : g_poller.accounts) {
    SeenAccount *s = seen_find(&g_poller.seen, a.konto->server, a.konto->port, a.konto->user);
    if (s && forget_tls) s->tls_seen = false;
    a.tls_seen = s && s->tls_seen && s->port == a.konto->port;
    if (s) hand_over_hints(a.konto, *s);
    if (!s || s->uids.empty()) continue;
    std::vector<const char *> uids;
    for (const std::string &uid : s->uids) uids.push_back(uid.c_str());
    pop3lib_set_seen_uids(a.konto, uids.data(), unsigned(uids.size()));
  }
}

// Keeps what each account's last completed poll listed; a failed poll
// leaves the account's entry as it was.
void save_seen() {
  for (Account &a : g_poller.accounts) {
    if (!account_succeeded(a)) continue;
    std::vector<std::string> uids;
    for (const pop3lib_email *list : {a.konto->emails, a.konto->delete_list})
      for (const pop3lib_email *m = list; m; m = m->next)
        if (m->uid) uids.push_back(m->uid);
    // A login over TLS (995, or STLS) marks the account for good.
    a.tls_seen = a.tls_seen || (a.have_attempt && a.attempt_tls);
    SeenAccount entry{a.konto->server, a.konto->user, std::move(uids), blob_of(pop3lib_export_hints, a.konto),
                      blob_of(pop3lib_export_held, a.konto), a.konto->port, a.tls_seen};
    seen_update(&g_poller.seen, std::move(entry));
  }
  const int err = write_seen(seen_path(), g_poller.seen);
  if (err == 0 || err == g_poller.seen_warned) {
    g_poller.seen_warned = err;
    return;
  }
  g_poller.seen_warned = err;
  g_poller.store_failed = true;
  fprintf(stderr, "pop3poll: warning: %s was not written: %s; a later poller counts new mail by date\n",
          seen_path().c_str(), strerror(err));
}

// What the account's own settings ask of the library.
bool apply_account_settings(const Options &o, const AccountSpec &spec, Account *a) {
  const AccountSettings s = settings_of(o, spec);
  a->timeout = s.timeout.value_or(o.timeout);
  a->own_policy = spec.settings.tls_policy ? *s.tls_policy : POP3LIB_TLS_DEFAULT;
  a->opportunistic = s.tls_policy.value_or(o.tls_policy) == POP3LIB_TLS_OPPORTUNISTIC && !o.no_ssl;
  csock_tls_options t;
  const bool ok = (!spec.settings.tls_policy || pop3lib_set_konto_tls_policy(a->konto, *s.tls_policy) == 0) &&
                  (!spec.settings.fast_poll || pop3lib_set_konto_fast_poll(a->konto, *s.fast_poll ? 1 : 0) == 0) &&
                  (!tls_options_of(s, &t) || pop3lib_set_tls_options(a->konto, &t) == 0);
  return ok || fail_usage("pop3://" + spec.user + "@" + spec.host + ": its settings were refused");
}

bool register_accounts(const Options &o) {
  for (const AccountSpec &s : o.accounts) {
    pop3lib_konto *k = pop3lib_add_konto(s.host.c_str(), s.port, s.user.c_str(), s.password.c_str());
    if (!k) return fail_usage("account refused: pop3://" + s.user + "@" + s.host + ":" + std::to_string(s.port));
    pop3lib_set_auth(k, s.auth >= 0 ? s.auth : o.auth);
    bool seen = false;
    for (const Account &a : g_poller.accounts) seen |= a.konto == k;
    if (seen) {
      fprintf(stderr, "pop3poll: %s@%s given twice; polled once\n", s.user.c_str(), s.host.c_str());
      continue;
    }
    Account a;
    a.konto = k;
    a.user = s.user;  // as given: UTF-8, which the library keeps as bytes
    a.host = s.host;
    if (!apply_account_settings(o, s, &a)) return false;
    g_poller.accounts.push_back(a);
  }
  return true;
}

pop3lib_email *find_mail(const std::string &uid, pop3lib_konto **konto) {
  for (Account &a : g_poller.accounts) {
    // Accounts are searched in the order they were registered and the first hit wins. *konto is
    // written only on a hit.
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
      // An unknown UID does not keep the others from being marked; it only makes the result false,
      // which ends in the general failure status.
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
  // One flag per account, at the same index as in g_poller.accounts, which is the form poll_round
  // expects.
  std::vector<bool> want(g_poller.accounts.size(), false);
  for (const std::string &uid : uids) {
    pop3lib_konto *k = nullptr;
    if (!find_mail(uid, &k)) {
      fprintf(stderr, "pop3poll: no mail with UID %s to delete\n", uid.c_str());
      *ok = false;
      continue;
    }
    // The library takes a list of UIDs for one account. Each UID gets a list of its own, since
    // neighbours on the command line may belong to different accounts.
    stringlist *list = stringlist_make();
    if (!list || stringlist_add(list, uid.c_str()) != 0 || pop3lib_delete_mails(k, list) != 0) *ok = false;
    stringlist_free(list);
    // The old value is kept by the "or": with three accounts, deletes in the first and the third
    // leave true, false, true.
    for (size_t i = 0; i < want.size(); i++) want[i] = want[i] || g_poller.accounts[i].konto == k;
  }
  return want;
}

bool act_on_mails(const Options &o) {
  bool ok = true, changed = false;
  // "&=" on bools still evaluates the call on its right, so a missing UID in one list does not
  // skip the lists after it, as "&&" would.
  ok &= apply_marks(o.mark_read, UIDS_MARK_READ, &changed);
  ok &= apply_marks(o.mark_unread, UIDS_MARK_NONE, &changed);
  ok &= apply_marks(o.hide, UIDS_MARK_INVISIBLE, &changed);
  // One save serves all three lists. check_store follows even when nothing was marked, to report a
  // failure from loading the store or from a write during the first poll.
  if (changed) uids_save(1);
  check_store();
  if (!o.del.empty()) {
    std::vector<bool> want = request_deletes(o.del, &ok);
    bool any = false;
    for (bool w : want) any |= w;
    // Deleted mails only leave the server in a poll, hence the second round, limited to the
    // accounts concerned. A list holding only unknown UIDs needs none.
    if (any) poll_round(o, want);
  }
  return ok;
}

// The class of the first account whose last poll failed.
FailClass first_failure() {
  // "First" is the order of registration, not of time. main puts a store failure above this
  // result.
  for (const Account &a : g_poller.accounts)
    if (a.reason.cls != FailClass::none) return a.reason.cls;
  return FailClass::none;
}

// --check's answer: some account's poll counted new mail.
bool any_new_mail() {
  for (const Account &a : g_poller.accounts)
    if (account_succeeded(a) && a.konto->number_new > 0) return true;
  return false;
}

// --check prints no listing: a failed account's reason goes to stderr.
void say_failures() {
  for (const Account &a : g_poller.accounts)
    if (a.reason.cls != FailClass::none)
      fprintf(stderr, "pop3poll: %s@%s: %s\n", printable(a.user).c_str(), printable(a.host).c_str(),
              printable(a.reason.text).c_str());
}

void wait_seconds(int seconds) {
  g_poller.spinner_cleared = false;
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
    if (g_poller.stop) break;
    uids_save(1);
    check_store();
    save_seen();
    for (size_t i = 0; i < g_poller.accounts.size(); i++) {
      Snapshot now = snapshot(g_poller.accounts[i]);
      if (o.json || o.summary) continue;
      if (!o.quiet) print_changes(stdout, (*last)[i], now, g_poller.accounts[i]);
      (*last)[i] = now;
    }
    if (o.json) print_json(stdout, g_poller.accounts, o.body);
    if (o.summary) print_summary(stdout, g_poller.accounts);
    fflush(stdout);
  }
}

bool setup_tls(const Options &o) {
  if (o.no_ssl) csock_ssl_disable(1);
  pop3lib_set_fast_poll(o.fast_poll ? 1 : 0);
  pop3lib_set_tls_resumption(o.tls_resume ? 1 : 0);
  pop3lib_set_tls_policy(o.tls_policy);
  if (o.insecure) {
    csock_ssl_set_insecure(1);
    fputs("pop3poll: warning: --insecure: TLS certificates are not checked; whoever answers in the server's "
          "place gets the password\n",
          stderr);
  }
  if (!o.ca_file.empty()) {
    if (csock_ssl_set_ca(o.ca_file.c_str(), nullptr) != 0) return fail_usage(o.ca_file + ": no usable CA certificates");
  }
  if (!o.ca_path.empty()) {
    const bool folder = names_folder(o.ca_path);
    if (csock_ssl_set_ca(folder ? nullptr : o.ca_path.c_str(), folder ? o.ca_path.c_str() : nullptr) != 0)
      return fail_usage(o.ca_path + ": no usable CA certificates");
  }
  return true;
}

// Ctrl-C or TERM: what the run has is kept, the rest of it dropped.
int interrupted() {
  uids_save(1);
  check_store();
  save_seen();
  // The terminal echoed ^C where the cursor was; the spinner's clearing took
  // it away, else the line is ended first.
  if (g_poller.signal == SIGINT && isatty(STDERR_FILENO) && !g_poller.spinner_cleared) fputs("\n", stderr);
  fputs("pop3poll: interrupted\n", stderr);
  return 128 + g_poller.signal;
}

int run(const Options &o) {
  if (g_poller.stop) return interrupted();
  bool ok = act_on_mails(o);
  if (g_poller.stop) return interrupted();
  uids_save(1);
  check_store();
  save_seen();
  std::vector<Snapshot> last;
  for (const Account &a : g_poller.accounts) last.push_back(snapshot(a));
  if (o.json)
    print_json(stdout, g_poller.accounts, o.body);
  else if (o.summary)
    print_summary(stdout, g_poller.accounts);
  else if (!o.quiet && !o.check)
    print_accounts(stdout, g_poller.accounts, o.body);
  fflush(stdout);
  if (o.watch) watch(o, &last);
  if (g_poller.stop) return interrupted();
  FailClass failed = first_failure();
  if (o.check && !o.quiet && !o.json && !o.summary) say_failures();
  if (failed != FailClass::none) return int(failed);
  if (!ok) return kExitFailed;
  return o.check && !any_new_mail() ? kExitNoNewMail : 0;
}

}  // namespace

// Until the loop's signal events take over, nothing of the run is there to
// keep: a signal ends the poller at once, with its status, wherever it waits
// (a password FIFO, a command, the store's lock).
static void exit_on_signal(int sig) { _exit(128 + sig); }

int main(int argc, char **argv) {
  // No core image and no ptrace by others: the process holds passwords.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction early = {};
  early.sa_handler = exit_on_signal;
  sigemptyset(&early.sa_mask);
  sigaction(SIGINT, &early, nullptr);
  sigaction(SIGTERM, &early, nullptr);
  Options o;
  int status = parse_args(argc, argv, &o);
  if (status >= 0) return status;
  if (o.serverinfo) return run_serverinfo(o);
  if (o.store.empty() && !default_store(&o.store)) return kExitUsage;
  if (!make_store_dir(dir_of(o.store))) return kExitStore;
  int lock = lock_store(o.store);
  if (lock < 0) return kExitStore;
  g_poller.store = o.store;
  text_setup(isatty(STDOUT_FILENO) != 0);
  event_set_log_callback(libevent_log);
  if (o.verbose) {
    debug_set_sink(debug_to_stderr, nullptr);
    debug_enable(-1, 1);
  }
  Event_SetSourceHandler(record_event, nullptr);
  uids_set_file(o.store.c_str());
  // The library's start takes a bare IPv4 address only; any other name
  // server goes to the socket layer first, and the library's own attempt at
  // the text then registers nothing (nor the system's servers).
  if (!o.nameserver.empty() && nameserver_kind(o.nameserver) != NameServer::ipv4 &&
      dns_add_ns_text(o.nameserver.c_str()) != 0) {
    fail_usage("--nameserver " + o.nameserver + ": cannot be used");
    close(lock);
    return kExitUsage;
  }
  pop3lib_init(o.nameserver.empty() ? nullptr : o.nameserver.c_str());
  // One write of the store per round, by run() and watch(), after the
  // connections are closed.
  uids_set_host_writes(1);
  event_base *base = static_cast<event_base *>(csock_event_base());
  event *sigint = evsignal_new(base, SIGINT, on_signal, nullptr);
  event *sigterm = evsignal_new(base, SIGTERM, on_signal, nullptr);
  evsignal_add(sigint, nullptr);
  evsignal_add(sigterm, nullptr);
  bool ready = setup_tls(o) && register_accounts(o);
  // The library keeps its own copies now.
  for (AccountSpec &spec : o.accounts) wipe(&spec.password);
  if (!ready) {
    status = kExitUsage;
  } else {
    hand_over_seen(o.forget_tls);
    poll_round(o, {});
    status = run(o);
  }
  g_poller.accounts.clear();
  pop3lib_exit();
  check_store();  // the write at exit
  if (g_poller.store_failed && g_poller.signal == 0) status = kExitStore;
  event_free(sigint);
  event_free(sigterm);
  csock_shutdown();
  close(lock);
  return status;
}
