// The UIDs each account listed at its last completed poll, kept in a file of
// the poller's own beside the store ("STORE.seen"), so that a poller started
// anew counts new mail as one that kept running would; and the library's
// hints (what it learnt of the server, the TLS session) and held records,
// so that it also polls as briefly.
#ifndef POP3POLL_SEEN_H
#define POP3POLL_SEEN_H

#include <cstdint>
#include <string>
#include <vector>

namespace pop3poll {

struct SeenAccount {
  std::string server, user;
  std::vector<std::string> uids;
  // The library's blobs (pop3lib_export_hints, pop3lib_export_held); empty
  // when there were none or they did not fit.
  std::string hints = {}, held = {};
  // The account's configured port: with server and user its key, as two
  // mailboxes of one user may sit on two ports of one host. 0 in entries of
  // older files, which named none.
  uint16_t port = 0;
  // A poll of the account logged in over TLS (995 or STLS): the
  // opportunistic policy no longer logs it in without (--forget-tls clears).
  bool tls_seen = false;
};
// Most recently polled first.
using SeenFile = std::vector<SeenAccount>;

// Bounds that keep the file small whatever servers send: accounts beyond
// kSeenAccounts (the least recently polled), UIDs beyond kSeenUids per
// account and text beyond kSeenBytes are left out; a file larger than
// kSeenReadLimit is not read.
constexpr size_t kSeenAccounts = 256;
constexpr size_t kSeenUids = 1024;
constexpr size_t kSeenBytes = 1 << 20;
// The blobs: none larger than kHintBytes is kept, and all of them together
// take at most kHintsBytes of the file (the most recently polled first).
constexpr size_t kHintBytes = 256 << 10;
constexpr size_t kHintsBytes = 4 << 20;
constexpr size_t kSeenReadLimit = 12 << 20;

SeenFile parse_seen(const std::string &text);
std::string format_seen(const SeenFile &file);
// A missing file reads as empty. 0 or the errno of the failure.
int read_seen(const std::string &path, SeenFile *out);
// Written beside path and renamed over it after fsync, as the store is, so a
// crash leaves the old file or the new one. 0 or the errno of the failure.
int write_seen(const std::string &path, const SeenFile &file);
// The account's entry, or NULL. An entry of an older file, without port,
// stands only for an account on 110 or 995, the ports its poller took
// unless told otherwise.
const SeenAccount *seen_find(const SeenFile &file, const std::string &server, uint16_t port,
                             const std::string &user);
SeenAccount *seen_find(SeenFile *file, const std::string &server, uint16_t port, const std::string &user);
// Makes entry its account's, as the most recently polled one; an older
// entry of its server and user without port goes with it.
void seen_update(SeenFile *file, SeenAccount entry);

}  // namespace pop3poll

#endif
