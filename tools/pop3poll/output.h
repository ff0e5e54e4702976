// What the poller shows of the library's records: text lines or JSON.
#pragma once

#include <cstdio>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "pop3lib.h"

namespace pop3poll {

struct Account {
  pop3lib_konto *konto = nullptr;
  bool pending = false;       // poll started, callback not yet come
  bool stuck = false;         // the callback never came within the backstop
  int start_result = 0;       // pop3lib_poll_konto's result of the last poll
  std::vector<int> events;    // events the library raised for this account
  std::string user, host;     // as given (UTF-8)
  bool have_attempt = false;  // the socket layer knew the last connection attempt
  bool connected = false;     // the last poll reached the server
  bool attempt_tls = false;   // ... and tried TLS
  Reason reason;              // why the last poll failed
  std::set<std::string> new_uids;  // mails the library counted new in earlier polls
  int timeout = 0;            // the account's time limit of one poll, seconds
  // Once a poll logged in over TLS, the opportunistic policy goes on only
  // with it: own_policy is the account's own setting (POP3LIB_TLS_DEFAULT
  // for none), opportunistic whether it comes to that policy.
  int own_policy = -1;
  bool opportunistic = false;
  bool tls_seen = false;
  std::chrono::steady_clock::time_point started, ended;  // of the last poll
};

// Remembers the mails the account's last poll counted new, for the polls after it.
void gather_new(Account &a);

// The last poll of the account completed.
bool account_succeeded(const Account &a);

// What --watch compares between polls.
struct Snapshot {
  std::string status;
  std::vector<std::pair<std::string, int>> mails;  // UID, mark
};
Snapshot snapshot(const Account &a);

// Decides once whether the terminal takes UTF-8, ISO-8859-1 or only ASCII,
// and, when stdout is a terminal, its width (COLUMNS, else the tty's).
void text_setup(bool terminal);
// The charset text_setup found.
Charset text_charset();

void print_accounts(FILE *out, const std::vector<Account> &accounts, bool body);
void print_changes(FILE *out, const Snapshot &before, const Snapshot &now, const Account &a);
void print_json(FILE *out, const std::vector<Account> &accounts, bool body);
// One line for a status bar: the new and listed mails of the accounts whose
// poll succeeded, how many accounts, and how many failed (the first one's
// class).
std::string summary_line(const std::vector<Account> &accounts);
void print_summary(FILE *out, const std::vector<Account> &accounts);

}  // namespace pop3poll
