// GNU SASL draws a SCRAM exchange's client nonce with getrandom; a test that
// links this replaces it, so that an exchange can meet a fixed vector. The
// binary must export the symbol (-Wl,--export-dynamic-symbol=getrandom) for
// the shared GNU SASL to find it.
#ifndef ARMED_ENTROPY_H
#define ARMED_ENTROPY_H

#include <string>

// The bytes the next getrandom call returns (repeated to its length); empty
// leaves it to the kernel.
void arm_entropy(std::string bytes);
void disarm_entropy();

// RFC 5802's client nonce: base64 of the 18 bytes GNU SASL draws.
inline const std::string kScramNonce = "fyko+d2lbbFgONRv9qkxdawL";

// Base64 as GNU SASL reads and writes it, for scripting exchanges;
// unb64 gives "<not base64>" for text that is not.
std::string b64(const std::string &raw);
std::string unb64(const std::string &text);

#endif
