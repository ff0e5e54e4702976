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

#endif
