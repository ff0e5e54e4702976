/*
 * Starts the real poller as a child process, gathers its output, and fills the mailboxes that it
 * reads. start_poller() forks with pipes or a pseudo-terminal and returns a Running, which owns
 * the child and the read ends; its wait() collects both streams up to a deadline, reaps the child
 * and turns the JSON lines into a Result. On the mailbox side, mail_text() renders a Mail, and
 * each box delivers it in its own way: a renamed file, an LMTP dialogue, or a rewritten mbox.
 * Failures in the set-up throw, while the poller's own failure comes back as Result::status.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace e2e {

std::vector<char *> poller_argv() {
  // The returned pointers lead into these strings, so they are static and outlive the call. The
  // emulator setting is split at white space, so it may carry options of its own. The list has no
  // closing null: the caller adds its arguments first.
  static std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::istringstream emulator(POP3POLL_EMULATOR);
    for (std::string word; emulator >> word;) w.push_back(word);
    w.push_back(POP3POLL_BIN);
    return w;
  }();
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  return argv;
}
namespace {

constexpr uid_t kMailUid = 65534;  // nobody: Dovecot's mail processes run as it
constexpr gid_t kMailGid = 65534;

void chown_tree(const std::string &root) {
  // The recursive iterator yields what lies below root but not root itself, so root is changed
  // separately.
  if (chown(root.c_str(), kMailUid, kMailGid) != 0) throw std::runtime_error("chown " + root);
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (chown(entry.path().c_str(), kMailUid, kMailGid) != 0) throw std::runtime_error("chown");
}

std::string rfc5322_date(time_t t) {
  struct tm parts;
  // UTC, to agree with the fixed +0000: 1700000000 gives Tue, 14 Nov 2023 22:13:20 +0000.
  gmtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  return buf;
}

void drain(int fd, std::string *into, bool *open) {
  char buf[4096];
  // A read error ends the stream just as end of file does: on Linux a pseudo-terminal's master
  // reports EIO once the other side is closed.
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0)
    into->append(buf, size_t(n));
  else
    *open = false;
}

// Reads both pipes until the child closes them or the limit passes.
bool collect(int out_fd, int err_fd, int limit_seconds, Result *r) {
  // One deadline for the whole run: each poll gets only the time that is left, so a child that
  // keeps printing cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll skips a negative descriptor. A finished pipe left in the set would report a hang-up at
    // once each time, and the loop would spin.
    struct pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    if (poll(fds, 2, int(left.count())) < 0) return false;
    // Any event counts, not only POLLIN, because a hang-up without data must still lead to the
    // read that finds the end.
    if (fds[0].revents) drain(out_fd, &r->out, &out_open);
    if (fds[1].revents) drain(err_fd, &r->err, &err_open);
  }
  return true;
}

void parse_rounds(Result *r) {
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with a brace are taken as results; other text on standard output stays
    // in r->out alone.
    if (line.empty() || line[0] != '{') continue;
    r->rounds.push_back(nlohmann::json::parse(line));  // throws on broken JSON
  }
  if (!r->rounds.empty()) r->json = r->rounds.back();
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/pop3e2e-case-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &text, unsigned mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  // Set by chmod so that the umask does not cut the mode and a file that existed before gets it
  // too.
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count_files(const std::string &dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) n += entry.is_regular_file();
  return n;
}

std::map<std::string, std::string> load_servers_env(const std::string &dir) {
  std::map<std::string, std::string> env;
  std::ifstream f(dir + "/servers.env");
  std::string line;
  while (std::getline(f, line)) {
    // Split at the first equals sign, so A=b=c gives A the value b=c. Lines without one are
    // skipped, and a repeated name keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string mail_text(const Mail &m) {
  std::string text = "From: " + m.from + "\nTo: test@example.org\nSubject: " + m.subject + "\n";
  if (m.dated) text += "Date: " + rfc5322_date(m.date) + "\n";
  // Derived from the date even when the Date header is left out, so mails that share a date share
  // this ID too.
  text += "Message-ID: <" + std::to_string(m.date) + "@e2e.example>\n";
  for (const std::string &h : m.headers) text += h + "\n";
  return text + "\n" + m.body;
}

void Maildir::reset() const {
  fs::remove_all(root_);
  for (const char *sub : {"new", "cur", "tmp"}) fs::create_directories(root_ + "/Maildir/" + sub);
  // Done last, since the folders were just created as the test's own user and the mail user must
  // be able to move files in them.
  chown_tree(root_);
}

void Maildir::add(const Mail &m, int seq) const {
  char name[64];
  // For seq 3 the name is 1600000003.M3.e2e, so the leading number rises with seq.
  snprintf(name, sizeof name, "%ld.M%d.e2e", long(1600000000 + seq), seq);
  std::string tmp = root_ + "/Maildir/tmp/" + name;
  write_file(tmp, mail_text(m), 0600);
  if (chown(tmp.c_str(), kMailUid, kMailGid) != 0) throw std::runtime_error("chown mail");
  // The rename is the moment of delivery: a server scanning new finds the mail whole and with its
  // final owner, never half written.
  fs::rename(tmp, root_ + "/Maildir/new/" + name);
}

// A server moves mails from new to cur once it has seen them, so both folders count.
size_t Maildir::size() const { return count_files(root_ + "/Maildir/new") + count_files(root_ + "/Maildir/cur"); }

void CyrusBox::reset() const {
  const std::string command = "'" + script_ + "' empty '" + dir_ + "' '" + user_ + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

namespace {

// One LMTP reply, continuation lines and all; its code.
int lmtp_reply(FILE *in, std::string *text) {
  char line[1024];
  for (;;) {
    if (fgets(line, sizeof line, in) == nullptr) throw std::runtime_error("LMTP: connection lost");
    *text += line;
    // A hyphen after the three digits announces another line: "250-PIPELINING" reads on, "250 ok"
    // ends the reply and returns 250.
    if (std::strlen(line) < 4 || line[3] != '-') return std::atoi(line);
  }
}

}  // namespace

void CyrusBox::add(const Mail &m, int) const {
  const std::string path = dir_ + "/lib/socket/lmtp";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its closing zero byte, which the copy below includes.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("LMTP socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach Cyrus's LMTP at " + path);
  }
  // The stream takes over the descriptor, so the fclose below closes the socket as well.
  FILE *io = fdopen(fd, "r+");
  std::string data;  // CR LF line ends, dot-stuffed
  std::istringstream lines(mail_text(m));
  // A leading dot is doubled, so that a body line holding a single dot does not end the message
  // early: ".x" is sent as "..x". For an empty line, line[0] is the terminating zero and adds
  // nothing.
  for (std::string line; std::getline(lines, line);) data += (line[0] == '.' ? "." : "") + line + "\r\n";
  std::string log;
  bool ok = lmtp_reply(io, &log) == 220;
  const std::string steps[] = {"LHLO e2e.example\r\n", "MAIL FROM:<e2e@example.org>\r\n",
                               "RCPT TO:<" + user_ + ">\r\n", "DATA\r\n", data + ".\r\n",
                               "QUIT\r\n"};
  // Matched to steps by index. LMTP answers the message text once per accepted recipient, so a
  // single recipient means a single 250 to read before QUIT.
  const int expected[] = {250, 250, 250, 354, 250, 221};
  for (size_t i = 0; ok && i < 6; ++i) {
    fputs(steps[i].c_str(), io);
    // Sends the command before waiting for its answer; C also requires a flush when a stream turns
    // from writing to reading.
    fflush(io);
    ok = lmtp_reply(io, &log) == expected[i];
  }
  fclose(io);
  if (!ok) throw std::runtime_error("LMTP delivery refused: " + log);
}

size_t CyrusBox::size() const {
  // A message file is named by its UID and a dot; expunged ones are
  // unlinked at once (expunge_mode: immediate).
  size_t n = 0;
  for (const auto &entry : fs::recursive_directory_iterator(dir_ + "/spool")) {
    const std::string name = entry.path().filename();
    // In "12." the first character that is no digit is the last one, so it counts; "12.x" and a
    // name such as "cyrus.index" do not.
    n += entry.is_regular_file() && name.size() > 1 && name.back() == '.' &&
         name.find_first_not_of("0123456789") == name.size() - 1;
  }
  return n;
}

void write_mbox(const std::string &path, const std::vector<Mail> &mails) {
  std::string text;
  // The line starting with "From " opens each message and the added line end leaves a blank line
  // before the next one.
  for (const Mail &m : mails) text += "From e2e@example.org Mon Jan  1 10:00:00 2024\n" + mail_text(m) + "\n";
  // popa3d keeps the mailbox's owner and mode: rewrite it in place.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void MboxBox::reset() const {
  mails_.clear();
  write_mbox(path_, {});
}

void MboxBox::add(const Mail &m, int seq) const {
  // The map orders by seq, not by call: adding 2 and then 1 writes 1 first, and a seq used again
  // replaces its mail.
  mails_[seq] = m;
  std::vector<Mail> all;
  for (const auto &[at, mail] : mails_) all.push_back(mail);
  write_mbox(path_, all);
}

size_t MboxBox::size() const {
  const std::string text = read_file(path_);
  // The first message has no line end before it, so the search below would miss it. The header
  // "From: " has a colon in place of the space and is not counted.
  size_t n = text.rfind("From ", 0) == 0 ? 1 : 0;
  for (size_t at = text.find("\nFrom "); at != std::string::npos; at = text.find("\nFrom ", at + 1)) ++n;
  return n;
}

Running start_poller(const std::vector<std::string> &args, const RunOptions &opts) {
  int out[2], err[2], in[2];
  // Close-on-exec keeps the spare pipe ends out of the poller; the copies that dup2 makes in the
  // child do not carry the flag and stay open.
  if (pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (opts.stdout_tty) {
    if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // openpty takes no flags, so close-on-exec is set afterwards.
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    fcntl(out[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Never the test's own terminal: a poller with no password source would prompt on it.
    if (opts.give_stdin) {
      dup2(in[0], 0);
    } else if (int null = open("/dev/null", O_RDONLY); null >= 0) {
      dup2(null, 0);
      close(null);
    }
    // The poller writes in the locale's charset: tests read its text in
    // UTF-8 whatever the machine's locale, unless a row sets its own.
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const auto &[name, value] : opts.env) setenv(name.c_str(), value.c_str(), 1);
    // Runs after the settings above, so a name given in both ends up unset, and a row can remove
    // even LC_ALL.
    for (const std::string &name : opts.unset) unsetenv(name.c_str());
    if (opts.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      // The limit, like the ignored signal, carries over into the program that execv starts.
      struct rlimit limit = {rlim_t(opts.file_size_limit), rlim_t(opts.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (opts.open_files_limit >= 0) {
      struct rlimit limit = {rlim_t(opts.open_files_limit), rlim_t(opts.open_files_limit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The user is changed last, because without root the process could no longer change its
    // groups.
    if (opts.as_nobody && (setgroups(0, nullptr) != 0 || setgid(kMailGid) != 0 || setuid(kMailUid) != 0))
      _exit(126);
    std::vector<char *> argv = poller_argv();
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  // While the parent held a write end open, reading would never meet the end of the output, and
  // each run would last until its limit.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (opts.give_stdin && write(in[1], opts.stdin_text.data(), opts.stdin_text.size()) < 0)
    throw std::runtime_error("stdin");
  // Without this the poller would wait for more input after the text.
  close(in[1]);
  Running running;
  running.pid = pid;
  running.out = out[0];
  running.err = err[0];
  running.tty = opts.stdout_tty;
  return running;
}

Running::Running(Running &&other) noexcept
    : pid(std::exchange(other.pid, -1)), out(other.out), err(other.err), tty(other.tty) {}

Running::~Running() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out);
  close(err);
}

Result Running::wait(int limit_seconds) {
  Result r;
  // A second wait, or one on a moved-from object, gives an empty result with status -1.
  if (pid <= 0) return r;
  bool finished = collect(out, err, limit_seconds, &r);
  if (!finished) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // The child is reaped and its pid may be given to another process, so the destructor must not
  // signal it.
  pid = -1;
  close(out);
  close(err);
  // Running out of time and death by a signal both give -1; otherwise it is the exit code.
  r.status = finished && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The terminal turns each LF into CR LF; the CRs go before the JSON lines are parsed.
  if (tty) {
    std::string lf;
    for (char c : r.out)
      if (c != '\r') lf.push_back(c);
    r.out = lf;
  }
  parse_rounds(&r);
  return r;
}

bool can_open_pty() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  close(master);
  close(slave);
  return true;
}

Result run_poller(const std::vector<std::string> &args, int limit_seconds, const RunOptions &opts) {
  return start_poller(args, opts).wait(limit_seconds);
}

const nlohmann::json &only_account(const Result &r) {
  // The key is checked first because reading a missing key of a const JSON object is undefined.
  // The reference returned points into r, which must outlive it.
  if (!r.json.contains("accounts") || r.json["accounts"].size() != 1)
    throw std::runtime_error("expected one account; stdout: " + r.out + " stderr: " + r.err);
  return r.json["accounts"][0];
}

std::vector<std::string> subjects(const nlohmann::json &account) {
  std::vector<std::string> out;
  for (const auto &m : account["mails"]) out.push_back(m["subject"].get<std::string>());
  return out;
}

}  // namespace e2e
