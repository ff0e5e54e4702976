// Name servers, resolver settings and address lookups on c-ares, driven by
// the layer's loop.
//
// c-ares asks again over TCP when an answer comes truncated, sends EDNS0,
// keeps every address of the answers, reads the hosts file, resolv.conf and
// nsswitch.conf as the system does, and sorts the addresses as RFC 6724
// says; evdns does none of the first three.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <ares.h>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <event2/event.h>

#include "internal.h"
#include "tyvcsock_testing.h"
#include "kivlib.h"

namespace tyvcsock {

struct Lookup {
  Lookup *next;
  void *owner;  // NULL once cancelled
  lookup_fn fn;
  uint16_t port;
  bool answered;  // c-ares has called back; the record is ours alone
  int status;
  ares_addrinfo *result;
  event *deliver;  // hands the answer over from the loop, never from inside the start
};

namespace {

// One watched socket of the resolver.
struct Watch {
  Watch *next;
  ares_socket_t fd;
  event *ev;
};

ares_channel g_channel = nullptr;
bool g_channel_stale = false;  // settings changed: made anew before the next lookup
bool g_library = false;
event *g_timer = nullptr;
Watch *g_watches = nullptr;
Lookup *g_lookups = nullptr;
// Name servers the host registered, in order, linked from g_servers; a
// fixed table, since they live as long as the process.
constexpr int kMaxServers = 8;
ares_addr_port_node g_server_table[kMaxServers];
int g_server_count = 0;
ares_addr_port_node *g_servers = nullptr;
bool g_system = false;  // the system's name servers (and hosts file) in use
int g_attempts = 3;
int g_timeout_s = 5;
bool g_privacy = false;

void free_watch(Watch *w) {
  if (w->ev != nullptr) event_free(w->ev);
  SLAB_FREE(w);
}

void reschedule();

void on_socket(evutil_socket_t fd, short what, void *) {
  if (g_channel == nullptr) return;
  const ares_socket_t r = (what & EV_READ) != 0 ? static_cast<ares_socket_t>(fd) : ARES_SOCKET_BAD;
  const ares_socket_t w = (what & EV_WRITE) != 0 ? static_cast<ares_socket_t>(fd) : ARES_SOCKET_BAD;
  ares_process_fd(g_channel, r, w);
  reschedule();
}

void on_timer(evutil_socket_t, short, void *) {
  if (g_channel == nullptr) return;
  ares_process_fd(g_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  reschedule();
}

// c-ares closes its sockets once no query is out, so the watches (which keep
// the loop running) last exactly as long as a lookup.
void sock_state(void *, ares_socket_t fd, int readable, int writable) {
  Watch **link = &g_watches;
  while (*link != nullptr && (*link)->fd != fd) link = &(*link)->next;
  Watch *w = *link;
  if (w != nullptr) {
    *link = w->next;
    free_watch(w);
  }
  if (readable == 0 && writable == 0) return;
  w = static_cast<Watch *>(SLAB_CALLOC(1, sizeof(Watch)));
  if (w == nullptr) return;  // the query then times out
  const short what = static_cast<short>((readable ? EV_READ : 0) | (writable ? EV_WRITE : 0) | EV_PERSIST);
  w->fd = fd;
  w->ev = event_new(base(), static_cast<evutil_socket_t>(fd), what, on_socket, nullptr);
  if (w->ev == nullptr || event_add(w->ev, nullptr) != 0) {
    free_watch(w);
    return;
  }
  w->next = g_watches;
  g_watches = w;
}

void reschedule() {
  if (g_channel == nullptr || g_timer == nullptr) return;
  timeval room{};
  timeval *next = ares_timeout(g_channel, nullptr, &room);
  if (next == nullptr) {
    evtimer_del(g_timer);
    return;
  }
  evtimer_add(g_timer, next);
}

// The host's servers after (or instead of) the system's.
bool apply_servers() {
  if (g_servers == nullptr) return true;
  ares_addr_port_node *system = nullptr;
  if (g_system && ares_get_servers_ports(g_channel, &system) != ARES_SUCCESS) system = nullptr;
  ares_addr_port_node *tail = system;
  while (tail != nullptr && tail->next != nullptr) tail = tail->next;
  if (tail != nullptr) tail->next = g_servers;
  const int r = ares_set_servers_ports(g_channel, system != nullptr ? system : g_servers);
  if (tail != nullptr) {
    tail->next = nullptr;
    ares_free_data(system);
  }
  return r == ARES_SUCCESS;
}

void destroy_channel() {
  if (g_channel == nullptr) return;
  ares_channel channel = g_channel;
  ares_destroy(channel);  // calls back every query still out, with ARES_EDESTRUCTION
  g_channel = nullptr;
}

ares_channel channel() {
  if (g_channel != nullptr && g_channel_stale && g_lookups == nullptr) destroy_channel();
  if (g_channel != nullptr || base() == nullptr) return g_channel;
  if (!g_library) {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return nullptr;
    g_library = true;
  }
  if (g_timer == nullptr) g_timer = evtimer_new(base(), on_timer, nullptr);
  if (g_timer == nullptr) return nullptr;
  ares_options o{};
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ;
  o.sock_state_cb = sock_state;
  o.tries = g_attempts;
  o.timeout = g_timeout_s * 1000;
  o.flags = ARES_FLAG_EDNS;
  o.ednspsz = 1232;  // fits the smallest common path MTU without fragments
  char lookups[] = "b";
  if (g_servers != nullptr && !g_system) {
    // Name servers of the host's choosing: neither the hosts file nor the
    // system's search domains.
    mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
    o.lookups = lookups;
    o.domains = nullptr;
    o.ndomains = 0;
  }
  if (ares_init_options(&g_channel, &o, mask) != ARES_SUCCESS) {
    g_channel = nullptr;
    return nullptr;
  }
  g_channel_stale = false;
  if (!apply_servers()) debug_printf(dbg(), "dns: name servers not taken");
  return g_channel;
}

int problem_of(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME: return CSOCK_PROBLEM_DNS_UNKNOWN;
    case ARES_ETIMEOUT: return CSOCK_PROBLEM_DNS_TIMEOUT;
    default: return CSOCK_PROBLEM_DNS_FAILURE;
  }
}

void unlink_lookup(Lookup *lookup) {
  for (Lookup **link = &g_lookups; *link != nullptr; link = &(*link)->next) {
    if (*link == lookup) {
      *link = lookup->next;
      return;
    }
  }
}

void free_lookup(Lookup *l) {
  unlink_lookup(l);
  if (l->deliver != nullptr) event_free(l->deliver);
  if (l->result != nullptr) ares_freeaddrinfo(l->result);
  SLAB_FREE(l);
}

int count_nodes(const ares_addrinfo *ai) {
  int n = 0;
  for (const ares_addrinfo_node *node = ai != nullptr ? ai->nodes : nullptr; node != nullptr; node = node->ai_next)
    if (node->ai_family == AF_INET || node->ai_family == AF_INET6) ++n;
  return n;
}

void on_deliver(evutil_socket_t, short, void *arg) {
  auto *l = static_cast<Lookup *>(arg);
  const int n = count_nodes(l->result);
  SockAddr *addrs = n > 0 ? static_cast<SockAddr *>(SLAB_CALLOC(static_cast<size_t>(n), sizeof(SockAddr))) : nullptr;
  int got = 0;
  for (const ares_addrinfo_node *node = n > 0 ? l->result->nodes : nullptr; addrs != nullptr && node != nullptr;
       node = node->ai_next) {
    SockAddr &a = addrs[got];
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof a.v4) {
      std::memcpy(&a.v4, node->ai_addr, sizeof a.v4);
      a.v4.sin_port = htons(l->port);
      ++got;
    } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof a.v6) {
      std::memcpy(&a.v6, node->ai_addr, sizeof a.v6);
      a.v6.sin6_port = htons(l->port);
      ++got;
    }
  }
  const int problem = got > 0 ? -1 : n > 0 ? CSOCK_PROBLEM_DNS_FAILURE : problem_of(l->status);
  debug_printf(dbg(), "dns: %s, %d address(es)", ares_strerror(l->status), got);
  lookup_fn fn = l->fn;
  void *owner = l->owner;
  free_lookup(l);
  if (owner != nullptr) fn(owner, problem, addrs, got);
  SLAB_FREE(addrs);
}

void answered(void *arg, int status, int, ares_addrinfo *result) {
  auto *l = static_cast<Lookup *>(arg);
  l->answered = true;
  l->status = status;
  l->result = result;
  if (l->owner == nullptr || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
    free_lookup(l);
    return;
  }
  event_active(l->deliver, EV_TIMEOUT, 1);
}

// 0x20: letters of the name in random case (RFC draft of Vixie and Dagon).
void randomise_case(char *name) {
  unsigned char bits[32];
  size_t used = sizeof bits;
  for (char *p = name; *p != '\0'; ++p) {
    if (used == sizeof bits) {
      evutil_secure_rng_get_bytes(bits, sizeof bits);
      used = 0;
    }
    const bool upper = (bits[used++] & 1) != 0;
    if (*p >= 'a' && *p <= 'z' && upper) *p = static_cast<char>(*p - 'a' + 'A');
    else if (*p >= 'A' && *p <= 'Z' && !upper) *p = static_cast<char>(*p - 'A' + 'a');
  }
}

bool add_server(const sockaddr_storage &ss) {
  if (g_server_count == kMaxServers) return false;
  ares_addr_port_node *node = &g_server_table[g_server_count];
  *node = ares_addr_port_node{};
  if (ss.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
    node->family = AF_INET;
    node->addr.addr4 = v4->sin_addr;
    node->udp_port = node->tcp_port = ntohs(v4->sin_port);
  } else {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    node->family = AF_INET6;
    std::memcpy(&node->addr.addr6, &v6->sin6_addr, sizeof v6->sin6_addr);
    node->udp_port = node->tcp_port = ntohs(v6->sin6_port);
  }
  if (g_server_count > 0) g_server_table[g_server_count - 1].next = node;
  ++g_server_count;
  g_servers = &g_server_table[0];
  g_channel_stale = true;
  return true;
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

Lookup *lookup_start(const char *host, uint16_t port, lookup_fn fn, void *owner) {
  if (channel() == nullptr) return nullptr;
  char name[256];
  if (std::strlen(host) >= sizeof name) return nullptr;
  std::strcpy(name, host);
  if (g_privacy) randomise_case(name);
  auto *l = static_cast<Lookup *>(SLAB_CALLOC(1, sizeof(Lookup)));
  if (l == nullptr) return nullptr;
  l->deliver = event_new(base(), -1, 0, on_deliver, l);
  if (l->deliver == nullptr) {
    SLAB_FREE(l);
    return nullptr;
  }
  l->owner = owner;
  l->fn = fn;
  l->port = port;
  l->next = g_lookups;
  g_lookups = l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(g_channel, name, nullptr, &hints, answered, l);  // may call back at once
  reschedule();
  return l;
}

// A query cannot be taken back from c-ares one by one: the record forgets its
// owner and lives until c-ares has called back.
void lookup_cancel(Lookup *lookup) {
  if (lookup == nullptr) return;
  lookup->owner = nullptr;
  if (lookup->answered) free_lookup(lookup);
}

void resolver_shutdown() {
  for (Lookup *l = g_lookups; l != nullptr; l = l->next) l->owner = nullptr;
  destroy_channel();
  while (g_lookups != nullptr) free_lookup(g_lookups);
  while (g_watches != nullptr) {
    Watch *w = g_watches;
    g_watches = w->next;
    free_watch(w);
  }
  if (g_timer != nullptr) event_free(g_timer);
  g_timer = nullptr;
  g_servers = nullptr;
  g_server_count = 0;
  g_channel_stale = false;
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
int dns_add_ns(uint32_t addr) { return dns_add_ns_port(addr, 53); }

int dns_add_ns_port(uint32_t addr, uint16_t port) {
  if (addr == 0 || port == 0) return -1;
  sockaddr_storage ss{};
  auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = addr;
  sin->sin_port = htons(port);
  return add_server(ss) ? 0 : -1;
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
  if (text == nullptr || !ns_sockaddr(text, &ss, &len)) return -1;
  return add_server(ss) ? 0 : -1;
}

int dns_add_ns_from_system(void) {
  g_system = true;
  g_channel_stale = true;
  return 0;
}

int dns_init(int attempts, int timeout_seconds, int cache_seconds, int rotate) {
  // c-ares keeps no answers, and its own order of name servers is the
  // system's: both values are accepted and have no effect.
  (void)rotate;
  if (attempts < 1 || attempts > 255 || timeout_seconds < 1 || cache_seconds < 0) return -1;
  g_attempts = attempts;
  g_timeout_s = timeout_seconds;
  g_channel_stale = true;
  return 0;
}

int dns_privacy_set(int on) {
  g_privacy = on != 0;
  return 0;
}
