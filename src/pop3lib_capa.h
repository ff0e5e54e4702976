// One line of a CAPA answer, as the engine reads it.
#pragma once

#include <cstdint>

struct pop3lib_capa_reading {
  uint32_t flags;  // POP3LIB_CAPA_* of the capability the line names
  uint32_t sasl;   // the mechanisms of a SASL line, pop3lib_sasl_offered's set
};

// line: a capability line (not the one that ends the answer), as received.
pop3lib_capa_reading pop3lib_read_capa(const char *line);
