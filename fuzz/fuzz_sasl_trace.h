// What one input of the SASL target ran, so that a test can check that each
// committed seed reaches the exchange its name says.
#ifndef FUZZ_SASL_TRACE_H
#define FUZZ_SASL_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pop3lib_sasl.h"

struct sasl_fuzz_trace {
  pop3lib_sasl_mech mech = pop3lib_sasl_mech::user_pass;
  std::string command;
  std::vector<pop3lib_sasl_result> results;
  std::vector<std::string> responses;  // after each respond or token_refused
};

void sasl_fuzz_one(const uint8_t *data, size_t size, sasl_fuzz_trace *trace);

#endif
