// Name servers, resolver settings, the hosts file and address lookups on
// evdns.
//
// evdns reports a SERVFAIL answer as a time-out once its attempts are used
// up, so the two are told apart by time: a lookup that failed with a
// time-out sooner than its attempts could have timed out was answered, and
// counts as a resolver failure.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <event2/dns.h>

#include "internal.h"
#include "tyvcsock_testing.h"
#include "kivlib.h"

namespace tyvcsock {

struct Lookup {
  Lookup *next;
  void *owner;  // NULL once cancelled
  lookup_fn fn;
  uint16_t port;
  int pending;
  int64_t started_ms;
  int error[2];  // per family: 0 A, 1 AAAA
  bool timed_out[2];
  sockaddr_storage addrs[2][kMaxAddrs];
  int count[2];
  evdns_request *request[2];
};

namespace {

constexpr const char *kResolvConf = "/etc/resolv.conf";
constexpr const char *kHostsFile = "/etc/hosts";

evdns_base *g_dns = nullptr;
bool g_have_servers = false;
bool g_system = false;  // the system's configuration (and hosts file) in use
int g_attempts = 3;
int g_timeout_s = 5;
bool g_privacy = false;
Lookup *g_lookups = nullptr;

// The set-up's own lines say what it did, once.
struct QuietSetup {
  QuietSetup() { dns_setup_quiet(true); }
  ~QuietSetup() { dns_setup_quiet(false); }
};

void set_option(const char *name, int value) {
  QuietSetup quiet;
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  if (evdns_base_set_option(g_dns, name, text) != 0)
    debug_printf(dbg(), "dns: option %s%s refused", name, text);
}

void apply_settings() {
  set_option("attempts:", g_attempts);
  set_option("timeout:", g_timeout_s);
  set_option("randomize-case:", g_privacy ? 1 : 0);
}

evdns_base *dns() {
  if (g_dns != nullptr || base() == nullptr) return g_dns;
  // Inactive: the resolver's socket must not keep the loop running.
  QuietSetup quiet;
  g_dns = evdns_base_new(base(), EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  if (g_dns != nullptr) apply_settings();
  return g_dns;
}

int load_system() {
  if (dns() == nullptr) return -1;
  QuietSetup quiet;
  int r = evdns_base_resolv_conf_parse(g_dns, DNS_OPTIONS_ALL, kResolvConf);
  g_system = true;
  g_have_servers = evdns_base_count_nameservers(g_dns) > 0;
  apply_settings();  // ours win over the options of resolv.conf
  if (r != 0) debug_printf(dbg(), "dns: %s not usable (%d)", kResolvConf, r);
  else debug_printf(dbg(), "dns: %d name servers from %s", evdns_base_count_nameservers(g_dns), kResolvConf);
  return r == 0 ? 0 : -1;
}

// Time-outs that came sooner than the attempts allow were SERVFAIL answers.
bool really_timed_out(const Lookup *lookup) {
  int64_t limit = static_cast<int64_t>(g_attempts) * g_timeout_s * 1000;
  return (now_ms() - lookup->started_ms) * 10 >= limit * 9;
}

int problem_of(const Lookup *l) {
  for (int f = 0; f < 2; ++f)
    if (l->error[f] == DNS_ERR_NOTEXIST) return CSOCK_PROBLEM_DNS_UNKNOWN;
  for (int f = 0; f < 2; ++f)
    if (l->timed_out[f]) return CSOCK_PROBLEM_DNS_TIMEOUT;
  for (int f = 0; f < 2; ++f)
    if (l->error[f] != DNS_ERR_NONE && l->error[f] != DNS_ERR_NODATA)
      return CSOCK_PROBLEM_DNS_FAILURE;
  return CSOCK_PROBLEM_DNS_UNKNOWN;  // the name has no address
}

void unlink_lookup(Lookup *lookup) {
  for (Lookup **link = &g_lookups; *link != nullptr; link = &(*link)->next) {
    if (*link == lookup) {
      *link = lookup->next;
      return;
    }
  }
}

void finish(Lookup *l) {
  unlink_lookup(l);
  if (l->owner != nullptr) {
    sockaddr_storage merged[kMaxAddrs];
    int n = 0;
    for (int f = 0; f < 2; ++f)  // IPv4 first
      for (int i = 0; i < l->count[f] && n < kMaxAddrs; ++i) merged[n++] = l->addrs[f][i];
    l->fn(l->owner, n > 0 ? -1 : problem_of(l), merged, n);
  }
  SLAB_FREE(l);
}

void store_answers(Lookup *l, int family, int count, const void *addresses) {
  for (int i = 0; i < count && l->count[family] < kMaxAddrs; ++i) {
    sockaddr_storage &ss = l->addrs[family][l->count[family]++];
    std::memset(&ss, 0, sizeof ss);
    if (family == 0) {
      auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(l->port);
      std::memcpy(&sin->sin_addr, static_cast<const char *>(addresses) + 4 * i, 4);
    } else {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(l->port);
      std::memcpy(&sin6->sin6_addr, static_cast<const char *>(addresses) + 16 * i, 16);
    }
  }
}

void answered(int result, char type, int count, int, void *addresses, void *arg) {
  auto *l = static_cast<Lookup *>(arg);
  int family = type == DNS_IPv6_AAAA ? 1 : 0;
  l->request[family] = nullptr;
  l->error[family] = result;
  l->timed_out[family] = result == DNS_ERR_TIMEOUT && really_timed_out(l);
  if (result == DNS_ERR_NONE && addresses != nullptr) store_answers(l, family, count, addresses);
  if (l->owner != nullptr)
    debug_printf(dbg(), "dns: %s answer: %s, %d address(es)", family ? "AAAA" : "A",
                 evdns_err_to_string(result), count);
  if (--l->pending == 0) finish(l);
}

// The names after a hosts line's address; true when host is one of them.
bool hosts_line_names(char **save, const char *host) {
  for (char *name = strtok_r(nullptr, " \t\r\n", save); name != nullptr;
       name = strtok_r(nullptr, " \t\r\n", save)) {
    if (strcasecmp(name, host) == 0) return true;
  }
  return false;
}

}  // namespace

bool parse_literal(const char *text, uint16_t port, sockaddr_storage *ss) {
  std::memset(ss, 0, sizeof *ss);
  auto *sin = reinterpret_cast<sockaddr_in *>(ss);
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
  if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    return true;
  }
  if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    return true;
  }
  return false;
}

int hosts_lookup(const char *host, uint16_t port, sockaddr_storage *addrs, int max) {
  if (!g_system && g_have_servers) return 0;  // name servers of the host's choosing
  FILE *f = std::fopen(kHostsFile, "r");
  if (f == nullptr) return 0;
  char line[512];
  int n = 0;
  while (n < max && std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "#")] = '\0';
    char *save = nullptr;
    char *address = strtok_r(line, " \t\r\n", &save);
    if (address == nullptr || !hosts_line_names(&save, host)) continue;
    if (parse_literal(address, port, &addrs[n])) ++n;
  }
  std::fclose(f);
  return n;
}

Lookup *lookup_start(const char *host, uint16_t port, lookup_fn fn, void *owner) {
  if (dns() == nullptr) return nullptr;
  if (!g_have_servers && load_system() != 0 && !g_have_servers) return nullptr;
  auto *l = static_cast<Lookup *>(SLAB_CALLOC(1, sizeof(Lookup)));
  if (l == nullptr) return nullptr;
  l->owner = owner;
  l->fn = fn;
  l->port = port;
  l->started_ms = now_ms();
  l->next = g_lookups;
  g_lookups = l;
  l->request[0] = evdns_base_resolve_ipv4(g_dns, host, 0, answered, l);
  if (l->request[0] != nullptr) ++l->pending;
  l->request[1] = evdns_base_resolve_ipv6(g_dns, host, 0, answered, l);
  if (l->request[1] != nullptr) ++l->pending;
  if (l->pending == 0) {
    unlink_lookup(l);
    SLAB_FREE(l);
    return nullptr;
  }
  return l;
}

// evdns still calls back after a cancel (later, from the loop), so the record
// stays until then and only forgets its owner.
void lookup_cancel(Lookup *lookup) {
  if (lookup == nullptr) return;
  lookup->owner = nullptr;
  for (int f = 0; f < 2; ++f)
    if (lookup->request[f] != nullptr) evdns_cancel_request(g_dns, lookup->request[f]);
}

// On a host's base the layer cannot run the loop once more, so every request
// still out is cancelled: its callback, which evdns defers to the host's next
// pass, then frees the record, which must live until then.
void resolver_shutdown(bool callbacks_follow) {
  if (callbacks_follow) {
    for (Lookup *l = g_lookups; l != nullptr; l = l->next) lookup_cancel(l);
  }
  if (g_dns != nullptr) evdns_base_free(g_dns, 0);
  g_dns = nullptr;
  while (g_lookups != nullptr) {
    Lookup *l = g_lookups;
    g_lookups = l->next;
    if (!callbacks_follow || l->pending == 0) SLAB_FREE(l);
  }
  g_have_servers = false;
  g_system = false;
  g_attempts = 3;
  g_timeout_s = 5;
  g_privacy = false;
}

}  // namespace tyvcsock

using namespace tyvcsock;

int csock_str2addr(const char *text, uint32_t *addr) {
  in_addr a{};
  if (text == nullptr || addr == nullptr || inet_pton(AF_INET, text, &a) != 1) return -1;
  *addr = a.s_addr;
  return 0;
}

// Address 0 is what an unconvertible name-server text turns into; it names
// no server, and taking it would leave every lookup unanswered.
int dns_add_ns(uint32_t addr) {
  if (addr == 0 || dns() == nullptr) return -1;
  if (evdns_base_nameserver_add(g_dns, addr) != 0) return -1;
  g_have_servers = true;
  return 0;
}

int dns_add_ns_port(uint32_t addr, uint16_t port) {
  if (addr == 0 || port == 0 || dns() == nullptr) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  if (evdns_base_nameserver_sockaddr_add(g_dns, reinterpret_cast<sockaddr *>(&sin), sizeof sin, 0) != 0)
    return -1;
  g_have_servers = true;
  return 0;
}

namespace {

bool parse_port(std::string_view digits, uint16_t *port) {
  unsigned long value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9' || (value = value * 10 + static_cast<unsigned long>(ch - '0')) > 65535)
      return false;
  }
  *port = static_cast<uint16_t>(value);
  return value != 0;
}

// "ADDR" or "ADDR:PORT" for IPv4, "ADDR" or "[ADDR]:PORT" for IPv6; the
// unspecified addresses name no server.
bool ns_sockaddr(std::string_view t, sockaddr_storage *ss, socklen_t *len) {
  std::string_view addr = t;
  uint16_t port = 53;
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos || close + 1 == t.size() || t[close + 1] != ':' ||
        !parse_port(std::string_view(t.data() + close + 2, t.size() - close - 2), &port))
      return false;
    addr = std::string_view(t.data() + 1, close - 1);
  } else if (const size_t colon = t.find(':'); colon != std::string_view::npos && t.rfind(':') == colon) {
    if (!parse_port(std::string_view(t.data() + colon + 1, t.size() - colon - 1), &port)) return false;
    addr = std::string_view(t.data(), colon);
  }
  char text[INET6_ADDRSTRLEN];
  if (addr.size() >= sizeof text) return false;
  std::memcpy(text, addr.data(), addr.size());
  text[addr.size()] = '\0';
  *ss = {};
  auto *v4 = reinterpret_cast<sockaddr_in *>(ss);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(ss);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1 && v4->sin_addr.s_addr != INADDR_ANY) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

int dns_add_ns_text(const char *text) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (text == nullptr || !ns_sockaddr(text, &ss, &len) || dns() == nullptr) return -1;
  if (evdns_base_nameserver_sockaddr_add(g_dns, reinterpret_cast<sockaddr *>(&ss), len, 0) != 0)
    return -1;
  g_have_servers = true;
  return 0;
}

int dns_add_ns_from_system(void) { return load_system(); }

int dns_init(int attempts, int timeout_seconds, int cache_seconds, int rotate) {
  // evdns always spreads queries over the name servers that work, and keeps
  // no answers: both values are accepted and have no effect.
  (void)rotate;
  if (attempts < 1 || attempts > 255 || timeout_seconds < 1 || cache_seconds < 0) return -1;
  g_attempts = attempts;
  g_timeout_s = timeout_seconds;
  if (dns() != nullptr) apply_settings();
  return 0;
}

int dns_privacy_set(int on) {
  g_privacy = on != 0;
  if (dns() != nullptr) apply_settings();
  return 0;
}
