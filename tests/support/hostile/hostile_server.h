// A misbehaving POP3 server on 127.0.0.1 (ephemeral port), run in a thread
// by the test itself. Its first connection is a sound server with three
// mails, so an account can be filled first; from the second connection on it
// strikes with one fault at one step of the conversation. Every wait is
// bounded, and the destructor ends the thread.
#ifndef HOSTILE_SERVER_H
#define HOSTILE_SERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

enum class Step { Greeting, User, Pass, Stat, List, Uidl, Top, Dele, Quit, Capa, Noop, Auth };

enum class Fault {
  None,
  Close,       // closes instead of answering
  Stall,       // answers, then never says anything again
  OneByte,     // the whole conversation one byte per packet (step ignored)
  HugeLine,    // the answer carries a line of 1 MiB
  Nul,         // the answer carries NUL bytes
  Noise,       // binary noise instead of the answer
  ManyLines,   // 10,000 mails in STAT, LIST and UIDL (step ignored)
  HugeCounts,  // counts of 2^31 and negative numbers in STAT, LIST and UIDL
               // (step ignored)
  EndlessTop,  // a TOP answer that never ends
  ReusedUid,   // mail 1 is another mail under the same UID, of another size
               // (step ignored)
  UidTwice,    // UIDL names mail 1's UID for mail 3 too (step ignored)
  ExtraAnswer, // the first answer at the step comes twice
  // SCRAM-SHA-256 (AUTH; a sound connection logs "user"/"secret" in with
  // 4096 iterations):
  ScramCount,    // the server's first message asks for Plan::iterations
  ForeignNonce,  // ... carries a nonce that is not the client's
  BadSignature,  // the proof checks out, the server's signature is wrong
  EndlessAuth,   // continuations that never end, whatever the client says
  CutLine,     // the answer ends one byte into a line (the first, or the last
               // before the end marker), and the connection with it
};

struct Plan {
  Fault fault = Fault::None;
  Step at = Step::Greeting;
  int strikes = -1;  // hostile connections before it is sound again; -1: all
  uint64_t iterations = 4096;  // ScramCount's
};

const char *step_name(Step step);
const char *fault_name(Fault fault);

class Server {
 public:
  explicit Server(Plan plan);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Commands received on the hostile connections, without CR LF.
  std::vector<std::string> commands() const;

 private:
  struct Conn;
  void run();
  void serve(int fd, bool sound);
  bool answer(Conn &c, const std::string &command, bool sound);
  bool scram(Conn &c, const std::string &line, bool strike);
  std::string normal_answer(Step step, const std::string &command) const;
  std::string faulty_answer(Step step, const std::string &command) const;

  Plan plan_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  mutable bool answered_twice_ = false;  // ExtraAnswer struck on this connection
  std::thread thread_;
};

}  // namespace hostile

#endif
