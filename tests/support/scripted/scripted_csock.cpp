// The scripted socket layer: see scripted_csock.h.
#include "scripted_csock.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

// Replaces sockets, timers and name lookup with plain records and calls, so no network or event
// loop is involved. What the library asks for lands in one static State, and the functions in
// namespace scripted later run the matching callbacks synchronously on the test's own stack. A
// connector start queues a Pending; completing it creates a csock, on which the library registers
// its callbacks through csock_connection. Server input is queued on that csock, and pump offers it
// to the line callback, which takes it with csock_getline. Closed connections stay in State until
// reset(), so late calls on them can still be refused.
struct csock {
  csock_line_fn line = nullptr;
  csock_close_fn close = nullptr;
  void *context = nullptr;
  csock_timeout_fn on_timeout = nullptr;
  bool closed = false;
  // One unit that csock_getline hands out: a line without its line end or, with piece set, a part
  // of an over-long line.
  struct Input {
    std::string data;
    bool piece;
  };
  std::deque<Input> input;
  std::string current;  // what the last csock_getline handed out
  std::string raw;      // bytes that do not make a line yet
  bool tls = false;     // made by the TLS connector, or upgraded
  // An upgrade under way: no input, no output until it ends.
  csock_tls_done_fn upgrade_done = nullptr;
  void *upgrade_context = nullptr;
};

namespace {

constexpr size_t kPiece = 1024;
// Bounds the line callbacks of one pump, so a callback that keeps the queue changing without
// emptying it cannot hang the test.
constexpr int kPumpLimit = 100000;

// Entry i belongs to State::connectors[i]. Entries go only with reset(), so one index fits both
// vectors.
struct Pending {
  csock_connected_fn connected = nullptr;
  csock_failed_fn failed = nullptr;
  void *context = nullptr;
};

// The callback behind State::timers[i], kept apart because the test sees only the TimerCall.
struct Timer {
  timeout_fn fn = nullptr;
  void *context = nullptr;
};

struct State {
  bool ssl = true;
  bool tcpport_fails = false;
  int connector_result = 0;
  int inputtimeout_result = 0;
  // Writes that still succeed; record_write counts it down, and a negative value turns the
  // counting off.
  int printf_fails_after = -1;
  int timeout_add_result = 0;
  int next_share = 0;  // csock_set_next_connect_share
  std::vector<scripted::ConnectorCall> connectors;
  std::vector<Pending> pending;
  // Held by pointer so that a csock * given to the library stays valid when the vector grows.
  std::vector<std::unique_ptr<csock>> connections;
  std::vector<std::string> written;
  std::vector<size_t> secret_at;  // of each write; kPlainWrite for csock_printf
  int library_closes = 0;
  int close_callbacks = 0;
  int input_timeout_seconds = 0;
  std::vector<scripted::TimerCall> timers;
  std::vector<Timer> timer_fns;
  bool failure_had_connection = false;  // for the failure being delivered
  bool in_failure = false;
  std::vector<std::string> upgrades;  // host of each csock_starttls
  std::vector<scripted::TlsOptions> upgrade_options;
  int tls_options_check_result = 0;
  const csock_attempt *reporting = nullptr;  // for csock_callback_attempt
  int verify = CSOCK_VERIFY_OK;              // of each TLS connection made
  int binding_type = CSOCK_CB_TLS_EXPORTER;
  std::string binding = std::string(32, '\x5a');
  // TLS session keeping: what a TLS connection's server hands out, what the
  // library offered, and what the offer answers.
  bool sessions_kept = false;
  std::string session_handed_out;
  std::vector<std::string> offered;
  int offer_result = 0;
};


// reset() assigns to this same object, so a reference taken before it stays usable and then shows
// the fresh values.
State &state() {
  static State s;
  return s;
}

// What the real layer tells the owner of an attempt inside its callback.
struct Reporting {
  csock_attempt record{};
  // Publishes the record for as long as this object lives, which the callers limit to one
  // callback. verify keeps its zero value unless a TLS connection came up.
  Reporting(int outcome, bool tls) {
    record.outcome = outcome;
    record.tls = tls ? 1 : 0;
    if (tls && outcome == CSOCK_ATTEMPT_CONNECTED) record.verify = state().verify;
    state().reporting = &record;
  }
  ~Reporting() { state().reporting = nullptr; }
  Reporting(const Reporting &) = delete;
  Reporting &operator=(const Reporting &) = delete;
};

// Looks at the newest connection only: once that one is closed the result is null, even if an
// older one is still open.
csock *open_connection() {
  State &s = state();
  if (s.connections.empty() || s.connections.back()->closed) return nullptr;
  return s.connections.back().get();
}

// Ends a connection once; the close callback runs before this returns.
void end_connection(csock *c) {
  if (c == nullptr || c->closed) return;
  // Set before the callback runs: a csock_close from inside it then returns -1 instead of
  // delivering a second close callback.
  c->closed = true;
  c->input.clear();
  ++state().close_callbacks;
  if (c->close != nullptr) c->close(c, c->context);
}

// Calls the line callback while complete input waits and the callback takes
// it; a callback that takes nothing is not called again for the same input.
void pump(csock *c) {
  // The conditions are tested again on each turn because the line callback may close the
  // connection or start an upgrade, and both must stop delivery at once.
  for (int i = 0; i < kPumpLimit && !c->closed && !c->input.empty() && c->line != nullptr &&
                  c->upgrade_done == nullptr;
       ++i) {
    // Taking one unit or several both count as progress; only an unchanged queue size ends the
    // loop early.
    const size_t before = c->input.size();
    c->line(c, c->context);
    if (!c->closed && c->input.size() == before) break;
  }
}

// Copies the texts, since the options belong to the caller and the record is read later. A null
// text becomes an empty string; null options leave given false.
scripted::TlsOptions recorded(const csock_tls_options *o) {
  scripted::TlsOptions r;
  if (o == nullptr) return r;
  const auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
  r.given = true;
  r.ca_file = text(o->ca_file);
  r.ca_dir = text(o->ca_dir);
  r.fingerprint = text(o->fingerprint);
  r.client_cert = text(o->client_cert);
  r.client_key = text(o->client_key);
  r.min_version = o->min_version;
  return r;
}

int start(bool ssl, const char *host, uint16_t port, csock_connected_fn connected,
          csock_failed_fn failed, void *context, const csock_tls_options *options = nullptr) {
  State &s = state();
  s.connectors.push_back({ssl, host != nullptr ? host : "", port, false, recorded(options), s.next_share});
  // A share counts for one connector only, so the next start is recorded with 0 unless it is set
  // again.
  s.next_share = 0;
  s.pending.push_back({connected, failed, context});
  // Marked answered so that pending_index passes over it: the caller learned of the failure from
  // the return value and must not get a callback too.
  if (s.connector_result < 0) s.connectors.back().answered = true;  // none follows
  return s.connector_result;
}

// Searches from the newest back. With two entries i takes the values 1 and 0; with none the loop
// body does not run and the result is -1.
int pending_index() {
  State &s = state();
  for (size_t i = s.connectors.size(); i-- > 0;)
    if (!s.connectors[i].answered) return static_cast<int>(i);
  return -1;
}

// Moves whatever is complete from raw to input and leaves the rest for later bytes. "ab\r\ncd"
// queues "ab" and keeps "cd". A line of 2500 bytes becomes two pieces of 1024 and a line of 452.
void cut_raw(csock *c) {
  for (;;) {
    const size_t lf = c->raw.find('\n');
    size_t length = lf == std::string::npos ? c->raw.size() : lf;
    if (lf != std::string::npos && length > 0 && c->raw[length - 1] == '\r') --length;
    // A line of exactly 1024 bytes is still a whole line. Without its LF, 1024 bytes wait in raw,
    // because the line end may come next.
    if (lf != std::string::npos && length <= kPiece) {
      c->input.push_back({c->raw.substr(0, length), false});
      c->raw.erase(0, lf + 1);
    } else if (length > kPiece) {
      c->input.push_back({c->raw.substr(0, kPiece), true});
      c->raw.erase(0, kPiece);
    } else {
      return;
    }
  }
}

}  // namespace

namespace scripted {

// Destroys the connections without running their close callbacks; csock pointers obtained earlier
// are invalid afterwards.
void reset() { state() = State(); }
void set_tls_session(const std::string &bytes) { state().session_handed_out = bytes; }
void set_offer_result(int result) { state().offer_result = result; }
const std::vector<std::string> &offered_sessions() { return state().offered; }
bool sessions_kept() { return state().sessions_kept; }
void set_ssl_available(bool on) { state().ssl = on; }
void set_verify(int verify) { state().verify = verify; }

void set_channel_binding(int type, const std::string &bytes) {
  state().binding_type = type;
  state().binding = bytes;
}
void set_tcpport_fails(bool on) { state().tcpport_fails = on; }
void set_connector_result(int result) { state().connector_result = result; }
void set_inputtimeout_result(int result) { state().inputtimeout_result = result; }
void set_printf_fails_after(int writes) { state().printf_fails_after = writes; }
void set_timeout_add_result(int result) { state().timeout_add_result = result; }
const std::vector<ConnectorCall> &connectors() { return state().connectors; }
bool connector_pending() { return pending_index() >= 0; }

int complete_connector() {
  const int i = pending_index();
  // Tells the test that no connector was pending, as opposed to a result of the callback.
  if (i < 0) return -100;
  State &s = state();
  s.connectors[static_cast<size_t>(i)].answered = true;
  // Copied, because the callback may start another connector, and the growing vector would move
  // the entry.
  Pending p = s.pending[static_cast<size_t>(i)];
  s.connections.push_back(std::make_unique<csock>());
  csock *c = s.connections.back().get();
  c->tls = s.connectors[static_cast<size_t>(i)].ssl;
  // Lives until the function returns, so csock_callback_attempt answers inside the connected
  // callback.
  Reporting report(CSOCK_ATTEMPT_CONNECTED, c->tls);
  const int result = p.connected(c, p.context);
  // A refused connection is closed without a close callback.
  if (result < 0) c->closed = true;
  return result;
}

// Answers the newest pending connector with its failed callback. No csock is made, so no close
// callback can follow.
int fail_connector(int problem, bool had_connection) {
  const int i = pending_index();
  if (i < 0) return -100;
  State &s = state();
  s.connectors[static_cast<size_t>(i)].answered = true;
  Pending p = s.pending[static_cast<size_t>(i)];
  s.failure_had_connection = had_connection;
  // csock_failure_had_connection answers 1 only between here and the reset below, that is, while
  // the failed callback runs.
  s.in_failure = true;
  Reporting report(problem, s.connectors[static_cast<size_t>(i)].ssl);
  const int result = p.failed(problem, p.context);
  s.in_failure = false;
  return result;
}

bool upgrade_pending() {
  csock *c = open_connection();
  return c != nullptr && c->upgrade_done != nullptr;
}

const std::vector<std::string> &upgrades() { return state().upgrades; }
const std::vector<TlsOptions> &upgrade_options() { return state().upgrade_options; }
void set_tls_options_check_result(int result) { state().tls_options_check_result = result; }

// As the real layer: a failed upgrade closes the connection after done,
// unless done closed it.
void end_upgrade(int problem) {
  csock *c = open_connection();
  if (c == nullptr || c->upgrade_done == nullptr) return;
  csock_tls_done_fn done = c->upgrade_done;
  // Cleared before done is called: record_write refuses output while it is set, and the library
  // may write its next command from inside done.
  c->upgrade_done = nullptr;
  // Also set before done, so that the channel binding and the session can be asked for inside it.
  if (problem == CSOCK_TLS_UP) c->tls = true;
  {
    // The inner block ends the report before the close or line callbacks below run; those are not
    // attempt callbacks.
    Reporting report(problem == CSOCK_TLS_UP ? CSOCK_ATTEMPT_CONNECTED : problem, true);
    done(c, problem, c->upgrade_context);
  }
  // end_connection does nothing if done has already closed. After a success, pump delivers the
  // input that was queued while the upgrade held it back.
  if (problem != CSOCK_TLS_UP) end_connection(c);
  else pump(c);
}

bool connected() { return open_connection() != nullptr; }
csock *connection() { return open_connection(); }

// Goes past raw straight into the queue, so neither the length limit nor a line end inside the
// text is looked at.
void deliver_line(const std::string &line) {
  csock *c = open_connection();
  if (c == nullptr) return;
  c->input.push_back({line, false});
  pump(c);
}

void deliver_lines(const std::vector<std::string> &lines) {
  // Each line is pumped before the next is queued; if the callback closes the connection, the
  // remaining lines are dropped.
  for (const std::string &l : lines) deliver_line(l);
}

void deliver_piece(const std::string &piece) {
  csock *c = open_connection();
  if (c == nullptr) return;
  std::string p = piece;
  // Makes the piece exactly 1024 bytes: "abc" gets 1021 times 'x' appended, a longer text is cut.
  p.resize(kPiece, 'x');
  c->input.push_back({p, true});
  pump(c);
}

void deliver_raw(const std::string &bytes) {
  csock *c = open_connection();
  if (c == nullptr) return;
  // Joins what an earlier call left over: "+OK he" and then "llo\r\n" give the single line "+OK
  // hello".
  c->raw += bytes;
  cut_raw(c);
  pump(c);
}

// Input still waiting is dropped. This counts as a close callback but not as a close by the
// library.
void server_close() { end_connection(open_connection()); }

// Returns -100 when there is no open connection or no callback was set. The callback stays set, so
// it can be fired again.
int fire_input_timeout() {
  csock *c = open_connection();
  if (c == nullptr || c->on_timeout == nullptr) return -100;
  return c->on_timeout(c, c->context);
}

const std::vector<std::string> &written() { return state().written; }
const std::vector<size_t> &written_secret_at() { return state().secret_at; }
int library_closes() { return state().library_closes; }
int close_callbacks() { return state().close_callbacks; }
int input_timeout_seconds() { return state().input_timeout_seconds; }
const std::vector<TimerCall> &timers() { return state().timers; }

int pending_timers() {
  int n = 0;
  for (const TimerCall &t : state().timers) n += (!t.deleted && !t.fired) ? 1 : 0;
  return n;
}

bool fire_timer() {
  State &s = state();
  // Newest means armed last; the seconds asked for play no part in the choice.
  for (size_t i = s.timers.size(); i-- > 0;) {
    if (s.timers[i].deleted || s.timers[i].fired) continue;
    // Marked before the call, so a nested fire picks another timer and a timeout_del of this
    // handle inside the callback changes nothing.
    s.timers[i].fired = true;
    // Copied, because the callback may arm a new timer and so move the elements of timer_fns.
    Timer t = s.timer_fns[i];
    t.fn(t.context);
    return true;
  }
  return false;
}

bool fire_oldest_timer() {
  State &s = state();
  for (size_t i = 0; i < s.timers.size(); ++i) {
    if (s.timers[i].deleted || s.timers[i].fired) continue;
    s.timers[i].fired = true;
    Timer t = s.timer_fns[i];
    t.fn(t.context);
    return true;
  }
  return false;
}

}  // namespace scripted

// ---- the layer's interface, as the library calls it

int csock_str2addr(const char *text, uint32_t *addr) {
  in_addr a{};
  // inet_pton gives 1 only for a dotted IPv4 address, so host names and IPv6 addresses return -1
  // and leave *addr alone. The stored address is in network byte order.
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return -1;
  *addr = a.s_addr;
  return 0;
}
int dns_add_ns(uint32_t) { return 0; }
int dns_add_ns_from_system(void) { return 0; }
int dns_init(int, int, int, int) { return 0; }
int dns_privacy_set(int) { return 0; }

int csock_tcpport(const char *text, uint16_t *port) {
  if (state().tcpport_fails || text == nullptr || *text == '\0') return -1;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number: "110" passes, while "110x", "pop3", "0" and "65536" give -1
  // and leave *port alone.
  if (*end != '\0' || value < 1 || value > 65535) return -1;
  *port = static_cast<uint16_t>(value);
  return 0;
}

int csock_ssl_available(void) { return state().ssl ? 1 : 0; }

int connector_start(const char *host, uint16_t port, csock_connected_fn connected,
                    csock_failed_fn failed, void *context) {
  return start(false, host, port, connected, failed, context);
}

int sslconnector_start(const char *host, uint16_t port, csock_connected_fn connected,
                       csock_failed_fn failed, void *context) {
  return start(true, host, port, connected, failed, context);
}

int sslconnector_start_with(const char *host, uint16_t port, csock_connected_fn connected,
                            csock_failed_fn failed, void *context, const csock_tls_options *options) {
  return start(true, host, port, connected, failed, context, options);
}

int csock_tls_options_check(const csock_tls_options *, char *why, size_t size) {
  if (state().tls_options_check_result != 0 && why != nullptr && size > 0)
    std::snprintf(why, size, "refused by the test");
  return state().tls_options_check_result;
}

// Until this is called both callbacks are null, and pump and end_connection skip them. Input that
// already waits is not delivered here but with the next pump.
int csock_connection(csock *connection, csock_line_fn line, csock_close_fn close, void *context) {
  connection->line = line;
  connection->close = close;
  connection->context = context;
  return 0;
}

// A scripted failure leaves the earlier callback and seconds in place.
int csock_setinputtimeout(csock *connection, int seconds, csock_timeout_fn fn) {
  if (state().inputtimeout_result < 0) return state().inputtimeout_result;
  connection->on_timeout = fn;
  state().input_timeout_seconds = seconds;
  return 0;
}

// 0 means nothing to take. A line returns its length plus one, so "+OK" gives 4 and an empty line
// gives 1, which keeps it apart from 0.
int csock_getline(csock *connection, char **line) {
  if (connection->closed || connection->input.empty()) return 0;
  csock::Input in = connection->input.front();
  connection->input.pop_front();
  // Kept in the connection because *line points into it; the text lasts until the next
  // csock_getline on the same connection.
  connection->current = in.data;
  *line = connection->current.data();
  // As the real layer: -1024 for a piece of an over-long line.
  return in.piece ? -static_cast<int>(in.data.size()) : static_cast<int>(in.data.size()) + 1;
}

namespace {

int record_write(csock *connection, size_t secret_at, const char *format, va_list args) {
  if (connection->closed || connection->upgrade_done != nullptr) return -1;
  // With a value of 2, two writes pass and leave 0; the third finds 0 and fails, and setting it
  // back to 0 keeps later writes failing. Writes refused above do not use up the count.
  if (state().printf_fails_after >= 0 && state().printf_fails_after-- == 0) {
    state().printf_fails_after = 0;  // and every write after it
    return -1;
  }
  char buffer[4096];
  // The record holds at most 4095 characters, whereas n is the full formatted length.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  state().written.emplace_back(buffer);
  // Pushed together with the text, so both vectors share one index.
  state().secret_at.push_back(secret_at);
  return n;
}

}  // namespace

int csock_printf(csock *connection, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = record_write(connection, scripted::kPlainWrite, format, args);
  va_end(args);
  return n;
}

// The text is recorded unmasked and the offset as given, so a test can check both.
int csock_printf_secret(csock *connection, size_t secret_at, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = record_write(connection, secret_at, format, args);
  va_end(args);
  return n;
}

int csock_close(csock *connection, int) {
  if (connection->closed) return -1;
  // Counted only for a connection that was open, and before the close callback, which therefore
  // already sees the new number.
  ++state().library_closes;
  end_connection(connection);
  return 0;
}

int timeout_add(timeout_fn fn, int seconds, void *context, int) {
  State &s = state();
  if (s.timeout_add_result < 0) return s.timeout_add_result;
  // The index plus one, so that handles start at 1 and neither 0 nor a negative error is ever a
  // handle.
  const int handle = static_cast<int>(s.timers.size()) + 1;
  s.timers.push_back({handle, seconds, false, false});
  s.timer_fns.push_back({fn, context});
  return handle;
}

void timeout_del(int handle) {
  State &s = state();
  if (handle < 1 || static_cast<size_t>(handle) > s.timers.size()) return;
  scripted::TimerCall &t = s.timers[static_cast<size_t>(handle) - 1];
  // A timer that has fired keeps deleted false, so the records show which of the two ended it.
  if (!t.fired) t.deleted = true;
}

// Returns at once: there is nothing to wait for, as callbacks come from the scripted functions.
int csock_loop_run(void) { return 0; }
void csock_loop_break(void) {}
void *csock_event_base(void) { return nullptr; }
int csock_ssl_set_ca(const char *, const char *) { return 0; }
void csock_ssl_set_insecure(int) {}
// Writes the same flag as set_ssl_available, with the sense reversed.
void csock_ssl_disable(int on) { state().ssl = on == 0; }
void csock_set_connect_timeout(int) {}
void csock_set_next_connect_share(int seconds) { state().next_share = seconds > 0 ? seconds : 0; }
void csock_shutdown(void) {}

void csock_tls_sessions_keep(int on) { state().sessions_kept = on != 0; }

// Returns the full size even when out is null or too small, in which case nothing is copied; a
// caller can so ask for the size first.
long csock_tls_session_save(csock *connection, unsigned char *out, size_t size) {
  const State &s = state();
  if (connection == nullptr || !connection->tls || !s.sessions_kept) return 0;
  const std::string &bytes = s.session_handed_out;
  if (out != nullptr && size >= bytes.size()) std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<long>(bytes.size());
}

int csock_tls_session_offer(const unsigned char *data, size_t len) {
  State &s = state();
  s.offered.emplace_back(reinterpret_cast<const char *>(data), len);
  return s.offer_result;
}

int csock_tls_resumed(csock *) { return 0; }

int csock_starttls(csock *connection, const char *host, csock_tls_done_fn done, void *context) {
  return csock_starttls_with(connection, host, done, context, nullptr);
}

int csock_starttls_with(csock *connection, const char *host, csock_tls_done_fn done, void *context,
                        const csock_tls_options *options) {
  State &s = state();
  // Refuses a second upgrade, both while one is pending and once TLS is up; a refused call leaves
  // no record.
  if (connection == nullptr || connection->closed || connection->tls || !s.ssl ||
      connection->upgrade_done != nullptr || done == nullptr || host == nullptr)
    return -1;
  // Nothing received in plain text comes after the upgrade.
  connection->input.clear();
  connection->raw.clear();
  // From here until end_upgrade, pump delivers nothing and writes return -1.
  connection->upgrade_done = done;
  connection->upgrade_context = context;
  s.upgrades.emplace_back(host);
  s.upgrade_options.push_back(recorded(options));
  return 0;
}

int csock_use_event_base(void *) { return -1; }

int csock_tls_channel_binding(csock *connection, int type, unsigned char *out, size_t *len) {
  const State &s = state();
  if (connection == nullptr || out == nullptr || len == nullptr || connection->closed ||
      !connection->tls || s.binding.empty())
    return -1;
  if (type != s.binding_type) return -2;
  // Reports the size needed: with the default binding and *len of 16, the result is -3 and *len
  // becomes 32.
  if (*len < s.binding.size()) {
    *len = s.binding.size();
    return -3;
  }
  std::memcpy(out, s.binding.data(), s.binding.size());
  *len = s.binding.size();
  return 0;
}

int csock_callback_attempt(csock_attempt *out) {
  const State &s = state();
  // Outside an attempt callback reporting is null, and *out is left untouched.
  if (out == nullptr || s.reporting == nullptr) return -1;
  *out = *s.reporting;
  return 0;
}

int csock_failure_had_connection(void) {
  const State &s = state();
  return s.in_failure && s.failure_had_connection ? 1 : 0;
}
