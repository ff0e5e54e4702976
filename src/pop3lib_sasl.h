// SASL login (AUTH): which mechanism a run uses, and the client's side of
// each exchange, one server line in and one client line out. The engine
// owns the conversation; this module knows no socket and no session.
#ifndef POP3LIB_SASL_H
#define POP3LIB_SASL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pop3lib.h"

// Strongest first: the automatic choice walks this order.
enum class pop3lib_sasl_mech : int {
  user_pass,  // no AUTH: USER and PASS
  scram_sha256_plus,
  scram_sha256,
  scram_sha1_plus,
  scram_sha1,
  plain,
  login,
  cram_md5,
  xoauth2,
  oauthbearer,
};

// Why no mechanism could be chosen for an account's setting.
enum class pop3lib_sasl_refusal : int {
  none,         // the choice stands
  not_offered,  // the named mechanism is not in the server's SASL line
  needs_tls,    // the named mechanism would send the secret in clear
  unavailable,  // this build's SASL library lacks the mechanism
};

struct pop3lib_sasl_choice {
  pop3lib_sasl_mech mech;
  pop3lib_sasl_refusal refusal;
};

// What the connection offers the choice: TLS at all, and a channel binding
// of it (the -PLUS forms need one).
struct pop3lib_sasl_link {
  bool tls;
  bool binding;
};

// capa_sasl: the CAPA line that begins with "SASL" (empty when the server
// sent none); setting: a POP3LIB_AUTH_* value.
pop3lib_sasl_choice pop3lib_sasl_choose(std::string_view capa_sasl, pop3lib_sasl_link link,
                                        int setting);
// The same from the set of mechanisms a SASL line offers, which
// pop3lib_sasl_offered reads (a bit per pop3lib_sasl_mech; 0 for a line
// that is not a SASL line), so that a run can keep it instead of the line.
unsigned pop3lib_sasl_offered(std::string_view capa_sasl);
pop3lib_sasl_choice pop3lib_sasl_choose_from(unsigned offered, pop3lib_sasl_link link,
                                             int setting);

// The form of a -PLUS mechanism without binding (SCRAM-SHA-256 for
// SCRAM-SHA-256-PLUS); any other mechanism itself.
pop3lib_sasl_mech pop3lib_sasl_unbound(pop3lib_sasl_mech mech);

// The name on the wire ("SCRAM-SHA-256-PLUS"), "USER" for user_pass.
const char *pop3lib_sasl_mech_name(pop3lib_sasl_mech mech);

// The account's setting (POP3LIB_AUTH_USER unless set).
int pop3lib_sasl_setting(const pop3lib_konto *konto);

// Channel binding types, as the socket layer names them.
enum class pop3lib_sasl_cb : int { none, tls_unique, tls_exporter };

struct pop3lib_sasl_params {
  pop3lib_sasl_mech mech;
  const char *user;
  const char *secret;  // the password, or the access token for the OAuth forms
  const char *host;    // OAUTHBEARER's host; NULL leaves host and port out
  unsigned port;
  pop3lib_sasl_cb cb_type;
  const unsigned char *cb_data;  // the connection's binding, when over TLS
  size_t cb_len;  // used by the -PLUS forms only
};

// What a server line did to the exchange.
enum class pop3lib_sasl_result : int {
  respond,             // send response() as the next line
  done,                // the server accepted; for SCRAM its signature verified
  refused,             // the server refused ("-ERR", or a SCRAM "e=" verdict)
  token_refused,       // the OAuth token was refused: response() acknowledges it
  bad_signature,       // the server's SCRAM signature does not verify
  protocol_error,      // a challenge this exchange cannot take (cancel with "*")
  too_long,            // a challenge longer than any mechanism here needs
  local_error,         // no memory, or a user or secret SASLprep refuses
  derive,              // SCRAM: the key is being derived; call pop3lib_sasl_derive
  too_costly,          // SCRAM: more iterations than POP3LIB_SCRAM_MAX_ITERATIONS
};

struct pop3lib_sasl;

// NULL: no memory, a mechanism this build cannot run, a -PLUS form without
// a binding, or a secret that a hashing mechanism cannot prepare (SASLprep
// takes UTF-8 only).
pop3lib_sasl *pop3lib_sasl_start(const pop3lib_sasl_params &params);
void pop3lib_sasl_free(pop3lib_sasl *sasl);

// The AUTH command line, without CR LF, with the initial response where the
// mechanism speaks first and the line stays within 255 octets with CR LF.
// Valid until the next call on sasl; NULL on local_error.
const char *pop3lib_sasl_command(pop3lib_sasl *sasl);

// One server line of the exchange: a "+" continuation (its base64 after
// "+ "), "+OK" or "-ERR".
pop3lib_sasl_result pop3lib_sasl_step(pop3lib_sasl *sasl, std::string_view line);

// One slice of a SCRAM key derivation (kPop3libScramSlice iterations) after
// step gave derive: derive again while more remain, then what the server's
// message gives (respond, or a failure). A server line that arrives before
// the derivation is done ends it: step gives refused for "-ERR", else
// protocol_error.
pop3lib_sasl_result pop3lib_sasl_derive(pop3lib_sasl *sasl);

// The line to send after respond or token_refused, without CR LF (may be
// empty). Valid until the next call on sasl.
const char *pop3lib_sasl_response(const pop3lib_sasl *sasl);

// Iterations of one derivation slice: a count up to it is derived within
// its step, a larger one in slices, each on a turn of its own.
inline constexpr uint32_t kPop3libScramSlice = 16384;

// Longest continuation taken, base64 included.
inline constexpr size_t kPop3libSaslMaxChallenge = 1024;

// Drops the SASL library's state once no exchange is left (pop3lib_exit).
void pop3lib_sasl_shutdown();

#endif
