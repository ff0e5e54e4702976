// Helpers of the end-to-end tests: temporary folders, mail files for the
// servers' mailboxes, and running the real poller with a time bound.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// A private folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &text, unsigned mode = 0600);
std::string read_file(const std::string &path);
size_t count_files(const std::string &dir);

// The servers' settings, from servers.env in the fixture's folder.
std::map<std::string, std::string> load_servers_env(const std::string &dir);

struct Mail {
  std::string subject = "hello";
  std::string from = "Alice Example <alice@example.org>";
  time_t date = 1700000000;
  bool dated = true;  // false: no Date header
  std::vector<std::string> headers;  // extra header lines
  std::string body = "Hi there.\n";
};

// RFC 5322 text with LF line ends.
std::string mail_text(const Mail &m);

// The mailbox of one user that a case empties and fills.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  virtual void reset() const = 0;
  // Mails are listed in the order of seq.
  virtual void add(const Mail &m, int seq) const = 0;
  virtual size_t size() const = 0;
};

// Dovecot's maildir of one user, owned by the mail user "nobody".
class Maildir : public Mailbox {
 public:
  explicit Maildir(std::string root) : root_(std::move(root)) {}
  void reset() const override;
  // Dovecot numbers mails in file-name order; seq keeps them in date order.
  void add(const Mail &m, int seq) const override;
  size_t size() const override;

 private:
  std::string root_;
};

// Cyrus's INBOX of one user (tests/support/servers/cyrus.sh): emptied by the
// script, filled by LMTP in the order of the calls, counted in its spool.
class CyrusBox : public Mailbox {
 public:
  CyrusBox(std::string dir, std::string user, std::string script)
      : dir_(std::move(dir)), user_(std::move(user)), script_(std::move(script)) {}
  void reset() const override;
  void add(const Mail &m, int seq) const override;
  size_t size() const override;

 private:
  std::string dir_, user_, script_;
};

// popa3d's mbox of its one user.
void write_mbox(const std::string &path, const std::vector<Mail> &mails);

// That mbox as a mailbox: rewritten whole at each add, in the order of seq.
class MboxBox : public Mailbox {
 public:
  explicit MboxBox(std::string path) : path_(std::move(path)) {}
  void reset() const override;
  void add(const Mail &m, int seq) const override;
  size_t size() const override;

 private:
  std::string path_;
  mutable std::map<int, Mail> mails_;
};

struct Result {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
  nlohmann::json json;  // the last JSON object printed, when there is one
  std::vector<nlohmann::json> rounds;  // every JSON object printed
};

// How the poller's process differs from the test's own.
struct RunOptions {
  std::map<std::string, std::string> env;  // set in the poller's environment
  std::vector<std::string> unset;          // removed from it
  long file_size_limit = -1;               // RLIMIT_FSIZE in bytes, as a full disk
  bool give_stdin = false;                 // stdin_text on standard input
  std::string stdin_text;
  bool stdout_tty = false;                 // stdout a pseudo-terminal (its CR LF read back as LF)
  bool as_nobody = false;                  // run as user and group 65534, where file modes count
  long open_files_limit = -1;              // RLIMIT_NOFILE, as ulimit -n
};

// A poller started and not yet waited for (killed when dropped unwaited).
struct Running {
  Running() = default;
  Running(Running &&other) noexcept;
  Running(const Running &) = delete;
  ~Running();
  // Its output and status, killing it after limit_seconds.
  Result wait(int limit_seconds = 60);
  int pid = -1;
  int out = -1, err = -1;
  bool tty = false;
};
Running start_poller(const std::vector<std::string> &args, const RunOptions &opts = {});
// The poller's command up to its arguments: cross-built, behind the emulator
// the tests run under.
std::vector<char *> poller_argv();

// Runs the poller with args, killing it after limit_seconds.
Result run_poller(const std::vector<std::string> &args, int limit_seconds = 60, const RunOptions &opts = {});

// Whether a pseudo-terminal can be opened here (a build chroot may have no
// /dev/pts): tests that need one skip, saying so, where it cannot.
bool can_open_pty();

// The one account of a JSON result.
const nlohmann::json &only_account(const Result &r);
std::vector<std::string> subjects(const nlohmann::json &account);

}  // namespace e2e
