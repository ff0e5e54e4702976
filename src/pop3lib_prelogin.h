// Before the login: what decides the next step after the greeting, after
// each answer of CAPA, STLS and UTF8, and after an upgrade. A function of
// facts alone, so that every path is tested as a table.
#ifndef POP3LIB_PRELOGIN_H
#define POP3LIB_PRELOGIN_H

#include <cstdint>

struct pop3lib_prelogin_facts {
  bool fast;             // the fast conversation
  bool policy;           // a TLS policy (not the plain fall-back)
  bool tls_required;     // the policy requires TLS
  bool sasl;             // the account's login is not USER/PASS alone
  bool tls;              // this connection runs over TLS
  bool ssl_available;    // TLS in this process
  bool pipelining_before_upgrade;  // upgraded with STLS; PIPELINING announced in clear
  bool capa_known;       // capa holds this connection's capabilities
  uint32_t capa;         // POP3LIB_CAPA_*
  bool remembered;       // an earlier run asked this port and connection kind
  uint32_t remembered_flags;
  bool stls_with_capa;   // STLS went out with CAPA, unanswered
  bool stls_only;        // 995's last handshake failed: 110 only with STLS
  bool utf8_sent;
};

enum class pop3lib_prelogin_step {
  ask_capa,
  ask_capa_and_stls,  // in one write: earlier runs saw both announced in clear
  capa_with_login,    // CAPA, USER and PASS in one write
  await_stls,         // written with CAPA: its answer is next
  ask_stls,
  refuse_upgrade_failed,  // no plain login where only an upgrade may serve
  refuse_no_tls,          // the policy requires TLS, the server offers none
  ask_utf8,
  login,
};

struct pop3lib_prelogin_next {
  pop3lib_prelogin_step step;
  bool take_remembered;  // the remembered capabilities stand for this connection's
  bool pipelining;       // login: commands go ahead of their answers
};

pop3lib_prelogin_next pop3lib_next_before_login(const pop3lib_prelogin_facts &facts);

#endif  // POP3LIB_PRELOGIN_H
