// --serverinfo on the socket layer's loop: the connection, TLS and its
// certificate come from the layer (the handshake judges the certificate
// without refusing it), the capabilities are read as the library reads
// them, and one timer bounds the whole conversation.
#include "serverinfo.h"

#include <netdb.h>
#include <strings.h>

#include <cstring>

#include "pop3lib.h"
#include "tyvcsock.h"

namespace pop3poll {
namespace {

// Caps what a server can make the conversation hold. on_line ends it when a line put together from
// pieces passes kMaxLine bytes, and capa_line lists no more than kMaxCapabilities entries but goes
// on reading to the end of the list.
constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxCapabilities = 200;
// Without a time limit of its own the conversation waits as long as the
// network does: the layer's limit of a connection and of a TLS upgrade is
// put out of the way.
constexpr int kNoLimitSeconds = 366 * 24 * 3600;

// Server text passes through here before it is stored: ISO-8859-1 gives every byte a character, so
// whatever was sent becomes valid UTF-8 for the JSON and text output.
std::string text_of(const std::string &latin1) { return latin1_to_utf8(latin1); }

bool is_ok(const std::string &line) { return line.rfind("+OK", 0) == 0; }

// The words after +OK or -ERR.
std::string answer_words(const std::string &line) {
  // "-ERR bad login" gives "bad login"; a bare "+OK" has no space and gives an empty string.
  size_t space = line.find(' ');
  return space == std::string::npos ? "" : text_of(line.substr(space + 1));
}

// What the conversation waits for.
enum class Step { connect, greeting, capa, capa_lines, stls, upgrade, user, pass, quit, done };

// The state of one conversation, handed to every callback as its context. It holds references to
// the caller's options and result, so both must outlive it.
struct Talk {
  Talk(const ServerInfoOptions &options, ServerInfo &out) : o(options), info(out) {}
  const ServerInfoOptions &o;
  ServerInfo &info;
  csock_tls_options tls{};  // its strings are o's
  // Set once by start. True means TLS comes before the greeting and STLS is never sent; false
  // means the connection begins in plain text.
  bool tls_first = false;
  Step step = Step::connect;
  // Null until on_connected, and null again as soon as the layer closes the connection itself or
  // finish has taken it over, so that it is not closed twice.
  csock *conn = nullptr;
  int timer = 0;
  std::string partial;      // the pieces of a line longer than the layer's
  bool stls_offered = false;
  // Once true, after_capa goes on to the login even if the second CAPA answer lists STLS again, so
  // there is at most one upgrade.
  bool upgraded = false;
  Reason unusable;          // TLS settings that cannot be used, told once TCP stands
  Reason after_quit;        // the outcome once QUIT is answered
};

std::string where(const Talk &t) { return t.o.account.host + ":" + std::to_string(t.o.account.port); }

// Ends the conversation once; the connection goes with it.
void finish(Talk &t, Reason r) {
  if (t.step == Step::done) return;
  // The step is set before anything is torn down: should closing the connection call on_close, its
  // finish returns at the check above and the first outcome stands.
  t.step = Step::done;
  t.info.failure = std::move(r);
  timeout_del(t.timer);
  t.timer = 0;
  if (csock *c = t.conn) {
    t.conn = nullptr;
    csock_close(c, 0);
  }
  // Makes csock_loop_run in server_info return.
  csock_loop_break();
}

Reason lost() { return {FailClass::protocol, "connection lost"}; }

// secret_at: where the command's secret begins (the trace shows "***"
// from there), npos for none.
bool send(Talk &t, const std::string &command, size_t secret_at = std::string::npos) {
  // On failure the conversation is already finished when this returns false. Callers set the next
  // step only on true; setting it regardless would overwrite Step::done and let later callbacks
  // carry on.
  const int written = secret_at == std::string::npos
                          ? csock_printf(t.conn, "%s", command.c_str())
                          : csock_printf_secret(t.conn, secret_at, "%s", command.c_str());
  if (written >= 0) return true;
  finish(t, lost());
  return false;
}

// The settings the poll would use, checked where the handshake would load
// them: the trust store first, then the client certificate.
void tls_settings(Talk &t) {
  const ServerInfoOptions &o = t.o;
  csock_tls_options &s = t.tls;
  // The pointers reach into the strings of o and are not copies here. An empty option becomes
  // null, meaning not set.
  s.ca_file = o.ca_file.empty() ? nullptr : o.ca_file.c_str();
  s.ca_dir = o.ca_dir.empty() ? nullptr : o.ca_dir.c_str();
  s.min_version = o.tls_min != 0 ? o.tls_min : CSOCK_TLS_1_2;
  s.fingerprint = o.fingerprint.empty() ? nullptr : o.fingerprint.c_str();
  s.client_cert = o.client_cert.empty() ? nullptr : o.client_cert.c_str();
  // A key is passed on only together with a certificate; a key given alone is ignored.
  s.client_key = s.client_cert != nullptr && !o.client_key.empty() ? o.client_key.c_str() : nullptr;
  // Two separate option sets, so that a failed check tells which half is at fault. The client
  // certificate is checked only when the trust settings passed, so trust is reported when both are
  // unusable.
  csock_tls_options trust{}, client{};
  trust.ca_file = s.ca_file;
  trust.ca_dir = s.ca_dir;
  client.client_cert = s.client_cert;
  client.client_key = s.client_key;
  if (csock_tls_options_check(&trust, nullptr, 0) != 0)
    t.unusable = {FailClass::tls, "TLS: no CA certificates"};
  else if (csock_tls_options_check(&client, nullptr, 0) != 0)
    t.unusable = {FailClass::tls, "TLS: client certificate not usable"};
}

// The session and certificate of the handshake just done; whether the
// certificate passed decides about a login.
void take_tls_facts(Talk &t) {
  csock_tls_info ti;
  // With no session facts to read, verified keeps its default of false, and login_or_quit then
  // refuses to log in over TLS unless insecure is set.
  if (csock_tls_peer_info(t.conn, &ti) != 0) return;
  ServerInfo &i = t.info;
  i.tls_version = ti.version;
  i.cipher = ti.cipher;
  i.subject = ti.subject;
  i.issuer = ti.issuer;
  i.not_before = ti.not_before;
  i.not_after = ti.not_after;
  i.sha256 = ti.sha256;
  // The handshake runs with CSOCK_TLS_REPORT_ONLY, so a bad certificate does not stop it; this
  // flag is where the verdict is kept. The branches below choose the text: no certificate at all,
  // a pin that failed, or the layer's own words for the rest.
  i.verified = ti.has_certificate != 0 && ti.verify == CSOCK_VERIFY_OK;
  if (ti.has_certificate == 0)
    i.verify_error = "no certificate";
  else if (ti.verify == CSOCK_VERIFY_PIN)
    i.verify_error = ti.reason;
  else if (!i.verified)
    i.verify_error = ti.verify_text;
}

// OpenSSL's reason, where the layer's account of a failed handshake gives one.
Reason handshake_failed(const char *detail) {
  // A detail such as "x failed: bad record" gives "TLS: the handshake failed: bad record". Without
  // " failed: " in it, only the general sentence is told.
  const char *reason = std::strstr(detail, " failed: ");
  std::string text = "TLS: the handshake failed";
  if (reason != nullptr) text += std::string(": ") + (reason + std::strlen(" failed: "));
  return {FailClass::tls, text};
}

void send_capa(Talk &t) {
  // Runs a second time after STLS. What was listed in plain text is dropped, so the result
  // describes the encrypted connection alone.
  t.info.capabilities.clear();
  t.stls_offered = false;
  if (send(t, "CAPA\r\n")) t.step = Step::capa;
}

void quit(Talk &t, Reason outcome) {
  // The outcome is set aside while QUIT is under way. An answer, a close by the server or the
  // timer running out in that step all end with it, so a server that skips the answer to QUIT does
  // not turn a good result into a failure.
  t.after_quit = std::move(outcome);
  if (send(t, "QUIT\r\n")) t.step = Step::quit;
}

void login_or_quit(Talk &t) {
  const ServerInfoOptions &o = t.o;
  ServerInfo &i = t.info;
  if (!o.login) return quit(t, {});
  // Stands before USER, so neither name nor password goes out over TLS with an unverified
  // certificate unless insecure allows it. A plain connection has no certificate to judge and
  // passes.
  if (i.security != "plain" && !i.verified && !o.insecure)
    return finish(t, {FailClass::tls, "TLS: certificate refused: " + i.verify_error + "; the password was not sent"});
  i.login_tried = true;
  if (send(t, "USER " + o.account.user + "\r\n")) t.step = Step::user;
}

void send_password(Talk &t) {
  std::string pass = "PASS " + t.o.account.password + "\r\n";
  const bool sent = send(t, pass, std::strlen("PASS "));
  // The local copy of the password is wiped whether or not the send worked. This must come after
  // the send, which reads from the same buffer.
  explicit_bzero(pass.data(), pass.size());
  if (sent) t.step = Step::pass;
}

void login_answered(Talk &t, const std::string &line) {
  // Reached from the answer to PASS, and from USER when that is refused, in which case no password
  // is sent. Either way QUIT follows, with the refusal kept as the outcome.
  ServerInfo &i = t.info;
  i.login_ok = is_ok(line);
  i.login_text = answer_words(line);
  quit(t, i.login_ok ? Reason{} : Reason{FailClass::login, "login refused by server: " + i.login_text});
}

void on_upgraded(csock *, int problem, void *context) {
  Talk &t = *static_cast<Talk *>(context);
  // A callback that comes after the timer has ended the conversation must not start it again.
  if (t.step != Step::upgrade) return;
  if (problem != CSOCK_TLS_UP) {
    csock_attempt a{};
    csock_callback_attempt(&a);
    t.conn = nullptr;  // the layer closes it
    return finish(t, handshake_failed(a.detail));
  }
  take_tls_facts(t);
  t.upgraded = true;
  // Asks again because a server may offer other capabilities once TLS is up; the login follows
  // from that second list.
  send_capa(t);
}

void start_upgrade(Talk &t) {
  // Set before the upgrade is tried, so that a failed handshake is still reported as STLS.
  t.info.security = "STLS";
  if (t.unusable.cls != FailClass::none) return finish(t, t.unusable);
  t.step = Step::upgrade;
  if (csock_starttls_flags(t.conn, t.o.account.host.c_str(), on_upgraded, &t, &t.tls, CSOCK_TLS_REPORT_ONLY) < 0)
    finish(t, {FailClass::other, "TLS: no session"});
}

void after_capa(Talk &t) {
  // STLS needs all four: a plain start, TLS not forbidden, no upgrade yet and an offer in the list
  // just read. Otherwise the conversation goes on as it is.
  if (!t.tls_first && !t.o.no_tls && !t.upgraded && t.stls_offered) {
    if (send(t, "STLS\r\n")) t.step = Step::stls;
    return;
  }
  login_or_quit(t);
}

// One line of the CAPA answer, read as the library reads it; the text
// listed keeps whatever bytes the server sent.
void capa_line(Talk &t, const std::string &line) {
  const char *text = nullptr;
  uint32_t flags = 0;
  // A return of 0 ends the list. Otherwise text points into line, and the subtraction below turns
  // it into an offset so that the rest is copied by length, not up to a NUL byte.
  if (pop3lib_capa_line(line.c_str(), &text, &flags) == 0) return after_capa(t);
  if ((flags & POP3LIB_CAPA_STLS) != 0) t.stls_offered = true;
  if (t.info.capabilities.size() < kMaxCapabilities)
    t.info.capabilities.push_back(text_of(line.substr(static_cast<size_t>(text - line.c_str()))));
}

// Moves the conversation on by one complete line. The usual path is greeting, CAPA and its lines,
// perhaps STLS and CAPA again, perhaps USER and PASS, then QUIT. Lines that arrive while
// connecting, upgrading or done are ignored.
void answer(Talk &t, const std::string &line) {
  switch (t.step) {
    case Step::greeting:
      t.info.greeting = text_of(line);
      if (!is_ok(line)) return finish(t, {FailClass::protocol, "server refused the greeting: " + answer_words(line)});
      return send_capa(t);
    case Step::capa:
      if (!is_ok(line)) return after_capa(t);  // no CAPA: nothing listed
      t.step = Step::capa_lines;
      return;
    case Step::capa_lines: return capa_line(t, line);
    case Step::stls:
      if (!is_ok(line)) return finish(t, {FailClass::tls, "TLS: server refused STLS: " + answer_words(line)});
      return start_upgrade(t);
    case Step::user:
      if (is_ok(line)) return send_password(t);
      return login_answered(t, line);
    case Step::pass: return login_answered(t, line);
    case Step::quit: return finish(t, t.after_quit);
    case Step::connect:
    case Step::upgrade:
    case Step::done: return;
  }
}

void on_line(csock *connection, void *context) {
  Talk &t = *static_cast<Talk *>(context);
  char *line = nullptr;
  const int got = csock_getline(connection, &line);
  if (got == 0 || line == nullptr || t.step == Step::done) return;
  // A negative result is a piece of a longer line, its size negated; a positive one counts one
  // more than the text. So 4 for "+OK" gives length 3, and -500 gives 500 bytes with more to come.
  const size_t length = got < 0 ? static_cast<size_t>(-static_cast<long>(got)) : static_cast<size_t>(got - 1);
  if (t.partial.size() + length > kMaxLine) return finish(t, lost());
  t.partial.append(line, length);
  if (got < 0) return;
  // The swap empties partial before answer runs, so the next line starts afresh.
  std::string whole;
  whole.swap(t.partial);
  answer(t, whole);
  explicit_bzero(whole.data(), whole.size());
}

void on_close(csock *, void *context) {
  Talk &t = *static_cast<Talk *>(context);
  // Cleared first, as finish would otherwise close a connection the layer is already closing.
  t.conn = nullptr;
  finish(t, t.step == Step::quit ? t.after_quit : lost());
}

// Told once the server was reached: a connection that never stood has none.
void set_security(Talk &t) { t.info.security = t.tls_first ? "TLS" : "plain"; }

int on_connected(csock *connection, void *context) {
  Talk &t = *static_cast<Talk *>(context);
  if (t.step != Step::connect) return -1;
  set_security(t);
  // Settings that cannot be used end it once the server was reached, as a
  // handshake that loads them would.
  if (t.tls_first && t.unusable.cls != FailClass::none) {
    finish(t, t.unusable);
    return -1;
  }
  t.conn = connection;
  // From here the layer reports lines and the close with t as context. With TLS first the
  // handshake is already over, so its facts are taken before the greeting is read.
  csock_connection(connection, on_line, on_close, &t);
  if (t.tls_first) take_tls_facts(t);
  t.step = Step::greeting;
  return 0;
}

int on_failed(int problem, void *context) {
  Talk &t = *static_cast<Talk *>(context);
  if (t.step != Step::connect) return 0;
  csock_attempt a{};
  csock_callback_attempt(&a);
  const std::string &host = t.o.account.host;
  switch (problem) {
    case CSOCK_PROBLEM_DNS_UNKNOWN:
      finish(t, {FailClass::dns, "host " + host + " not found: " + gai_strerror(EAI_NONAME)});
      break;
    case CSOCK_PROBLEM_DNS_FAILURE:
    case CSOCK_PROBLEM_DNS_TIMEOUT:
      finish(t, {FailClass::dns, "host " + host + " not found: " + gai_strerror(EAI_AGAIN)});
      break;
    default:
      // Tells a handshake that failed on a standing connection from a server that was never
      // reached. Only the first is a TLS failure and gets a security value; the second is reported
      // with the system's error, or "no address" when there is none.
      if (t.tls_first && t.unusable.cls == FailClass::none && csock_failure_had_connection() != 0) {
        set_security(t);
        finish(t, handshake_failed(a.detail));
        break;
      }
      finish(t, {FailClass::connect,
                 "no connection to " + where(t) + ": " + (a.sys_error != 0 ? std::strerror(a.sys_error) : "no address")});
      break;
  }
  return 0;
}

void on_time_up(void *context) {
  Talk &t = *static_cast<Talk *>(context);
  t.timer = 0;
  switch (t.step) {
    case Step::connect:
      // The same distinction when time runs out: an attempt already in its TLS stage reached the
      // server, so the handshake is blamed and not the connection.
      if (t.tls_first && t.unusable.cls == FailClass::none &&
          csock_attempt_stage(t.o.account.host.c_str(), t.o.account.port) == CSOCK_STAGE_TLS) {
        set_security(t);
        return finish(t, {FailClass::tls, "TLS: no answer in the TLS handshake"});
      }
      return finish(t, {FailClass::timeout, "no connection to " + where(t) + " in time"});
    case Step::upgrade: return finish(t, {FailClass::tls, "TLS: no answer in the TLS handshake"});
    case Step::quit: return finish(t, t.after_quit);
    case Step::greeting:
    case Step::capa:
    case Step::capa_lines:
    case Step::stls:
    case Step::user:
    case Step::pass: return finish(t, {FailClass::timeout, "server gave no answer in time"});
    case Step::done: return;
  }
}

bool start(Talk &t) {
  const ServerInfoOptions &o = t.o;
  const char *host = o.account.host.c_str();
  // Without options, port 110 starts plain and may upgrade, while any other port, 995 or 1100
  // alike, starts with TLS. no_tls turns that off, but implicit_tls wins over both.
  t.tls_first = o.implicit_tls || (!o.no_tls && o.account.port != 110);
  tls_settings(t);
  // One second more than the conversation's own timer, 61 for 60, so that on_time_up fires first
  // and words the failure.
  csock_set_connect_timeout(o.timeout > 0 && o.timeout < kNoLimitSeconds ? o.timeout + 1 : kNoLimitSeconds);
  if (o.timeout > 0) t.timer = timeout_add(on_time_up, o.timeout, &t, 0);
  // With unusable TLS settings a plain connector is used even for TLS first: on_connected then
  // reports the settings if the server can be reached, and on_failed the connection error if it
  // cannot.
  const int started = t.tls_first && t.unusable.cls == FailClass::none
                          ? sslconnector_start_flags(host, o.account.port, on_connected, on_failed, &t, &t.tls,
                                                     CSOCK_TLS_REPORT_ONLY)
                          : connector_start(host, o.account.port, on_connected, on_failed, &t);
  if (started >= 0) return true;
  finish(t, {FailClass::other, t.tls_first ? "TLS: no context" : "no connection to " + where(t) + ": not started"});
  return false;
}

// The mechanisms of the SASL capability (after STLS the ones offered over
// TLS), as the server names them.
std::vector<std::string> sasl_mechanisms(const std::vector<std::string> &capabilities) {
  std::vector<std::string> out;
  for (const std::string &c : capabilities) {
    // The word must end after four letters: "SASL PLAIN" counts in any case, "SASLX" does not.
    if (strncasecmp(c.c_str(), "SASL", 4) != 0 || (c.size() > 4 && c[4] != ' ' && c[4] != '\t')) continue;
    for (size_t i = 4; i < c.size();) {
      const size_t start = c.find_first_not_of(" \t", i);
      if (start == std::string::npos) break;
      // For "SASL PLAIN LOGIN" the first word runs from 5 to 10. After the last no blank is found,
      // and min turns npos into the size, 16.
      const size_t end = std::min(c.find_first_of(" \t", start), c.size());
      out.push_back(c.substr(start, end - start));
      i = end;
    }
  }
  return out;
}

}  // namespace

ServerInfo server_info(const ServerInfoOptions &o) {
  ServerInfo info;
  {
    Talk t(o, info);
    if (start(t)) csock_loop_run();
    // Covers a loop that returned without an outcome. When start failed or a callback finished,
    // the step is already done and that reason stays.
    if (t.step != Step::done) finish(t, lost());
  }
  csock_shutdown();  // the layer is this conversation's alone
  return info;
}

void print_server_info(FILE *out, const ServerInfoOptions &o, const ServerInfo &i, bool json) {
  const std::string where = o.account.host + ":" + std::to_string(o.account.port);
  if (json) {
    std::string s = "{\"server\":" + json_string(o.account.host) + ",\"port\":" + std::to_string(o.account.port) +
                    ",\"security\":" + json_string(i.security) + ",\"greeting\":" + json_string(i.greeting) +
                    ",\"capabilities\":[";
    for (size_t k = 0; k < i.capabilities.size(); k++) s += (k ? "," : "") + json_string(i.capabilities[k]);
    s += "],\"sasl\":[";
    const std::vector<std::string> sasl = sasl_mechanisms(i.capabilities);
    for (size_t k = 0; k < sasl.size(); k++) s += (k ? "," : "") + json_string(sasl[k]);
    s += "]";
    // The tls object appears only when a session was read, login only when one was tried and
    // reason only on failure, so readers of the JSON must expect each to be absent.
    if (!i.tls_version.empty()) {
      s += ",\"tls\":{\"version\":" + json_string(i.tls_version) + ",\"cipher\":" + json_string(i.cipher) +
           ",\"subject\":" + json_string(i.subject) + ",\"issuer\":" + json_string(i.issuer) +
           ",\"not_before\":" + json_string(i.not_before) + ",\"not_after\":" + json_string(i.not_after) +
           ",\"sha256\":" + json_string(i.sha256) + ",\"verified\":" + (i.verified ? "true" : "false") +
           ",\"verify_error\":" + json_string(i.verify_error) + "}";
    }
    if (i.login_tried)
      s += ",\"login\":{\"ok\":" + std::string(i.login_ok ? "true" : "false") + ",\"text\":" + json_string(i.login_text) +
           "}";
    s += ",\"ok\":" + std::string(i.failure.cls == FailClass::none ? "true" : "false");
    if (i.failure.cls != FailClass::none)
      s += ",\"reason\":{\"class\":" + json_string(class_name(i.failure.cls)) +
           ",\"exit_status\":" + std::to_string(int(i.failure.cls)) + ",\"text\":" + json_string(i.failure.text) + "}";
    fprintf(out, "%s}\n", s.c_str());
    return;
  }
  // The text form passes what the server chose, such as the greeting, names and answers, through
  // printable before it reaches the output.
  fprintf(out, "POP3 server at %s (%s)\n", printable(where).c_str(), i.security.c_str());
  if (!i.greeting.empty()) fprintf(out, "greeting: %s\n", printable(i.greeting).c_str());
  if (!i.tls_version.empty()) {
    fprintf(out, "TLS: %s, %s\n", i.tls_version.c_str(), i.cipher.c_str());
    fprintf(out, "certificate subject: %s\n", printable(i.subject).c_str());
    fprintf(out, "certificate issuer: %s\n", printable(i.issuer).c_str());
    fprintf(out, "valid: %s to %s\n", i.not_before.c_str(), i.not_after.c_str());
    fprintf(out, "SHA-256 fingerprint: %s\n", i.sha256.c_str());
    fprintf(out, "verified: %s\n", i.verified ? "yes" : ("no, " + printable(i.verify_error)).c_str());
  }
  if (!i.capabilities.empty()) {
    fputs("capabilities:\n", out);
    for (const std::string &c : i.capabilities) fprintf(out, "  %s\n", printable(c).c_str());
  }
  std::string sasl;
  // Each name brings its own leading space, which is why the format below has none after the
  // colon.
  for (const std::string &m : sasl_mechanisms(i.capabilities)) sasl += " " + m;
  fprintf(out, "SASL mechanisms:%s\n", sasl.empty() ? " none offered" : printable(sasl).c_str());
  if (i.login_tried && i.login_ok) fprintf(out, "login: ok, %s\n", printable(i.login_text).c_str());
  if (i.failure.cls != FailClass::none) fprintf(out, "failed: %s\n", printable(i.failure.text).c_str());
}

}  // namespace pop3poll
