// A socket, timer and resolver layer that the test drives by hand: it
// records every call the library makes and delivers server input, closes,
// connector results and timer expiries only when the test says so. It keeps
// the real layer's contract: one close callback per connection (also from
// inside the line callback), the line callback repeated while complete lines
// wait, nothing delivered after close, connector callbacks never before the
// connector start has returned.
#ifndef SCRIPTED_CSOCK_H
#define SCRIPTED_CSOCK_H

#include <cstdint>
#include <string>
#include <vector>

#include "tyvcsock.h"

namespace scripted {

// The TLS settings of one connection as the library handed them over
// (sslconnector_start_with, csock_starttls_with); given false for the plain calls.
struct TlsOptions {
  bool given = false;
  std::string ca_file, ca_dir, fingerprint, client_cert, client_key;
  int min_version = 0;
  bool operator==(const TlsOptions &) const = default;
};

struct ConnectorCall {
  bool ssl = false;
  std::string host;
  uint16_t port = 0;
  bool answered = false;  // one of its callbacks was delivered
  TlsOptions tls;
  int share = 0;  // csock_set_next_connect_share in force when it started
};

struct TimerCall {
  int handle = 0;
  int seconds = 0;
  bool deleted = false;
  bool fired = false;
};

// Forgets everything (connections, timers, records) and restores defaults:
// SSL available, ports parsed, connectors and timers succeed.
void reset();

void set_ssl_available(bool on);
// The channel binding TLS connections give (default: tls-exporter, 32
// bytes); the other type gets -2, an empty binding -1 for either.
void set_channel_binding(int type, const std::string &bytes);
// How each TLS connection's certificate fared (CSOCK_VERIFY_*; default OK).
void set_verify(int verify);
void set_tcpport_fails(bool on);
void set_connector_result(int result);  // what the next connector_start returns
void set_inputtimeout_result(int result);
// csock_printf takes this many more writes, then fails (-1, nothing
// written) from then on; negative (the default): never fails.
void set_printf_fails_after(int writes);
void set_timeout_add_result(int result);  // negative: timeout_add fails

const std::vector<ConnectorCall> &connectors();
// The newest connector that has not been answered, or none.
bool connector_pending();
// Answers the pending connector: makes a connection and calls the connected
// callback; returns what the callback returned.
int complete_connector();
// had_connection: the TLS connector had reached the peer before failing.
int fail_connector(int problem, bool had_connection = false);
// The open connection's csock_starttls, while its handshake is pending;
// end_upgrade ends it with CSOCK_TLS_UP or a problem number.
bool upgrade_pending();
void end_upgrade(int problem);
const std::vector<std::string> &upgrades();  // the host of each upgrade
const std::vector<TlsOptions> &upgrade_options();  // the settings of each upgrade
// What csock_tls_options_check answers (0 by default).
void set_tls_options_check_result(int result);

// The newest connection, while it is open.
bool connected();
csock *connection();
// Server input. line: one whole line (the layer adds nothing); piece: a
// 1024-byte piece of an over-long line; raw: bytes cut as the real layer
// cuts them (CR LF or LF ends a line; more than 1024 bytes without a line
// end come as 1024-byte pieces, then the rest as a line).
void deliver_line(const std::string &line);
void deliver_lines(const std::vector<std::string> &lines);
void deliver_piece(const std::string &piece);
void deliver_raw(const std::string &bytes);
void server_close();
// Calls the input time-out callback of the open connection; its result.
int fire_input_timeout();

// Every line the library wrote, over all connections, in order.
const std::vector<std::string> &written();
// Of each write, where its secret begins (csock_printf_secret); kPlainWrite
// for csock_printf.
constexpr size_t kPlainWrite = static_cast<size_t>(-1);
const std::vector<size_t> &written_secret_at();
int library_closes();  // csock_close calls that closed a connection
int close_callbacks();  // close callbacks delivered
int input_timeout_seconds();  // last value set, 0 when none

// TLS session keeping: the bytes a TLS connection's server hands out (empty:
// none), what csock_tls_session_offer answers, what was offered.
void set_tls_session(const std::string &bytes);
void set_offer_result(int result);
const std::vector<std::string> &offered_sessions();
bool sessions_kept();

const std::vector<TimerCall> &timers();
int pending_timers();
// Fires the newest pending timer; false when none is pending.
bool fire_timer();
// Fires the oldest pending timer (a run's answer timer, armed first).
bool fire_oldest_timer();

}  // namespace scripted

#endif
