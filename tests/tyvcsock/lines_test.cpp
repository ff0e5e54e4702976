// Line input, output, closing and the input time-out on plain loopback
// connections.
#include <chrono>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "client.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using Lines = SockTest;
using L = Client::Line;

// Cuts a text into one-byte strings, so that a server sending them one by one parts even the CR
// from the LF of a line end.
std::vector<std::string> bytewise(const std::string &text) {
  std::vector<std::string> pieces;
  for (char ch : text) pieces.emplace_back(1, ch);
  return pieces;
}

L line(const std::string &s) { return {static_cast<int>(s.size()) + 1, s}; }
// Part of an over-long line has the negated length as its result, so 1024 bytes without a line end
// yet give -1024. The rest follows in later results, the last of them positive.
L piece(const std::string &s) { return {-static_cast<int>(s.size()), s}; }

// One row of the table: what the peer writes and the exact sequence of getline results the client
// must record for it.
struct LineCase {
  const char *name;
  std::vector<std::string> pieces;  // written one after another, then close
  std::vector<L> expect;
};

// A listing far longer than one read, so lines straddle reads and the
// input moves and grows under them.
LineCase long_listing() {
  // The single empty piece has to exist already, since the loop appends to pieces[0].
  LineCase c{"5000 lines in one write", {""}, {}};
  for (int i = 1; i <= 5000; ++i) {
    const std::string l = std::to_string(i) + " 0000" + std::to_string(i * 7) + "5f000001";
    // Every third line ends in a bare LF, so both line ends occur in the same input; the expected
    // text holds neither.
    c.pieces[0] += l + (i % 3 == 0 ? "\n" : "\r\n");
    c.expect.push_back(line(l));
  }
  return c;
}

// The rows around 1024 bytes pin down the limit: a line end does not count towards it, so 1024
// bytes and CR LF are one line, while one byte more gives a piece and then line("y"). A CR right
// after 1024 bytes stays undecided until the next byte: LF completes the line, whereas "y" makes
// the CR the start of the remainder, "\ry".
std::vector<LineCase> line_cases() {
  const std::string k1024(1024, 'x');
  // Each stretch has its own letter, so a piece cut at the wrong place or delivered out of order
  // does not compare equal. The 952 left after two pieces of 1024 come as a line with result 953.
  const std::string k3000 = std::string(1024, 'a') + std::string(1024, 'b') + std::string(952, 'c');
  return {
      long_listing(),
      {"split at every byte", bytewise("+OK hi\r\nsecond\r\n\r\nx\n"),
       {line("+OK hi"), line("second"), line(""), line("x")}},
      {"several lines in one packet", {"1\r\n2\r\n3\r\n"}, {line("1"), line("2"), line("3")}},
      {"bare LF ends a line", {"a\nb\r\nc\n"}, {line("a"), line("b"), line("c")}},
      {"CR and LF in separate packets", {"abc\r", "\n", "def\r\n"}, {line("abc"), line("def")}},
      {"lone CR inside a line", {"a\rb\r\n"}, {line("a\rb")}},
      {"empty lines", {"\r\n\n\r\n"}, {line(""), line(""), line("")}},
      {"NUL bytes inside", {std::string("a\0b\r\n\0\r\n", 8)},
       {line(std::string("a\0b", 3)), line(std::string("\0", 1))}},
      {"exactly 1024 bytes", {k1024 + "\r\n"}, {line(k1024)}},
      {"1024 bytes, CR at the end of a packet", {k1024 + "\r", "\n"}, {line(k1024)}},
      {"1025 bytes", {k1024 + "y\r\n"}, {piece(k1024), line("y")}},
      {"1025 bytes in pieces", {k1024, "y", "\r\n"}, {piece(k1024), line("y")}},
      {"3000 bytes", {k3000 + "\r\nnext\r\n"},
       {piece(k3000.substr(0, 1024)), piece(k3000.substr(1024, 1024)), line(k3000.substr(2048)),
        line("next")}},
      // What lacks a line end when the peer closes was cut short: no line.
      {"last line without end", {"x\r\nlast"}, {line("x")}},
      {"last line ends with CR only", {"x\r\nlast\r"}, {line("x")}},
      {"only a cut line", {"+"}, {}},
      {"1024 bytes and CR, then close", {k1024 + "\r"}, {}},
      {"1025 bytes, then close", {k1024 + "y"}, {piece(k1024)}},
      {"1025 bytes and a bare LF", {k1024 + "y\n"}, {piece(k1024), line("y")}},
      {"a lone CR after 1024 bytes", {k1024 + "\ry\r\n"}, {piece(k1024), line("\ry")}},
      {"over-long line across packets", {k1024.substr(0, 1000), k1024.substr(1000) + "y", "z\r", "\n"},
       {piece(k1024), line("yz")}},
  };
}

TEST_F(Lines, DeliveredAsSentAndPeerCloseEndsOnce) {
  for (const LineCase &c : line_cases()) {
    SCOPED_TRACE(c.name);
    Client client;
    {
      TcpServer server([&](Peer &p) { p.send_pieces(c.pieces); });
      ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
      // close_cb breaks the loop, so this returns once the peer's close has been handled, after
      // the lines before it.
      EXPECT_TRUE(run_loop(10));
    }
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.lines, c.expect);
    // Each row starts from a layer that holds nothing of the row before.
    csock_shutdown();
  }
}

TEST_F(Lines, CloseInsideLineCallbackEndsAtOnce) {
  Client client;
  bool closed_before_return = false;
  bool peer_saw_close = false;
  client.on_line = [&](Client &self, const L &) {
    csock_close(self.conn, 0);
    // close_cb has to run inside csock_close for this to hold: it raises closes and clears conn
    // before the line callback goes on. Lines "b" and "c", sent in the same write, must then not
    // be delivered.
    closed_before_return = self.closes == 1;
  };
  {
    TcpServer server([&](Peer &p) {
      p.send("a\r\nb\r\nc\r\n");
      peer_saw_close = p.read_until_closed();
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    // Waits for the server's handler to end, since peer_saw_close is set there and is read below.
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_TRUE(closed_before_return);
  EXPECT_TRUE(peer_saw_close);
  EXPECT_EQ(client.closes, 1);
  EXPECT_EQ(client.lines, (std::vector<L>{line("a")}));
}

// The peer answers and resets while the client is busy; the client's next
// command then fails on the socket. What the peer said before the reset is
// still delivered before the close.
TEST_F(Lines, AnswerBeforeAResetSurvivesAFailedWrite) {
  Client client;
  client.on_line = [](Client &self, const L &l) {
    // Only the greeting sets off the write; the line delivered after the failure must not send
    // another command.
    if (l.second != "+OK ready") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answer and the reset arrive
    csock_printf(self.conn, "STAT\r\n");
  };
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK ready\r\n");
      // The pause lets the greeting reach the client alone. It is shorter than the client's 100 ms
      // sleep, so the second line and the reset arrive while the client is still inside its
      // callback.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      p.send("+OK last words\r\n");
      // Lingering for zero seconds turns the close that follows into a reset.
      linger hard{1, 0};
      setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
  }
  EXPECT_EQ(client.lines, (std::vector<L>{line("+OK ready"), line("+OK last words")}));
  EXPECT_EQ(client.closes, 1);
}

TEST_F(Lines, PrintfAnyLengthAndQueuedOutputGoesOutOnClose) {
  Client client;
  const std::string big(5000, 'y');
  int written = 0;
  std::string received;
  client.on_line = [&](Client &self, const L &) {
    written = csock_printf(self.conn, "%s\r\n", big.c_str());
    csock_printf(self.conn, "QUIT\r\n");
    // Closing comes straight after two writes, so whatever is still queued must be sent first:
    // 5000 + 2 bytes, then the 6 of QUIT and its line end.
    csock_close(self.conn, 0);
  };
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK\r\n");
      p.read_until_closed(&received);
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_EQ(written, 5002);
  EXPECT_EQ(received, big + "\r\nQUIT\r\n");
  EXPECT_EQ(client.closes, 1);
}

struct TimeoutProbe {
  Client *client;
  int calls = 0;
  int close_on = 1;
  bool same_connection = true;
  // When the time-out was set, then each time it fired.
  std::vector<std::chrono::steady_clock::time_point> at;
};
// The time-out callback gets the Client as its context, not the probe, so the probe is reached
// through this pointer. It must be set before the time-out can fire.
TimeoutProbe *g_probe = nullptr;

int on_input_timeout(csock *c, void *context) {
  ++g_probe->calls;
  g_probe->at.push_back(std::chrono::steady_clock::now());
  // Compared before the close below, because close_cb sets the client's conn to null. One mismatch
  // keeps the flag false for good.
  g_probe->same_connection = g_probe->same_connection && c == g_probe->client->conn &&
                             context == g_probe->client;
  // Returning 0 keeps the connection open and the time-out running; with close_on at 2, the first
  // call does that and the second closes.
  return g_probe->calls >= g_probe->close_on ? csock_close(c, 0) : 0;
}

TEST_F(Lines, InputTimeoutFiresAfterSilenceAndRearms) {
  Client client;
  TimeoutProbe probe{&client, 0, 1, true, {}};
  probe.close_on = 2;
  g_probe = &probe;
  client.on_line = [&](Client &self, const L &) {
    // Taken before the time-out is set, so the first gap measured cannot come out shorter than the
    // real wait.
    probe.at.push_back(std::chrono::steady_clock::now());
    EXPECT_EQ(csock_setinputtimeout(self.conn, 1, on_input_timeout), 0);
  };
  {
    TcpServer server([&](Peer &p) {
      p.send("+OK\r\n");
      p.read_until_closed();
    });
    ASSERT_EQ(client.start(false, "127.0.0.1", server.port()), 0);
    EXPECT_TRUE(run_loop(10));
    EXPECT_TRUE(run_until([&] { return server.finished(); }, 5));
  }
  EXPECT_EQ(probe.calls, 2);
  EXPECT_TRUE(probe.same_connection);
  EXPECT_EQ(client.closes, 1);
  // Each after a silence of the 1 s set, not sooner (the loop's clock is
  // coarse by a few milliseconds); lateness is the machine's, not a fault.
  ASSERT_EQ(probe.at.size(), 3u);
  // With three time points, i = 1 measures from setting to the first firing and i = 2 from the
  // first firing to the second.
  for (size_t i = 1; i < probe.at.size(); ++i)
    EXPECT_GE(probe.at[i] - probe.at[i - 1], std::chrono::milliseconds(950)) << "time-out " << i;
  // The probe is a local of this test, so the pointer must not outlive it.
  g_probe = nullptr;
}

TEST_F(Lines, CallsOnAClosedOrMissingConnectionFail) {
  // A non-null start value, so the check for null below proves that csock_getline wrote to it.
  char *line = reinterpret_cast<char *>(1);
  EXPECT_EQ(csock_getline(nullptr, &line), 0);
  EXPECT_EQ(line, nullptr);
  EXPECT_LT(csock_printf(nullptr, "x"), 0);
  EXPECT_LT(csock_close(nullptr, 0), 0);
  EXPECT_LT(csock_setinputtimeout(nullptr, 1, on_input_timeout), 0);
  EXPECT_LT(csock_connection(nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace socktest
