// The reading of one line of a CAPA answer: what the engine makes of it
// (the capabilities it uses, the SASL mechanisms offered), and the same
// reading for hosts that show a server's capabilities (pop3lib_capa_line).
#include "pop3lib_capa.h"

#include <strings.h>

#include <cstring>

#include "pop3lib.h"
#include "pop3lib_sasl.h"

namespace {

// First word of a CAPA line, case ignored.
uint32_t capa_flag(const char *line) {
  static constexpr struct {
    const char *name;
    uint32_t flag;
  } kNames[] = {{"PIPELINING", POP3LIB_CAPA_PIPELINING},
                {"STLS", POP3LIB_CAPA_STLS},
                {"UTF8", POP3LIB_CAPA_UTF8}};
  const size_t length = std::strcspn(line, " \t");
  for (const auto &n : kNames)
    if (length == std::strlen(n.name) && strncasecmp(line, n.name, length) == 0) return n.flag;
  return 0;
}

}  // namespace

pop3lib_capa_reading pop3lib_read_capa(const char *line) {
  return {capa_flag(line), pop3lib_sasl_offered(line)};
}

int pop3lib_capa_line(const char *line, const char **text, uint32_t *flags) {
  if (line == nullptr) return -1;
  if (std::strcmp(line, ".") == 0) return 0;
  if (text != nullptr) *text = line[0] == '.' ? line + 1 : line;
  if (flags != nullptr) *flags = pop3lib_read_capa(line).flags;
  return 1;
}
