// The misbehaving POP3 server: see hostile_server.h.
#include "hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace hostile {

namespace {

constexpr int kWaitMs = 10000;  // longest wait for a client, per call
constexpr size_t kHugeLine = 1 << 20;
constexpr int kManyMails = 10000;

const char *const kStepNames[] = {"greeting", "user", "pass", "stat", "list", "uidl",
                                  "top",      "dele", "quit", "capa", "noop", "auth"};
const char *const kFaultNames[] = {"none",  "close",     "stall",       "onebyte",   "hugeline",
                                   "nul",   "noise",     "manylines",   "hugecounts", "endlesstop",
                                   "reuseduid", "uidtwice", "extraanswer", "scramcount",
                                   "foreignnonce", "badsignature", "endlessauth", "cutline"};

// poll also counts a hang-up or an error as ready; the send or recv that follows then returns the
// failure.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

bool readable(int fd, int ms) { return ready(fd, POLLIN, ms); }

Step step_of(const std::string &command) {
  static const struct {
    const char *verb;
    Step step;
  } verbs[] = {{"USER", Step::User}, {"PASS", Step::Pass}, {"STAT", Step::Stat},
               {"LIST", Step::List}, {"UIDL", Step::Uidl}, {"TOP", Step::Top},
               {"DELE", Step::Dele}, {"QUIT", Step::Quit}, {"CAPA", Step::Capa}, {"NOOP", Step::Noop},
               {"AUTH", Step::Auth}};
  for (const auto &v : verbs)
    if (command.rfind(v.verb, 0) == 0) return v.step;
  return Step::Quit;
}

std::string listing(int mails, bool uidl) {
  std::string out = "+OK\r\n";
  for (int i = 1; i <= mails; ++i)
    out += std::to_string(i) + (uidl ? " u" + std::to_string(i) : " 100") + "\r\n";
  return out + ".\r\n";
}

std::string noise() {
  std::string out(4096, '\0');
  // A fixed seed, so the 4096 bytes are the same on each run and a failure can be repeated.
  unsigned x = 12345;
  for (char &c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}


// SCRAM-SHA-256's server side (RFC 5802, RFC 7677), for the one user.
constexpr char kScramPassword[] = "secret";
constexpr char kScramSalt[] = "hostile-salt";

std::string b64(const std::string &raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string unb64(const std::string &text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  return out;
}

std::string hmac(const std::string &key, const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string sha256(const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string xored(std::string a, const std::string &b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// The value of a message's attribute ("r" of "n=user,r=..."), "" when missing.
std::string attribute(const std::string &message, char name) {
  for (size_t at = 0; at < message.size();) {
    size_t end = message.find(',', at);
    if (end == std::string::npos) end = message.size();
    if (end - at >= 2 && message[at] == name && message[at + 1] == '=') return message.substr(at + 2, end - at - 2);
    at = end + 1;
  }
  return "";
}

}  // namespace

const char *step_name(Step step) { return kStepNames[static_cast<int>(step)]; }
const char *fault_name(Fault fault) { return kFaultNames[static_cast<int>(fault)]; }

struct Server::Conn {
  int fd;
  bool one_byte;
  const std::atomic<bool> *stop;
  std::string in;
  // SCRAM under way: 1 awaits the client's first message, 2 its final one,
  // 3 the empty line after the server's signature.
  int auth = 0;
  std::string client_first_bare = {}, server_first = {};

  // Waits in short slices, so that the server's end is never held up.
  bool wait(short events) {
    for (int waited = 0; waited < kWaitMs && !*stop; waited += 50)
      if (ready(fd, events, 50)) return true;
    return false;
  }

  bool send(const std::string &data) {
    if (!one_byte) return write_all(data.data(), data.size());
    for (char c : data) {
      if (!write_all(&c, 1)) return false;
      // The pause, with TCP_NODELAY set in run, helps the bytes leave one by one instead of
      // gathering in a larger segment.
      usleep(200);
    }
    return true;
  }
  bool write_all(const char *p, size_t n) {
    while (n > 0) {
      if (!wait(POLLOUT)) return false;
      // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
      // test. MSG_DONTWAIT sends a full buffer back to wait, where stop is checked.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Next command line without CR LF; false on close or after the wait.
  bool read_line(std::string &line) {
    for (;;) {
      size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        line = in.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        in.erase(0, nl + 1);
        return true;
      }
      if (!wait(POLLIN)) return false;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  // Says nothing more; waits for the client to give up.
  void stall() {
    std::string ignored;
    while (read_line(ignored)) {
    }
  }
};

// The zeroed port lets the kernel pick a free one, which getsockname reads back. The thread starts
// last, when socket and port are ready; a client that connects before the first accept waits in
// the backlog. A failed setup aborts the test binary.
Server::Server(Plan plan) : plan_(plan) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

Server::~Server() {
  // The order matters: the flag ends the loops in the thread, and the listening socket may be
  // closed only after the join, because run polls it until then.
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

std::vector<std::string> Server::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void Server::run() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    if (!readable(listen_fd_, 50)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int index = connections_++;
    // The first connection is sound. With strikes 2, connections 1 and 2 are faulty and those from
    // 3 on are sound again; a negative value keeps all after the first faulty.
    serve(fd, index == 0 || (plan_.strikes >= 0 && index > plan_.strikes));
    close(fd);
  }
}

void Server::serve(int fd, bool sound) {
  answered_twice_ = false;
  Conn c{fd, !sound && plan_.fault == Fault::OneByte, &stop_, {}};
  if (!answer(c, "", sound)) return;
  std::string line;
  while (c.read_line(line)) {
    if (!sound) {
      // Only commands from faulty connections are recorded. The lock is for commands(), which
      // copies the list from another thread.
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    }
    if (!answer(c, line, sound)) return;
  }
}

// Answers one command (the empty command: the greeting); false ends the
// connection.
bool Server::answer(Conn &c, const std::string &command, bool sound) {
  if (c.auth != 0) return scram(c, command, !sound && plan_.at == Step::Auth);
  const Step step = command.empty() ? Step::Greeting : step_of(command);
  const bool strike = !sound && step == plan_.at;
  const Fault f = plan_.fault;
  if (step == Step::Auth) {
    if (command.rfind("AUTH SCRAM-SHA-256", 0) != 0 || command.rfind("AUTH SCRAM-SHA-256-PLUS", 0) == 0)
      return c.send("-ERR unknown mechanism\r\n");
    c.auth = 1;
    const std::string initial = command.size() > 19 ? command.substr(19) : "";
    if (initial.empty()) return c.send("+ \r\n");
    return scram(c, initial, strike);
  }
  if (strike && f == Fault::Close) return false;
  if (strike && f == Fault::EndlessTop) {
    if (!c.send("+OK\r\n")) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (long i = 0; std::chrono::steady_clock::now() < until; ++i)
      if (!c.send("X-Endless-" + std::to_string(i) + ": more and more\r\n")) return false;
    return false;
  }
  const bool throughout = f == Fault::ManyLines || f == Fault::HugeCounts ||
                          f == Fault::ReusedUid || f == Fault::UidTwice;
  const std::string text = strike || (!sound && throughout) ? faulty_answer(step, command)
                                                            : normal_answer(step, command);
  if (!c.send(text)) return false;
  if (strike && f == Fault::CutLine) return false;
  if (strike && f == Fault::Stall) {
    c.stall();
    return false;
  }
  return step != Step::Quit;
}

// One line of the SCRAM exchange; false ends the connection.
bool Server::scram(Conn &c, const std::string &line, bool strike) {
  const Fault f = strike ? plan_.fault : Fault::None;
  if (line == "*") {
    c.auth = 0;
    return c.send("-ERR cancelled\r\n");
  }
  if (f == Fault::EndlessAuth) return c.send("+ " + b64("more, please") + "\r\n");
  const std::string message = unb64(line);
  switch (c.auth) {
    case 1: {
      if (message.rfind("n,,", 0) != 0) break;
      c.client_first_bare = message.substr(3);
      const std::string nonce = f == Fault::ForeignNonce ? "not-the-clients-nonce" : attribute(c.client_first_bare, 'r');
      const uint64_t count = f == Fault::ScramCount ? plan_.iterations : 4096;
      c.server_first = "r=" + nonce + "hostile,s=" + b64(kScramSalt) + ",i=" + std::to_string(count);
      c.auth = 2;
      return c.send("+ " + b64(c.server_first) + "\r\n");
    }
    case 2: {
      const std::string without_proof = message.substr(0, message.rfind(",p="));
      const std::string proof = unb64(attribute(message, 'p'));
      const uint64_t count = f == Fault::ScramCount ? plan_.iterations : 4096;
      unsigned char salted[32];
      if (count == 0 || count > 1u << 24 ||
          PKCS5_PBKDF2_HMAC(kScramPassword, sizeof kScramPassword - 1, reinterpret_cast<const unsigned char *>(kScramSalt),
                            sizeof kScramSalt - 1, static_cast<int>(count), EVP_sha256(), sizeof salted, salted) != 1)
        break;
      const std::string salted_password(reinterpret_cast<char *>(salted), sizeof salted);
      const std::string auth_message = c.client_first_bare + "," + c.server_first + "," + without_proof;
      const std::string client_key = hmac(salted_password, "Client Key");
      const std::string signature = hmac(sha256(client_key), auth_message);
      if (xored(client_key, signature) != proof) {
        c.auth = 0;
        return c.send("-ERR [AUTH] Authentication failed.\r\n");
      }
      std::string server = hmac(hmac(salted_password, "Server Key"), auth_message);
      if (f == Fault::BadSignature) server[0] = static_cast<char>(server[0] ^ 1);
      c.auth = 3;
      return c.send("+ " + b64("v=" + b64(server)) + "\r\n");
    }
    case 3:
      c.auth = 0;
      return c.send(line.empty() ? "+OK logged in\r\n" : "-ERR [AUTH] Authentication failed.\r\n");
    default: break;
  }
  c.auth = 0;
  return c.send("-ERR [AUTH] Authentication failed.\r\n");
}

std::string Server::normal_answer(Step step, const std::string &command) const {
  switch (step) {
    case Step::Greeting: return "+OK hostile ready\r\n";
    case Step::Stat: return "+OK 3 300\r\n";
    case Step::List: return listing(3, false);
    case Step::Uidl: return listing(3, true);
    case Step::Top: {
      int n = std::atoi(command.c_str() + 4);
      return "+OK\r\nSubject: mail " + std::to_string(n) + "\r\nDate: Sat, " +
             std::to_string(1 + n % 28) + " Feb 2025 10:00:00 +0000\r\n\r\nbody\r\n.\r\n";
    }
    case Step::Quit: return "+OK bye\r\n";
    case Step::Capa: return "+OK\r\nUIDL\r\nTOP\r\nPIPELINING\r\nSASL SCRAM-SHA-256\r\n.\r\n";
    case Step::User:
    case Step::Pass:
    case Step::Noop:
    case Step::Auth:
    case Step::Dele: return "+OK\r\n";
  }
  return "+OK\r\n";
}

// The answer of a step that the fault strikes (or that ManyLines and
// HugeCounts change throughout).
std::string Server::faulty_answer(Step step, const std::string &command) const {
  const std::string normal = normal_answer(step, command);
  const size_t first_end = normal.find("\r\n");
  switch (plan_.fault) {
    case Fault::HugeLine:
      return normal.substr(0, first_end) + " " + std::string(kHugeLine, 'A') +
             normal.substr(first_end);
    case Fault::Nul: {
      std::string out = normal;
      out.insert(first_end, std::string("\0x\0\0y", 5));
      return out;
    }
    case Fault::Noise: return noise();
    case Fault::ManyLines:
      if (step == Step::Stat) return "+OK " + std::to_string(kManyMails) + " 1000000\r\n";
      if (step == Step::List || step == Step::Uidl) return listing(kManyMails, step == Step::Uidl);
      return normal;
    case Fault::HugeCounts:
      if (step == Step::Stat) return "+OK 2147483648 -1\r\n";
      if (step == Step::List) return "+OK\r\n1 2147483648\r\n-1 5\r\n4294967296 100\r\n3 -100\r\n.\r\n";
      if (step == Step::Uidl) return "+OK\r\n-1 u1\r\n2147483648 u2\r\n3 u3\r\n.\r\n";
      return normal;
    case Fault::ReusedUid:
      if (step == Step::List) return "+OK\r\n1 250\r\n2 100\r\n3 100\r\n.\r\n";
      if (step == Step::Top && std::atoi(command.c_str() + 4) == 1)
        return "+OK\r\nSubject: another mail under u1\r\nDate: Sat, 2 Feb 2025 10:00:00 "
               "+0000\r\n\r\nother\r\n.\r\n";
      return normal;
    case Fault::UidTwice:
      if (step == Step::Uidl) return "+OK\r\n1 u1\r\n2 u2\r\n3 u1\r\n.\r\n";
      return normal;
    case Fault::CutLine: {
      std::string lines = normal;
      if (lines.size() > 5 && lines.ends_with("\r\n.\r\n")) lines.resize(lines.size() - 3);
      const size_t before = lines.size() > 2 ? lines.rfind("\r\n", lines.size() - 3) : std::string::npos;
      return lines.substr(0, before == std::string::npos ? 1 : before + 3);
    }
    case Fault::ExtraAnswer:
      if (!answered_twice_) {
        answered_twice_ = true;
        return normal + normal;
      }
      return normal;
    case Fault::None:
    case Fault::Close:
    case Fault::Stall:
    case Fault::OneByte:
    case Fault::ScramCount:
    case Fault::ForeignNonce:
    case Fault::BadSignature:
    case Fault::EndlessAuth:
    case Fault::EndlessTop: return normal;
  }
  return normal;
}

}  // namespace hostile
