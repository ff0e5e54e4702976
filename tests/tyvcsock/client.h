// A recording client on the socket layer: what each callback saw.
#ifndef TYVCSOCK_CLIENT_H
#define TYVCSOCK_CLIENT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tyvcsock.h"

namespace socktest {

struct Client {
  using Line = std::pair<int, std::string>;  // getline result, bytes
  std::vector<Line> lines;
  int closes = 0;
  int connects = 0;
  int problem = -1;
  int had_connection = -1;  // csock_failure_had_connection in the failure callback
  bool early = false;  // a callback came before the connector returned
  bool returned = false;
  int refuse = 0;  // what the connected callback returns
  bool stop_on_connect = false;
  int reported = -2;         // csock_callback_attempt in the callback that came
  csock_attempt attempt{};   // what it copied
  csock *conn = nullptr;
  std::function<void(Client &, const Line &)> on_line;

  const csock_tls_options *options = nullptr;  // the connection's own TLS settings

  int start(bool tls, const char *host, uint16_t port) {
    returned = false;
    int r = tls && options != nullptr ? sslconnector_start_with(host, port, connected, failed, this, options)
            : tls                     ? sslconnector_start(host, port, connected, failed, this)
                                      : connector_start(host, port, connected, failed, this);
    returned = true;
    return r;
  }

  static int connected(csock *c, void *ctx) {
    auto *self = static_cast<Client *>(ctx);
    if (!self->returned) self->early = true;
    ++self->connects;
    self->reported = csock_callback_attempt(&self->attempt);
    self->conn = c;
    csock_connection(c, line_cb, close_cb, self);
    if (self->stop_on_connect) csock_loop_break();
    return self->refuse;
  }
  static int failed(int problem, void *ctx) {
    auto *self = static_cast<Client *>(ctx);
    if (!self->returned) self->early = true;
    self->problem = problem;
    self->had_connection = csock_failure_had_connection();
    self->reported = csock_callback_attempt(&self->attempt);
    csock_loop_break();
    return 0;
  }
  static void line_cb(csock *c, void *ctx) {
    auto *self = static_cast<Client *>(ctx);
    char *line = nullptr;
    int r = csock_getline(c, &line);
    if (r == 0) return;
    self->lines.emplace_back(r, std::string(line, static_cast<size_t>(r > 0 ? r - 1 : -r)));
    if (self->on_line) self->on_line(*self, self->lines.back());
  }
  static void close_cb(csock *, void *ctx) {
    auto *self = static_cast<Client *>(ctx);
    ++self->closes;
    self->conn = nullptr;
    csock_loop_break();
  }
};

}  // namespace socktest

#endif
