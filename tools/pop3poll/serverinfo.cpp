/*
 * Connects to a POP3 server, notes what it tells about itself and prints that as JSON or as text.
 * server_info() sets one deadline and hands a Conn to talk(), which goes through connection,
 * greeting, capabilities, TLS and an optional login in order. TLS comes either before the greeting
 * or by STLS after the first capability list. The Conn carries the socket, the TLS state and
 * unread input through these steps, and its waits all draw on the same deadline. The first failure
 * ends the talk, but what was learnt until then stays in the ServerInfo and is printed with the
 * reason.
 */
#include "serverinfo.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pop3poll {
namespace {

constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxCapabilities = 200;

// Monotonic time, so setting the system clock during a talk does not move the deadline.
int64_t clock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Owns the socket and the TLS objects. The socket is non-blocking, so each call that would block
// goes through wait(), and one slow server cannot outlast the deadline by sending a little at a
// time.
struct Conn {
  int fd = -1;
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  int64_t deadline = 0;  // 0: none
  std::string in;
  bool timed_out = false;

  // SSL_set_fd() does not pass on ownership of the socket, so it is closed here, after the TLS
  // object that uses it is gone.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }

  // False means the deadline or a poll error, and timed_out tells which. With 30 s allowed and 29
  // s gone, poll() gets the 1000 ms that are left; without a deadline it gets -1 and waits on.
  bool wait(short events) {
    int left = -1;
    if (deadline) {
      const int64_t rest = deadline - clock_ms();
      if (rest <= 0) return timed_out = true, false;
      left = int(rest);
    }
    struct pollfd p = {fd, events, 0};
    int r;
    while ((r = poll(&p, 1, left)) < 0 && errno == EINTR) {
    }
    if (r == 0) timed_out = true;
    // An error or hangup on the socket also counts as ready; the next read, write or SO_ERROR
    // query then reports it.
    return r > 0;
  }

  // One read into in; false at the end of the stream, an error or the deadline.
  bool fill() {
    char buf[4096];
    for (;;) {
      if (ssl) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) return in.append(buf, size_t(n)), true;
        int e = SSL_get_error(ssl, n);
        // A TLS read can need to write first, and a TLS write to read, so both directions are
        // waited for here and in send().
        if (e == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
        if (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
        return false;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) return in.append(buf, size_t(n)), true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && wait(POLLIN)) continue;
      return false;
    }
  }

  // Serves from in first and leaves what follows the newline for the next call, as one read may
  // bring several lines. A line may end in CR LF or in LF alone.
  bool line(std::string *out) {
    for (;;) {
      size_t end = in.find('\n');
      if (end != std::string::npos) {
        out->assign(in, 0, end);
        in.erase(0, end + 1);
        if (!out->empty() && out->back() == '\r') out->pop_back();
        return true;
      }
      // Checked before each read of at most 4096 bytes, so in never grows past 8192 + 4096 = 12288
      // bytes, even if no newline comes.
      if (in.size() > kMaxLine || !fill()) return false;
    }
  }

  bool send(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      if (ssl) {
        int n = SSL_write(ssl, text.data() + done, int(text.size() - done));
        if (n > 0) {
          done += size_t(n);
          continue;
        }
        int e = SSL_get_error(ssl, n);
        // OpenSSL wants an unfinished write repeated with the same data; done has not moved, so
        // the next round passes the same pointer and length.
        if ((e == SSL_ERROR_WANT_READ && wait(POLLIN)) || (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT))) continue;
        return false;
      }
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || (errno == EAGAIN && wait(POLLOUT)))) continue;
      return false;
    }
    return true;
  }
};

std::string text_of(const std::string &latin1) { return latin1_to_utf8(latin1); }

bool is_ok(const std::string &line) { return line.rfind("+OK", 0) == 0; }

// The words after +OK or -ERR.
std::string answer_words(const std::string &line) {
  // "-ERR no such user" gives "no such user"; an answer without a blank gives an empty text.
  size_t space = line.find(' ');
  return space == std::string::npos ? "" : text_of(line.substr(space + 1));
}

// Tries the addresses in the resolver's order and returns with the first connected socket in c. If
// none works, the reason names the failure of the last one tried.
Reason connect_to(Conn *c, const std::string &host, uint16_t port) {
  struct addrinfo hints = {}, *list = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (r != 0) return {FailClass::dns, "host " + host + " not found: " + gai_strerror(r)};
  std::string why = "no address";
  for (struct addrinfo *a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connect() because wait() polls c->fd.
    c->fd = fd;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && c->wait(POLLOUT))) {
      int err = 0;
      socklen_t len = sizeof err;
      // The socket becomes writable when the attempt ends, whether well or badly; SO_ERROR tells
      // which.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        freeaddrinfo(list);
        return {};
      }
      why = strerror(err);
    } else {
      why = c->timed_out ? "no answer" : strerror(errno);
    }
    close(fd);
    // Without this the destructor would close the descriptor a second time.
    c->fd = -1;
    // The deadline covers all addresses together, so the next one would have no time left.
    if (c->timed_out) break;
  }
  freeaddrinfo(list);
  if (c->timed_out) return {FailClass::timeout, "no connection to " + host + ":" + service + " in time"};
  return {FailClass::connect, "no connection to " + host + ":" + service + ": " + why};
}

std::string name_text(X509_NAME *name) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // Taking out the ESC_MSB flag keeps letters beyond ASCII as UTF-8 instead of backslash escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO's memory is not terminated and goes away with the BIO, so it is copied by length
  // before BIO_free().
  std::string out(data ? data : "", size_t(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// ASN1_TIME_to_tm() gives UTC, hence the fixed Z. A missing or unreadable time gives an empty
// text.
std::string time_text(const ASN1_TIME *t) {
  struct tm parts = {};
  if (!t || ASN1_TIME_to_tm(t, &parts) != 1) return "";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Needs a connected socket in c, and serves both TLS from the start and TLS after STLS. A bad
// certificate is no failure here: it only sets verified and verify_error, which talk() looks at
// before a login.
Reason handshake(Conn *c, const ServerInfoOptions &o, ServerInfo *info) {
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!c->ctx) return {FailClass::other, "TLS: no context"};
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  if (!o.ca_file.empty() ? SSL_CTX_load_verify_locations(c->ctx, o.ca_file.c_str(), nullptr) != 1
                         : SSL_CTX_set_default_verify_paths(c->ctx) != 1)
    return {FailClass::tls, "TLS: no CA certificates"};
  // The handshake goes through whatever the certificate: the info is about
  // it. Whether it passed is told, and decides about a login.
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  c->ssl = SSL_new(c->ctx);
  if (!c->ssl) return {FailClass::other, "TLS: no session"};
  const std::string &host = o.account.host;
  // The 16 bytes of an IPv6 address also have room for the 4 of an IPv4 one; only whether the text
  // parses matters.
  in6_addr addr;
  const bool literal = inet_pton(AF_INET, host.c_str(), &addr) == 1 || inet_pton(AF_INET6, host.c_str(), &addr) == 1;
  X509_VERIFY_PARAM *param = SSL_get0_param(c->ssl);
  // An address is checked against the certificate's IP entries and a name against its host names.
  // Server name indication carries names only, so it is left out for an address.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(c->ssl, host.c_str());
  }
  SSL_set_fd(c->ssl, c->fd);
  for (;;) {
    int r = SSL_connect(c->ssl);
    if (r == 1) break;
    int e = SSL_get_error(c->ssl, r);
    if ((e == SSL_ERROR_WANT_READ && c->wait(POLLIN)) || (e == SSL_ERROR_WANT_WRITE && c->wait(POLLOUT))) continue;
    if (c->timed_out) return {FailClass::tls, "TLS: no answer in the TLS handshake"};
    unsigned long err = ERR_get_error();
    const char *reason = err ? ERR_reason_error_string(err) : nullptr;
    return {FailClass::tls, std::string("TLS: the handshake failed") + (reason ? std::string(": ") + reason : "")};
  }
  info->tls_version = SSL_get_version(c->ssl);
  info->cipher = SSL_get_cipher_name(c->ssl);
  X509 *cert = SSL_get1_peer_certificate(c->ssl);
  if (cert) {
    info->subject = name_text(X509_get_subject_name(cert));
    info->issuer = name_text(X509_get_issuer_name(cert));
    info->not_before = time_text(X509_get0_notBefore(cert));
    info->not_after = time_text(X509_get0_notAfter(cert));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
      char hex[4];
      for (unsigned i = 0; i < len; i++) {
        // Pairs joined by colons: the 32 bytes of SHA-256 give 32 * 2 + 31 = 95 characters. hex
        // holds the longest piece, ":AB" and its terminator.
        snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
        info->sha256 += hex;
      }
    }
    X509_free(cert);
  }
  const long verify = SSL_get_verify_result(c->ssl);
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so the result counts only
  // together with one.
  info->verified = cert && verify == X509_V_OK;
  if (!cert)
    info->verify_error = "no certificate";
  else if (verify != X509_V_OK)
    info->verify_error = X509_verify_cert_error_string(verify);
  return {};
}

// False only when the connection fails. A server that refuses CAPA gives true and an empty list,
// so the talk goes on.
bool capa(Conn *c, std::vector<std::string> *out) {
  out->clear();
  std::string line;
  if (!c->send("CAPA\r\n") || !c->line(&line)) return false;
  if (!is_ok(line)) return true;  // no CAPA: nothing listed
  while (c->line(&line)) {
    if (line == ".") return true;
    // A line of a multi-line answer that starts with a dot is sent with a second one; "..X" stands
    // for ".X".
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    // Lines past the bound are still read up to the final dot, or they would be taken for the
    // answer to the next command.
    if (out->size() < kMaxCapabilities) out->push_back(text_of(line));
  }
  return false;
}

bool has_capability(const std::vector<std::string> &list, const char *name) {
  // The name must end the line or be followed by a blank: "stls" matches STLS, "STLSX" does not.
  for (const std::string &c : list)
    if (strncasecmp(c.c_str(), name, strlen(name)) == 0 && (c.size() == strlen(name) || c[strlen(name)] == ' '))
      return true;
  return false;
}

Reason lost(const Conn &c) {
  return c.timed_out ? Reason{FailClass::timeout, "server gave no answer in time"}
                     : Reason{FailClass::protocol, "connection lost"};
}

Reason talk(Conn *c, const ServerInfoOptions &o, ServerInfo *info) {
  const AccountSpec &a = o.account;
  if (Reason r = connect_to(c, a.host, a.port); r.cls != FailClass::none) return r;
  // implicit_tls wins over no_tls. Without either, port 110 starts plain and may move to STLS
  // below, while another port such as 995 starts with TLS.
  const bool tls_first = o.implicit_tls || (!o.no_tls && a.port != 110);
  if (tls_first) {
    info->security = "TLS";
    if (Reason r = handshake(c, o, info); r.cls != FailClass::none) return r;
  } else {
    info->security = "plain";
  }
  std::string line;
  if (!c->line(&line)) return lost(*c);
  info->greeting = text_of(line);
  if (!is_ok(line)) return {FailClass::protocol, "server refused the greeting: " + answer_words(line)};
  if (!capa(c, &info->capabilities)) return lost(*c);
  if (!tls_first && !o.no_tls && has_capability(info->capabilities, "STLS")) {
    if (!c->send("STLS\r\n") || !c->line(&line)) return lost(*c);
    if (!is_ok(line)) return {FailClass::tls, "TLS: server refused STLS: " + answer_words(line)};
    c->in.clear();  // nothing sent before the handshake counts after it
    info->security = "STLS";
    if (Reason r = handshake(c, o, info); r.cls != FailClass::none) return r;
    // Asked again because a server may offer other capabilities over TLS, such as more login
    // mechanisms; capa() clears the earlier list.
    if (!capa(c, &info->capabilities)) return lost(*c);
  }
  if (o.login) {
    // Stands before USER, so with a refused certificate neither name nor password goes out unless
    // o.insecure is set.
    if (info->security != "plain" && !info->verified && !o.insecure)
      return {FailClass::tls, "TLS: certificate refused: " + info->verify_error + "; the password was not sent"};
    info->login_tried = true;
    if (!c->send("USER " + a.user + "\r\n") || !c->line(&line)) return lost(*c);
    if (is_ok(line)) {
      std::string pass = "PASS " + a.password + "\r\n";
      const bool sent = c->send(pass);
      // Wipes the command's copy of the password before the result of the send is looked at, so it
      // happens on failure too. explicit_bzero() is not optimised away as a plain memset() might
      // be.
      explicit_bzero(pass.data(), pass.size());
      if (!sent || !c->line(&line)) return lost(*c);
    }
    // line holds the answer to PASS, or the one to USER if that was refused and PASS never sent.
    info->login_ok = is_ok(line);
    info->login_text = answer_words(line);
    if (!info->login_ok) {
      c->send("QUIT\r\n");
      return {FailClass::login, "login refused by server: " + info->login_text};
    }
  }
  // The answer is read but not judged; all that was asked for is known by now, so a failure here
  // changes nothing.
  if (c->send("QUIT\r\n")) c->line(&line);
  return {};
}

// The mechanisms of the SASL capability (after STLS the ones offered over
// TLS), as the server names them.
std::vector<std::string> sasl_mechanisms(const std::vector<std::string> &capabilities) {
  std::vector<std::string> out;
  for (const std::string &c : capabilities) {
    if (strncasecmp(c.c_str(), "SASL", 4) != 0 || (c.size() > 4 && c[4] != ' ' && c[4] != '\t')) continue;
    // In "SASL PLAIN LOGIN" the search from 4 finds 5 to 10, "PLAIN"; from 10 it finds 11 to 16,
    // "LOGIN", where the text ends. Several blanks in a row give no empty entries.
    for (size_t i = 4; i < c.size();) {
      const size_t start = c.find_first_not_of(" \t", i);
      if (start == std::string::npos) break;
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
  Conn c;
  // A timeout of 0 or less leaves the deadline at 0, which wait() takes as no limit. The time for
  // all steps together starts here.
  if (o.timeout > 0) c.deadline = clock_ms() + int64_t(o.timeout) * 1000;
  info.failure = talk(&c, o, &info);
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
    // The version is set only once a handshake is complete, so its absence leaves out the whole
    // tls object.
    if (!i.tls_version.empty()) {
      s += ",\"tls\":{\"version\":" + json_string(i.tls_version) + ",\"cipher\":" + json_string(i.cipher) +
           ",\"subject\":" + json_string(i.subject) + ",\"issuer\":" + json_string(i.issuer) +
           ",\"not_before\":" + json_string(i.not_before) + ",\"not_after\":" + json_string(i.not_after) +
           ",\"sha256\":" + json_string(i.sha256) + ",\"verified\":" + (i.verified ? "true" : "false") +
           ",\"verify_error\":" + json_string(i.verify_error) + "}";
    }
    // Present only if the login was started; one held back by the certificate shows in the reason
    // alone.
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
  // Text from the server goes through printable() before it reaches the output, here and below;
  // the JSON branch uses json_string() for it.
  fprintf(out, "POP3 server at %s (%s)\n", printable(where).c_str(), i.security.c_str());
  if (!i.greeting.empty()) fprintf(out, "greeting: %s\n", printable(i.greeting).c_str());
  if (!i.tls_version.empty()) {
    fprintf(out, "TLS: %s, %s\n", i.tls_version.c_str(), i.cipher.c_str());
    fprintf(out, "certificate subject: %s\n", printable(i.subject).c_str());
    fprintf(out, "certificate issuer: %s\n", printable(i.issuer).c_str());
    fprintf(out, "valid: %s to %s\n", i.not_before.c_str(), i.not_after.c_str());
    fprintf(out, "SHA-256 fingerprint: %s\n", i.sha256.c_str());
    // The joined text is a temporary that lives until fprintf() returns, so its c_str() may be
    // passed.
    fprintf(out, "verified: %s\n", i.verified ? "yes" : ("no, " + printable(i.verify_error)).c_str());
  }
  if (!i.capabilities.empty()) {
    fputs("capabilities:\n", out);
    for (const std::string &c : i.capabilities) fprintf(out, "  %s\n", printable(c).c_str());
  }
  std::string sasl;
  for (const std::string &m : sasl_mechanisms(i.capabilities)) sasl += " " + m;
  fprintf(out, "SASL mechanisms:%s\n", sasl.empty() ? " none offered" : printable(sasl).c_str());
  if (i.login_tried && i.login_ok) fprintf(out, "login: ok, %s\n", printable(i.login_text).c_str());
  // Comes last, after whatever was learnt before the failure.
  if (i.failure.cls != FailClass::none) fprintf(out, "failed: %s\n", printable(i.failure.text).c_str());
}

}  // namespace pop3poll
